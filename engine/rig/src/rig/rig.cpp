// Rig context and instances: the pool, creation and destruction, the
// per-frame update, the bind pose cache, model selection and morph weights.
#include "rig_private.h"

#include <new>
#include <string.h>

#include <rig_ydf.h>

#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "ylib/profile.h"

namespace qeRig
{
    // Leaves *out at 0 when the allocation fails, so the caller can test either the result or the
    // handle. On success the caller owns the context and ends it with DeleteContext.
    Result NewContext(const NewContextParams& params, HRigContext* out)
    {
        *out = 0;
        RigContext* context = new (std::nothrow) RigContext();
        if (!context)
            return RESULT_ERROR;
        // The pool gets its size here, and InstanceCreate refuses a new instance once it is used
        // up, so this maximum is a hard limit.
        context->m_Instances.SetCapacity(params.m_MaxRigInstanceCount);
        *out = context;
        return RESULT_OK;
    }

    // A null context is harmless, since delete ignores null. Destroy the instances first:
    // InstanceDestroy needs the context's pool to release their slots.
    void DeleteContext(HRigContext context)
    {
        // The arrays free themselves; instances still in the pool belong to
        // whoever created them.
        delete context;
    }

    static void FreeInstance(HRigInstance instance)
    {
        delete instance;
    }

    // Takes a pool slot first, then fills the instance in and builds its morph weights, model
    // selection and pose, and last starts the default animation. The skeleton, mesh set, animation
    // set, bind pose and bone index map are kept as pointers, so they must outlive the instance.
    // *out receives the handle only at the very end; every failure leaves it 0.
    Result InstanceCreate(HRigContext context, const InstanceCreateParams& params, HRigInstance* out)
    {
        *out = 0;
        if (!context)
            return RESULT_ERROR;
        // Checked before the allocation, so that a full pool has nothing to undo and Alloc below
        // finds a free slot.
        if (context->m_Instances.Full())
        {
            qeLogError("Rig instance could not be created since the buffer is full (%d).", (int)context->m_Instances.Capacity());
            return RESULT_ERROR_BUFFER_FULL;
        }
        RigInstance* instance = new (std::nothrow) RigInstance();
        if (!instance)
            return RESULT_ERROR;
        // The index has to be stored before anything below can fail, because InstanceDestroy uses
        // it to give the slot back.
        instance->m_Index = context->m_Instances.Alloc();
        context->m_Instances.Set(instance->m_Index, instance);

        instance->m_BindPose = params.m_BindPose;
        instance->m_BoneIndices = params.m_BoneIndices;
        instance->m_Skeleton = params.m_Skeleton;
        instance->m_MeshSet = params.m_MeshSet;
        instance->m_AnimationSet = params.m_AnimationSet;
        instance->m_PoseCallback = params.m_PoseCallback;
        instance->m_PoseCallbackUserData1 = params.m_PoseCallbackUserData1;
        instance->m_PoseCallbackUserData2 = params.m_PoseCallbackUserData2;
        instance->m_EventCallback = params.m_EventCallback;
        instance->m_EventCallbackUserData1 = params.m_EventCallbackUserData1;
        instance->m_EventCallbackUserData2 = params.m_EventCallbackUserData2;
        // A player that never played answers rate 1.
        instance->m_Players[0].m_PlaybackRate = 1.0f;
        instance->m_Players[1].m_PlaybackRate = 1.0f;

        // Reads m_MeshSet, so it runs after the parameters are copied. It fails when the mesh set
        // asks for more weights than one instance may hold.
        Result result = AllocateMorphWeights(instance);
        if (result != RESULT_OK)
        {
            InstanceDestroy(context, instance);
            return result;
        }

        // Index 0 is a real cache entry, so "none" has to be set explicitly. Until an entry is
        // acquired, the instance writes no skinning matrices.
        instance->m_CacheEntry = INVALID_CACHE_ENTRY;
        instance->m_Enabled = 1;
        SetModel(instance, params.m_ModelId);   // an unknown id leaves no model selected

        uint32_t bone_count = params.m_Skeleton ? params.m_Skeleton->m_Bones.m_Count : 0;
        // Takes the larger of the two counts: a skeleton of 40 bones with a mesh set that needs 64
        // gives 64.
        uint32_t max_bones = params.m_MeshSet && params.m_MeshSet->m_MaxBoneCount > bone_count ? params.m_MeshSet->m_MaxBoneCount : bone_count;
        // The field has 16 bits, so larger counts are held at 65535; a plain cast would turn 70000
        // into 4464.
        instance->m_MaxBoneCount = (uint16_t)(max_bones < 0xFFFF ? max_bones : 0xFFFF);

        result = CreatePose(context, instance);
        if (result != RESULT_OK)
        {
            InstanceDestroy(context, instance);
            return result;
        }

        static const uint64_t NO_ANIMATION = qeHashString64("");
        // The result is dropped on purpose of the flow here: an animation id that is not in the
        // set does not fail the creation, and the instance keeps the pose CreatePose gave it.
        if (params.m_DefaultAnimation != NO_ANIMATION)
            PlayAnimation(instance, params.m_DefaultAnimation, PLAYBACK_LOOP_FORWARD, 0.0f, 0.0f, 1.0f);

        // A step of zero time samples the default animation at its start, so the pose is usable
        // before the first Update. No cache entry exists yet, so only the pose changes and no
        // skinning matrices are written.
        if (params.m_ForceAnimatePose)
            AnimateInstance(context, instance, 0.0f);

        *out = instance;
        return RESULT_OK;
    }

