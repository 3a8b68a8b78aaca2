/*
 * Plays animation states on an armature: it moves their time and fades, queues the events they
 * pass, and mixes their timelines into bone poses, slot displays and mesh deforms. fadeIn adds a
 * state to _states, and advanceTime then steps each one through _advanceState, deletes those that
 * have faded out, and calls _blend to write the result to the armature. Animation owns the states,
 * so a pointer returned by fadeIn is valid only until that removal or reset. Events go into the
 * DragonBones buffer through _queueEvent, so the listener is not called from here.
 */
#include "dragonbones/runtime/animation.h"

#include <math.h>

#include <algorithm>
#include <new>

#include "dragonbones/runtime/armature.h"

namespace dragonBones
{
    // Loops one advance may walk through; beyond that the earlier ones pass
    // without events, so a tiny duration cannot flood the event queue.
    static const long MAX_LOOPS_PER_ADVANCE = 64;

    // The values of a timeline at a (fractional) frame; false for an empty timeline.
    static bool Sample(const std::vector<TimelineFrame>& frames, float frame, size_t count, float* out)
    {
        if (frames.empty())
            return false;
        // Finds the last frame at or before the time by stepping back from the first later one;
        // this needs frames sorted by position. With frames at 0, 10 and 20, time 12 finds 20 and
        // steps back to 10. A time before the first frame uses the first frame.
        std::vector<TimelineFrame>::const_iterator after = std::upper_bound(
            frames.begin(), frames.end(), frame, [](float value, const TimelineFrame& f) { return value < (float)f.position; });
        size_t i = after == frames.begin() ? 0 : (size_t)(after - frames.begin()) - 1;
        const TimelineFrame& current = frames[i];
        // A frame with too few values makes the call fail before anything is written to out.
        if (current.values.size() < count)
            return false;
        const TimelineFrame* next = i + 1 < frames.size() ? &frames[i + 1] : nullptr;
        // Without a tween, a following frame or a positive duration, the current values are held.
        if (current.tween && next && current.duration > 0 && next->values.size() >= count)
        {
            // A frame at 10 lasting 10 gives 0.25 at time 12.5. The clamp keeps a time outside the
            // frame from overshooting either set of values.
            float progress = (frame - (float)current.position) / (float)current.duration;
            progress = progress < 0.0f ? 0.0f : (progress > 1.0f ? 1.0f : progress);
            for (size_t k = 0; k < count; ++k)
                out[k] = current.values[k] + (next->values[k] - current.values[k]) * progress;
        }
        else
        {
            for (size_t k = 0; k < count; ++k)
                out[k] = current.values[k];
        }
        return true;
    }

    // ------------------------------------------------------------------ AnimationState

    float AnimationState::getCurrentTime() const
    {
        // Also keeps a zero length out of fmod, which would return NaN.
        if (_duration <= 0.0f)
            return 0.0f;
        // A finished state holds its last pose rather than wrapping to the first.
        if (_completed)
            return _duration;
        // The position counts on through all loops: 2.5 seconds into a 1 second animation is 0.5
        // in the current loop.
        return (float)fmod(_position, (double)_duration);
    }

    // ------------------------------------------------------------------ Animation

    const std::vector<std::string>& Animation::getAnimationNames() const
    {
        // Static because the method returns a reference, which must stay valid when there is no
        // armature or no data.
        static const std::vector<std::string> none;
        const ArmatureData* data = _armature ? _armature->getArmatureData() : nullptr;
        return data ? data->animationNames : none;
    }

    bool Animation::hasAnimation(const std::string& animation_name) const
    {
        const std::vector<std::string>& names = getAnimationNames();
        return std::find(names.begin(), names.end(), animation_name) != names.end();
    }

    // Returns null for an unknown name. Otherwise the new state joins _states and makes its first
    // step, with its start events, at the next advanceTime.
    AnimationState* Animation::fadeIn(const std::string& animation_name, float fade_in_time, int play_times, int layer,
                                      const std::string& group, int fade_out_mode)
    {
        const ArmatureData* armature_data = _armature ? _armature->getArmatureData() : nullptr;
        const AnimationData* data = armature_data ? armature_data->getAnimation(animation_name) : nullptr;
        if (!data)
            return nullptr;
        // Written as a negated test so that NaN becomes 0 along with negative times.
        if (!(fade_in_time > 0.0f))
            fade_in_time = 0.0f;
        // Only mode 3 fades out other states, and only those that share both layer and group. It
        // runs before the new state is added, so that state does not fade itself out.
        if (fade_out_mode == 3)
            for (AnimationState* other : _states)
                if (other->layer == layer && other->group == group)
                    _fadeOut(other, fade_in_time);

        AnimationState* state = new (std::nothrow) AnimationState();
        if (!state)
            return nullptr;
        state->name = animation_name;
        state->group = group;
        state->layer = layer;
        // A negative count takes the animation's own play count; 0 loops without end.
        state->playTimes = play_times < 0 ? data->playTimes : (unsigned)play_times;
        state->animationData = data;
        // The length is stored in frames and played in seconds: 48 frames at 24 per second last 2
        // seconds.
        state->_duration = (float)data->duration / (float)armature_data->getFrameRate();
        state->_fadeTotal = fade_in_time;
        _states.push_back(state);
        return state;
    }

