// The "window" module run from Lua with a script instance made here: the
// table and its constants, the dim mode, the listener and the events the
// engine's window callbacks forward, the functions without a window, and a
// real window under X (a resize through window.set_size reaches the listener).
#include "test/test_opengl_window.h"

#include <qesdk/gamesys/gamesys_register.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/hid/hid.h>
#include <qesdk/platform/window.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>

#include <qetest/display.h>
#include <qetest/log_capture.h>
#include <qetest/wait.h>

#include "test_lua_run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace
{
    // Exercises the window module in both directions: Lua code run through the fixture calls its
    // functions, and direct calls to the engine's window hooks send events to Lua listeners. A
    // hand-made instance, backed by this struct, is made current in SetUp, since listeners belong
    // to an instance. Register then sets up the module and a recorder that appends events to a Lua
    // table, which tests read back as text. The last known window size is kept outside the script
    // context, so it would carry over between tests if TearDown did not reset it. Some tests add a
    // real window to the same fixture.
    struct Instance
    {
        int32_t m_ContextTableRef;
        // A listener is tied to this id: when it changes, a listener set earlier is no longer
        // called.
        int32_t m_Id;
        bool    m_Valid;
    };

    // The userdata holds a pointer to the fixture's Instance, not a copy, so a test that changes
    // m_Id is seen by Lua at once. Argument 1 must be that userdata, as nothing is checked here.
    Instance* ToInstance(lua_State* L) { return *(Instance**)lua_touserdata(L, 1); }
    int Instance_ContextTable(lua_State* L) { lua_pushinteger(L, ToInstance(L)->m_ContextTableRef); return 1; }
    int Instance_Id(lua_State* L) { lua_pushinteger(L, ToInstance(L)->m_Id); return 1; }
    int Instance_Valid(lua_State* L) { lua_pushboolean(L, ToInstance(L)->m_Valid); return 1; }

    // Tests call Register themselves instead of SetUp doing it, because some must set a size or
    // open a window first.
    class ScriptWindowTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            qeScript::ContextParams params = {};
            m_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
            // Baseline for the stack checks: registration, Lua runs and event delivery must all
            // return to this height.
            m_Top = lua_gettop(L);

            lua_newtable(L);
            // luaL_ref pops the table, and the registry reference keeps it from being collected.
            m_Instance.m_ContextTableRef = luaL_ref(L, LUA_REGISTRYINDEX);
            m_Instance.m_Id = qeScript::NewUniqueScriptId();
            m_Instance.m_Valid = true;
            *(Instance**)lua_newuserdata(L, sizeof(Instance*)) = &m_Instance;
            lua_newtable(L);
            const luaL_Reg meta[] = {{"__get_instance_context_table_ref", Instance_ContextTable},
                                     {"__get_unique_script_id", Instance_Id},
                                     {"__is_valid", Instance_Valid},
                                     {0, 0}};
            // With a null library name, luaL_register adds the functions to the table on top of
            // the stack, here the new metatable; the zero entry ends the list.
            luaL_register(L, 0, meta);
            lua_setmetatable(L, -2);
            // Two copies are needed: luaL_ref takes one, which keeps the userdata alive for the
            // whole test, and SetInstance takes the other. The stack is then back at m_Top.
            lua_pushvalue(L, -1);
            m_InstanceRef = luaL_ref(L, LUA_REGISTRYINDEX);
            qeScript::SetInstance(L);
        }

        void TearDown() override
        {
            // Done while the Lua state still exists, since the module may hold a listener in it.
            // Some tests have finalised already, so a second call must be harmless.
            qeGameSystem::ScriptWindowFinalize(m_Module);
            // Without this reset, a test that expects 0 x 0 before any resize would depend on the
            // order in which tests run.
            qeGameSystem::ScriptWindowSetSize(0, 0);
            // Clears the current instance before the references that keep it alive are released.
            lua_pushnil(L);
            qeScript::SetInstance(L);
            luaL_unref(L, LUA_REGISTRYINDEX, m_InstanceRef);
            luaL_unref(L, LUA_REGISTRYINDEX, m_Instance.m_ContextTableRef);
            EXPECT_EQ(m_Top, lua_gettop(L));
            qeScript::FinalizeContext(m_Context);
            qeScript::DeleteContext(m_Context);
        }

        // Without arguments the module is registered with no input context and no window. Code
        // that uses record or events can run only after this. A failed ASSERT in here ends this
        // method but not the calling test.
        void Register(qeHID::Context* hid = 0, qePlatform::HWindow window = 0)
        {
            m_Module.m_LuaState = L;
            m_Module.m_HidContext = hid;
            m_Module.m_Window = window;
            ASSERT_TRUE(qeGameSystem::ScriptWindowRegister(m_Module));
            ASSERT_EQ(m_Top, lua_gettop(L));
            // Every event the listeners see, as "name:event:width:height".
            ASSERT_EQ("", Run("events = {}\n"
                              "function record(name) return function(self, event, data)\n"
                              "    events[#events + 1] = name .. ':' .. event .. ':' .. tostring(data.width) .. ':' .. tostring(data.height)\n"
                              "end end\n"));
        }

        // Returns an empty string on success and the Lua error text otherwise.
        std::string Run(const std::string& source)
        {
            return qeGameSystemTest::RunLua(L, source);
        }

        // The global's value as text ("nil" when unset).
        std::string Global(const char* expression)
        {
            // The expression is run as an assignment to a global, which C++ then reads. tostring
            // keeps only the first of several values, so callers wrap window.get_size() in a table
            // and concatenate it.
            std::string source = std::string("result_text = tostring(") + expression + ")";
            std::string error = Run(source);
            // The error becomes the returned text, so a failing comparison shows the cause.
            if (!error.empty())
                return "error: " + error;
            lua_getglobal(L, "result_text");
            // Copied before the pop, because the characters belong to Lua and may be collected
            // once the value is off the stack.
            std::string text = lua_tostring(L, -1);
            lua_pop(L, 1);
            return text;
        }

        // Events in order of arrival, separated by spaces; empty when none came.
        std::string Events() { return Global("table.concat(events, ' ')"); }

        // Polls the window's events until it is `width` pixels wide.
        static bool WaitForWidth(qePlatform::HWindow window, uint32_t width)
        {
            // A size change arrives from the window system some time after the request, so one
            // check is not enough. Polling also runs the window's callbacks, and through them the
            // listener.
            return qeTest::WaitFor([&] {
                qePlatform::PollEvents(window);
                return qePlatform::GetWindowWidth(window) == width;
            });
        }

        qeScript::HContext                m_Context = 0;
        lua_State*                        L = 0;
        int                               m_Top = 0;
        Instance                          m_Instance;
        int                               m_InstanceRef = LUA_NOREF;
        qeGameSystem::ScriptModuleContext m_Module;
    };
}

