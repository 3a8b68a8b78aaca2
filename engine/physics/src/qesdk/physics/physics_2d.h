#pragma once
// The 2D physics world over Box2D: contexts, worlds and their step, template
// shapes and the collision objects made from them.
//
// Every operation takes and gives world units; lengths, positions,
// velocities, forces, impulses and contact distances are multiplied by the
// context's scale going into Box2D and by its inverse coming out.
//
// A collision object is the engine's record of a Box2D body: the body's user
// data points back at it, and each fixture belongs to the object's private
// copy of one template shape. Shape index k is the copy of the k-th shape
// the object was made with, whatever number of fixtures that copy needs (a
// polygon of more than 8 vertices is cut into up to 3 convex pieces, a grid
// has a fixture run per filled cell).
//
// Triggers are dynamic Box2D bodies without gravity, rotation or sleep and
// with only sensor fixtures, because Box2D pairs two bodies only when one of
// them is dynamic: a kinematic sensor would never see static or kinematic
// objects. They are moved after their game object like kinematic objects,
// never written back, and report mass 0.
//
// Kinematic objects stay Box2D kinematic bodies. Their contacts with static
// and other kinematic objects, which Box2D never makes, are found after each
// step and reported as touching contacts with impulse 0 and mass 0 on both
// sides, asleep or awake; nothing pushes the two apart.
//
// Main thread only. Objects must not be created or deleted while the world
// steps (IsWorldLocked2D).
#include <stdint.h>

#include <qesdk/physics/physics.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/message.h>

class b2Body;
class b2Fixture;
class b2World;

namespace qePhysics
{
    // Context
    qeMessage::HSocket GetSocket2D(HContext2D context);   // "@physics", 0 when another owner had made it
    void SetDebugCallbacks2D(HContext2D context, const DebugCallbacks& callbacks);
    const DebugCallbacks* GetDebugCallbacks2D(HContext2D context);
    // Objects keep their own copies of template shapes, so a reloaded
    // template reaches only objects made after it; kept for the interface.
    void ReplaceShape2D(HContext2D context, HCollisionShape2D old_shape, HCollisionShape2D new_shape);

    // Worlds
    HWorld2D NewWorld2D(HContext2D context, const WorldParams& params);   // null when the context's table is full
    void     DeleteWorld2D(HContext2D context, HWorld2D world);           // destroys the objects' bodies too
    b2World* GetWorld2D(HWorld2D world);
    HContext2D GetContext2D(HWorld2D world);
    void     StepWorld2D(HWorld2D world, const StepCallbacks& step);
    void     SetDrawDebug2D(HWorld2D world, bool enabled);
    uint32_t GetDrawDebugFlags2D(HWorld2D world);
    void     SetGravity2D(HWorld2D world, const qeVMath::Vector3& gravity);
    qeVMath::Vector3 GetGravity2D(HWorld2D world);
    bool     IsWorldLocked2D(HWorld2D world);
    bool     IsLiveWorld2D(const b2World* world);   // a world of any live context; false for null or deleted ones

    // Template shapes; null with an ERROR for bad sizes or polygons.
    HCollisionShape2D NewCircleShape2D(HContext2D context, float radius);
    HCollisionShape2D NewBoxShape2D(HContext2D context, const qeVMath::Vector3& half_extents);
    HCollisionShape2D NewPolygonShape2D(HContext2D context, const float* vertices, uint32_t vertex_count); // x, y pairs, 3 to 16, made convex
    HCollisionShape2D NewGridShape2D(HContext2D context, const HullSet2D* hull_set, const qeVMath::Vector3& centre,
                                     uint32_t cell_width, uint32_t cell_height, uint32_t row_count, uint32_t column_count);
    void DeleteCollisionShape2D(HCollisionShape2D shape);   // templates only; null is accepted
    void DeleteGridShape2D(HCollisionShape2D shape);        // the same as DeleteCollisionShape2D

    enum ShapeType2D
    {
        SHAPE_TYPE_2D_CIRCLE  = 0,
        SHAPE_TYPE_2D_POLYGON = 1,
        SHAPE_TYPE_2D_GRID    = 2,
    };

    // How a grid shape was made, in physics units.
    struct GridShapeLayout2D
    {
        const HullSet2D* m_HullSet;
        float            m_Centre[2];
        float            m_CellWidth;
        float            m_CellHeight;
        uint32_t         m_RowCount;
        uint32_t         m_ColumnCount;
    };

