// The register and its collections: the slot table behind collection handles,
// collection creation (storage, component worlds, sockets) and deletion, and
// the resources created at run time that a collection releases when it goes.
//
// Locking: the register mutex guards the collection list and the slot table
// and is recursive, because deleting a collection (which detaches it under the
// mutex) happens inside the deletion loops that hold it. Handle resolution
// reads the slot table without the lock: slots are taken and freed on the main
// thread only.
#include "gameobject/gameobject_private.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/gameobject/gameobject_props.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>
#include "ylib/profile.h"

namespace qeGameObject
{
    // Owns the one global register and takes each collection from handle to destruction.
    // NewCollection fills a record, takes a slot, creates one world per component type, then
    // InitCollection claims the name, opens two sockets and lists the collection. Callers keep
    // handles, which GetCollectionByHandle turns back into pointers through the register held
    // here. Deletion is either immediate, when nothing walks the collection or runs its scripts,
    // or left for later, when PostUpdateRegister picks up what was marked. DestroyCollection then
    // undoes the creation, with the worlds and the record going last.
    HRegister g_Register = 0;
    // Set by InitializeScriptModule and cleared by DeleteRegister, so it does not outlive the
    // register.
    qeScript::HContext g_ScriptContext = 0;

    // Number of entries added to the register's collection list whenever a push finds it full.
    static const uint32_t COLLECTIONS_GROWTH = 4;
    // Size of the first slot table; later growth doubles it, giving 16, 32, 64 and so on up to
    // MAX_COLLECTIONS.
    static const uint32_t MIN_SLOT_TABLE_SIZE = 16;
    // Has to hold the collection name, the suffix "_frame" and the terminating zero.
    static const uint32_t FRAME_SOCKET_NAME_SIZE = 128;
    // Withdrawn collections followed to the one their addresses reach.
    static const uint32_t MAX_REPLACEMENT_STEPS = 16;

    // ------------------------------------------------------------------ register

    HRegister NewRegister()
    {
        // Only one register may exist at a time, because handles carry no register and are
        // resolved through g_Register. A second call leaves the existing one untouched and returns
        // null.
        if (g_Register)
        {
            qeLogError("The game object register has already been created.");
            return 0;
        }
        Register* regist = new Register();
        regist->m_ComponentTypeCount = 0;
        // The slot table starts empty and without a free list; the first RegisterCollection call
        // sees INVALID_SLOT here and builds both.
        regist->m_FreeCollectionSlot = INVALID_SLOT;
        regist->m_DefaultCapacity = DEFAULT_MAX_INSTANCES;
        regist->m_DefaultInputStackCapacity = DEFAULT_INPUT_STACK_CAPACITY;
        regist->m_ContextTable = 0;
        regist->m_Mutex = qeMutex::Create();
        g_Register = regist;
        return regist;
    }

    // Deletes collections from the front of the list until it is empty: every
    // deletion takes its collection out of the list.
    static void DeleteCollectionsInList(HRegister regist)
    {
        // The mutex stays held over the whole loop, and DetachCollection takes it again for each
        // collection, which is why it has to be recursive.
        QE_MUTEX_SCOPED_LOCK(regist->m_Mutex);
        DeleteRetiredCollections(regist, true);
        while (!regist->m_Collections.Empty())
        {
            uint32_t before = regist->m_Collections.Size();
            // DestroyCollection is used rather than DeleteCollection because the latter postpones
            // a busy collection. That could leave it in the list, and this loop needs each pass to
            // shorten the list.
            DestroyCollection(regist->m_Collections[0]);
            // A collection that did not leave the list would loop forever.
            QE_ASSERT(regist->m_Collections.Size() < before);
        }
        // Retired by the finals of those deletions.
        DeleteRetiredCollections(regist, true);
    }

    // Accepts only the current register; null or any other pointer is logged and ignored, so a
    // second call after a successful one does nothing but log.
    void DeleteRegister(HRegister regist)
    {
        if (regist == 0 || regist != g_Register)
        {
            qeLogError("Invalid game object register passed to DeleteRegister.");
            return;
        }
        // Collections go first, while g_Register and the mutex still exist: their finals may
        // resolve handles, which reads g_Register, and detaching them locks the mutex and uses the
        // component type table.
        DeleteCollectionsInList(regist);
        qeMutex::Destroy(regist->m_Mutex);
        delete regist;
        g_Register = 0;
        g_ScriptContext = 0;
    }

