// Loading wire data into one block per message: values, defaults, required
// fields, malformed input, pointer regions and offsets mode.
#include <stdint.h>
#include <string.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <qetest/assert_death.h>
#include <qesdk/ylib/memory.h>
#include <qesdk/ydf/ydf.h>

#include "test_ydf_helpers.h"
#include "ydf_test.h"
#include "manifest_ydf.h"
#include "data_ydf.h"
#include "engine_ydf.h"

using namespace qeYDF;
using namespace qeYDFTest;
using namespace qeYdfTestYDF;

namespace
{
    // Takes ints so that rows can list bytes above 0x7F, such as 0xA3, without a narrowing error
    // where char is signed. The result carries its own length, so zero bytes inside the data
    // survive.
    std::string Wire(std::initializer_list<int> values)
    {
        std::string out;
        for (int v : values)
            out.push_back((char)v);
        return out;
    }

    // Builds a base-128 varint, low seven bits first, with the high bit set on each byte but the
    // last. 300 gives 0xAC 0x02: the low byte of 300 | 0x80 is 0xAC, then 300 >> 7 is 2. Zero
    // still gives one byte, because the final push lies outside the loop.
    std::string Varint(uint64_t value)
    {
        std::string out;
        while (value >= 0x80)
        {
            // The cast keeps the low eight bits, so the higher bits still in value do not matter
            // here; the shift below brings them down for the next round.
            out.push_back((char)(value | 0x80));
            value >>= 7;
        }
        out.push_back((char)value);
        return out;
    }

    // Protobuf text escape of arbitrary bytes.
    std::string Escape(const std::string& bytes)
    {
        std::string out;
        // Room for the backslash, three digits and the terminating NUL.
        char octal[5];
        // Iterating as unsigned char keeps bytes from 0x80 up positive. A negative value would
        // print as a long octal number and be cut off by the buffer.
        for (unsigned char c : bytes)
        {
            // The fixed width of three digits matters: an escape takes at most three, so a digit
            // that follows in the data cannot be read as part of it. Byte 0x0A becomes \012.
            snprintf(octal, sizeof(octal), "\\%03o", c);
            out += octal;
        }
        return out;
    }

    // Shared by the pointer mode and offsets mode tests; CheckCatalogue holds the expected values,
    // so change the two together. The second cue leaves out value and the second child of head is
    // empty, which covers absent fields inside array elements.
    const char* CATALOGUE_TEXT =
        "title: \"things\"\n"
        "cues { id: \"alpha\" frame: 1 value: 0.5 }\n"
        "cues { id: \"beta\" frame: 2 }\n"
        "labels: \"x\" labels: \"\" labels: \"yz\"\n"
        "numbers: 1 numbers: 2 numbers: 3\n"
        "head { name: \"root\"\n"
        "       next { name: \"second\" next { children { name: \"leaf\" } } }\n"
        "       children { name: \"c1\" payload: \"p\" } children { } }\n"
        "blob: \"\\001\\002\\003\"\n";

    // Expects real pointers, so a block loaded in offsets mode must go through ResolvePointers
    // first. A failed ASSERT here ends just this helper and the calling test runs on; the asserts
    // on counts and pointers guard the dereferences that follow them.
    void CheckCatalogue(const Catalogue* c, uint32_t block_size)
    {
        EXPECT_STREQ("things", c->m_Title);
        ASSERT_EQ(2u, c->m_Cues.m_Count);
        EXPECT_STREQ("alpha", c->m_Cues[0].m_Id);
        EXPECT_EQ(1u, c->m_Cues[0].m_Frame);
        EXPECT_EQ(0.5f, c->m_Cues[0].m_Value);
        EXPECT_STREQ("beta", c->m_Cues[1].m_Id);
        EXPECT_EQ(2u, c->m_Cues[1].m_Frame);
        // Not given for this cue in the text, so the field shows its default, next to an element
        // whose value was given.
        EXPECT_EQ(0.0f, c->m_Cues[1].m_Value);
        ASSERT_EQ(3u, c->m_Labels.m_Count);
        EXPECT_STREQ("x", c->m_Labels[0]);
        EXPECT_STREQ("", c->m_Labels[1]);
        EXPECT_STREQ("yz", c->m_Labels[2]);
        ASSERT_EQ(3u, c->m_Numbers.m_Count);
        EXPECT_EQ(3u, c->m_Numbers[2]);
        ASSERT_EQ(3u, c->m_Blob.m_Count);
        EXPECT_EQ(0, memcmp(c->m_Blob.m_Data, "\001\002\003", 3));

        const Node& head = c->m_Head;
        EXPECT_STREQ("root", head.m_Name);
        ASSERT_NE(nullptr, head.m_Next);
        EXPECT_STREQ("second", head.m_Next->m_Name);
        ASSERT_NE(nullptr, head.m_Next->m_Next);
        EXPECT_EQ(nullptr, head.m_Next->m_Next->m_Name);   // absent, no default
        ASSERT_EQ(1u, head.m_Next->m_Next->m_Children.m_Count);
        EXPECT_STREQ("leaf", head.m_Next->m_Next->m_Children[0].m_Name);
        EXPECT_EQ(nullptr, head.m_Next->m_Next->m_Next);
        ASSERT_EQ(2u, head.m_Children.m_Count);
        EXPECT_STREQ("c1", head.m_Children[0].m_Name);
        ASSERT_EQ(1u, head.m_Children[0].m_Payload.m_Count);
        EXPECT_EQ('p', head.m_Children[0].m_Payload.m_Data[0]);
        EXPECT_EQ(nullptr, head.m_Children[1].m_Name);
        EXPECT_EQ(0u, head.m_Children[1].m_Children.m_Count);

        // Everything the record refers to lies in its one block.
        const void* pointers[] = {c->m_Title, c->m_Cues.m_Elements, c->m_Cues[0].m_Id, c->m_Labels.m_Elements,
                                  c->m_Labels[2], c->m_Numbers.m_Elements, c->m_Blob.m_Data, head.m_Next,
                                  head.m_Next->m_Next, head.m_Children.m_Elements, head.m_Children[0].m_Payload.m_Data};
        // A size of 1 asks whether the first byte pointed to is in the block; the extent of each
        // target is not measured here.
        for (const void* p : pointers)
            EXPECT_TRUE(InBlock(c, block_size, p, 1)) << p;
        // Arrays and sub-messages held by pointer start on 16-byte boundaries inside the block. In
        // a copied block this holds only if the copy itself is aligned to 16.
        EXPECT_EQ(0u, (uintptr_t)c->m_Cues.m_Elements % 16);
        EXPECT_EQ(0u, (uintptr_t)head.m_Next % 16);
    }

    // A light description: tags and a dynamic value nesting lists, structs and
    // fields_entry records, some held by pointer.
    const char* DATA_VALUE_TEXT =
        "data { struct {\n"
        "  fields { key: \"color\" value { list { values { number: 1 } values { number: 0.5 } values { string: \"x\" } } } }\n"
        "  fields { key: \"intensity\" value { number: 2 } }\n"
        "  fields { key: \"on\" value { bool: true } }\n"
        "  fields { key: \"none\" value { null: NULL_VALUE } }\n"
        "  fields { key: \"inner\" value { struct { fields { key: \"deep\" value { list { } } } } } }\n"
        "} }\n";

