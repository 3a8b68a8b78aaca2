#pragma once
// The rig runtime: skeletal animation of models.
//
// A rig context owns a fixed pool of rig instances, the scratch storage they
// share and the bind pose cache, one array of skinning matrices that every
// instance needing them writes its bones into each frame. An instance
// animates one skeleton with two animation players that cross-fade, reports
// keyframe and completion events, and keeps its pose, IK targets and morph
// target weights. Instances borrow the rig data (skeleton, bone index map,
// bind pose, mesh set, animation set): the caller keeps it loaded.
//
// Per frame the owner calls ResetBindPoseCache, AcquireBindPoseCacheEntry
// for each instance whose skinning matrices it needs, then Update, and reads
// the cache when it renders. Everything runs on the main thread.
#include <stdint.h>

#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/vmath.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/render/render.h>
#include <qesdk/resource/resource.h>

namespace qeRigYDF
{
    struct Skeleton;
    struct MeshSet;
    struct AnimationSet;
    struct RigAnimation;
}

namespace qeRig
{
    typedef struct RigContext*  HRigContext;
    typedef struct RigInstance* HRigInstance;

    enum Result
    {
        RESULT_OK                = 0,
        RESULT_ERROR             = 1,   // null context or instance, allocation failure
        RESULT_ERROR_BUFFER_FULL = 2,   // the instance pool is full
        RESULT_ANIM_NOT_FOUND    = 3,   // the animation id is not in the instance's animation set
        RESULT_UPDATED_POSE      = 4,   // Update ran at least one pose callback
    };

    // The same numbers as the "go" module's playback constants.
    enum RigPlayback
    {
        PLAYBACK_NONE          = 0,   // the cursor does not advance
        PLAYBACK_ONCE_FORWARD  = 1,
        PLAYBACK_ONCE_BACKWARD = 2,
        PLAYBACK_ONCE_PINGPONG = 3,   // plays twice the duration, the second half backwards
        PLAYBACK_LOOP_FORWARD  = 4,
        PLAYBACK_LOOP_BACKWARD = 5,
        PLAYBACK_LOOP_PINGPONG = 6,   // turns round at every end
        PLAYBACK_COUNT         = 7,
    };

    enum RigEventType
    {
        EVENT_TYPE_COMPLETED = 0,   // data: CompletedEventData
        EVENT_TYPE_KEYFRAME  = 1,   // data: KeyframeEventData
    };

    // The current player finished a ONCE playback.
    struct CompletedEventData
    {
        uint64_t m_AnimationId;
        uint32_t m_Playback;
    };

    // A key of an event track was passed.
    struct KeyframeEventData
    {
        uint64_t m_EventId;       // the event track's "event_id"
        uint64_t m_AnimationId;   // the animation's "id"
        float    m_T;             // the key's "t" as stored
        float    m_BlendWeight;   // weight of the reporting player (1 without a blend)
        int32_t  m_Integer;
        float    m_Float;
        uint64_t m_String;        // hash
    };

    typedef void (*RigPoseCallback)(void* user_data1, void* user_data2);
    typedef void (*RigEventCallback)(RigEventType event_type, void* event_data, void* user_data1, void* user_data2);
    typedef qeVMath::Vector3 (*RigIKTargetCallback)(void* user_data1, void* user_data2);

    // One skeleton bone as the pose evaluation needs it.
    struct BindPoseEntry
    {
        qeVMath::Matrix4 m_InverseBindMatrix;   // the bone's "inverse_bind_pose" as a matrix
        uint32_t         m_ParentIndex;         // the bone's "parent"; 0xFFFFFFFF for a root
        float            m_Length;
    };

    // One bone of an instance's pose, in bone order.
    struct BonePose
    {
        qeVMath::Transform m_Local;         // relative to the parent (animated)
        qeVMath::Transform m_World;         // model space, computed each step
        uint32_t           m_ParentIndex;   // 0xFFFFFFFF for a root
        float              m_Length;
    };

    // Where an IK constraint should reach. Stored and settable; no step
    // applies it to the pose.
    struct IKTarget
    {
        float               m_Mix;
        qeVMath::Vector3    m_Position;
        RigIKTargetCallback m_Callback;   // yields the position; null for the fixed m_Position
        void*               m_UserData1;
        void*               m_UserData2;
    };

    // A model's run of weights in the instance's morph weights.
    struct MorphWeightEntry
    {
        uint64_t m_ModelId;
        uint32_t m_Count;
        uint32_t m_FirstIndex;
    };

    struct NewContextParams
    {
        uint32_t m_MaxRigInstanceCount;
    };

