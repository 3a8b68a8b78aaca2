// Materials made from programs linked by the real driver (Mesa under Xvfb):
// attributes and their declarations, constants, samplers, tags, and the
// light buffer the material's program declares, read back from the GPU.
#include <gtest/gtest.h>

#include "test_render_window.h"

#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_adapter.h>
#include <qesdk/platform/window.h>
#include <qesdk/render/material.h>
#include <qesdk/render/render.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/ylib/hash.h>
#include <qetest/display.h>
#include <qetest/log_capture.h>

#include "graphics/graphics_private.h"
#include "graphics/opengl/graphics_opengl_private.h"
#include "graphics/opengl/graphics_opengl_program.h"
#include "render/render_material_private.h"
#include "render/render_private.h"

using namespace qeGraphics;
using namespace qeRender;

namespace
{
    // A shader description built in memory; owns every string and list.
    class DescBuilder
    {
    public:
        // Fields that no method sets stay zero, so lists outside the four that Get fills are
        // empty.
        DescBuilder() { memset(&m_Desc, 0, sizeof(m_Desc)); }

        // Adds one GLSL 3.30 stage. The source is copied, so the caller's text may go away
        // afterwards, as the edited vertex string in the rebuild test could.
        DescBuilder& Shader(uint32_t stage, const char* source)
        {
            qeGraphicsYDF::Shader shader;
            memset(&shader, 0, sizeof(shader));
            shader.m_ShaderType = (qeGraphicsYDF::ShaderStage) stage;
            shader.m_Language = qeGraphicsYDF::LANGUAGE_GLSL_SM330;
            const char* text = Keep(source);
            shader.m_Source.m_Data = (uint8_t*) text;
            // The length leaves out the terminating zero.
            shader.m_Source.m_Count = (uint32_t) strlen(text);
            m_Shaders.push_back(shader);
            return *this;
        }

        // A structure type; member type < 0 is -(type index + 1). Returns its index.
        int32_t Type(const char* name, const std::vector<std::pair<const char*, int32_t>>& members, const std::vector<uint32_t>& counts = {})
        {
            // Builds the member list apart from the type record. The block type shows the
            // encoding: { "lights", -(light + 1) } with light = 0 passes -1, and the counts { 1, 2
            // } make it an array of two.
            std::vector<qeGraphicsYDF::ResourceMember> list;
            for (size_t i = 0; i < members.size(); ++i)
            {
                qeGraphicsYDF::ResourceMember member;
                memset(&member, 0, sizeof(member));
                member.m_Name = Keep(members[i].first);
                member.m_NameHash = qeHashString64(members[i].first);
                memset(&member.m_Type, 0, sizeof(member.m_Type));
                // -1 decodes to -(-1) - 1 = 0, the first type. The shift by one is needed because
                // type index 0 has no negative form and would read as a shader type.
                if (members[i].second < 0)
                {
                    member.m_Type.m_Type.m_TypeIndex = -members[i].second - 1;
                    // m_Selected tells which of the two fields is set: 2 for a type index, as
                    // here, and 1 for a shader type in the other branch.
                    member.m_Type.m_Type.m_Selected = 2;
                    member.m_Type.m_UseTypeIndex = true;
                }
                else
                {
                    member.m_Type.m_Type.m_ShaderType = (qeGraphicsYDF::ShaderDataType) members[i].second;
                    member.m_Type.m_Type.m_Selected = 1;
                }
                // Members past the end of counts are single elements, so a type without arrays can
                // leave counts out.
                member.m_ElementCount = i < counts.size() ? counts[i] : 1;
                list.push_back(member);
            }
            // Pushed in step with m_Types, so one index finds both the type and its members. Get
            // joins them through pointers once the lists are final.
            m_Members.push_back(list);
            qeGraphicsYDF::ResourceTypeInfo info;
            memset(&info, 0, sizeof(info));
            info.m_Name = Keep(name);
            info.m_NameHash = qeHashString64(name);
            m_Types.push_back(info);
            // The index of the type just pushed, which callers pass to UniformBuffer or encode as
            // a member type.
            return (int32_t) m_Types.size() - 1;
        }

        // Adds a block whose layout is the structure at type_index, so Type has to be called
        // first. The size is the whole block's, in bytes.
        DescBuilder& UniformBuffer(const char* name, int32_t type_index, uint32_t set, uint32_t binding, uint32_t size)
        {
            // Add returns the stored element, not a copy, so the type set here lands in the list.
            qeGraphicsYDF::ResourceBinding& res = Add(m_UniformBuffers, name, set, binding, size);
            res.m_Type.m_Type.m_TypeIndex = type_index;
            res.m_Type.m_Type.m_Selected = 2;
            res.m_Type.m_UseTypeIndex = true;
            return *this;
        }

        // Adds a sampler. It has no block, hence size 0, and its type is a plain shader type
        // instead of a structure index.
        DescBuilder& Texture(const char* name, uint32_t set, uint32_t binding, int32_t shader_type)
        {
            qeGraphicsYDF::ResourceBinding& res = Add(m_Textures, name, set, binding, 0);
            res.m_Type.m_Type.m_ShaderType = (qeGraphicsYDF::ShaderDataType) shader_type;
            res.m_Type.m_Type.m_Selected = 1;
            return *this;
        }

        // Finishes the description and returns a pointer into this builder, so the builder has to
        // outlive every use of the result. It is called last: items added afterwards are not in
        // the returned lists until Get runs again.
        ShaderDesc* Get()
        {
            for (size_t i = 0; i < m_Types.size(); ++i)
            {
                // The member pointers are set before the types are copied into m_TypeStore below,
                // because the copies take over whatever pointers the originals hold at that
                // moment.
                m_Types[i].m_Members.m_Elements = m_Members[i].data();
                m_Types[i].m_Members.m_Count = (uint32_t) m_Members[i].size();
            }
            // Each call to Get keeps another copy of these two names, so pointers from an earlier
            // call stay valid too.
            m_Desc.m_VertexProgram = Keep("material.vp");
            m_Desc.m_FragmentProgram = Keep("material.fp");
            Point(m_Desc.m_Shaders, m_Shaders, m_ShaderStore);
            // The index of a type is its position in this list, and copying keeps the order, so
            // the indices handed out by Type still hold.
            Point(m_Desc.m_Reflection.m_Types, m_Types, m_TypeStore);
            Point(m_Desc.m_Reflection.m_UniformBuffers, m_UniformBuffers, m_UniformBufferStore);
            Point(m_Desc.m_Reflection.m_Textures, m_Textures, m_TextureStore);
            return &m_Desc;
        }

    private:
        // Copies a string into the builder and returns a pointer that lasts as long as the
        // builder. This relies on the deque: push_back does not move its elements, while a growing
        // vector would move short strings and leave their c_str() pointers dangling.
        const char* Keep(const char* text)
        {
            m_Strings.push_back(text);
            return m_Strings.back().c_str();
        }

        // The common part of UniformBuffer and Texture: one element, visible with the same stage
        // flags, and named by both text and hash. The caller sets the type on the returned
        // reference.
        qeGraphicsYDF::ResourceBinding& Add(std::deque<qeGraphicsYDF::ResourceBinding>& list, const char* name, uint32_t set, uint32_t binding, uint32_t size)
        {
            qeGraphicsYDF::ResourceBinding res;
            memset(&res, 0, sizeof(res));
            res.m_Name = Keep(name);
            res.m_NameHash = qeHashString64(name);
            res.m_Set = set;
            res.m_Binding = binding;
            res.m_StageFlags = 3;
            res.m_ElementCount = 1;
            res.m_Bindinginfo.m_BlockSize = size;
            res.m_Bindinginfo.m_Selected = 12;
            list.push_back(res);
            // Later push_back calls on a deque leave references to its elements valid.
            return list.back();
        }

