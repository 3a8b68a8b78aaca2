#pragma once
// State of one table-blob read (script_table.cpp).
#include <stdint.h>

namespace qeScript
{
    static const uint32_t TABLE_TRAIL_SIZE = 128;

    // What a reader keeps while it reads one blob. The trail records what was
    // read ("{count|", "KS", "KN", "KH", "VB", "VN", "VS", "VU" and the userdata
    // codes, "}") so that an error can show where in the blob it happened.
    struct TableReadContext
    {
        char        m_Trail[TABLE_TRAIL_SIZE + 1];   // ring of the last 128 trail characters, plus a zero byte
        const char* m_BufferStart;                   // first byte of the root record (just after the header)
        uint32_t    m_BufferSize;                    // bytes from m_BufferStart to the end of the blob
        uint32_t    m_TrailFill;                     // valid characters in m_Trail, at most 128
        uint32_t    m_TrailPos;                      // where the next trail character goes (0-127)
    };
}
