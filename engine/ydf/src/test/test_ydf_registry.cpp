// Generated descriptors, record layout, the registration list and the registry.
#include <stddef.h>
#include <string.h>
#include <string>
#include <gtest/gtest.h>
#include <qetest/assert_death.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ydf/ydf.h>
#include "ydf/ydf_util.h"

#include "ydf_test.h"
#include "manifest_ydf.h"
#include "engine_ydf.h"
#include "struct_ydf.h"
#include "data_ydf.h"
#include "resource_ydf.h"
#include "lua_ydf.h"
#include "system_ydf.h"

using namespace qeYDF;

namespace
{
    // Checks generated message and enum descriptors against hand-written tables and against the
    // compiled records, then checks how descriptors are linked, registered and looked up. The
    // layout tests read a descriptor through its type's static m_YDFDescriptor, so they need no
    // registration call. The registry tests share one linked list for the whole process, and those
    // that look a message up call RegisterAllTypes first. One of them links two descriptors of its
    // own into that list and leaves them there, so tests that walk the list must accept extra
    // entries.
    struct FieldExpectation
    {
        const char* m_Name;
        uint32_t    m_Number;
        uint32_t    m_Type;
        uint32_t    m_Label;
        // Byte offset in the record. Members of one oneof share the same offset.
        uint32_t    m_Offset;
        // One-based: 0 means the field belongs to no oneof, and 1 means the first entry of
        // m_OneOfDataOffsets.
        uint32_t    m_OneOf;
        // 1 when the value lies in the record itself, 0 when the record holds only a pointer to
        // it.
        uint32_t    m_Inline;
    };

    // Compares the fields position by position, so the expected rows must stand in the
    // descriptor's own order, which need not be the order of field numbers.
    void ExpectFields(const MessageDescriptor* desc, const FieldExpectation* expected, uint32_t count)
    {
        // Stops before the loop on a count mismatch, since either array could otherwise be indexed
        // past its end. A fatal assert leaves only this helper; the calling test goes on.
        ASSERT_EQ(count, desc->m_FieldCount) << desc->m_Name;
        for (uint32_t i = 0; i < count; ++i)
        {
            const FieldDescriptor& f = desc->m_Fields[i];
            // Adds message and field name to any failure in this pass, as the plain numbers
            // compared below would not show which row was wrong.
            SCOPED_TRACE(std::string(desc->m_Name) + "." + expected[i].m_Name);
            EXPECT_STREQ(expected[i].m_Name, f.m_Name);
            EXPECT_EQ(expected[i].m_Number, f.m_Number);
            EXPECT_EQ(expected[i].m_Type, f.m_Type);
            EXPECT_EQ(expected[i].m_Label, f.m_Label);
            EXPECT_EQ(expected[i].m_Offset, f.m_Offset);
            EXPECT_EQ(expected[i].m_OneOf, f.m_OneOfIndex);
            EXPECT_EQ(expected[i].m_Inline, f.m_Inline);
        }
    }
}

