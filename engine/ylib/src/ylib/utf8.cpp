#include "ylib/utf8.h"

namespace qeUtf8
{
    static inline bool IsContinuation(unsigned char c)
    {
        return (c & 0xC0) == 0x80;
    }

    // What the length bits of a k-byte sequence add to the plain sum of its bytes.
    static const uint32_t OFFSETS[6] = {0x00000000u, 0x00003080u, 0x000E2080u, 0x03C82080u, 0xFA082080u, 0x82082080u};

    // Returned for a lead byte followed by more than five continuation bytes,
    // which no encoding produces; the whole run is still consumed so that
    // decoding steps once per code point that CountCodePoints sees.
    static const uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

    uint32_t CountCodePoints(const char* text)
    {
        uint32_t count = 0;
        for (const unsigned char* s = (const unsigned char*)text; *s; ++s)
        {
            if (!IsContinuation(*s))
                ++count;
        }
        return count;
    }

    uint32_t DecodeNext(const char** cursor)
    {
        const unsigned char* s = (const unsigned char*)*cursor;
        if (*s == 0)
            return 0;
        uint32_t value = *s++;
        uint32_t k = 1;
        while (IsContinuation(*s))
        {
            value = (value << 6) + *s++; // modulo 2^32, like the offsets
            ++k;
        }
        *cursor = (const char*)s;
        if (k > 6)
            return REPLACEMENT_CHARACTER;
        return value - OFFSETS[k - 1];
    }

    uint32_t EncodeCodePoint(uint16_t code_point, char* out)
    {
        if (code_point < 0x80)
        {
            out[0] = (char)code_point;
            return 1;
        }
        if (code_point < 0x800)
        {
            out[0] = (char)(0xC0 | (code_point >> 6));
            out[1] = (char)(0x80 | (code_point & 0x3F));
            return 2;
        }
        out[0] = (char)(0xE0 | (code_point >> 12));
        out[1] = (char)(0x80 | ((code_point >> 6) & 0x3F));
        out[2] = (char)(0x80 | (code_point & 0x3F));
        return 3;
    }
}