    ShapeType2D GetShapeType2D(HCollisionShape2D shape);
    bool     GetGridShapeLayout2D(HCollisionShape2D shape, GridShapeLayout2D* layout);   // false for other shapes
    // A polygon's current vertices in physics units, counter-clockwise; 0 for other shapes.
    uint32_t GetPolygonVertices2D(HCollisionShape2D shape, float* xy, uint32_t capacity);

    // Shapes of an object
    HCollisionShape2D GetCollisionShape2D(HWorld2D world, HCollisionObject2D object, uint32_t index);   // null past the last
    uint32_t GetCollisionShapes2D(HCollisionObject2D object, HCollisionShape2D* shapes, uint32_t capacity);
    void     GetCircleShapeRadius2D(HWorld2D world, HCollisionShape2D shape, float* radius);
    void     SetCircleShapeRadius2D(HWorld2D world, HCollisionShape2D shape, float radius);
    void     GetBoxShapeDimensions2D(HWorld2D world, HCollisionShape2D shape, const qeVMath::Quat& rotation, float* width,
                                     float* height);
    void     SetBoxShapeDimensions2D(HWorld2D world, HCollisionShape2D shape, const qeVMath::Quat& rotation,
                                     float half_width, float half_height);
    void     SynchronizeObject2D(HWorld2D world, HCollisionObject2D object);   // re-files every fixture in the broad phase

    // Collision objects. Translations and rotations are per shape, or null.
    HCollisionObject2D NewCollisionObject2D(HWorld2D world, const CollisionObjectParams& params,
                                            const HCollisionShape2D* shapes, const qeVMath::Vector3* translations,
                                            const qeVMath::Quat* rotations, uint32_t shape_count);
    HCollisionObject2D NewCollisionObject2D(HWorld2D world, const CollisionObjectParams& params,
                                            const HCollisionShape2D* shapes, uint32_t shape_count);
    void     DeleteCollisionObject2D(HWorld2D world, HCollisionObject2D object);   // no trigger exits for it

    b2Body*  GetBody2D(HCollisionObject2D object);
    HCollisionObject2D GetCollisionObjectFromBody2D(const b2Body* body);
    // Destroys one fixture of a body, also one the engine made for a shape or
    // a grid cell: the shape or cell keeps no pointer to it and stays without
    // it. Not inside the step.
    void     DestroyFixture2D(b2Fixture* fixture);
    // What a Box2D call made on a body outside these functions changed.
    enum BodyChange2D
    {
        BODY_CHANGE_2D_FIXTURES,   // fixtures made or destroyed, a filter or sensor flag, enabled or not
        BODY_CHANGE_2D_MOVED,      // the body was placed (SetTransform) or its shapes edited in place and re-filed
        BODY_CHANGE_2D_TYPE,       // the body's type (SetType)
    };
    // Called after such a call, so that the world finds the kinematic
    // contacts it keeps between steps again where they may differ. Bodies of
    // other worlds are ignored.
    void     NoteBodyChange2D(const b2Body* body, BodyChange2D change);
    void*    GetCollisionObjectUserData2D(HCollisionObject2D object);
    void     SetCollisionObjectUserData2D(HCollisionObject2D object, void* user_data);
    uint32_t GetCollisionObjectType2D(HCollisionObject2D object);   // a CollisionObjectType

    void     ApplyForce2D(HContext2D context, HCollisionObject2D object, const qeVMath::Vector3& force,
                          const qeVMath::Vector3& position);   // dynamic objects only
    qeVMath::Vector3 GetTotalForce2D(HContext2D context, HCollisionObject2D object);
    qeVMath::Vector3 GetWorldPosition2D(HContext2D context, HCollisionObject2D object);
    qeVMath::Quat    GetWorldRotation2D(HContext2D context, HCollisionObject2D object);
    qeVMath::Vector3 GetLinearVelocity2D(HContext2D context, HCollisionObject2D object);
    void     SetLinearVelocity2D(HContext2D context, HCollisionObject2D object, const qeVMath::Vector3& velocity);
    qeVMath::Vector3 GetAngularVelocity2D(HContext2D context, HCollisionObject2D object);
    void     SetAngularVelocity2D(HContext2D context, HCollisionObject2D object, const qeVMath::Vector3& velocity);