TEST(YDFDescriptors, WorkedExamplesCueAndResourceType)
{
    const MessageDescriptor* cue = qeYdfTestYDF::Cue::m_YDFDescriptor;
    EXPECT_EQ(1, cue->m_MajorVersion);
    EXPECT_EQ(0, cue->m_MinorVersion);
    EXPECT_STREQ("cue", cue->m_Name);
    // An 8-byte string pointer at 0, a uint32 at 8 and a float at 12 add up to 16, so the expected
    // numbers assume 64-bit pointers.
    EXPECT_EQ(16u, cue->m_Size);
    EXPECT_EQ(0u, cue->m_OneOfDataOffsetsCount);
    EXPECT_EQ(nullptr, cue->m_OneOfDataOffsets);
    const FieldExpectation cue_fields[] = {
        {"id", 1, TYPE_STRING, LABEL_REQUIRED, 0, 0, 1},
        {"frame", 2, TYPE_UINT32, LABEL_REQUIRED, 8, 0, 1},
        {"value", 3, TYPE_FLOAT, LABEL_OPTIONAL, 12, 0, 1},
    };
    ExpectFields(cue, cue_fields, 3);
    EXPECT_STREQ("", (const char*)cue->m_Fields[0].m_DefaultValue);
    // A field without a default has a null pointer here, not a pointer to zero, so the pointer
    // must be tested before it is read.
    EXPECT_EQ(nullptr, cue->m_Fields[1].m_DefaultValue);
    ASSERT_NE(nullptr, cue->m_Fields[2].m_DefaultValue);
    // Defaults are stored untyped, so the field's m_Type decides which type to read them as.
    EXPECT_EQ(0.0f, *(const float*)cue->m_Fields[2].m_DefaultValue);

    const MessageDescriptor* rt = qeYdfTestYDF::ResourceType::m_YDFDescriptor;
    // The two oneof members share bytes 0 to 3, the selector starts at 4 and the bool at 8.
    // Four-byte alignment then pads the 9 used bytes to 12.
    EXPECT_EQ(12u, rt->m_Size);
    ASSERT_EQ(1u, rt->m_OneOfDataOffsetsCount);
    // The offset of the selector that tells which member is set, not of the oneof's data, which
    // starts at 0.
    EXPECT_EQ(4u, rt->m_OneOfDataOffsets[0]);
    EXPECT_EQ(0u, rt->m_HasPointerFields);
    const FieldExpectation rt_fields[] = {
        {"shader_type", 1, TYPE_ENUM, LABEL_OPTIONAL, 0, 1, 1},
        {"type_index", 2, TYPE_INT32, LABEL_OPTIONAL, 0, 1, 1},
        {"use_type_index", 3, TYPE_BOOL, LABEL_OPTIONAL, 8, 0, 1},
    };
    ExpectFields(rt, rt_fields, 3);
}

