#pragma once
// The game system's callbacks of the physics and sound resource types.
//
// "collisionobjectc" and "convexshapec" have one implementation per physics
// back end; their create, destroy and recreate callbacks read the physics
// type of the type context (a PhysicsContext) on every call and forward the
// call unchanged to the 2D (type 1) or 3D (type 2) implementation. Any other
// type gives YDF_ERROR without calling either.
//
// "soundc" is preloaded here: the file is decoded as a sound_desc, the
// preloader is hinted with the sound data it names, and the message becomes
// the preload data that the type's create callback takes over.
#include <qesdk/resource/resource.h>

namespace qeGameSystem
{
    qeResource::Result ResCollisionObjectCreate(const qeResource::CreateParams* params);
    qeResource::Result ResCollisionObjectDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResCollisionObjectRecreate(const qeResource::RecreateParams* params);
    qeResource::Result ResConvexShapeCreate(const qeResource::CreateParams* params);
    qeResource::Result ResConvexShapeDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResConvexShapeRecreate(const qeResource::RecreateParams* params);

    // FORMAT_ERROR, with nothing hinted, for bytes that are no sound_desc.
    qeResource::Result ResSoundPreload(const qeResource::PreloadParams* params);
}
