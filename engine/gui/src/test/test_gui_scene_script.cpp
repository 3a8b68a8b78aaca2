// GUI scripts: compiling chunks and picking up their callbacks, binding
// scenes, and the arguments, results and errors of each callback. The
// scripts leave a trace in the global "trace" that the tests read back.
#include <string.h>

#include <string>

#include <gameobject_message_ydf.h>
#include <lua_source_ydf.h>
#include <vmath_ydf.h>

#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_table.h>
#include <qesdk/ylib/message.h>
#include <qetest/log_capture.h>

#include "test_gui.h"

namespace
{
    using namespace qeGuiTest;

    // Wraps a piece of Lua text as the source message that SetScript takes. m_Source does not own
    // its data: it points into m_Text and m_FileName, so the object has to outlive each use of
    // Get(), and a copy would still point into the strings of the object it was copied from.
    struct Source
    {
        explicit Source(const std::string& text, const char* file_name = "/main/menu.gui_script")
        : m_Text(text), m_FileName(file_name)
        {
            memset(&m_Source, 0, sizeof(m_Source));
            m_Source.m_Script.m_Data = (uint8_t*)m_Text.data();
            m_Source.m_Script.m_Count = (uint32_t)m_Text.size();
            m_Source.m_Filename = m_FileName.c_str();
        }
        const qeScriptYDF::LuaSource* Get() const { return &m_Source; }
        std::string            m_Text;
        std::string            m_FileName;
        qeScriptYDF::LuaSource m_Source;
    };

