/*
 * Checks how shape templates and collision objects are made, edited and deleted, mostly by
 * comparing what the public calls return with the Box2D fixtures behind them. A template comes
 * from the context. An object is then made in the world from parameters and templates, and holds
 * its own copies, sized by its owner's scale and the context's physics scale. Tests that change
 * the owner's scale after creation allow dynamic transforms and take a step before they look at
 * the fixtures. Refusals are checked twice: by the null or false result, and often by the text
 * caught in a log capture that must exist before the call.
 */
#include <gtest/gtest.h>
#include <qetest/log_capture.h>

#include <qesdk/physics/grid_2d.h>
#include <qesdk/physics/physics_2d.h>

#include "physics_2d_scene.h"

#include <math.h>
#include <string.h>
#include <functional>
#include <vector>

using namespace qePhysics;
using namespace qePhysicsTest;

namespace
{
    // Collects the fixtures in the order of Box2D's list. Tests index the result by shape, [0]
    // being the fixture of shape 0, so they depend on that order as well as on the count. The
    // pointers belong to the body, so the list is taken anew after calls that may add or destroy
    // fixtures.
    std::vector<b2Fixture*> Fixtures(HCollisionObject2D object)
    {
        std::vector<b2Fixture*> fixtures;
        for (b2Fixture* f = GetBody2D(object)->GetFixtureList(); f; f = f->GetNext())
            fixtures.push_back(f);
        return fixtures;
    }

    // Every polygon fixture is convex and counter-clockwise with unit
    // outward normals.
    void ExpectSoundPolygons(HCollisionObject2D object, const char* when)
    {
        for (b2Fixture* fixture : Fixtures(object))
        {
            const b2PolygonShape* p = (const b2PolygonShape*)fixture->GetShape();
            // The cast above is only used for its own members once this holds. A fatal assertion
            // leaves just this helper, so the calling test still runs on.
            ASSERT_EQ(b2Shape::e_polygon, p->GetType());
            for (int32 i = 0; i < p->m_count; ++i)
            {
                // The indices wrap round: in a square, i = 3 takes the edge from corner 3 to
                // corner 0, then the one from corner 0 to corner 1. The strict test on their cross
                // product rejects clockwise turns and also collinear corners.
                b2Vec2 e1 = p->m_vertices[(i + 1) % p->m_count] - p->m_vertices[i];
                b2Vec2 e2 = p->m_vertices[(i + 2) % p->m_count] - p->m_vertices[(i + 1) % p->m_count];
                EXPECT_GT(b2Cross(e1, e2), 0.0f) << when;
                EXPECT_NEAR(1.0f, p->m_normals[i].Length(), 1e-5f) << when;
                // The looser tolerance allows for the edge not being normalised, so the rounding
                // error grows with its length.
                EXPECT_NEAR(0.0f, b2Dot(p->m_normals[i], e1), 1e-4f) << when;
                // Outside lies to the right of a counter-clockwise edge. For the edge (1, 0) and
                // the outward normal (0, -1) the cross product is 1 * -1 - 0 * 0 = -1.
                EXPECT_LT(b2Cross(e1, p->m_normals[i]), 0.0f) << when;   // pointing out
            }
        }
    }
}

