// Kinematic objects report their contacts with static and kinematic objects
// (walls, tile cells, other platforms) like any touching contact, without
// being pushed.
#include <gtest/gtest.h>

#include <qesdk/physics/grid_2d.h>
#include <qesdk/physics/physics_2d.h>

#include "physics_2d_scene.h"

#include <algorithm>
#include <math.h>
#include <string>
#include <vector>

using namespace qePhysics;
using namespace qePhysicsTest;

namespace
{
    struct Collision
    {
        void*    m_UserDataA;
        void*    m_UserDataB;
        uint16_t m_GroupA;
        uint16_t m_GroupB;
    };

    // Every callback in the order it came, collisions and points apart.
    struct Log
    {
        std::vector<Collision>         m_Collisions;
        std::vector<ContactPointEvent> m_Points;
        std::string                    m_Order;   // "c" per collision, "p" per point
    };

    bool LogCollision(void* a, uint16_t group_a, void* b, uint16_t group_b, void* context)
    {
        Log* log = (Log*)context;
        log->m_Collisions.push_back({a, b, group_a, group_b});
        log->m_Order += "c";
        return true;
    }

    bool LogPoint(const ContactPointEvent& event, void* context, uint32_t)
    {
        Log* log = (Log*)context;
        log->m_Points.push_back(event);
        log->m_Order += "p";
        return true;
    }

    // A scene at scale 0.5 whose step logs every report.
    struct KinematicScene : Scene
    {
        explicit KinematicScene(const ContextParams& params = NoGravity(0.5f)) : Scene(params)
        {
            m_Step.m_CollisionCallback = LogCollision;
            m_Step.m_CollisionUserData = &m_Log;
            m_Step.m_ContactPointCallback = LogPoint;
            m_Step.m_ContactPointUserData = &m_Log;
        }

        HCollisionObject2D AddFiltered(Owner* owner, uint32_t type, HCollisionShape2D shape, uint16_t group, uint16_t mask)
        {
            CollisionObjectParams params;
            params.m_UserData = owner;
            params.m_Type = type;
            params.m_Mass = 0.0f;
            params.m_Group = group;
            params.m_Mask = mask;
            HCollisionObject2D object = NewCollisionObject2D(m_World, params, &shape, 1);
            EXPECT_NE(nullptr, object);
            return object;
        }

        // A static tile layer of one 2 x 2 cell holding the unit square.
        HCollisionObject2D AddCell(Owner* owner, uint16_t group, uint16_t mask)
        {
            HCollisionShape2D grid = Keep(NewGridShape2D(m_Context, SquareHulls(), qeVMath::Vector3(), 2, 2, 1, 1));
            HCollisionObject2D object = AddFiltered(owner, COLLISION_OBJECT_TYPE_STATIC, grid, group, mask);
            EXPECT_TRUE(SetGridShapeHull(object, 0, 0, 0, 0, 0));
            return object;
        }

        Log m_Log;
    };

    enum Partner
    {
        PARTNER_STATIC_BOX,
        PARTNER_TILE_CELL,
        PARTNER_KINEMATIC_BOX,
    };

    const char* const PARTNER_NAMES[] = {"static box", "tile cell", "kinematic box"};

    // A 2 x 2 kinematic box at the origin and a 2 x 2 partner at (1.5, 0):
    // 0.5 of overlap, group 1 and 2, each masking the other in.
    struct Overlap
    {
        explicit Overlap(Partner partner, uint16_t kinematic_mask = 2, uint16_t partner_mask = 1)
        {
            other.MoveTo(1.5f, 0.0f);
            HCollisionShape2D box = scene.Box(1.0f, 1.0f);
            kinematic_object = scene.AddFiltered(&kinematic, COLLISION_OBJECT_TYPE_KINEMATIC, box, 1, kinematic_mask);
            if (partner == PARTNER_TILE_CELL)
                other_object = scene.AddCell(&other, 2, partner_mask);
            else
                other_object = scene.AddFiltered(&other, partner == PARTNER_STATIC_BOX ? COLLISION_OBJECT_TYPE_STATIC
                                                                                       : COLLISION_OBJECT_TYPE_KINEMATIC,
                                                 box, 2, partner_mask);
        }

        KinematicScene     scene;
        Owner              kinematic;
        Owner              other;
        HCollisionObject2D kinematic_object = 0;
        HCollisionObject2D other_object = 0;
    };
}

