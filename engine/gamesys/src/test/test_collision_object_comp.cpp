// The collision-object component in a collection, on the 2D and on the 3D
// world: the step in the fixed or the variable pass, overflow warnings,
// collision groups, ray-cast requests of "@physics", enabling, masses and
// the collection's tear-down.
#include "test_collision_world.h"

#include <qesdk/physics/physics_2d.h>
#include <qesdk/physics/physics_3d.h>
#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/gameobject/scene_node.h>
#include <qetest/log_capture.h>

namespace
{
    using namespace qeGameSystem;
    using namespace qeGameSystemTest;

    // Each TEST_P of this fixture runs once on a 2D and once on a 3D world. The usual order in a
    // test is to write prototypes, spawn instances, call Init and then run frames; settings in
    // m_Context that size the world have to be changed before the first Spawn.
    class CollisionObjectComponentTest : public CollisionWorldTest
    {
    protected:
        // A dynamic ball "ball" resting on a static floor "floor" whose top
        // is at y = 0; only the ball reports collisions (one response a step).
        void SpawnBallOnFloor(const char* ball_extra = "")
        {
            // Two objects collide only if each one's mask names the other's group, so "ball" and
            // "floor" refer to each other in both prototypes.
            WriteObjectPrototype("ball", std::string("type: COLLISION_OBJECT_TYPE_DYNAMIC mass: 1 group: \"ball\" mask: \"floor\" "
                                                     "event_contact: false ") + ball_extra + SphereShape(1.0f));
            WriteObjectPrototype("floor", "type: COLLISION_OBJECT_TYPE_STATIC mass: 0 group: \"floor\" mask: \"ball\" "
                                          "event_collision: false event_contact: false " + BoxShape(20.0f, 1.0f, 20.0f));
            ASSERT_TRUE(Spawn("floor", "floor", qeVMath::Vector3(0.0f, -1.0f, 0.0f)));
            // With radius 1 the lowest point of the ball is at 0.99 - 1 = -0.01, just inside the
            // floor, so the very first step already reports a collision.
            ASSERT_TRUE(Spawn("ball", "ball", qeVMath::Vector3(0.0f, 0.99f, 0.0f)));
            ASSERT_TRUE(Init());
        }

        // Counts what has arrived since Received() was last cleared, not what the last frame
        // added.
        size_t Collisions() { return ReceivedBy("ball", qeGameSystemYDF::CollisionResponse::m_YDFDescriptor).size(); }
    };

    // Keeps the number of calls apart from the number of events, so one batch of two events can be
    // told from two batches of one.
    struct BatchLog
    {
        uint32_t              m_Calls = 0;
        std::vector<uint32_t> m_Types;
    };

    // Appends to the log and never clears it, so each measured frame needs a fresh BatchLog behind
    // user_data.
    void RecordBatch(void* user_data, uint32_t count, const StoredEventEntry* entries, const uint8_t*)
    {
        BatchLog* log = (BatchLog*)user_data;
        ++log->m_Calls;
        for (uint32_t i = 0; i < count; ++i)
            log->m_Types.push_back(entries[i].m_Type);
    }