    // Empties the register but keeps it usable: component types, defaults and the slot table
    // remain, so new collections can be created afterwards. A null register is ignored.
    void DeleteAllCollections(HRegister regist)
    {
        if (regist)
            DeleteCollectionsInList(regist);
    }

    // Accepts 1 to MAX_INSTANCES, the same range NewCollection enforces; a value outside it leaves
    // the old default in place. NewCollection does not read this default itself, as its capacity
    // comes in as an argument.
    Result SetCollectionDefaultCapacity(HRegister regist, uint32_t capacity)
    {
        if (capacity < 1 || capacity > MAX_INSTANCES)
            return RESULT_INVALID_OPERATION;
        regist->m_DefaultCapacity = capacity;
        return RESULT_OK;
    }

    uint32_t GetCollectionDefaultCapacity(HRegister regist)
    {
        return regist->m_DefaultCapacity;
    }

    // Read by NewCollection when it builds a record, so a change affects later collections and not
    // existing ones. With 0 no stack capacity is reserved at creation.
    void SetInputStackDefaultCapacity(HRegister regist, uint32_t capacity)
    {
        regist->m_DefaultInputStackCapacity = capacity;
    }

    uint32_t GetInputStackDefaultCapacity(HRegister regist)
    {
        return regist->m_DefaultInputStackCapacity;
    }

    void SetContextTable(HRegister regist, qeExtension::ContextTable* table)
    {
        regist->m_ContextTable = table;
    }

    qeExtension::ContextTable* GetContextTable(HRegister regist)
    {
        return regist->m_ContextTable;
    }

    // Passing null clears the global context without registering the module.
    void InitializeScriptModule(qeScript::HContext context)
    {
        // The context also drops the cached Lua values of generated identifiers.
        g_ScriptContext = context;
        if (context)
            RegisterGoModule(context);
    }

    // Ends the frame for the register: clears the drawn marks first, then deletes the collections
    // marked with MarkCollectionForDeletion that have become idle, and last handles the retired
    // ones. The marks must be cleared first because they count as use in IsCollectionInUse.
    bool PostUpdateRegister(HRegister regist)
    {
        QE_PROFILE_SCOPE("PostUpdateRegister");
        QE_MUTEX_SCOPED_LOCK(regist->m_Mutex);
        // The frame is drawn.
        for (uint32_t c = 0; c < regist->m_Collections.Size(); ++c)
            regist->m_Collections[c]->m_Drawn = 0;
        for (uint32_t c = 0; c < regist->m_RetiredCollections.Size(); ++c)
            regist->m_RetiredCollections[c]->m_Drawn = 0;
        // The index advances only past collections that stay. With A, B and C listed and A
        // deleted, B moves to position 0, and stepping on to 1 would skip it until the next frame.
        uint32_t i = 0;
        while (i < regist->m_Collections.Size())
        {
            Collection* collection = regist->m_Collections[i];
            // Both extra tests keep the loop moving. DeleteCollection returns at once for a
            // collection in LIFE_DELETING and postpones a busy one, so trying either here could
            // examine the same position again and again. Such a collection is passed over, and a
            // busy one is looked at again on the next call.
            if (collection->m_ToBeDeleted && collection->m_Life != LIFE_DELETING && !IsCollectionBusy(collection))
                DeleteCollection(collection);   // the list closes up: look at position i again
            else
                ++i;
        }
        DeleteRetiredCollections(regist, false);
        return true;
    }

    // Wider than IsCollectionBusy: a collection drawn this frame also counts, until
    // PostUpdateRegister clears the mark. InitCollection uses this test to choose between retiring
    // an old collection and deleting it on the spot.
    bool IsCollectionInUse(Collection* collection)
    {
        return collection->m_Drawn || IsCollectionBusy(collection);
    }

    // True while a walk over the collection is under way or any instance has a script on the
    // stack. Freeing the collection then would pull the data from under the running code, so
    // DeleteCollection postpones on this answer.
    bool IsCollectionBusy(Collection* collection)
    {
        if (collection->m_Walks > 0)
            return true;
        for (uint32_t i = 0; i < collection->m_Instances.Size(); ++i)
        {
            // The array has its full size from creation on, with null in the unused positions,
            // hence the null test.
            const Instance* instance = collection->m_Instances[i];
            if (instance && instance->m_RunningScripts > 0)
                return true;
        }
        // Retired instances have left the main array but may still have a callback running, so
        // they are checked separately.
        for (uint32_t i = 0; i < collection->m_RetiredInstances.Size(); ++i)
        {
            if (collection->m_RetiredInstances[i]->m_RunningScripts > 0)
                return true;
        }
        return false;
    }

