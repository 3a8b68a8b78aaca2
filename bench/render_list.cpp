// One frame of the render list: 10,000 entries from 4 dispatches over 8
// materials are submitted, filtered by a one-tag predicate (half of the
// materials carry it), culled against an orthographic frustum (about one
// entry in ten lies outside), sorted and dispatched back in batches; each
// batch adds a draw object, drawn through a device table whose calls only
// count. Against it: the plain way, one pass that filters, culls and keys
// every entry, a std::stable_sort of (key, index) pairs and the same batch
// walk. Divide the time of an iteration by 10,000 for the cost of an entry.
#include <benchmark/benchmark.h>

#include <string.h>

#include <algorithm>
#include <vector>

#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_adapter.h>
#include <qesdk/render/frustum.h>
#include <qesdk/render/material.h>
#include <qesdk/render/render.h>

#include "graphics/graphics_private.h"
#include "render/render_material_private.h"
#include "render/render_private.h"

using namespace qeRender;

namespace
{
    const uint32_t ENTRIES    = 10000;
    const uint32_t DISPATCHES = 4;
    const uint32_t MATERIALS  = 8;
    // Greater than the first tags 0x10 to 0x17, so each material's tag array in Frame is in
    // ascending order.
    const uint64_t TAG_DRAWN  = 0x1000;

    // ------------------------------------------------------------------
    // A device whose calls only count.

    uint64_t g_DeviceCalls = 0;

    qeGraphics::PipelineState CountGetPipelineState(qeGraphics::HContext)
    {
        qeGraphics::PipelineState state;
        // Clears the padding and any field the defaults leave alone, so two calls return the same
        // bytes.
        memset((void*) &state, 0, sizeof(state));
        qeGraphics::GetDefaultPipelineState(&state);
        return state;
    }
    void CountEnableProgram(qeGraphics::HContext, qeGraphics::HProgram) { ++g_DeviceCalls; }
    void CountDraw(qeGraphics::HContext, qeGraphics::PrimitiveType, uint32_t, uint32_t, uint32_t) { ++g_DeviceCalls; }
    void CountDisableUniformBuffer(qeGraphics::HContext, qeGraphics::HUniformBuffer) { ++g_DeviceCalls; }
    qeGraphics::HUniformBuffer NoUniformBuffer(qeGraphics::HContext, uint32_t, uint32_t) { return 0; }

    bool Supported() { return true; }
    // The counter's address serves as a non-null context handle; the counting calls above ignore
    // the handle and do not read through it.
    qeGraphics::HContext GetContext() { return (qeGraphics::HContext) &g_DeviceCalls; }
    // Works on a copy: the five calls replaced here count or return fixed values, and the other
    // entries stay as the caller passed them.
    qeGraphics::DeviceTable FillCountingTable(qeGraphics::DeviceTable table)
    {
        table.m_GetPipelineState = CountGetPipelineState;
        table.m_EnableProgram = CountEnableProgram;
        table.m_Draw = CountDraw;
        table.m_NewUniformBuffer = NoUniformBuffer;
        table.m_DisableUniformBuffer = CountDisableUniformBuffer;
        return table;
    }

    // ------------------------------------------------------------------
    // The drawing component of the frame.

    struct Component
    {
        // AddToRender is given the addresses of these elements, so the vector must not reallocate
        // between a batch and the ClearRenderObjects that ends the frame. Frame reserves the room
        // and Dispatch refuses to grow past it.
        std::vector<DrawObject> m_Objects;
        Material**              m_Materials;
        uint64_t                m_Touched = 0;
    };

    // Called by the render list, and by the plain benchmark directly, with the component as user
    // data. BEGIN empties the objects of the previous frame but keeps their capacity, BATCH adds
    // one draw object for the index range [m_Begin, m_End), and END needs no work.
    void Dispatch(const DispatchParams& params)
    {
        Component* c = (Component*) params.m_UserData;
        if (params.m_Operation == RENDER_LIST_OPERATION_BEGIN)
        {
            c->m_Objects.clear();
            return;
        }
        if (params.m_Operation != RENDER_LIST_OPERATION_BATCH)
            return;
        // A component writes the batch's vertices here; reading each entry
        // stands in for that.
        for (uint32_t* i = params.m_Begin; i < params.m_End; ++i)
            c->m_Touched += params.m_Buf[*i].m_UserData;
        // Once the reserve is used up, further batches add no object: growing would move the
        // objects whose addresses were already handed over.
        if (c->m_Objects.size() == c->m_Objects.capacity())
            return;
        c->m_Objects.emplace_back();
        DrawObject& o = c->m_Objects.back();
        // m_UserData is material + 8 * i, so the remainder gives back the material: entry 3 of
        // material 5 holds 29, and 29 % 8 is 5. The first entry speaks for the whole batch because
        // the batch key is the material number.
        o.m_Material = c->m_Materials[params.m_Buf[*params.m_Begin].m_UserData % MATERIALS];
        // Six vertices an entry, as two triangles make a quad: a batch of 3 entries draws 18.
        o.m_VertexCount = 6 * (uint32_t) (params.m_End - params.m_Begin);
        AddToRender(params.m_Context, &o);
    }

