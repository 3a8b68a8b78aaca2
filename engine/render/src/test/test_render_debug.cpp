// The debug renderer: uninitialised in the engine (every call a no-op,
// DrawDebug3d -1), and its batches driven directly on the fake device: the
// vertex limit, flushes into the render list and the dispatch of only the
// latest flush.
#include "test_render.h"

#include <qesdk/render/debug_renderer.h>
#include <qesdk/render/material.h>

#include "render/render_material_private.h"

using namespace qeRender;
using namespace qeRenderTest;

namespace
{
    // RED and BLUE differ in channels 0 and 2, and P1 has an x of 1 where P0 has 0, so one
    // component is enough to tell which vertex or colour was stored.
    const float RED[4] = { 1, 0, 0, 1 };
    const float BLUE[4] = { 0, 0, 1, 1 };
    const float P0[3] = { 0, 0, 0 }, P1[3] = { 1, 0, 0 }, P2[3] = { 0, 1, 0 };

    // Uses the plain fixture, whose debug renderer has no owner. Each call has to return before it
    // touches a batch, a buffer or the render list.
    TEST_F(RenderTest, DebugRendererOfTheEngineDoesNothing)
    {
        const size_t buffers = Device().m_Buffers.size();   // the text batcher's
        AddDebugTriangle3d(m_Context, P0, P1, P2, RED);
        AddDebugLine2d(m_Context, 0, 0, 1, 1, RED, BLUE);
        AddDebugSquare2d(m_Context, 0, 0, 1, 1, RED);
        AddDebugLine3d(m_Context, P0, P1, RED, BLUE);
        FlushDebug(m_Context, DEBUG_RENDER_FLUSH_ORDER);
        EXPECT_EQ(0u, m_Context->m_RenderListDispatch.Size());
        EXPECT_EQ(0u, m_Context->m_RenderList.Size());
        EXPECT_EQ(-1, DrawDebug3d(m_Context, 0));
        EXPECT_EQ(0u, m_Context->m_RenderObjects.Size());
        EXPECT_EQ(buffers, Device().m_Buffers.size());
    }

    // A debug renderer made with shader data the device cannot use (the
    // fake device compiles nothing); the test hands it a material record so
    // that its entries reach the render list.
    class DebugRendererTest : public RenderTest
    {
    protected:
        // The base fixture must run first, since it makes the context whose debug renderer is
        // initialised here. The log is captured around the initialisation because the shader
        // failure is expected and checked.
        void SetUp() override
        {
            RenderTest::SetUp();
            // The out-of-vertices warning is given once and then remembered. Without this reset, a
            // test that runs after another one could wait for a warning that was already spent.
            ResetDebugRendererWarningsForTesting();
            qeTest::LogCapture log;
            const uint8_t garbage[3] = { 0xff, 0xff, 0xff };
            InitializeDebugRenderer(m_Context, 6, garbage, sizeof(garbage));
            EXPECT_TRUE(log.Contains("WARNING:RENDER: Failed to create DebugRenderer shader (")) << testing::PrintToString(log.Take());
            // An arbitrary value that is easy to recognise when it turns up as the tag list key of
            // a render list entry.
            m_Material.m_TagListKey = 77;
            for (int i = 0; i < 2; ++i)
                Debug().m_Batches[i].m_DrawObject.m_Material = &m_Material;
        }
        // The material is a member of the fixture, not something the context owns, so both batches
        // let go of it before the base class tears the context down.
        void TearDown() override
        {
            for (int i = 0; i < 2; ++i)
                Debug().m_Batches[i].m_DrawObject.m_Material = 0;
            RenderTest::TearDown();
        }
        DebugRenderer& Debug() { return m_Context->m_DebugRenderer; }
        // On the fake device a vertex buffer handle is a pointer to a FakeBuffer, which lets the
        // tests read the uploaded bytes.
        FakeBuffer* VertexBuffer() { return (FakeBuffer*) Debug().m_VertexBuffer; }
        uint32_t Count(int batch) { return Debug().m_Batches[batch].m_DrawObject.m_VertexCount; }

