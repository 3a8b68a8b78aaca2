#pragma once
// The numbering of every value that crosses the graphics interface, and the
// plain records the interface takes and returns. The numbers are stored in
// compiled resources and shown to scripts, so they never change; every back
// end uses them as they stand here.
//
// Enumerations are 32-bit (the records below store them in u32 fields), the
// adapter family is signed because -1 means "none".
#include <stdint.h>

namespace qePlatform
{
    struct Window;
    typedef Window* HWindow;
}

namespace qeJobSystem
{
    struct JobContext;
}

namespace qeVMath
{
    struct Vector4;
    struct Matrix4;
}

namespace qeGraphicsYDF
{
    struct ShaderDesc;
}

namespace qeGraphics
{
    // ------------------------------------------------------------------
    // Handles

    // The installed back end's context; its head is the adapter-independent
    // base context (graphics/graphics_private.h).
    struct Context;
    typedef Context* HContext;

    // Back-end records. Vertex and index buffer records begin with their size
    // in bytes (u32), which GetVertexBufferSize/GetIndexBufferSize read.
    struct VertexBuffer;
    struct IndexBuffer;
    struct UniformBuffer;
    struct StorageBuffer;
    typedef VertexBuffer*  HVertexBuffer;
    typedef IndexBuffer*   HIndexBuffer;
    typedef UniformBuffer* HUniformBuffer;
    typedef StorageBuffer* HStorageBuffer;

    // Vertex layouts: the stream list a component builds, and the device's
    // declaration made from it.
    struct VertexStreamDeclaration;
    struct VertexDeclaration;
    typedef VertexStreamDeclaration* HVertexStreamDeclaration;
    typedef VertexDeclaration*       HVertexDeclaration;

    // A linked program; every back end's program record begins with the
    // adapter-independent program head.
    struct Program;
    typedef Program* HProgram;

    // The `shader_desc` data description record a program is made from
    // (generated from proto/graphics_ydf.proto into graphics_ydf.h).
    typedef qeGraphicsYDF::ShaderDesc ShaderDesc;

    // `ShaderDesc::Language` values (1 LANGUAGE_GLSL_SM120 ... 8 LANGUAGE_WGSL)
    // and shader stages (0 vertex, 1 fragment, 2 compute), as stored in
    // shader descriptions.
    typedef uint32_t ShaderLanguage;
    typedef uint32_t ShaderStage;

    // 64-bit uniform location: a GL location in the low 32 bits, or a uniform
    // block member when any of bits 32..47 is set.
    typedef uint64_t HUniformLocation;

    // Asset handles: the AssetType in the high 32 bits, the asset container's
    // handle (16-bit version over 16-bit slot) in the low 32 bits; 0 is none.
    typedef uint64_t     HAssetHandle;
    typedef HAssetHandle HTexture;       // ASSET_TYPE_TEXTURE
    typedef HAssetHandle HRenderTarget;  // ASSET_TYPE_RENDER_TARGET

    const uint64_t MAX_ASSET_HANDLE_VALUE = 9007199254740991ULL; // 2^53 - 1: every valid handle fits a Lua number

    // ------------------------------------------------------------------
    // Adapters and assets

    enum AdapterFamily : int32_t
    {
        ADAPTER_FAMILY_NONE     = -1,
        ADAPTER_FAMILY_NULL     = 1,
        ADAPTER_FAMILY_OPENGL   = 2,
        ADAPTER_FAMILY_OPENGLES = 3,
        ADAPTER_FAMILY_VULKAN   = 4,
        ADAPTER_FAMILY_VENDOR   = 5,
        ADAPTER_FAMILY_WEBGPU   = 6,
        ADAPTER_FAMILY_DIRECTX  = 7,
        ADAPTER_FAMILY_METAL    = 8,
    };

    enum AssetType : uint32_t
    {
        ASSET_TYPE_NONE          = 0,
        ASSET_TYPE_TEXTURE       = 1,
        ASSET_TYPE_RENDER_TARGET = 2,
    };

    // ------------------------------------------------------------------
    // Texture formats and types

