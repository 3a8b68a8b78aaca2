#pragma once
// Flipbook playback of one sprite, as pure functions over its playback
// state: starting an animation, advancing the cursor by time, deriving the
// shown frame, the public cursor and completion of once-animations.
//
// The internal cursor runs from 0 to 1 through the animation's frame slots
// and only ever grows with time; backward modes read it from the other end
// and the ping-pong modes fold the second half back onto the frames.
#include <stdint.h>

namespace qeGameSystem
{
    // Playback modes, numbered as texture sets and sprite files store them.
    enum SpritePlayback : uint32_t
    {
        SPRITE_PLAYBACK_NONE          = 0,
        SPRITE_PLAYBACK_ONCE_FORWARD  = 1,
        SPRITE_PLAYBACK_ONCE_BACKWARD = 2,
        SPRITE_PLAYBACK_LOOP_FORWARD  = 3,
        SPRITE_PLAYBACK_LOOP_BACKWARD = 4,
        SPRITE_PLAYBACK_LOOP_PINGPONG = 5,
        SPRITE_PLAYBACK_ONCE_PINGPONG = 6,
    };

    // What playback reads of one texture-set animation.
    struct SpriteAnimationParams
    {
        uint32_t m_Start;      // first frame in the texture set's frame lists
        uint32_t m_End;        // one past the last
        float    m_Fps;
        uint32_t m_Playback;   // SpritePlayback
    };

    // The playback state a sprite keeps.
    struct SpriteFlipbook
    {
        uint32_t m_FrameCount;    // end - start of the current animation
        uint32_t m_Frame;         // shown frame, counted from the animation's first
        float    m_CursorSpeed;   // cursor advance per second at rate 1
        float    m_Cursor;        // internal cursor in [0, 1]
        float    m_PlaybackRate;  // never negative
        uint8_t  m_Playback;      // SpritePlayback
        uint8_t  m_Playing;       // advancing with time
    };

    bool     IsValidSpritePlayback(uint32_t playback);                       // 0..6
    bool     IsSpriteAnimationPlayable(const SpriteAnimationParams& params); // frames, a known mode and a finite fps >= 0
    uint32_t GetSpriteFrameSlots(uint32_t playback, uint32_t frame_count);   // n, or 2n - 2 (at least 1) for ping-pong

    // Starts an animation (which must be playable) at an offset in [0, 1]
    // (clamped) with a rate (negative rates play at 0). Derives the frame;
    // true when the shown frame changed.
    bool     StartSpriteFlipbook(SpriteFlipbook* flipbook, const SpriteAnimationParams& params, float offset, float rate);
    // Derives the shown frame from the cursor; true when it changed.
    bool     UpdateSpriteFlipbookFrame(SpriteFlipbook* flipbook);
    // Moves the cursor by dt seconds; once-modes stop at 1, loops keep the fraction.
    void     AdvanceSpriteFlipbook(SpriteFlipbook* flipbook, float dt);
    // A once-animation whose cursor reached its end.
    bool     IsSpriteFlipbookDone(const SpriteFlipbook* flipbook);
    // The cursor as scripts see it, and setting it (clamped to [0, 1]).
    float    GetSpriteFlipbookCursor(const SpriteFlipbook* flipbook);
    void     SetSpriteFlipbookCursor(SpriteFlipbook* flipbook, float cursor);
}
