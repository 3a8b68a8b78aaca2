// The mixer on 32 playing voices (44100 Hz stereo 16-bit into 48000 Hz,
// buffers of 1024 frames, gains ramping) through MixInstances and Master,
// beside the plain scalar mixer of sound_scalar.cpp; and the stereo
// polyphase kernel over one second of 44100 Hz input to 48000 Hz, beside
// speexdsp's resampler at quality 0 (when bench/sound_setup.sh installed it).
// Compare the times: the mixer should take at most half the scalar time and
// at most 2 % of the buffer's 21.3 ms; the kernel at most speexdsp's time.
#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <vector>

#include <qesdk/sound/sound.h>
#include <qesdk/sound/sound_codec.h>
#include <qesdk/sound/sound_device.h>
#include <qesdk/ylib/hash.h>
#include "sound/sound_dsp.h"
#include "sound/sound_private.h"
#include "sound_scalar.h"

#ifdef QE_BENCH_SPEEXDSP
#include <speex/speex_resampler.h>
#endif

namespace
{
    const uint32_t VOICES = 32;
    const uint32_t FRAMES = 1024;
    const uint32_t SOURCE_RATE = 44100;
    const uint32_t MIX_RATE = 48000;
    // Source frames per output frame in fixed point, where 2048 is one whole frame. 44100 * 2048 /
    // 48000 is 1881.6, cut to 1881, so the source is read very slightly slower than the exact
    // ratio.
    const uint64_t STEP = (uint64_t)((double)(SOURCE_RATE * 2048) / (double)MIX_RATE);

    // One second of a stereo tone with some noise, as 16-bit samples.
    const std::vector<int16_t>& Source()
    {
        // Filled on the first call and not changed afterwards, so pointers from data() stay valid
        // for the rest of the process.
        static std::vector<int16_t> samples;
        if (samples.empty())
        {
            uint32_t seed = 1;
            for (uint32_t i = 0; i < SOURCE_RATE; ++i)
            {
                seed = seed * 1664525u + 1013904223u;
                // The top 12 bits give 0 to 4095, so the noise lies between -2048 and 2047. With
                // the tone's 8000 the left channel peaks near 10047, well inside the 16-bit range.
                float noise = (float)(seed >> 20) - 2048.0f;
                samples.push_back((int16_t)(8000.0f * sinf((float)i * 0.0627f) + noise));
                samples.push_back((int16_t)(6000.0f * sinf((float)i * 0.0311f) - noise));
            }
        }
        return samples;
    }

    // A decoder that plays Source() round and round.
    struct LoopStream
    {
        // Next frame to deliver, kept between 0 and SOURCE_RATE - 1 by the modulo in LoopDecode.
        uint32_t m_Frame;
    };