    enum TextureFormat : uint32_t
    {
        TEXTURE_FORMAT_LUMINANCE          = 0,
        TEXTURE_FORMAT_LUMINANCE_ALPHA    = 1,
        TEXTURE_FORMAT_RGB                = 2,
        TEXTURE_FORMAT_RGBA               = 3,
        TEXTURE_FORMAT_RGB_16BPP          = 4,
        TEXTURE_FORMAT_RGBA_16BPP         = 5,
        TEXTURE_FORMAT_DEPTH              = 6,
        TEXTURE_FORMAT_STENCIL            = 7,
        TEXTURE_FORMAT_RGB_PVRTC_2BPPV1   = 8,
        TEXTURE_FORMAT_RGB_PVRTC_4BPPV1   = 9,
        TEXTURE_FORMAT_RGBA_PVRTC_2BPPV1  = 10,
        TEXTURE_FORMAT_RGBA_PVRTC_4BPPV1  = 11,
        TEXTURE_FORMAT_RGB_ETC1           = 12,
        TEXTURE_FORMAT_R_ETC2             = 13,
        TEXTURE_FORMAT_RG_ETC2            = 14,
        TEXTURE_FORMAT_RGBA_ETC2          = 15,
        TEXTURE_FORMAT_RGBA_ASTC_4X4      = 16,
        TEXTURE_FORMAT_RGB_BC1            = 17,
        TEXTURE_FORMAT_RGBA_BC3           = 18,
        TEXTURE_FORMAT_R_BC4              = 19,
        TEXTURE_FORMAT_RG_BC5             = 20,
        TEXTURE_FORMAT_RGBA_BC7           = 21,
        TEXTURE_FORMAT_RGB16F             = 22,
        TEXTURE_FORMAT_RGB32F             = 23,
        TEXTURE_FORMAT_RGBA16F            = 24,
        TEXTURE_FORMAT_RGBA32F            = 25,
        TEXTURE_FORMAT_R16F               = 26,
        TEXTURE_FORMAT_RG16F              = 27,
        TEXTURE_FORMAT_R32F               = 28,
        TEXTURE_FORMAT_RG32F              = 29,
        TEXTURE_FORMAT_RGBA32UI           = 30,
        TEXTURE_FORMAT_BGRA8U             = 31,
        TEXTURE_FORMAT_R32UI              = 32,
        TEXTURE_FORMAT_RGBA_ASTC_5X4      = 33,
        TEXTURE_FORMAT_RGBA_ASTC_5X5      = 34,
        TEXTURE_FORMAT_RGBA_ASTC_6X5      = 35,
        TEXTURE_FORMAT_RGBA_ASTC_6X6      = 36,
        TEXTURE_FORMAT_RGBA_ASTC_8X5      = 37,
        TEXTURE_FORMAT_RGBA_ASTC_8X6      = 38,
        TEXTURE_FORMAT_RGBA_ASTC_8X8      = 39,
        TEXTURE_FORMAT_RGBA_ASTC_10X5     = 40,
        TEXTURE_FORMAT_RGBA_ASTC_10X6     = 41,
        TEXTURE_FORMAT_RGBA_ASTC_10X8     = 42,
        TEXTURE_FORMAT_RGBA_ASTC_10X10    = 43,
        TEXTURE_FORMAT_RGBA_ASTC_12X10    = 44,
        TEXTURE_FORMAT_RGBA_ASTC_12X12    = 45,
        TEXTURE_FORMAT_COUNT              = 46,
    };

    enum TextureType : uint32_t
    {
        TEXTURE_TYPE_2D       = 0,
        TEXTURE_TYPE_2D_ARRAY = 1,
        TEXTURE_TYPE_3D       = 2,
        TEXTURE_TYPE_CUBE_MAP = 3,
        TEXTURE_TYPE_IMAGE_2D = 4,
        TEXTURE_TYPE_IMAGE_3D = 5,
    };

    enum TextureFilter : uint32_t
    {
        TEXTURE_FILTER_DEFAULT                = 0,  // the context's default filter
        TEXTURE_FILTER_NEAREST                = 1,
        TEXTURE_FILTER_LINEAR                 = 2,
        TEXTURE_FILTER_NEAREST_MIPMAP_NEAREST = 3,
        TEXTURE_FILTER_NEAREST_MIPMAP_LINEAR  = 4,
        TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST  = 5,
        TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR   = 6,
    };