// The generator and the loader must agree on layout: the compiler's sizes and
// offsets of the generated records against what the descriptors say.
TEST(YDFDescriptors, RecordLayoutMatchesTheDescriptors)
{
    struct SizeCase
    {
        const MessageDescriptor* m_Desc;
        size_t                   m_Sizeof;
    };
    const SizeCase sizes[] = {
        {qeYdfTestYDF::Cue::m_YDFDescriptor, sizeof(qeYdfTestYDF::Cue)},
        {qeYdfTestYDF::ResourceType::m_YDFDescriptor, sizeof(qeYdfTestYDF::ResourceType)},
        {qeYdfTestYDF::Scalars::m_YDFDescriptor, sizeof(qeYdfTestYDF::Scalars)},
        {qeYdfTestYDF::Repeats::m_YDFDescriptor, sizeof(qeYdfTestYDF::Repeats)},
        {qeYdfTestYDF::Nested::m_YDFDescriptor, sizeof(qeYdfTestYDF::Nested)},
        {qeYdfTestYDF::Node::m_YDFDescriptor, sizeof(qeYdfTestYDF::Node)},
        {qeYdfTestYDF::Empty::m_YDFDescriptor, sizeof(qeYdfTestYDF::Empty)},
        {qeResourceYDF::ManifestFile::m_YDFDescriptor, sizeof(qeResourceYDF::ManifestFile)},
        {qeResourceYDF::ManifestData::m_YDFDescriptor, sizeof(qeResourceYDF::ManifestData)},
        {qeResourceYDF::ManifestHeader::m_YDFDescriptor, sizeof(qeResourceYDF::ManifestHeader)},
        {qeResourceYDF::ResourceEntry::m_YDFDescriptor, sizeof(qeResourceYDF::ResourceEntry)},
        {qeResourceYDF::Reload::m_YDFDescriptor, sizeof(qeResourceYDF::Reload)},
        {qeScriptYDF::Value::m_YDFDescriptor, sizeof(qeScriptYDF::Value)},
        {qeScriptYDF::FieldsEntry::m_YDFDescriptor, sizeof(qeScriptYDF::FieldsEntry)},
        {qeScriptYDF::Data::m_YDFDescriptor, sizeof(qeScriptYDF::Data)},
        {qeGameObjectYDF::LuaModule::m_YDFDescriptor, sizeof(qeGameObjectYDF::LuaModule)},
        {qeEngineYDF::Exit::m_YDFDescriptor, sizeof(qeEngineYDF::Exit)},
        {qeEngineYDF::Reboot::m_YDFDescriptor, sizeof(qeEngineYDF::Reboot)},
        {qeEngineYDF::StartRecord::m_YDFDescriptor, sizeof(qeEngineYDF::StartRecord)},
        {qeEngineYDF::RunScript::m_YDFDescriptor, sizeof(qeEngineYDF::RunScript)},
    };
    // The message name is streamed because two differing sizes alone would not identify the
    // record.
    for (const SizeCase& c : sizes)
        EXPECT_EQ(c.m_Sizeof, c.m_Desc->m_Size) << c.m_Desc->m_Name;

    // Payload sizes the engine's system messages are known by.
    EXPECT_EQ(4u, qeEngineYDF::Exit::m_YDFDescriptor->m_Size);
    EXPECT_EQ(4u, qeEngineYDF::SetVsync::m_YDFDescriptor->m_Size);
    EXPECT_EQ(4u, qeEngineYDF::SetUpdateFrequency::m_YDFDescriptor->m_Size);
    EXPECT_EQ(48u, qeEngineYDF::Reboot::m_YDFDescriptor->m_Size);
    EXPECT_EQ(16u, qeEngineYDF::StartRecord::m_YDFDescriptor->m_Size);
    // No C++ object type has a size below 1, so even a record with no members reports 1 and not 0.
    EXPECT_EQ(1u, qeEngineYDF::HideApp::m_YDFDescriptor->m_Size);
    EXPECT_EQ(1u, qeEngineYDF::StopRecord::m_YDFDescriptor->m_Size);

    // All six members overlay each other at offset 0 in one oneof. The struct member is stored in
    // place, while the list member is a pointer, hence its final 0.
    const FieldExpectation value_fields[] = {
        {"null", 1, TYPE_ENUM, LABEL_OPTIONAL, 0, 1, 1},
        {"number", 2, TYPE_DOUBLE, LABEL_OPTIONAL, 0, 1, 1},
        {"string", 3, TYPE_STRING, LABEL_OPTIONAL, 0, 1, 1},
        {"bool", 4, TYPE_BOOL, LABEL_OPTIONAL, 0, 1, 1},
        {"struct", 5, TYPE_MESSAGE, LABEL_OPTIONAL, 0, 1, 1},
        {"list", 6, TYPE_MESSAGE, LABEL_OPTIONAL, 0, 1, 0},
    };
    ExpectFields(qeScriptYDF::Value::m_YDFDescriptor, value_fields, 6);
    // Takes the selector's position from the compiler, so a change in the size of the largest
    // union member is caught if the descriptor does not follow it.
    EXPECT_EQ(offsetof(qeScriptYDF::Value, m_Kind.m_Selected), qeScriptYDF::Value::m_YDFDescriptor->m_OneOfDataOffsets[0]);

    // Exactly the two members that close a cycle of types are held by pointer.
    struct PointerCase
    {
        const MessageDescriptor* m_Desc;
        uint32_t                 m_HasPointerFields;
    };
    // The flag belongs to the message that holds the pointer: Value has it for its list member and
    // FieldsEntry for its value member, whose m_Inline is checked below.
    const PointerCase pointers[] = {
        {qeScriptYDF::FieldsEntry::m_YDFDescriptor, 1},
        {qeScriptYDF::Value::m_YDFDescriptor, 1},
        {qeScriptYDF::Struct::m_YDFDescriptor, 0},
        {qeScriptYDF::ListValue::m_YDFDescriptor, 0},
        {qeScriptYDF::Data::m_YDFDescriptor, 0},
        {qeYdfTestYDF::Node::m_YDFDescriptor, 1},
        {qeYdfTestYDF::Ring::m_YDFDescriptor, 0},
        {qeYdfTestYDF::RingLink::m_YDFDescriptor, 0},
    };
    for (const PointerCase& c : pointers)
        EXPECT_EQ(c.m_HasPointerFields, c.m_Desc->m_HasPointerFields) << c.m_Desc->m_Name;
    EXPECT_EQ(0u, qeScriptYDF::FieldsEntry::m_YDFDescriptor->m_Fields[1].m_Inline);
    EXPECT_EQ(offsetof(qeScriptYDF::FieldsEntry, m_Value), qeScriptYDF::FieldsEntry::m_YDFDescriptor->m_Fields[1].m_Offset);
    EXPECT_EQ(offsetof(qeYdfTestYDF::Node, m_Next), qeYdfTestYDF::Node::m_YDFDescriptor->m_Fields[1].m_Offset);
}

