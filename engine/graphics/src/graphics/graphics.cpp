// The graphics front: the adapter registry, the process-wide device table and
// the public functions that call it, and the base context. Assets and uploads
// are in graphics_assets.cpp, the format tables in graphics_formats.cpp.
#include <qesdk/graphics/graphics.h>
#include "graphics/graphics_private.h"

#include <inttypes.h>
#include <math.h>
#include <string.h>

#include <qesdk/platform/window.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/time.h>
#include "ylib/dstrings.h"
#include "ylib/profile.h"

namespace qeGraphics
{
    // ---------------------------------------------------------------------
    // Registry

    static GraphicsAdapter* g_adapter_list = 0;   // head: the last registered
    // Null until InstallAdapter succeeds, so it also serves as the flag for "an adapter is
    // installed". It points into a record that the registering code owns, which must therefore
    // live as long as the adapter is in use.
    static GraphicsAdapter* g_adapter = 0;        // the installed record
    DeviceTable             g_functions;          // written once by InstallAdapter

    // Names accepted by GetAdapterFamilyFromName, in the order they are tried.
    struct AdapterName
    {
        // Names are given in lower case and matched without regard to case.
        const char*   m_Name;
        AdapterFamily m_Family;
    };
    // ADAPTER_FAMILY_NONE has no entry here: it is the answer for a name that matches nothing. A
    // new family needs a row here to be selectable by name, and a case in AdapterFamilyToString to
    // show up properly in the log.
    static const AdapterName ADAPTER_NAMES[] = {
        {"null",     ADAPTER_FAMILY_NULL},
        {"opengl",   ADAPTER_FAMILY_OPENGL},
        {"opengles", ADAPTER_FAMILY_OPENGLES},
        {"vulkan",   ADAPTER_FAMILY_VULKAN},
        {"webgpu",   ADAPTER_FAMILY_WEBGPU},
        {"vendor",   ADAPTER_FAMILY_VENDOR},
        {"dx12",     ADAPTER_FAMILY_DIRECTX},
        {"metal",    ADAPTER_FAMILY_METAL},
    };

    // Links a record supplied by the caller into the registry without allocating anything, so the
    // record must outlive the registry's use of it. The family is not a parameter: the caller must
    // have set m_Family in the record already, because SelectAdapter compares it. A record may be
    // added only once, since adding it again would point the list back at itself and the walks
    // over it would not end.
    void AddAdapter(GraphicsAdapter* adapter, IsSupportedFn is_supported, FillDeviceTableFn fill_device_table, GetContextFn get_context, int8_t priority)
    {
        adapter->m_IsSupported     = is_supported;
        adapter->m_FillDeviceTable = fill_device_table;
        adapter->m_GetContext      = get_context;
        adapter->m_Priority        = priority;
        // The old head has to be saved in the new record before the head moves, or the adapters
        // registered earlier would be lost. New records go in front, so the list runs from the
        // last registered to the first.
        adapter->m_Next            = g_adapter_list;
        g_adapter_list             = adapter;
    }

    // Picks an adapter in two passes: first an exact match for the family, then the best priority
    // among whatever is supported. Asking for a family is thus a preference and not a demand; a
    // caller that needs to know what it got must ask GetInstalledAdapterFamily afterwards.
    static GraphicsAdapter* SelectAdapter(AdapterFamily family)
    {
        if (family != ADAPTER_FAMILY_NONE)
        {
            for (GraphicsAdapter* a = g_adapter_list; a; a = a->m_Next)
            {
                // The family is compared first, so the support probe of other families does not
                // run in this pass. Priority plays no part here: a supported record of the
                // requested family wins even if another adapter has a lower number.
                if (a->m_Family == family && a->m_IsSupported())
                    return a;
            }
        }
        // No family asked for, or the one asked for is not available: the
        // lowest priority among the supported adapters; the first met wins ties.
        GraphicsAdapter* chosen = 0;
        for (GraphicsAdapter* a = g_adapter_list; a; a = a->m_Next)
        {
            // Unsupported adapters are skipped before priorities are compared, so one with the
            // best number cannot hide a usable one.
            if (!a->m_IsSupported())
                continue;
            // The strict comparison keeps the earlier find on a tie, and the list starts with the
            // last registered. If A (priority 1), B (0) and C (0) are registered in that order,
            // the walk meets C, B, A: C is taken first, B does not beat it with an equal 0, A is
            // worse, and C is returned.
            if (chosen == 0 || a->m_Priority < chosen->m_Priority)
                chosen = a;
        }
        // Still null when no registered adapter is supported, or when none is registered at all;
        // InstallAdapter turns that into its failure.
        return chosen;
    }

    // Chooses an adapter and fills the process-wide table that the public functions call through.
    // It must succeed before those functions are used. On failure both the table and g_adapter are
    // left as they were, so the call can be repeated after more adapters have been registered.
    bool InstallAdapter(AdapterFamily family)
    {
        // The first installation stays: a later call reports success without looking at its family
        // argument, even if that differs from the installed one.
        if (g_adapter)
            return true;

        GraphicsAdapter* adapter = SelectAdapter(family);
        if (adapter == 0)
        {
            qeLogError("Could not install a graphics adapter. No compatible adapter was found.");
            return false;
        }

        // Starts from zeros so that a slot the adapter does not provide can stay null. Finalize
        // and SetSwapInterval test their slots for exactly that before calling them.
        DeviceTable scratch;
        memset(&scratch, 0, sizeof(scratch));
        DeviceTable filled = adapter->m_FillDeviceTable(scratch);
        memcpy(&g_functions, &filled, sizeof(DeviceTable));
        // Set only after the table has been copied, so that an installed adapter implies a filled
        // table.
        g_adapter = adapter;
        qeLogInfo("Installed graphics device '%s'", AdapterFamilyToString(adapter->m_Family));
        return true;
    }

