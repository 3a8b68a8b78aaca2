/*
 * Runs collision objects inside a live collection so that a test can check how the component
 * behaves. SetUp builds from the bottom up (physics context, resource factory, component type,
 * collection) and TearDown goes back down, because each layer uses the ones before it. A test
 * writes a collision object file, then a game object file that names it, then spawns instances,
 * since creating an instance loads those files through the factory. Step and Post then drive the
 * collection, while Body and World reach the component's own data for the checks. Neither SetUp
 * nor Spawn initialises the collection.
 */
#pragma once
// A collection with the collision-object component of one physics type,
// over a resource factory in a temporary folder that knows test game
// objects ("goc": lines "id path"), collision objects and, on the 2D world,
// tile maps with their tile sources (over stand-in textures and materials).
// Files are encoded from protobuf text while the test runs.
#include "../../../gameobject/src/test/test_gameobject.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include <qesdk/gameobject/gameobject_spawn.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/collision_object.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/physics_component.h>
#include <qesdk/gamesys/physics_sound.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/gamesys/tile_map.h>
#include <qesdk/physics/physics_2d.h>
#include <qesdk/physics/physics_3d.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/protoc.h>

#include "gamesys/components/comp_collision_object_private.h"
#include "test_resource_types.h"

namespace qeCollisionTest
{
    using namespace qeGameSystem;

    using qeGameSystemTest::StandInDestroy;
    using qeGameSystemTest::StandInMaterialCreate;
    using qeGameSystemTest::StandInTextureCreate;

    // A collision object's text after its type, mass and shapes.
    const char* const OBJECT_TAIL = " friction: 0.5 restitution: 0 ";

    // Embedded shapes: a sphere of radius r, a box of half extents (x, y, z).
    // The id of a shape as the content tool writes it.
    inline std::string ShapeId(const char* id)
    {
        // The hash is computed here from the same string, so a lookup by qeHashString64(id)
        // matches the shape. The spaces at both ends let the text stand between other fields.
        return " id: \"" + std::string(id) + "\" id_hash: " + std::to_string(qeHashString64(id)) + " ";
    }

    inline std::string Sphere(float radius, const char* id = "sphere")
    {
        // index and count select the shape's numbers in data: a sphere uses one, its radius.
        // Sphere(2.0f) ends in "data: [2.000000]". The rotation with w 1 is the identity.
        return "embedded_collision_shape { shapes { shape_type: SHAPE_TYPE_SPHERE position { } rotation { w: 1 } index: 0 count: 1 " +
               ShapeId(id) + "} data: [" + std::to_string(radius) + "] }";
    }

