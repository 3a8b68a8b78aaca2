/*
 * Formats text piece by piece into one buffer, with a cursor marking where the next piece goes.
 * Init must come first, as it sets each field the other methods read. Indentation changes take
 * effect at the next Print that starts a line.
 */
#include "ylib/pprint.h"
#include <qesdk/ylib/assert.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace qePPrint
{
    void Printer::Init(char* buf, int32_t buf_size)
    {
        QE_ASSERT(buf_size > 0);
        m_Buffer = buf;
        m_BufferSize = buf_size;
        m_Cursor = 0;
        m_Indent = 0;
        m_StartOfLine = true;
        m_Buffer[0] = 0;
    }

    void Printer::Print(const char* format, ...)
    {
        // Invariant: m_Cursor <= m_BufferSize - 1, so there is always room for the terminator.
        if (m_StartOfLine)
        {
            int32_t room = m_BufferSize - m_Cursor - 1;
            int32_t spaces = m_Indent < room ? m_Indent : room;
            if (spaces > 0)
            {
                memset(m_Buffer + m_Cursor, ' ', (size_t)spaces);
                m_Cursor += spaces;
            }
            m_Buffer[m_Cursor] = 0;
            m_StartOfLine = false;
        }

        va_list args;
        va_start(args, format);
        vsnprintf(m_Buffer + m_Cursor, (size_t)(m_BufferSize - m_Cursor), format, args);
        va_end(args);
        m_Buffer[m_BufferSize - 1] = 0;
        // Measured from the buffer because vsnprintf returns the untruncated length, which could
        // put the cursor past the end.
        m_Cursor = (int32_t)strlen(m_Buffer);

        // Just the format is searched, so a newline inside an argument does not start a line.
        if (strchr(format, '\n'))
            m_StartOfLine = true;
        QE_ASSERT(m_Cursor <= m_BufferSize);
    }

    void Printer::Indent(int32_t delta)
    {
        m_Indent += delta;
        if (m_Indent < 0)
            m_Indent = 0;
    }

    void Printer::SetIndent(int32_t count)
    {
        // A negative count is stored as it is and Print then inserts no spaces.
        m_Indent = count;
    }
}
