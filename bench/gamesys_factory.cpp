// factory.create of a prototype with one script component, N per frame from
// a Lua loop, then all deleted (go.delete, the next update and post-update)
// in the order they were made or in a shuffled order, with N = 1,000 and
// 10,000 (a deletion must not cost more when more instances live), beside the
// plain alternative in the same run: native qeGameObject::Spawn of the same
// prototype N times, then the same deletion, without Lua, the factory or
// generated ids.
//
// The counter "per_create_delete" is the time of one create plus its delete.
//
// Beside them, the Lua side alone: BM_LuaObjectsOfASpawn makes and drops, in
// the same Lua state, N sets of the Lua objects one scripted spawn and its
// deletion make (a userdata with a finaliser and a key string in a table of
// weak values, as an id is cached; a userdata with two tables, each held by
// a reference, as a script instance is kept), so that the growth of the
// per-object cost with N can be read without the engine.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gameobject/gameobject_spawn.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/factory.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ylib.h>

#include "gameobject/comp_script.h"
#include "gameobject/gameobject_private.h"
#include "gameobject/gameobject_script_private.h"

namespace
{
    // Sizes the collection, which also has to hold the caller. A benchmark argument above this
    // number needs it raised as well.
    const uint32_t MAX_CREATE_COUNT = 10000;
    const char     SPAWNED_SOURCE[] = "function init(self) end\n";
    const char     CALLER_SOURCE[] = "";

    struct Setup;
    // The resource callbacks are static and reach the setup through this pointer. They run while
    // the constructor is still working, when a call of GetSetup would re-enter the initialisation
    // of its static object.
    Setup* g_Setup = 0;

    // One engine and Lua state shared by all benchmarks here and not torn down by a destructor.
    // Each benchmark must therefore leave the collection as it found it, with only the caller
    // alive. Members point at one another, so the object must stay where it was built.
    struct Setup
    {
        qeGameObject::HRegister            m_Register;
        qeScript::HContext                 m_Context;
        lua_State*                         L;
        qeResource::HFactory               m_Factory;
        std::string                        m_Dir;
        qeGameObjectYDF::LuaModule         m_SpawnedModule;
        qeGameObjectYDF::LuaModule         m_CallerModule;
        qeGameObject::Script*              m_SpawnedScript;
        qeGameObject::Script*              m_CallerScript;
        uint32_t                           m_ScriptType;
        uint32_t                           m_FactoryType;
        qeGameSystem::FactoryContext       m_FactoryContext;
        qeGameSystem::FactoryResource      m_FactoryResource;
        qeGameObject::PrototypeComponent   m_CallerComponents[2];
        qeGameObject::Prototype            m_CallerPrototype;
        qeGameObject::Prototype*           m_Spawned;
        qeGameObject::HCollection          m_Collection;
        qeGameObject::HInstance            m_Caller;
        int                                m_CreateFunction;

        // The module refers to the source text and does not copy it, so the text must live as long
        // as the module. The count leaves out the terminating zero: 24 bytes for the spawned
        // script.
        static void MakeModule(qeGameObjectYDF::LuaModule* module, const char* source, const char* filename)
        {
            memset((void*)module, 0, sizeof(*module));
            module->m_Source.m_Script.m_Data = (uint8_t*)source;
            module->m_Source.m_Script.m_Count = (uint32_t)strlen(source);
            module->m_Source.m_Filename = filename;
        }

        // The type must already be registered, since both its index and the pointer looked up from
        // it are stored. Apart from identity rotation and unit scale, whatever is not set here
        // stays zero.
        static void FillComponent(qeGameObject::PrototypeComponent* component, qeGameObject::HRegister regist, uint32_t type_index,
                                  const char* id, void* resource)
        {
            memset((void*)component, 0, sizeof(*component));
            component->m_Id = qeHashString64(id);
            component->m_Type = qeGameObject::GetComponentTypeAt(regist, type_index);
            component->m_TypeIndex = type_index;
            component->m_Resource = resource;
            component->m_Rotation[3] = 1.0f;
            component->m_Scale[0] = component->m_Scale[1] = component->m_Scale[2] = 1.0f;
        }

