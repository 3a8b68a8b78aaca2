// Shader descriptions independent of the back end: which entries a context
// runs, type layouts and layout hashes, the resource table, the uniform
// walk, and the refusal of reflections that cannot be trusted.
#include "test_opengl_program_driver.h"

#include <graphics/graphics_shader_private.h>
#include <qetest/display.h>

using namespace qeGraphics;
using namespace qeOpenGLTest;

namespace
{
    // Checks how shader descriptions are chosen, validated and turned into program data. Tests on
    // this fixture need a context, because its feature bits and language decide which entry is
    // picked; the others work on the reflection alone. They build a description with
    // ShaderDescBuilder, pass it through ValidateShaderReflection, copy it with CreateShaderMeta,
    // and then derive the resource table and the uniforms from that copy. DestroyProgramReflection
    // ends each such program. The refusal tests stop at validation and compare its message.
    class ShaderDescTest : public FakeGLTest
    {
    protected:
        void SetUp() override
        {
            FakeGLTest::SetUp();
            ASSERT_NE(NewFakeContext(), nullptr);
        }

        // The source text serves as a label for the entry that was picked. It is built from
        // pointer and count, so it needs no terminator, and a null shader becomes "(none)" to keep
        // failures readable.
        std::string Source(const qeGraphicsYDF::Shader* shader)
        {
            return shader ? std::string((const char*) shader->m_Source.m_Data, shader->m_Source.m_Count) : "(none)";
        }
    };

    TEST_F(ShaderDescTest, TheContextPicksTheLastSupportedEntryOrTheTextureArrayFallback)
    {
        ShaderDescBuilder b;
        // The order matters: an unsupported language first, then a plain entry, the texture array
        // fallback (the true argument), and another plain entry after it.
        b.Shader(VS, GLES300, "vs es").Shader(VS, GLSL330, "vs first").Shader(VS, GLSL330, "vs array", true).Shader(VS, GLSL330, "vs second")
         .Shader(FS, GLSL330, "fs");
        ShaderDesc* desc = b.Get();

        // The feature enum is a bit index, hence the shift. With texture arrays supported the
        // fallback is passed over, and of the two plain GLSL330 entries the later one wins.
        GL()->m_BaseContext.m_ContextFeatures |= 1u << CONTEXT_FEATURE_TEXTURE_ARRAY;
        EXPECT_EQ(Source(GetShaderForStage(m_Context, desc, VS)), "vs second");
        GL()->m_BaseContext.m_ContextFeatures &= ~(1u << CONTEXT_FEATURE_TEXTURE_ARRAY);
        EXPECT_EQ(Source(GetShaderForStage(m_Context, desc, VS)), "vs array") << "the fallback wins even after a plain entry";
        // Takes no context, so it returns the first entry of the stage even in a language this
        // context does not run.
        EXPECT_EQ(Source(GetFirstShaderForStage(desc, VS)), "vs es");
        EXPECT_EQ(GetShaderForStage(m_Context, desc, CS), nullptr);

        const qeGraphicsYDF::Shader* v = 0;
        const qeGraphicsYDF::Shader* f = 0;
        const qeGraphicsYDF::Shader* c = 0;
        // Succeeds without a compute entry: the pointer of a stage that is absent stays null, and
        // that alone is no failure.
        EXPECT_TRUE(GetShaderProgram(m_Context, desc, &v, &f, &c));
        EXPECT_EQ(Source(f), "fs");
        EXPECT_EQ(c, nullptr);
    }

    TEST_F(ShaderDescTest, ComputeOnlyDescriptionsAndTheRefusalReason)
    {
        ShaderDescBuilder b;
        b.Shader(CS, GLSL430, "cs");
        const qeGraphicsYDF::Shader* v = 0;
        const qeGraphicsYDF::Shader* f = 0;
        const qeGraphicsYDF::Shader* c = 0;
        EXPECT_TRUE(GetShaderProgram(m_Context, b.Get(), &v, &f, &c));
        EXPECT_EQ(Source(c), "cs");
        EXPECT_EQ(v, nullptr);

        // A language the context cannot run: refused with the reason when compute is the lack.
        ShaderDescBuilder wrong;
        wrong.Shader(CS, GLSL330, "cs");
        // The reason in the message depends on this bit being clear as well as on the description
        // having a compute entry.
        GL()->m_BaseContext.m_ContextFeatures &= ~(1u << CONTEXT_FEATURE_COMPUTE_SHADER);
        qeTest::LogCapture log;
        EXPECT_FALSE(GetShaderProgram(m_Context, wrong.Get(), &v, &f, &c));
        EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: Unable to get a valid shader from a ShaderDesc for this context. Reason: Compute shaders are not supported.\n"));

        // Compute is still switched off here, but the description has no compute entry, so the
        // message must end without a reason. The trailing space before the newline is part of the
        // expected text.
        ShaderDescBuilder none;
        none.Shader(VS, GLES300, "vs");
        EXPECT_FALSE(GetShaderProgram(m_Context, none.Get(), &v, &f, &c));
        EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: Unable to get a valid shader from a ShaderDesc for this context. \n"));
    }

