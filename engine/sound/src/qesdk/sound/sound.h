#pragma once
// The sound system: one process-wide object made at engine start-up and
// torn down at shutdown. It owns the output device, the codec context, fixed
// pools of sound data and sound instances, and 32 mixing groups ("master"
// first). With "sound.use_thread" a "sound" thread runs the update and one
// re-entrant mutex guards instance, sound-data and group state; without it
// everything runs on the main thread and there is no mutex.
//
// Operations act on the single system; calling them before start-up or after
// shutdown is a caller error unless a line below says it returns early.
#include <stdint.h>

namespace qeConfigFile
{
    struct Config;
}

namespace qeSound
{
    enum Result : int32_t
    {
        RESULT_OK                  = 0,
        RESULT_PARTIAL_DATA        = 1,
        RESULT_OUT_OF_SOURCES      = -1,
        RESULT_EFFECT_NOT_FOUND    = -2,
        RESULT_OUT_OF_INSTANCES    = -3,
        RESULT_RESOURCE_LEAK       = -4,
        RESULT_OUT_OF_BUFFERS      = -5,
        RESULT_INVALID_PROPERTY    = -6,
        RESULT_UNKNOWN_SOUND_TYPE  = -7,
        RESULT_INVALID_STREAM_DATA = -8,
        RESULT_OUT_OF_MEMORY       = -9,
        RESULT_UNSUPPORTED         = -10,
        RESULT_DEVICE_NOT_FOUND    = -11,
        RESULT_OUT_OF_GROUPS       = -12,
        RESULT_NO_SUCH_GROUP       = -13,
        RESULT_NOTHING_TO_PLAY     = -14,
        RESULT_INIT_ERROR          = -15,
        RESULT_FINI_ERROR          = -16,
        RESULT_NO_DATA             = -17,
        RESULT_END_OF_STREAM       = -18,
        RESULT_DEVICE_LOST         = -19,   // from a device's Queue; has no text ("Unknown")
        RESULT_UNKNOWN_ERROR       = -1000,
    };

    static const uint32_t SOUND_MAX_DECODE_CHANNELS = 2;   // mono or stereo
    static const uint32_t SOUND_MAX_HISTORY = 4;           // played input frames kept before the play position
    static const uint32_t SOUND_MAX_FUTURE = 4;            // input frames the resampler reads ahead
    static const uint32_t MAX_GROUPS = 32;                 // mixing groups, "master" first

    struct SoundData;
    typedef SoundData* HSoundData;
    struct SoundInstance;
    typedef SoundInstance* HSoundInstance;

    enum Parameter : int32_t
    {
        PARAMETER_GAIN  = 0,
        PARAMETER_PAN   = 1,
        PARAMETER_SPEED = 2,
    };

    // Copies up to `size` bytes from `offset` of streamed sound data.
    // RESULT_PARTIAL_DATA with a short count (even 0): the rest may arrive
    // later; RESULT_END_OF_STREAM: nothing lies at or after the offset.
    typedef Result (*SoundDataReadCallback)(void* context, uint32_t offset, uint32_t size, void* out, uint32_t* out_read);

    // Called with the read callback's context when the last reference to
    // streamed sound data goes (under the sound system's lock: it calls no
    // sound function).
    typedef void (*SoundDataReleaseCallback)(void* context);

    struct InitializeParams
    {
        const char* m_OutputDevice;    // "default": the device type to open
        float       m_MasterGain;      // 1.0: gain of "master" when no settings are given
        uint32_t    m_MaxSoundData;    // 128 sound-data slots
        uint32_t    m_MaxSources;      // 16: "sound.max_sound_sources", read and not used
        uint32_t    m_FrameCount;      // 0: frames per mixed buffer decided by the device or the mix rate
        uint32_t    m_MaxInstances;    // 256 instance slots, and as many decoder slots
        uint8_t     m_UseThread;       // 1: mix on the "sound" thread
        uint8_t     m_UseLinearGain;   // 1: gains used unchanged; 0: through the gain curve
    };

    // What decoders read when they open: both 0 here (float decoders give one
    // block per channel in the 16-bit scale the mixer works in).
    struct DecoderOutputSettings
    {
        uint8_t m_UseNormalizedFloatRange;
        uint8_t m_UseInterleaved;
    };

    const char* ResultToString(Result result);   // the name, or "Unknown"

