// Drawing the render list: tag sort and tag ranges, culling, sort keys,
// dispatch batches and the draw objects they add; texture bindings of the
// render script, view/projection products and compute dispatches.
//
// Both sorts are stable LSD radix sorts of (key, entry index) pairs; the
// entries themselves never move, so dispatch callbacks see the render list
// exactly as it was submitted.
#include "render_private.h"
#include "render_material_private.h"

#include <math.h>

#include <qesdk/render/camera.h>
#include <qesdk/render/compute.h>
#include <qesdk/render/debug_renderer.h>
#include <qesdk/render/frustum.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <ylib/profile.h>

namespace qeRender
{
    using namespace qeVMath;

    // The texture-unit warning is limited to one line per process.
    static bool g_TextureUnitWarningGiven = false;

    // Clears the once-per-process flag so that the next failing bind logs again; without it a test
    // could see the warning only if no earlier test had triggered it.
    void ResetDrawWarningsForTesting()
    {
        g_TextureUnitWarningGiven = false;
    }

    // ------------------------------------------------------------------
    // Predicates

    Predicate* NewPredicate()
    {
        // The zeroed memory makes m_TagCount 0, the position at which AddPredicateTag starts its
        // first insertion. The caller owns the result and hands it back through DeletePredicate.
        Predicate* predicate = new Predicate;
        memset(predicate, 0, sizeof(*predicate));
        return predicate;
    }

    void DeletePredicate(Predicate* predicate)
    {
        delete predicate;
    }

