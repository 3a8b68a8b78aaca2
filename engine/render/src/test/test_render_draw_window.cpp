// The render list drawn by the real driver (Mesa under Xvfb): two
// overlapping full-window quads of a depth-sorted component; the pixel read
// back is the colour of the quad the sort order drew last.
#include <gtest/gtest.h>

#include "test_render_window.h"

#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_adapter.h>
#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/platform/window.h>
#include <qesdk/render/material.h>
#include <qesdk/render/render.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/ylib/hash.h>
#include <qetest/display.h>

#include "graphics/graphics_private.h"
#include "graphics/opengl/graphics_opengl_private.h"
#include "render/render_private.h"

using namespace qeGraphics;
using namespace qeRender;

namespace
{
    const char* VERTEX =
        "#version 330\n"
        "in vec4 position;\n"
        "void main() { gl_Position = position; }\n";

    const char* FRAGMENT =
        "#version 330\n"
        "uniform vec4 tint;\n"
        "out vec4 _QEENGINE_GENERATED_gl_FragColor_0;\n"
        "void main() { _QEENGINE_GENERATED_gl_FragColor_0 = tint; }\n";

    // One quad per entry: the entry's user data names its draw object.
    struct Quads
    {
        DrawObject m_Objects[2];
    };

    void QuadDispatch(const DispatchParams& params)
    {
        if (params.m_Operation != RENDER_LIST_OPERATION_BATCH)
            return;
        Quads* quads = (Quads*) params.m_UserData;
        for (uint32_t* i = params.m_Begin; i < params.m_End; ++i)
            AddToRender(params.m_Context, &quads->m_Objects[params.m_Buf[*i].m_UserData]);
    }

    class DrawWindowTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        void TearDown() override
        {
            if (m_Material)
                DeleteMaterial(m_Render, m_Material);
            for (HNamedConstantBuffer b : m_Buffers)
                DeleteNamedConstantBuffer(b);
            if (m_VertexBuffer)
                DeleteVertexBuffer(m_VertexBuffer);
            if (m_Program)
                DeleteProgram(m_Context, m_Program);
            qeRenderTest::RenderWindowTest::TearDown();
        }

        HProgram Link()
        {
            qeGraphicsYDF::Shader shaders[2];
            memset(shaders, 0, sizeof(shaders));
            const char* sources[2] = { VERTEX, FRAGMENT };
            const uint32_t stages[2] = { qeGraphicsYDF::SHADER_TYPE_VERTEX, qeGraphicsYDF::SHADER_TYPE_FRAGMENT };
            for (int i = 0; i < 2; ++i)
            {
                shaders[i].m_ShaderType = (qeGraphicsYDF::ShaderStage) stages[i];
                shaders[i].m_Language = qeGraphicsYDF::LANGUAGE_GLSL_SM330;
                shaders[i].m_Source.m_Data = (uint8_t*) sources[i];
                shaders[i].m_Source.m_Count = (uint32_t) strlen(sources[i]);
            }
            ShaderDesc desc;
            memset(&desc, 0, sizeof(desc));
            desc.m_VertexProgram = "draw.vp";
            desc.m_FragmentProgram = "draw.fp";
            desc.m_Shaders.m_Elements = shaders;
            desc.m_Shaders.m_Count = 2;
            char error[2048] = "";
            m_Program = NewProgram(m_Context, &desc, error, sizeof(error));
            EXPECT_NE(m_Program, nullptr) << error;
            return m_Program;
        }

        // The colour at the window's centre, as (r, g, b).
        std::vector<uint8_t> CentrePixel()
        {
            uint8_t bgra[4] = { 0, 0, 0, 0 };
            ReadPixels(m_Context, 16, 16, 1, 1, bgra, sizeof(bgra));
            return { bgra[2], bgra[1], bgra[0] };
        }

        HProgram            m_Program = 0;
        HMaterial           m_Material = 0;
        HVertexBuffer       m_VertexBuffer = 0;
        std::vector<HNamedConstantBuffer> m_Buffers;
    };

    TEST_F(DrawWindowTest, OverlappingQuadsReadBackInSortOrder)
    {
        ASSERT_NE(Link(), nullptr);
        m_Material = NewMaterial(m_Render, m_Program);
        ASSERT_NE(m_Material, nullptr);

        const float quad[6][4] = {
            { -1, -1, 0, 1 }, { 1, -1, 0, 1 }, { 1, 1, 0, 1 },
            { -1, -1, 0, 1 }, { 1, 1, 0, 1 }, { -1, 1, 0, 1 },
        };
        m_VertexBuffer = NewVertexBuffer(m_Context, sizeof(quad), quad, BUFFER_USAGE_STATIC_DRAW);
        ASSERT_NE(m_VertexBuffer, nullptr);

        Quads quads;
        const qeVMath::Vector4 colours[2] = { qeVMath::Vector4(1, 0, 0, 1), qeVMath::Vector4(0, 1, 0, 1) };
        for (int i = 0; i < 2; ++i)
        {
            DrawObject& o = quads.m_Objects[i];
            o.m_Material = m_Material;
            o.m_VertexBuffers[0] = m_VertexBuffer;
            o.m_VertexDeclarations[0] = GetMaterialVertexDeclaration(m_Material);
            o.m_PrimitiveType = PRIMITIVE_TRIANGLES;
            o.m_VertexCount = 6;
            HNamedConstantBuffer tint = NewNamedConstantBuffer();
            SetNamedConstant(tint, qeHashString64("tint"), &colours[i], 1);
            o.m_ConstantBuffer = tint;
            m_Buffers.push_back(tint);
        }

        // Red at depth 0.2 (near), green at 0.8 (far); identity view-projection.
        uint8_t dispatch = RegisterRenderDispatchNoVisibility(m_Render, QuadDispatch, &quads);
        RenderListEntry* entries = AllocRenderListEntries(m_Render, 2);
        const float depths[2] = { 0.2f, 0.8f };
        for (int i = 0; i < 2; ++i)
        {
            entries[i].m_WorldPosition[2] = depths[i];
            entries[i].m_UserData = (uint64_t) i;
            entries[i].m_BatchKey = (uint32_t) i;
            entries[i].m_MajorOrder = RENDER_ORDER_DEPTH;
            entries[i].m_Dispatch = dispatch;
        }
        SubmitRenderListEntries(m_Render, entries, entries + 2);

        struct Case { int32_t m_SortOrder; std::vector<uint8_t> m_Expected; };
        const Case cases[] = {
            { SORT_BACK_TO_FRONT, { 255, 0, 0 } },   // the near quad last
            { SORT_FRONT_TO_BACK, { 0, 255, 0 } },   // the far quad last
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_SortOrder);
            SetViewport(m_Context, 0, 0, 32, 32);
            DisableState(m_Context, STATE_DEPTH_TEST);
            DisableState(m_Context, STATE_BLEND);
            Clear(m_Context, BUFFER_TYPE_COLOR0_BIT, 0, 0, 255, 255, 1.0f, 0);
            EXPECT_EQ(RESULT_OK, DrawRenderList(m_Render, 0, 0, 0, c.m_SortOrder));
            EXPECT_EQ(2u, m_Render->m_RenderObjects.Size());
            EXPECT_EQ(c.m_Expected, CentrePixel());
            ClearRenderObjects(m_Render);
        }
    }
}
