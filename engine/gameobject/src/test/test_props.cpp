// Property containers: layout, building from declarations, merging, cloning,
// the serialised form and its checks, the layered lookup, resources.
#include "test_props.h"

#include <math.h>

#include <qesdk/resource/resource.h>
#include <qesdk/ylib/sys.h>
#include <qetest/assert_death.h>

namespace qePropsTest
{
    // Builds the expected side of URL comparisons. The URL is cleared first, so members not set
    // here have a defined value, and a null part stays 0, as in the result for "gui:".
    static qeMessage::URL MakeURL(const char* socket, const char* path, const char* fragment)
    {
        qeMessage::URL url;
        qeMessage::ClearURL(&url);
        url.m_Socket = socket ? H(socket) : 0;
        url.m_Path = path ? H(path) : 0;
        url.m_Fragment = fragment ? H(fragment) : 0;
        return url;
    }

    // Compares the three named parts only; any other member of the URL has no influence.
    static bool SameURL(const qeMessage::URL& a, const qeMessage::URL& b)
    {
        return a.m_Socket == b.m_Socket && a.m_Path == b.m_Path && a.m_Fragment == b.m_Fragment;
    }

    // Gives a position in bytes from the start of the block. This is meaningful because the header
    // and the areas its pointers lead to share one allocation.
    static uint64_t Offset(const PropertyContainer* c, const void* p)
    {
        return (uint64_t)((const uint8_t*)p - (const uint8_t*)c);
    }

    // One entry of every kind, in this order: n, h, us, url, v3, v4, q, b, t.
    static PropertyContainer* MakeEveryKind()
    {
        // Starts from zero, so a kind that is not asked for takes no room. The counts and sizes
        // below must match the pushes that follow.
        PropertyContainerParameters p = {};
        p.m_NumberCount = 1;
        p.m_HashCount = 1;
        p.m_URLStringCount = 1;
        // Sizes of texts include the closing NUL: nine characters and one more make 10 bytes.
        p.m_URLStringSize = (uint32_t)strlen("main:/a#b") + 1;
        p.m_URLCount = 1;
        p.m_Vector3Count = 1;
        p.m_Vector4Count = 1;
        p.m_QuatCount = 1;
        p.m_BoolCount = 1;
        p.m_TextCount = 1;
        // Two characters and a NUL, although PushText is given the length 2.
        p.m_TextSize = 3;
        PropertyContainerBuilder* b = CreatePropertyContainerBuilder(p);
        // The builder is null when the sizes were refused; pushing into it would then go through a
        // null pointer.
        if (b == 0)
            return 0;
        const float v3[] = {1, 2, 3};
        const float v4[] = {4, 5, 6, 7};
        const float q[] = {0, 0, 0.5f, 1};
        // Each push takes the next entry, so the order here is the order of the ids and types in
        // the finished container.
        PushNumber(b, H("n"), 1.5f);
        PushHash(b, H("h"), H("/target"));
        PushURLString(b, H("us"), "main:/a#b");
        PushURL(b, H("url"), MakeURL("other", "/go", "comp"));
        PushVector3(b, H("v3"), v3);
        PushVector4(b, H("v4"), v4);
        PushQuat(b, H("q"), q);
        PushBool(b, H("b"), true);
        PushText(b, H("t"), "hi", 2);
        // Comes after the last push and hands over the finished container; the builder is not used
        // again.
        return CreatePropertyContainer(b);
    }

    // Checks that a container answers every entry MakeEveryKind made.
    static void ExpectEveryKind(const PropertyContainer* c)
    {
        int32_t r = 0;
        PropertyVariant v = Get(c, H("n"), &r);
        EXPECT_EQ(PROPERTY_RESULT_OK, r);
        EXPECT_EQ(PROPERTY_TYPE_NUMBER, v.m_Type);
        // 1.5 has an exact float form, so nothing is lost in storing it.
        EXPECT_EQ(1.5, v.m_Number);
        v = Get(c, H("h"));
        EXPECT_EQ(PROPERTY_TYPE_HASH, v.m_Type);
        EXPECT_EQ(H("/target"), v.m_Hash);
        // Stored as text but read as a URL: the text is taken apart on reading, into the socket
        // "main", the path "/a" and the fragment "b". It names its socket and path itself, so no
        // owner is needed here.
        v = Get(c, H("us"), &r);
        EXPECT_EQ(PROPERTY_RESULT_OK, r);
        EXPECT_EQ(PROPERTY_TYPE_URL, v.m_Type);
        EXPECT_TRUE(SameURL(MakeURL("main", "/a", "b"), v.m_URL));
        v = Get(c, H("url"));
        EXPECT_EQ(PROPERTY_TYPE_URL, v.m_Type);
        EXPECT_TRUE(SameURL(MakeURL("other", "/go", "comp"), v.m_URL));
        v = Get(c, H("v3"));
        EXPECT_EQ(PROPERTY_TYPE_VECTOR3, v.m_Type);
        EXPECT_EQ(1.0f, v.m_V4[0]);
        EXPECT_EQ(2.0f, v.m_V4[1]);
        EXPECT_EQ(3.0f, v.m_V4[2]);
        v = Get(c, H("v4"));
        EXPECT_EQ(PROPERTY_TYPE_VECTOR4, v.m_Type);
        EXPECT_EQ(4.0f, v.m_V4[0]);
        EXPECT_EQ(7.0f, v.m_V4[3]);
        v = Get(c, H("q"));
        EXPECT_EQ(PROPERTY_TYPE_QUAT, v.m_Type);
        EXPECT_EQ(0.5f, v.m_V4[2]);
        EXPECT_EQ(1.0f, v.m_V4[3]);
        v = Get(c, H("b"));
        EXPECT_EQ(PROPERTY_TYPE_BOOLEAN, v.m_Type);
        EXPECT_TRUE(v.m_Bool);
        v = Get(c, H("t"));
        EXPECT_EQ(PROPERTY_TYPE_TEXT, v.m_Type);
        EXPECT_STREQ("hi", v.m_Text);
        // The text lies inside the container's own block.
        EXPECT_GE(v.m_Text, (const char*)c);
        EXPECT_LT(v.m_Text, (const char*)c + c->m_MemSize);
        // The result still holds an OK from an earlier read, so the lookup has to overwrite it.
        Get(c, H("absent"), &r);
        EXPECT_EQ(PROPERTY_RESULT_NOT_FOUND, r);
    }

