#include "ylib/zip_archive.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <minizip/unzip.h>

namespace qeZipArchive
{
    // Sizes of the fixed parts of the zip records.
    static const uint64_t LOCAL_HEADER_SIZE = 30;
    static const uint64_t CENTRAL_RECORD_SIZE = 46;
    static const uint64_t ZIP64_LOCATOR_SIZE = 20;
    static const uint32_t END_RECORD_SIGNATURE = 0x06054B50;
    static const uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064B50;
    // Names are stored with a 16-bit length.
    static const uint32_t MAX_NAME_LENGTH = 0xFFFF;
    // The end record sits within its own size plus the longest comment of the end.
    static const uint64_t END_SEARCH_SIZE = 22 + 0xFFFF;

    // General-purpose flag bits of a member that this reader cannot honour:
    // traditional encryption, patched data and strong encryption.
    static const uint32_t FLAG_ENCRYPTED = 1u << 0;
    static const uint32_t FLAG_PATCHED = 1u << 5;
    static const uint32_t FLAG_STRONG_ENCRYPTION = 1u << 6;
    static const uint32_t FLAGS_UNREADABLE = FLAG_ENCRYPTED | FLAG_PATCHED | FLAG_STRONG_ENCRYPTION;

    // A 32-bit size of all ones means "see the zip64 extra field".
    static const uint64_t ZIP64_MARK = 0xFFFFFFFF;
    static const uint16_t ZIP64_EXTRA_ID = 0x0001;
    static const uint32_t MAX_EXTRA_LENGTH = 0xFFFF;

    static const uint16_t METHOD_STORED = 0;
    static const uint16_t METHOD_DEFLATED = 8;

    // Deflate cannot expand data more than about 1032 times; a member that
    // claims more than this is lying about its size.
    static const uint64_t MAX_DEFLATE_RATIO = 1032;

    // minizip's read sizes are unsigned 32-bit and its reads return an int;
    // pieces stay well below both.
    static const uint64_t MAX_READ_PIECE = 1u << 30;
    static const uint32_t SCRATCH_SIZE = 16384;

    enum SourceKind
    {
        SOURCE_FILE,
        SOURCE_MEMORY,
        SOURCE_CALLBACK,
    };

    // The archive's bytes, [0, m_Size), whatever holds them. minizip reads
    // through a cursor (m_Position) that it seeks and advances; every read
    // is clipped to m_Size, so nothing past the archive is ever touched.
    struct Source
    {
        SourceKind     m_Kind;
        uint64_t       m_Size;
        uint64_t       m_Position;
        // A read inside the archive came back shorter than asked (the store
        // failed), as opposed to a read past its end.
        bool           m_ShortRead;

        FILE*          m_File;
        bool           m_OwnsFile;
        uint64_t       m_FileStart;      // the archive's first byte in the file
        uint64_t       m_FilePosition;   // where the stream stands, UINT64_MAX when unknown

        const uint8_t* m_Data;

        void*          m_Context;
        uint64_t       m_BaseOffset;
        ReadFunction   m_Read;
    };

    // One member of the central directory, found when the archive opened.
    struct DirectoryRecord
    {
        uint64_t m_Position;          // minizip's position of the record
        uint64_t m_NameOffset;        // into Archive::m_Names
        uint64_t m_UncompressedSize;
        uint64_t m_CompressedSize;
        uint32_t m_NameLength;        // stored length (names may hold NUL bytes)
        bool     m_Zip64Sizes;        // sizes come from a zip64 extra field
    };

    struct Entry
    {
        int64_t  m_Index;              // -1 when no member is open
        char*    m_Name;               // owned, NUL-terminated
        uint64_t m_UncompressedSize;
        uint64_t m_CompressedSize;
        uint32_t m_Crc32;
        uint64_t m_DirectoryOffset;
        int64_t  m_HeaderOffset;       // -1 until the local header was located
        uint16_t m_Method;
        uint32_t m_Flags;
        uint32_t m_ExternalAttributes;
        bool     m_Zip64Sizes;
    };

    struct Archive
    {
        unzFile          m_Reader;
        Source           m_Source;
        int              m_Level;
        int              m_Zip64;          // 1 when the archive has zip64 end records
        DirectoryRecord* m_Records;
        uint64_t         m_RecordCount;
        char*            m_Names;
        int64_t          m_ReaderIndex;    // the member minizip stands on, -1 unknown
        Entry            m_Entry;
    };

    static const char* const ERROR_TEXTS[] = {
        "not initialized",
        "invalid entry name",
        "entry not found",
        "invalid zip mode",
        "invalid compression level",
        "no zip 64 support",
        "memset error",
        "cannot write data to entry",
        "cannot initialize tdefl compressor",
        "invalid index",
        "header not found",
        "cannot flush tdefl buffer",
        "cannot create entry header",
        "cannot write entry header",
        "cannot write to central dir",
        "cannot open file",
        "invalid entry type",
        "extracting data using no memory allocation",
        "file not found",
        "no permission",
        "out of memory",
        "invalid zip archive name",
        "make dir error",
        "symlink error",
        "close archive error",
        "capacity size too small",
        "fseek error",
        "fread error",
        "fwrite error",
        "cannot initialize reader",
        "cannot initialize writer",
        "cannot initialize writer from reader",
        "invalid argument",
        "cannot initialize reader iterator",
        "check dir error: path exists but is not directory",
    };
    static_assert(sizeof(ERROR_TEXTS) / sizeof(ERROR_TEXTS[0]) == (size_t)-ERROR_CHECK_DIR, "one text per error code");

