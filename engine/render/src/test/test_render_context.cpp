// The render context: parameters, adapter flags, the "@render" socket, the
// per-frame calls, the per-frame constant buffer pool, what waits for a
// frame's draw and context events.
#include "test_render.h"

#include <qesdk/ylib/message.h>

using namespace qeRender;
using namespace qeRenderTest;

// Params are built here and passed to no context, so this checks the constructor alone. Of the
// fields compared, m_CommandBufferSize is the one that starts non-zero; a caller who sets nothing
// gets null pointers and limits of 0 for the rest.
TEST(RenderContextParams, ConstructorDefaults)
{
    RenderContextParams params;
    EXPECT_EQ(nullptr, params.m_ScriptContext);
    EXPECT_EQ(nullptr, params.m_SystemFontMap);
    EXPECT_EQ(nullptr, params.m_DebugShaderData);
    EXPECT_EQ(0u, params.m_MaxDrawCalls);
    EXPECT_EQ(0u, params.m_DebugShaderDataSize);
    EXPECT_EQ(0u, params.m_MaxCharacters);
    EXPECT_EQ(1024u, params.m_CommandBufferSize);
    EXPECT_EQ(0u, params.m_MaxDebugVertexCount);
}

TEST(RenderContext, AdapterFamilyDecidesMultiBufferingAndDepthRange)
{
    // m_Set covers both flags together: no family in the table is expected to have one of them
    // without the other.
    struct Case { qeGraphics::AdapterFamily m_Family; bool m_Set; };
    const Case cases[] = {
        { qeGraphics::ADAPTER_FAMILY_NULL, false },   { qeGraphics::ADAPTER_FAMILY_OPENGL, false },
        { qeGraphics::ADAPTER_FAMILY_OPENGLES, false }, { qeGraphics::ADAPTER_FAMILY_VULKAN, true },
        { qeGraphics::ADAPTER_FAMILY_VENDOR, true },  { qeGraphics::ADAPTER_FAMILY_WEBGPU, true },
        { qeGraphics::ADAPTER_FAMILY_DIRECTX, true }, { qeGraphics::ADAPTER_FAMILY_METAL, true },
    };
    for (const Case& c : cases)
    {
        InstallFakeDevice(c.m_Family);
        RenderContextParams params;
        params.m_MaxBatches = 128;
        HRenderContext rc = NewRenderContext((qeGraphics::HContext) &Device(), params);
        // Comparing the masked value with both bits or with 0 also fails a context that has just
        // one of the two flags.
        uint16_t both = RENDER_CONTEXT_FLAG_MULTI_BUFFERING | RENDER_CONTEXT_FLAG_DEPTH_ZERO_TO_ONE;
        EXPECT_EQ(c.m_Set ? both : 0, GetRenderContextFlags(rc) & both) << qeGraphics::AdapterFamilyToString(c.m_Family);
        // Creation initialises the lights with a maximum of 0, which dirties them.
        EXPECT_TRUE(GetRenderContextFlags(rc) & RENDER_CONTEXT_FLAG_LIGHTS_DIRTY);
        EXPECT_EQ(RESULT_OK, DeleteRenderContext(rc, 0));
    }
    // A plain TEST has no fixture to clean up after it, so the adapter of the last round is taken
    // out of the global registry here.
    qeGraphics::ResetAdapterRegistryForTesting();
}

TEST_F(RenderTest, CreationStateAndSocket)
{
    RenderContext* rc = m_Context;
    EXPECT_EQ(1024u, rc->m_RenderObjects.Capacity());
    EXPECT_EQ(0u, rc->m_RenderObjects.Size());
    // Entries name their dispatch in a uint8_t. With 255 slots the indices run from 0 to 254,
    // which leaves 255 to mean a registration that failed.
    EXPECT_EQ(255u, rc->m_RenderListDispatch.Capacity());
    EXPECT_EQ(GraphicsContext(), GetGraphicsContext(rc));
    EXPECT_EQ(nullptr, GetContextMaterial(rc));
    EXPECT_EQ(nullptr, GetRenderScriptContext(rc));
    EXPECT_EQ(0u, GetMaxLightCount(rc));
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            // The view-projection starts as the identity: 1 where row and column agree, 0
            // elsewhere.
            EXPECT_EQ(i == j ? 1.0f : 0.0f, qeVMath::GetElem(*GetViewProjectionMatrix(rc), i, j));
        }
    // With no debug shader the debug renderer stays without an owner.
    EXPECT_EQ(nullptr, rc->m_DebugRenderer.m_RenderContext);

    // The socket name lives as long as the context: the lookup gives the context's own socket now
    // and must fail once the context is deleted.
    qeMessage::HSocket socket = 0;
    EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::GetSocket("@render", &socket));
    EXPECT_EQ(rc->m_Socket, socket);
    EXPECT_EQ(RESULT_OK, DeleteRenderContext(m_Context, 0));
    // Cleared so that the fixture is not left with a handle to a context that is already gone.
    m_Context = 0;
    EXPECT_NE(qeMessage::RESULT_OK, qeMessage::GetSocket("@render", &socket));
}

