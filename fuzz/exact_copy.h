#pragma once
// Inputs handed to a parser as a heap block of exactly their size, so that
// the address sanitizer catches a read one byte past the end; libFuzzer's own
// buffer may have slack behind it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace qeFuzz
{
    // A copy of the input for the caller to free(), or 0 when the input is
    // longer than max_size (not worth the time) or memory runs out. An empty
    // input still gets a block, so the parser sees a valid pointer.
    inline uint8_t* ExactCopy(const uint8_t* data, size_t size, size_t max_size)
    {
        if (size > max_size)
            return 0;
        uint8_t* copy = (uint8_t*)malloc(size ? size : 1);
        if (copy && size)
            memcpy(copy, data, size);
        return copy;
    }
}
