// Lights: prototypes, the instance pool, the 64-byte records and the
// "LightBuffer" block as uploaded to the device.
#include "test_render.h"

using namespace qeRender;
using namespace qeRenderTest;
using qeVMath::Quat;
using qeVMath::Vector3;
using qeVMath::Vector4;

namespace
{
    class Lights : public RenderTest
    {
    protected:
        // Binds the light buffer and returns its bytes as floats.
        std::vector<float> Upload()
        {
            // The set and binding are fixed at 1 and 2 for every caller. The check for a single
            // buffer on the device also shows that repeated binds reuse the buffer instead of
            // making another.
            EXPECT_TRUE(BindLightBuffer(m_Context, 1, 2));
            EXPECT_EQ(1u, Device().m_UniformBuffers.size());
            FakeUniformBuffer* b = Device().m_UniformBuffers.back();
            EXPECT_EQ(1, b->m_Set);
            EXPECT_EQ(2, b->m_Binding);
            // In the returned floats, 0 to 3 are the light info and each light record takes 16
            // more, so record i starts at 4 + 16 * i: the first at 4, the second at 20.
            const float* f = (const float*) b->m_Bytes.data();
            return std::vector<float>(f, f + b->m_Bytes.size() / 4);
        }

        // Fields not passed in keep the LightParams defaults, notably alpha 1 and range 10, which
        // later range checks depend on.
        HLight Prototype(uint32_t type, float r, float g, float b, float intensity)
        {
            LightParams params;
            params.m_Type = type;
            params.m_Color[0] = r;
            params.m_Color[1] = g;
            params.m_Color[2] = b;
            params.m_Intensity = intensity;
            return NewLight(m_Context, params);
        }
    };
}

TEST(LightParams, Defaults)
{
    LightParams p;
    EXPECT_EQ((uint32_t) LIGHT_TYPE_POINT, p.m_Type);
    EXPECT_EQ(1.0f, p.m_Color[0]);
    EXPECT_EQ(1.0f, p.m_Color[3]);
    EXPECT_EQ(1.0f, p.m_Intensity);
    EXPECT_EQ(10.0f, p.m_Range);
    EXPECT_EQ(0.0f, p.m_InnerConeAngle);
    // The default outer angle is a quarter of pi, which is 45 degrees in radians.
    EXPECT_NEAR(0.785398f, p.m_OuterConeAngle, 1e-6f);
}

// A handle holds the version in its upper 16 bits and the slot index in its lower 16. Keeping 0
// and 0xFFFF out of the versions means that no live handle can equal 0 or 0xFFFFFFFF, whatever its
// slot.
TEST(OpaqueHandleContainer, VersionsSkipZeroAndAllOnes)
{
    OpaqueHandleContainer<int> c;
    c.Allocate(2);
    int a = 1, b = 2;
    // Starts just below the wrap: the first Put takes version 0xFFFE, and the second has to step
    // over both 0xFFFF and 0 to reach 1.
    c.m_Version = 0xFFFD;
    uint32_t h1 = c.Put(&a);
    EXPECT_EQ(0xFFFEu, h1 >> 16);
    uint32_t h2 = c.Put(&b);
    EXPECT_EQ(1u, h2 >> 16);      // restarts at 1, never 0xFFFF or 0
    EXPECT_EQ(1u, h2 & 0xFFFF);
    EXPECT_EQ(&a, c.Get(h1));
    // Flipping the lowest version bit keeps the slot but no longer matches its version, so the
    // lookup gives null although the slot is occupied.
    EXPECT_EQ(nullptr, c.Get(h1 ^ 0x10000));
    EXPECT_EQ(nullptr, c.Get(0));
    EXPECT_EQ(nullptr, c.Get(0xFFFFFFFF));
    c.Release(h1);
    EXPECT_EQ(nullptr, c.Get(h1));
}

