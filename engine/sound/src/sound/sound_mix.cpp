// The mixer: decodes each playing instance just far enough, converts it to
// float, resamples it to the mix rate, mixes it through its ramped channel
// matrix into its group, and sums the groups into the device's buffer.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/memory.h>
#include "ylib/profile.h"
#include "sound/sound_dsp.h"
#include "sound/sound_private.h"

namespace qeSound
{
    // This is 2 to the power of 11, so a shift by 11 gives whole frames and a mask with FRAME_ONE
    // - 1 the fraction: position 5120 is frame 2 plus 1024, or two and a half frames. The literals
    // 11 and 2047 below depend on it and must change with it.
    static const uint64_t FRAME_ONE = 2048;   // one input frame in position units

    static const char* InstanceName(SoundSystem* sound, const SoundInstance* instance)
    {
        if (instance->m_SoundDataIndex == FREE_SLOT || instance->m_SoundDataIndex >= sound->m_SoundData.Size())
            return "<unknown>";
        return qeHashReverseSafe64(sound->m_SoundData[instance->m_SoundDataIndex].m_NameHash);
    }

    // Clears the playing bit and nothing else. In contrast to StopInstance, the decoder is not
    // rewound and the decoded frames stay.
    static void StopPlaying(SoundInstance* instance)
    {
        instance->m_Flags &= (uint8_t)~FLAG_PLAYING;
    }

    // All three values must be 0, because a value that is ramping to or from silence is still
    // heard.
    static bool IsZero(const RampedValue& value)
    {
        return value.m_Previous == 0.0f && value.m_Current == 0.0f && value.m_Target == 0.0f;
    }

    // One update is divided into m_Count mixes, and this gives the part for mix m_Index. From 0 to
    // 1 with 4 mixes of 256 frames, mix 1 starts at 0.25 and adds 0.25 / 256 per frame, so it ends
    // at 0.5, where mix 2 starts. Both counts must be above 0.
    static Ramp MakeRamp(const MixContext* context, const RampedValue& value)
    {
        float d = (value.m_Current - value.m_Previous) / (float)context->m_Count;
        Ramp ramp;
        ramp.m_Start = value.m_Previous + (float)context->m_Index * d;
        ramp.m_Step = d / (float)context->m_FrameCount;
        return ramp;
    }

    // The decode buffers and the scratch are shared by the instances, which are mixed one after
    // another, and they only grow. A size field changes only after its allocation succeeded, so a
    // failure leaves the old buffers in use.
    static Result GrowDecodeBuffers(SoundSystem* sound, uint64_t frames, uint32_t stride)
    {
        uint64_t bytes = frames * stride;
        // The sizes are stored in 32 bits, so larger requests are refused here, while the products
        // are still held in 64 bits.
        if (bytes > 0xFFFFFFFFull || frames * sizeof(float) > 0xFFFFFFFFull)
            return RESULT_OUT_OF_MEMORY;
        if (frames > sound->m_DecodeBufferFrames)
        {
            if (!GrowChannels(sound->m_DecodeBuffers, (uint32_t)frames, sound->m_DecodeBufferFrames))
                return RESULT_OUT_OF_MEMORY;
            sound->m_DecodeBufferFrames = (uint32_t)frames;
        }
        if (bytes > sound->m_DecoderScratchSize)
        {
            // The result goes into a local first: when realloc fails, the old block is still
            // allocated and m_DecoderScratch must keep pointing to it.
            void* grown = realloc(sound->m_DecoderScratch, (size_t)bytes);
            if (!grown)
                return RESULT_OUT_OF_MEMORY;
            sound->m_DecoderScratch = grown;
            sound->m_DecoderScratchSize = (uint32_t)bytes;
        }
        return RESULT_OK;
    }

    // The frames already held must survive the growth, since MixInstance copies them out right
    // afterwards; that is why m_FrameCount is passed along.
    static bool GrowInstanceFrames(SoundInstance* instance, uint32_t frames)
    {
        if (!GrowChannels(instance->m_Frames, frames, instance->m_FrameCount))
            return false;
        instance->m_FrameCapacity = frames;
        return true;
    }