    // Follows the sizes of the areas through the block. A change to the order, width or alignment
    // of an area breaks it, and would also change the serialised form, which stores these offsets.
    TEST_F(PropsTest, BuilderLaysOutTheAreasAndEveryKindReadsBack)
    {
        Container c(MakeEveryKind());
        ASSERT_TRUE(c.Get() != 0);
        // N = 9, H = 1, F = 1 + 3 + 4 + 4, U = 1, Z = 1 + 10 + 3.
        EXPECT_EQ(9u, c->m_Count);
        // The header takes 72 bytes. Four arrays follow without gaps: nine ids of 8 bytes up to
        // 144, then nine value indices, nine text lengths and nine types of 4 bytes each, up to
        // 180, 216 and 252.
        EXPECT_EQ(72u, Offset(c.Get(), c->m_Ids));
        EXPECT_EQ(72u + 8 * 9, Offset(c.Get(), c->m_ValueIndices));
        EXPECT_EQ(72u + 12 * 9, Offset(c.Get(), c->m_TextLengths));
        EXPECT_EQ(72u + 16 * 9, Offset(c.Get(), c->m_Types));
        // The arrays end at 252, and the hashes need 8-byte alignment, so 4 bytes of padding come
        // before them.
        EXPECT_EQ(256u, Offset(c.Get(), c->m_HashValues));         // align8(72 + 180)
        // One hash of 8 bytes. The twelve floats after it take 48 and end at 312, which is aligned
        // already.
        EXPECT_EQ(264u, Offset(c.Get(), c->m_FloatValues));
        EXPECT_EQ(312u, Offset(c.Get(), c->m_URLArea));            // align8(264 + 48)
        // One URL takes 32 bytes. The byte area comes last because its contents need no alignment,
        // so the total of 358 is not rounded up.
        EXPECT_EQ(344u, Offset(c.Get(), c->m_ByteArea));
        EXPECT_EQ(344u + 14, c->m_MemSize);
        EXPECT_EQ(c->m_MemSize, GetPropertyContainerMemSize(c.Get()));
        // In push order, with the codes the container stores. The URL text has the code 7 although
        // it was pushed third, and the boolean and the text have 6 and 8.
        const uint32_t types[] = {0, 1, 7, 2, 3, 4, 5, 6, 8};
        for (uint32_t i = 0; i < 9; ++i)
            EXPECT_EQ(types[i], c->m_Types[i]) << i;
        // The stored length leaves out the NUL: 2 here, though the text takes 3 bytes of the byte
        // area.
        EXPECT_EQ(2u, c->m_TextLengths[8]);
        ExpectEveryKind(c.Get());
    }

    // A number passes through a float on its way in and is widened to a double on its way out, so
    // 0.1 comes back as about 0.1000000015.
    TEST_F(PropsTest, NumbersAreKeptInSinglePrecision)
    {
        PropertyContainerParameters p = {};
        p.m_NumberCount = 1;
        PropertyContainerBuilder* b = CreatePropertyContainerBuilder(p);
        PushNumber(b, H("tenth"), (float)0.1);
        Container c(CreatePropertyContainer(b));
        PropertyVariant v = Get(c.Get(), H("tenth"));
        EXPECT_EQ((double)0.1f, v.m_Number);
        // Without this check the test would not notice if the nearest double to 0.1 had been kept.
        EXPECT_NE(0.1, v.m_Number);
    }

    TEST_F(PropsTest, BuilderRefusesSizesPast32Bits)
    {
        PropertyContainerParameters p = {};
        // Each size fits into 32 bits, but 0xFFFFFFF0 + 0x20 = 0x100000010, which would wrap to
        // 0x10. The sum has to be formed in a wider type, or a tiny block would be allocated for
        // huge contents.
        p.m_TextCount = 2;
        p.m_TextSize = 0xFFFFFFF0u;
        p.m_URLStringCount = 1;
        p.m_URLStringSize = 0x20u;
        EXPECT_EQ(nullptr, CreatePropertyContainerBuilder(p));
        PropertyContainerParameters q = {};
        // The product is 2^33 bytes, whose low 32 bits are 0. A 32-bit calculation would therefore
        // see no floats at all.
        q.m_Vector4Count = 0x20000000u;   // 4 * 4 * 2^29 bytes of floats
        EXPECT_EQ(nullptr, CreatePropertyContainerBuilder(q));
    }

    // With a count of 1 the first push finds 0 < 1, the second 1 < 1. The expected text is the
    // asserted expression itself, so renaming the builder's members means changing it here too.
    TEST_F(PropsTest, PushingPastTheCountIsAnAssertion)
    {
        PropertyContainerParameters p = {};
        p.m_NumberCount = 1;
        QE_EXPECT_ASSERT(
            {
                PropertyContainerBuilder* b = CreatePropertyContainerBuilder(p);
                PushNumber(b, 1, 1.0f);
                PushNumber(b, 2, 2.0f);
            },
            "builder->m_EntryOffset < builder->m_PropertyContainer->m_Count");
    }

    // ------------------------------------------------------------------ declarations