        // The "goc" type of this program: any file is the prototype with one
        // script component running the spawned script.
        static qeResource::Result PrototypeCreate(const qeResource::CreateParams* params)
        {
            // Runs inside qeResource::Get, and the file's content is not looked at. The register,
            // the script type index and the spawned script must all be set in the setup before
            // that call.
            qeGameObject::Prototype* prototype = new qeGameObject::Prototype();
            prototype->m_Components = new qeGameObject::PrototypeComponent[1];
            FillComponent(prototype->m_Components, g_Setup->m_Register, g_Setup->m_ScriptType, "script", g_Setup->m_SpawnedScript);
            prototype->m_ComponentCount = 1;
            params->m_Resource->m_Resource = prototype;
            return qeResource::RESULT_OK;
        }

        // Frees exactly what PrototypeCreate allocated, with the array form for the components.
        // The script the component points to belongs to the setup and is left alone.
        static qeResource::Result PrototypeDestroy(const qeResource::DestroyParams* params)
        {
            qeGameObject::Prototype* prototype = (qeGameObject::Prototype*)params->m_Resource->m_Resource;
            delete[] prototype->m_Components;
            delete prototype;
            return qeResource::RESULT_OK;
        }

        Setup()
        {
            // Set before anything else, so that it is valid by the time the resource callbacks
            // run.
            g_Setup = this;
            qeYlib::SetDebugFlag(false);
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_ERROR);
            m_Register = qeGameObject::NewRegister();
            qeScript::ContextParams params = {};
            m_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
            qeGameObject::InitializeScriptModule(m_Context);
            qeGameSystem::ScriptFactoryRegister(L);

            // A writable array and not a pointer to a literal, because mkdtemp replaces the X
            // characters in place.
            char pattern[] = "/tmp/qe_bench_factory_XXXXXX";
            if (!mkdtemp(pattern))
            {
                fprintf(stderr, "no temporary folder for the prototype\n");
                abort();
            }
            m_Dir = pattern;
            FILE* file = fopen((m_Dir + "/spawned.goc").c_str(), "wb");
            if (file)
            {
                // Any text would do: the file only has to exist for the resource system to find
                // it.
                fputs("script\n", file);
                fclose(file);
            }
            qeResource::NewFactoryParams factory_params;
            qeResource::SetDefaultFactoryParams(&factory_params);
            // The folder is the root of the factory, so the path "/spawned.goc" means the file
            // written just above.
            m_Factory = qeResource::NewFactory(&factory_params, ("file:" + m_Dir).c_str());
            // Both types must be known before they are used: "goc" by the Get call, "factoryc" by
            // FindTypeByExtension.
            qeResource::AddType(m_Factory, "goc", 0, 0, PrototypeCreate, 0, PrototypeDestroy, 0);
            qeResource::AddType(m_Factory, "factoryc", 0, qeGameSystem::ResFactoryPreload, qeGameSystem::ResFactoryCreate, 0,
                                qeGameSystem::ResFactoryDestroy, qeGameSystem::ResFactoryRecreate);

            qeGameObject::ComponentTypeCreateContext create_context;
            memset((void*)&create_context, 0, sizeof(create_context));
            create_context.m_Script = m_Context;
            create_context.m_Register = m_Register;
            qeGameObject::ComponentType type;
            memset((void*)&type, 0, sizeof(type));
            type.m_ResourceType = (qeResource::HResourceType)0x9000;
            type.m_Name = "scriptc";
            qeGameObject::CompScriptCreateType(&create_context, &type);
            // Read before registering, because the number of types so far is the index the next
            // one receives. That gives the script type 0 and the factory type 1.
            m_ScriptType = qeGameObject::GetComponentTypeCount(m_Register);
            qeGameObject::RegisterComponentType(m_Register, &type);