    // ------------------------------------------------------------------ slots

    HCollection RegisterCollection(HRegister regist, Collection* collection)
    {
        QE_MUTEX_SCOPED_LOCK(regist->m_Mutex);
        qeArray<CollectionSlot>& slots = regist->m_CollectionRegistry;
        // The table grows only when the free list is empty. From 16 slots it goes to 32, and the
        // last step is cut to MAX_COLLECTIONS; once that many slots are taken, the function
        // returns the null handle.
        if (regist->m_FreeCollectionSlot == INVALID_SLOT && slots.Size() < MAX_COLLECTIONS)
        {
            uint32_t old_size = slots.Size();
            uint32_t new_size = old_size * 2 > MIN_SLOT_TABLE_SIZE ? old_size * 2 : MIN_SLOT_TABLE_SIZE;
            if (new_size > MAX_COLLECTIONS)
                new_size = MAX_COLLECTIONS;
            slots.SetCapacity(new_size);
            slots.SetSize(new_size);
            // Zeroed slots start with version 0 and no collection. Because a slot's version is
            // raised before it is handed out, the first handle of each slot carries version 1.
            memset((void*)&slots[old_size], 0, sizeof(CollectionSlot) * (new_size - old_size));
            // Linked from the highest down, so the lowest new slot is the head.
            for (uint32_t i = new_size; i > old_size; --i)
            {
                // For a first table of 16 slots the loop runs from 15 down to 0, leaving 0 as the
                // head, 1 after it, and INVALID_SLOT behind 15.
                slots[i - 1].m_NextFree = regist->m_FreeCollectionSlot;
                regist->m_FreeCollectionSlot = (uint16_t)(i - 1);
            }
        }
        if (regist->m_FreeCollectionSlot == INVALID_SLOT)
            return 0;

        uint16_t index = regist->m_FreeCollectionSlot;
        CollectionSlot& slot = slots[index];
        regist->m_FreeCollectionSlot = slot.m_NextFree;
        slot.m_Collection = collection;
        slot.m_NextFree = INVALID_SLOT;
        // The version goes from 0xFFFF back to 1 and skips 0, so no handle is ever 0, the value
        // that means no collection, not even for slot 0.
        slot.m_Version = slot.m_Version == 0xFFFF ? 1 : (uint16_t)(slot.m_Version + 1);
        // The version fills the upper 16 bits and the slot index the lower 16. Slot 3 on its
        // second use gives 0x00020003.
        return ((uint32_t)slot.m_Version << 16) | index;
    }

    // Safe to repeat in effect: a null handle, an index outside the table, a slot already free or
    // a version that has moved on is ignored. Without these tests a stale handle could free a slot
    // that now belongs to another collection, or link one slot into the free list twice.
    void UnregisterCollection(HRegister regist, HCollection handle)
    {
        if (handle == 0)
            return;
        QE_MUTEX_SCOPED_LOCK(regist->m_Mutex);
        uint32_t index = handle & 0xFFFF;
        if (index >= regist->m_CollectionRegistry.Size())
            return;
        CollectionSlot& slot = regist->m_CollectionRegistry[index];
        if (slot.m_Collection == 0 || slot.m_Version != (handle >> 16))
            return;
        // The version stays: the next user of the slot gets a new one.
        slot.m_Collection = 0;
        // The freed slot becomes the head of the list, so it is the next one handed out, under a
        // higher version.
        slot.m_NextFree = regist->m_FreeCollectionSlot;
        regist->m_FreeCollectionSlot = (uint16_t)index;
    }

    // Returns null for a null or stale handle, and for every handle when there is no register.
    // Callers must test the result, since a collection can be deleted while others still hold its
    // handle.
    Collection* GetCollectionByHandle(HCollection handle)
    {
        Register* regist = g_Register;
        if (regist == 0 || handle == 0)
            return 0;
        uint32_t index = handle & 0xFFFF;
        if (index >= regist->m_CollectionRegistry.Size())
            return 0;
        const CollectionSlot& slot = regist->m_CollectionRegistry[index];
        if (slot.m_Version != (handle >> 16))
            return 0;
        // The version stays unchanged when a slot is freed, so an old handle still passes the
        // version test until the slot is reused; the null pointer stored there is what makes it
        // fail in the meantime.
        return slot.m_Collection;
    }

