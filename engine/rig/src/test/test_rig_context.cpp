// The rig context: the instance pool, the update loop and its pose
// callbacks, model selection, morph weight access and the bind pose cache.
#include <gtest/gtest.h>

#include <qesdk/rig/rig.h>
#include <qetest/log_capture.h>

#include "rig/rig_private.h"
#include "rig_fixture.h"

using namespace qeRig;
using qeRigTest::RigContextFixture;

namespace
{
    // The first user pointer is an int counter owned by the test, which must outlive the updates
    // that call this.
    void CountPoseCallback(void* user_data1, void*)
    {
        ++*(int*)user_data1;
    }
}

// Two creations fill the pool of 2, so the third must fail, leave the handle null and log the
// capacity. After one instance goes, its index is handed out again.
TEST_F(RigContextFixture, FullPoolRefusesCreationUntilAnInstanceGoes)
{
    NewContext(2);
    m_Data.Finish();
    HRigInstance first = Create(m_Data.Params());
    Create(m_Data.Params());

    qeTest::LogCapture log;
    HRigInstance third = 0;
    // Called directly because the fixture's Create would record the refusal as a failure.
    EXPECT_EQ(RESULT_ERROR_BUFFER_FULL, InstanceCreate(m_Context, m_Data.Params(), &third));
    EXPECT_EQ(0, third);
    EXPECT_TRUE(log.Contains("ERROR:RIG: Rig instance could not be created since the buffer is full (2)."));

    // Read before Destroy, since the instance must not be touched afterwards.
    uint32_t freed_entry = first->m_Index;
    Destroy(first);
    HRigInstance again = Create(m_Data.Params());
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(freed_entry, again->m_Index);
}

// Each instance counts into its own slot, so a skipped survivor shows as 0 and a double visit as
// 2, which one shared counter could hide.
TEST_F(RigContextFixture, UpdateVisitsEverySurvivorOnceAfterADestroy)
{
    m_Data.Finish();
    int calls[3] = {0, 0, 0};
    HRigInstance instances[3];
    for (int i = 0; i < 3; ++i)
    {
        InstanceCreateParams params = m_Data.Params();
        params.m_PoseCallback = CountPoseCallback;
        params.m_PoseCallbackUserData1 = &calls[i];
        instances[i] = Create(params);
    }
    Destroy(instances[0]);
    // The pool keeps its live objects packed: the last one moves into the hole, so {0, 1, 2}
    // becomes {2, 1}. An update that walked the old order would miss an instance or visit one
    // twice.
    EXPECT_EQ(instances[2], m_Context->m_Instances.GetRawObjects()[0]);

    EXPECT_EQ(RESULT_UPDATED_POSE, Update(m_Context, 0.016f));
    EXPECT_EQ(0, calls[0]);
    EXPECT_EQ(1, calls[1]);
    EXPECT_EQ(1, calls[2]);
}

// Instances pile up in the one context, so each later Update also covers the earlier ones. The
// result changes to RESULT_UPDATED_POSE only when an instance with both bones and a callback joins
// them.
TEST_F(RigContextFixture, UpdateReportsAPoseOnlyWhenACallbackRan)
{
    m_Data.Finish();
    int calls = 0;
    HRigInstance silent = Create(m_Data.Params());
    EXPECT_EQ(RESULT_OK, Update(m_Context, 0.016f));

    // A callback on an instance without bones has no pose to report.
    InstanceCreateParams boneless = m_Data.Params();
    // Creation without a skeleton still succeeds; Create checks that.
    boneless.m_Skeleton = 0;
    boneless.m_PoseCallback = CountPoseCallback;
    boneless.m_PoseCallbackUserData1 = &calls;
    Create(boneless);
    EXPECT_EQ(RESULT_OK, Update(m_Context, 0.016f));
    EXPECT_EQ(0, calls);

    InstanceCreateParams with_callback = m_Data.Params();
    with_callback.m_PoseCallback = CountPoseCallback;
    with_callback.m_PoseCallbackUserData1 = &calls;
    Create(with_callback);
    EXPECT_EQ(RESULT_UPDATED_POSE, Update(m_Context, 0.016f));
    // The boneless instance shares this counter, so exactly 1 also shows that its callback was
    // still not run.
    EXPECT_EQ(1, calls);
    (void)silent;
}

// Covers three defaults: one that starts nothing, one that names an animation in the set and one
// that is not found. The last still yields an instance, only an idle one.
TEST_F(RigContextFixture, DefaultAnimationOfTheEmptyNamePlaysNothing)
{
    m_Data.AddAnimation("walk", 1.0f, 30.0f);
    m_Data.Finish();
    HRigInstance idle = Create(m_Data.Params());
    EXPECT_FALSE(IsPlaying(idle));
    EXPECT_FALSE(GetCurrentPlayer(idle)->m_Playing);
    EXPECT_EQ(0u, GetAnimation(idle));

    InstanceCreateParams params = m_Data.Params();
    params.m_DefaultAnimation = qeHashString64("walk");
    HRigInstance walking = Create(params);
    EXPECT_TRUE(IsPlaying(walking));
    EXPECT_EQ(qeHashString64("walk"), GetAnimation(walking));

    params.m_DefaultAnimation = qeHashString64("missing");
    EXPECT_FALSE(IsPlaying(Create(params)));
}

