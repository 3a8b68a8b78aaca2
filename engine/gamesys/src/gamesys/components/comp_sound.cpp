// The sound component: each "play_sound" takes one entry of the world's
// playing-sound table and makes a sound instance for it; the update starts
// it once its delay has run out, applies pause and stop requests, and frees
// the entry (answering "sound_event" when asked to) once the sound ends.
//
// Playing sounds belong to a component by its resource and game object, not
// by the component record: destroying a component leaves its sounds playing
// to their end, and two components of one object with the same resource
// share their sounds' messages.
#include <qesdk/gamesys/sound_component.h>

#include <string.h>

#include <sound_ydf.h>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/gamesys/sound_resources.h>
#include <qesdk/sound/sound.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/object_pool.h>

#include "comp_private.h"
#include "ylib/profile.h"

namespace qeGameSystem
{
    using namespace qeGameObject;

    static const char MAX_COMPONENT_COUNT_KEY[] = "sound.max_component_count";
    static const char MAX_SOUND_INSTANCES_KEY[] = "sound.max_sound_instances";
    static const char STREAM_CHUNK_SIZE_KEY[] = "sound.stream_chunk_size";
    static const char STREAM_CACHE_SIZE_KEY[] = "sound.stream_cache_size";

    // "stop_sound" without a play id, and a "play_sound" that wants no event.
    static const uint32_t ALL_PLAY_IDS = 0xFFFFFFFFu;
    // Compared with a play request's m_UserData2: a match means the requester passed no function,
    // so PlaySound turns events off for that entry. TakeRequestCallbackAlone is handed the same
    // value.
    static const uint64_t NO_LISTENER = 0xFFFFFFFFFFFFFFFFull;

    static const uint64_t PROP_GAIN = qeHashString64("gain");
    static const uint64_t PROP_PAN = qeHashString64("pan");
    static const uint64_t PROP_SPEED = qeHashString64("speed");
    static const uint64_t PROP_SOUND = qeHashString64("sound");
    // Resource types the "sound" property accepts. CompSoundSetProperty derives the count with
    // sizeof, so a type added here needs no other change there.
    static const uint64_t SOUND_DATA_TYPES[] = {qeHashString64("wavc"), qeHashString64("oggc"), qeHashString64("opusc")};
    static const uint64_t SOUND_DONE = qeHashString64("sound_done");
    static const uint64_t SOUND_STOPPED = qeHashString64("sound_stopped");

    // The first counter gets the number of components in each updated world. The second gets one
    // per entry in use, which includes sounds still waiting out their delay.
    static const qeProfile::HProperty PROP_SOUND_COUNT = qeProfile::RegisterUIntProperty("rmtp_Sound");
    static const qeProfile::HProperty PROP_SOUND_PLAYING = qeProfile::RegisterUIntProperty("rmtp_SoundPlaying");

    // Pool record of one component, addressed by the index kept in the component's user data. It
    // holds what the next play will use; sounds already started live in the world's table and are
    // found again through IsOfComponent.
    struct SoundComponent
    {
        // Borrowed: nothing here releases it, unlike m_SoundOverride, whose reference
        // CompSoundDestroy gives back.
        SoundResource*     m_Resource;
        SoundDataResource* m_SoundOverride;   // set through "sound", one reference; else null
        // Pan is combined by adding, gain and speed by multiplying. All three start as the
        // resource's own values.
        float              m_Pan;
        float              m_Gain;
        float              m_Speed;
    };

