#pragma once
// The document the cache kill test stores for generation g: its size and
// bytes follow from g alone, so a reader can tell a complete copy.
#include <stdint.h>
#include <string>

namespace qeHttpCacheTest
{
    inline std::string Document(uint32_t generation)
    {
        size_t size = 65536 * (1 + generation % 4) + generation % 1000;
        std::string text(size, '\0');
        uint32_t x = generation * 2654435761u + 1;
        for (size_t i = 0; i < size; ++i)
        {
            x = x * 1103515245u + 12345u;
            text[i] = (char)(x >> 24);
        }
        return text;
    }

    static const char KILL_TEST_URI[] = "http://127.0.0.1/kill/document";
}
