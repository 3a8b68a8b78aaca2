// The "zip" provider: resources inside one zip archive. Plain members are
// served by their name as a resource path ("a/b.txt" is "/a/b.txt"); the
// resources listed by the manifest member "liveupdate.game.qeanifest" are
// served by their path hash from the member named by the lowercase hex text
// of their content hash. Such a member holds a 16-byte header, which is
// skipped and not interpreted, followed by the stored bytes: compressed_size
// bytes of one LZ4 block when the entry is compressed, else size bytes,
// encrypted when the entry says so.
#include <qesdk/resource/archive.h>
#include <qesdk/resource/manifest.h>
#include <qesdk/resource/provider.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/lz4.h>
#include <qesdk/ylib/zip.h>

#include <qesdk/ylib/sys.h>
#include <ylib/path.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "manifest_ydf.h"
#include "resource/providers/provider_private.h"

namespace qeResource
{
    static const char     ZIP_MANIFEST_NAME[]    = "liveupdate.game.qeanifest";
    static const uint32_t ZIP_MEMBER_HEADER_SIZE = 16;
    // Resource paths are at most 1022 characters: a member whose name makes
    // a longer path could only be reached by a hash of a cut name, which
    // would belong to another path.
    static const uint32_t ZIP_MAX_PATH           = 1024;
    // Hex text of the longest content hash (64 bytes) and its terminator.
    static const uint32_t ZIP_MAX_HEX            = 129;
    // Deflate never expands more than 1032 times: a member claiming a larger
    // size than its archive's bytes allow is corrupt, and is refused before
    // a block of that size is allocated.
    static const uint64_t ZIP_MAX_INFLATE_RATIO  = 1032;

    struct ZipEntry
    {
        const qeResourceYDF::ResourceEntry* m_ManifestEntry;   // null for a plain member
        uint32_t                            m_Size;            // bytes once read (manifest size, or member size)
        uint32_t                            m_Index;           // the member's central-directory index
    };

    struct ZipProviderContext
    {
        qeURI::Parts                     m_Uri;
        qeZip::HZip                      m_Zip;        // owned
        uint64_t                         m_ZipSize;    // bytes of the archive; 0 when unknown
        HManifest                        m_Manifest;   // owned
        qeHashTable<uint64_t, ZipEntry>  m_Entries;    // path hash -> entry
    };

    static void DeleteContext(ZipProviderContext* context)
    {
        DeleteManifest(context->m_Manifest);
        qeZip::Close(context->m_Zip);
        delete context;
    }

    static bool ZipCanMount(const qeURI::Parts* uri)
    {
        if (strcmp(uri->m_Scheme, "zip") == 0)
            return true;
        const char* dot = strrchr(uri->m_Path, '.');
        return dot && strcmp(dot, ".zip") == 0;
    }

    // max(1, floor(2n / 3)) buckets for n entries.
    static uint32_t TableSize(uint32_t count)
    {
        uint32_t size = (uint32_t)(((uint64_t)count * 2) / 3);
        return size ? size : 1;
    }

    static bool IsPlausibleMemberSize(const ZipProviderContext* context, uint32_t size)
    {
        // An archive whose size could not be told is not bounded.
        return context->m_ZipSize == 0 || size <= context->m_ZipSize * ZIP_MAX_INFLATE_RATIO;
    }