    bool     IsEnabled2D(HCollisionObject2D object);
    void     SetEnabled2D(HWorld2D world, HCollisionObject2D object, bool enabled);
    bool     IsSleeping2D(HCollisionObject2D object);
    void     Wakeup2D(HCollisionObject2D object);
    void     SetLockedRotation2D(HCollisionObject2D object, bool locked);
    float    GetLinearDamping2D(HCollisionObject2D object);
    void     SetLinearDamping2D(HCollisionObject2D object, float damping);
    float    GetAngularDamping2D(HCollisionObject2D object);
    void     SetAngularDamping2D(HCollisionObject2D object, float damping);
    float    GetMass2D(HCollisionObject2D object);
    bool     IsBullet2D(HCollisionObject2D object);
    void     SetBullet2D(HCollisionObject2D object, bool bullet);

    uint16_t GetGroup2D(HWorld2D world, HCollisionObject2D object);      // 0 when the first shape is a grid
    void     SetGroup2D(HWorld2D world, HCollisionObject2D object, uint16_t group);   // every shape but grids
    bool     GetMaskBit2D(HWorld2D world, HCollisionObject2D object, uint16_t groups);
    void     SetMaskBit2D(HWorld2D world, HCollisionObject2D object, uint16_t groups, bool set);
    bool     UpdateMass2D(HWorld2D world, HCollisionObject2D object, float mass);   // dynamic objects with area only

    void     FlipH2D(HWorld2D world, HCollisionObject2D object);
    void     FlipV2D(HWorld2D world, HCollisionObject2D object);

    // Grid shapes of an object; false when the shape index holds no grid.
    void     ClearGridShapeHulls(HCollisionObject2D object);
    bool     SetGridShapeHull(HCollisionObject2D object, uint32_t shape_index, uint32_t row, uint32_t column, uint32_t hull,
                              uint32_t flags);
    bool     SetGridShapeEnable(HCollisionObject2D object, uint32_t shape_index, bool enable);
    // Child index is the cell of a grid and 0 for other shapes; false with an
    // ERROR past the object's shapes or the shape's children.
    bool     SetCollisionObjectFilter(HCollisionObject2D object, uint32_t shape_index, uint32_t child_index, uint16_t group,
                                      uint16_t mask);

    // Ray casts. Sensors are never hit, nor objects whose user data is the
    // request's ignored user data, nor fixtures outside the request's mask
    // or with an empty mask.
    // Queues a copy for the next step, which answers it through the step's
    // ray-cast callback; false with a WARNING for a full queue or a ray
    // without length in x and y (the caller keeps the user data then).
    bool RequestRayCast2D(HWorld2D world, const RayCastRequest& request);
    // Casts at once: the closest hit, or with return-all every hit sorted by
    // fraction, appended to results (a miss leaves them as they were).
    void RayCast2D(HWorld2D world, const RayCastRequest& request, qeArray<RayCastResult>& results);
    uint32_t GetRayCastQueueSize2D(HWorld2D world);

    // Joints between two objects of one world: spring and fixed are Box2D
    // distance joints, hinge revolute, slider prismatic, weld and wheel their
    // own. Anchors are in each object's frame. Null or false for a type
    // above JOINT_TYPE_WHEEL (silently), and with an ERROR for objects of
    // another world, one object twice, limits out of order or values that
    // are not finite. The joint goes when either object goes.
    HJoint2D CreateJoint2D(HWorld2D world, HCollisionObject2D object_a, const qeVMath::Vector3& anchor_a,
                           HCollisionObject2D object_b, const qeVMath::Vector3& anchor_b, uint32_t type,
                           const ConnectJointParams& params);
    void     DeleteJoint2D(HWorld2D world, HJoint2D joint);
    bool     GetJointParams2D(HWorld2D world, HJoint2D joint, uint32_t type, ConnectJointParams& params);
    bool     SetJointParams2D(HWorld2D world, HJoint2D joint, uint32_t type, const ConnectJointParams& params);
    bool     GetJointReactionForce2D(HWorld2D world, HJoint2D joint, qeVMath::Vector3& force, float inv_dt);
    bool     GetJointReactionTorque2D(HWorld2D world, HJoint2D joint, float& torque, float inv_dt);
}
