// Saving records as wire data, sizes, output streams and copies.
#include <stdint.h>
#include <string.h>
#include <string>
#include <gtest/gtest.h>
#include <qetest/assert_death.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ydf/ydf.h>

#include "test_ydf_helpers.h"
#include "ydf_test.h"
#include "data_ydf.h"
#include "manifest_ydf.h"

using namespace qeYDF;
using namespace qeYDFTest;
using namespace qeYdfTestYDF;

namespace
{
    // Saves records along each output route (array, write callback, file, copy) and checks the
    // results against exact bytes, against text read back by Decode, or against a second save.
    // Save is the shared path: it also runs SaveMessageSize and compares the two lengths, so each
    // test that uses it covers sizing as well. Records come either from a load, through
    // LoadAndSave or Loaded, or from structs filled in by hand, which leaves the loader out of the
    // result. CountingSink stands at the end of the callback route and can refuse writes. The
    // tests share no state, so their order does not matter.
    std::string Save(const void* message, const MessageDescriptor* desc)
    {
        qeArray<uint8_t> array;
        Result result = SaveMessageToArray(message, desc, array);
        EXPECT_EQ(RESULT_OK, result);
        // Starts at an arbitrary non-zero value, so a call that reports success without storing a
        // size shows up in the comparison below.
        uint32_t size = 12345;
        EXPECT_EQ(RESULT_OK, SaveMessageSize(message, desc, &size));
        EXPECT_EQ(array.Size(), size) << desc->m_Name;
        // The explicit length matters: wire data contains zero bytes, which would otherwise end
        // the string early.
        return std::string((const char*)array.Begin(), array.Size());
    }

    // Turns text into wire bytes, loads those into a record and saves the record again. A failed
    // load is recorded as a test failure and gives an empty string, so a loop over several cases
    // can carry on.
    std::string LoadAndSave(const char* type, const MessageDescriptor* desc, const std::string& text)
    {
        std::string bytes = Encode(type, text);
        void* message = 0;
        EXPECT_EQ(RESULT_OK, LoadMessage(bytes.data(), (uint32_t)bytes.size(), desc, &message)) << text;
        // EXPECT_EQ does not leave the function, so without this check a failed load would pass a
        // null record to Save.
        if (!message)
            return std::string();
        std::string saved = Save(message, desc);
        // The saved string owns its bytes, so the record can go before it is returned.
        FreeMessage(message);
        return saved;
    }

    // State handed to CountingWrite through its void* context. Calls include refused ones, bytes
    // only accepted ones.
    struct CountingSink
    {
        uint32_t m_Calls;
        uint32_t m_Bytes;
        uint32_t m_RefuseAfter;   // calls accepted before refusing
    };

    bool CountingWrite(void* context, const void* data, uint32_t size)
    {
        CountingSink* sink = (CountingSink*)context;
        // The increment happens even when the write is refused: with m_RefuseAfter 0 the first
        // call returns false and leaves m_Calls at 1.
        if (sink->m_Calls++ >= sink->m_RefuseAfter)
            return false;
        sink->m_Bytes += size;
        return true;
    }
}

