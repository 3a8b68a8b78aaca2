#pragma once
// A small allocator for the loaded files a preloader keeps while their
// children load: eight 16 KiB blocks (the first inside the allocator itself,
// the others made on demand and freed when they empty), each filled from both
// ends of a used range; requests of 8,191 bytes or more go to the heap.
//
// Every allocation is preceded by a 2-byte header holding its block index
// (0 to 7), or 8 for a heap allocation. Sizes are rounded to even byte counts,
// so allocations are 2-byte aligned. Space freed in the middle of a block
// comes back only when the block empties. There is no lock: the owner's
// thread is the only user.
#include <stdint.h>

namespace qeResource
{
    const uint32_t MAX_BLOCK_COUNT = 8;        // blocks per allocator
    const uint32_t BLOCK_SIZE      = 16384;    // bytes per block
    const uint16_t HEAP_BLOCK_INDEX = 8;       // header of a heap allocation

    struct BlockData
    {
        uint32_t m_AllocationCount;   // live allocations in the block
        uint32_t m_LowEdge;           // start of the used range
        uint32_t m_HighEdge;          // end of the used range
    };

    struct BlockAllocator
    {
        BlockData m_BlockDatas[MAX_BLOCK_COUNT];
        uint8_t*  m_Blocks[MAX_BLOCK_COUNT];   // block 0 is m_InitialBlock; the others heap blocks or null
        alignas(16) uint8_t m_InitialBlock[BLOCK_SIZE];
    };

    // Lifetime
    BlockAllocator* NewBlockAllocator();                                        // block 0 empty, no other blocks
    void            DeleteBlockAllocator(BlockAllocator* context);              // every allocation must be freed; null is ignored

    // Allocations
    void*           AllocateBlock(BlockAllocator* context, uint32_t size);       // memory for size bytes; null only when the heap refuses
    void            FreeBlock(BlockAllocator* context, void* memory, uint32_t size); // size as given to AllocateBlock
}