    // Extracts the manifest member and decodes it: OK, NOT_FOUND, IO_ERROR or INVALID.
    static ProviderResult LoadZipManifest(const ZipProviderContext* context, HManifest* out_manifest)
    {
        qeZip::HZip zip = context->m_Zip;
        *out_manifest = 0;
        if (qeZip::OpenEntryByName(zip, ZIP_MANIFEST_NAME) != qeZip::RESULT_OK)
        {
            qeLogError("Failed to find entry '%s'", ZIP_MANIFEST_NAME);
            return PROVIDER_RESULT_NOT_FOUND;
        }
        uint32_t size = 0;
        if (qeZip::GetEntrySize(zip, &size) != qeZip::RESULT_OK || !IsPlausibleMemberSize(context, size))
        {
            qeZip::CloseEntry(zip);
            qeLogError("Could not get the size of manifest '%s' from archive", ZIP_MANIFEST_NAME);
            return PROVIDER_RESULT_IO_ERROR;
        }
        uint8_t* block = (uint8_t*)malloc(size ? size : 1);
        qeZip::Result read = block ? qeZip::ReadEntry(zip, block, size) : qeZip::RESULT_EXTRACT_ERROR;
        qeZip::CloseEntry(zip);
        if (read != qeZip::RESULT_OK)
        {
            free(block);
            qeLogError("Could not extract manifest '%s' from archive", ZIP_MANIFEST_NAME);
            return PROVIDER_RESULT_IO_ERROR;
        }
        Result result = LoadManifestFromBuffer(block, size, out_manifest);
        free(block);
        if (result != RESULT_OK)
        {
            *out_manifest = 0;
            qeLogError("Could not read manifest '%s' from archive", ZIP_MANIFEST_NAME);
            return PROVIDER_RESULT_INVALID;
        }
        return PROVIDER_RESULT_OK;
    }

    // Lists every member under the hash of its path ("/" + name unless the
    // name starts with '/'), none of them claimed by a manifest entry yet.
    static void ListMembers(ZipProviderContext* context, uint32_t count, qeHashTable<uint64_t, ZipEntry>* members)
    {
        members->SetCapacity(count < 2 ? 1 : TableSize(count), count ? count : 1);
        for (uint32_t i = 0; i < count; ++i)
        {
            if (qeZip::OpenEntryByIndex(context->m_Zip, i) != qeZip::RESULT_OK)
            {
                qeLogError("Failed to list entry in zip file %s%s", context->m_Uri.m_Location, context->m_Uri.m_Path);
                continue;
            }
            const char* name = qeZip::GetEntryName(context->m_Zip);
            char path[ZIP_MAX_PATH];
            int length = snprintf(path, sizeof(path), "%s%s", name && name[0] == '/' ? "" : "/", name ? name : "");
            uint32_t size = 0;
            uint32_t index = 0;
            bool listed = length > 0 && (uint32_t)length < sizeof(path) &&
                          qeZip::GetEntrySize(context->m_Zip, &size) == qeZip::RESULT_OK && IsPlausibleMemberSize(context, size) &&
                          qeZip::GetEntryIndex(context->m_Zip, &index) == qeZip::RESULT_OK;
            qeZip::CloseEntry(context->m_Zip);
            if (!listed)
            {
                qeLogWarning("Skipping zip member %u of %s%s: its path is too long or its size unreadable or impossible", i,
                             context->m_Uri.m_Location, context->m_Uri.m_Path);
                continue;
            }
            ZipEntry entry = {0, size, index};
            members->Put(qeHashBufferNoReverse64(path, (uint32_t)length), entry);
        }
    }

    // Joins the manifest's resources with the members named by their content
    // hashes; members no resource names are served under their own path.
    static void BuildEntryTable(ZipProviderContext* context)
    {
        int64_t listed = qeZip::GetNumEntries(context->m_Zip);
        uint32_t count = listed > 0 ? (uint32_t)(listed > (int64_t)UINT32_MAX ? UINT32_MAX : listed) : 0;
        qeHashTable<uint64_t, ZipEntry> members;
        ListMembers(context, count, &members);

        const qeYDF::Repeated<qeResourceYDF::ResourceEntry>& resources = context->m_Manifest->m_YDFData->m_Resources;
        uint32_t resource_count = resources.m_Count;
        uint64_t total = (uint64_t)count + resource_count;
        if (total > UINT32_MAX)
            total = UINT32_MAX;
        context->m_Entries.SetCapacity(TableSize((uint32_t)total), total ? (uint32_t)total : 1);

        uint32_t hash_len = GetResourceHashLength(context->m_Manifest);
        if (hash_len == 0)
        {
            qeLogError("Zip manifest has an unsupported resource hash algorithm (%d); only plain members can be read",
                       (int)context->m_Manifest->m_YDFData->m_Header.m_ResourceHashAlgorithm);
        }
        for (uint32_t i = 0; hash_len && i < resource_count; ++i)
        {
            const qeResourceYDF::ResourceEntry* resource = &resources.m_Elements[i];
            // A digest shorter than the algorithm's length names no member.
            if (resource->m_Hash.m_Data.m_Count < hash_len)
                continue;
            char path[1 + ZIP_MAX_HEX];
            path[0] = '/';
            BytesToHexString(resource->m_Hash.m_Data.m_Data, hash_len, path + 1, ZIP_MAX_HEX);
            ZipEntry* member = members.Get(qeHashBufferNoReverse64(path, (uint32_t)strlen(path)));
            if (!member)
                continue;
            member->m_ManifestEntry = resource;   // claimed: not served under its hex name
            ZipEntry entry = {resource, resource->m_Size, member->m_Index};
            context->m_Entries.Put(resource->m_UrlHash, entry);
        }

        qeHashTable<uint64_t, ZipEntry>::Iterator it = members.GetIterator();
        while (it.Next())
        {
            ZipEntry& member = it.GetValue();
            if (member.m_ManifestEntry)
                continue;
            context->m_Entries.Put(it.GetKey(), member);
        }
    }

