// Archive index loading, lookups and entry reads.
#include <qesdk/resource/archive.h>
#include <qesdk/resource/manifest.h>
#include <qesdk/ylib/crypt.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/lz4.h>
#include <qesdk/ylib/sys.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QE_ARCHIVE_KEY
#error "QE_ARCHIVE_KEY (the built-in archive key) is a build setting; see engine/resource/CMakeLists.txt"
#endif

namespace qeResource
{
    // Loads archive indexes from files or memory, finds entries by hash and reads their stored
    // bytes. Both loaders check header, version, table bounds and entry ranges before handing out
    // a container, and the accessors hide whether its tables are separate allocations or lie
    // inside the index image. A full read goes through CheckArchiveEntry, fetches the stored
    // bytes, decrypts them with the shared g_Decrypt and then decodes LZ4, in that order. Index
    // words stay big-endian in memory and are swapped on access. The mask here keeps the low 60
    // bits of an entry's offset word, whose top 4 bits hold the flags.
    static const uint64_t ENTRY_OFFSET_MASK = (1ull << 60) - 1;

    // Sixteen printable characters, set by the build. Anyone holding the
    // executable can read it: encrypted entries are obfuscated, not secret.
    static const char BUILTIN_KEY[] = QE_ARCHIVE_KEY;
    // sizeof counts the terminating NUL, hence the minus one. XTEA takes a 128-bit key, which is
    // exactly 16 bytes, so a key of another length has to stop the build here.
    static_assert(sizeof(BUILTIN_KEY) - 1 == 16, "the built-in archive key has 16 characters");

    // One decryption function serves all containers. It is never null: it starts as
    // DefaultDecrypt, and RegisterDecryptionFunction puts that back when given null.
    static FDecryptResource g_Decrypt = DefaultDecrypt;

    // ------------------------------------------------------------------ words

    uint32_t ConvertFromBigEndian32(uint32_t value)
    {
        // Swaps unconditionally, which is correct on a little-endian host. As a swap is its own
        // inverse, the same function also turns host values into file order, as
        // InitArchiveIndexHeader does.
        return __builtin_bswap32(value);
    }

    uint64_t ConvertFromBigEndian64(uint64_t value)
    {
        return __builtin_bswap64(value);
    }

    // Packs the flags into the top 4 bits: offset 0x100 with flags 2 gives 0x2000000000000100.
    // Offset bits from 60 up and flag bits from 4 up are dropped silently. The result is in host
    // order, so it has to be swapped to big-endian before it is stored or given to
    // DecodeEntryOffsetAndFlags.
    uint64_t EncodeEntryOffsetAndFlags(uint64_t offset, uint32_t flags)
    {
        return ((uint64_t)flags << 60) | (offset & ENTRY_OFFSET_MASK);
    }

    // Takes the word as it lies in the index, big-endian, and swaps it before splitting. With the
    // host value 0x2000000000000100 the outputs are offset 0x100 and flags 2.
    void DecodeEntryOffsetAndFlags(uint64_t word, uint64_t* out_offset, uint32_t* out_flags)
    {
        uint64_t host = ConvertFromBigEndian64(word);
        *out_offset = host & ENTRY_OFFSET_MASK;
        *out_flags = (uint32_t)(host >> 60);
    }

    // EntryData fields keep the file's byte order even after loading, so code must go through
    // these getters and not compare or add the raw fields.
    uint64_t GetEntryOffset(const EntryData* entry)
    {
        return ConvertFromBigEndian64(entry->m_ResourceDataOffset) & ENTRY_OFFSET_MASK;
    }

    uint32_t GetEntryFlags(const EntryData* entry)
    {
        return (uint32_t)(ConvertFromBigEndian64(entry->m_ResourceDataOffset) >> 60);
    }

    uint32_t GetEntrySize(const EntryData* entry)
    {
        return ConvertFromBigEndian32(entry->m_ResourceSize);
    }

    uint32_t GetEntryCompressedSize(const EntryData* entry)
    {
        return ConvertFromBigEndian32(entry->m_ResourceCompressedSize);
    }

    // Makes an empty index: zero entries, with both table offsets pointing just behind the header,
    // so TablesFit accepts it at header size. The version is left at 0, and whoever writes the
    // index has to set it.
    void InitArchiveIndexHeader(ArchiveIndex* index)
    {
        memset(index, 0, sizeof(*index));
        index->m_EntryDataOffset = ConvertFromBigEndian32(ARCHIVE_HEADER_SIZE);
        index->m_HashOffset = ConvertFromBigEndian32(ARCHIVE_HEADER_SIZE);
    }

