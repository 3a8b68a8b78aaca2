/*
 * Checks how 3D collision shapes and objects are made, copied, changed and refused, on top of the
 * World3DTest fixture and with direct looks into the Bullet objects behind the handles. Shapes
 * come first: their units, their input checks, and how copies share mesh geometry or carry over
 * scaling and margin. Objects built from those shapes follow, with tests for mass rules, enabling,
 * private copies of child shapes and collision filters. Ownership runs through all of it: shapes
 * passed to Keep or objects put in m_Objects are left to the fixture, while tests that delete by
 * hand must remove an object before the shape it uses.
 */
#include "physics_3d_fixture.h"

#include <qetest/log_capture.h>

#include <BulletCollision/Gimpact/btGImpactShape.h>

#include <math.h>
#include <string>

using namespace qePhysics;
using namespace qeTest3D;

namespace
{
    // Two triangles making the unit square in the plane z = 0, and a second
    // square at z = 1 behind it.
    const float QUADS[] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0,
                           -1, -1, 1, 1, -1, 1, 1, 1, 1, -1, 1, 1};
    // Vertices 0 to 3 make the square at z = 0 and 4 to 7 the one at z = 1. The first three or six
    // indices alone stay within the front square.
    const uint32_t QUAD_INDICES[] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};

    // The cast is unchecked, so this is only for objects whose root shape is a compound. The tests
    // here call it on objects made from two or three shapes.
    btCompoundShape* Compound(HCollisionObject3D object)
    {
        return (btCompoundShape*)GetBulletObject3D(object)->getCollisionShape();
    }
}

TEST_F(World3DTest, ShapesAreMadeInPhysicsUnits)
{
    // Replaces the fixture's setup with one at scale 0.5, so a length that was not converted would
    // be off by a factor of two.
    Make(0.5f, false);
    HCollisionShape3D sphere = Keep(NewSphereShape3D(m_Context, 1.0f));
    EXPECT_FLOAT_EQ(0.5f, ((btSphereShape*)sphere)->getRadius());
    // The getter answers in physics units: the world radius of 1 is reported as 0.5, not converted
    // back.
    EXPECT_FLOAT_EQ(0.5f, GetSphereRadius3D(sphere));
    HCollisionShape3D box = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(2.0f, 4.0f, 6.0f)));
    // The half extent of 6 along z becomes 3.
    EXPECT_FLOAT_EQ(3.0f, GetBoxHalfExtents3D(box).z);
    HCollisionShape3D capsule = Keep(NewCapsuleShape3D(m_Context, 1.0f, 4.0f));
    float radius = 0.0f, half_height = 0.0f;
    // The height of 4 is halved and then scaled: 4 / 2 x 0.5 = 1.
    ASSERT_TRUE(GetCapsuleSize3D(capsule, &radius, &half_height));
    EXPECT_FLOAT_EQ(0.5f, radius);
    EXPECT_FLOAT_EQ(1.0f, half_height);
    const float points[] = {0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 2};
    HCollisionShape3D hull = Keep(NewHullShape3D(m_Context, points, 4));
    EXPECT_EQ(4, ((btConvexHullShape*)hull)->getNumPoints());
    // Point 1 is (2, 0, 0) in the input and is stored with x = 1.
    EXPECT_FLOAT_EQ(1.0f, ((btConvexHullShape*)hull)->getUnscaledPoints()[1].x());
    // The setter takes physics units as well, so 2 stays 2 in spite of the scale.
    ASSERT_TRUE(SetSphereRadius3D(sphere, 2.0f));
    EXPECT_FLOAT_EQ(2.0f, GetSphereRadius3D(sphere));
    // Bullet treats a sphere's radius as its margin, so the margin has to follow a new radius.
    EXPECT_FLOAT_EQ(2.0f, ((btSphereShape*)sphere)->getMargin());
}

