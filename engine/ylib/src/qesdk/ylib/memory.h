#pragma once
// Aligned heap blocks and the allocation interface record.
#include <stdint.h>
#include <stddef.h>

namespace qeMemory
{
    enum Result
    {
        RESULT_OK    = 0,
        RESULT_INVAL = -1,   // alignment not accepted (0, odd, or not a power of two)
        RESULT_NOMEM = -2,   // out of memory
    };

    Result AlignedMalloc(void** memptr, uint32_t alignment, uint32_t size); // *memptr untouched on RESULT_INVAL
    void   AlignedFree(void* memptr);                                        // frees an AlignedMalloc block
}

// Allocation interface handed to functions that return memory to the caller.
struct qeAllocator
{
    void* (*m_Alloc)(size_t size, void* user_data);
    void  (*m_Free)(void* memory, void* user_data);
    void*    m_UserData;
    // Used only by the linear allocator.
    uint64_t m_Buffer;
    uint64_t m_Used;
    uint64_t m_Size;
};

namespace qeMemory
{
    void* AllocatorAlloc(qeAllocator* allocator, size_t size);          // callback, else the process heap
    void  InitLinearAllocator(qeAllocator* allocator, size_t buffer_size, void* buffer); // scratch bump allocator
}