    uint32_t GetEntryCount(const ArchiveIndex* index)
    {
        return ConvertFromBigEndian32(index->m_EntryDataCount);
    }

    uint32_t GetEntryDataOffset(const ArchiveIndex* index)
    {
        return ConvertFromBigEndian32(index->m_EntryDataOffset);
    }

    uint32_t GetHashDataOffset(const ArchiveIndex* index)
    {
        return ConvertFromBigEndian32(index->m_HashOffset);
    }

    const uint8_t* GetHashes(HArchiveIndexContainer container)
    {
        ArchiveIndexData* data = container->m_ArchiveFileIndex;
        // The separate table has to win when there is one. After LoadArchiveIndex, m_ArchiveIndex
        // is a block holding only the header, and adding the file's hash offset to it would point
        // outside that allocation. An index loaded from a buffer has no separate tables and uses
        // the offset.
        if (data && data->m_Hashes)
            return data->m_Hashes;
        return (const uint8_t*)container->m_ArchiveIndex + GetHashDataOffset(container->m_ArchiveIndex);
    }

    const EntryData* GetEntries(HArchiveIndexContainer container)
    {
        ArchiveIndexData* data = container->m_ArchiveFileIndex;
        // Same choice as in GetHashes. Both must resolve to the same index, because slot i of the
        // hashes describes entry i of this table.
        if (data && data->m_Entries)
            return data->m_Entries;
        return (const EntryData*)((const uint8_t*)container->m_ArchiveIndex + GetEntryDataOffset(container->m_ArchiveIndex));
    }

    // --------------------------------------------------------------- geometry

    // Bytes an entry occupies in the data.
    static uint32_t StoredSize(const EntryData* entry)
    {
        // The compressed size counts only when the flag is set; for a plain entry that field is
        // ignored and may hold anything.
        return (GetEntryFlags(entry) & ENTRY_FLAG_COMPRESSED) ? GetEntryCompressedSize(entry) : GetEntrySize(entry);
    }

    // True when both tables of N records lie inside an index image of index_size bytes.
    static bool TablesFit(const ArchiveIndex* index, uint64_t index_size)
    {
        // Widened to 64 bits before multiplying. Count and offsets are 32-bit values from the
        // file, and a 32-bit product could wrap to a small number and let a corrupt count pass.
        uint64_t count = GetEntryCount(index);
        uint64_t hash_end = (uint64_t)GetHashDataOffset(index) + count * ARCHIVE_HASH_SLOT_SIZE;
        uint64_t entry_end = (uint64_t)GetEntryDataOffset(index) + count * ARCHIVE_ENTRY_SIZE;
        return hash_end <= index_size && entry_end <= index_size;
    }

    static void LogTablesOutside(const char* where, const ArchiveIndex* index, uint64_t index_size)
    {
        qeLogError("Archive index %s is corrupt: %u entries with hashes at %u and entries at %u do not fit its %llu bytes",
                   where, GetEntryCount(index), GetHashDataOffset(index), GetEntryDataOffset(index), (unsigned long long)index_size);
    }

    // True when the stored bytes of the entry lie inside the data.
    static bool EntryFits(const EntryData* entry, uint64_t data_size)
    {
        // The sum cannot wrap: the offset is below 2^60 and the stored size below 2^32. A range
        // ending exactly at data_size is accepted, so in 100 bytes of data offset 90 with 10 bytes
        // fits and with 11 does not.
        return GetEntryOffset(entry) + (uint64_t)StoredSize(entry) <= data_size;
    }

    static void LogEntryOutside(const EntryData* entry, uint64_t data_size)
    {
        qeLogError("Archive entry at offset %llu with %u stored bytes lies outside the %llu bytes of archive data",
                   (unsigned long long)GetEntryOffset(entry), StoredSize(entry), (unsigned long long)data_size);
    }

    // An LZ4 block grows at most 255-fold when decoded (a match length costs
    // one byte per 255 bytes of output), so a compressed entry whose size
    // exceeds 255 times its stored bytes is corrupt. Without this bound a
    // single corrupt entry would have readers allocate up to 4 GiB for it.
    static const uint64_t LZ4_MAX_EXPANSION = 255;

    // A block that decodes to nothing is its one token byte, which is what
    // the archive tool stores for an empty file it compresses. Readers take
    // an entry of size 0 as empty without decoding it, so a size of 0 over
    // more stored bytes (a damaged size) would pass as an empty resource.
    static const uint64_t LZ4_EMPTY_BLOCK_SIZE = 1;

