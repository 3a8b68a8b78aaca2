// A render context on a real window and OpenGL context (Mesa under Xvfb),
// without a job worker: the fixture of the renderer's window tests.
#pragma once

#include <gtest/gtest.h>

#include <qesdk/render/render.h>

#include "test/test_opengl_window.h"

namespace qeRenderTest
{
    class RenderWindowTest : public qeOpenGLWindowTest::OpenGLWindowTest
    {
    protected:
        bool UseJobs() override { return false; }

        void SetUp() override
        {
            qeOpenGLWindowTest::OpenGLWindowTest::SetUp();
            if (IsSkipped() || HasFatalFailure())
                return;
            qeRender::RenderContextParams params;
            params.m_MaxDrawCalls = 16;
            params.m_MaxCharacters = 64;
            params.m_MaxBatches = 4;
            m_Render = qeRender::NewRenderContext(m_Context, params);
            ASSERT_NE(nullptr, m_Render);
        }
        void TearDown() override
        {
            if (m_Render)
                qeRender::DeleteRenderContext(m_Render, 0);
            m_Render = 0;
            qeOpenGLWindowTest::OpenGLWindowTest::TearDown();
        }

        qeRender::HRenderContext m_Render = 0;
    };
}
