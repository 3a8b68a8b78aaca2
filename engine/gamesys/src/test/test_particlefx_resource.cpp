// Particle-effect resources ("particlefxc") loaded through a resource
// factory, and the particle-effect component over them. Texture sets are
// stood in for by a test type whose file lists its animations
// ("name:start:end" words) over one frame of texture coordinates; materials
// by a test type whose file is "world" or "local" and which makes a real
// render material with that vertex space (one "position" attribute) on the
// fake device.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <sstream>
#include <string>

#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/particlefx.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/particle/particle.h>
#include <qesdk/render/material.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "../../../render/src/test/test_render.h"
#include "../../../render/src/test/test_render_fake_program.h"
#include "test_float_bytes.h"

namespace
{
    using namespace qeGameSystem;

    // Type context of "materialc": the factory hands it back in m_Context to both functions below,
    // so it must outlive the factory. The fixture keeps it as a member and fills both fields
    // before it registers the type.
    struct MaterialTypeContext
    {
        qeRender::HRenderContext m_Render;
        qeGraphics::HProgram     m_Program;
    };

    // Builds a MaterialResource from the file's bytes. The text is taken with its explicit size,
    // since the buffer is not assumed to end in a zero. calloc leaves the fields that are not set
    // here at zero, and the memory goes back in FakeMaterialDestroy.
    qeResource::Result FakeMaterialCreate(const qeResource::CreateParams* params)
    {
        MaterialTypeContext* context = (MaterialTypeContext*)params->m_Context;
        std::string text((const char*)params->m_Buffer, params->m_BufferSize);
        MaterialResource* resource = (MaterialResource*)calloc(1, sizeof(MaterialResource));
        resource->m_Material = qeRender::NewMaterial(context->m_Render, context->m_Program);
        // The comparison is exact: a file holding "local" gives vertex space 1, and other content
        // gives 0. The effect resource refuses a material with 1, which
        // BadEffectsFailAndLeaveNothingBehind uses.
        qeRender::SetMaterialVertexSpace(resource->m_Material, text == "local" ? 1 : 0);
        params->m_Resource->m_Resource = resource;
        return qeResource::RESULT_OK;
    }

    // Deletes the render material before the struct, which holds the pointer to it. This needs a
    // live render context, so the fixture's TearDown deletes the factory ahead of the render
    // context. free matches the calloc in FakeMaterialCreate.
    qeResource::Result FakeMaterialDestroy(const qeResource::DestroyParams* params)
    {
        MaterialResource* resource = (MaterialResource*)params->m_Resource->m_Resource;
        qeRender::DeleteMaterial(((MaterialTypeContext*)params->m_Context)->m_Render, resource->m_Material);
        free(resource);
        return qeResource::RESULT_OK;
    }

    // A texture set of one frame whose animations the file names; the
    // coordinates are a heap block of exactly one frame, so that a read of
    // any other frame is caught.
    struct FakeTextureSet
    {
        // Must stay the first member: the factory stores the address of this field, and
        // FakeTextureSetDestroy casts that address back to FakeTextureSet.
        TextureSetResource                                m_Resource;
        TextureResource                                   m_Texture;
        qeGameSystemYDF::TextureSet                       m_Set;
        // m_Set points at this vector's storage, and each animation's m_Id points into a string of
        // m_Names. Neither vector may grow or be reordered once FakeTextureSetCreate has linked
        // them.
        std::vector<qeGameSystemYDF::TextureSetAnimation> m_Animations;
        std::vector<std::string>                          m_Names;
    };

    // Works in two passes. The first parses the words into m_Animations and m_Names, the second
    // links ids, hash table and message to the finished vectors. An empty file is valid and gives
    // a set without animations, as "/none.texturesetc" does.
    qeResource::Result FakeTextureSetCreate(const qeResource::CreateParams* params)
    {
        FakeTextureSet* fake = new FakeTextureSet();
        memset((void*)&fake->m_Texture, 0, sizeof(fake->m_Texture));
        memset((void*)&fake->m_Set, 0, sizeof(fake->m_Set));
        std::istringstream words(std::string((const char*)params->m_Buffer, params->m_BufferSize));
        std::string word;
        while (words >> word)
        {
            qeGameSystemYDF::TextureSetAnimation a;
            memset((void*)&a, 0, sizeof(a));
            // The range of a word without a colon, so plain "anim" covers the one frame, 0 up to
            // 1. A word such as "long:0:5" overwrites it with start 0 and end 5, which reaches
            // past the frame the set holds.
            unsigned start = 0, end = 1;
            size_t colon = word.find(':');
            if (colon != std::string::npos)
                sscanf(word.c_str() + colon + 1, "%u:%u", &start, &end);
            // With no colon, find returned npos and substr yields the whole word; for "long:0:5"
            // it yields "long".
            fake->m_Names.push_back(word.substr(0, colon));
            a.m_Width = a.m_Height = 1;
            a.m_Start = start;
            a.m_End = end;
            a.m_Fps = 30;
            a.m_Playback = qeGameSystemYDF::PLAYBACK_LOOP_FORWARD;
            fake->m_Animations.push_back(a);
        }
        fake->m_Resource.m_AnimationIds.SetCapacity(4, 8);
        // Runs after the last push_back, because growing m_Names would move its strings and leave
        // the c_str pointers taken here dangling. The table maps the hash of a name to its index
        // in m_Animations, which is the index in the message as well.
        for (size_t i = 0; i < fake->m_Names.size(); ++i)
        {
            fake->m_Animations[i].m_Id = fake->m_Names[i].c_str();
            fake->m_Resource.m_AnimationIds.Put(qeHashString64(fake->m_Names[i].c_str()), (uint32_t)i);
        }
        fake->m_Set.m_Animations.m_Elements = fake->m_Animations.data();
        fake->m_Set.m_Animations.m_Count = (uint32_t)fake->m_Animations.size();
        // Four (u, v) pairs, one for each corner of the single frame: (0, 1), (0, 0), (1, 0) and
        // (1, 1).
        static const float CORNERS[8] = {0, 1, 0, 0, 1, 0, 1, 1};
        fake->m_Set.m_TexCoords.m_Data = (uint8_t*)malloc(sizeof(CORNERS));
        memcpy(fake->m_Set.m_TexCoords.m_Data, CORNERS, sizeof(CORNERS));
        // The count is in bytes, not floats or corners: 8 floats of 4 bytes make 32.
        fake->m_Set.m_TexCoords.m_Count = sizeof(CORNERS);
        fake->m_Resource.m_TextureSet = &fake->m_Set;
        fake->m_Resource.m_Texture = &fake->m_Texture;
        params->m_Resource->m_Resource = &fake->m_Resource;
        return qeResource::RESULT_OK;
    }

    // Gets the whole object back from its first member. The coordinates came from malloc and the
    // message holds them by a raw pointer, so delete alone would leak them.
    qeResource::Result FakeTextureSetDestroy(const qeResource::DestroyParams* params)
    {
        FakeTextureSet* fake = (FakeTextureSet*)params->m_Resource->m_Resource;
        free(fake->m_Set.m_TexCoords.m_Data);
        delete fake;
        return qeResource::RESULT_OK;
    }

    // A texture for the real texture-set type: only its size is read, and
    // its handle, a number of its own, tells the draws' textures apart.
    qeResource::Result StandInTextureCreate(const qeResource::CreateParams* params)
    {
        // Static, so that handles go on counting through all tests of the process. The increment
        // comes before the use, so the first texture gets 1 and 0 stays free to mean no texture.
        static qeGraphics::HTexture next_handle = 0;
        TextureResource* texture = (TextureResource*)calloc(1, sizeof(TextureResource));
        texture->m_Texture = ++next_handle;
        params->m_Resource->m_Resource = texture;
        return qeResource::RESULT_OK;
    }

