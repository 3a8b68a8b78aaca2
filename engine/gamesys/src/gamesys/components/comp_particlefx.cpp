// The particle-effect component: each "play_particle_fx" starts one more
// particle instance of the component's prototype; instances follow their
// game object, are simulated once per update, and go when all their
// emitters sleep. Instances are kept in one array that grows by 4; removal
// swaps the last record into the gap. Scripts may override each emitter's
// material, texture set and animation; an effect keeps the overrides it
// started with.
#include <qesdk/gamesys/particlefx.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <particle_fx_ydf.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

#include "comp_particlefx_private.h"
#include "comp_private.h"

namespace qeGameSystem
{
    using namespace qeGameObject;

    // The four names are looked up in the project configuration by ReadSetting. MAX_COUNT_KEY also
    // appears in the error logged when a world has no component slot left, which tells the user
    // which setting to raise.
    static const char  MAX_COUNT_KEY[]                 = "particle_fx.max_count";
    static const char  MAX_PARTICLE_COUNT_KEY[]        = "particle_fx.max_particle_count";
    static const char  MAX_PARTICLE_BUFFER_COUNT_KEY[] = "particle_fx.max_particle_buffer_count";
    static const char  MAX_EMITTER_COUNT_KEY[]         = "particle_fx.max_emitter_count";
    static const int16_t PARTICLEFX_UPDATE_ORDER       = 800;
    // Size of the data a play message carries when it brings a state callback: a function pointer
    // at byte 0 and 16 bytes of user data from byte 8, so 8 + 16 = 24. PlayEffect reads these
    // offsets directly, so this number and the offsets there must change together.
    static const uint32_t STATE_PAYLOAD_SIZE           = 24;

    // The one callback that play messages may name, and the function that releases its user data.
    // While g_StateFunction is 0, PlayEffect attaches no listener, whatever the message holds.
    static ParticleFxStateFunction g_StateFunction = 0;
    static ParticleFxStateRelease  g_StateRelease  = 0;

    // Stores the pair for later plays. PlayEffect copies both pointers into the listener it passes
    // on, so a later call here leaves the listeners already handed over as they are.
    void SetParticleFxStateHandler(ParticleFxStateFunction function, ParticleFxStateRelease release)
    {
        g_StateFunction = function;
        g_StateRelease  = release;
    }

    // Reads one limit, using the fallback when there is no configuration. Zero and negative values
    // both become 0, because a plain cast would turn -1 into 4294967295 and the worlds would try
    // to reserve that much.
    static uint32_t ReadSetting(const ComponentTypeCreateContext* create_context, const char* key, int32_t fallback)
    {
        int32_t value = create_context->m_Config ? qeConfigFile::GetInt(create_context->m_Config, key, fallback) : fallback;
        return value > 0 ? (uint32_t)value : 0;
    }

    // Sizes a world from the limits in the type's context. The component array gets its full size
    // here and is not grown afterwards: the user data of components points into it, and
    // ComponentIndex subtracts its start address.
    static Result CompParticleFxNewWorld(const CreateWorldParams* params)
    {
        ParticleFxContext* context = (ParticleFxContext*)params->m_Context;
        // The smaller of the two limits wins: 200 instances in the collection and a max_count of
        // 64 give 64 slots. This bounds components, not playing effects, whose array grows in
        // PlayEffect.
        uint32_t capacity = params->m_MaxComponentInstances < context->m_MaxEffectCount ? params->m_MaxComponentInstances
                                                                                        : context->m_MaxEffectCount;
        ParticleFxWorld* world = new ParticleFxWorld();
        world->m_Context = context;
        // Starting from the current count keeps the first ParticleFxFollowTextureSets from
        // refetching on account of texture sets that were recreated before this world existed.
        world->m_FetchedRecreates = GetTextureSetRecreateCount();
        world->m_Instances.SetCapacity(capacity);
        world->m_Components.SetCapacity(capacity);
        world->m_Components.SetSize(capacity);
        // Zero is the state of an unused slot: not in use, no overrides, not added to update.
        // Destroying a component returns its slot to the same state.
        memset((void*)world->m_Components.Begin(), 0, sizeof(ParticleFxComponent) * capacity);
        world->m_FreeSlots.SetCapacity(capacity);
        // Pushed from high to low because slots are taken from the back. With a capacity of 3 the
        // list holds 2, 1, 0, and the first component gets slot 0.
        for (uint32_t i = capacity; i > 0; --i)
            world->m_FreeSlots.Push(i - 1);
        world->m_ParticleContext = qeParticle::CreateContext(context->m_MaxEffectCount, context->m_MaxParticleCount);
        uint32_t max_emitters = context->m_MaxEmitterCount & 0xFFFF;
        world->m_DrawObjects.SetCapacity(max_emitters);
        world->m_ConstantBuffers.SetCapacity(max_emitters);
        world->m_ConstantBuffers.SetSize(max_emitters);
        for (qeRender::HNamedConstantBuffer& buffer : world->m_ConstantBuffers)
            buffer = 0;
        // Without a render context the buffer stays 0, and both the rewind in the update and the
        // deletion of the world test for that before touching it.
        world->m_VertexBuffer = context->m_RenderContext
                                    ? qeRender::NewBufferedRenderBuffer(context->m_RenderContext, qeRender::RENDER_BUFFER_TYPE_VERTEX_BUFFER)
                                    : 0;
        // Staging covers the smaller of the buffer limit and the simulated limit, since more
        // particles than are simulated cannot be written. With both at the default 1024, the array
        // gets 1024 * 240 = 245,760 elements.
        uint32_t staged = context->m_MaxParticleBufferCount < context->m_MaxParticleCount ? context->m_MaxParticleBufferCount
                                                                                        : context->m_MaxParticleCount;
        world->m_VertexStaging.SetCapacity(staged * 240);
        world->m_VertexStaging.SetSize(staged * 240);
        world->m_QuadIndices = ParticleQuadIndices();
        world->m_VertexTotal = 0;
        world->m_EmitterCount = 0;
        world->m_FilledDispatches = 0;
        world->m_GpuBufferSize = 0;
        world->m_WriteOffset = 0;
        world->m_WarnedForeignListener = 0;
        world->m_WarnedParticleLimit = 0;
        *params->m_World = world;
        return RESULT_OK;
    }

