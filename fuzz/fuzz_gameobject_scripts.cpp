// Compiled scripts over arbitrary bytes: the "scriptc" (game-object script)
// and "luac" (module) resources through the resource factory, as a game's
// files reach them. The first input byte picks the type, the rest is the file:
// it is created, reloaded over itself with the bytes reversed, reloaded with
// its own bytes again and released. The message decoding, the dependency and
// property-resource lookups, the Lua load and the module's top-level code all
// run; everything must be refused or loaded cleanly, and freed.
//
// LuaJIT bytecode is trusted like the engine itself (only the content tool
// writes it) and nothing can verify it: modules that carry bytecode, or a
// source that is bytecode, are skipped. Module code runs without the JIT
// under an instruction limit, and without the functions that reach files,
// the process or other code.
#include <stdint.h>
#include <string.h>

#include <string>

#include <lua_ydf.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/hashtable.h>

extern "C"
{
#include <lauxlib.h>
#include <luajit.h>
#include <lua.h>
}

#include "fuzz_resource.h"
#include "fuzz_script.h"
#include "quiet_log.h"

static const char* const PATHS[] = {"/fuzz.scriptc", "/fuzz.luac"};
static const uint32_t PATH_COUNT = sizeof(PATHS) / sizeof(PATHS[0]);
static const int INSTRUCTION_LIMIT = 200000;

static qeScript::HContext           g_Script = 0;
static qeArray<qeScript::HContext>  g_ScriptContexts;
static qeGameObject::HRegister      g_Register = 0;
static qeResource::HFactory         g_Factory = 0;

static void InstructionLimit(lua_State* L, lua_Debug*)
{
    luaL_error(L, "instruction limit");
}

// What module code may not reach: files, the process, the debug hooks (the
// instruction limit is one) and loaders of bytecode strings.
static const char SANDBOX[] =
    "io = nil\n"
    "debug = nil\n"
    "os = { time = os.time, clock = os.clock, date = os.date }\n"
    "string.dump = nil\n"
    "load = nil\n"
    "dofile = nil\n"
    "loadfile = nil\n"
    "local text_only = loadstring\n"
    "loadstring = function(s, name)\n"
    "    if type(s) ~= 'string' or s:byte(1) == 27 then return nil, 'text only' end\n"
    "    return text_only(s, name)\n"
    "end\n";

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    g_Script = qeFuzz::NewScriptContext();
    qeGameObject::InitializeScriptModule(g_Script);
    lua_State* L = qeScript::GetLuaState(g_Script);
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    if (luaL_dostring(L, SANDBOX) != 0)
        abort();
    g_ScriptContexts.SetCapacity(1);
    g_ScriptContexts.Push(g_Script);
    g_Register = qeGameObject::NewRegister();

    g_Factory = qeFuzz::NewMemoryFactory();
    // Naming the registration functions links their types.
    qeGameObject::RegisterScriptResourceType();
    qeGameObject::RegisterLuaResourceType();
    qeHashTable<uint64_t, void*> contexts;
    contexts.SetCapacity(8, 16);
    contexts.Put(qeHashString64("goc"), g_Register);
    contexts.Put(qeHashString64("collectionc"), g_Register);
    contexts.Put(qeHashString64("luac"), &g_ScriptContexts);
    contexts.Put(qeHashString64("scriptc"), g_Script);
    if (qeResource::RegisterTypes(g_Factory, &contexts) != qeResource::RESULT_OK)
        abort();
    return 0;
}

// True when the file decodes to a module that carries or is bytecode.
static bool HasBytecode(const uint8_t* data, size_t size)
{
    qeGameObjectYDF::LuaModule* module = 0;
    if (qeYDF::LoadMessage(data, (uint32_t)size, &module) != qeYDF::RESULT_OK)
        return false;
    const qeScriptYDF::LuaSource& source = module->m_Source;
    bool bytecode = source.m_Bytecode.m_Count || source.m_Delta.m_Count || source.m_Bytecode32.m_Count ||
                    source.m_Bytecode64.m_Count || (source.m_Script.m_Count && source.m_Script.m_Data[0] == 27);
    qeYDF::FreeMessage(module);
    return bytecode;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const char* path = PATHS[data[0] % PATH_COUNT];
    ++data;
    --size;
    if (HasBytecode(data, size))
        return 0;
    lua_State* L = qeScript::GetLuaState(g_Script);
    int top = lua_gettop(L);
    lua_sethook(L, InstructionLimit, LUA_MASKCOUNT, INSTRUCTION_LIMIT);

    void* resource = 0;
    if (qeResource::CreateResource(g_Factory, path, data, (uint32_t)size, &resource) == qeResource::RESULT_OK)
    {
        std::string reversed((const char*)data, size);
        reversed.assign(reversed.rbegin(), reversed.rend());
        uint64_t path_hash = qeHashString64(path);
        if (!HasBytecode((const uint8_t*)reversed.data(), reversed.size()))
            qeResource::SetResource(g_Factory, path_hash, reversed.data(), (uint32_t)reversed.size());
        qeResource::SetResource(g_Factory, path_hash, data, (uint32_t)size);
        qeResource::Release(g_Factory, resource);
    }

    lua_sethook(L, 0, 0, 0);
    lua_settop(L, top);
    return 0;
}
