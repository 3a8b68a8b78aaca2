// The factory component: one record per factory component in a fixed array
// per collection, the asynchronous load of a prototype for factory.load, and
// the "create" message.
//
// A running load holds three Lua registry references (completion function,
// calling script instance, the factory's url) and maybe a preloader; they are
// released exactly once, when the load completes or the component goes.
#include "comp_factory_private.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <factory_ydf.h>

#include <qesdk/gameobject/gameobject_props.h>
#include <qesdk/gameobject/gameobject_spawn.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_pcall.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

namespace qeGameSystem
{
    using namespace qeGameObject;

    // CompFactoryOnMessage copies this many bytes and looks for the properties right after them,
    // so a struct of another size would shift both.
    static_assert(sizeof(qeGameSystemYDF::Create) == FACTORY_CREATE_MESSAGE_SIZE, "the create message is 64 bytes");

    static const uint64_t PROTOTYPE_PROPERTY_HASH = qeHashString64("prototype");
    // Spent per UpdatePreloader call, which means per loading factory: three factories loading at
    // once may use 30000 in one update.
    static const uint32_t LOAD_TIME_BUDGET_US = 10000;

    // Null when the world has no context or no script context. Callers then skip the Lua work but
    // still do the rest of their cleanup.
    static lua_State* WorldLuaState(FactoryWorld* world)
    {
        return world->m_Context && world->m_Context->m_ScriptContext ? qeScript::GetLuaState(world->m_Context->m_ScriptContext) : 0;
    }

    // Brings a slot to its empty state. It forgets pointers and references without releasing them,
    // so a used component must go through ReleaseFactoryLoadCallback and DestroyFactoryResource
    // first.
    static void ResetComponent(FactoryComponent* component)
    {
        memset(component, 0, sizeof(*component));
        // Zero is not the "no reference" value in Lua, so a cleared struct alone would look as if
        // it held three references.
        component->m_CallbackRef = LUA_NOREF;
        component->m_InstanceRef = LUA_NOREF;
        component->m_URLRef = LUA_NOREF;
    }

    // ------------------------------------------------------------------ the resource in use

    static FactoryResource* ResourceInUse(FactoryComponent* component)
    {
        // A custom resource hides the default one for the path, the status, loading, unloading and
        // spawning.
        return component->m_DynamicResource ? component->m_DynamicResource : component->m_Resource;
    }

    FactoryResource* CompFactoryGetDefaultResource(FactoryWorld*, FactoryComponent* component)
    {
        return component->m_Resource;
    }

    FactoryResource* CompFactoryGetCustomResource(FactoryWorld*, FactoryComponent* component)
    {
        // Null as long as the default resource is in use.
        return component->m_DynamicResource;
    }

    qeResource::HFactory CompFactoryGetResourceFactory(FactoryWorld* world)
    {
        return world->m_Factory;
    }

    // The component takes ownership of the new resource and destroys the custom one it replaces.
    // Null goes back to the default resource, which is never destroyed here. A path obtained
    // earlier from CompFactoryGetPrototypePath may belong to the old resource and must not be used
    // afterwards.
    void CompFactorySetResource(FactoryWorld* world, FactoryComponent* component, FactoryResource* resource)
    {
        // Setting the same resource again must not destroy the one that is being kept.
        if (component->m_DynamicResource == resource)
            return;
        DestroyFactoryResource(world->m_Factory, component->m_DynamicResource);
        component->m_DynamicResource = resource;
    }

    // Never returns null, so callers can hash or print the result directly. The string belongs to
    // the resource in use.
    const char* CompFactoryGetPrototypePath(FactoryWorld*, FactoryComponent* component)
    {
        FactoryResource* resource = ResourceInUse(component);
        return resource && resource->m_PrototypePath ? resource->m_PrototypePath : "";
    }

