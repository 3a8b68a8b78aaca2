#pragma once
// The OpenGL back end's own records and helpers, shared by its files (and
// by the tests, which look inside the context).
//
// One OpenGLContext exists at a time; its head is the adapter-independent
// base context that the public interface reads. Every GL object the back end
// makes is registered in the GL name table and referred to by index, so a
// lost device can forget all names at once (InvalidateGraphicsHandles).
#include <graphics/graphics_private.h>
#include <graphics/opengl/graphics_opengl_functions.h>
#include <graphics/opengl/graphics_opengl_program.h>   // program records; MAX_SET_COUNT, MAX_BINDINGS_PER_SET_COUNT

#include <qesdk/ylib/array.h>
#include <qesdk/ylib/job_system.h>
#include <qesdk/ylib/mutex.h>

// Formats of GLES and vendor extensions that desktop GL headers do not carry.
#ifndef GL_ETC1_RGB8_OES
#define GL_ETC1_RGB8_OES 0x8D64
#endif
#ifndef GL_COMPRESSED_RGB_PVRTC_4BPPV1_IMG
#define GL_COMPRESSED_RGB_PVRTC_4BPPV1_IMG  0x8C00
#define GL_COMPRESSED_RGB_PVRTC_2BPPV1_IMG  0x8C01
#define GL_COMPRESSED_RGBA_PVRTC_4BPPV1_IMG 0x8C02
#define GL_COMPRESSED_RGBA_PVRTC_2BPPV1_IMG 0x8C03
#endif

namespace qeGraphics
{
    const uint32_t MAX_TEXTURE_UNITS          = 32;
    const uint32_t MIN_MAX_ELEMENT_VERTICES   = 65536;
    const uint32_t GL_NAMES_INITIAL_CAPACITY  = 1024;
    const uint32_t GL_NAMES_FREE_INITIAL_CAPACITY = 256;
    const uint32_t GL_NAMES_GROW              = 32;
    const uint32_t EXTENSIONS_GROW            = 4;
    // The oldest context the back end runs on (uniform buffers, vertex array
    // objects, instancing, float formats); compute and storage buffers need 4.3.
    const uint32_t MIN_GL_VERSION             = 33;   // major * 10 + minor
    const uint32_t COMPUTE_GL_VERSION         = 43;

    struct OpenGLVertexBuffer
    {
        uint32_t m_Size;         // bytes; first field, read by GetVertexBufferSize
        uint32_t m_NameIndex;    // into the GL name table
        uint32_t m_Unused;
    };

    struct OpenGLIndexBuffer
    {
        uint32_t m_Size;         // bytes; first field, read by GetIndexBufferSize
        uint32_t m_NameIndex;
        uint32_t m_Unused;
    };

    struct OpenGLUniformBuffer
    {
        uint32_t m_LayoutHash;   // compared with the program's block layout at draw set-up
        uint32_t m_Size;
        uint8_t  m_Binding;      // 255 while unbound
        uint8_t  m_Set;          // 255 while unbound
        uint32_t m_NameIndex;
    };

    struct OpenGLStorageBuffer
    {
        uint32_t    m_Size;
        BufferUsage m_Usage;
        uint32_t    m_NameIndex;
    };

    struct OpenGLTextureUnit
    {
        HTexture m_Texture;      // 0 for none
        uint8_t  m_IdIndex;      // which of the texture's GL objects
    };

    struct OpenGLRect
    {
        int32_t m_X;
        int32_t m_Y;
        int32_t m_Width;
        int32_t m_Height;
    };

    struct OpenGLContext
    {
        Context             m_BaseContext;                 // first: HContext points here

