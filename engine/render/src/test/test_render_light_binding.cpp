// Finding a program's "LightBuffer" block: programs are built from a
// reflection alone (no driver), as the back ends do before they link.
#include "test_render.h"

#include <deque>

#include <qesdk/ylib/hash.h>

#include "graphics/graphics_shader_private.h"

using namespace qeRender;
using namespace qeRenderTest;

namespace
{
    // Held as int32_t so that shader types and negative type references can travel in the same
    // member parameter.
    const int32_t VEC4 = qeGraphicsYDF::SHADER_TYPE_VEC4;

    // A reflection of uniform buffers and their types; owns every list.
    class Reflection
    {
    public:
        // The reflection is zeroed as a whole, so lists that are not filled in later count as
        // empty.
        Reflection() { memset((void*) &m_Reflection, 0, sizeof(m_Reflection)); }

        // member type < 0 is -(type index + 1)
        int32_t Type(const char* name, const std::vector<std::pair<const char*, int32_t>>& members, const std::vector<uint32_t>& counts = {})
        {
            // Each call adds one member list and one type, so m_Members[i] always belongs to
            // m_Types[i]. NewProgram relies on the two staying in step.
            m_Members.emplace_back();
            std::vector<qeGraphicsYDF::ResourceMember>& list = m_Members.back();
            for (size_t i = 0; i < members.size(); ++i)
            {
                qeGraphicsYDF::ResourceMember m;
                memset((void*) &m, 0, sizeof(m));
                m.m_Name = members[i].first;
                m.m_NameHash = qeHashString64(members[i].first);
                if (members[i].second < 0)
                {
                    // Undoes the encoding: type 0 is passed as -1 and type 1 as -2. The shift by
                    // one is needed because 0 has no negative and would be taken for a shader
                    // type.
                    m.m_Type.m_Type.m_TypeIndex = -members[i].second - 1;
                    m.m_Type.m_Type.m_Selected = 2;
                    m.m_Type.m_UseTypeIndex = true;
                }
                else
                {
                    m.m_Type.m_Type.m_ShaderType = (qeGraphicsYDF::ShaderDataType) members[i].second;
                    m.m_Type.m_Type.m_Selected = 1;
                }
                // Counts may be left out or be shorter than the members; a member without a count
                // is a single element, not an array.
                m.m_ElementCount = i < counts.size() ? counts[i] : 1;
                list.push_back(m);
            }
            qeGraphicsYDF::ResourceTypeInfo info;
            memset((void*) &info, 0, sizeof(info));
            info.m_Name = name;
            info.m_NameHash = qeHashString64(name);
            m_Types.push_back(info);
            // The returned index is what UniformBuffer takes as its type and what a later type
            // refers to in negative form, so a nested type has to be added before the one that
            // contains it.
            return (int32_t) m_Types.size() - 1;
        }

        // The type must be an index returned by Type. The block size is taken as given and is not
        // worked out from the members, so the caller has to keep it in line with them.
        void UniformBuffer(const char* name, int32_t type, uint32_t set, uint32_t binding, uint32_t block_size)
        {
            qeGraphicsYDF::ResourceBinding b;
            memset((void*) &b, 0, sizeof(b));
            b.m_Name = name;
            b.m_NameHash = qeHashString64(name);
            b.m_Type.m_Type.m_TypeIndex = type;
            b.m_Type.m_Type.m_Selected = 2;
            b.m_Type.m_UseTypeIndex = true;
            b.m_Set = set;
            b.m_Binding = binding;
            b.m_ElementCount = 1;
            b.m_StageFlags = 3;
            b.m_Bindinginfo.m_BlockSize = block_size;
            b.m_Bindinginfo.m_Selected = 1;
            m_Buffers.push_back(b);
        }

        // A program head holding the reflection; free with DeleteProgram.
        qeGraphics::Program* NewProgram()
        {
            // The list pointers are set here and not while adding, because a growing vector may
            // move its elements. A type or buffer added after this call could leave the reflection
            // pointing at freed memory.
            for (size_t t = 0; t < m_Types.size(); ++t)
            {
                m_Types[t].m_Members.m_Elements = m_Members[t].data();
                m_Types[t].m_Members.m_Count = (uint32_t) m_Members[t].size();
            }
            m_Reflection.m_Types.m_Elements = m_Types.data();
            m_Reflection.m_Types.m_Count = (uint32_t) m_Types.size();
            m_Reflection.m_UniformBuffers.m_Elements = m_Buffers.data();
            m_Reflection.m_UniformBuffers.m_Count = (uint32_t) m_Buffers.size();
            char error[256] = { 0 };
            // A malformed reflection is reported with the validator's own message, so a mistake in
            // a test's types is not mistaken for a failure of the light code.
            EXPECT_TRUE(qeGraphics::ValidateShaderReflection(&m_Reflection, error, sizeof(error))) << error;
            qeGraphics::Program* program = new qeGraphics::Program();
            qeGraphics::CreateShaderMeta(&m_Reflection, program);
            qeGraphics::FillProgramResourceBindings(program, 1);
            return program;
        }

        // The reflection data goes first, since it is reached through the program head that the
        // second line frees.
        static void DeleteProgram(qeGraphics::Program* program)
        {
            qeGraphics::DestroyProgramReflection(program);
            delete program;
        }

    private:
        qeGraphicsYDF::ShaderReflection                          m_Reflection;
        std::deque<std::vector<qeGraphicsYDF::ResourceMember>>   m_Members;
        std::vector<qeGraphicsYDF::ResourceTypeInfo>             m_Types;
        std::vector<qeGraphicsYDF::ResourceBinding>              m_Buffers;
    };