    // Pairs with the calloc in StandInTextureCreate. The handle is just a number that no device
    // call made, so there is nothing to delete for it.
    qeResource::Result FreeResourceObject(const qeResource::DestroyParams* params)
    {
        free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    // A real "texturesetc" file: "anim" (and "other") over one frame of
    // `texture` whose four corners all lie at (u, v).
    std::string OneFrameAtlas(float u, float v, const char* texture = "/stand_in.texturec")
    {
        // With all four corners equal, each vertex of a quad carries the same coordinates, and a
        // test can check the first vertex without knowing the order in which corners are written.
        // Both animations span the single frame, 0 up to 1.
        return std::string("texture: \"") + texture + "\" frame_indices: 0 tex_coords: " +
               qeGameSystemTest::FloatBytesText({u, v, u, v, u, v, u, v}) +
               " animations { id: \"anim\" width: 1 height: 1 start: 0 end: 1 fps: 30 playback: PLAYBACK_LOOP_FORWARD } "
               "animations { id: \"other\" width: 1 height: 1 start: 0 end: 1 }";
    }

    // Turns the text form into the binary message that the real texture-set type parses. The
    // result serves both as a file's content and as the bytes given to SetResource.
    std::string EncodeTextureSet(const std::string& text)
    {
        return qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "texture_set_ydf.proto", "game_system.texture_set", text);
    }

    // The windowless fake device: programs have a "position" attribute of
    // four floats and a "texcoord0" of two (a vertex of 24 bytes), and
    // vertex declarations the stride of their streams.
    const uint32_t VERTEX_STRIDE = 24;

    // Starts from the windowless fake table and replaces the entries that describe a program's
    // attributes and make vertex declarations. The lambdas capture nothing, which is what lets
    // them convert to the plain function pointers of the table.
    qeGraphics::DeviceTable FillMaterialTable(qeGraphics::DeviceTable table)
    {
        table = qeRenderTest::FillWindowlessFakeTable(table);
        table.m_GetAttributeCount = [](qeGraphics::HProgram) { return 2u; };
        table.m_GetAttribute = [](qeGraphics::HProgram, uint32_t index, uint64_t* name_hash, qeGraphics::Type* type, uint32_t* element_count,
                                  uint32_t* num_values, int32_t* location)
        {
            *name_hash = qeHashString64(index == 0 ? "position" : "texcoord0");
            *type = index == 0 ? qeGraphics::TYPE_FLOAT_VEC4 : qeGraphics::TYPE_FLOAT_VEC2;
            *element_count = index == 0 ? 4 : 2;
            *num_values = 1;
            *location = (int32_t)index;
        };
        // Adds up the stride from the streams, as the vertex size and the buffer size follow from
        // it. With four floats of position and two of texcoord0 that is 4 * 4 + 2 * 4 = 24, the
        // value of VERTEX_STRIDE.
        table.m_NewVertexDeclaration = [](qeGraphics::HContext, qeGraphics::HVertexStreamDeclaration streams)
        {
            qeGraphics::VertexDeclaration* declaration = (qeGraphics::VertexDeclaration*)calloc(1, sizeof(qeGraphics::VertexDeclaration));
            uint32_t stride = 0;
            for (const qeGraphics::VertexStream& stream : streams->m_Streams)
                stride += stream.m_Size * qeGraphics::GetTypeSize(stream.m_Type);
            declaration->m_Stride = (uint16_t)stride;
            return (qeGraphics::HVertexDeclaration)declaration;
        };
        return table;
    }

    // One emitter as text, with an empty animation and no spawn properties, so it fits tests that
    // load an effect without playing it. Emitters are a repeated field: joining two results gives
    // an effect with two emitters.
    std::string Emitter(const char* tile_source, const char* material)
    {
        return std::string("emitters { tile_source: \"") + tile_source + "\" animation: \"\" material: \"" + material +
               "\" mode: PLAY_MODE_ONCE space: EMISSION_SPACE_WORLD type: EMITTER_TYPE_CIRCLE "
               "max_particle_count: 8 }\n";
    }

    // Sets up the fake device, a render context on it, and a factory over a temporary folder with
    // the material, texture-set and effect types. Tests write files into the folder, load them
    // through the factory and check the reference counts. TearDown fails a test that leaves a
    // resource loaded.
    class ParticleFxResourceTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // A fatal failure inside a helper returns from that helper only, so it has to be
            // looked for here before going on. The device comes first because the render context
            // is made on it.
            qeRenderTest::InstallFakeDevice(qeGraphics::ADAPTER_FAMILY_OPENGL, FillMaterialTable);
            if (HasFatalFailure())
                return;
            qeRender::RenderContextParams render_params;
            render_params.m_MaxCharacters = 8192;
            render_params.m_MaxBatches = 128;
            render_params.m_MaxDrawCalls = 64;
            m_Render = qeRender::NewRenderContext(&m_Graphics, render_params);
            ASSERT_NE(nullptr, m_Render);
            m_Materials.m_Render = m_Render;
            m_Materials.m_Program = m_Program.Get();
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // The reload tests call ReloadResource on this factory, so it is made with reload
            // support.
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(m_Factory, nullptr);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "materialc", &m_Materials, 0,
                                                                 FakeMaterialCreate, 0, FakeMaterialDestroy, 0));
            // The flag has to be set before SetUp runs; a derived fixture does it in its
            // constructor. Both branches register the same extension "texturesetc", so the effect
            // files read the same with either type.
            if (m_RealTextureSets)
            {
                ASSERT_EQ(qeResource::RESULT_OK,
                          qeResource::AddType(m_Factory, "texturec", 0, 0, StandInTextureCreate, 0, FreeResourceObject, 0));
                ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturesetc", 0, ResTextureSetPreload, ResTextureSetCreate,
                                                                     0, ResTextureSetDestroy, ResTextureSetRecreate));
                // Left empty because StandInTextureCreate does not look at the bytes. The file
                // just has to exist, as OneFrameAtlas names it by default.
                qeTest::WriteFile(m_Dir / "/stand_in.texturec", "");
            }
            else
                ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturesetc", 0, 0, FakeTextureSetCreate,
                                                                     0, FakeTextureSetDestroy, 0));
            ASSERT_EQ(qeResource::RESULT_OK,
                      qeResource::AddType(m_Factory, "particlefxc", 0, ResParticleFxPreload, ResParticleFxCreate, 0,
                                          ResParticleFxDestroy, ResParticleFxRecreate));
            qeTest::WriteFile(m_Dir / "/a.texturesetc", m_RealTextureSets ? EncodeTextureSet(OneFrameAtlas(0.25f, 0.75f)) : "anim");
            // This is a word list in both modes, which the real texture-set type could not parse.
            // A test over real texture sets overwrites the file before loading it.
            qeTest::WriteFile(m_Dir / "/b.texturesetc", "anim other");
            qeTest::WriteFile(m_Dir / "/world.materialc", "world");
            qeTest::WriteFile(m_Dir / "/other.materialc", "world");
            qeTest::WriteFile(m_Dir / "/local.materialc", "local");
        }

        // Also runs after a SetUp that stopped early, hence the null checks. The factory goes
        // before the render context because destroying a material needs the context, and the
        // adapter registry is reset last, when nothing uses the device any more.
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
            // Empty text is a valid effect without emitters and encodes to zero bytes, so an empty
            // result counts as a failed encoding only when there was text. The assertion ends this
            // helper, not the calling test.
            ASSERT_FALSE(bytes.empty() && !text.empty()) << text;
            qeTest::WriteFile(m_Dir / path, bytes);
        }

        // Writes and loads the same path each time. The caller must release the previous effect
        // first, because while it is still referenced the factory hands back the loaded object
        // instead of reading the new file. On success the caller owns one reference.
        qeResource::Result Load(const std::string& text, qeParticle::HPrototype* out)
        {
            Write("/fx.particlefxc", text);
            *out = 0;
            return qeResource::Get(m_Factory, "/fx.particlefxc", (void**)out);
        }

        // Finds the resource by the hash of its path. The tests read a count of 0 as "not loaded".
        uint32_t Refs(const char* path) { return qeResource::GetRefCountByHash(m_Factory, qeHashString64(path)); }

        bool                      m_RealTextureSets = false;   // the real "texturesetc" type instead of the stand-in
        qeGraphics::Context       m_Graphics;   // the fake device ignores it
        qeRender::HRenderContext  m_Render = 0;
        qeRenderTest::FakeProgram m_Program;
        MaterialTypeContext       m_Materials;
        qeTest::TempDir           m_Dir{"qe_particlefx"};
        qeResource::HFactory      m_Factory = 0;
    };

    // Each emitter takes a reference of its own, even to a resource that another emitter of the
    // effect already holds: two emitters over "/a.texturesetc" give it a count of 2, while the two
    // materials have 1 each. Releasing the effect must return them all.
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
        // The one resource is the effect itself.
        EXPECT_EQ(1u, qeResource::GetResourceCount(m_Factory));
        EXPECT_TRUE(log.Take().empty());
        qeResource::Release(m_Factory, fx);
    }

    // Each failing load must give back what it had acquired by then. No case releases anything
    // itself: a failed Get gives the test no reference, and the resource count of 0 shows that the
    // loader cleaned up.
    TEST_F(ParticleFxResourceTest, BadEffectsFailAndLeaveNothingBehind)
    {
        struct Case
        {
            std::string        m_Text;
            qeResource::Result m_Result;
            const char*        m_Line;
        };
        // The cases stop at different depths. In the first, one emitter is complete before the
        // second one's texture set is not found; in the second, the texture set loads and the
        // material does not; in the third both load and the vertex space is refused.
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

        // Three bytes with the high bit set are a protobuf varint that never ends, so the message
        // cannot be parsed.
        qeTest::WriteFile(m_Dir / "/garbage.particlefxc", std::string("\xff\xff\xff", 3));
        void* garbage = 0;
        qeTest::LogCapture log;
        EXPECT_NE(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/garbage.particlefxc", &garbage));
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // A reload must keep the address of the effect, because components hold it as a plain handle.
    // What changes is the content: the old texture set and material drop to 0 references and the
    // new ones rise to 1.
    TEST_F(ParticleFxResourceTest, ReloadSwapsResourcesInPlace)
    {
        qeParticle::HPrototype fx = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load(Emitter("/a.texturesetc", "/world.materialc"), &fx));
        Write("/fx.particlefxc", Emitter("/b.texturesetc", "/other.materialc"));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/fx.particlefxc", 0));
        void* same = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/fx.particlefxc", &same));
        EXPECT_EQ((void*)fx, same);
        // Gives back the reference that the Get above added just to compare addresses. Without
        // this the effect would outlive the test and fail TearDown.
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
        // The handle is still valid after the failed reload and still has its emitter, but the
        // emitter's material reads as null. Code that draws such a prototype must expect that.
        EXPECT_EQ(nullptr, qeParticle::GetMaterial(fx, 0));
        qeResource::Release(m_Factory, fx);
    }
}

