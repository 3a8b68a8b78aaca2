#pragma once
// The collision-object component's records shared by its common part
// (comp_collision_object.cpp: registration, the frame's step, messages,
// groups, ray-cast requests and reports) and its two back ends
// (comp_collision_object_2d.cpp over the 2D world, comp_collision_object_3d.cpp
// over the 3D world).
//
// Each collection gets one CollisionWorld over a physics world of the active
// back end; each component owns one collision object in it. The common part
// reaches everything back-end specific through two tables: the world
// operations (CollisionWorldOps, also what the "physics" module calls
// through the dispatchers below) and the back end's component hooks
// (CollisionBackEnd, private to the component).
#include <stdint.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gamesys/collision_object.h>
#include <qesdk/physics/physics.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/vmath.h>

namespace qeYDF
{
    struct MessageDescriptor;
}

namespace qeGameObject
{
    struct UpdateContext;
}

namespace qeGameSystem
{
    // Groups one world can name; bit i of every group set or mask stands for
    // the world's i-th group name.
    const uint32_t COLLISION_GROUP_COUNT = 16;

    // Bits of CollisionComponent::m_Flags.
    const uint8_t COLLISION_FLAG_ADDED_TO_UPDATE = 1u << 0;
    const uint8_t COLLISION_FLAG_ENABLED         = 1u << 1;
    const uint8_t COLLISION_FLAG_EVENT_COLLISION = 1u << 2;
    const uint8_t COLLISION_FLAG_EVENT_CONTACT   = 1u << 3;
    const uint8_t COLLISION_FLAG_EVENT_TRIGGER   = 1u << 4;

    // Type codes of stored listener events.
    enum StoredEventType
    {
        STORED_EVENT_COLLISION        = 0,   // collision_event
        STORED_EVENT_CONTACT_POINT    = 1,   // contact_point_event
        STORED_EVENT_TRIGGER          = 2,   // trigger_event
        STORED_EVENT_RAY_CAST_RESPONSE = 3,  // ray_cast_response
        STORED_EVENT_RAY_CAST_MISSED  = 4,   // ray_cast_missed
    };

    // Where one stored event record starts in the world's event data.
    struct StoredEventEntry
    {
        uint32_t m_Offset;
        uint32_t m_Type;   // a StoredEventType
    };

    // A world's event listener (what the "physics" module installs): one
    // event at a time, or the events stored during a step in one batch.
    struct CollisionEventListener
    {
        void (*m_Deliver)(void* user_data, const qeYDF::MessageDescriptor* descriptor, const void* event);
        void (*m_DeliverBatch)(void* user_data, uint32_t count, const StoredEventEntry* entries, const uint8_t* data);
        void* m_UserData;
    };

    struct CollisionWorldOps;
    struct CollisionBackEnd;
    struct CollisionComponent;

    // One per collection.
    struct CollisionWorld
    {
        const CollisionWorldOps*      m_Ops;
        CollisionEventListener*       m_EventListener;     // null when none
        uint64_t                      m_Groups[COLLISION_GROUP_COUNT];   // 0: free slot
        qeArray<uint8_t>              m_EventData;         // stored event records, each 16-byte aligned
        qeArray<StoredEventEntry>     m_EventIndex;
        uint8_t                       m_Batch : 1;         // events for the listener wait for the end of the step
        uint8_t                       m_Stepping : 1;      // 3D: set only while the physics world steps
        union
        {
            qePhysics::HWorld2D m_World2D;
            qePhysics::HWorld3D m_World3D;
        };
        float                         m_LastTimeStep;      // 2D: the time step of the latest step
        uint8_t                       m_ComponentTypeIndex;
        qeArray<CollisionComponent*> m_Components;      // added to update; capacity fixed at creation
        const CollisionBackEnd*       m_BackEnd;
    };

    // The common part of a component; each back end's record starts with it
    // (the 2D one adds its joints and flips, the 3D one its shape table).
    struct CollisionComponent
    {
        CollisionObjectResource*         m_Resource;
        qeGameObject::CheckedInstanceHandle m_Instance;
        uint16_t                         m_Mask;             // the mask bits the object was made with
        uint16_t                         m_ComponentIndex;   // among its game object's components
        uint8_t                          m_Flags;            // COLLISION_FLAG_* bits
        union
        {
            qePhysics::HCollisionObject2D m_Object2D;
            qePhysics::HCollisionObject3D m_Object3D;
        };
    };

