// The sound system: start-up, shutdown, the shared definitions, and the
// update with the "sound" thread. Mixing the buffers is the mixer's part of
// the update.
#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/memory.h>
#include <qesdk/ylib/time.h>
#include "ylib/profile.h"
#include "sound/sound_private.h"

namespace qeSound
{
    // Runs one process-wide sound system that keeps an audio device fed with mixed buffers.
    // InitializeSoundSystem opens the device, sizes the slot pools and output buffers, and may
    // start a thread; FinalizeSoundSystem undoes this. UpdateInternal does the work of an update,
    // called either by that thread or straight from Update: reopen a lost device, honour phone
    // calls, then mix and queue one buffer per free device slot. State shared between callers and
    // the thread sits in SoundSystem, behind SoundLock or in atomics. The small helpers convert
    // gains and numbers and allocate the aligned buffers.
    static SoundSystem* g_SoundSystem = 0;
    // Woken when the system stops, so that joining the "sound" thread does
    // not wait out its sleep between updates.
    static qeTime::HSleeper g_SoundThreadSleeper = 0;

    // Slot indices are 16 bits and 0xFFFF marks a free slot.
    static const int32_t MAX_SLOTS = 0xFFFF;
    // Upper limit for the configured frame count. At 8 bytes per float frame this caps an output
    // buffer at 128 KiB.
    static const int32_t MAX_SAMPLE_FRAME_COUNT = 16384;

    // These handles are registered while statics are initialised, so UpdateProfilerCounters only
    // has to set values through them.
    static const qeProfile::HProperty PROP_SOUND_SYSTEM = qeProfile::RegisterGroupProperty("rmtp_SoundSystem");
    static const qeProfile::HProperty PROP_INSTANCE_COUNT = qeProfile::RegisterUIntProperty("rmtp_InstanceCount");
    static const qeProfile::HProperty PROP_SOUND_DATA_COUNT = qeProfile::RegisterUIntProperty("rmtp_SoundDataCount");
    static const qeProfile::HProperty PROP_SOUND_DATA_SIZE = qeProfile::RegisterUIntProperty("rmtp_SoundDataSize");
    static const qeProfile::HProperty PROP_SCRATCH_BUFFER_SIZE = qeProfile::RegisterUIntProperty("rmtp_ScratchBufferSize");
    static const qeProfile::HProperty PROP_INSTANCE_BUFFER_SIZE = qeProfile::RegisterUIntProperty("rmtp_InstanceBufferSize");

    // Indexed by the negated result code, so the order must follow the numbering; an entry
    // inserted in the middle would shift the names after it.
    static const char* const RESULT_NAMES[] = {
        "RESULT_OK",                   //   0
        "RESULT_OUT_OF_SOURCES",       //  -1
        "RESULT_EFFECT_NOT_FOUND",     //  -2
        "RESULT_OUT_OF_INSTANCES",     //  -3
        "RESULT_RESOURCE_LEAK",        //  -4
        "RESULT_OUT_OF_BUFFERS",       //  -5
        "RESULT_INVALID_PROPERTY",     //  -6
        "RESULT_UNKNOWN_SOUND_TYPE",   //  -7
        "RESULT_INVALID_STREAM_DATA",  //  -8
        "RESULT_OUT_OF_MEMORY",        //  -9
        "RESULT_UNSUPPORTED",          // -10
        "RESULT_DEVICE_NOT_FOUND",     // -11
        "RESULT_OUT_OF_GROUPS",        // -12
        "RESULT_NO_SUCH_GROUP",        // -13
        "RESULT_NOTHING_TO_PLAY",      // -14
        "RESULT_INIT_ERROR",           // -15
        "RESULT_FINI_ERROR",           // -16
        "RESULT_NO_DATA",              // -17
        "RESULT_END_OF_STREAM",        // -18
    };

    // The two codes tested by name are answered first; the rest go through the table. For example
    // -7 becomes index 7, "RESULT_UNKNOWN_SOUND_TYPE". Positive codes give a negative index and
    // end up as "Unknown", as do codes past the table's end.
    const char* ResultToString(Result result)
    {
        if (result == RESULT_PARTIAL_DATA)
            return "RESULT_PARTIAL_DATA";
        if (result == RESULT_UNKNOWN_ERROR)
            return "RESULT_UNKNOWN_ERROR";
        int32_t index = -(int32_t)result;
        if (index >= 0 && index < (int32_t)(sizeof(RESULT_NAMES) / sizeof(RESULT_NAMES[0])))
            return RESULT_NAMES[index];
        return "Unknown";
    }

