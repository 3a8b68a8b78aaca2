// Collection resources ("collectionc"): the resource is a holder of the
// handle of the live collection that was built from the description; the
// collection points back at the holder while the resource owns it.
//
// Loading builds the whole collection or nothing: every failure on the way
// gives back the resources and instances made so far and deletes the
// collection before the failure is returned. A reload builds the new
// collection beside the old one (withdrawn from the register so that the new
// one can take its name and sockets, but in its own slot until it is deleted)
// and keeps the old one running, under its name and behind the same holder,
// when the new one cannot be had. An old collection that is busy (a script of
// its own replaced it, or its update is under way) is finalized and deleted
// only once that is over: it is retired to the register, which finalizes and
// deletes it in its post-update, and the new collection's init waits for
// that final (FinalizeRetiredCollection), where a failed init brings the old
// one back as it does inside the replacement. Scripts still running in the
// old collection address the one that took its place behind the holder.
//
// The factory holds the resource for as long as its replacement runs, so the
// holder outlives every step here; where the old collection's final let the
// resource go, nothing new is built, and the resource goes when the
// replacement ends.
//
// A replacement runs the scripts of the collections it takes down and
// builds (their final and init), and those may replace the same resource
// again. Such a replacement is queued on the holder, the latest one
// replacing any queued before it, and applied once the running one is
// over; one queued while the old collection is finalized overtakes the
// running one, which then builds the queued description instead of its
// own. Only the running replacement touches the collections behind the
// holder, so none is deleted twice or left without its holder.
#include "gameobject/res_gameobject.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gameobject_ydf.h>

#include <qesdk/gameobject/gameobject_props.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

namespace qeGameObject
{
    QE_RESOURCE_TYPE(g_CollectionResourceTypeDescriptor, "collectionc", RegisterCollectionResourceType, 0);

    void RegisterCollectionResourceType()
    {
    }

    // Most per-type limits a collection description may give.
    static const uint32_t MAX_COMPONENT_TYPE_COUNTS = 256;

    // Bytes of a collection's own storage that a resource reports: a fixed
    // part, then per instance slot its pointer (8), index (4), identifier
    // table entry (16) and world matrix (64), and per input-focus entry 8.
    static const uint32_t COLLECTION_SIZE_BASE = 6500;
    static const uint32_t COLLECTION_SIZE_PER_INSTANCE = 92;
    static const uint32_t COLLECTION_SIZE_PER_INPUT_ENTRY = 8;

    qeResource::Result LoadCollectionDesc(const void* buffer, uint32_t size, qeGameObjectYDF::CollectionDesc** out_message)
    {
        *out_message = 0;
        qeYDF::Result result = qeYDF::LoadMessage(buffer, size, out_message);
        return result == qeYDF::RESULT_OK ? qeResource::RESULT_OK : qeResource::RESULT_FORMAT_ERROR;
    }

    HCollection GetResourceCollection(void* collection_resource)
    {
        return collection_resource ? *(HCollection*)collection_resource : 0;
    }

    // ------------------------------------------------------------------ building a collection

    // What the loader keeps of each instance it made, in message order. An
    // instance is found through this list, never again by its identifier: two
    // entries of the description may ask for the same identifier, and the one
    // that lost the name is still an instance of its own.
    struct LoadedInstance
    {
        Instance* m_Instance;
        bool      m_HasComponents;
    };

    static void LoadTransform(Instance* instance, const qeGameObjectYDF::InstanceDesc& desc)
    {
        qeVMath::Transform& transform = instance->m_Transform;
        transform.m_Rotation = qeVMath::Quat(desc.m_Rotation.m_X, desc.m_Rotation.m_Y, desc.m_Rotation.m_Z, desc.m_Rotation.m_W);
        transform.m_Translation = qeVMath::Vector3(desc.m_Position.m_X, desc.m_Position.m_Y, desc.m_Position.m_Z);
        const qeVMath::Vector3 scale3(desc.m_Scale3.m_X, desc.m_Scale3.m_Y, desc.m_Scale3.m_Z);
        if (scale3.x == 0.0f && scale3.y == 0.0f && scale3.z == 0.0f)
            transform.m_Scale = qeVMath::Vector3(desc.m_Scale);
        else
            transform.m_Scale = scale3;
    }

