// OpenGL programs against the recording driver: compile and link messages,
// the fragment outputs, language rules, storage-buffer slots, reload (and
// that a failed reload leaves the program whole), the driver reflection with
// canonical names, and the constants, samplers and viewport.
#include "test_opengl_program_driver.h"

#include <qesdk/graphics/graphics.h>
#include <qesdk/ylib/vmath.h>
#include <qetest/display.h>

using namespace qeGraphics;
using namespace qeOpenGLTest;

namespace
{
    // Adds a scripted shader compiler and linker to the fake GL. A test fills m_Program with what
    // the driver should report and the builder with what the shader description says, and the code
    // under test has to reconcile the two.
    class OpenGLProgramTest : public FakeGLTest
    {
    protected:
        void SetUp() override
        {
            FakeGLTest::SetUp();
            ProgramDriver::Current() = &m_Program;
            ASSERT_NE(NewFakeContext(), nullptr);
            InstallProgramDriver();
            // Empties the call record, so that counts in a test body leave out what context
            // creation did.
            m_Driver.Take();
        }

        void TearDown() override
        {
            // The base goes first because deleting the context may still reach the program driver.
            // The pointer is cleared afterwards, as m_Program is destroyed together with the
            // fixture.
            FakeGLTest::TearDown();
            ProgramDriver::Current() = 0;
        }

        // A description with one uniform block Globals (instance g) {vec4 tint; mat4 world;}
        // at set 0, binding 1, and a texture at set 0, binding 2.
        void DescribeGlobals(ShaderDescBuilder& b, const char* vs = "void main(){}", const char* fs = "void main(){}")
        {
            // The block size of 80 is 16 bytes for the vec4 at offset 0 plus 64 bytes for the mat4
            // at offset 16. The driver side below has to report the same figures.
            int32_t t = b.Type("Globals", { { "tint", qeGraphicsYDF::SHADER_TYPE_VEC4 }, { "world", qeGraphicsYDF::SHADER_TYPE_MAT4 } });
            b.UniformBuffer("Globals", "g", t, 0, 1, 80);
            b.Texture("tex", 0, 2);
            b.Shader(VS, GLSL330, vs).Shader(FS, GLSL330, fs).Names("sprite.vp", "sprite.fp", 0);
            // The columns are name, array size, GL type, location and block index. A block member
            // has location -1 and a block index; a plain uniform such as tex has a location and
            // block index -1.
            m_Program.m_Uniforms = {
                { "Globals.tint", 1, GL_FLOAT_VEC4, -1, 0 },
                { "Globals.world", 1, GL_FLOAT_MAT4, -1, 0 },
                { "tex", 1, GL_SAMPLER_2D, 5, -1 },
            };
            // Gives the block's size, then the indices of its members in the uniform list above,
            // then their byte offsets in the same order. Reordering m_Uniforms means changing
            // these indices too.
            m_Program.m_Blocks = { { "Globals", 80, { 0, 1 }, { 0, 16 } } };
            // Drivers list built-in inputs such as gl_VertexID as active attributes (without a location): they are left out.
            m_Program.m_Attributes = { { "position", 1, GL_FLOAT_VEC4, 0, -1 }, { "gl_VertexID", 1, GL_INT, -1, -1 }, { "texcoord0", 1, GL_FLOAT_VEC2, 1, -1 } };
        }

        // Returns the names in index order, so comparisons against it also fix the order of the
        // reflection. They are copied into strings and do not depend on the program staying alive.
        std::vector<std::string> UniformNames(HProgram program)
        {
            std::vector<std::string> names;
            for (uint32_t i = 0; i < GetUniformCount(program); ++i)
            {
                Uniform u;
                GetUniform(program, i, &u);
                names.push_back(u.m_Name);
            }
            return names;
        }

        ProgramDriver m_Program;
    };

