/*
 * Checks a doubly linked list whose nodes live inside the caller's items, a pool that packs blocks
 * into pages, and an allocator interface that serves from a fixed buffer, a callback or the heap.
 * Many checks compare returned addresses and not just contents, so the memory layout is part of
 * the tested behaviour. Each test builds its own objects and shares no state with the others. List
 * items stay on the stack, pool blocks go away together with Destroy, and heap blocks are freed
 * one by one.
 */
#include <gtest/gtest.h>
#include <qesdk/ylib/memory.h>
#include "ylib/intrusive_list.h"
#include "ylib/poolallocator.h"
#include <qetest/assert_death.h>

#include <string.h>
#include <vector>

// ---------------------------------------------------------------------------
// Intrusive list

namespace
{
    struct Item
    {
        qeIntrusiveList::ListNode m_Node; // first, so a node converts back to its item
        int                       m_Value;
    };

    // Walks the list from front to back and collects the values, so a test can compare the whole
    // order at once. Next gives null after the last item, so the tail sentinel is never cast to an
    // Item.
    std::vector<int> Values(qeIntrusiveList::List* list)
    {
        std::vector<int> out;
        for (qeIntrusiveList::ListNode* n = qeIntrusiveList::First(list); n; n = qeIntrusiveList::Next(list, n))
            out.push_back(((Item*)n)->m_Value);
        return out;
    }
}

TEST(ContainersIntrusiveList, EmptyListHasNoFirstOrLast)
{
    qeIntrusiveList::List list;
    qeIntrusiveList::Init(&list);
    // An empty list is two sentinels that point at each other. First and Last must turn a sentinel
    // into null, or callers would take it for an item.
    EXPECT_EQ(&list.m_Tail, list.m_Head.m_Next);
    EXPECT_EQ(&list.m_Head, list.m_Tail.m_Prev);
    EXPECT_EQ(nullptr, list.m_Head.m_Prev);
    EXPECT_EQ(nullptr, list.m_Tail.m_Next);
    EXPECT_EQ(nullptr, qeIntrusiveList::First(&list));
    EXPECT_EQ(nullptr, qeIntrusiveList::Last(&list));
    EXPECT_TRUE(qeIntrusiveList::IsEmpty(&list));
}

TEST(ContainersIntrusiveList, InsertAndRemove)
{
    qeIntrusiveList::List list;
    qeIntrusiveList::Init(&list);
    Item a = {{0, 0}, 1}, b = {{0, 0}, 2}, c = {{0, 0}, 3};

    // After the head sentinel: pushes to the front; returns what followed.
    EXPECT_EQ(&list.m_Tail, qeIntrusiveList::InsertAfter(&list.m_Head, &a.m_Node));
    EXPECT_EQ(&a.m_Node, qeIntrusiveList::InsertAfter(&list.m_Head, &b.m_Node));
    // The node before the tail sentinel is the last item, or the head sentinel if the list is
    // empty, so inserting after it appends in both cases.
    EXPECT_EQ(&list.m_Tail, qeIntrusiveList::InsertAfter(list.m_Tail.m_Prev, &c.m_Node));
    // The order grows as 1, then 2 1 once b goes in front, then 2 1 3 once c is appended.
    EXPECT_EQ((std::vector<int>{2, 1, 3}), Values(&list));
    EXPECT_EQ(&b.m_Node, qeIntrusiveList::First(&list));
    EXPECT_EQ(&c.m_Node, qeIntrusiveList::Last(&list));
    EXPECT_EQ(&a.m_Node, qeIntrusiveList::Prev(&list, &c.m_Node));
    EXPECT_EQ(nullptr, qeIntrusiveList::Prev(&list, &b.m_Node));

    // Remove returns the successor (the tail sentinel for the last node) and clears the links.
    EXPECT_EQ(&c.m_Node, qeIntrusiveList::Remove(&a.m_Node));
    EXPECT_EQ(nullptr, a.m_Node.m_Prev);
    EXPECT_EQ(nullptr, a.m_Node.m_Next);
    EXPECT_EQ(&list.m_Tail, qeIntrusiveList::Remove(&c.m_Node));
    EXPECT_EQ((std::vector<int>{2}), Values(&list));
    qeIntrusiveList::Remove(&b.m_Node);
    EXPECT_TRUE(qeIntrusiveList::IsEmpty(&list));
    EXPECT_EQ(nullptr, qeIntrusiveList::Last(&list));
}

// ---------------------------------------------------------------------------
// Pool allocator

TEST(ContainersPoolAllocator, PacksBlocksAndOpensPagesWhenFull)
{
    // With pages of 16 bytes, the first three blocks use 5 + 3 + 8 = 16 and leave no room for even
    // one more byte.
    qePoolAllocator::Pool* pool = qePoolAllocator::Create(16);
    ASSERT_NE(nullptr, pool);
    uint8_t* a = (uint8_t*)qePoolAllocator::Alloc(pool, 5);
    uint8_t* b = (uint8_t*)qePoolAllocator::Alloc(pool, 3);
    EXPECT_EQ(a + 5, b);                       // back to back, no alignment gap
    uint8_t* c = (uint8_t*)qePoolAllocator::Alloc(pool, 8);
    EXPECT_EQ(b + 3, c);                       // exactly fills the page
    memset(a, 1, 16);
    uint8_t* d = (uint8_t*)qePoolAllocator::Alloc(pool, 1);
    EXPECT_TRUE(d < a || d >= a + 16);         // a new page
    // The block d has taken 1 byte of the second page. The 15 left are too few, so this request
    // needs a third page.
    uint8_t* e = (uint8_t*)qePoolAllocator::Alloc(pool, 16); // a whole page on a fresh page
    ASSERT_NE(nullptr, e);
    memset(e, 2, 16);
    qePoolAllocator::Destroy(pool);
}