// Each row makes one bad template, which must give null and log its reason. The last part checks
// the opposite: an untidy outline that is accepted and put in order.
TEST(Physics2DShapes, TemplatesRefuseBadSizes)
{
    Scene scene(NoGravity());
    HContext2D c = scene.m_Context;
    const float collinear[] = {0, 0, 1, 0, 2, 0};
    // Three distinct corners only 0.001 apart count as one point, which leaves no area. The 0.01
    // thick sliver in CreationRefusesWhatDoesNotFit is above that distance and is accepted.
    const float welded[] = {0, 0, 0.001f, 0, 0, 0.001f};
    const float square[] = {0, 0, 1, 0, 1, 1, 0, 1};
    const float not_finite[] = {0, 0, NAN, 0, 1, 1};
    // Room for 17 points of two floats, one more than the limit of 16. All the points coincide,
    // yet the message expected is the one about the count, so the count has to be checked before
    // the outline.
    float many[34] = {};
    HullSet2D hulls = {};
    // One hull over the four points of a unit square. The set is valid, so the grid cases that use
    // it can only fail on their cell counts or cell size.
    Hull2D hull = {0, 4};
    float points[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f};
    hulls.m_Points = points;
    hulls.m_PointCount = 4;
    hulls.m_Hulls = &hull;
    hulls.m_HullCount = 1;
    qeVMath::Vector3 origin;
    struct Case
    {
        const char*                        m_Name;
        // Kept as a function so that the template is made inside the loop, while that row's log
        // capture is listening.
        std::function<HCollisionShape2D()> m_Make;
        // Matched as a part of the log, so a row can name only what sets it apart, such as the
        // number that was refused.
        const char*                        m_Log;
    } cases[] = {
        {"circle 0", [&] { return NewCircleShape2D(c, 0.0f); }, "ERROR:PHYSICS: A circle shape needs a positive, finite radius, not 0.000000."},
        {"circle -1", [&] { return NewCircleShape2D(c, -1.0f); }, "not -1.000000"},
        {"circle nan", [&] { return NewCircleShape2D(c, NAN); }, "not nan"},
        {"box flat", [&] { return NewBoxShape2D(c, qeVMath::Vector3(1.0f, 0.0f, 0.0f)); }, "A box shape needs positive"},
        {"box tiny", [&] { return NewBoxShape2D(c, qeVMath::Vector3(0.001f, 0.001f, 0.0f)); }, "not (0.001000, 0.001000)"},
        {"polygon 2", [&] { return NewPolygonShape2D(c, square, 2); }, "A polygon shape needs 3 to 16 vertices, not 2."},
        {"polygon 17", [&] { return NewPolygonShape2D(c, many, 17); }, "not 17."},
        {"polygon collinear", [&] { return NewPolygonShape2D(c, collinear, 3); }, "A polygon shape of 3 vertices is degenerate"},
        {"polygon welded", [&] { return NewPolygonShape2D(c, welded, 3); }, "is degenerate"},
        {"polygon nan", [&] { return NewPolygonShape2D(c, not_finite, 3); }, "is degenerate"},
        {"grid no rows", [&] { return NewGridShape2D(c, &hulls, origin, 16, 16, 0, 4); }, "A grid shape of 0 x 4 cells"},
        {"grid no width", [&] { return NewGridShape2D(c, &hulls, origin, 0, 16, 2, 4); }, "cells of 0 x 16"},
        {"grid no hulls", [&] { return NewGridShape2D(c, 0, origin, 16, 16, 2, 4); }, "needs a hull set"},
    };
    for (const Case& cs : cases)
    {
        // A new capture for each row keeps a message logged by an earlier row from satisfying a
        // later one.
        qeTest::LogCapture log;
        EXPECT_EQ(nullptr, cs.m_Make()) << cs.m_Name;
        EXPECT_TRUE(log.Contains(cs.m_Log)) << cs.m_Name;
    }

    // A clockwise or unordered outline becomes the counter-clockwise hull.
    const float clockwise[] = {0, 0, 0, 1, 1, 1, 0.5f, 0.5f, 1, 0};
    // Five points go in, clockwise and with (0.5, 0.5) inside the square. The hull drops the inner
    // point and turns the rest round, so four come out, starting at (0, 0).
    HCollisionShape2D shape = scene.Keep(NewPolygonShape2D(c, clockwise, 5));
    float xy[32];
    ASSERT_EQ(4u, GetPolygonVertices2D(shape, xy, 16));
    const float expected[] = {0, 0, 1, 0, 1, 1, 0, 1};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(expected[i], xy[i]) << i;
}