TEST_F(ScriptWindowTest, RegistersFunctionsAndConstants)
{
    Register();
    const char* functions[] = {"set_listener", "set_dim_mode", "set_mouse_lock", "set_title", "get_dim_mode", "get_size",
                               "get_safe_area", "set_size", "set_position", "get_display_scale", "get_mouse_lock"};
    for (const char* name : functions)
    {
        EXPECT_EQ("function", Global((std::string("type(window.") + name + ")").c_str())) << name;
    }
    // Both spellings of the iconify event must exist and share the value 3. The event values
    // appear again as the middle field of the recorded strings, so a resize reads
    // "name:2:width:height".
    struct { const char* m_Name; const char* m_Value; } constants[] = {
        {"WINDOW_EVENT_FOCUS_LOST", "0"}, {"WINDOW_EVENT_FOCUS_GAINED", "1"}, {"WINDOW_EVENT_RESIZED", "2"},
        {"WINDOW_EVENT_ICONFIED", "3"},   {"WINDOW_EVENT_ICONIFIED", "3"},    {"WINDOW_EVENT_DEICONIFIED", "4"},
        {"DIMMING_UNKNOWN", "0"},         {"DIMMING_ON", "1"},                {"DIMMING_OFF", "2"},
    };
    for (const auto& constant : constants)
    {
        EXPECT_EQ(constant.m_Value, Global((std::string("window.") + constant.m_Name).c_str())) << constant.m_Name;
    }
    // Registering into an existing table keeps what it holds.
    ASSERT_EQ("", Run("window.extra = 7"));
    ASSERT_TRUE(qeGameSystem::ScriptWindowRegister(m_Module));
    EXPECT_EQ(m_Top, lua_gettop(L));
    EXPECT_EQ("7", Global("window.extra"));
    // A context whose Lua state was never set must be refused with false.
    qeGameSystem::ScriptModuleContext no_state;
    EXPECT_FALSE(qeGameSystem::ScriptWindowRegister(no_state));
}

