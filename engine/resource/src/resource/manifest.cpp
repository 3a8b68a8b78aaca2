// Manifest loading, storing, lookups and the hash utilities that go with it.
#include <qesdk/resource/manifest.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/crypt.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/memory.h>
#include <qesdk/ylib/sys.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "manifest_ydf.h"

namespace qeResource
{
    using namespace qeResourceYDF;

    // The project identifier is a SHA-1 digest.
    static const uint32_t PROJECT_ID_BYTES = 20;

    // ------------------------------------------------------------- decoding

    // Decodes both messages into the record's fields; on failure the record
    // holds neither.
    static Result DecodeManifest(const uint8_t* buffer, uint32_t size, Manifest* manifest)
    {
        // Precondition: the record owns no messages yet, because both pointers are overwritten
        // here without being freed. Clearing them first means that each early return below leaves
        // a record whose fields DeleteManifest simply skips.
        manifest->m_YDF = 0;
        manifest->m_YDFData = 0;

        // A manifest is a message inside a message: the outer one carries the version and a byte
        // field, and that field is itself an encoded ManifestData.
        ManifestFile* file = 0;
        qeYDF::Result ydf_result = qeYDF::LoadMessage(buffer, size, &file);
        if (ydf_result != qeYDF::RESULT_OK)
        {
            qeLogError("Failed to parse Manifest (%i)", (int)ydf_result);
            return RESULT_YDF_ERROR;
        }
        // The version is compared before the inner bytes are decoded, so a payload of another
        // version is not read with this layout. The outer message is still held only by the local
        // pointer and has to be freed here.
        if (file->m_Version != MANIFEST_VERSION)
        {
            qeLogError("Manifest file version mismatch (expected '%i', actual '%i')", (int)MANIFEST_VERSION, (int)file->m_Version);
            qeYDF::FreeMessage(file);
            return RESULT_VERSION_MISMATCH;
        }
        ManifestData* data = 0;
        ydf_result = qeYDF::LoadMessage(file->m_Data.m_Data, file->m_Data.m_Count, &data);
        if (ydf_result != qeYDF::RESULT_OK)
        {
            qeLogError("Failed to parse Manifest data (%i)", (int)ydf_result);
            qeYDF::FreeMessage(file);
            return RESULT_YDF_ERROR;
        }
        // The record takes ownership of both messages only at this point, once nothing can fail
        // any more.
        manifest->m_YDF = file;
        manifest->m_YDFData = data;
        return RESULT_OK;
    }

    // Fills a record that the caller supplies. On failure the caller still owns the record itself,
    // unlike LoadManifestFromBuffer, which allocates and releases its own.
    Result ParseManifest(const uint8_t* buffer, uint32_t size, HManifest manifest)
    {
        return DecodeManifest(buffer, size, manifest);
    }

    // On success the caller owns the new record and releases it with DeleteManifest; on failure
    // the out parameter stays null.
    Result LoadManifestFromBuffer(const uint8_t* buffer, uint32_t size, HManifest* out_manifest)
    {
        *out_manifest = 0;
        Manifest* manifest = (Manifest*)calloc(1, sizeof(Manifest));
        Result result = DecodeManifest(buffer, size, manifest);
        if (result != RESULT_OK)
        {
            // A plain free is enough, since a failed decode leaves no message in the record.
            free(manifest);
            return result;
        }
        *out_manifest = manifest;
        return RESULT_OK;
    }

