// One step of a 3D world: 1,000 dynamic unit boxes stacked 10 x 10 x 10 on
// a static ground box (ten by ten columns of ten), stepped at 1/60 s after
// 60 warm-up steps. The engine's step (transform callbacks over plain
// records, a collision callback that counts) beside Bullet's own step of the
// same scene built directly: with each body's box inside a compound of its
// own, as the engine makes every collision object (/1), and with the bare
// boxes (/0), which shows what the compounds cost Bullet. Bodies never sleep,
// so every step does the same work. Compare the time per step.
#include <benchmark/benchmark.h>
#include <qesdk/physics/physics_3d.h>

#include <btBulletDynamicsCommon.h>

#include <vector>

namespace
{
    const int SIDE = 10;
    const int WARM_UP_STEPS = 60;
    const float TIME_STEP = 1.0f / 60.0f;
    const uint32_t OBJECT_COUNT = SIDE * SIDE * SIDE + 1;

    struct Record
    {
        qeVMath::Transform m_Transform;
    };

    void GetTransform(void* user_data, qeVMath::Transform& transform)
    {
        transform = ((Record*)user_data)->m_Transform;
    }

    void SetTransform(void* user_data, const qeVMath::Vector3& position, const qeVMath::Quat& rotation)
    {
        Record* record = (Record*)user_data;
        record->m_Transform.m_Translation = position;
        record->m_Transform.m_Rotation = rotation;
    }

    // Contact points of the last step: both scenes should hold about the same.
    double CountPoints(btDispatcher* dispatcher)
    {
        int points = 0;
        for (int i = 0; i < dispatcher->getNumManifolds(); ++i)
            points += dispatcher->getManifoldByIndexInternal(i)->getNumContacts();
        return points;
    }

    bool CountCollision(void*, uint16_t, void*, uint16_t, void* context)
    {
        ++*(uint32_t*)context;
        return true;
    }

    qeVMath::Vector3 BoxPosition(int x, int y, int z)
    {
        // Columns stand apart, so that only the loaded faces touch: boxes
        // side by side would add contacts that each scene's collision
        // detection finds differently.
        return qeVMath::Vector3(1.1f * (float)(x - SIDE / 2), 0.5f + (float)y, 1.1f * (float)(z - SIDE / 2));
    }
}

static void BM_StepWorld3D(benchmark::State& state)
{
    qePhysics::ContextParams context_params;
    qePhysics::HContext3D context = qePhysics::NewContext3D(context_params);
    qePhysics::WorldParams world_params;
    world_params.m_GetWorldTransformCallback = GetTransform;
    world_params.m_SetWorldTransformCallback = SetTransform;
    world_params.m_MaxCollisionObjectsCount = OBJECT_COUNT;
    qePhysics::HWorld3D world = qePhysics::NewWorld3D(context, world_params);
    qePhysics::HCollisionShape3D ground_shape = qePhysics::NewBoxShape3D(context, qeVMath::Vector3(50.0f, 0.5f, 50.0f));
    qePhysics::HCollisionShape3D box = qePhysics::NewBoxShape3D(context, qeVMath::Vector3(0.5f));

    std::vector<Record> records(OBJECT_COUNT);
    std::vector<qePhysics::HCollisionObject3D> objects;
    qePhysics::CollisionObjectParams params;
    params.m_Type = qePhysics::COLLISION_OBJECT_TYPE_STATIC;
    params.m_Mass = 0.0f;
    records[0].m_Transform.m_Translation = qeVMath::Vector3(0.0f, -0.5f, 0.0f);
    params.m_UserData = &records[0];
    objects.push_back(qePhysics::NewCollisionObject3D(world, params, &ground_shape, 1));
    params.m_Type = qePhysics::COLLISION_OBJECT_TYPE_DYNAMIC;
    params.m_Mass = 1.0f;
    uint32_t next = 1;
    for (int y = 0; y < SIDE; ++y)
        for (int z = 0; z < SIDE; ++z)
            for (int x = 0; x < SIDE; ++x)
            {
                records[next].m_Transform.m_Translation = BoxPosition(x, y, z);
                params.m_UserData = &records[next++];
                qePhysics::HCollisionObject3D object = qePhysics::NewCollisionObject3D(world, params, &box, 1);
                qePhysics::GetBulletObject3D(object)->setActivationState(DISABLE_DEACTIVATION);
                objects.push_back(object);
            }

    uint32_t collisions = 0;
    qePhysics::StepCallbacks callbacks;
    callbacks.m_TimeStep = TIME_STEP;
    callbacks.m_FixedTimeStep = true;
    callbacks.m_MaxFixedTimeSteps = 1;
    callbacks.m_CollisionCallback = CountCollision;
    callbacks.m_CollisionUserData = &collisions;
    for (int i = 0; i < WARM_UP_STEPS; ++i)
        qePhysics::StepWorld3D(world, callbacks);
    for (auto _ : state)
        qePhysics::StepWorld3D(world, callbacks);
    benchmark::DoNotOptimize(collisions);
    state.counters["collisions/step"] = benchmark::Counter((double)collisions / (double)(state.iterations() + WARM_UP_STEPS));
    state.counters["points"] = CountPoints(qePhysics::GetDynamicsWorld3D(world)->getDispatcher());

    for (qePhysics::HCollisionObject3D object : objects)
        qePhysics::DeleteCollisionObject3D(world, object);
    qePhysics::DeleteCollisionShape3D(box);
    qePhysics::DeleteCollisionShape3D(ground_shape);
    qePhysics::DeleteContext3D(context);
}
BENCHMARK(BM_StepWorld3D)->Unit(benchmark::kMillisecond);