TEST_F(World3DTest, BadShapeInputIsRefused)
{
    // Must exist before the table, since the shapes are created, and their errors logged, while
    // the rows are initialised.
    qeTest::LogCapture log;
    // With 8 vertices the last valid index is 7, so 8 is the first one out of range.
    const uint32_t far_index[] = {0, 1, 8};
    const uint32_t first_index[] = {0, 0, 0};
    // All three indices are valid for a single vertex, which leaves the NaN coordinate as the only
    // reason to refuse that mesh.
    const float nan_points[] = {0, 0, NAN};
    struct Row
    {
        const char*       m_Name;
        HCollisionShape3D m_Shape;
    } rows[] = {
        {"zero radius", NewSphereShape3D(m_Context, 0.0f)},
        {"negative radius", NewSphereShape3D(m_Context, -1.0f)},
        {"infinite radius", NewSphereShape3D(m_Context, INFINITY)},
        {"flat box", NewBoxShape3D(m_Context, qeVMath::Vector3(1.0f, 0.0f, 1.0f))},
        {"NaN box", NewBoxShape3D(m_Context, qeVMath::Vector3(1.0f, NAN, 1.0f))},
        {"capsule without radius", NewCapsuleShape3D(m_Context, 0.0f, 1.0f)},
        {"capsule of negative height", NewCapsuleShape3D(m_Context, 1.0f, -1.0f)},
        {"hull of no points", NewHullShape3D(m_Context, QUADS, 0)},
        {"hull of NaN", NewHullShape3D(m_Context, nan_points, 1)},
        {"mesh index past the vertices", NewMeshShape3D(m_Context, QUADS, 8, far_index, 3, COLLISION_OBJECT_TYPE_STATIC)},
        {"mesh of 4 indices", NewMeshShape3D(m_Context, QUADS, 8, QUAD_INDICES, 4, COLLISION_OBJECT_TYPE_DYNAMIC)},
        {"mesh of no indices", NewMeshShape3D(m_Context, QUADS, 8, QUAD_INDICES, 0, COLLISION_OBJECT_TYPE_DYNAMIC)},
        {"mesh of no vertices", NewMeshShape3D(m_Context, QUADS, 0, QUAD_INDICES, 3, COLLISION_OBJECT_TYPE_DYNAMIC)},
        {"mesh without indices", NewMeshShape3D(m_Context, QUADS, 8, 0, 3, COLLISION_OBJECT_TYPE_DYNAMIC)},
        {"mesh of NaN", NewMeshShape3D(m_Context, nan_points, 1, first_index, 3, COLLISION_OBJECT_TYPE_DYNAMIC)},
    };
    // Every row must have come back null, so there is nothing to hand to Keep.
    for (const Row& row : rows)
        EXPECT_EQ(nullptr, row.m_Shape) << row.m_Name;
    EXPECT_TRUE(log.Contains("ERROR:PHYSICS: Mesh shape index 2 is 8, past the 8 vertices."));

    // Accessors of the wrong kind answer nothing rather than misread.
    HCollisionShape3D box = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(1.0f)));
    HCollisionShape3D sphere = Keep(NewSphereShape3D(m_Context, 1.0f));
    // Filled with -1 so that a failed query which still wrote to its outputs would be noticed.
    float radius = -1.0f, half_height = -1.0f;
    EXPECT_EQ(0.0f, GetSphereRadius3D(box));
    EXPECT_FALSE(SetSphereRadius3D(box, 1.0f));
    EXPECT_EQ(0.0f, GetBoxHalfExtents3D(sphere).x);
    EXPECT_FALSE(GetCapsuleSize3D(sphere, &radius, &half_height));
    EXPECT_EQ(-1.0f, radius);
    EXPECT_TRUE(log.Contains("ERROR:PHYSICS: The collision shape is not a sphere."));
    EXPECT_TRUE(log.Contains("ERROR:PHYSICS: The collision shape is not a capsule."));
}

