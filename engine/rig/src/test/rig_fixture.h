/*
 * Builds small rig assets in memory and runs tests against a context that is torn down after each
 * one. RigData copies what it is given into its own containers and links the records through
 * pointer-and-count views. Finish has to run once the bones, models and animations are in place,
 * since it makes the last views, the bone table and the bind pose that Params then refers to. The
 * fixture opens a context in SetUp, remembers the instances made through Create and destroys them
 * before the context. Instances are handed pointers into a RigData, so that object must stay where
 * it is while they live.
 */
#pragma once
// Rig data built in code for the rig tests: a two-bone skeleton ("root" at
// the origin, "child" one unit along x), a mesh set of named models and an
// animation set whose animations the tests fill in. The records point into
// storage the fixture keeps, so build everything before creating instances.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include <rig_ydf.h>

#include <qesdk/rig/rig.h>
#include <qesdk/ylib/hash.h>

namespace qeRigTest
{
    // A zeroed transform would have a zero-length rotation and would scale everything to nothing,
    // so W and the three scales are set to 1. The result is a pure translation.
    inline qeVmathYDF::Transform MakeTransform(float tx, float ty, float tz)
    {
        qeVmathYDF::Transform t = {};
        t.m_Rotation.m_W = 1.0f;
        t.m_Translation.m_X = tx;
        t.m_Translation.m_Y = ty;
        t.m_Translation.m_Z = tz;
        t.m_Scale.m_X = t.m_Scale.m_Y = t.m_Scale.m_Z = 1.0f;
        return t;
    }

    // Borrows the vector's buffer without copying. The view goes stale as soon as the vector grows
    // past its capacity or is destroyed, so take it after the last push_back. An empty vector
    // gives a null pointer and count 0.
    template <typename T>
    qeYDF::Repeated<T> MakeRepeated(std::vector<T>& storage)
    {
        qeYDF::Repeated<T> r;
        r.m_Elements = storage.empty() ? 0 : storage.data();
        r.m_Count = (uint32_t)storage.size();
        return r;
    }

    struct RigData
    {
        std::vector<qeRigYDF::Bone>  m_Bones;
        std::vector<qeRigYDF::Ik>    m_Iks;
        qeRigYDF::Skeleton           m_Skeleton = {};
        // Maps a bone's hashed name to its index in m_Bones. Finish fills it.
        qeHashTable<uint64_t, uint32_t> m_BoneIndices;
        qeArray<qeRig::BindPoseEntry>   m_BindPose;

        std::vector<qeRigYDF::Model>          m_Models;
        // The outer containers here and below are deques because adding at the end leaves earlier
        // elements in place. An inner vector is not changed after it is stored, so views taken
        // from back() stay valid.
        std::deque<std::vector<qeRigYDF::Mesh>> m_Meshes;
        qeRigYDF::MeshSet                     m_MeshSet = {};

        // A plain vector, because the animation set needs its records in one contiguous array.
        // This is why growth has to be ruled out while tests hold references.
        std::vector<qeRigYDF::RigAnimation>             m_Animations;
        std::deque<std::vector<float>>                  m_Floats;
        std::deque<std::vector<qeRigYDF::AnimationTrack>> m_Tracks;
        std::deque<std::vector<qeRigYDF::EventKey>>     m_Keys;
        std::deque<std::vector<qeRigYDF::EventTrack>>   m_EventTracks;
        std::deque<std::vector<qeRigYDF::MorphWeightTrack>> m_MorphTracks;
        qeRigYDF::AnimationSet                          m_AnimationSet = {};

        RigData()
        {
            // The root must come first: the child names its parent by index 0. With the root at
            // the origin, the child's local and world transforms are the same.
            AddBone("root", 0xFFFFFFFFu, MakeTransform(0, 0, 0), MakeTransform(0, 0, 0));
            AddBone("child", 0, MakeTransform(1, 0, 0), MakeTransform(1, 0, 0));
            // Takes index 0 in m_Models, so the first model a test adds is m_Models[1].
            AddModel("body", 0);
            // Room for 16 animations; a seventeenth would move the vector and leave earlier
            // references dangling.
            m_Animations.reserve(16);   // AddAnimation hands out references
        }

