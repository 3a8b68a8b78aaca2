/*
 * Checks qeZlib by round trips and by hand-built gzip and zlib input, using zlib itself as the
 * independent reference. Helpers assemble a stream, InflateInto runs it through Inflate, and a
 * Sink collects what the writer callback receives. The tests compare the result code, the bytes,
 * and the number and size of the pieces. Input for Inflate is first copied into an Exact block, so
 * a memory checker can notice a read past the end.
 */
#include <gtest/gtest.h>
#include "ylib/zlib.h"

#include <string.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
    // Collects the writer's pieces; refuses the piece numbered m_RefuseAt.
    struct Sink
    {
        std::vector<uint8_t> m_Bytes;
        // Counts calls, including a refused one, so it shows whether the producer stopped after a
        // refusal.
        uint32_t             m_Calls = 0;
        // Largest accepted piece, compared with WRITER_PIECE_SIZE.
        uint32_t             m_Largest = 0;
        int                  m_RefuseAt = -1;
    };

    // Writer callback: returning false must end the operation with -1. A refused piece is counted
    // but leaves m_Bytes and m_Largest as they were.
    bool Collect(void* context, const void* buffer, uint32_t buffer_size)
    {
        Sink* sink = (Sink*)context;
        if ((int)sink->m_Calls++ == sink->m_RefuseAt)
            return false;
        if (buffer_size > sink->m_Largest)
            sink->m_Largest = buffer_size;
        sink->m_Bytes.insert(sink->m_Bytes.end(), (const uint8_t*)buffer, (const uint8_t*)buffer + buffer_size);
        return true;
    }

    std::vector<uint8_t> Bytes(const std::string& text)
    {
        return std::vector<uint8_t>(text.begin(), text.end());
    }

    // Text that compresses well but not trivially, long enough for several pieces.
    std::vector<uint8_t> Payload(size_t size)
    {
        std::vector<uint8_t> out;
        // A fixed seed makes the payload the same in each run.
        uint32_t seed = 7;
        while (out.size() < size)
        {
            // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The top six
            // bits then choose among "word0" to "word63", and bit 8 chooses the separator.
            seed = seed * 1664525u + 1013904223u;
            std::string word = "word" + std::to_string(seed >> 26) + (seed & 0x100 ? " " : "\n");
            out.insert(out.end(), word.begin(), word.end());
        }
        // The loop may overshoot by part of a word, and this cuts back to the exact size.
        out.resize(size);
        return out;
    }

    // Input in a heap block of exactly its size, so any read past it is caught.
    struct Exact
    {
        std::unique_ptr<uint8_t[]> m_Data;
        uint32_t                   m_Size;

        // Empty input still allocates one byte, so m_Data is a real pointer while m_Size is 0.
        explicit Exact(const std::vector<uint8_t>& bytes)
            : m_Data(new uint8_t[bytes.empty() ? 1 : bytes.size()])
            , m_Size((uint32_t)bytes.size())
        {
            if (!bytes.empty())
                memcpy(m_Data.get(), bytes.data(), bytes.size());
        }
    };

    int32_t InflateInto(const std::vector<uint8_t>& input, Sink* sink)
    {
        Exact exact(input);
        return qeZlib::Inflate(exact.m_Data.get(), exact.m_Size, sink, Collect);
    }

    // Makes the bare deflate data that sits between a gzip header and its trailer.
    std::vector<uint8_t> RawDeflate(const std::vector<uint8_t>& payload)
    {
        z_stream stream;
        memset(&stream, 0, sizeof(stream));
        // Negative window bits tell zlib to leave out its own header and checksum. With 15 the
        // stream would carry a zlib wrapper, which is wrong inside gzip.
        EXPECT_EQ(Z_OK, deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
        // deflateBound gives the worst-case size, so the single Z_FINISH call below can reach
        // Z_STREAM_END.
        std::vector<uint8_t> out(deflateBound(&stream, payload.size()));
        stream.next_in = (Bytef*)payload.data();
        stream.avail_in = (uInt)payload.size();
        stream.next_out = out.data();
        stream.avail_out = (uInt)out.size();
        EXPECT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
        out.resize(stream.total_out);
        deflateEnd(&stream);
        return out;
    }

    // Writes the lowest byte first: 0x12345678 is appended as 78 56 34 12.
    void AppendLE32(std::vector<uint8_t>* out, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            out->push_back((uint8_t)(value >> (8 * i)));
    }

    // The bits in m_Flags, not the strings, decide what is written: a string whose bit is clear is
    // ignored, and a set bit with an empty string still writes the empty field.
    struct GzipHeader
    {
        uint8_t     m_Flags;
        std::string m_Extra;
        std::string m_Name;
        std::string m_Comment;
    };

    // Writes the optional fields in the order gzip fixes: extra (4), name (8), comment (16),
    // header CRC (2).
    std::vector<uint8_t> GzipHeaderBytes(const GzipHeader& header)
    {
        // The fixed ten bytes: magic, method 8 for deflate, flags, four bytes of time, extra flags
        // and operating system.
        std::vector<uint8_t> out = {0x1F, 0x8B, 8, header.m_Flags, 0x12, 0x34, 0x56, 0x78, 0, 3};
        if (header.m_Flags & 4)
        {
            // The length goes first in two bytes, low byte first, so eight bytes of extra data
            // start with 08 00.
            out.push_back((uint8_t)header.m_Extra.size());
            out.push_back((uint8_t)(header.m_Extra.size() >> 8));
            out.insert(out.end(), header.m_Extra.begin(), header.m_Extra.end());
        }
        // The + 1 copies the NUL that ends the field. A reader has no other way to find where the
        // name stops.
        if (header.m_Flags & 8)
            out.insert(out.end(), header.m_Name.c_str(), header.m_Name.c_str() + header.m_Name.size() + 1);
        if (header.m_Flags & 16)
            out.insert(out.end(), header.m_Comment.c_str(), header.m_Comment.c_str() + header.m_Comment.size() + 1);
        if (header.m_Flags & 2)
        {
            // Covers the header bytes written so far, so it must be computed last. Only the low 16
            // bits of the CRC are stored.
            uint32_t crc = crc32(0, out.data(), (uInt)out.size());
            out.push_back((uint8_t)crc);
            out.push_back((uint8_t)(crc >> 8));
        }
        return out;
    }

    // The trailer holds the CRC and then the size of the uncompressed payload, four bytes each.
    std::vector<uint8_t> Gzip(const GzipHeader& header, const std::vector<uint8_t>& payload)
    {
        std::vector<uint8_t> out = GzipHeaderBytes(header);
        std::vector<uint8_t> data = RawDeflate(payload);
        out.insert(out.end(), data.begin(), data.end());
        AppendLE32(&out, crc32(0, payload.data(), (uInt)payload.size()));
        AppendLE32(&out, (uint32_t)payload.size());
        return out;
    }

    // Compresses through the code under test, unlike RawDeflate. Pass pieces to inspect the writer
    // calls as well.
    std::vector<uint8_t> ZlibDeflate(const std::vector<uint8_t>& payload, int32_t level, Sink* pieces = 0)
    {
        Sink sink;
        EXPECT_EQ(0, qeZlib::Deflate(payload.data(), (uint32_t)payload.size(), level, &sink, Collect));
        if (pieces)
            *pieces = sink;
        return sink.m_Bytes;
    }
}

