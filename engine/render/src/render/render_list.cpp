// Draw objects, stencil parameters, render list entries and dispatches.
#include "render_private.h"

#include <qesdk/ylib/log.h>

namespace qeRender
{
    StencilTestParams::StencilTestParams()
    {
        // Init() reads m_Flags and carries its top two bits over, so the field needs a known value
        // first. Without this line those bits would be whatever the memory happened to hold.
        m_Flags = 0;
        Init();
    }

    // Both faces get a test that passes for every fragment and operations that leave the stencil
    // buffer as it is. In the flags the low four bits are set and bits 4 and 5 are dropped, so
    // 0xB5 becomes 0x8F.
    void StencilTestParams::Init()
    {
        m_FrontTestFunc    = qeGraphics::COMPARE_FUNC_ALWAYS;
        m_FrontOpFail      = qeGraphics::STENCIL_OP_KEEP;
        m_FrontOpDepthFail = qeGraphics::STENCIL_OP_KEEP;
        m_FrontOpPass      = qeGraphics::STENCIL_OP_KEEP;
        m_BackTestFunc     = qeGraphics::COMPARE_FUNC_ALWAYS;
        m_BackOpFail       = qeGraphics::STENCIL_OP_KEEP;
        m_BackOpDepthFail  = qeGraphics::STENCIL_OP_KEEP;
        m_BackOpPass       = qeGraphics::STENCIL_OP_KEEP;
        m_Ref              = 0;
        m_RefMask          = 0xff;
        m_BufferMask       = 0xff;
        // Bits 6 and 7 belong to the owner and survive a reset.
        m_Flags = (uint8_t) ((m_Flags & 0xC0) | 0x0f);
    }

    DrawObject::DrawObject()
    {
        Init();
    }

    void DrawObject::Init()
    {
        // Must run before the matrix assignments, which it would otherwise wipe. Nothing the old
        // fields pointed to is released.
        memset((void*) this, 0, sizeof(*this));
        m_WorldTransform = qeVMath::Matrix4();
        m_TextureTransform = qeVMath::Matrix4();
    }

    uint8_t RegisterRenderDispatch(HRenderContext rc, RenderListDispatchFn dispatch_fn, RenderListVisibilityFn visibility_fn, void* user_data)
    {
        // The table is not grown here: a full one is logged and refused, so callers have to check
        // for INVALID_DISPATCH_INDEX.
        if (rc->m_RenderListDispatch.Size() == rc->m_RenderListDispatch.Capacity())
        {
            qeLogError("Exhausted number of render dispatches. Too many collections?");
            return INVALID_DISPATCH_INDEX;
        }
        RenderListDispatch d;
        d.m_DispatchFn = dispatch_fn;
        d.m_VisibilityFn = visibility_fn;
        d.m_UserData = user_data;
        rc->m_RenderListDispatch.Push(d);
        // The index is the position of the entry just pushed: the third registration in an empty
        // table gets 2.
        return (uint8_t) (rc->m_RenderListDispatch.Size() - 1);
    }

    uint8_t RegisterRenderDispatchNoVisibility(HRenderContext rc, RenderListDispatchFn dispatch_fn, void* user_data)
    {
        return RegisterRenderDispatch(rc, dispatch_fn, 0, user_data);
    }

    // Reserves zeroed entries at the end of the list for the caller to fill. They have no sort
    // index until SubmitRenderListEntries() is called on them.
    RenderListEntry* AllocRenderListEntries(HRenderContext rc, uint32_t count)
    {
        qeArray<RenderListEntry>& list = rc->m_RenderList;
        uint32_t free_count = list.Remaining();
        if (free_count < count)
        {
            // The shortfall is raised to at least 256 so that small requests do not each grow the
            // list. With 10 free, a request for 50 grows it by 256 and one for 400 by 390. The
            // index array gets the same capacity, which leaves room for one index per entry.
            uint32_t grow = count - free_count;
            if (grow < 256)
                grow = 256;
            list.OffsetCapacity((int32_t) grow);
            rc->m_RenderListSortIndices.SetCapacity(list.Capacity());
        }
        uint32_t first = list.Size();
        list.SetSize(first + count);
        rc->m_ListVisibility = LIST_VISIBILITY_UNKNOWN;
        RenderListEntry* entries = list.Begin() + first;
        if (count)
            memset((void*) entries, 0, sizeof(RenderListEntry) * count);
        return entries;
    }

    void SubmitRenderListEntries(HRenderContext rc, RenderListEntry* begin, RenderListEntry* end)
    {
        QE_ASSERT(end - begin <= (intptr_t) rc->m_RenderListSortIndices.Remaining());
        QE_ASSERT(end <= rc->m_RenderList.End());
        // Gives back entries that were reserved but not filled: with 100 reserved from index 200
        // and 60 written, the list is cut to 260 and indices 200 to 259 are pushed. Everything
        // from end on is dropped, so submit one block before allocating the next.
        if (end < rc->m_RenderList.End())
            rc->m_RenderList.SetSize((uint32_t) (end - rc->m_RenderList.Begin()));
        rc->m_ListVisibility = LIST_VISIBILITY_UNKNOWN;
        if (begin == end)
            return;
        uint32_t index = (uint32_t) (begin - rc->m_RenderList.Begin());
        for (RenderListEntry* e = begin; e < end; ++e)
            rc->m_RenderListSortIndices.Push(index++);
        // A new submission invalidates the sort of the last draw call.
        rc->m_RenderListRanges.SetSize(0);
    }

    Result AddToRender(HRenderContext rc, DrawObject* draw_object)
    {
        if (!rc)
            return RESULT_INVALID_CONTEXT;
        if (rc->m_RenderObjects.Full())
        {
            // The flag limits the warning to one while it stays set; every refused object still
            // returns RESULT_OUT_OF_RESOURCES.
            if (!(rc->m_Flags & RENDER_CONTEXT_FLAG_DRAW_CALL_WARNING_GIVEN))
            {
                qeLogWarning("Max number of draw calls reached (%u), some objects will not be rendered. Increase the capacity with graphics.max_draw_calls",
                             rc->m_RenderObjects.Capacity());
                rc->m_Flags |= RENDER_CONTEXT_FLAG_DRAW_CALL_WARNING_GIVEN;
            }
            return RESULT_OUT_OF_RESOURCES;
        }
        // Stores the pointer, not a copy, so the object has to outlive its use in this list.
        rc->m_RenderObjects.Push(draw_object);
        return RESULT_OK;
    }
}
