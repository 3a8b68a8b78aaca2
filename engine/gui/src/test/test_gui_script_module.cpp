// The "gui" module's foundation: node proxies (text, equality, field access,
// foreign and deleted nodes), the calling-scene check, the scene's own
// fields and completion functions. Lua runs with a scene as the current
// script instance, as GUI script callbacks do.
#include <string>

#include <qesdk/gui/gui_script.h>
#include <qesdk/script/script_instance.h>

#include "test_gui.h"

namespace
{
    using namespace qeGuiTest;

    // Adds a Lua state and two helpers to the GUI fixture. Run executes a script as a given scene
    // and Named creates nodes that the script can look up by id.
    class GuiModuleTest : public GuiTest
    {
    protected:
        lua_State* L = 0;

        void SetUp() override
        {
            // The base set-up has to come first, because the Lua state is read from the context it
            // provides.
            GuiTest::SetUp();
            L = qeGui::GetLuaState(m_Context);
        }

        // Runs `code` with `scene` current (none: no instance); "" or the error.
        std::string Run(qeGui::HScene scene, const std::string& code)
        {
            // The stack height is remembered so that error messages and values returned by the
            // script can be dropped together at the end.
            int top = lua_gettop(L);
            if (scene)
                lua_rawgeti(L, LUA_REGISTRYINDEX, scene->m_InstanceReference);
            else
                lua_pushnil(L);
            // SetInstance takes the value just pushed as the current instance, and gui functions
            // find their scene through it. With nil there is no scene, which lets a test act as
            // code outside every GUI script.
            qeScript::SetInstance(L);
            std::string error;
            // The message is copied into the string while it is still on the Lua stack; after
            // lua_settop the pointer from lua_tostring could no longer be relied on.
            if (luaL_dostring(L, code.c_str()) != 0)
                error = lua_tostring(L, -1);
            lua_settop(L, top);
            // The instance is reset to nil on success and on error alike, so no later call runs as
            // this scene by accident.
            lua_pushnil(L);
            qeScript::SetInstance(L);
            return error;
        }

        qeGui::HNode Named(qeGui::HScene scene, const char* id, qeGui::NodeType type, float x, float y, float z)
        {
            // Every node is 10 by 10 and gets custom type 7, which is where the text 'custom_7'
            // for a custom node comes from.
            qeGui::HNode node = qeGui::NewNode(scene, V3(x, y, z), V3(10, 10), type, 7);
            qeGui::SetNodeId(scene, node, id);
            return node;
        }
    };

    TEST_F(GuiModuleTest, ProxiesPrintCompareAndRefuseFieldAccess)
    {
        Named(m_Scene, "box", qeGui::NODE_TYPE_BOX, 1, 2, 3);
        Named(m_Scene, "pie", qeGui::NODE_TYPE_PIE, 0, 0, 0);
        Named(m_Scene, "custom", qeGui::NODE_TYPE_CUSTOM, 0, 1, 0);
        qeGui::HNode text = Named(m_Scene, "text", qeGui::NODE_TYPE_TEXT, 4, 5, 6);
        qeGui::SetNodeText(m_Scene, text, "hi");
        // The text of a proxy depends on the node type: a box gives 'box', a text node its own
        // text, a custom node its type number, and a pie 'unknown', each followed by the position.
        // Looking up by string and by hash both work. Comparing with the number 1 is simply
        // unequal, while reading or writing a field raises an error that names the function to use
        // instead.
        EXPECT_EQ("", Run(m_Scene,
                          "local box, pie = gui.get_node('box'), gui.get_node(hash('pie'))\n"
                          "assert(tostring(box) == 'box@(1.000000, 2.000000, 3.000000)', tostring(box))\n"
                          "assert(tostring(pie) == 'unknown@(0.000000, 0.000000, 0.000000)', tostring(pie))\n"
                          "assert(tostring(gui.get_node('text')) == 'hi@(4.000000, 5.000000, 6.000000)')\n"
                          "assert(tostring(gui.get_node('custom')) == 'custom_7@(0.000000, 1.000000, 0.000000)')\n"
                          "assert(box == gui.get_node('box') and box ~= pie and box ~= 1)\n"
                          "assert(gui.get_id(box) == hash('box'))\n"
                          "local ok, e = pcall(function() return box.position end)\n"
                          "assert(not ok and e:find('Illegal operation, try gui.get_position(<node>)', 1, true), e)\n"
                          "ok, e = pcall(function() box.position = 1 end)\n"
                          "assert(not ok and e:find('Illegal operation, try gui.set_position(<node>, <value>)', 1, true), e)\n"
                          "ok, e = pcall(gui.get_node, 'nothing')\n"
                          "assert(not ok and e:find('No such node: nothing', 1, true), e)\n"
                          "assert(gui.TYPE_PIE == 2 and gui.PROP_SLICE9 == 'slice9' and gui.EASING_INOUT == 7)\n"
                          "assert(gui.PLAYBACK_LOOP_PINGPONG == 5 and gui.RESULT_DATA_ERROR == -9 and gui.ANCHOR_BOTTOM == 2)"));
    }