    const char* ErrorText(int error)
    {
        if (error > ERROR_NOT_INITIALIZED || error < ERROR_CHECK_DIR)
            return nullptr;
        return ERROR_TEXTS[-error - 1];
    }

    static void SetError(int* out, int error)
    {
        if (out)
            *out = error;
    }

    static uint64_t Min(uint64_t a, uint64_t b)
    {
        return a < b ? a : b;
    }

    static uint32_t ReadLE32(const uint8_t* p)
    {
        return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    }

    // ---------------------------------------------------------------------
    // The byte source

    static uint64_t SourceRead(Source* source, uint64_t offset, void* buffer, uint64_t size)
    {
        if (offset >= source->m_Size || size == 0)
            return 0;
        uint64_t want = Min(size, source->m_Size - offset);
        uint64_t got = 0;
        switch (source->m_Kind)
        {
        case SOURCE_MEMORY:
            memcpy(buffer, source->m_Data + offset, want);
            got = want;
            break;
        case SOURCE_FILE:
        {
            uint64_t position = source->m_FileStart + offset;
            if (source->m_FilePosition != position)
            {
                if (fseeko(source->m_File, (off_t)position, SEEK_SET) != 0)
                {
                    source->m_FilePosition = UINT64_MAX;
                    break;
                }
                source->m_FilePosition = position;
            }
            got = fread(buffer, 1, want, source->m_File);
            source->m_FilePosition += got;
            if (got < want)
            {
                clearerr(source->m_File);
                source->m_FilePosition = UINT64_MAX;
            }
            break;
        }
        case SOURCE_CALLBACK:
            got = source->m_Read(source->m_Context, source->m_BaseOffset + offset, buffer, want);
            if (got > want)   // a callback that claims more than it was asked for
                got = want;
            break;
        }
        if (got < want)
            source->m_ShortRead = true;
        return got;
    }

    // minizip's file-function table over a Source. The "file name" minizip
    // hands to the open function is the source itself.
    static voidpf SourceOpen(voidpf opaque, const void* name, int mode)
    {
        (void)opaque;
        (void)mode;
        return (voidpf)name;
    }

    static uLong SourceReadAtCursor(voidpf opaque, voidpf stream, void* buffer, uLong size)
    {
        (void)opaque;
        Source* source = (Source*)stream;
        uint64_t got = SourceRead(source, source->m_Position, buffer, size);
        source->m_Position += got;
        return (uLong)got;
    }

    static uLong SourceWrite(voidpf opaque, voidpf stream, const void* buffer, uLong size)
    {
        (void)opaque;
        (void)stream;
        (void)buffer;
        (void)size;
        return 0;
    }

    static ZPOS64_T SourceTell(voidpf opaque, voidpf stream)
    {
        (void)opaque;
        return ((Source*)stream)->m_Position;
    }

