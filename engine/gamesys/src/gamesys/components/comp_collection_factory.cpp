// The collection factory component: one record per component in a fixed
// array of its collection's world, found through the component's user-data
// word. Spawning itself is SpawnFromCollection; this file keeps the
// resources in use and runs the asynchronous prototype loads.
#include <qesdk/gamesys/collection_factory.h>

#include <stdlib.h>
#include <string.h>

#include <gameobject_ydf.h>

#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_pcall.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

namespace qeGameSystem
{
    using namespace qeGameObject;

    static const char*    COLLECTION_FACTORY_TYPE_NAME = "collectionfactoryc";
    static const int16_t  COLLECTION_FACTORY_UPDATE_ORDER = 950;
    // The value is handed to UpdatePreloader once per loading component, so it bounds one
    // factory's load and not the whole pass: three factories loading at once are given 3 x 10 ms
    // between them in one update.
    static const uint32_t PRELOADER_TIME_BUDGET = 10000;   // microseconds per update

    // The storage behind one collection's factories. m_Components is allocated once in
    // CompCollectionFactoryNewWorld and is not resized afterwards, because the user-data words
    // hold raw pointers into it. A slot index is either on m_FreeSlots or belongs to a record with
    // the in-use flag set.
    struct CollectionFactoryWorld
    {
        CollectionFactoryContext*   m_Context;
        CollectionFactoryComponent* m_Components;   // m_Capacity records
        uint32_t                    m_Capacity;
        qeArray<uint32_t>           m_FreeSlots;    // a stack of free slot indices
    };

    // A resource set on the component itself takes precedence over the one the component was
    // created with. The functions here that read flags, prototypes or the collection description
    // go through this choice, so loading, unloading, spawning and status agree on which resource
    // they mean.
    CollectionFactoryResource* CompCollectionFactoryGetResource(CollectionFactoryComponent* component)
    {
        return component->m_DynamicResource ? component->m_DynamicResource : component->m_Resource;
    }

    qeResource::HFactory CompCollectionFactoryGetResourceFactory(CollectionFactoryWorld* world)
    {
        return world->m_Context->m_Factory;
    }

    // The loading state is not consulted here. The call passes on the description of the resource
    // in use and returns whatever SpawnFromCollection answers, so a caller that cares about
    // pending loads asks CompCollectionFactoryGetStatus first.
    Result CompCollectionFactorySpawn(CollectionFactoryWorld*, CollectionFactoryComponent* component, HCollection collection,
                                      const char* id_prefix, const qeVMath::Vector3& position, const qeVMath::Quat& rotation,
                                      const qeVMath::Vector3& scale, InstancePropertyContainers* properties, InstanceIdMap* out_id_map)
    {
        CollectionFactoryResource* resource = CompCollectionFactoryGetResource(component);
        return SpawnFromCollection(collection, resource->m_CollectionDesc, id_prefix, properties, position, rotation, scale, out_id_map);
    }

    // The loading flag belongs to the component while the prototype list belongs to the resource.
    // The flag is tested first, so a component whose load has not been reported yet answers
    // LOADING even if the list is already filled. Without the flag, an empty list reads as
    // UNLOADED, whatever the reason it is empty.
    CollectionFactoryStatus CompCollectionFactoryGetStatus(CollectionFactoryWorld*, CollectionFactoryComponent* component)
    {
        if (component->m_Flags & COLLECTION_FACTORY_COMPONENT_LOADING)
            return COLLECTION_FACTORY_STATUS_LOADING;
        return CompCollectionFactoryGetResource(component)->m_Prototypes.Size() == 0 ? COLLECTION_FACTORY_STATUS_UNLOADED
                                                                                    : COLLECTION_FACTORY_STATUS_LOADED;
    }

    // Gives up what a load holds: the three script references and the preloader. It may be called
    // with nothing pending, as CompCollectionFactoryDestroy does, because the fields are reset to
    // LUA_NOREF and 0 after each release. The loading flag is left alone, so clearing it is up to
    // the caller.
    void ReleaseCollectionFactoryLoadCallback(CollectionFactoryWorld* world, CollectionFactoryComponent* component)
    {
        // The script context is optional. Without one there is no Lua registry to release from,
        // but the fields and the preloader are still reset below.
        lua_State* L = world->m_Context->m_ScriptContext ? qeScript::GetLuaState(world->m_Context->m_ScriptContext) : 0;
        if (L)
        {
            qeScript::Unref(L, LUA_REGISTRYINDEX, component->m_CallbackRef);
            qeScript::Unref(L, LUA_REGISTRYINDEX, component->m_InstanceRef);
            qeScript::Unref(L, LUA_REGISTRYINDEX, component->m_URLRef);
        }
        component->m_CallbackRef = LUA_NOREF;
        component->m_InstanceRef = LUA_NOREF;
        component->m_URLRef = LUA_NOREF;
        if (component->m_Preloader)
            qeResource::DeletePreloader(component->m_Preloader);
        component->m_Preloader = 0;
    }