    inline std::string Box(float x, float y, float z, const char* id = "box")
    {
        // A box takes three numbers from data, so count is 3: Box(1, 2, 3) covers entries 0 to 2,
        // the half extents, and is 2 by 4 by 6 units in size.
        return "embedded_collision_shape { shapes { shape_type: SHAPE_TYPE_BOX position { } rotation { w: 1 } index: 0 count: 3 " +
               ShapeId(id) + "} data: [" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) +
               "] }";
    }

    class CollisionComponentTest : public qeGameObjectTest::GameObjectTest
    {
    protected:
        // The type has to be known before SetUp runs, which picks the context and the scale by it.
        explicit CollisionComponentTest(int32_t physics_type) : m_PhysicsType(physics_type) {}

        void SetUp() override
        {
            // The base goes first: m_Register is inherited from it and is used below for the
            // prototypes and for the component type.
            GameObjectTest::SetUp();
            qePhysics::ContextParams params;
            params.m_Gravity[1] = -500.0f;
            // 2D: cells of 32 units are 1.6 m to Box2D. 3D keeps 1, the scale
            // at which its shape sizes read and write alike.
            params.m_Scale = Is2D() ? 0.05f : 1.0f;
            params.m_RayCastLimit2D = params.m_RayCastLimit3D = 16;
            params.m_TriggerOverlapCapacity = 16;
            m_Context.m_MaxCollisionCount = 64;
            m_Context.m_MaxCollisionObjectCount = 128;
            m_Context.m_MaxContactPointCount = 128;
            // The world then steps in the update pass, so Step(3) gives three world steps of 1/60
            // s.
            m_Context.m_UseFixedTimestep = false;
            m_Context.m_MaxFixedTimesteps = 2;
            m_Context.m_VelocityIterations = 10;
            m_Context.m_PositionIterations = 10;
            m_Context.m_SubSteps = 4;
            // Must agree with the context made just below, because the component's callbacks
            // choose the 2D or the 3D back end by this value.
            m_Context.m_PhysicsType = m_PhysicsType;
            if (Is2D())
                m_Context.m_Context2D = qePhysics::NewContext2D(params);
            else
                m_Context.m_Context3D = qePhysics::NewContext3D(params);

            qeResource::NewFactoryParams factory_params;
            // The defaults are written before the flag is added; the other way round they would
            // overwrite it. Without the flag, reloading a changed file is not supported.
            qeResource::SetDefaultFactoryParams(&factory_params);
            factory_params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            // The temporary folder becomes the root of resource paths, so "/tiles.texturec" is the
            // file of that name directly in m_Dir.
            m_Factory = qeResource::NewFactory(&factory_params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(nullptr, m_Factory);
            // The "goc" type receives the address of m_Prototypes, so the register has to be in
            // there before the first game object file is loaded.
            m_Prototypes.m_Register = m_Register;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "goc", &m_Prototypes, 0, qeGameObjectTest::PrototypeCreate,
                                                                 0, qeGameObjectTest::PrototypeDestroy, qeGameObjectTest::PrototypeRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturec", 0, 0, StandInTextureCreate, 0, StandInDestroy, 0));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "materialc", 0, 0, StandInMaterialCreate, 0, StandInDestroy, 0));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturesetc", &m_Context, ResTextureSetPreload,
                                                                 ResTextureSetCreate, 0, ResTextureSetDestroy, ResTextureSetRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "tilemapc", &m_Context, ResTileGridPreload, ResTileGridCreate,
                                                                 0, ResTileGridDestroy, ResTileGridRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "collisionobjectc", &m_Context, 0, ResCollisionObjectCreate,
                                                                 0, ResCollisionObjectDestroy, ResCollisionObjectRecreate));
            qeTest::WriteFile(m_Dir / "/tiles.texturec", "");
            qeTest::WriteFile(m_Dir / "/tile.materialc", "");

            qeGameObject::ComponentType type;
            // Cleared first, so a callback that the set-up function leaves alone is null and not a
            // random address.
            memset((void*)&type, 0, sizeof(type));
            type.m_Name = "collisionobjectc";
            // Finds the type registered above, so this has to come after its AddType call.
            type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "collisionobjectc");
            SetupCollisionObjectComponentType(&type, &m_Context);
            // Read before registering: the count at this point is the index the new type is about
            // to get. With two types registered it is 2, and the new one takes index 2.
            m_TypeIndex = qeGameObject::GetComponentTypeCount(m_Register);
            ASSERT_EQ(qeGameObject::RESULT_OK, qeGameObject::RegisterComponentType(m_Register, &type));
            m_Collection = qeGameObject::NewCollection("physics", m_Factory, m_Register, 64, 0, 0);
            ASSERT_NE(0u, m_Collection);
        }

        void TearDown() override
        {
            // The collection goes first, since its instances hold resources and physics objects.
            // Only then can the resource count reach 0 and the physics context be deleted.
            if (m_Collection)
                qeGameObject::DeleteCollection(m_Collection);
            m_Collection = 0;
            // gtest calls TearDown even after a failed ASSERT in SetUp, so the factory may still
            // be 0 here, as may the collection above.
            if (m_Factory)
            {
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            // Needs no test for 0: SetUp makes the context ahead of its own first ASSERT.
            if (Is2D())
                qePhysics::DeleteContext2D(m_Context.m_Context2D);
            else
                qePhysics::DeleteContext3D(m_Context.m_Context3D);
            GameObjectTest::TearDown();
        }

        bool Is2D() const { return m_PhysicsType == PHYSICS_TYPE_2D; }

        void Write(const char* path, const char* schema, const char* type, const std::string& text)
        {
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, schema, type, text);
            // No bytes counts as a failed encoding. The ASSERT leaves only this function, so the
            // calling test goes on without the file.
            ASSERT_FALSE(bytes.empty()) << text;
            qeTest::WriteFile(m_Dir / path, bytes);
        }

        // A collision object file: its type (DYNAMIC, STATIC, ...), mass,
        // group, mask names and the rest (shapes, tile map).
        void WriteObject(const char* path, const char* type, float mass, const char* group, const std::string& mask_and_rest)
        {
            // WriteObject(path, "STATIC", 0, "walls", rest) gives "type:
            // COLLISION_OBJECT_TYPE_STATIC mass: 0.000000 friction: 0.5 restitution: 0 group:
            // "walls"" and then the rest.
            Write(path, "physics_ydf.proto", "game_system.collision_object_desc",
                  std::string("type: COLLISION_OBJECT_TYPE_") + type + " mass: " + std::to_string(mass) + OBJECT_TAIL + "group: \"" +
                      group + "\" " + mask_and_rest);
        }

        // A game object with the collision object at `object_path` as "body".
        void WriteGameObject(const char* path, const char* object_path)
        {
            // The id "body" is what Body and Post look for, so both work on game objects written
            // here.
            qeTest::WriteFile(m_Dir / path, std::string("body ") + object_path + "\n");
        }

        // An instance of the game object file, named `id`, at (x, y, 0).
        qeGameObject::HInstance Spawn(const char* go_path, const char* id, float x, float y)
        {
            qeGameObject::HInstance instance = qeGameObject::CreateInstance(m_Collection, go_path);
            EXPECT_NE(0u, instance) << go_path;
            // EXPECT_NE records the failure but does not stop, so the null instance is kept away
            // from the calls below.
            if (!instance)
                return 0;
            qeGameObject::SetIdentifier(m_Collection, instance, id);
            qeGameObject::SetInstancePosition(instance, qeVMath::Vector3(x, y, 0.0f));
            return instance;
        }

        // An instance spawned into the running collection: initialised now,
        // added to the update by the next update.
        qeGameObject::HInstance SpawnLater(const char* go_path, const char* id, float x, float y)
        {
            // Spawn takes a loaded prototype where CreateInstance takes a path, so the file is
            // fetched from the factory first.
            void* prototype = 0;
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, go_path, &prototype));
            if (!prototype)
                return 0;
            qeGameObject::HInstance instance = 0;
            EXPECT_EQ(qeGameObject::RESULT_OK,
                      qeGameObject::Spawn(m_Collection, (qeGameObject::Prototype*)prototype, go_path, qeHashString64(id), 0,
                                          qeVMath::Vector3(x, y, 0.0f), qeVMath::Quat(0.0f, 0.0f, 0.0f, 1.0f),
                                          qeVMath::Vector3(1.0f, 1.0f, 1.0f), &instance));
            // Gives back the reference that Get took; if kept, it would show up as a leftover
            // resource in TearDown.
            qeResource::Release(m_Factory, prototype);
            return instance;
        }

        CollisionComponent* Body(qeGameObject::HInstance instance)
        {
            uint32_t type_index = 0;
            void* component = 0;
            void* world = 0;
            EXPECT_EQ(qeGameObject::RESULT_OK,
                      qeGameObject::GetComponent(instance, qeHashString64("body"), &type_index, &component, &world));
            // The cast relies on "body" being a collision object. If the lookup failed, the result
            // is null.
            return (CollisionComponent*)component;
        }

        CollisionWorld* World()
        {
            return (CollisionWorld*)qeGameObject::GetCollectionWorld(m_Collection, m_TypeIndex);
        }

        // Updates the collection `frames` times by 1/60 s (the update pass steps the world).
        void Step(uint32_t frames = 1)
        {
            qeGameObject::UpdateContext context;
            context.m_DT = 1.0f / 60.0f;
            for (uint32_t i = 0; i < frames; ++i)
            {
                // A failed update ends the loop, so the remaining frames are not run.
                ASSERT_TRUE(qeGameObject::Update(m_Collection, &context));
                qeGameObject::PostUpdate(m_Collection);
            }
        }

        // Posts a message to the instance's "body" and delivers it; false
        // when the component refused it.
        bool Post(qeGameObject::HInstance instance, uint64_t id, const qeYDF::MessageDescriptor* descriptor = 0, const void* data = 0,
                  uint32_t size = 0)
        {
            // Socket, path and fragment name the collection, the instance and its component.
            // Clearing the URL first leaves no other field undefined.
            qeMessage::URL receiver;
            memset(&receiver, 0, sizeof(receiver));
            receiver.m_Socket = qeGameObject::GetCollectionSocket(m_Collection);
            receiver.m_Path = qeGameObject::GetInstanceId(instance);
            receiver.m_Fragment = qeHashString64("body");
            EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &receiver, id, 0, 0, descriptor, data, size, 0));
            uint64_t socket = receiver.m_Socket;
            // Posting only queues the message; this call delivers it before Post returns, so a
            // test can check the effect straight away.
            return qeGameObject::DispatchCollectionMessages(m_Collection, &socket, 1);
        }

        template <typename T>
        bool Post(qeGameObject::HInstance instance, const T& message)
        {
            // Id and descriptor come from the message type itself, so they cannot disagree with
            // the data that is sent.
            return Post(instance, T::m_YDFDescriptor->m_NameHash, T::m_YDFDescriptor, &message, sizeof(message));
        }

        int32_t                                m_PhysicsType;
        qeTest::TempDir                        m_Dir{"qe_collision_component"};
        // Handed by address to the resource types and to the component type, so it has to outlive
        // the collection and the factory.
        CollisionObjectContext                 m_Context = {};
        qeResource::HFactory                   m_Factory = 0;
        qeGameObjectTest::PrototypeTypeContext m_Prototypes = {};
        uint32_t                               m_TypeIndex = 0;
        qeGameObject::HCollection              m_Collection = 0;
    };
}
