#pragma once
// The graphics device: one installed adapter (graphics_adapter.h) behind one
// public interface. Every function here that names a device operation calls
// one slot of the installed device table; a few add checks first. Render
// state set through it is only recorded by the back end and reaches the GPU
// at the next clear, draw or dispatch.
//
// Bad arguments (unsupported values, zero or oversized sizes, handles that
// name no live asset) are refused with an ERROR line in the domain "GRAPHICS"
// and a null or 0 result; assertions guard only our own invariants. The
// plain forwarders add no check of their own: each costs one indirect call.
//
// Threads: everything runs on the main thread, which owns the GL context,
// except the asynchronous upload helpers at the end, which the back end's
// upload job also calls (they lock the state's mutex).
#include <qesdk/graphics/graphics_types.h>
#include <qesdk/graphics/graphics_adapter.h>
#include <qesdk/graphics/graphics_vertices.h>

namespace qeGraphics
{
    // ------------------------------------------------------------------
    // Context and frame (slots 0, 1, 2, 3, 8, 9, 10)

    HContext NewContext(const ContextParams& params);                 // null when the back end cannot make one
    void     DeleteContext(HContext context);                         // null: nothing
    void     Finalize();                                              // once at program end; only when the adapter filled the slot
    void     ReleaseWindowResources(HContext context);                // at shutdown before DeleteContext: stops and drains queued uploads first
    void     BeginFrame(HContext context);
    void     Flip(HContext context);
    void     Clear(HContext context, uint32_t flags, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha, float depth, uint32_t stencil); // flags: BufferType bits

    // ------------------------------------------------------------------
    // Window

    qePlatform::HWindow GetWindow(HContext context);                  // slot 4
    uint32_t GetWindowWidth(HContext context);                        // the window's framebuffer width
    uint32_t GetWindowHeight(HContext context);                       // the window's framebuffer height
    uint32_t GetWidth(HContext context);                              // backbuffer width as last set (creation, ResizeWindow)
    uint32_t GetHeight(HContext context);                             // backbuffer height as last set
    float    GetDisplayScaleFactor(HContext context);                 // the window's display scale factor
    uint32_t GetWindowStateParam(HContext context, uint32_t state);   // qePlatform::GetWindowStateParam of the window
    uint32_t GetWindowRefreshRate(HContext context);                  // window state 11
    void     IconifyWindow(HContext context);
    uint32_t GetDisplayDpi(HContext context);                         // slot 5
    // Sizes outside 1 ... GetMaxTextureSize are refused (false, logged) before the window system sees them.
    bool     ResizeWindow(HContext context, uint32_t width, uint32_t height);  // slot 6: also records the backbuffer size
    bool     SetWindowSize(HContext context, uint32_t width, uint32_t height); // slot 7: only resizes the window
    void     SetSwapInterval(HContext context, uint32_t swap_interval);        // the window's, then slot 94 when filled
    void     RunApplicationLoop(void* user_data, WindowStepMethod step_method, WindowIsRunning is_running); // slot 74

    // ------------------------------------------------------------------
    // Capabilities

    void     GetDeviceLimits(HContext context, DeviceLimits* limits);  // copies the context's limits
    void     GetApiVersion(HContext context, uint16_t* major, uint16_t* minor);
    void     GetDefaultTextureFilters(HContext context, TextureFilter& out_min_filter, TextureFilter& out_mag_filter);
    bool     IsContextFeatureSupported(HContext context, ContextFeature feature); // VSYNC from the installed adapter; false from 10 up
    bool     IsExtensionSupported(HContext context, const char* extension);       // slot 76
    uint32_t GetNumSupportedExtensions(HContext context);                        // slot 77
    const char* GetSupportedExtension(HContext context, uint32_t index);         // slot 78
    uint32_t GetMaxElementsVertices(HContext context);                           // slot 15
    PipelineState GetPipelineState(HContext context);                            // slot 79
    void     GetViewport(HContext context, int32_t* x, int32_t* y, int32_t* width, int32_t* height); // slot 81
    void     InvalidateGraphicsHandles(HContext context);                         // slot 80: forget every native name (lost device)
    uint32_t ReservedQuery(HContext context);                                    // slot 21: no caller; 0 on OpenGL

