// Pose evaluation: one animation step of an instance (reset, advance and
// sample both players, blend, morph weights, model-space transforms and
// skinning matrices), and the IK targets an instance carries.
//
// Track data shorter than the time a player reaches is read at its last
// key: the sample position is clamped as a float before it becomes an
// index, so no time (huge, negative or NaN) reads past a key array.
#include "rig_private.h"

#include <math.h>
#include <string.h>

#include <rig_ydf.h>

#include <qesdk/ylib/log.h>

namespace qeRig
{
    // Most morph weights one instance keeps; a mesh set asking for more is
    // refused rather than allocated.
    static const uint32_t MAX_MORPH_WEIGHTS = 1u << 20;

    // Largest sample position kept exact enough to split into key and fraction.
    static const float MAX_SAMPLE_POSITION = 16777216.0f;

    // Starts the pose at the skeleton's own local and world transforms. Parents and lengths are
    // copied in as well, so later passes can read them from the pose. Without a skeleton the pose
    // stays empty, which is not an error.
    Result CreatePose(HRigContext, HRigInstance instance)
    {
        const qeRigYDF::Skeleton* skeleton = instance->m_Skeleton;
        if (!skeleton)
            return RESULT_OK;
        uint32_t bone_count = skeleton->m_Bones.m_Count;
        instance->m_Pose.SetCapacity(bone_count);
        instance->m_Pose.SetSize(bone_count);
        for (uint32_t i = 0; i < bone_count; ++i)
        {
            const qeRigYDF::Bone& bone = skeleton->m_Bones[i];
            BonePose& pose = instance->m_Pose[i];
            pose.m_Local = ToTransform(bone.m_Local);
            pose.m_World = ToTransform(bone.m_World);
            pose.m_ParentIndex = bone.m_Parent;
            pose.m_Length = bone.m_Length;
        }
        uint32_t ik_count = skeleton->m_Iks.m_Count;
        // The targets lie in the same order as the skeleton's constraints; FindIKIndex uses one
        // index for both.
        instance->m_IKTargets.SetCapacity(ik_count);
        instance->m_IKTargets.SetSize(ik_count);
        for (uint32_t i = 0; i < ik_count; ++i)
            instance->m_IKTargets[i] = IKTarget();
        return RESULT_OK;
    }

    // Runs over the models twice: the first pass adds up the sizes, the second fills the table
    // once the storage exists. A model gets one block of weights, sized by its mesh with the most
    // targets. Models needing 3, 0 and 5 weights give two entries, starting at 0 and 3, in an
    // array of 8. No mesh set means no weights and is not an error.
    Result AllocateMorphWeights(HRigInstance instance)
    {
        const qeRigYDF::MeshSet* mesh_set = instance->m_MeshSet;
        if (!mesh_set)
            return RESULT_OK;
        // Summed in 64 bits, so that large counts cannot wrap round and slip under the limit
        // below.
        uint64_t total = 0;
        uint32_t entries = 0, largest = 0;
        for (uint32_t pass = 0; pass < 2; ++pass)
        {
            for (uint32_t i = 0; i < mesh_set->m_Models.m_Count; ++i)
            {
                const qeRigYDF::Model& model = mesh_set->m_Models[i];
                uint32_t m = 0;
                for (uint32_t j = 0; j < model.m_Meshes.m_Count; ++j)
                    if (model.m_Meshes[j].m_MorphTargetCount > m)
                        m = model.m_Meshes[j].m_MorphTargetCount;
                // A model without morph targets takes no entry, so FindMorphEntry returns null for
                // it.
                if (m == 0)
                    continue;
                if (pass == 0)
                {
                    total += m;
                    ++entries;
                    largest = m > largest ? m : largest;
                    continue;
                }
                MorphWeightEntry entry = {model.m_Id, m, (uint32_t)total};
                instance->m_MorphWeightTable.Push(entry);
                total += m;
            }
            if (pass == 0)
            {
                // Tested before anything is allocated. Below this limit the casts to 32 bits lose
                // nothing.
                if (total > MAX_MORPH_WEIGHTS)
                {
                    qeLogError("Rig instance could not be created since its mesh set has too many morph targets (%llu).",
                               (unsigned long long)total);
                    return RESULT_ERROR;
                }
                // The second pass pushes exactly this many entries, because it skips the same
                // models as the first.
                instance->m_MorphWeightTable.SetCapacity(entries);
                instance->m_MorphWeights.SetCapacity((uint32_t)total);
                instance->m_MorphWeights.SetSize((uint32_t)total);
                if (total > 0)
                    memset(instance->m_MorphWeights.Begin(), 0, total * sizeof(float));
                instance->m_MorphScratch.SetCapacity(largest);
                instance->m_MorphScratch.SetSize(largest);
                // From here on the total serves as the running start index of the next model's
                // block.
                total = 0;
            }
        }
        return RESULT_OK;
    }

