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
#include <benchmark/benchmark.h>

#include <qesdk/gamesys/script_box2d.h>
#include <qesdk/physics/physics_2d.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/log.h>

#include <box2d/box2d.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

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

    void BM_B2D(benchmark::State& state)
    {
        const Function& function = FUNCTIONS[state.range(0)];
        state.SetLabel(function.m_Name);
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
        qeGameSystem::RegisterBox2DBodyFunctions(L);
        lua_setglobal(L, "b2d");
        std::string code = std::string("local f, body = b2d.body.") + function.m_Name + ", b2d.get_body()\n"
                           "local force, point = vmath.vector3(1, 0, 0), vmath.vector3(0, 0, 0)\n"
                           "return function(n) for _ = 1, n do f(body" + function.m_Arguments + ") end end";
        if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0)
        {
            state.SkipWithError(lua_tostring(L, -1));
            return;
        }
        qeBenchLua::RunLoop(state, L, CALLS);
        qeGameSystem::ClearBox2DBodyHandles();
        qeScript::DeleteContext(context);
    }
    // Five repetitions and their best, as the peer reports its best of five.
    double Best(const std::vector<double>& values)
    {
        return *std::min_element(values.begin(), values.end());
    }
    BENCHMARK(BM_B2D)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ComputeStatistics("best", Best)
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

    void BM_B2DCastRayClosest(benchmark::State& state)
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
        qeGameSystem::RegisterBox2DBodyFunctions(L);
        lua_setglobal(L, "b2d");
        qeGameSystem::PushBox2DWorld(L, world);
        lua_setglobal(L, "world");
        const char* code = "local cast, world = b2d.world.cast_ray_closest, world\n"
                           "local start, translation = vmath.vector3(-2, 0, 0), vmath.vector3(5, 0, 0)\n"
                           "assert(math.abs(cast(world, start, translation).fraction - 0.3) < 1e-4)\n"
                           "return function(n) for _ = 1, n do cast(world, start, translation) end end";
        if (luaL_loadstring(L, code) != 0 || lua_pcall(L, 0, 1, 0) != 0)
        {
            state.SkipWithError(lua_tostring(L, -1));
            return;
        }
        qeBenchLua::RunLoop(state, L, CALLS);
        qeGameSystem::ClearBox2DBodyHandles();
        qeScript::DeleteContext(context);
        qePhysics::DeleteContext2D(physics);
    }
    BENCHMARK(BM_B2DCastRayClosest)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ComputeStatistics("best", Best)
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
