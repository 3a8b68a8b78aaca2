// The "buffer" Lua module through real scripts in a script context: creation
// and its errors, streams and their conversions, copies, metadata, the
// wrappers of buffer resources and stale handles.
#include <gtest/gtest.h>

#include <string>

#include <buffer_ydf.h>

#include <qesdk/gamesys/buffer.h>
#include <qesdk/gamesys/script_buffer.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/buffer.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/protoc.h>

#include "test_lua_run.h"

using namespace qeGameSystem;
using qeGameSystemTest::RunLua;

namespace
{
    // One script that must raise, paired with text its error has to contain. Matching is by
    // substring, so an entry can leave out the position prefix and any part of the message that
    // varies. Both members are borrowed pointers: when they come from std::string::c_str(), those
    // strings must outlive the table.
    struct ErrorCase
    {
        const char* m_Code;
        const char* m_Error;   // a part of the raised text
    };

    // Every test gets a buffer context, a script context and a resource factory of its own, built
    // in SetUp and taken apart in TearDown. TearDown also compares Lua reference counts, so a test
    // that leaves a stream in a global variable has to clear it or let the context's collection
    // reach it.
    class ScriptBufferTest : public ::testing::Test
    {
    protected:
        qeTest::TempDir      m_Dir{"qe_script_buffer"};
        qeScript::HContext   m_Script = 0;
        lua_State*           L = 0;
        qeResource::HFactory m_Factory = 0;
        int32_t              m_Refs = 0;

