/*
 * Builds a fixture for parameterised tests that run real collision-object components inside a real
 * collection. Text written by a test is encoded into files, the factory loads them when an
 * instance is created, and messages to that instance also reach the recorder beside it, which
 * copies them into one process-wide list for the test to filter. SetUp wires the register, factory
 * and physics context together, and TearDown takes them apart in dependency order. A test writes
 * files first, then spawns, calls Init, and after that runs frames or dispatches messages. The
 * list outlives a test, so it is cleared at both ends.
 */
#pragma once
// A collection with collision-object components on the 2D or the 3D world
// (the test's parameter): collision object files and prototypes written from
// protobuf text into a temporary folder, game objects made from them, and a
// recording component ("recc") beside each object that keeps the messages
// its game object receives.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <gameobject_message_ydf.h>
#include <physics_ydf.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/collision_object.h>
#include <qesdk/gamesys/physics_sound.h>
#include <qesdk/physics/physics.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>
#include <qetest/files.h>
#include <qetest/protoc.h>

#include "gameobject/res_gameobject.h"
#include "gamesys/components/comp_collision_object_private.h"

namespace qeGameSystemTest
{
    // One message a game object received.
    struct ReceivedMessage
    {
        uint64_t             m_Receiver;      // the receiving instance's id
        uint64_t             m_Id;            // the message id (for a script message: its payload's)
        qeMessage::URL       m_Sender;
        // RecorderOnMessage copies the bytes in here, so a test can still read them after the
        // dispatch has finished.
        std::vector<uint8_t> m_Data;          // the record, or a script message's encoded payload
        bool                 m_Script;        // came wrapped as a script message
    };

    // The static lives in an inline function, so every source file that includes this header
    // shares one list, made at the first call.
    inline std::vector<ReceivedMessage>& Received()
    {
        static std::vector<ReceivedMessage> received;
        return received;
    }

    // The recorder keeps no state for an instance, so there is nothing to make here or to free in
    // RecorderDestroy; what it sees goes to Received().
    inline qeGameObject::Result RecorderCreate(const qeGameObject::CreateComponentParams*) { return qeGameObject::RESULT_OK; }
    inline qeGameObject::Result RecorderDestroy(const qeGameObject::DestroyComponentParams*) { return qeGameObject::RESULT_OK; }
    // Copies one message into Received(). A script message arrives as an envelope followed
    // directly by its payload, so its id and bytes are taken from inside; otherwise the record is
    // stored as it came.
    inline qeGameObject::Result RecorderOnMessage(const qeGameObject::ComponentMessageParams* params)
    {
        const qeMessage::Message* message = params->m_Message;
        ReceivedMessage received;
        received.m_Receiver = qeGameObject::GetInstanceId(params->m_Instance);
        received.m_Id = message->m_Id;
        received.m_Sender = message->m_Sender;
        // The envelope is recognised by the address of its descriptor, not by its id.
        received.m_Script = message->m_Descriptor == qeGameObjectYDF::ScriptMessage::m_YDFDescriptor;
        const uint8_t* data = message->m_Data;
        uint32_t size = message->m_DataSize;
        if (received.m_Script)
        {
            const qeGameObjectYDF::ScriptMessage* envelope = (const qeGameObjectYDF::ScriptMessage*)data;
            // Replaced so that ReceivedBy finds a message under the same id whether it was sent as
            // a record or from a script.
            received.m_Id = envelope->m_DescriptorHash;
            data += sizeof(*envelope);
            size = envelope->m_PayloadSize;
        }
        // A message without data has size 0 and leaves an empty vector.
        received.m_Data.assign(data, data + size);
        Received().push_back(received);
        return qeGameObject::RESULT_OK;
    }

    inline qeResource::Result RecorderResourceCreate(const qeResource::CreateParams* params)
    {
        // A non-null marker with no object behind it: it must not be dereferenced, and the destroy
        // function has nothing to free.
        params->m_Resource->m_Resource = (void*)1;
        return qeResource::RESULT_OK;
    }
    inline qeResource::Result RecorderResourceDestroy(const qeResource::DestroyParams*) { return qeResource::RESULT_OK; }

    // Fixed-point tolerance for positions read back from a world step.
    const float POSITION_TOLERANCE = 0.001f;