// Lookup by hash can work only if the stored m_NameHash equals what a caller computes from the
// name, so this is checked for each descriptor in the list.
TEST(YDFDescriptors, NameHashesAreTheStringHashOfTheNames)
{
    uint32_t count = 0;
    for (const MessageDescriptor* d = InternalGetDescriptorList(); d; d = d->m_Next, ++count)
    {
        EXPECT_EQ(qeHashString64(d->m_Name), d->m_NameHash) << d->m_Name;
        EXPECT_LE(d->m_FieldCount, YDF_MAX_FIELDS) << d->m_Name;
    }
    // Guards against a loop that passes because the list was empty or nearly so.
    EXPECT_GT(count, 40u);
}

// Field numbers and array positions differ once the numbering has gaps or is out of order. Number
// 7 sits at index 6, as number minus one would suggest, but number 8 sits at index 9 and number 11
// at index 7.
TEST(YDFDescriptors, FindFieldByNumberWithAndWithoutGaps)
{
    // vertex_attribute numbers its fields 1 to 7, 11, 12, 8, 9, 10.
    const MessageDescriptor* desc = qeYdfTestYDF::VertexAttribute::m_YDFDescriptor;
    const struct
    {
        uint32_t    m_Number;
        const char* m_Name;   // null: no such field
        // Position in m_Fields, compared only for rows that have a name.
        uint32_t    m_Index;
    } cases[] = {
        {1, "name", 0}, {7, "space", 6}, {8, "scale", 9}, {9, "precision", 10}, {10, "bias", 11},
        {11, "step", 7}, {12, "slot", 8}, {0, 0, 0}, {13, 0, 0}, {4194303, 0, 0},
    };
    for (const auto& c : cases)
    {
        // Starts at a value that is no valid index, so the check below passes only if the call
        // really wrote the result.
        uint32_t index = 0xFFFFFFFF;
        const FieldDescriptor* f = FindFieldByNumber(desc, c.m_Number, &index);
        if (!c.m_Name)
        {
            EXPECT_EQ(nullptr, f) << c.m_Number;
            continue;
        }
        ASSERT_NE(nullptr, f) << c.m_Number;
        EXPECT_STREQ(c.m_Name, f->m_Name);
        EXPECT_EQ(c.m_Index, index);
        // The index output is optional: passing null must return the same field.
        EXPECT_EQ(f, FindFieldByNumber(desc, c.m_Number, 0));
    }
}

// Each schema's table links in its own order at the head of the list, so its
// last message ends nearest the head.
TEST(YDFRegistry, TablesLinkAtTheHeadInTableOrder)
{
    const struct
    {
        // The table's last message, which is linked last and so comes first when following m_Next.
        const MessageDescriptor* m_Last;
        // Sized for the longest chain, which fills all nine slots. Shorter chains leave null
        // entries that end the loop early.
        const char*              m_Chain[9];
    } tables[] = {
        {qeResourceYDF::ManifestFile::m_YDFDescriptor,
         {"manifest_file", "manifest_data", "resource_entry", "manifest_header", "hash_digest"}},
        {qeScriptYDF::ListValue::m_YDFDescriptor, {"list_value", "value", "struct", "fields_entry"}},
        {qeEngineYDF::ResumeRendering::m_YDFDescriptor,
         {"resume_rendering", "set_update_frequency", "set_vsync", "reboot", "stop_record", "start_record",
          "toggle_physics_debug", "toggle_profile", "exit"}},
    };
    for (const auto& table : tables)
    {
        const MessageDescriptor* d = table.m_Last;
        for (const char* name : table.m_Chain)
        {
            if (!name)
                break;
            // Fatal, because the next lines read through d and the list may end before the
            // expected chain does.
            ASSERT_NE(nullptr, d);
            EXPECT_STREQ(name, d->m_Name);
            d = d->m_Next;
        }
    }
    // The list holds every registered descriptor exactly once.
    uint32_t seen_manifest = 0;
    // Compares addresses, not names, so another descriptor with the same name would not be
    // counted.
    for (const MessageDescriptor* d = InternalGetDescriptorList(); d; d = d->m_Next)
        seen_manifest += d == qeResourceYDF::ManifestFile::m_YDFDescriptor;
    EXPECT_EQ(1u, seen_manifest);
}

