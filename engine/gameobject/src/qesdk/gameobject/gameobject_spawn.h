#pragma once
// Spawning: game objects made while the game runs, from a loaded prototype
// (Spawn, used by factories) or from a whole collection description
// (SpawnFromCollection, used by collection factories).
//
// Both leave the new instances created, named, given their properties and
// initialized, and put them on the collection's add-to-update list: they join
// the update passes at the start of the collection's next Update. Both undo
// everything they made on failure (identifiers, instances, components,
// property containers, prototype references). Main thread only.
#include <stdint.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_props.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/vmath.h>

namespace qeGameObjectYDF
{
    struct CollectionDesc;
}

namespace qeGameObject
{
    // Spawning failures, beside the codes of Result.
    const Result RESULT_INVALID_IDENTIFIER     = (Result)-10; // bad id prefix or id
    const Result RESULT_CHILD_NOT_FOUND        = (Result)-12;
    const Result RESULT_PROPERTIES_FAILED      = (Result)-13; // properties could not be set
    const Result RESULT_COMPONENTS_FAILED      = (Result)-14; // components could not be created
    const Result RESULT_INITIALIZATION_FAILED  = (Result)-15;

    // Makes one instance of `prototype` (a "goc" resource) named `id`, at the
    // root of the hierarchy, with the given local transform. The prototype
    // gets one more reference, which the instance releases. `properties` stays
    // the caller's: each script component receives its own clone. The out
    // handle is 0 unless RESULT_OK.
    // RESULT_INVALID_OPERATION: null out pointer, or the collection is being
    // deleted; RESULT_INVALID_INSTANCE: stale collection; RESULT_OUT_OF_RESOURCES;
    // RESULT_IDENTIFIER_IN_USE; RESULT_COMPONENTS_FAILED; RESULT_PROPERTIES_FAILED;
    // RESULT_INITIALIZATION_FAILED.
    Result Spawn(HCollection collection, Prototype* prototype, const char* prototype_name, uint64_t id,
                 const PropertyContainer* properties, const qeVMath::Vector3& position, const qeVMath::Quat& rotation,
                 const qeVMath::Vector3& scale, HInstance* out_instance);

    // Spawn without the out handle: the handle, or 0 (logged) on failure.
    HInstance SpawnReturningHandle(HCollection collection, Prototype* prototype, const char* prototype_name, uint64_t id,
                                   const PropertyContainer* properties, const qeVMath::Vector3& position,
                                   const qeVMath::Quat& rotation, const qeVMath::Vector3& scale);

    // Hash of an id as written in a collection description -> a container.
    typedef qeHashTable<uint64_t, PropertyContainer*> InstancePropertyContainers;
    // Hash of an id as written in a collection description -> the identifier
    // the spawned instance received.
    typedef qeHashTable<uint64_t, uint64_t> InstanceIdMap;

    // Makes every instance of `desc` in `collection`, each named prefix + id.
    // `id_prefix` must start with "/"; null takes the collection's next
    // generated prefix ("/collection0", "/collection1", ...). The root
    // transform is applied to the instances without a parent. The property
    // map (optional, the caller's) gives script components their spawn
    // properties, merged over the description's. `out_id_map` is sized here
    // and filled; it is left empty on failure. Entries whose prototype cannot
    // be had are skipped: they get no instance and no id-map entry.
    // Results: RESULT_OK, RESULT_INVALID_INSTANCE, RESULT_INVALID_IDENTIFIER,
    // RESULT_OUT_OF_RESOURCES, RESULT_IDENTIFIER_IN_USE,
    // RESULT_IDENTIFIER_ALREADY_SET, RESULT_CHILD_NOT_FOUND, a failed
    // SetParent's result, RESULT_PROPERTIES_FAILED, RESULT_COMPONENTS_FAILED,
    // RESULT_INITIALIZATION_FAILED.
    Result SpawnFromCollection(HCollection collection, const qeGameObjectYDF::CollectionDesc* desc, const char* id_prefix,
                               InstancePropertyContainers* property_containers, const qeVMath::Vector3& position,
                               const qeVMath::Quat& rotation, const qeVMath::Vector3& scale, InstanceIdMap* out_id_map);

    // Writes the collection's next generated prefix ("/collection<n>") into
    // `buffer` and answers its length (0 for a stale handle).
    uint32_t GenerateCollectionInstanceId(HCollection collection, char* buffer, uint32_t buffer_size);

    // Gives the instance's script components their spawn properties (a clone
    // each of `properties`, or none); true on success.
    bool SetScriptProperties(HInstance instance, const char* prototype_name, const PropertyContainer* properties);
}