#include <particle_fx_ydf.h>

#include <algorithm>
#include <numeric>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/gameobject/gameobject_spawn.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/render/frustum.h>
#include <qesdk/ylib/message.h>

#include "../../../gameobject/src/test/test_gameobject.h"
#include "../gamesys/components/comp_particlefx_private.h"
#include "test_particlefx.h"

namespace
{
    // One call of the state listener. The tag tells which play it belongs to, so several effects
    // can report into the same list.
    struct StateCall
    {
        uint64_t                 m_Tag;
        uint64_t                 m_EmitterId;
        qeParticle::EmitterState m_State;
        uint32_t                 m_Awake;
    };
    // The listener is a plain function pointer without a fixture to write to, so the records are
    // global. They outlive a test, and SetUp of the component fixture clears them.
    std::vector<StateCall> g_StateCalls;
    std::vector<uint64_t>  g_Released;

    // The user data starts with the tag that Play puts in the second 8 bytes of its payload.
    void RecordState(uint32_t awake, uint64_t emitter_id, qeParticle::EmitterState state, void* user_data)
    {
        g_StateCalls.push_back({*(const uint64_t*)user_data, emitter_id, state, awake});
    }

    // Has the same signature as RecordState, so its address is all that sets it apart. Being
    // called at all fails the test.
    void ForeignState(uint32_t, uint64_t, qeParticle::EmitterState, void*)
    {
        ADD_FAILURE() << "a listener named by a message was called";
    }

    // Reads the tag before freeing the memory that holds it. The tests compare the whole list of
    // released tags, so a listener released twice or in another order shows up.
    void ReleaseState(void* user_data)
    {
        g_Released.push_back(*(const uint64_t*)user_data);
        free(user_data);
    }

    // One emitter "spark" spawning for 0.1 s, particles living 0.05 s;
    // `extra` goes into the emitter's text.
    std::string Spark(const std::string& extra)
    {
        // At 100 particles per second, each living 0.05 s, about 5 are alive at once, under the
        // limit of 8. The last particle dies around 0.15 s, or 9 frames of 1/60 s, so the tests
        // take Frames(30), half a second, as "surely finished". Both curves have one point with a
        // flat tangent and so stay constant.
        return "emitters { id: \"spark\" tile_source: \"/a.texturesetc\" animation: \"anim\" material: \"/world.materialc\" "
               "mode: PLAY_MODE_ONCE duration: 0.1 space: EMISSION_SPACE_WORLD type: EMITTER_TYPE_CIRCLE max_particle_count: 8 " +
               extra +
               " properties { key: EMITTER_KEY_SPAWN_RATE points { x: 0 y: 100 t_x: 1 t_y: 0 } } "
               "properties { key: EMITTER_KEY_PARTICLE_LIFE_TIME points { x: 0 y: 0.05 t_x: 1 t_y: 0 } } }\n";
    }