    // One playing sound; free while it has no sound instance.
    struct SoundPlayEntry
    {
        // Only compared, never dereferenced, just as m_Instance is, because the entry can outlive
        // the component that made it.
        SoundResource*          m_Resource;
        // Owned by the entry and non-null exactly while the entry is in use. Each loop over the
        // table tests it first, so it must be set to 0 whenever the instance is deleted and the
        // entry stays in the table.
        qeSound::HSoundInstance m_SoundInstance;
        // The sender of the play request, to whom the sound event goes. It stays cleared until the
        // instance has been made and set up.
        qeMessage::URL          m_Listener;
        // The address the play request was sent to, used as the sender of the sound event and of
        // the callback release.
        qeMessage::URL          m_Receiver;
        HInstance               m_Instance;
        uint64_t                m_ListenerUserData;
        float                   m_Delay;   // seconds before it starts; negative once started
        // Chosen by the requester: "stop_sound" matches against it and the sound event carries it
        // back.
        uint32_t                m_PlayId;
        // Set by "stop_sound" and acted on by the update. FinishEntry reads it once more to choose
        // between sound_stopped and sound_done.
        uint8_t                 m_StopRequested : 1;
        // Marks that m_Pause has changed but has not been passed on to the sound instance yet. A
        // separate bit is needed because m_Pause alone cannot tell a new request from one already
        // applied.
        uint8_t                 m_PauseChangePending : 1;
        uint8_t                 m_Pause : 1;
        // Set only if the request had both a play id and a listener function; PlaySound clears it
        // again when the second is missing.
        uint8_t                 m_SendEvents : 1;
        uint8_t                 m_HoldsCallback : 1;   // took over the requester's script callback (m_ListenerUserData)
    };

    // Outside of PlaySound and FinishEntry, an index is in m_FreeEntries exactly when its entry
    // has no sound instance. Code that takes or ends an entry must change both together, or a slot
    // is lost or handed out twice.
    struct SoundWorld
    {
        // The size is fixed when the world is made, so indices and references to entries stay
        // valid while the update frees some of them.
        qeArray<SoundPlayEntry>      m_Entries;       // size = capacity, zeroed when made
        qeObjectPool<SoundComponent> m_Components;
        qeArray<uint32_t>            m_FreeEntries;   // indices into m_Entries
        SoundContext*                m_Context;
    };

    // Gives back the requester's script callback of an entry that ends
    // without an answer, as a dropped request does (its listener calls and
    // releases it on an answer instead).
    static void ReleaseEntryCallback(const SoundPlayEntry& entry)
    {
        // Without a held callback there is nothing to give back, and without the requester's
        // socket there is no one left to send it to.
        if (!entry.m_HoldsCallback || !qeMessage::SocketExists(entry.m_Listener.m_Socket))
            return;
        SendScriptUnrefMessage(&entry.m_Receiver, &entry.m_Listener, (uint32_t)entry.m_ListenerUserData);
    }

    // ------------------------------------------------------------------ worlds and components

    static Result CompSoundNewWorld(const CreateWorldParams* params)
    {
        SoundContext* context = (SoundContext*)params->m_Context;
        // The smaller of the collection's own count and the project setting. With 10 instances in
        // the collection and a setting of 32, the pool holds 10; with 100 instances it holds 32,
        // and CompSoundCreate refuses the rest.
        uint32_t components = params->m_MaxComponentInstances < context->m_MaxComponentCount ? params->m_MaxComponentInstances
                                                                                             : context->m_MaxComponentCount;
        uint32_t entries = context->m_MaxPlayingSounds;
        SoundWorld* world = new SoundWorld();
        world->m_Context = context;
        world->m_Entries.SetCapacity(entries);
        world->m_Entries.SetSize(entries);
        // The entries must start zeroed, because a null m_SoundInstance is what marks them free.
        // With a setting of 0 there is no memory to clear, and every play is then refused for lack
        // of a free entry.
        if (entries)
            memset((void*)world->m_Entries.Begin(), 0, sizeof(SoundPlayEntry) * entries);
        world->m_Components.SetCapacity(components);
        world->m_FreeEntries.SetCapacity(entries);
        // Lowest index on top, so entries are taken in table order.
        for (uint32_t i = entries; i > 0; --i)
            world->m_FreeEntries.Push(i - 1);
        *params->m_World = world;
        return RESULT_OK;
    }

    // Ends every sound still in the table, including those whose component is already gone, and
    // sends no sound event for them. It does not release any m_SoundOverride: that is left to
    // CompSoundDestroy, which has to run for each component before the world goes.
    static Result CompSoundDeleteWorld(const DeleteWorldParams* params)
    {
        SoundWorld* world = (SoundWorld*)params->m_World;
        for (SoundPlayEntry& entry : world->m_Entries)
        {
            // Free entries are skipped, as their listener data may be left over from a sound that
            // has already ended.
            if (!entry.m_SoundInstance)
                continue;
            qeSound::Stop(entry.m_SoundInstance);
            qeSound::DeleteSoundInstance(entry.m_SoundInstance);
            // Requesters of the world's own collection go with it, and
            // their callbacks with them; a reloaded collection may already
            // have new ones under the same address, which hold their own.
            if (entry.m_Listener.m_Socket != entry.m_Receiver.m_Socket)
                ReleaseEntryCallback(entry);
        }
        delete world;
        return RESULT_OK;
    }