    TEST_F(PropsTest, EmptyDeclarationsMakeAHeaderOnlyContainer)
    {
        Declarations d("");
        ASSERT_TRUE(d.m_Message != 0);
        Container c(CreatePropertyContainerFromYDF(d.m_Message));
        ASSERT_TRUE(c.Get() != 0);
        // Just the header: with no entries the arrays and areas add nothing.
        EXPECT_EQ(72u, c->m_MemSize);
        EXPECT_EQ(0u, c->m_Count);
        int32_t r = 0;
        // An id of 0 is looked up like any other and must not match something in an empty
        // container.
        Get(c.Get(), 0, &r);
        EXPECT_EQ(PROPERTY_RESULT_NOT_FOUND, r);
        Get(c.Get(), H("x"), &r);
        EXPECT_EQ(PROPERTY_RESULT_NOT_FOUND, r);
    }

    // Writes one declaration in text form. The index is the position of the value in the list for
    // its kind; for vectors and quaternions it is that of the first float. A length is written
    // only when it is not negative, so the default of -1 leaves the field out for kinds other than
    // texts.
    static std::string Entry(const char* kind, const char* key, uint32_t index, int32_t value_length = -1)
    {
        std::string text = std::string(kind) + "_entries { key: \"" + key + "\" id: " + std::to_string(H(key)) +
                           " index: " + std::to_string(index);
        if (value_length >= 0)
            text += " value_length: " + std::to_string(value_length);
        return text + " }\n";
    }

    TEST_F(PropsTest, DeclarationsArePushedKindByKind)
    {
        // Written in another order than the container's: numbers, vector3s,
        // vector4s, quats, booleans, hashes, URL texts, texts.
        std::string text = Entry("text", "name", 1, 5) + Entry("url", "dest", 0) + Entry("hash", "target", 0) +
                           Entry("bool", "on", 11) + Entry("bool", "off", 12) + Entry("bool", "nan", 13) +
                           Entry("quat", "rot", 7) + Entry("vector4", "color", 3) + Entry("vector3", "up", 0) +
                           Entry("number", "speed", 14) + Entry("number", "tenth", 15) +
                           "float_values: [0, 1, 0, 0.25, 0.5, 0.75, 1, 0, 0, 0.7071, 0.7071, 2, 0, nan, 2.5, 0.1]\n"
                           "hash_values: " + std::to_string(H("/enemy")) + "\n"
                           "string_values: \"main:/x#y\" string_values: \"hello\"\n";
        // The floats are shared out by index: "up" takes 0 to 2, "color" 3 to 6, "rot" 7 to 10,
        // the booleans 11, 12 and 13, "speed" 14 and "tenth" 15.
        Declarations d(text);
        ASSERT_TRUE(d.m_Message != 0);
        Container c(CreatePropertyContainerFromYDF(d.m_Message));
        ASSERT_TRUE(c.Get() != 0);

        // Kinds come in the container's order; within a kind the declared order is kept, so
        // "speed" comes before "tenth" and "on" before "off".
        const char* order[] = {"speed", "tenth", "up", "color", "rot", "on", "off", "nan", "target", "dest", "name"};
        const uint32_t types[] = {0, 0, 3, 4, 5, 6, 6, 6, 1, 7, 8};
        // Fatal, because the loop below indexes the container's arrays by this count.
        ASSERT_EQ(11u, c->m_Count);
        for (uint32_t i = 0; i < 11; ++i)
        {
            EXPECT_EQ(H(order[i]), c->m_Ids[i]) << order[i];
            EXPECT_EQ(types[i], c->m_Types[i]) << order[i];
        }

        EXPECT_EQ(2.5, Get(c.Get(), H("speed")).m_Number);
        // The declared 0.1 is a float already, so the value read back is 0.1f widened.
        EXPECT_EQ((double)0.1f, Get(c.Get(), H("tenth")).m_Number);
        PropertyVariant up = Get(c.Get(), H("up"));
        EXPECT_EQ(0.0f, up.m_V4[0]);
        EXPECT_EQ(1.0f, up.m_V4[1]);
        EXPECT_EQ(0.0f, up.m_V4[2]);
        PropertyVariant color = Get(c.Get(), H("color"));
        EXPECT_EQ(0.25f, color.m_V4[0]);
        EXPECT_EQ(1.0f, color.m_V4[3]);
        PropertyVariant rot = Get(c.Get(), H("rot"));
        EXPECT_EQ(0.0f, rot.m_V4[0]);
        EXPECT_FLOAT_EQ(0.7071f, rot.m_V4[3]);
        // Booleans arrive as floats and are true when they differ from zero, so 2 counts as true
        // and not only 1.
        EXPECT_TRUE(Get(c.Get(), H("on")).m_Bool);       // 2
        EXPECT_FALSE(Get(c.Get(), H("off")).m_Bool);     // 0
        EXPECT_TRUE(Get(c.Get(), H("nan")).m_Bool);      // NaN is not zero
        EXPECT_EQ(H("/enemy"), Get(c.Get(), H("target")).m_Hash);
        PropertyVariant dest = Get(c.Get(), H("dest"));
        EXPECT_EQ(PROPERTY_TYPE_URL, dest.m_Type);
        EXPECT_TRUE(SameURL(MakeURL("main", "/x", "y"), dest.m_URL));
        EXPECT_STREQ("hello", Get(c.Get(), H("name")).m_Text);
        // Texts and URL texts take their bytes with the NUL.
        EXPECT_EQ(3u + strlen("main:/x#y") + 1 + 6, c->m_MemSize - Offset(c.Get(), c->m_ByteArea));
    }

