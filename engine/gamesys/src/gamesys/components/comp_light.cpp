// The light component: one light instance per component, positioned from
// its game object's world transform in the late update and marked in use in
// the render pass, so only the lights of live, updated components reach the
// frame's "LightBuffer" block. Records are allocated one by one; the world
// holds their pointers (its order changes when a light goes).
#include <qesdk/gamesys/light.h>

#include <math.h>
#include <stdlib.h>

#include <qesdk/extension/extension.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>

#include "comp_private.h"

namespace qeGameSystem
{
    using namespace qeGameObject;

    // Read as the config setting in CompLightCreateType and passed to both buffer-full messages,
    // so a log line names the limit that was reached.
    static const char LIGHT_MAX_COUNT_KEY[] = "light.max_count";

    // Owns the component records and, through them, their light instances. The context is only
    // borrowed: it belongs to the component type and is deleted in CompLightDestroyType.
    struct LightWorld
    {
        LightContext*            m_Context;
        qeArray<LightComponent*> m_Components;   // fixed capacity, never grows
    };

    // The component keeps a pointer to the resource's handle, not the handle, so each new instance
    // reads the value current at that moment. Without a resource the prototype is 0.
    static qeRender::HLight PrototypeOf(const LightComponent* component)
    {
        return component->m_Resource ? *component->m_Resource : 0;
    }

    static Result CompLightNewWorld(const CreateWorldParams* params)
    {
        LightContext* context = (LightContext*)params->m_Context;
        // The smaller limit wins: with m_MaxComponentInstances at 32 and a light maximum of 64 the
        // array holds 32; with 128 and 64 it holds 64.
        uint32_t capacity = params->m_MaxComponentInstances < context->m_MaxLightCount ? params->m_MaxComponentInstances
                                                                                        : context->m_MaxLightCount;
        LightWorld* world = new LightWorld();
        world->m_Context = context;
        world->m_Components.SetCapacity(capacity);
        *params->m_World = world;
        return RESULT_OK;
    }

    static Result CompLightDeleteWorld(const DeleteWorldParams* params)
    {
        LightWorld* world = (LightWorld*)params->m_World;
        // Components are destroyed before their world; whatever is left is
        // only freed here.
        for (LightComponent* component : world->m_Components)
        {
            // The handle is read from the record, so the instance goes before the record, and the
            // world goes last because the context is reached through it.
            if (component->m_LightInstance)
                qeRender::DeleteLightInstance(world->m_Context->m_RenderContext, component->m_LightInstance);
            delete component;
        }
        delete world;
        return RESULT_OK;
    }

    // A refused create leaves nothing behind: the array and m_UserData receive the record only
    // once its light instance exists.
    static Result CompLightCreate(const CreateComponentParams* params)
    {
        LightWorld* world = (LightWorld*)params->m_World;
        LightContext* context = world->m_Context;
        if (world->m_Components.Full())
        {
            LogBufferFullError("Light", LIGHT_MAX_COUNT_KEY, world->m_Components.Capacity());
            return RESULT_UNKNOWN_ERROR;
        }
        LightComponent* component = new LightComponent();
        component->m_Instance = params->m_Instance;
        component->m_Resource = (const uint32_t*)params->m_Resource;
        component->m_AddedToUpdate = 0;
        // Instances come from the render context, which the worlds of this type share, so this can
        // fail while the world's own array has room. With a maximum of 64 and 40 lights in one
        // world, a second world gets 24 and its 25th create is refused.
        component->m_LightInstance = qeRender::NewLightInstance(context->m_RenderContext, PrototypeOf(component));
        if (!component->m_LightInstance)
        {
            LogBufferFullError("Light", LIGHT_MAX_COUNT_KEY, context->m_MaxLightCount);
            delete component;
            return RESULT_UNKNOWN_ERROR;
        }
        // The user data is the record's address, not its array index, so it stays right when
        // EraseSwap moves entries.
        world->m_Components.Push(component);
        *params->m_UserData = (uintptr_t)component;
        return RESULT_OK;
    }

    static Result CompLightDestroy(const DestroyComponentParams* params)
    {
        LightWorld* world = (LightWorld*)params->m_World;
        // Empty user data gives a null target, which matches no entry; the call then changes
        // nothing and still returns RESULT_OK.
        LightComponent* target = params->m_UserData ? (LightComponent*)*params->m_UserData : 0;
        for (uint32_t i = 0; i < world->m_Components.Size(); ++i)
        {
            LightComponent* component = world->m_Components[i];
            if (component != target)
                continue;
            // The last entry moves into slot i: erasing A from [A, B, C] leaves [C, B]. The break
            // below ends the scan, so the moved entry need not be visited.
            world->m_Components.EraseSwap(i);
            if (component->m_LightInstance)
                qeRender::DeleteLightInstance(world->m_Context->m_RenderContext, component->m_LightInstance);
            delete component;
            break;
        }
        return RESULT_OK;
    }

