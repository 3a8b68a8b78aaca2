#include <gtest/gtest.h>
#include <qesdk/ylib/zip.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <qetest/files.h>

#include "test_zip_helpers.h"

using namespace qeZipTest;

namespace
{
    // A store served through the read callback; it records every read and
    // can fail within [m_FailFrom, m_FailTo): a read reaching into it stops
    // where the window starts.
    struct Store
    {
        const Bytes*                               m_Bytes = nullptr;
        std::vector<std::pair<uint64_t, uint64_t>> m_Reads;   // offset, size asked
        uint64_t                                   m_FailFrom = UINT64_MAX;
        uint64_t                                   m_FailTo = UINT64_MAX;
        int                                        m_Freed = 0;
    };

    uint64_t ReadStore(void* context, uint64_t offset, void* buffer, uint64_t size)
    {
        Store* store = (Store*)context;
        store->m_Reads.push_back(std::make_pair(offset, size));
        if (offset >= store->m_Bytes->size())
            return 0;
        uint64_t end = std::min<uint64_t>(offset + size, store->m_Bytes->size());
        if (end > store->m_FailFrom && offset < store->m_FailTo)
            end = std::max(offset, store->m_FailFrom);
        memcpy(buffer, store->m_Bytes->data() + offset, end - offset);
        return end - offset;
    }

    void FreeStore(void* user_data)
    {
        ((Store*)user_data)->m_Freed++;
    }

    enum SourceKind
    {
        SOURCE_PATH,
        SOURCE_MEMORY,
        SOURCE_STREAM,
        SOURCE_FILE_HANDLE,
    };

    const char* SourceName(SourceKind kind)
    {
        switch (kind)
        {
        case SOURCE_PATH: return "path";
        case SOURCE_MEMORY: return "memory";
        case SOURCE_STREAM: return "stream";
        case SOURCE_FILE_HANDLE: return "file handle";
        }
        return "?";
    }

    // One archive opened from one kind of source, with whatever the source
    // needs kept alive beside the handle.
    struct Opened
    {
        Bytes          m_Bytes;
        Store          m_Store;
        qeTest::TempDir m_Dir{"qe_zip_test"};
        FILE*          m_File = nullptr;
        qeZip::HZip    m_Zip = nullptr;

        ~Opened()
        {
            qeZip::Close(m_Zip);
            if (m_File)
                fclose(m_File);
        }
    };

    // The file-handle source puts the archive at this offset of a larger file.
    const uint64_t EMBED_OFFSET = 512;

    qeZip::Result OpenFrom(SourceKind kind, const std::string& fixture, Opened* out)
    {
        out->m_Bytes = Fixture(fixture);
        out->m_Store.m_Bytes = &out->m_Bytes;
        switch (kind)
        {
        case SOURCE_PATH:
            return qeZip::Open(FixturePath(fixture).c_str(), &out->m_Zip);
        case SOURCE_MEMORY:
            return qeZip::OpenMemory(out->m_Bytes.data(), out->m_Bytes.size(), &out->m_Zip);
        case SOURCE_STREAM:
            return qeZip::OpenStream(&out->m_Store, 0, out->m_Bytes.size(), ReadStore, &out->m_Store, FreeStore, &out->m_Zip);
        case SOURCE_FILE_HANDLE:
        {
            std::string path = out->m_Dir / "embedded.bin";
            std::string content(EMBED_OFFSET, 'P');
            content.append(out->m_Bytes.begin(), out->m_Bytes.end());
            content.append(100, 'S');
            qeTest::WriteFile(path, content);
            out->m_File = fopen(path.c_str(), "rb");
            return qeZip::OpenFileHandle(out->m_File, EMBED_OFFSET, out->m_Bytes.size(), &out->m_Zip);
        }
        }
        return qeZip::RESULT_NOT_FOUND;
    }

    Bytes Slice(const Bytes& bytes, size_t offset, size_t size)
    {
        size_t end = std::min(bytes.size(), offset + size);
        return Bytes(bytes.begin() + offset, bytes.begin() + end);
    }

    // Reads the whole open member through ReadEntry.
    Bytes ReadWhole(qeZip::HZip zip, qeZip::Result* result)
    {
        uint32_t size = 0;
        EXPECT_EQ(qeZip::GetEntrySize(zip, &size), qeZip::RESULT_OK);
        Bytes out(size + 1, 0xEE);   // one guard byte that must stay untouched
        *result = qeZip::ReadEntry(zip, out.data(), size);
        EXPECT_EQ(out[size], 0xEE);
        out.resize(size);
        return out;
    }

    Bytes ReadRange(qeZip::HZip zip, uint32_t offset, uint32_t size, qeZip::Result* result)
    {
        Bytes out(size + 1, 0xEE);
        uint32_t nread = 12345;
        *result = qeZip::ReadEntryRange(zip, offset, size, out.data(), &nread);
        EXPECT_EQ(out[size], 0xEE);
        if (*result != qeZip::RESULT_OK)
        {
            EXPECT_EQ(nread, 0u);
            nread = 0;
        }
        out.resize(nread);
        return out;
    }
}

