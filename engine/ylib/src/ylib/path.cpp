/*
 * Path cleaning over caller-supplied buffers, with one template core serving both 8-bit and 16-bit
 * characters. Join and Dirname build their text in a stack scratch buffer and rely on the same
 * core to fold separators, so their results follow the rules of Normalize. No state is kept
 * between calls and nothing is allocated.
 */
#include "ylib/path.h"
#include "ylib/dstrings.h"
#include <qesdk/ylib/assert.h>

#include <string.h>

namespace qePath
{
    // Scratch size of Join and Dirname: longer inputs are cut to 1023 characters.
    static const uint32_t SCRATCH_SIZE = 1024;

    template <typename C>
    static inline bool IsSeparator(C c)
    {
        return c == (C)'/' || c == (C)'\\';
    }

    // Produces at most out_size characters, then gives up the last one to the
    // terminator when they fill the output, so nothing lands past out[out_size - 1].
    template <typename C>
    static uint32_t NormalizeT(const C* path, C* out, uint32_t out_size)
    {
        // A size of 0 would make out_size - 1 wrap round and leave no place for the terminator.
        QE_ASSERT(out_size > 0);
        uint32_t count = 0;
        while (*path && count < out_size)
        {
            if (IsSeparator(*path))
            {
                out[count++] = (C)'/';
                while (IsSeparator(*path))
                    ++path;
            }
            else
            {
                out[count++] = *path++;
            }
        }
        // A lone "/" is kept as the root. Dropping the slash before the cut matters: "ab//" into 3
        // characters fills a, b, / and still ends as "ab".
        if (count > 1 && out[count - 1] == (C)'/')
            --count;
        if (count > out_size - 1)
            count = out_size - 1;
        out[count] = 0;
        return count;
    }

    void Normalize(const char* path, char* out, uint32_t out_size)
    {
        NormalizeT(path, out, out_size);
    }

    void NormalizeWide(const char16_t* path, char16_t* out, uint32_t out_size)
    {
        NormalizeT(path, out, out_size);
    }

    uint32_t Join(const char* base, const char* path, char* out, uint32_t out_size)
    {
        // Without this case an empty base would put a '/' in front and turn a relative path into a
        // rooted one.
        if (base[0] == 0)
            return NormalizeT(path, out, out_size);
        char scratch[SCRATCH_SIZE];
        qeStrCopy(scratch, base, sizeof(scratch));
        // A doubled separator does no harm here: "a/" and "/b" give "a///b", which normalises to
        // "a/b".
        qeStrAppend(scratch, "/", sizeof(scratch));
        qeStrAppend(scratch, path, sizeof(scratch));
        return NormalizeT(scratch, out, out_size);
    }

    void Dirname(const char* path, char* out, uint32_t out_size)
    {
        char scratch[SCRATCH_SIZE];
        NormalizeT(path, scratch, sizeof(scratch));
        // "." has no '/' and would otherwise become empty; it stays "." instead.
        if (strcmp(scratch, ".") != 0)
        {
            char* last = strrchr(scratch, '/');
            if (last == 0)
                scratch[0] = 0;
            else if (last != scratch)
                *last = 0;
            // else: the only '/' leads the text, which stays as it is
        }
        qeStrCopy(out, scratch, out_size);
    }

    template <typename C>
    static const C* SkipSlashesT(const C* path)
    {
        // The terminator is no separator, so the walk ends there at the latest and the result
        // points into the caller's text.
        while (IsSeparator(*path))
            ++path;
        return path;
    }

    const char* SkipSlashes(const char* path)
    {
        return SkipSlashesT(path);
    }

    const char16_t* SkipSlashesWide(const char16_t* path)
    {
        return SkipSlashesT(path);
    }
}