    // Uses the same sphere test and radius of 4 as the plain pass, so that both sides cull by the
    // same rule. The result goes into the list's own entries, which Submit writes afresh each
    // frame.
    void Visibility(const VisibilityParams& params)
    {
        for (uint32_t i = 0; i < params.m_NumEntries; ++i)
        {
            RenderListEntry& e = params.m_Entries[i];
            qeVMath::Vector3 p(e.m_WorldPosition[0], e.m_WorldPosition[1], e.m_WorldPosition[2]);
            e.m_Visible = qeGameSystem::TestSphereAgainstFrustum(*params.m_Frustum, p, 4.0f) ? 1 : 0;
        }
    }

    struct Frame
    {
        HRenderContext        m_Context;
        Material*             m_Materials[MATERIALS];
        Component             m_Components[DISPATCHES];
        std::vector<RenderListEntry> m_Entries[DISPATCHES];   // what each component submits, dispatch index filled in
        Predicate*            m_Predicate;
        FrustumOptions        m_Frustum;

        Frame()
        {
            // The benchmark library may run a function several times, building a Frame each time.
            // The adapter is static so that one object serves them all, and the registry is reset
            // before it is added again. It must be installed before the render context is created.
            static qeGraphics::GraphicsAdapter adapter(qeGraphics::ADAPTER_FAMILY_OPENGL);
            qeGraphics::ResetAdapterRegistryForTesting();
            qeGraphics::AddAdapter(&adapter, Supported, FillCountingTable, GetContext, 1);
            qeGraphics::InstallAdapter(qeGraphics::ADAPTER_FAMILY_OPENGL);
            RenderContextParams params;
            params.m_MaxDrawCalls = 4096;
            params.m_MaxCharacters = 8192;
            params.m_MaxBatches = 128;
            m_Context = NewRenderContext(GetContext(), params);

            for (uint32_t m = 0; m < MATERIALS; ++m)
            {
                Material* material = new Material();
                material->m_RenderContext = m_Context;
                // A distinct nonzero handle from 1 to 8; CountEnableProgram ignores its value.
                material->m_Program = (qeGraphics::HProgram) (uintptr_t) (m + 1);
                uint64_t tags[2] = { 0x10 + m, TAG_DRAWN };
                // Even materials register only the first tag and odd ones both, so materials 1, 3,
                // 5 and 7 match the predicate.
                material->m_TagListKey = RegisterMaterialTagList(m_Context, (m & 1) ? 2 : 1, tags);
                m_Materials[m] = material;
            }
            m_Predicate = NewPredicate();
            AddPredicateTag(m_Predicate, TAG_DRAWN);
            m_Frustum.m_Matrix = qeVMath::MakeOrthographic(-90, 90, -90, 90, -100, 100);
            m_Frustum.m_NumPlanes = qeGameSystem::FRUSTUM_PLANES_SIDES;

            // A fixed seed, with unsigned arithmetic that wraps, gives each Frame the same
            // entries, so the benchmarks work on equal input.
            uint32_t seed = 12345;
            for (uint32_t d = 0; d < DISPATCHES; ++d)
            {
                m_Components[d].m_Materials = m_Materials;
                m_Components[d].m_Objects.reserve(4096);
                for (uint32_t i = 0; i < ENTRIES / DISPATCHES; ++i)
                {
                    seed = seed * 1664525u + 1013904223u;
                    RenderListEntry e;
                    // Zeroes the padding and the fields not set below, among them m_Dispatch,
                    // which Submit fills in on the copy.
                    memset((void*) &e, 0, sizeof(e));
                    uint32_t material = (seed >> 8) % MATERIALS;
                    e.m_WorldPosition[0] = (float) ((seed >> 4) % 200) - 100.0f;   // x in [-100, 100): 1 in 10 outside
                    // y stays within [-80, 80) and z within [-50, 50), inside the frustum's box,
                    // so only x can put an entry outside.
                    e.m_WorldPosition[1] = (float) ((seed >> 12) % 160) - 80.0f;
                    e.m_WorldPosition[2] = (float) ((seed >> 20) % 100) - 50.0f;
                    e.m_UserData = material + MATERIALS * i;
                    e.m_Order = (seed >> 16) & 0xff;
                    e.m_BatchKey = material;
                    e.m_TagListKey = m_Materials[material]->m_TagListKey;
                    // Odd components sort by depth and even ones by m_Order, so that both ways of
                    // making a key are exercised.
                    e.m_MajorOrder = (d & 1) ? RENDER_ORDER_DEPTH : RENDER_ORDER_WORLD;
                    m_Entries[d].push_back(e);
                }
            }
        }
        // The materials go last: they point to the context, and the constructor made them with
        // plain new.
        ~Frame()
        {
            DeletePredicate(m_Predicate);
            DeleteRenderContext(m_Context, 0);
            for (Material* m : m_Materials)
                delete m;
        }