    // Turns a configured name into a family for InstallAdapter. A null or unknown name gives
    // ADAPTER_FAMILY_NONE, which SelectAdapter reads as "no preference", so a misspelt name leads
    // to the priority choice and not to an error.
    AdapterFamily GetAdapterFamilyFromName(const char* name)
    {
        if (name == 0)
            return ADAPTER_FAMILY_NONE;
        for (uint32_t i = 0; i < sizeof(ADAPTER_NAMES) / sizeof(ADAPTER_NAMES[0]); ++i)
        {
            if (qeStrCaseCompare(name, ADAPTER_NAMES[i].m_Name) == 0)
                return ADAPTER_NAMES[i].m_Family;
        }
        return ADAPTER_FAMILY_NONE;
    }

    const char* AdapterFamilyToString(AdapterFamily family)
    {
        // There is no default case on purpose of the fallback below: compilers can then warn about
        // an enumerator that has no case, while a value outside the enumeration still reaches the
        // final return. The results are string literals, so callers need not free or copy them.
        switch (family)
        {
            case ADAPTER_FAMILY_NONE:     return "ADAPTER_FAMILY_NONE";
            case ADAPTER_FAMILY_NULL:     return "ADAPTER_FAMILY_NULL";
            case ADAPTER_FAMILY_OPENGL:   return "ADAPTER_FAMILY_OPENGL";
            case ADAPTER_FAMILY_OPENGLES: return "ADAPTER_FAMILY_OPENGLES";
            case ADAPTER_FAMILY_VULKAN:   return "ADAPTER_FAMILY_VULKAN";
            case ADAPTER_FAMILY_VENDOR:   return "ADAPTER_FAMILY_VENDOR";
            case ADAPTER_FAMILY_WEBGPU:   return "ADAPTER_FAMILY_WEBGPU";
            case ADAPTER_FAMILY_DIRECTX:  return "ADAPTER_FAMILY_DIRECTX";
            case ADAPTER_FAMILY_METAL:    return "ADAPTER_FAMILY_METAL";
        }
        return "<unknown qeGraphics::AdapterFamily>";
    }

    AdapterFamily GetInstalledAdapterFamily()
    {
        return g_adapter ? g_adapter->m_Family : ADAPTER_FAMILY_NONE;
    }

    // Counts what is registered, supported on this machine or not.
    uint32_t GetNumAdapters()
    {
        uint32_t count = 0;
        for (GraphicsAdapter* a = g_adapter_list; a; a = a->m_Next)
            ++count;
        return count;
    }

    // Index 0 is the adapter registered last, so an index shifts by one whenever another adapter
    // is added. An index at or past GetNumAdapters gives null, which GetAdapterFamily accepts.
    GraphicsAdapter* GetAdapter(uint32_t index)
    {
        GraphicsAdapter* a = g_adapter_list;
        // Testing the pointer before each step ends the walk at the end of the list, however large
        // the index is.
        for (uint32_t i = 0; a && i < index; ++i)
            a = a->m_Next;
        return a;
    }

    AdapterFamily GetAdapterFamily(GraphicsAdapter* adapter)
    {
        return adapter ? adapter->m_Family : ADAPTER_FAMILY_NONE;
    }

    HContext GetInstalledContext()
    {
        // The string literal is always true and only adds its text to the assertion; the condition
        // tested is g_adapter.
        QE_ASSERT(g_adapter && "No graphics adapter installed");
        return g_adapter->m_GetContext();
    }

    // Hands out a reference to the global table itself, not a copy. A reference taken early sees
    // the slots once InstallAdapter has filled them, and sees them zeroed again after a test
    // reset. Before installation all slots are null, because the table has static storage.
    const DeviceTable& GetDeviceTable()
    {
        return g_functions;
    }

    // Forgets the registrations and the installation, but does not touch the adapter records or
    // delete any context. Tests must add their adapters again afterwards; AddAdapter overwrites
    // the stale m_Next links left in the records.
    void ResetAdapterRegistryForTesting()
    {
        g_adapter_list = 0;
        g_adapter = 0;
        // Cleared together with g_adapter, so that a call made without a new installation meets a
        // null slot and not the previous adapter's function.
        memset(&g_functions, 0, sizeof(g_functions));
    }

    // ---------------------------------------------------------------------
    // Context and frame

    ContextParams::ContextParams()
    {
        m_Window                  = 0;
        m_JobContext              = 0;
        // These two are non-default filters, so InitializeBaseContext passes them on as they are.
        // Its own fallback to plain linear filtering applies only when a caller overwrites a field
        // with zero.
        m_DefaultTextureMinFilter = TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST;
        m_DefaultTextureMagFilter = TEXTURE_FILTER_LINEAR;
        m_Width                   = 0;
        m_Height                  = 0;
        m_GraphicsMemorySize      = 0;
        // One means a buffer swap waits for one vertical refresh; zero would mean no waiting.
        m_SwapInterval            = 1;
        m_VulkanVersionMajor      = 0;
        m_VulkanVersionMinor      = 0;
        m_VerifyGraphicsCalls     = 0;
        m_PrintDeviceInfo         = 0;
        m_UseValidationLayers     = 0;
    }

    // Goes straight through the device table, as the other forwarding functions here do. The slots
    // are null until InstallAdapter has succeeded, so installation must come first.
    HContext NewContext(const ContextParams& params)
    {
        return g_functions.m_NewContext(params);
    }

    void DeleteContext(HContext context)
    {
        // The request is raised before the back end starts tearing down, so that code polling
        // IsDeleteContextRequested can stop early. The test is needed because RequestDeleteContext
        // writes through the pointer unconditionally. The back end's delete is called even for a
        // null context.
        if (context)
            RequestDeleteContext(context);
        g_functions.m_DeleteContext(context);
    }

    void Finalize()
    {
        // This slot is optional. Finalizing does not uninstall the adapter: g_adapter and the
        // table keep their contents.
        if (g_functions.m_Finalize)
            g_functions.m_Finalize();
    }

