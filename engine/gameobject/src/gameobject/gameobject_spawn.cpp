// Spawning: instances made while the game runs, one from a prototype
// (factories) or all of a collection description (collection factories).
//
// Invariant of every failure path: the collection is left as it was. Before
// components exist an instance is undone by hand (identifier, hierarchy,
// record, prototype reference); once they exist it is deleted at once, which
// runs the destroy callbacks and frees what set-properties handed over.
#include <qesdk/gameobject/gameobject_spawn.h>

#include <stdio.h>
#include <string.h>

#include <gameobject_ydf.h>

#include <qesdk/resource/resource.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "gameobject/gameobject_private.h"

namespace qeGameObject
{
    static const uint64_t SCRIPT_TYPE_NAME_HASH = qeHashString64("scriptc");

    // Registration keeps the hash of the type's name, so spawning need not
    // hash the name again for every component.
    static bool IsScriptType(const ComponentType* type)
    {
        return type->m_NameHash == SCRIPT_TYPE_NAME_HASH;
    }

    // The matrix is the local transform alone, with no parent multiplied in. That is right only
    // for an instance without a parent, as one fresh from Spawn is; instances that may be linked
    // go through UpdateWorldTransform instead.
    static void WriteLocalWorldTransform(Collection* collection, Instance* instance)
    {
        collection->m_WorldTransforms[instance->m_Index] = qeVMath::MakeMatrix4FromTransform(instance->m_Transform);
    }

    // ------------------------------------------------------------------ one instance

    static bool SetScriptPropertiesOf(Collection* collection, Instance* instance, const PropertyContainer* properties)
    {
        Prototype* prototype = instance->m_Prototype;
        HInstance handle = MakeCheckedInstanceHandle(collection, instance);
        uintptr_t* words = GetUserData(instance);
        // User data words are packed: only types that store user data take one. With components A
        // (stores), B (does not) and C (stores), A gets words[0] and C gets words[1], so the word
        // index is not the component index.
        uint32_t next_word = 0;
        for (uint32_t i = 0; i < prototype->m_ComponentCount; ++i)
        {
            const ComponentType* type = prototype->m_Components[i].m_Type;
            // The word must be counted before the skip below. A storing component that is passed
            // over still owns its word, and leaving it out would hand the next script the wrong
            // one.
            uintptr_t* user_data = type->StoresComponentUserData() ? &words[next_word++] : 0;
            if (!type->m_SetPropertiesFunction || !IsScriptType(type))
                continue;

            SetPropertiesParams params;
            memset(&params, 0, sizeof(params));
            params.m_Instance = handle;
            params.m_UserData = user_data;
            // Each script component gets a clone of its own, because a component that accepts the
            // set keeps it and frees it through the callback. Without properties the function is
            // still called, with an empty set. The caller's container is only read, and stays the
            // caller's.
            if (properties)
            {
                PropertyContainer* clone = ClonePropertyContainer(properties);
                if (!clone)
                    return false;
                params.m_PropertySet.m_GetPropertyCallback = PropertyContainerGetProperty;
                params.m_PropertySet.m_FreeUserDataCallback = DestroyPropertyContainer;
                params.m_PropertySet.m_UserData = (uintptr_t)clone;
            }
            // A component that refused the set did not take the clone.
            if (type->m_SetPropertiesFunction(&params) != RESULT_OK)
            {
                DestroyPropertyContainer(params.m_PropertySet.m_UserData);
                return false;
            }
        }
        // Also reached when the prototype has no script component at all, so true means that
        // nothing was refused, not that something was set.
        return true;
    }

    // The handle is resolved first, and one that leads to no instance gives false. A failure
    // partway does not take back what earlier script components of the same instance have already
    // accepted.
    bool SetScriptProperties(HInstance handle, const char* prototype_name, const PropertyContainer* properties)
    {
        (void)prototype_name;
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        return instance && SetScriptPropertiesOf(collection, instance, properties);
    }