    // The slot is released first because its index lives in the instance that is deleted next.
    // InstanceCreate also comes here when a later step fails, so this must cope with a partly
    // built instance.
    Result InstanceDestroy(HRigContext context, HRigInstance instance)
    {
        if (!context || !instance)
            return RESULT_ERROR;
        context->m_Instances.Free(instance->m_Index, true);
        FreeInstance(instance);
        return RESULT_OK;
    }

    // The frame runs in a fixed order: ResetBindPoseCache, then AcquireBindPoseCacheEntry for the
    // instances to be skinned, then this call. An entry acquired afterwards has no room in the
    // cache for this frame. Returns RESULT_UPDATED_POSE when at least one pose callback ran,
    // otherwise RESULT_OK.
    Result Update(HRigContext context, float dt)
    {
        if (!context)
            return RESULT_ERROR;
        QE_PROFILE_SCOPE("RigUpdate");

        // Every entry acquired since the last reset has reserved its range.
        context->m_BindPoseCache.SetCapacity(context->m_CacheMatrixTotal);
        // The size must be final before animating, because HasCacheRange tests against it and
        // ComputeSkinningMatrices writes straight into the buffer.
        context->m_BindPoseCache.SetSize(context->m_CacheMatrixTotal);

        qeArray<HRigInstance>& instances = context->m_Instances.GetRawObjects();
        uint32_t count = instances.Size();
        {
            QE_PROFILE_SCOPE("RigAnimate");
            for (uint32_t i = 0; i < count; ++i)
                AnimateInstance(context, instances[i], dt);
        }

        Result result = RESULT_OK;
        // Pose callbacks wait until every instance has been animated, so a callback that looks at
        // another instance finds that one's pose for this frame too. Instances without bones are
        // passed over.
        for (uint32_t i = 0; i < count; ++i)
        {
            HRigInstance instance = instances[i];
            if (instance->m_Pose.Empty() || !instance->m_PoseCallback)
                continue;
            instance->m_PoseCallback(instance->m_PoseCallbackUserData1, instance->m_PoseCallbackUserData2);
            result = RESULT_UPDATED_POSE;
        }
        return result;
    }

    // ------------------------------------------------------------ model selection