    SoundSystem* GetSoundSystem()
    {
        return g_SoundSystem;
    }

    // Fills in defaults that InitializeSoundSystem uses directly, or as fallbacks for the config
    // keys it reads.
    void InitSoundParams(InitializeParams* params)
    {
        params->m_OutputDevice = "default";
        params->m_MasterGain = 1.0f;
        params->m_MaxSoundData = 128;
        params->m_MaxSources = 16;
        // 0 means no preference: the device's own frame count is used, or else
        // GetDefaultFrameCount picks one from the mix rate.
        params->m_FrameCount = 0;
        params->m_MaxInstances = 256;
        params->m_UseThread = 1;
        params->m_UseLinearGain = 1;
    }

    // For example 32000 Hz gives floor(16.67) = 16, times 1.05 = 16.8, rounded up to 17 blocks, so
    // 544 frames or 17 ms.
    uint32_t GetDefaultFrameCount(uint32_t mix_rate)
    {
        if (mix_rate == 48000)
            return 1024;
        if (mix_rate == 44100)
            return 768;
        // Buffers of a little over 1/60 s, in whole blocks of 32 frames.
        float blocks = floorf((float)mix_rate / 1920.0f) * 1.05f;
        return (uint32_t)ceilf(blocks) * 32;
    }

    // Maps a 0..1 gain to an amplitude on an exponential curve, so equal steps in gain are roughly
    // equal steps in decibels. Gain 0.5 gives 0.001 * e^3.454, about 0.032 or -30 dB.
    float GainToScale(float gain)
    {
        // NaN and negative gains are silence.
        float t = gain > 0.0f ? (gain < 1.0f ? gain : 1.0f) : 0.0f;
        float scale = 0.001f * expf(6.908f * t);
        // Below 0.1 the curve would stop at 0.001: fade it linearly to 0.
        if (t < 0.1f)
            scale = scale * 10.0f * t;
        // At full gain the curve gives about 1.0002, so it is capped to keep full gain at exactly
        // 1.
        return scale < 1.0f ? scale : 1.0f;
    }

    // Converting a double that is out of range, or NaN, to an integer is undefined in C++, so
    // those cases are settled before the cast. NaN becomes 0, and the cast truncates toward zero.
    int32_t SaturateToInt32(double value)
    {
        // NaN is the one value that does not equal itself.
        if (!(value == value))
            return 0;
        if (value >= 2147483647.0)
            return INT32_MAX;
        if (value <= -2147483648.0)
            return INT32_MIN;
        return (int32_t)value;
    }

    uint64_t SaturateToUInt64(double value)
    {
        // Written as a negated comparison so that NaN lands here too, along with zero and negative
        // values.
        if (!(value > 0.0))
            return 0;
        // The literal rounds to 2^64 as a double, so every value that reaches the cast below fits
        // in 64 bits.
        if (value >= 18446744073709551615.0)
            return UINT64_MAX;
        return (uint64_t)value;
    }

    // Returns null when the allocation fails. The memory must be released with
    // qeMemory::AlignedFree, not free.
    void* AllocZeroedAligned(uint32_t size)
    {
        void* memory = 0;
        if (qeMemory::AlignedMalloc(&memory, 16, size) != qeMemory::RESULT_OK)
            return 0;
        memset(memory, 0, size);
        return memory;
    }

    // Reallocates both channel buffers to `frames` 16-byte aligned, zeroed
    // floats, keeping their first `keep` frames. Both or neither: on failure
    // both stay as they were, so one capacity stays true for both.
    bool GrowChannels(float* buffers[SOUND_MAX_DECODE_CHANNELS], uint32_t frames, uint32_t keep)
    {
        // Keeps the byte size from wrapping in 32 bits: 1073741823 frames is the largest count
        // whose size still fits.
        if (frames > 0xFFFFFFFFu / sizeof(float))
            return false;
        float* grown[SOUND_MAX_DECODE_CHANNELS] = {0, 0};
        // Every new buffer is obtained before an old one is touched; this is what lets a failure
        // leave the caller's buffers as they were.
        for (uint32_t c = 0; c < SOUND_MAX_DECODE_CHANNELS; ++c)
        {
            grown[c] = (float*)AllocZeroedAligned(frames * (uint32_t)sizeof(float));
            if (!grown[c])
            {
                for (uint32_t k = 0; k < c; ++k)
                    qeMemory::AlignedFree(grown[k]);
                return false;
            }
        }
        for (uint32_t c = 0; c < SOUND_MAX_DECODE_CHANNELS; ++c)
        {
            // A channel without a buffer yet has nothing to copy and simply starts zeroed. For the
            // others, keep must not exceed the old or the new capacity, as it is not checked here.
            if (buffers[c])
                memcpy(grown[c], buffers[c], keep * sizeof(float));
            qeMemory::AlignedFree(buffers[c]);
            buffers[c] = grown[c];
        }
        return true;
    }