// The hand-computed case: the boxes' cores overlap by 0.25 physics units on
// x, and their two skins of 0.01 add to that, so each of the two points of
// the face contact lies 0.27 / 0.5 = 0.54 deep, at x 0.75 (halfway through
// the overlap) and y -1 and 1, with the normal on x from A to B.
TEST(Physics2DKinematic, OverlapsReportEveryStepWithDepthAndNormal)
{
    for (Partner partner : {PARTNER_STATIC_BOX, PARTNER_TILE_CELL, PARTNER_KINEMATIC_BOX})
    {
        SCOPED_TRACE(PARTNER_NAMES[partner]);
        Overlap overlap(partner);
        KinematicScene& scene = overlap.scene;
        // Asleep or awake, a kinematic body keeps its contacts.
        GetBody2D(overlap.kinematic_object)->SetAwake(false);
        scene.Step(3);
        ASSERT_EQ(3u, scene.m_Log.m_Collisions.size());
        ASSERT_EQ(6u, scene.m_Log.m_Points.size());
        EXPECT_EQ("cppcppcpp", scene.m_Log.m_Order);
        for (const Collision& collision : scene.m_Log.m_Collisions)
        {
            bool kinematic_first = collision.m_UserDataA == &overlap.kinematic;
            EXPECT_EQ(kinematic_first ? &overlap.other : &overlap.kinematic, collision.m_UserDataB);
            EXPECT_EQ(kinematic_first ? 1u : 2u, collision.m_GroupA);
            EXPECT_EQ(kinematic_first ? 2u : 1u, collision.m_GroupB);
        }
        std::vector<float> ys;
        for (const ContactPointEvent& point : scene.m_Log.m_Points)
        {
            // From A to B: towards the partner when the kinematic box is A.
            float towards_b = point.m_UserDataA == &overlap.kinematic ? 1.0f : -1.0f;
            EXPECT_NEAR(towards_b, point.m_Normal.x, 1e-5f);
            EXPECT_NEAR(0.0f, point.m_Normal.y, 1e-5f);
            EXPECT_NEAR(0.54f, point.m_Distance, 1e-4f);
            EXPECT_NEAR(0.75f, point.m_PositionA.x, 1e-4f);
            EXPECT_EQ(point.m_PositionA.x, point.m_PositionB.x);
            EXPECT_NEAR(1.0f, fabsf(point.m_PositionA.y), 1e-4f);
            ys.push_back(point.m_PositionA.y);
            EXPECT_EQ(0.0f, point.m_AppliedImpulse);
            EXPECT_EQ(0.0f, point.m_MassA);
            EXPECT_EQ(0.0f, point.m_MassB);
            EXPECT_EQ(0.0f, point.m_RelativeVelocity.x);
            EXPECT_EQ(0.0f, point.m_RelativeVelocity.y);
        }
        EXPECT_NE(ys[0], ys[1]);
        // Nothing was pushed.
        EXPECT_EQ(0.0f, GetWorldPosition2D(scene.m_Context, overlap.kinematic_object).x);
        EXPECT_FLOAT_EQ(1.5f, GetWorldPosition2D(scene.m_Context, overlap.other_object).x);

        // Apart: nothing more.
        overlap.kinematic.MoveTo(-5.0f, 0.0f);
        scene.Step(2);
        EXPECT_EQ(3u, scene.m_Log.m_Collisions.size());
        EXPECT_EQ(6u, scene.m_Log.m_Points.size());
        // Back again, moving: the relative velocity is the partner's minus
        // the kinematic body's (or the opposite), in world units.
        overlap.kinematic.MoveTo(0.0f, 0.0f);
        SetLinearVelocity2D(scene.m_Context, overlap.kinematic_object, qeVMath::Vector3(0.0f, 0.01f, 0.0f));
        scene.Step();
        ASSERT_EQ(8u, scene.m_Log.m_Points.size());
        const ContactPointEvent& moving = scene.m_Log.m_Points.back();
        EXPECT_NEAR(moving.m_UserDataA == &overlap.kinematic ? -0.01f : 0.01f, moving.m_RelativeVelocity.y, 1e-6f);
    }
}

