// One rig update of M instances (100 and 1,000) of a 32-bone chain playing
// a looping 30 Hz animation with translation, rotation and scale tracks on
// every bone, each instance holding a bind pose cache entry, steps of 1/60 s.
// Compared with a plain loop over the same key arrays that advances a
// cursor, samples (lerp and the same slerp), composes each bone with its
// parent and writes the skinning matrices into one array.
#include <benchmark/benchmark.h>

#include <math.h>

#include <vector>

#include <qesdk/rig/rig.h>
#include <qesdk/ylib/hash.h>

#include <rig_ydf.h>

namespace
{
    const uint32_t BONES = 32;
    const float    RATE = 30.0f;
    const float    DURATION = 1.0f;
    // With 1 s at 30 Hz the last index is 31, hence 32 keys. The value doesn't follow DURATION or
    // RATE by itself, and the plain loop reads key k + 1 without a bounds check, so change the
    // three together.
    const uint32_t KEYS = 32;   // keys 0 .. floor(DURATION * RATE) + 1
    const float    DT = 1.0f / 60.0f;

    qeVmathYDF::Transform Identity()
    {
        // Zeroing alone would leave a zero quaternion and zero scale, which collapses whatever it
        // is applied to, so W and the scales are set to 1.
        qeVmathYDF::Transform t = {};
        t.m_Rotation.m_W = 1.0f;
        t.m_Scale.m_X = t.m_Scale.m_Y = t.m_Scale.m_Z = 1.0f;
        return t;
    }

    // The skeleton and animation, owned here; the messages point into it.
    struct RigData
    {
        // The messages below hold raw pointers into these vectors and to sibling members, so a
        // copy of this struct would still point into its source, and growing a vector later would
        // leave them dangling.
        std::vector<qeRigYDF::Bone>           m_Bones;
        std::vector<std::vector<float>>       m_Positions, m_Rotations, m_Scales;
        std::vector<qeRigYDF::AnimationTrack> m_Tracks;
        qeRigYDF::RigAnimation                m_Animation = {};
        qeRigYDF::Skeleton                    m_Skeleton = {};
        qeRigYDF::AnimationSet                m_AnimationSet = {};
        qeRigYDF::Model                       m_Model = {};
        qeRigYDF::MeshSet                     m_MeshSet = {};
        qeHashTable<uint64_t, uint32_t>       m_BoneIndices;
        qeArray<qeRig::BindPoseEntry>         m_BindPose;

