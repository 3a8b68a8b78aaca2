// What the collision-object component reports from a physics step, on the
// 2D and the 3D world: responses posted to the game objects involved, events
// for a world's listener (at once or stored for one batch), and the stored
// events' layout.
#include "test_collision_world.h"

#include <math.h>
#include <stdlib.h>

#include <qetest/log_capture.h>

namespace
{
    using namespace qeGameSystem;
    using namespace qeGameSystemTest;

    // Each test sets up objects, makes something happen, and then reads back what was delivered.
    // Some run whole frames through Frame(), which steps the world and delivers the posted
    // messages. Others call a report or store function directly, and those must dispatch the
    // messages or deliver the batch themselves before they look. A listener set on the world
    // diverts the events from the posting path, so the listener tests check both that their log
    // filled and that Received() stayed empty. The world keeps the listener's address, so these
    // tests take it off again while the listener and its log are still in scope.
    class CollisionReportTest : public CollisionWorldTest
    {
    protected:
        // "a" (dynamic, group "hero") falls onto "b" (static, group "ground");
        // the texts choose which events each reports.
        void SpawnPair(const std::string& a_events, const std::string& b_events)
        {
            // The sphere of radius 1 is centred at y 0.95, so it reaches down to -0.05. With 1 as
            // the box's half height around y -1, the floor's top is at 0. The two overlap by 0.05
            // from the start, and the first step already has a contact to report.
            WriteObjectPrototype("a", "type: COLLISION_OBJECT_TYPE_DYNAMIC mass: 2 group: \"hero\" mask: \"ground\" " + a_events + " " +
                                          SphereShape(1.0f));
            WriteObjectPrototype("b", "type: COLLISION_OBJECT_TYPE_STATIC mass: 0 group: \"ground\" mask: \"hero\" " + b_events + " " +
                                          BoxShape(20.0f, 1.0f, 20.0f));
            m_B = Spawn("b", "b", qeVMath::Vector3(0.0f, -1.0f, 0.0f));
            // A's position differs from B's (0, -1, 0), so a report that mixed up the two sides
            // would fail the m_OtherPosition checks.
            m_A = Spawn("a", "a", qeVMath::Vector3(3.0f, 0.95f, 0.0f));
            // The ASSERT macros work only in a function returning void, so the instances are
            // handed over through m_A and m_B. A failure here ends SpawnPair, while the calling
            // test runs on.
            ASSERT_TRUE(m_A && m_B);
            ASSERT_TRUE(Init());
        }

        // Both handles stay 0 until SpawnPair fills them; TriggerEnterAndExit spawns its own
        // objects and leaves them alone.
        qeGameObject::HInstance m_A = 0;
        qeGameObject::HInstance m_B = 0;
    };

    // Compares axis by axis within a tolerance, because positions may come back from the
    // simulation with rounding. A failure is reported at the line of the axis that differs.
    void ExpectPoint(float x, float y, float z, const qeVmathYDF::Point3& p)
    {
        EXPECT_NEAR(x, p.m_X, POSITION_TOLERANCE);
        EXPECT_NEAR(y, p.m_Y, POSITION_TOLERANCE);
        EXPECT_NEAR(z, p.m_Z, POSITION_TOLERANCE);
    }

