// Sound data (encoded audio in memory or read through a callback) and sound
// instances (one playing use of some sound data, with its own decoder).
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include "ylib/profile.h"
#include "sound/sound_private.h"

namespace qeSound
{
    // The name is hashed on the first call and kept in a function-local static, so later instances
    // reuse the value instead of hashing the string again.
    static uint64_t MasterGroupHash()
    {
        static const uint64_t hash = qeHashString64("master");
        return hash;
    }

    // Takes a slot from the pool and resets its fields, so nothing of its last use shows through.
    // The count starts at 1: that reference belongs to the caller and is given back with
    // DeleteSoundData. When the pool is empty, *out is set to 0.
    static Result AllocSoundData(uint32_t format, uint64_t name_hash, HSoundData* out)
    {
        SoundSystem* sound = GetSoundSystem();
        uint16_t index;
        {
            // The lock spans both the check and the pop, so two callers cannot both take the last
            // slot. It ends before the fields are filled, as the popped index then belongs to this
            // call alone.
            SoundLock lock(sound);
            if (sound->m_SoundDataPool.Remaining() == 0)
            {
                *out = 0;
                qeLogError("Out of sound data slots (%u). Increase the project setting 'sound.max_sound_data'",
                           (uint32_t)sound->m_SoundDataPool.Capacity());
                return RESULT_OUT_OF_INSTANCES;
            }
            index = sound->m_SoundDataPool.Pop();
        }
        SoundData* data = &sound->m_SoundData[index];
        data->m_Index = index;
        data->m_NameHash = name_hash;
        data->m_Data = 0;
        data->m_Size = 0;
        data->m_Format = format;
        data->m_StreamContext = 0;
        data->m_StreamCallback = 0;
        data->m_ReleaseCallback = 0;
        data->m_RefCount = 1;
        *out = data;
        return RESULT_OK;
    }

    // A size of 0 still allocates one byte, because malloc(0) may return null and IsSoundDataValid
    // takes a null m_Data for missing data. The memcpy is left out in that case, so buffer is not
    // read at all.
    static uint8_t* CopyBuffer(const void* buffer, uint32_t size)
    {
        uint8_t* copy = (uint8_t*)malloc(size ? size : 1);
        if (size)
            memcpy(copy, buffer, size);
        return copy;
    }

    // The bytes are copied, so the caller keeps ownership of buffer and may free it on return. The
    // copy belongs to the sound data until SetSoundData replaces it or the last DeleteSoundData
    // frees it.
    Result NewSoundData(const void* buffer, uint32_t size, uint32_t format, HSoundData* out, uint64_t name_hash)
    {
        QE_ASSERT(buffer);
        Result result = AllocSoundData(format, name_hash, out);
        if (result != RESULT_OK)
            return result;
        (*out)->m_Data = CopyBuffer(buffer, size);
        (*out)->m_Size = size;
        return RESULT_OK;
    }

    // No bytes are stored: m_Data stays 0 and SoundDataRead sends each request to the callback.
    // The context must stay valid as long as the sound data can be read, and it is also what the
    // release callback receives.
    Result NewStreamingSoundData(SoundDataReadCallback callback, void* context, uint32_t format, HSoundData* out, uint64_t name_hash)
    {
        QE_ASSERT(callback);
        QE_ASSERT(context);
        Result result = AllocSoundData(format, name_hash, out);
        if (result != RESULT_OK)
            return result;
        (*out)->m_StreamCallback = callback;
        (*out)->m_StreamContext = context;
        return RESULT_OK;
    }

    // The old copy is freed before the new one is made, so buffer must not point into this sound
    // data's own memory. A stream callback that is already set stays in place and still takes
    // precedence in SoundDataRead.
    Result SetSoundData(HSoundData sound_data, const void* buffer, uint32_t size)
    {
        SoundLock lock(GetSoundSystem());
        free(sound_data->m_Data);
        sound_data->m_Data = CopyBuffer(buffer, size);
        sound_data->m_Size = size;
        return RESULT_OK;
    }

    // A null callback makes reads fall back to m_Data. The replaced context is not released here;
    // the release callback will later get only the context that is set at that time.
    Result SetSoundDataCallback(HSoundData sound_data, SoundDataReadCallback callback, void* context)
    {
        SoundLock lock(GetSoundSystem());
        sound_data->m_StreamCallback = callback;
        sound_data->m_StreamContext = context;
        return RESULT_OK;
    }

