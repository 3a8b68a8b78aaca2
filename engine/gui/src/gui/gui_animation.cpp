// Property animations: one scene-wide array of running animations, each
// driving one float of a node record, kept sorted by the float's address.
#include "gui_private.h"

#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include <string.h>

namespace qeGui
{
    // Includes cancelled and finished animations that UpdateAnimations has not erased yet.
    uint32_t GetAnimationCount(HScene scene)
    {
        return scene->m_Animations.Size();
    }

    // The first position whose value pointer is not below value.
    static uint32_t LowerBound(HScene scene, const float* value)
    {
        // The binary search depends on the array staying sorted by m_Value. With floats at
        // addresses 10, 20 and 30, a search for 20 gives 1, for 25 gives 2 and for 40 gives 3,
        // which is the size, so callers check the index before reading.
        qeArray<Animation>& animations = scene->m_Animations;
        uint32_t low = 0;
        uint32_t high = animations.Size();
        while (low < high)
        {
            uint32_t mid = low + (high - low) / 2;
            if (animations[mid].m_Value < value)
                low = mid + 1;
            else
                high = mid;
        }
        return low;
    }

    // Uses the order-keeping Erase, since swapping the last record in would break the sorting that
    // LowerBound needs.
    static void RemoveAt(HScene scene, uint32_t index)
    {
        scene->m_Animations.Erase(index);
    }

    // Clearing the pointer makes a second call on the same record harmless. A copy of the record
    // still holds its own pointer, so only one of the copies may be released.
    static void ReleaseCurve(Animation* a)
    {
        if (a->m_Easing.m_Release)
            a->m_Easing.m_Release(&a->m_Easing);
        a->m_Easing.m_Release = 0;
    }

    // Ends all animations of the scene at once. Owners hear through m_AnimationDropped, and
    // m_AnimationComplete is not called. Records already flagged as reported are passed over,
    // since their curve and callback were dealt with at that time.
    void DropAnimations(HScene scene)
    {
        // A callback may look at the scene; it sees the array already empty.
        uint32_t count = scene->m_Animations.Size();
        if (count == 0)
            return;
        qeArray<Animation> dropped;
        dropped.SetCapacity(count);
        dropped.PushArray(scene->m_Animations.Begin(), count);
        scene->m_Animations.SetSize(0);
        for (Animation& a : dropped)
        {
            if (a.m_AnimationCompleteCalled)
                continue;
            a.m_AnimationCompleteCalled = 1;
            ReleaseCurve(&a);
            if (a.m_AnimationDropped)
                a.m_AnimationDropped(scene, a.m_Node, a.m_Userdata1, a.m_Userdata2);
        }
    }

    // Starts animating one float and replaces any animation that already drives the same address,
    // so there is at most one record per float. Returns null with a warning if the array is full.
    // The pointer returned is good only until the array next changes, because inserting and
    // erasing move records.
    Animation* AnimateValue(HScene scene, HNode node, float* value, float to, const EasingCurve& easing,
                            Playback playback, float duration, float delay, float playback_rate,
                            AnimationComplete complete, void* userdata1, void* userdata2, AnimationDropped dropped)
    {
        GetNode(scene, node);
        qeArray<Animation>& animations = scene->m_Animations;
        uint32_t index = LowerBound(scene, value);
        Animation* a;
        if (index < animations.Size() && animations[index].m_Value == value)
        {
            a = &animations[index];
            // The replaced animation ends unfinished: its owner hears of it and
            // its curve is freed, as if it had been cancelled.
            if (!a->m_AnimationCompleteCalled)
            {
                // Flagged in the array before the copy is taken, so nothing the callback sets off
                // can report this record or release its curve a second time. The copy is used from
                // here on because the callback may move the array.
                a->m_AnimationCompleteCalled = 1;
                Animation old = *a;
                ReleaseCurve(&old);
                if (old.m_AnimationComplete)
                    old.m_AnimationComplete(scene, old.m_Node, false, old.m_Userdata1, old.m_Userdata2);
                else if (old.m_AnimationDropped)
                    old.m_AnimationDropped(scene, old.m_Node, old.m_Userdata1, old.m_Userdata2);
            }
            // The callback may have started or cancelled animations.
            index = LowerBound(scene, value);
            // If the old record is still there its slot is reused, which works even in a full
            // array. If the callback led to its removal, the new one is inserted like any other.
            if (index < animations.Size() && animations[index].m_Value == value)
            {
                a = &animations[index];
            }
            else if (animations.Full())
            {
                qeLogWarning("Out of animation resources (%d)", (int)animations.Size());
                return 0;
            }
            else
            {
                animations.SetSize(animations.Size() + 1);
                memmove((void*)(animations.Begin() + index + 1), (const void*)(animations.Begin() + index),
                        sizeof(Animation) * (animations.Size() - index - 1));
                a = &animations[index];
            }
        }
        else
        {
            if (animations.Full())
            {
                qeLogWarning("Out of animation resources (%d)", (int)animations.Size());
                return 0;
            }
            // Opens a gap at index by moving the tail up one place. Going from 5 to 6 records with
            // index 2 moves 6 - 2 - 1 = 3 of them. The ranges overlap, hence memmove.
            animations.SetSize(animations.Size() + 1);
            memmove((void*)(animations.Begin() + index + 1), (const void*)(animations.Begin() + index),
                    sizeof(Animation) * (animations.Size() - index - 1));
            a = &animations[index];
        }
        // The slot still holds an older record's data, so its cancelled, reported and direction
        // flags must be wiped.
        memset((void*)a, 0, sizeof(*a));
        a->m_Node = node;
        a->m_Value = value;
        a->m_From = 0.0f;
        a->m_To = to;
        a->m_Delay = delay < 0.0f ? 0.0f : delay;
        a->m_Elapsed = 0.0f;
        a->m_Duration = duration < 0.0f ? 0.0f : duration;
        a->m_PlaybackRate = playback_rate;
        a->m_Easing = easing;
        a->m_Playback = (uint32_t)playback;
        a->m_AnimationComplete = complete;
        a->m_Userdata1 = userdata1;
        a->m_Userdata2 = userdata2;
        a->m_AnimationDropped = dropped;
        // Makes UpdateAnimations read the start value from the float once the delay has run out,
        // so changes made to it during the delay count.
        a->m_FirstUpdate = 1;
        return a;
    }

