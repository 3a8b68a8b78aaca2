// The mixer's kernels on SSE2, which every x86-64 processor has.
#include <emmintrin.h>
#include <math.h>
#include <string.h>

#include "sound/sound_dsp.h"

namespace qeSound
{
    namespace
    {
        // Mixes, resamples and converts blocks of audio samples four or more at a time. The mixing
        // kernels scale their sources by linear gain ramps and add the result to the output, while
        // the converters overwrite theirs. The resampling kernels first filter the source with the
        // table built here, which is created once and shared. In each kernel a vector loop handles
        // the full groups, then a scalar loop finishes the remaining frames, taking up the gains
        // and the position where the vector loop left them.
        struct PolyphaseTable
        {
            alignas(16) float m_Taps[POLYPHASE_PHASES * POLYPHASE_TAPS];

            PolyphaseTable()
            {
                // A Hann-windowed sinc cut off at 0.32 of the input rate,
                // sampled at 16384 positions and split into the phases; left
                // unnormalised (each phase sums to about 1.0013).
                const double pi = 3.14159265358979323846;
                for (uint32_t i = 0; i < POLYPHASE_PHASES; ++i)
                {
                    for (uint32_t j = 0; j < POLYPHASE_TAPS; ++j)
                    {
                        // The distance in input frames from the sampled position to the tap's
                        // frame. Tap 3 lies on the frame at or just before the position, and the
                        // distances run from just above -4 to just below 4.
                        double t = ((double)j - 3.0) - ((double)i + 0.5) / 2048.0;
                        double x = 0.64 * t;
                        double sinc = x == 0.0 ? 1.0 : sin(pi * x) / (pi * x);
                        // Maps the distance to a window index. Phase 2047 with tap 0 gives t = -3
                        // - 2047.5 / 2048 and so n = 0; phase 0 with tap 7 gives n = 16383. The
                        // window therefore falls to zero exactly at the two outermost taps.
                        double n = 2048.0 * t + 8191.5;
                        double window = 0.5 - 0.5 * cos(2.0 * pi * n / 16383.0);
                        // The factor 0.64 is twice the cutoff. It offsets the wider sinc, so that
                        // a constant input passes at a gain close to 1.
                        m_Taps[i * POLYPHASE_TAPS + j] = (float)(0.64 * sinc * window);
                    }
                }
            }
        };

        struct RampVector
        {
            __m128 m_Value;
            __m128 m_Step4;

            explicit RampVector(Ramp ramp)
            {
                // _mm_set_ps lists lanes from high to low, so lane 0 gets the gain of the first
                // frame. Start 1 and step 0.25 give 1, 1.25, 1.5 and 1.75, and Advance then adds 1
                // to each lane.
                m_Value = _mm_add_ps(_mm_set1_ps(ramp.m_Start),
                                     _mm_mul_ps(_mm_set1_ps(ramp.m_Step), _mm_set_ps(3.0f, 2.0f, 1.0f, 0.0f)));
                m_Step4 = _mm_set1_ps(ramp.m_Step * 4.0f);
            }
            void Advance() { m_Value = _mm_add_ps(m_Value, m_Step4); }
            // Lane 0 holds the gain of the next frame not yet processed, which is where a scalar
            // tail has to continue.
            float First() const { return _mm_cvtss_f32(m_Value); }
        };

        // The four gains of a stereo source: left to left, right to left,
        // left to right and right to right.
        struct StereoRamps
        {
            RampVector m_Gains[4];

            explicit StereoRamps(const Ramp ramps[4])
                : m_Gains{RampVector(ramps[0]), RampVector(ramps[1]), RampVector(ramps[2]), RampVector(ramps[3])}
            {
            }