TEST(ContainersPoolAllocator, DuplicateCopiesTexts)
{
    qePoolAllocator::Pool* pool = qePoolAllocator::Create(16);
    // With its terminator the third text takes 16 bytes, exactly one page. The last one is longer
    // than a page, which Duplicate accepts.
    const char* texts[] = {"", "abc", "fifteen chars!!", "http://example.invalid/a/rather/long/path/that/exceeds/one/page"};
    std::vector<char*> copies;
    for (const char* t : texts)
    {
        char* copy = qePoolAllocator::Duplicate(pool, t);
        ASSERT_NE(nullptr, copy);
        EXPECT_NE(t, copy);
        EXPECT_STREQ(t, copy);
        copies.push_back(copy);
    }
    // The oversized text got a page of its own; the current page keeps filling.
    char* after = qePoolAllocator::Duplicate(pool, "x");
    EXPECT_STREQ("x", after);
    // Compared again after all the copies are made, to show that later ones did not overwrite
    // earlier ones.
    for (size_t i = 0; i < copies.size(); ++i)
        EXPECT_STREQ(texts[i], copies[i]);
    qePoolAllocator::Destroy(pool);
}

TEST(ContainersPoolAllocator, RequestAbovePageSizeAsserts)
{
    // 17 is the smallest size that breaks the limit of 16. The string is the condition expected in
    // the assert's message, so it has to match that text.
    QE_EXPECT_ASSERT({
        qePoolAllocator::Pool* pool = qePoolAllocator::Create(16);
        qePoolAllocator::Alloc(pool, 17);
    }, "size <= pool->m_PageSize");
}

// ---------------------------------------------------------------------------
// Allocation interface

TEST(ContainersLinearAllocator, BumpsUntilTheBufferIsFull)
{
    char buffer[8];
    qeAllocator allocator;
    qeMemory::InitLinearAllocator(&allocator, sizeof(buffer), buffer);
    // The user data points back to the allocator itself, so that its callbacks can find the buffer
    // and the fill level. A copy of the struct would still point to the original.
    EXPECT_EQ(&allocator, allocator.m_UserData);
    EXPECT_EQ(0u, allocator.m_Used);
    EXPECT_EQ(sizeof(buffer), allocator.m_Size);

    EXPECT_EQ(buffer, qeMemory::AllocatorAlloc(&allocator, 5));
    EXPECT_EQ(nullptr, qeMemory::AllocatorAlloc(&allocator, 4)); // 5 + 4 > 8
    // The refused request must not move the fill level. That is why 3 bytes still fit next, at
    // offset 5 and without alignment: 5 + 3 = 8.
    EXPECT_EQ(5u, allocator.m_Used);
    EXPECT_EQ(buffer + 5, qeMemory::AllocatorAlloc(&allocator, 3));
    EXPECT_EQ(nullptr, qeMemory::AllocatorAlloc(&allocator, 1));
    // A request for zero bytes succeeds even when the buffer is full. The pointer is one past the
    // end and must not be written through.
    EXPECT_EQ(buffer + 8, qeMemory::AllocatorAlloc(&allocator, 0));
    allocator.m_Free(buffer, allocator.m_UserData); // does nothing
    EXPECT_EQ(8u, allocator.m_Used);
}

namespace
{
    struct CountingHeap
    {
        int m_Calls;
        size_t m_LastSize;
        char m_Block[32];
    };

    // Records the call and hands out the same 32-byte block each time, so it suits one live
    // allocation of at most that size.
    void* CountingAlloc(size_t size, void* user_data)
    {
        CountingHeap* heap = (CountingHeap*)user_data;
        ++heap->m_Calls;
        heap->m_LastSize = size;
        return heap->m_Block;
    }
}

TEST(ContainersLinearAllocator, AllocatorAllocUsesCallbackElseHeap)
{
    CountingHeap heap = {};
    qeAllocator allocator = {};
    allocator.m_Alloc = CountingAlloc;
    allocator.m_UserData = &heap;
    EXPECT_EQ(heap.m_Block, qeMemory::AllocatorAlloc(&allocator, 12));
    EXPECT_EQ(1, heap.m_Calls);
    EXPECT_EQ(12u, heap.m_LastSize);

    // With no callback set the memory comes from the heap, so the caller releases it with free. A
    // null allocator below behaves the same way.
    qeAllocator plain = {};
    void* p = qeMemory::AllocatorAlloc(&plain, 10);
    ASSERT_NE(nullptr, p);
    memset(p, 0, 10);
    free(p);
    p = qeMemory::AllocatorAlloc(nullptr, 4);
    ASSERT_NE(nullptr, p);
    free(p);
}
