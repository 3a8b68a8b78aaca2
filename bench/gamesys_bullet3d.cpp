// Per-call time of bullet3d.world.cast_ray_closest from Lua against the same
// cast written directly against Bullet, in worlds of 10 and 1,000 bodies:
// dynamic 1 x 1 x 1 boxes of collision-object components in one collection,
// 3 units apart on a 10 x 10 x 10 grid (the first row only for 10 bodies),
// never stepped. The ray runs along the first row, crosses its first two
// boxes and hits the first one.
//   BM_Bullet3DLuaCastRayClosest/<bodies>: a Lua loop of 1,000 calls of
//                       bullet3d.world.cast_ray_closest (cached in a local,
//                       vectors made before the loop) per iteration; the
//                       counter per_call is the time of one call, loop
//                       included;
//   BM_Bullet3DUpdateAabbsRayTest/<bodies>: the plain alternative with the
//                       same broad-phase refresh every query makes:
//                       btCollisionWorld::updateAabbs, then rayTest with a
//                       ClosestRayResultCallback;
//   BM_Bullet3DRayTest/<bodies>: rayTest alone, for scale.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include <btBulletDynamicsCommon.h>

#include <qesdk/extension/extension.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/collision_object.h>
#include <qesdk/gamesys/physics_component.h>
#include <qesdk/physics/physics.h>
#include <qesdk/physics/physics_3d.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ylib.h>

#include "gameobject/gameobject_private.h"
#include "gamesys/scripts/bullet3d/script_bullet3d.h"
#include "gamesys_lua_loop.h"

namespace
{
    // Every benchmark makes this many casts per iteration, and the same number goes to RunLoop and
    // SetPerCall as the divisor. A loop bound changed on its own would scale per_call wrongly.
    const int   CALLS = 1000;
    // Distance between box centres. With half extents of 0.5 the boxes of a row cover x from -0.5
    // to 0.5, 2.5 to 3.5 and so on, with gaps of 2 units.
    const float SPACING = 3.0f;
    // The ray ends at x = -5 + 8 = 3, the centre of the second box. It enters the first box at x =
    // -0.5, a fraction of 4.5 / 8 = 0.5625 along its length. The Lua loop repeats these numbers as
    // literals, so both places must change together.
    const btVector3 RAY_FROM(-5.0f, 0.0f, 0.0f);
    const btVector3 RAY_TRANSLATION(8.0f, 0.0f, 0.0f);

    // A collection of `count` dynamic boxes with collision-object
    // components, its Bullet world, and a script context with the
    // "bullet3d" module whose global `world` is that world.
    struct BoxWorld
    {
        // The structs below hold pointers to one another (the resource to the description and
        // shape, the prototype to the component), so a BoxWorld must not be copied, and its
        // members have to outlive the collection.
        qePhysics::HContext3D                 m_Physics;
        qeGameSystem::CollisionObjectContext  m_Context;
        qeGameSystemYDF::CollisionObjectDesc  m_Desc;
        qeGameSystem::CollisionObjectResource m_Resource;
        void*                                 m_Shape;
        qeVMath::Vector3                      m_ShapeTranslation;
        qeVMath::Quat                         m_ShapeRotation;
        uint32_t                              m_ShapeType;
        qeGameObject::PrototypeComponent      m_Component;
        qeGameObject::Prototype               m_Prototype;
        qeGameObject::HRegister               m_Register;
        qeGameObject::HCollection             m_Collection;
        // Obtained from the collection and not owned here: the destructor does not delete it, and
        // it is of no use once the collection is gone.
        btDiscreteDynamicsWorld*              m_World;
        qeScript::HContext                    m_Script;
        qeExtension::InitParams               m_Init;

        // Builds from the bottom up: physics context, resource, component type, prototype,
        // instances, and last the script state, which needs the finished Bullet world.
        explicit BoxWorld(uint32_t count)
        {
            qeYlib::SetDebugFlag(false);
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_ERROR);
            qePhysics::ContextParams params;
            params.m_TriggerOverlapCapacity = 16;
            m_Physics = qePhysics::NewContext3D(params);
            memset((void*)&m_Context, 0, sizeof(m_Context));
            m_Context.m_MaxCollisionCount = 64;
            // One slot more than there are boxes, so 1,000 bodies get room for 1,001.
            m_Context.m_MaxCollisionObjectCount = (int32_t)count + 1;
            m_Context.m_MaxContactPointCount = 128;
            m_Context.m_VelocityIterations = 10;
            m_Context.m_PositionIterations = 10;
            m_Context.m_PhysicsType = qeGameSystem::PHYSICS_TYPE_3D;
            m_Context.m_Context3D = m_Physics;

