// The "archive" provider type.
#include <qesdk/resource/manifest.h>
#include <qesdk/resource/provider_archive.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/sys.h>

#include <stdio.h>
#include <string.h>

#include "manifest_ydf.h"
#include "resource/providers/provider_private.h"

namespace qeResource
{
    // The leading dot belongs to the constant: ArchiveMount compares it with what strrchr returns,
    // which starts at the dot.
    static const char MANIFEST_SUFFIX[] = ".qeanifest";

    // A resource the mount can serve: its manifest entry and its index entry.
    struct EntryInfo
    {
        // Both pointers are borrowed from the context's manifest and index, so an EntryInfo must
        // not outlive either of them.
        const qeResourceYDF::ResourceEntry* m_ManifestEntry;   // in the manifest's data message
        const EntryData*                    m_ArchiveEntry;    // in the index's entry table
    };

    // State of one mount, built by ArchiveMount or MountArchiveFromMemory and handed out as void*;
    // the mounted-data callbacks below cast it back. The entry map points into the manifest and
    // the index, so it is built after both are loaded, and neither may be replaced while the mount
    // is in use.
    struct ArchiveProviderContext
    {
        qeURI::Parts                    m_Uri;            // manifest extension cut from the path; zero in memory
        HManifest                       m_Manifest;       // owned
        HArchiveIndexContainer          m_ArchiveIndex;   // owned; the manifest points at it too
        // Keyed by the same hash the callbacks receive as path_hash, so a read needs no path text.
        qeHashTable<uint64_t, EntryInfo> m_EntryMap;      // url_hash -> entry
    };

    // Also runs on half-built contexts when a mount fails, which is why both mount functions set
    // the two handles to 0 before the first step that can fail. The index is freed through the
    // context's own handle, although the manifest refers to it too.
    static void DeleteContext(ArchiveProviderContext* context)
    {
        DeleteManifest(context->m_Manifest);
        DeleteArchive(&context->m_ArchiveIndex);
        delete context;
    }

    // Joins the manifest's resources with the index entries that hold their
    // content. Resources whose content is not in the index (excluded from the
    // archive) are left out, and so read as missing.
    static void BuildEntryMap(ArchiveProviderContext* context)
    {
        const qeYDF::Repeated<qeResourceYDF::ResourceEntry>& resources = context->m_Manifest->m_YDFData->m_Resources;
        uint32_t count = resources.m_Count;
        // Two thirds of the entry count, multiplied in 64 bits so that a huge count cannot wrap. 9
        // resources give 6; a single one gives 2 / 3 = 0, which the next line raises to 1.
        uint32_t table_size = (uint32_t)(((uint64_t)count * 2) / 3);
        // The capacity is the full resource count: the loop puts at most one entry per resource,
        // so the map cannot outgrow it.
        context->m_EntryMap.SetCapacity(table_size ? table_size : 1, count ? count : 1);

        uint32_t hash_len = GetResourceHashLength(context->m_Manifest);
        // Returning here leaves the map empty but does not fail the mount: later lookups answer
        // "not found", and this log line is what tells why.
        if (hash_len == 0)
        {
            qeLogError("Archive manifest has an unsupported resource hash algorithm (%d); no resource can be read",
                       (int)context->m_Manifest->m_YDFData->m_Header.m_ResourceHashAlgorithm);
            return;
        }
        for (uint32_t i = 0; i < count; ++i)
        {
            const qeResourceYDF::ResourceEntry* resource = &resources.m_Elements[i];
            // A digest shorter than the algorithm's length cannot be looked up
            // without reading past it.
            if (resource->m_Hash.m_Data.m_Count < hash_len)
                continue;
            const EntryData* entry = 0;
            // The content digest links the two files: the manifest gives a resource's digest, and
            // the index is searched by it. Only the first hash_len bytes are used, even when the
            // stored digest is longer.
            if (FindArchiveEntry(context->m_ArchiveIndex, resource->m_Hash.m_Data.m_Data, hash_len, &entry) != ARCHIVE_RESULT_OK)
                continue;
            EntryInfo info = {resource, entry};
            context->m_EntryMap.Put(resource->m_UrlHash, info);
        }
    }

    // Resolves "<location><path><extension>" for reading; false (logged) when it cannot be.
    static bool ResolveArchivePath(const qeURI::Parts* uri, const char* extension, char* out, uint32_t capacity)
    {
        char path[ARCHIVE_MAX_PATH];
        // snprintf returns the length the full text needs, so a result equal to the buffer size
        // already means a cut path, as the terminator takes one byte. The length test comes first
        // so that a cut path is never resolved.
        int length = snprintf(path, sizeof(path), "%s%s%s", uri->m_Location, uri->m_Path, extension);
        if (length < 0 || (uint32_t)length >= sizeof(path) ||
            qeSys::ResolveResourcePath(out, capacity, path) != qeSys::RESULT_OK)
        {
            qeLogError("File doesn\u2019t exist or can\u2019t be read: %s", path);
            return false;
        }
        return true;
    }