TEST(Zlib, IsGzip)
{
    // The two magic bytes are enough for a yes, so true does not mean that a complete header
    // follows.
    struct Case
    {
        std::vector<uint8_t> m_Bytes;
        bool                 m_Gzip;
    };
    const Case cases[] = {
        {{}, false},
        {{0x1F}, false},
        {{0x1F, 0x8B}, true},
        {{0x1F, 0x8B, 0x08, 0x00}, true},
        {{0x8B, 0x1F}, false},
        {{0x78, 0x9C}, false},
    };
    for (const Case& c : cases)
    {
        Exact exact(c.m_Bytes);
        EXPECT_EQ(c.m_Gzip, qeZlib::IsGzip(exact.m_Data.get(), exact.m_Size)) << c.m_Bytes.size();
    }
}

TEST(Zlib, InflatesGzipMembersWithEveryHeaderFlag)
{
    const std::vector<uint8_t> payload = Payload(50000);
    // The extra field is built with an explicit length of 8 because it contains a zero byte, where
    // a plain literal would be cut. The last row sets the five defined flags together, 31 in all.
    const GzipHeader headers[] = {
        {0, "", "", ""},
        {4, std::string("AB\x04\x00xyzw", 8), "", ""},
        {4, "", "", ""},
        {8, "", "level.tilemap", ""},
        {16, "", "", "a comment"},
        {8 | 16, "", "name.txt", "built by the pipeline"},
        {2, "", "", ""},
        {1 | 2 | 4 | 8 | 16, "extra", "n", "c"},
    };
    for (const GzipHeader& header : headers)
    {
        Sink sink;
        EXPECT_EQ(0, InflateInto(Gzip(header, payload), &sink)) << (int)header.m_Flags;
        EXPECT_EQ(payload, sink.m_Bytes) << (int)header.m_Flags;
        EXPECT_LE(sink.m_Largest, qeZlib::WRITER_PIECE_SIZE);
        // 50000 bytes must take more than three writer calls, so the output was really split.
        EXPECT_GT(sink.m_Calls, 3u);
    }
}

