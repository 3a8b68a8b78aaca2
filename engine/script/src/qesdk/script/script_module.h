#pragma once
// The Lua module registry: Lua modules compiled into resources, registered
// with the context under their module name and resource path hash. require
// finds modules only here (and in package.loaded): the registry's loader is
// the only entry of package.loaders, so the file system, package.path,
// package.cpath and the preload table are never searched.
//
// The registry keeps its own copy of each module's code (the source's
// bytecode when it has one, else its text) and holds one reference to the
// module's resource, released through the context's resource factory.
//
// Main thread only.
#include <stdint.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/script/script.h>

namespace qeScriptYDF
{
    struct LuaSource;
}

namespace qeScript
{
    // Results of the registry.
    enum Result
    {
        RESULT_OK                    = 0,
        RESULT_LUA_ERROR             = -1,   // the chunk did not load or raised an error
        RESULT_MODULE_NOT_LOADED     = -3,   // no module registered for the path
        RESULT_MODULE_NAME_COLLISION = -4,   // another module name has the same hash
    };

    const char* ResultToString(Result result);                           // "RESULT_OK", ...; "RESULT_UNKNOWN" otherwise

    // Registration
    void   InitializeModule(lua_State* L);                               // package.loaders = {the registry's loader}
    Result AddModule(HContext context, const qeScriptYDF::LuaSource* source, const char* name, void* resource, qeHash64 path_hash); // copies the code; owns the resource reference on success
    Result ReloadModule(HContext context, const qeScriptYDF::LuaSource* source, qeHash64 path_hash); // new code for the path's module, run once
    bool   ModuleLoaded(HContext context, const char* name);             // a module of that name is registered with code
    bool   ModuleLoadedByPathHash(HContext context, qeHash64 path_hash); // a module is registered for that resource path
    void   ClearModules(HContext context);                               // releases every module's resource and copies; called by DeleteContext

    // Loading code
    // Bytecode is trusted like the engine itself (LuaJIT cannot verify it): it
    // loads only from the source's bytecode field, the text only as text.
    int  LuaLoad(lua_State* L, const qeScriptYDF::LuaSource* source);    // luaL_loadbufferx of the source's code under its file name; chunk or error text pushed
    void GetLuaSourceData(const qeScriptYDF::LuaSource* source, const char** out_code, uint32_t* out_size); // bytecode when not empty, else the text
    bool LoadChunk(lua_State* L, const char* code, uint32_t size, const char* chunk_name); // Lua text; chunk pushed; false (logged, nothing pushed) on error
}
