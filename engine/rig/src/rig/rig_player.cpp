// Animation players: starting and cancelling, the cursor and the playback
// rate, the per-frame advance and the events it reports.
//
// Rates, cursors and offsets arrive from scripts unchecked, so none of them
// may leave a non-finite or endless cursor behind: a non-finite rate stores
// 0, a non-finite cursor or offset places the cursor at 0, and looping wraps
// with one fmod however far the cursor ran.
#include "rig_private.h"

#include <math.h>

#include <rig_ydf.h>

namespace qeRig
{
    // PLAYBACK_NONE is in neither this group nor IsLoop, so UpdatePlayer neither completes nor
    // wraps such a player.
    static bool IsOnce(uint32_t playback)
    {
        return playback == PLAYBACK_ONCE_FORWARD || playback == PLAYBACK_ONCE_BACKWARD || playback == PLAYBACK_ONCE_PINGPONG;
    }

    static bool IsLoop(uint32_t playback)
    {
        return playback == PLAYBACK_LOOP_FORWARD || playback == PLAYBACK_LOOP_BACKWARD || playback == PLAYBACK_LOOP_PINGPONG;
    }

    // Going there and back is one run for ONCE_PINGPONG, so a 2 second animation has cursors from
    // 0 to 4. LOOP_PINGPONG keeps the single length and flips m_Backwards at each turn instead.
    // The player must have an animation.
    static float PlaybackDuration(const RigPlayer* player)
    {
        float d = player->m_Animation->m_Duration;
        return player->m_Playback == PLAYBACK_ONCE_PINGPONG ? 2.0f * d : d;
    }

    // Negative rates become 0 as well: direction comes from the playback mode and m_Backwards, and
    // the cursor itself only runs upwards.
    static float SanitizeRate(float rate)
    {
        // "> 0" is false for NaN; an infinite rate would run the cursor to infinity.
        return rate > 0.0f && isfinite(rate) ? rate : 0.0f;
    }

    // Turns the upward-running cursor into a time within the animation. For a 2 second animation,
    // a backwards player at cursor 0.5 gives 1.5, and a ONCE_PINGPONG player at cursor 3 gives 4 -
    // 3 = 1. The player must have an animation.
    float GetAnimationTime(const RigPlayer* player)
    {
        float d = PlaybackDuration(player);
        float t = player->m_Backwards ? d - player->m_Cursor : player->m_Cursor;
        if (player->m_Playback == PLAYBACK_ONCE_PINGPONG && t > 0.5f * d)
            t = d - t;
        return t;
    }

    // A null set counts as one without animations, so PlayAnimation reports both cases as not
    // found.
    static const qeRigYDF::RigAnimation* FindAnimation(const qeRigYDF::AnimationSet* set, uint64_t animation_id)
    {
        if (!set)
            return 0;
        for (uint32_t i = 0; i < set->m_Animations.m_Count; ++i)
            if (set->m_Animations[i].m_Id == animation_id)
                return &set->m_Animations[i];
        return 0;
    }

    // Places the current player's cursor; the duration is the animation's,
    // also for ONCE_PINGPONG.
    static void PlaceCursor(HRigInstance instance, float cursor, bool normalized)
    {
        RigPlayer* player = GetCurrentPlayer(instance);
        if (!player->m_Animation)
            return;
        float d = player->m_Animation->m_Duration;
        // A requested position refers to the forward lap, so a ping-pong loop caught on its way
        // back is turned forward first.
        if (player->m_Playback == PLAYBACK_LOOP_PINGPONG)
            player->m_Backwards = 0;
        double t = normalized ? (double)cursor * d : (double)cursor;
        if (!isfinite(t) || !(d > 0.0f) || !isfinite(d))
        {
            // Nothing to divide by, or no place to stand for.
            player->m_Cursor = 0.0f;
            return;
        }
        // Strictly greater, so that a position exactly at the end stays there.
        if (fabs(t) > d)
        {
            // With a duration of 2, position 5 wraps to 1. Position 4 leaves no remainder and is
            // put at the end, 2, rather than back at the start.
            t = fmod(t, (double)d);
            if (fabs(t) < 0.0001)
                t = d;
        }
        // Negative positions count back from the end: -0.5 in a 2 second animation becomes 1.5.
        if (t < 0.0)
            t = d - fmod(fabs(t), (double)d);
        // Up to here t is animation time, but a backwards player's cursor counts from the end.
        // Time 0.5 of 2 is stored as cursor 1.5, which GetAnimationTime turns back into 0.5.
        if (player->m_Backwards)
            t = d - t;
        player->m_Cursor = (float)t;
    }