        Material m_Material;
    };

    TEST_F(DebugRendererTest, SecondTriangleIsDroppedWithOneWarning)
    {
        // Two batches of 6 vertices at 32 bytes each make 384 bytes, allocated at initialisation
        // before anything is flushed.
        EXPECT_EQ(6u * 64u, (uint32_t) VertexBuffer()->m_Bytes.size()) << "room for 2 n vertices";
        qeTest::LogCapture log;
        AddDebugTriangle3d(m_Context, P0, P1, P2, RED);     // 0 + 3 < 6
        EXPECT_EQ(3u, Count(DEBUG_RENDER_BATCH_TRIANGLES));
        AddDebugTriangle3d(m_Context, P0, P1, P2, BLUE);    // 3 + 3 is not below 6
        AddDebugTriangle3d(m_Context, P0, P1, P2, BLUE);
        EXPECT_EQ(3u, Count(DEBUG_RENDER_BATCH_TRIANGLES));
        // A square needs six vertices, and 3 + 6 is past the limit too. It is dropped whole: the
        // count stays at 3 instead of being filled up part way.
        AddDebugSquare2d(m_Context, 0, 0, 1, 1, RED);
        EXPECT_EQ(3u, Count(DEBUG_RENDER_BATCH_TRIANGLES));
        size_t warnings = 0;
        for (const std::string& line : log.Take())
            warnings += line.find("WARNING:RENDER: Out of debug vertex data (6). Increase graphics.max_debug_vertices to avoid this warning.") != std::string::npos ? 1 : 0;
        // Three shapes were refused, two triangles and a square, but the warning is logged for the
        // first one alone.
        EXPECT_EQ(1u, warnings);

        // The kept triangle has w 1 and its colour.
        const DebugVertex& v = Debug().m_Batches[DEBUG_RENDER_BATCH_TRIANGLES].m_Vertices[1];
        // Vertex 1 is P1, and its red channel shows that the first triangle was kept and the blue
        // ones did not overwrite it.
        EXPECT_EQ(1.0f, v.m_Position[0]);
        EXPECT_EQ(1.0f, v.m_Position[3]);
        EXPECT_EQ(1.0f, v.m_Color[0]);

        // Lines fill their own batch; 2d lines have z 0 and w 1.
        AddDebugLine2d(m_Context, 3, 4, 5, 6, RED, BLUE);
        AddDebugLine3d(m_Context, P1, P2, BLUE, RED);
        // Two lines of two vertices fit, since 2 + 2 is below 6. The limit is counted per batch,
        // so the crowded triangle batch does not stop them.
        EXPECT_EQ(4u, Count(DEBUG_RENDER_BATCH_LINES));
        // Vertex 1 is the end of the first line, (5, 6), and carries the second colour passed in,
        // hence the blue channel.
        const DebugVertex& l = Debug().m_Batches[DEBUG_RENDER_BATCH_LINES].m_Vertices[1];
        EXPECT_EQ(5.0f, l.m_Position[0]);
        EXPECT_EQ(0.0f, l.m_Position[2]);
        EXPECT_EQ(1.0f, l.m_Position[3]);
        EXPECT_EQ(1.0f, l.m_Color[2]);

        // Clearing the draw objects also empties the debug batches, so collected shapes last for
        // one frame.
        ClearRenderObjects(m_Context);
        EXPECT_EQ(0u, Count(DEBUG_RENDER_BATCH_TRIANGLES));
        EXPECT_EQ(0u, Count(DEBUG_RENDER_BATCH_LINES));
    }