// Every member zipfile wrote reads back byte-exact: whole, by index and by
// name, and in ranges, from every kind of source.
TEST(Zip, PythonArchivesReadByteExact)
{
    const char* archives[] = {"basic.zip", "prefixed.zip", "zip64_end.zip", "zip64_local.zip", "descriptor.zip", "long_name.zip"};
    const SourceKind kinds[] = {SOURCE_PATH, SOURCE_MEMORY, SOURCE_STREAM, SOURCE_FILE_HANDLE};
    for (const char* archive : archives)
    {
        std::vector<Member> members = Members(archive);
        ASSERT_FALSE(members.empty()) << archive;
        for (SourceKind kind : kinds)
        {
            SCOPED_TRACE(std::string(archive) + " from " + SourceName(kind));
            Opened opened;
            ASSERT_EQ(OpenFrom(kind, archive, &opened), qeZip::RESULT_OK);
            qeZip::HZip zip = opened.m_Zip;
            ASSERT_EQ(qeZip::GetNumEntries(zip), (int64_t)members.size());
            for (const Member& member : members)
            {
                SCOPED_TRACE(member.m_Name);
                ASSERT_EQ(qeZip::OpenEntryByIndex(zip, member.m_Index), qeZip::RESULT_OK);
                ASSERT_NE(qeZip::GetEntryName(zip), nullptr);
                EXPECT_EQ(std::string(qeZip::GetEntryName(zip)), member.m_Name);
                uint32_t index = 9999;
                EXPECT_EQ(qeZip::GetEntryIndex(zip, &index), qeZip::RESULT_OK);
                EXPECT_EQ(index, member.m_Index);
                EXPECT_EQ(qeZip::IsEntryDirectory(zip), member.m_Name.back() == '/');
                uint32_t size = 0;
                EXPECT_EQ(qeZip::GetEntrySize(zip, &size), qeZip::RESULT_OK);
                EXPECT_EQ(size, member.m_Data.size());

                qeZip::Result result;
                EXPECT_EQ(ReadWhole(zip, &result), member.m_Data);
                EXPECT_EQ(result, qeZip::RESULT_OK);

                // Ranges at the start, inside and at the last byte, short and
                // longer than the rest (clipped to it).
                size_t n = member.m_Data.size();
                if (n == 0)
                    continue;
                const size_t offsets[] = {0, n / 3, n - 1};
                const uint32_t sizes[] = {1, 7, 70000};
                for (size_t offset : offsets)
                {
                    for (uint32_t want : sizes)
                    {
                        Bytes got = ReadRange(zip, (uint32_t)offset, want, &result);
                        EXPECT_EQ(result, qeZip::RESULT_OK) << offset << "+" << want;
                        EXPECT_EQ(got, Slice(member.m_Data, offset, want)) << offset << "+" << want;
                    }
                }
            }
            // By name, where no earlier member has the same name up to case.
            for (const Member& member : members)
            {
                if (member.m_Name == "dup.TXT")
                    continue;
                ASSERT_EQ(qeZip::OpenEntryByName(zip, member.m_Name.c_str()), qeZip::RESULT_OK) << member.m_Name;
                uint32_t index = 9999;
                EXPECT_EQ(qeZip::GetEntryIndex(zip, &index), qeZip::RESULT_OK);
                EXPECT_EQ(index, member.m_Index) << member.m_Name;
            }
        }
    }
}