TEST_F(ScriptWindowTest, DimModeAcceptsOnlyOnAndOff)
{
    Register();
    EXPECT_EQ("", Run("window.set_dim_mode(window.DIMMING_ON)"));
    EXPECT_EQ("", Run("window.set_dim_mode(window.DIMMING_OFF)"));
    // 0 is DIMMING_UNKNOWN, which get_dim_mode may return but a script may not set; 3 and -1 lie
    // just outside the constants.
    for (const char* mode : {"0", "3", "-1"})
    {
        std::string error = Run(std::string("window.set_dim_mode(") + mode + ")");
        EXPECT_NE(std::string::npos, error.find("The dim mode specified is not supported.")) << mode << ": " << error;
    }
    EXPECT_NE("", Run("window.set_dim_mode('on')"));
    // Still DIMMING_UNKNOWN although ON and OFF were accepted above: an accepted mode is not
    // necessarily reported back.
    EXPECT_EQ("0", Global("window.get_dim_mode()"));
    EXPECT_EQ(m_Top, lua_gettop(L));
}

TEST_F(ScriptWindowTest, OnlyTheLastListenerHearsEvents)
{
    Register();
    ASSERT_EQ("", Run("window.set_listener(record('a'))"));
    ASSERT_EQ("", Run("window.set_listener(record('b'))"));
    qeGameSystem::ScriptWindowOnResized(800, 600);
    // Setting b replaced a; had both been kept, a:2:800:600 would be listed too.
    EXPECT_EQ("b:2:800:600", Events());

    // nil removes the listener; events then go nowhere.
    ASSERT_EQ("", Run("events = {} window.set_listener(nil)"));
    qeGameSystem::ScriptWindowOnFocusChanged(true);
    EXPECT_EQ("", Events());
    // Only a function or nil is accepted; a number is a Lua error.
    EXPECT_NE("", Run("window.set_listener(42)"));
    EXPECT_EQ(m_Top, lua_gettop(L));
}

TEST_F(ScriptWindowTest, EventsReachTheListenerWithTheirSizes)
{
    Register();
    // self is the instance that set the listener, and it is current meanwhile.
    ASSERT_EQ("", Run("owner = nil\n"
                      "window.set_listener(function(self, event, data)\n"
                      "    owner = self\n"
                      "    record('l')(self, event, data)\n"
                      "end)"));
    // Calls the hooks directly, so no window is needed. Only the resize carries a size; for the
    // others data.width and data.height are nil.
    qeGameSystem::ScriptWindowOnResized(1024, 768);
    qeGameSystem::ScriptWindowOnFocusChanged(true);
    qeGameSystem::ScriptWindowOnFocusChanged(false);
    qeGameSystem::ScriptWindowOnIconifyChanged(true);
    qeGameSystem::ScriptWindowOnIconifyChanged(false);
    EXPECT_EQ("l:2:1024:768 l:1:nil:nil l:0:nil:nil l:3:nil:nil l:4:nil:nil", Events());
    EXPECT_EQ("userdata", Global("type(owner)"));
    // The focus and iconify events that followed the resize must not disturb the stored size.
    EXPECT_EQ("1024 768", Global("table.concat({window.get_size()}, ' ')"));
    EXPECT_EQ(m_Top, lua_gettop(L));
}

