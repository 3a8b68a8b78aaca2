// Data description messages as Lua tables: every field type, the vector
// types, defaults and absent fields, the layout of what CheckYDF builds, the
// errors, and the decoder registry. The descriptors are written by hand here,
// as the generator would write them.
#include "test_script.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <qesdk/ydf/ydf.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/script/script_ydf.h>

using namespace qeScriptTest;

namespace
{
    using qeYDF::FieldDescriptor;
    using qeYDF::MessageDescriptor;
    using qeYDF::Repeated;

    // These structs are the memory side of the descriptors below, which take their offsets and
    // sizes from them. A member that is added, renamed or retyped needs the matching field entry
    // changed as well.
    struct Vector3Record { float x, y, z; };
    // The fourth float gives the record 16 bytes; the round trip compares a point with a plain
    // vector3, so d does not show up in Lua.
    struct Point3Record  { float x, y, z, d; };
    struct Vector4Record { float x, y, z, w; };
    struct Matrix4Record { float m[16]; };
    struct LuaRefRecord  { int32_t key; int32_t table_ref; };

    // Used in three ways: embedded in TestRecord, as an array element, and behind a pointer in
    // PointerHolderRecord.
    struct InnerRecord
    {
        const char* name;     // optional, default "none"
        uint32_t    value;    // optional, default 7
        float       weight;   // optional, no default
    };

    // Holds one member for each conversion under test. In a built message the strings and array
    // elements lie after this struct, and its pointer members then hold offsets instead of
    // addresses.
    struct TestRecord
    {
        float                   f_float;            // optional, default 1.5
        uint64_t                f_hash;             // optional
        int32_t                 f_int;              // optional, default -3
        uint32_t                f_uint;             // optional
        int32_t                 f_enum;             // optional
        uint8_t                 f_bool;             // optional, default true
        const char*             f_string;           // optional, default "default text"
        const char*             f_string_nodefault; // optional
        Vector3Record           f_position;         // vector3
        Point3Record            f_point;            // point3
        Vector4Record           f_v4;               // vector4
        Vector4Record           f_rotation;         // quat
        Matrix4Record           f_matrix;           // matrix4
        InnerRecord             f_inner;            // inner
        Repeated<float>         r_float;
        Repeated<const char*>   r_string;
        Repeated<InnerRecord>   r_inner;
        Repeated<uint64_t>      r_hash;
        Repeated<uint8_t>       r_bool;
        Repeated<Vector3Record> r_position;
        // Placed after the repeated fields on purpose of order: a table lacking everything is
        // reported for r_float first, and this field is reported once the arrays are present.
        int32_t                 f_required;         // required
    };

    struct DoubleRecord { double d; };
    struct RefHolderRecord { LuaRefRecord r; };
    // The member after the pointer shows whether the pointer field takes up just its own space in
    // the record.
    struct PointerHolderRecord { InnerRecord* inner; int32_t after; };