    // The sound data is ignored, as the samples come from Source(). The stream allocated here
    // belongs to the caller until LoopClose deletes it.
    qeSoundCodec::Result LoopOpen(qeSound::HSoundData, qeSoundCodec::HDecodeStream* out)
    {
        *out = new LoopStream{0};
        return qeSoundCodec::RESULT_OK;
    }
    void LoopClose(qeSoundCodec::HDecodeStream s) { delete (LoopStream*)s; }
    qeSoundCodec::Result LoopDecode(qeSoundCodec::HDecodeStream s, char* buffers[], uint32_t bytes, uint32_t* decoded)
    {
        LoopStream* stream = (LoopStream*)s;
        // A stereo 16-bit frame is 4 bytes. A request that crosses the end is cut short instead of
        // wrapping: at frame 44000 a request for 1024 frames delivers 100 frames, reports 400
        // bytes and sets m_Frame back to 0, and the next call continues from the start. It
        // therefore never reports an end of stream.
        uint32_t frames = bytes / 4, left = SOURCE_RATE - stream->m_Frame;
        frames = frames < left ? frames : left;
        // LoopSkip passes no buffers, which moves the position without copying. Since the data is
        // interleaved, only buffers[0] is written.
        if (buffers)
            memcpy(buffers[0], Source().data() + 2 * stream->m_Frame, frames * 4);
        stream->m_Frame = (stream->m_Frame + frames) % SOURCE_RATE;
        *decoded = frames * 4;
        return qeSoundCodec::RESULT_OK;
    }
    qeSoundCodec::Result LoopSkip(qeSoundCodec::HDecodeStream s, uint32_t bytes, uint32_t* skipped)
    {
        return LoopDecode(s, 0, bytes, skipped);
    }
    qeSoundCodec::Result LoopReset(qeSoundCodec::HDecodeStream s)
    {
        ((LoopStream*)s)->m_Frame = 0;
        return qeSoundCodec::RESULT_OK;
    }
    void LoopInfo(qeSoundCodec::HDecodeStream, qeSoundCodec::Info* info)
    {
        info->m_Rate = SOURCE_RATE;
        // The size of one pass in bytes, 176400, although the stream itself goes on without end.
        info->m_Size = SOURCE_RATE * 4;
        info->m_Channels = 2;
        info->m_BitsPerSample = 16;
        info->m_IsInterleaved = 1;
    }
    // The position is in frames, not bytes, and starts again at 0 with each pass.
    int64_t LoopPos(qeSoundCodec::HDecodeStream s) { return ((LoopStream*)s)->m_Frame; }

    qeSound::Result BenchOpen(const qeSound::OpenDeviceParams*, qeSound::HDevice* device)
    {
        // The device has no state. The address of a static merely serves as a handle that is not
        // null.
        static int handle;
        *device = &handle;
        return qeSound::RESULT_OK;
    }
    void BenchClose(qeSound::HDevice) {}
    // Drops the buffer and reports success, so no real output device adds to the time.
    qeSound::Result BenchQueue(qeSound::HDevice, const void*, uint32_t) { return qeSound::RESULT_OK; }
    uint32_t BenchFreeSlots(qeSound::HDevice) { return 1; }
    void BenchInfo(qeSound::HDevice, qeSound::DeviceInfo* info)
    {
        // The same rate and buffer length that the scalar benchmark works with, so both mix equal
        // amounts of sound.
        info->m_MixRate = MIX_RATE;
        info->m_FrameCount = FRAMES;
    }
    void BenchStartStop(qeSound::HDevice) {}

    void RegisterPlugins()
    {
        // Google Benchmark may call a benchmark function several times while it looks for an
        // iteration count, so the registration is guarded to happen once. The descriptors are
        // static and so outlive this call.
        static bool done = false;
        if (done)
            return;
        done = true;
        static qeSoundCodec::DecoderDesc decoder = {"BenchLoopDecoder", qeSoundCodec::FORMAT_WAV, 1000, LoopOpen, LoopClose,
                                                    LoopDecode, LoopReset, LoopSkip, LoopInfo, LoopPos, 0};
        qeSoundCodec::RegisterDecoder(&decoder);
        static qeSound::DeviceType device = {"bench", BenchOpen, BenchClose, BenchQueue, BenchFreeSlots, 0,
                                             BenchInfo, BenchStartStop, BenchStartStop, 0};
        qeSound::RegisterDevice(&device);
    }

    // Alternates each matrix entry between two values, as a slow pan would.
    void RampMatrix(qeSound::RampedValue* value, bool up)
    {
        // The end of one ramp is the start of the next: with up the entry goes from 0.55 to 0.65,
        // and in the following iteration from 0.65 back to 0.55. The gain changes in each buffer
        // but does not jump between buffers.
        value->m_Previous = up ? 0.55f : 0.65f;
        value->m_Current = up ? 0.65f : 0.55f;
    }

