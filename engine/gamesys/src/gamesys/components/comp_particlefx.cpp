// The particle-effect component: each "play_particle_fx" starts one more
// particle instance of the component's prototype; instances follow their
// game object, are simulated once per update, and go when all their
// emitters sleep. Instances are kept in one array that grows by 4; removal
// swaps the last record into the gap.
#include <qesdk/gamesys/particlefx.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <particle_fx_ydf.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

#include "comp_private.h"

namespace qeGameSystem
{
    using namespace qeGameObject;

    static const char  MAX_COUNT_KEY[]                 = "particle_fx.max_count";
    static const char  MAX_PARTICLE_COUNT_KEY[]        = "particle_fx.max_particle_count";
    static const char  MAX_PARTICLE_BUFFER_COUNT_KEY[] = "particle_fx.max_particle_buffer_count";
    static const char  MAX_EMITTER_COUNT_KEY[]         = "particle_fx.max_emitter_count";
    static const int16_t PARTICLEFX_UPDATE_ORDER       = 800;
    static const uint32_t STATE_PAYLOAD_SIZE           = 24;

    static ParticleFxStateFunction g_StateFunction = 0;
    static ParticleFxStateRelease  g_StateRelease  = 0;

    void SetParticleFxStateHandler(ParticleFxStateFunction function, ParticleFxStateRelease release)
    {
        g_StateFunction = function;
        g_StateRelease  = release;
    }

    struct ParticleFxContext
    {
        qeResource::HFactory     m_Factory;
        qeRender::HRenderContext m_RenderContext;
        uint32_t                 m_MaxEffectCount;
        uint32_t                 m_MaxParticleBufferCount;
        uint32_t                 m_MaxParticleCount;
        uint32_t                 m_MaxEmitterCount;
    };

    struct ParticleFxComponent
    {
        qeVMath::Vector3       m_LocalPosition;
        qeVMath::Quat          m_LocalRotation;
        qeParticle::HPrototype m_Prototype;
        HInstance              m_Instance;
        uint16_t               m_AddedToUpdate : 1;
        uint16_t               m_Used : 1;
    };

    struct ParticleFxInstance
    {
        HInstance              m_Instance;      // null once the component is gone
        uint64_t               m_ComponentId;
        qeParticle::HInstance  m_ParticleInstance;
        qeParticle::HPrototype m_Prototype;
        uint32_t               m_ComponentIndex;
        uint16_t               m_Started : 1;
    };

    struct ParticleFxWorld
    {
        qeArray<ParticleFxInstance>  m_Instances;
        qeArray<ParticleFxComponent> m_Components;
        qeArray<uint32_t>            m_FreeSlots;
        ParticleFxContext*           m_Context;
        qeParticle::HParticleContext m_ParticleContext;
        uint32_t                     m_EmitterCount;
        uint32_t                     m_WarnedForeignListener : 1;
    };

    static uint32_t ReadSetting(const ComponentTypeCreateContext* create_context, const char* key, int32_t fallback)
    {
        int32_t value = create_context->m_Config ? qeConfigFile::GetInt(create_context->m_Config, key, fallback) : fallback;
        return value > 0 ? (uint32_t)value : 0;
    }

    static Result CompParticleFxNewWorld(const CreateWorldParams* params)
    {
        ParticleFxContext* context = (ParticleFxContext*)params->m_Context;
        uint32_t capacity = params->m_MaxComponentInstances < context->m_MaxEffectCount ? params->m_MaxComponentInstances
                                                                                        : context->m_MaxEffectCount;
        ParticleFxWorld* world = new ParticleFxWorld();
        world->m_Context = context;
        world->m_Instances.SetCapacity(capacity);
        world->m_Components.SetCapacity(capacity);
        world->m_Components.SetSize(capacity);
        memset((void*)world->m_Components.Begin(), 0, sizeof(ParticleFxComponent) * capacity);
        world->m_FreeSlots.SetCapacity(capacity);
        for (uint32_t i = capacity; i > 0; --i)
            world->m_FreeSlots.Push(i - 1);
        world->m_ParticleContext = qeParticle::CreateContext(context->m_MaxEffectCount, context->m_MaxParticleCount);
        world->m_EmitterCount = 0;
        world->m_WarnedForeignListener = 0;
        *params->m_World = world;
        return RESULT_OK;
    }

