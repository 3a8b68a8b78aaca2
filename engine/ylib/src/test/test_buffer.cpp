/*
 * Exercises the buffer registry through its public calls: element layouts, creation, stale
 * handles, the guard bytes behind the data, copying, cloning, metadata and the data version. The
 * registry is state shared by the whole process, so the BufferTest fixture creates it before a
 * test and deletes it afterwards, while the plain tests that need it absent delete it first.
 * Buffers are made with Make, or with Create or Clone directly, and their handles collect in the
 * fixture so that they are destroyed while the registry still exists. Many tests walk a table of
 * cases and compare results, output values and log text with literals.
 */
#include <gtest/gtest.h>
#include <qesdk/ylib/buffer.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ylib.h>
#include <qetest/assert_death.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <string.h>

namespace
{
    using qeBuffer::HBuffer;
    using qeBuffer::Result;
    using qeBuffer::StreamDeclaration;
    using qeBuffer::ValueType;

    // The bytes expected directly behind a buffer's data, one group of four repeated four times.
    // Two tests compare the memory at data + size with this array, so it has to match what the
    // library writes there.
    const uint8_t GUARD[16] = {0xD3, 0xF0, 0x1D, 0xFF, 0xD3, 0xF0, 0x1D, 0xFF,
                               0xD3, 0xF0, 0x1D, 0xFF, 0xD3, 0xF0, 0x1D, 0xFF};
    // Preloaded into output handles before calls that must fail. If such a call wrote its output
    // after all, even with 0, the comparison with this value would notice.
    const HBuffer UNTOUCHED = 0xDEADBEEF;

    // Builds a declaration without checking it, so tables can also describe invalid streams such
    // as count 0 or type 9. The stream is known by the 64-bit hash of its name; the text itself is
    // not kept in the declaration.
    StreamDeclaration Decl(const char* name, ValueType type, uint8_t count)
    {
        StreamDeclaration d;
        d.m_Name = qeHashString64(name);
        d.m_Type = type;
        d.m_Count = count;
        d.m_Flags = 0;
        return d;
    }

    // The layout most tests share. The streams start at bytes 0, 12 and 16 and end at 18, which is
    // rounded up to 20 because the floats need a multiple of 4. Tests below rely on that element
    // size, on the stream order and on these names. The static vector lets callers keep references
    // and data pointers to it.
    const std::vector<StreamDeclaration>& VertexStreams()
    {
        static const std::vector<StreamDeclaration> streams = {
            Decl("position", qeBuffer::VALUE_TYPE_FLOAT32, 3),
            Decl("color", qeBuffer::VALUE_TYPE_UINT8, 4),
            Decl("index", qeBuffer::VALUE_TYPE_UINT16, 1),
        };
        return streams;
    }

    // Each test gets a fresh registry and leaves no buffer behind (LeakSanitizer
    // would report one): every handle made through Make is destroyed at the end
    // unless the test destroyed it already.
    class BufferTest : public ::testing::Test
    {
    protected:
        // The registry has to exist before the first Create, which asserts without one.
        void SetUp() override
        {
            qeBuffer::NewContext();
        }

        void TearDown() override
        {
            // IsIntact is false for a handle whose buffer is already gone, so destroyed handles
            // are skipped and Destroy logs nothing for them. It is false for a damaged guard as
            // well, so a test that breaks a guard has to restore it or its buffer is not freed
            // here. The registry goes last because the handles are looked up through it.
            for (HBuffer h : m_Handles)
            {
                if (qeBuffer::IsIntact(h))
                    qeBuffer::Destroy(h);
            }
            qeBuffer::DeleteContext();
        }

        // Creates a buffer and records its handle for TearDown. A failed creation is reported but
        // does not end the test, since a function with a return value cannot use ASSERT_EQ; h then
        // normally stays 0, which TearDown passes over. The cast limits a layout to 255 streams.
        HBuffer Make(uint32_t elements, const std::vector<StreamDeclaration>& streams)
        {
            HBuffer h = 0;
            EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::Create(elements, streams.data(), (uint8_t)streams.size(), &h));
            m_Handles.push_back(h);
            return h;
        }

        // Records a handle that did not come from Make, such as a clone, so that TearDown destroys
        // it too.
        HBuffer Track(HBuffer h)
        {
            m_Handles.push_back(h);
            return h;
        }

