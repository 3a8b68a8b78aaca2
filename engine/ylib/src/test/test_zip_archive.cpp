/*
 * Checks the qeZipArchive layer against generated fixture archives, opening them by path, from
 * memory, through a read callback and on a C stream. The flow in the tests is to open an archive,
 * make a member current with EntryOpen or EntryOpenByIndex, and then query, read or extract that
 * current member through the same handle. ArchiveHolder owns the handle and closes it at scope
 * exit, while Pieces and TakePiece record what a callback extraction delivers. Failures are
 * compared with exact error codes where the layer defines one for the case, so changing a code or
 * the order of argument checks breaks these tests.
 */
#include <gtest/gtest.h>
#include "ylib/zip_archive.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include <qetest/files.h>

#include "test_zip_helpers.h"

using namespace qeZipTest;

namespace
{
    // Builds the value byte by byte, so neither alignment nor the host's byte order matters. The
    // casts come before the shifts because a byte of 0x80 or more shifted left by 24 would not fit
    // a signed int. The bytes 50 4B 03 04 give 0x04034B50.
    uint32_t ReadLE32ForTest(const uint8_t* p)
    {
        return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    }

    // Closes the archive at scope exit.
    struct ArchiveHolder
    {
        // Null after a failed open, and the destructor still hands it to Close. Code that closes
        // the archive by hand must set this to null first, or it is closed twice.
        qeZipArchive::Archive* m_Archive;
        explicit ArchiveHolder(qeZipArchive::Archive* archive) : m_Archive(archive) {}
        ~ArchiveHolder() { qeZipArchive::Close(m_Archive); }
        qeZipArchive::Archive* operator->() const { return m_Archive; }
    };

    // Read callback over a Bytes vector passed as context. It returns the number of bytes copied,
    // which is short at the end: with 100 bytes, offset 98 and size 5 it copies 2.
    uint64_t ReadMemory(void* context, uint64_t offset, void* buffer, uint64_t size)
    {
        const Bytes* bytes = (const Bytes*)context;
        // Must come before the subtraction below, which would wrap to a huge unsigned count for an
        // offset past the end.
        if (offset >= bytes->size())
            return 0;
        uint64_t n = std::min<uint64_t>(size, bytes->size() - offset);
        memcpy(buffer, bytes->data() + offset, n);
        return n;
    }

    // Context for TakePiece. One object serves one extraction, because the call count and the
    // expected offset carry over from piece to piece.
    struct Pieces
    {
        Bytes    m_Bytes;
        int      m_Calls = 0;
        // Zero-based number of the piece to refuse. The default of -1 matches no call, since
        // m_Calls counts up from 0.
        int      m_RefuseAt = -1;
        uint64_t m_NextOffset = 0;
        // Stays false once a single piece has arrived at an unexpected offset.
        bool     m_OffsetsInOrder = true;
    };

    // Write callback that appends each accepted piece. Returning size accepts the piece, and
    // returning 0 for a piece that has data reports a failed write.
    uint64_t TakePiece(void* context, uint64_t offset, const void* data, uint64_t size)
    {
        Pieces* pieces = (Pieces*)context;
        // The increment happens on refusal too, so m_Calls includes the refused piece. With
        // m_RefuseAt at 2, calls 0 and 1 are stored and the third call returns 0.
        if (pieces->m_Calls++ == pieces->m_RefuseAt)
            return 0;
        // Compared before m_NextOffset moves on. Pieces of 10 and 20 bytes must arrive at offsets
        // 0 and 10, which leaves 30 as the next offset expected; a gap, a repeat or a swap clears
        // the flag.
        pieces->m_OffsetsInOrder = pieces->m_OffsetsInOrder && offset == pieces->m_NextOffset;
        pieces->m_NextOffset = offset + size;
        pieces->m_Bytes.insert(pieces->m_Bytes.end(), (const uint8_t*)data, (const uint8_t*)data + size);
        return size;
    }
}