    // ------------------------------------------------------------------
    // Vertex and index buffers (slots 11 to 20)

    HVertexBuffer NewVertexBuffer(HContext context, uint32_t size, const void* data, BufferUsage buffer_usage);
    void     DeleteVertexBuffer(HVertexBuffer buffer);
    void     SetVertexBufferData(HVertexBuffer buffer, uint32_t size, const void* data, BufferUsage buffer_usage);
    void     SetVertexBufferSubData(HVertexBuffer buffer, uint32_t offset, uint32_t size, const void* data);
    uint32_t GetVertexBufferSize(HVertexBuffer buffer);               // bytes; 0 for null
    HIndexBuffer NewIndexBuffer(HContext context, uint32_t size, const void* data, BufferUsage buffer_usage);
    void     DeleteIndexBuffer(HIndexBuffer buffer);
    void     SetIndexBufferData(HIndexBuffer buffer, uint32_t size, const void* data, BufferUsage buffer_usage);
    void     SetIndexBufferSubData(HIndexBuffer buffer, uint32_t offset, uint32_t size, const void* data);
    uint32_t GetIndexBufferSize(HIndexBuffer buffer);                 // bytes; 0 for null
    bool     IsIndexBufferFormatSupported(HContext context, IndexBufferFormat format);

    // ------------------------------------------------------------------
    // Uniform buffers (slots 82 to 86)

    HUniformBuffer NewUniformBuffer(HContext context, uint32_t layout_hash, uint32_t size); // layout_hash: type hash of the member layout
    void     DeleteUniformBuffer(HContext context, HUniformBuffer uniform_buffer);
    void     SetUniformBuffer(HContext context, HUniformBuffer uniform_buffer, uint32_t offset, uint32_t size, const void* data);
    void     EnableUniformBuffer(HContext context, HUniformBuffer uniform_buffer, uint32_t set, uint32_t binding); // slot gets binding before set
    void     DisableUniformBuffer(HContext context, HUniformBuffer uniform_buffer);

    // ------------------------------------------------------------------
    // Storage buffers (slots 87 to 93); sizes and offsets are multiples of 4
    // within the device's storage range, set below 4 and binding below 32

    HStorageBuffer NewStorageBuffer(HContext context, uint32_t size, const void* data, BufferUsage buffer_usage); // null when refused
    void     DeleteStorageBuffer(HContext context, HStorageBuffer storage_buffer);
    void     SetStorageBufferData(HContext context, HStorageBuffer storage_buffer, uint32_t size, const void* data, BufferUsage buffer_usage);
    void     SetStorageBufferSubData(HContext context, HStorageBuffer storage_buffer, uint32_t offset, uint32_t size, const void* data);
    uint32_t GetStorageBufferSize(HContext context, HStorageBuffer storage_buffer);
    void     EnableStorageBuffer(HContext context, HStorageBuffer storage_buffer, uint32_t set, uint32_t binding); // slot gets binding before set
    void     DisableStorageBuffer(HContext context, HStorageBuffer storage_buffer);

    // ------------------------------------------------------------------
    // Vertex declarations and drawing (slots 22 to 30)