    // The light record with its members in another order, or one too few.
    enum Variant { BUILT_IN, TOO_LONG, NO_LIGHTS, OTHER_LAYOUT, OTHER_NAME };

    // Types are added in the order Globals, Light, block, giving indices 0, 1 and 2. The block
    // therefore refers to Light as -(1 + 1) = -2. Each variant departs from the built-in block in
    // a single respect.
    qeGraphics::Program* MakeProgram(Reflection& r, Variant variant)
    {
        // An unrelated block in set 0 makes the lookup pick the light buffer out of several
        // instead of taking the first one.
        int32_t globals = r.Type("Globals", { { "tint", VEC4 } });
        r.UniformBuffer("Globals", globals, 0, 0, 16);
        // OTHER_LAYOUT leaves out direction_range, so its record has three vectors where the
        // built-in one has four.
        int32_t light = variant == OTHER_LAYOUT
            ? r.Type("Light", { { "position", VEC4 }, { "color", VEC4 }, { "params", VEC4 } })
            : r.Type("Light", { { "position", VEC4 }, { "color", VEC4 }, { "direction_range", VEC4 }, { "params", VEC4 } });
        // The test sets a maximum of 4 lights: 8 is over it and 2 is within it.
        uint32_t length = variant == TOO_LONG ? 8 : 2;
        const char* block_name = variant == OTHER_NAME ? "MyLights" : "LightBuffer";
        int32_t block = variant == NO_LIGHTS
            ? r.Type(block_name, { { "light_info", VEC4 }, { "others", -(light + 1) } }, { 1, length })
            : r.Type(block_name, { { "light_info", VEC4 }, { "lights", -(light + 1) } }, { 1, length });
        // The light info takes 16 bytes and each record 64, so two lights need 144 bytes and eight
        // need 528.
        r.UniformBuffer(block_name, block, 1, 3, 16 + 64 * length);
        return r.NewProgram();
    }
}

// Each refusal names its reason once per process; a matching block gets the
// built-in layout hash in its binding so the shared buffer fits it.
TEST_F(RenderTest, LightBufferBindingOfPrograms)
{
    // Warnings are given once per process, so an earlier test could already have used them up; the
    // reset makes the first round below see them.
    ResetLightWarningsForTesting();
    InitializeLights(m_Context, 4);
    uint32_t builtin_hash = 0;
    GetLightBufferLayout(1, 0, 0, &builtin_hash);

    struct Case { Variant m_Variant; const char* m_Warning; };
    const Case cases[] = {
        { TOO_LONG, "WARNING:RENDER: The light buffer lights array is larger than the max light count in the project configuration." },
        { NO_LIGHTS, "WARNING:RENDER: The light buffer must declare a lights array with at least one element." },
        { OTHER_LAYOUT, "WARNING:RENDER: The light buffer must use the built-in LightBuffer layout." },
        { OTHER_NAME, 0 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Variant);
        Reflection r;
        qeGraphics::Program* program = MakeProgram(r, c.m_Variant);
        // The first round expects the warning and the second expects silence, while the result is
        // false both times.
        for (int round = 0; round < 2; ++round)
        {
            qeTest::LogCapture log;
            // The 9s are markers: a refusal must leave the caller's set as it was.
            uint16_t set = 9, binding = 9, count = 9;
            EXPECT_FALSE(GetLightBufferBinding(m_Context, program, &set, &binding, &count));
            EXPECT_EQ(9u, set);
            std::vector<std::string> lines = log.Take();
            if (c.m_Warning && round == 0)
            {
                ASSERT_EQ(1u, lines.size());
                EXPECT_NE(std::string::npos, lines[0].find(c.m_Warning)) << lines[0];
            }
            else
            {
                EXPECT_TRUE(lines.empty());
            }
        }
        Reflection::DeleteProgram(program);
    }

    Reflection r;
    qeGraphics::Program* program = MakeProgram(r, BUILT_IN);
    uint16_t set = 9, binding = 9, count = 9;
    ASSERT_TRUE(GetLightBufferBinding(m_Context, program, &set, &binding, &count));
    EXPECT_EQ(1u, set);
    EXPECT_EQ(3u, binding);
    // The count is the length of the array the program declares, 2, not the context's maximum of
    // 4.
    EXPECT_EQ(2u, count);
    EXPECT_EQ(builtin_hash, *program->m_ResourceBindings[1][3].m_LayoutHash);
    // The buffer made for the maximum of 4 is compatible with the binding.
    EXPECT_TRUE(BindLightBuffer(m_Context, set, binding));
    FakeUniformBuffer* buffer = Device().m_UniformBuffers.back();
    // The buffer has room for four lights, 16 + 64 * 4 = 272 bytes, and the program's block needs
    // 144. They fit together because the hashes agree and the buffer is no smaller than the block.
    EXPECT_TRUE(qeGraphics::IsUniformBufferLayoutCompatible(buffer->m_LayoutHash, (uint32_t) buffer->m_Bytes.size(),
                                                           *program->m_ResourceBindings[1][3].m_LayoutHash,
                                                           program->m_ResourceBindings[1][3].m_Res->m_BlockSize));
    Reflection::DeleteProgram(program);
    // A null program is answered with false.
    EXPECT_FALSE(GetLightBufferBinding(m_Context, 0, &set, &binding, &count));
}
