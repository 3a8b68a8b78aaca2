// Instances: allocation and versioned handles, identifiers, the indices that
// factories reserve, the parent-child hierarchy with one level array per
// depth, and the immediate deletion of an instance.
//
// Hierarchy invariants: every live instance index is in exactly one level
// array, the one of its m_Depth, at position m_LevelIndex; a child's depth is
// its parent's depth + 1; children form a list through m_FirstChildIndex and
// m_SiblingIndex, newest first. No depth ever reaches MAX_HIERARCHICAL_DEPTH.
#include "gameobject/gameobject_private.h"
#include "gameobject/comp_anim.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include "ylib/profile.h"

// Kept records are unreadable to the address sanitizer, as freed ones would be.
#if defined(__SANITIZE_ADDRESS__)
#define QE_RECORDS_POISONED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QE_RECORDS_POISONED 1
#endif
#endif
#if defined(QE_RECORDS_POISONED)
#include <sanitizer/asan_interface.h>
#define QE_POISON_RECORD(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define QE_UNPOISON_RECORD(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define QE_POISON_RECORD(address, size) ((void)(address), (void)(size))
#define QE_UNPOISON_RECORD(address, size) ((void)(address), (void)(size))
#endif

namespace qeGameObject
{
    Prototype g_EmptyPrototype;
    const uint64_t UNNAMED_IDENTIFIER = qeHashString64("__unnamed__");

    static const uint32_t LEVEL_GROWTH_MIN = 10;
    static const uint8_t  DELETED_INSTANCE_FILL = 0xcc;
    static const uint32_t MAX_FINAL_PASSES = 10;   // finals that spawn, spawning in their final, are cut there
    static uint32_t       g_InstanceIdCounter = 0;

    // ------------------------------------------------------------------ handles

    HInstance MakeCheckedInstanceHandle(Collection* collection, Instance* instance)
    {
        Register* regist = g_Register;
        if (!collection || !instance || instance->m_Index == INVALID_INSTANCE_INDEX || instance->m_Version == 0 || !regist)
            return 0;
        uint32_t slot = GetCollectionSlotIndex(collection);
        if (slot >= regist->m_CollectionRegistry.Size() || instance->m_Index >= MAX_INSTANCES)
            return 0;
        if (regist->m_CollectionRegistry[slot].m_Collection != collection)
            return 0;
        return ((uint64_t)instance->m_Version << 32) | ((uint64_t)slot << 20) | instance->m_Index;
    }

    Instance* GetInstanceInCollection(Collection* collection, HInstance handle)
    {
        Collection* owner = 0;
        Instance* instance = GetInstanceFromHandle(handle, &owner);
        return owner == collection ? instance : 0;
    }

    uint32_t GetVersionFromHandle(HInstance handle)
    {
        return (uint32_t)(handle >> 32);
    }

    bool IsInstanceAlive(HInstance handle)
    {
        return GetInstanceFromHandle(handle, 0) != 0;
    }

    HCollection GetInstanceCollection(HInstance handle)
    {
        Collection* collection = 0;
        return GetInstanceFromHandle(handle, &collection) ? collection->m_HCollection : 0;
    }

    qeResource::HFactory GetInstanceFactory(HInstance handle)
    {
        Collection* collection = 0;
        return GetInstanceFromHandle(handle, &collection) ? collection->m_Factory : 0;
    }

    uint64_t GetInstanceId(HInstance handle)
    {
        Instance* instance = GetInstanceFromHandle(handle, 0);
        return instance ? instance->m_Identifier : 0;
    }

    uint32_t GetInstanceCount(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        return collection ? collection->m_InstanceIndices.Size() : 0;
    }

    Prototype* GetPrototype(Instance* instance)
    {
        Prototype* prototype = instance->m_Prototype;
        if (prototype->m_Live)
            prototype = prototype->m_Live;
        return prototype == &g_EmptyPrototype ? 0 : prototype;
    }

    // ------------------------------------------------------------------ level arrays

    static void AddToLevel(Collection* collection, Instance* instance)
    {
        qeArray<uint32_t>& level = collection->m_LevelIndices[instance->m_Depth];
        if (level.Full())
        {
            uint32_t grow = level.Capacity() / 2;
            if (grow < LEVEL_GROWTH_MIN)
                grow = LEVEL_GROWTH_MIN;
            uint32_t capacity = level.Capacity() + grow;
            uint32_t limit = collection->m_Instances.Size();
            level.SetCapacity(capacity < limit ? capacity : limit);
        }
        instance->m_LevelIndex = level.Size();
        level.Push(instance->m_Index);
    }