TEST(Zlib, ParseGzipHeaderLocatesDataAndTrailer)
{
    const std::vector<uint8_t> payload = Bytes("hello gzip");
    const std::vector<uint8_t> member = Gzip({8 | 16, "", "file.txt", "note"}, payload);
    Exact exact(member);
    const void* data = 0;
    uint32_t data_size = 0, crc = 0, size = 0;
    ASSERT_TRUE(qeZlib::ParseGzipHeader(exact.m_Data.get(), exact.m_Size, &data, &data_size, &crc, &size));
    // The data starts after 10 fixed bytes, "file.txt" with its NUL (9) and "note" with its NUL
    // (5), at offset 24. The size below also leaves out the 8 trailer bytes.
    EXPECT_EQ(exact.m_Data.get() + 10 + 9 + 5, data);
    EXPECT_EQ(exact.m_Size - 10 - 9 - 5 - 8, data_size);
    EXPECT_EQ(crc32(0, payload.data(), (uInt)payload.size()), crc);
    EXPECT_EQ(payload.size(), size);
}

TEST(Zlib, ChangedTrailerFailsAfterAllDataWasWritten)
{
    const std::vector<uint8_t> payload = Payload(40000);
    const std::vector<uint8_t> member = Gzip({8 | 16, "", "name", "comment"}, payload);
    // Flips one bit in each of the last eight bytes in turn: the first four belong to the CRC, the
    // other four to the size.
    for (size_t i = member.size() - 8; i < member.size(); ++i)
    {
        std::vector<uint8_t> changed = member;
        changed[i] ^= 0x01;
        Sink sink;
        EXPECT_EQ(-3, InflateInto(changed, &sink)) << "trailer byte " << i - (member.size() - 8);
        // The trailer is checked after the output has gone to the writer. A caller must therefore
        // treat written data as provisional until Inflate returns 0.
        EXPECT_EQ(payload, sink.m_Bytes);
    }
}