    // The two players take turns: the new animation starts in the idle slot, so the outgoing one
    // can keep running there during a blend. An unknown id stops the current player and starts
    // nothing. Playing the animation that already runs starts it afresh.
    Result PlayAnimation(HRigInstance instance, uint64_t animation_id, uint32_t playback, float blend_duration, float offset,
                         float playback_rate)
    {
        if (!instance)
            return RESULT_ERROR;
        const qeRigYDF::RigAnimation* animation = FindAnimation(instance->m_AnimationSet, animation_id);
        if (!animation)
        {
            GetCurrentPlayer(instance)->m_Playing = 0;
            instance->m_PoseMatricesUpdated = 0;
            return RESULT_ANIM_NOT_FOUND;
        }

        // The outgoing player stays marked as playing here, and AnimateInstance advances both
        // players until the timer reaches the duration. That division by the duration relies on
        // this test for a value above zero, which NaN fails too.
        if (blend_duration > 0.0f)
        {
            instance->m_Blending = 1;
            instance->m_BlendDuration = blend_duration;
            instance->m_BlendTimer = 0.0f;
        }
        else
        {
            GetCurrentPlayer(instance)->m_Playing = 0;
        }

        // Flips the index between 0 and 1. It must follow the handling of the outgoing player,
        // because GetCurrentPlayer answers the new slot from here on.
        instance->m_CurrentPlayer ^= 1;
        RigPlayer* player = GetCurrentPlayer(instance);
        player->m_Playing = 1;
        player->m_Playback = playback;
        player->m_AnimationId = animation_id;
        player->m_Animation = animation;
        instance->m_PoseMatricesUpdated = 0;

        // The offset is measured along the direction of play, while PlaceCursor expects animation
        // time, hence the mirroring. Offset 0.25 in a 2 second animation becomes 0.75, or time
        // 1.5, which PlaceCursor stores as cursor 0.5.
        if (playback == PLAYBACK_ONCE_BACKWARD || playback == PLAYBACK_LOOP_BACKWARD)
        {
            player->m_Backwards = 1;
            // A non-finite offset starts at the start, as in the other modes.
            float clamped = offset < 0.0f ? 0.0f : (offset > 1.0f ? 1.0f : offset);
            offset = 1.0f - (isfinite(offset) ? clamped : 0.0f);
        }
        else
        {
            player->m_Backwards = 0;
        }
        // Needs the animation, playback mode and direction set above, since each of them affects
        // where the cursor ends up.
        PlaceCursor(instance, offset, true);
        player->m_PlaybackRate = SanitizeRate(playback_rate);
        return RESULT_OK;
    }

    // Stops the current player but keeps its animation and cursor, and the pose stays as last
    // sampled. No completed event is sent.
    Result CancelAnimation(HRigInstance instance)
    {
        if (!instance)
            return RESULT_ERROR;
        GetCurrentPlayer(instance)->m_Playing = 0;
        instance->m_PoseMatricesUpdated = 0;
        return RESULT_OK;
    }

    // Still answers the last started animation after it has finished or been cancelled, since
    // stopping clears only m_Playing. IsPlaying tells the difference.
    uint64_t GetAnimation(HRigInstance instance)
    {
        return instance ? GetCurrentPlayer(instance)->m_AnimationId : 0;
    }

    // A disabled instance answers false although its player keeps the playing flag and goes on
    // once enabled.
    bool IsPlaying(HRigInstance instance)
    {
        if (!instance)
            return false;
        const RigPlayer* player = GetCurrentPlayer(instance);
        return player->m_Playing && player->m_Animation && instance->m_Enabled;
    }