    // Particle-effect components of game objects "goc" files in the test
    // folder, in one collection, messaged as scripts would.
    class ParticleFxComponentTest : public ParticleFxResourceTest
    {
    protected:
        // Adds a register, the "goc" type and the particle component type on top of the base
        // fixture. The component type must be registered before NewHeroCollection, which loads
        // "/hero.goc" with two components of it.
        void SetUp() override
        {
            ParticleFxResourceTest::SetUp();
            if (HasFatalFailure())
                return;
            // Lets log lines print the string behind a hash. The tests look for names such as
            // 'other' in warnings, so this has to be on before those strings are hashed.
            qeHashEnableReverseHash(true);
            g_StateCalls.clear();
            g_Released.clear();
            // From here on RecordState is the one state function that a play message may name;
            // PlayReportsEmitterStatesAndRefusesForeignListeners checks this.
            SetParticleFxStateHandler(RecordState, ReleaseState);
            m_Register = qeGameObject::NewRegister();
            ASSERT_NE(nullptr, m_Register);
            m_Prototypes.m_Register = m_Register;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "goc", &m_Prototypes, 0, qeGameObjectTest::PrototypeCreate,
                                                                 0, qeGameObjectTest::PrototypeDestroy, 0));
            ASSERT_TRUE(qeGameSystemTest::RegisterParticleFxType(m_Factory, m_Register, m_Render, &m_TypeContext, &m_Type, &m_TypeIndex));
            Write("/fx.particlefxc", Spark(""));
            // Two components, "fx" and "other", over the same effect file. They share one
            // prototype, which is what lets their effects end up in one batch.
            qeTest::WriteFile(m_Dir / "/hero.goc", "fx /fx.particlefxc\nother /fx.particlefxc\n");
            NewHeroCollection();
        }

        // The collection "main" with the game object "/hero", made anew (the
        // world takes the type context's limits when it is made).
        void NewHeroCollection()
        {
            // Deleting the old collection also ends its world, its instances and the property
            // overrides set on them. A test that changes a limit therefore calls this first and
            // sets properties on the new m_Hero afterwards.
            if (m_Collection)
                qeGameObject::DeleteCollection(m_Collection);
            m_Collection = qeGameObject::NewCollection("main", m_Factory, m_Register, 16, 0, 0);
            ASSERT_NE(0u, m_Collection);
            m_Hero = qeGameObject::CreateInstance(m_Collection, "/hero.goc");
            ASSERT_NE(0u, m_Hero);
            ASSERT_EQ(qeGameObject::RESULT_OK, qeGameObject::SetIdentifier(m_Collection, m_Hero, "/hero"));
        }

        // Loads a resource for the test's length, as a script's resource
        // property would: properties name resources that are loaded.
        void Hold(const char* path)
        {
            // A path that fails to load is not recorded, so TearDown releases just what was
            // acquired. The newest resource is at m_Held.back(), which some tests read straight
            // after this call.
            void* resource = 0;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, path, &resource)) << path;
            m_Held.push_back(resource);
        }

        ParticleFxContext* TypeContext() { return (ParticleFxContext*)m_Type.m_Context; }
        // Looked up on each call because NewHeroCollection replaces the world; a pointer kept
        // across that call would dangle.
        ParticleFxWorld*   World() { return (ParticleFxWorld*)qeGameObject::GetCollectionWorld(m_Collection, m_TypeIndex); }

        // What one frame of drawing gave: the render callbacks' success, and
        // the draw objects the dispatch handed to the render context.
        struct Drawn
        {
            bool                          m_Rendered;
            // Counted before visibility and batching, so it can exceed the number of draws: two
            // effects in one batch give 2 entries and 1 draw.
            uint32_t                      m_Entries;
            std::vector<qeRender::DrawObject> m_Draws;
        };

        // Renders the collection and plays the render list as drawing it
        // does: visibility against `frustum` (all visible without one),
        // then begin, one batch per run of equal batch keys, end.
        Drawn Draw(const qeGameSystem::Frustum* frustum = 0)
        {
            Drawn drawn;
            // Clears the entries and dispatches of the previous frame; otherwise a second Draw in
            // the same test would play them again.
            qeRender::ResetRenderList(m_Render);
            drawn.m_Rendered = qeGameObject::Render(m_Collection);
            qeRender::RenderContext* rc = m_Render;
            drawn.m_Entries = rc->m_RenderList.Size();
            for (const qeRender::RenderListDispatch& d : rc->m_RenderListDispatch)
            {
                // The visibility function gets the whole render list and marks m_Visible on the
                // entries, which the loop below reads.
                qeRender::VisibilityParams visibility = {frustum, d.m_UserData, rc->m_RenderList.Begin(), rc->m_RenderList.Size()};
                d.m_VisibilityFn(visibility);
            }
            std::vector<uint32_t> order;
            for (uint32_t i = 0; i < rc->m_RenderList.Size(); ++i)
                if (rc->m_RenderList[i].m_Visible)
                    order.push_back(i);
            // Sorting brings entries with equal keys next to each other, since a batch is a
            // consecutive run. The stable sort keeps entries of one key in the order they were
            // submitted.
            std::stable_sort(order.begin(), order.end(),
                             [rc](uint32_t a, uint32_t b) { return rc->m_RenderList[a].m_BatchKey < rc->m_RenderList[b].m_BatchKey; });
            rc->m_RenderObjects.SetSize(0);
            // Each dispatch gets all visible entries, with no filter by the dispatch they belong
            // to. That suits these collections, where particle effects are the only components
            // that draw.
            for (const qeRender::RenderListDispatch& d : rc->m_RenderListDispatch)
            {
                qeRender::DispatchParams params = {rc, d.m_UserData, qeRender::RENDER_LIST_OPERATION_BEGIN, 0, 0, 0};
                d.m_DispatchFn(params);
                for (size_t b = 0; b < order.size();)
                {
                    // Extends e to the end of the run that starts at b. Sorted keys 3, 3, 5 give
                    // the ranges [0, 2) and [2, 3), so two batch calls.
                    size_t e = b + 1;
                    while (e < order.size() && rc->m_RenderList[order[e]].m_BatchKey == rc->m_RenderList[order[b]].m_BatchKey)
                        ++e;
                    params.m_Operation = qeRender::RENDER_LIST_OPERATION_BATCH;
                    // The batch is a range of indices, not of entries: m_Begin and m_End point
                    // into order, and each index there refers to m_Buf.
                    params.m_Buf = rc->m_RenderList.Begin();
                    params.m_Begin = order.data() + b;
                    params.m_End = order.data() + e;
                    d.m_DispatchFn(params);
                    b = e;
                }
                params = {rc, d.m_UserData, qeRender::RENDER_LIST_OPERATION_END, 0, 0, 0};
                d.m_DispatchFn(params);
            }
            // Copies the draw objects because the list of them is cleared next. The copies are
            // shallow: constant buffers, materials and vertex buffers still belong to their
            // owners.
            for (qeRender::DrawObject* o : rc->m_RenderObjects)
                drawn.m_Draws.push_back(*o);
            qeRender::ClearRenderObjects(m_Render);
            return drawn;
        }

        // Particles alive in the world's effects.
        uint32_t ParticleCount()
        {
            // Counts over the simulation, not the drawing: particles of culled emitters, or of
            // those beyond a drawing limit, are included. The tests compare this with what was
            // drawn.
            uint32_t count = 0;
            ParticleFxWorld* world = World();
            for (const ParticleFxInstance& instance : world->m_Instances)
                for (uint32_t e = 0; e < qeParticle::CountInstanceEmitters(world->m_ParticleContext, instance.m_ParticleInstance); ++e)
                    count += qeParticle::GetParticleCount(world->m_ParticleContext, instance.m_ParticleInstance, e);
            return count;
        }

        // A property of the emitter "spark" of one of the hero's components.
        qeGameObject::PropertyResult SetEmitterProperty(const char* component, const char* property, const qeGameObject::PropertyVariant& value,
                                                        const char* emitter = "spark")
        {
            // The options key carries the emitter's id hash and picks the emitter within the
            // component. One property name, such as "image", can thus have a value for each
            // emitter of the effect.
            qeGameObject::PropertyOptions options;
            qeGameObject::InitPropertyOptions(&options);
            qeGameObject::AddPropertyOptionsKey(&options, qeHashString64(emitter));
            return qeGameObject::SetProperty(m_Hero, qeHashString64(component), qeHashString64(property), options, value);
        }
        qeGameObject::PropertyResult GetEmitterProperty(const char* component, const char* property, qeGameObject::PropertyValue* out,
                                                        const char* emitter = "spark")
        {
            qeGameObject::PropertyOptions options;
            qeGameObject::InitPropertyOptions(&options);
            qeGameObject::AddPropertyOptionsKey(&options, qeHashString64(emitter));
            return qeGameObject::GetProperty(m_Hero, qeHashString64(component), qeHashString64(property), options, *out);
        }

        void TearDown() override
        {
            // The order matters. The collection goes first, as its components and running effects
            // hold resources; then the register and the component type; then the held resources.
            // The base TearDown comes last because it expects a resource count of 0 and deletes
            // the factory.
            if (m_Collection)
                qeGameObject::DeleteCollection(m_Collection);
            if (m_Register)
            {
                qeGameObject::DeleteRegister(m_Register);
                DestroyParticleFxComponentType(&m_TypeContext, &m_Type);
            }
            SetParticleFxStateHandler(0, 0);
            for (void* resource : m_Held)
                qeResource::Release(m_Factory, resource);
            qeHashEnableReverseHash(false);
            ParticleFxResourceTest::TearDown();
        }

        // Only queues the message, which is handled during a later Init, Frames or PostUpdate.
        // Data 0 with size 0 posts a play without a listener.
        void Post(const char* fragment, const qeYDF::MessageDescriptor* descriptor, const void* data, uint32_t size,
                  const char* path = "/hero")
        {
            ASSERT_TRUE(qeGameSystemTest::PostToComponent(m_Collection, path, fragment, descriptor, data, size));
        }

        // "play_particle_fx" with the 24 callback bytes: function, tag, 0.
        void Play(const char* fragment, qeGameSystem::ParticleFxStateFunction function, uint64_t tag)
        {
            // Three 8-byte slots make the 24 bytes. The function pointer is copied bytewise into
            // the first slot; were it narrower than 8 bytes, the rest of the slot would stay 0.
            // The tag in the second slot is what RecordState and ReleaseState read back.
            uint64_t payload[3] = {0, tag, 0};
            memcpy(&payload[0], (const void*)&function, sizeof(function));
            Post(fragment, qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, payload, sizeof(payload));
        }

        // Steps the collection at 60 frames a second. Messages are handled after the components'
        // update, so a play posted before Frames(3) creates its effect in the first frame and
        // simulates it in the other two: 2/60 s at 100 per second gives about 3 particles.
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

        // Picks the calls of one play out of the shared list, in the order they came.
        std::vector<qeParticle::EmitterState> States(uint64_t tag)
        {
            std::vector<qeParticle::EmitterState> states;
            for (const StateCall& call : g_StateCalls)
                if (call.m_Tag == tag)
                    states.push_back(call.m_State);
            return states;
        }

        qeGameObject::HRegister                  m_Register = 0;
        // Set when the component type is registered; World needs it to find the particle world of
        // the collection.
        uint32_t                                 m_TypeIndex = 0;
        std::vector<void*>                       m_Held;
        qeGameObjectTest::PrototypeTypeContext   m_Prototypes;
        qeGameObject::ComponentTypeCreateContext m_TypeContext = {};
        // Its m_Context is the ParticleFxContext with the limits. Tests change them through
        // TypeContext, which takes effect with the next collection.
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
        // Tag 1 alone: the refused plays never had a listener to release.
        EXPECT_EQ(std::vector<uint64_t>{1}, g_Released);
        int warnings = 0;
        for (const std::string& line : log.Take())
            warnings += line.find("state callback that is not the particlefx module's") != std::string::npos;
        // Two plays named the foreign function and one line is expected, so the warning is not
        // repeated for each refused message.
        EXPECT_EQ(1, warnings);
    }

    // A play addressed to the whole object starts an effect on each of its
    // particle-effect components; its state callback follows the first one
    // only, and is released once.
    TEST_F(ParticleFxComponentTest, APlayForEveryComponentGivesItsCallbackToOne)
    {
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        ASSERT_EQ(0u, qeHashString64(""));   // the fragment of an address that names no component
        Play("", RecordState, 5);
        Frames(1);
        // One effect for each of the hero's two components, both from the single message.
        EXPECT_EQ(2u, World()->m_Instances.Size());
        Frames(30);
        // Had both effects kept the callback, each state would appear twice in this list.
        const std::vector<qeParticle::EmitterState> expected = {qeParticle::EMITTER_STATE_PRESPAWN, qeParticle::EMITTER_STATE_SPAWNING,
                                                                qeParticle::EMITTER_STATE_POSTSPAWN, qeParticle::EMITTER_STATE_SLEEPING};
        EXPECT_EQ(expected, States(5));
        EXPECT_EQ(std::vector<uint64_t>{5}, g_Released);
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
        // No frame has run between the post and the reading of the log, so Init is enough to have
        // the queued message handled. No effect is playing yet, which is what brings the warning.
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        bool warned = false;
        for (const std::string& line : log.Take())
            warned |= line.find("Particle FX to set constant for could not be found. You need to start playing it before setting "
                                "constants.") != std::string::npos;
        EXPECT_TRUE(warned);

        // Tags 1 and 2 are two effects of one component and tag 3 belongs to the other component,
        // so a single stop of "fx" has to end the first two and spare the third.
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
        // The third effect has run for at most 3 frames, 0.05 s of its 0.1 s duration, so it
        // cannot have finished by itself.
        EXPECT_NE(qeParticle::EMITTER_STATE_SLEEPING, States(3).back());
        EXPECT_EQ((std::vector<uint64_t>{1, 2}), g_Released);
        // Take empties the capture, so the earlier warning is not seen again. These lines cover
        // the constant sent after the stop, which still found effects to apply to.
        for (const std::string& line : log.Take())
            EXPECT_EQ(std::string::npos, line.find("could not be found")) << line;
        Frames(30);
        EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), g_Released);
    }

    // Counts the lines holding the text since the last Take, and empties the capture. Calling it
    // twice in a row does not count the same lines again, and later checks see just what was
    // logged afterwards.
    int CountLines(qeTest::LogCapture& log, const std::string& text)
    {
        int count = 0;
        for (const std::string& line : log.Take())
            count += line.find(text) != std::string::npos;
        return count;
    }

    // Effects of one prototype with equal material, texture, blend mode and
    // constants are one draw of all their particles, with their constants.
    TEST_F(ParticleFxComponentTest, EffectsOfOnePrototypeDrawAsOneBatch)
    {
        qeTest::LogCapture log;
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        Post("fx", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0);
        Post("fx", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0);
        Frames(3);
        qeGameSystemYDF::SetConstantParticleFx set = {};
        set.m_EmitterId = qeHashString64("spark");
        set.m_NameHash = qeHashString64("tint");
        set.m_Value.m_M00 = 0.5f;
        // Reaches both effects, so their constants stay equal. Had just one of them received it,
        // they would no longer share a batch.
        Post("fx", qeGameSystemYDF::SetConstantParticleFx::m_YDFDescriptor, &set, sizeof(set));
        // A matrix goes column by column, as every message's matrix field.
        qeGameSystemYDF::SetConstantParticleFx set_matrix = {};
        set_matrix.m_EmitterId = qeHashString64("spark");
        set_matrix.m_NameHash = qeHashString64("offset");
        set_matrix.m_IsMatrix4 = true;
        qeVMath::Matrix4 translation = qeVMath::MakeTranslation(qeVMath::Vector3(5.0f, 6.0f, 7.0f));
        // Copies all 16 floats in one go, starting at the first column. The translation (5, 6, 7)
        // lies in the fourth column, which is why values[3] is checked below.
        memcpy(&set_matrix.m_Value.m_M00, &translation.m_Col[0].x, 16 * sizeof(float));
        // Addressed to "other", which plays nothing, yet expected on the effects of "fx": the
        // object counts for constants, not the component in the address.
        Post("other", qeGameSystemYDF::SetConstantParticleFx::m_YDFDescriptor, &set_matrix, sizeof(set_matrix));
        Frames(1);
        uint32_t particles = ParticleCount();
        ASSERT_GT(particles, 1u);
        Drawn drawn = Draw();
        EXPECT_TRUE(drawn.m_Rendered);
        EXPECT_EQ(2u, drawn.m_Entries);
        ASSERT_EQ(1u, drawn.m_Draws.size());
        const qeRender::DrawObject& draw = drawn.m_Draws[0];
        // A particle is a quad of two triangles without an index buffer, so 6 vertices. Four
        // particles would give 24 vertices, or 576 bytes at 24 bytes each.
        EXPECT_EQ(6 * particles, draw.m_VertexCount);
        EXPECT_EQ(0u, draw.m_VertexStart);
        EXPECT_EQ((uint32_t)qeGraphics::PRIMITIVE_TRIANGLES, draw.m_PrimitiveType);
        EXPECT_EQ(((MaterialResource*)qeParticle::GetMaterial(World()->m_Components[0].m_Prototype, 0))->m_Material, draw.m_Material);
        EXPECT_NE(nullptr, draw.m_VertexBuffers[0]);
        EXPECT_EQ((uint32_t)qeGraphics::BLEND_FACTOR_ONE, draw.m_SourceBlendFactor);
        EXPECT_EQ((uint32_t)qeGraphics::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, draw.m_DestinationBlendFactor);
        EXPECT_TRUE(draw.m_Flags & qeRender::DRAW_OBJECT_FLAG_SET_BLEND_FACTORS);
        qeVMath::Vector4* values = 0;
        uint32_t count = 0;
        qeRender::ConstantType type = qeRender::CONSTANT_TYPE_COUNT;
        ASSERT_TRUE(qeRender::GetNamedConstant(draw.m_ConstantBuffer, qeHashString64("tint"), &values, &count, &type));
        EXPECT_EQ(1u, count);
        EXPECT_EQ(qeRender::CONSTANT_TYPE_USER, type);
        EXPECT_FLOAT_EQ(0.5f, values[0].x);
        ASSERT_TRUE(qeRender::GetNamedConstant(draw.m_ConstantBuffer, qeHashString64("offset"), &values, &count, &type));
        // A matrix constant is stored as four vectors, one for each column, and carries its own
        // type, where "tint" above is a single vector.
        EXPECT_EQ(4u, count);
        EXPECT_EQ(qeRender::CONSTANT_TYPE_USER_MATRIX4, type);
        EXPECT_FLOAT_EQ(5.0f, values[3].x);
        EXPECT_FLOAT_EQ(7.0f, values[3].z);
        EXPECT_FLOAT_EQ(0.0f, values[0].w);
        // The vertices went up in sub-range uploads of the frame's buffer.
        EXPECT_EQ(6 * particles, World()->m_VertexTotal);
        EXPECT_GE(World()->m_GpuBufferSize, 6 * particles * VERTEX_STRIDE);
        EXPECT_FALSE(log.Contains("WARNING")) << log.Contains("");
    }

    // The bounding sphere of each emitter against the frustum: an effect
    // outside it gives no batch.
    TEST_F(ParticleFxComponentTest, EmittersOutsideTheFrustumAreCulled)
    {
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        Post("fx", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0);
        Frames(3);
        struct Case
        {
            float    m_Left;
            uint32_t m_Draws;
        };
        // The view is 20 units wide. Starting at -10 it spans -10 to 10 and holds the hero at the
        // origin; starting at 100 it spans 100 to 120 and leaves the effect outside.
        const Case cases[] = {{-10.0f, 1u}, {100.0f, 0u}};
        for (const Case& c : cases)
        {
            qeGameSystem::Frustum frustum;
            qeGameSystem::FrustumFromMatrix(qeVMath::MakeOrthographic(c.m_Left, c.m_Left + 20.0f, -10.0f, 10.0f, -10.0f, 10.0f), true,
                                            6, &frustum);
            EXPECT_EQ(c.m_Draws, (uint32_t)Draw(&frustum).m_Draws.size()) << c.m_Left;
        }
    }

    // Two components with different materials draw apart; with the
    // particle limit at 2 the buffer holds 2 particles plus one quad of
    // slack, so the first batch fills it and the second starts at its end
    // with a draw of 0 vertices. The limit warning comes once per world.
    TEST_F(ParticleFxComponentTest, ParticleLimitCapsTheBufferAndWarnsOnce)
    {
        // The limit has to change before the collection is made anew, and the property is set
        // after that, on the new hero.
        TypeContext()->m_MaxParticleCount = 2;
        NewHeroCollection();
        Hold("/other.materialc");
        qeTest::LogCapture log;
        // Another material gives the second component another batch key; with equal keys both
        // effects would merge into one draw.
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK,
                  SetEmitterProperty("other", "material", qeGameObject::PropertyVariant::FromHash(qeHashString64("/other.materialc"))));
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        Post("fx", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0);
        Post("other", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0);
        Frames(3);
        // At least 3 particles for each effect, so the first batch alone can fill the buffer.
        ASSERT_GE(ParticleCount(), 6u);
        for (int frame = 0; frame < 3; ++frame)
        {
            Drawn drawn = Draw();
            ASSERT_EQ(2u, drawn.m_Draws.size());
            std::vector<uint32_t> counts = {drawn.m_Draws[0].m_VertexCount, drawn.m_Draws[1].m_VertexCount};
            // Which batch comes first depends on the batch keys, so the counts are compared in
            // sorted order. The full one has (2 + 1) * 6 = 18 vertices.
            std::sort(counts.begin(), counts.end());
            EXPECT_EQ((std::vector<uint32_t>{0, 18}), counts);
            EXPECT_NE(drawn.m_Draws[0].m_Material, drawn.m_Draws[1].m_Material);
        }
        // 18 vertices of 24 bytes are 432 bytes, the limit of 2 particles plus the extra quad.
        EXPECT_EQ((2u * 6 + 6) * VERTEX_STRIDE, World()->m_GpuBufferSize);
        EXPECT_EQ(1, CountLines(log, "Maximum number of particles (2) exceeded, particles will not be rendered. Change "
                                     "\"particle_fx.max_particle_count\" in the config file."));
    }

    // Settings of 0 for either particle limit leave no room for a quad: the
    // batch ends at once with a draw of 0 vertices instead of spinning.
    TEST_F(ParticleFxComponentTest, ParticleLimitsOfZeroDrawNothingAndReturn)
    {
        struct Case
        {
            uint32_t m_MaxParticles;
            uint32_t m_MaxBufferParticles;
        };
        // Each case sets one of the two limits to 0 and keeps the other at 1024, so either limit
        // alone must be enough to end the batch.
        const Case cases[] = {{0, 1024}, {1024, 0}};
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_MaxParticles);
            TypeContext()->m_MaxParticleCount = c.m_MaxParticles;
            TypeContext()->m_MaxParticleBufferCount = c.m_MaxBufferParticles;
            NewHeroCollection();
            qeTest::LogCapture log;
            ASSERT_TRUE(qeGameObject::Init(m_Collection));
            Post("fx", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0);
            Frames(3);
            ASSERT_GT(ParticleCount(), 0u);
            for (int frame = 0; frame < 2; ++frame)
            {
                Drawn drawn = Draw();
                ASSERT_EQ(1u, drawn.m_Draws.size());
                EXPECT_EQ(0u, drawn.m_Draws[0].m_VertexCount);
            }
            // The warning belongs to m_MaxParticleCount: the first case logs it once over its two
            // frames, while a buffer limit of 0 is silent.
            EXPECT_EQ(c.m_MaxParticles == 0 ? 1 : 0, CountLines(log, "Maximum number of particles (0) exceeded"));
        }
    }

    // More emitters than draw objects: nothing of the collection's effects
    // is drawn, and the warning repeats every frame.
    TEST_F(ParticleFxComponentTest, TooManyEmittersDrawNothingEveryFrame)
    {
        // Room for one emitter while two effects of one emitter each play. The test expects even
        // the first of them to give no entry, and Render to report failure.
        TypeContext()->m_MaxEmitterCount = 1;
        NewHeroCollection();
        qeTest::LogCapture log;
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        Post("fx", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0);
        Post("other", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0);
        Frames(2);
        for (int frame = 0; frame < 2; ++frame)
        {
            Drawn drawn = Draw();
            EXPECT_FALSE(drawn.m_Rendered);
            EXPECT_EQ(0u, drawn.m_Entries);
            EXPECT_TRUE(drawn.m_Draws.empty());
        }
        // One line for each of the two frames, unlike the particle limit, which warns once in a
        // world's life.
        EXPECT_EQ(2, CountLines(log, "Max number of emitters reached (1), some objects will not be rendered. Increase the capacity with "
                                     "particle_fx.max_emitter_count"));
    }

    // A reload restarts the playing effects; a failed one leaves the
    // prototype without its materials, and its emitters are not drawn.
    TEST_F(ParticleFxComponentTest, ReloadsRestartEffectsAndAFailedOneDrawsNothing)
    {
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        Post("fx", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0);
        Frames(3);
        ASSERT_EQ(1u, Draw().m_Draws.size());
        // A reload of the file reloads and replays the playing effect (which
        // lets go of its state listener).
        Play("fx", RecordState, 7);
        Frames(1);
        ASSERT_TRUE(g_Released.empty());
        Write("/fx.particlefxc", Spark(""));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/fx.particlefxc", 0));
        // The listener is released during the reload call itself; no frame has run since the
        // reload.
        EXPECT_EQ(std::vector<uint64_t>{7}, g_Released);
        // Two effects with one emitter each. Replaying them must not count their emitters a second
        // time.
        EXPECT_EQ(2u, World()->m_EmitterCount);

        // The handle in the components stays valid after this failed reload, but its emitters have
        // lost their materials. The first good reload in the loop below has to recover from that
        // state.
        qeTest::WriteFile(m_Dir / "/fx.particlefxc", std::string("\xff\xff\xff", 3));
        {
            qeTest::LogCapture log;
            EXPECT_EQ(qeResource::RESULT_INVALID_DATA, qeResource::ReloadResource(m_Factory, "/fx.particlefxc", 0));
            Frames(1);
            Drawn drawn = Draw();
            EXPECT_EQ(0u, drawn.m_Entries);
            EXPECT_TRUE(drawn.m_Draws.empty());
        }

        // Each blend mode of a reloaded effect gives its factor pair; the
        // reload replays the effect, which draws again.
        struct Case
        {
            const char* m_Mode;
            uint32_t    m_Source;
            uint32_t    m_Destination;
        };
        // ADD and ADD_ALPHA expect the same pair of factors; the other modes have pairs of their
        // own.
        const Case cases[] = {
            {"BLEND_MODE_ALPHA", qeGraphics::BLEND_FACTOR_ONE, qeGraphics::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
            {"BLEND_MODE_ADD", qeGraphics::BLEND_FACTOR_ONE, qeGraphics::BLEND_FACTOR_ONE},
            {"BLEND_MODE_ADD_ALPHA", qeGraphics::BLEND_FACTOR_ONE, qeGraphics::BLEND_FACTOR_ONE},
            {"BLEND_MODE_MULT", qeGraphics::BLEND_FACTOR_DST_COLOR, qeGraphics::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
            {"BLEND_MODE_SCREEN", qeGraphics::BLEND_FACTOR_ONE_MINUS_DST_COLOR, qeGraphics::BLEND_FACTOR_ONE},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Mode);
            Write("/fx.particlefxc", Spark(std::string("blend_mode: ") + c.m_Mode));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/fx.particlefxc", 0));
            // The replayed effect may have ended by now: one more of the same.
            Post("fx", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0);
            Frames(2);
            Drawn drawn = Draw();
            // The replayed effect and the newly posted one may both be alive here. They share
            // prototype, material and blend mode, so they still make a single draw.
            ASSERT_EQ(1u, drawn.m_Draws.size());
            EXPECT_GT(drawn.m_Draws[0].m_VertexCount, 0u);
            EXPECT_EQ(c.m_Source, drawn.m_Draws[0].m_SourceBlendFactor);
            EXPECT_EQ(c.m_Destination, drawn.m_Draws[0].m_DestinationBlendFactor);
        }
    }

    // The per-emitter properties, their failures and the animation checks
    // of "image" and "animation".
    TEST_F(ParticleFxComponentTest, EmitterPropertiesOverrideTheNextEffects)
    {
        // An empty word list, so this texture set has no animations at all.
        qeTest::WriteFile(m_Dir / "/none.texturesetc", "");
        const char* held[] = {"/other.materialc", "/world.materialc", "/b.texturesetc", "/none.texturesetc"};
        for (const char* path : held)
            Hold(path);
        qeGameObject::PropertyValue value;
        // With no override set, the getters return what the effect file names.
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, GetEmitterProperty("fx", "material", &value));
        EXPECT_EQ(qeHashString64("/world.materialc"), value.m_Variant.m_Hash);
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, GetEmitterProperty("fx", "image", &value));
        EXPECT_EQ(qeHashString64("/a.texturesetc"), value.m_Variant.m_Hash);
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, GetEmitterProperty("fx", "animation", &value));
        EXPECT_EQ(qeHashString64("anim"), value.m_Variant.m_Hash);

        using qeGameObject::PropertyVariant;
        struct Failure
        {
            const char*                  m_Property;
            PropertyVariant              m_Value;
            const char*                  m_Emitter;
            qeGameObject::PropertyResult m_Result;
            // Log text that must appear with the failure, or 0 where the test does not look at the
            // log.
            const char*                  m_Line;
        };
        // The order of the checks shows in the results: an unknown emitter is not found, a number
        // is a type mismatch, a loaded resource of another type is an unsupported value, and a
        // path that is not loaded is a resource not found. The "animation" case with 'other' fails
        // because "/a.texturesetc" holds just "anim".
        const Failure failures[] = {
            {"material", PropertyVariant::FromHash(qeHashString64("/other.materialc")), "nothing", qeGameObject::PROPERTY_RESULT_NOT_FOUND, 0},
            {"image", PropertyVariant::FromNumber(1.0), "spark", qeGameObject::PROPERTY_RESULT_TYPE_MISMATCH, 0},
            {"image", PropertyVariant::FromHash(qeHashString64("/world.materialc")), "spark", qeGameObject::PROPERTY_RESULT_UNSUPPORTED_VALUE, 0},
            {"material", PropertyVariant::FromHash(qeHashString64("/gone.materialc")), "spark", qeGameObject::PROPERTY_RESULT_RESOURCE_NOT_FOUND, 0},
            {"animation", PropertyVariant::FromHash(qeHashString64("other")), "spark", qeGameObject::PROPERTY_RESULT_NOT_FOUND,
             "Animation 'other' not found in atlas"},
            {"animation", PropertyVariant::FromNumber(2.0), "spark", qeGameObject::PROPERTY_RESULT_TYPE_MISMATCH, 0},
        };
        for (const Failure& f : failures)
        {
            qeTest::LogCapture log;
            EXPECT_EQ(f.m_Result, SetEmitterProperty("fx", f.m_Property, f.m_Value, f.m_Emitter)) << f.m_Property;
            if (f.m_Line)
            {
                EXPECT_TRUE(log.Contains(f.m_Line)) << f.m_Line;
            }
        }

        qeTest::LogCapture log;
        // An atlas holding the animation keeps it; then "other" can be chosen.
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK,
                  SetEmitterProperty("fx", "image", PropertyVariant::FromHash(qeHashString64("/b.texturesetc"))));
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, SetEmitterProperty("fx", "animation", PropertyVariant::FromHash(qeHashString64("other"))));
        EXPECT_EQ(0, CountLines(log, "Atlas"));
        // Back to an atlas without it: its first animation, with the warning naming both.
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK,
                  SetEmitterProperty("fx", "image", PropertyVariant::FromHash(qeHashString64("/a.texturesetc"))));
        EXPECT_TRUE(log.Contains("Atlas doesn't contains animation 'other'. Animation 'anim' will be used"));
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, GetEmitterProperty("fx", "animation", &value));
        EXPECT_EQ(qeHashString64("anim"), value.m_Variant.m_Hash);
        // Setting the image succeeds even though the atlas has no animation to fall back to; that
        // costs a warning, not an error.
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK,
                  SetEmitterProperty("fx", "image", PropertyVariant::FromHash(qeHashString64("/none.texturesetc"))));
        EXPECT_TRUE(log.Contains("Atlas doesn't contain animation 'anim'. No animation will be used"));
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, GetEmitterProperty("fx", "image", &value));
        EXPECT_EQ(qeHashString64("/none.texturesetc"), value.m_Variant.m_Hash);
        // The other component keeps the prototype's.
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, GetEmitterProperty("other", "image", &value));
        EXPECT_EQ(qeHashString64("/a.texturesetc"), value.m_Variant.m_Hash);
    }

    // The fetch hands the vertex writer only animations whose frames the
    // texture set holds; others leave the emitter untextured.
    TEST_F(ParticleFxComponentTest, AnimationsPastTheFramesAreRefused)
    {
        // The set has one frame, so of these four just "fits" is a valid range. "long" ends at 5,
        // past the frames; "backwards" starts after its end; "empty" starts and ends at 1.
        qeTest::WriteFile(m_Dir / "/frames.texturesetc", "fits:0:1 long:0:5 backwards:1:0 empty:1:1");
        Hold("/frames.texturesetc");
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK,
                  SetEmitterProperty("fx", "image", qeGameObject::PropertyVariant::FromHash(qeHashString64("/frames.texturesetc"))));
        struct Case
        {
            const char* m_Animation;
            bool        m_Textured;
        };
        const Case cases[] = {{"fits", true}, {"long", false}, {"backwards", false}, {"empty", false}};
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Animation);
            qeTest::LogCapture log;
            ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK,
                      SetEmitterProperty("fx", "animation", qeGameObject::PropertyVariant::FromHash(qeHashString64(c.m_Animation))));
            Post("fx", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0);
            Frames(3);
            ParticleFxWorld* world = World();
            ASSERT_EQ(1u, world->m_Instances.Size());
            qeParticle::EmitterRenderData* data =
                qeParticle::FindEmitterRenderData(world->m_ParticleContext, world->m_Instances[0].m_ParticleInstance, 0, 0);
            ASSERT_NE(nullptr, data);
            EXPECT_EQ(c.m_Textured, data->m_Texture != nullptr);
            // An emitter without a texture still gives its draw.
            ASSERT_EQ(1u, Draw().m_Draws.size());
            qeGameSystemYDF::StopParticleFx stop = {};
            stop.m_ClearParticles = true;
            Post("fx", qeGameSystemYDF::StopParticleFx::m_YDFDescriptor, &stop, sizeof(stop));
            // The first frame handles the stop and the second removes the effect that has gone to
            // sleep, so the next case finds exactly one instance again.
            Frames(2);
        }
    }
}