        qeArray<const char*> m_Extensions;                 // pointers into m_ExtensionsString
        char*               m_ExtensionsString;            // all names joined by single blanks
        void*               m_AuxContext;                  // held by the worker while it uploads
        int32_t             m_AuxContextJobPending;        // atomic
        HProgram            m_CurrentProgram;
        OpenGLUniformBuffer* m_CurrentUniformBuffers[MAX_SET_COUNT][MAX_BINDINGS_PER_SET_COUNT];
        OpenGLStorageBuffer* m_CurrentStorageBuffers[MAX_SET_COUNT][MAX_BINDINGS_PER_SET_COUNT];
        OpenGLTextureUnit   m_TextureUnits[MAX_TEXTURE_UNITS];
        HRenderTarget       m_CurrentRenderTarget;
        qeMutex::Mutex      m_GLNamesMutex;                // exists only while uploads run on a worker
        qeArray<uint32_t>   m_GLNames;
        qeArray<uint32_t>   m_GLNamesFreeList;
        PipelineState       m_PipelineStateApplied;        // what GL has
        PipelineState       m_PipelineState;               // what the setters asked for
        OpenGLRect          m_Viewport;
        OpenGLRect          m_ScissorApplied;
        OpenGLRect          m_Scissor;
        uint32_t            m_DefaultVertexArray;          // GL name index
        uint32_t            m_MaxTextureSize;
        uint32_t            m_MaxElementVertices;
        uint32_t            m_ModificationVersion;
        uint32_t            m_IndexBufferFormatSupport;    // bit n: IndexBufferFormat n
        uint32_t            m_DepthBufferBits;
        uint32_t            m_RenderTargetDiscardBits;     // BufferType bits to discard when the target changes
        float               m_MaxAnisotropy;

        uint32_t m_RenderTargetBound                : 1;
        uint32_t m_IsVersion3                       : 1;
        uint32_t m_IsShaderLanguageGles             : 1;
        uint32_t m_PackedDepthStencilSupport        : 1;
        uint32_t m_AsyncProcessingSupport           : 1;
        uint32_t m_AnisotropySupport                : 1;
        uint32_t m_TextureArraySupport              : 1;
        uint32_t m_MultiTargetRenderingSupport      : 1;
        uint32_t m_ComputeSupport                   : 1;
        uint32_t m_StorageBufferSupport             : 1;
        uint32_t m_StorageBufferUpdateBarrierPending: 1;
        uint32_t m_InstancingSupport                : 1;
        uint32_t m_ASTCSupport                      : 1;
        uint32_t m_ASTCArrayTextureSupport          : 1;
        uint32_t m_ETC2Support                      : 1;
        uint32_t m_3DTextureSupport                 : 1;
        uint32_t m_BlendMinMaxSupport               : 1;
    };

    // The installed context (null when none); the error check reads it.
    extern OpenGLContext* g_OpenGLContext;

    // ------------------------------------------------------------------
    // Context (graphics_opengl.cpp)

    HContext OpenGLNewContext(const ContextParams& params);
    void     OpenGLDeleteContext(HContext context);
    bool     OpenGLInitialize(HContext context, const ContextParams& params);
    void     OpenGLReleaseWindowResources(HContext context);
    void     OpenGLPostDeleteTextures(OpenGLContext* context, bool force);
    bool     OpenGLIsExtensionSupported(HContext context, const char* extension);
    uint32_t OpenGLGetNumSupportedExtensions(HContext context);
    const char* OpenGLGetSupportedExtension(HContext context, uint32_t index);
    void     OpenGLStoreExtensions(OpenGLContext* context, const char* extensions);
    // core_version: major * 10 + minor of the GL version whose core has core_name.
    void*    OpenGLGetProcAddressExt(const char* name, const char* extension_name, const char* core_name, uint32_t core_version, OpenGLContext* context);
    void     OpenGLLogDeviceInfo(OpenGLContext* context);
    // Makes a context without an open window (a test GL table stands in for
    // the driver); everything else as OpenGLNewContext.
    HContext OpenGLNewContextForTesting(const ContextParams& params);

