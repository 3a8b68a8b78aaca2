// Particle-effect resources ("particlefxc") loaded through a resource
// factory. Texture sets are stood in for by empty objects of a test type;
// materials by a test type whose file is "world" or "local" and which makes a
// real render material with that vertex space on the fake device.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/particlefx.h>
#include <qesdk/particle/particle.h>
#include <qesdk/render/material.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "../../../render/src/test/test_render.h"
#include "../../../render/src/test/test_render_fake_program.h"

namespace
{
    using namespace qeGameSystem;

    struct MaterialTypeContext
    {
        qeRender::HRenderContext m_Render;
        qeGraphics::HProgram     m_Program;
    };

    qeResource::Result FakeMaterialCreate(const qeResource::CreateParams* params)
    {
        MaterialTypeContext* context = (MaterialTypeContext*)params->m_Context;
        std::string text((const char*)params->m_Buffer, params->m_BufferSize);
        MaterialResource* resource = (MaterialResource*)calloc(1, sizeof(MaterialResource));
        resource->m_Material = qeRender::NewMaterial(context->m_Render, context->m_Program);
        qeRender::SetMaterialVertexSpace(resource->m_Material, text == "local" ? 1 : 0);
        params->m_Resource->m_Resource = resource;
        return qeResource::RESULT_OK;
    }

    qeResource::Result FakeMaterialDestroy(const qeResource::DestroyParams* params)
    {
        MaterialResource* resource = (MaterialResource*)params->m_Resource->m_Resource;
        qeRender::DeleteMaterial(((MaterialTypeContext*)params->m_Context)->m_Render, resource->m_Material);
        free(resource);
        return qeResource::RESULT_OK;
    }

    qeResource::Result FakeTextureSetCreate(const qeResource::CreateParams* params)
    {
        params->m_Resource->m_Resource = calloc(1, 8);
        return qeResource::RESULT_OK;
    }