    float* DefaultAllocInstanceFrames(uint32_t frames)
    {
        return (float*)AllocZeroedAligned(frames * (uint32_t)sizeof(float));
    }

    // Allocator used by SetupInstances, replaceable because it is a plain global pointer. Whatever
    // it returns is released with qeMemory::AlignedFree, so a replacement must hand out matching
    // memory, or null to report failure.
    FrameBufferAlloc g_AllocInstanceFrames = DefaultAllocInstanceFrames;

    // The slot counts live in 16-bit pools whose 0xFFFF marks a free slot.
    static uint32_t ReadSlotCount(qeConfigFile::Config* config, const char* key, uint32_t value)
    {
        // Clamped while still unsigned, since a value of 2^31 or more would turn negative in the
        // cast. With at most 65535 slots the highest index is 65534, so a real index never equals
        // the free marker.
        int32_t fallback = value < (uint32_t)MAX_SLOTS ? (int32_t)value : MAX_SLOTS;
        if (!config)
            return (uint32_t)fallback;
        return (uint32_t)qeConfigFile::GetIntInRange(config, key, fallback, 0, MAX_SLOTS, true);
    }

    // Gives each slot its two channel buffers up front. A slot whose buffers cannot be allocated
    // is withdrawn from the pool, so start-up carries on with fewer usable instances.
    static void SetupInstances(SoundSystem* sound, uint32_t max_instances)
    {
        sound->m_Instances.SetCapacity(max_instances);
        sound->m_Instances.SetSize(max_instances);
        sound->m_InstancePool.SetCapacity((uint16_t)max_instances);
        for (uint32_t i = 0; i < max_instances; ++i)
        {
            SoundInstance* instance = &sound->m_Instances[i];
            memset(instance, 0, sizeof(*instance));
            // Zero is a valid slot index, so the memset alone would leave the slot looking
            // occupied by instance 0 and tied to sound data 0.
            instance->m_Index = FREE_SLOT;
            instance->m_SoundDataIndex = FREE_SLOT;
            instance->m_Speed = 1.0f;
            instance->m_Frames[0] = g_AllocInstanceFrames(INSTANCE_FRAME_CAPACITY);
            instance->m_Frames[1] = g_AllocInstanceFrames(INSTANCE_FRAME_CAPACITY);
            if (instance->m_Frames[0] && instance->m_Frames[1])
            {
                instance->m_FrameCapacity = INSTANCE_FRAME_CAPACITY;
                continue;
            }
            // One of the two allocations may have succeeded; it is released so that the slot has
            // either both buffers or none.
            qeMemory::AlignedFree(instance->m_Frames[0]);
            qeMemory::AlignedFree(instance->m_Frames[1]);
            instance->m_Frames[0] = 0;
            instance->m_Frames[1] = 0;
            // Hand the index out for good: the slot can never be used.
            qeIndexPool<uint16_t>& pool = sound->m_InstancePool;
            // Entries from m_Size upward are the free indices. The bad index is swapped with the
            // first free one and m_Size moves past it: with free entries 0, 1, 2, 3 and slot 2
            // failing, the pool becomes 2, 1, 0, 3 with m_Size 1. The other free indices all stay
            // available.
            for (uint32_t p = pool.m_Size; p < pool.m_Capacity; ++p)
            {
                if (pool.m_Pool[p] == (uint16_t)i)
                {
                    pool.m_Pool[p] = pool.m_Pool[pool.m_Size];
                    pool.m_Pool[pool.m_Size++] = (uint16_t)i;
                    break;
                }
            }
            // The pool's size now includes these withdrawn slots, so this count is needed to tell
            // them from instances really in use.
            ++sound->m_UnusableInstances;
        }
        if (sound->m_UnusableInstances)
            qeLogError("Out of memory for the frame buffers of %u of %u sound instance slots; they are left out",
                       sound->m_UnusableInstances, max_instances);
    }

