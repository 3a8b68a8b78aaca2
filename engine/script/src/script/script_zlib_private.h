#pragma once
// The output store of zlib.inflate and zlib.deflate (script_zlib.cpp).
#include <stdint.h>
#include <stdlib.h>

namespace qeScript
{
    // Most bytes one call may produce: the longest string the Lua runtime
    // makes. Output beyond it is refused (the call fails with -1) instead of
    // growing a buffer that could never become a Lua string.
    static const uint32_t ZLIB_MAX_OUTPUT = 0x7fffff00u;

    // The output of one call. It starts with ZLIB_OUTPUT_STEP bytes and, when
    // a piece does not fit, at least doubles through realloc: an output of n
    // bytes costs O(n) copying in all (large blocks mostly grow in place),
    // never one full copy per fixed step. Released by its destructor, also
    // when a Lua error unwinds the call.
    struct ZlibOutput
    {
        uint8_t* m_Data;
        uint32_t m_Size;
        uint32_t m_Capacity;

        ZlibOutput() : m_Data(0), m_Size(0), m_Capacity(0) {}
        ~ZlibOutput() { free(m_Data); }
        ZlibOutput(const ZlibOutput&) = delete;
        ZlibOutput& operator=(const ZlibOutput&) = delete;
    };

    // A qeZlib writer appending every piece to a ZlibOutput (context); false
    // when the output would pass ZLIB_MAX_OUTPUT or memory runs out.
    bool ZlibAppend(void* context, const void* buffer, uint32_t buffer_size);
}
