// Component types (static declaration, creation from the resource types,
// registration and update order) and the components of an instance
// (creation with unwinding, destruction, init, final, add-to-update, lookups
// and the rebuild of instances when their prototype is reloaded, with the
// records retired while a script of theirs runs).
//
// User data: an instance keeps one word per prototype component whose type
// stores user data, in prototype order; the word of component i is at the
// position that counts the earlier components whose type stores user data.
//
// A record's m_Prototype lists exactly the components its words were made
// for, at every moment: a recreate swaps the live prototype's components in
// place and puts every record made from the old ones on the previous list
// at once (SwapPrototypeComponents), before any script runs; the previous
// list stays until the last record standing on it is rebuilt or freed. So
// every walk over a record (init, final, messages, a reload's
// notifications, GetComponent) reads the list its words belong to, in any
// collection: registered, withdrawn, retired or waiting for its init.
#include "gameobject/gameobject_private.h"
#include "gameobject/comp_anim.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include "gameobject/res_gameobject.h"
#include "ylib/profile.h"

namespace qeGameObject
{
    static ComponentTypeDescriptor* g_ComponentTypeDescriptors = 0;

    static const uint32_t MAX_COMPONENTS_PER_INSTANCE = 65536;

    // ------------------------------------------------------------------ static declaration

    void AddComponentTypeDescriptor(ComponentTypeDescriptor* descriptor, const char* name,
                                    ComponentTypeCreateFunction create_fn, ComponentTypeDestroyFunction destroy_fn)
    {
        qeLogDebug("Registered component type descriptor %s", name);
        descriptor->m_Name = name;
        descriptor->m_CreateTypeFunction = create_fn;
        descriptor->m_DestroyTypeFunction = destroy_fn;
        descriptor->m_TypeIndex = 0;
        descriptor->m_Next = g_ComponentTypeDescriptors;
        g_ComponentTypeDescriptors = descriptor;
    }

    ComponentTypeDescriptor* GetFirstComponentTypeDescriptor()
    {
        return g_ComponentTypeDescriptors;
    }

    void SetComponentTypeDescriptors(ComponentTypeDescriptor* head)
    {
        g_ComponentTypeDescriptors = head;
    }

    Result CreateRegisteredComponentTypes(const ComponentTypeCreateContext* context)
    {
        HRegister regist = context->m_Register;
        for (ComponentTypeDescriptor* descriptor = g_ComponentTypeDescriptors; descriptor; descriptor = descriptor->m_Next)
        {
            ComponentType type;
            memset(&type, 0, sizeof(type));

            qeResource::HResourceType resource_type = 0;
            qeResource::Result resource_result = qeResource::GetTypeFromExtension(context->m_Factory, descriptor->m_Name, &resource_type);
            if (resource_result != qeResource::RESULT_OK)
            {
                qeLogWarning("Unable to get resource type for '%s': %s", descriptor->m_Name, qeResource::ResultToString(resource_result));
                return RESULT_UNKNOWN_ERROR;
            }
            if (FindComponentType(regist, resource_type, 0))
                qeLogWarning("Component type '%s' already added!", descriptor->m_Name);

            type.m_ResourceType = resource_type;
            type.m_Name = descriptor->m_Name;
            type.m_NameHash = qeHashString64(descriptor->m_Name);
            type.m_Flags = (regist->m_ComponentTypeCount & COMPONENT_TYPE_INDEX_MASK) | COMPONENT_TYPE_STORES_USER_DATA;

            if (descriptor->m_CreateTypeFunction)
            {
                Result result = descriptor->m_CreateTypeFunction(context, &type);
                if (result != RESULT_OK)
                    return result;
            }
            uint32_t index = regist->m_ComponentTypeCount;
            Result result = RegisterComponentType(regist, &type);
            if (result != RESULT_OK)
                return result;
            descriptor->m_TypeIndex = (uint16_t)index;
        }
        return RESULT_OK;
    }