    qeResource::Result FakeTextureSetDestroy(const qeResource::DestroyParams* params)
    {
        free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    // The windowless fake device with programs that have no attributes.
    qeGraphics::DeviceTable FillMaterialTable(qeGraphics::DeviceTable table)
    {
        table = qeRenderTest::FillWindowlessFakeTable(table);
        table.m_GetAttributeCount = [](qeGraphics::HProgram) { return 0u; };
        return table;
    }

    std::string Emitter(const char* tile_source, const char* material)
    {
        return std::string("emitters { tile_source: \"") + tile_source + "\" animation: \"\" material: \"" + material +
               "\" mode: PLAY_MODE_ONCE space: EMISSION_SPACE_WORLD type: EMITTER_TYPE_CIRCLE "
               "max_particle_count: 8 }\n";
    }

    class ParticleFxResourceTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            qeRenderTest::InstallFakeDevice(qeGraphics::ADAPTER_FAMILY_OPENGL, FillMaterialTable);
            if (HasFatalFailure())
                return;
            qeRender::RenderContextParams render_params;
            render_params.m_MaxCharacters = 8192;
            render_params.m_MaxBatches = 128;
            m_Render = qeRender::NewRenderContext(&m_Graphics, render_params);
            ASSERT_NE(nullptr, m_Render);
            m_Materials.m_Render = m_Render;
            m_Materials.m_Program = m_Program.Get();
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(m_Factory, nullptr);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "materialc", &m_Materials, 0,
                                                                 FakeMaterialCreate, 0, FakeMaterialDestroy, 0));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturesetc", 0, 0, FakeTextureSetCreate,
                                                                 0, FakeTextureSetDestroy, 0));
            ASSERT_EQ(qeResource::RESULT_OK,
                      qeResource::AddType(m_Factory, "particlefxc", 0, ResParticleFxPreload, ResParticleFxCreate, 0,
                                          ResParticleFxDestroy, ResParticleFxRecreate));
            qeTest::WriteFile(m_Dir / "/a.texturesetc", "");
            qeTest::WriteFile(m_Dir / "/b.texturesetc", "");
            qeTest::WriteFile(m_Dir / "/world.materialc", "world");
            qeTest::WriteFile(m_Dir / "/other.materialc", "world");
            qeTest::WriteFile(m_Dir / "/local.materialc", "local");
        }

        void TearDown() override
        {
            if (m_Factory)
            {
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            if (m_Render)
                qeRender::DeleteRenderContext(m_Render, 0);
            qeGraphics::ResetAdapterRegistryForTesting();
        }

        void Write(const std::string& path, const std::string& text)
        {
            std::string bytes =
                qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "particle_ydf.proto", "particle.particle_fx", text);
            ASSERT_FALSE(bytes.empty() && !text.empty()) << text;
            qeTest::WriteFile(m_Dir / path, bytes);
        }

        qeResource::Result Load(const std::string& text, qeParticle::HPrototype* out)
        {
            Write("/fx.particlefxc", text);
            *out = 0;
            return qeResource::Get(m_Factory, "/fx.particlefxc", (void**)out);
        }

        uint32_t Refs(const char* path) { return qeResource::GetRefCountByHash(m_Factory, qeHashString64(path)); }

        qeGraphics::Context       m_Graphics;   // the fake device ignores it
        qeRender::HRenderContext  m_Render = 0;
        qeRenderTest::FakeProgram m_Program;
        MaterialTypeContext       m_Materials;
        qeTest::TempDir           m_Dir{"qe_particlefx"};
        qeResource::HFactory      m_Factory = 0;
    };

    TEST_F(ParticleFxResourceTest, EmittersHoldTheirTextureSetsAndMaterials)
    {
        qeParticle::HPrototype fx = 0;
        ASSERT_EQ(qeResource::RESULT_OK,
                  Load(Emitter("/a.texturesetc", "/world.materialc") + Emitter("/a.texturesetc", "/other.materialc"), &fx));
        ASSERT_EQ(2u, qeParticle::GetEmitterCount(fx));
        EXPECT_EQ(2u, Refs("/a.texturesetc"));
        EXPECT_EQ(1u, Refs("/world.materialc"));
        EXPECT_NE(nullptr, qeParticle::GetTileSource(fx, 0));
        EXPECT_EQ(qeParticle::GetTileSource(fx, 0), qeParticle::GetTileSource(fx, 1));
        EXPECT_NE(qeParticle::GetMaterial(fx, 0), qeParticle::GetMaterial(fx, 1));
        qeResource::Release(m_Factory, fx);
        EXPECT_EQ(0u, Refs("/a.texturesetc"));
        EXPECT_EQ(0u, Refs("/world.materialc"));

        // No emitters: nothing loaded, nothing said.
        qeTest::LogCapture log;
        ASSERT_EQ(qeResource::RESULT_OK, Load("", &fx));
        EXPECT_EQ(0u, qeParticle::GetEmitterCount(fx));
        EXPECT_EQ(1u, qeResource::GetResourceCount(m_Factory));
        EXPECT_TRUE(log.Take().empty());
        qeResource::Release(m_Factory, fx);
    }

    TEST_F(ParticleFxResourceTest, BadEffectsFailAndLeaveNothingBehind)
    {
        struct Case
        {
            std::string        m_Text;
            qeResource::Result m_Result;
            const char*        m_Line;
        };
        const Case cases[] = {
            {Emitter("/a.texturesetc", "/world.materialc") + Emitter("/missing.texturesetc", "/world.materialc"),
             qeResource::RESULT_RESOURCE_NOT_FOUND,
             "Could not load texture \"/missing.texturesetc\" for particle fx \"/fx.particlefxc\"."},
            {Emitter("/a.texturesetc", ""), qeResource::RESULT_RESOURCE_NOT_FOUND,
             "Could not load material \"\" for particle fx \"/fx.particlefxc\"."},
            {Emitter("/a.texturesetc", "/local.materialc"), qeResource::RESULT_NOT_SUPPORTED,
             "Failed to create ParticleFX component. This component only supports materials with the Vertex Space "
             "property set to 'vertex-space-world'"},
        };
        for (const Case& c : cases)
        {
            qeTest::LogCapture log;
            qeParticle::HPrototype fx = 0;
            qeResource::Result result = Load(c.m_Text, &fx);
            EXPECT_EQ(c.m_Result, result) << c.m_Line;
            EXPECT_TRUE(log.Contains(c.m_Line)) << c.m_Line;
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << c.m_Line;
        }

        qeTest::WriteFile(m_Dir / "/garbage.particlefxc", std::string("\xff\xff\xff", 3));
        void* garbage = 0;
        qeTest::LogCapture log;
        EXPECT_NE(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/garbage.particlefxc", &garbage));
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    TEST_F(ParticleFxResourceTest, ReloadSwapsResourcesInPlace)
    {
        qeParticle::HPrototype fx = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load(Emitter("/a.texturesetc", "/world.materialc"), &fx));
        Write("/fx.particlefxc", Emitter("/b.texturesetc", "/other.materialc"));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/fx.particlefxc", 0));
        void* same = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/fx.particlefxc", &same));
        EXPECT_EQ((void*)fx, same);
        qeResource::Release(m_Factory, same);
        EXPECT_EQ(0u, Refs("/world.materialc"));
        EXPECT_EQ(0u, Refs("/a.texturesetc"));
        EXPECT_EQ(1u, Refs("/other.materialc"));
        EXPECT_EQ(1u, Refs("/b.texturesetc"));

        // Bytes the particle system cannot rebuild from: the emitters are left
        // without their resources.
        qeTest::WriteFile(m_Dir / "/fx.particlefxc", std::string("\xff\xff\xff", 3));
        {
            qeTest::LogCapture log;
            EXPECT_EQ(qeResource::RESULT_INVALID_DATA, qeResource::ReloadResource(m_Factory, "/fx.particlefxc", 0));
        }
        EXPECT_EQ(0u, Refs("/other.materialc"));
        EXPECT_EQ(nullptr, qeParticle::GetMaterial(fx, 0));
        qeResource::Release(m_Factory, fx);
    }
}

