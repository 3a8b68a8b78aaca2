// The "particlefx" Lua module in game-object scripts: a game object with a
// script and a particle-effect component "fx" (over an effect without
// textures or materials). Messages the module posts to the object's own
// script arrive in its on_message, so their payloads can be read in Lua.
#include "../../../gameobject/src/test/test_script.h"

#include <stdlib.h>

#include <fstream>
#include <string>

#include <particle_fx_ydf.h>

#include <qesdk/gamesys/particlefx.h>
#include <qesdk/particle/particle.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ydf/ydf.h>
#include <qetest/files.h>
#include <qetest/protoc.h>

#include <qesdk/gamesys/script_sound.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/gamesys/sprite.h>

#include "../gamesys/components/comp_particlefx_private.h"
#include "test_particlefx.h"
#include "test_silent_sound.h"

namespace qeGameObjectTest
{
    using namespace qeGameSystem;

    // Effects of this test load as bare prototypes: no texture sets or
    // materials to hold.
    qeResource::Result BarePrototypeCreate(const qeResource::CreateParams* params)
    {
        qeParticle::HPrototype prototype = qeParticle::NewPrototype(params->m_Buffer, params->m_BufferSize);
        if (!prototype)
            return qeResource::RESULT_FORMAT_ERROR;
        params->m_Resource->m_Resource = prototype;
        return qeResource::RESULT_OK;
    }