    Result DestroyRegisteredComponentTypes(const ComponentTypeCreateContext* context)
    {
        HRegister regist = context->m_Register;
        for (ComponentTypeDescriptor* descriptor = g_ComponentTypeDescriptors; descriptor; descriptor = descriptor->m_Next)
        {
            if (!descriptor->m_DestroyTypeFunction || descriptor->m_TypeIndex >= regist->m_ComponentTypeCount)
                continue;
            ComponentType* type = &regist->m_ComponentTypes[descriptor->m_TypeIndex];
            if (descriptor->m_DestroyTypeFunction(context, type) != RESULT_OK)
                qeLogError("Failed to destroy component type %s", descriptor->m_Name);
        }
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ the register's types

    Result RegisterComponentType(HRegister regist, const ComponentType* type)
    {
        if (regist->m_ComponentTypeCount >= MAX_COMPONENT_TYPES)
            return RESULT_OUT_OF_RESOURCES;
        if (FindComponentType(regist, type->m_ResourceType, 0))
            return RESULT_ALREADY_REGISTERED;
        if ((type->m_FixedUpdateFunction || type->m_UpdateFunction || type->m_LateUpdateFunction) && !type->m_AddToUpdateFunction)
        {
            qeLogWarning("Registering an Update/FixedUpdate/LateUpdate function for '%s' requires the registration of an AddToUpdate function.",
                         type->m_Name ? type->m_Name : "");
            return RESULT_INVALID_OPERATION;
        }
        uint32_t index = regist->m_ComponentTypeCount;
        ComponentType* entry = &regist->m_ComponentTypes[index];
        *entry = *type;
        entry->m_NameHash = entry->m_Name ? qeHashString64(entry->m_Name) : 0;
        // The index bits always name the entry, also for types that game
        // systems register directly without filling them in.
        entry->m_Flags = (entry->m_Flags & ~COMPONENT_TYPE_INDEX_MASK) | index;
        regist->m_ComponentTypesOrder[index] = (uint16_t)index;
        regist->m_ComponentTypeCount = index + 1;
        return RESULT_OK;
    }

    ComponentType* FindComponentType(HRegister regist, qeResource::HResourceType resource_type, uint32_t* out_index)
    {
        for (uint32_t i = 0; i < regist->m_ComponentTypeCount; ++i)
        {
            if (regist->m_ComponentTypes[i].m_ResourceType == resource_type)
            {
                if (out_index)
                    *out_index = i;
                return &regist->m_ComponentTypes[i];
            }
        }
        return 0;
    }

    uint32_t GetComponentTypeCount(HRegister regist)
    {
        return regist->m_ComponentTypeCount;
    }

    ComponentType* GetComponentTypeAt(HRegister regist, uint32_t index)
    {
        return index < regist->m_ComponentTypeCount ? &regist->m_ComponentTypes[index] : 0;
    }

    uint32_t GetComponentTypeOrderAt(HRegister regist, uint32_t position)
    {
        return position < regist->m_ComponentTypeCount ? regist->m_ComponentTypesOrder[position] : 0xFFFFFFFF;
    }

    Result SetComponentTypeUpdateOrder(HRegister regist, qeResource::HResourceType resource_type, int16_t order)
    {
        ComponentType* type = FindComponentType(regist, resource_type, 0);
        if (!type)
            return RESULT_TYPE_NOT_FOUND;
        type->m_UpdateOrder = order;
        return RESULT_OK;
    }

    static HRegister g_SortRegister = 0;

    static int CompareUpdateOrder(const void* a, const void* b)
    {
        int16_t order_a = g_SortRegister->m_ComponentTypes[*(const uint16_t*)a].m_UpdateOrder;
        int16_t order_b = g_SortRegister->m_ComponentTypes[*(const uint16_t*)b].m_UpdateOrder;
        return (int)order_a - (int)order_b;
    }

    void SortComponentTypes(HRegister regist)
    {
        g_SortRegister = regist;
        qsort(regist->m_ComponentTypesOrder, regist->m_ComponentTypeCount, sizeof(uint16_t), CompareUpdateOrder);
        g_SortRegister = 0;
    }

    void ApplyComponentTypeUpdateOrder(HRegister regist, qeResource::HFactory factory, const char* list)
    {
        if (list)
        {
            int16_t order = 0;
            const char* item = list;
            while (*item)
            {
                const char* end = strchr(item, ',');
                size_t length = end ? (size_t)(end - item) : strlen(item);
                if (length > 0)
                {
                    char extension[64];
                    bool fits = length < sizeof(extension);
                    if (fits)
                    {
                        memcpy(extension, item, length);
                        extension[length] = 0;
                    }
                    qeResource::HResourceType type = fits ? qeResource::FindTypeByExtension(factory, extension) : 0;
                    if (type)
                        SetComponentTypeUpdateOrder(regist, type, order++);
                    else
                        qeLogError("Unknown resource-type extension for update_order: %.*s", (int)length, item);
                }
                item += length;
                if (*item == ',')
                    ++item;
            }
        }
        SortComponentTypes(regist);
    }

    // ------------------------------------------------------------------ components of an instance

    static void FillComponentParams(ComponentParams* params, Collection* collection, Instance* instance, const ComponentType* type,
                                    uintptr_t* user_data)
    {
        params->m_Collection = collection->m_HCollection;
        params->m_Instance = MakeCheckedInstanceHandle(collection, instance);
        params->m_World = collection->m_ComponentWorlds[type->GetTypeIndex()];
        params->m_Context = type->m_Context;
        params->m_UserData = user_data;
    }

    // Destroys components [0, count) of the instance in prototype order.
    static void DestroyComponentRange(Collection* collection, Instance* instance, uint32_t count)
    {
        Prototype* prototype = instance->m_Prototype;
        uintptr_t* words = GetUserData(instance);
        uint32_t next_word = 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            const ComponentType* type = prototype->m_Components[i].m_Type;
            uintptr_t* user_data = type->StoresComponentUserData() ? &words[next_word++] : 0;
            if (!type->m_DestroyFunction)
                continue;
            uint32_t scope_hash = 0;
            qeProfile::ScopedScope scope(type->m_Name, &scope_hash);
            DestroyComponentParams params;
            FillComponentParams(&params, collection, instance, type, user_data);
            type->m_DestroyFunction(&params);
        }
    }

