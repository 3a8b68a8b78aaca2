// One batch of 1,000 contact-point events handed to a Lua listener:
//   BM_BatchedEvents: RunBatchedEventCallback (the field names pushed once
//                     per batch and set by raw sets, the vector3 metatable
//                     fetched once, the events table made at its size);
//   BM_PlainEvents:   the same tables built with lua_createtable and
//                     lua_setfield by name (vectors and hashes through the
//                     script runtime's pushers), the listener called the same way.
// The listener does nothing; per_event is the time of one event.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include <physics_ydf.h>

#include <qesdk/gamesys/script_physics.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_pcall.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "gamesys/components/comp_collision_object_private.h"

// Lua's headers declare plain C functions without a C++ guard. Outside this block their names
// would be mangled and the calls would not link.
extern "C"
{
#include <lauxlib.h>
#include <lua.h>
}

namespace
{
    const uint32_t EVENTS = 1000;

    // A Lua state with a bare script instance (a proxy answering the
    // instance protocol) and a do-nothing listener bound to it.
    struct Fixture
    {
        qeScript::HContext              m_Context;
        lua_State*                      L;
        qeScript::ScriptCallback*       m_Listener;
        // m_Data holds the raw events one after another, and m_Entries gives the byte offset and
        // the type of each. The entries store offsets, not pointers.
        std::vector<uint8_t>            m_Data;
        std::vector<qeGameSystem::StoredEventEntry> m_Entries;

        Fixture()
        {
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_FATAL);
            qeScript::ContextParams params = {};
            m_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
            lua_newtable(L);
            // luaL_ref pops the new table and returns an integer key for it in the registry. The
            // script below builds that number into the proxy, which returns it as the reference of
            // its context table.
            int context_ref = luaL_ref(L, LUA_REGISTRYINDEX);
            char setup[512];
            snprintf(setup, sizeof(setup),
                     "local p = newproxy(true) local m = getmetatable(p)\n"
                     "m.__get_instance_context_table_ref = function() return %d end\n"
                     "m.__get_unique_script_id = function() return %d end\n"
                     "m.__is_valid = function() return true end\n"
                     "instance = p\n"
                     "listener = function(self, events) end\n",
                     context_ref, (int)qeScript::NewUniqueScriptId());
            // Defines the globals "instance" and "listener" that the next lines fetch.
            // newproxy(true) gives the proxy a fresh metatable of its own, to which the three
            // protocol functions are added.
            luaL_dostring(L, setup);
            lua_getglobal(L, "instance");
            // The instance has to be current before CreateCallback, which ties the listener to it.
            qeScript::SetInstance(L);
            lua_getglobal(L, "listener");
            m_Listener = qeScript::CreateCallback(L, -1);
            // CreateCallback reads the function at the top of the stack and leaves it there, so it
            // is removed here.
            lua_pop(L, 1);

            qeGameSystemYDF::ContactPointEvent event;
            // Fields not set below, such as mass, group and velocity, are therefore zero in every
            // event.
            memset(&event, 0, sizeof(event));
            event.m_A.m_Id = qeHashString64("/a");
            event.m_B.m_Id = qeHashString64("/b");
            event.m_A.m_Normal.m_Y = 1.0f;
            event.m_Distance = 0.1f;
            // Rounds the event size up to a multiple of 16, so each event starts at a 16-byte
            // offset: a size of 100 would give (100 + 15) & ~15 = 112.
            uint32_t stride = (sizeof(event) + 15u) & ~15u;
            m_Data.resize(stride * EVENTS);
            for (uint32_t i = 0; i < EVENTS; ++i)
            {
                // The events differ only in this x coordinate, which runs from 0 to 999.
                event.m_A.m_Position.m_X = (float)i;
                memcpy(&m_Data[i * stride], &event, sizeof(event));
                qeGameSystem::StoredEventEntry entry = {i * stride, qeGameSystem::STORED_EVENT_CONTACT_POINT};
                m_Entries.push_back(entry);
            }
        }

