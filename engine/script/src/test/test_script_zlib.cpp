/*
 * Exercises the zlib functions that scripts see, mostly by running Lua snippets in the state L of
 * the shared fixture. Snippets that must succeed carry their own Lua asserts and go through
 * ExpectRun, while failing ones go through RunError, which hands back the message for comparison.
 * Setup opens zlib, socket and bit and defines the Lua helper unhex, which the byte fixtures rely
 * on. The last test leaves Lua aside and appends to a ZlibOutput directly, watching how its
 * capacity grows.
 */
#include "test_script.h"

#include <string>

#include <qesdk/script/script_zlib.h>
#include "script/script_zlib_private.h"
#include "ylib/zlib.h"

using namespace qeScriptTest;

namespace
{
    class ScriptZlibTest : public ScriptTest
    {
    protected:
        void SetUp() override
        {
            // Goes first because the calls below need the L that the base fixture provides.
            ScriptTest::SetUp();
            qeScript::InitializeZlib(L);
            qeScript::InitializeLuaSocket(L);
            qeScript::InitializeBitOp(L);
            // Hexadecimal text to bytes, for fixtures.
            ExpectRun(
                "function unhex(h) return (h:gsub('%x%x', function(x) return string.char(tonumber(x, 16)) end)) end\n");
        }
    };

    TEST_F(ScriptZlibTest, DeflateThenInflateGivesTheBytesBack)
    {
        // The zero bytes inside the third and fourth inputs would cut the data short if any step
        // measured it by a terminator instead of a length. A failing round trip reports i, the
        // position of the input in the list.
        ExpectRun(
            "local inputs = {\n"
            "    '',\n"
            "    'a',\n"
            "    'hello\\0world\\0',\n"
            "    string.rep('\\0', 1000),\n"
            "    string.rep('engine ', 20000),\n"   // 140 000 bytes: several growth steps
            "}\n"
            "local noise = {}\n"
            "local seed = 1\n"
            "for i = 1, 70000 do seed = (seed * 1103515245 + 12345) % 2147483648; noise[i] = string.char(seed % 256) end\n"
            "inputs[#inputs + 1] = table.concat(noise)\n"   // barely compressible: output beyond one step
            "for i, input in ipairs(inputs) do\n"
            "    local packed = zlib.deflate(input)\n"
            "    assert(type(packed) == 'string')\n"
            "    assert(zlib.inflate(packed) == input, i)\n"
            "end\n");
    }

    // The last four bytes are the Adler-32 checksum: 'x' is 120, so both running sums end at 1 +
    // 120 = 121, or 0x79, giving 00790079. The header test works out as 0x785e = 30814 = 31 * 994.
    // On a mismatch the assert message shows the bytes actually produced, in hexadecimal.
    TEST_F(ScriptZlibTest, DeflateWritesAZlibStreamAtLevel3)
    {
        // CMF 0x78 (deflate, 32 KiB window); FLG 0x5E: the "fast" level band
        // that levels 2 to 5 write, with a valid check value.
        ExpectRun(
            "local packed = zlib.deflate('x')\n"
            "assert(packed == unhex('785eab000000790079'), (packed:gsub('.', function(c) return string.format('%02x', c:byte()) end)))\n"
            "assert((packed:byte(1) * 256 + packed:byte(2)) % 31 == 0)\n");
    }

    TEST_F(ScriptZlibTest, InflateAcceptsAGzipMember)
    {
        // The same call reads a gzip header (1f8b) as well as a zlib one, with no argument to
        // choose between them. The trailing 0b000000 is the unpacked length, 11 bytes in
        // little-endian order.
        ExpectRun("assert(zlib.inflate(unhex('1f8b0800000000000203cb48cdc9c95748afca2ce00200397c63560b000000')) == 'hello gzip\\n')");
    }

