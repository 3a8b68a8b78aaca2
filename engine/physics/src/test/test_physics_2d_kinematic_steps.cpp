// The kinematic pass keeps each kinematic child's candidates from step to
// step. Its reports must stay those of the straightforward pass, which asks
// the tree for every child every step and applies every rule to every hit:
// the same pairs in the same order with the same points, step by step, while
// kinematic objects move among tile cells, static, kinematic and dynamic
// objects, and fixtures and objects are made, destroyed, filtered again,
// re-typed, disabled, moved, turned into sensors and deleted in callbacks.
#include <gtest/gtest.h>

#include <qesdk/physics/grid_2d.h>
#include <qesdk/physics/physics_2d.h>

#include "physics/physics_2d_private.h"
#include "physics_2d_scene.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <math.h>
#include <stdio.h>
#include <string>
#include <vector>

using namespace qePhysics;
using namespace qePhysicsTest;

namespace
{
    int RankOf(b2Shape::Type type)
    {
        return type == b2Shape::e_circle ? 0 : type == b2Shape::e_polygon ? 1 : 2;
    }

    struct HitList
    {
        std::vector<int32> m_Ids;

        bool QueryCallback(int32 id)
        {
            m_Ids.push_back(id);
            return true;
        }
    };

    // The pass as first written: one query per child with the child's own
    // box every step, the hits by proxy id, every rule on every hit.
    void StraightforwardPass(World2D* world, qeArray<ContactReport2D>* reports)
    {
        reports->SetSize(0);
        const b2ContactManager& manager = world->m_World.GetContactManager();
        const b2BroadPhase& broad_phase = manager.m_broadPhase;
        for (b2Body* body = world->m_World.GetBodyList(); body; body = body->GetNext())
        {
            if (body->GetType() != b2_kinematicBody || !body->IsEnabled())
                continue;
            for (b2Fixture* fixture = body->GetFixtureList(); fixture; fixture = fixture->GetNext())
            {
                for (int32 child = 0; !fixture->IsSensor() && child < fixture->GetShape()->GetChildCount(); ++child)
                {
                    HitList hits;
                    broad_phase.Query(&hits, fixture->GetAABB(child));
                    std::sort(hits.m_Ids.begin(), hits.m_Ids.end());
                    int32 own = -1;
                    for (int32 id : hits.m_Ids)
                    {
                        const b2FixtureProxy* proxy = (const b2FixtureProxy*)broad_phase.GetUserData(id);
                        if (own < 0 && proxy->fixture == fixture && proxy->childIndex == child)
                            own = id;
                    }
                    for (int32 id : hits.m_Ids)
                    {
                        const b2FixtureProxy* proxy = (const b2FixtureProxy*)broad_phase.GetUserData(id);
                        b2Fixture* other = proxy->fixture;
                        const b2Body* other_body = other->GetBody();
                        if (own < 0 || other_body == body || other_body->GetType() == b2_dynamicBody || other->IsSensor() ||
                            (other_body->GetType() == b2_kinematicBody && !(own < id)))
                            continue;
                        int own_rank = RankOf(fixture->GetType());
                        int other_rank = RankOf(other->GetType());
                        bool joined = false;
                        for (const b2JointEdge* edge = body->GetJointList(); edge; edge = edge->next)
                            joined = joined || (edge->other == other_body && !edge->joint->GetCollideConnected());
                        if ((own_rank == 2 && other_rank == 2) || joined ||
                            (manager.m_contactFilter && !manager.m_contactFilter->ShouldCollide(fixture, other)))
                            continue;
                        bool own_first = own_rank != other_rank ? own_rank > other_rank : own < id;
                        if (own_first)
                            AddTouchingPair2D(reports, fixture, child, other);
                        else
                            AddTouchingPair2D(reports, other, proxy->childIndex, fixture);
                    }
                }
            }
        }
    }

    // Kinematic boxes circling over a chessboard tile layer of 12 x 10 unit
    // cells around the origin, dynamic balls falling onto it, and in a row
    // above it, one small scene per kind of change, each a kinematic box
    // resting on what the change affects.
    struct StepScene : Scene
    {
        static const uint32_t MOVERS = 10;

        StepScene() : Scene(Gravity())
        {
            m_Step.m_CollisionCallback = OnCollision;
            m_Step.m_CollisionUserData = this;
            m_Hulls = SquareHulls();
            m_Box = Box(0.5f, 0.5f);
        }

