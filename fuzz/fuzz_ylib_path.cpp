// Normalises, joins and cuts arbitrary paths into small outputs.
// Input: one byte of output size, one byte where base and path split, then the text.
#include "ylib/path.h"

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

// Plain restatement of the normalisation rules, to compare against.
static std::string ReferenceNormalize(const std::string& path, size_t out_size)
{
    std::string folded;
    for (size_t i = 0; i < path.size() && path[i]; ++i)
    {
        bool separator = path[i] == '/' || path[i] == '\\';
        if (separator && !folded.empty() && folded.back() == '/' && (path[i - 1] == '/' || path[i - 1] == '\\'))
            continue;
        folded += separator ? '/' : path[i];
    }
    if (folded.size() > out_size)
        folded.resize(out_size);
    if (folded.size() > 1 && folded.back() == '/')
        folded.pop_back();
    if (folded.size() > out_size - 1)
        folded.resize(out_size - 1);
    return folded;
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
    if (size < 2)
        return 0;
    uint32_t out_size = 1 + data[0] % 64;
    std::string text((const char*)data + 2, size - 2);
    text = text.c_str(); // up to the first NUL
    size_t split = text.empty() ? 0 : data[1] % (text.size() + 1);
    std::string base = text.substr(0, split);
    std::string path = text.substr(split);

    // Outputs of exactly out_size bytes on the heap: AddressSanitizer reports any overrun.
    std::vector<char> out(out_size);
    qePath::Normalize(text.c_str(), out.data(), out_size);
    Check(ReferenceNormalize(text, out_size) == out.data());

    std::vector<char16_t> wide_in(text.begin(), text.end());
    wide_in.push_back(0);
    for (char16_t& c : wide_in)
        c = (char16_t)(unsigned char)c;
    std::vector<char16_t> wide_out(out_size);
    qePath::NormalizeWide(wide_in.data(), wide_out.data(), out_size);
    std::string narrowed;
    for (size_t i = 0; wide_out[i]; ++i)
        narrowed += (char)wide_out[i];
    Check(narrowed == out.data());

    std::vector<char> joined(out_size);
    uint32_t length = qePath::Join(base.c_str(), path.c_str(), joined.data(), out_size);
    Check(length == strlen(joined.data()) && length < out_size);
    Check(!strstr(joined.data(), "//") && !strchr(joined.data(), '\\'));

    std::vector<char> dir(out_size);
    qePath::Dirname(text.c_str(), dir.data(), out_size);
    Check(strlen(dir.data()) < out_size);
    qePath::Dirname(text.c_str(), 0, 0); // nothing written

    const char* rest = qePath::SkipSlashes(text.c_str());
    Check(*rest != '/' && *rest != '\\');
    return 0;
}