    TEST_F(ScriptZlibTest, BadInputRaises)
    {
        struct Case
        {
            const char* m_Source;
            // Searched for as a substring, so a text ending in "(" accepts whatever code zlib
            // reports.
            const char* m_Error;
        };
        // Only the first row pins the code: -3 is zlib's data error, raised for a bad header. The
        // next three end too early: a cut zlib stream, the first 16 bytes of the gzip member used
        // above, and no bytes at all. The last two fail in the argument check, before any
        // inflating or deflating.
        const Case cases[] = {
            {"zlib.inflate('this is no compressed stream')", "Failed to inflate buffer (-3)"},
            {"zlib.inflate(zlib.deflate(string.rep('abc', 1000)):sub(1, 20))", "Failed to inflate buffer ("},
            {"zlib.inflate(unhex('1f8b0800000000000203cb48cdc9c957'))", "Failed to inflate buffer ("},
            {"zlib.inflate('')", "Failed to inflate buffer ("},
            {"zlib.inflate({})", "bad argument #1 to 'inflate' (string expected, got table)"},
            {"zlib.deflate()", "bad argument #1 to 'deflate' (string expected, got no value)"},
        };
        for (const Case& c : cases)
        {
            std::string error = RunError(c.m_Source);
            EXPECT_NE(std::string::npos, error.find(c.m_Error)) << c.m_Source << "\n" << error;
        }
    }

    TEST_F(ScriptZlibTest, SocketAndBitLibrariesAreOpen)
    {
        ExpectRun(
            "assert(type(socket) == 'table')\n"
            "assert(type(socket.gettime) == 'function' and type(socket.tcp) == 'function')\n"
            "assert(socket.gettime() > 0)\n"
            "assert(type(bit) == 'table')\n"
            "assert(bit.band(0xFF, 0x0F) == 15 and bit.bor(1, 2) == 3 and bit.lshift(1, 4) == 16)\n"
            "assert(bit.tohex(255) == '000000ff')\n");
    }

    // Output arrives in pieces of at most WRITER_PIECE_SIZE bytes. Growing the
    // buffer by a fixed step would copy everything written so far at every
    // step (quadratic in the output); it must grow geometrically instead.
    TEST(ScriptZlibOutputTest, OutputBufferGrowsGeometrically)
    {
        const uint32_t total = 16u << 20;
        std::string piece(qeZlib::WRITER_PIECE_SIZE, '\0');
        // The cast wraps at 256 and 7 is odd, so the pattern runs through all byte values before
        // repeating, and a misplaced copy is likely to show up in the offset checks below.
        for (size_t i = 0; i < piece.size(); ++i)
            piece[i] = (char)(i * 7 + 3);
        qeScript::ZlibOutput output;
        output.m_Data = (uint8_t*)malloc(qeScript::ZLIB_OUTPUT_STEP);
        output.m_Capacity = qeScript::ZLIB_OUTPUT_STEP;
        uint32_t growths = 0;
        for (uint32_t written = 0; written < total; written += (uint32_t)piece.size())
        {
            uint32_t capacity = output.m_Capacity;
            ASSERT_TRUE(qeScript::ZlibAppend(&output, piece.data(), (uint32_t)piece.size()));
            if (output.m_Capacity != capacity)
                ++growths;
        }
        // Exact equality also needs the piece size to divide 16 MiB, since the loop adds whole
        // pieces only.
        ASSERT_EQ(total, output.m_Size);
        // The bound leaves one growth to spare. Adding a fixed 32 KiB each time would take 511
        // growths to reach the same size.
        EXPECT_LE(growths, 10u);   // 32 KiB doubled nine times is 16 MiB
        // Probes the first byte, one in the middle and the last, which have been through different
        // numbers of reallocations.
        for (uint32_t offset : {0u, total / 3, total - 1})
            EXPECT_EQ((uint8_t)piece[offset % piece.size()], output.m_Data[offset]) << offset;

        // A piece larger than the doubled room is taken whole; an empty one changes nothing.
        qeScript::ZlibOutput small;
        std::string big(100000, 'x');
        ASSERT_TRUE(qeScript::ZlibAppend(&small, big.data(), (uint32_t)big.size()));
        ASSERT_TRUE(qeScript::ZlibAppend(&small, big.data(), 0));
        EXPECT_EQ(big.size(), small.m_Size);
        EXPECT_GE(small.m_Capacity, small.m_Size);
        EXPECT_EQ(big, std::string((const char*)small.m_Data, small.m_Size));
    }
}
