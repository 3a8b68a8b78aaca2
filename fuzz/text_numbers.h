#pragma once
// Numbers read from fuzz input text with strtod, skipping what is not one;
// at most `limit` of them.
#include <stdlib.h>
#include <string>
#include <vector>

namespace qeFuzz
{
    inline std::vector<double> TextNumbers(const std::string& text, size_t limit = 4096)
    {
        std::vector<double> numbers;
        const char* p = text.c_str();
        while (*p && numbers.size() < limit)
        {
            char* end = 0;
            double value = strtod(p, &end);
            if (end == p)
            {
                ++p;
                continue;
            }
            numbers.push_back(value);
            p = end;
        }
        return numbers;
    }
}