    // Meaningful only while the collection holds a slot. Before registration and after
    // DetachCollection the handle is 0, and the answer is then 0 as well, the same as for a
    // collection in slot 0.
    uint32_t GetCollectionSlotIndex(const Collection* collection)
    {
        return collection->m_HCollection & 0xFFFF;
    }

    // ------------------------------------------------------------------ collections

    // The limit of the type named by `name_hash` in a collection resource's
    // list: 0xFFFFFFFF without a list, 0 when the list does not name it.
    static uint32_t FindTypeCount(const ComponentTypeCount* counts, uint32_t count_count, uint64_t name_hash)
    {
        // The two special answers differ on purpose for callers: no list means no limit, while a
        // list that leaves the type out means a limit of 0.
        if (counts == 0 || count_count == 0)
            return 0xFFFFFFFF;
        for (uint32_t i = 0; i < count_count; ++i)
        {
            if (counts[i].m_NameHash == name_hash)
                return counts[i].m_MaxCount;
        }
        return 0;
    }

    // For a record that failed to get a slot. No worlds exist at that point, so the mutex is
    // destroyed here instead of in DeleteWorlds.
    static void FreeCollectionRecord(Collection* collection)
    {
        FreeRecycledRecords(collection);
        free(collection->m_WithdrawnName);
        DropPostsForObjectInit(collection, 0);
        qeMutex::Destroy(collection->m_Mutex);
        delete collection;
    }

    HCollection NewCollection(const char* name, qeResource::HFactory factory, HRegister regist, uint32_t max_instances,
                              const ComponentTypeCount* counts, uint32_t count_count)
    {
        // All arguments are checked before anything is allocated, so these early returns have
        // nothing to undo.
        if (max_instances < 1 || max_instances > MAX_INSTANCES)
        {
            qeLogError("max_instances must be between 1 and %u", MAX_INSTANCES);
            return 0;
        }
        if (regist == 0 || name == 0)
        {
            qeLogError("A collection needs a register and a name.");
            return 0;
        }

        uint32_t goc_count = FindTypeCount(counts, count_count, qeHashString64("goc"));
        uint32_t capacity = max_instances;
        // The count for "goc" can only lower the capacity. With max_instances 1024, a count of 10
        // gives 10, while a count of 0 or the no-list value 0xFFFFFFFF leaves 1024.
        if (goc_count != 0 && goc_count < max_instances)
            capacity = goc_count;

        Collection* collection = new Collection();
        collection->m_Factory = factory;
        collection->m_Register = regist;
        collection->m_HCollection = 0;
        memset(collection->m_ComponentWorlds, 0, sizeof(collection->m_ComponentWorlds));
        memset(collection->m_RecycledRecords, 0, sizeof(collection->m_RecycledRecords));
        collection->m_Instances.SetCapacity(capacity);
        // Size is set to the full capacity, not just reserved: positions are addressed by index, a
        // null entry means unused, and GetCollectionCapacity reports this size.
        collection->m_Instances.SetSize(capacity);
        memset((void*)collection->m_Instances.Begin(), 0, sizeof(Instance*) * capacity);
        collection->m_InstanceIndices.SetCapacity(capacity);
        collection->m_WorldTransforms.SetCapacity(capacity);
        collection->m_WorldTransforms.SetSize(capacity);
        // Two thirds of the capacity, rounded down: 1024 gives 682. A capacity of 1 gives 0, which
        // the next line raises to 1.
        uint32_t table_size = (2 * capacity) / 3;
        collection->m_IDToInstance.SetCapacity(table_size > 0 ? table_size : 1, capacity);
        if (regist->m_DefaultInputStackCapacity > 0)
            collection->m_InputFocusStack.SetCapacity(regist->m_DefaultInputStackCapacity);
        collection->m_NameHash = qeHashString64(name);
        collection->m_ComponentSocket = 0;
        collection->m_FrameSocket = 0;
        collection->m_Mutex = qeMutex::Create();
        collection->m_GenCollectionCounter = 0;
        collection->m_ReservedIndexPool.SetCapacity(capacity);
        collection->m_InstancesToDeleteHead = INVALID_INSTANCE_INDEX;
        collection->m_InstancesToDeleteTail = INVALID_INSTANCE_INDEX;
        collection->m_InstancesToAddHead = INVALID_INSTANCE_INDEX;
        collection->m_InstancesToAddTail = INVALID_INSTANCE_INDEX;
        collection->m_FixedAccumTime = 0.0f;
        collection->m_InUpdate = 0;
        collection->m_ToBeDeleted = 0;
        collection->m_DirtyTransforms = 1;
        collection->m_Initialized = 0;
        collection->m_FirstUpdate = 1;
        collection->m_Drawn = 0;
        collection->m_ReloadCallback = 0;
        collection->m_UnloadProperties = 0;
        collection->m_InInit = 0;
        collection->m_InFinal = 0;
        collection->m_OwnerGoing = 0;
        collection->m_FinalAsked = 0;
        collection->m_HeldWhileRunning = 0;
        collection->m_AwaitsHolderInit = 0;
        collection->m_Life = LIFE_RUNNING;
        collection->m_LifeBeforeWithdrawal = LIFE_RUNNING;
        collection->m_Walks = 0;
        collection->m_WithdrawnName = 0;
        collection->m_ReplacedBy = 0;

        // The slot is taken before any world is made, so a full slot table leaves only the record
        // to free.
        HCollection handle = RegisterCollection(regist, collection);
        if (handle == 0)
        {
            FreeCollectionRecord(collection);
            return 0;
        }
        collection->m_HCollection = handle;

        for (uint32_t i = 0; i < regist->m_ComponentTypeCount; ++i)
        {
            ComponentType* type = &regist->m_ComponentTypes[i];
            if (!type->m_NewWorldFunction)
                continue;
            CreateWorldParams params;
            params.m_Context = type->m_Context;
            params.m_ComponentIndex = (uint8_t)i;
            // The worlds receive the requested max_instances, not the capacity that the "goc"
            // count may have lowered. The limit for the type itself goes in
            // m_MaxComponentInstances.
            params.m_MaxInstances = max_instances;
            // The type stores its world through this pointer, at the index it has in the register.
            // A type without the function keeps the null set above.
            params.m_World = &collection->m_ComponentWorlds[i];
            params.m_MaxComponentInstances = FindTypeCount(counts, count_count, type->m_NameHash);
            type->m_NewWorldFunction(&params);
        }

        // Undoes the steps in reverse: worlds, then slot, then record. The collection was not
        // pushed on the register's list, because InitCollection does that as its last step.
        if (InitCollection(collection, name) != RESULT_OK)
        {
            DeleteWorlds(collection);
            UnregisterCollection(regist, handle);
            FreeRecycledRecords(collection);
            delete collection;   // DeleteWorlds destroyed the mutex; nothing withdrew it
            return 0;
        }
        return handle;
    }

