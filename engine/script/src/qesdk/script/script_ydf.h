#pragma once
// Data description (YDF) messages as Lua tables, guided by the message's
// descriptor: one key per field, named as the field.
//
// Field values: FLOAT is a number; UINT64 a hash; INT32, UINT32 and ENUM an
// integer (the 4 bytes read as a signed 32-bit value, so a UINT32 of 2^31 and
// up reads as negative; the low 32 bits of the integer are stored); BOOL a
// boolean; STRING a string; repeated fields array tables indexed from 1.
// Sub-messages named "vector3"/"point3", "vector4", "quat" and "matrix4" are
// the vmath userdata; "lua_ref" (a key and a registry reference of a table)
// pushes the value stored at that key in that table. Other sub-messages are
// tables. DOUBLE, INT64 and BYTES fields are not converted.
//
// A message built by CheckYDF keeps its strings, arrays and sub-messages held
// by pointer in the buffer after the record and refers to them by 64-bit
// offsets from the buffer's first byte (the offsets form of a loaded message).
//
// All functions raise Lua errors on failure; callers run them inside a Lua call.
#include <stdint.h>
#include <qesdk/script/script.h>

namespace qeYDF
{
    struct MessageDescriptor;
}

namespace qeScript
{
    // Pushes one Lua value for a message; 0 on success, any other code fails the push.
    typedef int (*YDFDecoder)(lua_State* L, const qeYDF::MessageDescriptor* descriptor, const char* data);

    // Lua table -> message
    uint32_t CheckYDF(lua_State* L, const qeYDF::MessageDescriptor* descriptor, char* buffer, uint32_t buffer_size, int index); // record + variable data into buffer; bytes used

    // Message -> Lua value
    void PushYDF(lua_State* L, const qeYDF::MessageDescriptor* descriptor, const char* data, bool pointers_are_offsets);          // through the registered decoder, else field by field
    void PushYDFNoDecoder(lua_State* L, const qeYDF::MessageDescriptor* descriptor, const char* data, bool pointers_are_offsets); // always field by field
    void PushYDFPayload(lua_State* L, const qeYDF::MessageDescriptor* descriptor, const char* data, uint32_t size); // a posted payload (offsets): every reference checked against its size, a Lua error otherwise

    // Decoders
    void RegisterYDFDecoder(const qeYDF::MessageDescriptor* descriptor, YDFDecoder decoder); // adds, or replaces the one of that descriptor
}