// Runs through the rules on type, mass, shape count and scale. A dynamic object needs a mass above
// zero, while the other types refuse only a positive one, which is why a kinematic object with
// mass -1 is accepted.
TEST(Physics2DObjects, CreationRefusesWhatDoesNotFit)
{
    Scene scene(NoGravity());
    Owner owner;
    HCollisionShape2D box = scene.Box(1.0f, 1.0f);
    const float thin[] = {0, 0, 1, 0, 0, 0.01f};   // thin, but above the weld distance
    HCollisionShape2D sliver = scene.Keep(NewPolygonShape2D(scene.m_Context, thin, 3));
    struct Case
    {
        const char*       m_Name;
        uint32_t          m_Type;
        float             m_Mass;
        uint32_t          m_ShapeCount;
        float             m_OwnerScale;
        HCollisionShape2D m_Shape;
        // This one field also decides the expected result: a text means the object must be
        // refused, null that it must be made without an error.
        const char*       m_Log;   // null: accepted
    } cases[] = {
        {"no shape", COLLISION_OBJECT_TYPE_DYNAMIC, 1.0f, 0, 1.0f, box, "ERROR:PHYSICS: Collision objects must have a shape."},
        {"kinematic 0.1", COLLISION_OBJECT_TYPE_KINEMATIC, 0.1f, 1, 1.0f, box,
         "ERROR:PHYSICS: Only dynamic collision objects can have a positive mass."},
        {"static 1", COLLISION_OBJECT_TYPE_STATIC, 1.0f, 1, 1.0f, box, "Only dynamic collision objects can have a positive mass."},
        {"trigger 1", COLLISION_OBJECT_TYPE_TRIGGER, 1.0f, 1, 1.0f, box, "Only dynamic collision objects can have a positive mass."},
        {"dynamic 0", COLLISION_OBJECT_TYPE_DYNAMIC, 0.0f, 1, 1.0f, box,
         "ERROR:PHYSICS: Collision objects can not be dynamic and have zero mass."},
        {"dynamic -0.5", COLLISION_OBJECT_TYPE_DYNAMIC, -0.5f, 1, 1.0f, box,
         "Collision objects can not be dynamic and have the negative or invalid mass -0.500000."},
        {"type 4", 4, 0.0f, 1, 1.0f, box, "Collision object type 4 is unknown."},
        {"shrunk box", COLLISION_OBJECT_TYPE_STATIC, 0.0f, 1, 0.0001f, box,
         "ERROR:PHYSICS: Collision object has a polygon shape with invalid (near-zero) area."},
        {"zero scale", COLLISION_OBJECT_TYPE_STATIC, 0.0f, 1, 0.0f, box, "can not be made at a scale of 0.000000"},
        {"kinematic 0", COLLISION_OBJECT_TYPE_KINEMATIC, 0.0f, 1, 1.0f, box, 0},
        {"negative kinematic", COLLISION_OBJECT_TYPE_KINEMATIC, -1.0f, 1, 1.0f, box, 0},
        {"sliver", COLLISION_OBJECT_TYPE_STATIC, 0.0f, 1, 1.0f, sliver, 0},
    };
    for (const Case& c : cases)
    {
        qeTest::LogCapture log;
        // Set before the object is made, because creation reads the scale through the owner passed
        // as user data. This is how the 0.0001 row shrinks a good box until it has next to no
        // area.
        owner.m_Transform.m_Scale = qeVMath::Vector3(c.m_OwnerScale);
        CollisionObjectParams params;
        params.m_UserData = &owner;
        params.m_Type = c.m_Type;
        params.m_Mass = c.m_Mass;
        HCollisionObject2D object = NewCollisionObject2D(scene.m_World, params, &c.m_Shape, c.m_ShapeCount);
        EXPECT_EQ(c.m_Log == 0, object != nullptr) << c.m_Name;
        if (c.m_Log)
            EXPECT_TRUE(log.Contains(c.m_Log)) << c.m_Name;
        else
            EXPECT_FALSE(log.Contains("ERROR")) << c.m_Name;
        // Runs for the refused rows too, where the object is null.
        DeleteCollisionObject2D(scene.m_World, object);
    }
    // With the accepted objects deleted, a count of zero also shows that no refused creation left
    // a body behind in the world.
    EXPECT_EQ(0, GetWorld2D(scene.m_World)->GetBodyCount());

    // An offset that is not finite.
    {
        qeTest::LogCapture log;
        owner.m_Transform.m_Scale = qeVMath::Vector3(1.0f);
        CollisionObjectParams params;
        params.m_UserData = &owner;
        // Only x is infinite; the shape, the rotation and the owner's scale are all good, so the
        // offset alone must cause the refusal.
        qeVMath::Vector3 far(INFINITY, 0.0f, 0.0f);
        qeVMath::Quat rotation;
        EXPECT_EQ(nullptr, NewCollisionObject2D(scene.m_World, params, &box, &far, &rotation, 1));
        EXPECT_TRUE(log.Contains("Collision object has a shape whose offset, rotation or size is not finite."));
    }

    // Without an owner the object starts at the origin, with a warning.
    qeTest::LogCapture log;
    CollisionObjectParams params;
    HCollisionObject2D object = NewCollisionObject2D(scene.m_World, params, &box, 1);
    ASSERT_NE(nullptr, object);
    EXPECT_TRUE(log.Contains("WARNING:PHYSICS: Collision object created at origin, this will result in a performance hit if "
                             "multiple objects are created there in the same frame."));
}