    // The path hash state: the id up to and including its last '/', from
    // which the instance's relative identifiers are completed.
    static void StartPathHash(Instance* instance, const char* id)
    {
        qeHashInit64(&instance->m_PathHashState, true);
        const char* slash = strrchr(id, '/');
        if (slash)
            qeHashUpdateBuffer64(&instance->m_PathHashState, id, (uint32_t)(slash - id + 1));
        else
            qeLogError("The id of %s has an incorrect format, missing path specifier.", id);
    }

    // Links the children of every instance under it. Failures are logged and
    // the load goes on.
    static void LinkChildren(Collection* collection, const qeGameObjectYDF::CollectionDesc* message, const LoadedInstance* loaded,
                             uint32_t loaded_count)
    {
        for (uint32_t i = 0; i < loaded_count; ++i)
        {
            const qeGameObjectYDF::InstanceDesc& desc = message->m_Instances[i];
            Instance* parent = loaded[i].m_Instance;
            HInstance parent_handle = MakeCheckedInstanceHandle(collection, parent);
            for (uint32_t c = 0; c < desc.m_Children.m_Count; ++c)
            {
                const char* child_id = desc.m_Children[c] ? desc.m_Children[c] : "";
                Instance* child = FindInstanceById(collection, GetAbsoluteIdentifier(parent_handle, child_id));
                if (!child)
                {
                    qeLogError("Child not found: %s", child_id);
                    continue;
                }
                Result result = SetParent(collection, child, parent);
                if (result != RESULT_OK)
                    qeLogError("Unable to set %s as parent to %s (%d)", desc.m_Id, child_id, (int)result);
            }
        }
    }

    // Hands each component that takes properties the overrides that the
    // description gives it (an empty set when none). A failure is logged and
    // answered with RESULT_FORMAT_ERROR: the whole load fails then.
    static qeResource::Result SetComponentProperties(Collection* collection, Instance* instance,
                                                     const qeGameObjectYDF::InstanceDesc& desc, const char* filename)
    {
        Prototype* prototype = instance->m_Prototype;
        HInstance handle = MakeCheckedInstanceHandle(collection, instance);
        uintptr_t* words = GetUserData(instance);
        uint32_t next_word = 0;
        for (uint32_t i = 0; i < prototype->m_ComponentCount; ++i)
        {
            const PrototypeComponent& component = prototype->m_Components[i];
            const ComponentType* type = component.m_Type;
            uintptr_t* user_data = type->StoresComponentUserData() ? &words[next_word++] : 0;
            if (!type->m_SetPropertiesFunction)
                continue;
            if (!user_data)
            {
                qeLogError("Unable to set properties for the component '%s' in game object '%s' since it has no ability to store them.",
                           qeHashReverseSafe64(component.m_Id), desc.m_Id);
                return qeResource::RESULT_FORMAT_ERROR;
            }

            SetPropertiesParams params;
            memset(&params, 0, sizeof(params));
            params.m_Instance = handle;
            params.m_UserData = user_data;
            for (uint32_t p = 0; p < desc.m_ComponentProperties.m_Count; ++p)
            {
                const qeGameObjectYDF::ComponentPropertyDesc& properties = desc.m_ComponentProperties[p];
                if (qeHashString64(properties.m_Id ? properties.m_Id : "") != component.m_Id)
                    continue;
                PropertyContainer* container = CreatePropertyContainerFromYDF(&properties.m_PropertyDecls);
                if (!container)
                {
                    qeLogError("Could not read properties of game object '%s' in collection %s.", desc.m_Id, filename);
                    return qeResource::RESULT_FORMAT_ERROR;
                }
                params.m_PropertySet.m_GetPropertyCallback = PropertyContainerGetProperty;
                params.m_PropertySet.m_FreeUserDataCallback = DestroyPropertyContainer;
                params.m_PropertySet.m_UserData = (uintptr_t)container;
                break;
            }
            // The component owns the container once it took it; a component
            // that refused it did not.
            Result result = type->m_SetPropertiesFunction(&params);
            if (result != RESULT_OK)
            {
                qeLogError("Could not load properties for component '%s' of game object '%s' in collection %s (%d).",
                           qeHashReverseSafe64(component.m_Id), desc.m_Id, filename, (int)result);
                DestroyPropertyContainer(params.m_PropertySet.m_UserData);
                return qeResource::RESULT_FORMAT_ERROR;
            }
        }
        return qeResource::RESULT_OK;
    }