    // Starts a load and takes over the three registry references when it answers true. The
    // function does not run the callback itself: it sets the loading flag, and a later
    // CompCollectionFactoryUpdate finishes the load and calls back. Call it with no load pending
    // on the component, since the references and the preloader are overwritten here.
    bool CompCollectionFactoryLoad(CollectionFactoryWorld* world, CollectionFactoryComponent* component, int callback_ref, int instance_ref,
                                   int url_ref)
    {
        component->m_CallbackRef = callback_ref;
        component->m_InstanceRef = instance_ref;
        component->m_URLRef = url_ref;
        CollectionFactoryResource* resource = CompCollectionFactoryGetResource(component);
        const uint32_t count = resource->m_CollectionDesc ? resource->m_CollectionDesc->m_Instances.m_Count : 0;
        // There is nothing to fetch when the resource is not loaded dynamically, its prototypes
        // are already there, or the collection has no instances. The flag is still set, without a
        // preloader, so that the update reports success with result 0 and the script gets its
        // callback the same way as after a real load.
        if (!(resource->m_Flags & COLLECTION_FACTORY_RESOURCE_LOAD_DYNAMICALLY) || resource->m_Prototypes.Size() > 0 || count == 0)
        {
            component->m_Flags |= COLLECTION_FACTORY_COMPONENT_LOADING;
            return true;
        }
        // Sized for the worst case of one path per instance. Instances with a null or empty
        // prototype are skipped, so path_count may end up smaller: four instances of which one has
        // no prototype give count 4 and path_count 3. The strings stay owned by the collection
        // description, so just the array is freed.
        const char** paths = (const char**)malloc(sizeof(const char*) * count);
        uint32_t path_count = 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            const char* path = resource->m_CollectionDesc->m_Instances[i].m_Prototype;
            if (path && path[0])
                paths[path_count++] = path;
        }
        // No paths at all is not a failure: the preloader stays 0 and the load completes on the
        // update, as in the early return above. It is a failure when there were paths and no
        // preloader came back, hence the test on path_count below.
        component->m_Preloader = path_count ? qeResource::NewPreloaderForPaths(world->m_Context->m_Factory, paths, path_count) : 0;
        free(paths);
        if (!component->m_Preloader && path_count)
        {
            // The references are forgotten without being released, so on a false answer they still
            // belong to the caller. Releasing them here as well would free them twice if the
            // caller does its own clean-up.
            component->m_CallbackRef = LUA_NOREF;
            component->m_InstanceRef = LUA_NOREF;
            component->m_URLRef = LUA_NOREF;
            return false;
        }
        component->m_Flags |= COLLECTION_FACTORY_COMPONENT_LOADING;
        return true;
    }

    // Answers true when the resource is not loaded dynamically, since its prototypes are not this
    // component's to drop. The loading check looks at this component's flag alone, while the
    // prototypes belong to the resource.
    bool CompCollectionFactoryUnload(CollectionFactoryWorld* world, CollectionFactoryComponent* component)
    {
        CollectionFactoryResource* resource = CompCollectionFactoryGetResource(component);
        if (!(resource->m_Flags & COLLECTION_FACTORY_RESOURCE_LOAD_DYNAMICALLY))
            return true;
        if (component->m_Flags & COLLECTION_FACTORY_COMPONENT_LOADING)
        {
            qeLogError("Trying to unload factory prototype resources while loading.");
            return false;
        }
        // Works on the resource in use, so the status of other components that use the same
        // resource changes with it.
        UnloadCollectionFactoryPrototypes(world->m_Context->m_Factory, resource);
        return true;
    }

    // The blocking counterpart of CompCollectionFactoryLoad: it gets the prototypes within the
    // call and touches neither the loading flag nor the script references.
    qeResource::Result CompCollectionFactoryLoadPrototypes(CollectionFactoryWorld* world, CollectionFactoryComponent* component)
    {
        return LoadCollectionFactoryPrototypes(world->m_Context->m_Factory, CompCollectionFactoryGetResource(component));
    }

    // Runs the completion function with the loading script as the current instance, then puts the
    // previous instance back. The record is not touched after
    // ReleaseCollectionFactoryLoadCallback, because the called script may start a new load on it.
    // The caller must have cleared the loading flag before, or that new load would lose its own
    // flag.
    void CompCollectionFactoryRunLoadCompleteCallback(CollectionFactoryWorld* world, CollectionFactoryComponent* component, int32_t result)
    {
        lua_State* L = world->m_Context->m_ScriptContext ? qeScript::GetLuaState(world->m_Context->m_ScriptContext) : 0;
        if (!L)
        {
            ReleaseCollectionFactoryLoadCallback(world, component);
            return;
        }
        // The stack height is restored from this value on the way out, so the branches below need
        // not balance their pushes.
        const int top = lua_gettop(L);
        qeScript::GetInstance(L);
        // The previous instance is parked in the registry instead of on the stack, since the
        // settop after the call clears the stack back to its old height.
        const int previous = qeScript::Ref(L, LUA_REGISTRYINDEX);
        // Read before the release below, which resets the field to LUA_NOREF and would make the
        // later test report a missing callback each time.
        bool has_callback = component->m_CallbackRef != LUA_NOREF;
        // The values are copied to the stack before their references are released, and being on
        // the stack keeps them from being collected. The order is the call order of PCall:
        // function, then self, then url.
        lua_rawgeti(L, LUA_REGISTRYINDEX, component->m_CallbackRef);
        lua_rawgeti(L, LUA_REGISTRYINDEX, component->m_InstanceRef);
        lua_rawgeti(L, LUA_REGISTRYINDEX, component->m_URLRef);
        // The function may load this factory again, which takes the
        // component's references and preloader: this load's are gone first.
        ReleaseCollectionFactoryLoadCallback(world, component);
        // With function, self and url pushed, index -2 is self. SetInstance consumes the copy,
        // which leaves the three values in place for the call.
        lua_pushvalue(L, -2);
        qeScript::SetInstance(L);
        if (!qeScript::IsInstanceValid(L))
            qeLogError("Could not run collectionfactory.load complete callback because the instance has been deleted.");
        else if (!has_callback)
            qeLogError("No callback set");
        else
        {
            // function, self, url, ok
            lua_pushboolean(L, result == 0);
            // The three arguments are self, url and the success flag, and no results are kept.
            qeScript::PCall(L, 3, 0);
        }
        lua_settop(L, top);
        lua_rawgeti(L, LUA_REGISTRYINDEX, previous);
        qeScript::SetInstance(L);
        qeScript::Unref(L, LUA_REGISTRYINDEX, previous);
        lua_settop(L, top);
    }

    // ------------------------------------------------------------------ component callbacks

    static Result CompCollectionFactoryNewWorld(const CreateWorldParams* params)
    {
        CollectionFactoryContext* context = (CollectionFactoryContext*)params->m_Context;
        // The smaller of the two limits wins: 32 possible instances and a configured maximum of
        // 128 give 32 records, while 1024 instances give 128.
        uint32_t capacity = params->m_MaxComponentInstances < context->m_MaxCollectionFactoryCount ? params->m_MaxComponentInstances
                                                                                                   : context->m_MaxCollectionFactoryCount;
        CollectionFactoryWorld* world = new CollectionFactoryWorld();
        world->m_Context = context;
        world->m_Capacity = capacity;
        world->m_Components = capacity ? (CollectionFactoryComponent*)calloc(capacity, sizeof(CollectionFactoryComponent)) : 0;
        world->m_FreeSlots.SetCapacity(capacity);
        for (uint32_t i = capacity; i > 0; --i)
        {
            CollectionFactoryComponent* component = &world->m_Components[i - 1];
            // calloc leaves the references at 0, which is not LUA_NOREF, so they are set by hand.
            // Indices are pushed from high to low so that the first component gets slot 0: a
            // capacity of 3 pushes 2, 1, 0 and Back() then returns 0.
            component->m_CallbackRef = component->m_InstanceRef = component->m_URLRef = LUA_NOREF;
            world->m_FreeSlots.Push(i - 1);
        }
        *params->m_World = world;
        return RESULT_OK;
    }

    // Frees the storage itself. References, preloaders and component-owned resources are released
    // by CompCollectionFactoryDestroy, so the components have to be destroyed before their world.
    static Result CompCollectionFactoryDeleteWorld(const DeleteWorldParams* params)
    {
        CollectionFactoryWorld* world = (CollectionFactoryWorld*)params->m_World;
        free(world->m_Components);
        delete world;
        return RESULT_OK;
    }

    static Result CompCollectionFactoryCreate(const CreateComponentParams* params)
    {
        CollectionFactoryWorld* world = (CollectionFactoryWorld*)params->m_World;
        // A full world refuses the component before anything is taken, so no slot needs to be
        // given back on this path.
        if (world->m_FreeSlots.Size() == 0)
        {
            LogBufferFullError("Collection factory", "collectionfactory.max_count", world->m_Capacity);
            return RESULT_OUT_OF_RESOURCES;
        }
        uint32_t slot = world->m_FreeSlots.Back();
        world->m_FreeSlots.Pop();
        CollectionFactoryComponent* component = &world->m_Components[slot];
        memset(component, 0, sizeof(*component));
        component->m_CallbackRef = component->m_InstanceRef = component->m_URLRef = LUA_NOREF;
        component->m_Resource = (CollectionFactoryResource*)params->m_Resource;
        component->m_Flags = COLLECTION_FACTORY_COMPONENT_IN_USE;
        *params->m_UserData = (uintptr_t)component;
        return RESULT_OK;
    }

    // The load is dropped first, without running its callback, and then the resource the component
    // owns. m_Resource is not released here, since the component was just handed it on creation.
    static Result CompCollectionFactoryDestroy(const DestroyComponentParams* params)
    {
        CollectionFactoryWorld* world = (CollectionFactoryWorld*)params->m_World;
        CollectionFactoryComponent* component = (CollectionFactoryComponent*)*params->m_UserData;
        ReleaseCollectionFactoryLoadCallback(world, component);
        if (component->m_DynamicResource)
            DestroyCollectionFactoryResource(world->m_Context->m_Factory, component->m_DynamicResource);
        // The slot index is recovered from the record's position in the array. The record is wiped
        // before its index goes back, so the update, which walks the whole array, skips it for
        // lack of the in-use flag.
        uint32_t slot = (uint32_t)(component - world->m_Components);
        memset(component, 0, sizeof(*component));
        component->m_CallbackRef = component->m_InstanceRef = component->m_URLRef = LUA_NOREF;
        world->m_FreeSlots.Push(slot);
        *params->m_UserData = 0;
        return RESULT_OK;
    }

    static Result CompCollectionFactoryAddToUpdate(const AddToUpdateParams* params)
    {
        ((CollectionFactoryComponent*)*params->m_UserData)->m_Flags |= COLLECTION_FACTORY_COMPONENT_ADDED_TO_UPDATE;
        return RESULT_OK;
    }

    // UpdatePreloader passes a single pointer to its completion function, so the two values travel
    // in this struct. It lives on the stack of the update and is valid for that one call.
    struct PreloadCompleteContext
    {
        CollectionFactoryWorld*     m_World;
        CollectionFactoryComponent* m_Component;
    };

    // Run by the preloader when its paths are done. It fills the resource's prototype list while
    // the preloader still exists, so the prototypes are fetched before the preloader lets go.
    // Answering false makes the load fail.
    static bool PreloadComplete(void* user_data)
    {
        PreloadCompleteContext* context = (PreloadCompleteContext*)user_data;
        CollectionFactoryResource* resource = CompCollectionFactoryGetResource(context->m_Component);
        if (!(resource->m_Flags & COLLECTION_FACTORY_RESOURCE_LOAD_DYNAMICALLY))
            return true;
        return LoadCollectionFactoryPrototypes(context->m_World->m_Context->m_Factory, resource) == qeResource::RESULT_OK;
    }

    // Finishes the pending loads. A record with the loading flag but no preloader had nothing to
    // fetch and completes at once with result 0. A pending one keeps its flag and is looked at
    // again in the next update.
    static Result CompCollectionFactoryUpdate(const UpdateComponentsParams* params, UpdateComponentsResult*)
    {
        CollectionFactoryWorld* world = (CollectionFactoryWorld*)params->m_World;
        // The three flags must be set together, so a load started before the component was added
        // to the update waits, and its callback does not run until then.
        const uint8_t wanted = COLLECTION_FACTORY_COMPONENT_IN_USE | COLLECTION_FACTORY_COMPONENT_LOADING |
                               COLLECTION_FACTORY_COMPONENT_ADDED_TO_UPDATE;
        for (uint32_t i = 0; i < world->m_Capacity; ++i)
        {
            CollectionFactoryComponent* component = &world->m_Components[i];
            if ((component->m_Flags & wanted) != wanted)
                continue;
            int32_t result = 0;
            if (component->m_Preloader)
            {
                PreloadCompleteContext context = {world, component};
                qeResource::Result load = qeResource::UpdatePreloader(component->m_Preloader, PreloadComplete, &context, PRELOADER_TIME_BUDGET);
                if (load == qeResource::RESULT_PENDING)
                    continue;
                result = load;
            }
            // Cleared before the callback, which may start another load on this component and set
            // the flag again. That second load is picked up in the next update, because the loop
            // has moved past this slot by then. The preloader is deleted inside the callback
            // function.
            component->m_Flags &= (uint8_t)~COLLECTION_FACTORY_COMPONENT_LOADING;
            CompCollectionFactoryRunLoadCompleteCallback(world, component, result);
        }
        return RESULT_OK;
    }

    // Answers the path hash of the resource in use, so a component with its own resource reports
    // that one. The property id is hashed on the first call and kept.
    static PropertyResult CompCollectionFactoryGetProperty(const GetPropertyParams* params, PropertyValue* out_value)
    {
        static const uint64_t PROTOTYPE = qeHashString64("prototype");
        if (params->m_PropertyId != PROTOTYPE)
            return PROPERTY_RESULT_NOT_FOUND;
        CollectionFactoryComponent* component = (CollectionFactoryComponent*)*params->m_UserData;
        out_value->m_Variant = PropertyVariant::FromHash(CompCollectionFactoryGetResource(component)->m_CollectionPathHash);
        return PROPERTY_RESULT_OK;
    }

    void SetupCollectionFactoryComponentType(ComponentType* type, CollectionFactoryContext* context)
    {
        type->SetContext(context);
        type->SetUpdateOrder(COLLECTION_FACTORY_UPDATE_ORDER);
        type->SetStoresComponentUserData(true);
        type->SetRequiresWorldTransforms(false);
        type->SetNewWorldFunction(CompCollectionFactoryNewWorld);
        type->SetDeleteWorldFunction(CompCollectionFactoryDeleteWorld);
        type->SetCreateFunction(CompCollectionFactoryCreate);
        type->SetDestroyFunction(CompCollectionFactoryDestroy);
        type->SetAddToUpdateFunction(CompCollectionFactoryAddToUpdate);
        type->SetUpdateFunction(CompCollectionFactoryUpdate);
        type->SetGetPropertyFunction(CompCollectionFactoryGetProperty);
    }

    // ------------------------------------------------------------------ registration

    static Result CompCollectionFactoryCreateType(const ComponentTypeCreateContext* context, ComponentType* type)
    {
        // One context is shared by the worlds of this type. It is owned by the type and deleted in
        // CompCollectionFactoryDestroyType, so worlds, which keep a pointer to it, must be gone by
        // then.
        CollectionFactoryContext* factory_context = new CollectionFactoryContext();
        factory_context->m_Factory = context->m_Factory;
        factory_context->m_ScriptContext = context->m_Script;
        factory_context->m_MaxCollectionFactoryCount =
            GetComponentMaxCount(context->m_Config, "collectionfactory.max_count", DEFAULT_COLLECTION_FACTORY_MAX_COUNT);
        SetupCollectionFactoryComponentType(type, factory_context);
        return RESULT_OK;
    }

    static Result CompCollectionFactoryDestroyType(const ComponentTypeCreateContext*, ComponentType* type)
    {
        delete (CollectionFactoryContext*)type->GetContext();
        type->SetContext(0);
        return RESULT_OK;
    }

    static ComponentTypeDescriptor g_CollectionFactoryComponentTypeDescriptor;

    void RegisterCollectionFactoryComponentType()
    {
        // The descriptor is a single static object, so a second call must not add it again. The
        // flag makes repeated registration do nothing.
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        AddComponentTypeDescriptor(&g_CollectionFactoryComponentTypeDescriptor, COLLECTION_FACTORY_TYPE_NAME,
                                   CompCollectionFactoryCreateType, CompCollectionFactoryDestroyType);
    }
}