    enum TextureWrap : uint32_t
    {
        TEXTURE_WRAP_CLAMP_TO_BORDER = 0,
        TEXTURE_WRAP_CLAMP_TO_EDGE   = 1,
        TEXTURE_WRAP_MIRRORED_REPEAT = 2,
        TEXTURE_WRAP_REPEAT          = 3,
    };

    // Bits.
    enum TextureUsageFlag : uint32_t
    {
        TEXTURE_USAGE_FLAG_SAMPLE     = 1,
        TEXTURE_USAGE_FLAG_MEMORYLESS = 2,
        TEXTURE_USAGE_FLAG_STORAGE    = 4,
        TEXTURE_USAGE_FLAG_INPUT      = 8,
        TEXTURE_USAGE_FLAG_COLOR      = 16,
    };

    enum CompressionType : uint32_t
    {
        COMPRESSION_TYPE_DEFAULT     = 0,
        COMPRESSION_TYPE_WEBP        = 1,
        COMPRESSION_TYPE_WEBP_LOSSY  = 2,
        COMPRESSION_TYPE_BASIS_UASTC = 3,
        COMPRESSION_TYPE_BASIS_ETC1S = 4,
    };

    enum CubemapFace : uint32_t
    {
        CUBEMAP_FACE_POSITIVE_X = 0,
        CUBEMAP_FACE_NEGATIVE_X = 1,
        CUBEMAP_FACE_POSITIVE_Y = 2,
        CUBEMAP_FACE_NEGATIVE_Y = 3,
        CUBEMAP_FACE_POSITIVE_Z = 4,
        CUBEMAP_FACE_NEGATIVE_Z = 5,
    };

    // ------------------------------------------------------------------
    // Value types

    // Type of a vertex element, an index, a uniform or a shader resource.
    // 16 to 25 are further resource types of shader descriptions (16 a 2D
    // image, 21 a 3D sampler, 23 a 3D image); they carry no size.
    enum Type : uint32_t
    {
        TYPE_BYTE             = 0,
        TYPE_UNSIGNED_BYTE    = 1,
        TYPE_SHORT            = 2,
        TYPE_UNSIGNED_SHORT   = 3,
        TYPE_INT              = 4,
        TYPE_UNSIGNED_INT     = 5,
        TYPE_FLOAT            = 6,
        TYPE_FLOAT_VEC4       = 7,
        TYPE_FLOAT_MAT4       = 8,
        TYPE_SAMPLER_2D       = 9,
        TYPE_SAMPLER_CUBE     = 10,
        TYPE_SAMPLER_2D_ARRAY = 11,
        TYPE_FLOAT_VEC2       = 12,
        TYPE_FLOAT_VEC3       = 13,
        TYPE_FLOAT_MAT2       = 14,
        TYPE_FLOAT_MAT3       = 15,
        TYPE_IMAGE_2D         = 16,
        TYPE_TEXTURE_2D       = 17,
        TYPE_SAMPLER          = 18,
        TYPE_TEXTURE_2D_ARRAY = 19,
        TYPE_TEXTURE_CUBE     = 20,
        TYPE_SAMPLER_3D       = 21,
        TYPE_TEXTURE_3D       = 22,
        TYPE_IMAGE_3D         = 23,
        TYPE_SAMPLER_3D_ARRAY = 24,
        TYPE_TEXTURE_3D_ARRAY = 25,
    };

    // ------------------------------------------------------------------
    // Buffers

    // Bits; the attachment index of a bit is its position.
    enum BufferType : uint32_t
    {
        BUFFER_TYPE_COLOR0_BIT  = 1,
        BUFFER_TYPE_COLOR1_BIT  = 2,
        BUFFER_TYPE_COLOR2_BIT  = 4,
        BUFFER_TYPE_COLOR3_BIT  = 8,
        BUFFER_TYPE_DEPTH_BIT   = 16,
        BUFFER_TYPE_STENCIL_BIT = 32,
    };
    const uint32_t MAX_BUFFER_COLOR_ATTACHMENTS = 4;
    const uint32_t MAX_BUFFER_TYPE_INDEX        = 6;   // attachment indices 0..5