        // Expects the list to have been reset for this frame. Each component registers its
        // dispatch, then copies its prepared entries into the list and stamps them with the index
        // just returned. The prepared entries stay unchanged, so the next frame starts from the
        // same data.
        void Submit()
        {
            for (uint32_t d = 0; d < DISPATCHES; ++d)
            {
                uint8_t index = RegisterRenderDispatch(m_Context, Dispatch, Visibility, &m_Components[d]);
                uint32_t n = (uint32_t) m_Entries[d].size();
                RenderListEntry* entries = AllocRenderListEntries(m_Context, n);
                memcpy((void*) entries, m_Entries[d].data(), sizeof(RenderListEntry) * n);
                for (uint32_t i = 0; i < n; ++i)
                    entries[i].m_Dispatch = index;
                SubmitRenderListEntries(m_Context, entries, entries + n);
            }
        }
    };

    void BM_RenderList_DrawRenderList(benchmark::State& state)
    {
        Frame frame;
        for (auto _ : state)
        {
            ResetRenderList(frame.m_Context);
            frame.Submit();
            DrawRenderList(frame.m_Context, frame.m_Predicate, 0, &frame.m_Frustum, SORT_BACK_TO_FRONT);
            // Must come before the next frame's BEGIN, which destroys the draw objects the context
            // was given.
            ClearRenderObjects(frame.m_Context);
        }
        benchmark::DoNotOptimize(frame.m_Components[0].m_Touched);
        state.SetItemsProcessed(state.iterations() * ENTRIES);
        // kIsRate divides the entry count by the measured time and kInvert turns that over, giving
        // seconds per entry, which the console shows with an SI prefix: 1,000 iterations in 0.5 s
        // are 10,000,000 entries at 50n each.
        state.counters["ns_per_entry"] = benchmark::Counter((double) state.iterations() * ENTRIES,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    BENCHMARK(BM_RenderList_DrawRenderList)->Unit(benchmark::kMicrosecond);

    // What both frames share and neither can avoid: the submission alone.
    void BM_RenderList_SubmitOnly(benchmark::State& state)
    {
        // Makes the same calls around Submit as the two full frames, so its time can be subtracted
        // from theirs.
        Frame frame;
        for (auto _ : state)
        {
            ResetRenderList(frame.m_Context);
            frame.Submit();
            ClearRenderObjects(frame.m_Context);
        }
        state.SetItemsProcessed(state.iterations() * ENTRIES);
        state.counters["ns_per_entry"] = benchmark::Counter((double) state.iterations() * ENTRIES,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    BENCHMARK(BM_RenderList_SubmitOnly)->Unit(benchmark::kMicrosecond);

    // The plain alternative: the same frame without tag ranges, the
    // per-frustum cache or the radix sort.
    struct PlainItem
    {
        uint64_t m_Key;
        // Position in the render list; sorting these small pairs leaves the larger entries where
        // they are.
        uint32_t m_Index;
    };

    void BM_RenderList_PlainStableSort(benchmark::State& state)
    {
        Frame frame;
        std::vector<PlainItem> items;
        // Reserved for the case where no entry is rejected, so push_back does not allocate while
        // timing runs.
        items.reserve(ENTRIES);
        for (auto _ : state)
        {
            ResetRenderList(frame.m_Context);
            frame.Submit();
            RenderContext* rc = frame.m_Context;
            const qeVMath::Matrix4& vp = rc->m_ViewProj;
            qeGameSystem::Frustum frustum;
            qeGameSystem::FrustumFromMatrix(frame.m_Frustum.m_Matrix, true, (int32_t) frame.m_Frustum.m_NumPlanes, &frustum);
            items.clear();
            RenderListEntry* entries = rc->m_RenderList.Begin();
            uint32_t n = rc->m_RenderList.Size();
            MaterialTagList tags;
            uint32_t last_key = 0;
            bool last_match = false;
            for (uint32_t i = 0; i < n; ++i)
            {
                RenderListEntry& e = entries[i];
                // The tag match is reused while neighbouring entries share a tag list. The first
                // entry must look it up regardless, since its key could equal the initial 0.
                if (i == 0 || e.m_TagListKey != last_key)
                {
                    GetMaterialTagList(rc, e.m_TagListKey, &tags);
                    last_match = MatchMaterialTags(tags.m_Count, tags.m_Tags, *frame.m_Predicate);
                    last_key = e.m_TagListKey;
                }
                if (!last_match)
                    continue;
                qeVMath::Vector3 p(e.m_WorldPosition[0], e.m_WorldPosition[1], e.m_WorldPosition[2]);
                if (!qeGameSystem::TestSphereAgainstFrustum(frustum, p, 4.0f))
                    continue;
                uint32_t field = e.m_Order & 0xffffff;
                if (e.m_MajorOrder == RENDER_ORDER_DEPTH)
                {
                    float x = p.x, y = p.y, z = p.z;
                    // Third and fourth rows of the view-projection matrix applied to (x, y, z, 1),
                    // then the perspective divide, giving the normalised depth.
                    float d = (x * vp.m_Col[0].z + y * vp.m_Col[1].z + z * vp.m_Col[2].z + vp.m_Col[3].z) /
                              (x * vp.m_Col[0].w + y * vp.m_Col[1].w + z * vp.m_Col[2].w + vp.m_Col[3].w);
                    // Larger depths get smaller fields and so sort first: 0.5 gives 4,000,000 and
                    // 0.75 gives 2,000,000. Depths from -1 to 1 map to 16,000,000 down to 0, which
                    // fits the 24 bits kept.
                    field = (uint32_t) ((1.0f - d) * 8000000.0f) & 0xffffff;
                }
                // From the top: major order from bit 56, order or depth in bits 32 to 55, dispatch
                // from bit 24, batch key in the low 24. Field 5, dispatch 2 and batch key 3 give
                // 0x502000003 below the major order. With the last two lowest, entries of equal
                // order fall together by dispatch and material, which lengthens the batches.
                uint64_t key = ((uint64_t) e.m_MajorOrder << 56) | ((uint64_t) field << 32) | ((uint64_t) e.m_Dispatch << 24) | (e.m_BatchKey & 0xffffff);
                items.push_back({ key, i });
            }
            // Being stable, it keeps entries with equal keys in the order they were submitted.
            std::stable_sort(items.begin(), items.end(), [](const PlainItem& a, const PlainItem& b) { return a.m_Key < b.m_Key; });
            // The dispatch callback takes a contiguous range of indices, so they are copied out of
            // the pairs.
            std::vector<uint32_t> order(items.size());
            for (size_t i = 0; i < items.size(); ++i)
                order[i] = items[i].m_Index;
            // Each component must empty its objects before the first batch adds to them.
            for (const RenderListDispatch& d : rc->m_RenderListDispatch)
                d.m_DispatchFn({ rc, d.m_UserData, RENDER_LIST_OPERATION_BEGIN, 0, 0, 0 });
            size_t b = 0;
            while (b < order.size())
            {
                const RenderListEntry& first = entries[order[b]];
                size_t e = b + 1;
                // A batch is a run of neighbours with the same dispatch and batch key; order and
                // depth are not compared, so it may span several of their values. Within one
                // dispatch, batch keys 1, 1, 3 make the ranges [0, 2) and [2, 3).
                while (e < order.size() && entries[order[e]].m_Dispatch == first.m_Dispatch && entries[order[e]].m_BatchKey == first.m_BatchKey)
                    ++e;
                const RenderListDispatch& d = rc->m_RenderListDispatch[first.m_Dispatch];
                d.m_DispatchFn({ rc, d.m_UserData, RENDER_LIST_OPERATION_BATCH, entries, order.data() + b, order.data() + e });
                b = e;
            }
            for (const RenderListDispatch& d : rc->m_RenderListDispatch)
                d.m_DispatchFn({ rc, d.m_UserData, RENDER_LIST_OPERATION_END, 0, 0, 0 });
            // Draws what the BATCH calls added, so it has to stand between them and the clear.
            DrawRenderObjects(rc, frame.m_Predicate, 0);
            ClearRenderObjects(rc);
        }
        benchmark::DoNotOptimize(frame.m_Components[0].m_Touched);
        state.SetItemsProcessed(state.iterations() * ENTRIES);
        state.counters["ns_per_entry"] = benchmark::Counter((double) state.iterations() * ENTRIES,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    BENCHMARK(BM_RenderList_PlainStableSort)->Unit(benchmark::kMicrosecond);
}