    // Offsets and sizes of the std140-like layout, with nested structures.
    TEST(ShaderTypeLayout, OffsetsSizesAndHashes)
    {
        // In the member lists a negative type, -(index + 1), names another structure, so -(t + 1)
        // nests T. The optional last list gives each member's array count.
        ShaderDescBuilder b;
        // {float a; vec3 b; mat4 c[2];}
        int32_t t = b.Type("T", { { "a", qeGraphicsYDF::SHADER_TYPE_FLOAT }, { "b", qeGraphicsYDF::SHADER_TYPE_VEC3 }, { "c", qeGraphicsYDF::SHADER_TYPE_MAT4 } }, { 1, 1, 2 });
        // {vec2 p; T inner; float f;}
        int32_t outer = b.Type("Outer", { { "p", qeGraphicsYDF::SHADER_TYPE_VEC2 }, { "inner", -(t + 1) }, { "f", qeGraphicsYDF::SHADER_TYPE_FLOAT } });
        // Same layout as T, other member and type names.
        int32_t renamed = b.Type("U", { { "x", qeGraphicsYDF::SHADER_TYPE_FLOAT }, { "y", qeGraphicsYDF::SHADER_TYPE_VEC3 }, { "z", qeGraphicsYDF::SHADER_TYPE_MAT4 } }, { 1, 1, 2 });
        // A vec4 in place of the vec3 leaves the offsets at 0, 16 and 32 and the size at 160, so
        // just the member's type can make this hash differ.
        int32_t other = b.Type("V", { { "x", qeGraphicsYDF::SHADER_TYPE_FLOAT }, { "y", qeGraphicsYDF::SHADER_TYPE_VEC4 }, { "z", qeGraphicsYDF::SHADER_TYPE_MAT4 } }, { 1, 1, 2 });
        b.UniformBuffer("B", 0, outer, 0, 0, 192);
        ShaderDesc* desc = b.Get();
        ASSERT_TRUE(ValidateShaderReflection(&desc->m_Reflection, 0, 0));

        // Value-initialised, so the program starts out zeroed before CreateShaderMeta fills it.
        Program program = Program();
        CreateShaderMeta(&desc->m_Reflection, &program);
        // Points into the program's own array, so it must not be used after
        // DestroyProgramReflection.
        const ShaderResourceTypeInfo* types = program.m_ShaderMeta.m_TypeInfos.Begin();
        const uint32_t count = program.m_ShaderMeta.m_TypeInfos.Size();
        // The float ends at 4, but a vec3 aligns to 16; it ends at 28, and the matrices start at
        // the next multiple of 16, which is 32. Two of 64 bytes each bring the size to 32 + 128 =
        // 160.
        EXPECT_EQ(types[t].m_Members[0].m_Offset, 0u);
        EXPECT_EQ(types[t].m_Members[1].m_Offset, 16u);
        EXPECT_EQ(types[t].m_Members[2].m_Offset, 32u);
        EXPECT_EQ(GetShaderTypeSize(t, types, count), 160u);
        // p ends at 8 and the nested structure aligns to 16. Its 160 bytes put f at 176, which
        // ends at 180, and the total is rounded up to 192.
        EXPECT_EQ(types[outer].m_Members[1].m_Offset, 16u);
        EXPECT_EQ(types[outer].m_Members[2].m_Offset, 176u);
        EXPECT_EQ(GetShaderTypeSize(outer, types, count), 192u);

        EXPECT_EQ(GetShaderTypeHash(t, types, count), GetShaderTypeHash(renamed, types, count)) << "names do not enter the hash";
        EXPECT_NE(GetShaderTypeHash(t, types, count), GetShaderTypeHash(other, types, count));
        // Arguments come as hash and size pairs. Both have to match: the next two lines change one
        // of them at a time.
        EXPECT_TRUE(IsUniformBufferLayoutCompatible(7, 160, 7, 160));
        EXPECT_FALSE(IsUniformBufferLayoutCompatible(7, 144, 7, 160));
        EXPECT_FALSE(IsUniformBufferLayoutCompatible(8, 160, 7, 160));

        // The walk reaches every leaf with its full path and byte offset.
        FillProgramResourceBindings(&program, 1);
        BuildUniformsFromReflection(&program);
        std::vector<std::string> names;
        // The upper 32 bits of a location hold the byte offset within the buffer.
        for (const Uniform& u : program.m_Uniforms)
            names.push_back(std::string(u.m_Name) + "@" + std::to_string(u.m_Location >> 32));
        // Offsets of nested members add up: inner starts at 16 and c lies at 32 within it, giving
        // 48. The structure itself gets no entry, and c is listed once although it is an array of
        // two.
        std::vector<std::string> expected = { "p@0", "inner.a@16", "inner.b@32", "inner.c@48", "f@176" };
        EXPECT_EQ(names, expected);
        // The cast binds before the shift, so the shift is done in the wider type; the low half is
        // zero for this buffer.
        EXPECT_EQ(GetUniformLocation(&program, "inner.b"), (HUniformLocation) 32 << 32);
        EXPECT_EQ(GetUniformLocation(&program, "missing"), INVALID_UNIFORM_LOCATION);
        DestroyProgramReflection(&program);
    }

