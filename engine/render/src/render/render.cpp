// The render context: creation, deletion, accessors and the per-frame calls.
#include "render_private.h"

#include <qesdk/graphics/graphics_adapter.h>
#include <qesdk/render/debug_renderer.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/ylib/log.h>

namespace qeRender
{
    using namespace qeVMath;

    // One name serves every context: NewRenderContext creates the socket under it and
    // DeleteRenderContext destroys it.
    static const char* RENDER_SOCKET_NAME = "@render";

    // Returns string literals, which callers must not free. There is no default case, so a value
    // outside the listed ones leaves the switch and gives "RESULT_UNKNOWN".
    const char* ResultToString(Result result)
    {
        switch (result)
        {
        case RESULT_OK:               return "RESULT_OK";
        case RESULT_INVALID_CONTEXT:  return "RESULT_INVALID_CONTEXT";
        case RESULT_OUT_OF_RESOURCES: return "RESULT_OUT_OF_RESOURCES";
        case RESULT_TYPE_MISMATCH:    return "RESULT_TYPE_MISMATCH";
        }
        return "RESULT_UNKNOWN";
    }

    // Null pointers and zero sizes are usable defaults: NewRenderContext skips the script world
    // without a script context.
    RenderContextParams::RenderContextParams()
    {
        m_ScriptContext = 0;
        m_SystemFontMap = 0;
        m_DebugShaderData = 0;
        m_MaxDrawCalls = 0;
        m_DebugShaderDataSize = 0;
        m_MaxCharacters = 0;
        // m_MaxBatches is left to the caller.
        m_CommandBufferSize = 1024;
        m_MaxDebugVertexCount = 0;
    }

    // ------------------------------------------------------------------
    // View and projection

    static void UpdateDerivedMatrices(RenderContext* rc)
    {
        // Remaps clip depth -1..1 to 0..1: z' = 0.5 z + 0.5 w.
        Matrix4 z;
        // Only the two z terms are written, so the remap relies on a default Matrix4 being the
        // identity, which passes x, y and w through. With w = 2, a clip z of -2 becomes 0 and a z
        // of 2 becomes 2.
        z.m_Col[2].z = 0.5f;
        z.m_Col[3].z = 0.5f;
        // The order matters, since the last product reads the m_ViewProj computed here.
        rc->m_ViewProj = MultiplyMatrix4(rc->m_Projection, rc->m_View);
        rc->m_ProjectionZeroToOne = MultiplyMatrix4(z, rc->m_Projection);
        rc->m_ViewProjZeroToOne = MultiplyMatrix4(z, rc->m_ViewProj);
    }

    // Rebuilds the derived matrices at once, so they never lag behind the view. Code that writes
    // m_View directly has to call UpdateDerivedMatrices itself.
    void SetViewMatrix(HRenderContext rc, const Matrix4& view)
    {
        rc->m_View = view;
        UpdateDerivedMatrices(rc);
    }

    void SetProjectionMatrix(HRenderContext rc, const Matrix4& projection)
    {
        rc->m_Projection = projection;
        UpdateDerivedMatrices(rc);
    }

    // ------------------------------------------------------------------
    // Creation and deletion