    static bool EntrySizePossible(const EntryData* entry)
    {
        // A plain entry is stored at its own size, so EntryFits already bounds it by the data and
        // there is no ratio to test.
        if (!(GetEntryFlags(entry) & ENTRY_FLAG_COMPRESSED))
            return true;
        uint64_t size = GetEntrySize(entry);
        uint64_t stored = GetEntryCompressedSize(entry);
        // Size 0 passes with 0 or 1 stored bytes and fails with 2 or more.
        if (size == 0)
            return stored <= LZ4_EMPTY_BLOCK_SIZE;
        // With 100 stored bytes the largest accepted size is 25500. The product is computed in 64
        // bits, so large stored sizes do not wrap.
        return size <= stored * LZ4_MAX_EXPANSION;
    }

    // Every entry's stored range must lie inside the data.
    static bool EntriesFit(const EntryData* entries, uint32_t count, uint64_t data_size)
    {
        // Stops at the first entry that does not fit, so the log names one bad entry even when
        // there are more. An empty table passes.
        for (uint32_t i = 0; i < count; ++i)
        {
            if (!EntryFits(&entries[i], data_size))
            {
                LogEntryOutside(&entries[i], data_size);
                return false;
            }
        }
        return true;
    }

    static void LogVersionMismatch(const ArchiveIndex* index)
    {
        qeLogError("Archive version differs. Expected %d, but it was %d", ARCHIVE_VERSION, ConvertFromBigEndian32(index->m_Version));
    }

    // ---------------------------------------------------------------- loading

    static void FreeContainer(HArchiveIndexContainer container)
    {
        // Also releases half-built containers: the structs come from calloc, so pointers not yet
        // set are null and skipped. m_ResourceData is not freed, as the memory behind it belongs
        // to whoever passed it in.
        ArchiveIndexData* data = container->m_ArchiveFileIndex;
        if (data)
        {
            free(data->m_Hashes);
            free(data->m_Entries);
            free(data->m_ReadBuffer);
            if (data->m_FileResourceData)
                fclose(data->m_FileResourceData);
            free(data);
        }
        // The index image is released with free() unless it is marked as the user's, so an image
        // handed over to the container must come from malloc or calloc.
        if (!container->m_UserAllocatedIndex)
            free(container->m_ArchiveIndex);
        free(container);
    }

    static bool ReadFully(FILE* file, void* buffer, uint64_t size)
    {
        // A short read counts as failure, so callers never go on with a partly filled table.
        return size == 0 || fread(buffer, 1, (size_t)size, file) == size;
    }

    static bool FileSize(FILE* file, uint64_t* out_size)
    {
        struct stat st;
        // Asks the descriptor for the size, which leaves the read position alone; LoadArchiveIndex
        // relies on that when it reads the header right after this call.
        if (fstat(fileno(file), &st) != 0 || st.st_size < 0)
            return false;
        *out_size = (uint64_t)st.st_size;
        return true;
    }