        // Reverse hashing is turned on first because later tests compare texts that show names
        // rather than numbers, such as hash("p") in tostring and "no stream named: r" in an error.
        // The factory has to exist before the module is registered, since its pointer is handed
        // over in the module context.
        void SetUp() override
        {
            qeHashEnableReverseHash(true);
            qeBuffer::NewContext();
            qeScript::ContextParams script_params = {};
            m_Script = qeScript::NewContext(script_params);
            qeScript::InitializeContext(m_Script);
            L = qeScript::GetLuaState(m_Script);
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // The factory is mounted on the temporary directory, so the resource path "/r.bufferc"
            // resolves to a file that a test has written as m_Dir / "r.bufferc".
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(nullptr, m_Factory);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "bufferc", 0, ResBufferPreload, ResBufferCreate, 0,
                                                                 ResBufferDestroy, ResBufferRecreate));
            ScriptModuleContext modules;
            modules.m_LuaState = L;
            modules.m_Factory = m_Factory;
            // Registration must leave the Lua stack as it found it. A leftover value would shift
            // the stack for whatever runs next on the same state.
            int top = lua_gettop(L);
            ScriptBufferRegister(modules);
            EXPECT_EQ(top, lua_gettop(L));
            // The baseline is taken after registration, so references the module itself may hold
            // are not mistaken for leaks in TearDown.
            m_Refs = qeScript::GetLuaRefCount();
        }

        // The order matters. Lua objects are collected while the buffer context and the factory
        // still exist, because finalizers of wrappers may release a resource and streams give back
        // their references. Only then do the script context, the factory and the buffer context
        // go. The null test covers a SetUp that stopped at the failed factory assertion.
        void TearDown() override
        {
            // Two passes are run because objects reached only through something finalized in the
            // first pass can become garbage in the second, as with a buffer held by a stream's
            // reference.
            RunLua(L, "collectgarbage() collectgarbage()");
            EXPECT_EQ(m_Refs, qeScript::GetLuaRefCount()) << "a stream kept its reference";
            qeScript::FinalizeContext(m_Script);
            qeScript::DeleteContext(m_Script);
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
            qeBuffer::DeleteContext();
            qeHashEnableReverseHash(false);
        }

        // Prelude and case are joined into one chunk, so locals declared in the prelude are
        // visible to the case, and every case starts with freshly created objects. A case that
        // raises nothing also fails: RunLua then returns an empty string, in which no fragment is
        // found.
        void ExpectErrors(const ErrorCase* cases, size_t count, const std::string& prelude = "")
        {
            for (size_t i = 0; i < count; ++i)
            {
                SCOPED_TRACE(cases[i].m_Code);
                std::string error = RunLua(L, prelude + cases[i].m_Code);
                EXPECT_NE(error.find(cases[i].m_Error), std::string::npos) << error;
            }
        }
    };

    // Kept as Lua source text rather than as a value, because the tests paste it into larger table
    // constructors, sometimes under odd keys.
    const char* const DECL_A = "{name = 'a', type = buffer.VALUE_TYPE_UINT8, count = 1}";

    TEST_F(ScriptBufferTest, CreateRefusesBadArguments)
    {
        const std::string a = DECL_A;
        // These strings own the text that the table below points into, so they must stay in scope
        // until ExpectErrors returns. The two arrays are paired by index: a script added in the
        // middle here needs its message at the same position there.
        const std::string cases_code[] = {
            "buffer.create(0, {" + a + "})",
            "buffer.create(-3, {" + a + "})",
            "buffer.create(1, {})",
            "buffer.create(1, 5)",
            "buffer.create(1, {{name = 'a', count = 2}})",
            "buffer.create(1, {{name = 'a', type = 0, count = 256}})",
            "buffer.create(1, {{name = 'a', type = 0, count = 0}})",
            "buffer.create(1, {5})",
            "buffer.create(1, {{name = 'a', type = 0, count = 1, size = 2}})",
            "buffer.create(1, {{name = 'a', type = 0, count = 1, [1] = 2}})",
            "buffer.create(1, {{type = 0, count = 1}})",
            "buffer.create(1, {{name = 'a', type = 12, count = 1}})",
        };
        // A declaration without a type is reported as type 9, one past the last valid value, which
        // is why that message asks about a nil value. A count of 0 and a count of 256 fail
        // differently from a bad type: they pass the table parsing and come back as a result code
        // from creating the buffer.
        const ErrorCase cases[] = {
            {cases_code[0].c_str(), "buffer.create: Number of elements must be positive: 0"},
            {cases_code[1].c_str(), "buffer.create: Number of elements must be positive: -3"},
            {cases_code[2].c_str(), "buffer.create: You must specify at least one stream declaration"},
            {cases_code[3].c_str(), "buffer.create: Second argument must be a table"},
            {cases_code[4].c_str(), "buffer.create: Invalid stream value type: 9. Must be between 0 and 8. Is it a nil value in the declaration?"},
            {cases_code[5].c_str(), "buffer.create: Failed creating buffer: RESULT_STREAM_SIZE_ERROR"},
            {cases_code[6].c_str(), "buffer.create: Failed creating buffer: RESULT_STREAM_SIZE_ERROR"},
            {cases_code[7].c_str(), "buffer.create: Expected table, got number"},
            {cases_code[8].c_str(), "buffer.create: Unknown index name: size"},
            {cases_code[9].c_str(), "buffer.create: Unknown index type: number - 1"},
            {cases_code[10].c_str(), "has no name"},
            {cases_code[11].c_str(), "buffer.create: Invalid stream value type: 12."},
        };
        ExpectErrors(cases, sizeof(cases) / sizeof(cases[0]));
    }

    // Tables are sized by their length but walked with lua_next: entries
    // past the length are refused before anything is written (ASan would
    // flag a write past the arrays sized from the length).
    TEST_F(ScriptBufferTest, EntriesBeyondTheLengthAreNeverWritten)
    {
        const std::string a = DECL_A;
        // A named key is not counted by the length operator: this table has length 1, yet lua_next
        // visits two entries. Writing both would run past an array sized for one.
        const std::string create_extra = "buffer.create(2, {" + a + ", extra = {name = 'b', type = 0, count = 1}})";
        // Either 7 or 9 may be visited first, as lua_next promises no order, so the expected text
        // stops right before the key.
        const std::string create_far = "buffer.create(2, {" + a + ", [7] = {name = 'b', type = 0, count = 1}, [9] = " + a + "})";
        const std::string create_half = "buffer.create(2, {" + a + ", [2.5] = " + a + "})";
        // The metadata table with keys 40 and 41 has the same freedom of order. Its expected text
        // ends in "unexpected key 4", which is a prefix of both. The remaining rows cover keys and
        // values of the wrong Lua type.
        const ErrorCase cases[] = {
            {create_extra.c_str(), "must be a sequence of 1 tables; unexpected key extra"},
            {create_far.c_str(), "must be a sequence of 1 tables; unexpected key "},
            {create_half.c_str(), "unexpected key 2.5"},
            {"buffer.set_metadata(b, 'm', {1, 2, x = 3}, buffer.VALUE_TYPE_UINT8)", "Metadata keys must be numbers, got string"},
            {"buffer.set_metadata(b, 'm', {1, 2, [40] = 3, [41] = 4}, buffer.VALUE_TYPE_FLOAT32)", "must be a sequence of 2 numbers; unexpected key 4"},
            {"buffer.set_metadata(b, 'm', {1, 'x'}, buffer.VALUE_TYPE_INT32)", "Metadata values must be numbers, got string"},
        };
        ExpectErrors(cases, sizeof(cases) / sizeof(cases[0]), "local b = buffer.create(1, {" + a + "}) ");
        EXPECT_EQ("", RunLua(L, "local b = buffer.create(1, {" + a + "})\n"
                                "local _, t = buffer.get_metadata(b, 'm')\n"
                                "assert(t == nil, 'a refused set_metadata stored nothing')"));
    }

    TEST_F(ScriptBufferTest, StreamsIndexAndConvertValues)
    {
        // A stream is indexed by value, not by element: 4 elements of 3 floats give indices 1 to
        // 12, so p[4] is the first component of the second element. The length of the buffer
        // itself is its element count, 4. Filling the second stream after the first and then
        // reading the first back shows that the strides keep them apart. Names work as strings and
        // as hashes.
        EXPECT_EQ("", RunLua(L, "local b = buffer.create(4, {{name = 'p', type = buffer.VALUE_TYPE_FLOAT32, count = 3},\n"
                                "                          {name = hash('c'), type = buffer.VALUE_TYPE_UINT8, count = 1}})\n"
                                "local p = buffer.get_stream(b, 'p')\n"
                                "assert(#p == 12 and #b == 4)\n"
                                "for i = 1, 12 do p[i] = i end\n"
                                "local c = buffer.get_stream(b, hash('c'))\n"
                                "for i = 1, 4 do c[i] = 100 + i end\n"
                                "assert(p[12] == 12 and p[4] == 4 and c[4] == 104, 'interleaved streams keep their values')\n"
                                "assert(tostring(p) == 'buffer.bufferstream({ hash(\"p\"), buffer.VALUE_TYPE_FLOAT32, 3 })', tostring(p))"));

        struct Case
        {
            const char* m_Type;
            const char* m_Write;
            const char* m_Read;
        };
        // Both expressions are pasted into Lua. Integers wrap to the width of the type (300 - 256
        // = 44, 65537 - 65536 = 1) and fractions are cut towards zero (-1.9 gives -1). 2^63 + 2^12
        // lies above the signed 64-bit range but is exact in a double. Where the expected value is
        // "s[1]", the result is only compared with itself, so the stored number is left open.
        const Case cases[] = {
            {"VALUE_TYPE_UINT8", "300", "44"},
            {"VALUE_TYPE_UINT8", "-1", "255"},
            {"VALUE_TYPE_INT8", "-1", "-1"},
            {"VALUE_TYPE_INT16", "-1.9", "-1"},
            {"VALUE_TYPE_UINT16", "65537", "1"},
            {"VALUE_TYPE_UINT32", "4294967297", "1"},
            {"VALUE_TYPE_INT32", "-7.5", "-7"},
            {"VALUE_TYPE_UINT64", "2^63 + 2^12", "2^63 + 2^12"},
            {"VALUE_TYPE_INT64", "-2^40", "-2^40"},
            {"VALUE_TYPE_FLOAT32", "2.5", "2.5"},
            // Outside every integer's range, and NaN: stored without fault.
            {"VALUE_TYPE_INT32", "1e20", "s[1]"},
            {"VALUE_TYPE_UINT64", "1e30", "s[1]"},
            {"VALUE_TYPE_INT8", "0/0", "0"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.m_Type) + " = " + c.m_Write);
            // The buffer is never given a name here; after the first line the script reaches it
            // only through the stream.
            EXPECT_EQ("", RunLua(L, std::string("local s = buffer.get_stream(buffer.create(1, {{name = 'v', type = buffer.") + c.m_Type +
                                        ", count = 1}}), 'v')\n"
                                        "s[1] = " + c.m_Write + "\n"
                                        "assert(s[1] == " + c.m_Read + ", tostring(s[1]))"));
        }

        // With 4 elements of 3 values, 1 and 12 are the outermost valid indices, so 0 and 13 test
        // both edges. The infinite, NaN and 2^63 indices are there because converting them to an
        // integer first could land on a valid slot or be undefined. The last row passes a number
        // where the source stream belongs.
        const ErrorCase errors[] = {
            {"local x = s[13]", "buffer.bufferstream only has valid indices between 1 and 12."},
            {"local x = s[0]", "buffer.bufferstream only has valid indices between 1 and 12."},
            {"s[-1] = 1", "buffer.bufferstream only has valid indices between 1 and 12."},
            // Indices no integer holds: refused the same way, never wrapped.
            {"local x = s[0/0]", "buffer.bufferstream only has valid indices between 1 and 12."},
            {"s[2^63] = 1", "buffer.bufferstream only has valid indices between 1 and 12."},
            {"local x = s[-1/0]", "buffer.bufferstream only has valid indices between 1 and 12."},
            {"s[1] = 'x'", "number expected"},
            {"buffer.get_stream(b, 'missing')", "Failed to get stream type: RESULT_STREAM_MISSING"},
            {"buffer.get_stream(5, 'p')", "buffer expected"},
            {"local x = buffer.get_stream(buffer.create(1, {{name = 'e', type = 0, count = 1}}), 'e') buffer.copy_stream(x, 0, 7, 0, 0)",
             "bufferstream expected"},
        };
        ExpectErrors(errors, sizeof(errors) / sizeof(errors[0]),
                     "local b = buffer.create(4, {{name = 'p', type = buffer.VALUE_TYPE_FLOAT32, count = 3}}) local s = buffer.get_stream(b, 'p') ");
    }

    // Stream writes bump the data version shown by tostring; copies and
    // metadata do not.
    TEST_F(ScriptBufferTest, DataVersionsAndText)
    {
        // The version starts at 0 and a single indexed write takes it to 1. It is still 1 after
        // copy_stream, copy_buffer and set_metadata. The tail of the text is compared with sub
        // instead of find, because its braces and brackets would need escaping in a pattern. Three
        // 4-byte floats make 12 bytes per element, hence 4 * 12 bytes in all.
        EXPECT_EQ("", RunLua(L, "local b = buffer.create(4, {{name = 'position', type = buffer.VALUE_TYPE_FLOAT32, count = 3}})\n"
                                "local s = buffer.get_stream(b, 'position')\n"
                                "local text = tostring(b)\n"
                                "assert(text:find('^buffer.buffer%(count = 4, version = 0, handle = %d+, '), text)\n"
                                "assert(text:sub(-#'{ hash(\"position\"), buffer.VALUE_TYPE_FLOAT32, 3 })') == "
                                "'{ hash(\"position\"), buffer.VALUE_TYPE_FLOAT32, 3 })', text)\n"
                                "s[1] = 5\n"
                                "assert(tostring(b):find('version = 1,'), tostring(b))\n"
                                "buffer.copy_stream(s, 3, s, 0, 3)\n"
                                "buffer.copy_buffer(b, 1, b, 0, 1)\n"
                                "buffer.set_metadata(b, 'm', {1}, buffer.VALUE_TYPE_UINT8)\n"
                                "assert(tostring(b):find('version = 1,'), tostring(b))\n"
                                "assert(#buffer.get_bytes(b) == 4 * 12)"));
        // Two streams: a separator after every stream but the last.
        EXPECT_EQ("", RunLua(L, "local b = buffer.create(1, {{name = 'x', type = 0, count = 1}, {name = 'y', type = 8, count = 2}})\n"
                                "local t = tostring(b)\n"
                                "assert(t:find('{ hash(\"x\"), buffer.VALUE_TYPE_UINT8, 1 }, { hash(\"y\"), buffer.VALUE_TYPE_FLOAT32, 2 })', 1, true), t)"));
    }

    TEST_F(ScriptBufferTest, CopyStreamAndCopyBuffer)
    {
        // Offsets are zero-based, while indexing is one-based. copy_stream counts values: offset 2
        // and count 3 read ap[3] to ap[5] and, written at offset 1, land in bp[2] to bp[4].
        // copy_buffer counts whole elements: two elements from offset 1 to offset 2 carry ap[3..6]
        // into bp[5..8] and aq[2..3] into bq[3..4]. In the overlapping copy a plain block move
        // would leave 1, 2, 3, 4 instead of 1, 2, 1, 2.
        EXPECT_EQ("", RunLua(L, "local a = buffer.create(3, {{name = 'p', type = 5, count = 2}, {name = 'q', type = 8, count = 1}})\n"
                                "local b = buffer.create(4, {{name = 'p', type = 5, count = 2}, {name = 'q', type = 8, count = 1},\n"
                                "                            {name = 'r', type = 0, count = 1}})\n"
                                "local ap, aq = buffer.get_stream(a, 'p'), buffer.get_stream(a, 'q')\n"
                                "local bp, bq, br = buffer.get_stream(b, 'p'), buffer.get_stream(b, 'q'), buffer.get_stream(b, 'r')\n"
                                "for i = 1, 6 do ap[i] = i end\n"
                                "for i = 1, 3 do aq[i] = i / 2 end\n"
                                "for i = 1, 8 do bp[i] = 0 end\n"
                                "for i = 1, 4 do bq[i] = 0 br[i] = 9 end\n"
                                "buffer.copy_stream(bp, 1, ap, 2, 3)\n"
                                "assert(bp[2] == 3 and bp[3] == 4 and bp[4] == 5 and bp[5] == 0)\n"
                                "buffer.copy_stream(bp, 0, ap, 0, 0)\n"
                                // Overlapping, front to back: each value reads the one just written.
                                "buffer.copy_stream(ap, 2, ap, 0, 4)\n"
                                "assert(ap[3] == 1 and ap[4] == 2 and ap[5] == 1 and ap[6] == 2)\n"
                                "for i = 1, 6 do ap[i] = i end\n"
                                "buffer.copy_buffer(b, 2, a, 1, 2)\n"
                                "assert(bp[5] == 3 and bp[6] == 4 and bp[7] == 5 and bp[8] == 6)\n"
                                "assert(bq[3] == 1 and bq[4] == 1.5 and br[3] == 9, 'streams the source lacks stay')"));

        // Stream limits are tested in values although the message prints the length in elements:
        // bp has 4 * 2 = 8 values, so offset 7 plus 2 is one too many, and ap has 6, so 5 plus 2
        // is too. For copy_buffer each source stream must exist in the destination with the same
        // type and count. The reverse is not required, which is why copying from a to b works and
        // from b to a does not.
        const ErrorCase errors[] = {
            {"buffer.copy_stream(bp, 0, bq, 0, 1)", "The types of the streams differ. Expected 'buffer.VALUE_TYPE_INT16', got 'buffer.VALUE_TYPE_FLOAT32'"},
            {"buffer.copy_stream(bp, 0, bs, 0, 1)", "The type count of the streams differ. Expected 2 'buffer.VALUE_TYPE_INT16', got 1 'buffer.VALUE_TYPE_INT16'"},
            {"buffer.copy_stream(bp, 7, ap, 0, 2)", "Trying to write too many values: Stream length: 4, Offset: 7, Values to copy: 2"},
            {"buffer.copy_stream(bp, 0, ap, 5, 2)", "Trying to read too many values: Stream length: 3, Offset: 5, Values to copy: 2"},
            {"buffer.copy_stream(bp, -1, ap, 0, 1)", "must be between 0 and"},
            {"buffer.copy_stream(bp, 0, ap, -2, 1)", "must be between 0 and"},
            {"buffer.copy_stream(bp, 0, ap, 0, -1)", "must be between 0 and"},
            {"buffer.copy_buffer(b, 0, a, 0, 0)", "Invalid elements to copy: 0"},
            {"buffer.copy_buffer(b, 0, a, 0, -2)", "Invalid elements to copy: "},
            {"buffer.copy_buffer(b, -1, a, 0, 1)", "must be between 0 and"},
            {"buffer.copy_buffer(b, 0, a, -1, 1)", "must be between 0 and"},
            {"buffer.copy_buffer(b, 3, a, 0, 2)", "Trying to write too many elements: Destination buffer length: 4, Offset: 3, Values to copy: 2"},
            {"buffer.copy_buffer(b, 0, a, 2, 2)", "Source buffer length: 3, Offset: 2"},
            {"buffer.copy_buffer(a, 0, b, 0, 1)", "buffer.copy_buffer: Destination buffer has no stream named: r"},
            {"buffer.copy_buffer(c, 0, a, 0, 1)", "buffer.copy_buffer: The streams (q) have mismatching types: VALUE_TYPE_UINT8 != VALUE_TYPE_FLOAT32"},
            {"buffer.copy_buffer(d, 0, a, 0, 1)", "buffer.copy_buffer: The streams (p) have mismatching type count: 3 != 2"},
        };
        ExpectErrors(errors, sizeof(errors) / sizeof(errors[0]),
                     "local a = buffer.create(3, {{name = 'p', type = 5, count = 2}, {name = 'q', type = 8, count = 1}})\n"
                     "local b = buffer.create(4, {{name = 'p', type = 5, count = 2}, {name = 'q', type = 8, count = 1}, {name = 'r', type = 0, count = 1}})\n"
                     "local c = buffer.create(4, {{name = 'p', type = 5, count = 2}, {name = 'q', type = 0, count = 1}})\n"
                     "local d = buffer.create(4, {{name = 'p', type = 5, count = 3}, {name = 'q', type = 8, count = 1}})\n"
                     "local ap, bp, bq = buffer.get_stream(a, 'p'), buffer.get_stream(b, 'p'), buffer.get_stream(b, 'q')\n"
                     "local bs = buffer.get_stream(buffer.create(4, {{name = 's', type = 5, count = 1}}), 's')\n");
        // A refused copy_buffer moved nothing.
        EXPECT_EQ("", RunLua(L, "local a = buffer.create(1, {{name = 'p', type = 0, count = 1}, {name = 'x', type = 0, count = 1}})\n"
                                "local b = buffer.create(1, {{name = 'p', type = 0, count = 1}})\n"
                                "buffer.get_stream(a, 'p')[1] = 7 buffer.get_stream(b, 'p')[1] = 1\n"
                                "assert(not pcall(buffer.copy_buffer, b, 0, a, 0, 1))\n"
                                "assert(buffer.get_stream(b, 'p')[1] == 1)"));
    }

    TEST_F(ScriptBufferTest, Metadata)
    {
        // A string and its hash address the same entry, so values set under one are read through
        // the other. Setting an entry again with the same type and count replaces its values. An
        // unknown name yields two nils instead of an error.
        EXPECT_EQ("", RunLua(L, "local b = buffer.create(1, {{name = 'p', type = 0, count = 1}})\n"
                                "buffer.set_metadata(b, 'aabb', {-1.5, 2, 3.25}, buffer.VALUE_TYPE_FLOAT32)\n"
                                "buffer.set_metadata(b, hash('ids'), {300, -1}, buffer.VALUE_TYPE_INT16)\n"
                                "local v, t = buffer.get_metadata(b, hash('aabb'))\n"
                                "assert(t == buffer.VALUE_TYPE_FLOAT32 and #v == 3 and v[1] == -1.5 and v[3] == 3.25)\n"
                                "v, t = buffer.get_metadata(b, 'ids')\n"
                                "assert(t == buffer.VALUE_TYPE_INT16 and v[1] == 300 and v[2] == -1)\n"
                                "buffer.set_metadata(b, 'ids', {5, 6}, buffer.VALUE_TYPE_INT16)\n"
                                "assert(buffer.get_metadata(b, 'ids')[2] == 6)\n"
                                "local n1, n2 = buffer.get_metadata(b, 'unknown')\n"
                                "assert(n1 == nil and n2 == nil)"));
        // 9 and -1 sit just outside the valid types on either side. The 'ids' row fails because
        // the prelude has already stored two values of that type under the name, and an existing
        // entry does not accept three.
        const ErrorCase errors[] = {
            {"buffer.set_metadata(b, 'm', {}, buffer.VALUE_TYPE_UINT8)", "invalid metadata"},
            {"buffer.set_metadata(b, 'm', {1}, 9)", "invalid metadata value type supplied: 9"},
            {"buffer.set_metadata(b, 'm', {1}, -1)", "invalid metadata value type supplied: -1"},
            {"buffer.set_metadata(b, 'm', {1}, buffer.VALUE_TYPE_UINT64)", "64 bit integer metadata are not supported."},
            {"buffer.set_metadata(b, 'm', {1}, buffer.VALUE_TYPE_INT64)", "64 bit integer metadata are not supported."},
            {"buffer.set_metadata(b, 'ids', {1, 2, 3}, buffer.VALUE_TYPE_UINT8)", "cannot set metadata for buffer: RESULT_METADATA_INVALID"},
            {"buffer.set_metadata(b, 'm', 5, buffer.VALUE_TYPE_UINT8)", "table expected"},
        };
        ExpectErrors(errors, sizeof(errors) / sizeof(errors[0]),
                     "local b = buffer.create(1, {{name = 'p', type = 0, count = 1}}) buffer.set_metadata(b, 'ids', {1, 2}, 0) ");
    }

    // Buffers owned by native code and by resources: the C side's view of
    // them, stale handles, and the resource reference a wrapper releases.
    TEST_F(ScriptBufferTest, WrappersOfNativeAndResourceBuffers)
    {
        qeBuffer::StreamDeclaration declaration = {qeHashString64("a"), qeBuffer::VALUE_TYPE_UINT8, 1, 0};
        qeBuffer::HBuffer native = 0;
        ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::Create(2, &declaration, 1, &native));
        // The native owner tag makes this wrapper a mere view: the test stays responsible for
        // destroying the buffer, which it does further down.
        qeScript::PushLuaBuffer(L, qeScript::LuaHBuffer(native, qeScript::BUFFER_OWNER_NATIVE));
        EXPECT_TRUE(qeScript::IsLuaBuffer(L, -1));
        EXPECT_EQ(qeScript::GetBufferHandle(L, -1), native);
        lua_setglobal(L, "native");
        // A plain number shows how the C functions treat foreign values: IsLuaBuffer answers false
        // and GetLuaBuffer returns null, neither raising a Lua error. That matters here, since no
        // protected call surrounds them.
        lua_pushnumber(L, 3);
        EXPECT_FALSE(qeScript::IsLuaBuffer(L, -1));
        EXPECT_EQ(qeScript::GetLuaBuffer(L, -1), nullptr);
        lua_pop(L, 1);
        // The stream is stored in a global so that it survives into the next scripts; each RunLua
        // call is a chunk of its own and its locals end with it.
        EXPECT_EQ("", RunLua(L, "stream = buffer.get_stream(native, 'a') stream[2] = 9"));
        // Collecting a natively owned wrapper leaves the buffer.
        EXPECT_EQ("", RunLua(L, "native = nil collectgarbage() collectgarbage()"));
        EXPECT_TRUE(qeBuffer::IsIntact(native));
        // Once the owner destroys it, the stream refuses to touch it.
        qeBuffer::Destroy(native);
        EXPECT_NE(std::string::npos, RunLua(L, "local x = stream[1]").find("The buffer handle is invalid"));
        // Dropping the stream lets the collection in TearDown release its reference, without which
        // the count there would not match.
        EXPECT_EQ("", RunLua(L, "stream = nil"));

        // A resource: one reference handed to the wrapper, released when it is collected.
        qeTest::WriteFile(m_Dir / "r.bufferc",
                          qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "buffer_ydf.proto", "game_system.buffer_desc",
                                                  "streams { name: \"a\" value_type: VALUE_TYPE_UINT8 value_count: 1 ui: 4 ui: 5 name_hash: " +
                                                      std::to_string(qeHashString64("a")) + " }"));
        BufferResource* resource = 0;
        // The resource is fetched twice to hold two references: one is handed to the owning
        // wrapper below, the other stays with the test and is released by hand.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/r.bufferc", (void**)&resource));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/r.bufferc", (void**)&resource));
        qeScript::PushLuaBuffer(L, qeScript::LuaHBuffer(m_Factory, resource));
        EXPECT_EQ(qeScript::GetBufferHandle(L, -1), resource->m_Buffer);
        lua_setglobal(L, "owned");
        qeScript::PushLuaBuffer(L, qeScript::LuaHBuffer((qeResource::HFactory)0, resource));   // no reference recorded
        lua_setglobal(L, "borrowed");
        EXPECT_EQ("", RunLua(L, "assert(buffer.get_stream(owned, 'a')[2] == 5 and #borrowed == 2)"));
        EXPECT_EQ("", RunLua(L, "owned = nil collectgarbage() collectgarbage()"));
        // Collecting the owning wrapper gave back exactly one reference. The borrowed wrapper,
        // built with a null factory, never counted, so only the test's own is left.
        EXPECT_EQ(qeResource::GetRefCount(m_Factory, resource), 1u);

        // The resource goes: the remaining wrapper is stale, and collecting it does nothing.
        qeResource::Release(m_Factory, resource);
        // The borrowed wrapper still points to a resource that is now gone. Reading bytes, getting
        // a stream, taking the length and serving as a copy source must each notice this before
        // touching the buffer.
        const ErrorCase errors[] = {
            {"buffer.get_bytes(borrowed)", "The buffer handle was stale"},
            {"buffer.get_stream(borrowed, 'a')", "The buffer handle was stale"},
            {"local n = #borrowed", "The buffer handle was stale"},
            {"buffer.copy_buffer(buffer.create(2, {{name = 'a', type = 0, count = 1}}), 0, borrowed, 0, 1)", "The buffer handle was stale"},
        };
        ExpectErrors(errors, sizeof(errors) / sizeof(errors[0]));
        // From C the stale wrapper is reported as null, whereas the script functions above raise
        // an error for it.
        lua_getglobal(L, "borrowed");
        EXPECT_EQ(qeScript::GetLuaBuffer(L, -1), nullptr);
        lua_pop(L, 1);
        EXPECT_EQ("", RunLua(L, "borrowed = nil collectgarbage() collectgarbage()"));
    }
}