    // Derives the matrix targets from the current gain and pan, and only when something marked
    // them dirty. Just m_Target is set, so an instance that has been mixed before moves to the new
    // values by ramp.
    static void UpdateMatrix(SoundInstance* instance, uint32_t channels)
    {
        if (!(instance->m_Flags & FLAG_MATRIX_DIRTY))
            return;
        bool first = (instance->m_Flags & FLAG_FIRST_MIX) != 0;
        instance->m_Flags &= (uint8_t)~(FLAG_MATRIX_DIRTY | FLAG_FIRST_MIX);
        // Constant power: both channels at 0.70710677 of the gain at the centre.
        float a = (float)((double)instance->m_Pan.m_Current * (3.14159265358979323846 / 2.0));
        float gain = instance->m_Gain.m_Current;
        // At pan 0 the angle is 0, so c is the full gain and r is 0; at pan 1 it is the other way
        // round. A mono sound is spread over both outputs with these, while for stereo they scale
        // the left and right channel and nothing crosses over.
        float c = cosf(a) * gain;
        float r = sinf(a) * gain;
        RampedValue* m = instance->m_Matrix;
        m[MATRIX_LEFT_TO_LEFT].m_Target = c;
        if (channels == 1)
        {
            m[MATRIX_LEFT_TO_RIGHT].m_Target = r;
        }
        else
        {
            m[MATRIX_RIGHT_TO_RIGHT].m_Target = r;
            m[MATRIX_RIGHT_TO_LEFT].m_Target = 0.0f;
            m[MATRIX_LEFT_TO_RIGHT].m_Target = 0.0f;
        }
        if (first)
        {
            // On the first mix there is no earlier level to ramp from, so the sound starts at its
            // target.
            for (uint32_t e = 0; e < 4; ++e)
            {
                m[e].m_Previous = m[e].m_Target;
                m[e].m_Current = m[e].m_Target;
            }
        }
    }

    // Adds frames_out frames to the group's buffers, then saves the unread input in m_Frames for
    // the next mix. The decode buffers must hold the history, frames_available frames and the
    // look-ahead behind them; the look-ahead is not counted in frames_available.
    void MixResample(const MixContext* context, SoundInstance* instance, const qeSoundCodec::Info* info,
                     uint64_t step, float* const out[2], uint32_t frames_out, uint32_t frames_available)
    {
        QE_PROFILE_SCOPE("qeSound::MixResample");
        SoundSystem* sound = GetSoundSystem();
        UpdateMatrix(instance, info->m_Channels);

        // The instance's frames were restored to the decode buffers before
        // decoding (MixInstance), so x[-4] on are in place here.
        const float* x_left = sound->m_DecodeBuffers[0] + SOUND_MAX_HISTORY;
        const float* x_right = sound->m_DecodeBuffers[1] + SOUND_MAX_HISTORY;
        Ramp ramps[4];
        for (uint32_t e = 0; e < 4; ++e)
            ramps[e] = MakeRamp(context, instance->m_Matrix[e]);

        uint64_t consumed;
        // One input frame per output frame with no fraction needs no filter, so samples are only
        // scaled. A fraction left by an earlier speed rules this path out, since the position
        // would lie between two frames.
        if (step == FRAME_ONE && instance->m_FrameFraction == 0)
        {
            QE_PROFILE_SCOPE("qeSound::MixResampleIdentity");
            if (info->m_Channels == 1)
                DspKernels::MixMono(x_left, frames_out, ramps[MATRIX_LEFT_TO_LEFT], ramps[MATRIX_LEFT_TO_RIGHT], out[0], out[1]);
            else
                DspKernels::MixStereo(x_left, x_right, frames_out, ramps, out[0], out[1]);
            consumed = frames_out;
        }
        else
        {
            QE_PROFILE_SCOPE("qeSound::MixResamplePolyphase");
            uint64_t position;
            if (info->m_Channels == 1)
            {
                QE_PROFILE_SCOPE("MixAndResampleMonoToStereo_Polyphase_SSE2");
                position = DspKernels::MixPolyphaseMono(x_left, instance->m_FrameFraction, step, frames_out,
                                                        ramps[MATRIX_LEFT_TO_LEFT], ramps[MATRIX_LEFT_TO_RIGHT], out[0], out[1]);
            }
            else
            {
                QE_PROFILE_SCOPE("MixAndResampleStereoToStereo_Polyphase_SSE2");
                position = DspKernels::MixPolyphaseStereo(x_left, x_right, instance->m_FrameFraction, step, frames_out,
                                                          ramps, out[0], out[1]);
            }
            // A position of 9216 gives 9216 >> 11 = 4 consumed frames and leaves a fraction of
            // 1024, where the next mix goes on. Without the fraction, each mix boundary would
            // shift the sound slightly.
            instance->m_FrameFraction = position & (FRAME_ONE - 1);
            consumed = position >> 11;
        }

        // Keep 4 history frames and every frame from the new position on.
        instance->m_FrameCount = (uint32_t)(frames_available - consumed + 8);
        // The 8 stands for the 4 history and 4 look-ahead frames: with 100 frames available and 97
        // consumed, 11 are kept. MixInstance has sized m_Frames for this before decoding.
        QE_ASSERT(instance->m_FrameCount <= instance->m_FrameCapacity);
        // The decode buffers begin with the history, so index consumed is the frame 4 before the
        // new position, which is where the next history starts.
        for (uint32_t c = 0; c < SOUND_MAX_DECODE_CHANNELS; ++c)
            memcpy(instance->m_Frames[c], sound->m_DecodeBuffers[c] + consumed, instance->m_FrameCount * sizeof(float));
    }