    // How long shutdown waits for the upload job to finish what it holds.
    static const uint32_t SHUTDOWN_DRAIN_TIMEOUT_US = 10 * 1000 * 1000;

    // Releases what hangs on the window in three steps whose order matters: raise the delete
    // request, drain the upload worker, then let the back end free its resources.
    void ReleaseWindowResources(HContext context)
    {
        QE_GRAPHICS_CHECK_CONTEXT(context, "ReleaseWindowResources", QE_GRAPHICS_NOTHING);
        // The back end force-deletes the textures whose deletion waits for an
        // upload. Uploads still queued on the worker would then find deleted
        // records: first tell them to drop their work, then wait until the
        // worker has been through every one of them.
        RequestDeleteContext(context);
        // Waits at most 10,000,000 microseconds, that is ten seconds. The drain comes after the
        // request so that queued uploads can be dropped instead of carried out, which keeps the
        // wait short.
        if (!DrainSetTextureAsync(context->m_SetTextureAsyncState, SHUTDOWN_DRAIN_TIMEOUT_US))
        {
            // A timeout is only reported, with the limit converted to 10000 ms; shutdown then
            // continues with the release below instead of hanging on a stuck upload.
            qeLogError("%d texture upload(s) still running after %u ms at shutdown.",
                       GetSetTextureAsyncInFlight(context->m_SetTextureAsyncState),
                       SHUTDOWN_DRAIN_TIMEOUT_US / 1000);
        }
        g_functions.m_ReleaseWindowResources(context);
    }

    void BeginFrame(HContext context)
    {
        g_functions.m_BeginFrame(context);
    }

    void Flip(HContext context)
    {
        g_functions.m_Flip(context);
    }

    void Clear(HContext context, uint32_t flags, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha, float depth, uint32_t stencil)
    {
        g_functions.m_Clear(context, flags, red, green, blue, alpha, depth, stencil);
    }

    // ---------------------------------------------------------------------
    // Window

    qePlatform::HWindow GetWindow(HContext context)
    {
        return g_functions.m_GetWindow(context);
    }

    // Asks the platform window for its size. GetWidth instead returns the size stored in the
    // context, so the two come from different sources and need not be equal.
    uint32_t GetWindowWidth(HContext context)
    {
        return qePlatform::GetWindowWidth(g_functions.m_GetWindow(context));
    }

    uint32_t GetWindowHeight(HContext context)
    {
        return qePlatform::GetWindowHeight(g_functions.m_GetWindow(context));
    }

    uint32_t GetWidth(HContext context)
    {
        // The context is dereferenced on the next line, unlike in the functions that merely pass
        // it on, hence the check. The last macro argument is the result for a failed check;
        // functions returning nothing give QE_GRAPHICS_NOTHING.
        QE_GRAPHICS_CHECK_CONTEXT(context, "GetWidth", 0);
        return context->m_Width;
    }

    uint32_t GetHeight(HContext context)
    {
        QE_GRAPHICS_CHECK_CONTEXT(context, "GetHeight", 0);
        return context->m_Height;
    }

    float GetDisplayScaleFactor(HContext context)
    {
        return qePlatform::GetDisplayScaleFactor(g_functions.m_GetWindow(context));
    }

    uint32_t GetWindowStateParam(HContext context, uint32_t state)
    {
        return qePlatform::GetWindowStateParam(g_functions.m_GetWindow(context), (qePlatform::WindowState)state);
    }

    uint32_t GetWindowRefreshRate(HContext context)
    {
        return GetWindowStateParam(context, qePlatform::WINDOW_STATE_REFRESH_RATE);
    }

    void IconifyWindow(HContext context)
    {
        qePlatform::IconifyWindow(g_functions.m_GetWindow(context));
    }

    uint32_t GetDisplayDpi(HContext context)
    {
        return g_functions.m_GetDisplayDpi(context);
    }

    // An empty window, or one larger than the device can draw into, ends the
    // process inside the window system (X answers with a fatal error): such
    // sizes never reach it. A size that came from a negative number shows as one.
    static bool CheckWindowSize(HContext context, uint32_t width, uint32_t height, const char* function)
    {
        // The largest texture side stands in for the largest surface the device can draw into, and
        // is asked from the back end on each call.
        uint32_t max_size = g_functions.m_GetMaxTextureSize(context);
        // Both sides must lie in the range 1 to max_size, limits included. A negative size needs
        // no test of its own: -1 arrives as 4294967295, which is above the maximum.
        if (width >= 1 && height >= 1 && width <= max_size && height <= max_size)
            return true;
        // Narrowing to int32_t first brings the sign back, and widening to int64_t then fits the
        // format. A width passed as -1 is logged as -1 and not as 4294967295.
        qeLogError("%s: the window size %" PRId64 " x %" PRId64 " is outside 1 to %u.", function, (int64_t) (int32_t) width,
                   (int64_t) (int32_t) height, max_size);
        return false;
    }

    // Returns false, after a logged error, when the size is refused; the back end has then not
    // been called and the window keeps its size. SetWindowSize follows the same rule and differs
    // only in the device function it calls.
    bool ResizeWindow(HContext context, uint32_t width, uint32_t height)
    {
        if (!CheckWindowSize(context, width, height, "ResizeWindow"))
            return false;
        g_functions.m_ResizeWindow(context, width, height);
        return true;
    }

    bool SetWindowSize(HContext context, uint32_t width, uint32_t height)
    {
        if (!CheckWindowSize(context, width, height, "SetWindowSize"))
            return false;
        g_functions.m_SetWindowSize(context, width, height);
        return true;
    }

    // The interval goes to the platform window in any case, and also to the device if the adapter
    // fills the slot.
    void SetSwapInterval(HContext context, uint32_t swap_interval)
    {
        qePlatform::SetSwapInterval(g_functions.m_GetWindow(context), swap_interval);
        if (g_functions.m_SetSwapInterval)
            g_functions.m_SetSwapInterval(context, swap_interval);
    }

