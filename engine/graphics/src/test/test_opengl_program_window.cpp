// Programs on the real driver (Mesa under Xvfb, graphics calls verified):
// the driver's own reflection under the engine's names, its compile log in
// the message, and a failed reload that leaves the linked program in use.
#include "test_opengl_program_driver.h"
#include "test_opengl_window.h"

#include <qesdk/graphics/graphics.h>
#include <qetest/display.h>

using namespace qeGraphics;
using namespace qeOpenGLTest;

namespace
{
    class OpenGLProgramWindowTest : public qeOpenGLWindowTest::OpenGLWindowTest
    {
    protected:
        bool UseJobs() override { return false; }

        // Puts VERTEX, the given fragment source and one fixed set of resource descriptions into
        // b. Only the fragment text varies, so a test chooses where a build fails, in compiling or
        // in linking, by the source it passes.
        void Describe(ShaderDescBuilder& b, const char* fragment)
        {
            b.Shader(qeGraphicsYDF::SHADER_TYPE_VERTEX, qeGraphicsYDF::LANGUAGE_GLSL_SM330, VERTEX)
             .Shader(qeGraphicsYDF::SHADER_TYPE_FRAGMENT, qeGraphicsYDF::LANGUAGE_GLSL_SM330, fragment)
             .Names("tinted.vp", "tinted.fp", 0);
            // Same members in the same order as the Globals block in the shaders: two vec4 of 16
            // bytes each, which gives the 32 passed on the next line.
            int32_t globals = b.Type("Globals", { { "tint", qeGraphicsYDF::SHADER_TYPE_VEC4 }, { "scale", qeGraphicsYDF::SHADER_TYPE_VEC4 } });
            b.UniformBuffer("Globals", "g", globals, 0, 0, 32, 3);
            b.Texture("tex", 0, 1);
        }

        static const char* VERTEX;
        static const char* FRAGMENT;
    };

    // Both attributes feed an output, and FRAGMENT reads var_texcoord0. A driver may drop inputs
    // that have no effect, and then the attribute count of 2 checked below would not hold.
    const char* OpenGLProgramWindowTest::VERTEX =
        "#version 330\n"
        "in vec4 position;\n"
        "in vec2 texcoord0;\n"
        "out vec2 var_texcoord0;\n"
        "uniform Globals { vec4 tint; vec4 scale; } g;\n"
        "void main() { var_texcoord0 = texcoord0; gl_Position = position * g.scale; }\n";
    // The Globals block is spelled exactly as in VERTEX, because linking fails when two stages
    // declare the same block differently.
    const char* OpenGLProgramWindowTest::FRAGMENT =
        "#version 330\n"
        "in vec2 var_texcoord0;\n"
        "uniform Globals { vec4 tint; vec4 scale; } g;\n"
        "uniform sampler2D tex;\n"
        "out vec4 _QEENGINE_GENERATED_gl_FragColor_0;\n"
        "void main() { _QEENGINE_GENERATED_gl_FragColor_0 = g.tint * texture(tex, var_texcoord0); }\n";

    TEST_F(OpenGLProgramWindowTest, TheDriverReflectionUsesTheEngineNames)
    {
        ShaderDescBuilder b;
        Describe(b, FRAGMENT);
        char error[1024] = "";
        HProgram program = qeGraphics::NewProgram(m_Context, b.Get(), error, sizeof(error));
        ASSERT_NE(program, nullptr) << error;

        HUniformLocation tint = GetUniformLocation(program, "g.tint");
        HUniformLocation scale = GetUniformLocation(program, "g.scale");
        HUniformLocation tex = GetUniformLocation(program, "tex");
        // The upper 32 bits of a location tell two kinds apart: nonzero for a member of a uniform
        // block, zero for a uniform such as tex that has a GL location of its own.
        EXPECT_NE(tint >> 32, 0u) << "a block member";
        EXPECT_NE(scale, tint);
        EXPECT_EQ(tex >> 32, 0u) << "a plain GL location";
        EXPECT_NE(tex, INVALID_UNIFORM_LOCATION);
        // Members are found under the instance name g, as the shader source writes them. GL itself
        // reports them under the block name, so this lookup has to fail.
        EXPECT_EQ(GetUniformLocation(program, "Globals.tint"), INVALID_UNIFORM_LOCATION);

        ASSERT_EQ(qeGraphics::GetAttributeCount(program), 2u);
        bool found = false;
        // The driver picks the order of the attributes, so texcoord0 is searched for by its name
        // hash and not expected at a fixed index.
        for (uint32_t i = 0; i < 2; ++i)
        {
            uint64_t hash = 0;
            Type type = TYPE_BYTE;
            uint32_t components = 0, values = 0;
            int32_t location = -1;
            qeGraphics::GetAttribute(program, i, &hash, &type, &components, &values, &location);
            if (hash == qeHashString64("texcoord0"))
            {
                found = true;
                EXPECT_EQ(type, TYPE_FLOAT_VEC2);
                EXPECT_EQ(components, 2u);
                // The location starts at -1, so this also fails if GetAttribute leaves it
                // unwritten.
                EXPECT_GE(location, 0);
            }
        }
        EXPECT_TRUE(found);

        qeGraphics::EnableProgram(m_Context, program);
        const float red[4] = { 1, 0, 0, 1 };
        // Neither this call nor SetSampler takes a program: they act on the enabled one, so
        // EnableProgram has to come first.
        qeGraphics::SetConstantV4(m_Context, (const qeVMath::Vector4*) red, 1, tint);
        qeGraphics::SetSampler(m_Context, tex, 2);
        OpenGLProgram* record = (OpenGLProgram*) program;
        // The sampler type is recorded under the unit number given to SetSampler, here 2, and not
        // under the order of the samplers, which would be 0.
        EXPECT_EQ(record->m_TextureUnitTypes[2], (uint32_t) TYPE_SAMPLER_2D);
        qeGraphics::DisableProgram(m_Context);
        qeGraphics::DeleteProgram(m_Context, program);
    }

