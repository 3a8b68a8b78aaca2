// The collision-object component on the 3D world: its operations table,
// properties, shape reads and writes, reloads, grid messages and the hooks
// of the scripts' Bullet interface, in a collection.
#include "test_collision_component.h"

#include <vector>

#include <qesdk/gameobject/gameobject_properties.h>
#include <qetest/log_capture.h>

#include <tile_map_ydf.h>

namespace
{
    using namespace qeCollisionTest;

    // Runs the shared collision fixture with the 3D physics type. The tests below mostly follow
    // one path: WriteBody writes the resources, Spawn makes objects from them, Init on the
    // collection brings them into the world, and Body and World then give the component and world
    // that the checks work on.
    class CollisionComponent3DTest : public CollisionComponentTest
    {
    protected:
        CollisionComponent3DTest() : CollisionComponentTest(PHYSICS_TYPE_3D) {}

        void TearDown() override
        {
            // The hooks are set through free functions, so they would outlive the test that set
            // them. They are cleared before the base class tears down, so nothing deleted there
            // calls back into this file.
            SetBullet3DWorldDeletedHook(0);
            SetBullet3DObjectDeletedHook(0);
            SetBullet3DObjectEnabledHook(0);
            SetBullet3DPostStepHook(0);
            CollisionComponentTest::TearDown();
        }

        // Game objects "/<name>.goc" over "/<name>.collisionobjectc".
        void WriteBody(const char* name, const char* type, float mass, const std::string& shapes)
        {
            // The name serves three times: in both paths and as the argument that becomes the
            // collision group. That is why a body written as "box" later answers with the hash of
            // "box" as its group.
            std::string object = std::string("/") + name + ".collisionobjectc";
            WriteObject(object.c_str(), type, mass, name, shapes);
            WriteGameObject((std::string("/") + name + ".goc").c_str(), object.c_str());
        }
    };

    // Slots the 3D world leaves empty answer as empty slots do: flips and
    // mass updates change nothing, every joint operation is not supported.
    TEST_F(CollisionComponent3DTest, EmptySlotsAnswerNotSupported)
    {
        WriteBody("box", "DYNAMIC", 2.0f, Box(1.0f, 1.0f, 1.0f));
        qeGameObject::HInstance a = Spawn("/box.goc", "/a", 0.0f, 0.0f);
        qeGameObject::HInstance b = Spawn("/box.goc", "/b", 5.0f, 0.0f);
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        CollisionWorld* world = World();
        CollisionComponent* ca = Body(a);
        CollisionComponent* cb = Body(b);
        EXPECT_EQ((uint32_t)PHYSICS_TYPE_3D, GetPhysicsEngineType(world));
        // The resource gave mass 2, and asking for 10 must leave it at 2.
        SetComponentMass(world, ca, 10.0f);
        EXPECT_NEAR(2.0f, qePhysics::GetMass3D(ca->m_Object3D), 1e-4f);
        qeVMath::Quat before = qePhysics::GetWorldRotation3D(ca->m_Object3D);
        FlipComponentHorizontally(world, ca, true);
        FlipComponentVertically(world, ca, true);
        // An exact comparison fits here: nothing should have recomputed the rotation, so not even
        // a rounding difference is accepted.
        EXPECT_EQ(before.w, qePhysics::GetWorldRotation3D(ca->m_Object3D).w);

        const uint64_t id = qeHashString64("j");
        const qeVMath::Vector3 origin(0.0f, 0.0f, 0.0f);
        qePhysics::ConnectJointParams params;
        qePhysics::JointType type;
        qeVMath::Vector3 force;
        float torque;
        // The list is evaluated from top to bottom. Since the connect is itself refused, the later
        // calls name a joint that was never made, and they must still answer "not supported"
        // rather than complain about the id. The output variables stay unset and are not looked
        // at.
        const JointResult results[] = {
            ConnectJoint(world, ca, id, origin, cb, origin, qePhysics::JOINT_TYPE_FIXED, params),
            DisconnectJoint(world, ca, id),
            ReadJointParams(world, ca, id, &type, &params),
            ReadJointType(world, ca, id, &type),
            WriteJointParams(world, ca, id, params),
            ReadJointReactionForce(world, ca, id, &force),
            ReadJointReactionTorque(world, ca, id, &torque),
        };
        for (JointResult result : results)
            EXPECT_EQ(JOINT_RESULT_NOT_SUPPORTED, result);

        // Unlike the joints, gravity and groups do work in 3D, so these calls are checked for
        // their real effect. "nobody" is a group no body here was written with, and setting it
        // must fail.
        SetWorldGravity(world, qeVMath::Vector3(0.0f, -3.0f, 0.0f));
        EXPECT_NEAR(-3.0f, GetWorldGravity(world).y, 1e-4f);
        EXPECT_EQ(qeHashString64("box"), GetComponentGroup(world, ca));
        EXPECT_FALSE(SetComponentGroup(world, ca, qeHashString64("nobody")));
    }

