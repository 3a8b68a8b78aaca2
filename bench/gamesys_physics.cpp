// The box pile of physics_box_pile.h run by the collision-object component:
// a collection of 1,001 game objects (the ground and 1,000 dynamic boxes,
// collision reports off), one collection update per 1/60 s (the physics
// step, the write-back of every box into its game object and the world
// transforms), beside the plain alternative in the same run: the same 2D
// world stepped directly, each box written back into a plain record. The
// counter "mean_y" (the boxes' mean height after the run) shows that both
// sides simulate the same pile.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/collision_object.h>
#include <qesdk/physics/physics_2d.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ylib.h>

#include "gameobject/gameobject_private.h"
#include "physics_box_pile.h"

namespace
{
    using namespace qeBenchBoxPile;

    // A collision object resource made in memory: one box, no events.
    struct PileObject
    {
        // m_Resource holds the addresses of the other fields, so an object must stay where it was
        // built and outlive the components made from it. A copy would still point into the
        // original and would delete the same shape a second time.
        qeGameSystemYDF::CollisionObjectDesc m_Desc;
        qeGameSystem::CollisionObjectResource m_Resource;
        qeVMath::Vector3                      m_Translation;
        qeVMath::Quat                         m_Rotation;
        uint32_t                              m_ShapeType;
        void*                                 m_Shape;

        PileObject(qePhysics::HContext2D context, bool dynamic, const qeVMath::Vector3& half_extents)
        {
            // Clears the fields that are not assigned below. It has to come first, or it would
            // wipe the type, mass, friction and group.
            memset((void*)&m_Desc, 0, sizeof(m_Desc));
            m_Desc.m_Type = dynamic ? qeGameSystemYDF::COLLISION_OBJECT_TYPE_DYNAMIC : qeGameSystemYDF::COLLISION_OBJECT_TYPE_STATIC;
            m_Desc.m_Mass = dynamic ? 1.0f : 0.0f;
            m_Desc.m_Friction = 0.5f;
            m_Desc.m_Group = "pile";
            // The shape belongs to this object and is made in the given context, so that context
            // has to exist until the destructor has run.
            m_Shape = qePhysics::NewBoxShape2D(context, half_extents);
            m_Translation = qeVMath::Vector3(0.0f, 0.0f, 0.0f);
            // w = 1 with x, y and z at 0 is the identity rotation; an all-zero quaternion would
            // not be a rotation.
            m_Rotation = qeVMath::Quat(0.0f, 0.0f, 0.0f, 1.0f);
            m_ShapeType = qeGameSystemYDF::SHAPE_TYPE_BOX;
            memset((void*)&m_Resource, 0, sizeof(m_Resource));
            m_Resource.m_Desc = &m_Desc;
            // The resource takes arrays of shapes, translations, rotations and types. With
            // m_ShapeCount at 1, the address of a single member serves as each of these arrays.
            m_Resource.m_Shapes = &m_Shape;
            m_Resource.m_ShapeTranslations = &m_Translation;
            m_Resource.m_ShapeRotations = &m_Rotation;
            m_Resource.m_ShapeTypes = &m_ShapeType;
            m_Resource.m_ShapeCount = 1;
            m_Resource.m_Group = qeHashString64("pile");
            // The first mask slot holds the object's own group. Ground and boxes are both built
            // here with the group "pile", so boxes collide with the ground and with one another.
            m_Resource.m_Mask[0] = m_Resource.m_Group;
        }

        ~PileObject()
        {
            qePhysics::DeleteCollisionShape2D(m_Shape);
        }
    };

}