            // Adds four frames of the sources a and b into the outputs and
            // moves the gains on by four frames.
            void Add4(__m128 a, __m128 b, float* out_left, float* out_right)
            {
                __m128 l = _mm_add_ps(_mm_mul_ps(a, m_Gains[0].m_Value), _mm_mul_ps(b, m_Gains[1].m_Value));
                __m128 r = _mm_add_ps(_mm_mul_ps(a, m_Gains[2].m_Value), _mm_mul_ps(b, m_Gains[3].m_Value));
                _mm_storeu_ps(out_left, _mm_add_ps(_mm_loadu_ps(out_left), l));
                _mm_storeu_ps(out_right, _mm_add_ps(_mm_loadu_ps(out_right), r));
                for (RampVector& gain : m_Gains)
                    gain.Advance();
            }

            void Firsts(float g[4]) const
            {
                for (uint32_t e = 0; e < 4; ++e)
                    g[e] = m_Gains[e].First();
            }
        };

        // The scalar tail of StereoRamps::Add4: one frame, then the gains g
        // move on by one step.
        inline void AddStereoFrame(float a, float b, float g[4], const Ramp ramps[4], float* out_left, float* out_right)
        {
            *out_left += a * g[0] + b * g[1];
            *out_right += a * g[2] + b * g[3];
            for (uint32_t e = 0; e < 4; ++e)
                g[e] += ramps[e].m_Step;
        }

        // Adds four frames of the mono source y into both outputs and moves
        // both gains on by four frames.
        inline void AddMono4(__m128 y, RampVector& gl, RampVector& gr, float* out_left, float* out_right)
        {
            _mm_storeu_ps(out_left, _mm_add_ps(_mm_loadu_ps(out_left), _mm_mul_ps(y, gl.m_Value)));
            _mm_storeu_ps(out_right, _mm_add_ps(_mm_loadu_ps(out_right), _mm_mul_ps(y, gr.m_Value)));
            gl.Advance();
            gr.Advance();
        }

        // The four sums of the lanes of a, b, c and d.
        inline __m128 HorizontalSums(__m128 a, __m128 b, __m128 c, __m128 d)
        {
            // Adds lanes 0 and 2, and lanes 1 and 3, of each input: ab holds a0+a2, b0+b2, a1+a3,
            // b1+b3. The last line joins the halves, so that lane 0 ends up with the full sum of a
            // and lane 3 with that of d.
            __m128 ab = _mm_add_ps(_mm_unpacklo_ps(a, b), _mm_unpackhi_ps(a, b));
            __m128 cd = _mm_add_ps(_mm_unpacklo_ps(c, d), _mm_unpackhi_ps(c, d));
            return _mm_add_ps(_mm_movelh_ps(ab, cd), _mm_movehl_ps(cd, ab));
        }