// The size is 16 bytes of light info plus 64 per light. The hash must not depend on the count,
// because a program may declare a shorter array than the buffer holds and the two are still
// matched by hash.
TEST(LightBufferLayout, SizeOffsetsAndHashIndependentOfTheMaximum)
{
    uint32_t size = 0, offsets[2] = { 9, 9 }, hash1 = 0, hash = 0;
    GetLightBufferLayout(1, &size, offsets, &hash1);
    EXPECT_EQ(80u, size);
    EXPECT_EQ(0u, offsets[0]);
    EXPECT_EQ(16u, offsets[1]);
    // A maximum of 0 is laid out as if it were 1, so the block still has one record: 16 + 64 = 80
    // bytes.
    GetLightBufferLayout(0, &size, offsets, &hash);
    EXPECT_EQ(80u, size);
    EXPECT_EQ(hash1, hash);
    GetLightBufferLayout(64, &size, offsets, &hash);
    EXPECT_EQ(16u + 64u * 64u, size);
    EXPECT_EQ(hash1, hash);
    EXPECT_NE(0u, hash1);
}

TEST_F(Lights, PrototypesBehindHandles)
{
    LightParams params;
    params.m_Type = LIGHT_TYPE_SPOT;
    params.m_Intensity = 3.0f;
    HLight a = NewLight(m_Context, params);
    ASSERT_NE(0u, a);
    EXPECT_EQ(LIGHT_TYPE_SPOT, GetLightType(m_Context, a));
    EXPECT_EQ(3.0f, GetLightIntensity(m_Context, a));
    params.m_Color[1] = 0.5f;
    SetLightParams(m_Context, a, params);
    EXPECT_EQ(0.5f, GetLightColor(m_Context, a).y);

    // Many prototypes: the container grows past its first 32 slots.
    std::vector<HLight> many;
    // With the first prototype still alive this makes 41 in use, so the container must have grown
    // beyond 32.
    for (int i = 0; i < 40; ++i)
        many.push_back(NewLight(m_Context, params));
    EXPECT_NE(nullptr, GetLight(m_Context, many.back()));

    DeleteLight(m_Context, a);
    EXPECT_EQ(nullptr, GetLight(m_Context, a));
    // Getters accept a stale handle and return fixed values: type 0, opaque black and intensity 0.
    EXPECT_EQ((LightType) 0, GetLightType(m_Context, a));
    Vector4 c = GetLightColor(m_Context, a);
    EXPECT_EQ(0.0f, c.x);
    EXPECT_EQ(1.0f, c.w);
    EXPECT_EQ(0.0f, GetLightIntensity(m_Context, a));
    SetLightParams(m_Context, a, params);    // stale: nothing
    DeleteLight(m_Context, a);
    HLight b = NewLight(m_Context, params);   // reuses the slot with another version
    // The low 16 bits match because the freed slot is taken again, while the new version makes the
    // whole handle differ. That is why the old handle stays stale and does not reach the new
    // light.
    EXPECT_EQ(a & 0xFFFF, b & 0xFFFF);
    EXPECT_NE(a, b);
    EXPECT_EQ(nullptr, GetLight(m_Context, a));
    EXPECT_EQ(nullptr, GetLight(m_Context, 0));
    // The remaining prototypes are freed with the context (the sanitizer checks).
}

TEST_F(Lights, InstancePoolRecyclesSlotsWithNewVersions)
{
    HLight proto = Prototype(LIGHT_TYPE_POINT, 1, 1, 1, 1);
    EXPECT_EQ(0u, NewLightInstance(m_Context, proto));   // the initial maximum is 0
    InitializeLights(m_Context, 2);
    HLightInstance a = NewLightInstance(m_Context, proto);
    HLightInstance b = NewLightInstance(m_Context, proto);
    ASSERT_NE(0u, a);
    ASSERT_NE(0u, b);
    // Both slots are taken, so the pool answers with handle 0; it does not grow past the maximum
    // given to InitializeLights.
    EXPECT_EQ(0u, NewLightInstance(m_Context, proto));
    EXPECT_EQ(0u, NewLightInstance(m_Context, 12345));   // stale prototype

    DeleteLightInstance(m_Context, a);
    HLightInstance c = NewLightInstance(m_Context, proto);
    EXPECT_EQ(a & 0xFFFF, c & 0xFFFF);
    EXPECT_GT(c >> 16, a >> 16);

    // The deleted handle is stale for every operation.
    SetLightInstance(m_Context, a, Vector3(1, 2, 3), Quat(), 1.0f);
    // Handle a names the slot that c now owns. The version check must stop the write, so c keeps
    // its initial position of 0.
    EXPECT_EQ(0.0f, m_Context->m_LightData[c & 0xFFFF].m_Position.x);
    DeleteLightInstance(m_Context, a);
    // Deleting through the stale handle must not free c's slot, so two instances remain in use.
    EXPECT_EQ(2u, m_Context->m_RenderLightsIndices.Size());
    DeleteLightInstance(m_Context, b);
    DeleteLightInstance(m_Context, c);
    EXPECT_EQ(0u, m_Context->m_RenderLightsIndices.Size());
}

