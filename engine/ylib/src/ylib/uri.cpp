/*
 * Splits a URI into the fixed-size fields of Parts, escapes and unescapes percent-encoded text,
 * and compares parsed results. Parse gathers one fits flag from its copy helpers, so a cut in one
 * part does not stop the rest from being filled. Encode and Decode are independent of Parse, which
 * leaves escapes in the path as they are. Nothing here allocates or keeps state between calls.
 */
#include "ylib/uri.h"
#include "ylib/dstrings.h"
#include <qesdk/ylib/assert.h>

#include <ctype.h>
#include <string.h>

namespace qeURI
{
    // Copies the first n characters of src (or fewer at its end), cut to the
    // field; false when it had to be cut.
    static bool CopyCut(char* field, size_t field_size, const char* src, size_t n)
    {
        // strnlen stops at n, so a part can be taken from the middle of a longer text. field_size
        // must be at least 1, or field_size - 1 wraps around.
        size_t length = strnlen(src, n);
        bool fits = length <= field_size - 1;
        if (!fits)
            length = field_size - 1;
        memcpy(field, src, length);
        field[length] = 0;
        return fits;
    }

    static bool Copy(char* field, size_t field_size, const char* src)
    {
        // A result of field_size or more from qeStrCopy counts as a cut.
        return qeStrCopy(field, src, field_size) < field_size;
    }

    // Digits from the start of text, saturating instead of overflowing; 0 when none.
    static int32_t ReadPort(const char* text)
    {
        int64_t value = 0;
        for (; *text >= '0' && *text <= '9'; ++text)
        {
            // value is at most INT32_MAX before this step, so the product fits 64 bits.
            // "99999999999" passes the limit at its tenth digit and returns 2147483647.
            value = value * 10 + (*text - '0');
            if (value > INT32_MAX)
                return INT32_MAX;
        }
        return (int32_t)value;
    }

    Result Parse(const char* uri, Parts* parts)
    {
        parts->m_Scheme[0] = 0;
        parts->m_Location[0] = 0;
        parts->m_Hostname[0] = 0;
        parts->m_Path[0] = 0;
        parts->m_Port = -1;

        const char* colon = strchr(uri, ':');
        bool has_scheme = colon != 0;
        // Only letters and digits may stand before the first colon; "dir/a:b" has a slash there
        // and is therefore a plain path.
        for (const char* c = uri; has_scheme && c < colon; ++c)
        {
            if (!isalnum((unsigned char)*c))
                has_scheme = false;
        }
        if (!has_scheme)
        {
            qeStrCopy(parts->m_Scheme, "file", sizeof(parts->m_Scheme));
            return Copy(parts->m_Path, sizeof(parts->m_Path), uri) ? RESULT_OK : RESULT_CUT;
        }

        bool fits = CopyCut(parts->m_Scheme, sizeof(parts->m_Scheme), uri, (size_t)(colon - uri));
        if (strcmp(parts->m_Scheme, "http") == 0 || strcmp(parts->m_Scheme, "ws") == 0)
            parts->m_Port = 80;
        else if (strcmp(parts->m_Scheme, "https") == 0 || strcmp(parts->m_Scheme, "wss") == 0)
            parts->m_Port = 443;

        // The text before the colon is alphanumeric here, so a match can only lie after it.
        const char* slashes = strstr(uri, "//");
        if (slashes == 0)
        {
            fits &= Copy(parts->m_Path, sizeof(parts->m_Path), colon + 1);
            return fits ? RESULT_OK : RESULT_CUT;
        }

        const char* location = slashes + 2;
        const char* path = strchr(location, '/');
        if (path)
        {
            fits &= CopyCut(parts->m_Location, sizeof(parts->m_Location), location, (size_t)(path - location));
            fits &= Copy(parts->m_Path, sizeof(parts->m_Path), path);
        }
        else
        {
            fits &= Copy(parts->m_Location, sizeof(parts->m_Location), location);
        }

        // Both fields have the same size, so this copy cannot cut anything further and its result
        // needs no check.
        qeStrCopy(parts->m_Hostname, parts->m_Location, sizeof(parts->m_Hostname));
        char* port = strchr(parts->m_Hostname, ':');
        if (port)
        {
            *port = 0;
            parts->m_Port = ReadPort(port + 1);
        }
        return fits ? RESULT_OK : RESULT_CUT;
    }

    // '/' counts as unreserved so that a whole path can be encoded without losing its separators.
    static inline bool IsUnreserved(unsigned char c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
    }

    Result Encode(const char* src, char* dst, int32_t dst_len, uint32_t* bytes_needed)
    {
        // Escaping can triple the length, so writing over the source would destroy bytes not yet
        // read.
        QE_ASSERT(src != (const char*) dst);
        QE_ASSERT(dst == 0 || dst_len > 0);
        static const char HEX[] = "0123456789ABCDEF";

        // With a destination, one byte stays reserved for the terminator.
        uint32_t room = dst ? (uint32_t)dst_len - 1 : 0;
        uint32_t length = 0;
        for (const unsigned char* s = (const unsigned char*)src; *s; ++s)
        {
            uint32_t n = IsUnreserved(*s) ? 1 : 3;
            if (dst)
            {
                // length never exceeds room, so the subtraction cannot wrap. An escape is written
                // whole or not at all: with dst_len 4, a space fills the room as "%20" and a
                // further character returns RESULT_TOO_SMALL, leaving bytes_needed untouched.
                if (n > room - length)
                {
                    dst[length] = 0;
                    return RESULT_TOO_SMALL;
                }
                if (n == 1)
                {
                    dst[length] = (char)*s;
                }
                else
                {
                    dst[length] = '%';
                    dst[length + 1] = HEX[*s >> 4];
                    dst[length + 2] = HEX[*s & 15];
                }
            }
            length += n;
        }
        if (dst)
            dst[length] = 0;
        if (bytes_needed)
            *bytes_needed = length + 1;
        return RESULT_OK;
    }

    // The caller must have checked the digit with isxdigit; other characters give meaningless
    // values.
    static inline int HexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return c - 'A' + 10;
    }

    void Decode(const char* src, char* dst)
    {
        // The output is never longer than what has been read, so decoding in
        // place only ever writes behind the read position.
        while (*src)
        {
            // The tests run left to right, so a '%' at the end of the text stops at the terminator
            // without reading beyond it. An incomplete escape is copied literally, while "%2F"
            // becomes 2 * 16 + 15 = 47, a '/'.
            if (src[0] == '%' && isxdigit((unsigned char)src[1]) && isxdigit((unsigned char)src[2]))
            {
                *dst++ = (char)(HexValue(src[1]) * 16 + HexValue(src[2]));
                src += 3;
            }
            else if (*src == '+')
            {
                *dst++ = ' ';
                ++src;
            }
            else
            {
                *dst++ = *src++;
            }
        }
        *dst = 0;
    }

    bool operator==(const Parts& a, const Parts& b)
    {
        return a.m_Port == b.m_Port &&
               strcmp(a.m_Scheme, b.m_Scheme) == 0 &&
               strcmp(a.m_Location, b.m_Location) == 0 &&
               strcmp(a.m_Hostname, b.m_Hostname) == 0 &&
               strcmp(a.m_Path, b.m_Path) == 0;
    }

    bool operator!=(const Parts& a, const Parts& b)
    {
        return !(a == b);
    }
}
