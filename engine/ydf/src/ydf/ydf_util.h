#pragma once
// Type tables shared by the loader and the saver.
#include <stdint.h>
#include <qesdk/ydf/ydf.h>

namespace qeYDF
{
    int32_t  ScalarTypeSize(uint32_t type);     // width in the record; asserts for string, group, message, bytes
    bool     IsFixedSize(const MessageDescriptor* desc); // nothing outside the record: no pointers, arrays, strings or bytes

    // Per type: bit 7 set when the type may appear in a descriptor, low bits its wire type.
    extern const uint8_t TYPE_INFO[32];
    // Per type: its width in the record, 0 for types sized by their callers.
    extern const int8_t SCALAR_SIZES[32];

    // Whether the type may appear in a descriptor.
    inline bool IsSupportedType(uint32_t type)
    {
        return (TYPE_INFO[type & 31] & 0x80) != 0 && type < 32;
    }

    // Wire type of a supported type.
    inline uint32_t WireTypeOf(uint32_t type)
    {
        return TYPE_INFO[type & 31] & 7;
    }

    // The field with that number: index number - 1 when the schema numbers
    // its fields in order, else the first with that number; null when none.
    inline const FieldDescriptor* FindField(const MessageDescriptor* desc, uint32_t number, uint32_t* out_index)
    {
        const FieldDescriptor* fields = desc->m_Fields;
        const uint32_t count = desc->m_FieldCount;
        if (number - 1 < count && fields[number - 1].m_Number == number)
        {
            *out_index = number - 1;
            return &fields[number - 1];
        }
        for (uint32_t i = 0; i < count; ++i)
        {
            if (fields[i].m_Number == number)
            {
                *out_index = i;
                return &fields[i];
            }
        }
        return 0;
    }
}