            memset((void*)&m_Desc, 0, sizeof(m_Desc));
            m_Desc.m_Type = qeGameSystemYDF::COLLISION_OBJECT_TYPE_DYNAMIC;
            m_Desc.m_Mass = 1.0f;
            m_Desc.m_Friction = 0.5f;
            m_Desc.m_Group = "box";
            // The arguments are half extents, hence a 1 x 1 x 1 box. This one shape serves every
            // body, so it may be deleted only after all of them.
            m_Shape = qePhysics::NewBoxShape3D(m_Physics, qeVMath::Vector3(0.5f, 0.5f, 0.5f));
            m_ShapeTranslation = qeVMath::Vector3(0.0f, 0.0f, 0.0f);
            m_ShapeRotation = qeVMath::Quat(0.0f, 0.0f, 0.0f, 1.0f);
            m_ShapeType = qeGameSystemYDF::SHAPE_TYPE_BOX;
            memset((void*)&m_Resource, 0, sizeof(m_Resource));
            m_Resource.m_Desc = &m_Desc;
            // The resource expects arrays. With a shape count of 1, the addresses of single
            // members serve as arrays of one element.
            m_Resource.m_Shapes = &m_Shape;
            m_Resource.m_ShapeTranslations = &m_ShapeTranslation;
            m_Resource.m_ShapeRotations = &m_ShapeRotation;
            m_Resource.m_ShapeTypes = &m_ShapeType;
            m_Resource.m_ShapeCount = 1;
            m_Resource.m_Group = qeHashString64("box");
            // The mask holds the boxes' own group in its first entry; the memset above left the
            // others zero.
            m_Resource.m_Mask[0] = m_Resource.m_Group;

            m_Register = qeGameObject::NewRegister();
            qeGameObject::ComponentType type;
            memset((void*)&type, 0, sizeof(type));
            type.m_Name = "collisionobjectc";
            type.m_ResourceType = (qeResource::HResourceType)0x9000;
            qeGameSystem::SetupCollisionObjectComponentType(&type, &m_Context);
            qeGameObject::RegisterComponentType(m_Register, &type);
            memset((void*)&m_Component, 0, sizeof(m_Component));
            m_Component.m_Id = qeHashString64("body");
            // Index 0 is right only because the register is new and this is the first type
            // registered in it.
            m_Component.m_Type = qeGameObject::GetComponentTypeAt(m_Register, 0);
            m_Component.m_Resource = &m_Resource;
            // After the memset the rotation is all zeros, which is no valid rotation, and the
            // scale is 0. These two lines make them the identity rotation and unit scale.
            m_Component.m_Rotation[3] = 1.0f;
            m_Component.m_Scale[0] = m_Component.m_Scale[1] = m_Component.m_Scale[2] = 1.0f;
            memset((void*)&m_Prototype, 0, sizeof(m_Prototype));
            m_Prototype.m_Components = &m_Component;
            m_Prototype.m_ComponentCount = 1;

            // The null second argument is the resource factory: the prototype is built in memory,
            // so nothing has to be loaded.
            m_Collection = qeGameObject::NewCollection("boxes", 0, m_Register, count + 8, 0, 0);
            qeGameObject::Collection* collection = qeGameObject::GetCollectionByHandle(m_Collection);
            std::vector<qeGameObject::Instance*> instances(count);
            for (uint32_t i = 0; i < count; ++i)
            {
                instances[i] = qeGameObject::NewInstance(collection, &m_Prototype, "box");
                // The index is split into decimal digits, one for each axis. For i = 257 the
                // digits 7, 5 and 2 give the position (21, 15, 6). With 10 bodies only the first
                // digit varies, which leaves just the row the ray follows.
                qeGameObject::SetInstancePosition(qeGameObject::MakeCheckedInstanceHandle(collection, instances[i]),
                                                  qeVMath::Vector3((float)(i % 10) * SPACING, (float)(i / 10 % 10) * SPACING,
                                                                   (float)(i / 100) * SPACING));
            }
            // Components are created in a second loop so that every instance already has its final
            // world transform when its body is made.
            qeGameObject::UpdateCollectionTransforms(m_Collection);
            for (uint32_t i = 0; i < count; ++i)
                qeGameObject::CreateComponents(collection, instances[i]);
            qeGameObject::Init(m_Collection);
            m_World = qeGameSystem::GetBullet3DDynamicsWorld(qeGameSystem::GetBullet3DCollectionWorld(m_Collection));

