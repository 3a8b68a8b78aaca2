// The particle context's instance handles.
#include <gtest/gtest.h>

#include <qesdk/particle/particle.h>
#include <qetest/log_capture.h>

using namespace qeParticle;

TEST(Particle, InstancesHaveVersionedHandles)
{
    HParticleContext context = CreateContext(2, 16);
    ASSERT_NE(nullptr, context);
    HInstance a = CreateInstance(context, 0, 0);
    HInstance b = CreateInstance(context, 0, 0);
    ASSERT_NE(0u, a);
    ASSERT_NE(0u, b);
    {
        qeTest::LogCapture log;
        // Both slots are taken, so the third create returns handle 0 and the log names the limit
        // of 2.
        EXPECT_EQ(0u, CreateInstance(context, 0, 0));
        EXPECT_TRUE(log.Contains("ERROR:PARTICLE: Instance could not be created since the buffer is full (2)."));
    }
    StartInstance(context, a);
    EXPECT_TRUE(IsSleeping(context, a));   // no emitters
    EXPECT_EQ(0u, GetInstanceEmitterCount(context, a));
    EXPECT_EQ(nullptr, GetEmitterRenderData(context, a, 0, 0));
    uint32_t written = 0;
    // Without emitters there is nothing to write, so the call succeeds even without a buffer.
    EXPECT_EQ(VERTEX_DATA_RESULT_OK, GenerateVertexData(context, a, 0, 0, qeVMath::Vector4(1.0f), 0, 0, &written));
    EXPECT_EQ(0u, written);

    DestroyInstance(context, a);
    HInstance c = CreateInstance(context, 0, 0);
    // The low 16 bits name the slot, which c takes over from a. The handles still differ in the
    // bits above, which is how a is found to be stale.
    EXPECT_EQ(a & 0xffff, c & 0xffff);
    EXPECT_NE(a, c);
    {
        qeTest::LogCapture log;
        EXPECT_TRUE(IsSleeping(context, a));
        EXPECT_TRUE(log.Contains("Stale instance handle"));
    }
    // A stale handle writes nothing; only handle 0 is reported.
    EXPECT_EQ(VERTEX_DATA_RESULT_OK, GenerateVertexData(context, a, 0, 0, qeVMath::Vector4(1.0f), 0, 0, &written));
    EXPECT_EQ(VERTEX_DATA_RESULT_NO_INSTANCE,
              GenerateVertexData(context, 0, 0, 0, qeVMath::Vector4(1.0f), 0, 0, &written));
    DestroyInstance(context, a);   // stale: nothing
    // Four particles of 6 vertices at 24 bytes each: 4 * 6 * 24 = 576.
    EXPECT_EQ(96u * 6u, GetVertexBufferSize(4, 24));
    {
        // b and c are still alive here. The count of 2 also shows that destroying the stale a left
        // c alone, though both name the same slot.
        qeTest::LogCapture log;
        DestroyContext(context);
        EXPECT_TRUE(log.Contains("Destroyed 2 instances (this might indicate leakage)."));
    }
}