TEST_F(World3DTest, MeshesShareTheirGeometryWithCopies)
{
    // A static mesh uses Bullet's triangle mesh shape; the types that can move or act as triggers
    // use the GImpact shape.
    struct Row
    {
        uint32_t m_ObjectType;
        int      m_ShapeType;
    } rows[] = {
        {COLLISION_OBJECT_TYPE_STATIC, TRIANGLE_MESH_SHAPE_PROXYTYPE},
        {COLLISION_OBJECT_TYPE_DYNAMIC, GIMPACT_SHAPE_PROXYTYPE},
        {COLLISION_OBJECT_TYPE_KINEMATIC, GIMPACT_SHAPE_PROXYTYPE},
        {COLLISION_OBJECT_TYPE_TRIGGER, GIMPACT_SHAPE_PROXYTYPE},
    };
    for (const Row& row : rows)
    {
        // Not passed to Keep, because the test deletes source and copy itself to watch the
        // reference count.
        HCollisionShape3D mesh = NewMeshShape3D(m_Context, QUADS, 8, QUAD_INDICES, 12, row.m_ObjectType);
        ASSERT_NE(nullptr, mesh);
        EXPECT_EQ(row.m_ShapeType, ((btCollisionShape*)mesh)->getShapeType()) << row.m_ObjectType;
        EXPECT_EQ(1u, GetMeshShapeRefCount3D(mesh));
        HCollisionShape3D copy = CloneShape3D(mesh);
        ASSERT_NE(nullptr, copy);
        EXPECT_EQ(row.m_ShapeType, ((btCollisionShape*)copy)->getShapeType());
        // The copy points at the same geometry, so the count goes from 1 to 2 and either shape
        // reports it.
        EXPECT_EQ(2u, GetMeshShapeRefCount3D(copy));
        // Deleting the source only drops its reference. The geometry has to stay for the copy,
        // which the ray cast then uses.
        DeleteCollisionShape3D(mesh);
        EXPECT_EQ(1u, GetMeshShapeRefCount3D(copy));
        // The copy's triangles outlive the source: a ray still meets them.
        if (row.m_ObjectType != COLLISION_OBJECT_TYPE_TRIGGER)
        {
            CollisionObjectParams params;
            params.m_Type = row.m_ObjectType;
            // Only the dynamic row may have a positive mass; creation refuses it for the others.
            params.m_Mass = row.m_ObjectType == COLLISION_OBJECT_TYPE_DYNAMIC ? 1.0f : 0.0f;
            HCollisionObject3D object = NewCollisionObject3D(m_World, params, &copy, 1);
            RayCastRequest request;
            // The ray runs along z through both squares, and the single result must be the nearer
            // one at z = 0.
            request.m_From = qeVMath::Vector3(0.5f, 0.5f, -5.0f);
            request.m_To = qeVMath::Vector3(0.5f, 0.5f, 5.0f);
            qeArray<RayCastResult> results;
            RayCast3D(m_World, request, results);
            ASSERT_EQ(1u, results.Size()) << row.m_ObjectType;
            EXPECT_NEAR(0.0f, results[0].m_Position.z, 1e-4f);
            // The object goes before the shape it refers to is deleted below.
            DeleteCollisionObject3D(m_World, object);
        }
        DeleteCollisionShape3D(copy);   // the last reference: ASan reports a leak otherwise
    }
}