    Result CreateComponents(Collection* collection, Instance* instance)
    {
        QE_PROFILE_SCOPE("CreateComponents");
        Prototype* prototype = instance->m_Prototype;
        uint32_t count = prototype->m_ComponentCount;
        if (count >= MAX_COMPONENTS_PER_INSTANCE)
        {
            qeLogWarning("Too many components in game object: %u (max is %u)", count, MAX_COMPONENTS_PER_INSTANCE);
            return RESULT_OUT_OF_RESOURCES;
        }

        HInstance handle = MakeCheckedInstanceHandle(collection, instance);
        uintptr_t* words = GetUserData(instance);
        uint32_t next_word = 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            const PrototypeComponent& component = prototype->m_Components[i];
            const ComponentType* type = component.m_Type;
            Result result = RESULT_OK;
            uintptr_t* user_data = 0;
            if (type->StoresComponentUserData())
            {
                user_data = &words[next_word++];
                *user_data = 0;
            }
            if (!type->m_CreateFunction)
            {
                // A type without components (the property animation type,
                // for one) named by a prototype: refuse the instance.
                qeLogError("The component type '%s' can not create components.", type->m_Name ? type->m_Name : "");
                result = RESULT_INVALID_OPERATION;
            }
            else
            {
                uint32_t scope_hash = 0;
                qeProfile::ScopedScope scope(type->m_Name, &scope_hash);
                CreateComponentParams params;
                params.m_Instance = handle;
                memcpy(params.m_Position, component.m_Position, sizeof(params.m_Position));
                memcpy(params.m_Rotation, component.m_Rotation, sizeof(params.m_Rotation));
                memcpy(params.m_Scale, component.m_Scale, sizeof(params.m_Scale));
                params.m_PropertySet = component.m_PropertySet;
                params.m_Resource = component.m_Resource;
                params.m_World = collection->m_ComponentWorlds[type->GetTypeIndex()];
                params.m_Context = type->m_Context;
                params.m_UserData = user_data;
                params.m_ComponentIndex = (uint16_t)i;
                result = type->m_CreateFunction(&params);
            }
            if (result != RESULT_OK)
            {
                DestroyComponentRange(collection, instance, i);
                return result;
            }
        }
        return RESULT_OK;
    }

    void DestroyComponents(Collection* collection, Instance* instance)
    {
        QE_PROFILE_SCOPE("DestroyComponents");
        DestroyComponentRange(collection, instance, instance->m_Prototype->m_ComponentCount);
    }

    // One of the per-component functions that take the component's
    // parameters and answer a result (init, final, add to update).
    typedef Result (*ComponentCall)(const ComponentParams* params);

    // Calls `function` of each component whose type has it, in prototype
    // order, the first `count` of them at most. With `stop_at_failure` the
    // walk ends at the first failure; otherwise every component is called
    // and any failure makes it false. An init walk (`init`) notes each
    // component as called before its init runs, and ends where a final of
    // the object came meanwhile (its init's game code finalized the
    // object's collection, or rebuilt it).
    static bool CallComponents(Collection* collection, Instance* instance, ComponentCall ComponentType::*function,
                               bool stop_at_failure, uint32_t count = UINT32_MAX, InitWalk* init = 0)
    {
        ComponentWalk walk(collection, instance);
        // (the record stands while the walk holds it: set and restored within)
        InitWalk* outer = 0;
        if (init)
        {
            outer = instance->m_InitWalk;
            if (outer)
                outer->m_Ended = true;
            instance->m_InitWalk = init;
        }
        uintptr_t* words = GetUserData(instance);
        uint32_t next_word = 0;
        bool result = true;
        const uint32_t end = count < walk.m_Count ? count : walk.m_Count;
        for (uint32_t i = 0; i < end; ++i)
        {
            if (init && init->m_Ended)
                break;
            if (init)
                init->m_Called = i + 1;
            const ComponentType* type = walk.m_Components[i].m_Type;
            uintptr_t* user_data = type->StoresComponentUserData() ? &words[next_word++] : 0;
            if (!(type->*function))
                continue;
            ComponentParams params;
            FillComponentParams(&params, collection, instance, type, user_data);
            if ((type->*function)(&params) != RESULT_OK)
            {
                result = false;
                if (stop_at_failure)
                    break;
            }
        }
        if (init)
            instance->m_InitWalk = outer;
        return result;
    }

    // The game code of a component's init may finalize the object (a
    // replacement it makes takes the object's collection, or rebuilds the
    // object) before the components after it ran theirs: that final reaches
    // only the components whose init was called, and none of the others runs
    // its init after the object's final. A walk of the object's inits begun
    // meanwhile (its collection initialized again) takes over from this one.
    bool InitComponents(Collection* collection, Instance* instance)
    {
        InitWalk walk;
        bool result = CallComponents(collection, instance, &ComponentType::m_InitFunction, false, UINT32_MAX, &walk);
        // What was posted to the object before its init follows it.
        ReleasePostsForObjectInit(collection, instance);
        return result;
    }

    bool FinalComponents(Collection* collection, Instance* instance)
    {
        InitWalk* init = instance->m_InitWalk;
        if (!init)
            return CallComponents(collection, instance, &ComponentType::m_FinalFunction, true);
        init->m_Ended = true;
        return CallComponents(collection, instance, &ComponentType::m_FinalFunction, true, init->m_Called);
    }

    bool AddComponentsToUpdate(Collection* collection, Instance* instance)
    {
        instance->m_ToBeAdded = 0;
        // A rebuilt record waiting for its init joins the update after it.
        if (instance->m_ToBeDeleted || instance->m_InitPending)
            return true;
        return CallComponents(collection, instance, &ComponentType::m_AddToUpdateFunction, false);
    }

    // The user-data word of component `index`, or null when its type stores none.
    static uintptr_t* UserDataOf(Instance* instance, uint32_t index)
    {
        Prototype* prototype = instance->m_Prototype;
        if (!prototype->m_Components[index].m_Type->StoresComponentUserData())
            return 0;
        uint32_t word = 0;
        for (uint32_t i = 0; i < index; ++i)
        {
            if (prototype->m_Components[i].m_Type->StoresComponentUserData())
                ++word;
        }
        return &GetUserData(instance)[word];
    }

    Result GetComponentIdAt(HInstance handle, uint32_t index, uint64_t* out_id)
    {
        *out_id = 0;
        Instance* instance = GetInstanceFromHandle(handle, 0);
        if (!instance)
            return RESULT_INVALID_INSTANCE;
        if (index >= instance->m_Prototype->m_ComponentCount)
            return RESULT_COMPONENT_NOT_FOUND;
        *out_id = instance->m_Prototype->m_Components[index].m_Id;
        return RESULT_OK;
    }

    Result GetComponentIndex(HInstance handle, uint64_t component_id, uint16_t* out_index)
    {
        *out_index = 0;
        Instance* instance = GetInstanceFromHandle(handle, 0);
        if (!instance)
            return RESULT_INVALID_INSTANCE;
        Prototype* prototype = instance->m_Prototype;
        for (uint32_t i = 0; i < prototype->m_ComponentCount; ++i)
        {
            if (prototype->m_Components[i].m_Id == component_id)
            {
                *out_index = (uint16_t)i;
                return RESULT_OK;
            }
        }
        return RESULT_COMPONENT_NOT_FOUND;
    }

    Result GetComponent(Collection* collection, Instance* instance, uint64_t component_id, uint32_t* out_type_index,
                        void** out_component, void** out_world)
    {
        Prototype* prototype = instance->m_Prototype;
        for (uint32_t i = 0; i < prototype->m_ComponentCount; ++i)
        {
            const PrototypeComponent& component = prototype->m_Components[i];
            if (component.m_Id != component_id)
                continue;
            const ComponentType* type = component.m_Type;
            uintptr_t* user_data = UserDataOf(instance, i);
            uintptr_t word = user_data ? *user_data : 0;
            void* world = collection->m_ComponentWorlds[type->GetTypeIndex()];
            *out_type_index = component.m_TypeIndex;
            if (type->m_GetFunction)
            {
                GetComponentParams params;
                params.m_World = world;
                params.m_UserData = word;
                *out_component = type->m_GetFunction(&params);
            }
            else
            {
                *out_component = (void*)word;
            }
            if (out_world)
                *out_world = world;
            return RESULT_OK;
        }
        return RESULT_COMPONENT_NOT_FOUND;
    }

    Result GetComponent(HInstance handle, uint64_t component_id, uint32_t* out_type_index, void** out_component, void** out_world)
    {
        *out_type_index = 0;
        *out_component = 0;
        if (out_world)
            *out_world = 0;
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        if (!instance)
            return RESULT_INVALID_INSTANCE;
        return GetComponent(collection, instance, component_id, out_type_index, out_component, out_world);
    }

    // ------------------------------------------------------------------ the component list of a record

    void StandRecordOn(qeResource::HFactory factory, Instance* instance, Prototype* prototype)
    {
        Prototype* old = instance->m_Prototype;
        if (old == prototype)
            return;
        if (prototype->m_Live)
            ++prototype->m_Users;
        instance->m_Prototype = prototype;
        if (old && old->m_Live)
            ReleasePreviousList(factory, old);
    }

    static void StandOnPreviousList(Collection* collection, Instance* instance, Prototype* live, Prototype* previous)
    {
        if (instance && instance->m_Prototype == live)
            StandRecordOn(collection->m_Factory, instance, previous);
    }

    void SwapPrototypeComponents(HRegister regist, Prototype* live, Prototype* fresh)
    {
        PrototypeComponent* components = live->m_Components;
        uint32_t count = live->m_ComponentCount;
        live->m_Components = fresh->m_Components;
        live->m_ComponentCount = fresh->m_ComponentCount;
        fresh->m_Components = components;
        fresh->m_ComponentCount = count;
        fresh->m_Live = live;
        if (!regist)
            return;
        // Every collection that has records holds a slot: registered ones,
        // withdrawn and retired ones, and those waiting for their init.
        const qeArray<CollectionSlot>& slots = regist->m_CollectionRegistry;
        for (uint32_t s = 0; s < slots.Size(); ++s)
        {
            Collection* collection = slots[s].m_Collection;
            if (!collection)
                continue;
            for (uint32_t i = 0; i < collection->m_Instances.Size(); ++i)
                StandOnPreviousList(collection, collection->m_Instances[i], live, fresh);
            for (uint32_t i = 0; i < collection->m_RetiredInstances.Size(); ++i)
                StandOnPreviousList(collection, collection->m_RetiredInstances[i], live, fresh);
            for (uint32_t i = 0; i < collection->m_LeftRecords.Size(); ++i)
                StandOnPreviousList(collection, collection->m_LeftRecords[i], live, fresh);
        }
    }

    // Keeps a replaced record whose script runs, with its components and the
    // previous prototype they were made from, until the collection's
    // post-update.
    static void RetireRecord(Collection* collection, Instance* old_instance, Prototype* previous)
    {
        StandRecordOn(collection->m_Factory, old_instance, previous);
        qeArray<Instance*>& retired = collection->m_RetiredInstances;
        if (retired.Full())
            retired.OffsetCapacity(4);
        retired.Push(old_instance);
    }

    // ------------------------------------------------------------------ reloading

    // The old instance of a failed rebuild cannot keep its components: the
    // live prototype already lists the new ones, and the factory destroys the
    // previous list right after the reload. Its components are finalized and
    // destroyed against the previous list while it still exists, and the
    // instance goes on without components. Its reference to the prototype
    // cannot be dropped inside the factory's reload (it may be the last), so
    // the collection takes it over as a runtime resource and releases it when
    // it goes (only one is kept per path; a second one is released at once).
    static bool KeepPrototypeReference(Collection* collection, Prototype* live);

    static void LogFailedRebuild(const char* name)
    {
        qeLogError("The game object instance could not be rebuilt from the reloaded prototype %s; it keeps no components.",
                   name ? name : "");
    }

    static void DropComponentsOfFailedRebuild(Collection* collection, Instance* instance, Prototype* previous, Prototype* live,
                                              const char* name)
    {
        LogFailedRebuild(name);
        StandRecordOn(collection->m_Factory, instance, previous);
        if (instance->m_Initialized)
            FinalComponents(collection, instance);
        DestroyComponents(collection, instance);
        StandRecordOn(collection->m_Factory, instance, &g_EmptyPrototype);
        instance->m_EmptiedFrom = KeepPrototypeReference(collection, live) ? live : 0;
        MoveInstanceAnimations(collection, MakeCheckedInstanceHandle(collection, instance), instance, instance);
    }

    // True when the collection holds a reference to `live` from here on.
    static bool KeepPrototypeReference(Collection* collection, Prototype* live)
    {
        uint64_t path_hash = 0;
        if (!collection->m_Factory || qeResource::GetPath(collection->m_Factory, live, &path_hash) != qeResource::RESULT_OK)
            return false;
        QE_MUTEX_SCOPED_LOCK(collection->m_Mutex);
        qeArray<uint64_t>& list = collection->m_DynamicResources;
        for (uint32_t i = 0; i < list.Size(); ++i)
        {
            if (list[i] == path_hash)
            {
                qeResource::Release(collection->m_Factory, live);   // the listed reference keeps it alive
                return true;
            }
        }
        if (list.Full())
            list.OffsetCapacity(1);
        list.Push(path_hash);
        return true;
    }

    // ------------------------------------------------------------------ scripts running, retired records

    HRunningScript EnterInstanceScript(HInstance handle)
    {
        Instance* instance = GetInstanceFromHandle(handle, 0);
        if (instance)
            ++instance->m_RunningScripts;
        return instance;
    }

    void LeaveInstanceScript(HRunningScript instance)
    {
        if (instance)
            --instance->m_RunningScripts;
    }

    // Finalizes and destroys the components of a record that a rebuilt one
    // replaced, and frees it (after the walks of the collection that run,
    // DiscardRecord). The final callbacks run with the rebuilt record
    // in the slot: what their scripts do to their object through its handle
    // or id (go functions, messages, a replacement of its prototype) reaches
    // the object as it now is. The destroy callbacks find their own record
    // there (a model's bones hang from it), which stands in the slot
    // meanwhile.
    static void DestroyReplacedRecord(Collection* collection, Instance* old_instance)
    {
        uint32_t index = old_instance->m_Index;
        if (old_instance->m_Initialized)
        {
            old_instance->m_Initialized = 0;
            FinalComponents(collection, old_instance);
        }
        Instance* current = collection->m_Instances[index];
        collection->m_Instances[index] = old_instance;
        DestroyComponents(collection, old_instance);
        collection->m_Instances[index] = current;
        qeHashRelease64(&old_instance->m_PathHashState);
        DiscardRecord(collection, old_instance);
    }

    // The record in the slot (of that handle) runs its init once no retired
    // record of the instance is left to finalize: a rebuild while the old
    // record's script ran left it waiting (ReloadInstance).
    static void InitWaitingRecord(Collection* collection, uint32_t index, uint32_t version)
    {
        if (collection->m_ToBeDeleted)
            return;
        const qeArray<Instance*>& retired = collection->m_RetiredInstances;
        for (uint32_t i = 0; i < retired.Size(); ++i)
        {
            if (retired[i]->m_Index == index && retired[i]->m_Version == version)
                return;
        }
        Instance* instance = collection->m_Instances[index];
        if (!instance || instance->m_Version != version || !instance->m_InitPending)
            return;
        instance->m_InitPending = 0;
        instance->m_Initialized = 1;
        InitComponents(collection, instance);
        // An init that rebuilt the instance again left its successor waiting.
        if (collection->m_Instances[index] == instance && !instance->m_ToBeAdded)
            AddComponentsToUpdate(collection, instance);
    }

    void DestroyRetiredInstances(Collection* collection, bool even_running)
    {
        // The records retired before this call, in the order they were: the
        // finals and inits run here may retire more, which wait for the next
        // post-update (a script that replaces its prototype in every init
        // would otherwise never let this end). When the collection goes,
        // every one goes.
        qeArray<Instance*>& retired = collection->m_RetiredInstances;
        uint32_t end = retired.Size();
        // (A final run here may delete an instance at once, which takes its
        // own retired records out of the list: the size bounds the walk.)
        for (uint32_t i = 0; i < retired.Size() && (even_running || i < end);)
        {
            Instance* instance = retired[i];
            if (instance->m_RunningScripts > 0 && !even_running)
            {
                ++i;
                continue;
            }
            retired.Erase(i);
            --end;
            uint32_t index = instance->m_Index;
            uint32_t version = instance->m_Version;
            DestroyReplacedRecord(collection, instance);
            if (!even_running)
                InitWaitingRecord(collection, index, version);
        }
        if (retired.Empty() && retired.Capacity() > 0)
            retired.SetCapacity(0);
    }

    void DropRetiredRecordsOf(Collection* collection, Instance* instance)
    {
        qeArray<Instance*>& retired = collection->m_RetiredInstances;
        for (uint32_t i = 0; i < retired.Size();)
        {
            Instance* old_instance = retired[i];
            if (old_instance->m_Index != instance->m_Index || old_instance->m_Version != instance->m_Version)
            {
                ++i;
                continue;
            }
            old_instance->m_Initialized = 0;
            if (old_instance->m_RunningScripts > 0)
            {
                ++i;
                continue;
            }
            retired.Erase(i);
            DestroyReplacedRecord(collection, old_instance);
        }
    }

    // True when the script running now (the current script instance: also
    // one that a timer, an animation or another completion callback runs)
    // belongs to the record, by its address.
    static bool RunsCurrentScript(Collection* collection, Instance* instance)
    {
        lua_State* L = g_ScriptContext ? qeScript::GetLuaState(g_ScriptContext) : 0;
        qeMessage::URL url;
        if (!L || !qeScript::GetURL(L, &url))
            return false;
        return url.m_Socket == collection->m_ComponentSocket && url.m_Path == instance->m_Identifier;
    }

    // ------------------------------------------------------------------ reloading

    // A record for the rebuilt instance: everything that makes it the same
    // instance comes from the old record; it has no components yet. Its
    // memory comes from the collection's kept records as a spawn's does:
    // the old record goes back there (DiscardRecord), so alternating
    // rebuilds reuse the same few records.
    static Instance* NewRebuiltRecord(Collection* collection, Instance* old_instance, Prototype* reloaded, uint32_t user_data_count)
    {
        void* memory = TakeRecord(collection, user_data_count);
        if (!memory)
            return 0;
        Instance* instance = new (memory) Instance();
        instance->m_Transform = old_instance->m_Transform;
        instance->m_EulerRotation = old_instance->m_EulerRotation;
        instance->m_PrevEulerRotation = old_instance->m_PrevEulerRotation;
        instance->m_Prototype = reloaded;
        instance->m_EmptiedFrom = 0;
        instance->m_ReservedIndex = old_instance->m_ReservedIndex;
        instance->m_Version = old_instance->m_Version;
        instance->m_Identifier = old_instance->m_Identifier;
        qeHashClone64(&instance->m_PathHashState, &old_instance->m_PathHashState, true);
        instance->m_Depth = old_instance->m_Depth;
        instance->m_Initialized = 0;
        instance->m_Bone = old_instance->m_Bone;
        instance->m_Generated = old_instance->m_Generated;
        // The deletion, add-to-update and init lists are threaded through
        // the records: the new record takes the old one's place in them.
        instance->m_ToBeDeleted = old_instance->m_ToBeDeleted;
        instance->m_ToBeAdded = old_instance->m_ToBeAdded;
        // One that the collection's init is about to reach is initialized
        // (and joins the update) there.
        instance->m_ToBeInitialized = old_instance->m_ToBeInitialized && !old_instance->m_Initialized && !old_instance->m_InitPending;
        instance->m_InitPending = 0;
        // A record of a finalized object stays finalized until its init.
        instance->m_Finalized = old_instance->m_Finalized;
        instance->m_Pad = 0;
        instance->m_Parent = old_instance->m_Parent;
        instance->m_Index = old_instance->m_Index;
        instance->m_LevelIndex = old_instance->m_LevelIndex;
        instance->m_NextToDelete = old_instance->m_NextToDelete;
        instance->m_NextToAdd = old_instance->m_NextToAdd;
        instance->m_SiblingIndex = old_instance->m_SiblingIndex;
        instance->m_FirstChildIndex = old_instance->m_FirstChildIndex;
        instance->m_ComponentInstanceUserDataCount = user_data_count;
        instance->m_RunningScripts = 0;
        memset(GetUserData(instance), 0, sizeof(uintptr_t) * user_data_count);
        return instance;
    }

    // Rebuilds the instance in slot `index`, whose record stands on the
    // previous component list `previous` it was made from (since the swap),
    // from the live prototype `reloaded`, which lists the new components.
    // The old record's final runs before the new record's init. A record
    // whose script runs (the one that replaced the prototype, say) must keep
    // its instance, its components and what the callers below it hold for
    // the rest of its call: it is retired with the previous prototype until
    // the collection's post-update, and the new record's init waits for its
    // final there.
    void ReloadInstance(Collection* collection, uint32_t index, Prototype* previous, Prototype* reloaded, const char* name)
    {
        Instance* old_instance = collection->m_Instances[index];
        const bool swapped = previous && previous != reloaded;
        const bool running = old_instance->m_RunningScripts > 0 || RunsCurrentScript(collection, old_instance);
        const HInstance handle = MakeCheckedInstanceHandle(collection, old_instance);
        bool typed = true;
        uint32_t user_data_count = 0;
        for (uint32_t i = 0; i < reloaded->m_ComponentCount; ++i)
        {
            const ComponentType* type = reloaded->m_Components[i].m_Type;
            if (!type)
            {
                qeLogError("Internal error. Component type #%d for '%s' not found.", (int)i, name ? name : "");
                typed = false;
                break;
            }
            if (type->StoresComponentUserData())
                ++user_data_count;
        }
        Instance* instance = NewRebuiltRecord(collection, old_instance, reloaded, typed ? user_data_count : 0);
        if (!instance)
        {
            qeLogError("Out of memory rebuilding a game object instance from %s.", name ? name : "");
            if (swapped)
                DropComponentsOfFailedRebuild(collection, old_instance, previous, reloaded, name);
            return;
        }

        collection->m_Instances[index] = instance;
        if (!typed || CreateComponents(collection, instance) != RESULT_OK)
        {
            if (running && swapped)
            {
                // The old components cannot stay (the prototype lists the
                // new ones), but the running script keeps them to the end of
                // its call: the slot takes a record of no components, which
                // goes on as the instance, and the old one is retired.
                LogFailedRebuild(name);
                StandRecordOn(collection->m_Factory, instance, &g_EmptyPrototype);
                instance->m_ComponentInstanceUserDataCount = 0;
                instance->m_Initialized = old_instance->m_Initialized;
                // One whose init waited (rebuilt before, while a script ran)
                // goes on waiting, so that what is posted to it meanwhile
                // reaches nothing after that init rather than waiting on.
                instance->m_InitPending = !old_instance->m_Initialized && old_instance->m_InitPending;
                instance->m_EmptiedFrom = KeepPrototypeReference(collection, reloaded) ? reloaded : 0;
                MoveInstanceAnimations(collection, handle, old_instance, instance);
                RetireRecord(collection, old_instance, previous);
                return;
            }
            collection->m_Instances[index] = old_instance;
            qeHashRelease64(&instance->m_PathHashState);
            DiscardRecord(collection, instance);
            if (swapped)
                DropComponentsOfFailedRebuild(collection, old_instance, previous, reloaded, name);
            return;
        }
        // Animations of the object's transform write into the record.
        MoveInstanceAnimations(collection, handle, old_instance, instance);

        if (running && swapped)
        {
            RetireRecord(collection, old_instance, previous);
            instance->m_InitPending = old_instance->m_Initialized || old_instance->m_InitPending;
        }
        else
        {
            StandRecordOn(collection->m_Factory, old_instance, swapped ? previous : reloaded);
            // A record that was itself waiting for a retired record's final
            // passes the wait on.
            instance->m_InitPending = old_instance->m_InitPending;
            const bool init = old_instance->m_Initialized;
            // Its final may take input focus back, post messages or replace
            // the prototype again (that waits for this replacement to end):
            // the new record's init comes after it, so what init takes stays.
            DestroyReplacedRecord(collection, old_instance);
            if (collection->m_Instances[index] != instance)
                return;
            if (init)
            {
                instance->m_Initialized = 1;
                InitComponents(collection, instance);
                if (collection->m_Instances[index] != instance)
                    return;
            }
        }

        // An instance still waiting on the add-to-update list joins the
        // update when the list is processed, not twice; one waiting for its
        // init (here or in the collection's) joins after it.
        if (!instance->m_ToBeAdded && !instance->m_ToBeInitialized)
            AddComponentsToUpdate(collection, instance);
    }

    // Tells the components of the instance that use the reloaded resource.
    static void NotifyComponentsReloaded(Collection* collection, Instance* instance, const qeResource::ResourceDescriptor* descriptor)
    {
        ComponentWalk walk(collection, instance);
        HInstance handle = MakeCheckedInstanceHandle(collection, instance);
        uintptr_t* words = GetUserData(instance);
        uint32_t next_word = 0;
        for (uint32_t c = 0; c < walk.m_Count; ++c)
        {
            const PrototypeComponent& component = walk.m_Components[c];
            const ComponentType* type = component.m_Type;
            uintptr_t* user_data = type->StoresComponentUserData() ? &words[next_word++] : 0;
            if (component.m_ResourceId != descriptor->m_NameHash || !type->m_OnReloadFunction)
                continue;
            ComponentOnReloadParams reload_params;
            reload_params.m_Instance = handle;
            reload_params.m_Resource = descriptor->m_Resource;
            reload_params.m_World = collection->m_ComponentWorlds[type->GetTypeIndex()];
            reload_params.m_Context = type->m_Context;
            reload_params.m_UserData = user_data;
            type->m_OnReloadFunction(&reload_params);
        }
    }

    static bool UsesResource(const Instance* instance, uint64_t name_hash)
    {
        const Prototype* prototype = instance->m_Prototype;
        for (uint32_t c = 0; c < prototype->m_ComponentCount; ++c)
        {
            const PrototypeComponent& component = prototype->m_Components[c];
            if (component.m_ResourceId == name_hash && component.m_Type->m_OnReloadFunction)
                return true;
        }
        return false;
    }

    // An instance the reload reaches, as it was when the walk started.
    struct ReloadTarget
    {
        Instance* m_Record;
        bool      m_Rebuild;   // stands on a previous list; otherwise it uses the resource
    };

    // Rebuilds each target that stands on a previous list from its live
    // prototype, and tells the components of the others that use the
    // reloaded resource. A callback run so far may have rebuilt or deleted a
    // target (a script that replaced its prototype, another resource): its
    // record, kept while the walk runs, has left its slot then.
    static void ReachTargets(Collection* collection, const qeArray<ReloadTarget>& targets,
                             const qeResource::ResourceDescriptor* descriptor, const char* name)
    {
        for (uint32_t t = 0; t < targets.Size(); ++t)
        {
            Instance* record = targets[t].m_Record;
            uint32_t index = record->m_Index;
            if (collection->m_Instances[index] != record)
                continue;
            if (!targets[t].m_Rebuild)
            {
                // A finalized object's components too (a collection finalized
                // on its way out, still drawn, or one that may come back):
                // what they draw or simulate must follow the content the
                // resource took in place. Its scripts run no callback until
                // an init (CompScriptOnReload, the GUI's own state).
                NotifyComponentsReloaded(collection, record, descriptor);
                continue;
            }
            // A record that is going (marked for deletion, or its
            // collection being deleted) is not rebuilt: the deletion wins,
            // and it keeps the components it has, on the previous list,
            // for its final and its deletion.
            if (record->m_ToBeDeleted || collection->m_ToBeDeleted)
                continue;
            Prototype* previous = record->m_Prototype;
            Prototype* live = previous->m_Live;
            if (previous == &g_EmptyPrototype && record->m_EmptiedFrom)
            {
                // Left with no components by a failed rebuild: rebuilt from
                // the prototype again, the new record taking a reference of
                // its own (a failed rebuild gives it to the collection, which
                // keeps one per path).
                live = record->m_EmptiedFrom;
                if (collection->m_Factory)
                    qeResource::IncRef(collection->m_Factory, live);
            }
            if (!live)
                continue;
            // The file's path for a file reload, else what the factory knows.
            qeResource::HashText text;
            const char* prototype_name = name;
            uint64_t path_hash = 0;
            if (!prototype_name && collection->m_Factory &&
                qeResource::GetPath(collection->m_Factory, live, &path_hash) == qeResource::RESULT_OK)
                prototype_name = qeResource::GetResourceName(collection->m_Factory, path_hash, &text);
            ReloadInstance(collection, index, previous, live, prototype_name);
        }
    }

    // Takes the instances that exist now, parents first, before any
    // callback runs (the ones those spawn are made with the new content
    // already): `pick(instance, &rebuild)` says whether the walk reaches an
    // instance, and whether to rebuild it. Then reaches them.
    template <typename Pick>
    static void ReachRecords(Collection* collection, Pick pick, const qeResource::ResourceDescriptor* descriptor,
                             const char* name)
    {
        qeArray<ReloadTarget> targets;
        for (uint32_t level = 0; level < MAX_HIERARCHICAL_DEPTH; ++level)
        {
            const qeArray<uint32_t>& indices = collection->m_LevelIndices[level];
            for (uint32_t i = 0; i < indices.Size(); ++i)
            {
                Instance* instance = collection->m_Instances[indices[i]];
                bool rebuild = false;
                if (!pick(instance, &rebuild))
                    continue;
                if (targets.Full())
                    targets.OffsetCapacity(targets.Capacity() + 16);
                targets.Push({instance, rebuild});
            }
        }
        if (!targets.Empty())
            ReachTargets(collection, targets, descriptor, name);
    }

    void OnResourceReloaded(const qeResource::ResourceReloadedParams* params)
    {
        Collection* collection = (Collection*)params->m_UserData;
        qeResource::ResourceDescriptor* descriptor = params->m_Resource;
        void* resource = descriptor->m_Resource;
        // The collection stays while scripts that the walk runs replace it.
        CollectionWalk collection_walk(collection);
        // A withdrawn collection (retired, or waiting for the outcome of its
        // replacement) is told of the resources its components use; its
        // objects stay on the components they were made from until they go,
        // or are rebuilt if it comes back (RebuildRecordsOnPreviousLists).
        const bool withdrawn = collection->m_ComponentSocket == 0;

        // Those made from the reloaded prototype stand on a previous list of
        // it since the swap (also those that a replacement while the
        // collection was withdrawn left there).
        auto pick = [&](Instance* instance, bool* rebuild) {
            *rebuild = !withdrawn && (instance->m_Prototype->m_Live == resource ||
                                      (instance->m_Prototype == &g_EmptyPrototype && instance->m_EmptiedFrom == resource));
            return *rebuild || UsesResource(instance, descriptor->m_NameHash);
        };
        ReachRecords(collection, pick, descriptor, params->m_Filename);
    }

    void RebuildRecordsOnPreviousLists(Collection* collection)
    {
        CollectionWalk collection_walk(collection);
        auto pick = [](Instance* instance, bool* rebuild) {
            *rebuild = true;
            return instance->m_Prototype->m_Live != 0;
        };
        ReachRecords(collection, pick, 0, 0);
    }
}