    // Undoes what PlaceCursor does, so the result is a time in the animation. On the way back of a
    // ONCE_PINGPONG, cursor 3 of a 2 second animation reads as 1. A zero duration answers 0 before
    // anything is divided by it.
    float GetCursor(HRigInstance instance, bool normalized)
    {
        if (!instance)
            return 0.0f;
        const RigPlayer* player = GetCurrentPlayer(instance);
        if (!player->m_Animation || player->m_Animation->m_Duration == 0.0f)
            return 0.0f;
        float d = player->m_Animation->m_Duration;
        float t = player->m_Cursor;
        if (player->m_Playback == PLAYBACK_ONCE_PINGPONG && t > d)
            t = 2.0f * d - t;
        if (player->m_Backwards)
            t = d - t;
        return normalized ? t / d : t;
    }

    // Keys that are jumped over send no events, because UpdatePlayer starts its range at the
    // cursor it finds. Without an animation this changes nothing and still returns RESULT_OK.
    Result SetCursor(HRigInstance instance, float cursor, bool normalized)
    {
        if (!instance)
            return RESULT_ERROR;
        PlaceCursor(instance, cursor, normalized);
        return RESULT_OK;
    }

    // Without an animation the answer is 1, whatever rate the player holds.
    float GetPlaybackRate(HRigInstance instance)
    {
        if (!instance)
            return 1.0f;
        const RigPlayer* player = GetCurrentPlayer(instance);
        return player->m_Animation ? player->m_PlaybackRate : 1.0f;
    }

    // Applies to the current player only and lasts until the next PlayAnimation, which sets a rate
    // of its own.
    Result SetPlaybackRate(HRigInstance instance, float playback_rate)
    {
        if (!instance)
            return RESULT_ERROR;
        GetCurrentPlayer(instance)->m_PlaybackRate = SanitizeRate(playback_rate);
        return RESULT_OK;
    }

    // Reports keys in the half-open range from start up to but not including end, so a key on the
    // border of two steps fires once. The range is in cursor terms: played backwards over a
    // duration of 2, a key at 0.5 is met at 1.5. The caller must have made sure that an event
    // callback is set.
    void DispatchEvents(HRigInstance instance, const qeRigYDF::RigAnimation* animation, float start, float end, float duration,
                        bool backwards, float blend_weight)
    {
        KeyframeEventData data;
        data.m_AnimationId = animation->m_Id;
        data.m_BlendWeight = blend_weight;
        for (uint32_t i = 0; i < animation->m_EventTracks.m_Count; ++i)
        {
            const qeRigYDF::EventTrack& track = animation->m_EventTracks[i];
            data.m_EventId = track.m_EventId;
            for (uint32_t k = 0; k < track.m_Keys.m_Count; ++k)
            {
                const qeRigYDF::EventKey& key = track.m_Keys[k];
                float t = backwards ? duration - key.m_T : key.m_T;
                if (!(start <= t && t < end))
                    continue;
                // The event carries the key's own time in the animation, not the mirrored one used
                // for the comparison. The data lives on the stack, so a callback must copy what it
                // wants to keep.
                data.m_T = key.m_T;
                data.m_Integer = key.m_Integer;
                data.m_Float = key.m_Float;
                data.m_String = key.m_String;
                instance->m_EventCallback(EVENT_TYPE_KEYFRAME, &data, instance->m_EventCallbackUserData1, instance->m_EventCallbackUserData2);
            }
        }
    }