            qeScript::ContextParams script_params = {};
            m_Script = qeScript::NewContext(script_params);
            qeScript::InitializeContext(m_Script);
            lua_State* L = qeScript::GetLuaState(m_Script);
            // The timed loop builds its vectors with vmath.vector3, so this module is needed
            // beside bullet3d.
            qeScript::InitializeVmath(L);
            m_Init.m_L = L;
            qeGameSystem::ScriptBullet3DInitialize(&m_Init);
            qeGameSystem::PushBullet3DWorld(L, m_World, qeGameSystem::GetBullet3DCollectionWorld(m_Collection));
            lua_setglobal(L, "world");
        }

        // The script side goes first, while the Bullet world its global refers to still exists.
        // Then the collection goes before the register, shape and physics context that its bodies
        // were built on.
        ~BoxWorld()
        {
            qeGameSystem::ScriptBullet3DFinalize(&m_Init);
            qeScript::FinalizeContext(m_Script);
            qeScript::DeleteContext(m_Script);
            qeGameObject::DeleteCollection(m_Collection);
            qeGameObject::DeleteRegister(m_Register);
            qePhysics::DeleteCollisionShape3D(m_Shape);
            qePhysics::DeleteContext3D(m_Physics);
        }
    };

    // Guards against a measurement in an incomplete world, since the constructor does not check
    // the results of creating components. SkipWithError does not leave the benchmark function, so
    // callers must return when this gives false.
    bool CheckWorld(benchmark::State& state, const BoxWorld& world)
    {
        if (!world.m_World || world.m_World->getNumCollisionObjects() != (int)state.range(0))
        {
            state.SkipWithError("the collection's Bullet world does not hold every box");
            return false;
        }
        return true;
    }
}

static void BM_Bullet3DLuaCastRayClosest(benchmark::State& state)
{
    BoxWorld world((uint32_t)state.range(0));
    if (!CheckWorld(state, world))
        return;
    lua_State* L = qeScript::GetLuaState(world.m_Script);
    // The call count arrives as the chunk's vararg. The assertion runs once after the loop, on the
    // last hit, and expects the near face of the first box at x = -0.5.
    static const char LOOP[] =
        "local calls = ... "
        "local cast = bullet3d.world.cast_ray_closest "
        "local w, origin, translation = world, vmath.vector3(-5, 0, 0), vmath.vector3(8, 0, 0) "
        "local hit "
        "for i = 1, calls do hit = cast(w, origin, translation) end "
        "assert(hit and math.abs(hit.point.x + 0.5) < 1e-3, 'the ray missed the first box')";
    // This only compiles the chunk and leaves it on the stack, so compilation stays out of the
    // timing.
    if (luaL_loadstring(L, LOOP) != 0)
    {
        state.SkipWithError(lua_tostring(L, -1));
        return;
    }
    qeBenchLua::RunLoop(state, L, CALLS);
}
// The time shown in microseconds covers 1,000 casts, so the same figure read in nanoseconds is the
// time of one cast.
BENCHMARK(BM_Bullet3DLuaCastRayClosest)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

static void RunPlainCasts(benchmark::State& state, bool refresh)
{
    BoxWorld world((uint32_t)state.range(0));
    if (!CheckWorld(state, world))
        return;
    btDiscreteDynamicsWorld* bullet = world.m_World;
    // Bullet takes two end points where the Lua function takes an origin and a translation.
    const btVector3 to = RAY_FROM + RAY_TRANSLATION;
    bool hit = false;
    for (auto _ : state)
    {
        for (int i = 0; i < CALLS; ++i)
        {
            // No body moves, so the refresh changes no result and adds only its cost.
            if (refresh)
                bullet->updateAabbs();
            // A new callback for each cast, because it remembers the closest fraction found. A
            // reused one would start at 0.5625 instead of 1 and let Bullet discard work that a
            // first cast has to do.
            btCollisionWorld::ClosestRayResultCallback callback(RAY_FROM, to);
            bullet->rayTest(RAY_FROM, to, callback);
            hit = callback.hasHit();
            // Keeps the compiler from dropping a result that is otherwise unused.
            benchmark::DoNotOptimize(callback.m_hitPointWorld);
        }
    }
    if (!hit)
        state.SkipWithError("the ray missed the first box");
    qeBenchLua::SetPerCall(state, CALLS);
}

static void BM_Bullet3DUpdateAabbsRayTest(benchmark::State& state)
{
    RunPlainCasts(state, true);
}
BENCHMARK(BM_Bullet3DUpdateAabbsRayTest)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

static void BM_Bullet3DRayTest(benchmark::State& state)
{
    // The bounds from when the bodies were added still hold, as nothing has moved. The difference
    // from the refreshing variant is therefore the price of updateAabbs.
    RunPlainCasts(state, false);
}
BENCHMARK(BM_Bullet3DRayTest)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);
