// An armature kept by a real game-object script: the instance lives in the
// script's self, the script's update advances it, and the event callback
// runs with that script instance as self.
#include "../../../engine/gameobject/src/test/test_script.h"

#include <qesdk/dragonbones/dragonbones.h>
#include <qesdk/extension/extension.h>
#include <qesdk/gamesys/script_buffer.h>
#include <qesdk/ylib/buffer.h>

#include "test_dragonbones_fixture.h"

namespace
{
    using namespace qeGameObjectTest;

    // Checks that a dragonbones instance kept in a script's self is advanced by that script's
    // update, and that its event callback receives the same script instance. SetUp builds the
    // layers in order of need: buffer context, script test base, buffer module, then the
    // extension, which gets the Lua state through m_Params. TearDown finalizes with the same
    // m_Params and removes the buffer context last. The two fixture files reach the script as Lua
    // globals, so they are set before a test runs init.
    class DragonBonesGameObjectTest : public qeGameObjectTest::ScriptTest
    {
    protected:
        qeExtension::InitParams m_Params;

        void SetUp() override
        {
            qeBuffer::NewContext();
            ScriptTest::SetUp();
            qeGameSystem::ScriptModuleContext modules;
            modules.m_LuaState = L;
            qeGameSystem::ScriptBufferRegister(modules);
            // Empties the list first, so that Initialize meets the extension registered next and
            // not one left by an earlier test.
            qeExtension::ClearExtensions();
            qeDragonBones::RegisterDragonBonesExtension();
            m_Params.m_L = L;
            qeExtension::Initialize(&m_Params);
            qeDragonBonesTest::SetBufferGlobal(L, "KNIGHT", qeDragonBonesTest::ReadFixture("knight_ske.json"));
            qeDragonBonesTest::SetBufferGlobal(L, "KNIGHT_ATLAS", qeDragonBonesTest::ReadFixture("knight_tex.json"));
        }

        void TearDown() override
        {
            // Lets Lua finalize dropped objects while the extension, the Lua state and the buffer
            // context still exist; the steps below take these away.
            lua_gc(L, LUA_GCCOLLECT, 0);
            qeExtension::Finalize(&m_Params);
            ScriptTest::TearDown();
            qeExtension::ClearExtensions();
            qeBuffer::DeleteContext();
        }
    };

    TEST_F(DragonBonesGameObjectTest, ScriptInstanceReceivesItsEventsDuringUpdate)
    {
        Script* script = Load("function init(self)\n"
                              "  self.inst = dragonbones.create()\n"
                              "  dragonbones.load_data(self.inst, KNIGHT, KNIGHT_ATLAS)\n"
                              "  dragonbones.add_event_callback(self.inst, function(me, e)\n"
                              "    same_self = rawequal(me, self)\n"
                              "    if e.type == 'frameEvent' then step = e.name .. ' ' .. e.frame .. ' ' .. e.strings[1] end\n"
                              "  end)\n"
                              "  dragonbones.fade_in_animation(self.inst, 'walk')\n"
                              "end\n"
                              "function update(self, dt)\n"
                              "  updates = (updates or 0) + 1\n"
                              "  step_before = step\n"
                              "  dragonbones.update(self.inst, dt)\n"
                              "end\n"
                              "function final(self) dragonbones.destroy(self.inst) end\n");
        ASSERT_TRUE(script != 0);
        ASSERT_TRUE(SpawnScript(script, "/hero"));
        ASSERT_TRUE(Init(m_Collection));
        UpdateContext context;
        // A step of 0.6 goes past the event at 0.5, the value the script reads from e.frame.
        context.m_DT = 0.6f;
        // The first update passes frame 12; the second delivers it before the armature moves on.
        ASSERT_TRUE(Update(m_Collection, &context));
        lua_getglobal(L, "step");
        EXPECT_TRUE(lua_isnil(L, -1));
        lua_pop(L, 1);
        ASSERT_TRUE(Update(m_Collection, &context));
        // The script copies step into step_before right before it calls dragonbones.update. Still
        // nil after two updates, it shows that the second call itself ran the callback, not
        // something between the updates.
        EXPECT_EQ("", Run("assert(updates == 2 and same_self == true and step_before == nil)"
                          " assert(step == 'step 0.5 left', tostring(step))"));
        ASSERT_TRUE(Final(m_Collection));
    }
}
