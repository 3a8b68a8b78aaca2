#pragma once
// The physics contexts: one 2D or one 3D context per engine ("physics.type"),
// created from the project's physics settings, and the settings record of
// the collision object component that the engine fills. Worlds are made per
// collection by the collision object component; deleting a context warns
// about worlds still alive. Main thread only.
#include <stdint.h>

namespace qePhysics
{
    struct Context2D;
    typedef Context2D* HContext2D;
    struct Context3D;
    typedef Context3D* HContext3D;

    // Context parameters; the constructor fills the physics system's defaults.
    struct ContextParams
    {
        ContextParams();

        float    m_Gravity[3];                // (0, -10, 0)
        uint32_t m_WorldCount;                // 4
        float    m_Scale;                     // 1.0 (0.01 to 1)
        uint32_t m_RayCastLimit2D;            // 64
        uint32_t m_RayCastLimit3D;            // 128
        uint32_t m_TriggerOverlapCapacity;    // 16
        float    m_VelocityThreshold;         // 1.0
        float    m_ContactImpulseLimit;       // 0
        bool     m_AllowDynamicTransforms;    // true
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

    // The collision hulls of a tile source's tiles: points in tile units
    // (-0.5 to 0.5 across a tile) and, per hull, the run of points it uses.
    struct Hull2D
    {
        uint16_t m_Index;   // first point
        uint16_t m_Count;   // number of points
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
