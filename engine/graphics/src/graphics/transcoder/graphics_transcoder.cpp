// The transcoding glue: which transcoder format serves a TextureFormat, how
// the files of an image are prepared and their levels laid out in the
// caller's buffers, and the channel reduction for the uncompressed targets
// that have fewer than four channels.
#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_transcoder.h>
#include <graphics/transcoder/graphics_transcoder_private.h>

#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/log.h>
#include <ylib/profile.h>

namespace qeGraphics
{
    // Null until a replacement is set; Transcoder() then falls back to the shipped one.
    static const BasisTranscoder* g_Transcoder = 0;
    // Belongs to the transcoder in use, so it has to be cleared whenever g_Transcoder changes.
    static bool g_TablesInitialized = false;

    // Keeps only the pointer, so the table must outlive its use here. Passing null goes back to
    // the shipped transcoder.
    void SetBasisTranscoder(const BasisTranscoder* transcoder)
    {
        g_Transcoder = transcoder;
        // The next Transcode call then runs m_InitializeTables of the new transcoder before using
        // it.
        g_TablesInitialized = false;
    }

    static const BasisTranscoder* Transcoder()
    {
        return g_Transcoder ? g_Transcoder : GetShippedBasisTranscoder();
    }

    struct FormatMapping
    {
        TextureFormat m_Format;
        BasisFormat   m_Basis;
        const char*   m_BasisName;
    };

    // Searched in both directions. Each texture format has one row, but RGBA32 has four, because
    // the transcoder writes four channels for all of them and Transcode drops the surplus ones
    // afterwards. Rows with the same basis format must carry the same name, since
    // BasisFormatToString stops at the first match.
    static const FormatMapping FORMAT_MAPPINGS[] = {
        { TEXTURE_FORMAT_LUMINANCE,         BASIS_FORMAT_RGBA32,        "cTFRGBA32" },
        { TEXTURE_FORMAT_LUMINANCE_ALPHA,   BASIS_FORMAT_RGBA32,        "cTFRGBA32" },
        { TEXTURE_FORMAT_RGB,               BASIS_FORMAT_RGBA32,        "cTFRGBA32" },
        { TEXTURE_FORMAT_RGBA,              BASIS_FORMAT_RGBA32,        "cTFRGBA32" },
        { TEXTURE_FORMAT_RGB_16BPP,         BASIS_FORMAT_RGB565,        "cTFRGB565" },
        { TEXTURE_FORMAT_RGBA_16BPP,        BASIS_FORMAT_RGBA4444,      "cTFRGBA4444" },
        { TEXTURE_FORMAT_RGB_PVRTC_4BPPV1,  BASIS_FORMAT_PVRTC1_4_RGB,  "cTFPVRTC1_4_RGB" },
        { TEXTURE_FORMAT_RGBA_PVRTC_4BPPV1, BASIS_FORMAT_PVRTC1_4_RGBA, "cTFPVRTC1_4_RGBA" },
        { TEXTURE_FORMAT_RGB_ETC1,          BASIS_FORMAT_ETC1_RGB,      "cTFETC1_RGB" },
        { TEXTURE_FORMAT_R_ETC2,            BASIS_FORMAT_ETC2_EAC_R11,  "cTFETC2_EAC_R11" },
        { TEXTURE_FORMAT_RG_ETC2,           BASIS_FORMAT_ETC2_EAC_RG11, "cTFETC2_EAC_RG11" },
        { TEXTURE_FORMAT_RGBA_ETC2,         BASIS_FORMAT_ETC2_RGBA,     "cTFETC2_RGBA" },
        { TEXTURE_FORMAT_RGBA_ASTC_4X4,     BASIS_FORMAT_ASTC_4x4_RGBA, "cTFASTC_4x4_RGBA" },
        { TEXTURE_FORMAT_RGB_BC1,           BASIS_FORMAT_BC1_RGB,       "cTFBC1_RGB" },
        { TEXTURE_FORMAT_RGBA_BC3,          BASIS_FORMAT_BC3_RGBA,      "cTFBC3_RGBA" },
        { TEXTURE_FORMAT_R_BC4,             BASIS_FORMAT_BC4_R,         "cTFBC4_R" },
        { TEXTURE_FORMAT_RG_BC5,            BASIS_FORMAT_BC5_RG,        "cTFBC5_RG" },
        { TEXTURE_FORMAT_RGBA_BC7,          BASIS_FORMAT_BC7_RGBA,      "cTFBC7_RGBA" },
    };

