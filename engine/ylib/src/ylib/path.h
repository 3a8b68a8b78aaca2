#pragma once
// Path texts: separators folded to '/', runs of separators collapsed, joined
// and cut to a directory. Output never exceeds the size given; a path longer
// than its output is cut to fit.
#include <stdint.h>

namespace qePath
{
    void     Normalize(const char* path, char* out, uint32_t out_size);           // '/' and '\' runs -> one '/', trailing '/' dropped (asserts out_size > 0)
    void     NormalizeWide(const char16_t* path, char16_t* out, uint32_t out_size); // Normalize over 16-bit characters (out_size in characters)
    uint32_t Join(const char* base, const char* path, char* out, uint32_t out_size); // normalised base + '/' + path; returns the result's length
    void     Dirname(const char* path, char* out, uint32_t out_size);             // the normalised path up to its last '/' ("" without one, "/a" stays)
    const char*     SkipSlashes(const char* path);                                // first character that is neither '/' nor '\'
    const char16_t* SkipSlashesWide(const char16_t* path);                        // SkipSlashes over 16-bit characters
}
