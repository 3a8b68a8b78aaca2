#pragma once
// Property animation: tweens of numeric properties of game objects and their
// components (a number, or each element of a vector3, vector4 or quat) over
// time, with a playback mode, an easing curve, a duration, a delay and an
// optional function told when the animation ends.
//
// The component type "animc" owns one animation world per collection and
// advances it once per frame in the update pass; it has no components.
// Animations of an instance are removed when the instance is deleted.
//
// A newly starting animation replaces the one that runs on the same property
// of the same component. Main thread only.
#include <stdint.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_props_types.h>
#include <ylib/easing.h>

namespace qeGameObject
{
    // Playback modes; the numbers are the values of the script constants
    // "PLAYBACK_NONE" ... "PLAYBACK_LOOP_PINGPONG".
    enum Playback
    {
        PLAYBACK_NONE          = 0,   // the start value every frame, never ends
        PLAYBACK_ONCE_FORWARD  = 1,
        PLAYBACK_ONCE_BACKWARD = 2,
        PLAYBACK_ONCE_PINGPONG = 3,
        PLAYBACK_LOOP_FORWARD  = 4,
        PLAYBACK_LOOP_BACKWARD = 5,
        PLAYBACK_LOOP_PINGPONG = 6,
        PLAYBACK_COUNT         = 7,
    };

    const uint32_t MAX_ANIMATIONS = 65000;   // animations per collection

    // An easing curve with the means to release what keeps its samples alive
    // (a script's vector held by a registry reference). The release function
    // runs once, when the animation that owns the curve is removed.
    struct AnimationCurve
    {
        qeEasing::Curve m_Curve;                                   // type 0..40, or TYPE_FLOAT_VECTOR with samples
        void          (*m_ReleaseFunction)(AnimationCurve* curve); // null: nothing to release
        void*           m_ReleaseContext;
        int32_t         m_ReleaseReference;
    };

    // Told when an animation is removed: finished is true when it ended by
    // itself, false when it was replaced, cancelled or its instance deleted.
    // May start new animations.
    typedef void (*AnimationStopped)(HInstance instance, uint64_t component_id, uint64_t property_id, bool finished,
                                     void* user_data1, void* user_data2);

    // Registration of the component type "animc" (links its descriptor).
    void RegisterAnimComponentType();

    // Starts an animation of a property of the instance (component id 0: the
    // game object's own transform properties). A number target for a vector3
    // or vector4 property animates every element to it. Results:
    // PROPERTY_RESULT_OK; INVALID_INSTANCE when the instance is not in that
    // collection; the failure of reading the property; UNSUPPORTED_OPERATION
    // for a read-only value (or a collection without an animation world);
    // TYPE_MISMATCH when the target does not fit; UNSUPPORTED_TYPE for a
    // property that is no number or vector; BUFFER_OVERFLOW when there is no
    // room (logged). On success the animation owns the curve's release
    // (m_ReleaseFunction is cleared in *curve for vector properties, whose
    // elements share the curve) and the completion function will be called
    // exactly once; on failure nothing was added and both stay the caller's.
    PropertyResult Animate(HCollection collection, HInstance instance, uint64_t component_id, uint64_t property_id,
                           Playback playback, const PropertyVariant& to, AnimationCurve* curve, float duration, float delay,
                           AnimationStopped stopped, void* user_data1, void* user_data2);

    // Stops the animations of a property (0: every property of the component);
    // their completion functions are told "not finished" by the next update.
    PropertyResult CancelAnimations(HCollection collection, HInstance instance, uint64_t component_id, uint64_t property_id);

    // Detaches every completion function registered with user_data1 == listener;
    // the animations keep running.
    void CancelAnimationCallbacks(HCollection collection, void* listener);

    // Ends and removes every animation of the instance at once (during the
    // update: stops them; the update removes them).
    void DeleteInstanceAnimations(HCollection collection, HInstance instance);

    // Animations alive in the collection's world (0 without a world).
    uint32_t GetAnimationCount(HCollection collection);
}
