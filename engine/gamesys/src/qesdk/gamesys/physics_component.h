#pragma once
// What the scripts' direct interfaces to the physics worlds (the Box2D and
// the Bullet object modules) use of the collision-object component: the
// worlds and objects behind a collection's collision world and its
// components, shape changes made from outside, and hooks that tell them
// when worlds and objects go, change state or have stepped.
//
// A hook is one process-wide function (none at start); installing another
// replaces it and null removes it. Hooks run on the main thread.
#include <stdint.h>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/ylib/vmath.h>

class b2Body;
class b2World;
class btCollisionObject;
class btDiscreteDynamicsWorld;

namespace qeGameSystem
{
    struct CollisionWorld;       // a collection's collision world
    struct CollisionComponent;   // one collision-object component

    // Both worlds
    uint32_t GetPhysicsEngineType(CollisionWorld* world);   // 1 on the 2D world, 2 on the 3D world, 0 when unknown
    qeGameObject::CheckedInstanceHandle GetCollisionComponentOwner(CollisionComponent* component); // the owning game object

    // The 2D world
    typedef void (*Box2DObjectDeletedHook)(b2Body* body);
    void     SetBox2DObjectDeletedHook(Box2DObjectDeletedHook hook);   // called with a body just before its object is deleted
    b2World* GetBox2DWorld(CollisionWorld* world);                     // null without one
    b2Body*  GetBox2DBody(CollisionComponent* component);              // null without an object

    // The 3D world
    btDiscreteDynamicsWorld* GetBullet3DDynamicsWorld(CollisionWorld* world);       // null without one
    btCollisionObject*       GetBullet3DCollisionObject(CollisionComponent* component); // null without an object; its user pointer is the component
    bool IsBullet3DWorldStepping(CollisionWorld* world);                           // true only while the world's step runs; false for null
    void SetBullet3DGravity(CollisionWorld* world, const qeVMath::Vector3& gravity); // world units; also what later worlds start with
    // Installs `shape` (a Bullet shape of the kind already at that child)
    // as the object's child `child_index`; the object owns it then. False,
    // with the shape still the caller's, for a missing world, component,
    // object or shape, an index past the resource's shapes or a shape the
    // object refuses.
    bool ReplaceBullet3DComponentShape(CollisionWorld* world, CollisionComponent* component, uint32_t child_index, void* shape);
    // After a child's size changed: bounds, inertia and broad-phase entry.
    void RefreshBullet3DComponentShape(CollisionWorld* world, CollisionComponent* component);

    typedef void (*Bullet3DWorldDeletedHook)(btDiscreteDynamicsWorld* world);
    typedef void (*Bullet3DObjectDeletedHook)(btCollisionObject* object);
    typedef void (*Bullet3DObjectEnabledHook)(btDiscreteDynamicsWorld* world, btCollisionObject* object, bool enabled);
    typedef void (*Bullet3DPostStepHook)(btDiscreteDynamicsWorld* world);
    void SetBullet3DWorldDeletedHook(Bullet3DWorldDeletedHook hook);     // before a collision world's physics world is deleted
    void SetBullet3DObjectDeletedHook(Bullet3DObjectDeletedHook hook);   // before an object is deleted, and for each object left in a deleted world
    void SetBullet3DObjectEnabledHook(Bullet3DObjectEnabledHook hook);   // after add-to-update or an enable/disable message switched an object
    void SetBullet3DPostStepHook(Bullet3DPostStepHook hook);             // after each step, once the stepping flag is cleared
}