namespace
{
    // The effects over real texture sets, which reloads replace.
    class ParticleFxAtlasTest : public ParticleFxComponentTest
    {
    public:
        // The base SetUp reads the flag when it registers the types. googletest constructs the
        // fixture before calling SetUp, so the constructor is early enough.
        ParticleFxAtlasTest() { m_RealTextureSets = true; }
    };

    // Emitters fetch their animation's frames at the update; a texture set
    // replaced before the drawing (a script's resource.set_atlas in a later
    // update pass or message) frees them. The drawing fetches again and
    // writes the new frame's coordinates.
    TEST_F(ParticleFxAtlasTest, DrawingFollowsATextureSetReplacedAfterTheUpdate)
    {
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        Post("fx", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0);
        Frames(2);
        ASSERT_GT(ParticleCount(), 0u);
        // (0.5, 0.125) differs in both values from the (0.25, 0.75) of the file loaded at first,
        // so coordinates left over from the update could not pass the checks below.
        std::string bytes = EncodeTextureSet(OneFrameAtlas(0.5f, 0.125f));
        ASSERT_EQ(qeResource::RESULT_OK,
                  qeResource::SetResource(m_Factory, qeHashString64("/a.texturesetc"), bytes.data(), (uint32_t)bytes.size()));
        ASSERT_EQ(1u, Draw().m_Draws.size());
        // Reads the first vertex from the staging buffer that the drawing filled: floats 0 to 3
        // are the position, 4 and 5 the texture coordinates.
        const float* first = (const float*)World()->m_VertexStaging.Begin();
        EXPECT_FLOAT_EQ(0.5f, first[4]);     // texcoord0 after the four floats of the position
        EXPECT_FLOAT_EQ(0.125f, first[5]);
    }