TEST(YDFRegistry, LookupByNameAndByHash)
{
    RegisterAllTypes();
    // Each row is looked up by name and by the hash of that name, and both ways must give the same
    // descriptor, or null for an unknown name.
    const struct
    {
        const char*              m_Name;
        const MessageDescriptor* m_Desc;
    } cases[] = {
        {"manifest_file", qeResourceYDF::ManifestFile::m_YDFDescriptor},
        {"reload", qeResourceYDF::Reload::m_YDFDescriptor},
        {"lua_module", qeGameObjectYDF::LuaModule::m_YDFDescriptor},
        {"exit", qeEngineYDF::Exit::m_YDFDescriptor},
        {"run_script", qeEngineYDF::RunScript::m_YDFDescriptor},
        {"value", qeScriptYDF::Value::m_YDFDescriptor},
        {"data", qeScriptYDF::Data::m_YDFDescriptor},
        {"no_such_message", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.m_Desc, GetDescriptor(c.m_Name)) << c.m_Name;
        EXPECT_EQ(c.m_Desc, GetDescriptorFromHash(qeHashString64(c.m_Name))) << c.m_Name;
    }
}

// Links two descriptors of one name and expects lookups to return the later one, both after the
// first RegisterAllTypes and after a repeated call.
TEST(YDFRegistry, LastRegisteredOfOneNameWinsAndRebuildingKeepsTheTable)
{
    // These objects are static because the list keeps their addresses after the test returns;
    // locals would leave dangling links in it.
    static FieldDescriptor fields[] = {{"n", 1, TYPE_UINT32, LABEL_OPTIONAL, 0, 0, 0, 0, 1}};
    static MessageDescriptor first = {1, 0, "ydf_test_shared_name", qeHashString64("ydf_test_shared_name"), 4, fields, 1, 0, 0, 0, 0};
    // Copied before either one is linked, so the two differ only in address, and the pointer
    // comparisons below can tell them apart.
    static MessageDescriptor second = first;
    static MessageDescriptor* const table[] = {&first};
    // Only its address matters: registration hands the same pointer back.
    static int registrar;
    static bool registered = false;
    // Keeps a repeated run in the same process from linking twice. With second already pointing to
    // first, linking first again would point it back at second and turn the list into an endless
    // loop.
    if (!registered)
    {
        MessageDescriptor* head = InternalGetDescriptorList();
        EXPECT_EQ(&registrar, InternalRegisterDescriptors(&registrar, table, 1));
        EXPECT_EQ(head, first.m_Next);
        // The return value is the previous head, here first, which now follows second.
        EXPECT_EQ(&first, InternalLinkDescriptor(&second));
        EXPECT_EQ(&second, InternalGetDescriptorList());
        registered = true;
    }
    RegisterAllTypes();
    EXPECT_EQ(&second, GetDescriptor("ydf_test_shared_name"));
    RegisterAllTypes();
    EXPECT_EQ(&second, GetDescriptor("ydf_test_shared_name"));
    for (const MessageDescriptor* d = InternalGetDescriptorList(); d; d = d->m_Next)
    {
        // The result is compared by name, not address: when the walk reaches first, the lookup
        // correctly returns second.
        const MessageDescriptor* found = GetDescriptor(d->m_Name);
        ASSERT_NE(nullptr, found) << d->m_Name;
        EXPECT_STREQ(d->m_Name, found->m_Name);
    }
}

