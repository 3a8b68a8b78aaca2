// The built-in archive linked into the executable, read back through the
// resource factory as the engine mounts it ("_builtin"): the bootstrap
// resources are there and decode as their types.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <qesdk/engine/builtins.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ydf/ydf.h>
#include <qetest/files.h>

#include "graphics_ydf.h"
#include "lua_ydf.h"
#include "material_ydf.h"
#include "render_ydf.h"

namespace
{
    // Fixture that mounts the built-in archive in a resource factory of its own for each test.
    // Tests read through Load, which turns a resource path into a decoded message that the test
    // then owns and releases with qeYDF::FreeMessage.
    class Builtins : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // The archive, its data and its manifest are handed over as three pairs of pointer and
            // size. They must be in the params before NewFactory is called, since that call is
            // what mounts them.
            qeEngine::GetBuiltins(&params.m_BuiltinsArchive, &params.m_BuiltinsArchiveSize, &params.m_BuiltinsData,
                                  &params.m_BuiltinsDataSize, &params.m_BuiltinsManifest, &params.m_BuiltinsManifestSize);
            // A fatal failure in SetUp makes gtest skip the test body, so the tests can use
            // m_Factory without checking it.
            ASSERT_NE(params.m_BuiltinsArchive, nullptr);
            ASSERT_GT(params.m_BuiltinsArchiveSize, 0u);
            ASSERT_GT(params.m_BuiltinsDataSize, 0u);
            ASSERT_GT(params.m_BuiltinsManifestSize, 0u);
            // An empty game folder: everything found comes from the built-ins.
            m_Factory = qeResource::NewFactory(&params, m_Game.m_Path.c_str());
            ASSERT_NE(m_Factory, nullptr);
        }

        void TearDown() override
        {
            // gtest runs TearDown even after SetUp failed, so the factory can still be null here.
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
        }

        // The raw bytes of a built-in, decoded as T; null (with a failure) otherwise.
        template <typename T>
        T* Load(const char* path)
        {
            void* data = 0;
            uint32_t size = 0;
            // The ASSERT macros return without a value and so can't be used in a function that
            // returns a pointer. The checks here are EXPECTs, and callers must test the result for
            // null themselves.
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::GetRaw(m_Factory, path, &data, &size)) << path;
            if (!data)
                return 0;
            T* message = 0;
            EXPECT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(data, size, &message)) << path;
            // The raw buffer belongs to this function once GetRaw has filled it. It is freed
            // whether or not decoding worked, so callers keep only the decoded message.
            free(data);
            return message;
        }

        // As a member, the folder object is destroyed with the fixture, after TearDown has deleted
        // the factory that was opened on its path.
        qeTest::TempDir m_Game{"qe_builtins"};
        qeResource::HFactory m_Factory = 0;
    };

    TEST_F(Builtins, RenderPrototypeNamesTheDefaultRenderScript)
    {
        qeRenderYDF::RenderPrototypeDesc* prototype = Load<qeRenderYDF::RenderPrototypeDesc>("/builtins/render/default.renderc");
        ASSERT_NE(prototype, nullptr);
        EXPECT_STREQ(prototype->m_Script, "/builtins/render/default.render_scriptc");
        EXPECT_EQ(prototype->m_RenderResources.m_Count, 0u);

        // Loading through the path stored in the prototype proves that the reference resolves, not
        // just that its text is right. The path belongs to the prototype, which is therefore freed
        // last.
        qeGameObjectYDF::LuaModule* script = Load<qeGameObjectYDF::LuaModule>(prototype->m_Script);
        ASSERT_NE(script, nullptr);
        // The compiled resource ends in .render_scriptc, while the file name recorded inside it is
        // that of the source, without the final c.
        EXPECT_STREQ(script->m_Source.m_Filename, "/builtins/render/default.render_script");
        // The script is built from pointer and count, so the text doesn't need a terminating zero.
        std::string text((const char*)script->m_Source.m_Script.m_Data, script->m_Source.m_Script.m_Count);
        for (const char* needle : {"function update(self)", "\"clear_color\"", "\"window_resized\"", "render.draw("})
            EXPECT_NE(text.find(needle), std::string::npos) << needle;
        // An empty module list means the script requires no other Lua modules.
        EXPECT_EQ(script->m_Modules.m_Count, 0u);
        qeYDF::FreeMessage(script);
        qeYDF::FreeMessage(prototype);
    }

    TEST_F(Builtins, DefaultDisplayProfilesHaveALandscapeAndAPortraitLayout)
    {
        qeRenderYDF::DisplayProfiles* profiles = Load<qeRenderYDF::DisplayProfiles>("/builtins/render/default.display_profilesc");
        ASSERT_NE(profiles, nullptr);
        // This has to be an ASSERT: the lines below index profiles 0 and 1, which must not be read
        // if the count is wrong. The qualifier count is guarded the same way.
        ASSERT_EQ(profiles->m_Profiles.m_Count, 2u);
        EXPECT_STREQ(profiles->m_Profiles[0].m_Name, "Landscape");
        ASSERT_EQ(profiles->m_Profiles[0].m_Qualifiers.m_Count, 1u);
        EXPECT_EQ(profiles->m_Profiles[0].m_Qualifiers[0].m_Width, 960u);
        EXPECT_EQ(profiles->m_Profiles[0].m_Qualifiers[0].m_Height, 640u);
        EXPECT_STREQ(profiles->m_Profiles[1].m_Name, "Portrait");
        EXPECT_TRUE(profiles->m_AutoLayoutSelection);
        qeYDF::FreeMessage(profiles);
    }

    // The materials text and particles draw with (GUI text in a font over
    // the text material takes its "gui" variant): the pass their tag picks,
    // and the vertex inputs the engine's vertex writers fill.
    TEST_F(Builtins, TextAndParticleMaterialsTakeTheVerticesTheEngineWrites)
    {
        struct Case
        {
            const char* m_Path;
            const char* m_Tag;
            const char* m_Program;
            std::vector<std::string> m_Inputs;
        };
        // The three font materials share one shader program, so they share this list of inputs as
        // well.
        const std::vector<std::string> glyph = {"position", "texcoord0", "face_color", "outline_color", "shadow_color", "sdf_params", "layer_mask"};
        const Case cases[] = {
            {"/builtins/fonts/text.materialc", "text", "/builtins/fonts/text.spc", glyph},
            {"/builtins/fonts/gui_text.materialc", "gui", "/builtins/fonts/text.spc", glyph},
            {"/builtins/fonts/label.materialc", "label", "/builtins/fonts/text.spc", glyph},
            {"/builtins/materials/particle.materialc", "particle", "/builtins/materials/particle.spc", {"position", "texcoord0", "color"}},
        };
        for (const Case& c : cases)
        {
            // The same checks run for each material, so the trace adds the path to a failure
            // message to tell which one broke.
            SCOPED_TRACE(c.m_Path);
            qeGameSystemYDF::MaterialDesc* material = Load<qeGameSystemYDF::MaterialDesc>(c.m_Path);
            ASSERT_NE(material, nullptr);
            ASSERT_EQ(material->m_Tags.m_Count, 1u);
            EXPECT_STREQ(material->m_Tags[0], c.m_Tag);
            EXPECT_EQ(material->m_VertexSpace, qeGameSystemYDF::VERTEX_SPACE_WORLD);
            EXPECT_STREQ(material->m_Program, c.m_Program);
            // The program is loaded through the material's own reference, so a path that matches
            // but leads to no resource in the archive still fails the test.
            qeGraphicsYDF::ShaderDesc* program = Load<qeGraphicsYDF::ShaderDesc>(material->m_Program);
            ASSERT_NE(program, nullptr);
            std::vector<std::string> inputs;
            for (uint32_t i = 0; i < program->m_Reflection.m_Inputs.m_Count; ++i)
                inputs.push_back(program->m_Reflection.m_Inputs[i].m_Name);
            // Comparing whole vectors checks the number and the order of the inputs as well as
            // their names: an extra input or two swapped ones would fail.
            EXPECT_EQ(inputs, c.m_Inputs);
            qeYDF::FreeMessage(program);
            qeYDF::FreeMessage(material);
        }
    }

    TEST_F(Builtins, SourcesAreNotInTheArchive)
    {
        void* data = 0;
        uint32_t size = 0;
        // This is the path of the compiled script loaded above without its final c. The game
        // folder is empty, so the lookup can't be answered from there, and a result of not found
        // shows that the archive lacks the source.
        EXPECT_EQ(qeResource::RESULT_RESOURCE_NOT_FOUND, qeResource::GetRaw(m_Factory, "/builtins/render/default.render_script", &data, &size));
        EXPECT_EQ(data, nullptr);
    }
}
