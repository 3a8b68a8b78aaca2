// The "material" and "compute" Lua modules on resources loaded from files
// written while the tests run, on a real OpenGL context (Mesa under Xvfb):
// vertex attributes, constants, samplers and textures read and changed from
// Lua, with the modules' errors, and the references the texture slots hold.
#include <gtest/gtest.h>

#include <string>

#include <qesdk/gamesys/compute.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/script_material.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/render/compute.h>
#include <qesdk/render/material.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/protoc.h>

#include "../../../render/src/test/test_render_window.h"
#include "graphics/graphics_private.h"
#include "test_lua_run.h"
#include "test_shader_text.h"
#include "test_texture.h"

namespace
{
    using namespace qeGameSystem;
    using qeGameSystemTest::RunLua;

    // Each attribute and uniform feeds an output, since GLSL compilers may drop unused ones and
    // the modules could then not find them by name. The tests rely on `shade` having four
    // components and `uv` two.
    const char* VERTEX =
        "#version 330\n"
        "in vec4 position;\n"
        "in vec4 shade;\n"
        "in vec2 uv;\n"
        "uniform mat4 world;\n"
        "uniform vec4 tint;\n"
        "out vec4 var_shade;\n"
        "out vec2 var_uv;\n"
        "void main() { var_shade = shade * tint; var_uv = uv; gl_Position = world * position; }\n";

    // Both samplers contribute to the color, so both stay active. The names match the sampler
    // entries of /quad.materialc, where `tex` starts with /a.texturec and `detail` with
    // /b.texturec.
    const char* FRAGMENT =
        "#version 330\n"
        "uniform sampler2D tex;\n"
        "uniform sampler2D detail;\n"
        "in vec4 var_shade;\n"
        "in vec2 var_uv;\n"
        "out vec4 color;\n"
        "void main() { color = (texture(tex, var_uv) + texture(detail, var_uv)) * var_shade; }\n";

    // Three samplers are read so that the order of texture units can be compared with the order of
    // the Lua lists. GLSL 4.30 is the first core version with compute shaders, so the test using
    // this asks for support first.
    const char* COMPUTE =
        "#version 430\n"
        "layout(local_size_x = 1) in;\n"
        "layout(std430, binding = 0) buffer Data { vec4 values[]; } data;\n"
        "uniform vec4 scale;\n"
        "uniform sampler2D first;\n"
        "uniform sampler2D second;\n"
        "uniform sampler2D third;\n"
        "void main() {\n"
        "  data.values[0] = scale * (texelFetch(first, ivec2(0), 0) + texelFetch(second, ivec2(0), 0) + texelFetch(third, ivec2(0), 0));\n"
        "}\n";

    // Lua code that must raise an error, paired with text the error has to contain.
    struct ErrorCase
    {
        const char* m_Code;
        const char* m_Error;   // a part of the raised text
    };