    // The callback runs once, from the DeleteSoundData call that drops the last reference, and
    // receives the stream context.
    Result SetSoundDataReleaseCallback(HSoundData sound_data, SoundDataReleaseCallback callback)
    {
        SoundLock lock(GetSoundSystem());
        sound_data->m_ReleaseCallback = callback;
        return RESULT_OK;
    }

    // An empty copy counts as valid, since CopyBuffer allocates at least one byte, although
    // reading from it gives the end of the stream at once.
    bool IsSoundDataValid(HSoundData sound_data)
    {
        SoundLock lock(GetSoundSystem());
        return sound_data->m_StreamCallback != 0 || sound_data->m_Data != 0;
    }

    uint32_t GetSoundResourceSize(HSoundData sound_data)
    {
        return sound_data->m_Size + (uint32_t)sizeof(SoundData);
    }

    // Drops one reference. The creator holds one and each instance holds another, so the creator
    // may delete the data while instances still play it: with one instance the count goes from 2
    // to 1 here, and the later DeleteSoundInstance frees the memory and the slot.
    Result DeleteSoundData(HSoundData sound_data)
    {
        SoundSystem* sound = GetSoundSystem();
        SoundLock lock(sound);
        // The comparison sees the count from before the decrement, so 1 means that this was the
        // last reference.
        if (sound_data->m_RefCount-- == 1)
        {
            // Both values are copied out first because the fields are cleared and the slot goes
            // back to the pool before the callback runs. The callback is called with the lock
            // still held, so it should be short and must not wait for a thread that needs the
            // lock.
            SoundDataReleaseCallback release = sound_data->m_ReleaseCallback;
            void* context = sound_data->m_StreamContext;
            free(sound_data->m_Data);
            sound_data->m_Data = 0;
            sound_data->m_Size = 0;
            sound_data->m_StreamCallback = 0;
            sound_data->m_StreamContext = 0;
            sound_data->m_ReleaseCallback = 0;
            sound->m_SoundDataPool.Push(sound_data->m_Index);
            sound_data->m_Index = FREE_SLOT;
            if (release)
                release(context);
        }
        return RESULT_OK;
    }

    // The stream callback wins over memory when both are set. For memory, a short read is reported
    // as partial: with 100 bytes, offset 90 and size 20, ten bytes are copied and
    // RESULT_PARTIAL_DATA is returned.
    Result SoundDataRead(HSoundData sound_data, uint32_t offset, uint32_t size, void* out, uint32_t* out_read)
    {
        QE_ASSERT(sound_data);
        if (sound_data->m_StreamCallback)
            return sound_data->m_StreamCallback(sound_data->m_StreamContext, offset, size, out, out_read);
        // This check must come before the subtraction below, which would wrap for an offset past
        // the end. It also comes before the size test, so a read of 0 bytes at the end gives the
        // end of the stream. In this case out_read is left as it was.
        if (!sound_data->m_Data || offset >= sound_data->m_Size)
            return RESULT_END_OF_STREAM;
        if (size == 0)
        {
            if (out_read)
                *out_read = 0;
            return RESULT_OK;
        }
        uint32_t left = sound_data->m_Size - offset;
        uint32_t n = left < size ? left : size;
        memcpy(out, sound_data->m_Data + offset, n);
        if (out_read)
            *out_read = n;
        return n < size ? RESULT_PARTIAL_DATA : RESULT_OK;
    }

    // With all three values equal there is nothing left to ramp: MakeRamp then yields a step of 0.
    static void SetRamp(RampedValue* value, float v)
    {
        value->m_Previous = v;
        value->m_Current = v;
        value->m_Target = v;
    }

    // SOUND_MAX_HISTORY frames of silence before the start of the stream.
    static void RewindFrames(SoundInstance* instance)
    {
        for (uint32_t c = 0; c < SOUND_MAX_DECODE_CHANNELS; ++c)
            memset(instance->m_Frames[c], 0, SOUND_MAX_HISTORY * sizeof(float));
        // The count includes the history frames, so this value means that no decoded frame is
        // waiting, and MixInstance starts with have at 0.
        instance->m_FrameCount = SOUND_MAX_HISTORY;
        instance->m_FrameFraction = 0;
    }