    static void SetupSoundData(SoundSystem* sound, uint32_t max_sound_data)
    {
        sound->m_SoundData.SetCapacity(max_sound_data);
        sound->m_SoundData.SetSize(max_sound_data);
        for (uint32_t i = 0; i < max_sound_data; ++i)
        {
            memset(&sound->m_SoundData[i], 0, sizeof(SoundData));
            // As with instances, a zeroed m_Index would read as slot 0 in use;
            // UpdateProfilerCounters relies on the marker to skip empty slots.
            sound->m_SoundData[i].m_Index = FREE_SLOT;
        }
        sound->m_SoundDataPool.SetCapacity((uint16_t)max_sound_data);
    }

    // Repeats an update and a sleep until m_IsRunning is cleared. Each pass publishes its result
    // in m_Status, which is what Update returns in threaded mode; a paused pass does no mixing and
    // reports RESULT_OK.
    static void SoundThread(void* arg)
    {
        SoundSystem* sound = (SoundSystem*)arg;
        while (sound->m_IsRunning.load())
        {
            Result status = sound->m_IsPaused.load() ? RESULT_OK : UpdateInternal(sound);
            sound->m_Status.store(status);
            qeTime::SleepUnlessWoken(g_SoundThreadSleeper, THREAD_SLEEP_MICROS);
        }
    }