        // Multiplies the eight taps with their input frames and folds the products into four
        // partial sums, which HorizontalSums later reduces for four positions at once.
        inline __m128 FilterProducts(const float* x, uint64_t position, const float* table)
        {
            // The low 11 bits of the position select the phase and the rest the input frame.
            // Position 5000 is frame 2, phase 904, so the taps start at entry 7232 and the input
            // covers frames -1 to 6. A phase takes 32 bytes, which keeps the aligned loads valid
            // for each row.
            const float* taps = table + (position & (POLYPHASE_PHASES - 1)) * POLYPHASE_TAPS;
            const float* in = x + (int64_t)(position >> 11) - 3;
            return _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(in), _mm_load_ps(taps)),
                              _mm_mul_ps(_mm_loadu_ps(in + 4), _mm_load_ps(taps + 4)));
        }

        inline float FilterScalar(const float* x, uint64_t position, const float* table)
        {
            const float* taps = table + (position & (POLYPHASE_PHASES - 1)) * POLYPHASE_TAPS;
            // The frame number is made signed before 3 is subtracted, because near position 0 the
            // filter reaches back to frames before x.
            const float* in = x + (int64_t)(position >> 11) - 3;
            float sum = 0.0f;
            for (uint32_t j = 0; j < POLYPHASE_TAPS; ++j)
                sum += in[j] * taps[j];
            return sum;
        }

        inline float Clamp01(float v)
        {
            return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
        }

        inline int16_t TruncateToInt16(float v)
        {
            // Written as a negated comparison so that NaN enters this branch too, where it becomes
            // 0. The two limits are applied first because casting an out-of-range float to int16_t
            // is undefined.
            if (!(v > -32768.0f))
                return v != v ? 0 : -32768;
            if (v > 32767.0f)
                return 32767;
            return (int16_t)v;
        }
    }

    const float* GetPolyphaseTable()
    {
        // A function-local static is built on the first call, and the language makes other threads
        // wait until it is complete. That first call computes all 16384 taps.
        static const PolyphaseTable table;
        return table.m_Taps;
    }

    namespace DspKernels
    {
        // With 10 frames the vector loop covers frames 0 to 7 and the scalar loop frames 8 and 9,
        // whose gains start from left.m_Start + 8 * left.m_Step and the same for right.
        void MixMono(const float* x, uint32_t frames, Ramp left, Ramp right, float* out_left, float* out_right)
        {
            RampVector gl(left), gr(right);
            uint32_t i = 0;
            for (; i + 4 <= frames; i += 4)
            {
                __m128 in = _mm_loadu_ps(x + i);
                AddMono4(in, gl, gr, out_left + i, out_right + i);
            }
            float l = gl.First(), r = gr.First();
            for (; i < frames; ++i, l += left.m_Step, r += right.m_Step)
            {
                out_left[i] += x[i] * l;
                out_right[i] += x[i] * r;
            }
        }

        void MixStereo(const float* x_left, const float* x_right, uint32_t frames, const Ramp ramps[4],
                       float* out_left, float* out_right)
        {
            StereoRamps gains(ramps);
            uint32_t i = 0;
            for (; i + 4 <= frames; i += 4)
            {
                __m128 a = _mm_loadu_ps(x_left + i);
                __m128 b = _mm_loadu_ps(x_right + i);
                gains.Add4(a, b, out_left + i, out_right + i);
            }
            float g[4];
            // The four gains continue from the vector state and are not recomputed from the ramps,
            // so there is no jump between the two loops.
            gains.Firsts(g);
            for (; i < frames; ++i)
            {
                AddStereoFrame(x_left[i], x_right[i], g, ramps, out_left + i, out_right + i);
            }
        }

        // The caller must provide input up to 4 frames past the one holding the last position. A
        // step of 2048 reads one input frame per output frame, and 1024 reads half as many.
        // Positions are integers, so the returned value is exactly position + frames * step and
        // can start the next block without drift.
        uint64_t MixPolyphaseMono(const float* x, uint64_t position, uint64_t step, uint32_t frames,
                                  Ramp left, Ramp right, float* out_left, float* out_right)
        {
            const float* table = GetPolyphaseTable();
            RampVector gl(left), gr(right);
            uint32_t i = 0;
            for (; i + 4 <= frames; i += 4)
            {
                __m128 p0 = FilterProducts(x, position, table);
                __m128 p1 = FilterProducts(x, position + step, table);
                __m128 p2 = FilterProducts(x, position + 2 * step, table);
                __m128 p3 = FilterProducts(x, position + 3 * step, table);
                // The four positions are derived from the old value, so it moves on only after
                // they are used. From 0 with step 3072 they are 0, 3072, 6144 and 9216, and the
                // next group starts at 12288.
                position += 4 * step;
                __m128 y = HorizontalSums(p0, p1, p2, p3);
                AddMono4(y, gl, gr, out_left + i, out_right + i);
            }
            float l = gl.First(), r = gr.First();
            for (; i < frames; ++i, l += left.m_Step, r += right.m_Step, position += step)
            {
                float y = FilterScalar(x, position, table);
                out_left[i] += y * l;
                out_right[i] += y * r;
            }
            return position;
        }

        uint64_t MixPolyphaseStereo(const float* x_left, const float* x_right, uint64_t position, uint64_t step,
                                    uint32_t frames, const Ramp ramps[4], float* out_left, float* out_right)
        {
            const float* table = GetPolyphaseTable();
            StereoRamps gains(ramps);
            uint32_t i = 0;
            for (; i + 4 <= frames; i += 4)
            {
                // Both channels are filtered at the same four positions, which keeps left and
                // right in phase.
                uint64_t p1 = position + step, p2 = p1 + step, p3 = p2 + step;
                __m128 a = HorizontalSums(FilterProducts(x_left, position, table), FilterProducts(x_left, p1, table),
                                          FilterProducts(x_left, p2, table), FilterProducts(x_left, p3, table));
                __m128 b = HorizontalSums(FilterProducts(x_right, position, table), FilterProducts(x_right, p1, table),
                                          FilterProducts(x_right, p2, table), FilterProducts(x_right, p3, table));
                position = p3 + step;
                gains.Add4(a, b, out_left + i, out_right + i);
            }
            float g[4];
            gains.Firsts(g);
            for (; i < frames; ++i, position += step)
            {
                float a = FilterScalar(x_left, position, table);
                float b = FilterScalar(x_right, position, table);
                AddStereoFrame(a, b, g, ramps, out_left + i, out_right + i);
            }
            return position;
        }

        float FilterFrame(const float* x, uint64_t position)
        {
            // One filtered sample without gain, computed like the scalar tails of the polyphase
            // kernels.
            return FilterScalar(x, position, GetPolyphaseTable());
        }

        void AddScaled(const float* const in[2], float* const out[2], uint32_t frames, Ramp gain)
        {
            RampVector g(gain);
            const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
            uint32_t i = 0;
            for (; i + 4 <= frames; i += 4)
            {
                // Only the applied scale is clamped; the ramp itself runs on outside the range.
                // Start 1.25 with step -0.25 applies 1, 1, 0.75 and 0.5.
                __m128 scale = _mm_min_ps(_mm_max_ps(g.m_Value, zero), one);
                for (uint32_t c = 0; c < 2; ++c)
                    _mm_storeu_ps(out[c] + i, _mm_add_ps(_mm_loadu_ps(out[c] + i), _mm_mul_ps(_mm_loadu_ps(in[c] + i), scale)));
                g.Advance();
            }
            for (float v = g.First(); i < frames; ++i, v += gain.m_Step)
            {
                float scale = Clamp01(v);
                out[0][i] += in[0][i] * scale;
                out[1][i] += in[1][i] * scale;
            }
        }

        void ToInt16(const float* left, const float* right, uint32_t frames, Ramp gain, int16_t* out)
        {
            RampVector g(gain);
            // Clamped first: the conversion answers 0x80000000 for values
            // beyond 32 bits, which would saturate to the wrong end.
            const __m128 low = _mm_set1_ps(-32768.0f), high = _mm_set1_ps(32767.0f);
            uint32_t i = 0;
            for (; i + 8 <= frames; i += 8)
            {
                __m128 g0 = g.m_Value;
                g.Advance();
                __m128 g1 = g.m_Value;
                g.Advance();
                __m128 l0 = _mm_mul_ps(_mm_loadu_ps(left + i), g0), l1 = _mm_mul_ps(_mm_loadu_ps(left + i + 4), g1);
                __m128 r0 = _mm_mul_ps(_mm_loadu_ps(right + i), g0), r1 = _mm_mul_ps(_mm_loadu_ps(right + i + 4), g1);
                // Interleaves the channels: l0 and r0 become L0 R0 L1 R1 and L2 R2 L3 R3. Eight
                // frames thus fill four vectors of samples in output order.
                __m128 v[4] = {_mm_unpacklo_ps(l0, r0), _mm_unpackhi_ps(l0, r0), _mm_unpacklo_ps(l1, r1), _mm_unpackhi_ps(l1, r1)};
                __m128i n[4];
                for (uint32_t k = 0; k < 4; ++k)
                    n[k] = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(v[k], low), high));
                // Each pack narrows eight 32-bit values to 16 bits. A frame takes two output
                // samples, so the group at i = 8 fills out[16] to out[31].
                _mm_storeu_si128((__m128i*)(out + 2 * i), _mm_packs_epi32(n[0], n[1]));
                _mm_storeu_si128((__m128i*)(out + 2 * i + 8), _mm_packs_epi32(n[2], n[3]));
            }
            for (float v = g.First(); i < frames; ++i, v += gain.m_Step)
            {
                out[2 * i] = TruncateToInt16(left[i] * v);
                out[2 * i + 1] = TruncateToInt16(right[i] * v);
            }
        }

        void FromUInt8(const uint8_t* in, uint32_t frames, uint32_t channels, float* left, float* right)
        {
            uint32_t samples = frames * channels;
            const __m128i bias = _mm_set1_epi8((char)0x80);
            uint32_t i = 0;
            for (; i + 16 <= samples; i += 16)
            {
                // Flipping the top bit turns unsigned into signed bytes: 0 becomes -128, 128
                // becomes 0 and 255 becomes 127.
                __m128i s = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(in + i)), bias);
                // Each signed byte in both halves of its 16-bit sample.
                __m128i words[2] = {_mm_unpacklo_epi8(s, s), _mm_unpackhi_epi8(s, s)};
                for (uint32_t h = 0; h < 2; ++h)
                {
                    // SSE2 has no instruction that widens signed 16-bit values. Each word is
                    // doubled into a 32-bit lane, and the arithmetic shift then leaves its
                    // sign-extended value.
                    __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(words[h], words[h]), 16);
                    __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(words[h], words[h]), 16);
                    __m128 a = _mm_cvtepi32_ps(lo), b = _mm_cvtepi32_ps(hi);
                    uint32_t at = i + 8 * h;
                    // Any count other than 1 is treated as stereo, so callers must pass 1 or 2.
                    // Mono leaves the right buffer untouched.
                    if (channels == 1)
                    {
                        _mm_storeu_ps(left + at, a);
                        _mm_storeu_ps(left + at + 4, b);
                    }
                    else
                    {
                        // Left samples sit in the even lanes and right samples in the odd ones.
                        // The sample offset is halved because two samples make one frame.
                        _mm_storeu_ps(left + at / 2, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
                        _mm_storeu_ps(right + at / 2, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
                    }
                }
            }
            for (; i < samples; ++i)
            {
                uint8_t s = (uint8_t)(in[i] ^ 0x80);
                // Repeating the byte is the same as multiplying the signed value by 257: input 200
                // becomes 72 and then 18504, while 255 reaches 32639.
                float value = (float)(int16_t)(uint16_t)((s << 8) | s);
                if (channels == 1)
                    left[i] = value;
                else
                    ((i & 1) ? right : left)[i / 2] = value;
            }
        }

        void FromInt16(const int16_t* in, uint32_t frames, uint32_t channels, float* left, float* right)
        {
            uint32_t samples = frames * channels;
            uint32_t i = 0;
            for (; i + 8 <= samples; i += 8)
            {
                __m128i s = _mm_loadu_si128((const __m128i*)(in + i));
                if (channels == 1)
                {
                    _mm_storeu_ps(left + i, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16)));
                    _mm_storeu_ps(left + i + 4, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16)));
                }
                else
                {
                    // In stereo each 32-bit lane holds one frame, with left in the low half.
                    // Shifting up and back sign-extends left; a single shift down does the same
                    // for right.
                    _mm_storeu_ps(left + i / 2, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(s, 16), 16)));
                    _mm_storeu_ps(right + i / 2, _mm_cvtepi32_ps(_mm_srai_epi32(s, 16)));
                }
            }
            for (; i < samples; ++i)
            {
                if (channels == 1)
                    left[i] = (float)in[i];
                else
                    ((i & 1) ? right : left)[i / 2] = (float)in[i];
            }
        }

        void Deinterleave(const float* in, uint32_t frames, float* left, float* right)
        {
            uint32_t i = 0;
            for (; i + 4 <= frames; i += 4)
            {
                __m128 a = _mm_loadu_ps(in + 2 * i), b = _mm_loadu_ps(in + 2 * i + 4);
                // From L0 R0 L1 R1 and L2 R2 L3 R3 this picks lanes 0 and 2 of both, giving L0 to
                // L3. The next shuffle picks lanes 1 and 3 for the right channel.
                _mm_storeu_ps(left + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
                _mm_storeu_ps(right + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
            }
            for (; i < frames; ++i)
            {
                left[i] = in[2 * i];
                right[i] = in[2 * i + 1];
            }
        }
    }
}
