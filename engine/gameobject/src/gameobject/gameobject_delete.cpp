// Init of a collection's instances, deletion marks and the deletion cycles of
// the post-update.
//
// Instances are never deleted on the spot during a frame: Delete puts them
// on the collection's deletion list (threaded through m_NextToDelete), and
// the post-update finalizes and deletes them in cycles. A cycle takes the
// whole list, finalizes every instance on it, dispatches the messages their
// final callbacks sent while the instances still exist, and only then
// deletes them. Final callbacks that mark further instances cause another
// cycle, at most MAX_DELETION_CYCLES per post-update.
// (Final, FinalInstance and the immediate deletion live in
// gameobject_instance.cpp.)
#include "gameobject/gameobject_private.h"

#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include "ylib/profile.h"

namespace qeGameObject
{
    static const uint32_t MAX_DELETION_CYCLES = 10;

    // ------------------------------------------------------------------ init

    bool InitInstance(Collection* collection, Instance* instance)
    {
        if (instance->m_Initialized)
            qeLogWarning("Instance '%s' is initialized twice, this may lead to undefined behaviour.",
                         qeHashReverseSafe64(instance->m_Identifier));
        else
            instance->m_Initialized = 1;
        instance->m_InitPending = 0;
        instance->m_Finalized = 0;
        UpdateWorldTransform(collection, instance);
        return InitComponents(collection, instance);
    }

    // The init proper: the instances not initialized yet, then the
    // messages their init callbacks posted (and what waited for the init).
    static bool InitInstances(Collection* collection, bool late)
    {
        UpdateTransforms(collection);

        // Only the instances that exist now: instances that init callbacks
        // spawn are initialized by their spawner. A late init (of a
        // collection that waited for it) initializes only those not
        // initialized yet.
        uint32_t end = 0;
        for (uint32_t level = 0; level < MAX_HIERARCHICAL_DEPTH; ++level)
        {
            const qeArray<uint32_t>& indices = collection->m_LevelIndices[level];
            for (uint32_t i = 0; i < indices.Size(); ++i)
            {
                Instance* instance = collection->m_Instances[indices[i]];
                if (!late || !instance->m_Initialized)
                    instance->m_ToBeInitialized = 1;
                if (indices[i] + 1 > end)
                    end = indices[i] + 1;
            }
        }

        bool result = true;
        for (uint32_t i = 0; i < end; ++i)
        {
            Instance* instance = collection->m_Instances[i];
            if (instance && instance->m_ToBeInitialized && !InitInstance(collection, instance))
                result = false;
        }
        for (uint32_t i = 0; i < end; ++i)
        {
            Instance* instance = collection->m_Instances[i];
            if (!instance || !instance->m_ToBeInitialized)
                continue;
            instance->m_ToBeInitialized = 0;
            // An instance that also waits on the add-to-update list joins the
            // update here, once: leaving it linked with its flag cleared would
            // leave a stale entry in the list once it is deleted.
            if (instance->m_ToBeAdded)
                UnlinkFromAddList(collection, instance);
            if (!AddComponentsToUpdate(collection, instance))
                result = false;
        }
        // A message that finds no receiver is an error of that message,
        // logged by its delivery: the init itself went well.
        DispatchMessages(collection);
        return result;
    }

    bool Init(Collection* collection)
    {
        QE_PROFILE_SCOPE("Init");
        CollectionWalk walk(collection);
        if (collection->m_InUpdate)
        {
            qeLogError("Initializing instances during Update(.) is not permitted");
            return false;
        }
        // Initialized from here on: a replacement made from one of its init
        // callbacks finalizes what was initialized (once it is idle) before
        // the new collection's init.
        const bool late = collection->m_Life == LIFE_WAITING;
        StartInit(collection);
        collection->m_Initialized = 1;
        // The init callbacks and the messages they post are the game's code
        // (a replacement of the collection runs them). A final asked for
        // meanwhile (Final) waits until they are over.
        const uint32_t outer = collection->m_InInit;
        collection->m_InInit = 1;
        bool result;
        {
            qeResource::GameCodeScope game_code(collection->m_Factory);
            result = InitInstances(collection, late);
        }
        collection->m_InInit = outer;
        if (!outer && collection->m_FinalAsked)
        {
            collection->m_FinalAsked = 0;
            Final(collection);
        }
        return result;
    }

    bool Init(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        return collection ? Init(collection) : false;
    }

    HolderInitResult HolderInit(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        return collection ? HolderInit(collection) : HOLDER_INIT_NONE;
    }

    void LeaveWithOwner(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (collection)
            collection->m_OwnerGoing = 1;
    }

    void ReturnWithOwner(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (collection && collection->m_OwnerGoing)
            ComeBackWithOwner(collection);
    }