// What the wire format's own decoder reads back from saved messages: every
// non-repeated field is written (defaults and zeros included), oneofs only
// through their selector, pointer sub-messages only when present.
TEST(YDFSave, WireFormatsOwnDecoderReadsSavedMessages)
{
    // Each row pairs an input text with the text expected after load and save. The rows with empty
    // input show that defaults filled in by the load are written out like set values.
    const struct
    {
        const char*              m_Type;
        const MessageDescriptor* m_Desc;
        const char*              m_Input;
        const char*              m_Decoded;
    } cases[] = {
        {"ydf_test.cue", Cue::m_YDFDescriptor, "id: \"a\" frame: 3", "id: \"a\"\nframe: 3\nvalue: 0\n"},
        {"ydf_test.scalars", Scalars::m_YDFDescriptor, "",
         "d: 1.5\nf: -2.25\ni64: -5000000000\nu64: 18446744073709551615\ni32: -7\nb: true\nu32: 4000000000\n"
         "e: STAGE_COMPUTE\ns: \"text\"\nraw: \"\"\n"},
        {"ydf_test.resource_type", ResourceType::m_YDFDescriptor, "type_index: 5", "type_index: 5\nuse_type_index: false\n"},
        {"ydf_test.resource_type", ResourceType::m_YDFDescriptor, "", "use_type_index: false\n"},
        {"ydf_test.repeats", Repeats::m_YDFDescriptor, "i32: -1 i32: 2 s: \"x\" cues { id: \"c\" frame: 1 }",
         "i32: -1\ni32: 2\ns: \"x\"\ncues {\n  id: \"c\"\n  frame: 1\n  value: 0\n}\n"},
        {"ydf_test.node", Node::m_YDFDescriptor, "name: \"a\" next { name: \"b\" }",
         "name: \"a\"\nnext {\n  name: \"b\"\n  payload: \"\"\n}\npayload: \"\"\n"},
        {"ydf_test.big_numbers", BigNumbers::m_YDFDescriptor, "n4194303: 7", "n1: 0\nn16: 0\nn2047: 0\nn4194303: 7\n"},
        {"script.data", qeScriptYDF::Data::m_YDFDescriptor,
         "tags: \"t\" data { list { values { number: 1 } values { string: \"s\" } values { struct { fields { key: \"k\" value { bool: true } } } } } }",
         "tags: \"t\"\ndata {\n  list {\n    values {\n      number: 1\n    }\n    values {\n      string: \"s\"\n    }\n"
         "    values {\n      struct {\n        fields {\n          key: \"k\"\n          value {\n            bool: true\n"
         "          }\n        }\n      }\n    }\n  }\n}\n"},
    };
    for (const auto& c : cases)
    {
        std::string saved = LoadAndSave(c.m_Type, c.m_Desc, c.m_Input);
        EXPECT_EQ(c.m_Decoded, Decode(c.m_Type, saved)) << c.m_Type << " from: " << c.m_Input;
    }
}

// Filling the structs by hand makes the bytes depend on the saver alone. A tag is the field number
// shifted left by 3, plus the wire type: 0x28 is field 5 as a varint, 0x4a is field 9 as
// length-delimited.
TEST(YDFSave, WireBytesOfHandFilledRecords)
{
    // An int32 of -1 takes ten bytes, a uint32 of 0xFFFFFFFF five, a null string its tag and a 0.
    Scalars s;
    memset(&s, 0, sizeof(s));
    // Sign-extended to 64 bits before writing: nine bytes carry 63 one-bits and the tenth, 0x01,
    // the last one.
    s.m_I32 = -1;
    s.m_U32 = 0xFFFFFFFF;
    // An enum is written from its 32-bit pattern, so -1 takes five bytes here and not the ten of
    // an int32.
    s.m_E = (Stage)-1;
    std::string saved = Save(&s, Scalars::m_YDFDescriptor);
    // Pieces with zero bytes are built with a length, since a plain literal would be cut at its
    // first zero.
    const std::string expected =
        std::string("\x09\0\0\0\0\0\0\0\0", 9) + std::string("\x15\0\0\0\0", 5) + std::string("\x18\0", 2) +
        std::string("\x20\0", 2) + "\x28\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01" + std::string("\x30\0", 2) +
        "\x38\xff\xff\xff\xff\x0f" + "\x40\xff\xff\xff\xff\x0f" + std::string("\x4a\0", 2) + std::string("\x52\0", 2);
    EXPECT_EQ(expected, saved);

    // Loading the output back gives the same values; the null string becomes "".
    Loaded<Scalars> back(saved);
    ASSERT_EQ(RESULT_OK, back.m_Result);
    EXPECT_EQ(-1, back->m_I32);
    EXPECT_EQ(0xFFFFFFFFu, back->m_U32);
    EXPECT_EQ((Stage)-1, back->m_E);
    EXPECT_STREQ("", back->m_S);
    // The default of this field is 1.5, so reading 0.0 shows that a written zero overrides the
    // default.
    EXPECT_EQ(0.0, back->m_D);

    // A pointer sub-message that is null writes nothing, not even its tag;
    // a oneof whose selector is 0 writes none of its members.
    Node node;
    memset(&node, 0, sizeof(node));
    EXPECT_EQ(std::string("\x0a\0\x22\0", 4), Save(&node, Node::m_YDFDescriptor));
    ResourceType rt;
    memset(&rt, 0, sizeof(rt));
    // The member has a value while the selector is still 0, so the value must not reach the
    // output.
    rt.m_Binding.m_TypeIndex = 9;
    EXPECT_EQ(std::string("\x18\0", 2), Save(&rt, ResourceType::m_YDFDescriptor));
    // The selector holds the field number of the member that is set: 2 gives the tag 0x10.
    rt.m_Binding.m_Selected = 2;
    EXPECT_EQ(std::string("\x10\x09\x18\0", 4), Save(&rt, ResourceType::m_YDFDescriptor));

    // Tags of large field numbers.
    BigNumbers big;
    memset(&big, 0, sizeof(big));
    uint32_t size = 0;
    EXPECT_EQ(RESULT_OK, SaveMessageSize(&big, BigNumbers::m_YDFDescriptor, &size));
    // Each value is 0 and takes one byte; the tags take 1, 2, 2 and 4. Field 16 already needs two,
    // since 16 << 3 is 128 and a varint byte holds at most 127.
    EXPECT_EQ(2u + 3u + 3u + 5u, size);
}

