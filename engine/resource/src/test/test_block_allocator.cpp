// The preloader's block allocator: where allocations land, how the used range
// of a block moves, block reuse and release, and the assertions on misuse.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <qetest/assert_death.h>

#include "resource/async/block_allocator.h"

namespace
{
    using namespace qeResource;

    // The allocator keeps a 16-bit block index in the two bytes just before the memory it hands
    // out. memcpy reads it without relying on the pointer's type.
    uint16_t HeaderOf(const void* memory)
    {
        uint16_t header;
        memcpy(&header, (const uint8_t*)memory - 2, sizeof(header));
        return header;
    }

    struct Allocation
    {
        void*    m_Memory;
        uint32_t m_Size;
        uint8_t  m_Fill;
    };

    // A new allocator for each case makes the high edge equal to one span: two header bytes plus
    // the size, rounded up to an even number. Size 1 takes 3, rounded to 4; size 101 takes 103,
    // rounded to 104. Size 8190 takes exactly 8192 and still goes into a block, while 8191 goes to
    // the heap and leaves block 0 untouched.
    TEST(BlockAllocator, SizesAtTheHeapBoundary)
    {
        struct Case
        {
            uint32_t m_Size;
            uint16_t m_Header;       // block index, or 8 for the heap
            uint32_t m_HighEdge;     // of block 0 afterwards
        };
        static const Case CASES[] = {
            {0, 0, 2},
            {1, 0, 4},
            {100, 0, 102},
            {101, 0, 104},
            {8190, 0, 8192},
            {8191, HEAP_BLOCK_INDEX, 0},
            {100000, HEAP_BLOCK_INDEX, 0},
        };
        for (const Case& c : CASES)
        {
            BlockAllocator* allocator = NewBlockAllocator();
            void* memory = AllocateBlock(allocator, c.m_Size);
            ASSERT_TRUE(memory != 0) << c.m_Size;
            EXPECT_EQ(c.m_Header, HeaderOf(memory)) << c.m_Size;
            EXPECT_EQ(c.m_HighEdge, allocator->m_BlockDatas[0].m_HighEdge) << c.m_Size;
            EXPECT_EQ(0u, ((uintptr_t)memory) & 1) << "even alignment, size " << c.m_Size;
            // Filling the whole size must leave the header intact, because FreeBlock reads it next
            // to find the owner. For size 0 this writes nothing.
            memset(memory, 0xAB, c.m_Size);
            FreeBlock(allocator, memory, c.m_Size);
            EXPECT_EQ(0u, allocator->m_BlockDatas[0].m_AllocationCount);
            EXPECT_EQ(0u, allocator->m_BlockDatas[0].m_HighEdge);
            DeleteBlockAllocator(allocator);
        }
    }

    TEST(BlockAllocator, UsedRangeMovesFromBothEnds)
    {
        BlockAllocator* allocator = NewBlockAllocator();
        BlockData* block = &allocator->m_BlockDatas[0];

        // 100 bytes take a span of 102, so the first header lies at offset 0, the second at 102,
        // and the used range ends at 204.
        void* first = AllocateBlock(allocator, 100);
        void* second = AllocateBlock(allocator, 100);
        EXPECT_EQ((uint8_t*)first + 102, (uint8_t*)second);
        EXPECT_EQ(2u, block->m_AllocationCount);
        EXPECT_EQ(204u, block->m_HighEdge);

        // Freeing at the low edge moves it up by the rounded span.
        FreeBlock(allocator, first, 100);
        EXPECT_EQ(102u, block->m_LowEdge);
        EXPECT_EQ(204u, block->m_HighEdge);

        // The space below the low edge is taken again before the high edge grows.
        void* third = AllocateBlock(allocator, 50);   // span 52
        // The span is laid against the old low edge: 102 - 52 = 50. Its header is at 50 and its
        // memory at 52, while the memory of second is at 104.
        EXPECT_EQ(50u, block->m_LowEdge);
        EXPECT_EQ((uint8_t*)second - 52, (uint8_t*)third);

        // Freeing at the high edge lowers it; freeing the last empties the block.
        FreeBlock(allocator, second, 100);
        EXPECT_EQ(102u, block->m_HighEdge);
        // With the count at 0 both edges go back to 0 instead of meeting at 50 or 102, so the
        // whole block can be used again.
        FreeBlock(allocator, third, 50);
        EXPECT_EQ(0u, block->m_AllocationCount);
        EXPECT_EQ(0u, block->m_LowEdge);
        EXPECT_EQ(0u, block->m_HighEdge);

        // A hole in the middle comes back only when the block empties.
        void* a = AllocateBlock(allocator, 10);
        void* b = AllocateBlock(allocator, 10);
        void* c = AllocateBlock(allocator, 10);
        // The spans are 12 each: a is 0-12, b 12-24 and c 24-36. b touches neither edge, so
        // freeing it lowers the count and moves nothing.
        FreeBlock(allocator, b, 10);
        EXPECT_EQ(0u, block->m_LowEdge);
        EXPECT_EQ(36u, block->m_HighEdge);
        FreeBlock(allocator, c, 10);
        // The edge drops by the span of c alone, to 24 and not to 12: the hole left by b is not
        // remembered.
        EXPECT_EQ(24u, block->m_HighEdge);
        FreeBlock(allocator, a, 10);
        EXPECT_EQ(0u, block->m_HighEdge);
        DeleteBlockAllocator(allocator);
    }