    // Creates a stopped instance in the master group; Play starts it. Everything that can fail
    // comes before the slot is popped and the reference is taken, so a failed call leaves the pool
    // and the sound data's count unchanged and sets *out to 0.
    Result NewSoundInstance(HSoundData sound_data, HSoundInstance* out)
    {
        SoundSystem* sound = GetSoundSystem();
        qeSoundCodec::Format format = qeSoundCodec::FORMAT_WAV;
        switch (sound_data->m_Format)
        {
            case qeSoundCodec::FORMAT_WAV:
            case qeSoundCodec::FORMAT_VORBIS:
            case qeSoundCodec::FORMAT_OPUS:
                format = (qeSoundCodec::Format)sound_data->m_Format;
                break;
            default:
                // An unknown format is not an error for the caller: format keeps its initial WAV
                // value, and the decoder decides whether the data can be read.
                qeLogError("Sound '%s' has the unknown format %u; it is read as %s",
                           qeHashReverseSafe64(sound_data->m_NameHash), sound_data->m_Format,
                           qeSoundCodec::FormatToString(qeSoundCodec::FORMAT_WAV));
                break;
        }

        qeSoundCodec::HDecoder decoder = 0;
        // The slot is filled under the mutex as well: the update's ramp
        // advance reads every slot in use.
        SoundLock lock(sound);
        {
            if (sound->m_InstancePool.Remaining() == 0)
            {
                *out = 0;
                qeLogError("Out of sound data instance slots (%u). Increase the project setting 'sound.max_sound_instances'",
                           (uint32_t)sound->m_InstancePool.Capacity());
                return RESULT_OUT_OF_INSTANCES;
            }
            qeSoundCodec::Result codec_result = qeSoundCodec::NewDecoder(sound->m_CodecContext, format, sound_data, &decoder);
            if (codec_result != qeSoundCodec::RESULT_OK)
            {
                const char* name = qeHashReverseSafe64(sound_data->m_NameHash);
                if (codec_result == qeSoundCodec::RESULT_UNSUPPORTED)
                    qeLogError("Sound '%s' uses %s, but no decoder was found. Ensure the codec is included in your App Manifest.",
                               name, qeSoundCodec::FormatToString(format));
                else
                    qeLogError("Failed to decode sound %s: (%d)", name, (int)codec_result);
                *out = 0;
                return RESULT_INVALID_STREAM_DATA;
            }
        }
        uint16_t index = sound->m_InstancePool.Pop();
        // This reference keeps the sound data alive for the decoder even if the creator deletes
        // it; DeleteSoundInstance gives it back.
        ++sound_data->m_RefCount;

        SoundInstance* si = &sound->m_Instances[index];
        QE_ASSERT(si->m_Index == 0xffff);
        SoundInstance* instance = si;
        SetRamp(&instance->m_Gain, 1.0f);
        // Pan is kept in the range 0 to 1 with 0.5 as the centre, while SetParameter takes -1 to
        // 1.
        SetRamp(&instance->m_Pan, 0.5f);
        for (RampedValue& entry : instance->m_Matrix)
            SetRamp(&entry, INITIAL_MATRIX_GAIN);
        instance->m_SoundDataIndex = sound_data->m_Index;
        // The index doubles as the mark for a slot in use: MixInstances passes over instances
        // whose m_Index is FREE_SLOT.
        instance->m_Index = index;
        // The two flags make the first mix compute the channel matrix and take it over at once, so
        // the sound does not fade from INITIAL_MATRIX_GAIN.
        instance->m_Flags = FLAG_MATRIX_DIRTY | FLAG_FIRST_MIX;
        instance->m_Decoder = decoder;
        instance->m_Group = MasterGroupHash();
        RewindFrames(instance);
        *out = instance;
        return RESULT_OK;
    }

    // Stop and DeleteSoundInstance call this with the lock already held, so SoundLock has to be
    // re-entrant. Unlike Pause, it resets the decoder and drops the decoded frames, so the next
    // Play begins at the start of the stream.
    Result StopInstance(SoundSystem* sound, SoundInstance* instance)
    {
        SoundLock lock(sound);
        instance->m_Flags &= (uint8_t)~(FLAG_PLAYING | FLAG_END_OF_STREAM);
        qeSoundCodec::Reset(sound->m_CodecContext, instance->m_Decoder);
        RewindFrames(instance);
        return RESULT_OK;
    }