static void BM_BulletDirectStep(benchmark::State& state)
{
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btAxisSweep3 broadphase(btVector3(-1000, -1000, -1000), btVector3(1000, 1000, 1000), (unsigned short)OBJECT_COUNT);
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &configuration);
    world.setGravity(btVector3(0, -10, 0));
    bool compounds = state.range(0) != 0;
    btBoxShape ground_box(btVector3(50.0f, 0.5f, 50.0f));
    btBoxShape box(btVector3(0.5f, 0.5f, 0.5f));
    std::vector<btDefaultMotionState*> states;
    std::vector<btRigidBody*> bodies;
    std::vector<btCompoundShape*> shapes;
    auto shape_of = [&](btCollisionShape* child) -> btCollisionShape* {
        if (!compounds)
            return child;
        btCompoundShape* compound = new btCompoundShape(false, 0);
        compound->addChildShape(btTransform::getIdentity(), child);
        shapes.push_back(compound);
        return compound;
    };

    btDefaultMotionState* ground_state = new btDefaultMotionState(btTransform(btQuaternion::getIdentity(), btVector3(0, -0.5f, 0)));
    btRigidBody* ground = new btRigidBody(0.0f, ground_state, shape_of(&ground_box));
    world.addRigidBody(ground);
    states.push_back(ground_state);
    bodies.push_back(ground);
    btVector3 inertia;
    box.calculateLocalInertia(1.0f, inertia);   // a compound of one centred box has the same
    for (int y = 0; y < SIDE; ++y)
        for (int z = 0; z < SIDE; ++z)
            for (int x = 0; x < SIDE; ++x)
            {
                qeVMath::Vector3 p = BoxPosition(x, y, z);
                btDefaultMotionState* motion_state = new btDefaultMotionState(btTransform(btQuaternion::getIdentity(), btVector3(p.x, p.y, p.z)));
                btRigidBody* body = new btRigidBody(1.0f, motion_state, shape_of(&box), inertia);
                body->setActivationState(DISABLE_DEACTIVATION);
                world.addRigidBody(body);
                states.push_back(motion_state);
                bodies.push_back(body);
            }
    for (int i = 0; i < WARM_UP_STEPS; ++i)
        world.stepSimulation(TIME_STEP, 1, TIME_STEP);
    for (auto _ : state)
        world.stepSimulation(TIME_STEP, 1, TIME_STEP);

    state.counters["points"] = CountPoints(&dispatcher);

    for (size_t i = 0; i < bodies.size(); ++i)
    {
        world.removeRigidBody(bodies[i]);
        delete bodies[i];
        delete states[i];
    }
    for (btCompoundShape* shape : shapes)
        delete shape;
}
BENCHMARK(BM_BulletDirectStep)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
