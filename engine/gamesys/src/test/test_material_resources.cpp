// Shader program ("spc"), material ("materialc") and compute program
// ("computec") resources loaded through a resource factory, from files
// encoded from protobuf text while the test runs, on a real OpenGL context
// (Mesa under Xvfb): shaders that compile or do not, descriptions that name
// missing or wrong resources, references held and released, and reloads
// that fail and keep the old resource.
//
// Textures are mostly stood in for by a "texturec" type of the test's own
// that only counts: the types under test hold textures by reference and never
// look inside them. One test loads real texture files and reads back the
// pixels of a quad drawn with the loaded material. The last one reloads the
// materials, compute programs and render targets a render prototype hands to
// its render script, which must go on with the new ones.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <lua_ydf.h>

#include <qesdk/gamesys/compute.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/render_prototype.h>
#include <qesdk/gamesys/render_target.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/render/compute.h>
#include <qesdk/render/material.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/render/render_script.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "../../../render/src/test/test_render_window.h"
#include "gamesys/resources/res_material_private.h"
#include "graphics/graphics_private.h"
#include "test_shader_text.h"

namespace
{
    using namespace qeGameSystem;

    // The uniforms "view_proj" and "offset" make up the vertex side of the material's constants.
    // The tests' descriptions name "view_proj" but not "offset", so "offset" is a constant the
    // program brings by itself.
    const char* VERTEX =
        "#version 330\n"
        "in vec4 position;\n"
        "in vec2 texcoord0;\n"
        "uniform mat4 view_proj;\n"
        "uniform vec4 offset;\n"
        "out vec2 var_texcoord0;\n"
        "void main() {\n"
        "  var_texcoord0 = texcoord0;\n"
        "  gl_Position = view_proj * position + offset;\n"
        "}\n";

    // Both samplers and "tint" contribute to the colour, so the GLSL compiler cannot drop them as
    // unused. The tests count on "tex" getting unit 0 and "detail" unit 1.
    const char* FRAGMENT =
        "#version 330\n"
        "uniform sampler2D tex;\n"
        "uniform sampler2D detail;\n"
        "uniform vec4 tint;\n"
        "in vec2 var_texcoord0;\n"
        "out vec4 color;\n"
        "void main() {\n"
        "  color = (texture(tex, var_texcoord0) + texture(detail, var_texcoord0)) * tint;\n"
        "}\n";

    // The fragment shader after an edit: "tint" became "shade".
    const char* FRAGMENT_EDITED =
        "#version 330\n"
        "uniform sampler2D tex;\n"
        "uniform vec4 shade;\n"
        "in vec2 var_texcoord0;\n"
        "out vec4 color;\n"
        "void main() {\n"
        "  color = texture(tex, var_texcoord0) * shade;\n"
        "}\n";

    // Uses an identifier that is not declared, so compiling fails with a driver message that the
    // tests can find in the log by that name.
    const char* FRAGMENT_BROKEN =
        "#version 330\n"
        "out vec4 color;\n"
        "void main() {\n"
        "  color = undeclared_thing;\n"
        "}\n";

    // The written value depends on both "scale" and "src", which keeps them active uniforms that a
    // description can set. Compute shaders need GLSL 430 here, so tests using this source as a
    // working program first ask HasCompute().
    const char* COMPUTE =
        "#version 430\n"
        "layout(local_size_x = 1) in;\n"
        "layout(std430, binding = 0) buffer Data { vec4 values[]; } data;\n"
        "uniform vec4 scale;\n"
        "uniform sampler2D src;\n"
        "void main() {\n"
        "  data.values[gl_GlobalInvocationID.x] = scale * texelFetch(src, ivec2(0, 0), 0);\n"
        "}\n";

    using qeShaderTextTest::ComputeProgramText;
    using qeShaderTextTest::GraphicsProgramText;

    // A sampler entry of a material or compute description.
    std::string Sampler(const std::string& name, const std::string& texture, const std::string& extra = "")
    {
        // Sets different wrap modes for u and v and different filters for min and mag, so that
        // swapped fields show up in a test. wrap_w is left out on purpose of the text: the
        // material test expects repeat for it.
        std::string text = "samplers { name: \"" + name + "\" wrap_u: WRAP_MODE_CLAMP_TO_EDGE wrap_v: WRAP_MODE_MIRRORED_REPEAT "
                           "filter_min: FILTER_MODE_MIN_NEAREST filter_mag: FILTER_MODE_MAG_LINEAR " + extra;
        // An empty texture name leaves the field out, which gives a sampler that takes a unit but
        // holds no texture.
        if (!texture.empty())
            text += " texture: \"" + texture + "\"";
        return text + " }\n";
    }

    // A description with its name and program paths filled in, followed by `body`. The ".vp" and
    // ".fp" files it names are not written by the tests; the shaders come from `program`, the
    // "spc" file.
    std::string MaterialText(const std::string& program, const std::string& body)
    {
        return "name: \"quad\" vertex_program: \"/quad.vp\" fragment_program: \"/quad.fp\" program: \"" + program + "\"\n" + body;
    }

    // The stand-in "texturec" type: every object is a small heap block.
    struct TextureCounts
    {
        uint32_t m_Created = 0;
        uint32_t m_Destroyed = 0;
    };

    // Does not look at the file's bytes, so an empty file is enough for a texture. Each call
    // allocates a block of its own, which gives the records under test a non-null pointer to hold.
    qeResource::Result FakeTextureCreate(const qeResource::CreateParams* params)
    {
        ((TextureCounts*)params->m_Context)->m_Created++;
        params->m_Resource->m_Resource = calloc(1, 16);
        return qeResource::RESULT_OK;
    }

