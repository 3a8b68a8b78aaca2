#pragma once
// The mixer's vector kernels. Audio is float in the 16-bit scale; buffers of
// the mixer are 16-byte aligned, the kernels work four frames per step (eight
// or sixteen for conversions) and finish the rest in a scalar loop.
#include <stdint.h>

namespace qeSound
{
    static const uint32_t POLYPHASE_PHASES = 2048;
    static const uint32_t POLYPHASE_TAPS = 8;

    // A gain moving linearly across one buffer: frame i uses
    // m_Start + i × m_Step, stepped in single precision.
    struct Ramp
    {
        float m_Start;
        float m_Step;
    };

    // The 8-tap low-pass filter, 2048 phases × 8 taps, 16-byte aligned.
    // Tap j of phase i applies to input frame k − 3 + j for a position
    // k + (i + 0.5) / 2048.
    const float* GetPolyphaseTable();

    namespace DspKernels
    {
        void MixMono(const float* x, uint32_t frames, Ramp left, Ramp right, float* out_left, float* out_right);
        // ramps: left-to-left, right-to-left, left-to-right, right-to-right.
        void MixStereo(const float* x_left, const float* x_right, uint32_t frames, const Ramp ramps[4],
                       float* out_left, float* out_right);
        // x points at input frame 0 with at least 3 frames before it; the
        // position is in 1/2048 input frames. Returns the end position.
        uint64_t MixPolyphaseMono(const float* x, uint64_t position, uint64_t step, uint32_t frames,
                                  Ramp left, Ramp right, float* out_left, float* out_right);
        uint64_t MixPolyphaseStereo(const float* x_left, const float* x_right, uint64_t position, uint64_t step,
                                    uint32_t frames, const Ramp ramps[4], float* out_left, float* out_right);
        float FilterFrame(const float* x, uint64_t position);
        // out += in × clamp(ramp, 0, 1), both channels.
        void AddScaled(const float* const in[2], float* const out[2], uint32_t frames, Ramp gain);
        // Two channels × ramp to interleaved signed 16-bit: groups of eight
        // frames rounded to nearest (ties to even) and saturated, the rest
        // clamped and truncated toward zero.
        void ToInt16(const float* left, const float* right, uint32_t frames, Ramp gain, int16_t* out);
        // Unsigned 8-bit (128 is zero) to the 16-bit scale: the signed byte
        // in both halves of the 16-bit sample.
        void FromUInt8(const uint8_t* in, uint32_t frames, uint32_t channels, float* left, float* right);
        void FromInt16(const int16_t* in, uint32_t frames, uint32_t channels, float* left, float* right);
        void Deinterleave(const float* in, uint32_t frames, float* left, float* right);
    }
}
