/*
 * Lets the public graphics interface run on whichever back end is chosen at start-up. A back end
 * links its GraphicsAdapter record into a list through AddAdapter. InstallAdapter then selects a
 * record and calls its fill function, which takes and returns a DeviceTable by value, so the
 * process-wide table changes only when the result is copied in. After that, public calls go
 * through the table, while code with no context at hand gets one through the record's GetContext
 * function. The order is therefore register, install, create a context, then make device calls.
 */
#pragma once
// The adapter registry and the device table: how a back end plugs into the
// graphics interface.
//
// Each back end owns one static GraphicsAdapter record (with its family set)
// and registers it with AddAdapter before start-up. InstallAdapter picks one
// record, lets it fill a scratch DeviceTable and copies all 95 slots into the
// process-wide table; from then on every public graphics function calls one
// slot of that table. The slot order is the contract between the public
// interface and every back end and never changes: a back end fills every
// slot except m_Finalize (2) and m_SetSwapInterval (94), which may be null.
//
// Install once, on the main thread, before any other graphics call; the table
// is only read afterwards, so nothing locks it. Once installed, an adapter
// stays installed for the life of the process (engine reboots included).
#include <qesdk/graphics/graphics_types.h>

namespace qeGraphics
{
    // ------------------------------------------------------------------
    // Slot signatures, in slot order

