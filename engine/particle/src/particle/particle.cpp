// Contexts, prototypes and instances, and the exported C interface.
#include "particle/particle_private.h"

#include <stdlib.h>
#include <string.h>

#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/time.h>

namespace qeParticle
{
    // Owns the run-time objects of the particle system and the operations on them. A context holds
    // a fixed table of instance pointers, and a handle names a slot in it together with the
    // version the instance got at creation, so a handle kept too long is recognised. A prototype
    // is built from a loaded description, which it keeps; instances point at the prototype and set
    // up their emitters from that description. Operations that change emitter states end in
    // CallStateListeners, which works through the context's queue of calls. After ReloadPrototype,
    // each instance using that prototype needs ReloadInstance to match it again.
    static ClockFunction g_Clock = 0;

    // The clock is shared by all contexts. Null goes back to system time, because ReadClock tests
    // the pointer on each call. SetupNewEmitters takes its seeds from here, so a fixed clock makes
    // the time part of the seeds repeatable.
    void SetClock(ClockFunction clock)
    {
        g_Clock = clock;
    }

    uint64_t ReadClock()
    {
        return g_Clock ? g_Clock() : qeTime::GetSystemTimeMicros();
    }

    // Contexts

    HParticleContext CreateContext(uint32_t max_instances, uint32_t max_particles)
    {
        // A handle keeps its slot in 16 bits and the index pool takes a 16-bit capacity, so the
        // count is limited before either is used.
        if (max_instances > MAX_INSTANCES)
        {
            qeLogWarning("The maximum instance count %u is above %u; %u instances are used.", max_instances,
                         MAX_INSTANCES, MAX_INSTANCES);
            max_instances = MAX_INSTANCES;
        }
        Context* context = new Context();
        // The table gets its full size at once and is zeroed below: a null entry is a free slot,
        // which FindInstance and DestroyContext rely on.
        context->m_Instances.SetCapacity(max_instances);
        context->m_Instances.SetSize(max_instances);
        if (max_instances > 0)
            memset(context->m_Instances.Begin(), 0, sizeof(Instance*) * max_instances);
        context->m_IndexPool.SetCapacity((uint16_t)max_instances);
        context->m_MaxParticles = max_particles;
        // Versions begin at 1 because slot 0 with version 0 would give handle 0, which stands for
        // no instance.
        context->m_NextVersion = 1;
        context->m_Stats.m_StructSize = sizeof(Stats);
        return context;
    }

    // Without a release function the data goes to free(), so a listener that leaves m_Release null
    // must hand over memory from malloc.
    static void ReleaseUserData(const StateListener& listener)
    {
        if (listener.m_Release)
            listener.m_Release(listener.m_UserData);
        else
            free(listener.m_UserData);
    }

    // Gives up the listener's user data exactly once: the listener is zeroed at the end, so a
    // second call finds nothing to release.
    static void ReleaseListener(Instance* instance)
    {
        StateListener& listener = instance->m_Listener;
        Context* context = instance->m_Context;
        if (listener.m_UserData)
        {
            // A listener may destroy or reload its own instance from inside its call. Its data is
            // still in use then, so only a flag is set, and CallStateListeners releases the data
            // when the call returns. The context is null for the temporary instance in
            // CreateInstance, which has no running call.
            if (context && context->m_CallingUserData == listener.m_UserData)
                context->m_ReleaseAfterCall = 1;   // its call is running
            else
                ReleaseUserData(listener);
        }
        // Zeroing also cuts off calls still in the queue: their user data no longer matches, and
        // CallStateListeners skips them.
        memset(&listener, 0, sizeof(listener));
    }

    // Delivers the queued state calls in order. Listeners run user code that may start, stop or
    // destroy instances, so nothing read before a call is relied on after it except local copies.
    void CallStateListeners(Context* context)
    {
        // An operation used inside a listener ends up here again. It returns at once, and the
        // outer loop reaches whatever was added to the queue, so calls are not nested and keep
        // their order.
        if (context->m_CallingListeners)
            return;
        context->m_CallingListeners = 1;
        // Calls may queue more calls: indexed, the size read again.
        for (uint32_t i = 0; i < context->m_StateCalls.Size(); ++i)
        {
            // Copied by value, since a listener that adds to the queue can make the array grow and
            // move.
            StateCall call = context->m_StateCalls[i];
            // FindInstance rather than LookupInstance: an instance destroyed after its call was
            // queued is an ordinary case here and should not log an error.
            Instance* instance = FindInstance(context, call.m_Instance);
            // Differing user data means the listener was released after this call was queued, so
            // the call has no receiver any more.
            if (!instance || instance->m_Listener.m_UserData != call.m_UserData || !instance->m_Listener.m_Function)
                continue;
            // The copy outlives the instance: if the listener destroys it, the original is zeroed
            // and deleted, yet the release function and data are still needed below.
            StateListener listener = instance->m_Listener;
            // ReleaseListener compares against this pointer to know that the data is in use, so it
            // is set just for the length of the call.
            context->m_CallingUserData = listener.m_UserData;
            listener.m_Function(call.m_AwakeCount, call.m_EmitterId, call.m_State, listener.m_UserData);
            context->m_CallingUserData = 0;
            if (context->m_ReleaseAfterCall)
            {
                // m_CallingUserData is already null here, so a release function that destroys
                // other instances has their data released directly instead of postponed.
                context->m_ReleaseAfterCall = 0;
                ReleaseUserData(listener);
            }
        }
        // Emptied only after the loop, because the index counts from the start of the queue and
        // entries may be added while it runs.
        context->m_StateCalls.SetSize(0);
        context->m_CallingListeners = 0;
    }