    // The parameter is a physics type. Everything that is not PHYSICS_TYPE_2D is treated as 3D.
    class CollisionWorldTest : public ::testing::TestWithParam<int32_t>
    {
    protected:
        // The order matters: resource types must exist before their extensions can be looked up,
        // and the physics context must exist before a resource or a component world uses it.
        void SetUp() override
        {
            qeHashEnableReverseHash(true);
            Received().clear();
            m_Register = qeGameObject::NewRegister();
            ASSERT_TRUE(m_Register != 0);
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // Without this flag the factory would not support the reloads that tests ask for.
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            // The temporary folder becomes the root, so a name such as "/ball.goc" is looked up
            // inside it.
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_TRUE(m_Factory != 0);

            // The maximum counts are small, so a test can reach a limit with few objects; a test
            // that needs other limits has to change them before its collection is made.
            m_Context.m_MaxCollisionCount = 64;
            m_Context.m_MaxCollisionObjectCount = 128;
            m_Context.m_MaxContactPointCount = 128;
            m_Context.m_UseFixedTimestep = false;
            m_Context.m_MaxFixedTimesteps = 2;
            m_Context.m_VelocityIterations = 10;
            m_Context.m_PositionIterations = 10;
            m_Context.m_SubSteps = 4;
            m_Context.m_PhysicsType = GetParam();
            qePhysics::ContextParams context_params;
            context_params.m_RayCastLimit2D = 64;
            context_params.m_RayCastLimit3D = 128;
            context_params.m_TriggerOverlapCapacity = 16;
            // One context is made and the other pointer stays null. TearDown picks the one to
            // delete by the same test.
            if (Is2D())
                m_Context.m_Context2D = qePhysics::NewContext2D(context_params);
            else
                m_Context.m_Context3D = qePhysics::NewContext3D(context_params);

            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "goc", m_Register, qeGameObject::ResPrototypePreload,
                                                                 qeGameObject::ResPrototypeCreate, 0, qeGameObject::ResPrototypeDestroy,
                                                                 qeGameObject::ResPrototypeRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "collisionobjectc", &m_Context, 0, qeGameSystem::ResCollisionObjectCreate,
                                                                 0, qeGameSystem::ResCollisionObjectDestroy,
                                                                 qeGameSystem::ResCollisionObjectRecreate));
            ASSERT_EQ(qeResource::RESULT_OK,
                      qeResource::AddType(m_Factory, "recc", 0, 0, RecorderResourceCreate, 0, RecorderResourceDestroy, 0));

