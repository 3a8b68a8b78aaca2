#pragma once
// qePoolAllocator: a bump allocator over heap pages of one fixed size.
//
// Blocks are packed back to back with no alignment gaps and are never freed
// one by one: the whole pool goes with Destroy. Suited to many small copies
// (texts, URIs) that live exactly as long as their owner.
#include <stdint.h>

namespace qePoolAllocator
{
    struct Pool;

    Pool* Create(uint32_t page_size);                 // a pool with one empty page; null when out of memory
    void  Destroy(Pool* pool);                        // frees every page and the pool
    void* Alloc(Pool* pool, uint32_t size);           // size bytes (at most the page size); null when out of memory
    char* Duplicate(Pool* pool, const char* text);    // a copy of a NUL-terminated text; null when out of memory
}