// At one sample per second the track puts the root at y = 5 at time 0 and y = 6 at time 1. Reading
// 5 straight after creation shows that the first sample was applied without an update.
TEST_F(RigContextFixture, ForceAnimateGivesTheFirstPoseBeforeAnyUpdate)
{
    qeRigYDF::RigAnimation& walk = m_Data.AddAnimation("walk", 1.0f, 1.0f);
    m_Data.SetTracks(walk, {m_Data.Track("root", {0, 5, 0, 0, 6, 0})});
    m_Data.Finish();
    InstanceCreateParams params = m_Data.Params();
    params.m_DefaultAnimation = qeHashString64("walk");
    params.m_ForceAnimatePose = true;
    HRigInstance instance = Create(params);

    const qeArray<BonePose>& pose = GetPose(instance);
    EXPECT_FLOAT_EQ(5.0f, pose[0].m_World.m_Translation.y);
    // The child has no track and keeps its bind offset of (1, 0, 0). Under a root at (0, 5, 0) its
    // world position becomes (1, 5, 0).
    EXPECT_FLOAT_EQ(5.0f, pose[1].m_World.m_Translation.y);   // the child follows
    EXPECT_FLOAT_EQ(1.0f, pose[1].m_World.m_Translation.x);
    // Forcing the first pose does not count as a matrix update.
    EXPECT_FALSE(IsPoseMatricesUpdated(instance));

    // Without the flag the pose stays the bind pose until the first update.
    params.m_ForceAnimatePose = false;
    EXPECT_FLOAT_EQ(0.0f, GetPose(Create(params))[0].m_World.m_Translation.y);
}

// The models are body, head and hat at indices 0 to 2. Selecting by id leaves m_Model at the match
// with a count of 1, while id 0 selects the whole set.
TEST_F(RigContextFixture, ModelSelection)
{
    m_Data.AddModel("head", 0);
    m_Data.AddModel("hat", 0);
    m_Data.Finish();
    InstanceCreateParams params = m_Data.Params();
    params.m_ModelId = qeHashString64("head");
    HRigInstance instance = Create(params);
    EXPECT_TRUE(IsValid(instance));
    EXPECT_EQ(qeHashString64("head"), GetModel(instance));
    EXPECT_EQ(&m_Data.m_Models[1], instance->m_Model);
    EXPECT_EQ(1u, instance->m_ModelCount);

    // A failed selection does not keep the old one: head is dropped and the instance has no model
    // until SetModel succeeds.
    EXPECT_EQ(RESULT_ERROR, SetModel(instance, qeHashString64("tail")));
    EXPECT_FALSE(IsValid(instance));
    EXPECT_EQ(0u, GetModel(instance));
    EXPECT_EQ(0u, instance->m_ModelCount);

    EXPECT_EQ(RESULT_OK, SetModel(instance, 0));
    EXPECT_TRUE(IsValid(instance));
    EXPECT_EQ(&m_Data.m_Models[0], instance->m_Model);
    // Body, head and hat together.
    EXPECT_EQ(3u, instance->m_ModelCount);

    // An unknown id at creation leaves the instance without a model, not failed.
    params.m_ModelId = qeHashString64("tail");
    EXPECT_FALSE(IsValid(Create(params)));
}

TEST_F(RigContextFixture, AccessorsOfNullAndBonelessInstances)
{
    // Finish leaves this field alone. The value differs from the two bones of the skeleton, so the
    // checks below can tell which of the two counts each accessor returns.
    m_Data.m_MeshSet.m_MaxBoneCount = 5;
    m_Data.Finish();
    HRigInstance instance = Create(m_Data.Params());
    EXPECT_EQ(2u, GetBoneCount(instance));
    EXPECT_EQ(5u, GetMaxBoneCount(instance));
    EXPECT_TRUE(GetEnabled(instance));
    SetEnabled(instance, false);
    EXPECT_FALSE(GetEnabled(instance));

    EXPECT_EQ(0u, GetBoneCount(0));
    EXPECT_EQ(0u, GetMaxBoneCount(0));
    EXPECT_FALSE(IsPoseMatricesUpdated(0));
    EXPECT_EQ(INVALID_CACHE_ENTRY, AcquireBindPoseCacheEntry(m_Context, 0));
    EXPECT_EQ(RESULT_ERROR, InstanceDestroy(m_Context, 0));
    // Both refused calls leave the instance alive, so TearDown can still destroy it.
    EXPECT_EQ(RESULT_ERROR, InstanceDestroy(0, instance));
    // Starts at 7 so that the 0 checked below must have been written by the call.
    uint32_t count = 7;
    EXPECT_EQ(nullptr, GetMorphWeights(0, 1, &count));
    EXPECT_EQ(0u, count);
}