    // GL names
    uint32_t OpenGLRegisterGLName(OpenGLContext* context, uint32_t name);
    uint32_t OpenGLGetGLName(OpenGLContext* context, uint32_t index);
    uint32_t* OpenGLGetGLNameRef(OpenGLContext* context, uint32_t index);
    void     OpenGLReleaseGLName(OpenGLContext* context, uint32_t index);

    // Queries: 0 when GL leaves the value unset; errors drained when verifying.
    int32_t  OpenGLGetInteger(GLenum pname);
    int32_t  OpenGLGetIntegerIndexed(GLenum pname, uint32_t index);

    // ------------------------------------------------------------------
    // GL errors

    const char* GLErrorToString(int32_t error);
    void     LogGLError(int32_t error, const char* operation, int32_t call_site); // logs, then stops the program
    void     LogFramebufferError(int32_t status);
    const char* FramebufferStatusToString(int32_t status);   // null for a value GL does not define
    void     ClearGLErrors();                              // drains unconditionally
    void     CheckGLErrorSlow(const char* operation, int32_t call_site);

    inline bool OpenGLVerifyGraphicsCalls()
    {
        return g_OpenGLContext && g_OpenGLContext->m_BaseContext.m_VerifyGraphicsCalls;
    }

// After a GL call: with verification on, glGetError, and any error is fatal.
#define QE_GL_CHECK(operation)                                         \
    do                                                                 \
    {                                                                  \
        if (qeGraphics::OpenGLVerifyGraphicsCalls())                   \
            qeGraphics::CheckGLErrorSlow(operation, __LINE__);         \
    } while (0)

// The quiet form: drain pending errors, report nothing (queries that may
// legitimately fail).
#define QE_GL_CHECK_QUIET()                                            \
    do                                                                 \
    {                                                                  \
        if (qeGraphics::OpenGLVerifyGraphicsCalls())                   \
            qeGraphics::ClearGLErrors();                               \
    } while (0)

    // ------------------------------------------------------------------
    // Adapter and window (graphics_opengl_adapter.cpp)

    void     RegisterOpenGLAdapter();
    DeviceTable FillOpenGLDeviceTable(DeviceTable table);
    bool     OpenGLIsSupported();
    HContext OpenGLGetContext();
    qePlatform::HWindow OpenGLGetWindow(HContext context);
    uint32_t OpenGLGetDisplayDpi(HContext context);
    void     OpenGLResizeWindow(HContext context, uint32_t width, uint32_t height);
    void     OpenGLSetWindowSize(HContext context, uint32_t width, uint32_t height);
    void     OpenGLRunApplicationLoop(void* user_data, WindowStepMethod step_method, WindowIsRunning is_running);
    void     OpenGLFinalize();
    void     OpenGLDisableVertexBuffer(HContext context, HVertexBuffer vertex_buffer);
    uint32_t OpenGLReservedQuery(HContext context);

    // ------------------------------------------------------------------
    // Pipeline state, frame, state setters, read-back (graphics_opengl_state.cpp)

    void     ApplyPipelineState(OpenGLContext* context);
    void     OpenGLBeginFrame(HContext context);
    void     OpenGLFlip(HContext context);
    void     OpenGLClear(HContext context, uint32_t flags, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha, float depth, uint32_t stencil);
    PipelineState OpenGLGetPipelineState(HContext context);