    Result SetModel(HRigInstance instance, uint64_t model_id)
    {
        const qeRigYDF::MeshSet* mesh_set = instance->m_MeshSet;
        uint32_t model_count = mesh_set ? mesh_set->m_Models.m_Count : 0;
        // Id 0 selects the whole mesh set: m_Model and m_ModelCount describe a range that starts
        // at the first model. With no models the range is empty but the call still succeeds, and
        // IsValid then answers false.
        if (model_id == 0)
        {
            instance->m_Model = model_count > 0 ? &mesh_set->m_Models[0] : 0;
            instance->m_ModelCount = model_count;
            instance->m_ModelId = 0;
            // The stored id is 0 both here and after a failed lookup; this flag is what tells the
            // two apart.
            instance->m_ModelSelected = 1;
            return RESULT_OK;
        }
        for (uint32_t i = 0; i < model_count; ++i)
        {
            if (mesh_set->m_Models[i].m_Id == model_id)
            {
                // A single model is the same kind of range with a length of 1, so readers need no
                // separate case.
                instance->m_Model = &mesh_set->m_Models[i];
                instance->m_ModelCount = 1;
                instance->m_ModelId = model_id;
                instance->m_ModelSelected = 1;
                return RESULT_OK;
            }
        }
        // An unknown id drops the previous selection instead of keeping it.
        instance->m_Model = 0;
        instance->m_ModelCount = 0;
        instance->m_ModelId = 0;
        instance->m_ModelSelected = 0;
        return RESULT_ERROR;
    }

    // Returns 0 for a null instance, for the whole mesh set and for a failed selection alike.
    uint64_t GetModel(HRigInstance instance)
    {
        return instance ? instance->m_ModelId : 0;
    }

    bool IsValid(HRigInstance instance)
    {
        return instance && instance->m_Model != 0;
    }

    // Disabling freezes the instance rather than resetting it: AnimateInstance stops advancing the
    // players, but still writes the last pose to the cache. Enabling again continues from the same
    // cursors.
    void SetEnabled(HRigInstance instance, bool enabled)
    {
        if (instance)
            instance->m_Enabled = enabled ? 1 : 0;
    }

    bool GetEnabled(HRigInstance instance)
    {
        return instance && instance->m_Enabled;
    }

    // Counts the skeleton's bones only; GetMaxBoneCount also takes in the mesh set and can be
    // larger.
    uint32_t GetBoneCount(HRigInstance instance)
    {
        return instance && instance->m_Skeleton ? instance->m_Skeleton->m_Bones.m_Count : 0;
    }

    uint32_t GetMaxBoneCount(HRigInstance instance)
    {
        return instance ? instance->m_MaxBoneCount : 0;
    }

    // True once AnimateInstance has sampled a playing animation and had a cache range to write its
    // matrices to. ResetBindPoseCache, PlayAnimation and CancelAnimation clear it.
    bool IsPoseMatricesUpdated(HRigInstance instance)
    {
        return instance && instance->m_PoseMatricesUpdated;
    }

    // Returns the live array, not a copy, so the instance must not be null. Local transforms
    // written here are replaced by the next animated step, which starts over from the bind pose.
    qeArray<BonePose>& GetPose(HRigInstance instance)
    {
        return instance->m_Pose;
    }

    // A null callback switches events off, since UpdatePlayer tests it before it reports anything.
    void SetEventCallback(HRigInstance instance, RigEventCallback callback, void* user_data1, void* user_data2)
    {
        if (!instance)
            return;
        instance->m_EventCallback = callback;
        instance->m_EventCallbackUserData1 = user_data1;
        instance->m_EventCallbackUserData2 = user_data2;
    }

    // ------------------------------------------------------------ morph weights

    const MorphWeightEntry* FindMorphEntry(HRigInstance instance, uint64_t model_id)
    {
        // Models without morph targets get no entry in AllocateMorphWeights, so finding nothing is
        // a normal result that callers must handle.
        const qeArray<MorphWeightEntry>& table = instance->m_MorphWeightTable;
        for (uint32_t i = 0; i < table.Size(); ++i)
            if (table[i].m_ModelId == model_id)
                return &table[i];
        return 0;
    }