    static void RemoveFromLevel(Collection* collection, Instance* instance)
    {
        qeArray<uint32_t>& level = collection->m_LevelIndices[instance->m_Depth];
        uint32_t position = instance->m_LevelIndex;
        QE_ASSERT(position < level.Size() && level[position] == instance->m_Index);
        uint32_t last = level.Back();
        level[position] = last;
        collection->m_Instances[last]->m_LevelIndex = position;
        level.Pop();
        instance->m_LevelIndex = INVALID_INSTANCE_INDEX;
    }

    // Moves every descendant of `instance` by `delta` levels, children before
    // their own children.
    static void MoveDescendants(Collection* collection, Instance* instance, int32_t delta)
    {
        uint32_t child_index = instance->m_FirstChildIndex;
        while (child_index != INVALID_INSTANCE_INDEX)
        {
            Instance* child = collection->m_Instances[child_index];
            RemoveFromLevel(collection, child);
            child->m_Depth = (uint32_t)((int32_t)child->m_Depth + delta);
            AddToLevel(collection, child);
            MoveDescendants(collection, child, delta);
            child_index = child->m_SiblingIndex;
        }
    }

    // Levels below `instance` that its subtree occupies (0 without children).
    static uint32_t SubtreeHeight(Collection* collection, Instance* instance)
    {
        uint32_t height = 0;
        uint32_t child_index = instance->m_FirstChildIndex;
        while (child_index != INVALID_INSTANCE_INDEX)
        {
            Instance* child = collection->m_Instances[child_index];
            uint32_t h = 1 + SubtreeHeight(collection, child);
            if (h > height)
                height = h;
            child_index = child->m_SiblingIndex;
        }
        return height;
    }

    static Instance* ParentOf(Collection* collection, Instance* instance)
    {
        return instance->m_Parent == INVALID_INSTANCE_INDEX ? 0 : collection->m_Instances[instance->m_Parent];
    }

    // Takes `child` out of its parent's child list; nothing for roots.
    static void Unlink(Collection* collection, Instance* child)
    {
        Instance* parent = ParentOf(collection, child);
        if (!parent)
            return;
        if (parent->m_FirstChildIndex == child->m_Index)
        {
            parent->m_FirstChildIndex = child->m_SiblingIndex;
        }
        else
        {
            Instance* previous = collection->m_Instances[parent->m_FirstChildIndex];
            while (previous->m_SiblingIndex != child->m_Index)
            {
                QE_ASSERT(previous->m_SiblingIndex != INVALID_INSTANCE_INDEX);
                previous = collection->m_Instances[previous->m_SiblingIndex];
            }
            previous->m_SiblingIndex = child->m_SiblingIndex;
        }
        child->m_SiblingIndex = INVALID_INSTANCE_INDEX;
    }

    // ------------------------------------------------------------------ creation

    static size_t RecordSize(uint32_t user_data_count)
    {
        return sizeof(Instance) + sizeof(uintptr_t) * user_data_count;
    }

    // A record for an instance with that many user-data words: a kept one
    // of a deleted or replaced record when there is one, spawning, deleting
    // and rebuilding being frequent, else a new heap block.
    void* TakeRecord(Collection* collection, uint32_t user_data_count)
    {
        if (user_data_count < RECYCLED_RECORD_SIZES && collection->m_RecycledRecords[user_data_count])
        {
            Instance* record = collection->m_RecycledRecords[user_data_count];
            QE_UNPOISON_RECORD(record, RecordSize(user_data_count));
            memcpy(&collection->m_RecycledRecords[user_data_count], (void*)record, sizeof(Instance*));
            return record;
        }
        return malloc(RecordSize(user_data_count));
    }