    void     OpenGLEnableState(HContext context, State state);
    void     OpenGLDisableState(HContext context, State state);
    void     OpenGLSetBlendFunc(HContext context, BlendFactor source_factor, BlendFactor destination_factor);
    void     OpenGLSetBlendFuncSeparate(HContext context, BlendFactor source_color, BlendFactor destination_color, BlendFactor source_alpha, BlendFactor destination_alpha);
    void     OpenGLSetBlendEquationSeparate(HContext context, BlendEquation color, BlendEquation alpha);
    void     OpenGLSetColorMask(HContext context, bool red, bool green, bool blue, bool alpha);
    void     OpenGLSetDepthMask(HContext context, bool enable_mask);
    void     OpenGLSetDepthFunc(HContext context, CompareFunc func);
    void     OpenGLSetScissor(HContext context, int32_t x, int32_t y, int32_t width, int32_t height);
    void     OpenGLSetStencilMask(HContext context, uint32_t mask);
    void     OpenGLSetStencilFunc(HContext context, CompareFunc func, uint32_t ref, uint32_t mask);
    void     OpenGLSetStencilFuncSeparate(HContext context, FaceType face_type, CompareFunc func, uint32_t ref, uint32_t mask);
    void     OpenGLSetStencilOp(HContext context, StencilOp sfail, StencilOp dpfail, StencilOp dppass);
    void     OpenGLSetStencilOpSeparate(HContext context, FaceType face_type, StencilOp sfail, StencilOp dpfail, StencilOp dppass);
    void     OpenGLSetCullFace(HContext context, FaceType face_type);
    void     OpenGLSetFaceWinding(HContext context, FaceWinding face_winding);
    void     OpenGLSetPolygonOffset(HContext context, float factor, float units);
    void     OpenGLReadPixels(HContext context, int32_t x, int32_t y, int32_t width, int32_t height, void* buffer, uint32_t buffer_size);
    void     ResetAlphaTestWarningsForTesting();

    // Conversion tables: engine value -> GL value (messages and fallbacks as documented there).
    GLenum   GetOpenGLCompareFunc(uint32_t func);
    GLenum   GetOpenGLFaceType(uint32_t face_type);
    GLenum   GetOpenGLFaceWinding(uint32_t face_winding);
    GLenum   GetOpenGLStencilOp(uint32_t stencil_op);
    GLenum   GetOpenGLBlendFactor(uint32_t factor);
    GLenum   GetOpenGLBlendEquation(uint32_t equation);
    GLenum   GetOpenGLPrimitiveType(uint32_t primitive_type);
    GLenum   GetOpenGLType(uint32_t type);
    int32_t  GetGraphicsType(GLenum type);                 // -1 when the GL type has no engine Type
    GLenum   GetOpenGLTextureTarget(uint32_t texture_type);
    GLenum   GetOpenGLBufferUsage(uint32_t buffer_usage);
    GLenum   GetOpenGLTextureFilter(uint32_t texture_filter);
    GLenum   GetOpenGLFilterWithoutMipmaps(GLenum filter);
    GLenum   GetOpenGLTextureWrap(uint32_t texture_wrap);

    // ------------------------------------------------------------------
    // Texture formats (graphics_opengl_formats.cpp)

    void     GetOpenGLTextureFormat(OpenGLContext* context, TextureFormat format, GLenum* internal_format, GLenum* pixel_format, GLenum* pixel_type);
    GLenum   GetOpenGLDepthFormat(OpenGLContext* context);

    // ------------------------------------------------------------------
    // Buffers (graphics_opengl_buffers.cpp)