    static qeResource::Result ComponentFailureResult(Result result)
    {
        if (result == RESULT_UNKNOWN_ERROR)
            return qeResource::RESULT_UNKNOWN_ERROR;
        if (result == RESULT_OUT_OF_RESOURCES)
            return qeResource::RESULT_TOO_MANY_COMPONENTS;
        return qeResource::RESULT_FORMAT_ERROR;
    }

    qeResource::Result AcquireCollectionResources(const char* name, qeResource::HFactory factory, HRegister regist,
                                                  const qeGameObjectYDF::CollectionDesc* message, const char* filename,
                                                  HCollection* holder, HCollection* out_collection)
    {
        *out_collection = 0;
        if (!filename)
            filename = "";

        uint32_t type_count = message->m_ComponentTypes.m_Count;
        if (type_count > MAX_COMPONENT_TYPE_COUNTS)
        {
            qeLogError("The collection %s lists %u component type limits (at most %u).", filename, type_count, MAX_COMPONENT_TYPE_COUNTS);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        ComponentTypeCount counts[MAX_COMPONENT_TYPE_COUNTS];
        for (uint32_t i = 0; i < type_count; ++i)
        {
            counts[i].m_NameHash = message->m_ComponentTypes[i].m_NameHash;
            counts[i].m_MaxCount = message->m_ComponentTypes[i].m_MaxCount;
        }

        HCollection handle = NewCollection(name, factory, regist, GetCollectionDefaultCapacity(regist), type_count ? counts : 0, type_count);
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection)
        {
            qeLogError("AcquireResources NewCollection RESULT_OUT_OF_RESOURCES");
            return qeResource::RESULT_OUT_OF_RESOURCES;
        }
        collection->m_ResourceHolder = holder;

        const uint32_t instance_count = message->m_Instances.m_Count;
        qeArray<LoadedInstance> loaded;
        loaded.SetCapacity(instance_count);

        qeResource::Result result = LoadPropertyResources(factory, message->m_PropertyResources.m_Elements,
                                                          message->m_PropertyResources.m_Count, collection->m_PropertyResources);

        // Instances: made, placed and named, in message order.
        for (uint32_t i = 0; result == qeResource::RESULT_OK && i < instance_count; ++i)
        {
            const qeGameObjectYDF::InstanceDesc& desc = message->m_Instances[i];
            const char* prototype_path = desc.m_Prototype;
            Instance* instance = 0;
            void* prototype = 0;
            if (prototype_path && prototype_path[0] &&
                qeResource::GetWithExt(factory, prototype_path, "goc", &prototype) == qeResource::RESULT_OK)
            {
                instance = NewInstance(collection, (Prototype*)prototype, prototype_path);
                if (!instance)
                    qeResource::Release(factory, prototype);
            }
            if (!instance)
            {
                qeLogError("Could not instantiate game object from prototype %s.", prototype_path ? prototype_path : "");
                result = qeResource::RESULT_FORMAT_ERROR;
                break;
            }
            loaded.Push({instance, false});

            LoadTransform(instance, desc);
            const char* id = desc.m_Id ? desc.m_Id : "";
            StartPathHash(instance, id);
            if (SetIdentifier(handle, MakeCheckedInstanceHandle(collection, instance), id) != RESULT_OK)
                qeLogError("Unable to set identifier %s. Name clash?", id);
        }

        if (result == qeResource::RESULT_OK)
        {
            LinkChildren(collection, message, loaded.Begin(), loaded.Size());
            UpdateCollectionTransforms(handle);

            // Components. A failing instance is taken out and the others are
            // still made, so that every failure is logged; the load then fails.
            for (uint32_t i = 0; i < loaded.Size(); ++i)
            {
                Instance* instance = loaded[i].m_Instance;
                Result created = CreateComponents(collection, instance);
                if (created != RESULT_OK)
                {
                    result = ComponentFailureResult(created);
                    ReleaseInstanceWithoutComponents(collection, instance);
                    loaded[i].m_Instance = 0;
                    continue;
                }
                loaded[i].m_HasComponents = true;
                qeResource::Result properties = SetComponentProperties(collection, instance, message->m_Instances[i], filename);
                if (properties != qeResource::RESULT_OK)
                {
                    result = properties;
                    break;
                }
            }
        }

        if (message->m_CollectionInstances.m_Count > 0)
            qeLogError("Sub collections must be merged before loading.");

        if (result == qeResource::RESULT_OK)
        {
            *out_collection = handle;
            return qeResource::RESULT_OK;
        }

        // Undo. Instances without components are taken out by hand: deleting
        // the collection would run the destroy callbacks of components that
        // were never created.
        for (uint32_t i = loaded.Size(); i > 0; --i)
        {
            if (loaded[i - 1].m_Instance && !loaded[i - 1].m_HasComponents)
                ReleaseInstanceWithoutComponents(collection, loaded[i - 1].m_Instance);
        }
        UnloadPropertyResources(factory, collection->m_PropertyResources);
        collection->m_ResourceHolder = 0;
        DeleteCollection(collection);
        return result;
    }

