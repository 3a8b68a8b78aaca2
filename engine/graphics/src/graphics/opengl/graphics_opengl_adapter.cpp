// The OpenGL adapter: its registration record, the fill function that
// writes the back end's operations into the 95 device slots, and the small
// window and loop operations.
#include <graphics/opengl/graphics_opengl_private.h>

#include <qesdk/platform/window.h>

namespace qeGraphics
{
    // One record with static lifetime serves the whole process. Its address is what identifies
    // this back end in the adapter list, so it must not become a local or a temporary.
    static GraphicsAdapter g_OpenGLAdapter(ADAPTER_FAMILY_OPENGL);

    // The answer is fixed: no driver is probed and no context is created here. A true result
    // therefore says nothing about whether OpenGLNewContext will succeed.
    bool OpenGLIsSupported()
    {
        return true;
    }

    // Hands out whatever the shared g_OpenGLContext holds at the moment of the call, null
    // included, as an opaque handle. The window functions below cast such a handle back to
    // OpenGLContext.
    HContext OpenGLGetContext()
    {
        return (HContext) g_OpenGLContext;
    }

    // Registering twice (a second run of the engine's registration list)
    // must not link the record to itself.
    void RegisterOpenGLAdapter()
    {
        // The match is by address, not by family. With two adapters listed and this one at index
        // 1, index 0 fails to match, index 1 matches and the function returns without adding. With
        // an empty list the loop body never runs and the record is added.
        for (uint32_t i = 0; i < GetNumAdapters(); ++i)
        {
            if (GetAdapter(i) == &g_OpenGLAdapter)
                return;
        }
        // The three functions are passed as pointers, not as results, so the table and the current
        // context can be asked for later, after the global context has changed.
        AddAdapter(&g_OpenGLAdapter, OpenGLIsSupported, FillOpenGLDeviceTable, OpenGLGetContext, 2);
    }

    qePlatform::HWindow OpenGLGetWindow(HContext context)
    {
        // The handle must not be null, because the next line reads through it.
        QE_ASSERT(context);
        return ((OpenGLContext*) context)->m_BaseContext.m_Window;
    }

    // Ignores the context and reports 0 for every window, so a caller must not divide by the
    // result or use it as a scale.
    uint32_t OpenGLGetDisplayDpi(HContext)
    {
        return 0;
    }