    void RunApplicationLoop(void* user_data, WindowStepMethod step_method, WindowIsRunning is_running)
    {
        g_functions.m_RunApplicationLoop(user_data, step_method, is_running);
    }

    // ---------------------------------------------------------------------
    // Capabilities

    void GetDeviceLimits(HContext context, DeviceLimits* limits)
    {
        QE_GRAPHICS_CHECK_CONTEXT(context, "GetDeviceLimits", QE_GRAPHICS_NOTHING);
        *limits = context->m_DeviceLimits;
    }

    void GetApiVersion(HContext context, uint16_t* major, uint16_t* minor)
    {
        QE_GRAPHICS_CHECK_CONTEXT(context, "GetApiVersion", QE_GRAPHICS_NOTHING);
        *major = context->m_ApiVersionMajor;
        *minor = context->m_ApiVersionMinor;
    }

    void GetDefaultTextureFilters(HContext context, TextureFilter& out_min_filter, TextureFilter& out_mag_filter)
    {
        QE_GRAPHICS_CHECK_CONTEXT(context, "GetDefaultTextureFilters", QE_GRAPHICS_NOTHING);
        out_min_filter = context->m_DefaultTextureMinFilter;
        out_mag_filter = context->m_DefaultTextureMagFilter;
    }

    // Reads one bit per feature from the context, except for vertical sync, which is answered from
    // the installed adapter. That answer needs no context and is given before the context check.
    bool IsContextFeatureSupported(HContext context, ContextFeature feature)
    {
        // Every real device can wait for vertical sync; only the null adapter cannot.
        if (feature == CONTEXT_FEATURE_VSYNC)
        {
            // With no adapter installed the family is ADAPTER_FAMILY_NONE, which must count as "no
            // vertical sync" too.
            AdapterFamily family = GetInstalledAdapterFamily();
            return family != ADAPTER_FAMILY_NONE && family != ADAPTER_FAMILY_NULL;
        }
        // Must come before the shift below, since shifting a 32 bit value by 32 or more is
        // undefined. The cast turns a negative value into a huge one, so a single comparison
        // covers both ends.
        if ((uint32_t)feature >= MAX_CONTEXT_FEATURE_COUNT)
            return false;
        QE_GRAPHICS_CHECK_CONTEXT(context, "IsContextFeatureSupported", false);
        // The feature's number is its bit position: a feature with value 3 is tested with the mask
        // 1 << 3, which is 8.
        return (context->m_ContextFeatures & (1u << (uint32_t)feature)) != 0;
    }

    bool IsExtensionSupported(HContext context, const char* extension)
    {
        return g_functions.m_IsExtensionSupported(context, extension);
    }

    uint32_t GetNumSupportedExtensions(HContext context)
    {
        return g_functions.m_GetNumSupportedExtensions(context);
    }

    const char* GetSupportedExtension(HContext context, uint32_t index)
    {
        return g_functions.m_GetSupportedExtension(context, index);
    }

    uint32_t GetMaxElementsVertices(HContext context)
    {
        return g_functions.m_GetMaxElementsVertices(context);
    }

    PipelineState GetPipelineState(HContext context)
    {
        return g_functions.m_GetPipelineState(context);
    }

    void GetViewport(HContext context, int32_t* x, int32_t* y, int32_t* width, int32_t* height)
    {
        g_functions.m_GetViewport(context, x, y, width, height);
    }

    void InvalidateGraphicsHandles(HContext context)
    {
        g_functions.m_InvalidateGraphicsHandles(context);
    }

    uint32_t ReservedQuery(HContext context)
    {
        return g_functions.m_ReservedQuery(context);
    }

    // ---------------------------------------------------------------------
    // Vertex and index buffers

    HVertexBuffer NewVertexBuffer(HContext context, uint32_t size, const void* data, BufferUsage buffer_usage)
    {
        return g_functions.m_NewVertexBuffer(context, size, data, buffer_usage);
    }

    void DeleteVertexBuffer(HVertexBuffer buffer)
    {
        // Vertex and index buffers are deleted and updated without a context argument, unlike
        // uniform and storage buffers, so the back end must get all it needs from the handle.
        g_functions.m_DeleteVertexBuffer(buffer);
    }

    void SetVertexBufferData(HVertexBuffer buffer, uint32_t size, const void* data, BufferUsage buffer_usage)
    {
        g_functions.m_SetVertexBufferData(buffer, size, data, buffer_usage);
    }

    void SetVertexBufferSubData(HVertexBuffer buffer, uint32_t offset, uint32_t size, const void* data)
    {
        g_functions.m_SetVertexBufferSubData(buffer, offset, size, data);
    }

    // Every back end's buffer record begins with its size in bytes.
    static uint32_t GetBufferRecordSize(const void* buffer)
    {
        // A null buffer counts as empty, so the size getters may be called without a check of the
        // handle.
        if (buffer == 0)
            return 0;
        uint32_t size;
        // Copies the first four bytes because the record's type is private to each back end and
        // unknown here. A back end that moved the size away from the start of its vertex or index
        // buffer record would silently break both size getters.
        memcpy(&size, buffer, sizeof(size));
        return size;
    }

    uint32_t GetVertexBufferSize(HVertexBuffer buffer)
    {
        return GetBufferRecordSize(buffer);
    }

    HIndexBuffer NewIndexBuffer(HContext context, uint32_t size, const void* data, BufferUsage buffer_usage)
    {
        return g_functions.m_NewIndexBuffer(context, size, data, buffer_usage);
    }

    void DeleteIndexBuffer(HIndexBuffer buffer)
    {
        g_functions.m_DeleteIndexBuffer(buffer);
    }

    void SetIndexBufferData(HIndexBuffer buffer, uint32_t size, const void* data, BufferUsage buffer_usage)
    {
        g_functions.m_SetIndexBufferData(buffer, size, data, buffer_usage);
    }

