// Draw objects, stencil parameters, render list entries, dispatches and the
// draw list.
#include "test_render.h"

#include <stddef.h>

using namespace qeRender;
using namespace qeRenderTest;

TEST(StencilTestParams, DefaultsAndInitKeepsTheOwnersBits)
{
    StencilTestParams p;
    EXPECT_EQ((uint32_t) qeGraphics::COMPARE_FUNC_ALWAYS, p.m_FrontTestFunc);
    EXPECT_EQ((uint32_t) qeGraphics::COMPARE_FUNC_ALWAYS, p.m_BackTestFunc);
    EXPECT_EQ(7u, p.m_FrontTestFunc);
    const uint32_t ops[] = { p.m_FrontOpFail, p.m_FrontOpDepthFail, p.m_FrontOpPass, p.m_BackOpFail, p.m_BackOpDepthFail, p.m_BackOpPass };
    for (uint32_t op : ops)
    {
        EXPECT_EQ((uint32_t) qeGraphics::STENCIL_OP_KEEP, op);
    }
    EXPECT_EQ(0u, p.m_Ref);
    EXPECT_EQ(0xffu, p.m_RefMask);
    EXPECT_EQ(0xffu, p.m_BufferMask);
    EXPECT_EQ(0x0fu, p.m_Flags);

    // Fills the upper four bits and changes other fields so that Init has something to reset. Bits
    // 4 and 5 must be cleared and the low four return to 0x0F, which with the kept 0xC0 makes
    // 0xCF.
    p.m_Flags = 0xF0 | STENCIL_FLAG_SEPARATE_FACES;
    p.m_Ref = 3;
    p.m_FrontTestFunc = qeGraphics::COMPARE_FUNC_NEVER;
    p.Init();
    EXPECT_EQ(0xCFu, p.m_Flags);   // bits 6 and 7 kept, the rest the defaults
    EXPECT_EQ(0u, p.m_Ref);
    EXPECT_EQ(7u, p.m_FrontTestFunc);
}

TEST(DrawObject, DefaultsAreIdentityTransformsAndZeroElsewhere)
{
    DrawObject ro;
    // Fields are changed first, so the checks show that Init resets a used object and not merely
    // that a new one starts clean.
    ro.m_VertexCount = 9;
    ro.m_StencilTestParams.m_Flags = 0xff;
    ro.m_WorldTransform = qeVMath::MakeTranslation(qeVMath::Vector3(1, 2, 3));
    ro.Init();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            EXPECT_EQ(i == j ? 1.0f : 0.0f, qeVMath::GetElem(ro.m_WorldTransform, i, j));
            EXPECT_EQ(i == j ? 1.0f : 0.0f, qeVMath::GetElem(ro.m_TextureTransform, i, j));
        }
    EXPECT_EQ(0u, ro.m_VertexCount);
    // The draw object's stencil record is all zero, not the stencil defaults.
    StencilTestParams zero;
    memset((void*) &zero, 0, sizeof(zero));
    // Compares raw bytes, so bits of the stencil record that no other check names must be zero
    // too.
    EXPECT_EQ(0, memcmp(&zero, &ro.m_StencilTestParams, sizeof(zero)));
    EXPECT_EQ(nullptr, ro.m_Material);
    EXPECT_EQ(nullptr, ro.m_ConstantBuffer);
    EXPECT_EQ(0u, ro.m_Textures[15]);
    EXPECT_EQ(0u, ro.m_Flags);
}

TEST(RenderListEntry, BitWordLayout)
{
    RenderListEntry e;
    memset((void*) &e, 0, sizeof(e));
    e.m_SortGroup = 5;
    e.m_MajorOrder = 2;
    e.m_Dispatch = 200;
    e.m_Visible = 1;
    uint32_t word = 0;
    // Bit-fields have no offsetof, so the word is found as the four bytes after the frustum key
    // and copied out. From the low end it holds the sort group in 4 bits, the major order in 2,
    // the dispatch in 8, then the visible bit.
    memcpy(&word, (const uint8_t*) &e + offsetof(RenderListEntry, m_VisibilityFrustumKey) + 4, 4);
    EXPECT_EQ(5u | (2u << 4) | (200u << 6) | (1u << 14), word);
    EXPECT_EQ(0u, offsetof(RenderListEntry, m_WorldPosition));
    EXPECT_LT(offsetof(RenderListEntry, m_UserData), offsetof(RenderListEntry, m_Order));
    EXPECT_LT(offsetof(RenderListEntry, m_Order), offsetof(RenderListEntry, m_BatchKey));
    EXPECT_LT(offsetof(RenderListEntry, m_BatchKey), offsetof(RenderListEntry, m_TagListKey));
    EXPECT_LT(offsetof(RenderListEntry, m_TagListKey), offsetof(RenderListEntry, m_VisibilityFrustumKey));
}

