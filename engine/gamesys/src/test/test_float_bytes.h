/*
 * Writes the in-memory bytes of each float, in host byte order, as octal escapes between one pair
 * of quotes; an empty vector gives just the quotes.
 */
#pragma once
// Floats as the escaped protobuf text of a bytes field (tex_coords).
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace qeGameSystemTest
{
    inline std::string FloatBytesText(const std::vector<float>& values)
    {
        std::string text = "\"";
        for (float value : values)
        {
            unsigned char bytes[4];
            memcpy(bytes, &value, 4);
            for (unsigned char b : bytes)
            {
                char escaped[8];
                // Padding to three digits gives every byte the same width: on a little-endian host
                // 1.0f becomes \000\000\200\077.
                snprintf(escaped, sizeof(escaped), "\\%03o", b);
                text += escaped;
            }
        }
        return text + "\"";
    }
}