    HRenderContext NewRenderContext(qeGraphics::HContext graphics_context, const RenderContextParams& params)
    {
        RenderContext* rc = new RenderContext;

        rc->m_RenderListener = 0;
        rc->m_ContextEventHandler = 0;
        rc->m_ScriptWorld = 0;
        rc->m_CulledFrustumHash = 0;
        rc->m_ListVisibility = LIST_VISIBILITY_UNKNOWN;

        rc->m_RenderObjects.SetCapacity(params.m_MaxDrawCalls);
        rc->m_RenderObjects.SetSize(0);

        rc->m_GraphicsContext = graphics_context;
        rc->m_ConstantBufferPoolPosition = 0;
        rc->m_SystemFontMap = params.m_SystemFontMap;
        rc->m_Material = 0;
        rc->m_CurrentRenderCamera = 0;

        // The derived matrices are computed from the defaults too, so they can be read before
        // either setter is called.
        rc->m_View = Matrix4();
        rc->m_Projection = Matrix4();
        UpdateDerivedMatrices(rc);

        rc->m_Time = 0.0f;
        rc->m_FrameTime = 0.0f;
        rc->m_ComputeProgram = 0;

        rc->m_ScriptContext = params.m_ScriptContext;
        InitializeRenderScriptContext(rc->m_RenderScriptContext, graphics_context, params.m_ScriptContext, params.m_CommandBufferSize);
        InitializeRenderScriptCameraModule(rc, params.m_ScriptContext);
        if (params.m_ScriptContext)
            rc->m_ScriptWorld = qeScript::NewScriptWorld(params.m_ScriptContext);

        InitTextContext(rc, params.m_MaxCharacters, params.m_MaxBatches);

        // This assignment wipes any flag set by the initialisers above. Steps that need to set
        // flags, such as the light setup, belong after it.
        rc->m_Flags = 0;
        qeGraphics::AdapterFamily family = qeGraphics::GetInstalledAdapterFamily();
        // The range test depends on the order of the enum: any family declared between Vulkan and
        // Metal also gets both flags. The adapter must be installed before the context is created.
        if (family >= qeGraphics::ADAPTER_FAMILY_VULKAN && family <= qeGraphics::ADAPTER_FAMILY_METAL)
            rc->m_Flags |= RENDER_CONTEXT_FLAG_MULTI_BUFFERING | RENDER_CONTEXT_FLAG_DEPTH_ZERO_TO_ONE;

        rc->m_RenderListDispatch.SetCapacity(255);

        SetGraphicsContextEventHandler(rc, OnGraphicsContextEvent);

        InitializeLightState(rc);
        InitializeLights(rc, 0);

        // Without shader data (the engine passes none) the debug renderer
        // stays uninitialised and its calls do nothing.
        if (params.m_DebugShaderData && params.m_DebugShaderDataSize)
            InitializeDebugRenderer(rc, params.m_MaxDebugVertexCount, params.m_DebugShaderData, params.m_DebugShaderDataSize);

        // The result is read only by the assert; the void cast avoids an unused-variable warning
        // where asserts compile to nothing.
        qeMessage::Result r = qeMessage::CreateSocket(RENDER_SOCKET_NAME, &rc->m_Socket);
        QE_ASSERT(r == qeMessage::RESULT_OK);
        (void) r;
        return rc;
    }

    // Releases what waited for the frame's draw. A release may retire more
    // (a material's last reference taking its program): that is released
    // in the same pass.
    static void ReleaseRetired(RenderContext* rc)
    {
        // Callers clear DRAWING_FRAME first, so a nested RetireAfterFrame runs its release
        // directly instead of queueing it. Size() is still read again on each step, so an entry
        // added to the list during the loop would be reached as well.
        for (uint32_t i = 0; i < rc->m_Retired.Size(); ++i)
        {
            // Copied by value, because a Push that grows the array during the release would leave
            // a reference dangling.
            Retired retired = rc->m_Retired[i];
            retired.m_Release(retired.m_UserData);
        }
        rc->m_Retired.SetSize(0);
    }

    // Outside a frame the release runs before this returns, so the caller must not touch user_data
    // afterwards. During a frame it waits for ClearRenderObjects, the next ResetRenderList or
    // DeleteRenderContext, whichever comes first.
    void RetireAfterFrame(HRenderContext rc, RetiredFn release, void* user_data)
    {
        if (!(rc->m_Flags & RENDER_CONTEXT_FLAG_DRAWING_FRAME))
        {
            release(user_data);
            return;
        }
        // Push needs spare capacity, so a full list grows by eight: with 8 of 8 slots used, the
        // ninth entry raises the capacity to 16.
        if (rc->m_Retired.Full())
            rc->m_Retired.OffsetCapacity(8);
        Retired retired = { release, user_data };
        rc->m_Retired.Push(retired);
    }