    HVertexBuffer OpenGLNewVertexBuffer(HContext context, uint32_t size, const void* data, BufferUsage buffer_usage);
    void     OpenGLDeleteVertexBuffer(HVertexBuffer buffer);
    void     OpenGLSetVertexBufferData(HVertexBuffer buffer, uint32_t size, const void* data, BufferUsage buffer_usage);
    void     OpenGLSetVertexBufferSubData(HVertexBuffer buffer, uint32_t offset, uint32_t size, const void* data);
    uint32_t OpenGLGetMaxElementsVertices(HContext context);
    HIndexBuffer OpenGLNewIndexBuffer(HContext context, uint32_t size, const void* data, BufferUsage buffer_usage);
    void     OpenGLDeleteIndexBuffer(HIndexBuffer buffer);
    void     OpenGLSetIndexBufferData(HIndexBuffer buffer, uint32_t size, const void* data, BufferUsage buffer_usage);
    void     OpenGLSetIndexBufferSubData(HIndexBuffer buffer, uint32_t offset, uint32_t size, const void* data);
    bool     OpenGLIsIndexBufferFormatSupported(HContext context, IndexBufferFormat format);
    HUniformBuffer OpenGLNewUniformBuffer(HContext context, uint32_t layout_hash, uint32_t size);
    void     OpenGLDeleteUniformBuffer(HContext context, HUniformBuffer uniform_buffer);
    void     OpenGLSetUniformBuffer(HContext context, HUniformBuffer uniform_buffer, uint32_t offset, uint32_t size, const void* data);
    void     OpenGLEnableUniformBuffer(HContext context, HUniformBuffer uniform_buffer, uint32_t binding, uint32_t set);
    void     OpenGLDisableUniformBuffer(HContext context, HUniformBuffer uniform_buffer);
    HStorageBuffer OpenGLNewStorageBuffer(HContext context, uint32_t size, const void* data, BufferUsage buffer_usage);
    void     OpenGLDeleteStorageBuffer(HContext context, HStorageBuffer storage_buffer);
    void     OpenGLSetStorageBufferData(HContext context, HStorageBuffer storage_buffer, uint32_t size, const void* data, BufferUsage buffer_usage);
    void     OpenGLSetStorageBufferSubData(HContext context, HStorageBuffer storage_buffer, uint32_t offset, uint32_t size, const void* data);
    uint32_t OpenGLGetStorageBufferSize(HContext context, HStorageBuffer storage_buffer);
    void     OpenGLEnableStorageBuffer(HContext context, HStorageBuffer storage_buffer, uint32_t binding, uint32_t set);
    void     OpenGLDisableStorageBuffer(HContext context, HStorageBuffer storage_buffer);

    // ------------------------------------------------------------------
    // Vertex declarations, draw set-up, draws and dispatches
    // (graphics_opengl_draw.cpp; the slot operations are declared below)

    // Each element's location: the program's first attribute of that name with a location.
    void     OpenGLResolveVertexDeclaration(HContext context, HVertexDeclaration vertex_declaration, HProgram program);
    void     SetVertexAttribute(OpenGLContext* context, uint32_t location, uint32_t components, GLenum gl_type, bool normalize, uint32_t stride, uint32_t offset, uint32_t divisor);
    // Brings GL in line before a draw or dispatch; false (logged with
    // `operation`) and nothing sent when no program is enabled.
    bool     DrawSetup(OpenGLContext* context, const char* operation);
    void     OpenGLStorageBufferBarrier(OpenGLContext* context);
    bool     BindComputeImage(OpenGLContext* context, HTexture texture, uint32_t unit, uint32_t id_index, uint32_t sampler_type, bool unbind);

    // ------------------------------------------------------------------
    // Device-table operations of the draw, program, constant, render-target
    // and texture files (graphics_opengl_draw.cpp, graphics_opengl_program.cpp,
    // graphics_opengl_reflection.cpp, graphics_opengl_constants.cpp,
    // graphics_opengl_rendertarget.cpp, graphics_opengl_texture.cpp).

