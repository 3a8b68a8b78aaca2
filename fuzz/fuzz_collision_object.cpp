// "collisionobjectc" files over arbitrary bytes on the 2D and on the 3D
// world, through the resource factory as a game's files reach them: create,
// a reload with the bytes reversed and one with the bytes again, then
// release. The same bytes are then read as a "convexshapec" file. One
// factory serves both worlds: the types' context is switched between them,
// as every callback reads the physics type from it. Shape
// values outside their data or mesh indices past their vertices show as
// heap overflows; shapes a failed load leaves behind, as leaks.
#include <stdint.h>
#include <stdlib.h>

#include <qesdk/gamesys/collision_object.h>
#include <qesdk/gamesys/physics_sound.h>
#include <qesdk/physics/physics.h>
#include <qesdk/resource/resource.h>

#include "fuzz_resource.h"
#include "quiet_log.h"

namespace
{
    qeResource::HFactory                 g_Factory = 0;
    qeResource::HResourceType            g_Types[2];
    qeGameSystem::CollisionObjectContext g_Contexts[2];
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    qePhysics::ContextParams params;
    g_Contexts[0].m_PhysicsType = qeGameSystem::PHYSICS_TYPE_2D;
    g_Contexts[0].m_Context2D = qePhysics::NewContext2D(params);
    g_Contexts[1].m_PhysicsType = qeGameSystem::PHYSICS_TYPE_3D;
    g_Contexts[1].m_Context3D = qePhysics::NewContext3D(params);
    g_Factory = qeFuzz::NewMemoryFactory();
    if (qeResource::AddType(g_Factory, "collisionobjectc", &g_Contexts[0], 0, qeGameSystem::ResCollisionObjectCreate, 0,
                            qeGameSystem::ResCollisionObjectDestroy, qeGameSystem::ResCollisionObjectRecreate) != qeResource::RESULT_OK ||
        qeResource::AddType(g_Factory, "convexshapec", &g_Contexts[0], 0, qeGameSystem::ResConvexShapeCreate, 0,
                            qeGameSystem::ResConvexShapeDestroy, qeGameSystem::ResConvexShapeRecreate) != qeResource::RESULT_OK)
        abort();
    g_Types[0] = qeResource::FindTypeByExtension(g_Factory, "collisionobjectc");
    g_Types[1] = qeResource::FindTypeByExtension(g_Factory, "convexshapec");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (qeGameSystem::CollisionObjectContext& context : g_Contexts)
    {
        qeResource::SetTypeContext(g_Types[0], &context);
        qeResource::SetTypeContext(g_Types[1], &context);
        qeFuzz::CreateReloadRelease(g_Factory, "/fuzz.collisionobjectc", data, size);
        qeFuzz::CreateReloadRelease(g_Factory, "/fuzz.convexshapec", data, size);
    }
    return 0;
}