    // A property hash names either one component or, with component 255, the whole vector, which
    // becomes four separate animations. An unknown hash is logged and starts nothing.
    void AnimateNodeHash(HScene scene, HNode node, uint64_t property, const qeVMath::Vector4& to,
                         const EasingCurve& easing, Playback playback, float duration, float delay,
                         AnimationComplete complete, void* userdata1, void* userdata2, AnimationDropped dropped)
    {
        Property p;
        uint32_t component;
        if (!GetPropertyFromHash(property, &p, &component))
        {
            qeLogError("property '%s' not found", qeHashReverseSafe64(property));
            return;
        }
        Node* n = GetNode(scene, node);
        if (component != 255)
        {
            AnimateValue(scene, node, &n->m_Properties[p][component], to[component], easing, playback, duration, delay,
                         1.0f, complete, userdata1, userdata2, dropped);
            return;
        }
        // The four animations share one curve, so only the last carries its release function and
        // the callbacks. Otherwise the curve would be released, and the owner told, four times.
        EasingCurve shared = easing;
        shared.m_Release = 0;
        for (int i = 0; i < 3; ++i)
            AnimateValue(scene, node, &n->m_Properties[p][i], to[i], shared, playback, duration, delay, 1.0f, 0, 0, 0);
        AnimateValue(scene, node, &n->m_Properties[p][3], to[3], easing, playback, duration, delay, 1.0f, complete,
                     userdata1, userdata2, dropped);
    }

    // Compares the node handle as well as the address, so an animation started under another
    // handle is not returned. A cancelled animation is still found until it is erased.
    Animation* FindAnimation(HScene scene, HNode node, float* value)
    {
        qeArray<Animation>& animations = scene->m_Animations;
        uint32_t index = LowerBound(scene, value);
        if (index < animations.Size() && animations[index].m_Value == value && animations[index].m_Node == node)
            return &animations[index];
        return 0;
    }

    // Only marks the record, so no records move and callbacks may call it. The float keeps its
    // present value, and UpdateAnimations later erases the record and reports it as unfinished.
    void CancelAnimation(HScene scene, HNode node, float* value)
    {
        if (Animation* a = FindAnimation(scene, node, value))
            a->m_Cancelled = 1;
    }

    void CancelAnimationHash(HScene scene, HNode node, uint64_t property)
    {
        Node* n = GetNode(scene, node);
        // Property 0 stands for everything the node animates, including its flipbook cursor, which
        // lies outside m_Properties and has no property hash here.
        if (property == 0)
        {
            for (Animation& a : scene->m_Animations)
            {
                if (a.m_Node == node)
                    a.m_Cancelled = 1;
            }
            return;
        }
        Property p;
        uint32_t component;
        if (!GetPropertyFromHash(property, &p, &component))
        {
            qeLogError("property '%s' not found", qeHashReverseSafe64(property));
            return;
        }
        for (uint32_t i = 0; i < 4; ++i)
        {
            if (component == 255 || component == i)
                CancelAnimation(scene, node, &n->m_Properties[p][i]);
        }
    }

    // Depends on the enum's order: the looping modes must come after PLAYBACK_ONCE_PINGPONG.
    static bool IsOnce(uint32_t playback)
    {
        return playback <= PLAYBACK_ONCE_PINGPONG;
    }