    // An atlas reloaded before the update (a hot reload at the start of the
    // frame, a script's resource.set_atlas in an earlier update pass) can
    // name another texture: an effect over it no longer batches with one
    // over the old texture, and each draw gets its own.
    TEST_F(ParticleFxAtlasTest, AnAtlasWithANewTextureBreaksTheBatch)
    {
        // Replaces the word list from the base SetUp with a message the real type can read. It
        // must happen before Hold loads the file.
        qeTest::WriteFile(m_Dir / "/b.texturesetc", EncodeTextureSet(OneFrameAtlas(0.5f, 0.5f)));
        qeTest::WriteFile(m_Dir / "/other_in.texturec", "");
        Hold("/b.texturesetc");
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK,
                  SetEmitterProperty("other", "image", qeGameObject::PropertyVariant::FromHash(qeHashString64("/b.texturesetc"))));
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        Post("fx", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0);
        Post("other", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0);
        Frames(2);
        // The two effects use different texture sets, but both sets name "/stand_in.texturec".
        // Batching goes by the texture, not by the set.
        ASSERT_EQ(1u, Draw().m_Draws.size()) << "one texture, one material: one batch";

        // The coordinates stay at (0.5, 0.5) and only the texture changes, so the texture alone
        // must break the batch.
        std::string bytes = EncodeTextureSet(OneFrameAtlas(0.5f, 0.5f, "/other_in.texturec"));
        ASSERT_EQ(qeResource::RESULT_OK,
                  qeResource::SetResource(m_Factory, qeHashString64("/b.texturesetc"), bytes.data(), (uint32_t)bytes.size()));
        // An update is needed between the replacement and the drawing, so that the emitter fetches
        // the new texture and its batch key changes.
        Frames(1);
        Drawn drawn = Draw();
        ASSERT_EQ(2u, drawn.m_Draws.size());
        EXPECT_NE(drawn.m_Draws[0].m_Textures[0], drawn.m_Draws[1].m_Textures[0]);
    }

    // An effect keeps the overrides it started with: writing others over
    // them between its update and its drawing lets go of the component's
    // references only, and the effect draws with the material it fetched.
    TEST_F(ParticleFxComponentTest, OverridesWrittenAfterTheUpdateLeaveTheRunningEffectItsOwn)
    {
        using qeGameObject::PropertyVariant;
        Hold("/b.texturesetc");
        Hold("/other.materialc");
        // The material held last. The pointer stays usable after the test lets go of it, because
        // the running effect still has a reference.
        const MaterialResource* other = (const MaterialResource*)m_Held.back();
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, SetEmitterProperty("fx", "image", PropertyVariant::FromHash(qeHashString64("/b.texturesetc"))));
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK,
                  SetEmitterProperty("fx", "material", PropertyVariant::FromHash(qeHashString64("/other.materialc"))));
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        Post("fx", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0);
        Frames(2);
        ASSERT_GT(ParticleCount(), 0u);
        // Only the running effect holds them from here on.
        for (void* resource : m_Held)
            qeResource::Release(m_Factory, resource);
        // These references were just returned; left in the list, TearDown would release them a
        // second time.
        m_Held.clear();
        Hold("/world.materialc");
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, SetEmitterProperty("fx", "image", PropertyVariant::FromHash(qeHashString64("/a.texturesetc"))));
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK,
                  SetEmitterProperty("fx", "material", PropertyVariant::FromHash(qeHashString64("/world.materialc"))));
        // The component now names the other resources and the test holds neither of these two, so
        // the remaining count of 1 is the effect's own.
        EXPECT_EQ(1u, Refs("/b.texturesetc"));
        EXPECT_EQ(1u, Refs("/other.materialc"));
        Drawn drawn = Draw();
        ASSERT_EQ(1u, drawn.m_Draws.size());
        EXPECT_EQ(other->m_Material, drawn.m_Draws[0].m_Material);
        // Lets the effect end, which must return its references. If it kept them, the counts below
        // would not fall to 0.
        Frames(30);
        EXPECT_EQ(0u, Refs("/b.texturesetc"));
        EXPECT_EQ(0u, Refs("/other.materialc"));
    }

    // An effect played before its object joins the update is placed but
    // not started: no entries until the first update after it joins.
    TEST_F(ParticleFxComponentTest, EffectsStartOnceTheirObjectIsInTheUpdate)
    {
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        // Spawned objects join the update at the start of the next one.
        Hold("/hero.goc");
        qeGameObject::HInstance late = 0;
        ASSERT_EQ(qeGameObject::RESULT_OK,
                  qeGameObject::Spawn(m_Collection, (qeGameObject::Prototype*)m_Held.back(), "/hero.goc", qeHashString64("/late"), 0,
                                      qeVMath::Vector3(3.0f, 4.0f, 0.0f), qeVMath::Quat(), qeVMath::Vector3(1.0f), &late));
        Post("fx", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0, "/late");
        // The message is handled here, before the object joins the update.
        ASSERT_TRUE(qeGameObject::PostUpdate(m_Collection));
        ASSERT_EQ(1u, World()->m_Instances.Size());
        EXPECT_FALSE(World()->m_Instances[0].m_Started);
        qeParticle::HInstance particles = World()->m_Instances[0].m_ParticleInstance;
        // The object's position reaches the effect when it is created, before any update, so the
        // effect does not begin at the origin.
        qeVMath::Vector3 position = qeParticle::GetPosition(World()->m_ParticleContext, particles);
        EXPECT_FLOAT_EQ(3.0f, position.x);
        EXPECT_FLOAT_EQ(4.0f, position.y);
        EXPECT_EQ(0u, Draw().m_Entries);
        // One step of 1/60 s at 100 particles per second is more than one particle, enough for the
        // checks that follow.
        Frames(1);
        EXPECT_TRUE(World()->m_Instances[0].m_Started);
        EXPECT_GT(ParticleCount(), 0u);
        EXPECT_EQ(1u, Draw().m_Draws.size());
    }

    // Deleting the object of a looping effect lets the effect end its
    // current cycle where it is, then it goes.
    TEST_F(ParticleFxComponentTest, EffectsOfADeletedObjectFinishInPlace)
    {
        // The same numbers as Spark, but looping, so the effect does not end by itself.
        Write("/loop.particlefxc",
              "emitters { id: \"spark\" tile_source: \"/a.texturesetc\" animation: \"anim\" material: \"/world.materialc\" "
              "mode: PLAY_MODE_LOOP duration: 0.1 space: EMISSION_SPACE_WORLD type: EMITTER_TYPE_CIRCLE max_particle_count: 8 "
              "properties { key: EMITTER_KEY_SPAWN_RATE points { x: 0 y: 100 t_x: 1 t_y: 0 } } "
              "properties { key: EMITTER_KEY_PARTICLE_LIFE_TIME points { x: 0 y: 0.05 t_x: 1 t_y: 0 } } }\n");
        qeTest::WriteFile(m_Dir / "/looper.goc", "fx /loop.particlefxc\n");
        qeGameObject::HInstance looper = qeGameObject::CreateInstance(m_Collection, "/looper.goc");
        ASSERT_NE(0u, looper);
        ASSERT_EQ(qeGameObject::RESULT_OK, qeGameObject::SetIdentifier(m_Collection, looper, "/looper"));
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        Post("fx", qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, 0, 0, "/looper");
        // A loop plays on for as long as its object lives.
        Frames(20);
        ASSERT_EQ(1u, World()->m_Instances.Size());
        qeGameObject::Delete(m_Collection, looper, false);
        Frames(1);
        ASSERT_EQ(1u, World()->m_Instances.Size());
        // The effect is detached from its object: the instance remains in the world with no game
        // object behind it, and is still drawn.
        EXPECT_EQ(0u, World()->m_Instances[0].m_Instance);
        EXPECT_EQ(1u, Draw().m_Draws.size());
        // What is left is at most one cycle of 0.1 s plus a particle life of 0.05 s, about 9
        // frames, so 20 are enough.
        Frames(20);
        EXPECT_EQ(0u, World()->m_Instances.Size());
        // The emitter count must fall along with the instances, since it is what the emitter limit
        // is measured against.
        EXPECT_EQ(0u, World()->m_EmitterCount);
        EXPECT_EQ(0u, Draw().m_Entries);
    }
}