    // Checks DATA_VALUE_TEXT once loaded. tag_count is 0 or 2, depending on whether the caller put
    // the two tags before the text. Like CheckCatalogue it needs resolved pointers.
    void CheckData(const qeScriptYDF::Data* d, uint32_t block_size, uint32_t tag_count)
    {
        using namespace qeScriptYDF;
        ASSERT_EQ(tag_count, d->m_Tags.m_Count);
        if (tag_count)
        {
            EXPECT_STREQ("point_light", d->m_Tags[0]);
            EXPECT_STREQ("spot_light", d->m_Tags[1]);
        }
        // The selector holds the 1-based position of the oneof member that was loaded; 5 is the
        // struct member, as the \"inner\" entry below shows too.
        ASSERT_EQ(5, d->m_Data.m_Kind.m_Selected);
        const Struct& root = d->m_Data.m_Kind.m_Struct;
        ASSERT_EQ(5u, root.m_Fields.m_Count);
        const char* keys[] = {"color", "intensity", "on", "none", "inner"};
        // Selectors in the order of keys: list 6, number 2, bool 4, null 1, struct 5.
        const uint8_t kinds[] = {6, 2, 4, 1, 5};
        for (uint32_t i = 0; i < 5; ++i)
        {
            EXPECT_STREQ(keys[i], root.m_Fields[i].m_Key);
            // The value of an entry is held by pointer, which breaks the cycle from value through
            // struct and entry back to value. The assert must come before the reads through it.
            ASSERT_NE(nullptr, root.m_Fields[i].m_Value) << keys[i];
            EXPECT_TRUE(InBlock(d, block_size, root.m_Fields[i].m_Value, sizeof(Value)));
            EXPECT_EQ(0u, (uintptr_t)root.m_Fields[i].m_Value % 16);
            EXPECT_EQ(kinds[i], root.m_Fields[i].m_Value->m_Kind.m_Selected) << keys[i];
        }
        // The list member is a pointer while the struct member, read further down, lies inline in
        // its value. Both ways of storing a sub-message are therefore walked by this check.
        const ListValue* color = root.m_Fields[0].m_Value->m_Kind.m_List;
        ASSERT_NE(nullptr, color);
        EXPECT_TRUE(InBlock(d, block_size, color, sizeof(ListValue)));
        ASSERT_EQ(3u, color->m_Values.m_Count);
        EXPECT_EQ(1.0, color->m_Values[0].m_Kind.m_Number);
        EXPECT_EQ(0.5, color->m_Values[1].m_Kind.m_Number);
        EXPECT_STREQ("x", color->m_Values[2].m_Kind.m_String);
        EXPECT_EQ(2.0, root.m_Fields[1].m_Value->m_Kind.m_Number);
        EXPECT_TRUE(root.m_Fields[2].m_Value->m_Kind.m_Bool);
        EXPECT_EQ(NULL_VALUE, root.m_Fields[3].m_Value->m_Kind.m_Null);
        const Struct& inner = root.m_Fields[4].m_Value->m_Kind.m_Struct;
        ASSERT_EQ(1u, inner.m_Fields.m_Count);
        EXPECT_STREQ("deep", inner.m_Fields[0].m_Key);
        ASSERT_NE(nullptr, inner.m_Fields[0].m_Value);
        EXPECT_EQ(6, inner.m_Fields[0].m_Value->m_Kind.m_Selected);
        // A list that is present but has no elements still gets a record: the pointer is set and
        // the count is 0. An absent list would leave the pointer null.
        ASSERT_NE(nullptr, inner.m_Fields[0].m_Value->m_Kind.m_List);
        EXPECT_EQ(0u, inner.m_Fields[0].m_Value->m_Kind.m_List->m_Values.m_Count);
    }
}

// Uses the extreme values of the integer types, so a lost sign or a cut to fewer bits shows. The
// -1 in i32 is sent as a ten-byte varint, and the largest u64 needs all 64 bits.
TEST(YDFLoad, EveryScalarTypeStringAndBytes)
{
    Loaded<Scalars> s(Encode("ydf_test.scalars",
        "d: 0.25 f: 3.5 i64: -9223372036854775808 u64: 18446744073709551615 i32: -1 b: true\n"
        "u32: 4294967295 e: STAGE_FRAGMENT s: \"hello\" raw: \"a\\000b\""));
    ASSERT_EQ(RESULT_OK, s.m_Result);
    EXPECT_EQ(0.25, s->m_D);
    EXPECT_EQ(3.5f, s->m_F);
    EXPECT_EQ(INT64_MIN, s->m_I64);
    EXPECT_EQ(UINT64_MAX, s->m_U64);
    EXPECT_EQ(-1, s->m_I32);
    EXPECT_TRUE(s->m_B);
    EXPECT_EQ(0xFFFFFFFFu, s->m_U32);
    EXPECT_EQ(STAGE_FRAGMENT, s->m_E);
    EXPECT_STREQ("hello", s->m_S);
    // The count carries the length of bytes fields. The NUL in the middle would end a string
    // comparison after \"a\", hence memcmp over three bytes.
    ASSERT_EQ(3u, s->m_Raw.m_Count);
    EXPECT_EQ(0, memcmp(s->m_Raw.m_Data, "a\0b", 3));
    EXPECT_EQ(0u, (uintptr_t)s.m_Message % 16);
    EXPECT_EQ(0u, (uintptr_t)s->m_Raw.m_Data % 16);

    Loaded<BigNumbers> big(Encode("ydf_test.big_numbers", "n1: 1 n16: 16 n2047: 2047 n4194303: 4194303"));
    ASSERT_EQ(RESULT_OK, big.m_Result);
    EXPECT_EQ(16u, big->m_N16);
    EXPECT_EQ(2047u, big->m_N2047);
    EXPECT_EQ(4194303u, big->m_N4194303);
    EXPECT_EQ(16u, big.m_Size);   // fixed size: the record is the block
}