    enum BufferUsage : uint32_t
    {
        BUFFER_USAGE_STREAM_DRAW  = 0,
        BUFFER_USAGE_DYNAMIC_DRAW = 1,
        BUFFER_USAGE_STATIC_DRAW  = 2,
    };

    enum IndexBufferFormat : uint32_t
    {
        INDEXBUFFER_FORMAT_16 = 0,
        INDEXBUFFER_FORMAT_32 = 1,
    };

    enum PrimitiveType : uint32_t
    {
        PRIMITIVE_LINES          = 0,
        PRIMITIVE_TRIANGLES      = 1,
        PRIMITIVE_TRIANGLE_STRIP = 2,
    };

    // ------------------------------------------------------------------
    // Render state operands

    enum State : uint32_t
    {
        STATE_DEPTH_TEST          = 0,
        STATE_SCISSOR_TEST        = 1,
        STATE_STENCIL_TEST        = 2,
        STATE_ALPHA_TEST          = 3,
        STATE_BLEND               = 4,
        STATE_CULL_FACE           = 5,
        STATE_POLYGON_OFFSET_FILL = 6,
    };

    enum BlendFactor : uint32_t
    {
        BLEND_FACTOR_ZERO                     = 0,
        BLEND_FACTOR_ONE                      = 1,
        BLEND_FACTOR_SRC_COLOR                = 2,
        BLEND_FACTOR_ONE_MINUS_SRC_COLOR      = 3,
        BLEND_FACTOR_DST_COLOR                = 4,
        BLEND_FACTOR_ONE_MINUS_DST_COLOR      = 5,
        BLEND_FACTOR_SRC_ALPHA                = 6,
        BLEND_FACTOR_ONE_MINUS_SRC_ALPHA      = 7,
        BLEND_FACTOR_DST_ALPHA                = 8,
        BLEND_FACTOR_ONE_MINUS_DST_ALPHA      = 9,
        BLEND_FACTOR_SRC_ALPHA_SATURATE       = 10,
        BLEND_FACTOR_CONSTANT_COLOR           = 11,
        BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR = 12,
        BLEND_FACTOR_CONSTANT_ALPHA           = 13,
        BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA = 14,
    };

    enum BlendEquation : uint32_t
    {
        BLEND_EQUATION_ADD              = 0,
        BLEND_EQUATION_SUBTRACT         = 1,
        BLEND_EQUATION_REVERSE_SUBTRACT = 2,
        BLEND_EQUATION_MIN              = 3,
        BLEND_EQUATION_MAX              = 4,
    };

    enum CompareFunc : uint32_t
    {
        COMPARE_FUNC_NEVER    = 0,
        COMPARE_FUNC_LESS     = 1,
        COMPARE_FUNC_LEQUAL   = 2,
        COMPARE_FUNC_GREATER  = 3,
        COMPARE_FUNC_GEQUAL   = 4,
        COMPARE_FUNC_EQUAL    = 5,
        COMPARE_FUNC_NOTEQUAL = 6,
        COMPARE_FUNC_ALWAYS   = 7,
    };

    enum StencilOp : uint32_t
    {
        STENCIL_OP_KEEP      = 0,
        STENCIL_OP_ZERO      = 1,
        STENCIL_OP_REPLACE   = 2,
        STENCIL_OP_INCR      = 3,
        STENCIL_OP_INCR_WRAP = 4,
        STENCIL_OP_DECR      = 5,
        STENCIL_OP_DECR_WRAP = 6,
        STENCIL_OP_INVERT    = 7,
    };

    enum FaceType : uint32_t
    {
        FACE_TYPE_FRONT          = 0,
        FACE_TYPE_BACK           = 1,
        FACE_TYPE_FRONT_AND_BACK = 2,
    };

    enum FaceWinding : uint32_t
    {
        FACE_WINDING_CCW = 0,
        FACE_WINDING_CW  = 1,
    };

    // ------------------------------------------------------------------
    // Context features: bit n of the base context's m_ContextFeatures

