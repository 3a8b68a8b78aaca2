#include "ydf/ydf_inputbuffer.h"

namespace qeYDF
{
    // The 7-bit groups of eight varint bytes (little-endian), packed into 56 bits.
    static inline uint64_t CompactVarintGroups(uint64_t bytes)
    {
        uint64_t x = bytes & 0x7f7f7f7f7f7f7f7full;
        x = (x & 0x007f007f007f007full) | ((x & 0x7f007f007f007f00ull) >> 1);
        x = (x & 0x00003fff00003fffull) | ((x & 0x3fff00003fff0000ull) >> 2);
        x = (x & 0x000000000fffffffull) | ((x & 0x0fffffff00000000ull) >> 4);
        return x;
    }

    bool ReadLongVarint64(InputBuffer* input, uint64_t* out)
    {
        const uint8_t* p = input->m_Current;
        const uint32_t remaining = Remaining(input);
        if (remaining >= 10)
        {
            // Whole words at a time: 64-bit hashes take nine or ten bytes.
            uint64_t chunk;
            memcpy(&chunk, p, 8);
            const uint64_t stops = ~chunk & 0x8080808080808080ull;
            if (stops)
            {
                const uint32_t bits = (uint32_t)__builtin_ctzll(stops) + 1;   // whole bytes up to the last one
                *out = CompactVarintGroups(bits == 64 ? chunk : chunk & ((1ull << bits) - 1));
                input->m_Current = p + bits / 8;
                return true;
            }
            uint64_t value = CompactVarintGroups(chunk) | (uint64_t)(p[8] & 0x7f) << 56;
            if (p[8] < 0x80)
            {
                *out = value;
                input->m_Current = p + 9;
                return true;
            }
            if (p[9] < 0x80)
            {
                *out = value | (uint64_t)p[9] << 63;
                input->m_Current = p + 10;
                return true;
            }
            return false;   // longer than 10 bytes
        }
        uint64_t value = 0;
        for (uint32_t i = 0; i < remaining; ++i)
        {
            uint64_t byte = p[i];
            value |= (byte & 0x7f) << (7 * i);
            if (byte < 0x80)
            {
                *out = value;
                input->m_Current = p + i + 1;
                return true;
            }
        }
        return false;   // past the end
    }

    bool SkipLongVarint(InputBuffer* input)
    {
        const uint8_t* p = input->m_Current;
        const uint32_t remaining = Remaining(input);
        if (remaining >= 10)
        {
            uint64_t chunk;
            memcpy(&chunk, p, 8);
            const uint64_t stops = ~chunk & 0x8080808080808080ull;
            if (stops)
            {
                input->m_Current = p + (__builtin_ctzll(stops) + 1) / 8;
                return true;
            }
            if (p[8] < 0x80 || p[9] < 0x80)
            {
                input->m_Current = p + (p[8] < 0x80 ? 9 : 10);
                return true;
            }
            return false;
        }
        for (uint32_t i = 0; i < remaining; ++i)
        {
            if (p[i] < 0x80)
            {
                input->m_Current = p + i + 1;
                return true;
            }
        }
        return false;
    }
}
