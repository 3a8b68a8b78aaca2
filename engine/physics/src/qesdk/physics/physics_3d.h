#pragma once
// The 3D back end over Bullet: worlds and their step, shapes, collision
// objects, ray casts and the debug drawer. The context itself
// (NewContext3D, DeleteContext3D, GetParams3D, GetWorldCount3D) is declared
// in physics.h. Everything crosses this interface in world units; inside,
// lengths are multiplied by the context's scale. Main thread only.
//
// Bullet stays out of this header: the two accessors for code that drives
// Bullet itself hand out its classes as forward declarations.
#include <stdint.h>
#include <qesdk/physics/physics.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/vmath.h>

class btDiscreteDynamicsWorld;
class btCollisionObject;

namespace qePhysics
{
    typedef void* HCollisionShape3D;   // a Bullet collision shape made by a shape constructor

    // The broad phase keeps 16-bit handles: one is its sentinel, and twice
    // the handle count must fit its 16-bit edge indices. A world admits at
    // most this many collision objects whatever its parameters ask, and the
    // collision-object component sizes its arrays no larger.
    static const uint32_t MAX_COLLISION_OBJECT_COUNT_3D = 32766;

    // What SetDrawDebug3D switches on: wireframe, AABB, features text,
    // contact points, text, profile timings, SAT comparison, CCD,
    // constraints and constraint limits.
    static const int32_t DEBUG_DRAW_MODE_3D = 7631;

    // Context
    qeMessage::HSocket GetSocket3D(HContext3D context);                                  // "@physics"; 0 when it existed before the context
    void               SetDebugCallbacks3D(HContext3D context, const DebugCallbacks& callbacks); // every world's drawer sees them at once

    // Worlds
    HWorld3D                 NewWorld3D(HContext3D context, const WorldParams& params);  // null when the context's worlds are full
    void                     DeleteWorld3D(HContext3D context, HWorld3D world);          // frees the user data of requests still queued
    HContext3D               GetContext3D(HWorld3D world);
    btDiscreteDynamicsWorld* GetDynamicsWorld3D(HWorld3D world);
    uint32_t                 GetMaxCollisionObjects3D(HWorld3D world);                   // the broad phase's handle count (bounded as above)
    void                     StepWorld3D(HWorld3D world, const StepCallbacks& callbacks);
    void                     SetDrawDebug3D(HWorld3D world, bool enabled);               // debug mode DEBUG_DRAW_MODE_3D or 0
    int32_t                  GetDrawDebugMode3D(HWorld3D world);
    void                     SetGravity3D(HWorld3D world, const qeVMath::Vector3& gravity); // also what later worlds of the context start with
    qeVMath::Vector3         GetGravity3D(HWorld3D world);

    // Shapes, made in physics units (every length × scale). Sizes that are
    // not finite and positive, hulls of no points and meshes whose indices
    // leave the vertices are refused with an ERROR (null).
    HCollisionShape3D NewSphereShape3D(HContext3D context, float radius);
    HCollisionShape3D NewBoxShape3D(HContext3D context, const qeVMath::Vector3& half_extents);
    HCollisionShape3D NewCapsuleShape3D(HContext3D context, float radius, float height);   // up axis y; height between the caps' centres, may be 0
    HCollisionShape3D NewHullShape3D(HContext3D context, const float* vertices, uint32_t vertex_count); // x, y, z triples
    HCollisionShape3D NewMeshShape3D(HContext3D context, const float* vertices, uint32_t vertex_count,
                                     const uint32_t* indices, uint32_t index_count, uint32_t object_type); // static: BVH mesh, others: GImpact mesh
    void              DeleteCollisionShape3D(HCollisionShape3D shape);                      // null is ignored
    HCollisionShape3D CloneShape3D(HCollisionShape3D shape);                                // same local scaling; null for compounds, cones, cylinders, ...
    void              UpdateShapeBounds3D(HCollisionShape3D shape);                         // after a change of size or scaling
    void              ReplaceShape3D(HContext3D context, HCollisionShape3D old_shape, HCollisionShape3D new_shape); // in every object of every world; the caller deletes the old one
    uint32_t          GetMeshShapeRefCount3D(HCollisionShape3D shape);                      // references to a mesh shape's shared geometry; 0 for other shapes

    // Shape sizes in physics units, local scaling included. A shape of
    // another kind is refused with an ERROR (false, or 0).
    float             GetSphereRadius3D(HCollisionShape3D shape);
    bool              SetSphereRadius3D(HCollisionShape3D shape, float radius);            // unscaled radius; the margin follows
    qeVMath::Vector3  GetBoxHalfExtents3D(HCollisionShape3D shape);                         // margin included
    bool              GetCapsuleSize3D(HCollisionShape3D shape, float* radius, float* half_height);

