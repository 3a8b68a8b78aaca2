#include "ydf/ydf_util.h"

#include <qesdk/ylib/assert.h>

namespace qeYDF
{
    // Width in the record per type; 0 marks types sized by their callers.
    const int8_t SCALAR_SIZES[32] =
    {
        0,  // 0 (no type)
        8,  // TYPE_DOUBLE
        4,  // TYPE_FLOAT
        8,  // TYPE_INT64
        8,  // TYPE_UINT64
        4,  // TYPE_INT32
        8,  // TYPE_FIXED64
        4,  // TYPE_FIXED32
        1,  // TYPE_BOOL
        0,  // TYPE_STRING
        0,  // TYPE_GROUP
        0,  // TYPE_MESSAGE
        0,  // TYPE_BYTES
        4,  // TYPE_UINT32
        4,  // TYPE_ENUM
        4,  // TYPE_SFIXED32
        8,  // TYPE_SFIXED64
        4,  // TYPE_SINT32
        8,  // TYPE_SINT64
    };

    int32_t ScalarTypeSize(uint32_t type)
    {
        if (type < 32 && SCALAR_SIZES[type] != 0)
            return SCALAR_SIZES[type];
        QE_ASSERT(false && "Internal error");
        return -1;
    }

    const uint8_t TYPE_INFO[32] =
    {
        0,          // 0 (no type)
        0x80 | 1,   // TYPE_DOUBLE
        0x80 | 5,   // TYPE_FLOAT
        0x80 | 0,   // TYPE_INT64
        0x80 | 0,   // TYPE_UINT64
        0x80 | 0,   // TYPE_INT32
        1,          // TYPE_FIXED64 (not supported)
        5,          // TYPE_FIXED32 (not supported)
        0x80 | 0,   // TYPE_BOOL
        0x80 | 2,   // TYPE_STRING
        3,          // TYPE_GROUP (not supported)
        0x80 | 2,   // TYPE_MESSAGE
        0x80 | 2,   // TYPE_BYTES
        0x80 | 0,   // TYPE_UINT32
        0x80 | 0,   // TYPE_ENUM
        5,          // TYPE_SFIXED32 (not supported)
        1,          // TYPE_SFIXED64 (not supported)
        0,          // TYPE_SINT32 (not supported)
        0,          // TYPE_SINT64 (not supported)
    };

    static bool IsFixedSize(const MessageDescriptor* desc, uint32_t depth)
    {
        if (desc->m_HasPointerFields || depth > YDF_MAX_NESTING)
            return false;
        for (uint32_t i = 0; i < desc->m_FieldCount; ++i)
        {
            const FieldDescriptor* f = &desc->m_Fields[i];
            if (f->m_Label == LABEL_REPEATED || f->m_Type == TYPE_STRING || f->m_Type == TYPE_BYTES)
                return false;
            if (f->m_Type == TYPE_MESSAGE && (!f->m_Inline || !IsFixedSize(f->m_MessageDescriptor, depth + 1)))
                return false;
        }
        return true;
    }

    bool IsFixedSize(const MessageDescriptor* desc)
    {
        return IsFixedSize(desc, 0);
    }
}