    // Reads the index into memory and closes its file, but keeps the data file open for the
    // container's lifetime, since entry reads go to it on demand. On failure the output stays null
    // and nothing is left for the caller to free; on success DeleteArchive releases it all.
    ArchiveResult LoadArchiveIndex(const char* index_path, const char* data_path, HArchiveIndexContainer* out_container)
    {
        *out_container = 0;
        FILE* index_file = qeSys::OpenFile(index_path);
        if (!index_file)
            return ARCHIVE_RESULT_IO_ERROR;

        HArchiveIndexContainer container = (HArchiveIndexContainer)calloc(1, sizeof(ArchiveIndexContainer));
        container->m_ArchiveIndex = (ArchiveIndex*)calloc(1, sizeof(ArchiveIndex));
        ArchiveIndexData* data = (ArchiveIndexData*)calloc(1, sizeof(ArchiveIndexData));
        container->m_ArchiveFileIndex = data;
        // The struct is zeroed and the last byte is never written, so the path stays terminated; a
        // longer path is cut. It is kept for DebugArchiveIndex.
        strncpy(data->m_Path, index_path, sizeof(data->m_Path) - 1);

        ArchiveResult result = ARCHIVE_RESULT_OK;
        ArchiveIndex* index = container->m_ArchiveIndex;
        uint64_t index_size = 0;
        // The checks run as a chain, each relying on the one before: the version is read only from
        // a complete header, and the table offsets only once the version is known to match.
        if (!FileSize(index_file, &index_size))
        {
            result = ARCHIVE_RESULT_IO_ERROR;
        }
        else if (!ReadFully(index_file, index, sizeof(ArchiveIndex)))
        {
            qeLogError("Archive index '%s' is truncated: %llu bytes, the header alone needs %u",
                       index_path, (unsigned long long)index_size, ARCHIVE_HEADER_SIZE);
            result = ARCHIVE_RESULT_IO_ERROR;
        }
        else if (ConvertFromBigEndian32(index->m_Version) != ARCHIVE_VERSION)
        {
            LogVersionMismatch(index);
            result = ARCHIVE_RESULT_VERSION_MISMATCH;
        }
        else if (!TablesFit(index, index_size))
        {
            // Checked before anything is allocated: a corrupt count must not
            // turn into a huge allocation. Reading the tables would come up
            // short, which is an I/O failure of a truncated file.
            LogTablesOutside(index_path, index, index_size);
            result = ARCHIVE_RESULT_IO_ERROR;
        }
        else
        {
            uint64_t count = GetEntryCount(index);
            // An empty archive still gets allocations of at least one record or byte, because
            // malloc(0) may return null and GetHashes would then fall back to an offset behind the
            // header-only block.
            data->m_Hashes = (uint8_t*)malloc(count ? count * ARCHIVE_HASH_SLOT_SIZE : 1);
            data->m_Entries = (EntryData*)calloc(count ? count : 1, sizeof(EntryData));
            // Seeks before each table, as the header gives their positions independently and
            // nothing says that they follow each other or the header directly.
            if (qeSys::SeekFile(index_file, GetHashDataOffset(index)) != 0 ||
                !ReadFully(index_file, data->m_Hashes, count * ARCHIVE_HASH_SLOT_SIZE) ||
                qeSys::SeekFile(index_file, GetEntryDataOffset(index)) != 0 ||
                !ReadFully(index_file, data->m_Entries, count * ARCHIVE_ENTRY_SIZE))
            {
                result = ARCHIVE_RESULT_IO_ERROR;
            }
        }

        if (result == ARCHIVE_RESULT_OK)
        {
            // The data file is opened only after the index has loaded. A missing data file is an
            // I/O error, while an entry pointing outside an existing one, such as in a data file
            // cut short, is a format error.
            data->m_FileResourceData = qeSys::OpenFile(data_path);
            if (!data->m_FileResourceData || !FileSize(data->m_FileResourceData, &data->m_ResourceSize))
                result = ARCHIVE_RESULT_IO_ERROR;
            else if (!EntriesFit(data->m_Entries, GetEntryCount(index), data->m_ResourceSize))
                result = ARCHIVE_RESULT_FORMAT_ERROR;
        }

        fclose(index_file);
        if (result != ARCHIVE_RESULT_OK)
        {
            // Also closes the data file if it was opened before the failure.
            FreeContainer(container);
            return result;
        }
        *out_container = container;
        return ARCHIVE_RESULT_OK;
    }

    // Uses both buffers in place without copying, so they must outlive the container. With
    // user_allocated_index false a successful load passes ownership of the index to the container,
    // which later calls free() on it; the data stays the caller's either way.
    ArchiveResult LoadArchiveIndexFromBuffer(const void* index_buffer, uint32_t index_size, bool user_allocated_index,
                                             const void* data_buffer, uint32_t data_size, bool mem_mapped_data,
                                             HManifest manifest)
    {
        // Cleared first, so that after a failure the manifest holds no container.
        manifest->m_ArchiveIndex = 0;
        HArchiveIndexContainer container = (HArchiveIndexContainer)calloc(1, sizeof(ArchiveIndexContainer));
        container->m_UserAllocatedIndex = user_allocated_index ? 1 : 0;
        container->m_ArchiveIndex = (ArchiveIndex*)index_buffer;
        container->m_ArchiveIndexSize = index_size;

        const ArchiveIndex* index = (const ArchiveIndex*)index_buffer;
        ArchiveResult result = ARCHIVE_RESULT_OK;
        // Null and length are tested before the branches below read the header through index.
        if (!index_buffer || index_size < ARCHIVE_HEADER_SIZE)
        {
            qeLogError("Archive index in memory is truncated: %u bytes, the header alone needs %u", index_size, ARCHIVE_HEADER_SIZE);
            result = ARCHIVE_RESULT_FORMAT_ERROR;
        }
        else if (ConvertFromBigEndian32(index->m_Version) != ARCHIVE_VERSION)
        {
            LogVersionMismatch(index);
            result = ARCHIVE_RESULT_VERSION_MISMATCH;
        }
        else if (!TablesFit(index, index_size))
        {
            LogTablesOutside("in memory", index, index_size);
            result = ARCHIVE_RESULT_FORMAT_ERROR;
        }

        ArchiveIndexData* data = 0;
        if (result == ARCHIVE_RESULT_OK)
        {
            data = (ArchiveIndexData*)calloc(1, sizeof(ArchiveIndexData));
            data->m_ResourceData = (const uint8_t*)data_buffer;
            // A null data buffer counts as 0 bytes, whatever size was passed, so an entry with
            // stored bytes then fails EntriesFit.
            data->m_ResourceSize = data_buffer ? data_size : 0;
            // This flag selects the source in the read functions. When it is clear they use
            // m_FileResourceData, which is null here, and report an I/O error as long as it stays
            // null.
            data->m_IsMemMapped = mem_mapped_data ? 1 : 0;
            // Attached before the check below, so that FreeContainer also releases data when the
            // entries do not fit. GetEntries still uses the image, as m_Entries is null.
            container->m_ArchiveFileIndex = data;
            if (!EntriesFit(GetEntries(container), GetEntryCount(index), data->m_ResourceSize))
                result = ARCHIVE_RESULT_FORMAT_ERROR;
        }

        if (result != ARCHIVE_RESULT_OK)
        {
            // The index memory is the caller's to free on failure, whatever the flag says.
            container->m_UserAllocatedIndex = 1;
            FreeContainer(container);
            return result;
        }
        manifest->m_ArchiveIndex = container;
        return ARCHIVE_RESULT_OK;
    }