TEST_F(World3DTest, CopiesKeepWorldSizeAtTheirScaling)
{
    HCollisionShape3D box = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(1.0f, 2.0f, 3.0f)));
    ((btCollisionShape*)box)->setMargin(0.1f);
    ((btCollisionShape*)box)->setLocalScaling(btVector3(2.0f, 2.0f, 2.0f));
    // The source now has a margin of 0.1 and a scaling of 2, both different from a fresh box. A
    // copy made from the half extents alone would lose them, or apply the scaling twice.
    HCollisionShape3D copy = Keep(CloneShape3D(box));
    ASSERT_NE(nullptr, copy);
    btBoxShape* source = (btBoxShape*)box;
    btBoxShape* box_copy = (btBoxShape*)copy;
    EXPECT_EQ(source->getLocalScaling(), box_copy->getLocalScaling());
    EXPECT_FLOAT_EQ(source->getMargin(), box_copy->getMargin());
    // The full size is compared axis by axis with a tolerance, as removing and adding the margin
    // again can cost some rounding.
    for (int axis = 0; axis < 3; ++axis)
        EXPECT_NEAR(source->getHalfExtentsWithMargin()[axis], box_copy->getHalfExtentsWithMargin()[axis], 1e-5f) << axis;

    HCollisionShape3D sphere = Keep(NewSphereShape3D(m_Context, 1.0f));
    ((btCollisionShape*)sphere)->setLocalScaling(btVector3(2.0f, 2.0f, 2.0f));
    HCollisionShape3D sphere_copy = Keep(CloneShape3D(sphere));
    // The radius of 1 at scaling 2 reads as 2, so the getter includes the local scaling, and the
    // copy must not scale it a second time.
    EXPECT_FLOAT_EQ(2.0f, GetSphereRadius3D(sphere_copy));

    HCollisionShape3D capsule = Keep(NewCapsuleShape3D(m_Context, 1.0f, 4.0f));
    HCollisionShape3D capsule_copy = Keep(CloneShape3D(capsule));
    float radius = 0.0f, half_height = 0.0f;
    ASSERT_TRUE(GetCapsuleSize3D(capsule_copy, &radius, &half_height));
    EXPECT_FLOAT_EQ(1.0f, radius);
    // Height 4 gives a half height of 2, and this must survive the copy without being halved
    // again.
    EXPECT_FLOAT_EQ(2.0f, half_height);

    // Shapes of other kinds are not copied.
    btCompoundShape compound;
    // These live on the stack and belong to the test. A null answer also means there is no copy to
    // delete.
    btConeShape cone(1.0f, 2.0f);
    btCylinderShape cylinder(btVector3(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(nullptr, CloneShape3D(&compound));
    EXPECT_EQ(nullptr, CloneShape3D(&cone));
    EXPECT_EQ(nullptr, CloneShape3D(&cylinder));
}

TEST_F(World3DTest, ReplaceShapeLeavesOneChildWithTheNewShape)
{
    HCollisionShape3D old_shape = Keep(NewSphereShape3D(m_Context, 1.0f));
    HCollisionShape3D other = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(1.0f)));
    HCollisionShape3D new_shape = Keep(NewSphereShape3D(m_Context, 2.0f));
    // The shape to be replaced appears twice, at x = 1 and at x = -1, with another shape between
    // them.
    HCollisionShape3D shapes[] = {old_shape, other, old_shape};
    qeVMath::Vector3 translations[] = {qeVMath::Vector3(1.0f, 0.0f, 0.0f), qeVMath::Vector3(), qeVMath::Vector3(-1.0f, 0.0f, 0.0f)};
    qeVMath::Quat rotations[3];
    CollisionObjectParams params;
    HCollisionObject3D object = NewCollisionObject3D(m_World, params, shapes, translations, rotations, 3);
    ASSERT_NE(nullptr, object);
    m_Objects.push_back(object);
    ReplaceShape3D(m_Context, old_shape, new_shape);
    btCompoundShape* compound = Compound(object);
    // Three children become two: one use of the old shape takes the new one and the other is
    // removed.
    ASSERT_EQ(2, compound->getNumChildShapes());
    int found = -1;
    // The order of the children is not assumed, as Bullet moves the last child into the place of a
    // removed one.
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_NE(old_shape, compound->getChildShape(i));
        if (compound->getChildShape(i) == new_shape)
            found = i;
    }
    ASSERT_GE(found, 0);
    // The first use keeps its place, so the new shape sits at x = 1 and not at -1.
    EXPECT_FLOAT_EQ(1.0f, compound->getChildTransform(found).getOrigin().x());
}

TEST_F(World3DTest, MassesMustFitTheType)
{
    qeTest::LogCapture log;
    HCollisionShape3D box = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(1.0f)));
    // Zero mass is wrong only for a dynamic object and positive mass only for the other types. A
    // negative mass is accepted for both types tried here.
    struct Row
    {
        uint32_t    m_Type;
        float       m_Mass;
        const char* m_Error;   // null: accepted
    } rows[] = {
        {COLLISION_OBJECT_TYPE_DYNAMIC, 0.0f, "Collision objects can not be dynamic and have zero mass."},
        {COLLISION_OBJECT_TYPE_STATIC, 1.0f, "Only dynamic collision objects can have a positive mass."},
        {COLLISION_OBJECT_TYPE_TRIGGER, 1.0f, "Only dynamic collision objects can have a positive mass."},
        {COLLISION_OBJECT_TYPE_STATIC, -1.0f, 0},
        {COLLISION_OBJECT_TYPE_DYNAMIC, -1.0f, 0},
    };
    for (const Row& row : rows)
    {
        CollisionObjectParams params;
        params.m_Type = row.m_Type;
        params.m_Mass = row.m_Mass;
        HCollisionObject3D object = NewCollisionObject3D(m_World, params, &box, 1);
        // An object must come back exactly when the row has no error text.
        EXPECT_EQ(row.m_Error == 0, object != nullptr) << row.m_Type << " " << row.m_Mass;
        if (row.m_Error)
        {
            EXPECT_TRUE(log.Contains(std::string("ERROR:PHYSICS: ") + row.m_Error));
        }
        if (object)
            DeleteCollisionObject3D(m_World, object);
    }
    CollisionObjectParams params;
    // The shape pointer is valid here; it is the count of 0 that causes the refusal.
    EXPECT_EQ(nullptr, NewCollisionObject3D(m_World, params, &box, 0));
    EXPECT_TRUE(log.Contains("ERROR:PHYSICS: Collision objects must have a shape."));
}