    // The player's sample position (keys since time 0), never negative, NaN
    // or beyond what a key index holds.
    static float SamplePosition(const RigPlayer* player)
    {
        // Time multiplied by the sample rate: 0.5 seconds at 30 keys per second gives position 15.
        float s = GetAnimationTime(player) * player->m_Animation->m_SampleRate;
        // Written as a negated test so that NaN ends up here as well as negative values.
        if (!(s > 0.0f))
            return 0.0f;
        return s < MAX_SAMPLE_POSITION ? s : MAX_SAMPLE_POSITION;
    }

    // Keys k and k + 1 of a component of `n` keys, each held at the last key.
    static inline void ClampKeys(uint32_t k, uint32_t n, uint32_t* k0, uint32_t* k1)
    {
        *k0 = k < n - 1 ? k : n - 1;
        *k1 = k + 1 < n - 1 ? k + 1 : n - 1;
    }

    // n counts whole keys of three floats and must be at least 1, since ClampKeys subtracts 1 from
    // it unsigned. A single key is a constant and needs no position.
    static inline qeVMath::Vector3 SampleVector3(const qeYDF::Repeated<float>& keys, uint32_t n, uint32_t k, float u)
    {
        if (n == 1)
            return qeVMath::Vector3(keys[0], keys[1], keys[2]);
        uint32_t k0, k1;
        // Past the end both indices meet at the last key: with five keys, k = 7 gives 4 and 4, so
        // the value holds whatever u is.
        ClampKeys(k, n, &k0, &k1);
        const float* a = &keys.m_Elements[k0 * 3];
        const float* b = &keys.m_Elements[k1 * 3];
        return qeVMath::Vector3(a[0] + (b[0] - a[0]) * u, a[1] + (b[1] - a[1]) * u, a[2] + (b[2] - a[2]) * u);
    }

    // Blends one player's sample into the local transforms already in the pose. Bones and
    // components without keys are left alone, so they show the bind pose, or the other player's
    // result during a blend. World transforms are not touched; UpdateWorldPose has to follow.
    void ApplyAnimationTracks(HRigInstance instance, const RigPlayer* player, qeArray<BonePose>* pose, float weight)
    {
        const qeRigYDF::RigAnimation* animation = player->m_Animation;
        if (!animation || !instance->m_BoneIndices || animation->m_Tracks.m_Count == 0)
            return;
        float s = SamplePosition(player);
        // Splits the position into a key and the way to the next one: 12.25 means key 12 and a
        // quarter of the way to key 13.
        uint32_t k = (uint32_t)s;
        float u = s - (float)k;
        uint32_t pose_size = pose->Size();
        bool full = weight == 1.0f;
        for (uint32_t i = 0; i < animation->m_Tracks.m_Count; ++i)
        {
            const qeRigYDF::AnimationTrack& track = animation->m_Tracks[i];
            // Tracks name bones by id, and the map gives the index in the pose. A track whose bone
            // is unknown or lies outside the pose is skipped, so the rest of the animation still
            // plays.
            const uint32_t* index = instance->m_BoneIndices->Get(track.m_BoneId);
            if (!index || *index >= pose_size)
                continue;
            qeVMath::Transform& local = (*pose)[*index].m_Local;

            // A full weight takes the sample as it is: blending towards it by
            // 1 gives the same values at the price of a slerp per bone.
            uint32_t n = track.m_Positions.m_Count / 3;
            if (n > 0)
            {
                qeVMath::Vector3 p = SampleVector3(track.m_Positions, n, k, u);
                local.m_Translation = full ? p : qeVMath::Lerp(weight, local.m_Translation, p);
            }

            // Rotation keys are quaternions of four floats. The whole-number division drops an
            // incomplete key at the end, so it is never read.
            n = track.m_Rotations.m_Count / 4;
            if (n > 0)
            {
                qeVMath::Quat q;
                const float* r = track.m_Rotations.m_Elements;
                // A single rotation key is constant, so it needs neither a second key nor a slerp.
                if (n == 1)
                {
                    q = qeVMath::Quat(r[0], r[1], r[2], r[3]);
                }
                else
                {
                    uint32_t k0, k1;
                    ClampKeys(k, n, &k0, &k1);
                    const float* a = &r[k0 * 4];
                    const float* b = &r[k1 * 4];
                    q = qeVMath::Slerp(u, qeVMath::Quat(a[0], a[1], a[2], a[3]), qeVMath::Quat(b[0], b[1], b[2], b[3]));
                }
                local.m_Rotation = full ? q : qeVMath::Slerp(weight, local.m_Rotation, q);
            }

            n = track.m_Scale.m_Count / 3;
            if (n > 0)
            {
                qeVMath::Vector3 scale = SampleVector3(track.m_Scale, n, k, u);
                local.m_Scale = full ? scale : qeVMath::Lerp(weight, local.m_Scale, scale);
            }
        }
    }

