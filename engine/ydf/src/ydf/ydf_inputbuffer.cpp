// The byte-at-a-time readers for varints near the end of the input; the
// readers of ydf_inputbuffer.h take whole words elsewhere.
#include "ydf/ydf_inputbuffer.h"

namespace qeYDF
{
    bool ReadLongVarint64(InputBuffer* input, uint64_t* out)
    {
        const uint8_t* p = input->m_Current;
        const uint32_t remaining = Remaining(input) < 10 ? Remaining(input) : 10;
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
        return false;   // past the end, or longer than 10 bytes
    }

    bool SkipLongVarint(InputBuffer* input)
    {
        const uint8_t* p = input->m_Current;
        const uint32_t remaining = Remaining(input) < 10 ? Remaining(input) : 10;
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