    // The world steps in the fixed pass (as often as it runs) with a fixed
    // time step, else once per update; a batching listener gets the events
    // once per frame, in the update pass, either way.
    TEST_P(CollisionObjectComponentTest, StepsInTheFixedOrTheVariablePass)
    {
        struct Case
        {
            bool     fixed;
            float    dt;
            uint32_t frequency;
            // The world steps expected in one frame. It is also the expected number of responses,
            // because the ball touches one floor and reports once a step.
            size_t   steps;
        };
        // The number of fixed passes is dt times frequency: 1/30 s at 60 per second gives 2. With
        // frequency 0 no fixed pass runs at all.
        const Case cases[] = {
            {true, 1.0f / 60.0f, 0, 0},    // no fixed pass: no step
            {true, 1.0f / 30.0f, 60, 2},   // two fixed passes
            {false, 1.0f / 60.0f, 0, 1},
            {false, 1.0f / 30.0f, 60, 1},  // fixed passes run, the world steps in update only
        };
        // One scene serves all the cases: the ball stays in contact with the floor, so every step
        // reports the pair again.
        SpawnBallOnFloor();
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "fixed " << c.fixed << " dt " << c.dt << " frequency " << c.frequency);
            // Changed while the world lives: the choice of pass is made in each frame, not when
            // the world is created.
            m_Context.m_UseFixedTimestep = c.fixed;
            Received().clear();
            BatchLog log;
            CollisionEventListener listener = {0, RecordBatch, &log};
            // Without a listener every step posts one response; with one, the
            // same steps reach the listener as one batch.
            ASSERT_TRUE(Frame(c.dt, c.frequency));
            EXPECT_EQ(c.steps, Collisions());
            SetWorldEventListener(World(), &listener, true);
            ASSERT_TRUE(Frame(c.dt, c.frequency));
            // The listener and its log are locals of this loop pass, so the world has to let go of
            // them before they disappear.
            SetWorldEventListener(World(), 0, false);
            // Received() was not cleared between the two frames, so the count still holds the
            // first frame's responses. In the case with two steps it stays at 2, and 2 - 2 = 0
            // were added.
            EXPECT_EQ(0u, Collisions() - c.steps) << "nothing is posted while a listener is set";
            // Two fixed steps in one frame still make one call, which then carries two events. A
            // frame without a step makes no call.
            EXPECT_EQ(c.steps ? 1u : 0u, log.m_Calls);
            EXPECT_EQ(c.steps, log.m_Types.size());
            // The stored events are gone after delivery, so the next frame cannot report them a
            // second time.
            EXPECT_TRUE(World()->m_EventIndex.Empty());
        }
    }

    // At most max collisions pairs are reported a step; the warning comes
    // once per run of overflowing steps and a quiet step re-arms it.
    TEST_P(CollisionObjectComponentTest, CollisionOverflowWarnsOncePerRun)
    {
        WriteObjectPrototype("ball", "type: COLLISION_OBJECT_TYPE_DYNAMIC mass: 1 group: \"ball\" mask: \"floor\" "
                                     "event_contact: false " + SphereShape(1.0f));
        WriteObjectPrototype("floor", "type: COLLISION_OBJECT_TYPE_STATIC mass: 0 group: \"floor\" mask: \"ball\" "
                                      "event_collision: false event_contact: false " + BoxShape(1.0f, 1.0f, 1.0f));
        // The pairs stand 10 apart and reach only 1 to each side, so ball 0 ends at x = 1 and ball
        // 1 begins at x = 9. Each ball touches its own floor only, which makes exactly five pairs.
        for (int i = 0; i < 5; ++i)
        {
            std::string n = std::to_string(i);
            ASSERT_TRUE(Spawn("floor", ("floor" + n).c_str(), qeVMath::Vector3(10.0f * i, -1.0f, 0.0f)));
            ASSERT_TRUE(Spawn("ball", ("ball" + n).c_str(), qeVMath::Vector3(10.0f * i, 0.99f, 0.0f)));
        }
        ASSERT_TRUE(Init());
        const char* warning = "Maximum number of collisions (2) reached, messages have been lost. Tweak \"physics.max_collisions\" in the "
                              "game.project file.";
        // Counts the collision responses of all receivers and then empties the list, so each call
        // covers just the frame before it.
        auto responses = [&] {
            size_t n = 0;
            for (const ReceivedMessage& m : Received())
                n += m.m_Id == qeGameSystemYDF::CollisionResponse::m_YDFDescriptor->m_NameHash;
            Received().clear();
            return n;
        };
        struct Step
        {
            int32_t max;
            size_t  responses;
            bool    warns;
        };
        // The order of the rows matters: whether a row warns depends on the one before it. The
        // second is silent because the first has warned, and the fourth warns again because all
        // five pairs fitted in the third.
        const Step steps[] = {
            {2, 2, true},     // five pairs, two reported, warned
            {2, 2, false},    // still overflowing: silent
            {64, 5, false},   // a quiet step re-arms the warning
            {2, 2, true},
            {0, 0, false},    // a maximum of 0 drops everything and never warns
        };
        for (const Step& s : steps)
        {
            SCOPED_TRACE(testing::Message() << "max " << s.max);
            // The maximum is read anew in each step, so it can change between frames without a new
            // world.
            m_Context.m_MaxCollisionCount = s.max;
            // A new capture for each row, so that a warning from an earlier step is not counted
            // again.
            qeTest::LogCapture log;
            ASSERT_TRUE(Frame());
            EXPECT_EQ(s.responses, responses());
            EXPECT_EQ(s.warns, log.Contains(warning));
        }
    }

    // Trigger overlaps are not counted against max collisions.
    TEST_P(CollisionObjectComponentTest, TriggersAreNotCounted)
    {
        // The zone reaches 10 to each side and the things sit at x = -2, 0 and 2, so all three are
        // inside from the start. Their masks name only "zone", so they do not collide with each
        // other.
        WriteObjectPrototype("zone", "type: COLLISION_OBJECT_TYPE_TRIGGER mass: 0 group: \"zone\" mask: \"thing\" " + BoxShape(10.0f, 10.0f, 10.0f));
        WriteObjectPrototype("thing", "type: COLLISION_OBJECT_TYPE_KINEMATIC mass: 0 group: \"thing\" mask: \"zone\" "
                                      "event_trigger: false " + SphereShape(0.5f));
        // With a maximum of 1, two of the three overlaps would be lost if triggers were counted.
        m_Context.m_MaxCollisionCount = 1;
        ASSERT_TRUE(Spawn("zone", "zone", qeVMath::Vector3(0.0f, 0.0f, 0.0f)));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(Spawn("thing", ("thing" + std::to_string(i)).c_str(), qeVMath::Vector3(2.0f * i - 2.0f, 0.0f, 0.0f)));
        ASSERT_TRUE(Init());
        ASSERT_TRUE(Frame());
        // The second frame shows that a lasting overlap is not entered again: after both frames
        // there are still three messages, one for each thing.
        ASSERT_TRUE(Frame());
        std::vector<ReceivedMessage> enters = ReceivedBy("zone", qeGameSystemYDF::TriggerResponse::m_YDFDescriptor);
        ASSERT_EQ(3u, enters.size());
        for (const ReceivedMessage& m : enters)
        {
            EXPECT_TRUE(As<qeGameSystemYDF::TriggerResponse>(m)->m_Enter);
            // The groups are given from the receiver's side: the zone is the owner and the thing
            // is the other.
            EXPECT_EQ(qeHashString64("thing"), As<qeGameSystemYDF::TriggerResponse>(m)->m_OtherGroup);
            EXPECT_EQ(qeHashString64("zone"), As<qeGameSystemYDF::TriggerResponse>(m)->m_OwnGroup);
        }
        // The overlap is reported per object: event_trigger is off for the things, yet the zone
        // hears of the same overlaps.
        EXPECT_TRUE(ReceivedBy("thing0", qeGameSystemYDF::TriggerResponse::m_YDFDescriptor).empty()) << "thing0 reports no triggers";
    }

    // Sixteen group names per world, first come first served: the
    // seventeenth object belongs to no group, and a name that no object uses
    // yet cannot be set.
    TEST_P(CollisionObjectComponentTest, SixteenGroupsPerWorld)
    {
        std::vector<qeGameObject::HInstance> instances;
        for (int i = 0; i < 17; ++i)
        {
            std::string n = std::to_string(i);
            WriteObjectPrototype("o" + n, "type: COLLISION_OBJECT_TYPE_STATIC mass: 0 group: \"g" + n + "\" " + BoxShape(1.0f, 1.0f, 1.0f));
        }
        // The capture starts before the spawns because the group names are taken, and the warning
        // is logged, while the objects are created.
        qeTest::LogCapture log;
        for (int i = 0; i < 17; ++i)
        {
            std::string n = std::to_string(i);
            instances.push_back(Spawn("o" + n, ("o" + n).c_str(), qeVMath::Vector3(5.0f * i, 0.0f, 0.0f)));
            // Running out of groups does not stop an object from being created, so the seventeenth
            // spawn has to succeed as well.
            ASSERT_TRUE(instances.back());
        }
        EXPECT_TRUE(log.Contains("WARNING:GAMESYS: The collision group 'g16' could not be used since the maximum group count has been "
                                 "reached (16)."));
        CollisionWorld* world = World();
        ASSERT_TRUE(world);
        // Bits are handed out in the order of creation: g0 has bit value 1, g3 has 8 and g15 has
        // 32768, which fills the sixteen bits of a group mask.
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(1u << i, LookUpGroupBit(world, qeHashString64(("g" + std::to_string(i)).c_str()), true));
        CollisionComponent* last = Component(instances[16]);
        ASSERT_TRUE(last);
        // Asks the physics back end itself, so the check covers what the object was really made
        // with and not only the world's table of names.
        uint16_t group = Is2D() ? qePhysics::GetGroup2D(world->m_World2D, last->m_Object2D) : qePhysics::GetGroup3D(last->m_Object3D);
        EXPECT_EQ(0u, group);
        EXPECT_EQ(0u, GroupHashFromBits(world, 0));
        // With several bits set the lowest one decides: bits 3 and 9 give "g3". No bit at all, as
        // in the line above, gives 0.
        EXPECT_EQ(qeHashString64("g3"), GroupHashFromBits(world, (1u << 3) | (1u << 9)));
    }

    // A lookup with true as its last argument only searches, while AcquireGroupBit also registers
    // a name it does not find. Setting a group uses the searching kind, so a mistyped name cannot
    // use up one of the sixteen places.
    TEST_P(CollisionObjectComponentTest, UnusedGroupNameCannotBeSet)
    {
        // Creating this object registers both names, the group "walls" in place 0 and the mask
        // entry "player" in place 1. The first free place is therefore m_Groups[2].
        WriteObjectPrototype("box", "type: COLLISION_OBJECT_TYPE_STATIC mass: 0 group: \"walls\" mask: \"player\" " + BoxShape(1.0f, 1.0f, 1.0f));
        qeGameObject::HInstance box = Spawn("box", "box", qeVMath::Vector3(0.0f, 0.0f, 0.0f));
        ASSERT_TRUE(box);
        CollisionWorld* world = World();
        EXPECT_EQ(0u, LookUpGroupBit(world, qeHashString64("enemies"), true));
        EXPECT_FALSE(SetComponentGroup(world, Component(box), qeHashString64("enemies")));
        EXPECT_EQ(0u, world->m_Groups[2]) << "a read-only lookup registers nothing";
        EXPECT_EQ(0u, LookUpGroupBit(world, 0, false)) << "hash 0 is no group";
        // The name now takes place 2, and the result is its bit: 1 << 2 = 4.
        EXPECT_EQ(4u, AcquireGroupBit(world, qeHashString64("enemies")));
    }

    // request_ray_cast on "@physics": queued by the post-update pass (or the
    // next step), answered to the requester in the step after.
    TEST_P(CollisionObjectComponentTest, RayCastRequestsAreAnswered)
    {
        // The floor is 20 wide to each side with its top at y = 0; the rays below are chosen to
        // hit or miss that surface.
        SpawnBallOnFloor();
        qeMessage::HSocket physics = Is2D() ? qePhysics::GetSocket2D(m_Context.m_Context2D) : qePhysics::GetSocket3D(m_Context.m_Context3D);
        ASSERT_TRUE(physics);
        // Answers go back to the sender of a request, so the sender is given as the component
        // "rec" of the ball, where the test can read them.
        qeMessage::URL requester;
        qeMessage::ClearURL(&requester);
        qeMessage::SetSocket(&requester, qeGameObject::GetCollectionSocket(m_Collection));
        qeMessage::SetPath(&requester, qeHashString64("ball"));
        qeMessage::SetFragment(&requester, qeHashString64("rec"));
        qeMessage::URL receiver;
        qeMessage::ClearURL(&receiver);
        qeMessage::SetSocket(&receiver, physics);
        // Takes everything by reference, so a later change to requester changes the sender of the
        // requests made after it.
        auto request = [&](float x0, float y0, float z0, float x1, float y1, float z1, uint32_t id) {
            qeGameSystemYDF::RequestRayCast ray;
            memset((void*)&ray, 0, sizeof(ray));
            ray.m_From.m_X = x0, ray.m_From.m_Y = y0, ray.m_From.m_Z = z0;
            ray.m_To.m_X = x1, ray.m_To.m_Y = y1, ray.m_To.m_Z = z1;
            // All sixteen group bits are set, so no object is left out of the cast because of its
            // group.
            ray.m_Mask = 0xFFFF;
            ray.m_RequestId = id;
            const qeYDF::MessageDescriptor* d = qeGameSystemYDF::RequestRayCast::m_YDFDescriptor;
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(&requester, &receiver, d->m_NameHash, 0, 0, d, &ray, sizeof(ray), 0));
        };
        auto queued = [&] {
            // Only the 2D queue is read here; the 0 for a 3D world is a filler, and the check
            // further down runs for 2D only.
            return Is2D() ? qePhysics::GetRayCastQueueSize2D(World()->m_World2D) : 0u;
        };
        request(5.0f, 10.0f, 0.0f, 5.0f, -10.0f, 0.0f, 300);   // hits the floor's top
        // At x = 50 the ray is well beyond the floor's edge at x = 20, and it also ends at y = 9,
        // far above the surface.
        request(50.0f, 10.0f, 0.0f, 50.0f, 9.0f, 0.0f, 7);     // misses
        // The ray runs from z = -1 to z = 1 only. To a 2D world its start and end are the same
        // point.
        request(5.0f, 10.0f, -1.0f, 5.0f, 10.0f, 1.0f, 8);     // no length in x and y
        // A sender outside every collection is dropped.
        qeMessage::HSocket stranger = 0;
        // A socket that exists but belongs to no collection: the post itself succeeds, and the
        // request is dropped only when the world looks for the sender's collection.
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("stranger", &stranger));
        qeMessage::URL requester_kept = requester;
        qeMessage::SetSocket(&requester, stranger);
        request(5.0f, 10.0f, 0.0f, 5.0f, -10.0f, 0.0f, 9);
        requester = requester_kept;
        // The post-update pass takes the requests off the socket and queues them but casts
        // nothing, so no answer has arrived yet when Received() is checked below.
        ASSERT_TRUE(qeGameObject::PostUpdate(m_Collection));
        if (Is2D())
        {
            // Of the four requests, 300 and 7 remain; 8 has no length and 9 has an unknown sender.
            EXPECT_EQ(2u, queued()) << "the zero-length ray is dropped in 2D";
        }
        EXPECT_TRUE(Received().empty());
        // This step casts the queued rays and posts the answers to the ball.
        ASSERT_TRUE(Frame());
        qeMessage::DestroySocket(stranger);
        std::vector<ReceivedMessage> hits = ReceivedBy("ball", qeGameSystemYDF::RayCastResponse::m_YDFDescriptor);
        ASSERT_EQ(1u, hits.size());
        ASSERT_TRUE(hits[0].m_Script);
        qeGameSystemYDF::RayCastResponse* hit = 0;
        // LoadMessage builds a new message from the received bytes, which has to be given back
        // with FreeMessage once the checks are done.
        ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(hits[0].m_Data.data(), (uint32_t)hits[0].m_Data.size(), &hit));
        // Only the low eight bits of the request id come back: 300 - 256 = 44. Ids that must be
        // told apart have to differ within 0 to 255.
        EXPECT_EQ(300u % 256u, hit->m_RequestId);
        EXPECT_EQ(qeHashString64("floor"), hit->m_Id);
        EXPECT_EQ(qeHashString64("floor"), hit->m_Group);
        EXPECT_NEAR(0.0f, hit->m_Position.m_Y, POSITION_TOLERANCE);
        // The fraction is the part of the ray covered before the hit: from y = 10 to y = -10 it is
        // 20 long and meets the floor after 10, so 10 / 20 = 0.5.
        EXPECT_NEAR(0.5f, hit->m_Fraction, POSITION_TOLERANCE);
        EXPECT_NEAR(1.0f, hit->m_Normal.m_Y, POSITION_TOLERANCE);
        qeYDF::FreeMessage(hit);
        std::vector<ReceivedMessage> misses = ReceivedBy("ball", qeGameSystemYDF::RayCastMissed::m_YDFDescriptor);
        // 3D casts the ray along z as well: it misses too.
        ASSERT_EQ(Is2D() ? 1u : 2u, misses.size());
        qeGameSystemYDF::RayCastMissed* missed = 0;
        ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(misses[0].m_Data.data(), (uint32_t)misses[0].m_Data.size(), &missed));
        // Answers come in the order of the requests, so the first miss is number 7 in both worlds;
        // in 3D number 8 follows it.
        EXPECT_EQ(7u, missed->m_RequestId);
        qeYDF::FreeMessage(missed);
    }

    // A disable posted before the object's init waits for it: the object
    // joins the world and the post disables it, in its init; later ones act
    // at once.
    TEST_P(CollisionObjectComponentTest, EnableAndDisable)
    {
        // Nothing moves or touches here, so the enabled state changes only through the messages
        // and Init.
        WriteObjectPrototype("box", "type: COLLISION_OBJECT_TYPE_STATIC mass: 0 group: \"walls\" " + BoxShape(1.0f, 1.0f, 1.0f));
        qeGameObject::HInstance box = Spawn("box", "box", qeVMath::Vector3(0.0f, 0.0f, 0.0f));
        ASSERT_TRUE(box);
        CollisionComponent* component = Component(box);
        CollisionWorld* world = World();
        ASSERT_TRUE(component && world);
        // The physics object exists from the spawn on, but it takes no part in the world until the
        // game object is initialised.
        EXPECT_FALSE(world->m_Ops->m_IsComponentEnabled(world, component)) << "made disabled";
        PostToComponent(box, 0, 0, "disable");
        DispatchMessages();
        EXPECT_FALSE(IsAddedToUpdate(component));
        // The flag holds the wanted state and m_IsComponentEnabled the actual one. Before Init the
        // two differ: the flag is still set while the object is disabled in the world.
        EXPECT_NE(0, component->m_Flags & COLLISION_FLAG_ENABLED) << "the post waits for the object's init";
        ASSERT_TRUE(Init());
        // Init takes the waiting message into account, so the wanted state is now disabled too.
        EXPECT_EQ(0, component->m_Flags & COLLISION_FLAG_ENABLED);
        // A disabled object is still in the update list, which is why a later "enable" can act
        // without adding it again.
        EXPECT_TRUE(IsAddedToUpdate(component));
        EXPECT_FALSE(world->m_Ops->m_IsComponentEnabled(world, component)) << "added disabled";
        PostToComponent(box, 0, 0, "enable");
        DispatchMessages();
        EXPECT_TRUE(world->m_Ops->m_IsComponentEnabled(world, component)) << "enabled at once";
        PostToComponent(box, 0, 0, "disable");
        DispatchMessages();
        EXPECT_FALSE(world->m_Ops->m_IsComponentEnabled(world, component));

        // The scene inspection shows the same through its one property.
        qeGameObject::SceneNode node;
        // The node is filled by hand in place of walking the scene, with just the fields set
        // below; the rest has to be zero.
        memset((void*)&node, 0, sizeof(node));
        node.m_Type = qeGameObject::SCENE_NODE_TYPE_COMPONENT;
        node.m_World = world;
        node.m_Component = component;
        node.m_ComponentType = &m_Type;
        // Both states are posted and read back, so a property with a fixed value would fail in one
        // of the two rounds.
        for (bool enabled : {false, true})
        {
            PostToComponent(box, 0, 0, enabled ? "enable" : "disable");
            DispatchMessages();
            qeGameObject::SceneNodePropertyIterator it;
            memset((void*)&it, 0, sizeof(it));
            ASSERT_TRUE(m_Type.m_SceneNodePropertiesFunction(&it, &node));
            // The first call yields the "enabled" property and the second, at the end of the loop,
            // returns false: there is exactly one.
            ASSERT_TRUE(it.m_Next(&it));
            EXPECT_EQ(qeHashString64("enabled"), it.m_Property.m_NameHash);
            EXPECT_EQ(qeGameObject::SCENE_NODE_PROPERTY_TYPE_BOOLEAN, it.m_Property.m_Type);
            EXPECT_EQ(enabled, it.m_Property.m_Value.m_Bool);
            EXPECT_FALSE(it.m_Next(&it));
        }
    }

    // apply_force pushes a dynamic object; request_velocity answers the
    // sender with velocity_response from the collision object.
    TEST_P(CollisionObjectComponentTest, ForceAndVelocity)
    {
        WriteObjectPrototype("ball", "type: COLLISION_OBJECT_TYPE_DYNAMIC mass: 1 group: \"ball\" " + SphereShape(1.0f));
        // The depth of 5 matters only for the last check: a 2D world has no z of its own and must
        // not reset it to 0.
        qeGameObject::HInstance ball = Spawn("ball", "ball", qeVMath::Vector3(0.0f, 0.0f, 5.0f));
        ASSERT_TRUE(ball);
        ASSERT_TRUE(Init());
        qeGameSystemYDF::ApplyForce force;
        memset((void*)&force, 0, sizeof(force));
        // A force of 600 over 1/60 s on a mass of 1 changes the speed by 600 / 60 / 1 = 10, the
        // value expected below.
        force.m_Force.m_X = 600.0f;
        PostToComponent(ball, qeGameSystemYDF::ApplyForce::m_YDFDescriptor, &force);
        // The step dispatches the collection's messages after it, so the
        // force acts in the next one.
        ASSERT_TRUE(Frame());
        ASSERT_TRUE(Frame());
        qeGameSystemYDF::RequestVelocity request;
        PostToComponent(ball, qeGameSystemYDF::RequestVelocity::m_YDFDescriptor, &request);
        // Dispatching without another frame answers with the velocity as the second step left it;
        // one more step would add more fall.
        DispatchMessages();
        std::vector<ReceivedMessage> answers = ReceivedBy("ball", qeGameSystemYDF::VelocityResponse::m_YDFDescriptor);
        ASSERT_EQ(1u, answers.size());
        const qeGameSystemYDF::VelocityResponse* v = As<qeGameSystemYDF::VelocityResponse>(answers[0]);
        EXPECT_NEAR(10.0f, v->m_LinearVelocity.m_X, 0.5f) << "600 N on 1 kg for a 60th of a second";
        EXPECT_LT(v->m_LinearVelocity.m_Y, 0.0f) << "falling";
        EXPECT_EQ(qeHashString64("co"), answers[0].m_Sender.m_Fragment) << "from the collision object";
        EXPECT_GT(qeGameObject::GetInstancePosition(ball).x, 0.0f) << "the step moved the game object";
        // Compared exactly, since the depth has to be left alone or kept at its value, not merely
        // come close to it.
        EXPECT_EQ(5.0f, qeGameObject::GetInstancePosition(ball).z) << "a 2D world keeps the game object's depth";
    }

    // A body on a child game object keeps the child where the body is in the
    // world: its parent's offset is not added again at every step, whether
    // the bodies follow their game objects between steps or not.
    TEST_P(CollisionObjectComponentTest, ChildStaysOnItsBody)
    {
        // The second round repeats everything with a new context and a new collection, because
        // m_AllowDynamicTransforms is a setting the context is created with.
        for (bool follow : {false, true})
        {
            SCOPED_TRACE(testing::Message() << "dynamic transforms " << follow);
            // The collection goes before the context is replaced, since its physics world belongs
            // to the old one.
            if (m_Collection)
                qeGameObject::DeleteCollection(m_Collection);
            m_Collection = 0;
            qePhysics::ContextParams params;
            params.m_RayCastLimit2D = 64;
            params.m_RayCastLimit3D = 128;
            params.m_TriggerOverlapCapacity = 16;
            params.m_AllowDynamicTransforms = follow;
            if (Is2D())
            {
                qePhysics::DeleteContext2D(m_Context.m_Context2D);
                m_Context.m_Context2D = qePhysics::NewContext2D(params);
            }
            else
            {
                qePhysics::DeleteContext3D(m_Context.m_Context3D);
                m_Context.m_Context3D = qePhysics::NewContext3D(params);
            }
            // The floor by itself and the ball under a parent, both 100 to
            // the right of the origin.
            WriteObjectPrototype("ball", "type: COLLISION_OBJECT_TYPE_DYNAMIC mass: 1 group: \"ball\" mask: \"floor\" " +
                                             SphereShape(1.0f));
            WriteObjectPrototype("floor", "type: COLLISION_OBJECT_TYPE_STATIC mass: 0 group: \"floor\" mask: \"ball\" " +
                                              BoxShape(20.0f, 1.0f, 20.0f));
            // The holder carries only the recorder and no collision object, so physics never moves
            // it and it stays at x = 100 as a fixed parent.
            qeTest::WriteFile(m_Dir / "holder.goc",
                              qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "gameobject_ydf.proto", "game_object.prototype_desc",
                                                      "components { id: \"rec\" component: \"/rec.recc\" }"));
            ASSERT_TRUE(Spawn("floor", "floor", qeVMath::Vector3(100.0f, -1.0f, 0.0f)));
            qeGameObject::HInstance holder = Spawn("holder", "holder", qeVMath::Vector3(100.0f, 0.0f, 0.0f));
            // This position is relative to the holder once the parent is set: 0 + 100 puts the
            // ball at x = 100 in the world, above the middle of the floor.
            qeGameObject::HInstance ball = Spawn("ball", "ball", qeVMath::Vector3(0.0f, 0.99f, 0.0f));
            ASSERT_TRUE(holder && ball);
            ASSERT_EQ(qeGameObject::RESULT_OK, qeGameObject::SetParent(ball, holder));
            // The parent link changes the ball's world position only when the transforms are
            // computed, so this comes before Init, where the body enters the world and needs x =
            // 100.
            qeGameObject::UpdateCollectionTransforms(m_Collection);
            ASSERT_TRUE(Init());
            // Many frames make a repeated offset plain: were the parent's 100 added at each step,
            // the ball would be far beyond the tolerance of 0.01.
            for (int i = 0; i < 30; ++i)
                ASSERT_TRUE(Frame());
            // The last step wrote the ball's local position, so the world positions have to be
            // computed again before they are read.
            qeGameObject::UpdateCollectionTransforms(m_Collection);
            EXPECT_NEAR(100.0f, qeGameObject::GetInstanceWorldPosition(ball).x, 0.01f);
            // The body is at 100 in the world and the holder at 100, so the local x has to be 100
            // - 100 = 0.
            EXPECT_NEAR(0.0f, qeGameObject::GetInstancePosition(ball).x, 0.01f);
            EXPECT_NEAR(1.0f, qeGameObject::GetInstanceWorldPosition(ball).y, 0.05f) << "resting on the floor";
        }
    }

    // A reloaded collision object re-creates the physics object; a reload
    // that fails leaves the component as it was.
    TEST_P(CollisionObjectComponentTest, ReloadRecreatesTheObject)
    {
        WriteObjectPrototype("box", "type: COLLISION_OBJECT_TYPE_STATIC mass: 0 group: \"walls\" " + BoxShape(1.0f, 1.0f, 1.0f));
        qeGameObject::HInstance box = Spawn("box", "box", qeVMath::Vector3(0.0f, 0.0f, 0.0f));
        ASSERT_TRUE(box);
        ASSERT_TRUE(Init());
        CollisionComponent* component = Component(box);
        // Kept only for comparing: after the reload the object behind this address has been
        // replaced, so it must not be used for anything else.
        void* before = component->m_Object2D;
        WriteObject("box", "type: COLLISION_OBJECT_TYPE_STATIC mass: 0 group: \"floors\" " + BoxShape(2.0f, 1.0f, 1.0f));
        // Reloads the collision object itself and not the prototype that names it, so the game
        // object stays and just its physics object is made anew.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/box.collisionobjectc", 0));
        EXPECT_NE(before, component->m_Object2D);
        // The lookup cannot register a name, so finding "floors" shows that the reload did.
        EXPECT_NE(0u, LookUpGroupBit(World(), qeHashString64("floors"), true)) << "made with the new group";
        void* reloaded = component->m_Object2D;
        // An embedded shape block with nothing in it leaves the object without any shape, and such
        // a file fails to load.
        WriteObject("box", "type: COLLISION_OBJECT_TYPE_STATIC mass: 0 group: \"walls\" embedded_collision_shape { }");
        qeTest::LogCapture log;
        EXPECT_NE(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/box.collisionobjectc", 0));
        EXPECT_EQ(reloaded, component->m_Object2D);
        // A frame after the failed reload shows that the world still steps with the object it
        // kept.
        ASSERT_TRUE(Frame());
    }

    // Without a known physics type every callback refuses.
    TEST_P(CollisionObjectComponentTest, UnknownPhysicsTypeRefuses)
    {
        // A copy, so the fixture's own context keeps its real type and can be torn down as usual.
        CollisionObjectContext unknown = m_Context;
        unknown.m_PhysicsType = 7;
        // Not null on purpose: the check below then proves that the callback itself sets the world
        // to null when it refuses.
        void* world = (void*)1;
        qeGameObject::CreateWorldParams create = {};
        create.m_Context = &unknown;
        create.m_MaxInstances = 16;
        create.m_World = &world;
        EXPECT_EQ(qeGameObject::RESULT_UNKNOWN_ERROR, m_Type.m_NewWorldFunction(&create));
        EXPECT_EQ(nullptr, world);
        qeGameObject::DeleteWorldParams remove = {&unknown, 0};
        EXPECT_EQ(qeGameObject::RESULT_UNKNOWN_ERROR, m_Type.m_DeleteWorldFunction(&remove));
        // No world is given, so the callbacks have to check the physics type before they look at
        // the world.
        qeGameObject::UpdateComponentsParams update = {};
        update.m_Context = &unknown;
        EXPECT_EQ(qeGameObject::RESULT_UNKNOWN_ERROR, m_Type.m_UpdateFunction(&update, 0));
        EXPECT_EQ(qeGameObject::RESULT_UNKNOWN_ERROR, m_Type.m_FixedUpdateFunction(&update, 0));
        qeGameObject::GetPropertyParams get = {};
        get.m_Context = &unknown;
        qeGameObject::PropertyValue value;
        // Reading a property has its own kind of result: an unknown type is reported as a property
        // that does not exist.
        EXPECT_EQ(qeGameObject::PROPERTY_RESULT_NOT_FOUND, m_Type.m_GetPropertyFunction(&get, &value));
        // A collection whose capacity is 0 simply has no collision world.
        create.m_Context = &m_Context;
        // The same parameters with the real context and no room for instances: this counts as
        // success, though there is no world. Callers must therefore expect a null world together
        // with RESULT_OK.
        create.m_MaxInstances = 0;
        EXPECT_EQ(qeGameObject::RESULT_OK, m_Type.m_NewWorldFunction(&create));
        EXPECT_EQ(nullptr, world);
    }

    // Mass and type must agree: 0 on a dynamic object or above 0 on the
    // others is refused; a negative mass passes the test.
    TEST_P(CollisionObjectComponentTest, MassMustFitTheType)
    {
        struct Case
        {
            const char* type;
            const char* mass;
            bool        created;
            // An empty text means that the log is not checked for this case.
            const char* log;
        };
        // The number at the end of each message is the object type: 0 for dynamic, 1 for kinematic
        // and 3 for trigger. The static object with mass -1 is accepted because only masses above
        // 0 are refused there.
        const Case cases[] = {
            {"COLLISION_OBJECT_TYPE_DYNAMIC", "0", false, "ERROR:GAMESYS: Invalid mass 0.000000 for shape type 0"},
            {"COLLISION_OBJECT_TYPE_KINEMATIC", "1", false, "ERROR:GAMESYS: Invalid mass 1.000000 for shape type 1"},
            {"COLLISION_OBJECT_TYPE_TRIGGER", "2", false, "ERROR:GAMESYS: Invalid mass 2.000000 for shape type 3"},
            {"COLLISION_OBJECT_TYPE_STATIC", "-1", true, ""},
            // Passes here; the 2D world refuses a negative dynamic mass.
            {"COLLISION_OBJECT_TYPE_DYNAMIC", "-1", !Is2D(), ""},
            {"COLLISION_OBJECT_TYPE_DYNAMIC", "3", true, ""},
        };
        int n = 0;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.type << " " << c.mass);
            // Each case gets its own name, so its files are loaded afresh and its game object id
            // is not already taken by an earlier case.
            std::string name = "o" + std::to_string(n++);
            WriteObjectPrototype(name, std::string("type: ") + c.type + " mass: " + c.mass + " group: \"a\" " + BoxShape(1.0f, 1.0f, 1.0f));
            qeTest::LogCapture log;
            qeGameObject::HInstance instance = Spawn(name, name.c_str(), qeVMath::Vector3(0.0f, 0.0f, 0.0f));
            EXPECT_EQ(c.created, instance != 0);
            if (*c.log)
            {
                EXPECT_TRUE(log.Contains(c.log));
            }
        }
    }

    // The update list holds at most max collision objects components.
    TEST_P(CollisionObjectComponentTest, UpdateListIsBounded)
    {
        // Set before the first Spawn, because the update list gets its capacity when the world is
        // created and does not grow afterwards.
        m_Context.m_MaxCollisionObjectCount = 2;
        WriteObjectPrototype("box", "type: COLLISION_OBJECT_TYPE_STATIC mass: 0 group: \"walls\" " + BoxShape(1.0f, 1.0f, 1.0f));
        // All three spawns succeed even though the list holds two: objects join the list in Init,
        // not when they are created.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(Spawn("box", ("box" + std::to_string(i)).c_str(), qeVMath::Vector3(5.0f * i, 0.0f, 0.0f)));
        EXPECT_EQ(2u, World()->m_Components.Capacity());
        qeTest::LogCapture log;
        // The third object finds the list full, and its failure makes the whole Init return false.
        EXPECT_FALSE(Init());
        EXPECT_TRUE(log.Contains("Collision object could not be created since the buffer is full (2). Increase the "
                                 "'physics.max_collision_object_count' value in [game.project]"));
        // The two objects that were added before the failure stay in the list.
        EXPECT_EQ(2u, World()->m_Components.Size());
    }

    // The update list holds the smaller of the collection's capacity and
    // max collision objects; a 3D world no more than its broad phase takes.
    TEST_P(CollisionObjectComponentTest, CapacityIsTheSmallerLimit)
    {
        struct Case
        {
            uint32_t instances;
            int32_t  max_objects;
            uint32_t capacity_2d, capacity_3d;
        };
        // The first row is limited by max collision objects, min(1024, 128) = 128, and the second
        // by the collection, min(16, 128) = 16. In the third both are 40000, so only the limit of
        // the 3D broad phase can lower the result.
        const Case cases[] = {
            {1024, 128, 128, 128},
            {16, 128, 16, 16},
            {40000, 40000, 40000, qePhysics::MAX_COLLISION_OBJECT_COUNT_3D},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.instances << " instances, " << c.max_objects << " objects");
            m_Context.m_MaxCollisionObjectCount = c.max_objects;
            // The world is made by calling the component type directly, so no collection of that
            // size is needed.
            void* world = 0;
            qeGameObject::CreateWorldParams create = {};
            create.m_Context = &m_Context;
            create.m_MaxInstances = c.instances;
            create.m_World = &world;
            ASSERT_EQ(qeGameObject::RESULT_OK, m_Type.m_NewWorldFunction(&create));
            ASSERT_TRUE(world);
            EXPECT_EQ(Is2D() ? c.capacity_2d : c.capacity_3d, ((CollisionWorld*)world)->m_Components.Capacity());
            if (!Is2D())
            {
                // The physics world is created with the same limit as the update list, so neither
                // can fill up before the other.
                EXPECT_EQ(c.capacity_3d, qePhysics::GetMaxCollisionObjects3D(((CollisionWorld*)world)->m_World3D));
            }
            // Deleted in every round, as no collection owns this world and the context would
            // otherwise still hold it at tear-down.
            qeGameObject::DeleteWorldParams remove = {&m_Context, world};
            EXPECT_EQ(qeGameObject::RESULT_OK, m_Type.m_DeleteWorldFunction(&remove));
        }
    }

    // Slot 12 finds embedded shapes by name and slot 15 names the back end.
    TEST_P(CollisionObjectComponentTest, ShapeLookUpAndEngineType)
    {
        WriteObjectPrototype("ball", "type: COLLISION_OBJECT_TYPE_DYNAMIC mass: 1 group: \"ball\" " + SphereShape(1.0f));
        qeGameObject::HInstance ball = Spawn("ball", "ball", qeVMath::Vector3(0.0f, 0.0f, 0.0f));
        ASSERT_TRUE(ball);
        // Starts at a value that no lookup here returns, so the 0 checked below must have been
        // written by the call.
        uint32_t index = 99;
        EXPECT_TRUE(FindComponentShape(World(), Component(ball), qeHashString64("sphere"), &index));
        EXPECT_EQ(0u, index);
        EXPECT_FALSE(FindComponentShape(World(), Component(ball), qeHashString64("wheel"), &index));
        // The test parameter is the physics type itself, so the engine type reported has to be the
        // same number.
        EXPECT_EQ((uint32_t)GetParam(), GetPhysicsEngineType(World()));
        EXPECT_EQ(ball, GetCollisionComponentOwner(Component(ball)));
        EXPECT_EQ(qeHashString64("ball"), GetComponentInstanceId(Component(ball)));
    }

    // A slot a back end leaves empty answers the dispatcher's default.
    TEST(CollisionWorldOps, EmptySlotsAnswerDefaults)
    {
        // A plain TEST, as no back end takes part: the dispatch functions are called with a table
        // in which every slot is null.
        CollisionWorldOps ops;
        memset((void*)&ops, 0, sizeof(ops));
        CollisionWorld world;
        // Nothing but the table is set in the world, so a dispatcher has to return its default
        // without touching a physics world.
        world.m_Ops = &ops;
        // The component is null as well; with an empty slot it must not be read either.
        CollisionComponent* c = 0;
        bool in_mask = true;
        uint32_t index = 0;
        ShapeInfo shape = {};
        qePhysics::JointType type = qePhysics::JOINT_TYPE_SPRING;
        qePhysics::ConnectJointParams joint;
        qeVMath::Vector3 v(1.0f, 2.0f, 3.0f);
        float torque = 0.0f;
        qeArray<qePhysics::RayCastResult> results;
        // The calls that return nothing come first: with an empty slot they simply do nothing, and
        // the ray cast leaves the result array empty.
        WakeComponent(&world, c);
        CastRayImmediate(&world, qePhysics::RayCastRequest(), results);
        SetWorldGravity(&world, v);
        FlipComponentHorizontally(&world, c, true);
        FlipComponentVertically(&world, c, true);
        SetComponentMass(&world, c, 2.0f);
        EXPECT_TRUE(results.Empty());
        // Still zero although (1, 2, 3) was set above, since both the setter and the getter are
        // empty slots.
        qeVMath::Vector3 gravity = GetWorldGravity(&world);
        EXPECT_EQ(0.0f, gravity.x + gravity.y + gravity.z);
        EXPECT_EQ(0u, GetComponentGroup(&world, c));
        EXPECT_FALSE(SetComponentGroup(&world, c, 1));
        EXPECT_FALSE(GetComponentMaskBit(&world, c, 1, &in_mask));
        EXPECT_FALSE(SetComponentMaskBit(&world, c, 1, true));
        EXPECT_FALSE(FindComponentShape(&world, c, 1, &index));
        EXPECT_FALSE(ReadComponentShape(&world, c, 0, &shape));
        EXPECT_FALSE(WriteComponentShape(&world, c, 0, &shape));
        EXPECT_EQ(0u, GetPhysicsEngineType(&world));
        // The joint functions share one default, so their results are collected and checked
        // together in the loop below.
        const JointResult joints[] = {
            ConnectJoint(&world, c, 1, v, c, v, type, joint),
            DisconnectJoint(&world, c, 1),
            ReadJointParams(&world, c, 1, &type, &joint),
            ReadJointType(&world, c, 1, &type),
            WriteJointParams(&world, c, 1, joint),
            ReadJointReactionForce(&world, c, 1, &v),
            ReadJointReactionTorque(&world, c, 1, &torque),
        };
        for (JointResult r : joints)
            EXPECT_EQ(JOINT_RESULT_NOT_SUPPORTED, r);
    }

    // Deleting a collection whose objects touch and whose ray casts are
    // still queued leaves nothing behind (ASan).
    TEST_P(CollisionObjectComponentTest, CollectionDeletedWithLiveObjects)
    {
        SpawnBallOnFloor();
        // One frame brings ball and floor into contact, so the collection is deleted while the
        // physics world still holds a touching pair.
        ASSERT_TRUE(Frame());
        qeGameSystemYDF::RequestRayCast ray;
        memset((void*)&ray, 0, sizeof(ray));
        ray.m_To.m_Y = -10.0f;
        ray.m_From.m_X = 1.0f;
        ray.m_Mask = 0xFFFF;
        qeMessage::URL url;
        qeMessage::ClearURL(&url);
        qeMessage::SetSocket(&url, qeGameObject::GetCollectionSocket(m_Collection));
        qeMessage::SetPath(&url, qeHashString64("ball"));
        qeMessage::URL physics;
        qeMessage::ClearURL(&physics);
        qeMessage::SetSocket(&physics, Is2D() ? qePhysics::GetSocket2D(m_Context.m_Context2D) : qePhysics::GetSocket3D(m_Context.m_Context3D));
        const qeYDF::MessageDescriptor* d = qeGameSystemYDF::RequestRayCast::m_YDFDescriptor;
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(&url, &physics, d->m_NameHash, 0, 0, d, &ray, sizeof(ray), 0));
        // Moves the request into the world's queue. No frame follows, so the ray is still waiting
        // when the collection goes.
        ASSERT_TRUE(qeGameObject::PostUpdate(m_Collection));
        qeGameObject::DeleteCollection(m_Collection);
        // Cleared so that the fixture's tear-down does not delete the collection a second time.
        m_Collection = 0;
        // The physics world has to go with the collection, so the context, which lives on, must
        // count none.
        EXPECT_EQ(0u, Is2D() ? qePhysics::GetWorldCount2D(m_Context.m_Context2D) : qePhysics::GetWorldCount3D(m_Context.m_Context3D));
    }

    // The parameter is the physics type the fixture works with. TypeName turns it into the end of
    // the test's name, so a failure shows which world it came from.
    INSTANTIATE_TEST_SUITE_P(BothWorlds, CollisionObjectComponentTest,
                             ::testing::Values((int32_t)PHYSICS_TYPE_2D, (int32_t)PHYSICS_TYPE_3D),
                             [](const ::testing::TestParamInfo<int32_t>& info) { return std::string(TypeName(info.param)); });
}