    // A reports collisions and B does not: one response, to A, naming B.
    TEST_P(CollisionReportTest, CollisionGoesToTheReportingObjectOnly)
    {
        // A's text leaves event_collision out and a response is still expected, so an absent flag
        // counts as on. Contact points are switched off on both sides to leave the collision
        // response alone.
        SpawnPair("event_contact: false", "event_collision: false event_contact: false");
        ASSERT_TRUE(Frame());
        std::vector<ReceivedMessage> to_a = ReceivedBy("a", qeGameSystemYDF::CollisionResponse::m_YDFDescriptor);
        ASSERT_EQ(1u, to_a.size());
        EXPECT_TRUE(ReceivedBy("b", qeGameSystemYDF::CollisionResponse::m_YDFDescriptor).empty());
        const qeGameSystemYDF::CollisionResponse* r = As<qeGameSystemYDF::CollisionResponse>(to_a[0]);
        EXPECT_EQ(qeHashString64("b"), r->m_OtherId);
        // m_Group and m_OtherGroup carry the same value, the group of the other object. The
        // receiver's own group is found only in m_OwnGroup.
        EXPECT_EQ(qeHashString64("ground"), r->m_Group);
        EXPECT_EQ(qeHashString64("ground"), r->m_OtherGroup);
        EXPECT_EQ(qeHashString64("hero"), r->m_OwnGroup);
        ExpectPoint(0.0f, -1.0f, 0.0f, r->m_OtherPosition);
        // Sent from A's collision object to the whole game object.
        EXPECT_EQ(qeHashString64("a"), to_a[0].m_Sender.m_Path);
        EXPECT_EQ(qeHashString64("co"), to_a[0].m_Sender.m_Fragment);
        EXPECT_EQ(qeGameObject::GetCollectionSocket(m_Collection), to_a[0].m_Sender.m_Socket);
    }

    // Each side of a contact gets the normal and relative velocity seen from
    // itself; life_time is always 0. A static object's mass is 0 in 2D and
    // infinite in 3D (one over its inverse mass of 0).
    TEST_P(CollisionReportTest, ContactPointsAreMirrored)
    {
        // event_contact is left out for both objects and so stays on, which gives each contact two
        // receivers.
        SpawnPair("event_collision: false", "event_collision: false");
        ASSERT_TRUE(Frame());
        std::vector<ReceivedMessage> to_a = ReceivedBy("a", qeGameSystemYDF::ContactPointResponse::m_YDFDescriptor);
        std::vector<ReceivedMessage> to_b = ReceivedBy("b", qeGameSystemYDF::ContactPointResponse::m_YDFDescriptor);
        ASSERT_FALSE(to_a.empty());
        // One contact makes one message for each side, so the lists are equally long, and entry 0
        // of both is taken as the same contact.
        ASSERT_EQ(to_a.size(), to_b.size());
        const qeGameSystemYDF::ContactPointResponse* a = As<qeGameSystemYDF::ContactPointResponse>(to_a[0]);
        const qeGameSystemYDF::ContactPointResponse* b = As<qeGameSystemYDF::ContactPointResponse>(to_b[0]);
        // Comparing one side with the negated other side holds whichever way the world pointed the
        // normal.
        EXPECT_FLOAT_EQ(a->m_Normal.m_X, -b->m_Normal.m_X);
        EXPECT_FLOAT_EQ(a->m_Normal.m_Y, -b->m_Normal.m_Y);
        EXPECT_FLOAT_EQ(a->m_Normal.m_Z, -b->m_Normal.m_Z);
        // The sign depends on which object the world took as its first, so only the size of the y
        // part is checked: close to 1 means the normal stands upright on the floor.
        EXPECT_NEAR(1.0f, fabsf(a->m_Normal.m_Y), 0.01f) << "the floor's normal";
        EXPECT_FLOAT_EQ(a->m_RelativeVelocity.m_Y, -b->m_RelativeVelocity.m_Y);
        EXPECT_EQ(0.0f, a->m_LifeTime);
        EXPECT_EQ(0.0f, b->m_LifeTime);
        // 2 is the mass given to A in SpawnPair. B sees the same number as m_OtherMass.
        EXPECT_FLOAT_EQ(2.0f, a->m_Mass);
        // The comparisons below use EXPECT_EQ because infinity minus infinity is NaN, which would
        // fail any check by tolerance.
        const float static_mass = Is2D() ? 0.0f : INFINITY;
        EXPECT_EQ(static_mass, a->m_OtherMass);
        EXPECT_EQ(static_mass, b->m_Mass);
        EXPECT_FLOAT_EQ(2.0f, b->m_OtherMass);
        // Distance and impulse have no direction, so both sides get them unchanged, without the
        // sign flip of the vectors.
        EXPECT_EQ(a->m_Distance, b->m_Distance);
        EXPECT_EQ(a->m_AppliedImpulse, b->m_AppliedImpulse);
        EXPECT_EQ(qeHashString64("b"), a->m_OtherId);
        EXPECT_EQ(qeHashString64("a"), b->m_OtherId);
        EXPECT_EQ(qeHashString64("ground"), a->m_Group);
        EXPECT_EQ(qeHashString64("hero"), a->m_OwnGroup);
        EXPECT_EQ(qeHashString64("hero"), b->m_OtherGroup);
        EXPECT_EQ(qeHashString64("ground"), b->m_OwnGroup);
        ExpectPoint(0.0f, -1.0f, 0.0f, a->m_OtherPosition);
    }