    static long SourceSeek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin)
    {
        (void)opaque;
        Source* source = (Source*)stream;
        uint64_t base;
        switch (origin)
        {
        case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
        case ZLIB_FILEFUNC_SEEK_CUR: base = source->m_Position; break;
        case ZLIB_FILEFUNC_SEEK_END: base = source->m_Size; break;
        default: return -1;
        }
        // minizip moves backwards by passing a negative step converted to
        // unsigned, so the sum wraps on purpose. Seeking past the end is
        // allowed, as with files; reads there give nothing.
        source->m_Position = base + offset;
        return 0;
    }

    static int SourceClose(voidpf opaque, voidpf stream)
    {
        (void)opaque;
        (void)stream;
        return 0;   // the archive owns the source and closes it itself
    }

    static int SourceError(voidpf opaque, voidpf stream)
    {
        (void)opaque;
        (void)stream;
        return 0;
    }

    // ---------------------------------------------------------------------
    // Opening

    static void FreeArchive(Archive* archive)
    {
        if (archive->m_Reader)
        {
            unzCloseCurrentFile(archive->m_Reader);
            unzClose(archive->m_Reader);
        }
        if (archive->m_Source.m_OwnsFile && archive->m_Source.m_File)
            fclose(archive->m_Source.m_File);
        free(archive->m_Entry.m_Name);
        free(archive->m_Records);
        free(archive->m_Names);
        free(archive);
    }

    // The checks every opener starts with: its own arguments (`arguments_ok`,
    // failing with `invalid`), then the level (a negative one takes the
    // default) and the mode. The error goes to *error.
    static bool CheckOpenArguments(bool arguments_ok, int invalid, int* level, char mode, int* error)
    {
        int result = 0;
        if (!arguments_ok)
            result = invalid;
        else
        {
            if (*level < 0)
                *level = DEFAULT_LEVEL;
            if ((*level & 0xF) > 10)
                result = ERROR_INVALID_LEVEL;
            else if (mode != 'r')
                result = ERROR_INVALID_MODE;
        }
        if (result != 0)
            SetError(error, result);
        return result == 0;
    }

    static Archive* NewArchive(int level, int* error)
    {
        Archive* archive = (Archive*)calloc(1, sizeof(Archive));
        if (!archive)
        {
            SetError(error, ERROR_OUT_OF_MEMORY);
            return nullptr;
        }
        archive->m_Level = level;
        archive->m_ReaderIndex = -1;
        archive->m_Entry.m_Index = -1;
        archive->m_Entry.m_HeaderOffset = -1;
        archive->m_Source.m_FilePosition = UINT64_MAX;
        return archive;
    }

    static uint16_t ReadLE16(const uint8_t* p)
    {
        return (uint16_t)(p[0] | (p[1] << 8));
    }

    // Fills in the sizes a record left at ZIP64_MARK from its zip64 extra
    // field (uncompressed size first, then compressed size, each present
    // only when its 32-bit field is marked). True when a zip64 value was
    // needed, found or not: minizip reads such members with the marks as
    // sizes on this platform, so they are never handed to its reader.
    static bool ApplyZip64Extra(const uint8_t* extra, uint64_t extra_length, uint64_t* uncompressed, uint64_t* compressed)
    {
        bool need_uncompressed = *uncompressed == ZIP64_MARK;
        bool need_compressed = *compressed == ZIP64_MARK;
        if (!need_uncompressed && !need_compressed)
            return false;
        uint64_t pos = 0;
        while (pos + 4 <= extra_length)
        {
            uint16_t id = ReadLE16(extra + pos);
            uint64_t size = ReadLE16(extra + pos + 2);
            pos += 4;
            if (size > extra_length - pos)
                break;
            if (id == ZIP64_EXTRA_ID)
            {
                uint64_t field = 0;
                if (need_uncompressed && field + 8 <= size)
                {
                    *uncompressed = ReadLE32(extra + pos + field) | ((uint64_t)ReadLE32(extra + pos + field + 4) << 32);
                    field += 8;
                }
                if (need_compressed && field + 8 <= size)
                    *compressed = ReadLE32(extra + pos + field) | ((uint64_t)ReadLE32(extra + pos + field + 4) << 32);
                break;
            }
            pos += size;
        }
        return true;
    }

    // Walks the whole central directory once: every record the end record
    // promises must be there and readable, or the archive is refused. The
    // names are kept so that lookups by name scan memory, and the records'
    // positions so that a member is reached by index in one step.
    static int ReadDirectory(Archive* archive)
    {
        unz_global_info64 info;
        if (unzGetGlobalInfo64(archive->m_Reader, &info) != UNZ_OK)
            return ERROR_INIT_READER;
        uint64_t count = info.number_entry;
        // Each record takes at least its fixed part, so a larger count is a
        // lie; refusing it also bounds the table allocated below.
        if (count > archive->m_Source.m_Size / CENTRAL_RECORD_SIZE)
            return ERROR_INIT_READER;
        if (count == 0)
            return 0;

        archive->m_Records = (DirectoryRecord*)calloc(count, sizeof(DirectoryRecord));
        char* name = (char*)malloc(MAX_NAME_LENGTH + 1);
        uint8_t* extra = (uint8_t*)malloc(MAX_EXTRA_LENGTH);
        if (!archive->m_Records || !name || !extra)
        {
            free(name);
            free(extra);
            return ERROR_OUT_OF_MEMORY;
        }

        uint64_t names_size = 0;
        uint64_t names_capacity = 0;
        int result = 0;
        int status = unzGoToFirstFile(archive->m_Reader);
        for (uint64_t i = 0; i < count; ++i)
        {
            // Stop at the promised count ourselves: minizip walks on past it
            // when the count is 0xFFFF.
            if (i > 0)
                status = unzGoToNextFile(archive->m_Reader);
            unz_file_info64 file_info;
            unz64_file_pos position;
            if (status != UNZ_OK ||
                unzGetCurrentFileInfo64(archive->m_Reader, &file_info, name, MAX_NAME_LENGTH + 1, extra, MAX_EXTRA_LENGTH, nullptr, 0) != UNZ_OK ||
                file_info.size_filename > MAX_NAME_LENGTH || file_info.size_file_extra > MAX_EXTRA_LENGTH ||
                unzGetFilePos64(archive->m_Reader, &position) != UNZ_OK)
            {
                result = ERROR_INIT_READER;
                break;
            }
            uint32_t length = (uint32_t)file_info.size_filename;
            if (names_size + length > names_capacity)
            {
                uint64_t capacity = names_capacity ? names_capacity * 2 : 4096;
                while (capacity < names_size + length)
                    capacity *= 2;
                char* names = (char*)realloc(archive->m_Names, capacity);
                if (!names)
                {
                    result = ERROR_OUT_OF_MEMORY;
                    break;
                }
                archive->m_Names = names;
                names_capacity = capacity;
            }
            if (length)
                memcpy(archive->m_Names + names_size, name, length);
            DirectoryRecord* record = &archive->m_Records[i];
            record->m_Position = position.pos_in_zip_directory;
            record->m_NameOffset = names_size;
            record->m_NameLength = length;
            record->m_UncompressedSize = file_info.uncompressed_size;
            record->m_CompressedSize = file_info.compressed_size;
            record->m_Zip64Sizes = ApplyZip64Extra(extra, file_info.size_file_extra, &record->m_UncompressedSize, &record->m_CompressedSize);
            names_size += length;
        }
        free(name);
        free(extra);
        if (result == 0)
            archive->m_RecordCount = count;
        return result;
    }

    // minizip takes the last end-record signature near the end of the
    // archive as the end record, even when the record is cut short there; a
    // cut record is refused here. The archive is zip64 when a zip64 locator
    // sits right before that record. Returns 1 or 0 for zip64, or an error.
    static int CheckEndRecord(Archive* archive)
    {
        Source* source = &archive->m_Source;
        // Backwards in small pieces: the record is nearly always in the last
        // one, and a source behind a network should not fetch 64 KiB for it.
        // Pieces overlap by three bytes so that no signature falls between.
        const uint64_t PIECE = 1024;
        uint8_t piece[PIECE + 3];
        uint64_t limit = Min(source->m_Size, END_SEARCH_SIZE);
        uint64_t found = UINT64_MAX;
        for (uint64_t searched = 0; searched < limit && found == UINT64_MAX;)
        {
            uint64_t take = Min(PIECE, limit - searched);
            uint64_t start = source->m_Size - searched - take;
            uint64_t length = Min(take + 3, source->m_Size - start);
            searched += take;
            if (length < 4)
                continue;
            if (SourceRead(source, start, piece, length) != length)
                return ERROR_INIT_READER;
            for (uint64_t i = length - 4 + 1; i-- > 0;)
            {
                if (ReadLE32(piece + i) == END_RECORD_SIGNATURE)
                {
                    found = start + i;
                    break;
                }
            }
        }
        if (found == UINT64_MAX || found > source->m_Size - MIN_ARCHIVE_SIZE)
            return ERROR_INIT_READER;
        uint8_t locator[4];
        return found >= ZIP64_LOCATOR_SIZE &&
               SourceRead(source, found - ZIP64_LOCATOR_SIZE, locator, 4) == 4 &&
               ReadLE32(locator) == ZIP64_LOCATOR_SIGNATURE;
    }

    // An archive of no members is an end record (and its comment) alone.
    // minizip never finds an end record that starts at the very first byte,
    // so such an archive is recognised here and needs no reader at all.
    static bool IsEmptyArchive(Source* source)
    {
        uint8_t record[MIN_ARCHIVE_SIZE];
        if (SourceRead(source, 0, record, MIN_ARCHIVE_SIZE) != MIN_ARCHIVE_SIZE)
            return false;
        uint32_t comment = record[20] | ((uint32_t)record[21] << 8);
        return ReadLE32(record) == END_RECORD_SIGNATURE && ReadLE32(record + 4) == 0 && ReadLE32(record + 8) == 0 &&
               ReadLE32(record + 12) == 0 && ReadLE32(record + 16) == 0 && MIN_ARCHIVE_SIZE + comment == source->m_Size;
    }

    static Archive* OpenReader(Archive* archive, int* error)
    {
        zlib_filefunc64_def functions;
        functions.zopen64_file = SourceOpen;
        functions.zread_file = SourceReadAtCursor;
        functions.zwrite_file = SourceWrite;
        functions.ztell64_file = SourceTell;
        functions.zseek64_file = SourceSeek;
        functions.zclose_file = SourceClose;
        functions.zerror_file = SourceError;
        functions.opaque = nullptr;

        int result = ERROR_INIT_READER;
        if (archive->m_Source.m_Size >= MIN_ARCHIVE_SIZE && IsEmptyArchive(&archive->m_Source))
        {
            result = 0;
        }
        else if (archive->m_Source.m_Size >= MIN_ARCHIVE_SIZE)
        {
            archive->m_Reader = unzOpen2_64(&archive->m_Source, &functions);
            if (archive->m_Reader)
            {
                result = CheckEndRecord(archive);
                if (result >= 0)
                {
                    archive->m_Zip64 = result;
                    result = ReadDirectory(archive);
                }
            }
        }
        if (result != 0)
        {
            FreeArchive(archive);
            SetError(error, result);
            return nullptr;
        }
        SetError(error, 0);
        return archive;
    }

    // The stream from its current position to its end.
    static bool MeasureStream(FILE* stream, uint64_t* start, uint64_t* size)
    {
        struct stat st;
        if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        off_t position = ftello(stream);
        if (position < 0 || position > st.st_size)
            return false;
        *start = (uint64_t)position;
        *size = (uint64_t)(st.st_size - position);
        return true;
    }

    Archive* Open(const char* path, int level, char mode, int* error)
    {
        if (!CheckOpenArguments(path && path[0] != 0, ERROR_INVALID_ARCHIVE_NAME, &level, mode, error))
            return nullptr;
        FILE* file = fopen(path, "rb");
        uint64_t start = 0;
        uint64_t size = 0;
        if (!file || !MeasureStream(file, &start, &size))
        {
            if (file)
                fclose(file);
            SetError(error, ERROR_OPEN_FILE);
            return nullptr;
        }
        Archive* archive = NewArchive(level, error);
        if (!archive)
        {
            fclose(file);
            return nullptr;
        }
        archive->m_Source.m_Kind = SOURCE_FILE;
        archive->m_Source.m_File = file;
        archive->m_Source.m_OwnsFile = true;
        archive->m_Source.m_FileStart = start;
        archive->m_Source.m_FilePosition = start;
        archive->m_Source.m_Size = size;
        return OpenReader(archive, error);
    }

    Archive* OpenMemory(const void* data, uint64_t size, int level, char mode, int* error)
    {
        if (!CheckOpenArguments(data && size != 0, ERROR_INVALID_ARGUMENT, &level, mode, error))
            return nullptr;
        Archive* archive = NewArchive(level, error);
        if (!archive)
            return nullptr;
        archive->m_Source.m_Kind = SOURCE_MEMORY;
        archive->m_Source.m_Data = (const uint8_t*)data;
        archive->m_Source.m_Size = size;
        return OpenReader(archive, error);
    }

    Archive* OpenCStream(FILE* stream, int level, char mode, int* error)
    {
        if (!CheckOpenArguments(stream != nullptr, ERROR_INVALID_ARGUMENT, &level, mode, error))
            return nullptr;
        uint64_t start = 0;
        uint64_t size = 0;
        if (!MeasureStream(stream, &start, &size))
        {
            SetError(error, ERROR_OPEN_FILE);
            return nullptr;
        }
        Archive* archive = NewArchive(level, error);
        if (!archive)
            return nullptr;
        archive->m_Source.m_Kind = SOURCE_FILE;
        archive->m_Source.m_File = stream;
        archive->m_Source.m_FileStart = start;
        archive->m_Source.m_Size = size;
        return OpenReader(archive, error);
    }

    Archive* OpenCallback(void* context, uint64_t base_offset, uint64_t size, ReadFunction read,
                          int level, char mode, int* error)
    {
        if (!CheckOpenArguments(read && base_offset <= UINT64_MAX - size, ERROR_INVALID_ARGUMENT, &level, mode, error))
            return nullptr;
        if (size < MIN_ARCHIVE_SIZE)
        {
            SetError(error, ERROR_INIT_READER);
            return nullptr;
        }
        Archive* archive = NewArchive(level, error);
        if (!archive)
            return nullptr;
        archive->m_Source.m_Kind = SOURCE_CALLBACK;
        archive->m_Source.m_Context = context;
        archive->m_Source.m_BaseOffset = base_offset;
        archive->m_Source.m_Read = read;
        archive->m_Source.m_Size = size;
        return OpenReader(archive, error);
    }

    void Close(Archive* archive)
    {
        if (archive)
            FreeArchive(archive);
    }

    // ---------------------------------------------------------------------
    // The archive

    int64_t EntriesTotal(const Archive* archive)
    {
        if (!archive)
            return ERROR_NOT_INITIALIZED;
        return (int64_t)archive->m_RecordCount;
    }

    int Level(const Archive* archive)
    {
        if (!archive)
            return ERROR_NOT_INITIALIZED;
        return archive->m_Level;
    }

    int IsZip64(const Archive* archive)
    {
        if (!archive)
            return ERROR_NOT_INITIALIZED;
        return archive->m_Zip64;
    }

    // ---------------------------------------------------------------------
    // The open member

    static void ForgetEntry(Archive* archive)
    {
        free(archive->m_Entry.m_Name);
        memset(&archive->m_Entry, 0, sizeof(archive->m_Entry));
        archive->m_Entry.m_Index = -1;
        archive->m_Entry.m_HeaderOffset = -1;
    }

    // Puts minizip's cursor on the member at index.
    static bool PositionReader(Archive* archive, uint64_t index)
    {
        if (archive->m_ReaderIndex == (int64_t)index)
            return true;
        unz64_file_pos position;
        position.pos_in_zip_directory = archive->m_Records[index].m_Position;
        position.num_of_file = index;
        archive->m_ReaderIndex = -1;
        if (unzGoToFilePos64(archive->m_Reader, &position) != UNZ_OK)
            return false;
        archive->m_ReaderIndex = (int64_t)index;
        return true;
    }

    static int SelectEntry(Archive* archive, uint64_t index)
    {
        ForgetEntry(archive);
        unz_file_info64 file_info;
        if (!PositionReader(archive, index) ||
            unzGetCurrentFileInfo64(archive->m_Reader, &file_info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            return ERROR_HEADER_NOT_FOUND;

        // The name as stored, up to its first NUL byte if it holds one.
        const DirectoryRecord& record = archive->m_Records[index];
        const char* stored = archive->m_Names ? archive->m_Names + record.m_NameOffset : "";
        const void* nul = memchr(stored, 0, record.m_NameLength);
        size_t length = nul ? (size_t)((const char*)nul - stored) : record.m_NameLength;
        char* name = (char*)malloc(length + 1);
        if (!name)
            return ERROR_OUT_OF_MEMORY;
        memcpy(name, stored, length);
        name[length] = 0;

        Entry* entry = &archive->m_Entry;
        entry->m_Index = (int64_t)index;
        entry->m_Name = name;
        entry->m_UncompressedSize = record.m_UncompressedSize;
        entry->m_CompressedSize = record.m_CompressedSize;
        entry->m_Zip64Sizes = record.m_Zip64Sizes;
        entry->m_Crc32 = (uint32_t)file_info.crc;
        entry->m_DirectoryOffset = record.m_Position;
        entry->m_HeaderOffset = -1;
        entry->m_Method = (uint16_t)file_info.compression_method;
        entry->m_Flags = (uint32_t)file_info.flag;
        entry->m_ExternalAttributes = (uint32_t)file_info.external_fa;
        return 0;
    }

    static bool NamesEqual(const char* a, const char* b, size_t length, bool fold_case)
    {
        if (!fold_case)
            return memcmp(a, b, length) == 0;
        for (size_t i = 0; i < length; ++i)
        {
            unsigned char x = (unsigned char)a[i];
            unsigned char y = (unsigned char)b[i];
            // ASCII letters only: other bytes, UTF-8 included, compare as they are.
            if (x >= 'A' && x <= 'Z')
                x = (unsigned char)(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z')
                y = (unsigned char)(y - 'A' + 'a');
            if (x != y)
                return false;
        }
        return true;
    }

    static int OpenByName(Archive* archive, const char* name, bool fold_case)
    {
        if (!archive)
            return ERROR_NOT_INITIALIZED;
        if (!name || !name[0])
            return ERROR_INVALID_ENTRY_NAME;
        ForgetEntry(archive);
        size_t length = strlen(name);
        if (length > MAX_NAME_LENGTH)
            return ERROR_ENTRY_NOT_FOUND;
        for (uint64_t i = 0; i < archive->m_RecordCount; ++i)
        {
            const DirectoryRecord& record = archive->m_Records[i];
            if (record.m_NameLength == length &&
                NamesEqual(archive->m_Names + record.m_NameOffset, name, length, fold_case))
                return SelectEntry(archive, i);
        }
        return ERROR_ENTRY_NOT_FOUND;
    }

    int EntryOpen(Archive* archive, const char* name)
    {
        return OpenByName(archive, name, true);
    }

    int EntryOpenCaseSensitive(Archive* archive, const char* name)
    {
        return OpenByName(archive, name, false);
    }

    int EntryOpenByIndex(Archive* archive, uint64_t index)
    {
        if (!archive)
            return ERROR_NOT_INITIALIZED;
        ForgetEntry(archive);
        if (index >= archive->m_RecordCount)
            return ERROR_INVALID_INDEX;
        return SelectEntry(archive, index);
    }

    int EntryClose(Archive* archive)
    {
        if (!archive)
            return ERROR_NOT_INITIALIZED;
        ForgetEntry(archive);
        return 0;
    }

    const char* EntryName(const Archive* archive)
    {
        return archive ? archive->m_Entry.m_Name : nullptr;
    }

    int64_t EntryIndex(const Archive* archive)
    {
        return archive ? archive->m_Entry.m_Index : -1;
    }

    int EntryIsDirectory(const Archive* archive)
    {
        if (!archive)
            return ERROR_NOT_INITIALIZED;
        const char* name = archive->m_Entry.m_Name;
        if (archive->m_Entry.m_Index < 0 || !name || !name[0])
            return 0;
        char last = name[strlen(name) - 1];
        return last == '/' || last == '\\';
    }

    uint64_t EntrySize(const Archive* archive)
    {
        return archive ? archive->m_Entry.m_UncompressedSize : 0;
    }

    uint64_t EntryCompressedSize(const Archive* archive)
    {
        return archive ? archive->m_Entry.m_CompressedSize : 0;
    }

    uint32_t EntryCrc32(const Archive* archive)
    {
        return archive ? archive->m_Entry.m_Crc32 : 0;
    }

    uint64_t EntryDirectoryOffset(const Archive* archive)
    {
        return archive ? archive->m_Entry.m_DirectoryOffset : 0;
    }

    // minizip opens the member raw: it reads the 30-byte local header, checks
    // it against the directory record (signature, method, sizes and CRC unless
    // a data descriptor follows, name length) and computes where the data
    // starts. Nothing of the data is read.
    static int LocateData(Archive* archive, uint64_t* data_offset)
    {
        Entry* entry = &archive->m_Entry;
        Source* source = &archive->m_Source;
        if (entry->m_Zip64Sizes)
            return ERROR_NO_ZIP64;
        if (!PositionReader(archive, (uint64_t)entry->m_Index))
            return ERROR_HEADER_NOT_FOUND;
        source->m_ShortRead = false;
        int method = 0;
        if (unzOpenCurrentFile2(archive->m_Reader, &method, nullptr, 1) != UNZ_OK)
            return source->m_ShortRead ? ERROR_FREAD : ERROR_HEADER_NOT_FOUND;
        uint64_t data = unzGetCurrentFileZStreamPos64(archive->m_Reader);
        int extra = unzGetLocalExtrafield(archive->m_Reader, nullptr, 0);
        unzCloseCurrentFile(archive->m_Reader);

        uint64_t prefix = LOCAL_HEADER_SIZE + archive->m_Records[entry->m_Index].m_NameLength + (uint64_t)(extra > 0 ? extra : 0);
        if (extra < 0 || data < prefix || data > source->m_Size || entry->m_CompressedSize > source->m_Size - data)
            return ERROR_HEADER_NOT_FOUND;
        entry->m_HeaderOffset = (int64_t)(data - prefix);
        *data_offset = data;
        return 0;
    }

    int64_t EntryHeaderOffset(Archive* archive)
    {
        if (!archive)
            return ERROR_NOT_INITIALIZED;
        if (archive->m_Entry.m_Index < 0)
            return ERROR_ENTRY_NOT_FOUND;
        if (archive->m_Entry.m_HeaderOffset < 0)
        {
            uint64_t data = 0;
            int result = LocateData(archive, &data);
            if (result != 0)
                return result;
        }
        return archive->m_Entry.m_HeaderOffset;
    }

    // Reads from minizip's open member until size bytes came or it stops.
    static uint64_t ReadPieces(unzFile reader, uint8_t* out, uint64_t size)
    {
        uint64_t done = 0;
        while (done < size)
        {
            int got = unzReadCurrentFile(reader, out + done, (unsigned)Min(size - done, MAX_READ_PIECE));
            if (got <= 0)
                break;
            done += (uint64_t)got;
        }
        return done;
    }

    // Opens the member for inflating (or copying, when stored).
    static bool OpenForReading(Archive* archive)
    {
        const Entry* entry = &archive->m_Entry;
        if (entry->m_Index < 0 || entry->m_Zip64Sizes || (entry->m_Flags & FLAGS_UNREADABLE) != 0)
            return false;
        if (entry->m_Method == METHOD_STORED && entry->m_CompressedSize != entry->m_UncompressedSize)
            return false;
        return PositionReader(archive, (uint64_t)entry->m_Index) &&
               unzOpenCurrentFile(archive->m_Reader) == UNZ_OK;
    }

    // The whole member into out, which holds its uncompressed size. minizip
    // compares the CRC-32 when the member is closed after all of it was read.
    static bool ReadWhole(Archive* archive, uint8_t* out)
    {
        if (!OpenForReading(archive))
            return false;
        uint64_t size = archive->m_Entry.m_UncompressedSize;
        uint64_t done = ReadPieces(archive->m_Reader, out, size);
        int closed = unzCloseCurrentFile(archive->m_Reader);
        return done == size && closed == UNZ_OK;
    }

    int64_t EntryReadNoAlloc(Archive* archive, void* buffer, uint64_t buffer_size)
    {
        if (!archive)
            return ERROR_NOT_INITIALIZED;
        uint64_t size = archive->m_Entry.m_UncompressedSize;
        if (archive->m_Entry.m_Index < 0 || (size > 0 && !buffer) || buffer_size < size)
            return ERROR_EXTRACT_NO_ALLOC;
        if (!ReadWhole(archive, (uint8_t*)buffer))
            return ERROR_EXTRACT_NO_ALLOC;
        return (int64_t)size;
    }

    int64_t EntryRead(Archive* archive, void** buffer, uint64_t* size)
    {
        if (!archive)
            return ERROR_NOT_INITIALIZED;
        if (!buffer)
            return ERROR_INVALID_ARGUMENT;
        *buffer = nullptr;
        if (size)
            *size = 0;
        const Entry* entry = &archive->m_Entry;
        if (entry->m_Index < 0)
            return ERROR_ENTRY_NOT_FOUND;
        if (EntryIsDirectory(archive) == 1)
            return ERROR_INVALID_ENTRY_TYPE;
        if (entry->m_Zip64Sizes)
            return ERROR_NO_ZIP64;
        uint64_t total = entry->m_UncompressedSize;
        // Refuse sizes no member of this archive can have before allocating for them.
        if (total > archive->m_Source.m_Size * MAX_DEFLATE_RATIO + SCRATCH_SIZE ||
            (entry->m_Method == METHOD_STORED && total > archive->m_Source.m_Size) ||
            total > (uint64_t)INT64_MAX)
            return ERROR_FREAD;
        uint8_t* block = (uint8_t*)malloc(total ? total : 1);
        if (!block)
            return ERROR_OUT_OF_MEMORY;
        if (!ReadWhole(archive, block))
        {
            free(block);
            return ERROR_FREAD;
        }
        *buffer = block;
        if (size)
            *size = total;
        return (int64_t)total;
    }

    int EntryExtract(Archive* archive, ExtractFunction extract, void* context)
    {
        if (!archive)
            return ERROR_NOT_INITIALIZED;
        if (!extract)
            return ERROR_INVALID_ARGUMENT;
        if (archive->m_Entry.m_Index < 0)
            return ERROR_ENTRY_NOT_FOUND;
        if (archive->m_Entry.m_Zip64Sizes)
            return ERROR_NO_ZIP64;
        if (!OpenForReading(archive))
            return ERROR_FREAD;
        uint64_t size = archive->m_Entry.m_UncompressedSize;
        uint8_t piece[SCRATCH_SIZE];
        uint64_t done = 0;
        int result = 0;
        while (done < size)
        {
            uint64_t got = ReadPieces(archive->m_Reader, piece, Min(size - done, sizeof(piece)));
            if (got == 0)
            {
                result = ERROR_FREAD;
                break;
            }
            if (extract(context, done, piece, got) != got)
            {
                result = ERROR_FWRITE;
                break;
            }
            done += got;
        }
        int closed = unzCloseCurrentFile(archive->m_Reader);
        if (result == 0 && closed != UNZ_OK)
            result = ERROR_FREAD;
        return result;
    }

    static uint64_t WriteToFile(void* context, uint64_t offset, const void* data, uint64_t size)
    {
        (void)offset;
        return fwrite(data, 1, size, (FILE*)context);
    }

    int EntryExtractToFile(Archive* archive, const char* path)
    {
        if (!archive)
            return ERROR_NOT_INITIALIZED;
        if (!path || !path[0])
            return ERROR_INVALID_ARGUMENT;
        if (archive->m_Entry.m_Index < 0)
            return ERROR_ENTRY_NOT_FOUND;
        if (EntryIsDirectory(archive) == 1)
            return ERROR_INVALID_ENTRY_TYPE;
        FILE* file = fopen(path, "wb");
        if (!file)
            return ERROR_OPEN_FILE;
        int result = EntryExtract(archive, WriteToFile, file);
        if (fclose(file) != 0 && result == 0)
            result = ERROR_FWRITE;
        if (result != 0)
            remove(path);   // never leave a partial or unverified file behind
        return result;
    }

    // ---------------------------------------------------------------------
    // Range reads

    // A stored member's bytes come straight from the archive: its local
    // header and the requested bytes are all that is read.
    static int64_t ReadStoredRange(Archive* archive, uint64_t offset, uint64_t size, uint8_t* buffer)
    {
        const Entry* entry = &archive->m_Entry;
        if ((entry->m_Method != METHOD_STORED && entry->m_Method != METHOD_DEFLATED) ||
            (entry->m_Flags & FLAGS_UNREADABLE) != 0)
            return ERROR_INVALID_ENTRY_TYPE;
        if (entry->m_CompressedSize != entry->m_UncompressedSize)
            return ERROR_HEADER_NOT_FOUND;
        uint64_t data = 0;
        int result = LocateData(archive, &data);
        if (result != 0)
            return result;
        // LocateData checked that the member's data lies inside the archive.
        if (SourceRead(&archive->m_Source, data + offset, buffer, size) != size)
            return ERROR_FREAD;
        return (int64_t)size;
    }

    // A deflated member is inflated from its start: the bytes before offset
    // are inflated into scratch space (the caller's buffer when it is the
    // larger) and dropped, then the wanted bytes go straight to the buffer.
    static int64_t ReadInflatedRange(Archive* archive, uint64_t offset, uint64_t size, uint8_t* buffer)
    {
        if (archive->m_Entry.m_Zip64Sizes)
            return ERROR_NO_ZIP64;
        if (!OpenForReading(archive))
            return ERROR_INIT_READER_ITERATOR;
        uint8_t scratch[SCRATCH_SIZE];
        uint8_t* skip_buffer = size > sizeof(scratch) ? buffer : scratch;
        uint64_t skip_piece = Min(size > sizeof(scratch) ? size : sizeof(scratch), MAX_READ_PIECE);
        uint64_t skipped = 0;
        while (skipped < offset)
        {
            uint64_t want = Min(offset - skipped, skip_piece);
            uint64_t got = ReadPieces(archive->m_Reader, skip_buffer, want);
            skipped += got;
            if (got < want)
                break;
        }
        uint64_t done = skipped == offset ? ReadPieces(archive->m_Reader, buffer, size) : 0;
        unzCloseCurrentFile(archive->m_Reader);
        if (done < size)
            return ERROR_FREAD;
        return (int64_t)done;
    }

    int64_t EntryReadRange(Archive* archive, uint64_t offset, uint64_t size, void* buffer)
    {
        if (!archive)
            return ERROR_NOT_INITIALIZED;
        const Entry* entry = &archive->m_Entry;
        if (entry->m_Index < 0 || (!buffer && size > 0) || offset >= entry->m_UncompressedSize)
            return ERROR_INVALID_ARGUMENT;
        size = Min(size, entry->m_UncompressedSize - offset);
        if (size == 0)
            return 0;
        if (entry->m_Method == METHOD_STORED)
            return ReadStoredRange(archive, offset, size, (uint8_t*)buffer);
        return ReadInflatedRange(archive, offset, size, (uint8_t*)buffer);
    }
}