    // A failed PlatformInitialize ends start-up with no system created. A failed device open does
    // not: the system is built without a device, updates return early, and the open error is
    // returned at the end. FinalizeSoundSystem is then still needed to release it.
    Result InitializeSoundSystem(qeConfigFile::Config* config, const InitializeParams* params)
    {
        Result platform_result = PlatformInitialize();
        if (platform_result != RESULT_OK)
            return platform_result;

        float master_gain = params->m_MasterGain;
        uint32_t frame_count_setting = params->m_FrameCount;
        bool use_linear_gain = params->m_UseLinearGain != 0;
        if (config)
        {
            master_gain = qeConfigFile::GetFloatInRange(config, "sound.gain", master_gain, -FLT_MAX, FLT_MAX, false);
            // Read for the projects that set it; nothing uses it.
            (void)qeConfigFile::GetInt(config, "sound.max_sound_sources", (int32_t)params->m_MaxSources);
            // Limited before the cast to a signed int, so a huge setting cannot become a negative
            // fallback.
            int32_t frame_default = frame_count_setting < (uint32_t)MAX_SAMPLE_FRAME_COUNT ? (int32_t)frame_count_setting : MAX_SAMPLE_FRAME_COUNT;
            frame_count_setting = (uint32_t)qeConfigFile::GetIntInRange(config, "sound.sample_frame_count", frame_default, 0, MAX_SAMPLE_FRAME_COUNT, false);
            use_linear_gain = qeConfigFile::GetInt(config, "sound.use_linear_gain", params->m_UseLinearGain) != 0;
        }
        uint32_t max_sound_data = ReadSlotCount(config, "sound.max_sound_data", params->m_MaxSoundData);
        uint32_t max_instances = ReadSlotCount(config, "sound.max_sound_instances", params->m_MaxInstances);
        bool use_thread = params->m_UseThread != 0;

        OpenDeviceParams open_params;
        // The device is asked for the same number of buffers, 3 or 4, as the ring of output
        // buffers allocated further down.
        open_params.m_BufferCount = use_thread ? 3 : 4;
        open_params.m_FrameCount = frame_count_setting;

        DeviceType* device_type = 0;
        HDevice device = 0;
        DeviceInfo device_info;
        // If the open fails the info stays all zero, and the code below reads that as no reported
        // rate, no frame count and no float output.
        memset(&device_info, 0, sizeof(device_info));
        Result result = OpenDevice(params->m_OutputDevice, &open_params, &device_type, &device);
        if (result == RESULT_OK)
        {
            device_type->m_DeviceInfo(device, &device_info);
        }
        else
        {
            qeLogError("Failed to open device '%s'", params->m_OutputDevice);
            device_type = 0;
            device = 0;
        }

        SoundSystem* sound = new SoundSystem();
        // Set before AddGroup is called, which is given only a name and no pointer to the system.
        g_SoundSystem = sound;
        sound->m_DeviceStarted = false;
        sound->m_IsPhoneCallPaused = false;
        sound->m_HasWindowFocus = true;
        sound->m_DeviceResetPending = false;
        sound->m_DeviceType = device_type;
        sound->m_Device = device;
        sound->m_OpenParams = open_params;

        qeSoundCodec::NewCodecContextParams codec_params;
        // Allows one decoder for each instance slot.
        codec_params.m_MaxDecoders = max_instances;
        sound->m_CodecContext = qeSoundCodec::NewCodecContext(&codec_params);
        sound->m_UseLinearGain = use_linear_gain;

        // A device reporting no rate gets the rate used without a device.
        sound->m_MixRate = device && device_info.m_MixRate ? device_info.m_MixRate : 44100;
        // The device's own frame count wins over the configured one, and the default for the mix
        // rate comes last. The output buffers are sized from the result, so m_FrameCount must not
        // grow afterwards.
        if (device_info.m_FrameCount)
            sound->m_FrameCount = device_info.m_FrameCount;
        else if (frame_count_setting)
            sound->m_FrameCount = frame_count_setting;
        else
            sound->m_FrameCount = GetDefaultFrameCount(sound->m_MixRate);
        sound->m_CurrentFrameCount = sound->m_FrameCount;

        // Static, so the line is logged once per process even if the sound system is started
        // again.
        static bool logged_backend = false;
        if (!logged_backend)
        {
            logged_backend = true;
            qeLogInfo("  DSP backend: SSE");
        }

        SetupInstances(sound, max_instances);
        SetupSoundData(sound, max_sound_data);

        sound->m_UseFloatOutput = device_info.m_FloatOutput;
        sound->m_UseNormalizedFloatRange = device_info.m_NormalizedFloat;
        sound->m_NonInterleavedOutput = device_info.m_NonInterleaved;
        sound->m_OutBufferCount = use_thread ? 3 : 4;
        // A float frame is two 4-byte samples; any other output takes 4 bytes a frame. At 768
        // frames that is 6144 or 3072 bytes.
        uint32_t frame_bytes = sound->m_UseFloatOutput ? 8 : 4;
        for (uint32_t i = 0; i < sound->m_OutBufferCount; ++i)
            sound->m_OutBuffers[i] = AllocZeroedAligned(sound->m_FrameCount * frame_bytes);
        sound->m_NextOutBuffer = 0;

        sound->m_GroupMap.SetCapacity(65, MAX_GROUPS);
        AddGroup("master");
        // Master is the first group added to the new system, so it is taken from entry 0.
        SoundGroup* master = &sound->m_Groups[0];
        // Linear gain is used as it stands, without clamping; otherwise GainToScale limits it to
        // 0..1 and applies its curve.
        float master_scale = use_linear_gain ? master_gain : GainToScale(master_gain);
        master->m_RawGain = master_gain;
        // All three ramp points start equal, so the first buffers play at the set gain rather than
        // fading toward it.
        master->m_Gain.m_Previous = master_scale;
        master->m_Gain.m_Current = master_scale;
        master->m_Gain.m_Target = master_scale;
        master->m_Muted = false;

        // Must be set before the thread is created, since SoundThread leaves its loop as soon as
        // it reads 0. The status stored below is what Update returns until the thread finishes its
        // first pass.
        sound->m_IsRunning.store(1);
        sound->m_IsPaused.store(0);
        sound->m_Status.store(RESULT_NOTHING_TO_PLAY);

        if (use_thread)
        {
            // The mutex and the sleeper have to exist before the thread that uses them starts.
            sound->m_Mutex = qeMutex::Create();
            g_SoundThreadSleeper = qeTime::NewSleeper();
            sound->m_Thread = qeThread::Create(SoundThread, THREAD_STACK_SIZE, sound, "sound");
        }

        qeLogInfo("Sound");
        qeLogInfo("  nSamplesPerSec:   %d", (int)sound->m_MixRate);
        qeLogInfo("       useThread:   %d", use_thread ? 1 : 0);
        return result;
    }

