#pragma once
// What the public interface shares with the back ends: the adapter-independent
// base context at the head of every back end's context record, the heads of
// texture and render-target records, the asynchronous upload state and the
// asset container helpers.
//
// A back end's context record starts with `Context m_BaseContext` and is
// handed out as HContext, so the front reads these fields directly:
//
//     struct OpenGLContext { Context m_BaseContext; ... };
//
// The base context constructs itself empty; call
// InitializeBaseContext; release with FinalizeBaseContext before freeing it.
#include <qesdk/graphics/graphics.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/mutex.h>
#include <ylib/index_pool.h>
#include <ylib/opaque_handle_container.h>

namespace qeGraphics
{
    // The installed device table: written once by InstallAdapter, then only
    // read (the front's files call through it).
    extern DeviceTable g_functions;

    // ------------------------------------------------------------------
    // Asynchronous texture uploads

    // One queued upload: what SetTextureAsync was given.
    struct SetTextureAsyncParams
    {
        HTexture                m_Texture;
        TextureParams           m_Params;
        SetTextureAsyncCallback m_Callback;
        void*                   m_UserData;
    };

    // Kept by the front for the back end. Every function below locks m_Mutex
    // (when it exists) for its whole body.
    //
    // Shutdown ordering: ReleaseWindowResources first sets the context's
    // m_DeleteContextRequested, so that upload jobs still queued skip their
    // work, and then waits until m_UploadsInFlight is 0 (every queued job's
    // process function has run) before the back end force-deletes deferred
    // textures. A job that finds no texture record for its handle skips it.
    struct SetTextureAsyncState
    {
        qeMutex::Mutex                  m_Mutex = 0;          // null until InitializeSetTextureAsyncState
        qeArray<SetTextureAsyncParams>  m_Params;             // the pool, indexed by upload index
        qeIndexPool<uint16_t>           m_Indices;            // free upload indices; the last returned is the next handed out
        qeArray<HTexture>               m_PostDeleteTextures; // deletion waits for their uploads
        int32_t                         m_UploadsInFlight = 0; // allocated and not yet processed on the worker (atomic)
    };

    const uint16_t SET_TEXTURE_ASYNC_GROW = 64;
    const uint32_t SET_TEXTURE_ASYNC_MAX_CAPACITY = 65472;    // 1023 growth steps
    const uint32_t POST_DELETE_TEXTURES_GROW = 64;

    void     InitializeSetTextureAsyncState(SetTextureAsyncState& state);   // creates the mutex
    void     ResetSetTextureAsyncState(SetTextureAsyncState& state);        // destroys the mutex, frees the pool and lists
    uint16_t AllocateSetTextureAsyncIndex(SetTextureAsyncState& state, HTexture texture, const TextureParams& params, SetTextureAsyncCallback callback, void* user_data); // also counts the upload in flight
    SetTextureAsyncParams GetSetTextureAsyncParams(SetTextureAsyncState& state, uint16_t index); // a copy of the entry
    void     MarkSetTextureAsyncProcessed(SetTextureAsyncState& state, uint16_t index); // the upload job's process function has finished (done or skipped), or its job could not be pushed
    void     ReturnSetTextureAsyncIndex(SetTextureAsyncState& state, uint16_t index); // gives the index back (completion)
    void     PushSetTextureAsyncDeleteTexture(SetTextureAsyncState& state, HTexture texture); // appends to m_PostDeleteTextures
    int32_t  GetSetTextureAsyncInFlight(SetTextureAsyncState& state);       // uploads not yet processed (atomic read)
    bool     DrainSetTextureAsync(SetTextureAsyncState& state, uint32_t timeout_us); // waits until nothing is in flight; false on time-out

    // ------------------------------------------------------------------
    // The base context

    struct Context
    {
        Context();                                                  // every field zero, containers empty

        DeviceLimits                   m_DeviceLimits;
        uint16_t                       m_ApiVersionMajor;
        uint16_t                       m_ApiVersionMinor;
        qePlatform::HWindow            m_Window;
        qeOpaqueHandleContainer<void>  m_AssetHandleContainer;      // textures and render targets
        qeMutex::Mutex                 m_AssetHandleContainerMutex; // exists only while uploads run on a worker
        uint64_t                       m_TextureFormatSupport;      // bit n: TextureFormat n can be created
        TextureFilter                  m_DefaultTextureMinFilter;
        TextureFilter                  m_DefaultTextureMagFilter;
        uint32_t                       m_ContextFeatures;           // bit n: ContextFeature n
        uint32_t                       m_Width;                     // backbuffer as last set
        uint32_t                       m_Height;
        uint32_t                       m_VerifyGraphicsCalls : 1;
        uint32_t                       m_PrintDeviceInfo     : 1;
        SetTextureAsyncState           m_SetTextureAsyncState;
        qeJobSystem::JobContext*       m_JobContext;                // null: no asynchronous work
        // Set (atomically) at shutdown before deferred textures are released
        // and when the context is deleted; upload jobs read it and drop their
        // work. Every back end with asynchronous uploads uses this one flag.
        int32_t                        m_DeleteContextRequested;
    };

