// Game-object scripts and the script component: loading, the callbacks of a
// collection's frame, errors inside callbacks, input, messages and reloads.
#include "test_script.h"

#include <algorithm>
#include <random>

#include <qesdk/gameobject/gameobject_input.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_url.h>

#include "gameobject_message_ydf.h"

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;

    const char* const CALLBACKS[] = {"init", "final", "update", "late_update", "fixed_update", "on_message", "on_input", "on_reload"};

    bool AllCallbackGlobalsNil(lua_State* L)
    {
        for (const char* name : CALLBACKS)
        {
            lua_getglobal(L, name);
            bool nil = lua_isnil(L, -1);
            lua_pop(L, 1);
            if (!nil)
                return false;
        }
        return true;
    }

    // ------------------------------------------------------------------ loading

    TEST_F(ScriptTest, LoadCollectsCallbacksAndLeavesCleanGlobals)
    {
        Script* script = Load("function init(self) end\nfunction update(self, dt) end\nfunction on_input(self) end\n");
        ASSERT_TRUE(script != 0);
        EXPECT_TRUE(HasScriptFunction(script, SCRIPT_FUNCTION_INIT));
        EXPECT_TRUE(HasScriptFunction(script, SCRIPT_FUNCTION_UPDATE));
        EXPECT_TRUE(HasScriptFunction(script, SCRIPT_FUNCTION_ONINPUT));
        EXPECT_FALSE(HasScriptFunction(script, SCRIPT_FUNCTION_FINAL));
        EXPECT_FALSE(HasScriptFunction(script, SCRIPT_FUNCTION_LATE_UPDATE));
        EXPECT_TRUE(AllCallbackGlobalsNil(L));

        // The next script does not inherit the previous one's callbacks.
        Script* second = Load("function final(self) end\n", "/second.script");
        ASSERT_TRUE(second != 0);
        EXPECT_FALSE(HasScriptFunction(second, SCRIPT_FUNCTION_INIT));
        EXPECT_TRUE(HasScriptFunction(second, SCRIPT_FUNCTION_FINAL));
    }

    // While the chunk runs, the current instance is the "GOScript".
    TEST_F(ScriptTest, ChunkRunsWithTheScriptCurrent)
    {
        Script* script = Load("chunk_saw_script = go.property ~= nil\n"
                              "go.property('speed', 4)\n");
        ASSERT_TRUE(script != 0) << AllLines();
    }

    TEST_F(ScriptTest, BadScriptsFailToLoad)
    {
        struct Case
        {
            const char* m_Source;
            const char* m_Logged;
        };
        const Case cases[] = {
            {"update = 5\n", "The global name 'update' in '/bad.script' must be a function."},
            {"function init(self)\n", "Error running script: "},
            {"error('boom')\n", "boom"},
            {"function init(self) end\non_input = {}\n", "The global name 'on_input' in '/bad.script' must be a function."},
        };
        for (const Case& c : cases)
        {
            ClearLog();
            int32_t refs = qeScript::GetLuaRefCount();
            EXPECT_TRUE(Load(c.m_Source, "/bad.script") == 0) << c.m_Source;
            EXPECT_TRUE(LoggedAnywhere(c.m_Logged)) << c.m_Source;
            EXPECT_TRUE(AllCallbackGlobalsNil(L)) << c.m_Source;
            // No callback reference and no reference to the script survive.
            EXPECT_EQ(refs, qeScript::GetLuaRefCount()) << c.m_Source;
            qeScript::GetInstance(L);
            EXPECT_TRUE(lua_isnil(L, -1)) << c.m_Source;
            lua_pop(L, 1);
        }
    }

    // ------------------------------------------------------------------ instances and callbacks

    TEST_F(ScriptTest, InstancesRunTheirCallbacksWithSelf)
    {
        Script* script = Load("function init(self, other)\n"
                              "  self.inited = rawequal(self, other)\n"
                              "  self.count = 0\n"
                              "end\n"
                              "function update(self, dt) self.count = self.count + 1; last_dt = dt; last_self = tostring(self) end\n"
                              "function late_update(self, dt) late_dt = dt end\n"
                              "function final(self) finals = (finals or 0) + 1 end\n");
        ASSERT_TRUE(script != 0);
        HInstance a = SpawnScript(script, "/a");
        HInstance b = SpawnScript(script, "/b");
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(Init(m_Collection));
        UpdateContext context;
        context.m_DT = 0.25f;
        ASSERT_TRUE(Update(m_Collection, &context));
        ASSERT_TRUE(Update(m_Collection, &context));
        EXPECT_DOUBLE_EQ(0.25, GlobalNumber("last_dt"));
        EXPECT_DOUBLE_EQ(0.25, GlobalNumber("late_dt"));

        // Fields of self live in the instance's data table.
        ScriptInstance* si = InstanceOf(a);
        ASSERT_TRUE(si != 0);
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_ScriptDataReference);
        lua_getfield(L, -1, "count");
        EXPECT_EQ(2, lua_tointeger(L, -1));
        lua_getfield(L, -2, "inited");
        EXPECT_TRUE(lua_toboolean(L, -1));
        lua_pop(L, 3);

        lua_getglobal(L, "last_self");
        EXPECT_EQ(0, strncmp(lua_tostring(L, -1), "Script: ", 8));
        lua_pop(L, 1);

        ASSERT_TRUE(Final(m_Collection));
        EXPECT_DOUBLE_EQ(2, GlobalNumber("finals"));
    }

    TEST_F(ScriptTest, InstanceMetaFunctions)
    {
        Script* script = Load("function init(self) end\n");
        HInstance a = SpawnScript(script, "/a");
        ScriptInstance* si = InstanceOf(a);
        ASSERT_TRUE(si != 0);
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_InstanceReference);
        lua_setglobal(L, "held");

        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_InstanceReference);
        qeScript::SetInstance(L);
        qeMessage::URL url;
        ASSERT_TRUE(qeScript::GetURL(L, &url));
        EXPECT_EQ(GetCollectionSocket(m_Collection), url.m_Socket);
        EXPECT_EQ(qeHashString64("/a"), url.m_Path);
        EXPECT_EQ(qeHashString64("script"), url.m_Fragment);
        qeHash64 path = 0;
        ASSERT_TRUE(qeScript::ResolvePath(L, "b", 1, &path));
        EXPECT_EQ(GetAbsoluteIdentifier(a, "b"), path);
        ASSERT_TRUE(qeScript::ResolvePath(L, "", 0, &path));
        EXPECT_EQ(qeHashString64("/a"), path);
        EXPECT_TRUE(qeScript::IsInstanceValid(L));
        EXPECT_EQ(a, GetScriptOwnerInstance(L));
        EXPECT_EQ(a, GetScriptOwnerInstanceOfType(L, GetScriptInstanceUserTypeHash()));
        EXPECT_EQ(0u, GetScriptOwnerInstanceOfType(L, GetScriptUserTypeHash()));
        lua_pushnil(L);
        qeScript::SetInstance(L);

        // "__is_valid" turns false once the game object is gone while Lua still holds it.
        DeleteNow(a);
        lua_getglobal(L, "held");
        qeScript::SetInstance(L);
        EXPECT_FALSE(qeScript::IsInstanceValid(L));
        lua_pushnil(L);
        qeScript::SetInstance(L);
        lua_pushnil(L);
        lua_setglobal(L, "held");
    }

    TEST_F(ScriptTest, OnlyScriptsWithUpdateFunctionsJoinTheUpdate)
    {
        Script* none = Load("function init(self) end\n");
        Script* late = Load("function late_update(self) late_runs = (late_runs or 0) + 1 end\n", "/late.script");
        HInstance a = SpawnScript(none, "/a");
        HInstance b = SpawnScript(late, "/b");
        ASSERT_TRUE(Init(m_Collection));
        EXPECT_FALSE(InstanceOf(a)->m_Update);
        EXPECT_TRUE(InstanceOf(b)->m_Update);
        UpdateContext context;
        context.m_DT = 0.1f;
        ASSERT_TRUE(Update(m_Collection, &context));
        EXPECT_DOUBLE_EQ(1, GlobalNumber("late_runs"));
    }

    // A finalized instance leaves the update until its next init: a
    // collection finalized and still updated (one that comes back and is
    // initialized again, with records of it finalized before that) runs no
    // update of a script whose final ran; the init takes it in again. Nor
    // does its on_reload run: the reload walk tells the components of a
    // finalized object (what they draw follows the resource), and the
    // script runs nothing until its init.
    TEST_F(ScriptTest, AFinalizedInstanceGetsNoUpdateUntilItsNextInit)
    {
        Script* script = Load("function update(self) updates = (updates or 0) + 1 end\n"
                              "function fixed_update(self) fixed = (fixed or 0) + 1 end\n"
                              "function late_update(self) late = (late or 0) + 1 end\n"
                              "function on_reload(self) reloads = (reloads or 0) + 1 end\n");
        HInstance a = SpawnScript(script, "/a");
        ASSERT_TRUE(a != 0);
        ASSERT_TRUE(Init(m_Collection));
        UpdateContext context;
        context.m_DT = 0.1f;
        context.m_TimeScale = 1.0f;
        context.m_FixedUpdateFrequency = 10;
        ASSERT_TRUE(Update(m_Collection, &context));
        EXPECT_DOUBLE_EQ(1, GlobalNumber("updates"));
        EXPECT_DOUBLE_EQ(1, GlobalNumber("late"));
        const double fixed = GlobalNumber("fixed");

        auto reload = [&]() {
            uintptr_t word = (uintptr_t)InstanceOf(a);
            ComponentOnReloadParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_UserData = &word;
            CompScriptOnReload(&params);
        };
        reload();
        EXPECT_DOUBLE_EQ(1, GlobalNumber("reloads"));

        ASSERT_TRUE(Final(m_Collection));
        EXPECT_FALSE(InstanceOf(a)->m_Update);
        ASSERT_TRUE(Update(m_Collection, &context));
        EXPECT_DOUBLE_EQ(1, GlobalNumber("updates"));
        EXPECT_DOUBLE_EQ(1, GlobalNumber("late"));
        EXPECT_DOUBLE_EQ(fixed, GlobalNumber("fixed"));
        reload();
        EXPECT_DOUBLE_EQ(1, GlobalNumber("reloads"));

        ASSERT_TRUE(Init(m_Collection));
        ASSERT_TRUE(Update(m_Collection, &context));
        EXPECT_DOUBLE_EQ(2, GlobalNumber("updates"));
        EXPECT_DOUBLE_EQ(2, GlobalNumber("late"));
        reload();
        EXPECT_DOUBLE_EQ(2, GlobalNumber("reloads"));
        ASSERT_TRUE(Final(m_Collection));
    }

    // A script takes no callback outside its life, whatever calls it: the
    // engine holds back what would come before its init (posts wait, input
    // and the update pass it by) and the update after its final, so a call
    // that comes anyway is refused and logged as the internal error it is
    // (here, the update flag forced on stands for such a fault). After its
    // final, input and a reload pass it by without an error (its collection
    // may stay enabled, or be reloaded), and a message is dropped with the
    // error of a message after a final.
    TEST_F(ScriptTest, AScriptRefusesEveryCallbackOutsideItsLife)
    {
        Script* script = Load("function update(self) ran = (ran or '') .. 'update ' end\n"
                              "function fixed_update(self) ran = (ran or '') .. 'fixed_update ' end\n"
                              "function late_update(self) ran = (ran or '') .. 'late_update ' end\n"
                              "function on_message(self) ran = (ran or '') .. 'on_message ' end\n"
                              "function on_input(self) ran = (ran or '') .. 'on_input ' return true end\n"
                              "function on_reload(self) ran = (ran or '') .. 'on_reload ' end\n");
        UpdateContext context;
        context.m_DT = 0.1f;
        context.m_FixedUpdateFrequency = 10;
        struct Call
        {
            const char* m_Name;
            bool        m_Internal;   // refused with the internal error after a final too
        };
        const Call calls[] = {{"update", true}, {"fixed_update", true}, {"late_update", true},
                              {"on_message", false}, {"on_input", false}, {"on_reload", false}};
        for (bool finalized : {false, true})
        {
            SCOPED_TRACE(finalized ? "after its final" : "before its init");
            HInstance a = SpawnScript(script, "/a", false);
            ASSERT_TRUE(a != 0);
            ScriptInstance* si = InstanceOf(a);
            if (finalized)
            {
                si->m_Life = SCRIPT_LIFE_LIVE;
                FinalComponentParams final_params;
                memset((void*)&final_params, 0, sizeof(final_params));
                uintptr_t final_word = (uintptr_t)si;
                final_params.m_UserData = &final_word;
                ASSERT_EQ(RESULT_OK, CompScriptFinal(&final_params));
            }
            uintptr_t word = (uintptr_t)si;
            for (const Call& call : calls)
            {
                SCOPED_TRACE(call.m_Name);
                Run("ran = ''");
                ClearLog();
                std::string name = call.m_Name;
                if (name == "on_message")
                {
                    alignas(16) uint8_t storage[QE_MESSAGE_HEADER_SIZE] = {};
                    qeMessage::Message* message = (qeMessage::Message*)storage;
                    message->m_Id = qeHashString64("ping");
                    message->m_Receiver.m_Path = qeHashString64("/a");
                    ComponentMessageParams params;
                    memset((void*)&params, 0, sizeof(params));
                    params.m_UserData = &word;
                    params.m_Message = message;
                    EXPECT_EQ(RESULT_OK, CompScriptOnMessage(&params));
                }
                else if (name == "on_input")
                {
                    ScriptInputAction action;
                    ClearScriptInputAction(&action);
                    action.m_ActionId = qeHashString64("jump");
                    ComponentInputParams params;
                    memset((void*)&params, 0, sizeof(params));
                    params.m_UserData = &word;
                    params.m_InputAction = &action;
                    EXPECT_EQ(INPUT_RESULT_IGNORED, CompScriptOnInput(&params));
                }
                else if (name == "on_reload")
                {
                    ComponentOnReloadParams params;
                    memset((void*)&params, 0, sizeof(params));
                    params.m_UserData = &word;
                    CompScriptOnReload(&params);
                }
                else
                {
                    si->m_Update = 1;
                    UpdateComponentsParams pass = PassParams(&context);
                    if (name == "update")
                        CompScriptUpdate(&pass, 0);
                    else if (name == "fixed_update")
                        CompScriptFixedUpdate(&pass, 0);
                    else
                        CompScriptLateUpdate(&pass, 0);
                    si->m_Update = 0;
                }
                EXPECT_EQ("", Run("assert(ran == '', ran)"));
                const std::string internal =
                    std::string("Internal error: the engine called '") + name + "' of instance '/a' " +
                    (finalized ? "after its final" : "before its init") + "; the call is refused.";
                const bool expected = name != "on_reload" && (!finalized || call.m_Internal);
                EXPECT_EQ(expected, Logged(qeLog::SEVERITY_ERROR, internal)) << AllLines();
                EXPECT_EQ(finalized && name == "on_message",
                          Logged(qeLog::SEVERITY_ERROR, "Instance '/a' ran its final: the message 'ping'"))
                    << AllLines();
            }
            DeleteNow(a);
        }
    }

    // A script whose final ran gets no on_message until its next init: what
    // reaches it in the post-update that deletes its object (a message
    // posted before the deletion, or one its own final or another's set
    // off, such as a proxy's answer to a "load" posted from final) and what
    // reaches a finalized collection is dropped with an error naming the
    // receiver, as for an object already gone. Messages the engine handles
    // itself still act: the focus leaves, and a release of a callback
    // reference still releases it.
    // A script's own address ("#") is the id of the component it was made
    // as: once its object was rebuilt from a replaced prototype, whose
    // component at the same position is another (a sprite put first), the
    // old script running on until its final still posts to itself, not to
    // that component.
    TEST_F(ScriptTest, AScriptKeepsItsOwnComponentIdWhenItsPositionChangesHands)
    {
        Script* script = Load("function init(self) end\n");
        HInstance a = SpawnScript(script, "/a");
        ASSERT_TRUE(a != 0);
        ScriptInstance* si = InstanceOf(a);
        ASSERT_TRUE(si != 0);
        qeMessage::URL url;
        GetScriptInstanceComponentURL(si, &url);
        EXPECT_EQ(qeHashString64("script"), url.m_Fragment);
        // What a rebuild puts at that position (the record in the slot is
        // made from the new prototype).
        PrototypeBuilder& builder = m_Prototypes.back();
        builder.m_Components[0].m_Id = qeHashString64("sprite");
        GetScriptInstanceComponentURL(si, &url);
        EXPECT_EQ(qeHashString64("script"), url.m_Fragment);
        EXPECT_EQ(qeHashString64("/a"), url.m_Path);
        builder.m_Components[0].m_Id = qeHashString64("script");
    }

    TEST_F(ScriptTest, AFinalizedInstanceGetsNoMessageUntilItsNextInit)
    {
        Script* script = Load("function init(self) inits = (inits or 0) + 1 end\n"
                              "function final(self) finals = (finals or 0) + 1 end\n"
                              "function on_message(self, id)\n"
                              "  local name = tostring(go.get_id())\n"
                              "  got = (got or '') .. name:sub(-2, -2) .. ':' .. tostring(id):sub(-6, -2) .. ' '\n"
                              "  if finals and inits == finals then late = (late or 0) + 1 end\n"
                              "end\n");
        HInstance a = SpawnScript(script, "/a");
        HInstance b = SpawnScript(script, "/b");
        ASSERT_TRUE(a != 0 && b != 0);
        ASSERT_TRUE(Init(m_Collection));
        qeMessage::HSocket socket = GetCollectionSocket(m_Collection);
        auto post = [&](const char* path, const char* id) {
            qeMessage::URL sender;
            qeMessage::ClearURL(&sender);
            sender.m_Socket = socket;
            sender.m_Path = qeHashString64("/sender");
            qeMessage::URL receiver;
            qeMessage::ClearURL(&receiver);
            receiver.m_Socket = socket;
            receiver.m_Path = qeHashString64(path);
            receiver.m_Fragment = qeHashString64("script");
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(&sender, &receiver, qeHashString64(id), 0, 0, 0, 0, 0, 0));
        };
        Run("got = ''");

        // Posted before the deletion, dispatched after the final in the
        // post-update: /a is going, /b still gets what is posted to it.
        post("/a", "first");
        ASSERT_TRUE(DispatchCollectionMessages(m_Collection, &socket, 1));
        EXPECT_EQ("", Run("assert(got == 'a:first ', got)"));
        Delete(m_Collection, a, false);
        post("/a", "after");
        post("/b", "after");
        ClearLog();
        EXPECT_TRUE(PostUpdate(m_Collection));
        EXPECT_EQ("", Run("assert(got == 'a:first b:after ', got)"));
        EXPECT_DOUBLE_EQ(1, GlobalNumber("finals"));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Instance '/a' ran its final: the message 'after' sent from main:/sender# is dropped"))
            << AllLines();

        // A finalized collection: its scripts take nothing until it is
        // initialized again, and then take messages as before.
        ASSERT_TRUE(Final(m_Collection));
        post("/b", "after");
        ClearLog();
        ASSERT_TRUE(DispatchCollectionMessages(m_Collection, &socket, 1));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Instance '/b' ran its final")) << AllLines();
        EXPECT_EQ(0, GlobalNumber("late"));
        ASSERT_TRUE(Init(m_Collection));
        post("/b", "again");
        ASSERT_TRUE(DispatchCollectionMessages(m_Collection, &socket, 1));
        EXPECT_EQ("", Run("assert(got == 'a:first b:after b:again ', got)"));

        // The engine's release of a callback reference still reaches a
        // finalized script, and a reply carrying a callback is released
        // without being called.
        ScriptInstance* si = InstanceOf(b);
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_InstanceReference);
        qeScript::SetInstance(L);
        ASSERT_EQ(0, luaL_loadstring(L, "return function(self, id) callback_calls = (callback_calls or 0) + 1 end"));
        ASSERT_EQ(0, lua_pcall(L, 0, 1, 0));
        lua_pushvalue(L, -1);
        int replied = qeScript::RefMessageCallbackInInstance(L);
        int released = qeScript::RefMessageCallbackInInstance(L);
        lua_pushnil(L);
        qeScript::SetInstance(L);
        ASSERT_TRUE(Final(m_Collection));
        uintptr_t word = (uintptr_t)si;
        ComponentMessageParams params;
        memset((void*)&params, 0, sizeof(params));
        params.m_UserData = &word;
        alignas(16) uint8_t storage[QE_MESSAGE_HEADER_SIZE + 64] = {0};
        qeMessage::Message* reply = (qeMessage::Message*)storage;
        reply->m_Id = qeHashString64("after");
        reply->m_UserData2 = (uint64_t)replied + 2;
        params.m_Message = reply;
        EXPECT_EQ(RESULT_OK, CompScriptOnMessage(&params));
        alignas(16) uint8_t unref_storage[QE_MESSAGE_HEADER_SIZE + 64] = {0};
        qeMessage::Message* unref = (qeMessage::Message*)unref_storage;
        unref->m_Id = qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor->m_NameHash;
        unref->m_Descriptor = qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor;
        unref->m_DataSize = sizeof(qeGameObjectYDF::ScriptUnrefMessage);
        ((qeGameObjectYDF::ScriptUnrefMessage*)unref->m_Data)->m_Reference = (uint32_t)released + 2;
        params.m_Message = unref;
        EXPECT_EQ(RESULT_OK, CompScriptOnMessage(&params));
        EXPECT_EQ(0, GlobalNumber("callback_calls"));
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_ContextTableReference);
        lua_rawgeti(L, -1, replied);
        EXPECT_FALSE(lua_isfunction(L, -1));
        lua_rawgeti(L, -2, released);
        EXPECT_FALSE(lua_isfunction(L, -1));
        lua_pop(L, 3);
        EXPECT_EQ(0, GlobalNumber("late"));
    }

    // The error of a message that reaches a finalized script names what the
    // engine keeps no text of (the release engine keeps none) by its hash in
    // hex: the receiver, the message and the sender.
    TEST_F(ScriptTest, AMessageAfterTheFinalNamedWithoutTextIsLoggedInHex)
    {
        Script* script = Load("function on_message(self, id) got = true end\n");
        const Unnamed quiet = Unrecorded("/hex_quiet");
        const Unnamed id = Unrecorded("hex_after");
        const Unnamed sender_path = Unrecorded("/hex_sender");
        const Unnamed part = Unrecorded("hex_part");
        HInstance instance = SpawnScript(script, 0);
        ASSERT_TRUE(instance != 0);
        ASSERT_EQ(RESULT_OK, SetIdentifier(m_Collection, instance, quiet.m_Hash));
        ASSERT_TRUE(Init(m_Collection));
        ASSERT_TRUE(Final(m_Collection));
        qeMessage::HSocket socket = GetCollectionSocket(m_Collection);
        qeMessage::URL sender;
        qeMessage::ClearURL(&sender);
        sender.m_Socket = socket;
        sender.m_Path = sender_path.m_Hash;
        sender.m_Fragment = part.m_Hash;
        qeMessage::URL receiver;
        qeMessage::ClearURL(&receiver);
        receiver.m_Socket = socket;
        receiver.m_Path = quiet.m_Hash;
        receiver.m_Fragment = qeHashString64("script");
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(&sender, &receiver, id.m_Hash, 0, 0, 0, 0, 0, 0));
        ClearLog();
        ASSERT_TRUE(DispatchCollectionMessages(m_Collection, &socket, 1));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Instance '" + quiet.m_Hex + "' ran its final: the message '" + id.m_Hex +
                                                      "' sent from main:" + sender_path.m_Hex + "#" + part.m_Hex + " is dropped"))
            << AllLines();
        EXPECT_EQ("", Run("assert(got == nil)"));
    }

    // The late pass tells the update that transforms may have moved only
    // when it called a late_update function: without one the world
    // matrices stay valid for the components after it.
    TEST_F(ScriptTest, TheLatePassMarksTransformsOnlyWhenAFunctionRan)
    {
        struct Step
        {
            const char* m_Source;   // a script spawned before the pass
            bool        m_Marked;
        };
        const Step steps[] = {
            {"function update(self) end\n", false},
            {"function init(self) end\n", false},
            {"function late_update(self) end\n", true},
        };
        uint32_t n = 0;
        for (const Step& step : steps)
        {
            SCOPED_TRACE(step.m_Source);
            char path[32];
            snprintf(path, sizeof(path), "/late%u", n++);
            Script* script = Load(step.m_Source, path);
            ASSERT_TRUE(script != 0);
            SpawnScript(script, path);
            ASSERT_TRUE(Init(m_Collection));
            UpdateContext context;
            context.m_DT = 0.1f;
            UpdateComponentsParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_Collection = m_Collection;
            params.m_UpdateContext = &context;
            params.m_World = World();
            params.m_Context = m_Context;
            UpdateComponentsResult result;
            result.m_TransformsUpdated = !step.m_Marked;
            EXPECT_EQ(RESULT_OK, CompScriptLateUpdate(&params, &result));
            EXPECT_EQ(step.m_Marked, result.m_TransformsUpdated);
        }
    }

    // Scripted instances deleted in any order, one at a time or in batches
    // through the deletion pass: after each deletion the update pass runs
    // every remaining instance exactly once and no deleted one (the world's
    // list moves its last instance into each hole, and that instance must
    // still be found and removed later).
    TEST_F(ScriptTest, DeletingInstancesInAnyOrderKeepsTheUpdateExact)
    {
        Script* script = Load("total = 0\n"
                              "function init(self) self.count = 0 end\n"
                              "function update(self) self.count = self.count + 1; total = total + 1 end\n");
        ASSERT_TRUE(script != 0);
        const uint32_t count = 40;
        std::vector<uint32_t> forward(count);
        for (uint32_t i = 0; i < count; ++i)
            forward[i] = i;
        std::vector<uint32_t> backward(forward.rbegin(), forward.rend());
        std::vector<uint32_t> middle_out;
        for (uint32_t i = 0; i < count / 2; ++i)
        {
            middle_out.push_back(count / 2 + i);
            middle_out.push_back(count / 2 - 1 - i);
        }
        std::vector<uint32_t> odd_then_even;
        for (uint32_t start : {1u, 0u})
            for (uint32_t i = start; i < count; i += 2)
                odd_then_even.push_back(i);
        std::vector<uint32_t> shuffled = forward;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(37));
        struct Case
        {
            const char*            m_Name;
            std::vector<uint32_t>* m_Order;
            uint32_t               m_Batch;   // 0: deleted at once; else marked in batches and deleted by the post-update
        };
        const Case cases[] = {
            {"forward", &forward, 0},         {"backward", &backward, 0},      {"middle out", &middle_out, 0},
            {"odd then even", &odd_then_even, 0}, {"shuffled", &shuffled, 0}, {"shuffled in batches", &shuffled, 7},
            {"backward in batches", &backward, 3},
        };
        UpdateContext context;
        context.m_DT = 0.1f;
        for (const Case& c : cases)
        {
            std::vector<HInstance> handles;
            for (uint32_t i = 0; i < count; ++i)
                handles.push_back(SpawnScript(script, 0));
            ASSERT_TRUE(Init(m_Collection)) << c.m_Name;
            ASSERT_EQ(count, World()->m_Instances.Size()) << c.m_Name;
            std::vector<bool> alive(count, true);
            uint32_t frames = 0;
            const std::vector<uint32_t>& order = *c.m_Order;
            for (uint32_t at = 0; at < count;)
            {
                const uint32_t batch = c.m_Batch ? c.m_Batch : 1;
                for (uint32_t n = 0; n < batch && at < count; ++n, ++at)
                {
                    alive[order[at]] = false;
                    if (c.m_Batch)
                        Delete(m_Collection, handles[order[at]], false);
                    else
                        DeleteNow(handles[order[at]]);
                }
                if (c.m_Batch)
                {
                    ASSERT_TRUE(PostUpdate(m_Collection)) << c.m_Name;
                }
                Run("total = 0");
                ASSERT_TRUE(Update(m_Collection, &context)) << c.m_Name;
                ++frames;
                uint32_t live = 0;
                for (uint32_t i = 0; i < count; ++i)
                {
                    if (!alive[i])
                        continue;
                    ++live;
                    ScriptInstance* si = InstanceOf(handles[i]);
                    ASSERT_TRUE(si != 0) << c.m_Name;
                    lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_ScriptDataReference);
                    lua_getfield(L, -1, "count");
                    EXPECT_EQ((lua_Integer)frames, lua_tointeger(L, -1)) << c.m_Name << ", instance " << i;
                    lua_pop(L, 2);
                }
                EXPECT_DOUBLE_EQ((double)live, GlobalNumber("total")) << c.m_Name << " after " << at << " deletions";
                EXPECT_EQ(live, World()->m_Instances.Size()) << c.m_Name;
            }
        }
    }

    // A Lua error in a callback is logged with its traceback and answers
    // -1000; the other instances go on, the stack stays balanced and no
    // instance stays current.
    TEST_F(ScriptTest, ErrorsInEachCallback)
    {
        const char* const names[] = {"init", "final", "update", "late_update", "fixed_update", "on_message", "on_input", "on_reload"};
        for (const char* name : names)
        {
            std::string source = std::string("function ") + name + "(self) if self.fail then error('failed in " + name +
                                 "') end ran_" + name + " = (ran_" + name + " or 0) + 1 end\n";
            Script* script = Load(source, std::string("/") + name + ".script");
            ASSERT_TRUE(script != 0) << name;
            HInstance bad = SpawnScript(script, (std::string("/bad_") + name).c_str());
            HInstance good = SpawnScript(script, (std::string("/good_") + name).c_str());
            ScriptInstance* bad_si = InstanceOf(bad);
            ScriptInstance* good_si = InstanceOf(good);
            bad_si->m_Initialized = good_si->m_Initialized = 1;
            bad_si->m_Update = good_si->m_Update = 1;
            lua_rawgeti(L, LUA_REGISTRYINDEX, bad_si->m_ScriptDataReference);
            lua_pushboolean(L, 1);
            lua_setfield(L, -2, "fail");
            lua_pop(L, 1);

            ClearLog();
            uintptr_t bad_word = (uintptr_t)bad_si;
            ComponentParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_UserData = &bad_word;
            UpdateContext update;
            update.m_DT = 0.5f;
            UpdateComponentsParams pass = PassParams(&update);
            int top = lua_gettop(L);
            Result result = RESULT_OK;
            std::string key = name;
            if (key == "init")
                result = CompScriptInit(&params);
            else if (key == "final")
                result = CompScriptFinal(&params);
            else if (key == "update")
                result = CompScriptUpdate(&pass, 0);
            else if (key == "late_update")
                result = CompScriptLateUpdate(&pass, 0);
            else if (key == "fixed_update")
                result = CompScriptFixedUpdate(&pass, 0);
            else if (key == "on_message")
            {
                alignas(16) uint8_t storage[QE_MESSAGE_HEADER_SIZE] = {};
                qeMessage::Message* message = (qeMessage::Message*)storage;
                message->m_Id = qeHashString64("ping");
                ComponentMessageParams mp;
                memset((void*)&mp, 0, sizeof(mp));
                mp.m_UserData = &bad_word;
                mp.m_Message = message;
                result = CompScriptOnMessage(&mp);
            }
            else if (key == "on_input")
            {
                ScriptInputAction action;
                ClearScriptInputAction(&action);
                action.m_ActionId = qeHashString64("jump");
                ComponentInputParams ip;
                memset((void*)&ip, 0, sizeof(ip));
                ip.m_UserData = &bad_word;
                ip.m_InputAction = &action;
                result = (Result)CompScriptOnInput(&ip);
            }
            else
            {
                ComponentOnReloadParams rp;
                memset((void*)&rp, 0, sizeof(rp));
                rp.m_UserData = &bad_word;
                CompScriptOnReload(&rp);
                result = RESULT_UNKNOWN_ERROR;   // on_reload answers nothing
            }
            EXPECT_EQ(RESULT_UNKNOWN_ERROR, result) << name;
            EXPECT_EQ(top, lua_gettop(L)) << name;
            EXPECT_TRUE(LoggedAnywhere(std::string("failed in ") + name)) << name;
            EXPECT_TRUE(LoggedAnywhere("stack traceback:")) << name;
            qeScript::GetInstance(L);
            EXPECT_TRUE(lua_isnil(L, -1)) << name;
            lua_pop(L, 1);
            // In the update passes the good instance ran after the bad one.
            if (key == "update" || key == "late_update" || key == "fixed_update")
            {
                EXPECT_DOUBLE_EQ(1, GlobalNumber((std::string("ran_") + name).c_str())) << name;
            }
            DeleteNow(bad);
            DeleteNow(good);
        }
    }

    // A debug hook that raises on every call (or every instruction) makes
    // each of the engine's calls into Lua fail: loading, spawning with the
    // timer extension, the callbacks, deletion with "final" and shutdown must
    // all be protected, or the process ends with Lua's "unprotected error" panic.
    TEST_F(ScriptTest, ARaisingDebugHookNeverEndsTheProcess)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char* const hooks[] = {"'c'", "'', 1"};
        for (const char* hook : hooks)
        {
            const std::string set_hook = std::string("debug.sethook(function() error('hook') end, ") + hook + ")\n";
            EXPECT_EXIT(
                {
                    Script* quiet = Load("function init(self) timer.delay(1, true, function() end) end\n"
                                         "function final(self) end\n", "/quiet.script");
                    HInstance before = SpawnScript(quiet, "/before");
                    ASSERT_TRUE(quiet && before);
                    ASSERT_TRUE(Init(m_Collection));
                    Script* hooking = Load("function update(self) end\n__random_seed = nil\n" + set_hook, "/hooking.script");
                    Load("function init(self) end\n", "/after.script");
                    SpawnScript(quiet, "/spawned");
                    SpawnScript(hooking ? hooking : quiet, "/hooking");
                    UpdateContext context;
                    context.m_DT = 0.5f;
                    Update(m_Collection, &context);
                    qeScript::UpdateExtensions(m_Context);
                    Final(m_Collection);
                    DeleteCollection(m_Collection);
                    for (Script* script : m_Scripts)
                        DeleteScript(script);
                    qeScript::FinalizeContext(m_Context);
                    qeScript::DeleteContext(m_Context);
                    _exit(0);
                },
                ::testing::ExitedWithCode(0), "")
                << hook;
        }
    }

    // ------------------------------------------------------------------ input

    TEST_F(ScriptTest, OnInputResults)
    {
        struct Case
        {
            const char* m_Return;
            int         m_Result;
            bool        m_Logged;
        };
        const Case cases[] = {
            {"", INPUT_RESULT_IGNORED, false},
            {"return false", INPUT_RESULT_IGNORED, false},
            {"return true", INPUT_RESULT_CONSUMED, false},
            {"return 1", INPUT_RESULT_UNKNOWN_ERROR, true},
            {"return true, true", INPUT_RESULT_UNKNOWN_ERROR, true},
        };
        int n = 0;
        for (const Case& c : cases)
        {
            std::string source = std::string("function on_input(self, id, action)\n"
                                              "  seen_id = id\n  seen_action = action\n  ") + c.m_Return + "\nend\n";
            Script* script = Load(source, "/input" + std::to_string(n) + ".script");
            HInstance instance = SpawnScript(script, ("/input" + std::to_string(n++)).c_str());
            uintptr_t word = (uintptr_t)InstanceOf(instance);
            ScriptInputAction action;
            ClearScriptInputAction(&action);
            action.m_ActionId = qeHashString64("jump");
            action.m_Value = 1.0f;
            action.m_Flags = INPUT_ACTION_PRESSED;
            ComponentInputParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_UserData = &word;
            params.m_InputAction = &action;
            ClearLog();
            int top = lua_gettop(L);
            EXPECT_EQ(c.m_Result, (int)CompScriptOnInput(&params)) << c.m_Return;
            EXPECT_EQ(top, lua_gettop(L)) << c.m_Return;
            EXPECT_EQ(c.m_Logged, Logged(qeLog::SEVERITY_ERROR,
                                         "Script on_input must return a boolean value (true/false), or no value at all."))
                << c.m_Return;
        }
        EXPECT_EQ("", Run("assert(seen_id == hash('jump'))"
                          "assert(seen_action.value == 1 and seen_action.pressed == true and seen_action.released == false)"
                          "assert(seen_action.text == nil and seen_action.touch == nil)"));
    }

    TEST_F(ScriptTest, TextAndTouchActions)
    {
        Script* script = Load("function on_input(self, id, action) seen_id = id seen_action = action end\n");
        HInstance instance = SpawnScript(script, "/a");
        uintptr_t word = (uintptr_t)InstanceOf(instance);
        ScriptInputAction action;
        ClearScriptInputAction(&action);
        action.m_ActionId = qeHashString64("type");
        action.m_Flags = INPUT_ACTION_TEXT | INPUT_ACTION_PRESSED;
        memcpy(action.m_Text, "hej", 3);
        action.m_Count = 3;
        ComponentInputParams params;
        memset((void*)&params, 0, sizeof(params));
        params.m_UserData = &word;
        params.m_InputAction = &action;
        EXPECT_EQ(INPUT_RESULT_IGNORED, CompScriptOnInput(&params));
        // A text action carries no value, pressed flags or touches.
        EXPECT_EQ("", Run("assert(seen_action.text == 'hej') assert(seen_action.value == nil and seen_action.pressed == nil)"
                          "assert(seen_action.touch == nil)"));

        ClearScriptInputAction(&action);
        action.m_Flags = INPUT_ACTION_POINTER;
        action.m_X = 10.0f;
        action.m_Count = 2;
        action.m_Touch[0].m_X = 3;
        action.m_Touch[0].m_Phase = 0;
        action.m_Touch[1].m_Id = 7;
        action.m_Touch[1].m_Phase = 3;
        EXPECT_EQ(INPUT_RESULT_IGNORED, CompScriptOnInput(&params));
        EXPECT_EQ("", Run("assert(seen_id == nil and seen_action.x == 10 and #seen_action.touch == 2)"
                          "assert(seen_action.touch[1].x == 3 and seen_action.touch[1].pressed)"
                          "assert(seen_action.touch[2].id == 7 and seen_action.touch[2].released)"));
    }

    // ------------------------------------------------------------------ messages

    struct MessageBuffer
    {
        alignas(16) uint8_t m_Storage[QE_MESSAGE_HEADER_SIZE + 512];
        qeMessage::Message* Get() { return (qeMessage::Message*)m_Storage; }
        MessageBuffer() { memset(m_Storage, 0, sizeof(m_Storage)); }
    };

    class ScriptMessageTest : public ScriptTest
    {
    protected:
        uintptr_t m_Word = 0;

        void SpawnReceiver()
        {
            qeYDF::RegisterAllTypes();   // what the engine does at start: envelope payload types resolve by hash
            Script* script = Load("function on_message(self, id, message, sender)\n"
                                  "  got_id = id; got_message = message; got_sender = sender\n"
                                  "  calls = (calls or 0) + 1\n"
                                  "end\n");
            HInstance instance = SpawnScript(script, "/receiver");
            m_Word = (uintptr_t)InstanceOf(instance);
        }

        Result Deliver(qeMessage::Message* message)
        {
            ComponentMessageParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_UserData = &m_Word;
            params.m_Message = message;
            int top = lua_gettop(L);
            Result result = CompScriptOnMessage(&params);
            EXPECT_EQ(top, lua_gettop(L));
            return result;
        }
    };

    TEST_F(ScriptMessageTest, EmptyMessageGivesAnEmptyTable)
    {
        SpawnReceiver();
        MessageBuffer buffer;
        buffer.Get()->m_Id = qeHashString64("ping");
        buffer.Get()->m_Sender.m_Path = qeHashString64("/sender");
        EXPECT_EQ(RESULT_OK, Deliver(buffer.Get()));
        EXPECT_EQ("", Run("assert(got_id == hash('ping') and next(got_message) == nil)"
                          "assert(got_sender.path == hash('/sender'))"));
    }

    // A table blob from outside that does not parse is a logged failure, not a crash.
    TEST_F(ScriptMessageTest, CorruptTablePayloadIsReported)
    {
        SpawnReceiver();
        MessageBuffer buffer;
        buffer.Get()->m_Id = qeHashString64("ping");
        buffer.Get()->m_DataSize = 5;
        memset(buffer.Get()->m_Data, 0xFF, 5);
        EXPECT_EQ(RESULT_UNKNOWN_ERROR, Deliver(buffer.Get()));
        EXPECT_EQ(0, GlobalNumber("calls"));
    }

    TEST_F(ScriptMessageTest, EnvelopeReachesOnMessage)
    {
        SpawnReceiver();
        // The payload: a "set_parent" message, encoded.
        qeGameObjectYDF::SetParent payload;
        memset((void*)&payload, 0, sizeof(payload));
        payload.m_ParentId = 77;
        qeArray<uint8_t> bytes;
        ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::SaveMessageToArray(&payload, bytes));

        MessageBuffer buffer;
        qeMessage::Message* message = buffer.Get();
        message->m_Id = qeGameObjectYDF::ScriptMessage::m_YDFDescriptor->m_NameHash;
        message->m_Descriptor = qeGameObjectYDF::ScriptMessage::m_YDFDescriptor;
        qeGameObjectYDF::ScriptMessage* envelope = (qeGameObjectYDF::ScriptMessage*)message->m_Data;
        envelope->m_DescriptorHash = qeGameObjectYDF::SetParent::m_YDFDescriptor->m_NameHash;
        envelope->m_PayloadSize = bytes.Size();
        envelope->m_Function = 0;
        if (bytes.Size())
            memcpy(message->m_Data + sizeof(*envelope), bytes.Begin(), bytes.Size());
        message->m_DataSize = (uint32_t)sizeof(*envelope) + bytes.Size();
        ClearLog();
        EXPECT_EQ(RESULT_OK, Deliver(message));
        EXPECT_EQ(1, GlobalNumber("calls")) << AllLines();
        qeScript::PushHash(L, 77);   // u64 fields reach Lua as hashes
        lua_setglobal(L, "hash_from_number");
        EXPECT_EQ("", Run("assert(got_id == hash('set_parent'), tostring(got_id)) assert(got_message.parent_id == hash_from_number)"));

        // An envelope whose payload size lies about the bytes it carries is
        // dropped with a log line, in every build.
        ClearLog();
        envelope->m_PayloadSize = bytes.Size() + 200;
        EXPECT_EQ(RESULT_OK, Deliver(message));
        EXPECT_DOUBLE_EQ(1, GlobalNumber("calls"));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "claims a payload of")) << AllLines();

        // An unknown payload type is dropped with a warning.
        ClearLog();
        envelope->m_PayloadSize = bytes.Size();
        envelope->m_DescriptorHash = 12345;
        EXPECT_EQ(RESULT_OK, Deliver(message));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "Failed to get message descriptor for message type")) << AllLines();
        EXPECT_DOUBLE_EQ(1, GlobalNumber("calls"));
    }

    // A callback reference carried by a message is called once and released;
    // "script_unref_message" releases one without calling it.
    TEST_F(ScriptMessageTest, CallbackReferencesAndUnref)
    {
        SpawnReceiver();
        ScriptInstance* si = (ScriptInstance*)m_Word;
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_InstanceReference);
        qeScript::SetInstance(L);
        ASSERT_EQ(0, luaL_loadstring(L, "return function(self, id) callback_calls = (callback_calls or 0) + 1 end"));
        ASSERT_EQ(0, lua_pcall(L, 0, 1, 0));
        lua_pushvalue(L, -1);
        int first = qeScript::RefMessageCallbackInInstance(L);
        int second = qeScript::RefMessageCallbackInInstance(L);
        lua_pushnil(L);
        qeScript::SetInstance(L);

        MessageBuffer buffer;
        buffer.Get()->m_Id = qeHashString64("response");
        buffer.Get()->m_UserData2 = (uint64_t)first + 2;
        EXPECT_EQ(RESULT_OK, Deliver(buffer.Get()));
        EXPECT_DOUBLE_EQ(1, GlobalNumber("callback_calls"));
        EXPECT_EQ(0, GlobalNumber("calls"));
        // The reference is gone: a second delivery only warns.
        ClearLog();
        EXPECT_EQ(RESULT_OK, Deliver(buffer.Get()));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "Failed to call message response callback function, has it been deleted?"));
        EXPECT_DOUBLE_EQ(1, GlobalNumber("callback_calls"));

        MessageBuffer unref;
        unref.Get()->m_Id = qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor->m_NameHash;
        unref.Get()->m_Descriptor = qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor;
        unref.Get()->m_DataSize = sizeof(qeGameObjectYDF::ScriptUnrefMessage);
        ((qeGameObjectYDF::ScriptUnrefMessage*)unref.Get()->m_Data)->m_Reference = (uint32_t)second + 2;
        EXPECT_EQ(RESULT_OK, Deliver(unref.Get()));
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_ContextTableReference);
        lua_rawgeti(L, -1, second);
        EXPECT_FALSE(lua_isfunction(L, -1));
        lua_pop(L, 2);
    }

    // Any script can post "script_message" and "script_unref_message"
    // naming any number. The receiver acts only on the references it handed
    // out as message callbacks: another reference of its table (a timer's,
    // a listener's) is neither called nor released, and a callback named a
    // second time is not released again (which would put the number on the
    // table's free list twice, so that two later references share it).
    TEST_F(ScriptMessageTest, MessagesActOnlyOnCallbacksTheInstanceHolds)
    {
        SpawnReceiver();
        ScriptInstance* si = (ScriptInstance*)m_Word;
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_InstanceReference);
        qeScript::SetInstance(L);
        ASSERT_EQ(0, luaL_loadstring(L, "return function(self, id) held_calls = (held_calls or 0) + 1 end,"
                                        "function(self, id) other_calls = (other_calls or 0) + 1 end"));
        ASSERT_EQ(0, lua_pcall(L, 0, 2, 0));
        int other = qeScript::RefInInstance(L);
        int held = qeScript::RefMessageCallbackInInstance(L);
        lua_pushnil(L);
        qeScript::SetInstance(L);

        MessageBuffer unref;
        unref.Get()->m_Id = qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor->m_NameHash;
        unref.Get()->m_Descriptor = qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor;
        unref.Get()->m_DataSize = sizeof(qeGameObjectYDF::ScriptUnrefMessage);
        qeGameObjectYDF::ScriptUnrefMessage* unref_data = (qeGameObjectYDF::ScriptUnrefMessage*)unref.Get()->m_Data;

        MessageBuffer envelope_buffer;
        qeMessage::Message* envelope_message = envelope_buffer.Get();
        envelope_message->m_Id = qeGameObjectYDF::ScriptMessage::m_YDFDescriptor->m_NameHash;
        envelope_message->m_Descriptor = qeGameObjectYDF::ScriptMessage::m_YDFDescriptor;
        envelope_message->m_DataSize = sizeof(qeGameObjectYDF::ScriptMessage);
        qeGameObjectYDF::ScriptMessage* envelope = (qeGameObjectYDF::ScriptMessage*)envelope_message->m_Data;
        envelope->m_DescriptorHash = qeGameObjectYDF::SetParent::m_YDFDescriptor->m_NameHash;
        envelope->m_PayloadSize = 0;
        envelope->m_UnrefFunction = true;

        MessageBuffer response;
        response.Get()->m_Id = qeHashString64("response");

        struct Case
        {
            const char* m_Name;
            qeMessage::Message* m_Message;
            int         m_Reference;   // named by the message (plus 2 on the wire)
        };
        const Case forged[] = {
            {"unref of another reference", unref.Get(), other},
            {"envelope calling another reference", envelope_message, other},
            {"response calling another reference", response.Get(), other},
            {"unref of a number never handed out", unref.Get(), 9999},
            {"envelope naming a number never handed out", envelope_message, 9999},
            {"unref of the free-list slot", unref.Get(), 0},
        };
        for (const Case& c : forged)
        {
            ClearLog();
            unref_data->m_Reference = (uint32_t)(c.m_Reference + 2);
            envelope->m_Function = (uint32_t)(c.m_Reference + 2);
            response.Get()->m_UserData2 = (uint64_t)(c.m_Reference + 2);
            EXPECT_EQ(RESULT_OK, Deliver(c.m_Message)) << c.m_Name;
            EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "")) << c.m_Name;
            EXPECT_EQ(0, GlobalNumber("other_calls")) << c.m_Name;
            EXPECT_EQ(0, GlobalNumber("held_calls")) << c.m_Name;
        }

        // The held callback: called once by an envelope that releases it;
        // naming it again is refused.
        envelope->m_Function = (uint32_t)(held + 2);
        EXPECT_EQ(RESULT_OK, Deliver(envelope_message));
        EXPECT_EQ(1, GlobalNumber("held_calls"));
        ClearLog();
        EXPECT_EQ(RESULT_OK, Deliver(envelope_message));
        EXPECT_EQ(1, GlobalNumber("held_calls"));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "Failed to call message response callback function")) << AllLines();
        ClearLog();
        unref_data->m_Reference = (uint32_t)(held + 2);
        EXPECT_EQ(RESULT_OK, Deliver(unref.Get()));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "which the script does not hold as a callback")) << AllLines();

        // The other reference is intact, and the free list hands out distinct numbers.
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_ContextTableReference);
        lua_rawgeti(L, -1, other);
        EXPECT_TRUE(lua_isfunction(L, -1));
        lua_pop(L, 2);
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_InstanceReference);
        qeScript::SetInstance(L);
        lua_pushliteral(L, "a");
        int a = qeScript::RefInInstance(L);
        lua_pushliteral(L, "b");
        int b = qeScript::RefInInstance(L);
        EXPECT_NE(a, b);
        EXPECT_NE(other, a);
        EXPECT_NE(other, b);
        qeScript::UnrefInInstance(L, a);
        qeScript::UnrefInInstance(L, b);
        qeScript::UnrefInInstance(L, other);
        lua_pushnil(L);
        qeScript::SetInstance(L);
    }

    TEST_F(ScriptMessageTest, EnvelopePostedThroughTheMessageSystem)
    {
        qeMessage::URL receiver;
        qeMessage::ClearURL(&receiver);
        receiver.m_Socket = GetCollectionSocket(m_Collection);
        qeGameObjectYDF::SetParent payload;
        memset((void*)&payload, 0, sizeof(payload));
        EXPECT_EQ(RESULT_OK, SendScriptMessageEnvelope(qeGameObjectYDF::SetParent::m_YDFDescriptor, &payload, 0, 0, &receiver, 5, true));
        EXPECT_EQ(RESULT_OK, SendScriptUnrefMessage(0, &receiver, 5));
        qeMessage::URL nowhere;
        qeMessage::ClearURL(&nowhere);
        nowhere.m_Socket = qeHashString64("no_such_socket");
        ClearLog();
        EXPECT_EQ(RESULT_UNKNOWN_ERROR, SendScriptUnrefMessage(0, &nowhere, 5));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Failed to send message script_unref_message to")) << AllLines();
        qeMessage::Dispatch(receiver.m_Socket, 0, 0);
    }

    // ------------------------------------------------------------------ reload

    TEST_F(ScriptTest, ReloadSwapsCallbacksAndKeepsTheOldScriptOnFailure)
    {
        Script* script = Load("function update(self) version = 1 end\n");
        ASSERT_TRUE(script != 0);
        HInstance a = SpawnScript(script, "/a");
        ASSERT_TRUE(Init(m_Collection));
        UpdateContext context;
        context.m_DT = 0.1f;
        ASSERT_TRUE(Update(m_Collection, &context));
        EXPECT_DOUBLE_EQ(1, GlobalNumber("version"));
        (void)a;

        // Reloads neither leak nor lose references.
        int32_t refs = qeScript::GetLuaRefCount();
        for (int i = 0; i < 3; ++i)
        {
            ASSERT_TRUE(ReloadScript(script, &Module("function update(self) version = 2 end\n")->m_Module));
            EXPECT_EQ(refs, qeScript::GetLuaRefCount());
        }
        ASSERT_TRUE(Update(m_Collection, &context));
        EXPECT_DOUBLE_EQ(2, GlobalNumber("version"));

        // A failed reload keeps the previous module and callbacks.
        qeGameObjectYDF::LuaModule* before = GetScriptModule(script);
        ClearLog();
        EXPECT_FALSE(ReloadScript(script, &Module("function update(self) version = 3\n")->m_Module));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Error running script: ")) << AllLines();
        EXPECT_FALSE(ReloadScript(script, &Module("function update(self) version = 3 end\nfinal = 1\n")->m_Module));
        EXPECT_EQ(before, GetScriptModule(script));
        EXPECT_EQ(refs, qeScript::GetLuaRefCount());
        Run("version = 0");
        ASSERT_TRUE(Update(m_Collection, &context));
        EXPECT_DOUBLE_EQ(2, GlobalNumber("version"));
        EXPECT_TRUE(AllCallbackGlobalsNil(L));
    }

    // ------------------------------------------------------------------ nested callbacks

    // Native paths run one instance's code inside another instance's callback
    // (a script loaded, a component spawned and initialised, a message or an
    // input action handled at once, a reload, a deletion). Each must make the
    // outer instance current again, also when the inner callback fails, or
    // the outer script loses its own game object half-way through.
    class NestedCallbackTest : public ScriptTest
    {
    protected:
        static NestedCallbackTest* s_Test;
        Script*   m_InnerScript = 0;
        HInstance m_Inner = 0;

        void SetUp() override
        {
            ScriptTest::SetUp();
            s_Test = this;
            lua_register(L, "nest", Nest);
        }

        void TearDown() override
        {
            s_Test = 0;
            ScriptTest::TearDown();
        }

        // nest(what): one native path that runs the inner instance's code.
        static int Nest(lua_State* L)
        {
            s_Test->RunNested(luaL_checkstring(L, 1));
            return 0;
        }

        void RunNested(const std::string& what)
        {
            uintptr_t word = m_Inner ? (uintptr_t)InstanceOf(m_Inner) : 0;
            ComponentParams params;
            memset((void*)&params, 0, sizeof(params));
            params.m_UserData = &word;
            MessageBuffer buffer;
            ComponentMessageParams message;
            memset((void*)&message, 0, sizeof(message));
            message.m_UserData = &word;
            message.m_Message = buffer.Get();
            if (what == "load")
            {
                EXPECT_TRUE(Load("loaded_with = go.get_id ~= nil\n", "/nested.script") != 0);
            }
            else if (what == "spawn")
            {
                m_Inner = SpawnScript(m_InnerScript, "/inner");
                EXPECT_NE(0u, m_Inner);
            }
            else if (what == "init")
            {
                CompScriptInit(&params);
            }
            else if (what == "message")
            {
                buffer.Get()->m_Id = qeHashString64("ping");
                CompScriptOnMessage(&message);
            }
            else if (what == "unref")
            {
                buffer.Get()->m_Id = qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor->m_NameHash;
                buffer.Get()->m_Descriptor = qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor;
                buffer.Get()->m_DataSize = sizeof(qeGameObjectYDF::ScriptUnrefMessage);
                CompScriptOnMessage(&message);
            }
            else if (what == "input")
            {
                ScriptInputAction action;
                ClearScriptInputAction(&action);
                action.m_ActionId = qeHashString64("jump");
                ComponentInputParams input;
                memset((void*)&input, 0, sizeof(input));
                input.m_UserData = &word;
                input.m_InputAction = &action;
                CompScriptOnInput(&input);
            }
            else if (what == "reload")
            {
                ComponentOnReloadParams reload;
                memset((void*)&reload, 0, sizeof(reload));
                reload.m_UserData = &word;
                CompScriptOnReload(&reload);
            }
            else if (what == "final")
            {
                CompScriptFinal(&params);
            }
            else
            {
                ASSERT_EQ("delete", what);
                DeleteNow(m_Inner);
                m_Inner = 0;
            }
        }
    };

    NestedCallbackTest* NestedCallbackTest::s_Test = 0;

    TEST_F(NestedCallbackTest, TheOuterInstanceIsCurrentAgainAfterEachNestedPath)
    {
        // The inner callbacks note whether they ran as themselves, and fail
        // while inner_fails is set.
        std::string inner;
        for (const char* name : {"init", "final", "on_message", "on_input", "on_reload"})
        {
            inner += std::string("function ") + name + "(self)\n"
                     "  local ok, id = pcall(go.get_id)\n"
                     "  inner_runs = (inner_runs or 0) + 1\n"
                     "  if not (ok and id == hash('/inner')) then inner_lost = (inner_lost or '') .. '" + name + " ' end\n"
                     "  if inner_fails then error('inner failed') end\n"
                     "end\n";
        }
        m_InnerScript = Load(inner, "/inner.script");
        ASSERT_TRUE(m_InnerScript != 0);
        Script* outer = Load("function update(self)\n"
                             "  for _, what in ipairs({'load', 'spawn', 'init', 'message', 'unref', 'input', 'reload', 'final', 'delete'}) do\n"
                             "    nest(what)\n"
                             "    local ok, id = pcall(go.get_id)\n"
                             "    if not (ok and id == hash('/outer')) then outer_lost = (outer_lost or '') .. what .. ' ' end\n"
                             "  end\n"
                             "  frames = (frames or 0) + 1\n"
                             "end\n",
                             "/outer.script");
        ASSERT_TRUE(outer != 0);
        ASSERT_NE(0u, SpawnScript(outer, "/outer"));
        ASSERT_TRUE(Init(m_Collection));

        UpdateContext context;
        context.m_DT = 0.1f;
        ASSERT_TRUE(Update(m_Collection, &context));
        Run("inner_fails = true");
        ASSERT_TRUE(Update(m_Collection, &context));
        EXPECT_DOUBLE_EQ(2, GlobalNumber("frames")) << AllLines();
        EXPECT_DOUBLE_EQ(10, GlobalNumber("inner_runs"));
        EXPECT_TRUE(LoggedAnywhere("inner failed"));
        EXPECT_EQ("", Run("assert(outer_lost == nil, outer_lost) assert(inner_lost == nil, inner_lost)"));

        // An update pass started while a value of the caller's is current
        // gives it back, as does a direct callback.
        Run("inner_fails = false");
        lua_newtable(L);
        lua_pushvalue(L, -1);
        qeScript::SetInstance(L);
        ASSERT_TRUE(Update(m_Collection, &context));
        EXPECT_DOUBLE_EQ(3, GlobalNumber("frames"));
        qeScript::GetInstance(L);
        EXPECT_TRUE(lua_rawequal(L, -1, -2));
        lua_pop(L, 2);
        lua_pushnil(L);
        qeScript::SetInstance(L);
    }

    // ------------------------------------------------------------------ creation limits

    TEST_F(ScriptTest, WorldWithoutRoomRefusesComponents)
    {
        Script* script = Load("function init(self) end\n");
        const ComponentTypeCount counts[] = {{qeHashString64("goc"), 4}};
        HCollection limited = NewCollection("limited", 0, m_Register, 16, counts, 1);
        ASSERT_NE(0u, limited);
        m_Prototypes.emplace_back();
        PrototypeBuilder& builder = m_Prototypes.back();
        builder.Add(m_Register, m_ScriptType, "script");
        builder.m_Components[0].m_Resource = script;
        ClearLog();
        EXPECT_EQ(0u, Spawn(limited, builder.Get()));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Could not create script component, out of resources.")) << AllLines();
        DeleteCollection(limited);
    }
}