    // Hashes of the physics properties both back ends answer ("bullet" only on 2D).
    extern const uint64_t PROP_LINEAR_VELOCITY;
    extern const uint64_t PROP_ANGULAR_VELOCITY;
    extern const uint64_t PROP_LINEAR_DAMPING;
    extern const uint64_t PROP_ANGULAR_DAMPING;
    extern const uint64_t PROP_MASS;
    extern const uint64_t PROP_BULLET;
    // Whether a number or vector3 property value stays finite as a float;
    // the back ends refuse others with PROPERTY_RESULT_UNSUPPORTED_VALUE.
    bool IsFinitePhysicsValue(const qeGameObject::PropertyVariant& value);

    inline bool IsAddedToUpdate(const CollisionComponent* component)
    {
        return (component->m_Flags & COLLISION_FLAG_ADDED_TO_UPDATE) != 0;
    }

    inline void SetComponentFlag(CollisionComponent* component, uint8_t flag, bool on)
    {
        component->m_Flags = on ? (uint8_t)(component->m_Flags | flag) : (uint8_t)(component->m_Flags & ~flag);
    }

    // The "physics" module's shape table: a sphere's diameter; a box's width,
    // height and depth; a capsule's diameter and height. Type: a
    // qeGameSystemYDF::ShapeType.
    struct ShapeInfo
    {
        float    m_Dimensions[3];
        uint32_t m_Type;
    };

    // Answers of the joint operations, in the order of their texts.
    enum JointResult
    {
        JOINT_RESULT_OK             = 0,   // "result ok"
        JOINT_RESULT_NOT_SUPPORTED  = 1,   // "not supported"
        JOINT_RESULT_ID_EXISTS      = 2,   // "a joint with that id already exist"
        JOINT_RESULT_ID_NOT_FOUND   = 3,   // "joint id not found"
        JOINT_RESULT_NOT_CONNECTED  = 4,   // "joint not connected"
        JOINT_RESULT_PHYSICS_LOCKED = 5,   // "physics world locked (in the middle of a time step)"
        JOINT_RESULT_UNKNOWN_ERROR  = 6,   // "unknown error"
    };

    // World operations, one static table per back end. Every slot takes the
    // world first; a slot may be null (its dispatcher then answers the value
    // noted), except m_IsComponentEnabled.
    struct CollisionWorldOps
    {
        bool (*m_IsComponentEnabled)(CollisionWorld* world, CollisionComponent* component);                         //  0
        void (*m_WakeComponent)(CollisionWorld* world, CollisionComponent* component);                              //  1
        void (*m_CastRayImmediate)(CollisionWorld* world, const qePhysics::RayCastRequest& request,
                                   qeArray<qePhysics::RayCastResult>& results);                                     //  2
        void (*m_SetWorldGravity)(CollisionWorld* world, const qeVMath::Vector3& gravity);                          //  3
        qeVMath::Vector3 (*m_GetWorldGravity)(CollisionWorld* world);                                               //  4: (0, 0, 0)
        void (*m_FlipComponentHorizontally)(CollisionWorld* world, CollisionComponent* component, bool flipped);    //  5
        void (*m_FlipComponentVertically)(CollisionWorld* world, CollisionComponent* component, bool flipped);      //  6
        uint64_t (*m_GetComponentGroup)(CollisionWorld* world, CollisionComponent* component);                      //  7: 0
        bool (*m_SetComponentGroup)(CollisionWorld* world, CollisionComponent* component, uint64_t group_hash);     //  8: false
        bool (*m_GetComponentMaskBit)(CollisionWorld* world, CollisionComponent* component, uint64_t group_hash,
                                      bool* out_in_mask);                                                           //  9: false
        bool (*m_SetComponentMaskBit)(CollisionWorld* world, CollisionComponent* component, uint64_t group_hash,
                                      bool in_mask);                                                                // 10: false
        void (*m_SetComponentMass)(CollisionWorld* world, CollisionComponent* component, float mass);               // 11
        bool (*m_FindComponentShape)(CollisionWorld* world, CollisionComponent* component, uint64_t shape_name_hash,
                                     uint32_t* out_index);                                                          // 12: false
        bool (*m_ReadComponentShape)(CollisionWorld* world, CollisionComponent* component, uint32_t shape_index,
                                     ShapeInfo* out_shape);                                                         // 13: false
        bool (*m_WriteComponentShape)(CollisionWorld* world, CollisionComponent* component, uint32_t shape_index,
                                      const ShapeInfo* shape);                                                      // 14: false
        uint32_t (*m_GetPhysicsEngineType)(CollisionWorld* world);                                                  // 15: 0
        JointResult (*m_ConnectJoint)(CollisionWorld* world, CollisionComponent* component_a, uint64_t joint_id,
                                      const qeVMath::Vector3& position_a, CollisionComponent* component_b,
                                      const qeVMath::Vector3& position_b, qePhysics::JointType type,
                                      const qePhysics::ConnectJointParams& params);                                 // 16: 1
        JointResult (*m_DisconnectJoint)(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id);  // 17: 1
        JointResult (*m_ReadJointParams)(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id,
                                         qePhysics::JointType* out_type, qePhysics::ConnectJointParams* out_params); // 18: 1
        JointResult (*m_ReadJointType)(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id,
                                       qePhysics::JointType* out_type);                                             // 19: 1
        JointResult (*m_WriteJointParams)(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id,
                                          const qePhysics::ConnectJointParams& params);                             // 20: 1
        JointResult (*m_ReadJointReactionForce)(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id,
                                                qeVMath::Vector3* out_force);                                       // 21: 1
        JointResult (*m_ReadJointReactionTorque)(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id,
                                                 float* out_torque);                                                // 22: 1
    };