    // Returns a pointer into the static table, which stays valid for the whole run, or null for a
    // format that cannot be transcoded to.
    static const FormatMapping* FindMapping(TextureFormat format)
    {
        for (const FormatMapping& mapping : FORMAT_MAPPINGS)
        {
            if (mapping.m_Format == format)
                return &mapping;
        }
        return 0;
    }

    bool IsCompressionTypeTranscoded(CompressionType compression_type)
    {
        return compression_type == COMPRESSION_TYPE_BASIS_UASTC || compression_type == COMPRESSION_TYPE_BASIS_ETC1S;
    }

    // On false, out_basis_format is left untouched, so callers must check the result before
    // reading it.
    bool GetBasisTextureFormat(TextureFormat format, uint32_t* out_basis_format)
    {
        const FormatMapping* mapping = FindMapping(format);
        if (!mapping)
            return false;
        *out_basis_format = mapping->m_Basis;
        return true;
    }

    const char* TranscodableFormatToString(TextureFormat format)
    {
        return FindMapping(format) ? TextureFormatToString(format) : "";
    }

    const char* BasisFormatToString(uint32_t basis_format)
    {
        for (const FormatMapping& mapping : FORMAT_MAPPINGS)
        {
            if ((uint32_t) mapping.m_Basis == basis_format)
                return mapping.m_BasisName;
        }
        return "";
    }

    // Level 0 of one prepared file.
    struct PreparedLevel
    {
        uint32_t m_Width;
        uint32_t m_Height;
        uint32_t m_TotalBlocks;
        // For PVRTC1 this can be more than blocks times bytes per block; see PrepareFile.
        uint32_t m_Size;           // transcoded bytes
        // Stays 0 for uncompressed formats, which are sized by pixel instead.
        uint32_t m_BytesPerBlock;
    };

    struct PreparedFile
    {
        void*          m_Transcoder;
        // Points into the caller's image data and is not owned; only m_Transcoder and the array
        // itself are freed.
        const uint8_t* m_Data;
        uint32_t       m_Size;
        PreparedLevel  m_Level0;
    };