    // Releases every resource of an override array and frees it.
    static void DeleteOverrides(qeResource::HFactory factory, ParticleFxOverrides* overrides)
    {
        if (!overrides)
            return;
        for (ParticleFxEmitterOverride& o : *overrides)
        {
            if (o.m_Material)
                qeResource::Release(factory, o.m_Material);
            if (o.m_TextureSet)
                qeResource::Release(factory, o.m_TextureSet);
        }
        delete overrides;
    }

    // Duplicates an override array with a reference of its own on each material and texture set.
    // DeleteOverrides on one array therefore leaves the other's resources alive, which lets a
    // component change or drop its overrides while an effect keeps playing with the earlier ones.
    static ParticleFxOverrides* CopyOverrides(qeResource::HFactory factory, const ParticleFxOverrides* source)
    {
        ParticleFxOverrides* copy = new ParticleFxOverrides();
        copy->SetCapacity(source->Size());
        for (const ParticleFxEmitterOverride& o : *source)
        {
            if (o.m_Material)
                qeResource::IncRef(factory, o.m_Material);
            if (o.m_TextureSet)
                qeResource::IncRef(factory, o.m_TextureSet);
            copy->Push(o);
        }
        return copy;
    }

    // Ends one effect and frees what it holds. The last record moves into the gap, so a loop going
    // forward must look at the same index again, and the reference taken at the top names another
    // record, or none, once EraseSwap has run.
    static void RemoveInstance(ParticleFxWorld* world, uint32_t index)
    {
        ParticleFxInstance& instance = world->m_Instances[index];
        // Read while the prototype reference is still held, as the release at the end may free it.
        // This undoes the addition made in PlayEffect.
        world->m_EmitterCount -= qeParticle::GetEmitterCount(instance.m_Prototype);
        // The particle instance still points at the override array, and ParticleFxFetchEmitterData
        // would read it through that pointer, so the link is cut before the array is deleted.
        qeParticle::SetInstanceOwnerData(world->m_ParticleContext, instance.m_ParticleInstance, 0);
        DeleteOverrides(world->m_Context->m_Factory, instance.m_Overrides);
        qeParticle::DestroyInstance(world->m_ParticleContext, instance.m_ParticleInstance);
        qeResource::Release(world->m_Context->m_Factory, instance.m_Prototype);
        world->m_Instances.EraseSwap(index);
    }

    // Effects go first because removing one needs the particle context and the resource factory.
    // Taking them from the end means no record has to be moved. The component slots themselves are
    // not walked here.
    static Result CompParticleFxDeleteWorld(const DeleteWorldParams* params)
    {
        ParticleFxWorld* world = (ParticleFxWorld*)params->m_World;
        while (!world->m_Instances.Empty())
            RemoveInstance(world, world->m_Instances.Size() - 1);
        qeParticle::DestroyContext(world->m_ParticleContext);
        for (qeRender::HNamedConstantBuffer buffer : world->m_ConstantBuffers)
            qeRender::DeleteNamedConstantBuffer(buffer);
        if (world->m_VertexBuffer)
            qeRender::DeleteBufferedRenderBuffer(world->m_Context->m_RenderContext, world->m_VertexBuffer);
        DeleteParticleQuadIndices(&world->m_QuadIndices);
        delete world;
        return RESULT_OK;
    }

    // Takes a free slot and fills it from the component's placement in its game object. No effect
    // starts here; that waits for a play message. When the slots are used up, creation fails with
    // an error naming the setting.
    static Result CompParticleFxCreate(const CreateComponentParams* params)
    {
        ParticleFxWorld* world = (ParticleFxWorld*)params->m_World;
        if (world->m_FreeSlots.Empty())
        {
            LogBufferFullError("ParticleFx", MAX_COUNT_KEY, world->m_Components.Size());
            return RESULT_UNKNOWN_ERROR;
        }
        uint32_t slot = world->m_FreeSlots.Back();
        world->m_FreeSlots.Pop();
        ParticleFxComponent& component = world->m_Components[slot];
        // Clears the whole record first, so the fields not set below start at zero: no overrides,
        // and not yet added to update.
        memset((void*)&component, 0, sizeof(component));
        component.m_LocalPosition = qeVMath::Vector3(params->m_Position[0], params->m_Position[1], params->m_Position[2]);
        component.m_LocalRotation = qeVMath::Quat(params->m_Rotation[0], params->m_Rotation[1], params->m_Rotation[2], params->m_Rotation[3]);
        component.m_Prototype = (qeParticle::HPrototype)params->m_Resource;
        component.m_Instance = params->m_Instance;
        component.m_Used = 1;
        *params->m_UserData = (uintptr_t)&component;
        return RESULT_OK;
    }