    TEST_F(DebugRendererTest, SquaresLieInThePlaneWithWZero)
    {
        // Six vertices never fit a store of six (at most n - 1 are used).
        AddDebugSquare2d(m_Context, 0, 0, 1, 1, RED);
        EXPECT_EQ(0u, Count(DEBUG_RENDER_BATCH_TRIANGLES));

        // With a larger limit (the store still holds the six written).
        Debug().m_MaxVertexCount = 7;
        // 0 + 6 is below 7, so the square is accepted and exactly fills the six vertices the store
        // has.
        AddDebugSquare2d(m_Context, 2, 3, 4, 5, BLUE);
        // Put back at once: the store was not enlarged, and a seventh vertex would be written past
        // its end.
        Debug().m_MaxVertexCount = 6;
        ASSERT_EQ(6u, Count(DEBUG_RENDER_BATCH_TRIANGLES));
        const DebugVertex* v = Debug().m_Batches[DEBUG_RENDER_BATCH_TRIANGLES].m_Vertices;
        // Corners (2, 3) and (4, 5) become two triangles, (2, 3) (2, 5) (4, 3) and (4, 3) (2, 5)
        // (4, 5), which share the diagonal.
        const float expected[6][2] = { { 2, 3 }, { 2, 5 }, { 4, 3 }, { 4, 3 }, { 2, 5 }, { 4, 5 } };
        for (int i = 0; i < 6; ++i)
        {
            EXPECT_EQ(expected[i][0], v[i].m_Position[0]) << i;
            EXPECT_EQ(expected[i][1], v[i].m_Position[1]) << i;
            EXPECT_EQ(0.0f, v[i].m_Position[2]);
            EXPECT_EQ(0.0f, v[i].m_Position[3]);
            EXPECT_EQ(1.0f, v[i].m_Color[2]);
        }
    }

    // Calls a registered dispatch directly, without the sort, culling and batching of a real draw,
    // so a test can choose which flush gets its callback.
    struct Dispatched
    {
        static void Run(HRenderContext rc, uint8_t dispatch)
        {
            // Dispatch every entry of the list as one batch, as a draw would.
            std::vector<uint32_t> indices;
            // m_Begin and m_End delimit indices into m_Buf, not entries, so the indices of the
            // matching entries are collected first.
            for (uint32_t i = 0; i < rc->m_RenderList.Size(); ++i)
                if (rc->m_RenderList[i].m_Dispatch == dispatch)
                    indices.push_back(i);
            DispatchParams params;
            // Zeroed so that the fields not set below do not hold leftovers from the stack.
            memset(&params, 0, sizeof(params));
            params.m_Context = rc;
            params.m_UserData = rc->m_RenderListDispatch[dispatch].m_UserData;
            params.m_Operation = RENDER_LIST_OPERATION_BATCH;
            params.m_Buf = rc->m_RenderList.Begin();
            params.m_Begin = indices.data();
            params.m_End = indices.data() + indices.size();
            rc->m_RenderListDispatch[dispatch].m_DispatchFn(params);
        }
    };