    TEST(ShaderTypeLayout, ConversionsFollowTheTable)
    {
        // An m_Type of -1 means that the shader type has no graphics type. It can still have a
        // size, as type 16 does.
        struct Case { uint32_t m_ShaderType; int32_t m_Type; uint32_t m_Size; };
        // Sizes are those of the bare data, so a 3 x 3 matrix is 9 * 4 = 36 bytes without padding.
        // Samplers, textures and images occupy no buffer bytes and count as 0.
        const Case cases[] = {
            { 1, TYPE_INT, 4 }, { 3, TYPE_FLOAT, 4 }, { 5, TYPE_FLOAT_VEC3, 12 }, { 8, TYPE_FLOAT_MAT3, 36 }, { 9, TYPE_FLOAT_MAT4, 64 },
            { 11, TYPE_SAMPLER_3D, 0 }, { 18, TYPE_TEXTURE_2D, 0 }, { 22, TYPE_IMAGE_2D, 0 }, { 30, TYPE_IMAGE_3D, 0 }, { 32, TYPE_TEXTURE_3D_ARRAY, 0 },
            { 16, -1, 36 }, { 14, -1, 0 }, { 99, -1, 0 },
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ((int32_t) GetGraphicsTypeFromShaderDataType(c.m_ShaderType), c.m_Type) << c.m_ShaderType;
            EXPECT_EQ(GetShaderDataTypeSize(c.m_ShaderType), c.m_Size) << c.m_ShaderType;
            // The way back is defined just for types that have a graphics type; for those the two
            // conversions must be inverses.
            if (c.m_Type >= 0)
            {
                EXPECT_EQ(GetShaderDataTypeFromGraphicsType((Type) c.m_Type), c.m_ShaderType);
            }
        }
        // The wide conversion above maps the same value 11 to TYPE_SAMPLER_3D, so the two
        // functions are not interchangeable.
        EXPECT_EQ((int32_t) GetGraphicsTypeFromBasicShaderDataType(11), -1) << "the narrow form leaves 3D samplers out";
        EXPECT_EQ(GetGraphicsTypeFromBasicShaderDataType(13), TYPE_SAMPLER_2D_ARRAY);
        EXPECT_STREQ(ShaderLanguageToString(7), "LANGUAGE_GLSL_SM330");
        // A value outside the table gives a fixed text, not null, so the result can go straight
        // into a message.
        EXPECT_STREQ(ShaderLanguageToString(9), "<unknown ShaderDesc::Language>");
    }

    TEST(ShaderResourceTable, ASlotSeenByTwoStagesFillsOnceWithBothStages)
    {
        ShaderDescBuilder b;
        int32_t t = b.Type("G", { { "tint", qeGraphicsYDF::SHADER_TYPE_VEC4 } });
        b.UniformBuffer("Globals", "g", t, 0, 1, 16, 1);     // vertex
        b.UniformBuffer("Globals", "g", t, 0, 1, 16, 2);     // fragment, same slot
        b.StorageBuffer("Data", 1, 3, 1);                     // read only
        b.Texture("tex", 2, 0);
        ShaderDesc* desc = b.Get();
        ASSERT_TRUE(ValidateShaderReflection(&desc->m_Reflection, 0, 0));

        Program program = Program();
        CreateShaderMeta(&desc->m_Reflection, &program);
        // The one storage buffer is read only, so nothing counts as written.
        EXPECT_EQ(program.m_WritesStorageBuffers, 0u);
        FillProgramResourceBindings(&program, 2);
        // The table is indexed by set, then by binding.
        const ProgramResourceBinding& ubo = program.m_ResourceBindings[0][1];
        ASSERT_NE(ubo.m_Res, nullptr);
        EXPECT_EQ(ubo.m_Res, &program.m_ShaderMeta.m_UniformBuffers[0]) << "the first stage's resource keeps the slot";
        // Stage bits are merged: 1 from the first entry and 2 from the second make 3.
        EXPECT_EQ(ubo.m_StageFlags, 3u);
        EXPECT_EQ(program.m_UniformBufferLayouts.Size(), 1u);
        // The binding holds a pointer into the layout array, not a copy of the hash, so it is good
        // only as long as that array stays in place. The shared slot takes a single element there.
        EXPECT_EQ(ubo.m_LayoutHash, program.m_UniformBufferLayouts.Begin());
        // These are counts, one above the highest index in use, and may come from different
        // resources: set 2 is the texture's, binding 3 the storage buffer's.
        EXPECT_EQ(program.m_MaxSet, 3u);
        EXPECT_EQ(program.m_MaxBinding, 4u);
        // Storage buffers and textures are numbered separately, so both indices start at 0.
        EXPECT_EQ(program.m_ResourceBindings[1][3].m_StorageBufferIndex, 0u);
        EXPECT_EQ(program.m_ResourceBindings[2][0].m_TextureIndex, 0u);

        // Uniform buffers in set-major order, with the layout-hash slot.
        std::vector<std::string> seen;
        ForEachProgramResource(&program, BINDING_FAMILY_UNIFORM_BUFFER,
            [](uint32_t set, uint32_t binding, const ShaderResourceTypeInfo*, uint32_t, uint32_t, uint32_t* hash, void* data) {
                ((std::vector<std::string>*) data)->push_back(std::to_string(set) + ":" + std::to_string(binding) + (hash ? "+hash" : ""));
            }, &seen);
        // One visit, although two reflected buffers name the slot; the storage buffer and the
        // texture belong to other families and are skipped.
        EXPECT_EQ(seen, std::vector<std::string>({ "0:1+hash" }));
        DestroyProgramReflection(&program);
    }

