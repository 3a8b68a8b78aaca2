#pragma once
// Indenting printer into a caller-owned buffer, used to print nested tables.
// Text that does not fit is cut; the buffer always stays terminated.
#include <stdint.h>

namespace qePPrint
{
    struct Printer
    {
        void Init(char* buf, int32_t buf_size);                                      // empty text, no indentation (asserts buf_size > 0)
        void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));  // appends; indents first at the start of a line
        void Indent(int32_t delta);                                                  // adds delta to the indentation, not below 0
        void SetIndent(int32_t count);                                               // sets the indentation

        char*   m_Buffer;       // caller-owned
        int32_t m_BufferSize;   // bytes
        int32_t m_Cursor;       // current text length
        int32_t m_Indent;       // spaces inserted at the start of a line
        bool    m_StartOfLine;  // the next Print begins a line
    };
}