TEST(Zlib, MalformedGzipMembersFailWithoutReadingPastTheEnd)
{
    const std::vector<uint8_t> payload = Bytes("payload of the member");
    const std::vector<uint8_t> data = RawDeflate(payload);
    const std::vector<uint8_t> zero_trailer(8, 0);
    // Takes head by value, so appending leaves header10 unchanged for the other cases.
    auto member = [&](std::vector<uint8_t> head, const std::vector<uint8_t>& body, const std::vector<uint8_t>& tail) {
        head.insert(head.end(), body.begin(), body.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    std::vector<uint8_t> valid = Gzip({0, "", "", ""}, payload);
    // One byte short of the minimum: 10 header bytes plus 8 trailer bytes make 18.
    std::vector<uint8_t> truncated17 = std::vector<uint8_t>(valid.begin(), valid.begin() + 17);
    std::vector<uint8_t> method7 = valid;
    method7[2] = 7;
    std::vector<uint8_t> flags32 = valid;
    // 32 is the lowest of the three flag bits gzip reserves, and 0xE0 below sets all three.
    flags32[3] = 32;
    std::vector<uint8_t> flags224 = valid;
    flags224[3] = 0xE0;
    const std::vector<uint8_t> header10 = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
    auto with_flags = [&](uint8_t flags) {
        std::vector<uint8_t> head = header10;
        head[3] = flags;
        return head;
    };
    // The correct CRC and size for payload, so cases that use it fail because of their header or
    // data and not because of the trailer.
    std::vector<uint8_t> trailer(valid.end() - 8, valid.end());

    struct Case
    {
        const char*          m_Name;
        std::vector<uint8_t> m_Bytes;
        bool                 m_DataReached = false;   // the writer may see a partial output
    };
    // The trailer is part of the input but not of the header's space. In the case with extra
    // length 4, only two bytes come before the trailer, so the field would have to swallow two of
    // its bytes.
    const Case cases[] = {
        {"only the magic", {0x1F, 0x8B}},
        {"17 bytes", truncated17},
        {"method 7", method7},
        {"flag 32", flags32},
        {"flags 224", flags224},
        {"no room for the extra length", member(with_flags(4), {}, zero_trailer)},
        {"one byte of extra length", member(with_flags(4), {0x05}, zero_trailer)},
        {"extra length past the end", member(with_flags(4), {0xFF, 0xFF, 'a', 'b'}, trailer)},
        {"extra field running into the trailer", member(with_flags(4), {0x04, 0x00, 'a', 'b'}, trailer)},
        {"name without NUL before the trailer", member(with_flags(8), Bytes("name"), zero_trailer)},
        {"comment without NUL before the trailer", member(with_flags(8 | 16), Bytes(std::string("name\0comment", 12)), zero_trailer)},
        {"header CRC past the end", member(with_flags(2), {0xAB}, zero_trailer)},
        {"no deflate data", member(header10, {}, trailer)},
        {"corrupt deflate data", member(header10, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, trailer)},
        {"deflate data cut short", member(header10, std::vector<uint8_t>(data.begin(), data.end() - 3), trailer), true},
    };
    for (const Case& c : cases)
    {
        Sink sink;
        EXPECT_EQ(-3, InflateInto(c.m_Bytes, &sink)) << c.m_Name;
        // Bad headers and unusable data must be rejected before the writer is called. Only the
        // shortened stream may deliver some output first, so its call count is left open.
        if (!c.m_DataReached)
        {
            EXPECT_EQ(0u, sink.m_Calls) << c.m_Name;
        }

        Exact exact(c.m_Bytes);
        const void* out_data = 0;
        uint32_t data_size = 0, crc = 0, size = 0;
        bool parsed = qeZlib::ParseGzipHeader(exact.m_Data.get(), exact.m_Size, &out_data, &data_size, &crc, &size);
        // Parsing may succeed where just the deflate data is bad. The reported range plus the 8
        // trailer bytes must then still lie inside the input.
        if (parsed)
        {
            EXPECT_LE((const uint8_t*)out_data + data_size + 8, exact.m_Data.get() + exact.m_Size) << c.m_Name;
        }
    }
}

TEST(Zlib, DeflateInflateRoundTrip)
{
    // Includes empty input, which must still produce a complete stream that inflates back to
    // nothing.
    const std::vector<uint8_t> inputs[] = {{}, Bytes("a"), Bytes("hello hello hello hello"), Payload(100000)};
    const int32_t levels[] = {-1, 0, 1, 6, 9};
    for (const std::vector<uint8_t>& input : inputs)
    {
        for (int32_t level : levels)
        {
            Sink pieces;
            std::vector<uint8_t> stream = ZlibDeflate(input, level, &pieces);
            EXPECT_LE(pieces.m_Largest, qeZlib::WRITER_PIECE_SIZE);
            // Even an empty payload needs 2 header bytes, at least 2 of deflate data and a 4-byte
            // checksum.
            ASSERT_GE(stream.size(), 8u);
            // The first zlib header byte names deflate with a 32 KiB window and is the same at the
            // levels tried here.
            EXPECT_EQ(0x78, stream[0]);

            Sink sink;
            EXPECT_EQ(0, InflateInto(stream, &sink)) << input.size() << " at level " << level;
            EXPECT_EQ(input, sink.m_Bytes);
            EXPECT_LE(sink.m_Largest, qeZlib::WRITER_PIECE_SIZE);
        }
    }
}

TEST(Zlib, MalformedZlibStreamsFail)
{
    const std::vector<uint8_t> payload = Payload(30000);
    const std::vector<uint8_t> stream = ZlibDeflate(payload, 6);

    std::vector<uint8_t> bad_checksum = stream;
    // The stream ends with its Adler-32 checksum, so this damages the checksum and leaves the data
    // intact.
    bad_checksum.back() ^= 0x80;
    std::vector<uint8_t> bad_header = stream;
    // The first two bytes, read as one big-endian number, must be a multiple of 31: 78 9C is
    // 30876, or 31 times 996. Flipping the lowest bit moves the number by one, so the check fails.
    bad_header[1] ^= 0x01;

    // A stream that needs a preset dictionary.
    std::vector<uint8_t> with_dictionary(1024);
    {
        z_stream z;
        memset(&z, 0, sizeof(z));
        ASSERT_EQ(Z_OK, deflateInit(&z, 6));
        const char dictionary[] = "word1 word2 word3";
        // Has to come before the first deflate call, so that the header announces the dictionary.
        // The - 1 keeps the literal's NUL out of it.
        ASSERT_EQ(Z_OK, deflateSetDictionary(&z, (const Bytef*)dictionary, sizeof(dictionary) - 1));
        const char text[] = "word1 word2";
        z.next_in = (Bytef*)text;
        z.avail_in = sizeof(text) - 1;
        z.next_out = with_dictionary.data();
        z.avail_out = (uInt)with_dictionary.size();
        ASSERT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
        with_dictionary.resize(z.total_out);
        deflateEnd(&z);
    }

    struct Case
    {
        const char*          m_Name;
        std::vector<uint8_t> m_Bytes;
    };
    const Case cases[] = {
        {"empty input", {}},
        {"one byte", {0x78}},
        {"changed checksum", bad_checksum},
        {"changed header", bad_header},
        {"cut short", std::vector<uint8_t>(stream.begin(), stream.begin() + stream.size() / 2)},
        {"garbage", Bytes("this is not a compressed stream")},
        {"preset dictionary", with_dictionary},
    };
    for (const Case& c : cases)
    {
        Sink sink;
        // The stream that asks for a dictionary must also end in -3, the value of zlib's
        // Z_DATA_ERROR, and not in zlib's separate code for a needed dictionary.
        EXPECT_EQ(-3, InflateInto(c.m_Bytes, &sink)) << c.m_Name;
    }
}

TEST(Zlib, RefusingWriterStopsBothWrappers)
{
    const std::vector<uint8_t> payload = Payload(60000);
    const std::vector<uint8_t> stream = ZlibDeflate(payload, 6);
    const std::vector<uint8_t> member = Gzip({8, "", "x", ""}, payload);
    // Refuses the first piece and then the second, so stopping is tested both before and after
    // some output was accepted.
    for (int refuse_at : {0, 1})
    {
        Sink sink;
        sink.m_RefuseAt = refuse_at;
        EXPECT_EQ(-1, InflateInto(stream, &sink)) << refuse_at;
        // Refusing piece 1 means two calls in total: one accepted, one refused and none after
        // that.
        EXPECT_EQ((uint32_t)refuse_at + 1, sink.m_Calls);

        Sink gzip_sink;
        gzip_sink.m_RefuseAt = refuse_at;
        EXPECT_EQ(-1, InflateInto(member, &gzip_sink)) << refuse_at;
    }
    Sink sink;
    sink.m_RefuseAt = 0;
    EXPECT_EQ(-1, qeZlib::Deflate(payload.data(), (uint32_t)payload.size(), 6, &sink, Collect));
    EXPECT_EQ(1u, sink.m_Calls);
    // A fresh Sink sets the call count back to 0. Without that, m_RefuseAt at 0 would no longer
    // match the next call.
    sink = Sink();
    sink.m_RefuseAt = 0;
    // Empty input given as a null pointer still has a header and checksum to write, so the writer
    // is called and its refusal counts.
    EXPECT_EQ(-1, qeZlib::Deflate(0, 0, 6, &sink, Collect));
}

TEST(Zlib, DeflateRejectsBadLevel)
{
    Sink sink;
    const std::vector<uint8_t> payload = Bytes("abc");
    // zlib's levels end at 9. The bad level must be reported before anything reaches the writer.
    EXPECT_EQ(qeZlib::RESULT_STREAM_ERROR, qeZlib::Deflate(payload.data(), (uint32_t)payload.size(), 10, &sink, Collect));
    EXPECT_EQ(0u, sink.m_Calls);
}

TEST(Zlib, EveryResultHasText)
{
    struct Case
    {
        qeZlib::Result m_Result;
        const char*    m_Text;
    };
    const Case cases[] = {
        {qeZlib::RESULT_OK, "RESULT_OK"},
        {qeZlib::RESULT_STREAM_END, "RESULT_STREAM_END"},
        {qeZlib::RESULT_NEED_DICT, "RESULT_NEED_DICT"},
        {qeZlib::RESULT_ERRNO, "RESULT_ERRNO"},
        {qeZlib::RESULT_STREAM_ERROR, "RESULT_STREAM_ERROR"},
        {qeZlib::RESULT_DATA_ERROR, "RESULT_DATA_ERROR"},
        {qeZlib::RESULT_MEM_ERROR, "RESULT_MEM_ERROR"},
        {qeZlib::RESULT_BUF_ERROR, "RESULT_BUF_ERROR"},
        {qeZlib::RESULT_VERSION_ERROR, "RESULT_VERSION_ERROR"},
        {qeZlib::RESULT_UNKNOWN, "RESULT_UNKNOWN"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.m_Text, qeZlib::ResultToString(c.m_Result));
    // -7 lies just below zlib's lowest code, -6, and must fall back to the unknown text instead of
    // returning null.
    EXPECT_STREQ("RESULT_UNKNOWN", qeZlib::ResultToString((qeZlib::Result)-7));
}
