#pragma once
// Number text of the JSON codec: parsing as the C library's strtod does and
// writing as printf's %.<precision>g does, with exact fast paths for the
// common cases (short decimals when parsing; integers and numbers whose
// rounding is unambiguous when writing). Results are identical to the C
// library's in every case; the C library is used whenever a fast path cannot
// prove its answer.
//
// Parsing is bounded by an end pointer: the text needs no terminating zero.
#include <stddef.h>

namespace qeJsonCodec
{
    const int FPCONV_G_FMT_BUFSIZE = 32;    // room FormatNumber may use, the zero included

    // Writes value as %.<precision>g into buffer (FPCONV_G_FMT_BUFSIZE bytes); the length.
    // Asserts "1 <= precision && precision <= 16".
    int FormatNumber(char* buffer, double value, int precision);

    // Parses the number strtod would read at text (never past end); the bytes it
    // consumed, 0 when strtod would read nothing.
    size_t ParseNumber(const char* text, const char* end, double* out_value);
}