    // An empty name stops every state. Otherwise the search runs from the newest state back and
    // stops only the first match, so an older state of the same name plays on.
    void Animation::stop(const std::string& animation_name)
    {
        for (size_t i = _states.size(); i-- > 0;)
        {
            if (animation_name.empty())
            {
                _states[i]->stop();
            }
            else if (_states[i]->name == animation_name)
            {
                _states[i]->stop();
                return;
            }
        }
    }

    // Deletes the states at once, with no fade and no events; pointers handed out by fadeIn are
    // invalid afterwards.
    void Animation::reset()
    {
        for (AnimationState* state : _states)
            delete state;
        _states.clear();
    }

    void Animation::_fadeOut(AnimationState* state, float fade_time)
    {
        // A fade-out already under way keeps its pace; starting over would prolong it and queue a
        // second fadeOut event.
        if (state->_fadeState < 0)
            return;
        state->_fadeState = -1;
        state->_fadeTotal = fade_time;
        state->_fadeElapsed = 0.0f;
        // Fading starts from the weight reached so far, so a state interrupted during its fade-in
        // does not jump. From 0.4 over 0.2 seconds, the weight after 0.1 seconds is 0.4 * (1 -
        // 0.5) = 0.2.
        state->_fadeFrom = state->_weight;
        _queueEvent("fadeOut", state, state->getCurrentTime());
    }

    void Animation::_queueEvent(const char* type, const AnimationState* state, float time, const EventData* data)
    {
        IArmatureProxy* proxy = _armature ? _armature->getProxy() : nullptr;
        DragonBones* dragon_bones = _armature ? _armature->getDragonBones() : nullptr;
        // The listener check comes before the borrow, so unwanted events cost no event object.
        if (!proxy || !dragon_bones || !proxy->hasDBEventListener(type))
            return;
        EventObject* event = BaseObject::borrowObject<EventObject>();
        if (!event)
            return;
        event->type = type;
        // A frame event carries its own name; state events such as start or complete carry the
        // animation's name.
        event->name = data ? data->name : state->name;
        event->time = time;
        event->armature = _armature;
        if (data)
        {
            event->hasUserData = data->hasUserData;
            event->ints = data->ints;
            event->floats = data->floats;
            event->strings = data->strings;
        }
        dragon_bones->bufferEvent(event);
    }