    typedef HContext            (*NewContextFn)(const ContextParams& params);
    // The public DeleteContext accepts null and does nothing with it. Slot 3 has to run earlier on
    // the same context, because queued uploads are stopped and drained there.
    typedef void                (*DeleteContextFn)(HContext context);
    typedef void                (*FinalizeFn)();
    typedef void                (*ReleaseWindowResourcesFn)(HContext context);
    typedef qePlatform::HWindow (*GetWindowFn)(HContext context);
    typedef uint32_t            (*GetDisplayDpiFn)(HContext context);
    // Returns nothing, although the public ResizeWindow returns a bool. That result comes from the
    // size check made before this slot is called, so a back end has no way to report a refused
    // size here.
    typedef void                (*ResizeWindowFn)(HContext context, uint32_t width, uint32_t height);
    typedef void                (*SetWindowSizeFn)(HContext context, uint32_t width, uint32_t height);
    typedef void                (*BeginFrameFn)(HContext context);
    typedef void                (*FlipFn)(HContext context);
    // flags is a mask and can name several buffers in one call. Colour arrives as four bytes,
    // depth as a float and stencil as an integer, and all are passed whether or not flags selects
    // their buffer.
    typedef void                (*ClearFn)(HContext context, uint32_t flags, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha, float depth, uint32_t stencil);
    typedef HVertexBuffer       (*NewVertexBufferFn)(HContext context, uint32_t size, const void* data, BufferUsage buffer_usage);
    // Carries no context, and neither do the other vertex and index buffer slots that work on an
    // existing buffer. A back end must reach what it needs from the handle or from its own state.
    typedef void                (*DeleteVertexBufferFn)(HVertexBuffer buffer);
    typedef void                (*SetVertexBufferDataFn)(HVertexBuffer buffer, uint32_t size, const void* data, BufferUsage buffer_usage);
    // Here offset comes before size, while the full upload has size right after the buffer. Both
    // are uint32_t, so swapped arguments compile without a warning.
    typedef void                (*SetVertexBufferSubDataFn)(HVertexBuffer buffer, uint32_t offset, uint32_t size, const void* data);
    typedef uint32_t            (*GetMaxElementsVerticesFn)(HContext context);
    typedef HIndexBuffer        (*NewIndexBufferFn)(HContext context, uint32_t size, const void* data, BufferUsage buffer_usage);
    typedef void                (*DeleteIndexBufferFn)(HIndexBuffer buffer);
    typedef void                (*SetIndexBufferDataFn)(HIndexBuffer buffer, uint32_t size, const void* data, BufferUsage buffer_usage);
    typedef void                (*SetIndexBufferSubDataFn)(HIndexBuffer buffer, uint32_t offset, uint32_t size, const void* data);
    typedef bool                (*IsIndexBufferFormatSupportedFn)(HContext context, IndexBufferFormat format);
    typedef uint32_t            (*ReservedQueryFn)(HContext context);
    // Has no stride parameter, so a caller that needs a particular distance between vertices, for
    // instance because of padding, has to use the variant with an explicit stride.
    typedef HVertexDeclaration  (*NewVertexDeclarationFn)(HContext context, HVertexStreamDeclaration stream_declaration);
    typedef HVertexDeclaration  (*NewVertexDeclarationWithStrideFn)(HContext context, HVertexStreamDeclaration stream_declaration, uint32_t stride);
    // binding_index and base_offset are neighbouring uint32_t values, so the compiler can't catch
    // a swap. The disable slot takes neither of them and has only the declaration to go by.
    typedef void                (*EnableVertexDeclarationFn)(HContext context, HVertexDeclaration vertex_declaration, uint32_t binding_index, uint32_t base_offset, HProgram program);
    typedef void                (*DisableVertexDeclarationFn)(HContext context, HVertexDeclaration vertex_declaration);
    typedef void                (*EnableVertexBufferFn)(HContext context, HVertexBuffer vertex_buffer, uint32_t binding_index);
    typedef void                (*DisableVertexBufferFn)(HContext context, HVertexBuffer vertex_buffer);
    // first counts bytes while count counts indices, and type gives the index width. To start at
    // index 6, pass 12 with 16-bit indices or 24 with 32-bit ones; passing 6 with 16-bit indices
    // would start at index 3.
    typedef void                (*DrawElementsFn)(HContext context, PrimitiveType prim_type, uint32_t first, uint32_t count, Type type, HIndexBuffer index_buffer, uint32_t instance_count);
    typedef void                (*DrawFn)(HContext context, PrimitiveType prim_type, uint32_t first, uint32_t count, uint32_t instance_count);
    typedef void                (*DispatchComputeFn)(HContext context, uint32_t group_count_x, uint32_t group_count_y, uint32_t group_count_z);
    // The caller provides error_buffer and its capacity, and a null program is the sign of
    // failure. Test the returned handle rather than the text in the buffer.
    typedef HProgram            (*NewProgramFn)(HContext context, ShaderDesc* ddf, char* error_buffer, uint32_t error_buffer_size);
    typedef void                (*DeleteProgramFn)(HContext context, HProgram program);
    typedef ShaderLanguage      (*GetProgramLanguageFn)(HProgram program);
    typedef bool                (*IsShaderLanguageSupportedFn)(HContext context, ShaderLanguage language, ShaderStage shader_stage);
    typedef void                (*EnableProgramFn)(HContext context, HProgram program);
    typedef void                (*DisableProgramFn)(HContext context);
    // The program handle is passed by value and only a bool comes back, so a reload can't give the
    // caller a new handle. Whoever stored the HProgram keeps using the same value.
    typedef bool                (*ReloadProgramFn)(HContext context, HProgram program, ShaderDesc* ddf, char* error_buffer, uint32_t error_buffer_size);
    typedef uint32_t            (*GetAttributeCountFn)(HProgram program);
    // Returns its results through five pointers and has no result of its own, so it can't report a
    // bad index. Callers should keep index below the count from slot 38.
    typedef void                (*GetAttributeFn)(HProgram program, uint32_t index, uint64_t* name_hash, Type* type, uint32_t* element_count, uint32_t* num_values, int32_t* location);
    typedef void                (*SetConstantV4Fn)(HContext context, const qeVMath::Vector4* data, int32_t count, HUniformLocation base_location);
    typedef void                (*SetConstantM4Fn)(HContext context, const qeVMath::Matrix4* data, int32_t count, HUniformLocation base_location);
    typedef void                (*SetSamplerFn)(HContext context, HUniformLocation location, int32_t unit);
    typedef void                (*SetViewportFn)(HContext context, int32_t x, int32_t y, int32_t width, int32_t height);
    typedef void                (*EnableStateFn)(HContext context, State state);
    typedef void                (*DisableStateFn)(HContext context, State state);
    typedef void                (*SetBlendFuncFn)(HContext context, BlendFactor source_factor, BlendFactor destination_factor);
    // All four factors share one type, so only their position tells them apart: the source and
    // destination pair for colour first, then the pair for alpha.
    typedef void                (*SetBlendFuncSeparateFn)(HContext context, BlendFactor source_color, BlendFactor destination_color, BlendFactor source_alpha, BlendFactor destination_alpha);
    typedef void                (*SetBlendEquationSeparateFn)(HContext context, BlendEquation color, BlendEquation alpha);
    typedef void                (*SetColorMaskFn)(HContext context, bool red, bool green, bool blue, bool alpha);
    typedef void                (*SetDepthMaskFn)(HContext context, bool enable_mask);
    typedef void                (*SetDepthFuncFn)(HContext context, CompareFunc func);
    typedef void                (*SetScissorFn)(HContext context, int32_t x, int32_t y, int32_t width, int32_t height);
    typedef void                (*SetStencilMaskFn)(HContext context, uint32_t mask);
    typedef void                (*SetStencilFuncFn)(HContext context, CompareFunc func, uint32_t ref, uint32_t mask);
    // ref and mask are both uint32_t and follow the compare function in that order. Swapping them
    // compiles but changes the test, since the mask is applied to both the reference and the
    // stored stencil value.
    typedef void                (*SetStencilFuncSeparateFn)(HContext context, FaceType face_type, CompareFunc func, uint32_t ref, uint32_t mask);
    // The three operations are told apart by position only: stencil test failed, stencil passed
    // but depth failed, and both passed. The separate variant keeps this order after its face
    // argument.
    typedef void                (*SetStencilOpFn)(HContext context, StencilOp sfail, StencilOp dpfail, StencilOp dppass);
    typedef void                (*SetStencilOpSeparateFn)(HContext context, FaceType face_type, StencilOp sfail, StencilOp dpfail, StencilOp dppass);
    typedef void                (*SetCullFaceFn)(HContext context, FaceType face_type);
    typedef void                (*SetFaceWindingFn)(HContext context, FaceWinding face_winding);
    typedef void                (*SetPolygonOffsetFn)(HContext context, float factor, float units);
    // buffer_type_flags is a mask of BufferType bits, so one call can ask for several attachments.
    // A result of 0 means the request was refused.
    typedef HRenderTarget       (*NewRenderTargetFn)(HContext context, uint32_t buffer_type_flags, const RenderTargetCreationParams& params);
    typedef void                (*DeleteRenderTargetFn)(HContext context, HRenderTarget render_target);
    // Zero is a valid argument here and selects the default framebuffer. It is also what slot 61
    // returns on refusal, so check a new target before binding it; otherwise drawing meant for the
    // target goes to the default framebuffer.
    typedef void                (*SetRenderTargetFn)(HContext context, HRenderTarget render_target, RenderTargetOptions options);
    typedef void                (*SetRenderTargetSizeFn)(HContext context, HRenderTarget render_target, uint32_t width, uint32_t height);
    typedef HTexture            (*NewTextureFn)(HContext context, const TextureCreationParams& params);
    typedef void                (*DeleteTextureFn)(HContext context, HTexture texture);
    typedef void                (*SetTextureFn)(HContext context, HTexture texture, const TextureParams& params);
    // The call can return before the upload has run, so the memory behind params has to outlive
    // it. The callback marks the point where the caller may release the data, and user_data lets
    // it find what to release.
    typedef void                (*SetTextureAsyncFn)(HContext context, HTexture texture, const TextureParams& params, SetTextureAsyncCallback callback, void* user_data);
    // Takes all three wrap modes. The public overload without a w mode passes its u mode for w, so
    // a back end implements just this one form.
    typedef void                (*SetTextureParamsFn)(HContext context, HTexture texture, TextureFilter minfilter, TextureFilter magfilter, TextureWrap uwrap, TextureWrap vwrap, TextureWrap wwrap, float max_anisotropy);
    // The order is unit, id_index, texture. The two integers convert to each other implicitly, so
    // a swap compiles. The disable slot has no id_index and identifies the binding by unit and
    // texture alone.
    typedef void                (*EnableTextureFn)(HContext context, uint32_t unit, uint8_t id_index, HTexture texture);
    typedef void                (*DisableTextureFn)(HContext context, uint32_t unit, HTexture texture);
    typedef uint32_t            (*GetMaxTextureSizeFn)(HContext context);
    // buffer_size lets the back end compare the caller's memory with the area asked for. With four
    // bytes for a BGRA pixel, an area of 64 by 32 takes 64 * 32 * 4 = 8192 bytes.
    typedef void                (*ReadPixelsFn)(HContext context, int32_t x, int32_t y, int32_t width, int32_t height, void* buffer, uint32_t buffer_size);
    // Receives no context, only the two callbacks and the user_data that belongs to them. State
    // needed by a step has to be reachable through user_data.
    typedef void                (*RunApplicationLoopFn)(void* user_data, WindowStepMethod step_method, WindowIsRunning is_running);
    typedef HandleResult        (*GetTextureHandleFn)(HTexture texture, void** out_handle);
    typedef bool                (*IsExtensionSupportedFn)(HContext context, const char* extension);
    typedef uint32_t            (*GetNumSupportedExtensionsFn)(HContext context);
    typedef const char*         (*GetSupportedExtensionFn)(HContext context, uint32_t index);
    // Returns the state by value, so editing the result doesn't alter what the back end has
    // recorded. Changes have to go through the render state slots.
    typedef PipelineState       (*GetPipelineStateFn)(HContext context);
    typedef void                (*InvalidateGraphicsHandlesFn)(HContext context);
    typedef void                (*GetViewportFn)(HContext context, int32_t* x, int32_t* y, int32_t* width, int32_t* height);
    typedef HUniformBuffer      (*NewUniformBufferFn)(HContext context, uint32_t layout_hash, uint32_t size);
    typedef void                (*DeleteUniformBufferFn)(HContext context, HUniformBuffer uniform_buffer);
    typedef void                (*SetUniformBufferFn)(HContext context, HUniformBuffer uniform_buffer, uint32_t offset, uint32_t size, const void* data);
    // The public function takes set and then binding, the reverse of this slot, and both are
    // uint32_t. An implementation that names them in the public order compiles but binds to the
    // wrong place.
    typedef void                (*EnableUniformBufferFn)(HContext context, HUniformBuffer uniform_buffer, uint32_t binding, uint32_t set);
    typedef void                (*DisableUniformBufferFn)(HContext context, HUniformBuffer uniform_buffer);
    typedef HStorageBuffer      (*NewStorageBufferFn)(HContext context, uint32_t size, const void* data, BufferUsage buffer_usage);
    typedef void                (*DeleteStorageBufferFn)(HContext context, HStorageBuffer storage_buffer);
    typedef void                (*SetStorageBufferDataFn)(HContext context, HStorageBuffer storage_buffer, uint32_t size, const void* data, BufferUsage buffer_usage);
    typedef void                (*SetStorageBufferSubDataFn)(HContext context, HStorageBuffer storage_buffer, uint32_t offset, uint32_t size, const void* data);
    typedef uint32_t            (*GetStorageBufferSizeFn)(HContext context, HStorageBuffer storage_buffer);
    // Uses the same reversed order as the uniform buffer slot. A public call with set 1 and
    // binding 5 reaches the back end as (5, 1). Read the wrong way round, that would be set 5,
    // outside the limit of four sets.
    typedef void                (*EnableStorageBufferFn)(HContext context, HStorageBuffer storage_buffer, uint32_t binding, uint32_t set);
    typedef void                (*DisableStorageBufferFn)(HContext context, HStorageBuffer storage_buffer);
    // The public SetSwapInterval first applies the interval to the window and then calls this slot
    // if it is filled. A back end for which the window's own setting is enough can leave it null.
    typedef void                (*SetSwapIntervalFn)(HContext context, uint32_t swap_interval);