    // Decodes into x[have] until `needed` frames from x[0] exist, the stream
    // ends or has nothing now. Returns false when the instance was stopped
    // for a decode error.
    static bool DecodeFrames(SoundSystem* sound, SoundInstance* instance, const qeSoundCodec::Info& info, bool silent,
                             uint64_t needed, uint64_t* have)
    {
        uint32_t stride = qeSoundCodec::GetFrameStride(&info);
        // 32-bit samples that are mono or in separate channels already have the mixer's layout, so
        // the decoder writes them straight into the decode buffers. The other formats go through
        // the scratch and are converted after the loop.
        bool direct = info.m_BitsPerSample == 32 && (!info.m_IsInterleaved || info.m_Channels == 1);
        // The converted frames are written from here on, behind those kept from the last mix.
        uint64_t have_before = *have;
        uint64_t scratch_frames = 0;   // frames decoded into the scratch in this mix
        bool rewound_empty = false;    // a rewind that has produced nothing yet
        while (*have < needed && (instance->m_Flags & FLAG_PLAYING))
        {
            // The cast keeps the value, because GrowDecodeBuffers has already limited a larger
            // frame count times the stride to 32 bits.
            uint32_t bytes = (uint32_t)((needed - *have) * stride);
            char* destinations[SOUND_MAX_DECODE_CHANNELS];
            if (direct)
            {
                for (uint32_t c = 0; c < SOUND_MAX_DECODE_CHANNELS; ++c)
                    destinations[c] = (char*)(sound->m_DecodeBuffers[c] + SOUND_MAX_HISTORY + *have);
            }
            else
            {
                // Each piece follows the last one in the scratch, also across a loop point, so one
                // conversion after the loop handles them together.
                destinations[0] = (char*)sound->m_DecoderScratch + scratch_frames * stride;
                destinations[1] = destinations[0];
            }
            uint32_t decoded = 0;
            qeSoundCodec::Result result;
            // A silent instance skips instead of decoding: its stream still advances, so it is at
            // the right place when it can be heard again. The skipped range is cleared so that old
            // buffer contents are not mixed.
            if (silent)
            {
                result = qeSoundCodec::Skip(sound->m_CodecContext, instance->m_Decoder, bytes, &decoded);
                uint32_t buffers = direct ? info.m_Channels : 1;
                for (uint32_t c = 0; result == qeSoundCodec::RESULT_OK && c < buffers; ++c)
                    memset(destinations[c], 0, decoded);
            }
            else
            {
                result = qeSoundCodec::Decode(sound->m_CodecContext, instance->m_Decoder, destinations, bytes, &decoded);
            }

            if (result == qeSoundCodec::RESULT_OK)
            {
                // Success without data means that nothing is ready now, not that the stream has
                // ended. The instance keeps playing and asks again in the next mix.
                if (decoded == 0)
                    break;
                uint32_t frames = decoded / stride;
                *have += frames;
                if (!direct)
                    scratch_frames += frames;
                // Once data has arrived, the next end of stream is a real loop and may rewind
                // again.
                rewound_empty = false;
                continue;
            }
            if (result == qeSoundCodec::RESULT_END_OF_STREAM)
            {
                QE_ASSERT(decoded == 0);
                bool loops = (instance->m_Flags & FLAG_LOOPING) && instance->m_LoopCounter != 0;
                // A stream that ends at once after a rewind would loop here forever.
                if (!loops || rewound_empty)
                {
                    // The instance is not stopped yet, since frames already decoded still have to
                    // be mixed; MixInstance stops it afterwards.
                    instance->m_Flags |= FLAG_END_OF_STREAM;
                    break;
                }
                // Decoding goes on at x[*have], directly after the last frame of the stream, so a
                // loop joins without a gap. Only a positive counter is decremented, which lets a
                // negative one loop forever.
                qeSoundCodec::Reset(sound->m_CodecContext, instance->m_Decoder);
                if (instance->m_LoopCounter > 0)
                    --instance->m_LoopCounter;
                rewound_empty = true;
                continue;
            }
            qeLogWarning("Unable to decode file '%s': %s %d", InstanceName(sound, instance),
                         qeSoundCodec::ResultToString(result), (int)result);
            StopPlaying(instance);
            return false;
        }

        if (scratch_frames)
        {
            float* left = sound->m_DecodeBuffers[0] + SOUND_MAX_HISTORY + have_before;
            float* right = sound->m_DecodeBuffers[1] + SOUND_MAX_HISTORY + have_before;
            uint32_t frames = (uint32_t)scratch_frames;
            // The last branch gets only interleaved 32-bit stereo: MixInstance admits no other
            // sample sizes, and the remaining 32-bit layouts are decoded directly.
            if (info.m_BitsPerSample == 8)
                DspKernels::FromUInt8((const uint8_t*)sound->m_DecoderScratch, frames, info.m_Channels, left, right);
            else if (info.m_BitsPerSample == 16)
                DspKernels::FromInt16((const int16_t*)sound->m_DecoderScratch, frames, info.m_Channels, left, right);
            else
                DspKernels::Deinterleave((const float*)sound->m_DecoderScratch, frames, left, right);
        }
        return true;
    }