// Names match byte for byte except ASCII letters, which match in either
// case; the first match wins and separators are not normalised.
TEST(Zip, NameLookup)
{
    Opened opened;
    ASSERT_EQ(OpenFrom(SOURCE_MEMORY, "basic.zip", &opened), qeZip::RESULT_OK);
    std::vector<Member> members = Members("basic.zip");
    auto index_of = [&](const char* name) -> int64_t {
        for (const Member& member : members)
        {
            if (member.m_Name == name)
                return member.m_Index;
        }
        return -2;
    };

    const std::string too_long(70000, 'a');
    const struct
    {
        const char* m_Query;
        int64_t     m_Index;   // -1: not found
    } cases[] = {
        {"README.txt", index_of("README.txt")},
        {"readme.TXT", index_of("README.txt")},
        {"dup.txt", index_of("Dup.txt")},              // "Dup.txt" comes before "dup.TXT"
        {"DUP.TXT", index_of("Dup.txt")},
        {"WIN\\PATH.TXT", index_of("win\\path.txt")},
        {"win/path.txt", -1},                           // '/' is not '\'
        {"\xc3\xbcN\xc3\xaf" "CODE.TXT", index_of("\xc3\xbcn\xc3\xaf" "code.txt")},
        {"\xc3\x9cN\xc3\x8f" "CODE.TXT", -1},         // non-ASCII letters are not folded
        {"DIR/", index_of("dir/")},
        {"dir", -1},
        {"/README.txt", -1},
        {"README.txt ", -1},
        {too_long.c_str(), -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_Query).substr(0, 40));
        ASSERT_NE(c.m_Index, -2);
        // A failed lookup also closes the member opened before it.
        ASSERT_EQ(qeZip::OpenEntryByIndex(opened.m_Zip, 0), qeZip::RESULT_OK);
        qeZip::Result result = qeZip::OpenEntryByName(opened.m_Zip, c.m_Query);
        uint32_t index = 9999;
        if (c.m_Index < 0)
        {
            EXPECT_EQ(result, qeZip::RESULT_NOT_FOUND);
            EXPECT_EQ(qeZip::GetEntryIndex(opened.m_Zip, &index), qeZip::RESULT_NOT_FOUND);
            EXPECT_EQ(qeZip::GetEntryName(opened.m_Zip), nullptr);
        }
        else
        {
            EXPECT_EQ(result, qeZip::RESULT_OK);
            EXPECT_EQ(qeZip::GetEntryIndex(opened.m_Zip, &index), qeZip::RESULT_OK);
            EXPECT_EQ(index, (uint32_t)c.m_Index);
        }
    }
    // No name at all is refused before anything changes: the open member stays.
    ASSERT_EQ(qeZip::OpenEntryByIndex(opened.m_Zip, 0), qeZip::RESULT_OK);
    EXPECT_EQ(qeZip::OpenEntryByName(opened.m_Zip, ""), qeZip::RESULT_NOT_FOUND);
    EXPECT_EQ(qeZip::OpenEntryByName(opened.m_Zip, nullptr), qeZip::RESULT_NOT_FOUND);
    EXPECT_STREQ(qeZip::GetEntryName(opened.m_Zip), "README.txt");
    EXPECT_EQ(qeZip::OpenEntryByIndex(opened.m_Zip, (uint32_t)members.size()), qeZip::RESULT_NOT_FOUND);
}