    // Expects a URI whose manifest extension is already cut: "/game" leads to "/game.arci" and
    // "/game.arcd". Both paths must resolve before anything is loaded, and each way to fail is
    // logged, then reported as the same error.
    ProviderResult LoadArchiveFromUri(const qeURI::Parts* uri, HArchiveIndexContainer* out_container)
    {
        *out_container = 0;
        char index_path[ARCHIVE_MAX_PATH];
        char data_path[ARCHIVE_MAX_PATH];
        if (!ResolveArchivePath(uri, ".arci", index_path, sizeof(index_path)) ||
            !ResolveArchivePath(uri, ".arcd", data_path, sizeof(data_path)))
            return PROVIDER_RESULT_ERROR_UNKNOWN;
        Result result = LoadArchive(index_path, data_path, out_container, 0);
        if (result != RESULT_OK)
        {
            qeLogError("Failed to mount archive from '%s' and '%s': %s", index_path, data_path, ResultToString(result));
            return PROVIDER_RESULT_ERROR_UNKNOWN;
        }
        return PROVIDER_RESULT_OK;
    }

    static bool ArchiveCanMount(const qeURI::Parts* uri)
    {
        return strcmp(uri->m_Scheme, "qeanif") == 0 || strcmp(uri->m_Scheme, "archive") == 0;
    }

    // Loads the manifest, then the archive, then joins them. A manifest failure gives INVALID and
    // an archive failure ERROR_UNKNOWN; on each of them the context is deleted and *out_data stays
    // 0.
    static ProviderResult ArchiveMount(const qeURI::Parts* uri, void* base, void** out_data)
    {
        *out_data = 0;
        if (!ArchiveCanMount(uri))
            return PROVIDER_RESULT_NOT_SUPPORTED;

        ArchiveProviderContext* context = new ArchiveProviderContext();
        context->m_Manifest = 0;
        context->m_ArchiveIndex = 0;
        // A copy, so cutting the extension below leaves the caller's URI unchanged.
        context->m_Uri = *uri;
        // The path names the manifest; cut its extension so that it names the
        // stem the three files share. Only an exact ".qeanifest" is cut.
        char* dot = strrchr(context->m_Uri.m_Path, '.');
        // "/game.qeanifest" becomes "/game", while "/game.v2" and "/game.qeanifest.bak" stay whole
        // because their last dot starts another suffix.
        if (dot && strcmp(dot, MANIFEST_SUFFIX) == 0)
            *dot = 0;

        char manifest_path[MANIFEST_MAX_PATH];
        if (GetManifestPath(&context->m_Uri, manifest_path, sizeof(manifest_path)) != RESULT_OK)
        {
            qeLogError("Could not resolve a mount path '%s%s%s'", context->m_Uri.m_Location, context->m_Uri.m_Path, MANIFEST_SUFFIX);
            DeleteContext(context);
            return PROVIDER_RESULT_INVALID;
        }
        if (LoadManifest(manifest_path, &context->m_Manifest) != RESULT_OK)
        {
            DeleteContext(context);
            return PROVIDER_RESULT_INVALID;
        }
        if (LoadArchiveFromUri(&context->m_Uri, &context->m_ArchiveIndex) != PROVIDER_RESULT_OK)
        {
            DeleteContext(context);
            return PROVIDER_RESULT_ERROR_UNKNOWN;
        }
        BuildEntryMap(context);
        // The manifest loaded from a file gets its index here; in MountArchiveFromMemory the index
        // loader fills this field itself.
        context->m_Manifest->m_ArchiveIndex = context->m_ArchiveIndex;
        *out_data = context;
        return PROVIDER_RESULT_OK;
    }

    // Builds the same kind of context as ArchiveMount, so the same callbacks serve it. An index
    // failure gives IO_ERROR here, not ERROR_UNKNOWN.
    ProviderResult MountArchiveFromMemory(const void* manifest_buffer, uint32_t manifest_size,
                                          const void* index_buffer, uint32_t index_size,
                                          const void* data_buffer, uint32_t data_size, void** out_data)
    {
        *out_data = 0;
        ArchiveProviderContext* context = new ArchiveProviderContext();
        memset(&context->m_Uri, 0, sizeof(context->m_Uri));
        context->m_Manifest = 0;
        context->m_ArchiveIndex = 0;

        Result result = LoadManifestFromBuffer((const uint8_t*)manifest_buffer, manifest_size, &context->m_Manifest);
        if (result != RESULT_OK)
        {
            qeLogError("Failed to load manifest in-memory, result: %u", (unsigned)result);
            DeleteContext(context);
            return PROVIDER_RESULT_INVALID;
        }
        if (LoadArchiveIndexFromBuffer(index_buffer, index_size, true, data_buffer, data_size, true, context->m_Manifest) != ARCHIVE_RESULT_OK)
        {
            DeleteContext(context);
            return PROVIDER_RESULT_IO_ERROR;
        }
        // Must come before BuildEntryMap, which searches the context's handle, and DeleteContext
        // frees the index through it.
        context->m_ArchiveIndex = context->m_Manifest->m_ArchiveIndex;
        BuildEntryMap(context);
        *out_data = context;
        return PROVIDER_RESULT_OK;
    }