        RigData()
        {
            m_Bones.resize(BONES);
            m_Positions.resize(BONES);
            m_Rotations.resize(BONES);
            m_Scales.resize(BONES);
            m_Tracks.resize(BONES);
            m_BoneIndices.SetCapacity(BONES * 2 / 3, BONES);
            for (uint32_t i = 0; i < BONES; ++i)
            {
                qeRigYDF::Bone& bone = m_Bones[i];
                bone = qeRigYDF::Bone();
                bone.m_Parent = i == 0 ? 0xFFFFFFFFu : i - 1;
                // Ids differ from indices on purpose of lookup: tracks name a bone by id, and
                // m_BoneIndices turns 1003 back into index 3.
                bone.m_Id = 1000 + i;
                bone.m_Name = "bone";
                bone.m_Local = Identity();
                // Each bone sits one unit along its parent's x, so the offsets add up: bone 5 has
                // world x 5 and inverse bind x -5, which cancel in the bind pose.
                bone.m_Local.m_Translation.m_X = i == 0 ? 0.0f : 1.0f;
                bone.m_World = Identity();
                bone.m_World.m_Translation.m_X = (float)i;
                bone.m_InverseBindPose = Identity();
                bone.m_InverseBindPose.m_Translation.m_X = -(float)i;
                m_BoneIndices.Put(bone.m_Id, i);
                for (uint32_t k = 0; k < KEYS; ++k)
                {
                    // Half the rotation angle about z, as the quaternion (0, 0, sin a, cos a)
                    // turns by 2a. Key 10 of bone 5 gives a = 0.55, a turn of 1.1 rad.
                    float a = 0.05f * (float)k + 0.01f * (float)i;
                    m_Positions[i].insert(m_Positions[i].end(), {i == 0 ? 0.0f : 1.0f, 0.02f * (float)k, 0.0f});
                    m_Rotations[i].insert(m_Rotations[i].end(), {0.0f, 0.0f, sinf(a), cosf(a)});
                    m_Scales[i].insert(m_Scales[i].end(), {1.0f, 1.0f + 0.01f * (float)k, 1.0f});
                }
                qeRigYDF::AnimationTrack& track = m_Tracks[i];
                track.m_BoneId = bone.m_Id;
                // Pointers are taken only after the key loop, since insert may reallocate. The
                // counts are floats, not keys: 96 for positions and scales, 128 for rotations.
                track.m_Positions = {m_Positions[i].data(), (uint32_t)m_Positions[i].size()};
                track.m_Rotations = {m_Rotations[i].data(), (uint32_t)m_Rotations[i].size()};
                track.m_Scale = {m_Scales[i].data(), (uint32_t)m_Scales[i].size()};
            }
            m_Skeleton.m_Bones = {m_Bones.data(), BONES};
            // Must be the same hash that RigUpdate passes as m_DefaultAnimation.
            m_Animation.m_Id = qeHashString64("run");
            m_Animation.m_Duration = DURATION;
            m_Animation.m_SampleRate = RATE;
            m_Animation.m_Tracks = {m_Tracks.data(), BONES};
            m_AnimationSet.m_Animations = {&m_Animation, 1};
            m_Model.m_Id = 1;
            m_Model.m_Local = Identity();
            m_MeshSet.m_Models = {&m_Model, 1};
            // Needs m_Skeleton.m_Bones filled in, so it comes last. PlainUpdate reads its inverse
            // bind matrices from the result too.
            qeRig::BuildBindPose(&m_Skeleton, &m_BindPose);
        }
    };

    void RigUpdate(benchmark::State& state)
    {
        uint32_t count = (uint32_t)state.range(0);
        RigData data;
        qeRig::HRigContext context = 0;
        qeRig::NewContextParams context_params = {count};
        qeRig::NewContext(context_params, &context);
        std::vector<qeRig::HRigInstance> instances(count);
        for (uint32_t i = 0; i < count; ++i)
        {
            qeRig::InstanceCreateParams params = {};
            params.m_DefaultAnimation = qeHashString64("run");
            // All instances share the one RigData, which is declared before the context and so
            // outlives it.
            params.m_BindPose = &data.m_BindPose;
            params.m_BoneIndices = &data.m_BoneIndices;
            params.m_Skeleton = &data.m_Skeleton;
            params.m_MeshSet = &data.m_MeshSet;
            params.m_AnimationSet = &data.m_AnimationSet;
            qeRig::InstanceCreate(context, params, &instances[i]);
            // Spreads the start points over the animation, so instances sample different keys: of
            // 100, instance 25 starts at 0.25. PlainUpdate uses the same spread.
            qeRig::SetCursor(instances[i], (float)i / (float)count, true);
        }
        for (auto _ : state)
        {
            // Resetting and acquiring are inside the timed loop, so their cost is part of the
            // result.
            qeRig::ResetBindPoseCache(context);
            for (uint32_t i = 0; i < count; ++i)
                qeRig::AcquireBindPoseCacheEntry(context, instances[i]);
            qeRig::Update(context, DT);
            const qeVMath::Matrix4* matrices = 0;
            uint32_t matrix_count = 0;
            qeRig::GetBindPoseCacheMatrices(context, &matrices, &matrix_count);
            benchmark::DoNotOptimize(matrices);
        }
        // Instances go before the context that they were created in.
        for (qeRig::HRigInstance instance : instances)
            qeRig::InstanceDestroy(context, instance);
        qeRig::DeleteContext(context);
        // An item is one instance update, not one bone, in both benchmarks.
        state.SetItemsProcessed(state.iterations() * count);
    }

    // The reference: the same work written straight over the key arrays.
    struct PlainInstance
    {
        // In seconds, kept in [0, DURATION) by the fmodf in PlainUpdate.
        float m_Cursor;
    };

