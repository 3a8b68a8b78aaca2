// Feeds 3D hull and triangle-mesh shapes made from arbitrary points and
// indices to a world, as damaged collision-object resources would: the
// shapes are copied, carried by an object, collided with a falling sphere
// and hit by rays. Nothing may read past the given arrays or reach one of
// Bullet's unchecked invariants.
//
// Input: text of three sections split by ';': "object_type; x y z x y z ...;
// index index index ...". Numbers are read with strtod; missing ones
// count as 0.
#include <qesdk/physics/physics_3d.h>

#include <stdint.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "quiet_log.h"
#include "text_numbers.h"

static void Exercise(qePhysics::HContext3D context, qePhysics::HWorld3D world, qePhysics::HCollisionShape3D shape, uint32_t type)
{
    if (!shape)
        return;
    qePhysics::HCollisionShape3D copy = qePhysics::CloneShape3D(shape);
    qePhysics::CollisionObjectParams params;
    params.m_Type = type;
    params.m_Mass = type == qePhysics::COLLISION_OBJECT_TYPE_DYNAMIC ? 1.0f : 0.0f;
    qePhysics::HCollisionObject3D object = qePhysics::NewCollisionObject3D(world, params, &shape, 1);
    qePhysics::HCollisionShape3D sphere = qePhysics::NewSphereShape3D(context, 0.5f);
    params.m_Type = qePhysics::COLLISION_OBJECT_TYPE_DYNAMIC;
    params.m_Mass = 1.0f;
    qePhysics::HCollisionObject3D ball = qePhysics::NewCollisionObject3D(world, params, &sphere, 1);
    qePhysics::StepCallbacks callbacks;
    callbacks.m_TimeStep = 1.0f / 60.0f;
    callbacks.m_MaxFixedTimeSteps = 1;
    callbacks.m_FixedTimeStep = true;
    qePhysics::StepWorld3D(world, callbacks);
    qePhysics::RayCastRequest request;
    request.m_From = qeVMath::Vector3(-3.0f, 0.1f, 0.2f);
    request.m_To = qeVMath::Vector3(3.0f, 0.1f, 0.2f);
    request.m_ReturnAllResults = 1;
    qeArray<qePhysics::RayCastResult> results;
    qePhysics::RayCast3D(world, request, results);
    if (object)
        qePhysics::DeleteCollisionObject3D(world, object);
    if (ball)
        qePhysics::DeleteCollisionObject3D(world, ball);
    qePhysics::DeleteCollisionShape3D(sphere);
    qePhysics::DeleteCollisionShape3D(copy);
    qePhysics::DeleteCollisionShape3D(shape);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool silenced = (qeFuzz::SilenceLog(), true);
    (void)silenced;

    std::string text((const char*)data, size);
    std::vector<std::string> sections(3);
    size_t section = 0;
    for (char c : text)
    {
        if (c == ';' && section < 2)
            ++section;
        else
            sections[section] += c;
    }
    std::vector<double> header = qeFuzz::TextNumbers(sections[0], 3072);
    header.resize(1, 0.0);
    std::vector<double> point_numbers = qeFuzz::TextNumbers(sections[1], 3072);
    std::vector<double> index_numbers = qeFuzz::TextNumbers(sections[2], 3072);
    std::vector<float> points(point_numbers.begin(), point_numbers.end());
    std::vector<uint32_t> indices;
    for (double value : index_numbers)
        indices.push_back(value >= 0.0 && value < 4294967296.0 ? (uint32_t)value : 0xFFFFFFFFu);
    // The counts need not match the arrays' sizes in whole triples: the
    // shapes must take only what the counts say.
    uint32_t vertex_count = (uint32_t)(points.size() / 3);
    uint32_t type = header[0] >= 0.0 && header[0] < 4.0 ? (uint32_t)header[0] : 0;

    // One world for every input (making one costs Bullet's pools); each
    // input leaves it empty.
    static qePhysics::HContext3D context = 0;
    static qePhysics::HWorld3D world = 0;
    if (!context)
    {
        qePhysics::ContextParams params;
        params.m_Scale = 0.5f;
        context = qePhysics::NewContext3D(params);
        qePhysics::WorldParams world_params;
        world_params.m_MaxCollisionObjectsCount = 8;
        world = qePhysics::NewWorld3D(context, world_params);
    }
    Exercise(context, world, qePhysics::NewHullShape3D(context, points.data(), vertex_count), type);
    Exercise(context, world, qePhysics::NewMeshShape3D(context, points.data(), vertex_count, indices.data(), (uint32_t)indices.size(), type), type);
    return 0;
}
