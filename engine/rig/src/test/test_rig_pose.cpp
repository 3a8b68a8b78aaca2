// Pose evaluation: track sampling and blending, model-space transforms,
// skinning matrices in the bind pose cache, morph weights and IK targets.
#include <gtest/gtest.h>

#include <math.h>

#include <qesdk/rig/rig.h>
#include <qetest/log_capture.h>

#include "rig/rig_private.h"
#include "rig_fixture.h"

using namespace qeRig;
using qeRigTest::RigContextFixture;

namespace
{
    // Keys i = (i, 0, 0): a sampled x reads as key index plus fraction.
    std::vector<float> CountingKeys(uint32_t count)
    {
        std::vector<float> keys;
        for (uint32_t i = 0; i < count; ++i)
        {
            keys.push_back((float)i);
            keys.push_back(0.0f);
            keys.push_back(0.0f);
        }
        return keys;
    }

    void ExpectMatrixNear(const qeVMath::Matrix4& expected, const qeVMath::Matrix4& actual)
    {
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                EXPECT_NEAR(qeVMath::GetElem(expected, r, c), qeVMath::GetElem(actual, r, c), 1e-5f) << "row " << r << " col " << c;
    }

    struct PoseFixture : public RigContextFixture
    {
        HRigInstance Play(const char* animation, uint32_t playback = PLAYBACK_LOOP_FORWARD)
        {
            HRigInstance instance = Create(m_Data.Params());
            EXPECT_EQ(RESULT_OK, PlayAnimation(instance, qeHashString64(animation), playback, 0.0f, 0.0f, 1.0f));
            return instance;
        }

        // One frame as the model component runs it, with a cache entry.
        void Frame(HRigInstance instance, float dt)
        {
            ResetBindPoseCache(m_Context);
            AcquireBindPoseCacheEntry(m_Context, instance);
            Update(m_Context, dt);
        }

        const qeVMath::Matrix4* CacheOf(HRigInstance instance)
        {
            const qeVMath::Matrix4* matrices = 0;
            uint32_t count = 0;
            GetBindPoseCacheMatrices(m_Context, &matrices, &count);
            uint32_t offset = GetBindPoseCacheOffset(m_Context, instance);
            return offset + GetBoneCount(instance) <= count ? matrices + offset : 0;
        }
    };
}

TEST_F(PoseFixture, SamplingPicksKeysAndFractionFromTheTime)
{
    qeRigYDF::RigAnimation& anim = m_Data.AddAnimation("anim", 1.0f, 30.0f);
    m_Data.SetTracks(anim, {m_Data.Track("child", CountingKeys(32))});
    m_Data.Finish();
    // Played once, so that the end itself is sampled (a loop wraps it to 0);
    // reaching the end completes, so it comes last.
    HRigInstance instance = Play("anim", PLAYBACK_ONCE_FORWARD);
    const struct
    {
        float m_T;
        float m_X;   // key index + fraction
    } cases[] = {{0.0f, 0.0f}, {0.5f, 15.0f}, {0.51f, 15.3f}, {0.999f, 29.97f}, {1.0f, 30.0f}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_T);
        SetCursor(instance, c.m_T, false);
        Update(m_Context, 0.0f);
        EXPECT_NEAR(c.m_X, GetPose(instance)[1].m_Local.m_Translation.x, 1e-4f);
    }
}

