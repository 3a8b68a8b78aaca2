// Table blobs: the exact bytes of the writer, the size pass, every version the
// reader accepts (older versions written by tools/tableblob.py), and the
// writer's and the reader's errors.
#include "test_script.h"
#include "test_script_table_helpers.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <qesdk/script/script_msg.h>
#include <qesdk/script/script_table.h>
#include <qesdk/script/script_vmath.h>
#include <qetest/assert_death.h>

using namespace qeScriptTest;
using namespace qeScriptTableTest;

namespace
{
    class ScriptTableTest : public ScriptTest
    {
    protected:
        void SetUp() override
        {
            ScriptTest::SetUp();
            qeScript::InitializeVmath(L);
            qeScript::InitializeMsgModule(L);
            RegisterTableFunctions(L);
        }

        // The error a chunk raises, without the caller's position ("test:N: ")
        // in front and the traceback the log line adds behind.
        std::string ErrorOf(const std::string& source)
        {
            std::string body = RunError(source.c_str());
            size_t traceback = body.find("\nstack traceback:");
            if (traceback != std::string::npos)
                body.resize(traceback);
            if (body.compare(0, 5, "test:") == 0)
            {
                size_t end = body.find(": ", 5);
                if (end != std::string::npos && body.find_first_not_of("0123456789", 5) == end)
                    body.erase(0, end + 2);
            }
            return body;
        }

        // The blob the engine writes for a Lua expression.
        std::string Serialize(const std::string& expression)
        {
            ExpectRun(("blob = serialize(" + expression + ")").c_str());
            lua_getglobal(L, "blob");
            std::string blob = lua_isstring(L, -1) ? std::string(lua_tostring(L, -1), lua_objlen(L, -1)) : std::string();
            lua_pop(L, 1);
            return blob;
        }

        void SetGlobalBlob(const std::string& blob)
        {
            lua_pushlstring(L, blob.data(), blob.size());
            lua_setglobal(L, "blob");
        }

        // The reader's error for bytes, formatted pointers resolved against
        // the address the bytes were read from.
        std::string ReadError(const std::string& bytes, uintptr_t* out_address = 0)
        {
            return ReadBlob(L, bytes, false, out_address);
        }
    };

    std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
    std::string Format(const char* format, ...)
    {
        char text[4096];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        return text;
    }

    // A blob of depth nested tables, each the only value of the one above.
    std::string NestedBlob(uint32_t depth)
    {
        std::string bytes = Header(4);
        for (uint32_t i = 1; i < depth; ++i)
        {
            AppendU32(&bytes, 1);
            bytes += (char)LUA_TNUMBER;
            bytes += (char)LUA_TTABLE;
            AppendU32(&bytes, 1);
        }
        AppendU32(&bytes, 0);
        return bytes;
    }
}

