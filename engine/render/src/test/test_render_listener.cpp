// The render context with a real script context: its script world and the
// render listener that receives graphics context events.
#include "test_render.h"

#include "../../../script/src/test/test_script.h"

#include <qesdk/script/script_instance.h>

using namespace qeRender;
using namespace qeRenderTest;

namespace
{
    // A plain lua_CFunction such as SetListener has no access to the fixture's members, so the
    // context under test is held here. SetUp fills it and TearDown sets it back to 0.
    HRenderContext g_Render = 0;

    // set_listener(fn): what "render.set_listener" does.
    int SetListener(lua_State* L)
    {
        // An earlier callback is destroyed before its pointer is overwritten, since nothing else
        // here would release it.
        if (g_Render->m_RenderListener)
            qeScript::DestroyCallback(g_Render->m_RenderListener);
        // The listener is the function at stack index 1, the first argument of the script's call.
        g_Render->m_RenderListener = qeScript::CreateCallback(L, 1);
        return 0;
    }

    class RenderListenerTest : public qeScriptTest::ScriptTest
    {
    protected:
        void SetUp() override
        {
            // The base runs first because m_Context is read below.
            ScriptTest::SetUp();
            InstallFakeDevice(qeGraphics::ADAPTER_FAMILY_OPENGL);
            // Starts the count at zero, so the test can expect an exact total.
            Device().m_Invalidations = 0;
            RenderContextParams params;
            params.m_ScriptContext = m_Context;
            params.m_MaxDrawCalls = 16;
            params.m_MaxBatches = 1;
            g_Render = NewRenderContext((qeGraphics::HContext) &Device(), params);
            ASSERT_NE(nullptr, g_Render);
            Register("set_listener", SetListener);
        }

        void TearDown() override
        {
            // The listener belongs to the script context: the render context goes first.
            EXPECT_EQ(RESULT_OK, DeleteRenderContext(g_Render, m_Context));
            g_Render = 0;
            qeGraphics::ResetAdapterRegistryForTesting();
            ScriptTest::TearDown();
        }

        std::string Events()
        {
            // An unset global is nil and gives "", and the pop leaves the Lua stack as it was.
            lua_getglobal(L, "events");
            std::string s = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
            lua_pop(L, 1);
            return s;
        }
    };
}

TEST_F(RenderListenerTest, ContextEventsReachTheListener)
{
    EXPECT_EQ(m_Context, GetRenderScriptContext(g_Render));
    EXPECT_NE(nullptr, g_Render->m_ScriptWorld);

    // No listener: only the pause.
    OnGraphicsContextEvent(g_Render, CONTEXT_EVENT_CONTEXT_LOST);
    EXPECT_TRUE(IsRenderingPaused(g_Render));
    // Unpaused by hand, so that the next pause must come from the second event.
    SetRenderingPaused(g_Render, false);

    // The instance set here is current while the script creates its callback, which makes it the
    // listener's owner.
    SetCurrentInstance(qeScriptTest::KIND_SCRIPT);
    ExpectRun("set_listener(function(self, event) events = (events or '') .. tostring(event) end)");
    ASSERT_NE(nullptr, g_Render->m_RenderListener);

    OnGraphicsContextEvent(g_Render, CONTEXT_EVENT_CONTEXT_LOST);
    // The script appends each event's number: 0 for lost, then 1 for restored, giving "01".
    EXPECT_EQ("0", Events());
    EXPECT_TRUE(IsRenderingPaused(g_Render));
    OnGraphicsContextEvent(g_Render, CONTEXT_EVENT_CONTEXT_RESTORED);
    EXPECT_EQ("01", Events());
    EXPECT_EQ(2u, Device().m_Invalidations);

    // A listener whose owner is gone is not called.
    for (qeScriptTest::TestInstance* instance : m_Instances)
        DeleteInstance(instance);
    OnGraphicsContextEvent(g_Render, CONTEXT_EVENT_CONTEXT_RESTORED);
    EXPECT_EQ("01", Events());
}
