#pragma once
// Sound resources of the game system.
//
// Sound data ("wavc", "oggc", "opusc") holds one audio file whose kind is
// found from its bytes, not its extension. It is held whole, or, for a type
// given a streaming preload size, read in chunks through one chunk cache that
// every streamed sound shares: the factory's preload stays pinned as the
// first chunk and the rest is requested one chunk at a time while it plays.
//
// "soundc" names one sound data resource and the playback defaults of a
// sound component; loading it also creates its mixing group.
#include <stdint.h>

#include <qesdk/resource/resource.h>
#include <qesdk/sound/sound.h>
#include <qesdk/sound/sound_codec.h>

namespace qeGameSystem
{
    struct SoundDataContext;

    // The object of "wavc", "oggc" and "opusc".
    struct SoundDataResource
    {
        qeSound::HSoundData  m_SoundData;
        qeSoundCodec::Format m_Format;
        SoundDataContext*    m_Context;
        char*                m_Path;       // for chunk reads
        uint64_t             m_PathHash;   // key of its chunks in the cache
        uint32_t             m_FileSize;   // bits 0-30: the whole file's size; bit 31: a chunk read is under way
    };

    // The object of "soundc".
    struct SoundResource
    {
        uint64_t           m_GroupHash;
        SoundDataResource* m_SoundData;   // one reference
        float              m_Gain;
        float              m_Pan;
        float              m_Speed;
        uint8_t            m_LoopCount;   // 255 repeats without end
        uint8_t            m_Flags;       // bit 0: looping
    };

    static const uint32_t SOUND_DEFAULT_CHUNK_SIZE = 16384;
    static const uint32_t SOUND_DEFAULT_CACHE_SIZE = 2097152;

    // WAV ("WAV" at bytes 8-10), Ogg Vorbis or Ogg Opus (first packet at
    // byte 28); false for anything else.
    bool DetectSoundFormat(const void* buffer, uint32_t size, qeSoundCodec::Format* out_format);

    qeResource::Result ResSoundDataCreate(const qeResource::CreateParams* params);
    qeResource::Result ResSoundDataDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResSoundDataRecreate(const qeResource::RecreateParams* params);   // always whole afterwards

    // "soundc"; its preload is ResSoundPreload (physics_sound.h).
    qeResource::Result ResSoundCreate(const qeResource::CreateParams* params);
    qeResource::Result ResSoundDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResSoundRecreate(const qeResource::RecreateParams* params);   // OK; takes effect on the next load

    // The shared context's chunk size and cache size (the sound component
    // type hands over its settings); both change nothing while there is no
    // context, and the cache keeps the size it was made with. A chunk size of
    // 0 is refused with a warning.
    void SetSoundDataChunkSize(uint32_t size);
    void SetSoundDataCacheSize(uint32_t size);
    uint32_t GetSoundDataChunkSize();   // 0 without a context

    // Makes the shared context when there is none (the types' register
    // function does); the free destroys the mutex, the cache and the context.
    void NewSoundDataContext();
    void DeleteSoundDataContext();

    // Link the types into the engine's registration list (once each);
    // "soundc" is in the game system's own table.
    void RegisterWavResourceType();
    void RegisterOggResourceType();
    void RegisterOpusResourceType();
}
