// Drawing the render list: tag sort and ranges, culling with the frustum
// cache, sort keys, batches, the draw-object state diff and the texture
// bindings, over a device table that records the calls it gets.
#include "test_render.h"

#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include <qesdk/render/camera.h>
#include <qesdk/render/frustum.h>
#include <qesdk/render/material.h>

#include "render/render_material_private.h"

using namespace qeRender;
using namespace qeRenderTest;

namespace
{
    // ------------------------------------------------------------------
    // A device table that records what the draw asks of the device.

    std::vector<std::string>& Calls()
    {
        // One log for the whole process, because the device functions are plain function pointers.
        // SetUp empties it before each test.
        static std::vector<std::string> calls;
        return calls;
    }

    qeGraphics::PipelineState& DeviceState()
    {
        // What the draw is told when it asks for the device's state. The recording setters do not
        // write to it, so it keeps its defaults whatever has been recorded.
        static qeGraphics::PipelineState state;
        return state;
    }

    // A call is stored as its name followed by chosen arguments, and the tests compare whole
    // strings. Changing the wording or order in one recorder breaks the expectations that spell it
    // out.
    void Record(const std::string& call) { Calls().push_back(call); }

    qeGraphics::PipelineState RecGetPipelineState(qeGraphics::HContext) { return DeviceState(); }
    // The buffer flags are all that is kept; the clear colour, depth and stencil value are
    // dropped.
    void RecClear(qeGraphics::HContext, uint32_t flags, uint8_t, uint8_t, uint8_t, uint8_t, float, uint32_t) { Record("Clear " + std::to_string(flags)); }
    void RecSetBlendFuncSeparate(qeGraphics::HContext, qeGraphics::BlendFactor sc, qeGraphics::BlendFactor dc, qeGraphics::BlendFactor sa, qeGraphics::BlendFactor da)
    {
        Record("Blend " + std::to_string(sc) + " " + std::to_string(dc) + " " + std::to_string(sa) + " " + std::to_string(da));
    }
    void RecSetBlendEquationSeparate(qeGraphics::HContext, qeGraphics::BlendEquation, qeGraphics::BlendEquation) { Record("BlendEquation"); }
    void RecSetFaceWinding(qeGraphics::HContext, qeGraphics::FaceWinding w) { Record("Winding " + std::to_string(w)); }
    void RecSetStencilMask(qeGraphics::HContext, uint32_t mask) { Record("StencilMask " + std::to_string(mask)); }
    void RecSetColorMask(qeGraphics::HContext, bool r, bool g, bool b, bool a)
    {
        Record(std::string("ColorMask ") + (r ? "r" : "-") + (g ? "g" : "-") + (b ? "b" : "-") + (a ? "a" : "-"));
    }
    void RecSetStencilFuncSeparate(qeGraphics::HContext, qeGraphics::FaceType face, qeGraphics::CompareFunc func, uint32_t ref, uint32_t mask)
    {
        Record("StencilFunc " + std::to_string(face) + " " + std::to_string(func) + " " + std::to_string(ref) + " " + std::to_string(mask));
    }
    void RecSetStencilOpSeparate(qeGraphics::HContext, qeGraphics::FaceType face, qeGraphics::StencilOp, qeGraphics::StencilOp, qeGraphics::StencilOp)
    {
        // Keeps the face but not the three operations, so a test on this string cannot notice a
        // wrong operation.
        Record("StencilOp " + std::to_string(face));
    }
    // The handle is the number a test gave to MakeMaterial, so "EnableProgram 11" tells which
    // material's program was chosen.
    void RecEnableProgram(qeGraphics::HContext, qeGraphics::HProgram program) { Record("EnableProgram " + std::to_string((uintptr_t) program)); }
    void RecDisableProgram(qeGraphics::HContext) { Record("DisableProgram"); }
    void RecDraw(qeGraphics::HContext, qeGraphics::PrimitiveType, uint32_t first, uint32_t count, uint32_t)
    {
        // First vertex and count, in that order; "Draw 1 6" is six vertices starting at vertex 1.
        Record("Draw " + std::to_string(first) + " " + std::to_string(count));
    }
    void RecDrawElements(qeGraphics::HContext, qeGraphics::PrimitiveType, uint32_t, uint32_t count, qeGraphics::Type, qeGraphics::HIndexBuffer, uint32_t)
    {
        // Keeps the count alone, unlike Draw, so the first index is not checked through this
        // string.
        Record("DrawElements " + std::to_string(count));
    }
    void RecEnableVertexBuffer(qeGraphics::HContext, qeGraphics::HVertexBuffer, uint32_t binding) { Record("EnableVB " + std::to_string(binding)); }
    void RecDisableVertexBuffer(qeGraphics::HContext, qeGraphics::HVertexBuffer) { Record("DisableVB"); }
    void RecEnableVertexDeclaration(qeGraphics::HContext, qeGraphics::HVertexDeclaration, uint32_t binding, uint32_t offset, qeGraphics::HProgram)
    {
        Record("EnableDecl " + std::to_string(binding) + " " + std::to_string(offset));
    }
    void RecDisableVertexDeclaration(qeGraphics::HContext, qeGraphics::HVertexDeclaration) { Record("DisableDecl"); }
    void RecDispatchCompute(qeGraphics::HContext, uint32_t, uint32_t, uint32_t) { Record("DispatchCompute"); }

    // The fake functions go in first and the recorders replace some of them. In the other order
    // the fakes would overwrite the recorders. Slots not named here keep their fake behaviour.
    qeGraphics::DeviceTable FillRecordingTable(qeGraphics::DeviceTable table)
    {
        table = FillFakeTable(table);
        table.m_GetPipelineState = RecGetPipelineState;
        table.m_Clear = RecClear;
        table.m_SetBlendFuncSeparate = RecSetBlendFuncSeparate;
        table.m_SetBlendEquationSeparate = RecSetBlendEquationSeparate;
        table.m_SetFaceWinding = RecSetFaceWinding;
        table.m_SetStencilMask = RecSetStencilMask;
        table.m_SetColorMask = RecSetColorMask;
        table.m_SetStencilFuncSeparate = RecSetStencilFuncSeparate;
        table.m_SetStencilOpSeparate = RecSetStencilOpSeparate;
        table.m_EnableProgram = RecEnableProgram;
        table.m_DisableProgram = RecDisableProgram;
        table.m_Draw = RecDraw;
        table.m_DrawElements = RecDrawElements;
        table.m_EnableVertexBuffer = RecEnableVertexBuffer;
        table.m_DisableVertexBuffer = RecDisableVertexBuffer;
        table.m_EnableVertexDeclaration = RecEnableVertexDeclaration;
        table.m_DisableVertexDeclaration = RecDisableVertexDeclaration;
        table.m_DispatchCompute = RecDispatchCompute;
        return table;
    }