// The boxes are given by half extents, so they measure 1 x 1 and 1 x 3, with areas 1 and 3. A mass
// of 2 over an area of 4 gives both fixtures the density 0.5.
TEST(Physics2DObjects, MassIsSpreadOverTheShapesByArea)
{
    Scene scene(NoGravity());
    Owner owner;
    HCollisionShape2D shapes[] = {scene.Box(0.5f, 0.5f), scene.Box(0.5f, 1.5f)};
    CollisionObjectParams params;
    params.m_UserData = &owner;
    params.m_Mass = 2.0f;
    HCollisionObject2D object = NewCollisionObject2D(scene.m_World, params, shapes, 2);
    ASSERT_NE(nullptr, object);
    for (b2Fixture* fixture : Fixtures(object))
        EXPECT_FLOAT_EQ(0.5f, fixture->GetDensity());
    EXPECT_FLOAT_EQ(2.0f, GetMass2D(object));
    EXPECT_TRUE(UpdateMass2D(scene.m_World, object, 8.0f));
    EXPECT_FLOAT_EQ(8.0f, GetMass2D(object));
    // A refused update must leave the mass from the last accepted one in place.
    EXPECT_FALSE(UpdateMass2D(scene.m_World, object, -1.0f));
    EXPECT_FLOAT_EQ(8.0f, GetMass2D(object));

    HCollisionObject2D kinematic = scene.Add(&owner, COLLISION_OBJECT_TYPE_KINEMATIC, shapes[0]);
    // Here the mass is valid and the type is the reason for the refusal: a kinematic object keeps
    // mass 0.
    EXPECT_FALSE(UpdateMass2D(scene.m_World, kinematic, 1.0f));
    EXPECT_EQ(0.0f, GetMass2D(kinematic));
}