    // ------------------------------------------------------------------
    // The device table: 95 slots in this fixed order (slot number on the right)

    struct DeviceTable
    {
        // The first member, so its position fixes the numbers of all that follow. Inserting a
        // member anywhere but at the end renumbers the later slots and breaks a table filled by
        // position.
        NewContextFn                     m_NewContext;                     // 0
        DeleteContextFn                  m_DeleteContext;                  // 1
        // May be null, so a caller has to test it before the call. It takes no context because it
        // belongs to the end of the program, not to one context.
        FinalizeFn                       m_Finalize;                       // 2  optional
        ReleaseWindowResourcesFn         m_ReleaseWindowResources;         // 3
        GetWindowFn                      m_GetWindow;                      // 4
        GetDisplayDpiFn                  m_GetDisplayDpi;                  // 5
        // Differs from slot 7 in its effect on the backbuffer size: this one also records the new
        // size, which GetWidth and GetHeight then report. After slot 7 those two still give the
        // earlier values.
        ResizeWindowFn                   m_ResizeWindow;                   // 6
        SetWindowSizeFn                  m_SetWindowSize;                  // 7
        BeginFrameFn                     m_BeginFrame;                     // 8
        FlipFn                           m_Flip;                           // 9
        ClearFn                          m_Clear;                          // 10
        NewVertexBufferFn                m_NewVertexBuffer;                // 11
        DeleteVertexBufferFn             m_DeleteVertexBuffer;             // 12
        SetVertexBufferDataFn            m_SetVertexBufferData;            // 13
        SetVertexBufferSubDataFn         m_SetVertexBufferSubData;         // 14
        GetMaxElementsVerticesFn         m_GetMaxElementsVertices;         // 15
        NewIndexBufferFn                 m_NewIndexBuffer;                 // 16
        DeleteIndexBufferFn              m_DeleteIndexBuffer;              // 17
        SetIndexBufferDataFn             m_SetIndexBufferData;             // 18
        SetIndexBufferSubDataFn          m_SetIndexBufferSubData;          // 19
        IsIndexBufferFormatSupportedFn   m_IsIndexBufferFormatSupported;   // 20
        // Has to stay although nothing calls it. Removing it would move m_NewVertexDeclaration
        // from 22 to 21 and shift every later slot by one. It isn't one of the optional slots, so
        // a back end still fills it.
        ReservedQueryFn                  m_ReservedQuery;                  // 21 no caller; answers 0
        NewVertexDeclarationFn           m_NewVertexDeclaration;           // 22
        NewVertexDeclarationWithStrideFn m_NewVertexDeclarationWithStride; // 23
        EnableVertexDeclarationFn        m_EnableVertexDeclaration;        // 24
        DisableVertexDeclarationFn       m_DisableVertexDeclaration;       // 25
        EnableVertexBufferFn             m_EnableVertexBuffer;             // 26
        DisableVertexBufferFn            m_DisableVertexBuffer;            // 27
        DrawElementsFn                   m_DrawElements;                   // 28
        DrawFn                           m_Draw;                           // 29
        DispatchComputeFn                m_DispatchCompute;                // 30
        NewProgramFn                     m_NewProgram;                     // 31
        DeleteProgramFn                  m_DeleteProgram;                  // 32
        GetProgramLanguageFn             m_GetProgramLanguage;             // 33
        IsShaderLanguageSupportedFn      m_IsShaderLanguageSupported;      // 34
        EnableProgramFn                  m_EnableProgram;                  // 35
        DisableProgramFn                 m_DisableProgram;                 // 36
        ReloadProgramFn                  m_ReloadProgram;                  // 37
        GetAttributeCountFn              m_GetAttributeCount;              // 38
        GetAttributeFn                   m_GetAttribute;                   // 39
        SetConstantV4Fn                  m_SetConstantV4;                  // 40
        SetConstantM4Fn                  m_SetConstantM4;                  // 41
        SetSamplerFn                     m_SetSampler;                     // 42
        SetViewportFn                    m_SetViewport;                    // 43
        EnableStateFn                    m_EnableState;                    // 44
        DisableStateFn                   m_DisableState;                   // 45
        SetBlendFuncFn                   m_SetBlendFunc;                   // 46
        SetBlendFuncSeparateFn           m_SetBlendFuncSeparate;           // 47
        SetBlendEquationSeparateFn       m_SetBlendEquationSeparate;       // 48
        SetColorMaskFn                   m_SetColorMask;                   // 49
        SetDepthMaskFn                   m_SetDepthMask;                   // 50
        SetDepthFuncFn                   m_SetDepthFunc;                   // 51
        SetScissorFn                     m_SetScissor;                     // 52
        SetStencilMaskFn                 m_SetStencilMask;                 // 53
        SetStencilFuncFn                 m_SetStencilFunc;                 // 54
        SetStencilFuncSeparateFn         m_SetStencilFuncSeparate;         // 55
        SetStencilOpFn                   m_SetStencilOp;                   // 56
        SetStencilOpSeparateFn           m_SetStencilOpSeparate;           // 57
        SetCullFaceFn                    m_SetCullFace;                    // 58
        SetFaceWindingFn                 m_SetFaceWinding;                 // 59
        SetPolygonOffsetFn               m_SetPolygonOffset;               // 60
        NewRenderTargetFn                m_NewRenderTarget;                // 61
        DeleteRenderTargetFn             m_DeleteRenderTarget;             // 62
        SetRenderTargetFn                m_SetRenderTarget;                // 63
        SetRenderTargetSizeFn            m_SetRenderTargetSize;            // 64
        NewTextureFn                     m_NewTexture;                     // 65
        DeleteTextureFn                  m_DeleteTexture;                  // 66
        SetTextureFn                     m_SetTexture;                     // 67
        SetTextureAsyncFn                m_SetTextureAsync;                // 68
        SetTextureParamsFn               m_SetTextureParams;               // 69
        EnableTextureFn                  m_EnableTexture;                  // 70
        DisableTextureFn                 m_DisableTexture;                 // 71
        // Also sets the upper limit for window sizes: the public ResizeWindow and SetWindowSize
        // refuse anything larger before calling slots 6 or 7.
        GetMaxTextureSizeFn              m_GetMaxTextureSize;              // 72
        ReadPixelsFn                     m_ReadPixels;                     // 73
        RunApplicationLoopFn             m_RunApplicationLoop;             // 74
        GetTextureHandleFn               m_GetTextureHandle;               // 75
        IsExtensionSupportedFn           m_IsExtensionSupported;           // 76
        GetNumSupportedExtensionsFn      m_GetNumSupportedExtensions;      // 77
        GetSupportedExtensionFn          m_GetSupportedExtension;          // 78
        GetPipelineStateFn               m_GetPipelineState;               // 79
        // For a lost device, where the native names no longer refer to anything. It drops the
        // names and is no substitute for the delete slots during normal shutdown.
        InvalidateGraphicsHandlesFn      m_InvalidateGraphicsHandles;      // 80
        GetViewportFn                    m_GetViewport;                    // 81
        NewUniformBufferFn               m_NewUniformBuffer;               // 82
        DeleteUniformBufferFn            m_DeleteUniformBuffer;            // 83
        SetUniformBufferFn               m_SetUniformBuffer;               // 84
        EnableUniformBufferFn            m_EnableUniformBuffer;            // 85 (binding before set)
        DisableUniformBufferFn           m_DisableUniformBuffer;           // 86
        NewStorageBufferFn               m_NewStorageBuffer;               // 87
        DeleteStorageBufferFn            m_DeleteStorageBuffer;            // 88
        SetStorageBufferDataFn           m_SetStorageBufferData;           // 89
        SetStorageBufferSubDataFn        m_SetStorageBufferSubData;        // 90
        GetStorageBufferSizeFn           m_GetStorageBufferSize;           // 91
        EnableStorageBufferFn            m_EnableStorageBuffer;            // 92 (binding before set)
        DisableStorageBufferFn           m_DisableStorageBuffer;           // 93
        SetSwapIntervalFn                m_SetSwapInterval;                // 94 optional
    };