    HVertexDeclaration OpenGLNewVertexDeclaration(HContext context, HVertexStreamDeclaration stream_declaration);
    HVertexDeclaration OpenGLNewVertexDeclarationWithStride(HContext context, HVertexStreamDeclaration stream_declaration, uint32_t stride);
    void     OpenGLEnableVertexDeclaration(HContext context, HVertexDeclaration vertex_declaration, uint32_t binding_index, uint32_t base_offset, HProgram program);
    void     OpenGLDisableVertexDeclaration(HContext context, HVertexDeclaration vertex_declaration);
    void     OpenGLEnableVertexBuffer(HContext context, HVertexBuffer vertex_buffer, uint32_t binding_index);
    void     OpenGLDrawElements(HContext context, PrimitiveType prim_type, uint32_t first, uint32_t count, Type type, HIndexBuffer index_buffer, uint32_t instance_count);
    void     OpenGLDraw(HContext context, PrimitiveType prim_type, uint32_t first, uint32_t count, uint32_t instance_count);
    void     OpenGLDispatchCompute(HContext context, uint32_t group_count_x, uint32_t group_count_y, uint32_t group_count_z);
    HProgram OpenGLNewProgram(HContext context, ShaderDesc* ddf, char* error_buffer, uint32_t error_buffer_size);
    void     OpenGLDeleteProgram(HContext context, HProgram program);
    ShaderLanguage OpenGLGetProgramLanguage(HProgram program);
    bool     OpenGLIsShaderLanguageSupported(HContext context, ShaderLanguage language, ShaderStage shader_stage);
    void     OpenGLEnableProgram(HContext context, HProgram program);
    void     OpenGLDisableProgram(HContext context);
    bool     OpenGLReloadProgram(HContext context, HProgram program, ShaderDesc* ddf, char* error_buffer, uint32_t error_buffer_size);
    uint32_t OpenGLGetAttributeCount(HProgram program);
    void     OpenGLGetAttribute(HProgram program, uint32_t index, uint64_t* name_hash, Type* type, uint32_t* element_count, uint32_t* num_values, int32_t* location);
    void     OpenGLSetConstantV4(HContext context, const qeVMath::Vector4* data, int32_t count, HUniformLocation base_location);
    void     OpenGLSetConstantM4(HContext context, const qeVMath::Matrix4* data, int32_t count, HUniformLocation base_location);
    void     OpenGLSetSampler(HContext context, HUniformLocation location, int32_t unit);
    void     OpenGLSetViewport(HContext context, int32_t x, int32_t y, int32_t width, int32_t height);
    void     OpenGLGetViewport(HContext context, int32_t* x, int32_t* y, int32_t* width, int32_t* height);
    void     OpenGLInvalidateGraphicsHandles(HContext context);
    HRenderTarget OpenGLNewRenderTarget(HContext context, uint32_t buffer_type_flags, const RenderTargetCreationParams& params);
    void     OpenGLDeleteRenderTarget(HContext context, HRenderTarget render_target);
    void     OpenGLSetRenderTarget(HContext context, HRenderTarget render_target, RenderTargetOptions options);
    void     OpenGLSetRenderTargetSize(HContext context, HRenderTarget render_target, uint32_t width, uint32_t height);
    HTexture OpenGLNewTexture(HContext context, const TextureCreationParams& params);
    void     OpenGLDeleteTexture(HContext context, HTexture texture);
    void     OpenGLSetTexture(HContext context, HTexture texture, const TextureParams& params);
    void     OpenGLSetTextureAsync(HContext context, HTexture texture, const TextureParams& params, SetTextureAsyncCallback callback, void* user_data);
    void     OpenGLSetTextureParams(HContext context, HTexture texture, TextureFilter minfilter, TextureFilter magfilter, TextureWrap uwrap, TextureWrap vwrap, TextureWrap wwrap, float max_anisotropy);
    void     OpenGLEnableTexture(HContext context, uint32_t unit, uint8_t id_index, HTexture texture);
    void     OpenGLDisableTexture(HContext context, uint32_t unit, HTexture texture);
    uint32_t OpenGLGetMaxTextureSize(HContext context);
    HandleResult OpenGLGetTextureHandle(HTexture texture, void** out_handle);
    // The deletion of one texture (deferred or forced); skips a handle that
    // names no record any more.
    void     DoDeleteTexture(OpenGLContext* context, HTexture texture);

    // ------------------------------------------------------------------
    // Textures (graphics_opengl_texture.cpp)