    bool CallOffFinalAfterInit(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection || !collection->m_InInit || !collection->m_FinalAsked)
            return false;
        collection->m_FinalAsked = 0;
        return true;
    }

    bool IsInitialized(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        return collection && collection->m_Initialized != 0;
    }

    bool Final(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection)
            return false;
        if (collection->m_InUpdate)
        {
            qeLogError("Finalizing instances during Update(.) is not permitted");
            return false;
        }
        return Final(collection);
    }

    // ------------------------------------------------------------------ marks

    void Delete(Collection* collection, Instance* instance, bool recursive)
    {
        // A collection being deleted takes no marks: it deletes everything itself.
        if (instance->m_ToBeDeleted || collection->m_ToBeDeleted)
            return;
        if (recursive)
        {
            for (uint32_t i = instance->m_FirstChildIndex; i != INVALID_INSTANCE_INDEX;)
            {
                Instance* child = collection->m_Instances[i];
                i = child->m_SiblingIndex;
                Delete(collection, child, true);
            }
        }
        instance->m_ToBeDeleted = 1;
        instance->m_NextToDelete = INVALID_INSTANCE_INDEX;
        if (collection->m_InstancesToDeleteTail == INVALID_INSTANCE_INDEX)
            collection->m_InstancesToDeleteHead = instance->m_Index;
        else
            collection->m_Instances[collection->m_InstancesToDeleteTail]->m_NextToDelete = instance->m_Index;
        collection->m_InstancesToDeleteTail = instance->m_Index;
    }

    void Delete(HCollection collection_handle, HInstance instance_handle, bool recursive)
    {
        Collection* collection = GetCollectionByHandle(collection_handle);
        Instance* instance = collection ? GetInstanceInCollection(collection, instance_handle) : 0;
        if (instance)
            Delete(collection, instance, recursive);
    }

    // Depth first so that a bone's children are marked before it; each mark
    // is non-recursive because non-bone children (objects a script parented
    // to a bone) must outlive the model's bones.
    static void DeleteBoneChildren(Collection* collection, Instance* instance)
    {
        for (uint32_t i = instance->m_FirstChildIndex; i != INVALID_INSTANCE_INDEX;)
        {
            Instance* child = collection->m_Instances[i];
            i = child->m_SiblingIndex;
            if (!child->m_Bone || child->m_ToBeDeleted)
                continue;
            DeleteBoneChildren(collection, child);
            Delete(collection, child, false);
        }
    }

    void DeleteBoneInstances(HInstance instance_handle)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(instance_handle, &collection);
        if (instance)
            DeleteBoneChildren(collection, instance);
    }

    void DeleteAll(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection)
            return;
        uint32_t end = GetInstanceIndexEnd(collection);
        for (uint32_t i = 0; i < end; ++i)
        {
            Instance* instance = collection->m_Instances[i];
            if (instance)
                Delete(collection, instance, false);
        }
    }

    uint32_t GetInstancesToDeleteCount(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection)
            return 0;
        uint32_t count = 0;
        for (uint32_t i = collection->m_InstancesToDeleteHead; i != INVALID_INSTANCE_INDEX; i = collection->m_Instances[i]->m_NextToDelete)
            ++count;
        return count;
    }

    // ------------------------------------------------------------------ deletion cycles

    bool DeleteMarkedInstances(Collection* collection)
    {
        if (collection->m_InstancesToDeleteHead == INVALID_INSTANCE_INDEX)
            return DispatchMessages(collection);

        bool result = true;
        uint32_t cycles = 0;
        while (collection->m_InstancesToDeleteHead != INVALID_INSTANCE_INDEX && cycles < MAX_DELETION_CYCLES)
        {
            ++cycles;
            // Marks made from here on go to a fresh list: the next cycle.
            uint32_t taken = collection->m_InstancesToDeleteHead;
            collection->m_InstancesToDeleteHead = INVALID_INSTANCE_INDEX;
            collection->m_InstancesToDeleteTail = INVALID_INSTANCE_INDEX;

            for (uint32_t i = taken; i != INVALID_INSTANCE_INDEX; i = collection->m_Instances[i]->m_NextToDelete)
            {
                Instance* instance = collection->m_Instances[i];
                if (instance->m_Initialized && !FinalInstance(collection, instance))
                    result = false;
            }
            // The receivers of what the final callbacks sent still exist.
            if (!DispatchMessages(collection))
                result = false;
            for (uint32_t i = taken; i != INVALID_INSTANCE_INDEX;)
            {
                Instance* instance = collection->m_Instances[i];
                i = instance->m_NextToDelete;
                DoDeleteInstance(collection, instance);
            }
        }
        if (collection->m_InstancesToDeleteHead != INVALID_INSTANCE_INDEX)
            qeLogWarning("Creation/deletion cycles encountered, postponing to next frame to avoid infinite hang.");
        return result;
    }
}
