#pragma once
// The sound system's records, shared by its own files, the mixer and the
// tests. Everything here belongs to the single system of GetSoundSystem().
#include <atomic>
#include <stdint.h>

#include <qesdk/sound/sound.h>
#include <qesdk/sound/sound_codec.h>
#include <qesdk/sound/sound_device.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/mutex.h>
#include <qesdk/ylib/thread.h>
#include "ylib/index_pool.h"

namespace qeSound
{
    static const uint16_t FREE_SLOT = 0xFFFF;
    static const uint32_t LEVEL_HISTORY = 64;            // mixed buffers remembered per group
    static const uint32_t INSTANCE_FRAME_CAPACITY = 9;   // frames of each instance buffer at start-up
    static const uint32_t THREAD_STACK_SIZE = 0x80000;
    static const uint32_t THREAD_SLEEP_MICROS = 8000;
    static const float    INITIAL_MATRIX_GAIN = 0.70710677f;

    // Instance flag bits.
    static const uint8_t FLAG_LOOPING = 1 << 0;
    static const uint8_t FLAG_END_OF_STREAM = 1 << 1;
    static const uint8_t FLAG_PLAYING = 1 << 2;
    static const uint8_t FLAG_MATRIX_DIRTY = 1 << 3;   // gain or pan changed
    static const uint8_t FLAG_FIRST_MIX = 1 << 4;      // the matrix takes its value without a ramp

    // A value the mixer moves from previous to current across one update;
    // the update then shifts previous <- current <- target.
    struct RampedValue
    {
        float m_Previous;
        float m_Current;
        float m_Target;
    };

    enum MatrixEntry
    {
        MATRIX_LEFT_TO_LEFT = 0,
        MATRIX_RIGHT_TO_LEFT = 1,
        MATRIX_LEFT_TO_RIGHT = 2,
        MATRIX_RIGHT_TO_RIGHT = 3,
    };

    struct SoundData
    {
        uint64_t                 m_NameHash;
        uint8_t*                 m_Data;
        uint32_t                 m_Size;
        void*                    m_StreamContext;
        SoundDataReadCallback    m_StreamCallback;
        SoundDataReleaseCallback m_ReleaseCallback;   // with m_StreamContext, when the last reference goes
        uint16_t                 m_Index;             // FREE_SLOT when free
        uint32_t                 m_Format;            // a qeSoundCodec::Format
        uint16_t                 m_RefCount;          // 1 at creation, +1 per instance on it
    };

    struct SoundInstance
    {
        qeSoundCodec::HDecoder m_Decoder;
        float*                 m_Frames[SOUND_MAX_DECODE_CHANNELS];
        uint32_t               m_FrameCount;
        uint32_t               m_FrameCapacity;
        uint64_t               m_Group;
        RampedValue            m_Gain;
        RampedValue            m_Pan;          // 0 left, 0.5 centre, 1 right
        RampedValue            m_Matrix[4];    // MatrixEntry
        float                  m_Speed;
        uint64_t               m_FrameFraction; // in 1/2048 of an input frame
        uint16_t               m_Index;        // FREE_SLOT when free
        uint16_t               m_SoundDataIndex;
        uint8_t                m_Flags;
        int8_t                 m_LoopCounter;  // -1 repeats without end
    };

    struct LevelEntry
    {
        float    m_SumSquare[2];
        float    m_MaxSquare[2];
        uint16_t m_FrameCount;
    };

    struct SoundGroup
    {
        uint64_t    m_NameHash;
        RampedValue m_Gain;         // effective, after the gain curve when it is on
        float       m_RawGain;      // as last given
        bool        m_Muted;
        float*      m_MixBuffer[2]; // frame-count floats; null: the mixer skips the group
        LevelEntry  m_History[LEVEL_HISTORY];
        uint32_t    m_HistoryIndex; // next entry written
    };

    struct SoundSystem
    {
        qeSoundCodec::HCodecContext m_CodecContext;
        DeviceType*                 m_DeviceType;
        HDevice                     m_Device;
        OpenDeviceParams            m_OpenParams;
        qeThread::Thread            m_Thread;
        qeMutex::Mutex              m_Mutex;

        qeArray<SoundInstance>      m_Instances;
        qeIndexPool<uint16_t>       m_InstancePool;
        uint32_t                    m_UnusableInstances;   // slots whose frame buffers could not be allocated
        qeArray<SoundData>          m_SoundData;
        qeIndexPool<uint16_t>       m_SoundDataPool;
        qeHashTable<uint64_t, uint32_t> m_GroupMap;
        SoundGroup                  m_Groups[MAX_GROUPS];
        uint32_t                    m_GroupCount;

        std::atomic<int32_t>        m_IsRunning;
        std::atomic<int32_t>        m_IsPaused;
        std::atomic<int32_t>        m_Status;