    // The steps run in a fixed order: record, prototype reference, transform, identifier,
    // components, properties, init, update list. Each failure undoes just the steps done before
    // it, so a new step needs its undo added to every exit that follows it.
    Result Spawn(HCollection collection_handle, Prototype* prototype, const char* prototype_name, uint64_t id,
                 const PropertyContainer* properties, const qeVMath::Vector3& position, const qeVMath::Quat& rotation,
                 const qeVMath::Vector3& scale, HInstance* out_instance)
    {
        // The output is cleared before the other checks, so a caller that passed a valid pointer
        // reads 0 after any failure.
        if (!out_instance)
            return RESULT_INVALID_OPERATION;
        *out_instance = 0;
        Collection* collection = GetCollectionByHandle(collection_handle);
        if (!collection)
            return RESULT_INVALID_INSTANCE;
        if (collection->m_ToBeDeleted)
        {
            qeLogWarning("Spawning is not allowed in the given collection because it is being deleted.");
            return RESULT_INVALID_OPERATION;
        }
        if (!prototype)
            return RESULT_INVALID_OPERATION;
        if (!prototype_name)
            prototype_name = "";

        // The record is made before the reference is taken, so running out of instances can return
        // at once with no count to give back.
        Instance* instance = NewInstance(collection, prototype, prototype_name);
        if (!instance)
            return RESULT_OUT_OF_RESOURCES;
        // The instance releases this reference when it goes.
        if (prototype != &g_EmptyPrototype && collection->m_Factory)
            qeResource::IncRef(collection->m_Factory, prototype);

        instance->m_Transform.m_Rotation = rotation;
        instance->m_Transform.m_Translation = position;
        instance->m_Transform.m_Scale = scale;
        // The flag marks the collection's transforms as changed. The world matrix is also written
        // straight away, so components created below already find the spawned position in it.
        collection->m_DirtyTransforms = 1;
        WriteLocalWorldTransform(collection, instance);

        // A spawned instance lives at the root path.
        qeHashInit64(&instance->m_PathHashState, true);
        // The state is kept open after the slash, not finished, so that a relative name can later
        // be appended to a copy of it. SpawnFromCollection resolves relative child names from the
        // same field.
        qeHashUpdateBuffer64(&instance->m_PathHashState, "/", 1);

        HInstance handle = MakeCheckedInstanceHandle(collection, instance);
        if (SetIdentifier(collection_handle, handle, id) == RESULT_IDENTIFIER_IN_USE)
        {
            qeLogError("The identifier '%s' is already in use.", qeHashReverseSafe64(id));
            // The identifier was not taken here, so only the record is released. The exit for
            // failed components below must release the identifier first, since by then this
            // instance holds it.
            ReleaseInstance(collection, instance);
            return RESULT_IDENTIFIER_IN_USE;
        }

        if (CreateComponents(collection, instance) != RESULT_OK)
        {
            ReleaseIdentifier(collection, instance);
            ReleaseInstance(collection, instance);
            return RESULT_COMPONENTS_FAILED;
        }

        if (!SetScriptPropertiesOf(collection, instance, properties))
        {
            qeLogError("Could not load properties when spawning '%s'.", prototype_name);
            // From here on the instance has components, so it must go through deletion; releasing
            // the bare record would skip their destruction.
            DoDeleteInstance(collection, instance);
            return RESULT_PROPERTIES_FAILED;
        }

        // Into a collection that waits for its init (built by a replacement
        // of a busy collection, reached from the old one's scripts): the
        // object is initialized with the others by that init, once.
        if (collection->m_Life == LIFE_WAITING)
        {
            // Joining the update list without InitInstance is deliberate here. Calling it as well
            // would initialize the object twice, once now and once with the rest of the
            // collection.
            AddToUpdate(collection, instance);
            instance->m_Generated = 1;
            *out_instance = handle;
            return RESULT_OK;
        }

        // The result is kept apart from the pointer, because the old pointer may be stale after
        // the callbacks. Everything below must use the instance looked up again through the
        // handle.
        bool initialized = InitInstance(collection, instance);
        // An init that replaced the object's prototype rebuilt it: the slot
        // holds the new record, and the one initialized here is retired.
        // Init callbacks may also have deleted it already (marks only).
        instance = GetInstanceInCollection(collection, handle);
        if (!initialized)
        {
            qeLogError("Could not initialize when spawning %s.", prototype_name);
            if (instance)
                DoDeleteInstance(collection, instance);
            return RESULT_INITIALIZATION_FAILED;
        }
        // Init succeeded but the handle no longer leads to an instance. There is nothing to delete
        // and nothing to hand out, so the caller is told the spawn failed.
        if (!instance)
            return RESULT_INITIALIZATION_FAILED;

        // Only an initialized object joins the update list on this path, so a failed init above
        // has no list entry to remove.
        AddToUpdate(collection, instance);
        instance->m_Generated = 1;
        *out_instance = handle;
        return RESULT_OK;
    }