    // Loads the manifest of the open zip and builds the entry table; frees
    // the context on failure.
    static ProviderResult FinishMount(ZipProviderContext* context, void** out_data)
    {
        ProviderResult result = LoadZipManifest(context, &context->m_Manifest);
        if (result != PROVIDER_RESULT_OK)
        {
            qeLogInfo("Could not load manifest (%d)", (int)result);
            DeleteContext(context);
            return result;
        }
        BuildEntryTable(context);
        *out_data = context;
        return PROVIDER_RESULT_OK;
    }

    // Bytes of the zip file that qeZip::Open found for the path (it resolves
    // the path the same way); 0 when it cannot be told.
    static uint64_t GetZipFileSize(const char* path)
    {
        char normalized[ZIP_MAX_PATH];
        char resolved[ZIP_MAX_PATH];
        qePath::Normalize(path, normalized, sizeof(normalized));
        struct stat st;
        if (qeSys::ResolveResourcePath(resolved, sizeof(resolved), normalized) != qeSys::RESULT_OK || stat(resolved, &st) != 0)
            return 0;
        return (uint64_t)st.st_size;
    }

    static ProviderResult ZipMount(const qeURI::Parts* uri, void* base, void** out_data)
    {
        *out_data = 0;
        if (!ZipCanMount(uri))
            return PROVIDER_RESULT_NOT_SUPPORTED;

        ZipProviderContext* context = new ZipProviderContext();
        context->m_Uri = *uri;
        context->m_Zip = 0;
        context->m_ZipSize = 0;
        context->m_Manifest = 0;

        qeZip::Result zip_result = qeZip::Open(uri->m_Path, &context->m_Zip);
        if (zip_result != qeZip::RESULT_OK)
        {
            qeLogError("Could not open zip resource '%s' (%d)", uri->m_Path, (int)zip_result);
            DeleteContext(context);
            return zip_result == qeZip::RESULT_NOT_FOUND ? PROVIDER_RESULT_NOT_FOUND : PROVIDER_RESULT_IO_ERROR;
        }
        context->m_ZipSize = GetZipFileSize(uri->m_Path);
        return FinishMount(context, out_data);
    }

    ProviderResult MountZipFromMemory(const void* buffer, uint64_t size, void** out_data)
    {
        *out_data = 0;
        ZipProviderContext* context = new ZipProviderContext();
        memset(&context->m_Uri, 0, sizeof(context->m_Uri));
        context->m_Zip = 0;
        context->m_ZipSize = size;
        context->m_Manifest = 0;
        if (qeZip::OpenMemory(buffer, size, &context->m_Zip) != qeZip::RESULT_OK)
        {
            DeleteContext(context);
            return PROVIDER_RESULT_IO_ERROR;
        }
        return FinishMount(context, out_data);
    }

    static ProviderResult ZipUnmount(void* data)
    {
        DeleteContext((ZipProviderContext*)data);
        return PROVIDER_RESULT_OK;
    }