        // Copies a list into contiguous storage and points the description at it. A deque can't be
        // handed over directly, since its elements are not one block of memory. An empty list
        // gives a count of 0.
        template <typename T, typename C>
        static void Point(qeYDF::Repeated<T>& repeated, const C& list, std::vector<T>& storage)
        {
            storage.assign(list.begin(), list.end());
            repeated.m_Elements = storage.data();
            repeated.m_Count = (uint32_t) storage.size();
        }
        // Holds pointers into the members below, so a copied builder would still point at the
        // strings and lists of the one it was copied from.
        ShaderDesc m_Desc;
        // Backs every name and source text. It has to stay a deque, see Keep.
        std::deque<std::string> m_Strings;
        // The first of each such pair grows as items are added, and the store is the contiguous
        // copy that Get fills and m_Desc points to.
        std::vector<qeGraphicsYDF::Shader> m_Shaders, m_ShaderStore;
        // The members of m_Types[i] are in m_Members[i].
        std::vector<std::vector<qeGraphicsYDF::ResourceMember>> m_Members;
        std::vector<qeGraphicsYDF::ResourceTypeInfo> m_Types, m_TypeStore;
        std::deque<qeGraphicsYDF::ResourceBinding> m_UniformBuffers, m_Textures;
        std::vector<qeGraphicsYDF::ResourceBinding> m_UniformBufferStore, m_TextureStore;
    };

    // Every input and uniform is used in the result, because the linker may drop unused ones and
    // the tests count them. Both stages declare tint, which is a single uniform of the linked
    // program.
    const char* VERTEX =
        "#version 330\n"
        "in vec4 position;\n"
        "in vec2 texcoord0;\n"
        "in vec4 color;\n"
        "in mat4 mtx_world;\n"
        "uniform mat4 view_proj;\n"
        "uniform vec4 tint;\n"
        "out vec2 var_texcoord0;\n"
        "out vec4 var_color;\n"
        "void main() {\n"
        "  var_texcoord0 = texcoord0;\n"
        "  var_color = color * tint;\n"
        "  gl_Position = view_proj * mtx_world * position;\n"
        "}\n";

    // Samples both textures and reads the light block, so that these stay active after linking.
    // The block is one vec4 and two lights of four vec4 each: 16 + 2 * 64 = 144 bytes.
    const char* FRAGMENT =
        "#version 330\n"
        "struct Light { vec4 position; vec4 color; vec4 direction_range; vec4 params; };\n"
        "uniform LightBuffer { vec4 light_info; Light lights[2]; };\n"
        "uniform sampler2D tex;\n"
        "uniform sampler2DArray layers;\n"
        "uniform vec4 tint;\n"
        "in vec2 var_texcoord0;\n"
        "in vec4 var_color;\n"
        "out vec4 _QEENGINE_GENERATED_gl_FragColor_0;\n"
        "void main() {\n"
        "  vec4 c = texture(tex, var_texcoord0) + texture(layers, vec3(var_texcoord0, 0.0));\n"
        "  _QEENGINE_GENERATED_gl_FragColor_0 = c * var_color * tint + light_info + lights[0].color + lights[1].params;\n"
        "}\n";

    // Adds to the window fixture room for lights and one program, which TearDown deletes.
    // Materials belong to the tests, which delete them before the program goes.
    class MaterialWindowTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        void SetUp() override
        {
            qeRenderTest::RenderWindowTest::SetUp();
            // A skip or fatal failure in the base returns from the base's SetUp only, so without
            // this check the next line would run with no usable render context.
            if (IsSkipped() || HasFatalFailure())
                return;
            // Room for four lights, although the shader's block declares two. The light test sees
            // this in the size of the buffer.
            InitializeLights(m_Render, 4);
        }

        void TearDown() override
        {
            // The program goes before the base tears down the context it was made in. It is 0 if
            // the test was skipped, failed early or deleted the program itself.
            if (m_Program)
                DeleteProgram(m_Context, m_Program);
            qeRenderTest::RenderWindowTest::TearDown();
        }

        // The stages with the light block and the fragment's samplers (name
        // and shader type, bound from 2 on) as the content tool reflects them.
        static ShaderDesc* Describe(DescBuilder& b, const char* vertex, const char* fragment,
                                    const std::vector<std::pair<const char*, int32_t>>& samplers)
        {
            // The stages are added as vertex, then fragment.
            b.Shader(qeGraphicsYDF::SHADER_TYPE_VERTEX, vertex).Shader(qeGraphicsYDF::SHADER_TYPE_FRAGMENT, fragment);
            const int32_t vec4 = qeGraphicsYDF::SHADER_TYPE_VEC4;
            // The first type of a fresh builder, so its index is 0 and -(light + 1) below is -1.
            const int32_t light = b.Type("Light", { { "position", vec4 }, { "color", vec4 }, { "direction_range", vec4 }, { "params", vec4 } });
            const int32_t block = b.Type("LightBuffer", { { "light_info", vec4 }, { "lights", -(light + 1) } }, { 1, 2 });
            // Confirms that b was empty on entry: the light is type 0 and the block type 1.
            EXPECT_EQ(block, 1);
            // Set 0, binding 1 and 144 bytes. The tests look for this set and binding again in the
            // material and in the bound buffer.
            b.UniformBuffer("LightBuffer", block, 0, 1, 16 + 64 * 2);
            for (size_t i = 0; i < samplers.size(); ++i)
                b.Texture(samplers[i].first, 0, 2 + (uint32_t) i, samplers[i].second);
            // The result points into b, so the caller keeps b alive while using it.
            return b.Get();
        }

        // Links the given vertex shader with FRAGMENT and stores the program for TearDown. A
        // program already in m_Program has to be deleted first, or its handle is lost. On failure
        // the driver's message is reported and null returned, which callers stop on with
        // ASSERT_NE.
        HProgram Link(const char* vertex = VERTEX)
        {
            // This builder, and with it the description, ends with the function.
            DescBuilder b;
            ShaderDesc* desc = Describe(b, vertex, FRAGMENT, { { "tex", qeGraphicsYDF::SHADER_TYPE_SAMPLER2D },
                                                               { "layers", qeGraphicsYDF::SHADER_TYPE_SAMPLER2D_ARRAY } });
            char error[2048] = "";
            m_Program = NewProgram(m_Context, desc, error, sizeof(error));
            EXPECT_NE(m_Program, nullptr) << error;
            return m_Program;
        }

        // The bytes of a uniform buffer as the GPU holds them.
        std::vector<uint8_t> ReadUniformBuffer(HUniformBuffer buffer, uint32_t size)
        {
            // The fixture's context is the OpenGL one, so the handle can be read as that adapter's
            // record.
            OpenGLUniformBuffer* record = (OpenGLUniformBuffer*) buffer;
            // Filled with 0xee so that, if mapping fails, the result is a recognisable pattern
            // that matches none of the expected values.
            std::vector<uint8_t> bytes(size, 0xee);
            g_GL.m_BindBuffer(GL_UNIFORM_BUFFER, OpenGLGetGLName((OpenGLContext*) m_Context, record->m_NameIndex));
            // Mapping reads the buffer object itself, not a copy kept by the engine, so the tests
            // see what was really uploaded.
            const void* data = g_GL.m_MapBuffer(GL_UNIFORM_BUFFER, GL_READ_ONLY);
            if (data)
                memcpy(bytes.data(), data, size);
            g_GL.m_UnmapBuffer(GL_UNIFORM_BUFFER);
            // Leaves no buffer bound to the target.
            g_GL.m_BindBuffer(GL_UNIFORM_BUFFER, 0);
            return bytes;
        }