    // ------------------------------------------------------------------
    // A test-only component: one dispatch that records the callbacks it
    // gets and adds one draw object per batch.

    struct Component
    {
        struct Call
        {
            int32_t               m_Operation;
            std::vector<uint32_t> m_Entries;   // the batch's entry indices
        };
        std::vector<Call>       m_Calls;
        // One length is added per visibility call, so the size of this vector is also the number
        // of calls.
        std::vector<uint32_t>   m_VisibilityStretches;   // lengths
        std::vector<DrawObject> m_Objects;               // reserved: AddToRender keeps pointers
        Material*               m_Material = 0;
        bool                    m_CullNegativeX = false; // visibility: x < 0 is invisible

        // Room for 64 objects up front, as growing the vector would move them and leave the
        // context with dangling pointers.
        Component() { m_Objects.reserve(64); }

        // Leaves out the begin and end callbacks, so a test can compare just how the entries were
        // grouped.
        std::vector<std::vector<uint32_t>> Batches() const
        {
            std::vector<std::vector<uint32_t>> batches;
            for (const Call& c : m_Calls)
                if (c.m_Operation == RENDER_LIST_OPERATION_BATCH)
                    batches.push_back(c.m_Entries);
            return batches;
        }
        // Joins the batches in the order they arrived. This gives the draw order whatever the
        // batch boundaries were.
        std::vector<uint32_t> Order() const
        {
            std::vector<uint32_t> order;
            for (const std::vector<uint32_t>& b : Batches())
                order.insert(order.end(), b.begin(), b.end());
            return order;
        }
    };

    // Plays the part of a component in the draw: notes each callback, and for a batch adds one
    // draw object if the test supplied a material. Without a material the test sees the grouping
    // and nothing reaches the device.
    void ComponentDispatch(const DispatchParams& params)
    {
        Component* c = (Component*) params.m_UserData;
        Component::Call call;
        call.m_Operation = params.m_Operation;
        if (params.m_Operation == RENDER_LIST_OPERATION_BATCH)
        {
            call.m_Entries.assign(params.m_Begin, params.m_End);
            // Stops adding once the reserved room is used up, because one more emplace_back would
            // move the objects the context already points to.
            if (c->m_Material && c->m_Objects.size() < c->m_Objects.capacity())
            {
                c->m_Objects.emplace_back();
                DrawObject& o = c->m_Objects.back();
                o.m_Material = c->m_Material;
                o.m_VertexCount = 6;
                // Submit stores each entry's own index as its user data. Used as the first vertex,
                // it makes "Draw 1 6" say that the batch began with entry 1.
                o.m_VertexStart = params.m_Buf[*params.m_Begin].m_UserData;
                AddToRender(params.m_Context, &o);
            }
        }
        else
        {
            // Begin and end come without entries, so both pointers must be null; a callback has to
            // look at the operation before it reads them.
            EXPECT_EQ(nullptr, params.m_Begin);
            EXPECT_EQ(nullptr, params.m_Buf);
        }
        c->m_Calls.push_back(call);
    }

    // Writes a result for each entry of the stretch, 0 or 1. The frustum itself is ignored: the x
    // position decides, which keeps the expected result independent of the plane tests.
    void ComponentVisibility(const VisibilityParams& params)
    {
        Component* c = (Component*) params.m_UserData;
        c->m_VisibilityStretches.push_back(params.m_NumEntries);
        for (uint32_t i = 0; i < params.m_NumEntries; ++i)
            params.m_Entries[i].m_Visible = (c->m_CullNegativeX && params.m_Entries[i].m_WorldPosition[0] < 0.0f) ? 0 : 1;
    }

    // The tests fill this by position: z, order, batch key, tag key, major order, sort group, x.
    // For example { 0, 5, 0, 0, RENDER_ORDER_WORLD, 1, 0 } is order 5 in sort group 1.
    struct EntryDesc
    {
        float    m_Z;
        uint32_t m_Order;
        uint32_t m_BatchKey;
        uint32_t m_TagListKey;
        uint32_t m_MajorOrder;
        uint32_t m_SortGroup;
        float    m_X;
    };

    class RenderDrawTest : public RenderTest
    {
    protected:
        // The base class makes the context on the plain fake device. After that the registry is
        // emptied and the recording adapter installed, so creating the context leaves no calls in
        // the log.
        void SetUp() override
        {
            RenderTest::SetUp();
            // The same fake device, with the drawing slots recorded.
            static qeGraphics::GraphicsAdapter adapter(qeGraphics::ADAPTER_FAMILY_OPENGL);
            qeGraphics::ResetAdapterRegistryForTesting();
            qeGraphics::AddAdapter(&adapter, FakeSupported, FillRecordingTable, FakeGetContext, 1);
            ASSERT_TRUE(qeGraphics::InstallAdapter(qeGraphics::ADAPTER_FAMILY_OPENGL));
            Calls().clear();
            // Zeroes the whole struct, unused bits included, before the defaults are written into
            // it.
            memset((void*) &DeviceState(), 0, sizeof(qeGraphics::PipelineState));
            qeGraphics::GetDefaultPipelineState(&DeviceState());
            // Draw warnings are given once per process, so their memory is reset to let each test
            // count its own.
            ResetDrawWarningsForTesting();
        }
        void TearDown() override
        {
            // MakeMaterial allocates these with new and the fixture owns them, so a plain delete
            // is enough: there is no real program or sampler behind them.
            for (Material* m : m_Materials)
                delete m;
            RenderTest::TearDown();
        }

        // A material record without a program behind it: no constants, no
        // samplers, its tags registered in the context.
        Material* MakeMaterial(uintptr_t program, std::vector<uint64_t> tags)
        {
            Material* m = new Material();
            m->m_RenderContext = m_Context;
            m->m_Program = (qeGraphics::HProgram) program;
            // Sorted so that the same set of tags is registered as the same list, however the test
            // happened to write it.
            std::sort(tags.begin(), tags.end());
            m->m_TagListKey = RegisterMaterialTagList(m_Context, (uint32_t) tags.size(), tags.data());
            m_Materials.push_back(m);
            return m;
        }

        // Passing false registers a null visibility callback, which is how the tests get entries
        // that are not culled.
        uint8_t Register(Component& c, bool visibility = true)
        {
            return RegisterRenderDispatch(m_Context, ComponentDispatch, visibility ? ComponentVisibility : 0, &c);
        }