    // Frees the block of FakeTextureCreate and counts it, so a texture loaded and let go at once
    // can be told from one that was not loaded: the first raises both counters, the second
    // neither.
    qeResource::Result FakeTextureDestroy(const qeResource::DestroyParams* params)
    {
        ((TextureCounts*)params->m_Context)->m_Destroyed++;
        free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    // Fixture with the resource types under test registered on a factory over a temporary
    // directory. A test writes encoded files, calls Load and Reload on their paths and checks the
    // record, the reference counts and the log. What a test loads it has to release itself,
    // because TearDown expects an empty factory.
    class MaterialResourceTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        // True: the engine's own "texturec" type instead of the counting stand-in.
        virtual bool RealTextures() { return false; }

        void SetUp() override
        {
            qeRenderTest::RenderWindowTest::SetUp();
            // The base SetUp may have skipped or failed without ending this one; there is then no
            // context to register types on, and m_Factory stays null for TearDown.
            if (IsSkipped() || HasFatalFailure())
                return;
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // The reload tests go through ReloadResource, so the factory is made with reload
            // support.
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(m_Factory, nullptr);
            // The fourth argument is the context handed to the callbacks: the graphics context for
            // shader programs, the render context for materials and compute programs.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "spc", m_Context, ResShaderProgramPreload,
                                                                 ResShaderProgramCreate, 0, ResShaderProgramDestroy,
                                                                 ResShaderProgramRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "materialc", m_Render, ResMaterialPreload,
                                                                 ResMaterialCreate, 0, ResMaterialDestroy, ResMaterialRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "computec", m_Render, ResComputeProgramPreload,
                                                                 ResComputeProgramCreate, 0, ResComputeProgramDestroy,
                                                                 ResComputeProgramRecreate));
            if (RealTextures())
            {
                ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturec", m_Context, ResTexturePreload,
                                                                     ResTextureCreate, ResTexturePostCreate, ResTextureDestroy,
                                                                     ResTextureRecreate));
                return;
            }
            // The counters are the type's context, which is how the two callbacks reach them.
            // There is no recreate callback: the tests reload the holders of these textures, not
            // the textures.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturec", &m_Textures, 0, FakeTextureCreate, 0,
                                                                 FakeTextureDestroy, 0));
            // The files need to exist for the factory to find them, but their content does not
            // matter to FakeTextureCreate.
            for (const char* name : { "/a.texturec", "/b.texturec", "/c.texturec" })
                qeTest::WriteFile(m_Dir / name, "");
        }

        void TearDown() override
        {
            // Null when SetUp skipped or failed before the factory was made.
            if (m_Factory)
            {
                // Counted before the factory is deleted, so a reference that a test or a resource
                // type forgot to give back is reported.
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            // Compared after the factory is gone. With real textures both counters stay 0 and the
            // check holds trivially.
            EXPECT_EQ(m_Textures.m_Created, m_Textures.m_Destroyed);
            qeRenderTest::RenderWindowTest::TearDown();
        }

        // Writes a file of the message `type` encoded from protobuf text.
        void Write(const std::string& path, const char* type, const std::string& text)
        {
            // The proto files are passed together so that one helper can encode shader, material,
            // compute, render target and render prototype messages; `type` picks the message.
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH,
                                                        "graphics_ydf.proto material_ydf.proto compute_ydf.proto "
                                                        "render_target_ydf.proto render_ydf.proto",
                                                        type, text);
            // Empty bytes from a text that is not empty mean that the encoding failed. Empty text
            // may give empty bytes, since a protobuf message without fields has no content. The
            // assertion ends this helper, not the calling test.
            ASSERT_FALSE(bytes.empty() && !text.empty()) << text;
            qeTest::WriteFile(m_Dir / path, bytes);
        }
        void WriteProgram(const std::string& path, const char* vertex, const char* fragment)
        {
            // Wraps the two GLSL sources in a shader description, so the program is built from
            // source when the resource is loaded.
            Write(path, "graphics.shader_desc", GraphicsProgramText(vertex, fragment));
        }
        void WriteMaterial(const std::string& path, const std::string& text) { Write(path, "game_system.material_desc", text); }
        void WriteCompute(const std::string& path, const std::string& text) { Write(path, "game_system.compute_desc", text); }

        // References held on the resource at `path`; the tests read 0 for one that is not loaded.
        // Loading a material from a test gives its textures one reference each, the material's
        // own.
        uint32_t Refs(const char* path) { return qeResource::GetRefCountByHash(m_Factory, qeHashString64(path)); }

        // Clears *out first, so a null pointer after a failed load shows that the factory did not
        // hand out anything. A successful load takes a reference that the test has to release.
        qeResource::Result Load(const char* path, void** out)
        {
            *out = 0;
            return qeResource::Get(m_Factory, path, out);
        }

        // Loads again what the file holds now, so a test rewrites the file before calling this.
        // Pointers to the record stay valid over it; the tests read the new content through them.
        qeResource::Result Reload(const char* path) { return qeResource::ReloadResource(m_Factory, path, 0); }

        // Switches the feature bit that IsContextFeatureSupported looks at, which lets a test act
        // out a context without compute shaders on a driver that has them. A test that turns it
        // off turns it on again before it ends.
        void SetComputeSupport(bool on)
        {
            const uint32_t bit = 1u << qeGraphics::CONTEXT_FEATURE_COMPUTE_SHADER;
            if (on)
                m_Context->m_ContextFeatures |= bit;
            else
                m_Context->m_ContextFeatures &= ~bit;
        }
        bool HasCompute() { return qeGraphics::IsContextFeatureSupported(m_Context, qeGraphics::CONTEXT_FEATURE_COMPUTE_SHADER); }

        qeTest::TempDir      m_Dir{ "qe_material" };
        qeResource::HFactory m_Factory = 0;
        TextureCounts        m_Textures;
    };

    // Four files cover the outcomes of a load: a program that builds, one that does not compile, a
    // description without stages and bytes that are no message. The good one is then reloaded with
    // a broken, an edited and an undecodable file, while `program` is held throughout.
    TEST_F(MaterialResourceTest, ShaderProgramsCompileOrReportTheDriversError)
    {
        WriteProgram("/quad.spc", VERTEX, FRAGMENT);
        WriteProgram("/broken.spc", VERTEX, FRAGMENT_BROKEN);
        // A valid message that contains no shader, so decoding succeeds and making the program
        // fails.
        Write("/empty.spc", "graphics.shader_desc", "vertex_program: \"none.vp\"");
        // Bytes that do not decode. The expected result is RESULT_YDF_ERROR, unlike
        // RESULT_FORMAT_ERROR for a description that decodes but gives no program.
        qeTest::WriteFile(m_Dir / "/garbage.spc", std::string("\xff\xff\xff\xff\x0f", 5));

        // Has to exist before the loads, as it collects the lines logged during its lifetime.
        qeTest::LogCapture log;
        void* program = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load("/quad.spc", &program));
        ASSERT_NE(program, nullptr);
        // The resource pointer is the program handle itself, with no record around it; finding
        // "tint" shows that it is a linked program.
        EXPECT_NE(qeGraphics::INVALID_UNIFORM_LOCATION, qeGraphics::GetUniformLocation((qeGraphics::HProgram)program, "tint"));

        void* other = 0;
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, Load("/broken.spc", &other));
        EXPECT_TRUE(log.Contains("Failed to create shader program '/broken.spc': ")) ;
        EXPECT_TRUE(log.Contains("undeclared_thing")) << "the driver's message is passed on";
        // A description the device picks no stages from leaves the error text
        // empty: the line says so.
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, Load("/empty.spc", &other));
        EXPECT_TRUE(log.Contains("Failed to create shader program '/empty.spc': No error information was provided by the graphics backend."));
        EXPECT_EQ(qeResource::RESULT_YDF_ERROR, Load("/garbage.spc", &other));
        EXPECT_EQ(other, nullptr);

        // A reload that fails to compile keeps the program where it is; a good
        // one rebuilds it in place, so holders keep their pointer.
        WriteProgram("/quad.spc", VERTEX, FRAGMENT_BROKEN);
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, Reload("/quad.spc"));
        EXPECT_TRUE(log.Contains("Failed to reload shader program '/quad.spc': "));
        void* again = 0;
        // Loading a path that is already loaded returns the same pointer and adds a reference.
        // That reference is released at once, so the single release at the end is enough.
        ASSERT_EQ(qeResource::RESULT_OK, Load("/quad.spc", &again));
        EXPECT_EQ(program, again);
        qeResource::Release(m_Factory, again);

        WriteProgram("/quad.spc", VERTEX, FRAGMENT_EDITED);
        EXPECT_EQ(qeResource::RESULT_OK, Reload("/quad.spc"));
        // Asked through the pointer from the first load: "shade" is there and "tint" is gone, so
        // the edited shader took the place of the old one under the same handle.
        EXPECT_NE(qeGraphics::INVALID_UNIFORM_LOCATION, qeGraphics::GetUniformLocation((qeGraphics::HProgram)program, "shade"));
        EXPECT_EQ(qeGraphics::INVALID_UNIFORM_LOCATION, qeGraphics::GetUniformLocation((qeGraphics::HProgram)program, "tint"));

        // Bytes that do not decode give RESULT_FORMAT_ERROR on a reload, where the load of the
        // garbage file gave RESULT_YDF_ERROR.
        qeTest::WriteFile(m_Dir / "/quad.spc", "\x0a\xff");
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, Reload("/quad.spc"));
        qeResource::Release(m_Factory, program);
    }

    // One description sets a bit of everything: tags, constants, an attribute, material parameters
    // and samplers. Some entries name things the program lacks; these give a warning and are
    // skipped, and the load still succeeds.
    TEST_F(MaterialResourceTest, MaterialTakesTheDescriptionsSettings)
    {
        WriteProgram("/quad.spc", VERTEX, FRAGMENT);
        // "unused_f", "unused_v", "no_such_attribute" and "missing" match nothing in the shaders,
        // one for each kind of warning checked below. "detail" has no texture, and /b.texturec
        // belongs to the sampler without a uniform.
        WriteMaterial("/quad.materialc", MaterialText("/quad.spc",
            "tags: \"tile\" tags: \"alpha\" tags: \"z\"\n"
            "vertex_space: VERTEX_SPACE_LOCAL\n"
            "fragment_constants { name: \"tint\" type: CONSTANT_TYPE_USER_COLOR value { x: 0.5 y: 0.25 z: 1 w: 1 } }\n"
            "fragment_constants { name: \"unused_f\" type: CONSTANT_TYPE_USER value { x: 1 } }\n"
            "vertex_constants { name: \"view_proj\" type: CONSTANT_TYPE_VIEWPROJ }\n"
            "vertex_constants { name: \"unused_v\" type: CONSTANT_TYPE_USER }\n"
            "attributes { name: \"texcoord0\" semantic_type: SEMANTIC_TYPE_TEXCOORD vector_type: VECTOR_TYPE_VEC2 "
            "  binary_values: \"\\000\\000\\200\\077\\000\\000\\000\\100\" }\n"
            "attributes { name: \"no_such_attribute\" }\n"
            "pbr_parameters { has_parameters: true has_clearcoat: true }\n" +
            Sampler("missing", "/b.texturec") +            // names no uniform: warned, its texture released at once
            Sampler("tex", "/a.texturec", "max_anisotropy: 4") +
            Sampler("detail", "")));

        qeTest::LogCapture log;
        MaterialResource* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load("/quad.materialc", (void**)&resource));
        ASSERT_NE(resource, nullptr);
        qeRender::HMaterial material = resource->m_Material;
        ASSERT_NE(material, nullptr);

        // Tags: hashed, sorted, registered under one key.
        qeRender::MaterialTagList tags;
        // The material holds a key and the render context holds the list behind it, so both are
        // needed to read the tags back.
        qeRender::GetMaterialTagList(m_Render, qeRender::GetMaterialTagListKey(material), &tags);
        std::vector<uint64_t> expected = { qeHashString64("tile"), qeHashString64("alpha"), qeHashString64("z") };
        // The list is in order of hash value, not in the order of the description, so the expected
        // hashes are sorted before they are compared.
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(3u, tags.m_Count);
        EXPECT_EQ(expected, std::vector<uint64_t>(tags.m_Tags, tags.m_Tags + 3));
        // VERTEX_SPACE_LOCAL in the description reads back as 1.
        EXPECT_EQ(1u, qeRender::GetMaterialVertexSpace(material));
        qeRender::MaterialPBRParameters pbr;
        qeRender::GetMaterialPBRParameters(material, &pbr);
        EXPECT_TRUE(pbr.m_HasParameters);
        EXPECT_TRUE(pbr.m_HasClearcoat);
        // Not mentioned in the description, so it shows that parameters left out stay off.
        EXPECT_FALSE(pbr.m_HasSheen);

        // Constants: type and values from the description.
        qeRender::Constant* tint = 0;
        ASSERT_TRUE(qeRender::GetMaterialConstant(material, qeHashString64("tint"), &tint));
        EXPECT_EQ(qeRender::CONSTANT_TYPE_USER_COLOR, qeRender::GetConstantType(tint));
        uint32_t count = 0;
        const qeVMath::Vector4* values = qeRender::GetConstantValues(tint, &count);
        // The description gives a single vector, so there is one value; its y is the 0.25 written
        // above.
        ASSERT_EQ(1u, count);
        EXPECT_EQ(0.25f, values[0].y);
        qeRender::Constant* view_proj = 0;
        ASSERT_TRUE(qeRender::GetMaterialConstant(material, qeHashString64("view_proj"), &view_proj));
        EXPECT_EQ(qeRender::CONSTANT_TYPE_VIEWPROJ, qeRender::GetConstantType(view_proj));
        EXPECT_TRUE(log.Contains("Material /quad.materialc has specified a fragment constant named 'unused_f', but it does not exist or isn't used in any of the shaders."));
        EXPECT_TRUE(log.Contains("Material /quad.materialc has specified a vertex constant named 'unused_v', but it does not exist or isn't used in any of the shaders."));
        EXPECT_TRUE(log.Contains("Material /quad.materialc has specified a vertex attribute named 'no_such_attribute', but it does not exist or isn't used in any of the shaders."));

        // The attribute override's default values, as raw floats.
        const uint8_t index = qeRender::GetMaterialAttributeIndex(material, qeHashString64("texcoord0"));
        // 255 is the index for an attribute that was not found.
        ASSERT_NE(255, index);
        const uint8_t* bytes = 0;
        uint32_t size = 0;
        qeRender::GetMaterialAttributeValues(material, index, &bytes, &size);
        // Two components of four-byte floats: 2 x 4 = 8 bytes. The description names no data type,
        // so this also shows that float is what it falls back to.
        ASSERT_EQ(8u, size);
        float uv[2];
        memcpy(uv, bytes, sizeof(uv));
        EXPECT_EQ(1.0f, uv[0]);
        EXPECT_EQ(2.0f, uv[1]);

        // Samplers: "missing" takes no unit, "tex" unit 0, "detail" unit 1.
        EXPECT_TRUE(log.Contains("Material /quad.materialc has specified a sampler named 'missing', but it does not exist or isn't used in any of the shaders."));
        qeRender::SamplerInfo info;
        // Looked up by unit, so the name in the info tells which sampler got unit 0. It is "tex",
        // although "missing" stands before it in the description.
        ASSERT_TRUE(qeRender::GetMaterialSamplerInfo(material, 0, &info));
        EXPECT_EQ(qeHashString64("tex"), info.m_NameHash);
        EXPECT_EQ(qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE, info.m_UWrap);
        EXPECT_EQ(qeGraphics::TEXTURE_WRAP_MIRRORED_REPEAT, info.m_VWrap);
        // The description says nothing about w; repeat is the default.
        EXPECT_EQ(qeGraphics::TEXTURE_WRAP_REPEAT, info.m_WWrap);
        EXPECT_EQ(qeGraphics::TEXTURE_FILTER_NEAREST, info.m_MinFilter);
        EXPECT_EQ(qeGraphics::TEXTURE_FILTER_LINEAR, info.m_MagFilter);
        EXPECT_EQ(4.0f, info.m_MaxAnisotropy);
        EXPECT_EQ(1, qeRender::GetMaterialSamplerUnit(material, qeHashString64("detail")));

        // Slots by unit: unit 0 holds /a.texturec, unit 1 the texture-less
        // "detail"; /b.texturec has no unit, so nothing holds it any more.
        EXPECT_EQ(2u, resource->m_TextureCount);
        EXPECT_NE(nullptr, resource->m_Textures[0]);
        EXPECT_EQ(qeHashString64("/a.texturec"), resource->m_TexturePaths[0]);
        EXPECT_EQ(qeHashString64("tex"), resource->m_SamplerNames[0]);
        EXPECT_EQ(nullptr, resource->m_Textures[1]);
        EXPECT_EQ(qeHashString64("detail"), resource->m_SamplerNames[1]);
        // The record holds one reference; the test itself did not load the texture.
        EXPECT_EQ(1u, Refs("/a.texturec"));
        EXPECT_EQ(0u, Refs("/b.texturec")) << "a texture bound to no sampler stayed loaded";
        // Both /a.texturec and /b.texturec were created and just /b.texturec was destroyed, so the
        // texture of the unknown sampler was loaded first and then let go.
        EXPECT_EQ(2u, m_Textures.m_Created);
        EXPECT_EQ(1u, m_Textures.m_Destroyed);
        EXPECT_EQ(1u, Refs("/quad.spc"));

        // Destroying lets go of the program and the texture.
        qeResource::Release(m_Factory, resource);
        EXPECT_EQ(0u, Refs("/quad.spc"));
        EXPECT_EQ(0u, Refs("/a.texturec"));
    }

    // An attribute's default values reach the material in its data type
    // whichever form the description gives them in: raw bytes, doubles or
    // integers (numbers past the data type's range are clamped).
    TEST_F(MaterialResourceTest, AttributeValuesGivenAsNumbersReachTheMaterial)
    {
        // One form of writing the values, the data type to convert them to and the bytes the
        // material is expected to hold.
        struct Case
        {
            const char* m_Values;
            const char* m_DataType;
            // Room for the largest case, two floats. m_Size says how many of the bytes count.
            uint8_t     m_Expected[8];
            uint32_t    m_Size;
        };
        // The first three rows are the same two floats: 1 is 00 00 80 3f and 2 is 00 00 00 40 in
        // little-endian order. As unsigned bytes 7.9 is cut to 7 and 300 clamped to 255. As a
        // short -5 is 0xfffb, stored as fb ff.
        const Case cases[] = {
            {"binary_values: \"\\000\\000\\200\\077\\000\\000\\000\\100\"", "DATA_TYPE_FLOAT", {0, 0, 0x80, 0x3f, 0, 0, 0, 0x40}, 8},
            {"double_values { v: [1, 2] }", "DATA_TYPE_FLOAT", {0, 0, 0x80, 0x3f, 0, 0, 0, 0x40}, 8},
            {"long_values { v: [1, 2] }", "DATA_TYPE_FLOAT", {0, 0, 0x80, 0x3f, 0, 0, 0, 0x40}, 8},
            {"double_values { v: [7.9, 300] }", "DATA_TYPE_UNSIGNED_BYTE", {7, 255}, 2},
            {"long_values { v: [-5, 9] }", "DATA_TYPE_SHORT", {0xfb, 0xff, 9, 0}, 4},
        };
        WriteProgram("/quad.spc", VERTEX, FRAGMENT);
        for (const Case& test : cases)
        {
            SCOPED_TRACE(test.m_Values);
            // Writes the same path for each case. This works because the material is released at
            // the end of the round; while it was loaded, another load would return the old record.
            WriteMaterial("/values.materialc", MaterialText("/quad.spc",
                std::string("attributes { name: \"texcoord0\" semantic_type: SEMANTIC_TYPE_TEXCOORD vector_type: VECTOR_TYPE_VEC2 data_type: ") +
                test.m_DataType + " " + test.m_Values + " }\n"));
            MaterialResource* resource = 0;
            ASSERT_EQ(qeResource::RESULT_OK, Load("/values.materialc", (void**)&resource));
            const uint8_t index = qeRender::GetMaterialAttributeIndex(resource->m_Material, qeHashString64("texcoord0"));
            ASSERT_NE(255, index);
            const uint8_t* bytes = 0;
            uint32_t size = 0;
            qeRender::GetMaterialAttributeValues(resource->m_Material, index, &bytes, &size);
            // Fatal, so that the comparison below does not run with a size other than the case's,
            // which is at most the 8 bytes of m_Expected.
            ASSERT_EQ(test.m_Size, size);
            EXPECT_EQ(0, memcmp(test.m_Expected, bytes, size));
            qeResource::Release(m_Factory, resource);
        }
    }

    // Goes over both limits, 32 tags and 16 samplers. The surplus is dropped from the end of the
    // description with a warning, and the load succeeds.
    TEST_F(MaterialResourceTest, MoreThanSixteenSamplersAndThirtyThreeTags)
    {
        WriteProgram("/quad.spc", VERTEX, FRAGMENT);
        std::string body;
        // Tags "t0" to "t32", 33 in number, so "t32" is the one beyond the limit.
        for (int i = 0; i < 33; ++i)
            body += "tags: \"t" + std::to_string(i) + "\"\n";
        // 18 samplers: "tex" first, then 17 the program lacks, each with a texture.
        body += Sampler("tex", "/t0.texturec");
        for (int i = 1; i < 18; ++i)
        {
            // The files t1 to t17 are real to the factory, so a texture that stays unloaded does
            // so because of the sampler limit and not because its file is missing.
            qeTest::WriteFile(m_Dir / ("/t" + std::to_string(i) + ".texturec"), "");
            body += Sampler("s" + std::to_string(i), "/t" + std::to_string(i) + ".texturec");
        }
        qeTest::WriteFile(m_Dir / "/t0.texturec", "");
        WriteMaterial("/many.materialc", MaterialText("/quad.spc", body));

        qeTest::LogCapture log;
        MaterialResource* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load("/many.materialc", (void**)&resource));
        EXPECT_TRUE(log.Contains("The maximum number of tags per material is 32. Skipping the last ones for /many.materialc"));
        EXPECT_TRUE(log.Contains("Material /many.materialc has more than 16 samplers; the last ones are skipped"));

        qeRender::MaterialTagList tags;
        qeRender::GetMaterialTagList(m_Render, qeRender::GetMaterialTagListKey(resource->m_Material), &tags);
        ASSERT_EQ(32u, tags.m_Count);
        std::vector<uint64_t> first32;
        // The limit applies in the order of the description, before sorting: "t0" to "t31" are
        // kept, whatever their hashes are. Sorting comes afterwards, to match the order of the
        // stored list.
        for (int i = 0; i < 32; ++i)
            first32.push_back(qeHashString64(("t" + std::to_string(i)).c_str()));
        std::sort(first32.begin(), first32.end());
        EXPECT_EQ(first32, std::vector<uint64_t>(tags.m_Tags, tags.m_Tags + 32));

        // Only "tex" found a unit; the other textures of the first 16 were
        // released at once and the last two never loaded.
        EXPECT_EQ(1u, resource->m_TextureCount);
        EXPECT_EQ(1u, Refs("/t0.texturec"));
        for (int i = 1; i < 18; ++i)
            EXPECT_EQ(0u, Refs(("/t" + std::to_string(i) + ".texturec").c_str())) << i;
        // The textures of the first 16 samplers, t0 to t15, were created; t16 and t17 lie past the
        // limit.
        EXPECT_EQ(16u, m_Textures.m_Created);
        qeResource::Release(m_Factory, resource);
    }

    // Each bad description has to fail with its own result and log line, leave the output pointer
    // null and keep no resource loaded, even where the program or a texture had been loaded before
    // the error was found.
    TEST_F(MaterialResourceTest, BadDescriptionsFailAndHoldNothing)
    {
        WriteProgram("/quad.spc", VERTEX, FRAGMENT);
        WriteProgram("/broken.spc", VERTEX, FRAGMENT_BROKEN);
        // The field announces 16 bytes and just the four of "quad" follow, so the message cannot
        // be decoded. The explicit length 6 is the size of the whole file.
        qeTest::WriteFile(m_Dir / "/truncated.materialc", std::string("\x0a\x10quad", 6));
        // Valid in all but the name: the program it refers to exists and compiles, so the empty
        // name is what makes the load fail.
        WriteMaterial("/noname.materialc", "name: \"\" vertex_program: \"\" fragment_program: \"\" program: \"/quad.spc\"");
        WriteMaterial("/noprogram.materialc", MaterialText("/absent.spc", ""));
        // The file exists, but its extension belongs to the texture type, so it is refused as a
        // shader program.
        WriteMaterial("/wrongtype.materialc", MaterialText("/a.texturec", ""));
        WriteMaterial("/brokenprogram.materialc", MaterialText("/broken.spc", ""));
        // The program and the first texture load before the second texture turns out to be
        // missing, so there are references to give back. This is the case where a leak is most
        // likely to show.
        WriteMaterial("/notexture.materialc", MaterialText("/quad.spc", Sampler("tex", "/a.texturec") + Sampler("detail", "/absent.texturec")));
        WriteMaterial("/wrongtexture.materialc", MaterialText("/quad.spc", Sampler("tex", "/quad.spc")));

        struct Case
        {
            const char*        m_Path;
            qeResource::Result m_Result;
            const char*        m_Line;
        };
        // The result tells the causes apart: bytes that do not decode, bad content, a file that is
        // not there and a file of another type. For a broken program the result and the log line
        // of the program's own load come through.
        const Case cases[] = {
            { "/truncated.materialc",     qeResource::RESULT_YDF_ERROR,              "Unable to decode the material /truncated.materialc" },
            { "/noname.materialc",        qeResource::RESULT_FORMAT_ERROR,           "The material /noname.materialc has no name" },
            { "/noprogram.materialc",     qeResource::RESULT_RESOURCE_NOT_FOUND,     "Material /noprogram.materialc: unable to load its shader program '/absent.spc'" },
            { "/wrongtype.materialc",     qeResource::RESULT_INVALID_FILE_EXTENSION, "Material /wrongtype.materialc: unable to load its shader program '/a.texturec'" },
            { "/brokenprogram.materialc", qeResource::RESULT_FORMAT_ERROR,           "Failed to create shader program '/broken.spc'" },
            { "/notexture.materialc",     qeResource::RESULT_RESOURCE_NOT_FOUND,     "Material /notexture.materialc: unable to load the texture '/absent.texturec' of sampler 'detail'" },
            { "/wrongtexture.materialc",  qeResource::RESULT_INVALID_FILE_EXTENSION, "unable to load the texture '/quad.spc' of sampler 'tex'" },
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Path);
            // A new capture for each case, so a line logged for an earlier one cannot satisfy the
            // check.
            qeTest::LogCapture log;
            void* resource = 0;
            EXPECT_EQ(c.m_Result, Load(c.m_Path, &resource));
            EXPECT_EQ(nullptr, resource);
            EXPECT_TRUE(log.Contains(c.m_Line));
            // The material is gone, and so are the program and the textures it may have loaded on
            // the way. The next case therefore starts from an empty factory.
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a failed material kept a reference";
        }
    }

    // A reload builds the new material before it gives up the old one. Four descriptions that fail
    // at different stages must leave the record untouched; a good one then replaces the material,
    // the textures and the tags, while `resource` stays the same pointer.
    TEST_F(MaterialResourceTest, ReloadSwapsOnlyWhenTheNewMaterialIsReady)
    {
        WriteProgram("/quad.spc", VERTEX, FRAGMENT);
        WriteMaterial("/quad.materialc", MaterialText("/quad.spc",
            "tags: \"one\"\n" + Sampler("tex", "/a.texturec") + Sampler("detail", "/b.texturec")));
        MaterialResource* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load("/quad.materialc", (void**)&resource));
        // Kept to compare with after the failed reloads. It is no longer used after the good
        // reload, which replaces the material.
        qeRender::HMaterial first = resource->m_Material;
        EXPECT_EQ(2u, resource->m_TextureCount);

        // Failed reloads: undecodable, no name, a missing program, a missing
        // texture. Each leaves the record as it was, references included.
        const std::string broken[] = {
            std::string("\x0a\x10quad", 6),
            qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "material_ydf.proto", "game_system.material_desc",
                                    "name: \"\" vertex_program: \"\" fragment_program: \"\""),
            qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "material_ydf.proto", "game_system.material_desc",
                                    MaterialText("/absent.spc", "")),
            qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "material_ydf.proto", "game_system.material_desc",
                                    MaterialText("/quad.spc", Sampler("tex", "/c.texturec") + Sampler("detail", "/absent.texturec"))),
        };
        // Belongs to `broken` by index: undecodable, no name, program not found, texture not
        // found. The two arrays have to be kept in the same order.
        const qeResource::Result results[] = { qeResource::RESULT_YDF_ERROR, qeResource::RESULT_FORMAT_ERROR,
                                               qeResource::RESULT_RESOURCE_NOT_FOUND, qeResource::RESULT_RESOURCE_NOT_FOUND };
        for (uint32_t i = 0; i < 4; ++i)
        {
            SCOPED_TRACE(i);
            // The file stays broken until the next round or the good description overwrites it;
            // the loaded record does not depend on it.
            qeTest::WriteFile(m_Dir / "/quad.materialc", broken[i]);
            EXPECT_EQ(results[i], Reload("/quad.materialc"));
            EXPECT_EQ(first, resource->m_Material);
            EXPECT_EQ(2u, resource->m_TextureCount);
            EXPECT_EQ(qeHashString64("/b.texturec"), resource->m_TexturePaths[1]);
            EXPECT_EQ(1u, Refs("/quad.spc"));
            EXPECT_EQ(1u, Refs("/a.texturec"));
            EXPECT_EQ(1u, Refs("/b.texturec"));
            // The last description loads /c.texturec for "tex" before "detail" fails, so that
            // reference has to be given back although the reload is abandoned.
            EXPECT_EQ(0u, Refs("/c.texturec"));
            // The material, its program and its two textures.
            EXPECT_EQ(4u, qeResource::GetResourceCount(m_Factory));
        }
        // The old material still works as it did.
        EXPECT_EQ(0, qeRender::GetMaterialSamplerUnit(first, qeHashString64("tex")));

        // A good reload with the same program: the program stays loaded, the
        // record counts only the new description's textures. The one sampler
        // also serves "detail": it names two units, its texture sits at the
        // unit of its own name.
        const std::string serves_detail = "name_indirections: " + std::to_string(qeHashString64("detail"));
        // name_indirections takes the hash of a sampler name as a number, which is why the text is
        // put together with std::to_string. The sampler "tex" then serves the unit of "detail"
        // too.
        WriteMaterial("/quad.materialc", MaterialText("/quad.spc", "tags: \"two\"\n" + Sampler("tex", "/c.texturec", serves_detail)));
        EXPECT_EQ(qeResource::RESULT_OK, Reload("/quad.materialc"));
        // Read from the record again: after a successful reload the material is a new object.
        ASSERT_NE(nullptr, resource->m_Material);
        EXPECT_EQ(0, qeRender::GetMaterialSamplerUnit(resource->m_Material, qeHashString64("tex")));
        EXPECT_EQ(1, qeRender::GetMaterialSamplerUnit(resource->m_Material, qeHashString64("detail")));
        // One sampler in the description gives a count of 1, although it answers for two units.
        // Slot 1, which held /b.texturec before, has to be empty in both texture and name.
        EXPECT_EQ(1u, resource->m_TextureCount);
        EXPECT_EQ(qeHashString64("/c.texturec"), resource->m_TexturePaths[0]);
        EXPECT_EQ(nullptr, resource->m_Textures[1]);
        EXPECT_EQ(0u, resource->m_SamplerNames[1]);
        // Still 1 and not 2: the new material's reference on the program took the place of the old
        // one's.
        EXPECT_EQ(1u, Refs("/quad.spc"));
        EXPECT_EQ(0u, Refs("/a.texturec"));
        EXPECT_EQ(0u, Refs("/b.texturec"));
        EXPECT_EQ(1u, Refs("/c.texturec"));
        qeRender::MaterialTagList tags;
        qeRender::GetMaterialTagList(m_Render, qeRender::GetMaterialTagListKey(resource->m_Material), &tags);
        // "one" is gone, so the tags are replaced and not added to.
        ASSERT_EQ(1u, tags.m_Count);
        EXPECT_EQ(qeHashString64("two"), tags.m_Tags[0]);
        qeResource::Release(m_Factory, resource);
    }

    // The compute counterpart of the material tests: constants and samplers from the description,
    // warnings for those the shader lacks, a reload that fails and one that succeeds.
    TEST_F(MaterialResourceTest, ComputeProgramFromItsDescription)
    {
        // Asks the real context, before the test switches the feature bit itself.
        if (!HasCompute())
            GTEST_SKIP() << "the driver offers no compute shaders";
        Write("/fill.spc", "graphics.shader_desc", ComputeProgramText(COMPUTE));
        WriteCompute("/fill.computec",
                     "compute_program: \"/fill.spc\"\n"
                     "constants { name: \"scale\" type: CONSTANT_TYPE_USER value { x: 2 y: 3 z: 4 w: 5 } }\n"
                     "constants { name: \"unused\" type: CONSTANT_TYPE_USER value { x: 1 } }\n" +
                     Sampler("nothing", "/b.texturec") + Sampler("src", "/a.texturec"));

        qeTest::LogCapture log;
        ComputeProgramResource* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load("/fill.computec", (void**)&resource));
        qeRender::HComputeProgram program = resource->m_Program;
        ASSERT_NE(nullptr, program);
        qeRender::HConstant scale = 0;
        ASSERT_TRUE(qeRender::GetComputeProgramConstant(program, qeHashString64("scale"), &scale));
        uint32_t count = 0;
        const qeVMath::Vector4* values = qeRender::GetConstantValues(scale, &count);
        ASSERT_EQ(1u, count);
        // The last component of the value, which shows that the whole vector arrived.
        EXPECT_EQ(5.0f, values[0].w);
        EXPECT_TRUE(log.Contains("Compute /fill.computec has specified a constant named 'unused', but it does not exist or isn't used in the shader."));
        EXPECT_TRUE(log.Contains("Compute /fill.computec has specified a sampler named 'nothing', but it does not exist or isn't used in the shader."));
        // "src" gets unit 0 although "nothing" is listed first, since a sampler the shader lacks
        // takes no unit.
        EXPECT_EQ(0, qeRender::GetComputeProgramSamplerUnit(program, qeHashString64("src")));
        // The texture of "nothing" is not counted, and its reference below is 0.
        EXPECT_EQ(1u, resource->m_TextureCount);
        EXPECT_EQ(qeHashString64("/a.texturec"), resource->m_TexturePaths[0]);
        EXPECT_EQ(1u, Refs("/a.texturec"));
        EXPECT_EQ(0u, Refs("/b.texturec"));
        EXPECT_EQ(1u, Refs("/fill.spc"));

        // A reload while compute programs cannot be made fails and keeps the
        // old compute program with its references.
        SetComputeSupport(false);
        // The file is unchanged and valid, so the missing feature is the sole reason for the
        // failure.
        EXPECT_EQ(qeResource::RESULT_YDF_ERROR, Reload("/fill.computec"));
        SetComputeSupport(true);
        EXPECT_EQ(program, resource->m_Program);
        EXPECT_EQ(1u, Refs("/a.texturec"));
        EXPECT_EQ(1u, Refs("/fill.spc"));

        // A good reload with the same program keeps it loaded.
        WriteCompute("/fill.computec", "compute_program: \"/fill.spc\"\n" + Sampler("src", "/c.texturec"));
        EXPECT_EQ(qeResource::RESULT_OK, Reload("/fill.computec"));
        EXPECT_EQ(1u, Refs("/fill.spc"));
        EXPECT_EQ(0u, Refs("/a.texturec"));
        EXPECT_EQ(1u, Refs("/c.texturec"));
        qeResource::Release(m_Factory, resource);
        EXPECT_EQ(0u, Refs("/fill.spc"));
    }

    // The refusal has to come before the program and the texture are loaded. It needs no compute
    // support from the driver, as no compute shader gets compiled.
    TEST_F(MaterialResourceTest, ComputeWithoutComputeSupportFailsHoldingNothing)
    {
        Write("/fill.spc", "graphics.shader_desc", ComputeProgramText(COMPUTE));
        WriteCompute("/fill.computec", "compute_program: \"/fill.spc\"\n" + Sampler("src", "/a.texturec"));
        qeTest::WriteFile(m_Dir / "/garbage.computec", std::string("\x0a\x20", 2));
        SetComputeSupport(false);
        qeTest::LogCapture log;
        void* resource = 0;
        EXPECT_EQ(qeResource::RESULT_YDF_ERROR, Load("/fill.computec", &resource));
        EXPECT_EQ(nullptr, resource);
        EXPECT_TRUE(log.Contains("Compute programs are not supported on this context."));
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
        // Zero creations show that the texture was not loaded at all; a texture loaded and
        // released again would have left the counter at 1.
        EXPECT_EQ(0u, m_Textures.m_Created);
        // Bytes that do not decode give the same result as the missing feature, so the log line
        // above is what tells the two apart.
        EXPECT_EQ(qeResource::RESULT_YDF_ERROR, Load("/garbage.computec", &resource));
        SetComputeSupport(true);
    }

    // ------------------------------------------------------------------ programs rebuilt in place

    // Fragment stages that replace FRAGMENT in place: "tint2" only (and no
    // "tex"), "tint" as an array, "tint" as a matrix. Each declares a
    // uniform first that the others lack, so every location moves.
    const char* FRAGMENT_TINT2 =
        "#version 330\n"
        "uniform vec4 spare;\n"
        "uniform sampler2D detail;\n"
        "uniform vec4 tint2;\n"
        "in vec2 var_texcoord0;\n"
        "out vec4 color;\n"
        "void main() { color = texture(detail, var_texcoord0) * tint2 + spare; }\n";
    // Reading tint[3] keeps all four elements in use, so the compiler cannot shorten the array.
    // The constant has to change from one vector to four.
    const char* FRAGMENT_TINT_ARRAY =
        "#version 330\n"
        "uniform vec4 gain;\n"
        "uniform sampler2D tex;\n"
        "uniform sampler2D detail;\n"
        "uniform vec4 tint[4];\n"
        "in vec2 var_texcoord0;\n"
        "out vec4 color;\n"
        "void main() { color = (texture(tex, var_texcoord0) + texture(detail, var_texcoord0)) * (tint[0] + tint[3]) * gain; }\n";
    // A mat4 takes four vectors, as tint[4] does, but its uniform type differs. The samplers are
    // declared in the opposite order to FRAGMENT, so units remembered from the old program can
    // show up as a difference.
    const char* FRAGMENT_TINT_MATRIX =
        "#version 330\n"
        "uniform sampler2D detail;\n"
        "uniform sampler2D tex;\n"
        "uniform mat4 tint;\n"
        "in vec2 var_texcoord0;\n"
        "out vec4 color;\n"
        "void main() { color = tint * (texture(tex, var_texcoord0) + texture(detail, var_texcoord0)); }\n";

    // Everything a draw takes from a material (or compute program) and its
    // record, as text, so that two can be compared whole.
    struct ProgramView
    {
        // Functions over an untyped program pointer, so that one Describe serves materials and
        // compute programs. The caller has to pair the table with a program of the matching kind,
        // since the functions cast the pointer without a check.
        uint32_t (*m_ConstantCount)(void* program);
        bool     (*m_ConstantName)(void* program, uint32_t index, uint64_t* out_name);
        bool     (*m_Constant)(void* program, uint64_t name, qeRender::HConstant* out_constant);
        bool     (*m_UniformType)(void* program, uint64_t name, qeGraphics::Type* out_type);
        // Returns false past the last unit, which is what ends the sampler loop in Describe.
        bool     (*m_Sampler)(void* program, uint32_t unit, qeRender::SamplerInfo* out_info);
    };

    // Lambdas without captures, which convert to plain function pointers. Their order has to
    // follow the members of ProgramView.
    const ProgramView MATERIAL_VIEW = {
        [](void* p) { return qeRender::GetMaterialConstantCount((qeRender::HMaterial)p); },
        [](void* p, uint32_t i, uint64_t* n) { return qeRender::GetMaterialConstantNameHash((qeRender::HMaterial)p, i, n); },
        [](void* p, uint64_t n, qeRender::HConstant* c) { return qeRender::GetMaterialConstant((qeRender::HMaterial)p, n, c); },
        [](void* p, uint64_t n, qeGraphics::Type* t) { return qeRender::GetMaterialConstantUniformType((qeRender::HMaterial)p, n, t); },
        [](void* p, uint32_t u, qeRender::SamplerInfo* i) { return qeRender::GetMaterialSamplerInfo((qeRender::HMaterial)p, u, i); },
    };
    const ProgramView COMPUTE_VIEW = {
        [](void* p) { return qeRender::GetComputeProgramConstantCount((qeRender::HComputeProgram)p); },
        [](void* p, uint32_t i, uint64_t* n) { return qeRender::GetComputeProgramConstantNameHash((qeRender::HComputeProgram)p, i, n); },
        [](void* p, uint64_t n, qeRender::HConstant* c) { return qeRender::GetComputeProgramConstant((qeRender::HComputeProgram)p, n, c); },
        [](void* p, uint64_t n, qeGraphics::Type* t) { return qeRender::GetComputeProgramConstantUniformType((qeRender::HComputeProgram)p, n, t); },
        [](void* p, uint32_t u, qeRender::SamplerInfo* i) {
            // Takes two steps where a material takes one: the unit gives a sampler handle, and the
            // handle gives the info.
            return qeRender::GetSamplerInfo(qeRender::GetComputeProgramSampler((qeRender::HComputeProgram)p, u), i);
        },
    };

    // The names these tests use (the test keeps no reverse hashes).
    std::string NameOf(uint64_t hash)
    {
        for (const char* name : { "tint", "tint2", "view_proj", "offset", "spare", "gain", "tex", "detail", "scale", "other", "src",
                                  "/a.texturec", "/b.texturec" })
        {
            // Names are found by hashing the candidates. A name missing from the list comes out as
            // its number, which still compares correctly but is harder to read in a failure, so
            // new names are worth adding.
            if (qeHashString64(name) == hash)
                return name;
        }
        return std::to_string(hash);
    }

    std::string Describe(const ProgramView& view, void* program, TextureResource* const* textures, const uint64_t* paths,
                         const uint64_t* samplers, uint32_t texture_count)
    {
        std::string text;
        // Constants are listed by index, so two programs have to agree in the order of their
        // constants too, not just in the set of them.
        const uint32_t count = view.m_ConstantCount(program);
        for (uint32_t i = 0; i < count; ++i)
        {
            uint64_t name = 0;
            qeRender::HConstant constant = 0;
            qeGraphics::Type type = qeGraphics::TYPE_FLOAT;
            if (!view.m_ConstantName(program, i, &name) || !view.m_Constant(program, name, &constant) || !view.m_UniformType(program, name, &type))
                return "constant " + std::to_string(i) + " unreadable";
            uint32_t n = 0;
            const qeVMath::Vector4* values = qeRender::GetConstantValues(constant, &n);
            // The uniform's type is part of the text, so a value left on a uniform that became a
            // matrix is told apart from the same value on a vector.
            text += "constant " + NameOf(name) + " of a uniform of type " + std::to_string((int)type) + ": " +
                    qeRender::ConstantTypeToString(qeRender::GetConstantType(constant));
            // One group of four for each vector: a vec4 gives one, tint[4] and a mat4 give more.
            for (uint32_t v = 0; v < n; ++v)
                text += " (" + std::to_string(values[v].x) + " " + std::to_string(values[v].y) + " " + std::to_string(values[v].z) + " " +
                        std::to_string(values[v].w) + ")";
            text += "\n";
        }
        qeRender::SamplerInfo info;
        // Goes by unit from 0 until the view has no more samplers, so a sampler too many in one of
        // two programs shows as an extra line.
        for (uint32_t unit = 0; view.m_Sampler(program, unit, &info); ++unit)
        {
            text += "sampler " + std::to_string(unit) + ": " + (info.m_NameHash ? NameOf(info.m_NameHash) : "unnamed") +
                    " wrap " + std::to_string(info.m_UWrap) + std::to_string(info.m_VWrap) + std::to_string(info.m_WWrap) + " filter " +
                    std::to_string(info.m_MinFilter) + std::to_string(info.m_MagFilter) + " anisotropy " + std::to_string(info.m_MaxAnisotropy) + "\n";
        }
        text += "slots " + std::to_string(texture_count) + ":";
        // Looks at all slots and not just the first texture_count, so a leftover behind the count
        // shows up as well.
        for (uint32_t unit = 0; unit < MAX_MATERIAL_TEXTURE_COUNT; ++unit)
        {
            // Writes unit, sampler and path. "0=tex:/a.texturec" is a bound slot,
            // "1=detail:-(none)" one with a sampler name but neither path nor texture. Slots
            // without name and texture are left out.
            if (samplers[unit] || textures[unit])
                text += " " + std::to_string(unit) + "=" + NameOf(samplers[unit]) + ":" + (paths[unit] ? NameOf(paths[unit]) : "-") +
                        (textures[unit] ? "" : "(none)");
        }
        return text + "\n";
    }

    std::string Describe(MaterialResource* r)
    {
        // The overloads for the two record types pick the matching view, so the template
        // ExpectAsFreshLoad can call Describe on either.
        return Describe(MATERIAL_VIEW, r->m_Material, r->m_Textures, r->m_TexturePaths, r->m_SamplerNames, r->m_TextureCount);
    }
    std::string Describe(ComputeProgramResource* r)
    {
        return Describe(COMPUTE_VIEW, r->m_Program, r->m_Textures, r->m_TexturePaths, r->m_SamplerNames, r->m_TextureCount);
    }

    // What the "material" module does for material.set_constants.
    void SetAsAScriptWould(const DescriptionTarget& target, void* owner, ProgramSettings* settings, const char* name,
                           const qeVMath::Vector4& value)
    {
        // Sets the value on the program first, then looks the constant up and records it in the
        // settings. That record is what lets the value return after a program without the constant
        // has been in place.
        target.m_SetConstant(owner, qeHashString64(name), &value, 1);
        qeRender::HConstant constant = 0;
        // The target is recognised by its address, so callers have to pass MATERIAL_TARGET or
        // COMPUTE_TARGET itself and not a copy.
        const bool found = &target == &MATERIAL_TARGET
                               ? qeRender::GetMaterialConstant((qeRender::HMaterial)owner, qeHashString64(name), &constant)
                               : qeRender::GetComputeProgramConstant((qeRender::HComputeProgram)owner, qeHashString64(name), &constant);
        // The current program has to have the constant: a test calls this while a program that
        // reads it is in place.
        ASSERT_TRUE(found);
        RememberScriptConstant(settings, target, owner, qeHashString64(name), constant);
    }

    // Loads `fresh_path` (the same description over a program with the
    // bytes the live one has now) and expects the live one to hold what it
    // holds, but for the script's value `scripted`, where given, instead of
    // the description's `declared`.
    template <typename Resource>
    void ExpectAsFreshLoad(qeResource::HFactory factory, const std::string& fresh_path, const std::string& live, const std::string& declared,
                           const char* scripted)
    {
        Resource* fresh = 0;
        // Takes a path that has not been loaded before; otherwise the factory would return an
        // existing record instead of building one from the file.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(factory, fresh_path.c_str(), (void**)&fresh));
        std::string expected = Describe(fresh);
        // The text has been made by now, so the fresh resource can go. Nothing of it may remain,
        // as TearDown counts the resources.
        qeResource::Release(factory, fresh);
        if (scripted)
        {
            ASSERT_NE(std::string::npos, expected.find(declared));
            // Replaces the first place where the declared value appears, so that value must not
            // belong to an earlier constant. The rest of the text stays, which means the script's
            // value may change nothing else.
            expected.replace(expected.find(declared), declared.size(), scripted);
        }
        EXPECT_EQ(expected, live);
    }

    // A material's program replaced in place by programs that read other
    // constants, a constant of another shape and fewer samplers, and back:
    // after each the material holds what a fresh load of its description
    // over that program holds (constants, samplers, texture slots), and a
    // constant a script set comes back with the program that has it again,
    // but never on a uniform of another type.
    TEST_F(MaterialResourceTest, AProgramRebuiltInPlaceGivesWhatAFreshLoadWould)
    {
        // The fragment shader to put in place and what the script's value is expected to have
        // become afterwards.
        struct Step
        {
            const char* m_Fragment;
            const char* m_Note;
            const char* m_ScriptTint;   // the script's value stands instead of the description's, or null
        };
        // The first four steps leave and return to the original without a script value. The last
        // three do so after the script set "tint": it must not appear on the mat4, and it must
        // return with the original program.
        const Step steps[] = {
            { FRAGMENT_TINT2, "reads tint2, no tex", 0 },
            { FRAGMENT_TINT_ARRAY, "tint[4]", 0 },
            { FRAGMENT_TINT_MATRIX, "tint a mat4", 0 },
            { FRAGMENT, "the original", 0 },
            { FRAGMENT_TINT2, "reads tint2 after the script set tint", 0 },
            { FRAGMENT_TINT_MATRIX, "tint a mat4: not the script's vector", 0 },
            { FRAGMENT, "the original again: the script's", "(0.000000 1.000000 0.000000 1.000000)" },
        };
        // Describes both "tint" and "tint2", although no program here reads both. The unmatched
        // one has to be kept for a later program. The two samplers differ in anisotropy, 4 and 2,
        // so mixed-up settings show in the text.
        const std::string body =
            "fragment_constants { name: \"tint\" type: CONSTANT_TYPE_USER value { x: 1 y: 0 z: 0 w: 1 } }\n"
            "fragment_constants { name: \"tint2\" type: CONSTANT_TYPE_USER value { x: 0 y: 0 z: 1 w: 1 } }\n"
            "vertex_constants { name: \"view_proj\" type: CONSTANT_TYPE_VIEWPROJ }\n" +
            Sampler("tex", "/a.texturec", "max_anisotropy: 4") + Sampler("detail", "/b.texturec", "max_anisotropy: 2");
        WriteProgram("/live.spc", VERTEX, FRAGMENT);
        WriteMaterial("/live.materialc", MaterialText("/live.spc", body));
        MaterialResource* live = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load("/live.materialc", (void**)&live));

        int n = 0;
        for (const Step& step : steps)
        {
            SCOPED_TRACE(step.m_Note);
            // Before the fifth step. The fourth has put FRAGMENT back, so "tint" is a vec4 at this
            // point and can be set.
            if (n == 4)
                SetAsAScriptWould(MATERIAL_TARGET, live->m_Material, live->m_Settings, "tint", qeVMath::Vector4(0, 1, 0, 1));
            WriteProgram("/live.spc", VERTEX, step.m_Fragment);
            // Reloads just the shader program. The material is not reloaded, so it has to bring
            // its constants, samplers and textures in line with the rebuilt program by itself.
            ASSERT_EQ(qeResource::RESULT_OK, Reload("/live.spc"));

            // A new pair of files for each step, so that the comparison is with a program and a
            // material built from nothing.
            const std::string fresh_program = "/fresh" + std::to_string(n) + ".spc";
            const std::string fresh_path = "/fresh" + std::to_string(n++) + ".materialc";
            WriteProgram(fresh_program, VERTEX, step.m_Fragment);
            WriteMaterial(fresh_path, MaterialText(fresh_program, body));
            // The live material is described before the fresh one is loaded, as the text is made
            // for the call. The declared value is that of "tint"; where m_ScriptTint is null, no
            // replacement takes place.
            ExpectAsFreshLoad<MaterialResource>(m_Factory, fresh_path, Describe(live), "(1.000000 0.000000 0.000000 1.000000)", step.m_ScriptTint);
        }
        // Releasing the material also has to let go of textures whose sampler the current or an
        // earlier program lacked.
        qeResource::Release(m_Factory, live);
        EXPECT_EQ(0u, Refs("/a.texturec")) << "a texture kept aside for a later program outlived the material";
    }

    // The same for a compute program: a program without its constant and
    // sampler, and back, with and without a value the script set.
    TEST_F(MaterialResourceTest, AComputeProgramRebuiltInPlaceGivesWhatAFreshLoadWould)
    {
        if (!HasCompute())
            GTEST_SKIP() << "the driver offers no compute shaders";
        // Has neither "scale" nor "src", so the constant and the texture of the description have
        // nothing to attach to while this program is in place.
        const char* without =
            "#version 430\n"
            "layout(local_size_x = 1) in;\n"
            "layout(std430, binding = 0) buffer Data { vec4 values[]; } data;\n"
            "uniform vec4 other;\n"
            "void main() {\n"
            "  data.values[gl_GlobalInvocationID.x] = other;\n"
            "}\n";
        const std::string body = "constants { name: \"scale\" type: CONSTANT_TYPE_USER value { x: 2 y: 3 z: 4 w: 5 } }\n" +
                                 Sampler("src", "/a.texturec");
        Write("/live.spc", "graphics.shader_desc", ComputeProgramText(COMPUTE));
        WriteCompute("/live.computec", "compute_program: \"/live.spc\"\n" + body);
        ComputeProgramResource* live = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load("/live.computec", (void**)&live));

        struct Step
        {
            const char* m_Source;
            bool        m_ScriptSets;   // the script sets "scale" before this step
            const char* m_ScriptScale;  // what stands instead of the description's, or null
        };
        // Away and back without a script value, then away and back with one. The script sets
        // "scale" before the third step, while COMPUTE is in place, and the fourth step expects
        // the sevens and not the description's 2 3 4 5.
        const Step steps[] = {
            { without, false, 0 }, { COMPUTE, false, 0 }, { without, true, 0 },
            { COMPUTE, false, "(7.000000 7.000000 7.000000 7.000000)" },
        };
        int n = 0;
        for (const Step& step : steps)
        {
            SCOPED_TRACE(n);
            if (step.m_ScriptSets)
                SetAsAScriptWould(COMPUTE_TARGET, live->m_Program, live->m_Settings, "scale", qeVMath::Vector4(7));
            Write("/live.spc", "graphics.shader_desc", ComputeProgramText(step.m_Source));
            // As for the material, the compute resource itself is not reloaded; the change reaches
            // it through its program.
            ASSERT_EQ(qeResource::RESULT_OK, Reload("/live.spc"));
            const std::string fresh_program = "/fresh" + std::to_string(n) + ".spc";
            const std::string fresh_path = "/fresh" + std::to_string(n++) + ".computec";
            Write(fresh_program, "graphics.shader_desc", ComputeProgramText(step.m_Source));
            WriteCompute(fresh_path, "compute_program: \"" + fresh_program + "\"\n" + body);
            // Vector4(7) fills the four components, which is why the expected text has four
            // sevens.
            ExpectAsFreshLoad<ComputeProgramResource>(m_Factory, fresh_path, Describe(live), "(2.000000 3.000000 4.000000 5.000000)", step.m_ScriptScale);
        }
        qeResource::Release(m_Factory, live);
    }

    // Passes positions through unchanged, so the vertices are given in clip coordinates and no
    // view or projection has to be set.
    const char* FLAT_VERTEX =
        "#version 330\n"
        "in vec4 position;\n"
        "void main() { gl_Position = position; }\n";

    // The output is the constant alone, so a pixel read back is the material's "tint".
    const char* FLAT_FRAGMENT =
        "#version 330\n"
        "uniform vec4 tint;\n"
        "out vec4 color;\n"
        "void main() { color = tint; }\n";

    // What the dispatch function gets as its user data. Its address goes into the render list, so
    // it has to stay in place until the list has been drawn.
    struct FlatQuad
    {
        qeRender::DrawObject m_Object;
    };

    // Two triangles of `material` over six vertices of `vertices`.
    FlatQuad MakeQuad(qeRender::HMaterial material, qeGraphics::HVertexBuffer vertices)
    {
        FlatQuad quad;
        // Clears the fields that are not set below, textures and constant overrides included, so
        // the draw does not pick up stray values.
        memset((void*)&quad, 0, sizeof(quad));
        quad.m_Object.m_Material = material;
        quad.m_Object.m_VertexBuffers[0] = vertices;
        // The layout comes from the material's program, so the vertex data has to follow its
        // attributes: position alone for the flat shader, position and texcoord0 for the textured
        // one.
        quad.m_Object.m_VertexDeclarations[0] = qeRender::GetMaterialVertexDeclaration(material);
        quad.m_Object.m_PrimitiveType = qeGraphics::PRIMITIVE_TRIANGLES;
        quad.m_Object.m_VertexCount = 6;
        return quad;
    }

    // Render list callback that adds the quad's draw object once for each entry of a batch. The
    // tests submit one entry, so the quad is added once; entries are not looked at, since they
    // stand for the same object.
    void FlatQuadDispatch(const qeRender::DispatchParams& params)
    {
        // The callback is also called for other stages of the list, which have nothing to add
        // here.
        if (params.m_Operation != qeRender::RENDER_LIST_OPERATION_BATCH)
            return;
        for (uint32_t* i = params.m_Begin; i < params.m_End; ++i)
            qeRender::AddToRender(params.m_Context, &((FlatQuad*)params.m_UserData)->m_Object);
    }

    // A material loaded from files draws with the description's constant
    // value, and the render list selects it by the description's tags.
    TEST_F(MaterialResourceTest, LoadedMaterialDrawsWithItsConstantsAndTags)
    {
        WriteProgram("/flat.spc", FLAT_VERTEX, FLAT_FRAGMENT);
        WriteMaterial("/flat.materialc", MaterialText("/flat.spc",
            "tags: \"tile\"\n"
            "fragment_constants { name: \"tint\" type: CONSTANT_TYPE_USER value { x: 0 y: 1 z: 0 w: 1 } }\n"));
        MaterialResource* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load("/flat.materialc", (void**)&resource));
        qeRender::HMaterial material = resource->m_Material;

        // Two triangles in clip coordinates that cover the whole viewport, so the pixel in the
        // middle is certain to be hit.
        const float quad[6][4] = {
            { -1, -1, 0, 1 }, { 1, -1, 0, 1 }, { 1, 1, 0, 1 },
            { -1, -1, 0, 1 }, { 1, 1, 0, 1 }, { -1, 1, 0, 1 },
        };
        qeGraphics::HVertexBuffer vertices = qeGraphics::NewVertexBuffer(m_Context, sizeof(quad), quad, qeGraphics::BUFFER_USAGE_STATIC_DRAW);
        ASSERT_NE(nullptr, vertices);
        FlatQuad flat = MakeQuad(material, vertices);

        struct Case { const char* m_Tag; std::vector<uint8_t> m_Expected; };
        // The same quad is submitted in both cases and just the tag asked for differs, so the
        // second result comes from the selection by tag.
        const Case cases[] = {
            { "tile",  { 0, 255, 0 } },   // drawn with the description's tint
            { "other", { 0, 0, 255 } },   // not selected: the clear colour stays
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Tag);
            // Each case builds its list anew, so entries and dispatch functions of the previous
            // one do not take part.
            qeRender::ResetRenderList(m_Render);
            uint8_t dispatch = qeRender::RegisterRenderDispatchNoVisibility(m_Render, FlatQuadDispatch, &flat);
            qeRender::RenderListEntry* entry = qeRender::AllocRenderListEntries(m_Render, 1);
            // The key from the material's tags is what the predicate is matched against.
            entry->m_TagListKey = qeRender::GetMaterialTagListKey(material);
            entry->m_Dispatch = dispatch;
            qeRender::SubmitRenderListEntries(m_Render, entry, entry + 1);

            // Cleared before use; a single tag is asked for.
            qeRender::Predicate predicate;
            memset(&predicate, 0, sizeof(predicate));
            predicate.m_TagCount = 1;
            predicate.m_Tags[0] = qeHashString64(c.m_Tag);
            qeGraphics::SetViewport(m_Context, 0, 0, 32, 32);
            qeGraphics::DisableState(m_Context, qeGraphics::STATE_DEPTH_TEST);
            qeGraphics::DisableState(m_Context, qeGraphics::STATE_BLEND);
            // Opaque blue, a colour the tint does not contain, so a quad that was not drawn is
            // told from one drawn in the wrong colour.
            qeGraphics::Clear(m_Context, qeGraphics::BUFFER_TYPE_COLOR0_BIT, 0, 0, 255, 255, 1.0f, 0);
            EXPECT_EQ(qeRender::RESULT_OK, qeRender::DrawRenderList(m_Render, &predicate, 0, 0, qeRender::SORT_BACK_TO_FRONT));
            uint8_t bgra[4] = { 0, 0, 0, 0 };
            qeGraphics::ReadPixels(m_Context, 16, 16, 1, 1, bgra, sizeof(bgra));
            // ReadPixels delivers blue first, so the bytes are turned round: the clear colour
            // arrives as 255, 0, 0 and compares as 0, 0, 255.
            EXPECT_EQ(c.m_Expected, (std::vector<uint8_t>{ bgra[2], bgra[1], bgra[0] }));
            // Drops the draw objects added in this round, so they are not drawn again in the next.
            qeRender::ClearRenderObjects(m_Render);
        }
        qeGraphics::DeleteVertexBuffer(vertices);
        qeResource::Release(m_Factory, resource);
    }

    // The same fixture with the engine's own texture type, for tests that look at texels and not
    // just at references.
    class MaterialTextureTest : public MaterialResourceTest
    {
    protected:
        bool RealTextures() override { return true; }

        // A "texturec" file of one 2x2 RGBA level whose texels are all `rgba`.
        void WriteTexture(const std::string& path, const uint8_t rgba[4])
        {
            // Describes a single level without compression: 2 x 2 texels of 4 bytes are the 16
            // bytes given as its size.
            std::string message = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "texture_ydf.proto", "game_system.texture_image",
                "alternatives { width: 2 height: 2 format: IMAGE_FORMAT_RGBA mip_map_offset: 0 mip_map_size: 16 "
                "mip_map_dimensions: 2 mip_map_dimensions: 2 data_size: 16 }");
            ASSERT_FALSE(message.empty());
            // The file starts with the size of the message in four bytes, lowest first: a length
            // of 300 would be written as 2c 01 00 00. The message follows, and then the pixel data
            // it describes.
            const uint32_t length = (uint32_t)message.size();
            std::string bytes;
            for (int i = 0; i < 4; ++i)
                bytes += (char)((length >> (8 * i)) & 0xff);
            bytes += message;
            // Four texels of four bytes, which matches the data_size of 16 in the message.
            for (int i = 0; i < 4; ++i)
                bytes.append((const char*)rgba, 4);
            qeTest::WriteFile(m_Dir / path, bytes);
        }
    };

    const char* TEXTURED_VERTEX =
        "#version 330\n"
        "in vec4 position;\n"
        "in vec2 texcoord0;\n"
        "out vec2 var_texcoord0;\n"
        "void main() { var_texcoord0 = texcoord0; gl_Position = position; }\n";

    const char* TEXTURED_FRAGMENT =
        "#version 330\n"
        "uniform sampler2D tex;\n"
        "uniform vec4 tint;\n"
        "in vec2 var_texcoord0;\n"
        "out vec4 color;\n"
        "void main() { color = texture(tex, var_texcoord0) * tint; }\n";

    // A material whose sampler names a texture file draws a quad textured
    // with it: the texture sits at the sampler's unit of the record.
    TEST_F(MaterialTextureTest, TexturedQuadFromLoadedFiles)
    {
        // Multiplied by the tint (1, 0.5, 1) this gives 200, 100, 100. Red and green start out
        // equal, so the halved green shows that the tint took part as well as the texture.
        const uint8_t texel[4] = { 200, 200, 100, 255 };
        WriteTexture("/orange.texturec", texel);
        WriteProgram("/textured.spc", TEXTURED_VERTEX, TEXTURED_FRAGMENT);
        WriteMaterial("/textured.materialc", MaterialText("/textured.spc",
            "fragment_constants { name: \"tint\" type: CONSTANT_TYPE_USER value { x: 1 y: 0.5 z: 1 w: 1 } }\n" +
            Sampler("tex", "/orange.texturec")));

        MaterialResource* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load("/textured.materialc", (void**)&resource));
        ASSERT_EQ(1u, resource->m_TextureCount);
        ASSERT_NE(nullptr, resource->m_Textures[0]);
        // The record's slot leads to a texture resource, and that one to the graphics handle used
        // for drawing; both have to be there.
        ASSERT_NE(0u, resource->m_Textures[0]->m_Texture);
        EXPECT_EQ(1u, Refs("/orange.texturec"));
        qeRender::HMaterial material = resource->m_Material;

        // Six floats for a vertex, four of position and two of texture coordinates, in the order
        // in which the shader declares its attributes.
        const float quad[6][6] = {
            { -1, -1, 0, 1, 0, 0 }, { 1, -1, 0, 1, 1, 0 }, { 1, 1, 0, 1, 1, 1 },
            { -1, -1, 0, 1, 0, 0 }, { 1, 1, 0, 1, 1, 1 }, { -1, 1, 0, 1, 0, 1 },
        };
        qeGraphics::HVertexBuffer vertices = qeGraphics::NewVertexBuffer(m_Context, sizeof(quad), quad, qeGraphics::BUFFER_USAGE_STATIC_DRAW);
        ASSERT_NE(nullptr, vertices);
        FlatQuad textured = MakeQuad(material, vertices);
        // The record's slots are ordered by sampler unit, and so are the draw object's textures,
        // so they are copied across by index. Empty slots become 0.
        for (uint32_t unit = 0; unit < MAX_MATERIAL_TEXTURE_COUNT; ++unit)
            textured.m_Object.m_Textures[unit] = resource->m_Textures[unit] ? resource->m_Textures[unit]->m_Texture : 0;

        qeRender::ResetRenderList(m_Render);
        uint8_t dispatch = qeRender::RegisterRenderDispatchNoVisibility(m_Render, FlatQuadDispatch, &textured);
        qeRender::RenderListEntry* entry = qeRender::AllocRenderListEntries(m_Render, 1);
        entry->m_Dispatch = dispatch;
        qeRender::SubmitRenderListEntries(m_Render, entry, entry + 1);
        qeGraphics::SetViewport(m_Context, 0, 0, 32, 32);
        qeGraphics::DisableState(m_Context, qeGraphics::STATE_DEPTH_TEST);
        qeGraphics::DisableState(m_Context, qeGraphics::STATE_BLEND);
        qeGraphics::Clear(m_Context, qeGraphics::BUFFER_TYPE_COLOR0_BIT, 0, 0, 255, 255, 1.0f, 0);
        // No predicate is given, so the tags play no part in this draw.
        EXPECT_EQ(qeRender::RESULT_OK, qeRender::DrawRenderList(m_Render, 0, 0, 0, qeRender::SORT_BACK_TO_FRONT));
        uint8_t bgra[4] = { 0, 0, 0, 0 };
        qeGraphics::ReadPixels(m_Context, 16, 16, 1, 1, bgra, sizeof(bgra));
        EXPECT_EQ((std::vector<uint8_t>{ 200, 100, 100 }), (std::vector<uint8_t>{ bgra[2], bgra[1], bgra[0] }));
        qeRender::ClearRenderObjects(m_Render);

        qeGraphics::DeleteVertexBuffer(vertices);
        qeResource::Release(m_Factory, resource);
        // Releasing the material was enough to release the texture, since the test took no
        // reference on it.
        EXPECT_EQ(0u, Refs("/orange.texturec"));
    }

    // Uses no buffers, uniforms or samplers, so it can be dispatched without binding anything
    // first.
    const char* EMPTY_COMPUTE =
        "#version 430\n"
        "layout(local_size_x = 1) in;\n"
        "void main() {}\n";

    // Render prototypes over the same files, with render scripts in a script
    // context of the render context. A reload builds a new object and frees
    // the old one: under ASan a material or compute program the script
    // instance kept is a use after free, a render target a handle that names
    // nothing.
    class RenderResourceReloadTest : public MaterialResourceTest
    {
    protected:
        bool RealTextures() override { return true; }   // render target attachments are textures
        bool UseScriptContext() override { return true; }

        void SetUp() override
        {
            MaterialResourceTest::SetUp();
            // The base SetUp returns early without failing this one, so the factory may be missing
            // here.
            if (IsSkipped() || HasFatalFailure())
                return;
            // The render target type makes its attachments as texture resources in the same
            // factory, which is why "texturec" has to be registered already.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "render_targetc", m_Render, ResRenderTargetPreload,
                                                                 ResRenderTargetCreate, 0, ResRenderTargetDestroy, ResRenderTargetRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "render_scriptc", m_Render, 0, ResRenderScriptCreate, 0,
                                                                 ResRenderScriptDestroy, ResRenderScriptRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "renderc", m_Render, 0, ResRenderPrototypeCreate, 0,
                                                                 ResRenderPrototypeDestroy, ResRenderPrototypeRecreate));
            WriteProgram("/flat.spc", FLAT_VERTEX, FLAT_FRAGMENT);
            WriteMaterial("/flat.materialc", MaterialText("/flat.spc", "tags: \"flat\"\n"));
            // Same program and tag as /flat.materialc but a separate resource. The triangle uses
            // this one, so reloading /flat.materialc replaces what the script enables and not the
            // material the draw object points to.
            WriteMaterial("/other.materialc", MaterialText("/flat.spc", "tags: \"flat\"\n"));
            Write("/empty.spc", "graphics.shader_desc", ComputeProgramText(EMPTY_COMPUTE));
            WriteCompute("/empty.computec", "compute_program: \"/empty.spc\"\n");
            // One attachment of 8 x 8 with no format named, enough to clear and to use as a
            // texture.
            Write("/offscreen.render_targetc", "game_system.render_target_desc", "color_attachments { width: 8 height: 8 }\n");
        }

        void TearDown() override
        {
            // Deleted before the base TearDown, while the graphics context still exists.
            if (m_Vertices)
                qeGraphics::DeleteVertexBuffer(m_Vertices);
            MaterialResourceTest::TearDown();
        }

        void WriteScript(const std::string& path, const std::string& source)
        {
            qeGameObjectYDF::LuaModule module;
            memset((void*)&module, 0, sizeof(module));
            // The message points into `source` and `path` without copying them. That is sufficient
            // because it is encoded before this function returns.
            module.m_Source.m_Script.m_Data = (uint8_t*)source.data();
            module.m_Source.m_Script.m_Count = (uint32_t)source.size();
            module.m_Source.m_Filename = path.c_str();
            qeArray<uint8_t> bytes;
            ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::SaveMessageToArray(&module, bytes));
            qeTest::WriteFile(m_Dir / path, std::string((const char*)bytes.Begin(), bytes.Size()));
        }

        // One frame as the engine runs it: a render list entry of a quad
        // tagged "flat", then the script's update, whose commands run at once.
        qeRender::RenderScriptResult Frame(qeRender::HRenderScriptInstance instance, FlatQuad* quad)
        {
            // Starts from an empty list, so a frame draws the one entry added here.
            qeRender::ResetRenderList(m_Render);
            uint8_t dispatch = qeRender::RegisterRenderDispatchNoVisibility(m_Render, FlatQuadDispatch, quad);
            qeRender::RenderListEntry* entry = qeRender::AllocRenderListEntries(m_Render, 1);
            memset(entry, 0, sizeof(*entry));
            // Takes the tag of the quad's own material, which is what render.draw(self.p) selects
            // by. The material the script enables does not affect the choice.
            entry->m_TagListKey = qeRender::GetMaterialTagListKey(quad->m_Object.m_Material);
            entry->m_Dispatch = dispatch;
            qeRender::SubmitRenderListEntries(m_Render, entry, entry + 1);
            qeRender::RenderScriptResult result = qeRender::UpdateRenderScriptInstance(instance, 1.0f / 60.0f);
            // The draw objects refer to `quad` and its material, so they are dropped before the
            // frame returns.
            qeRender::ClearRenderObjects(m_Render);
            return result;
        }

        // A triangle tagged "flat" in /other.materialc, which stays loaded
        // (*out_other) until the test releases it.
        FlatQuad FlatTriangle(MaterialResource** out_other)
        {
            *out_other = 0;
            // Checked with EXPECT, as a fatal assertion cannot be used in a function that returns
            // a value. The tests look at HasFailure() after the call instead.
            EXPECT_EQ(qeResource::RESULT_OK, Load("/other.materialc", (void**)out_other));
            const float triangle[3][4] = { { -1, -1, 0, 1 }, { 1, -1, 0, 1 }, { 0, 1, 0, 1 } };
            // Kept in the fixture so that TearDown frees it even when a test ends early. The
            // function is meant to be called once per test, since a second call would overwrite
            // the handle.
            m_Vertices = qeGraphics::NewVertexBuffer(m_Context, sizeof(triangle), triangle, qeGraphics::BUFFER_USAGE_STATIC_DRAW);
            EXPECT_NE(nullptr, m_Vertices);
            FlatQuad quad = MakeQuad(*out_other ? (*out_other)->m_Material : 0, m_Vertices);
            // MakeQuad assumes six vertices; this buffer has three.
            quad.m_Object.m_VertexCount = 3;
            return quad;
        }

        // A render prototype whose script runs `update` every frame over the
        // resource `path`, named "res"; its instance, initialised, or null.
        qeRender::HRenderScriptInstance LoadCase(const char* path, const char* update, void** out_prototype)
        {
            // The script and prototype files have the same names for each case. The caller
            // therefore releases the prototype before loading the next one, or the factory would
            // return the one already loaded.
            WriteScript("/case.render_scriptc", std::string("function init(self) self.p = render.predicate({'flat'}) end\n"
                                                            "function update(self, dt) ") + update + " end\n");
            Write("/case.renderc", "render.render_prototype_desc",
                  std::string("script: \"/case.render_scriptc\" render_resources { name: \"res\" path: \"") + path + "\" }\n");
            *out_prototype = 0;
            if (Load("/case.renderc", out_prototype) != qeResource::RESULT_OK)
                return 0;
            // The instance belongs to the prototype, so it may be used as long as the reference in
            // *out_prototype is held.
            qeRender::HRenderScriptInstance instance = ((RenderPrototype*)*out_prototype)->m_Instance;
            EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::InitRenderScriptInstance(instance));
            return instance;
        }

        static std::string Lines(qeTest::LogCapture& log)
        {
            std::string lines;
            // Takes the captured lines out of the log and joins them, so one search covers them
            // and a failure can print the lot.
            for (const std::string& line : log.Take())
                lines += line;
            return lines;
        }

        qeGraphics::HVertexBuffer m_Vertices = 0;
    };

    // What the instance should hold for a resource: what its record holds now.
    uint64_t CurrentValue(qeRender::RenderResourceType kind, void* resource)
    {
        // Brings the three kinds to the 64-bit form in which the script instance reports its
        // resources: the address for a material or compute program, the handle for a render
        // target.
        switch (kind)
        {
        case qeRender::RENDER_RESOURCE_TYPE_MATERIAL: return (uint64_t)(uintptr_t)((MaterialResource*)resource)->m_Material;
        case qeRender::RENDER_RESOURCE_TYPE_COMPUTE:  return (uint64_t)(uintptr_t)((ComputeProgramResource*)resource)->m_Program;
        default:                                      return (uint64_t)((RenderTargetResource*)resource)->m_RenderTarget;
        }
    }

    // Each kind used every frame, and a material or compute program the
    // script set once and left set (the render context then holds it).
    TEST_F(RenderResourceReloadTest, ScriptGoesOnWithTheReloadedResource)
    {
        // The resource to reload, its kind and the body of the script's update function, which
        // refers to the resource as 'res'.
        struct Case
        {
            const char*                  m_What;
            const char*                  m_Path;
            qeRender::RenderResourceType m_Kind;
            const char*                  m_Update;
        };
        // The "left" cases set the object in the first frame and not again, so after the reload
        // the script gives no command that would bring in the new one. The render target is both
        // drawn to and read as a texture in the same update.
        const Case cases[] = {
            { "material", "/flat.materialc", qeRender::RENDER_RESOURCE_TYPE_MATERIAL,
              "render.enable_material('res') render.draw(self.p) render.disable_material()" },
            { "material left enabled", "/flat.materialc", qeRender::RENDER_RESOURCE_TYPE_MATERIAL,
              "if not self.on then render.enable_material('res') self.on = true end render.draw(self.p)" },
            { "compute program", "/empty.computec", qeRender::RENDER_RESOURCE_TYPE_COMPUTE,
              "render.set_compute('res') render.dispatch_compute(1, 1, 1) render.set_compute()" },
            { "compute program left set", "/empty.computec", qeRender::RENDER_RESOURCE_TYPE_COMPUTE,
              "if not self.on then render.set_compute('res') self.on = true end render.dispatch_compute(1, 1, 1)" },
            { "render target", "/offscreen.render_targetc", qeRender::RENDER_RESOURCE_TYPE_RENDER_TARGET,
              "render.set_render_target('res') render.clear({[graphics.BUFFER_TYPE_COLOR0_BIT] = vmath.vector4(0, 1, 1, 1)}) "
              "render.enable_texture('tex', 'res', graphics.BUFFER_TYPE_COLOR0_BIT) render.set_render_target(nil) "
              "render.draw(self.p) render.disable_texture('tex')" },
        };

        MaterialResource* other = 0;
        FlatQuad quad = FlatTriangle(&other);
        // Stops here if the triangle could not be made, since the frames below would draw it.
        ASSERT_FALSE(HasFailure());

        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_What);
            // Leaves out the compute cases alone on a driver without them; the others still run.
            if (c.m_Kind == qeRender::RENDER_RESOURCE_TYPE_COMPUTE && !HasCompute())
                continue;
            qeTest::LogCapture log;
            void* loaded = 0;
            qeRender::HRenderScriptInstance instance = LoadCase(c.m_Path, c.m_Update, &loaded);
            ASSERT_NE(nullptr, instance);
            void* resource = 0;
            // A second reference next to the prototype's. It gives the test the record to read the
            // values from, and the record keeps its address over the reload.
            ASSERT_EQ(qeResource::RESULT_OK, Load(c.m_Path, &resource));
            // A frame before the reload, so the old object has been in use; in the "left" cases it
            // is still set when the reload comes.
            EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, Frame(instance, &quad));

            const uint64_t before = CurrentValue(c.m_Kind, resource);
            // The file has not changed. Reloading it still makes a new object, which the check of
            // `before` and `after` confirms.
            ASSERT_EQ(qeResource::RESULT_OK, Reload(c.m_Path));
            const uint64_t after = CurrentValue(c.m_Kind, resource);
            EXPECT_NE(before, after) << "the reload made no new object: the case shows nothing";
            uint64_t value = 0;
            EXPECT_EQ(c.m_Kind, qeRender::GetRenderScriptInstanceRenderResource(instance, qeHashString64("res"), &value));
            // The instance has to hold the new object's value as soon as the reload has returned,
            // before another frame is run.
            EXPECT_EQ(after, value);

            // The first of these frames meets the replaced object; the second shows that the state
            // left behind by it works as well.
            for (int frame = 0; frame < 2; ++frame)
                EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, Frame(instance, &quad));
            const std::string lines = Lines(log);
            // A command that fails on an old object may not change the update's result, so the log
            // is searched too.
            EXPECT_EQ(std::string::npos, lines.find("ERROR:")) << lines;

            qeResource::Release(m_Factory, resource);
            // Lets go of the prototype and with it of the resource, so the next case loads its own
            // from rewritten files.
            qeResource::Release(m_Factory, loaded);
        }
        qeResource::Release(m_Factory, other);
    }

    // What the render script's reload() reloads: a resource the test names.
    qeResource::HFactory g_ReloadFactory = 0;
    // Globals, because the Lua function below is a plain C function that gets nothing but the Lua
    // state. The test sets both before a script can call it.
    std::string          g_ReloadPath;

    // Runs in the middle of the script's update. It returns no values to Lua; a reload that goes
    // wrong would be noticed through the log, which the test searches for errors.
    int ReloadFromScript(lua_State*)
    {
        qeResource::ReloadResource(g_ReloadFactory, g_ReloadPath.c_str(), 0);
        return 0;
    }

    // The script replaces what it draws with between the command that makes
    // it current and the draw (here by a reload, which builds a new object
    // and lets go of the old one): the queued commands stand on the old
    // object, which must stay alive until the frame's draw is done. Under
    // ASan a material or compute program freed at once is a use after free
    // in the command run; a render target freed at once a handle that names
    // nothing ("names no live ...").
    // A render target file whose buffers nothing could draw into (damaged
    // bytes can leave a colour attachment without height) is refused on
    // load, naming the file, and refused as a replacement: the old render
    // target, its attachment texture and what it draws stay; no incomplete
    // framebuffer is ever made or bound.
    TEST_F(RenderResourceReloadTest, RenderTargetsNothingCanDrawIntoAreRefused)
    {
        struct Case
        {
            const char* m_What;
            const char* m_Text;
        };
        // In the last row the colour attachment is fine and the depth attachment is not, so a
        // texture may already exist when the target is refused. Nothing of it may stay behind.
        const Case cases[] = {
            { "a colour attachment of no height", "color_attachments { width: 16 format: IMAGE_FORMAT_RGBA }\n" },
            { "a colour attachment of no width", "color_attachments { height: 16 }\n" },
            { "a colour attachment in a compressed format", "color_attachments { width: 16 height: 16 format: IMAGE_FORMAT_RGB_ETC1 }\n" },
            { "a depth attachment wider than any texture", "color_attachments { width: 8 height: 8 }\n"
                                                           "depth_stencil_attachment { width: 65535 height: 8 }\n" },
        };
        const uint64_t live_path = qeHashString64("/offscreen.render_targetc");
        RenderTargetResource* target = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load("/offscreen.render_targetc", (void**)&target));
        const qeGraphics::HRenderTarget live = target->m_RenderTarget;
        // The attachment is a texture resource of its own that others can hold, so the resource
        // and the texture inside it are both remembered for the comparison.
        TextureResource* colour = target->m_ColorAttachmentResources[0];
        ASSERT_NE(nullptr, colour);
        const qeGraphics::HTexture colour_texture = colour->m_Texture;

        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_What);
            Write("/bad.render_targetc", "game_system.render_target_desc", c.m_Text);
            // The encoded bytes are read back, so that exactly what was refused as a file can be
            // offered as a replacement for the live target.
            const std::string bytes = qeTest::ReadFile(m_Dir / "bad.render_targetc");
            qeTest::LogCapture log;
            void* loaded = 0;
            EXPECT_NE(qeResource::RESULT_OK, Load("/bad.render_targetc", &loaded));
            EXPECT_EQ(nullptr, loaded);
            // An attachment is registered under the target's path with "_color_0.texturec" added,
            // so this asks whether the refused target left one in the factory.
            EXPECT_EQ(0u, Refs("/bad.render_targetc_color_0.texturec")) << "no attachment texture is left behind";
            // Replaces the resource from memory. The file of the live target is not touched, so
            // each case starts from the same good target.
            EXPECT_NE(qeResource::RESULT_OK, qeResource::SetResource(m_Factory, live_path, bytes.data(), (uint32_t)bytes.size()));
            // The target's handle, the attachment's resource and the texture in it are compared
            // one by one, since a refused replacement could have exchanged one of them and not the
            // others.
            EXPECT_EQ(live, target->m_RenderTarget);
            EXPECT_EQ(colour, target->m_ColorAttachmentResources[0]);
            EXPECT_EQ(colour_texture, colour->m_Texture);
            const std::string lines = Lines(log);
            EXPECT_NE(std::string::npos, lines.find("Unable to create render target '/bad.render_targetc'")) << lines;
            // The same bytes fail twice under two names: as a new file and as the replacement.
            // Each line has to name its own target.
            EXPECT_NE(std::string::npos, lines.find("Unable to create render target '/offscreen.render_targetc'")) << lines;
            EXPECT_EQ(std::string::npos, lines.find("gl error")) << lines;
        }

        // The old render target still takes what is drawn into it.
        qeGraphics::RenderTargetOptions options = { 0, qeGraphics::CUBEMAP_FACE_POSITIVE_X };
        qeGraphics::SetRenderTarget(m_Context, live, options);
        qeGraphics::SetViewport(m_Context, 0, 0, 8, 8);
        // Clears the target through the handle remembered at the start to 0, 255, 255, a colour
        // that differs in red from the other channels.
        qeGraphics::Clear(m_Context, qeGraphics::BUFFER_TYPE_COLOR0_BIT, 0, 255, 255, 255, 1.0f, 0);
        // Unbinds the target before its texture is read.
        qeGraphics::SetRenderTarget(m_Context, 0, options);
        // The target is 8 x 8, so (7, 7) is its last texel and shows that the clear reached the
        // far corner.
        EXPECT_EQ("0,255,255,255", ReadTexel(colour_texture, 7, 7));
        qeResource::Release(m_Factory, target);
    }

    // Runs each script for several frames, with a reload inside the update. A failure shows as an
    // error line in the log or, for freed memory, under ASan.
    TEST_F(RenderResourceReloadTest, ReplacedBetweenItsCommandAndTheDraw)
    {
        struct Case
        {
            const char* m_What;
            const char* m_Path;
            bool        m_Compute;
            const char* m_Update;
        };
        // reload() stands between the command that takes 'res' and the one that draws, clears or
        // dispatches with it. In the "left enabled" case the material set in the first frame is
        // replaced again in the later ones, without a new command.
        const Case cases[] = {
            { "material", "/flat.materialc", false,
              "render.enable_material('res') reload() render.draw(self.p) render.disable_material()" },
            { "material left enabled", "/flat.materialc", false,
              "if not self.on then render.enable_material('res') self.on = true end reload() render.draw(self.p)" },
            { "compute program", "/empty.computec", true,
              "render.set_compute('res') reload() render.dispatch_compute(1, 1, 1) render.set_compute()" },
            { "render target", "/offscreen.render_targetc", false,
              "render.set_render_target('res') reload() render.clear({[graphics.BUFFER_TYPE_COLOR0_BIT] = vmath.vector4(0, 1, 1, 1)}) "
              "render.enable_texture('tex', 'res', graphics.BUFFER_TYPE_COLOR0_BIT) render.set_render_target(nil) "
              "render.draw(self.p) render.disable_texture('tex')" },
        };
        // Makes reload() a global of the state the render scripts run in, so it has to be
        // registered before their update is called.
        lua_register(qeScript::GetLuaState(m_Script), "reload", ReloadFromScript);
        g_ReloadFactory = m_Factory;

        MaterialResource* other = 0;
        FlatQuad quad = FlatTriangle(&other);
        ASSERT_FALSE(HasFailure());

        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_What);
            if (c.m_Compute && !HasCompute())
                continue;
            // Names the resource for reload(); set before the first frame of the case runs.
            g_ReloadPath = c.m_Path;
            qeTest::LogCapture log;
            void* loaded = 0;
            qeRender::HRenderScriptInstance instance = LoadCase(c.m_Path, c.m_Update, &loaded);
            ASSERT_NE(nullptr, instance);
            // In the second and third frame the object being replaced is itself the product of an
            // earlier reload, so letting go of the old ones is repeated and not tried just once.
            for (int frame = 0; frame < 3; ++frame)
                EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, Frame(instance, &quad));
            const std::string lines = Lines(log);
            EXPECT_EQ(std::string::npos, lines.find("ERROR:")) << lines;
            qeResource::Release(m_Factory, loaded);
        }
        qeResource::Release(m_Factory, other);
    }
}