    bool CompFactoryIsDynamicPrototype(FactoryWorld*, FactoryComponent* component)
    {
        // The default resource alone decides this, even while a custom one is in use.
        return component->m_Resource && (component->m_Resource->m_Flags & FACTORY_RESOURCE_DYNAMIC_PROTOTYPE) != 0;
    }

    // Fetches the prototype on first use and keeps it in the resource, so later calls return at
    // once. The reference taken here is the one that CompFactoryUnload gives back.
    static bool GetPrototypeOf(qeResource::HFactory factory, FactoryResource* resource)
    {
        if (resource->m_Prototype)
            return true;
        void* prototype = 0;
        // The load happens inside this call. factory.load avoids that wait by running a preloader
        // first.
        if (!factory || !resource->m_PrototypePath ||
            qeResource::GetWithExt(factory, resource->m_PrototypePath, "goc", &prototype) != qeResource::RESULT_OK)
        {
            qeLogError("Failed to get factory prototype resource: %s", resource->m_PrototypePath ? resource->m_PrototypePath : "");
            return false;
        }
        resource->m_Prototype = (Prototype*)prototype;
        return true;
    }

    // Not a plain getter: it loads the prototype if the resource does not hold it yet. Use
    // CompFactoryGetStatus to ask without loading.
    Prototype* CompFactoryGetPrototype(FactoryWorld* world, FactoryComponent* component)
    {
        FactoryResource* resource = ResourceInUse(component);
        if (!resource)
            return 0;
        return GetPrototypeOf(world->m_Factory, resource) ? resource->m_Prototype : 0;
    }

    bool IsFactoryLoading(const FactoryComponent* component)
    {
        return (component->m_Flags & FACTORY_COMPONENT_LOADING) != 0;
    }

    FactoryStatus CompFactoryGetStatus(FactoryWorld*, FactoryComponent* component)
    {
        // Loading is tested first because a load can be pending although the prototype is already
        // there, when only its callback is still due.
        if (IsFactoryLoading(component))
            return FACTORY_STATUS_LOADING;
        FactoryResource* resource = ResourceInUse(component);
        return resource && resource->m_Prototype ? FACTORY_STATUS_LOADED : FACTORY_STATUS_UNLOADED;
    }

    // ------------------------------------------------------------------ spawning