    void Animation::_advanceState(AnimationState* state, float passed_time)
    {
        // Remembered for the whole step, because events at time 0 count as reached only in a
        // state's first step.
        bool first = !state->_started;
        if (first)
        {
            state->_started = true;
            if (state->_fadeState > 0)
                _queueEvent("fadeIn", state, 0.0f);
            _queueEvent("start", state, 0.0f);
        }

        // Fades run on the clock's time, whatever the state's time scale.
        if (state->_fadeState > 0)
        {
            state->_fadeElapsed += passed_time;
            // With no fade time the state has full weight from its first step.
            state->_weight = state->_fadeTotal > 0.0f ? std::min(1.0f, state->_fadeElapsed / state->_fadeTotal) : 1.0f;
            if (state->_weight >= 1.0f)
            {
                state->_fadeState = 0;
                _queueEvent("fadeInComplete", state, state->getCurrentTime());
            }
        }
        else if (state->_fadeState < 0)
        {
            state->_fadeElapsed += passed_time;
            state->_weight = state->_fadeTotal > 0.0f ? state->_fadeFrom * (1.0f - state->_fadeElapsed / state->_fadeTotal) : 0.0f;
            if (state->_weight <= 0.0f)
            {
                // The clamp gives advanceTime the zero weight by which it removes the state in the
                // same call, so fadeOutComplete is queued once.
                state->_weight = 0.0f;
                _queueEvent("fadeOutComplete", state, state->getCurrentTime());
            }
        }
        // Comes after the fades, so a state that is not playing can still fade out while its
        // position stands still.
        if (!state->isPlaying())
            return;

        const AnimationData* data = state->animationData;
        const ArmatureData* armature_data = _armature->getArmatureData();
        double fps = armature_data ? (double)armature_data->getFrameRate() : 24.0;
        double duration = state->_duration;
        if (duration <= 0.0)
        {
            // A single pose: its events once, and one play completes at once.
            if (first)
                for (const EventFrame& frame : data->events)
                    for (const EventData& event : frame.events)
                        _queueEvent("frameEvent", state, 0.0f, &event);
            // With a play count of 0 the pose is held and never completes.
            if (state->playTimes > 0)
            {
                state->_completed = true;
                _queueEvent("complete", state, 0.0f);
            }
            return;
        }

        double previous = state->_position;
        double next = previous + (double)passed_time * (double)state->timeScale;
        // Time does not run backwards: a negative step or time scale, or a NaN, leaves the
        // position where it is.
        if (!(next > previous))
            next = previous;
        // Three plays of a 2 second animation end at 6; an endless one has no end to reach.
        double end = state->playTimes > 0 ? (double)state->playTimes * duration : INFINITY;
        bool completing = next >= end;
        if (completing)
            next = end;

        // An event waiting to be queued. m_At is its time counted over all loops and serves for
        // sorting; m_Time is the time within the loop that the listener gets.
        struct Pending
        {
            double           m_At;
            const char*      m_Type;
            float            m_Time;
            const EventData* m_Data;
        };
        std::vector<Pending> pending;
        // A step may cross several loops. With a length of 1 second, going from 0.9 to 2.1 walks
        // loops 0, 1 and 2.
        long first_loop = (long)floor(previous / duration);
        long last_loop = (long)floor(next / duration);
        if (last_loop - first_loop > MAX_LOOPS_PER_ADVANCE)
            first_loop = last_loop - MAX_LOOPS_PER_ADVANCE;
        for (long loop = first_loop; loop <= last_loop; ++loop)
        {
            double loop_start = (double)loop * duration;
            for (const EventFrame& frame : data->events)
            {
                double frame_time = (double)frame.position / fps;
                double at = loop_start + frame_time;
                // The step covers the times after previous up to and including next, so an event
                // exactly on the border of two steps fires once. The first step also takes its
                // starting time.
                bool reached = at > previous || (first && at == previous);
                // The frame that starts a play past the last one never comes.
                if (!reached || at > next || (at >= end && frame_time < duration))
                    continue;
                for (const EventData& event : frame.events)
                    pending.push_back({at, "frameEvent", (float)frame_time, &event});
            }
            double boundary = loop_start + duration;
            if (boundary > previous && boundary <= next)
            {
                // With two plays of 1 second, the boundary at 1 gives loopComplete and the one at
                // 2 gives complete.
                bool last = state->playTimes > 0 && (double)(loop + 1) >= (double)state->playTimes;
                pending.push_back({boundary, last ? "complete" : "loopComplete", (float)duration, nullptr});
            }
        }
        // Frames need not be stored in time order. Stability matters at a loop's end, where times
        // are equal: events on the loop's last frame stay ahead of loopComplete, and those on the
        // next loop's first frame follow it.
        std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return a.m_At < b.m_At; });
        for (const Pending& event : pending)
            _queueEvent(event.m_Type, state, event.m_Time, event.m_Data);

        // Stored only now, since the loops above compare against the old position.
        state->_position = next;
        state->_completed = completing;
    }

    // The order matters: stepping first gives _blend the new times and weights, and removing faded
    // states before it keeps them from taking part.
    void Animation::advanceTime(float passed_time)
    {
        if (!_armature)
            return;
        for (AnimationState* state : _states)
            _advanceState(state, passed_time);
        // Survivors go into a new list in their old order, which _blend relies on when it switches
        // displays.
        std::vector<AnimationState*> kept;
        for (AnimationState* state : _states)
        {
            if (state->_fadeState < 0 && state->_weight <= 0.0f)
                delete state;
            else
                kept.push_back(state);
        }
        _states.swap(kept);
        // Runs even with no states left, which puts the bones back to the default pose.
        _blend();
    }

    // Builds the whole pose from scratch on each call, so nothing from the previous frame
    // accumulates. Higher layers take their weight first, and lower ones share what is left.
    void Animation::_blend()
    {
        const ArmatureData* armature_data = _armature->getArmatureData();
        if (!armature_data)
            return;
        const std::vector<Bone*>& bones = _armature->getBones();
        const std::vector<Slot*>& slots = _armature->getSlots();
        float fps = (float)armature_data->getFrameRate();

        // Each state's share of the blend, the highest layer first.
        std::vector<size_t> order(_states.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        // Sorts indices rather than _states, whose own order decides below which display wins.
        std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) { return _states[a]->layer > _states[b]->layer; });
        std::vector<float> share(_states.size(), 0.0f);
        float left = 1.0f;
        for (size_t i = 0; i < order.size();)
        {
            size_t j = i;
            float total = 0.0f;
            for (; j < order.size() && _states[order[j]]->layer == _states[order[i]]->layer; ++j)
            {
                // States of one layer draw on the same remainder, which shrinks only after the
                // whole layer is done. A weight of 0.25 on layer 1 above a weight of 1 on layer 0
                // gives shares of 0.25 and 0.75.
                share[order[j]] = _states[order[j]]->_weight * left;
                total += _states[order[j]]->_weight;
            }
            left *= 1.0f - std::min(1.0f, total);
            i = j;
        }

        std::vector<Transform> poses(bones.size());
        std::vector<std::vector<float>> deforms(slots.size());
        std::vector<bool> deformed(slots.size(), false);
        for (size_t s = 0; s < _states.size(); ++s)
        {
            const AnimationState* state = _states[s];
            const AnimationData* data = state->animationData;
            // Timelines are keyed in frames, so seconds are converted and the fraction is kept for
            // tweening.
            float frame = state->getCurrentTime() * fps;
            float w = share[s];

            // Displays switch on whole values: the states in the order they came, not blended.
            if (state->_fadeState >= 0)
            {
                for (const SlotTimeline& timeline : data->slots)
                {
                    if (timeline.slot >= slots.size())
                        continue;
                    Slot* slot = slots[timeline.slot];
                    // A slot with a display controller takes displays only from states whose name
                    // or group matches it; an empty controller accepts all states.
                    if (!slot->displayController.empty() && slot->displayController != state->name &&
                        slot->displayController != state->group)
                        continue;
                    float value = 0.0f;
                    // The last state to set an index wins, whatever its weight.
                    if (Sample(timeline.display, frame, 1, &value))
                        slot->setDisplayIndex((int)value);
                }
            }
            // Tested after the displays, so a state with no share yet, such as one beginning its
            // fade-in, already switches them.
            if (w <= 0.0f)
                continue;

            for (const BoneTimeline& timeline : data->bones)
            {
                if (timeline.bone >= bones.size())
                    continue;
                Transform& pose = poses[timeline.bone];
                float v[2];
                if (Sample(timeline.translate, frame, 2, v))
                {
                    pose.x += w * v[0];
                    pose.y += w * v[1];
                }
                if (Sample(timeline.rotate, frame, 1, v))
                    pose.rotation += w * v[0];
                // Scale deltas gather here and become factors below.
                if (Sample(timeline.scale, frame, 2, v))
                {
                    // Adding only the distance from 1 lets a missing share count as unscaled: a
                    // scale of 2 at weight 0.5 adds 0.5 and ends as 1.5.
                    pose.scaleX += w * (v[0] - 1.0f);
                    pose.scaleY += w * (v[1] - 1.0f);
                }
            }

            for (const DeformTimeline& timeline : data->deforms)
            {
                if (timeline.slot >= slots.size())
                    continue;
                Slot* slot = slots[timeline.slot];
                // Offsets fit the vertices of one mesh only, so a timeline for a mesh that is not
                // on display is passed over. The index may just have been set above.
                if (slot->getDisplayDataAt(slot->getDisplayIndex()) != timeline.mesh)
                    continue;
                std::vector<float> values(timeline.count, 0.0f);
                if (!Sample(timeline.frames, frame, timeline.count, values.data()))
                    continue;
                std::vector<float>& sum = deforms[timeline.slot];
                // Timelines may differ in length; the missing tail counts as zero offsets.
                if (sum.size() < values.size())
                    sum.resize(values.size(), 0.0f);
                for (size_t k = 0; k < values.size(); ++k)
                    sum[k] += w * values[k];
                deformed[timeline.slot] = true;
            }
        }

        for (size_t b = 0; b < bones.size(); ++b)
        {
            // Every bone is written, including those without a timeline, so a bone returns to the
            // default pose when its animation goes away.
            bones[b]->animationPose = poses[b];
            bones[b]->invalidUpdate();
        }
        for (size_t i = 0; i < slots.size(); ++i)
        {
            Slot* slot = slots[i];
            if (deformed[i])
            {
                // The sums are not needed after this, so swapping saves a copy.
                slot->deformVertices.vertices.swap(deforms[i]);
                slot->deformVertices.verticesDirty = true;
                slot->_deformByAnimation = true;
            }
            else if (slot->_deformByAnimation)
            {
                // Clears only offsets that an earlier blend wrote, as the flag records; offsets
                // set by other code stay. With the flag reset, this happens once.
                slot->deformVertices.vertices.clear();
                slot->deformVertices.verticesDirty = true;
                slot->_deformByAnimation = false;
            }
        }
    }

    void Animation::_onClear()
    {
        reset();
        // advanceTime does nothing while this is null.
        _armature = nullptr;
    }
}