    // Resolves the path, reads the whole file into a temporary block and decodes that. An
    // unresolvable path or a missing file gives RESOURCE_NOT_FOUND, other read failures give
    // INVALID_DATA, and the results of decoding are passed through unchanged.
    Result LoadManifest(const char* path, HManifest* out_manifest)
    {
        *out_manifest = 0;
        char resolved[MANIFEST_MAX_PATH];
        if (qeSys::ResolveResourcePath(resolved, sizeof(resolved), path) != qeSys::RESULT_OK)
        {
            qeLogError("Could not resolve a mount path '%s'", path);
            return RESULT_RESOURCE_NOT_FOUND;
        }

        uint32_t size = 0;
        qeSys::Result sys_result = qeSys::GetResourceFileSize(resolved, &size);
        void* buffer = 0;
        if (sys_result == qeSys::RESULT_OK)
        {
            // Aligned like every YDF input block; one extra row keeps an
            // empty file from asking for an empty block.
            if (qeMemory::AlignedMalloc(&buffer, 16, size ? size : 16) != qeMemory::RESULT_OK)
                buffer = 0;
            if (!buffer)
            {
                // Running out of memory is told apart only in the log: the caller gets the same
                // INVALID_DATA as for a failed read.
                qeLogError("LoadManifest: Failed to read manifest %s (%i)", resolved, (int)qeSys::RESULT_NOMEM);
                return RESULT_INVALID_DATA;
            }
            uint32_t read = 0;
            sys_result = qeSys::LoadResourceFile(resolved, buffer, size, &read);
            // A short read counts as an I/O error, so a partial file is not decoded: with a size
            // of 4096 and 4000 bytes read, the caller gets INVALID_DATA.
            if (sys_result == qeSys::RESULT_OK && read != size)
                sys_result = qeSys::RESULT_IO;
        }
        // sys_result holds the outcome of the size query or, if that succeeded, of the load, so a
        // file that vanishes between the two calls is still reported as not found.
        if (sys_result == qeSys::RESULT_NOENT)
        {
            qeLogError("LoadManifest: No such file %s (%i)", resolved, (int)sys_result);
            qeMemory::AlignedFree(buffer);
            return RESULT_RESOURCE_NOT_FOUND;
        }
        if (sys_result != qeSys::RESULT_OK)
        {
            qeLogError("LoadManifest: Failed to read manifest %s (%i)", resolved, (int)sys_result);
            qeMemory::AlignedFree(buffer);
            return RESULT_INVALID_DATA;
        }

        Result result = LoadManifestFromBuffer((const uint8_t*)buffer, size, out_manifest);
        // The file bytes go away on success too, so nothing in the decoded record may refer to
        // them.
        qeMemory::AlignedFree(buffer);
        return result;
    }

    // Takes null and records that lack either message. The record must come from the C heap, as
    // LoadManifestFromBuffer's does, because it ends in free().
    void DeleteManifest(HManifest manifest)
    {
        if (!manifest)
            return;
        if (manifest->m_YDF)
            qeYDF::FreeMessage(manifest->m_YDF);
        // The inner message was decoded separately, so freeing the outer one does not release it.
        if (manifest->m_YDFData)
            qeYDF::FreeMessage(manifest->m_YDFData);
        free(manifest);
    }

    // Writes the outer message, whose byte field still holds the encoded inner one. Changes made
    // to the decoded m_YDFData are therefore not stored.
    Result StoreManifestToFile(const char* path, HManifest manifest)
    {
        char temp_path[MANIFEST_MAX_PATH];
        // The suffix is added to the full path, which keeps the temporary file in the target's
        // directory. It also costs four characters of the buffer besides the terminator.
        int length = snprintf(temp_path, sizeof(temp_path), "%s.tmp", path);
        // snprintf returns the length the whole text would need, so a value at or above the buffer
        // size means the name was cut and would denote another file.
        if (length < 0 || (uint32_t)length >= sizeof(temp_path))
        {
            qeLogError("Failed storing manifest to file '%s', result: %i", path, (int)qeYDF::RESULT_IO_ERROR);
            return RESULT_IO_ERROR;
        }
        qeYDF::Result ydf_result = qeYDF::SaveMessageToFile(manifest->m_YDF, ManifestFile::m_YDFDescriptor, temp_path);
        if (ydf_result != qeYDF::RESULT_OK)
        {
            qeLogError("Failed storing manifest to file '%s', result: %i", temp_path, (int)ydf_result);
            qeSys::RemoveFile(temp_path);
            return RESULT_IO_ERROR;
        }
        // The manifest is replaced only by a completely written file.
        if (qeSys::RenameFile(path, temp_path) != qeSys::RESULT_OK)
        {
            qeSys::RemoveFile(temp_path);
            return RESULT_IO_ERROR;
        }
        qeLogInfo("Stored manifest: '%s'", path);
        return RESULT_OK;
    }

    // Joins location and path without a separator, so the path has to bring its own: "build" and
    // "/game" give "build/game.qeanifest". A result that does not fit returns INVAL and may leave
    // cut text in the output.
    Result GetManifestPath(const qeURI::Parts* uri, char* out, uint32_t capacity)
    {
        int length = snprintf(out, capacity, "%s%s.qeanifest", uri->m_Location, uri->m_Path);
        return (length < 0 || (uint32_t)length >= capacity) ? RESULT_INVAL : RESULT_OK;
    }

    // --------------------------------------------------------------- lookups

