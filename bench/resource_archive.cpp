// Reading every entry of a ~64 MiB LZ4-compressed archive through the archive
// reader (from its files and from memory), against decoding the same blocks
// with LZ4_decompress_safe directly. The archive is built once, in process,
// in a temporary folder that is removed at exit.
//
// The direct decoding reads the very bytes the in-memory archive reads (its
// data, in the same order, into a buffer of the same size), so that the two
// differ only by what the reader adds: the lookup and the checks. (Decoding
// each block from an allocation of its own instead measured slower than the
// archive: the blocks lay scattered over the heap, the archive's data in one
// run.)
#include <benchmark/benchmark.h>

#include <lz4.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <qesdk/resource/archive.h>
#include <qesdk/resource/manifest.h>
#include <qesdk/ylib/crypt.h>
#include <qesdk/ylib/sys.h>

namespace
{
    using namespace qeResource;

    // Counts uncompressed bytes, so it is a lower limit that the build loop may pass. The sizes
    // cycle through 128, 256, 512 and 64 KiB, 960 KiB every four blocks: 68 rounds give 65,280
    // KiB, and two more blocks (128 and 256) end the loop at 65,664 KiB in 274 entries.
    static const uint64_t TARGET_SIZE = 64ull << 20;

    // One archive entry. m_Size is the uncompressed size, and m_Offset is the place in the
    // archive's data, which is known only once the blocks are sorted and laid end to end.
    struct Block
    {
        uint8_t              m_Hash[ARCHIVE_HASH_SLOT_SIZE];
        std::vector<uint8_t> m_Compressed;
        uint32_t             m_Size;
        uint64_t             m_Offset;
    };

    // Text-like content that compresses to roughly a third.
    static void FillContent(std::vector<uint8_t>& bytes, uint32_t seed)
    {
        // Must keep exactly 16 entries, since the word is picked with a mask of 15.
        static const char* const WORDS[] = {"position ", "velocity ", "sprite ", "texture ", "1.0 ", "0.5 ", "{", "}\n",
                                            "material ", "vertex ", "index ", "animation ", "frame ", "=", "\"", "id "};
        // The content depends on the seed alone, so each run builds the same blocks; unsigned
        // arithmetic wraps, which the generator relies on.
        uint32_t state = seed * 2654435761u + 17;
        size_t at = 0;
        while (at < bytes.size())
        {
            state = state * 1664525u + 1013904223u;
            // The top four bits choose noise for 3 of their 16 values, and bits 20 to 23 pick the
            // word. Both come from the upper half because the low bits of such a generator repeat
            // after short periods.
            if ((state >> 28) < 3)
            {
                bytes[at++] = (uint8_t)(state >> 16);   // some noise between the words
                continue;
            }
            const char* word = WORDS[(state >> 20) & 15];
            // The bound on `at` cuts the last word short where the buffer ends in the middle of
            // it.
            for (const char* c = word; *c && at < bytes.size(); ++c)
                bytes[at++] = (uint8_t)*c;
        }
    }

    static void Put32(std::vector<uint8_t>& out, uint32_t value)
    {
        // Most significant byte first, whatever the host's order: 0x01020304 is appended as 01 02
        // 03 04.
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back((uint8_t)(value >> shift));
    }

    static void Put64(std::vector<uint8_t>& out, uint64_t value)
    {
        Put32(out, (uint32_t)(value >> 32));
        Put32(out, (uint32_t)value);
    }

    struct TestArchive
    {
        std::string            m_Folder;
        std::vector<Block>     m_Blocks;
        std::vector<uint8_t>   m_Index;
        std::vector<uint8_t>   m_Data;
        uint64_t               m_TotalSize = 0;
        uint32_t               m_MaxSize = 0;
        HArchiveIndexContainer m_File = 0;
        Manifest               m_Memory = {};