TEST_F(ScriptTableTest, WritesTheDocumentedBytes)
{
    struct Case
    {
        const char* m_Table;
        const char* m_Hex;
    };
    const Case cases[] = {
        // header (magic, version 4), count 0
        {"{}", "48445442 04000000 00000000"},
        // count 1, tags 3 and 1, key 1, value byte 1: 19 bytes
        {"{true}", "48445442 04000000 01000000 0301 01000000 01"},
        // tags at 12, key length at 14, "a" at 18, one padding byte at 19, binary64 at 20
        {"{a = 1.5}", "48445442 04000000 01000000 0403 01000000 61 00 000000000000f83f"},
        // a negative key is its magnitude behind tag 64; 2.5 is truncated to 2
        {"{[-2.5] = false}", "48445442 04000000 01000000 4001 02000000 00"},
        // subtype at 18, one padding byte, then x, y, z
        {"{vmath.vector3(1, 2, 3)}", "48445442 04000000 01000000 0307 01000000 00 00 0000803f 00000040 00004040"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(FromHex(c.m_Hex)), Hex(Serialize(c.m_Table))) << c.m_Table;

    // A hash key raises the version to 5; it is stored unaligned after the tags.
    std::string expected = Header(5);
    AppendU32(&expected, 1);
    expected += (char)qeScript::TABLE_KEY_HASH;
    expected += (char)LUA_TBOOLEAN;
    AppendU64(&expected, qeHashString64("key"));
    expected += (char)1;
    EXPECT_EQ(Hex(expected), Hex(Serialize("{[hash('key')] = true}")));
}

TEST_F(ScriptTableTest, MatchesTheIndependentWriter)
{
    // Tables whose walk order is fixed (array parts and single keys).
    char hash_json[64];
    snprintf(hash_json, sizeof(hash_json), "%llu", (unsigned long long)qeHashString64("h"));
    char url_json[256];
    snprintf(url_json, sizeof(url_json), "[%llu, 0, %llu, %llu]", (unsigned long long)qeHashString64("s"),
             (unsigned long long)qeHashString64("/p"), (unsigned long long)qeHashString64("f"));
    struct Case
    {
        std::string m_Table;
        std::string m_Json;
    };
    const Case cases[] = {
        // Padding is counted from the blob start, not from the nested record.
        {"{x = {1.5}}", "[[\"x\", [[1, 1.5]]]]"},
        {"{'ab', 0.25, false, 'c\\0d'}", "[[1, \"ab\"], [2, 0.25], [3, false], [4, \"c\\u0000d\"]]"},
        {"{{{}}, -1, vmath.quat(1, 2, 3, 4), vmath.vector4(5, 6, 7, 8)}",
         "[[1, [[1, []]]], [2, -1], [3, {\"quat\": [1, 2, 3, 4]}], [4, {\"vector4\": [5, 6, 7, 8]}]]"},
        {"{hash('h'), msg.url('s:/p#f'), vmath.matrix4()}",
         std::string("[[1, {\"hash\": ") + hash_json + "}], [2, {\"url\": " + url_json +
             "}], [3, {\"matrix4\": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]}]]"},
        {"{[-3] = {[4294967295] = 'max'}}", "[[-3, [[4294967295, \"max\"]]]]"},
        {"{[hash('h')] = {true}}", std::string("[[{\"hash\": ") + hash_json + "}, [[1, true]]]]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(ToolBlob(c.m_Json)), Hex(Serialize(c.m_Table))) << c.m_Table;
}

TEST_F(ScriptTableTest, VersionIsFiveExactlyWhenAHashKeyIsPresent)
{
    struct Case
    {
        const char* m_Table;
        int         m_Version;
    };
    const Case cases[] = {
        {"{a = 1}", 4},
        {"{a = hash('x')}", 4},
        {"{[hash('x')] = 1}", 5},
        {"{a = {b = {[hash('x')] = true}}}", 5},
    };
    for (const Case& c : cases)
    {
        std::string blob = Serialize(c.m_Table);
        ASSERT_GE(blob.size(), 8u);
        uint32_t version;
        memcpy(&version, blob.data() + 4, 4);
        EXPECT_EQ((uint32_t)c.m_Version, version) << c.m_Table;
    }
}

TEST_F(ScriptTableTest, RoundTripsEveryKeyAndValueType)
{
    ExpectRun(
        "local inner = {deep = {deeper = {42, 'x'}}}\n"
        "local t = {\n"
        "    1, 2.5, 'three', true, false,\n"
        "    [-7] = 'negative', [10.5] = 'fraction', [-2.5] = 'negative fraction',\n"
        "    [4294967295] = 'largest key', [0] = 'zero',\n"
        "    text = 'with\\0zero', empty = '',\n"
        "    [hash('hash key')] = hash('hash value'),\n"
        "    v3 = vmath.vector3(1, -2, 3.5), v4 = vmath.vector4(1, 2, 3, 4),\n"
        "    q = vmath.quat(0.5, 0.5, 0.5, 0.5), m = vmath.matrix4_translation(vmath.vector3(1, 2, 3)),\n"
        "    u = msg.url('socket:/path#fragment'),\n"
        "    nested = inner, again = inner,\n"
        "    big = 1e300, tiny = -1e-300,\n"
        "}\n"
        "local r, record_size = deserialize(serialize(t))\n"
        "assert(record_size == #serialize(t) - 8, 'record size')\n"
        "assert(r[1] == 1 and r[2] == 2.5 and r[3] == 'three' and r[4] == true and r[5] == false, 'array')\n"
        "assert(r[-7] == 'negative' and r[10] == 'fraction' and r[10.5] == nil and r[-2] == 'negative fraction', 'number keys')\n"
        "assert(r[4294967295] == 'largest key' and r[0] == 'zero', 'key bounds')\n"
        "assert(r.text == 'with\\0zero' and #r.text == 9 and r.empty == '', 'strings')\n"
        "assert(r[hash('hash key')] == hash('hash value'), 'hash key and value')\n"
        "assert(r.v3 == vmath.vector3(1, -2, 3.5) and r.v4 == vmath.vector4(1, 2, 3, 4), 'vectors')\n"
        "assert(r.q == vmath.quat(0.5, 0.5, 0.5, 0.5) and r.m == t.m, 'quat and matrix')\n"
        "assert(r.u == msg.url('socket:/path#fragment'), 'url')\n"
        "assert(r.nested.deep.deeper[1] == 42 and r.nested.deep.deeper[2] == 'x', 'nested')\n"
        "assert(r.again.deep.deeper[1] == 42 and r.again ~= r.nested, 'a table referenced twice comes back twice')\n"
        "assert(r.big == 1e300 and r.tiny == -1e-300, 'doubles')\n"
        "local n = 0 for _ in pairs(r) do n = n + 1 end\n"
        "assert(n == 22, 'entry count ' .. n)\n");
}

TEST_F(ScriptTableTest, ErrorsOfTheSizePassAndTheWriter)
{
    // Raised alike by the size pass and by the writer.
    struct Case
    {
        const char* m_Setup;
        const char* m_Error;
    };
    const Case both[] = {
        {"local t = {} t.self = t", "Save table is recursive!"},
        {"local t = {a = {b = {}}} t.a.b.c = t.a", "Save table is recursive!"},
        {"local t = {f = print}", "unsupported value type in table: function"},
        {"local t = {co = coroutine.create(print)}", "unsupported value type in table: thread"},
        {"local t = {v = vmath.vector({1, 2})}", "unsupported value type in table: userdata"},
        {"local t = {[true] = 1}", "keys in table must be of type number, string or hash (found boolean)"},
        {"local t = {[vmath.vector3()] = 1}", "keys in table must be of type number, string or hash (found userdata)"},
        {"local t = {[5000000000] = 1}", "index out of bounds, max is 4294967295"},
        {"local t = {[-5000000000] = 1}", "index out of bounds, max is 4294967295"},
    };
    for (const Case& c : both)
    {
        EXPECT_EQ(c.m_Error, ErrorOf(std::string(c.m_Setup) + " size_of(t)")) << c.m_Setup;
        EXPECT_EQ(c.m_Error, ErrorOf(std::string(c.m_Setup) + " serialize_into(t, 65536)")) << c.m_Setup;
    }

    // The writer's own space checks; "%d bytes" is the space the failing table was given.
    std::string long_key(2040, 'k');
    std::string long_text(2030, 'x');
    struct SpaceCase
    {
        std::string m_Setup;
        uint32_t    m_BufferSize;
        std::string m_Error;
    };
    const SpaceCase space[] = {
        {"local t = {}", 8, "buffer (8 bytes) too small for header (8 bytes)"},
        {"local t = {}", 11, "table too large"},
        {"local t = {true}", 13, "buffer (5 bytes) too small for table, exceeded at key for element #1"},
        {"local t = {abc = true}", 16, "buffer (8 bytes) too small for table, exceeded at 'abc' for element #1"},
        {"local t = {true}", 18, "buffer (10 bytes) too small for table, exceeded at value (boolean) for element #1"},
        {"local t = {0.5}", 27, "buffer (19 bytes) too small for table, exceeded at value (number) for element #1"},
        {"local t = {vmath.vector3()}", 31, "buffer (23 bytes) too small for table, exceeded at value (userdata) for element #1"},
        {"local t = {[hash('k')] = true}", 21, "buffer (13 bytes) too small for table, exceeded at key (hash) for element #1"},
        {"local t = {1}", 17, "table too large"},
        // A 2048-byte message payload: entries of the root table are given 2040 bytes.
        {"local t = {['" + long_key + "'] = 1}", 2048,
         "buffer (2040 bytes) too small for table, exceeded at '" + long_key + "' for element #1"},
        {"local t = {} for i = 1, 291 do t[i] = true end", 2048,
         "buffer (2040 bytes) too small for table, exceeded at value (boolean) for element #291"},
        {"local t = {} for i = 1, 128 do t[i] = i * 0.5 end", 2048, "table too large"},
        // A nested table reports the space that remained when it began.
        {"local t = {a = {'" + long_text + "'}}", 2048,
         "buffer (2029 bytes) too small for table, exceeded at '" + long_text + "' for element #1"},
    };
    for (const SpaceCase& c : space)
    {
        EXPECT_EQ(c.m_Error, ErrorOf(c.m_Setup + " serialize_into(t, " + std::to_string(c.m_BufferSize) + ")"))
            << c.m_Setup << " into " << c.m_BufferSize;
    }
    // Exactly the size of the blob is enough (what the size pass is for).
    ExpectRun("local t = {} for i = 1, 127 do t[i] = i * 0.5 end\n"
              "assert(size_of(t) == 2044 and #serialize_into(t, 2044) == 2044)\n"
              "local b = {} for i = 1, 290 do b[i] = true end\n"
              "assert(#serialize_into(b, 2048) == 2042)\n");

    EXPECT_NE(std::string::npos, ErrorOf("serialize(5)").find("table expected, got number"));
}

TEST_F(ScriptTableTest, WriterBufferMustBeAligned)
{
    lua_newtable(L);
    alignas(16) char buffer[64];
    QE_EXPECT_ASSERT(qeScript::CheckTable(L, buffer + 4, 60, -1), "(intptr_t)buffer % 16 == 0");
    lua_pop(L, 1);
}

TEST_F(ScriptTableTest, ReadsEveryVersion)
{
    char hashes[512];
    snprintf(hashes, sizeof(hashes),
             "[\"h\", {\"hash\": %llu}], [\"u\", {\"url\": [%llu, 0, %llu, %llu]}], [{\"hash\": %llu}, \"hash key\"]",
             (unsigned long long)qeHashString64("hash value"), (unsigned long long)qeHashString64("socket"),
             (unsigned long long)qeHashString64("/path"), (unsigned long long)qeHashString64("fragment"),
             (unsigned long long)qeHashString64("key"));
    // Multi-byte LEB128 keys (300, 100000), strings at odd offsets, every userdata subtype.
    std::string common = std::string("[1, true], [2, 2.5], [3, \"three\"], [300, \"three hundred\"], [100000, 0.125],"
                                     "[\"str\", \"value\"], [\"nested\", [[\"x\", 1.25], [7, false], [\"deeper\", [[1, \"d\"]]]]],"
                                     "[\"v3\", {\"vector3\": [1, 2, 3]}], [\"v4\", {\"vector4\": [1, 2, 3, 4]}],"
                                     "[\"q\", {\"quat\": [0, 0, 0, 1]}],"
                                     "[\"m\", {\"matrix4\": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1]}], ") + hashes;
    const char* check =
        "local r = deserialize(blob)\n"
        "assert(r[1] == true and r[2] == 2.5 and r[3] == 'three', 'array')\n"
        "assert(r[300] == 'three hundred' and r[100000] == 0.125, 'long keys')\n"
        "assert(r.str == 'value', 'string')\n"
        "assert(r.nested.x == 1.25 and r.nested[7] == false and r.nested.deeper[1] == 'd', 'nested')\n"
        "assert(r.v3 == vmath.vector3(1, 2, 3) and r.v4 == vmath.vector4(1, 2, 3, 4), 'vectors')\n"
        "assert(r.q == vmath.quat(0, 0, 0, 1), 'quat')\n"
        "assert(r.m == vmath.matrix4_translation(vmath.vector3(5, 6, 7)), 'matrix')\n"
        "assert(r.h == hash('hash value') and r[hash('key')] == 'hash key', 'hashes')\n"
        "assert(r.u == msg.url('socket:/path#fragment'), 'url')\n";
    for (int version = 1; version <= 5; ++version)
    {
        // Negative keys exist from version 3 on.
        std::string json = "[" + common + (version >= 3 ? ", [-5, \"negative\"]" : "") + "]";
        SetGlobalBlob(ToolBlob(json, version));
        ExpectRun(check);
        if (version >= 3)
            ExpectRun("assert(deserialize(blob)[-5] == 'negative')");
    }
    // Zero bytes inside length-prefixed strings survive.
    SetGlobalBlob(ToolBlob("[[\"k\\u0000ey\", \"v\\u0000alue\"]]", 2));
    ExpectRun("assert(deserialize(blob)['k\\0ey'] == 'v\\0alue')");
}

TEST_F(ScriptTableTest, RejectsBadHeaders)
{
    struct Case
    {
        std::string m_Bytes;
        const char* m_Error;
    };
    std::string bad_magic = Header(4);
    bad_magic[0] = 'X';
    const Case cases[] = {
        {std::string(7, '\0'), "Not enough data to read table header (buffer size: 7, header size: 8)"},
        {std::string(), "Not enough data to read table header (buffer size: 0, header size: 8)"},
        {bad_magic + std::string(4, '\0'), "Unsupported serialized table data: version = 0x0 (current = 0x5)"},
        {Header(0) + std::string(4, '\0'), "Unsupported serialized table data: version = 0x0 (current = 0x5)"},
        {Header(6) + std::string(4, '\0'), "Unsupported serialized table data: version = 0x6 (current = 0x5)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.m_Error, ReadError(c.m_Bytes)) << Hex(c.m_Bytes);
}

TEST_F(ScriptTableTest, EveryTruncationIsReportedWithoutReadingPastTheEnd)
{
    std::string current = Serialize("{1, 'two', {3, {x = 4.5}}, v = vmath.vector3(1, 2, 3), m = vmath.matrix4(),"
                                    " u = msg.url('a:/b#c'), [hash('k')] = hash('v'), q = vmath.quat(), w = vmath.vector4(), b = true}");
    std::string old = ToolBlob("[[1, \"two\"], [300, [[1, 0.5], [\"k\", true]]], [\"v\", {\"vector3\": [1, 2, 3]}]]", 1);
    for (const std::string* blob : {&current, &old})
    {
        ASSERT_GT(blob->size(), 8u);
        EXPECT_EQ("", ReadError(*blob));
        for (size_t size = 8; size < blob->size(); ++size)
        {
            std::string error = ReadError(blob->substr(0, size));
            EXPECT_EQ(0u, error.find("Reading outside of buffer")) << size << ": " << error;
        }
    }
}

TEST_F(ScriptTableTest, MalformedBlobs)
{
    struct Case
    {
        std::string m_Bytes;
        const char* m_Error;
    };
    std::string one = Header(4);
    AppendU32(&one, 1);

    std::string unknown_key = one + "\x09\x01";
    std::string negative_key_v1 = Header(1);
    AppendU16(&negative_key_v1, 1);
    negative_key_v1 += "\x40\x01";
    AppendU32(&negative_key_v1, 1);
    std::string long_number = Header(2);
    AppendU16(&long_number, 1);
    long_number += std::string("\x03\x01\xff\xff\xff\xff\xff\x01\x01", 9);
    std::string bad_value = one + "\x03\x06";
    AppendU32(&bad_value, 1);
    bad_value += std::string("abc\0def", 7);
    std::string no_type_value = one + "\x03\xc8";
    AppendU32(&no_type_value, 1);
    no_type_value += "tail";
    std::string bad_subtype = one + "\x03\x07";
    AppendU32(&bad_subtype, 1);
    bad_subtype += std::string("\x09\x00xyz\0", 6);

    const Case cases[] = {
        {unknown_key, "Unknown key type 9"},
        {negative_key_v1, "Unknown key type 64"},
        {long_number, "Invalid number encoding"},
        {bad_value, "Table contains invalid value type (function) at element #0: abc"},
        {no_type_value, "Table contains invalid value type (unknown) at element #0: tail"},
        {bad_subtype, "Table contains invalid UserData subtype (9) at element #0: xyz"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.m_Error, ReadError(c.m_Bytes)) << Hex(c.m_Bytes);
}

TEST_F(ScriptTableTest, OutOfBufferMessagesNameTheFieldAndTheTrail)
{
    // {a = vector3} cut inside the vector's data: the trail reads {1|KSVUV3.
    std::string vector = Serialize("{a = vmath.vector3(1, 2, 3)}");
    ASSERT_EQ(32u, vector.size());
    std::string cut = vector.substr(0, 30);
    uintptr_t address = 0;
    std::string error = ReadError(cut, &address);
    uintptr_t blob = address;
    EXPECT_EQ(Format("Reading outside of buffer after udata vec3 element #0 (depth: #0) [BufStart: %p, Cursor: %p, End: %p, BufSize: %u, Bytes OOB: %d].\n'{1|KSVUV3'",
                     (const void*)(blob + 8), (const void*)(blob + 32), (const void*)(blob + 30), 22u, -2),
              error);

    // The count field of a version 4 record cut short.
    std::string short_count = Header(4) + std::string("\x01\x00", 2);
    error = ReadError(short_count, &address);
    blob = address;
    EXPECT_EQ(Format("Reading outside of buffer at before element [BufStart: %p, Cursor: %p, End: %p, BufSize: %zu, Bytes OOB: %d].\n''",
                     (const void*)(blob + 8), (const void*)(blob + 12), (const void*)(blob + 10), (size_t)2, -2),
              error);

    // A string length of 4294967295: length plus 4 does not wrap.
    std::string huge = Header(4);
    AppendU32(&huge, 1);
    huge += "\x04\x01";
    AppendU32(&huge, 0xFFFFFFFFu);
    huge += "abc";
    error = ReadError(huge, &address);
    blob = address;
    EXPECT_EQ(Format("Reading outside of buffer at element #0 (string) [value_len=4294967295]: wanted to read: 4294967299 bytes left: 7 [BufStart: %p, BufSize: %zu]\n'{1|KS'",
                     (const void*)(blob + 8), (size_t)13),
              error);

    // A zero-terminated (version 1) string without its zero byte.
    std::string unterminated = Header(1);
    AppendU16(&unterminated, 1);
    unterminated += "\x04\x01";
    unterminated += "abc";
    error = ReadError(unterminated, &address);
    blob = address;
    EXPECT_EQ(Format("Reading outside of buffer at element #0 (string): wanted to read: 4 bytes left: 3 [BufStart: %p, BufSize: %zu]\n'{1|KS'",
                     (const void*)(blob + 8), (size_t)7),
              error);

    // A count far beyond what the bytes can hold fails at the first missing
    // entry (and reserves no room for the entries that are not there).
    std::string boastful = Header(4);
    AppendU32(&boastful, 0xFFFFFFFFu);
    boastful += "\x03\x01";
    AppendU32(&boastful, 1);
    boastful += '\x01';
    error = ReadError(boastful);
    EXPECT_EQ(0u, error.find("Reading outside of buffer after key-value tags element #1 (depth: #0)")) << error;

    // Only the last 128 trail characters are shown, oldest first.
    std::string many = Header(4);
    AppendU32(&many, 101);
    for (int i = 0; i < 100; ++i)
    {
        many += "\x03\x01";
        AppendU32(&many, (uint32_t)i + 1);
        many += '\x01';
    }
    error = ReadError(many);
    std::string trail;
    for (int i = 0; i < 32; ++i)
        trail += "KNVB";
    EXPECT_EQ(0u, error.find("Reading outside of buffer after key-value tags element #100 (depth: #0)")) << error;
    EXPECT_EQ("\n'" + trail + "'", error.substr(error.find('\n'))) << error;
}

TEST_F(ScriptTableTest, NestingDepthIsLimited)
{
    using qeScript::TABLE_MAX_DEPTH;
    // The deepest blob accepted: the root and TABLE_MAX_DEPTH - 1 nested tables.
    EXPECT_EQ("", ReadError(NestedBlob(TABLE_MAX_DEPTH)));
    for (uint32_t depth : {TABLE_MAX_DEPTH + 1, 200000u})
    {
        std::string error = ReadError(NestedBlob(depth));
        std::string expected = Format("Table nested too deeply at element #0 (depth: #%u, max depth is %u).\n'", TABLE_MAX_DEPTH, TABLE_MAX_DEPTH);
        EXPECT_EQ(0u, error.find(expected)) << error.substr(0, 200);
    }

    // The writer keeps to the same limit, so what it writes can be read.
    char source[512];
    snprintf(source, sizeof(source),
             "local function chain(n) local t = {} for i = 2, n do t = {t} end return t end\n"
             "local r = deserialize(serialize(chain(%u)))\n"
             "for i = 2, %u do r = r[1] end\n"
             "assert(next(r) == nil)\n",
             TABLE_MAX_DEPTH, TABLE_MAX_DEPTH);
    ExpectRun(source);
    snprintf(source, sizeof(source),
             "local t = {} for i = 2, %u do t = {t} end\n"
             "serialize(t)\n",
             TABLE_MAX_DEPTH + 1);
    EXPECT_EQ(Format("Save table is nested too deeply (max depth is %u)", TABLE_MAX_DEPTH), ErrorOf(source));
}

TEST_F(ScriptTableTest, UserdataDescriptorCutShortIsReportedAtThePaddedPosition)
{
    // A string key of n bytes puts the subtype byte at offset 18 + n; the data
    // would start at the next multiple of 4 after it. Whether the subtype byte
    // itself or only its padding is missing, the cursor is that position.
    for (uint32_t n = 0; n < 4; ++n)
    {
        for (bool with_subtype : {false, true})
        {
            std::string bytes = Header(4);
            AppendU32(&bytes, 1);
            bytes += "\x04\x07";
            AppendU32(&bytes, n);
            bytes += std::string(n, 'k');
            if (with_subtype)
                bytes += '\x00';
            uint32_t padded = (18 + n + 1 + 3) & ~3u;
            if (with_subtype && padded == bytes.size())
                continue;   // nothing missing: the vector's data is what is cut
            uintptr_t address = 0;
            std::string error = ReadError(bytes, &address);
            uintptr_t blob = address;   // freed by now: only the address is compared
            EXPECT_EQ(Format("Reading outside of buffer after descriptor for udata element #0 (depth: #0) [BufStart: %p, Cursor: %p, End: %p, BufSize: %u, Bytes OOB: %d].\n'{1|KSVU'",
                             (const void*)(blob + 8), (const void*)(blob + padded), (const void*)(blob + bytes.size()),
                             (uint32_t)bytes.size() - 8, (int)bytes.size() - (int)padded),
                      error)
                << "key length " << n << (with_subtype ? ", subtype present" : ", subtype missing");
        }
    }
}

namespace
{
    // A Lua heap that counts its bytes and refuses to grow past a limit.
    struct CountingHeap
    {
        size_t m_InUse;
        size_t m_Peak;
        size_t m_Limit;
    };

    void* CountingAllocator(void* user_data, void* block, size_t old_size, size_t new_size)
    {
        CountingHeap* heap = (CountingHeap*)user_data;
        size_t old_bytes = block ? old_size : 0;
        if (new_size == 0)
        {
            free(block);
            heap->m_InUse -= old_bytes;
            return 0;
        }
        if (new_size > old_bytes && heap->m_InUse - old_bytes + new_size > heap->m_Limit)
            return 0;
        void* result = realloc(block, new_size);
        if (result == 0)
            return 0;
        heap->m_InUse = heap->m_InUse - old_bytes + new_size;
        if (heap->m_InUse > heap->m_Peak)
            heap->m_Peak = heap->m_InUse;
        return result;
    }
}

TEST_F(ScriptTableTest, EntryCountsOfNestedTablesDoNotReserveMemoryForTheSameBytesAgain)
{
    // 999 nested tables, each claiming 4294967295 entries and holding one
    // table, then zero bytes up to half a megabyte. The innermost table meets
    // an unknown key tag; until then no table may reserve room for entries the
    // blob cannot hold, counted once for the whole blob, not once per level.
    const uint32_t blob_size = 512u * 1024u;
    struct Case
    {
        const char* m_Name;
        std::string m_Key;   // key tag and data of each nesting entry
    };
    std::string number_key = "\x03";
    AppendU32(&number_key, 1);   // key 1: array room
    std::string string_key = "\x04";
    AppendU32(&string_key, 1);
    string_key += 'k';           // key "k": hash room
    const Case cases[] = {{"array-like", number_key}, {"hash-like", string_key}};
    for (const Case& c : cases)
    {
        std::string bytes = Header(4);
        for (uint32_t level = 1; level < qeScript::TABLE_MAX_DEPTH; ++level)
        {
            AppendU32(&bytes, 0xFFFFFFFFu);
            bytes += c.m_Key[0];
            bytes += (char)LUA_TTABLE;
            bytes += c.m_Key.substr(1);
        }
        AppendU32(&bytes, 0xFFFFFFFFu);
        ASSERT_LT(bytes.size(), blob_size);
        bytes.resize(blob_size, '\0');

        CountingHeap heap = {0, 0, 256u << 20};
        lua_State* state = lua_newstate(CountingAllocator, &heap);
        ASSERT_NE(nullptr, state);
        size_t base = heap.m_InUse;
        std::string error = ReadBlob(state, bytes);
        size_t peak = heap.m_Peak - base;
        lua_close(state);
        EXPECT_EQ(0u, error.find("Unknown key type 0")) << c.m_Name << ": " << error.substr(0, 200);
        // The whole blob's worth of hinted slots, once, plus the 999 tables.
        EXPECT_LT(peak, (size_t)blob_size * 8) << c.m_Name;
    }
}
