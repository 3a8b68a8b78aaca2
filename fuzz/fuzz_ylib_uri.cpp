// Parses, encodes and decodes arbitrary bytes as URI text.
#include "ylib/uri.h"

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "quiet_log.h"

static void Check(bool condition)
{
    if (!condition)
        abort();
}

static bool Terminated(const char* field, size_t size)
{
    return strnlen(field, size) < size;
}

// Plain restatement of the decoding rules, to compare against.
static std::string ReferenceDecode(const char* s)
{
    std::string out;
    for (; *s; )
    {
        if (s[0] == '%' && isxdigit((unsigned char)s[1]) && isxdigit((unsigned char)s[2]))
        {
            char hex[3] = {s[1], s[2], 0};
            out += (char)strtol(hex, 0, 16);
            s += 3;
        }
        else
        {
            out += *s == '+' ? ' ' : *s;
            ++s;
        }
    }
    return out;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    const char* src = text.c_str(); // stops at the first NUL of the input
    size_t length = strlen(src);

    qeURI::Parts parts;
    memset(&parts, 0xAA, sizeof(parts));
    qeURI::Result parsed = qeURI::Parse(src, &parts);
    Check(parsed == qeURI::RESULT_OK || parsed == qeURI::RESULT_CUT);
    // Nothing is cut from a text that fits every field whole.
    if (length < sizeof(parts.m_Scheme))
        Check(parsed == qeURI::RESULT_OK);
    Check(Terminated(parts.m_Scheme, sizeof(parts.m_Scheme)));
    Check(Terminated(parts.m_Location, sizeof(parts.m_Location)));
    Check(Terminated(parts.m_Hostname, sizeof(parts.m_Hostname)));
    Check(Terminated(parts.m_Path, sizeof(parts.m_Path)));
    Check(strlen(parts.m_Hostname) <= strlen(parts.m_Location));

    // Encode: the reported size is exactly what is needed.
    uint32_t needed = 0;
    Check(qeURI::Encode(src, 0, 0, &needed) == qeURI::RESULT_OK);
    Check(needed >= length + 1 && needed <= 3 * length + 1);
    std::vector<char> exact(needed);
    uint32_t again = 0;
    Check(qeURI::Encode(src, exact.data(), (int32_t)needed, &again) == qeURI::RESULT_OK);
    Check(again == needed && strlen(exact.data()) + 1 == needed);
    if (needed > 1)
    {
        std::vector<char> small(needed - 1);
        uint32_t untouched = 12345;
        Check(qeURI::Encode(src, small.data(), (int32_t)small.size(), &untouched) == qeURI::RESULT_TOO_SMALL);
        Check(untouched == 12345);
        Check(strlen(small.data()) < small.size());
        Check(memcmp(small.data(), exact.data(), strlen(small.data())) == 0);
    }

    // Decoding an encoded text gives the text back.
    std::vector<char> round_trip(needed);
    qeURI::Decode(exact.data(), round_trip.data());
    Check(strcmp(round_trip.data(), src) == 0);

    // Decode into a buffer exactly as long as the source, and in place.
    std::string expected = ReferenceDecode(src);
    Check(expected.size() <= length);
    std::vector<char> decoded(length + 1);
    qeURI::Decode(src, decoded.data());
    Check(memcmp(decoded.data(), expected.data(), expected.size()) == 0 && decoded[expected.size()] == 0);
    std::vector<char> in_place(src, src + length + 1);
    qeURI::Decode(in_place.data(), in_place.data());
    Check(memcmp(in_place.data(), expected.data(), expected.size()) == 0 && in_place[expected.size()] == 0);
    return 0;
}
