// See sound_scalar.h.
#include "sound_scalar.h"

#include <math.h>
#include <string.h>

namespace qeSoundBench
{
    // Mixes looping stereo voices into two float buffers, then scales and clamps the sum to
    // 16-bit. Each voice is first unrolled into x_left and x_right, so the 8-tap filter reads
    // straight ahead without loop checks. The left and right buffers must hold valid values on
    // entry, because levels are taken from them before the clear.
    void ScalarMix(ScalarVoice* voices, uint32_t voice_count, uint64_t step, uint32_t frames, const float* table,
                   float* left, float* right, float* x_left, float* x_right, int16_t* out, float levels[4])
    {
        // Levels of the previous buffer, then a clear.
        float sum_l = 0.0f, sum_r = 0.0f, max_l = 0.0f, max_r = 0.0f;
        for (uint32_t i = 0; i < frames; ++i)
        {
            sum_l += left[i] * left[i];
            sum_r += right[i] * right[i];
            max_l = fmaxf(max_l, left[i] * left[i]);
            max_r = fmaxf(max_r, right[i] * right[i]);
            left[i] = 0.0f;
            right[i] = 0.0f;
        }
        levels[0] = sum_l;
        levels[1] = sum_r;
        levels[2] = max_l;
        levels[3] = max_r;

        for (uint32_t v = 0; v < voice_count; ++v)
        {
            ScalarVoice* voice = &voices[v];
            uint64_t first = voice->m_Position >> 11;
            uint64_t fraction = voice->m_Position & 2047;
            // Rounded up, plus 8 for the filter's reach: fraction 1024, 4 frames and step 2048
            // give 5 + 8 = 13, and the highest index read is 11.
            uint32_t needed = (uint32_t)((fraction + frames * step + 2047) >> 11) + 8;
            // Input frames from 4 before the position on, converted to float.
            for (uint32_t i = 0; i < needed; ++i)
            {
                // Adding four source lengths first keeps the unsigned subtraction from wrapping:
                // position 0 in a 100-frame source starts at 396 % 100 = 96. m_SourceFrames must
                // not be zero.
                uint64_t frame = (first + voice->m_SourceFrames * 4 + i - 4) % voice->m_SourceFrames;
                x_left[i] = (float)voice->m_Source[2 * frame];
                x_right[i] = (float)voice->m_Source[2 * frame + 1];
            }
            float g[4], d[4];
            for (int e = 0; e < 4; ++e)
            {
                g[e] = voice->m_Previous[e];
                // The ramp arrives at m_Current one step after the last frame: 0 to 1 over 4
                // frames uses 0, 0.25, 0.5 and 0.75.
                d[e] = (voice->m_Current[e] - voice->m_Previous[e]) / (float)frames;
            }
            uint64_t p = fraction;
            for (uint32_t i = 0; i < frames; ++i)
            {
                const float* taps = table + (p & 2047) * 8;
                const float* a = x_left + (p >> 11) + 1;   // x[k − 3] with x[0] at index 4
                const float* b = x_right + (p >> 11) + 1;
                float yl = 0.0f, yr = 0.0f;
                for (int j = 0; j < 8; ++j)
                {
                    yl += a[j] * taps[j];
                    yr += b[j] * taps[j];
                }
                left[i] += yl * g[0] + yr * g[1];
                right[i] += yl * g[2] + yr * g[3];
                for (int e = 0; e < 4; ++e)
                    g[e] += d[e];
                p += step;
            }
            // p started at the fraction, so only the whole frames are added back.
            voice->m_Position = (first << 11) + p;
        }

        float gain = 0.9f, gain_step = 0.05f / (float)frames;
        for (uint32_t i = 0; i < frames; ++i, gain += gain_step)
        {
            float l = left[i] * gain, r = right[i] * gain;
            l = l < -32768.0f ? -32768.0f : (l > 32767.0f ? 32767.0f : l);
            r = r < -32768.0f ? -32768.0f : (r > 32767.0f ? 32767.0f : r);
            out[2 * i] = (int16_t)lrintf(l);
            out[2 * i + 1] = (int16_t)lrintf(r);
        }
    }
}