    // Leaves the slot table alone; the caller has to clear the entry that points here.
    static void FreeInstance(Instance* instance)
    {
        ReleaseListener(instance);
        for (Emitter& emitter : instance->m_Emitters)
            ReleaseEmitter(&emitter);
        delete instance;
    }

    // Frees the instances still in the table and the scratch blocks. Prototypes do not belong to
    // the context and need their own DeletePrototype.
    void DestroyContext(HParticleContext context)
    {
        if (!context)
            return;
        uint32_t leftover = 0;
        // Taken by reference so that the entry itself is set to null once its instance is freed.
        for (Instance*& instance : context->m_Instances)
        {
            if (!instance)
                continue;
            FreeInstance(instance);
            instance = 0;
            ++leftover;
        }
        if (leftover > 0)
            qeLogWarning("Destroyed %d instances (this might indicate leakage).", (int)leftover);
        for (void* block : context->m_ScratchBlocks)
            free(block);
        delete context;
    }

    uint32_t GetContextMaxParticleCount(HParticleContext context)
    {
        return context->m_MaxParticles;
    }

    // Only stores the new limit; particles already alive are not removed here.
    void SetContextMaxParticleCount(HParticleContext context, uint32_t max_particles)
    {
        context->m_MaxParticles = max_particles;
    }

    // The caller fills in m_StructSize before the call. The assert stops a caller whose Stats has
    // another size before anything is written to it. GetInstanceStats follows the same rule.
    void GetStats(HParticleContext context, Stats* stats)
    {
        QE_ASSERT(stats->m_StructSize == sizeof(Stats));
        stats->m_Particles = context->m_Stats.m_Particles;
        // The limit comes from the context itself, so a change through SetContextMaxParticleCount
        // shows at once.
        stats->m_MaxParticles = context->m_MaxParticles;
    }

    // Prototypes

    static void ReleaseEmitterPrototypes(Prototype* prototype)
    {
        // The modifier arrays go first, while the emitter array that holds them still exists.
        // Material and tile source pointers are dropped without being freed, as they belong to
        // whoever set them.
        for (EmitterPrototype& emitter : prototype->m_Emitters)
            emitter.m_Modifiers.SetCapacity(0);
        prototype->m_Emitters.SetCapacity(0);
    }

    // TabulateCurve sees only the points, so the spread is copied separately. Particle properties
    // have their curves tabulated directly and keep the zero spread of the cleared prototype.
    static void TabulateProperty(const qeParticleYDF::Property& property, Curve* curve)
    {
        TabulateCurve(property.m_Points.m_Elements, property.m_Points.m_Count, curve);
        curve->m_Spread = property.m_Spread;
    }