    // A contact event as the world hands it: the exact fields each side gets,
    // masses of 0 and below reported as 0.
    TEST_P(CollisionReportTest, ContactPointFieldsFromTheEvent)
    {
        // No frame is run in this test. The objects only supply components, ids and groups for an
        // event filled in by hand.
        SpawnPair("", "");
        CollisionWorld* world = World();
        qePhysics::ContactPointEvent event;
        // Fields not assigned below are left at 0 instead of holding stack garbage. The cast to
        // void* keeps compilers from warning about memset on a type with constructors.
        memset((void*)&event, 0, sizeof(event));
        // Every coordinate is different, so a swap of sides or axes would show: A must receive (1,
        // 2, 3) and B (4, 5, 6).
        event.m_PositionA = qeVMath::Vector3(1.0f, 2.0f, 3.0f);
        event.m_PositionB = qeVMath::Vector3(4.0f, 5.0f, 6.0f);
        event.m_Normal = qeVMath::Vector3(0.0f, 1.0f, 0.0f);
        event.m_RelativeVelocity = qeVMath::Vector3(7.0f, -8.0f, 9.0f);
        // The user data is the collision component, and the report finds the receiving game object
        // through it.
        event.m_UserDataA = Component(m_A);
        event.m_UserDataB = Component(m_B);
        event.m_Distance = 0.25f;
        event.m_AppliedImpulse = 3.5f;
        // A mass below zero and a mass of exactly zero, one on each side; A's message must show 0
        // for both.
        event.m_MassA = -2.0f;
        event.m_MassB = 0.0f;
        // The event carries group bits and the messages carry name hashes, so the names are first
        // turned into the bits that this world gave them.
        event.m_GroupA = LookUpGroupBit(world, qeHashString64("hero"), true);
        event.m_GroupB = LookUpGroupBit(world, qeHashString64("ground"), true);
        // The count starts at 0 and goes up with the reports made through this counter, so the
        // same object has to be passed for the whole step.
        ReportCounter counter = {world, &m_Context, 0};
        // Drops whatever was received during setup, so that the size checks below count this
        // report alone.
        Received().clear();
        EXPECT_TRUE(ReportContactPoint(event, &counter, 0));
        // The counter counts events, not messages: one contact adds 1 although both A and B are
        // sent a response.
        EXPECT_EQ(1u, counter.m_Count);
        uint64_t socket = qeGameObject::GetCollectionSocket(m_Collection);
        // Posted messages wait in the collection's socket. No Frame() delivers them here, so the
        // test dispatches them before reading.
        qeGameObject::DispatchCollectionMessages(m_Collection, &socket, 1);
        std::vector<ReceivedMessage> to_a = ReceivedBy("a", qeGameSystemYDF::ContactPointResponse::m_YDFDescriptor);
        std::vector<ReceivedMessage> to_b = ReceivedBy("b", qeGameSystemYDF::ContactPointResponse::m_YDFDescriptor);
        ASSERT_EQ(1u, to_a.size());
        ASSERT_EQ(1u, to_b.size());
        const qeGameSystemYDF::ContactPointResponse* a = As<qeGameSystemYDF::ContactPointResponse>(to_a[0]);
        const qeGameSystemYDF::ContactPointResponse* b = As<qeGameSystemYDF::ContactPointResponse>(to_b[0]);
        ExpectPoint(1.0f, 2.0f, 3.0f, a->m_Position);
        ExpectPoint(4.0f, 5.0f, 6.0f, b->m_Position);
        // B gets the event's vectors as they stand and A gets them negated. The normal (0, 1, 0)
        // gives A a y of -1, and the velocity (7, -8, 9) gives A 7 turned into -7 and -8 turned
        // into 8.
        EXPECT_EQ(-1.0f, a->m_Normal.m_Y);
        EXPECT_EQ(1.0f, b->m_Normal.m_Y);
        EXPECT_EQ(-7.0f, a->m_RelativeVelocity.m_X);
        EXPECT_EQ(8.0f, a->m_RelativeVelocity.m_Y);
        EXPECT_EQ(7.0f, b->m_RelativeVelocity.m_X);
        EXPECT_EQ(0.0f, a->m_Mass);
        EXPECT_EQ(0.0f, a->m_OtherMass);
        EXPECT_EQ(0.25f, b->m_Distance);
        EXPECT_EQ(3.5f, b->m_AppliedImpulse);

        // The counter stops the step's reports at the maximum.
        m_Context.m_MaxContactPointCount = 1;
        // The count is already 1 from the first call, so a maximum of 1 has been reached and the
        // report function returns false.
        EXPECT_FALSE(ReportContactPoint(event, &counter, 0));
    }