namespace
{
    // nested_focus(): a focus event delivered while a listener runs, as a
    // synchronous resize from window.set_size is.
    int NestedFocus(lua_State*)
    {
        qeGameSystem::ScriptWindowOnFocusChanged(true);
        return 0;
    }
}

// A listener that removes or replaces itself (or a listener of a nested
// event that does) while its event is being delivered: the record of the
// running listener must outlive the call. The collector runs right after the
// change and the freed memory is handed out again, so a released record
// would be read back as garbage.
TEST_F(ScriptWindowTest, ListenerMayRemoveOrReplaceItselfDuringItsEvent)
{
    struct Case
    {
        const char* m_Change;   // run by the first listener on its first event
        const char* m_Events;   // what the listeners saw over both deliveries
    };
    // Each case gets two resizes. The first, 7 x 8, reaches the listener named first, which then
    // makes the change; the second, 9 x 10, goes to whoever is left. With a and b set in turn only
    // b hears it, hence "b:2:9:10". A nested focus event is heard only by a listener already set
    // at that moment, which adds "next:1:nil:nil" between the two resizes.
    const Case cases[] = {
        {"window.set_listener(nil)", "first:2:7:8"},
        {"window.set_listener(record('next'))", "first:2:7:8 next:2:9:10"},
        {"window.set_listener(record('a')) window.set_listener(record('b'))", "first:2:7:8 b:2:9:10"},
        {"window.set_listener(nil) nested_focus()", "first:2:7:8"},
        {"window.set_listener(record('next')) nested_focus()", "first:2:7:8 next:1:nil:nil next:2:9:10"},
        // The nested event's listener removes itself while the outer one still runs.
        {"window.set_listener(function(self, event, data) record('inner')(self, event, data) window.set_listener(nil) churn() end)"
         " nested_focus()",
         "first:2:7:8 inner:1:nil:nil"},
    };
    Register();
    lua_register(L, "nested_focus", NestedFocus);
    // A full collection frees what is unreferenced, then 2000 small userdata and 2000 strings of
    // 40 to 103 bytes are allocated to take over the freed blocks. The strings are filled with
    // 0xFF bytes, so stale data would not look valid.
    ASSERT_EQ("", Run("function churn()\n"
                      "    collectgarbage()\n"
                      "    local filler = {}\n"
                      "    for i = 1, 2000 do filler[i] = newproxy(false) end\n"
                      "    for i = 1, 2000 do filler[i] = string.rep('\\255', 40 + i % 64) end\n"
                      "end"));
    for (const Case& c : cases)
    {
        // The churn call is appended after the change, so memory is reused while the first
        // listener is still running. first_done keeps the change from running twice should that
        // listener be called again.
        ASSERT_EQ("", Run(std::string("events = {} first_done = false\n"
                                      "window.set_listener(function(self, event, data)\n"
                                      "    record('first')(self, event, data)\n"
                                      "    if first_done then return end\n"
                                      "    first_done = true\n") +
                          c.m_Change + "\n    churn()\nend)"));
        // Watched besides the events, because an error during delivery goes to the log and would
        // not show in the event list.
        qeTest::LogCapture log;
        qeGameSystem::ScriptWindowOnResized(7, 8);
        qeGameSystem::ScriptWindowOnResized(9, 10);
        EXPECT_EQ(c.m_Events, Events()) << c.m_Change;
        EXPECT_FALSE(log.Contains("not registered")) << c.m_Change;
        EXPECT_EQ(m_Top, lua_gettop(L)) << c.m_Change;
    }
    // Collects once more with no listener set and no event in progress.
    ASSERT_EQ("", Run("window.set_listener(nil) churn()"));
}

