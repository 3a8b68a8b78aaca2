// The property-animation component "animc": one animation world per
// collection, advanced once per frame.
//
// Storage: animations live densely in m_Animations (removal moves the last one
// into the hole); a stable 16-bit index per animation survives those moves
// through m_AnimMap. The animations of one instance form a chain of stable
// indices through m_Next, oldest first, headed by m_InstanceToIndex (m_Prev
// links back, the first one's to the last one, so both ends are at hand); the
// animations of one listener form a doubly linked chain headed by the newest
// in m_ListenerToIndex; the running animations of one property (started, not
// delayed, not stopped) form a doubly linked chain in m_RunningToIndex, which
// is what a starting animation replaces. No operation on one animation walks
// the others, so a game may start thousands on one property in a frame.
// Everything is sized when the world is made, except the dense array and the
// running table, which grow together in large steps up to MAX_ANIMATIONS; a
// frame allocates nothing.
//
// A vector property is animated as one composite record (which carries the
// completion function and the curve's release, and is never written) plus one
// record per element (which write the values).
#include "gameobject/comp_anim.h"

#include <math.h>
#include <string.h>

#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include "gameobject/gameobject_private.h"
#include "ylib/profile.h"

namespace qeGameObject
{
    static const uint32_t INITIAL_ANIMATION_CAPACITY = 512;
    static const uint32_t MAX_CAPACITY_STEP = 2048;
    static const int16_t  ANIM_UPDATE_ORDER = 250;
    static const char     ANIM_TYPE_NAME[] = "animc";

    static qeProfile::HProperty g_AnimCountProperty = qeProfile::RegisterUIntProperty("rmtp_ComponentsAnim");

    // ------------------------------------------------------------------ worlds

    static uint64_t AnimTypeNameHash()
    {
        static const uint64_t hash = qeHashString64(ANIM_TYPE_NAME);
        return hash;
    }

    AnimWorld* GetAnimWorld(Collection* collection)
    {
        if (!collection)
            return 0;
        Register* regist = collection->m_Register;
        const uint64_t name_hash = AnimTypeNameHash();
        for (uint32_t i = 0; i < regist->m_ComponentTypeCount; ++i)
        {
            if (regist->m_ComponentTypes[i].m_NameHash == name_hash &&
                regist->m_ComponentTypes[i].m_NewWorldFunction == CompAnimNewWorld)
                return (AnimWorld*)collection->m_ComponentWorlds[i];
        }
        return 0;
    }

    AnimWorld* GetAnimWorld(HCollection collection)
    {
        return GetAnimWorld(GetCollectionByHandle(collection));
    }

    Result CompAnimNewWorld(const CreateWorldParams* params)
    {
        if (!params->m_World)
            return RESULT_UNKNOWN_ERROR;
        AnimWorld* world = new AnimWorld();
        world->m_Animations.SetCapacity(INITIAL_ANIMATION_CAPACITY);
        world->m_AnimMap.SetCapacity(MAX_ANIMATIONS);
        world->m_AnimMap.SetSize(MAX_ANIMATIONS);
        world->m_AnimMapIndexPool.SetCapacity((uint16_t)MAX_ANIMATIONS);
        uint32_t capacity = params->m_MaxInstances > 0 ? params->m_MaxInstances : 1;
        uint32_t table_size = capacity / 3 > 0 ? capacity / 3 : 1;
        world->m_InstanceToIndex.SetCapacity(table_size, capacity);
        world->m_ListenerToIndex.SetCapacity(table_size, capacity);
        // Never fuller than the dense array: each entry names a live animation.
        world->m_RunningToIndex.SetCapacity(INITIAL_ANIMATION_CAPACITY * 2, INITIAL_ANIMATION_CAPACITY);
        world->m_InUpdate = 0;
        *params->m_World = world;
        return RESULT_OK;
    }

    // Completion and release functions are not called: a world goes away with
    // its collection, after every instance (and so every animation) is gone.
    Result CompAnimDeleteWorld(const DeleteWorldParams* params)
    {
        if (!params->m_World)
            return RESULT_UNKNOWN_ERROR;
        delete (AnimWorld*)params->m_World;
        return RESULT_OK;
    }