    // Without a system this returns RESULT_OK, so a second call does nothing.
    Result FinalizeSoundSystem()
    {
        SoundSystem* sound = g_SoundSystem;
        if (!sound)
            return RESULT_OK;
        // The order matters: clear the flag, wake the thread from its sleep, then join it. Only
        // after the join are the sleeper and mutex destroyed, because a pass still under way may
        // be using them.
        sound->m_IsRunning.store(0);
        if (sound->m_Thread)
        {
            qeTime::Wake(g_SoundThreadSleeper);
            qeThread::Join(sound->m_Thread);
            qeTime::DeleteSleeper(g_SoundThreadSleeper);
            g_SoundThreadSleeper = 0;
            qeMutex::Destroy(sound->m_Mutex);
            sound->m_Thread = 0;
            sound->m_Mutex = 0;
        }

        PlatformFinalize();
        qeSoundCodec::DeleteCodecContext(sound->m_CodecContext);

        // Decoders and sound data are their owners' to release.
        for (uint32_t i = 0; i < sound->m_Instances.Size(); ++i)
        {
            SoundInstance* instance = &sound->m_Instances[i];
            qeMemory::AlignedFree(instance->m_Frames[0]);
            qeMemory::AlignedFree(instance->m_Frames[1]);
            memset(instance, 0, sizeof(*instance));
            instance->m_Index = FREE_SLOT;
            instance->m_SoundDataIndex = FREE_SLOT;
        }

        // The decoder scratch goes back through free, while the channel buffers need AlignedFree;
        // each must match the way its memory was allocated.
        free(sound->m_DecoderScratch);
        for (uint32_t c = 0; c < SOUND_MAX_DECODE_CHANNELS; ++c)
            qeMemory::AlignedFree(sound->m_DecodeBuffers[c]);
        for (uint32_t i = 0; i < sound->m_OutBufferCount; ++i)
            qeMemory::AlignedFree(sound->m_OutBuffers[i]);
        for (uint32_t g = 0; g < MAX_GROUPS; ++g)
        {
            qeMemory::AlignedFree(sound->m_Groups[g].m_MixBuffer[0]);
            qeMemory::AlignedFree(sound->m_Groups[g].m_MixBuffer[1]);
        }

        if (sound->m_Device)
        {
            if (sound->m_DeviceStarted)
                sound->m_DeviceType->m_Stop(sound->m_Device);
            sound->m_DeviceType->m_Close(sound->m_Device);
        }

        delete sound;
        g_SoundSystem = 0;
        return RESULT_OK;
    }

    // Needs an existing system, as the pointer is used unchecked. The rate may change when
    // ResetDevice reopens the device.
    uint32_t GetMixRate()
    {
        return g_SoundSystem->m_MixRate;
    }

    // Never returns 0xFFFFFFFF: after handing out 0xFFFFFFFE the counter holds that value, and the
    // next call resets it and returns 0. It needs an existing system.
    uint32_t GetAndIncreasePlayCounter()
    {
        SoundSystem* sound = g_SoundSystem;
        if (sound->m_PlayCounter == 0xFFFFFFFF)
            sound->m_PlayCounter = 0;
        return sound->m_PlayCounter++;
    }

    bool IsMusicPlaying()
    {
        SoundSystem* sound = g_SoundSystem;
        // Without a system the platform is told that the device is not started and that the window
        // has focus.
        return PlatformIsMusicPlaying(sound && sound->m_DeviceStarted, !sound || sound->m_HasWindowFocus);
    }

    bool IsPhoneCallActive()
    {
        return PlatformIsPhoneCallActive();
    }

    void OnWindowFocus(bool focus)
    {
        if (g_SoundSystem)
            g_SoundSystem->m_HasWindowFocus = focus;
    }

    // Asks for separate channels rather than interleaved samples, and for floats outside the
    // normalized range.
    void GetDecoderOutputSettings(DecoderOutputSettings* settings)
    {
        settings->m_UseNormalizedFloatRange = 0;
        settings->m_UseInterleaved = 0;
    }

    // In threaded mode this mixes nothing and returns the status of the thread's latest pass.
    // Without a thread the whole update runs on the caller, so it has to be called often enough to
    // keep the device fed.
    Result Update()
    {
        QE_PROFILE_SCOPE("Sound");
        SoundSystem* sound = g_SoundSystem;
        if (!sound)
            return RESULT_OK;
        if (sound->m_Thread)
            return (Result)sound->m_Status.load();
        return UpdateInternal(sound);
    }

    // Takes effect only in threaded mode, where the thread then skips its updates. A pass already
    // running completes, and the device is left started but unfed.
    Result SetPaused(bool paused)
    {
        SoundSystem* sound = g_SoundSystem;
        if (sound && sound->m_Thread)
            sound->m_IsPaused.store(paused ? 1 : 0);
        return RESULT_OK;
    }

    // Only marks the device; the next UpdateInternal does the reopening. The message is logged
    // once while a reset is pending.
    void OnDeviceInvalidated()
    {
        SoundSystem* sound = g_SoundSystem;
        if (!sound)
            return;
        if (!sound->m_DeviceResetPending)
            qeLogInfo("Audio device invalidated, scheduling reset");
        sound->m_DeviceResetPending = true;
        // Makes ResetDevice close the device without stopping it first, and makes UpdateInternal
        // start the reopened one.
        sound->m_DeviceStarted = false;
    }