TEST_F(ScriptWindowTest, ListenerErrorsStayInTheListener)
{
    Register();
    // The call is counted before the error is raised, so calls tells whether the listener was
    // still invoked after its first failure.
    ASSERT_EQ("", Run("calls = 0 window.set_listener(function() calls = calls + 1 error('listener broke') end)"));
    qeTest::LogCapture log;
    qeGameSystem::ScriptWindowOnResized(10, 20);
    qeGameSystem::ScriptWindowOnFocusChanged(true);
    EXPECT_TRUE(log.Contains("listener broke"));
    // One call for the resize and one for the focus event: an error does not remove the listener.
    EXPECT_EQ("2", Global("calls"));
    // The new size is stored even though the listener failed on that very event.
    EXPECT_EQ("10 20", Global("table.concat({window.get_size()}, ' ')"));
    EXPECT_EQ(m_Top, lua_gettop(L));
}

TEST_F(ScriptWindowTest, ListenerOfADeadInstanceIsDropped)
{
    Register();
    ASSERT_EQ("", Run("window.set_listener(record('dead'))"));
    m_Instance.m_Id = qeScript::NewUniqueScriptId();  // as if the instance had been replaced
    // The listener was set under the old id, so it is skipped, but the size must still be updated.
    qeGameSystem::ScriptWindowOnResized(5, 6);
    EXPECT_EQ("", Events());
    EXPECT_EQ("5 6", Global("table.concat({window.get_size()}, ' ')"));
    EXPECT_EQ(m_Top, lua_gettop(L));
}

TEST_F(ScriptWindowTest, SizeBeforeAnyResizeIsTheStartUpSize)
{
    // Set before registration, which must keep the size and not reset it.
    qeGameSystem::ScriptWindowSetSize(960, 640);
    Register();
    EXPECT_EQ("960 640", Global("table.concat({window.get_size()}, ' ')"));
    // Without a window the safe area is the last known size.
    EXPECT_EQ("0 0 960 640 0 0 0 0",
              Global("(function() local a = window.get_safe_area() return table.concat({a.x, a.y, a.width, a.height, "
                     "a.inset_left, a.inset_top, a.inset_right, a.inset_bottom}, ' ') end)()"));
}

TEST_F(ScriptWindowTest, WithoutAWindowFunctionsAreNeutral)
{
    // No window and no input context, so the setters must succeed without effect and the getters
    // must fall back to fixed answers.
    Register();
    EXPECT_EQ("", Run("window.set_title('no window')"));
    EXPECT_EQ("", Run("window.set_size(320, 200)"));
    EXPECT_EQ("", Run("window.set_position(10, 10)"));
    EXPECT_EQ("", Run("window.set_mouse_lock(true)"));
    // The lock requested just above did not take hold, as there is nothing to lock the mouse to.
    EXPECT_EQ("false", Global("window.get_mouse_lock()"));
    EXPECT_EQ("1", Global("window.get_display_scale()"));
    // The set_size(320, 200) above must not show here: the size follows resize events, not
    // requests.
    EXPECT_EQ("0 0", Global("table.concat({window.get_size()}, ' ')"));
    // Argument errors are Lua errors.
    EXPECT_NE("", Run("window.set_title()"));
    // The lock takes a real boolean; the number 1 is not accepted as true.
    EXPECT_NE("", Run("window.set_mouse_lock(1)"));
    EXPECT_NE("", Run("window.set_size(-1, 200)"));
    EXPECT_NE("", Run("window.set_size(200)"));
    EXPECT_NE("", Run("window.set_position('x', 1)"));

    // After finalisation the functions still answer without a window.
    qeGameSystem::ScriptWindowFinalize(m_Module);
    EXPECT_EQ("", Run("window.set_mouse_lock(false)"));
    EXPECT_EQ("false", Global("window.get_mouse_lock()"));
    EXPECT_EQ(m_Top, lua_gettop(L));
}

