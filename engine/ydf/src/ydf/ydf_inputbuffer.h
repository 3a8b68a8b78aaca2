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

    // At most 10 bytes, least significant group first.
    inline bool ReadVarint64(InputBuffer* input, uint64_t* out)
    {
        const uint8_t* p = input->m_Current;
        const uint8_t* end = input->m_End;
        if (p < end && *p < 0x80)
        {
            *out = *p;
            input->m_Current = p + 1;
            return true;
        }
        uint64_t value = 0;
        for (uint32_t i = 0; i < 10; ++i)
        {
            if (p == end)
                return false;
            uint8_t byte = *p++;
            value |= (uint64_t)(byte & 0x7f) << (7 * i);
            if ((byte & 0x80) == 0)
            {
                *out = value;
                input->m_Current = p;
                return true;
            }
        }
        return false;
    }

    // A varint whose low 32 bits are kept.
    inline bool ReadVarint32(InputBuffer* input, uint32_t* out)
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
    inline bool ReadLengthDelimited(InputBuffer* input, InputBuffer* sub)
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
    bool SkipValue(InputBuffer* input, uint32_t wire_type);
}