    TEST_F(OpenGLProgramTest, AGraphicsProgramLinksWithItsOutputsAndReflection)
    {
        ShaderDescBuilder b;
        DescribeGlobals(b);
        // Creating a program counts as one modification of the context, so the version is read
        // beforehand and must have risen by exactly one.
        const uint32_t version = GL()->m_ModificationVersion;
        HProgram program = qeGraphics::NewProgram(m_Context, b.Get(), 0, 0);
        ASSERT_NE(program, nullptr);
        EXPECT_EQ(GL()->m_ModificationVersion, version + 1);
        EXPECT_EQ(qeGraphics::GetProgramLanguage(program), GLSL330);

        // Fragment outputs 0..3 are bound before the link.
        std::vector<std::string> calls = m_Driver.Take();
        std::vector<std::string> outputs;
        size_t link_at = 0;
        for (size_t i = 0; i < calls.size(); ++i)
        {
            // 22 is the length of "glBindFragDataLocation". The text after the first comma drops
            // the program name, which leaves entries such as "0, name)" that can be compared
            // without knowing that name.
            if (calls[i].compare(0, 22, "glBindFragDataLocation") == 0)
                outputs.push_back(calls[i].substr(calls[i].find(", ") + 2));
            // 13 is the length of "glLinkProgram". A link_at of 0 stands for not found, which
            // works because a link cannot be the first call: shaders have to be created before it.
            if (calls[i].compare(0, 13, "glLinkProgram") == 0 && !link_at)
                link_at = i;
        }
        EXPECT_EQ(outputs, std::vector<std::string>({ "0, _QEENGINE_GENERATED_gl_FragColor_0)", "1, _QEENGINE_GENERATED_gl_FragColor_1)",
                                                      "2, _QEENGINE_GENERATED_gl_FragColor_2)", "3, _QEENGINE_GENERATED_gl_FragColor_3)" }));
        EXPECT_GT(link_at, 0u);

        // Canonical names: block members under the instance name, plain uniforms as they are.
        EXPECT_EQ(UniformNames(program), std::vector<std::string>({ "g.tint", "g.world", "tex" }));
        // A location packs its kind into one 64-bit value. Bit 32 marks a block member, the member
        // index starts at bit 16 and the block index sits in the low bits, so world, member 1 of
        // block 0, is 0x100010000. A plain uniform keeps its bare GL location, here 5.
        HUniformLocation tint = GetUniformLocation(program, "g.tint");
        EXPECT_EQ(tint, (1ull << 32) | 0u) << "block 0, member 0";
        EXPECT_EQ(GetUniformLocation(program, "g.world"), (1ull << 32) | (1u << 16));
        EXPECT_EQ(GetUniformLocation(program, "tex"), 5u);

        OpenGLProgram* record = (OpenGLProgram*) program;
        ASSERT_EQ(record->m_UniformBlockCount, 1u);
        EXPECT_EQ(record->m_UniformBlocks[0].m_BlockSize, 80u);
        EXPECT_EQ(record->m_UniformBlocks[0].m_Offsets[1], 16u);
        // The hash lets a program's block be matched with a layout, so the copy in the GL record
        // must equal the one the shared reflection holds for set 0, binding 1.
        EXPECT_EQ(record->m_UniformBlocks[0].m_LayoutHash, record->m_Base.m_ResourceBindings[0][1].m_LayoutHash);

        // Attributes; an index past the end writes nothing.
        ASSERT_EQ(qeGraphics::GetAttributeCount(program), 2u);
        // The outputs start with values that differ from the expected ones, so a query that writes
        // nothing cannot pass for a correct answer. The -7 is set again below to show that index
        // 2, equal to the count, leaves it alone.
        uint64_t hash = 0;
        Type type = TYPE_BYTE;
        uint32_t components = 0, values = 0;
        int32_t location = -7;
        qeGraphics::GetAttribute(program, 1, &hash, &type, &components, &values, &location);
        EXPECT_EQ(hash, qeHashString64("texcoord0"));
        EXPECT_EQ(type, TYPE_FLOAT_VEC2);
        EXPECT_EQ(components, 2u);
        EXPECT_EQ(values, 1u);
        EXPECT_EQ(location, 1);
        location = -7;
        qeGraphics::GetAttribute(program, 2, &hash, &type, &components, &values, &location);
        EXPECT_EQ(location, -7);

        qeGraphics::DeleteProgram(m_Context, program);
        // The record was emptied by Take after creation, so these counts belong to the deletion
        // alone: the program, its vertex and fragment shaders, and the buffer behind its one
        // uniform block.
        EXPECT_EQ(m_Driver.Count("glDeleteProgram"), 1);
        EXPECT_EQ(m_Driver.Count("glDeleteShader"), 2);
        EXPECT_EQ(m_Driver.Count("glDeleteBuffers"), 1);
    }