    static ProviderResult ZipGetManifest(void* data, HManifest* out_manifest)
    {
        ZipProviderContext* context = (ZipProviderContext*)data;
        *out_manifest = context->m_Manifest;
        return context->m_Manifest ? PROVIDER_RESULT_OK : PROVIDER_RESULT_NOT_FOUND;
    }

    static ProviderResult ZipGetFileSize(void* data, uint64_t path_hash, const char* path, uint32_t* out_size)
    {
        const ZipEntry* entry = ((ZipProviderContext*)data)->m_Entries.Get(path_hash);
        if (!entry)
            return PROVIDER_RESULT_NOT_FOUND;
        *out_size = entry->m_Size;
        return PROVIDER_RESULT_OK;
    }

    static uint32_t StoredSize(const qeResourceYDF::ResourceEntry* resource)
    {
        return (resource->m_Flags & qeResourceYDF::COMPRESSED) ? resource->m_CompressedSize : resource->m_Size;
    }

    // The open member of a manifest-listed resource must be its header and
    // exactly the stored bytes the manifest announces: a shorter member would
    // leave part of the caller's buffer unwritten, a longer one would be cut
    // or overrun it. False (logged) otherwise.
    static bool CheckListedMember(qeZip::HZip zip, const qeResourceYDF::ResourceEntry* resource, uint32_t* out_member_size)
    {
        uint32_t member_size = 0;
        if (qeZip::GetEntrySize(zip, &member_size) != qeZip::RESULT_OK)
            return false;
        uint32_t stored = StoredSize(resource);
        if (member_size < ZIP_MEMBER_HEADER_SIZE || member_size - ZIP_MEMBER_HEADER_SIZE != stored)
        {
            qeLogError("Zip member of resource '%s' has %u bytes; expected a %u-byte header and %u stored bytes",
                       resource->m_Url, member_size, ZIP_MEMBER_HEADER_SIZE, stored);
            return false;
        }
        *out_member_size = member_size;
        return true;
    }

    // Decodes the stored bytes of a listed resource into the caller's buffer,
    // which holds at least the resource's size.
    static ProviderResult DecodeListedMember(const qeResourceYDF::ResourceEntry* resource, uint8_t* stored, uint32_t stored_size,
                                             uint8_t* buffer)
    {
        if (resource->m_Flags & qeResourceYDF::ENCRYPTED)
        {
            if (Decrypt(stored, stored_size) != RESULT_OK)
            {
                qeLogError("Failed to decrypt resource: '%s", resource->m_Url);
                return PROVIDER_RESULT_IO_ERROR;
            }
        }
        if (resource->m_Flags & qeResourceYDF::COMPRESSED)
        {
            int32_t decompressed = -1;
            qeLZ4::Result result = stored_size > (uint32_t)qeLZ4::MAX_INPUT_SIZE
                                       ? qeLZ4::RESULT_BAD_SIZE
                                       : qeLZ4::DecompressBuffer(stored, (int32_t)stored_size, buffer, resource->m_Size, &decompressed);
            // A block that decodes to fewer bytes than the resource's size
            // would leave the rest of the buffer holding old bytes.
            if (result != qeLZ4::RESULT_OK || decompressed != (int32_t)resource->m_Size)
            {
                qeLogError("Failed to decompress resource: '%s", resource->m_Url);
                return PROVIDER_RESULT_IO_ERROR;
            }
            return PROVIDER_RESULT_OK;
        }
        if (stored_size)
            memcpy(buffer, stored, stored_size);
        return PROVIDER_RESULT_OK;
    }

    static ProviderResult ReadListedMember(const ZipProviderContext* context, const qeResourceYDF::ResourceEntry* resource,
                                           uint8_t* buffer)
    {
        qeZip::HZip zip = context->m_Zip;
        uint32_t member_size = 0;
        if (!CheckListedMember(zip, resource, &member_size) || !IsPlausibleMemberSize(context, member_size))
            return PROVIDER_RESULT_IO_ERROR;
        uint8_t* block = (uint8_t*)malloc(member_size);
        if (!block)
            return PROVIDER_RESULT_IO_ERROR;
        ProviderResult result = PROVIDER_RESULT_IO_ERROR;
        if (qeZip::ReadEntry(zip, block, member_size) == qeZip::RESULT_OK)
            result = DecodeListedMember(resource, block + ZIP_MEMBER_HEADER_SIZE, member_size - ZIP_MEMBER_HEADER_SIZE, buffer);
        free(block);
        return result;
    }

