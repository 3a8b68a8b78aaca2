// The one capacity routine behind every qeArray<T>: element types differ only
// in their size, so a single out-of-line function does the reallocation and
// keeps the template code small at every use site.
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>

#include <stdlib.h>
#include <string.h>

// Invariants on entry: *first <= *last <= *back, all three null while the
// capacity is 0, and (*back - *first) a whole number of elements.
// The storage is owned (the caller checked that it is not user-allocated).
// Growth is exact: no rounding up, so owners decide every step themselves.
// Shrinking below the size truncates: the first `capacity` elements survive.
//
// The allocation failure below is fatal on purpose: owners size their arrays
// from settings or by small steps, and no caller could carry on without the
// storage it asked for. Its expression text is part of the library's
// documented behaviour, like every container precondition.
//
// The pointers are passed as integers so that one routine serves every
// element type; the typed wrapper is qeArray<T>::SetCapacity.
void qeArraySetCapacityUntyped(uint32_t capacity, uint32_t type_size, uintptr_t* first, uintptr_t* last, uintptr_t* back)
{
    uintptr_t old_capacity = (*back - *first) / type_size;
    if (old_capacity == capacity)
        return;
    uintptr_t old_size = (*last - *first) / type_size;

    uint8_t* new_storage = 0;
    if (capacity > 0)
    {
        new_storage = (uint8_t*)malloc((size_t)capacity * (size_t)type_size);
        QE_ASSERT(new_storage != 0 && "SetCapacity could not allocate memory");
    }

    uintptr_t kept = old_size < capacity ? old_size : capacity;
    if (old_capacity != 0)
    {
        if (kept > 0)
            memcpy(new_storage, (const void*)*first, (size_t)(kept * type_size));
        free((void*)*first);
    }

    *first = (uintptr_t)new_storage;
    *last = (uintptr_t)(new_storage + kept * type_size);
    *back = (uintptr_t)(new_storage + (size_t)capacity * type_size);
}