    // Must change together with the struct. The highest slot number is one less, 94, because
    // numbering starts at 0.
    const uint32_t DEVICE_TABLE_SLOT_COUNT = 95;
    // Works because every member is one pointer wide: 95 * 8 = 760 bytes with 64-bit pointers, 380
    // with 32-bit ones. It catches an added or removed slot, but not two members that traded
    // places, since the size stays the same.
    static_assert(sizeof(DeviceTable) == DEVICE_TABLE_SLOT_COUNT * sizeof(void*), "the device table has exactly 95 slots");

    // ------------------------------------------------------------------
    // Adapter records

    typedef DeviceTable (*FillDeviceTableFn)(DeviceTable table);   // writes every slot, returns the table
    // Takes no context because the question is asked while choosing a back end, before any context
    // exists.
    typedef bool        (*IsSupportedFn)();                        // can this back end run here
    // Null is a normal answer between installation and NewContext, so callers that may run that
    // early have to handle it.
    typedef HContext    (*GetContextFn)();                         // the back end's current context, null before NewContext

    // One static record per back end; m_Family is set in the record itself,
    // AddAdapter fills the rest.
    struct GraphicsAdapter
    {
        // Leaves the record unlinked and without functions until AddAdapter fills it. Construction
        // must come before registration: run on a record already in the list, it would clear
        // m_Next and cut off the records behind it.
        GraphicsAdapter(AdapterFamily family) : m_Next(0), m_FillDeviceTable(0), m_IsSupported(0), m_GetContext(0), m_Family(family), m_Priority(0) {}

