// Pages are single heap blocks: a 16-byte header followed by the data area.
// The list runs from the current page back to the first, so Destroy frees
// them all without any other bookkeeping.
#include "ylib/poolallocator.h"
#include <qesdk/ylib/assert.h>

#include <stdlib.h>
#include <string.h>

namespace qePoolAllocator
{
    struct Page
    {
        uint32_t m_Used;   // bytes of the data area handed out
        Page*    m_Next;   // the page that was current before this one
    };
    static_assert(sizeof(Page) == 16, "the page header is 16 bytes");

    struct Pool
    {
        Page*    m_Page;       // current page
        uint32_t m_PageSize;   // data bytes per page
    };

    static uint8_t* PageData(Page* page)
    {
        return (uint8_t*)page + sizeof(Page);
    }

    static Page* NewPage(uint32_t data_size, Page* next)
    {
        Page* page = (Page*)malloc(sizeof(Page) + (size_t)data_size);
        if (page == 0)
            return 0;
        page->m_Used = 0;
        page->m_Next = next;
        return page;
    }

    Pool* Create(uint32_t page_size)
    {
        Pool* pool = (Pool*)malloc(sizeof(Pool));
        if (pool == 0)
            return 0;
        pool->m_PageSize = page_size;
        pool->m_Page = NewPage(page_size, 0);
        if (pool->m_Page == 0)
        {
            free(pool);
            return 0;
        }
        return pool;
    }

    void Destroy(Pool* pool)
    {
        Page* page = pool->m_Page;
        while (page)
        {
            Page* next = page->m_Next;
            free(page);
            page = next;
        }
        free(pool);
    }

    void* Alloc(Pool* pool, uint32_t size)
    {
        QE_ASSERT(size <= pool->m_PageSize);
        Page* page = pool->m_Page;
        if (pool->m_PageSize - page->m_Used < size)
        {
            page = NewPage(pool->m_PageSize, pool->m_Page);
            if (page == 0)
                return 0;
            pool->m_Page = page;
        }
        void* block = PageData(page) + page->m_Used;
        page->m_Used += size;
        return block;
    }

    char* Duplicate(Pool* pool, const char* text)
    {
        size_t length = strlen(text) + 1;
        char* copy;
        if (length <= pool->m_PageSize)
        {
            copy = (char*)Alloc(pool, (uint32_t)length);
        }
        else
        {
            // Texts come from outside (paths, URIs) and may exceed a page: such
            // a text gets a page of its own, linked behind the current one so
            // that the current page keeps filling.
            if (length > 0xFFFFFFFFu)
                return 0;
            Page* page = NewPage((uint32_t)length, pool->m_Page->m_Next);
            if (page == 0)
                return 0;
            page->m_Used = (uint32_t)length;
            pool->m_Page->m_Next = page;
            copy = (char*)PageData(page);
        }
        if (copy == 0)
            return 0;
        memcpy(copy, text, length);
        return copy;
    }
}
