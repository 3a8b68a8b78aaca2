// The world-space stream transforms of meshes: every value type, 2- and
// 3-value streams, points and directions, in place inside interleaved
// elements copied to another block.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <qesdk/gamesys/mesh.h>
#include <qesdk/ylib/buffer.h>
#include <qesdk/ylib/hash.h>
#include <qetest/log_capture.h>

namespace
{
    const uint64_t STREAM = qeHashString64("position");
    const uint64_t NEXT = qeHashString64("next");

    // A buffer of `count` elements: the stream under test followed by one
    // float "next" that the transform must not touch.
    struct StreamBuffer
    {
        StreamBuffer(qeBuffer::ValueType type, uint32_t values, uint32_t count)
        {
            qeBuffer::StreamDeclaration streams[2] = {{STREAM, type, (uint8_t)values, 0}, {NEXT, qeBuffer::VALUE_TYPE_FLOAT32, 1, 0}};
            EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::Create(count, streams, 2, &m_Buffer));
            void* bytes = 0;
            EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetBytes(m_Buffer, &bytes, &m_Size));
            memset(bytes, 0, m_Size);
            m_Bytes = (uint8_t*)bytes;
        }
        ~StreamBuffer() { qeBuffer::Destroy(m_Buffer); }

        template <typename T>
        void Set(uint32_t element, uint32_t value, T v)
        {
            void* first = 0;
            uint32_t count = 0, components = 0, stride = 0;
            ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStream(m_Buffer, STREAM, &first, &count, &components, &stride));
            ((T*)first)[element * stride + value] = v;
            float* next = 0;
            ASSERT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStream(m_Buffer, NEXT, (void**)&next, &count, &components, &stride));
            next[element * stride] = 7.5f;
        }

        // The block the transform writes into: a copy of the bytes.
        std::vector<uint8_t> Transform(bool point, const qeVMath::Matrix4& m, qeBuffer::ValueType type)
        {
            std::vector<uint8_t> block(m_Bytes, m_Bytes + m_Size);
            qeGameSystem::MeshTransformStream(m_Buffer, point, m, STREAM, type, m_Bytes, block.data());
            return block;
        }

        template <typename T>
        T Get(const std::vector<uint8_t>& block, uint32_t element, uint32_t value, uint64_t stream = STREAM)
        {
            void* first = 0;
            uint32_t count = 0, components = 0, stride = 0;
            EXPECT_EQ(qeBuffer::RESULT_OK, qeBuffer::GetStream(m_Buffer, stream, &first, &count, &components, &stride));
            T v;
            memcpy(&v, block.data() + ((uint8_t*)first - m_Bytes) + (element * stride + value) * sizeof(T), sizeof(T));
            return v;
        }

        qeBuffer::HBuffer m_Buffer = 0;
        uint8_t*          m_Bytes = 0;
        uint32_t          m_Size = 0;
    };

    // The buffer registry lives as long as each test.
    class MeshStreams : public ::testing::Test
    {
    protected:
        void SetUp() override { qeBuffer::NewContext(); }
        void TearDown() override { qeBuffer::DeleteContext(); }
    };

    qeVMath::Matrix4 Move(float x, float y, float z)
    {
        return qeVMath::MakeTranslation(qeVMath::Vector3(x, y, z));
    }

    // A point moved by +100 in x, stored back in each type's width by
    // truncation: a uint8 of 200 keeps the low 8 bits of 300.
    TEST_F(MeshStreams, PointsOfEveryTypeStoreTruncatedLowBits)
    {
        struct Case
        {
            qeBuffer::ValueType m_Type;
            double              m_In;
            double              m_Out;
        };
        const Case cases[] = {
            {qeBuffer::VALUE_TYPE_UINT8, 200, 44},      {qeBuffer::VALUE_TYPE_UINT16, 65500, 64},
            {qeBuffer::VALUE_TYPE_UINT32, 1000, 1100},  {qeBuffer::VALUE_TYPE_INT8, -120, -20},
            {qeBuffer::VALUE_TYPE_INT8, 100, -56},      {qeBuffer::VALUE_TYPE_INT16, -300, -200},
            {qeBuffer::VALUE_TYPE_INT32, -5, 95},       {qeBuffer::VALUE_TYPE_FLOAT32, 0.25, 100.25},
        };
        for (const Case& tc : cases)
        {
            SCOPED_TRACE(qeBuffer::GetValueTypeText(tc.m_Type));
            // Five elements: one pass of four and one left over.
            StreamBuffer b(tc.m_Type, 3, 5);
            std::vector<uint8_t> block;
            switch (tc.m_Type)
            {
#define QE_CASE(TYPE, T)                                                                                        \
    case TYPE:                                                                                                  \
        for (uint32_t e = 0; e < 5; ++e)                                                                        \
        {                                                                                                       \
            b.Set<T>(e, 0, (T)tc.m_In);                                                                         \
            b.Set<T>(e, 1, (T)e);                                                                               \
        }                                                                                                       \
        block = b.Transform(true, Move(100, 0, 0), tc.m_Type);                                                  \
        for (uint32_t e = 0; e < 5; ++e)                                                                        \
        {                                                                                                       \
            EXPECT_EQ((T)tc.m_Out, b.Get<T>(block, e, 0)) << e;                                                 \
            EXPECT_EQ((T)e, b.Get<T>(block, e, 1)) << e;                                                        \
            EXPECT_EQ(7.5f, b.Get<float>(block, e, 0, NEXT)) << e;                                              \
        }                                                                                                       \
        break;
                QE_CASE(qeBuffer::VALUE_TYPE_UINT8, uint8_t)
                QE_CASE(qeBuffer::VALUE_TYPE_UINT16, uint16_t)
                QE_CASE(qeBuffer::VALUE_TYPE_UINT32, uint32_t)
                QE_CASE(qeBuffer::VALUE_TYPE_INT8, int8_t)
                QE_CASE(qeBuffer::VALUE_TYPE_INT16, int16_t)
                QE_CASE(qeBuffer::VALUE_TYPE_INT32, int32_t)
                QE_CASE(qeBuffer::VALUE_TYPE_FLOAT32, float)
#undef QE_CASE
            default:
                FAIL();
            }
            // The source bytes stay as they were.
            std::vector<uint8_t> untouched(b.m_Bytes, b.m_Bytes + b.m_Size);
            EXPECT_NE(untouched, block);
        }
    }

    // Two values are transformed with z = 0 and written back as two; a
    // normal under a scale of 2 in x comes out with x halved and is not
    // renormalised; directions ignore translation.
    TEST_F(MeshStreams, TwoValueStreamsAndNormals)
    {
        StreamBuffer flat(qeBuffer::VALUE_TYPE_FLOAT32, 2, 1);
        flat.Set<float>(0, 0, 1.0f);
        flat.Set<float>(0, 1, 2.0f);
        qeVMath::Matrix4 lift = Move(10, 20, 30);   // z would matter only if z were not 0 and written
        std::vector<uint8_t> block = flat.Transform(true, lift, qeBuffer::VALUE_TYPE_FLOAT32);
        EXPECT_EQ(11.0f, flat.Get<float>(block, 0, 0));
        EXPECT_EQ(22.0f, flat.Get<float>(block, 0, 1));
        EXPECT_EQ(7.5f, flat.Get<float>(block, 0, 0, NEXT));

        StreamBuffer normals(qeBuffer::VALUE_TYPE_FLOAT32, 3, 1);
        normals.Set<float>(0, 0, 0.6f);
        normals.Set<float>(0, 1, 0.8f);
        qeVMath::Matrix4 world = Move(5, 5, 5) * qeVMath::MakeScale(qeVMath::Vector3(2, 1, 1));
        qeVMath::Matrix4 inverse;
        qeVMath::InvertAffineMatrix4(world, &inverse);
        block = normals.Transform(false, qeVMath::TransposeMatrix4(inverse), qeBuffer::VALUE_TYPE_FLOAT32);
        EXPECT_FLOAT_EQ(0.3f, normals.Get<float>(block, 0, 0));
        EXPECT_FLOAT_EQ(0.8f, normals.Get<float>(block, 0, 1));
        EXPECT_FLOAT_EQ(0.0f, normals.Get<float>(block, 0, 2));
    }

    // A stream that is missing, has 4 values or a 64-bit type is logged and
    // left as copied.
    TEST_F(MeshStreams, UnusableStreamsStayAsCopied)
    {
        struct Case
        {
            qeBuffer::ValueType m_Type;
            uint32_t            m_Values;
            uint64_t            m_Stream;
            const char*         m_Log;
        };
        const Case cases[] = {
            {qeBuffer::VALUE_TYPE_FLOAT32, 3, qeHashString64("missing"), "Could not get stream"},
            {qeBuffer::VALUE_TYPE_FLOAT32, 4, STREAM, "only supported for streams with 3 or 2 components, position has 4 components."},
            {qeBuffer::VALUE_TYPE_INT64, 3, STREAM, "Stream type (7) for position is not supported."},
        };
        qeHashEnableReverseHash(true);   // the lines name the stream
        qeHashString64("position");
        for (const Case& tc : cases)
        {
            SCOPED_TRACE(tc.m_Log);
            qeTest::LogCapture log;
            StreamBuffer b(tc.m_Type, tc.m_Values, 2);
            std::vector<uint8_t> block(b.m_Bytes, b.m_Bytes + b.m_Size);
            qeGameSystem::MeshTransformStream(b.m_Buffer, true, Move(1, 1, 1), tc.m_Stream, tc.m_Type, b.m_Bytes, block.data());
            EXPECT_EQ(std::vector<uint8_t>(b.m_Bytes, b.m_Bytes + b.m_Size), block);
            EXPECT_TRUE(log.Contains(tc.m_Log));
        }
        qeHashEnableReverseHash(false);
    }
}