    TEST_F(DebugRendererTest, FlushesUploadEverythingAndOnlyTheLatestIsDrawn)
    {
        // A flush with nothing collected registers a dispatch and counts, without entries.
        FlushDebug(m_Context, DEBUG_RENDER_FLUSH_ORDER);
        EXPECT_EQ(1u, m_Context->m_RenderListDispatch.Size());
        // The empty flush uses up dispatch 0. The two flushes that follow therefore get dispatches
        // 1 and 2, the numbers used further down.
        EXPECT_EQ(1u, Debug().m_FlushCount);
        EXPECT_EQ(0u, m_Context->m_RenderList.Size());

        AddDebugLine2d(m_Context, 0, 0, 1, 1, RED, BLUE);
        AddDebugTriangle3d(m_Context, P0, P1, P2, RED);
        FlushDebug(m_Context, 5);
        ASSERT_EQ(2u, m_Context->m_RenderList.Size());
        const RenderListEntry& triangles = m_Context->m_RenderList[0];
        // The entry carries the address of the batch's own draw object, so the batches must stay
        // where they are while the entry is in the list.
        EXPECT_EQ((uint64_t) (uintptr_t) &Debug().m_Batches[0].m_DrawObject, triangles.m_UserData);
        EXPECT_EQ(2u, triangles.m_MajorOrder);
        EXPECT_EQ(5u, triangles.m_Order);
        EXPECT_EQ(2u, triangles.m_BatchKey);
        EXPECT_EQ(77u, triangles.m_TagListKey);
        EXPECT_EQ(1u, triangles.m_Dispatch);
        // One triangle takes vertices 0 to 2 of the shared buffer, and the line takes 3 and 4.
        EXPECT_EQ(3u, Debug().m_Batches[1].m_DrawObject.m_VertexStart) << "lines follow the triangles";
        // Both batches in the buffer, sized to what was collected.
        ASSERT_EQ(5u * 32u, (uint32_t) VertexBuffer()->m_Bytes.size());
        float x;
        // Vertex 4 starts at byte 4 * 32 = 128, and its first float is x.
        memcpy(&x, VertexBuffer()->m_Bytes.data() + 4 * 32, sizeof(x));
        EXPECT_EQ(1.0f, x) << "the second line vertex";

        // A second flush uploads the same again; only its entries are drawn.
        const uint32_t sub_data = VertexBuffer()->m_SubDataCalls;
        FlushDebug(m_Context, 5);
        // One upload for each batch that holds vertices, so two more here. The first flush did not
        // empty the batches, which is why the same data goes up again.
        EXPECT_EQ(sub_data + 2, VertexBuffer()->m_SubDataCalls);
        EXPECT_EQ(4u, m_Context->m_RenderList.Size());
        // Both flushes refer to the same two draw objects. Drawing the older entries as well would
        // draw the same shapes twice.
        Dispatched::Run(m_Context, 1);
        EXPECT_EQ(0u, m_Context->m_RenderObjects.Size()) << "entries of an earlier flush are not drawn";
        Dispatched::Run(m_Context, 2);
        ASSERT_EQ(2u, m_Context->m_RenderObjects.Size());
        EXPECT_EQ(qeGraphics::PRIMITIVE_TRIANGLES, m_Context->m_RenderObjects[0]->m_PrimitiveType);
        EXPECT_EQ(qeGraphics::PRIMITIVE_LINES, m_Context->m_RenderObjects[1]->m_PrimitiveType);
        EXPECT_EQ(2u, m_Context->m_RenderObjects[1]->m_VertexCount);
    }

    // An entry takes its tag list key from the material, so without one there is nothing to
    // submit. The upload does not depend on it and happens once, because only the triangle batch
    // holds vertices.
    TEST_F(DebugRendererTest, WithoutAMaterialNothingEntersTheList)
    {
        for (int i = 0; i < 2; ++i)
            Debug().m_Batches[i].m_DrawObject.m_Material = 0;
        AddDebugTriangle3d(m_Context, P0, P1, P2, RED);
        FlushDebug(m_Context, DEBUG_RENDER_FLUSH_ORDER);
        EXPECT_EQ(0u, m_Context->m_RenderList.Size());
        EXPECT_EQ(1u, VertexBuffer()->m_SubDataCalls) << "still uploaded";
    }
}

namespace
{
    TEST_F(DebugRendererTest, NoEntriesWhenNoDispatchIsLeft)
    {
        struct Nothing
        {
            static void Dispatch(const DispatchParams&) {}
        };
        // Takes all 255 dispatch slots, so the registration inside FlushDebug has none left to
        // get.
        for (int i = 0; i < 255; ++i)
            RegisterRenderDispatchNoVisibility(m_Context, Nothing::Dispatch, 0);
        AddDebugLine2d(m_Context, 0, 0, 1, 1, RED, BLUE);
        FlushDebug(m_Context, DEBUG_RENDER_FLUSH_ORDER);
        // The flush is still counted although it could not register.
        EXPECT_EQ(1u, Debug().m_FlushCount);
        EXPECT_EQ(0u, m_Context->m_RenderList.Size()) << "an entry would name dispatch 255";
    }
}