TEST(Physics2DObjects, OwnerScaleOffsetsAndPhysicsScaleShapeTheCopies)
{
    {
        Scene scene(NoGravity());
        Owner owner;
        // The x and y scales differ because a circle can't be stretched. It takes the smaller of
        // the two, so radius 1 becomes 2, and the z scale of 1 plays no part.
        owner.m_Transform.m_Scale = qeVMath::Vector3(2.0f, 3.0f, 1.0f);
        HCollisionShape2D shapes[] = {scene.Circle(1.0f), scene.Box(1.0f, 1.0f)};
        qeVMath::Vector3 offsets[] = {qeVMath::Vector3(1.0f, 0.0f, 0.0f), qeVMath::Vector3(0.0f, 0.0f, 0.0f)};
        qeVMath::Quat rotations[2];
        CollisionObjectParams params;
        params.m_UserData = &owner;
        HCollisionObject2D object = NewCollisionObject2D(scene.m_World, params, shapes, offsets, rotations, 2);
        ASSERT_NE(nullptr, object);
        // Shape index 0 is the circle, copied from the template.
        HCollisionShape2D circle = GetCollisionShape2D(scene.m_World, object, 0);
        ASSERT_NE(nullptr, circle);
        // The object must hold a copy and not the template itself, since the copy carries this
        // owner's scale.
        EXPECT_NE(shapes[0], circle);
        EXPECT_EQ(SHAPE_TYPE_2D_CIRCLE, GetShapeType2D(circle));
        EXPECT_EQ(SHAPE_TYPE_2D_POLYGON, GetShapeType2D(GetCollisionShape2D(scene.m_World, object, 1)));
        EXPECT_EQ(nullptr, GetCollisionShape2D(scene.m_World, object, 2));
        HCollisionShape2D listed[3] = {};
        // There is room for three, but the result is the number of shapes written, here two.
        EXPECT_EQ(2u, GetCollisionShapes2D(object, listed, 3));
        EXPECT_EQ(circle, listed[0]);
        const b2CircleShape* b2circle = (const b2CircleShape*)Fixtures(object)[0]->GetShape();
        EXPECT_FLOAT_EQ(2.0f, b2circle->m_radius);
        EXPECT_FLOAT_EQ(2.0f, b2circle->m_p.x);
        float radius = 0.0f;
        GetCircleShapeRadius2D(scene.m_World, circle, &radius);
        EXPECT_FLOAT_EQ(2.0f, radius);
    }
    {
        // At a physics scale of 0.5 a length in Box2D is half of the one in the public calls.
        // Radius 2 is stored as 1, the body at (3, 4) is reported at (6, 8), and a speed of 2 is
        // stored as 1.
        Scene scene(NoGravity(0.5f));
        Owner owner;
        HCollisionObject2D object = scene.Add(&owner, COLLISION_OBJECT_TYPE_DYNAMIC, scene.Circle(2.0f));
        EXPECT_FLOAT_EQ(1.0f, Fixtures(object)[0]->GetShape()->m_radius);
        GetBody2D(object)->SetTransform(b2Vec2(3.0f, 4.0f), 0.0f);
        qeVMath::Vector3 position = GetWorldPosition2D(scene.m_Context, object);
        EXPECT_FLOAT_EQ(6.0f, position.x);
        EXPECT_FLOAT_EQ(8.0f, position.y);
        SetLinearVelocity2D(scene.m_Context, object, qeVMath::Vector3(2.0f, 0.0f, 0.0f));
        EXPECT_FLOAT_EQ(1.0f, GetBody2D(object)->GetLinearVelocity().x);
        // Applied at the object's own position, so the force adds no torque. It is scaled on the
        // way in and back on the way out, so 4 must read as 4 again.
        ApplyForce2D(scene.m_Context, object, qeVMath::Vector3(4.0f, 0.0f, 0.0f), position);
        EXPECT_FLOAT_EQ(4.0f, GetTotalForce2D(scene.m_Context, object).x);
        // Box2D clears the accumulated forces at the end of a step, so the force counts for one
        // step only.
        scene.Step();
        EXPECT_EQ(0.0f, GetTotalForce2D(scene.m_Context, object).x);
    }
}

// Mirroring alone would turn a counter-clockwise outline clockwise, which Box2D can't use, so a
// flip has to reorder the corners and renew the normals as well.
TEST(Physics2DObjects, FlippingMirrorsAndKeepsPolygonsCounterClockwise)
{
    Scene scene(NoGravity());
    Owner owner;
    HCollisionShape2D box = scene.Box(1.0f, 0.5f);
    qeVMath::Vector3 offset(2.0f, 0.0f, 0.0f);
    qeVMath::Quat rotation;
    CollisionObjectParams params;
    params.m_UserData = &owner;
    params.m_Type = COLLISION_OBJECT_TYPE_KINEMATIC;
    params.m_Mass = 0.0f;
    HCollisionObject2D object = NewCollisionObject2D(scene.m_World, params, &box, &offset, &rotation, 1);
    ASSERT_NE(nullptr, object);
    // This pointer is read again after each flip, so the test relies on flips changing the shape
    // in place. If a flip made a new fixture instead, the pointer would dangle.
    const b2PolygonShape* piece = (const b2PolygonShape*)Fixtures(object)[0]->GetShape();
    // A copy, as the flips below overwrite the vertices it is compared with.
    std::vector<b2Vec2> first(piece->m_vertices, piece->m_vertices + piece->m_count);
    FlipH2D(scene.m_World, object);
    // The mirror line runs through the object's origin and not through the box's own centre, so
    // the offset of 2 becomes -2.
    EXPECT_FLOAT_EQ(-2.0f, piece->m_centroid.x);
    ExpectSoundPolygons(object, "flipped once");
    FlipH2D(scene.m_World, object);
    // Compared index by index: two flips must restore the order of the corners too, not just the
    // same outline.
    for (size_t i = 0; i < first.size(); ++i)
    {
        EXPECT_FLOAT_EQ(first[i].x, piece->m_vertices[i].x) << i;
        EXPECT_FLOAT_EQ(first[i].y, piece->m_vertices[i].y) << i;
    }
    FlipV2D(scene.m_World, object);
    ExpectSoundPolygons(object, "flipped vertically");
}