    int32_t CompFactorySpawn(FactoryWorld* world, FactoryComponent* component, HCollection collection, uint64_t id,
                             const qeVMath::Vector3& position, const qeVMath::Quat& rotation, const qeVMath::Vector3& scale,
                             const PropertyContainer* properties, HInstance* out_instance)
    {
        // Reserves an instance index, gets the prototype, spawns, then binds the index to the
        // instance. Each failure after the reservation must release the index, or the collection
        // would lose room for one instance.
        if (!out_instance)
            return RESULT_INVALID_OPERATION;
        *out_instance = 0;
        if (!GetCollectionRegister(collection))
            return RESULT_INVALID_INSTANCE;

        // Taken before the prototype is fetched, so a full collection fails without causing a
        // load.
        uint32_t index = AcquireInstanceIndex(collection);
        if (index == INVALID_INSTANCE_INDEX)
        {
            qeLogWarning("Gameobject buffer is full. See `collection.max_instances` in game.project.");
            return RESULT_OUT_OF_RESOURCES;
        }
        // An id of 0 asks for a generated one.
        if (id == 0)
            id = GenerateUniqueInstanceId();

        // This may load the prototype and block, if the factory is set to load dynamically and
        // nobody has loaded it.
        Prototype* prototype = CompFactoryGetPrototype(world, component);
        const char* path = CompFactoryGetPrototypePath(world, component);
        if (!prototype)
        {
            qeLogError("Unable to find the prototype specified in the factory component.");
            ReleaseInstanceIndex(index, collection);
            return -11;
        }

        HInstance instance = 0;
        Result result = Spawn(collection, prototype, path, id, properties, position, rotation, scale, &instance);
        if (result != RESULT_OK)
        {
            qeLogError("Could not spawn an instance of prototype %s.", path);
            ReleaseInstanceIndex(index, collection);
            return result;
        }
        // Spawn can report OK without giving an instance. The index is then returned, and the
        // caller gets RESULT_OK with a null instance, so it has to check both.
        if (instance)
            AssignInstanceIndex(index, instance);
        else
            ReleaseInstanceIndex(index, collection);
        *out_instance = instance;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ loading

    void ReleaseFactoryLoadCallback(FactoryWorld* world, FactoryComponent* component)
    {
        // Can be called any number of times: every reference and the preloader are reset once
        // released, so the next call finds nothing. Completion, component destruction and world
        // deletion all rely on this. It leaves the loading flag alone.
        lua_State* L = WorldLuaState(world);
        int* references[] = {&component->m_CallbackRef, &component->m_InstanceRef, &component->m_URLRef};
        for (int* reference : references)
        {
            // Without a Lua state there is no registry to release from, so the reference is just
            // forgotten.
            if (*reference != LUA_NOREF && L)
                qeScript::Unref(L, LUA_REGISTRYINDEX, *reference);
            *reference = LUA_NOREF;
        }
        if (component->m_Preloader)
            qeResource::DeletePreloader(component->m_Preloader);
        component->m_Preloader = 0;
    }

    bool CompFactoryLoad(FactoryWorld* world, FactoryComponent* component, int callback_ref, int instance_ref, int url_ref)
    {
        // On true the component owns the three references and releases them later. On false it
        // forgets them without releasing, so they remain the caller's. The component must not be
        // loading already, because the references of that load would be overwritten here.
        component->m_CallbackRef = callback_ref;
        component->m_InstanceRef = instance_ref;
        component->m_URLRef = url_ref;
        FactoryResource* resource = ResourceInUse(component);
        if (!resource)
        {
            component->m_CallbackRef = component->m_InstanceRef = component->m_URLRef = LUA_NOREF;
            return false;
        }
        // Nothing has to be fetched, but the component is still marked as loading.
        // CompFactoryUpdate then runs the callback in a later step with success, so the script
        // function is not called from inside factory.load.
        if (!(resource->m_Flags & FACTORY_RESOURCE_LOAD_DYNAMICALLY) || resource->m_Prototype)
        {
            component->m_Flags |= FACTORY_COMPONENT_LOADING;
            return true;
        }
        component->m_Preloader = world->m_Factory ? qeResource::NewPreloader(world->m_Factory, resource->m_PrototypePath) : 0;
        // The flag is not set yet at this point, so a failed start leaves the component idle.
        if (!component->m_Preloader)
        {
            component->m_CallbackRef = component->m_InstanceRef = component->m_URLRef = LUA_NOREF;
            return false;
        }
        component->m_Flags |= FACTORY_COMPONENT_LOADING;
        return true;
    }

    bool CompFactoryUnload(FactoryWorld* world, FactoryComponent* component)
    {
        FactoryResource* resource = ResourceInUse(component);
        // A prototype that is not loaded dynamically stays in place, and the call counts as a
        // success.
        if (!resource || !(resource->m_Flags & FACTORY_RESOURCE_LOAD_DYNAMICALLY))
            return true;
        // Refused because the running load would put the prototype back when it completes.
        if (IsFactoryLoading(component))
        {
            qeLogError("Trying to unload factory prototype resource while loading.");
            return false;
        }
        // Gives back the reference taken in GetPrototypeOf. Clearing the pointer makes a repeated
        // unload harmless and lets the next spawn or load fetch the prototype again.
        if (resource->m_Prototype)
            qeResource::Release(world->m_Factory, resource->m_Prototype);
        resource->m_Prototype = 0;
        return true;
    }

    void CompFactoryRunLoadCompleteCallback(FactoryWorld* world, FactoryComponent* component, int32_t result)
    {
        // Cleared before the script runs, so the function can start a new load whose flag then
        // survives this call.
        component->m_Flags &= (uint8_t)~FACTORY_COMPONENT_LOADING;
        lua_State* L = WorldLuaState(world);
        if (!L)
        {
            ReleaseFactoryLoadCallback(world, component);
            return;
        }
        QE_LUA_STACK_CHECK(L, 0);
        qeScript::GetInstance(L);   // the previous instance, made current again below
        // Remembered now, because the release below resets m_CallbackRef.
        bool has_callback = component->m_CallbackRef != LUA_NOREF;
        // From the bottom, the stack now gets the previous instance, the function, the calling
        // instance and the url. A missing reference pushes nil, so the layout is the same in each
        // case. The values stay alive on the stack after their references are released.
        lua_rawgeti(L, LUA_REGISTRYINDEX, component->m_CallbackRef);
        lua_rawgeti(L, LUA_REGISTRYINDEX, component->m_InstanceRef);
        lua_rawgeti(L, LUA_REGISTRYINDEX, component->m_URLRef);
        // The function may load this factory again, which takes the
        // component's references and preloader: this load's are gone first.
        ReleaseFactoryLoadCallback(world, component);
        // Copies the calling instance, second from the top, and makes it current, so the function
        // runs in the context of the script that asked for the load.
        lua_pushvalue(L, -2);
        qeScript::SetInstance(L);
        // The script instance may have been deleted while the load was running.
        if (!qeScript::IsInstanceValid(L))
        {
            qeLogError("Could not run factory.load complete callback because the instance has been deleted.");
            lua_pop(L, 3);
        }
        else if (!has_callback)
        {
            qeLogError("No callback set");
            lua_pop(L, 3);
        }
        else
        {
            // The function gets three arguments: the calling instance, the factory's url and
            // whether the load succeeded. A result of 0 is success.
            lua_pushboolean(L, result == 0);
            qeScript::PCall(L, 3, 0);
        }
        // In every branch only the previous instance is left on the stack. This call consumes it,
        // which keeps the stack balance at 0.
        qeScript::SetInstance(L);
    }

    // Carries the world and the component through the preloader's untyped user data. It lives on
    // the stack of CompFactoryUpdate for the length of one call.
    struct PreloadCompleteContext
    {
        FactoryWorld*     m_World;
        FactoryComponent* m_Component;
    };

    // Given to UpdatePreloader as its completion step. The resource takes its own reference to the
    // prototype here, before the preloader is deleted in ReleaseFactoryLoadCallback.
    static bool CompFactoryPreloadComplete(void* user_data)
    {
        PreloadCompleteContext* context = (PreloadCompleteContext*)user_data;
        FactoryResource* resource = ResourceInUse(context->m_Component);
        return resource && GetPrototypeOf(context->m_World->m_Factory, resource);
    }

    // ------------------------------------------------------------------ component type

    static Result CompFactoryNewWorld(const CreateWorldParams* params)
    {
        // The component array is allocated once and never resized. Component addresses are
        // therefore stable, which matters because they are handed out as user data and turned back
        // into slots by subtraction.
        FactoryContext* context = (FactoryContext*)params->m_Context;
        // The smaller limit wins: with 1024 instances allowed and a factory maximum of 128, the
        // world gets 128 slots.
        uint32_t capacity = params->m_MaxComponentInstances < context->m_MaxFactoryCount ? params->m_MaxComponentInstances
                                                                                       : context->m_MaxFactoryCount;
        FactoryWorld* world = new FactoryWorld();
        world->m_Context = context;
        world->m_Factory = context->m_Factory;
        world->m_Capacity = capacity;
        // A capacity of 0 is valid and leaves the array null. CompFactoryCreate then finds no free
        // slot.
        world->m_Components = capacity ? (FactoryComponent*)calloc(capacity, sizeof(FactoryComponent)) : 0;
        if (capacity && !world->m_Components)
        {
            delete world;
            return RESULT_OUT_OF_RESOURCES;
        }
        // Zeroed memory is not the empty state, since the references must be LUA_NOREF.
        for (uint32_t i = 0; i < capacity; ++i)
            ResetComponent(&world->m_Components[i]);
        world->m_InUse.SetCapacity(capacity > 0 ? capacity : 1);
        world->m_InUse.SetSize(capacity);
        world->m_FreeSlots.SetCapacity(capacity > 0 ? capacity : 1);
        // Pushed from high to low, because slots are taken from the back. With a capacity of 3 the
        // list is 2, 1, 0 and the first component gets slot 0.
        for (uint32_t i = capacity; i > 0; --i)
        {
            world->m_FreeSlots.Push(i - 1);
            world->m_InUse[i - 1] = 0;
        }
        *params->m_World = world;
        return RESULT_OK;
    }

    static Result CompFactoryDeleteWorld(const DeleteWorldParams* params)
    {
        FactoryWorld* world = (FactoryWorld*)params->m_World;
        for (uint32_t i = 0; i < world->m_Capacity; ++i)
        {
            // Unused slots were reset and own nothing, so only components still alive need
            // releasing. This must come before the array is freed.
            if (world->m_InUse[i])
            {
                ReleaseFactoryLoadCallback(world, &world->m_Components[i]);
                DestroyFactoryResource(world->m_Factory, world->m_Components[i].m_DynamicResource);
            }
        }
        free(world->m_Components);
        delete world;
        return RESULT_OK;
    }

    static Result CompFactoryCreate(const CreateComponentParams* params)
    {
        FactoryWorld* world = (FactoryWorld*)params->m_World;
        if (world->m_FreeSlots.Empty())
        {
            LogBufferFullError("Factory", "factory.max_count", world->m_Capacity);
            return RESULT_OUT_OF_RESOURCES;
        }
        // The slot freed last is reused first.
        uint32_t slot = world->m_FreeSlots.Back();
        world->m_FreeSlots.Pop();
        world->m_InUse[slot] = 1;
        FactoryComponent* component = &world->m_Components[slot];
        ResetComponent(component);
        // Borrowed from the caller: the component uses this resource but does not destroy it,
        // unlike m_DynamicResource.
        component->m_Resource = (FactoryResource*)params->m_Resource;
        *params->m_UserData = (uintptr_t)component;
        return RESULT_OK;
    }

    static Result CompFactoryDestroy(const DestroyComponentParams* params)
    {
        FactoryWorld* world = (FactoryWorld*)params->m_World;
        FactoryComponent* component = (FactoryComponent*)*params->m_UserData;
        // The distance from the start of the array is the slot number.
        uint32_t slot = (uint32_t)(component - world->m_Components);
        // Releasing comes before ResetComponent, which would wipe the references and the pointers.
        // A load still running ends here without its callback being run.
        ReleaseFactoryLoadCallback(world, component);
        DestroyFactoryResource(world->m_Factory, component->m_DynamicResource);
        ResetComponent(component);
        world->m_InUse[slot] = 0;
        world->m_FreeSlots.Push(slot);
        return RESULT_OK;
    }

    static Result CompFactoryAddToUpdate(const AddToUpdateParams* params)
    {
        FactoryComponent* component = (FactoryComponent*)*params->m_UserData;
        // Loading may begin earlier, but CompFactoryUpdate waits for this flag before it completes
        // a load.
        component->m_Flags |= FACTORY_COMPONENT_ADDED_TO_UPDATE;
        return RESULT_OK;
    }

    static Result CompFactoryUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* update_result)
    {
        (void)update_result;
        FactoryWorld* world = (FactoryWorld*)params->m_World;
        // Both flags are required, which is why the masked value is compared with the whole mask
        // and not just with 0.
        const uint8_t ready = FACTORY_COMPONENT_LOADING | FACTORY_COMPONENT_ADDED_TO_UPDATE;
        for (uint32_t i = 0; i < world->m_Capacity; ++i)
        {
            FactoryComponent* component = &world->m_Components[i];
            if (!world->m_InUse[i] || (component->m_Flags & ready) != ready)
                continue;
            int32_t result = 0;
            // No preloader means the load had nothing to fetch, so the result stays 0 and the
            // callback reports success.
            if (component->m_Preloader)
            {
                PreloadCompleteContext context = {world, component};
                qeResource::Result loaded =
                    qeResource::UpdatePreloader(component->m_Preloader, CompFactoryPreloadComplete, &context, LOAD_TIME_BUDGET_US);
                // Still running: the component keeps its flag and preloader and is tried again in
                // the next update.
                if (loaded == qeResource::RESULT_PENDING)
                    continue;
                // An error also ends the load. It reaches the script as false and is not retried.
                result = loaded;
            }
            // The script may start another load on this factory. That one is picked up in the next
            // update, since the loop has already passed this slot.
            CompFactoryRunLoadCompleteCallback(world, component, result);
        }
        return RESULT_OK;
    }