        static ContextParams Gravity()
        {
            ContextParams params;
            params.m_Scale = 0.5f;
            params.m_TriggerOverlapCapacity = 16;
            return params;
        }

        Owner* NewOwner(const std::string& name, float x, float y)
        {
            m_Owners.emplace_back();
            m_Owners.back().MoveTo(x, y);
            m_Names[&m_Owners.back()] = name;
            return &m_Owners.back();
        }

        HCollisionObject2D Object(const std::string& name, float x, float y, uint32_t type, HCollisionShape2D shape,
                                  uint16_t group = 1, uint16_t mask = 0xFFFF)
        {
            CollisionObjectParams params;
            params.m_UserData = NewOwner(name, x, y);
            params.m_Type = type;
            params.m_Mass = type == COLLISION_OBJECT_TYPE_DYNAMIC ? 1.0f : 0.0f;
            params.m_Group = group;
            params.m_Mask = mask;
            HCollisionObject2D object = NewCollisionObject2D(m_World, params, &shape, 1);
            EXPECT_NE(nullptr, object) << name;
            return object;
        }

        // A static tile layer of rows x columns unit cells, every cell whose
        // row and column add to an even number filled.
        HCollisionObject2D Layer(const std::string& name, float x, float y, uint32_t rows, uint32_t columns)
        {
            HCollisionShape2D shape = Keep(NewGridShape2D(m_Context, m_Hulls, qeVMath::Vector3(), 1, 1, rows, columns));
            HCollisionObject2D layer = Object(name, x, y, COLLISION_OBJECT_TYPE_STATIC, shape);
            for (uint32_t row = 0; row < rows; ++row)
            {
                for (uint32_t column = 0; column < columns; ++column)
                {
                    if ((row + column) % 2 == 0)
                    {
                        EXPECT_TRUE(SetGridShapeHull(layer, 0, row, column, 0, 0));
                    }
                }
            }
            return layer;
        }

        // Mover i circles (radius 1.5) about one of five centres, two movers
        // to a centre, each at its own speed and phase.
        void PlaceMovers(uint32_t step)
        {
            for (uint32_t i = 0; i < MOVERS; ++i)
            {
                float cx = -4.0f + 2.0f * (float)(i % 5);
                float cy = (i % 2) ? -1.5f : 1.5f;
                float speed = 1.0f + 0.3f * (float)(i % 4);
                float angle = 1.7f * (float)i + speed * m_Step.m_TimeStep * (float)step;
                m_Movers[i]->MoveTo(cx + 1.5f * cosf(angle), cy + 1.5f * sinf(angle));
            }
        }

        std::string Describe(const ContactReport2D& report)
        {
            char text[512];
            int n = snprintf(text, sizeof(text), "%s/%u %s/%u n(%a %a) v(%a %a) m(%a %a)", m_Names[report.m_UserDataA].c_str(),
                             report.m_GroupA, m_Names[report.m_UserDataB].c_str(), report.m_GroupB, report.m_Normal.x,
                             report.m_Normal.y, report.m_RelativeVelocity.x, report.m_RelativeVelocity.y, report.m_MassA,
                             report.m_MassB);
            for (int32 i = 0; i < report.m_PointCount && n > 0 && n < (int)sizeof(text); ++i)
                n += snprintf(text + n, sizeof(text) - n, " p(%a %a) d%a i%a", report.m_Points[i].x, report.m_Points[i].y,
                              report.m_Depths[i], report.m_Impulses[i]);
            return text;
        }

        std::vector<std::string> Describe(const qeArray<ContactReport2D>& reports)
        {
            std::vector<std::string> lines;
            for (const ContactReport2D& report : reports)
                lines.push_back(Describe(report));
            return lines;
        }

        // The straightforward pass over the world as the step's pass saw it:
        // before any callback of the step can change it.
        void TakeExpected()
        {
            if (m_ExpectedTaken)
                return;
            m_ExpectedTaken = true;
            qeArray<ContactReport2D> expected;
            StraightforwardPass(m_World, &expected);
            m_Expected = Describe(expected);
        }

