#pragma once
// The manifest of an archive: a `manifest_file` message whose data bytes hold
// a serialised `manifest_data` message (the records generated from
// manifest_ydf.proto). For every resource it gives the path, the path hash,
// the content hash under which the archive index stores it, sizes, flags and
// dependants; the entries are sorted by path hash in unsigned order.
//
// A manifest is created by a load or decode operation, never changes, and
// lives until DeleteManifest. It does not own the archive index it points at.
#include <stdint.h>
#include <qesdk/resource/archive.h>
#include <qesdk/resource/resource_result.h>
#include <qesdk/ylib/array.h>
#include <ylib/uri.h>

namespace qeResourceYDF
{
    struct ManifestFile;
    struct ManifestData;
    struct ResourceEntry;
    enum HashAlgorithm : int32_t;
}

namespace qeResource
{
    const uint32_t MANIFEST_VERSION  = 5;      // the only manifest format version read
    const uint32_t MANIFEST_MAX_PATH = 1024;   // path buffers of loading and storing

    struct Manifest
    {
        HArchiveIndexContainer       m_ArchiveIndex;   // the index the content hashes address; not owned
        qeResourceYDF::ManifestFile* m_YDF;            // decoded manifest_file (one YDF block)
        qeResourceYDF::ManifestData* m_YDFData;        // decoded manifest_data (one YDF block)
    };

    typedef Manifest* HManifest;

    // Loading, storing, freeing
    Result   LoadManifest(const char* path, HManifest* out_manifest);                 // reads and decodes a file: OK, INVALID_DATA, YDF_ERROR, RESOURCE_NOT_FOUND or VERSION_MISMATCH
    Result   LoadManifestFromBuffer(const uint8_t* buffer, uint32_t size, HManifest* out_manifest); // decodes into a new record: OK, YDF_ERROR or VERSION_MISMATCH
    Result   ParseManifest(const uint8_t* buffer, uint32_t size, HManifest manifest); // decodes into an existing record: OK, YDF_ERROR or VERSION_MISMATCH
    void     DeleteManifest(HManifest manifest);                                      // frees both messages and the record (null is fine); not the archive index
    Result   StoreManifestToFile(const char* path, HManifest manifest);               // writes "<path>.tmp", then moves it over path: OK or IO_ERROR
    Result   GetManifestPath(const qeURI::Parts* uri, char* out, uint32_t capacity);  // "<location><path>.qeanifest"; INVAL when it does not fit

    // Lookups
    const qeResourceYDF::ResourceEntry* FindManifestEntry(HManifest manifest, uint64_t path_hash); // binary search by url_hash, or null
    Result   GetDependants(HManifest manifest, uint64_t path_hash, qeArray<uint64_t>& dependants); // appends the entry's dependants: OK or RESOURCE_NOT_FOUND
    uint32_t GetResourceHashLength(HManifest manifest);                               // bytes of the resource hash algorithm's digests
    bool     HasExcludedResources(HManifest manifest);                                // the has_excluded_resources field
    const char* GetProjectId(HManifest manifest, char* out, uint32_t capacity);       // 40 lowercase hex characters; null when capacity < 41
    Result   GetApplicationSupportPath(HManifest manifest, char* out, uint32_t capacity); // folder named by the project id: OK or IO_ERROR
    void     DebugManifest(HManifest manifest);                                       // prints every resource entry to standard output

    // Hash utilities
    uint32_t HashLength(qeResourceYDF::HashAlgorithm algorithm);                      // 16, 20, 32, 64; 0 for any other value
    Result   CreateResourceHash(qeResourceYDF::HashAlgorithm algorithm, const uint8_t* data, uint32_t size, uint8_t* out_digest); // MD5 or SHA-1; INVALID_DATA otherwise
    Result   CreateManifestHash(qeResourceYDF::HashAlgorithm algorithm, const uint8_t* data, uint32_t size, uint8_t* out_digest); // SHA-1, SHA-256 or SHA-512; INVALID_DATA otherwise
    Result   HashCompare(const uint8_t* digest, uint32_t digest_len, const uint8_t* expected, uint32_t expected_len); // OK; FORMAT_ERROR (lengths) or SIGNATURE_MISMATCH
    void     BytesToHexString(const uint8_t* bytes, uint32_t count, char* out, uint32_t capacity); // lowercase hex cut to the capacity, always terminated
    void     PrintHash(const uint8_t* bytes, uint32_t count);                         // lowercase hex pairs to standard output
}
