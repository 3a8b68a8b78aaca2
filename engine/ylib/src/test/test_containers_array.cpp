/*
 * Exercises qeArray, whose Push asserts on a full array, so each test reserves capacity before
 * filling. The checks read the counts and, where storage matters, the public pointers m_Front,
 * m_End and m_Back. They follow storage through exact resizing, borrowing from the caller,
 * handover and swapping, and element order through both kinds of erase. Two tests provoke failures
 * on purpose and match the text of the assert. The remaining ones check capacity arithmetic near
 * its limits.
 */
#include <gtest/gtest.h>
#include <qesdk/ylib/array.h>
#include <qetest/assert_death.h>

#include <functional>
#include <vector>

namespace
{
    struct Record
    {
        uint32_t m_Id;
        float    m_Value;
    };

    // Values are the index times ten, so a[i] == i * 10 holds exactly while nothing has moved. The
    // caller must have room for count more elements.
    void Fill(qeArray<uint32_t>& a, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
            a.Push(i * 10);
    }
}

TEST(ContainersArray, DefaultIsEmptyOwnedAndWithoutStorage)
{
    qeArray<uint32_t> a;
    EXPECT_EQ(nullptr, a.m_Front);
    EXPECT_EQ(nullptr, a.m_End);
    EXPECT_EQ(nullptr, a.m_Back);
    EXPECT_EQ(0u, a.m_UserAllocated);
    EXPECT_EQ(0u, a.Size());
    EXPECT_EQ(0u, a.Capacity());
    EXPECT_TRUE(a.Empty());
    // Without capacity an array is empty and full at once, since size 0 equals capacity 0. Code
    // that tests Full() before a Push therefore also reserves for the very first element.
    EXPECT_TRUE(a.Full());
}

TEST(ContainersArray, PushPopAndCounts)
{
    qeArray<Record> a;
    a.SetCapacity(3);
    EXPECT_EQ(3u, a.Capacity());
    EXPECT_EQ(3u, a.Remaining());
    a.Push({1, 1.5f});
    a.Push({2, 2.5f});
    EXPECT_EQ(2u, a.Size());
    EXPECT_EQ(1u, a.Remaining());
    EXPECT_FALSE(a.Full());
    EXPECT_EQ(1u, a.Front().m_Id);
    EXPECT_EQ(2u, a.Back().m_Id);
    EXPECT_EQ(2.5f, a[1].m_Value);

    Record more[1] = {{3, 3.5f}};
    // PushArray needs room for the whole batch: 2 + 1 just fills capacity 3, the largest batch its
    // precondition permits.
    a.PushArray(more, 1);
    EXPECT_TRUE(a.Full());
    EXPECT_EQ(3u, a.Back().m_Id);

    a.Pop();
    EXPECT_EQ(2u, a.Size());
    // Ids 1 and 2 remain, so the sum is 3. If iteration ran on to the popped element, it would be
    // 6.
    uint32_t sum = 0;
    for (const Record& r : a)
        sum += r.m_Id;
    EXPECT_EQ(3u, sum);
}