TEST(YDFSave, ArraysAreReplacedAndGrow)
{
    Cue cue = {"abc", 1, 0.5f};
    qeArray<uint8_t> array;
    ASSERT_EQ(RESULT_OK, SaveMessageToArray(&cue, array));
    EXPECT_EQ(1024u, array.Capacity());
    // 5 bytes for the id (tag, length, three letters), 2 for the frame and 5 for the float.
    EXPECT_EQ(12u, array.Size());
    std::string first((const char*)array.Begin(), array.Size());
    cue.m_Id = "";
    ASSERT_EQ(RESULT_OK, SaveMessageToArray(&cue, array));
    EXPECT_EQ(9u, array.Size());
    // The second save replaces the content but keeps the storage of the first.
    EXPECT_EQ(1024u, array.Capacity());

    // A message larger than the first step grows the array to hold it.
    std::string long_text(5000, 'q');
    // The record only borrows the text, so long_text has to outlive the saves that use it.
    cue.m_Id = long_text.c_str();
    ASSERT_EQ(RESULT_OK, SaveMessageToArray(&cue, array));
    // The length 5000 needs a two-byte varint: 1 + 2 + 5000 for the id, then 2 and 5 as before.
    EXPECT_EQ(5010u, array.Size());
    EXPECT_GE(array.Capacity(), array.Size());

    // Caller-owned storage never grows: a write that does not fit is refused.
    uint8_t storage[16];
    qeArray<uint8_t> fixed(storage, 0, sizeof(storage));
    EXPECT_EQ(RESULT_IO_ERROR, SaveMessageToArray(&cue, fixed));
    cue.m_Id = "";
    // The refused save must leave the array usable: the same one now takes a record that fits.
    EXPECT_EQ(RESULT_OK, SaveMessageToArray(&cue, fixed));
    EXPECT_EQ(std::string("\x0a\x00\x10\x01\x1d\x00\x00\x00\x3f", 9), std::string((const char*)storage, fixed.Size()));
}

TEST(YDFSave, RefusedWritesAndFiles)
{
    Cue cue = {"abc", 1, 0.5f};
    CountingSink sink = {0, 0, 0xFFFFFFFF};
    EXPECT_EQ(RESULT_OK, SaveMessage(&cue, Cue::m_YDFDescriptor, &sink, CountingWrite));
    EXPECT_EQ(12u, sink.m_Bytes);
    CountingSink refusing = {0, 0, 0};
    EXPECT_EQ(RESULT_IO_ERROR, SaveMessage(&cue, Cue::m_YDFDescriptor, &refusing, CountingWrite));
    // One call in total: the first refusal ends the save, with no further writes attempted.
    EXPECT_EQ(1u, refusing.m_Calls);

    std::string path = TempPath("save");
    ASSERT_EQ(RESULT_OK, SaveMessageToFile(&cue, Cue::m_YDFDescriptor, path.c_str()));
    EXPECT_EQ(Save(&cue, Cue::m_YDFDescriptor), ReadFile(path));
    void* loaded = 0;
    ASSERT_EQ(RESULT_OK, LoadMessageFromFile(path.c_str(), Cue::m_YDFDescriptor, &loaded));
    EXPECT_STREQ("abc", ((Cue*)loaded)->m_Id);
    FreeMessage(loaded);
    unlink(path.c_str());
    EXPECT_EQ(RESULT_IO_ERROR, SaveMessageToFile(&cue, Cue::m_YDFDescriptor, "/nonexistent-folder/x.bin"));
}