    // Takes a record from the pool and hands its index to the engine as the component's user data;
    // the other callbacks turn that index back into the record. A full pool fails the creation and
    // logs the setting to raise.
    static Result CompSoundCreate(const CreateComponentParams* params)
    {
        SoundWorld* world = (SoundWorld*)params->m_World;
        if (world->m_Components.Full())
        {
            LogBufferFullError("Sound", MAX_COMPONENT_COUNT_KEY, world->m_Components.Capacity());
            return RESULT_UNKNOWN_ERROR;
        }
        SoundResource* resource = (SoundResource*)params->m_Resource;
        uint32_t index = world->m_Components.Alloc();
        SoundComponent& component = world->m_Components.Get(index);
        component.m_Resource = resource;
        component.m_SoundOverride = 0;
        // Starting from the resource's values means that a play request with gain 1, pan 0 and
        // speed 1 sounds as the resource describes.
        component.m_Pan = resource->m_Pan;
        component.m_Gain = resource->m_Gain;
        component.m_Speed = resource->m_Speed;
        *params->m_UserData = index;
        return RESULT_OK;
    }

    // Releases the override's reference before the record returns to the pool, since afterwards
    // nothing would know of it. The playing-sound table is not touched.
    static Result CompSoundDestroy(const DestroyComponentParams* params)
    {
        SoundWorld* world = (SoundWorld*)params->m_World;
        uint32_t index = (uint32_t)*params->m_UserData;
        SoundComponent& component = world->m_Components.Get(index);
        if (component.m_SoundOverride)
            qeResource::Release(world->m_Context->m_Factory, component.m_SoundOverride);
        world->m_Components.Free(index, true);
        return RESULT_OK;
    }

    // Nothing has to be switched on: CompSoundUpdate walks the playing-sound table rather than the
    // components, and an entry appears there only through "play_sound".
    static Result CompSoundAddToUpdate(const AddToUpdateParams*)
    {
        return RESULT_OK;
    }

    static void* CompSoundGetComponent(const GetComponentParams* params)
    {
        SoundWorld* world = (SoundWorld*)params->m_World;
        // Here the user data is passed by value, while the other callbacks get a pointer to it.
        return &world->m_Components.Get((uint32_t)params->m_UserData);
    }

    // Tells whether a playing sound answers to this component. The null test comes first because a
    // freed entry keeps its old resource and instance until PlaySound reuses it and would
    // otherwise still match.
    static bool IsOfComponent(const SoundPlayEntry& entry, const SoundComponent* component, HInstance instance)
    {
        return entry.m_SoundInstance && entry.m_Resource == component->m_Resource && entry.m_Instance == instance;
    }

    // ------------------------------------------------------------------ playing