    HVertexDeclaration NewVertexDeclaration(HContext context, HVertexStreamDeclaration stream_declaration);
    HVertexDeclaration NewVertexDeclarationWithStride(HContext context, HVertexStreamDeclaration stream_declaration, uint32_t stride);
    void     EnableVertexDeclaration(HContext context, HVertexDeclaration vertex_declaration, uint32_t binding_index, uint32_t base_offset, HProgram program);
    void     DisableVertexDeclaration(HContext context, HVertexDeclaration vertex_declaration);
    void     EnableVertexBuffer(HContext context, HVertexBuffer vertex_buffer, uint32_t binding_index);
    void     DisableVertexBuffer(HContext context, HVertexBuffer vertex_buffer);
    void     DrawElements(HContext context, PrimitiveType prim_type, uint32_t first, uint32_t count, Type type, HIndexBuffer index_buffer, uint32_t instance_count); // first: byte offset into the index buffer
    void     Draw(HContext context, PrimitiveType prim_type, uint32_t first, uint32_t count, uint32_t instance_count);
    void     DispatchCompute(HContext context, uint32_t group_count_x, uint32_t group_count_y, uint32_t group_count_z);

    // ------------------------------------------------------------------
    // Programs and constants (slots 31 to 43)

    HProgram NewProgram(HContext context, ShaderDesc* ddf, char* error_buffer, uint32_t error_buffer_size); // null on failure
    void     DeleteProgram(HContext context, HProgram program);
    ShaderLanguage GetProgramLanguage(HProgram program);
    bool     IsShaderLanguageSupported(HContext context, ShaderLanguage language, ShaderStage shader_stage);
    void     EnableProgram(HContext context, HProgram program);
    void     DisableProgram(HContext context);
    bool     ReloadProgram(HContext context, HProgram program, ShaderDesc* ddf, char* error_buffer, uint32_t error_buffer_size);
    uint32_t GetAttributeCount(HProgram program);
    void     GetAttribute(HProgram program, uint32_t index, uint64_t* name_hash, Type* type, uint32_t* element_count, uint32_t* num_values, int32_t* location);
    void     SetConstantV4(HContext context, const qeVMath::Vector4* data, int32_t count, HUniformLocation base_location);
    void     SetConstantM4(HContext context, const qeVMath::Matrix4* data, int32_t count, HUniformLocation base_location);
    void     SetSampler(HContext context, HUniformLocation location, int32_t unit);
    void     SetViewport(HContext context, int32_t x, int32_t y, int32_t width, int32_t height);

    // ------------------------------------------------------------------
    // Render state (slots 44 to 60); recorded, applied at the next clear/draw/dispatch

    void     EnableState(HContext context, State state);
    void     DisableState(HContext context, State state);
    void     SetBlendFunc(HContext context, BlendFactor source_factor, BlendFactor destination_factor);
    void     SetBlendFuncSeparate(HContext context, BlendFactor source_color, BlendFactor destination_color, BlendFactor source_alpha, BlendFactor destination_alpha);
    void     SetBlendEquationSeparate(HContext context, BlendEquation color, BlendEquation alpha);
    void     SetColorMask(HContext context, bool red, bool green, bool blue, bool alpha);
    void     SetDepthMask(HContext context, bool enable_mask);
    void     SetDepthFunc(HContext context, CompareFunc func);
    void     SetScissor(HContext context, int32_t x, int32_t y, int32_t width, int32_t height);
    void     SetStencilMask(HContext context, uint32_t mask);
    void     SetStencilFunc(HContext context, CompareFunc func, uint32_t ref, uint32_t mask);
    void     SetStencilFuncSeparate(HContext context, FaceType face_type, CompareFunc func, uint32_t ref, uint32_t mask);
    void     SetStencilOp(HContext context, StencilOp sfail, StencilOp dpfail, StencilOp dppass);
    void     SetStencilOpSeparate(HContext context, FaceType face_type, StencilOp sfail, StencilOp dpfail, StencilOp dppass);
    void     SetCullFace(HContext context, FaceType face_type);
    void     SetFaceWinding(HContext context, FaceWinding face_winding);
    void     SetPolygonOffset(HContext context, float factor, float units);

    // Pipeline state bits shared by every back end.
    void     GetDefaultPipelineState(PipelineState* state);            // writes the default fields; leaves the untouched bits
    void     SetPipelineStateValue(PipelineState& state, State state_type, uint8_t value); // enable bit of a State (not STATE_ALPHA_TEST)