    // Logs why a collection's socket could not be made.
    static void LogSocketFailure(const char* collection_name, qeMessage::Result result)
    {
        if (result == qeMessage::RESULT_SOCKET_ALREADY_EXISTS)
            qeLogError("The collection '%s' could not be created since there is already a socket with the same name.", collection_name);
        else if (result == qeMessage::RESULT_BAD_SOCKET_NAME)
            qeLogError("The collection '%s' could not be created since the name is invalid for sockets.", collection_name);
        else
            qeLogError("The collection '%s' could not be created since its socket could not be made (%s).", collection_name,
                       qeMessage::ResultToString(result));
    }

    // Claims a name for the collection: clears away an outgoing holder of it, creates both
    // sockets, then adds the collection to the register. It serves new collections as well as
    // withdrawn ones that come back, so it resets the withdrawal fields. On failure the collection
    // has no sockets from this call and is not listed.
    Result InitCollection(Collection* collection, const char* name)
    {
        HRegister regist = collection->m_Register;
        {
            QE_MUTEX_SCOPED_LOCK(regist->m_Mutex);
            for (uint32_t i = 0; i < regist->m_Collections.Size(); ++i)
            {
                Collection* other = regist->m_Collections[i];
                // Compares name hashes and skips the collection itself. Only a holder marked for
                // deletion is moved aside; a live one is left alone and makes CreateSocket below
                // fail with the socket-exists result.
                if (other != collection && other->m_NameHash == collection->m_NameHash)
                {
                    // A collection on its way out gives its name up at once
                    // (and is deleted at once where nothing still reads it);
                    // a live one keeps it and the sockets below refuse ours.
                    if (other->m_ToBeDeleted && IsCollectionInUse(other))
                        RetireCollection(other);
                    else if (other->m_ToBeDeleted)
                        DeleteCollection(other);
                    // The scan has to stop here, because retiring or deleting the other collection
                    // may have changed the list being walked.
                    break;
                }
            }
        }

        char frame_name[FRAME_SOCKET_NAME_SIZE];
        // A collection named "main" gets the sockets "main" and "main_frame".
        snprintf(frame_name, sizeof(frame_name), "%s_frame", name);

        qeMessage::HSocket component_socket = 0;
        qeMessage::Result result = qeMessage::CreateSocket(name, &component_socket);
        if (result != qeMessage::RESULT_OK)
        {
            LogSocketFailure(name, result);
            return RESULT_UNKNOWN_ERROR;
        }
        qeMessage::HSocket frame_socket = 0;
        result = qeMessage::CreateSocket(frame_name, &frame_socket);
        if (result != qeMessage::RESULT_OK)
        {
            // Without this the name would stay taken by a socket no collection owns, and a later
            // attempt to load under it would be refused.
            qeMessage::DestroySocket(component_socket);
            LogSocketFailure(frame_name, result);
            return RESULT_UNKNOWN_ERROR;
        }
        // Stored only once both sockets exist. GetAddressedCollection takes a nonzero component
        // socket as the sign that a collection is registered under its name.
        collection->m_ComponentSocket = component_socket;
        collection->m_FrameSocket = frame_socket;
        // Registered again, under `name` (which may be that text).
        free(collection->m_WithdrawnName);
        collection->m_WithdrawnName = 0;
        collection->m_ReplacedBy = 0;

        // A withdrawn collection coming back kept its callback.
        if (collection->m_Factory && !collection->m_ReloadCallback)
        {
            // The collection pointer is the callback's user data, so DetachCollection has to
            // unregister it before the record is freed. The flag prevents a second registration.
            qeResource::RegisterResourceReloadedCallback(collection->m_Factory, OnResourceReloaded, collection);
            collection->m_ReloadCallback = 1;
        }

        QE_MUTEX_SCOPED_LOCK(regist->m_Mutex);
        if (regist->m_Collections.Full())
            regist->m_Collections.OffsetCapacity(COLLECTIONS_GROWTH);
        regist->m_Collections.Push(collection);
        return RESULT_OK;
    }