    // A "create" message: 64 bytes, then maybe a serialized property
    // container. The container's size comes from the sender and is checked
    // here in every build: a payload that lies about it is dropped.
    static Result CompFactoryOnMessage(const ComponentMessageParams* params)
    {
        qeMessage::Message* message = params->m_Message;
        // Other messages are ignored without an error.
        if (message->m_Descriptor != qeGameSystemYDF::Create::m_YDFDescriptor)
            return RESULT_OK;
        FactoryWorld* world = (FactoryWorld*)params->m_World;
        FactoryComponent* component = (FactoryComponent*)*params->m_UserData;
        // Tested before any data is read. A message of 63 bytes is refused, one of exactly 64 has
        // no properties, and anything longer carries a container up to the allowed maximum.
        if (message->m_DataSize < FACTORY_CREATE_MESSAGE_SIZE ||
            message->m_DataSize > FACTORY_CREATE_MESSAGE_SIZE + FACTORY_MAX_PROPERTIES_SIZE)
        {
            LogMessageError(message, "The factory create message has an invalid size of %u bytes.", message->m_DataSize);
            return RESULT_OK;
        }
        // Copied into a local struct, so the fields are read from properly aligned memory whatever
        // the alignment of the message data.
        qeGameSystemYDF::Create create;
        memcpy(&create, message->m_Data, sizeof(create));

        PropertyContainer* properties = 0;
        if (message->m_DataSize > FACTORY_CREATE_MESSAGE_SIZE)
        {
            // The rest of the message is the container: 100 bytes in total leave 36.
            uint32_t size = message->m_DataSize - FACTORY_CREATE_MESSAGE_SIZE;
            properties = AllocPropertyContainer(size);
            if (!properties ||
                !PropertyContainerDeserialize(message->m_Data + FACTORY_CREATE_MESSAGE_SIZE, size, properties))
            {
                LogMessageError(message, "The properties of the factory create message could not be read.");
                DestroyPropertyContainer((uintptr_t)properties);
                // Dropped messages return RESULT_OK as well: the sender's mistake is logged, but
                // the component itself has not failed.
                return RESULT_OK;
            }
        }

        const qeVMath::Vector3 scale3(create.m_Scale3.m_X, create.m_Scale3.m_Y, create.m_Scale3.m_Z);
        // NaN compares unequal to 0, so it counts as given.
        qeVMath::Vector3 scale = (scale3.x != 0.0f || scale3.y != 0.0f || scale3.z != 0.0f) ? scale3 : qeVMath::Vector3(create.m_Scale);
        HInstance instance = 0;
        // The result is not used here, since a message has no return value and CompFactorySpawn
        // logs its own failures. An id of 0 in the message leads to a generated one.
        CompFactorySpawn(world, component, GetInstanceCollection(params->m_Instance), create.m_Id,
                         qeVMath::Vector3(create.m_Position.m_X, create.m_Position.m_Y, create.m_Position.m_Z),
                         qeVMath::Quat(create.m_Rotation.m_X, create.m_Rotation.m_Y, create.m_Rotation.m_Z, create.m_Rotation.m_W), scale,
                         properties, &instance);
        // The container belongs to this function and is destroyed whether or not the spawn worked.
        DestroyPropertyContainer((uintptr_t)properties);
        return RESULT_OK;
    }