    // Binary search by unsigned url_hash; entries are sorted by it.
    static const ResourceEntry* FindEntry(HManifest manifest, uint64_t path_hash)
    {
        const qeYDF::Repeated<ResourceEntry>& resources = manifest->m_YDFData->m_Resources;
        // The bounds are signed because high drops to -1 for an empty list or for a hash below the
        // first entry; an unsigned bound would wrap and keep the loop running.
        int64_t low = 0;
        int64_t high = (int64_t)resources.m_Count - 1;
        while (low <= high)
        {
            // With hashes 10, 20, 30, 40, 50 and 40 wanted, middle is 2 (30), low moves to 3, and
            // the next middle is 3, a hit.
            int64_t middle = low + (high - low) / 2;
            uint64_t hash = resources.m_Elements[middle].m_UrlHash;
            if (hash == path_hash)
                return &resources.m_Elements[middle];
            if (path_hash < hash)
                high = middle - 1;
            else
                low = middle + 1;
        }
        return 0;
    }

    // The entry returned lies inside the decoded manifest and is valid only until that manifest is
    // deleted. Null means the hash is not listed.
    const ResourceEntry* FindManifestEntry(HManifest manifest, uint64_t path_hash)
    {
        return FindEntry(manifest, path_hash);
    }

    // Appends to the array and keeps what it holds, which the dependency walk in mount.cpp relies
    // on for its shared list. An unlisted hash leaves the array untouched; a listed resource
    // without dependants returns OK and adds nothing.
    Result GetDependants(HManifest manifest, uint64_t path_hash, qeArray<uint64_t>& dependants)
    {
        const ResourceEntry* entry = FindEntry(manifest, path_hash);
        if (!entry)
            return RESULT_RESOURCE_NOT_FOUND;
        uint32_t count = entry->m_Dependants.m_Count;
        // Capacity grows only by the shortfall: with room for 3 and 8 to add, it rises by 5.
        if (dependants.Remaining() < count)
            dependants.OffsetCapacity((int32_t)(count - dependants.Remaining()));
        if (count)
            dependants.PushArray(entry->m_Dependants.m_Elements, count);
        return RESULT_OK;
    }

    // Length in bytes that the header's algorithm implies, or 0 for one HashLength does not know.
    // A stored digest may be shorter, so readers must also respect its own count.
    uint32_t GetResourceHashLength(HManifest manifest)
    {
        return HashLength(manifest->m_YDFData->m_Header.m_ResourceHashAlgorithm);
    }

    bool HasExcludedResources(HManifest manifest)
    {
        return manifest->m_YDFData->m_HasExcludedResources;
    }

    const char* GetProjectId(HManifest manifest, char* out, uint32_t capacity)
    {
        // Two digits for each of 20 bytes plus the terminator make 41 characters; a smaller buffer
        // gets null and is not written.
        if (capacity < PROJECT_ID_BYTES * 2 + 1)
            return 0;
        // A corrupt manifest may carry a shorter identifier: never read past it.
        const qeYDF::Bytes& id = manifest->m_YDFData->m_Header.m_ProjectIdentifier.m_Data;
        uint32_t count = id.m_Count < PROJECT_ID_BYTES ? id.m_Count : PROJECT_ID_BYTES;
        BytesToHexString(id.m_Data, count, out, capacity);
        return out;
    }

    Result GetApplicationSupportPath(HManifest manifest, char* out, uint32_t capacity)
    {
        char id[PROJECT_ID_BYTES * 2 + 1];
        // The result needs no check, as the buffer has exactly the size GetProjectId asks for. The
        // hex identifier then names the support folder.
        GetProjectId(manifest, id, sizeof(id));
        qeSys::Result result = qeSys::GetAppSupportFolder(id, out, capacity);
        if (result != qeSys::RESULT_OK)
        {
            qeLogError("Failed get application support path for \"%s\", result = %i", id, (int)result);
            return RESULT_IO_ERROR;
        }
        return RESULT_OK;
    }

    void DebugManifest(HManifest manifest)
    {
        const qeYDF::Repeated<ResourceEntry>& resources = manifest->m_YDFData->m_Resources;
        for (uint32_t i = 0; i < resources.m_Count; ++i)
        {
            const ResourceEntry& entry = resources.m_Elements[i];
            printf("entry: hash: ");
            for (uint32_t j = 0; j < entry.m_Hash.m_Data.m_Count; ++j)
                printf("%02x", entry.m_Hash.m_Data.m_Data[j]);
            // The four flags print as adjacent digits in the order bundled, excluded, encrypted,
            // compressed: 1001 is a bundled, compressed entry. A null url is replaced by empty
            // text because %s must not be given null.
            printf("  b/l/e/c: %u%u%u%u url: %016llx  %s  sz: %u  csz: %u\n",
                   (entry.m_Flags & BUNDLED) ? 1u : 0u, (entry.m_Flags & EXCLUDED) ? 1u : 0u,
                   (entry.m_Flags & ENCRYPTED) ? 1u : 0u, (entry.m_Flags & COMPRESSED) ? 1u : 0u,
                   (unsigned long long)entry.m_UrlHash, entry.m_Url ? entry.m_Url : "", entry.m_Size, entry.m_CompressedSize);
        }
    }

