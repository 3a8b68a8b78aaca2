// The allocation interface record (qeAllocator) and its linear form: a bump
// allocator over a caller's buffer, typically on the stack, so that an error
// path can format several names into one buffer without touching the heap.
#include <qesdk/ylib/memory.h>

#include <stdlib.h>

namespace qeMemory
{
    // Blocks are not aligned and never freed; the record is simply dropped
    // together with its buffer.
    static void* LinearAlloc(size_t size, void* user_data)
    {
        qeAllocator* allocator = (qeAllocator*)user_data;
        if (size > allocator->m_Size - allocator->m_Used)
            return 0;
        void* block = (void*)(uintptr_t)(allocator->m_Buffer + allocator->m_Used);
        allocator->m_Used += size;
        return block;
    }

    static void LinearFree(void* memory, void* user_data)
    {
    }

    void* AllocatorAlloc(qeAllocator* allocator, size_t size)
    {
        if (allocator && allocator->m_Alloc)
            return allocator->m_Alloc(size, allocator->m_UserData);
        return malloc(size);
    }

    void InitLinearAllocator(qeAllocator* allocator, size_t buffer_size, void* buffer)
    {
        allocator->m_Alloc    = LinearAlloc;
        allocator->m_Free     = LinearFree;
        allocator->m_UserData = allocator;
        allocator->m_Buffer   = (uint64_t)(uintptr_t)buffer;
        allocator->m_Used     = 0;
        allocator->m_Size     = buffer_size;
    }
}
