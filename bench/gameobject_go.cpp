// go.get_position() and go.set_position() called from Lua by a running
// script instance, beside the plain alternative in the same run: a Lua loop
// of the same length calling a native function that makes (or takes) a
// vector3 and touches no game object (vmath.vector3 / vmath.length).
//
// go.set_position(p, id) with an id (the bunnymark's call) has its floor in a
// plain C function of the same two arguments that only reads them and
// stores the three floats (BM_LuaFloorSetPositionById): what the call adds
// to it is the caller check, the id's resolution against the caller's
// collection and the vector3 check.
//
// Writing and reading a vector3's x and y (the bunnymark's p.x, p.y = x, y)
// goes through the type's __newindex and __index, native functions; their
// floor is the same loop on a plain Lua table's fields, which the JIT
// compiles into stores and loads (BM_LuaFloorSetXY, BM_LuaFloorGetXY).
//
// Each benchmark iteration runs a Lua loop of LOOP calls; the counter
// "per_call" is the time of one call (of a field loop: one pair of fields).
#include <benchmark/benchmark.h>

#include <string.h>

#include "gameobject_script_world.h"

namespace
{
    const int  LOOP = 1000;
    const char SOURCE[] = "function update(self, dt) end\n";
    const char FILENAME[] = "/bench_go.script";

    // Loops run as global functions taking the count.
    const char LOOPS[] =
        "function bench_get_position(n) local go_get = go.get_position for i = 1, n do go_get() end end\n"
        "function bench_set_position(n) local go_set, p = go.set_position, vmath.vector3(1, 2, 3) for i = 1, n do go_set(p) end end\n"
        "function bench_make_vector(n) local make = vmath.vector3 for i = 1, n do make() end end\n"
        "function bench_take_vector(n) local take, p = vmath.length, vmath.vector3(1, 2, 3) for i = 1, n do take(p) end end\n"
        "function bench_set_position_id(n) local go_set, p, id = go.set_position, vmath.vector3(1, 2, 3), go.get_id()"
        " for i = 1, n do go_set(p, id) end end\n"
        "function bench_floor_set_position_id(n) local set, p, id = bench_floor_set, vmath.vector3(1, 2, 3), go.get_id()"
        " for i = 1, n do set(p, id) end end\n"
        "function bench_set_xy(n) local p = vmath.vector3() for i = 1, n do p.x, p.y = i, i end end\n"
        "function bench_get_xy(n) local p, s = vmath.vector3(), 0 for i = 1, n do s = s + p.x + p.y end return s end\n"
        "function bench_floor_set_xy(n) local p = {x = 0, y = 0, z = 0} for i = 1, n do p.x, p.y = i, i end return p end\n"
        "function bench_floor_get_xy(n) local p, s = {x = 0, y = 0, z = 0}, 0 for i = 1, n do s = s + p.x + p.y end return s end\n";

    float g_FloorPosition[3];
    uint64_t g_FloorId;

    // The floor: both arguments read as they are, the floats stored.
    int FloorSet(lua_State* L)
    {
        const void* position = lua_touserdata(L, 1);
        const void* id = lua_touserdata(L, 2);
        if (position && id)
        {
            memcpy(g_FloorPosition, position, sizeof(g_FloorPosition));
            memcpy(&g_FloorId, id, sizeof(g_FloorId));
        }
        return 0;
    }

    struct Setup
    {
        qeBench::ScriptCollection m_Objects{"bench_go", SOURCE, FILENAME, 1};
        lua_State*                L = qeBench::GetScriptWorld().L;
        int32_t                   m_InstanceReference = m_Objects.World()->m_Instances[0]->m_InstanceReference;

        Setup()
        {
            lua_register(L, "bench_floor_set", FloorSet);
            // The object gets an id, as every object a collection file or a
            // factory makes has, for the calls that name it.
            qeGameObject::Collection* collection = qeGameObject::GetCollectionByHandle(m_Objects.m_Collection);
            for (qeGameObject::Instance* instance : collection->m_Instances)
                if (instance)
                {
                    qeGameObject::SetIdentifier(m_Objects.m_Collection, qeGameObject::MakeCheckedInstanceHandle(collection, instance),
                                                qeHashString64("/bench"));
                    break;
                }
            if (luaL_dostring(L, LOOPS) != 0)
            {
                qeLogError("bench loops: %s", lua_tostring(L, -1));
                lua_pop(L, 1);
            }
        }
    };

    Setup& GetSetup()
    {
        static Setup setup;
        return setup;
    }

    // Runs the global loop `name` with the script instance current.
    void RunLoop(benchmark::State& state, const char* name)
    {
        Setup& s = GetSetup();
        lua_State* L = s.L;
        lua_rawgeti(L, LUA_REGISTRYINDEX, s.m_InstanceReference);
        qeScript::SetInstance(L);
        for (auto _ : state)
        {
            lua_getglobal(L, name);
            lua_pushinteger(L, LOOP);
            if (lua_pcall(L, 1, 0, 0) != 0)
            {
                state.SkipWithError(lua_tostring(L, -1));
                lua_pop(L, 1);
                break;
            }
        }
        lua_pushnil(L);
        qeScript::SetInstance(L);
        state.counters["per_call"] = benchmark::Counter((double)state.iterations() * LOOP,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }

    // Each benchmark and the global loop it runs, in the order they run.
    const struct
    {
        const char* m_Name;
        const char* m_Loop;
    } BENCHMARKS[] = {
        {"BM_GoGetPosition", "bench_get_position"},
        {"BM_LuaMakeVector3", "bench_make_vector"},
        {"BM_GoSetPosition", "bench_set_position"},
        {"BM_LuaTakeVector3", "bench_take_vector"},
        {"BM_GoSetPositionById", "bench_set_position_id"},
        {"BM_LuaFloorSetPositionById", "bench_floor_set_position_id"},
        {"BM_LuaVector3SetXY", "bench_set_xy"},
        {"BM_LuaFloorSetXY", "bench_floor_set_xy"},
        {"BM_LuaVector3GetXY", "bench_get_xy"},
        {"BM_LuaFloorGetXY", "bench_floor_get_xy"},
    };

    int RegisterLoops()
    {
        for (const auto& b : BENCHMARKS)
        {
            const char* loop = b.m_Loop;
            benchmark::RegisterBenchmark(b.m_Name, [loop](benchmark::State& state) { RunLoop(state, loop); });
        }
        return 0;
    }
    const int g_Registered = RegisterLoops();
}
