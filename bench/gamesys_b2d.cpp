// Per-call time of four b2d body functions called from Lua on one dynamic
// body, beside the same calls of LÖVE's physics on the same body:
//   BM_B2D/<function>:  a Lua loop of 10,000 calls of b2d.body.<function>,
//                       cached in a local, per iteration; the counter
//                       per_call is the time of one call (the loop included),
//                       best of five repetitions in the "_best" row;
//   BM_Love/<function>: bench/peers/b2d_body run as a `love` subprocess (once
//                       per process; skipped when love is not installed),
//                       which prints the best per-call time of five loops of
//                       1,000,000 calls each, loop included.
// get_angle and set_angular_velocity carry no vector; get_position returns a
// new vector3 and apply_force takes two (made before the loop), which LÖVE
// passes as plain numbers.
//   BM_B2DCastRayClosest: b2d.world.cast_ray_closest across 100 static boxes
//                       (a 10 x 10 grid, 3 units apart, half extent 0.5) on a
//                       ray that crosses two of them, in a Lua loop of 10,000
//                       casts; per_call as above;
//   BM_LoveCastRayClosest: bench/peers/b2d_raycast, World:rayCast over the
//                       same scene with a callback returning the fraction.
// The floors, in the same kind of loop: what each call cannot do without.
//   BM_B2DFloor/get_position: b2d.body.get_angle(body) and then
//                       vmath.vector3(angle, angle, 0): one body call and
//                       one new vector3;
//   BM_B2DFloor/apply_force: a C function of this file that resolves the
//                       body as every b2d function does, reads force and
//                       point with qeScript::CheckVector3 and calls
//                       b2Body::ApplyForce;
//   BM_B2DFloorCastRay: a C function of this file that reads the two
//                       vectors, runs Box2D's b2World::RayCast over the same
//                       world with a closest-hit callback and returns the
//                       hit's values and a new b2body; the Lua loop builds
//                       the same two tables of cast_ray_closest from them.
// Run with --benchmark_enable_random_interleaving=true: the repetitions of a
// call and of its floor then alternate and meet the same load.
#include <benchmark/benchmark.h>

#include <qesdk/gamesys/script_box2d.h>
#include <qesdk/physics/physics_2d.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/log.h>

#include <box2d/box2d.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gamesys/scripts/box2d/v2/script_box2d_private.h"
#include "gamesys_lua_loop.h"

namespace
{
    const int CALLS = 10000;

    struct Function
    {
        const char* m_Name;
        const char* m_Arguments;   // after the body
    };

    const Function FUNCTIONS[] = {
        {"get_angle", ""},
        {"set_angular_velocity", ", 0.5"},
        {"get_position", ""},
        {"apply_force", ", force, point"},
    };

    b2Body* g_Body = 0;

    int GetBody(lua_State* L)
    {
        qeGameSystem::PushBox2DBody(L, g_Body, 0);
        return 1;
    }

    // The apply_force floor: the body, the two vectors, the Box2D call.
    int ApplyForceFloor(lua_State* L)
    {
        b2Body* body = qeGameSystem::CheckBox2DBody(L, 1);
        const qeVMath::Vector3* force = qeScript::CheckVector3(L, 2);
        const qeVMath::Vector3* point = qeScript::CheckVector3(L, 3);
        float scale = qeGameSystem::GetBox2DPhysicsScale();
        body->ApplyForce(b2Vec2(force->x * scale, force->y * scale), b2Vec2(point->x * scale, point->y * scale), true);
        return 0;
    }