    // Collision objects: one Bullet object (a ghost object for a trigger)
    // over a compound of its own whose children are the given shapes, or
    // copies of them when the object scales them itself. Translations and
    // rotations place the children (both or neither).
    HCollisionObject3D NewCollisionObject3D(HWorld3D world, const CollisionObjectParams& params,
                                            HCollisionShape3D* shapes, const qeVMath::Vector3* translations,
                                            const qeVMath::Quat* rotations, uint32_t shape_count);
    HCollisionObject3D NewCollisionObject3D(HWorld3D world, const CollisionObjectParams& params,
                                            HCollisionShape3D* shapes, uint32_t shape_count);
    void               DeleteCollisionObject3D(HWorld3D world, HCollisionObject3D object);   // no trigger exits are reported
    btCollisionObject* GetBulletObject3D(HCollisionObject3D object);

    void               SetCollisionObjectUserData3D(HCollisionObject3D object, void* user_data);
    void*              GetCollisionObjectUserData3D(HCollisionObject3D object);
    bool               IsEnabled3D(HCollisionObject3D object);                              // in its world
    void               SetEnabled3D(HWorld3D world, HCollisionObject3D object, bool enabled);// enabling places a body at its game object
    bool               IsSleeping3D(HCollisionObject3D object);
    void               Wakeup3D(HCollisionObject3D object);
    uint16_t           GetGroup3D(HCollisionObject3D object);
    void               SetGroup3D(HWorld3D world, HCollisionObject3D object, uint16_t group);
    bool               GetMaskBit3D(HCollisionObject3D object, uint16_t group_bits);
    void               SetMaskBit3D(HWorld3D world, HCollisionObject3D object, uint16_t group_bits, bool on);
    void               ApplyForce3D(HContext3D context, HCollisionObject3D object, const qeVMath::Vector3& force, const qeVMath::Vector3& position);
    qeVMath::Vector3   GetTotalForce3D(HContext3D context, HCollisionObject3D object);
    qeVMath::Vector3   GetWorldPosition3D(HContext3D context, HCollisionObject3D object);
    qeVMath::Quat      GetWorldRotation3D(HCollisionObject3D object);
    qeVMath::Vector3   GetLinearVelocity3D(HContext3D context, HCollisionObject3D object);
    void               SetLinearVelocity3D(HContext3D context, HCollisionObject3D object, const qeVMath::Vector3& velocity);
    qeVMath::Vector3   GetAngularVelocity3D(HContext3D context, HCollisionObject3D object);  // radians per second
    void               SetAngularVelocity3D(HContext3D context, HCollisionObject3D object, const qeVMath::Vector3& velocity);
    float              GetLinearDamping3D(HCollisionObject3D object);
    void               SetLinearDamping3D(HCollisionObject3D object, float damping);         // Bullet clamps to 0..1
    float              GetAngularDamping3D(HCollisionObject3D object);
    void               SetAngularDamping3D(HCollisionObject3D object, float damping);
    float              GetMass3D(HCollisionObject3D object);                                 // 0 unless dynamic
    void               SetLockedRotation3D(HCollisionObject3D object, bool locked);

    // Child shapes. A shape handed to SetChildShape3D, and every copy the
    // object made, belongs to the object and is deleted with it.
    uint32_t           GetCollisionShapes3D(HCollisionObject3D object, HCollisionShape3D* out_shapes, uint32_t capacity); // the child count
    HCollisionShape3D  GetChildShape3D(HCollisionObject3D object, uint32_t index);          // null out of range
    bool               SetChildShape3D(HCollisionObject3D object, uint32_t index, HCollisionShape3D shape); // same kind only
    bool               GetUniqueChildShape3D(HCollisionObject3D object, uint32_t index, HCollisionShape3D* out_shape); // copies a shared child first
    void               RefreshCollisionObject3D(HWorld3D world, HCollisionObject3D object); // after a child's size changed

    // Ray casts. Queued requests are answered by the next step through its
    // ray-cast callback, always with the closest hit; immediate casts write
    // into `results` (the closest hit, or every hit sorted by fraction).
    // Triggers and objects with the ignored user data are never hit.
    bool               RequestRayCast3D(HWorld3D world, const RayCastRequest& request);
    void               RayCast3D(HWorld3D world, const RayCastRequest& request, qeArray<RayCastResult>& results);
}