TEST_F(World3DTest, EnablingPlacesABodyAtItsGameObjectAndAtRest)
{
    HCollisionShape3D box = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(0.5f)));
    CollisionObjectParams params;
    params.m_UserData = NewGameObject(qeVMath::Vector3(1.0f, 2.0f, 3.0f));
    // The object is created but kept out of the Bullet world, so the world's count of collision
    // objects is still 0.
    params.m_Enabled = 0;
    HCollisionObject3D object = NewCollisionObject3D(m_World, params, &box, 1);
    ASSERT_NE(nullptr, object);
    m_Objects.push_back(object);
    EXPECT_FALSE(IsEnabled3D(object));
    EXPECT_EQ(0, GetDynamicsWorld3D(m_World)->getNumCollisionObjects());
    // The owner moves while the object is disabled. Enabling must read the transform afresh
    // instead of using the one from creation.
    Owner(object)->m_Transform.m_Translation = qeVMath::Vector3(4.0f, 5.0f, 6.0f);
    SetEnabled3D(m_World, object, true);
    EXPECT_TRUE(IsEnabled3D(object));
    EXPECT_FLOAT_EQ(4.0f, GetWorldPosition3D(m_Context, object).x);
    EXPECT_FLOAT_EQ(6.0f, GetWorldPosition3D(m_Context, object).z);

    SetLinearVelocity3D(m_Context, object, qeVMath::Vector3(3.0f, 0.0f, 0.0f));
    SetAngularVelocity3D(m_Context, object, qeVMath::Vector3(0.0f, 1.0f, 0.0f));
    // The force acts at the body's own position, so it adds no torque and the total is simply 10
    // along y.
    ApplyForce3D(m_Context, object, qeVMath::Vector3(0.0f, 10.0f, 0.0f), qeVMath::Vector3(4.0f, 5.0f, 6.0f));
    EXPECT_FLOAT_EQ(10.0f, GetTotalForce3D(m_Context, object).y);
    // Switching off and on again must discard the velocities and the force set above; otherwise
    // the body would carry on with its old motion.
    SetEnabled3D(m_World, object, false);
    EXPECT_FALSE(IsEnabled3D(object));
    SetEnabled3D(m_World, object, true);
    EXPECT_EQ(0.0f, GetLinearVelocity3D(m_Context, object).x);
    EXPECT_EQ(0.0f, GetAngularVelocity3D(m_Context, object).y);
    EXPECT_EQ(0.0f, GetTotalForce3D(m_Context, object).y);
}

TEST_F(World3DTest, ObjectsCopyTheirShapesOnlyWhenTheyScaleThem)
{
    HCollisionShape3D sphere = Keep(NewSphereShape3D(m_Context, 1.0f));
    HCollisionShape3D box = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(1.0f)));
    HCollisionShape3D shapes[] = {sphere, box};
    // At scale 1 the object uses the caller's shapes directly. Any other scale would change shapes
    // that other objects may share, so the object has to make its own copies.
    struct Row
    {
        qeVMath::Vector3 m_Scale;
        bool             m_Copies;
        // The factor checked on the y axis is 2 although the owner's y scale is 3: the three
        // components are reduced to one uniform factor.
        float            m_Scaling;
    } rows[] = {{qeVMath::Vector3(1.0f), false, 1.0f}, {qeVMath::Vector3(2.0f, 3.0f, 4.0f), true, 2.0f}};
    for (const Row& row : rows)
    {
        CollisionObjectParams params;
        GameObject* owner = NewGameObject(qeVMath::Vector3());
        owner->m_Transform.m_Scale = row.m_Scale;
        params.m_UserData = owner;
        HCollisionObject3D object = NewCollisionObject3D(m_World, params, shapes, 2);
        ASSERT_NE(nullptr, object);
        m_Objects.push_back(object);
        HCollisionShape3D children[2] = {0, 0};
        EXPECT_EQ(2u, GetCollisionShapes3D(object, children, 2));
        EXPECT_EQ(row.m_Copies, children[0] != sphere);
        EXPECT_EQ(row.m_Copies, children[1] != box);
        EXPECT_FLOAT_EQ(row.m_Scaling, Compound(object)->getLocalScaling().y());
        // Two children have the indices 0 and 1, so 2 is the first one past the end and gives
        // null.
        EXPECT_EQ(nullptr, GetChildShape3D(object, 2));
    }
}