    // Expects a zeroed emitter: only the keys present in the description are written, and the
    // curves of the others stay zero. The description is changed too, since ADD_ALPHA is replaced
    // by ADD in place, so later readers of either one see the same blend mode.
    static void BuildEmitterPrototype(qeParticleYDF::Emitter& desc, EmitterPrototype* emitter)
    {
        if (desc.m_BlendMode == qeParticleYDF::BLEND_MODE_ADD_ALPHA)
            desc.m_BlendMode = qeParticleYDF::BLEND_MODE_ADD;
        emitter->m_AnimationId = qeHashString64(desc.m_Animation);
        emitter->m_BlendMode = (uint32_t)desc.m_BlendMode;
        emitter->m_IdHash = qeHashString64(desc.m_Id);

        for (uint32_t i = 0; i < desc.m_Properties.m_Count; ++i)
        {
            const qeParticleYDF::Property& property = desc.m_Properties[i];
            // The cast to unsigned lets one comparison catch both ends: a key of -1 becomes
            // 4294967295 and is skipped like one that is too large.
            uint32_t key = (uint32_t)property.m_Key;
            if (key >= EMITTER_KEY_COUNT)
            {
                qeLogWarning("The key %d is not a valid emitter key.", (int)property.m_Key);
                continue;
            }
            TabulateProperty(property, &emitter->m_Curves[key]);
        }

        // The longest life a particle can be given, read from the pieces'
        // ends so that no spawn outlives it.
        float max_life = 0.0f;
        // Each sample is a straight piece that starts at m_Value and ends at m_Value + m_Slope, so
        // the larger end is its peak. A piece with value 2 and slope 0.5 counts as 2.5, one with
        // slope -0.5 as 2. With no life time property the curve is zero and so is the result.
        const Curve& life = emitter->m_Curves[qeParticleYDF::EMITTER_KEY_PARTICLE_LIFE_TIME];
        for (const CurveSample& sample : life.m_Samples)
        {
            float value = sample.m_Slope >= 0.0f ? sample.m_Value + sample.m_Slope : sample.m_Value;
            if (value > max_life)
                max_life = value;
        }
        // StartInstance limits its prewarming with this value, and ReloadInstance uses it to
        // choose how many cycles to replay.
        emitter->m_MaxParticleLifeTime = max_life;

        for (uint32_t i = 0; i < desc.m_ParticleProperties.m_Count; ++i)
        {
            const qeParticleYDF::ParticleProperty& property = desc.m_ParticleProperties[i];
            uint32_t key = (uint32_t)property.m_Key;
            if (key >= PARTICLE_KEY_COUNT)
            {
                qeLogWarning("The key %d is not a valid particle key.", (int)property.m_Key);
                continue;
            }
            TabulateCurve(property.m_Points.m_Elements, property.m_Points.m_Count, &emitter->m_ParticleCurves[key]);
        }

        uint32_t modifier_count = desc.m_Modifiers.m_Count;
        // Sized to the description and zeroed below, so modifier keys that are not listed keep
        // empty curves.
        emitter->m_Modifiers.SetCapacity(modifier_count);
        emitter->m_Modifiers.SetSize(modifier_count);
        if (modifier_count > 0)
            memset(emitter->m_Modifiers.Begin(), 0, sizeof(ModifierPrototype) * modifier_count);
        for (uint32_t m = 0; m < modifier_count; ++m)
        {
            const qeParticleYDF::Modifier& modifier = desc.m_Modifiers[m];
            for (uint32_t i = 0; i < modifier.m_Properties.m_Count; ++i)
            {
                const qeParticleYDF::Property& property = modifier.m_Properties[i];
                uint32_t key = (uint32_t)property.m_Key;
                // A bad key drops just that property; the modifier keeps its place, so indices
                // still agree with the description.
                if (key >= MODIFIER_KEY_COUNT)
                {
                    qeLogWarning("The key %d is not a valid modifier key.", (int)property.m_Key);
                    continue;
                }
                TabulateProperty(property, &emitter->m_Modifiers[m].m_Curves[key]);
            }
        }
    }

    // Takes over the description and frees the one held before, so the same message must not be
    // passed in again. Fills the prototype from scratch, which also loses the materials and tile
    // sources set earlier: after a reload they have to be set again.
    static void BuildPrototype(Prototype* prototype, qeParticleYDF::ParticleFx* description)
    {
        if (prototype->m_Description)
            qeYDF::FreeMessage(prototype->m_Description);
        prototype->m_Description = description;
        // Counted up on each rebuild, as it is when a material or tile source changes, so a
        // remembered version shows that the prototype is different now.
        ++prototype->m_Version;
        ReleaseEmitterPrototypes(prototype);

        uint32_t count = description->m_Emitters.m_Count;
        // The array is zeroed below before the emitters are built, because BuildEmitterPrototype
        // writes only what the description lists.
        prototype->m_Emitters.SetCapacity(count);
        prototype->m_Emitters.SetSize(count);
        if (count > 0)
            memset((void*)prototype->m_Emitters.Begin(), 0, sizeof(EmitterPrototype) * count);
        for (uint32_t i = 0; i < count; ++i)
            BuildEmitterPrototype(description->m_Emitters[i], &prototype->m_Emitters[i]);
    }

    // The caller owns the message returned; null means the buffer could not be read as a
    // ParticleFx.
    static qeParticleYDF::ParticleFx* LoadDescription(const void* buffer, uint32_t size)
    {
        qeParticleYDF::ParticleFx* description = 0;
        if (qeYDF::LoadMessage(buffer, size, &description) != qeYDF::RESULT_OK)
            return 0;
        return description;
    }

    HPrototype NewPrototype(const void* buffer, uint32_t size)
    {
        qeParticleYDF::ParticleFx* description = LoadDescription(buffer, size);
        if (!description)
        {
            qeLogError("Failed to load particle data");
            return 0;
        }
        return NewPrototypeFromYDF(description);
    }

    // Ownership of the message passes to the prototype, which frees it on the next reload or in
    // DeletePrototype. The caller must not free it or go on using it.
    HPrototype NewPrototypeFromYDF(qeParticleYDF::ParticleFx* message)
    {
        Prototype* prototype = new Prototype();
        // BuildPrototype frees any description it finds, so the pointer has to be null before the
        // first build.
        prototype->m_Description = 0;
        BuildPrototype(prototype, message);
        return prototype;
    }

    // The buffer is parsed before the prototype is touched, so false means that the old content is
    // still whole and usable. On success, existing instances keep their old emitters until
    // ReloadInstance is called for them.
    bool ReloadPrototype(HPrototype prototype, const void* buffer, uint32_t size)
    {
        qeParticleYDF::ParticleFx* description = LoadDescription(buffer, size);
        if (!description)
            return false;
        BuildPrototype(prototype, description);
        return true;
    }