    // Turns a component pointer into its slot number by pointer subtraction. The pointer must
    // point into this world's m_Components. Effects store the number to find their component
    // again, and the free list takes it back on destruction.
    static uint32_t ComponentIndex(ParticleFxWorld* world, const ParticleFxComponent* component)
    {
        return (uint32_t)(component - world->m_Components.Begin());
    }

    // Detaches the component's effects rather than removing them, then gives the slot back.
    // Effects are matched by object and slot, so a second particle component on the same object
    // keeps its own.
    static Result CompParticleFxDestroy(const DestroyComponentParams* params)
    {
        ParticleFxWorld* world = (ParticleFxWorld*)params->m_World;
        ParticleFxComponent* component = (ParticleFxComponent*)*params->m_UserData;
        uint32_t index = ComponentIndex(world, component);
        for (ParticleFxInstance& instance : world->m_Instances)
        {
            if (instance.m_Instance != params->m_Instance || instance.m_ComponentIndex != index)
                continue;
            // Left in place: looping emitters finish their cycle, then the
            // update removes the instance when it sleeps.
            instance.m_Instance = 0;
            qeParticle::EndLoops(world->m_ParticleContext, instance.m_ParticleInstance);
        }
        // Running effects hold copies made by CopyOverrides, so the component's own array can go
        // at once even while detached effects still play.
        DeleteOverrides(world->m_Context->m_Factory, component->m_Overrides);
        memset((void*)component, 0, sizeof(*component));
        // The slot may be reused while detached effects still carry its number. They are told
        // apart by their m_Instance of 0, which the update tests before it looks up a component.
        world->m_FreeSlots.Push(index);
        return RESULT_OK;
    }

    // Only raises a flag. Effects played before this point exist but stand still; the next update
    // sees the flag and starts them.
    static Result CompParticleFxAddToUpdate(const AddToUpdateParams* params)
    {
        ((ParticleFxComponent*)*params->m_UserData)->m_AddedToUpdate = 1;
        return RESULT_OK;
    }

    static void* CompParticleFxGetComponent(const GetComponentParams* params)
    {
        return (void*)params->m_UserData;
    }

    // Moves an effect to its component's place in the world. The game object and the component
    // must both still exist, so effects whose m_Instance is 0 must not be passed in.
    static void PlaceInstance(ParticleFxWorld* world, const ParticleFxInstance& instance)
    {
        const ParticleFxComponent& component = world->m_Components[instance.m_ComponentIndex];
        qeVMath::Transform object = GetInstanceWorldTransform(instance.m_Instance);
        // The offset is scaled, then rotated, then moved. An offset of (1, 0, 0) on an object with
        // scale 2 and no rotation at (10, 0, 0) ends at (12, 0, 0).
        qeVMath::Vector3 position = object.m_Translation +
                                    qeVMath::RotateVectorByQuat(object.m_Rotation, qeVMath::MulPerElem(component.m_LocalPosition, object.m_Scale));
        qeVMath::Quat rotation = object.m_Rotation * component.m_LocalRotation;
        // The particle system takes a single scale factor, so the smallest axis is used: an object
        // scaled (2, 1, 3) gives its effect scale 1, while the offset above still uses the three
        // axes separately.
        float scale = fminf(object.m_Scale.x, fminf(object.m_Scale.y, object.m_Scale.z));
        qeParticle::SetPosition(world->m_ParticleContext, instance.m_ParticleInstance, position);
        qeParticle::SetRotation(world->m_ParticleContext, instance.m_ParticleInstance, rotation);
        qeParticle::SetScale(world->m_ParticleContext, instance.m_ParticleInstance, scale);
    }

