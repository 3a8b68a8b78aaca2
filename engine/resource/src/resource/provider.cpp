// The provider type registry, mount records and canonical resource paths.
#include <qesdk/resource/provider.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "resource/providers/provider_private.h"

// Validation texts name the field, as the registration's documented assertions do.
#define QE_PROVIDER_REQUIRE(condition, text) ((condition) ? (void)0 : qeAssert::Fail(text, __FILE__, __LINE__))

namespace qeResource
{
    // Head of the registry, newest first. Constant-initialised, so static
    // initialisers in any order may register.
    static ProviderType* g_ProviderTypes = 0;

    // The built-in types register from static initialisers in their own files.
    // Naming their records here keeps the linker from dropping those files out
    // of the static library whenever the registry itself is linked.
    [[maybe_unused]] __attribute__((used)) static ProviderType* const g_BuiltinProviderTypes[] = {
        &g_ArchiveProviderType,
        &g_FileProviderType,
        &g_HttpProviderType,
        &g_ZipProviderType,
    };

    // Clears and fills the caller's record, then links the record itself into the registry, so it
    // must stay alive as long as it can be found there. It must not already be linked: the memset
    // would wipe its m_Next and cut off the types behind it. The Register...Provider functions
    // below test IsLinked first for that reason.
    void RegisterProviderType(ProviderType* type, const char* name, FProviderSetup setup,
                              FProviderInitialize initialize, FProviderFinalize finalize)
    {
        // Clearing first makes each callback that setup leaves out read as null, which the code
        // below takes as "not provided". Setup has to run after this, or its values would be lost.
        memset(type, 0, sizeof(*type));
        type->m_NameHash = qeHashString64(name);
        type->m_Initialize = initialize;
        type->m_Finalize = finalize;
        setup(type);

        // Checked only now because setup supplies these callbacks. The five required ones are
        // later called without a null test; m_CanMount, m_GetManifest, m_WriteFile, m_Initialize
        // and m_Finalize may stay null, and their callers test for it.
        QE_PROVIDER_REQUIRE(type->m_NameHash != 0, "m_NameHash != 0");
        QE_PROVIDER_REQUIRE(type->m_Mount != 0, "m_Mount != 0");
        QE_PROVIDER_REQUIRE(type->m_Unmount != 0, "m_Unmount != 0");
        QE_PROVIDER_REQUIRE(type->m_GetFileSize != 0, "m_GetFileSize != 0");
        QE_PROVIDER_REQUIRE(type->m_ReadFile != 0, "m_ReadFile != 0");
        QE_PROVIDER_REQUIRE(type->m_ReadFilePartial != 0, "m_ReadFilePartial != 0");

        type->m_Next = g_ProviderTypes;
        g_ProviderTypes = type;
    }

    // Compares record addresses, not name hashes, so a different record registered under the same
    // name does not count as linked.
    static bool IsLinked(const ProviderType* type)
    {
        for (const ProviderType* t = g_ProviderTypes; t; t = t->m_Next)
        {
            if (t == type)
                return true;
        }
        return false;
    }

    // The engine's registration list names the built-in types explicitly.
    // Their static initialisers have usually linked them already; linking a
    // record a second time would make it point at itself.
    void RegisterArchiveProvider()
    {
        if (!IsLinked(&g_ArchiveProviderType))
            RegisterProviderType(&g_ArchiveProviderType, "archive", SetupArchiveProviderType, 0, 0);
    }

    void RegisterFileProvider()
    {
        if (!IsLinked(&g_FileProviderType))
            RegisterProviderType(&g_FileProviderType, "file", SetupFileProviderType, 0, 0);
    }

    void RegisterHttpProvider()
    {
        if (!IsLinked(&g_HttpProviderType))
            RegisterProviderType(&g_HttpProviderType, "http", SetupHttpProviderType, InitializeHttpProvider, FinalizeHttpProvider);
    }