    // ------------------------------------------------------------------ the old collection of a reload

    // Puts a collection that a reload withdrew back into the register under
    // its name, behind the holder, initialized again when the reload
    // finalized it. It kept its slot, so its handle and those of its
    // instances are still the ones everybody holds. Its objects whose
    // prototype was replaced meanwhile (the new collection's init, say) are
    // rebuilt first, as a registered collection's were. When that cannot be
    // done the holder is left empty and false returned: the caller lets the
    // collection go.
    static bool ReattachCollection(Collection* collection, const char* name, bool initialize, HCollection* holder)
    {
        if (BringCollectionBack(collection, name))
        {
            collection->m_ResourceHolder = holder;
            *holder = collection->m_HCollection;
            RebuildRecordsOnPreviousLists(collection);
            if (initialize)
                Init(collection->m_HCollection);
            return true;
        }
        qeLogError("The collection '%s' could not be restored after its reload failed.", name);
        collection->m_ResourceHolder = 0;
        *holder = 0;
        return false;
    }

    // A collection that a replacement built and does not keep goes,
    // finalized for what its init did.
    static void DropBuiltCollection(Collection* collection)
    {
        collection->m_ResourceHolder = 0;
        Final(collection);
        UnloadPropertyResources(collection->m_Factory, collection->m_PropertyResources);
        DeleteCollection(collection);
    }

    static void DropUninitializedCollection(Collection* collection, const char* name)
    {
        qeLogWarning("Failed to initialize collection: %s", name);
        DropBuiltCollection(collection);
    }