        // Neither transform is derived from the other, so the caller must pass a world transform
        // that agrees with the parent's world and the local one.
        void AddBone(const char* name, uint32_t parent, const qeVmathYDF::Transform& local, const qeVmathYDF::Transform& world)
        {
            qeRigYDF::Bone bone = {};
            bone.m_Parent = parent;
            bone.m_Id = qeHashString64(name);
            bone.m_Name = name;
            bone.m_Local = local;
            bone.m_World = world;
            // Negating the translation inverts the world transform only while it has no rotation
            // and unit scale. For the child, 1 along x becomes -1, and the two cancel to 0.
            bone.m_InverseBindPose = MakeTransform(-world.m_Translation.m_X, -world.m_Translation.m_Y, -world.m_Translation.m_Z);
            bone.m_Length = 1.0f;
            m_Bones.push_back(bone);
        }

        void AddIK(const char* name)
        {
            qeRigYDF::Ik ik = {};
            ik.m_Id = qeHashString64(name);
            ik.m_Mix = 1.0f;
            ik.m_Positive = true;
            m_Iks.push_back(ik);
        }

        // A model with one mesh of `morph_targets` morph targets (none for 0).
        void AddModel(const char* name, uint32_t morph_targets)
        {
            qeRigYDF::Mesh mesh = {};
            mesh.m_MorphTargetCount = morph_targets;
            m_Meshes.push_back(std::vector<qeRigYDF::Mesh>(1, mesh));
            qeRigYDF::Model model = {};
            model.m_Local = MakeTransform(0, 0, 0);
            model.m_Id = qeHashString64(name);
            // The view must refer to the copy stored in m_Meshes, since the local mesh is gone on
            // return.
            model.m_Meshes = MakeRepeated(m_Meshes.back());
            model.m_MeshIndex = 0xFFFFFFFFu;
            m_Models.push_back(model);
        }

        // Copies the values first, so callers may pass temporary lists and still keep the returned
        // view.
        qeYDF::Repeated<float> Floats(const std::vector<float>& values)
        {
            m_Floats.push_back(values);
            return MakeRepeated(m_Floats.back());
        }

        // An empty animation; fill its tracks with the functions below.
        qeRigYDF::RigAnimation& AddAnimation(const char* name, float duration, float sample_rate)
        {
            qeRigYDF::RigAnimation animation = {};
            animation.m_Id = qeHashString64(name);
            animation.m_Duration = duration;
            animation.m_SampleRate = sample_rate;
            m_Animations.push_back(animation);
            return m_Animations.back();
        }

        // Calling this again points the animation at the new list. The old list stays in m_Tracks
        // until the RigData is destroyed.
        void SetTracks(qeRigYDF::RigAnimation& animation, const std::vector<qeRigYDF::AnimationTrack>& tracks)
        {
            m_Tracks.push_back(tracks);
            animation.m_Tracks = MakeRepeated(m_Tracks.back());
        }

        // Positions are a flat list of three floats per sample, so {0, 5, 0, 0, 6, 0} is two
        // samples. Channels left out become empty views with count 0.
        qeRigYDF::AnimationTrack Track(const char* bone, const std::vector<float>& positions, const std::vector<float>& rotations = {},
                                       const std::vector<float>& scale = {})
        {
            qeRigYDF::AnimationTrack track = {};
            track.m_BoneId = qeHashString64(bone);
            track.m_Positions = Floats(positions);
            track.m_Rotations = Floats(rotations);
            track.m_Scale = Floats(scale);
            return track;
        }

        // One event track "event" with keys at `times` (integer = key index).
        void SetEvents(qeRigYDF::RigAnimation& animation, const std::vector<float>& times)
        {
            // Keys keep the order of `times`; nothing here sorts them.
            std::vector<qeRigYDF::EventKey> keys;
            for (size_t i = 0; i < times.size(); ++i)
            {
                qeRigYDF::EventKey key = {};
                key.m_T = times[i];
                key.m_Integer = (int32_t)i;
                keys.push_back(key);
            }
            m_Keys.push_back(keys);
            qeRigYDF::EventTrack track = {};
            track.m_EventId = qeHashString64("event");
            track.m_Keys = MakeRepeated(m_Keys.back());
            m_EventTracks.push_back(std::vector<qeRigYDF::EventTrack>(1, track));
            animation.m_EventTracks = MakeRepeated(m_EventTracks.back());
        }