TEST(YDFSave, UnsupportedTypesAndSizeFailures)
{
    // Saving skips a field of an unsupported type; sizing refuses it.
    static const FieldDescriptor fields[] = {
        {"a", 1, TYPE_UINT32, LABEL_OPTIONAL, 0, 0, 0, 0, 1},
        {"b", 2, TYPE_SINT32, LABEL_OPTIONAL, 0, 4, 0, 0, 1},
    };
    static MessageDescriptor odd = {1, 0, "ydf_test_odd", 0, 8, fields, 2, 0, 0, 0, 0};
    // Matches the offsets 0 and 4 given in the descriptor, which is all the saver knows of the
    // layout.
    uint32_t record[2] = {3, 4};
    qeArray<uint8_t> array;
    ASSERT_EQ(RESULT_OK, SaveMessageToArray(record, &odd, array));
    EXPECT_EQ(std::string("\x08\x03", 2), std::string((const char*)array.Begin(), array.Size()));
    // Preset to a non-zero value to show that a refusal stores 0.
    uint32_t size = 77;
    EXPECT_EQ(RESULT_INTERNAL_ERROR, SaveMessageSize(record, &odd, &size));
    EXPECT_EQ(0u, size);

    // A total past 32 bits is refused by sizing.
    static uint8_t byte = 0;
    // Each entry claims almost 4 GB but points at a single byte, which works only because sizing
    // adds up lengths without reading the contents. The sum, over 8 billion, does not fit in 32
    // bits.
    Bytes huge[2] = {{&byte, 0xFFFFFFF0u}, {&byte, 0xFFFFFFF0u}};
    static const FieldDescriptor blob_fields[] = {
        {"x", 1, TYPE_BYTES, LABEL_OPTIONAL, 0, 0, 0, 0, 1},
        {"y", 2, TYPE_BYTES, LABEL_OPTIONAL, 0, 16, 0, 0, 1},
    };
    static MessageDescriptor blobs = {1, 0, "ydf_test_blobs", 0, 32, blob_fields, 2, 0, 0, 0, 0};
    EXPECT_EQ(RESULT_INTERNAL_ERROR, SaveMessageSize(huge, &blobs, &size));
    EXPECT_EQ(0u, size);
}

// Compares offsets from the start of each block, because the addresses of two separate blocks
// differ even when their layouts agree.
TEST(YDFSave, CopyMessageIsLaidOutAsALoad)
{
    std::string bytes = Encode("script.data",
        "tags: \"a\" data { struct { fields { key: \"k\" value { list { values { string: \"v\" } } } } } }");
    Loaded<qeScriptYDF::Data> original(bytes);
    ASSERT_EQ(RESULT_OK, original.m_Result);
    void* copy = 0;
    ASSERT_EQ(RESULT_OK, CopyMessage(original.m_Message, qeScriptYDF::Data::m_YDFDescriptor, &copy));
    ASSERT_NE(nullptr, copy);
    ASSERT_NE(original.m_Message, copy);
    const qeScriptYDF::Data* d = (const qeScriptYDF::Data*)copy;
    EXPECT_STREQ("a", d->m_Tags[0]);
    const qeScriptYDF::FieldsEntry& entry = d->m_Data.m_Kind.m_Struct.m_Fields[0];
    EXPECT_STREQ("k", entry.m_Key);
    // Reaches the innermost string through each level, so a reference that was not carried over
    // correctly fails here.
    EXPECT_STREQ("v", entry.m_Value->m_Kind.m_List->m_Values[0].m_Kind.m_String);
    // Same bytes out, and the layout of a fresh load of those bytes.
    std::string saved = Save(copy, qeScriptYDF::Data::m_YDFDescriptor);
    EXPECT_EQ(Save(original.m_Message, qeScriptYDF::Data::m_YDFDescriptor), saved);
    Loaded<qeScriptYDF::Data> fresh(saved);
    ASSERT_EQ(RESULT_OK, fresh.m_Result);
    const qeScriptYDF::FieldsEntry& fresh_entry = fresh->m_Data.m_Kind.m_Struct.m_Fields[0];
    EXPECT_EQ((const char*)d->m_Tags.m_Elements - (const char*)d,
              (const char*)fresh->m_Tags.m_Elements - (const char*)fresh.m_Message);
    EXPECT_EQ((const char*)entry.m_Value - (const char*)d, (const char*)fresh_entry.m_Value - (const char*)fresh.m_Message);
    EXPECT_EQ(entry.m_Key - (const char*)d, fresh_entry.m_Key - (const char*)fresh.m_Message);
    FreeMessage(copy);

    // An empty message copies to a one-byte block.
    Empty empty = {};
    ASSERT_EQ(RESULT_OK, CopyMessage(&empty, Empty::m_YDFDescriptor, &copy));
    FreeMessage(copy);
    // A non-null start value shows that the failing call itself resets the output to null.
    copy = (void*)1;
    EXPECT_EQ(RESULT_INTERNAL_ERROR, CopyMessage(nullptr, Cue::m_YDFDescriptor, &copy));
    EXPECT_EQ(nullptr, copy);
}
