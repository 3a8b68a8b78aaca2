#pragma once
// The "msg" module: msg.url builds addresses (url values) and msg.post sends
// messages. A posted message id that names a registered data description type
// carries that type's record built from the message table; any other id
// carries the table as a table blob (qesdk/script/script_table.h), or nothing
// when no table is given. Either payload is at most MAX_MESSAGE_DATA_SIZE bytes.
#include <stdint.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/message.h>

namespace qeScript
{
    static const uint32_t MAX_MESSAGE_DATA_SIZE = 2048;   // payload bytes of a message posted from Lua

    // Registration
    void InitializeMsgModule(lua_State* L);   // the global table "msg" (url, post); after the "url" type; stack unchanged

    // Receiving
    // The payload of a received message as a new table: a data description
    // record field by field, a table blob as its table, no payload as an
    // empty table. Built in protected mode, since a payload posted by someone
    // else may be corrupt. 0 with the table's registry reference (luaL_ref;
    // the caller unrefs it) in *out_reference, or the Lua error status with
    // the error message pushed and LUA_NOREF in *out_reference.
    int RefMessageTable(lua_State* L, const qeMessage::Message* message, int* out_reference);
}