TEST_F(RenderTest, AllocGrowsInBlocksAndSubmitCutsBack)
{
    // Callers may ask for more entries than they will use: ten are allocated here, four are
    // written, and the submit call gives back the other six.
    RenderListEntry* first = AllocRenderListEntries(m_Context, 10);
    EXPECT_EQ(256u, m_Context->m_RenderList.Capacity());
    EXPECT_EQ(256u, m_Context->m_RenderListSortIndices.Capacity());
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_EQ(0u, first[i].m_UserData);
    }
    for (int i = 0; i < 4; ++i)
        first[i].m_UserData = 100 + i;
    // Entries submitted after a sort force the next draw call to sort again.
    m_Context->m_RenderListRanges.SetCapacity(1);
    m_Context->m_RenderListRanges.SetSize(1);
    SubmitRenderListEntries(m_Context, first, first + 4);
    EXPECT_EQ(4u, m_Context->m_RenderList.Size());
    ASSERT_EQ(4u, m_Context->m_RenderListSortIndices.Size());
    for (uint32_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(i, m_Context->m_RenderListSortIndices[i]);
    }
    EXPECT_EQ(0u, m_Context->m_RenderListRanges.Size());

    // A second block appends after the first; indices are list positions.
    RenderListEntry* second = AllocRenderListEntries(m_Context, 3);
    EXPECT_EQ(m_Context->m_RenderList.Begin() + 4, second);
    SubmitRenderListEntries(m_Context, second, second + 3);
    // Four entries plus three make seven, so the last sort index is 6: the position in the whole
    // list, not in the second block.
    EXPECT_EQ(6u, m_Context->m_RenderListSortIndices[6]);

    // An empty submission only cuts the list back and keeps the ranges.
    m_Context->m_RenderListRanges.SetSize(1);
    RenderListEntry* third = AllocRenderListEntries(m_Context, 5);
    // Begin equal to end means nothing was added, so the existing sort result still holds and its
    // range is kept.
    SubmitRenderListEntries(m_Context, third, third);
    EXPECT_EQ(7u, m_Context->m_RenderList.Size());
    EXPECT_EQ(7u, m_Context->m_RenderListSortIndices.Size());
    EXPECT_EQ(1u, m_Context->m_RenderListRanges.Size());

    // Growth covers at least the shortfall: 7 used, 249 free, 600 asked.
    RenderListEntry* big = AllocRenderListEntries(m_Context, 600);
    // The shortfall is 600 - 249 = 351, more than the usual step of 256, so the capacity becomes
    // 256 + 351 = 607.
    EXPECT_EQ(256u + 351u, m_Context->m_RenderList.Capacity());
    EXPECT_EQ(m_Context->m_RenderList.Capacity(), m_Context->m_RenderListSortIndices.Capacity());
    // Read through the list and not through "first", since growing may move the entries and leave
    // older pointers invalid.
    EXPECT_EQ(103u, m_Context->m_RenderList[3].m_UserData);   // kept across the growth
    SubmitRenderListEntries(m_Context, big, big + 600);
    EXPECT_EQ(607u, m_Context->m_RenderListSortIndices.Size());
}

TEST_F(RenderTest, DispatchTableHolds255)
{
    int token = 0;
    // Indices are handed out in order from 0 to 254, which fits the 8 bits an entry has for its
    // dispatch.
    for (uint32_t i = 0; i < 255; ++i)
    {
        ASSERT_EQ(i, RegisterRenderDispatch(m_Context, 0, 0, &token));
    }
    qeTest::LogCapture log;
    EXPECT_EQ(INVALID_DISPATCH_INDEX, RegisterRenderDispatchNoVisibility(m_Context, 0, 0));
    EXPECT_TRUE(log.Contains("ERROR:RENDER: Exhausted number of render dispatches. Too many collections?"));
    EXPECT_EQ(&token, m_Context->m_RenderListDispatch[254].m_UserData);
    // Resetting the render list also empties the dispatch table, so indices start at 0 again and
    // dispatches have to be registered anew.
    ResetRenderList(m_Context);
    EXPECT_EQ(0, RegisterRenderDispatchNoVisibility(m_Context, 0, 0));
}

class SmallDrawList : public RenderTest
{
protected:
    // Lowers the fixture's draw call limit to 2, so that three objects are enough to overflow the
    // list.
    uint32_t MaxDrawCalls() override { return 2; }
};

TEST_F(SmallDrawList, FullDrawListWarnsOnceAndRefuses)
{
    DrawObject ro[4];
    qeTest::LogCapture log;
    EXPECT_EQ(RESULT_OK, AddToRender(m_Context, &ro[0]));
    EXPECT_EQ(RESULT_OK, AddToRender(m_Context, &ro[1]));
    EXPECT_EQ(RESULT_OUT_OF_RESOURCES, AddToRender(m_Context, &ro[2]));
    EXPECT_TRUE(log.Contains("WARNING:RENDER: Max number of draw calls reached (2), some objects will not be rendered. "
                             "Increase the capacity with graphics.max_draw_calls"));
    // A further refusal returns the same error but logs nothing more.
    EXPECT_EQ(RESULT_OUT_OF_RESOURCES, AddToRender(m_Context, &ro[3]));
    EXPECT_TRUE(log.Take().empty());
    // The list stores the address of the caller's object, so a draw object has to outlive its stay
    // in the list.
    EXPECT_EQ(&ro[1], m_Context->m_RenderObjects[1]);

    // Clearing frees both places, so two more objects fit. It does not re-arm the warning: the
    // next overflow is refused without a message.
    ClearRenderObjects(m_Context);
    EXPECT_EQ(RESULT_OK, AddToRender(m_Context, &ro[2]));
    EXPECT_EQ(RESULT_OK, AddToRender(m_Context, &ro[3]));
    EXPECT_EQ(RESULT_OUT_OF_RESOURCES, AddToRender(m_Context, &ro[0]));
    EXPECT_TRUE(log.Take().empty());   // once in the context's life
    EXPECT_EQ(RESULT_INVALID_CONTEXT, AddToRender(0, &ro[0]));
}