    Instance* NewInstance(Collection* collection, Prototype* prototype, const char* prototype_name)
    {
        if (collection->m_InstanceIndices.Remaining() == 0)
        {
            qeLogError("The game object instance could not be created since the buffer is full (%d). "
                       "Increase the capacity with collection.max_instances",
                       (int)collection->m_InstanceIndices.Capacity());
            return 0;
        }

        uint32_t user_data_count = 0;
        for (uint32_t i = 0; i < prototype->m_ComponentCount; ++i)
        {
            const ComponentType* type = prototype->m_Components[i].m_Type;
            if (!type)
            {
                qeLogError("Internal error. Component type #%d for '%s' not found.", (int)i, prototype_name ? prototype_name : "");
                return 0;
            }
            if (type->StoresComponentUserData())
                ++user_data_count;
        }

        void* memory = TakeRecord(collection, user_data_count);
        if (!memory)
        {
            qeLogError("Out of memory creating a game object instance.");
            return 0;
        }
        Instance* instance = new (memory) Instance();
        memset(&instance->m_PathHashState, 0, sizeof(instance->m_PathHashState));
        instance->m_Prototype = prototype;
        instance->m_ReservedIndex = INVALID_INSTANCE_INDEX;
        instance->m_Identifier = UNNAMED_IDENTIFIER;
        instance->m_Depth = 0;
        instance->m_Initialized = 0;
        instance->m_Bone = 0;
        instance->m_Generated = 0;
        instance->m_ToBeDeleted = 0;
        instance->m_ToBeAdded = 0;
        instance->m_ToBeInitialized = 0;
        instance->m_InitPending = 0;
        instance->m_Finalized = 0;
        instance->m_Pad = 0;
        instance->m_Parent = INVALID_INSTANCE_INDEX;
        instance->m_LevelIndex = INVALID_INSTANCE_INDEX;
        instance->m_NextToDelete = INVALID_INSTANCE_INDEX;
        instance->m_NextToAdd = INVALID_INSTANCE_INDEX;
        instance->m_SiblingIndex = INVALID_INSTANCE_INDEX;
        instance->m_FirstChildIndex = INVALID_INSTANCE_INDEX;
        instance->m_ComponentInstanceUserDataCount = user_data_count;
        memset(GetUserData(instance), 0, sizeof(uintptr_t) * user_data_count);

        // The slot's counter never hands out 0: version 0 is what stale
        // handles below 2^32 carry.
        CollectionSlot& slot = collection->m_Register->m_CollectionRegistry[GetCollectionSlotIndex(collection)];
        slot.m_InstanceVersion = slot.m_InstanceVersion == 0xFFFFFFFF ? 1 : slot.m_InstanceVersion + 1;
        instance->m_Version = slot.m_InstanceVersion;
        instance->m_Index = collection->m_InstanceIndices.Pop();
        collection->m_Instances[instance->m_Index] = instance;
        AddToLevel(collection, instance);
        return instance;
    }

    static void FreeInstanceRecord(Collection* collection, Instance* instance)
    {
        StandRecordOn(collection->m_Factory, instance, &g_EmptyPrototype);
        uint32_t user_data_count = instance->m_ComponentInstanceUserDataCount;
        size_t size = RecordSize(user_data_count);
        memset((void*)instance, DELETED_INSTANCE_FILL, size);
        if (user_data_count >= RECYCLED_RECORD_SIZES)
        {
            free(instance);
            return;
        }
        // The first word links the kept records; the rest stays filled and,
        // under the address sanitizer, unreadable until the record is taken.
        Instance** link = &collection->m_RecycledRecords[user_data_count];
        memcpy((void*)instance, link, sizeof(Instance*));
        *link = instance;
        QE_POISON_RECORD((uint8_t*)instance + sizeof(Instance*), size - sizeof(Instance*));
    }

    void DiscardRecord(Collection* collection, Instance* instance)
    {
        // Kept for the walks, it holds no reference to a live prototype any
        // more: only a previous list (counted) is kept for it.
        if (!instance->m_Prototype->m_Live)
            instance->m_Prototype = &g_EmptyPrototype;
        if (collection->m_Walks == 0)
        {
            FreeInstanceRecord(collection, instance);
            return;
        }
        qeArray<Instance*>& left = collection->m_LeftRecords;
        if (left.Full())
            left.OffsetCapacity(left.Capacity() + 4);
        left.Push(instance);
    }

    void FreeLeftRecords(Collection* collection)
    {
        qeArray<Instance*>& left = collection->m_LeftRecords;
        for (uint32_t i = 0; i < left.Size(); ++i)
            FreeInstanceRecord(collection, left[i]);
        left.SetSize(0);
    }