        // Owned by the fixture, and 0 while there is nothing to delete.
        HProgram            m_Program = 0;
    };

    TEST_F(MaterialWindowTest, MaterialFromALinkedProgram)
    {
        ASSERT_NE(Link(), nullptr);
        HMaterial material = NewMaterial(m_Render, m_Program);
        ASSERT_NE(material, nullptr);
        // A missing program gives no material instead of one without uniforms.
        EXPECT_EQ(NewMaterial(m_Render, 0), nullptr);
        EXPECT_EQ(GetMaterialProgram(material), m_Program);
        EXPECT_EQ(GetMaterialVertexSpace(material), 1u);

        // Attributes: semantics by name, zero defaults, float data.
        const VertexAttribute* attributes = 0;
        uint32_t count = 0;
        GetMaterialAttributes(material, &attributes, &count);
        ASSERT_EQ(count, 4u);
        struct Expect { const char* m_Name; uint32_t m_Semantic; uint32_t m_Space; uint32_t m_Vector; uint32_t m_Elements; uint32_t m_Step; };
        // What reflection alone gives, before any override. The matrix counts as one attribute of
        // 16 elements, and with instancing supported it is the one that advances per instance.
        const Expect expected[] = {
            { "position",  SEMANTIC_TYPE_POSITION,     COORDINATE_SPACE_DEFAULT, 4, 4,  VERTEX_STEP_FUNCTION_VERTEX },
            { "texcoord0", SEMANTIC_TYPE_TEXCOORD,     COORDINATE_SPACE_LOCAL,   2, 2,  VERTEX_STEP_FUNCTION_VERTEX },
            { "color",     SEMANTIC_TYPE_COLOR,        COORDINATE_SPACE_LOCAL,   4, 4,  VERTEX_STEP_FUNCTION_VERTEX },
            { "mtx_world", SEMANTIC_TYPE_WORLD_MATRIX, COORDINATE_SPACE_WORLD,   7, 16, VERTEX_STEP_FUNCTION_INSTANCE },
        };
        // Sums the elements to check the size of the shared value store: 4 + 2 + 4 + 16 = 26.
        uint32_t total_elements = 0;
        for (const Expect& e : expected)
        {
            SCOPED_TRACE(e.m_Name);
            // Looked up by name, because the order of the linked attributes is the driver's
            // choice.
            const uint8_t index = GetMaterialAttributeIndex(material, qeHashString64(e.m_Name));
            // Also catches an unknown name, whose index is 255.
            ASSERT_LT(index, count);
            const VertexAttribute& a = attributes[index];
            EXPECT_EQ(a.m_SemanticType, e.m_Semantic);
            EXPECT_EQ(a.m_CoordinateSpace, e.m_Space);
            EXPECT_EQ(a.m_VectorType, e.m_Vector);
            EXPECT_EQ(a.m_ValueVectorType, e.m_Vector);
            EXPECT_EQ(a.m_ElementCount, e.m_Elements);
            EXPECT_EQ(a.m_DataType, (uint32_t) VertexAttribute::DATA_TYPE_FLOAT);
            EXPECT_EQ(a.m_StepFunction, e.m_Step);
            const uint8_t* values = 0;
            uint32_t size = 0;
            GetMaterialAttributeValues(material, index, &values, &size);
            // Four bytes for each float: 8 for texcoord0 and 64 for the matrix.
            EXPECT_EQ(size, e.m_Elements * 4);
            for (uint32_t i = 0; i < size; ++i)
                EXPECT_EQ(values[i], 0);
            total_elements += e.m_Elements;
        }
        // 26 floats make 104 bytes, so the attributes' values are packed without gaps.
        EXPECT_EQ(material->m_MaterialAttributeValues.Size(), total_elements * 4);
        EXPECT_EQ(GetMaterialAttributeIndex(material, qeHashString64("normal")), 255);

        // Declarations: all attributes, and the per-vertex/per-instance split.
        ASSERT_TRUE(IsContextFeatureSupported(m_Context, CONTEXT_FEATURE_INSTANCING));
        // The split checked below exists only with instancing. WithoutInstancingNothingIsSplit
        // covers the other case.
        HVertexDeclaration all = GetMaterialVertexDeclaration(material);
        HVertexDeclaration per_vertex = GetMaterialVertexDeclarationForStep(material, VERTEX_STEP_FUNCTION_VERTEX);
        HVertexDeclaration per_instance = GetMaterialVertexDeclarationForStep(material, VERTEX_STEP_FUNCTION_INSTANCE);
        ASSERT_NE(per_instance, nullptr);
        EXPECT_NE(per_vertex, all);
        // The full stride is 104 bytes, and the two parts, 40 per vertex and 64 per instance, add
        // up to it.
        EXPECT_EQ(GetVertexDeclarationStride(all), (4 + 2 + 4 + 16) * 4u);
        EXPECT_EQ(GetVertexDeclarationStride(per_vertex), (4 + 2 + 4) * 4u);
        EXPECT_EQ(GetVertexDeclarationStride(per_instance), 16 * 4u);
        // The matrix is the sole stream of its declaration and so starts at 0. A stream that a
        // declaration lacks has the offset 0xffffffff.
        EXPECT_EQ(GetVertexStreamOffset(per_instance, qeHashString64("mtx_world")), 0u);
        EXPECT_EQ(GetVertexStreamOffset(per_vertex, qeHashString64("mtx_world")), 0xffffffffu);
        // Position in default space adds no bit; texcoord, colour, world matrix do.
        EXPECT_EQ(GetMaterialVertexAttributeMask(material), 0x20u | 0x10u | 0x80u);

        // Constants: the plain uniforms and the light block's members.
        Constant* constant = 0;
        ASSERT_TRUE(GetMaterialConstant(material, qeHashString64("view_proj"), &constant));
        // A mat4 uniform starts as a user matrix and a vec4 as a user vector, until the owner
        // chooses another type.
        EXPECT_EQ(GetConstantType(constant), CONSTANT_TYPE_USER_MATRIX4);
        uint32_t values = 0;
        GetConstantValues(constant, &values);
        // Values are counted in vectors, so one matrix is four.
        EXPECT_EQ(values, 4u);
        ASSERT_TRUE(GetMaterialConstant(material, qeHashString64("tint"), &constant));
        EXPECT_EQ(GetConstantType(constant), CONSTANT_TYPE_USER);
        // The constant, the material and the program have to agree on the location, since uploads
        // go where the constant says.
        EXPECT_EQ((HUniformLocation) GetConstantLocation(constant), GetUniformLocation(m_Program, "tint"));
        EXPECT_EQ(GetMaterialUniformLocation(material, qeHashString64("tint")), GetUniformLocation(m_Program, "tint"));
        EXPECT_EQ(GetMaterialUniformLocation(material, qeHashString64("nothing")), INVALID_UNIFORM_LOCATION);

        uint64_t id = 0, element_ids[4] = { 0, 0, 0, 0 };
        // Starts at 7, which is neither of the answers expected below, so a call that leaves it
        // unwritten is noticed.
        int32_t element = 7;
        uint16_t value_count = 0;
        // The name of one component finds the whole constant: "tint.y" gives the id of "tint",
        // element 1 and a single value.
        ASSERT_TRUE(GetMaterialConstantInfo(material, qeHashString64("tint.y"), &id, element_ids, &element, &value_count));
        EXPECT_EQ(id, qeHashString64("tint"));
        EXPECT_EQ(element, 1);
        EXPECT_EQ(value_count, 1u);
        ASSERT_TRUE(GetMaterialConstantInfo(material, qeHashString64("tint"), &id, element_ids, &element, &value_count));
        // The name of the whole constant gives -1, which sets it apart from element 0, its x.
        EXPECT_EQ(element, -1);
        // The hashes of the component names come in the order x, y, z, w, so index 2 is z.
        EXPECT_EQ(element_ids[2], qeHashString64("tint.z"));
        // A zero hash is not a name and finds nothing.
        EXPECT_FALSE(GetMaterialConstantInfo(material, 0, &id, element_ids, &element, &value_count));

        const qeVMath::Vector4 half(0.5f, 0.5f, 0.5f, 1.0f);
        SetMaterialConstant(material, qeHashString64("tint"), &half, 1);
        // The constant is fetched again after the change, so the value is read from the material
        // and not through an older pointer.
        ASSERT_TRUE(GetMaterialConstant(material, qeHashString64("tint"), &constant));
        EXPECT_EQ(GetConstantValues(constant, &values)[0].x, 0.5f);

        // Samplers: in the program's order, named by the caller.
        ASSERT_EQ(GetMaterialSamplerCount(material), 2u);
        const uint64_t tex = qeHashString64("tex"), layers = qeHashString64("layers");
        // The driver may list the two samplers in either order. The unit of the 2D one is found by
        // type, and the array sampler is then on 1 - tex_unit.
        const uint32_t tex_unit = GetMaterialSampler(material, 0)->m_Type == TEXTURE_TYPE_2D ? 0 : 1;
        EXPECT_EQ(GetMaterialSampler(material, 1 - tex_unit)->m_Type, TEXTURE_TYPE_2D_ARRAY);
        // Until this call ties the name to a unit the sampler is known by its unit alone. The
        // lookups by name below depend on it.
        EXPECT_TRUE(SetMaterialSampler(material, tex, tex_unit, TEXTURE_WRAP_REPEAT, TEXTURE_WRAP_REPEAT, TEXTURE_WRAP_REPEAT,
                                       TEXTURE_FILTER_NEAREST, TEXTURE_FILTER_NEAREST, 1.0f));
        EXPECT_TRUE(SetMaterialSamplerSameWrap(material, layers, 1 - tex_unit, TEXTURE_WRAP_MIRRORED_REPEAT, TEXTURE_WRAP_REPEAT,
                                               TEXTURE_FILTER_LINEAR, TEXTURE_FILTER_LINEAR, 2.0f));
        // The program has two samplers, units 0 and 1, so unit 2 is refused.
        EXPECT_FALSE(SetMaterialSampler(material, tex, 2, TEXTURE_WRAP_REPEAT, TEXTURE_WRAP_REPEAT, TEXTURE_WRAP_REPEAT,
                                        TEXTURE_FILTER_NEAREST, TEXTURE_FILTER_NEAREST, 1.0f));
        // A zero name is refused even though the unit exists.
        EXPECT_FALSE(SetMaterialSampler(material, 0, 0, TEXTURE_WRAP_REPEAT, TEXTURE_WRAP_REPEAT, TEXTURE_WRAP_REPEAT,
                                        TEXTURE_FILTER_NEAREST, TEXTURE_FILTER_NEAREST, 1.0f));
        // Still the first unit: the refused call with unit 2 did not change what the name stands
        // for.
        EXPECT_EQ(GetMaterialSamplerUnit(material, tex), (int32_t) tex_unit);
        EXPECT_EQ(GetMaterialSamplerNameHash(material, 1 - tex_unit), layers);
        // A unit past the end has no name and gives 0.
        EXPECT_EQ(GetMaterialSamplerNameHash(material, 2), 0u);
        SamplerInfo info;
        ASSERT_TRUE(GetMaterialSamplerInfo(material, 1 - tex_unit, &info));
        EXPECT_EQ(info.m_WWrap, TEXTURE_WRAP_MIRRORED_REPEAT) << "w wraps like u";
        EXPECT_EQ(info.m_Location, GetUniformLocation(m_Program, "layers"));

        // A 2D texture fits the 2D sampler, not the array one.
        TextureCreationParams texture_params;
        // Only the size is set. The messages below show that the default type is 2D.
        texture_params.m_Width = 4;
        texture_params.m_Height = 4;
        HTexture texture = NewTexture(m_Context, texture_params);
        ASSERT_NE(texture, 0u);
        {
            // The capture is limited to this block and takes the messages of the two calls that
            // fail.
            qeTest::LogCapture log;
            EXPECT_TRUE(ValidateTextureForSampler(m_Context, texture, GetMaterialSampler(material, tex_unit), tex_unit));
            EXPECT_FALSE(ValidateTextureForSampler(m_Context, texture, GetMaterialSampler(material, 1 - tex_unit), 1 - tex_unit));
            // Unit 5 has no sampler, which the caller expresses with null. That is reported with a
            // message of its own and not dereferenced.
            EXPECT_FALSE(ValidateTextureForSampler(m_Context, texture, 0, 5));
            EXPECT_TRUE(log.Contains("Unable to bind texture with type TEXTURE_TYPE_2D to a sampler with type TEXTURE_TYPE_2D_ARRAY (texture unit " +
                                     std::to_string(1 - tex_unit) + ").")) << testing::PrintToString(log.Take());
            EXPECT_TRUE(log.Contains("Unable to bind texture with type TEXTURE_TYPE_2D to a null sampler (texture unit 5).")) << testing::PrintToString(log.Take());
        }
        // Applying the named sampler ties its unit to the sampler uniform.
        EnableProgram(m_Context, m_Program);
        ApplyMaterialSampler(m_Render, material, tex_unit, texture);
        // Read from the program's own record, to see that the sampler reached the program and not
        // just the material.
        EXPECT_EQ(((OpenGLProgram*) m_Program)->m_TextureUnitTypes[tex_unit], (uint32_t) TYPE_SAMPLER_2D);
        DisableProgram(m_Context);
        DeleteTexture(m_Context, texture);

        // Tags.
        uint64_t tags[] = { qeHashString64("tile"), qeHashString64("model") };
        // Tag lists are matched in ascending order, and which of the two hashes is smaller can't
        // be seen from the names.
        if (tags[0] > tags[1])
            std::swap(tags[0], tags[1]);
        const uint32_t key = SetMaterialTags(material, 2, tags);
        // The key depends on nothing but the tags: it is the hash of their 16 bytes, as in
        // RegisterMaterialTagList.
        EXPECT_EQ(key, qeHashBuffer32(tags, sizeof(tags)));
        EXPECT_EQ(GetMaterialTagListKey(material), key);
        MaterialTagList list;
        GetMaterialTagList(m_Render, key, &list);
        ASSERT_EQ(list.m_Count, 2u);
        EXPECT_EQ(list.m_Tags[1], tags[1]);
        ClearMaterialTags(material);
        // Key 0 stands for a material without tags.
        EXPECT_EQ(GetMaterialTagListKey(material), 0u);

        // The light block.
        uint16_t set = 9, binding = 9, light_count = 0;
        ASSERT_TRUE(GetMaterialLightBuffer(material, &set, &binding, &light_count));
        EXPECT_EQ(set, 0u);
        EXPECT_EQ(binding, 1u);
        // The light count is the length of the array in the reflected block, not the four that
        // SetUp made room for.
        EXPECT_EQ(light_count, 2u);

        DeleteMaterial(m_Render, material);
    }

    TEST_F(MaterialWindowTest, AttributeOverridesMoveTheDefaultValues)
    {
        // Overrides replace data type, step function and default values. The values of all
        // attributes share one array, so a slot that changes size moves those behind it, and
        // pointers into the array have to follow.
        ASSERT_NE(Link(), nullptr);
        HMaterial material = NewMaterial(m_Render, m_Program);
        ASSERT_NE(material, nullptr);

        // Colour as four normalised unsigned bytes, and the world matrix per vertex.
        const uint8_t white[4] = { 255, 255, 255, 255 };
        MaterialAttributeDesc descs[3];
        // Fields left out below are zero. In particular only the colour has its name as text, and
        // the matrix and position are found by hash alone.
        memset(descs, 0, sizeof(descs));
        descs[0].m_Name = "color";
        descs[0].m_NameHash = qeHashString64("color");
        descs[0].m_SemanticType = SEMANTIC_TYPE_COLOR;
        descs[0].m_Normalize = true;
        // Four bytes take the place of four floats, so the colour's slot shrinks from 16 bytes to
        // 4.
        descs[0].m_DataType = VertexAttribute::DATA_TYPE_UNSIGNED_BYTE;
        descs[0].m_CoordinateSpace = COORDINATE_SPACE_LOCAL;
        descs[0].m_VectorType = VertexAttribute::VECTOR_TYPE_VEC4;
        // The size goes with the pointer and matches the new type: four elements of one byte.
        descs[0].m_Values = white;
        descs[0].m_ValuesSize = sizeof(white);
        descs[1].m_NameHash = qeHashString64("mtx_world");
        descs[1].m_SemanticType = SEMANTIC_TYPE_WORLD_MATRIX;
        descs[1].m_DataType = VertexAttribute::DATA_TYPE_FLOAT;
        descs[1].m_CoordinateSpace = COORDINATE_SPACE_WORLD;
        // The one change for the matrix, which reflection had made per instance.
        descs[1].m_StepFunction = VERTEX_STEP_FUNCTION_VERTEX;
        descs[1].m_VectorType = VertexAttribute::VECTOR_TYPE_MAT4;
        descs[2].m_NameHash = qeHashString64("position");   // a bad data type from a file: skipped
        // No data type has this value. The other two descriptions still have to take effect, so a
        // bad entry may not end the whole call.
        descs[2].m_DataType = 99;
        descs[2].m_VectorType = VertexAttribute::VECTOR_TYPE_VEC4;
        {
            qeTest::LogCapture log;
            SetMaterialAttributes(material, descs, 3);
            EXPECT_TRUE(log.Contains("unsupported data type (99)")) << testing::PrintToString(log.Take());
        }

        // The indices are taken after the overrides and used for all checks below.
        const uint8_t color = GetMaterialAttributeIndex(material, qeHashString64("color"));
        const uint8_t position = GetMaterialAttributeIndex(material, qeHashString64("position"));
        const uint8_t texcoord = GetMaterialAttributeIndex(material, qeHashString64("texcoord0"));
        const uint8_t world = GetMaterialAttributeIndex(material, qeHashString64("mtx_world"));
        const uint8_t* values = 0;
        uint32_t size = 0;
        GetMaterialAttributeValues(material, color, &values, &size);
        ASSERT_EQ(size, 4u);
        // The bytes are stored as given. Normalising them does not happen in this array.
        EXPECT_EQ(memcmp(values, white, 4), 0);
        GetMaterialAttributeValues(material, position, &values, &size);
        EXPECT_EQ(size, 16u) << "the skipped description left the position alone";

        // Offsets are running sums of the new slot sizes.
        uint32_t offset = 0;
        // Walks the attributes in order and checks that each one points exactly where the previous
        // one ends.
        const VertexAttribute* attributes = 0;
        uint32_t count = 0;
        GetMaterialAttributes(material, &attributes, &count);
        for (uint32_t i = 0; i < count; ++i)
        {
            // A pointer left over from before the resize would fail here, even if the value it
            // points to happened to be right.
            EXPECT_EQ(attributes[i].m_Values, material->m_MaterialAttributeValues.Begin() + offset);
            offset += attributes[i].m_ElementCount * GetDataTypeSize(attributes[i].m_DataType);
        }
        EXPECT_EQ(material->m_MaterialAttributeValues.Size(), offset);
        // 22 floats and 4 bytes make 92 bytes, 12 fewer than before the colour shrank.
        EXPECT_EQ(offset, (4 + 2 + 16) * 4u + 4u);
        (void) texcoord;

        // The name given made element hashes; the world matrix is per vertex now.
        MaterialAttributeInfo info;
        // Component names work for attributes as they do for constants: "color.z" finds the colour
        // with element 2.
        ASSERT_TRUE(GetMaterialAttributeInfo(material, qeHashString64("color.z"), &info));
        EXPECT_EQ(info.m_NameHash, qeHashString64("color"));
        EXPECT_EQ(info.m_ElementIndex, 2u);
        EXPECT_EQ(attributes[world].m_StepFunction, (uint32_t) VERTEX_STEP_FUNCTION_VERTEX);
        // With nothing left per instance there is no instance declaration, and the per-vertex one
        // is the full declaration itself, not an equal copy.
        EXPECT_EQ(GetMaterialVertexDeclarationForStep(material, VERTEX_STEP_FUNCTION_INSTANCE), nullptr);
        EXPECT_EQ(GetMaterialVertexDeclarationForStep(material, VERTEX_STEP_FUNCTION_VERTEX), GetMaterialVertexDeclaration(material));
        // The stride matches the value store: 92 bytes.
        EXPECT_EQ(GetVertexDeclarationStride(GetMaterialVertexDeclaration(material)), (4 + 2 + 16) * 4u + 4u);

        DeleteMaterial(m_Render, material);
    }

    // The program rebuilt in place with uniforms the old one lacked declared
    // first ("nudge", "spare", "gain") and without "layers": the material
    // reflected again reads every uniform where the new program has it, and
    // keeps what its owner set on the uniforms both have.
    TEST_F(MaterialWindowTest, ARebuiltProgramIsReflectedAgain)
    {
        ASSERT_NE(Link(), nullptr);
        HMaterial material = NewMaterial(m_Render, m_Program);
        ASSERT_NE(material, nullptr);
        const uint64_t tint = qeHashString64("tint"), view_proj = qeHashString64("view_proj"), gain = qeHashString64("gain");
        const uint64_t tex = qeHashString64("tex"), layers = qeHashString64("layers");
        // Four different components, so the y checked after the rebuild can't be mistaken for
        // another.
        const qeVMath::Vector4 value(0.25f, 0.5f, 0.75f, 1.0f);
        SetMaterialConstant(material, tint, &value, 1);
        // A type chosen by the owner that differs from the reflected one. Reflecting again without
        // care would turn it back into a user matrix.
        SetMaterialConstantType(material, view_proj, CONSTANT_TYPE_VIEWPROJ);
        const uint32_t tex_unit = GetMaterialSampler(material, 0)->m_Type == TEXTURE_TYPE_2D ? 0 : 1;
        // The v wrap, the magnifying filter and the anisotropy differ from their neighbours, so
        // settings that are lost or mixed up show below.
        ASSERT_TRUE(SetMaterialSampler(material, tex, tex_unit, TEXTURE_WRAP_REPEAT, TEXTURE_WRAP_MIRRORED_REPEAT, TEXTURE_WRAP_REPEAT,
                                       TEXTURE_FILTER_NEAREST, TEXTURE_FILTER_LINEAR, 4.0f));
        ASSERT_TRUE(SetMaterialSampler(material, layers, 1 - tex_unit, TEXTURE_WRAP_REPEAT, TEXTURE_WRAP_REPEAT, TEXTURE_WRAP_REPEAT,
                                       TEXTURE_FILTER_NEAREST, TEXTURE_FILTER_NEAREST, 1.0f));
        // Kept from before the rebuild, because afterwards the program reports its new locations.
        const HUniformLocation old_tint = GetMaterialUniformLocation(material, tint);
        const HUniformLocation old_tex = GetMaterialSampler(material, tex_unit)->m_Location;

        // VERTEX with a uniform declared before the others.
        std::string vertex = VERTEX;
        // Inserted after the first line, since #version has to come before any declaration.
        vertex.insert(vertex.find('\n') + 1, "uniform vec4 nudge;\n");
        // The new uniform has to affect the position, or the linker could drop it and no location
        // would move.
        vertex.replace(vertex.find("* position;"), strlen("* position;"), "* position + nudge;");
        // Drops "layers" and uses both new uniforms, so they stay active. The light block and the
        // varyings match the first version.
        const char* fragment =
            "#version 330\n"
            "struct Light { vec4 position; vec4 color; vec4 direction_range; vec4 params; };\n"
            "uniform LightBuffer { vec4 light_info; Light lights[2]; };\n"
            "uniform sampler2D spare;\n"
            "uniform vec4 gain;\n"
            "uniform sampler2D tex;\n"
            "uniform vec4 tint;\n"
            "in vec2 var_texcoord0;\n"
            "in vec4 var_color;\n"
            "out vec4 _QEENGINE_GENERATED_gl_FragColor_0;\n"
            "void main() {\n"
            "  vec4 c = texture(spare, var_texcoord0) * gain + texture(tex, var_texcoord0);\n"
            "  _QEENGINE_GENERATED_gl_FragColor_0 = c * var_color * tint + light_info + lights[0].color;\n"
            "}\n";
        DescBuilder b;
        // The samplers are bound in the order given: "spare" at 2 and "tex" at 3.
        ShaderDesc* desc = Describe(b, vertex.c_str(), fragment, { { "spare", qeGraphicsYDF::SHADER_TYPE_SAMPLER2D },
                                                           { "tex", qeGraphicsYDF::SHADER_TYPE_SAMPLER2D } });
        char error[2048] = "";
        // The program is rebuilt behind the same handle, so the material's reference to it stays
        // valid.
        ASSERT_TRUE(ReloadProgram(m_Context, m_Program, desc, error, sizeof(error))) << error;
        // Both checks are preconditions. If the driver gave the old locations again, the stale
        // ones would pass as well and the rest would prove nothing.
        ASSERT_NE(GetUniformLocation(m_Program, "tint"), old_tint) << "the new program must move the uniforms";
        ASSERT_NE(GetUniformLocation(m_Program, "tex"), old_tex);
        // Called after the rebuild, since it reads the uniforms of the program as they are at this
        // point.
        RefreshMaterialProgram(material);

        // Constants where the program has them now, with the values and the
        // chosen type kept; the new one zero, of the reflected type.
        Constant* constant = 0;
        ASSERT_TRUE(GetMaterialConstant(material, tint, &constant));
        EXPECT_EQ((HUniformLocation) GetConstantLocation(constant), GetUniformLocation(m_Program, "tint"));
        EXPECT_EQ(GetMaterialUniformLocation(material, tint), GetUniformLocation(m_Program, "tint"));
        uint32_t count = 0;
        // The y of the value set before the rebuild.
        EXPECT_EQ(GetConstantValues(constant, &count)[0].y, 0.5f);
        ASSERT_TRUE(GetMaterialConstant(material, view_proj, &constant));
        // The owner's choice has survived, while the location below is the new one.
        EXPECT_EQ(GetConstantType(constant), CONSTANT_TYPE_VIEWPROJ);
        EXPECT_EQ((HUniformLocation) GetConstantLocation(constant), GetUniformLocation(m_Program, "view_proj"));
        ASSERT_TRUE(GetMaterialConstant(material, gain, &constant));
        EXPECT_EQ(GetConstantType(constant), CONSTANT_TYPE_USER);
        // "gain" is new and nobody has set it, so it starts at zero.
        EXPECT_EQ(GetConstantValues(constant, &count)[0].x, 0.0f);
        uint64_t id = 0, element_ids[4] = { 0, 0, 0, 0 };
        int32_t element = 0;
        uint16_t value_count = 0;
        // Component names are made for constants that first appear in the rebuilt program too.
        EXPECT_TRUE(GetMaterialConstantInfo(material, qeHashString64("gain.w"), &id, element_ids, &element, &value_count));

        // The sampler the program still has keeps its unit and settings at
        // its new location; "layers" is gone from its unit.
        ASSERT_EQ(GetMaterialSamplerCount(material), 2u);
        // The unit is kept even if the new program lists its samplers in another order, because
        // callers bind textures by unit.
        EXPECT_EQ(GetMaterialSamplerUnit(material, tex), (int32_t) tex_unit);
        SamplerInfo info;
        ASSERT_TRUE(GetMaterialSamplerInfo(material, tex_unit, &info));
        EXPECT_EQ(info.m_Location, GetUniformLocation(m_Program, "tex"));
        // These three are the distinct settings chosen before the rebuild.
        EXPECT_EQ(info.m_VWrap, TEXTURE_WRAP_MIRRORED_REPEAT);
        EXPECT_EQ(info.m_MagFilter, TEXTURE_FILTER_LINEAR);
        EXPECT_EQ(info.m_MaxAnisotropy, 4.0f);
        // -1 means that no unit has this name.
        EXPECT_EQ(GetMaterialSamplerUnit(material, layers), -1);
        // "spare" has taken over the free unit. It has no name there until the owner gives it one,
        // and in particular it does not inherit "layers".
        EXPECT_EQ(GetMaterialSamplerNameHash(material, 1 - tex_unit), 0u);
        uint16_t set = 9, binding = 9, light_count = 0;
        EXPECT_TRUE(GetMaterialLightBuffer(material, &set, &binding, &light_count));

        // Attributes keep their layout.
        const VertexAttribute* attributes = 0;
        GetMaterialAttributes(material, &attributes, &count);
        EXPECT_EQ(count, 4u);
        DeleteMaterial(m_Render, material);
    }

    // Without instancing the world matrix is an ordinary per-vertex stream;
    // a program without attributes gives empty declarations and mask 0.
    TEST_F(MaterialWindowTest, WithoutInstancingNothingIsSplit)
    {
        ((Context*) m_Context)->m_ContextFeatures &= ~(1u << CONTEXT_FEATURE_INSTANCING);
        // The feature is switched off before the material is made, because NewMaterial picks the
        // step function of each attribute.
        ASSERT_FALSE(IsContextFeatureSupported(m_Context, CONTEXT_FEATURE_INSTANCING));
        ASSERT_NE(Link(), nullptr);
        HMaterial material = NewMaterial(m_Render, m_Program);
        ASSERT_NE(material, nullptr);
        const VertexAttribute* attributes = 0;
        uint32_t count = 0;
        GetMaterialAttributes(material, &attributes, &count);
        const uint8_t world = GetMaterialAttributeIndex(material, qeHashString64("mtx_world"));
        ASSERT_LT(world, count);
        EXPECT_EQ(attributes[world].m_StepFunction, (uint32_t) VERTEX_STEP_FUNCTION_VERTEX);
        // The same pointer, so no second declaration is built when there is nothing to split.
        EXPECT_EQ(GetMaterialVertexDeclarationForStep(material, VERTEX_STEP_FUNCTION_VERTEX), GetMaterialVertexDeclaration(material));
        EXPECT_EQ(GetMaterialVertexDeclarationForStep(material, VERTEX_STEP_FUNCTION_INSTANCE), nullptr);
        // The material goes before the program it was made from.
        DeleteMaterial(m_Render, material);
        DeleteProgram(m_Context, m_Program);
        // Set to 0 so that TearDown does not delete the program twice, should the next link fail.
        m_Program = 0;

        // Has no inputs at all and computes everything from tint. It still writes both varyings
        // that FRAGMENT reads.
        const char* no_attributes =
            "#version 330\n"
            "uniform vec4 tint;\n"
            "out vec2 var_texcoord0;\n"
            "out vec4 var_color;\n"
            "void main() {\n"
            "  var_texcoord0 = tint.xy;\n"
            "  var_color = tint;\n"
            "  gl_Position = vec4(var_texcoord0, 0.0, 1.0);\n"
            "}\n";
        ASSERT_NE(Link(no_attributes), nullptr);
        material = NewMaterial(m_Render, m_Program);
        ASSERT_NE(material, nullptr);
        GetMaterialAttributes(material, &attributes, &count);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(material->m_MaterialAttributeValues.Size(), 0u);
        EXPECT_EQ(GetMaterialVertexAttributeMask(material), 0u);
        // The declaration exists but is empty, so callers can use it without a null check.
        EXPECT_EQ(GetVertexDeclarationStride(GetMaterialVertexDeclaration(material)), 0u);
        EXPECT_EQ(GetVertexDeclarationStreamCount(GetMaterialVertexDeclaration(material)), 0u);
        DeleteMaterial(m_Render, material);
    }

    // What the program's plain uniforms received, recorded at the GL calls.
    struct UniformCall
    {
        // The location exactly as GL received it, compared later with the one the program reports.
        GLint              m_Location;
        // The number of vectors or matrices, not of floats.
        GLsizei            m_Count;
        // Tells which of the two GL functions was called.
        bool               m_Matrix;
        // A copy, because the pointer given to GL need not be valid after the call.
        std::vector<float> m_Values;
    };
    // Global because the recorders below stand in for plain function pointers, and a lambda
    // converts to one only if it captures nothing.
    std::vector<UniformCall> g_UniformCalls;

    // The material's constants reach their uniforms, user values as they
    // are, other types computed from the draw object.
    TEST_F(MaterialWindowTest, ConstantsAreAppliedToTheirLocations)
    {
        ASSERT_NE(Link(), nullptr);
        HMaterial material = NewMaterial(m_Render, m_Program);
        ASSERT_NE(material, nullptr);
        const qeVMath::Vector4 tint(0.25f, 0.5f, 0.75f, 1.0f);
        SetMaterialConstant(material, qeHashString64("tint"), &tint, 1);
        // The name of the uniform does not matter here. With this type the mat4 receives the draw
        // object's world matrix.
        SetMaterialConstantType(material, qeHashString64("view_proj"), CONSTANT_TYPE_WORLD);

        DrawObject draw;
        // Column 3 is the translation. The other columns keep their defaults, and the 1 expected
        // at index 0 below depends on that.
        draw.m_WorldTransform.m_Col[3] = qeVMath::Vector4(5, 6, 7, 1);

        EnableProgram(m_Context, m_Program);
        g_UniformCalls.clear();
        // The real entry points are saved here and put back right after the one call under test.
        // This comes before any ASSERT, which could leave the function with the recorders still in
        // place.
        decltype(g_GL.m_Uniform4fv) uniform4fv = g_GL.m_Uniform4fv;
        decltype(g_GL.m_UniformMatrix4fv) matrix4fv = g_GL.m_UniformMatrix4fv;
        // Records the call instead of passing it on. Four floats belong to each counted vector.
        g_GL.m_Uniform4fv = [](GLint location, GLsizei count, const GLfloat* v) {
            g_UniformCalls.push_back({ location, count, false, std::vector<float>(v, v + 4 * count) });
        };
        // Takes 16 floats for each matrix and ignores the transpose flag.
        g_GL.m_UniformMatrix4fv = [](GLint location, GLsizei count, GLboolean, const GLfloat* v) {
            g_UniformCalls.push_back({ location, count, true, std::vector<float>(v, v + 16 * count) });
        };
        ApplyMaterialConstants(m_Render, material, &draw);
        g_GL.m_Uniform4fv = uniform4fv;
        g_GL.m_UniformMatrix4fv = matrix4fv;
        DisableProgram(m_Context);

        // The checks sit inside a loop that may find nothing. These flags make a missing upload a
        // failure.
        bool saw_tint = false, saw_world = false;
        for (const UniformCall& call : g_UniformCalls)
        {
            if ((HUniformLocation) call.m_Location == GetUniformLocation(m_Program, "tint"))
            {
                saw_tint = true;
                EXPECT_FALSE(call.m_Matrix);
                ASSERT_EQ(call.m_Count, 1);
                // A user value arrives unchanged.
                EXPECT_EQ(call.m_Values, std::vector<float>({ 0.25f, 0.5f, 0.75f, 1.0f }));
            }
            if ((HUniformLocation) call.m_Location == GetUniformLocation(m_Program, "view_proj"))
            {
                saw_world = true;
                EXPECT_TRUE(call.m_Matrix);
                ASSERT_EQ(call.m_Count, 1);
                // Matrices are passed column by column, so column 3 starts at 3 * 4 = 12: index 12
                // is the x of the translation, 5, and index 14 its z, 7.
                EXPECT_EQ(call.m_Values[12], 5.0f);
                EXPECT_EQ(call.m_Values[14], 7.0f);
                EXPECT_EQ(call.m_Values[0], 1.0f);
            }
        }
        EXPECT_TRUE(saw_tint);
        EXPECT_TRUE(saw_world);
        DeleteMaterial(m_Render, material);
    }

    // Values of another type than the uniform they name, which the driver
    // refuses (GL_INVALID_OPERATION, fatal here: graphics calls are
    // verified): a named constant buffer's vector for a mat4, matrix for a
    // vec4 or value for a sampler, and a material constant whose type was set
    // for the other kind. Each is skipped, and nothing the draw uploads is
    // an error.
    TEST_F(MaterialWindowTest, ValuesOfAnotherTypeThanTheirUniformAreNoGLError)
    {
        // Two uniforms of each kind, so that a wrong type can be tried in a buffer and on the
        // material with different names. All four affect the position and stay active.
        const char* vertex =
            "#version 330\n"
            "in vec4 position;\n"
            "uniform mat4 view_proj;\n"
            "uniform mat4 shade;\n"
            "uniform vec4 glow;\n"
            "uniform vec4 lift;\n"
            "void main() {\n"
            "  gl_Position = view_proj * shade * position + glow + lift;\n"
            "}\n";
        const char* fragment =
            "#version 330\n"
            "struct Light { vec4 position; vec4 color; vec4 direction_range; vec4 params; };\n"
            "uniform LightBuffer { vec4 light_info; Light lights[2]; };\n"
            "uniform sampler2D tex;\n"
            "out vec4 _QEENGINE_GENERATED_gl_FragColor_0;\n"
            "void main() {\n"
            "  _QEENGINE_GENERATED_gl_FragColor_0 = texture(tex, vec2(0.5)) + light_info + lights[0].color;\n"
            "}\n";
        DescBuilder b;
        ShaderDesc* desc = Describe(b, vertex, fragment, { { "tex", qeGraphicsYDF::SHADER_TYPE_SAMPLER2D } });
        char error[2048] = "";
        m_Program = NewProgram(m_Context, desc, error, sizeof(error));
        // Linked by hand rather than through Link, which always uses FRAGMENT.
        ASSERT_NE(m_Program, nullptr) << error;

        // Each a cause of its own: every one is warned of.
        struct Case
        {
            const char*  m_Name;
            ConstantType m_Type;
            // The number of vectors given, used for buffer cases only. A matrix needs four.
            uint32_t     m_Count;
            bool         m_Buffer;   // false: the material's own constant gets the type
        };
        // In order: a vector for a mat4, a matrix for a vec4, a vector for a sampler, then a mat4
        // constant typed as a vector and a vec4 constant typed as a matrix.
        const Case cases[] = {
            { "shade", CONSTANT_TYPE_USER, 1, true },
            { "glow", CONSTANT_TYPE_USER_MATRIX4, 4, true },
            { "tex", CONSTANT_TYPE_USER, 1, true },
            { "view_proj", CONSTANT_TYPE_USER, 0, false },
            { "lift", CONSTANT_TYPE_VIEWPROJ, 0, false },
        };
        // Four vectors, enough for the one case that passes a matrix.
        const qeVMath::Vector4 values[4] = { qeVMath::Vector4(1.0f), qeVMath::Vector4(2.0f), qeVMath::Vector4(3.0f), qeVMath::Vector4(4.0f) };
        DrawObject draw;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.m_Name) + " " + ConstantTypeToString(c.m_Type) + (c.m_Buffer ? " in a buffer" : " of the material"));
            // A new material for each case, so a type set in one does not carry over to the next.
            HMaterial fresh = NewMaterial(m_Render, m_Program);
            ASSERT_NE(fresh, nullptr);
            // Made in every case. Where the material's own constant is tested it stays empty, and
            // applying it adds nothing.
            HNamedConstantBuffer buffer = NewNamedConstantBuffer();
            if (c.m_Buffer)
                SetNamedConstantWithType(buffer, qeHashString64(c.m_Name), values, c.m_Count, c.m_Type);
            else
                SetMaterialConstantType(fresh, qeHashString64(c.m_Name), c.m_Type);
            // GL keeps an error until it is read, so older ones are cleared to make the check
            // below speak for this case alone.
            ClearGLErrors();
            qeTest::LogCapture log;
            EnableProgram(m_Context, m_Program);
            // Both sources are applied in every case: first the material's constants, then the
            // buffer's values for the same uniforms.
            ApplyMaterialConstants(m_Render, fresh, &draw);
            ApplyNamedConstantBuffer(m_Render, fresh, buffer);
            // Read before the program is disabled, so the result covers the two apply calls.
            EXPECT_EQ((GLenum) GL_NO_ERROR, g_GL.m_GetError());
            DisableProgram(m_Context);
            // Skipping is not silent: the warning names the constant.
            EXPECT_TRUE(log.Contains(std::string("The constant '") + c.m_Name + "' is given"));
            DeleteNamedConstantBuffer(buffer);
            DeleteMaterial(m_Render, fresh);
        }
    }

    // Two ambient lights and a point light in use: the light block the
    // material's program reads holds their sum and the point light's record.
    TEST_F(MaterialWindowTest, LightsArePackedIntoTheProgramsLightBuffer)
    {
        ASSERT_NE(Link(), nullptr);
        HMaterial material = NewMaterial(m_Render, m_Program);
        ASSERT_NE(material, nullptr);

        // Ambient lights add colour times intensity to the sum. This one gives 0.5 red.
        LightParams red;
        red.m_Type = LIGHT_TYPE_AMBIENT;
        red.m_Color[0] = 1; red.m_Color[1] = 0; red.m_Color[2] = 0; red.m_Color[3] = 1;
        red.m_Intensity = 0.5f;
        // Copies the ambient type and the alpha from red, then changes the colour and intensity.
        // It adds 1.0 green, for a sum of 0.5, 1, 0.
        LightParams green = red;
        green.m_Color[0] = 0; green.m_Color[1] = 1;
        green.m_Intensity = 1.0f;
        // The type is left at its default, which is the point light expected in the record below.
        LightParams point;
        point.m_Color[0] = 0.25f; point.m_Color[1] = 0.5f; point.m_Color[2] = 0.75f; point.m_Color[3] = 1.0f;
        point.m_Intensity = 2.0f;
        point.m_Range = 10.0f;

        const HLight lights[3] = { NewLight(m_Render, red), NewLight(m_Render, green), NewLight(m_Render, point) };
        HLightInstance instances[3];
        // Starts the frame in which the three instances are enabled.
        SetFrameTime(m_Render, 1.0f, 0.016f);
        for (int i = 0; i < 3; ++i)
        {
            instances[i] = NewLightInstance(m_Render, lights[i]);
            ASSERT_NE(instances[i], 0u);
            // Creating an instance does not put it in use for the frame. Each has to be enabled.
            EnableLightInstance(m_Render, instances[i]);
        }
        // Only the point light is placed. The rotation is the default, and the scale of 3 turns
        // the range of 10 into 30.
        SetLightInstance(m_Render, instances[2], qeVMath::Vector3(1, 2, 3), qeVMath::Quat(), 3.0f);

        EnableProgram(m_Context, m_Program);
        // Packs the enabled lights and binds the buffer at the set and binding that the material's
        // program declares.
        BindLightBufferForMaterial(m_Render, material);
        ASSERT_NE(m_Render->m_LightBuffer, nullptr);
        OpenGLUniformBuffer* record = (OpenGLUniformBuffer*) m_Render->m_LightBuffer;
        EXPECT_EQ(record->m_Set, 0u);
        EXPECT_EQ(record->m_Binding, 1u);
        // Sized for the four lights given to InitializeLights, 16 + 256 = 272 bytes, and so larger
        // than the 144 the shader's block needs.
        const uint32_t size = 16 + 64 * 4;
        ASSERT_EQ(record->m_Size, size);

        std::vector<uint8_t> bytes = ReadUniformBuffer(m_Render->m_LightBuffer, size);
        const float* f = (const float*) bytes.data();
        // The ambient sum, followed by a fourth float that is 1 while the point light is in use
        // and 0 once it is not.
        const float expected_info[4] = { 0.5f, 1.0f, 0.0f, 1.0f };
        EXPECT_EQ(memcmp(f, expected_info, 16), 0) << f[0] << " " << f[1] << " " << f[2] << " " << f[3];
        // Laid out like the shader's Light, four vec4 in the same order. The colour is not
        // multiplied by the intensity, which is stored in params as 2.
        const float expected_light[16] = {
            1, 2, 3, 1,                 // position
            0.25f, 0.5f, 0.75f, 1,      // colour
            0, 0, 0, 30,                // no direction; range x scale
            1, 2, 0, 0,                 // point, intensity, no cones
        };
        // The first record starts at float 4, right after the 16 bytes of light_info.
        EXPECT_EQ(memcmp(f + 4, expected_light, 64), 0);
        // Repeats the comparison float by float, so that a failure names the one that differs.
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(f[4 + i], expected_light[i]) << "float " << i;

        // Without the point light in use only the ambient sum remains.
        SetFrameTime(m_Render, 2.0f, 0.016f);
        EnableLightInstance(m_Render, instances[0]);
        EnableLightInstance(m_Render, instances[1]);
        BindLightBufferForMaterial(m_Render, material);
        // Read from the handle again, and f is pointed anew below because the assignment may
        // replace the vector's memory.
        bytes = ReadUniformBuffer(m_Render->m_LightBuffer, size);
        f = (const float*) bytes.data();
        // Checks light_info alone. With the fourth float at 0, what the records behind it hold
        // does not matter.
        const float ambient_only[4] = { 0.5f, 1.0f, 0.0f, 0.0f };
        EXPECT_EQ(memcmp(f, ambient_only, 16), 0) << f[0] << " " << f[1] << " " << f[2] << " " << f[3];
        DisableProgram(m_Context);

        for (int i = 0; i < 3; ++i)
        {
            // Each instance is deleted before the light it was made from, including the point
            // light that was not in use last.
            DeleteLightInstance(m_Render, instances[i]);
            DeleteLight(m_Render, lights[i]);
        }
        DeleteMaterial(m_Render, material);
    }
}