    // Compiled declarations are outside data: a value reference past its list
    // is refused with a logged error instead of being read.
    TEST_F(PropsTest, DeclarationsWithBadReferencesAreRefused)
    {
        struct Case
        {
            const char* m_Name;
            std::string m_Text;
            // Part of the message expected in the log. It names the entry's key, so that an author
            // can find the faulty declaration.
            const char* m_Logged;
        };
        // The last element counts, not only the first: a vector3 at 1 needs floats 1 to 3 of a
        // list that ends at 2, and a quaternion at 0 needs four of three. With the index
        // 4294967295, adding 1 in 32 bits would give 0 and pass a careless bounds check.
        const Case cases[] = {
            {"number past the floats", Entry("number", "a", 1) + "float_values: 1", "'a' refers to value 1"},
            {"vector3 running off the end", Entry("vector3", "b", 1) + "float_values: [1, 2, 3]", "'b' refers to value 1"},
            {"quat with three floats", Entry("quat", "c", 0) + "float_values: [1, 2, 3]", "'c' refers to value 0"},
            {"boolean without floats", Entry("bool", "d", 5), "'d' refers to value 5"},
            {"hash past the hashes", Entry("hash", "e", 1) + "hash_values: 7", "'e' refers to value 1"},
            {"url past the strings", Entry("url", "f", 2) + "string_values: \"a\"", "'f' refers to value 2"},
            {"text past the strings", Entry("text", "g", 1, 1) + "string_values: \"a\"", "'g' refers to value 1"},
            {"text longer than its string", Entry("text", "h", 0, 10) + "string_values: \"abc\"", "'h' claims 10 bytes"},
            {"huge index", Entry("number", "i", 0xFFFFFFFFu) + "float_values: 1", "'i' refers to value 4294967295"},
        };
        for (const Case& c : cases)
        {
            Declarations d(c.m_Text);
            // The text itself must parse: these declarations are well formed, and only their
            // references are wrong.
            ASSERT_TRUE(d.m_Message != 0) << c.m_Name;
            // Created after the parsing, so what it collects comes from building the container.
            LogCapture log;
            // One bad entry refuses the whole set; no container holding just the good entries is
            // returned.
            EXPECT_EQ(nullptr, CreatePropertyContainerFromYDF(d.m_Message)) << c.m_Name;
            std::string text = log.Text();
            EXPECT_NE(std::string::npos, text.find("ERROR:GAMEOBJECT: ")) << c.m_Name << ": " << text;
            EXPECT_NE(std::string::npos, text.find(c.m_Logged)) << c.m_Name << ": " << text;
        }
    }

    // ------------------------------------------------------------------ merging and cloning

    static PropertyContainer* MakeNumbers(const std::vector<std::pair<const char*, float>>& entries)
    {
        // A container of numbers only, with the entries in the order of the list, which lets a
        // test predict the order after a merge.
        PropertyContainerParameters p = {};
        p.m_NumberCount = (uint32_t)entries.size();
        PropertyContainerBuilder* b = CreatePropertyContainerBuilder(p);
        for (const auto& e : entries)
            PushNumber(b, H(e.first), e.second);
        return CreatePropertyContainer(b);
    }

    // The overrides come first in their own order, then those entries of the base whose ids were
    // not overridden. Here the base's "b" is dropped, so 2 + 2 entries become 3.
    TEST_F(PropsTest, MergeTakesTheOverridesFirstThenTheRestOfTheBase)
    {
        Container base(MakeNumbers({{"a", 1}, {"b", 2}}));
        Container overrides(MakeNumbers({{"b", 5}, {"c", 7}}));
        Container merged(MergePropertyContainer(base.Get(), overrides.Get()));
        ASSERT_TRUE(merged.Get() != 0);
        ASSERT_EQ(3u, merged->m_Count);
        const char* ids[] = {"b", "c", "a"};
        const double values[] = {5, 7, 1};
        for (uint32_t i = 0; i < 3; ++i)
        {
            EXPECT_EQ(H(ids[i]), merged->m_Ids[i]);
            EXPECT_EQ(values[i], Get(merged.Get(), H(ids[i])).m_Number);
        }
        // The inputs are untouched.
        EXPECT_EQ(2.0, Get(base.Get(), H("b")).m_Number);
        // The merge builds a new container, so the base keeps its own count and its own "b".
        EXPECT_EQ(2u, base->m_Count);
    }

    TEST_F(PropsTest, MergeKeepsEveryKindAndSizesTheBlockExactly)
    {
        Container every(MakeEveryKind());
        // Overrides replace "n" (a number) by a text and add a URL text.
        PropertyContainerParameters p = {};
        // "fresh" and its NUL take 6 bytes, "#c" and its NUL take 3.
        p.m_TextCount = 1;
        p.m_TextSize = 6;
        p.m_URLStringCount = 1;
        p.m_URLStringSize = 3;
        PropertyContainerBuilder* b = CreatePropertyContainerBuilder(p);
        // Matching goes by id and not by type, so a text may take the place of a number.
        PushText(b, H("n"), "fresh", 5);
        PushURLString(b, H("here"), "#c");
        Container overrides(CreatePropertyContainer(b));
        // A snapshot of the whole block, header included. The length is given explicitly because
        // the bytes contain zeros.
        std::string before((const char*)every.Get(), every->m_MemSize);

        Container merged(MergePropertyContainer(every.Get(), overrides.Get()));
        ASSERT_TRUE(merged.Get() != 0);
        // Nine entries and two, less the one "n" that was replaced.
        EXPECT_EQ(10u, merged->m_Count);
        EXPECT_EQ(PROPERTY_TYPE_TEXT, Get(merged.Get(), H("n")).m_Type);
        EXPECT_STREQ("fresh", Get(merged.Get(), H("n")).m_Text);
        // The override's text is entry 0, and its length was carried over without the NUL.
        EXPECT_EQ(5u, merged->m_TextLengths[0]);
        EXPECT_EQ(7u, merged->m_Types[1]);   // the URL text stays a text until read
        // The base's other entries follow in their order, values unchanged.
        EXPECT_EQ(H("h"), merged->m_Ids[2]);
        // Entries 0 and 1 are the overrides, 2 to 9 the base's eight others, so "t" is still last.
        EXPECT_EQ(H("t"), merged->m_Ids[9]);
        EXPECT_STREQ("hi", Get(merged.Get(), H("t")).m_Text);
        EXPECT_TRUE(SameURL(MakeURL("other", "/go", "comp"), Get(merged.Get(), H("url")).m_URL));
        EXPECT_EQ(0.5f, Get(merged.Get(), H("q")).m_V4[2]);
        EXPECT_TRUE(Get(merged.Get(), H("b")).m_Bool);
        // No byte more than its entries need: the byte area holds 6 + 3 + 10 + 1 + 3.
        EXPECT_EQ(23u, merged->m_MemSize - Offset(merged.Get(), merged->m_ByteArea));
        // Even the pointers in the source's header must be as they were, since the comparison
        // covers the full block.
        EXPECT_EQ(before, std::string((const char*)every.Get(), every->m_MemSize));
    }