    // Runs one instance for one mix: checks the format, works out the step, sizes the buffers,
    // restores the kept frames, decodes, pads and mixes. An unsupported format or a failed
    // allocation stops the instance, so the error is not logged again in each mix.
    void MixInstance(const MixContext* context, SoundInstance* instance)
    {
        QE_PROFILE_SCOPE("qeSound::MixInstance");
        SoundSystem* sound = GetSoundSystem();

        qeSoundCodec::Info info;
        // If GetInfo fills nothing in, the zero sample size fails the check below.
        memset(&info, 0, sizeof(info));
        qeSoundCodec::GetInfo(sound->m_CodecContext, instance->m_Decoder, &info);
        bool bits_ok = info.m_BitsPerSample == 8 || info.m_BitsPerSample == 16 || info.m_BitsPerSample == 32;
        if (!bits_ok || (info.m_Channels != 1 && info.m_Channels != 2) ||
            (!info.m_IsInterleaved && info.m_BitsPerSample != 32 && info.m_Channels != 1))
        {
            qeLogError("Only mono/stereo with 8/16/32 bits per sample is supported (%s): %u bpp %u ch",
                       InstanceName(sound, instance), (uint32_t)info.m_BitsPerSample, (uint32_t)info.m_Channels);
            StopPlaying(instance);
            return;
        }

        SoundGroup* group = FindGroup(sound, instance->m_Group);
        // A missing group does not stop the instance: it stays where it is and goes on once the
        // group can be found.
        if (!group || !group->m_MixBuffer[0])
        {
            qeLogError("Sound group not found");
            return;
        }
        SoundGroup* master = &sound->m_Groups[0];
        // Silence only selects skipping over decoding; the instance still goes through the rest of
        // the mix, so its position and its end come at the same time as if it were heard.
        bool silent = IsZero(instance->m_Gain) || instance->m_Speed == 0.0f || group->m_Muted || IsZero(group->m_Gain) ||
                      master->m_Muted || IsZero(master->m_Gain);

        double speed = instance->m_Speed > 0.0f ? (double)instance->m_Speed : 0.0;
        // The step is how far the input moves per output frame, in 1/2048 frames: 44100 Hz mixed
        // at 48000 Hz with speed 1 gives 1881.6, cut to 1881.
        double step_value = (double)((uint64_t)info.m_Rate * FRAME_ONE) / (double)sound->m_MixRate * speed;
        // Converting a double that is too large to uint64_t is undefined in C++, so such values
        // saturate and are turned away by the size check below.
        uint64_t step = step_value < 1.8446744073709552e19 ? (uint64_t)step_value : UINT64_MAX;
        // At speed 0 the instance stays playing but does not move. The return also guards the
        // division by step further down.
        if (step == 0)
            return;

        uint32_t stride = qeSoundCodec::GetFrameStride(&info);
        // The largest step for which the sums below stay inside 64 bits.
        static const uint64_t STEP_LIMIT = 1ull << 40;
        // The 9 covers 4 history frames, 4 look-ahead frames and one for the fraction left by the
        // last mix. With 256 output frames and a step of 3072 this is 384 + 9 = 393 frames.
        uint64_t decode_need = step < STEP_LIMIT ? ((context->m_FrameCount * step + 2047) >> 11) + 9 : UINT64_MAX;
        if (decode_need > 0xFFFFFFFFull)
        {
            qeLogError("Decoder scratch buffer too large for '%s'", InstanceName(sound, instance));
            StopPlaying(instance);
            return;
        }
        Result grow = GrowDecodeBuffers(sound, decode_need, stride);
        if (grow != RESULT_OK)
        {
            qeLogError("Failed to grow decoder scratch buffer for '%s': %d", InstanceName(sound, instance), (int)grow);
            StopPlaying(instance);
            return;
        }
        // What stays behind after a mix is less than about one step of input, plus the 4 history
        // and 4 look-ahead frames. A step of 3072 rounds up to 2 frames, so 10 are needed.
        uint64_t instance_need = ((step + 2047) >> 11) + 8;
        if (instance_need > 0xFFFFFFFFull)
        {
            qeLogError("Instance frame buffer too large for '%s'", InstanceName(sound, instance));
            StopPlaying(instance);
            return;
        }
        if (instance_need > instance->m_FrameCapacity && !GrowInstanceFrames(instance, (uint32_t)instance_need))
        {
            qeLogError("Failed to grow instance frame buffer for '%s': %d", InstanceName(sound, instance), (int)RESULT_OUT_OF_MEMORY);
            StopPlaying(instance);
            return;
        }

        // The history and the frames decoded earlier go in front of x[have].
        for (uint32_t c = 0; c < SOUND_MAX_DECODE_CHANNELS; ++c)
            memcpy(sound->m_DecodeBuffers[c], instance->m_Frames[c], instance->m_FrameCount * sizeof(float));

        // Counted from x[0], so without the history: 256 frames at step 1881 and fraction 0 end
        // within 236 input frames, and 4 of look-ahead make 240.
        uint64_t needed = ((instance->m_FrameFraction + context->m_FrameCount * step + 2047) >> 11) + 4;
        // m_FrameCount includes the history, so 4 or fewer means that no decoded frame is waiting,
        // and the subtraction cannot wrap.
        uint64_t have = instance->m_FrameCount >= 5 ? instance->m_FrameCount - SOUND_MAX_HISTORY : 0;
        if (!DecodeFrames(sound, instance, info, silent, needed, &have))
            return;

        // Without a single frame there is nothing to mix and no x[have - 1] to repeat.
        if (have > 0)
        {
            // A stream that ended or has nothing now repeats its last frame,
            // at most four times, so the filter has its look-ahead.
            uint64_t pad = needed > have ? needed - have : 0;
            pad = pad < SOUND_MAX_FUTURE ? pad : SOUND_MAX_FUTURE;
            for (uint32_t c = 0; c < SOUND_MAX_DECODE_CHANNELS; ++c)
            {
                float* x = sound->m_DecodeBuffers[c] + SOUND_MAX_HISTORY;
                for (uint64_t i = 0; i < pad; ++i)
                    x[have + i] = x[have - 1];
            }
            have += pad;
            if (have > SOUND_MAX_FUTURE)
            {
                QE_PROFILE_SCOPE("qeSound::Mix");
                // Output frames are limited to those whose look-ahead is present. With have at
                // 104, fraction 0 and step 3072, the span is 100 * 2048 = 204800 and 66 frames
                // fit. If that is fewer than the mix asks for, the rest of the group's buffer gets
                // nothing from this instance.
                uint64_t span = (have - SOUND_MAX_FUTURE) * FRAME_ONE;
                uint64_t fit = span > instance->m_FrameFraction ? (span - instance->m_FrameFraction) / step : 0;
                uint32_t frames_out = fit < context->m_FrameCount ? (uint32_t)fit : context->m_FrameCount;
                float* const out[2] = {group->m_MixBuffer[0], group->m_MixBuffer[1]};
                MixResample(context, instance, &info, step, out, frames_out, (uint32_t)(have - SOUND_MAX_FUTURE));
            }
        }

        // This comes after mixing so that the last frames of the stream are still heard.
        if ((instance->m_Flags & FLAG_END_OF_STREAM) && (instance->m_Flags & FLAG_PLAYING))
            StopPlaying(instance);
    }