// The weights of all models lie in one array, with a table entry for each model that has morph
// targets: face takes 0 to 2 and eyes 3 to 4, five in total. A write that ran past one model would
// land in the next.
TEST_F(RigContextFixture, MorphWeightsCopyAtMostTheModelsCountAndZeroTheRest)
{
    m_Data.AddModel("face", 3);
    m_Data.AddModel("eyes", 2);
    m_Data.Finish();
    HRigInstance instance = Create(m_Data.Params());
    ASSERT_EQ(2u, instance->m_MorphWeightTable.Size());   // "body" has no morph targets
    EXPECT_EQ(5u, instance->m_MorphWeights.Size());

    uint32_t count = 0;
    EXPECT_EQ(nullptr, GetMorphWeights(instance, qeHashString64("body"), &count));
    // The pointer leads into the instance's own array, so later SetMorphWeights calls show through
    // it.
    float* face = GetMorphWeights(instance, qeHashString64("face"), &count);
    ASSERT_EQ(3u, count);
    float* eyes = GetMorphWeights(instance, qeHashString64("eyes"), &count);
    ASSERT_EQ(2u, count);
    EXPECT_EQ(face + 3, eyes);

    // Five values for a model of three: 0.1, 0.2 and 0.3 are taken. An unclamped copy would put
    // 0.4 into eyes[0].
    const float many[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    SetMorphWeights(instance, qeHashString64("face"), many, 5);
    EXPECT_FLOAT_EQ(0.3f, face[2]);
    EXPECT_FLOAT_EQ(0.0f, eyes[0]);   // the next model's weights untouched

    // One value for three targets gives {0.9, 0, 0}; the earlier 0.2 and 0.3 must not linger.
    const float few[] = {0.9f};
    SetMorphWeights(instance, qeHashString64("face"), few, 1);
    EXPECT_FLOAT_EQ(0.9f, face[0]);
    EXPECT_FLOAT_EQ(0.0f, face[1]);
    EXPECT_FLOAT_EQ(0.0f, face[2]);
}

// Entries are numbered in the order instances first ask for one, and asking again returns the same
// entry. Offsets count matrices: a starts at 0 and, with its two bones, pushes b to 2.
TEST_F(RigContextFixture, BindPoseCacheEntriesLastOneFrame)
{
    m_Data.Finish();
    HRigInstance a = Create(m_Data.Params());
    HRigInstance b = Create(m_Data.Params());

    ResetBindPoseCache(m_Context);
    EXPECT_EQ(0, AcquireBindPoseCacheEntry(m_Context, a));
    EXPECT_EQ(0, AcquireBindPoseCacheEntry(m_Context, a));
    EXPECT_EQ(1, AcquireBindPoseCacheEntry(m_Context, b));
    EXPECT_EQ(4u, m_Context->m_CacheMatrixTotal);   // two bones each, a counted once
    EXPECT_EQ(0u, GetBindPoseCacheOffset(m_Context, a));
    EXPECT_EQ(2u, GetBindPoseCacheOffset(m_Context, b));

    // The entries are acquired before this call, and the matrices of both instances, 2 + 2, can be
    // read after it.
    Update(m_Context, 0.0f);
    const qeVMath::Matrix4* matrices = 0;
    uint32_t count = 0;
    GetBindPoseCacheMatrices(m_Context, &matrices, &count);
    EXPECT_EQ(4u, count);

    // After a reset an instance has no entry until it acquires one again, so an offset kept from
    // the previous frame must not be reused.
    ResetBindPoseCache(m_Context);
    EXPECT_EQ(INVALID_CACHE_ENTRY, GetBindPoseCacheOffset(m_Context, a));
    EXPECT_EQ(INVALID_CACHE_ENTRY, GetBindPoseCacheOffset(m_Context, b));
    GetBindPoseCacheMatrices(m_Context, &matrices, &count);
    EXPECT_EQ(0u, count);
}

TEST_F(RigContextFixture, DeletingAnEmptyOrNullContext)
{
    DeleteContext(0);
    // A separate context, so that the DeleteContext below does not touch the one TearDown deletes.
    HRigContext context = 0;
    NewContextParams params = {0};
    // The name is qualified because the fixture's own NewContext would otherwise be found first.
    // Capacity 0 is accepted, and such a pool is full from the start.
    ASSERT_EQ(RESULT_OK, qeRig::NewContext(params, &context));
    m_Data.Finish();
    HRigInstance instance = 0;
    EXPECT_EQ(RESULT_ERROR_BUFFER_FULL, InstanceCreate(context, m_Data.Params(), &instance));
    DeleteContext(context);
}