    // Only sets a mark; the collection keeps running. PostUpdateRegister deletes it once it is
    // idle, or InitCollection moves it aside earlier if its name is wanted. A stale handle is
    // ignored.
    void MarkCollectionForDeletion(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (collection)
            collection->m_ToBeDeleted = 1;
    }

    void DeleteCollection(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (collection)
            DeleteCollection(collection);
    }

    // Deletes at once when the collection is idle, so the pointer must be treated as gone after
    // the call. When a walk or a script is in progress, the deletion is postponed, which lets a
    // script ask for the deletion of its own collection.
    void DeleteCollection(Collection* collection)
    {
        if (collection->m_Life == LIFE_DELETING)
            return;
        if (IsCollectionBusy(collection))
        {
            PostponeDeletion(collection);
            return;
        }
        DestroyCollection(collection);
    }

    // Does the deletion without asking whether the collection is busy; DeleteCollection makes that
    // test, and the register's teardown skips it deliberately. Scripts are finalised while the
    // handle and worlds still work, then instances go, then resources, then the handle, and
    // finally the worlds and the record.
    void DestroyCollection(Collection* collection)
    {
        QE_PROFILE_SCOPE("DeleteCollection");
        // Code reached from a final may ask for the same deletion again; it returns here and
        // leaves the work to the call already in progress.
        if (collection->m_Life == LIFE_DELETING)
            return;
        BeginDeleting(collection);
        // From here on no instance can be marked for deletion and spawning
        // refuses the collection.
        collection->m_ToBeDeleted = 1;
        DestroyRetiredInstances(collection, true);
        Final(collection);
        DeleteAllInstances(collection);
        // Has to come before DeleteWorlds, which destroys the collection mutex that this call
        // locks.
        ReleaseRuntimeResources(collection);
        // After this no handle reaches the collection and no reload callback will be given its
        // pointer, so the rest can be freed.
        DetachCollection(collection);

        QE_PROFILE_SCOPE("DeallocCollection");
        if (collection->m_UnloadProperties && collection->m_Factory)
            UnloadPropertyResources(collection->m_Factory, collection->m_PropertyResources);
        DeleteWorlds(collection);
        FreeRecycledRecords(collection);
        free(collection->m_WithdrawnName);
        delete collection;
    }

    // Cuts each path by which others find the collection: its name and list entry, the reload
    // callback and the slot. The lock is held throughout, so the list and the slot table change
    // together for other threads that take it.
    void DetachCollection(Collection* collection)
    {
        HRegister regist = collection->m_Register;
        QE_MUTEX_SCOPED_LOCK(regist->m_Mutex);
        WithdrawCollection(collection);
        if (collection->m_ReloadCallback)
        {
            qeResource::UnregisterResourceReloadedCallback(collection->m_Factory, OnResourceReloaded, collection);
            collection->m_ReloadCallback = 0;
        }
        UnregisterCollection(regist, collection->m_HCollection);
        collection->m_HCollection = 0;
    }

