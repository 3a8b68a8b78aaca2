#pragma once
// Records of the 2D world shared by its source files.
#include <qesdk/physics/debug_draw_2d.h>
#include <qesdk/physics/grid_2d.h>
#include <qesdk/physics/physics_2d.h>

#include "overlap_cache.h"

#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>

#include <box2d/box2d.h>

namespace qePhysics
{
    struct World2D;

    struct Context2D
    {
        ContextParams      m_Params;
        World2D**          m_Worlds;               // m_Params.m_WorldCount slots
        uint32_t           m_WorldCount;           // worlds alive
        DebugCallbacks     m_DebugCallbacks;
        b2Vec2             m_Gravity;              // physics units
        qeMessage::HSocket m_Socket;               // 0 when "@physics" belongs to someone else
        float              m_Scale;
        float              m_InvScale;
        float              m_ContactImpulseLimit;  // physics units
        float              m_TriggerEnterLimit;    // physics units
        float              m_RestitutionThreshold; // physics units, never 0
        Context2D*         m_NextContext;          // list of live contexts (IsLiveWorld2D)
    };

    class ContactListener2D : public b2ContactListener
    {
    public:
        void PreSolve(b2Contact* contact, const b2Manifold* old_manifold) override;
        void PostSolve(b2Contact* contact, const b2ContactImpulse* impulse) override;

        World2D* m_World;
        // Penetration depths of the step's contacts as they were found, before
        // the solver moved the bodies apart; kept only for contact points.
        struct Depths { float m_Depth[b2_maxManifoldPoints]; };
        qeHashTable<uint64_t, Depths> m_Depths;
    };

    struct CollisionObject2D;

    // One touching contact as the step reports it, every value read before
    // any callback runs (physics units).
    struct ContactReport2D
    {
        void*    m_UserDataA;
        void*    m_UserDataB;
        b2Vec2   m_Normal;             // from A to B
        b2Vec2   m_RelativeVelocity;   // B's linear velocity minus A's
        b2Vec2   m_Points[b2_maxManifoldPoints];
        float    m_Depths[b2_maxManifoldPoints];     // positive while overlapping
        float    m_Impulses[b2_maxManifoldPoints];   // normal impulses
        float    m_MassA;
        float    m_MassB;
        int32    m_PointCount;
        uint16_t m_GroupA;
        uint16_t m_GroupB;
    };

    // Frees the engine's record of joints Box2D destroys with their bodies.
    class DestructionListener2D : public b2DestructionListener
    {
    public:
        void SayGoodbye(b2Joint* joint) override;
        void SayGoodbye(b2Fixture* fixture) override { (void)fixture; }
    };

    // A pair the kinematic pass may report, kept on the list of the child
    // that reports it: the other side is a proxy whose fat box overlapped the
    // child's when it was found, and the pair passed every rule that holds
    // until a fixture or body is made, destroyed, filtered again, re-typed or
    // enabled: same body, body types, sensors, shape types, contact filter.
    struct KinematicCandidate2D
    {
        b2AABB     m_FatBox;      // the other side's fat box when found; it stays while a static one
        b2Fixture* m_Fixture;     // the other side
        int32      m_Child;
        int32      m_Proxy;
        bool       m_Kinematic;   // its fat box is read from the tree at each step
        bool       m_OwnFirst;    // the reporting child is fixture A
    };

    // A non-sensor child of an enabled kinematic body, in the pass's order
    // (bodies as the world lists them, fixtures, children).
    struct KinematicChild2D
    {
        b2Fixture* m_Fixture;
        int32      m_Child;
        int32      m_Proxy;       // -1: the broad phase does not hold it; it never pairs
        b2AABB     m_FatBox;      // its proxy's box in the tree when its candidates were found
        uint32_t   m_First;       // its candidates, by proxy id
        uint32_t   m_Count;
        bool       m_Moved;       // its candidates are found again in this pass
    };

    // A candidate found by the other child of a pair of kinematic children,
    // for the list of the child with the lower proxy, which reports it.
    struct KinematicInsert2D
    {
        uint32_t             m_Child;
        KinematicCandidate2D m_Candidate;
    };

    // What the kinematic pass keeps from step to step. The candidates stay
    // valid while no fixture of a static or kinematic body is made,
    // destroyed, filtered again, turned into or out of a sensor, no such body
    // changes type or is enabled or disabled and no static body moves
    // (NoteBodyChange2D clears m_Valid); a child's candidates are found again
    // when its proxy's fat box changed.
    struct KinematicPairs2D
    {
        qeArray<KinematicChild2D>     m_Children;
        qeArray<KinematicCandidate2D> m_Candidates;
        qeArray<KinematicCandidate2D> m_Found;          // the moved children's, during a pass
        qeArray<KinematicCandidate2D> m_Merged;         // the next m_Candidates, during a pass
        qeArray<KinematicInsert2D>    m_Inserts;
        qeArray<uint32_t>             m_ChildOfProxy;   // index in m_Children by proxy id; ~0u for other proxies
        const b2ContactFilter*        m_Filter = 0;     // the world's filter when the candidates were found
        bool                          m_Valid = false;
    };