        void Submit(uint8_t dispatch, const std::vector<EntryDesc>& descs)
        {
            RenderListEntry* entries = AllocRenderListEntries(m_Context, (uint32_t) descs.size());
            for (size_t i = 0; i < descs.size(); ++i)
            {
                RenderListEntry& e = entries[i];
                e.m_WorldPosition[0] = descs[i].m_X;
                e.m_WorldPosition[2] = descs[i].m_Z;
                // The allocation has already grown the list by the new entries. After a first
                // submission of 7, one more entry gives 8 - 1 + 0 = 7, its index.
                e.m_UserData = m_Context->m_RenderList.Size() - descs.size() + i;   // its own index
                e.m_Order = descs[i].m_Order;
                e.m_BatchKey = descs[i].m_BatchKey;
                e.m_TagListKey = descs[i].m_TagListKey;
                e.m_MajorOrder = descs[i].m_MajorOrder;
                e.m_SortGroup = descs[i].m_SortGroup;
                e.m_Dispatch = dispatch;
            }
            SubmitRenderListEntries(m_Context, entries, entries + descs.size());
        }

        // Reads bits 32 to 55 of the sort key, the 24 bits that hold the order or the quantised
        // depth.
        uint32_t DepthField(uint32_t entry) const
        {
            return (uint32_t) (m_Context->m_RenderListSortValues[entry] >> 32) & 0xffffff;
        }

        std::vector<Material*> m_Materials;
    };

    // A box from -10 to 10 on each axis. The plane count chooses between the four sides alone and
    // the sides with near and far.
    FrustumOptions OrthoFrustum(uint32_t planes)
    {
        FrustumOptions f;
        f.m_Matrix = qeVMath::MakeOrthographic(-10, 10, -10, 10, -10, 10);
        f.m_NumPlanes = planes;
        return f;
    }

    // ------------------------------------------------------------------

