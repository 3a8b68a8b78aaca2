#pragma once
// strbuf: the growable byte buffer of the JSON codec.
//
// The size counts the whole allocation, including room for one terminating
// zero, so a buffer always has m_Size - m_Length - 1 free bytes. A buffer
// grows by doubling its size until the request fits. Running out of memory is
// not recoverable for the codec: it prints "Out of memory" to standard error
// and ends the process.
//
// The appends marked Unsafe do not check the room: callers reserve it first
// with StrBufEnsureEmptyLength (the encoder reserves the worst case of a whole
// string or number at once).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace qeJsonCodec
{
    struct strbuf
    {
        char*   m_Buffer;
        size_t  m_Size;        // bytes allocated, including room for a terminating zero
        size_t  m_Length;      // bytes in use
        int32_t m_Increment;   // growth step; STRBUF_DOUBLE: the size doubles
        int32_t m_Dynamic;     // the record itself is heap-allocated
        int32_t m_Reallocs;    // number of reallocations so far
        int32_t m_Debug;       // trace level (always 0)
    };

    const int32_t STRBUF_DOUBLE       = -2;
    const size_t  STRBUF_DEFAULT_SIZE = 1023;

    // Life cycle
    void  StrBufInit(strbuf* s, size_t size_hint);                 // size_hint + 1 bytes, or 1023 for a hint of 0
    void  StrBufFree(strbuf* s);                                   // releases the bytes (safe on a freed buffer)
    char* StrBufFreeToString(strbuf* s, size_t* out_length);       // terminates and hands the bytes over (the caller frees them)

    // Growth
    void StrBufResize(strbuf* s, size_t length);                   // room for length bytes plus the zero (doubling); exits when out of memory

    inline size_t StrBufEmptyLength(const strbuf* s)               // free bytes, the zero's room excluded
    {
        return s->m_Size - s->m_Length - 1;
    }

    inline void StrBufEnsureEmptyLength(strbuf* s, size_t length)  // at least length free bytes
    {
        if (length > StrBufEmptyLength(s))
            StrBufResize(s, s->m_Length + length);
    }

    // Appends
    inline void StrBufAppendCharUnsafe(strbuf* s, char c)
    {
        s->m_Buffer[s->m_Length++] = c;
    }

    inline void StrBufAppendMemUnsafe(strbuf* s, const void* bytes, size_t length)
    {
        memcpy(s->m_Buffer + s->m_Length, bytes, length);
        s->m_Length += length;
    }

    inline void StrBufAppendChar(strbuf* s, char c)
    {
        StrBufEnsureEmptyLength(s, 1);
        StrBufAppendCharUnsafe(s, c);
    }

    inline void StrBufAppendMem(strbuf* s, const void* bytes, size_t length)
    {
        StrBufEnsureEmptyLength(s, length);
        StrBufAppendMemUnsafe(s, bytes, length);
    }

    inline void StrBufEnsureNull(strbuf* s)                        // writes the zero after the bytes (not counted)
    {
        s->m_Buffer[s->m_Length] = 0;
    }

    inline void StrBufReset(strbuf* s)                             // empties the buffer, keeps the storage
    {
        s->m_Length = 0;
    }
}