    Result CompAnimAddToUpdate(const AddToUpdateParams*)
    {
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ records

    static Animation* GetByIndex(AnimWorld* world, uint16_t index)
    {
        return &world->m_Animations[world->m_AnimMap[index]];
    }

    static bool SameProperty(const Animation* a, const Animation* b)
    {
        return a->m_Instance == b->m_Instance && a->m_ComponentId == b->m_ComponentId && a->m_PropertyId == b->m_PropertyId;
    }

    // A colliding key only puts two properties in one chain; the walks compare
    // the ids.
    static uint64_t RunningKey(const Animation* animation)
    {
        const uint64_t ids[3] = {(uint64_t)animation->m_Instance, animation->m_ComponentId, animation->m_PropertyId};
        return qeHashBufferNoReverse64(ids, sizeof(ids));
    }

    static void LinkRunning(AnimWorld* world, Animation* animation)
    {
        const uint64_t key = RunningKey(animation);
        uint16_t* head = world->m_RunningToIndex.Get(key);
        animation->m_PrevRunning = INVALID_ANIMATION_INDEX;
        if (head)
        {
            animation->m_NextRunning = *head;
            GetByIndex(world, *head)->m_PrevRunning = animation->m_Index;
            *head = animation->m_Index;
        }
        else
        {
            animation->m_NextRunning = INVALID_ANIMATION_INDEX;
            world->m_RunningToIndex.Put(key, animation->m_Index);
        }
        animation->m_Flags |= ANIMATION_FLAG_RUNNING;
    }

    static void UnlinkRunning(AnimWorld* world, Animation* animation)
    {
        if (!(animation->m_Flags & ANIMATION_FLAG_RUNNING))
            return;
        animation->m_Flags &= (uint16_t)~ANIMATION_FLAG_RUNNING;
        const uint16_t next = animation->m_NextRunning;
        const uint16_t prev = animation->m_PrevRunning;
        if (next != INVALID_ANIMATION_INDEX)
            GetByIndex(world, next)->m_PrevRunning = prev;
        if (prev != INVALID_ANIMATION_INDEX)
        {
            GetByIndex(world, prev)->m_NextRunning = next;
        }
        else
        {
            const uint64_t key = RunningKey(animation);
            if (next != INVALID_ANIMATION_INDEX)
                *world->m_RunningToIndex.Get(key) = next;
            else
                world->m_RunningToIndex.Erase(key);
        }
        animation->m_NextRunning = INVALID_ANIMATION_INDEX;
        animation->m_PrevRunning = INVALID_ANIMATION_INDEX;
    }

    static void Stop(AnimWorld* world, Animation* animation)
    {
        animation->m_Flags &= (uint16_t)~(ANIMATION_FLAG_PLAYING | ANIMATION_FLAG_FINISHED);
        UnlinkRunning(world, animation);
    }

    static bool IsVectorType(PropertyType type)
    {
        return type == PROPERTY_TYPE_VECTOR3 || type == PROPERTY_TYPE_VECTOR4 || type == PROPERTY_TYPE_QUAT;
    }

    // Elements of a vector value: "scale.xy" reads as a vector3 that names
    // only two element ids.
    static uint32_t ElementCount(const PropertyValue& value)
    {
        switch (value.m_Variant.m_Type)
        {
            case PROPERTY_TYPE_NUMBER:  return 1;
            case PROPERTY_TYPE_VECTOR3: return value.m_ElementIds[2] == 0 ? 2 : 3;
            case PROPERTY_TYPE_VECTOR4:
            case PROPERTY_TYPE_QUAT:    return 4;
            default:                    return 0;
        }
    }

    // Room for `count` new animations of the instance, one listener entry
    // included. Logs what AddAnimation would log when a part is full.
    static bool HasRoom(AnimWorld* world, HInstance instance, void* listener, bool has_listener, uint32_t count)
    {
        if (world->m_Animations.Size() + count > MAX_ANIMATIONS || world->m_AnimMapIndexPool.Remaining() < count)
        {
            qeLogError("Animation could not be stored since the buffer is full (%d).", (int)MAX_ANIMATIONS);
            return false;
        }
        if (!world->m_InstanceToIndex.Get(instance) && world->m_InstanceToIndex.Full())
        {
            qeLogError("Animation could not be stored since the instance buffer is full (%d).", (int)world->m_InstanceToIndex.Size());
            return false;
        }
        if (has_listener && !world->m_ListenerToIndex.Get((uint64_t)(uintptr_t)listener) && world->m_ListenerToIndex.Full())
        {
            qeLogError("Animation listener could not be stored since the buffer is full (%d).", (int)world->m_ListenerToIndex.Size());
            return false;
        }
        return true;
    }

    bool AddAnimation(AnimWorld* world, HInstance instance, uint64_t component_id, uint64_t property_id, uint32_t playback,
                      const AnimationCurve& curve, float* value, float from, float to, float duration, float delay,
                      AnimationStopped stopped, void* user_data1, void* user_data2, bool composite)
    {
        if (world->m_Animations.Size() >= MAX_ANIMATIONS || world->m_AnimMapIndexPool.Remaining() == 0)
        {
            qeLogError("Animation could not be stored since the buffer is full (%d).", (int)MAX_ANIMATIONS);
            return false;
        }
        const uint64_t listener_key = (uint64_t)(uintptr_t)user_data1;
        uint16_t* listener_head = stopped ? world->m_ListenerToIndex.Get(listener_key) : 0;
        if (stopped && !listener_head && world->m_ListenerToIndex.Full())
        {
            // Checked before anything is linked, so a failure leaves no trace.
            qeLogError("Animation listener could not be stored since the buffer is full (%d).", (int)world->m_ListenerToIndex.Size());
            return false;
        }

        uint16_t* head = world->m_InstanceToIndex.Get(instance);
        if (!head && world->m_InstanceToIndex.Full())
        {
            qeLogError("Animation could not be stored since the instance buffer is full (%d).", (int)world->m_InstanceToIndex.Size());
            return false;
        }
        uint16_t index = world->m_AnimMapIndexPool.Pop();
        uint16_t previous = index;   // the first of its instance links back to itself
        if (head)
        {
            Animation* first = GetByIndex(world, *head);
            previous = first->m_Prev;
            GetByIndex(world, previous)->m_Next = index;
            first->m_Prev = index;
        }
        else
        {
            world->m_InstanceToIndex.Put(instance, index);
        }

        if (world->m_Animations.Full())
        {
            uint32_t capacity = world->m_Animations.Capacity();
            uint32_t step = capacity / 4 + 1024;
            if (step > MAX_CAPACITY_STEP)
                step = MAX_CAPACITY_STEP;
            if (capacity + step > MAX_ANIMATIONS)
                step = MAX_ANIMATIONS - capacity;
            world->m_Animations.OffsetCapacity((int32_t)step);
            world->m_RunningToIndex.OffsetCapacity(world->m_Animations.Capacity() - world->m_RunningToIndex.Capacity());
        }

        Animation animation;
        memset(&animation, 0, sizeof(animation));
        animation.m_Instance = instance;
        animation.m_ComponentId = component_id;
        animation.m_PropertyId = property_id;
        animation.m_Playback = playback;
        animation.m_Curve = curve;
        animation.m_Value = value;
        animation.m_From = from;
        animation.m_To = to;
        animation.m_Delay = delay > 0.0f ? delay : 0.0f;
        animation.m_Duration = duration > 0.0f ? duration : 0.0f;
        animation.m_InvDuration = animation.m_Duration > 0.0f ? 1.0f / animation.m_Duration : 0.0f;
        animation.m_AnimationStopped = stopped;
        animation.m_Userdata1 = user_data1;
        animation.m_Userdata2 = user_data2;
        animation.m_NextListener = INVALID_ANIMATION_INDEX;
        animation.m_PrevListener = INVALID_ANIMATION_INDEX;
        animation.m_Index = index;
        animation.m_Next = INVALID_ANIMATION_INDEX;
        animation.m_Prev = previous;
        animation.m_NextRunning = INVALID_ANIMATION_INDEX;
        animation.m_PrevRunning = INVALID_ANIMATION_INDEX;
        animation.m_Flags = ANIMATION_FLAG_PLAYING | ANIMATION_FLAG_NOT_STARTED;
        if (composite)
            animation.m_Flags |= ANIMATION_FLAG_COMPOSITE;
        if (playback == PLAYBACK_ONCE_BACKWARD || playback == PLAYBACK_LOOP_BACKWARD)
            animation.m_Flags |= ANIMATION_FLAG_BACKWARDS;
        if (component_id == 0 && IsTransformProperty(property_id))
            animation.m_Flags |= ANIMATION_FLAG_TRANSFORM;

        if (stopped)
        {
            if (listener_head)
            {
                Animation* newest = GetByIndex(world, *listener_head);
                newest->m_NextListener = index;
                animation.m_PrevListener = newest->m_Index;
                // Put asserts on a full table even when the key is there.
                *listener_head = index;
            }
            else
            {
                world->m_ListenerToIndex.Put(listener_key, index);
            }
        }

        world->m_AnimMap[index] = (uint16_t)world->m_Animations.Size();
        world->m_Animations.Push(animation);
        return true;
    }

    // Takes the animation out of its listener's chain and detaches its
    // completion function.
    static void UnlinkListener(AnimWorld* world, Animation* animation)
    {
        uint16_t newer = animation->m_NextListener;
        uint16_t older = animation->m_PrevListener;
        if (newer != INVALID_ANIMATION_INDEX)
            GetByIndex(world, newer)->m_PrevListener = older;
        if (older != INVALID_ANIMATION_INDEX)
            GetByIndex(world, older)->m_NextListener = newer;
        if (newer == INVALID_ANIMATION_INDEX)
        {
            uint64_t key = (uint64_t)(uintptr_t)animation->m_Userdata1;
            uint16_t* head = world->m_ListenerToIndex.Get(key);
            if (head && *head == animation->m_Index)
            {
                if (older != INVALID_ANIMATION_INDEX)
                    *head = older;
                else
                    world->m_ListenerToIndex.Erase(key);
            }
        }
        animation->m_AnimationStopped = 0;
        animation->m_Userdata1 = 0;
        animation->m_Userdata2 = 0;
        animation->m_NextListener = INVALID_ANIMATION_INDEX;
        animation->m_PrevListener = INVALID_ANIMATION_INDEX;
    }

    // Unlinks the animation at `position` from its instance's chain, gives its
    // stable index back and moves the last animation into its place.
    static void RemoveAt(AnimWorld* world, uint32_t position)
    {
        Animation* animation = &world->m_Animations[position];
        UnlinkRunning(world, animation);
        const uint16_t index = animation->m_Index;
        const uint16_t next = animation->m_Next;
        const uint16_t previous = animation->m_Prev;
        uint16_t* head = world->m_InstanceToIndex.Get(animation->m_Instance);
        QE_ASSERT(head != 0);
        if (*head == index)
        {
            if (next == INVALID_ANIMATION_INDEX)
            {
                world->m_InstanceToIndex.Erase(animation->m_Instance);
            }
            else
            {
                GetByIndex(world, next)->m_Prev = previous;   // the last one
                *head = next;
            }
        }
        else
        {
            GetByIndex(world, previous)->m_Next = next;
            GetByIndex(world, next != INVALID_ANIMATION_INDEX ? next : *head)->m_Prev = previous;
        }
        world->m_AnimMapIndexPool.Push(index);

        uint32_t last = world->m_Animations.Size() - 1;
        if (position != last)
        {
            world->m_Animations[position] = world->m_Animations[last];
            world->m_AnimMap[world->m_Animations[position].m_Index] = (uint16_t)position;
        }
        world->m_Animations.Pop();
    }

    static void ReleaseCurve(AnimationCurve* curve)
    {
        if (curve->m_ReleaseFunction)
        {
            void (*release)(AnimationCurve*) = curve->m_ReleaseFunction;
            curve->m_ReleaseFunction = 0;
            release(curve);
        }
    }

    // ------------------------------------------------------------------ update

    static void StartAnimations(AnimWorld* world, uint32_t count, float dt)
    {
        PropertyOptions options;
        InitPropertyOptions(&options);
        AddPropertyOptionsIndex(&options, 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            Animation* animation = &world->m_Animations[i];
            if (!(animation->m_Flags & ANIMATION_FLAG_PLAYING) || !(animation->m_Flags & ANIMATION_FLAG_NOT_STARTED) ||
                animation->m_Delay > dt)
                continue;
            animation->m_Flags &= (uint16_t)~ANIMATION_FLAG_NOT_STARTED;
            if (!(animation->m_Flags & ANIMATION_FLAG_COMPOSITE))
            {
                if (animation->m_Value)
                {
                    animation->m_From = *animation->m_Value;
                }
                else
                {
                    PropertyValue value;
                    if (GetProperty(animation->m_Instance, animation->m_ComponentId, animation->m_PropertyId, options, value) ==
                            PROPERTY_RESULT_OK &&
                        value.m_Variant.m_Type == PROPERTY_TYPE_NUMBER)
                        animation->m_From = (float)value.m_Variant.m_Number;
                    else
                        animation->m_From = 0.0f;
                    // The property system may have moved the array (a
                    // component's getter cannot add animations, but be exact).
                    animation = &world->m_Animations[i];
                }
            }

            // A newly starting animation replaces the ones running on the
            // same property. Every animation in the chain has started and
            // has no delay left (one that starts inside this frame's step
            // joins it in the advance pass, once its delay is spent), and
            // each stopped one leaves the chain, so the walk costs what it
            // stops.
            uint16_t* running = world->m_RunningToIndex.Get(RunningKey(animation));
            for (uint16_t at = running ? *running : INVALID_ANIMATION_INDEX; at != INVALID_ANIMATION_INDEX;)
            {
                Animation* other = GetByIndex(world, at);
                at = other->m_NextRunning;
                if (SameProperty(other, animation))
                    Stop(world, other);
            }
            if (animation->m_Delay <= 0.0f)
                LinkRunning(world, animation);
        }
    }

    // Advances one playing animation; true when it ended this frame.
    static bool Advance(Animation* animation, float dt)
    {
        if (animation->m_Delay > dt)
        {
            animation->m_Delay -= dt;
            return false;
        }
        if (animation->m_Playback != PLAYBACK_NONE)
            animation->m_Cursor += dt - animation->m_Delay;
        animation->m_Delay = 0.0f;

        bool ended = false;
        const float duration = animation->m_Duration;
        switch (animation->m_Playback)
        {
            case PLAYBACK_ONCE_FORWARD:
            case PLAYBACK_ONCE_BACKWARD:
            case PLAYBACK_ONCE_PINGPONG:
                if (animation->m_Cursor >= duration)
                {
                    animation->m_Cursor = duration;
                    ended = true;
                }
                break;
            case PLAYBACK_LOOP_FORWARD:
            case PLAYBACK_LOOP_BACKWARD:
            case PLAYBACK_LOOP_PINGPONG:
                // A huge frame relative to the duration would loop for long:
                // whole periods are taken off at once (the parity decides the
                // ping-pong direction).
                if (duration > 0.0f && animation->m_Cursor >= duration)
                {
                    float periods = floorf(animation->m_Cursor / duration);
                    animation->m_Cursor -= periods * duration;
                    while (animation->m_Cursor >= duration)
                    {
                        animation->m_Cursor -= duration;
                        periods += 1.0f;
                    }
                    if (animation->m_Cursor < 0.0f)
                        animation->m_Cursor = 0.0f;
                    if (animation->m_Playback == PLAYBACK_LOOP_PINGPONG && fmodf(periods, 2.0f) != 0.0f)
                        animation->m_Flags ^= ANIMATION_FLAG_BACKWARDS;
                }
                break;
            default:
                break;
        }
        return ended;
    }

    static float Sample(const Animation* animation)
    {
        float t;
        if (animation->m_Cursor >= animation->m_Duration)
        {
            t = 1.0f;
        }
        else
        {
            t = animation->m_Cursor * animation->m_InvDuration;
            t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
        }
        if (animation->m_Flags & ANIMATION_FLAG_BACKWARDS)
            t = 1.0f - t;
        if (animation->m_Playback == PLAYBACK_ONCE_PINGPONG || animation->m_Playback == PLAYBACK_LOOP_PINGPONG)
        {
            t = 2.0f * t;
            if (t > 1.0f)
                t = 2.0f - t;
        }
        float factor = qeEasing::Evaluate(animation->m_Curve.m_Curve, t);
        return animation->m_From + (animation->m_To - animation->m_From) * factor;
    }

    // Calls the completion function of a removed animation (a copy: the call
    // may add animations and move the array).
    static void NotifyStopped(const Animation& animation, bool finished)
    {
        if (animation.m_AnimationStopped)
            animation.m_AnimationStopped(animation.m_Instance, animation.m_ComponentId, animation.m_PropertyId, finished,
                                         animation.m_Userdata1, animation.m_Userdata2);
    }

    Result CompAnimUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result)
    {
        QE_PROFILE_SCOPE("Update");
        AnimWorld* world = (AnimWorld*)params->m_World;
        if (!world)
            return RESULT_OK;
        const float dt = params->m_UpdateContext ? params->m_UpdateContext->m_DT : 0.0f;
        world->m_InUpdate = 1;
        const uint32_t count = world->m_Animations.Size();
        qeProfile::AddUIntProperty(g_AnimCountProperty, count);

        StartAnimations(world, count, dt);

        PropertyOptions options;
        InitPropertyOptions(&options);
        AddPropertyOptionsIndex(&options, 0);
        bool transforms_updated = false;
        for (uint32_t i = 0; i < count; ++i)
        {
            Animation* animation = &world->m_Animations[i];
            if (!(animation->m_Flags & ANIMATION_FLAG_PLAYING))
                continue;
            bool ended = Advance(animation, dt);
            if (animation->m_Delay > 0.0f)
                continue;
            if (!(animation->m_Flags & ANIMATION_FLAG_COMPOSITE))
            {
                float value = Sample(animation);
                if (animation->m_Value)
                {
                    *animation->m_Value = value;
                }
                else
                {
                    // A failing set is ignored: the animation runs on.
                    SetProperty(animation->m_Instance, animation->m_ComponentId, animation->m_PropertyId, options,
                                PropertyVariant::FromNumber(value));
                    animation = &world->m_Animations[i];
                }
                if (animation->m_Flags & ANIMATION_FLAG_TRANSFORM)
                    transforms_updated = true;
            }
            if (ended)
            {
                animation->m_Flags = (uint16_t)((animation->m_Flags & ~ANIMATION_FLAG_PLAYING) | ANIMATION_FLAG_FINISHED);
                UnlinkRunning(world, animation);
            }
            else if (!(animation->m_Flags & ANIMATION_FLAG_RUNNING))
            {
                LinkRunning(world, animation);   // started with a part of this step as delay
            }
        }

        // Clean-up: every animation that no longer plays is removed. The same
        // position is looked at again after a removal (the last moved in), and
        // completion functions may add animations (the size is re-read).
        for (uint32_t i = 0; i < world->m_Animations.Size();)
        {
            Animation* animation = &world->m_Animations[i];
            if (animation->m_Flags & ANIMATION_FLAG_PLAYING)
            {
                ++i;
                continue;
            }
            if (animation->m_AnimationStopped)
            {
                Animation copy = *animation;
                NotifyStopped(copy, (copy.m_Flags & ANIMATION_FLAG_FINISHED) != 0);
                animation = &world->m_Animations[i];
                // The function may have detached itself (CancelAnimationCallbacks).
                if (animation->m_AnimationStopped)
                    UnlinkListener(world, animation);
            }
            ReleaseCurve(&animation->m_Curve);
            RemoveAt(world, i);
        }

        world->m_InUpdate = 0;
        if (result)
            result->m_TransformsUpdated = transforms_updated;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ animate and cancel

    PropertyResult Animate(HCollection collection_handle, HInstance instance_handle, uint64_t component_id, uint64_t property_id,
                           Playback playback, const PropertyVariant& to, AnimationCurve* curve, float duration, float delay,
                           AnimationStopped stopped, void* user_data1, void* user_data2)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(instance_handle, &collection);
        if (collection_handle == 0 || !instance || collection->m_HCollection != collection_handle)
            return PROPERTY_RESULT_INVALID_INSTANCE;
        if ((uint32_t)playback >= PLAYBACK_COUNT)
            return PROPERTY_RESULT_UNSUPPORTED_VALUE;

        PropertyOptions options;
        InitPropertyOptions(&options);
        AddPropertyOptionsIndex(&options, 0);
        PropertyValue value;
        PropertyResult result = GetProperty(collection, instance, component_id, property_id, options, value);
        if (result != PROPERTY_RESULT_OK)
            return result;
        if (value.m_ReadOnly)
            return PROPERTY_RESULT_UNSUPPORTED_OPERATION;

        const PropertyVariant& current = value.m_Variant;
        PropertyVariant target = to;
        if (target.m_Type != current.m_Type)
        {
            if (target.m_Type == PROPERTY_TYPE_NUMBER &&
                (current.m_Type == PROPERTY_TYPE_VECTOR3 || current.m_Type == PROPERTY_TYPE_VECTOR4))
            {
                float number = (float)target.m_Number;
                target.m_Type = current.m_Type;
                for (uint32_t i = 0; i < 4; ++i)
                    target.m_V4[i] = number;
            }
            else
            {
                return PROPERTY_RESULT_TYPE_MISMATCH;
            }
        }
        if (current.m_Type != PROPERTY_TYPE_NUMBER && !IsVectorType(current.m_Type))
            return PROPERTY_RESULT_UNSUPPORTED_TYPE;

        AnimWorld* world = GetAnimWorld(collection);
        if (!world)
        {
            qeLogError("The collection has no property animation world (component type '%s').", ANIM_TYPE_NAME);
            return PROPERTY_RESULT_UNSUPPORTED_OPERATION;
        }

        // All records or none: a composite without its elements (or elements
        // without the record that releases their curve) must never exist.
        const uint32_t elements = ElementCount(value);
        const uint32_t records = current.m_Type == PROPERTY_TYPE_NUMBER ? 1 : 1 + elements;
        if (!HasRoom(world, instance_handle, user_data1, stopped != 0, records))
            return PROPERTY_RESULT_BUFFER_OVERFLOW;

        if (current.m_Type == PROPERTY_TYPE_NUMBER)
        {
            if (!AddAnimation(world, instance_handle, component_id, property_id, playback, *curve, value.m_ValuePtr,
                              (float)current.m_Number, (float)target.m_Number, duration, delay, stopped, user_data1, user_data2,
                              false))
                return PROPERTY_RESULT_BUFFER_OVERFLOW;
            curve->m_ReleaseFunction = 0;
            return PROPERTY_RESULT_OK;
        }

        if (!AddAnimation(world, instance_handle, component_id, property_id, playback, *curve, 0, 0.0f, 0.0f, duration, delay,
                          stopped, user_data1, user_data2, true))
            return PROPERTY_RESULT_BUFFER_OVERFLOW;
        // Only the composite releases the shared curve.
        curve->m_ReleaseFunction = 0;
        for (uint32_t i = 0; i < elements; ++i)
        {
            float* element_value = value.m_ValuePtr ? value.m_ValuePtr + i : 0;
            if (!AddAnimation(world, instance_handle, component_id, value.m_ElementIds[i], playback, *curve, element_value,
                              current.m_V4[i], target.m_V4[i], duration, delay, 0, 0, 0, false))
                return PROPERTY_RESULT_BUFFER_OVERFLOW;
        }
        return PROPERTY_RESULT_OK;
    }