    TEST_F(OpenGLProgramTest, CanonicalNamesAndBindingPoints)
    {
        ShaderDescBuilder b;
        // Sets up two orders that disagree. The description gives Later set 2, binding 5 with an
        // empty instance name, and Globals set 0, binding 0 with instance g, while the driver
        // lists the uniform of Globals first but its block second.
        int32_t a = b.Type("A", { { "color", qeGraphicsYDF::SHADER_TYPE_VEC4 } });
        int32_t c = b.Type("C", { { "tint", qeGraphicsYDF::SHADER_TYPE_VEC4 } });
        b.UniformBuffer("Later", "", a, 2, 5, 16);
        b.UniformBuffer("Globals", "g", c, 0, 0, 16);
        b.Shader(VS, GLSL330, "v").Shader(FS, GLSL330, "f");
        m_Program.m_Uniforms = {
            { "Globals.tint", 1, GL_FLOAT_VEC4, -1, 1 },
            { "Later.color", 1, GL_FLOAT_VEC4, -1, 0 },
            { "light.color", 1, GL_FLOAT_VEC4, 3, -1 },
            { "weights[0]", 4, GL_FLOAT_VEC4, 4, -1 },
        };
        m_Program.m_Blocks = { { "Later", 16, { 1 }, { 0 } }, { "Globals", 16, { 0 }, { 0 } } };
        HProgram program = qeGraphics::NewProgram(m_Context, b.Get(), 0, 0);
        ASSERT_NE(program, nullptr);
        // Globals.tint takes the instance name and becomes g.tint. Later has an empty instance
        // name, so its prefix goes and color remains. light.color also comes out as color, so
        // names need not be unique, and weights loses its [0].
        EXPECT_EQ(UniformNames(program), std::vector<std::string>({ "g.tint", "color", "color", "weights" }));
        OpenGLProgram* record = (OpenGLProgram*) program;
        EXPECT_EQ(record->m_UniformBlocks[0].m_BindingPoint, 0u) << "found first (reflection order), whatever its set";
        EXPECT_EQ(record->m_UniformBlocks[1].m_BindingPoint, 1u);
        Uniform u;
        GetUniform(program, 0, &u);
        // Decodes as bit 32 for a block member, member 0 in the middle and block 1 at the bottom.
        // The low part is the driver's block index, not the set or binding from the description.
        EXPECT_EQ(u.m_Location, (1ull << 32) | 1u) << "GL block index 1 in the low bits";
        GetUniform(program, 3, &u);
        EXPECT_EQ(u.m_Count, 4u);

        UniformNameTable table;
        BuildUniformNameTable(record, table);
        char out[MAX_UNIFORM_NAME_LENGTH];
        const char* tricky = "Globals.tint";
        // The length is passed separately: 12 for "Globals.tint" and 10 for "Other.tint". The
        // output buffer has to offer MAX_UNIFORM_NAME_LENGTH characters.
        GetCanonicalUniformName(table, tricky, 12, out);
        EXPECT_STREQ(out, "g.tint");
        GetCanonicalUniformName(table, "Other.tint", 10, out);
        EXPECT_STREQ(out, "Other.tint") << "unknown blocks keep the name";
        FreeUniformNameTable(table);
        qeGraphics::DeleteProgram(m_Context, program);
    }