    // Visits the types with the same indices NewCollection used, so each gets its own world back.
    // It also destroys the collection mutex, so nothing may lock the collection afterwards;
    // instances and runtime resources must be gone by then.
    void DeleteWorlds(Collection* collection)
    {
        HRegister regist = collection->m_Register;
        for (uint32_t i = 0; i < regist->m_ComponentTypeCount; ++i)
        {
            ComponentType* type = &regist->m_ComponentTypes[i];
            if (!type->m_DeleteWorldFunction)
                continue;
            uint32_t scope_hash = 0;
            qeProfile::ScopedScope scope(type->m_Name, &scope_hash);
            DeleteWorldParams params;
            params.m_Context = type->m_Context;
            params.m_World = collection->m_ComponentWorlds[i];
            type->m_DeleteWorldFunction(&params);
        }
        qeMutex::Destroy(collection->m_Mutex);
        collection->m_Mutex = 0;
    }

    // Searches only the register's main list, so retired collections are not found. Returns the
    // null handle when no name matches.
    HCollection FindCollectionByNameHash(HRegister regist, uint64_t name_hash)
    {
        QE_MUTEX_SCOPED_LOCK(regist->m_Mutex);
        for (uint32_t i = 0; i < regist->m_Collections.Size(); ++i)
        {
            if (regist->m_Collections[i]->m_NameHash == name_hash)
                return regist->m_Collections[i]->m_HCollection;
        }
        return 0;
    }

    bool IsCollectionInitialized(Collection* collection)
    {
        return collection->m_Initialized != 0;
    }

    // Follows m_ReplacedBy from a withdrawn collection to one that has a socket. If A was replaced
    // by B and B by C, and only C has its socket, A leads to C. When a link is null or stale, or
    // no socket turns up within the step limit, the result is the collection passed in, not the
    // last one reached. The limit also ends a chain that loops.
    Collection* GetAddressedCollection(Collection* collection)
    {
        // A collection in the register always has its socket; one that holds
        // a slot without it was withdrawn and gave its name up. Its
        // replacement is the latest collection behind its resource
        // (SetReplacement), or one withdrawn in turn while a replacement of
        // it runs.
        Collection* addressed = collection;
        for (uint32_t i = 0; addressed->m_ComponentSocket == 0 && i < MAX_REPLACEMENT_STEPS; ++i)
        {
            Collection* next = GetCollectionByHandle(addressed->m_ReplacedBy);
            if (!next)
                return collection;
            addressed = next;
        }
        return addressed->m_ComponentSocket != 0 ? addressed : collection;
    }

    // Changes collection and instance together or not at all. The counterpart is looked up by
    // identifier in the replacing collection; when it has none, the caller keeps the original
    // pair, so the instance never ends up paired with a collection it does not belong to.
    Instance* GetAddressedInstance(Collection** inout_collection, Instance* instance)
    {
        Collection* addressed = GetAddressedCollection(*inout_collection);
        if (addressed == *inout_collection)
            return instance;
        Instance* rebuilt = FindInstanceById(addressed, instance->m_Identifier);
        if (!rebuilt)
            return instance;
        *inout_collection = addressed;
        return rebuilt;
    }

    // ------------------------------------------------------------------ accessors