    static void PlaySound(SoundWorld* world, SoundComponent* component, HInstance instance, const qeMessage::Message* message,
                          const qeSoundYDF::PlaySound* play)
    {
        // Entries are shared by all components of the world, so one component's long or looping
        // sounds can use up the table for the others. Delayed sounds count too. The request is
        // dropped, not queued.
        if (world->m_FreeEntries.Empty())
        {
            LogMessageError(message,
                            "A sound could not be played since all sounds instances are used (%d). Increase the project setting "
                            "'sound.max_sound_instances'",
                            (int)world->m_Entries.Size());
            return;
        }
        SoundResource* resource = component->m_Resource;
        // The override replaces only the sound data; group, looping and loop count still come from
        // the resource.
        SoundDataResource* sound_data = component->m_SoundOverride ? component->m_SoundOverride : resource->m_SoundData;

        uint32_t index = world->m_FreeEntries.Back();
        world->m_FreeEntries.Pop();
        SoundPlayEntry& entry = world->m_Entries[index];
        // Wipes what the previous sound left behind. A stale stop or pause bit would otherwise act
        // on the new sound at its first updates.
        memset((void*)&entry, 0, sizeof(entry));
        entry.m_Resource = resource;
        entry.m_Instance = instance;
        entry.m_Receiver = message->m_Receiver;
        entry.m_Delay = play->m_Delay;
        entry.m_PlayId = play->m_PlayId;
        // The id that means "all sounds" cannot name a single one, so such a play gets no event,
        // whatever listener it has.
        entry.m_SendEvents = play->m_PlayId != ALL_PLAY_IDS;
        qeMessage::ClearURL(&entry.m_Listener);

        // The instance is made now, although it starts in the update, so that gain, pan, speed,
        // pause and stop messages arriving during the delay already find the sound.
        qeSound::Result result = qeSound::NewSoundInstance(sound_data->m_SoundData, &entry.m_SoundInstance);
        if (result != qeSound::RESULT_OK)
        {
            // Undoes the taking of the entry: the handle must be null and the index back in the
            // list. The request's callback has not been taken over yet, so it stays with the
            // message.
            entry.m_SoundInstance = 0;
            world->m_FreeEntries.Push(index);
            LogMessageError(message, "A sound could not be played, error: %d.", (int)result);
            return;
        }
        qeSound::HSoundInstance sound = entry.m_SoundInstance;
        result = qeSound::SetInstanceGroup(sound, resource->m_GroupHash);
        // Not fatal: the sound is kept and still plays.
        if (result != qeSound::RESULT_OK)
            qeLogError("Failed to set sound group (%d)", (int)result);

        // With a requested gain of 0.5 and a component gain of 0.8 the sound gets 0.4; a requested
        // pan of 0.25 and a component pan of -0.5 give -0.25. The parameter call takes four
        // floats, of which only the first is used here and the rest are zero.
        const float gain[4] = {play->m_Gain * component->m_Gain};
        const float pan[4] = {play->m_Pan + component->m_Pan};
        const float speed[4] = {play->m_Speed * component->m_Speed};
        qeSound::SetParameter(sound, qeSound::PARAMETER_GAIN, gain);
        qeSound::SetParameter(sound, qeSound::PARAMETER_PAN, pan);
        qeSound::SetParameter(sound, qeSound::PARAMETER_SPEED, speed);

        bool looping = (resource->m_Flags & 1) != 0;
        // The instance counts loops in a signed byte: 255 is -1, without end.
        uint8_t loop_count = looping && resource->m_LoopCount == 0 ? 255 : resource->m_LoopCount;
        // A looping resource with count 0 passes -1 and one with count 3 passes 3. A resource that
        // does not loop passes its count unchanged, together with looping off.
        qeSound::SetLooping(sound, looping, (int8_t)loop_count);

        // The offset has to be set before the update calls Play. A start frame wins over a start
        // time when both are given, and a start time of zero or less is ignored. If the offset is
        // refused, the sound is kept all the same.
        if (play->m_StartFrame != 0)
        {
            result = qeSound::SetStartFrame(sound, play->m_StartFrame);
            if (result != qeSound::RESULT_OK)
                qeLogWarning("Failed to set start_frame offset (%d)", (int)result);
        }
        else if (play->m_StartTime > 0.0f)
        {
            result = qeSound::SetStartTime(sound, play->m_StartTime);
            if (result != qeSound::RESULT_OK)
                qeLogWarning("Failed to set start_time offset (%d)", (int)result);
        }

        // The listener and its callback are taken over last, after the steps that can drop the
        // request. Taking them earlier would leave an early return with a callback that no entry
        // is going to release.
        entry.m_Listener = message->m_Sender;
        if (message->m_UserData2 == NO_LISTENER)
        {
            entry.m_SendEvents = 0;
            entry.m_ListenerUserData = 0;
        }
        else
        {
            // Answered with sound_done or sound_stopped, or given back when
            // the entry ends without an answer. A script's callback is this
            // sound's alone: a play addressed to every component of the
            // object plays the others as one without a function.
            entry.m_ListenerUserData = message->m_UserData2;
            // The destroy callback shows whether the request carries a script callback. Only then
            // does the entry owe a release when it ends unanswered.
            entry.m_HoldsCallback = message->m_DestroyCallback == ReleaseRequestCallback;
            if (entry.m_HoldsCallback)
                TakeRequestCallbackAlone(message, NO_LISTENER);
            else
                TakeRequestCallback(message);
        }
    }