    // Works on a partly prepared array too: calloc zeroed the entries, so those never reached have
    // a null m_Transcoder and are skipped.
    static void FreeFiles(const BasisTranscoder* transcoder, PreparedFile* files, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            if (files[i].m_Transcoder)
                transcoder->m_Delete(files[i].m_Transcoder);
        }
        free(files);
    }

    static uint32_t RoundUp4(uint32_t v)
    {
        // Adding 3 and clearing the low two bits gives the next multiple of 4: 5 becomes 8, while
        // 8 stays 8.
        return (v + 3) & ~3u;
    }

    // Validates the file and describes each of its levels; level 0 is kept.
    static bool PrepareFile(const char* path, const BasisTranscoder* t, BasisFormat format, PreparedFile* file)
    {
        // On any failure the transcoder object stays in the file entry, and the caller releases it
        // through FreeFiles.
        if (!t->m_ValidateHeader(file->m_Transcoder, file->m_Data, file->m_Size))
        {
            qeLogError("Failed to validate header (Basis) for file '%s'", path);
            return false;
        }
        uint32_t levels = 0;
        // The order matters: the short circuit starts transcoding only after the level count was
        // read and is not zero.
        if (!t->m_GetLevelCount(file->m_Transcoder, file->m_Data, file->m_Size, &levels) || levels == 0 ||
            !t->m_StartTranscoding(file->m_Transcoder, file->m_Data, file->m_Size))
        {
            qeLogError("Failed to validate header (Basis) for file '%s'", path);
            return false;
        }
        bool uncompressed = t->m_IsUncompressed(format);
        for (uint32_t level = 0; level < levels; ++level)
        {
            PreparedLevel desc = {};
            if (!t->m_GetImageLevelDesc(file->m_Transcoder, file->m_Data, file->m_Size, level, &desc.m_Width, &desc.m_Height, &desc.m_TotalBlocks))
            {
                qeLogError("Failed to get image descriptor at level %d for (Basis) file '%s'", (int32_t) level, path);
                return false;
            }
            uint64_t size;
            if (uncompressed)
            {
                // The cast comes first so that the product is computed in 64 bits and the range
                // check below sees its real value. At 4 bytes per pixel, 40000 x 40000 is
                // 6400000000 bytes; in 32 bits it would wrap to 2105032704 and pass.
                size = (uint64_t) t->m_BytesPerPixel(format) * desc.m_Width * desc.m_Height;
            }
            else
            {
                desc.m_BytesPerBlock = t->m_BytesPerBlock(format);
                size = (uint64_t) desc.m_BytesPerBlock * desc.m_TotalBlocks;
                if (format == BASIS_FORMAT_PVRTC1_4_RGB || format == BASIS_FORMAT_PVRTC1_4_RGBA)
                {
                    // PVRTC1 data at 4 bits per pixel covers at least 8 x 8 pixels, so small
                    // levels need more than their block count suggests. A 4 x 4 level is raised to
                    // 8 x 8, giving 8 * 8 / 2 = 32 bytes. The larger of the two sizes is kept.
                    uint64_t w = RoundUp4(desc.m_Width) < 8 ? 8 : RoundUp4(desc.m_Width);
                    uint64_t h = RoundUp4(desc.m_Height) < 8 ? 8 : RoundUp4(desc.m_Height);
                    uint64_t pvrtc = w * h / 2;
                    size = pvrtc > size ? pvrtc : size;
                }
            }
            // A described level beyond what a texture can be is a damaged file.
            if (size == 0 || size > 0x7FFFFFFFull || (!uncompressed && desc.m_BytesPerBlock == 0))
            {
                qeLogError("Failed to get image descriptor at level %d for (Basis) file '%s'", (int32_t) level, path);
                return false;
            }
            desc.m_Size = (uint32_t) size;
            // Later levels are only checked: Transcode reads level 0 of each file, as every mipmap
            // of every image is a file of its own. A bad later level still rejects the file.
            if (level == 0)
                file->m_Level0 = desc;
        }
        return true;
    }

    bool Transcode(const char* path, const TranscodeImage& image, uint8_t image_count, TextureFormat format,
                   uint8_t** out_level_data, uint32_t* out_level_sizes, uint32_t* in_out_level_count)
    {
        QE_PROFILE_SCOPE("qeGraphics::Transcode");
        // The path is only used in log messages, where %s must not be given null.
        path = path ? path : "";
        const FormatMapping* mapping = FindMapping(format);
        if (!mapping)
        {
            qeLogError("Failed to convert texture format %d to basis format %d for file '%s'", (int32_t) format, -1, path);
            return false;
        }
        BasisFormat basis = mapping->m_Basis;
        qeLogInfo("Transcoding: %s from %d to %d (%s -> %s)", path, (int32_t) format, (int32_t) basis, TextureFormatToString(format), mapping->m_BasisName);

        const BasisTranscoder* t = Transcoder();
        // Done on first use rather than at start, and once for each transcoder that is set.
        if (!g_TablesInitialized)
        {
            t->m_InitializeTables();
            g_TablesInitialized = true;
        }

        // A count of 0 is treated as a single image.
        uint32_t images = image_count ? image_count : 1;
        // The caller's count is the capacity of its output arrays, so surplus levels in the image
        // are left out.
        uint32_t levels = image.m_MipMapCount < *in_out_level_count ? image.m_MipMapCount : *in_out_level_count;
        // Files are ordered by level, then by image: with 6 images, image 1 of level 2 is file 2 *
        // 6 + 1 = 13. Leaving out the last levels therefore only shortens the list, and the
        // offsets of the remaining files stay right.
        uint32_t file_count = images * levels;
        if (levels == 0 || image.m_MipMapSizeCompressedCount < file_count)
        {
            qeLogError("Failed to validate header (Basis) for file '%s'", path);
            return false;
        }

        // Prepare every file; the sizes must stay inside the data.
        PreparedFile* files = (PreparedFile*) calloc(file_count, sizeof(PreparedFile));
        // The files lie back to back, so each offset is the sum of the sizes before it. It is 64
        // bits wide so that adding a size cannot wrap past the bounds check.
        uint64_t offset = 0;
        for (uint32_t i = 0; i < file_count; ++i)
        {
            PreparedFile& file = files[i];
            uint32_t size = image.m_MipMapSizeCompressed[i];
            if (offset + size > image.m_DataSize || !image.m_Data)
            {
                qeLogError("Failed to validate header (Basis) for file '%s'", path);
                FreeFiles(t, files, file_count);
                return false;
            }
            file.m_Data = image.m_Data + offset;
            file.m_Size = size;
            offset += size;
            file.m_Transcoder = t->m_New();
            if (!file.m_Transcoder || !PrepareFile(path, t, basis, &file))
            {
                FreeFiles(t, files, file_count);
                return false;
            }
        }

        bool uncompressed = t->m_IsUncompressed(basis);
        // Stays 0 when the transcoder's output is used as it is, which includes
        // TEXTURE_FORMAT_RGBA although it shares RGBA32 with the reduced formats.
        uint32_t kept_channels = 0;
        if (basis == BASIS_FORMAT_RGBA32)
        {
            if (format == TEXTURE_FORMAT_LUMINANCE)
                kept_channels = 1;
            else if (format == TEXTURE_FORMAT_LUMINANCE_ALPHA)
                kept_channels = 2;
            else if (format == TEXTURE_FORMAT_RGB)
                kept_channels = 3;
        }

        for (uint32_t level = 0; level < levels; ++level)
        {
            const PreparedLevel& first = files[level * images].m_Level0;
            // d is the size of one image as the transcoder writes it, e its size once reduced to
            // the kept channels; they are equal without a reduction.
            uint32_t d = first.m_Size;
            uint32_t e = kept_channels ? first.m_Width * first.m_Height * kept_channels : d;
            // Images are packed e bytes apart, but each needs d bytes while it is transcoded, so
            // the last one needs extra room. Six 4 x 4 RGB images have d = 64 and e = 48: the
            // buffer takes 64 + 5 * 48 = 304 bytes, and the last image starts at 240 and ends
            // exactly at 304.
            uint32_t capacity = (d > e ? d : e) + (images - 1) * e;
            uint8_t* buffer = (uint8_t*) malloc(capacity);
            out_level_data[level] = buffer;
            // The size reported is that of one image, not of the whole buffer, which holds all
            // images of the level.
            out_level_sizes[level] = e;

            // A failed allocation skips the loop and takes the common error path below, where free
            // accepts null.
            bool ok = buffer != 0;
            for (uint32_t j = 0; ok && j < images; ++j)
            {
                PreparedFile& file = files[level * images + j];
                const PreparedLevel& desc = file.m_Level0;
                // Every image of a level has the first one's size; another
                // size would write past this level's buffer.
                if (desc.m_Size != d || desc.m_Width != first.m_Width || desc.m_Height != first.m_Height)
                {
                    ok = false;
                    break;
                }
                // Images must be handled in order, each reduced before the next is transcoded: the
                // next one starts at e and overwrites the unreduced tail of this one.
                uint8_t* target = buffer + (size_t) j * e;
                // The output capacity is given in pixels for uncompressed formats and in blocks
                // for compressed ones. Dividing d by the block size carries the PVRTC1 minimum
                // over into the block count.
                if (uncompressed)
                    ok = t->m_TranscodeImageLevel(file.m_Transcoder, file.m_Data, file.m_Size, 0, target, desc.m_Width * desc.m_Height, basis, desc.m_Width, desc.m_Height);
                else
                    ok = t->m_TranscodeImageLevel(file.m_Transcoder, file.m_Data, file.m_Size, 0, target, d / desc.m_BytesPerBlock, basis, 0, 0);
                if (ok && kept_channels)
                {
                    // Keep the first channels of every 4-byte pixel, packed
                    // from the start of this image's area.
                    uint32_t pixels = desc.m_Width * desc.m_Height;
                    // Going forwards is safe in place because the write position never passes the
                    // read position. With 3 channels, pixel 1 moves from bytes 4-6 to 3-5; those
                    // ranges overlap, hence memmove rather than memcpy.
                    for (uint32_t p = 0; p < pixels; ++p)
                        memmove(target + (size_t) p * kept_channels, target + (size_t) p * 4, kept_channels);
                }
            }
            if (!ok)
            {
                qeLogError("Transcoding failed on level %d for %s", (int32_t) level, path);
                free(buffer);
                // Cleared so that the caller is not left with a pointer to the freed buffer.
                out_level_data[level] = 0;
                out_level_sizes[level] = 0;
                FreeFiles(t, files, file_count);
                return false;
            }
        }

        *in_out_level_count = levels;
        // The level buffers do not depend on the prepared files; they now belong to the caller,
        // which has to free them.
        FreeFiles(t, files, file_count);
        return true;
    }
}
