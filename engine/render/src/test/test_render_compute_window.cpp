// A compute program of the renderer on the real driver (Mesa under Xvfb):
// its constants and a named constant buffer reach a GLSL 430 dispatch that
// writes a storage buffer; and a render camera computed from the window's
// own sizes.
#include <gtest/gtest.h>

#include <qesdk/render/camera.h>
#include <qesdk/render/compute.h>
#include <qesdk/render/render.h>
#include <qesdk/ylib/hash.h>

#include "test/test_opengl_program_driver.h"
#include "test_render_window.h"

using namespace qeGraphics;
using namespace qeOpenGLTest;

namespace
{
    // Adds nothing to the window fixture; it gives these tests a suite name of their own.
    class RenderComputeWindowTest : public qeRenderTest::RenderWindowTest
    {
    };

    // Each work group runs four invocations, and each writes the one element at its global index.
    // The shader doesn't check the index against the buffer, so the number of groups dispatched
    // has to suit the storage buffer's size.
    const char* COMPUTE_SOURCE =
        "#version 430\n"
        "layout(local_size_x = 4) in;\n"
        "layout(std430, binding = 0) buffer Data { uint values[]; } data;\n"
        "uniform vec4 scale;\n"
        "uniform vec4 offset;\n"
        "void main() {\n"
        "  uint i = gl_GlobalInvocationID.x;\n"
        "  data.values[i] = i * uint(scale.x) + uint(offset.x);\n"
        "}\n";

    TEST_F(RenderComputeWindowTest, ConstantsAndNamedBufferReachTheDispatch)
    {
        // Skips before anything is created, so there is nothing to release on this path.
        if (!GL()->m_ComputeSupport || !GL()->m_StorageBufferSupport)
            GTEST_SKIP() << "the driver offers no compute shaders";
        ShaderDescBuilder builder;
        builder.Shader(2, 6, COMPUTE_SOURCE).Names(0, 0, "fill.cp");
        builder.StorageBuffer("Data", 0, 0, 2);
        char error[512] = "";
        HProgram program = NewProgram(m_Context, builder.Get(), error, sizeof(error));
        ASSERT_NE(program, nullptr) << error;

        qeRender::HComputeProgram compute = qeRender::NewComputeProgram(m_Render, program);
        ASSERT_NE(nullptr, compute);
        // The two vec4 uniforms count as constants; the storage buffer block does not.
        EXPECT_EQ(2u, qeRender::GetComputeProgramConstantCount(compute));
        // The two uniforms take different routes: "scale" is set on the compute program itself,
        // "offset" only in the named buffer. The result is right only if both arrive.
        const qeVMath::Vector4 scale(3.0f, 0.0f, 0.0f, 0.0f);
        qeRender::SetComputeProgramConstant(compute, qeHashString64("scale"), &scale, 1);
        qeRender::HNamedConstantBuffer buffer = qeRender::NewNamedConstantBuffer();
        const qeVMath::Vector4 offset(1.0f, 0.0f, 0.0f, 0.0f);
        qeRender::SetNamedConstant(buffer, qeHashString64("offset"), &offset, 1);

        const uint32_t zeros[8] = {};
        HStorageBuffer storage = NewStorageBuffer(m_Context, sizeof(zeros), zeros, BUFFER_USAGE_DYNAMIC_DRAW);
        ASSERT_NE(storage, nullptr);
        EnableStorageBuffer(m_Context, storage, 0, 0);
        // The program is enabled before the constants are applied, because glUniform calls write
        // to the program in use. The named buffer is applied after the program's own constants so
        // that its "offset" is the value left in the uniform at dispatch.
        EnableProgram(m_Context, program);
        qeRender::ApplyComputeProgramConstants(m_Render, compute);
        qeRender::ApplyComputeNamedConstantBuffer(m_Render, compute, buffer);
        qeRender::BindLightBufferForCompute(m_Render, compute);
        // Two groups of four invocations cover indices 0 to 7, exactly the eight elements of the
        // buffer.
        qeGraphics::DispatchCompute(m_Context, 2, 1, 1);

        g_GL.m_BindBuffer(GL_SHADER_STORAGE_BUFFER, OpenGLGetGLName(GL(), ((OpenGLStorageBuffer*) storage)->m_NameIndex));
        const uint32_t* values = (const uint32_t*) g_GL.m_MapBuffer(GL_SHADER_STORAGE_BUFFER, GL_READ_ONLY);
        ASSERT_NE(values, nullptr);
        // Copied out before unmapping, since the mapped pointer is no longer valid after that.
        std::vector<uint32_t> read(values, values + 8);
        g_GL.m_UnmapBuffer(GL_SHADER_STORAGE_BUFFER);
        g_GL.m_BindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
        // Each value is i * 3 + 1: index 0 gives 1 and index 7 gives 22. A lost scale would make
        // them all equal, a lost offset would start them at 0.
        EXPECT_EQ((std::vector<uint32_t>{ 1, 4, 7, 10, 13, 16, 19, 22 }), read);

        DisableProgram(m_Context);
        DeleteStorageBuffer(m_Context, storage);
        qeRender::DeleteNamedConstantBuffer(buffer);
        qeRender::DeleteComputeProgram(m_Render, compute);
        DeleteProgram(m_Context, program);
    }