    // A component index without a component still reports, with the sender
    // fragment left empty and an ERROR.
    TEST_P(CollisionReportTest, MissingSenderComponentIsLogged)
    {
        SpawnPair("", "");
        qeGameSystemYDF::TriggerResponse response;
        memset((void*)&response, 0, sizeof(response));
        response.m_Enter = true;
        Received().clear();
        qeTest::LogCapture log;
        // 7 is an index at which the spawned object has no component. The receiver is given
        // separately, by instance and id, so the message can still be delivered.
        PostTriggerResponse(&response, m_A, qeHashString64("a"), 7);
        EXPECT_TRUE(log.Contains("ERROR:GAMESYS: Could not retrieve sender component when reporting trigger_response: -5"));
        uint64_t socket = qeGameObject::GetCollectionSocket(m_Collection);
        qeGameObject::DispatchCollectionMessages(m_Collection, &socket, 1);
        std::vector<ReceivedMessage> to_a = ReceivedBy("a", qeGameSystemYDF::TriggerResponse::m_YDFDescriptor);
        ASSERT_EQ(1u, to_a.size());
        EXPECT_EQ(0u, to_a[0].m_Sender.m_Fragment);
    }

    // A trigger reports one enter while an object stays inside and one exit
    // when it leaves.
    TEST_P(CollisionReportTest, TriggerEnterAndExit)
    {
        // Each object's mask names the other's group, so the pair passes the filter from both
        // sides.
        WriteObjectPrototype("zone", "type: COLLISION_OBJECT_TYPE_TRIGGER mass: 0 group: \"zone\" mask: \"thing\" " + BoxShape(2.0f, 2.0f, 2.0f));
        // A kinematic object is not moved by gravity or contacts, so it stays in the zone until
        // the test moves it.
        WriteObjectPrototype("thing", "type: COLLISION_OBJECT_TYPE_KINEMATIC mass: 0 group: \"thing\" mask: \"zone\" " + SphereShape(0.5f));
        ASSERT_TRUE(Spawn("zone", "zone", qeVMath::Vector3(0.0f, 0.0f, 0.0f)));
        qeGameObject::HInstance thing = Spawn("thing", "thing", qeVMath::Vector3(0.5f, 0.0f, 0.0f));
        ASSERT_TRUE(thing);
        ASSERT_TRUE(Init());
        // Three frames inside must give one enter in all, not one for each frame.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(Frame());
        // 30 units away is far beyond the zone's size of 2 plus the sphere's radius of 0.5, so the
        // overlap surely ends.
        qeGameObject::SetInstancePosition(thing, qeVMath::Vector3(30.0f, 0.0f, 0.0f));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(Frame());
        // Both the trigger and the object inside it are told. Six frames leave exactly two reports
        // for each: the enter, then the exit.
        for (const char* receiver : {"zone", "thing"})
        {
            SCOPED_TRACE(receiver);
            std::vector<ReceivedMessage> reports = ReceivedBy(receiver, qeGameSystemYDF::TriggerResponse::m_YDFDescriptor);
            ASSERT_EQ(2u, reports.size());
            EXPECT_TRUE(As<qeGameSystemYDF::TriggerResponse>(reports[0])->m_Enter);
            EXPECT_FALSE(As<qeGameSystemYDF::TriggerResponse>(reports[1])->m_Enter);
        }
        std::vector<ReceivedMessage> zone_reports = ReceivedBy("zone", qeGameSystemYDF::TriggerResponse::m_YDFDescriptor);
        const qeGameSystemYDF::TriggerResponse* to_zone = As<qeGameSystemYDF::TriggerResponse>(zone_reports[0]);
        // Seen from the zone, m_OtherId and m_Group describe the visitor, and m_OwnGroup is the
        // zone's own group.
        EXPECT_EQ(qeHashString64("thing"), to_zone->m_OtherId);
        EXPECT_EQ(qeHashString64("thing"), to_zone->m_Group);
        EXPECT_EQ(qeHashString64("zone"), to_zone->m_OwnGroup);
    }