    struct World2D
    {
        World2D(const b2Vec2& gravity, const DebugCallbacks* callbacks) : m_World(gravity), m_DebugDraw(callbacks) {}

        OverlapCache              m_TriggerOverlaps;
        Context2D*                m_Context;
        b2World                   m_World;
        ContactListener2D         m_Listener;
        DebugDraw2D               m_DebugDraw;          // its flags say what the debug pass draws
        DestructionListener2D     m_DestructionListener;
        const StepCallbacks*      m_Step;               // during the Box2D step only
        GetWorldTransformCallback m_GetWorldTransform;
        SetWorldTransformCallback m_SetWorldTransform;
        CollisionObject2D*        m_Objects;            // newest first
        uint32_t                  m_FollowerCount;      // kinematic objects and triggers
        qeArray<ContactReport2D>  m_KinematicContacts;  // the kinematic pass's pairs, storage kept between steps
        KinematicPairs2D          m_KinematicPairs;
        RayCastRequest*           m_RayCasts;           // the queue, owning the requests' user data
        uint32_t                  m_RayCastCount;
        uint32_t                  m_RayCastCapacity;    // the context's 2D ray-cast limit
        bool                      m_ForcesApplied;      // some object's m_Force is not zero
        bool                      m_AllowDynamicTransforms;
    };

    // A template shape, or an object's copy of one. Copies own the Box2D
    // fixtures made from them (a grid's are owned by its Grid2D).
    struct CollisionShape2D
    {
        ShapeType2D m_Type;
        float       m_CreationScale;    // object scale of a copy (polygons and grids)
        float       m_AppliedScale;     // last dynamic scale; NaN until the first
        // circle, physics units
        b2Vec2      m_Centre;
        float       m_Radius;
        b2Vec2      m_UnscaledCentre;
        float       m_UnscaledRadius;
        // polygon: current and kept vertices, counter-clockwise
        b2Vec2      m_Vertices[MAX_HULL_VERTICES];
        b2Vec2      m_Kept[MAX_HULL_VERTICES];
        uint32_t    m_VertexCount;
        float       m_Skin;
        b2Vec2      m_PieceKept[GRID_MAX_CELL_FIXTURES][GRID_PIECE_VERTICES];   // copies: each piece's kept vertices
        // grid
        GridShapeLayout2D m_Grid;
        HGrid2D     m_GridCells;        // copies only
        // the fixtures of a circle or polygon copy, piece p at index p; null
        // for one destroyed outside the engine (DestroyFixture2D), which the
        // count still includes
        b2Fixture*  m_Fixtures[GRID_MAX_CELL_FIXTURES];
        uint32_t    m_FixtureCount;
    };

    struct CollisionObject2D
    {
        b2Body*             m_Body;
        World2D*            m_World;
        void*               m_UserData;
        CollisionShape2D**  m_Shapes;       // copies, in shape order
        uint32_t            m_ShapeCount;
        uint32_t            m_Type;         // CollisionObjectType
        float               m_Density;      // last density given by UpdateMass2D
        b2Vec2              m_Force;        // applied since the last step (Box2D keeps its sum private)
        CollisionObject2D*  m_Prev;
        CollisionObject2D*  m_Next;
    };

    inline CollisionObject2D* ObjectOfBody(const b2Body* body)
    {
        return (CollisionObject2D*)const_cast<b2Body*>(body)->GetUserData().pointer;
    }

    inline float MassOf(const CollisionObject2D* object)
    {
        return object && object->m_Type != COLLISION_OBJECT_TYPE_TRIGGER ? object->m_Body->GetMass() : 0.0f;
    }

    // Reading a touching contact: user data, groups, masses and velocities of
    // the two fixtures' objects, the first point_count points of the world
    // manifold (none without one) with their depths, impulses 0.
    void          FillContactReport2D(ContactReport2D* report, const b2Fixture* a, const b2Fixture* b,
                                      const b2WorldManifold* manifold, int32 point_count);
    // The collision callback, then one contact-point callback per point.
    void          ReportContact2D(const Context2D* context, const StepCallbacks& step, const ContactReport2D& report);
    // Contacts of kinematic bodies with static and kinematic ones, which
    // Box2D never makes, reported as touching contacts without impulses.
    void          ReportKinematicContacts2D(World2D* world, const StepCallbacks& step);
    // Appends the report of a pair the kinematic pass found, fixture A and B
    // in Box2D's registry order, when the two touch (child_a: A's child).
    void          AddTouchingPair2D(qeArray<ContactReport2D>* reports, const b2Fixture* a, int32 child_a, const b2Fixture* b);
    float         AngleOf(const qeVMath::Quat& rotation);   // about z
    qeVMath::Quat QuatOfAngle(float angle);
    void          RescaleObject(CollisionObject2D* object, float scale);   // dynamic scaling
    void          DrawWorldDebug2D(World2D* world);   // the step's debug pass, as the drawer's flags select
    void          JointDestroyed2D(b2Joint* joint);   // frees the joint's record
    void          AnswerRayCasts2D(World2D* world, const StepCallbacks& step);
    void          FreeRayCasts2D(World2D* world);   // frees the queued requests' user data and the queue
}
