#include "ydf/ydf_util.h"

#include <qesdk/ylib/assert.h>

namespace qeYDF
{
    // Width in the record per type; 0 marks types sized by their callers.
    static const int8_t SCALAR_SIZES[] =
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
        if (type < sizeof(SCALAR_SIZES) && SCALAR_SIZES[type] != 0)
            return SCALAR_SIZES[type];
        QE_ASSERT(false && "Internal error");
        return -1;
    }

    bool IsSupportedType(uint32_t type)
    {
        switch (type)
        {
        case TYPE_DOUBLE: case TYPE_FLOAT: case TYPE_INT64: case TYPE_UINT64: case TYPE_INT32:
        case TYPE_BOOL: case TYPE_STRING: case TYPE_MESSAGE: case TYPE_BYTES: case TYPE_UINT32:
        case TYPE_ENUM:
            return true;
        default:
            return false;
        }
    }

    uint32_t WireTypeOf(uint32_t type)
    {
        switch (type)
        {
        case TYPE_DOUBLE:  return 1;
        case TYPE_FLOAT:   return 5;
        case TYPE_STRING:
        case TYPE_MESSAGE:
        case TYPE_BYTES:   return 2;
        default:           return 0;
        }
    }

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