    // ------------------------------------------------------------------
    // Read-back

    void     ReadPixels(HContext context, int32_t x, int32_t y, int32_t width, int32_t height, void* buffer, uint32_t buffer_size); // slot 73: BGRA, rows top first

    // ------------------------------------------------------------------
    // Asset handles

    HAssetHandle MakeAssetHandle(uint32_t opaque_handle, AssetType asset_type); // type << 32 | opaque handle
    AssetType    GetAssetType(HAssetHandle asset_handle);             // the high 32 bits
    uint32_t     GetOpaqueHandle(HAssetHandle asset_handle);          // the low 32 bits
    const char*  AssetTypeToString(AssetType type);                   // "ASSET_TYPE_TEXTURE", ...; "<unknown qeGraphics::AssetType>"
    bool         IsAssetHandleValid(HContext context, HAssetHandle asset_handle); // a live texture or render target

    // ------------------------------------------------------------------
    // Textures (slots 65 to 72, 75); the accessors give 0 for a handle that names no texture

    HTexture NewTexture(HContext context, const TextureCreationParams& params);
    void     DeleteTexture(HContext context, HTexture texture);       // a dead handle is ignored
    void     SetTexture(HContext context, HTexture texture, const TextureParams& params);
    void     SetTextureAsync(HContext context, HTexture texture, const TextureParams& params, SetTextureAsyncCallback callback, void* user_data); // data must live until the callback
    void     SetTextureParams(HContext context, HTexture texture, TextureFilter minfilter, TextureFilter magfilter, TextureWrap uwrap, TextureWrap vwrap, TextureWrap wwrap, float max_anisotropy);
    void     SetTextureParams(HContext context, HTexture texture, TextureFilter minfilter, TextureFilter magfilter, TextureWrap uwrap, TextureWrap vwrap, float max_anisotropy); // w wrap = u wrap
    void     EnableTexture(HContext context, uint32_t unit, uint8_t id_index, HTexture texture);
    void     DisableTexture(HContext context, uint32_t unit, HTexture texture);
    uint32_t GetMaxTextureSize(HContext context);
    HandleResult GetTextureHandle(HTexture texture, void** out_handle); // the native object; HANDLE_RESULT_ERROR for 0
    uint32_t GetTextureResourceSize(HContext context, HTexture texture);
    uint16_t GetTextureWidth(HContext context, HTexture texture);
    uint16_t GetTextureHeight(HContext context, HTexture texture);
    uint16_t GetTextureDepth(HContext context, HTexture texture);
    uint16_t GetOriginalTextureWidth(HContext context, HTexture texture);
    uint16_t GetOriginalTextureHeight(HContext context, HTexture texture);
    uint8_t  GetTextureMipmapCount(HContext context, HTexture texture);
    TextureType GetTextureType(HContext context, HTexture texture);
    TextureFormat GetTextureFormat(HContext context, HTexture texture); // of the last upload (RGBA before any); RGBA for a handle that names none
    uint8_t  GetNumTextureHandles(HContext context, HTexture texture); // native objects, 255 when more
    uint32_t GetTextureUsageHintFlags(HContext context, HTexture texture);
    uint8_t  GetTexturePageCount(HTexture texture);                   // through the installed context
    bool     IsTextureUploadPending(HContext context, HTexture texture); // an asynchronous upload is still queued or running

    // ------------------------------------------------------------------
    // Render targets (slots 61 to 64)