    TEST_F(OpenGLProgramWindowTest, CompileErrorsCarryTheDriverLogAndAFailedReloadChangesNothing)
    {
        ShaderDescBuilder broken;
        // Only the fragment stage is broken. The vertex stage compiles, so the message has to name
        // tinted.fp.
        Describe(broken, "#version 330\nvoid main() { this is not glsl; }\n");
        char error[2048] = "";
        EXPECT_EQ(qeGraphics::NewProgram(m_Context, broken.Get(), error, sizeof(error)), nullptr);
        const std::string head = "Unable to compile fragment shader 'tinted.fp'.\nVariant: LANGUAGE_GLSL_SM330 (base).\nError: ";
        // Compares just the fixed start of the message. What follows is the driver's own wording,
        // so the next check only asks that there is more text.
        EXPECT_EQ(std::string(error).compare(0, head.size(), head), 0) << error;
        EXPECT_GT(strlen(error), head.size()) << "the driver's log follows";

        ShaderDescBuilder good;
        Describe(good, FRAGMENT);
        HProgram program = qeGraphics::NewProgram(m_Context, good.Get(), error, sizeof(error));
        ASSERT_NE(program, nullptr) << error;
        qeGraphics::EnableProgram(m_Context, program);
        OpenGLProgram* record = (OpenGLProgram*) program;
        // The GL name and the two values after it are taken before the reloads, as the state that
        // the failed ones must leave unchanged.
        const GLuint gl_program = OpenGLGetGLName(GL(), record->m_NameIndex);
        const HUniformLocation tint = GetUniformLocation(program, "g.tint");
        const uint32_t uniforms = GetUniformCount(program);

        // A varying whose type differs between the stages: the link fails.
        ShaderDescBuilder unlinkable;
        // VERTEX writes a vec2 where this reads a vec3. Each stage compiles alone, so the failure
        // comes at the link, one step later than with broken.
        Describe(unlinkable,
                 "#version 330\n"
                 "in vec3 var_texcoord0;\n"
                 "out vec4 _QEENGINE_GENERATED_gl_FragColor_0;\n"
                 "void main() { _QEENGINE_GENERATED_gl_FragColor_0 = vec4(var_texcoord0, 1.0); }\n");
        EXPECT_FALSE(qeGraphics::ReloadProgram(m_Context, program, broken.Get(), error, sizeof(error)));
        EXPECT_FALSE(qeGraphics::ReloadProgram(m_Context, program, unlinkable.Get(), error, sizeof(error)));
        // 55 is the length of the expected text, so this is a prefix check up to "frag".
        EXPECT_EQ(std::string(error).compare(0, 55, "Unable to link shader program (vertex 'tinted.vp', frag"), 0) << error;

        EXPECT_EQ(OpenGLGetGLName(GL(), record->m_NameIndex), gl_program);
        EXPECT_EQ(GetUniformCount(program), uniforms);
        EXPECT_EQ(GetUniformLocation(program, "g.tint"), tint);
        GLint linked = 0;
        // Asks the GL object itself: a failed link on it would have turned this status to 0, even
        // while it stayed current.
        g_GL.m_GetProgramiv(gl_program, GL_LINK_STATUS, &linked);
        EXPECT_EQ(linked, 1) << "the live program was never relinked";
        GLint current = 0;
        g_GL.m_GetIntegerv(GL_CURRENT_PROGRAM, &current);
        EXPECT_EQ((GLuint) current, gl_program);

        // And a good reload takes effect in place.
        EXPECT_TRUE(qeGraphics::ReloadProgram(m_Context, program, good.Get(), error, sizeof(error))) << error;
        g_GL.m_GetIntegerv(GL_CURRENT_PROGRAM, &current);
        // The name is looked up again and not compared with gl_program, so this holds whether the
        // reload linked the same GL object or put a new one behind the index.
        EXPECT_EQ((GLuint) current, OpenGLGetGLName(GL(), record->m_NameIndex));
        EXPECT_NE(GetUniformLocation(program, "g.tint"), INVALID_UNIFORM_LOCATION);
        qeGraphics::DisableProgram(m_Context);
        qeGraphics::DeleteProgram(m_Context, program);
    }
}