// Sizes and positions are range-checked as numbers before anything reaches
// the window system: nothing is truncated to fit (2^32 + 1 is not 1), and a
// size the window system cannot make is refused (it would end the process).
// Without a graphics device the window system's limit (32767) applies.
TEST_F(ScriptWindowTest, SizeAndPositionOutOfRangeAreRefused)
{
    Register();
    // The limits themselves are allowed at both ends: 1 and 32767 for a size, -2^31 and 2^31 - 1
    // for a position.
    for (const char* code : {"window.set_size(1, 1)", "window.set_size(32767, 32767)", "window.set_position(-2^31, 2^31 - 1)"})
    {
        EXPECT_EQ("", Run(code)) << code;
    }
    struct Refused
    {
        const char* m_Code;
        const char* m_Error;
    };
    // 2^32 + 1 cut to 32 bits would be 1, a valid size, so the message must show the full
    // 4294967297. NaN fails every ordered comparison, so a check that only looks for too small or
    // too large would let 0/0 through. Its printed form differs between platforms, so those cases
    // match only the text before it.
    const Refused refused[] = {
        {"window.set_size(40000, 30000)", "Invalid window size 40000 x 30000 (from 1 x 1 to 32767 x 32767)"},
        {"window.set_size(32768, 1)", "Invalid window size 32768 x 1"},
        {"window.set_size(-5, 100)", "Invalid window size -5 x 100"},
        {"window.set_size(100, 0)", "Invalid window size 100 x 0"},
        {"window.set_size(2^32 + 1, 1)", "Invalid window size 4294967297 x 1"},
        {"window.set_size(0/0, 1)", "Invalid window size"},
        {"window.set_size(1/0, 1)", "Invalid window size inf x 1"},
        {"window.set_position(2^31, 0)", "Invalid window position 2147483648, 0 (from -2147483648 to 2147483647)"},
        {"window.set_position(0, -2^31 - 1)", "Invalid window position 0, -2147483649"},
        {"window.set_position(2^32 + 1, 0)", "Invalid window position 4294967297, 0"},
        {"window.set_position(1e300, 0)", "Invalid window position 1e+300, 0"},
        {"window.set_position(0, 0/0)", "Invalid window position 0, "},
    };
    for (const Refused& c : refused)
    {
        std::string error = Run(c.m_Code);
        // Searched for as a part of the error, so most entries can leave out the range that the
        // first size and position cases spell out.
        EXPECT_NE(std::string::npos, error.find(c.m_Error)) << c.m_Code << " -> " << error;
    }
    EXPECT_EQ(m_Top, lua_gettop(L));
}

namespace
{
    // The window module on a real window with a graphics context: the
    // device's framebuffer limits bound window.set_size.
    class ScriptWindowDeviceTest : public ScriptWindowTest, protected qeOpenGLWindowTest::OpenGLWindow
    {
    protected:
        void SetUp() override
        {
            // The base comes first because gtest runs TearDown even when SetUp stops early, for
            // example at the display check, and TearDown undoes the base part unconditionally.
            ScriptWindowTest::SetUp();
            QE_REQUIRE_DISPLAY();
            qeOpenGLWindowTest::WindowOptions options;
            OpenWindowAndContext(options);
        }

        void TearDown() override
        {
            // The module is finalised while the window and graphics context it was given are still
            // open.
            ScriptWindowTest::TearDown();
            CloseWindowAndContext();
        }
    };
}

