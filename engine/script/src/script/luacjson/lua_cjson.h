#pragma once
// The JSON codec behind the "json" module: a table-driven tokenizer and
// recursive-descent parser that builds Lua values directly, and an encoder
// that writes Lua values into a growable buffer.
//
// No global state: every call builds its own settings. Decoding reads exactly
// the given number of bytes (the text needs no terminating zero); a zero byte
// inside the text ends it, as the end of the text does.
#include <stddef.h>

extern "C"
{
#include <lua.h>
}

namespace qeJsonCodec
{
    // Token types; their names appear in decoder error messages.
    enum TokenType
    {
        T_OBJ_BEGIN  = 0,
        T_OBJ_END    = 1,
        T_ARR_BEGIN  = 2,
        T_ARR_END    = 3,
        T_STRING     = 4,
        T_NUMBER     = 5,
        T_BOOLEAN    = 6,
        T_NULL       = 7,
        T_COLON      = 8,
        T_COMMA      = 9,
        T_END        = 10,
        T_WHITESPACE = 11,
        T_ERROR      = 12,
        T_UNKNOWN    = 13,
        T_COUNT      = 14,
    };

    const size_t ERROR_BUFFER_SIZE     = 256;    // failure texts are at most 255 characters
    const int    DEFAULT_DEPTH_LIMIT   = 1000;   // nesting accepted by the decoder and written by the encoder
    const int    DEFAULT_PRECISION     = 14;     // significant digits of written numbers
    const int    DEFAULT_SPARSE_RATIO  = 2;
    const int    DEFAULT_SPARSE_SAFE   = 10;

    // Names
    const char* TokenTypeToString(TokenType type);                  // "T_OBJ_BEGIN", ...; null outside the enumeration

    // Decoding: pushes the value of the text and returns 1. On failure, with
    // raise_errors set, raises the failure text as a Lua error; otherwise
    // writes it into error_buffer (ERROR_BUFFER_SIZE bytes, or a local one when
    // null) and returns 0, leaving whatever it pushed on the stack.
    int Decode(lua_State* L, int options_index, const char* json, size_t length, int raise_errors, char* error_buffer);

    // Encoding: writes the value at value_index and hands over a heap text
    // ending in a zero byte (freed with free) and its length; returns 1.
    // Failures raise Lua errors after the output is released.
    int Encode(lua_State* L, int value_index, int options_index, char** out_json, size_t* out_length);
}