// The pair passes the filters every pair passes: groups and masks both
// ways, and a joint that does not collide its objects.
TEST(Physics2DKinematic, FiltersAndJointsDecideAsForEveryPair)
{
    struct Case
    {
        const char* m_Name;
        uint16_t    m_KinematicMask;
        uint16_t    m_PartnerMask;
        int         m_Joint;   // 0 none, 1 not colliding its objects, 2 colliding them
        uint32_t    m_Collisions;
    } cases[] = {
        {"masks let in", 2, 1, 0, 1},
        {"kinematic masks out", 4, 1, 0, 0},
        {"partner masks out", 2, 4, 0, 0},
        {"joint keeps apart", 2, 1, 1, 0},
        {"joint lets collide", 2, 1, 2, 1},
    };
    for (const Case& c : cases)
    {
        for (Partner partner : {PARTNER_STATIC_BOX, PARTNER_TILE_CELL, PARTNER_KINEMATIC_BOX})
        {
            SCOPED_TRACE(std::string(c.m_Name) + ", " + PARTNER_NAMES[partner]);
            Overlap overlap(partner, c.m_KinematicMask, c.m_PartnerMask);
            if (c.m_Joint)
            {
                ConnectJointParams params;
                params.m_CollideConnected = c.m_Joint == 2;
                params.m_FixedJointParams.m_MaxLength = 2.0f;
                ASSERT_NE(nullptr, CreateJoint2D(overlap.scene.m_World, overlap.kinematic_object, qeVMath::Vector3(),
                                                 overlap.other_object, qeVMath::Vector3(), JOINT_TYPE_FIXED, params));
            }
            overlap.scene.Step();
            EXPECT_EQ(c.m_Collisions, overlap.scene.m_Log.m_Collisions.size());
            EXPECT_EQ(2 * c.m_Collisions, overlap.scene.m_Log.m_Points.size());
        }
    }
}

// Nothing is solved, so the largest impulse of these contacts is 0: a limit
// above that drops them, as it drops a solved contact's.
TEST(Physics2DKinematic, AnImpulseLimitAboveZeroDropsThePairs)
{
    ContextParams params = NoGravity(0.5f);
    params.m_ContactImpulseLimit = 0.001f;
    KinematicScene scene(params);
    Owner kinematic, wall;
    wall.MoveTo(1.5f, 0.0f);
    scene.Add(&kinematic, COLLISION_OBJECT_TYPE_KINEMATIC, scene.Box(1.0f, 1.0f));
    scene.Add(&wall, COLLISION_OBJECT_TYPE_STATIC, scene.Box(1.0f, 1.0f));
    scene.Step(2);
    EXPECT_TRUE(scene.m_Log.m_Order.empty());
}

// A 2 x 2 kinematic box touching three 1 x 1 walls and a 1 x 1 kinematic
// platform that touch nothing else: each pair once per step, in the same
// order every step, also while the kinematic boxes move.
TEST(Physics2DKinematic, EachPairOncePerStepInAFixedOrder)
{
    KinematicScene scene;
    Owner kinematic, platform, walls[3];
    HCollisionShape2D small = scene.Box(0.5f, 0.5f);
    walls[0].MoveTo(1.4f, 0.0f);
    walls[1].MoveTo(-1.4f, 0.0f);
    walls[2].MoveTo(0.0f, -1.4f);
    platform.MoveTo(0.0f, 1.4f);
    scene.Add(&walls[0], COLLISION_OBJECT_TYPE_STATIC, small);
    scene.Add(&kinematic, COLLISION_OBJECT_TYPE_KINEMATIC, scene.Box(1.0f, 1.0f));
    scene.Add(&walls[1], COLLISION_OBJECT_TYPE_STATIC, small);
    scene.Add(&platform, COLLISION_OBJECT_TYPE_KINEMATIC, small);
    scene.Add(&walls[2], COLLISION_OBJECT_TYPE_STATIC, small);
    auto others_of_step = [&]() {
        scene.m_Log.m_Collisions.clear();
        scene.Step();
        std::vector<void*> others;
        for (const Collision& collision : scene.m_Log.m_Collisions)
            others.push_back(collision.m_UserDataA == &kinematic ? collision.m_UserDataB : collision.m_UserDataA);
        return others;
    };
    std::vector<void*> first = others_of_step();
    ASSERT_EQ(4u, first.size());
    for (void* other : {(void*)&walls[0], (void*)&walls[1], (void*)&walls[2], (void*)&platform})
        EXPECT_EQ(1, std::count(first.begin(), first.end(), other));
    for (int step = 1; step <= 3; ++step)
    {
        kinematic.MoveTo(0.01f * step, 0.0f);
        platform.MoveTo(0.01f * step, 1.4f);
        EXPECT_EQ(first, others_of_step()) << step;
    }
}