    uint64_t GetCollectionSocket(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection)
            return 0;
        // A withdrawn collection that nothing replaced addresses the socket
        // it had (its name hash): a post there fails naming it, and reaches a
        // collection loaded under its name since, as absolute addresses do.
        uint64_t socket = GetAddressedCollection(collection)->m_ComponentSocket;
        return socket ? socket : collection->m_NameHash;
    }

    // Reads the collection's own field and, unlike GetCollectionSocket, neither follows
    // replacements nor falls back to the name hash.
    uint64_t GetCollectionFrameSocket(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        return collection ? collection->m_FrameSocket : 0;
    }

    qeResource::HFactory GetCollectionFactory(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        return collection ? collection->m_Factory : 0;
    }

    HRegister GetCollectionRegister(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        return collection ? collection->m_Register : 0;
    }

    // Can be null for a valid index too, when the type has no function to create a world.
    void* GetCollectionWorld(HCollection handle, uint32_t type_index)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection || type_index >= collection->m_Register->m_ComponentTypeCount)
            return 0;
        return collection->m_ComponentWorlds[type_index];
    }

    void* GetComponentTypeContext(HCollection handle, uint32_t type_index)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection || type_index >= collection->m_Register->m_ComponentTypeCount)
            return 0;
        return collection->m_Register->m_ComponentTypes[type_index].m_Context;
    }

    // The index returned also selects the type's world and context in the two functions above. The
    // -1 for an unknown type or stale handle becomes 0xFFFFFFFF when passed on as unsigned, and
    // their range test then returns null.
    int32_t FindComponentTypeIndex(HCollection handle, uint64_t type_name_hash)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection)
            return -1;
        HRegister regist = collection->m_Register;
        for (uint32_t i = 0; i < regist->m_ComponentTypeCount; ++i)
        {
            if (regist->m_ComponentTypes[i].m_NameHash == type_name_hash)
                return (int32_t)i;
        }
        return -1;
    }

    uint32_t GetCollectionCapacity(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        // The size equals the capacity chosen at creation and says nothing about how many
        // instances are alive.
        return collection ? collection->m_Instances.Size() : 0;
    }

    // ------------------------------------------------------------------ runtime resources

    void TrackRuntimeResource(HCollection handle, uint64_t path_hash)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection)
            return;
        QE_MUTEX_SCOPED_LOCK(collection->m_Mutex);
        qeArray<uint64_t>& list = collection->m_DynamicResources;
        // Each hash is kept once, so ReleaseRuntimeResources releases it once however often it was
        // tracked.
        for (uint32_t i = 0; i < list.Size(); ++i)
        {
            if (list[i] == path_hash)
                return;
        }
        if (list.Full())
            list.OffsetCapacity(1);
        list.Push(path_hash);
    }

    // Looks only in this collection's own list; a resource tracked by another collection gives
    // false.
    bool IsRuntimeResourceTracked(HCollection handle, uint64_t path_hash)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection)
            return false;
        QE_MUTEX_SCOPED_LOCK(collection->m_Mutex);
        const qeArray<uint64_t>& list = collection->m_DynamicResources;
        for (uint32_t i = 0; i < list.Size(); ++i)
        {
            if (list[i] == path_hash)
                return true;
        }
        return false;
    }

    // The handle only serves to find the register: the hash is removed from every listed
    // collection, whichever one tracked it. Nothing is released here, the collections just no
    // longer release it when they go.
    void UntrackRuntimeResource(HCollection handle, uint64_t path_hash)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection)
            return;
        HRegister regist = collection->m_Register;
        QE_MUTEX_SCOPED_LOCK(regist->m_Mutex);
        for (uint32_t c = 0; c < regist->m_Collections.Size(); ++c)
        {
            Collection* other = regist->m_Collections[c];
            // The register mutex is taken first and a collection's mutex inside it. Code that
            // needs both should keep this order, or two threads could wait on each other.
            QE_MUTEX_SCOPED_LOCK(other->m_Mutex);
            qeArray<uint64_t>& list = other->m_DynamicResources;
            for (uint32_t i = 0; i < list.Size(); ++i)
            {
                if (list[i] == path_hash)
                {
                    // The last entry takes the freed place, which is fine as the order carries no
                    // meaning. A hash occurs at most once per list, so the search can stop.
                    list.EraseSwap(i);
                    break;
                }
            }
        }
    }

    // Gives back the one reference held for each tracked path. A path the factory no longer knows,
    // or a collection without a factory, is logged and skipped, and the remaining entries are
    // still handled.
    void ReleaseRuntimeResources(Collection* collection)
    {
        QE_MUTEX_SCOPED_LOCK(collection->m_Mutex);
        qeArray<uint64_t>& list = collection->m_DynamicResources;
        for (uint32_t i = 0; i < list.Size(); ++i)
        {
            qeResource::ResourceDescriptor* descriptor =
                collection->m_Factory ? qeResource::FindByHash(collection->m_Factory, list[i]) : 0;
            if (descriptor)
                qeResource::Release(collection->m_Factory, descriptor->m_Resource);
            else
                qeLogError("Unable to find '%s' when releasing dynamic resources", qeHashReverseSafe64(list[i]));
        }
        // With the list emptied, a repeated call finds nothing and cannot release a resource
        // twice; the storage is given up as well.
        list.SetSize(0);
        if (list.Capacity() > 0)
            list.SetCapacity(0);
    }
}