    Result AddPredicateTag(Predicate* predicate, uint64_t tag)
    {
        // A full predicate is left exactly as it was; the caller learns of the dropped tag only
        // from the result code.
        if (predicate->m_TagCount >= MAX_MATERIAL_TAG_COUNT)
            return RESULT_OUT_OF_RESOURCES;
        // Insertion keeps the tags sorted ascending (duplicates are kept, as
        // a plain append-and-sort would).
        uint32_t i = predicate->m_TagCount;
        // Larger tags move up one place until the gap is right. With tags 2, 5, 9 and a new 5, the
        // 9 moves, the old 5 does not because the test is strict, and the result is 2, 5, 5, 9.
        while (i > 0 && predicate->m_Tags[i - 1] > tag)
        {
            predicate->m_Tags[i] = predicate->m_Tags[i - 1];
            --i;
        }
        predicate->m_Tags[i] = tag;
        predicate->m_TagCount++;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------
    // View and projection

    void SetViewProjection(HRenderContext rc, const Matrix4& view, const Matrix4& projection)
    {
        // The view has to be stored before the projection is set, because the products are
        // computed from m_View at that moment. The other way round they would still contain the
        // previous view.
        rc->m_View = view;
        SetProjectionMatrix(rc, projection);   // recomputes P x V and the depth-remapped products
    }

    Matrix4 CalcViewNormalMatrix(HRenderContext rc, const Matrix4& world)
    {
        // The normal matrix is the inverse transpose of view times world, which keeps normals
        // perpendicular to surfaces under non-uniform scale. A world matrix that doubles x, for
        // example, gives normals whose x is halved.
        Matrix4 a = MultiplyMatrix4(rc->m_View, world);
        // Affine: the bottom row counts as (0, 0, 0, 1).
        a.m_Col[0].w = 0.0f;
        a.m_Col[1].w = 0.0f;
        a.m_Col[2].w = 0.0f;
        a.m_Col[3].w = 1.0f;
        Matrix4 n = TransposeMatrix4(InvertMatrix4(a));
        // The inverse of an affine matrix has the bottom row (0, 0, 0, 1), and transposing makes
        // that row column 3; it is written out here so that rounding in the inversion cannot leak
        // in. The w of columns 0 to 2 still holds the inverse's translation, so only the upper 3x3
        // part is the normal transform.
        n.m_Col[3] = Vector4(0.0f, 0.0f, 0.0f, 1.0f);
        return n;
    }

    // ------------------------------------------------------------------
    // Radix sort

    // Stable sort of n pairs by the low key_bytes bytes of their keys, 8 bits
    // per pass, skipping every pass whose digit is the same for all pairs.
    // `pairs` and `scratch` hold n pairs each; returns the array that holds
    // the result.
    template <uint32_t key_bytes>
    static RenderListSortPair* RadixSortPairs(RenderListSortPair* pairs, RenderListSortPair* scratch, uint32_t n)
    {
        // One walk over the keys counts the digits of every pass. The counts do not depend on the
        // order of the pairs, so they stay valid after earlier passes have moved them. With 8 key
        // bytes the table takes 8 KB of stack.
        uint32_t histograms[key_bytes][256];
        memset(histograms, 0, sizeof(uint32_t) * 256 * key_bytes);
        for (uint32_t i = 0; i < n; ++i)
        {
            uint64_t key = pairs[i].m_Key;
            for (uint32_t b = 0; b < key_bytes; ++b)
                histograms[b][(key >> (8 * b)) & 0xff]++;
        }
        RenderListSortPair* from = pairs;
        RenderListSortPair* to = scratch;
        // Passes run from the least significant byte up. Each one keeps the order of pairs with
        // equal digits, so after the last pass the higher bytes decide and the lower ones break
        // ties.
        for (uint32_t b = 0; b < key_bytes; ++b)
        {
            uint32_t* h = histograms[b];
            // If the first pair's digit was counted n times, all pairs share it. Reading from[0]
            // requires n to be at least 1, so callers must return early on an empty list. Keys
            // below 65536, for instance, never run passes 2 and 3.
            if (h[(from[0].m_Key >> (8 * b)) & 0xff] == n)
                continue;   // one digit value only: the pass would not move anything
            // Turns counts into start positions: counts of 2, 0 and 3 for digits 0, 1 and 2 become
            // starts 0, 2 and 2.
            uint32_t sum = 0;
            for (uint32_t d = 0; d < 256; ++d)
            {
                uint32_t c = h[d];
                h[d] = sum;
                sum += c;
            }
            uint32_t shift = 8 * b;
            // Pairs are read in their current order and each start position advances after use, so
            // equal digits land in the order they came. That is what makes the sort stable.
            for (uint32_t i = 0; i < n; ++i)
                to[h[(from[i].m_Key >> shift) & 0xff]++] = from[i];
            // The roles swap only after a pass that really ran, so the result may end up in either
            // array. Callers must use the returned pointer and not assume that it is `pairs`.
            RenderListSortPair* t = from;
            from = to;
            to = t;
        }
        return from;
    }

    // One array serves as both halves, pairs in the first n places and scratch in the next n. Both
    // sorts share it, so a sorted result must be used up before the next call here.
    static RenderListSortPair* ReserveSortPairs(RenderContext* rc, uint32_t n)
    {
        if (rc->m_RenderListSortPairs.Capacity() < 2 * n)
            rc->m_RenderListSortPairs.SetCapacity(2 * n);
        rc->m_RenderListSortPairs.SetSize(2 * n);
        return rc->m_RenderListSortPairs.Begin();
    }

    // ------------------------------------------------------------------
    // Tag sort and tag ranges

    static void PushRange(RenderContext* rc, uint32_t key, uint32_t first, uint32_t count)
    {
        if (rc->m_RenderListRanges.Full())
            rc->m_RenderListRanges.OffsetCapacity(16);
        RenderListRange range;
        range.m_TagListKey = key;
        range.m_Start = first;
        range.m_Count = count;
        range.m_Skip = 0;
        rc->m_RenderListRanges.Push(range);
    }

    // Ranges of [lo, hi) are stored middle first, then the part before, then
    // the part after (the order MakeSortBuffer visits them in). `keys` holds
    // the tag list keys in sorted position order.
    static void FindRanges(RenderContext* rc, const RenderListSortPair* keys, uint32_t lo, uint32_t hi)
    {
        // Finds a run of equal keys around the middle, stores it, recurses into the part before
        // and loops on the part after. For keys 1, 1, 2, 3, 3 the middle is position 2, so the
        // ranges come out as key 2 at 2 (count 1), key 1 at 0 (count 2), key 3 at 3 (count 2).
        while (lo < hi)
        {
            uint32_t mid = lo + (hi - lo) / 2;
            uint64_t key = keys[mid].m_Key;
            // Lower bound in [lo, mid], upper bound in (mid, hi).
            uint32_t a = lo, b = mid;
            // keys[mid] equals the key itself, so the search can stop no later than mid and the
            // range holds at least one entry.
            while (a < b)
            {
                uint32_t m = a + (b - a) / 2;
                if (keys[m].m_Key < key) a = m + 1; else b = m;
            }
            uint32_t first = a;
            a = mid + 1;
            b = hi;
            while (a < b)
            {
                uint32_t m = a + (b - a) / 2;
                if (keys[m].m_Key <= key) a = m + 1; else b = m;
            }
            uint32_t last = a;
            PushRange(rc, (uint32_t) key, first, last - first);
            // The part before the run is never longer than half of [lo, hi), so the recursion
            // depth grows only with the logarithm of the list size. The longer side is handled by
            // the loop.
            FindRanges(rc, keys, lo, first);
            lo = last;
        }
    }

    // Reorders the sort indices by tag list key and rebuilds the ranges over them. A range's start
    // and count are positions in the sorted indices, not entry indices, so both have to be renewed
    // together.
    void SortRenderList(HRenderContext rc)
    {
        QE_PROFILE_SCOPE("SortRenderList");
        uint32_t n = rc->m_RenderListSortIndices.Size();
        // Old ranges are dropped before the empty-list return, otherwise they would still point at
        // indices that no longer exist.
        rc->m_RenderListRanges.SetSize(0);
        if (n == 0)
            return;
        const RenderListEntry* entries = rc->m_RenderList.Begin();
        uint32_t* indices = rc->m_RenderListSortIndices.Begin();
        RenderListSortPair* pairs = ReserveSortPairs(rc, n);
        for (uint32_t i = 0; i < n; ++i)
        {
            pairs[i].m_Key = entries[indices[i]].m_TagListKey;
            pairs[i].m_Index = indices[i];
        }
        // Four bytes cover the tag list key, the same width PushRange stores. Entries with equal
        // keys keep the order the indices had before.
        RenderListSortPair* sorted = RadixSortPairs<4>(pairs, pairs + n, n);
        for (uint32_t i = 0; i < n; ++i)
            indices[i] = sorted[i].m_Index;
        // Works on the sorted pairs and not on the entries, so it has to run while the shared pair
        // array still holds this result.
        FindRanges(rc, sorted, 0, n);
    }

    // ------------------------------------------------------------------
    // Culling

    void FrustumCulling(HRenderContext rc, const qeGameSystem::Frustum& frustum, uint32_t frustum_hash)
    {
        QE_PROFILE_SCOPE("FrustumCulling");
        // Every entry already tested against this frustum: nothing to walk.
        if (rc->m_ListVisibility == LIST_VISIBILITY_CULLED && rc->m_CulledFrustumHash == frustum_hash)
            return;
        RenderListEntry* entries = rc->m_RenderList.Begin();
        uint32_t n = rc->m_RenderList.Size();
        uint32_t dispatch_count = rc->m_RenderListDispatch.Size();
        uint32_t i = 0;
        while (i < n)
        {
            // Runs are taken from the list in submission order and only neighbours are joined.
            // Dispatches 0, 0, 1, 0 make three runs, and dispatch 0 gets called for two of them.
            uint32_t dispatch = entries[i].m_Dispatch;
            uint32_t end = i + 1;
            while (end < n && entries[end].m_Dispatch == dispatch)
                ++end;
            // A failed registration (255) gets no callback and keeps its bits.
            if (dispatch != INVALID_DISPATCH_INDEX && dispatch < dispatch_count)
            {
                const RenderListDispatch& d = rc->m_RenderListDispatch[dispatch];
                if (d.m_VisibilityFn)
                {
                    uint32_t k = i;
                    while (k < end)
                    {
                        // A run may mix tested and untested entries. If its first two carry the
                        // current hash and the next three do not, only those three go to the
                        // callback, as one contiguous stretch.
                        if (entries[k].m_VisibilityFrustumKey == frustum_hash)
                        {
                            ++k;    // already tested against this frustum
                            continue;
                        }
                        uint32_t stretch = k;
                        // Entries are stamped with the hash here, ahead of the callback, which
                        // saves a second walk over the stretch.
                        while (k < end && entries[k].m_VisibilityFrustumKey != frustum_hash)
                            entries[k++].m_VisibilityFrustumKey = frustum_hash;
                        VisibilityParams params;
                        params.m_Frustum = &frustum;
                        params.m_UserData = d.m_UserData;
                        params.m_Entries = entries + stretch;
                        params.m_NumEntries = k - stretch;
                        // The callback is what decides m_Visible for the stretch; this function
                        // does not touch the bit itself, so an entry the callback ignores keeps
                        // its previous value.
                        d.m_VisibilityFn(params);
                    }
                }
                else
                {
                    for (uint32_t k = i; k < end; ++k)
                    {
                        // Without a visibility callback nothing can be culled, so the whole run
                        // counts as visible. The key 0 marks it as not tested against a particular
                        // frustum.
                        entries[k].m_Visible = 1;
                        entries[k].m_VisibilityFrustumKey = 0;
                    }
                }
            }
            i = end;
        }
        // Recorded last, once all runs are done; the check at the top relies on this pair to skip
        // the walk when the same list is drawn again with the same frustum.
        rc->m_ListVisibility = LIST_VISIBILITY_CULLED;
        rc->m_CulledFrustumHash = frustum_hash;
    }

    // The path for draws without a frustum. Keys are reset along with the visible bits, so that a
    // later culling pass tests the entries again instead of trusting a hash whose result was just
    // overwritten.
    static void MarkAllVisible(RenderContext* rc)
    {
        if (rc->m_ListVisibility == LIST_VISIBILITY_ALL)
            return;
        RenderListEntry* entries = rc->m_RenderList.Begin();
        uint32_t n = rc->m_RenderList.Size();
        for (uint32_t i = 0; i < n; ++i)
        {
            entries[i].m_Visible = 1;
            entries[i].m_VisibilityFrustumKey = 0;
        }
        rc->m_ListVisibility = LIST_VISIBILITY_ALL;
    }

    // ------------------------------------------------------------------
    // Sort keys

    static inline uint64_t MakeSortKey(const RenderListEntry& e, uint32_t field24)
    {
        // From the top: 4 bits sort group, 2 bits major order at bit 56, 24 bits depth or order, 8
        // bits dispatch, 24 bits batch key. Group 1, major order 2, field 0x10, dispatch 3 and
        // batch key 0x2A give 0x120000100300002A. Dispatch and batch key sit lowest, so they group
        // entries only where everything above them is equal.
        return ((uint64_t) (e.m_SortGroup & 0xf) << 60)
             | ((uint64_t) (e.m_MajorOrder & 0x3) << 56)
             | ((uint64_t) (field24 & 0xffffff) << 32)
             | ((uint64_t) (e.m_Dispatch & 0xff) << 24)
             | (uint64_t) (e.m_BatchKey & 0xffffff);
    }

    // Truncation toward zero, kept inside 24 bits. A depth that is not finite
    // (an entry in the camera's plane, w = 0) would make the float to int
    // conversion undefined; such entries get the field 0.
    static inline uint32_t QuantiseDepth(float value)
    {
        // Written as a negated comparison so that NaN, for which every comparison is false, also
        // takes this exit.
        if (!(value >= 0.0f))
            return 0;
        // 16777215 is 2^24 - 1, the largest 24-bit value. Clamping keeps a slightly larger value
        // from wrapping round to the near end of the order.
        if (value >= 16777215.0f)
            return 0xffffff;
        return ((uint32_t) value) & 0xffffff;
    }

    // Works in two passes: the first finds the depth limits over the visible entries that match
    // the predicate, the second scales each depth into the 24-bit key field. The limits must be
    // complete before any key can be made. Output is the list of entry indices to draw plus one
    // key per drawn index.
    void MakeSortBuffer(HRenderContext rc, uint32_t predicate_tag_count, const Predicate* predicate, int32_t sort_order)
    {
        QE_PROFILE_SCOPE("MakeSortBuffer");
        uint32_t capacity = rc->m_RenderListSortIndices.Capacity();
        // The buffer gets at most one element for each sort index, so reserving their capacity is
        // enough for the unchecked writes in the second pass.
        if (rc->m_RenderListSortBuffer.Capacity() < capacity)
            rc->m_RenderListSortBuffer.SetCapacity(capacity);
        rc->m_RenderListSortBuffer.SetSize(0);
        // Indexed by entry index: sized by the list itself so that every
        // index the sort indices can name is in range.
        uint32_t list_size = rc->m_RenderList.Size();
        uint32_t values_capacity = capacity > list_size ? capacity : list_size;
        if (rc->m_RenderListSortValues.Capacity() < values_capacity)
            rc->m_RenderListSortValues.SetCapacity(values_capacity);
        rc->m_RenderListSortValues.SetSize(list_size);

        RenderListEntry* entries = rc->m_RenderList.Begin();
        uint64_t* values = rc->m_RenderListSortValues.Begin();
        const uint32_t* sorted = rc->m_RenderListSortIndices.Begin();
        const Matrix4& m = rc->m_ViewProj;

        float min_depth = 3.4028235e38f;
        float max_depth = -3.4028235e38f;
        MaterialTagList tag_list;
        for (RenderListRange& range : rc->m_RenderListRanges)
        {
            // Ranges outlive a single draw, so the mark left by an earlier call with another
            // predicate or frustum has to be cleared.
            range.m_Skip = 0;
            if (predicate_tag_count != 0)
            {
                // All entries of a range share one tag list, so a single lookup and match decides
                // for the whole range.
                GetMaterialTagList(rc, range.m_TagListKey, &tag_list);
                if (!MatchMaterialTags(tag_list.m_Count, tag_list.m_Tags, *predicate))
                {
                    range.m_Skip = 1;
                    continue;
                }
            }
            uint32_t invisible = 0;
            for (uint32_t i = range.m_Start, end = range.m_Start + range.m_Count; i < end; ++i)
            {
                uint32_t index = sorted[i];
                const RenderListEntry& e = entries[index];
                if (!e.m_Visible)
                {
                    ++invisible;
                    continue;
                }
                // Only depth-ordered entries need a projected position. The others leave their
                // value slot unwritten until the second pass fills it with the finished key.
                if (e.m_MajorOrder != RENDER_ORDER_DEPTH)
                    continue;
                float x = e.m_WorldPosition[0], y = e.m_WorldPosition[1], z = e.m_WorldPosition[2];
                // num and den are the z and w rows of the view-projection product applied to (x,
                // y, z, 1), so d is the normalised device depth after the divide. x and y are not
                // needed for sorting.
                float num = x * m.m_Col[0].z + y * m.m_Col[1].z + z * m.m_Col[2].z + m.m_Col[3].z;
                float den = x * m.m_Col[0].w + y * m.m_Col[1].w + z * m.m_Col[2].w + m.m_Col[3].w;
                float d = num / den;
                // One infinite depth in the limits would stretch the span to infinity and squash
                // all other entries into the same field value.
                if (isfinite(d))
                {
                    if (d < min_depth) min_depth = d;
                    if (d > max_depth) max_depth = d;
                }
                // Kept for the second pass in the entry's sort-value slot.
                uint32_t bits;
                memcpy(&bits, &d, sizeof(bits));
                values[index] = bits;
            }
            // A range in which nothing is visible is skipped as a whole, which spares the second
            // pass the walk over it.
            if (invisible == range.m_Count)
                range.m_Skip = 1;
        }

        // With one distinct depth, or none at all, the span is not positive and the factor becomes
        // 0. Each finite depth then gets the field `offset`, which avoids a division by zero.
        float range_recip = max_depth > min_depth ? 1.0f / (max_depth - min_depth) : 0.0f;
        float sign = sort_order == SORT_FRONT_TO_BACK ? 1.0f : -1.0f;
        float scale = sign * 16777200.0f * range_recip;
        // Depths are spread over 8 to 16777208, a few units inside the 24-bit limits so that
        // rounding cannot push them out. With limits 0.5 and 1.0, front to back maps 0.5 to 8 and
        // 1.0 to 16777208; any other order has a negative scale and maps 0.5 to 16777208 and 1.0
        // to 8.
        float offset = sort_order == SORT_FRONT_TO_BACK ? 8.0f : 16777208.0f;

        uint32_t* order = rc->m_RenderListSortBuffer.Begin();
        uint32_t order_size = 0;
        for (const RenderListRange& range : rc->m_RenderListRanges)
        {
            if (range.m_Skip)
                continue;
            for (uint32_t i = range.m_Start, end = range.m_Start + range.m_Count; i < end; ++i)
            {
                uint32_t index = sorted[i];
                const RenderListEntry& e = entries[index];
                if (!e.m_Visible)
                    continue;
                uint32_t field;
                if (e.m_MajorOrder == RENDER_ORDER_DEPTH)
                {
                    float d;
                    // Takes back the depth bits the first pass left in this slot; they must be
                    // read before the finished key overwrites them below.
                    uint32_t bits = (uint32_t) values[index];
                    memcpy(&d, &bits, sizeof(d));
                    // A depth that is not finite gets 0, below the fields of the finite ones, so
                    // within its sort group and major order such an entry comes first in either
                    // direction.
                    field = isfinite(d) ? QuantiseDepth((d - min_depth) * scale + offset) : 0;
                }
                else
                {
                    // Only the low 24 bits of an explicit order count; larger values lose their
                    // upper bits.
                    field = e.m_Order & 0xffffff;
                }
                values[index] = MakeSortKey(e, field);
                order[order_size++] = index;
            }
        }
        // The indices were written through the raw pointer, so the size is set afterwards to the
        // number actually produced.
        rc->m_RenderListSortBuffer.SetSize(order_size);
    }

    // Sorts the drawable indices by the keys MakeSortBuffer left in the value array, so it must
    // follow that call. Entries with equal keys stay in the order in which the ranges delivered
    // them.
    static void SortDrawOrder(RenderContext* rc)
    {
        QE_PROFILE_SCOPE("DrawRenderList_SORT");
        uint32_t n = rc->m_RenderListSortBuffer.Size();
        if (n < 2)
            return;
        uint32_t* order = rc->m_RenderListSortBuffer.Begin();
        const uint64_t* values = rc->m_RenderListSortValues.Begin();
        RenderListSortPair* pairs = ReserveSortPairs(rc, n);
        for (uint32_t i = 0; i < n; ++i)
        {
            pairs[i].m_Key = values[order[i]];
            pairs[i].m_Index = order[i];
        }
        RenderListSortPair* sorted = RadixSortPairs<8>(pairs, pairs + n, n);
        for (uint32_t i = 0; i < n; ++i)
            order[i] = sorted[i].m_Index;
    }

    // ------------------------------------------------------------------
    // DrawRenderList

    // The render script's current camera, when it names a live one, sets V
    // and P (recomputed first when its data changed) and may replace the
    // frustum matrix.
    static void UpdateDrawCamera(RenderContext* rc, const Matrix4** frustum_matrix)
    {
        // Both 0 and 0xFFFFFFFF mean that no camera is set; the view and projection already in the
        // context then stay in force.
        HRenderCamera handle = rc->m_CurrentRenderCamera;
        if (handle == 0 || handle == 0xFFFFFFFFu)
            return;
        RenderCamera* camera = GetRenderCamera(rc, handle);
        if (!camera)
            return;
        // Recomputing has to come first, because the view, projection and frustum matrix read
        // below would otherwise be those from before the change.
        if (camera->m_Dirty)
            UpdateRenderCamera(rc, handle, Vector3(camera->m_LastPosition), camera->m_LastRotation);
        SetViewProjection(rc, camera->m_View, camera->m_Projection);
        // Hands out a pointer into the camera itself rather than a copy, so the camera must stay
        // alive until DrawRenderList has built its frustum.
        if (rc->m_Flags & RENDER_CONTEXT_FLAG_USE_CAMERA_FRUSTUM)
            *frustum_matrix = &camera->m_ViewProjection;
    }

    // Calls each registered dispatch once, whether or not any of its entries will be drawn. A
    // callback can therefore count on a begin and an end around its batches; neither carries
    // entries, hence the null pointers.
    static void CallAllDispatches(RenderContext* rc, RenderListOperation operation)
    {
        for (const RenderListDispatch& d : rc->m_RenderListDispatch)
        {
            DispatchParams params;
            params.m_Context = rc;
            params.m_UserData = d.m_UserData;
            params.m_Operation = operation;
            params.m_Buf = 0;
            params.m_Begin = 0;
            params.m_End = 0;
            d.m_DispatchFn(params);
        }
    }

    Result DrawRenderList(HRenderContext rc, Predicate* predicate, HNamedConstantBuffer constant_buffer, const FrustumOptions* frustum_options, int32_t sort_order)
    {
        if (!rc)
            return RESULT_INVALID_CONTEXT;
        QE_PROFILE_SCOPE("DrawRenderList");
        // An order of 0 stands for the default, back to front.
        if (sort_order == 0)
            sort_order = SORT_BACK_TO_FRONT;

        // The debug primitives join the list (nothing while the debug
        // renderer is uninitialised).
        FlushDebug(rc, DEBUG_RENDER_FLUSH_ORDER);

        // The plane count is settled apart from the matrix, because without options the camera may
        // still supply a matrix below. The side planes are then the ones used.
        uint32_t num_planes = frustum_options ? frustum_options->m_NumPlanes : (uint32_t) qeGameSystem::FRUSTUM_PLANES_SIDES;
        const Matrix4* frustum_matrix = frustum_options ? &frustum_options->m_Matrix : 0;

        // Must precede MakeSortBuffer, which projects positions with the context's view-projection
        // product, and the frustum code, which may use the camera's matrix in place of the one
        // from the options.
        UpdateDrawCamera(rc, &frustum_matrix);

        // Existing ranges are reused, so several draws of one list pay for the tag sort once.
        if (rc->m_RenderListRanges.Size() == 0 && rc->m_RenderList.Size() != 0)
            SortRenderList(rc);

        if (frustum_matrix)
        {
            // The culling cache key: the 64 matrix bytes and the plane count,
            // new with every view, so not recorded.
            uint8_t bytes[68];
            // Matrix and count are packed into one gapless buffer so that no padding bytes enter
            // the hash. The count takes part because the same matrix with another number of planes
            // can give a different visible set.
            memcpy(bytes, frustum_matrix, 64);
            memcpy(bytes + 64, &num_planes, 4);
            uint32_t frustum_hash = qeHashBufferNoReverse32(bytes, sizeof(bytes));
            qeGameSystem::Frustum frustum;
            qeGameSystem::FrustumFromMatrix(*frustum_matrix, true, (int32_t) num_planes, &frustum);
            FrustumCulling(rc, frustum, frustum_hash);
        }
        else
        {
            MarkAllVisible(rc);
        }

        // A null predicate passes a tag count of 0, which turns the tag filter off.
        MakeSortBuffer(rc, predicate ? predicate->m_TagCount : 0, predicate, sort_order);
        // With nothing to draw the callbacks are not run at all, not even for begin and end.
        if (rc->m_RenderListSortBuffer.Size() == 0)
            return RESULT_OK;

        // With SORT_NONE the indices stay as MakeSortBuffer emitted them: range by range, starting
        // with the middle one, and not in submission order.
        if (sort_order != SORT_NONE)
            SortDrawOrder(rc);

        // The callbacks fill this list with draw objects, so it has to be emptied before the begin
        // calls and left alone until DrawRenderObjects has read it.
        rc->m_RenderObjects.SetSize(0);
        {
            QE_PROFILE_SCOPE("Dispatch_Begin");
            CallAllDispatches(rc, RENDER_LIST_OPERATION_BEGIN);
        }

        {
            QE_PROFILE_SCOPE("Dispatch_Batch");
            RenderListEntry* entries = rc->m_RenderList.Begin();
            uint32_t* order = rc->m_RenderListSortBuffer.Begin();
            uint32_t n = rc->m_RenderListSortBuffer.Size();
            uint32_t dispatch_count = rc->m_RenderListDispatch.Size();
            uint32_t b = 0;
            while (b < n)
            {
                const RenderListEntry& first = entries[order[b]];
                uint32_t e = b + 1;
                // Extends the batch while dispatch, batch key and sort group agree. Dispatch and
                // batch key pairs (0, 7), (0, 7), (0, 9), (1, 9) in one group make three batches.
                // Depth and order are not compared, so neighbours that differ only in those share
                // a batch.
                while (e < n)
                {
                    const RenderListEntry& next = entries[order[e]];
                    if (next.m_Dispatch != first.m_Dispatch || next.m_BatchKey != first.m_BatchKey || next.m_SortGroup != first.m_SortGroup)
                        break;
                    ++e;
                }
                // Entries whose registration failed have no callback to receive them; their batch
                // is stepped over.
                if (first.m_Dispatch != INVALID_DISPATCH_INDEX)
                {
                    QE_ASSERT(first.m_Dispatch < dispatch_count);
                    if (first.m_Dispatch < dispatch_count)
                    {
                        const RenderListDispatch& d = rc->m_RenderListDispatch[first.m_Dispatch];
                        DispatchParams params;
                        params.m_Context = rc;
                        params.m_UserData = d.m_UserData;
                        params.m_Operation = RENDER_LIST_OPERATION_BATCH;
                        // The callback gets the whole entry array plus a slice of the order
                        // buffer. Each value between m_Begin and m_End is an index into m_Buf,
                        // with m_End one past the last.
                        params.m_Buf = entries;
                        params.m_Begin = order + b;
                        params.m_End = order + e;
                        d.m_DispatchFn(params);
                    }
                }
                b = e;
            }
        }

        {
            QE_PROFILE_SCOPE("Dispatch_End");
            CallAllDispatches(rc, RENDER_LIST_OPERATION_END);
        }

        // Draws what the callbacks added. The predicate goes along because it is tested again
        // there, this time against each draw object's own material.
        return DrawRenderObjects(rc, predicate, constant_buffer);
    }

    // ------------------------------------------------------------------
    // Texture bindings

    void SetTextureBindingByHash(HRenderContext rc, uint64_t sampler_hash, qeGraphics::HTexture texture)
    {
        qeArray<TextureBinding>& bindings = rc->m_TextureBindings;
        for (TextureBinding& b : bindings)
        {
            // Empty slots have no texture, so testing the texture first keeps them from matching.
            if (b.m_Texture && b.m_SamplerHash == sampler_hash)
            {
                if (!texture)
                {
                    // The slot is emptied in place and not removed. For bindings made by unit the
                    // position in the array is the unit, so closing the gap would move them.
                    b.m_SamplerHash = 0;
                    b.m_Texture = 0;
                }
                else
                {
                    b.m_Texture = texture;
                }
                return;
            }
        }
        // Clearing a sampler that was not bound needs no slot, so nothing is added.
        if (!texture)
            return;
        // Reuses the first hole before the array grows. The position does not matter for a binding
        // by name, since its unit is looked up from the hash when the table is resolved.
        for (TextureBinding& b : bindings)
        {
            if (!b.m_Texture)
            {
                b.m_SamplerHash = sampler_hash;
                b.m_Texture = texture;
                return;
            }
        }
        if (bindings.Full())
            bindings.OffsetCapacity(4);
        TextureBinding b;
        b.m_SamplerHash = sampler_hash;
        b.m_Texture = texture;
        b.m_Unit = (int32_t) bindings.Size();
        bindings.Push(b);
    }

    void SetTextureBindingByUnit(HRenderContext rc, uint32_t unit, qeGraphics::HTexture texture)
    {
        qeArray<TextureBinding>& bindings = rc->m_TextureBindings;
        // Grows the array so that `unit` is a valid position and empties the slots in between.
        // With 2 bindings and unit 5, slots 2 to 5 are initialised and slot 5 then receives the
        // texture.
        if (bindings.Size() < unit + 1)
        {
            uint32_t old_size = bindings.Size();
            if (bindings.Capacity() < unit + 1)
                bindings.SetCapacity(unit + 1);
            bindings.SetSize(unit + 1);
            for (uint32_t i = old_size; i <= unit; ++i)
            {
                bindings[i].m_SamplerHash = 0;
                bindings[i].m_Texture = 0;
                bindings[i].m_Unit = (int32_t) i;
            }
        }
        // A hash of 0 marks the slot as bound by unit, which is how ResolveTextureBindings tells
        // the two kinds apart. A binding by name that occupied the slot is replaced.
        bindings[unit].m_SamplerHash = 0;
        bindings[unit].m_Texture = texture;
        bindings[unit].m_Unit = (int32_t) unit;
    }

    void TrimTextureBindings(HRenderContext rc)
    {
        qeArray<TextureBinding>& bindings = rc->m_TextureBindings;
        uint32_t size = bindings.Size();
        // Only empty slots at the end are cut off. Holes further down stay, because removing them
        // would change the unit of the bindings after them.
        while (size > 0 && !bindings[size - 1].m_Texture)
            --size;
        bindings.SetSize(size);
    }

    static void WarnTextureUnit(uint32_t slot)
    {
        if (g_TextureUnitWarningGiven)
            return;
        g_TextureUnitWarningGiven = true;
        qeLogWarning("Unable to bind texture to unit %d, max %d texture units are supported.", (int) slot, (int) MAX_TEXTURE_COUNT);
    }

    // Shared by materials and compute programs: find_unit maps a sampler
    // name hash to its unit (-1 when the program has no such sampler).
    template <typename FindUnit>
    static void ResolveTextureBindings(RenderContext* rc, FindUnit find_unit, qeGraphics::HTexture table[MAX_TEXTURE_COUNT])
    {
        // The table is cleared first, so a null entry afterwards means that no binding claims that
        // unit.
        memset(table, 0, sizeof(qeGraphics::HTexture) * MAX_TEXTURE_COUNT);
        const qeArray<TextureBinding>& bindings = rc->m_TextureBindings;
        for (uint32_t i = 0; i < bindings.Size(); ++i)
        {
            const TextureBinding& b = bindings[i];
            if (b.m_SamplerHash)
            {
                int32_t unit = find_unit(b.m_SamplerHash);
                // The current program does not use this sampler. The binding stays in place, since
                // another material may have it.
                if (unit < 0)
                    continue;
                if ((uint32_t) unit >= MAX_TEXTURE_COUNT)
                {
                    WarnTextureUnit((uint32_t) unit);
                    continue;
                }
                // Written unconditionally, so a name replaces a unit binding handled earlier in
                // the loop, while the check in the other branch covers the reverse order. If two
                // names lead to the same unit, the later one in the array stays.
                table[unit] = b.m_Texture;
            }
            else
            {
                if (i >= MAX_TEXTURE_COUNT)
                {
                    // Empty slots past the limit stay silent; only a real texture that cannot be
                    // bound deserves the warning.
                    if (b.m_Texture)
                        WarnTextureUnit(i);
                    continue;
                }
                // A texture bound by name to this unit wins.
                if (!table[i])
                    table[i] = b.m_Texture;
            }
        }
    }

    void ApplyTextureBindings(HRenderContext rc, const qeArray<Sampler>& samplers, qeGraphics::HTexture out_table[MAX_TEXTURE_COUNT])
    {
        ResolveTextureBindings(rc, [&samplers](uint64_t hash) { return FindSamplerUnit(samplers, hash); }, out_table);
    }

    // ------------------------------------------------------------------
    // Render state

    // Calls the device only for the groups of `to` that differ from `from`.
    static void SetChangedPipelineState(qeGraphics::HContext gc, const qeGraphics::PipelineState& from, const qeGraphics::PipelineState& to)
    {
        using namespace qeGraphics;
        if (from.m_BlendSrcFactor != to.m_BlendSrcFactor || from.m_BlendDstFactor != to.m_BlendDstFactor ||
            from.m_BlendSrcFactorAlpha != to.m_BlendSrcFactorAlpha || from.m_BlendDstFactorAlpha != to.m_BlendDstFactorAlpha)
        {
            SetBlendFuncSeparate(gc, (BlendFactor) to.m_BlendSrcFactor, (BlendFactor) to.m_BlendDstFactor,
                                 (BlendFactor) to.m_BlendSrcFactorAlpha, (BlendFactor) to.m_BlendDstFactorAlpha);
        }
        if (from.m_BlendEquationColor != to.m_BlendEquationColor || from.m_BlendEquationAlpha != to.m_BlendEquationAlpha)
            SetBlendEquationSeparate(gc, (BlendEquation) to.m_BlendEquationColor, (BlendEquation) to.m_BlendEquationAlpha);
        if (from.m_FaceWinding != to.m_FaceWinding)
            SetFaceWinding(gc, (FaceWinding) to.m_FaceWinding);
        if (from.m_StencilWriteMask != to.m_StencilWriteMask)
            SetStencilMask(gc, (uint32_t) to.m_StencilWriteMask);
        if (from.m_WriteColorMask != to.m_WriteColorMask)
        {
            uint32_t mask = (uint32_t) to.m_WriteColorMask;
            // Bits 0 to 3 stand for red, green, blue and alpha, so a mask of 5 writes red and blue
            // only. ApplyRenderState builds the mask in the same layout.
            SetColorMask(gc, (mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0, (mask & 8) != 0);
        }
        // The reference and compare mask are passed along with the test function of each face, so
        // a change in either has to be sent again for both faces, even when the functions stay the
        // same.
        bool ref_changed = from.m_StencilReference != to.m_StencilReference || from.m_StencilCompareMask != to.m_StencilCompareMask;
        if (ref_changed || from.m_StencilFrontTestFunc != to.m_StencilFrontTestFunc)
            SetStencilFuncSeparate(gc, FACE_TYPE_FRONT, (CompareFunc) to.m_StencilFrontTestFunc, (uint32_t) to.m_StencilReference, (uint32_t) to.m_StencilCompareMask);
        if (ref_changed || from.m_StencilBackTestFunc != to.m_StencilBackTestFunc)
            SetStencilFuncSeparate(gc, FACE_TYPE_BACK, (CompareFunc) to.m_StencilBackTestFunc, (uint32_t) to.m_StencilReference, (uint32_t) to.m_StencilCompareMask);
        if (from.m_StencilFrontOpFail != to.m_StencilFrontOpFail || from.m_StencilFrontOpDepthFail != to.m_StencilFrontOpDepthFail ||
            from.m_StencilFrontOpPass != to.m_StencilFrontOpPass)
        {
            SetStencilOpSeparate(gc, FACE_TYPE_FRONT, (StencilOp) to.m_StencilFrontOpFail, (StencilOp) to.m_StencilFrontOpDepthFail, (StencilOp) to.m_StencilFrontOpPass);
        }
        if (from.m_StencilBackOpFail != to.m_StencilBackOpFail || from.m_StencilBackOpDepthFail != to.m_StencilBackOpDepthFail ||
            from.m_StencilBackOpPass != to.m_StencilBackOpPass)
        {
            SetStencilOpSeparate(gc, FACE_TYPE_BACK, (StencilOp) to.m_StencilBackOpFail, (StencilOp) to.m_StencilBackOpDepthFail, (StencilOp) to.m_StencilBackOpPass);
        }
    }

    // Moves the device from *state to what the draw object asks for and
    // updates *state to match.
    static void ApplyRenderState(RenderContext* rc, qeGraphics::HContext gc, qeGraphics::PipelineState* state, const DrawObject* o)
    {
        using namespace qeGraphics;
        PipelineState want = *state;
        if (o->m_Flags & DRAW_OBJECT_FLAG_SET_BLEND_FACTORS)
        {
            want.m_BlendSrcFactor = o->m_SourceBlendFactor;
            want.m_BlendSrcFactorAlpha = o->m_SourceBlendFactor;
            want.m_BlendDstFactor = o->m_DestinationBlendFactor;
            want.m_BlendDstFactorAlpha = o->m_DestinationBlendFactor;
        }
        if (o->m_Flags & DRAW_OBJECT_FLAG_SET_FACE_WINDING)
            want.m_FaceWinding = o->m_FaceWinding;
        if (o->m_Flags & DRAW_OBJECT_FLAG_SET_STENCIL_TEST)
        {
            const StencilTestParams& s = o->m_StencilTestParams;
            if (s.m_Flags & STENCIL_FLAG_CLEAR_BUFFER)
            {
                // The flag says that the stencil buffer is already clear, so the first object
                // asking for a clear uses up the flag instead of clearing again. Later requests
                // find it gone and do clear.
                if (rc->m_Flags & RENDER_CONTEXT_FLAG_STENCIL_CLEARED)
                {
                    rc->m_Flags &= (uint16_t) ~RENDER_CONTEXT_FLAG_STENCIL_CLEARED;
                }
                else
                {
                    // A stencil clear only touches bits the write mask allows, so the mask is
                    // opened fully first. *state records this, so that the comparison below
                    // notices the change and sets the mask the object wants.
                    SetStencilMask(gc, 0xff);
                    state->m_StencilWriteMask = 0xff;
                    Clear(gc, BUFFER_TYPE_STENCIL_BIT, 0, 0, 0, 0, 1.0f, 0);
                }
            }
            want.m_StencilReference = s.m_Ref;
            want.m_StencilCompareMask = s.m_RefMask;
            want.m_StencilWriteMask = s.m_BufferMask;
            want.m_WriteColorMask = ((s.m_Flags & STENCIL_FLAG_COLOR_WRITE_R) ? 1 : 0) | ((s.m_Flags & STENCIL_FLAG_COLOR_WRITE_G) ? 2 : 0) |
                                    ((s.m_Flags & STENCIL_FLAG_COLOR_WRITE_B) ? 4 : 0) | ((s.m_Flags & STENCIL_FLAG_COLOR_WRITE_A) ? 8 : 0);
            want.m_StencilFrontTestFunc = s.m_FrontTestFunc;
            want.m_StencilFrontOpFail = s.m_FrontOpFail;
            want.m_StencilFrontOpDepthFail = s.m_FrontOpDepthFail;
            want.m_StencilFrontOpPass = s.m_FrontOpPass;
            // Without separate faces the back face takes over the front settings, so both sides of
            // a polygon are tested alike.
            bool separate = (s.m_Flags & STENCIL_FLAG_SEPARATE_FACES) != 0;
            want.m_StencilBackTestFunc = separate ? s.m_BackTestFunc : s.m_FrontTestFunc;
            want.m_StencilBackOpFail = separate ? s.m_BackOpFail : s.m_FrontOpFail;
            want.m_StencilBackOpDepthFail = separate ? s.m_BackOpDepthFail : s.m_FrontOpDepthFail;
            want.m_StencilBackOpPass = separate ? s.m_BackOpPass : s.m_FrontOpPass;
        }
        // The comparison runs against *state after a possible stencil clear, not against the
        // values the function was entered with.
        SetChangedPipelineState(gc, *state, want);
        *state = want;
    }

    // ------------------------------------------------------------------
    // Draw objects

    static void EnableMaterial(RenderContext* rc, Material* material, qeGraphics::HTexture table[MAX_TEXTURE_COUNT])
    {
        // Enables the program and rebuilds the texture table. The two belong together: sampler
        // units come from the material's own sampler list, so a table made for one material is not
        // valid for another.
        qeGraphics::EnableProgram(rc->m_GraphicsContext, material->m_Program);
        ApplyTextureBindings(rc, material->m_Samplers, table);
    }

    // At most this many native texture objects are bound for one draw
    // (array textures take one unit per object).
    static const uint32_t MAX_BOUND_UNITS = 64;

    Result DrawRenderObjects(HRenderContext rc, const Predicate* predicate, HNamedConstantBuffer constant_buffer)
    {
        qeGraphics::HContext gc = rc->m_GraphicsContext;
        qeGraphics::HTexture table[MAX_TEXTURE_COUNT];
        memset(table, 0, sizeof(table));

        // A material set on the context replaces the materials of all draw objects. It is enabled
        // once, before the loop, and the table stays the same throughout.
        Material* enabled = rc->m_Material;
        if (enabled)
            EnableMaterial(rc, enabled, table);

        // The device state on entry is kept for restoring at the end, while the copy in `state`
        // follows the device from object to object, so that only differences need a call.
        const qeGraphics::PipelineState recorded = qeGraphics::GetPipelineState(gc);
        qeGraphics::PipelineState state = recorded;

        Material* current = 0;
        MaterialTagList tag_list;
        qeGraphics::HTexture bound[MAX_BOUND_UNITS];

        for (uint32_t oi = 0; oi < rc->m_RenderObjects.Size(); ++oi)
        {
            const DrawObject* o = rc->m_RenderObjects[oi];
            if (o->m_VertexCount == 0)
                continue;
            if (predicate)
            {
                // The filter looks at the object's own material even when the context's material
                // does the drawing. An object without a material is matched with an empty tag
                // list.
                if (o->m_Material)
                    GetMaterialTagList(rc, o->m_Material->m_TagListKey, &tag_list);
                else
                    tag_list.m_Count = 0;
                if (!MatchMaterialTags(tag_list.m_Count, tag_list.m_Tags, *predicate))
                    continue;
            }

            Material* m = enabled;
            if (!m)
            {
                if (!o->m_Material)
                    continue;   // nothing to draw it with
                // Program and texture table change only when the material differs from the
                // previous object's, so a series of objects with one material enables it once.
                if (o->m_Material != current)
                {
                    current = o->m_Material;
                    EnableMaterial(rc, current, table);
                }
                m = current;
            }

            // The order sets the precedence: material constants first, then the object's buffer,
            // then the one passed to the draw call. Where two of them write the same constant, the
            // later value is the one drawn with.
            ApplyMaterialConstants(rc, m, o);
            if (o->m_ConstantBuffer)
                ApplyNamedConstantBuffer(rc, m, o->m_ConstantBuffer);
            if (constant_buffer)
                ApplyNamedConstantBuffer(rc, m, constant_buffer);

            ApplyRenderState(rc, gc, &state, o);

            // Counts native units, which can run ahead of the slots. A texture with 3 handles in
            // slot 0 takes units 0 to 2, and the texture in the next occupied slot starts at unit
            // 3.
            uint32_t unit = 0;
            for (uint32_t slot = 0; slot < MAX_TEXTURE_COUNT; ++slot)
            {
                // A texture bound by the render script takes precedence over the one the draw
                // object brings for the same slot.
                qeGraphics::HTexture texture = table[slot] ? table[slot] : o->m_Textures[slot];
                if (!texture)
                    continue;
                uint32_t handles = qeGraphics::GetNumTextureHandles(gc, texture);
                for (uint32_t h = 0; h < handles && unit < MAX_BOUND_UNITS; ++h)
                {
                    qeGraphics::EnableTexture(gc, unit, (uint8_t) h, texture);
                    ApplySampler(rc, GetSamplerEntry(m->m_Samplers, unit), unit, texture);
                    // Remembers the texture per unit, because DisableTexture needs it after the
                    // draw and a texture with several handles appears here several times.
                    bound[unit++] = texture;
                }
            }

            BindLightBufferForMaterial(rc, m);

            for (uint32_t i = 0; i < MAX_VERTEX_BUFFERS; ++i)
            {
                // Buffer and declaration are tested separately; an index may have either one. The
                // declaration is given the program in use, m->m_Program, which is the context's
                // when that overrides the object's.
                if (o->m_VertexBuffers[i])
                    qeGraphics::EnableVertexBuffer(gc, o->m_VertexBuffers[i], i);
                if (o->m_VertexDeclarations[i])
                    qeGraphics::EnableVertexDeclaration(gc, o->m_VertexDeclarations[i], i, o->m_VertexBufferOffsets[i], m->m_Program);
            }

            if (o->m_IndexBuffer)
                qeGraphics::DrawElements(gc, (qeGraphics::PrimitiveType) o->m_PrimitiveType, o->m_VertexStart, o->m_VertexCount,
                                         (qeGraphics::Type) o->m_IndexType, o->m_IndexBuffer, o->m_InstanceCount);
            else
                qeGraphics::Draw(gc, (qeGraphics::PrimitiveType) o->m_PrimitiveType, o->m_VertexStart, o->m_VertexCount, o->m_InstanceCount);

            // Undoes the bindings of this object, so the next one, which may use fewer buffers,
            // does not draw with leftovers.
            for (uint32_t i = 0; i < MAX_VERTEX_BUFFERS; ++i)
            {
                if (o->m_VertexBuffers[i])
                    qeGraphics::DisableVertexBuffer(gc, o->m_VertexBuffers[i]);
                if (o->m_VertexDeclarations[i])
                    qeGraphics::DisableVertexDeclaration(gc, o->m_VertexDeclarations[i]);
            }
            // Only the units used by this object are released, each with the texture recorded for
            // it.
            for (uint32_t u = 0; u < unit; ++u)
                qeGraphics::DisableTexture(gc, u, bound[u]);
        }

        // Takes the device back to the state it had on entry by sending only the groups in which
        // the last draw left it different.
        SetChangedPipelineState(gc, state, recorded);
        // Runs after the last use of the bindings; it drops empty slots at the end that clearing a
        // sampler may have left.
        TrimTextureBindings(rc);
        return RESULT_OK;
    }

    // ------------------------------------------------------------------
    // Compute

    void DispatchCompute(HRenderContext rc, uint32_t x, uint32_t y, uint32_t z, HNamedConstantBuffer constant_buffer)
    {
        ComputeProgram* program = rc->m_ComputeProgram;
        // Without a compute program set the call does nothing at all, and the texture bindings are
        // not trimmed either.
        if (!program)
            return;
        qeGraphics::HContext gc = rc->m_GraphicsContext;
        // The program is enabled before its constants are applied, and the buffer passed by the
        // caller comes after the program's own constants so that its values are the last ones
        // written.
        qeGraphics::EnableProgram(gc, GetComputeProgramGraphicsProgram(program));
        ApplyComputeProgramConstants(rc, program);
        if (constant_buffer)
            ApplyComputeNamedConstantBuffer(rc, program, constant_buffer);

        qeGraphics::HTexture table[MAX_TEXTURE_COUNT];
        // Uses the same resolution as materials, with the sampler lookup of the compute program.
        // No draw object is involved, so the bindings of the render script are the only source of
        // textures.
        ResolveTextureBindings(rc, [program](uint64_t hash) { return GetComputeProgramSamplerUnit(program, hash); }, table);
        qeGraphics::HTexture bound[MAX_BOUND_UNITS];
        uint32_t unit = 0;
        for (uint32_t slot = 0; slot < MAX_TEXTURE_COUNT; ++slot)
        {
            qeGraphics::HTexture texture = table[slot];
            if (!texture)
                continue;
            uint32_t handles = qeGraphics::GetNumTextureHandles(gc, texture);
            // Units are handed out as in DrawRenderObjects: one per native handle, counted on
            // across slots and capped at the size of `bound`.
            for (uint32_t h = 0; h < handles && unit < MAX_BOUND_UNITS; ++h)
            {
                qeGraphics::EnableTexture(gc, unit, (uint8_t) h, texture);
                ApplySampler(rc, GetComputeProgramSampler(program, unit), unit, texture);
                bound[unit++] = texture;
            }
        }
        BindLightBufferForCompute(rc, program);
        qeGraphics::DispatchCompute(gc, x, y, z);
        // Textures and program are released right after the dispatch, so that they are not still
        // bound for the next draw or dispatch.
        for (uint32_t u = 0; u < unit; ++u)
            qeGraphics::DisableTexture(gc, u, bound[u]);
        qeGraphics::DisableProgram(gc);
        TrimTextureBindings(rc);
    }
}
