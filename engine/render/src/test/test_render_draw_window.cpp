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
    // One quad per entry: the entry's user data names its draw object.
    struct Quads
    {
        // The test passes this array to the dispatch by address, so the Quads object must stay
        // alive until the last DrawRenderList call.
        DrawObject m_Objects[2];
    };

    class DrawWindowTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        // An ASSERT can end the test at any point, so each handle is checked before it is deleted.
        // The base TearDown comes last because the deletes above it still use m_Render and
        // m_Context.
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

        // The program is kept in the member as well as returned, so TearDown deletes it even when
        // the test stops at its first check.
        HProgram Link()
        {
            m_Program = qeRenderTest::LinkProgram(m_Context, "draw", qeRenderTest::TINT_VERTEX, qeRenderTest::TINT_FRAGMENT);
            return m_Program;
        }

        // The colour at the window's centre, as (r, g, b).
        std::vector<uint8_t> CentrePixel()
        {
            // The pixel arrives as blue, green, red, alpha. The return value swaps the order and
            // drops alpha, so a red pixel read as { 0, 0, 255, 255 } becomes { 255, 0, 0 }.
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

        // Two triangles span -1 to 1 in x and y. Both draw objects share this buffer, so the quads
        // cover the same pixels with the same z; the depths that are sorted come from the list
        // entries instead.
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
            // The material is shared, so the colour has to come from a constant buffer per object:
            // object 0 gets red, object 1 green.
            HNamedConstantBuffer tint = NewNamedConstantBuffer();
            SetNamedConstant(tint, qeHashString64("tint"), &colours[i], 1);
            o.m_ConstantBuffer = tint;
            m_Buffers.push_back(tint);
        }

        // Red at depth 0.2 (near), green at 0.8 (far); identity view-projection.
        uint8_t dispatch = RegisterRenderDispatchNoVisibility(m_Render, qeRenderTest::DrawObjectDispatch, quads.m_Objects);
        RenderListEntry* entries = AllocRenderListEntries(m_Render, 2);
        const float depths[2] = { 0.2f, 0.8f };
        for (int i = 0; i < 2; ++i)
        {
            entries[i].m_WorldPosition[2] = depths[i];
            // The user data is the index into quads.m_Objects, the array registered with the
            // dispatch.
            entries[i].m_UserData = (uint64_t) i;
            entries[i].m_BatchKey = (uint32_t) i;
            entries[i].m_MajorOrder = RENDER_ORDER_DEPTH;
            entries[i].m_Dispatch = dispatch;
        }
        // The list is submitted once, before the loop; both cases draw these same two entries and
        // differ in the sort order alone.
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
            // With the depth test and blending off, a later quad overwrites an earlier one
            // completely, so the pixel shows the draw order and nothing else.
            DisableState(m_Context, STATE_DEPTH_TEST);
            DisableState(m_Context, STATE_BLEND);
            // Blue is the colour of neither quad, so a draw that leaves the centre untouched fails
            // both cases.
            Clear(m_Context, BUFFER_TYPE_COLOR0_BIT, 0, 0, 255, 255, 1.0f, 0);
            EXPECT_EQ(RESULT_OK, DrawRenderList(m_Render, 0, 0, 0, c.m_SortOrder));
            // Both quads must have reached the draw list; otherwise the expected colour could
            // appear merely because the other quad was missing.
            EXPECT_EQ(2u, m_Render->m_RenderObjects.Size());
            EXPECT_EQ(c.m_Expected, CentrePixel());
            // Empties the draw list but not the render list, so the second case counts two objects
            // again, not four.
            ClearRenderObjects(m_Render);
        }
    }
}