    // Moves the cursor, then wraps or finishes it, then reports the keys passed, and sends the
    // completed event last. Sampling is left to the caller, which does it after this call and so
    // sees the new cursor.
    void UpdatePlayer(HRigInstance instance, RigPlayer* player, float dt, float blend_weight)
    {
        if (!player->m_Animation || !player->m_Playing)
            return;

        float previous = player->m_Cursor;
        // PLAYBACK_NONE holds its cursor, which leaves a still pose that is sampled every frame.
        if (player->m_Playback != PLAYBACK_NONE)
            player->m_Cursor += dt * player->m_PlaybackRate;
        float d = PlaybackDuration(player);
        // With no length the cursor stays at 0, and a once mode completes in its first step
        // because 0 reaches the end.
        if (d == 0.0f)
            player->m_Cursor = 0.0f;

        bool completed = false;
        if (IsOnce(player->m_Playback))
        {
            // Also catches an infinite cursor (a huge dt times a huge rate).
            if (player->m_Cursor >= d)
            {
                player->m_Cursor = d;
                completed = true;
            }
        }
        else if (IsLoop(player->m_Playback) && d > 0.0f && player->m_Cursor >= d)
        {
            // One fmod instead of subtracting d until below it: past 2^24 d a
            // float cursor minus d is the cursor again and a loop never ends.
            double cursor = player->m_Cursor;
            double wrapped = fmod(cursor, (double)d);
            if (!isfinite(wrapped))
                wrapped = 0.0;
            if (player->m_Playback == PLAYBACK_LOOP_PINGPONG)
            {
                // Every lap turns round once: an odd lap count changes direction.
                double laps = isfinite(cursor) ? floor((cursor - wrapped) / d + 0.5) : 0.0;
                // With a duration of 2, cursor 3 leaves 1 after one lap and turns round, while
                // cursor 5 also leaves 1 but after two laps and keeps its direction.
                if (fmod(laps, 2.0) >= 1.0)
                    player->m_Backwards ^= 1;
            }
            player->m_Cursor = (float)wrapped;
            // A double remainder just below d may round up to d as a float.
            if (player->m_Cursor >= d)
                player->m_Cursor = 0.0f;
        }

        // A cursor that did not move has passed no keys, so a zero step or a rate of 0 repeats no
        // events.
        if (player->m_Cursor != previous && instance->m_EventCallback)
        {
            const qeRigYDF::RigAnimation* animation = player->m_Animation;
            // The range leaves out its end, so a key exactly at the end would be missed on
            // completion. Adding dt includes it: duration 2 and a step of 0.1 give an end of 2.1.
            float end = completed ? player->m_Cursor + dt : player->m_Cursor;
            bool backwards = player->m_Backwards;
            // An end below the start means the loop wrapped, so the step is split. From 1.9 to 0.1
            // with duration 2, it covers 1.9 up to 2 and then 0 up to 0.1.
            if (previous > end)
            {
                // When a ping-pong loop has turned once, m_Backwards already holds the new
                // direction, so the part before the turn uses the opposite one.
                bool before = player->m_Playback == PLAYBACK_LOOP_PINGPONG ? !backwards : backwards;
                DispatchEvents(instance, animation, previous, d, d, before, blend_weight);
                DispatchEvents(instance, animation, 0.0f, end, d, backwards, blend_weight);
            }
            else if (player->m_Playback == PLAYBACK_ONCE_PINGPONG && end > 0.5f * d)
            {
                // Here d is the doubled duration, and its second half meets the keys in mirrored
                // order. In a 2 second animation, a key at 0.5 fires at cursor 0.5 and again at 4
                // - 0.5 = 3.5. A step across the middle is split there, so each part uses its own
                // direction.
                float start = previous;
                if (0.5f * d > previous)
                {
                    DispatchEvents(instance, animation, previous, 0.5f * d, d, false, blend_weight);
                    start = 0.5f * d;
                }
                DispatchEvents(instance, animation, start, end, d, true, blend_weight);
            }
            else
            {
                DispatchEvents(instance, animation, previous, end, d, backwards, blend_weight);
            }
        }

        if (completed)
        {
            // Cleared before the callback, so a callback that asks IsPlaying gets false and one
            // that starts a new animation does not have it stopped afterwards.
            player->m_Playing = 0;
            // Only the current player reports completion; the outgoing one of a blend ends
            // silently.
            if (player == GetCurrentPlayer(instance) && instance->m_EventCallback)
            {
                CompletedEventData data;
                data.m_AnimationId = player->m_AnimationId;
                data.m_Playback = player->m_Playback;
                instance->m_EventCallback(EVENT_TYPE_COMPLETED, &data, instance->m_EventCallbackUserData1, instance->m_EventCallbackUserData2);
            }
        }
    }
}