    // Folds every failure of Spawn into a null handle, with the result code lost and only the log
    // telling the cause. A null prototype is caught first because Spawn returns for it without
    // logging.
    HInstance SpawnReturningHandle(HCollection collection, Prototype* prototype, const char* prototype_name, uint64_t id,
                                   const PropertyContainer* properties, const qeVMath::Vector3& position,
                                   const qeVMath::Quat& rotation, const qeVMath::Vector3& scale)
    {
        if (!prototype)
        {
            qeLogError("No prototype to spawn from.");
            return 0;
        }
        HInstance instance = 0;
        if (Spawn(collection, prototype, prototype_name, id, properties, position, rotation, scale, &instance) != RESULT_OK)
        {
            qeLogError("Could not spawn an instance of prototype %s.", prototype_name ? prototype_name : "");
            return 0;
        }
        return instance;
    }

    // ------------------------------------------------------------------ a collection

    uint32_t GenerateCollectionInstanceId(HCollection handle, char* buffer, uint32_t buffer_size)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection || !buffer || buffer_size == 0)
            return 0;
        int32_t counter;
        {
            // Reading and advancing the counter under one lock gives two concurrent callers
            // different numbers. The counter is not set back when a spawn fails, so numbers may be
            // missing from the sequence.
            QE_MUTEX_SCOPED_LOCK(collection->m_Mutex);
            counter = collection->m_GenCollectionCounter++;
        }
        // A counter of 12 gives "/collection12". The leading slash makes the text valid as a
        // prefix for SpawnFromCollection.
        int length = snprintf(buffer, buffer_size, "%scollection%d", "/", (int)counter);
        if (length < 0)
            return 0;
        // snprintf returns the length the whole text would need, so a cut text is reported by what
        // was really written. In a buffer of 8, "/collection12" becomes "/collec" and 7 is
        // returned, not 13.
        return (uint32_t)length < buffer_size ? (uint32_t)length : buffer_size - 1;
    }

    static uint64_t HashText(const char* text)
    {
        // The terminator is not hashed, which lets this value equal one built piece by piece from
        // the same characters in a hash state. The text must not be null; callers put "" in its
        // place.
        return qeHashBuffer64(text, (uint32_t)strlen(text));
    }

    // The instance spawned for an entry, through the id map; null for an
    // entry that was skipped (its prototype could not be had) or undone.
    static Instance* EntryInstance(Collection* collection, const InstanceIdMap* id_map, const char* id)
    {
        // The lookup takes two steps. With the prefix "/collection0", the hash of "/a" leads to
        // the hash of "/collection0/a", and that identifier leads to the instance.
        const uint64_t* identifier = id_map->Get(HashText(id));
        return identifier ? FindInstanceById(collection, *identifier) : 0;
    }

    // Undo before components exist.
    static void UndoMadeInstances(Collection* collection, qeArray<Instance*>& made, InstanceIdMap* id_map)
    {
        // Goes from the newest to the oldest, with the unsigned index kept one above the element
        // so that it stops at 0 without wrapping. Raw pointers are good enough here, as no
        // component callback has run yet.
        for (uint32_t i = made.Size(); i > 0; --i)
            ReleaseInstanceWithoutComponents(collection, made[i - 1]);
        made.SetSize(0);
        // A cleared map keeps the caller from looking up identifiers of instances that are gone.
        id_map->Clear();
    }

    static void DeleteWithComponents(Collection* collection, qeArray<HInstance>& created, InstanceIdMap* id_map)
    {
        for (uint32_t i = 0; i < created.Size(); ++i)
        {
            // An init callback may have deleted an earlier one already.
            Instance* instance = GetInstanceInCollection(collection, created[i]);
            if (instance)
                DoDeleteInstance(collection, instance);
        }
        created.SetSize(0);
        id_map->Clear();
    }

    // Gives the components of one spawned instance their properties: the
    // description's, with the spawn properties merged over them for script
    // components. Stops at the first failure, which sets `result`.
    static void SetCollectionProperties(Collection* collection, Instance* instance, const qeGameObjectYDF::InstanceDesc& desc,
                                        const char* name, InstancePropertyContainers* spawn_properties, Result* result)
    {
        const char* id = desc.m_Id ? desc.m_Id : "";
        Prototype* prototype = instance->m_Prototype;
        HInstance handle = MakeCheckedInstanceHandle(collection, instance);
        uintptr_t* words = GetUserData(instance);
        // Counted as in SetScriptPropertiesOf: the word is taken before any skip, so each storing
        // component keeps its own place.
        uint32_t next_word = 0;
        for (uint32_t i = 0; i < prototype->m_ComponentCount; ++i)
        {
            const PrototypeComponent& component = prototype->m_Components[i];
            const ComponentType* type = component.m_Type;
            uintptr_t* user_data = type->StoresComponentUserData() ? &words[next_word++] : 0;
            if (!type->m_SetPropertiesFunction)
                continue;
            // Stricter than the single spawn: any component that accepts properties must have a
            // word here, even if neither the description nor the caller has properties for it.
            if (!user_data)
            {
                qeLogError("Unable to set properties for the component '%s' in game object '%s' in collection '%s' since it has no "
                           "ability to store them.",
                           qeHashReverseSafe64(component.m_Id), id, name);
                *result = RESULT_PROPERTIES_FAILED;
                return;
            }

            PropertyContainer* from_desc = 0;
            // Description entries are matched by the hash of the component's id, and the first
            // match is used. Having no match is no error; the component then gets just the spawn
            // properties, or an empty set.
            for (uint32_t p = 0; p < desc.m_ComponentProperties.m_Count; ++p)
            {
                const qeGameObjectYDF::ComponentPropertyDesc& properties = desc.m_ComponentProperties[p];
                if (HashText(properties.m_Id ? properties.m_Id : "") != component.m_Id)
                    continue;
                from_desc = CreatePropertyContainerFromYDF(&properties.m_PropertyDecls);
                if (!from_desc)
                {
                    qeLogError("Could not read properties parameters for the component '%s' in game object '%s' in collection '%s'.",
                               qeHashReverseSafe64(component.m_Id), id, name);
                    *result = RESULT_PROPERTIES_FAILED;
                }
                break;
            }

            PropertyContainer* from_spawn = 0;
            // Spawn properties belong to an instance, not to one component, so each script
            // component of it gets a clone. They are keyed by the id as written in the
            // description: "/a", not "/collection0/a".
            if (spawn_properties && IsScriptType(type))
            {
                PropertyContainer** given = spawn_properties->Get(HashText(id));
                if (given && *given)
                {
                    from_spawn = ClonePropertyContainer(*given);
                    if (!from_spawn)
                        *result = RESULT_PROPERTIES_FAILED;
                }
            }

            // Both read failures above fall through to this one exit, so that whichever container
            // was made is freed. It also means the caller must pass a result of RESULT_OK, or the
            // first component to get this far would stop the work.
            if (*result != RESULT_OK)
            {
                DestroyPropertyContainer((uintptr_t)from_desc);
                DestroyPropertyContainer((uintptr_t)from_spawn);
                return;
            }

            // With one source its container is handed over as it is. With both, the merge makes a
            // third and the two inputs are destroyed before its result is checked, so a failed
            // merge leaves nothing to free.
            PropertyContainer* container = from_desc ? from_desc : from_spawn;
            if (from_desc && from_spawn)
            {
                container = MergePropertyContainer(from_desc, from_spawn);
                DestroyPropertyContainer((uintptr_t)from_desc);
                DestroyPropertyContainer((uintptr_t)from_spawn);
                if (!container)
                {
                    qeLogError("Could not merge properties parameters for the component '%s' in game object '%s' in collection '%s'",
                               qeHashReverseSafe64(component.m_Id), id, name);
                    *result = RESULT_PROPERTIES_FAILED;
                    return;
                }
            }

            SetPropertiesParams params;
            memset(&params, 0, sizeof(params));
            params.m_Instance = handle;
            params.m_UserData = user_data;
            // With no container the parameters stay zeroed, and the component is still called,
            // with an empty property set.
            if (container)
            {
                params.m_PropertySet.m_GetPropertyCallback = PropertyContainerGetProperty;
                params.m_PropertySet.m_FreeUserDataCallback = DestroyPropertyContainer;
                params.m_PropertySet.m_UserData = (uintptr_t)container;
            }
            // On success the component owns the container.
            if (type->m_SetPropertiesFunction(&params) != RESULT_OK)
            {
                qeLogError("Could not load properties for component '%s' when spawning '%s' in collection '%s'.",
                           qeHashReverseSafe64(component.m_Id), id, name);
                DestroyPropertyContainer((uintptr_t)container);
                *result = RESULT_PROPERTIES_FAILED;
                return;
            }
        }
    }

    // Works in passes over the description: records and identifiers, parent links, transforms,
    // components with properties, init, update list. A child may be listed after its parent, so
    // links must wait until every identifier is set, and world matrices must wait for the links.
    // On success the map leads from the hash of each written id to the spawned identifier. Entries
    // whose prototype could not be loaded are missing from it, yet the spawn still succeeds.
    Result SpawnFromCollection(HCollection collection_handle, const qeGameObjectYDF::CollectionDesc* desc, const char* id_prefix,
                               InstancePropertyContainers* property_containers, const qeVMath::Vector3& root_position,
                               const qeVMath::Quat& root_rotation, const qeVMath::Vector3& root_scale, InstanceIdMap* id_map)
    {
        Collection* collection = GetCollectionByHandle(collection_handle);
        if (!collection)
            return RESULT_INVALID_INSTANCE;
        if (!desc || !id_map)
            return RESULT_INVALID_OPERATION;
        const char* name = desc->m_Name ? desc->m_Name : "";

        // The prefix.
        char generated[32];
        if (id_prefix)
        {
            // An empty prefix is refused as well; passing null is the way to ask for a generated
            // one.
            if (id_prefix[0] != '/')
            {
                qeLogError("The id_prefix must start with the path specifier '%s', in this case: \"%s%s\"", "/", "/", id_prefix);
                return RESULT_INVALID_IDENTIFIER;
            }
        }
        else
        {
            // 32 bytes are enough for any counter: "/collection" takes 11 characters, and a 32-bit
            // number with its sign at most 11 more.
            GenerateCollectionInstanceId(collection_handle, generated, sizeof(generated));
            id_prefix = generated;
        }
        const uint32_t prefix_length = (uint32_t)strlen(id_prefix);
        // The prefix is hashed once, and each entry goes on from a clone. The state itself is
        // never finished, and it must be released on every way out from here on.
        qeHashState64 prefix_state;
        qeHashInit64(&prefix_state, true);
        qeHashUpdateBuffer64(&prefix_state, id_prefix, prefix_length);

        const uint32_t count = desc->m_Instances.m_Count;
        // Twelve entries ask for a table of 4 and room for 12, while an empty description still
        // gets 1 and 1. The map is then cleared, so anything the caller had in it is lost.
        id_map->SetCapacity(count / 3 > 1 ? count / 3 : 1, count > 0 ? count : 1);
        id_map->Clear();
        qeArray<Instance*> made;
        made.SetCapacity(count > 0 ? count : 1);
        // Identifiers (as written, and as spawned) of the entries skipped for
        // their prototype: links to them are dropped without failing.
        qeArray<uint64_t> skipped;

        Result result = RESULT_OK;
        for (uint32_t i = 0; i < count; ++i)
        {
            const qeGameObjectYDF::InstanceDesc& entry = desc->m_Instances[i];
            const char* id = entry.m_Id ? entry.m_Id : "";
            const char* prototype_path = entry.m_Prototype;
            void* prototype = 0;
            // The extension is checked: any other resource type behind the
            // path would be read as a prototype record.
            if (!prototype_path || !prototype_path[0] || !collection->m_Factory ||
                qeResource::GetWithExt(collection->m_Factory, prototype_path, "goc", &prototype) != qeResource::RESULT_OK)
            {
                // Two hashes are kept per skipped entry, because links come in two forms. For "/a"
                // under "/collection0" these are the hashes of "/a", for absolute links, and of
                // "/collection0/a", for relative ones. Room is checked before each push, since the
                // first may fill the array.
                if (skipped.Full())
                    skipped.OffsetCapacity(8);
                skipped.Push(HashText(id));
                qeHashState64 state;
                qeHashClone64(&state, &prefix_state, false);
                qeHashUpdateBuffer64(&state, id, (uint32_t)strlen(id));
                if (skipped.Full())
                    skipped.OffsetCapacity(8);
                skipped.Push(qeHashFinal64(&state));
                qeHashRelease64(&state);
                continue;
            }

            Instance* instance = NewInstance(collection, (Prototype*)prototype, prototype_path);
            if (!instance)
            {
                // No instance took over the reference that the lookup above acquired, so it is
                // given back here. For every instance that was made, the reference goes with the
                // instance.
                qeResource::Release(collection->m_Factory, prototype);
                qeHashRelease64(&prefix_state);
                UndoMadeInstances(collection, made, id_map);
                return RESULT_OUT_OF_RESOURCES;
            }
            instance->m_Generated = 1;

            qeVMath::Transform& transform = instance->m_Transform;
            transform.m_Rotation = qeVMath::Quat(entry.m_Rotation.m_X, entry.m_Rotation.m_Y, entry.m_Rotation.m_Z, entry.m_Rotation.m_W);
            transform.m_Translation = qeVMath::Vector3(entry.m_Position.m_X, entry.m_Position.m_Y, entry.m_Position.m_Z);
            const qeVMath::Vector3 scale3(entry.m_Scale3.m_X, entry.m_Scale3.m_Y, entry.m_Scale3.m_Z);
            // A three-part scale of all zeros counts as not given, and the single scale is used on
            // every axis: (0, 0, 0) with a scale of 2 gives (2, 2, 2). One zero axis is kept as
            // written, so (0, 1, 1) stays.
            if (scale3.x == 0.0f && scale3.y == 0.0f && scale3.z == 0.0f)
                transform.m_Scale = qeVMath::Vector3(entry.m_Scale);
            else
                transform.m_Scale = scale3;

            qeHashClone64(&instance->m_PathHashState, &prefix_state, true);
            const char* slash = strrchr(id, '/');
            if (slash)
            {
                // Hashes the prefix and the id up to and including its last slash. For "/a/b"
                // under "/collection0" that is "/collection0/a/", the path against which relative
                // child names are resolved.
                qeHashUpdateBuffer64(&instance->m_PathHashState, id, (uint32_t)(slash - id + 1));
            }
            else
            {
                qeLogError("The id of %s has an incorrect format, missing path specifier.", id);
                // The failure is noted but the loop goes on, so that other bad entries are logged
                // too. The instance still reaches the list of made ones below, which is how the
                // undo finds it.
                result = RESULT_INVALID_IDENTIFIER;
            }

            qeHashState64 id_state;
            qeHashClone64(&id_state, &prefix_state, true);
            qeHashUpdateBuffer64(&id_state, id, (uint32_t)strlen(id));
            uint64_t identifier = qeHashFinal64(&id_state);
            qeHashRelease64(&id_state);
            id_map->Put(HashText(id), identifier);
            // Listed before the identifier is set, so that an instance whose identifier is
            // refused, such as the second of two entries with the same id, is undone with the
            // rest.
            made.Push(instance);

            Result set = SetIdentifier(collection_handle, MakeCheckedInstanceHandle(collection, instance), identifier);
            if (set != RESULT_OK)
            {
                if (set == RESULT_IDENTIFIER_IN_USE)
                    qeLogError("Unable to set identifier %s%s. Identifier already in use.", id_prefix, id);
                else
                    qeLogError("Unable to set identifier %s%s. %s", id_prefix, id, qeHashReverseSafe64(identifier));
                result = set;
            }
        }
        qeHashRelease64(&prefix_state);
        if (result != RESULT_OK)
        {
            UndoMadeInstances(collection, made, id_map);
            return result;
        }

        // Parent links.
        for (uint32_t i = 0; i < count; ++i)
        {
            const qeGameObjectYDF::InstanceDesc& entry = desc->m_Instances[i];
            Instance* parent = EntryInstance(collection, id_map, entry.m_Id ? entry.m_Id : "");
            if (!parent)
                continue;   // skipped entry: its children stay roots
            for (uint32_t c = 0; c < entry.m_Children.m_Count; ++c)
            {
                const char* child_text = entry.m_Children[c] ? entry.m_Children[c] : "";
                uint64_t child_id;
                // An absolute name is hashed as written and goes through the id map below. A
                // relative name is appended to the parent's path, so "c" under "/collection0/a/"
                // gives the hash of "/collection0/a/c", which is already a spawned identifier.
                if (child_text[0] == '/')
                {
                    child_id = HashText(child_text);
                }
                else
                {
                    qeHashState64 state;
                    qeHashClone64(&state, &parent->m_PathHashState, false);
                    qeHashUpdateBuffer64(&state, child_text, (uint32_t)strlen(child_text));
                    child_id = qeHashFinal64(&state);
                    qeHashRelease64(&state);
                }
                bool was_skipped = false;
                // This must come before the search for the child. A skipped entry has no instance,
                // and without the check a link to it would count as a missing child and fail the
                // whole spawn.
                for (uint32_t s = 0; s < skipped.Size() && !was_skipped; ++s)
                    was_skipped = skipped[s] == child_id;
                if (was_skipped)
                    continue;
                // The map is keyed by ids as written. A hash it does not hold is looked up
                // unchanged, which is how a relative name, with the prefix already in it, finds
                // its instance.
                const uint64_t* mapped = id_map->Get(child_id);
                if (mapped)
                    child_id = *mapped;
                Instance* child = FindInstanceById(collection, child_id);
                if (!child)
                {
                    qeLogError("Child not found: %s", child_text);
                    result = RESULT_CHILD_NOT_FOUND;
                    continue;
                }
                Result linked = SetParent(collection, child, parent);
                if (linked != RESULT_OK)
                {
                    qeLogError("Unable to set %s as parent to %s (%d)", entry.m_Id ? entry.m_Id : "", child_text, (int)linked);
                    result = linked;
                }
            }
        }
        if (result != RESULT_OK)
        {
            // Links are undone together with the records. No components exist yet, so the light
            // undo is still the right one.
            UndoMadeInstances(collection, made, id_map);
            return result;
        }

        // The root transform goes onto the instances without a parent.
        uint32_t deepest = 0;
        for (uint32_t i = 0; i < made.Size(); ++i)
        {
            Instance* instance = made[i];
            if (instance->m_Depth > deepest)
                deepest = instance->m_Depth;
            // Instances under a parent get the root transform through it; applying it to them as
            // well would count it twice.
            if (instance->m_Parent != INVALID_INSTANCE_INDEX && collection->m_Instances[instance->m_Parent])
                continue;
            qeVMath::Transform& transform = instance->m_Transform;
            // Local values are scaled first, then rotated, then moved. A root at (10, 0, 0) with
            // scale 2 and no rotation puts an instance at (1, 0, 0) on (12, 0, 0) and doubles its
            // scale.
            transform.m_Rotation = root_rotation * transform.m_Rotation;
            transform.m_Translation =
                root_position + qeVMath::RotateVectorByQuat(root_rotation, qeVMath::MulPerElem(root_scale, transform.m_Translation));
            transform.m_Scale = qeVMath::MulPerElem(root_scale, transform.m_Scale);
        }
        // World matrices parent before child, so that each is whole even
        // before the instances are initialized.
        for (uint32_t depth = 0; depth <= deepest; ++depth)
        {
            for (uint32_t i = 0; i < made.Size(); ++i)
            {
                if (made[i]->m_Depth == depth)
                    UpdateWorldTransform(collection, made[i]);
            }
        }
        collection->m_DirtyTransforms = 1;

        // Components and properties. Every entry is tried before giving up,
        // so that every failure is logged.
        qeArray<HInstance> created;
        created.SetCapacity(count > 0 ? count : 1);
        for (uint32_t i = 0; i < count; ++i)
        {
            const qeGameObjectYDF::InstanceDesc& entry = desc->m_Instances[i];
            Instance* instance = EntryInstance(collection, id_map, entry.m_Id ? entry.m_Id : "");
            if (!instance)
                continue;
            // An instance undone below leaves no live identifier behind, so a
            // second entry naming it finds nothing here.
            if (CreateComponents(collection, instance) != RESULT_OK)
            {
                // This instance has no components and is not yet in the created list, so it is
                // released on its own; the general clean-up below covers only the listed ones.
                ReleaseInstanceWithoutComponents(collection, instance);
                result = RESULT_COMPONENTS_FAILED;
                continue;
            }
            created.Push(MakeCheckedInstanceHandle(collection, instance));
            // After a first failure later entries still get their components, but no properties,
            // because SetCollectionProperties takes the result it is given as its own signal to
            // stop.
            if (result == RESULT_OK)
                SetCollectionProperties(collection, instance, entry, name, property_containers, &result);
        }
        if (result != RESULT_OK)
        {
            DeleteWithComponents(collection, created, id_map);
            return result;
        }

        // Init, in description order; in a collection that waits for its
        // init, with that init.
        for (uint32_t i = 0; collection->m_Life != LIFE_WAITING && i < created.Size(); ++i)
        {
            Instance* instance = GetInstanceInCollection(collection, created[i]);
            if (instance && !instance->m_Initialized && !InitInstance(collection, instance))
            {
                qeLogError("Could not initialize instance '%s' in collection '%s'.", qeHashReverseSafe64(instance->m_Identifier), name);
                // One failed init takes back the whole spawn, including instances whose init had
                // already succeeded.
                DeleteWithComponents(collection, created, id_map);
                return RESULT_INITIALIZATION_FAILED;
            }
        }

        // A separate pass, so that no instance joins the update list before the init of all has
        // passed. Those deleted by init callbacks no longer resolve and are left out, so success
        // does not promise that every mapped identifier is still alive.
        for (uint32_t i = 0; i < created.Size(); ++i)
        {
            Instance* instance = GetInstanceInCollection(collection, created[i]);
            if (instance)
                AddToUpdate(collection, instance);
        }
        return RESULT_OK;
    }
}