    TEST_F(OpenGLProgramTest, CompileAndLinkFailuresWriteTheDriverLog)
    {
        struct Case
        {
            // The source text doubles as the switch for the fake compiler: COMPILE_FAIL makes that
            // stage fail to compile, and LINK_FAIL lets it compile but makes the link fail.
            const char* m_Vertex;
            const char* m_Fragment;
            // When this is empty, the link message leaves out both names, even though the fragment
            // name is still given, as the last case expects.
            const char* m_VertexName;
            // What the fake driver returns as its compile log. An empty log must produce the
            // fallback sentence, so that the message does not end after "Error:".
            std::string m_CompileLog;
            std::string m_Expected;
        };
        const Case cases[] = {
            { "COMPILE_FAIL", "f", "sprite.vp", "0:1: syntax error",
              "Unable to compile vertex shader 'sprite.vp'.\nVariant: LANGUAGE_GLSL_SM330 (base).\nError: 0:1: syntax error" },
            { "v", "COMPILE_FAIL", "sprite.vp", "",
              "Unable to compile fragment shader 'sprite.fp'.\nVariant: LANGUAGE_GLSL_SM330 (base).\nError: No compiler log was provided by the graphics driver." },
            { "v", "LINK_FAIL", "sprite.vp", "",
              "Unable to link shader program (vertex 'sprite.vp', fragment 'sprite.fp').\nVariants: vertex LANGUAGE_GLSL_SM330 (base), fragment LANGUAGE_GLSL_SM330 (base).\nError: link error" },
            { "v", "LINK_FAIL", "", "",
              "Unable to link shader program.\nVariants: vertex LANGUAGE_GLSL_SM330 (base), fragment LANGUAGE_GLSL_SM330 (base).\nError: link error" },
        };
        for (const Case& c : cases)
        {
            m_Program.m_CompileLog = c.m_CompileLog;
            ShaderDescBuilder b;
            b.Shader(VS, GLSL330, c.m_Vertex).Shader(FS, GLSL330, c.m_Fragment).Names(c.m_VertexName, "sprite.fp", 0);
            // Declared inside the loop and emptied each time, so text left by the previous case
            // cannot satisfy the comparison.
            char buffer[512] = "";
            qeTest::LogCapture log;
            EXPECT_EQ(qeGraphics::NewProgram(m_Context, b.Get(), buffer, sizeof(buffer)), nullptr);
            EXPECT_EQ(std::string(buffer), c.m_Expected);
            // The log repeats the message behind the name of the function that failed. Checking
            // the common start is enough, as the full text has been compared through the buffer.
            EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: qeGraphics::OpenGLNewProgram: Unable to ")) << c.m_Expected;
            // Everything made on the way is deleted again.
            EXPECT_EQ(m_Driver.Count("glCreateShader"), m_Driver.Count("glDeleteShader")) << c.m_Expected;
            EXPECT_EQ(m_Driver.Count("glCreateProgram"), m_Driver.Count("glDeleteProgram")) << c.m_Expected;
            // Starts the next case from an empty record. Otherwise a leak in one case could be
            // hidden by, or blamed on, another.
            m_Driver.Take();
        }

        // A buffer of size 0 receives nothing; the result is the same.
        ShaderDescBuilder b;
        b.Shader(VS, GLSL330, "COMPILE_FAIL").Shader(FS, GLSL330, "f");
        char untouched[4] = "abc";
        EXPECT_EQ(qeGraphics::NewProgram(m_Context, b.Get(), untouched, 0), nullptr);
        // Not even a terminator may be written: with size 0 the first character would otherwise
        // have become zero.
        EXPECT_STREQ(untouched, "abc");

        // A driver that cannot create shaders.
        m_Program.m_CreateShaderFails = true;
        char buffer[256] = "";
        EXPECT_EQ(qeGraphics::NewProgram(m_Context, b.Get(), buffer, sizeof(buffer)), nullptr);
        // There is no "Error:" line because without a shader object there is no driver log to
        // read. The stage's name is missing as well, since this description was built without
        // names.
        EXPECT_STREQ(buffer, "Unable to create vertex shader.\nVariant: LANGUAGE_GLSL_SM330 (base).");
    }

