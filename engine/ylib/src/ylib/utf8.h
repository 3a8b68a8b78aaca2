#pragma once
// Walking and building UTF-8 text. Nothing is validated: every byte that is
// not a continuation byte (10xxxxxx) starts a code point.
#include <stdint.h>

namespace qeUtf8
{
    uint32_t CountCodePoints(const char* text);             // bytes before the terminator that are not continuation bytes
    uint32_t DecodeNext(const char** cursor);               // the code point at *cursor, advancing past it; 0 at the terminator
    uint32_t EncodeCodePoint(uint16_t code_point, char* out); // writes 1 to 3 bytes (out holds at least 3), no terminator; returns the count
}