    // Frees the entry and answers the listener when it asked for events.
    static Result FinishEntry(SoundWorld* world, uint32_t index)
    {
        SoundPlayEntry& entry = world->m_Entries[index];
        // The result is kept while the entry is freed, so a failed deletion still returns the slot
        // to the table. The other fields stay readable after the push, because nothing in this
        // function takes an entry.
        qeSound::Result result = qeSound::DeleteSoundInstance(entry.m_SoundInstance);
        entry.m_SoundInstance = 0;
        world->m_FreeEntries.Push(index);
        if (result != qeSound::RESULT_OK)
        {
            // The handle is no longer the system's: nothing is left to end.
            qeLogError("Error deleting sound: (%d)", (int)result);
            ReleaseEntryCallback(entry);
            return RESULT_UNKNOWN_ERROR;
        }
        bool answered = false;
        // An event needs a listener with a fragment, a request for events and both sockets still
        // present, since either object's collection may have gone while the sound played.
        if (entry.m_Listener.m_Fragment && entry.m_SendEvents && qeMessage::SocketExists(entry.m_Receiver.m_Socket) &&
            qeMessage::SocketExists(entry.m_Listener.m_Socket))
        {
            // A sound that ended by itself after a stop was requested, but before the update acted
            // on it, is also reported as stopped.
            bool stopped = entry.m_StopRequested;
            qeSoundYDF::SoundEvent event;
            event.m_PlayId = (int32_t)entry.m_PlayId;
            const qeYDF::MessageDescriptor* descriptor = qeSoundYDF::SoundEvent::m_YDFDescriptor;
            answered = qeMessage::Post(&entry.m_Receiver, &entry.m_Listener, stopped ? SOUND_STOPPED : SOUND_DONE, 0,
                                       entry.m_ListenerUserData, descriptor, &event, sizeof(event), 0) == qeMessage::RESULT_OK;
            if (!answered)
                qeLogError("Could not send sound event (%s) to listener.", stopped ? "sound_stopped" : "sound_done");
        }
        // Exactly one of the two happens: the listener gets the event and releases the callback
        // itself, or the callback is given back here. Doing both would release it twice, doing
        // neither would leak it.
        if (!answered)
            ReleaseEntryCallback(entry);
        qeMessage::ClearURL(&entry.m_Listener);
        qeMessage::ClearURL(&entry.m_Receiver);
        return RESULT_OK;
    }

    // Moves each used entry one step per call: waiting, started, then pause and stop requests,
    // then freed. Messages only set bits in the entry; the calls that start, pause, stop or free a
    // sound are made from here, apart from the cleanup in CompSoundDeleteWorld.
    static Result CompSoundUpdate(const UpdateComponentsParams* params, UpdateComponentsResult*)
    {
        SoundWorld* world = (SoundWorld*)params->m_World;
        // Without an update context no time passes: delays stand still, while sounds already
        // started are still served.
        float dt = params->m_UpdateContext ? params->m_UpdateContext->m_DT : 0.0f;
        qeProfile::AddUIntProperty(PROP_SOUND_COUNT, world->m_Components.Size());
        Result update_result = RESULT_OK;
        for (uint32_t i = 0; i < world->m_Entries.Size(); ++i)
        {
            SoundPlayEntry& entry = world->m_Entries[i];
            if (!entry.m_SoundInstance)
                continue;
            qeProfile::AddUIntProperty(PROP_SOUND_PLAYING, 1);
            float old_delay = entry.m_Delay;
            // The sign is the state. With a delay of 0.03 and steps of 0.02 the value goes to
            // 0.01, still waiting, then to -0.01, where the sound starts. A delay of 0 starts at
            // the first update with a step above zero.
            entry.m_Delay = old_delay - dt;
            if (entry.m_Delay >= 0.0f)
            {
                // A stop during the delay: ended without ever playing.
                if (entry.m_StopRequested)
                    update_result = FinishEntry(world, i);
                continue;
            }
            // The delay crossed zero in this very step, so this branch runs once per sound. A stop
            // or pause that is already pending waits for the next update, after the sound has
            // started.
            if (old_delay >= 0.0f)
            {
                qeSound::Result result = qeSound::Play(entry.m_SoundInstance);
                if (result != qeSound::RESULT_OK)
                {
                    qeLogError("Error playing sound: (%d)", (int)result);
                    // The entry is not freed here. Its delay is now negative, so the next update
                    // looks at it as a started sound and ends it if it is not playing.
                    update_result = RESULT_UNKNOWN_ERROR;
                }
            }
            else if (qeSound::IsPlaying(entry.m_SoundInstance) || entry.m_PauseChangePending || entry.m_Pause)
            {
                // A pause change goes before a stop, and only one of them is handled per update:
                // when both are pending, the stop follows in the next one. The bit is cleared
                // before the call, so a refused pause is not tried again.
                if (entry.m_PauseChangePending)
                {
                    entry.m_PauseChangePending = 0;
                    qeSound::Result result = qeSound::Pause(entry.m_SoundInstance, entry.m_Pause);
                    if (result != qeSound::RESULT_OK)
                    {
                        qeLogError("Error pausing sound: (%d)", (int)result);
                        update_result = RESULT_UNKNOWN_ERROR;
                    }
                }
                else if (entry.m_StopRequested)
                {
                    // Stopping does not free the entry. A later update does so, once the sound no
                    // longer counts as playing or paused, and the listener is answered then.
                    qeSound::Result result = qeSound::Stop(entry.m_SoundInstance);
                    if (result != qeSound::RESULT_OK)
                    {
                        qeLogError("Error deleting sound: (%d)", (int)result);
                        update_result = RESULT_UNKNOWN_ERROR;
                    }
                }
            }
            else
            {
                // Reached when the sound has ended, by itself or through a stop. The pause tests
                // above keep a paused sound from being taken for an ended one.
                update_result = FinishEntry(world, i);
            }
        }
        return update_result;
    }

