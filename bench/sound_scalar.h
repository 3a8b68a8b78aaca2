#pragma once
// The plain scalar mixer the sound benchmark measures the engine's against:
// the same arithmetic (16-bit input to float, the same 8-tap table, ramped
// 2×2 matrix into a group, levels, ramped master gain to 16-bit) in
// straightforward C++ without intrinsics, built at -O2.
#include <stdint.h>

namespace qeSoundBench
{
    struct ScalarVoice
    {
        const int16_t* m_Source;        // interleaved stereo
        uint32_t       m_SourceFrames;  // loops round
        uint64_t       m_Position;      // in 1/2048 source frames
        float          m_Previous[4];   // matrix at the start of the update
        float          m_Current[4];    // ... and at its end
    };

    // Mixes `voices` into one buffer of `frames` frames at `step` and writes
    // interleaved 16-bit stereo to `out`. `left`, `right`, `x_left` and
    // `x_right` are scratch of at least frames and (frames × step / 2048 + 16)
    // floats.
    void ScalarMix(ScalarVoice* voices, uint32_t voice_count, uint64_t step, uint32_t frames, const float* table,
                   float* left, float* right, float* x_left, float* x_right, int16_t* out, float levels[4]);
}