    // Instances keep a plain pointer to their prototype and are not told about this, so they must
    // not be started or reloaded afterwards.
    void DeletePrototype(HPrototype prototype)
    {
        if (!prototype)
            return;
        ReleaseEmitterPrototypes(prototype);
        if (prototype->m_Description)
            qeYDF::FreeMessage(prototype->m_Description);
        delete prototype;
    }

    uint32_t GetEmitterCount(HPrototype prototype)
    {
        return prototype->m_Emitters.Size();
    }

    // The string belongs to the description, so the pointer is good only until the prototype is
    // reloaded or deleted. The same holds for GetTileSourcePath.
    const char* GetMaterialPath(HPrototype prototype, uint32_t emitter)
    {
        QE_ASSERT(emitter < prototype->m_Emitters.Size());
        return prototype->m_Description->m_Emitters[emitter].m_Material;
    }

    const char* GetTileSourcePath(HPrototype prototype, uint32_t emitter)
    {
        QE_ASSERT(emitter < prototype->m_Emitters.Size());
        return prototype->m_Description->m_Emitters[emitter].m_TileSource;
    }

    void* GetMaterial(HPrototype prototype, uint32_t emitter)
    {
        return prototype->m_Emitters[emitter].m_Material;
    }

    // Stores the pointer as given. The caller keeps ownership and sets it anew after a reload.
    void SetMaterial(HPrototype prototype, uint32_t emitter, void* material)
    {
        prototype->m_Emitters[emitter].m_Material = material;
        ++prototype->m_Version;
    }

    void* GetTileSource(HPrototype prototype, uint32_t emitter)
    {
        return prototype->m_Emitters[emitter].m_TileSource;
    }

    void SetTileSource(HPrototype prototype, uint32_t emitter, void* tile_source)
    {
        prototype->m_Emitters[emitter].m_TileSource = tile_source;
        ++prototype->m_Version;
    }

    // Compares with the hash of the emitter's id, the same hash that Particle_Hash gives. If two
    // emitters share an id the first one is returned; if none matches the result is 0xFFFFFFFF,
    // which must not be used as an index.
    uint32_t FindEmitterIndex(HPrototype prototype, uint64_t emitter_id)
    {
        for (uint32_t i = 0; i < prototype->m_Emitters.Size(); ++i)
        {
            if (prototype->m_Emitters[i].m_IdHash == emitter_id)
                return i;
        }
        return 0xFFFFFFFFu;
    }

    uint64_t GetEmitterAnimationId(HPrototype prototype, uint32_t emitter)
    {
        return prototype->m_Emitters[emitter].m_AnimationId;
    }

    // Instances

    Instance* FindInstance(HParticleContext context, HInstance handle)
    {
        if (handle == 0 || !context)
            return 0;
        // The low 16 bits are the slot, the high 16 the version. Handle 0x00030005 means slot 5,
        // version 3; once that slot is reused by an instance with version 4, the old handle gives
        // null instead of the newcomer.
        uint32_t slot = handle & 0xFFFFu;
        Instance* found = slot < context->m_Instances.Size() ? context->m_Instances[slot] : 0;
        return found && found->m_Version == (uint16_t)(handle >> 16) ? found : 0;
    }

    // FindInstance for the public operations: it logs when a handle is stale. Handle 0 gives null
    // without a message, since it simply names no instance.
    Instance* LookupInstance(HParticleContext context, HInstance instance)
    {
        if (instance == 0 || !context)
            return 0;
        Instance* found = FindInstance(context, instance);
        if (!found)
            qeLogError("Stale instance handle");
        return found;
    }

    // An instance may have no prototype; counting that as zero emitters keeps the loops from
    // reading a missing description.
    static uint32_t EmitterDescriptionCount(const Prototype* prototype)
    {
        return prototype && prototype->m_Description ? prototype->m_Description->m_Emitters.m_Count : 0;
    }

    // Emitters [first, count) of a fresh or grown instance: zeroed and set up
    // with seeds from the wall clock and the context's counter, so that two
    // instances made in the same microsecond still differ.
    static void SetupNewEmitters(HParticleContext context, Instance* instance, uint32_t first, uint32_t count)
    {
        // Only the low 32 bits of the clock are kept, which is enough for a seed.
        uint32_t base = (uint32_t)ReadClock();
        for (uint32_t i = first; i < count; ++i)
        {
            Emitter* emitter = &instance->m_Emitters[i];
            // Overwrites the emitter without releasing anything, so the range passed in must hold
            // only emitters that own no memory yet.
            memset((void*)emitter, 0, sizeof(*emitter));
            // Both the counter and the index advance: with a base of 1000 and a counter at 7, two
            // emitters get 1000+7+0 = 1007 and 1000+8+1 = 1009. Unsigned overflow just wraps.
            uint32_t seed = base + context->m_SeedCounter + i;
            ++context->m_SeedCounter;
            SetupEmitter(emitter, instance->m_Prototype->m_Description->m_Emitters[i], seed);
            emitter->m_Seed = seed;
            // Set after SetupEmitter so that the hashes count as out of date; CreateInstance and
            // ReloadInstance go on to ComputeRenderHashes.
            emitter->m_Flags |= EMITTER_FLAG_RENDER_HASH_DIRTY;
        }
    }