    void BM_MixInstancesAndMaster(benchmark::State& state)
    {
        RegisterPlugins();
        qeSound::InitializeParams params;
        qeSound::InitSoundParams(&params);
        // Has to match the name given to the device in RegisterPlugins.
        params.m_OutputDevice = "bench";
        // The loop below calls MixInstances and Master itself, on the benchmark's own thread.
        params.m_UseThread = 0;
        qeSound::InitializeSoundSystem(0, &params);
        // Placeholder contents: LoopOpen does not look at the sound data, so these bytes have no
        // influence on what is mixed.
        std::vector<uint8_t> data(16, 0);
        qeSound::HSoundData sound_data = 0;
        qeSound::NewSoundData(data.data(), (uint32_t)data.size(), qeSoundCodec::FORMAT_WAV, &sound_data, qeHashString64("bench"));
        std::vector<qeSound::HSoundInstance> instances(VOICES);
        for (qeSound::HSoundInstance& instance : instances)
        {
            qeSound::NewSoundInstance(sound_data, &instance);
            qeSound::Play(instance);
        }
        qeSound::SoundSystem* sound = qeSound::GetSoundSystem();
        qeSound::MixContext context = {0, 1, FRAMES};
        bool up = false;
        for (auto _ : state)
        {
            up = !up;
            // Both ends of each ramp are written before each mix, so the work does not depend on
            // what the previous mix left in them.
            for (qeSound::HSoundInstance instance : instances)
                for (qeSound::RampedValue& entry : instance->m_Matrix)
                    RampMatrix(&entry, up);
            sound->m_Groups[0].m_Gain.m_Previous = 0.9f;
            sound->m_Groups[0].m_Gain.m_Current = 0.95f;
            qeSound::MixInstances(&context);
            qeSound::Master(&context);
            benchmark::DoNotOptimize(sound->m_OutBuffers[0]);
        }
        // Taken down in reverse order of creation: the instances, then the data they play, then
        // the system. The next call of this function starts from a new system.
        for (qeSound::HSoundInstance instance : instances)
            qeSound::DeleteSoundInstance(instance);
        qeSound::DeleteSoundData(sound_data);
        qeSound::FinalizeSoundSystem();
    }
    BENCHMARK(BM_MixInstancesAndMaster)->Unit(benchmark::kMicrosecond);

    void BM_ScalarMix(benchmark::State& state)
    {
        std::vector<qeSoundBench::ScalarVoice> voices(VOICES);
        for (qeSoundBench::ScalarVoice& voice : voices)
        {
            // All voices read the same samples, as the instances in the other mixer benchmark do
            // through LoopDecode.
            voice.m_Source = Source().data();
            voice.m_SourceFrames = SOURCE_RATE;
            voice.m_Position = 0;
        }
        // Source frames that one output buffer uses, plus a margin: 1024 * 1881 / 2048 is 940, and
        // 16 more makes 956.
        uint32_t scratch = (uint32_t)(FRAMES * STEP / 2048) + 16;
        std::vector<float> left(FRAMES), right(FRAMES), x_left(scratch), x_right(scratch);
        std::vector<int16_t> out(2 * FRAMES);
        float levels[4];
        bool up = false;
        for (auto _ : state)
        {
            up = !up;
            for (qeSoundBench::ScalarVoice& voice : voices)
            {
                // The same values and the same alternation as RampMatrix, so that both mixers have
                // moving gains.
                for (int e = 0; e < 4; ++e)
                {
                    voice.m_Previous[e] = up ? 0.55f : 0.65f;
                    voice.m_Current[e] = up ? 0.65f : 0.55f;
                }
            }
            qeSoundBench::ScalarMix(voices.data(), VOICES, STEP, FRAMES, qeSound::GetPolyphaseTable(), left.data(),
                                    right.data(), x_left.data(), x_right.data(), out.data(), levels);
            benchmark::DoNotOptimize(out.data());
            benchmark::DoNotOptimize(levels);
        }
    }
    BENCHMARK(BM_ScalarMix)->Unit(benchmark::kMicrosecond);

    // One second of input, de-interleaved with history in front and
    // look-ahead behind, and as many output frames as it feeds.
    struct ResampleInput
    {
        std::vector<float> m_Left, m_Right, m_Interleaved, m_OutLeft, m_OutRight;
        uint32_t           m_OutFrames;