    // Works in two passes. The first advances each animation, writes its float and reports those
    // that play once and reach their end. The second erases finished and cancelled records and
    // reports the ones not yet reported.
    void UpdateAnimations(HScene scene, float dt)
    {
        qeArray<Animation>& animations = scene->m_Animations;
        uint32_t active = 0;
        // Callbacks may start animations and so move records: index, not pointers.
        for (uint32_t i = 0; i < animations.Size(); ++i)
        {
            Animation* a = &animations[i];
            if (a->m_Elapsed > a->m_Duration || a->m_Cancelled)
                continue;
            // An animation that plays once and stands exactly at its end is done and waits for the
            // second pass. Zero duration is let through, because it starts at its end and still
            // has to write its final value.
            if (IsOnce(a->m_Playback) && a->m_Duration > 0.0f && a->m_Elapsed == a->m_Duration)
                continue;
            // While the node is disabled, neither the delay nor the elapsed time advances.
            if (!IsNodeEnabled(scene, a->m_Node, true))
                continue;
            ++active;
            // A step equal to the delay only uses it up. With a delay of 0.5 and steps of 0.25,
            // two updates wait and the third begins to move the value.
            if (dt <= a->m_Delay)
            {
                a->m_Delay -= dt;
                continue;
            }
            if (a->m_FirstUpdate)
            {
                a->m_From = *a->m_Value;
                // Carries over the part of this step that the delay did not use. With 0.1 of delay
                // left, a step of 0.25 and rate 1, the animation starts at -0.1 + 0.25 = 0.15.
                a->m_Elapsed = -a->m_Delay;
                a->m_Delay = 0.0f;
                a->m_FirstUpdate = 0;
            }
            float step = dt * a->m_PlaybackRate;
            // For example, with duration 1 and step 0.25, reaching 0.9 gives 0.9 + 0.125, which is
            // past 1, so the time becomes exactly 1. The tests for the end below rely on that.
            float e = a->m_Elapsed + step;
            // Within half a step of its end an animation lands exactly on it.
            if (e + step * 0.5f >= a->m_Duration)
                e = a->m_Duration;
            a->m_Elapsed = e;
            // Zero duration counts as fully played, which also avoids dividing by zero.
            float t = (a->m_Duration != 0.0f && e <= a->m_Duration) ? e / a->m_Duration : 1.0f;
            float u = t;
            if (a->m_Playback == PLAYBACK_ONCE_BACKWARD || a->m_Playback == PLAYBACK_LOOP_BACKWARD || a->m_Backwards)
                u = 1.0f - t;
            // Folds the time so that one duration covers the way out and back: 0.25 becomes 0.5,
            // 0.5 becomes 1, 0.75 becomes 0.5 and 1 becomes 0. The value ends where it began.
            if (a->m_Playback == PLAYBACK_ONCE_PINGPONG || a->m_Playback == PLAYBACK_LOOP_PINGPONG)
            {
                u *= 2.0f;
                if (u > 1.0f)
                    u = 2.0f - u;
            }
            *a->m_Value = a->m_From + (a->m_To - a->m_From) * qeEasing::Evaluate(a->m_Easing.m_Curve, u);
            GetNode(scene, a->m_Node)->m_DirtyLocal = 1;
            if (t < 1.0f)
                continue;
            if (IsOnce(a->m_Playback))
            {
                if (a->m_AnimationCompleteCalled)
                    continue;
                a->m_AnimationCompleteCalled = 1;
                ReleaseCurve(a);
                if (a->m_AnimationComplete)
                {
                    // Called through a copy because the callback may move or remove the record,
                    // and the record is not touched after it.
                    Animation done = *a;
                    done.m_AnimationComplete(scene, done.m_Node, true, done.m_Userdata1, done.m_Userdata2);
                }
            }
            else
            {
                // The time was set exactly to the duration, so this returns it to 0 and the second
                // pass leaves the loop running. A loop of zero duration still counts as finished
                // there and is removed.
                a->m_Elapsed -= a->m_Duration;
                if (a->m_Playback == PLAYBACK_LOOP_PINGPONG)
                    a->m_Backwards ^= 1;
            }
        }

        uint32_t i = 0;
        while (i < animations.Size())
        {
            Animation* a = &animations[i];
            // The delay is checked too, so an animation of zero duration that is still waiting is
            // not taken for finished.
            bool finished = a->m_Elapsed >= a->m_Duration && a->m_Delay == 0.0f;
            if (!a->m_Cancelled && !finished)
            {
                ++i;
                continue;
            }
            // Copied and erased before any callback runs, so the callback sees an array without
            // this record.
            Animation done = *a;
            RemoveAt(scene, i);
            if (!done.m_AnimationCompleteCalled)
            {
                ReleaseCurve(&done);
                // The owner gets true for a finished animation and false for a cancelled one. The
                // dropped callback is used only when there is no completion callback.
                if (done.m_AnimationComplete)
                    done.m_AnimationComplete(scene, done.m_Node, !done.m_Cancelled, done.m_Userdata1, done.m_Userdata2);
                else if (done.m_AnimationDropped)
                    done.m_AnimationDropped(scene, done.m_Node, done.m_Userdata1, done.m_Userdata2);
            }
            // A callback may have started animations before this position.
            i = LowerBound(scene, done.m_Value);
        }
        (void)active;
    }
}