            m_FactoryContext.m_Factory = m_Factory;
            m_FactoryContext.m_ScriptContext = m_Context;
            m_FactoryContext.m_MaxFactoryCount = qeGameSystem::DEFAULT_FACTORY_MAX_COUNT;
            // The struct is used a second time. Without this, whatever CompScriptCreateType filled
            // in for scripts would carry over into the factory type.
            memset((void*)&type, 0, sizeof(type));
            type.m_Name = "factoryc";
            type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "factoryc");
            // The context is a member and not a local, so the address passed here stays valid for
            // the whole run.
            qeGameSystem::SetupFactoryComponentType(&type, &m_FactoryContext);
            m_FactoryType = qeGameObject::GetComponentTypeCount(m_Register);
            qeGameObject::RegisterComponentType(m_Register, &type);

            MakeModule(&m_SpawnedModule, SPAWNED_SOURCE, "/spawned.script");
            MakeModule(&m_CallerModule, CALLER_SOURCE, "/caller.script");
            // Must come before the prototype is loaded, as PrototypeCreate copies this pointer
            // into the component.
            m_SpawnedScript = qeGameObject::NewScript(L, &m_SpawnedModule);
            m_CallerScript = qeGameObject::NewScript(L, &m_CallerModule);

            void* spawned = 0;
            qeResource::Get(m_Factory, "/spawned.goc", &spawned);
            m_Spawned = (qeGameObject::Prototype*)spawned;
            // The prototype stays loaded for the run and is never read again:
            // the folder goes now, so that no run (however it ends) leaves it.
            unlink((m_Dir + "/spawned.goc").c_str());
            // rmdir removes only an empty folder, so the file has to be unlinked first.
            rmdir(m_Dir.c_str());
            memset((void*)&m_FactoryResource, 0, sizeof(m_FactoryResource));
            // The factory resource is filled by hand and not loaded from a file. Its path is the
            // one the prototype was loaded under, and the native benchmark passes the same path to
            // Spawn.
            m_FactoryResource.m_Prototype = m_Spawned;
            m_FactoryResource.m_PrototypePath = (char*)"/spawned.goc";

            // The caller is made by hand from an in-memory prototype and never
            // deleted (its prototype is not a resource).
            FillComponent(&m_CallerComponents[0], m_Register, m_ScriptType, "script", m_CallerScript);
            // The ids matter: '#factory' in the Lua code addresses this component, and
            // MakeCallerCurrent looks up the other one as "script".
            FillComponent(&m_CallerComponents[1], m_Register, m_FactoryType, "factory", &m_FactoryResource);
            memset((void*)&m_CallerPrototype, 0, sizeof(m_CallerPrototype));
            m_CallerPrototype.m_Components = m_CallerComponents;
            m_CallerPrototype.m_ComponentCount = 2;

            // The eight extra places cover the caller, which lives beside up to 10,000 spawned
            // instances.
            m_Collection = qeGameObject::NewCollection("bench", m_Factory, m_Register, MAX_CREATE_COUNT + 8, 0, 0);
            qeGameObject::Collection* collection = qeGameObject::GetCollectionByHandle(m_Collection);
            qeGameObject::Instance* caller = qeGameObject::NewInstance(collection, &m_CallerPrototype, "caller");
            qeGameObject::CreateComponents(collection, caller);
            m_Caller = qeGameObject::MakeCheckedInstanceHandle(collection, caller);
            qeGameObject::SetIdentifier(m_Collection, m_Caller, "/caller");
            qeGameObject::Init(m_Collection);