    TEST_F(RenderComputeWindowTest, CameraUsesTheWindowsSizes)
    {
        qeRender::HRenderCamera camera = qeRender::NewRenderCamera(m_Render);
        qeRender::RenderCameraData data;
        // Fields not set below stay zero, among them the viewport's x and y, so the viewport
        // covers the whole window.
        memset(&data, 0, sizeof(data));
        data.m_Viewport[2] = data.m_Viewport[3] = 1.0f;
        data.m_NearZ = -1.0f;
        data.m_FarZ = 1.0f;
        data.m_OrthographicZoom = 2.0f;
        data.m_OrthographicProjection = 1;
        data.m_AutoAspectRatio = 1;
        qeRender::SetRenderCameraData(m_Render, camera, data);
        // Placed at the origin with the default rotation, so the expected positions below contain
        // no camera offset.
        qeRender::UpdateRenderCamera(m_Render, camera, qeVMath::Vector3(), qeVMath::Quat());

        const float w = (float) GetWindowWidth(m_Context), h = (float) GetWindowHeight(m_Context);
        const float s = GetDisplayScaleFactor(m_Context);
        qeVMath::Matrix4 projection;
        qeRender::GetRenderCameraProjection(m_Render, camera, &projection);
        // The visible width in world units is the window width divided by display scale and zoom.
        // With w = 640 and s = 1 that is 320 units, and the cell is 2 / 320 = 0.00625.
        EXPECT_FLOAT_EQ(2.0f / (w / s / 2.0f), projection.m_Col[0].x);
        EXPECT_FLOAT_EQ(w / h, qeRender::GetRenderCameraEffectiveAspectRatio(m_Render, camera));

        // The window centre maps to the camera's position and back.
        qeVMath::Vector3 world, screen;
        ASSERT_EQ(0, qeRender::RenderCameraScreenToWorld(m_Render, camera, w / 2, h / 2, 0.0f, &world));
        EXPECT_NEAR(0.0f, world.x, 1e-4f);
        ASSERT_EQ(0, qeRender::RenderCameraWorldToScreen(m_Render, camera, qeVMath::Vector3(4.0f, -2.0f, 0.0f), &screen));
        // One world unit covers zoom times display scale in pixels. With s = 1, x = 4 lands 8
        // pixels right of the centre, and y = -2 lands 4 below the centre value, as screen y grows
        // with world y.
        EXPECT_NEAR(w / 2 + 4.0f * 2.0f * s, screen.x, 1e-3f);
        EXPECT_NEAR(h / 2 - 2.0f * 2.0f * s, screen.y, 1e-3f);
        // A handle that differs from the live one is answered with the error code -4 instead of
        // being used.
        EXPECT_EQ(-4, qeRender::RenderCameraWorldToScreen(m_Render, camera + 1, qeVMath::Vector3(), &screen)) << "stale handle";
        qeRender::DeleteRenderCamera(m_Render, camera);
    }
}
