// go.get_position() and go.set_position() called from Lua by a running
// script instance, beside the plain alternative in the same run: a Lua loop
// of the same length calling a native function that makes (or takes) a
// vector3 and touches no game object (vmath.vector3 / vmath.length).
//
// Each benchmark iteration runs a Lua loop of LOOP calls; the counter
// "per_call" is the time of one call.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <string.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ylib.h>

#include "gameobject/comp_script.h"
#include "gameobject/gameobject_private.h"
#include "gameobject/gameobject_script_private.h"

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
        "function bench_take_vector(n) local take, p = vmath.length, vmath.vector3(1, 2, 3) for i = 1, n do take(p) end end\n";

    struct Setup
    {
        qeGameObject::HRegister          m_Register;
        qeScript::HContext               m_Context;
        lua_State*                       L;
        qeGameObjectYDF::LuaModule       m_Module;
        qeGameObject::Script*            m_Script;
        qeGameObject::HCollection        m_Collection;
        qeGameObject::PrototypeComponent m_Component;
        qeGameObject::Prototype          m_Prototype;
        uint32_t                         m_TypeIndex;
        int32_t                          m_InstanceReference;

        Setup()
        {
            qeYlib::SetDebugFlag(false);
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_ERROR);
            m_Register = qeGameObject::NewRegister();
            qeScript::ContextParams params = {};
            m_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
            qeGameObject::InitializeScriptModule(m_Context);

            qeGameObject::ComponentTypeCreateContext create_context;
            memset((void*)&create_context, 0, sizeof(create_context));
            create_context.m_Script = m_Context;
            create_context.m_Register = m_Register;
            qeGameObject::ComponentType type;
            memset((void*)&type, 0, sizeof(type));
            type.m_ResourceType = (qeResource::HResourceType)0x9000;
            type.m_Name = "scriptc";
            qeGameObject::CompScriptCreateType(&create_context, &type);
            m_TypeIndex = qeGameObject::GetComponentTypeCount(m_Register);
            qeGameObject::RegisterComponentType(m_Register, &type);

            memset((void*)&m_Module, 0, sizeof(m_Module));
            m_Module.m_Source.m_Script.m_Data = (uint8_t*)SOURCE;
            m_Module.m_Source.m_Script.m_Count = (uint32_t)strlen(SOURCE);
            m_Module.m_Source.m_Filename = FILENAME;
            m_Script = qeGameObject::NewScript(L, &m_Module);

            memset((void*)&m_Component, 0, sizeof(m_Component));
            m_Component.m_Id = qeHashString64("script");
            m_Component.m_Type = qeGameObject::GetComponentTypeAt(m_Register, m_TypeIndex);
            m_Component.m_TypeIndex = m_TypeIndex;
            m_Component.m_Resource = m_Script;
            m_Component.m_Rotation[3] = 1.0f;
            m_Component.m_Scale[0] = m_Component.m_Scale[1] = m_Component.m_Scale[2] = 1.0f;
            memset((void*)&m_Prototype, 0, sizeof(m_Prototype));
            m_Prototype.m_Components = &m_Component;
            m_Prototype.m_ComponentCount = 1;

            m_Collection = qeGameObject::NewCollection("bench", 0, m_Register, 16, 0, 0);
            qeGameObject::Collection* collection = qeGameObject::GetCollectionByHandle(m_Collection);
            qeGameObject::Instance* instance = qeGameObject::NewInstance(collection, &m_Prototype, "bench");
            qeGameObject::CreateComponents(collection, instance);
            qeGameObject::Init(m_Collection);
            qeGameObject::ScriptComponentWorld* world =
                (qeGameObject::ScriptComponentWorld*)qeGameObject::GetCollectionWorld(m_Collection, m_TypeIndex);
            m_InstanceReference = world->m_Instances[0]->m_InstanceReference;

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

    void BM_GoGetPosition(benchmark::State& state) { RunLoop(state, "bench_get_position"); }
    void BM_GoSetPosition(benchmark::State& state) { RunLoop(state, "bench_set_position"); }
    void BM_LuaMakeVector3(benchmark::State& state) { RunLoop(state, "bench_make_vector"); }
    void BM_LuaTakeVector3(benchmark::State& state) { RunLoop(state, "bench_take_vector"); }
    BENCHMARK(BM_GoGetPosition);
    BENCHMARK(BM_LuaMakeVector3);
    BENCHMARK(BM_GoSetPosition);
    BENCHMARK(BM_LuaTakeVector3);
}