    static ProviderResult ArchiveUnmount(void* data)
    {
        DeleteContext((ArchiveProviderContext*)data);
        return PROVIDER_RESULT_OK;
    }

    // The manifest stays owned by the context: the caller must not delete it or use it after the
    // unmount.
    static ProviderResult ArchiveGetManifest(void* data, HManifest* out_manifest)
    {
        ArchiveProviderContext* context = (ArchiveProviderContext*)data;
        *out_manifest = context->m_Manifest;
        return context->m_Manifest ? PROVIDER_RESULT_OK : PROVIDER_RESULT_NOT_FOUND;
    }

    // Names the resource of an entry the archive's own lines name only by offset or sizes.
    static void LogCorruptEntry(const char* path)
    {
        // Lookups go by hash, so the path may be null or empty and serves only this message.
        qeLogError("The archive entry of '%s' is corrupt", path && path[0] ? path : "(no path)");
    }

    static ProviderResult ArchiveGetFileSize(void* data, uint64_t path_hash, const char* path, uint32_t* out_size)
    {
        const EntryInfo* info = ((ArchiveProviderContext*)data)->m_EntryMap.Get(path_hash);
        if (!info)
            return PROVIDER_RESULT_NOT_FOUND;
        // Callers allocate the size they are given: a corrupt entry must not
        // get that far.
        if (CheckArchiveEntry(((ArchiveProviderContext*)data)->m_ArchiveIndex, info->m_ArchiveEntry) != ARCHIVE_RESULT_OK)
        {
            LogCorruptEntry(path);
            return PROVIDER_RESULT_IO_ERROR;
        }
        *out_size = GetEntrySize(info->m_ArchiveEntry);
        return PROVIDER_RESULT_OK;
    }

    static ProviderResult ArchiveReadFile(void* data, uint64_t path_hash, const char* path, uint8_t* buffer, uint32_t buffer_size)
    {
        ArchiveProviderContext* context = (ArchiveProviderContext*)data;
        const EntryInfo* info = context->m_EntryMap.Get(path_hash);
        if (!info)
            return PROVIDER_RESULT_NOT_FOUND;
        // ReadArchiveEntry is not told the buffer's size, so the check has to be made before it.
        // For an entry of 100 bytes, a buffer of 99 is refused, while 100 or more passes.
        if (buffer_size < GetEntrySize(info->m_ArchiveEntry))
            return PROVIDER_RESULT_INVALID;
        ArchiveResult read = ReadArchiveEntry(context->m_ArchiveIndex, info->m_ArchiveEntry, buffer);
        if (read == ARCHIVE_RESULT_DECOMPRESSION_ERROR || read == ARCHIVE_RESULT_FORMAT_ERROR)
            LogCorruptEntry(path);
        return read == ARCHIVE_RESULT_OK ? PROVIDER_RESULT_OK : PROVIDER_RESULT_IO_ERROR;
    }

    // Offset and size are passed on without a check against the entry's size, and *out_bytes_read
    // stays 0 when the hash is unknown.
    static ProviderResult ArchiveReadFilePartial(void* data, uint64_t path_hash, const char* path, uint32_t offset, uint32_t size,
                                                 uint8_t* buffer, uint32_t* out_bytes_read)
    {
        *out_bytes_read = 0;
        ArchiveProviderContext* context = (ArchiveProviderContext*)data;
        const EntryInfo* info = context->m_EntryMap.Get(path_hash);
        if (!info)
            return PROVIDER_RESULT_NOT_FOUND;
        if (ReadArchiveEntryPartial(context->m_ArchiveIndex, info->m_ArchiveEntry, offset, size, buffer, out_bytes_read) != ARCHIVE_RESULT_OK)
            return PROVIDER_RESULT_IO_ERROR;
        return PROVIDER_RESULT_OK;
    }

    void SetupArchiveProviderType(ProviderType* type)
    {
        type->m_CanMount = ArchiveCanMount;
        type->m_Mount = ArchiveMount;
        type->m_Unmount = ArchiveUnmount;
        // The file and http providers leave this callback unset, as they load no manifest.
        type->m_GetManifest = ArchiveGetManifest;
        type->m_GetFileSize = ArchiveGetFileSize;
        type->m_ReadFile = ArchiveReadFile;
        type->m_ReadFilePartial = ArchiveReadFilePartial;
    }

    // The two zeros stand where the http provider passes its initialise and finalise functions;
    // this type keeps no state outside its mounts.
    QE_REGISTER_PROVIDER_TYPE(g_ArchiveProviderType, "archive", SetupArchiveProviderType, 0, 0)
}