    // Creates one effect from the component's prototype and records it. The record holds its own
    // prototype reference and its own copy of the overrides, so the effect can outlive the
    // component. It starts at once if the component is already being updated, otherwise in a later
    // update.
    static void PlayEffect(ParticleFxWorld* world, const ComponentMessageParams* params, ParticleFxComponent* component)
    {
        const qeMessage::Message* message = params->m_Message;
        qeParticle::StateListener listener = {};
        bool has_listener = false;
        // The listener part is optional, and the size is what tells whether it is there. Data of
        // another size is left unread, and the effect plays without a listener.
        if (message->m_DataSize == STATE_PAYLOAD_SIZE)
        {
            ParticleFxStateFunction function;
            memcpy((void*)&function, message->m_Data, sizeof(function));
            // The pointer from the message is compared with the registered one, not called. A
            // different non-zero pointer is dropped with one warning per world, and the effect
            // still plays.
            if (g_StateFunction && function == g_StateFunction)
            {
                // Message data does not belong to the effect, while the listener is used long
                // after this call, so the 16 bytes are copied to the heap. The particle system
                // takes the block over together with the listener and frees it through m_Release.
                void* user_data = malloc(16);
                memcpy(user_data, message->m_Data + 8, 16);
                listener.m_Function = g_StateFunction;
                listener.m_UserData = user_data;
                listener.m_Release = g_StateRelease;
                has_listener = true;
                // The callback is this effect's alone: a play addressed to
                // every component of the object starts the others without it.
                TakeRequestCallback(message);
                // With the function zeroed, the next component to receive this same message
                // matches neither branch: it gets no listener and logs no warning.
                memset((void*)message->m_Data, 0, sizeof(function));
            }
            else if (function && !world->m_WarnedForeignListener)
            {
                world->m_WarnedForeignListener = 1;
                qeLogWarning("A particle fx state callback that is not the particlefx module's was ignored.");
            }
        }
        if (world->m_Instances.Full())
            world->m_Instances.OffsetCapacity(4);
        ParticleFxInstance instance;
        memset((void*)&instance, 0, sizeof(instance));
        instance.m_Instance = params->m_Instance;
        // The receiver's fragment is kept so that a stop message, which names its target the same
        // way, can find the effects of this component.
        instance.m_ComponentId = message->m_Receiver.m_Fragment;
        instance.m_ComponentIndex = ComponentIndex(world, component);
        qeResource::IncRef(world->m_Context->m_Factory, component->m_Prototype);
        instance.m_Prototype = component->m_Prototype;
        // The particle system owns the listener from here on, also when the
        // instance cannot be made (it releases it then).
        instance.m_ParticleInstance =
            qeParticle::CreateInstance(world->m_ParticleContext, component->m_Prototype, has_listener ? &listener : 0);
        // The flag decides both whether the effect starts at the end of this function and whether
        // the update still has to start it. An effect recorded as not started is also kept from
        // removal, even though it may count as asleep.
        instance.m_Started = component->m_AddedToUpdate;
        if (component->m_Overrides && instance.m_ParticleInstance)
        {
            instance.m_Overrides = CopyOverrides(world->m_Context->m_Factory, component->m_Overrides);
            // The particle system receives a pointer to the separately allocated array, not to the
            // record. It therefore stays valid when m_Instances grows or when a removal moves the
            // record to another index.
            qeParticle::SetInstanceOwnerData(world->m_ParticleContext, instance.m_ParticleInstance, instance.m_Overrides);
        }
        world->m_Instances.Push(instance);
        world->m_EmitterCount += qeParticle::GetEmitterCount(component->m_Prototype);
        // Placed before it starts, so that the first particles are emitted from the object's
        // current position.
        PlaceInstance(world, instance);
        if (instance.m_Started)
            qeParticle::StartInstance(world->m_ParticleContext, instance.m_ParticleInstance);
    }

    // Handles play, stop, set constant and reset constant; other messages pass through with
    // RESULT_OK. Play is recognised by its id alone, since PlayEffect checks the optional data
    // itself. The others go through MessagePayload, where a null result moves on to the next kind.
    static Result CompParticleFxOnMessage(const ComponentMessageParams* params)
    {
        ParticleFxWorld* world = (ParticleFxWorld*)params->m_World;
        ParticleFxComponent* component = (ParticleFxComponent*)*params->m_UserData;
        const qeMessage::Message* message = params->m_Message;
        if (message->m_Id == qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor->m_NameHash)
        {
            PlayEffect(world, params, component);
        }
        else if (const qeGameSystemYDF::StopParticleFx* stop = MessagePayload<qeGameSystemYDF::StopParticleFx>(message))
        {
            // Stops the matching effects of this one component. The records stay in the array; the
            // update removes them once the particle system reports them asleep.
            for (ParticleFxInstance& instance : world->m_Instances)
                if (instance.m_Instance == params->m_Instance && instance.m_ComponentId == message->m_Receiver.m_Fragment)
                    qeParticle::StopInstance(world->m_ParticleContext, instance.m_ParticleInstance, stop->m_ClearParticles);
        }
        else if (const qeGameSystemYDF::SetConstantParticleFx* set = MessagePayload<qeGameSystemYDF::SetConstantParticleFx>(message))
        {
            bool found = false;
            // Matrix fields of messages hold the columns one after another,
            // as every sender writes them (Lua's msg.post among them).
            const float* values = &set->m_Value.m_M00;
            qeVMath::Matrix4 matrix;
            memcpy((void*)&matrix.m_Col[0].x, values, 16 * sizeof(float));
            for (ParticleFxInstance& instance : world->m_Instances)
            {
                // The match is by game object and not by component, unlike for stop. A constant
                // sent to one particle component therefore reaches the playing effects of its
                // siblings too. The emitter id is passed on to the particle system.
                if (instance.m_Instance != params->m_Instance)
                    continue;
                found = true;
                // Both forms share one payload. For a vector the first four floats, which are the
                // first column of the matrix, are the value, and the other twelve are ignored.
                if (set->m_IsMatrix4)
                    qeParticle::SetRenderConstantMatrix(world->m_ParticleContext, instance.m_ParticleInstance, set->m_EmitterId,
                                                        set->m_NameHash, matrix);
                else
                    qeParticle::SetRenderConstant(world->m_ParticleContext, instance.m_ParticleInstance, set->m_EmitterId,
                                                  set->m_NameHash, qeVMath::Vector4(values[0], values[1], values[2], values[3]));
            }
            if (!found)
                qeLogWarning("Particle FX to set constant for could not be found. You need to start playing it before setting constants.");
        }
        else if (const qeGameSystemYDF::ResetConstantParticleFx* reset = MessagePayload<qeGameSystemYDF::ResetConstantParticleFx>(message))
        {
            bool found = false;
            for (ParticleFxInstance& instance : world->m_Instances)
            {
                if (instance.m_Instance != params->m_Instance)
                    continue;
                found = true;
                qeParticle::ResetRenderConstant(world->m_ParticleContext, instance.m_ParticleInstance, reset->m_EmitterId,
                                                reset->m_NameHash);
            }
            if (!found)
                qeLogWarning("Particle FX to reset constant for could not be found.");
        }
        return RESULT_OK;
    }

