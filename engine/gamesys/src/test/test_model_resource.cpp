// Model resources ("modelc") on a real OpenGL context (Mesa under Xvfb),
// over the small model game of src/test/model_game: a two-bone rig whose
// mesh set has three meshes in two models and three physically based
// materials, drawn with world- and local-space GLSL materials, a checker
// texture and a render target. Refusals write their model files into the
// test's copy of the game.
#include "../../../render/src/test/test_render_window.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <model_ydf.h>
#include <rig_ydf.h>

#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/model.h>
#include <qesdk/gamesys/render_target.h>
#include <qesdk/gamesys/rig_resources.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "../gamesys/components/comp_private.h"
#include "graphics/graphics_private.h"
#include "test_resource_types.h"

namespace
{
    using namespace qeGameSystem;

    // Files of "texturec" created while a model's create runs.
    bool g_InModelCreate = false;
    // Entries pile up across every model loaded in the process, so a test that reads this list
    // clears it first.
    std::vector<std::string> g_TexturesMadeByModelCreate;

    // The model type is registered with this in place of ResModelCreate. A texture fetched inside
    // the real create runs WatchedTextureCreate while the flag is up; one made earlier by a
    // preloader finds it down.
    qeResource::Result WatchedModelCreate(const qeResource::CreateParams* params)
    {
        g_InModelCreate = true;
        qeResource::Result result = ResModelCreate(params);
        g_InModelCreate = false;
        return result;
    }

    qeResource::Result WatchedTextureCreate(const qeResource::CreateParams* params)
    {
        // The name is noted before the real create runs, so a texture that fails to load is listed
        // as well.
        if (g_InModelCreate)
            g_TexturesMadeByModelCreate.push_back(params->m_Filename);
        return ResTextureCreate(params);
    }

    // Put into the graphics device table by one test to act as a device that takes every index
    // format but the 32-bit one.
    bool NoWideIndices(qeGraphics::HContext, qeGraphics::IndexBufferFormat format)
    {
        return format != qeGraphics::INDEXBUFFER_FORMAT_32;
    }

    class ModelResourceTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        void SetUp() override
        {
            // The base comes first because m_Context and m_Render, which the type table below
            // passes on, belong to it.
            qeRenderTest::RenderWindowTest::SetUp();
            // A skip or a fatal assertion inside the base's SetUp returns from that function
            // alone, so this one has to stop by itself. m_Factory then stays null, which TearDown
            // allows for.
            if (IsSkipped() || HasFatalFailure())
                return;
            m_Factory = qeGameSystemTest::NewFactoryOverCopy(QE_GAMESYS_MODEL_GAME_DIR, m_Dir.m_Path);
            ASSERT_NE(nullptr, m_Factory);
            // Each row gives the extension, the context handed to the type's functions, and then
            // preload, create, post-create, destroy and recreate. Textures and shader programs get
            // the graphics context, materials, render targets and models the render context, and
            // the rig types none. Zero marks a type without a post-create step.
            const qeGameSystemTest::ResourceType types[] = {
                {"texturec", m_Context, ResTexturePreload, WatchedTextureCreate, ResTexturePostCreate, ResTextureDestroy, ResTextureRecreate},
                {"spc", m_Context, ResShaderProgramPreload, ResShaderProgramCreate, 0, ResShaderProgramDestroy, ResShaderProgramRecreate},
                {"materialc", m_Render, ResMaterialPreload, ResMaterialCreate, 0, ResMaterialDestroy, ResMaterialRecreate},
                {"render_targetc", m_Render, ResRenderTargetPreload, ResRenderTargetCreate, 0, ResRenderTargetDestroy, ResRenderTargetRecreate},
                {"skeletonc", 0, ResSkeletonPreload, ResSkeletonCreate, 0, ResSkeletonDestroy, ResSkeletonRecreate},
                {"meshsetc", 0, ResMeshSetPreload, ResMeshSetCreate, 0, ResMeshSetDestroy, ResMeshSetRecreate},
                {"rigscenec", 0, ResRigScenePreload, ResRigSceneCreate, 0, ResRigSceneDestroy, ResRigSceneRecreate},
                {"modelc", m_Render, ResModelPreload, WatchedModelCreate, 0, ResModelDestroy, ResModelRecreate},
            };
            ASSERT_TRUE(qeGameSystemTest::AddResourceTypes(m_Factory, types));
        }