    enum ContextFeature : uint32_t
    {
        CONTEXT_FEATURE_MULTI_TARGET_RENDERING = 0,
        CONTEXT_FEATURE_TEXTURE_ARRAY          = 1,
        CONTEXT_FEATURE_COMPUTE_SHADER         = 2,
        CONTEXT_FEATURE_STORAGE_BUFFER         = 3,
        CONTEXT_FEATURE_VSYNC                  = 4,  // answered from the installed adapter, never stored
        CONTEXT_FEATURE_INSTANCING             = 5,
        CONTEXT_FEATURE_3D_TEXTURES            = 6,
        CONTEXT_FEATURE_ASTC_ARRAY_TEXTURES    = 7,
        CONTEXT_FEATURE_BLEND_EQUATION_MIN_MAX = 8,
        CONTEXT_FEATURE_BC_ARRAY_TEXTURES      = 9,
    };
    const uint32_t MAX_CONTEXT_FEATURE_COUNT = 10;

    // ------------------------------------------------------------------
    // Vertex-side enumerations (stored in material resources)

    enum SemanticType : uint32_t
    {
        SEMANTIC_TYPE_NONE                 = 1,
        SEMANTIC_TYPE_POSITION             = 2,
        SEMANTIC_TYPE_TEXCOORD             = 3,
        SEMANTIC_TYPE_PAGE_INDEX           = 4,
        SEMANTIC_TYPE_COLOR                = 5,
        SEMANTIC_TYPE_NORMAL               = 6,
        SEMANTIC_TYPE_TANGENT              = 7,
        SEMANTIC_TYPE_WORLD_MATRIX         = 8,
        SEMANTIC_TYPE_NORMAL_MATRIX        = 9,
        SEMANTIC_TYPE_BONE_WEIGHTS         = 10,
        SEMANTIC_TYPE_BONE_INDICES         = 11,
        SEMANTIC_TYPE_TEXTURE_TRANSFORM_2D = 12,
        SEMANTIC_TYPE_MORPH_TARGET_WEIGHTS = 13,
    };

    // The element types of a material's vertex attribute (DATA_TYPE_BYTE 1 ..
    // DATA_TYPE_FLOAT 7) belong to the vertex attribute record of the vertex
    // writer, `VertexAttribute::DataType`.

    enum CoordinateSpace : uint32_t
    {
        COORDINATE_SPACE_DEFAULT = 0,
        COORDINATE_SPACE_WORLD   = 1,
        COORDINATE_SPACE_LOCAL   = 2,
    };

    enum VertexStepFunction : uint32_t
    {
        VERTEX_STEP_FUNCTION_VERTEX   = 0,
        VERTEX_STEP_FUNCTION_INSTANCE = 1,
    };

    // Result of GetTextureHandle.
    enum HandleResult : int32_t
    {
        HANDLE_RESULT_OK            = 0,
        HANDLE_RESULT_NOT_AVAILABLE = -1,
        HANDLE_RESULT_ERROR         = -2,
    };

    // ------------------------------------------------------------------
    // Pipeline state: two 64-bit words, fields from bit 0 upward. Render
    // state setters only write fields here; the back end sends the fields
    // that differ from what the device has at the next clear, draw or
    // dispatch. The bit positions are fixed (SetPipelineStateValue and the
    // tests read them as raw words).
    struct PipelineState
    {
        // Word 0
        uint64_t m_WriteColorMask           : 4;  // bit 0 red, 1 green, 2 blue, 3 alpha
        uint64_t m_WriteDepth               : 1;  // 4
        uint64_t m_Bit5                     : 1;  // 5: set by the default, read by no operation
        uint64_t m_Bits6To7                 : 2;  // cleared by the default, read by no operation
        uint64_t m_DepthTestEnabled         : 1;  // 8
        uint64_t m_DepthTestFunc            : 3;  // 9-11  CompareFunc
        uint64_t m_StencilEnabled           : 1;  // 12
        uint64_t m_ScissorEnabled           : 1;  // 13
        uint64_t m_StencilFrontOpFail       : 3;  // 14-16 StencilOp when the stencil test fails
        uint64_t m_StencilFrontOpPass       : 3;  // 17-19 when stencil and depth tests pass
        uint64_t m_StencilFrontOpDepthFail  : 3;  // 20-22 when the depth test fails
        uint64_t m_StencilFrontTestFunc     : 3;  // 23-25 CompareFunc
        uint64_t m_StencilBackOpFail        : 3;  // 26-28
        uint64_t m_StencilBackOpPass        : 3;  // 29-31
        uint64_t m_StencilBackOpDepthFail   : 3;  // 32-34
        uint64_t m_StencilBackTestFunc      : 3;  // 35-37
        uint64_t m_StencilWriteMask         : 8;  // 38-45
        uint64_t m_StencilCompareMask       : 8;  // 46-53
        uint64_t m_StencilReference         : 8;  // 54-61
        uint64_t m_BlendEnabled             : 1;  // 62
        uint64_t m_Word0Bit63               : 1;  // 63: not touched by the default
        // Word 1
        uint64_t m_BlendSrcFactor           : 4;  // 0-3   BlendFactor, colour
        uint64_t m_BlendDstFactor           : 4;  // 4-7
        uint64_t m_BlendSrcFactorAlpha      : 4;  // 8-11
        uint64_t m_BlendDstFactorAlpha      : 4;  // 12-15
        uint64_t m_BlendEquationColor       : 3;  // 16-18 BlendEquation
        uint64_t m_BlendEquationAlpha       : 3;  // 19-21
        uint64_t m_CullFaceEnabled          : 1;  // 22
        uint64_t m_CullFaceType             : 2;  // 23-24 FaceType
        uint64_t m_FaceWinding              : 1;  // 25    FaceWinding
        uint64_t m_PolygonOffsetFillEnabled : 1;  // 26
        uint64_t m_Word1Rest                : 37; // 27-63: not touched by the default
    };
    static_assert(sizeof(PipelineState) == 16, "PipelineState is two 64-bit words");