TEST_F(PoseFixture, ShortTracksHoldTheirLastKey)
{
    // A second at 2 keys per second reaches key 3 at its end: give fewer.
    const struct
    {
        const char* m_Name;
        float       m_SampleRate;
        uint32_t    m_Keys;
        float       m_T;
        float       m_X;
    } cases[] = {
        {"one key short", 2.0f, 3, 1.0f, 2.0f},
        {"two keys short", 2.0f, 2, 0.9f, 1.0f},
        {"single key holds", 2.0f, 1, 0.7f, 0.0f},
        {"huge rate", 1e30f, 4, 0.5f, 3.0f},
        {"infinite rate", INFINITY, 4, 0.5f, 3.0f},
        {"NaN rate", NAN, 4, 0.5f, 0.0f},
        {"negative rate", -2.0f, 4, 0.5f, 0.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        qeRigTest::RigData data;
        qeRigYDF::RigAnimation& anim = data.AddAnimation("anim", 1.0f, c.m_SampleRate);
        data.SetTracks(anim, {data.Track("root", CountingKeys(c.m_Keys), {0, 0, 0, 1, 0, 0, 0, 1}, {1, 1, 1})});
        data.Finish();
        HRigInstance instance = Create(data.Params());
        ASSERT_EQ(RESULT_OK, PlayAnimation(instance, qeHashString64("anim"), PLAYBACK_ONCE_FORWARD, 0.0f, 0.0f, 1.0f));
        SetCursor(instance, c.m_T, false);
        Update(m_Context, 0.0f);
        EXPECT_NEAR(c.m_X, GetPose(instance)[0].m_Local.m_Translation.x, 1e-5f);
        Destroy(instance);
    }
}

TEST_F(PoseFixture, BlendingMixesThePreviousAndTheNewAnimation)
{
    qeRigYDF::RigAnimation& a = m_Data.AddAnimation("a", 1.0f, 30.0f);
    qeRigYDF::RigAnimation& b = m_Data.AddAnimation("b", 1.0f, 30.0f);
    m_Data.AddAnimation("other", 1.0f, 30.0f);
    m_Data.SetTracks(a, {m_Data.Track("root", {4, 0, 0})});
    m_Data.SetTracks(b, {m_Data.Track("root", {8, 0, 0})});
    m_Data.Finish();
    // "a" on either player: the result must not depend on which.
    for (int shift = 0; shift < 2; ++shift)
    {
        SCOPED_TRACE(shift);
        HRigInstance instance = Create(m_Data.Params());
        if (shift)
            PlayAnimation(instance, qeHashString64("other"), PLAYBACK_LOOP_FORWARD, 0.0f, 0.0f, 1.0f);
        PlayAnimation(instance, qeHashString64("a"), PLAYBACK_LOOP_FORWARD, 0.0f, 0.0f, 1.0f);
        PlayAnimation(instance, qeHashString64("b"), PLAYBACK_LOOP_FORWARD, 1.0f, 0.0f, 1.0f);
        Update(m_Context, 0.25f);
        EXPECT_NEAR(0.25f * 8.0f + 0.75f * 4.0f, GetPose(instance)[0].m_Local.m_Translation.x, 1e-5f);
        // Frame times that are not finite leave the blend where it was.
        Update(m_Context, NAN);
        Update(m_Context, -INFINITY);
        EXPECT_NEAR(0.25f * 8.0f + 0.75f * 4.0f, GetPose(instance)[0].m_Local.m_Translation.x, 1e-5f);
        Update(m_Context, 1.0f);   // blend over
        EXPECT_NEAR(8.0f, GetPose(instance)[0].m_Local.m_Translation.x, 1e-5f);
    }
}

TEST_F(PoseFixture, OppositeQuaternionsSlerpWithoutFlipping)
{
    const float s = sqrtf(0.5f);
    qeRigYDF::RigAnimation& anim = m_Data.AddAnimation("anim", 1.0f, 1.0f);
    m_Data.SetTracks(anim, {m_Data.Track("root", {}, {0, 0, s, s, 0, 0, -s, -s})});
    m_Data.Finish();
    HRigInstance instance = Play("anim");
    const qeVMath::Quat q(0, 0, s, s);
    for (float t : {0.0f, 0.25f, 0.5f, 0.75f})
    {
        SCOPED_TRACE(t);
        SetCursor(instance, t, false);
        Update(m_Context, 0.0f);
        const qeVMath::Quat& r = GetPose(instance)[0].m_Local.m_Rotation;
        EXPECT_NEAR(1.0f, fabsf(qeVMath::Dot(r, q)), 1e-5f);
    }
}

TEST_F(PoseFixture, ModelSpaceOfRootsAndChildren)
{
    // A root whose bind "world" is not its "local" (the skeleton sits under
    // a node), turned a quarter about z.
    m_Data.m_Bones.clear();
    qeVmathYDF::Transform local = qeRigTest::MakeTransform(1, 0, 0);
    qeVmathYDF::Transform world = qeRigTest::MakeTransform(3, 4, 0);
    world.m_Rotation.m_Z = world.m_Rotation.m_W = sqrtf(0.5f);
    world.m_Scale.m_X = world.m_Scale.m_Y = world.m_Scale.m_Z = 2.0f;
    m_Data.AddBone("root", 0xFFFFFFFFu, local, world);
    m_Data.AddBone("child", 0, qeRigTest::MakeTransform(1, 0, 0), qeRigTest::MakeTransform(0, 0, 0));
    qeRigYDF::RigAnimation& still = m_Data.AddAnimation("still", 1.0f, 30.0f);
    qeRigYDF::RigAnimation& moved = m_Data.AddAnimation("moved", 1.0f, 30.0f);
    m_Data.SetTracks(moved, {m_Data.Track("root", {1, 1, 0})});
    (void)still;
    m_Data.Finish();

    HRigInstance instance = Play("still");
    Update(m_Context, 0.0f);
    const qeArray<BonePose>& pose = GetPose(instance);
    const qeVMath::Transform& root = pose[0].m_World;
    EXPECT_NEAR(3.0f, root.m_Translation.x, 1e-5f);
    EXPECT_NEAR(4.0f, root.m_Translation.y, 1e-5f);
    EXPECT_NEAR(2.0f, root.m_Scale.x, 1e-5f);
    EXPECT_NEAR(1.0f, fabsf(qeVMath::Dot(root.m_Rotation, qeVMath::Quat(0, 0, sqrtf(0.5f), sqrtf(0.5f)))), 1e-5f);
    // The child: one unit along the root's x, scaled by 2 and turned onto y.
    EXPECT_NEAR(3.0f, pose[1].m_World.m_Translation.x, 1e-5f);
    EXPECT_NEAR(6.0f, pose[1].m_World.m_Translation.y, 1e-5f);

    // Moving the root's local by (0, 1) moves it by (0, 1) turned and scaled.
    PlayAnimation(instance, qeHashString64("moved"), PLAYBACK_LOOP_FORWARD, 0.0f, 0.0f, 1.0f);
    Update(m_Context, 0.0f);
    EXPECT_NEAR(1.0f, pose[0].m_World.m_Translation.x, 1e-5f);
    EXPECT_NEAR(4.0f, pose[0].m_World.m_Translation.y, 1e-5f);
}

TEST_F(PoseFixture, SkinningMatricesNeedACacheEntry)
{
    qeRigYDF::RigAnimation& anim = m_Data.AddAnimation("anim", 1.0f, 1.0f);
    m_Data.SetTracks(anim, {m_Data.Track("root", {0, 2, 0, 0, 4, 0})});
    m_Data.Finish();
    HRigInstance instance = Play("anim");

    ResetBindPoseCache(m_Context);
    Update(m_Context, 0.5f);
    EXPECT_FALSE(IsPoseMatricesUpdated(instance));
    EXPECT_EQ(nullptr, CacheOf(instance));

    Frame(instance, 0.0f);
    EXPECT_TRUE(IsPoseMatricesUpdated(instance));
    const qeVMath::Matrix4* cache = CacheOf(instance);
    ASSERT_NE(nullptr, cache);
    // Root and child moved up by 3; the inverse bind pose takes the bind
    // position away, leaving the movement.
    const qeVMath::Matrix4 moved = qeVMath::MakeTranslation(qeVMath::Vector3(0, 3, 0));
    ExpectMatrixNear(moved, cache[0]);
    ExpectMatrixNear(moved, cache[1]);

    // An entry acquired after this frame's cache was sized gets nothing.
    ResetBindPoseCache(m_Context);
    Update(m_Context, 0.0f);
    AcquireBindPoseCacheEntry(m_Context, instance);
    Update(m_Context, 0.0f);   // sizes the cache: now it fits
    EXPECT_TRUE(IsPoseMatricesUpdated(instance));
}

TEST_F(PoseFixture, ACompletedAnimationKeepsWritingItsLastMatrices)
{
    qeRigYDF::RigAnimation& anim = m_Data.AddAnimation("anim", 1.0f, 1.0f);
    m_Data.SetTracks(anim, {m_Data.Track("root", {0, 0, 0, 0, 5, 0})});
    m_Data.Finish();
    HRigInstance instance = Play("anim", PLAYBACK_ONCE_FORWARD);
    Frame(instance, 2.0f);
    EXPECT_FALSE(IsPlaying(instance));
    EXPECT_TRUE(IsPoseMatricesUpdated(instance));   // the completing step sampled
    for (int frame = 0; frame < 2; ++frame)
    {
        SCOPED_TRACE(frame);
        Frame(instance, 0.1f);
        EXPECT_FALSE(IsPoseMatricesUpdated(instance));
        const qeVMath::Matrix4* cache = CacheOf(instance);
        ASSERT_NE(nullptr, cache);
        ExpectMatrixNear(qeVMath::MakeTranslation(qeVMath::Vector3(0, 5, 0)), cache[1]);
    }
    // Disabled, the pose stays as last sampled too.
    SetEnabled(instance, false);
    PlayAnimation(instance, qeHashString64("anim"), PLAYBACK_LOOP_FORWARD, 0.0f, 0.0f, 1.0f);
    Frame(instance, 0.1f);
    EXPECT_NEAR(5.0f, GetPose(instance)[0].m_Local.m_Translation.y, 1e-5f);
}

TEST_F(PoseFixture, MorphWeightsFollowTheirTracks)
{
    m_Data.AddModel("face", 2);
    m_Data.AddModel("eyes", 3);
    qeRigYDF::RigAnimation& anim = m_Data.AddAnimation("anim", 1.0f, 1.0f);
    m_Data.SetMorphTracks(anim, {
        m_Data.MorphTrack("face", 2, {0, 0, 1, 2}),
        m_Data.MorphTrack("body", 2, {5, 5, 5, 5}),        // "body" has no morph targets
        m_Data.MorphTrack("eyes", 2, {5, 5, 5, 5}),        // count differs from the model's
        m_Data.MorphTrack("eyes", 3, {}),                  // less than one frame
        m_Data.MorphTrack("eyes", 0, {}),
    });
    m_Data.Finish();
    HRigInstance instance = Play("anim", PLAYBACK_ONCE_FORWARD);
    SetCursor(instance, 0.5f, false);
    Update(m_Context, 0.0f);

    uint32_t count = 0;
    const float* face = GetMorphWeights(instance, qeHashString64("face"), &count);
    ASSERT_EQ(2u, count);
    EXPECT_NEAR(0.5f, face[0], 1e-5f);
    EXPECT_NEAR(1.0f, face[1], 1e-5f);
    const float* eyes = GetMorphWeights(instance, qeHashString64("eyes"), &count);
    ASSERT_EQ(3u, count);
    EXPECT_EQ(0.0f, eyes[0] + eyes[1] + eyes[2]);

    // At the end the last frame holds (there is no frame after it).
    SetCursor(instance, 1.0f, false);
    Update(m_Context, 0.0f);
    EXPECT_NEAR(2.0f, face[1], 1e-5f);

    // Weights set between steps last until the next step; a stopped
    // instance's step clears them.
    const float set[] = {0.7f, 0.7f};
    SetMorphWeights(instance, qeHashString64("face"), set, 2);
    CancelAnimation(instance);
    EXPECT_FLOAT_EQ(0.7f, face[0]);
    Update(m_Context, 0.1f);
    EXPECT_EQ(0.0f, face[0]);
    EXPECT_EQ(0.0f, face[1]);
}

TEST_F(PoseFixture, IKTargetsAreStoredByConstraintId)
{
    m_Data.AddIK("arm");
    m_Data.AddIK("leg");
    m_Data.Finish();
    HRigInstance instance = Create(m_Data.Params());
    IKTarget* leg = GetIKTarget(instance, qeHashString64("leg"));
    ASSERT_EQ(&instance->m_IKTargets[1], leg);
    EXPECT_EQ(0.0f, leg->m_Mix);
    EXPECT_EQ(nullptr, leg->m_Callback);
    leg->m_Mix = 0.5f;
    leg->m_Position = qeVMath::Vector3(1, 2, 3);
    leg->m_UserData1 = leg;

    // Nothing applies the target to the pose.
    Update(m_Context, 0.1f);
    EXPECT_FLOAT_EQ(1.0f, GetPose(instance)[1].m_World.m_Translation.x);

    EXPECT_TRUE(ResetIKTarget(instance, qeHashString64("leg")));
    EXPECT_EQ(0.0f, leg->m_Mix);
    EXPECT_EQ(nullptr, leg->m_UserData1);

    qeTest::LogCapture log;
    uint64_t tail = qeHashString64("tail");
    EXPECT_EQ(nullptr, GetIKTarget(instance, tail));
    EXPECT_TRUE(log.Contains("ERROR:RIG: Could not find IK constraint (" + std::to_string(tail) + ")"));
    EXPECT_FALSE(ResetIKTarget(instance, tail));
    EXPECT_EQ(nullptr, GetIKTarget(0, tail));
}

TEST_F(PoseFixture, ARotationTrackTurnsTheChildAboutItsParent)
{
    const float s = sqrtf(0.5f);
    qeRigYDF::RigAnimation& anim = m_Data.AddAnimation("turn", 1.0f, 1.0f);
    m_Data.SetTracks(anim, {m_Data.Track("root", {}, {0, 0, 0, 1, 0, 0, s, s, 0, 0, s, s})});
    m_Data.Finish();
    HRigInstance instance = Play("turn", PLAYBACK_ONCE_FORWARD);
    const struct
    {
        float m_T;
        float m_X, m_Y;   // the child's model-space position
    } cases[] = {{0.0f, 1.0f, 0.0f}, {0.5f, s, s}, {1.0f, 0.0f, 1.0f}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_T);
        SetCursor(instance, c.m_T, false);
        Update(m_Context, 0.0f);
        EXPECT_NEAR(c.m_X, GetPose(instance)[1].m_World.m_Translation.x, 1e-5f);
        EXPECT_NEAR(c.m_Y, GetPose(instance)[1].m_World.m_Translation.y, 1e-5f);
    }
}