    // ------------------------------------------------------ hash utilities

    uint32_t HashLength(HashAlgorithm algorithm)
    {
        // Digest sizes in bytes, worked out from bits: 16, 20, 32 and 64. Zero marks an algorithm
        // without a known length.
        switch (algorithm)
        {
        case HASH_MD5:    return 128 / 8;
        case HASH_SHA1:   return 160 / 8;
        case HASH_SHA256: return 256 / 8;
        case HASH_SHA512: return 512 / 8;
        default:          return 0;
        }
    }

    // Returns the error so that the default cases below can log and fail in one statement; the
    // digest buffer is then left unwritten.
    static Result UnsupportedHashAlgorithm(HashAlgorithm algorithm)
    {
        qeLogError("The algorithm specified for manifest verification hashing is not supported (%i)", (int)algorithm);
        return RESULT_INVALID_DATA;
    }

    // Accepts a narrower set than HashLength knows: MD5 and SHA-1 only. The output must have room
    // for HashLength(algorithm) bytes, here 16 or 20.
    Result CreateResourceHash(HashAlgorithm algorithm, const uint8_t* data, uint32_t size, uint8_t* out_digest)
    {
        switch (algorithm)
        {
        case HASH_MD5:  qeCrypt::HashMd5(data, size, out_digest);  return RESULT_OK;
        case HASH_SHA1: qeCrypt::HashSha1(data, size, out_digest); return RESULT_OK;
        default:        return UnsupportedHashAlgorithm(algorithm);
        }
    }

    // Manifests take SHA-1, SHA-256 or SHA-512 but not MD5, so the output needs up to 64 bytes.
    Result CreateManifestHash(HashAlgorithm algorithm, const uint8_t* data, uint32_t size, uint8_t* out_digest)
    {
        switch (algorithm)
        {
        case HASH_SHA1:   qeCrypt::HashSha1(data, size, out_digest);   return RESULT_OK;
        case HASH_SHA256: qeCrypt::HashSha256(data, size, out_digest); return RESULT_OK;
        case HASH_SHA512: qeCrypt::HashSha512(data, size, out_digest); return RESULT_OK;
        default:          return UnsupportedHashAlgorithm(algorithm);
        }
    }

    Result HashCompare(const uint8_t* digest, uint32_t digest_len, const uint8_t* expected, uint32_t expected_len)
    {
        // The lengths must agree before memcmp, which reads digest_len bytes from both sides.
        // Callers can tell the cases apart: FORMAT_ERROR for different lengths, SIGNATURE_MISMATCH
        // for different bytes.
        if (digest_len != expected_len)
        {
            qeLogError("Length mismatch in hash comparison. Expected %u, got %u", expected_len, digest_len);
            return RESULT_FORMAT_ERROR;
        }
        return memcmp(digest, expected, digest_len) == 0 ? RESULT_OK : RESULT_SIGNATURE_MISMATCH;
    }

    void BytesToHexString(const uint8_t* bytes, uint32_t count, char* out, uint32_t capacity)
    {
        static const char DIGITS[] = "0123456789abcdef";
        if (!out || capacity == 0)
            return;
        // Digit by digit, so that a capacity that ends inside a pair keeps its first digit.
        uint32_t length = 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            // High half first: 0x3f becomes '3', then 'f'.
            const char pair[2] = {DIGITS[bytes[i] >> 4], DIGITS[bytes[i] & 15]};
            for (uint32_t d = 0; d < 2; ++d)
            {
                // One place stays reserved for the terminator. Bytes ab cd with a capacity of 4
                // give "abc": the fourth digit finds length 3 and ends the text instead.
                if (length + 1 >= capacity)
                {
                    out[length] = 0;
                    return;
                }
                out[length++] = pair[d];
            }
        }
        out[length] = 0;
    }

    // Writes straight to standard output, without a line break, so the caller ends the line.
    void PrintHash(const uint8_t* bytes, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
            printf("%02x", bytes[i]);
    }
}