    // Reflections come from files: every inconsistency the later steps would
    // trip over is refused before anything is copied.
    TEST(ShaderReflectionValidation, UntrustworthyReflectionsAreRefused)
    {
        struct Case
        {
            const char* m_Name;
            // A plain function pointer, so the builders in the table must not capture anything.
            void (*m_Build)(ShaderDescBuilder& b);
            const char* m_Message;
        };
        // Member type -5 means index 4 where one type exists. In the second case -2 and -1 make A
        // hold B and B hold A, a cycle that no single type shows. Binding 32 is the first one past
        // the table. The last array would take 0xFFFFFFFF * 64 bytes, about 256 GiB.
        const Case cases[] = {
            { "member type index past the types",
              [](ShaderDescBuilder& b) { b.Type("A", { { "x", -5 } }); },
              "Shader reflection type 'A' has a member 'x' with an invalid type index." },
            { "a structure that contains itself",
              [](ShaderDescBuilder& b) { b.Type("A", { { "x", -2 } }); b.Type("B", { { "y", -1 } }); },
              "Shader reflection types contain themselves." },
            { "binding outside the table",
              [](ShaderDescBuilder& b) { b.Texture("tex", 0, 32); },
              "Shader reflection texture 'tex' uses set 0, binding 32 (sets below 4, bindings below 32)." },
            { "uniform buffer without a structure",
              [](ShaderDescBuilder& b) { b.UniformBuffer("U", 0, 0, 0, 0, 16).m_Type = ShaderDescBuilder::Plain(6); },
              "Shader reflection uniform buffer 'U' has no structure type." },
            { "uniform buffer type index past the types",
              [](ShaderDescBuilder& b) { b.UniformBuffer("U", 0, 3, 0, 0, 16); },
              "Shader reflection uniform buffer 'U' has an invalid type index." },
            { "an array too large for the layout",
              [](ShaderDescBuilder& b) { b.Type("A", { { "m", qeGraphicsYDF::SHADER_TYPE_MAT4 } }, { 0xFFFFFFFFu }); },
              "Shader reflection type 'A' is larger than 16777216 bytes." },
        };
        for (const Case& c : cases)
        {
            ShaderDescBuilder b;
            c.m_Build(b);
            // Starts empty, so a refusal that writes no message fails the comparison instead of
            // showing an earlier case's text.
            char message[256] = "";
            EXPECT_FALSE(ValidateShaderReflection(&b.Get()->m_Reflection, message, sizeof(message))) << c.m_Name;
            EXPECT_STREQ(message, c.m_Message) << c.m_Name;
        }

        // Deep nesting is refused rather than followed.
        ShaderDescBuilder deep;
        deep.Type("T0", { { "x", qeGraphicsYDF::SHADER_TYPE_FLOAT } });
        // Type i holds type i - 1, since -i decodes to that index. This makes a chain of 40
        // structures without any cycle, so it is the depth limit that has to catch it.
        for (int32_t i = 1; i < 40; ++i)
            deep.Type("T", { { "x", -i } });
        char message[256] = "";
        EXPECT_FALSE(ValidateShaderReflection(&deep.Get()->m_Reflection, message, sizeof(message)));
        EXPECT_STREQ(message, "Shader reflection type 'T' nests more than 16 structures.");
    }
}