    void SetIndexBufferSubData(HIndexBuffer buffer, uint32_t offset, uint32_t size, const void* data)
    {
        g_functions.m_SetIndexBufferSubData(buffer, offset, size, data);
    }

    uint32_t GetIndexBufferSize(HIndexBuffer buffer)
    {
        return GetBufferRecordSize(buffer);
    }

    bool IsIndexBufferFormatSupported(HContext context, IndexBufferFormat format)
    {
        return g_functions.m_IsIndexBufferFormatSupported(context, format);
    }

    // ---------------------------------------------------------------------
    // Uniform buffers

    HUniformBuffer NewUniformBuffer(HContext context, uint32_t layout_hash, uint32_t size)
    {
        return g_functions.m_NewUniformBuffer(context, layout_hash, size);
    }

    void DeleteUniformBuffer(HContext context, HUniformBuffer uniform_buffer)
    {
        g_functions.m_DeleteUniformBuffer(context, uniform_buffer);
    }

    void SetUniformBuffer(HContext context, HUniformBuffer uniform_buffer, uint32_t offset, uint32_t size, const void* data)
    {
        g_functions.m_SetUniformBuffer(context, uniform_buffer, offset, size, data);
    }

    void EnableUniformBuffer(HContext context, HUniformBuffer uniform_buffer, uint32_t set, uint32_t binding)
    {
        // The order changes here: the public function takes set before binding, the device table
        // takes binding before set. Both are uint32_t, so the compiler would not notice a mix-up.
        g_functions.m_EnableUniformBuffer(context, uniform_buffer, binding, set);
    }

    void DisableUniformBuffer(HContext context, HUniformBuffer uniform_buffer)
    {
        g_functions.m_DisableUniformBuffer(context, uniform_buffer);
    }

    // ---------------------------------------------------------------------
    // Storage buffers

    static const uint32_t MAX_STORAGE_BUFFER_SETS     = 4;
    // Together with the set limit this allows sets 0 to 3 and bindings 0 to 31 in
    // EnableStorageBuffer.
    static const uint32_t MAX_STORAGE_BUFFER_BINDINGS = 32;

    // Size rules shared by creation and whole-buffer updates.
    static bool CheckStorageBufferSize(HContext context, uint32_t size, const char* function)
    {
        // Zero needs its own test because 0 % 4 is 0 as well. A size of 6 is refused since it
        // leaves a remainder of 2; 8 passes.
        if (size == 0 || (size % 4) != 0)
        {
            qeLogError("%s: storage buffer size %u must be a non-zero multiple of 4.", function, size);
            return false;
        }
        // The device limit is a 64 bit number, so the size is widened for the comparison; a size
        // equal to the limit is still accepted. The caller must have checked the context, which is
        // read here.
        if ((uint64_t)size > context->m_DeviceLimits.m_MaxStorageBufferRange)
        {
            qeLogError("%s: storage buffer size %u exceeds the device's maximum of %" PRIu64 " bytes.",
                       function, size, context->m_DeviceLimits.m_MaxStorageBufferRange);
            return false;
        }
        return true;
    }

    // Refuses in order: a bad context, a device without storage buffers, a bad size. Each refusal
    // gives a zero handle, and the back end only sees requests that passed all three.
    HStorageBuffer NewStorageBuffer(HContext context, uint32_t size, const void* data, BufferUsage buffer_usage)
    {
        QE_GRAPHICS_CHECK_CONTEXT(context, "NewStorageBuffer", 0);
        if ((context->m_ContextFeatures & (1u << CONTEXT_FEATURE_STORAGE_BUFFER)) == 0)
        {
            qeLogError("NewStorageBuffer: storage buffers are not supported by this graphics context.");
            return 0;
        }
        if (!CheckStorageBufferSize(context, size, "NewStorageBuffer"))
            return 0;
        return g_functions.m_NewStorageBuffer(context, size, data, buffer_usage);
    }

    void DeleteStorageBuffer(HContext context, HStorageBuffer storage_buffer)
    {
        g_functions.m_DeleteStorageBuffer(context, storage_buffer);
    }

    // Replacing the whole contents sets a new size, so it obeys the same size rules as creation. A
    // refused call leaves the buffer as it was.
    void SetStorageBufferData(HContext context, HStorageBuffer storage_buffer, uint32_t size, const void* data, BufferUsage buffer_usage)
    {
        QE_GRAPHICS_CHECK_CONTEXT(context, "SetStorageBufferData", QE_GRAPHICS_NOTHING);
        if (!CheckStorageBufferSize(context, size, "SetStorageBufferData"))
            return;
        g_functions.m_SetStorageBufferData(context, storage_buffer, size, data, buffer_usage);
    }

    // Updates part of a buffer without changing its size. Offset and size must be multiples of 4
    // and the range must lie inside the buffer; otherwise an error is logged and nothing is
    // written.
    void SetStorageBufferSubData(HContext context, HStorageBuffer storage_buffer, uint32_t offset, uint32_t size, const void* data)
    {
        if (size == 0 || (size % 4) != 0 || (offset % 4) != 0)
        {
            qeLogError("SetStorageBufferSubData: offset %u and size %u must be multiples of 4 and the size non-zero.", offset, size);
            return;
        }
        uint32_t buffer_size = g_functions.m_GetStorageBufferSize(context, storage_buffer);
        // Written with a subtraction because offset + size can wrap: 4294967292 + 8 gives 4 in 32
        // bits and would seem to fit. The first test guarantees that the subtraction itself does
        // not wrap. For a buffer of 16 bytes and offset 12 there are 4 bytes left, so a size of 4
        // passes and 8 is refused.
        if (offset > buffer_size || size > buffer_size - offset)
        {
            qeLogError("SetStorageBufferSubData: %u bytes at offset %u do not fit a buffer of %u bytes.", size, offset, buffer_size);
            return;
        }
        g_functions.m_SetStorageBufferSubData(context, storage_buffer, offset, size, data);
    }