    void MixInstances(const MixContext* context)
    {
        QE_PROFILE_SCOPE("qeSound::MixInstances");
        SoundSystem* sound = GetSoundSystem();
        RecordGroupLevelsNoLock(sound, context->m_FrameCount);
        for (uint32_t i = 0; i < sound->m_Instances.Size(); ++i)
        {
            SoundInstance* instance = &sound->m_Instances[i];
            // The loop visits every slot, used or not, so the index is tested before anything else
            // in the instance is relied on.
            if (instance->m_Index != FREE_SLOT && (instance->m_Flags & FLAG_PLAYING))
                MixInstance(context, instance);
        }
    }

    // Sums the groups into the master group's own buffer and writes that, with the master gain, to
    // the next output buffer. It has to follow MixInstances and run once per mix, because a second
    // run would add the groups to the master again.
    void Master(const MixContext* context)
    {
        QE_PROFILE_SCOPE("qeSound::Master");
        SoundSystem* sound = GetSoundSystem();
        void* destination = sound->m_OutBuffers[sound->m_NextOutBuffer];
        uint32_t frames = context->m_FrameCount;
        if (!destination)
            return;
        // Bytes for one frame of two channels: two floats or two 16-bit integers.
        uint32_t frame_bytes = sound->m_UseFloatOutput ? 8 : 4;
        SoundGroup* master = &sound->m_Groups[0];
        // The buffer has to be cleared even when nothing is heard, or the device would be given
        // its old contents.
        if (IsZero(master->m_Gain) || !master->m_MixBuffer[0])
        {
            memset(destination, 0, (size_t)frames * frame_bytes);
            return;
        }
        float* const master_out[2] = {master->m_MixBuffer[0], master->m_MixBuffer[1]};
        // Group 0 is the master. Instances that play in it were mixed straight into its buffer, so
        // only the others are added.
        for (uint32_t g = 1; g < sound->m_GroupCount; ++g)
        {
            SoundGroup* group = &sound->m_Groups[g];
            if (!group->m_MixBuffer[0] || IsZero(group->m_Gain))
                continue;
            const float* const in[2] = {group->m_MixBuffer[0], group->m_MixBuffer[1]};
            DspKernels::AddScaled(in, master_out, frames, MakeRamp(context, group->m_Gain));
        }

        Ramp gain = MakeRamp(context, master->m_Gain);
        // Two output forms are handled: 16-bit integers here, and floats with separate channels
        // below. The assert rejects the mixed settings.
        if (!sound->m_UseFloatOutput && !sound->m_NonInterleavedOutput)
        {
            DspKernels::ToInt16(master_out[0], master_out[1], frames, gain, (int16_t*)destination);
            return;
        }
        QE_ASSERT(sound->m_UseFloatOutput == 1 && sound->m_NonInterleavedOutput == 1);
        if (sound->m_UseNormalizedFloatRange)
        {
            // The factor is 1/32768 and brings samples in the 16-bit range to -1..1, so 16384
            // becomes 0.5. Scaling both start and step scales the whole ramp, which saves a
            // multiplication per sample.
            gain.m_Start *= 3.0517578e-05f;
            gain.m_Step *= 3.0517578e-05f;
        }
        float* out = (float*)destination;
        float g = gain.m_Start;
        // The left channel fills the first half of the buffer and the right channel the second:
        // with 256 frames, the right one begins at out[256].
        for (uint32_t i = 0; i < frames; ++i, g += gain.m_Step)
        {
            out[i] = master_out[0][i] * g;
            out[frames + i] = master_out[1][i] * g;
        }
    }
}
