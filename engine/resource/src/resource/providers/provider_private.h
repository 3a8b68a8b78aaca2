#pragma once
// The built-in provider types of this library. Their records register
// themselves from static initialisers; the registry names them so that the
// linker keeps their files, and tests use the setup functions to register the
// types again after emptying the registry.
#include <qesdk/resource/provider.h>

namespace qeResource
{
    extern ProviderType g_ArchiveProviderType;   // "archive": index, data file and manifest
    extern ProviderType g_FileProviderType;      // "file": plain files under a folder

    void SetupArchiveProviderType(ProviderType* type);   // fills the "archive" functions
    void SetupFileProviderType(ProviderType* type);      // fills the "file" functions
}
