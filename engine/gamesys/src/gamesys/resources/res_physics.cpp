// The physics resource types' callbacks: each forwards to the back end that
// the type context names (see physics_sound.h).
#include <qesdk/gamesys/physics_sound.h>

#include <qesdk/physics/physics.h>
#include <qesdk/gamesys/collision_object.h>

namespace qeGameSystem
{
    // Routes the create, destroy and recreate callbacks of collision objects and convex shapes to
    // their Box2D or Bullet3D versions. Dispatch reads the physics type from the context carried
    // in the parameters and calls one of the two functions it was given, passing its result back
    // unchanged. It is a template because the three callbacks take different parameter structs
    // that share an m_Context field.
    template <typename Params>
    static qeResource::Result Dispatch(const Params* params, qeResource::Result (*box2d)(const Params*),
                                       qeResource::Result (*bullet3d)(const Params*))
    {
        const PhysicsContext* context = (const PhysicsContext*)params->m_Context;
        uint32_t type = context ? (uint32_t)context->m_PhysicsType : 0;
        if (type == PHYSICS_TYPE_2D)
            return box2d(params);
        if (type == PHYSICS_TYPE_3D)
            return bullet3d(params);
        // Any other type value is an error; neither back end is a fallback.
        return qeResource::RESULT_YDF_ERROR;
    }

    qeResource::Result ResCollisionObjectCreate(const qeResource::CreateParams* params)
    {
        return Dispatch(params, ResCollisionObjectCreateBox2D, ResCollisionObjectCreateBullet3D);
    }

    qeResource::Result ResCollisionObjectDestroy(const qeResource::DestroyParams* params)
    {
        // The type is read afresh on each call, so it must not change while a resource lives, or
        // the wrong back end would destroy it.
        return Dispatch(params, ResCollisionObjectDestroyBox2D, ResCollisionObjectDestroyBullet3D);
    }

    qeResource::Result ResCollisionObjectRecreate(const qeResource::RecreateParams* params)
    {
        return Dispatch(params, ResCollisionObjectRecreateBox2D, ResCollisionObjectRecreateBullet3D);
    }

    qeResource::Result ResConvexShapeCreate(const qeResource::CreateParams* params)
    {
        return Dispatch(params, ResConvexShapeCreateBox2D, ResConvexShapeCreateBullet3D);
    }

    qeResource::Result ResConvexShapeDestroy(const qeResource::DestroyParams* params)
    {
        return Dispatch(params, ResConvexShapeDestroyBox2D, ResConvexShapeDestroyBullet3D);
    }

    qeResource::Result ResConvexShapeRecreate(const qeResource::RecreateParams* params)
    {
        return Dispatch(params, ResConvexShapeRecreateBox2D, ResConvexShapeRecreateBullet3D);
    }
}