    uint32_t GetStorageBufferSize(HContext context, HStorageBuffer storage_buffer)
    {
        return g_functions.m_GetStorageBufferSize(context, storage_buffer);
    }

    void EnableStorageBuffer(HContext context, HStorageBuffer storage_buffer, uint32_t set, uint32_t binding)
    {
        // An out-of-range slot is logged and dropped, so whatever was bound before stays bound.
        if (set >= MAX_STORAGE_BUFFER_SETS || binding >= MAX_STORAGE_BUFFER_BINDINGS)
        {
            qeLogError("EnableStorageBuffer: set %u must be below %u and binding %u below %u.",
                       set, MAX_STORAGE_BUFFER_SETS, binding, MAX_STORAGE_BUFFER_BINDINGS);
            return;
        }
        // Binding goes before set in the device table, the reverse of the public parameter order,
        // as for uniform buffers.
        g_functions.m_EnableStorageBuffer(context, storage_buffer, binding, set);
    }

    void DisableStorageBuffer(HContext context, HStorageBuffer storage_buffer)
    {
        g_functions.m_DisableStorageBuffer(context, storage_buffer);
    }

    // ---------------------------------------------------------------------
    // Vertex declarations and drawing

    HVertexDeclaration NewVertexDeclaration(HContext context, HVertexStreamDeclaration stream_declaration)
    {
        return g_functions.m_NewVertexDeclaration(context, stream_declaration);
    }

    HVertexDeclaration NewVertexDeclarationWithStride(HContext context, HVertexStreamDeclaration stream_declaration, uint32_t stride)
    {
        return g_functions.m_NewVertexDeclarationWithStride(context, stream_declaration, stride);
    }

    void EnableVertexDeclaration(HContext context, HVertexDeclaration vertex_declaration, uint32_t binding_index, uint32_t base_offset, HProgram program)
    {
        g_functions.m_EnableVertexDeclaration(context, vertex_declaration, binding_index, base_offset, program);
    }

    void DisableVertexDeclaration(HContext context, HVertexDeclaration vertex_declaration)
    {
        g_functions.m_DisableVertexDeclaration(context, vertex_declaration);
    }

    void EnableVertexBuffer(HContext context, HVertexBuffer vertex_buffer, uint32_t binding_index)
    {
        g_functions.m_EnableVertexBuffer(context, vertex_buffer, binding_index);
    }

    void DisableVertexBuffer(HContext context, HVertexBuffer vertex_buffer)
    {
        g_functions.m_DisableVertexBuffer(context, vertex_buffer);
    }

    void DrawElements(HContext context, PrimitiveType prim_type, uint32_t first, uint32_t count, Type type, HIndexBuffer index_buffer, uint32_t instance_count)
    {
        g_functions.m_DrawElements(context, prim_type, first, count, type, index_buffer, instance_count);
    }

    void Draw(HContext context, PrimitiveType prim_type, uint32_t first, uint32_t count, uint32_t instance_count)
    {
        g_functions.m_Draw(context, prim_type, first, count, instance_count);
    }

    void DispatchCompute(HContext context, uint32_t group_count_x, uint32_t group_count_y, uint32_t group_count_z)
    {
        g_functions.m_DispatchCompute(context, group_count_x, group_count_y, group_count_z);
    }

    // ---------------------------------------------------------------------
    // Programs and constants

    HProgram NewProgram(HContext context, ShaderDesc* ddf, char* error_buffer, uint32_t error_buffer_size)
    {
        return g_functions.m_NewProgram(context, ddf, error_buffer, error_buffer_size);
    }

    void DeleteProgram(HContext context, HProgram program)
    {
        g_functions.m_DeleteProgram(context, program);
    }

    ShaderLanguage GetProgramLanguage(HProgram program)
    {
        return g_functions.m_GetProgramLanguage(program);
    }

    bool IsShaderLanguageSupported(HContext context, ShaderLanguage language, ShaderStage shader_stage)
    {
        return g_functions.m_IsShaderLanguageSupported(context, language, shader_stage);
    }

    void EnableProgram(HContext context, HProgram program)
    {
        g_functions.m_EnableProgram(context, program);
    }

    void DisableProgram(HContext context)
    {
        g_functions.m_DisableProgram(context);
    }

    bool ReloadProgram(HContext context, HProgram program, ShaderDesc* ddf, char* error_buffer, uint32_t error_buffer_size)
    {
        return g_functions.m_ReloadProgram(context, program, ddf, error_buffer, error_buffer_size);
    }

    uint32_t GetAttributeCount(HProgram program)
    {
        return g_functions.m_GetAttributeCount(program);
    }

    void GetAttribute(HProgram program, uint32_t index, uint64_t* name_hash, Type* type, uint32_t* element_count, uint32_t* num_values, int32_t* location)
    {
        g_functions.m_GetAttribute(program, index, name_hash, type, element_count, num_values, location);
    }

    void SetConstantV4(HContext context, const qeVMath::Vector4* data, int32_t count, HUniformLocation base_location)
    {
        g_functions.m_SetConstantV4(context, data, count, base_location);
    }

    void SetConstantM4(HContext context, const qeVMath::Matrix4* data, int32_t count, HUniformLocation base_location)
    {
        g_functions.m_SetConstantM4(context, data, count, base_location);
    }

    void SetSampler(HContext context, HUniformLocation location, int32_t unit)
    {
        g_functions.m_SetSampler(context, location, unit);
    }

    void SetViewport(HContext context, int32_t x, int32_t y, int32_t width, int32_t height)
    {
        g_functions.m_SetViewport(context, x, y, width, height);
    }

    // ---------------------------------------------------------------------
    // Render state

    void EnableState(HContext context, State state)
    {
        g_functions.m_EnableState(context, state);
    }

    void DisableState(HContext context, State state)
    {
        g_functions.m_DisableState(context, state);
    }

    void SetBlendFunc(HContext context, BlendFactor source_factor, BlendFactor destination_factor)
    {
        g_functions.m_SetBlendFunc(context, source_factor, destination_factor);
    }