        // Handles in the order they were recorded, including those a test has destroyed since. On
        // a fresh registry filled only by successful creations, entry i is also the buffer in slot
        // i; the two registry size tests use this to pick a slot.
        std::vector<HBuffer> m_Handles;
    };

    // Console log lines written while `fn` runs.
    std::string CaptureLog(const std::function<void()>& fn)
    {
        // The debug flag gates console output, so it is switched on for the call and then set back
        // to its earlier value, which keeps other tests unaffected. The text is taken from stderr.
        // fn must not call CaptureLog itself, because googletest allows one stderr capture at a
        // time.
        bool debug = qeYlib::GetDebugFlag();
        qeYlib::SetDebugFlag(true);
        testing::internal::CaptureStderr();
        fn();
        std::string err = testing::internal::GetCapturedStderr();
        qeYlib::SetDebugFlag(debug);
        return err;
    }

    // Returns a copy of the data, padding included and guard excluded, so a snapshot taken before
    // a call can be compared with the buffer after it. GetBytes refuses a buffer with a damaged
    // guard, so this works on intact buffers only.
    std::vector<uint8_t> Bytes(HBuffer h)
    {
        void* data = 0;
        uint32_t size = 0;
        EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetBytes(h, &data, &size));
        return std::vector<uint8_t>((uint8_t*)data, (uint8_t*)data + size);
    }

    // Writes seed + 7 * i, modulo 256, into byte i, padding included. As 7 is odd the pattern
    // repeats only after 256 bytes, so shifted data shows up; with seed 200, byte 8 is 256 and
    // wraps to 0. A failed ASSERT_EQ leaves this function but not the calling test.
    void Fill(HBuffer h, uint8_t seed)
    {
        void* data = 0;
        uint32_t size = 0;
        ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetBytes(h, &data, &size));
        for (uint32_t i = 0; i < size; ++i)
            ((uint8_t*)data)[i] = (uint8_t)(seed + i * 7);
    }

    // -----------------------------------------------------------------------
    // Layout

    TEST(BufferLayout, ElementLayoutTable)
    {
        using namespace qeBuffer;
        // One row of the layout table. The element size and the offsets are compared only when the
        // expected result is RESULT_OK.
        struct Case
        {
            const char*                    m_Name;
            std::vector<StreamDeclaration> m_Streams;
            Result                         m_Result;
            uint32_t                       m_ElementSize;
            std::vector<uint32_t>          m_Offsets;
        };
        // Each stream starts at the next multiple of its value size, and the element size is
        // rounded up to the largest value size. For i8 i64 u16 the offsets are 0, 8 and 16; the
        // end at 18 is rounded up to 24. Three u8 values need no rounding and stay at 3. A bad
        // stream anywhere in the list, such as the second one with count 0, fails the whole
        // layout.
        const Case cases[] = {
            {"f32x3 u8x4 u16", VertexStreams(), RESULT_OK, 20, {0, 12, 16}},
            {"u8x3", {Decl("a", VALUE_TYPE_UINT8, 3)}, RESULT_OK, 3, {0}},
            {"u64 u8", {Decl("a", VALUE_TYPE_UINT64, 1), Decl("b", VALUE_TYPE_UINT8, 1)}, RESULT_OK, 16, {0, 8}},
            {"u8 f32 realigns", {Decl("a", VALUE_TYPE_UINT8, 1), Decl("b", VALUE_TYPE_FLOAT32, 1)}, RESULT_OK, 8, {0, 4}},
            {"i16x3 i32", {Decl("a", VALUE_TYPE_INT16, 3), Decl("b", VALUE_TYPE_INT32, 1)}, RESULT_OK, 12, {0, 8}},
            {"i8 i64 u16", {Decl("a", VALUE_TYPE_INT8, 1), Decl("b", VALUE_TYPE_INT64, 1), Decl("c", VALUE_TYPE_UINT16, 1)}, RESULT_OK, 24, {0, 8, 16}},
            {"four float streams", {Decl("position", VALUE_TYPE_FLOAT32, 3), Decl("texcoord0", VALUE_TYPE_FLOAT32, 2),
                                    Decl("color", VALUE_TYPE_FLOAT32, 4), Decl("page_index", VALUE_TYPE_FLOAT32, 1)}, RESULT_OK, 40, {0, 12, 20, 36}},
            {"u32x255", {Decl("a", VALUE_TYPE_UINT32, 255)}, RESULT_OK, 1020, {0}},
            {"no streams", {}, RESULT_STREAM_SIZE_ERROR, 0, {}},
            {"count 0", {Decl("a", VALUE_TYPE_FLOAT32, 2), Decl("b", VALUE_TYPE_FLOAT32, 0)}, RESULT_STREAM_SIZE_ERROR, 0, {}},
            {"unknown type", {Decl("a", (ValueType)9, 1)}, RESULT_STREAM_SIZE_ERROR, 0, {}},
            {"huge type code", {Decl("a", (ValueType)0xFFFFFFFF, 1)}, RESULT_STREAM_SIZE_ERROR, 0, {}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            // A null declaration pointer has a result of its own, RESULT_ALLOCATION_ERROR. The row
            // without streams therefore passes a real pointer, because data() of an empty vector
            // may be null and would blur which check answered.
            StreamDeclaration dummy = Decl("x", VALUE_TYPE_UINT8, 1);
            const StreamDeclaration* decls = c.m_Streams.empty() ? &dummy : c.m_Streams.data();
            uint32_t size = 0xFFFF;
            // The spare last entry keeps the array from being empty in the row without streams. It
            // is dropped before the offsets are compared.
            std::vector<uint32_t> offsets(c.m_Streams.size() + 1, 0xFFFF);
            EXPECT_EQ(c.m_Result, ComputeElementLayout((uint32_t)c.m_Streams.size(), decls, &size, offsets.data()));
            if (c.m_Result != RESULT_OK)
                continue;
            EXPECT_EQ(c.m_ElementSize, size);
            offsets.pop_back();
            EXPECT_EQ(c.m_Offsets, offsets);
            // Offsets are optional.
            size = 0;
            EXPECT_EQ(RESULT_OK, ComputeElementLayout((uint32_t)c.m_Streams.size(), decls, &size, 0));
            EXPECT_EQ(c.m_ElementSize, size);
        }

        uint32_t size = 0;
        // The declarations and the size output are required; leaving out either one gives the same
        // result, unlike the offsets, which may be null.
        EXPECT_EQ(RESULT_ALLOCATION_ERROR, ComputeElementLayout(3, 0, &size, 0));
        EXPECT_EQ(RESULT_ALLOCATION_ERROR, ComputeElementLayout(3, VertexStreams().data(), 0, 0));
    }

    TEST(BufferText, EveryEnumeratorHasItsText)
    {
        using namespace qeBuffer;
        struct TypeCase
        {
            ValueType   m_Type;
            const char* m_Text;
            uint32_t    m_Size;
        };
        const TypeCase types[] = {
            {VALUE_TYPE_UINT8, "VALUE_TYPE_UINT8", 1},   {VALUE_TYPE_UINT16, "VALUE_TYPE_UINT16", 2},
            {VALUE_TYPE_UINT32, "VALUE_TYPE_UINT32", 4}, {VALUE_TYPE_UINT64, "VALUE_TYPE_UINT64", 8},
            {VALUE_TYPE_INT8, "VALUE_TYPE_INT8", 1},     {VALUE_TYPE_INT16, "VALUE_TYPE_INT16", 2},
            {VALUE_TYPE_INT32, "VALUE_TYPE_INT32", 4},   {VALUE_TYPE_INT64, "VALUE_TYPE_INT64", 8},
            {VALUE_TYPE_FLOAT32, "VALUE_TYPE_FLOAT32", 4},
        };
        // The loop below indexes the table up to MAX_VALUE_TYPE_COUNT. An added value type without
        // a row here would make it read past the array, so a size mismatch ends the test first.
        ASSERT_EQ((size_t)MAX_VALUE_TYPE_COUNT, sizeof(types) / sizeof(types[0]));
        for (uint32_t i = 0; i < MAX_VALUE_TYPE_COUNT; ++i)
        {
            // The rows stand in the order of the enumerators, which run from 0 without gaps. That
            // makes 9 the first unknown type, the value the other tests use for a bad one.
            EXPECT_EQ((uint32_t)types[i].m_Type, i);
            EXPECT_STREQ(types[i].m_Text, GetValueTypeText(types[i].m_Type));
            EXPECT_EQ(types[i].m_Size, GetValueTypeSize(types[i].m_Type));
        }
        EXPECT_STREQ("buffer: Unknown value type", GetValueTypeText((ValueType)9));
        EXPECT_STREQ("buffer: Unknown value type", GetValueTypeText((ValueType)0xFFFFFFFF));

        // Indexed by the numeric value of the result. Entry 9 expects the unknown text, the same
        // text that is expected for RESULT_STREAM_LAYOUT_MISMATCH below.
        const char* results[] = {
            "RESULT_OK", "RESULT_GUARD_INVALID", "RESULT_ALLOCATION_ERROR", "RESULT_BUFFER_INVALID",
            "RESULT_BUFFER_SIZE_ERROR", "RESULT_STREAM_SIZE_ERROR", "RESULT_STREAM_MISSING",
            "RESULT_STREAM_TYPE_MISMATCH", "RESULT_STREAM_COUNT_MISMATCH", "buffer: Unknown result",
            "RESULT_METADATA_INVALID", "RESULT_METADATA_MISSING",
        };
        // Pins the last enumerator to 11, so the loop stays inside the twelve texts. A new result
        // needs an entry in the array and a change here.
        EXPECT_EQ(11, (int)RESULT_METADATA_MISSING);
        for (int32_t i = 0; i <= RESULT_METADATA_MISSING; ++i)
            EXPECT_STREQ(results[i], GetResultText((Result)i)) << i;
        EXPECT_STREQ("buffer: Unknown result", GetResultText(RESULT_STREAM_LAYOUT_MISMATCH));
        EXPECT_STREQ("buffer: Unknown result", GetResultText((Result)12));
        // A negative value needs its own check, because a lookup guarded only by an upper limit on
        // a signed index would let it through.
        EXPECT_STREQ("buffer: Unknown result", GetResultText((Result)-1));
    }

    TEST(BufferAssert, InvariantsAssert)
    {
        // Asking for the size of an unknown type asserts, whereas ComputeElementLayout reports the
        // same type to its caller as RESULT_STREAM_SIZE_ERROR.
        QE_EXPECT_ASSERT(qeBuffer::GetValueTypeSize((ValueType)9), "0 && \"Unknown value type!\"");
        // Makes sure no registry exists, whatever ran before in this process, so that the
        // assertion in Create is the one that fires.
        qeBuffer::DeleteContext();
        HBuffer h = 0;
        QE_EXPECT_ASSERT(qeBuffer::Create(1, VertexStreams().data(), 3, &h), "ctx && \"Buffer context not initialized\"");
    }

    TEST(BufferRegistry, CallsWithoutRegistryFindNoBuffer)
    {
        qeBuffer::DeleteContext();
        // Slot 0 with version 1, a handle of the usual form. The calls below therefore refuse it
        // because the registry is absent, not because the number itself is odd. Unlike Create,
        // they return an error or an empty value and do not assert.
        HBuffer h = 0x00010000;
        uint32_t n = 0;
        void* p = 0;
        EXPECT_EQ(qeBuffer::RESULT_BUFFER_INVALID, qeBuffer::GetCount(h, &n));
        EXPECT_EQ(qeBuffer::RESULT_BUFFER_INVALID, qeBuffer::GetStream(h, 1, &p, 0, 0, 0));
        EXPECT_EQ(qeBuffer::RESULT_BUFFER_INVALID, qeBuffer::ValidateBuffer(h));
        EXPECT_FALSE(qeBuffer::IsIntact(h));
        EXPECT_EQ(0u, qeBuffer::GetElementSize(h));
        // The zero handle has to be accepted even without a registry; an assertion or crash here
        // would end the test process.
        qeBuffer::Destroy(0);
    }

    // -----------------------------------------------------------------------
    // Creation

    TEST_F(BufferTest, BlockLayoutStreamsAndGuard)
    {
        // Five elements of 20 bytes give the 100 data bytes checked below. The data starts on a
        // 16-byte boundary and the guard follows its last byte without a gap.
        const uint32_t elements = 5;
        HBuffer h = Make(elements, VertexStreams());
        ASSERT_NE(0u, h);
        EXPECT_TRUE(qeBuffer::IsIntact(h));
        EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::ValidateBuffer(h));
        EXPECT_EQ(20u, qeBuffer::GetElementSize(h));

        uint32_t n = 0;
        EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetCount(h, &n));
        EXPECT_EQ(elements, n);
        EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStreamCount(h, &n));
        EXPECT_EQ(3u, n);

        void* data = 0;
        uint32_t size = 0;
        ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetBytes(h, &data, &size));
        EXPECT_EQ(100u, size);
        EXPECT_EQ(0u, (uintptr_t)data % 16);
        EXPECT_EQ(0, memcmp((uint8_t*)data + size, GUARD, sizeof(GUARD)));

        // What each stream of VertexStreams must report. The stride counts values of the stream's
        // own type, not bytes, so that a typed pointer can be advanced by it: 20 / 4 = 5 floats,
        // 20 / 1 = 20 bytes, 20 / 2 = 10 shorts.
        struct StreamCase
        {
            uint32_t  m_Offset;
            ValueType m_Type;
            uint32_t  m_Components;
            uint32_t  m_Stride;   // element size / value size
        };
        const StreamCase expected[] = {
            {0, qeBuffer::VALUE_TYPE_FLOAT32, 3, 5},
            {12, qeBuffer::VALUE_TYPE_UINT8, 4, 20},
            {16, qeBuffer::VALUE_TYPE_UINT16, 1, 10},
        };
        for (uint32_t i = 0; i < 3; ++i)
        {
            SCOPED_TRACE(i);
            const StreamDeclaration& decl = VertexStreams()[i];
            uint64_t name = 0;
            uint32_t offset = 0;
            EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStreamName(h, i, &name));
            EXPECT_EQ(decl.m_Name, name);
            EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStreamOffset(h, i, &offset));
            EXPECT_EQ(expected[i].m_Offset, offset);

            // Not a valid type. VALUE_TYPE_UINT8 is 0, so a variable starting at 0 would hide a
            // call that never wrote its output.
            ValueType type = (ValueType)99;
            uint32_t components = 0;
            EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStreamType(h, decl.m_Name, &type, &components));
            EXPECT_EQ(expected[i].m_Type, type);
            EXPECT_EQ(expected[i].m_Components, components);

            void* stream = 0;
            uint32_t count = 0, stride = 0;
            // Cleared because GetStreamType has just stored the right number in it; otherwise the
            // check after GetStream would pass without GetStream writing anything.
            components = 0;
            EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStream(h, decl.m_Name, &stream, &count, &components, &stride));
            EXPECT_EQ((uint8_t*)data + offset, stream);
            // The count is the number of elements, not of values: the position stream reports 5
            // here although it holds 15 floats.
            EXPECT_EQ(elements, count);
            EXPECT_EQ(expected[i].m_Components, components);
            EXPECT_EQ(expected[i].m_Stride, stride);
            // The counts are optional outputs.
            stream = 0;
            EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStream(h, decl.m_Name, &stream, 0, 0, 0));
            EXPECT_EQ((uint8_t*)data + offset, stream);
        }

        // Typed pointers advanced by the stride reach every element, and all
        // writes stay inside the data (the guard survives).
        void* stream = 0;
        uint32_t count = 0, components = 0, stride = 0;
        ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStream(h, VertexStreams()[0].m_Name, &stream, &count, &components, &stride));
        float* pos = (float*)stream;
        // Component c of element e gets e * 10 + c. The pointer moves by the stride while c stays
        // below the component count, so the bytes of the other streams are not touched.
        for (uint32_t e = 0; e < count; ++e, pos += stride)
            for (uint32_t c = 0; c < components; ++c)
                pos[c] = (float)(e * 10 + c);
        ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStream(h, VertexStreams()[2].m_Name, &stream, &count, &components, &stride));
        uint16_t* index = (uint16_t*)stream;
        for (uint32_t e = 0; e < count; ++e, index += stride)
            *index = (uint16_t)(0xA000 + e);
        ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStream(h, VertexStreams()[1].m_Name, &stream, &count, &components, &stride));
        uint8_t* color = (uint8_t*)stream;
        for (uint32_t e = 0; e < count; ++e, color += stride)
            memset(color, 0xC0 + e, components);

        const uint8_t* bytes = (const uint8_t*)data;
        // Reads everything back at fixed byte positions, without help from GetStream, so a wrong
        // stride or offset cannot cancel itself out. For element 2 the third float is at byte 48
        // and holds 22, the color bytes 52 to 55 hold 0xC2, and the index at byte 56 holds 0xA002.
        for (uint32_t e = 0; e < elements; ++e)
        {
            float p[3];
            memcpy(p, bytes + e * 20, sizeof(p));
            EXPECT_EQ((float)(e * 10 + 2), p[2]);
            EXPECT_EQ(0xC0 + e, bytes[e * 20 + 12]);
            EXPECT_EQ(0xC0 + e, bytes[e * 20 + 15]);
            uint16_t i16;
            memcpy(&i16, bytes + e * 20 + 16, 2);
            EXPECT_EQ(0xA000 + e, i16);
        }
        EXPECT_TRUE(qeBuffer::IsIntact(h));
    }

    TEST_F(BufferTest, CreateRefusesBadInputAndHoldsNothing)
    {
        using namespace qeBuffer;
        // One refused creation. The two flags replace the declarations or the output handle with
        // null while the rest of the row stays valid.
        struct Case
        {
            const char*                    m_Name;
            uint32_t                       m_Elements;
            std::vector<StreamDeclaration> m_Streams;
            bool                           m_NullStreams;
            bool                           m_NullOut;
            Result                         m_Result;
        };
        // The size rows fail at different points. 0x10000000 elements of 20 bytes need 0x140000000
        // bytes, past 32 bits already. 0xFFFFFFFF single bytes still fit, but nothing is left for
        // the header and the guard. 0xFFFFFFFF elements of 255 * 8 = 2040 bytes overflow by far,
        // so the product must not be formed in 32 bits.
        const Case cases[] = {
            {"no streams", 4, {}, false, false, RESULT_STREAM_SIZE_ERROR},
            {"value count 0", 4, {Decl("a", VALUE_TYPE_FLOAT32, 3), Decl("b", VALUE_TYPE_UINT8, 0)}, false, false, RESULT_STREAM_SIZE_ERROR},
            {"unknown type", 4, {Decl("a", (ValueType)9, 1)}, false, false, RESULT_STREAM_SIZE_ERROR},
            {"null declarations", 4, VertexStreams(), true, false, RESULT_ALLOCATION_ERROR},
            {"null out handle", 4, VertexStreams(), false, true, RESULT_ALLOCATION_ERROR},
            {"data past 32 bits", 0x10000000, VertexStreams(), false, false, RESULT_BUFFER_SIZE_ERROR},
            {"u8 data plus header past 32 bits", 0xFFFFFFFF, {Decl("a", VALUE_TYPE_UINT8, 1)}, false, false, RESULT_BUFFER_SIZE_ERROR},
            {"largest elements", 0xFFFFFFFF, {Decl("a", VALUE_TYPE_UINT64, 255)}, false, false, RESULT_BUFFER_SIZE_ERROR},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            StreamDeclaration dummy = Decl("x", VALUE_TYPE_UINT8, 1);
            // The row without streams gets a valid pointer with count 0, so that the empty list is
            // what fails and not a null pointer.
            const StreamDeclaration* decls = c.m_NullStreams ? 0 : (c.m_Streams.empty() ? &dummy : c.m_Streams.data());
            HBuffer h = UNTOUCHED;
            EXPECT_EQ(c.m_Result, Create(c.m_Elements, decls, (uint8_t)c.m_Streams.size(), c.m_NullOut ? 0 : &h));
            EXPECT_EQ(UNTOUCHED, h);
        }
        // No slot was used: the next buffer takes the first slot.
        HBuffer h = Make(1, VertexStreams());
        // The low 16 bits of a handle are the slot number and the high 16 bits a version. Slot 0
        // is still free only if none of the refused creations kept one.
        EXPECT_EQ(0u, h & 0xFFFF);
    }

    TEST_F(BufferTest, ZeroElements)
    {
        HBuffer a = Make(0, VertexStreams());
        HBuffer b = Make(0, VertexStreams());
        void* data = 0;
        // Starts at 1 so that the 0 expected below must have been written by the call. The count
        // further down does the same.
        uint32_t size = 1;
        ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetBytes(a, &data, &size));
        EXPECT_EQ(0u, size);
        EXPECT_EQ(0, memcmp(data, GUARD, sizeof(GUARD)));   // the guard follows the stream records
        EXPECT_TRUE(qeBuffer::IsIntact(a));

        void* stream = 0;
        uint32_t count = 1;
        EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStream(a, VertexStreams()[1].m_Name, &stream, &count, 0, 0));
        EXPECT_EQ(0u, count);
        // Copying between two empty buffers is a success with nothing to move, not a size error.
        EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::Copy(b, a));
        HBuffer c = 0;
        EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::Clone(a, &c));
        Track(c);
        // The layout belongs to the stream records, so a clone without any elements still has the
        // full element size of 20.
        EXPECT_EQ(20u, qeBuffer::GetElementSize(c));
        EXPECT_TRUE(qeBuffer::IsIntact(c));
    }

    TEST_F(BufferTest, DuplicateStreamNamesFindTheFirst)
    {
        std::vector<StreamDeclaration> streams = {
            Decl("pos", qeBuffer::VALUE_TYPE_UINT8, 1),
            Decl("pos", qeBuffer::VALUE_TYPE_FLOAT32, 2),
        };
        HBuffer h = Make(2, streams);
        // Both streams take part in the layout although their names are equal: the byte is at 0,
        // the two floats start at 4 and the element ends at 12. A lookup by name stops at the
        // first, so the second can be reached only by its index.
        EXPECT_EQ(12u, qeBuffer::GetElementSize(h));
        ValueType type;
        uint32_t components = 0;
        EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStreamType(h, streams[0].m_Name, &type, &components));
        EXPECT_EQ(qeBuffer::VALUE_TYPE_UINT8, type);
        EXPECT_EQ(1u, components);
        void* stream = 0;
        void* data = 0;
        uint32_t size = 0, stride = 0;
        EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStream(h, streams[0].m_Name, &stream, 0, 0, &stride));
        EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetBytes(h, &data, &size));
        EXPECT_EQ(data, stream);
        // The stride is 12 / 1 for the byte stream; had the float stream been found, it would be
        // 12 / 4 = 3.
        EXPECT_EQ(12u, stride);
        uint32_t offset = 0;
        EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStreamOffset(h, 1, &offset));
        EXPECT_EQ(4u, offset);
    }

    TEST_F(BufferTest, MissingStreamsAndNullOutputs)
    {
        using namespace qeBuffer;
        HBuffer h = Make(2, VertexStreams());
        uint64_t missing = qeHashString64("normal");
        void* p = 0;
        ValueType type;
        uint32_t n = 0;
        uint64_t name = 0;
        // The handle and the outputs are valid and only the name is unknown. The index calls below
        // use 3, one past the last stream, and the largest 32-bit value.
        EXPECT_EQ(RESULT_STREAM_MISSING, GetStream(h, missing, &p, &n, &n, &n));
        EXPECT_EQ(RESULT_STREAM_MISSING, GetStreamType(h, missing, &type, &n));
        EXPECT_EQ(RESULT_STREAM_MISSING, GetStreamName(h, 3, &name));
        EXPECT_EQ(RESULT_STREAM_MISSING, GetStreamOffset(h, 3, &n));
        EXPECT_EQ(RESULT_STREAM_MISSING, GetStreamName(h, 0xFFFFFFFF, &name));

        uint64_t stream = VertexStreams()[0].m_Name;
        // Each call leaves out one required output and is valid otherwise. No metadata was stored
        // under key 1, so GetMetadata has to check its outputs before it searches, or it would
        // answer RESULT_METADATA_MISSING.
        const std::function<Result()> null_outputs[] = {
            [&] { return GetStream(h, stream, 0, &n, &n, &n); },
            [&] { return GetBytes(h, 0, &n); },
            [&] { return GetBytes(h, &p, 0); },
            [&] { return GetCount(h, 0); },
            [&] { return GetStreamType(h, stream, 0, &n); },
            [&] { return GetStreamType(h, stream, &type, 0); },
            [&] { return GetStreamCount(h, 0); },
            [&] { return GetStreamName(h, 0, 0); },
            [&] { return GetStreamOffset(h, 0, 0); },
            [&] { return GetDataVersion(h, 0); },
            [&] { return GetMetadata(h, 1, 0, &n, &type); },
            [&] { return Clone(h, 0); },
        };
        for (size_t i = 0; i < sizeof(null_outputs) / sizeof(null_outputs[0]); ++i)
            EXPECT_EQ(RESULT_ALLOCATION_ERROR, null_outputs[i]()) << i;
    }

    // -----------------------------------------------------------------------
    // Handles and the registry

    TEST_F(BufferTest, StaleAndForeignHandlesFindNoBuffer)
    {
        using namespace qeBuffer;
        HBuffer stale = Make(3, VertexStreams());
        uint32_t stale_meta = 7;
        // Stored in the first buffer only. The last check of this test looks for the same key in
        // the buffer that takes over the slot, which must not inherit the entry.
        ASSERT_EQ(RESULT_OK, SetMetadata(stale, 1, &stale_meta, 1, VALUE_TYPE_UINT32));
        Destroy(stale);
        // The slot is reused by the next buffer under another version.
        HBuffer live = Make(3, VertexStreams());
        // The rest of the test rests on both handles sharing a slot and differing in version. If
        // that did not hold, the stale handle would prove nothing, so the test stops here.
        ASSERT_EQ(stale & 0xFFFF, live & 0xFFFF);
        ASSERT_NE(stale, live);
        Fill(live, 1);
        std::vector<uint8_t> before = Bytes(live);

        uint64_t stream = VertexStreams()[0].m_Name;
        // Each handle fails for another reason: an old version, the zero handle, all bits set, and
        // the live version paired with a slot that holds no buffer. The last two show that a
        // matching version alone is not enough.
        const HBuffer dead[] = {
            stale,
            0,
            0xFFFFFFFF,
            (live & 0xFFFF0000) | 5,        // free slot inside the registry
            (live & 0xFFFF0000) | 0xFFFE,   // slot past the registry
        };
        for (HBuffer h : dead)
        {
            SCOPED_TRACE(h);
            void* p = 0;
            uint32_t n = 0;
            uint64_t name = 0;
            ValueType type;
            float v = 1.0f;
            HBuffer out = UNTOUCHED;
            // Wrapped in functions so that one loop can check them all for the same result. Copy
            // is tried with the dead handle as destination and as source; the live buffer on the
            // other side must keep its bytes, which is checked after the loop.
            const std::function<Result()> calls[] = {
                [&] { return ValidateBuffer(h); },
                [&] { return GetStream(h, stream, &p, &n, &n, &n); },
                [&] { return GetBytes(h, &p, &n); },
                [&] { return GetCount(h, &n); },
                [&] { return GetStreamType(h, stream, &type, &n); },
                [&] { return GetStreamCount(h, &n); },
                [&] { return GetStreamName(h, 0, &name); },
                [&] { return GetStreamOffset(h, 0, &n); },
                [&] { return GetDataVersion(h, &n); },
                [&] { return IncreaseDataVersion(h); },
                [&] { return SetMetadata(h, 1, &v, 1, VALUE_TYPE_FLOAT32); },
                [&] { return GetMetadata(h, 1, &p, &n, &type); },
                [&] { return Copy(h, live); },
                [&] { return Copy(live, h); },
                [&] { return Clone(h, &out); },
            };
            for (size_t i = 0; i < sizeof(calls) / sizeof(calls[0]); ++i)
                EXPECT_EQ(RESULT_BUFFER_INVALID, calls[i]()) << i;
            EXPECT_EQ(UNTOUCHED, out);
            EXPECT_FALSE(IsIntact(h));
            EXPECT_EQ(0u, GetElementSize(h));
            // Destroy ignores the zero handle silently but logs an error for the other dead ones.
            // The exact text is compared, so a second line would fail as well.
            if (h != 0)
                EXPECT_EQ("ERROR:YLIB: Invalid buffer when freeing buffer\n", CaptureLog([&] { Destroy(h); }));
            else
                EXPECT_EQ("", CaptureLog([&] { Destroy(h); }));
        }
        // The live buffer in the reused slot is untouched by all of it.
        EXPECT_TRUE(IsIntact(live));
        EXPECT_EQ(before, Bytes(live));
        void* p = 0;
        uint32_t n = 0;
        ValueType type;
        EXPECT_EQ(RESULT_METADATA_MISSING, GetMetadata(live, 1, &p, &n, &type));
    }

    TEST_F(BufferTest, RegistryGrowsBySteps)
    {
        // 128 slots at first, then 64 more at a time: 200 buffers live at
        // once take slots 0..199.
        std::set<HBuffer> handles;
        // Slots are handed out in rising order on a fresh registry. The buffers at 128 and 192
        // each force a growth step, and handles issued before it must still find their buffers
        // afterwards.
        for (uint32_t i = 0; i < 200; ++i)
        {
            HBuffer h = Make(1, VertexStreams());
            ASSERT_NE(0u, h);
            EXPECT_EQ(i, h & 0xFFFF);
            // The version is never 0 here. Otherwise the buffer in slot 0 would get the handle 0,
            // which stands for no buffer.
            EXPECT_NE(0u, h >> 16);
            handles.insert(h);
        }
        EXPECT_EQ(200u, handles.size());
        for (HBuffer h : handles)
            EXPECT_TRUE(qeBuffer::IsIntact(h));

        // A freed slot in the middle is the next one handed out.
        HBuffer middle = m_Handles[150];
        qeBuffer::Destroy(middle);
        HBuffer again = Make(1, VertexStreams());
        EXPECT_EQ(150u, again & 0xFFFF);
        // Same slot, new version, so the old handle cannot reach the new buffer.
        EXPECT_NE(middle, again);
    }

    TEST_F(BufferTest, RegistryStopsAtItsSlotLimit)
    {
        // The registry grows up to 65535 slots; the next creation is refused
        // and holds nothing.
        std::vector<StreamDeclaration> streams = {Decl("a", qeBuffer::VALUE_TYPE_UINT8, 1)};
        // Room for 65535 handles and the one made after a slot is freed.
        m_Handles.reserve(0x10000);
        for (uint32_t i = 0; i < 0xFFFF; ++i)
        {
            // Calls Create directly instead of Make, so that the first failure ends the test and
            // does not repeat up to 65535 times.
            HBuffer h = 0;
            ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::Create(1, streams.data(), 1, &h)) << i;
            m_Handles.push_back(h);
        }
        HBuffer h = UNTOUCHED;
        EXPECT_EQ(qeBuffer::RESULT_ALLOCATION_ERROR, qeBuffer::Create(1, streams.data(), 1, &h));
        EXPECT_EQ(UNTOUCHED, h);
        // A freed slot makes room again.
        qeBuffer::Destroy(m_Handles[1000]);
        EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::Create(1, streams.data(), 1, &h));
        EXPECT_EQ(1000u, h & 0xFFFF);
        // Recorded for TearDown. The destroyed handle stays at entry 1000 and is skipped there as
        // stale, although its slot is in use again.
        m_Handles.push_back(h);
    }

    // -----------------------------------------------------------------------
    // Guard

    TEST_F(BufferTest, GuardOverwriteIsReportedAndBufferKept)
    {
        using namespace qeBuffer;
        HBuffer broken = Make(4, VertexStreams());
        HBuffer other = Make(4, VertexStreams());
        Fill(other, 3);
        void* data = 0;
        uint32_t size = 0;
        ASSERT_EQ(RESULT_OK, GetBytes(broken, &data, &size));
        // The first guard byte, 4 * 20 = 80 bytes into the data. Flipping some of its bits with an
        // exclusive or is certain to change it, and the saved value allows an exact repair later.
        // One damaged byte has to be enough for the checks below.
        uint8_t* past_end = (uint8_t*)data + size;
        uint8_t saved = *past_end;
        *past_end ^= 0x5A;

        void* p = 0;
        uint32_t n = 0;
        HBuffer out = UNTOUCHED;
        EXPECT_FALSE(IsIntact(broken));
        EXPECT_EQ(RESULT_GUARD_INVALID, ValidateBuffer(broken));
        EXPECT_EQ(RESULT_GUARD_INVALID, GetStream(broken, VertexStreams()[0].m_Name, &p, 0, 0, 0));
        EXPECT_EQ(RESULT_GUARD_INVALID, GetBytes(broken, &p, &n));
        // A damaged guard stops a copy on either side, the destination's as well as the source's,
        // even though the layouts match.
        EXPECT_EQ(RESULT_GUARD_INVALID, Copy(broken, other));
        EXPECT_EQ(RESULT_GUARD_INVALID, Copy(other, broken));
        EXPECT_EQ(RESULT_GUARD_INVALID, Clone(broken, &out));
        EXPECT_EQ(UNTOUCHED, out);
        // A missing stream is reported before the guard.
        EXPECT_EQ(RESULT_STREAM_MISSING, GetStream(broken, 12345, &p, 0, 0, 0));
        // Calls that hand out no data still answer.
        EXPECT_EQ(RESULT_OK, GetCount(broken, &n));
        EXPECT_EQ(4u, n);
        EXPECT_EQ(20u, GetElementSize(broken));

        // Destroy logs and keeps the buffer.
        EXPECT_EQ("ERROR:YLIB: Invalid buffer when freeing buffer\n", CaptureLog([&] { Destroy(broken); }));
        // The handle still resolves after Destroy: the answer is a damaged guard and not
        // RESULT_BUFFER_INVALID, so the buffer and its slot were kept.
        EXPECT_EQ(RESULT_GUARD_INVALID, ValidateBuffer(broken));
        EXPECT_EQ(*past_end, (uint8_t)(saved ^ 0x5A));   // not repaired

        // The other buffer was never written.
        EXPECT_TRUE(IsIntact(other));
        // Repairing the guard lets the fixture free it.
        *past_end = saved;
        EXPECT_EQ(RESULT_OK, ValidateBuffer(broken));
    }

    // -----------------------------------------------------------------------
    // Copy and clone

    TEST_F(BufferTest, CopyChecksLayoutAndSize)
    {
        using namespace qeBuffer;
        // One copy from the four-element source into a destination described by the row. m_Log is
        // the complete console output; an empty string demands that nothing is logged.
        struct Case
        {
            const char*                    m_Name;
            std::vector<StreamDeclaration> m_DstStreams;
            uint32_t                       m_DstElements;
            Result                         m_Result;
            const char*                    m_Log;
        };
        // Streams are compared one by one and only the first difference is logged. In the last row
        // color shrinks to two bytes, which also moves index from 16 to 14, yet the log names
        // color alone. A different number of streams or too few elements is reported by the result
        // only, without a log line.
        const Case cases[] = {
            {"same layout, same count", VertexStreams(), 4, RESULT_OK, ""},
            {"same layout, more elements", VertexStreams(), 6, RESULT_OK, ""},
            {"fewer elements", VertexStreams(), 3, RESULT_BUFFER_SIZE_ERROR, ""},
            {"fewer streams", {VertexStreams()[0], VertexStreams()[1]}, 4, RESULT_STREAM_COUNT_MISMATCH, ""},
            {"other name", {Decl("normal", VALUE_TYPE_FLOAT32, 3), VertexStreams()[1], VertexStreams()[2]}, 4, RESULT_STREAM_LAYOUT_MISMATCH,
             "ERROR:YLIB: Stream mismatch: src(name: position, offset: 0, type: VALUE_TYPE_FLOAT32, count: 3) != "
             "dst(name: normal, offset: 0, type: VALUE_TYPE_FLOAT32, count: 3)\n"},
            {"other type", {VertexStreams()[0], VertexStreams()[1], Decl("index", VALUE_TYPE_INT16, 1)}, 4, RESULT_STREAM_LAYOUT_MISMATCH,
             "ERROR:YLIB: Stream mismatch: src(name: index, offset: 16, type: VALUE_TYPE_UINT16, count: 1) != "
             "dst(name: index, offset: 16, type: VALUE_TYPE_INT16, count: 1)\n"},
            {"other count and offsets", {VertexStreams()[0], Decl("color", VALUE_TYPE_UINT8, 2), VertexStreams()[2]}, 4, RESULT_STREAM_LAYOUT_MISMATCH,
             "ERROR:YLIB: Stream mismatch: src(name: color, offset: 12, type: VALUE_TYPE_UINT8, count: 4) != "
             "dst(name: color, offset: 12, type: VALUE_TYPE_UINT8, count: 2)\n"},
        };

        // Stream names read back in the log line through the reverse table.
        qeHashEnableReverseHash(true);
        // The names may have been hashed before the reverse table was switched on, by Decl above
        // or by an earlier test that used VertexStreams. Hashing them again enters them, so the
        // log shows names whether this test runs alone or after others.
        for (const char* text : {"position", "color", "index", "normal"})
            qeHashString64(text);

        HBuffer src = Make(4, VertexStreams());
        Fill(src, 11);
        // Gives the source version 1, so that the version 0 expected in each destination shows
        // that the copy did not carry it over.
        ASSERT_EQ(RESULT_OK, IncreaseDataVersion(src));
        std::vector<uint8_t> src_bytes = Bytes(src);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            // A fresh destination for each row, filled with another seed than the source, so that
            // bytes taken from the source can be told from bytes that were left alone.
            HBuffer dst = Make(c.m_DstElements, c.m_DstStreams);
            Fill(dst, 200);
            std::vector<uint8_t> dst_before = Bytes(dst);
            // CaptureLog returns only the text, so the result of the copy comes out through this
            // variable.
            Result r = RESULT_OK;
            EXPECT_EQ(c.m_Log, CaptureLog([&] { r = Copy(dst, src); }));
            EXPECT_EQ(c.m_Result, r);
            std::vector<uint8_t> dst_after = Bytes(dst);
            if (r == RESULT_OK)
            {
                // The source's elements, then the destination's own.
                EXPECT_TRUE(std::equal(src_bytes.begin(), src_bytes.end(), dst_after.begin()));
                // With six destination elements the first 80 bytes come from the source and the
                // last 40 keep their old values. With four elements this range is empty and the
                // check passes.
                EXPECT_TRUE(std::equal(dst_before.begin() + src_bytes.size(), dst_before.end(), dst_after.begin() + src_bytes.size()));
            }
            else
            {
                EXPECT_EQ(dst_before, dst_after);
            }
            // Data versions and metadata are not copied.
            uint32_t version = 99;
            EXPECT_EQ(RESULT_OK, GetDataVersion(dst, &version));
            EXPECT_EQ(0u, version);
            EXPECT_TRUE(IsIntact(dst));
        }
        // The reverse table is process-wide, so it is switched off again for the tests that
        // follow.
        qeHashEnableReverseHash(false);

        // Source and destination may be the same buffer; the data must come through unchanged.
        EXPECT_EQ(RESULT_OK, Copy(src, src));
        EXPECT_EQ(src_bytes, Bytes(src));
    }

    TEST_F(BufferTest, CloneCopiesStreamsDataAndMetadata)
    {
        using namespace qeBuffer;
        HBuffer src = Make(7, VertexStreams());
        Fill(src, 42);
        // Two entries of different type and length; 255 is the largest count a metadata entry
        // accepts. Only the first flag is 9, the other 254 values are 0.
        const float scale[6] = {1, 2, 3, 4, 5, 6};
        const uint8_t flags[255] = {9};
        uint64_t scale_name = qeHashString64("scale");
        uint64_t flags_name = qeHashString64("flags");
        ASSERT_EQ(RESULT_OK, SetMetadata(src, scale_name, scale, 6, VALUE_TYPE_FLOAT32));
        ASSERT_EQ(RESULT_OK, SetMetadata(src, flags_name, flags, 255, VALUE_TYPE_UINT8));
        // Raises the source to version 1. The clone has to start at 0, and the end of this test
        // expects the source to be at 1 still.
        ASSERT_EQ(RESULT_OK, IncreaseDataVersion(src));

        HBuffer clone = UNTOUCHED;
        ASSERT_EQ(RESULT_OK, Clone(src, &clone));
        Track(clone);
        // The clone is a buffer of its own under another handle, with its own guard. Equal bytes
        // and equal element size alone would also hold if the call had returned the source.
        EXPECT_NE(src, clone);
        EXPECT_TRUE(IsIntact(clone));
        EXPECT_EQ(Bytes(src), Bytes(clone));
        EXPECT_EQ(GetElementSize(src), GetElementSize(clone));
        uint32_t n = 0;
        EXPECT_EQ(RESULT_OK, GetStreamCount(clone, &n));
        EXPECT_EQ(3u, n);
        for (uint32_t i = 0; i < 3; ++i)
        {
            uint64_t a = 0, b = 0;
            uint32_t oa = 0, ob = 0;
            EXPECT_EQ(RESULT_OK, GetStreamName(src, i, &a));
            EXPECT_EQ(RESULT_OK, GetStreamName(clone, i, &b));
            EXPECT_EQ(a, b);
            EXPECT_EQ(RESULT_OK, GetStreamOffset(src, i, &oa));
            EXPECT_EQ(RESULT_OK, GetStreamOffset(clone, i, &ob));
            EXPECT_EQ(oa, ob);
        }
        uint32_t version = 99;
        EXPECT_EQ(RESULT_OK, GetDataVersion(clone, &version));
        EXPECT_EQ(0u, version);

        // The clone owns copies of the metadata.
        ASSERT_EQ(RESULT_OK, SetMetadata(src, scale_name, flags, 6, VALUE_TYPE_FLOAT32));
        void* values = 0;
        ValueType type;
        EXPECT_EQ(RESULT_OK, GetMetadata(clone, scale_name, &values, &n, &type));
        EXPECT_EQ(6u, n);
        EXPECT_EQ(VALUE_TYPE_FLOAT32, type);
        // The overwrite of the source just above had the same type and count, so it was accepted.
        // If both buffers shared one block of values, the clone would now show the first 24 bytes
        // of flags.
        EXPECT_EQ(0, memcmp(values, scale, sizeof(scale)));
        EXPECT_EQ(RESULT_OK, GetMetadata(clone, flags_name, &values, &n, &type));
        EXPECT_EQ(255u, n);
        EXPECT_EQ(0, memcmp(values, flags, sizeof(flags)));

        // Data versions are the buffers' own.
        EXPECT_EQ(RESULT_OK, Copy(src, clone));
        EXPECT_EQ(RESULT_OK, GetDataVersion(src, &version));
        // Still 1 from the increase near the start: copying data into a buffer neither raises its
        // version nor takes the 0 of the clone.
        EXPECT_EQ(1u, version);
    }

    // -----------------------------------------------------------------------
    // Metadata and data version

    TEST_F(BufferTest, MetadataTable)
    {
        using namespace qeBuffer;
        HBuffer h = Make(2, VertexStreams());
        // Large enough for the biggest row, 1000 values of 8 bytes, so even the refused calls
        // point at real memory.
        std::vector<uint8_t> values(8 * 1000);
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = (uint8_t)(i * 13 + 1);

        // One SetMetadata call and what must be stored under its key afterwards. After a refused
        // call that is the earlier entry, or none when m_Stored is 0.
        struct Step
        {
            const char* m_Name;
            const char* m_Key;
            uint32_t    m_Count;
            ValueType   m_Type;
            uint32_t    m_Offset;     // into `values`
            Result      m_Result;
            uint32_t    m_Stored;     // values stored under the key after the step (0: none)
            ValueType   m_StoredType;
            uint32_t    m_StoredOffset;
        };
        // The rows run in order on one buffer, so later ones depend on earlier ones. The first
        // accepted call fixes the type and count of a name; after that only values of the same
        // shape may replace it. Counts outside 1 to 255 are refused, also when the name exists.
        // Odd offsets such as 3 and 5 pass values that are not aligned for their type.
        const Step steps[] = {
            {"6 floats", "uv", 6, VALUE_TYPE_FLOAT32, 0, RESULT_OK, 6, VALUE_TYPE_FLOAT32, 0},
            {"same name, other type", "uv", 6, VALUE_TYPE_UINT32, 24, RESULT_METADATA_INVALID, 6, VALUE_TYPE_FLOAT32, 0},
            {"same name, other count", "uv", 5, VALUE_TYPE_FLOAT32, 24, RESULT_METADATA_INVALID, 6, VALUE_TYPE_FLOAT32, 0},
            {"same type and count overwrites", "uv", 6, VALUE_TYPE_FLOAT32, 24, RESULT_OK, 6, VALUE_TYPE_FLOAT32, 24},
            {"no values", "empty", 0, VALUE_TYPE_UINT8, 0, RESULT_METADATA_INVALID, 0, VALUE_TYPE_UINT8, 0},
            {"255 values", "wide", 255, VALUE_TYPE_INT64, 8, RESULT_OK, 255, VALUE_TYPE_INT64, 8},
            {"256 values refused", "wider", 256, VALUE_TYPE_UINT8, 0, RESULT_METADATA_INVALID, 0, VALUE_TYPE_UINT8, 0},
            {"1000 values refused", "widest", 1000, VALUE_TYPE_INT64, 0, RESULT_METADATA_INVALID, 0, VALUE_TYPE_UINT8, 0},
            {"256 values over an entry of 255", "wide", 256, VALUE_TYPE_INT64, 0, RESULT_METADATA_INVALID, 255, VALUE_TYPE_INT64, 8},
            {"unknown type", "bad", 4, (ValueType)9, 0, RESULT_METADATA_INVALID, 0, VALUE_TYPE_UINT8, 0},
            {"one of each", "i16", 1, VALUE_TYPE_INT16, 3, RESULT_OK, 1, VALUE_TYPE_INT16, 3},
            {"third entry", "u64", 3, VALUE_TYPE_UINT64, 5, RESULT_OK, 3, VALUE_TYPE_UINT64, 5},
            {"fourth entry", "u16", 2, VALUE_TYPE_UINT16, 7, RESULT_OK, 2, VALUE_TYPE_UINT16, 7},
            {"fifth entry", "i8", 200, VALUE_TYPE_INT8, 9, RESULT_OK, 200, VALUE_TYPE_INT8, 9},
        };
        for (const Step& s : steps)
        {
            SCOPED_TRACE(s.m_Name);
            uint64_t key = qeHashString64(s.m_Key);
            EXPECT_EQ(s.m_Result, SetMetadata(h, key, values.data() + s.m_Offset, s.m_Count, s.m_Type));
            void* stored = 0;
            uint32_t count = 0;
            ValueType type;
            // Read back after each step, refused or not, to show that a refusal leaves an existing
            // entry as it was and creates no new one.
            Result r = GetMetadata(h, key, &stored, &count, &type);
            if (s.m_Stored == 0)
            {
                EXPECT_EQ(RESULT_METADATA_MISSING, r);
                continue;
            }
            ASSERT_EQ(RESULT_OK, r);
            EXPECT_EQ(s.m_Stored, count);
            EXPECT_EQ(s.m_StoredType, type);
            EXPECT_NE((void*)(values.data() + s.m_StoredOffset), stored);   // the buffer's own copy
            // Compares count times value size bytes, for example 255 * 8 = 2040 for the wide
            // entry, so a cut-off copy is found too.
            EXPECT_EQ(0, memcmp(stored, values.data() + s.m_StoredOffset, count * GetValueTypeSize(type)));
        }

        // Every earlier entry survived the list's growth.
        void* stored = 0;
        uint32_t count = 0;
        ValueType type;
        ASSERT_EQ(RESULT_OK, GetMetadata(h, qeHashString64("uv"), &stored, &count, &type));
        // The overwriting row took its six floats from offset 24, so these 24 bytes and not the
        // first ones are the current content of uv.
        EXPECT_EQ(0, memcmp(stored, values.data() + 24, 24));
        // Overwriting with the stored values themselves keeps them.
        EXPECT_EQ(RESULT_OK, SetMetadata(h, qeHashString64("uv"), stored, 6, VALUE_TYPE_FLOAT32));
        EXPECT_EQ(0, memcmp(stored, values.data() + 24, 24));
        // Missing values with a valid count are told apart from a bad count: this is
        // RESULT_ALLOCATION_ERROR, while a count of 0 gave RESULT_METADATA_INVALID in the table.
        EXPECT_EQ(RESULT_ALLOCATION_ERROR, SetMetadata(h, qeHashString64("null"), 0, 2, VALUE_TYPE_FLOAT32));
        EXPECT_TRUE(IsIntact(h));
    }

    TEST_F(BufferTest, DataVersionWrapsAt16Bits)
    {
        HBuffer h = Make(1, VertexStreams());
        uint32_t version = 99;
        ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetDataVersion(h, &version));
        EXPECT_EQ(0u, version);
        ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::IncreaseDataVersion(h));
        ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetDataVersion(h, &version));
        EXPECT_EQ(1u, version);
        // The version is already 1, so the loop starts there and makes 65534 more increases, which
        // brings it to 0xFFFF.
        for (uint32_t i = 1; i < 0xFFFF; ++i)
            qeBuffer::IncreaseDataVersion(h);
        ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetDataVersion(h, &version));
        EXPECT_EQ(0xFFFFu, version);
        ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::IncreaseDataVersion(h));
        ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetDataVersion(h, &version));
        // One more increase returns to 0, although the output is 32 bits wide. A caller that
        // compares versions can therefore see the same number again after 65536 increases.
        EXPECT_EQ(0u, version);
    }
}