    // Does for morph weights what ApplyAnimationTracks does for bones. AnimateInstance has zeroed
    // the weights before the first player gets here, so models without a track stay at 0.
    void ApplyMorphWeightTracks(HRigInstance instance, const RigPlayer* player, float weight)
    {
        const qeRigYDF::RigAnimation* animation = player->m_Animation;
        if (!animation || instance->m_MorphWeightTable.Empty())
            return;
        float s = SamplePosition(player);
        uint32_t ks = (uint32_t)s;
        for (uint32_t i = 0; i < animation->m_MorphWeightTracks.m_Count; ++i)
        {
            const qeRigYDF::MorphWeightTrack& track = animation->m_MorphWeightTracks[i];
            uint32_t c = track.m_MorphCount;
            // One frame is a block of c weights, so 20 floats with c = 4 make five frames. A track
            // with no targets must not reach the division.
            uint32_t n = c > 0 ? track.m_Weights.m_Count / c : 0;
            if (n == 0)
                continue;   // less than one frame of weights
            const MorphWeightEntry* entry = FindMorphEntry(instance, track.m_ModelId);
            // The counts have to agree, because the loop below writes c values into the model's
            // block, and a larger c would run into the next model's weights.
            if (!entry || entry->m_Count != c)
                continue;
            uint32_t k = ks < n - 1 ? ks : n - 1;
            // At or past the last frame the fraction is dropped and the frame is held: with five
            // frames, position 6.5 reads frame 4 with u = 0.
            float u = ks < n - 1 ? s - (float)ks : 0.0f;
            // Widened before multiplying, because frame times targets can exceed 32 bits.
            const float* w0 = &track.m_Weights.m_Elements[(size_t)k * c];
            const float* w1 = k + 1 < n ? w0 + c : w0;
            float* weights = instance->m_MorphWeights.Begin() + entry->m_FirstIndex;
            for (uint32_t j = 0; j < c; ++j)
            {
                float v = w0[j] + (w1[j] - w0[j]) * u;
                // Moves the stored weight towards the sample by the player's share: from 0 towards
                // 1 with a weight of 0.25 gives 0.25, and a weight of 1 takes the sample.
                weights[j] += (v - weights[j]) * weight;
            }
        }
    }

    // A single pass in bone order is enough because each parent comes before its children and is
    // already finished when they read it. Any change to a local transform needs this call before
    // the world transforms are right again.
    void UpdateWorldPose(const qeRigYDF::Skeleton* skeleton, qeArray<BonePose>* pose)
    {
        if (!skeleton)
            return;
        uint32_t count = pose->Size() < skeleton->m_Bones.m_Count ? pose->Size() : skeleton->m_Bones.m_Count;
        BonePose* bones = pose->Begin();
        for (uint32_t i = 0; i < count; ++i)
        {
            BonePose& bone = bones[i];
            uint32_t parent = bone.m_ParentIndex;
            // Skeletons are checked parents-first when they load; a parent
            // that is not earlier is taken as a root rather than read uncomputed.
            if (parent == 0xFFFFFFFFu || parent >= i)
            {
                // The bind world times the inverse bind local gives whatever transform sits above
                // the root in the bind pose. Applying the current local after it keeps that
                // transform, so a root still at its bind local lands exactly on its bind world.
                const qeRigYDF::Bone& bind = skeleton->m_Bones[i];
                qeVMath::Matrix4 m = qeVMath::MakeMatrix4FromTransform(ToTransform(bind.m_World)) *
                                     qeVMath::InvertMatrix4(qeVMath::MakeMatrix4FromTransform(ToTransform(bind.m_Local))) *
                                     qeVMath::MakeMatrix4FromTransform(bone.m_Local);
                bone.m_World = qeVMath::DecomposeMatrix(m);
            }
            else
            {
                bone.m_World = qeVMath::MultiplyTransforms(bones[parent].m_World, bone.m_Local);
            }
        }
    }