TEST(YDFEnums, ValuesAndNames)
{
    const EnumDescriptor* alias = &qeYdfTestYDF::Alias_DESCRIPTOR;
    EXPECT_STREQ("alias", alias->m_Name);
    EXPECT_EQ(1, alias->m_MajorVersion);
    // Matching is exact: a change of case or a mere prefix of a constant's name gives the invalid
    // marker. Two names may share a value, and -1 is an ordinary value here.
    const struct
    {
        const char* m_Name;
        int32_t     m_Value;
    } values[] = {
        {"ALIAS_FIRST", 7}, {"ALIAS_SECOND", 7}, {"ALIAS_THIRD", -1},
        {"alias_first", YDF_INVALID_ENUM_VALUE}, {"ALIAS", YDF_INVALID_ENUM_VALUE}, {"", YDF_INVALID_ENUM_VALUE},
    };
    for (const auto& c : values)
        EXPECT_EQ(c.m_Value, GetEnumValue(alias, c.m_Name)) << c.m_Name;
    // The lowest int32, so negative enum values such as -1 stay distinct from a failed lookup.
    EXPECT_EQ((int32_t)0x80000000, YDF_INVALID_ENUM_VALUE);
    EXPECT_STREQ("ALIAS_FIRST", GetEnumName(alias, 7));   // the first of the two
    EXPECT_STREQ("ALIAS_THIRD", GetEnumName(alias, -1));
    // A value without a constant gives null, so callers must test the result before using it as a
    // string.
    EXPECT_EQ(nullptr, GetEnumName(alias, 0));
    EXPECT_EQ(qeResourceYDF::HASH_SHA256, GetEnumValue(&qeResourceYDF::HashAlgorithm_DESCRIPTOR, "HASH_SHA256"));
}

TEST(YDFUtil, ScalarSizesAndResultTexts)
{
    // Pairs of field type and width in bytes.
    const uint32_t widths[][2] = {
        {TYPE_DOUBLE, 8}, {TYPE_FLOAT, 4}, {TYPE_INT64, 8}, {TYPE_UINT64, 8}, {TYPE_INT32, 4}, {TYPE_FIXED64, 8},
        {TYPE_FIXED32, 4}, {TYPE_BOOL, 1}, {TYPE_UINT32, 4}, {TYPE_ENUM, 4}, {TYPE_SFIXED32, 4},
        {TYPE_SFIXED64, 8}, {TYPE_SINT32, 4}, {TYPE_SINT64, 8},
    };
    for (const auto& w : widths)
        EXPECT_EQ((int32_t)w[1], ScalarTypeSize(w[0])) << w[0];
    // These types have no fixed scalar width, so asking for one must trip the assert instead of
    // returning a number.
    for (uint32_t type : {TYPE_STRING, TYPE_GROUP, TYPE_MESSAGE, TYPE_BYTES})
        QE_EXPECT_ASSERT(ScalarTypeSize(type), "false && \"Internal error\"");

    const Result results[] = {RESULT_OK, RESULT_DECODE_ERROR, RESULT_IO_ERROR, RESULT_VERSION_MISMATCH,
                              RESULT_MISSING_REQUIRED_FIELD, RESULT_INTERNAL_ERROR};
    // Runs parallel to the results array above: entry i is the text for result i, so the two must
    // be kept in the same order.
    const char* texts[] = {"RESULT_OK", "RESULT_DECODE_ERROR", "RESULT_IO_ERROR", "RESULT_VERSION_MISMATCH",
                           "RESULT_MISSING_REQUIRED_FIELD", "RESULT_INTERNAL_ERROR"};
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_STREQ(texts[i], ResultToString(results[i]));
    // A number outside the known results must still give a printable text, not null.
    EXPECT_STREQ("RESULT_UNKNOWN", ResultToString((Result)1));
}