    TEST_F(OpenGLProgramTest, DesktopLanguageRules)
    {
        // One row of the rule table. GLSL 4.30 is accepted for compute regardless of the flag, but
        // for the vertex stage only with storage buffers; GLSL 3.30 is refused for compute, and
        // the ES and 1.20 variants are refused on desktop.
        struct Case { bool m_StorageBuffers; uint32_t m_Language; uint32_t m_Stage; bool m_Supported; };
        const Case cases[] = {
            { false, GLSL430, CS, true },  { false, GLSL430, VS, false }, { false, GLSL330, VS, true },
            { false, GLSL330, FS, true },  { false, GLSL330, CS, false }, { true, GLSL430, VS, true },
            { true, qeGraphicsYDF::LANGUAGE_GLES_SM300, VS, false }, { true, qeGraphicsYDF::LANGUAGE_GLSL_SM120, FS, false },
        };
        for (const Case& c : cases)
        {
            // The flags are set directly on the context, because the rules read them from there
            // and no new driver description is needed for each row.
            GL()->m_StorageBufferSupport = c.m_StorageBuffers ? 1 : 0;
            EXPECT_EQ(qeGraphics::IsShaderLanguageSupported(m_Context, c.m_Language, c.m_Stage), c.m_Supported) << c.m_Language << "/" << c.m_Stage;
        }
        // Pretends to be an ES 3 context, which turns the preference round: the 3.00 variant is
        // accepted and the 1.00 variant is not.
        GL()->m_IsShaderLanguageGles = 1;
        GL()->m_IsVersion3 = 1;
        EXPECT_TRUE(qeGraphics::IsShaderLanguageSupported(m_Context, qeGraphicsYDF::LANGUAGE_GLES_SM300, VS));
        EXPECT_FALSE(qeGraphics::IsShaderLanguageSupported(m_Context, qeGraphicsYDF::LANGUAGE_GLES_SM100, VS));
        GL()->m_IsShaderLanguageGles = 0;
    }

    TEST_F(OpenGLProgramTest, StorageBufferSlotsRankDistinctPairsAndRespectTheLimit)
    {
        GL()->m_StorageBufferSupport = 1;
        GL()->m_BaseContext.m_DeviceLimits.m_MaxStorageBuffersPerStage = 2;
        ShaderDescBuilder b;
        // The distinct set and binding pairs are (0, 3) and (1, 0), which rank as slots 0 and 1.
        // In declaration order the buffers therefore get 1, 0, 0, and three buffers fit a limit of
        // two.
        b.StorageBuffer("c", 1, 0);
        b.StorageBuffer("a", 0, 3);
        b.StorageBuffer("a_again", 0, 3);
        b.Shader(CS, GLSL430, "c").Names(0, 0, "fill.cp");
        HProgram program = qeGraphics::NewProgram(m_Context, b.Get(), 0, 0);
        ASSERT_NE(program, nullptr);
        OpenGLProgram* record = (OpenGLProgram*) program;
        ASSERT_EQ(record->m_StorageBufferSlots.Size(), 3u);
        EXPECT_EQ(record->m_StorageBufferSlots[0], 1u);
        EXPECT_EQ(record->m_StorageBufferSlots[1], 0u);
        EXPECT_EQ(record->m_StorageBufferSlots[2], 0u) << "a shared pair shares its slot";
        EXPECT_EQ(record->m_Base.m_WritesStorageBuffers, 1u) << "no access flags counts as written";
        // A compute program fills the compute shader alone, and a reload can tell the program's
        // kind from which of these pointers are null.
        EXPECT_EQ(record->m_VertexShader, nullptr);
        EXPECT_NE(record->m_ComputeShader, nullptr);
        EXPECT_EQ(qeGraphics::GetAttributeCount(program), 0u);
        qeGraphics::DeleteProgram(m_Context, program);

        // A slot equal to the limit is refused.
        ShaderDescBuilder over;
        // Three distinct pairs rank as slots 0, 1 and 2. With a limit of 2 the valid slots are 0
        // and 1, so the third one is refused.
        over.StorageBuffer("a", 0, 0);
        over.StorageBuffer("b", 0, 1);
        over.StorageBuffer("c", 0, 2);
        over.Shader(CS, GLSL430, "c");
        char buffer[256] = "";
        EXPECT_EQ(qeGraphics::NewProgram(m_Context, over.Get(), buffer, sizeof(buffer)), nullptr);
        EXPECT_STREQ(buffer, "Storage buffer binding 2 exceeds the adapter's supported binding range.");
    }