            qeGameObject::ComponentType type;
            // Cleared so that callbacks which the setup call leaves alone are null instead of
            // stack garbage.
            memset((void*)&type, 0, sizeof(type));
            // Gets the same context as the resource type above, so the shapes and the worlds come
            // from one physics context.
            qeGameSystem::SetupCollisionObjectComponentType(&type, &m_Context);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::GetTypeFromExtension(m_Factory, "collisionobjectc", &type.m_ResourceType));
            type.m_Name = "collisionobjectc";
            ASSERT_EQ(qeGameObject::RESULT_OK, qeGameObject::RegisterComponentType(m_Register, &type));
            // Copied before `type` is reused for the recorder, so a test can call the collision
            // callbacks directly.
            m_Type = type;

            // Cleared again, or the recorder would inherit the collision component's callbacks.
            memset((void*)&type, 0, sizeof(type));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::GetTypeFromExtension(m_Factory, "recc", &type.m_ResourceType));
            type.m_Name = "recc";
            type.SetCreateFunction(RecorderCreate);
            type.SetDestroyFunction(RecorderDestroy);
            type.SetOnMessageFunction(RecorderOnMessage);
            ASSERT_EQ(qeGameObject::RESULT_OK, qeGameObject::RegisterComponentType(m_Register, &type));
            // Empty on purpose: RecorderResourceCreate does not look at the content, but the
            // prototypes need a file to refer to.
            qeTest::WriteFile(m_Dir / "rec.recc", "");
        }

        // Users go before what they use: the collection first, then the register, the factory, and
        // last the physics context. The handles are checked because a failed SetUp may have left
        // some unmade and a test may have no collection.
        void TearDown() override
        {
            if (m_Collection)
                qeGameObject::DeleteCollection(m_Collection);
            if (m_Register)
                qeGameObject::DeleteRegister(m_Register);
            if (m_Factory)
            {
                // With the collection gone no instance holds a resource, so a count above 0 means
                // a reference was not released.
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            if (Is2D())
                qePhysics::DeleteContext2D(m_Context.m_Context2D);
            else
                qePhysics::DeleteContext3D(m_Context.m_Context3D);
            Received().clear();
        }

        bool Is2D() const { return GetParam() == qeGameSystem::PHYSICS_TYPE_2D; }

        // A collision object file: `text` adds to (or, for repeated fields,
        // extends) a dynamic object of mass 1 with group "default".
        void WriteObject(const std::string& name, const std::string& text)
        {
            // The prefix sets friction and restitution, so the type, mass, group and shape come
            // from `text` or the message's defaults. Text format refuses a singular field given
            // twice, so `text` must not name those two again.
            qeTest::WriteFile(m_Dir / ("/" + name + ".collisionobjectc"),
                              qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "physics_ydf.proto", "game_system.collision_object_desc",
                                                      "friction: 0.5 restitution: 0 " + text));
        }

        // A prototype of one collision object ("co") and the recorder ("rec").
        void WritePrototype(const std::string& name, const std::string& object)
        {
            // Component() and PostToComponent() look these two ids up. `object` is a bare name:
            // "ball" becomes "/ball.collisionobjectc".
            qeTest::WriteFile(m_Dir / ("/" + name + ".goc"),
                              qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "gameobject_ydf.proto", "game_object.prototype_desc",
                                                      "components { id: \"co\" component: \"/" + object +
                                                          ".collisionobjectc\" } components { id: \"rec\" component: \"/rec.recc\" }"));
        }

        // A prototype "<name>" over an object "<name>" of the given text.
        void WriteObjectPrototype(const std::string& name, const std::string& text)
        {
            WriteObject(name, text);
            WritePrototype(name, name);
        }

        // Overwrites m_Collection without deleting what was there, so call it at most once and
        // before the first Spawn, which otherwise makes one of the default capacity.
        void NewCollection(uint32_t capacity = 1024)
        {
            m_Collection = qeGameObject::NewCollection("main", m_Factory, m_Register, capacity, 0, 0);
            ASSERT_TRUE(m_Collection != 0);
        }

        // Returns null when the prototype cannot be made, so callers should check. The instance is
        // not initialised here; call Init() once the objects are in place.
        qeGameObject::HInstance Spawn(const std::string& prototype, const char* id, const qeVMath::Vector3& position)
        {
            if (!m_Collection)
                NewCollection();
            qeGameObject::HInstance instance = qeGameObject::CreateInstance(m_Collection, ("/" + prototype + ".goc").c_str());
            if (instance)
            {
                // ReceivedBy hashes the same string to find this instance's messages.
                EXPECT_EQ(qeGameObject::RESULT_OK, qeGameObject::SetIdentifier(m_Collection, instance, id));
                qeGameObject::SetInstancePosition(instance, position);
            }
            return instance;
        }

        // Needs a collection, so Spawn or NewCollection comes first.
        bool Init() { return qeGameObject::Init(m_Collection); }

        // One frame: the update passes (fixed passes at `fixed_frequency`
        // per second when not 0), then post-update.
        bool Frame(float dt = 1.0f / 60.0f, uint32_t fixed_frequency = 0)
        {
            qeGameObject::UpdateContext context;
            context.m_DT = dt;
            context.m_FixedUpdateFrequency = fixed_frequency;
            bool updated = qeGameObject::Update(m_Collection, &context);
            // PostUpdate stands on the left of the && so that it runs even when the update has
            // failed.
            return qeGameObject::PostUpdate(m_Collection) && updated;
        }

        // Null when the component type is not registered with the collection.
        qeGameSystem::CollisionWorld* World()
        {
            int32_t index = qeGameObject::FindComponentTypeIndex(m_Collection, qeHashString64("collisionobjectc"));
            return index < 0 ? 0 : (qeGameSystem::CollisionWorld*)qeGameObject::GetCollectionWorld(m_Collection, (uint32_t)index);
        }

        qeGameSystem::CollisionComponent* Component(qeGameObject::HInstance instance)
        {
            uint32_t type_index = 0;
            void* component = 0;
            // A missing "co" gives null instead of a failed test, so the caller has to check
            // before using the pointer.
            if (qeGameObject::GetComponent(instance, qeHashString64("co"), &type_index, &component, 0) != qeGameObject::RESULT_OK)
                return 0;
            return (qeGameSystem::CollisionComponent*)component;
        }

        // Posts a message to the instance's "co" (a named message without data when no descriptor is given).
        void PostToComponent(qeGameObject::HInstance instance, const qeYDF::MessageDescriptor* descriptor, const void* data,
                             const char* name = 0)
        {
            qeMessage::URL receiver;
            qeMessage::ClearURL(&receiver);
            qeMessage::SetSocket(&receiver, qeGameObject::GetCollectionSocket(m_Collection));
            qeMessage::SetPath(&receiver, qeGameObject::GetInstanceId(instance));
            qeMessage::SetFragment(&receiver, qeHashString64("co"));
            // Without a descriptor the id is the hash of `name`, which must then not be null.
            uint64_t id = descriptor ? descriptor->m_NameHash : qeHashString64(name);
            // Sent as if from the recorder on the same object, so replies to the sender end up in
            // Received().
            qeMessage::URL sender = receiver;
            qeMessage::SetFragment(&sender, qeHashString64("rec"));
            // This only queues the message, which is delivered by DispatchMessages() or in the
            // course of a frame. The size is the record's own, so data placed behind the record is
            // not sent.
            ASSERT_EQ(qeMessage::RESULT_OK,
                      qeMessage::Post(&sender, &receiver, id, 0, 0, descriptor, data, descriptor ? descriptor->m_Size : 0, 0));
        }

        // Delivers what is queued on the collection's socket without running an update.
        void DispatchMessages()
        {
            uint64_t socket = qeGameObject::GetCollectionSocket(m_Collection);
            qeGameObject::DispatchCollectionMessages(m_Collection, &socket, 1);
        }

        // The messages of one kind that a game object received.
        std::vector<ReceivedMessage> ReceivedBy(const char* receiver, const qeYDF::MessageDescriptor* descriptor)
        {
            // Copies in order of arrival, so the result stays valid when Received() is cleared.
            std::vector<ReceivedMessage> out;
            for (const ReceivedMessage& m : Received())
                if (m.m_Receiver == qeHashString64(receiver) && m.m_Id == descriptor->m_NameHash)
                    out.push_back(m);
            return out;
        }

        // Reads the stored bytes in place, with no check of the kind, so match the id first. It
        // does not suit messages with m_Script set, whose bytes are still encoded, and the pointer
        // lasts as long as `message`.
        template <typename T>
        static const T* As(const ReceivedMessage& message)
        {
            return (const T*)message.m_Data.data();
        }

        // Lives until the fixture is destroyed, which is after TearDown, so the factory's root
        // outlasts the factory.
        qeTest::TempDir                      m_Dir{"qe_collision_world"};
        qeResource::HFactory                 m_Factory = 0;
        qeGameObject::HRegister              m_Register = 0;
        qeGameObject::HCollection            m_Collection = 0;
        // The registered types were given its address, so it has to stay in place while they are
        // in use.
        qeGameSystem::CollisionObjectContext m_Context = {};
        qeGameObject::ComponentType          m_Type;   // the callbacks as registered
    };

    // Shape texts: a sphere (circle in 2D) of the radius, a box of the half extents.
    inline std::string SphereShape(float radius)
    {
        // `index` and `count` select the shape's slice of `data`, and a sphere takes one number:
        // SphereShape(8) writes data: [8.000000].
        return "embedded_collision_shape { shapes { shape_type: SHAPE_TYPE_SPHERE position { } rotation { w: 1 } index: 0 count: 1 "
               "id: \"sphere\" id_hash: " + std::to_string(qeHashString64("sphere")) + " } data: [" + std::to_string(radius) + "] }";
    }

    inline std::string BoxShape(float hx, float hy, float hz)
    {
        // A box takes three numbers from `data`: BoxShape(1, 2, 3) writes count: 3 and data:
        // [1.000000, 2.000000, 3.000000].
        return "embedded_collision_shape { shapes { shape_type: SHAPE_TYPE_BOX position { } rotation { w: 1 } index: 0 count: 3 "
               "id: \"box\" id_hash: " + std::to_string(qeHashString64("box")) + " } data: [" + std::to_string(hx) + ", " +
               std::to_string(hy) + ", " + std::to_string(hz) + "] }";
    }

    inline const char* TypeName(int32_t physics_type)
    {
        return physics_type == qeGameSystem::PHYSICS_TYPE_2D ? "World2D" : "World3D";
    }
}
