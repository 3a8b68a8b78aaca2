#pragma once
// Type tables shared by the loader and the saver.
#include <stdint.h>
#include <qesdk/ydf/ydf.h>

namespace qeYDF
{
    int32_t  ScalarTypeSize(uint32_t type);     // width in the record; asserts for string, group, message, bytes
    bool     IsSupportedType(uint32_t type);    // may appear in a descriptor
    uint32_t WireTypeOf(uint32_t type);         // wire type of a supported type
    bool     IsFixedSize(const MessageDescriptor* desc); // nothing outside the record: no pointers, arrays, strings or bytes
}