// A kinematic body next to a dynamic one keeps Box2D's own contact (solved,
// the dynamic one pushed), reported once, and a disabled kinematic object
// reports nothing.
TEST(Physics2DKinematic, DynamicPartnersAndDisabledObjectsKeepTheirWays)
{
    KinematicScene scene;
    Owner kinematic, ball, wall;
    ball.MoveTo(0.0f, 1.4f);
    wall.MoveTo(1.5f, 0.0f);
    HCollisionObject2D object = scene.Add(&kinematic, COLLISION_OBJECT_TYPE_KINEMATIC, scene.Box(1.0f, 1.0f));
    HCollisionObject2D dynamic = scene.Add(&ball, COLLISION_OBJECT_TYPE_DYNAMIC, scene.Circle(0.5f));
    scene.Add(&wall, COLLISION_OBJECT_TYPE_STATIC, scene.Box(1.0f, 1.0f));
    scene.Step();
    ASSERT_EQ(2u, scene.m_Log.m_Collisions.size());
    uint32_t with_ball = 0;
    for (const Collision& collision : scene.m_Log.m_Collisions)
        with_ball += collision.m_UserDataA == &ball || collision.m_UserDataB == &ball;
    EXPECT_EQ(1u, with_ball);
    EXPECT_GT(GetWorldPosition2D(scene.m_Context, dynamic).y, 1.4f);

    SetEnabled2D(scene.m_World, object, false);
    scene.m_Log = Log();
    scene.Step();
    EXPECT_TRUE(scene.m_Log.m_Order.empty()) << scene.m_Log.m_Order;
}

// The shape pairs of Box2D's contact registry, with fixture A chosen as it
// chooses it: the polygon before a circle, an edge or chain child before a
// polygon; tile cells never meet edges or chains. Edges and chains are the
// fixtures scripts may add to a kinematic object's body.
TEST(Physics2DKinematic, ShapePairsFollowBox2DsRegistry)
{
    enum Own { OWN_CIRCLE, OWN_EDGE, OWN_CHAIN };
    struct Case
    {
        const char* m_Name;
        Own         m_Own;
        bool        m_Cell;           // the partner: a tile cell, else a static box
        uint32_t    m_Points;         // per step
        bool        m_KinematicIsA;
        float       m_Depth;          // of the first point; 0: not checked
    } cases[] = {
        {"circle and box", OWN_CIRCLE, false, 1, false, 0.11f},
        {"circle and cell", OWN_CIRCLE, true, 1, false, 0.11f},
        {"edge and box", OWN_EDGE, false, 2, true, 0.0f},
        {"chain and box", OWN_CHAIN, false, 2, true, 0.0f},
        {"edge and cell", OWN_EDGE, true, 0, false, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        KinematicScene scene(NoGravity(1.0f));
        Owner kinematic, partner;
        // The partner's left face lies at x 0.5.
        if (c.m_Cell)
        {
            partner.MoveTo(1.5f, 0.0f);
            scene.AddCell(&partner, 1, 1);
        }
        else
        {
            partner.MoveTo(1.0f, 0.0f);
            scene.Add(&partner, COLLISION_OBJECT_TYPE_STATIC, scene.Box(0.5f, 0.5f));
        }
        // A circle of radius 0.6, or a tiny one beside an edge or a square
        // chain loop whose right side lies at x 0.6.
        HCollisionObject2D object =
            scene.Add(&kinematic, COLLISION_OBJECT_TYPE_KINEMATIC, scene.Circle(c.m_Own == OWN_CIRCLE ? 0.6f : 0.05f));
        b2EdgeShape edge;
        b2ChainShape chain;
        b2FixtureDef def;
        if (c.m_Own == OWN_EDGE)
        {
            edge.SetTwoSided(b2Vec2(0.6f, -0.3f), b2Vec2(0.6f, 0.3f));
            def.shape = &edge;
        }
        else if (c.m_Own == OWN_CHAIN)
        {
            const b2Vec2 square[] = {b2Vec2(-0.6f, -0.6f), b2Vec2(0.6f, -0.6f), b2Vec2(0.6f, 0.6f), b2Vec2(-0.6f, 0.6f)};
            chain.CreateLoop(square, 4);
            def.shape = &chain;
        }
        if (def.shape)
            GetBody2D(object)->CreateFixture(&def);
        scene.Step(2);
        ASSERT_EQ(c.m_Points ? 2u : 0u, scene.m_Log.m_Collisions.size());
        ASSERT_EQ(2 * c.m_Points, scene.m_Log.m_Points.size());
        if (c.m_Points == 0)
            continue;
        const ContactPointEvent& point = scene.m_Log.m_Points[0];
        EXPECT_EQ(c.m_KinematicIsA ? &kinematic : &partner, point.m_UserDataA);
        EXPECT_NEAR(c.m_KinematicIsA ? 1.0f : -1.0f, point.m_Normal.x, 1e-5f);
        if (c.m_Depth > 0.0f)
        {
            EXPECT_NEAR(c.m_Depth, point.m_Distance, 1e-4f);
        }
        EXPECT_GT(point.m_Distance, 0.0f);
    }
}