    struct PlainBone
    {
        qeVMath::Quat    m_Rotation;
        qeVMath::Vector3 m_Translation;
        qeVMath::Vector3 m_Scale;
    };

    inline qeVMath::Vector3 LerpKeys(const float* keys, uint32_t k, float u)
    {
        // Three floats per key: k = 4 blends floats 12..14 with 15..17, so key k + 1 must exist.
        const float* a = keys + k * 3;
        const float* b = a + 3;
        return qeVMath::Vector3(a[0] + (b[0] - a[0]) * u, a[1] + (b[1] - a[1]) * u, a[2] + (b[2] - a[2]) * u);
    }

    void PlainUpdate(benchmark::State& state)
    {
        uint32_t count = (uint32_t)state.range(0);
        RigData data;
        std::vector<PlainInstance> instances(count);
        for (uint32_t i = 0; i < count; ++i)
            instances[i].m_Cursor = DURATION * (float)i / (float)count;
        std::vector<qeVMath::Matrix4> matrices((size_t)count * BONES);
        // Scratch shared by all instances; the bone loop writes world[b - 1] before bone b reads
        // it.
        PlainBone world[BONES];
        for (auto _ : state)
        {
            for (uint32_t n = 0; n < count; ++n)
            {
                // Wraps and keeps the overshoot: 0.99 becomes about 0.0067, not 0.
                float cursor = fmodf(instances[n].m_Cursor + DT, DURATION);
                instances[n].m_Cursor = cursor;
                float s = cursor * RATE;
                // Splits the position into key and fraction: cursor 0.51667 gives s = 15.5, so k =
                // 15 and u = 0.5.
                uint32_t k = (uint32_t)s;
                float u = s - (float)k;
                qeVMath::Matrix4* out = &matrices[(size_t)n * BONES];
                for (uint32_t b = 0; b < BONES; ++b)
                {
                    PlainBone local;
                    local.m_Translation = LerpKeys(data.m_Positions[b].data(), k, u);
                    // Four floats per key, so k = 15 reads floats 60..67, two neighbouring
                    // quaternions.
                    const float* r = data.m_Rotations[b].data() + k * 4;
                    local.m_Rotation = qeVMath::Slerp(u, qeVMath::Quat(r[0], r[1], r[2], r[3]), qeVMath::Quat(r[4], r[5], r[6], r[7]));
                    local.m_Scale = LerpKeys(data.m_Scales[b].data(), k, u);
                    if (b == 0)
                    {
                        world[b] = local;
                    }
                    else
                    {
                        // Takes b - 1 as the parent instead of reading m_Parent, so this holds
                        // only while RigData builds a plain chain.
                        const PlainBone& parent = world[b - 1];
                        world[b].m_Rotation = parent.m_Rotation * local.m_Rotation;
                        // The offset is scaled, then rotated, then moved by the parent; another
                        // order would give a different position.
                        world[b].m_Translation = parent.m_Translation + qeVMath::RotateVectorByQuat(
                                                     parent.m_Rotation, qeVMath::MulPerElem(parent.m_Scale, local.m_Translation));
                        // Scales multiply per axis down the chain: at key 10 the local y scale is
                        // 1.1, so bone 2 reaches 1.331.
                        world[b].m_Scale = qeVMath::MulPerElem(parent.m_Scale, local.m_Scale);
                    }
                    // The inverse bind matrix is on the right so that it applies first, taking a
                    // vertex into the bone's space before the posed transform moves it.
                    out[b] = qeVMath::MakeMatrix4FromTransform(
                                 qeVMath::Transform(world[b].m_Translation, world[b].m_Rotation, world[b].m_Scale)) *
                             data.m_BindPose[b].m_InverseBindMatrix;
                }
            }
            benchmark::DoNotOptimize(matrices.data());
        }
        state.SetItemsProcessed(state.iterations() * count);
    }
}

// The argument arrives as state.range(0). Keep both lists equal, or the results no longer pair up.
BENCHMARK(RigUpdate)->Arg(100)->Arg(1000);
BENCHMARK(PlainUpdate)->Arg(100)->Arg(1000);
