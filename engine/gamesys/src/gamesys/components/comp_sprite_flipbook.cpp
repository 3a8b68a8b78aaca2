// Flipbook playback of sprites.
#include "comp_sprite_flipbook.h"

#include <math.h>

namespace qeGameSystem
{
    // Keeps the playback state of one sprite animation and turns it into a frame number. Starting
    // an animation fills in the state, places the cursor and derives the first frame; after that,
    // time is added to the cursor and the frame is derived again as a separate step. The cursor is
    // the source of truth and the frame is computed from it. Backward and ping-pong modes differ
    // in how the cursor is read, not in how it moves.
    static bool IsBackward(uint32_t playback)
    {
        return playback == SPRITE_PLAYBACK_ONCE_BACKWARD || playback == SPRITE_PLAYBACK_LOOP_BACKWARD;
    }

    static bool IsPingPong(uint32_t playback)
    {
        return playback == SPRITE_PLAYBACK_LOOP_PINGPONG || playback == SPRITE_PLAYBACK_ONCE_PINGPONG;
    }

    static bool IsOnce(uint32_t playback)
    {
        return playback == SPRITE_PLAYBACK_ONCE_FORWARD || playback == SPRITE_PLAYBACK_ONCE_BACKWARD ||
               playback == SPRITE_PLAYBACK_ONCE_PINGPONG;
    }

    static float Clamp01(float value)
    {
        // NaN goes to 0 as well.
        if (!(value > 0.0f))
            return 0.0f;
        return value > 1.0f ? 1.0f : value;
    }

    bool IsValidSpritePlayback(uint32_t playback)
    {
        return playback <= SPRITE_PLAYBACK_ONCE_PINGPONG;
    }

    bool IsSpriteAnimationPlayable(const SpriteAnimationParams& params)
    {
        return params.m_End > params.m_Start && IsValidSpritePlayback(params.m_Playback) && params.m_Fps >= 0.0f &&
               isfinite(params.m_Fps);
    }

    uint32_t GetSpriteFrameSlots(uint32_t playback, uint32_t frame_count)
    {
        if (!IsPingPong(playback))
            return frame_count;
        // Ping-pong shows the two end frames once per round: 4 frames give 6 slots, shown as 0 1 2
        // 3 2 1. One frame would give 0 slots, so 1 is returned to keep divisors and slots - 1
        // valid.
        uint32_t slots = frame_count >= 1 ? 2 * frame_count - 2 : 0;
        return slots ? slots : 1;
    }

    bool StartSpriteFlipbook(SpriteFlipbook* flipbook, const SpriteAnimationParams& params, float offset, float rate)
    {
        flipbook->m_FrameCount = params.m_End > params.m_Start ? params.m_End - params.m_Start : 1;
        uint32_t slots = GetSpriteFrameSlots(params.m_Playback, flipbook->m_FrameCount);
        flipbook->m_Playback = (uint8_t)(params.m_Playback & 7u);
        flipbook->m_Playing = params.m_Playback != SPRITE_PLAYBACK_NONE;
        flipbook->m_CursorSpeed = params.m_Fps / (float)slots;
        // A negative rate would move the cursor below 0, which nothing wraps.
        flipbook->m_PlaybackRate = rate > 0.0f ? rate : 0.0f;
        offset = Clamp01(offset);
        // m_Playback must be set by now, since the setter reads it. Backward is flipped twice, so
        // offset 0.25 is stored as 0.25 and shown from 0.75.
        SetSpriteFlipbookCursor(flipbook, IsBackward(params.m_Playback) ? 1.0f - offset : offset);
        return UpdateSpriteFlipbookFrame(flipbook);
    }

    bool UpdateSpriteFlipbookFrame(SpriteFlipbook* flipbook)
    {
        uint32_t n = flipbook->m_FrameCount ? flipbook->m_FrameCount : 1;
        uint32_t slots = GetSpriteFrameSlots(flipbook->m_Playback, n);
        float cursor = Clamp01(flipbook->m_Cursor);
        float x = IsBackward(flipbook->m_Playback) ? 1.0f - cursor : cursor;
        uint32_t k = (uint32_t)(x * (float)slots);
        // x reaches 1 at the end of a forward run and at the start of a backward one, which would
        // give one slot too many.
        if (k > slots - 1)
            k = slots - 1;
        if (IsPingPong(flipbook->m_Playback) && k >= n)
            k = (2 * n - 2) - k;
        bool changed = k != flipbook->m_Frame;
        flipbook->m_Frame = k;
        return changed;
    }

    void AdvanceSpriteFlipbook(SpriteFlipbook* flipbook, float dt)
    {
        float step = dt * flipbook->m_CursorSpeed * flipbook->m_PlaybackRate;
        if (step > 0.0f && isfinite(step))
            flipbook->m_Cursor += step;
        if (flipbook->m_Cursor >= 1.0f)
        {
            // A loop at 1.25 goes on from 0.25, so no time is lost at the seam.
            if (IsOnce(flipbook->m_Playback))
                flipbook->m_Cursor = 1.0f;
            else
                flipbook->m_Cursor -= floorf(flipbook->m_Cursor);
        }
    }

    bool IsSpriteFlipbookDone(const SpriteFlipbook* flipbook)
    {
        return IsOnce(flipbook->m_Playback) && flipbook->m_Cursor >= 1.0f;
    }

    float GetSpriteFlipbookCursor(const SpriteFlipbook* flipbook)
    {
        float c = flipbook->m_Cursor;
        if (IsBackward(flipbook->m_Playback))
            return 1.0f - c;
        // Internal 0.25 and 0.75 both read as 0.5; the setter picks the forward half, 0.25.
        if (IsPingPong(flipbook->m_Playback))
            return 2.0f * c <= 1.0f ? 2.0f * c : 2.0f - 2.0f * c;
        return c;
    }

    void SetSpriteFlipbookCursor(SpriteFlipbook* flipbook, float cursor)
    {
        float p = Clamp01(cursor);
        if (IsBackward(flipbook->m_Playback))
            flipbook->m_Cursor = 1.0f - p;
        else if (IsPingPong(flipbook->m_Playback))
            flipbook->m_Cursor = p * 0.5f;
        else
            flipbook->m_Cursor = p;
    }
}