// Twelve corners are more than the 8 that a Box2D polygon holds, so the shape is split into two
// fixtures, and both must stay sound through each change.
TEST(Physics2DObjects, LargePolygonsStaySoundThroughFlipsAndScaling)
{
    ContextParams context_params = NoGravity();
    context_params.m_AllowDynamicTransforms = 1;
    Scene scene(context_params);
    float xy[24];
    for (int i = 0; i < 12; ++i)
    {
        // A circle of radius 1 about (1, 0), so the outline spans x from 0 to 2. As it is off
        // centre, a flip really moves it, to between -2 and 0.
        xy[2 * i] = 1.0f + cosf(6.2831853f * i / 12.0f);
        xy[2 * i + 1] = sinf(6.2831853f * i / 12.0f);
    }
    HCollisionShape2D dodecagon = scene.Keep(NewPolygonShape2D(scene.m_Context, xy, 12));
    Owner owner;
    HCollisionObject2D object = scene.Add(&owner, COLLISION_OBJECT_TYPE_DYNAMIC, dodecagon);
    EXPECT_EQ(2u, Fixtures(object).size());
    ExpectSoundPolygons(object, "made");
    FlipH2D(scene.m_World, object);
    ExpectSoundPolygons(object, "flipped");
    owner.m_Transform.m_Scale = qeVMath::Vector3(2.0f);
    // The new scale reaches the fixtures in this step, on top of the flip made before it.
    scene.Step();
    ExpectSoundPolygons(object, "flipped and scaled");
    float width = 0.0f, height = 0.0f;
    // Shape 0 stands for both pieces, so the width is that of the whole outline: 2 units at a
    // scale of 2 gives 4.
    GetBoxShapeDimensions2D(scene.m_World, GetCollisionShape2D(scene.m_World, object, 0), qeVMath::Quat(), &width, &height);
    EXPECT_NEAR(4.0f, width, 1e-4f);
}

// Resizing has to wake a sleeping body, but looking at an unchanged scale in each step must not,
// or objects under dynamic transforms would never sleep.
TEST(Physics2DObjects, DynamicScalingWakesOnlyOnChange)
{
    ContextParams params = NoGravity();
    params.m_AllowDynamicTransforms = 1;
    Scene scene(params);
    Owner owner;
    HCollisionObject2D object = scene.Add(&owner, COLLISION_OBJECT_TYPE_DYNAMIC, scene.Circle(1.0f));
    scene.Step();   // the first pass applies the scale
    GetBody2D(object)->SetAwake(false);
    scene.Step();
    EXPECT_TRUE(IsSleeping2D(object));
    // The scale is uneven again: of 3 and 2 the circle takes the smaller, so its radius becomes 2.
    owner.m_Transform.m_Scale = qeVMath::Vector3(3.0f, 2.0f, 1.0f);
    scene.Step();
    EXPECT_FALSE(IsSleeping2D(object));
    EXPECT_FLOAT_EQ(2.0f, Fixtures(object)[0]->GetShape()->m_radius);
}

TEST(Physics2DObjects, DeletingAnObjectInsideATriggerGivesNoExit)
{
    Scene scene(NoGravity());
    Owner trigger_owner, other_owner;
    scene.Add(&trigger_owner, COLLISION_OBJECT_TYPE_TRIGGER, scene.Box(1.0f, 1.0f));
    HCollisionObject2D other = scene.Add(&other_owner, COLLISION_OBJECT_TYPE_DYNAMIC, scene.Circle(0.5f));
    scene.Step();
    EXPECT_EQ(1u, scene.m_Reports.m_Enters);
    DeleteCollisionObject2D(scene.m_World, other);
    // Two steps, so that an exit reported one step late would be caught as well.
    scene.Step(2);
    EXPECT_EQ(0u, scene.m_Reports.m_Exits);
}