TEST(YDFLoad, EmptyInputGivesDefaults)
{
    // Braces are needed: with parentheses, s(std::string()) would declare a function instead of an
    // object.
    Loaded<Scalars> s{std::string()};
    ASSERT_EQ(RESULT_OK, s.m_Result);
    EXPECT_EQ(1.5, s->m_D);
    EXPECT_EQ(-2.25f, s->m_F);
    EXPECT_EQ(-5000000000ll, s->m_I64);
    EXPECT_EQ(UINT64_MAX, s->m_U64);
    EXPECT_EQ(-7, s->m_I32);
    EXPECT_TRUE(s->m_B);
    EXPECT_EQ(4000000000u, s->m_U32);
    EXPECT_EQ(STAGE_COMPUTE, s->m_E);
    EXPECT_STREQ("text", s->m_S);
    // Five bytes are the four letters and the NUL. A default text is copied into the block, so the
    // record does not point into the descriptor.
    EXPECT_TRUE(InBlock(s.m_Message, s.m_Size, s->m_S, 5));
    EXPECT_EQ(nullptr, s->m_Raw.m_Data);
    EXPECT_EQ(0u, s->m_Raw.m_Count);
    EXPECT_EQ(96u, s.m_Size);   // record 72, at 80 "text" and its NUL, rounded to 16

    Loaded<Point> p{std::string()};
    ASSERT_EQ(RESULT_OK, p.m_Result);
    EXPECT_EQ(0.0f, p->m_X);
    EXPECT_EQ(1.0f, p->m_Y);
    // Two floats and nothing behind them: the block has exactly the size of the record and is not
    // rounded up to 16.
    EXPECT_EQ(8u, p.m_Size);

    Loaded<Empty> e{std::string()};
    ASSERT_EQ(RESULT_OK, e.m_Result);
    // A C++ struct without members still has size 1, so even this message gives a block that has
    // to be freed.
    EXPECT_EQ(1u, e.m_Size);

    Loaded<qeEngineYDF::Reboot> reboot{std::string()};
    ASSERT_EQ(RESULT_OK, reboot.m_Result);
    // EXPECT_STREQ treats null as different from any text, so this also proves that the pointer is
    // set. A string without a default stays null instead, as the names in the catalogue show.
    EXPECT_STREQ("", reboot->m_Arg1);
    EXPECT_STREQ("", reboot->m_Arg6);
}

TEST(YDFLoad, MissingRequiredFieldFailsWithItsWarning)
{
    // Each row leaves out a required field. The third leaves it out of a repeated element, and the
    // warning then names the type that lacks the field, cue, and not the message that holds it.
    const struct
    {
        const MessageDescriptor* m_Desc;
        const char*              m_Type;
        const char*              m_Text;
        const char*              m_Warning;
    } cases[] = {
        {Nested::m_YDFDescriptor, "ydf_test.nested", "inner { s: \"x\" }", "WARNING:YDF: Missing required field nested.id"},
        {FixedPair::m_YDFDescriptor, "ydf_test.fixed_pair", "p { x: 1 }", "WARNING:YDF: Missing required field fixed_pair.tag"},
        {Repeats::m_YDFDescriptor, "ydf_test.repeats", "cues { id: \"a\" }", "WARNING:YDF: Missing required field cue.frame"},
        {qeEngineYDF::Exit::m_YDFDescriptor, "engine.exit", "", "WARNING:YDF: Missing required field exit.code"},
    };
    for (const auto& c : cases)
    {
        // Relies on protoc encoding a message that lacks required fields; it must not count that
        // as a failure, or RunProtoc would fail the test.
        std::string bytes = Encode(c.m_Type, c.m_Text);
        LogCapture log;
        // Starts with values the loader would not produce here, so the checks after the call prove
        // that a failed load overwrites both outputs.
        void* message = (void*)1;
        uint32_t size = 99;
        EXPECT_EQ(RESULT_MISSING_REQUIRED_FIELD,
                  LoadMessageEx(bytes.data(), (uint32_t)bytes.size(), c.m_Desc, &message, false, &size)) << c.m_Type;
        EXPECT_EQ(nullptr, message);
        EXPECT_EQ(0u, size);
        // Text() closes the log before reading it, so it comes after the load. Exactly one
        // occurrence is wanted, although loading takes more than one pass over the message.
        EXPECT_EQ(1u, CountOccurrences(log.Text(), c.m_Warning)) << c.m_Warning;
    }
}

// An empty compiled file may reach the loader without a buffer (a nested
// load of a 0-byte file): it is the empty message, so a type with required
// fields fails with a load error instead of an assertion.
TEST(YDFLoad, NoBufferIsEmptyInput)
{
    // The result depends on size and type: no buffer with size 0 is read as an empty message,
    // while no buffer with a size above 0 is malformed input.
    const struct
    {
        const MessageDescriptor* m_Desc;
        uint32_t                 m_Size;
        Result                   m_Result;
    } cases[] = {
        {Scalars::m_YDFDescriptor, 0, RESULT_OK},                                  // defaults
        {qeEngineYDF::Exit::m_YDFDescriptor, 0, RESULT_MISSING_REQUIRED_FIELD},
        {Scalars::m_YDFDescriptor, 4, RESULT_DECODE_ERROR},                        // bytes claimed, none given
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Size);
        LogCapture log;
        void* message = 0;
        uint32_t size = 99;
        EXPECT_EQ(c.m_Result, LoadMessageEx(nullptr, c.m_Size, c.m_Desc, &message, false, &size));
        EXPECT_EQ(c.m_Result == RESULT_OK, message != nullptr);
        if (message)
        {
            // The cast is right because the one row that loads uses the Scalars descriptor. -7 is
            // the default of i32, so defaults were filled in without a buffer too.
            EXPECT_EQ(-7, ((Scalars*)message)->m_I32);
            FreeMessage(message);
        }
    }
}

