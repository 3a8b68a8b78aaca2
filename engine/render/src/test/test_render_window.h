// A render context on a real window and OpenGL context (Mesa under Xvfb),
// without a job worker: the fixture of the renderer's window tests, with the
// tint shader pair and the draw-object dispatch several of them draw with.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <qesdk/graphics/graphics.h>
#include <qesdk/render/render.h>
#include <qesdk/script/script.h>

#include "test/test_opengl_window.h"

namespace qeRenderTest
{
    class RenderWindowTest : public qeOpenGLWindowTest::OpenGLWindowTest
    {
    protected:
        bool UseJobs() override { return false; }

        // Runs once the window's graphics context exists, just before the
        // render context is made with `params`: a test adds what it needs
        // (a script context, say).
        virtual void SetUpRenderParams(qeRender::RenderContextParams& params) { (void) params; }
        // True: render scripts run in a script context that knows the
        // graphics context (m_Script), made before the render context and
        // deleted after it.
        virtual bool UseScriptContext() { return false; }

        void SetUp() override
        {
            qeOpenGLWindowTest::OpenGLWindowTest::SetUp();
            if (IsSkipped() || HasFatalFailure())
                return;
            qeRender::RenderContextParams params;
            params.m_MaxDrawCalls = 16;
            params.m_MaxCharacters = 64;
            params.m_MaxBatches = 4;
            if (UseScriptContext())
            {
                qeScript::ContextParams script_params = {};
                script_params.m_GraphicsContext = m_Context;
                m_Script = qeScript::NewContext(script_params);
                ASSERT_NE(nullptr, m_Script);
                qeScript::InitializeContext(m_Script);
                params.m_ScriptContext = m_Script;
            }
            SetUpRenderParams(params);
            if (HasFatalFailure())
                return;
            m_Render = qeRender::NewRenderContext(m_Context, params);
            ASSERT_NE(nullptr, m_Render);
        }
        void TearDown() override
        {
            if (m_Render)
            {
                EXPECT_EQ(qeRender::RESULT_OK, qeRender::DeleteRenderContext(m_Render, m_Script));
            }
            m_Render = 0;
            if (m_Script)
            {
                qeScript::FinalizeContext(m_Script);
                qeScript::DeleteContext(m_Script);
            }
            m_Script = 0;
            qeOpenGLWindowTest::OpenGLWindowTest::TearDown();
        }

        qeRender::HRenderContext m_Render = 0;
        qeScript::HContext       m_Script = 0;
    };

    // Positions pass through; every fragment takes the uniform "tint".
    static const char* const TINT_VERTEX =
        "#version 330\n"
        "in vec4 position;\n"
        "void main() { gl_Position = position; }\n";

    static const char* const TINT_FRAGMENT =
        "#version 330\n"
        "uniform vec4 tint;\n"
        "out vec4 _QEENGINE_GENERATED_gl_FragColor_0;\n"
        "void main() { _QEENGINE_GENERATED_gl_FragColor_0 = tint; }\n";

    // Links a GLSL 3.30 vertex and fragment shader pair as "<name>.vp" and
    // "<name>.fp"; null, with the linker's error as a test failure, when it
    // does not link.
    inline qeGraphics::HProgram LinkProgram(qeGraphics::HContext context, const char* name, const char* vertex, const char* fragment)
    {
        qeGraphicsYDF::Shader shaders[2];
        memset(shaders, 0, sizeof(shaders));
        const char* sources[2] = { vertex, fragment };
        const uint32_t stages[2] = { qeGraphicsYDF::SHADER_TYPE_VERTEX, qeGraphicsYDF::SHADER_TYPE_FRAGMENT };
        for (int i = 0; i < 2; ++i)
        {
            shaders[i].m_ShaderType = (qeGraphicsYDF::ShaderStage) stages[i];
            shaders[i].m_Language = qeGraphicsYDF::LANGUAGE_GLSL_SM330;
            shaders[i].m_Source.m_Data = (uint8_t*) sources[i];
            shaders[i].m_Source.m_Count = (uint32_t) strlen(sources[i]);
        }
        const std::string vertex_name = std::string(name) + ".vp";
        const std::string fragment_name = std::string(name) + ".fp";
        qeGraphics::ShaderDesc desc;
        memset(&desc, 0, sizeof(desc));
        desc.m_VertexProgram = vertex_name.c_str();
        desc.m_FragmentProgram = fragment_name.c_str();
        desc.m_Shaders.m_Elements = shaders;
        desc.m_Shaders.m_Count = 2;
        char error[2048] = "";
        qeGraphics::HProgram program = qeGraphics::NewProgram(context, &desc, error, sizeof(error));
        EXPECT_NE(program, nullptr) << error;
        return program;
    }

    // A render list dispatch whose user data is an array of draw objects:
    // each entry of a batch draws the object its own user data indexes.
    inline void DrawObjectDispatch(const qeRender::DispatchParams& params)
    {
        if (params.m_Operation != qeRender::RENDER_LIST_OPERATION_BATCH)
            return;
        qeRender::DrawObject* objects = (qeRender::DrawObject*) params.m_UserData;
        for (uint32_t* i = params.m_Begin; i < params.m_End; ++i)
            qeRender::AddToRender(params.m_Context, &objects[params.m_Buf[*i].m_UserData]);
    }
}