    // Changes both the size kept in the context and the window itself. If the window is not open,
    // neither changes.
    void OpenGLResizeWindow(HContext _context, uint32_t width, uint32_t height)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        qePlatform::HWindow window = context->m_BaseContext.m_Window;
        if (!qePlatform::GetWindowStateParam(window, qePlatform::WINDOW_STATE_OPENED))
            return;
        // The stored size is updated before the platform call, so code that reads the context
        // during that call already sees the new values.
        context->m_BaseContext.m_Width = width;
        context->m_BaseContext.m_Height = height;
        qePlatform::SetWindowSize(window, width, height);
    }

    // Unlike OpenGLResizeWindow, this does not write m_Width and m_Height. With 800x600 stored, a
    // request for 1024x768 goes to the window while this function leaves 800x600 in the context.
    void OpenGLSetWindowSize(HContext _context, uint32_t width, uint32_t height)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        qePlatform::HWindow window = context->m_BaseContext.m_Window;
        if (qePlatform::GetWindowStateParam(window, qePlatform::WINDOW_STATE_OPENED))
            qePlatform::SetWindowSize(window, width, height);
    }

    // Blocks the caller until is_running returns false. The test comes before each step, so
    // answers of true, true, false give two steps, and an immediate false gives none. There is no
    // wait between steps here; any pacing has to come from the callbacks.
    void OpenGLRunApplicationLoop(void* user_data, WindowStepMethod step_method, WindowIsRunning is_running)
    {
        while (is_running(user_data))
            step_method(user_data);
    }

    // Does nothing, but gives the slot a callable address, so it can be called without a null
    // test.
    void OpenGLFinalize()
    {
    }

    // Makes no GL call, so any state left by OpenGLEnableVertexBuffer stays as it is.
    void OpenGLDisableVertexBuffer(HContext, HVertexBuffer)
    {
    }

    uint32_t OpenGLReservedQuery(HContext)
    {
        return 0;
    }

    // Works on a copy of the table, so the caller must use the returned value. Only addresses are
    // stored and no GL call is made, so no context is needed yet. A slot added to DeviceTable but
    // not assigned here keeps whatever value came in, with no compile error.
    DeviceTable FillOpenGLDeviceTable(DeviceTable table)
    {
        table.m_NewContext = OpenGLNewContext;
        table.m_DeleteContext = OpenGLDeleteContext;
        table.m_Finalize = OpenGLFinalize;
        table.m_ReleaseWindowResources = OpenGLReleaseWindowResources;
        table.m_GetWindow = OpenGLGetWindow;
        table.m_GetDisplayDpi = OpenGLGetDisplayDpi;
        table.m_ResizeWindow = OpenGLResizeWindow;
        table.m_SetWindowSize = OpenGLSetWindowSize;
        table.m_BeginFrame = OpenGLBeginFrame;
        table.m_Flip = OpenGLFlip;
        table.m_Clear = OpenGLClear;
        table.m_NewVertexBuffer = OpenGLNewVertexBuffer;
        table.m_DeleteVertexBuffer = OpenGLDeleteVertexBuffer;
        table.m_SetVertexBufferData = OpenGLSetVertexBufferData;
        table.m_SetVertexBufferSubData = OpenGLSetVertexBufferSubData;
        table.m_GetMaxElementsVertices = OpenGLGetMaxElementsVertices;
        table.m_NewIndexBuffer = OpenGLNewIndexBuffer;
        table.m_DeleteIndexBuffer = OpenGLDeleteIndexBuffer;
        table.m_SetIndexBufferData = OpenGLSetIndexBufferData;
        table.m_SetIndexBufferSubData = OpenGLSetIndexBufferSubData;
        table.m_IsIndexBufferFormatSupported = OpenGLIsIndexBufferFormatSupported;
        table.m_ReservedQuery = OpenGLReservedQuery;
        table.m_NewVertexDeclaration = OpenGLNewVertexDeclaration;
        table.m_NewVertexDeclarationWithStride = OpenGLNewVertexDeclarationWithStride;
        table.m_EnableVertexDeclaration = OpenGLEnableVertexDeclaration;
        table.m_DisableVertexDeclaration = OpenGLDisableVertexDeclaration;
        table.m_EnableVertexBuffer = OpenGLEnableVertexBuffer;
        table.m_DisableVertexBuffer = OpenGLDisableVertexBuffer;
        table.m_DrawElements = OpenGLDrawElements;
        table.m_Draw = OpenGLDraw;
        // Slots are filled without asking the driver, so a non-null entry does not show that the
        // feature is available.
        table.m_DispatchCompute = OpenGLDispatchCompute;
        table.m_NewProgram = OpenGLNewProgram;
        table.m_DeleteProgram = OpenGLDeleteProgram;
        table.m_GetProgramLanguage = OpenGLGetProgramLanguage;
        table.m_IsShaderLanguageSupported = OpenGLIsShaderLanguageSupported;
        table.m_EnableProgram = OpenGLEnableProgram;
        table.m_DisableProgram = OpenGLDisableProgram;
        table.m_ReloadProgram = OpenGLReloadProgram;
        table.m_GetAttributeCount = OpenGLGetAttributeCount;
        table.m_GetAttribute = OpenGLGetAttribute;
        table.m_SetConstantV4 = OpenGLSetConstantV4;
        table.m_SetConstantM4 = OpenGLSetConstantM4;
        table.m_SetSampler = OpenGLSetSampler;
        table.m_SetViewport = OpenGLSetViewport;
        table.m_EnableState = OpenGLEnableState;
        table.m_DisableState = OpenGLDisableState;
        table.m_SetBlendFunc = OpenGLSetBlendFunc;
        table.m_SetBlendFuncSeparate = OpenGLSetBlendFuncSeparate;
        table.m_SetBlendEquationSeparate = OpenGLSetBlendEquationSeparate;
        table.m_SetColorMask = OpenGLSetColorMask;
        table.m_SetDepthMask = OpenGLSetDepthMask;
        table.m_SetDepthFunc = OpenGLSetDepthFunc;
        table.m_SetScissor = OpenGLSetScissor;
        table.m_SetStencilMask = OpenGLSetStencilMask;
        table.m_SetStencilFunc = OpenGLSetStencilFunc;
        table.m_SetStencilFuncSeparate = OpenGLSetStencilFuncSeparate;
        table.m_SetStencilOp = OpenGLSetStencilOp;
        table.m_SetStencilOpSeparate = OpenGLSetStencilOpSeparate;
        table.m_SetCullFace = OpenGLSetCullFace;
        table.m_SetFaceWinding = OpenGLSetFaceWinding;
        table.m_SetPolygonOffset = OpenGLSetPolygonOffset;
        table.m_NewRenderTarget = OpenGLNewRenderTarget;
        table.m_DeleteRenderTarget = OpenGLDeleteRenderTarget;
        table.m_SetRenderTarget = OpenGLSetRenderTarget;
        table.m_SetRenderTargetSize = OpenGLSetRenderTargetSize;
        table.m_NewTexture = OpenGLNewTexture;
        table.m_DeleteTexture = OpenGLDeleteTexture;
        table.m_SetTexture = OpenGLSetTexture;
        table.m_SetTextureAsync = OpenGLSetTextureAsync;
        table.m_SetTextureParams = OpenGLSetTextureParams;
        table.m_EnableTexture = OpenGLEnableTexture;
        table.m_DisableTexture = OpenGLDisableTexture;
        table.m_GetMaxTextureSize = OpenGLGetMaxTextureSize;
        table.m_ReadPixels = OpenGLReadPixels;
        table.m_RunApplicationLoop = OpenGLRunApplicationLoop;
        table.m_GetTextureHandle = OpenGLGetTextureHandle;
        table.m_IsExtensionSupported = OpenGLIsExtensionSupported;
        table.m_GetNumSupportedExtensions = OpenGLGetNumSupportedExtensions;
        table.m_GetSupportedExtension = OpenGLGetSupportedExtension;
        table.m_GetPipelineState = OpenGLGetPipelineState;
        table.m_InvalidateGraphicsHandles = OpenGLInvalidateGraphicsHandles;
        table.m_GetViewport = OpenGLGetViewport;
        table.m_NewUniformBuffer = OpenGLNewUniformBuffer;
        table.m_DeleteUniformBuffer = OpenGLDeleteUniformBuffer;
        table.m_SetUniformBuffer = OpenGLSetUniformBuffer;
        table.m_EnableUniformBuffer = OpenGLEnableUniformBuffer;
        table.m_DisableUniformBuffer = OpenGLDisableUniformBuffer;
        table.m_NewStorageBuffer = OpenGLNewStorageBuffer;
        table.m_DeleteStorageBuffer = OpenGLDeleteStorageBuffer;
        table.m_SetStorageBufferData = OpenGLSetStorageBufferData;
        table.m_SetStorageBufferSubData = OpenGLSetStorageBufferSubData;
        table.m_GetStorageBufferSize = OpenGLGetStorageBufferSize;
        table.m_EnableStorageBuffer = OpenGLEnableStorageBuffer;
        table.m_DisableStorageBuffer = OpenGLDisableStorageBuffer;
        // The public SetSwapInterval sets the window's interval by itself.
        table.m_SetSwapInterval = 0;
        // Of the 95 slots, 94 now hold functions and m_SetSwapInterval alone is null, so that one
        // must not be called through the table.
        return table;
    }
}
