#pragma once
// The resource types that turn compiled data into game objects:
// - "goc": a prototype, the list of components (with their resources, local
//   transforms and property overrides) that every instance made from it gets;
// - "collectionc": a live collection in the register, with its instances
//   named, linked into their hierarchy, placed, and given their components
//   and the components their properties.
//
// Both types register statically. Their register functions take the type's
// context, the game-object register, from the registration context under
// the type's extension hash, which the engine must have put there.
#include <stdint.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/resource/resource.h>

namespace qeGameObject
{
    // Static type descriptors; an executable refers to them so that the
    // object files that declare them are linked.
    extern uint8_t g_GameObjectResourceTypeDescriptor[qeResource::TYPE_DESCRIPTOR_SIZE];
    extern uint8_t g_CollectionResourceTypeDescriptor[qeResource::TYPE_DESCRIPTOR_SIZE];

    qeResource::Result RegisterGameObjectResourceType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type); // "goc"
    qeResource::Result RegisterCollectionResourceType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type); // "collectionc"
    // Named from the executable's registration list, these link the files
    // that declare the descriptors (the descriptors link themselves).
    void RegisterGameObjectResourceType();
    void RegisterCollectionResourceType();

    // The collection that a "collectionc" resource holds; 0 for none. A
    // reload may put another collection behind the same resource.
    HCollection GetResourceCollection(void* collection_resource);
}