    static_assert(sizeof(CollisionWorldOps) == 23 * sizeof(void*), "the world operations have 23 slots");

    // What each back end does for the common component callbacks. One static
    // record per back end (GetCollisionBackEnd2D, GetCollisionBackEnd3D).
    struct CollisionBackEnd
    {
        uint32_t m_PhysicsType;   // PHYSICS_TYPE_2D or PHYSICS_TYPE_3D
        const char* m_StepScopeName;        // "StepWorld2D" / "StepWorld3D"
        const char* m_ComponentCounterName; // "rmtp_CollisionObjectBox2D" / "rmtp_CollisionObjectBullet3D"

        // The back end's operations table, made on first use and kept.
        const CollisionWorldOps* (*m_GetOps)();
        // Makes the physics world into world (m_World2D / m_World3D); false when the context refuses.
        bool (*m_NewPhysicsWorld)(CollisionObjectContext* context, CollisionWorld* world, const qePhysics::WorldParams& params);
        // Runs the object-deleted hooks of the components left in the update
        // list, then deletes the physics world.
        void (*m_DeletePhysicsWorld)(CollisionObjectContext* context, CollisionWorld* world);
        // A zeroed record of the back end's component size.
        CollisionComponent* (*m_NewComponent)();
        // Makes the component's physics object from its resource (deleting an
        // old one after the new one exists); false keeps the old object.
        bool (*m_CreatePhysicsObject)(CollisionObjectContext* context, CollisionWorld* world, CollisionComponent* component,
                                      bool enabled);
        // Deletes the physics object (hook first) and the back end's extras,
        // then frees the record.
        void (*m_DestroyComponent)(CollisionObjectContext* context, CollisionWorld* world, CollisionComponent* component);
        // Enables or disables the physics object now (with the back end's hook).
        void (*m_SetEnabled)(CollisionWorld* world, CollisionComponent* component, bool enabled);
        // Re-creates the object from the resource it now holds; false when that failed.
        bool (*m_Reload)(CollisionObjectContext* context, CollisionWorld* world, CollisionComponent* component);
        // Before the step's dispatch (2D: the debug refresh of changed tile maps); may be null.
        void (*m_PreStep)(CollisionObjectContext* context, CollisionWorld* world);
        // Steps the physics world with the filled callbacks (3D: stepping flag and hooks around it).
        void (*m_StepPhysicsWorld)(CollisionObjectContext* context, CollisionWorld* world, const qePhysics::StepCallbacks& step);
        void (*m_SetDrawDebug)(CollisionWorld* world, bool enabled);
        qeMessage::HSocket (*m_GetSocket)(CollisionObjectContext* context);
        bool (*m_RequestRayCast)(CollisionWorld* world, const qePhysics::RayCastRequest& request);
        void (*m_ApplyForce)(CollisionObjectContext* context, CollisionComponent* component, const qeVMath::Vector3& force,
                             const qeVMath::Vector3& position);
        void (*m_GetVelocity)(CollisionObjectContext* context, CollisionComponent* component, qeVMath::Vector3* linear,
                              qeVMath::Vector3* angular);
        // Messages of the back end alone (grid messages); null or answering
        // RESULT_OK ignores them.
        qeGameObject::Result (*m_OnMessage)(CollisionObjectContext* context, CollisionWorld* world, CollisionComponent* component,
                                            const qeMessage::Message* message);
        // The physics properties; may be null (-1 property not found).
        qeGameObject::PropertyResult (*m_GetProperty)(CollisionObjectContext* context, CollisionWorld* world,
                                                      CollisionComponent* component, uint64_t property_id,
                                                      qeGameObject::PropertyValue* out_value);
        qeGameObject::PropertyResult (*m_SetProperty)(CollisionObjectContext* context, CollisionWorld* world,
                                                      CollisionComponent* component, uint64_t property_id,
                                                      const qeGameObject::PropertyVariant& value);
    };