        void SetMorphTracks(qeRigYDF::RigAnimation& animation, const std::vector<qeRigYDF::MorphWeightTrack>& tracks)
        {
            m_MorphTracks.push_back(tracks);
            animation.m_MorphWeightTracks = MakeRepeated(m_MorphTracks.back());
        }

        // The count is stored as given and is not compared with the length of `weights`.
        qeRigYDF::MorphWeightTrack MorphTrack(const char* model, uint32_t count, const std::vector<float>& weights)
        {
            qeRigYDF::MorphWeightTrack track = {};
            track.m_ModelId = qeHashString64(model);
            track.m_MorphCount = count;
            track.m_Weights = Floats(weights);
            return track;
        }

        // Points the messages at their storage; call after the last Add.
        void Finish()
        {
            // These views are taken only now because each AddBone, AddIK or AddModel may have
            // moved its vector.
            m_Skeleton.m_Bones = MakeRepeated(m_Bones);
            m_Skeleton.m_Iks = MakeRepeated(m_Iks);
            uint32_t n = (uint32_t)m_Bones.size();
            // Two bones give 2 * 2 / 3 = 1 for the first argument. One bone would give 0, so the
            // fallback keeps it at 1 or more. The second argument leaves room for every bone.
            m_BoneIndices.SetCapacity(n * 2 / 3 > 0 ? n * 2 / 3 : 1, n);
            for (uint32_t i = 0; i < n; ++i)
                m_BoneIndices.Put(m_Bones[i].m_Id, i);
            // Reads the skeleton through its bone view, so that view has to be set first.
            qeRig::BuildBindPose(&m_Skeleton, &m_BindPose);
            m_MeshSet.m_Models = MakeRepeated(m_Models);
            m_AnimationSet.m_Animations = MakeRepeated(m_Animations);
        }

        // Returns a fresh set of parameters each time, so a test can change fields for one
        // instance without affecting the next. The pointers all lead into this object.
        qeRig::InstanceCreateParams Params()
        {
            qeRig::InstanceCreateParams params = {};
            params.m_DefaultAnimation = qeHashString64("");
            params.m_BindPose = &m_BindPose;
            params.m_BoneIndices = &m_BoneIndices;
            params.m_Skeleton = &m_Skeleton;
            params.m_MeshSet = &m_MeshSet;
            params.m_AnimationSet = &m_AnimationSet;
            return params;
        }
    };

    // A context that destroys what the test created.
    struct RigContextFixture : public ::testing::Test
    {
        qeRig::HRigContext              m_Context = 0;
        // Instances made by Create and not yet destroyed; these are what DestroyAll cleans up.
        std::vector<qeRig::HRigInstance> m_Instances;
        RigData                         m_Data;

        void SetUp() override { NewContext(16); }

        // Replaces the current context, so a test can swap the one from SetUp for another
        // capacity. On the first call there is no context yet and DestroyAll gets a null one,
        // which DeleteContext accepts.
        void NewContext(uint32_t capacity)
        {
            DestroyAll();
            qeRig::NewContextParams params = {capacity};
            ASSERT_EQ(qeRig::RESULT_OK, qeRig::NewContext(params, &m_Context));
        }

        // Expects success, so tests of a refused creation call InstanceCreate themselves. It uses
        // EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
        qeRig::HRigInstance Create(const qeRig::InstanceCreateParams& params)
        {
            qeRig::HRigInstance instance = 0;
            EXPECT_EQ(qeRig::RESULT_OK, qeRig::InstanceCreate(m_Context, params, &instance));
            if (instance)
                m_Instances.push_back(instance);
            return instance;
        }

        // The handle leaves the list here, otherwise TearDown would destroy the same instance a
        // second time.
        void Destroy(qeRig::HRigInstance instance)
        {
            for (size_t i = 0; i < m_Instances.size(); ++i)
                if (m_Instances[i] == instance)
                    m_Instances.erase(m_Instances.begin() + (long)i);
            EXPECT_EQ(qeRig::RESULT_OK, qeRig::InstanceDestroy(m_Context, instance));
        }

        void DestroyAll()
        {
            // Instances go first because destroying one needs the live context.
            for (qeRig::HRigInstance instance : m_Instances)
                qeRig::InstanceDestroy(m_Context, instance);
            m_Instances.clear();
            qeRig::DeleteContext(m_Context);
            // Cleared so that a following DestroyAll does not delete the same context again.
            m_Context = 0;
        }

        void TearDown() override { DestroyAll(); }
    };
}