static void BM_CollisionObjectPileUpdate(benchmark::State& state)
{
    qeYlib::SetDebugFlag(false);
    qeLog::SetMinimumSeverity(qeLog::SEVERITY_ERROR);
    qePhysics::HContext2D physics = qePhysics::NewContext2D(PileContextParams());
    qeGameSystem::CollisionObjectContext context;
    memset((void*)&context, 0, sizeof(context));
    context.m_MaxCollisionCount = 64;
    // One more than the boxes, for the ground: 1,000 + 1 = 1,001.
    context.m_MaxCollisionObjectCount = BOX_COUNT + 1;
    context.m_MaxContactPointCount = 128;
    context.m_UseFixedTimestep = false;
    context.m_VelocityIterations = VELOCITY_ITERATIONS;
    context.m_PositionIterations = POSITION_ITERATIONS;
    context.m_PhysicsType = qeGameSystem::PHYSICS_TYPE_2D;
    context.m_Context2D = physics;
    {
        // The enclosing block makes both destructors, which delete the shapes, run before
        // DeleteContext2D at the end of the function. All 1,000 boxes share the one "box"
        // resource, whose half extents of 0.5 give a 1 x 1 box.
        PileObject ground(physics, false, qeVMath::Vector3(GROUND_HALF_WIDTH, 0.5f, 0.0f));
        PileObject box(physics, true, qeVMath::Vector3(0.5f, 0.5f, 0.0f));

        qeGameObject::HRegister regist = qeGameObject::NewRegister();
        qeGameObject::ComponentType type;
        // The order matters: clear the type, name it, let the setup call fill it with the
        // component's functions and context, and only then register it.
        memset((void*)&type, 0, sizeof(type));
        type.m_Name = "collisionobjectc";
        type.m_ResourceType = (qeResource::HResourceType)0x9000;
        qeGameSystem::SetupCollisionObjectComponentType(&type, &context);
        qeGameObject::RegisterComponentType(regist, &type);

        qeGameObject::PrototypeComponent components[2];
        qeGameObject::Prototype prototypes[2];
        PileObject* objects[2] = {&ground, &box};
        for (uint32_t i = 0; i < 2; ++i)
        {
            memset((void*)&components[i], 0, sizeof(components[i]));
            components[i].m_Id = qeHashString64("body");
            // Index 0 is the type registered just above, the only one this function registers.
            components[i].m_Type = qeGameObject::GetComponentTypeAt(regist, 0);
            components[i].m_Resource = &objects[i]->m_Resource;
            // After the memset the rotation is all zeros and the scale is 0, so the identity
            // rotation and a scale of 1 have to be written by hand.
            components[i].m_Rotation[3] = 1.0f;
            components[i].m_Scale[0] = components[i].m_Scale[1] = components[i].m_Scale[2] = 1.0f;
            memset((void*)&prototypes[i], 0, sizeof(prototypes[i]));
            prototypes[i].m_Components = &components[i];
            prototypes[i].m_ComponentCount = 1;
        }

        // 1,000 + 8 = 1,008, against the 1,001 instances made below.
        qeGameObject::HCollection handle = qeGameObject::NewCollection("pile", 0, regist, BOX_COUNT + 8, 0, 0);
        qeGameObject::Collection* collection = qeGameObject::GetCollectionByHandle(handle);
        // Objects start where their game objects are: the world transforms
        // are computed before the components are made.
        std::vector<qeGameObject::Instance*> instances(BOX_COUNT + 1);
        std::vector<qeGameObject::HInstance> handles(BOX_COUNT + 1);
        for (uint32_t i = 0; i <= BOX_COUNT; ++i)
        {
            // Index 0 is the ground and 1 to BOX_COUNT are the boxes, which is why the box
            // position functions get i - 1: instance 1 is box 0.
            instances[i] = qeGameObject::NewInstance(collection, &prototypes[i ? 1 : 0], i ? "box" : "ground");
            handles[i] = qeGameObject::MakeCheckedInstanceHandle(collection, instances[i]);
            qeGameObject::SetInstancePosition(handles[i], i ? qeVMath::Vector3(BoxX(i - 1), BoxY(i - 1), 0.0f)
                                                            : qeVMath::Vector3(0.0f, GROUND_Y, 0.0f));
        }
        qeGameObject::UpdateCollectionTransforms(handle);
        for (uint32_t i = 0; i <= BOX_COUNT; ++i)
            qeGameObject::CreateComponents(collection, instances[i]);
        qeGameObject::Init(handle);

        qeGameObject::UpdateContext update;
        update.m_DT = TIME_STEP;
        // These updates run outside the timed loop, so the measurement starts from a pile that has
        // already been moving for WARM_UP steps.
        for (uint32_t i = 0; i < WARM_UP; ++i)
            qeGameObject::Update(handle, &update);
        for (auto _ : state)
            qeGameObject::Update(handle, &update);
        double top = 0.0;
        // Starts at 1 to leave the ground out of the mean. The heights come from the world
        // transforms that the last update wrote, so this has to run before the collection is
        // deleted.
        for (uint32_t i = 1; i <= BOX_COUNT; ++i)
            top += qeGameObject::GetInstanceWorldPosition(handles[i]).y;
        state.counters["mean_y"] = top / BOX_COUNT;
        // Teardown runs from user to used: the collection with its components, the register, then
        // the two shapes at the end of the block, and the physics context last.
        qeGameObject::DeleteCollection(handle);
        qeGameObject::DeleteRegister(regist);
    }
    qePhysics::DeleteContext2D(physics);
}
// The iteration count is fixed rather than chosen by the library. Both benchmarks thus simulate
// WARM_UP + MEASURED_STEPS steps, without which their "mean_y" values could not be compared.
BENCHMARK(BM_CollisionObjectPileUpdate)->Unit(benchmark::kMillisecond)->Iterations(MEASURED_STEPS);

static void BM_PlainWorldPileStep(benchmark::State& state)
{
    PlainPile pile;
    // The same number of untimed steps as on the component side, so both timed loops cover the
    // same stretch of the simulation.
    for (uint32_t i = 0; i < WARM_UP; ++i)
        pile.Step();
    for (auto _ : state)
        pile.Step();
    state.counters["mean_y"] = pile.MeanY();
}
BENCHMARK(BM_PlainWorldPileStep)->Unit(benchmark::kMillisecond)->Iterations(MEASURED_STEPS);