    // The physics properties; "bullet" warns on every get and set.
    TEST_F(CollisionComponent3DTest, PropertiesAndTheBulletWarning)
    {
        WriteBody("box", "DYNAMIC", 2.0f, Box(1.0f, 1.0f, 1.0f));
        qeGameObject::HInstance box = Spawn("/box.goc", "/box", 0.0f, 0.0f);
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        const uint64_t body = qeHashString64("body");
        qeGameObject::PropertyOptions options;
        qeGameObject::InitPropertyOptions(&options);
        using qeGameObject::PropertyVariant;
        const PropertyVariant vector = PropertyVariant::FromVector3(qeVMath::Vector3(1.0f, 2.0f, 3.0f));
        const PropertyVariant number = PropertyVariant::FromNumber(0.5);
        // One row is one set followed by one get. The two results are separate because a refused
        // set, such as a vector written to a damping, must leave the property readable.
        struct Case
        {
            const char*                  name;
            const PropertyVariant*       value;
            qeGameObject::PropertyResult set;
            qeGameObject::PropertyResult get;
        };
        // The mass row passes a number, the right type, so its refusal comes from the property
        // being read-only and not from a mismatch.
        const Case cases[] = {
            {"linear_velocity", &vector, qeGameObject::PROPERTY_RESULT_OK, qeGameObject::PROPERTY_RESULT_OK},
            {"angular_velocity", &vector, qeGameObject::PROPERTY_RESULT_OK, qeGameObject::PROPERTY_RESULT_OK},
            {"linear_damping", &number, qeGameObject::PROPERTY_RESULT_OK, qeGameObject::PROPERTY_RESULT_OK},
            {"angular_damping", &number, qeGameObject::PROPERTY_RESULT_OK, qeGameObject::PROPERTY_RESULT_OK},
            {"linear_damping", &vector, qeGameObject::PROPERTY_RESULT_TYPE_MISMATCH, qeGameObject::PROPERTY_RESULT_OK},
            {"linear_velocity", &number, qeGameObject::PROPERTY_RESULT_TYPE_MISMATCH, qeGameObject::PROPERTY_RESULT_OK},
            {"mass", &number, qeGameObject::PROPERTY_RESULT_READ_ONLY, qeGameObject::PROPERTY_RESULT_OK},
            {"bullet", &number, qeGameObject::PROPERTY_RESULT_NOT_FOUND, qeGameObject::PROPERTY_RESULT_NOT_FOUND},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            // A fresh capture for each row keeps warnings of earlier rows out of this row's
            // checks.
            qeTest::LogCapture log;
            EXPECT_EQ(c.set, qeGameObject::SetProperty(box, body, qeHashString64(c.name), options, *c.value));
            bool warned = log.Contains("WARNING:GAMESYS: 'bullet' property not supported in 3d physics mode");
            EXPECT_EQ(strcmp(c.name, "bullet") == 0, warned);
            // Drops the lines logged by the set, so that the count below covers the get alone: one
            // line for "bullet" and none for the other names.
            log.Take();
            qeGameObject::PropertyValue value;
            EXPECT_EQ(c.get, qeGameObject::GetProperty(box, body, qeHashString64(c.name), options, value));
            std::vector<std::string> lines = log.Take();
            EXPECT_EQ(strcmp(c.name, "bullet") == 0 ? 1u : 0u, lines.size());
            // Rows share two values, so comparing addresses tells which one was written. This
            // picks the two damping rows that accepted 0.5; the vector rows are left out.
            if (c.set == qeGameObject::PROPERTY_RESULT_OK && c.value == &number)
            {
                EXPECT_NEAR(0.5, value.m_Variant.m_Number, 1e-6);
            }
        }
        qeGameObject::PropertyValue value;
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, qeGameObject::GetProperty(box, body, qeHashString64("angular_velocity"), options, value));
        // Element 1 is y, so the vector (1, 2, 3) written in the loop reads back as 2. No Step
        // runs in between that could change the velocity.
        EXPECT_NEAR(2.0f, value.m_Variant.m_V4[1], 1e-3f);
        ASSERT_EQ(qeGameObject::PROPERTY_RESULT_OK, qeGameObject::GetProperty(box, body, qeHashString64("mass"), options, value));
        // Still the resource's 2, not the 0.5 that the loop tried to write.
        EXPECT_NEAR(2.0, value.m_Variant.m_Number, 1e-4);
    }

    // A sphere is written on a copy of its own when the object shared it;
    // boxes and capsules get new shapes; a write of another type than the
    // resource's, or past its shapes, answers false and changes nothing.
    TEST_F(CollisionComponent3DTest, ShapeWrites)
    {
        WriteBody("ball", "DYNAMIC", 1.0f, Sphere(1.0f));
        WriteBody("box", "STATIC", 0.0f, Box(1.0f, 2.0f, 3.0f));
        // Index 0 with count 2 takes both numbers of the data for a single capsule. The count is
        // of numbers, not shapes, so shape index 1 is already out of range for this body.
        WriteBody("pill", "STATIC", 0.0f,
                  "embedded_collision_shape { shapes { shape_type: SHAPE_TYPE_CAPSULE position { } rotation { w: 1 } index: 0 count: 2 }"
                  " data: [1, 4] }");
        qeGameObject::HInstance a = Spawn("/ball.goc", "/a", 0.0f, 0.0f);
        qeGameObject::HInstance b = Spawn("/ball.goc", "/b", 10.0f, 0.0f);
        qeGameObject::HInstance box = Spawn("/box.goc", "/box", 20.0f, 0.0f);
        qeGameObject::HInstance pill = Spawn("/pill.goc", "/pill", 30.0f, 0.0f);
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        CollisionWorld* world = World();
        CollisionComponent* ca = Body(a);
        CollisionComponent* cb = Body(b);
        // Both balls must start out on the resource's own shape. Without this the later checks
        // could not show that the write made a copy.
        void* shared = ca->m_Resource->m_Shapes[0];
        ASSERT_EQ(shared, qePhysics::GetChildShape3D(ca->m_Object3D, 0));
        ASSERT_EQ(shared, qePhysics::GetChildShape3D(cb->m_Object3D, 0));

        const float scale = 1.0f;   // the context's: reads come in physics units
        ShapeInfo shape = {};
        // Sphere dimensions are diameters: the ball written with radius 1 reads as 2, and this 6
        // stands for a radius of 3.
        ShapeInfo sphere = {{6.0f, 0.0f, 0.0f}, qeGameSystemYDF::SHAPE_TYPE_SPHERE};
        ASSERT_TRUE(WriteComponentShape(world, ca, 0, &sphere));
        ASSERT_TRUE(ReadComponentShape(world, ca, 0, &shape));
        EXPECT_NEAR(6.0f * scale, shape.m_Dimensions[0], 1e-3f);
        // The second ball still uses the resource's sphere, so it must keep its diameter of 2
        // while the first reads 6. The shared shape keeps radius 1, and the first ball now points
        // to another shape.
        ASSERT_TRUE(ReadComponentShape(world, cb, 0, &shape));
        EXPECT_NEAR(2.0f * scale, shape.m_Dimensions[0], 1e-3f);
        EXPECT_NEAR(1.0f * scale, qePhysics::GetSphereRadius3D(shared), 1e-4f);
        EXPECT_NE(shared, qePhysics::GetChildShape3D(ca->m_Object3D, 0));

        ShapeInfo box_shape = {{4.0f, 6.0f, 8.0f}, qeGameSystemYDF::SHAPE_TYPE_BOX};
        // The type is refused on the sphere, the index on the box, which has only shape 0. The
        // sphere must then still read as a sphere of 6.
        EXPECT_FALSE(WriteComponentShape(world, ca, 0, &box_shape));
        EXPECT_FALSE(WriteComponentShape(world, Body(box), 1, &box_shape));
        ASSERT_TRUE(ReadComponentShape(world, ca, 0, &shape));
        EXPECT_EQ((uint32_t)qeGameSystemYDF::SHAPE_TYPE_SPHERE, shape.m_Type);
        EXPECT_NEAR(6.0f * scale, shape.m_Dimensions[0], 1e-3f);

        ASSERT_TRUE(ReadComponentShape(world, Body(box), 0, &shape));
        // Box resources hold half extents while reads and writes use full sizes: Box(1, 2, 3)
        // reads 2 along x, and the 4, 6, 8 written next come back unchanged.
        EXPECT_NEAR(2.0f * scale, shape.m_Dimensions[0], 0.01f);
        ASSERT_TRUE(WriteComponentShape(world, Body(box), 0, &box_shape));
        ASSERT_TRUE(ReadComponentShape(world, Body(box), 0, &shape));
        EXPECT_NEAR(4.0f * scale, shape.m_Dimensions[0], 0.01f);
        EXPECT_NEAR(8.0f * scale, shape.m_Dimensions[2], 0.01f);

        // A capsule uses only the first two dimensions; the third is left at 0 and not checked.
        ShapeInfo capsule = {{2.0f, 6.0f, 0.0f}, qeGameSystemYDF::SHAPE_TYPE_CAPSULE};
        ASSERT_TRUE(WriteComponentShape(world, Body(pill), 0, &capsule));
        ASSERT_TRUE(ReadComponentShape(world, Body(pill), 0, &shape));
        EXPECT_EQ((uint32_t)qeGameSystemYDF::SHAPE_TYPE_CAPSULE, shape.m_Type);
        EXPECT_NEAR(2.0f * scale, shape.m_Dimensions[0], 1e-3f);
        EXPECT_NEAR(6.0f * scale, shape.m_Dimensions[1], 1e-3f);
        EXPECT_FALSE(ReadComponentShape(world, Body(pill), 1, &shape));
        // Steps the world with the new shapes in place. Nothing is asserted afterwards; the step
        // just has to get through.
        Step();
    }

    // Shapes from the scripts' interface: taken when the object accepts
    // them, else left to the caller.
    TEST_F(CollisionComponent3DTest, ReplacedShapesFromOutside)
    {
        WriteBody("box", "DYNAMIC", 1.0f, Box(1.0f, 1.0f, 1.0f));
        qeGameObject::HInstance box = Spawn("/box.goc", "/box", 0.0f, 0.0f);
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        CollisionWorld* world = World();
        CollisionComponent* component = Body(box);
        qePhysics::HContext3D context = m_Context.m_Context3D;
        void* sphere = qePhysics::NewSphereShape3D(context, 1.0f);
        void* bigger = qePhysics::NewBoxShape3D(context, qeVMath::Vector3(2.0f, 2.0f, 2.0f));
        // Each refused call leaves the shape with the caller, which is why the same box can be
        // offered again after two failures. A null world and a null shape are answered with false
        // as well.
        EXPECT_FALSE(ReplaceBullet3DComponentShape(world, component, 0, sphere));   // another kind
        EXPECT_FALSE(ReplaceBullet3DComponentShape(world, component, 1, bigger));   // past the shapes
        EXPECT_FALSE(ReplaceBullet3DComponentShape(0, component, 0, bigger));
        EXPECT_FALSE(ReplaceBullet3DComponentShape(world, component, 0, 0));
        ASSERT_TRUE(ReplaceBullet3DComponentShape(world, component, 0, bigger));
        EXPECT_EQ(bigger, qePhysics::GetChildShape3D(component->m_Object3D, 0));
        // Refreshing returns nothing, so the second call only shows that a null world is
        // tolerated.
        RefreshBullet3DComponentShape(world, component);
        RefreshBullet3DComponentShape(0, component);
        // Only the refused sphere is deleted here. The box was accepted and now belongs to the
        // component, so deleting it too would free it twice.
        qePhysics::DeleteCollisionShape3D(sphere);
        EXPECT_NE(nullptr, GetBullet3DCollisionObject(component));
        EXPECT_EQ(qePhysics::GetDynamicsWorld3D(world->m_World3D), GetBullet3DDynamicsWorld(world));
        SetBullet3DGravity(world, qeVMath::Vector3(0.0f, -2.0f, 0.0f));
        // Gravity set through the scripts' interface must be visible through the component's own
        // getter.
        EXPECT_NEAR(-2.0f, GetWorldGravity(world).y, 1e-4f);
        EXPECT_FALSE(IsBullet3DWorldStepping(0));
    }

    // A reload keeps a disabled component disabled and one not yet added
    // not added.
    TEST_F(CollisionComponent3DTest, ReloadKeepsTheFlags)
    {
        WriteBody("box", "DYNAMIC", 1.0f, Box(1.0f, 1.0f, 1.0f));
        qeGameObject::HInstance box = Spawn("/box.goc", "/box", 0.0f, 0.0f);
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        CollisionWorld* world = World();
        CollisionComponent* component = Body(box);
        ASSERT_TRUE(Post(box, qeHashString64("disable")));
        // Spawned after the collection's Init, this object has a component but is not yet in the
        // update. The first one is in the update but disabled, so the reload meets both cases at
        // once.
        qeGameObject::HInstance late = SpawnLater("/box.goc", "/late", 5.0f, 0.0f);
        CollisionComponent* late_component = Body(late);
        // Overwrites the same path with a box twice as large, so the reload has a real change to
        // carry to both components.
        WriteObject("/box.collisionobjectc", "DYNAMIC", 1.0f, "box", Box(2.0f, 2.0f, 2.0f));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/box.collisionobjectc", 0));
        EXPECT_FALSE(world->m_Ops->m_IsComponentEnabled(world, component));
        EXPECT_TRUE(IsAddedToUpdate(component));
        EXPECT_FALSE(IsAddedToUpdate(late_component));
        // Enabled and added are separate states: this flag is already set although the component
        // has not joined the update.
        EXPECT_TRUE(late_component->m_Flags & COLLISION_FLAG_ENABLED);
        ASSERT_TRUE(Post(box, qeHashString64("enable")));
        EXPECT_TRUE(world->m_Ops->m_IsComponentEnabled(world, component));
        // The step is what adds the late component, and it comes in enabled because the reload
        // kept its flag.
        Step();
        EXPECT_TRUE(IsAddedToUpdate(late_component));
        EXPECT_TRUE(world->m_Ops->m_IsComponentEnabled(world, late_component));
    }

    // Tile grids are the 2D world's.
    TEST_F(CollisionComponent3DTest, GridMessagesAreRefused)
    {
        WriteBody("box", "STATIC", 0.0f, Box(1.0f, 1.0f, 1.0f));
        qeGameObject::HInstance box = Spawn("/box.goc", "/box", 0.0f, 0.0f);
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        qeTest::LogCapture log;
        qeGameSystemYDF::SetGridShapeHull hull = {0, 0, 0, 0, 0, 0, 0};
        EXPECT_FALSE(Post(box, hull));
        EXPECT_TRUE(log.Contains("ERROR:GAMESYS: Grid shape hulls can only be set for 2D physics."));
        qeGameSystemYDF::EnableGridShapeLayer layer = {0, 1};
        EXPECT_FALSE(Post(box, layer));
        // The capture still holds the hull error, so each check looks for its own message text.
        EXPECT_TRUE(log.Contains("ERROR:GAMESYS: Grid shape layers can only be enabled for 2D physics."));
    }

    // The hooks are plain functions without a user argument, so they record into one shared
    // object. The stepping flag starts as true, so the test can only see false if the post-step
    // hook really ran.
    struct HookCalls
    {
        CollisionWorld*                  m_World = 0;
        std::vector<std::string>         m_Calls;
        std::vector<btCollisionObject*>  m_Objects;
        bool                             m_SteppingInPostStep = true;
    };
    HookCalls g_Hooks;

    void OnWorldDeleted(btDiscreteDynamicsWorld*) { g_Hooks.m_Calls.push_back("world deleted"); }
    void OnObjectDeleted(btCollisionObject* object)
    {
        g_Hooks.m_Calls.push_back("object deleted");
        // The pointer is kept for comparison only. The object is gone by the time the test looks
        // at the list, so it must not be dereferenced.
        g_Hooks.m_Objects.push_back(object);
    }
    void OnObjectEnabled(btDiscreteDynamicsWorld*, btCollisionObject* object, bool enabled)
    {
        g_Hooks.m_Calls.push_back(enabled ? "enabled" : "disabled");
        g_Hooks.m_Objects.push_back(object);
    }
    void OnPostStep(btDiscreteDynamicsWorld*)
    {
        g_Hooks.m_Calls.push_back("post step");
        // Asked from inside the hook, because the point is that the world no longer counts as
        // stepping when the hook runs.
        g_Hooks.m_SteppingInPostStep = IsBullet3DWorldStepping(g_Hooks.m_World);
    }

    // The four hooks, in the order the scripts' interface relies on.
    TEST_F(CollisionComponent3DTest, HooksFollowWorldsAndObjects)
    {
        // Clears the shared record, so calls from an earlier run in the same process cannot count.
        // The hooks are installed before the spawn so that no event is missed.
        g_Hooks = HookCalls();
        SetBullet3DWorldDeletedHook(OnWorldDeleted);
        SetBullet3DObjectDeletedHook(OnObjectDeleted);
        SetBullet3DObjectEnabledHook(OnObjectEnabled);
        SetBullet3DPostStepHook(OnPostStep);
        WriteBody("box", "DYNAMIC", 1.0f, Box(1.0f, 1.0f, 1.0f));
        qeGameObject::HInstance a = Spawn("/box.goc", "/a", 0.0f, 0.0f);
        ASSERT_NE(0u, a);
        CollisionComponent* component = Body(a);
        // Before the object's init the post waits for it: the object joins
        // the world enabled at its init, and the post disables it then.
        ASSERT_TRUE(Post(a, qeHashString64("disable")));
        EXPECT_TRUE(g_Hooks.m_Calls.empty());
        ASSERT_TRUE(qeGameObject::Init(m_Collection));
        // Must be set before Step: the post-step hook asks about this world, and a null one
        // answers false anyway, which would make the check below meaningless.
        g_Hooks.m_World = World();
        btCollisionObject* object = GetBullet3DCollisionObject(component);
        ASSERT_TRUE(Post(a, qeHashString64("enable")));
        Step();
        EXPECT_FALSE(g_Hooks.m_SteppingInPostStep);
        // Deleted inside the test because TearDown clears the hooks first, and the deletion calls
        // would then go unseen. The member is zeroed to mark the collection as gone.
        qeGameObject::DeleteCollection(m_Collection);
        m_Collection = 0;
        // Init gives "enabled" and then "disabled" from the waiting post, the second post gives
        // "enabled", Step gives "post step", and deleting the collection gives "object deleted".
        const std::vector<std::string> expected = {"enabled", "disabled", "enabled", "post step", "object deleted"};
        // Guards the range below, which would run past the end if fewer than five calls came. Only
        // the first five are compared in order, and the world's deletion must come last, after its
        // object's.
        ASSERT_LE(expected.size(), g_Hooks.m_Calls.size());
        EXPECT_EQ(expected, std::vector<std::string>(g_Hooks.m_Calls.begin(), g_Hooks.m_Calls.begin() + expected.size()));
        EXPECT_EQ("world deleted", g_Hooks.m_Calls.back());
        // Enabling, disabling and deletion must all report the same Bullet object, so toggling the
        // component may not replace it.
        for (btCollisionObject* seen : g_Hooks.m_Objects)
            EXPECT_EQ(object, seen);
    }
}