// Capacity changes are exact and keep the first min(size, capacity) elements.
TEST(ContainersArray, SetCapacityCases)
{
    struct Case
    {
        const char* m_Name;
        uint32_t    m_Size;        // elements pushed into a capacity-8 array
        uint32_t    m_NewCapacity;
        uint32_t    m_ExpectedSize;
    };
    // Every row starts from capacity 8. Going to 6 with 5 elements loses nothing, while going to 3
    // keeps 0, 10 and 20 and drops the rest.
    const Case cases[] = {
        {"grow",            5, 20, 5},
        {"shrink above",    5,  6, 5},
        {"shrink to size",  5,  5, 5},
        {"truncate",        5,  3, 3},
        {"free",            5,  0, 0},
        {"empty grow",      0, 16, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        qeArray<uint32_t> a;
        a.SetCapacity(8);
        Fill(a, c.m_Size);
        a.SetCapacity(c.m_NewCapacity);
        EXPECT_EQ(c.m_NewCapacity, a.Capacity());
        EXPECT_EQ(c.m_ExpectedSize, a.Size());
        for (uint32_t i = 0; i < a.Size(); ++i)
            EXPECT_EQ(i * 10, a[i]);
        // Capacity 0 has to lead back to the state of a new array, with null pointers and not a
        // zero-byte block.
        if (c.m_NewCapacity == 0)
        {
            EXPECT_EQ(nullptr, a.m_Front);
            EXPECT_EQ(nullptr, a.m_End);
            EXPECT_EQ(nullptr, a.m_Back);
        }
    }
}

TEST(ContainersArray, SetCapacityToCurrentKeepsStorage)
{
    qeArray<uint32_t> a;
    a.SetCapacity(4);
    Fill(a, 2);
    // Asking for the current capacity must not reallocate, so pointers into the array stay valid
    // across the call.
    uint32_t* storage = a.m_Front;
    a.SetCapacity(4);
    EXPECT_EQ(storage, a.m_Front);
    // The offset is signed and relative: 4 + 3 = 7, then 7 - 5 = 2, which still holds both
    // elements, so a[1] remains 10.
    a.OffsetCapacity(3);
    EXPECT_EQ(7u, a.Capacity());
    a.OffsetCapacity(-5);
    EXPECT_EQ(2u, a.Capacity());
    EXPECT_EQ(10u, a[1]);
}

TEST(ContainersArray, SetSizeAndEnsureSize)
{
    qeArray<uint32_t> a;
    a.SetCapacity(4);
    a.SetSize(4);
    EXPECT_EQ(4u, a.Size());
    a.SetSize(1);
    EXPECT_EQ(1u, a.Size());

    a[0] = 7;
    a.EnsureSize(10);       // raises the capacity to exactly 10, keeps the contents
    EXPECT_EQ(10u, a.Capacity());
    EXPECT_EQ(10u, a.Size());
    EXPECT_EQ(7u, a[0]);
    a.EnsureSize(2);        // never shrinks the capacity
    EXPECT_EQ(10u, a.Capacity());
    EXPECT_EQ(2u, a.Size());
}

TEST(ContainersArray, EraseKeepsTheOrderOfTheRest)
{
    qeArray<uint32_t> a;
    a.SetCapacity(4);
    Fill(a, 4); // 0 10 20 30
    // Leaves 0 20 30. The returned pointer addresses the element that followed the erased one, so
    // a loop can erase and carry on from there.
    uint32_t* p = a.Erase(1);
    EXPECT_EQ(&a[1], p);
    ASSERT_EQ(3u, a.Size());
    EXPECT_EQ(0u, a[0]);
    EXPECT_EQ(20u, a[1]);
    EXPECT_EQ(30u, a[2]);
    // Nothing follows the last element, so the result is the new End() and must not be
    // dereferenced.
    p = a.Erase(2); // erasing the last element
    EXPECT_EQ(a.End(), p);
    ASSERT_EQ(2u, a.Size());
    EXPECT_EQ(20u, a[1]);
}

TEST(ContainersArray, EraseSwapMovesLastIntoHole)
{
    qeArray<uint32_t> a;
    a.SetCapacity(4);
    Fill(a, 4); // 0 10 20 30
    // Leaves 0 30 20: only the last element moves, at the price of the order. A loop has to look
    // at the returned position again, because it now holds an element not yet visited.
    uint32_t* p = a.EraseSwap(1);
    EXPECT_EQ(&a[1], p);
    EXPECT_EQ(3u, a.Size());
    EXPECT_EQ(30u, a[1]);
    // Index 2 is the last element by now, so there is no hole to fill and 0 30 stays as it is.
    p = a.EraseSwap(2); // erasing the last element
    EXPECT_EQ(a.End(), p);
    ASSERT_EQ(2u, a.Size());
    EXPECT_EQ(0u, a[0]);
    EXPECT_EQ(30u, a[1]);
}

TEST(ContainersArray, UserAllocatedStorageIsNeverFreedOrMoved)
{
    uint32_t buffer[4] = {1, 2, 3, 4};
    {
        // Size 2 makes the first two buffer values elements from the start, so the Push lands in
        // buffer[2] and replaces the 3.
        qeArray<uint32_t> a(buffer, 2, 4);
        EXPECT_EQ(1u, a.m_UserAllocated);
        EXPECT_EQ(2u, a.Size());
        EXPECT_EQ(4u, a.Capacity());
        a.Push(9);
        EXPECT_EQ(9u, buffer[2]);
    } // the destructor must not free the stack buffer

    qeArray<uint32_t> b;
    b.SetCapacity(8);
    b.Set(buffer, 4, 4, true); // frees the owned storage first
    EXPECT_EQ(buffer, b.m_Front);
    EXPECT_TRUE(b.Full());

    uint32_t* heap = (uint32_t*)malloc(sizeof(uint32_t) * 3);
    b.Set(heap, 0, 3, false); // the array owns it from now on and frees it
    EXPECT_EQ(0u, b.m_UserAllocated);
    // Resizing is permitted again because the array owns its block; on borrowed storage the same
    // call asserts.
    b.SetCapacity(5);
    EXPECT_EQ(5u, b.Capacity());
}

TEST(ContainersArray, SwapExchangesStorage)
{
    qeArray<uint32_t> a;
    qeArray<uint32_t> b;
    a.SetCapacity(2);
    a.Push(5);
    // b has no storage, so a ends with capacity 0, which shows that the capacity travels along
    // with the elements.
    a.Swap(b);
    EXPECT_EQ(0u, a.Capacity());
    ASSERT_EQ(1u, b.Size());
    EXPECT_EQ(5u, b[0]);
}

TEST(ContainersArray, PreconditionsAssert)
{
    // Pairs a statement that breaks one precondition with the condition text expected in the
    // assert. Rewording a condition in the container means changing its row here.
    struct Case
    {
        const char*           m_Text;
        std::function<void()> m_Statement;
    };
    // Static storage lets the lambdas name the buffer without capturing it.
    static uint32_t buffer[4];
    const Case cases[] = {
        {"i < Size()",              [] { qeArray<uint32_t> a; a.SetCapacity(2); a.Push(1); (void)a[1]; }},
        {"Size() > 0",              [] { qeArray<uint32_t> a; a.SetCapacity(2); (void)a.Front(); }},
        {"Size() > 0",              [] { qeArray<uint32_t> a; a.SetCapacity(2); (void)a.Back(); }},
        {"Size() > 0",              [] { qeArray<uint32_t> a; a.Pop(); }},
        {"Size() < Capacity()",     [] { qeArray<uint32_t> a; a.SetCapacity(1); a.Push(1); a.Push(2); }},
        {"(Size() + count) <= Capacity()", [] { qeArray<uint32_t> a; a.SetCapacity(2); a.PushArray(buffer, 3); }},
        {"size <= Capacity()",      [] { qeArray<uint32_t> a; a.SetCapacity(2); a.SetSize(3); }},
        {"index < Size()",          [] { qeArray<uint32_t> a; a.SetCapacity(2); a.EraseSwap(0); }},
        {"index < Size()",          [] { qeArray<uint32_t> a; a.SetCapacity(2); a.Erase(0); }},
        {"user_array != 0",         [] { qeArray<uint32_t> a(nullptr, 0, 1); }},
        {"size <= capacity",        [] { qeArray<uint32_t> a(buffer, 5, 4); }},
        {"size <= capacity",        [] { qeArray<uint32_t> a; a.Set(buffer, 5, 4, true); }},
        {"!m_UserAllocated && \"SetCapacity is not allowed for user-allocated arrays\"",
                                    [] { qeArray<uint32_t> a(buffer, 0, 4); a.SetCapacity(8); }},
        {"!m_UserAllocated && \"SetCapacity is not allowed for user-allocated arrays\"",
                                    [] { qeArray<uint32_t> a(buffer, 0, 4); a.OffsetCapacity(1); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Text);
        QE_EXPECT_ASSERT(c.m_Statement(), c.m_Text);
    }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The two conditions are nested because a preprocessor without __has_feature cannot parse the call
// form, not even behind a defined() check on the same line.
#define QE_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)   // gcc's spelling
#define QE_TEST_UNDER_ASAN 1
#endif

TEST(ContainersArray, AllocationFailureAsserts)
{
#if defined(QE_TEST_UNDER_ASAN)
    GTEST_SKIP() << "the sanitizer's allocator stops on oversized requests before malloc can fail";
#else
    // With 1 MiB elements, 0xFFFFFFF0 of them need just under 2^52 bytes. A 32-bit byte count
    // would wrap to 0xFF000000, a size that malloc might grant. The expected message also pins the
    // source line of the assert, so moving it means updating the pattern.
    struct Huge
    {
        uint8_t m_Bytes[1 << 20];
    };
    // 4 PiB cannot be allocated on any machine this runs on.
    EXPECT_DEATH({ qeArray<Huge> a; a.SetCapacity(0xFFFFFFF0u); },
                 qeTest::AssertRegex("new_storage != 0 && \"SetCapacity could not allocate memory\"") + "ylib/src/ylib/array.cpp, line 34");
#endif
}

// Capacities past 2 GiB elements are computed without overflowing.
TEST(ContainersArray, OffsetCapacityPastTwoGigabytes)
{
    // One-byte elements keep the request near 2 GiB. Adding 0x20 to 0x7FFFFFF0 passes the largest
    // signed 32-bit value, and taking 0x30 off again crosses back below it.
    qeArray<uint8_t> a;
    a.SetCapacity(0x7FFFFFF0u);
    a.OffsetCapacity(0x20);
    EXPECT_EQ(0x80000010u, a.Capacity());
    a.OffsetCapacity(-0x30);
    EXPECT_EQ(0x7FFFFFE0u, a.Capacity());
}

// Growing for each appended piece doubles the capacity (from a minimum),
// stops at the limit, and refuses what would pass it.
TEST(ContainersArray, GrowForDoublesUpToTheLimit)
{
    qeArray<uint8_t> a;
    // The arguments are the elements needed beyond the current size, the minimum capacity and the
    // limit. Ten would do here, but the minimum gives 64.
    EXPECT_TRUE(a.GrowFor(10, 64, 1000));
    EXPECT_EQ(64u, a.Capacity());
    a.SetSize(60);
    // 60 + 10 = 70 exceeds 64, so the capacity doubles to 128.
    EXPECT_TRUE(a.GrowFor(10, 64, 1000));
    EXPECT_EQ(128u, a.Capacity());
    a.SetSize(120);
    // 120 + 500 = 620 is more than the doubled 256, so the need decides.
    EXPECT_TRUE(a.GrowFor(500, 64, 1000));
    EXPECT_EQ(620u, a.Capacity()) << "at least what is needed";
    a.SetSize(620);
    // 620 + 300 = 920 is needed and doubling would give 1240, which is cut to 1000.
    EXPECT_TRUE(a.GrowFor(300, 64, 1000));
    EXPECT_EQ(1000u, a.Capacity()) << "doubling stops at the limit";
    a.SetSize(920);
    // 920 + 81 = 1001 passes the limit, so the call returns false and leaves the capacity alone.
    // With 80 the sum is exactly 1000 and fits.
    EXPECT_FALSE(a.GrowFor(81, 64, 1000));
    EXPECT_EQ(1000u, a.Capacity());
    EXPECT_TRUE(a.GrowFor(80, 64, 1000));
}