    // Writes one matrix per bone, so out must have room for the whole pose.
    void PoseToMatrices(const qeArray<BonePose>& pose, qeVMath::Matrix4* out)
    {
        for (uint32_t i = 0; i < pose.Size(); ++i)
            out[i] = qeVMath::MakeMatrix4FromTransform(pose[i].m_World);
    }

    // Whether the instance holds a range of this frame's cache: an entry
    // acquired after Update sized the cache has none yet.
    static bool HasCacheRange(HRigContext context, HRigInstance instance)
    {
        if (!instance->m_Skeleton || instance->m_CacheEntry == INVALID_CACHE_ENTRY)
            return false;
        uint32_t offset = context->m_BindPoseCacheEntries[instance->m_CacheEntry];
        // With 40 matrices in the cache, a pose of 5 at offset 35 just fits. One of 10 acquired
        // later starts at 40 and does not, so it must wait for the next frame.
        return offset + instance->m_Pose.Size() <= context->m_BindPoseCache.Size();
    }

    // Writes the instance's range of the shared cache from its world transforms, so
    // UpdateWorldPose has to run first. Without a range or without bones it does nothing.
    void ComputeSkinningMatrices(HRigContext context, HRigInstance instance)
    {
        uint32_t count = instance->m_Pose.Size();
        if (count == 0 || !HasCacheRange(context, instance))
            return;
        qeVMath::Matrix4* out = context->m_BindPoseCache.Begin() + context->m_BindPoseCacheEntries[instance->m_CacheEntry];
        PoseToMatrices(instance->m_Pose, out);
        const qeArray<BindPoseEntry>* bind_pose = instance->m_BindPose;
        // Without a bind pose the plain world matrices stay in the cache. A bind pose longer than
        // the pose is cut off, so the loop stays inside the instance's own range.
        uint32_t bind_count = bind_pose ? bind_pose->Size() : 0;
        if (bind_count > count)
            bind_count = count;
        // The inverse bind matrix is applied first and takes a vertex from the bind pose into the
        // bone's space; the world matrix then moves it to the posed place. A bone that has not
        // left its bind pose therefore moves nothing.
        for (uint32_t i = 0; i < bind_count; ++i)
            out[i] = out[i] * (*bind_pose)[i].m_InverseBindMatrix;
    }

    // Each sampled step starts over from the bind pose. Otherwise a bone that the new animation
    // does not move would keep what the previous one left. The world transforms are only
    // placeholders until UpdateWorldPose fills them.
    static void ResetPose(HRigInstance instance)
    {
        const qeRigYDF::Skeleton* skeleton = instance->m_Skeleton;
        uint32_t count = instance->m_Pose.Size();
        if (!skeleton || skeleton->m_Bones.m_Count < count)
            return;
        BonePose* pose = instance->m_Pose.Begin();
        for (uint32_t i = 0; i < count; ++i)
        {
            pose[i].m_Local = ToTransform(skeleton->m_Bones[i].m_Local);
            pose[i].m_World = qeVMath::Transform();
        }
    }