    // Start-up and shutdown.
    void   InitSoundParams(InitializeParams* params);                                          // the defaults above
    Result InitializeSoundSystem(qeConfigFile::Config* config, const InitializeParams* params); // the device's result; the system exists even when it is not RESULT_OK
    Result FinalizeSoundSystem();                                                              // RESULT_OK, also without a system

    // Update (once per frame from the engine).
    Result Update();                 // RESULT_OK without a system; with the thread its last status
    Result SetPaused(bool paused);   // with the thread: updates stop while set; RESULT_OK
    void   OnDeviceInvalidated();    // schedules a reopen of the device at the next update

    // System queries.
    uint32_t GetMixRate();
    uint32_t GetAndIncreasePlayCounter();                       // never 0xFFFFFFFF
    bool     IsMusicPlaying();                                  // other software plays music (false here)
    bool     IsPhoneCallActive();                               // false here
    void     OnWindowFocus(bool focus);                         // no effect without a system
    void     GetDecoderOutputSettings(DecoderOutputSettings* settings);

    // Sound data.
    Result   NewSoundData(const void* buffer, uint32_t size, uint32_t format, HSoundData* sound_data, uint64_t name_hash);   // copies the buffer
    Result   NewStreamingSoundData(SoundDataReadCallback callback, void* context, uint32_t format, HSoundData* sound_data, uint64_t name_hash);
    Result   SetSoundData(HSoundData sound_data, const void* buffer, uint32_t size);              // replaces the copy
    Result   SetSoundDataCallback(HSoundData sound_data, SoundDataReadCallback callback, void* context); // null, null detaches
    Result   SetSoundDataReleaseCallback(HSoundData sound_data, SoundDataReleaseCallback callback);  // null: none
    bool     IsSoundDataValid(HSoundData sound_data);                                             // has a callback or a buffer
    uint32_t GetSoundResourceSize(HSoundData sound_data);                                         // data bytes plus the record
    Result   DeleteSoundData(HSoundData sound_data);                                              // drops one reference
    Result   SoundDataRead(HSoundData sound_data, uint32_t offset, uint32_t size, void* out, uint32_t* out_read); // RESULT_OK, RESULT_PARTIAL_DATA (short) or RESULT_END_OF_STREAM

    // Sound instances.
    Result  NewSoundInstance(HSoundData sound_data, HSoundInstance* instance);   // opens a decoder; holds a reference to the data
    Result  DeleteSoundInstance(HSoundInstance instance);                        // logs and stops a playing one first
    Result  SetInstanceGroup(HSoundInstance instance, const char* group);        // RESULT_NO_SUCH_GROUP when missing
    Result  SetInstanceGroup(HSoundInstance instance, uint64_t group_hash);
    Result  Play(HSoundInstance instance);
    Result  Stop(HSoundInstance instance);                                       // back to the start of the stream
    Result  Pause(HSoundInstance instance, bool pause);                          // keeps the position
    bool    IsPlaying(HSoundInstance instance);
    Result  SetLooping(HSoundInstance instance, bool looping, int8_t loop_count); // -1 repeats without end
    Result  SetParameter(HSoundInstance instance, Parameter parameter, const float value[4]); // reads value[0]
    Result  SetStartFrame(HSoundInstance instance, uint32_t frame);              // skips the decoder forward
    Result  SetStartTime(HSoundInstance instance, float seconds);                // nothing for seconds <= 0
    int64_t GetInternalPos(HSoundInstance instance);                             // the decoder's position in frames

    // Groups.
    Result AddGroup(const char* name);                                            // RESULT_OK also when it exists; RESULT_OUT_OF_GROUPS
    Result SetGroupGain(uint64_t group_hash, float gain);                         // ramps when an instance of the group is audible
    Result GetGroupGain(uint64_t group_hash, float* gain);                        // the raw gain last given
    Result GetGroups(uint32_t* count, uint64_t* hashes);                          // *count: room in, groups out
    Result GetGroupRMS(uint64_t group_hash, float window, float* left, float* right);  // over the last `window` seconds, 0..1
    Result GetGroupPeak(uint64_t group_hash, float window, float* left, float* right);
    Result SetGroupMute(uint64_t group_hash, bool mute);                          // RESULT_OK without a system
    Result ToggleGroupMute(uint64_t group_hash);
    bool   IsGroupMuted(uint64_t group_hash);                                     // false without a system or group
    Result GetScaleFromGain(float gain, float* scale);                            // the gain as the mixer uses it
}