    TEST_F(OpenGLProgramTest, BadDescriptionsAreRefusedWithAMessage)
    {
        // More textures than texture units.
        ShaderDescBuilder many;
        // Textures 0 to 31 go to set 0 and the last one to set 1, binding 0. The 33 pairs are all
        // distinct, so the refusal comes from the total and not from a clash of bindings.
        for (uint32_t i = 0; i < 33; ++i)
            many.Texture("t", i / 32, i % 32);
        many.Shader(VS, GLSL330, "v").Shader(FS, GLSL330, "f");
        char buffer[256] = "";
        qeTest::LogCapture log;
        EXPECT_EQ(qeGraphics::NewProgram(m_Context, many.Get(), buffer, sizeof(buffer)), nullptr);
        EXPECT_STREQ(buffer, "Shader program uses 33 textures; at most 32 texture units are supported.");

        // A reflection that refers to a type it does not have.
        ShaderDescBuilder bad;
        // The type index 4 points nowhere, as this builder has been given no types. It must be
        // rejected before anything follows the index.
        bad.UniformBuffer("U", 0, 4, 0, 0, 16);
        bad.Shader(VS, GLSL330, "v").Shader(FS, GLSL330, "f");
        EXPECT_EQ(qeGraphics::NewProgram(m_Context, bad.Get(), buffer, sizeof(buffer)), nullptr);
        EXPECT_STREQ(buffer, "Shader reflection uniform buffer 'U' has an invalid type index.");
        EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: qeGraphics::OpenGLNewProgram: Shader reflection uniform buffer 'U' has an invalid type index.\n"));
        // The count runs from the end of SetUp, so it covers the refusal for too many textures as
        // well as this one.
        EXPECT_EQ(m_Driver.Count("glCreateShader"), 0) << "refused before any GL work";

        // No usable variant.
        ShaderDescBuilder none;
        none.Shader(VS, qeGraphicsYDF::LANGUAGE_SPIRV, "v").Shader(FS, qeGraphicsYDF::LANGUAGE_SPIRV, "f");
        EXPECT_EQ(qeGraphics::NewProgram(m_Context, none.Get(), buffer, sizeof(buffer)), nullptr);
        // Checked in the log and not in the buffer: this refusal comes from choosing a shader
        // variant, and its message lacks the function name that the others carry.
        EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: Unable to get a valid shader from a ShaderDesc for this context."));
    }