        // The link lives in the record itself, so the list needs no allocation, but the record
        // must outlive the list and can be in it only once. Registering A and then B gives B, A,
        // null.
        GraphicsAdapter*  m_Next;             // next record of the adapter list
        // Gets a copy of the table and returns the filled copy, so the result has to be used;
        // writing to the parameter alone changes nothing for the caller.
        FillDeviceTableFn m_FillDeviceTable;
        IsSupportedFn     m_IsSupported;
        GetContextFn      m_GetContext;
        // Set by the constructor and not passed to AddAdapter, so a record built with the wrong
        // family would be found under that wrong family.
        AdapterFamily     m_Family;
        // Signed, so values from -128 to 127 are possible. The OpenGL record registers with 2: a
        // candidate with priority 1 is preferred to it, and one with priority 3 is not.
        int8_t            m_Priority;         // the lower value wins when no family is asked for
    };

    // ------------------------------------------------------------------
    // Registry

    void             AddAdapter(GraphicsAdapter* adapter, IsSupportedFn is_supported, FillDeviceTableFn fill_device_table, GetContextFn get_context, int8_t priority); // links at the head of the list; static registration only
    // The default argument means no particular family, which leaves the choice to priority. True
    // doesn't prove that the requested family is active: if OpenGL is already installed, a later
    // request for another family also returns true and OpenGL stays. Use GetInstalledAdapterFamily
    // to find out which one runs.
    bool             InstallAdapter(AdapterFamily family = ADAPTER_FAMILY_NONE); // true when an adapter is (or already was) installed; logs the outcome
    // An unknown name gives the same value that InstallAdapter reads as no preference. Passing the
    // result straight on turns a misspelt name into a choice by priority, so check for
    // ADAPTER_FAMILY_NONE first if the name must be honoured.
    AdapterFamily    GetAdapterFamilyFromName(const char* name);  // "null", "opengl", ... "dx12", "metal" ignoring ASCII case; ADAPTER_FAMILY_NONE otherwise
    // Gives the enumerator's name for messages, not the short name that GetAdapterFamilyFromName
    // reads, so the two functions don't undo each other.
    const char*      AdapterFamilyToString(AdapterFamily family); // "ADAPTER_FAMILY_OPENGL", ...; "<unknown qeGraphics::AdapterFamily>"
    // Can be called before installation, unlike GetInstalledContext, which makes it the way to
    // test whether an adapter is present.
    AdapterFamily    GetInstalledAdapterFamily();                 // ADAPTER_FAMILY_NONE before installation
    uint32_t         GetNumAdapters();                            // length of the adapter list
    // Indices aren't stable while adapters are still being registered: each new record becomes 0
    // and moves the others up by one. With two adapters, 0 and 1 give records and 2 gives null.
    GraphicsAdapter* GetAdapter(uint32_t index);                  // 0 = head (the last registered); null past the end
    // Accepts the null that GetAdapter returns past the end, so the two calls can be nested
    // without a test in between.
    AdapterFamily    GetAdapterFamily(GraphicsAdapter* adapter);  // ADAPTER_FAMILY_NONE for null
    // Has two early cases: before installation it asserts, and after installation but before
    // NewContext it returns null. It serves functions without a context parameter, such as
    // GetTexturePageCount.
    HContext         GetInstalledContext();                       // the installed adapter's current context (asserts an installed adapter)
    // Returns a const reference, so callers see the installed slots but can't replace them. A copy
    // of the table made before installation would keep its null slots. Slots 2 and 94 can be null
    // even afterwards and need a test before use.
    const DeviceTable& GetDeviceTable();                          // the installed table (all null before installation)

    // ------------------------------------------------------------------
    // Back ends in this build

    void             RegisterOpenGLAdapter();                     // the OpenGL adapter, family OPENGL, priority 2; a second call does nothing
}
