#pragma once
// Prototype ("goc") and collection ("collectionc") resources: the callbacks
// of both resource types and the loaders behind them, for the rest of the
// game-object library (spawning and collection proxies use the same data).
#include <stdint.h>
#include <qesdk/gameobject/gameobject_res.h>
#include <qesdk/resource/resource.h>

#include "gameobject/gameobject_private.h"

namespace qeGameObjectYDF
{
    struct PrototypeDesc;
    struct CollectionDesc;
}

namespace qeGameObject
{
    // Descriptions, loaded from compiled bytes: RESULT_OK, or
    // RESULT_FORMAT_ERROR with a null message.
    qeResource::Result LoadPrototypeDesc(const void* buffer, uint32_t size, qeGameObjectYDF::PrototypeDesc** out_message);
    qeResource::Result LoadCollectionDesc(const void* buffer, uint32_t size, qeGameObjectYDF::CollectionDesc** out_message);

    // Prototypes. LoadPrototype fills an empty prototype from its description;
    // on failure the parts loaded so far stay in the prototype, for
    // ReleasePrototypeParts to release (which leaves it empty).
    qeResource::Result LoadPrototype(qeResource::HFactory factory, HRegister regist, const qeGameObjectYDF::PrototypeDesc* message,
                                     Prototype* prototype, const char* filename);
    void               ReleasePrototypeParts(qeResource::HFactory factory, Prototype* prototype);
    // A record that leaves a previous list (StandRecordOn): the last one
    // deletes the list once the factory destroyed it.
    void               ReleasePreviousList(qeResource::HFactory factory, Prototype* prototype);

    // Builds a live collection from its description. The holder is stored in
    // the collection (it is the resource that will own it); the handle of
    // the new collection goes to out_collection (0 on failure, when nothing
    // made on the way is left behind).
    qeResource::Result AcquireCollectionResources(const char* name, qeResource::HFactory factory, HRegister regist,
                                                  const qeGameObjectYDF::CollectionDesc* message, const char* filename,
                                                  HCollection* holder, HCollection* out_collection);

    // "goc" callbacks
    qeResource::Result ResPrototypePreload(const qeResource::PreloadParams* params);
    qeResource::Result ResPrototypeCreate(const qeResource::CreateParams* params);
    qeResource::Result ResPrototypeDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResPrototypeRecreate(const qeResource::RecreateParams* params);

    // "collectionc" callbacks
    qeResource::Result ResCollectionPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResCollectionCreate(const qeResource::CreateParams* params);
    qeResource::Result ResCollectionDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResCollectionRecreate(const qeResource::RecreateParams* params);
}