    // Reached by both callbacks through the listener's user data. m_Ids is filled by single and by
    // batched delivery alike, and the other two vectors show which way an event came.
    struct ListenerLog
    {
        std::vector<uint64_t>    m_Single;    // descriptor name hashes, in order
        std::vector<std::string> m_Batches;   // one text per batch: type codes
        std::vector<uint64_t>    m_Ids;       // collision events' a.id
    };

    void ListenSingle(void* user_data, const qeYDF::MessageDescriptor* descriptor, const void* event)
    {
        ListenerLog* log = (ListenerLog*)user_data;
        log->m_Single.push_back(descriptor->m_NameHash);
        // The event pointer is untyped, so the descriptor is compared before the cast; for other
        // types only the name hash is kept.
        if (descriptor == qeGameSystemYDF::CollisionEvent::m_YDFDescriptor)
            log->m_Ids.push_back(((const qeGameSystemYDF::CollisionEvent*)event)->m_A.m_Id);
    }

    // Walks the index entries and finds each record at its byte offset in the shared data block.
    // The type codes are joined into one text, so a collision of code 0 followed by a contact
    // point of code 1 reads "01".
    void ListenBatch(void* user_data, uint32_t count, const StoredEventEntry* entries, const uint8_t* data)
    {
        ListenerLog* log = (ListenerLog*)user_data;
        std::string types;
        for (uint32_t i = 0; i < count; ++i)
        {
            EXPECT_EQ(0u, entries[i].m_Offset % 16) << "records are 16-byte aligned";
            types += std::to_string(entries[i].m_Type);
            if (entries[i].m_Type == STORED_EVENT_COLLISION)
                log->m_Ids.push_back(((const qeGameSystemYDF::CollisionEvent*)(data + entries[i].m_Offset))->m_A.m_Id);
        }
        // Added even when count is 0, so the size of m_Batches is the number of calls and not the
        // number of events.
        log->m_Batches.push_back(types);
    }

