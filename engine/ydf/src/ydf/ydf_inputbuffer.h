#pragma once
// Read cursor over wire data. A sub-buffer for a length-delimited value keeps
// the start of the whole input, so Position() of a sub-message's first byte is
// its offset in the whole input.
#include <stdint.h>
#include <string.h>

namespace qeYDF
{
    struct InputBuffer
    {
        const uint8_t* m_Start;
        const uint8_t* m_End;
        const uint8_t* m_Current;   // invariant: m_Current <= m_End
    };

    inline void InitInputBuffer(InputBuffer* input, const void* data, uint32_t size)
    {
        input->m_Start = (const uint8_t*)data;
        input->m_Current = input->m_Start;
        input->m_End = input->m_Start + size;
    }

    inline bool AtEnd(const InputBuffer* input)        { return input->m_Current == input->m_End; }
    inline uint32_t Position(const InputBuffer* input) { return (uint32_t)(input->m_Current - input->m_Start); }
    inline uint32_t Remaining(const InputBuffer* input){ return (uint32_t)(input->m_End - input->m_Current); }

    // Varints of two bytes or more with fewer than ten bytes left (ydf_inputbuffer.cpp).
    bool ReadLongVarint64(InputBuffer* input, uint64_t* out);
    bool SkipLongVarint(InputBuffer* input);

    // The 7-bit groups of eight varint bytes (little-endian), packed into 56 bits.
    inline uint64_t CompactVarintGroups(uint64_t bytes)
    {
        uint64_t x = bytes & 0x7f7f7f7f7f7f7f7full;
        x = (x & 0x007f007f007f007full) | ((x & 0x7f007f007f007f00ull) >> 1);
        x = (x & 0x00003fff00003fffull) | ((x & 0x3fff00003fff0000ull) >> 2);
        x = (x & 0x000000000fffffffull) | ((x & 0x0fffffff00000000ull) >> 4);
        return x;
    }

    // At most 10 bytes, least significant group first.
    __attribute__((always_inline)) inline bool ReadVarint64(InputBuffer* input, uint64_t* out)
    {
        const uint8_t* p = input->m_Current;
        const uint32_t remaining = (uint32_t)(input->m_End - p);
        if (remaining > 0 && p[0] < 0x80)
        {
            *out = p[0];
            input->m_Current = p + 1;
            return true;
        }
        if (remaining < 10)
        {
            // Near the end of a record: two-byte values (sizes, lengths) are common there.
            if (remaining >= 2 && p[1] < 0x80)
            {
                *out = (uint64_t)(p[0] & 0x7f) | (uint64_t)p[1] << 7;
                input->m_Current = p + 2;
                return true;
            }
            return ReadLongVarint64(input, out);
        }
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
        const uint64_t value = CompactVarintGroups(chunk) | (uint64_t)(p[8] & 0x7f) << 56;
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

    // A varint whose low 32 bits are kept.
    __attribute__((always_inline)) inline bool ReadVarint32(InputBuffer* input, uint32_t* out)
    {
        uint64_t value;
        if (!ReadVarint64(input, &value))
            return false;
        *out = (uint32_t)value;
        return true;
    }

    inline bool ReadFixed32(InputBuffer* input, uint32_t* out)
    {
        if (Remaining(input) < 4)
            return false;
        memcpy(out, input->m_Current, 4);
        input->m_Current += 4;
        return true;
    }

    inline bool ReadFixed64(InputBuffer* input, uint64_t* out)
    {
        if (Remaining(input) < 8)
            return false;
        memcpy(out, input->m_Current, 8);
        input->m_Current += 8;
        return true;
    }

    // A varint length and that many bytes: `sub` covers them and the input moves past.
    __attribute__((always_inline)) inline bool ReadLengthDelimited(InputBuffer* input, InputBuffer* sub)
    {
        uint32_t length;
        if (!ReadVarint32(input, &length) || length > Remaining(input))
            return false;
        sub->m_Start = input->m_Start;
        sub->m_Current = input->m_Current;
        sub->m_End = input->m_Current + length;
        input->m_Current += length;
        return true;
    }

    // Skips one value of the wire type; false for groups, unknown wire types and truncation.
    __attribute__((always_inline)) inline bool SkipValue(InputBuffer* input, uint32_t wire_type)
    {
        const uint32_t remaining = Remaining(input);
        switch (wire_type)
        {
        case 0:
        {
            const uint8_t* p = input->m_Current;
            if (remaining > 0 && p[0] < 0x80)
            {
                input->m_Current = p + 1;
                return true;
            }
            if (remaining < 10)
            {
                if (remaining >= 2 && p[1] < 0x80)
                {
                    input->m_Current = p + 2;
                    return true;
                }
                return SkipLongVarint(input);
            }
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
        case 1:
            if (remaining < 8)
                return false;
            input->m_Current += 8;
            return true;
        case 2:
        {
            InputBuffer sub;
            return ReadLengthDelimited(input, &sub);
        }
        case 5:
            if (remaining < 4)
                return false;
            input->m_Current += 4;
            return true;
        default:
            return false;
        }
    }
}