TEST_F(ScriptWindowDeviceTest, SizeIsBoundByTheDevice)
{
    qeGraphics::HContext graphics = qeOpenGLWindowTest::OpenGLWindow::m_Context;
    // Set before Register, which fills in the other fields of m_Module and leaves this one as it
    // is.
    m_Module.m_GraphicsContext = graphics;
    Register(0, m_Window);
    qeGraphics::DeviceLimits limits;
    qeGraphics::GetDeviceLimits(graphics, &limits);
    // The smaller limit wins: a device limit of 16384 stays 16384, while 65536 is cut to the
    // window system's 32767.
    uint32_t max_width = limits.m_MaxFramebufferWidth < 32767 ? limits.m_MaxFramebufferWidth : 32767;
    uint32_t max_height = limits.m_MaxFramebufferHeight < 32767 ? limits.m_MaxFramebufferHeight : 32767;
    std::string range = "(from 1 x 1 to " + std::to_string(max_width) + " x " + std::to_string(max_height) + ")";
    // The second and third cases exceed one limit by exactly 1 and keep the other side small, so
    // width and height are each tested alone.
    const std::string refused[] = {
        "window.set_size(40000, 30000)",
        "window.set_size(" + std::to_string(max_width + 1) + ", 16)",
        "window.set_size(16, " + std::to_string(max_height + 1) + ")",
        "window.set_size(-16, 16)",
    };
    for (const std::string& code : refused)
    {
        std::string error = Run(code);
        EXPECT_NE(std::string::npos, error.find("Invalid window size")) << code << " -> " << error;
        // The message must quote this device's bounds, not the fixed 32767 used without a device.
        EXPECT_NE(std::string::npos, error.find(range)) << code << " -> " << error;
    }
    // Nothing reached the window system: the window keeps its size, and the
    // X connection is alive for a size in range.
    qePlatform::PollEvents(m_Window);
    EXPECT_EQ(32u, qePlatform::GetWindowWidth(m_Window));
    EXPECT_EQ(32u, qePlatform::GetWindowHeight(m_Window));
    EXPECT_EQ("", Run("window.set_size(48, 40)"));
    EXPECT_TRUE(WaitForWidth(m_Window, 48));
    // Read without another wait: the test counts on width and height changing in the same resize.
    EXPECT_EQ(40u, qePlatform::GetWindowHeight(m_Window));
}

namespace
{
    // These adapt the window's callback signatures to the module's hooks. The context pointer is
    // ignored, as the hooks take none, and the integer flags become bool.
    void ForwardResize(void*, uint32_t width, uint32_t height) { qeGameSystem::ScriptWindowOnResized(width, height); }
    void ForwardFocus(void*, uint32_t focused) { qeGameSystem::ScriptWindowOnFocusChanged(focused != 0); }
    void ForwardIconify(void*, uint32_t iconified) { qeGameSystem::ScriptWindowOnIconifyChanged(iconified != 0); }
}