TEST(YDFLoad, MalformedInput)
{
    // Holds nine bytes of 0xff, each a varint byte with its continuation bit set. The rows append
    // the tenth byte, or the tenth and eleventh.
    const std::string ten_ff(9, '\xff');
    // A tag is the field number shifted left by three, plus the wire type. 0xA3 0x01 decodes to
    // 163, which is 20 * 8 + 3: field 20, which Scalars does not have, with wire type 3. Unknown
    // fields of wire types 0, 1, 2 and 5 are skipped if their bytes are there. A known field must
    // have the wire type of its own type, so packed arrays are refused.
    const struct
    {
        const char*              m_What;
        const MessageDescriptor* m_Desc;
        std::string              m_Bytes;
        Result                   m_Result;
    } cases[] = {
        {"tag with field number 0", Scalars::m_YDFDescriptor, Wire({0x00, 0x01}), RESULT_DECODE_ERROR},
        {"truncated tag", Scalars::m_YDFDescriptor, Wire({0x80}), RESULT_DECODE_ERROR},
        {"unknown field, wire type 3", Scalars::m_YDFDescriptor, Wire({0xA3, 0x01}), RESULT_DECODE_ERROR},
        {"unknown field, wire type 4", Scalars::m_YDFDescriptor, Wire({0xA4, 0x01}), RESULT_DECODE_ERROR},
        {"unknown field, wire type 6", Scalars::m_YDFDescriptor, Wire({0xA6, 0x01}), RESULT_DECODE_ERROR},
        {"unknown field, wire type 7", Scalars::m_YDFDescriptor, Wire({0xA7, 0x01}), RESULT_DECODE_ERROR},
        {"unknown field, wire type 0", Scalars::m_YDFDescriptor, Wire({0xA0, 0x01, 0xFF, 0x01}), RESULT_OK},
        {"unknown field, wire type 1", Scalars::m_YDFDescriptor, Wire({0xA1, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}), RESULT_OK},
        {"unknown field, wire type 2", Scalars::m_YDFDescriptor, Wire({0xA2, 0x01, 0x02, 'a', 'b'}), RESULT_OK},
        {"unknown field, wire type 5", Scalars::m_YDFDescriptor, Wire({0xA5, 0x01, 1, 2, 3, 4}), RESULT_OK},
        {"unknown field past the end", Scalars::m_YDFDescriptor, Wire({0xA1, 0x01, 1, 2, 3}), RESULT_DECODE_ERROR},
        {"unknown length past the end", Scalars::m_YDFDescriptor, Wire({0xA2, 0x01, 0x04, 'a'}), RESULT_DECODE_ERROR},
        {"group wire type on a double", Scalars::m_YDFDescriptor, Wire({0x0B}), RESULT_DECODE_ERROR},
        {"varint wire type on a double", Scalars::m_YDFDescriptor, Wire({0x08, 0x01}), RESULT_DECODE_ERROR},
        {"64-bit wire type on a float", Scalars::m_YDFDescriptor, Wire({0x11, 0, 0, 0, 0, 0, 0, 0, 0}), RESULT_DECODE_ERROR},
        {"truncated double", Scalars::m_YDFDescriptor, Wire({0x09, 1, 2, 3}), RESULT_DECODE_ERROR},
        {"truncated float", Scalars::m_YDFDescriptor, Wire({0x15, 1, 2}), RESULT_DECODE_ERROR},
        {"truncated varint", Scalars::m_YDFDescriptor, Wire({0x28, 0x80}), RESULT_DECODE_ERROR},
        {"10-byte varint", Scalars::m_YDFDescriptor, "\x28" + ten_ff + "\x01", RESULT_OK},
        {"11-byte varint", Scalars::m_YDFDescriptor, "\x28" + ten_ff + "\xff\x01", RESULT_DECODE_ERROR},
        {"string past the end", Scalars::m_YDFDescriptor, Wire({0x4A, 0x05, 'a', 'b'}), RESULT_DECODE_ERROR},
        {"bytes past the end", Scalars::m_YDFDescriptor, Wire({0x52, 0x03, 0x01}), RESULT_DECODE_ERROR},
        {"packed repeated int32", Repeats::m_YDFDescriptor, Wire({0x2A, 0x02, 0x01, 0x02}), RESULT_DECODE_ERROR},
        {"packed repeated float", Repeats::m_YDFDescriptor, Wire({0x12, 0x04, 0, 0, 0x80, 0x3F}), RESULT_DECODE_ERROR},
        {"sub-message past the end", Repeats::m_YDFDescriptor, Wire({0x52, 0x05, 0x0A, 0x00}), RESULT_DECODE_ERROR},
        {"string past its sub-message", Repeats::m_YDFDescriptor, Wire({0x52, 0x02, 0x0A, 0x05, 'a', 'b', 'c'}), RESULT_DECODE_ERROR},
        {"repeated string past the end", Repeats::m_YDFDescriptor, Wire({0x4A, 0x03, 'a'}), RESULT_DECODE_ERROR},
        {"pointer sub-message past the end", Node::m_YDFDescriptor, Wire({0x12, 0x03, 0x0A}), RESULT_DECODE_ERROR},
        {"fixed-size record, truncated", FixedPair::m_YDFDescriptor, Wire({0x18, 0x01, 0x0A, 0x05, 0x0D}), RESULT_DECODE_ERROR},
        {"fixed-size record, packed", FixedPair::m_YDFDescriptor, Wire({0x1A, 0x01, 0x01}), RESULT_DECODE_ERROR},
    };
    for (const auto& c : cases)
    {
        void* message = (void*)1;
        uint32_t size = 99;
        Result result = LoadMessageEx(c.m_Bytes.data(), (uint32_t)c.m_Bytes.size(), c.m_Desc, &message, false, &size);
        EXPECT_EQ(c.m_Result, result) << c.m_What;
        if (result == RESULT_OK)
        {
            // Must stop the test on null, since FreeMessage asserts that it was given a message.
            ASSERT_NE(nullptr, message);
            FreeMessage(message);
            // A row that loads ends here; the checks below hold for failed loads only.
            continue;
        }
        EXPECT_EQ(nullptr, message) << c.m_What;
        EXPECT_EQ(0u, size) << c.m_What;
    }

    // A negative int32 travels as ten bytes and keeps its low 32 bits; a bool
    // is true when those bits are not zero.
    Loaded<Scalars> minus_one("\x28" + ten_ff + "\x01");
    ASSERT_EQ(RESULT_OK, minus_one.m_Result);
    EXPECT_EQ(-1, minus_one->m_I32);
    // A field that the input does not mention keeps its default when other fields are present.
    EXPECT_EQ(1.5, minus_one->m_D);
    Loaded<Scalars> wide_bool(Wire({0x30, 0x80, 0x80, 0x80, 0x80, 0x10}));
    ASSERT_EQ(RESULT_OK, wide_bool.m_Result);
    // The value bytes 80 80 80 80 10 put 0x10 at bit 28, which makes 2 to the power of 32. Its low
    // 32 bits are zero, so the bool reads false although the number sent is not zero.
    EXPECT_FALSE(wide_bool->m_B);
}

// Varints of every length, at the very end of the input and followed by more
// bytes, as single fields and as repeated elements (which the counting pass skips).
TEST(YDFLoad, VarintsOfEveryLength)
{
    // Most values sit where the encoded length changes: 127 takes one byte and 128 two, 16383 two
    // and 16384 three, (1 << 63) - 1 nine and 1 << 63 ten.
    const uint64_t values[] = {0, 1, 127, 128, 16383, 16384, 1ull << 21, (1ull << 28) - 1, 1ull << 35, 1ull << 42,
                               1ull << 49, (1ull << 56) - 1, 1ull << 56, (1ull << 63) - 1, 1ull << 63, UINT64_MAX};
    const std::string padding = Wire({0xA2, 0x01, 0x0A}) + std::string(10, 'p');   // an unknown field of 10 bytes
    for (uint64_t v : values)
    {
        for (bool padded : {false, true})
        {
            // Without the tail the varint ends exactly where the input ends, so reading ahead
            // would leave the message. With it, 13 more bytes follow, which must not leak into the
            // value.
            const std::string tail = padded ? padding : std::string();
            // 0x20 is the tag of field 4 with wire type 0; field 4 is u64 in both Scalars and
            // Repeats.
            Loaded<Scalars> s("\x20" + Varint(v) + tail);
            ASSERT_EQ(RESULT_OK, s.m_Result) << v;
            EXPECT_EQ(v, s->m_U64);
            Loaded<Repeats> r("\x20" + Varint(v) + "\x20" + Varint(v) + tail);
            ASSERT_EQ(RESULT_OK, r.m_Result) << v;
            ASSERT_EQ(2u, r->m_U64.m_Count);
            // The second element is the telling one: it is right only if the length of the first
            // varint was found correctly while counting and while loading.
            EXPECT_EQ(v, r->m_U64[1]);
        }
    }
    // Bits past the 64th in a tenth byte are dropped.
    Loaded<Scalars> wide("\x20" + std::string(9, '\xff') + "\x7f");
    ASSERT_EQ(RESULT_OK, wide.m_Result);
    // Nine 0xff bytes supply bits 0 to 62. From the tenth byte, 0x7f, only the lowest bit is kept,
    // as bit 63.
    EXPECT_EQ(UINT64_MAX, wide->m_U64);
}