    // Takes over the listener's user data whether or not it succeeds, so the caller never frees it
    // after the call. A listener without user data is ignored, even if it has a function. Returns
    // 0 when all slots are taken.
    HInstance CreateInstance(HParticleContext context, HPrototype prototype, const StateListener* listener)
    {
        if (context->m_IndexPool.Remaining() == 0)
        {
            qeLogError("Instance could not be created since the buffer is full (%d). Tweak \"%s\" in the config file.",
                       (int)context->m_IndexPool.Capacity(), "particle_fx.max_count");
            if (listener && listener->m_UserData)
            {
                // Releases the user data through the usual path even though no instance exists.
                // The zeroed context pointer makes ReleaseListener act at once.
                Instance dropped;
                memset((void*)&dropped, 0, sizeof(dropped));
                dropped.m_Listener = *listener;
                ReleaseListener(&dropped);
            }
            return 0;
        }
        Instance* instance = new Instance();
        memset((void*)instance, 0, sizeof(*instance));
        // Zero is the wrong default for these two: a scale of 0 would shrink the effect to
        // nothing, and an all-zero quaternion is not a rotation.
        instance->m_Scale = 1.0f;
        instance->m_Rotation = qeVMath::Quat(0.0f, 0.0f, 0.0f, 1.0f);
        uint16_t slot = context->m_IndexPool.Pop();
        instance->m_Version = context->m_NextVersion;
        // Versions run from 1 to 65535 and then start at 1 again: 65535 + 1 becomes 0 in 16 bits,
        // and the test below skips 0 so that no handle can be 0.
        context->m_NextVersion = (uint16_t)(context->m_NextVersion + 1);
        if (context->m_NextVersion == 0)
            context->m_NextVersion = 1;
        context->m_Instances[slot] = instance;
        instance->m_Context = context;
        instance->m_Slot = slot;
        instance->m_Prototype = prototype;
        if (listener && listener->m_UserData)
            instance->m_Listener = *listener;

        uint32_t count = EmitterDescriptionCount(prototype);
        instance->m_Emitters.SetCapacity(count);
        instance->m_Emitters.SetSize(count);
        SetupNewEmitters(context, instance, 0, count);
        // Needs the slot and version set above.
        HInstance handle = HandleOf(instance);
        // Fills in the render state with a zero time step, then the hashes from it, so an instance
        // has both before its first update.
        for (uint32_t i = 0; i < count; ++i)
        {
            Emitter* emitter = &instance->m_Emitters[i];
            RefreshRenderState(handle, i, instance, emitter, prototype->m_Description->m_Emitters[i], 0.0f);
            ComputeRenderHashes(emitter);
        }
        return handle;
    }

    void DestroyInstance(HParticleContext context, HInstance handle)
    {
        Instance* instance = LookupInstance(context, handle);
        if (!instance)
            return;
        uint16_t slot = (uint16_t)(handle & 0xFFFFu);
        // The slot is given back and cleared before the instance is freed. The listener's release
        // function may run inside FreeInstance, and by then the handle already counts as stale and
        // the slot can be taken again.
        context->m_IndexPool.Push(slot);
        context->m_Instances[slot] = 0;
        FreeInstance(instance);
    }

    // Whether some emitter of the instance still starts or spawns and is
    // not told to end. A stop (or the natural end of every emitter) leaves
    // each in POSTSPAWN until its particles die, then asleep, and nothing
    // brings it back but a start; EndLoops lets a loop finish its cycle.
    static bool IsPlaying(const Instance* instance)
    {
        for (const Emitter& emitter : instance->m_Emitters)
        {
            bool awake = emitter.m_State == EMITTER_STATE_PRESPAWN || emitter.m_State == EMITTER_STATE_SPAWNING;
            if (awake && !(emitter.m_Flags & EMITTER_FLAG_RETIRING))
                return true;
        }
        return false;
    }