// Ambient lights are added up as colour times intensity: 0.5 * (1, 0, 0) + 1 * (0, 1, 0) = (0.5,
// 1, 0). They take no record, so the count in the fourth float stays 0 and the rest of the buffer
// is zero.
TEST_F(Lights, TwoAmbientLightsSumIntoLightInfo)
{
    InitializeLights(m_Context, 4);
    HLightInstance red = NewLightInstance(m_Context, Prototype(LIGHT_TYPE_AMBIENT, 1, 0, 0, 0.5f));
    HLightInstance green = NewLightInstance(m_Context, Prototype(LIGHT_TYPE_AMBIENT, 0, 1, 0, 1.0f));
    // The time is set before the instances are enabled because marks last for one frame; a new
    // frame begun afterwards would drop them.
    SetFrameTime(m_Context, 1.0f, 0.016f);
    EnableLightInstance(m_Context, red);
    EnableLightInstance(m_Context, green);
    std::vector<float> bytes = Upload();
    ASSERT_EQ((16u + 4u * 64u) / 4u, bytes.size());
    EXPECT_EQ(std::vector<float>({ 0.5f, 1.0f, 0.0f, 0.0f }), std::vector<float>(bytes.begin(), bytes.begin() + 4));
    for (size_t i = 4; i < bytes.size(); ++i)
    {
        EXPECT_EQ(0.0f, bytes[i]) << i;
    }
    // Binding the buffer clears the dirty flag once the data has been uploaded.
    EXPECT_FALSE(GetRenderContextFlags(m_Context) & RENDER_CONTEXT_FLAG_LIGHTS_DIRTY);
}