TEST(YDFLoad, RepeatedFieldsOfEveryTypeInInputOrder)
{
    // Occurrences of one repeated field interleaved with others (a, b, a)
    // load in input order: concatenated messages stand for interleaving.
    std::string bytes = Encode("ydf_test.repeats", "i32: 1 s: \"one\" cues { id: \"a\" frame: 1 }") +
                        Encode("ydf_test.repeats", "u32: 5 d: 0.5 b: true e: STAGE_COMPUTE") +
                        Encode("ydf_test.repeats", "i32: -2 s: \"two\" cues { id: \"b\" frame: 2 } f: 1.5 i64: -3 u64: 4") +
                        Encode("ydf_test.repeats", "u32: 6 b: false");
    // i32 comes in the first and third part, u32 in the second and fourth. Each array is one
    // contiguous run in the block, so it has to be sized for all its occurrences and then filled
    // piece by piece.
    Loaded<Repeats> r(bytes);
    ASSERT_EQ(RESULT_OK, r.m_Result);
    ASSERT_EQ(2u, r->m_I32.m_Count);
    EXPECT_EQ(1, r->m_I32[0]);
    EXPECT_EQ(-2, r->m_I32[1]);
    ASSERT_EQ(2u, r->m_U32.m_Count);
    EXPECT_EQ(5u, r->m_U32[0]);
    EXPECT_EQ(6u, r->m_U32[1]);
    ASSERT_EQ(2u, r->m_S.m_Count);
    EXPECT_STREQ("one", r->m_S[0]);
    EXPECT_STREQ("two", r->m_S[1]);
    ASSERT_EQ(2u, r->m_Cues.m_Count);
    EXPECT_STREQ("b", r->m_Cues[1].m_Id);
    EXPECT_EQ(2u, r->m_Cues[1].m_Frame);
    ASSERT_EQ(2u, r->m_B.m_Count);
    EXPECT_TRUE(r->m_B[0]);
    EXPECT_FALSE(r->m_B[1]);
    ASSERT_EQ(1u, r->m_D.m_Count);
    EXPECT_EQ(0.5, r->m_D[0]);
    ASSERT_EQ(1u, r->m_F.m_Count);
    EXPECT_EQ(1.5f, r->m_F[0]);
    EXPECT_EQ(-3, r->m_I64[0]);
    EXPECT_EQ(4u, r->m_U64[0]);
    EXPECT_EQ(STAGE_COMPUTE, r->m_E[0]);
    const void* arrays[] = {r->m_D.m_Elements, r->m_F.m_Elements, r->m_I64.m_Elements, r->m_U64.m_Elements,
                            r->m_I32.m_Elements, r->m_B.m_Elements, r->m_U32.m_Elements, r->m_E.m_Elements,
                            r->m_S.m_Elements, r->m_Cues.m_Elements};
    for (const void* a : arrays)
    {
        EXPECT_TRUE(InBlock(r.m_Message, r.m_Size, a, 1));
        // Even the arrays of one-byte bools and of 4-byte numbers start on a 16-byte boundary.
        EXPECT_EQ(0u, (uintptr_t)a % 16);
    }
}

TEST(YDFLoad, FieldsThatOccurAgain)
{
    // Scalars and strings keep the last value; bytes are replaced.
    Loaded<Scalars> s(Encode("ydf_test.scalars", "i32: 1 s: \"a\" raw: \"xy\"") +
                      Encode("ydf_test.scalars", "i32: 2 s: \"bb\" raw: \"z\""));
    ASSERT_EQ(RESULT_OK, s.m_Result);
    EXPECT_EQ(2, s->m_I32);
    EXPECT_STREQ("bb", s->m_S);
    ASSERT_EQ(1u, s->m_Raw.m_Count);
    EXPECT_EQ('z', s->m_Raw.m_Data[0]);

    // An inline sub-message loads again into the same place; its arrays start
    // afresh, sized for the new occurrence.
    Loaded<Nested> n(Encode("ydf_test.nested", "id: 1 lists { i32: 1 i32: 2 s: \"p\" }") +
                     Encode("ydf_test.nested", "lists { i32: 3 }"));
    // Protobuf's own merge would join the arrays to 1, 2, 3. Here the later occurrence replaces
    // the earlier one, so i32 holds just 3 and the \"p\" in s is gone.
    ASSERT_EQ(RESULT_OK, n.m_Result);
    ASSERT_EQ(1u, n->m_Lists.m_I32.m_Count);
    EXPECT_EQ(3, n->m_Lists.m_I32[0]);
    EXPECT_EQ(0u, n->m_Lists.m_S.m_Count);

    // A sub-message held by pointer takes the next region.
    Loaded<Node> node(Encode("ydf_test.node", "next { name: \"a\" }") + Encode("ydf_test.node", "next { name: \"b\" }"));
    ASSERT_EQ(RESULT_OK, node.m_Result);
    ASSERT_NE(nullptr, node->m_Next);
    // The pointer is moved to the record of the second occurrence, so the name is \"b\" and
    // nothing is merged from the first.
    EXPECT_STREQ("b", node->m_Next->m_Name);

    // A oneof's selector byte names the member loaded last.
    Loaded<ResourceType> rt(Encode("ydf_test.resource_type", "shader_type: STAGE_COMPUTE") +
                            Encode("ydf_test.resource_type", "type_index: 5"));
    ASSERT_EQ(RESULT_OK, rt.m_Result);
    EXPECT_EQ(5, rt->m_Binding.m_TypeIndex);
    EXPECT_EQ(2, rt->m_Binding.m_Selected);
    // Reads the selector through its raw position: the members share the first four bytes and the
    // selector byte follows at offset 4. A change in the record's layout would show here.
    EXPECT_EQ(2, ((const uint8_t*)rt.m_Message)[4]);
    Loaded<ResourceType> none{std::string()};
    ASSERT_EQ(RESULT_OK, none.m_Result);
    // 0 means that no member was loaded; the members themselves count from 1.
    EXPECT_EQ(0, none->m_Binding.m_Selected);
}

// A oneof member that takes the shared place over from another starts from
// zero: the bytes of a number never read as the text pointer of a record.
TEST(YDFLoad, OneofMemberTakingOverSharedStorageStartsClean)
{
    // Joining two encoded messages puts both members of the oneof into one input, the number
    // first. The later one must win.
    std::string bytes = Encode("ydf_test.choice", "number: 1.5") + Encode("ydf_test.choice", "labelled { n: 3 }");
    for (bool use_offsets : {false, true})
    {
        Loaded<Choice> c(bytes, use_offsets);
        ASSERT_EQ(RESULT_OK, c.m_Result);
        // In offsets mode a leftover of the number would be taken for an offset and turned into a
        // stray pointer, so the label is checked after resolving.
        if (use_offsets)
            ResolvePointers(Choice::m_YDFDescriptor, c.m_Message);
        EXPECT_EQ(2, c->m_Pick.m_Selected);
        EXPECT_EQ(nullptr, c->m_Pick.m_Labelled.m_Label);
        EXPECT_EQ(3u, c->m_Pick.m_Labelled.m_N);
        qeArray<uint8_t> saved;
        ASSERT_EQ(RESULT_OK, SaveMessageToArray(c.m_Message, Choice::m_YDFDescriptor, saved));
        // 12 04 opens the second member with four bytes, 0a 00 is the label and 10 03 is n = 3. A
        // null string is thus saved as a text of length zero. The length 6 is given because the
        // literal contains a NUL.
        EXPECT_EQ(std::string("\x12\x04\x0a\x00\x10\x03", 6), std::string((const char*)saved.Begin(), saved.Size()));
    }
}

