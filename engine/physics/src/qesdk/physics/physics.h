#pragma once
// The physics contexts: one 2D or one 3D context per engine ("physics.type"),
// created from the project's physics settings, and the settings record of
// the collision object component that the engine fills. Worlds are made per
// collection by the collision object component; deleting a context warns
// about worlds still alive. Main thread only.
#include <stdint.h>
#include <qesdk/ylib/vmath.h>

namespace qePhysics
{
    struct Context2D;
    typedef Context2D* HContext2D;
    struct Context3D;
    typedef Context3D* HContext3D;

    struct World2D;
    typedef World2D* HWorld2D;
    struct World3D;
    typedef World3D* HWorld3D;
    typedef void* HCollisionObject2D;   // the engine's record of a Box2D body (physics_2d.h)
    typedef void* HCollisionObject3D;
    typedef void* HCollisionShape2D;    // a template shape, or an object's copy of one
    typedef void* HJoint2D;             // a Box2D joint

    // Context parameters; a new record holds the defaults shown. The engine's
    // start-up fills every field from the "physics" settings (whose own
    // defaults differ: ray casts 64/128, overlaps 16, dynamic transforms on).
    struct ContextParams
    {
        ContextParams();

        float    m_Gravity[3];                // (0, -10, 0), world units / s^2; 2D uses x and y
        uint32_t m_WorldCount;                // 4: capacity of the worlds table
        float    m_Scale;                     // 1.0: physics units per world unit (0.01 to 1)
        float    m_ContactImpulseLimit;       // 0: smallest normal impulse reported
        float    m_TriggerEnterLimit;         // 0: smallest penetration that counts as a trigger overlap
        float    m_VelocityThreshold;         // 1.0: below it collisions are inelastic (2D)
        uint32_t m_RayCastLimit2D;            // 0: ray-cast queue capacity of 2D worlds
        uint32_t m_RayCastLimit3D;            // 0: ray-cast queue capacity of 3D worlds
        uint32_t m_TriggerOverlapCapacity;    // 0: overlaps remembered per object
        uint32_t m_AllowDynamicTransforms:1;  // off: dynamic objects follow their game object too
    };

    // World parameters. The 2D world ignores the bounds and the object limit.
    typedef void (*GetWorldTransformCallback)(void* user_data, qeVMath::Transform& world_transform);
    typedef void (*SetWorldTransformCallback)(void* user_data, const qeVMath::Vector3& position, const qeVMath::Quat& rotation);

    struct WorldParams
    {
        WorldParams();

        qeVMath::Vector3          m_WorldMin;               // (-1000, -1000, -1000)
        qeVMath::Vector3          m_WorldMax;               // (1000, 1000, 1000)
        GetWorldTransformCallback m_GetWorldTransformCallback;   // none
        SetWorldTransformCallback m_SetWorldTransformCallback;   // none
        uint32_t                  m_MaxCollisionObjectsCount;    // filled by the collision-object component
    };

    // The values of the collision-object description.
    enum CollisionObjectType
    {
        COLLISION_OBJECT_TYPE_DYNAMIC   = 0,   // moved by forces and contacts
        COLLISION_OBJECT_TYPE_KINEMATIC = 1,   // moved by its game object, pushes dynamic objects
        COLLISION_OBJECT_TYPE_STATIC    = 2,   // never moves
        COLLISION_OBJECT_TYPE_TRIGGER   = 3,   // reports overlaps, no collision response
        COLLISION_OBJECT_TYPE_COUNT
    };

    // A new collision object; a new record holds the defaults shown.
    struct CollisionObjectParams
    {
        CollisionObjectParams();

        void*    m_UserData;          // null: the owner, handed back in every callback
        uint32_t m_Type;              // COLLISION_OBJECT_TYPE_DYNAMIC
        float    m_Mass;              // 1.0: 0 refused for dynamic, > 0 refused for the others
        float    m_Friction;          // 0.5
        float    m_Restitution;       // 0
        float    m_LinearDamping;     // 0
        float    m_AngularDamping;    // 0
        uint16_t m_Group;             // 1: the object's single group bit
        uint16_t m_Mask;              // 1: the groups it collides with
        uint16_t m_LockedRotation:1;  // off
        uint16_t m_Bullet:1;          // off: kept on the body, the 2D world steps without CCD
        uint16_t m_Enabled:1;         // on
    };

    // What the step callbacks deliver.
    struct ContactPointEvent
    {
        qeVMath::Vector3 m_PositionA;
        qeVMath::Vector3 m_PositionB;
        qeVMath::Vector3 m_Normal;             // unit length, unscaled
        qeVMath::Vector3 m_RelativeVelocity;
        void*            m_UserDataA;
        void*            m_UserDataB;
        float            m_Distance;           // penetration depth, positive while overlapping
        float            m_AppliedImpulse;     // the normal impulse
        float            m_MassA;
        float            m_MassB;
        uint16_t         m_GroupA;
        uint16_t         m_GroupB;
    };