    void FreeRecycledRecords(Collection* collection)
    {
        FreeLeftRecords(collection);
        for (uint32_t i = 0; i < RECYCLED_RECORD_SIZES; ++i)
        {
            Instance* record = collection->m_RecycledRecords[i];
            while (record)
            {
                Instance* next;
                memcpy(&next, (void*)record, sizeof(next));
                QE_UNPOISON_RECORD(record, RecordSize(i));
                free(record);
                record = next;
            }
            collection->m_RecycledRecords[i] = 0;
        }
    }

    void ReleasePrototype(qeResource::HFactory factory, Prototype* prototype)
    {
        // A record on a previous list holds its reference to the live one.
        if (prototype && prototype->m_Live)
            prototype = prototype->m_Live;
        if (prototype && prototype != &g_EmptyPrototype && factory)
            qeResource::Release(factory, prototype);
    }

    // The record gives its reference to its live prototype back: one that
    // stood on the live prototype (which may go now) points at the empty one
    // from here on, one on a previous list stays there until it is freed.
    static void ReleaseRecordPrototype(Collection* collection, Instance* instance)
    {
        Prototype* prototype = instance->m_Prototype;
        if (!prototype->m_Live)
            instance->m_Prototype = &g_EmptyPrototype;
        ReleasePrototype(collection->m_Factory, prototype);
    }

    void ReleaseInstance(Collection* collection, Instance* instance)
    {
        ReleaseRecordPrototype(collection, instance);
        RemoveFromLevel(collection, instance);
        Unlink(collection, instance);
        uint32_t index = instance->m_Index;
        qeHashRelease64(&instance->m_PathHashState);
        DiscardRecord(collection, instance);
        collection->m_Instances[index] = 0;
        collection->m_InstanceIndices.Push(index);
    }

    // Takes an instance that never got components back out of the
    // collection. Its children move up to its parent (or become roots) first,
    // so no child keeps pointing at a freed index; moving up can neither
    // deepen the tree nor close a cycle, so the re-parenting cannot fail.
    void ReleaseInstanceWithoutComponents(Collection* collection, Instance* instance)
    {
        Instance* parent = instance->m_Parent == INVALID_INSTANCE_INDEX ? 0 : collection->m_Instances[instance->m_Parent];
        while (instance->m_FirstChildIndex != INVALID_INSTANCE_INDEX)
        {
            Instance* child = collection->m_Instances[instance->m_FirstChildIndex];
            Result result = SetParent(collection, child, parent);
            QE_ASSERT(result == RESULT_OK);
            (void)result;
        }
        ReleaseIdentifier(collection, instance);
        ReleaseInstance(collection, instance);
    }

    void UpdateWorldTransform(Collection* collection, Instance* instance)
    {
        qeVMath::Matrix4 local = qeVMath::MakeMatrix4FromTransform(instance->m_Transform);
        Instance* parent = ParentOf(collection, instance);
        collection->m_WorldTransforms[instance->m_Index] =
            parent ? qeVMath::MultiplyMatrix4(collection->m_WorldTransforms[parent->m_Index], local) : local;
    }