TEST_F(ScriptWindowTest, RealWindowReportsResizeToTheListener)
{
    QE_REQUIRE_DISPLAY();
    qePlatform::HWindow window = qePlatform::NewWindow();
    ASSERT_NE(nullptr, window);
    qePlatform::WindowParams params;
    params.m_Title = "qe window module test";
    params.m_Width = 320;
    params.m_Height = 240;
    // The callbacks are given when the window is opened; from then on its events reach the module
    // through the forwarders above.
    params.m_ResizeCallback = ForwardResize;
    params.m_FocusCallback = ForwardFocus;
    params.m_IconifyCallback = ForwardIconify;
    ASSERT_EQ(0, qePlatform::OpenWindow(window, params));
    qeHID::NewContextParams hid_params;
    qeHID::Context* hid = qeHID::NewContext(hid_params);
    qeHID::SetWindow(hid, window);

    // The start-up size is the window's pixel size.
    qeGameSystem::ScriptWindowSetSize(qePlatform::GetWindowWidth(window), qePlatform::GetWindowHeight(window));
    Register(hid, window);
    // Compared with the window's own report and not with 320 x 240, since the pixel size may
    // differ from the requested one.
    EXPECT_EQ(std::to_string(qePlatform::GetWindowWidth(window)) + " " + std::to_string(qePlatform::GetWindowHeight(window)),
              Global("table.concat({window.get_size()}, ' ')"));

    ASSERT_EQ("", Run("window.set_listener(record('w'))"));
    ASSERT_EQ("", Run("window.set_size(400, 300)"));
    // The wait polls the window, which is what delivers the resize to the listener, so the event
    // list can be read only afterwards.
    EXPECT_TRUE(WaitForWidth(window, 400));
    EXPECT_EQ(300u, qePlatform::GetWindowHeight(window));
    EXPECT_EQ("w:2:400:300", Global("events[1]"));
    EXPECT_EQ("400 300", Global("table.concat({window.get_size()}, ' ')"));
    EXPECT_EQ("400", Global("window.get_safe_area().width"));

    // Takes the focus callback without depending on the desktop. Only the last entry is checked,
    // because the window system may have sent events of its own before.
    qePlatform::SimulateFocusEvent(window, false);
    EXPECT_EQ("w:0:nil:nil", Global("events[#events]"));

    EXPECT_EQ("", Run("window.set_title('renamed')"));
    EXPECT_EQ("", Run("window.set_position(20, 30)"));
    // The scale depends on the display, so only its type is checked.
    EXPECT_EQ("number", Global("type(window.get_display_scale())"));
    // With a window and an input context the lock can be read back, unlike in the test without
    // them.
    EXPECT_EQ("", Run("window.set_mouse_lock(true)"));
    EXPECT_EQ("true", Global("window.get_mouse_lock()"));
    EXPECT_EQ("", Run("window.set_mouse_lock(false)"));
    EXPECT_EQ("false", Global("window.get_mouse_lock()"));

    // The module is finalised before the input context and the window it was given are deleted,
    // and the input context goes before the window it is attached to.
    qeGameSystem::ScriptWindowFinalize(m_Module);
    qeHID::DeleteContext(hid);
    qeTest::KeepGraphicsDriversLoaded();
    qePlatform::DeleteWindow(window);
}

// The game system's bring-up registers every module with the stack as found;
// its window hooks reach the listener as the window module's own functions
// do, and SetWindowSize stores the size without an event.
TEST_F(ScriptWindowTest, GameSystemModulesAndWindowHooks)
{
    // Register is not used, as InitializeScriptModules must do the registration itself. The record
    // helper therefore does not exist, and the listener below builds its own strings without a
    // name.
    m_Module.m_LuaState = L;
    ASSERT_TRUE(qeGameSystem::InitializeScriptModules(m_Module));
    ASSERT_EQ(m_Top, lua_gettop(L));
    for (const char* module : {"buffer", "label", "factory", "collectionfactory", "sprite", "resource", "window", "collectionproxy"})
        EXPECT_EQ("table", Global((std::string("type(") + module + ")").c_str())) << module;
    EXPECT_EQ("function", Global("type(sys.load_buffer)"));
    ASSERT_EQ("", Run("events = {}\n"
                      "window.set_listener(function(self, event, data)\n"
                      "    events[#events + 1] = event .. ':' .. tostring(data.width) .. ':' .. tostring(data.height)\n"
                      "end)"));
    qeGameSystem::SetWindowSize(320, 200);
    EXPECT_EQ("320 200", Global("table.concat({window.get_size()}, ' ')"));
    qeGameSystem::OnWindowResized(640, 480);
    qeGameSystem::OnWindowFocusChanged(true);
    qeGameSystem::OnWindowFocusChanged(false);
    qeGameSystem::OnWindowIconifyChanged(true);
    qeGameSystem::OnWindowIconifyChanged(false);
    // The list starts with 640:480; an event from SetWindowSize would have put 2:320:200 in front.
    EXPECT_EQ("2:640:480 1:nil:nil 0:nil:nil 3:nil:nil 4:nil:nil", Global("table.concat(events, ' ')"));
    EXPECT_EQ("640 480", Global("table.concat({window.get_size()}, ' ')"));
    qeGameSystem::UpdateScriptModules(m_Module);
    // TearDown finalises the window module once more after this, so the repeated call is covered
    // here too.
    qeGameSystem::FinalizeScriptModules(m_Module);
    EXPECT_EQ(m_Top, lua_gettop(L));
}