    // Closes the old device and opens a new one of the same type with the parameters saved at
    // start-up.
    Result ResetDevice(SoundSystem* sound)
    {
        if (!sound->m_DeviceType)
            return RESULT_DEVICE_NOT_FOUND;
        DeviceType* type = sound->m_DeviceType;
        if (sound->m_Device)
        {
            if (sound->m_DeviceStarted)
            {
                type->m_Stop(sound->m_Device);
                sound->m_DeviceStarted = false;
            }
            type->m_Close(sound->m_Device);
            // Cleared before the open, so if that fails the next attempt does not close the same
            // handle twice.
            sound->m_Device = 0;
        }

        HDevice device = 0;
        Result result = type->m_Open(&sound->m_OpenParams, &device);
        if (result != RESULT_OK)
        {
            qeLogError("Failed to reopen audio device");
            return result;
        }
        sound->m_Device = device;

        DeviceInfo info;
        memset(&info, 0, sizeof(info));
        type->m_DeviceInfo(device, &info);
        // A different frame count is only logged. The output buffers keep their size from
        // start-up, so m_FrameCount has to stay as it is, whereas a new mix rate is taken over.
        if (info.m_FrameCount != 0 && info.m_FrameCount != sound->m_FrameCount)
            qeLogWarning("Audio device reported frame count %u after reset (previous %u).", info.m_FrameCount, sound->m_FrameCount);
        if (info.m_MixRate != 0 && info.m_MixRate != sound->m_MixRate)
        {
            qeLogWarning("Audio device reported mix rate %u after reset (previous %u).", info.m_MixRate, sound->m_MixRate);
            sound->m_MixRate = info.m_MixRate;
        }
        sound->m_CurrentFrameCount = sound->m_FrameCount;
        sound->m_NextOutBuffer = 0;
        return RESULT_OK;
    }

    // Walks the shared slots, so the caller must hold the sound lock. Outside a capture it returns
    // before doing that work.
    static void UpdateProfilerCounters(SoundSystem* sound)
    {
        if (!qeProfile::IsCapturing())
            return;
        uint32_t data_size = 0;
        for (uint32_t i = 0; i < sound->m_SoundData.Size(); ++i)
        {
            if (sound->m_SoundData[i].m_Index != FREE_SLOT)
                data_size += sound->m_SoundData[i].m_Size + (uint32_t)sizeof(SoundData);
        }
        uint32_t instance_bytes = 0;
        // Free slots count too, since their buffers stay allocated. The factor 8 is two channels
        // of 4-byte floats.
        for (uint32_t i = 0; i < sound->m_Instances.Size(); ++i)
            instance_bytes += sound->m_Instances[i].m_FrameCapacity * 8;
        qeProfile::SetUIntProperty(PROP_INSTANCE_COUNT, GetUsedInstanceCount(sound));
        qeProfile::SetUIntProperty(PROP_SOUND_DATA_COUNT, sound->m_SoundDataPool.Size());
        qeProfile::SetUIntProperty(PROP_SOUND_DATA_SIZE, data_size);
        qeProfile::SetUIntProperty(PROP_SCRATCH_BUFFER_SIZE, sound->m_DecoderScratchSize + sound->m_DecodeBufferFrames * 8);
        qeProfile::SetUIntProperty(PROP_INSTANCE_BUFFER_SIZE, instance_bytes);
    }

    // With previous 0.2, current 0.5 and target 0.8 the next ramp runs from 0.5 to 0.8. If the
    // target then stays put, the ramp after that is flat at 0.8.
    static void AdvanceRamp(RampedValue* value)
    {
        value->m_Previous = value->m_Current;
        value->m_Current = value->m_Target;
    }

    // Once per device update: the ramps the mixer ran across the last
    // update's buffers start where they ended.
    static void AdvanceRampsNoLock(SoundSystem* sound)
    {
        for (uint32_t g = 0; g < sound->m_GroupCount; ++g)
        {
            if (sound->m_Groups[g].m_MixBuffer[0])
                AdvanceRamp(&sound->m_Groups[g].m_Gain);
        }
        for (uint32_t i = 0; i < sound->m_Instances.Size(); ++i)
        {
            SoundInstance* instance = &sound->m_Instances[i];
            // Instances that stopped playing but still hold decoded frames are included, as those
            // frames can still be mixed.
            if (instance->m_Index == FREE_SLOT || !((instance->m_Flags & FLAG_PLAYING) || instance->m_FrameCount > 0))
                continue;
            AdvanceRamp(&instance->m_Gain);
            AdvanceRamp(&instance->m_Pan);
            for (RampedValue& entry : instance->m_Matrix)
                AdvanceRamp(&entry);
        }
    }