    // Whether every frame of the animation has what the vertex writer reads
    // for it: corners (and sizes, when the set has them) of frames start to
    // end - 1, and a page for each of them when the set has pages.
    static bool AnimationFitsFrames(const qeGameSystemYDF::TextureSet* set, const qeGameSystemYDF::TextureSetAnimation& a)
    {
        // The end frame is exclusive: start 2 and end 5 use frames 2, 3 and 4, which needs at
        // least 5 frames in the set. An animation without frames, where end equals start, is
        // refused as well.
        uint32_t frames = TextureSetFrameCount(set);
        if (a.m_End <= a.m_Start || a.m_End > frames)
            return false;
        // The count is in bytes, and a frame takes two floats, or 8 bytes. 40 bytes hold sizes for
        // 5 frames, so an end of 5 passes and an end of 6 does not.
        if (set->m_TexDims.m_Count && a.m_End > set->m_TexDims.m_Count / (2 * sizeof(float)))
            return false;
        if (set->m_FrameIndices.m_Count && set->m_PageIndices.m_Count)
        {
            // A page is found in two steps, from frame to frame index and from there to page
            // index. The first array must reach the end frame, and each value read from it must
            // lie inside the second.
            if (a.m_End > set->m_FrameIndices.m_Count)
                return false;
            for (uint32_t f = a.m_Start; f < a.m_End; ++f)
                if (set->m_FrameIndices[f] >= set->m_PageIndices.m_Count)
                    return false;
        }
        return true;
    }

    // Callback through which the particle system asks what an emitter is drawn with. It starts
    // from the prototype's material, tile source and animation and replaces each one the effect
    // overrides. The pointers written out lead into the texture set, so they go stale when the set
    // is recreated; ParticleFxFollowTextureSets fetches again for that reason.
    int ParticleFxFetchEmitterData(const qeParticle::FetchParams* params, qeParticle::FetchOutput* out)
    {
        void* material = params->m_Material;
        TextureSetResource* texture_set = (TextureSetResource*)params->m_TileSource;
        uint64_t animation_id = params->m_AnimationId;
        const ParticleFxOverrides* overrides =
            (const ParticleFxOverrides*)qeParticle::GetInstanceOwnerData(params->m_Context, params->m_Instance);
        // The array reaches only to the highest emitter that was overridden, so later emitters
        // fall outside it and keep the prototype's values. Inside it, a zero field means that this
        // part is not overridden.
        if (overrides && params->m_EmitterIndex < overrides->Size())
        {
            const ParticleFxEmitterOverride& o = (*overrides)[params->m_EmitterIndex];
            if (o.m_Material)
                material = o.m_Material;
            if (o.m_TextureSet)
                texture_set = o.m_TextureSet;
            if (o.m_AnimationId)
                animation_id = o.m_AnimationId;
        }
        out->m_Material = material;
        qeParticle::AnimationData& data = out->m_AnimationData;
        data.m_StructSize = sizeof(data);
        // An emitter without a texture set is valid: the result is 0, with the material set and no
        // frame data filled in.
        if (!texture_set)
            return 0;
        const qeGameSystemYDF::TextureSet* set = texture_set->m_TextureSet;
        const uint32_t* index = texture_set->m_AnimationIds.Get(animation_id);
        // The table maps an animation's hash to its position in m_Animations. An unknown hash and
        // a position beyond the array are reported alike.
        if (!set || !index || *index >= set->m_Animations.m_Count)
            return -1;
        const qeGameSystemYDF::TextureSetAnimation& a = set->m_Animations[*index];
        // Frames the arrays do not hold would be read past their ends.
        if (set->m_TexCoords.m_Count == 0 || !AnimationFitsFrames(set, a))
            return -1000;
        // Both page arrays are handed over or neither, matching AnimationFitsFrames, which checks
        // the page mapping only when both are present.
        bool pages = set->m_FrameIndices.m_Count && set->m_PageIndices.m_Count;
        data.m_Texture = texture_set->m_Texture;
        data.m_TexCoords = (const float*)set->m_TexCoords.m_Data;
        data.m_TexDims = set->m_TexDims.m_Count ? (const float*)set->m_TexDims.m_Data : 0;
        data.m_PageIndices = pages ? set->m_PageIndices.m_Elements : 0;
        data.m_FrameIndices = pages ? set->m_FrameIndices.m_Elements : 0;
        uint32_t playback = (uint32_t)a.m_Playback;
        // Playback values above PLAYBACK_ONCE_PINGPONG, the highest one accepted here, become
        // PLAYBACK_NONE, so the simulation is not given a mode outside that range.
        data.m_Playback = playback <= qeParticle::PLAYBACK_ONCE_PINGPONG ? playback : qeParticle::PLAYBACK_NONE;
        data.m_TileWidth = a.m_Width;
        data.m_TileHeight = a.m_Height;
        data.m_StartTile = a.m_Start;
        data.m_EndTile = a.m_End;
        data.m_FPS = a.m_Fps;
        data.m_HFlip = a.m_FlipHorizontal;
        data.m_VFlip = a.m_FlipVertical;
        return 0;
    }