    Result DeleteRenderContext(HRenderContext rc, qeScript::HContext script_context)
    {
        if (!rc)
            return RESULT_INVALID_CONTEXT;
        // With the flag cleared before the drain, anything retired by the finalisers below is
        // released on the spot and cannot be left in a list that is about to be deleted.
        rc->m_Flags &= (uint16_t) ~RENDER_CONTEXT_FLAG_DRAWING_FRAME;
        ReleaseRetired(rc);
        if (rc->m_RenderListener)
            qeScript::DestroyCallback(rc->m_RenderListener);
        FinalizeRenderScriptContext(rc->m_RenderScriptContext, rc->m_GraphicsContext, script_context);
        FinalizeRenderScriptCameraModule();
        if (rc->m_ScriptWorld)
            qeScript::DeleteScriptWorld(rc->m_ScriptWorld);
        FinalizeLights(rc);
        FinalizeRenderCameras(rc);
        FinalizeDebugRenderer(rc);
        FinalizeTextContext(rc);
        // Walks the whole pool rather than stopping at m_ConstantBufferPoolPosition, since buffers
        // from busier earlier frames stay in it.
        for (uint32_t i = 0; i < rc->m_ConstantBufferPool.Size(); ++i)
            DeleteNamedConstantBuffer(rc->m_ConstantBufferPool[i]);
        qeMessage::DestroySocket(rc->m_Socket);
        delete rc;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------
    // Accessors

    qeGraphics::HContext GetGraphicsContext(HRenderContext rc)       { return rc->m_GraphicsContext; }
    // Gives the script context passed in at creation, not the m_RenderScriptContext member.
    qeScript::HContext   GetRenderScriptContext(HRenderContext rc)   { return rc->m_ScriptContext; }
    Material*            GetContextMaterial(HRenderContext rc)       { return rc->m_Material; }
    bool                 IsRenderingPaused(HRenderContext rc)        { return (rc->m_Flags & RENDER_CONTEXT_FLAG_RENDERING_PAUSED) != 0; }
    void                 SetSystemFontMap(HRenderContext rc, FontMap* font_map) { rc->m_SystemFontMap = font_map; }
    // Points into the context, so the contents change with the next SetViewMatrix and the pointer
    // dies with the context.
    const Matrix4*       GetViewMatrix(HRenderContext rc)            { return &rc->m_View; }
    const Matrix4*       GetViewProjectionMatrix(HRenderContext rc)  { return &rc->m_ViewProj; }
    uint16_t             GetRenderContextFlags(HRenderContext rc)    { return rc->m_Flags; }

    void SetRenderingPaused(HRenderContext rc, bool paused)
    {
        if (paused)
            rc->m_Flags |= RENDER_CONTEXT_FLAG_RENDERING_PAUSED;
        else
            rc->m_Flags &= (uint16_t) ~RENDER_CONTEXT_FLAG_RENDERING_PAUSED;
    }

    // ------------------------------------------------------------------
    // Per frame

    void SetFrameTime(HRenderContext rc, float time, float frame_time)
    {
        rc->m_Time = time;
        rc->m_FrameTime = frame_time;
        // Size() is used as a byte count, so this clears the whole array only while its elements
        // are one byte each.
        if (rc->m_LightInUse.Size())
            memset(rc->m_LightInUse.Begin(), 0, rc->m_LightInUse.Size());
        rc->m_Flags |= RENDER_CONTEXT_FLAG_LIGHTS_DIRTY;
    }

    void ResetRenderList(HRenderContext rc)
    {
        // A frame whose draw never ended (no ClearRenderObjects) is over too.
        rc->m_Flags &= (uint16_t) ~RENDER_CONTEXT_FLAG_DRAWING_FRAME;
        ReleaseRetired(rc);
        // Set only after the old releases have run. From here on, retired resources are queued,
        // because the new frame's list may still refer to them.
        rc->m_Flags |= RENDER_CONTEXT_FLAG_DRAWING_FRAME;
        rc->m_RenderList.SetSize(0);
        rc->m_RenderListSortIndices.SetSize(0);
        rc->m_RenderListDispatch.SetSize(0);
        rc->m_RenderListRanges.SetSize(0);
        rc->m_ListVisibility = LIST_VISIBILITY_UNKNOWN;
        // Rewinds the pool without freeing it. Buffers handed out last frame will be overwritten,
        // so their pointers must not be kept past this call.
        rc->m_ConstantBufferPoolPosition = 0;
    }

    void FlushPendingTexts(HRenderContext rc)
    {
        FlushTexts(rc, RENDER_ORDER_AFTER_WORLD);
    }

    Result ClearRenderObjects(HRenderContext rc)
    {
        rc->m_RenderObjects.SetSize(0);
        rc->m_Flags &= (uint16_t) ~RENDER_CONTEXT_FLAG_DRAWING_FRAME;
        ReleaseRetired(rc);
        ClearDebug(rc);
        // The number moves on first because ClearTextContext expects to run after the change.
        rc->m_TextContext.m_Frame++;
        ClearTextContext(rc);
        return RESULT_OK;
    }

    // The pool owns the returned buffer, so the caller must not delete it. A null source returns
    // null without using up a slot.
    NamedConstantBuffer* CopyConstantBufferForFrame(HRenderContext rc, const NamedConstantBuffer* source)
    {
        if (!source)
            return 0;
        uint32_t position = rc->m_ConstantBufferPoolPosition++;
        // Position never passes the pool's size, as both grow by one here. With two buffers in the
        // pool, the third call gets position 2, pushes a new buffer and then reads index 2.
        if (position == rc->m_ConstantBufferPool.Size())
        {
            if (rc->m_ConstantBufferPool.Full())
                rc->m_ConstantBufferPool.OffsetCapacity(16);
            rc->m_ConstantBufferPool.Push(NewNamedConstantBuffer());
        }
        NamedConstantBuffer* buffer = rc->m_ConstantBufferPool[position];
        CopyNamedConstantBuffer(buffer, source);
        return buffer;
    }

    // ------------------------------------------------------------------
    // Context events

    void SetGraphicsContextEventHandler(HRenderContext rc, ContextEventHandler handler)
    {
        // The OpenGL layer of this platform never loses its context, so the
        // handler is only remembered; a layer that does can call it.
        rc->m_ContextEventHandler = handler;
    }

    void OnGraphicsContextEvent(HRenderContext rc, ContextEvent event)
    {
        // Pausing and invalidating the handles come before the listener runs, so the script sees
        // the lost state. No event clears the pause here; SetRenderingPaused does.
        if (event == CONTEXT_EVENT_CONTEXT_LOST)
        {
            rc->m_Flags |= RENDER_CONTEXT_FLAG_RENDERING_PAUSED;
            if (rc->m_GraphicsContext)
                qeGraphics::InvalidateGraphicsHandles(rc->m_GraphicsContext);
        }
        qeScript::ScriptCallback* listener = rc->m_RenderListener;
        if (listener && qeScript::IsCallbackValid(listener))
        {
            lua_State* L = qeScript::GetCallbackLuaState(listener);
            QE_LUA_STACK_CHECK(L, 0);
            // Returning here passes the stack check only if a failed setup leaves the Lua stack as
            // it was.
            if (!qeScript::SetupCallback(listener))
                return;
            lua_pushinteger(L, (lua_Integer) event);
            // Two arguments, though only the event is pushed here: SetupCallback has already left
            // the function and its first argument on the stack.
            qeScript::PCall(L, 2, 0);
            qeScript::TeardownCallback(listener);
        }
    }
}
