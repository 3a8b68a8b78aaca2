#pragma once
// URIs as fixed-size parts, and percent-encoding for URL paths. A text that
// does not look like a URI is a path under the scheme "file". A part longer
// than its field is cut, and Parse says so: whoever sends or opens what the
// URI names must refuse a cut one (it would name another host or path).
#include <stdint.h>

namespace qeURI
{
    enum Result
    {
        RESULT_OK        = 0,
        RESULT_TOO_SMALL = 1,   // Encode: the destination is too small
        RESULT_CUT       = 2,   // Parse: a part did not fit its field and was cut
    };

    // Every text is terminated and cut to its field's size.
    struct Parts
    {
        char    m_Scheme[8];     // "file" when the text has no scheme
        char    m_Location[64];  // host[:port], between "//" and the next '/'
        char    m_Hostname[64];  // the location without ":port"
        int32_t m_Port;          // from the location, else 80 (http, ws), 443 (https, wss), else -1
        char    m_Path[2048];    // the rest
    };

    Result Parse(const char* uri, Parts* parts);                                          // fills parts; RESULT_CUT when a part was cut
    Result Encode(const char* src, char* dst, int32_t dst_len, uint32_t* bytes_needed);   // percent-encodes; dst may be null to size only
    void   Decode(const char* src, char* dst);                                            // percent-decodes ('+' -> ' '); dst may be src

    bool operator==(const Parts& a, const Parts& b);   // ports and every text equal
    bool operator!=(const Parts& a, const Parts& b);   // !(a == b)
}
