#pragma once
// Pieces of the system services shared by its source files and reached by
// its tests; not part of the library's interface.
#include <stdint.h>

namespace qeSys
{
    // Turns a POSIX locale name ("pt_BR.UTF-8", "sr_RS@latin") into the
    // language[-Script][-TERRITORY] form ("pt-BR", "sr-Latn-RS"). False for
    // null, empty, "C" and "POSIX" locales and for names without a language.
    bool PosixLocaleToTag(const char* posix_locale, char* out, uint32_t out_size);

    // The locale text the user runs with: the first non-empty of LC_ALL,
    // LC_MESSAGES and LANG converted by PosixLocaleToTag; "en-US" otherwise.
    void GetUserLocaleTag(char* out, uint32_t out_size);

    // Finds KEY=value in the text of an os-release file and copies the value
    // (quotes and backslash escapes removed, cut to out_size - 1). False when
    // the key is absent.
    bool FindOsReleaseValue(const char* text, const char* key, char* out, uint32_t out_size);
}