    // Runs `statement` CALLS times per iteration in a Lua loop that sees the
    // body as `body`, the vectors `force` and `point`, the locals get_angle,
    // vector3 and apply_force_floor and those `locals` declares.
    void RunBodyLoop(benchmark::State& state, const std::string& locals, const std::string& statement)
    {
        qeLog::SetMinimumSeverity(qeLog::SEVERITY_FATAL);
        qeScript::ContextParams params;
        memset((void*)&params, 0, sizeof(params));
        qeScript::HContext context = qeScript::NewContext(params);
        qeScript::InitializeContext(context);
        lua_State* L = qeScript::GetLuaState(context);
        b2World world(b2Vec2(0.0f, -10.0f));
        b2BodyDef def;
        def.type = b2_dynamicBody;
        g_Body = world.CreateBody(&def);
        b2CircleShape circle;
        circle.m_radius = 1.0f;
        g_Body->CreateFixture(&circle, 1.0f);

        lua_newtable(L);
        lua_pushcfunction(L, GetBody);
        lua_setfield(L, -2, "get_body");
        lua_pushcfunction(L, ApplyForceFloor);
        lua_setfield(L, -2, "apply_force_floor");
        qeGameSystem::RegisterBox2DBodyFunctions(L);
        lua_setglobal(L, "b2d");
        std::string code = "local body = b2d.get_body()\n"
                           "local force, point = vmath.vector3(1, 0, 0), vmath.vector3(0, 0, 0)\n"
                           "local get_angle, vector3, apply_force_floor = b2d.body.get_angle, vmath.vector3, b2d.apply_force_floor\n" +
                           locals + "\nreturn function(n) for _ = 1, n do " + statement + " end end";
        if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0)
        {
            state.SkipWithError(lua_tostring(L, -1));
            return;
        }
        qeBenchLua::RunLoop(state, L, CALLS);
        qeGameSystem::ClearBox2DBodyHandles();
        qeScript::DeleteContext(context);
    }

    void BM_B2D(benchmark::State& state)
    {
        const Function& function = FUNCTIONS[state.range(0)];
        state.SetLabel(function.m_Name);
        RunBodyLoop(state, std::string("local f = b2d.body.") + function.m_Name,
                    std::string("f(body") + function.m_Arguments + ")");
    }
    // Five repetitions and their best, as the peer reports its best of five.
    double Best(const std::vector<double>& values)
    {
        return *std::min_element(values.begin(), values.end());
    }
    BENCHMARK(BM_B2D)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ComputeStatistics("best", Best)
        ->ReportAggregatesOnly(true);

    struct Floor
    {
        const char* m_Name;        // the call it is the floor of
        const char* m_Statement;   // one pass of the loop
    };

    const Floor FLOORS[] = {
        {"get_position", "local angle = get_angle(body) vector3(angle, angle, 0)"},
        {"apply_force", "apply_force_floor(body, force, point)"},
    };

    void BM_B2DFloor(benchmark::State& state)
    {
        const Floor& floor = FLOORS[state.range(0)];
        state.SetLabel(floor.m_Name);
        RunBodyLoop(state, "", floor.m_Statement);
    }
    BENCHMARK(BM_B2DFloor)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ComputeStatistics("best", Best)
        ->ReportAggregatesOnly(true);

    // One love run per process and peer answers all of its names.
    const std::map<std::string, double>& LoveTimes(const char* peer = QE_BENCH_B2D_LOVE_DIR)
    {
        static std::map<std::string, std::map<std::string, double>> runs;
        bool ran = runs.count(peer) != 0;
        std::map<std::string, double>& times = runs[peer];
        if (ran)
            return times;
        std::string command = std::string("command -v love >/dev/null 2>&1 && love ") + peer + " 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return times;
        char name[64];
        double ns = 0.0;
        while (fscanf(pipe, "%63s %lf", name, &ns) == 2)
            times[name] = ns;
        pclose(pipe);
        return times;
    }

    void BM_Love(benchmark::State& state)
    {
        const Function& function = FUNCTIONS[state.range(0)];
        state.SetLabel(function.m_Name);
        auto found = LoveTimes().find(function.m_Name);
        if (found == LoveTimes().end())
        {
            state.SkipWithError("love is not installed or printed nothing");
            return;
        }
        for (auto _ : state)
            state.SetIterationTime(found->second * 1e-9);
        state.counters["per_call"] = benchmark::Counter(found->second * 1e-9);
    }
    BENCHMARK(BM_Love)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kNanosecond)->Iterations(1);

    // The closest hit as Box2D's own world ray cast finds it.
    struct ClosestHit : b2RayCastCallback
    {
        b2Fixture* m_Fixture;
        b2Vec2     m_Point;
        b2Vec2     m_Normal;
        float      m_Fraction;
        int        m_Hits;

        float ReportFixture(b2Fixture* fixture, const b2Vec2& point, const b2Vec2& normal, float fraction) override
        {
            ++m_Hits;
            m_Fixture = fixture;
            m_Point = point;
            m_Normal = normal;
            m_Fraction = fraction;
            return fraction;
        }
    };

    // The cast_ray_closest floor: world, start, translation -> the values of
    // the hit's two tables, the body as a new b2body.
    int CastRayFloor(lua_State* L)
    {
        b2World* world = (b2World*)lua_touserdata(L, 1);
        const qeVMath::Vector3* start = qeScript::CheckVector3(L, 2);
        const qeVMath::Vector3* translation = qeScript::CheckVector3(L, 3);
        float scale = qeGameSystem::GetBox2DPhysicsScale();
        b2Vec2 p1(start->x * scale, start->y * scale);
        b2Vec2 p2 = p1 + b2Vec2(translation->x * scale, translation->y * scale);
        ClosestHit hit;
        hit.m_Fixture = 0;
        hit.m_Hits = 0;
        world->RayCast(&hit, p1, p2);
        if (!hit.m_Fixture)
            return 0;
        b2Fixture* fixture = hit.m_Fixture;
        float inverse = qeGameSystem::GetBox2DInversePhysicsScale();
        qeGameSystem::PushBox2DBody(L, fixture->GetBody(), qeGameSystem::GetBox2DBodyOwner(fixture->GetBody()));
        lua_pushinteger(L, 1);   // index: the body's only fixture
        lua_pushinteger(L, 1);   // child_index
        lua_pushinteger(L, qeGameSystem::GetBox2DFixtureShapeType(fixture));
        lua_pushboolean(L, fixture->IsSensor());
        lua_pushnumber(L, fixture->GetDensity());
        lua_pushnumber(L, fixture->GetFriction());
        lua_pushnumber(L, fixture->GetRestitution());
        lua_pushinteger(L, qeGameSystem::GetBox2DFixtureChildCount(fixture));
        lua_pushnumber(L, hit.m_Point.x * inverse);
        lua_pushnumber(L, hit.m_Point.y * inverse);
        lua_pushnumber(L, hit.m_Normal.x);
        lua_pushnumber(L, hit.m_Normal.y);
        lua_pushnumber(L, hit.m_Fraction);
        lua_pushinteger(L, hit.m_Hits);
        return 15;
    }

    // Runs `loop` (Lua: a function of the number of calls, seeing the world
    // as `world`, the ray as `start` and `translation`, and `cast` and
    // `cast_floor`) over 100 static boxes, a 10 x 10 grid 3 units apart.
    void RunRayLoop(benchmark::State& state, const char* loop)
    {
        qeLog::SetMinimumSeverity(qeLog::SEVERITY_FATAL);
        qeScript::ContextParams params;
        memset((void*)&params, 0, sizeof(params));
        qeScript::HContext context = qeScript::NewContext(params);
        qeScript::InitializeContext(context);
        lua_State* L = qeScript::GetLuaState(context);
        // The queries take only the worlds of a live 2D context.
        qePhysics::HContext2D physics = qePhysics::NewContext2D(qePhysics::ContextParams());
        qePhysics::HWorld2D world_2d = qePhysics::NewWorld2D(physics, qePhysics::WorldParams());
        b2World* world = qePhysics::GetWorld2D(world_2d);
        b2PolygonShape box;
        box.SetAsBox(0.5f, 0.5f);
        for (int i = 0; i < 10; ++i)
        {
            for (int j = 0; j < 10; ++j)
            {
                b2BodyDef def;
                def.position.Set(i * 3.0f, j * 3.0f);
                world->CreateBody(&def)->CreateFixture(&box, 0.0f);
            }
        }

        lua_newtable(L);
        lua_pushcfunction(L, CastRayFloor);
        lua_setfield(L, -2, "cast_ray_floor");
        qeGameSystem::RegisterBox2DBodyFunctions(L);
        lua_setglobal(L, "b2d");
        qeGameSystem::PushBox2DWorld(L, world);
        lua_setglobal(L, "world");
        std::string code = std::string("local cast, cast_floor, world = b2d.world.cast_ray_closest, b2d.cast_ray_floor, world\n"
                                       "local start, translation = vmath.vector3(-2, 0, 0), vmath.vector3(5, 0, 0)\n"
                                       "assert(math.abs(cast(world, start, translation).fraction - 0.3) < 1e-4)\n") + loop;
        if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0)
        {
            state.SkipWithError(lua_tostring(L, -1));
            return;
        }
        qeBenchLua::RunLoop(state, L, CALLS);
        qeGameSystem::ClearBox2DBodyHandles();
        qeScript::DeleteContext(context);
        qePhysics::DeleteContext2D(physics);
    }

    void BM_B2DCastRayClosest(benchmark::State& state)
    {
        RunRayLoop(state, "return function(n) for _ = 1, n do cast(world, start, translation) end end");
    }
    BENCHMARK(BM_B2DCastRayClosest)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ComputeStatistics("best", Best)
        ->ReportAggregatesOnly(true);

    // The tables are kept in `out` so that the compiler cannot leave them
    // out of a trace.
    void BM_B2DFloorCastRay(benchmark::State& state)
    {
        RunRayLoop(state, "local vector3, out = vmath.vector3, {}\n"
                          "local function build(body, index, child, shape_type, sensor, density, friction, restitution,\n"
                          "                     child_count, px, py, nx, ny, fraction, leaves)\n"
                          "    local fixture = {body = body, index = index, child_index = child, type = shape_type,\n"
                          "                     sensor = sensor, density = density, friction = friction,\n"
                          "                     restitution = restitution, child_count = child_count}\n"
                          "    return {shape = fixture, fixture = fixture, point = vector3(px, py, 0),\n"
                          "            normal = vector3(nx, ny, 0), fraction = fraction, node_visits = 0, leaf_visits = leaves}\n"
                          "end\n"
                          "return function(n) for _ = 1, n do out[1] = build(cast_floor(world, start, translation)) end end");
    }
    BENCHMARK(BM_B2DFloorCastRay)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ComputeStatistics("best", Best)
        ->ReportAggregatesOnly(true);

    void BM_LoveCastRayClosest(benchmark::State& state)
    {
        const std::map<std::string, double>& times = LoveTimes(QE_BENCH_B2D_RAYCAST_LOVE_DIR);
        auto found = times.find("cast_ray_closest");
        if (found == times.end())
        {
            state.SkipWithError("love is not installed or printed nothing");
            return;
        }
        for (auto _ : state)
            state.SetIterationTime(found->second * 1e-9);
        state.counters["per_call"] = benchmark::Counter(found->second * 1e-9);
    }
    BENCHMARK(BM_LoveCastRayClosest)->UseManualTime()->Unit(benchmark::kNanosecond)->Iterations(1);
}