TEST(YDFLoad, AbsentInlineSubMessagesTakeTheirFieldsDefaults)
{
    std::string bytes = Encode("ydf_test.nested", "id: 7");
    // Opened after the encoding and before the first load, because the warnings counted at the end
    // are printed while defaults are applied.
    LogCapture log;
    Loaded<Nested> n(bytes);
    ASSERT_EQ(RESULT_OK, n.m_Result);
    EXPECT_EQ(1.5, n->m_Inner.m_D);
    EXPECT_EQ(-7, n->m_Inner.m_I32);
    EXPECT_EQ(STAGE_COMPUTE, n->m_Inner.m_E);
    EXPECT_STREQ("text", n->m_Inner.m_S);
    EXPECT_EQ(0u, n->m_Lists.m_I32.m_Count);
    // A required field inside an absent sub-message does not fail the load: it stays zero and a
    // warning is logged. It fails a load only when the sub-message itself is in the input.
    EXPECT_EQ(0u, n->m_Strict.m_Must);
    EXPECT_EQ(3u, n->m_Strict.m_May);
    EXPECT_EQ(4u, n->m_Blob.m_N);
    EXPECT_EQ(0u, n->m_Blob.m_Blob.m_Count);
    EXPECT_EQ(0, n->m_Kind.m_Binding.m_Selected);

    Loaded<Holder> h{std::string()};
    ASSERT_EQ(RESULT_OK, h.m_Result);
    EXPECT_STREQ("ring", h->m_R.m_Name);
    EXPECT_EQ(0u, h->m_R.m_Links.m_Count);

    Loaded<WithBytesDefault> top{std::string()};
    ASSERT_EQ(RESULT_OK, top.m_Result);
    EXPECT_EQ(4u, top->m_N);

    // Each warning once: the sizing pass does not repeat them.
    std::string text = log.Text();
    // Taken after all three loads, so the counts below are sums. The warning about bytes appears
    // twice: once for the absent blob inside nested and once for the record loaded on its own.
    const struct
    {
        const char* m_Line;
        size_t      m_Count;
    } warnings[] = {
        {"WARNING:YDF: Invalid message type. Required field (must) in an optional message.", 1},
        {"WARNING:YDF: Default values for 'bytes' is not supported", 2},
        {"WARNING:YDF: Default values for 'oneof' fields are not supported for field resource_type.shader_type", 1},
        {"WARNING:YDF: Default values for 'oneof' fields are not supported for field resource_type.type_index", 1},
        {"WARNING:YDF: Default values for field ring.links is not supported, cyclic dependencies found", 1},
    };
    for (const auto& w : warnings)
        EXPECT_EQ(w.m_Count, CountOccurrences(text, w.m_Line)) << w.m_Line << "\nlog:\n" << text;
}

TEST(YDFLoad, DataMessageWithPointerRegions)
{
    // Loads the same value with and without tags in front. The tag array and its texts need room
    // in the same block, so the records held by pointer must come out right with both layouts.
    const std::string variants[] = {"", "tags: \"point_light\" tags: \"spot_light\"\n"};
    for (uint32_t v = 0; v < 2; ++v)
    {
        Loaded<qeScriptYDF::Data> d(Encode("script.data", variants[v] + DATA_VALUE_TEXT));
        ASSERT_EQ(RESULT_OK, d.m_Result);
        CheckData(d.m_Message, d.m_Size, v ? 2 : 0);
    }
    // No value at all: the pointer members stay null and every oneof member
    // is reported as taking no default.
    LogCapture log;
    Loaded<qeScriptYDF::Data> empty(Encode("script.data", "tags: \"a\""));
    ASSERT_EQ(RESULT_OK, empty.m_Result);
    EXPECT_EQ(0, empty->m_Data.m_Kind.m_Selected);
    // Searches for the end of the line only, so the check covers one oneof member, list, and
    // expects it to be reported once.
    EXPECT_EQ(1u, CountOccurrences(log.Text(), "not supported for field value.list"));
}

TEST(YDFLoad, SameBytesTwiceGiveEqualBlocks)
{
    std::string bytes = Encode("ydf_test.catalogue", CATALOGUE_TEXT);
    Loaded<Catalogue> a(bytes), b(bytes);
    ASSERT_EQ(RESULT_OK, a.m_Result);
    ASSERT_EQ(RESULT_OK, b.m_Result);
    // In pointer mode only the sizes can be compared, since each block holds its own addresses.
    EXPECT_EQ(a.m_Size, b.m_Size);
    CheckCatalogue(a.m_Message, a.m_Size);
    // In offsets mode the blocks hold no addresses at all: byte for byte equal.
    Loaded<Catalogue> c(bytes, true), d(bytes, true);
    ASSERT_EQ(RESULT_OK, c.m_Result);
    ASSERT_EQ(a.m_Size, c.m_Size);
    ASSERT_EQ(c.m_Size, d.m_Size);
    // Compares the whole blocks, including padding in the records and gaps left by alignment. A
    // byte the loader left unset could make this fail.
    EXPECT_EQ(0, memcmp(c.m_Message, d.m_Message, c.m_Size));
}

// A block loaded in offsets mode holds no address: copied anywhere, with the
// original gone, it resolves into a valid message. This covers arrays of every
// type, strings inside repeated sub-messages and sub-messages held by pointer.
TEST(YDFLoad, OffsetsModeBlocksSurviveACopy)
{
    struct Case
    {
        const char*              m_Type;
        const MessageDescriptor* m_Desc;
        std::string              m_Text;
    };
    const Case cases[] = {
        {"ydf_test.catalogue", Catalogue::m_YDFDescriptor, CATALOGUE_TEXT},
        {"script.data", qeScriptYDF::Data::m_YDFDescriptor, std::string("tags: \"point_light\" tags: \"spot_light\"\n") + DATA_VALUE_TEXT},
    };
    for (const Case& c : cases)
    {
        std::string bytes = Encode(c.m_Type, c.m_Text);
        // Held as a plain pointer and not in Loaded, because the test itself must destroy the
        // original before it looks at the copy.
        void* original = 0;
        uint32_t size = 0;
        ASSERT_EQ(RESULT_OK, LoadMessageEx(bytes.data(), (uint32_t)bytes.size(), c.m_Desc, &original, true, &size));
        // References are offsets past the top record.
        uint64_t first_reference;
        // Both records begin with a reference eight bytes wide: the title in one, the tag array in
        // the other. memcpy reads it as a number, since it is not yet an address. This needs a
        // target with 64-bit pointers.
        memcpy(&first_reference, original, 8);
        // What a record refers to lies behind the top record, so a real offset is never smaller
        // than the record. That leaves 0 free to stand for an absent reference.
        EXPECT_GE(first_reference, c.m_Desc->m_Size);
        EXPECT_LT(first_reference, size);

        void* copy = 0;
        // The copy must have the 16-byte alignment of a loaded block. Offsets keep distances from
        // the start, so the alignment checks on the parts fail if the start is misaligned.
        ASSERT_EQ(qeMemory::RESULT_OK, qeMemory::AlignedMalloc(&copy, 16, size));
        memcpy(copy, original, size);
        // Overwritten before it is freed: an address into the old block that slipped into the copy
        // would then lead to 0xCD bytes and not, by luck, to correct values.
        memset(original, 0xCD, size);
        FreeMessage(original);
        // The descriptor tells where the references are, so it must be the one the block was
        // loaded with.
        ResolvePointers(c.m_Desc, copy);
        if (c.m_Desc == Catalogue::m_YDFDescriptor)
            CheckCatalogue((const Catalogue*)copy, size);
        else
            CheckData((const qeScriptYDF::Data*)copy, size, 2);
        // The copy came from AlignedMalloc, so it goes back through AlignedFree and not through
        // FreeMessage.
        qeMemory::AlignedFree(copy);
    }

    // Absent references resolve to null.
    std::string bytes = Encode("ydf_test.node", "children { }");
    Loaded<Node> n(bytes, true);
    ASSERT_EQ(RESULT_OK, n.m_Result);
    // An absent reference is stored as 0 and must stay null here; adding the block's address to it
    // would give a pointer to the top record.
    ResolvePointers(Node::m_YDFDescriptor, n.m_Message);
    EXPECT_EQ(nullptr, n->m_Name);
    EXPECT_EQ(nullptr, n->m_Next);
    EXPECT_EQ(nullptr, n->m_Payload.m_Data);
    ASSERT_EQ(1u, n->m_Children.m_Count);
    EXPECT_EQ(nullptr, n->m_Children[0].m_Name);
}