    // Compares a global count of texture set recreations with the one this world saw last, and
    // refetches when they differ. However many sets were recreated in between, one refetch covers
    // them, and while nothing changes the cost is one comparison.
    void ParticleFxFollowTextureSets(ParticleFxWorld* world)
    {
        uint64_t recreates = GetTextureSetRecreateCount();
        if (recreates == world->m_FetchedRecreates)
            return;
        world->m_FetchedRecreates = recreates;
        qeParticle::RefetchResources(world->m_ParticleContext, world->m_LastDt, ParticleFxFetchEmitterData);
    }

    // Runs one step in a fixed order: place and start effects, renew stale texture data, simulate,
    // remove what sleeps, then prepare the vertex buffer. Placing comes before simulating so that
    // new particles appear where the object is now.
    static Result CompParticleFxUpdate(const UpdateComponentsParams* params, UpdateComponentsResult*)
    {
        ParticleFxWorld* world = (ParticleFxWorld*)params->m_World;
        float dt = params->m_UpdateContext ? params->m_UpdateContext->m_DT : 0.0f;
        world->m_VertexTotal = 0;
        world->m_FilledDispatches = 0;
        for (ParticleFxInstance& instance : world->m_Instances)
        {
            // A detached effect stays at its last place. Its object is gone, and its component
            // slot may be empty or belong to another component by now.
            if (!instance.m_Instance)
                continue;
            PlaceInstance(world, instance);
            if (!instance.m_Started && world->m_Components[instance.m_ComponentIndex].m_AddedToUpdate)
            {
                instance.m_Started = 1;
                qeParticle::StartInstance(world->m_ParticleContext, instance.m_ParticleInstance);
            }
        }
        // The update fetches only for the emitters that are awake.
        ParticleFxFollowTextureSets(world);
        world->m_LastDt = dt;
        qeParticle::Update(world->m_ParticleContext, dt, ParticleFxFetchEmitterData);
        uint32_t j = 0;
        while (j < world->m_Instances.Size())
        {
            ParticleFxInstance& instance = world->m_Instances[j];
            // An effect that is attached but not yet started is kept, as its component may still
            // be waiting to be added to update. A detached one can no longer be started, so
            // sleeping is enough to remove it. The index does not advance after a removal, because
            // the last record has moved into it.
            if ((instance.m_Started || !instance.m_Instance) && qeParticle::IsSleeping(world->m_ParticleContext, instance.m_ParticleInstance))
                RemoveInstance(world, j);
            else
                ++j;
        }
        if (qeRender::HRenderContext render_context = world->m_Context->m_RenderContext)
        {
            qeRender::TrimBuffer(render_context, world->m_VertexBuffer);
            qeRender::RewindBuffer(render_context, world->m_VertexBuffer);
        }
        return RESULT_OK;
    }

    // Playing effects of the reloaded prototype start again from the new
    // description; stopped ones take it without a replay and still end,
    // so the update removes them once their particles die.
    static void CompParticleFxOnReload(const ComponentOnReloadParams* params)
    {
        ParticleFxWorld* world = (ParticleFxWorld*)params->m_World;
        // Counted afresh because the reloaded prototype may have a different number of emitters.
        // Two effects of 3 emitters count 6; if the prototype now has 5, the total must be 10,
        // since RemoveInstance will subtract 5 for each of them.
        world->m_EmitterCount = 0;
        for (ParticleFxInstance& instance : world->m_Instances)
        {
            world->m_EmitterCount += qeParticle::GetEmitterCount(instance.m_Prototype);
            if (instance.m_Prototype == (qeParticle::HPrototype)params->m_Resource)
                qeParticle::ReloadInstance(world->m_ParticleContext, instance.m_ParticleInstance, true);
        }
    }

    // Properties, per emitter: the first option is the emitter's id.

