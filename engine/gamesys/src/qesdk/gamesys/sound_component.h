#pragma once
// The sound component ("soundc"): a game object's player of one sound
// resource. Every "play_sound" starts one more playing sound (a sound
// instance with its own delay, gain, pan, speed, start offset and play id);
// the component's update starts, pauses, stops and cleans them up, and when
// the requester asked for it answers "sound_event" ("sound_done" or
// "sound_stopped") when a sound ends.
//
// Messages received: "play_sound", "stop_sound", "pause_sound", "set_gain",
// "set_pan", "set_speed". Properties: "sound" (hash of the sound data
// played), "gain", "pan", "speed".
#include <stdint.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/resource/resource.h>

namespace qeGameSystem
{
    // Defaults of "sound.max_component_count" and "sound.max_sound_instances".
    const uint32_t DEFAULT_SOUND_MAX_COMPONENT_COUNT = 32;
    const uint32_t DEFAULT_SOUND_MAX_PLAYING_SOUNDS = 256;
    // Update order of the sound component type.
    const int16_t SOUND_UPDATE_ORDER = 600;

    // The type's context: one per engine.
    struct SoundContext
    {
        qeResource::HFactory m_Factory;
        uint32_t             m_MaxComponentCount;   // per world, at most the collection's instance limit
        uint32_t             m_MaxPlayingSounds;    // playing-sound entries per world
    };

    // Fills a component type with the sound callbacks over `context` (which
    // must outlive the type).
    void SetupSoundComponentType(qeGameObject::ComponentType* type, SoundContext* context);

    // Links the type into the engine's registration list (once). Creating the
    // type reads "sound.max_component_count", "sound.max_sound_instances",
    // and hands "sound.stream_chunk_size" and "sound.stream_cache_size" to
    // the sound data resources.
    void RegisterSoundComponentType();
}