    // With a listener nothing is posted: events reach it one by one, or with
    // the batch flag once after the step, in the order they happened.
    TEST_P(CollisionReportTest, ListenerTakesTheEvents)
    {
        SpawnPair("", "event_collision: false event_contact: false");
        ListenerLog log;
        // The order is the single callback, the batch callback, then the user data handed to both.
        CollisionEventListener listener = {ListenSingle, ListenBatch, &log};
        SetWorldEventListener(World(), &listener, false);
        EXPECT_EQ(&listener, GetWorldEventListener(World()));
        ASSERT_TRUE(Frame());
        EXPECT_TRUE(Received().empty());
        // At least two, because the number of contact points for one pair may differ between the
        // worlds. The collision has to come before the first of them.
        ASSERT_GE(log.m_Single.size(), 2u);
        EXPECT_EQ(qeGameSystemYDF::CollisionEvent::m_YDFDescriptor->m_NameHash, log.m_Single[0]);
        EXPECT_EQ(qeGameSystemYDF::ContactPointEvent::m_YDFDescriptor->m_NameHash, log.m_Single[1]);
        EXPECT_TRUE(log.m_Batches.empty());
        EXPECT_TRUE(World()->m_EventIndex.Empty()) << "nothing stored without the batch flag";

        SetWorldEventListener(World(), &listener, true);
        // Assigning a fresh value empties the log but keeps its address, so the listener's user
        // data stays valid.
        log = ListenerLog();
        ASSERT_TRUE(Frame());
        ASSERT_TRUE(Frame());
        EXPECT_TRUE(log.m_Single.empty());
        // Two frames give two batches, one after each step.
        ASSERT_EQ(2u, log.m_Batches.size());
        // Only the first two codes are compared, since more contact points may follow in the same
        // batch.
        EXPECT_EQ("01", log.m_Batches[0].substr(0, 2)) << "the collision, then its contact point";
        ASSERT_FALSE(log.m_Ids.empty());
        // Which object becomes side a of the event is up to the world, so either id is accepted.
        EXPECT_TRUE(log.m_Ids[0] == qeHashString64("a") || log.m_Ids[0] == qeHashString64("b"));
        EXPECT_TRUE(Received().empty());

        // Without a listener the world goes back to posting messages, and the batch flag is
        // cleared with it.
        SetWorldEventListener(World(), 0, false);
        EXPECT_EQ(0u, World()->m_Batch);
        ASSERT_TRUE(Frame());
        EXPECT_FALSE(ReceivedBy("a", qeGameSystemYDF::CollisionResponse::m_YDFDescriptor).empty()) << "posted again";
    }

    // A ray cast's answer goes to the listener when one is set; the
    // requester's address is freed either way.
    TEST_P(CollisionReportTest, RayCastAnswerToListener)
    {
        SpawnPair("", "");
        CollisionWorld* world = World();
        ListenerLog log;
        CollisionEventListener listener = {ListenSingle, ListenBatch, &log};
        SetWorldEventListener(world, &listener, false);
        qePhysics::RayCastRequest request;
        request.m_UserId = 9;
        // Must come from the C heap, because the report frees it. For the same reason the second
        // report below gets a block of its own.
        request.m_UserData = calloc(1, sizeof(qeMessage::URL));
        qePhysics::RayCastResult result;
        result.m_Hit = 1;
        result.m_CollisionObjectUserData = Component(m_B);
        ReportRayCastResult(result, request, world);
        request.m_UserData = calloc(1, sizeof(qeMessage::URL));
        // A default result holds no hit, so it is reported as a miss.
        ReportRayCastResult(qePhysics::RayCastResult(), request, world);
        ASSERT_EQ(2u, log.m_Single.size());
        EXPECT_EQ(qeGameSystemYDF::RayCastResponse::m_YDFDescriptor->m_NameHash, log.m_Single[0]);
        EXPECT_EQ(qeGameSystemYDF::RayCastMissed::m_YDFDescriptor->m_NameHash, log.m_Single[1]);
        // Without this dispatch a wrongly posted answer would still wait in its socket, and the
        // empty check below would pass for the wrong reason.
        DispatchMessages();
        EXPECT_TRUE(Received().empty());
        SetWorldEventListener(world, 0, false);
    }

