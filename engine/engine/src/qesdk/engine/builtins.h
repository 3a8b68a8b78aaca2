#pragma once
// The built-in resources linked into the executable: an archive index, its
// data and its manifest, mounted by the resource factory as "_builtin".
// Empty builds (tests) report zero sizes and null pointers.
#include <stdint.h>

namespace qeEngine
{
    void GetBuiltins(const void** index, uint32_t* index_size, const void** data, uint32_t* data_size,
                     const void** manifest, uint32_t* manifest_size);
}