    // The fault this guards: reload used to drop the reflection first and
    // then fail, leaving the old GL program with no uniforms, so every later
    // constant silently went nowhere.
    TEST_F(OpenGLProgramTest, AFailedReloadLeavesTheProgramWhole)
    {
        ShaderDescBuilder b;
        DescribeGlobals(b);
        char buffer[512] = "";
        HProgram program = qeGraphics::NewProgram(m_Context, b.Get(), buffer, sizeof(buffer));
        ASSERT_NE(program, nullptr);
        OpenGLProgram* record = (OpenGLProgram*) program;
        // The program is made current because a reload has more to do then: a failed one must
        // leave it in use, and a good one must bind the new GL program.
        qeGraphics::EnableProgram(m_Context, program);
        // Taken before any reload. The GL name, a uniform location and the address of the block
        // array are compared later to show that the failures replaced none of them.
        const GLuint gl_program = OpenGLGetGLName(GL(), record->m_NameIndex);
        const HUniformLocation tint = GetUniformLocation(program, "g.tint");
        const OpenGLUniformBlock* blocks = record->m_UniformBlocks;

        ShaderDescBuilder broken;
        DescribeGlobals(broken, "void main(){}", "COMPILE_FAIL");
        // Drops the calls of the original creation, whose own link would otherwise spoil the count
        // of zero below.
        m_Driver.Take();
        qeTest::LogCapture log;
        EXPECT_FALSE(qeGraphics::ReloadProgram(m_Context, program, broken.Get(), buffer, sizeof(buffer)));
        EXPECT_EQ(std::string(buffer), "Unable to compile fragment shader 'sprite.fp'.\nVariant: LANGUAGE_GLSL_SM330 (base).\nError: 0:1: syntax error");
        EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: qeGraphics::OpenGLReloadProgram: Unable to compile fragment shader 'sprite.fp'."));
        EXPECT_EQ(m_Driver.Count("glLinkProgram"), 0) << "the live program is not relinked";

        ShaderDescBuilder unlinkable;
        DescribeGlobals(unlinkable, "LINK_FAIL");
        // This attempt gets past compilation and fails at the link, a later point than the one
        // before. It must still not disturb the live GL program.
        EXPECT_FALSE(qeGraphics::ReloadProgram(m_Context, program, unlinkable.Get(), buffer, sizeof(buffer)));
        // Compares the first 28 characters, which is the length of the literal. That is enough to
        // tell a link failure from a compile failure.
        EXPECT_EQ(std::string(buffer).compare(0, 28, "Unable to link shader progra"), 0) << buffer;

        // Everything as before: GL program, uniforms, blocks; constants still land.
        EXPECT_EQ(OpenGLGetGLName(GL(), record->m_NameIndex), gl_program);
        EXPECT_EQ(UniformNames(program), std::vector<std::string>({ "g.tint", "g.world", "tex" }));
        EXPECT_EQ(GetUniformLocation(program, "g.tint"), tint);
        EXPECT_EQ(record->m_UniformBlocks, blocks);
        EXPECT_EQ(qeGraphics::GetAttributeCount(program), 2u);
        // Intact reflection is not the whole proof, so a constant is written as well. The 16 bytes
        // must arrive at offset 0 of the block's memory, and the dirty flag marks them for upload.
        const float red[4] = { 1, 0, 0, 1 };
        qeGraphics::SetConstantV4(m_Context, (const qeVMath::Vector4*) red, 1, tint);
        EXPECT_EQ(memcmp(record->m_UniformBlocks[0].m_BlockMemory, red, 16), 0);
        EXPECT_EQ(record->m_UniformBlocks[0].m_Dirty, 1u);

        // Kind mismatches name the missing stage.
        ShaderDescBuilder compute;
        compute.Shader(CS, GLSL430, "c");
        EXPECT_FALSE(qeGraphics::ReloadProgram(m_Context, program, compute.Get(), buffer, sizeof(buffer)));
        // The program was built from vertex and fragment shaders, so it is the program that lacks
        // the compute stage and not the description.
        EXPECT_STREQ(buffer, "Unable to reload compute shader: shader is missing.");

        // A good reload keeps the handle and swaps in the new reflection.
        ShaderDescBuilder fresh;
        DescribeGlobals(fresh);
        // Added after DescribeGlobals, which assigns the whole uniform list and would have
        // discarded it.
        m_Program.m_Uniforms.push_back({ "extra", 1, GL_FLOAT_VEC4, 9, -1 });
        m_Driver.Take();
        EXPECT_TRUE(qeGraphics::ReloadProgram(m_Context, program, fresh.Get(), buffer, sizeof(buffer)));
        EXPECT_EQ(UniformNames(program), std::vector<std::string>({ "g.tint", "g.world", "tex", "extra" }));
        EXPECT_EQ(GL()->m_CurrentProgram, program);
        // The name index stays the same while the GL name behind it changes, so the name is looked
        // up again here. Without this call GL would go on using the old program, although the
        // engine's handle still looks current.
        EXPECT_EQ(m_Driver.Count("glUseProgram(" + std::to_string(OpenGLGetGLName(GL(), record->m_NameIndex)) + ")"), 1) << "the current program is used again";
        EXPECT_EQ(m_Driver.Count("glDeleteProgram(" + std::to_string(gl_program) + ")"), 1) << "the old GL program goes";
        qeGraphics::DeleteProgram(m_Context, program);
        // Deleting the current program also clears the context's pointer to it, which would
        // otherwise dangle.
        EXPECT_EQ(GL()->m_CurrentProgram, nullptr);
    }

    TEST_F(OpenGLProgramTest, ReloadingAComputeProgramWithAGraphicsDescriptionNamesTheVertexStage)
    {
        ShaderDescBuilder b;
        b.Shader(CS, GLSL430, "c");
        HProgram program = qeGraphics::NewProgram(m_Context, b.Get(), 0, 0);
        ASSERT_NE(program, nullptr);
        ShaderDescBuilder graphics;
        graphics.Shader(VS, GLSL330, "v").Shader(FS, GLSL330, "f");
        char buffer[128] = "";
        EXPECT_FALSE(qeGraphics::ReloadProgram(m_Context, program, graphics.Get(), buffer, sizeof(buffer)));
        // Both the vertex and the fragment shader are missing from a compute program. The message
        // reports the first stage checked.
        EXPECT_STREQ(buffer, "Unable to reload vertex shader: shader is missing.");
        qeGraphics::DeleteProgram(m_Context, program);
    }