// Setting the group or a mask bit acts on the whole object, while SetCollisionObjectFilter acts on
// one child of one shape.
TEST(Physics2DObjects, GroupsMasksAndFilters)
{
    Scene scene(NoGravity());
    Owner owner;
    HCollisionShape2D shapes[] = {scene.Circle(1.0f), scene.Box(1.0f, 1.0f)};
    CollisionObjectParams params;
    params.m_UserData = &owner;
    params.m_Group = 2;
    params.m_Mask = 4;
    HCollisionObject2D object = NewCollisionObject2D(scene.m_World, params, shapes, 2);
    EXPECT_EQ(2u, GetGroup2D(scene.m_World, object));
    SetGroup2D(scene.m_World, object, 8);
    SetMaskBit2D(scene.m_World, object, 16, true);
    // Mask bits are given by value, not by position: 4 with 16 added is 20, and taking 4 away
    // leaves the 16 expected in both fixtures.
    SetMaskBit2D(scene.m_World, object, 4, false);
    EXPECT_TRUE(GetMaskBit2D(scene.m_World, object, 16));
    EXPECT_FALSE(GetMaskBit2D(scene.m_World, object, 4));
    for (b2Fixture* fixture : Fixtures(object))
    {
        EXPECT_EQ(8u, fixture->GetFilterData().categoryBits);
        EXPECT_EQ(16u, fixture->GetFilterData().maskBits);
    }
    EXPECT_TRUE(SetCollisionObjectFilter(object, 1, 0, 32, 64));
    EXPECT_EQ(32u, Fixtures(object)[1]->GetFilterData().categoryBits);
    EXPECT_EQ(8u, Fixtures(object)[0]->GetFilterData().categoryBits);

    qeTest::LogCapture log;
    EXPECT_FALSE(SetCollisionObjectFilter(object, 2, 0, 1, 1));
    EXPECT_TRUE(log.Contains("ERROR:PHYSICS: Collision object has no shape 2 (it has 2)."));
    // Shape 0 exists, but a circle has only child 0, so child 1 is refused.
    EXPECT_FALSE(SetCollisionObjectFilter(object, 0, 1, 1, 1));
    EXPECT_EQ(32u, Fixtures(object)[1]->GetFilterData().categoryBits);
}

// A grid is weighed by its whole rectangle and not by its filled cells. Filling, disabling or
// clearing cells therefore changes the number of fixtures but must leave the mass alone.
TEST(Physics2DObjects, GridObjectsTakeCellsAndWeighTheirRectangle)
{
    Scene scene(NoGravity());
    HullSet2D* hulls = scene.SquareHulls();
    HCollisionShape2D grid = scene.Keep(NewGridShape2D(scene.m_Context, hulls, qeVMath::Vector3(), 2, 2, 2, 3));
    HCollisionShape2D shapes[] = {grid, scene.Box(1.0f, 1.0f)};
    Owner owner;
    CollisionObjectParams params;
    params.m_UserData = &owner;
    params.m_Mass = 10.0f;   // over 24 + 4 units of area
    HCollisionObject2D object = NewCollisionObject2D(scene.m_World, params, shapes, 2);
    ASSERT_NE(nullptr, object);
    EXPECT_FLOAT_EQ(10.0f, GetMass2D(object));
    EXPECT_EQ(0u, GetGroup2D(scene.m_World, object));
    // Row 1, column 2 is the last cell. Children are counted row by row, so with 3 columns it is
    // child 1 * 3 + 2 = 5, the one whose filter is set below.
    EXPECT_TRUE(SetGridShapeHull(object, 0, 1, 2, 0, 0));
    // Shape 1 is the box, which has no cells, and shape 2 in the next call does not exist. Neither
    // call may add a fixture, so the count stays at the one cell and the box.
    EXPECT_FALSE(SetGridShapeHull(object, 1, 0, 0, 0, 0));
    EXPECT_FALSE(SetGridShapeHull(object, 2, 0, 0, 0, 0));
    EXPECT_EQ(2u, Fixtures(object).size());
    EXPECT_FLOAT_EQ(10.0f, GetMass2D(object));   // a cell fixture does not change the mass
    EXPECT_TRUE(SetCollisionObjectFilter(object, 0, 5, 4, 4));
    EXPECT_EQ(4u, Fixtures(object)[0]->GetFilterData().categoryBits);
    EXPECT_TRUE(SetGridShapeEnable(object, 0, false));
    // Disabling the grid takes its cell fixture away and leaves only the box's.
    EXPECT_EQ(1u, Fixtures(object).size());
    EXPECT_FLOAT_EQ(10.0f, GetMass2D(object));
    EXPECT_TRUE(SetGridShapeEnable(object, 0, true));
    ClearGridShapeHulls(object);
    EXPECT_EQ(1u, Fixtures(object).size());
    EXPECT_FLOAT_EQ(10.0f, GetMass2D(object));
}