    struct InstanceCreateParams
    {
        uint64_t                               m_ModelId;              // 0 selects all models of the mesh set
        uint64_t                               m_DefaultAnimation;     // hash; the hash of "" plays nothing
        const qeArray<BindPoseEntry>*          m_BindPose;
        const qeHashTable<uint64_t, uint32_t>* m_BoneIndices;          // bone id -> bone index
        const qeRigYDF::Skeleton*              m_Skeleton;             // may be null
        const qeRigYDF::MeshSet*               m_MeshSet;              // required
        const qeRigYDF::AnimationSet*          m_AnimationSet;         // may be null
        RigPoseCallback                        m_PoseCallback;
        void*                                  m_PoseCallbackUserData1;
        void*                                  m_PoseCallbackUserData2;
        RigEventCallback                       m_EventCallback;
        void*                                  m_EventCallbackUserData1;
        void*                                  m_EventCallbackUserData2;
        bool                                   m_ForceAnimatePose;     // one step with dt 0 at creation
    };

    const uint16_t INVALID_CACHE_ENTRY = 0xFFFF;

    // Context
    Result NewContext(const NewContextParams& params, HRigContext* out);   // pool of the given capacity; RESULT_ERROR without memory
    void   DeleteContext(HRigContext context);                             // frees the context (may be null); not its instances
    Result Update(HRigContext context, float dt);                          // steps every instance; RESULT_UPDATED_POSE when a pose callback ran

    // Instances
    Result InstanceCreate(HRigContext context, const InstanceCreateParams& params, HRigInstance* out); // RESULT_ERROR_BUFFER_FULL when the pool is full
    Result InstanceDestroy(HRigContext context, HRigInstance instance);    // RESULT_ERROR for a null context or instance

    // Model selection and state
    Result   SetModel(HRigInstance instance, uint64_t model_id);           // 0 selects all models; RESULT_ERROR (1) for an unknown id
    uint64_t GetModel(HRigInstance instance);                              // selected model id, 0 = all
    bool     IsValid(HRigInstance instance);                               // a model is selected
    void     SetEnabled(HRigInstance instance, bool enabled);              // a disabled instance keeps its last pose
    bool     GetEnabled(HRigInstance instance);
    uint32_t GetBoneCount(HRigInstance instance);                          // skeleton bone count; 0 for null or without skeleton
    uint32_t GetMaxBoneCount(HRigInstance instance);                       // max(bone count, mesh set "max_bone_count"); 0 for null
    bool     IsPoseMatricesUpdated(HRigInstance instance);                 // this frame's step sampled and wrote skinning matrices
    qeArray<BonePose>& GetPose(HRigInstance instance);                     // one entry per bone
    void     SetEventCallback(HRigInstance instance, RigEventCallback callback, void* user_data1, void* user_data2);

    // Morph target weights (zeroed at the start of every step)
    float* GetMorphWeights(HRigInstance instance, uint64_t model_id, uint32_t* out_count); // null for an unknown model
    void   SetMorphWeights(HRigInstance instance, uint64_t model_id, const float* values, uint32_t count); // copies min(count, n), zeroes the rest

    // Bind pose cache (valid from AcquireBindPoseCacheEntry to the next ResetBindPoseCache)
    void     ResetBindPoseCache(HRigContext context);                      // no instance has an entry afterwards
    uint16_t AcquireBindPoseCacheEntry(HRigContext context, HRigInstance instance); // the instance's entry, reserved once per frame; 0xFFFF for null
    uint32_t GetBindPoseCacheOffset(HRigContext context, HRigInstance instance);    // first matrix of the instance; 0xFFFF without entry
    void     GetBindPoseCacheMatrices(HRigContext context, const qeVMath::Matrix4** out_matrices, uint32_t* out_count);

    // Players and events
    Result   PlayAnimation(HRigInstance instance, uint64_t animation_id, uint32_t playback, float blend_duration, float offset,
                           float playback_rate);                           // RESULT_ANIM_NOT_FOUND stops the current player
    Result   CancelAnimation(HRigInstance instance);                       // stops the current player
    uint64_t GetAnimation(HRigInstance instance);                          // current player's animation id
    bool     IsPlaying(HRigInstance instance);                             // current player playing, with an animation, instance enabled
    float    GetCursor(HRigInstance instance, bool normalized);            // time into the animation; 0 without one
    Result   SetCursor(HRigInstance instance, float cursor, bool normalized); // places the current player's cursor
    float    GetPlaybackRate(HRigInstance instance);                       // 1.0 without an animation
    Result   SetPlaybackRate(HRigInstance instance, float playback_rate);  // negative, NaN and infinite rates store 0

    // IK targets
    IKTarget* GetIKTarget(HRigInstance instance, uint64_t constraint_id);  // null (and an ERROR line) for an unknown id
    bool      ResetIKTarget(HRigInstance instance, uint64_t constraint_id); // mix 0, no callback; false for an unknown id

    // Rig data
    void    BuildBindPose(const qeRigYDF::Skeleton* skeleton, qeArray<BindPoseEntry>* out); // one entry per bone, in bone order
    // The index of the first bone whose parent is neither a root marker nor
    // an earlier bone, or -1 when every bone comes after its parent (the
    // order pose evaluation walks them in).
    int32_t FindMisplacedBone(const qeRigYDF::Skeleton* skeleton);
}