    static void RemoveInstance(ParticleFxWorld* world, uint32_t index)
    {
        ParticleFxInstance& instance = world->m_Instances[index];
        world->m_EmitterCount -= qeParticle::GetEmitterCount(instance.m_Prototype);
        qeParticle::DestroyInstance(world->m_ParticleContext, instance.m_ParticleInstance);
        qeResource::Release(world->m_Context->m_Factory, instance.m_Prototype);
        world->m_Instances.EraseSwap(index);
    }

    static Result CompParticleFxDeleteWorld(const DeleteWorldParams* params)
    {
        ParticleFxWorld* world = (ParticleFxWorld*)params->m_World;
        while (!world->m_Instances.Empty())
            RemoveInstance(world, world->m_Instances.Size() - 1);
        qeParticle::DestroyContext(world->m_ParticleContext);
        delete world;
        return RESULT_OK;
    }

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
        memset((void*)&component, 0, sizeof(component));
        component.m_LocalPosition = qeVMath::Vector3(params->m_Position[0], params->m_Position[1], params->m_Position[2]);
        component.m_LocalRotation = qeVMath::Quat(params->m_Rotation[0], params->m_Rotation[1], params->m_Rotation[2], params->m_Rotation[3]);
        component.m_Prototype = (qeParticle::HPrototype)params->m_Resource;
        component.m_Instance = params->m_Instance;
        component.m_Used = 1;
        *params->m_UserData = (uintptr_t)&component;
        return RESULT_OK;
    }

    static uint32_t ComponentIndex(ParticleFxWorld* world, const ParticleFxComponent* component)
    {
        return (uint32_t)(component - world->m_Components.Begin());
    }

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
        memset((void*)component, 0, sizeof(*component));
        world->m_FreeSlots.Push(index);
        return RESULT_OK;
    }

    static Result CompParticleFxAddToUpdate(const AddToUpdateParams* params)
    {
        ((ParticleFxComponent*)*params->m_UserData)->m_AddedToUpdate = 1;
        return RESULT_OK;
    }

    static void* CompParticleFxGetComponent(const GetComponentParams* params)
    {
        return (void*)params->m_UserData;
    }

    static void PlaceInstance(ParticleFxWorld* world, const ParticleFxInstance& instance)
    {
        const ParticleFxComponent& component = world->m_Components[instance.m_ComponentIndex];
        qeVMath::Transform object = GetInstanceWorldTransform(instance.m_Instance);
        qeVMath::Vector3 position = object.m_Translation +
                                    qeVMath::RotateVectorByQuat(object.m_Rotation, qeVMath::MulPerElem(component.m_LocalPosition, object.m_Scale));
        qeVMath::Quat rotation = object.m_Rotation * component.m_LocalRotation;
        float scale = fminf(object.m_Scale.x, fminf(object.m_Scale.y, object.m_Scale.z));
        qeParticle::SetPosition(world->m_ParticleContext, instance.m_ParticleInstance, position);
        qeParticle::SetRotation(world->m_ParticleContext, instance.m_ParticleInstance, rotation);
        qeParticle::SetScale(world->m_ParticleContext, instance.m_ParticleInstance, scale);
    }

    static void PlayEffect(ParticleFxWorld* world, const ComponentMessageParams* params, ParticleFxComponent* component)
    {
        const qeMessage::Message* message = params->m_Message;
        qeParticle::StateListener listener = {};
        bool has_listener = false;
        if (message->m_DataSize == STATE_PAYLOAD_SIZE)
        {
            ParticleFxStateFunction function;
            memcpy((void*)&function, message->m_Data, sizeof(function));
            if (g_StateFunction && function == g_StateFunction)
            {
                void* user_data = malloc(16);
                memcpy(user_data, message->m_Data + 8, 16);
                listener.m_Function = g_StateFunction;
                listener.m_UserData = user_data;
                listener.m_Release = g_StateRelease;
                has_listener = true;
            }
            else if (!world->m_WarnedForeignListener)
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
        instance.m_ComponentId = message->m_Receiver.m_Fragment;
        instance.m_ComponentIndex = ComponentIndex(world, component);
        qeResource::IncRef(world->m_Context->m_Factory, component->m_Prototype);
        instance.m_Prototype = component->m_Prototype;
        instance.m_ParticleInstance =
            qeParticle::CreateInstance(world->m_ParticleContext, component->m_Prototype, has_listener ? &listener : 0);
        if (!instance.m_ParticleInstance && has_listener)
        {
            if (listener.m_Release)
                listener.m_Release(listener.m_UserData);
            else
                free(listener.m_UserData);
        }
        instance.m_Started = component->m_AddedToUpdate;
        world->m_Instances.Push(instance);
        world->m_EmitterCount += qeParticle::GetEmitterCount(component->m_Prototype);
        PlaceInstance(world, instance);
        if (instance.m_Started)
            qeParticle::StartInstance(world->m_ParticleContext, instance.m_ParticleInstance);
    }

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
            for (ParticleFxInstance& instance : world->m_Instances)
                if (instance.m_Instance == params->m_Instance && instance.m_ComponentId == message->m_Receiver.m_Fragment)
                    qeParticle::StopInstance(world->m_ParticleContext, instance.m_ParticleInstance, stop->m_ClearParticles);
        }
        else if (const qeGameSystemYDF::SetConstantParticleFx* set = MessagePayload<qeGameSystemYDF::SetConstantParticleFx>(message))
        {
            bool found = false;
            const float* values = &set->m_Value.m_M00;
            qeVMath::Matrix4 matrix;
            for (int row = 0; row < 4; ++row)
                for (int col = 0; col < 4; ++col)
                    qeVMath::SetElem(&matrix, row, col, values[row * 4 + col]);
            for (ParticleFxInstance& instance : world->m_Instances)
            {
                if (instance.m_Instance != params->m_Instance)
                    continue;
                found = true;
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

    static int FetchEmitterData(const qeParticle::FetchParams* params, qeParticle::FetchOutput* out)
    {
        // Texture sets are not drawn yet: the emitters draw untextured.
        out->m_Material = params->m_Material;
        out->m_AnimationData.m_StructSize = sizeof(out->m_AnimationData);
        return 0;
    }

    static Result CompParticleFxUpdate(const UpdateComponentsParams* params, UpdateComponentsResult*)
    {
        ParticleFxWorld* world = (ParticleFxWorld*)params->m_World;
        float dt = params->m_UpdateContext ? params->m_UpdateContext->m_DT : 0.0f;
        for (ParticleFxInstance& instance : world->m_Instances)
        {
            if (!instance.m_Instance)
                continue;
            PlaceInstance(world, instance);
            if (!instance.m_Started && world->m_Components[instance.m_ComponentIndex].m_AddedToUpdate)
            {
                instance.m_Started = 1;
                qeParticle::StartInstance(world->m_ParticleContext, instance.m_ParticleInstance);
            }
        }
        qeParticle::Update(world->m_ParticleContext, dt, FetchEmitterData);
        uint32_t j = 0;
        while (j < world->m_Instances.Size())
        {
            ParticleFxInstance& instance = world->m_Instances[j];
            if ((instance.m_Started || !instance.m_Instance) && qeParticle::IsSleeping(world->m_ParticleContext, instance.m_ParticleInstance))
                RemoveInstance(world, j);
            else
                ++j;
        }
        return RESULT_OK;
    }

    static void CompParticleFxOnReload(const ComponentOnReloadParams* params)
    {
        ParticleFxWorld* world = (ParticleFxWorld*)params->m_World;
        world->m_EmitterCount = 0;
        for (ParticleFxInstance& instance : world->m_Instances)
        {
            world->m_EmitterCount += qeParticle::GetEmitterCount(instance.m_Prototype);
            if (instance.m_Prototype == (qeParticle::HPrototype)params->m_Resource)
                qeParticle::ReloadInstance(world->m_ParticleContext, instance.m_ParticleInstance, true);
        }
    }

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
        return RESULT_OK;
    }

    Result DestroyParticleFxComponentType(const ComponentTypeCreateContext*, ComponentType* type)
    {
        delete (ParticleFxContext*)type->m_Context;
        type->m_Context = 0;
        return RESULT_OK;
    }

    static ComponentTypeDescriptor g_ParticleFxComponentTypeDescriptor;

    void RegisterParticleFxComponentType()
    {
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        AddComponentTypeDescriptor(&g_ParticleFxComponentTypeDescriptor, "particlefxc", CreateParticleFxComponentType, DestroyParticleFxComponentType);
    }
}