    qeResource::Result BarePrototypeDestroy(const qeResource::DestroyParams* params)
    {
        qeParticle::DeletePrototype((qeParticle::HPrototype)params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    const char* const CALLER_SCRIPT = R"(
function on_message(self, message_id, message, sender)
    received = received or {}
    received[#received + 1] = {id = message_id, message = message}
end
)";

    class ScriptParticleFxTest : public ScriptTest
    {
    protected:
        qeTest::TempDir                          m_Dir{"qe_script_particlefx"};
        qeResource::HFactory                     m_Factory = 0;
        qeParticle::HPrototype                   m_Effect = 0;
        ComponentTypeCreateContext               m_TypeContext = {};
        ComponentType                            m_Type;
        uint32_t                                 m_FxType = 0;
        HInstance                                m_Caller = 0;

        void SetUp() override
        {
            GameObjectTest::SetUp();
            qeYDF::RegisterAllTypes();
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(nullptr, m_Factory);
            ASSERT_EQ(qeResource::RESULT_OK,
                      qeResource::AddType(m_Factory, "particlefxc", 0, 0, BarePrototypeCreate, 0, BarePrototypeDestroy, 0));
            // One emitter spawning for 0.1 s, particles living 0.05 s.
            std::string bytes = qeTest::EncodeProtoText(
                QE_GAMESYS_PROTO_PATH, "particle_ydf.proto", "particle.particle_fx",
                "emitters { id: \"spark\" tile_source: \"\" animation: \"\" material: \"\" mode: PLAY_MODE_ONCE duration: 0.1 "
                "space: EMISSION_SPACE_WORLD type: EMITTER_TYPE_CIRCLE max_particle_count: 8 "
                "properties { key: EMITTER_KEY_SPAWN_RATE points { x: 0 y: 100 t_x: 1 t_y: 0 } } "
                "properties { key: EMITTER_KEY_PARTICLE_LIFE_TIME points { x: 0 y: 0.05 t_x: 1 t_y: 0 } } }");
            ASSERT_FALSE(bytes.empty());
            qeTest::WriteFile(m_Dir / "/fx.particlefxc", bytes);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/fx.particlefxc", (void**)&m_Effect));

            ASSERT_TRUE(qeGameSystemTest::RegisterParticleFxType(m_Factory, m_Register, 0, &m_TypeContext, &m_Type, &m_FxType));

            SetUpAfterRegister();
            ScriptParticleFXRegister(L);
            Script* script = Load(CALLER_SCRIPT, "/caller.script");
            ASSERT_NE(nullptr, script);
            m_Prototypes.emplace_back();
            PrototypeBuilder& builder = m_Prototypes.back();
            builder.Add(m_Register, m_ScriptType, "script");
            builder.Add(m_Register, m_FxType, "fx");
            builder.m_Components[0].m_Resource = script;
            builder.m_Components[1].m_Resource = m_Effect;
            m_Caller = Spawn(m_Collection, builder.Get());
            ASSERT_NE(0u, m_Caller);
            ASSERT_EQ(RESULT_OK, SetIdentifier(m_Collection, m_Caller, "/caller"));
            ASSERT_TRUE(Init(m_Collection));
            MakeCurrent();
        }

        void TearDown() override
        {
            lua_pushnil(L);
            qeScript::SetInstance(L);
            SetParticleFxStateHandler(0, 0);
            ScriptTest::TearDown();
            DestroyParticleFxComponentType(&m_TypeContext, &m_Type);
            if (m_Effect)
                qeResource::Release(m_Factory, m_Effect);
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
        }

        void MakeCurrent()
        {
            lua_rawgeti(L, LUA_REGISTRYINDEX, InstanceOf(m_Caller)->m_InstanceReference);
            qeScript::SetInstance(L);
        }

        void Frames(int count)
        {
            for (int i = 0; i < count; ++i)
            {
                UpdateContext context;
                context.m_DT = 1.0f / 60.0f;
                EXPECT_TRUE(Update(m_Collection, &context));
                EXPECT_TRUE(PostUpdate(m_Collection));
            }
            MakeCurrent();
        }

        ParticleFxWorld* FxWorld() { return (ParticleFxWorld*)GetCollectionWorld(m_Collection, m_FxType); }

        // Live entries of the Lua registry (references the callbacks hold);
        // a freed reference stays behind as a number in the free list.
        uint32_t RegistrySize()
        {
            uint32_t count = 0;
            lua_pushnil(L);
            while (lua_next(L, LUA_REGISTRYINDEX) != 0)
            {
                count += lua_type(L, -1) != LUA_TNUMBER;
                lua_pop(L, 1);
            }
            return count;
        }

        int CountLogged(const std::string& text)
        {
            std::ifstream file(LogPath(), std::ios::binary);
            std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            int count = 0;
            for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
                ++count;
            return count;
        }
    };

    // "play" needs an address; nil plays without a callback; a callback
    // sees every emitter state and is released after the last one sleeps.
    TEST_F(ScriptParticleFxTest, PlayWithAndWithoutStateCallbacks)
    {
        EXPECT_NE(std::string::npos, Run("particlefx.play()").find("particlefx.play expects atleast URL as parameter"));
        EXPECT_NE(std::string::npos, Run("particlefx.play('#fx', 3)").find("function expected"));
        EXPECT_EQ("", Run("particlefx.play('#fx', nil)"));
        Frames(1);
        ASSERT_EQ(1u, FxWorld()->m_Instances.Size());
        Frames(30);
        ASSERT_EQ(0u, FxWorld()->m_Instances.Size());

        uint32_t registry = RegistrySize();
        EXPECT_EQ("", Run("calls = {}\n"
                          "particlefx.play('#fx', function(self, id, emitter, state)\n"
                          "    calls[#calls + 1] = {id = id, emitter = emitter, state = state}\n"
                          "end)"));
        EXPECT_GT(RegistrySize(), registry);
        Frames(30);
        EXPECT_EQ(0u, FxWorld()->m_Instances.Size());
        EXPECT_EQ("", Run("assert(#calls == 4, #calls)\n"
                          "local states = {particlefx.EMITTER_STATE_PRESPAWN, particlefx.EMITTER_STATE_SPAWNING,\n"
                          "                particlefx.EMITTER_STATE_POSTSPAWN, particlefx.EMITTER_STATE_SLEEPING}\n"
                          "for i, call in ipairs(calls) do\n"
                          "    assert(call.state == states[i], i)\n"
                          "    assert(call.id == hash('fx'))\n"
                          "    assert(call.emitter == hash('spark'))\n"
                          "end"));
        // Released right after the last emitter slept: no reference is left.
        EXPECT_EQ(registry, RegistrySize());
        Frames(5);
        EXPECT_EQ("", Run("assert(#calls == 4)"));
    }

    // One play more than the particle context holds ("particle_fx.max_count",
    // 64 by default): the refused effect's callback is released once and
    // never called; the other effects call theirs to the end.
    TEST_F(ScriptParticleFxTest, PlayBeyondTheEffectPoolReleasesItsCallbackOnce)
    {
        uint32_t registry = RegistrySize();
        EXPECT_EQ("", Run("calls = 0\n"
                          "for i = 1, 65 do particlefx.play('#fx', function() calls = calls + 1 end) end"));
        Frames(1);
        EXPECT_EQ(1, CountLogged("Instance could not be created since the buffer is full (64)"));
        Frames(30);
        EXPECT_EQ(0u, FxWorld()->m_Instances.Size());
        EXPECT_EQ("", Run("assert(calls == 64 * 4, calls)"));
        EXPECT_EQ(registry, RegistrySize());
    }

    // With the "sound" and "sprite" modules too, whose requests carry their
    // callbacks as references of the calling script.
    class DroppedRequestTest : public ScriptParticleFxTest
    {
    protected:
        void SetUp() override
        {
            qeGameSystemTest::StartSilentSoundSystem();
            ScriptParticleFxTest::SetUp();
            ScriptModuleContext modules;
            modules.m_LuaState = L;
            RegisterSoundScriptModule(modules);
            ScriptSpriteRegister(L);
        }

        void TearDown() override
        {
            ScriptParticleFxTest::TearDown();
            qeGameSystemTest::StopSilentSoundSystem();
        }
    };

    // A request whose callback no component takes is dropped with it: the
    // callback is released (its closure can be collected) and never called,
    // whoever drops the request: a component that does not know the
    // message, one that gets it but not its callback, or the dispatch, for
    // want of the component or the game object.
    TEST_F(DroppedRequestTest, DroppedRequestsReleaseTheirCallbacks)
    {
        const char* cases[] = {
            "sound.play('#fx', nil, callback())",                // not a sound component
            "sprite.play_flipbook('#fx', 'walk', callback())",   // not a sprite
            "particlefx.play('#script', callback())",            // a script: on_message, no state calls
            "particlefx.play('#missing', callback())",
            "sound.play('/nobody#fx', nil, callback())",
        };
        EXPECT_EQ("", Run("held = setmetatable({}, {__mode = 'k'})\n"
                          "calls = 0\n"
                          "function callback()\n"
                          "    local token = {}\n"
                          "    held[token] = true\n"
                          "    return function() calls = calls + 1; return token end\n"
                          "end"));
        for (const char* code : cases)
        {
            SCOPED_TRACE(code);
            EXPECT_EQ("", Run(code));
            for (int i = 0; i < 3; ++i)
            {
                // A missing game object fails the dispatch: its result is not the point here.
                UpdateContext context;
                context.m_DT = 1.0f / 60.0f;
                Update(m_Collection, &context);
                PostUpdate(m_Collection);
            }
            MakeCurrent();
            EXPECT_EQ("", Run("collectgarbage() collectgarbage()\n"
                              "assert(next(held) == nil, 'the callback is still held')\n"
                              "assert(calls == 0, calls)"));
        }
        // Aimed at the calling script itself, a request is a reply: the
        // script calls its callback once and releases it, and nothing else
        // releases it again.
        EXPECT_EQ("", Run("sound.play('#script', nil, callback())"));
        Frames(3);
        EXPECT_EQ("", Run("collectgarbage() collectgarbage()\n"
                          "assert(next(held) == nil, 'the callback is still held')\n"
                          "assert(calls == 1, calls)"));
        EXPECT_EQ(0, CountLogged("which the script does not hold as a callback"));
    }

    // "stop" options and "set_constant" values as the component receives
    // them (posted here to the caller's own script).
    TEST_F(ScriptParticleFxTest, StopOptionsAndConstantValues)
    {
        EXPECT_NE(std::string::npos, Run("particlefx.stop('#script', nil)").find("table expected"));
        EXPECT_NE(std::string::npos, Run("particlefx.set_constant('#script', 'spark', 'tint', 1)").find("vector4"));
        EXPECT_EQ("", Run("particlefx.stop('#script', {clear = true, other = 1})\n"
                          "particlefx.stop('#script', {[7] = true})\n"
                          "particlefx.stop('#script')\n"
                          "particlefx.set_constant('#script', 'spark', hash('tint'), vmath.vector4(1, 2, 3, 4))\n"
                          "particlefx.set_constant('#script', 'spark', 'tint', vmath.matrix4_translation(vmath.vector3(5, 6, 7)))\n"
                          "particlefx.reset_constant('#script', 'spark', 'tint')"));
        Frames(1);
        EXPECT_EQ(1, CountLogged("Unknown option to particlefx.stop() other"));
        EXPECT_EQ(1, CountLogged("Unknown option to particlefx.stop() 7"));
        EXPECT_EQ("", Run("assert(#received == 6, #received)\n"
                          "local stop = received[1]\n"
                          "assert(stop.id == hash('stop_particle_fx'))\n"
                          "assert(stop.message.clear_particles == true)\n"
                          "assert(received[2].message.clear_particles == false)\n"
                          "assert(received[3].message.clear_particles == false)\n"
                          "local v = received[4].message\n"
                          "assert(received[4].id == hash('set_constant_particle_fx'))\n"
                          "assert(v.emitter_id == hash('spark') and v.name_hash == hash('tint'))\n"
                          "assert(v.is_matrix4 == false)\n"
                          // The vector is the first four values: the matrix's first column.
                          "assert(v.value.m00 == 1 and v.value.m10 == 2 and v.value.m20 == 3 and v.value.m30 == 4)\n"
                          "local m = received[5].message\n"
                          "assert(m.is_matrix4 == true)\n"
                          // The matrix arrives as it was given.
                          "assert(m.value.m03 == 5 and m.value.m13 == 6 and m.value.m23 == 7 and m.value.m30 == 0 and m.value.m33 == 1)\n"
                          "local r = received[6]\n"
                          "assert(r.id == hash('reset_constant_particle_fx'))\n"
                          "assert(r.message.emitter_id == hash('spark') and r.message.name_hash == hash('tint'))"));
    }

    // Without a current script instance every function raises.
    TEST_F(ScriptParticleFxTest, FunctionsNeedAScriptInstance)
    {
        lua_pushnil(L);
        qeScript::SetInstance(L);
        const char* cases[] = {"particlefx.play('#fx')", "particlefx.stop('#fx')",
                               "particlefx.set_constant('#fx', 'spark', 'tint', vmath.vector4())",
                               "particlefx.reset_constant('#fx', 'spark', 'tint')"};
        for (const char* code : cases)
            EXPECT_NE(std::string::npos, Run(code).find("no instance")) << code;
        MakeCurrent();
    }
}