    Result LoadArchive(const char* index_path, const char* data_path, HArchiveIndexContainer* out_container, void** out_user)
    {
        if (out_user)
            *out_user = 0;
        // Version and format errors keep their meaning. The other failures, including a truncated
        // index or a missing data file, become RESULT_RESOURCE_NOT_FOUND.
        switch (LoadArchiveIndex(index_path, data_path, out_container))
        {
        case ARCHIVE_RESULT_OK:               return RESULT_OK;
        case ARCHIVE_RESULT_VERSION_MISMATCH: return RESULT_VERSION_MISMATCH;
        case ARCHIVE_RESULT_FORMAT_ERROR:     return RESULT_FORMAT_ERROR;
        default:                              return RESULT_RESOURCE_NOT_FOUND;
        }
    }

    void DeleteArchive(HArchiveIndexContainer* container)
    {
        // Accepts a null pointer or an already cleared handle, and the handle is zeroed
        // afterwards, so deleting twice through the same variable does nothing.
        if (!container || !*container)
            return;
        FreeContainer(*container);
        *container = 0;
    }

    // Swaps the index of a live container while keeping its data. All checks come before the first
    // change, so on failure the old index stays in use and the new one remains the caller's. After
    // success, entry pointers obtained from the old index are no longer valid.
    ArchiveResult SetArchiveIndexHeader(HArchiveIndexContainer container, ArchiveIndex* index, uint32_t index_size, bool user_allocated)
    {
        ArchiveIndexData* data = container->m_ArchiveFileIndex;
        uint64_t data_size = data ? data->m_ResourceSize : 0;
        if (!index || index_size < ARCHIVE_HEADER_SIZE || !TablesFit(index, index_size))
        {
            if (index && index_size >= ARCHIVE_HEADER_SIZE)
                LogTablesOutside("in memory", index, index_size);
            else
                qeLogError("Archive index in memory is truncated: %u bytes, the header alone needs %u", index_size, ARCHIVE_HEADER_SIZE);
            return ARCHIVE_RESULT_FORMAT_ERROR;
        }
        // Computed from the new image directly, because GetEntries would still return the old
        // table at this point.
        const EntryData* entries = (const EntryData*)((const uint8_t*)index + GetEntryDataOffset(index));
        if (!EntriesFit(entries, GetEntryCount(index), data_size))
            return ARCHIVE_RESULT_FORMAT_ERROR;

        if (!container->m_UserAllocatedIndex)
            free(container->m_ArchiveIndex);
        if (data)
        {
            // Freeing and clearing the separate tables makes GetHashes and GetEntries fall back to
            // the offsets in the new image. If they stayed set, lookups would go on using the old
            // entries with the new count.
            free(data->m_Hashes);
            free(data->m_Entries);
            data->m_Hashes = 0;
            data->m_Entries = 0;
        }
        container->m_ArchiveIndex = index;
        container->m_ArchiveIndexSize = index_size;
        container->m_UserAllocatedIndex = user_allocated ? 1 : 0;
        return ARCHIVE_RESULT_OK;
    }

    // ---------------------------------------------------------------- lookups

