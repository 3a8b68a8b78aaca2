// The preloader's block allocator: see block_allocator.h.
#include "resource/async/block_allocator.h"

#include <qesdk/ylib/assert.h>

#include <stdlib.h>
#include <string.h>

namespace qeResource
{
    // Hands out small byte ranges from a few fixed blocks and falls back to malloc for what does
    // not fit. AllocateBlock writes a block index just before the memory it returns; FreeBlock
    // reads it back to find the block, or to pass the memory to free(). Each block has one used
    // range that grows and shrinks at both edges, and a count of live allocations that tells when
    // the range can start over. FreeBlock needs the size given to AllocateBlock, because the span
    // is computed again and stored nowhere.
    static const uint32_t HEADER_SIZE = 2;

    // The bytes an allocation of `size` takes in a block, header included,
    // rounded down to an even count: (size + 3) & ~1.
    static uint64_t BlockSpan(uint32_t size)
    {
        // Sizes 5 and 6 both take 8 bytes. The sum is 64-bit because 0xFFFFFFFF + 3 would wrap to
        // 2 in 32 bits and pass for a tiny request.
        return ((uint64_t)size + 3) & ~(uint64_t)1;
    }

    // Spans above this go to the heap (sizes of 8,191 bytes and more).
    static const uint64_t LARGEST_BLOCK_SPAN = BLOCK_SIZE / 2 + 1;

    static void WriteHeader(uint8_t* at, uint16_t block_index)
    {
        memcpy(at, &block_index, sizeof(block_index));
    }

    static uint16_t ReadHeader(const uint8_t* at)
    {
        uint16_t block_index;
        memcpy(&block_index, at, sizeof(block_index));
        return block_index;
    }

    static void* AllocateFromHeap(uint32_t size)
    {
        uint8_t* memory = (uint8_t*)malloc((size_t)size + HEADER_SIZE);
        if (!memory)
            return 0;
        WriteHeader(memory, HEAP_BLOCK_INDEX);
        return memory + HEADER_SIZE;
    }

    BlockAllocator* NewBlockAllocator()
    {
        BlockAllocator* context = (BlockAllocator*)malloc(sizeof(BlockAllocator));
        memset(context->m_BlockDatas, 0, sizeof(context->m_BlockDatas));
        memset(context->m_Blocks, 0, sizeof(context->m_Blocks));
        context->m_Blocks[0] = context->m_InitialBlock;
        return context;
    }

    void DeleteBlockAllocator(BlockAllocator* context)
    {
        if (!context)
            return;
        // Block 0 is judged by its count because its pointer is never null; the others are null
        // once FreeBlock has emptied them. Heap allocations are not tracked here.
        QE_ASSERT(context->m_BlockDatas[0].m_AllocationCount == 0);
        for (uint32_t i = 1; i < MAX_BLOCK_COUNT; ++i)
            QE_ASSERT(context->m_Blocks[i] == 0x0);
        free(context);
    }

    void* AllocateBlock(BlockAllocator* context, uint32_t size)
    {
        uint64_t span = BlockSpan(size);
        if (span > LARGEST_BLOCK_SPAN)
            return AllocateFromHeap(size);

        uint32_t r = (uint32_t)span;
        int32_t free_index = -1;
        for (uint32_t i = 0; i < MAX_BLOCK_COUNT; ++i)
        {
            uint8_t* block = context->m_Blocks[i];
            if (!block)
            {
                if (free_index < 0)
                    free_index = (int32_t)i;
                continue;
            }
            BlockData* data = &context->m_BlockDatas[i];
            uint32_t offset;
            // Room below the used range is tried first. With three spans of 12 the range is 0 to
            // 36; freeing the first makes it 12 to 36, and the next span of 12 goes back to offset
            // 0.
            if (data->m_LowEdge >= r)
            {
                data->m_LowEdge -= r;
                offset = data->m_LowEdge;
            }
            else if (data->m_HighEdge + r <= BLOCK_SIZE)
            {
                offset = data->m_HighEdge;
                data->m_HighEdge += r;
            }
            else
            {
                continue;
            }
            ++data->m_AllocationCount;
            WriteHeader(block + offset, (uint16_t)i);
            return block + offset + HEADER_SIZE;
        }

        if (free_index < 0)
            return AllocateFromHeap(size);

        // Reached only when no existing block has room. Block 0 always exists, so free_index is 1
        // to 7 here.
        uint8_t* block = (uint8_t*)malloc(BLOCK_SIZE);
        if (!block)
            return AllocateFromHeap(size);
        context->m_Blocks[free_index] = block;
        BlockData* data = &context->m_BlockDatas[free_index];
        data->m_AllocationCount = 1;
        data->m_LowEdge = 0;
        data->m_HighEdge = r;
        WriteHeader(block, (uint16_t)free_index);
        return block + HEADER_SIZE;
    }

    void FreeBlock(BlockAllocator* context, void* memory, uint32_t size)
    {
        if (!memory)
            return;
        uint8_t* start = (uint8_t*)memory - HEADER_SIZE;
        uint16_t block_index = ReadHeader(start);
        if (block_index == HEAP_BLOCK_INDEX)
        {
            free(start);
            return;
        }

        QE_ASSERT(block_index < MAX_BLOCK_COUNT);
        uint8_t* block = context->m_Blocks[block_index];
        QE_ASSERT(block != 0x0);
        BlockData* block_data = &context->m_BlockDatas[block_index];
        QE_ASSERT(block_data->m_AllocationCount > 0);

        --block_data->m_AllocationCount;
        if (block_data->m_AllocationCount == 0)
        {
            // Block 0 lies inside the allocator, so it must not go to free(); only its range is
            // reset.
            if (block_index != 0)
            {
                free(block);
                context->m_Blocks[block_index] = 0;
            }
            block_data->m_LowEdge = 0;
            block_data->m_HighEdge = 0;
            return;
        }

        uint32_t r = (uint32_t)BlockSpan(size);
        uint32_t offset = (uint32_t)(start - block);
        // Only a span at an edge shrinks the range. With spans of 12 at 0, 12 and 24, freeing the
        // middle one changes neither edge; freeing the first then moves the low edge to 12, not
        // 24.
        if (offset == block_data->m_LowEdge)
            block_data->m_LowEdge += r;
        else if (offset + r == block_data->m_HighEdge)
            block_data->m_HighEdge -= r;
    }
}