    TEST_F(OpenGLProgramTest, ConstantsSamplersAndViewport)
    {
        ShaderDescBuilder b;
        DescribeGlobals(b);
        HProgram program = qeGraphics::NewProgram(m_Context, b.Get(), 0, 0);
        ASSERT_NE(program, nullptr);
        OpenGLProgram* record = (OpenGLProgram*) program;
        qeGraphics::EnableProgram(m_Context, program);
        m_Driver.Take();

        // Block members: a copy into the CPU side, no GL call.
        float matrix[16];
        for (int i = 0; i < 16; ++i)
            matrix[i] = (float) i;
        // The values 0 to 15 are all different, so a transposed or shifted copy would show. World
        // starts at byte 16 of the block and takes 64 bytes, up to its end at 80.
        qeGraphics::SetConstantM4(m_Context, (const qeVMath::Matrix4*) matrix, 1, GetUniformLocation(program, "g.world"));
        EXPECT_TRUE(m_Driver.Take().empty());
        EXPECT_EQ(memcmp(record->m_UniformBlocks[0].m_BlockMemory + 16, matrix, 64), 0);
        EXPECT_EQ(record->m_UniformBlocks[0].m_Dirty, 1u);

        // Plain locations go straight to GL, matrices untransposed.
        qeGraphics::SetConstantV4(m_Context, (const qeVMath::Vector4*) matrix, 2, 7);
        // Locations 7 and 8 belong to no uniform of this program. They are passed on as given, so
        // a plain location is not checked against the reflection first.
        qeGraphics::SetConstantM4(m_Context, (const qeVMath::Matrix4*) matrix, 1, 8);
        EXPECT_EQ(m_Driver.Take(), std::vector<std::string>({ CallText("glUniform4fv", 7, 2, (const float*) matrix),
                                                              CallText("glUniformMatrix4fv", 8, 1, GL_FALSE, (const float*) matrix) }));

        // A member location past the block is refused, not written.
        qeTest::LogCapture log;
        // Two matrices need 128 bytes from offset 16, which would end at 144 in a block of 80. The
        // range has to be checked before copying, or the write would run past the block's memory.
        qeGraphics::SetConstantM4(m_Context, (const qeVMath::Matrix4*) matrix, 2, GetUniformLocation(program, "g.world"));
        EXPECT_TRUE(log.Contains("names no uniform block member of the current program that holds 128 bytes"));

        // Samplers record the uniform's Type per unit; unit 32 is refused without a GL call.
        qeGraphics::SetSampler(m_Context, GetUniformLocation(program, "tex"), 3);
        // The recorded type tells later code what kind of texture unit 3 expects, while the GL
        // call beside it sends unit 3 to the sampler's location 5.
        EXPECT_EQ(record->m_TextureUnitTypes[3], (uint32_t) TYPE_SAMPLER_2D);
        EXPECT_EQ(m_Driver.Take(), std::vector<std::string>({ CallText("glUniform1i", 5, 3) }));
        qeGraphics::SetSampler(m_Context, GetUniformLocation(program, "tex"), 32);
        EXPECT_TRUE(m_Driver.Take().empty());
        EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: Texture unit 32 is out of range [0, 32).\n"));
        // The refused call must leave earlier assignments alone, so unit 3 still holds the type
        // from the first call.
        EXPECT_EQ(record->m_TextureUnitTypes[3], (uint32_t) TYPE_SAMPLER_2D);
        qeGraphics::SetSampler(m_Context, 99, 3);
        EXPECT_EQ(record->m_TextureUnitTypes[3], 0u) << "a location of no uniform clears the unit";

        qeGraphics::SetViewport(m_Context, 0, 0, 960, 640);
        // Starting from -1, a value that matches none of the expected results, shows that each
        // output is written. The answer comes from the context's own copy, since a GL query would
        // have appeared in the record.
        int32_t x = -1, y = -1, w = -1, h = -1;
        m_Driver.Take();
        qeGraphics::GetViewport(m_Context, &x, &y, &w, &h);
        EXPECT_TRUE(m_Driver.Take().empty());
        EXPECT_EQ(x, 0);
        EXPECT_EQ(y, 0);
        EXPECT_EQ(w, 960);
        EXPECT_EQ(h, 640);
        // Disabling only detaches the program from the context. The handle remains valid and still
        // has to be deleted.
        qeGraphics::DisableProgram(m_Context);
        EXPECT_EQ(GL()->m_CurrentProgram, nullptr);
        qeGraphics::DeleteProgram(m_Context, program);
    }
}