    struct TriggerOverlap
    {
        void*    m_UserDataA;
        void*    m_UserDataB;
        uint16_t m_GroupA;
        uint16_t m_GroupB;
    };

    struct RayCastRequest;
    struct RayCastResult;

    typedef bool (*CollisionCallback)(void* user_data_a, uint16_t group_a, void* user_data_b, uint16_t group_b, void* user_context);
    typedef bool (*ContactPointCallback)(const ContactPointEvent& contact_point, void* user_context, uint32_t point_index);
    typedef void (*RayCastCallback)(const RayCastResult& result, const RayCastRequest& request, void* user_context);
    typedef void (*TriggerEnteredCallback)(const TriggerOverlap& overlap, void* user_context);
    typedef void (*TriggerExitedCallback)(const TriggerOverlap& overlap, void* user_context);

    // The argument of one world step; a new record is all zero.
    struct StepCallbacks
    {
        StepCallbacks();

        float                  m_TimeStep;
        bool                   m_FixedTimeStep;             // 3D only
        uint32_t               m_MaxFixedTimeSteps;         // 3D only
        uint32_t               m_VelocityIterations;        // 2D solver
        uint32_t               m_PositionIterations;        // 2D solver
        uint32_t               m_SubStepCount;              // carried, read by neither world
        CollisionCallback      m_CollisionCallback;
        void*                  m_CollisionUserData;
        ContactPointCallback   m_ContactPointCallback;
        void*                  m_ContactPointUserData;
        RayCastCallback        m_RayCastCallback;           // required whenever ray casts are queued
        void*                  m_RayCastUserData;
        TriggerEnteredCallback m_TriggerEnteredCallback;
        void*                  m_TriggerEnteredUserData;
        TriggerExitedCallback  m_TriggerExitedCallback;
        void*                  m_TriggerExitedUserData;
    };

    // One overlap found in a step, handed to the overlap cache. The objects
    // are the cache's keys.
    struct TriggerEnterEvent
    {
        TriggerEnteredCallback m_TriggerEnteredCallback;
        void*                  m_TriggerEnteredUserData;
        void*                  m_ObjectA;
        void*                  m_UserDataA;
        void*                  m_ObjectB;
        void*                  m_UserDataB;
        uint16_t               m_GroupA;
        uint16_t               m_GroupB;
    };

    struct TriggerExitEvent
    {
        TriggerExitedCallback m_TriggerExitedCallback;
        void*                 m_TriggerExitedUserData;
    };

    // A ray cast; a new record holds the defaults shown.
    struct RayCastRequest
    {
        RayCastRequest();

        qeVMath::Vector3 m_From;              // origin
        qeVMath::Vector3 m_To;                // origin
        void*           m_IgnoredUserData;   // all bits set: objects with this user data are not hit (matches none)
        void*           m_UserData;          // null: the requester's; a queued request's is a malloc block the world frees if unrun
        uint16_t        m_Mask;              // 0xffff: groups that can be hit
        uint16_t        m_ReturnAllResults:1;// off: every hit, not only the closest (immediate casts)
        uint32_t        m_UserId;            // 0
    };

    // A ray cast's answer; a new record is reset (no hit).
    struct RayCastResult
    {
        RayCastResult();

        float            m_Fraction;                   // 1.0: 0 at from, 1 at to
        qeVMath::Vector3 m_Position;                   // 0
        qeVMath::Vector3 m_Normal;                     // 0, unscaled
        void*            m_CollisionObjectUserData;    // null
        uint16_t         m_CollisionObjectGroup;       // 0
        uint16_t         m_Hit:1;                      // off
    };

    // Joint kinds; in 2D the distance, rope, revolute, prismatic, weld and wheel joints.
    enum JointType
    {
        JOINT_TYPE_SPRING = 0,
        JOINT_TYPE_FIXED  = 1,
        JOINT_TYPE_HINGE  = 2,
        JOINT_TYPE_SLIDER = 3,
        JOINT_TYPE_WELD   = 4,
        JOINT_TYPE_WHEEL  = 5,
        JOINT_TYPE_COUNT
    };

    // Joint parameters: one block per joint type, overlaid. Fields marked
    // "state" are filled when parameters are read and ignored when applied.
    struct ConnectJointParams
    {
        ConnectJointParams();