    static PropertyResult CompFactoryGetProperty(const GetPropertyParams* params, PropertyValue* out_value)
    {
        // The prototype is the one property readable here. Its value is the hash of the path in
        // use, so it follows a custom resource, and reading it does not load anything.
        if (params->m_PropertyId != PROTOTYPE_PROPERTY_HASH)
            return PROPERTY_RESULT_NOT_FOUND;
        FactoryWorld* world = (FactoryWorld*)params->m_World;
        FactoryComponent* component = (FactoryComponent*)*params->m_UserData;
        out_value->m_Variant = PropertyVariant();
        out_value->m_Variant.m_Type = PROPERTY_TYPE_HASH;
        out_value->m_Variant.m_Hash = qeHashString64(CompFactoryGetPrototypePath(world, component));
        return PROPERTY_RESULT_OK;
    }

    static void* CompFactoryGetComponent(const GetComponentParams* params)
    {
        return (void*)params->m_UserData;
    }

    // Connects the callbacks to the type. The context is stored as a pointer and reaches
    // CompFactoryNewWorld through its parameters, so it must outlive the worlds made from it.
    void SetupFactoryComponentType(ComponentType* type, FactoryContext* context)
    {
        type->SetContext(context);
        // CompFactoryCreate stores the component's address as user data, and the other callbacks
        // get their component from it.
        type->SetStoresComponentUserData(true);
        type->SetRequiresWorldTransforms(false);
        type->SetUpdateOrder(900);
        type->SetNewWorldFunction(CompFactoryNewWorld);
        type->SetDeleteWorldFunction(CompFactoryDeleteWorld);
        type->SetCreateFunction(CompFactoryCreate);
        type->SetDestroyFunction(CompFactoryDestroy);
        type->SetAddToUpdateFunction(CompFactoryAddToUpdate);
        type->SetGetComponentFunction(CompFactoryGetComponent);
        type->SetUpdateFunction(CompFactoryUpdate);
        type->SetOnMessageFunction(CompFactoryOnMessage);
        type->SetGetPropertyFunction(CompFactoryGetProperty);
    }