// The codes from -1 down to -35 must each have a non-empty text, and the neighbours on both sides,
// 0, 1 and -36, must give null. A new code has to extend the loop and move the -36 check.
TEST(ZipArchive, ErrorTexts)
{
    EXPECT_STREQ(qeZipArchive::ErrorText(-1), "not initialized");
    EXPECT_STREQ(qeZipArchive::ErrorText(-6), "no zip 64 support");
    EXPECT_STREQ(qeZipArchive::ErrorText(-18), "extracting data using no memory allocation");
    EXPECT_STREQ(qeZipArchive::ErrorText(-34), "cannot initialize reader iterator");
    EXPECT_STREQ(qeZipArchive::ErrorText(-35), "check dir error: path exists but is not directory");
    EXPECT_EQ(qeZipArchive::ErrorText(0), nullptr);
    EXPECT_EQ(qeZipArchive::ErrorText(-36), nullptr);
    EXPECT_EQ(qeZipArchive::ErrorText(1), nullptr);
    for (int code = -1; code >= -35; --code)
    {
        const char* text = qeZipArchive::ErrorText(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_GT(strlen(text), 0u) << code;
    }
}

// Arguments are checked before anything is read: name, level, mode, size.
TEST(ZipArchive, OpenArguments)
{
    // Kept in a named string because the table below stores path.c_str(), which is valid only
    // while this string lives unchanged.
    std::string path = FixturePath("basic.zip");
    Bytes bytes = Fixture("basic.zip");
    const struct
    {
        const char* m_Path;
        int         m_Level;
        char        m_Mode;
        int         m_Error;
    } cases[] = {
        {"", 6, 'r', qeZipArchive::ERROR_INVALID_ARCHIVE_NAME},
        {nullptr, 6, 'r', qeZipArchive::ERROR_INVALID_ARCHIVE_NAME},
        {path.c_str(), 11, 'r', qeZipArchive::ERROR_INVALID_LEVEL},
        {path.c_str(), 15, 'r', qeZipArchive::ERROR_INVALID_LEVEL},
        {path.c_str(), 6, 'w', qeZipArchive::ERROR_INVALID_MODE},
        {path.c_str(), 6, 'a', qeZipArchive::ERROR_INVALID_MODE},
        {"/nonexistent/archive.zip", 6, 'r', qeZipArchive::ERROR_OPEN_FILE},
        {path.c_str(), 6, 'r', 0},
        {path.c_str(), 10, 'r', 0},
        {path.c_str(), 0x1A, 'r', 0},   // only the low four bits are a level
        {path.c_str(), -1, 'r', 0},     // the default level
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.m_Level) + " " + c.m_Mode);
        // A value no case expects, so a successful open passes only if it really writes 0 to the
        // error.
        int error = 12345;
        ArchiveHolder archive(qeZipArchive::Open(c.m_Path, c.m_Level, c.m_Mode, &error));
        EXPECT_EQ(error, c.m_Error);
        // The handle and the error must agree: a handle exactly when the expected error is 0.
        EXPECT_EQ(archive.m_Archive != nullptr, c.m_Error == 0);
    }
    // Also shows that the error pointer may be null. Level -1 is not kept as given but reads back
    // as DEFAULT_LEVEL.
    ArchiveHolder defaulted(qeZipArchive::Open(path.c_str(), -1, 'r', nullptr));
    EXPECT_EQ(qeZipArchive::Level(defaulted.m_Archive), qeZipArchive::DEFAULT_LEVEL);
    EXPECT_EQ(qeZipArchive::Level(nullptr), qeZipArchive::ERROR_NOT_INITIALIZED);

    int error = 0;
    // A zip end record takes at least 22 bytes, so 21 cannot hold an archive.
    EXPECT_EQ(qeZipArchive::OpenCallback(&bytes, 0, 21, ReadMemory, 6, 'r', &error), nullptr);
    EXPECT_EQ(error, qeZipArchive::ERROR_INIT_READER);
    // UINT64_MAX plus 22 wraps around to 21 in 64 bits. The expected code is the one for a bad
    // argument, not the reader's failure as in the case above.
    EXPECT_EQ(qeZipArchive::OpenCallback(&bytes, UINT64_MAX, 22, ReadMemory, 6, 'r', &error), nullptr);
    EXPECT_EQ(error, qeZipArchive::ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(qeZipArchive::OpenMemory(bytes.data(), 10, 6, 'r', &error), nullptr);
    EXPECT_EQ(error, qeZipArchive::ERROR_INIT_READER);
    EXPECT_EQ(qeZipArchive::OpenMemory(nullptr, 100, 6, 'r', &error), nullptr);
    EXPECT_EQ(error, qeZipArchive::ERROR_INVALID_ARGUMENT);
    ArchiveHolder memory(qeZipArchive::OpenMemory(bytes.data(), bytes.size(), 6, 'r', &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(qeZipArchive::EntriesTotal(memory.m_Archive), 12);
    EXPECT_EQ(qeZipArchive::EntriesTotal(nullptr), qeZipArchive::ERROR_NOT_INITIALIZED);
}

// The layer's own codes for member lookups and reads.
TEST(ZipArchive, MemberResults)
{
    Bytes bytes = Fixture("basic.zip");
    ArchiveHolder archive(qeZipArchive::OpenMemory(bytes.data(), bytes.size(), 6, 'r', nullptr));
    ASSERT_NE(archive.m_Archive, nullptr);
    qeZipArchive::Archive* a = archive.m_Archive;

    EXPECT_EQ(qeZipArchive::EntryOpen(a, ""), qeZipArchive::ERROR_INVALID_ENTRY_NAME);
    EXPECT_EQ(qeZipArchive::EntryOpen(a, nullptr), qeZipArchive::ERROR_INVALID_ENTRY_NAME);
    EXPECT_EQ(qeZipArchive::EntryOpen(a, "nothing"), qeZipArchive::ERROR_ENTRY_NOT_FOUND);
    // The failed lookups above leave no member current, which reads as index -1.
    EXPECT_EQ(qeZipArchive::EntryIndex(a), -1);
    // The fixture has 12 members, so 11 is the last valid index.
    EXPECT_EQ(qeZipArchive::EntryOpenByIndex(a, 12), qeZipArchive::ERROR_INVALID_INDEX);
    EXPECT_EQ(qeZipArchive::EntryOpen(nullptr, "README.txt"), qeZipArchive::ERROR_NOT_INITIALIZED);

    // The case-sensitive twin compares bytes.
    EXPECT_EQ(qeZipArchive::EntryOpenCaseSensitive(a, "readme.txt"), qeZipArchive::ERROR_ENTRY_NOT_FOUND);
    // The same name leads to two members: index 5 when bytes are compared, index 4 through the
    // plain EntryOpen below. Each open replaces the current member without an EntryClose in
    // between.
    EXPECT_EQ(qeZipArchive::EntryOpenCaseSensitive(a, "dup.TXT"), 0);
    EXPECT_EQ(qeZipArchive::EntryIndex(a), 5);
    EXPECT_EQ(qeZipArchive::EntryOpen(a, "dup.TXT"), 0);
    EXPECT_EQ(qeZipArchive::EntryIndex(a), 4);

    // A directory member read into a new block is the wrong kind of member.
    ASSERT_EQ(qeZipArchive::EntryOpen(a, "dir/"), 0);
    EXPECT_EQ(qeZipArchive::EntryIsDirectory(a), 1);
    // Starts as a non-null pointer so that the null check below proves the failed read cleared it.
    // The pointer is never followed or freed.
    void* block = (void*)&bytes;
    uint64_t size = 77;
    EXPECT_EQ(qeZipArchive::EntryRead(a, &block, &size), qeZipArchive::ERROR_INVALID_ENTRY_TYPE);
    EXPECT_EQ(block, nullptr);

    ASSERT_EQ(qeZipArchive::EntryOpen(a, "dir/data.bin"), 0);
    std::vector<Member> members = Members("basic.zip");
    // Members come in directory order, so position 2 is tied to how the fixture was built. The
    // name check on the next line catches a reordered fixture.
    const Bytes& data = members[2].m_Data;
    ASSERT_EQ(members[2].m_Name, "dir/data.bin");
    EXPECT_EQ(qeZipArchive::EntrySize(a), data.size());
    EXPECT_LT(qeZipArchive::EntryCompressedSize(a), data.size());
    EXPECT_EQ(qeZipArchive::EntryRead(a, &block, &size), (int64_t)data.size());
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(memcmp(block, data.data(), data.size()), 0);
    // A successful EntryRead hands the block over to the caller, who releases it with free.
    free(block);

    // Range results: at the end -33, short buffers for whole reads -18.
    uint8_t byte = 0;
    // Five bytes are asked for at the last position, and the result is the one byte that exists.
    // Starting one position later is an error rather than a read of 0 bytes.
    EXPECT_EQ(qeZipArchive::EntryReadRange(a, data.size() - 1, 5, &byte), 1);
    EXPECT_EQ(byte, data.back());
    EXPECT_EQ(qeZipArchive::EntryReadRange(a, data.size(), 1, &byte), qeZipArchive::ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(qeZipArchive::EntryReadRange(a, 0, 1, nullptr), qeZipArchive::ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(qeZipArchive::EntryReadNoAlloc(a, &byte, 1), qeZipArchive::ERROR_EXTRACT_NO_ALLOC);

    // Extraction through a callback: every piece in order, CRC checked; a
    // refused piece stops it.
    Pieces pieces;
    EXPECT_EQ(qeZipArchive::EntryExtract(a, TakePiece, &pieces), 0);
    EXPECT_EQ(pieces.m_Bytes, data);
    EXPECT_TRUE(pieces.m_OffsetsInOrder);
    // With a single piece the order check would prove nothing, so the member has to be large
    // enough for several.
    EXPECT_GT(pieces.m_Calls, 1);
    Pieces refusing;
    refusing.m_RefuseAt = 2;
    // The refusal surfaces as the same code as a failed file write. The member stays open, and the
    // extraction to a file below starts again from its beginning.
    EXPECT_EQ(qeZipArchive::EntryExtract(a, TakePiece, &refusing), qeZipArchive::ERROR_FWRITE);

    // ... and to a file.
    qeTest::TempDir dir("qe_zip_test");
    EXPECT_EQ(qeZipArchive::EntryExtractToFile(a, (dir / "out.bin").c_str()), 0);
    EXPECT_EQ(ReadBytes(dir / "out.bin"), data);

    // Once closed, the queries answer without a current member: a null name, a size of 0 and a
    // negative code for the header offset.
    ASSERT_EQ(qeZipArchive::EntryClose(a), 0);
    EXPECT_EQ(qeZipArchive::EntryName(a), nullptr);
    EXPECT_EQ(qeZipArchive::EntrySize(a), 0u);
    EXPECT_EQ(qeZipArchive::EntryHeaderOffset(a), qeZipArchive::ERROR_ENTRY_NOT_FOUND);
}

// A failed CRC fails whole reads (-18 without allocation) and extraction,
// and leaves no file behind.
TEST(ZipArchive, CrcFailures)
{
    Bytes bytes = Fixture("bad_crc.zip");
    ArchiveHolder archive(qeZipArchive::OpenMemory(bytes.data(), bytes.size(), 6, 'r', nullptr));
    ASSERT_NE(archive.m_Archive, nullptr);
    qeZipArchive::Archive* a = archive.m_Archive;
    qeTest::TempDir dir("qe_zip_test");
    for (const char* name : {"stored.bin", "deflated.bin"})
    {
        SCOPED_TRACE(name);
        ASSERT_EQ(qeZipArchive::EntryOpen(a, name), 0);
        // Sized to the whole member, so ERROR_EXTRACT_NO_ALLOC below cannot come from a short
        // buffer, which gives the same code in MemberResults.
        Bytes buffer(qeZipArchive::EntrySize(a));
        EXPECT_EQ(qeZipArchive::EntryReadNoAlloc(a, buffer.data(), buffer.size()), qeZipArchive::ERROR_EXTRACT_NO_ALLOC);
        void* block = nullptr;
        EXPECT_LT(qeZipArchive::EntryRead(a, &block, nullptr), 0);
        EXPECT_EQ(block, nullptr);
        std::string out = dir / "out.bin";
        EXPECT_LT(qeZipArchive::EntryExtractToFile(a, out.c_str()), 0);
        // A non-zero result from access means the file is not there. Both members extract to the
        // same path, so a file left by the first would also show in the second round.
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
}

// zip64 end records and header offsets, also behind a prefix.
TEST(ZipArchive, Zip64AndOffsets)
{
    const struct
    {
        const char* m_Name;
        int         m_Zip64;
    } cases[] = {{"basic.zip", 0}, {"zip64_local.zip", 0}, {"zip64_end.zip", 1}, {"zip64_extra.zip", 1}, {"many.zip", 1}};
    for (const auto& c : cases)
    {
        // The temporary path string lives only until the end of this statement, so Open cannot
        // rely on the pointer afterwards.
        ArchiveHolder archive(qeZipArchive::Open(FixturePath(c.m_Name).c_str(), 6, 'r', nullptr));
        ASSERT_NE(archive.m_Archive, nullptr) << c.m_Name;
        EXPECT_EQ(qeZipArchive::IsZip64(archive.m_Archive), c.m_Zip64) << c.m_Name;
    }
    EXPECT_EQ(qeZipArchive::IsZip64(nullptr), qeZipArchive::ERROR_NOT_INITIALIZED);

    // Local headers sit where the bytes say; behind a 1000-byte stub, 1000
    // bytes later, while the directory's own offsets stay the same.
    Bytes basic = Fixture("basic.zip");
    ArchiveHolder plain(qeZipArchive::Open(FixturePath("basic.zip").c_str(), 6, 'r', nullptr));
    ArchiveHolder prefixed(qeZipArchive::Open(FixturePath("prefixed.zip").c_str(), 6, 'r', nullptr));
    ASSERT_NE(plain.m_Archive, nullptr);
    ASSERT_NE(prefixed.m_Archive, nullptr);
    for (uint64_t index = 0; index < 12; ++index)
    {
        SCOPED_TRACE(index);
        ASSERT_EQ(qeZipArchive::EntryOpenByIndex(plain.m_Archive, index), 0);
        ASSERT_EQ(qeZipArchive::EntryOpenByIndex(prefixed.m_Archive, index), 0);
        int64_t header = qeZipArchive::EntryHeaderOffset(plain.m_Archive);
        ASSERT_GE(header, 0);
        // Guards the four-byte read below, which would run past the vector if the reported offset
        // were too large.
        ASSERT_LE((uint64_t)header + 4, basic.size());
        // The signature of a zip local file header, stored as the bytes 50 4B 03 04.
        EXPECT_EQ(ReadLE32ForTest(basic.data() + header), 0x04034B50u);
        EXPECT_EQ(qeZipArchive::EntryHeaderOffset(prefixed.m_Archive), header + 1000);
        EXPECT_EQ(qeZipArchive::EntryDirectoryOffset(prefixed.m_Archive), qeZipArchive::EntryDirectoryOffset(plain.m_Archive));
        EXPECT_EQ(qeZipArchive::EntryCrc32(prefixed.m_Archive), qeZipArchive::EntryCrc32(plain.m_Archive));
    }

    // A member claiming 5 GiB is refused before anything is allocated for it.
    ArchiveHolder huge(qeZipArchive::Open(FixturePath("bad_huge.zip").c_str(), 6, 'r', nullptr));
    ASSERT_NE(huge.m_Archive, nullptr);
    ASSERT_EQ(qeZipArchive::EntryOpen(huge.m_Archive, "huge.bin"), 0);
    // 5 << 30 is 5368709120, more than 32 bits can hold, so this also shows that the size is not
    // cut to 32 bits.
    EXPECT_EQ(qeZipArchive::EntrySize(huge.m_Archive), 5ull << 30);
    void* block = nullptr;
    EXPECT_EQ(qeZipArchive::EntryRead(huge.m_Archive, &block, nullptr), qeZipArchive::ERROR_NO_ZIP64);
    EXPECT_EQ(block, nullptr);
    uint8_t byte;
    // Refused although only one byte is wanted: the member's claimed size decides, not the length
    // of the range.
    EXPECT_EQ(qeZipArchive::EntryReadRange(huge.m_Archive, 0, 1, &byte), qeZipArchive::ERROR_NO_ZIP64);
}

// An archive on a C stream starts at the stream's position.
TEST(ZipArchive, CStream)
{
    qeTest::TempDir dir("qe_zip_test");
    Bytes basic = Fixture("basic.zip");
    // The 300 filler bytes stand in front of the archive, and the stream is moved past them before
    // opening. Offsets count from that position, so the first member's header is expected at 0 and
    // not at 300.
    std::string content(300, '#');
    content.append(basic.begin(), basic.end());
    qeTest::WriteFile(dir / "stub.zip", content);
    FILE* file = fopen((dir / "stub.zip").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fseek(file, 300, SEEK_SET), 0);
    int error = 1;
    ArchiveHolder archive(qeZipArchive::OpenCStream(file, 6, 'r', &error));
    ASSERT_NE(archive.m_Archive, nullptr);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(qeZipArchive::EntryOpen(archive.m_Archive, "README.txt"), 0);
    char text[64] = {0};
    // One byte less than the buffer is offered, so the zeroed last byte still ends the string for
    // the comparison below. The text is 28 bytes long, newline included.
    EXPECT_EQ(qeZipArchive::EntryReadNoAlloc(archive.m_Archive, text, sizeof(text) - 1), 28);
    EXPECT_STREQ(text, "Hello from a stored member.\n");
    EXPECT_EQ(qeZipArchive::EntryHeaderOffset(archive.m_Archive), 0);
    // Closed by hand so that the archive is gone before its stream is. Setting the holder to null
    // keeps its destructor from closing the same handle again.
    qeZipArchive::Close(archive.m_Archive);
    archive.m_Archive = nullptr;
    fclose(file);   // the stream stayed the caller's
    EXPECT_EQ(qeZipArchive::OpenCStream(nullptr, 6, 'r', &error), nullptr);
    EXPECT_EQ(error, qeZipArchive::ERROR_INVALID_ARGUMENT);
}
