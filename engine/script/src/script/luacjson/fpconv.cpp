#include "script/luacjson/fpconv.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/assert.h>

namespace qeJsonCodec
{
    // Powers of ten that doubles hold exactly (10^22 is the last: 5^22 < 2^53).
    static const double POW10[23] = {
        1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

    // Powers of ten that the 64-bit significand of long double holds exactly
    // (5^27 < 2^64).
    static const long double POW10L[28] = {
        1e0L, 1e1L, 1e2L, 1e3L, 1e4L, 1e5L, 1e6L, 1e7L, 1e8L, 1e9L, 1e10L, 1e11L, 1e12L, 1e13L,
        1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L, 1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};

    static const int MAX_EXACT_POW10L = 27;

    // ---------------------------------------------------------------------
    // Writing

    // Decimal digits of v; their number.
    static int WriteUnsigned(char* out, uint64_t v)
    {
        char digits[20];
        int n = 0;
        do
        {
            digits[n++] = (char)('0' + v % 10);
            v /= 10;
        } while (v != 0);
        for (int i = 0; i < n; ++i)
            out[i] = digits[n - 1 - i];
        return n;
    }

    // Lays out precision significant digits (trailing zeros not yet removed)
    // with decimal exponent x the way %g does.
    static int LayOutG(char* buffer, bool negative, const char* digits, int precision, int x)
    {
        int n = precision;
        while (n > 1 && digits[n - 1] == '0')
            --n;
        char* p = buffer;
        if (negative)
            *p++ = '-';
        if (x < -4 || x >= precision)
        {
            *p++ = digits[0];
            if (n > 1)
            {
                *p++ = '.';
                memcpy(p, digits + 1, (size_t)(n - 1));
                p += n - 1;
            }
            *p++ = 'e';
            *p++ = x < 0 ? '-' : '+';
            int e = x < 0 ? -x : x;
            if (e < 10)
                *p++ = '0';
            p += WriteUnsigned(p, (uint64_t)e);
        }
        else if (x >= 0)
        {
            memcpy(p, digits, (size_t)(x + 1));
            p += x + 1;
            if (n > x + 1)
            {
                *p++ = '.';
                memcpy(p, digits + x + 1, (size_t)(n - x - 1));
                p += n - x - 1;
            }
        }
        else
        {
            *p++ = '0';
            *p++ = '.';
            for (int i = -1; i > x; --i)
                *p++ = '0';
            memcpy(p, digits, (size_t)n);
            p += n;
        }
        *p = 0;
        return (int)(p - buffer);
    }

    // Rounds |value| to precision significant digits in extended precision.
    // The one rounding of the scaling step errs by at most y * 2^-64 (below
    // 1e-4 for y < 10^15), so the answer is exact unless the scaled value lies
    // that close to a rounding midpoint, where the caller falls back.
    static bool ScaledDigits(double magnitude, int precision, char* digits, int* out_exponent)
    {
        // floor(log10(magnitude)) from the binary exponent, possibly one too
        // low; the loop below corrects it. Subnormals are left to printf.
        uint64_t bits;
        memcpy(&bits, &magnitude, sizeof(bits));
        int binary_exponent = (int)((bits >> 52) & 0x7FF);
        if (binary_exponent == 0)
            return false;
        int e = ((binary_exponent - 1023) * 78913) >> 18;   // 78913 / 2^18 ~ log10(2)
        long double y = 0;
        for (int attempt = 0;; ++attempt)
        {
            if (attempt == 4)
                return false;
            int k = precision - 1 - e;
            if (k > MAX_EXACT_POW10L || k < -MAX_EXACT_POW10L)
                return false;
            y = k >= 0 ? (long double)magnitude * POW10L[k] : (long double)magnitude / POW10L[-k];
            if (y < POW10L[precision - 1])
                --e;
            else if (y >= POW10L[precision])
                ++e;
            else
                break;
        }
        // y < 10^15 < 2^63: the conversion truncates, which is the floor here.
        uint64_t whole = (uint64_t)y;
        long double fraction = y - (long double)whole;
        if (fraction > 0.5L - 1e-3L && fraction < 0.5L + 1e-3L)
            return false;
        uint64_t d = whole + (fraction > 0.5L ? 1 : 0);
        if (d == (uint64_t)POW10[precision])
        {
            d = (uint64_t)POW10[precision - 1];
            ++e;
        }
        WriteUnsigned(digits, d);
        *out_exponent = e;
        return true;
    }

    int FormatNumber(char* buffer, double value, int precision)
    {
        QE_ASSERT(1 <= precision && precision <= 16);
        double magnitude = fabs(value);

        // Integers of at most precision digits print as themselves.
        if (magnitude < POW10[precision] && value == (double)(int64_t)value)
        {
            char* p = buffer;
            if (signbit(value))
                *p++ = '-';
            p += WriteUnsigned(p, (uint64_t)magnitude);
            *p = 0;
            return (int)(p - buffer);
        }

        if (precision <= 15 && isfinite(value))
        {
            char digits[20];
            int exponent;
            if (ScaledDigits(magnitude, precision, digits, &exponent))
                return LayOutG(buffer, signbit(value) != 0, digits, precision, exponent);
        }
        return snprintf(buffer, FPCONV_G_FMT_BUFSIZE, "%.*g", precision, value);
    }

    // ---------------------------------------------------------------------
    // Parsing

    static inline bool IsDigit(char c)
    {
        return c >= '0' && c <= '9';
    }

    // Bytes strtod may read within one number: signs, digits, letters (hex
    // digits, exponents, "inf", "infinity", "nan"), the point, and the
    // parentheses, letters and underscores of "nan(...)".
    static inline bool IsNumberByte(char c)
    {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '.' || c == '+' || c == '-' || c == '_' || c == '(' || c == ')';
    }

    // Plain decimals (-?digits(.digits)?([eE][+-]?digits)?) with at most 19
    // significant digits, a significand up to 2^53 and a decimal exponent
    // within +-22 come out of one exact multiplication or division, which
    // rounds exactly as strtod does. 0 when the text is anything else.
    static size_t ParseDecimal(const char* text, const char* end, double* out_value)
    {
        const char* p = text;
        bool negative = false;
        if (p < end && *p == '-')
        {
            negative = true;
            ++p;
        }
        uint64_t mantissa = 0;
        int significant = 0;
        int exponent = 0;
        const char* digits = p;
        while (p < end && IsDigit(*p))
        {
            if (mantissa != 0 || *p != '0')
            {
                if (++significant > 19)
                    return 0;
                mantissa = mantissa * 10 + (uint64_t)(*p - '0');
            }
            ++p;
        }
        if (p == digits)
            return 0;
        if (p < end && *p == '.')
        {
            ++p;
            const char* fraction = p;
            while (p < end && IsDigit(*p))
            {
                if (mantissa != 0 || *p != '0')
                {
                    if (++significant > 19)
                        return 0;
                    mantissa = mantissa * 10 + (uint64_t)(*p - '0');
                }
                --exponent;
                ++p;
            }
            if (p == fraction)
                return 0;
        }
        if (p < end && (*p == 'e' || *p == 'E'))
        {
            ++p;
            bool exponent_negative = false;
            if (p < end && (*p == '+' || *p == '-'))
                exponent_negative = *p++ == '-';
            const char* exponent_digits = p;
            int written = 0;
            while (p < end && IsDigit(*p))
            {
                if (p - exponent_digits >= 5)
                    return 0;
                written = written * 10 + (*p - '0');
                ++p;
            }
            if (p == exponent_digits)
                return 0;
            exponent += exponent_negative ? -written : written;
        }
        // Whatever strtod might read further (hexadecimal, "nan(", a second
        // point) is left to strtod itself.
        if (p < end && ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || IsDigit(*p) || *p == '.'))
            return 0;
        if (mantissa > ((uint64_t)1 << 53))
            return 0;

        double value;
        if (mantissa == 0)
            value = 0.0;
        else if (exponent >= 0 && exponent <= 22)
            value = (double)mantissa * POW10[exponent];
        else if (exponent < 0 && exponent >= -22)
            value = (double)mantissa / POW10[-exponent];
        else
            return 0;
        *out_value = negative ? -value : value;
        return (size_t)(p - text);
    }

    size_t ParseNumber(const char* text, const char* end, double* out_value)
    {
        size_t consumed = ParseDecimal(text, end, out_value);
        if (consumed > 0)
            return consumed;

        // strtod needs a terminated copy of every byte it might read.
        const char* span_end = text;
        while (span_end < end && IsNumberByte(*span_end))
            ++span_end;
        size_t span = (size_t)(span_end - text);
        if (span == 0)
            return 0;
        char local[64];
        char* copy = local;
        if (span >= sizeof(local))
        {
            copy = (char*)malloc(span + 1);
            if (copy == 0)
            {
                fputs("Out of memory\n", stderr);
                exit(-1);
            }
        }
        memcpy(copy, text, span);
        copy[span] = 0;
        char* stop = copy;
        double value = strtod(copy, &stop);
        consumed = (size_t)(stop - copy);
        if (copy != local)
            free(copy);
        if (consumed > 0)
            *out_value = value;
        return consumed;
    }
}