TEST(RenderContext, EveryResultHasItsName)
{
    EXPECT_STREQ("RESULT_OK", ResultToString(RESULT_OK));
    EXPECT_STREQ("RESULT_INVALID_CONTEXT", ResultToString(RESULT_INVALID_CONTEXT));
    EXPECT_STREQ("RESULT_OUT_OF_RESOURCES", ResultToString(RESULT_OUT_OF_RESOURCES));
    EXPECT_STREQ("RESULT_TYPE_MISMATCH", ResultToString(RESULT_TYPE_MISMATCH));
    // A value outside the named results still yields a printable string, not null, so callers can
    // log it without a check.
    EXPECT_STREQ("RESULT_UNKNOWN", ResultToString((Result) -3));
}

TEST(RenderContext, DeleteNullContextIsInvalid)
{
    EXPECT_EQ(RESULT_INVALID_CONTEXT, DeleteRenderContext(0, 0));
}

// Fills each per-frame container, then checks which call empties which. ResetRenderList takes the
// list, sort indices, dispatches, ranges and pool position; ClearRenderObjects takes the draw
// objects. Capacities stay, so the next frame need not allocate them again.
TEST_F(RenderTest, FrameCallsResetSizesButKeepCapacities)
{
    SetFrameTime(m_Context, 2.5f, 0.25f);
    EXPECT_EQ(2.5f, m_Context->m_Time);
    EXPECT_EQ(0.25f, m_Context->m_FrameTime);

    RenderListEntry* e = AllocRenderListEntries(m_Context, 3);
    SubmitRenderListEntries(m_Context, e, e + 3);
    RegisterRenderDispatchNoVisibility(m_Context, 0, 0);
    // Ranges normally come from the sort before a draw. Nothing is drawn here, so one is set by
    // hand to give the reset something to empty.
    m_Context->m_RenderListRanges.SetCapacity(4);
    m_Context->m_RenderListRanges.SetSize(1);
    NamedConstantBuffer* src = NewNamedConstantBuffer();
    CopyConstantBufferForFrame(m_Context, src);
    // AddToRender keeps the pointer, so this object must live until ClearRenderObjects has emptied
    // the list.
    DrawObject ro;
    ASSERT_EQ(RESULT_OK, AddToRender(m_Context, &ro));

    ResetRenderList(m_Context);
    EXPECT_EQ(0u, m_Context->m_RenderList.Size());
    EXPECT_EQ(256u, m_Context->m_RenderList.Capacity());
    EXPECT_EQ(0u, m_Context->m_RenderListSortIndices.Size());
    EXPECT_EQ(256u, m_Context->m_RenderListSortIndices.Capacity());
    EXPECT_EQ(0u, m_Context->m_RenderListDispatch.Size());
    EXPECT_EQ(0u, m_Context->m_RenderListRanges.Size());
    EXPECT_EQ(0u, m_Context->m_ConstantBufferPoolPosition);
    // The draw list lives until the end of the frame.
    EXPECT_EQ(1u, m_Context->m_RenderObjects.Size());

    // The text frame counter is saved first because the flush and the clear together must advance
    // it by exactly one.
    uint32_t frame = m_Context->m_TextContext.m_Frame;
    FlushPendingTexts(m_Context);
    EXPECT_EQ(RESULT_OK, ClearRenderObjects(m_Context));
    EXPECT_EQ(0u, m_Context->m_RenderObjects.Size());
    EXPECT_EQ(1024u, m_Context->m_RenderObjects.Capacity());
    EXPECT_EQ(frame + 1, m_Context->m_TextContext.m_Frame);
    DeleteNamedConstantBuffer(src);
}