    TEST_F(PropsTest, CloneOutlivesItsSource)
    {
        // Held by a plain pointer, because it has to be destroyed in the middle of the test.
        PropertyContainer* source = MakeEveryKind();
        Container clone(ClonePropertyContainer(source));
        ASSERT_TRUE(clone.Get() != 0);
        EXPECT_EQ(source->m_MemSize, clone->m_MemSize);
        // The areas lie at the same distances from the start, while the pointers themselves must
        // lead into the clone.
        EXPECT_EQ(Offset(source, source->m_ByteArea), Offset(clone.Get(), clone->m_ByteArea));
        // Gone before the clone is read. A pointer in the clone that still led into the source
        // would now reach freed memory. The cast is needed because the function also serves as a
        // layer's free callback, which takes its user data as an integer.
        DestroyPropertyContainer((uintptr_t)source);
        ExpectEveryKind(clone.Get());
    }

    // ------------------------------------------------------------------ serialised form

    TEST_F(PropsTest, SerializedContainerRoundTripsIntoALargerBlockAtAnyAlignment)
    {
        Container c(MakeEveryKind());
        const uint32_t size = c->m_MemSize;
        // Two start addresses one byte apart, so one of them is odd and cannot suit the 4- and
        // 8-byte fields.
        for (uint32_t shift = 0; shift < 2; ++shift)
        {
            // Filled with a recognisable byte, so the 40 bytes past the container do not happen to
            // be zero.
            std::vector<uint8_t> storage(size + 40 + shift, 0xAB);
            uint8_t* buffer = storage.data() + shift;
            PropertyContainerSerialize(c.Get(), buffer, size + 40);
            // The fields are copied out with memcpy, because the buffer may be unaligned and
            // reading it through a wider pointer would be undefined.
            uint32_t stored_size;
            uint64_t ids_offset;
            memcpy(&stored_size, buffer, 4);
            memcpy(&ids_offset, buffer + 8, 8);
            EXPECT_EQ(size, stored_size);
            EXPECT_EQ(72u, ids_offset);   // pointers travel as offsets

            // Larger than the container needs, like a receiver that allocates by the payload's
            // size and not by the size stored in it.
            Container block(AllocPropertyContainer(size + 40));
            ASSERT_TRUE(block.Get() != 0);
            EXPECT_EQ(size + 40, block->m_MemSize);
            EXPECT_TRUE(PropertyContainerDeserialize(buffer, size + 40, block.Get()));
            EXPECT_EQ(size + 40, block->m_MemSize);   // the block keeps its size
            EXPECT_EQ(9u, block->m_Count);
            ExpectEveryKind(block.Get());
            // A deserialised block can be cloned and merged like any other.
            Container clone(ClonePropertyContainer(block.Get()));
            ExpectEveryKind(clone.Get());
            Container merged(MergePropertyContainer(block.Get(), clone.Get()));
            // Every id occurs in both inputs, so nine entries remain. Merging sizes its result
            // from the entries, which drops the 40 spare bytes of the block.
            EXPECT_EQ(size, merged->m_MemSize);
        }
    }

    // A request below 72 bytes is raised to the size of the header, so a lookup has a valid, empty
    // container to read.
    TEST_F(PropsTest, AllocPropertyContainerGivesAtLeastAHeader)
    {
        Container small(AllocPropertyContainer(3));
        EXPECT_EQ(72u, small->m_MemSize);
        EXPECT_EQ(0u, small->m_Count);
        int32_t r = 0;
        Get(small.Get(), H("x"), &r);
        EXPECT_EQ(PROPERTY_RESULT_NOT_FOUND, r);
    }

