// The "particlefx" Lua module in game-object scripts: a game object with a
// script and a particle-effect component "fx" (over an effect without
// textures or materials). Messages the module posts to the object's own
// script arrive in its on_message, so their payloads can be read in Lua.
#include "../../../gameobject/src/test/test_script.h"

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <particle_fx_ydf.h>

#include <qesdk/gamesys/particlefx.h>
#include <qesdk/particle/particle.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ydf/ydf.h>
#include <qetest/files.h>
#include <qetest/protoc.h>

#include <qesdk/gamesys/script_sound.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/gamesys/sound_component.h>
#include <qesdk/gamesys/sprite.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/sound/sound_codec.h>

#include "../gamesys/components/comp_particlefx_private.h"
#include "../gamesys/components/comp_sprite_private.h"
#include "test_particlefx.h"
#include "test_resource_types.h"
#include "test_silent_sound.h"
#include "test_sound_files.h"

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
        std::vector<void*>                       m_Resources;   // of further objects; released after the collection

        // A derived fixture's component types (before the collection is
        // made) and game objects (before it is initialised).
        virtual void RegisterMoreTypes() {}
        virtual void SpawnMoreObjects() {}

        void* LoadResource(const char* path)
        {
            void* resource = 0;
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, path, &resource)) << path;
            if (resource)
                m_Resources.push_back(resource);
            return resource;
        }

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
            ASSERT_NO_FATAL_FAILURE(RegisterMoreTypes());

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
            ASSERT_NO_FATAL_FAILURE(SpawnMoreObjects());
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
            for (void* resource : m_Resources)
                qeResource::Release(m_Factory, resource);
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

    // Also a game object "/target" with two sound components over one tone
    // ("sound1", "sound2"; two sounds may play at once) and two sprites over
    // one atlas ("sprite1", "sprite2", whose "once" animation runs 2 frames
    // at 4 fps), on stand-in textures and materials, without a render
    // context.
    class WholeObjectRequestTest : public DroppedRequestTest
    {
    protected:
        SoundContext   m_SoundContext = {};
        SpriteContext  m_SpriteContext = {};
        ComponentType  m_SoundType;
        ComponentType  m_SpriteType;
        uint32_t       m_SoundTypeIndex = 0;
        uint32_t       m_SpriteTypeIndex = 0;

        // `count` zero bytes as a protobuf text string.
        static std::string ZeroBytes(uint32_t count)
        {
            std::string text;
            for (uint32_t i = 0; i < count; ++i)
                text += "\\000";
            return text;
        }

        void WriteProtoText(const char* path, const char* proto, const char* message, const std::string& text)
        {
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, proto, message, text);
            ASSERT_FALSE(bytes.empty()) << text;
            qeTest::WriteFile(m_Dir / path, bytes);
        }

        void RegisterMoreTypes() override
        {
            qeSoundCodec::RegisterWavDecoder();
            ASSERT_TRUE(qeGameSystemTest::AddSoundResourceTypes(m_Factory));
            const qeGameSystemTest::ResourceType types[] = {
                {"texturec", 0, 0, qeGameSystemTest::StandInTextureCreate, 0, qeGameSystemTest::StandInDestroy, 0},
                {"materialc", 0, 0, qeGameSystemTest::StandInMaterialCreate, 0, qeGameSystemTest::StandInDestroy, 0},
                {"texturesetc", 0, ResTextureSetPreload, ResTextureSetCreate, 0, ResTextureSetDestroy, 0},
                {"spritec", 0, SpriteResourcePreload, SpriteResourceCreate, 0, SpriteResourceDestroy, 0},
            };
            ASSERT_TRUE(qeGameSystemTest::AddResourceTypes(m_Factory, types));
            qeTest::WriteFile(m_Dir / "/tone.wavc", qeGameSystemTest::SquareWav(4800, 16000));
            ASSERT_NO_FATAL_FAILURE(WriteProtoText("/tone.soundc", "sound_ydf.proto", "sound.sound_desc", "sound: \"/tone.wavc\""));
            qeTest::WriteFile(m_Dir / "/checker.texturec", "");
            qeTest::WriteFile(m_Dir / "/plain.materialc", "");
            ASSERT_NO_FATAL_FAILURE(WriteProtoText(
                "/atlas.texturesetc", "texture_set_ydf.proto", "game_system.texture_set",
                "texture: \"/checker.texturec\" width: 2 height: 2 "
                "animations { id: \"once\" width: 16 height: 16 start: 0 end: 2 fps: 4 playback: PLAYBACK_ONCE_FORWARD } "
                "frame_indices: [0, 1] page_indices: [0, 0] tex_coords: \"" + ZeroBytes(64) + "\""));
            ASSERT_NO_FATAL_FAILURE(WriteProtoText("/once.spritec", "sprite_ydf.proto", "game_system.sprite_desc",
                                                   "default_animation: \"once\" material: \"/plain.materialc\" "
                                                   "textures { sampler: \"texture_sampler\" texture: \"/atlas.texturesetc\" }"));

            m_SoundContext.m_Factory = m_Factory;
            m_SoundContext.m_MaxComponentCount = DEFAULT_SOUND_MAX_COMPONENT_COUNT;
            m_SoundContext.m_MaxPlayingSounds = 2;
            memset((void*)&m_SoundType, 0, sizeof(m_SoundType));
            SetupSoundComponentType(&m_SoundType, &m_SoundContext);
            ASSERT_NO_FATAL_FAILURE(RegisterType(&m_SoundType, "soundc", &m_SoundTypeIndex));

            m_SpriteContext.m_Factory = m_Factory;
            m_SpriteContext.m_MaxSpriteCount = DEFAULT_MAX_SPRITE_COUNT;
            m_SpriteContext.m_Subpixels = 1;
            memset((void*)&m_SpriteType, 0, sizeof(m_SpriteType));
            SetupSpriteComponentType(&m_SpriteType, &m_SpriteContext);
            ASSERT_NO_FATAL_FAILURE(RegisterType(&m_SpriteType, "spritec", &m_SpriteTypeIndex));
        }

        // A component type set up by its component, under the name of its
        // resource type; its index in the register.
        void RegisterType(ComponentType* type, const char* name, uint32_t* out_index)
        {
            type->m_Name = name;
            type->m_ResourceType = qeResource::FindTypeByExtension(m_Factory, name);
            *out_index = GetComponentTypeCount(m_Register);
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, type));
        }

        void SpawnMoreObjects() override
        {
            void* tone = LoadResource("/tone.soundc");
            void* sprite = LoadResource("/once.spritec");
            ASSERT_TRUE(tone && sprite);
            m_Prototypes.emplace_back();
            PrototypeBuilder& builder = m_Prototypes.back();
            builder.Add(m_Register, m_SoundTypeIndex, "sound1");
            builder.Add(m_Register, m_SoundTypeIndex, "sound2");
            builder.Add(m_Register, m_SpriteTypeIndex, "sprite1");
            builder.Add(m_Register, m_SpriteTypeIndex, "sprite2");
            builder.m_Components[0].m_Resource = tone;
            builder.m_Components[1].m_Resource = tone;
            builder.m_Components[2].m_Resource = sprite;
            builder.m_Components[3].m_Resource = sprite;
            HInstance target = Spawn(m_Collection, builder.Get());
            ASSERT_NE(0u, target);
            ASSERT_EQ(RESULT_OK, SetIdentifier(m_Collection, target, "/target"));
        }
    };

    // A request with a callback addressed to a whole game object reaches
    // every component of it: each sound component plays, each sprite plays
    // the animation, but the callback is the first one's alone. It is called
    // once and released once; the other components answer as to a request
    // without a function (sounds: nothing; sprites: "animation_done" to
    // on_message). The callback takes a new reference at once, which gets
    // the number just released: an answer that still carried that number
    // would call the new function and release its reference.
    TEST_F(WholeObjectRequestTest, ARequestForEveryComponentGivesItsCallbackToOne)
    {
        struct Case
        {
            const char* m_Request;
            const char* m_Answer;      // what the callback is called with
            int         m_OnMessage;   // answers of the other component to on_message
            const char* m_Logged;      // logged once, else null
            int         m_Frames;
        } cases[] = {
            // Both sounds take the two playing-sound slots, so a third play
            // is refused; stopped while they wait for their delay, they end
            // at the next update.
            {"sound.play('/target', {delay = 1}, callback())\n"
             "sound.play('/target#sound1')\n"
             "sound.stop('/target')",
             "sound_stopped", 0, "all sounds instances are used (2)", 5},
            {"sprite.play_flipbook('/target', 'once', callback())", "animation_done", 1, 0, 40},
        };
        EXPECT_EQ("", Run("held = setmetatable({}, {__mode = 'k'})\n"
                          "function holding(f)\n"
                          "    local token = {}\n"
                          "    held[token] = true\n"
                          "    return function(...) f(...); return token end\n"
                          "end\n"
                          "function callback()\n"
                          "    return holding(function(self, message_id)\n"
                          "        answers[#answers + 1] = message_id\n"
                          "        -- a sprite ignores play_sound: dropped, this one is released uncalled\n"
                          "        sound.play('/target#sprite1', nil, holding(function() wrong = wrong + 1 end))\n"
                          "    end)\n"
                          "end"));
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Request);
            EXPECT_EQ("", Run("answers, wrong, received = {}, 0, {}"));
            EXPECT_EQ("", Run(c.m_Request));
            Frames(c.m_Frames);
            EXPECT_EQ("", Run(std::string("collectgarbage() collectgarbage()\n"
                                          "assert(next(held) == nil, 'a callback is still held')\n"
                                          "assert(#answers == 1, #answers)\n"
                                          "assert(answers[1] == hash('") +
                              c.m_Answer +
                              "'), tostring(answers[1]))\n"
                              "assert(wrong == 0, 'a stale answer called another function')\n"
                              "assert(#received == " +
                              std::to_string(c.m_OnMessage) + ", #received)"));
            if (c.m_Logged)
            {
                EXPECT_EQ(1, CountLogged(c.m_Logged));
            }
            EXPECT_EQ(0, CountLogged("which the script does not hold as a callback"));
            EXPECT_EQ(0, CountLogged("Failed to call message response callback function"));
        }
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
