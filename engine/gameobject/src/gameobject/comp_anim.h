#pragma once
// The records of the property-animation component "animc" and the internal
// operations the rest of the game-object library (instance deletion, the "go"
// module, the tests) uses on them.
#include <stdint.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject_anim.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>
#include <ylib/index_pool.h>

namespace qeGameObject
{
    const uint16_t INVALID_ANIMATION_INDEX = 0xFFFF;

    // Flag bits of Animation::m_Flags.
    const uint16_t ANIMATION_FLAG_PLAYING     = 1u << 0;
    const uint16_t ANIMATION_FLAG_FINISHED    = 1u << 1;   // ended by itself
    const uint16_t ANIMATION_FLAG_COMPOSITE   = 1u << 2;   // a vector whose elements run as animations of their own; never written
    const uint16_t ANIMATION_FLAG_BACKWARDS   = 1u << 3;
    const uint16_t ANIMATION_FLAG_NOT_STARTED = 1u << 4;
    const uint16_t ANIMATION_FLAG_TRANSFORM   = 1u << 5;   // a transform property of the game object itself
    const uint16_t ANIMATION_FLAG_RUNNING     = 1u << 6;   // in its property's chain of running animations

    // One running animation. Indices are stable indices (m_AnimMap maps them
    // to positions in the dense array). Every link is doubly kept so that
    // adding, replacing and removing an animation never walks the others.
    struct Animation
    {
        HInstance        m_Instance;
        uint64_t         m_ComponentId;     // 0: the game object itself
        uint64_t         m_PropertyId;      // the property, or the element of a vector
        uint32_t         m_Playback;
        AnimationCurve   m_Curve;
        float*           m_Value;           // live storage, or null: written through SetProperty
        float            m_From;            // taken when the animation starts
        float            m_To;
        float            m_Delay;           // remaining, >= 0
        float            m_Cursor;          // elapsed playing time
        float            m_Duration;        // >= 0
        float            m_InvDuration;     // 0 when the duration is 0
        AnimationStopped m_AnimationStopped;
        void*            m_Userdata1;       // the listener key when m_AnimationStopped is set
        void*            m_Userdata2;
        uint16_t         m_NextListener;    // next newer animation of the listener
        uint16_t         m_PrevListener;    // next older animation of the listener
        uint16_t         m_Index;           // stable index
        uint16_t         m_Next;            // next animation of the same instance
        uint16_t         m_Prev;            // previous animation of the same instance; the first one's is the last one
        uint16_t         m_NextRunning;     // next running animation of the same property
        uint16_t         m_PrevRunning;     // previous running animation of the same property
        uint16_t         m_Flags;
    };

    // One per collection.
    struct AnimWorld
    {
        qeArray<Animation>               m_Animations;        // dense
        qeArray<uint16_t>                m_AnimMap;           // stable index -> position; size MAX_ANIMATIONS
        qeIndexPool<uint16_t>            m_AnimMapIndexPool;  // free stable indices
        qeHashTable<uint64_t, uint16_t>  m_InstanceToIndex;   // instance -> first animation (chain through m_Next, oldest first)
        qeHashTable<uint64_t, uint16_t>  m_ListenerToIndex;   // listener -> newest animation of it
        qeHashTable<uint64_t, uint16_t>  m_RunningToIndex;    // (instance, component, property) key -> a running animation of it
        uint32_t                         m_InUpdate : 1;
    };

    AnimWorld* GetAnimWorld(HCollection collection);              // null when stale or without "animc"
    AnimWorld* GetAnimWorld(Collection* collection);
    void       DeleteInstanceAnimations(Collection* collection, HInstance instance);
    // The instance was rebuilt into the record `to` (or lost its components
    // and kept `from`): animations of its transform write into `to`, those of
    // its components' properties go through the properties from now on.
    void       MoveInstanceAnimations(Collection* collection, HInstance instance, const Instance* from, Instance* to);
    bool       AddAnimation(AnimWorld* world, HInstance instance, uint64_t component_id, uint64_t property_id, uint32_t playback,
                            const AnimationCurve& curve, float* value, float from, float to, float duration, float delay,
                            AnimationStopped stopped, void* user_data1, void* user_data2, bool composite);

    // Component callbacks
    Result CompAnimNewWorld(const CreateWorldParams* params);
    Result CompAnimDeleteWorld(const DeleteWorldParams* params);
    Result CompAnimAddToUpdate(const AddToUpdateParams* params);
    Result CompAnimUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result);
    Result CompAnimCreateType(const ComponentTypeCreateContext* context, ComponentType* type); // the type's settings
}