    // Filters and wraps of a texture as GL has them (applied) or as they were
    // last asked for (requested); the draw set-up applies the difference when
    // it binds the texture.
    struct OpenGLSamplerState
    {
        TextureFilter m_MinFilter;
        TextureFilter m_MagFilter;
        TextureWrap   m_UWrap;
        TextureWrap   m_VWrap;
        TextureWrap   m_WWrap;
        float         m_MaxAnisotropy;
    };

    // One texture: the head the front reads, then the back end's part. Read
    // and written under m_AssetHandleContainerMutex (when it exists).
    struct OpenGLTexture
    {
        Texture            m_Base;
        TextureParams      m_Params;            // the last upload's parameters (m_Data is not owned)
        uint32_t*          m_TextureIds;        // m_Base.m_NumTextureIds GL name table indices
        OpenGLSamplerState m_Sampler;           // applied
        OpenGLSamplerState m_RequestedSampler;  // asked for by SetTexture / SetTextureParams
    };

    // Counted into every texture's resource size: the record with its GL names.
    const uint32_t OPENGL_TEXTURE_RECORD_SIZE = 160;

    // Sends m_Sampler to every GL object of the texture (binds each, leaves it bound).
    void     ApplySamplerState(OpenGLContext* context, OpenGLTexture* texture);
    // SetTexture with its answer: false (logged, no GL call) when the
    // parameters do not fit the texture, its format or the device.
    bool     UploadTexture(OpenGLContext* context, HTexture texture, const TextureParams& params);
    // Deletes at once, or on the worker after the uploads it has queued.
    void     OpenGLDeleteTextureNow(OpenGLContext* context, HTexture texture);

    // ------------------------------------------------------------------
    // Render targets (graphics_opengl_rendertarget.cpp)

    enum OpenGLAttachmentKind
    {
        ATTACHMENT_KIND_NONE          = 0,
        ATTACHMENT_KIND_RENDER_BUFFER = 1,
        ATTACHMENT_KIND_TEXTURE       = 2,
    };

    struct OpenGLRenderTargetAttachment
    {
        uint32_t m_RenderBuffer;   // GL name table index (render buffers)
        uint32_t m_Kind;           // OpenGLAttachmentKind
        uint8_t  m_Attached;       // render buffers are attached once
    };

    struct OpenGLRenderTarget
    {
        RenderTarget                 m_Base;
        uint8_t                      m_ColorAttachmentCount;
        uint32_t                     m_CurrentFace;                       // 0..5
        OpenGLRenderTargetAttachment m_Attachments[ATTACHMENT_BLOCK_COUNT];
        uint32_t                     m_RenderFramebuffer;                 // drawn into (multisampled when m_SampleCount > 1)
        uint32_t                     m_ResolveFramebuffer;                // holds the textures when multisampled
        uint32_t                     m_MultisampleBuffers[ATTACHMENT_BLOCK_COUNT];
        uint32_t                     m_BufferTypeFlags;
    };

    // Sample counts a render target of this type may have: bit n set for n samples.
    uint32_t GetSupportedSampleCountMask(OpenGLContext* context, TextureType type);
    // Blits the multisampled colour buffers into the target's textures.
    void     ResolveMultisampleRenderTarget(OpenGLContext* context, OpenGLRenderTarget* render_target);

    // ------------------------------------------------------------------
    // Worker context (graphics_opengl_worker.cpp)

    // Initialisation step: decides m_AsyncProcessingSupport, hands the window's
    // auxiliary context to the job worker and makes the locks; falls back to
    // uploads on the calling thread when any of it is unavailable.
    void     OpenGLInitializeAsync(OpenGLContext* context);
    // The worker takes (true) or gives back (false) the auxiliary context; returns when it has.
    void     OpenGLSetAuxContext(OpenGLContext* context, bool take);
    int32_t  OpenGLAuxContextJob(qeJobSystem::JobContext* job_context, qeJobSystem::HJob job, void* context, void* data);
    // Whether a texture uploaded on the worker reads back unchanged here.
    bool     ValidateAsyncJobProcessing(OpenGLContext* context);
}