    HInstance CreateInstance(HCollection handle, const char* prototype_path)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection)
            return 0;
        Prototype* prototype = &g_EmptyPrototype;
        if (prototype_path)
        {
            if (!collection->m_Factory)
                return 0;
            void* resource = 0;
            qeResource::Result result = qeResource::GetWithExt(collection->m_Factory, prototype_path, "goc", &resource);
            if (result != qeResource::RESULT_OK)
            {
                qeLogError("Unable to get the prototype '%s': %s", prototype_path, qeResource::ResultToString(result));
                return 0;
            }
            prototype = (Prototype*)resource;
        }
        Instance* instance = NewInstance(collection, prototype, prototype_path);
        if (!instance)
        {
            ReleasePrototype(collection->m_Factory, prototype);
            return 0;
        }
        UpdateWorldTransform(collection, instance);
        if (CreateComponents(collection, instance) != RESULT_OK)
        {
            ReleaseIdentifier(collection, instance);
            ReleaseInstance(collection, instance);
            return 0;
        }
        return MakeCheckedInstanceHandle(collection, instance);
    }

    // ------------------------------------------------------------------ identifiers

    Instance* FindInstanceById(Collection* collection, uint64_t id)
    {
        const HInstance* handle = collection->m_IDToInstance.Get(id);
        return handle ? GetInstanceInCollection(collection, *handle) : 0;
    }

    Instance* FindInstanceById(Collection* collection, uint64_t id, uint64_t* lookup_word)
    {
        if (!lookup_word)
            return FindInstanceById(collection, id);
        Instance* known = GetInstanceInCollection(collection, *lookup_word);
        if (known && known->m_Identifier == id && id != UNNAMED_IDENTIFIER)
            return known;
        const HInstance* handle = collection->m_IDToInstance.Get(id);
        Instance* instance = handle ? GetInstanceInCollection(collection, *handle) : 0;
        if (instance)
            *lookup_word = *handle;
        return instance;
    }

    HInstance FindInstanceById(HCollection handle, uint64_t id)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection)
            return 0;
        // The stored handle is the answer once it is known to be live.
        const HInstance* stored = collection->m_IDToInstance.Get(id);
        return stored && GetInstanceInCollection(collection, *stored) ? *stored : 0;
    }

    Result SetIdentifier(HCollection collection_handle, HInstance instance_handle, uint64_t id)
    {
        Collection* collection = GetCollectionByHandle(collection_handle);
        Instance* instance = collection ? GetInstanceInCollection(collection, instance_handle) : 0;
        if (!instance)
            return RESULT_INVALID_INSTANCE;
        if (collection->m_IDToInstance.Get(id))
            return RESULT_IDENTIFIER_IN_USE;
        if (instance->m_Identifier != UNNAMED_IDENTIFIER)
            return RESULT_IDENTIFIER_ALREADY_SET;
        // The unnamed hash marks an instance without an entry in the table;
        // taking it as a name would leave an entry that nothing removes.
        if (id == UNNAMED_IDENTIFIER)
            return RESULT_INVALID_OPERATION;
        instance->m_Identifier = id;
        collection->m_IDToInstance.Put(id, instance_handle);
        return RESULT_OK;
    }

    Result SetIdentifier(HCollection collection, HInstance instance, const char* id)
    {
        if (!id)
            return RESULT_INVALID_OPERATION;
        return SetIdentifier(collection, instance, qeHashBuffer64(id, (uint32_t)strlen(id)));
    }

    void ReleaseIdentifier(Collection* collection, Instance* instance)
    {
        if (instance->m_Identifier == UNNAMED_IDENTIFIER)
            return;
        if (collection->m_IDToInstance.Get(instance->m_Identifier))
            collection->m_IDToInstance.Erase(instance->m_Identifier);
        instance->m_Identifier = UNNAMED_IDENTIFIER;
    }

    uint64_t GetAbsoluteIdentifier(HInstance handle, const char* id)
    {
        Instance* instance = GetInstanceFromHandle(handle, 0);
        if (!instance || !id)
            return 0;
        uint32_t length = (uint32_t)strlen(id);
        if (id[0] == '/')
            return qeHashBuffer64(id, length);
        qeHashState64 state;
        qeHashClone64(&state, &instance->m_PathHashState, true);
        qeHashUpdateBuffer64(&state, id, length);
        uint64_t hash = qeHashFinal64(&state);
        qeHashRelease64(&state);
        return hash;
    }

    // Written by hand: formatting through printf cost more than the rest of
    // a generated id.
    uint32_t FormatGeneratedId(int32_t number, char out[GENERATED_ID_SIZE])
    {
        static const char PREFIX[] = "/instance";
        memcpy(out, PREFIX, sizeof(PREFIX) - 1);
        char* at = out + sizeof(PREFIX) - 1;
        uint32_t magnitude = number < 0 ? 0u - (uint32_t)number : (uint32_t)number;
        if (number < 0)
            *at++ = '-';
        char digits[10];
        uint32_t count = 0;
        do
        {
            digits[count++] = (char)('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        while (count != 0)
            *at++ = digits[--count];
        *at = 0;
        return (uint32_t)(at - out);
    }

    uint64_t GenerateUniqueInstanceId()
    {
        char buffer[GENERATED_ID_SIZE];
        FormatGeneratedId((int32_t)g_InstanceIdCounter++, buffer);
        return qeHashString64(buffer);
    }

    // ------------------------------------------------------------------ reserved indices

    uint32_t AcquireInstanceIndex(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection)
            return INVALID_INSTANCE_INDEX;
        QE_MUTEX_SCOPED_LOCK(collection->m_Mutex);
        if (collection->m_ReservedIndexPool.Remaining() == 0)
            return INVALID_INSTANCE_INDEX;
        return collection->m_ReservedIndexPool.Pop();
    }

    void AssignInstanceIndex(uint32_t index, HInstance handle)
    {
        Instance* instance = GetInstanceFromHandle(handle, 0);
        if (instance)
            instance->m_ReservedIndex = index;
    }

    // Gives a reserved index back; an index that is out of range or one too
    // many (the pool would overflow) is ignored.
    static void PushReservedIndex(Collection* collection, uint32_t index)
    {
        QE_MUTEX_SCOPED_LOCK(collection->m_Mutex);
        qeIndexPool<uint32_t>& pool = collection->m_ReservedIndexPool;
        if (index < pool.Capacity() && pool.Size() > 0)
            pool.Push(index);
    }

    void ReleaseInstanceIndex(uint32_t index, HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (collection)
            PushReservedIndex(collection, index);
    }

    // ------------------------------------------------------------------ hierarchy

    Result SetParent(Collection* collection, Instance* child, Instance* parent)
    {
        if (parent)
        {
            if (parent->m_Depth >= MAX_HIERARCHICAL_DEPTH - 1)
            {
                qeLogError("Unable to set parent to child. Parent at maximum depth %d", (int)(MAX_HIERARCHICAL_DEPTH - 1));
                return RESULT_MAX_DEPTH_REACHED;
            }
            for (Instance* above = parent; above; above = ParentOf(collection, above))
            {
                if (above == child)
                {
                    qeLogError("Unable to set parent to child. Child is present in tree above parent. Unsupported");
                    return RESULT_INVALID_OPERATION;
                }
            }
            // The whole subtree of the child moves under the parent, so its
            // deepest descendant must still fit above the level limit.
            if (parent->m_Depth + 1 + SubtreeHeight(collection, child) >= MAX_HIERARCHICAL_DEPTH)
            {
                qeLogError("Unable to set parent to child. Parent at maximum depth %d", (int)(MAX_HIERARCHICAL_DEPTH - 1));
                return RESULT_MAX_DEPTH_REACHED;
            }
        }
        else if (child->m_Parent == INVALID_INSTANCE_INDEX)
        {
            return RESULT_OK;
        }

        int32_t old_depth = (int32_t)child->m_Depth;
        Unlink(collection, child);
        RemoveFromLevel(collection, child);
        if (parent)
        {
            child->m_SiblingIndex = parent->m_FirstChildIndex;
            parent->m_FirstChildIndex = child->m_Index;
            child->m_Parent = parent->m_Index;
            child->m_Depth = parent->m_Depth + 1;
        }
        else
        {
            child->m_Parent = INVALID_INSTANCE_INDEX;
            child->m_Depth = 0;
        }
        AddToLevel(collection, child);

        int32_t delta = (int32_t)child->m_Depth - old_depth;
        if (delta != 0)
            MoveDescendants(collection, child, delta);
        collection->m_DirtyTransforms = 1;
        return RESULT_OK;
    }

    Result SetParent(HInstance child_handle, HInstance parent_handle)
    {
        Collection* collection = 0;
        Instance* child = GetInstanceFromHandle(child_handle, &collection);
        if (!child)
            return RESULT_INVALID_INSTANCE;
        Instance* parent = 0;
        if (parent_handle != 0)
        {
            parent = GetInstanceInCollection(collection, parent_handle);
            if (!parent)
                return RESULT_INVALID_INSTANCE;
        }
        return SetParent(collection, child, parent);
    }

    HInstance GetParent(HInstance handle)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        Instance* parent = instance ? ParentOf(collection, instance) : 0;
        return parent ? MakeCheckedInstanceHandle(collection, parent) : 0;
    }

    uint32_t GetDepth(HInstance handle)
    {
        Instance* instance = GetInstanceFromHandle(handle, 0);
        return instance ? instance->m_Depth : 0;
    }

    uint32_t GetChildCount(HInstance handle)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        if (!instance)
            return 0;
        uint32_t count = 0;
        for (uint32_t i = instance->m_FirstChildIndex; i != INVALID_INSTANCE_INDEX; i = collection->m_Instances[i]->m_SiblingIndex)
            ++count;
        return count;
    }

    bool IsChildOf(HInstance child_handle, HInstance parent_handle)
    {
        Collection* collection = 0;
        Instance* parent = GetInstanceFromHandle(parent_handle, &collection);
        Instance* child = parent ? GetInstanceInCollection(collection, child_handle) : 0;
        if (!child)
            return false;
        for (uint32_t i = parent->m_FirstChildIndex; i != INVALID_INSTANCE_INDEX; i = collection->m_Instances[i]->m_SiblingIndex)
        {
            if (i == child->m_Index)
                return true;
        }
        return false;
    }

    // Takes a deleted instance out of the hierarchy: its children move to its
    // parent (appended after the parent's last child) or become roots, one
    // level up, keeping their local transforms.
    static void RemoveFromHierarchy(Collection* collection, Instance* instance)
    {
        Instance* parent = ParentOf(collection, instance);
        uint32_t first_child = instance->m_FirstChildIndex;
        Unlink(collection, instance);
        RemoveFromLevel(collection, instance);
        if (first_child == INVALID_INSTANCE_INDEX)
            return;

        // The children's sibling chain is still intact here.
        MoveDescendants(collection, instance, -1);
        instance->m_FirstChildIndex = INVALID_INSTANCE_INDEX;

        uint32_t new_parent = parent ? parent->m_Index : INVALID_INSTANCE_INDEX;
        for (uint32_t i = first_child; i != INVALID_INSTANCE_INDEX;)
        {
            Instance* child = collection->m_Instances[i];
            child->m_Parent = new_parent;
            i = child->m_SiblingIndex;
            // Roots are in no child list: no sibling link either.
            if (!parent)
                child->m_SiblingIndex = INVALID_INSTANCE_INDEX;
        }
        if (parent)
        {
            if (parent->m_FirstChildIndex == INVALID_INSTANCE_INDEX)
            {
                parent->m_FirstChildIndex = first_child;
            }
            else
            {
                Instance* last = collection->m_Instances[parent->m_FirstChildIndex];
                while (last->m_SiblingIndex != INVALID_INSTANCE_INDEX)
                    last = collection->m_Instances[last->m_SiblingIndex];
                last->m_SiblingIndex = first_child;
            }
        }
        collection->m_DirtyTransforms = 1;
    }

    uint32_t GetInstanceIndexEnd(Collection* collection)
    {
        uint32_t end = 0;
        for (uint32_t level = 0; level < MAX_HIERARCHICAL_DEPTH; ++level)
        {
            const qeArray<uint32_t>& indices = collection->m_LevelIndices[level];
            for (uint32_t i = 0; i < indices.Size(); ++i)
            {
                if (indices[i] + 1 > end)
                    end = indices[i] + 1;
            }
        }
        return end;
    }

    // ------------------------------------------------------------------ bones

    void SetBone(HInstance handle, bool bone)
    {
        Instance* instance = GetInstanceFromHandle(handle, 0);
        if (!instance)
            return;
        instance->m_Bone = bone ? 1 : 0;
        instance->m_Generated = 1;
    }

    bool IsBone(HInstance handle)
    {
        Instance* instance = GetInstanceFromHandle(handle, 0);
        return instance && instance->m_Bone;
    }

    // ------------------------------------------------------------------ final and deletion

    bool FinalInstance(Collection* collection, Instance* instance)
    {
        if (instance->m_Initialized)
        {
            instance->m_Initialized = 0;
            instance->m_Finalized = 1;
        }
        else
            qeLogWarning("Instance is finalized without being initialized, this may lead to undefined behaviour.");
        return FinalComponents(collection, instance);
    }

    bool Final(Collection* collection)
    {
        // Not under the collection's own init: its objects' init callbacks
        // are still on the stack. The final runs once that init is over.
        if (collection->m_InInit)
        {
            collection->m_FinalAsked = 1;
            return true;
        }
        QE_PROFILE_SCOPE("Final");
        QE_ASSERT(collection->m_InUpdate == 0 && "Finalizing instances during Update(.) is not permitted");
        // The final callbacks are the game's code (a replacement of the
        // collection runs them).
        qeResource::GameCodeScope game_code(collection->m_Factory);
        const uint32_t outer_final = collection->m_InFinal;
        collection->m_InFinal = 1;
        bool result = true;
        // Objects that final callbacks spawn are initialized at the spawn (in
        // any slot, a freed one below the walk too): they are finalized with
        // the others, in further passes, so that none is left initialized in
        // a finalized collection (one that comes back is initialized again).
        uint32_t end = GetInstanceIndexEnd(collection);
        for (uint32_t pass = 0; pass < MAX_FINAL_PASSES; ++pass)
        {
            bool finalized_any = false;
            for (uint32_t i = 0; i < end; ++i)
            {
                Instance* instance = collection->m_Instances[i];
                if (!instance || !instance->m_Initialized)
                    continue;
                finalized_any = true;
                if (!FinalInstance(collection, instance))
                    result = false;
            }
            end = GetInstanceIndexEnd(collection);
            if (!finalized_any)
                break;
        }
        // Records rebuilt while a script of theirs ran wait for an init that
        // a finalized collection no longer gives (its next Init does): they
        // are finalized with their object, whose old record runs its final
        // at the post-update, and take no callback until that init. What
        // was posted to them meanwhile reaches a finalized object.
        for (uint32_t i = 0; i < end; ++i)
        {
            Instance* instance = collection->m_Instances[i];
            if (instance && instance->m_InitPending)
            {
                instance->m_InitPending = 0;
                instance->m_Finalized = 1;
                ReleasePostsForObjectInit(collection, instance);
            }
        }
        collection->m_Initialized = 0;
        collection->m_InFinal = outer_final;
        FinishFinal(collection);
        return result;
    }

    // Takes an instance off the add-to-update list, fixing head and tail.
    void UnlinkFromAddList(Collection* collection, Instance* instance)
    {
        uint32_t previous = INVALID_INSTANCE_INDEX;
        for (uint32_t i = collection->m_InstancesToAddHead; i != INVALID_INSTANCE_INDEX;)
        {
            Instance* entry = collection->m_Instances[i];
            if (entry == instance)
            {
                if (previous == INVALID_INSTANCE_INDEX)
                    collection->m_InstancesToAddHead = instance->m_NextToAdd;
                else
                    collection->m_Instances[previous]->m_NextToAdd = instance->m_NextToAdd;
                if (collection->m_InstancesToAddTail == instance->m_Index)
                    collection->m_InstancesToAddTail = previous;
                break;
            }
            previous = i;
            i = entry->m_NextToAdd;
        }
        instance->m_NextToAdd = INVALID_INSTANCE_INDEX;
        instance->m_ToBeAdded = 0;
    }

    void DoDeleteInstance(Collection* collection, Instance* instance)
    {
        QE_PROFILE_SCOPE("DoDeleteInstance");
        // First, while the instance and its components still exist: the
        // animations write into their storage. The handle is built directly:
        // a collection being deleted has already left the register.
        DeleteInstanceAnimations(collection, ((uint64_t)instance->m_Version << 32) |
                                                 ((uint64_t)GetCollectionSlotIndex(collection) << 20) | instance->m_Index);
        if (instance->m_ToBeAdded)
            UnlinkFromAddList(collection, instance);
        if (!ObjectRanInit(instance))
            DropPostsForObjectInit(collection, instance);
        DropRetiredRecordsOf(collection, instance);
        DestroyComponents(collection, instance);
        qeHashRelease64(&instance->m_PathHashState);
        if (instance->m_Generated && g_ScriptContext)
        {
            lua_State* L = qeScript::GetLuaState(g_ScriptContext);
            if (L)
                qeScript::ReleaseHash(L, instance->m_Identifier);
        }
        if (instance->m_ReservedIndex != INVALID_INSTANCE_INDEX)
            PushReservedIndex(collection, instance->m_ReservedIndex);
        ReleaseIdentifier(collection, instance);
        RemoveFromHierarchy(collection, instance);
        ReleaseRecordPrototype(collection, instance);

        uint32_t index = instance->m_Index;
        collection->m_InstanceIndices.Push(index);
        collection->m_Instances[index] = 0;

        qeArray<HInstance>& stack = collection->m_InputFocusStack;
        if (!stack.Empty())
        {
            HInstance handle = ((uint64_t)instance->m_Version << 32) | ((uint64_t)GetCollectionSlotIndex(collection) << 20) | index;
            for (uint32_t i = 0; i < stack.Size();)
            {
                if (stack[i] == handle)
                {
                    stack.Erase(i);
                }
                else
                {
                    ++i;
                }
            }
        }
        DiscardRecord(collection, instance);
    }

    void DeleteAllInstances(Collection* collection)
    {
        // With those that final callbacks retired on the way here.
        DestroyRetiredInstances(collection, true);
        uint32_t end = GetInstanceIndexEnd(collection);
        for (uint32_t i = 0; i < end; ++i)
        {
            Instance* instance = collection->m_Instances[i];
            if (instance)
                DoDeleteInstance(collection, instance);
        }
    }
}