        static bool OnCollision(void* a, uint16_t, void* b, uint16_t, void* context)
        {
            StepScene* scene = (StepScene*)context;
            if (IsWorldLocked2D(scene->m_World))
                return true;   // Box2D's own contacts, reported inside its step
            scene->TakeExpected();
            if (scene->m_DeleteInCallback && (a == scene->m_DeleteInCallbackOwner || b == scene->m_DeleteInCallbackOwner))
            {
                DeleteCollisionObject2D(scene->m_World, scene->m_DeleteInCallback);
                scene->m_DeleteInCallback = 0;
            }
            return true;
        }

        // Steps once; the step's reports and the straightforward pass's.
        void StepAndCompare(uint32_t step)
        {
            PlaceMovers(step);
            m_ExpectedTaken = false;
            StepWorld2D(m_World, m_Step);
            TakeExpected();
            std::vector<std::string> reported = Describe(m_World->m_KinematicContacts);
            EXPECT_EQ(m_Expected, reported) << "step " << step;
            for (const ContactReport2D& report : m_World->m_KinematicContacts)
            {
                std::string a = m_Names[report.m_UserDataA], b = m_Names[report.m_UserDataB];
                m_Reported[a < b ? a + " " + b : b + " " + a]++;
            }
        }

        HullSet2D*                   m_Hulls;
        HCollisionShape2D            m_Box;
        std::deque<Owner>            m_Owners;
        std::map<void*, std::string> m_Names;
        Owner*                       m_Movers[MOVERS];
        std::vector<std::string>     m_Expected;
        bool                         m_ExpectedTaken = false;
        HCollisionObject2D           m_DeleteInCallback = 0;
        void*                        m_DeleteInCallbackOwner = 0;
        std::map<std::string, int>   m_Reported;   // by the names of the pair's two sides, in order
    };

    b2Fixture* FixtureOf(HCollisionObject2D object)
    {
        return GetBody2D(object)->GetFixtureList();
    }

    void SetBodyType(HCollisionObject2D object, b2BodyType type)
    {
        b2Body* body = GetBody2D(object);
        body->SetType(type);
        NoteBodyChange2D(body, BODY_CHANGE_2D_TYPE);
    }
}