    bool Contains(const std::vector<std::string>& lines, const std::string& part)
    {
        for (const std::string& line : lines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

    class GuiScriptTest : public GuiTest
    {
    protected:
        qeGui::HScript m_Script = 0;
        lua_State*     L = 0;

        // The order matters: the base class provides m_Context, from which both the Lua state and
        // the script are taken. The state belongs to the context and is only borrowed here.
        void SetUp() override
        {
            GuiTest::SetUp();
            L = qeGui::GetLuaState(m_Context);
            m_Script = qeGui::NewScript(m_Context);
            ASSERT_NE(nullptr, m_Script);
            Run("trace = {}");
        }

        // The script was made from the context, so it is deleted first, while the base class still
        // has that context.
        void TearDown() override
        {
            qeGui::DeleteScript(m_Script);
            GuiTest::TearDown();
        }

        // On failure Lua leaves the message on top of the stack, which is what gets printed.
        // ASSERT_EQ leaves only this helper, so the calling test goes on. The code passed in
        // should return nothing, since results would stay on the stack.
        void Run(const char* code)
        {
            ASSERT_EQ(0, luaL_dostring(L, code)) << lua_tostring(L, -1);
        }

        // The trace the scripts wrote, joined by spaces; the trace starts over.
        std::string Trace()
        {
            int top = lua_gettop(L);
            EXPECT_EQ(0, luaL_dostring(L, "local t = table.concat(trace, ' ') trace = {} return t"));
            // The text is copied before the stack is reset, since Lua may free the string once
            // nothing refers to it. A failed chunk leaves its error message here, which then shows
            // up in the comparison.
            std::string out = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
            lua_settop(L, top);
            return out;
        }

        // Compiles the text into the shared script and binds it to the scene even when that fails.
        // This lets a test run the scene after a broken load and see which callbacks it still has.
        qeGui::Result Load(const std::string& text)
        {
            Source source(text);
            qeGui::Result result = qeGui::SetScript(m_Script, source.Get());
            qeGui::SetSceneScript(m_Scene, m_Script);
            return result;
        }
    };

    TEST_F(GuiScriptTest, CallbacksRunWithSelfAndTheirArguments)
    {
        int top = lua_gettop(L);
        ASSERT_EQ(qeGui::RESULT_OK, Load(R"(
            local function note(s) trace[#trace + 1] = s end
            function init(self) note("init:" .. type(self)) end
            function final(self) note("final") end
            function update(self, dt) note("update:" .. dt) end
            function on_reload(self) note("reload") end)"));
        EXPECT_EQ(qeGui::RESULT_OK, qeGui::InitScene(m_Scene));
        float dt = 0.5f;
        // The argument of update is passed as a pointer to the float. 0.5 has an exact binary
        // form, so Lua prints it as 0.5 in the trace.
        EXPECT_EQ(qeGui::RESULT_OK, qeGui::RunScript(m_Scene, qeGui::SCRIPT_FUNCTION_UPDATE, -2, &dt, 0));
        EXPECT_EQ(qeGui::RESULT_OK, qeGui::ReloadScene(m_Scene));
        EXPECT_EQ(qeGui::RESULT_OK, qeGui::RunScript(m_Scene, qeGui::SCRIPT_FUNCTION_FINAL, -2, 0, 0));
        // Not defined: nothing runs, no error.
        EXPECT_EQ(qeGui::RESULT_OK, qeGui::RunScript(m_Scene, qeGui::SCRIPT_FUNCTION_ONMESSAGE, -2, 0, 0));
        EXPECT_EQ("init:userdata update:0.5 reload final", Trace());
        EXPECT_EQ(top, lua_gettop(L));

        // The callbacks are taken out of the globals, so the next chunk starts clean.
        Run("names = {} for _, n in ipairs({'init', 'final', 'update', 'on_message', 'on_input', 'on_reload'}) do "
            "if _G[n] ~= nil then names[#names + 1] = n end end trace = {table.concat(names, ',')}");
        // The chunk collects the callback names still set in the globals and joins them into a
        // single trace entry. An empty text means none was left; a leftover pair would read like
        // init,final.
        EXPECT_EQ("", Trace());

        // A scene without a script runs nothing.
        qeGui::HScene bare = NewScene();
        EXPECT_EQ(qeGui::RESULT_OK, qeGui::InitScene(bare));
        EXPECT_EQ(nullptr, qeGui::GetSceneScript(bare));
    }

    TEST_F(GuiScriptTest, NonFunctionGlobalIsWarnedAndSkipped)
    {
        qeTest::LogCapture log;
        // A wrong kind of value under a callback name does not fail the load: update is dropped
        // with a warning, and init from the same chunk is still picked up.
        ASSERT_EQ(qeGui::RESULT_OK, Load("update = 5 function init(self) end"));
        EXPECT_TRUE(Contains(log.Take(), "'update' is not a function (/main/menu.gui_script)"));
        EXPECT_FALSE(qeGui::HasScriptFunction(m_Script, qeGui::SCRIPT_FUNCTION_UPDATE));
        EXPECT_TRUE(qeGui::HasScriptFunction(m_Script, qeGui::SCRIPT_FUNCTION_INIT));
        float dt = 1.0f;
        EXPECT_EQ(qeGui::RESULT_OK, qeGui::RunScript(m_Scene, qeGui::SCRIPT_FUNCTION_UPDATE, -2, &dt, 0));
        Run("trace = {tostring(update)}");
        EXPECT_EQ("nil", Trace());
    }

    TEST_F(GuiScriptTest, BrokenSourcesKeepTheCallbacksTheScriptHad)
    {
        ASSERT_EQ(qeGui::RESULT_OK, Load("function init(self) trace[#trace + 1] = 'old' end"));
        int top = lua_gettop(L);
        struct Case { const char* text; qeGui::Result result; const char* log; };
        // The two sources fail at different stages. The first does not compile, so nothing in it
        // runs. The second compiles and defines a new init before it raises the error, so the new
        // function exists by then and must still not replace the old one.
        const Case cases[] = {
            {"function init(self", qeGui::RESULT_SYNTAX_ERROR, "Error compiling script:"},
            {"function init(self) trace[#trace + 1] = 'new' end error('boom')", qeGui::RESULT_SCRIPT_ERROR, "boom"},
        };
        for (const Case& c : cases)
        {
            qeTest::LogCapture log;
            EXPECT_EQ(c.result, Load(c.text)) << c.text;
            EXPECT_TRUE(Contains(log.Take(), c.log)) << c.text;
            EXPECT_EQ(top, lua_gettop(L));
            EXPECT_EQ(qeGui::RESULT_OK, qeGui::InitScene(m_Scene));
            EXPECT_EQ("old", Trace()) << c.text;
        }
    }

    TEST_F(GuiScriptTest, ReturnValuesAreChecked)
    {
        ASSERT_EQ(qeGui::RESULT_OK, Load("function init(self) return 1 end function on_reload(self) error('bad') end"));
        int top = lua_gettop(L);
        qeTest::LogCapture log;
        // A callback that runs through but returns a value is an error too, just like one that
        // raises an error, as on_reload does.
        EXPECT_EQ(qeGui::RESULT_SCRIPT_ERROR, qeGui::InitScene(m_Scene));
        EXPECT_TRUE(Contains(log.Take(), "ERROR:GUI: The function init must have exactly 0 return values."));
        EXPECT_EQ(qeGui::RESULT_SCRIPT_ERROR, qeGui::ReloadScene(m_Scene));
        EXPECT_EQ(top, lua_gettop(L));
        // A broken callback does not stop the next one.
        EXPECT_EQ(qeGui::RESULT_SCRIPT_ERROR, qeGui::InitScene(m_Scene));
    }

    TEST_F(GuiScriptTest, OnInputConsumesByItsResult)
    {
        ASSERT_EQ(qeGui::RESULT_OK, Load(R"(
            function on_input(self, action_id, action)
                local r = action.value
                if r == 1 then return true elseif r == 2 then return false
                elseif r == 3 then return 1 elseif r == 4 then return true, true end
            end)"));
        struct Case { float value; qeGui::Result result; bool consumed; };
        // The value picks the branch in the script. For 0 no branch matches and nothing is
        // returned, which counts as not consumed, the same as false. The number returned for 3 and
        // the two values returned for 4 are errors, and neither marks the action as consumed.
        const Case cases[] = {
            {0, qeGui::RESULT_OK, false},
            {1, qeGui::RESULT_OK, true},
            {2, qeGui::RESULT_OK, false},
            {3, qeGui::RESULT_SCRIPT_ERROR, false},
            {4, qeGui::RESULT_SCRIPT_ERROR, false},
        };
        int top = lua_gettop(L);
        for (const Case& c : cases)
        {
            qeTest::LogCapture log;
            qeGui::InputAction action = {};
            action.m_ActionId = qeHashString64("touch");
            action.m_Value = c.value;
            bool consumed = false;
            EXPECT_EQ(c.result, qeGui::DispatchInput(m_Scene, &action, 1, &consumed)) << c.value;
            EXPECT_EQ(c.consumed, consumed) << c.value;
            EXPECT_EQ(c.result != qeGui::RESULT_OK,
                      Contains(log.Take(), "The function on_input must either return true/false, or no value at all."));
            EXPECT_EQ(top, lua_gettop(L));
        }

        // The first failing action stops the dispatch; later flags stay unwritten.
        qeGui::InputAction actions[3] = {};
        for (uint32_t i = 0; i < 3; ++i)
            actions[i].m_ActionId = 1;
        actions[0].m_Value = 1;
        actions[1].m_Value = 3;
        actions[2].m_Value = 1;
        bool flags[3] = {false, false, false};
        qeTest::LogCapture log;
        EXPECT_EQ(qeGui::RESULT_SCRIPT_ERROR, qeGui::DispatchInput(m_Scene, actions, 3, flags));
        EXPECT_TRUE(flags[0]);
        // The third action has value 1 and would have returned true, so a false flag shows that it
        // was not handled.
        EXPECT_FALSE(flags[2]);
    }

    TEST_F(GuiScriptTest, InputActionTables)
    {
        // Writes one entry with the sorted key names of the action table and, where present, one
        // for the text or the second touch. The sort is needed because pairs gives no fixed order.
        ASSERT_EQ(qeGui::RESULT_OK, Load(R"(
            function on_input(self, action_id, action)
                local keys = {}
                for k, v in pairs(action) do keys[#keys + 1] = k end
                table.sort(keys)
                trace[#trace + 1] = tostring(action_id ~= nil) .. "|" .. table.concat(keys, ",")
                if action.text then trace[#trace + 1] = "[" .. action.text .. "]" end
                if action.touch then
                    local t = action.touch[2]
                    trace[#trace + 1] = #action.touch .. ":" .. t.id .. "," .. t.x .. "," .. tostring(t.released)
                end
            end)"));
        qeGui::InputAction text = {};
        text.m_ActionId = qeHashString64("text");
        text.m_HasText = 1;
        // The text has five letters but six bytes, because the accented letter takes two in UTF-8.
        // m_TextCount counts bytes.
        memcpy(text.m_Text, "héllo", 6);
        text.m_TextCount = 6;
        text.m_Pressed = 1;

        // Without an action id the script gets nil, which the trace shows as false, and the table
        // holds position fields instead of a value. The second touch is the one filled in, and Lua
        // counts from 1, so it is touch[2]. Its phase 4 arrives as released.
        qeGui::InputAction pointer = {};
        pointer.m_PositionSet = 1;
        pointer.m_TouchCount = 2;
        pointer.m_Touch[1].m_Id = 7;
        pointer.m_Touch[1].m_X = -12;
        pointer.m_Touch[1].m_Phase = 4;

        qeGui::InputAction oversized = {};
        oversized.m_HasText = 1;
        oversized.m_TextCount = 100000;   // never read past the buffer
        memset(oversized.m_Text, 'a', sizeof(oversized.m_Text));

        bool consumed[3];
        qeGui::InputAction actions[3] = {text, pointer, oversized};
        ASSERT_EQ(qeGui::RESULT_OK, qeGui::DispatchInput(m_Scene, actions, 3, consumed));
        // Although m_Pressed is set on the first action, text is its only key. The third action's
        // text is cut to MAX_INPUT_TEXT_SIZE bytes.
        std::string expected = "true|text [héllo] "
                               "false|dx,dy,screen_dx,screen_dy,screen_x,screen_y,touch,x,y 2:7,-12,true "
                               "false|text [" + std::string(qeGui::MAX_INPUT_TEXT_SIZE, 'a') + "]";
        EXPECT_EQ(expected, Trace());
    }

    TEST_F(GuiScriptTest, MessagesReachOnMessage)
    {
        ASSERT_EQ(qeGui::RESULT_OK, Load(R"(
            function on_message(self, message_id, message, sender)
                local n = 0
                for k, v in pairs(message) do n = n + 1 end
                trace[#trace + 1] = tostring(message_id == hash("ping")) .. ":" .. n .. ":" .. tostring(message.answer)
            end)"));
        // A message is a header with its data directly behind it, so one aligned buffer holds
        // both, with 256 bytes for the data. Starting from zeros means no data, no descriptor and
        // no response callback until the test sets them.
        alignas(16) uint8_t storage[sizeof(qeMessage::Message) + 256] = {};
        qeMessage::Message* message = (qeMessage::Message*)storage;
        message->m_Id = qeHashString64("ping");
        EXPECT_EQ(qeGui::RESULT_OK, qeGui::DispatchMessage(m_Scene, message));

        Run("blob_source = {answer = 42}");
        lua_getglobal(L, "blob_source");
        // Packs the table on top of the stack into the message data and returns the size used. The
        // limit of 256 matches the room behind the header.
        message->m_DataSize = qeScript::CheckTable(L, (char*)message->m_Data, 256, -1);
        lua_pop(L, 1);
        EXPECT_EQ(qeGui::RESULT_OK, qeGui::DispatchMessage(m_Scene, message));

        // A message with a data description arrives decoded through it.
        qeVmathYDF::Vector4 vector = {};
        vector.m_X = 1.0f;
        vector.m_W = 42.0f;
        // The descriptor now decides how the bytes are read: the vector's four fields become four
        // table entries, and there is no answer among them.
        message->m_Descriptor = qeVmathYDF::Vector4::m_YDFDescriptor;
        message->m_DataSize = sizeof(vector);
        memcpy(message->m_Data, &vector, sizeof(vector));
        EXPECT_EQ(qeGui::RESULT_OK, qeGui::DispatchMessage(m_Scene, message));
        EXPECT_EQ("true:0:nil true:1:42 true:4:nil", Trace());

        // A response callback the scene never handed out is only a warning.
        qeTest::LogCapture log;
        // A value other than 0 here names a response callback. The message is then not passed on
        // to on_message either, so the trace stays empty.
        message->m_UserData2 = 12345;
        EXPECT_EQ(qeGui::RESULT_OK, qeGui::DispatchMessage(m_Scene, message));
        EXPECT_TRUE(Contains(log.Take(), "Failed to call message response callback function, has it been deleted?"));
        EXPECT_EQ("", Trace());
    }

    // Stores the function at 1 as a message callback of the running
    // instance, as the component modules do; its reference plus 2.
    int HoldCallback(lua_State* L)
    {
        lua_pushvalue(L, 1);
        lua_pushinteger(L, qeScript::RefMessageCallbackInInstance(L) + 2);
        return 1;
    }

    // Counts how often a message's destroy callback runs. The counter's address travels in
    // m_UserData1.
    void NoteDestroyed(qeMessage::Message* message)
    {
        ++*(int*)(uintptr_t)message->m_UserData1;
    }

    // A message naming one of the scene's callbacks calls it and takes it
    // over from the message (whose destroy callback then does not run); a
    // "script_unref_message" releases one without calling on_message.
    TEST_F(GuiScriptTest, RequestCallbacksAreTakenOrReleased)
    {
        lua_register(L, "hold", HoldCallback);
        // The table held has weak keys, so a token stays in it only while something else refers to
        // it. Each callback uses its token and thereby keeps it alive as an upvalue. Once the
        // scene lets go of both functions, a collection empties the table, which is how the test
        // sees that no reference is left.
        ASSERT_EQ(qeGui::RESULT_OK, Load(R"(
            held = setmetatable({}, {__mode = 'k'})
            local function callback(name)
                local token = {}
                held[token] = true
                return function() trace[#trace + 1] = name; held[token] = true end
            end
            function init(self)
                called = hold(callback("called"))
                released = hold(callback("released"))
            end
            function on_message(self, message_id)
                trace[#trace + 1] = "on_message"
            end)"));
        ASSERT_EQ(qeGui::RESULT_OK, qeGui::InitScene(m_Scene));
        lua_getglobal(L, "called");
        uint64_t called = (uint64_t)lua_tointeger(L, -1);
        lua_getglobal(L, "released");
        uint64_t released = (uint64_t)lua_tointeger(L, -1);
        lua_pop(L, 2);

        int destroyed = 0;
        alignas(16) uint8_t storage[sizeof(qeMessage::Message) + 64] = {};
        qeMessage::Message* message = (qeMessage::Message*)storage;
        message->m_Id = qeHashString64("sound_done");
        message->m_UserData1 = (uint64_t)(uintptr_t)&destroyed;
        message->m_UserData2 = called;
        message->m_DestroyCallback = NoteDestroyed;
        EXPECT_EQ(qeGui::RESULT_OK, qeGui::DispatchMessage(m_Scene, message));
        EXPECT_EQ("called", Trace());
        // Clearing the destroy callback marks the request callback as taken over; the final check
        // that destroyed is still 0 relies on it.
        EXPECT_EQ(nullptr, message->m_DestroyCallback);

        message->m_Id = qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor->m_NameHash;
        message->m_Descriptor = qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor;
        // Reset so the message no longer names a response callback. The one to release travels in
        // the data instead, as the same number that hold returned.
        message->m_UserData2 = 0;
        qeGameObjectYDF::ScriptUnrefMessage unref = {};
        unref.m_Reference = (uint32_t)released;
        memcpy(message->m_Data, &unref, sizeof(unref));
        message->m_DataSize = sizeof(unref);
        EXPECT_EQ(qeGui::RESULT_OK, qeGui::DispatchMessage(m_Scene, message));
        EXPECT_EQ("", Trace());
        Run("collectgarbage() collectgarbage() assert(next(held) == nil, 'a callback is still held')");
        EXPECT_EQ(0, destroyed);
    }

    TEST_F(GuiScriptTest, DeleteScriptReleasesEveryReference)
    {
        int32_t before = qeScript::GetLuaRefCount();
        qeGui::HScript script = qeGui::NewScript(m_Context);
        Source source("function init(self) end function update(self, dt) end");
        ASSERT_EQ(qeGui::RESULT_OK, qeGui::SetScript(script, source.Get()));
        ASSERT_EQ(qeGui::RESULT_OK, qeGui::SetScript(script, source.Get()));   // a reload swaps, never adds
        // The two callbacks account for two of the three references. The count is taken after the
        // second SetScript, so it also shows that the references from the first were released
        // rather than kept beside the new ones.
        EXPECT_EQ(before + 3, qeScript::GetLuaRefCount());
        qeGui::DeleteScript(script);
        EXPECT_EQ(before, qeScript::GetLuaRefCount());
    }
}