    void RegisterZipProvider()
    {
        if (!IsLinked(&g_ZipProviderType))
            RegisterProviderType(&g_ZipProviderType, "zip", SetupZipProviderType, 0, 0);
    }

    // Drops only the head: no finalizer runs and the records keep their contents.
    // FinalizeProviders walks this list, so it has to be called before. A built-in type can be
    // registered again afterwards, since IsLinked no longer finds it.
    void ClearProviderTypes()
    {
        g_ProviderTypes = 0;
    }

    // The search runs newest first, so of two types with the same name hash the one registered
    // last is returned. Null when none matches.
    ProviderType* FindProviderType(uint64_t name_hash)
    {
        for (ProviderType* type = g_ProviderTypes; type; type = type->m_Next)
        {
            if (type->m_NameHash == name_hash)
                return type;
        }
        return 0;
    }

    // Walks newest first and stops at the first failure. With A, B and C registered in that order,
    // C runs first; if B then fails, C stays initialised and A is never called.
    ProviderResult InitializeProviders(InitializeParams* params)
    {
        for (ProviderType* type = g_ProviderTypes; type; type = type->m_Next)
        {
            if (!type->m_Initialize)
                continue;
            ProviderResult result = type->m_Initialize(params, type);
            if (result != PROVIDER_RESULT_OK)
            {
                qeLogError("Failed to initialize file provider type: %s", qeHashReverseSafe64(type->m_NameHash));
                return result;
            }
        }
        return PROVIDER_RESULT_OK;
    }

    // Uses the same newest-first order as InitializeProviders, not the reverse. A failure ends the
    // walk, leaving the types behind it unfinalized.
    ProviderResult FinalizeProviders(FinalizeParams* params)
    {
        for (ProviderType* type = g_ProviderTypes; type; type = type->m_Next)
        {
            if (!type->m_Finalize)
                continue;
            ProviderResult result = type->m_Finalize(params, type);
            if (result != PROVIDER_RESULT_OK)
            {
                qeLogError("Failed to finalize file provider type: %s", qeHashReverseSafe64(type->m_NameHash));
                return result;
            }
        }
        return PROVIDER_RESULT_OK;
    }

    // A type without m_CanMount answers false, so it can be mounted only with the check turned off
    // or through CreateMountFromProviderData.
    bool CanMount(ProviderType* type, const qeURI::Parts* uri)
    {
        return type->m_CanMount ? type->m_CanMount(uri) : false;
    }

    // On any failure *out_archive is null. On success the archive keeps a pointer to the type,
    // whose record must outlive it, and holds the provider's data until UnmountArchive hands it
    // back.
    ProviderResult CreateMount(ProviderType* type, const qeURI::Parts* uri, void* base, Archive** out_archive, bool check_can_mount)
    {
        *out_archive = 0;
        if (check_can_mount && !CanMount(type, uri))
            return PROVIDER_RESULT_NOT_SUPPORTED;

        void* data = 0;
        ProviderResult result = type->m_Mount(uri, base, &data);
        if (result != PROVIDER_RESULT_OK)
            return result;

        // Allocated only after the mount succeeded, so the early returns above have nothing to
        // free.
        Archive* archive = (Archive*)calloc(1, sizeof(Archive));
        archive->m_Type = type;
        archive->m_Data = data;
        archive->m_Uri = *uri;
        *out_archive = archive;
        return PROVIDER_RESULT_OK;
    }

    ProviderResult CreateMount(ProviderType* type, const qeURI::Parts* uri, void* base, Archive** out_archive)
    {
        return CreateMount(type, uri, base, out_archive, true);
    }

    // Wraps data that already exists, calling neither m_CanMount nor m_Mount. The URI stays
    // zeroed. UnmountArchive will pass the data to the type's m_Unmount, so it must be of the kind
    // that callback expects.
    ProviderResult CreateMountFromProviderData(ProviderType* type, void* data, Archive** out_archive)
    {
        Archive* archive = (Archive*)calloc(1, sizeof(Archive));
        archive->m_Type = type;
        archive->m_Data = data;
        *out_archive = archive;
        return PROVIDER_RESULT_OK;
    }

