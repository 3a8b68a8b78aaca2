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
