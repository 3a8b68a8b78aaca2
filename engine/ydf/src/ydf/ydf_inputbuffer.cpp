#include "ydf/ydf_inputbuffer.h"

namespace qeYDF
{
    bool SkipValue(InputBuffer* input, uint32_t wire_type)
    {
        switch (wire_type)
        {
        case 0:
        {
            uint64_t value;
            return ReadVarint64(input, &value);
        }
        case 1:
        {
            uint64_t value;
            return ReadFixed64(input, &value);
        }
        case 2:
        {
            InputBuffer sub;
            return ReadLengthDelimited(input, &sub);
        }
        case 5:
        {
            uint32_t value;
            return ReadFixed32(input, &value);
        }
        default:
            return false;
        }
    }
}