    TEST_F(RenderDrawTest, NoEntriesCallsNoDispatchAndDrawsNothing)
    {
        Component c;
        Register(c);
        // The dispatch is registered but no entry refers to it, and that is enough for the draw to
        // leave it out completely.
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, 0, 0));
        EXPECT_TRUE(c.m_Calls.empty()) << "not even begin and end";
        EXPECT_TRUE(Calls().empty());
    }

    TEST_F(RenderDrawTest, TagSortIsStableAndRangesAreStoredMiddleFirst)
    {
        Component c;
        uint8_t d = Register(c);
        // Tag keys by entry: 30 10 20 10 30 20 20
        const uint32_t keys[] = { 30, 10, 20, 10, 30, 20, 20 };
        std::vector<EntryDesc> descs;
        for (uint32_t k : keys)
            descs.push_back({ 0, 0, 0, k, 0, 0, 0 });
        Submit(d, descs);
        SortRenderList(m_Context);
        // Key 10 gives entries 1 and 3, key 20 gives 2, 5 and 6, and key 30 gives 0 and 4. Within
        // a key the submission order is kept.
        const std::vector<uint32_t> sorted(m_Context->m_RenderListSortIndices.Begin(), m_Context->m_RenderListSortIndices.End());
        EXPECT_EQ((std::vector<uint32_t> { 1, 3, 2, 5, 6, 0, 4 }), sorted);
        // Middle of [0,7) is position 3 (key 20: positions 2..4), then the
        // part before (key 10), then the part after (key 30).
        ASSERT_EQ(3u, m_Context->m_RenderListRanges.Size());
        // The equal keys around the middle take positions 2 to 4, which leaves [0, 2) and [5, 7)
        // to split in the same way. Code that reads the ranges must not expect the keys in
        // ascending order.
        const RenderListRange* r = m_Context->m_RenderListRanges.Begin();
        EXPECT_EQ(20u, r[0].m_TagListKey); EXPECT_EQ(2u, r[0].m_Start); EXPECT_EQ(3u, (uint32_t) r[0].m_Count);
        EXPECT_EQ(10u, r[1].m_TagListKey); EXPECT_EQ(0u, r[1].m_Start); EXPECT_EQ(2u, (uint32_t) r[1].m_Count);
        EXPECT_EQ(30u, r[2].m_TagListKey); EXPECT_EQ(5u, r[2].m_Start); EXPECT_EQ(2u, (uint32_t) r[2].m_Count);

        // Without sorting the draw keeps range order, then submission order.
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, 0, SORT_NONE));
        // The ranges come in the order 20, 10, 30, so the entries are 2 5 6, then 1 3, then 0 4.
        EXPECT_EQ((std::vector<uint32_t> { 2, 5, 6, 1, 3, 0, 4 }), c.Order());

        // A submission throws the ranges away; the next draw sorts again.
        Submit(d, { { 0, 0, 0, 10, 0, 0, 0 } });
        EXPECT_EQ(0u, m_Context->m_RenderListRanges.Size());
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, 0, SORT_NONE));
        // The new entry has key 10, which is already present, so there are still three ranges.
        EXPECT_EQ(3u, m_Context->m_RenderListRanges.Size());
    }

    TEST_F(RenderDrawTest, DepthIsQuantisedOverTheDrawCallsRange)
    {
        Component c;
        uint8_t d = Register(c);
        // Identity view-projection: the depth is z.
        Submit(d, { { 0.2f, 0, 0, 0, RENDER_ORDER_DEPTH, 0, 0 }, { 0.8f, 0, 1, 0, RENDER_ORDER_DEPTH, 0, 0 }, { 0.5f, 0, 2, 0, RENDER_ORDER_DEPTH, 0, 0 } });

        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, 0, 0));   // 0 counts as back to front
        // The range of this draw, 0.2 to 0.8, is spread over 8 to 16777208, which is 2^24 - 8.
        // Back to front is inverted: the nearest entry gets the largest value and the farthest
        // gets 8, so an ascending sort draws the farthest first.
        EXPECT_EQ(16777208u, DepthField(0));
        // The tolerance allows for float rounding at the far end of the range.
        EXPECT_NEAR(8.0, (double) DepthField(1), 2.0);
        EXPECT_EQ((std::vector<uint32_t> { 1, 2, 0 }), c.Order()) << "farthest first";

        c.m_Calls.clear();
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, 0, SORT_FRONT_TO_BACK));
        // Front to back is not inverted, so the nearest entry now has the 8. Only the keys are
        // computed anew; the list itself has not changed.
        EXPECT_EQ(8u, DepthField(0));
        EXPECT_NEAR(16777208.0, (double) DepthField(1), 2.0);
        EXPECT_EQ((std::vector<uint32_t> { 0, 2, 1 }), c.Order());

        // The whole key: group, major order, depth, dispatch, batch key.
        const RenderListEntry& e = m_Context->m_RenderList[2];
        // From the top: 4 bits of sort group, 4 of major order, 24 of depth or order, 8 of
        // dispatch and 24 of batch key, 64 in all. A field further up outweighs all those below
        // it.
        uint64_t key = m_Context->m_RenderListSortValues[2];
        EXPECT_EQ((uint64_t) e.m_SortGroup, key >> 60);
        EXPECT_EQ(1u, (uint32_t) (key >> 56) & 0xf);
        EXPECT_EQ((uint32_t) d, (uint32_t) (key >> 24) & 0xff);
        EXPECT_EQ(2u, (uint32_t) key & 0xffffff);
    }

    TEST_F(RenderDrawTest, OrdersSortGroupsAndStableTies)
    {
        Component a, b;
        uint8_t da = Register(a);
        uint8_t db = Register(b);
        // Sort group beats major order beats order; equal keys keep submission order.
        Submit(db, { { 0, 5, 0, 0, RENDER_ORDER_WORLD, 1, 0 } });                       // entry 0
        // Entry 3 has the lowest order, 1, but its higher major order puts it behind the others.
        // Entry 4 with order 2 goes ahead of 1 and 2 with order 7.
        Submit(da, { { 0, 7, 3, 0, RENDER_ORDER_WORLD, 0, 0 },                          // 1
                     { 0, 7, 3, 0, RENDER_ORDER_WORLD, 0, 0 },                          // 2: same key as 1
                     { 0, 1, 3, 0, RENDER_ORDER_AFTER_WORLD, 0, 0 },                    // 3
                     { 0, 2, 3, 0, RENDER_ORDER_WORLD, 0, 0 } });                       // 4
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, 0, SORT_BACK_TO_FRONT));
        // Dispatch a: 4, 1, 2, then 3 (major order 2) in one batch (same batch key
        // and group); b's entry comes last (group 1).
        EXPECT_EQ((std::vector<std::vector<uint32_t>> { { 4, 1, 2, 3 } }), a.Batches());
        // This entry was submitted first and has a lower order than entries 1 and 2, yet its sort
        // group of 1 places it last.
        EXPECT_EQ((std::vector<std::vector<uint32_t>> { { 0 } }), b.Batches());
        // Begin for every dispatch first, end for every dispatch last.
        ASSERT_EQ(3u, a.m_Calls.size());
        EXPECT_EQ(RENDER_LIST_OPERATION_BEGIN, a.m_Calls.front().m_Operation);
        EXPECT_EQ(RENDER_LIST_OPERATION_END, a.m_Calls.back().m_Operation);
        EXPECT_EQ(RENDER_LIST_OPERATION_BEGIN, b.m_Calls.front().m_Operation);
    }

    TEST_F(RenderDrawTest, BatchesSplitOnDispatchBatchKeyAndGroup)
    {
        Component a, b;
        uint8_t da = Register(a);
        uint8_t db = Register(b);
        // Both entries with batch key 9 form one batch, and the change to key 8 starts the next.
        Submit(da, { { 0, 1, 9, 0, 0, 0, 0 }, { 0, 2, 9, 0, 0, 0, 0 }, { 0, 3, 8, 0, 0, 0, 0 } });
        Submit(db, { { 0, 4, 8, 0, 0, 0, 0 } });
        // These have the same dispatch and batch key as entry 2, but entry 3 of the other
        // component lies between them. Only neighbours are merged, so they make a batch of their
        // own.
        Submit(da, { { 0, 5, 8, 0, 0, 0, 0 }, { 0, 6, 8, 0, 0, 0, 0 } });
        // A failed registration is neither culled nor dispatched.
        Submit(INVALID_DISPATCH_INDEX, { { 0, 7, 8, 0, 0, 0, 0 } });
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, 0, SORT_NONE));
        EXPECT_EQ((std::vector<std::vector<uint32_t>> { { 0, 1 }, { 2 }, { 4, 5 } }), a.Batches());
        EXPECT_EQ((std::vector<std::vector<uint32_t>> { { 3 } }), b.Batches());
    }

    TEST_F(RenderDrawTest, PredicatesFilterRangesAndDrawObjects)
    {
        Component c;
        uint8_t d = Register(c);
        const uint64_t tag_a = 0xa, tag_b = 0xb;
        // The two materials have different tag lists and so different keys, which puts the two
        // entries into separate ranges.
        Material* ma = MakeMaterial(11, { tag_a });
        Material* mab = MakeMaterial(12, { tag_a, tag_b });
        // Both batches create objects with this material, even the batch of entry 1, whose range
        // belongs to the other. That lets the test tell the range filter from the draw object
        // filter.
        c.m_Material = ma;
        Submit(d, { { 0, 1, 1, ma->m_TagListKey, 0, 0, 0 }, { 0, 2, 2, mab->m_TagListKey, 0, 0, 0 } });

        Predicate* p = NewPredicate();
        EXPECT_EQ(RESULT_OK, AddPredicateTag(p, tag_b));
        // The first range has tag a alone and is skipped, so just entry 1 is dispatched.
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, p, 0, 0, 0));
        EXPECT_EQ((std::vector<uint32_t> { 1 }), c.Order()) << "only the range whose material has b";
        // The object the batch added uses material a, which lacks b: not drawn.
        EXPECT_TRUE(std::find(Calls().begin(), Calls().end(), "Draw 1 6") == Calls().end());

        // Tags that no material has: nothing dispatched.
        c.m_Calls.clear();
        Predicate* none = NewPredicate();
        AddPredicateTag(none, 0xdead);
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, none, 0, 0, 0));
        EXPECT_TRUE(c.m_Calls.empty());

        // No tags: every range is dispatched but no draw object matches.
        c.m_Calls.clear();
        Calls().clear();
        Predicate* empty = NewPredicate();
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, empty, 0, 0, 0));
        // The two entries differ in tag list key and in batch key, so they arrive as two batches.
        EXPECT_EQ(2u, c.Batches().size());
        EXPECT_TRUE(std::none_of(Calls().begin(), Calls().end(), [](const std::string& s) { return s.rfind("Draw", 0) == 0; }));

        // Without a predicate everything draws, with one program switch.
        c.m_Calls.clear();
        Calls().clear();
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, 0, 0));
        // The earlier draws in this test also added objects, but none of them shows up: each draw
        // starts from an empty object list. Both objects here use program 11, so it is enabled
        // once.
        EXPECT_EQ((std::vector<std::string> { "EnableProgram 11", "Draw 0 6", "Draw 1 6" }), Calls());
        DeletePredicate(p);
        DeletePredicate(none);
        DeletePredicate(empty);
    }

    TEST(RenderPredicate, TagsStaySortedAndStopAt32)
    {
        Predicate* p = NewPredicate();
        EXPECT_EQ(0u, p->m_TagCount);
        // Counts from 40 down to 9, which is 32 tags. t * 3 % 101 gives 19, 16, ... 1 and then
        // jumps to 99, so the tags do not arrive in one steady order and have to be inserted at
        // the right place.
        for (uint64_t t = 40; t > 8; --t)
        {
            EXPECT_EQ(RESULT_OK, AddPredicateTag(p, t * 3 % 101));
        }
        EXPECT_EQ(32u, p->m_TagCount);
        EXPECT_TRUE(std::is_sorted(p->m_Tags, p->m_Tags + 32));
        // Tag 1 is already in the predicate, since t = 34 gave 102 % 101. A full predicate still
        // refuses it and stays unchanged.
        EXPECT_EQ(RESULT_OUT_OF_RESOURCES, AddPredicateTag(p, 1));
        EXPECT_EQ(32u, p->m_TagCount);
        DeletePredicate(p);
    }

    TEST_F(RenderDrawTest, CullingCallsEachStretchOnceAndCachesByFrustum)
    {
        Component culled, plain;
        culled.m_CullNegativeX = true;
        uint8_t dc = Register(culled);
        uint8_t dp = Register(plain, false);
        // Entries 0 and 1 lie next to each other and form one stretch. Entry 2 of the other
        // dispatch separates them from entry 3, which becomes a stretch of length 1.
        Submit(dc, { { 0, 1, 1, 0, 0, 0, -1 }, { 0, 2, 2, 0, 0, 0, 1 } });
        Submit(dp, { { 0, 3, 3, 0, 0, 0, -1 } });
        Submit(dc, { { 0, 4, 4, 0, 0, 0, 1 } });

        FrustumOptions f = OrthoFrustum(qeGameSystem::FRUSTUM_PLANES_ALL);
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, &f, SORT_NONE));
        EXPECT_EQ((std::vector<uint32_t> { 2, 1 }), culled.m_VisibilityStretches) << "one call per run of the dispatch";
        EXPECT_EQ((std::vector<uint32_t> { 1, 3 }), culled.Order());
        EXPECT_EQ((std::vector<uint32_t> { 2 }), plain.Order()) << "no callback: visible";
        // An entry whose dispatch has no visibility callback is not tested, so it keeps the key 0.
        EXPECT_EQ(0u, m_Context->m_RenderList[2].m_VisibilityFrustumKey);
        const uint32_t key = m_Context->m_RenderList[0].m_VisibilityFrustumKey;
        EXPECT_NE(0u, key);

        // The same frustum again: no test, the visible bits stay.
        culled.m_Calls.clear();
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, &f, SORT_NONE));
        // The stretches were not cleared with the calls, so a size that is still 2 proves that no
        // callback was made.
        EXPECT_EQ(2u, culled.m_VisibilityStretches.size());
        EXPECT_EQ((std::vector<uint32_t> { 1, 3 }), culled.Order());

        // A new entry is tested alone; the others keep their result.
        Submit(dc, { { 0, 5, 5, 0, 0, 0, -1 } });
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, &f, SORT_NONE));
        // Entries 3 and 4 are neighbours of the same dispatch, but 3 already carries this
        // frustum's key, so the new stretch holds entry 4 alone.
        EXPECT_EQ((std::vector<uint32_t> { 2, 1, 1 }), culled.m_VisibilityStretches);

        // Other plane count, other key: tested again.
        FrustumOptions sides = OrthoFrustum(qeGameSystem::FRUSTUM_PLANES_SIDES);
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, &sides, SORT_NONE));
        // The stretches are now entries 0 to 1 and 3 to 4, two more calls on top of the three
        // before.
        EXPECT_EQ(5u, culled.m_VisibilityStretches.size());
        EXPECT_NE(key, m_Context->m_RenderList[0].m_VisibilityFrustumKey);

        // No frustum: everything visible and the keys reset.
        culled.m_Calls.clear();
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, 0, SORT_NONE));
        EXPECT_EQ(5u, culled.m_VisibilityStretches.size());
        EXPECT_EQ(4u, culled.Order().size());
        for (const RenderListEntry& e : m_Context->m_RenderList)
        {
            // Drawing without a frustum marked every entry visible. If the old key had stayed, the
            // next draw with that frustum would take those marks for its own results and cull
            // nothing.
            EXPECT_EQ(0u, e.m_VisibilityFrustumKey);
        }

        // Again without one: still everything. Then the first frustum once
        // more: every stretch is tested again and culls as before, once.
        culled.m_Calls.clear();
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, 0, SORT_NONE));
        EXPECT_EQ(4u, culled.Order().size());
        culled.m_Calls.clear();
        culled.m_VisibilityStretches.clear();
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, &f, SORT_NONE));
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, &f, SORT_NONE));
        // The first of the two draws tests both stretches, and the second finds the keys in place.
        EXPECT_EQ((std::vector<uint32_t> { 2, 2 }), culled.m_VisibilityStretches);
        // The key follows from the frustum itself, so the same frustum gives the same key again
        // after the reset.
        EXPECT_EQ(key, m_Context->m_RenderList[0].m_VisibilityFrustumKey);
        EXPECT_EQ(0u, m_Context->m_RenderList[0].m_Visible);
        EXPECT_EQ(1u, m_Context->m_RenderList[1].m_Visible);
        EXPECT_EQ(1u, m_Context->m_RenderList[2].m_Visible);
    }

    TEST_F(RenderDrawTest, StateChangesOnlyWhatDiffersAndIsRestoredOnce)
    {
        Component c;
        Register(c);
        Material* m = MakeMaterial(7, {});
        // The objects are added directly, without a render list, so they are drawn in the order
        // they were added.
        DrawObject objects[4];
        for (DrawObject& o : objects)
        {
            o.m_Material = m;
            o.m_VertexCount = 3;
        }
        objects[1].m_Flags = DRAW_OBJECT_FLAG_SET_BLEND_FACTORS;
        objects[1].m_SourceBlendFactor = qeGraphics::BLEND_FACTOR_ONE;
        objects[1].m_DestinationBlendFactor = qeGraphics::BLEND_FACTOR_ZERO;
        // Copies the flag along with the factors: this object asks for the blend too, and the call
        // is left out because the values are already set.
        objects[2] = objects[1];   // the same blend again: no call
        objects[3].m_Flags = DRAW_OBJECT_FLAG_SET_FACE_WINDING;
        objects[3].m_FaceWinding = qeGraphics::FACE_WINDING_CW;
        objects[3].m_VertexBuffers[0] = (qeGraphics::HVertexBuffer) 1;
        objects[3].m_VertexDeclarations[0] = (qeGraphics::HVertexDeclaration) 1;
        objects[3].m_VertexBufferOffsets[0] = 16;
        // With an index buffer the object is drawn by DrawElements instead of Draw.
        objects[3].m_IndexBuffer = (qeGraphics::HIndexBuffer) 1;
        for (DrawObject& o : objects)
            AddToRender(m_Context, &o);

        // Copied before the draw, as these are the values the device must be given back at the
        // end.
        const qeGraphics::PipelineState def = DeviceState();
        EXPECT_EQ(RESULT_OK, DrawRenderObjects(m_Context, 0, 0));
        const std::string blend = "Blend 1 0 1 0";
        const std::string restore = "Blend " + std::to_string(def.m_BlendSrcFactor) + " " + std::to_string(def.m_BlendDstFactor) + " " +
                                    std::to_string(def.m_BlendSrcFactorAlpha) + " " + std::to_string(def.m_BlendDstFactorAlpha);
        // Object 3 asks for no blend, yet no restore comes before it: a state set by one object
        // stays until another changes it or the draw ends. What was changed is then put back once,
        // blend before winding. The vertex buffer and declaration are disabled right after their
        // own draw.
        const std::vector<std::string> expected = {
            "EnableProgram 7", "Draw 0 3",
            blend, "Draw 0 3",
            "Draw 0 3",
            "Winding 1", "EnableVB 0", "EnableDecl 0 16", "DrawElements 3", "DisableVB", "DisableDecl",
            restore, "Winding " + std::to_string(def.m_FaceWinding),
        };
        EXPECT_EQ(expected, Calls());
    }

    TEST_F(RenderDrawTest, StencilClearIsSkippedOnceAfterTheContextCleared)
    {
        Material* m = MakeMaterial(7, {});
        DrawObject objects[2];
        for (DrawObject& o : objects)
        {
            o.m_Material = m;
            o.m_VertexCount = 3;
            o.m_Flags = DRAW_OBJECT_FLAG_SET_STENCIL_TEST;
            // Init writes the defaults, so it has to come before the clear flag and the reference
            // are set.
            o.m_StencilTestParams.Init();
            o.m_StencilTestParams.m_Flags |= STENCIL_FLAG_CLEAR_BUFFER;
            o.m_StencilTestParams.m_Ref = 1;
            AddToRender(m_Context, &o);
        }
        // Stands for a clear of the stencil buffer just before this draw. The first object that
        // wants a clear uses the flag up instead of clearing again.
        m_Context->m_Flags |= RENDER_CONTEXT_FLAG_STENCIL_CLEARED;
        EXPECT_EQ(RESULT_OK, DrawRenderObjects(m_Context, 0, 0));
        EXPECT_EQ(0, m_Context->m_Flags & RENDER_CONTEXT_FLAG_STENCIL_CLEARED);
        const std::vector<std::string>& calls = Calls();
        auto clear = std::find(calls.begin(), calls.end(), "Clear " + std::to_string(qeGraphics::BUFFER_TYPE_STENCIL_BIT));
        ASSERT_NE(calls.end(), clear) << "the second object clears";
        // Two objects ask for a clear and one is made.
        EXPECT_EQ(1, std::count(calls.begin(), calls.end(), *clear));
        auto draws = std::find(calls.begin(), calls.end(), "Draw 0 3");
        EXPECT_LT(draws, clear) << "after the first draw";
        // A stencil clear obeys the write mask, so the mask is opened to all 8 bits just before
        // it. With a narrower mask some bits would keep their old values.
        EXPECT_EQ("StencilMask 255", *(clear - 1));
        // Reference 1 with the stencil defaults: both faces, once.
        EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "StencilFunc 0 7 1 255"));
        // The string reads face, compare function, reference and mask. Both objects want the same
        // test, so the second sets nothing.
        EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "StencilFunc 1 7 1 255"));
    }

    TEST_F(RenderDrawTest, TextureBindingsByUnitAndHash)
    {
        const qeGraphics::HTexture t1 = (qeGraphics::HTexture) 101, t2 = (qeGraphics::HTexture) 102, t3 = (qeGraphics::HTexture) 103;
        SetTextureBindingByUnit(m_Context, 3, t1);
        // Binding unit 3 extends the table to four records, and records 0 to 2 are free.
        ASSERT_EQ(4u, m_Context->m_TextureBindings.Size());
        EXPECT_EQ(0u, m_Context->m_TextureBindings[0].m_Texture);
        EXPECT_EQ(t1, m_Context->m_TextureBindings[3].m_Texture);
        TrimTextureBindings(m_Context);
        EXPECT_EQ(4u, m_Context->m_TextureBindings.Size()) << "the unit-3 record holds a texture";

        // By name: the first free slot is reused.
        SetTextureBindingByHash(m_Context, 0x51, t2);
        // Record 0 is free and comes first, so the name goes there. Its place in the table says
        // nothing about the unit it will be bound to.
        EXPECT_EQ(0x51u, m_Context->m_TextureBindings[0].m_SamplerHash);
        SetTextureBindingByHash(m_Context, 0x52, t3);
        EXPECT_EQ(0x52u, m_Context->m_TextureBindings[1].m_SamplerHash);
        SetTextureBindingByHash(m_Context, 0x51, t3);
        // A name that already has a record is bound again in place, and no second record is made.
        EXPECT_EQ(t3, m_Context->m_TextureBindings[0].m_Texture);
        SetTextureBindingByHash(m_Context, 0x99, 0);   // no record: nothing
        EXPECT_EQ(4u, m_Context->m_TextureBindings.Size());

        // Resolve for samplers "s1" at unit 3 and "s2" at unit 1: by name wins
        // over the unit-3 record; a name the program lacks is skipped.
        qeArray<Sampler> samplers;
        samplers.SetCapacity(4);
        samplers.SetSize(4);
        // SetSize just makes room, so each sampler is given its default value before two of them
        // get a name.
        for (Sampler& s : samplers)
            s = Sampler();
        // The index in this array is the texture unit, so hash 0x52 belongs to unit 1 and 0x51 to
        // unit 3.
        samplers[1].m_NameHash = 0x52;
        samplers[3].m_NameHash = 0x51;
        qeGraphics::HTexture table[MAX_TEXTURE_COUNT];
        ApplyTextureBindings(m_Context, samplers, table);
        // Record 0 does hold a texture, but it was bound by name to 0x51, so it does not count for
        // unit 0. The table was not initialised, so the 0 must have been written by the call.
        EXPECT_EQ(0u, table[0]);
        EXPECT_EQ(t3, table[1]);
        EXPECT_EQ(t3, table[3]) << "bound by name to unit 3";

        // Freeing trims the trailing free run at the next trim only.
        SetTextureBindingByUnit(m_Context, 3, 0);
        SetTextureBindingByHash(m_Context, 0x52, 0);
        EXPECT_EQ(4u, m_Context->m_TextureBindings.Size());
        TrimTextureBindings(m_Context);
        // Records 1 to 3 are free now and go. Record 0 still holds the texture for 0x51.
        EXPECT_EQ(1u, m_Context->m_TextureBindings.Size());

        // A unit of 16 or more is not bound and warns once per process.
        qeTest::LogCapture log;
        // The binding itself is accepted; the warning comes when the bindings are applied. Two
        // applications must still give one line.
        SetTextureBindingByUnit(m_Context, 17, t1);
        ApplyTextureBindings(m_Context, samplers, table);
        ApplyTextureBindings(m_Context, samplers, table);
        size_t warnings = 0;
        for (const std::string& line : log.Take())
            warnings += line.find("Unable to bind texture to unit 17, max 16 texture units are supported.") != std::string::npos;
        EXPECT_EQ(1u, warnings);
    }

    TEST_F(RenderDrawTest, ViewProjectionProductsAndNormalMatrix)
    {
        using namespace qeVMath;
        Matrix4 view = MakeTranslation(Vector3(1, 2, 3));
        Matrix4 proj = MakePerspective(1.0f, 1.5f, 0.5f, 50.0f);
        // Besides storing the two matrices this derives their product and the variants for a depth
        // range of 0 to 1, which are compared below.
        SetViewProjection(m_Context, view, proj);
        Vector4 p(0.3f, -0.2f, -7.0f, 1.0f);
        Vector4 clip = MultiplyMatrix4Vector4(m_Context->m_ViewProj, p);
        Vector4 clip01 = MultiplyMatrix4Vector4(m_Context->m_ViewProjZeroToOne, p);
        EXPECT_NEAR(clip.x, clip01.x, 1e-5);
        // Depth goes from [-w, w] to [0, w] by (z + w) / 2: z = -w becomes 0 and z = w stays w. x
        // and w are left alone.
        EXPECT_NEAR((clip.z + clip.w) * 0.5f, clip01.z, 1e-4);
        EXPECT_NEAR(clip.w, clip01.w, 1e-5);
        Vector4 pz = MultiplyMatrix4Vector4(m_Context->m_ProjectionZeroToOne, p);
        Vector4 pp = MultiplyMatrix4Vector4(proj, p);
        // The same relation for the projection by itself, with the point now taken as being in
        // view space.
        EXPECT_NEAR((pp.z + pp.w) * 0.5f, pz.z, 1e-4);

        // Normal matrix of a scale by 2 under a translated view: 1/2 on the
        // diagonal, the last column (0, 0, 0, 1), the inverse translation in
        // the bottom row.
        Matrix4 n = CalcViewNormalMatrix(m_Context, MakeScale(Vector3(2, 2, 2)));
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_NEAR(0.5f, GetElem(n, i, i), 1e-6);
            EXPECT_EQ(0.0f, GetElem(n, i, 3));
        }
        EXPECT_EQ(1.0f, GetElem(n, 3, 3));
        // The view moves by (1, 2, 3) after the scale by 2, so the inverse moves by -(1, 2, 3) /
        // 2. Transposing puts that in the bottom row.
        EXPECT_NEAR(-0.5f, GetElem(n, 3, 0), 1e-6);
        EXPECT_NEAR(-1.0f, GetElem(n, 3, 1), 1e-6);
        EXPECT_NEAR(-1.5f, GetElem(n, 3, 2), 1e-6);
    }

    // Filled during the visibility callback and read after the draw. The test compares the pointer
    // with null and does not follow it, so the frustum need not outlive the draw; the value it
    // needs is copied.
    const qeGameSystem::Frustum* g_SeenFrustum = 0;
    float g_SeenLeftPlaneW = 0.0f;
    void RecordFrustum(const VisibilityParams& params)
    {
        g_SeenFrustum = params.m_Frustum;
        // Plane 0 is the left one. With a unit normal its w is the distance from the origin, which
        // tells a box of half width 10 from one of half width 4.
        g_SeenLeftPlaneW = params.m_Frustum->m_Planes[0].w;
        for (uint32_t i = 0; i < params.m_NumEntries; ++i)
            params.m_Entries[i].m_Visible = 1;
    }

    TEST_F(RenderDrawTest, TheCurrentCameraSetsTheMatricesAndMayGiveTheFrustum)
    {
        using namespace qeVMath;
        HRenderCamera handle = NewRenderCamera(m_Context);
        ASSERT_NE(0u, handle);
        RenderCamera* camera = GetRenderCamera(m_Context, handle);
        ASSERT_NE(nullptr, camera);
        camera->m_View = MakeTranslation(Vector3(0, 0, -5));
        camera->m_Projection = MakeOrthographic(-4, 4, -4, 4, 1, 10);
        camera->m_ViewProjection = MultiplyMatrix4(camera->m_Projection, camera->m_View);
        // Marks the matrices set by hand as up to date, so the draw takes them as they stand.
        camera->m_Dirty = 0;
        m_Context->m_CurrentRenderCamera = handle;

        Component c;
        uint8_t d = RegisterRenderDispatch(m_Context, ComponentDispatch, RecordFrustum, &c);
        Submit(d, { { 0, 0, 0, 0, 0, 0, 0 } });
        FrustumOptions given = OrthoFrustum(qeGameSystem::FRUSTUM_PLANES_SIDES);   // left plane x + 10 >= 0
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, &given, 0));
        // The draw copies the current camera's matrices into the context even though a frustum was
        // passed in.
        EXPECT_EQ(0, memcmp(&m_Context->m_View, &camera->m_View, sizeof(Matrix4)));
        EXPECT_EQ(0, memcmp(&m_Context->m_Projection, &camera->m_Projection, sizeof(Matrix4)));
        ASSERT_NE(nullptr, g_SeenFrustum);
        EXPECT_NEAR(10.0f, g_SeenLeftPlaneW, 1e-4) << "the given frustum";

        // With the camera-frustum flag its view-projection culls (x + 4 >= 0).
        m_Context->m_Flags |= RENDER_CONTEXT_FLAG_USE_CAMERA_FRUSTUM;
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, &given, 0));
        // The entry already has a result for the given frustum. The camera's frustum has another
        // key, so the callback runs again and sees the new plane.
        EXPECT_NEAR(4.0f, g_SeenLeftPlaneW, 1e-4);

        // A stale handle is ignored.
        DeleteRenderCamera(m_Context, handle);
        // The current camera handle is left pointing at the deleted camera. Identity matrices are
        // set so that any further use of the camera would show.
        SetViewProjection(m_Context, Matrix4(), Matrix4());
        EXPECT_EQ(RESULT_OK, DrawRenderList(m_Context, 0, 0, &given, 0));
        EXPECT_EQ(1.0f, m_Context->m_View.m_Col[3].w);
        // The camera's view had -5 here, so 0 means it was not applied again.
        EXPECT_EQ(0.0f, m_Context->m_View.m_Col[3].z);
    }

    TEST_F(RenderDrawTest, DispatchComputeWithoutProgramDoesNothing)
    {
        // The group counts are valid, so the missing program is the reason that nothing reaches
        // the device.
        DispatchCompute(m_Context, 1, 1, 1, 0);
        EXPECT_TRUE(Calls().empty());
    }

    // ------------------------------------------------------------------
    // Frustums

    TEST(RenderFrustum, PlanesSpheresAndBoxes)
    {
        using namespace qeVMath;
        using namespace qeGameSystem;
        Matrix4 ortho = MakeOrthographic(-2, 2, -1, 1, 1, 11);   // looks down -Z; near at z = -1, far at z = -11
        Frustum f;
        FrustumFromMatrix(ortho, true, FRUSTUM_PLANES_ALL, &f);
        EXPECT_EQ(6, f.m_NumPlanes);
        // Left plane, normalised: x + 2 >= 0.
        EXPECT_NEAR(1.0f, f.m_Planes[0].x, 1e-6);
        // The raw left plane is the x row plus the w row, 0.5 x + 1. Dividing by the normal's
        // length 0.5 gives x + 2.
        EXPECT_NEAR(2.0f, f.m_Planes[0].w, 1e-6);

        struct Case { const char* m_What; Vector4 m_Centre; float m_RadiusSq; bool m_Visible; };
        const Case spheres[] = {
            { "inside",                        Vector4(0, 0, -5, 1),      0.0f, true },
            { "behind left by exactly r",      Vector4(-3, 0, -5, 1),     1.0f, true },
            { "behind left by more than r",    Vector4(-3.01f, 0, -5, 1), 1.0f, false },
            { "beyond far",                    Vector4(0, 0, -20, 1),     1.0f, false },
            { "w = 0 drops the plane offsets", Vector4(0, 0, -5, 0),      0.0f, false },   // far: 0.2 z < 0
        };
        // Radii are passed squared. At x = -3 the left plane gives -3 + 2 = -1, whose square
        // equals the 1 passed in, so a sphere that just touches is visible; at -3.01 it is not.
        for (const Case& c : spheres)
        {
            SCOPED_TRACE(c.m_What);
            EXPECT_EQ(c.m_Visible, TestSphere4AgainstFrustum(f, c.m_Centre, c.m_RadiusSq));
        }
        EXPECT_FALSE(TestSphereAgainstFrustum(f, Vector3(0, 5, -5), 1.0f));

        // A box behind the near plane, inside the four sides: culled with six
        // planes, kept with the sides only. A straddling box is visible.
        Matrix4 world = MakeTranslation(Vector3(0, 0, 1));
        // The box reaches from z = 0.5 to 1.5 and the near plane lies at z = -1, so all eight
        // corners are behind it.
        EXPECT_FALSE(TestBoxAgainstFrustum(f, world, Vector3(-0.5f, -0.5f, -0.5f), Vector3(0.5f, 0.5f, 0.5f)));
        Frustum sides;
        FrustumFromMatrix(ortho, true, FRUSTUM_PLANES_SIDES, &sides);
        EXPECT_TRUE(TestBoxAgainstFrustum(sides, world, Vector3(-0.5f, -0.5f, -0.5f), Vector3(0.5f, 0.5f, 0.5f)));
        // Each corner of this wide box is outside the volume, but no single plane has all eight on
        // its outer side. A test of the corners alone would cull a box that covers the whole view.
        EXPECT_TRUE(TestBoxAgainstFrustum(f, Matrix4(), Vector3(-10, -10, -3), Vector3(10, 10, -2)));

        // Without normalisation the planes are the raw row sums.
        Frustum raw;
        FrustumFromMatrix(MakeScale(Vector3(2, 2, 2)), false, FRUSTUM_PLANES_ALL, &raw);
        // The x row (2, 0, 0, 0) plus the w row (0, 0, 0, 1) gives 2 and 1, with no division.
        EXPECT_EQ(2.0f, raw.m_Planes[0].x);
        EXPECT_EQ(1.0f, raw.m_Planes[0].w);
        // A degenerate plane keeps finite values instead of NaN.
        Frustum degenerate;
        Matrix4 zero;
        // A default Matrix4 is the identity, so the zeros are written over it. The plane normals
        // then have length 0, and dividing by that would give NaN.
        memset((void*) &zero, 0, sizeof(zero));
        FrustumFromMatrix(zero, true, FRUSTUM_PLANES_ALL, &degenerate);
        EXPECT_TRUE(TestSphere4AgainstFrustum(degenerate, Vector4(1, 2, 3, 1), 0.0f));
        EXPECT_FALSE(isnan(degenerate.m_Planes[0].x));

        // Plane groups answer as the sphere test does, for every plane count,
        // at the edges, and for centres and radii that are not finite.
        const float inf = INFINITY, nan = NAN;
        // Here w is the squared radius, not a coordinate. (2.5, 0, -5, 0.25) lies 0.5 outside the
        // right plane with a radius of 0.5, so it just touches.
        const Vector4 grouped_spheres[] = {
            Vector4(0, 0, -5, 0), Vector4(-3, 0, -5, 1), Vector4(-3.01f, 0, -5, 1), Vector4(0, 0, -20, 1),
            Vector4(0, 0, -0.5f, 0.01f), Vector4(2.5f, 0, -5, 0.25f), Vector4(0, 1.5f, -5, 0.2f), Vector4(0, -1.7f, -5, 0.5f),
            Vector4(0, 0, -11.2f, 0.05f), Vector4(inf, 0, -5, 1), Vector4(0, -inf, -5, 1), Vector4(nan, 0, -5, 1),
            Vector4(-3, 0, -5, inf), Vector4(-3, 0, -5, nan), Vector4(0, 0, 0, -1),
        };
        Matrix4 perspective = MakePerspective(1.2f, 1.5f, 0.5f, 50.0f);
        // The orthographic planes are normalised and the perspective ones are left raw, so both
        // kinds are compared. The counts from 0 to 6 include groups that are empty or partly
        // filled.
        for (const Matrix4* m : {&ortho, &perspective})
            for (int32_t planes = 0; planes <= 6; ++planes)
            {
                Frustum frustum;
                FrustumFromMatrix(*m, m == &ortho, planes, &frustum);
                FrustumPlaneGroups groups;
                MakeFrustumPlaneGroups(frustum, &groups);
                // The expected answer is whatever the plane-by-plane test says, not a fixed value.
                // The two must agree even on NaN and infinity, where a comparison written the
                // other way round would give another result.
                for (const Vector4& s : grouped_spheres)
                    EXPECT_EQ(TestSphereAgainstFrustum(frustum, Vector3(s.x, s.y, s.z), s.w), TestSphereAgainstPlaneGroups(groups, s))
                        << planes << " planes, (" << s.x << ", " << s.y << ", " << s.z << ") r2 " << s.w;
            }
    }
}