// A message whose types outnumber the loader's cache of type facts: every
// level continues with its own fields after its sub-message was loaded.
TEST(YDFLoad, ManyTypesInOneMessage)
{
    std::string text;
    for (int level = 1; level <= 18; ++level)
        text += "next { ";
    // \"next { \" is seven characters long. Eighteen were added and one is taken off again, which
    // leaves 17 steps from link01 down to link18.
    text.resize(text.size() - 7 * 1);   // the 18th type has no "next"
    std::string close;
    // Runs from the innermost level outwards, because each piece ends with the brace that closes
    // its own level. Level 18 gives name \"n18\" and the values 18 and 180.
    for (int level = 18; level >= 1; --level)
    {
        char fields[64];
        snprintf(fields, sizeof(fields), " name: \"n%d\" values: %d values: %d }", level, level, level * 10);
        close += fields;
    }
    close.resize(close.size() - 2);   // link01 is the top record: no closing brace
    std::string bytes = Encode("ydf_test.link01", text + close);
    Loaded<Link01> top(bytes);
    ASSERT_EQ(RESULT_OK, top.m_Result);
    EXPECT_STREQ("n1", top->m_Name);
    ASSERT_EQ(2u, top->m_Values.m_Count);
    EXPECT_EQ(10u, top->m_Values[1]);
    // Sixteen steps lead from link01 to link17. These sub-messages lie inline, so there is no
    // pointer to check on the way.
    const Link17& l17 = top->m_Next.m_Next.m_Next.m_Next.m_Next.m_Next.m_Next.m_Next.m_Next.m_Next.m_Next.m_Next.m_Next.m_Next.m_Next.m_Next;
    EXPECT_STREQ("n17", l17.m_Name);
    ASSERT_EQ(2u, l17.m_Values.m_Count);
    EXPECT_EQ(170u, l17.m_Values[1]);
    EXPECT_STREQ("n18", l17.m_Next.m_Name);
    ASSERT_EQ(2u, l17.m_Next.m_Values.m_Count);
    EXPECT_EQ(180u, l17.m_Next.m_Values[1]);
}

TEST(YDFLoad, NestingIsLimited)
{
    // Depth counts the records below the top one: 100 levels load and 101 are refused.
    for (uint32_t depth : {YDF_MAX_NESTING, YDF_MAX_NESTING + 1})
    {
        std::string bytes;
        // Builds from the inside out, each round wrapping the bytes so far as field 2 of a new
        // record. The length must be a varint: after 64 rounds there are 128 bytes, and from the
        // 65th round on it takes two bytes.
        for (uint32_t i = 0; i < depth; ++i)
            bytes = "\x12" + Varint(bytes.size()) + bytes;
        Loaded<Node> n(bytes);
        EXPECT_EQ(depth <= YDF_MAX_NESTING ? RESULT_OK : RESULT_DECODE_ERROR, n.m_Result) << depth;
    }
}

// The nesting limit counts the input's records only: defaults applied inside
// absent inline sub-messages are bounded by the schema, not by how deep the
// record that takes them sits.
TEST(YDFLoad, DefaultsBelowDeepInput)
{
    // At 80 and at 100 levels the innermost record still has to fill its absent chain with
    // defaults, which goes deeper than the input does. At 101 the input itself is too deep.
    for (uint32_t depth : {80u, YDF_MAX_NESTING, YDF_MAX_NESTING + 1})
    {
        std::string bytes;
        for (uint32_t i = 0; i < depth; ++i)
            bytes = "\x0a" + Varint(bytes.size()) + bytes;
        Loaded<DeepNode> n(bytes);
        if (depth > YDF_MAX_NESTING)
        {
            EXPECT_EQ(RESULT_DECODE_ERROR, n.m_Result) << depth;
            continue;
        }
        ASSERT_EQ(RESULT_OK, n.m_Result) << depth;
        const DeepNode* node = n.m_Message;
        // Follows the pointers down to the innermost record, the one that took its defaults at the
        // greatest depth.
        for (uint32_t level = 0; level < depth; ++level)
        {
            ASSERT_NE(nullptr, node->m_Next) << level;
            node = node->m_Next;
        }
        EXPECT_EQ(nullptr, node->m_Next);
        EXPECT_EQ(9u, node->m_N);
        EXPECT_EQ(nullptr, node->m_Chain.m_Name);
        EXPECT_EQ(0u, node->m_Chain.m_Values.m_Count);
    }
}

// A chain of absent inline records longer than the nesting limit (only a
// hand-made descriptor has one) fails cleanly; one as long as the limit loads.
TEST(YDFLoad, DefaultsChainIsBounded)
{
    const uint32_t LONGEST = YDF_MAX_NESTING + 1;   // the top record and YDF_MAX_NESTING levels of defaults
    // The descriptor keeps a pointer to the default and not its value, so the variable must live
    // as long as the descriptors do.
    static const uint32_t seven = 7;
    for (uint32_t length : {LONGEST, LONGEST + 1})
    {
        // Both vectors get their full size first, because the descriptors store addresses of
        // elements. Growing a vector later could move the elements and leave those addresses
        // dangling.
        std::vector<FieldDescriptor> fields(length);
        std::vector<MessageDescriptor> descs(length);
        for (uint32_t i = 0; i < length; ++i)
        {
            const bool last = i + 1 == length;
            // Each level has one inline field at offset 0, so all the records lie on the same four
            // bytes. The number in the last one is therefore found at the very start of the block,
            // where the check reads 7.
            fields[i] = {last ? "n" : "next", 1, last ? (uint32_t)TYPE_UINT32 : (uint32_t)TYPE_MESSAGE, LABEL_OPTIONAL,
                         last ? nullptr : &descs[i + 1], 0, last ? &seven : nullptr, 0, 1};
            descs[i] = {1, 0, "chain", 0, 4, &fields[i], 1, nullptr, 0, 0, nullptr};
        }
        void* message = nullptr;
        Result result = LoadMessage("", 0, &descs[0], &message);
        if (length == LONGEST)
        {
            ASSERT_EQ(RESULT_OK, result);
            EXPECT_EQ(7u, *(const uint32_t*)message);
            FreeMessage(message);
        }
        else
        {
            // The depth comes from the descriptors and not from the input, so the result is an
            // internal error where input nested too deeply gives a decode error.
            EXPECT_EQ(RESULT_INTERNAL_ERROR, result);
            EXPECT_EQ(nullptr, message);
        }
    }
}