    // The record is freed whatever m_Unmount returns, so the archive pointer is invalid even after
    // a failure and the call cannot be retried.
    ProviderResult UnmountArchive(Archive* archive)
    {
        ProviderResult result = archive->m_Type->m_Unmount(archive->m_Data);
        free(archive);
        return result;
    }

    void GetArchiveUri(Archive* archive, qeURI::Parts* out_uri)
    {
        *out_uri = archive->m_Uri;
    }

    // When the type has no manifest callback, *out_manifest is left untouched.
    ProviderResult GetArchiveManifest(Archive* archive, HManifest* out_manifest)
    {
        if (!archive->m_Type->m_GetManifest)
            return PROVIDER_RESULT_NOT_SUPPORTED;
        return archive->m_Type->m_GetManifest(archive->m_Data, out_manifest);
    }

    // Hash and path are both forwarded, with no check here that they belong together; the caller
    // must pass a matching pair.
    ProviderResult GetArchiveFileSize(Archive* archive, uint64_t path_hash, const char* path, uint32_t* out_size)
    {
        return archive->m_Type->m_GetFileSize(archive->m_Data, path_hash, path, out_size);
    }

    ProviderResult ReadArchiveFile(Archive* archive, uint64_t path_hash, const char* path, uint8_t* buffer, uint32_t buffer_size)
    {
        return archive->m_Type->m_ReadFile(archive->m_Data, path_hash, path, buffer, buffer_size);
    }

    ProviderResult ReadArchiveFilePartial(Archive* archive, uint64_t path_hash, const char* path, uint32_t offset, uint32_t size,
                                          uint8_t* buffer, uint32_t* out_bytes_read)
    {
        return archive->m_Type->m_ReadFilePartial(archive->m_Data, path_hash, path, offset, size, buffer, out_bytes_read);
    }

    ProviderResult WriteArchiveFile(Archive* archive, const char* path, const uint8_t* buffer, uint32_t size)
    {
        if (!archive->m_Type->m_WriteFile)
        {
            qeLogError("Archive type '%s' doesn't support writing files", qeHashReverseSafe64(archive->m_Type->m_NameHash));
            return PROVIDER_RESULT_NOT_SUPPORTED;
        }
        return archive->m_Type->m_WriteFile(archive->m_Data, path, buffer, size);
    }

    // Collapses every run of '/' in place; returns the new length.
    static uint32_t CollapseSlashes(char* text)
    {
        // The write position never overtakes the read position, so one buffer is enough.
        // "a//b///c" becomes "a/b/c" and returns 5; a single leading or trailing slash is kept.
        char* out = text;
        char previous = 0;
        for (const char* in = text; *in; ++in)
        {
            if (*in == '/' && previous == '/')
                continue;
            previous = *in;
            *out++ = *in;
        }
        *out = 0;
        return (uint32_t)(out - text);
    }

    // Base "/assets" and path "/gui//a.png" give "/assets/gui/a.png", length 17. The cut comes
    // before slashes collapse: with an empty base, "a//bc" and capacity 6, "/a//bc" is cut to
    // "/a//b" and ends as "/a/b", though "/a/bc" would have fitted. The return value is the final
    // length, so it does not reveal a cut.
    uint32_t GetCanonicalPathFromBase(const char* base, const char* path, char* out, uint32_t capacity)
    {
        if (!out || capacity == 0)
            return 0;
        // snprintf cuts an over-long text to the capacity and terminates it.
        snprintf(out, capacity, "%s/%s", base, path);
        return CollapseSlashes(out);
    }

    // The empty base puts a slash in front, so "gui/a.png" and "/gui/a.png" both become
    // "/gui/a.png".
    uint32_t GetCanonicalPath(const char* path, char* out, uint32_t capacity)
    {
        return GetCanonicalPathFromBase("", path, out, capacity);
    }
}