        ResampleInput()
        {
            const std::vector<int16_t>& source = Source();
            // The 16 extra zeros are split by the offset 4 used below: 4 lie in front of the first
            // sample and 12 behind the last. A filter can thus read a little past either end
            // without leaving the vector.
            m_Left.assign(SOURCE_RATE + 16, 0.0f);
            m_Right.assign(SOURCE_RATE + 16, 0.0f);
            for (uint32_t i = 0; i < SOURCE_RATE; ++i)
            {
                m_Left[4 + i] = source[2 * i];
                m_Right[4 + i] = source[2 * i + 1];
                // The same samples again, as left and right pairs, for the speexdsp call.
                m_Interleaved.push_back(source[2 * i]);
                m_Interleaved.push_back(source[2 * i + 1]);
            }
            // 90316800 / 1881 gives 48015 frames, 15 more than the mix rate because STEP was
            // rounded down. The last one starts at 48014 * 1881 / 2048, in source frame 44098, so
            // it is still within the input.
            m_OutFrames = (uint32_t)(((uint64_t)SOURCE_RATE * 2048) / STEP);
            m_OutLeft.assign(m_OutFrames + 4, 0.0f);
            m_OutRight.assign(m_OutFrames + 4, 0.0f);
        }
    };

    void BM_PolyphaseStereoKernel(benchmark::State& state)
    {
        ResampleInput input;
        const qeSound::Ramp ramps[4] = {{1.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}, {1.0f, 0.0f}};
        for (auto _ : state)
        {
            // No pass starts from samples that the one before it left in the outputs. The clearing
            // is inside the loop and so belongs to the measured time.
            std::fill(input.m_OutLeft.begin(), input.m_OutLeft.end(), 0.0f);
            std::fill(input.m_OutRight.begin(), input.m_OutRight.end(), 0.0f);
            // The pointers skip the 4 leading zeros, so position 0 is the first real sample and
            // the history lies at negative offsets.
            uint64_t end = qeSound::DspKernels::MixPolyphaseStereo(input.m_Left.data() + 4, input.m_Right.data() + 4, 0, STEP,
                                                                   input.m_OutFrames, ramps, input.m_OutLeft.data(),
                                                                   input.m_OutRight.data());
            benchmark::DoNotOptimize(end);
            benchmark::DoNotOptimize(input.m_OutLeft.data());
        }
        // Shown so that the amount of output can be compared with that of speexdsp, which need not
        // be exactly the same.
        state.counters["frames_out"] = input.m_OutFrames;
    }
    BENCHMARK(BM_PolyphaseStereoKernel)->Unit(benchmark::kMicrosecond);

#ifdef QE_BENCH_SPEEXDSP
    void BM_SpeexdspQuality0(benchmark::State& state)
    {
        ResampleInput input;
        int err = 0;
        SpeexResamplerState* resampler = speex_resampler_init(2, SOURCE_RATE, MIX_RATE, 0, &err);
        // Room for two channels of the frame count that the loop offers as capacity, 96128 floats.
        std::vector<float> out(2 * (MIX_RATE + 64));
        spx_uint32_t produced = 0;
        for (auto _ : state)
        {
            // Both counts are per channel and work in two directions: the call reads them as
            // available input and output room, then overwrites them with the frames consumed and
            // produced. They must be set again for each iteration.
            spx_uint32_t in_frames = SOURCE_RATE;
            spx_uint32_t out_frames = MIX_RATE + 64;
            speex_resampler_process_interleaved_float(resampler, input.m_Interleaved.data(), &in_frames, out.data(), &out_frames);
            // Keeps the count beyond the loop body, so the counter below shows the last
            // iteration's output.
            produced = out_frames;
            benchmark::DoNotOptimize(out.data());
        }
        state.counters["frames_out"] = produced;
        speex_resampler_destroy(resampler);
    }
    BENCHMARK(BM_SpeexdspQuality0)->Unit(benchmark::kMicrosecond);
#endif
}