    void SetBlendFuncSeparate(HContext context, BlendFactor source_color, BlendFactor destination_color, BlendFactor source_alpha, BlendFactor destination_alpha)
    {
        g_functions.m_SetBlendFuncSeparate(context, source_color, destination_color, source_alpha, destination_alpha);
    }

    void SetBlendEquationSeparate(HContext context, BlendEquation color, BlendEquation alpha)
    {
        g_functions.m_SetBlendEquationSeparate(context, color, alpha);
    }

    void SetColorMask(HContext context, bool red, bool green, bool blue, bool alpha)
    {
        g_functions.m_SetColorMask(context, red, green, blue, alpha);
    }

    void SetDepthMask(HContext context, bool enable_mask)
    {
        g_functions.m_SetDepthMask(context, enable_mask);
    }

    void SetDepthFunc(HContext context, CompareFunc func)
    {
        g_functions.m_SetDepthFunc(context, func);
    }

    void SetScissor(HContext context, int32_t x, int32_t y, int32_t width, int32_t height)
    {
        g_functions.m_SetScissor(context, x, y, width, height);
    }

    void SetStencilMask(HContext context, uint32_t mask)
    {
        g_functions.m_SetStencilMask(context, mask);
    }

    void SetStencilFunc(HContext context, CompareFunc func, uint32_t ref, uint32_t mask)
    {
        g_functions.m_SetStencilFunc(context, func, ref, mask);
    }

    void SetStencilFuncSeparate(HContext context, FaceType face_type, CompareFunc func, uint32_t ref, uint32_t mask)
    {
        g_functions.m_SetStencilFuncSeparate(context, face_type, func, ref, mask);
    }

    void SetStencilOp(HContext context, StencilOp sfail, StencilOp dpfail, StencilOp dppass)
    {
        g_functions.m_SetStencilOp(context, sfail, dpfail, dppass);
    }

    void SetStencilOpSeparate(HContext context, FaceType face_type, StencilOp sfail, StencilOp dpfail, StencilOp dppass)
    {
        g_functions.m_SetStencilOpSeparate(context, face_type, sfail, dpfail, dppass);
    }

    void SetCullFace(HContext context, FaceType face_type)
    {
        g_functions.m_SetCullFace(context, face_type);
    }

    void SetFaceWinding(HContext context, FaceWinding face_winding)
    {
        g_functions.m_SetFaceWinding(context, face_winding);
    }

    void SetPolygonOffset(HContext context, float factor, float units)
    {
        g_functions.m_SetPolygonOffset(context, factor, units);
    }

    // Assigns the fields one by one, so the caller need not clear the structure first. The values
    // describe opaque drawing with all colour channels and depth written, and with the depth,
    // stencil, scissor, blend and cull stages switched off.
    void GetDefaultPipelineState(PipelineState* state)
    {
        state->m_WriteColorMask           = 0xF;
        state->m_WriteDepth               = 1;
        state->m_Bit5                     = 1;
        state->m_Bits6To7                 = 0;
        state->m_DepthTestEnabled         = 0;
        // Has no effect while the depth test is off; it is the comparison that applies once a
        // caller enables only the test.
        state->m_DepthTestFunc            = COMPARE_FUNC_LESS;
        state->m_StencilEnabled           = 0;
        state->m_ScissorEnabled           = 0;
        state->m_StencilFrontOpFail       = STENCIL_OP_KEEP;
        state->m_StencilFrontOpPass       = STENCIL_OP_KEEP;
        state->m_StencilFrontOpDepthFail  = STENCIL_OP_KEEP;
        // With the test always passing and every operation set to keep, switching on the stencil
        // test alone neither rejects pixels nor changes the stencil buffer.
        state->m_StencilFrontTestFunc     = COMPARE_FUNC_ALWAYS;
        state->m_StencilBackOpFail        = STENCIL_OP_KEEP;
        state->m_StencilBackOpPass        = STENCIL_OP_KEEP;
        state->m_StencilBackOpDepthFail   = STENCIL_OP_KEEP;
        state->m_StencilBackTestFunc      = COMPARE_FUNC_ALWAYS;
        state->m_StencilWriteMask         = 0xFF;
        state->m_StencilCompareMask       = 0xFF;
        state->m_StencilReference         = 0;
        state->m_BlendEnabled             = 0;
        // Harmless while blending is off. A caller that enables blending must set factors as well,
        // because zero times source plus zero times destination gives zero for every pixel.
        state->m_BlendSrcFactor           = BLEND_FACTOR_ZERO;
        state->m_BlendDstFactor           = BLEND_FACTOR_ZERO;
        state->m_BlendSrcFactorAlpha      = BLEND_FACTOR_ZERO;
        state->m_BlendDstFactorAlpha      = BLEND_FACTOR_ZERO;
        state->m_BlendEquationColor       = BLEND_EQUATION_ADD;
        state->m_BlendEquationAlpha       = BLEND_EQUATION_ADD;
        state->m_CullFaceEnabled          = 0;
        state->m_CullFaceType             = FACE_TYPE_BACK;
        state->m_FaceWinding              = FACE_WINDING_CCW;
        state->m_PolygonOffsetFillEnabled = 0;
    }

    // Changes the on/off field of one state in a stored pipeline state and makes no device call.
    // The comparison functions, factors and other settings belonging to that state are left alone.
    void SetPipelineStateValue(PipelineState& state, State state_type, uint8_t value)
    {
        // Reduces any non-zero value to 1, because a value such as 2 would lose its set bit when
        // stored in a one-bit field and read as off.
        uint64_t bit = value ? 1 : 0;
        switch (state_type)
        {
            case STATE_DEPTH_TEST:          state.m_DepthTestEnabled = bit; break;
            case STATE_SCISSOR_TEST:        state.m_ScissorEnabled = bit; break;
            case STATE_STENCIL_TEST:        state.m_StencilEnabled = bit; break;
            case STATE_BLEND:               state.m_BlendEnabled = bit; break;
            case STATE_CULL_FACE:           state.m_CullFaceEnabled = bit; break;
            case STATE_POLYGON_OFFSET_FILL: state.m_PolygonOffsetFillEnabled = bit; break;
            default:
                // States reach here from render scripts: refuse, do not abort.
                qeLogError("EnableState: State not supported (%u).", (uint32_t)state_type);
                // The pipeline state is unchanged after a refused value.
                break;
        }
    }