        uint32_t                    m_MixRate;
        uint32_t                    m_FrameCount;
        uint32_t                    m_CurrentFrameCount;
        uint32_t                    m_PlayCounter;

        void*                       m_DecoderScratch;
        uint32_t                    m_DecoderScratchSize;
        float*                      m_DecodeBuffers[SOUND_MAX_DECODE_CHANNELS];
        uint32_t                    m_DecodeBufferFrames;

        void*                       m_OutBuffers[4];
        uint16_t                    m_OutBufferCount;
        uint16_t                    m_NextOutBuffer;

        bool                        m_UseFloatOutput;
        bool                        m_UseNormalizedFloatRange;
        bool                        m_NonInterleavedOutput;
        bool                        m_DeviceStarted;
        bool                        m_IsPhoneCallPaused;
        bool                        m_HasWindowFocus;
        bool                        m_UseLinearGain;
        bool                        m_DeviceResetPending;
    };

    SoundSystem* GetSoundSystem();   // null before start-up and after shutdown
    void* AllocZeroedAligned(uint32_t size);   // 16-byte aligned, zero-filled; null when out of memory
    // Both channel buffers to `frames` aligned zeroed floats keeping `keep`; both or neither.
    bool GrowChannels(float* buffers[SOUND_MAX_DECODE_CHANNELS], uint32_t frames, uint32_t keep);

    // The sound mutex, taken only when the system runs a thread (re-entrant).
    struct SoundLock
    {
        explicit SoundLock(SoundSystem* sound) : m_Mutex(sound ? sound->m_Mutex : 0) { if (m_Mutex) qeMutex::Lock(m_Mutex); }
        ~SoundLock() { if (m_Mutex) qeMutex::Unlock(m_Mutex); }
        SoundLock(const SoundLock&) = delete;
        SoundLock& operator=(const SoundLock&) = delete;
        qeMutex::Mutex m_Mutex;
    };

    // Start-up helpers.
    uint32_t GetDefaultFrameCount(uint32_t mix_rate);   // 1024 at 48000, 768 at 44100, else from the rate
    float    GainToScale(float gain);                   // the gain curve

    // One device buffer of an update.
    struct MixContext
    {
        uint32_t m_Index;        // buffers already filled in this update
        uint32_t m_Count;        // buffers this update fills
        uint32_t m_FrameCount;   // frames of this buffer, at least 4
    };

    // The mixer (sound mutex held by the caller).
    void MixInstances(const MixContext* context);   // records levels, clears the groups, mixes every playing instance
    void MixInstance(const MixContext* context, SoundInstance* instance);
    void MixResample(const MixContext* context, SoundInstance* instance, const qeSoundCodec::Info* info,
                     uint64_t step, float* const out[2], uint32_t frames_out, uint32_t frames_available);
    void Master(const MixContext* context);          // groups into master, then the next output buffer

    // Update.
    static const uint32_t SHORT_BUFFER_RETRIES = 8;  // asks of a device that has 1 to 3 frames of room
    Result UpdateInternal(SoundSystem* sound);
    Result ResetDevice(SoundSystem* sound);   // closes and reopens; leaves the pending flag to the caller

    // Instances (mutex held by the caller where named NoLock).
    Result StopInstance(SoundSystem* sound, SoundInstance* instance);
    Result SkipToStartFrameNoLock(SoundInstance* instance, uint64_t frame);
    uint32_t GetUsedInstanceCount(SoundSystem* sound);   // slots handed out, without the unusable ones

    // Groups.
    SoundGroup* FindGroup(SoundSystem* sound, uint64_t group_hash);   // null when missing
    // Records the level of each group's mix buffers over `frame_count` frames
    // into its history and clears them; the mixer calls it, mutex held, at the
    // start of every mixed buffer.
    void RecordGroupLevelsNoLock(SoundSystem* sound, uint32_t frame_count);

    // A float from a script turned into the target's range: NaN as 0, the
    // extremes at the bounds, so the conversion is always defined.
    int32_t  SaturateToInt32(double value);
    uint64_t SaturateToUInt64(double value);

    // Platform hooks (none of them does anything on this platform).
    Result PlatformInitialize();
    void   PlatformFinalize();
    bool   PlatformIsMusicPlaying(bool device_started, bool has_window_focus);
    bool   PlatformIsPhoneCallActive();

    // Start-up allocation of one instance frame buffer; tests replace it to
    // show how a failed allocation is handled. Returns null on failure.
    typedef float* (*FrameBufferAlloc)(uint32_t frames);
    float* DefaultAllocInstanceFrames(uint32_t frames);   // 16-byte aligned
    extern FrameBufferAlloc g_AllocInstanceFrames;
}