            // make_order returns the numbers 1 to n, shuffled on request by swapping each slot
            // from the last down with a pseudo-random one at or below it. The fixed seed gives
            // every run the same order. For n = 3 the first seed is (37 * 1103515245 + 12345) %
            // 2147483648 = 27887098, so j = 27887098 % 3 + 1 = 2 and slots 3 and 2 change places,
            // giving 1, 3, 2 before the next step. Unshuffled, the loop ends at once.
            luaL_loadstring(L, "function make_order(n, shuffled)\n"
                               "  local order, seed = {}, 37\n"
                               "  for i = 1, n do order[i] = i end\n"
                               "  for i = n, 2, -1 do\n"
                               "    if not shuffled then break end\n"
                               "    seed = (seed * 1103515245 + 12345) % 2147483648\n"
                               "    local j = seed % i + 1\n"
                               "    order[i], order[j] = order[j], order[i]\n"
                               "  end\n"
                               "  return order\n"
                               "end\n"
                               "local weak = setmetatable({}, {__mode = 'v'})\n"
                               "local held = {}\n"
                               "local function finalise() end\n"
                               "function lua_objects(n)\n"
                               "  local ids = {}\n"
                               "  for i = 1, n do\n"
                               "    local id = newproxy(true)\n"
                               "    getmetatable(id).__gc = finalise\n"
                               "    weak['/instance' .. i] = id\n"
                               "    ids[i] = id\n"
                               "    held[i] = {newproxy(false), {}, {}}\n"
                               "  end\n"
                               "  for i = 1, n do held[i] = nil end\n"
                               "end\n"
                               "return function(n, order)\n"
                               "  local ids = {}\n"   // a run with fewer objects keeps no ids of a larger one alive
                               "  for i = 1, n do ids[i] = factory.create('#factory') end\n"
                               "  for i = 1, n do go.delete(ids[order[i]]) end\n"
                               "end\n");
            // Running the chunk defines the globals make_order and lua_objects and returns the
            // function that creates and deletes. In that function order holds positions in ids, so
            // {2, 1} deletes the second object first. All n objects are created before the first
            // deletion.
            lua_call(L, 0, 1);
            // luaL_ref pops the function and keeps it alive in the registry, so each iteration
            // fetches it by number without a lookup by name.
            m_CreateFunction = luaL_ref(L, LUA_REGISTRYINDEX);
        }

        // The script code must run on behalf of an instance, because '#factory' is an address
        // relative to the caller. This fetches the caller's script component and makes its Lua
        // object the current instance.
        void MakeCallerCurrent()
        {
            uint32_t type_index = 0;
            void* component = 0;
            qeGameObject::GetComponent(m_Caller, qeHashString64("script"), &type_index, &component, 0);
            // The component pointer is a ScriptInstance only because the id "script" names a
            // script component. A different id would make this cast wrong.
            lua_rawgeti(L, LUA_REGISTRYINDEX, ((qeGameObject::ScriptInstance*)component)->m_InstanceReference);
            qeScript::SetInstance(L);
        }

        // Completes the deletions asked for during the frame, so it belongs inside the timed loop.
        // The time step is a fixed 1/60 s, independent of how long an iteration really takes.
        void EndFrame()
        {
            qeGameObject::UpdateContext context;
            context.m_DT = 1.0f / 60.0f;
            qeGameObject::Update(m_Collection, &context);
            qeGameObject::PostUpdate(m_Collection);
        }
    };

    Setup& GetSetup()
    {
        // Built on first use, which happens before the timed loop of whichever benchmark runs
        // first, so its cost is not measured.
        static Setup setup;
        return setup;
    }

    void BM_FactoryCreateDelete(benchmark::State& state)
    {
        Setup& s = GetSetup();
        const uint32_t count = (uint32_t)state.range(0);
        lua_getglobal(s.L, "make_order");
        lua_pushinteger(s.L, count);
        lua_pushboolean(s.L, state.range(1) != 0);
        lua_call(s.L, 2, 1);
        // The order is made once, outside the timing, and kept by reference so that every
        // iteration deletes in the same sequence.
        int order = luaL_ref(s.L, LUA_REGISTRYINDEX);
        for (auto _ : state)
        {
            // Needed in every iteration, because the current instance is cleared again before the
            // frame ends.
            s.MakeCallerCurrent();
            lua_rawgeti(s.L, LUA_REGISTRYINDEX, s.m_CreateFunction);
            lua_pushinteger(s.L, count);
            lua_rawgeti(s.L, LUA_REGISTRYINDEX, order);
            // Takes the count and the order and returns nothing, so a successful call leaves the
            // stack balanced. On failure one message remains, which is popped after it has been
            // reported.
            if (lua_pcall(s.L, 2, 0, 0) != 0)
            {
                state.SkipWithError(lua_tostring(s.L, -1));
                lua_pop(s.L, 1);
                break;
            }
            // Clears the current instance, so that the update does not run with the caller still
            // set.
            lua_pushnil(s.L);
            qeScript::SetInstance(s.L);
            s.EndFrame();
        }
        luaL_unref(s.L, LUA_REGISTRYINDEX, order);
        // The one instance allowed to remain is the caller. Any other would use up room in the
        // collection and add to the live instances of later runs.
        if (qeGameObject::GetInstanceCount(s.m_Collection) != 1)
            state.SkipWithError("instances were left behind");
        // A rate is count divided by time, and the inversion turns it into time per object. For
        // example, 50 iterations of 1,000 objects in 0.1 s give 500,000 per second, shown as 2
        // microseconds.
        state.counters["per_create_delete"] = benchmark::Counter((double)state.iterations() * count,
                                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    // Arguments: instances per frame, deletion order (0 as made, 1 shuffled).
    BENCHMARK(BM_FactoryCreateDelete)->ArgsProduct({{1000, 10000}, {0, 1}});

    // Needs no current instance, as lua_objects calls nothing in the engine. No collection is
    // forced, so the garbage collector works at its own pace and its share of the time, finalisers
    // included, falls where it happens to run.
    void BM_LuaObjectsOfASpawn(benchmark::State& state)
    {
        Setup& s = GetSetup();
        const uint32_t count = (uint32_t)state.range(0);
        for (auto _ : state)
        {
            lua_getglobal(s.L, "lua_objects");
            lua_pushinteger(s.L, count);
            if (lua_pcall(s.L, 1, 0, 0) != 0)
            {
                state.SkipWithError(lua_tostring(s.L, -1));
                lua_pop(s.L, 1);
                break;
            }
        }
        // Counted in sets, not single Lua objects: each pass of the loop in lua_objects makes
        // several.
        state.counters["per_object_set"] = benchmark::Counter((double)state.iterations() * count,
                                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    BENCHMARK(BM_LuaObjectsOfASpawn)->Arg(1000)->Arg(10000);

    // The plain alternative: the spawn itself, natively, and the same deletion.
    void BM_NativeSpawnDelete(benchmark::State& state)
    {
        // Handles and ids are prepared ahead of the timed loop, so formatting and hashing the
        // names do not count as part of a spawn.
        Setup& s = GetSetup();
        const uint32_t count = (uint32_t)state.range(0);
        std::vector<qeGameObject::HInstance> handles(count);
        std::vector<uint64_t> ids(count);
        char text[32];
        for (uint32_t i = 0; i < count; ++i)
        {
            // The longest possible name, "/native" with a ten-digit number, takes 18 bytes with
            // its terminator and fits.
            snprintf(text, sizeof(text), "/native%u", i);
            // The ids are distinct within a frame but the same in every iteration. That works
            // because EndFrame removes the old instances before the ids are used again.
            ids[i] = qeHashString64(text);
        }
        for (auto _ : state)
        {
            for (uint32_t i = 0; i < count; ++i)
                qeGameObject::Spawn(s.m_Collection, s.m_Spawned, "/spawned.goc", ids[i], 0, qeVMath::Vector3(), qeVMath::Quat(),
                                    qeVMath::Vector3(1.0f), &handles[i]);
            // A separate loop, so that all instances are alive together before the first goes, as
            // in the Lua version. They go in the order they were made, which makes the unshuffled
            // factory rows the ones to compare with.
            for (uint32_t i = 0; i < count; ++i)
                qeGameObject::Delete(s.m_Collection, handles[i], false);
            s.EndFrame();
        }
        if (qeGameObject::GetInstanceCount(s.m_Collection) != 1)
            state.SkipWithError("instances were left behind");
        // The same counter name and formula as in the factory benchmark, so the two figures can be
        // compared directly.
        state.counters["per_create_delete"] = benchmark::Counter((double)state.iterations() * count,
                                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    // The larger argument equals MAX_CREATE_COUNT, the most that the collection is sized for.
    BENCHMARK(BM_NativeSpawnDelete)->Arg(1000)->Arg(10000);
}