    const CollisionBackEnd* GetCollisionBackEnd2D();
    const CollisionBackEnd* GetCollisionBackEnd3D();

    // The step's callbacks without the collision or the contact-point report
    // when no component of the world's update list asks for it: reports are
    // made per component, and the physics world spares its per-contact work
    // for a callback it does not have.
    inline qePhysics::StepCallbacks TrimReportCallbacks(const CollisionWorld* world, const qePhysics::StepCallbacks& step)
    {
        uint8_t asked = 0;
        for (uint32_t i = 0; i < world->m_Components.Size(); ++i)
            asked |= world->m_Components[i]->m_Flags;
        qePhysics::StepCallbacks trimmed = step;
        if (!(asked & COLLISION_FLAG_EVENT_COLLISION))
            trimmed.m_CollisionCallback = 0;
        if (!(asked & COLLISION_FLAG_EVENT_CONTACT))
            trimmed.m_ContactPointCallback = 0;
        return trimmed;
    }

    // 3D: puts `shape` (made for the component, of the kind already there) at
    // child `index` of its object, which then owns it; false deletes the shape.
    bool ReplaceComponentShape3D(CollisionWorld* world, CollisionComponent* component, void* shape, uint32_t index);

    // ------------------------------------------------------------------ common services for the back ends

    // Fills the parameters of a new physics object from the component's
    // resource, registering its group and mask names; the component takes
    // the mask and the three event flags.
    void FillCollisionObjectParams(CollisionWorld* world, CollisionComponent* component, bool enabled,
                                   qePhysics::CollisionObjectParams* params);

    // Slot 12 of both tables: the index of the first embedded shape whose id
    // hash is shape_name_hash.
    bool FindResourceShape(CollisionWorld* world, CollisionComponent* component, uint64_t shape_name_hash, uint32_t* out_index);

    // The step's own part (the frame's update passes call it): ray-cast
    // requests, the physics step, overflow warnings, the collection's
    // messages and transforms.
    qeGameObject::Result StepCollisionWorld(CollisionWorld* world, CollisionObjectContext* context, qeGameObject::HCollection collection,
                                            const qeGameObject::UpdateContext* update_context);

    // ------------------------------------------------------------------ reports (comp_collision_object_reports.cpp)

    // What the collision and contact-point callbacks count against the maxima.
    struct ReportCounter
    {
        CollisionWorld*         m_World;
        CollisionObjectContext* m_Context;
        uint32_t                m_Count;
    };

    // The step's callbacks (user context: a ReportCounter for collisions and
    // contact points, the world for the others).
    bool ReportCollision(void* user_data_a, uint16_t group_a, void* user_data_b, uint16_t group_b, void* counter);
    bool ReportContactPoint(const qePhysics::ContactPointEvent& event, void* counter, uint32_t point_index);
    void ReportTriggerEnter(const qePhysics::TriggerOverlap& overlap, void* world);
    void ReportTriggerExit(const qePhysics::TriggerOverlap& overlap, void* world);
    void ReportRayCastResult(const qePhysics::RayCastResult& result, const qePhysics::RayCastRequest& request, void* world);

    // An event for the world's listener: stored while the world batches, else handed over now.
    void DeliverListenerEvent(CollisionWorld* world, const qeYDF::MessageDescriptor* descriptor, const void* event);
    // Appends an event record, 16-byte aligned, to the world's stored events.
    void StoreMessage(CollisionWorld* world, const qeYDF::MessageDescriptor* descriptor, const void* event);
    // Hands the stored events to a batching listener and empties the arrays.
    void DeliverStoredEvents(CollisionWorld* world);