    // ------------------------------------------------------------------
    // Device limits, copied whole by GetDeviceLimits

    struct DeviceLimits
    {
        int64_t  m_MaxUniformBufferRange;
        uint64_t m_MaxStorageBufferRange;
        uint32_t m_MaxTextureSize2D;
        uint32_t m_MaxTextureSize3D;
        uint32_t m_MaxTextureSizeCube;
        uint32_t m_MaxTextureArrayLayers;
        uint32_t m_MaxFramebufferWidth;
        uint32_t m_MaxFramebufferHeight;
        uint32_t m_MaxColorAttachments;
        uint32_t m_MaxSamplersPerStage;
        uint32_t m_MaxTexturesPerStage;
        uint32_t m_MaxStorageBuffersPerStage;
        uint32_t m_MaxVertexAttributes;
        uint32_t m_MaxVertexBuffers;
        uint32_t m_MaxComputeWorkGroupSizeX;
        uint32_t m_MaxComputeWorkGroupSizeY;
        uint32_t m_MaxComputeWorkGroupSizeZ;
        uint32_t m_MaxComputeWorkGroupInvocations;
        uint32_t m_MaxComputeSharedMemorySize;
    };

    // ------------------------------------------------------------------
    // Context creation

    struct ContextParams
    {
        ContextParams();                                   // the defaults below

        qePlatform::HWindow      m_Window;                  // null; the open window whose GL context is used
        qeJobSystem::JobContext* m_JobContext;              // null: no asynchronous uploads
        TextureFilter            m_DefaultTextureMinFilter; // TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST
        TextureFilter            m_DefaultTextureMagFilter; // TEXTURE_FILTER_LINEAR
        uint32_t                 m_Width;                   // 0, backbuffer
        uint32_t                 m_Height;                  // 0
        uint32_t                 m_GraphicsMemorySize;      // 0, bytes
        uint32_t                 m_SwapInterval;            // 1
        uint16_t                 m_VulkanVersionMajor;      // 0; OpenGL ignores it
        uint16_t                 m_VulkanVersionMinor;      // 0
        uint8_t                  m_VerifyGraphicsCalls : 1; // 0: glGetError after each call
        uint8_t                  m_PrintDeviceInfo     : 1; // 0: log the device at creation
        uint8_t                  m_UseValidationLayers : 1; // 0; OpenGL ignores it
        uint8_t                  m_FlagsRest           : 5; // left as they are by the constructor
    };

    // ------------------------------------------------------------------
    // Textures

    // Argument of NewTexture.
    struct TextureCreationParams
    {
        TextureCreationParams();                  // the defaults below