TEST(YDFLoad, ManifestFileAndItsData)
{
    std::string data = Encode("resource.manifest_data",
        "header { resource_hash_algorithm: HASH_SHA1 signature_hash_algorithm: HASH_SHA256\n"
        "         signature_sign_algorithm: SIGN_RSA project_identifier { data: \"01234567890123456789\" } }\n"
        "resources { hash { data: \"aaaa\" } url: \"/main/main.collectionc\" url_hash: 17 size: 100 compressed_size: 60 flags: 9 dependants: 42 dependants: 18446744073709551615 }\n"
        "resources { hash { data: \"bbbb\" } url: \"/main/b.texturec\" url_hash: 42 size: 5 compressed_size: 5 flags: 1 }\n"
        "has_excluded_resources: true\n");
    // The manifest data travels as a bytes field of the file message, so its wire bytes are
    // escaped to pass through protobuf text.
    std::string file = Encode("resource.manifest_file", "data: \"" + Escape(data) + "\" signature: \"sig\" version: 5");
    Loaded<qeResourceYDF::ManifestFile> f(file);
    ASSERT_EQ(RESULT_OK, f.m_Result);
    EXPECT_EQ(5u, f->m_Version);
    EXPECT_EQ(0u, f->m_ArchiveIdentifier.m_Count);
    // The full size shows that zero bytes and bytes above 0x7F came through unchanged. The assert
    // also guards the second load, which reads from this field.
    ASSERT_EQ(data.size(), f->m_Data.m_Count);

    qeResourceYDF::ManifestData* m = 0;
    // The second load reads its input from the block of the first and makes a block of its own, so
    // m has to be freed separately.
    ASSERT_EQ(RESULT_OK, LoadMessage(f->m_Data.m_Data, f->m_Data.m_Count, &m));
    EXPECT_EQ(qeResourceYDF::HASH_SHA1, m->m_Header.m_ResourceHashAlgorithm);
    EXPECT_EQ(qeResourceYDF::SIGN_RSA, m->m_Header.m_SignatureSignAlgorithm);
    EXPECT_EQ(20u, m->m_Header.m_ProjectIdentifier.m_Data.m_Count);
    EXPECT_TRUE(m->m_HasExcludedResources);
    ASSERT_EQ(2u, m->m_Resources.m_Count);
    const qeResourceYDF::ResourceEntry& e = m->m_Resources[0];
    EXPECT_STREQ("/main/main.collectionc", e.m_Url);
    EXPECT_EQ(17u, e.m_UrlHash);
    EXPECT_EQ(9u, e.m_Flags);
    ASSERT_EQ(2u, e.m_Dependants.m_Count);
    EXPECT_EQ(UINT64_MAX, e.m_Dependants[1]);
    EXPECT_EQ(0u, m->m_Resources[1].m_Dependants.m_Count);
    EXPECT_EQ(0, memcmp("bbbb", m->m_Resources[1].m_Hash.m_Data.m_Data, 4));
    FreeMessage(m);

    // The header's algorithms are required: a manifest without them fails.
    std::string no_header_fields = Encode("resource.manifest_data", "header { project_identifier { data: \"x\" } }");
    Loaded<qeResourceYDF::ManifestData> bad(no_header_fields);
    // The header is in the input, so its required fields must be there. The defaults that an
    // absent record may fall back on do not excuse a record that was sent.
    EXPECT_EQ(RESULT_MISSING_REQUIRED_FIELD, bad.m_Result);
}

TEST(YDFLoad, FromFile)
{
    std::string path = TempPath("file");
    // A fatal failure inside a helper ends only the helper; the wrapper makes it stop this test as
    // well.
    ASSERT_NO_FATAL_FAILURE(WriteFile(path, Encode("ydf_test.cue", "id: \"file\" frame: 4")));
    void* message = 0;
    ASSERT_EQ(RESULT_OK, LoadMessageFromFile(path.c_str(), Cue::m_YDFDescriptor, &message));
    EXPECT_STREQ("file", ((Cue*)message)->m_Id);
    EXPECT_EQ(4u, ((Cue*)message)->m_Frame);
    FreeMessage(message);

    // A file of zero bytes is the empty message: it loads where defaults are enough and fails
    // below for cue, whose frame is required.
    ASSERT_NO_FATAL_FAILURE(WriteFile(path, ""));
    ASSERT_EQ(RESULT_OK, LoadMessageFromFile(path.c_str(), Scalars::m_YDFDescriptor, &message));
    EXPECT_STREQ("text", ((Scalars*)message)->m_S);
    FreeMessage(message);
    EXPECT_EQ(RESULT_MISSING_REQUIRED_FIELD, LoadMessageFromFile(path.c_str(), Cue::m_YDFDescriptor, &message));
    // Before this call the variable still held the address of the freed block, so null proves that
    // the failed load cleared it.
    EXPECT_EQ(nullptr, message);
    unlink(path.c_str());

    message = (void*)1;
    EXPECT_EQ(RESULT_IO_ERROR, LoadMessageFromFile((path + ".missing").c_str(), Cue::m_YDFDescriptor, &message));
    EXPECT_EQ(nullptr, message);
}

TEST(YDFLoad, VersionMismatchAndAssertions)
{
    // Works on a copy, so the generated descriptor that the other tests use keeps its version.
    MessageDescriptor future = *Cue::m_YDFDescriptor;
    future.m_MajorVersion = 2;
    std::string bytes = Encode("ydf_test.cue", "id: \"a\" frame: 1");
    void* message = (void*)1;
    // The bytes are valid for cue, so the version is the only thing that can make this load fail.
    EXPECT_EQ(RESULT_VERSION_MISMATCH, LoadMessage(bytes.data(), (uint32_t)bytes.size(), &future, &message));
    EXPECT_EQ(nullptr, message);

    // A missing descriptor, a missing out pointer and freeing null are errors of the caller, which
    // assert instead of returning a result. A null buffer of size 0 is different: it counts as
    // empty input.
    QE_EXPECT_ASSERT(LoadMessage(bytes.data(), 0, nullptr, &message), "desc");
    QE_EXPECT_ASSERT(LoadMessage(bytes.data(), 0, Cue::m_YDFDescriptor, nullptr), "out_message");
    QE_EXPECT_ASSERT(FreeMessage(nullptr), "message");
}