    // Copies the parameters (default filters 0 become TEXTURE_FILTER_LINEAR),
    // marks TextureFormat 0..5 as supported.
    void     InitializeBaseContext(Context* context, const ContextParams& params);
    void     FinalizeBaseContext(Context* context);                 // resets the upload state, destroys the asset mutex
    void     RequestDeleteContext(Context* context);                // sets m_DeleteContextRequested
    bool     IsDeleteContextRequested(Context* context);            // atomic read

    // A null context where a live one is needed: refused with an error,
    // not dereferenced. `result` may be QE_GRAPHICS_NOTHING in void functions.
    #define QE_GRAPHICS_CHECK_CONTEXT(context, function, result)                         \
        do                                                                               \
        {                                                                                \
            if ((context) == 0)                                                          \
            {                                                                            \
                qeLogError("%s called without a graphics context.", function);          \
                return result;                                                           \
            }                                                                            \
        } while (0)
    #define QE_GRAPHICS_NOTHING

    // ------------------------------------------------------------------
    // Record heads

    // Head of every texture record.
    struct Texture
    {
        TextureType   m_Type;
        TextureFormat m_GraphicsFormat;
        uint16_t      m_Width;
        uint16_t      m_Height;
        uint16_t      m_Depth;
        uint16_t      m_OriginalWidth;
        uint16_t      m_OriginalHeight;
        uint16_t      m_OriginalDepth;
        uint8_t       m_MipMapCount;
        uint8_t       m_PageCount;
        uint8_t       m_UsageHintFlags;
        uint16_t      m_NumTextureIds;       // native texture objects
        uint32_t      m_ResourceSize;
        uint32_t      m_DataSize;            // level 0
        uint32_t      m_PendingUploadMask;   // bit n: an upload of mip level n is queued; atomic access only (below)
    };

    // Pending-upload mask, read and written atomically so that
    // IsTextureUploadPending needs no lock.
    void     SetTextureUploadPending(Texture* texture, uint32_t mip_level);
    void     ClearTextureUploadPending(Texture* texture, uint32_t mip_level);
    uint32_t GetTextureUploadPendingMask(const Texture* texture);

    // Attachment blocks of a render target.
    enum RenderTargetAttachment
    {
        ATTACHMENT_COLOR0        = 0,
        ATTACHMENT_COLOR1        = 1,
        ATTACHMENT_COLOR2        = 2,
        ATTACHMENT_COLOR3        = 3,
        ATTACHMENT_DEPTH         = 4,
        ATTACHMENT_STENCIL       = 5,
        ATTACHMENT_DEPTH_STENCIL = 6,  // one object serving depth and stencil
        ATTACHMENT_BLOCK_COUNT   = 7,
    };

    // Head of every render-target record (a back end's record starts with
    // `RenderTarget m_Base`).
    struct RenderTarget
    {
        TextureParams m_BufferTextureParams[ATTACHMENT_BLOCK_COUNT]; // m_Width/m_Height: attachment sizes
        HTexture      m_ColorAttachmentTextures[MAX_BUFFER_COLOR_ATTACHMENTS];
        HTexture      m_ColorAttachmentOverrides[MAX_BUFFER_COLOR_ATTACHMENTS]; // take precedence when set; 0 on OpenGL
        HTexture      m_DepthAttachmentTexture;
        HTexture      m_StencilAttachmentTexture;
        HTexture      m_DepthStencilAttachmentTexture;
        uint32_t      m_SampleCount;                                 // 0 or 1: not multisampled
        TextureType   m_TextureType;                                 // TEXTURE_TYPE_2D or TEXTURE_TYPE_CUBE_MAP
    };

    // ------------------------------------------------------------------
    // Asset container (textures and render targets of one context). Every
    // call takes m_AssetHandleContainerMutex when it exists; a caller that
    // reads a record's fields after the lookup holds it itself
    // (AssetContainerLock).

    const uint32_t ASSET_CONTAINER_GROW = 8;

    HAssetHandle StoreAsset(Context* context, void* record, AssetType type); // grows by 8 when full; 0 (logged) when 65535 assets live
    void*        LookupAsset(Context* context, HAssetHandle handle);         // the record or null; only the low 32 bits count; caller holds the lock
    void         ReleaseAsset(Context* context, HAssetHandle handle);        // forgets the handle (the record is the caller's)

    struct AssetContainerLock
    {
        explicit AssetContainerLock(Context* context) : m_Mutex(context->m_AssetHandleContainerMutex) { if (m_Mutex) qeMutex::Lock(m_Mutex); }
        ~AssetContainerLock() { if (m_Mutex) qeMutex::Unlock(m_Mutex); }
        AssetContainerLock(const AssetContainerLock&) = delete;
        AssetContainerLock& operator=(const AssetContainerLock&) = delete;
        qeMutex::Mutex m_Mutex;
    };

    // ------------------------------------------------------------------
    // Profiler properties (the profiler does nothing in this build)

    uint32_t GetGraphicsProfileProperty();       // "rmtp_Graphics"
    uint32_t GetDrawCallsProfileProperty();      // "rmtp_DrawCalls": vertices drawn
    uint32_t GetDispatchCallsProfileProperty();  // "rmtp_DispatchCalls"

    // ------------------------------------------------------------------
    // Tests only: the registry lives for the process, tests start over.

    void     ResetAdapterRegistryForTesting();   // empties the list, uninstalls, clears the table
}