TEST(Physics2DKinematicSteps, ReportsStayThoseOfTheStraightforwardPass)
{
    StepScene scene;
    const HCollisionShape2D box = scene.m_Box;
    const HCollisionShape2D small = scene.Box(0.4f, 0.4f);
    const HCollisionShape2D ball = scene.Circle(0.35f);
    const uint32_t K = COLLISION_OBJECT_TYPE_KINEMATIC;
    const uint32_t S = COLLISION_OBJECT_TYPE_STATIC;
    const uint32_t D = COLLISION_OBJECT_TYPE_DYNAMIC;
    scene.Layer("layer", 0.0f, 0.0f, 10, 12);
    // Movers meet the cells (group 1), each other (group 2) or both.
    const uint16_t mover_masks[] = {0xFFFF, 0xFFFF, 2, 1, 0xFFFF};
    HCollisionObject2D movers[StepScene::MOVERS];
    for (uint32_t i = 0; i < StepScene::MOVERS; ++i)
    {
        movers[i] = scene.Object("mover" + std::to_string(i), 0.0f, 0.0f, K, i % 3 == 2 ? ball : small, 2, mover_masks[i % 5]);
        scene.m_Movers[i] = (Owner*)GetCollisionObjectUserData2D(movers[i]);
    }
    scene.Object("pillar", 0.5f, 1.0f, S, small, 4);
    for (int i = 0; i < 4; ++i)
        scene.Object("ball" + std::to_string(i), -3.0f + 2.0f * i, 6.0f, D, ball, 4);

    // One small scene per change, in a row above the layer: a kinematic box
    // resting at (x, 12) and, 0.9 to its right, what the change affects.
    // Changes come 4 steps apart from step 20 (then), so that no change
    // finds the candidates again for another.
    const float y = 12.0f;
    auto x_of = [](int i) { return -40.0f + 6.0f * (float)i; };
    std::vector<std::pair<uint32_t, std::function<void()>>> changes;
    auto then = [&changes](std::function<void()> change) {
        changes.push_back({changes.empty() ? 20 : changes.back().first + 4, std::move(change)});
    };

    scene.Object("k0", x_of(0), y, K, box);
    HCollisionObject2D p0 = scene.Object("p0", x_of(0) + 0.9f, y, S, box);
    then([&] { DestroyFixture2D(FixtureOf(p0)); });

    scene.Object("k1", x_of(1), y, K, box);
    HCollisionObject2D p1 = scene.Object("p1", x_of(1) + 0.9f, y, S, box);
    then([&] { SetBodyType(p1, b2_dynamicBody); });

    // Masks and groups: group 8 is masked out of the kinematic boxes.
    HCollisionObject2D k3 = scene.Object("k3", x_of(3), y, K, box, 1, 0xFFFF & ~8);
    scene.Object("p3", x_of(3) + 0.9f, y, S, box, 8);
    then([&] { SetMaskBit2D(scene.m_World, k3, 8, true); });
    scene.Object("k4", x_of(4), y, K, box, 1, 0xFFFF & ~8);
    HCollisionObject2D p4 = scene.Object("p4", x_of(4) + 0.9f, y, S, box, 8);
    then([&] { SetGroup2D(scene.m_World, p4, 16); });

    // Tile cells: a cell's filter, cells filled and emptied, the layer off and on.
    scene.Object("k5", x_of(5) + 1.0f, y, K, scene.Box(1.4f, 0.5f), 1, 0xFFFF & ~8);
    HCollisionObject2D cells = scene.Layer("cells", x_of(5) + 1.0f, y, 1, 3);
    EXPECT_TRUE(SetCollisionObjectFilter(cells, 0, 0, 8, 0xFFFF));
    EXPECT_TRUE(SetGridShapeHull(cells, 0, 0, 2, GRID_CELL_EMPTY, 0));
    then([&] { EXPECT_TRUE(SetCollisionObjectFilter(cells, 0, 0, 1, 0xFFFF)); });
    then([&] { EXPECT_TRUE(SetGridShapeHull(cells, 0, 0, 1, 0, 0)); });
    then([&] { EXPECT_TRUE(SetGridShapeHull(cells, 0, 0, 0, GRID_CELL_EMPTY, 0)); });
    then([&] { EXPECT_TRUE(SetGridShapeEnable(cells, 0, false)); });
    then([&] { EXPECT_TRUE(SetGridShapeEnable(cells, 0, true)); });
    then([&] { ClearGridShapeHulls(cells); });

    // Disabled and enabled: the partner, then the kinematic box.
    HCollisionObject2D k6 = scene.Object("k6", x_of(6), y, K, box);
    HCollisionObject2D p6 = scene.Object("p6", x_of(6) + 0.9f, y, S, box);
    then([&] { SetEnabled2D(scene.m_World, p6, false); });
    then([&] { SetEnabled2D(scene.m_World, p6, true); });
    then([&] { SetEnabled2D(scene.m_World, k6, false); });
    then([&] { SetEnabled2D(scene.m_World, k6, true); });

    // Objects made and deleted beside a kinematic box.
    scene.Object("k7", x_of(7), y, K, box);
    HCollisionObject2D p7 = 0, q7 = 0;
    then([&] { p7 = scene.Object("p7", x_of(7) + 0.9f, y, S, box); });
    then([&] { q7 = scene.Object("q7", x_of(7) - 0.8f, y, K, ball); });
    then([&] { DeleteCollisionObject2D(scene.m_World, p7); });
    then([&] { DeleteCollisionObject2D(scene.m_World, q7); });

    // A static object placed by Box2D, placed back, then grown in place
    // until it reaches the kinematic box, and re-filed.
    scene.Object("k8", x_of(8), y, K, box);
    HCollisionObject2D p8 = scene.Object("p8", x_of(8) + 3.0f, y, S, scene.Box(0.5f, 0.5f));
    auto place_p8 = [&](float x) {
        const float scale = 0.5f;
        GetBody2D(p8)->SetTransform(b2Vec2(x * scale, y * scale), 0.0f);
        NoteBodyChange2D(GetBody2D(p8), BODY_CHANGE_2D_MOVED);
    };
    then([&] { place_p8(x_of(8) + 0.9f); });
    then([&] { place_p8(x_of(8) + 3.0f); });
    then([&] {
        SetBoxShapeDimensions2D(scene.m_World, GetCollisionShape2D(scene.m_World, p8, 0), qeVMath::Quat(), 2.6f, 0.5f);
        SynchronizeObject2D(scene.m_World, p8);
    });

    // A partner turned into a sensor and back.
    scene.Object("k9", x_of(9), y, K, box);
    HCollisionObject2D p9 = scene.Object("p9", x_of(9) + 0.9f, y, S, box);
    auto set_sensor = [&](bool sensor) {
        FixtureOf(p9)->SetSensor(sensor);
        NoteBodyChange2D(GetBody2D(p9), BODY_CHANGE_2D_FIXTURES);
    };
    then([&] { set_sensor(true); });
    then([&] { set_sensor(false); });

    // A joint that keeps its objects apart, made and deleted.
    HCollisionObject2D k10 = scene.Object("k10", x_of(10), y, K, box);
    HCollisionObject2D p10 = scene.Object("p10", x_of(10) + 0.9f, y, S, box);
    HJoint2D joint = 0;
    then([&] {
        ConnectJointParams params;
        params.m_CollideConnected = false;
        joint = CreateJoint2D(scene.m_World, k10, qeVMath::Vector3(), p10, qeVMath::Vector3(), JOINT_TYPE_FIXED, params);
        EXPECT_NE(nullptr, joint);
    });
    then([&] { DeleteJoint2D(scene.m_World, joint); });

    // A partner deleted by the collision callback of its own report.
    scene.Object("k11", x_of(11), y, K, box);
    HCollisionObject2D p11 = scene.Object("p11", x_of(11) + 0.9f, y, S, box);
    then([&] {
        scene.m_DeleteInCallback = p11;
        scene.m_DeleteInCallbackOwner = GetCollisionObjectUserData2D(p11);
    });

    // Two kinematic boxes: the fixture of one destroyed, then the other deleted.
    HCollisionObject2D k12 = scene.Object("k12", x_of(12), y, K, box);
    HCollisionObject2D q12 = scene.Object("q12", x_of(12) + 0.9f, y, K, box);
    then([&] { DestroyFixture2D(FixtureOf(q12)); });
    then([&] { DeleteCollisionObject2D(scene.m_World, k12); });

    // A polygon of ten corners, two fixtures, whose second piece reaches the
    // kinematic box, turned into a small box: the second piece goes.
    scene.Object("k13", x_of(13), y, K, box);
    float corners[20];
    for (int i = 0; i < 10; ++i)
    {
        corners[2 * i] = cosf(0.6283185f * i);
        corners[2 * i + 1] = sinf(0.6283185f * i);
    }
    HCollisionObject2D p13 = scene.Object("p13", x_of(13) + 0.5f, y - 1.2f, S, scene.Keep(NewPolygonShape2D(scene.m_Context, corners, 10)));
    then([&] {
        SetBoxShapeDimensions2D(scene.m_World, GetCollisionShape2D(scene.m_World, p13, 0), qeVMath::Quat(), 0.2f, 0.2f);
    });

    // Among the movers: one stops meeting the cells, one goes.
    then([&] { SetMaskBit2D(scene.m_World, movers[0], 1, false); });
    then([&] { DeleteCollisionObject2D(scene.m_World, movers[1]); });

    // Last, as every step of it finds the candidates again: a kinematic
    // object made static whose game object goes on moving, until it reaches
    // a kinematic box.
    scene.Object("k2", x_of(2), y, K, box);
    HCollisionObject2D p2 = scene.Object("p2", x_of(2) + 3.0f, y, K, box);
    then([&] { SetBodyType(p2, b2_staticBody); });
    const uint32_t made_static = changes.back().first;
    for (uint32_t step = made_static + 1; step <= made_static + 30; ++step)
        changes.push_back({step, [&, step] {
                               ((Owner*)GetCollisionObjectUserData2D(p2))->MoveTo(x_of(2) + 3.0f - 0.07f * (step - made_static), y);
                           }});

    const uint32_t STEPS = 180;
    for (uint32_t step = 0; step < STEPS; ++step)
    {
        for (const auto& change : changes)
            if (change.first == step)
                change.second();
        scene.StepAndCompare(step);
        if (::testing::Test::HasFailure())
            break;
    }
    // The scene shows what it is meant to: movers meet cells and each other,
    // and every small scene reports before or after its change.
    for (const char* pair : {"k0 p0", "k1 p1", "k2 p2", "k3 p3", "k4 p4", "cells k5", "k6 p6", "k7 p7", "k7 q7", "k8 p8",
                             "k9 p9", "k10 p10", "k11 p11", "k12 q12", "k13 p13"})
        EXPECT_GT(scene.m_Reported[pair], 0) << pair;
}