        // GoogleTest calls TearDown even after SetUp skipped or failed, hence the null check. The
        // factory goes before the base's TearDown because its types were registered with the
        // base's contexts.
        void TearDown() override
        {
            if (m_Factory)
            {
                // This makes each test a leak check: a Load or Get without its matching Release
                // fails here even if the test body passed.
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            qeRenderTest::RenderWindowTest::TearDown();
        }

        // The caller owns one reference and must give it back with qeResource::Release. A failed
        // load is reported here without ending the test, and the pointer is null, so callers check
        // it before use.
        ModelResource* Load(const char* path)
        {
            void* resource = 0;
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, path, &resource)) << path;
            return (ModelResource*)resource;
        }

        // Turns the text form of a model into the binary file the loader reads. The path is
        // relative to the test's directory, as in "models/bad.modelc", while the factory is asked
        // for "/models/bad.modelc".
        void WriteModel(const char* path, const std::string& text)
        {
            qeTest::WriteFile(m_Dir / path, qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "model_ydf.proto", "game_system.model", text));
        }

        // Looks the resource up without taking a reference, so the count is not disturbed by
        // asking. Zero stands for a path the factory does not hold, which is how tests check that
        // something was released.
        uint32_t References(const char* path)
        {
            qeResource::ResourceDescriptor* descriptor = 0;
            if (qeResource::GetDescriptor(m_Factory, path, &descriptor) != qeResource::RESULT_OK)
                return 0;
            return descriptor->m_ReferenceCount;
        }

        qeTest::TempDir      m_Dir{"qe_model"};
        qeResource::HFactory m_Factory = 0;
    };

    // Every model of the mesh set: three meshes sorted by material index,
    // each with a static buffer in the format its arrays ask for, and one
    // material entry per mesh-set material with its textures.
    TEST_F(ModelResourceTest, LoadsEveryMeshWithItsBuffersAndEveryMaterialWithItsTextures)
    {
        ModelResource* model = Load("/models/hero.modelc");
        ASSERT_NE(nullptr, model);
        ASSERT_EQ(3u, model->m_Meshes.Size());
        struct Expected
        {
            uint32_t m_MaterialIndex;
            uint64_t m_ModelId;
            uint32_t m_VertexBytes;
            uint32_t m_IndexCount;
            uint8_t  m_IndexType;
            uint8_t  m_Skinned;
        };
        // Ordering by material index mixes the models: body, head, body. The sizes follow from
        // each mesh, so the first row is 4 vertices in the static format with 6 indices, and the
        // last is 3 vertices in the larger skinned format.
        const Expected expected[] = {
            {0, qeHashString64("body"), 4 * MODEL_VERTEX_SIZE, 6, qeGraphics::TYPE_UNSIGNED_SHORT, 0},   // weights without bone indices
            {1, qeHashString64("head"), 3 * MODEL_VERTEX_SIZE, 3, qeGraphics::TYPE_UNSIGNED_INT, 0},
            {2, qeHashString64("body"), 3 * MODEL_SKINNED_VERTEX_SIZE, 3, qeGraphics::TYPE_UNSIGNED_SHORT, 1},
        };
        for (uint32_t i = 0; i < 3; ++i)
        {
            SCOPED_TRACE(i);
            const ModelMeshEntry& entry = model->m_Meshes[i];
            EXPECT_EQ(expected[i].m_MaterialIndex, entry.m_Mesh->m_MaterialIndex);
            EXPECT_EQ(expected[i].m_ModelId, entry.m_ModelId);
            EXPECT_EQ(expected[i].m_ModelId, entry.m_Model->m_Id);
            // Fatal, since the lines below read through m_Buffers.
            ASSERT_NE(nullptr, entry.m_Buffers);
            EXPECT_EQ(expected[i].m_VertexBytes, qeGraphics::GetVertexBufferSize(entry.m_Buffers->m_VertexBuffer));
            EXPECT_EQ(expected[i].m_IndexCount, entry.m_Buffers->m_IndexCount);
            EXPECT_EQ(expected[i].m_IndexType, entry.m_Buffers->m_IndexType);
            EXPECT_EQ(expected[i].m_Skinned, entry.m_Buffers->m_Skinned);
            EXPECT_NE(nullptr, entry.m_Buffers->m_IndexBuffer);
            EXPECT_EQ(nullptr, entry.m_MorphTargetTexture);
        }

        ASSERT_EQ(3u, model->m_Materials.Size());
        const char* const names[] = {"skin", "cloth", "metal"};
        // All three entries are expected to share this one material resource. Each entry still
        // holds its own reference, which is why the count checked after the loop is 3 and not 1.
        MaterialResource* world = model->m_Materials[0].m_Material;
        for (int32_t i = 0; i < 3; ++i)
        {
            EXPECT_EQ(i, model->m_Materials[(uint32_t)i].m_MeshSetMaterialIndex);
            EXPECT_STREQ(names[i], model->m_Materials[(uint32_t)i].m_Name);
            EXPECT_EQ(world, model->m_Materials[(uint32_t)i].m_Material);
        }
        EXPECT_EQ(3u, References("/models/world.materialc"));

        // "skin": sorted by the program's sampler locations; the render
        // target binds its colour texture and holds the reference.
        const ModelMaterialInfo& skin = model->m_Materials[0];
        // Fatal, because both texture slots are indexed below.
        ASSERT_EQ(2u, skin.m_TextureCount);
        uint64_t a = qeHashString64("tex_a"), b = qeHashString64("tex_b");
        // The order of the two samplers depends on the locations the linked program got, so the
        // test works it out instead of assuming it. If tex_b is at location 0 and tex_a at 1, the
        // render target is expected in slot 0 and the checker in slot 1.
        bool b_first = qeRender::GetMaterialUniformLocation(world->m_Material, b) < qeRender::GetMaterialUniformLocation(world->m_Material, a);
        const ModelTextureInfo& target = skin.m_Textures[b_first ? 0 : 1];
        const ModelTextureInfo& checker = skin.m_Textures[b_first ? 1 : 0];
        EXPECT_EQ(b, target.m_SamplerNameHash);
        EXPECT_EQ(a, checker.m_SamplerNameHash);
        RenderTargetResource* render_target = 0;
        // Fetched to learn which pointer to compare with. This Get adds a reference of the test's
        // own, released right after the comparison.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/models/target.render_targetc", (void**)&render_target));
        EXPECT_EQ(render_target, target.m_RenderTarget);
        EXPECT_EQ(render_target->m_ColorAttachmentResources[0], target.m_Texture);
        qeResource::Release(m_Factory, render_target);
        EXPECT_EQ(nullptr, checker.m_RenderTarget);

        // "cloth": an empty sampler name takes the material's sampler at that unit.
        ASSERT_EQ(1u, model->m_Materials[1].m_TextureCount);
        // Without this check the next comparison would also pass if both hashes were 0, that is,
        // if no sampler had been found at all.
        EXPECT_NE(0u, qeRender::GetMaterialSamplerNameHash(world->m_Material, 0));
        EXPECT_EQ(qeRender::GetMaterialSamplerNameHash(world->m_Material, 0), model->m_Materials[1].m_Textures[0].m_SamplerNameHash);
        // Two materials naming the same texture file share one resource, so the pointers are
        // equal.
        EXPECT_EQ(checker.m_Texture, model->m_Materials[1].m_Textures[0].m_Texture);
        EXPECT_EQ(0u, model->m_Materials[2].m_TextureCount);

        qeResource::Release(m_Factory, model);
    }

    // The uploaded vertices: a mesh without colours is white, one without
    // normals or texture coordinates has zeros there, and the skinned format
    // carries the weights and bone indices as floats.
    TEST_F(ModelResourceTest, StaticVerticesFillWhatTheMeshLacks)
    {
        ModelResource* model = Load("/models/hero.modelc");
        ASSERT_NE(nullptr, model);
        // Sized for three vertices of the larger skinned format, so the same buffer also has room
        // for the three static vertices written first.
        std::vector<float> floats(3 * MODEL_SKINNED_VERTEX_SIZE / 4);
        const qeRigYDF::Mesh* head = model->m_Meshes[1].m_Mesh;
        // The offsets below count on this size: a static vertex is 18 floats, so the second one
        // starts at floats[18]. It also keeps the write within the buffer.
        ASSERT_EQ(MODEL_VERTEX_SIZE, GetModelVertexSize(head));
        WriteModelVertices(head, (uint8_t*)floats.data());
        // Ten floats come before the colour: the position (2, 0, 0), then seven zeros where the
        // mesh has no data. The four ones are the white that stands in for a missing colour, and
        // the last four floats, 1, 0, 0, 0, are the texture coordinates.
        const float second[18] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0};
        for (uint32_t i = 0; i < 18; ++i)
            EXPECT_EQ(second[i], floats[18 + i]) << i;

        const qeRigYDF::Mesh* skinned = model->m_Meshes[2].m_Mesh;
        ASSERT_EQ(MODEL_SKINNED_VERTEX_SIZE, GetModelVertexSize(skinned));
        WriteModelVertices(skinned, (uint8_t*)floats.data());
        // A skinned vertex is 26 floats, the 18 of the static format and 8 more, so the second one
        // starts at 26.
        const float* vertex = &floats[26];   // the second vertex, from its colour on
        // Read in fours: the mesh's own colour (0, 1, 0, 1), zeros for the missing texture
        // coordinates, the weights 0.5 and 0.5, and the bone indices 0 and 1 that go with them.
        // Starting at float 10, these 16 values reach exactly the end of the vertex.
        const float tail[] = {0, 1, 0, 1, 0, 0, 0, 0, 0.5f, 0.5f, 0, 0, 0, 1, 0, 0};
        for (uint32_t i = 0; i < 16; ++i)
            EXPECT_EQ(tail[i], vertex[10 + i]) << i;
        qeResource::Release(m_Factory, model);
    }

    // One model material serves all three mesh-set materials; each entry
    // finds that one name in the mesh set.
    TEST_F(ModelResourceTest, OneModelMaterialFillsEveryMeshSetMaterial)
    {
        ModelResource* model = Load("/models/one.modelc");
        ASSERT_NE(nullptr, model);
        ASSERT_EQ(3u, model->m_Materials.Size());
        // "cloth" is the second material of the mesh set, so all three entries carry index 1,
        // whatever slot they fill. The model file's one material is referenced once per entry,
        // giving the count of 3 below.
        for (const ModelMaterialInfo& info : model->m_Materials)
        {
            EXPECT_EQ(1, info.m_MeshSetMaterialIndex);
            EXPECT_STREQ("cloth", info.m_Name);
            EXPECT_EQ(model->m_Materials[0].m_Material, info.m_Material);
        }
        EXPECT_EQ(3u, References("/models/local.materialc"));
        qeResource::Release(m_Factory, model);
    }

    // What a model cannot load with refuses it and leaves no reference behind.
    TEST_F(ModelResourceTest, RefusesWhatItCannotLoadAndReleasesWhatItTook)
    {
        // The braces are left open on purpose: the case that uses this text adds its textures and
        // then closes the block.
        const std::string skin = "materials { name: \"skin\" material: \"/models/world.materialc\" ";
        struct Case
        {
            const char*        m_What;
            std::string        m_Text;
            qeResource::Result m_Result;
            // Null when the case does not check the log.
            const char*        m_Log;
        };
        // The failures come at different depths: at the rig scene, at a material, at a texture
        // once its material is named, and at the check of the materials against the mesh set. The
        // later ones have more to give back.
        const Case cases[] = {
            {"missing rig scene", "rig_scene: \"/models/none.rigscenec\"", qeResource::RESULT_RESOURCE_NOT_FOUND, 0},
            {"missing material", "rig_scene: \"/models/static.rigscenec\" materials { name: \"skin\" material: \"/models/none.materialc\" }",
             qeResource::RESULT_RESOURCE_NOT_FOUND, 0},
            {"missing texture",
             "rig_scene: \"/models/static.rigscenec\" " + skin + "textures { sampler: \"tex_a\" texture: \"/models/none.texturec\" } }",
             qeResource::RESULT_RESOURCE_NOT_FOUND, 0},
            {"no materials over a mesh set with some", "rig_scene: \"/models/static.rigscenec\"", qeResource::RESULT_FORMAT_ERROR,
             "lists no materials, but its mesh set has 3"},
        };
        // Each refusal has to bring the count back to this value, so a rig scene or material left
        // over from one case shows up in that same case.
        uint32_t baseline = qeResource::GetResourceCount(m_Factory);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_What);
            // Every case reuses one path. That works because a refused model leaves nothing in the
            // factory, so the next Get reads the new file.
            WriteModel("models/bad.modelc", c.m_Text);
            qeTest::LogCapture log;
            void* resource = 0;
            EXPECT_EQ(c.m_Result, qeResource::Get(m_Factory, "/models/bad.modelc", &resource));
            EXPECT_EQ(nullptr, resource);
            if (c.m_Log)
            {
                EXPECT_TRUE(log.Contains(c.m_Log));
            }
            EXPECT_EQ(baseline, qeResource::GetResourceCount(m_Factory));
        }
        // Written raw, past the proto encoder, so that decoding itself fails. The result differs
        // from the cases above, whose files decode and are refused for what they contain.
        qeTest::WriteFile(m_Dir / "models/bad.modelc", std::string("\xff\xff\xff\xff\x0f", 5));
        void* resource = 0;
        EXPECT_EQ(qeResource::RESULT_YDF_ERROR, qeResource::Get(m_Factory, "/models/bad.modelc", &resource));
        EXPECT_EQ(baseline, qeResource::GetResourceCount(m_Factory));
    }

    // A mesh whose material index is past the model's material entries
    // would draw with a material that does not exist.
    TEST_F(ModelResourceTest, RefusesAMeshWhoseMaterialIndexIsPastTheMaterials)
    {
        // The mesh set lists one material, so index 0 is the one valid value, and its mesh asks
        // for index 1.
        const std::string mesh_set =
            "models { id: 1 local { rotation {} translation {} scale {} } meshes { aabb_min {} aabb_max {} positions: [0, 0, 0] "
            "material_index: 1 } } materials { name: \"skin\" }";
        qeTest::WriteFile(m_Dir / "models/past.meshsetc", qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "rig_ydf.proto", "rig.mesh_set", mesh_set));
        qeTest::WriteFile(m_Dir / "models/past.rigscenec",
                          qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "rig_ydf.proto", "rig.rig_scene", "mesh_set: \"/models/past.meshsetc\""));
        // The model's own material list is in order and world.materialc loads, so the mesh's index
        // is what gets it refused. By then the rig scene, mesh set and material have been loaded,
        // and the count of 0 at the end shows they were released.
        WriteModel("models/past.modelc", "rig_scene: \"/models/past.rigscenec\" materials { name: \"skin\" material: \"/models/world.materialc\" }");
        qeTest::LogCapture log;
        void* resource = 0;
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::Get(m_Factory, "/models/past.modelc", &resource));
        EXPECT_TRUE(log.Contains("has material index 1, but the model has 1 materials"));
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // Local-space materials need float textures for an animated model's
    // pose; a model without a skeleton does not.
    TEST_F(ModelResourceTest, LocalSpaceOnAnAnimatedModelNeedsFloatTextures)
    {
        const std::string local = " materials { name: \"cloth\" material: \"/models/local.materialc\" }";
        WriteModel("models/animated.modelc", "rig_scene: \"/models/animated.rigscenec\"" + local);
        uint64_t support = m_Context->m_TextureFormatSupport;
        // Clears one bit of the support mask so the context reports no RGBA32F textures. The mask
        // is wider than 32 bits, hence the 1ull in the shift.
        m_Context->m_TextureFormatSupport &= ~(1ull << qeGraphics::TEXTURE_FORMAT_RGBA32F);
        qeTest::LogCapture log;
        void* resource = 0;
        EXPECT_EQ(qeResource::RESULT_NOT_SUPPORTED, qeResource::Get(m_Factory, "/models/animated.modelc", &resource));
        // The adjoining literals form one string, with no space between "VERTEX_SPACE_LOCAL," and
        // "which". It has to match the logged text to the letter.
        EXPECT_TRUE(log.Contains("Failed to create Model component. One or more materials has vertex space option VERTEX_SPACE_LOCAL,"
                                 "which requires a float texture for storing animation data but the format (TEXTURE_FORMAT_RGBA32F) isn't "
                                 "supported."));
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
        // Loaded while the format is still switched off. This model uses the same local-space
        // material, so what separates it from the refused one is the missing skeleton.
        ModelResource* still = Load("/models/one.modelc");
        // Not fatal, so that the support mask is restored on the next line whatever the outcome.
        EXPECT_NE(nullptr, still);
        m_Context->m_TextureFormatSupport = support;
        if (still)
            qeResource::Release(m_Factory, still);
        // The same file loads once the format is back, which shows that the missing format was the
        // reason for the refusal.
        ModelResource* animated = Load("/models/animated.modelc");
        if (animated)
            qeResource::Release(m_Factory, animated);
    }

    // A device without 32-bit indices leaves that mesh without buffers; the
    // others load.
    TEST_F(ModelResourceTest, WideIndicesWithoutDeviceSupportLeaveThatMeshEmpty)
    {
        // The device table is shared by the whole process and handed out as const, so the entry is
        // swapped through a cast and must be put back.
        qeGraphics::DeviceTable& table = const_cast<qeGraphics::DeviceTable&>(qeGraphics::GetDeviceTable());
        qeGraphics::IsIndexBufferFormatSupportedFn supported = table.m_IsIndexBufferFormatSupported;
        table.m_IsIndexBufferFormatSupported = NoWideIndices;
        qeTest::LogCapture log;
        ModelResource* model = Load("/models/hero.modelc");
        // Restored before the first fatal assertion. Were it done later, a failed load would leave
        // the test early and later tests would run without 32-bit indices.
        table.m_IsIndexBufferFormatSupported = supported;
        ASSERT_NE(nullptr, model);
        EXPECT_TRUE(log.Contains("The platform doesn't support 32 bit index buffers. See the setting 'model.split_large_meshes'"));
        // Entry 1 is the head mesh, the one with 32-bit indices. It keeps its buffers record, but
        // with null handles and zero counts, so code that draws has to look at the handles and not
        // just at m_Buffers.
        const MeshRenderBuffers* head = model->m_Meshes[1].m_Buffers;
        EXPECT_EQ(nullptr, head->m_VertexBuffer);
        EXPECT_EQ(nullptr, head->m_IndexBuffer);
        EXPECT_EQ(0u, head->m_VertexCount);
        EXPECT_EQ(0u, head->m_IndexCount);
        EXPECT_NE(nullptr, model->m_Meshes[0].m_Buffers->m_VertexBuffer);
        EXPECT_NE(nullptr, model->m_Meshes[2].m_Buffers->m_VertexBuffer);
        qeResource::Release(m_Factory, model);
    }

    // Preloading hints 16 textures of a material; the 17th loads in create.
    TEST_F(ModelResourceTest, PreloadHintsTheFirstSixteenTexturesOfAMaterial)
    {
        const std::string bytes = qeTest::ReadFile(m_Dir / "models/checker.texturec");
        ASSERT_FALSE(bytes.empty());
        std::string textures;
        // The files have the same bytes but different paths, and resources are told apart by path,
        // so this gives 17 separate textures, t0 to t16.
        for (int i = 0; i < 17; ++i)
        {
            std::string name = "models/t" + std::to_string(i) + ".texturec";
            qeTest::WriteFile(m_Dir / name, bytes);
            textures += "textures { sampler: \"tex_a\" texture: \"/" + name + "\" } ";
        }
        WriteModel("models/many.modelc",
                   "rig_scene: \"/models/static.rigscenec\" materials { name: \"skin\" material: \"/models/world.materialc\" " + textures + "}");
        g_TexturesMadeByModelCreate.clear();
        qeResource::HPreloader preloader = qeResource::NewPreloader(m_Factory, "/models/many.modelc");
        qeResource::Result result = qeResource::RESULT_PENDING;
        // The number of rounds is capped so that a preloader that stays pending fails the check
        // below instead of hanging the test.
        for (int i = 0; i < 10000 && result == qeResource::RESULT_PENDING; ++i)
            result = qeResource::UpdatePreloader(preloader, 0, 0, 1000);
        EXPECT_EQ(qeResource::RESULT_OK, result);
        // t0 to t15 were created by the preloader ahead of the model, when the flag was down. Only
        // t16, the seventeenth counting from zero, was fetched from inside the model's create.
        ASSERT_EQ(1u, g_TexturesMadeByModelCreate.size());
        EXPECT_EQ("/models/t16.texturec", g_TexturesMadeByModelCreate[0]);
        qeResource::DeletePreloader(preloader);
        // Deleting the preloader drops the model it loaded and, with it, the texture that create
        // fetched itself.
        EXPECT_EQ(0u, References("/models/t16.texturec"));
    }

    // A reload rebuilds the record in place; one that cannot load keeps the
    // old contents, and neither leaks a reference.
    TEST_F(ModelResourceTest, ReloadsInPlaceAndKeepsTheOldModelWhenTheNewOneFails)
    {
        // This pointer is used through every reload below without another Get, which is valid
        // because a reload keeps the record's address and replaces its contents.
        ModelResource* model = Load("/models/hero.modelc");
        ASSERT_NE(nullptr, model);
        uint32_t count = qeResource::GetResourceCount(m_Factory);
        // The new file changes everything at once: another rig scene, a mesh index that matches no
        // model, and a single material. There are still three material entries, one per mesh-set
        // material, and each points at "metal", index 2.
        WriteModel("models/hero.modelc", "rig_scene: \"/models/static.rigscenec\" mesh_index: 4 "
                                         "materials { name: \"metal\" material: \"/models/local.materialc\" }");
        EXPECT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/models/hero.modelc", 0));
        EXPECT_EQ(0u, model->m_Meshes.Size());   // no model has that mesh index
        ASSERT_EQ(3u, model->m_Materials.Size());
        EXPECT_EQ(2, model->m_Materials[0].m_MeshSetMaterialIndex);
        // What the old contents referred to has to be gone, while the new rig scene is held
        // exactly once.
        EXPECT_EQ(0u, References("/models/world.materialc"));
        EXPECT_EQ(0u, References("/models/animated.rigscenec"));
        EXPECT_EQ(1u, References("/models/static.rigscenec"));

        // The failing reload must leave the three entries and the one reference to
        // static.rigscenec from the reload before. The undecodable file further down has to do the
        // same.
        WriteModel("models/hero.modelc", "rig_scene: \"/models/none.rigscenec\"");
        EXPECT_EQ(qeResource::RESULT_RESOURCE_NOT_FOUND, qeResource::ReloadResource(m_Factory, "/models/hero.modelc", 0));
        EXPECT_EQ(3u, model->m_Materials.Size());
        EXPECT_EQ(1u, References("/models/static.rigscenec"));
        qeTest::WriteFile(m_Dir / "models/hero.modelc", std::string("\xff\xff\xff\xff\x0f", 5));
        EXPECT_EQ(qeResource::RESULT_YDF_ERROR, qeResource::ReloadResource(m_Factory, "/models/hero.modelc", 0));
        EXPECT_EQ(3u, model->m_Materials.Size());
        // An upper bound, not an equality: the reloaded model uses fewer resources than the first
        // one, so a larger count would mean a leak.
        EXPECT_GE(count, qeResource::GetResourceCount(m_Factory));
        qeResource::Release(m_Factory, model);
    }

    // ------------------------------------------------------------------ PBR constants

    const qeVMath::Vector4* Constant(RenderConstantSet* set, const char* name)
    {
        qeRender::HConstant constant = 0;
        // Null tells the caller that the set has no such constant, which is different from one
        // whose values are zero.
        if (!FindRenderConstant(set, qeHashString64(name), &constant))
            return 0;
        uint32_t count = 0;
        return qeRender::GetConstantValues(constant, &count);
    }

    // Which constants a mesh-set material sets, by the program's groups.
    TEST_F(ModelResourceTest, PBRConstantsFollowTheMeshSetMaterialAndTheProgramsGroups)
    {
        ModelResource* model = Load("/models/hero.modelc");
        ASSERT_NE(nullptr, model);
        // The three entries share this material, so the flags set on it below apply whichever
        // mesh-set index is asked for. Each case therefore sets its own flags first.
        qeRender::HMaterial material = model->m_Materials[0].m_Material->m_Material;
        qeRender::MaterialPBRParameters metallic = {};
        metallic.m_HasParameters = true;
        metallic.m_HasMetallicRoughness = true;
        // Says that the program has PBR constants but none of the optional groups, so the group's
        // rows must be left out.
        qeRender::MaterialPBRParameters bare = {};
        bare.m_HasParameters = true;
        struct Expect
        {
            const char* m_Name;
            float       m_Value[4];   // NAN: the constant is not set
        };
        struct Case
        {
            const char*                     m_What;
            uint32_t                        m_Index;
            qeRender::MaterialPBRParameters m_Flags;
            Expect                          m_Constants[4];
        };
        const float N = NAN;
        // The first case asks for index 7 of a mesh set with three materials and gets the default
        // factors. In the third, material 1 has its own factors and a cutoff of 0.25. In the
        // fourth, a texture index of -2 still counts as a texture, so both flags are 1. The last
        // two rows of the last case are unset because their group is missing, not because the
        // material lacks the values.
        const Case cases[] = {
            {"past the mesh set: defaults, no texture rows", 7, metallic,
             {{"pbrMetallicRoughness.baseColorFactor", {1, 1, 1, 1}},
              {"pbrMetallicRoughness.metallicAndRoughnessFactor", {1, 1, 0, 0}},
              {"pbrMetallicRoughness.metallicRoughnessTextures", {N, N, N, N}},
              {"pbrCommonTextures", {N, N, N, N}}}},
            {"only an occlusion texture", 0, metallic,
             {{"pbrCommonTextures", {0, 1, 0, 0}},
              {"pbrAlphaCutoffAndDoubleSidedAndIsUnlit", {0.5f, 0, 0, 0}},
              {"pbrMetallicRoughness.metallicRoughnessTextures", {N, N, N, N}},
              {"pbrMetallicRoughness.baseColorFactor", {1, 1, 1, 1}}}},
            {"factors without textures", 1, metallic,
             {{"pbrMetallicRoughness.baseColorFactor", {0.5f, 0.25f, 1, 0.75f}},
              {"pbrMetallicRoughness.metallicAndRoughnessFactor", {0.2f, 0.7f, 0, 0}},
              {"pbrAlphaCutoffAndDoubleSidedAndIsUnlit", {0.25f, 1, 0, 0}},
              {"pbrMetallicRoughness.metallicRoughnessTextures", {N, N, N, N}}}},
            {"a texture index of -2 is present but not set", 2, metallic,
             {{"pbrMetallicRoughness.metallicRoughnessTextures", {1, 1, 0, 0}},
              {"pbrAlphaCutoffAndDoubleSidedAndIsUnlit", {0.5f, 0, 1, 0}},
              {"pbrCommonTextures", {N, N, N, N}},
              {"pbrIor.ior", {N, N, N, N}}}},
            {"no group: only the always rows", 0, bare,
             {{"pbrAlphaCutoffAndDoubleSidedAndIsUnlit", {0.5f, 0, 0, 0}},
              {"pbrCommonTextures", {0, 1, 0, 0}},
              {"pbrMetallicRoughness.baseColorFactor", {N, N, N, N}},
              {"pbrMetallicRoughness.metallicAndRoughnessFactor", {N, N, N, N}}}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_What);
            qeRender::SetMaterialPBRParameters(material, c.m_Flags);
            // Starts as null, so the call has to create the set and hand it back through the
            // pointer; the test then owns it.
            RenderConstantSet* set = 0;
            EXPECT_TRUE(qeRig::SetPBRMaterialConstants(model, &set, material, c.m_Index));
            ASSERT_NE(nullptr, set);
            for (const Expect& e : c.m_Constants)
            {
                const qeVMath::Vector4* value = Constant(set, e.m_Name);
                // NaN is the one float value that differs from itself, so this picks out the rows
                // marked N. Comparing with NAN directly would not find them.
                if (e.m_Value[0] != e.m_Value[0])
                {
                    EXPECT_EQ(nullptr, value) << e.m_Name;
                    continue;
                }
                ASSERT_NE(nullptr, value) << e.m_Name;
                for (uint32_t k = 0; k < 4; ++k)
                    EXPECT_FLOAT_EQ(e.m_Value[k], (*value)[(int)k]) << e.m_Name << "[" << k << "]";
            }
            DeleteRenderConstantSet(set);
        }

        // A texture row with no texture keeps what the set held.
        RenderConstantSet* set = NewRenderConstantSet();
        // Material 1 has factors but no metallic-roughness texture, so its texture row is skipped
        // rather than written as zeros. The set already exists here, so the call adds to it, and
        // the 3 and 6 must come through.
        qeVMath::Vector4 kept(3, 4, 5, 6);
        SetRenderConstantValues(set, qeHashString64("pbrMetallicRoughness.metallicRoughnessTextures"), &kept, 1);
        qeRender::SetMaterialPBRParameters(material, metallic);
        EXPECT_TRUE(qeRig::SetPBRMaterialConstants(model, &set, material, 1));
        const qeVMath::Vector4* value = Constant(set, "pbrMetallicRoughness.metallicRoughnessTextures");
        ASSERT_NE(nullptr, value);
        EXPECT_EQ(3.0f, value->x);
        EXPECT_EQ(6.0f, value->w);

        // Without "has_parameters": false and the set untouched.
        uint32_t count = GetRenderConstantCount(set);
        // With every flag false the call must return before it writes. The count shows that for an
        // existing set, and the null pointer below shows that no set is created either.
        qeRender::MaterialPBRParameters none = {};
        qeRender::SetMaterialPBRParameters(material, none);
        EXPECT_FALSE(qeRig::SetPBRMaterialConstants(model, &set, material, 0));
        EXPECT_EQ(count, GetRenderConstantCount(set));
        RenderConstantSet* untouched = 0;
        EXPECT_FALSE(qeRig::SetPBRMaterialConstants(model, &untouched, material, 0));
        EXPECT_EQ(nullptr, untouched);
        DeleteRenderConstantSet(set);
        qeResource::Release(m_Factory, model);
    }
}