    ArchiveResult FindArchiveEntry(HArchiveIndexContainer container, const uint8_t* hash, uint32_t hash_len, const EntryData** out_entry)
    {
        // Longer hashes are compared only up to the slot size, so memcmp never runs past a slot. A
        // shorter hash is matched against the leading bytes of each slot.
        if (hash_len > ARCHIVE_HASH_SLOT_SIZE)
            hash_len = ARCHIVE_HASH_SLOT_SIZE;
        const uint8_t* hashes = GetHashes(container);
        const EntryData* entries = GetEntries(container);
        int64_t low = 0;
        // Signed, because high drops to -1 for an empty archive or when the hash sorts before the
        // first slot; an unsigned value would wrap and keep the loop running.
        int64_t high = (int64_t)GetEntryCount(container->m_ArchiveIndex) - 1;
        while (high >= low)
        {
            // The binary search needs the slots in ascending memcmp order. With 5 slots it probes
            // slot 2 first, then slot 3 if the hash is greater, then slot 4.
            int64_t middle = low + (high - low) / 2;
            int cmp = memcmp(hash, hashes + (uint64_t)middle * ARCHIVE_HASH_SLOT_SIZE, hash_len);
            if (cmp == 0)
            {
                // A null out_entry turns the call into an existence test. Otherwise the pointer
                // refers into the container's table and is valid until the index is replaced or
                // the archive deleted.
                if (out_entry)
                    *out_entry = &entries[middle];
                return ARCHIVE_RESULT_OK;
            }
            if (cmp > 0)
                low = middle + 1;
            else
                high = middle - 1;
        }
        return ARCHIVE_RESULT_NOT_FOUND;
    }

    // ------------------------------------------------------------------ reads

    static ArchiveResult Decompress(const uint8_t* block, uint32_t compressed_size, void* buffer, uint32_t size)
    {
        int32_t decompressed = -1;
        qeLZ4::Result result = qeLZ4::DecompressBuffer(block, (int32_t)compressed_size, buffer, size, &decompressed);
        // A block that decodes to fewer bytes than the entry's size would leave
        // the rest of the caller's buffer unwritten: that is a failure too.
        if (result == qeLZ4::RESULT_OK && decompressed == (int32_t)size)
            return ARCHIVE_RESULT_OK;
        qeLogError("LZ4 decompression failed: result=%d, expected size=%u, actual size=%d", (int)result, size, decompressed);
        if (result == qeLZ4::RESULT_OUTPUT_TOO_LARGE)
            qeLogError("Resource too large for LZ4 decompression: %u bytes exceeds maximum limit", size);
        return ARCHIVE_RESULT_DECOMPRESSION_ERROR;
    }

    // Meant to run before a buffer of GetEntrySize bytes is allocated. Loading checks only the
    // stored ranges, so an archive with an impossible uncompressed size still loads, and just the
    // reads of that entry fail here.
    ArchiveResult CheckArchiveEntry(HArchiveIndexContainer container, const EntryData* entry)
    {
        ArchiveIndexData* data = container->m_ArchiveFileIndex;
        if (!data)
            return ARCHIVE_RESULT_IO_ERROR;
        if (!EntryFits(entry, data->m_ResourceSize))
        {
            LogEntryOutside(entry, data->m_ResourceSize);
            return ARCHIVE_RESULT_FORMAT_ERROR;
        }
        if (!EntrySizePossible(entry))
        {
            qeLogError("Archive entry at offset %llu is corrupt: %u compressed bytes cannot decompress to %u bytes",
                       (unsigned long long)GetEntryOffset(entry), GetEntryCompressedSize(entry), GetEntrySize(entry));
            return ARCHIVE_RESULT_FORMAT_ERROR;
        }
        return ARCHIVE_RESULT_OK;
    }