    static PropertyResult FindPropertyEmitter(const ParticleFxComponent* component, const PropertyOptions* options, uint32_t* out_index)
    {
        // Turns the first property option into an emitter index for both get and set. A missing
        // option, an option that is no key and an unknown emitter give the same result, so a
        // property cannot be addressed without naming an emitter.
        uint64_t key = 0;
        if (!options || GetPropertyOptionsKey(options, 0, &key) != PROPERTY_RESULT_OK)
            return PROPERTY_RESULT_NOT_FOUND;
        *out_index = qeParticle::FindEmitterIndex(component->m_Prototype, key);
        return *out_index == 0xFFFFFFFFu ? PROPERTY_RESULT_NOT_FOUND : PROPERTY_RESULT_OK;
    }

    // Returns the override record of an emitter, or 0 when the array is absent or too short. A
    // returned record may still have zero fields, so callers test the field they need as well.
    static const ParticleFxEmitterOverride* FindOverride(const ParticleFxComponent* component, uint32_t index)
    {
        return component->m_Overrides && index < component->m_Overrides->Size() ? &(*component->m_Overrides)[index] : 0;
    }

    // Returns a writable override record, creating or growing the array as needed. The pointer
    // holds until the next growth, so callers use it at once instead of keeping it.
    static ParticleFxEmitterOverride* CoverOverride(ParticleFxComponent* component, uint32_t index)
    {
        if (!component->m_Overrides)
            component->m_Overrides = new ParticleFxOverrides();
        ParticleFxOverrides& overrides = *component->m_Overrides;
        if (overrides.Size() <= index)
        {
            uint32_t old_size = overrides.Size();
            overrides.SetCapacity(index + 1);
            overrides.SetSize(index + 1);
            // Clears only the records just added. Growing from size 1 to reach index 3 clears
            // records 1 to 3 and leaves record 0 with its overrides; the cleared ones read as not
            // overridden.
            memset((void*)(overrides.Begin() + old_size), 0, sizeof(ParticleFxEmitterOverride) * (index + 1 - old_size));
        }
        return &overrides[index];
    }

    static TextureSetResource* CurrentTextureSet(const ParticleFxComponent* component, uint32_t index)
    {
        const ParticleFxEmitterOverride* o = FindOverride(component, index);
        return o && o->m_TextureSet ? o->m_TextureSet : (TextureSetResource*)qeParticle::GetTileSource(component->m_Prototype, index);
    }

    // The animation the emitter would play next: the override if there is one, else the
    // prototype's. As 0 stands for no override, an animation id of 0 falls back to the prototype.
    static uint64_t CurrentAnimation(const ParticleFxComponent* component, uint32_t index)
    {
        const ParticleFxEmitterOverride* o = FindOverride(component, index);
        return o && o->m_AnimationId ? o->m_AnimationId : qeParticle::GetEmitterAnimationId(component->m_Prototype, index);
    }

    static bool HasAnimation(const TextureSetResource* texture_set, uint64_t animation_id)
    {
        return texture_set && texture_set->m_AnimationIds.Get(animation_id) != 0;
    }

    // Reports what the next play would use, from the component's overrides and the prototype.
    // Effects already playing may differ, as they keep the overrides they were started with.
    static PropertyResult CompParticleFxGetProperty(const GetPropertyParams* params, PropertyValue* out_value)
    {
        ParticleFxWorld* world = (ParticleFxWorld*)params->m_World;
        const ParticleFxComponent* component = (const ParticleFxComponent*)*params->m_UserData;
        uint32_t index = 0;
        if (FindPropertyEmitter(component, params->m_Options, &index) != PROPERTY_RESULT_OK)
            return PROPERTY_RESULT_NOT_FOUND;
        const ParticleFxEmitterOverride* o = FindOverride(component, index);
        if (params->m_PropertyId == PROP_MATERIAL)
        {
            void* material = o && o->m_Material ? o->m_Material : qeParticle::GetMaterial(component->m_Prototype, index);
            return GetResourcePathProperty(world->m_Context->m_Factory, material, *out_value);
        }
        if (params->m_PropertyId == PROP_IMAGE)
            return GetResourcePathProperty(world->m_Context->m_Factory, CurrentTextureSet(component, index), *out_value);
        if (params->m_PropertyId == PROP_ANIMATION)
        {
            out_value->m_Variant = PropertyVariant::FromHash(CurrentAnimation(component, index));
            return PROPERTY_RESULT_OK;
        }
        return PROPERTY_RESULT_NOT_FOUND;
    }

    // After a new texture set: keep the animation when the set has it, else
    // take the first the set's table walk meets.
    static void CheckAnimationAfterImage(ParticleFxComponent* component, uint32_t index)
    {
        // Runs after the new texture set is stored, so CurrentTextureSet already returns it, while
        // the animation is still the one chosen for the previous set.
        TextureSetResource* texture_set = CurrentTextureSet(component, index);
        uint64_t current = CurrentAnimation(component, index);
        if (!texture_set || HasAnimation(texture_set, current))
            return;
        qeHashTable<uint64_t, uint32_t>::Iterator it = texture_set->m_AnimationIds.GetIterator();
        if (!it.Next())
        {
            qeLogWarning("Atlas doesn't contain animation '%s'. No animation will be used", qeHashReverseSafe64(current));
            return;
        }
        uint64_t first = it.GetKey();
        qeLogWarning("Atlas doesn't contains animation '%s'. Animation '%s' will be used", qeHashReverseSafe64(current),
                     qeHashReverseSafe64(first));
        CoverOverride(component, index)->m_AnimationId = first;
    }