#include <particle_fx_ydf.h>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/ylib/message.h>

#include "../../../gameobject/src/test/test_gameobject.h"

namespace
{
    struct StateCall
    {
        uint64_t                 m_Tag;
        uint64_t                 m_EmitterId;
        qeParticle::EmitterState m_State;
        uint32_t                 m_Awake;
    };
    std::vector<StateCall> g_StateCalls;
    std::vector<uint64_t>  g_Released;

    void RecordState(uint32_t awake, uint64_t emitter_id, qeParticle::EmitterState state, void* user_data)
    {
        g_StateCalls.push_back({*(const uint64_t*)user_data, emitter_id, state, awake});
    }

    void ForeignState(uint32_t, uint64_t, qeParticle::EmitterState, void*)
    {
        ADD_FAILURE() << "a listener named by a message was called";
    }

    void ReleaseState(void* user_data)
    {
        g_Released.push_back(*(const uint64_t*)user_data);
        free(user_data);
    }

    // Particle-effect components of game objects "goc" files in the test
    // folder, in one collection, messaged as scripts would.
    class ParticleFxComponentTest : public ParticleFxResourceTest
    {
    protected:
        void SetUp() override
        {
            ParticleFxResourceTest::SetUp();
            if (HasFatalFailure())
                return;
            g_StateCalls.clear();
            g_Released.clear();
            SetParticleFxStateHandler(RecordState, ReleaseState);
            m_Register = qeGameObject::NewRegister();
            ASSERT_NE(nullptr, m_Register);
            m_Prototypes.m_Register = m_Register;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "goc", &m_Prototypes, 0, qeGameObjectTest::PrototypeCreate,
                                                                 0, qeGameObjectTest::PrototypeDestroy, 0));
            m_TypeContext.m_Factory = m_Factory;
            m_TypeContext.m_Register = m_Register;
            m_TypeContext.m_Contexts.SetCapacity(4, 4);
            m_TypeContext.m_Contexts.Put(qeHashString64("render"), (void*)m_Render);
            memset((void*)&m_Type, 0, sizeof(m_Type));
            m_Type.m_Name = "particlefxc";
            m_Type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "particlefxc");
            ASSERT_EQ(qeGameObject::RESULT_OK, CreateParticleFxComponentType(&m_TypeContext, &m_Type));
            ASSERT_EQ(qeGameObject::RESULT_OK, qeGameObject::RegisterComponentType(m_Register, &m_Type));
            // One emitter spawning for 0.1 s, particles living 0.05 s.
            Write("/fx.particlefxc",
                  "emitters { id: \"spark\" tile_source: \"/a.texturesetc\" animation: \"\" material: \"/world.materialc\" "
                  "mode: PLAY_MODE_ONCE duration: 0.1 space: EMISSION_SPACE_WORLD type: EMITTER_TYPE_CIRCLE max_particle_count: 8 "
                  "properties { key: EMITTER_KEY_SPAWN_RATE points { x: 0 y: 100 t_x: 1 t_y: 0 } } "
                  "properties { key: EMITTER_KEY_PARTICLE_LIFE_TIME points { x: 0 y: 0.05 t_x: 1 t_y: 0 } } }\n");
            qeTest::WriteFile(m_Dir / "/hero.goc", "fx /fx.particlefxc\nother /fx.particlefxc\n");
            m_Collection = qeGameObject::NewCollection("main", m_Factory, m_Register, 16, 0, 0);
            ASSERT_NE(0u, m_Collection);
            m_Hero = qeGameObject::CreateInstance(m_Collection, "/hero.goc");
            ASSERT_NE(0u, m_Hero);
            ASSERT_EQ(qeGameObject::RESULT_OK, qeGameObject::SetIdentifier(m_Collection, m_Hero, "/hero"));
        }

        void TearDown() override
        {
            if (m_Collection)
                qeGameObject::DeleteCollection(m_Collection);
            if (m_Register)
            {
                qeGameObject::DeleteRegister(m_Register);
                DestroyParticleFxComponentType(&m_TypeContext, &m_Type);
            }
            SetParticleFxStateHandler(0, 0);
            ParticleFxResourceTest::TearDown();
        }

        void Post(const char* fragment, const qeYDF::MessageDescriptor* descriptor, const void* data, uint32_t size)
        {
            qeMessage::URL url;
            qeMessage::ClearURL(&url);
            url.m_Socket = qeGameObject::GetCollectionSocket(m_Collection);
            url.m_Path = qeHashString64("/hero");
            url.m_Fragment = qeHashString64(fragment);
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &url, descriptor->m_NameHash, 0, 0, descriptor, data, size, 0));
        }

        // "play_particle_fx" with the 24 callback bytes: function, tag, 0.
        void Play(const char* fragment, qeGameSystem::ParticleFxStateFunction function, uint64_t tag)
        {
            uint64_t payload[3] = {0, tag, 0};
            memcpy(&payload[0], (const void*)&function, sizeof(function));
            Post(fragment, qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, payload, sizeof(payload));
        }

        void Frames(int count)
        {
            for (int i = 0; i < count; ++i)
            {
                qeGameObject::UpdateContext context;
                context.m_DT = 1.0f / 60.0f;
                ASSERT_TRUE(qeGameObject::Update(m_Collection, &context));
                qeGameObject::PostUpdate(m_Collection);
            }
        }

        std::vector<qeParticle::EmitterState> States(uint64_t tag)
        {
            std::vector<qeParticle::EmitterState> states;
            for (const StateCall& call : g_StateCalls)
                if (call.m_Tag == tag)
                    states.push_back(call.m_State);
            return states;
        }

        qeGameObject::HRegister                  m_Register = 0;
        qeGameObjectTest::PrototypeTypeContext   m_Prototypes;
        qeGameObject::ComponentTypeCreateContext m_TypeContext = {};
        qeGameObject::ComponentType              m_Type;
        qeGameObject::HCollection                m_Collection = 0;
        qeGameObject::HInstance                  m_Hero = 0;
    };

    // Only the module's own state function is accepted from a payload; an
    // effect naming any other address plays without a listener.
    TEST_F(ParticleFxComponentTest, PlayReportsEmitterStatesAndRefusesForeignListeners)
    {
        qeTest::LogCapture log;
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        Play("fx", RecordState, 1);
        Play("fx", ForeignState, 2);
        Play("fx", ForeignState, 3);
        Frames(30);
        const std::vector<qeParticle::EmitterState> expected = {qeParticle::EMITTER_STATE_PRESPAWN, qeParticle::EMITTER_STATE_SPAWNING,
                                                                qeParticle::EMITTER_STATE_POSTSPAWN, qeParticle::EMITTER_STATE_SLEEPING};
        EXPECT_EQ(expected, States(1));
        EXPECT_TRUE(States(2).empty() && States(3).empty());
        ASSERT_FALSE(g_StateCalls.empty());
        EXPECT_EQ(qeHashString64("spark"), g_StateCalls.back().m_EmitterId);
        EXPECT_EQ(0u, g_StateCalls.back().m_Awake);
        EXPECT_EQ(std::vector<uint64_t>{1}, g_Released);
        int warnings = 0;
        for (const std::string& line : log.Take())
            warnings += line.find("state callback that is not the particlefx module's") != std::string::npos;
        EXPECT_EQ(1, warnings);
    }

    // Two plays give two effects; stop reaches only the addressed component,
    // constants reach every effect of the object.
    TEST_F(ParticleFxComponentTest, StopAddressesOneComponentAndConstantsNeedAPlay)
    {
        qeTest::LogCapture log;
        qeGameSystemYDF::SetConstantParticleFx set = {};
        set.m_EmitterId = qeHashString64("spark");
        set.m_NameHash = qeHashString64("tint");
        set.m_Value.m_M00 = 1;
        Post("fx", qeGameSystemYDF::SetConstantParticleFx::m_YDFDescriptor, &set, sizeof(set));
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        bool warned = false;
        for (const std::string& line : log.Take())
            warned |= line.find("Particle FX to set constant for could not be found. You need to start playing it before setting "
                                "constants.") != std::string::npos;
        EXPECT_TRUE(warned);

        Play("fx", RecordState, 1);
        Play("fx", RecordState, 2);
        Play("other", RecordState, 3);
        Frames(1);
        qeGameSystemYDF::StopParticleFx stop = {};
        stop.m_ClearParticles = true;
        Post("fx", qeGameSystemYDF::StopParticleFx::m_YDFDescriptor, &stop, sizeof(stop));
        Post("fx", qeGameSystemYDF::SetConstantParticleFx::m_YDFDescriptor, &set, sizeof(set));
        // Messages are handled after the components' update: the next update
        // finds the cleared emitters asleep.
        Frames(2);
        // Stopped with clearing: asleep at once, before the other has finished.
        EXPECT_EQ(qeParticle::EMITTER_STATE_SLEEPING, States(1).back());
        EXPECT_EQ(qeParticle::EMITTER_STATE_SLEEPING, States(2).back());
        EXPECT_NE(qeParticle::EMITTER_STATE_SLEEPING, States(3).back());
        EXPECT_EQ((std::vector<uint64_t>{1, 2}), g_Released);
        for (const std::string& line : log.Take())
            EXPECT_EQ(std::string::npos, line.find("could not be found")) << line;
        Frames(30);
        EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), g_Released);
    }
}
