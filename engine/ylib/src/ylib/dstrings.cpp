/*
 * Formats, copies, trims, splits and compares C strings within caller-supplied buffers, and turns
 * errno values into text. The copying functions return the full length wanted, so a result of size
 * or more signals truncation, whereas the formatters return -1 for it. Nothing is remembered
 * between calls: the tokenizer keeps its position in the caller's pointer. The error text function
 * builds its message with the other helpers and restores errno at the end.
 */
#include "ylib/dstrings.h"
#include <qesdk/ylib/assert.h>

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

// The XSI variant of strerror_r (int result, text in the caller's buffer).
// <string.h> exposes only the GNU variant when _GNU_SOURCE is defined, which
// the C++ compiler always does, so the XSI entry point is named directly.
extern "C" int __xpg_strerror_r(int errnum, char* buf, size_t buflen);

int32_t qeFormatStringV(char* buffer, size_t size, const char* format, va_list args)
{
    if (buffer == 0 || size == 0)
        return -1;
    if (format == 0)
    {
        buffer[0] = 0;
        return -1;
    }
    int result = vsnprintf(buffer, size, format, args);
    buffer[size - 1] = 0;
    // A formatting failure leaves an empty string, while truncation below keeps the part that
    // fitted.
    if (result < 0)
    {
        buffer[0] = 0;
        return -1;
    }
    // vsnprintf reports the length it wanted without the terminator. With size 8, seven characters
    // return 7, but eight return -1 and leave the first seven.
    if ((size_t)result >= size)
        return -1;
    return result;
}

int32_t qeFormatString(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int32_t result = qeFormatStringV(buffer, size, format, args);
    va_end(args);
    return result;
}

size_t qeStrCopy(char* dst, const char* src, size_t size)
{
    size_t length = strlen(src);
    // Without this test, size - 1 would wrap around for size 0.
    if (size > 0)
    {
        size_t n = length < size - 1 ? length : size - 1;
        memcpy(dst, src, n);
        dst[n] = 0;
    }
    return length;
}

size_t qeStrAppend(char* dst, const char* src, size_t size)
{
    size_t src_length = strlen(src);
    // The search stops at size, so an unterminated dst is not read past its end.
    const char* end = (const char*)memchr(dst, 0, size);
    if (end == 0)
        return size + src_length; // no terminator within size: leave dst as it is
    size_t dst_length = (size_t)(end - dst);
    // One byte is held back for the terminator. With "ab" in dst, size 5 and src "cdef", room is
    // 2, dst becomes "abcd" and 6 is returned.
    size_t room = size - dst_length - 1;
    size_t n = src_length < room ? src_length : room;
    memcpy(dst + dst_length, src, n);
    dst[dst_length + n] = 0;
    return dst_length + src_length;
}

size_t qeStrCopyTrimmed(char* dst, size_t size, const char* src)
{
    // The cast matters because isspace is undefined for negative char values.
    while (*src && isspace((unsigned char)*src))
        ++src;
    size_t length = strlen(src);
    while (length > 0 && isspace((unsigned char)src[length - 1]))
        --length;
    if (size > 0)
    {
        size_t n = length < size - 1 ? length : size - 1;
        memcpy(dst, src, n);
        dst[n] = 0;
    }
    return length;
}

// Cuts text in place by overwriting the delimiter after each token. For "a,,b" split at ",", the
// calls return "a", "b" and then null. The text must be writable and outlive its tokens.
char* qeStrTokenize(char* text, const char* delim, char** lasts)
{
    QE_ASSERT(delim != NULL);
    QE_ASSERT(lasts != NULL);
    char* s = text ? text : *lasts;
    if (s == 0)
        return 0;
    s += strspn(s, delim);
    if (*s == 0)
    {
        *lasts = 0;
        return 0;
    }
    char* token = s;
    s += strcspn(s, delim);
    if (*s)
    {
        *s = 0;
        *lasts = s + 1;
    }
    else
    {
        *lasts = 0;
    }
    return token;
}

// Folds A to Z only, so the result does not depend on the locale as tolower would.
static inline int AsciiLower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

int32_t qeStrCaseCompare(const char* a, const char* b)
{
    const unsigned char* pa = (const unsigned char*)a;
    const unsigned char* pb = (const unsigned char*)b;
    for (;; ++pa, ++pb)
    {
        int ca = AsciiLower(*pa);
        int cb = AsciiLower(*pb);
        // Equal zeros end the loop, and a shorter string differs at its terminator: "ab" against
        // "abc" gives 0 - 'c', which is negative.
        if (ca != cb || ca == 0)
            return ca - cb;
    }
}

void qeStrError(char* dst, size_t size, int error_number)
{
    if (dst == 0 || size == 0)
        return;
    int saved_errno = errno;

    char text[256];
    text[0] = 0;
    int lookup = __xpg_strerror_r(error_number, text, sizeof(text));
    text[sizeof(text) - 1] = 0;

    char message[256];
    // ERANGE means the text was cut to fit, and the cut text is still used.
    if (lookup == 0 || lookup == ERANGE)
    {
        // Generic texts that lack a readable number are replaced, so the message names the error
        // value in decimal.
        if (qeStrCaseCompare(text, "Unknown error") == 0 || strncmp(text, "error_code=0x", 13) == 0)
            qeFormatString(message, sizeof(message), "Unknown error %d", error_number);
        else
            qeStrCopy(message, text, sizeof(message));
    }
    else if (lookup == EINVAL)
    {
        qeFormatString(message, sizeof(message), "Unknown error %d", error_number);
    }
    else
    {
        // Old C libraries return -1 and leave the reason in errno.
        int code = lookup == -1 ? errno : lookup;
        qeFormatString(message, sizeof(message), "Failed getting error (code %d)", code);
    }
    qeStrCopy(dst, message, size);

    errno = saved_errno;
}