    // The serialised bytes come from message payloads. A payload that is too
    // short, or whose stored size, layout or entries lie, is refused with a
    // logged error and leaves an empty container; nothing is read outside it.
    TEST_F(PropsTest, DeserializeRefusesShortOrLyingPayloads)
    {
        // Entries: number n, hash h, URL url, text t (last, so its NUL ends the block).
        PropertyContainerParameters p = {};
        p.m_NumberCount = 1;
        p.m_HashCount = 1;
        p.m_URLCount = 1;
        p.m_TextCount = 1;
        // Three characters and the NUL.
        p.m_TextSize = 4;
        PropertyContainerBuilder* b = CreatePropertyContainerBuilder(p);
        PushNumber(b, H("n"), 3.0f);
        PushHash(b, H("h"), 99);
        PushURL(b, H("url"), MakeURL("s", "/p", "f"));
        PushText(b, H("t"), "hey", 3);
        Container c(CreatePropertyContainer(b));
        const uint32_t size = c->m_MemSize;
        // The valid payload. Each case spoils its own copy of it, so one fault at a time is
        // tested.
        std::vector<uint8_t> good(size);
        PropertyContainerSerialize(c.Get(), good.data(), size);
        // The positions come from the real container, so the cases still hit the right fields if
        // the arrays move. Elements are 4 bytes wide: adding 4, 8 or 12 reaches the entries "h",
        // "url" and "t".
        const uint32_t indices = (uint32_t)Offset(c.Get(), c->m_ValueIndices);
        const uint32_t lengths = (uint32_t)Offset(c.Get(), c->m_TextLengths);
        const uint32_t types = (uint32_t)Offset(c.Get(), c->m_Types);

        struct Case
        {
            const char* m_Name;
            uint32_t    m_Size;     // the payload size given
            uint32_t    m_At;       // where to write
            // Wide enough for an offset in the header; narrower fields take only the first m_Width
            // bytes of it.
            uint64_t    m_Value;
            uint32_t    m_Width;    // bytes written, 0: none
            // Overwrites the last byte of the payload, which is the NUL of the text pushed last.
            bool        m_DropLastNul;
        };
        // In the header the size is at 0, the count at 4, the ids at 8, the types at 32, and the
        // hash, float, URL and byte areas at 40, 48, 56 and 64. Several values are the first bad
        // one: a hash index of 1 with one hash, or a URL offset of 32 with one URL of 32 bytes. A
        // text length of 0xFFFFFFFF would wrap to 0 once its NUL is added.
        const Case cases[] = {
            {"shorter than the header", 40, 0, 0, 0, false},
            {"empty payload", 0, 0, 0, 0, false},
            {"truncated by one byte", size - 1, 0, 0, 0, false},
            {"stored size past the payload", size, 0, size + 1000, 4, false},
            {"stored size below the header", size, 0, 8, 4, false},
            {"huge count", size, 4, 0x7FFFFFFF, 4, false},
            {"count one too many", size, 4, 5, 4, false},
            {"ids moved", size, 8, 80, 8, false},
            {"types moved", size, 32, 72, 8, false},
            {"hash area moved", size, 40, 0, 8, false},
            {"float area before the hashes", size, 48, 8, 8, false},
            {"byte area past the end", size, 64, size + 100, 8, false},
            {"URL area after the byte area", size, 56, size, 8, false},
            {"unknown type", size, types, 9, 4, false},
            {"number index past the floats", size, indices + 0, 1000, 4, false},
            {"hash index past the hashes", size, indices + 4, 1, 4, false},
            {"URL offset past the URLs", size, indices + 8, 32, 4, false},
            {"text offset past the bytes", size, indices + 12, 0xFFFFFFF0u, 4, false},
            {"text length past the bytes", size, lengths + 12, 0xFFFFFFFFu, 4, false},
            {"text without its NUL", size, 0, 0, 0, true},
            {"text entry turned URL text without a NUL", size, types + 12, 7, 4, true},
        };
        for (const Case& k : cases)
        {
            std::vector<uint8_t> payload = good;
            if (k.m_DropLastNul)
                payload[size - 1] = 'x';
            // Copies the leading bytes of the 64-bit value, which are the low ones on a
            // little-endian machine.
            if (k.m_Width > 0)
                memcpy(payload.data() + k.m_At, &k.m_Value, k.m_Width);
            // The block is what the receiver allocates: as large as the payload.
            Container block(AllocPropertyContainer(k.m_Size));
            LogCapture log;
            EXPECT_FALSE(PropertyContainerDeserialize(payload.data(), k.m_Size, block.Get())) << k.m_Name;
            std::string text = log.Text();
            EXPECT_NE(std::string::npos, text.find("ERROR:GAMEOBJECT: Refused a serialized property container")) << k.m_Name;
            // A refusal must not leave a half-filled header behind: with a count of 0 no entry is
            // ever looked at.
            EXPECT_EQ(0u, block->m_Count) << k.m_Name;
            // The payloads of 0 and 40 bytes still got a block of 72; in the other cases the size
            // is the one asked for. The refused payload's own stored size must not replace it.
            EXPECT_EQ(k.m_Size < 72 ? 72u : k.m_Size, block->m_MemSize) << k.m_Name;
            int32_t r = 0;
            // The unspoiled payload contains "n", so finding it here would mean that refused
            // contents had been kept.
            Get(block.Get(), H("n"), &r);
            EXPECT_EQ(PROPERTY_RESULT_NOT_FOUND, r) << k.m_Name;
            // The emptied block must remain usable as a container and not merely answer lookups.
            Container clone(ClonePropertyContainer(block.Get()));
            EXPECT_EQ(0u, clone->m_Count) << k.m_Name;
        }

        // The unchanged payload still passes.
        Container block(AllocPropertyContainer(size));
        // Guards against a check that refuses everything: the same bytes without an edit are
        // accepted.
        EXPECT_TRUE(PropertyContainerDeserialize(good.data(), size, block.Get()));
        EXPECT_STREQ("hey", Get(block.Get(), H("t")).m_Text);
        EXPECT_EQ(99u, Get(block.Get(), H("h")).m_Hash);
    }

    // ------------------------------------------------------------------ URL texts and the layered lookup

    static void OwnerURL(uintptr_t user_data, qeMessage::URL* out)
    {
        (void)user_data;
        *out = MakeURL("main", "/owner", "script");
    }

    // A container with one URL text. The text is not examined when it is pushed, so malformed ones
    // can be stored and fail only when read.
    static PropertyContainer* MakeURLText(const char* key, const char* text)
    {
        PropertyContainerParameters p = {};
        p.m_URLStringCount = 1;
        p.m_URLStringSize = (uint32_t)strlen(text) + 1;
        PropertyContainerBuilder* b = CreatePropertyContainerBuilder(p);
        PushURLString(b, H(key), text);
        return CreatePropertyContainer(b);
    }

