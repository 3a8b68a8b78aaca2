/*
 * Manages the storage behind the inline appends: StrBufInit allocates it, StrBufResize enlarges
 * it, and either StrBufFree or StrBufFreeToString ends its use, leaving the record empty.
 */
#include "script/luacjson/strbuf.h"

#include <stdio.h>
#include <stdlib.h>

namespace qeJsonCodec
{
    [[noreturn]] static void OutOfMemory()
    {
        fputs("Out of memory\n", stderr);
        exit(-1);
    }

    void StrBufInit(strbuf* s, size_t size_hint)
    {
        size_t size = size_hint > 0 ? size_hint + 1 : STRBUF_DEFAULT_SIZE;
        // A hint of SIZE_MAX wraps to 0 here; malloc(0) may succeed without room for the zero
        // written below.
        if (size == 0)
            OutOfMemory();
        s->m_Buffer = (char*)malloc(size);
        if (s->m_Buffer == 0)
            OutOfMemory();
        s->m_Size = size;
        s->m_Length = 0;
        s->m_Increment = STRBUF_DOUBLE;
        s->m_Dynamic = 0;
        s->m_Reallocs = 0;
        s->m_Debug = 0;
        StrBufEnsureNull(s);
    }

    void StrBufFree(strbuf* s)
    {
        free(s->m_Buffer);
        s->m_Buffer = 0;
        s->m_Size = 0;
        s->m_Length = 0;
    }

    char* StrBufFreeToString(strbuf* s, size_t* out_length)
    {
        StrBufEnsureNull(s);
        char* bytes = s->m_Buffer;
        if (out_length)
            *out_length = s->m_Length;
        s->m_Buffer = 0;
        s->m_Size = 0;
        s->m_Length = 0;
        return bytes;
    }

    void StrBufResize(strbuf* s, size_t length)
    {
        // Keeps the doubling below from wrapping to 0 and looping forever.
        if (length >= SIZE_MAX / 2)
            OutOfMemory();
        size_t size = s->m_Size > 0 ? s->m_Size : 1;
        // With size 1023, a length of 1022 fits as is, while 1023 needs 1024 bytes and gives 2046.
        while (size < length + 1)
            size *= 2;
        if (size == s->m_Size)
            return;
        char* bytes = (char*)realloc(s->m_Buffer, size);
        if (bytes == 0)
            OutOfMemory();
        s->m_Buffer = bytes;
        s->m_Size = size;
        ++s->m_Reallocs;
    }
}
