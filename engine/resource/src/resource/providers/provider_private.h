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
    extern ProviderType g_HttpProviderType;      // "http": files of a web server, through the HTTP client
    extern ProviderType g_ZipProviderType;       // "zip": members of a zip archive and the resources its manifest lists

    void SetupArchiveProviderType(ProviderType* type);   // fills the "archive" functions
    void SetupFileProviderType(ProviderType* type);      // fills the "file" functions
    void SetupHttpProviderType(ProviderType* type);      // fills the "http" functions
    void SetupZipProviderType(ProviderType* type);       // fills the "zip" functions
    ProviderResult MountZipFromMemory(const void* buffer, uint64_t size, void** out_data); // "zip" provider data over a zip in memory that outlives it
    bool           ParseHttpContentRange(const char* value, int64_t* first, int64_t* last, int64_t* size); // "bytes first-last/size" (size -1 for "*")
    ProviderResult InitializeHttpProvider(InitializeParams* params, ProviderType* type); // keeps the HTTP cache
    ProviderResult FinalizeHttpProvider(FinalizeParams* params, ProviderType* type);     // forgets it
}