    Result UpdateInternal(SoundSystem* sound)
    {
        QE_PROFILE_SCOPE("qeSound::UpdateInternal");
        if (sound->m_DeviceResetPending)
        {
            Result reset = ResetDevice(sound);
            // The pending flag stays set on failure, so each later update tries to open the device
            // again.
            if (reset != RESULT_OK)
                return reset;
            sound->m_DeviceResetPending = false;
        }
        if (!sound->m_Device)
            return RESULT_OK;

        uint32_t used;
        {
            // The lock covers just the count and the counters; it is released before the calls to
            // the platform and the device below.
            SoundLock lock(sound);
            used = GetUsedInstanceCount(sound);
            UpdateProfilerCounters(sound);
        }

        bool call_active = PlatformIsPhoneCallActive();
        if (sound->m_IsPhoneCallPaused)
        {
            if (call_active)
                return RESULT_OK;
            // The update carries on after the call ends, and because the device was stopped it is
            // started again further down in this same pass.
            sound->m_IsPhoneCallPaused = false;
        }
        else if (call_active)
        {
            sound->m_IsPhoneCallPaused = true;
            if (sound->m_DeviceStarted)
            {
                sound->m_DeviceType->m_Stop(sound->m_Device);
                sound->m_DeviceStarted = false;
            }
            return RESULT_OK;
        }

        // Nothing to play: the device is just not fed, neither started nor stopped.
        if (used == 0)
            return RESULT_NOTHING_TO_PLAY;
        if (!sound->m_DeviceStarted)
        {
            sound->m_DeviceType->m_Start(sound->m_Device);
            sound->m_DeviceStarted = true;
        }
        uint32_t free_slots = sound->m_DeviceType->m_FreeBufferSlots(sound->m_Device);
        // Returns before the ramps are advanced: with no buffer mixed, advancing them would skip
        // part of a fade and be heard as a jump.
        if (free_slots == 0)
            return RESULT_OK;
        {
            SoundLock lock(sound);
            AdvanceRampsNoLock(sound);
        }

        DeviceType* type = sound->m_DeviceType;
        uint32_t short_asks = 0;
        // Has no increment, since n moves on only once a buffer has been queued. A retry for too
        // few frames does not use up a slot.
        for (uint32_t n = 0; n < free_slots;)
        {
            uint32_t frames = sound->m_FrameCount;
            if (type->m_GetAvailableFrames)
            {
                uint32_t available = type->m_GetAvailableFrames(sound->m_Device);
                if (available == 0)
                    return RESULT_OK;
                // Only ever lowers the count, so a mix cannot outgrow the output buffer: with
                // m_FrameCount 768, 500 available gives 500 and 2000 gives 768.
                frames = available < frames ? available : frames;
            }
            void* buffer = 0;
            {
                // Held just for this store, so that the sleep below does not keep other threads
                // waiting for the lock.
                SoundLock lock(sound);
                sound->m_CurrentFrameCount = frames;
            }
            if (frames < 4)
            {
                // Room for fewer frames than one filter step: wait a little
                // for the device, but not past this update.
                if (++short_asks >= SHORT_BUFFER_RETRIES)
                    return RESULT_OK;
                qeTime::Sleep(1000);
                continue;
            }
            {
                SoundLock lock(sound);
                // Tells the mixer which buffer of how many this is, so that one ramp can be spread
                // over all buffers of the update.
                MixContext context = {n, free_slots, frames};
                MixInstances(&context);
                Master(&context);
                buffer = sound->m_OutBuffers[sound->m_NextOutBuffer];
                // Moves on around the ring, so the next mix writes to a different buffer from the
                // one about to be queued.
                sound->m_NextOutBuffer = (uint16_t)((sound->m_NextOutBuffer + 1) % sound->m_OutBufferCount);
            }
            Result queued;
            {
                QE_PROFILE_SCOPE("QueueBuffer");
                // Called without the lock, so time spent in the device does not hold up threads
                // that want to change sounds.
                queued = type->m_Queue(sound->m_Device, buffer, frames);
            }
            if (queued == RESULT_DEVICE_LOST || queued == RESULT_INIT_ERROR)
            {
                // Schedules the reset for the next update and ends this one, leaving the remaining
                // slots unfilled.
                OnDeviceInvalidated();
                return queued;
            }
            ++n;
        }
        return RESULT_OK;
    }
}