    // Reads up to `size` bytes at `offset` of the data file without moving
    // its position; stops early only at the end of the file. False on an error.
    static bool ReadDataAt(FILE* file, void* buffer, uint32_t size, uint64_t offset, uint32_t* out_read)
    {
        int fd = fileno(file);
        uint32_t done = 0;
        while (done < size)
        {
            // pread may return fewer bytes than asked, so the loop continues behind what it has:
            // for 100 bytes with 60 delivered, the next call asks for 40 at offset + 60.
            ssize_t n = pread(fd, (uint8_t*)buffer + done, size - done, (off_t)(offset + done));
            if (n < 0)
            {
                // An interrupted call has transferred nothing, so the same range is simply asked
                // for again.
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (n == 0)
                break;
            done += (uint32_t)n;
        }
        *out_read = done;
        return true;
    }

    // The container's read buffer with room for `size` bytes. It is kept
    // between reads (callers serialise reads of one container), so a file
    // archive does not allocate per compressed entry.
    static uint8_t* GetReadBuffer(ArchiveIndexData* data, uint32_t size)
    {
        if (size > data->m_ReadBufferSize || !data->m_ReadBuffer)
        {
            // Freed and allocated anew, not resized, because the old contents are not needed. The
            // buffer only grows, and a pointer from an earlier call must not be used after this
            // one.
            free(data->m_ReadBuffer);
            data->m_ReadBufferSize = size ? size : 1;
            data->m_ReadBuffer = (uint8_t*)malloc(data->m_ReadBufferSize);
        }
        return data->m_ReadBuffer;
    }

    // The buffer must have room for GetEntrySize bytes, also for compressed entries. If the call
    // fails, its contents are unspecified, since bytes may have been copied or decoded before the
    // failure.
    ArchiveResult ReadArchiveEntry(HArchiveIndexContainer container, const EntryData* entry, void* buffer)
    {
        ArchiveResult checked = CheckArchiveEntry(container, entry);
        if (checked != ARCHIVE_RESULT_OK)
            return checked;
        ArchiveIndexData* data = container->m_ArchiveFileIndex;

        uint64_t offset = GetEntryOffset(entry);
        uint32_t flags = GetEntryFlags(entry);
        uint32_t size = GetEntrySize(entry);
        uint32_t compressed_size = GetEntryCompressedSize(entry);
        bool encrypted = (flags & ENTRY_FLAG_ENCRYPTED) != 0;
        bool compressed = (flags & ENTRY_FLAG_COMPRESSED) != 0;

        // The stored bytes: decrypted, they are either the result itself or
        // the LZ4 block to decode into the caller's buffer. `block` is a
        // temporary of the in-memory path; the file path reads a compressed
        // block into the container's read buffer instead.
        uint8_t* block = 0;
        uint8_t* writable = 0;     // where the stored bytes may be decrypted in place
        const uint8_t* source = 0;
        if (data->m_IsMemMapped)
        {
            const uint8_t* stored = data->m_ResourceData + offset;
            if (compressed && encrypted)
            {
                // Decryption works in place and the archive memory is const and shared by later
                // reads, so the encrypted block is copied first.
                block = (uint8_t*)malloc(compressed_size ? compressed_size : 1);
                memcpy(block, stored, compressed_size);
                writable = block;
            }
            else if (compressed)
            {
                // The decoder only reads its input, so no copy is needed. writable stays null,
                // which is fine because Decrypt is called just for encrypted entries.
                source = stored;
            }
            else
            {
                if (size)
                    memcpy(buffer, stored, size);
                // A plain entry is copied straight into the caller's buffer and, if encrypted,
                // decrypted there.
                writable = (uint8_t*)buffer;
            }
        }
        else
        {
            FILE* file = data->m_FileResourceData;
            if (!file)
                return ARCHIVE_RESULT_IO_ERROR;
            uint8_t* target = (uint8_t*)buffer;
            uint32_t count = size;
            if (compressed)
            {
                target = GetReadBuffer(data, compressed_size);
                count = compressed_size;
            }
            uint32_t read = 0;
            // Fewer bytes than stored is a failure, for example when the file shrank after
            // loading. Returning directly leaks nothing, as block is set only on the in-memory
            // path.
            if (!ReadDataAt(file, target, count, offset, &read) || read != count)
                return ARCHIVE_RESULT_IO_ERROR;
            writable = target;
        }
        if (!source)
            source = writable;

        // Decryption comes before decoding and covers the stored length: an entry of 1000 bytes
        // compressed to 400 has 400 bytes decrypted and is then decoded to 1000.
        if (encrypted && Decrypt(writable, compressed ? compressed_size : size) != RESULT_OK)
        {
            free(block);
            return ARCHIVE_RESULT_DECRYPTION_ERROR;
        }

        ArchiveResult result = ARCHIVE_RESULT_OK;
        if (compressed)
            result = Decompress(source, compressed_size, buffer, size);
        free(block);
        return result;
    }

    // Copies a range of the bytes as they are stored, without decrypting or decompressing. Fewer
    // bytes than asked for is still success, so callers have to look at out_bytes_read.
    ArchiveResult ReadArchiveEntryPartial(HArchiveIndexContainer container, const EntryData* entry, uint32_t offset, uint32_t size,
                                          void* buffer, uint32_t* out_bytes_read)
    {
        *out_bytes_read = 0;
        ArchiveIndexData* data = container->m_ArchiveFileIndex;
        if (!data)
            return ARCHIVE_RESULT_IO_ERROR;
        if (!EntryFits(entry, data->m_ResourceSize))
        {
            LogEntryOutside(entry, data->m_ResourceSize);
            return ARCHIVE_RESULT_FORMAT_ERROR;
        }
        uint32_t entry_size = GetEntrySize(entry);
        // A start at or behind the end is success with 0 bytes, which lets a caller read piece by
        // piece until nothing comes back.
        if (offset >= entry_size)
            return ARCHIVE_RESULT_OK;
        // For an entry of 100 bytes, offset 80 with size 50 is cut to 20. The sum is 64-bit: in 32
        // bits, offset 10 with size 0xFFFFFFFF would wrap to 9 and skip the cut.
        if ((uint64_t)offset + size > entry_size)
            size = entry_size - offset;

        // The count is bounded by the entry's size field, which for a
        // compressed entry exceeds its stored bytes: never read past the data.
        uint64_t start = GetEntryOffset(entry) + offset;
        if (start >= data->m_ResourceSize)
            return ARCHIVE_RESULT_OK;
        // The difference fits 32 bits because it is smaller than size here.
        if (start + size > data->m_ResourceSize)
            size = (uint32_t)(data->m_ResourceSize - start);

        if (data->m_IsMemMapped)
        {
            if (size)
                memcpy(buffer, data->m_ResourceData + start, size);
            *out_bytes_read = size;
            return ARCHIVE_RESULT_OK;
        }
        FILE* file = data->m_FileResourceData;
        uint32_t read = 0;
        if (!file || !ReadDataAt(file, buffer, size, start, &read))
            return ARCHIVE_RESULT_IO_ERROR;
        *out_bytes_read = read;
        return ARCHIVE_RESULT_OK;
    }

    void DebugArchiveIndex(HArchiveIndexContainer container)
    {
        ArchiveIndexData* data = container->m_ArchiveFileIndex;
        // This line goes to the log, while the entries below go to standard output. A container
        // loaded from memory has an empty path.
        qeLogInfo("HArchiveIndexContainer: %p  %s", (void*)container, data ? data->m_Path : "no path");
        const uint8_t* hashes = GetHashes(container);
        const EntryData* entries = GetEntries(container);
        uint32_t count = GetEntryCount(container->m_ArchiveIndex);
        for (uint32_t i = 0; i < count; ++i)
        {
            const EntryData* entry = &entries[i];
            uint32_t flags = GetEntryFlags(entry);
            // encr and lu print the masked flag bit itself, so a set flag shows its bit value and
            // not necessarily 1.
            printf("entry: off: %4llu  sz: %4u  csz: %4u flags: %2u encr: %d lu: %d hash: ",
                   (unsigned long long)GetEntryOffset(entry), GetEntrySize(entry), GetEntryCompressedSize(entry),
                   flags, (int)(flags & ENTRY_FLAG_ENCRYPTED), (int)(flags & ENTRY_FLAG_LIVEUPDATE));
            const uint8_t* hash = hashes + (uint64_t)i * ARCHIVE_HASH_SLOT_SIZE;
            for (uint32_t j = 0; j < 20; ++j)
                printf("%02x", hash[j]);
            printf("\n");
        }
    }

    // ------------------------------------------------------------- decryption

    void RegisterDecryptionFunction(FDecryptResource decrypt)
    {
        // Takes effect for the next encrypted read of any container, including those already
        // loaded.
        g_Decrypt = decrypt ? decrypt : DefaultDecrypt;
    }

    Result Decrypt(void* buffer, uint32_t buffer_len)
    {
        return g_Decrypt(buffer, buffer_len);
    }

    Result DefaultDecrypt(void* buffer, uint32_t buffer_len)
    {
        // Decrypts in place over the whole length with the built-in key. The failure code returned
        // here does not reach callers of ReadArchiveEntry, which reports
        // ARCHIVE_RESULT_DECRYPTION_ERROR for any result other than RESULT_OK.
        qeCrypt::Result result = qeCrypt::Decrypt(qeCrypt::ALGORITHM_XTEA, (uint8_t*)buffer, buffer_len,
                                                  (const uint8_t*)BUILTIN_KEY, (uint32_t)strlen(BUILTIN_KEY));
        return result == qeCrypt::RESULT_OK ? RESULT_OK : RESULT_UNKNOWN_ERROR;
    }

    const char* GetBuiltinArchiveKey()
    {
        // Points to static storage, so callers must not free it.
        return BUILTIN_KEY;
    }
}