    // Fits the instance to its prototype after a reload. Without replay, the emitters that remain
    // keep their particles and timers; with it, they are cleared and run forward to a matching
    // play time.
    void ReloadInstance(HParticleContext context, HInstance handle, bool replay)
    {
        Instance* instance = LookupInstance(context, handle);
        if (!instance)
            return;
        // A replay clears every emitter and prewarms it, which would wake the
        // emitters of a stopped or ending instance and play it again for
        // ever; such an instance takes the new description and goes on
        // ending, its states, timers and particles kept.
        if (!IsPlaying(instance))
            replay = false;
        // The listener is not carried over: its data is released and later state changes of this
        // instance are reported to nobody. The count of awake emitters restarts at zero with it,
        // even if some are awake, which is why ResetInstance tests it before subtracting.
        ReleaseListener(instance);
        instance->m_AwakeCount = 0;

        uint32_t old_count = instance->m_Emitters.Size();
        uint32_t new_count = EmitterDescriptionCount(instance->m_Prototype);
        if (new_count != old_count)
        {
            // Going from 3 emitters to 1 releases numbers 1 and 2 here, while they are still
            // inside the array.
            for (uint32_t i = new_count; i < old_count; ++i)
                ReleaseEmitter(&instance->m_Emitters[i]);
            instance->m_Emitters.SetCapacity(new_count);
            instance->m_Emitters.SetSize(new_count);
            if (new_count > old_count)
                SetupNewEmitters(context, instance, old_count, new_count);
        }
        // Going from 3 emitters to 5 sets up 0 to 2 again here; 3 and 4 were already made by
        // SetupNewEmitters.
        uint32_t kept = old_count < new_count ? old_count : new_count;
        for (uint32_t i = 0; i < kept; ++i)
        {
            Emitter* emitter = &instance->m_Emitters[i];
            // The base seed is passed back in, so an emitter keeps its random character across a
            // reload.
            SetupEmitter(emitter, instance->m_Prototype->m_Description->m_Emitters[i], emitter->m_BaseSeed);
        }

        if (replay)
        {
            // One play time serves the whole instance, so the longest time needed by any emitter
            // is used for all of them.
            float play_time = 0.0f;
            for (uint32_t i = 0; i < new_count; ++i)
            {
                const Emitter& emitter = instance->m_Emitters[i];
                float t = instance->m_PlayTime;
                float duration = emitter.m_Duration;
                float delay = emitter.m_StartDelay;
                float life = instance->m_Prototype->m_Emitters[i].m_MaxParticleLifeTime;
                // Replays the last cycles that can still have live particles.
                // A cycle of no length has none to replay: its play time stays.
                if (duration > 0.0f && t > duration + life + delay)
                {
                    // Shortens the replay but keeps the place within the cycle. With t 11.5, delay
                    // 0.5, duration 2 and life 3, cycles is 5.5 and fraction 0.5, so t becomes
                    // (0.5 + 1 + 1) * 2 + 0.5 = 5.5: again halfway through a cycle, with enough
                    // full cycles before it to cover a life of 3.
                    float cycles = (t - delay) / duration;
                    float fraction = cycles - truncf(cycles);
                    t = (fraction + floorf(life / duration) + 1.0f) * duration + delay;
                }
                if (t > play_time)
                    play_time = t;
            }
            instance->m_PlayTime = play_time;
            for (uint32_t i = 0; i < new_count; ++i)
            {
                // Cleared first, or the prewarmed particles would be added to those left from the
                // old description.
                ClearEmitter(&instance->m_Emitters[i]);
                PrewarmEmitter(instance, i, play_time);
            }
        }
        for (Emitter& emitter : instance->m_Emitters)
            ComputeRenderHashes(&emitter);
        // This instance has no listener now, so its own queued calls are skipped, while those of
        // other instances are delivered.
        CallStateListeners(context);
    }

    // Wakes every described emitter, either directly or by running it forward to its start offset.
    void StartInstance(HParticleContext context, HInstance handle)
    {
        Instance* instance = LookupInstance(context, handle);
        if (!instance)
            return;
        uint32_t count = DescribedEmitterCount(instance);
        for (uint32_t i = 0; i < count; ++i)
        {
            float offset = instance->m_Prototype->m_Description->m_Emitters[i].m_StartOffset;
            // Written as a negation so that a NaN offset also takes the plain start; a comparison
            // with < would send it to PrewarmEmitter.
            if (!(offset >= 0.0001f))
            {
                Emitter* emitter = &instance->m_Emitters[i];
                SetEmitterState(instance, emitter, EMITTER_STATE_PRESPAWN);
                // Undoes an earlier EndLoops, which would otherwise still end the loops of the
                // restarted effect.
                emitter->m_Flags &= (uint16_t)~EMITTER_FLAG_RETIRING;
                continue;
            }
            float life = instance->m_Prototype->m_Emitters[i].m_MaxParticleLifeTime;
            // Running further than the longest life is wasted work, as those early particles would
            // be dead by now: an offset of 10 with a life of 2 prewarms by 2.
            PrewarmEmitter(instance, i, offset < life ? offset : life);
        }
        // Kept last, since a listener may destroy this very instance and leave the pointer
        // dangling.
        CallStateListeners(context);
    }

    void StopInstance(HParticleContext context, HInstance handle, bool clear_particles)
    {
        Instance* instance = LookupInstance(context, handle);
        if (!instance)
            return;
        for (Emitter& emitter : instance->m_Emitters)
        {
            // A sleeping emitter is left alone, because moving it to POSTSPAWN would count as
            // waking it.
            if (emitter.m_State != EMITTER_STATE_SLEEPING)
                SetEmitterState(instance, &emitter, EMITTER_STATE_POSTSPAWN);
            emitter.m_Flags &= (uint16_t)~EMITTER_FLAG_RETIRING;
            // Drops the particles but not the state: an emitter that was awake stays in POSTSPAWN,
            // so IsSleeping does not turn true within this call.
            if (clear_particles)
                emitter.m_Particles.SetSize(0);
        }
        CallStateListeners(context);
    }

