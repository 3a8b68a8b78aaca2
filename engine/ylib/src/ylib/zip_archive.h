#pragma once
// The zip archive layer under qeZip: one read-only archive, at most one open
// member, members read whole, by byte range, or (when stored) straight from
// the archive's bytes. The container format itself (end records, zip64,
// central directory, local headers, inflate and the CRC-32 check) is handled
// by the minizip reader; this layer gives it a byte source (a file, a memory
// block or a caller's read callback) through its file-function table and adds
// the lookups, checks and results the engine relies on.
//
// Every function that can fail returns 0 or a count on success and one of the
// negative Error codes below; none of them logs. The codes and their texts
// are fixed, including those of operations this read-only layer does not
// offer (writing, extracting whole archives into folders).
#include <stdint.h>
#include <stdio.h>

namespace qeZipArchive
{
    enum Error
    {
        ERROR_NOT_INITIALIZED          = -1,
        ERROR_INVALID_ENTRY_NAME       = -2,
        ERROR_ENTRY_NOT_FOUND          = -3,
        ERROR_INVALID_MODE             = -4,
        ERROR_INVALID_LEVEL            = -5,
        ERROR_NO_ZIP64                 = -6,
        ERROR_MEMSET                   = -7,
        ERROR_WRITE_ENTRY              = -8,
        ERROR_INIT_COMPRESSOR          = -9,
        ERROR_INVALID_INDEX            = -10,
        ERROR_HEADER_NOT_FOUND         = -11,
        ERROR_FLUSH_COMPRESSOR         = -12,
        ERROR_CREATE_ENTRY_HEADER      = -13,
        ERROR_WRITE_ENTRY_HEADER       = -14,
        ERROR_WRITE_CENTRAL_DIR        = -15,
        ERROR_OPEN_FILE                = -16,
        ERROR_INVALID_ENTRY_TYPE       = -17,
        ERROR_EXTRACT_NO_ALLOC         = -18,
        ERROR_FILE_NOT_FOUND           = -19,
        ERROR_NO_PERMISSION            = -20,
        ERROR_OUT_OF_MEMORY            = -21,
        ERROR_INVALID_ARCHIVE_NAME     = -22,
        ERROR_MAKE_DIR                 = -23,
        ERROR_SYMLINK                  = -24,
        ERROR_CLOSE_ARCHIVE            = -25,
        ERROR_CAPACITY_TOO_SMALL       = -26,
        ERROR_FSEEK                    = -27,
        ERROR_FREAD                    = -28,
        ERROR_FWRITE                   = -29,
        ERROR_INIT_READER              = -30,
        ERROR_INIT_WRITER              = -31,
        ERROR_INIT_WRITER_FROM_READER  = -32,
        ERROR_INVALID_ARGUMENT         = -33,
        ERROR_INIT_READER_ITERATOR     = -34,
        ERROR_CHECK_DIR                = -35,
    };

    // Level used when a negative one is given. Levels only matter for
    // writing, which this layer does not do, but they are still validated.
    const int DEFAULT_LEVEL = 6;
    // The smallest archive: one end-of-central-directory record.
    const uint64_t MIN_ARCHIVE_SIZE = 22;

    struct Archive;

    // Reads up to size bytes at offset of the caller's store; returns the count read.
    typedef uint64_t (*ReadFunction)(void* context, uint64_t offset, void* buffer, uint64_t size);
    // Takes the next piece of an extracted member at its offset; returns the count taken (fewer stops the extraction).
    typedef uint64_t (*ExtractFunction)(void* context, uint64_t offset, const void* data, uint64_t size);

    // Opening (mode must be 'r'; a negative level means DEFAULT_LEVEL; error may be null)
    Archive* Open(const char* path, int level, char mode, int* error);                 // a file by path
    Archive* OpenMemory(const void* data, uint64_t size, int level, char mode, int* error); // a block that outlives the archive
    Archive* OpenCStream(FILE* stream, int level, char mode, int* error);              // from the stream's position to its end; the stream stays the caller's
    Archive* OpenCallback(void* context, uint64_t base_offset, uint64_t size, ReadFunction read,
                          int level, char mode, int* error);                           // size bytes read through read() at base_offset + offset
    void     Close(Archive* archive);                                                  // null is ignored

    // The archive
    int64_t  EntriesTotal(const Archive* archive);    // member count, ERROR_NOT_INITIALIZED without an archive
    int      IsZip64(const Archive* archive);            // 1 when the archive has zip64 end records, 0 when not, <0 error
    int      Level(const Archive* archive);           // the level it was opened with, <0 error

    // The open member
    int         EntryOpen(Archive* archive, const char* name);              // first member whose name equals, ASCII letters folded
    int         EntryOpenCaseSensitive(Archive* archive, const char* name); // first member whose name has the same bytes
    int         EntryOpenByIndex(Archive* archive, uint64_t index);         // the member at that central-directory index
    int         EntryClose(Archive* archive);                               // forgets the open member
    const char* EntryName(const Archive* archive);                          // null when none is open
    int64_t     EntryIndex(const Archive* archive);                         // -1 when none is open
    int         EntryIsDirectory(const Archive* archive);                   // 1 when the name ends in '/' or '\', 0 when not, <0 error
    uint64_t    EntrySize(const Archive* archive);                          // uncompressed size, 0 when none is open
    uint64_t    EntryCompressedSize(const Archive* archive);                // compressed size, 0 when none is open
    uint32_t    EntryCrc32(const Archive* archive);                         // CRC-32 from the directory, 0 when none is open
    uint64_t    EntryDirectoryOffset(const Archive* archive);               // offset of its central-directory record, as the archive counts
    int64_t     EntryHeaderOffset(Archive* archive);                        // offset of its local header in the source (reads and checks the header)

    // Reading the open member
    int64_t EntryReadNoAlloc(Archive* archive, void* buffer, uint64_t buffer_size);               // whole member, CRC checked; count or ERROR_EXTRACT_NO_ALLOC / ERROR_INVALID_ENTRY_TYPE
    int64_t EntryRead(Archive* archive, void** buffer, uint64_t* size);                           // whole member into a new malloc block the caller frees
    int64_t EntryReadRange(Archive* archive, uint64_t offset, uint64_t size, void* buffer);        // bytes [offset, offset+size) clipped to the end; count
    int     EntryExtract(Archive* archive, ExtractFunction extract, void* context);                // whole member in pieces, CRC checked
    int     EntryExtractToFile(Archive* archive, const char* path);                                // whole member written to a new file

    // Text of an error code (-1 to -35), null for any other value.
    const char* ErrorText(int error);
}