    TEST_F(PropsTest, URLTextsResolveAgainstTheOwner)
    {
        NewPropertiesParams params = {};
        // Supplies the owner that incomplete texts are resolved against: socket "main", path
        // "/owner", fragment "script".
        params.m_GetURLCallback = OwnerURL;
        Properties* properties = NewProperties(params);
        struct Case
        {
            const char*    m_Text;
            int32_t        m_Result;
            qeMessage::URL m_URL;
        };
        // A text with only a fragment keeps the owner's socket and path. "#" alone gives the owner
        // itself, and "." drops its fragment. Once a socket is named, nothing is filled in from
        // the owner, so "gui:" leaves path and fragment 0. A second colon or hash sign is a format
        // error.
        const Case cases[] = {
            {"#other", PROPERTY_RESULT_OK, MakeURL("main", "/owner", "other")},
            {"#", PROPERTY_RESULT_OK, MakeURL("main", "/owner", "script")},
            {".", PROPERTY_RESULT_OK, MakeURL("main", "/owner", 0)},
            {"gui:/menu#button", PROPERTY_RESULT_OK, MakeURL("gui", "/menu", "button")},
            {"gui:", PROPERTY_RESULT_OK, MakeURL("gui", 0, 0)},
            {"a:b:c", PROPERTY_RESULT_INVALID_FORMAT, MakeURL(0, 0, 0)},
            {"a#b#c", PROPERTY_RESULT_INVALID_FORMAT, MakeURL(0, 0, 0)},
            // A path relative to the owner needs its script instance (a Lua state).
            {"enemy", PROPERTY_RESULT_INVALID_FORMAT, MakeURL(0, 0, 0)},
        };
        for (const Case& k : cases)
        {
            Container c(MakeURLText("u", k.m_Text));
            int32_t r = 0;
            // The Properties object is passed along because it is the way to the owner's callback.
            PropertyVariant v = Get(c.Get(), H("u"), &r, properties);
            EXPECT_EQ(k.m_Result, r) << k.m_Text;
            // After an error the variant is not examined, so the URLs in the failing rows are
            // placeholders.
            if (r == PROPERTY_RESULT_OK)
            {
                EXPECT_EQ(PROPERTY_TYPE_URL, v.m_Type) << k.m_Text;
                EXPECT_TRUE(SameURL(k.m_URL, v.m_URL)) << k.m_Text;
            }
        }
        DeleteProperties(properties);
    }

    // A log shared by the callbacks below, which are plain functions. It outlives a test, so a
    // test must clear it before relying on its contents.
    static std::vector<std::string>& Calls()
    {
        static std::vector<std::string> calls;
        return calls;
    }

    // A layer that knows no property. It notes its user data, which lets the test see which layers
    // were asked and in what order.
    static int32_t AnswerNotFound(const Properties*, uintptr_t user_data, uint64_t, PropertyVariant*)
    {
        Calls().push_back("get " + std::to_string(user_data));
        return PROPERTY_RESULT_NOT_FOUND;
    }

    // Notes the release only. The user data of these layers is a plain number, so there is nothing
    // to free.
    static void RecordFree(uintptr_t user_data)
    {
        Calls().push_back("free " + std::to_string(user_data));
    }

    TEST_F(PropsTest, LayeredLookupTakesTheFirstLayerThatKnowsTheId)
    {
        Calls().clear();
        Properties* properties = NewProperties(NewPropertiesParams());
        PropertySet layer1 = {AnswerNotFound, RecordFree, 1};
        // The container's address travels as the layer's user data and is given back to both
        // callbacks. Deleting the Properties object therefore destroys the container, so the test
        // must not do it as well.
        PropertySet layer2 = {PropertyContainerGetProperty, DestroyPropertyContainer, (uintptr_t)MakeNumbers({{"x", 4}})};
        SetPropertySet(properties, 1, layer1);
        SetPropertySet(properties, 2, layer2);

        LogCapture log;
        PropertyVariant v;
        // Layer 0 was never set and is passed over, layer 1 does not know the id, and layer 2
        // answers with 4.
        EXPECT_EQ(PROPERTY_RESULT_OK, GetLayeredProperty(properties, H("x"), &v));
        EXPECT_EQ(4.0, v.m_Number);
        // A layer that does not know the id is no error as long as a later one does.
        EXPECT_EQ(std::string(), log.Text());
        EXPECT_EQ(std::vector<std::string>({"get 1"}), Calls());

        EXPECT_EQ(PROPERTY_RESULT_NOT_FOUND, GetLayeredProperty(properties, H("missing"), &v));
        // The message shows the name and not the number, so the hash is turned back into its text.
        // An error is logged only after the last layer has failed.
        EXPECT_NE(std::string::npos, log.Text().find("ERROR:GAMEOBJECT: The property with id 'missing' could not be found."));

        // Every layer's user data is freed, in layer order; the container by its own callback.
        PropertySet layer0 = {AnswerNotFound, RecordFree, 7};
        // Set last but freed first, which shows that the order follows the layer's number and not
        // the order of the calls.
        SetPropertySet(properties, 0, layer0);
        // Removes the "get" entries of the lookups above, so that only the releases remain to be
        // compared.
        Calls().clear();
        DeleteProperties(properties);
        // Layer 2 leaves no note, as its free callback is DestroyPropertyContainer.
        EXPECT_EQ(std::vector<std::string>({"free 7", "free 1"}), Calls());
        // Deleting null has to be accepted without effect.
        DeleteProperties(0);
    }