    // Points into the weight array shared by all models of the instance, so only *out_count values
    // from there belong to this model. AnimateInstance zeroes the array at each step.
    float* GetMorphWeights(HRigInstance instance, uint64_t model_id, uint32_t* out_count)
    {
        *out_count = 0;
        const MorphWeightEntry* entry = instance ? FindMorphEntry(instance, model_id) : 0;
        if (!entry)
            return 0;
        *out_count = entry->m_Count;
        return instance->m_MorphWeights.Begin() + entry->m_FirstIndex;
    }

    // Copies what fits and zeroes the rest: with four targets, two values set the first two and
    // clear the others, and six values use only the first four. AnimateInstance clears the
    // weights, so values meant to be seen have to be set after Update.
    void SetMorphWeights(HRigInstance instance, uint64_t model_id, const float* values, uint32_t count)
    {
        const MorphWeightEntry* entry = instance ? FindMorphEntry(instance, model_id) : 0;
        if (!entry)
            return;
        float* weights = instance->m_MorphWeights.Begin() + entry->m_FirstIndex;
        uint32_t copied = count < entry->m_Count ? count : entry->m_Count;
        // With nothing to copy, values is not touched and may be null.
        if (copied > 0)
            memcpy(weights, values, copied * sizeof(float));
        for (uint32_t i = copied; i < entry->m_Count; ++i)
            weights[i] = 0.0f;
    }

    // ------------------------------------------------------------ bind pose cache

    void ResetBindPoseCache(HRigContext context)
    {
        // Starts a new frame: every range handed out so far becomes void, and the next entry
        // begins at matrix 0 again.
        context->m_BindPoseCache.SetSize(0);
        context->m_BindPoseCacheEntries.SetSize(0);
        context->m_CacheMatrixTotal = 0;
        qeArray<HRigInstance>& instances = context->m_Instances.GetRawObjects();
        for (uint32_t i = 0; i < instances.Size(); ++i)
        {
            // Has to go together with emptying the entry array, since a kept index would point
            // past its end.
            instances[i]->m_CacheEntry = INVALID_CACHE_ENTRY;
            instances[i]->m_PoseMatricesUpdated = 0;
        }
    }

    // Reserves a run of matrices as long as the instance's pose, once per reset; later calls
    // return the same entry. Each entry stores the offset of its first matrix: poses of 10, 25 and
    // 5 bones get offsets 0, 10 and 35, and the total becomes 40. The matrices themselves get
    // their room in Update.
    uint16_t AcquireBindPoseCacheEntry(HRigContext context, HRigInstance instance)
    {
        if (!context || !instance)
            return INVALID_CACHE_ENTRY;
        if (instance->m_CacheEntry != INVALID_CACHE_ENTRY)
            return instance->m_CacheEntry;
        qeArray<uint32_t>& entries = context->m_BindPoseCacheEntries;
        // 0xFFFF means "none", so that many entries are as many as there can be.
        if (entries.Size() >= INVALID_CACHE_ENTRY)
            return INVALID_CACHE_ENTRY;
        if (entries.Full())
            entries.OffsetCapacity(32);
        uint16_t index = (uint16_t)entries.Size();
        // Stored before the total grows, so that the entry holds the start of its run and not the
        // end.
        entries.Push(context->m_CacheMatrixTotal);
        instance->m_CacheEntry = index;
        context->m_CacheMatrixTotal += instance->m_Pose.Size();
        return index;
    }

    // The offset counts matrices from the start of the cache, not bytes, and is not the entry
    // index.
    uint32_t GetBindPoseCacheOffset(HRigContext context, HRigInstance instance)
    {
        if (!context || !instance || instance->m_CacheEntry == INVALID_CACHE_ENTRY)
            return INVALID_CACHE_ENTRY;
        return context->m_BindPoseCacheEntries[instance->m_CacheEntry];
    }

    // Hands out the live cache rather than a copy. Fetch it after Update, which resizes and
    // refills the buffer.
    void GetBindPoseCacheMatrices(HRigContext context, const qeVMath::Matrix4** out_matrices, uint32_t* out_count)
    {
        *out_matrices = context->m_BindPoseCache.Begin();
        *out_count = context->m_BindPoseCache.Size();
    }
}