    Result DeleteSoundInstance(HSoundInstance instance)
    {
        SoundSystem* sound = GetSoundSystem();
        SoundLock lock(sound);
        SoundData* data = &sound->m_SoundData[instance->m_SoundDataIndex];
        if (instance->m_Flags & FLAG_PLAYING)
        {
            qeLogError("Deleting playing sound instance (%s)", qeHashReverseSafe64(data->m_NameHash));
            StopInstance(sound, instance);
        }
        // The slot returns to the pool before its fields are cleared, which works because the lock
        // is held to the end: NewSoundInstance cannot pop it in between.
        sound->m_InstancePool.Push(instance->m_Index);
        instance->m_Index = FREE_SLOT;
        DeleteSoundData(data);
        instance->m_SoundDataIndex = FREE_SLOT;
        qeSoundCodec::DeleteDecoder(sound->m_CodecContext, instance->m_Decoder);
        instance->m_Flags &= (uint8_t)~FLAG_END_OF_STREAM;
        instance->m_Decoder = 0;
        instance->m_FrameCount = 0;
        instance->m_FrameFraction = 0;
        // NewSoundInstance does not set the speed, so it is put back here for the slot's next
        // user.
        instance->m_Speed = 1.0f;
        return RESULT_OK;
    }

    // An unknown group leaves the instance in its present one. The hash is stored rather than a
    // pointer, and MixInstance looks the group up again in each mix.
    Result SetInstanceGroup(HSoundInstance instance, uint64_t group_hash)
    {
        SoundSystem* sound = GetSoundSystem();
        SoundLock lock(sound);
        if (!FindGroup(sound, group_hash))
            return RESULT_NO_SUCH_GROUP;
        instance->m_Group = group_hash;
        return RESULT_OK;
    }

    Result SetInstanceGroup(HSoundInstance instance, const char* group)
    {
        return SetInstanceGroup(instance, qeHashString64(group));
    }

    // Only the flag is set. Decoding goes on from where the decoder stands, so a paused sound
    // resumes and a start position set beforehand is kept.
    Result Play(HSoundInstance instance)
    {
        SoundLock lock(GetSoundSystem());
        instance->m_Flags |= FLAG_PLAYING;
        return RESULT_OK;
    }

    Result Stop(HSoundInstance instance)
    {
        SoundSystem* sound = GetSoundSystem();
        SoundLock lock(sound);
        return StopInstance(sound, instance);
    }

    // Pausing keeps the decoder position and the decoded frames. Unpausing does the same as Play,
    // so it also starts an instance that was never played.
    Result Pause(HSoundInstance instance, bool pause)
    {
        SoundLock lock(GetSoundSystem());
        if (pause)
            instance->m_Flags &= (uint8_t)~FLAG_PLAYING;
        else
            instance->m_Flags |= FLAG_PLAYING;
        return RESULT_OK;
    }

    bool IsPlaying(HSoundInstance instance)
    {
        SoundLock lock(GetSoundSystem());
        return (instance->m_Flags & FLAG_PLAYING) != 0;
    }

    // The count is the number of rewinds: with 2 the sound is heard three times. A negative count
    // is never decremented and loops without end, while 0 does not loop even when looping is true.
    Result SetLooping(HSoundInstance instance, bool looping, int8_t loop_count)
    {
        SoundLock lock(GetSoundSystem());
        if (looping)
            instance->m_Flags |= FLAG_LOOPING;
        else
            instance->m_Flags &= (uint8_t)~FLAG_LOOPING;
        instance->m_LoopCounter = loop_count;
        return RESULT_OK;
    }

    static float Clamp(float value, float low, float high)
    {
        // NaN takes the low bound.
        return value > low ? (value < high ? value : high) : low;
    }

    // Gain and pan share one rule: a stopped instance takes the value at
    // once, a playing one ramps to it over the next update.
    static void SetRampTarget(SoundInstance* instance, RampedValue* value, float v)
    {
        if (instance->m_Flags & FLAG_PLAYING)
            value->m_Target = v;
        else
            SetRamp(value, v);
        // Marked for a stopped instance too, so that the matrix is recomputed from the new value
        // when it is next mixed.
        instance->m_Flags |= FLAG_MATRIX_DIRTY;
    }