    // Only marks the emitters. No state changes here, so there is nothing to deliver to listeners;
    // StartInstance and StopInstance take the mark away again.
    void EndLoops(HParticleContext context, HInstance handle)
    {
        Instance* instance = LookupInstance(context, handle);
        if (!instance)
            return;
        for (Emitter& emitter : instance->m_Emitters)
            emitter.m_Flags |= EMITTER_FLAG_RETIRING;
    }

    // Returns the instance to time zero with cleared emitters. Position, rotation, scale and the
    // listener stay, and the listener is not called.
    void ResetInstance(HParticleContext context, HInstance handle)
    {
        Instance* instance = LookupInstance(context, handle);
        if (!instance)
            return;
        instance->m_PlayTime = 0.0f;
        for (Emitter& emitter : instance->m_Emitters)
        {
            // Cleared emitters sleep without a call; the count keeps up.
            if (emitter.m_State != EMITTER_STATE_SLEEPING && instance->m_AwakeCount > 0)
                --instance->m_AwakeCount;
            ClearEmitter(&emitter);
        }
    }

    void SetPosition(HParticleContext context, HInstance handle, const qeVMath::Vector3& position)
    {
        if (Instance* instance = LookupInstance(context, handle))
            instance->m_Position = position;
    }

    void SetRotation(HParticleContext context, HInstance handle, const qeVMath::Quat& rotation)
    {
        if (Instance* instance = LookupInstance(context, handle))
            instance->m_Rotation = rotation;
    }

    void SetScale(HParticleContext context, HInstance handle, float scale)
    {
        if (Instance* instance = LookupInstance(context, handle))
            instance->m_Scale = scale;
    }

    qeVMath::Vector3 GetPosition(HParticleContext context, HInstance handle)
    {
        Instance* instance = LookupInstance(context, handle);
        return instance ? instance->m_Position : qeVMath::Vector3();
    }

    // An instance without emitters counts as asleep, since the loop finds none awake.
    static bool IsAsleep(const Instance* instance)
    {
        for (const Emitter& emitter : instance->m_Emitters)
        {
            if (emitter.m_State != EMITTER_STATE_SLEEPING)
                return false;
        }
        return true;
    }

    // A handle that names no instance counts as asleep, so code waiting for an effect to finish
    // also stops waiting when the instance has been destroyed.
    bool IsSleeping(HParticleContext context, HInstance handle)
    {
        Instance* instance = LookupInstance(context, handle);
        return !instance || IsAsleep(instance);
    }

    // The pointer is only kept and handed back; destroying the instance does not free what it
    // points to.
    void SetInstanceOwnerData(HParticleContext context, HInstance handle, void* data)
    {
        if (Instance* instance = LookupInstance(context, handle))
            instance->m_OwnerData = data;
    }

    void* GetInstanceOwnerData(HParticleContext context, HInstance handle)
    {
        Instance* instance = LookupInstance(context, handle);
        return instance ? instance->m_OwnerData : 0;
    }

    // Counts the instance's own emitters. Between ReloadPrototype and ReloadInstance this can
    // differ from GetEmitterCount, which asks the prototype.
    uint32_t CountInstanceEmitters(HParticleContext context, HInstance handle)
    {
        Instance* instance = LookupInstance(context, handle);
        return instance ? instance->m_Emitters.Size() : 0;
    }

    void GetInstanceStats(HParticleContext context, HInstance handle, InstanceStats* stats)
    {
        QE_ASSERT(stats->m_StructSize == sizeof(InstanceStats));
        // With a stale handle m_Time is left as the caller had it.
        if (Instance* instance = LookupInstance(context, handle))
            stats->m_Time = instance->m_PlayTime;
    }

    uint32_t GetParticleCount(HParticleContext context, HInstance handle, uint32_t emitter)
    {
        Instance* instance = LookupInstance(context, handle);
        // An index out of range gives 0 rather than an assert, and so does an instance whose
        // emitters all sleep.
        if (!instance || emitter >= instance->m_Emitters.Size() || IsAsleep(instance))
            return 0;
        return instance->m_Emitters[emitter].m_Particles.Size();
    }
}