    // ------------------------------------------------------------------ gain, pan and speed

    enum SoundValue
    {
        SOUND_VALUE_GAIN,
        SOUND_VALUE_PAN,
        SOUND_VALUE_SPEED,
    };

    // Stores the component's factor and gives its running sounds the factor
    // combined with the resource's value; false when a sound refused it.
    static bool SetSoundValue(SoundWorld* world, SoundComponent* component, HInstance instance, SoundValue which, float value)
    {
        // The component's value is stored before any sound is touched and stays stored when one of
        // them refuses it, so later plays use it even after a false result.
        const SoundResource* resource = component->m_Resource;
        float applied[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        qeSound::Parameter parameter;
        switch (which)
        {
        case SOUND_VALUE_GAIN:
            component->m_Gain = value;
            applied[0] = value * resource->m_Gain;
            parameter = qeSound::PARAMETER_GAIN;
            break;
        case SOUND_VALUE_PAN:
            component->m_Pan = value;
            applied[0] = value + resource->m_Pan;
            parameter = qeSound::PARAMETER_PAN;
            break;
        // Speed is the default case, so that the parameter is set on every path.
        default:
            component->m_Speed = value;
            applied[0] = value * resource->m_Speed;
            parameter = qeSound::PARAMETER_SPEED;
            break;
        }
        bool ok = true;
        // Goes on after a refusal, so one failing sound does not keep the others from getting the
        // value. Sounds still in their delay are included, as they already have an instance.
        for (const SoundPlayEntry& entry : world->m_Entries)
            if (IsOfComponent(entry, component, instance) &&
                qeSound::SetParameter(entry.m_SoundInstance, parameter, applied) != qeSound::RESULT_OK)
                ok = false;
        return ok;
    }

    // ------------------------------------------------------------------ messages

    static Result CompSoundOnMessage(const ComponentMessageParams* params)
    {
        // The payload types are tried in turn and at most one matches. A message of another type,
        // or one too short for its type, is ignored and still returns RESULT_OK.
        SoundWorld* world = (SoundWorld*)params->m_World;
        SoundComponent* component = &world->m_Components.Get((uint32_t)*params->m_UserData);
        const qeMessage::Message* message = params->m_Message;
        HInstance instance = params->m_Instance;
        if (const qeSoundYDF::PlaySound* play = MessagePayload<qeSoundYDF::PlaySound>(message))
        {
            PlaySound(world, component, instance, message, play);
        }
        else if (const qeSoundYDF::StopSound* stop = MessagePayload<qeSoundYDF::StopSound>(message))
        {
            for (SoundPlayEntry& entry : world->m_Entries)
            {
                if (!IsOfComponent(entry, component, instance))
                    continue;
                // Without a play id every sound of the component is marked; with one, only the
                // first match in table order. No match is not an error, since the sound may have
                // ended already.
                if (stop->m_PlayId == ALL_PLAY_IDS)
                {
                    entry.m_StopRequested = 1;
                }
                else if (entry.m_PlayId == stop->m_PlayId)
                {
                    entry.m_StopRequested = 1;
                    break;
                }
            }
        }
        else if (const qeSoundYDF::PauseSound* pause = MessagePayload<qeSoundYDF::PauseSound>(message))
        {
            for (SoundPlayEntry& entry : world->m_Entries)
            {
                if (!IsOfComponent(entry, component, instance))
                    continue;
                // Applies to all of the component's sounds, as the message has no play id. Of
                // several requests before one update the last wins: pause followed by resume
                // leaves m_Pause at 0 with the change pending, and the sound is told to resume.
                entry.m_PauseChangePending = 1;
                entry.m_Pause = pause->m_Pause ? 1 : 0;
            }
        }
        else if (const qeSoundYDF::SetGain* gain = MessagePayload<qeSoundYDF::SetGain>(message))
        {
            if (!SetSoundValue(world, component, instance, SOUND_VALUE_GAIN, gain->m_Gain))
                return RESULT_UNKNOWN_ERROR;
        }
        else if (const qeSoundYDF::SetPan* pan = MessagePayload<qeSoundYDF::SetPan>(message))
        {
            if (!SetSoundValue(world, component, instance, SOUND_VALUE_PAN, pan->m_Pan))
                return RESULT_UNKNOWN_ERROR;
        }
        else if (const qeSoundYDF::SetSpeed* speed = MessagePayload<qeSoundYDF::SetSpeed>(message))
        {
            // As the "speed" property: the message exists, so it works.
            if (!SetSoundValue(world, component, instance, SOUND_VALUE_SPEED, speed->m_Speed))
                return RESULT_UNKNOWN_ERROR;
        }
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ properties

    static PropertyResult CompSoundGetProperty(const GetPropertyParams* params, PropertyValue* out_value)
    {
        SoundWorld* world = (SoundWorld*)params->m_World;
        const SoundComponent& component = world->m_Components.Get((uint32_t)*params->m_UserData);
        uint64_t id = params->m_PropertyId;
        if (id == PROP_SOUND)
        {
            // Makes the same choice as PlaySound, so the property names the data the next play
            // will use.
            void* sound_data = component.m_SoundOverride ? component.m_SoundOverride : component.m_Resource->m_SoundData;
            return GetResourcePathProperty(world->m_Context->m_Factory, sound_data, *out_value);
        }
        // These are the component's stored values, not those of a particular sound, whose play
        // request may have brought its own gain, pan and speed.
        if (id == PROP_GAIN)
            out_value->m_Variant = PropertyVariant::FromNumber(component.m_Gain);
        else if (id == PROP_PAN)
            out_value->m_Variant = PropertyVariant::FromNumber(component.m_Pan);
        else if (id == PROP_SPEED)
            out_value->m_Variant = PropertyVariant::FromNumber(component.m_Speed);
        else
            return PROPERTY_RESULT_NOT_FOUND;
        return PROPERTY_RESULT_OK;
    }

    static PropertyResult CompSoundSetProperty(const SetPropertyParams* params)
    {
        SoundWorld* world = (SoundWorld*)params->m_World;
        SoundComponent* component = &world->m_Components.Get((uint32_t)*params->m_UserData);
        uint64_t id = params->m_PropertyId;
        // Changes this component's override only: other components with the same resource keep
        // their sound data. Instances already made are left alone, and the new data is used from
        // the next play on.
        if (id == PROP_SOUND)
            return SetResourceFromPropertyOfTypes(world->m_Context->m_Factory, params->m_Value, SOUND_DATA_TYPES,
                                                  sizeof(SOUND_DATA_TYPES) / sizeof(SOUND_DATA_TYPES[0]),
                                                  (void**)&component->m_SoundOverride);
        SoundValue which;
        if (id == PROP_GAIN)
            which = SOUND_VALUE_GAIN;
        else if (id == PROP_PAN)
            which = SOUND_VALUE_PAN;
        else if (id == PROP_SPEED)
            which = SOUND_VALUE_SPEED;
        else
            return PROPERTY_RESULT_NOT_FOUND;
        // Checked before the number is read, and before anything is stored, so a value of the
        // wrong type changes nothing.
        if (params->m_Value.m_Type != PROPERTY_TYPE_NUMBER)
            return PROPERTY_RESULT_TYPE_MISMATCH;
        if (!SetSoundValue(world, component, params->m_Instance, which, (float)params->m_Value.m_Number))
            return PROPERTY_RESULT_UNSUPPORTED_VALUE;
        return PROPERTY_RESULT_OK;
    }

    // ------------------------------------------------------------------ registration

    void SetupSoundComponentType(ComponentType* type, SoundContext* context)
    {
        // The type keeps the context from here on: each new world copies the pointer, and
        // CompSoundDestroyType deletes it.
        type->SetContext(context);
        // Needed because CompSoundCreate stores the pool index there and the other component
        // callbacks read it back.
        type->SetStoresComponentUserData(true);
        type->SetRequiresWorldTransforms(true);
        type->SetUpdateOrder(SOUND_UPDATE_ORDER);
        type->SetNewWorldFunction(CompSoundNewWorld);
        type->SetDeleteWorldFunction(CompSoundDeleteWorld);
        type->SetCreateFunction(CompSoundCreate);
        type->SetDestroyFunction(CompSoundDestroy);
        type->SetAddToUpdateFunction(CompSoundAddToUpdate);
        type->SetGetComponentFunction(CompSoundGetComponent);
        type->SetUpdateFunction(CompSoundUpdate);
        type->SetOnMessageFunction(CompSoundOnMessage);
        type->SetGetPropertyFunction(CompSoundGetProperty);
        type->SetSetPropertyFunction(CompSoundSetProperty);
    }

    // A byte count from the settings; below 0 warns and keeps the default.
    static uint32_t ReadByteSize(qeConfigFile::HConfig config, const char* key, uint32_t fallback)
    {
        // Without a configuration the default is used. A setting of -1 warns and gives the
        // default, while 0 passes through as it is.
        int32_t value = config ? qeConfigFile::GetInt(config, key, (int32_t)fallback) : (int32_t)fallback;
        if (value < 0)
        {
            qeLogWarning("%s must not be negative, keeping %u", key, fallback);
            return fallback;
        }
        return (uint32_t)value;
    }

    static Result CompSoundCreateType(const ComponentTypeCreateContext* create_context, ComponentType* type)
    {
        qeConfigFile::HConfig config = create_context->m_Config;
        SoundContext* context = new SoundContext();
        context->m_Factory = create_context->m_Factory;
        context->m_MaxComponentCount = GetComponentMaxCount(config, MAX_COMPONENT_COUNT_KEY, DEFAULT_SOUND_MAX_COMPONENT_COUNT);
        context->m_MaxPlayingSounds = GetComponentMaxCount(config, MAX_SOUND_INSTANCES_KEY, DEFAULT_SOUND_MAX_PLAYING_SOUNDS);
        // These two sizes are set through calls that take no context, so they are not stored with
        // the limits above.
        SetSoundDataChunkSize(ReadByteSize(config, STREAM_CHUNK_SIZE_KEY, SOUND_DEFAULT_CHUNK_SIZE));
        SetSoundDataCacheSize(ReadByteSize(config, STREAM_CACHE_SIZE_KEY, SOUND_DEFAULT_CACHE_SIZE));
        SetupSoundComponentType(type, context);
        return RESULT_OK;
    }

    static Result CompSoundDestroyType(const ComponentTypeCreateContext*, ComponentType* type)
    {
        // The worlds hold this same pointer, and CompSoundDestroy still reads the resource factory
        // through it, so all worlds of the type must be gone by now.
        delete (SoundContext*)type->m_Context;
        type->m_Context = 0;
        return RESULT_OK;
    }

    // Static because the list links the descriptor itself, which must therefore stay in place
    // after RegisterSoundComponentType returns.
    static ComponentTypeDescriptor g_SoundComponentTypeDescriptor;

    void RegisterSoundComponentType()
    {
        // Linking the descriptor twice would make the list a loop.
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        AddComponentTypeDescriptor(&g_SoundComponentTypeDescriptor, "soundc", CompSoundCreateType, CompSoundDestroyType);
    }
}
