// Aligned heap blocks.
#include <qesdk/ylib/memory.h>

#include <errno.h>
#include <stdlib.h>

namespace qeMemory
{
    Result AlignedMalloc(void** memptr, uint32_t alignment, uint32_t size)
    {
        if (alignment == 0 || (alignment & 1) != 0)
            return RESULT_INVAL;
        if ((alignment & (alignment - 1)) != 0)
            return RESULT_INVAL; // checked here so *memptr stays untouched, as for 0 and odd values
        // posix_memalign also wants a multiple of sizeof(void*); 2 and 4 are
        // honoured by any block aligned for a pointer.
        size_t effective = alignment < sizeof(void*) ? sizeof(void*) : alignment;
        void* block = 0;
        int ret = posix_memalign(&block, effective, size);
        if (ret != 0)
        {
            *memptr = 0;
            return ret == EINVAL ? RESULT_INVAL : RESULT_NOMEM;
        }
        *memptr = block;
        return RESULT_OK;
    }

    void AlignedFree(void* memptr)
    {
        free(memptr);
    }
}