TEST_F(World3DTest, ChildShapesChangeOnlyForTheirOwnKind)
{
    HCollisionShape3D sphere = Keep(NewSphereShape3D(m_Context, 1.0f));
    HCollisionShape3D box = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(1.0f)));
    HCollisionObject3D object = Add(sphere, COLLISION_OBJECT_TYPE_DYNAMIC, qeVMath::Vector3());
    // A child can only be exchanged for a shape of the same kind: a box is refused where a sphere
    // was, and giving the same sphere again is accepted.
    EXPECT_FALSE(SetChildShape3D(object, 0, box));
    EXPECT_TRUE(SetChildShape3D(object, 0, sphere));
    EXPECT_EQ(sphere, GetChildShape3D(object, 0));
    // The object has a single child, so index 1 is refused even for a sphere.
    EXPECT_FALSE(SetChildShape3D(object, 1, sphere));

    // The first unique request copies; the second finds the copy.
    HCollisionShape3D unique = 0;
    ASSERT_TRUE(GetUniqueChildShape3D(object, 0, &unique));
    EXPECT_NE(sphere, unique);
    // The copy has replaced the shared sphere inside the object, so changing its radius leaves the
    // original alone.
    EXPECT_EQ(unique, GetChildShape3D(object, 0));
    HCollisionShape3D again = 0;
    ASSERT_TRUE(GetUniqueChildShape3D(object, 0, &again));
    EXPECT_EQ(unique, again);
    EXPECT_FALSE(GetUniqueChildShape3D(object, 3, &again));

    // A size change reaches the body once the object is refreshed.
    ASSERT_TRUE(SetSphereRadius3D(unique, 3.0f));
    RefreshCollisionObject3D(m_World, object);
    btVector3 min, max;
    // The bounds are taken at the identity transform, so the maximum along x is the new radius of
    // 3, give or take Bullet's margin.
    GetBulletObject3D(object)->getCollisionShape()->getAabb(btTransform::getIdentity(), min, max);
    EXPECT_NEAR(3.0f, max.x(), 0.1f);
    // Refreshing for the new size must leave the mass as it was.
    EXPECT_FLOAT_EQ(1.0f, GetMass3D(object));
    // Handing over another copy replaces and frees the owned one (ASan).
    EXPECT_TRUE(SetChildShape3D(object, 0, CloneShape3D(sphere)));
}

TEST_F(World3DTest, GroupsAndMasksReAddEnabledObjects)
{
    HCollisionShape3D box = Keep(NewBoxShape3D(m_Context, qeVMath::Vector3(0.5f)));
    // Group 1 with mask 3, so the object starts with the mask bits 1 and 2 set.
    HCollisionObject3D first = Add(box, COLLISION_OBJECT_TYPE_STATIC, qeVMath::Vector3(), 0.0f, 1, 3);
    // A second object is needed to make the re-adding visible. Alone in the list, the first would
    // always return to index 0.
    Add(box, COLLISION_OBJECT_TYPE_STATIC, qeVMath::Vector3(5.0f, 0.0f, 0.0f));
    btCollisionObject* bt_first = GetBulletObject3D(first);
    ASSERT_EQ(0, bt_first->getWorldArrayIndex());
    // Bullet takes groups and masks only when an object is added: a re-added
    // object moves to the end of the world's list.
    SetMaskBit3D(m_World, first, 2, true);
    // Bit 2 was already part of mask 3, so the value is unchanged, yet the object is still
    // re-added and moves behind the second one.
    EXPECT_EQ(1, bt_first->getWorldArrayIndex());
    EXPECT_TRUE(GetMaskBit3D(first, 2));
    SetMaskBit3D(m_World, first, 1, false);
    EXPECT_FALSE(GetMaskBit3D(first, 1));
    // Clearing 1 from mask 3 leaves 2. The bits are passed as values, not as positions, and the
    // check reads the broadphase handle because that is where Bullet filters pairs.
    EXPECT_EQ(2, bt_first->getBroadphaseHandle()->m_collisionFilterMask);
    SetGroup3D(m_World, first, 4);
    EXPECT_EQ(4, GetGroup3D(first));
    // The object's own record and the broadphase handle must agree; updating only the former would
    // leave the old group in force.
    EXPECT_EQ(4, bt_first->getBroadphaseHandle()->m_collisionFilterGroup);
}