    TEST_F(GuiModuleTest, ForeignScenesOtherScriptsAndDeletedNodes)
    {
        Named(m_Scene, "box", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        qeGui::HScene other = NewScene();
        // Both are globals so that they outlive this chunk and can be used by the later runs. Two
        // proxies of one node are needed because Lua does not call the equality metamethod when
        // both sides are the same object, so comparing kept with itself would never reach the node
        // check.
        ASSERT_EQ("", Run(m_Scene, "kept = gui.get_node('box') twin = gui.get_node('box')"));
        // Printing a foreign proxy is allowed and gives a fixed text, whereas using it in a gui
        // function raises. The id 'box' is not found here either, as ids belong to one scene.
        EXPECT_EQ("", Run(other,
                          "assert(tostring(kept) == '<foreign scene node>')\n"
                          "local ok, e = pcall(gui.get_id, kept)\n"
                          "assert(not ok and e:find('Node used in the wrong scene', 1, true), e)\n"
                          "ok, e = pcall(gui.get_node, 'box')\n"
                          "assert(not ok and e:find('No such node: box', 1, true), e)"));
        // Outside every GUI script: what needs the scene names the module's
        // rule, what only checks a node finds it in the wrong scene.
        EXPECT_EQ("", Run(0,
                          "local ok, e = pcall(gui.get_node, 'box')\n"
                          "assert(not ok and e:find('You can only access gui.* functions and values from a gui script "
                          "instance (.gui_script file)', 1, true), e)\n"
                          "ok, e = pcall(gui.get_position, kept)\n"
                          "assert(not ok and e:find('Node used in the wrong scene', 1, true), e)"));
        // A deleted node stays usable until the scene update frees it.
        EXPECT_EQ("", Run(m_Scene, "gui.delete_node(kept) assert(kept == twin)"));
        // A step of zero seconds is enough to free nodes marked for deletion. Before it kept ==
        // twin still holds; after it even comparing or printing the proxies raises.
        qeGui::UpdateScene(m_Scene, 0.0f);
        EXPECT_EQ("", Run(m_Scene,
                          "local ok, e = pcall(function() return kept == twin end)\n"
                          "assert(not ok and e:find('Deleted node', 1, true), e)\n"
                          "ok, e = pcall(tostring, kept)\n"
                          "assert(not ok and e:find('Deleted node', 1, true), e)"));
    }

    TEST_F(GuiModuleTest, SceneKeepsScriptFieldsAndAnswersTheInstanceProtocol)
    {
        // A recognisable marker that is only compared below and never followed as a pointer.
        qeGui::SetSceneUserData(m_Scene, (void*)0x1234);
        lua_rawgeti(L, LUA_REGISTRYINDEX, m_Scene->m_InstanceReference);
        lua_setglobal(L, "scene");
        EXPECT_EQ("", Run(m_Scene,
                          "scene.count = 3\n"
                          "assert(scene.count == 3 and scene.other == nil)\n"
                          "assert(tostring(scene):find('GuiScript: ', 1, true) == 1)"));
        // Leaves the current instance on the stack as a saved value. The scene pushed next is
        // consumed by SetInstance, so the saved one is back on top for the restoring call below.
        qeScript::GetInstance(L);
        lua_rawgeti(L, LUA_REGISTRYINDEX, m_Scene->m_InstanceReference);
        qeScript::SetInstance(L);
        uintptr_t user_data = 0;
        // The lookup passes the type hash of GUI script instances and must give back the pointer
        // set on the scene.
        EXPECT_TRUE(qeScript::GetUserData(L, &user_data, qeGui::GetGuiScriptInstanceTypeHash()));
        EXPECT_EQ((uintptr_t)0x1234, user_data);
        EXPECT_TRUE(qeScript::IsInstanceValid(L));
        qeScript::SetInstance(L);
        // Clears the global so that the Lua state does not keep a reference to the scene object
        // after the test.
        lua_pushnil(L);
        lua_setglobal(L, "scene");
    }

    TEST_F(GuiModuleTest, RegisteringTwiceLeavesOneWorkingModule)
    {
        // The fixture's module already exists at this point. Printing a node exercises the proxy's
        // metatable and TYPE_BOX the module table, so both must still work after the second
        // registration.
        qeGui::InitializeScript(m_ScriptContext);
        Named(m_Scene, "box", qeGui::NODE_TYPE_BOX, 1, 0, 0);
        EXPECT_EQ("", Run(m_Scene, "assert(tostring(gui.get_node('box')):find('box@', 1, true) == 1 and gui.TYPE_BOX == 0)"));
    }

    // Completion functions run with self and the node when the operation
    // finished; when it is dropped (here with its scene) only the references go.
    TEST_F(GuiModuleTest, CompletionFunctionsRunOnceOrAreReleased)
    {
        qeGui::HNode box = Named(m_Scene, "box", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        qeGui::HScene doomed = NewScene();
        qeGui::HNode doomed_box = Named(doomed, "box", qeGui::NODE_TYPE_BOX, 0, 0, 0);
        // Counted after both scenes exist but before any completion is prepared. The number
        // therefore includes the references of the scene that is about to be deleted.
        int32_t before = qeScript::GetLuaRefCount();

        // Holds the two pointers that PrepareNodeCompletion fills in and AnimateNodeHash takes
        // unchanged, one pair for each scene.
        struct Prepared
        {
            void* m_A;
            void* m_B;
        } prepared[2];
        qeGui::HScene scenes[2] = {m_Scene, doomed};
        for (int i = 0; i < 2; ++i)
        {
            int top = lua_gettop(L);
            // The scene must be current while its completion is prepared, because gui.get_node in
            // the chunk looks the box up there.
            lua_rawgeti(L, LUA_REGISTRYINDEX, scenes[i]->m_InstanceReference);
            qeScript::SetInstance(L);
            // The chunk leaves the function at top + 1 and the node at top + 2, the two stack
            // positions passed on below. The function counts its calls in a global shared by both
            // scenes, so a call from either one shows up.
            ASSERT_EQ(0, luaL_dostring(L, "return function(self, node) calls = (calls or 0) + 1 done = gui.get_id(node) end, "
                                          "gui.get_node('box')"));
            ASSERT_TRUE(qeGui::PrepareNodeCompletion(L, top + 1, top + 2, &prepared[i].m_A, &prepared[i].m_B));
            lua_settop(L, top);
            lua_pushnil(L);
            qeScript::SetInstance(L);
        }
        qeGui::EasingCurve linear = {};
        // The animation lasts 0.1 seconds without delay, so it ends early in the ten updates of
        // 0.05 seconds that follow.
        qeGui::AnimateNodeHash(m_Scene, box, qeHashString64("position"), qeVMath::Vector4(1, 0, 0, 0), linear,
                               qeGui::PLAYBACK_ONCE_FORWARD, 0.1f, 0.0f, qeGui::NodeCompletion, prepared[0].m_A,
                               prepared[0].m_B, qeGui::NodeCompletionDropped);
        qeGui::AnimateNodeHash(doomed, doomed_box, qeHashString64("position"), qeVMath::Vector4(1, 0, 0, 0), linear,
                               qeGui::PLAYBACK_ONCE_FORWARD, 0.1f, 0.0f, qeGui::NodeCompletion, prepared[1].m_A,
                               prepared[1].m_B, qeGui::NodeCompletionDropped);
        // Deleted before any update, so its animation cannot finish and the completion has to go
        // through NodeCompletionDropped.
        qeGui::DeleteScene(doomed);
        // Removes the deleted scene from the fixture's list. This relies on it being the last one
        // added, so no other scene may be created in between.
        m_Scenes.pop_back();
        // Half a second in total, well beyond the end of the animation, so that a completion
        // called again on a later frame would be noticed.
        for (int frame = 0; frame < 10; ++frame)
            qeGui::UpdateScene(m_Scene, 0.05f);
        // One call in total proves both halves: a repeated call for the live scene or any call for
        // the deleted one would make it 2 or more.
        EXPECT_EQ("", Run(0, "assert(calls == 1, calls) assert(done == hash('box'))"));
        // Everything the two completions held is back, and the dead scene's three references too.
        EXPECT_EQ(before - 3, qeScript::GetLuaRefCount());
    }
}
