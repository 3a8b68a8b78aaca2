// Buffer resources ("bufferc") through the resource factory: files made by
// protoc from text while the tests run, loaded, reloaded and refused.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <buffer_ydf.h>

#include <qesdk/gamesys/buffer.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/buffer.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

using namespace qeGameSystem;

namespace
{
    // One stream_desc in protobuf text: `values` are the array fields
    // ("ui: 300 ui: 2"); the name hash is filled in as the content tool does.
    std::string Stream(const char* name, const char* type, uint32_t value_count, const std::string& values)
    {
        // The type is inserted bare because protobuf text writes enum values without quotes, while
        // the name is quoted. The hash comes from the same name that Values hashes later, so a
        // stream made here is found again by its plain name.
        return std::string("streams { name: \"") + name + "\" value_type: " + type + " value_count: " + std::to_string(value_count) +
               " name_hash: " + std::to_string(qeHashString64(name)) + " " + values + " }\n";
    }

    // Each Stream result is a complete streams block and the field repeats, so joining two results
    // with + gives a valid description with two streams.
    std::string BufferFile(const std::string& text)
    {
        return qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "buffer_ydf.proto", "game_system.buffer_desc", text);
    }

    // Adds the result of a comparison per line, so a line that holds the text twice still counts
    // once.
    size_t CountLines(qeTest::LogCapture& log, const std::string& text)
    {
        size_t count = 0;
        for (const std::string& line : log.Take())
            count += line.find(text) != std::string::npos;
        return count;
    }

    // Runs the "bufferc" callbacks through a real factory over a temporary directory. Tests write
    // a file there and then load or reload it by the same name with a leading slash.
    class BufferResourceTest : public ::testing::Test
    {
    protected:
        // Members are destroyed after TearDown has run, so the directory object outlives the
        // factory that reads from it.
        qeTest::TempDir      m_Dir{"qe_bufferc"};
        qeResource::HFactory m_Factory = 0;

        void SetUp() override
        {
            // The buffer context comes before the factory because the resource callbacks make
            // their buffers in it. TearDown goes the other way round.
            qeBuffer::NewContext();
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // Added with |= so the default flags stay set. The reload tests call ReloadResource on
            // this factory and need it.
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            // A fatal failure ends SetUp and skips the test body, but TearDown still runs, which
            // is why it checks m_Factory before deleting it.
            ASSERT_NE(nullptr, m_Factory);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "bufferc", 0, ResBufferPreload, ResBufferCreate, 0,
                                                                 ResBufferDestroy, ResBufferRecreate));
        }

        void TearDown() override
        {
            // Deleted while the buffer context still exists, because destroying a resource that is
            // still loaded also has to give up its buffer.
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
            qeBuffer::DeleteContext();
        }

        void Write(const char* name, const std::string& bytes) { qeTest::WriteFile(m_Dir / name, bytes); }

        // Encodes the text, writes the file and gets it through the factory. On success the caller
        // holds one reference and must release it before TearDown.
        qeResource::Result Load(const char* name, const std::string& text, BufferResource** out)
        {
            Write(name, BufferFile(text));
            *out = 0;
            return qeResource::Get(m_Factory, (std::string("/") + name).c_str(), (void**)out);
        }

        // Looks the stream up by the hash of its name and returns its first value. The stride
        // counts values of T, not bytes, so value c of element e is at e * stride + c. The cast is
        // unchecked: T must be the stream's own type.
        template <typename T>
        T* Values(BufferResource* resource, const char* stream, uint32_t* out_stride)
        {
            void* data = 0;
            uint32_t count = 0, components = 0;
            // An EXPECT, because the ASSERT macros return void and cannot be used in a function
            // that returns a pointer.
            EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStream(resource->m_Buffer, qeHashString64(stream), &data, &count, &components, out_stride));
            return (T*)data;
        }
    };

    // Each value type reads its own array and is stored at the stream's
    // width: narrow types keep the low bits.
    TEST_F(BufferResourceTest, ValuesAreConvertedToTheStreamsWidth)
    {
        struct Case
        {
            const char* m_Type;
            std::string m_Values;
            // 64 signed bits hold each expected number in the table, including 4000000000, which
            // is too large for an int32_t.
            int64_t     m_Expected;   // the stored value, widened
        };
        // 300 is 256 + 44, so 8 bits keep 44; 70000 keeps 4464 in 16 bits, and -40000 keeps 25536.
        // Where a case also fills a second array, that value must be ignored: the UINT8 case reads
        // the 300 and not the 7. The float row's expected value is not used.
        const Case cases[] = {
            {"VALUE_TYPE_UINT8", "ui: 300 i: 7", 44},
            {"VALUE_TYPE_UINT16", "ui: 70000", 70000 - 65536},
            {"VALUE_TYPE_UINT32", "ui: 4000000000", 4000000000ll},
            {"VALUE_TYPE_UINT64", "ui64: 9000000000", 9000000000ll},
            {"VALUE_TYPE_INT8", "i: -1 ui: 9", -1},
            {"VALUE_TYPE_INT16", "i: -40000", -40000 + 65536},
            {"VALUE_TYPE_INT32", "i: -2000000000", -2000000000ll},
            {"VALUE_TYPE_INT64", "i64: -9000000000", -9000000000ll},
            {"VALUE_TYPE_FLOAT32", "f: 2.5", 0},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Type);
            // The type becomes part of the file name, so each case loads a path of its own instead
            // of meeting the resource of an earlier case.
            std::string file = std::string(c.m_Type) + ".bufferc";
            BufferResource* resource = 0;
            ASSERT_EQ(qeResource::RESULT_OK, Load(file.c_str(), Stream("v", c.m_Type, 1, c.m_Values), &resource));
            // One value at a value count of 1 gives one element. An entry in an array that the
            // type does not read must not raise the count.
            ASSERT_EQ(resource->m_ElementCount, 1u);
            // The hash covers the path with its leading slash, not the bare file name.
            EXPECT_EQ(resource->m_NameHash, qeHashString64(("/" + file).c_str()));
            EXPECT_EQ(resource->m_DataVersion, 0u);
            uint32_t stride = 0;
            int64_t stored = 0;
            const std::string type = c.m_Type;
            if (type == "VALUE_TYPE_UINT8") stored = *Values<uint8_t>(resource, "v", &stride);
            if (type == "VALUE_TYPE_UINT16") stored = *Values<uint16_t>(resource, "v", &stride);
            if (type == "VALUE_TYPE_UINT32") stored = *Values<uint32_t>(resource, "v", &stride);
            if (type == "VALUE_TYPE_UINT64") stored = (int64_t)*Values<uint64_t>(resource, "v", &stride);
            if (type == "VALUE_TYPE_INT8") stored = *Values<int8_t>(resource, "v", &stride);
            // The 16 bits kept from -40000 are 25536, which is positive as an int16_t too, so the
            // cast leaves the number as it is.
            if (type == "VALUE_TYPE_INT16") stored = (uint16_t)*Values<int16_t>(resource, "v", &stride);
            if (type == "VALUE_TYPE_INT32") stored = *Values<int32_t>(resource, "v", &stride);
            if (type == "VALUE_TYPE_INT64") stored = *Values<int64_t>(resource, "v", &stride);
            // Compared as a float rather than through the integer `stored`, which would cut off
            // the fraction. 2.5 has an exact binary form, so plain equality works.
            if (type == "VALUE_TYPE_FLOAT32")
                EXPECT_EQ(*Values<float>(resource, "v", &stride), 2.5f);
            else
                EXPECT_EQ(stored, c.m_Expected);
            qeResource::Release(m_Factory, resource);
        }
    }

    // Streams of 10 values in threes and 8 in twos: 4 elements; the first
    // stream's last two values are zero, one error line each; the streams
    // are interleaved at the buffer's stride.
    TEST_F(BufferResourceTest, TheLongestStreamDecidesAndShorterOnesArePadded)
    {
        // Started before the load, because the padding errors are logged while the resource is
        // being created.
        qeTest::LogCapture log;
        BufferResource* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load("mixed.bufferc",
                                              Stream("a", "VALUE_TYPE_FLOAT32", 3, "f: 1 f: 2 f: 3 f: 4 f: 5 f: 6 f: 7 f: 8 f: 9 f: 10") +
                                                  Stream("b", "VALUE_TYPE_UINT16", 2, "ui: 1 ui: 2 ui: 3 ui: 4 ui: 5 ui: 6 ui: 7 ui: 8"),
                                              &resource));
        EXPECT_EQ(resource->m_ElementCount, 4u);
        EXPECT_EQ(resource->m_Stride, qeBuffer::GetElementSize(resource->m_Buffer));
        // Four elements of three values need 12 slots and stream "a" has 10 values, which leaves
        // two lines. Stream "b" fills its 4 x 2 slots exactly and adds none.
        EXPECT_EQ(CountLines(log, "Trying to get stream data outside of input YDF array."), 2u);
        uint32_t a_stride = 0, b_stride = 0;
        const float* a = Values<float>(resource, "a", &a_stride);
        const uint16_t* b = Values<uint16_t>(resource, "b", &b_stride);
        // Element 3, component 0 is source value 3 * 3 + 0 = 9, the tenth, and the two slots after
        // it are the padding. Element 1, component 2 is source value 5, which is 6.0. In "b",
        // element 3, component 1 is source value 7, the 8.
        EXPECT_EQ(a[3 * a_stride + 0], 10.0f);
        EXPECT_EQ(a[3 * a_stride + 1], 0.0f);
        EXPECT_EQ(a[3 * a_stride + 2], 0.0f);
        EXPECT_EQ(a[1 * a_stride + 2], 6.0f);
        EXPECT_EQ(b[3 * b_stride + 1], 8u);
        EXPECT_EQ(b[0], 1u);
        qeResource::Release(m_Factory, resource);

        // Streams with no values at all make a buffer of no elements.
        ASSERT_EQ(qeResource::RESULT_OK, Load("empty.bufferc", Stream("a", "VALUE_TYPE_INT32", 2, ""), &resource));
        // A stream without values is accepted, unlike a file without streams, which
        // BadFilesAreRefused expects to fail.
        EXPECT_EQ(resource->m_ElementCount, 0u);
        qeResource::Release(m_Factory, resource);
    }

    // Files that cannot make a buffer fail their load with the reason
    // logged, and nothing of them stays behind (the factory checks leaks of
    // its resources at deletion, ASan those of the callbacks).
    TEST_F(BufferResourceTest, BadFilesAreRefused)
    {
        struct Case
        {
            const char*        m_Name;
            std::string        m_Bytes;
            qeResource::Result m_Result;
            const char*        m_Line;
        };
        // Cutting two bytes off this valid file leaves the stream's length prefix promising more
        // than is there. Parsing itself then fails, so that case expects RESULT_YDF_ERROR instead
        // of RESULT_INVALID_DATA.
        const std::string good = BufferFile(Stream("a", "VALUE_TYPE_UINT8", 1, "ui: 1 ui: 2 ui: 3"));
        const Case cases[] = {
            {"no_streams", "", qeResource::RESULT_INVALID_DATA, "Unable to create buffer (5)"},
            {"value_count_0", BufferFile(Stream("a", "VALUE_TYPE_UINT8", 0, "ui: 1")), qeResource::RESULT_INVALID_DATA, "value count of 0"},
            {"value_count_256", BufferFile(Stream("a", "VALUE_TYPE_UINT8", 256, "ui: 1")), qeResource::RESULT_INVALID_DATA,
             "value count of 256"},
            {"truncated", good.substr(0, good.size() - 2), qeResource::RESULT_YDF_ERROR, ""},
            // Streams are found by name: a float stream of the same name as
            // a byte stream would be written into the byte stream's memory.
            {"same_name", BufferFile(Stream("a", "VALUE_TYPE_UINT8", 1, "ui: 1") + Stream("a", "VALUE_TYPE_FLOAT32", 4, "f: 1 f: 2 f: 3 f: 4")),
             qeResource::RESULT_INVALID_DATA, "two streams are named 'a'"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            std::string file = std::string(c.m_Name) + ".bufferc";
            Write(file.c_str(), c.m_Bytes);
            // Made anew for each case, so a message logged by one bad file cannot satisfy the
            // check of the next.
            qeTest::LogCapture log;
            void* resource = 0;
            // Checked with EXPECT so that one wrong result does not hide the remaining cases.
            EXPECT_EQ(c.m_Result, qeResource::Get(m_Factory, ("/" + file).c_str(), &resource));
            EXPECT_EQ(resource, nullptr);
            EXPECT_TRUE(log.Contains(c.m_Line)) << testing::PrintToString(log.Take());
        }
        // An unknown value type is refused by the buffer itself.
        Write("unknown_type.bufferc", std::string("\x0a\x08\x10\x09\x18\x01\x48\x01\x0a\x00", 10));
        void* resource = 0;
        EXPECT_EQ(qeResource::RESULT_INVALID_DATA, qeResource::Get(m_Factory, "/unknown_type.bufferc", &resource));
    }

    // A reload builds a new buffer (a new handle of data version 1); the
    // record's own version stays. A reload that cannot build keeps the
    // old buffer with its data.
    TEST_F(BufferResourceTest, ReloadSwapsOnlyABufferThatBuilt)
    {
        BufferResource* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Load("r.bufferc", Stream("a", "VALUE_TYPE_UINT8", 1, "ui: 1 ui: 2"), &resource));
        // The handle is copied because the reload changes m_Buffer inside the same record;
        // `resource` itself stays valid and keeps its single reference.
        const qeBuffer::HBuffer first = resource->m_Buffer;

        Write("r.bufferc", BufferFile(Stream("a", "VALUE_TYPE_UINT8", 1, "ui: 5 ui: 6 ui: 7")));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/r.bufferc", 0));
        EXPECT_NE(resource->m_Buffer, first);
        // The replaced buffer must be destroyed too, otherwise each reload would leave one behind.
        EXPECT_FALSE(qeBuffer::IsIntact(first));
        EXPECT_EQ(resource->m_ElementCount, 3u);
        // Starts at a value the test does not expect, so a call that left it unwritten would be
        // noticed.
        uint32_t version = 99;
        EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetDataVersion(resource->m_Buffer, &version));
        EXPECT_EQ(version, 1u);
        EXPECT_EQ(resource->m_DataVersion, 0u);
        const qeBuffer::HBuffer second = resource->m_Buffer;
        // Handle, description and element count belong together: a failed reload has to leave all
        // three as the last good load set them.
        const qeGameSystemYDF::BufferDesc* desc = resource->m_BufferDesc;

        // The labels just choose what is written: a file without streams, or one whose stream has
        // a value count of 0. Both runs start from the same good buffer, so the second also shows
        // that the first did no damage.
        const char* const broken[] = {"", "value count 0"};
        for (const char* what : broken)
        {
            SCOPED_TRACE(*what ? what : "no streams");
            Write("r.bufferc", *what ? BufferFile(Stream("a", "VALUE_TYPE_UINT8", 0, "ui: 1")) : std::string());
            qeTest::LogCapture log;
            EXPECT_NE(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/r.bufferc", 0));
            EXPECT_EQ(resource->m_Buffer, second);
            // An ASSERT, since the values read further down would mean nothing through a dead
            // handle.
            ASSERT_TRUE(qeBuffer::IsIntact(resource->m_Buffer));
            EXPECT_TRUE(qeBuffer::IsIntact(second));
            EXPECT_EQ(resource->m_BufferDesc, desc);
            EXPECT_EQ(resource->m_ElementCount, 3u);
            uint32_t stride = 0;
            // The third element of the second file, 5 6 7. The first file had just two elements.
            EXPECT_EQ(Values<uint8_t>(resource, "a", &stride)[2 * stride], 7u);
        }
        qeResource::Release(m_Factory, resource);
    }

    // Files made by the content tool (src/test/content_game): one loads
    // with its short stream padded, one without streams is refused, and a
    // reload from the refused one keeps the loaded buffer.
    TEST_F(BufferResourceTest, ContentToolFilesLoadReloadAndFail)
    {
        const std::string mesh = qeTest::ReadFile(QE_GAMESYS_CONTENT_GAME_DIR "/data/mesh.bufferc");
        const std::string empty = qeTest::ReadFile(QE_GAMESYS_CONTENT_GAME_DIR "/data/empty.bufferc");
        // Only the mesh is checked for being empty: a protobuf message with no fields set encodes
        // to no bytes at all, so the other file may well be empty.
        ASSERT_FALSE(mesh.empty());
        // Both files are copied into the temporary directory, so overwriting the mesh further down
        // does not touch the content tool's output.
        Write("mesh.bufferc", mesh);
        Write("empty.bufferc", empty);
        qeTest::LogCapture log;
        BufferResource* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/mesh.bufferc", (void**)&resource));
        EXPECT_EQ(resource->m_ElementCount, 2u);
        EXPECT_EQ(CountLines(log, "Trying to get stream data outside of input YDF array."), 2u);
        uint32_t stride = 0;
        const uint8_t* color = Values<uint8_t>(resource, "color", &stride);
        // Indices below the stride belong to element 0 and those from the stride on to element 1,
        // so stride + 2 is the third component of the second element.
        EXPECT_EQ(color[1], 44u);
        EXPECT_EQ(color[stride + 1], 2u);
        EXPECT_EQ(color[stride + 2], 0u);
        EXPECT_EQ(Values<float>(resource, "position", &stride)[stride + 2], 5.0f);

        void* refused = 0;
        EXPECT_EQ(qeResource::RESULT_INVALID_DATA, qeResource::Get(m_Factory, "/empty.bufferc", &refused));
        const qeBuffer::HBuffer loaded = resource->m_Buffer;
        // Puts the file that was just refused at the loaded resource's path, so the same content
        // now goes through the reload path.
        Write("mesh.bufferc", empty);
        EXPECT_EQ(qeResource::RESULT_INVALID_DATA, qeResource::ReloadResource(m_Factory, "/mesh.bufferc", 0));
        EXPECT_EQ(resource->m_Buffer, loaded);
        EXPECT_EQ(resource->m_ElementCount, 2u);
        qeResource::Release(m_Factory, resource);
    }
}