    // Only a missing id passes the question on to the next layer. A layer that has the id but
    // cannot turn its text into a URL ends the search, so a broken override is not hidden by a
    // good value beneath it.
    TEST_F(PropsTest, AnUnresolvableURLTextStopsTheLookup)
    {
        Properties* properties = NewProperties(NewPropertiesParams());
        PropertySet layer0 = {PropertyContainerGetProperty, DestroyPropertyContainer, (uintptr_t)MakeURLText("dest", "a:b:c")};
        PropertySet layer1 = {PropertyContainerGetProperty, DestroyPropertyContainer, (uintptr_t)MakeURLText("dest", "main:/ok")};
        // Layer 0 is asked first and holds the malformed text; the valid one in layer 1 must not
        // be reached.
        SetPropertySet(properties, 0, layer0);
        SetPropertySet(properties, 1, layer1);
        LogCapture log;
        PropertyVariant v;
        EXPECT_EQ(PROPERTY_RESULT_INVALID_FORMAT, GetLayeredProperty(properties, H("dest"), &v));
        // Unlike a missing id, this failure is only returned; the lookup logs nothing about it.
        EXPECT_EQ(std::string(), log.Text());
        DeleteProperties(properties);
    }

    TEST_F(PropsTest, PrintListsEveryEntry)
    {
        Container c(MakeEveryKind());
        // The capture runs until GetCapturedStdout ends it, so only the printing stands between
        // the two calls.
        testing::internal::CaptureStdout();
        PropertyContainerPrint(c.Get());
        std::string out = testing::internal::GetCapturedStdout();
        // Ids and hash values appear as names although the container stores numbers, so they are
        // turned back into text. The URL text is printed as written and marked "url string", while
        // the stored URL is put together again from its three parts.
        EXPECT_EQ("container: 9 properties\n"
                  "  n:  1.5000 (number)\n"
                  "  h:  /target (hash)\n"
                  "  us:  main:/a#b (url string)\n"
                  "  url:  other:/go#comp (url)\n"
                  "  v3:  1.0000, 2.0000, 3.0000 (vector3)\n"
                  "  v4:  4.0000, 5.0000, 6.0000, 7.0000 (vector4)\n"
                  "  q:  0.0000, 0.0000, 0.5000, 1.0000 (quat)\n"
                  "  b:  1 (bool)\n"
                  "  t:  hi (text)\n",
                  out);
    }

    // ------------------------------------------------------------------ property resources

    static qeResource::Result CountCreate(const qeResource::CreateParams* params)
    {
        // Copies the file's bytes into a string owned by the resource. The size is passed because
        // the buffer is not taken to end in a NUL.
        params->m_Resource->m_Resource = new std::string((const char*)params->m_Buffer, params->m_BufferSize);
        return qeResource::RESULT_OK;
    }

    static qeResource::Result CountDestroy(const qeResource::DestroyParams* params)
    {
        // The cast back to the type that CountCreate allocated is needed for the string's
        // destructor to run.
        delete (std::string*)params->m_Resource->m_Resource;
        return qeResource::RESULT_OK;
    }

    TEST_F(PropsTest, PropertyResourcesLoadAllOrNothing)
    {
        // A writable array, since mkdtemp replaces the six X characters in place with a unique
        // ending.
        char pattern[] = "/tmp/qe_props_res_XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern) != 0);
        std::string dir = pattern;
        WriteFile(dir + "/a.ptxt", "a");
        WriteFile(dir + "/b.ptxt", "b");
        qeResource::NewFactoryParams params;
        qeResource::SetDefaultFactoryParams(&params);
        // The directory is the factory's root, so "/a.ptxt" in the tests below means the file of
        // that name inside it.
        qeResource::HFactory factory = qeResource::NewFactory(&params, ("file:" + dir).c_str());
        ASSERT_TRUE(factory != 0);
        // The type is registered by extension, without a dot; it must be known before the first
        // load.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(factory, "ptxt", 0, 0, CountCreate, 0, CountDestroy, 0));

        const char* good[] = {"/a.ptxt", "/b.ptxt"};
        qeArray<void*> resources;
        EXPECT_EQ(qeResource::RESULT_OK, LoadPropertyResources(factory, good, 2, resources));
        ASSERT_EQ(2u, resources.Size());
        // Loading takes exactly one reference for a path, and the unloading below has to give that
        // one back.
        EXPECT_EQ(1u, qeResource::GetRefCountByHash(factory, H("/a.ptxt")));
        UnloadPropertyResources(factory, resources);
        EXPECT_EQ(0u, resources.Size());
        // Unloading releases the array's memory as well as its contents, so an owner that keeps
        // the array around holds nothing.
        EXPECT_EQ(0u, resources.Capacity());
        EXPECT_EQ(0u, qeResource::GetRefCountByHash(factory, H("/a.ptxt")));

        // The missing file is in the middle: the first resource is loaded by then and has to be
        // released again, while the last must not be left loaded either.
        const char* broken[] = {"/a.ptxt", "/missing.ptxt", "/b.ptxt"};
        LogCapture log;
        qeResource::Result result = LoadPropertyResources(factory, broken, 3, resources);
        // The factory's own result is handed on, not a general failure code.
        EXPECT_EQ(qeResource::RESULT_RESOURCE_NOT_FOUND, result);
        EXPECT_NE(std::string::npos,
                  log.Text().find("ERROR:GAMEOBJECT: Could not load property resource '/missing.ptxt' (" + std::to_string((int)result) + ")"));
        // The array is the one emptied above, so it must come back without the resource that had
        // loaded before the failure.
        EXPECT_EQ(0u, resources.Size());
        EXPECT_EQ(0u, resources.Capacity());
        EXPECT_EQ(0u, qeResource::GetRefCountByHash(factory, H("/a.ptxt")));
        EXPECT_EQ(0u, qeResource::GetRefCountByHash(factory, H("/b.ptxt")));

        // The factory goes first, before the directory it reads from is removed.
        qeResource::DeleteFactory(factory);
        qeSys::RmTree(dir.c_str());
    }
}