// The exported C interface: one line per operation, each forwarding as it stands.
extern "C"
{
    using namespace qeParticle;

    HParticleContext Particle_CreateContext(uint32_t max_instances, uint32_t max_particles) { return CreateContext(max_instances, max_particles); }
    void Particle_DestroyContext(HParticleContext context) { DestroyContext(context); }
    uint32_t Particle_GetContextMaxParticleCount(HParticleContext context) { return GetContextMaxParticleCount(context); }
    void Particle_SetContextMaxParticleCount(HParticleContext context, uint32_t max_particles) { SetContextMaxParticleCount(context, max_particles); }
    HPrototype Particle_NewPrototype(const void* buffer, uint32_t size) { return NewPrototype(buffer, size); }
    HPrototype Particle_NewPrototypeFromYDF(qeParticleYDF::ParticleFx* message) { return NewPrototypeFromYDF(message); }
    bool Particle_ReloadPrototype(HPrototype prototype, const void* buffer, uint32_t size) { return ReloadPrototype(prototype, buffer, size); }
    void Particle_DeletePrototype(HPrototype prototype) { DeletePrototype(prototype); }
    uint32_t Particle_GetEmitterCount(HPrototype prototype) { return GetEmitterCount(prototype); }
    const char* Particle_GetMaterialPath(HPrototype prototype, uint32_t emitter) { return GetMaterialPath(prototype, emitter); }
    const char* Particle_GetTileSourcePath(HPrototype prototype, uint32_t emitter) { return GetTileSourcePath(prototype, emitter); }
    void* Particle_GetMaterial(HPrototype prototype, uint32_t emitter) { return GetMaterial(prototype, emitter); }
    void Particle_SetMaterial(HPrototype prototype, uint32_t emitter, void* material) { SetMaterial(prototype, emitter, material); }
    void* Particle_GetTileSource(HPrototype prototype, uint32_t emitter) { return GetTileSource(prototype, emitter); }
    void Particle_SetTileSource(HPrototype prototype, uint32_t emitter, void* tile_source) { SetTileSource(prototype, emitter, tile_source); }
    HInstance Particle_CreateInstance(HParticleContext context, HPrototype prototype, const StateListener* listener) { return CreateInstance(context, prototype, listener); }
    void Particle_DestroyInstance(HParticleContext context, HInstance instance) { DestroyInstance(context, instance); }
    void Particle_ReloadInstance(HParticleContext context, HInstance instance, bool replay) { ReloadInstance(context, instance, replay); }
    void Particle_StartInstance(HParticleContext context, HInstance instance) { StartInstance(context, instance); }
    void Particle_StopInstance(HParticleContext context, HInstance instance, bool clear_particles) { StopInstance(context, instance, clear_particles); }
    void Particle_ResetInstance(HParticleContext context, HInstance instance) { ResetInstance(context, instance); }
    // C has no references, so vectors and rotations come in as pointers. They are dereferenced
    // without a test and must not be null; the same goes for tint and value further down.
    void Particle_SetPosition(HParticleContext context, HInstance instance, const qeVMath::Vector3* position) { SetPosition(context, instance, *position); }
    void Particle_SetRotation(HParticleContext context, HInstance instance, const qeVMath::Quat* rotation) { SetRotation(context, instance, *rotation); }
    void Particle_SetScale(HParticleContext context, HInstance instance, float scale) { SetScale(context, instance, scale); }
    bool Particle_IsSleeping(HParticleContext context, HInstance instance) { return IsSleeping(context, instance); }
    void Particle_Update(HParticleContext context, float dt, FetchFunction fetch) { Update(context, dt, fetch); }
    void Particle_GetStats(HParticleContext context, Stats* stats) { GetStats(context, stats); }
    void Particle_GetInstanceStats(HParticleContext context, HInstance instance, InstanceStats* stats) { GetInstanceStats(context, instance, stats); }
    // Uses the same hash as the emitter and animation ids in a prototype, so callers can turn a
    // name into an id that FindEmitterIndex would match.
    uint64_t Particle_Hash(const char* text) { return qeHashString64(text); }
    uint32_t Particle_GetVertexBufferSize(uint32_t max_particles, uint32_t vertex_size) { return GetVertexBufferSize(max_particles, vertex_size); }
    VertexDataResult Particle_GenerateVertexData(HParticleContext context, HInstance instance, uint32_t emitter,
                                                 const void* attribute_infos, const qeVMath::Vector4* tint, void* buffer,
                                                 uint32_t buffer_size, uint32_t* in_out_offset)
    {
        return GenerateVertexData(context, instance, emitter, attribute_infos, *tint, buffer, buffer_size, in_out_offset);
    }
    VertexDataResult Particle_GenerateVertexDataPartial(HParticleContext context, HInstance instance, uint32_t emitter,
                                                        uint32_t first_particle, uint32_t particle_count,
                                                        const void* attribute_infos, const qeVMath::Vector4* tint,
                                                        void* buffer, uint32_t buffer_size, uint32_t* in_out_offset)
    {
        return GenerateVertexDataPartial(context, instance, emitter, first_particle, particle_count, attribute_infos,
                                         *tint, buffer, buffer_size, in_out_offset);
    }
    void Particle_SetRenderConstant(HParticleContext context, HInstance instance, uint64_t emitter_id, uint64_t name_hash, const qeVMath::Vector4* value) { SetRenderConstant(context, instance, emitter_id, name_hash, *value); }
    void Particle_ResetRenderConstant(HParticleContext context, HInstance instance, uint64_t emitter_id, uint64_t name_hash) { ResetRenderConstant(context, instance, emitter_id, name_hash); }
    int Particle_RenderEmitter(HParticleContext context, HInstance instance, uint32_t emitter, void* user_context, EmitterRenderFunction render) { return RenderEmitter(context, instance, emitter, user_context, render); }
    void* Particle_WriteAttributeToScratchBuffer(HParticleContext context, const void* data, uint32_t size) { return WriteAttributeToScratchBuffer(context, data, size); }
    void Particle_ResetAttributeScratchBuffer(HParticleContext context) { ResetAttributeScratchBuffer(context); }
}