    TEST(BlockAllocator, FillsEightBlocksThenTheHeapAndGivesBlocksBack)
    {
        BlockAllocator* allocator = NewBlockAllocator();
        // 16 allocations of 1000 bytes (span 1002) fit in a block.
        std::vector<Allocation> allocations;
        // 128 allocations fill the eight blocks and 3 more spill to the heap. Sixteen spans make
        // 16032 bytes; a seventeenth would need 17034. The fill byte is i, and 131 different
        // values fit in a byte, so an overwrite by a neighbour shows.
        for (uint32_t i = 0; i < 8 * 16 + 3; ++i)
        {
            Allocation allocation = {AllocateBlock(allocator, 1000), 1000, (uint8_t)i};
            memset(allocation.m_Memory, allocation.m_Fill, allocation.m_Size);
            allocations.push_back(allocation);
        }
        for (uint32_t i = 0; i < allocations.size(); ++i)
        {
            uint16_t expected = i < 8 * 16 ? (uint16_t)(i / 16) : HEAP_BLOCK_INDEX;
            EXPECT_EQ(expected, HeaderOf(allocations[i].m_Memory)) << i;
        }
        for (uint32_t i = 1; i < MAX_BLOCK_COUNT; ++i)
            EXPECT_TRUE(allocator->m_Blocks[i] != 0) << i;

        // No allocation overwrote another.
        for (const Allocation& allocation : allocations)
            for (uint32_t i = 0; i < allocation.m_Size; ++i)
                ASSERT_EQ(allocation.m_Fill, ((uint8_t*)allocation.m_Memory)[i]);

        // Emptying block 3 frees it; the next allocation that no other block can hold makes it again.
        for (uint32_t i = 3 * 16; i < 4 * 16; ++i)
            FreeBlock(allocator, allocations[i].m_Memory, allocations[i].m_Size);
        EXPECT_TRUE(allocator->m_Blocks[3] == 0);
        void* again = AllocateBlock(allocator, 1000);
        // The other blocks still hold 16 spans and have no room for another 1002 bytes, so index 3
        // is the one place left before the heap.
        EXPECT_EQ(3u, HeaderOf(again));
        // Without this free, block 3 would still exist when the loop below expects blocks 1 to 7
        // to be gone.
        FreeBlock(allocator, again, 1000);

        for (uint32_t i = 0; i < allocations.size(); ++i)
            if (i < 3 * 16 || i >= 4 * 16)
                FreeBlock(allocator, allocations[i].m_Memory, allocations[i].m_Size);
        for (uint32_t i = 1; i < MAX_BLOCK_COUNT; ++i)
            EXPECT_TRUE(allocator->m_Blocks[i] == 0) << i;
        EXPECT_EQ(0u, allocator->m_BlockDatas[0].m_AllocationCount);
        DeleteBlockAllocator(allocator);
        DeleteBlockAllocator(0);
    }

    // The second argument of each check is the text of the condition that must fail, so renaming a
    // variable inside the allocator's assertions breaks this test.
    TEST(BlockAllocator, MisuseStopsOnAssertions)
    {
        QE_EXPECT_ASSERT(
            {
                BlockAllocator* allocator = NewBlockAllocator();
                AllocateBlock(allocator, 10);
                DeleteBlockAllocator(allocator);
            },
            "context->m_BlockDatas[0].m_AllocationCount == 0");
        // Two spans of 8192 fill block 0, which pushes the third allocation into block 1. Block 0
        // is emptied again so that its own count check passes and the leftover block 1 is what
        // stops the deletion.
        QE_EXPECT_ASSERT(
            {
                BlockAllocator* allocator = NewBlockAllocator();
                void* first = AllocateBlock(allocator, 8190);
                void* second = AllocateBlock(allocator, 8190);   // block 0 is full now
                AllocateBlock(allocator, 10);                    // block 1
                FreeBlock(allocator, first, 8190);
                FreeBlock(allocator, second, 8190);
                DeleteBlockAllocator(allocator);
            },
            "context->m_Blocks[i] == 0x0");
        QE_EXPECT_ASSERT(
            {
                BlockAllocator* allocator = NewBlockAllocator();
                uint8_t* memory = (uint8_t*)AllocateBlock(allocator, 10);
                memory[-2] = 9;   // a header no allocation has
                FreeBlock(allocator, memory, 10);
            },
            "block_index < MAX_BLOCK_COUNT");
        // Index 5 is within range, so the range check passes and the missing block is caught by
        // the next one.
        QE_EXPECT_ASSERT(
            {
                BlockAllocator* allocator = NewBlockAllocator();
                uint8_t* memory = (uint8_t*)AllocateBlock(allocator, 10);
                memory[-2] = 5;   // a block that was never made
                FreeBlock(allocator, memory, 10);
            },
            "block != 0x0");
        // The second allocation keeps the count at 1 after the first free. Setting it to 0 by hand
        // then makes the repeated free meet an existing block with nothing left to release.
        QE_EXPECT_ASSERT(
            {
                BlockAllocator* allocator = NewBlockAllocator();
                void* memory = AllocateBlock(allocator, 10);
                AllocateBlock(allocator, 10);
                FreeBlock(allocator, memory, 10);
                allocator->m_BlockDatas[0].m_AllocationCount = 0;
                FreeBlock(allocator, memory, 10);
            },
            "block_data->m_AllocationCount > 0");
    }
}