TEST(Physics2DObjects, ShapeEditsReachTheFixtures)
{
    Scene scene(NoGravity(0.5f));
    Owner owner;
    HCollisionShape2D shapes[] = {scene.Circle(1.0f), scene.Box(1.0f, 2.0f)};
    CollisionObjectParams params;
    params.m_UserData = &owner;
    HCollisionObject2D object = NewCollisionObject2D(scene.m_World, params, shapes, 2);
    HCollisionShape2D circle = GetCollisionShape2D(scene.m_World, object, 0);
    HCollisionShape2D box = GetCollisionShape2D(scene.m_World, object, 1);
    SetCircleShapeRadius2D(scene.m_World, circle, 4.0f);
    // Radius 4 at a physics scale of 0.5 is 2 in Box2D.
    EXPECT_FLOAT_EQ(2.0f, Fixtures(object)[0]->GetShape()->m_radius);
    float width = 0.0f, height = 0.0f;
    qeVMath::Quat quarter = QuatOfAngleForTest(1.5707964f);
    GetBoxShapeDimensions2D(scene.m_World, box, qeVMath::Quat(), &width, &height);
    EXPECT_NEAR(2.0f, width, 1e-5f);
    EXPECT_NEAR(4.0f, height, 1e-5f);
    // Measured along axes turned by a quarter, the 2 x 4 box gives its height as the width, so 4
    // is expected.
    GetBoxShapeDimensions2D(scene.m_World, box, quarter, &width, &height);
    EXPECT_NEAR(4.0f, width, 1e-5f);
    // Sizes are set as half extents but read back in full: 3 and 1 here give 6 and 2 below.
    SetBoxShapeDimensions2D(scene.m_World, box, qeVMath::Quat(), 3.0f, 1.0f);
    GetBoxShapeDimensions2D(scene.m_World, box, qeVMath::Quat(), &width, &height);
    EXPECT_NEAR(6.0f, width, 1e-5f);
    EXPECT_NEAR(2.0f, height, 1e-5f);
    // The resized box is sound like any other polygon.
    SynchronizeObject2D(scene.m_World, object);
}

// Box2D asserts when a body's inertia about its centre of mass cancels to
// nothing in float, or when a polygon it weighs has no area: a small box far
// from its object's origin, and a polygon scaled down to nothing, must not
// bring the process down.
TEST(Physics2DObjects, MassStaysSoundForFarAndVanishingShapes)
{
    ContextParams params = NoGravity();
    params.m_AllowDynamicTransforms = 1;
    Scene scene(params);
    Owner owner;
    HCollisionShape2D box = scene.Box(0.5f, 0.5f);
    // Why this distance matters: a 1 x 1 box of mass 1 has an inertia of about 0.17 about its
    // centre, but about 1e8 about the origin. Floats near 1e8 are 8 apart, so subtracting one
    // large value from the other loses the small one.
    qeVMath::Vector3 far(10000.0f, 0.0f, 0.0f);
    qeVMath::Quat rotation;
    CollisionObjectParams object_params;
    object_params.m_UserData = &owner;
    HCollisionObject2D object = NewCollisionObject2D(scene.m_World, object_params, &box, &far, &rotation, 1);
    ASSERT_NE(nullptr, object);
    EXPECT_FLOAT_EQ(1.0f, GetMass2D(object));
    EXPECT_GT(GetBody2D(object)->GetInertia(), 0.0f);
    // Box2D works out the mass data again when fixed rotation changes, so the inertia must come
    // back positive after unlocking, not only after creation.
    SetLockedRotation2D(object, true);
    SetLockedRotation2D(object, false);
    EXPECT_GT(GetBody2D(object)->GetInertia(), 0.0f);
    scene.Step();

    // Shrinks the box to sides of 1e-7, an area of about 1e-14. The step below applies the scale
    // and must get through without an assertion.
    owner.m_Transform.m_Scale = qeVMath::Vector3(1e-7f);
    scene.Step();
    EXPECT_FALSE(UpdateMass2D(scene.m_World, object, 2.0f));   // no area left
    EXPECT_FLOAT_EQ(1.0f, GetMass2D(object));
}