TEST_F(RenderTest, ConstantBufferPoolReusesBuffersAcrossFrames)
{
    NamedConstantBuffer* src = NewNamedConstantBuffer();
    qeVMath::Vector4 v(1, 2, 3, 4);
    SetNamedConstant(src, 7, &v, 1);

    // A null source uses no buffer: the next copy still takes position 0.
    EXPECT_EQ(nullptr, CopyConstantBufferForFrame(m_Context, 0));
    NamedConstantBuffer* a = CopyConstantBufferForFrame(m_Context, src);
    NamedConstantBuffer* b = CopyConstantBufferForFrame(m_Context, src);
    // The source changes after two copies were made. If a copy shared its storage with the source,
    // a would read 5 below instead of 1.
    v = qeVMath::Vector4(5, 6, 7, 8);
    SetNamedConstant(src, 7, &v, 1);
    NamedConstantBuffer* c = CopyConstantBufferForFrame(m_Context, src);
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(a != b && b != c && a != c);
    EXPECT_EQ(a, m_Context->m_ConstantBufferPool[0]);

    // Each copy keeps the values it was made with.
    qeVMath::Vector4* values = 0;
    uint32_t count = 0;
    ASSERT_TRUE(GetNamedConstantValues(a, 7, &values, &count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(1.0f, values[0].x);
    ASSERT_TRUE(GetNamedConstantValues(c, 7, &values, &count));
    EXPECT_EQ(5.0f, values[0].x);

    ResetRenderList(m_Context);
    NamedConstantBuffer* next = CopyConstantBufferForFrame(m_Context, src);
    EXPECT_EQ(a, next);
    // The reset rewinds the position but keeps the buffers, so this fourth copy takes slot 0 and
    // the pool stays at three. A pointer kept from the earlier frame now names the new copy.
    EXPECT_EQ(3u, m_Context->m_ConstantBufferPool.Size());
    DeleteNamedConstantBuffer(src);
}

// What a replacement takes out of use goes at once between frames, and only
// once the draw is done while a frame is drawn (its render list, draw objects
// and the render script's commands may still stand on it): at
// ClearRenderObjects, else at the next frame's start or the context's end.
// A release that retires more releases that in the same pass.
TEST_F(RenderTest, WhatAFrameStandsOnWaitsForItsDraw)
{
    struct Released
    {
        std::vector<int> m_Order;
        HRenderContext   m_Context;
    };
    // Static because the callbacks are plain functions that get a null argument here and so need
    // another way to reach the record. It outlives the test body, hence the clear that follows.
    static Released released;
    released.m_Order.clear();
    released.m_Context = m_Context;
    struct Fn
    {
        static void One(void*) { released.m_Order.push_back(1); }
        // Retires another release from inside a release, so the pass is entered again while it is
        // still going through its queue.
        static void Two(void*) { released.m_Order.push_back(2); RetireAfterFrame(released.m_Context, Three, 0); }
        static void Three(void*) { released.m_Order.push_back(3); }
    };

    RetireAfterFrame(m_Context, Fn::One, 0);
    EXPECT_EQ(std::vector<int>({ 1 }), released.m_Order) << "no frame is drawn";

    // Resetting the render list is what opens a frame; from here on releases are queued.
    ResetRenderList(m_Context);
    RetireAfterFrame(m_Context, Fn::Two, 0);
    RetireAfterFrame(m_Context, Fn::One, 0);
    FlushPendingTexts(m_Context);
    EXPECT_EQ(std::vector<int>({ 1 }), released.m_Order) << "the frame is still drawn";
    ClearRenderObjects(m_Context);
    // Three runs straight after Two and before the One queued behind it: a release retired during
    // the pass is run at once, not put at the end.
    EXPECT_EQ(std::vector<int>({ 1, 2, 3, 1 }), released.m_Order);

    // A frame that never ends its draw ends at the next one's start.
    ResetRenderList(m_Context);
    RetireAfterFrame(m_Context, Fn::One, 0);
    // This reset both releases what the unfinished frame held and opens a new frame, so the Two
    // retired next has to wait again.
    ResetRenderList(m_Context);
    EXPECT_EQ(std::vector<int>({ 1, 2, 3, 1, 1 }), released.m_Order);
    RetireAfterFrame(m_Context, Fn::Two, 0);
    // Two calls RetireAfterFrame on the context that is being deleted, so the releases must run
    // while the context can still take that call.
    EXPECT_EQ(RESULT_OK, DeleteRenderContext(m_Context, 0));
    m_Context = 0;
    EXPECT_EQ(std::vector<int>({ 1, 2, 3, 1, 1, 2, 3 }), released.m_Order) << "the context's end";
}

TEST_F(RenderTest, ContextEventsPauseAndInvalidate)
{
    EXPECT_EQ((ContextEventHandler) OnGraphicsContextEvent, m_Context->m_ContextEventHandler);
    EXPECT_FALSE(IsRenderingPaused(m_Context));
    OnGraphicsContextEvent(m_Context, CONTEXT_EVENT_CONTEXT_LOST);
    EXPECT_TRUE(IsRenderingPaused(m_Context));
    // Losing the context pauses rendering and invalidates the device's objects once; the count
    // must not rise again when the context is restored.
    EXPECT_EQ(1u, Device().m_Invalidations);
    OnGraphicsContextEvent(m_Context, CONTEXT_EVENT_CONTEXT_RESTORED);
    // Being restored does not resume by itself. Rendering stays paused until someone clears the
    // flag explicitly.
    EXPECT_TRUE(IsRenderingPaused(m_Context));
    EXPECT_EQ(1u, Device().m_Invalidations);
    SetRenderingPaused(m_Context, false);    // what "resume_rendering" does
    EXPECT_FALSE(IsRenderingPaused(m_Context));
}
