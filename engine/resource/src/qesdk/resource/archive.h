#pragma once
// Archive index and data files.
//
// The index ("game.arci") is big-endian: a 48-byte header, a hash table of N
// 64-byte slots holding the content hashes left-aligned and sorted as unsigned
// bytes, and an entry table of N 16-byte records, entry i belonging to slot i.
// The data file ("game.arcd") holds the stored bytes of every entry at the
// entry's offset: LZ4-compressed and/or XTEA-encrypted as its flags say
// (compressed first, then encrypted, when an archive is made; a read undoes
// them in the reverse order).
//
// Every table offset, the entry count and each entry's stored range are
// checked (in 64-bit arithmetic) against the index and the data they point
// into, when an index is loaded and again before each read; geometry that
// does not fit is ARCHIVE_RESULT_FORMAT_ERROR with a logged line. So is a
// compressed entry whose size is more than LZ4 can make of its stored bytes
// (255 times as many): such an entry is refused before anyone allocates for it.
//
// A container has no lock: reads of one file-backed container share one read
// buffer for compressed blocks, so callers serialise them.
#include <stdint.h>
#include <stdio.h>
#include <qesdk/resource/resource_result.h>

namespace qeResource
{
    struct Manifest;
    typedef Manifest* HManifest;

    const uint32_t ARCHIVE_VERSION        = 6;    // the only index version read
    const uint32_t ARCHIVE_HEADER_SIZE    = 48;   // bytes of the index header
    const uint32_t ARCHIVE_HASH_SLOT_SIZE = 64;   // bytes of one hash slot (the longest digest)
    const uint32_t ARCHIVE_ENTRY_SIZE     = 16;   // bytes of one entry record
    const uint32_t ARCHIVE_MAX_PATH       = 1024; // path buffer of the index data record

    enum ArchiveResult : int32_t
    {
        ARCHIVE_RESULT_OK                  = 0,
        ARCHIVE_RESULT_NOT_FOUND           = 1,      // no entry with that hash
        ARCHIVE_RESULT_VERSION_MISMATCH    = -1,     // the index is not version 6
        ARCHIVE_RESULT_IO_ERROR            = -2,     // a file could not be opened, positioned or read in full
        ARCHIVE_RESULT_FORMAT_ERROR        = -3,     // tables or an entry lie outside the bytes they point into
        ARCHIVE_RESULT_DECOMPRESSION_ERROR = -4,     // LZ4 decompression of an entry failed
        ARCHIVE_RESULT_DECRYPTION_ERROR    = -1000,  // the decryption function reported a failure
    };

    // Entry flags: the top four bits of an entry's first word.
    enum EntryFlag
    {
        ENTRY_FLAG_ENCRYPTED  = 1,   // decrypt the stored bytes before anything else
        ENTRY_FLAG_COMPRESSED = 2,   // the stored bytes are one LZ4 block of compressed-size bytes
        ENTRY_FLAG_LIVEUPDATE = 4,   // shown by the index dump; the reader does not act on it
    };

    // The index header, in file byte order. Packed: an in-memory index is used
    // in place at whatever alignment the caller's buffer has.
    struct __attribute__((packed)) ArchiveIndex
    {
        uint32_t m_Version;            // must be 6
        uint8_t  m_Reserved0[12];      // not interpreted
        uint32_t m_EntryDataCount;     // N
        uint32_t m_EntryDataOffset;    // byte offset of the entry table
        uint32_t m_HashOffset;         // byte offset of the hash table
        uint8_t  m_Reserved1[20];      // not interpreted
    };

    // One entry record, in file byte order (read it through the accessors below).
    struct __attribute__((packed)) EntryData
    {
        uint64_t m_ResourceDataOffset;     // bits 0-59: offset in the data; bits 60-63: EntryFlag bits
        uint32_t m_ResourceSize;           // size once read (decrypted and decompressed)
        uint32_t m_ResourceCompressedSize; // stored size when compressed
    };

    static_assert(sizeof(ArchiveIndex) == ARCHIVE_HEADER_SIZE, "archive index header size");
    static_assert(sizeof(EntryData) == ARCHIVE_ENTRY_SIZE, "archive entry size");

    // Heap copies and the data source of a loaded index.
    struct ArchiveIndexData
    {
        char           m_Path[ARCHIVE_MAX_PATH]; // index file path; empty for an in-memory archive
        uint8_t*       m_Hashes;                 // heap copy of the N hash slots (null in memory)
        EntryData*     m_Entries;                // heap copy of the N entries (null in memory)
        FILE*          m_FileResourceData;       // the data file, open while the container lives (null in memory)
        const uint8_t* m_ResourceData;           // the data buffer of an in-memory archive
        uint64_t       m_ResourceSize;           // bytes of stored data: the data buffer's, or the data file's when it was opened
        uint8_t        m_IsMemMapped;            // stored bytes come from m_ResourceData
        uint8_t*       m_ReadBuffer;             // file archive: compressed blocks are read here, kept between reads
        uint32_t       m_ReadBufferSize;         // bytes of m_ReadBuffer
    };