    PropertyResult CancelAnimations(HCollection collection_handle, HInstance instance_handle, uint64_t component_id, uint64_t property_id)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(instance_handle, &collection);
        if (collection_handle == 0 || !instance || collection->m_HCollection != collection_handle)
            return PROPERTY_RESULT_INVALID_INSTANCE;

        uint32_t elements = 0;
        PropertyValue value;
        if (property_id != 0)
        {
            PropertyOptions options;
            InitPropertyOptions(&options);
            AddPropertyOptionsIndex(&options, 0);
            PropertyResult result = GetProperty(collection, instance, component_id, property_id, options, value);
            if (result != PROPERTY_RESULT_OK)
                return result;
            elements = ElementCount(value);
            if (elements == 0)
                return PROPERTY_RESULT_UNSUPPORTED_TYPE;
        }

        AnimWorld* world = GetAnimWorld(collection);
        if (!world)
            return PROPERTY_RESULT_OK;
        uint16_t* head = world->m_InstanceToIndex.Get(instance_handle);
        if (!head)
            return PROPERTY_RESULT_OK;
        for (uint16_t at = *head; at != INVALID_ANIMATION_INDEX;)
        {
            Animation* animation = GetByIndex(world, at);
            at = animation->m_Next;
            if (animation->m_ComponentId != component_id)
                continue;
            bool match = property_id == 0 || animation->m_PropertyId == property_id;
            for (uint32_t i = 0; !match && elements >= 2 && i < elements; ++i)
                match = animation->m_PropertyId == value.m_ElementIds[i];
            if (match)
                Stop(world, animation);
        }
        return PROPERTY_RESULT_OK;
    }

    void CancelAnimationCallbacks(HCollection collection, void* listener)
    {
        AnimWorld* world = GetAnimWorld(collection);
        if (!world)
            return;
        const uint64_t key = (uint64_t)(uintptr_t)listener;
        uint16_t* head = world->m_ListenerToIndex.Get(key);
        if (!head)
            return;
        for (uint16_t at = *head; at != INVALID_ANIMATION_INDEX;)
        {
            Animation* animation = GetByIndex(world, at);
            at = animation->m_PrevListener;
            animation->m_AnimationStopped = 0;
            animation->m_Userdata1 = 0;
            animation->m_Userdata2 = 0;
            animation->m_NextListener = INVALID_ANIMATION_INDEX;
            animation->m_PrevListener = INVALID_ANIMATION_INDEX;
        }
        world->m_ListenerToIndex.Erase(key);
    }

    void DeleteInstanceAnimations(Collection* collection, HInstance instance)
    {
        AnimWorld* world = GetAnimWorld(collection);
        if (!world)
            return;
        uint16_t* head = world->m_InstanceToIndex.Get(instance);
        if (!head)
            return;
        if (world->m_InUpdate)
        {
            for (uint16_t at = *head; at != INVALID_ANIMATION_INDEX;)
            {
                Animation* animation = GetByIndex(world, at);
                at = animation->m_Next;
                Stop(world, animation);
            }
            return;
        }

        // Each animation is taken out of every structure before its completion
        // function runs, so the function may add animations freely. Those it
        // adds to this instance (which is going away, and whose storage the
        // animations would write) are removed after the first round without
        // further calls, so the removal always ends.
        uint32_t rounds = 0;
        while ((head = world->m_InstanceToIndex.Get(instance)) != 0)
        {
            uint32_t chain = 0;
            for (uint16_t at = *head; at != INVALID_ANIMATION_INDEX; at = GetByIndex(world, at)->m_Next)
                ++chain;
            const bool notify = rounds == 0;
            ++rounds;
            for (uint32_t n = 0; n < chain; ++n)
            {
                head = world->m_InstanceToIndex.Get(instance);
                if (!head)
                    break;
                uint32_t position = world->m_AnimMap[*head];
                Animation* animation = &world->m_Animations[position];
                Stop(world, animation);
                Animation copy = *animation;
                if (animation->m_AnimationStopped)
                    UnlinkListener(world, animation);
                RemoveAt(world, position);
                if (notify)
                    NotifyStopped(copy, false);
                ReleaseCurve(&copy.m_Curve);
            }
        }
    }

    void MoveInstanceAnimations(Collection* collection, HInstance instance, const Instance* from, Instance* to)
    {
        AnimWorld* world = GetAnimWorld(collection);
        uint16_t* head = world ? world->m_InstanceToIndex.Get(instance) : 0;
        if (!head)
            return;
        const uint8_t* begin = (const uint8_t*)from;
        const uint8_t* end = begin + sizeof(Instance);
        for (uint16_t at = *head; at != INVALID_ANIMATION_INDEX;)
        {
            Animation* animation = GetByIndex(world, at);
            at = animation->m_Next;
            const uint8_t* value = (const uint8_t*)animation->m_Value;
            if (!value)
                continue;
            if (value >= begin && value < end)
                animation->m_Value = (float*)((uint8_t*)to + (value - begin));
            else
                animation->m_Value = 0;   // a component's storage: its successor is reached through the property
        }
    }

    void DeleteInstanceAnimations(HCollection collection, HInstance instance)
    {
        DeleteInstanceAnimations(GetCollectionByHandle(collection), instance);
    }

    uint32_t GetAnimationCount(HCollection collection)
    {
        AnimWorld* world = GetAnimWorld(collection);
        return world ? world->m_Animations.Size() : 0;
    }

    // ------------------------------------------------------------------ registration

    Result CompAnimCreateType(const ComponentTypeCreateContext*, ComponentType* type)
    {
        type->SetUpdateOrder(ANIM_UPDATE_ORDER);
        type->SetRequiresWorldTransforms(true);
        type->SetNewWorldFunction(CompAnimNewWorld);
        type->SetDeleteWorldFunction(CompAnimDeleteWorld);
        type->SetAddToUpdateFunction(CompAnimAddToUpdate);
        type->SetUpdateFunction(CompAnimUpdate);
        return RESULT_OK;
    }

    static ComponentTypeDescriptor g_AnimComponentTypeDescriptor;

    void RegisterAnimComponentType()
    {
        // Linking the descriptor twice would make the list a loop.
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        AddComponentTypeDescriptor(&g_AnimComponentTypeDescriptor, ANIM_TYPE_NAME, CompAnimCreateType, 0);
    }
}