    // ---------------------------------------------------------------------
    // Read-back

    void ReadPixels(HContext context, int32_t x, int32_t y, int32_t width, int32_t height, void* buffer, uint32_t buffer_size)
    {
        g_functions.m_ReadPixels(context, x, y, width, height, buffer, buffer_size);
    }

    // ---------------------------------------------------------------------
    // The base context

    Context::Context()
        : m_DeviceLimits()
        , m_ApiVersionMajor(0)
        , m_ApiVersionMinor(0)
        , m_Window(0)
        , m_AssetHandleContainerMutex(0)
        , m_TextureFormatSupport(0)
        , m_DefaultTextureMinFilter(TEXTURE_FILTER_DEFAULT)
        , m_DefaultTextureMagFilter(TEXTURE_FILTER_DEFAULT)
        , m_ContextFeatures(0)
        , m_Width(0)
        , m_Height(0)
        , m_VerifyGraphicsCalls(0)
        , m_PrintDeviceInfo(0)
        , m_JobContext(0)
        , m_DeleteContextRequested(0)
    {
    }

    // Copies the settings shared by all back ends into a context that has already been
    // constructed. The bits for the plain texture formats are added with an OR, so support bits
    // that are already set survive. The mutex for asset handles is not created here.
    void InitializeBaseContext(Context* context, const ContextParams& params)
    {
        context->m_Window                  = params.m_Window;
        context->m_JobContext              = params.m_JobContext;
        context->m_Width                   = params.m_Width;
        context->m_Height                  = params.m_Height;
        context->m_VerifyGraphicsCalls     = params.m_VerifyGraphicsCalls;
        context->m_PrintDeviceInfo         = params.m_PrintDeviceInfo;
        // A zero filter means the caller made no choice and is replaced by linear filtering, so
        // the stored defaults are not zero after this.
        context->m_DefaultTextureMinFilter = params.m_DefaultTextureMinFilter ? params.m_DefaultTextureMinFilter : TEXTURE_FILTER_LINEAR;
        context->m_DefaultTextureMagFilter = params.m_DefaultTextureMagFilter ? params.m_DefaultTextureMagFilter : TEXTURE_FILTER_LINEAR;
        // Every device creates the plain formats.
        for (uint32_t f = TEXTURE_FORMAT_LUMINANCE; f <= TEXTURE_FORMAT_RGBA_16BPP; ++f)
            context->m_TextureFormatSupport |= 1ULL << f;
        // Clears the flag that RequestDeleteContext raises; nothing else here lowers it. It is
        // accessed atomically throughout because other threads may poll it while the context is
        // being shut down.
        __atomic_store_n(&context->m_DeleteContextRequested, 0, __ATOMIC_SEQ_CST);
    }

    // Counterpart of InitializeBaseContext; it frees what the base context holds but not the
    // context object itself. Uploads should have been drained before, as ReleaseWindowResources
    // does, because the upload state is reset here.
    void FinalizeBaseContext(Context* context)
    {
        ResetSetTextureAsyncState(context->m_SetTextureAsyncState);
        // The mutex may be missing, as neither the constructor nor InitializeBaseContext makes
        // one. Setting the field to zero after destroying it keeps a second call from destroying
        // it twice.
        if (context->m_AssetHandleContainerMutex)
        {
            qeMutex::Destroy(context->m_AssetHandleContainerMutex);
            context->m_AssetHandleContainerMutex = 0;
        }
    }

    // Only raises a flag and returns at once; waiting for running work is left to the caller, as
    // in ReleaseWindowResources. Repeated calls just store 1 again, which happens when window
    // resources are released before the context is deleted. The context must not be null.
    void RequestDeleteContext(Context* context)
    {
        __atomic_store_n(&context->m_DeleteContextRequested, 1, __ATOMIC_SEQ_CST);
    }

    bool IsDeleteContextRequested(Context* context)
    {
        return __atomic_load_n(&context->m_DeleteContextRequested, __ATOMIC_SEQ_CST) != 0;
    }

    // ---------------------------------------------------------------------
    // Profiler properties

    uint32_t GetGraphicsProfileProperty()
    {
        // A function-local static is initialised on the first call only, and the language makes
        // that safe between threads, so the property is registered once however many callers there
        // are.
        static const uint32_t property = qeProfile::RegisterGroupProperty("rmtp_Graphics");
        return property;
    }

    uint32_t GetDrawCallsProfileProperty()
    {
        // The comma operator runs the group's getter first and discards its result, so the
        // "rmtp_Graphics" group is registered before this counter whichever getter is called
        // first.
        static const uint32_t property = (GetGraphicsProfileProperty(), qeProfile::RegisterUIntProperty("rmtp_DrawCalls"));
        return property;
    }

    uint32_t GetDispatchCallsProfileProperty()
    {
        static const uint32_t property = (GetGraphicsProfileProperty(), qeProfile::RegisterUIntProperty("rmtp_DispatchCalls"));
        return property;
    }

    // Fetched once at program start, as the draw paths expect them to exist.
    [[maybe_unused]] static const uint32_t g_DrawCallsProperty     = GetDrawCallsProfileProperty();
    // The value is not read here: initialising the variable is what calls the getter and registers
    // the property during static initialisation. Another source file's initialiser may call the
    // getter earlier without harm, as the static inside it is set up on first use.
    [[maybe_unused]] static const uint32_t g_DispatchCallsProperty = GetDispatchCallsProfileProperty();
}