TEST_F(Lights, PackedRecordsOfInstancesInUse)
{
    InitializeLights(m_Context, 3);
    LightParams spot;
    spot.m_Type = LIGHT_TYPE_SPOT;
    spot.m_Color[0] = 0.25f;
    spot.m_Range = 4.0f;
    spot.m_InnerConeAngle = 0.1f;
    spot.m_OuterConeAngle = 0.2f;
    spot.m_Intensity = 2.0f;
    HLightInstance idle = NewLightInstance(m_Context, Prototype(LIGHT_TYPE_POINT, 1, 1, 1, 1));
    HLightInstance s = NewLightInstance(m_Context, NewLight(m_Context, spot));
    HLightInstance p = NewLightInstance(m_Context, Prototype(LIGHT_TYPE_POINT, 0, 0, 1, 3));
    ASSERT_TRUE(idle && s && p);

    // A quarter turn about Y turns (0, 0, -1) to (-1, 0, 0).
    Quat turn = qeVMath::MakeQuatRotationY(1.5707964f);
    SetLightInstance(m_Context, s, Vector3(1, 2, 3), turn, 2.0f);
    SetLightInstance(m_Context, p, Vector3(4, 5, 6), Quat(), -2.0f);   // negative scale: range 0
    SetFrameTime(m_Context, 0.0f, 0.0f);
    EnableLightInstance(m_Context, s);
    EnableLightInstance(m_Context, p);   // "idle" is not marked: not uploaded

    std::vector<float> f = Upload();
    EXPECT_EQ(std::vector<float>({ 0, 0, 0, 2 }), std::vector<float>(f.begin(), f.begin() + 4));
    const float* spot_record = &f[4];
    // Four groups of four: position, colour, direction with range, then type, intensity and the
    // two cone angles. The range is the prototype's 4 times the instance scale 2, giving 8.
    const float expected_spot[16] = { 1, 2, 3, 1,  0.25f, 1, 1, 1,  -1, 0, 0, 8,  2, 2, 0.1f, 0.2f };
    for (int i = 0; i < 16; ++i)
    {
        EXPECT_NEAR(expected_spot[i], spot_record[i], 1e-6f) << i;
    }
    const float* point_record = &f[20];
    // A point light's record has zero direction and zero cone angles, although its prototype
    // carries a default outer angle. It directly follows the spot record: the idle instance leaves
    // no gap.
    const float expected_point[16] = { 4, 5, 6, 1,  0, 0, 1, 1,  0, 0, 0, 0,  1, 3, 0, 0 };
    for (int i = 0; i < 16; ++i)
    {
        EXPECT_NEAR(expected_point[i], point_record[i], 1e-6f) << i;
    }

    // Nothing changed: no upload. A move below the tolerance changes nothing.
    uint32_t uploads = Device().m_UniformBuffers.back()->m_Uploads;
    SetLightInstance(m_Context, p, Vector3(4, 5, 6.00001f), Quat(), -2.0f);
    EXPECT_FALSE(GetRenderContextFlags(m_Context) & RENDER_CONTEXT_FLAG_LIGHTS_DIRTY);
    Upload();
    EXPECT_EQ(uploads, Device().m_UniformBuffers.back()->m_Uploads);
    SetLightInstance(m_Context, p, Vector3(4, 5, 7), Quat(), 1.0f);
    EXPECT_TRUE(GetRenderContextFlags(m_Context) & RENDER_CONTEXT_FLAG_LIGHTS_DIRTY);
    f = Upload();
    EXPECT_EQ(7.0f, f[20 + 2]);
    EXPECT_EQ(10.0f, f[20 + 11]);   // range x scale

    // A new frame without marks uploads no lights.
    SetFrameTime(m_Context, 1.0f, 1.0f);
    // The count drops to 0 although both instances still exist; they have to be enabled again in
    // each frame in which they should shine.
    f = Upload();
    EXPECT_EQ(0.0f, f[3]);
    UnbindLightBuffer(m_Context);
    EXPECT_EQ(-1, Device().m_UniformBuffers.back()->m_Set);
}

TEST_F(Lights, MaximumIsClampedAndTheBufferRemade)
{
    qeTest::LogCapture log;
    // 65535 is the largest value that fits in 16 bits, the width of the slot index in a handle.
    InitializeLights(m_Context, 70000);
    EXPECT_TRUE(log.Contains("WARNING:RENDER: The max light count is limited to 65535; clamping the requested value 70000."));
    EXPECT_EQ(65535u, GetMaxLightCount(m_Context));
    std::vector<float> f = Upload();
    EXPECT_EQ((16u + 64u * 65535u) / 4u, f.size());
    uint32_t builtin_hash = 0;
    // The size and offset outputs may be null when the hash is all that is wanted.
    GetLightBufferLayout(1, 0, 0, &builtin_hash);
    EXPECT_EQ(builtin_hash, Device().m_UniformBuffers.back()->m_LayoutHash);

    // A new maximum deletes the buffer; the next bind makes one of the new size.
    InitializeLights(m_Context, 1);
    EXPECT_TRUE(Device().m_UniformBuffers.empty());
    f = Upload();
    // One light gives 80 bytes, which is 20 floats.
    EXPECT_EQ(20u, f.size());
}

// A refused buffer makes the bind return false and leaves nothing half made, so the next bind
// simply tries to create it again.
TEST_F(Lights, RefusedUniformBufferBindsNothingAndRetries)
{
    InitializeLights(m_Context, 1);
    Device().m_RefuseUniformBuffers = true;
    EXPECT_FALSE(BindLightBuffer(m_Context, 0, 0));
    EXPECT_TRUE(Device().m_UniformBuffers.empty());
    Device().m_RefuseUniformBuffers = false;
    EXPECT_TRUE(BindLightBuffer(m_Context, 0, 0));
    EXPECT_EQ(1u, Device().m_UniformBuffers.size());
}