        bool m_CollideConnected;   // the two jointed objects still collide
        union
        {
            struct { float m_Length; float m_FrequencyHz; float m_DampingRatio; } m_SpringJointParams;
            struct { float m_MaxLength; } m_FixedJointParams;
            struct
            {
                float m_JointAngle;     // state
                float m_JointSpeed;     // state
                float m_ReferenceAngle;
                float m_LowerAngle;
                float m_UpperAngle;
                float m_MaxMotorTorque;
                float m_MotorSpeed;
                bool  m_EnableLimit;
                bool  m_EnableMotor;
            } m_HingeJointParams;
            struct
            {
                float m_JointTranslation;   // state
                float m_JointSpeed;         // state
                float m_LocalAxisA[3];
                float m_ReferenceAngle;
                bool  m_EnableLimit;
                float m_LowerTranslation;
                float m_UpperTranslation;
                bool  m_EnableMotor;
                float m_MaxMotorForce;
                float m_MotorSpeed;
            } m_SliderJointParams;
            struct { float m_ReferenceAngle; float m_FrequencyHz; float m_DampingRatio; } m_WeldJointParams;
            struct
            {
                float m_JointTranslation;   // state
                float m_JointSpeed;         // state
                float m_LocalAxisA[3];
                float m_MaxMotorTorque;
                float m_MotorSpeed;
                bool  m_EnableMotor;
                float m_FrequencyHz;
                float m_DampingRatio;
            } m_WheelJointParams;
        };
    };

    // Debug-draw hooks a context hands to its worlds' drawers; a new record
    // has no callbacks, so nothing is drawn until they are set.
    typedef void (*DrawLinesCallback)(const qeVMath::Vector3* points, uint32_t point_count, const qeVMath::Vector4& color, void* user_context);
    typedef void (*DrawTrianglesCallback)(const qeVMath::Vector3* points, uint32_t point_count, const qeVMath::Vector4& color, void* user_context);

    struct DebugCallbacks
    {
        DebugCallbacks();

        DrawLinesCallback     m_DrawLines;
        DrawTrianglesCallback m_DrawTriangles;
        void*                 m_UserData;
        float                 m_Alpha;       // 1
        float                 m_Scale;       // 1
        float                 m_InvScale;    // not set (0)
        float                 m_DetailLevel; // 1
    };

    HContext2D NewContext2D(const ContextParams& params);
    void       DeleteContext2D(HContext2D context);   // warns when worlds remain; null is accepted
    HContext3D NewContext3D(const ContextParams& params);
    void       DeleteContext3D(HContext3D context);   // warns when worlds remain; null is accepted

    // Readers
    const ContextParams* GetParams2D(HContext2D context);
    const ContextParams* GetParams3D(HContext3D context);
    uint32_t             GetWorldCount2D(HContext2D context);   // worlds alive
    uint32_t             GetWorldCount3D(HContext3D context);

    // The collision hulls of a tile source's tiles: points in cell units
    // ((0, 0) the cell centre, +-0.5 its sides; a grid multiplies x by its
    // cell width and y by its cell height) and, per hull, the run of points
    // it uses, counter-clockwise.
    static const uint32_t MAX_HULL_VERTICES = 16;

    struct Hull2D
    {
        uint16_t m_Index;   // first point
        uint16_t m_Count;   // number of points, at most MAX_HULL_VERTICES
    };

    struct HullSet2D
    {
        float*   m_Points;      // x, y pairs
        uint32_t m_PointCount;
        Hull2D*  m_Hulls;
        uint32_t m_HullCount;
    };

    // Copies the points (point_count x, y pairs) and hulls into a new hull
    // set; null when memory runs out. The context is not used (either
    // back end's may be given, or null).
    HullSet2D* NewHullSet2D(HContext2D context, const float* points, uint32_t point_count, const Hull2D* hulls, uint32_t hull_count);
    void       FreeHullSet2D(HullSet2D* hull_set);   // null is accepted
}

namespace qeGameSystem
{
    enum PhysicsType
    {
        PHYSICS_TYPE_2D = 1,
        PHYSICS_TYPE_3D = 2,
    };

    // The collision object component's settings and the physics context it
    // makes its worlds in.
    struct PhysicsContext
    {
        int32_t  m_MaxCollisionCount;        // "physics.max_collisions" (64)
        int32_t  m_MaxCollisionObjectCount;  // "physics.max_collision_object_count" (128)
        int32_t  m_MaxContactPointCount;     // "physics.max_contacts" (128)
        bool     m_Debug;                    // "physics.debug" (0)
        bool     m_UseFixedTimestep;         // "physics.use_fixed_timestep" (1)
        int32_t  m_MaxFixedTimesteps;        // "physics.max_fixed_timesteps" (2)
        int32_t  m_VelocityIterations;       // "box2d.velocity_iterations" (10)
        int32_t  m_PositionIterations;       // "box2d.position_iterations" (10)
        int32_t  m_SubSteps;                 // "box2d.sub_step_count" (4)
        int32_t  m_PhysicsType;              // a PhysicsType
        union
        {
            qePhysics::HContext2D m_Context2D;
            qePhysics::HContext3D m_Context3D;
        };
    };
}