    // Only value[0] is read.
    Result SetParameter(HSoundInstance instance, Parameter parameter, const float value[4])
    {
        SoundSystem* sound = GetSoundSystem();
        // The mixer clears bits of the same flags byte under the mutex (the
        // playing bit at the end of a stream): without it this read-modify-
        // write could lose that change and mark a finished sound playing.
        SoundLock lock(sound);
        float v = value[0];
        switch (parameter)
        {
            case PARAMETER_GAIN:
            {
                float gain = v;
                GetScaleFromGain(v, &gain);
                SetRampTarget(instance, &instance->m_Gain, gain);
                return RESULT_OK;
            }
            case PARAMETER_PAN:
                // Maps -1..1 to the stored range 0..1: -0.5 becomes (-0.5 + 1) * 0.5 = 0.25.
                SetRampTarget(instance, &instance->m_Pan, (Clamp(v, -1.0f, 1.0f) + 1.0f) * 0.5f);
                return RESULT_OK;
            case PARAMETER_SPEED:
                // Speed is not ramped and applies from the next mix on. Negative values and NaN
                // become 0, at which MixInstance holds the sound in place without stopping it.
                instance->m_Speed = Clamp(v, 0.0f, 50.0f);
                return RESULT_OK;
        }
        const char* name = instance->m_SoundDataIndex != FREE_SLOT
            ? qeHashReverseSafe64(sound->m_SoundData[instance->m_SoundDataIndex].m_NameHash) : "<unknown>";
        qeLogError("Invalid parameter: %d (%s)\n", (int)parameter, name);
        return RESULT_INVALID_PROPERTY;
    }

    // The caller must hold the lock. The decoder is only moved forward from where it stands, and
    // frames already in m_Frames are left alone, so the result is a true start position only for
    // an instance that is new or was just stopped.
    Result SkipToStartFrameNoLock(SoundInstance* instance, uint64_t frame)
    {
        QE_PROFILE_SCOPE("qeSound::SkipToStartFrameNoLock");
        SoundSystem* sound = GetSoundSystem();
        qeSoundCodec::Info info;
        memset(&info, 0, sizeof(info));
        qeSoundCodec::GetInfo(sound->m_CodecContext, instance->m_Decoder, &info);
        // The decoder skips bytes, not frames: 16-bit stereo has a stride of 4, so frame 48000
        // lies 192000 bytes on. A stride of 0 makes the distance 0, and the loop does not run.
        uint64_t stride = qeSoundCodec::GetFrameStride(&info);
        // Saturate: a frame past the end only leaves the stream at its end.
        uint64_t remaining = stride && frame > UINT64_MAX / stride ? UINT64_MAX : frame * stride;
        while (remaining != 0)
        {
            // Skip takes a 32-bit size, so longer distances are covered in several requests.
            uint32_t request = remaining < 0xFFFFFFFFu ? (uint32_t)remaining : 0xFFFFFFFFu;
            uint32_t skipped = 0;
            qeSoundCodec::Result result = qeSoundCodec::Skip(sound->m_CodecContext, instance->m_Decoder, request, &skipped);
            if (result == qeSoundCodec::RESULT_END_OF_STREAM)
                break;
            if (result != qeSoundCodec::RESULT_OK)
                return RESULT_INVALID_STREAM_DATA;
            // Success without progress has to end the loop, or it would repeat the same request
            // forever.
            if (skipped == 0)
                break;
            // The distance is unsigned, so a decoder that reports more than is left must bring it
            // to 0 rather than wrap it.
            remaining -= skipped < remaining ? skipped : remaining;
        }
        return RESULT_OK;
    }

    Result SetStartFrame(HSoundInstance instance, uint32_t frame)
    {
        SoundSystem* sound = GetSoundSystem();
        if (!sound)
            return RESULT_OK;
        SoundLock lock(sound);
        return SkipToStartFrameNoLock(instance, frame);
    }

    Result SetStartTime(HSoundInstance instance, float seconds)
    {
        SoundSystem* sound = GetSoundSystem();
        // Written as a negated comparison so that NaN is turned away along with zero and negative
        // times.
        if (!sound || !(seconds > 0.0f))
            return RESULT_OK;
        SoundLock lock(sound);
        qeSoundCodec::Info info;
        memset(&info, 0, sizeof(info));
        // The frame is counted at the sound's own rate, not the mix rate: 1.5 seconds at 44100 Hz
        // is frame 66150.
        qeSoundCodec::GetInfo(sound->m_CodecContext, instance->m_Decoder, &info);
        // seconds comes from a script: an infinite value saturates.
        uint64_t frame = SaturateToUInt64((double)seconds * (double)info.m_Rate);
        return SkipToStartFrameNoLock(instance, frame);
    }

    uint32_t GetUsedInstanceCount(SoundSystem* sound)
    {
        return sound->m_InstancePool.Size() - sound->m_UnusableInstances;
    }

    // This is the decoder's position, which can be ahead of what has been mixed, because
    // look-ahead frames wait in m_Frames.
    int64_t GetInternalPos(HSoundInstance instance)
    {
        SoundSystem* sound = GetSoundSystem();
        return qeSoundCodec::GetInternalPos(sound->m_CodecContext, instance->m_Decoder);
    }
}