    // Responses posted from the owner's component to the whole game object.
    void PostCollisionResponse(const qeGameSystemYDF::CollisionResponse* message, qeGameObject::CheckedInstanceHandle instance,
                               uint64_t instance_id, uint16_t component_index);
    void PostContactPointResponse(const qeGameSystemYDF::ContactPointResponse* message, qeGameObject::CheckedInstanceHandle instance,
                                  uint64_t instance_id, uint16_t component_index);
    void PostTriggerResponse(const qeGameSystemYDF::TriggerResponse* message, qeGameObject::CheckedInstanceHandle instance,
                             uint64_t instance_id, uint16_t component_index);

    // ------------------------------------------------------------------ groups

    uint16_t LookUpGroupBit(CollisionWorld* world, uint64_t group_hash, bool read_only);   // 0 when none
    uint16_t AcquireGroupBit(CollisionWorld* world, uint64_t group_hash);                   // registers; 0 when full
    uint64_t GroupHashFromBits(CollisionWorld* world, uint16_t group_bits);                 // lowest set bit's name; 0 for none

    // ------------------------------------------------------------------ for the "physics" module

    qeGameObject::CheckedInstanceHandle GetCollisionComponentOwner(CollisionComponent* component);
    uint64_t GetComponentInstanceId(CollisionComponent* component);
    CollisionEventListener* GetWorldEventListener(CollisionWorld* world);
    void SetWorldEventListener(CollisionWorld* world, CollisionEventListener* listener, bool batched);
    // Called with a world's listener when the world is deleted (the listener's
    // owner frees it there); null removes it.
    typedef void (*CollisionListenerReleaseHook)(CollisionEventListener* listener);
    void SetCollisionListenerReleaseHook(CollisionListenerReleaseHook hook);

    // Dispatchers of slots 1 to 22: the slot's answer, or the empty slot's.
    void     WakeComponent(CollisionWorld* world, CollisionComponent* component);
    void     CastRayImmediate(CollisionWorld* world, const qePhysics::RayCastRequest& request, qeArray<qePhysics::RayCastResult>& results);
    void     SetWorldGravity(CollisionWorld* world, const qeVMath::Vector3& gravity);
    qeVMath::Vector3 GetWorldGravity(CollisionWorld* world);
    void     FlipComponentHorizontally(CollisionWorld* world, CollisionComponent* component, bool flipped);
    void     FlipComponentVertically(CollisionWorld* world, CollisionComponent* component, bool flipped);
    uint64_t GetComponentGroup(CollisionWorld* world, CollisionComponent* component);
    bool     SetComponentGroup(CollisionWorld* world, CollisionComponent* component, uint64_t group_hash);
    bool     GetComponentMaskBit(CollisionWorld* world, CollisionComponent* component, uint64_t group_hash, bool* out_in_mask);
    bool     SetComponentMaskBit(CollisionWorld* world, CollisionComponent* component, uint64_t group_hash, bool in_mask);
    void     SetComponentMass(CollisionWorld* world, CollisionComponent* component, float mass);
    bool     FindComponentShape(CollisionWorld* world, CollisionComponent* component, uint64_t shape_name_hash, uint32_t* out_index);
    bool     ReadComponentShape(CollisionWorld* world, CollisionComponent* component, uint32_t shape_index, ShapeInfo* out_shape);
    bool     WriteComponentShape(CollisionWorld* world, CollisionComponent* component, uint32_t shape_index, const ShapeInfo* shape);
    uint32_t GetPhysicsEngineType(CollisionWorld* world);
    JointResult ConnectJoint(CollisionWorld* world, CollisionComponent* component_a, uint64_t joint_id, const qeVMath::Vector3& position_a,
                             CollisionComponent* component_b, const qeVMath::Vector3& position_b, qePhysics::JointType type,
                             const qePhysics::ConnectJointParams& params);
    JointResult DisconnectJoint(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id);
    JointResult ReadJointParams(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id, qePhysics::JointType* out_type,
                                qePhysics::ConnectJointParams* out_params);
    JointResult ReadJointType(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id, qePhysics::JointType* out_type);
    JointResult WriteJointParams(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id,
                                 const qePhysics::ConnectJointParams& params);
    JointResult ReadJointReactionForce(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id, qeVMath::Vector3* out_force);
    JointResult ReadJointReactionTorque(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id, float* out_torque);
}