    // ------------------------------------------------------------------ registration

    static Result CompFactoryCreateType(const ComponentTypeCreateContext* context, ComponentType* type)
    {
        // Allocated once per type and owned by it from here on. CompFactoryDestroyType deletes it.
        FactoryContext* factory_context = new FactoryContext();
        factory_context->m_Factory = context->m_Factory;
        factory_context->m_ScriptContext = context->m_Script;
        // The project setting, or the default when there is none, caps the factories of each
        // world.
        factory_context->m_MaxFactoryCount =
            GetComponentMaxCount(context->m_Config, "factory.max_count", DEFAULT_FACTORY_MAX_COUNT);
        SetupFactoryComponentType(type, factory_context);
        return RESULT_OK;
    }

    static Result CompFactoryDestroyType(const ComponentTypeCreateContext*, ComponentType* type)
    {
        // The cast is needed because the type keeps an untyped pointer, and deleting through that
        // would be undefined. The context is then cleared, so the type does not keep a dangling
        // pointer.
        delete (FactoryContext*)type->GetContext();
        type->SetContext(0);
        return RESULT_OK;
    }

    // Has static storage because it stays linked in the list of component types after registration
    // returns.
    static ComponentTypeDescriptor g_FactoryComponentTypeDescriptor;

    void RegisterFactoryComponentType()
    {
        // Linking the descriptor twice would make the list a loop.
        static bool registered = false;
        // Later calls return here and leave the list as it is.
        if (registered)
            return;
        registered = true;
        AddComponentTypeDescriptor(&g_FactoryComponentTypeDescriptor, "factoryc", CompFactoryCreateType, CompFactoryDestroyType);
    }
}