    // Stored events are 16-byte aligned records; the arrays grow to at
    // least 2048 bytes and 64 entries and are emptied, not freed, by delivery.
    TEST_P(CollisionReportTest, StoredEventsLayout)
    {
        SpawnPair("", "");
        CollisionWorld* world = World();
        ListenerLog log;
        CollisionEventListener listener = {ListenSingle, ListenBatch, &log};
        SetWorldEventListener(world, &listener, true);
        qeGameSystemYDF::RayCastMissed missed = {42};
        qeGameSystemYDF::TriggerEvent trigger;
        memset((void*)&trigger, 0, sizeof(trigger));
        trigger.m_Enter = true;
        // The bytes are copied into the world's data array, so the same local can be stored twice
        // and read back from there.
        StoreMessage(world, qeGameSystemYDF::RayCastMissed::m_YDFDescriptor, &missed);
        StoreMessage(world, qeGameSystemYDF::TriggerEvent::m_YDFDescriptor, &trigger);
        StoreMessage(world, qeGameSystemYDF::RayCastMissed::m_YDFDescriptor, &missed);
        ASSERT_EQ(3u, world->m_EventIndex.Size());
        EXPECT_EQ(2048u, world->m_EventData.Capacity());
        EXPECT_EQ(64u, world->m_EventIndex.Capacity());
        EXPECT_EQ(0u, world->m_EventIndex[0].m_Offset);
        // The first record is small and is rounded up to 16 bytes, so the second starts at 16.
        EXPECT_EQ(16u, world->m_EventIndex[1].m_Offset);
        // The third starts at 16 plus the trigger event's size, rounded up to 16. The checks use a
        // multiple and a lower bound, so they hold when that type grows.
        uint32_t third = world->m_EventIndex[2].m_Offset;
        EXPECT_EQ(0u, third % 16);
        EXPECT_GE(third, 16u + (uint32_t)sizeof(trigger));
        EXPECT_EQ((uint32_t)STORED_EVENT_TRIGGER, world->m_EventIndex[1].m_Type);
        EXPECT_EQ(42u, ((const qeGameSystemYDF::RayCastMissed*)(world->m_EventData.Begin() + third))->m_RequestId);
        // Many more records: the index doubles from 64 as it fills.
        for (int i = 0; i < 100; ++i)
            StoreMessage(world, qeGameSystemYDF::TriggerEvent::m_YDFDescriptor, &trigger);
        // 3 and 100 make 103 entries; 64 is too few, and one doubling to 128 is enough.
        EXPECT_EQ(128u, world->m_EventIndex.Capacity());
        // Entry 102 is the last one, so its whole record must lie within the data array.
        EXPECT_GE(world->m_EventData.Capacity(), world->m_EventIndex[102].m_Offset + (uint32_t)sizeof(trigger));
        // Called by hand because no frame runs here to hand over the batch.
        DeliverStoredEvents(world);
        ASSERT_EQ(1u, log.m_Batches.size());
        // The first three stored events were a miss (4), a trigger (2) and a miss (4). The hundred
        // later triggers only add more 2s.
        EXPECT_EQ("424", log.m_Batches[0].substr(0, 3));
        EXPECT_TRUE(world->m_EventIndex.Empty());
        EXPECT_TRUE(world->m_EventData.Empty());
        EXPECT_EQ(128u, world->m_EventIndex.Capacity()) << "kept for the next step";
        SetWorldEventListener(world, 0, false);
    }

    // The function supplies the suffix of each test's name, which has to be unique and made of
    // letters, digits or underscores.
    INSTANTIATE_TEST_SUITE_P(BothWorlds, CollisionReportTest, ::testing::Values((int32_t)PHYSICS_TYPE_2D, (int32_t)PHYSICS_TYPE_3D),
                             [](const ::testing::TestParamInfo<int32_t>& info) { return std::string(TypeName(info.param)); });
}