    static ProviderResult ZipReadFile(void* data, uint64_t path_hash, const char* path, uint8_t* buffer, uint32_t buffer_size)
    {
        ZipProviderContext* context = (ZipProviderContext*)data;
        const ZipEntry* entry = context->m_Entries.Get(path_hash);
        if (!entry)
            return PROVIDER_RESULT_NOT_FOUND;
        if (buffer_size < entry->m_Size)
            return PROVIDER_RESULT_INVALID;
        if (qeZip::OpenEntryByIndex(context->m_Zip, entry->m_Index) != qeZip::RESULT_OK)
            return PROVIDER_RESULT_IO_ERROR;

        ProviderResult result;
        if (entry->m_ManifestEntry)
            result = ReadListedMember(context, entry->m_ManifestEntry, buffer);
        else
            result = qeZip::ReadEntry(context->m_Zip, buffer, buffer_size) == qeZip::RESULT_OK ? PROVIDER_RESULT_OK
                                                                                              : PROVIDER_RESULT_IO_ERROR;
        qeZip::CloseEntry(context->m_Zip);
        return result;
    }

    // Reads up to size bytes at offset of a resource's bytes as stored: a
    // plain member's contents, or a listed member's stored bytes after its
    // header (still compressed or encrypted when the entry is), as the
    // archive provider's range reads give them. An offset at or past the end
    // reads nothing, as the file provider's does.
    static ProviderResult ZipReadFilePartial(void* data, uint64_t path_hash, const char* path, uint32_t offset, uint32_t size,
                                             uint8_t* buffer, uint32_t* out_bytes_read)
    {
        *out_bytes_read = 0;
        ZipProviderContext* context = (ZipProviderContext*)data;
        const ZipEntry* entry = context->m_Entries.Get(path_hash);
        if (!entry)
            return PROVIDER_RESULT_NOT_FOUND;
        if (qeZip::OpenEntryByIndex(context->m_Zip, entry->m_Index) != qeZip::RESULT_OK)
            return PROVIDER_RESULT_IO_ERROR;

        // The member's bytes [first, first + length) are the resource's.
        ProviderResult result = PROVIDER_RESULT_OK;
        uint32_t first = 0;
        uint32_t length = 0;
        if (entry->m_ManifestEntry)
        {
            uint32_t member_size = 0;
            if (CheckListedMember(context->m_Zip, entry->m_ManifestEntry, &member_size))
            {
                first = ZIP_MEMBER_HEADER_SIZE;
                length = member_size - ZIP_MEMBER_HEADER_SIZE;
            }
            else
            {
                result = PROVIDER_RESULT_IO_ERROR;
            }
        }
        else if (qeZip::GetEntrySize(context->m_Zip, &length) != qeZip::RESULT_OK)
        {
            result = PROVIDER_RESULT_IO_ERROR;
        }

        uint32_t available = offset < length ? length - offset : 0;
        uint32_t count = size < available ? size : available;
        uint32_t start = first + offset;   // read only when offset < length: within the member
        if (result == PROVIDER_RESULT_OK && count > 0)
        {
            if (qeZip::ReadEntryRange(context->m_Zip, start, count, buffer, out_bytes_read) != qeZip::RESULT_OK)
            {
                *out_bytes_read = 0;
                result = PROVIDER_RESULT_IO_ERROR;
            }
        }
        qeZip::CloseEntry(context->m_Zip);
        return result;
    }

    void SetupZipProviderType(ProviderType* type)
    {
        type->m_CanMount = ZipCanMount;
        type->m_Mount = ZipMount;
        type->m_Unmount = ZipUnmount;
        type->m_GetManifest = ZipGetManifest;
        type->m_GetFileSize = ZipGetFileSize;
        type->m_ReadFile = ZipReadFile;
        type->m_ReadFilePartial = ZipReadFilePartial;
    }

    QE_REGISTER_PROVIDER_TYPE(g_ZipProviderType, "zip", SetupZipProviderType, 0, 0)
}