        TextureType m_Type;                       // TEXTURE_TYPE_2D
        uint16_t    m_Width;                      // 0
        uint16_t    m_Height;                     // 0
        uint16_t    m_Depth;                      // 1
        uint16_t    m_OriginalWidth;              // 0: the back end takes m_Width/m_Height as the original size
        uint16_t    m_OriginalHeight;             // 0
        uint16_t    m_OriginalDepth;              // 1
        uint8_t     m_LayerCount;                 // 1 (the texture's page count)
        uint8_t     m_MipMapCount;                // 1
        uint8_t     m_UsageHintBits;              // TEXTURE_USAGE_FLAG_SAMPLE
    };

    // Argument of SetTexture and SetTextureAsync; also the attachment blocks
    // of render targets.
    struct TextureParams
    {
        TextureParams();                          // the defaults below

        const void*   m_Data;                     // null; pixel data
        uint32_t      m_DataSize;                 // 0, bytes
        TextureFormat m_Format;                   // TEXTURE_FORMAT_RGBA
        TextureFilter m_MinFilter;                // TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST
        TextureFilter m_MagFilter;                // TEXTURE_FILTER_LINEAR
        TextureWrap   m_UWrap;                    // TEXTURE_WRAP_CLAMP_TO_EDGE
        TextureWrap   m_VWrap;                    // TEXTURE_WRAP_CLAMP_TO_EDGE
        TextureWrap   m_WWrap;                    // TEXTURE_WRAP_CLAMP_TO_EDGE
        uint32_t      m_X;                        // 0: sub-update offsets
        uint32_t      m_Y;                        // 0
        uint32_t      m_Z;                        // 0 (3D)
        uint32_t      m_Slice;                    // 0: first layer of a 2D-array sub-update
        uint16_t      m_Width;                    // 0
        uint16_t      m_Height;                   // 0
        uint16_t      m_Depth;                    // 0
        uint8_t       m_LayerCount;               // 0
        uint8_t       m_MipMap    : 7;            // 0: mip level
        uint8_t       m_SubUpdate : 1;            // 0: update a sub-rectangle
    };

    // Called when an asynchronous upload has finished (on the main thread,
    // inside the job system's update).
    typedef void (*SetTextureAsyncCallback)(HTexture texture, void* user_data);

    // ------------------------------------------------------------------
    // Render targets

    // Attachment indices of GetRenderTargetAttachment: 0 COLOR0, 1 DEPTH, 2 STENCIL.
    const uint32_t MAX_ATTACHMENT_COUNT = 3;

    // Argument of NewRenderTarget.
    struct RenderTargetCreationParams
    {
        RenderTargetCreationParams();                                       // see below

        TextureCreationParams m_ColorBufferCreationParams[MAX_BUFFER_COLOR_ATTACHMENTS]; // defaults of TextureCreationParams
        TextureCreationParams m_DepthBufferCreationParams;
        TextureCreationParams m_StencilBufferCreationParams;
        TextureParams         m_ColorBufferParams[MAX_BUFFER_COLOR_ATTACHMENTS];         // defaults, but depth 0 and layer count 0
        TextureParams         m_DepthBufferParams;
        TextureParams         m_StencilBufferParams;
        uint32_t              m_SampleCount;                                // 0: not multisampled
        TextureType           m_TextureType;                                // TEXTURE_TYPE_2D; or TEXTURE_TYPE_CUBE_MAP
        uint32_t              m_ColorBufferLoadOps[MAX_BUFFER_COLOR_ATTACHMENTS];  // set by the render target resource; not read by OpenGL
        uint32_t              m_ColorBufferStoreOps[MAX_BUFFER_COLOR_ATTACHMENTS]; // likewise
        uint8_t               m_Reserved[64];                               // zeroed, not read
        uint8_t               m_DepthTexture   : 1;                         // 0: depth as a texture
        uint8_t               m_StencilTexture : 1;                         // 0: stencil as a texture
    };

    // Third argument of SetRenderTarget.
    struct RenderTargetOptions
    {
        uint32_t    m_TransientBufferTypes;   // BufferType bits whose contents need not survive unbinding
        CubemapFace m_Face;                   // 0..5; only cube-map targets accept a face other than 0
    };

    // Step and is-running functions of RunApplicationLoop.
    typedef void    (*WindowStepMethod)(void* user_data);
    typedef int32_t (*WindowIsRunning)(void* user_data);
}