    void AnimateInstance(HRigContext context, HRigInstance instance, float dt)
    {
        // Frame times are finite and not negative; anything else holds the
        // cursors and the blend where they are.
        if (!(dt >= 0.0f) || !isfinite(dt))
            dt = 0.0f;

        // Done before the early return below, so instances that are not playing lose their weights
        // as well, including those given through SetMorphWeights.
        if (!instance->m_MorphWeights.Empty())
            memset(instance->m_MorphWeights.Begin(), 0, instance->m_MorphWeights.Size() * sizeof(float));

        RigPlayer* current = GetCurrentPlayer(instance);
        if (!current->m_Playing || !current->m_Animation || !instance->m_Enabled)
        {
            // The last sampled pose still reaches this frame's cache; the
            // updated flag is left as it is (cleared by the frame's reset).
            if (HasCacheRange(context, instance))
            {
                // Computed again even though nothing was sampled, so that local transforms changed
                // through GetPose reach the matrices.
                UpdateWorldPose(instance->m_Skeleton, &instance->m_Pose);
                ComputeSkinningMatrices(context, instance);
            }
            return;
        }

        ResetPose(instance);
        qeArray<BonePose>* pose = &instance->m_Pose;

        if (instance->m_Blending)
        {
            instance->m_BlendTimer += dt;
            // Tested before the players advance, so on the step that ends the blend the outgoing
            // player no longer runs and the current one is sampled alone at full weight.
            if (instance->m_BlendTimer >= instance->m_BlendDuration)
            {
                instance->m_Blending = 0;
                instance->m_Players[instance->m_CurrentPlayer ^ 1].m_Playing = 0;
            }
        }

        if (instance->m_Blending)
        {
            // Goes from 0 up to just below 1, since reaching the duration has ended the blend
            // above.
            float a = instance->m_BlendTimer / instance->m_BlendDuration;
            for (uint32_t p = 0; p < 2; ++p)
            {
                RigPlayer* player = &instance->m_Players[p];
                bool is_current = p == instance->m_CurrentPlayer;
                // This weight only travels along with the player's events. The weight for the pose
                // is worked out separately below.
                UpdatePlayer(instance, player, dt, is_current ? a : 1.0f - a);
                // Player 0 is written in full and player 1 is blended over it, so only player 1's
                // share counts. With a = 0.25 that share is 0.25 if player 1 is the current one
                // and 0.75 if it is the outgoing one. Either way the new animation gets a quarter.
                float f = p == 0 ? 1.0f : (instance->m_CurrentPlayer == 0 ? 1.0f - a : a);
                ApplyAnimationTracks(instance, player, pose, f);
                ApplyMorphWeightTracks(instance, player, f);
            }
            for (uint32_t i = 0; i < pose->Size(); ++i)
            {
                qeVMath::Quat& q = (*pose)[i].m_Local.m_Rotation;
                // Repeated interpolation can leave a rotation slightly off unit length. One close
                // to zero is left alone, as dividing by its length would give a meaningless
                // direction.
                if (qeVMath::LengthSqr(q) > 0.001f)
                    q = qeVMath::Normalize(q);
            }
        }
        else
        {
            // Events go out during this call, before the pose is sampled, so a callback still sees
            // the pose as it was reset.
            UpdatePlayer(instance, current, dt, 1.0f);
            ApplyAnimationTracks(instance, current, pose, 1.0f);
            ApplyMorphWeightTracks(instance, current, 1.0f);
        }

        UpdateWorldPose(instance->m_Skeleton, pose);
        ComputeSkinningMatrices(context, instance);
        // Set only if the matrices had somewhere to go, so a step without a cache range, such as
        // the one forced by InstanceCreate, leaves it at 0.
        instance->m_PoseMatricesUpdated = HasCacheRange(context, instance) ? 1 : 0;
    }

    // ------------------------------------------------------------------ IK

    int32_t FindIKIndex(HRigInstance instance, uint64_t constraint_id)
    {
        const qeRigYDF::Skeleton* skeleton = instance->m_Skeleton;
        if (!skeleton)
            return -1;
        // Bounded by both arrays, so an index found here is valid for the constraints and for the
        // targets.
        for (uint32_t i = 0; i < skeleton->m_Iks.m_Count && i < instance->m_IKTargets.Size(); ++i)
            if (skeleton->m_Iks[i].m_Id == constraint_id)
                return (int32_t)i;
        return -1;
    }

    // Returns a pointer into the instance's own targets, so writing through it changes the
    // instance directly. An unknown id is logged, while a null instance returns 0 silently.
    IKTarget* GetIKTarget(HRigInstance instance, uint64_t constraint_id)
    {
        if (!instance)
            return 0;
        int32_t index = FindIKIndex(instance, constraint_id);
        if (index < 0)
        {
            qeLogError("Could not find IK constraint (%llu)", (unsigned long long)constraint_id);
            return 0;
        }
        return &instance->m_IKTargets[(uint32_t)index];
    }

    // A null instance and an unknown id both return false, since GetIKTarget handles the two
    // cases.
    bool ResetIKTarget(HRigInstance instance, uint64_t constraint_id)
    {
        IKTarget* target = GetIKTarget(instance, constraint_id);
        if (!target)
            return false;
        target->m_Mix = 0.0f;
        // The user data goes together with the callback, so no pointer to the caller's objects
        // stays behind in the target.
        target->m_Callback = 0;
        target->m_UserData1 = 0;
        target->m_UserData2 = 0;
        return true;
    }
}