    HRenderTarget NewRenderTarget(HContext context, uint32_t buffer_type_flags, const RenderTargetCreationParams& params); // 0 when refused
    void     DeleteRenderTarget(HContext context, HRenderTarget render_target);
    void     SetRenderTarget(HContext context, HRenderTarget render_target, RenderTargetOptions options); // 0: the default framebuffer
    void     SetRenderTargetSize(HContext context, HRenderTarget render_target, uint32_t width, uint32_t height);
    HTexture GetRenderTargetTexture(HContext context, HRenderTarget render_target, BufferType buffer_type);
    HTexture GetRenderTargetAttachment(HContext context, HRenderTarget render_target, uint32_t attachment_index); // 0 COLOR0, 1 DEPTH, 2 STENCIL
    void     GetRenderTargetSize(HContext context, HRenderTarget render_target, BufferType buffer_type, uint32_t& width, uint32_t& height);
    uint32_t GetRenderTargetSampleCount(HContext context, HRenderTarget render_target); // 1 when not multisampled
    TextureType GetRenderTargetTextureType(HContext context, HRenderTarget render_target);
    uint32_t GetSupportedSampleCount(uint32_t requested_count, uint32_t supported_mask, const char* adapter_name); // largest supported power of two up to the request

    // ------------------------------------------------------------------
    // Texture formats and types

    const char* TextureFormatToString(TextureFormat format);          // "TEXTURE_FORMAT_RGBA", ...; "<unknown qeGraphics::TextureFormat>"
    const char* GetTextureFormatLiteral(TextureFormat format);        // "RGBA", ...; "UNKNOWN_FORMAT"
    const char* TextureTypeToString(TextureType type);                // "TEXTURE_TYPE_2D", ...; "<unknown qeGraphics::TextureType>"
    const char* TypeToString(Type type);                              // "TYPE_FLOAT", ...; "<unknown qeGraphics::Type>"
    const char* BufferTypeToString(BufferType type);                  // "BUFFER_TYPE_COLOR0_BIT", ...; "<unknown qeGraphics::BufferType>"
    bool     IsTextureFormatSupported(HContext context, TextureFormat format);
    bool     IsTextureFormatSupportedForType(HContext context, TextureType type, TextureFormat format); // also checks ASTC/BC in array and 3D textures
    TextureFormat GetSupportedTextureFormat(HContext context, TextureFormat format, uint32_t width, uint32_t height, TextureType type); // prefers a supported compressed format of the class
    TextureFormat GetSupportedTextureFormat(HContext context, TextureFormat format, uint32_t width, uint32_t height); // TEXTURE_TYPE_2D
    bool     IsTextureFormatCompressed(TextureFormat format);         // 8..21, 33..45
    bool     IsTextureFormatASTC(TextureFormat format);               // 16, 33..45
    bool     IsTextureFormatBC(TextureFormat format);                 // 17..21
    uint32_t GetTextureFormatBitsPerPixel(TextureFormat format);      // uncompressed formats only (asserted)
    bool     GetTextureFormatBlockInfo(TextureFormat format, uint32_t* block_width, uint32_t* block_height, uint32_t* bytes_per_block); // false (0, 0, 0) unless block compressed
    uint64_t GetTextureFormatDataSize(TextureFormat format, uint32_t width, uint32_t height); // bytes of one image, in 64 bits (4 GiB and more are real sizes); 0 (logged) for an unknown format
    bool     GetAstcTextureFormat(const void* data, uint32_t data_size, TextureFormat* out_format); // from an ASTC file header
    uint16_t GetMipmapSize(uint16_t size, uint8_t mipmap);            // size >> mipmap
    uint8_t  GetMipmapCount(uint16_t size);                           // floor(log2(size)) + 1
    uint32_t GetTypeSize(Type type);                                  // bytes; 0 for samplers and images
    uint32_t GetVertexTypeSize(Type type);                            // Types 0..8 only (asserted)
    void     RepackRGBToRGBA(uint32_t num_pixels, const uint8_t* rgb, uint8_t* rgba); // alpha 255

    // ------------------------------------------------------------------
    // Buffer types

    int32_t  GetBufferTypeIndex(BufferType buffer_type);              // 1, 2, 4, 8, 16, 32 -> 0..5; -1 otherwise
    BufferType GetBufferTypeFromIndex(uint32_t index);                // the reverse; (BufferType)-1 past 5
    bool     IsColorBufferType(BufferType buffer_type);               // one of the four colour bits
}