    static uint32_t EstimateCollectionSize(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection)
            return 0;
        return COLLECTION_SIZE_BASE + COLLECTION_SIZE_PER_INSTANCE * collection->m_Instances.Size() +
               COLLECTION_SIZE_PER_INPUT_ENTRY * collection->m_InputFocusStack.Capacity();
    }

    // ------------------------------------------------------------------ resource type

    qeResource::Result ResCollectionPreload(const qeResource::PreloadParams* params)
    {
        qeGameObjectYDF::CollectionDesc* message = 0;
        qeResource::Result result = LoadCollectionDesc(params->m_Buffer, params->m_BufferSize, &message);
        if (result != qeResource::RESULT_OK)
            return result;
        for (uint32_t i = 0; i < message->m_Instances.m_Count; ++i)
        {
            const char* prototype = message->m_Instances[i].m_Prototype;
            if (prototype && prototype[0])
                qeResource::PreloadHint(params->m_HintInfo, prototype);
        }
        for (uint32_t i = 0; i < message->m_PropertyResources.m_Count; ++i)
            qeResource::PreloadHint(params->m_HintInfo, message->m_PropertyResources[i]);
        *params->m_PreloadData = message;
        return qeResource::RESULT_OK;
    }

    // The resource's object. The handle comes first: GetResourceCollection
    // and the collections' m_ResourceHolder read the holder as an
    // HCollection.
    struct CollectionHolder
    {
        HCollection                      m_Collection;
        uint64_t                         m_PathHash;          // the resource's
        uint32_t                         m_Replacing;         // ResCollectionRecreate is on the stack for it
        qeGameObjectYDF::CollectionDesc* m_Queued;            // the latest replacement made meanwhile
        char*                            m_QueuedFilename;
    };

    static_assert(offsetof(CollectionHolder, m_Collection) == 0, "the holder reads as the handle of its collection");

    // Replacements queued one after the other before the chain is cut: each
    // new collection's init replacing it again would never end.
    static const uint32_t MAX_QUEUED_REPLACEMENTS = 16;

    static void DropQueued(CollectionHolder* holder)
    {
        if (holder->m_Queued)
            qeYDF::FreeMessage(holder->m_Queued);
        free(holder->m_QueuedFilename);
        holder->m_Queued = 0;
        holder->m_QueuedFilename = 0;
    }

    static void TakeQueued(CollectionHolder* holder, qeGameObjectYDF::CollectionDesc** out_message, char** out_filename)
    {
        *out_message = holder->m_Queued;
        *out_filename = holder->m_QueuedFilename;
        holder->m_Queued = 0;
        holder->m_QueuedFilename = 0;
    }

    // A collection replaced from inside itself runs its final at the
    // post-update, its addresses leading to what replaced it; where that
    // went meanwhile (its proxy unloaded it), they lead to the socket of
    // the old collection's own name. A collection loaded under that name
    // before the post-update would run its init first and then get what
    // that final posts to "." (a release_input_focus taking the focus its
    // init took). So before it is built, such a final runs where nothing
    // of the old collection is on the stack or drawn: the old objects'
    // final before the new objects' init. Its deletion still waits for the
    // post-update.
    static void FinalizeRetiredOfName(HRegister regist, uint64_t name_hash)
    {
        // By handle: finals may retire, bring back or delete collections.
        qeArray<HCollection> taken;
        {
            QE_MUTEX_SCOPED_LOCK(regist->m_Mutex);
            const qeArray<Collection*>& retired = regist->m_RetiredCollections;
            taken.SetCapacity(retired.Size());
            for (uint32_t i = 0; i < retired.Size(); ++i)
            {
                if (retired[i]->m_NameHash == name_hash)
                    taken.Push(retired[i]->m_HCollection);
            }
        }
        for (uint32_t i = 0; i < taken.Size(); ++i)
        {
            Collection* collection = GetCollectionByHandle(taken[i]);
            if (!collection || collection->m_Life != LIFE_RETIRED || !IsCollectionInitialized(collection) || IsCollectionInUse(collection))
                continue;
            Collection* addressed = GetAddressedCollection(collection);
            if (addressed != collection && !addressed->m_ToBeDeleted)
                continue;
            Final(collection);
        }
    }

    qeResource::Result ResCollectionCreate(const qeResource::CreateParams* params)
    {
        qeGameObjectYDF::CollectionDesc* message = (qeGameObjectYDF::CollectionDesc*)params->m_PreloadData;
        if (!message)
        {
            qeResource::Result result = LoadCollectionDesc(params->m_Buffer, params->m_BufferSize, &message);
            if (result != qeResource::RESULT_OK)
                return result;
        }
        if (message->m_Name)
            FinalizeRetiredOfName((HRegister)params->m_Context, qeHashString64(message->m_Name));
        CollectionHolder* holder = (CollectionHolder*)calloc(1, sizeof(CollectionHolder));
        if (!holder)
        {
            qeYDF::FreeMessage(message);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        HCollection handle = 0;
        qeResource::Result result = AcquireCollectionResources(message->m_Name, params->m_Factory, (HRegister)params->m_Context, message,
                                                               params->m_Filename, &holder->m_Collection, &handle);
        qeYDF::FreeMessage(message);
        if (result != qeResource::RESULT_OK)
        {
            free(holder);
            return result;
        }
        holder->m_Collection = handle;
        holder->m_PathHash = params->m_Resource->m_NameHash;
        params->m_Resource->m_Resource = holder;
        params->m_Resource->m_ResourceSize = EstimateCollectionSize(handle);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResCollectionDestroy(const qeResource::DestroyParams* params)
    {
        CollectionHolder* holder = (CollectionHolder*)params->m_Resource->m_Resource;
        Collection* collection = GetCollectionByHandle(holder->m_Collection);
        if (collection)
        {
            UnloadPropertyResources(params->m_Factory, collection->m_PropertyResources);
            collection->m_ResourceHolder = 0;
            MarkCollectionForDeletion(holder->m_Collection);
            // One that went with its owner (GoWithOwner) is on no list the
            // post-update reads: retired, it is deleted there.
            if (collection->m_Life == LIFE_WITHDRAWN)
                RetireCollection(collection);
        }
        DropQueued(holder);
        free(holder);
        return qeResource::RESULT_OK;
    }

    // Replaces the collection behind the holder with one built from
    // `message` (taken, with `filename`). A replacement queued while the old
    // collection is finalized is the later one: it is built instead, and
    // `out_overtaken` says so.
    static qeResource::Result ReplaceCollection(const qeResource::RecreateParams* params, CollectionHolder* holder,
                                                qeGameObjectYDF::CollectionDesc* message, char* filename, bool* out_overtaken)
    {
        *out_overtaken = false;
        HCollection* handle_holder = &holder->m_Collection;
        HRegister regist = (HRegister)params->m_Context;
        Collection* old_collection = GetCollectionByHandle(*handle_holder);

        // The old collection gives up its name (the withdrawal keeps it, to
        // come back under) but keeps its slot: its components are destroyed,
        // whether it comes back or not, with the instance handles they were
        // made with. An idle one is finalized here. A busy one (a script of
        // its own replaced it, its update or init is under way) is finalized
        // once it is idle, at the register's post-update, and the new
        // collection's init waits for that: what the old final does (give
        // input focus back, post to ".") comes before what the new init
        // does. A collection that replaces one still waiting waits for the
        // same final. One finalized by what holds it (a proxy's final, its
        // owner's) and not initialized since is replaced by one that waits
        // for the init that holder gives it (m_AwaitsHolderInit), not
        // initialized by the replacement. One not initialized (also one
        // that owes its init) whose owner ran its final (the game object of
        // the proxy holding it goes: m_OwnerGoing) is replaced by one that
        // goes with that owner, without the name (GoWithOwner), owing what
        // it owed; one that went so is withdrawn already, and stays so where
        // the replacement fails.
        bool was_initialized = false;
        bool finalized = false;
        bool init_waits = false;
        bool holder_init = false;
        bool goes_with_owner = false;
        bool gone_with_owner = false;
        if (old_collection)
        {
            bool initialized = IsCollectionInitialized(old_collection);
            const bool waiting = OwesInit(old_collection);
            was_initialized = initialized || waiting;
            holder_init = !initialized && old_collection->m_AwaitsHolderInit;
            init_waits = waiting || holder_init || (initialized && IsCollectionBusy(old_collection));
            goes_with_owner = !initialized && old_collection->m_OwnerGoing;
            gone_with_owner = goes_with_owner && old_collection->m_Life == LIFE_WITHDRAWN;
            if (initialized && !init_waits)
            {
                Final(old_collection);
                finalized = true;
            }
            WithdrawCollection(old_collection);
        }

        // The old collection's final may have let the resource go (a script
        // replaced the collection that held it): nothing is built for a
        // resource that goes when its replacement ends.
        if (!qeResource::IsHeldBeyondReplacement(params->m_Factory, params->m_NameHash))
        {
            qeResource::HashText name;
            qeLogError("The collection resource %s was let go while it was being replaced: no new collection is built, and it is "
                       "unloaded.",
                       qeResource::GetRecreateName(params, &name));
            free(filename);
            qeYDF::FreeMessage(message);
            DropQueued(holder);
            if (old_collection)
                DropCollection(old_collection);
            *handle_holder = 0;
            return qeResource::RESULT_NOT_LOADED;
        }

        if (holder->m_Queued)
        {
            qeYDF::FreeMessage(message);
            free(filename);
            TakeQueued(holder, &message, &filename);
            *out_overtaken = true;
        }

        HCollection handle = 0;
        qeResource::Result result =
            AcquireCollectionResources(message->m_Name, params->m_Factory, regist, message, filename, handle_holder, &handle);
        if (result == qeResource::RESULT_OK)
        {
            Collection* new_collection = GetCollectionByHandle(handle);
            if (init_waits)
            {
                WaitForInit(new_collection, holder_init);
            }
            else if (was_initialized && !Init(handle))
            {
                DropUninitializedCollection(new_collection, message->m_Name);
                result = qeResource::RESULT_UNKNOWN_ERROR;
            }
            else if (was_initialized && qeResource::CheckReplacementContent(params->m_Factory) != qeResource::RESULT_OK)
            {
                // The init is the game's code, run after the gets: what it
                // replaced made what they got reach a resource being
                // replaced (the chain is logged). Refused as such a get is.
                DropBuiltCollection(new_collection);
                result = qeResource::RESULT_RESOURCE_LOOP_ERROR;
            }
            if (goes_with_owner)
                GoWithOwner(new_collection);
        }
        free(filename);
        qeYDF::FreeMessage(message);

        if (result != qeResource::RESULT_OK)
        {
            if (!old_collection)
                *handle_holder = 0;
            else if (!gone_with_owner &&
                     !ReattachCollection(old_collection, old_collection->m_WithdrawnName ? old_collection->m_WithdrawnName : "", finalized,
                                         handle_holder))
                DropCollection(old_collection);
            return result;
        }

        *handle_holder = handle;
        if (old_collection)
        {
            SetReplacement(old_collection, handle);
            // Busy or not, read again: the new collection's init ran since.
            DropCollection(old_collection);
        }
        return qeResource::RESULT_OK;
    }

    bool FinalizeRetiredCollection(Collection* collection)
    {
        DestroyRetiredInstances(collection, true);
        Final(collection);
        Collection* successor = GetCollectionByHandle(collection->m_ReplacedBy);
        // One that waits for something else too (the init of what holds it,
        // its owner's return, another retired collection's final) is left
        // to that.
        if (!successor || !successor->m_ResourceHolder || !IsInitDue(successor, collection))
            return true;
        const uint64_t path_hash = ((CollectionHolder*)successor->m_ResourceHolder)->m_PathHash;
        if (Init(successor))
            return true;

        // As when the init fails inside the replacement: the new collection
        // goes and the old one comes back in its place, initialized again.
        // The replacement itself returned long ago: the error names the
        // resource. An init that replaced its collection again or let the
        // resource go leaves that to go on.
        CollectionHolder* holder = (CollectionHolder*)successor->m_ResourceHolder;
        if (!holder || successor->m_ComponentSocket == 0)
            return true;
        const char* name = qeMessage::GetSocketName(successor->m_ComponentSocket);
        const HCollection failed = successor->m_HCollection;
        DropUninitializedCollection(successor, name ? name : "");
        // A replacement that the drop's game code made (a final, or a level
        // its proxy unloads) took the resource's place: the last replacement
        // made runs. The retired collection goes, and the new one runs the
        // init the failed one owed (due, as it was: the failed init's own
        // final left no holder's init to wait for), where nothing else
        // holds it back.
        Collection* newer = holder->m_Collection != failed ? GetCollectionByHandle(holder->m_Collection) : 0;
        if (newer)
        {
            newer->m_AwaitsHolderInit = 0;
            if (IsInitDue(newer, collection))
                Init(newer);
            return true;
        }
        qeResource::HashText text;
        qeLogError("The collection resource %s was replaced by a collection that could not be initialized; the collection it replaced "
                   "runs on.",
                   qeResource::GetResourceName(collection->m_Factory, path_hash, &text));
        return !ReattachCollection(collection, collection->m_WithdrawnName ? collection->m_WithdrawnName : "", true, &holder->m_Collection);
    }

    qeResource::Result ResCollectionRecreate(const qeResource::RecreateParams* params)
    {
        qeGameObjectYDF::CollectionDesc* message = 0;
        qeResource::Result result = LoadCollectionDesc(params->m_Buffer, params->m_BufferSize, &message);
        if (result != qeResource::RESULT_OK)
            return result;
        params->m_Resource->m_PrevResource = 0;
        CollectionHolder* holder = (CollectionHolder*)params->m_Resource->m_Resource;
        char* filename = strdup(params->m_Filename ? params->m_Filename : "");

        // Made from a script that a replacement of this resource runs: the
        // running one applies it when it is done.
        if (holder->m_Replacing)
        {
            DropQueued(holder);
            holder->m_Queued = message;
            holder->m_QueuedFilename = filename;
            return qeResource::RESULT_OK;
        }

        holder->m_Replacing = 1;
        bool overtaken = false;
        result = ReplaceCollection(params, holder, message, filename, &overtaken);
        bool queued_failed = overtaken && result != qeResource::RESULT_OK;
        for (uint32_t round = 0; holder->m_Queued; ++round)
        {
            if (round == MAX_QUEUED_REPLACEMENTS)
            {
                qeResource::HashText name;
                qeLogError("The collection resource %s was replaced again from inside each of %u replacements of it in a row: the last "
                           "one is dropped.",
                           qeResource::GetRecreateName(params, &name), MAX_QUEUED_REPLACEMENTS);
                DropQueued(holder);
                break;
            }
            TakeQueued(holder, &message, &filename);
            if (ReplaceCollection(params, holder, message, filename, &overtaken) != qeResource::RESULT_OK)
                queued_failed = true;
        }
        if (queued_failed)
        {
            qeResource::HashText name;
            qeLogError("A replacement of the collection resource %s made while it was being replaced failed; the collection before it "
                       "runs on.",
                       qeResource::GetRecreateName(params, &name));
        }
        holder->m_Replacing = 0;
        params->m_Resource->m_ResourceSize = EstimateCollectionSize(holder->m_Collection);
        return result;
    }

    qeResource::Result RegisterCollectionResourceType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        void* regist = context->FindContext(qeResource::GetTypeExtensionHash(type));
        QE_ASSERT(regist && "context");
        return qeResource::SetupType(context, type, regist, ResCollectionPreload, ResCollectionCreate, 0, ResCollectionDestroy,
                                     ResCollectionRecreate);
    }
}