// The open member is one at a time: closing forgets it and reads then fail.
TEST(Zip, EntryLifecycle)
{
    Opened opened;
    ASSERT_EQ(OpenFrom(SOURCE_MEMORY, "basic.zip", &opened), qeZip::RESULT_OK);
    qeZip::HZip zip = opened.m_Zip;
    uint32_t index = 0;
    uint32_t size = 77;
    uint8_t buffer[16];
    uint32_t nread = 5;
    EXPECT_EQ(qeZip::GetEntryIndex(zip, &index), qeZip::RESULT_NOT_FOUND);
    EXPECT_FALSE(qeZip::IsEntryDirectory(zip));
    EXPECT_EQ(qeZip::GetEntrySize(zip, &size), qeZip::RESULT_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(qeZip::ReadEntryRange(zip, 0, 4, buffer, &nread), qeZip::RESULT_EXTRACT_ERROR);
    EXPECT_EQ(nread, 0u);
    EXPECT_EQ(qeZip::ReadEntry(zip, buffer, sizeof(buffer)), qeZip::RESULT_EXTRACT_ERROR);

    ASSERT_EQ(qeZip::OpenEntryByName(zip, "dir/"), qeZip::RESULT_OK);
    EXPECT_TRUE(qeZip::IsEntryDirectory(zip));
    EXPECT_EQ(qeZip::ReadEntry(zip, buffer, 0), qeZip::RESULT_OK);   // nothing to read
    ASSERT_EQ(qeZip::OpenEntryByName(zip, "win\\path.txt"), qeZip::RESULT_OK);
    EXPECT_FALSE(qeZip::IsEntryDirectory(zip));   // '\' inside the name, not at its end
    ASSERT_EQ(qeZip::OpenEntryByName(zip, "README.txt"), qeZip::RESULT_OK);
    EXPECT_EQ(qeZip::CloseEntry(zip), qeZip::RESULT_OK);
    EXPECT_EQ(qeZip::CloseEntry(zip), qeZip::RESULT_OK);
    EXPECT_EQ(qeZip::GetEntryName(zip), nullptr);
    EXPECT_EQ(qeZip::GetEntryIndex(zip, &index), qeZip::RESULT_NOT_FOUND);
    EXPECT_EQ(qeZip::ReadEntryRange(zip, 0, 4, buffer, &nread), qeZip::RESULT_EXTRACT_ERROR);

    // A buffer one byte short of the member is refused before anything is written.
    ASSERT_EQ(qeZip::OpenEntryByName(zip, "README.txt"), qeZip::RESULT_OK);
    ASSERT_EQ(qeZip::GetEntrySize(zip, &size), qeZip::RESULT_OK);
    Bytes small(size - 1, 0xEE);
    EXPECT_EQ(qeZip::ReadEntry(zip, small.data(), size - 1), qeZip::RESULT_EXTRACT_ERROR);
    EXPECT_EQ(small, Bytes(size - 1, 0xEE));

    // Null handles are refused, not followed.
    EXPECT_EQ(qeZip::GetNumEntries(nullptr), -1);
    EXPECT_EQ(qeZip::OpenEntryByName(nullptr, "README.txt"), qeZip::RESULT_NOT_FOUND);
    EXPECT_EQ(qeZip::GetEntryName(nullptr), nullptr);
    qeZip::Close(nullptr);
}

// Range reads at the edges of stored and deflated members.
TEST(Zip, RangeEdges)
{
    Opened opened;
    ASSERT_EQ(OpenFrom(SOURCE_MEMORY, "basic.zip", &opened), qeZip::RESULT_OK);
    qeZip::HZip zip = opened.m_Zip;
    std::vector<Member> members = Members("basic.zip");
    const char* names[] = {"dir/data.bin", "random.bin", "random_deflated.bin", "one.bin", "one_stored.bin"};
    for (const char* name : names)
    {
        SCOPED_TRACE(name);
        const Member* member = nullptr;
        for (const Member& m : members)
        {
            if (m.m_Name == name)
                member = &m;
        }
        ASSERT_NE(member, nullptr);
        const Bytes& data = member->m_Data;
        uint32_t n = (uint32_t)data.size();
        ASSERT_EQ(qeZip::OpenEntryByName(zip, name), qeZip::RESULT_OK);

        qeZip::Result result;
        // The last byte alone.
        EXPECT_EQ(ReadRange(zip, n - 1, 1, &result), Slice(data, n - 1, 1));
        EXPECT_EQ(result, qeZip::RESULT_OK);
        // More than the rest gives the rest and its count.
        EXPECT_EQ(ReadRange(zip, n - 1, 100, &result), Slice(data, n - 1, 1));
        EXPECT_EQ(result, qeZip::RESULT_OK);
        // The largest size asked: clipped to the member, the buffer holds only that.
        Bytes all(n + 1, 0xEE);
        uint32_t count = 0;
        EXPECT_EQ(qeZip::ReadEntryRange(zip, 0, UINT32_MAX, all.data(), &count), qeZip::RESULT_OK);
        EXPECT_EQ(count, n);
        EXPECT_EQ(all[n], 0xEE);
        all.resize(n);
        EXPECT_EQ(all, data);
        // At the end and past it: refused.
        ReadRange(zip, n, 1, &result);
        EXPECT_EQ(result, qeZip::RESULT_EXTRACT_ERROR);
        ReadRange(zip, UINT32_MAX, 1, &result);
        EXPECT_EQ(result, qeZip::RESULT_EXTRACT_ERROR);
        // Nothing asked inside the member: nothing read, success.
        uint32_t nread = 7;
        uint8_t byte = 0;
        EXPECT_EQ(qeZip::ReadEntryRange(zip, 0, 0, &byte, &nread), qeZip::RESULT_OK);
        EXPECT_EQ(nread, 0u);
        // No buffer for a non-empty range.
        EXPECT_EQ(qeZip::ReadEntryRange(zip, 0, 1, nullptr, &nread), qeZip::RESULT_EXTRACT_ERROR);
        // Pieces that cross the scratch size of the inflater stay exact.
        if (n > 40000)
        {
            EXPECT_EQ(ReadRange(zip, 16383, 16386, &result), Slice(data, 16383, 16386));
            EXPECT_EQ(ReadRange(zip, 33000, 5, &result), Slice(data, 33000, 5));
        }
    }
}

// A stored member's range comes straight from the archive: after the member
// is opened, a range read touches its 30-byte local header and the bytes
// asked for, nothing else.
TEST(Zip, StoredRangeReadsOnlyHeaderAndBytes)
{
    Opened opened;
    ASSERT_EQ(OpenFrom(SOURCE_STREAM, "basic.zip", &opened), qeZip::RESULT_OK);
    std::vector<Member> members = Members("basic.zip");
    const Member* member = nullptr;
    for (const Member& m : members)
    {
        if (m.m_Name == "random.bin")
            member = &m;
    }
    ASSERT_NE(member, nullptr);
    // The member's bytes are random, so they occur once in the archive.
    const Bytes& archive = opened.m_Bytes;
    auto found = std::search(archive.begin(), archive.end(), member->m_Data.begin(), member->m_Data.end());
    ASSERT_NE(found, archive.end());
    uint64_t data = (uint64_t)(found - archive.begin());
    uint64_t header = data - 30 - strlen("random.bin");   // zipfile writes no extra field here

    ASSERT_EQ(qeZip::OpenEntryByName(opened.m_Zip, "random.bin"), qeZip::RESULT_OK);
    opened.m_Store.m_Reads.clear();
    qeZip::Result result;
    EXPECT_EQ(ReadRange(opened.m_Zip, 5000, 100, &result), Slice(member->m_Data, 5000, 100));
    EXPECT_EQ(result, qeZip::RESULT_OK);
    uint64_t header_bytes = 0;
    int data_reads = 0;
    for (const auto& read : opened.m_Store.m_Reads)
    {
        if (read.first == data + 5000 && read.second == 100)
        {
            data_reads++;
            continue;
        }
        EXPECT_GE(read.first, header);
        EXPECT_LE(read.first + read.second, header + 30) << read.first << "+" << read.second;
        header_bytes += read.second;
    }
    EXPECT_EQ(data_reads, 1);
    EXPECT_LE(header_bytes, 30u);
}

// Archives read through a callback: the size limits, the free callback and
// a store that answers short.
TEST(Zip, StreamSources)
{
    Bytes bytes = Fixture("basic.zip");
    Store store;
    store.m_Bytes = &bytes;
    qeZip::HZip zip = (qeZip::HZip)&store;   // must be cleared on failure

    // Fewer bytes than an end record: refused, and the user data freed.
    EXPECT_EQ(qeZip::OpenStream(&store, 0, 21, ReadStore, &store, FreeStore, &zip), qeZip::RESULT_NOT_FOUND);
    EXPECT_EQ(zip, nullptr);
    EXPECT_EQ(store.m_Freed, 1);
    EXPECT_TRUE(store.m_Reads.empty());
    // A base offset and size that overflow 64 bits, and no callback.
    EXPECT_EQ(qeZip::OpenStream(&store, UINT64_MAX - 10, 22, ReadStore, &store, FreeStore, &zip), qeZip::RESULT_NOT_FOUND);
    EXPECT_EQ(qeZip::OpenStream(&store, 0, bytes.size(), nullptr, &store, FreeStore, &zip), qeZip::RESULT_NOT_FOUND);
    EXPECT_EQ(store.m_Freed, 3);
    // Not a zip at all.
    Bytes junk(4096, 'j');
    Store junk_store;
    junk_store.m_Bytes = &junk;
    EXPECT_EQ(qeZip::OpenStream(&junk_store, 0, junk.size(), ReadStore, &junk_store, FreeStore, &zip), qeZip::RESULT_NOT_FOUND);
    EXPECT_EQ(junk_store.m_Freed, 1);

    // A store that fails everywhere, or only at the central directory,
    // cannot be opened.
    store.m_FailFrom = 0;
    EXPECT_EQ(qeZip::OpenStream(&store, 0, bytes.size(), ReadStore, &store, FreeStore, &zip), qeZip::RESULT_NOT_FOUND);
    store.m_FailFrom = bytes.size() - 300;
    EXPECT_EQ(qeZip::OpenStream(&store, 0, bytes.size(), ReadStore, &store, FreeStore, &zip), qeZip::RESULT_NOT_FOUND);
    EXPECT_EQ(store.m_Freed, 5);

    // A store that fails inside the members' data: the directory opens but
    // the members cannot be read, neither whole nor in ranges.
    store.m_FailFrom = 200;
    store.m_FailTo = bytes.size() - 2000;
    ASSERT_EQ(qeZip::OpenStream(&store, 0, bytes.size(), ReadStore, &store, FreeStore, &zip), qeZip::RESULT_OK);
    const char* names[] = {"dir/data.bin", "random.bin"};
    for (const char* name : names)
    {
        SCOPED_TRACE(name);
        ASSERT_EQ(qeZip::OpenEntryByName(zip, name), qeZip::RESULT_OK);
        uint32_t size = 0;
        ASSERT_EQ(qeZip::GetEntrySize(zip, &size), qeZip::RESULT_OK);
        Bytes buffer(size);
        EXPECT_EQ(qeZip::ReadEntry(zip, buffer.data(), size), qeZip::RESULT_EXTRACT_ERROR);
        qeZip::Result result;
        ReadRange(zip, size - 10, 10, &result);
        EXPECT_EQ(result, qeZip::RESULT_EXTRACT_ERROR);
    }
    EXPECT_EQ(store.m_Freed, 5);
    qeZip::Close(zip);
    EXPECT_EQ(store.m_Freed, 6);

    // Reads never go past the size given, even when the store has more.
    store.m_FailFrom = UINT64_MAX;
    store.m_Reads.clear();
    Bytes padded = bytes;
    padded.resize(bytes.size() + 4096, 'z');
    store.m_Bytes = &padded;
    ASSERT_EQ(qeZip::OpenStream(&store, 0, bytes.size(), ReadStore, nullptr, nullptr, &zip), qeZip::RESULT_OK);
    for (const auto& read : store.m_Reads)
    {
        EXPECT_LE(read.first + read.second, bytes.size());
    }
    qeZip::Close(zip);
}

// What cannot be opened gives RESULT_NOT_FOUND and a null handle.
TEST(Zip, OpenFailures)
{
    qeTest::TempDir dir("qe_zip_test");
    Bytes basic = Fixture("basic.zip");
    qeTest::WriteFile(dir / "empty.zip", "");
    qeTest::WriteFile(dir / "text.zip", "this is not an archive, only some text that is long enough");
    qeTest::WriteFile(dir / "half.zip", std::string(basic.begin(), basic.begin() + basic.size() / 2));

    std::string long_path = dir.m_Path + "/" + std::string(1100, 'x') + ".zip";
    const std::string paths[] = {
        dir / "missing.zip",
        dir.m_Path,   // a folder
        dir / "empty.zip",
        dir / "text.zip",
        dir / "half.zip",
        long_path,
        "",
    };
    for (const std::string& path : paths)
    {
        SCOPED_TRACE(path.substr(0, 80));
        qeZip::HZip zip = (qeZip::HZip)&dir;
        EXPECT_EQ(qeZip::Open(path.c_str(), &zip), qeZip::RESULT_NOT_FOUND);
        EXPECT_EQ(zip, nullptr);
    }
    qeZip::HZip zip = nullptr;
    EXPECT_EQ(qeZip::Open(nullptr, &zip), qeZip::RESULT_NOT_FOUND);

    // A path that normalises to the archive opens it.
    std::string messy = std::string(QE_ZIP_FIXTURE_DIR) + "//basic.zip";
    ASSERT_EQ(qeZip::Open(messy.c_str(), &zip), qeZip::RESULT_OK);
    qeZip::Close(zip);

    // Archives cut short anywhere in their end records, and empty memory.
    const size_t cuts[] = {0, 21, 22, basic.size() / 2, basic.size() - 22, basic.size() - 1};
    for (size_t cut : cuts)
    {
        SCOPED_TRACE(cut);
        Bytes part(basic.begin(), basic.begin() + cut);
        zip = (qeZip::HZip)&dir;
        EXPECT_EQ(qeZip::OpenMemory(part.empty() ? nullptr : part.data(), part.size(), &zip), qeZip::RESULT_NOT_FOUND);
        EXPECT_EQ(zip, nullptr);
    }
}

// An archive of no entries is only its 22-byte end record: it opens, empty.
TEST(Zip, EmptyArchiveOpens)
{
    qeTest::TempDir dir("qe_zip_test");
    std::string empty("PK\x05\x06", 4);
    empty.append(18, '\0');
    qeTest::WriteFile(dir / "none.zip", empty);
    qeZip::HZip zip = nullptr;
    ASSERT_EQ(qeZip::RESULT_OK, qeZip::Open((dir / "none.zip").c_str(), &zip));
    EXPECT_EQ(0, qeZip::GetNumEntries(zip));
    qeZip::Close(zip);
    ASSERT_EQ(qeZip::RESULT_OK, qeZip::OpenMemory(empty.data(), empty.size(), &zip));
    EXPECT_EQ(0, qeZip::GetNumEntries(zip));
    qeZip::Close(zip);
}

// Damaged archives give failures, never wrong bytes reported as success.
TEST(Zip, DamagedArchives)
{
    // Both headers of "deflated.bin" agree on a wrong CRC; "stored.bin" has a
    // flipped data byte. Whole reads check the CRC and fail; ranges do not.
    {
        Opened opened;
        ASSERT_EQ(OpenFrom(SOURCE_MEMORY, "bad_crc.zip", &opened), qeZip::RESULT_OK);
        qeZip::Result result;
        const char* names[] = {"stored.bin", "deflated.bin"};
        for (const char* name : names)
        {
            ASSERT_EQ(qeZip::OpenEntryByName(opened.m_Zip, name), qeZip::RESULT_OK);
            ReadWhole(opened.m_Zip, &result);
            EXPECT_EQ(result, qeZip::RESULT_EXTRACT_ERROR) << name;
            EXPECT_EQ(ReadRange(opened.m_Zip, 10, 20, &result).size(), 20u) << name;
            EXPECT_EQ(result, qeZip::RESULT_OK) << name;
        }
        ASSERT_EQ(qeZip::OpenEntryByName(opened.m_Zip, "good.txt"), qeZip::RESULT_OK);
        EXPECT_EQ(ReadWhole(opened.m_Zip, &result), Text("untouched"));
        EXPECT_EQ(result, qeZip::RESULT_OK);
    }
    // Sizes that lie: "deflated.bin" claims 1000 bytes more than its stream
    // holds, "stored.bin" a compressed size unlike its size.
    {
        Opened opened;
        ASSERT_EQ(OpenFrom(SOURCE_MEMORY, "bad_sizes.zip", &opened), qeZip::RESULT_OK);
        qeZip::Result result;
        ASSERT_EQ(qeZip::OpenEntryByName(opened.m_Zip, "deflated.bin"), qeZip::RESULT_OK);
        uint32_t size = 0;
        ASSERT_EQ(qeZip::GetEntrySize(opened.m_Zip, &size), qeZip::RESULT_OK);
        EXPECT_EQ(size, 4000u);
        ReadWhole(opened.m_Zip, &result);
        EXPECT_EQ(result, qeZip::RESULT_EXTRACT_ERROR);
        EXPECT_EQ(ReadRange(opened.m_Zip, 2990, 10, &result).size(), 10u);   // real bytes
        EXPECT_EQ(result, qeZip::RESULT_OK);
        ReadRange(opened.m_Zip, 2995, 10, &result);                          // crosses the real end
        EXPECT_EQ(result, qeZip::RESULT_EXTRACT_ERROR);
        ReadRange(opened.m_Zip, 3500, 1, &result);
        EXPECT_EQ(result, qeZip::RESULT_EXTRACT_ERROR);

        ASSERT_EQ(qeZip::OpenEntryByName(opened.m_Zip, "stored.bin"), qeZip::RESULT_OK);
        ReadWhole(opened.m_Zip, &result);
        EXPECT_EQ(result, qeZip::RESULT_EXTRACT_ERROR);
        ReadRange(opened.m_Zip, 0, 10, &result);
        EXPECT_EQ(result, qeZip::RESULT_EXTRACT_ERROR);
    }
    // A member whose local header lies past the end of the archive.
    {
        Opened opened;
        ASSERT_EQ(OpenFrom(SOURCE_STREAM, "bad_offset.zip", &opened), qeZip::RESULT_OK);
        qeZip::Result result;
        ASSERT_EQ(qeZip::OpenEntryByName(opened.m_Zip, "good.txt"), qeZip::RESULT_OK);
        ReadWhole(opened.m_Zip, &result);
        EXPECT_EQ(result, qeZip::RESULT_EXTRACT_ERROR);
        ReadRange(opened.m_Zip, 0, 4, &result);
        EXPECT_EQ(result, qeZip::RESULT_EXTRACT_ERROR);
        for (const auto& read : opened.m_Store.m_Reads)
        {
            EXPECT_LE(read.first + read.second, opened.m_Bytes.size());
        }
        ASSERT_EQ(qeZip::OpenEntryByName(opened.m_Zip, "deflated.bin"), qeZip::RESULT_OK);
        ReadWhole(opened.m_Zip, &result);
        EXPECT_EQ(result, qeZip::RESULT_OK);
    }
    // Two directory records share one member's data: each reads it; the
    // case-folded lookup finds the first.
    {
        Opened opened;
        ASSERT_EQ(OpenFrom(SOURCE_MEMORY, "bad_overlap.zip", &opened), qeZip::RESULT_OK);
        EXPECT_EQ(qeZip::GetNumEntries(opened.m_Zip), 4);
        qeZip::Result result;
        for (uint32_t index : {2u, 3u})
        {
            ASSERT_EQ(qeZip::OpenEntryByIndex(opened.m_Zip, index), qeZip::RESULT_OK);
            EXPECT_EQ(ReadWhole(opened.m_Zip, &result), Text("untouched"));
            EXPECT_EQ(result, qeZip::RESULT_OK);
        }
        ASSERT_EQ(qeZip::OpenEntryByName(opened.m_Zip, "GOOD.TXT"), qeZip::RESULT_OK);
        uint32_t index = 0;
        EXPECT_EQ(qeZip::GetEntryIndex(opened.m_Zip, &index), qeZip::RESULT_OK);
        EXPECT_EQ(index, 2u);
    }
    // Encrypted members cannot be read without their key: refused rather
    // than returned as if they were plain.
    {
        Opened opened;
        ASSERT_EQ(OpenFrom(SOURCE_MEMORY, "bad_encrypted.zip", &opened), qeZip::RESULT_OK);
        qeZip::Result result;
        ASSERT_EQ(qeZip::OpenEntryByName(opened.m_Zip, "secret.txt"), qeZip::RESULT_OK);
        ReadWhole(opened.m_Zip, &result);
        EXPECT_EQ(result, qeZip::RESULT_EXTRACT_ERROR);
        ReadRange(opened.m_Zip, 0, 4, &result);
        EXPECT_EQ(result, qeZip::RESULT_EXTRACT_ERROR);
        ASSERT_EQ(qeZip::OpenEntryByName(opened.m_Zip, "plain.txt"), qeZip::RESULT_OK);
        EXPECT_EQ(ReadWhole(opened.m_Zip, &result).size(), 300u);
        EXPECT_EQ(result, qeZip::RESULT_OK);
    }
    // Broken central directories are refused when opening.
    for (const char* name : {"bad_count.zip", "bad_record.zip"})
    {
        SCOPED_TRACE(name);
        Opened opened;
        EXPECT_EQ(OpenFrom(SOURCE_MEMORY, name, &opened), qeZip::RESULT_NOT_FOUND);
        EXPECT_EQ(opened.m_Zip, nullptr);
    }
}

// A member size that 32 bits cannot hold is refused, not cut.
TEST(Zip, SizeBeyond32Bits)
{
    Opened opened;
    ASSERT_EQ(OpenFrom(SOURCE_MEMORY, "bad_huge.zip", &opened), qeZip::RESULT_OK);
    ASSERT_EQ(qeZip::OpenEntryByName(opened.m_Zip, "huge.bin"), qeZip::RESULT_OK);
    uint32_t size = 1234;
    EXPECT_EQ(qeZip::GetEntrySize(opened.m_Zip, &size), qeZip::RESULT_EXTRACT_ERROR);
    EXPECT_EQ(size, 0u);
    uint8_t buffer[64];
    EXPECT_EQ(qeZip::ReadEntry(opened.m_Zip, buffer, sizeof(buffer)), qeZip::RESULT_EXTRACT_ERROR);
    ASSERT_EQ(qeZip::OpenEntryByName(opened.m_Zip, "small.txt"), qeZip::RESULT_OK);
    EXPECT_EQ(qeZip::GetEntrySize(opened.m_Zip, &size), qeZip::RESULT_OK);
    EXPECT_EQ(size, 5u);
}

// Central records that keep their sizes in zip64 extra fields: the sizes
// are found, but the reader below cannot read such members on this platform,
// so every read is refused rather than done with wrong sizes.
TEST(Zip, Zip64ExtraFieldSizes)
{
    Opened opened;
    ASSERT_EQ(OpenFrom(SOURCE_MEMORY, "zip64_extra.zip", &opened), qeZip::RESULT_OK);
    ASSERT_EQ(qeZip::GetNumEntries(opened.m_Zip), 3);
    const struct
    {
        const char* m_Name;
        uint32_t    m_Size;
    } cases[] = {{"a.txt", 12}, {"b/c.bin", 30000}, {"d.bin", 5000}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        ASSERT_EQ(qeZip::OpenEntryByName(opened.m_Zip, c.m_Name), qeZip::RESULT_OK);
        uint32_t size = 0;
        EXPECT_EQ(qeZip::GetEntrySize(opened.m_Zip, &size), qeZip::RESULT_OK);
        EXPECT_EQ(size, c.m_Size);
        qeZip::Result result;
        ReadWhole(opened.m_Zip, &result);
        EXPECT_EQ(result, qeZip::RESULT_EXTRACT_ERROR);
        ReadRange(opened.m_Zip, 0, 4, &result);
        EXPECT_EQ(result, qeZip::RESULT_EXTRACT_ERROR);
    }
}

// More members than a 16-bit count: zipfile wrote zip64 end records.
TEST(Zip, ManyMembers)
{
    Opened opened;
    ASSERT_EQ(OpenFrom(SOURCE_PATH, "many.zip", &opened), qeZip::RESULT_OK);
    qeZip::HZip zip = opened.m_Zip;
    ASSERT_EQ(qeZip::GetNumEntries(zip), 65537);
    for (uint32_t index : {0u, 1u, 42u, 65535u, 65536u})
    {
        SCOPED_TRACE(index);
        char name[16];
        snprintf(name, sizeof(name), "m%05u", index);
        ASSERT_EQ(qeZip::OpenEntryByIndex(zip, index), qeZip::RESULT_OK);
        EXPECT_STREQ(qeZip::GetEntryName(zip), name);
        qeZip::Result result;
        EXPECT_EQ(ReadWhole(zip, &result), Text(std::to_string(index).c_str()));
        EXPECT_EQ(result, qeZip::RESULT_OK);
        name[0] = 'M';
        ASSERT_EQ(qeZip::OpenEntryByName(zip, name), qeZip::RESULT_OK);
        uint32_t found = 0;
        EXPECT_EQ(qeZip::GetEntryIndex(zip, &found), qeZip::RESULT_OK);
        EXPECT_EQ(found, index);
    }
    EXPECT_EQ(qeZip::OpenEntryByIndex(zip, 65537), qeZip::RESULT_NOT_FOUND);
}

TEST(Zip, ResultTexts)
{
    EXPECT_STREQ(qeZip::ResultToString(qeZip::RESULT_OK), "RESULT_OK");
    EXPECT_STREQ(qeZip::ResultToString(qeZip::RESULT_NOT_FOUND), "RESULT_NOT_FOUND");
    EXPECT_STREQ(qeZip::ResultToString(qeZip::RESULT_EXTRACT_ERROR), "RESULT_EXTRACT_ERROR");
    EXPECT_STREQ(qeZip::ResultToString((qeZip::Result)3), "RESULT_UNKNOWN");
}