    // Until this runs the component already owns a light instance, but the late update and the
    // render pass skip it.
    static Result CompLightAddToUpdate(const AddToUpdateParams* params)
    {
        LightComponent* component = (LightComponent*)*params->m_UserData;
        component->m_AddedToUpdate = 1;
        return RESULT_OK;
    }

    static void* CompLightGetComponent(const GetComponentParams* params)
    {
        return (void*)params->m_UserData;
    }

    static Result CompLightLateUpdate(const UpdateComponentsParams* params, UpdateComponentsResult*)
    {
        LightWorld* world = (LightWorld*)params->m_World;
        LightContext* context = world->m_Context;
        for (LightComponent* component : world->m_Components)
        {
            if (!component->m_AddedToUpdate)
                continue;
            // A record without an instance gets another try in each late update. On failure it
            // stays in the world, and CompLightRender passes over it.
            if (!component->m_LightInstance)
            {
                component->m_LightInstance = qeRender::NewLightInstance(context->m_RenderContext, PrototypeOf(component));
                if (!component->m_LightInstance)
                {
                    LogBufferFullError("Light", LIGHT_MAX_COUNT_KEY, context->m_MaxLightCount);
                    continue;
                }
            }
            // Signs are dropped before the axes are compared, so a mirrored object does not yield
            // a negative scale: (2, -0.5, 3) gives 0.5.
            qeVMath::Vector3 scale = GetInstanceWorldScale(component->m_Instance);
            // A light has one scale: the smallest axis, so it never reaches
            // past the object's smallest extent.
            float light_scale = fminf(fabsf(scale.x), fminf(fabsf(scale.y), fabsf(scale.z)));
            qeRender::SetLightInstance(context->m_RenderContext, component->m_LightInstance, GetInstanceWorldPosition(component->m_Instance),
                                       GetInstanceWorldRotation(component->m_Instance), light_scale);
        }
        return RESULT_OK;
    }

    static Result CompLightRender(const RenderComponentsParams* params)
    {
        LightWorld* world = (LightWorld*)params->m_World;
        for (LightComponent* component : world->m_Components)
            if (component->m_AddedToUpdate && component->m_LightInstance)
                qeRender::EnableLightInstance(world->m_Context->m_RenderContext, component->m_LightInstance);
        return RESULT_OK;
    }

    void SetupLightComponentType(ComponentType* type, LightContext* context)
    {
        // Has to come before the first component is created, because CompLightCreate takes its
        // instances from this render context.
        qeRender::InitializeLights(context->m_RenderContext, context->m_MaxLightCount);
        type->SetContext(context);
        // CompLightCreate stores the record pointer as user data, and the destroy, add-to-update
        // and get-component callbacks read it back.
        type->SetStoresComponentUserData(true);
        type->SetRequiresWorldTransforms(true);
        type->SetUpdateOrder(LIGHT_UPDATE_ORDER);
        type->SetNewWorldFunction(CompLightNewWorld);
        type->SetDeleteWorldFunction(CompLightDeleteWorld);
        type->SetCreateFunction(CompLightCreate);
        type->SetDestroyFunction(CompLightDestroy);
        type->SetAddToUpdateFunction(CompLightAddToUpdate);
        type->SetLateUpdateFunction(CompLightLateUpdate);
        type->SetRenderFunction(CompLightRender);
        type->SetGetComponentFunction(CompLightGetComponent);
    }

    // ------------------------------------------------------------------ registration

    static Result CompLightCreateType(const ComponentTypeCreateContext* create_context, ComponentType* type)
    {
        LightContext* context = new LightContext();
        context->m_RenderContext = GetTypeRenderContext(create_context);
        int32_t max_count = create_context->m_Config
                                ? qeConfigFile::GetInt(create_context->m_Config, LIGHT_MAX_COUNT_KEY, (int32_t)DEFAULT_LIGHT_MAX_COUNT)
                                : (int32_t)DEFAULT_LIGHT_MAX_COUNT;
        // Zero or a negative setting becomes 0, which gives worlds of capacity 0 that refuse each
        // create. Cast directly, -1 would turn into 4294967295.
        context->m_MaxLightCount = max_count > 0 ? (uint32_t)max_count : 0;
        SetupLightComponentType(type, context);
        return RESULT_OK;
    }

    static Result CompLightDestroyType(const ComponentTypeCreateContext*, ComponentType* type)
    {
        // Worlds keep a pointer to this context and use it to delete their lights, so they must be
        // gone by now.
        delete (LightContext*)type->m_Context;
        type->m_Context = 0;
        return RESULT_OK;
    }

    static ComponentTypeDescriptor g_LightComponentTypeDescriptor;

    void RegisterLightComponentType()
    {
        // Linking the descriptor twice would make the list a loop.
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        AddComponentTypeDescriptor(&g_LightComponentTypeDescriptor, "lightc", CompLightCreateType, CompLightDestroyType);
    }
}