        ~Fixture()
        {
            // The callback goes before the context, because it refers to a function in that
            // context's Lua state.
            if (m_Listener)
                qeScript::DestroyCallback(m_Listener);
            qeScript::FinalizeContext(m_Context);
            qeScript::DeleteContext(m_Context);
        }
    };

    void SetVector(lua_State* L, const char* key, float x, float y, float z)
    {
        // Expects the target table on top of the stack. The push moves it to index -2, and
        // lua_setfield pops the value again, so the table is back on top on return.
        qeScript::PushVector3(L, qeVMath::Vector3(x, y, z));
        lua_setfield(L, -2, key);
    }

    void SetHash(lua_State* L, const char* key, uint64_t hash)
    {
        // Keeps the same stack rule as SetVector: the table is on top before and after.
        qeScript::PushHash(L, hash);
        lua_setfield(L, -2, key);
    }

    void PushSide(lua_State* L, const qeGameSystemYDF::ContactPoint& c)
    {
        // Leaves one new table on the stack for the caller to store. Room for 7 named fields
        // matches the four vectors, the mass and the two hashes below, so the table need not grow
        // while it is filled.
        lua_createtable(L, 0, 7);
        SetVector(L, "position", c.m_Position.m_X, c.m_Position.m_Y, c.m_Position.m_Z);
        SetVector(L, "instance_position", c.m_InstancePosition.m_X, c.m_InstancePosition.m_Y, c.m_InstancePosition.m_Z);
        SetVector(L, "normal", c.m_Normal.m_X, c.m_Normal.m_Y, c.m_Normal.m_Z);
        SetVector(L, "relative_velocity", c.m_RelativeVelocity.m_X, c.m_RelativeVelocity.m_Y, c.m_RelativeVelocity.m_Z);
        lua_pushnumber(L, c.m_Mass);
        lua_setfield(L, -2, "mass");
        SetHash(L, "id", c.m_Id);
        SetHash(L, "group", c.m_Group);
    }

    // The plain way: every field by name.
    void RunPlain(Fixture& f)
    {
        // Static, so the string is hashed on the first call only and not for every batch.
        static const uint64_t type = qeHashString64("contact_point_event");
        lua_State* L = f.L;
        // SetupCallback runs only for a valid callback. It leaves the function and its first
        // argument on the stack, and the events table made next becomes the second of the two
        // arguments given to PCall. Both early returns skip the teardown, since nothing was set
        // up.
        if (!qeScript::IsCallbackValid(f.m_Listener) || !qeScript::SetupCallback(f.m_Listener))
            return;
        // Sized for the array part only, as the events are stored under the indices 1 to 1,000.
        lua_createtable(L, (int)f.m_Entries.size(), 0);
        for (size_t i = 0; i < f.m_Entries.size(); ++i)
        {
            const qeGameSystemYDF::ContactPointEvent* e =
                (const qeGameSystemYDF::ContactPointEvent*)&f.m_Data[f.m_Entries[i].m_Offset];
            // Five named fields: a, b, distance, applied_impulse and type.
            lua_createtable(L, 0, 5);
            PushSide(L, e->m_A);
            lua_setfield(L, -2, "a");
            PushSide(L, e->m_B);
            lua_setfield(L, -2, "b");
            lua_pushnumber(L, e->m_Distance);
            lua_setfield(L, -2, "distance");
            lua_pushnumber(L, e->m_AppliedImpulse);
            lua_setfield(L, -2, "applied_impulse");
            SetHash(L, "type", type);
            // Pops the finished event and stores it in the events table. Lua arrays start at 1, so
            // entry 0 goes to index 1.
            lua_rawseti(L, -2, (int)i + 1);
        }
        qeScript::PCall(L, 2, 0);
        // Pairs with the successful SetupCallback above and has to run after the call.
        qeScript::TeardownCallback(f.m_Listener);
    }

    void BM_BatchedEvents(benchmark::State& state)
    {
        Fixture f;
        for (auto _ : state)
        {
            qeGameSystem::RunBatchedEventCallback(f.m_Listener, (uint32_t)f.m_Entries.size(), f.m_Entries.data(), f.m_Data.data());
            // Each batch leaves its tables behind as garbage. A collector step inside the timed
            // loop charges both benchmarks for part of that cleanup.
            lua_gc(f.L, LUA_GCSTEP, 0);
        }
        // The rate flag divides the count by the elapsed time and the invert flag turns the result
        // over, giving time / events. For example, 1,000 batches in 1 s are 1,000,000 events, or 1
        // microsecond each.
        state.counters["per_event"] =
            benchmark::Counter((double)EVENTS * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }

    void BM_PlainEvents(benchmark::State& state)
    {
        Fixture f;
        for (auto _ : state)
        {
            // Runs over the same fixture data as BM_BatchedEvents, with the same collector step
            // after it, so only the way the tables are built differs.
            RunPlain(f);
            lua_gc(f.L, LUA_GCSTEP, 0);
        }
        state.counters["per_event"] =
            benchmark::Counter((double)EVENTS * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
}

BENCHMARK(BM_BatchedEvents)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainEvents)->Unit(benchmark::kMicrosecond);
