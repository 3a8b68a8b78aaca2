// One update pass of the script component over 1,000 instances whose
// update(self, dt) is empty, beside the plain alternative: a bare lua_pcall
// of the same function with the same two arguments, 1,000 times, on the same
// Lua state in the same run.
//
// The counter "per_update" is the time of one script update (one instance).
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <string.h>

#include <deque>
#include <string>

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
    const uint32_t SCRIPT_COUNT = 1000;
    const char     SOURCE[] = "function update(self, dt) end\n";
    const char     FILENAME[] = "/bench.script";

    struct Setup
    {
        qeGameObject::HRegister            m_Register;
        qeScript::HContext                 m_Context;
        lua_State*                         L;
        qeGameObjectYDF::LuaModule         m_Module;
        qeGameObject::Script*              m_Script;
        qeGameObject::HCollection          m_Collection;
        qeGameObject::PrototypeComponent   m_Component;
        qeGameObject::Prototype            m_Prototype;
        uint32_t                           m_TypeIndex;

        Setup()
        {
            qeYlib::SetDebugFlag(false);
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_ERROR);
            // There is one register per process: when another benchmark of
            // this program already made it, these benchmarks skip.
            m_Register = qeGameObject::NewRegister();
            if (m_Register == 0)
                return;
            qeScript::ContextParams params = {};
            m_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
            qeGameObject::InitializeScriptModule(m_Context);
            qeGameObject::RegisterScriptUserTypes(L);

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

            m_Collection = qeGameObject::NewCollection("bench", 0, m_Register, SCRIPT_COUNT + 8, 0, 0);
            qeGameObject::Collection* collection = qeGameObject::GetCollectionByHandle(m_Collection);
            for (uint32_t i = 0; i < SCRIPT_COUNT; ++i)
            {
                qeGameObject::Instance* instance = qeGameObject::NewInstance(collection, &m_Prototype, "bench");
                qeGameObject::CreateComponents(collection, instance);
            }
            qeGameObject::Init(m_Collection);
        }
    };

    Setup& GetSetup()
    {
        static Setup setup;
        return setup;
    }

    const char REGISTER_TAKEN[] = "the game object register belongs to another benchmark; run these alone (--benchmark_filter=Script)";

    void BM_ScriptUpdatePass(benchmark::State& state)
    {
        Setup& s = GetSetup();
        if (s.m_Register == 0)
        {
            state.SkipWithError(REGISTER_TAKEN);
            return;
        }
        qeGameObject::UpdateContext context;
        context.m_DT = 1.0f / 60.0f;
        qeGameObject::UpdateComponentsParams params;
        memset((void*)&params, 0, sizeof(params));
        params.m_Collection = s.m_Collection;
        params.m_UpdateContext = &context;
        params.m_World = qeGameObject::GetCollectionWorld(s.m_Collection, s.m_TypeIndex);
        params.m_Context = s.m_Context;
        qeGameObject::UpdateComponentsResult result;
        for (auto _ : state)
        {
            qeGameObject::Result r = qeGameObject::CompScriptUpdate(&params, &result);
            benchmark::DoNotOptimize(r);
        }
        state.counters["per_update"] = benchmark::Counter((double)state.iterations() * SCRIPT_COUNT,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    BENCHMARK(BM_ScriptUpdatePass);

    // The same function with the same two arguments (the instance userdata and
    // the time step), called with lua_pcall and nothing around it.
    void BM_BareLuaPcall(benchmark::State& state)
    {
        Setup& s = GetSetup();
        if (s.m_Register == 0)
        {
            state.SkipWithError(REGISTER_TAKEN);
            return;
        }
        lua_State* L = s.L;
        qeGameObject::ScriptComponentWorld* world =
            (qeGameObject::ScriptComponentWorld*)qeGameObject::GetCollectionWorld(s.m_Collection, s.m_TypeIndex);
        int function = s.m_Script->m_FunctionReferences[qeGameObject::SCRIPT_FUNCTION_UPDATE];
        for (auto _ : state)
        {
            for (uint32_t i = 0; i < SCRIPT_COUNT; ++i)
            {
                lua_rawgeti(L, LUA_REGISTRYINDEX, function);
                lua_rawgeti(L, LUA_REGISTRYINDEX, world->m_Instances[i]->m_InstanceReference);
                lua_pushnumber(L, 1.0 / 60.0);
                int status = lua_pcall(L, 2, 0, 0);
                benchmark::DoNotOptimize(status);
            }
        }
        state.counters["per_update"] = benchmark::Counter((double)state.iterations() * SCRIPT_COUNT,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    BENCHMARK(BM_BareLuaPcall);
}
