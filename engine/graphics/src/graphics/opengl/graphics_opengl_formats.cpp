// Engine texture formats as the three values GL's texture calls take.
// Which formats a context may create at all is the support mask read at
// initialisation; this table only says how.
#include <graphics/opengl/graphics_opengl_private.h>

#include <qesdk/ylib/log.h>

namespace qeGraphics
{
    // Picks the internal format for TEXTURE_FORMAT_DEPTH from the context's depth buffer size.
    // Only a size of exactly 16 asks for 16 bits; another value, such as 24 or 32, gets the
    // unsized GL_DEPTH_COMPONENT, which leaves the precision to the driver.
    GLenum GetOpenGLDepthFormat(OpenGLContext* context)
    {
        return context->m_DepthBufferBits == 16 ? GL_DEPTH_COMPONENT16 : GL_DEPTH_COMPONENT;
    }

    // Fills the outputs the format defines and leaves the others as the
    // caller set them.
    void GetOpenGLTextureFormat(OpenGLContext* context, TextureFormat format, GLenum* internal_format, GLenum* pixel_format, GLenum* pixel_type)
    {
        // Holds one row of the switch, so that the choice of which outputs to write is made once,
        // after the switch.
        struct Uncompressed
        {
            GLenum m_InternalFormat;
            GLenum m_PixelFormat;
            GLenum m_PixelType;     // 0: left as the caller set it
        };

        // Indexed by distance from TEXTURE_FORMAT_RGBA_ASTC_5X4, so the order must match the
        // enumerators up to 12X12, without gaps. A size added on one side only would shift the
        // later ones or read past the end. 4X4 has its own case and is not in this table.
        static const GLenum ASTC_FORMATS[] = {
            GL_COMPRESSED_RGBA_ASTC_5x4_KHR, GL_COMPRESSED_RGBA_ASTC_5x5_KHR, GL_COMPRESSED_RGBA_ASTC_6x5_KHR,
            GL_COMPRESSED_RGBA_ASTC_6x6_KHR, GL_COMPRESSED_RGBA_ASTC_8x5_KHR, GL_COMPRESSED_RGBA_ASTC_8x6_KHR,
            GL_COMPRESSED_RGBA_ASTC_8x8_KHR, GL_COMPRESSED_RGBA_ASTC_10x5_KHR, GL_COMPRESSED_RGBA_ASTC_10x6_KHR,
            GL_COMPRESSED_RGBA_ASTC_10x8_KHR, GL_COMPRESSED_RGBA_ASTC_10x10_KHR, GL_COMPRESSED_RGBA_ASTC_12x10_KHR,
            GL_COMPRESSED_RGBA_ASTC_12x12_KHR,
        };

        Uncompressed uncompressed = { 0, 0, 0 };
        // Stays 0 for uncompressed formats, which is how the code after the switch tells the two
        // kinds apart.
        GLenum compressed = 0;
        switch (format)
        {
        // Core profiles have no GL_LUMINANCE, so the one and two channel formats are stored as red
        // and red-green.
        case TEXTURE_FORMAT_LUMINANCE:         uncompressed = { GL_RED, GL_RED, 0 }; break;
        case TEXTURE_FORMAT_LUMINANCE_ALPHA:   uncompressed = { GL_RG, GL_RG, 0 }; break;
        case TEXTURE_FORMAT_RGB:               uncompressed = { GL_RGB, GL_RGB, 0 }; break;
        case TEXTURE_FORMAT_RGBA:              uncompressed = { GL_RGBA, GL_RGBA, 0 }; break;
        // The packed formats must name their type: 5 + 6 + 5 bits share one 16-bit value, which a
        // per-channel type would misread.
        case TEXTURE_FORMAT_RGB_16BPP:         uncompressed = { GL_RGB, GL_RGB, GL_UNSIGNED_SHORT_5_6_5 }; break;
        case TEXTURE_FORMAT_RGBA_16BPP:        uncompressed = { GL_RGBA, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4 }; break;
        // Only the internal format follows the context. The type describes the data handed to GL,
        // so it is GL_UNSIGNED_INT even with 16-bit storage.
        case TEXTURE_FORMAT_DEPTH:             uncompressed = { GetOpenGLDepthFormat(context), GL_DEPTH_COMPONENT, GL_UNSIGNED_INT }; break;
        case TEXTURE_FORMAT_RGB16F:            uncompressed = { GL_RGB16F, GL_RGB, GL_HALF_FLOAT }; break;
        case TEXTURE_FORMAT_RGB32F:            uncompressed = { GL_RGB32F, GL_RGB, GL_FLOAT }; break;
        case TEXTURE_FORMAT_RGBA16F:           uncompressed = { GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT }; break;
        case TEXTURE_FORMAT_RGBA32F:           uncompressed = { GL_RGBA32F, GL_RGBA, GL_FLOAT }; break;
        case TEXTURE_FORMAT_R16F:              uncompressed = { GL_R16F, GL_RED, GL_HALF_FLOAT }; break;
        case TEXTURE_FORMAT_RG16F:             uncompressed = { GL_RG16F, GL_RG, GL_HALF_FLOAT }; break;
        case TEXTURE_FORMAT_R32F:              uncompressed = { GL_R32F, GL_RED, GL_FLOAT }; break;
        case TEXTURE_FORMAT_RG32F:             uncompressed = { GL_RG32F, GL_RG, GL_FLOAT }; break;

        case TEXTURE_FORMAT_RGB_PVRTC_2BPPV1:  compressed = GL_COMPRESSED_RGB_PVRTC_2BPPV1_IMG; break;
        case TEXTURE_FORMAT_RGB_PVRTC_4BPPV1:  compressed = GL_COMPRESSED_RGB_PVRTC_4BPPV1_IMG; break;
        case TEXTURE_FORMAT_RGBA_PVRTC_2BPPV1: compressed = GL_COMPRESSED_RGBA_PVRTC_2BPPV1_IMG; break;
        case TEXTURE_FORMAT_RGBA_PVRTC_4BPPV1: compressed = GL_COMPRESSED_RGBA_PVRTC_4BPPV1_IMG; break;
        // With ETC2 support, ETC1 data is uploaded as the ETC2 RGB format it is a subset of.
        case TEXTURE_FORMAT_RGB_ETC1:          compressed = context->m_ETC2Support ? GL_COMPRESSED_RGB8_ETC2 : GL_ETC1_RGB8_OES; break;
        case TEXTURE_FORMAT_R_ETC2:            compressed = GL_COMPRESSED_R11_EAC; break;
        case TEXTURE_FORMAT_RG_ETC2:           compressed = GL_COMPRESSED_RG11_EAC; break;
        case TEXTURE_FORMAT_RGBA_ETC2:         compressed = GL_COMPRESSED_RGBA8_ETC2_EAC; break;
        case TEXTURE_FORMAT_RGBA_ASTC_4X4:     compressed = GL_COMPRESSED_RGBA_ASTC_4x4_KHR; break;
        case TEXTURE_FORMAT_RGB_BC1:           compressed = GL_COMPRESSED_RGB_S3TC_DXT1_EXT; break;
        case TEXTURE_FORMAT_RGBA_BC3:          compressed = GL_COMPRESSED_RGBA_S3TC_DXT5_EXT; break;
        case TEXTURE_FORMAT_R_BC4:             compressed = GL_COMPRESSED_RED_RGTC1; break;
        case TEXTURE_FORMAT_RG_BC5:            compressed = GL_COMPRESSED_RG_RGTC2; break;
        case TEXTURE_FORMAT_RGBA_BC7:          compressed = GL_COMPRESSED_RGBA_BPTC_UNORM; break;

        default:
            if (format >= TEXTURE_FORMAT_RGBA_ASTC_5X4 && format <= TEXTURE_FORMAT_RGBA_ASTC_12X12)
            {
                // For example, 5X5 is one past 5X4 and so takes entry 1,
                // GL_COMPRESSED_RGBA_ASTC_5x5_KHR.
                compressed = ASTC_FORMATS[format - TEXTURE_FORMAT_RGBA_ASTC_5X4];
                break;
            }
            // Nothing has been written yet, so the caller keeps its earlier values and only the
            // log tells of the failure.
            qeLogError("Texture format %s is not a valid format.", TextureFormatToString(format));
            return;
        }

        // GL's compressed uploads take a single format and no pixel type, so pixel_format alone
        // carries the answer.
        if (compressed)
        {
            *pixel_format = compressed;
            return;
        }
        *internal_format = uncompressed.m_InternalFormat;
        *pixel_format = uncompressed.m_PixelFormat;
        // RGBA16F sets GL_HALF_FLOAT here, while plain RGBA leaves the type alone, so the caller
        // must set one beforehand.
        if (uncompressed.m_PixelType)
            *pixel_type = uncompressed.m_PixelType;
    }
}