    // Fixture that writes textures, a shader program and a material to a temporary directory,
    // mounts it in a resource factory and loads the material before registering both Lua modules.
    // Tests change resources from Lua and check them from Lua or through the C++ structures and
    // reference counts. TearDown releases in the opposite direction and ends with a leak check.
    class ScriptMaterialTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        void SetUp() override
        {
            qeRenderTest::RenderWindowTest::SetUp();
            // The base may skip or fail without a usable context. Returning here leaves the
            // handles at 0, which TearDown tests before using them.
            if (IsSkipped() || HasFatalFailure())
                return;
            // Keeps the source text of hashes so they can be turned back into names. The setting
            // takes no context and so is shared, which is why TearDown switches it off again.
            qeHashEnableReverseHash(true);
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // The temporary directory is the mount, so files written after this point can be
            // loaded too; the compute test adds its own that way.
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(m_Factory, nullptr);
            // All four types must be known before the material is loaded, because it refers to a
            // program and to textures. Shader programs and textures are given the graphics
            // context, materials and compute programs the render context.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "spc", m_Context, ResShaderProgramPreload, ResShaderProgramCreate, 0,
                                                                 ResShaderProgramDestroy, ResShaderProgramRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "materialc", m_Render, ResMaterialPreload, ResMaterialCreate, 0,
                                                                 ResMaterialDestroy, ResMaterialRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "computec", m_Render, ResComputeProgramPreload,
                                                                 ResComputeProgramCreate, 0, ResComputeProgramDestroy, ResComputeProgramRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturec", m_Context, ResTexturePreload, ResTextureCreate,
                                                                 ResTexturePostCreate, ResTextureDestroy, ResTextureRecreate));

            using qeTextureTest::OneLevel;
            using qeTextureTest::TextureFile;
            // One RGBA pixel takes 4 bytes. The material binds a and b; c stays unloaded until a
            // test gets it, so its reference count starts from nothing.
            for (const char* name : {"/a.texturec", "/b.texturec", "/c.texturec"})
                qeTest::WriteFile(m_Dir / name, TextureFile(OneLevel("IMAGE_FORMAT_RGBA", 1, 1, 4), std::string(4, '\x20')));
            // Six faces of one 4-byte pixel give the 24 bytes declared as data_size and supplied
            // as data.
            qeTest::WriteFile(m_Dir / "/cube.texturec",
                              TextureFile("type: IMAGE_TYPE_CUBEMAP count: 6\n"
                                          "alternatives { width: 1 height: 1 format: IMAGE_FORMAT_RGBA mip_map_offset: 0 "
                                          "mip_map_size: 4 data_size: 24 }\n",
                                          std::string(24, '\x40')));
            Write("/quad.spc", "graphics.shader_desc", qeShaderTextTest::GraphicsProgramText(VERTEX, FRAGMENT));
            // No files are written for /quad.vp and /quad.fp; the load below has to succeed with
            // the .spc program alone. `tint` starts at (1, 2, 3, 4), and the samplers are listed
            // in the order in which the texture test expects their textures.
            Write("/quad.materialc", "game_system.material_desc",
                  "name: \"quad\" vertex_program: \"/quad.vp\" fragment_program: \"/quad.fp\" program: \"/quad.spc\"\n"
                  "vertex_constants { name: \"world\" type: CONSTANT_TYPE_WORLD }\n"
                  "vertex_constants { name: \"tint\" type: CONSTANT_TYPE_USER value { x: 1 y: 2 z: 3 w: 4 } }\n"
                  "samplers { name: \"tex\" wrap_u: WRAP_MODE_CLAMP_TO_EDGE wrap_v: WRAP_MODE_CLAMP_TO_EDGE "
                  "filter_min: FILTER_MODE_MIN_NEAREST filter_mag: FILTER_MODE_MAG_NEAREST texture: \"/a.texturec\" }\n"
                  "samplers { name: \"detail\" wrap_u: WRAP_MODE_REPEAT wrap_v: WRAP_MODE_REPEAT "
                  "filter_min: FILTER_MODE_MIN_LINEAR filter_mag: FILTER_MODE_MAG_LINEAR texture: \"/b.texturec\" }\n");
            // This reference belongs to the fixture and is released in TearDown. Loading the
            // material also loads /a.texturec and /b.texturec, each held by its texture slot.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/quad.materialc", (void**)&m_Material));

            qeScript::ContextParams script_params = {};
            m_LuaContext = qeScript::NewContext(script_params);
            qeScript::InitializeContext(m_LuaContext);
            L = qeScript::GetLuaState(m_LuaContext);
            // Both registrations together must leave the Lua stack at the height they found.
            int top = lua_gettop(L);
            ScriptMaterialRegister(L, m_Factory);
            ScriptComputeRegister(L, m_Factory);
            EXPECT_EQ(top, lua_gettop(L));
        }

        void TearDown() override
        {
            // The modules were registered with the factory, so they and the Lua state go before
            // it. The check covers a SetUp that returned early.
            if (m_LuaContext)
            {
                ScriptMaterialFinalize();
                ScriptComputeFinalize();
                qeScript::FinalizeContext(m_LuaContext);
                qeScript::DeleteContext(m_LuaContext);
            }
            if (m_Factory)
            {
                if (m_Material)
                    qeResource::Release(m_Factory, m_Material);
                // Set only by the compute test, and still 0 there when the driver has no compute
                // support.
                if (m_Compute)
                    qeResource::Release(m_Factory, m_Compute);
                // With the fixture's own references gone, a remaining resource means that a test
                // or a module call kept one too many. This also covers references taken by calls
                // that ended in an error.
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            qeHashEnableReverseHash(false);
            qeRenderTest::RenderWindowTest::TearDown();
        }

        void Write(const std::string& path, const char* type, const std::string& text)
        {
            // Encodes protobuf text as the binary message `type`, the form the resource loaders
            // read. An empty result is treated as a failed encoding and reported with its text.
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "graphics_ydf.proto material_ydf.proto compute_ydf.proto", type, text);
            ASSERT_FALSE(bytes.empty()) << text;
            qeTest::WriteFile(m_Dir / path, bytes);
        }

        // Returns the error text, or "" on success. All calls in a test share one Lua state, so
        // globals set by one chunk are visible to the next.
        std::string Run(const std::string& code) { return RunLua(L, code); }

        void ExpectErrors(const ErrorCase* cases, size_t count)
        {
            // The cases run in order on the same resources, so a change made by one would be seen
            // by those after it. Code that raises nothing yields "", in which no expected text can
            // be found, so it fails as well.
            for (size_t i = 0; i < count; ++i)
            {
                SCOPED_TRACE(cases[i].m_Code);
                std::string error = Run(cases[i].m_Code);
                EXPECT_NE(error.find(cases[i].m_Error), std::string::npos) << error;
            }
        }

        // Counts references without taking one. The tests expect 0 once a texture has been
        // released for the last time.
        uint32_t Refs(const char* path) { return qeResource::GetRefCountByHash(m_Factory, qeHashString64(path)); }

        bool HasCompute() { return qeGraphics::IsContextFeatureSupported(m_Context, qeGraphics::CONTEXT_FEATURE_COMPUTE_SHADER); }

        qeTest::TempDir         m_Dir{"qe_script_material"};
        qeResource::HFactory    m_Factory = 0;
        qeScript::HContext      m_LuaContext = 0;
        lua_State*              L = 0;
        MaterialResource*       m_Material = 0;
        ComputeProgramResource* m_Compute = 0;
    };

    // Byte distance from one attribute's default values to the next one's:
    // the attribute's slot size.
    uint32_t SlotSize(qeRender::HMaterial material, const char* name, const char* next)
    {
        qeRender::MaterialAttributeInfo a, b;
        // 0 stands for "cannot be measured": one of the two names is not an attribute of the
        // material.
        if (!qeRender::GetMaterialAttributeInfo(material, qeHashString64(name), &a) ||
            !qeRender::GetMaterialAttributeInfo(material, qeHashString64(next), &b))
            return 0;
        // Subtracts two value pointers, so both attributes must lie in the same block, with `next`
        // directly after `name`; otherwise the distance is not a slot size.
        return (uint32_t)(b.m_Values - a.m_Values);
    }

    TEST_F(ScriptMaterialTest, VertexAttributesByNameAndTheirErrors)
    {
        // Attributes are collected by name because their order depends on the program. The path is
        // passed once as a string and once as a hash, and both must find the same material. The
        // last three calls pass a list with gaps, an unknown data type and values that are not
        // numbers; each must return without raising an error.
        EXPECT_EQ("", Run("local attributes = material.get_vertex_attributes('/quad.materialc')\n"
                          "local names = {}\n"
                          "for i, a in ipairs(attributes) do names[a.name] = a end\n"
                          "local shade = names[hash('shade')]\n"
                          "assert(shade and shade.data_type == 7 and shade.normalize == false)\n"
                          "assert(shade.coordinate_space == 1, shade.coordinate_space)\n"
                          "material.set_vertex_attributes('/quad.materialc', { shade = { value = vmath.vector4(1, 2, 3, 4) } })\n"
                          "for i, a in ipairs(material.get_vertex_attributes(hash('/quad.materialc'))) do names[a.name] = a end\n"
                          "assert(names[hash('shade')].value == vmath.vector4(1, 2, 3, 4), tostring(names[hash('shade')].value))\n"
                          // A numeric key names the attribute through the entry's "name".
                          "material.set_vertex_attributes('/quad.materialc', { { name = 'uv', value = { 5, 6 } } })\n"
                          // Bad input changes what it can and never reads past a value list.
                          "material.set_vertex_attributes('/quad.materialc', { uv = { value = { [1] = 1, [16] = 2 } } })\n"
                          "material.set_vertex_attributes('/quad.materialc', { uv = { data_type = 99, value = { 1, 2 } } })\n"
                          "material.set_vertex_attributes('/quad.materialc', { uv = { value = { 'a', {} }, normalize = true } })\n"));

        // The attribute after "shade" in the value block moves when "shade" shrinks to three values.
        qeRender::HMaterial material = m_Material->m_Material;
        const char* after = SlotSize(material, "shade", "uv") ? "uv" : "position";
        uint32_t before = SlotSize(material, "shade", after);
        if (before == 0)
            GTEST_SKIP() << "the program orders \"shade\" last";
        // Four float components of 4 bytes each.
        EXPECT_EQ(16u, before);
        // Giving three values changes the size of the attribute and not just its contents: it
        // reads back as a vector3, and the slot measured below shrinks from 16 to 12 bytes.
        EXPECT_EQ("", Run("material.set_vertex_attributes('/quad.materialc', { shade = { value = { 7, 8, 9 } } })\n"
                          "for i, a in ipairs(material.get_vertex_attributes('/quad.materialc')) do\n"
                          "  if a.name == hash('shade') then assert(a.value == vmath.vector3(7, 8, 9), tostring(a.value)) end\n"
                          "end\n"));
        EXPECT_EQ(12u, SlotSize(material, "shade", after));

        // Five values and seventeen are both refused, but with different messages.
        // /missing.materialc cannot be fetched at all, while /a.texturec is loaded through the
        // material and so gets as far as the type check.
        const ErrorCase cases[] = {
            {"material.set_vertex_attributes('/quad.materialc', { missing = { value = 1 } })", "Material attribute 'missing' not found"},
            {"material.set_vertex_attributes('/quad.materialc', { shade = { value = { 1, 2, 3, 4, 5 } } })",
             "Unsupported number of values in vertex attribute 'shade'"},
            {"material.set_vertex_attributes('/quad.materialc', { shade = { value = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17 } } })",
             "Too many values in vertex attribute 'shade'"},
            {"material.set_vertex_attributes('/quad.materialc', { shade = 3 })", "table expected"},
            {"material.set_vertex_attributes('/quad.materialc', 3)", "table expected"},
            {"material.get_vertex_attributes('/missing.materialc')", "Could not get materialc type resource"},
            {"material.get_vertex_attributes('/a.texturec')", "is not of type materialc"},
            {"material.get_vertex_attributes({})", "hash"},
        };
        ExpectErrors(cases, sizeof(cases) / sizeof(cases[0]));
    }

    TEST_F(ScriptMaterialTest, ConstantsAndSamplers)
    {
        // A constant of type WORLD reports no value, unlike the user constant `tint`. One call
        // changes both value and type of `tint`. Entries are looked up by name, so the checks do
        // not depend on list order, and the sampler update names only the fields it wants changed.
        EXPECT_EQ("", Run("assert(material.CONSTANT_TYPE_USER == 0 and material.CONSTANT_TYPE_USER_COLOR == 17)\n"
                          "assert(material.CONSTANT_TYPE_WORLD == 2 and material.CONSTANT_TYPE_WORLDVIEWPROJ_INVERSE == 16)\n"
                          "local seen = {}\n"
                          "for i, c in pairs(material.get_constants('/quad.materialc')) do seen[c.name] = c end\n"
                          "local world = seen[hash('world')]\n"
                          "assert(world.type == material.CONSTANT_TYPE_WORLD and world.value == nil)\n"
                          "assert(seen[hash('tint')].value == vmath.vector4(1, 2, 3, 4))\n"
                          "material.set_constants('/quad.materialc', { tint = { value = vmath.vector4(5, 6, 7, 8), type = material.CONSTANT_TYPE_USER_COLOR } })\n"
                          "for i, c in pairs(material.get_constants('/quad.materialc')) do seen[c.name] = c end\n"
                          "assert(seen[hash('tint')].value == vmath.vector4(5, 6, 7, 8))\n"
                          "assert(seen[hash('tint')].type == material.CONSTANT_TYPE_USER_COLOR)\n"
                          "local samplers = material.get_samplers('/quad.materialc')\n"
                          "assert(samplers[1] and samplers[2] and samplers[3] == nil)\n"
                          "material.set_samplers('/quad.materialc', { tex = { u_wrap = graphics.TEXTURE_WRAP_REPEAT, max_anisotropy = 4 } })\n"
                          "for k, s in pairs(material.get_samplers('/quad.materialc')) do\n"
                          "  if s.name == hash('tex') then assert(s.u_wrap == graphics.TEXTURE_WRAP_REPEAT and s.max_anisotropy == 4) end\n"
                          "end\n"));
        // 2^31 is 2147483648, one more than a 32-bit int can hold. In Lua 0/0 gives nan and 1/0
        // gives inf; converting such values to int is undefined in C++, so the message has to come
        // from a check on the number itself.
        const ErrorCase cases[] = {
            {"material.set_constants('/quad.materialc', { nothing = { value = 1 } })", "Material constant 'nothing' not found"},
            {"material.set_constants('/quad.materialc', { tint = { value = { 'x' } } })", "number"},
            {"material.set_samplers('/quad.materialc', { nothing = {} })", "Material sampler 'nothing' not found"},
            {"material.set_samplers('/quad.materialc', { tex = { u_wrap = 'x' } })", "Wrong type for table attribute 'u_wrap'"},
            // Numbers an int cannot hold are refused before any conversion.
            {"material.set_constants('/quad.materialc', { tint = { type = 2^31 } })",
             "Wrong type for table attribute 'type'. Expected integer, got 2147483648"},
            {"material.set_constants('/quad.materialc', { tint = { type = 0/0, value = 1 } })",
             "Wrong type for table attribute 'type'. Expected integer, got nan"},
            {"material.set_samplers('/quad.materialc', { tex = { min_filter = 1/0 } })",
             "Wrong type for table attribute 'min_filter'. Expected integer, got inf"},
        };
        ExpectErrors(cases, sizeof(cases) / sizeof(cases[0]));
    }

    TEST_F(ScriptMaterialTest, TexturesAreBoundWithTheirReferencesAndTypesChecked)
    {
        EXPECT_EQ("", Run("local textures = material.get_textures('/quad.materialc')\n"
                          "assert(textures[1].path == hash('/a.texturec') and textures[2].path == hash('/b.texturec'))\n"
                          "assert(textures[1].width == 1 and textures[1].type == graphics.TEXTURE_TYPE_2D)\n"));
        // The one reference is that of the material's slot; reading the textures from Lua has not
        // added another.
        EXPECT_EQ(1u, Refs("/a.texturec"));

        // A cube map on a 2D sampler changes nothing.
        void* cube = 0;
        // The cube map has to be loaded first, or the call would fail on fetching the texture and
        // never reach the type comparison.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/cube.texturec", &cube));
        // A copy of the whole structure, compared byte by byte after the refused call, so a change
        // to any of its own fields is noticed.
        MaterialResource before = *m_Material;
        std::string error = Run("material.set_textures('/quad.materialc', { tex = '/cube.texturec' })");
        EXPECT_NE(std::string::npos, error.find("Texture type mismatch. Can't bind a TEXTURE_TYPE_CUBE_MAP texture to a TEXTURE_TYPE_2D sampler"))
            << error;
        EXPECT_EQ(0, memcmp(&before, m_Material, sizeof(before)));
        // The one reference is the test's own from Get; the refused call has kept none.
        EXPECT_EQ(1u, Refs("/cube.texturec"));
        qeResource::Release(m_Factory, cube);

        // Only loaded textures can be bound; the slot takes a reference of its own.
        void* c = 0;
        // This is the first reference to /c.texturec. Binding it adds the slot's, giving 2, while
        // /a.texturec drops from 1 to 0 because its slot was the only holder.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/c.texturec", &c));
        EXPECT_EQ("", Run("material.set_textures('/quad.materialc', { tex = '/c.texturec' })"));
        EXPECT_EQ(0u, Refs("/a.texturec")) << "the replaced texture is released";
        EXPECT_EQ(2u, Refs("/c.texturec"));
        // The new texture replaces the one in the slot of `tex` and does not add a slot.
        EXPECT_EQ(2u, m_Material->m_TextureCount);
        EXPECT_EQ("", Run("material.set_textures('/quad.materialc', { tex = hash('/c.texturec') })"));
        EXPECT_EQ(2u, Refs("/c.texturec")) << "the same texture again takes no second reference";
        // From here on only the slot's reference keeps the texture loaded, and the next line
        // checks that the material still reports it.
        qeResource::Release(m_Factory, c);
        EXPECT_EQ("", Run("assert(material.get_textures('/quad.materialc')[1].path == hash('/c.texturec'))"));

        // /quad.materialc is loaded, so it gets past the fetch and fails on its type;
        // /missing.texturec fails on the fetch.
        const ErrorCase cases[] = {
            {"material.set_textures('/quad.materialc', { nothing = '/a.texturec' })", "Material sampler 'nothing' not found"},
            {"material.set_textures('/quad.materialc', { tex = '/missing.texturec' })", "Could not get texturec type resource"},
            {"material.set_textures('/quad.materialc', { tex = '/quad.materialc' })", "is not of type texturec"},
        };
        ExpectErrors(cases, sizeof(cases) / sizeof(cases[0]));
    }

    TEST_F(ScriptMaterialTest, ComputeProgramsNumberTheirEntriesFromOne)
    {
        // Skipping here leaves m_Compute at 0, so TearDown has nothing to release for it.
        if (!HasCompute())
            GTEST_SKIP() << "the driver offers no compute shaders";
        Write("/fill.spc", "graphics.shader_desc", qeShaderTextTest::ComputeProgramText(COMPUTE));
        // `second` is given no texture, which leaves an empty slot between two filled ones until
        // Lua binds /c.texturec to it.
        Write("/fill.computec", "game_system.compute_desc",
              "compute_program: \"/fill.spc\"\n"
              "constants { name: \"scale\" type: CONSTANT_TYPE_USER value { x: 2 y: 3 z: 4 w: 5 } }\n"
              "samplers { name: \"first\" wrap_u: WRAP_MODE_REPEAT wrap_v: WRAP_MODE_REPEAT filter_min: FILTER_MODE_MIN_NEAREST "
              "filter_mag: FILTER_MODE_MAG_NEAREST texture: \"/a.texturec\" }\n"
              "samplers { name: \"second\" wrap_u: WRAP_MODE_REPEAT wrap_v: WRAP_MODE_REPEAT filter_min: FILTER_MODE_MIN_LINEAR "
              "filter_mag: FILTER_MODE_MAG_NEAREST }\n"
              "samplers { name: \"third\" wrap_u: WRAP_MODE_REPEAT wrap_v: WRAP_MODE_REPEAT filter_min: FILTER_MODE_MIN_NEAREST "
              "filter_mag: FILTER_MODE_MAG_NEAREST texture: \"/b.texturec\" }\n");
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/fill.computec", (void**)&m_Compute));
        void* c = 0;
        // set_textures binds only loaded textures, so the test holds this reference while the Lua
        // code below runs.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/c.texturec", &c));

        // `unit_names` is a global because the loop after this chunk reads it. A plain number as
        // value fills the first component and clears the others, so 9 becomes (9, 0, 0, 0) in
        // place of (2, 3, 4, 5).
        EXPECT_EQ("", Run("local samplers = compute.get_samplers('/fill.computec')\n"
                          "assert(#samplers == 3, #samplers)\n"
                          "unit_names = { samplers[1].name, samplers[2].name, samplers[3].name }\n"
                          "local constants = compute.get_constants('/fill.computec')\n"
                          "assert(#constants == 1 and constants[1].value == vmath.vector4(2, 3, 4, 5))\n"
                          "compute.set_constants('/fill.computec', { scale = { value = 9 } })\n"
                          "assert(compute.get_constants('/fill.computec')[1].value == vmath.vector4(9, 0, 0, 0))\n"
                          "compute.set_samplers('/fill.computec', { second = { min_filter = graphics.TEXTURE_FILTER_NEAREST } })\n"
                          "for i, sampler in ipairs(compute.get_samplers('/fill.computec')) do\n"
                          "  if sampler.name == hash('second') then assert(sampler.min_filter == graphics.TEXTURE_FILTER_NEAREST) end\n"
                          "end\n"
                          "compute.set_textures('/fill.computec', { second = '/c.texturec' })\n"
                          "local textures = compute.get_textures('/fill.computec')\n"
                          "assert(#textures == 3, #textures)\n"));
        // Keys 1 to 3 follow the texture units.
        for (const char* name : {"first", "second", "third"})
        {
            // Units count from 0 and Lua keys from 1, so unit 0 must match unit_names[1]. The unit
            // is asked from the program and not assumed from the order in the file; a negative one
            // would give a key outside the list, hence the ASSERT.
            int32_t unit = qeRender::GetComputeProgramSamplerUnit(m_Compute->m_Program, qeHashString64(name));
            ASSERT_GE(unit, 0) << name;
            EXPECT_EQ("", Run("assert(unit_names[" + std::to_string(unit + 1) + "] == hash('" + name + "'))")) << name;
        }
        // One reference from the test's Get and one from the slot of `second`.
        EXPECT_EQ(2u, Refs("/c.texturec"));
        qeResource::Release(m_Factory, c);

        void* cube = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/cube.texturec", &cube));
        // Taken before the error cases and compared after all of them, so none of the refused
        // calls may change the structure. The comparison sees its own bytes, not data it points
        // to.
        ComputeProgramResource before = *m_Compute;
        // In Lua -2^31 - 1 is -2147483649, one below the smallest 32-bit int. This is the lower
        // counterpart of the 2^31 case for materials. /quad.materialc was loaded by SetUp, so the
        // last case fails on the type and not on the fetch.
        const ErrorCase cases[] = {
            {"compute.set_textures('/fill.computec', { first = '/cube.texturec' })", "Texture type mismatch"},
            {"compute.set_constants('/fill.computec', { nothing = { value = 1 } })", "Compute program constant 'nothing' not found"},
            {"compute.set_constants('/fill.computec', { scale = { type = -2^31 - 1 } })",
             "Wrong type for table attribute 'type'. Expected integer, got -2147483649"},
            {"compute.set_samplers('/fill.computec', { nothing = {} })", "Compute program sampler 'nothing' not found"},
            {"compute.set_textures('/fill.computec', { nothing = '/a.texturec' })", "Compute program sampler 'nothing' not found"},
            {"compute.get_samplers('/quad.materialc')", "is not of type computec"},
        };
        ExpectErrors(cases, sizeof(cases) / sizeof(cases[0]));
        EXPECT_EQ(0, memcmp(&before, m_Compute, sizeof(before)));
        // Without this release the cube map would still be counted by the leak check in TearDown.
        qeResource::Release(m_Factory, cube);
    }
}