    // Descriptors store the addresses of these constants, so they need static storage and a type
    // that matches the field exactly.
    const float    DEFAULT_FLOAT = 1.5f;
    const int32_t  DEFAULT_INT = -3;
    const uint8_t  DEFAULT_BOOL = 1;
    const uint32_t DEFAULT_VALUE = 7;
    const double   DEFAULT_DOUBLE = 2.0;

// The one name gives both the Lua key and the offset, so the two cannot drift apart. The last
// initialiser is 1 for members stored in the record itself; a sub-message held by pointer needs 0
// there and is written out by hand below.
#define QE_FIELD(record, name, number, type, label, sub, def) \
    {#name, number, qeYDF::type, qeYDF::label, sub, (uint32_t)offsetof(record, name), def, 0, 1}

    // Starts from a zeroed descriptor and keeps the fields pointer without copying, so the array
    // must outlive the descriptor. The count is passed by hand and has to equal the array length:
    // a smaller one hides fields, a larger one reads past the end.
    MessageDescriptor MakeDescriptor(const char* name, uint32_t size, const FieldDescriptor* fields, uint8_t count)
    {
        MessageDescriptor d = {};
        d.m_MajorVersion = 1;
        d.m_Name = name;
        d.m_NameHash = qeHashString64(name);
        d.m_Size = size;
        d.m_Fields = fields;
        d.m_FieldCount = count;
        return d;
    }

    const FieldDescriptor VECTOR3_FIELDS[] = {
        QE_FIELD(Vector3Record, x, 1, TYPE_FLOAT, LABEL_OPTIONAL, 0, 0),
        QE_FIELD(Vector3Record, y, 2, TYPE_FLOAT, LABEL_OPTIONAL, 0, 0),
        QE_FIELD(Vector3Record, z, 3, TYPE_FLOAT, LABEL_OPTIONAL, 0, 0),
    };
    const FieldDescriptor POINT3_FIELDS[] = {
        QE_FIELD(Point3Record, x, 1, TYPE_FLOAT, LABEL_OPTIONAL, 0, 0),
        QE_FIELD(Point3Record, y, 2, TYPE_FLOAT, LABEL_OPTIONAL, 0, 0),
        QE_FIELD(Point3Record, z, 3, TYPE_FLOAT, LABEL_OPTIONAL, 0, 0),
        QE_FIELD(Point3Record, d, 4, TYPE_FLOAT, LABEL_OPTIONAL, 0, 0),
    };
    const FieldDescriptor VECTOR4_FIELDS[] = {
        QE_FIELD(Vector4Record, x, 1, TYPE_FLOAT, LABEL_OPTIONAL, 0, 0),
        QE_FIELD(Vector4Record, y, 2, TYPE_FLOAT, LABEL_OPTIONAL, 0, 0),
        QE_FIELD(Vector4Record, z, 3, TYPE_FLOAT, LABEL_OPTIONAL, 0, 0),
        QE_FIELD(Vector4Record, w, 4, TYPE_FLOAT, LABEL_OPTIONAL, 0, 0),
    };
    // One float at offset 0 stands for the whole matrix. The round trip still returns sixteen
    // values, so the conversion cannot be walking this table.
    const FieldDescriptor MATRIX4_FIELDS[] = {
        {"m", 1, qeYDF::TYPE_FLOAT, qeYDF::LABEL_OPTIONAL, 0, 0, 0, 0, 1},
    };
    const FieldDescriptor LUA_REF_FIELDS[] = {
        QE_FIELD(LuaRefRecord, key, 1, TYPE_INT32, LABEL_REQUIRED, 0, 0),
        QE_FIELD(LuaRefRecord, table_ref, 2, TYPE_INT32, LABEL_REQUIRED, 0, 0),
    };
    // The descriptors are filled during static initialisation. Field tables refer to them by
    // address alone, so a table does not depend on its sub-descriptors being filled first.
    MessageDescriptor g_Vector3 = MakeDescriptor("vector3", sizeof(Vector3Record), VECTOR3_FIELDS, 3);
    MessageDescriptor g_Point3 = MakeDescriptor("point3", sizeof(Point3Record), POINT3_FIELDS, 4);
    MessageDescriptor g_Vector4 = MakeDescriptor("vector4", sizeof(Vector4Record), VECTOR4_FIELDS, 4);
    // Shares size and field table with vector4. The name and its hash are what differ, and the
    // round trip expects a quat from one and a vector4 from the other.
    MessageDescriptor g_Quat = MakeDescriptor("quat", sizeof(Vector4Record), VECTOR4_FIELDS, 4);
    MessageDescriptor g_Matrix4 = MakeDescriptor("matrix4", sizeof(Matrix4Record), MATRIX4_FIELDS, 1);
    MessageDescriptor g_LuaRef = MakeDescriptor("lua_ref", sizeof(LuaRefRecord), LUA_REF_FIELDS, 2);

    // A string default is the text pointer itself, while a numeric default is the address of a
    // constant. A null default makes an absent weight read as 0.
    const FieldDescriptor INNER_FIELDS[] = {
        QE_FIELD(InnerRecord, name, 1, TYPE_STRING, LABEL_OPTIONAL, 0, "none"),
        QE_FIELD(InnerRecord, value, 2, TYPE_UINT32, LABEL_OPTIONAL, 0, &DEFAULT_VALUE),
        QE_FIELD(InnerRecord, weight, 3, TYPE_FLOAT, LABEL_OPTIONAL, 0, 0),
    };
    MessageDescriptor g_Inner = MakeDescriptor("inner", sizeof(InnerRecord), INNER_FIELDS, 3);

    // The entries follow the order of the struct members, and that order decides which missing
    // field an error names. Sub-messages give the address of their descriptor; the defaults are
    // those noted in TestRecord.
    const FieldDescriptor TEST_FIELDS[] = {
        QE_FIELD(TestRecord, f_float, 1, TYPE_FLOAT, LABEL_OPTIONAL, 0, &DEFAULT_FLOAT),
        QE_FIELD(TestRecord, f_hash, 2, TYPE_UINT64, LABEL_OPTIONAL, 0, 0),
        QE_FIELD(TestRecord, f_int, 3, TYPE_INT32, LABEL_OPTIONAL, 0, &DEFAULT_INT),
        QE_FIELD(TestRecord, f_uint, 4, TYPE_UINT32, LABEL_OPTIONAL, 0, 0),
        QE_FIELD(TestRecord, f_enum, 5, TYPE_ENUM, LABEL_OPTIONAL, 0, 0),
        QE_FIELD(TestRecord, f_bool, 6, TYPE_BOOL, LABEL_OPTIONAL, 0, &DEFAULT_BOOL),
        QE_FIELD(TestRecord, f_string, 7, TYPE_STRING, LABEL_OPTIONAL, 0, "default text"),
        QE_FIELD(TestRecord, f_string_nodefault, 8, TYPE_STRING, LABEL_OPTIONAL, 0, 0),
        QE_FIELD(TestRecord, f_position, 9, TYPE_MESSAGE, LABEL_OPTIONAL, &g_Vector3, 0),
        QE_FIELD(TestRecord, f_point, 10, TYPE_MESSAGE, LABEL_OPTIONAL, &g_Point3, 0),
        QE_FIELD(TestRecord, f_v4, 11, TYPE_MESSAGE, LABEL_OPTIONAL, &g_Vector4, 0),
        QE_FIELD(TestRecord, f_rotation, 12, TYPE_MESSAGE, LABEL_OPTIONAL, &g_Quat, 0),
        QE_FIELD(TestRecord, f_matrix, 13, TYPE_MESSAGE, LABEL_OPTIONAL, &g_Matrix4, 0),
        QE_FIELD(TestRecord, f_inner, 14, TYPE_MESSAGE, LABEL_OPTIONAL, &g_Inner, 0),
        QE_FIELD(TestRecord, r_float, 15, TYPE_FLOAT, LABEL_REPEATED, 0, 0),
        QE_FIELD(TestRecord, r_string, 16, TYPE_STRING, LABEL_REPEATED, 0, 0),
        QE_FIELD(TestRecord, r_inner, 17, TYPE_MESSAGE, LABEL_REPEATED, &g_Inner, 0),
        QE_FIELD(TestRecord, r_hash, 18, TYPE_UINT64, LABEL_REPEATED, 0, 0),
        QE_FIELD(TestRecord, r_bool, 19, TYPE_BOOL, LABEL_REPEATED, 0, 0),
        QE_FIELD(TestRecord, r_position, 20, TYPE_MESSAGE, LABEL_REPEATED, &g_Vector3, 0),
        QE_FIELD(TestRecord, f_required, 21, TYPE_INT32, LABEL_REQUIRED, 0, 0),
    };
    MessageDescriptor g_Test = MakeDescriptor("test_message", sizeof(TestRecord), TEST_FIELDS, 21);
    // The same layout under another name, for the decoder tests.
    MessageDescriptor g_Decoded = MakeDescriptor("decoded_message", sizeof(TestRecord), TEST_FIELDS, 21);

    // The two tables differ in the default alone, because an absent double fails with one text
    // when there is no default and with another when there is one.
    const FieldDescriptor DOUBLE_FIELDS[] = {QE_FIELD(DoubleRecord, d, 1, TYPE_DOUBLE, LABEL_OPTIONAL, 0, 0)};
    const FieldDescriptor DOUBLE_DEFAULT_FIELDS[] = {QE_FIELD(DoubleRecord, d, 1, TYPE_DOUBLE, LABEL_OPTIONAL, 0, &DEFAULT_DOUBLE)};
    MessageDescriptor g_Double = MakeDescriptor("with_double", sizeof(DoubleRecord), DOUBLE_FIELDS, 1);
    MessageDescriptor g_DoubleDefault = MakeDescriptor("with_double_default", sizeof(DoubleRecord), DOUBLE_DEFAULT_FIELDS, 1);

    const FieldDescriptor REF_HOLDER_FIELDS[] = {QE_FIELD(RefHolderRecord, r, 1, TYPE_MESSAGE, LABEL_OPTIONAL, &g_LuaRef, 0)};
    MessageDescriptor g_RefHolder = MakeDescriptor("ref_holder", sizeof(RefHolderRecord), REF_HOLDER_FIELDS, 1);

    // The inner entry differs from what QE_FIELD would write in its last value, which marks the
    // sub-message as held by pointer.
    const FieldDescriptor POINTER_HOLDER_FIELDS[] = {
        {"inner", 1, qeYDF::TYPE_MESSAGE, qeYDF::LABEL_OPTIONAL, &g_Inner, (uint32_t)offsetof(PointerHolderRecord, inner), 0, 0, 0},
        QE_FIELD(PointerHolderRecord, after, 2, TYPE_INT32, LABEL_OPTIONAL, 0, 0),
    };
    MessageDescriptor g_PointerHolder = MakeDescriptor("pointer_holder", sizeof(PointerHolderRecord), POINTER_HOLDER_FIELDS, 2);

    // build(t, [buffer size]) -> the message bytes (record + variable data),
    // for the descriptor in the closure's upvalue.
    int Lua_Build(lua_State* L)
    {
        // The descriptor is the light userdata that RegisterFor bound to the closure, so one C
        // function can serve several message types.
        const MessageDescriptor* descriptor = (const MessageDescriptor*)lua_touserdata(L, lua_upvalueindex(1));
        uint32_t size = (uint32_t)luaL_optinteger(L, 2, 2048);
        // Sixteen spare bytes leave room to round the address up to a multiple of 16, which moves
        // it by at most 15: an address ending in 8 moves up by 8. As userdata the buffer is
        // collected by Lua even when CheckYDF leaves through an error.
        char* buffer = (char*)(((uintptr_t)lua_newuserdata(L, (size_t)size + 16) + 15) & ~(uintptr_t)15);
        uint32_t used = qeScript::CheckYDF(L, descriptor, buffer, size, 1);
        // The explicit length keeps zero bytes inside the message. Its references are offsets from
        // the start, so they still hold in the copied string.
        lua_pushlstring(L, buffer, used);
        return 1;
    }

    // roundtrip(t) -> PushYDF(CheckYDF(t)) in offsets mode.
    int Lua_RoundTrip(lua_State* L)
    {
        const MessageDescriptor* descriptor = (const MessageDescriptor*)lua_touserdata(L, lua_upvalueindex(1));
        char* buffer = (char*)(((uintptr_t)lua_newuserdata(L, 2048 + 16) + 15) & ~(uintptr_t)15);
        // The new userdata lies on top of the single argument, which puts the table at index -2. A
        // second argument would shift it.
        qeScript::CheckYDF(L, descriptor, buffer, 2048, -2);
        // The final true says that references in the buffer are offsets, which is how CheckYDF
        // wrote them.
        qeScript::PushYDF(L, descriptor, buffer, true);
        return 1;
    }

    // Shared by the whole process, so a test has to reset it before counting.
    int g_DecoderCalls = 0;

    // Replaces the field-by-field conversion with one pushed value, the descriptor's name, and
    // returns 0 for success.
    int DecodeAsText(lua_State* L, const MessageDescriptor* descriptor, const char* data)
    {
        ++g_DecoderCalls;
        lua_pushstring(L, descriptor->m_Name);
        return 0;
    }

    // Pushes nothing and returns a nonzero code, which PushYDF turns into a Lua error that carries
    // the number.
    int DecodeFails(lua_State* L, const MessageDescriptor* descriptor, const char* data)
    {
        return 3;
    }

    class ScriptYDFTest : public ScriptTest
    {
    protected:
        void SetUp() override
        {
            ScriptTest::SetUp();
            // Needs the Lua state from the base SetUp, and has to run before any snippet that uses
            // vmath.
            qeScript::InitializeVmath(L);
            RegisterFor("build", Lua_Build, &g_Test);
            RegisterFor("roundtrip", Lua_RoundTrip, &g_Test);
        }

        // Binds the descriptor as an upvalue and publishes the closure as a global. Light userdata
        // owns nothing, so the descriptor must outlive the Lua state; the ones passed here have
        // static storage.
        void RegisterFor(const char* name, lua_CFunction function, const MessageDescriptor* descriptor)
        {
            lua_pushlightuserdata(L, (void*)descriptor);
            lua_pushcclosure(L, function, 1);
            lua_setglobal(L, name);
        }

        // Reads a Lua string as raw bytes. The length comes from Lua because a message contains
        // zero bytes, at which a plain C string would end. A value that is not a string gives an
        // empty result, which the size checks in the tests catch.
        std::string GlobalBytes(const char* name)
        {
            lua_getglobal(L, name);
            std::string bytes = lua_isstring(L, -1) ? std::string(lua_tostring(L, -1), lua_objlen(L, -1)) : std::string();
            lua_pop(L, 1);
            return bytes;
        }

        // Cuts the error at the stack traceback, so that tests can compare the whole message
        // exactly.
        std::string ErrorOf(const std::string& source)
        {
            std::string body = RunError(source.c_str());
            size_t traceback = body.find("\nstack traceback:");
            return traceback == std::string::npos ? body : body.substr(0, traceback);
        }
    };

    // Sets the global t with a value for each of the 21 fields, choosing values that differ from
    // the defaults. The number 12 tests conversion to a string, and the two r_inner elements each
    // leave out members to test defaults inside arrays.
    const char* FULL_TABLE =
        "t = {\n"
        "    f_float = 0.25, f_hash = hash('h'), f_int = -5, f_uint = 4294967295, f_enum = 3, f_bool = false,\n"
        "    f_string = 'text', f_string_nodefault = 12,\n"
        "    f_position = vmath.vector3(1, 2, 3), f_point = vmath.vector3(4, 5, 6),\n"
        "    f_v4 = vmath.vector4(1, 2, 3, 4), f_rotation = vmath.quat(0, 0, 0.6, 0.8),\n"
        "    f_matrix = vmath.matrix4_translation(vmath.vector3(7, 8, 9)),\n"
        "    f_inner = {name = 'inner', value = 9, weight = 0.5},\n"
        "    r_float = {1, 2.5, -3}, r_string = {'a', 'bb', 'ccc'}, r_inner = {{name = 'x'}, {value = 2}},\n"
        "    r_hash = {hash('a'), hash('b')}, r_bool = {true, false, true}, r_position = {vmath.vector3(1, 1, 1)},\n"
        "    f_required = 11,\n"
        "}\n";

    // Repeated fields must be present even when there is nothing in them, so tables that test
    // something else splice this in.
    const char* EMPTY_REPEATED = "r_float = {}, r_string = {}, r_inner = {}, r_hash = {}, r_bool = {}, r_position = {}";
}

TEST_F(ScriptYDFTest, RoundTripsEveryFieldType)
{
    // Fractions such as 0.25 and 2.5 are exact in 32-bit floats, so they can be compared with ==.
    // The f_uint value 4294967295 has all 32 bits set and comes back as -1. In r_inner the first
    // element gets value 7 and the second gets name 'none', each from the defaults of the inner
    // descriptor.
    ExpectRun((std::string(FULL_TABLE) +
               "local r = roundtrip(t)\n"
               "assert(r.f_float == 0.25 and r.f_hash == hash('h') and r.f_int == -5 and r.f_enum == 3 and r.f_bool == false, 'scalars')\n"
               "assert(r.f_uint == -1, 'a UINT32 of 2^31 and up reads as negative')\n"
               "assert(r.f_string == 'text' and r.f_string_nodefault == '12', 'strings')\n"
               "assert(r.f_position == vmath.vector3(1, 2, 3) and r.f_point == vmath.vector3(4, 5, 6), 'vector3 and point3')\n"
               "assert(r.f_v4 == vmath.vector4(1, 2, 3, 4) and r.f_rotation == vmath.quat(0, 0, 0.6, 0.8), 'vector4 and quat')\n"
               "assert(r.f_matrix == t.f_matrix, 'matrix4')\n"
               "assert(r.f_inner.name == 'inner' and r.f_inner.value == 9 and r.f_inner.weight == 0.5, 'sub-message')\n"
               "assert(#r.r_float == 3 and r.r_float[2] == 2.5 and r.r_float[3] == -3, 'repeated float')\n"
               "assert(#r.r_string == 3 and r.r_string[1] == 'a' and r.r_string[3] == 'ccc', 'repeated string')\n"
               "assert(r.r_inner[1].name == 'x' and r.r_inner[1].value == 7, 'element defaults')\n"
               "assert(r.r_inner[2].name == 'none' and r.r_inner[2].value == 2 and r.r_inner[2].weight == 0, 'element defaults')\n"
               "assert(r.r_hash[2] == hash('b') and r.r_bool[1] == true and r.r_bool[2] == false, 'repeated hash and bool')\n"
               "assert(r.r_position[1] == vmath.vector3(1, 1, 1), 'repeated vector3')\n"
               "assert(r.f_required == 11, 'required')\n"
               "local n = 0 for _ in pairs(r) do n = n + 1 end assert(n == 21, 'every field is a key')\n"
               "t.f_float = -1e300 assert(roundtrip(t).f_float == -math.huge, 'beyond the f32 range')\n")
                  .c_str());
}

TEST_F(ScriptYDFTest, BuiltMessageLayout)
{
    ExpectRun((std::string(FULL_TABLE) + "bytes = build(t)").c_str());
    std::string bytes = GlobalBytes("bytes");
    // Stops the test here if the message is too short, because the code below reads it through a
    // TestRecord pointer.
    ASSERT_GT(bytes.size(), sizeof(TestRecord));
    // A 16-byte aligned copy: array offsets are aligned as addresses from the start.
    std::vector<char> storage(bytes.size() + 16);
    // The string's own bytes may start at any address; copying them to a 16-byte boundary makes
    // the cast to TestRecord valid for its alignment.
    char* base = (char*)(((uintptr_t)storage.data() + 15) & ~(uintptr_t)15);
    memcpy(base, bytes.data(), bytes.size());
    const TestRecord* record = (const TestRecord*)base;

    EXPECT_EQ(0xFFFFFFFFu, record->f_uint);
    EXPECT_EQ(qeHashString64("h"), record->f_hash);
    EXPECT_EQ(0, record->f_bool);
    // References are offsets from the message start, inside the variable area.
    uint64_t text = (uint64_t)(uintptr_t)record->f_string;
    // The bounds are asserted before the offset is followed, so a wrong one ends the test instead
    // of reading outside the copy.
    ASSERT_GE(text, sizeof(TestRecord));
    ASSERT_LT(text, bytes.size());
    EXPECT_STREQ("text", base + text);
    uint64_t inner_name = (uint64_t)(uintptr_t)record->f_inner.name;
    EXPECT_STREQ("inner", base + inner_name);
    // Arrays start at 16-byte boundaries and carry their counts.
    uint64_t floats = (uint64_t)(uintptr_t)record->r_float.m_Elements;
    EXPECT_EQ(0u, floats % 16);
    EXPECT_EQ(3u, record->r_float.m_Count);
    const float* values = (const float*)(base + floats);
    EXPECT_EQ(2.5f, values[1]);
    uint64_t strings = (uint64_t)(uintptr_t)record->r_string.m_Elements;
    EXPECT_EQ(0u, strings % 16);
    uint64_t second;
    // A string array holds 8-byte offsets, so the second element lies 8 bytes in. That value is
    // again relative to the message start, not to the array.
    memcpy(&second, base + strings + 8, 8);
    EXPECT_STREQ("bb", base + second);
    uint64_t inners = (uint64_t)(uintptr_t)record->r_inner.m_Elements;
    const InnerRecord* inner = (const InnerRecord*)(base + inners);
    // The first element gave just a name, so its value is the default 7; the second gave value 2.
    EXPECT_EQ(7u, inner[0].value);
    EXPECT_EQ(2u, inner[1].value);
    EXPECT_EQ(1.0f, record->f_position.x);
    EXPECT_EQ(3.0f, record->f_position.z);
    // The matrix is stored column by column, which puts the translation 7, 8, 9 in elements 12 to
    // 14.
    EXPECT_EQ(9.0f, record->f_matrix.m[14]);

    // -1 from Lua stores 4294967295.
    ExpectRun("t.f_uint = -1 bytes = build(t)");
    std::string again = GlobalBytes("bytes");
    uint32_t stored;
    // Copied out bytewise because the string's data has no promised alignment.
    memcpy(&stored, again.data() + offsetof(TestRecord, f_uint), 4);
    EXPECT_EQ(0xFFFFFFFFu, stored);
}

TEST_F(ScriptYDFTest, AbsentFieldsTakeDefaultsOrZero)
{
    // Gives just what is mandatory: the required field and the repeated ones. An absent quat is
    // four zeros and not the identity, and an absent string without a default reads as '' here,
    // whereas a null pointer in a loaded message reads as nil.
    ExpectRun((std::string("local r = roundtrip({f_required = 1, ") + EMPTY_REPEATED + "})\n" +
               "assert(r.f_float == 1.5 and r.f_int == -3 and r.f_bool == true and r.f_uint == 0 and r.f_enum == 0, 'scalar defaults')\n"
               "assert(r.f_hash == hash(''), 'absent hash is 0')\n"
               "assert(r.f_string == 'default text' and r.f_string_nodefault == '', 'string defaults')\n"
               "assert(r.f_position == vmath.vector3(0, 0, 0) and r.f_rotation == vmath.quat(0, 0, 0, 0), 'absent vectors')\n"
               "assert(r.f_inner.name == 'none' and r.f_inner.value == 7 and r.f_inner.weight == 0, 'sub-message defaults')\n"
               "assert(next(r.r_float) == nil and next(r.r_inner) == nil, 'empty arrays')\n")
                  .c_str());

    // An empty array still gets an offset; its count is 0.
    ExpectRun((std::string("bytes = build({f_required = 1, ") + EMPTY_REPEATED + "})").c_str());
    std::string bytes = GlobalBytes("bytes");
    ASSERT_GE(bytes.size(), sizeof(TestRecord));
    Repeated<float> floats;
    memcpy(&floats, bytes.data() + offsetof(TestRecord, r_float), sizeof(floats));
    EXPECT_EQ(0u, floats.m_Count);
    // Even with no elements the offset points past the record, so it is not 0 and cannot serve as
    // a test for emptiness; the count has to be used.
    EXPECT_GE((uint64_t)(uintptr_t)floats.m_Elements, sizeof(TestRecord));
}

TEST_F(ScriptYDFTest, ConversionErrors)
{
    RegisterFor("build_double", Lua_Build, &g_Double);
    RegisterFor("build_double_default", Lua_Build, &g_DoubleDefault);
    // Left without its closing brace, so that a case can append one more field before closing the
    // table.
    std::string valid = std::string("{f_required = 1, ") + EMPTY_REPEATED;
    struct Case
    {
        std::string m_Source;
        std::string m_Error;   // a part of the error text
    };
    // The sizes are chosen against the 2048-byte default buffer: a string of 3000 characters and
    // 600 floats, 2400 bytes, both exceed it but fail with different texts. A size of 8 cannot
    // even hold the record, which is a third error.
    const Case cases[] = {
        // The first required or repeated field in descriptor order.
        {"build({})", "Field r_float not specified in table"},
        {"build({r_float = {}, r_string = {}, r_inner = {}, r_hash = {}, r_bool = {}, r_position = {}})", "Field f_required not specified in table"},
        {"build(" + valid + ", f_hash = 'h'})", "hash expected, got string"},
        {"build(" + valid + ", f_position = {x = 1, y = 2, z = 3}})", "vector3 expected, got table"},
        {"build(" + valid + ", f_int = 'abc'})", "number expected, got string"},
        {"build(" + valid + ", f_inner = 5})", "table expected, got number"},
        // A hole inside the array's length: the element check fails on it.
        {"local a = {1, 2, 3, 4} a[3] = nil assert(#a == 4)\n"
         "build({f_required = 1, r_float = a, r_string = {}, r_inner = {}, r_hash = {}, r_bool = {}, r_position = {}})",
         "number expected, got nil"},
        {"build({f_required = 1, r_float = 5, r_string = {}, r_inner = {}, r_hash = {}, r_bool = {}, r_position = {}})",
         "table expected, got number"},
        {"build(" + valid + ", f_string = string.rep('x', 3000)})", "Message data doesn't fit"},
        {"local a = {} for i = 1, 600 do a[i] = i end\n"
         "build({f_required = 1, r_float = a, r_string = {}, r_inner = {}, r_hash = {}, r_bool = {}, r_position = {}})",
         "Message too large."},
        {"build(" + valid + "}, 8)", "sizeof(test_message) > 8"},
        {"build_double({d = 1})", "Unsupported type 1 in field d"},
        {"build_double({})", "Unsupported type 1 for unity value in field d"},
        {"build_double_default({})", "Unsupported type 1 for default value in field d"},
    };
    for (const Case& c : cases)
    {
        std::string error = ErrorOf(c.m_Source);
        // Looks for the text anywhere in the error, since errors from argument checks carry more
        // text around it.
        EXPECT_NE(std::string::npos, error.find(c.m_Error)) << c.m_Source << "\n" << error;
    }
    // Exact texts of the engine's own messages.
    EXPECT_EQ("test:1: Field r_float not specified in table", ErrorOf("build({})"));
    EXPECT_EQ("test:1: sizeof(test_message) > 8", ErrorOf("build(" + valid + "}, 8)"));
}

TEST_F(ScriptYDFTest, PushesPointersAndLuaReferences)
{
    // A record whose references are plain pointers (a message as loaded).
    InnerRecord inners[2] = {{"first", 1, 0.5f}, {0, 2, 0.0f}};
    const char* strings[2] = {"one", "two"};
    // Zeroing leaves unset strings null and array counts 0, which the snippet below sees as nil
    // and as empty tables.
    TestRecord record = {};
    record.f_string = "pointer text";
    record.f_uint = 0x80000000u;
    record.r_inner.m_Elements = inners;
    record.r_inner.m_Count = 2;
    record.r_string.m_Elements = strings;
    record.r_string.m_Count = 2;
    record.f_inner.name = "nested";
    // The final false makes references plain addresses, so inners and strings must stay alive
    // during the call.
    qeScript::PushYDF(L, &g_Test, (const char*)&record, false);
    lua_setglobal(L, "r");
    // Defaults belong to building from a table, not to pushing: the second element has a null name
    // and reads as nil, although its descriptor has the default "none". The bits 0x80000000 read
    // as -2147483648.
    ExpectRun("assert(r.f_string == 'pointer text' and r.f_inner.name == 'nested')\n"
              "assert(r.f_string_nodefault == nil, 'a null string is nil')\n"
              "assert(r.f_uint == -2147483648)\n"
              "assert(r.r_inner[1].name == 'first' and r.r_inner[2].name == nil and r.r_inner[2].value == 2)\n"
              "assert(r.r_string[2] == 'two' and #r.r_float == 0)\n");

    // lua_ref: the value at the key of the table behind the registry reference.
    lua_newtable(L);
    lua_pushstring(L, "referenced");
    lua_rawseti(L, -2, 5);
    // luaL_ref pops the table and returns the integer that now keeps it alive in the registry;
    // luaL_unref releases it at the end.
    int table_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    // The table has an entry at 5 alone, so keys 0 and 6 must give nil without raising an error.
    for (int32_t key : {5, 0, 6})
    {
        RefHolderRecord holder = {{key, table_ref}};
        qeScript::PushYDF(L, &g_RefHolder, (const char*)&holder, false);
        lua_getfield(L, -1, "r");
        if (key == 5)
            EXPECT_STREQ("referenced", lua_tostring(L, -1));
        else
            EXPECT_TRUE(lua_isnil(L, -1)) << key;
        // Removes the field value and the message table, so each round starts from the same stack
        // height.
        lua_pop(L, 2);
    }
    luaL_unref(L, LUA_REGISTRYINDEX, table_ref);
}

TEST_F(ScriptYDFTest, SubMessagesHeldByPointerGoToTheVariableArea)
{
    RegisterFor("roundtrip_pointer", Lua_RoundTrip, &g_PointerHolder);
    RegisterFor("build_pointer", Lua_Build, &g_PointerHolder);
    // An absent sub-message held by pointer stays nil. This differs from the embedded f_inner,
    // which an empty table fills with defaults.
    ExpectRun("local r = roundtrip_pointer({inner = {name = 'held'}, after = 4})\n"
              "assert(r.inner.name == 'held' and r.inner.value == 7 and r.after == 4)\n"
              "r = roundtrip_pointer({after = 5})\n"
              "assert(r.inner == nil and r.after == 5)\n"
              "bytes = build_pointer({inner = {name = 'held'}, after = 4})\n");
    std::string bytes = GlobalBytes("bytes");
    ASSERT_GE(bytes.size(), sizeof(PointerHolderRecord));
    PointerHolderRecord holder;
    memcpy(&holder, bytes.data(), sizeof(holder));
    // The member holds an offset into the message, to be read as a number. The checks below place
    // the whole InnerRecord after the holder record, on a 16-byte boundary and within the message.
    uint64_t offset = (uint64_t)(uintptr_t)holder.inner;
    EXPECT_EQ(4, holder.after);
    EXPECT_GE(offset, sizeof(PointerHolderRecord));
    EXPECT_EQ(0u, offset % 16);
    EXPECT_LE(offset + sizeof(InnerRecord), bytes.size());
}

TEST_F(ScriptYDFTest, Decoders)
{
    ExpectRun((std::string(FULL_TABLE) + "bytes = build(t)").c_str());
    std::string bytes = GlobalBytes("bytes");
    std::vector<char> storage(bytes.size() + 16);
    // The bytes are moved to an aligned buffer because they are read in place as a record.
    char* message = (char*)(((uintptr_t)storage.data() + 15) & ~(uintptr_t)15);
    memcpy(message, bytes.data(), bytes.size());

    // Many registrations grow the registry past its first capacity.
    static MessageDescriptor others[300];
    // The array is static because the registrations are not undone here, so the descriptors must
    // stay valid after the test returns.
    for (MessageDescriptor& other : others)
    {
        other = g_Decoded;
        qeScript::RegisterYDFDecoder(&other, DecodeAsText);
    }
    // Registered after the other 300, so finding it exercises the grown registry. It also puts
    // back a working decoder if the test runs again in the same process, since a failing one is
    // left behind below.
    qeScript::RegisterYDFDecoder(&g_Decoded, DecodeAsText);

    g_DecoderCalls = 0;
    qeScript::PushYDF(L, &g_Decoded, message, true);
    EXPECT_STREQ("decoded_message", lua_tostring(L, -1));
    // The last of the 300 copies must be found too, which shows that growth kept the earlier
    // entries.
    qeScript::PushYDF(L, &others[299], message, true);
    EXPECT_STREQ("decoded_message", lua_tostring(L, -1));
    EXPECT_EQ(2, g_DecoderCalls);
    lua_pop(L, 2);

    // The field-by-field form ignores the decoder; descriptors without one convert field by field.
    qeScript::PushYDFNoDecoder(L, &g_Decoded, message, true);
    lua_getfield(L, -1, "f_required");
    EXPECT_EQ(11, lua_tointeger(L, -1));
    lua_pop(L, 2);
    // g_Test shares its field table with g_Decoded but has no decoder, so the same bytes come out
    // as a table.
    qeScript::PushYDF(L, &g_Test, message, true);
    EXPECT_TRUE(lua_istable(L, -1));
    lua_pop(L, 1);

    // A later registration replaces the decoder; a failing one raises.
    qeScript::RegisterYDFDecoder(&g_Decoded, DecodeFails);
    // The address travels through a Lua global because the function below cannot capture local
    // variables.
    lua_pushlightuserdata(L, message);
    lua_setglobal(L, "message");
    // The failing push has to run inside a Lua call so that its error is caught and returned by
    // ErrorOf. A lambda without captures converts to the plain function pointer Lua expects, and
    // g_Decoded is reachable because it is not a local.
    Register("push_decoded", [](lua_State* L) {
        qeScript::PushYDF(L, &g_Decoded, (const char*)lua_touserdata(L, 1), true);
        return 1;
    });
    EXPECT_EQ("test:1: Failed to decode decoded_message message (3)", ErrorOf("push_decoded(message)"));
    // Still 2, so neither the field-by-field push, the g_Test push nor the replaced registration
    // called DecodeAsText again.
    EXPECT_EQ(2, g_DecoderCalls);
}