    // Changes the component's overrides, which take effect at the next play. The property name is
    // checked before the emitter, so unknown properties are refused without a search.
    static PropertyResult CompParticleFxSetProperty(const SetPropertyParams* params)
    {
        ParticleFxWorld* world = (ParticleFxWorld*)params->m_World;
        ParticleFxComponent* component = (ParticleFxComponent*)*params->m_UserData;
        uint64_t id = params->m_PropertyId;
        if (id != PROP_MATERIAL && id != PROP_IMAGE && id != PROP_ANIMATION)
            return PROPERTY_RESULT_NOT_FOUND;
        uint32_t index = 0;
        if (FindPropertyEmitter(component, params->m_Options, &index) != PROPERTY_RESULT_OK)
            return PROPERTY_RESULT_NOT_FOUND;
        qeResource::HFactory factory = world->m_Context->m_Factory;
        if (id == PROP_MATERIAL)
            return SetResourceFromProperty(factory, params->m_Value, EXT_HASH_MATERIALC, (void**)&CoverOverride(component, index)->m_Material);
        if (id == PROP_IMAGE)
        {
            PropertyResult result =
                SetResourceFromProperty(factory, params->m_Value, EXT_HASH_TEXTURESETC, (void**)&CoverOverride(component, index)->m_TextureSet);
            if (result == PROPERTY_RESULT_OK)
                CheckAnimationAfterImage(component, index);
            return result;
        }
        if (params->m_Value.m_Type != PROPERTY_TYPE_HASH)
            return PROPERTY_RESULT_TYPE_MISMATCH;
        // Checked against the texture set in effect, override included. When a script changes
        // both, it must set the image first, or an animation found only in the new set is refused.
        if (!HasAnimation(CurrentTextureSet(component, index), params->m_Value.m_Hash))
        {
            qeLogError("Animation '%s' not found in atlas", qeHashReverseSafe64(params->m_Value.m_Hash));
            return PROPERTY_RESULT_NOT_FOUND;
        }
        CoverOverride(component, index)->m_AnimationId = params->m_Value.m_Hash;
        return PROPERTY_RESULT_OK;
    }

    // Builds the settings shared by the type's worlds and registers the callbacks. The context is
    // owned by the type and is deleted in DestroyParticleFxComponentType; the worlds keep plain
    // pointers to it, so they must be gone by then.
    Result CreateParticleFxComponentType(const ComponentTypeCreateContext* create_context, ComponentType* type)
    {
        ParticleFxContext* context = new ParticleFxContext();
        context->m_Factory = create_context->m_Factory;
        context->m_RenderContext = GetTypeRenderContext(create_context);
        context->m_MaxEffectCount = ReadSetting(create_context, MAX_COUNT_KEY, 64);
        context->m_MaxParticleBufferCount = ReadSetting(create_context, MAX_PARTICLE_BUFFER_COUNT_KEY, 1024);
        context->m_MaxParticleCount = ReadSetting(create_context, MAX_PARTICLE_COUNT_KEY, 1024);
        context->m_MaxEmitterCount = ReadSetting(create_context, MAX_EMITTER_COUNT_KEY, 64);
        type->SetContext(context);
        type->SetStoresComponentUserData(true);
        // PlaceInstance reads the world transforms of game objects in every update, so they have
        // to be current before this type runs.
        type->SetRequiresWorldTransforms(true);
        type->SetUpdateOrder(PARTICLEFX_UPDATE_ORDER);
        type->SetNewWorldFunction(CompParticleFxNewWorld);
        type->SetDeleteWorldFunction(CompParticleFxDeleteWorld);
        type->SetCreateFunction(CompParticleFxCreate);
        type->SetDestroyFunction(CompParticleFxDestroy);
        type->SetAddToUpdateFunction(CompParticleFxAddToUpdate);
        type->SetGetComponentFunction(CompParticleFxGetComponent);
        type->SetUpdateFunction(CompParticleFxUpdate);
        type->SetOnMessageFunction(CompParticleFxOnMessage);
        type->SetOnReloadFunction(CompParticleFxOnReload);
        type->SetRenderFunction(CompParticleFxRender);
        type->SetGetPropertyFunction(CompParticleFxGetProperty);
        type->SetSetPropertyFunction(CompParticleFxSetProperty);
        return RESULT_OK;
    }

    Result DestroyParticleFxComponentType(const ComponentTypeCreateContext*, ComponentType* type)
    {
        delete (ParticleFxContext*)type->m_Context;
        type->m_Context = 0;
        return RESULT_OK;
    }

    static ComponentTypeDescriptor g_ParticleFxComponentTypeDescriptor;

    // The descriptor is a single static object, so the flag makes sure it is added once, however
    // often this is called.
    void RegisterParticleFxComponentType()
    {
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        AddComponentTypeDescriptor(&g_ParticleFxComponentTypeDescriptor, "particlefxc", CreateParticleFxComponentType, DestroyParticleFxComponentType);
    }
}