    struct ArchiveIndexContainer
    {
        ArchiveIndex*     m_ArchiveIndex;        // heap copy of the header (file), or the caller's index buffer (memory)
        ArchiveIndexData* m_ArchiveFileIndex;    // heap copies and data source
        uint32_t          m_ArchiveIndexSize;    // bytes of an in-memory index buffer
        uint8_t           m_UserAllocatedIndex : 1; // the index memory is the caller's: never freed here
    };

    typedef ArchiveIndexContainer* HArchiveIndexContainer;

    // Replaces the function that decrypts encrypted entries in place.
    typedef Result (*FDecryptResource)(void* buffer, uint32_t buffer_len);

    // Loading and freeing
    ArchiveResult LoadArchiveIndex(const char* index_path, const char* data_path, HArchiveIndexContainer* out_container); // reads the index, opens the data file: OK, VERSION_MISMATCH, IO_ERROR or FORMAT_ERROR
    ArchiveResult LoadArchiveIndexFromBuffer(const void* index_buffer, uint32_t index_size, bool user_allocated_index,
                                             const void* data_buffer, uint32_t data_size, bool mem_mapped_data,
                                             HManifest manifest);      // checks the index in place and stores a new container in the manifest
    Result        LoadArchive(const char* index_path, const char* data_path, HArchiveIndexContainer* out_container,
                              void** out_user);                        // LoadArchiveIndex as a resource result: 0, VERSION_MISMATCH, FORMAT_ERROR or RESOURCE_NOT_FOUND
    void          DeleteArchive(HArchiveIndexContainer* container);    // frees everything (not caller-owned memory), closes the data file, clears the handle
    ArchiveResult SetArchiveIndexHeader(HArchiveIndexContainer container, ArchiveIndex* index, uint32_t index_size,
                                        bool user_allocated);          // uses a whole new index image in place; FORMAT_ERROR leaves the container as it was

    // Lookups and reads
    ArchiveResult FindArchiveEntry(HArchiveIndexContainer container, const uint8_t* hash, uint32_t hash_len,
                                   const EntryData** out_entry);       // binary search over the first hash_len (<= 64) bytes: OK or NOT_FOUND
    ArchiveResult CheckArchiveEntry(HArchiveIndexContainer container, const EntryData* entry); // OK when the entry can be read: stored bytes inside the data, size possible for LZ4; else FORMAT_ERROR (logged)
    ArchiveResult ReadArchiveEntry(HArchiveIndexContainer container, const EntryData* entry, void* buffer); // size bytes of resource data; buffer holds at least the entry's size
    ArchiveResult ReadArchiveEntryPartial(HArchiveIndexContainer container, const EntryData* entry, uint32_t offset, uint32_t size,
                                          void* buffer, uint32_t* out_bytes_read); // stored bytes from offset, bounded by the entry's size; no decryption or decompression
    void          DebugArchiveIndex(HArchiveIndexContainer container); // logs the container and prints every entry to standard output

    // Decryption of encrypted entries (one process-wide function, installed before loading starts)
    void          RegisterDecryptionFunction(FDecryptResource decrypt); // null installs DefaultDecrypt again
    Result        Decrypt(void* buffer, uint32_t buffer_len);          // the installed function, in place
    Result        DefaultDecrypt(void* buffer, uint32_t buffer_len);   // XTEA counter mode under the built-in key; RESULT_UNKNOWN_ERROR on failure
    const char*   GetBuiltinArchiveKey();                              // the build's key (obfuscation, not security)

    // Headers, tables and entry words
    void          InitArchiveIndexHeader(ArchiveIndex* index);         // all zero except both table offsets, which are 48
    uint32_t      GetEntryCount(const ArchiveIndex* index);            // N, host order
    uint32_t      GetEntryDataOffset(const ArchiveIndex* index);       // entry table offset, host order
    uint32_t      GetHashDataOffset(const ArchiveIndex* index);        // hash table offset, host order
    const uint8_t*   GetHashes(HArchiveIndexContainer container);      // the N slots: heap copy or in place
    const EntryData* GetEntries(HArchiveIndexContainer container);     // the N entries: heap copy or in place
    uint64_t      EncodeEntryOffsetAndFlags(uint64_t offset, uint32_t flags); // flags << 60 | offset's low 60 bits (host order)
    void          DecodeEntryOffsetAndFlags(uint64_t word, uint64_t* out_offset, uint32_t* out_flags); // from the big-endian word as stored
    uint64_t      GetEntryOffset(const EntryData* entry);              // offset in the data, host order
    uint32_t      GetEntryFlags(const EntryData* entry);               // EntryFlag bits
    uint32_t      GetEntrySize(const EntryData* entry);                // size once read, host order
    uint32_t      GetEntryCompressedSize(const EntryData* entry);      // stored size when compressed, host order
    uint32_t      ConvertFromBigEndian32(uint32_t value);              // big-endian word as stored -> host order
    uint64_t      ConvertFromBigEndian64(uint64_t value);              // big-endian word as stored -> host order
}