        TestArchive()
        {
            std::vector<uint8_t> content;
            for (uint32_t seed = 1; m_TotalSize < TARGET_SIZE; ++seed)
            {
                // Seed 1 gives 128 KiB, seed 2 gives 256, seed 3 gives 512 and seed 4 is back at
                // 64.
                uint32_t size = (64u << 10) << (seed % 4);   // 64 to 512 KiB
                content.resize(size);
                FillContent(content, seed);
                Block block;
                // A SHA-1 digest has 20 bytes. Clearing the whole slot first gives any bytes after
                // the digest a fixed value, as the slot is sorted and written to the index in
                // full.
                memset(block.m_Hash, 0, sizeof(block.m_Hash));
                qeCrypt::HashSha1(content.data(), size, block.m_Hash);
                // The bound is LZ4's worst case, so compression cannot run out of room even on
                // content that does not shrink; the vector is then cut to the size really used.
                block.m_Compressed.resize(LZ4_compressBound((int)size));
                int compressed = LZ4_compress_default((const char*)content.data(), (char*)block.m_Compressed.data(), (int)size,
                                                      (int)block.m_Compressed.size());
                block.m_Compressed.resize(compressed);
                block.m_Size = size;
                m_Blocks.push_back(block);
                m_TotalSize += size;
                m_MaxSize = std::max(m_MaxSize, size);
            }
            // Sorting has to come before the index and data are written: the hash table, the entry
            // table and the data all follow this order, and hash number i belongs to entry number
            // i.
            std::sort(m_Blocks.begin(), m_Blocks.end(),
                      [](const Block& a, const Block& b) { return memcmp(a.m_Hash, b.m_Hash, sizeof(a.m_Hash)) < 0; });

            uint32_t count = (uint32_t)m_Blocks.size();
            Put32(m_Index, ARCHIVE_VERSION);
            // Bytes 4 to 15 stay zero. The count then lands at byte 16, the offset of the entries
            // at 20 and the offset of the hashes at 24, with zeros up to the end of the header.
            m_Index.resize(16, 0);
            Put32(m_Index, count);
            Put32(m_Index, ARCHIVE_HEADER_SIZE + count * ARCHIVE_HASH_SLOT_SIZE);   // entries after the hashes
            Put32(m_Index, ARCHIVE_HEADER_SIZE);
            m_Index.resize(ARCHIVE_HEADER_SIZE, 0);
            for (Block& block : m_Blocks)
                m_Index.insert(m_Index.end(), block.m_Hash, block.m_Hash + sizeof(block.m_Hash));
            for (Block& block : m_Blocks)
            {
                // Taken before the append, so it is where this block will start. Each entry then
                // takes 16 bytes: 8 for offset and flags, 4 for the full size and 4 for the
                // compressed size.
                block.m_Offset = m_Data.size();
                m_Data.insert(m_Data.end(), block.m_Compressed.begin(), block.m_Compressed.end());
                Put64(m_Index, EncodeEntryOffsetAndFlags(block.m_Offset, ENTRY_FLAG_COMPRESSED));
                Put32(m_Index, block.m_Size);
                Put32(m_Index, (uint32_t)block.m_Compressed.size());
            }

            // A writable array and not a pointer to a literal, because mkdtemp replaces the X
            // characters in place.
            char folder[] = "/tmp/bench_resource_archive_XXXXXX";
            if (!mkdtemp(folder))
                abort();
            m_Folder = folder;
            Write(m_Folder + "/game.arci", m_Index);
            Write(m_Folder + "/game.arcd", m_Data);
            if (LoadArchiveIndex((m_Folder + "/game.arci").c_str(), (m_Folder + "/game.arcd").c_str(), &m_File) != ARCHIVE_RESULT_OK ||
                LoadArchiveIndexFromBuffer(m_Index.data(), (uint32_t)m_Index.size(), true, m_Data.data(), (uint32_t)m_Data.size(),
                                           true, &m_Memory) != ARCHIVE_RESULT_OK)
                abort();
        }

        ~TestArchive()
        {
            // Both archives are deleted before the folder goes. m_Index and m_Data, which the
            // in-memory archive was loaded from, are members and so are destroyed only after this
            // body has run.
            DeleteArchive(&m_File);
            DeleteArchive(&m_Memory.m_ArchiveIndex);
            qeSys::RmTree(m_Folder.c_str());
        }

        static void Write(const std::string& path, const std::vector<uint8_t>& bytes)
        {
            FILE* file = fopen(path.c_str(), "wb");
            // The result of fclose counts too, since buffered bytes may fail to reach the disk
            // only when they are flushed there.
            if (!file || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || fclose(file) != 0)
                abort();
        }
    };

    static TestArchive& GetArchive()
    {
        // Built by the first benchmark that asks for it. The callers do so before their timed
        // loops, so the compression and file writing are not measured.
        static TestArchive archive;
        return archive;
    }

    static void ReadThroughArchive(benchmark::State& state, HArchiveIndexContainer container)
    {
        TestArchive& archive = GetArchive();
        // Sized for the largest entry and reused for all of them, so no allocation falls inside
        // the timed loop.
        std::vector<uint8_t> buffer(archive.m_MaxSize);
        for (auto _ : state)
        {
            for (const Block& block : archive.m_Blocks)
            {
                const EntryData* entry = 0;
                // The lookup is repeated for each entry on each pass, so its cost is part of the
                // result. The pointer it yields is what the read needs, hence the order of the two
                // calls.
                if (FindArchiveEntry(container, block.m_Hash, 20, &entry) != ARCHIVE_RESULT_OK ||
                    ReadArchiveEntry(container, entry, buffer.data()) != ARCHIVE_RESULT_OK)
                {
                    state.SkipWithError("archive read failed");
                    return;
                }
                benchmark::DoNotOptimize(buffer.data());
            }
        }
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)archive.m_TotalSize);
        state.counters["entries"] = (double)archive.m_Blocks.size();
        // Compressed over uncompressed bytes, so lower means better compression: 0.33 would be a
        // third.
        state.counters["ratio"] = (double)archive.m_Data.size() / (double)archive.m_TotalSize;
    }

    static void BM_ArchiveReadAllFromFiles(benchmark::State& state)
    {
        ReadThroughArchive(state, GetArchive().m_File);
    }

    static void BM_ArchiveReadAllFromMemory(benchmark::State& state)
    {
        ReadThroughArchive(state, GetArchive().m_Memory.m_ArchiveIndex);
    }

    static void BM_ArchiveRawLZ4Decompress(benchmark::State& state)
    {
        TestArchive& archive = GetArchive();
        std::vector<uint8_t> buffer(archive.m_MaxSize);
        for (auto _ : state)
        {
            for (const Block& block : archive.m_Blocks)
            {
                int size = LZ4_decompress_safe((const char*)archive.m_Data.data() + block.m_Offset, (char*)buffer.data(),
                                               (int)block.m_Compressed.size(), (int)block.m_Size);
                // LZ4 returns the number of bytes decoded, or a negative value for malformed
                // input, so this one comparison catches both errors and short output.
                if (size != (int)block.m_Size)
                {
                    state.SkipWithError("LZ4 decode failed");
                    return;
                }
                benchmark::DoNotOptimize(buffer.data());
            }
        }
        // Uncompressed bytes, as in ReadThroughArchive, so that the throughputs can be compared
        // directly.
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)archive.m_TotalSize);
    }

    BENCHMARK(BM_ArchiveRawLZ4Decompress)->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_ArchiveReadAllFromFiles)->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_ArchiveReadAllFromMemory)->Unit(benchmark::kMillisecond);
}
