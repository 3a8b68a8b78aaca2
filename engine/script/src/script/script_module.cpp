// The Lua module registry and the loader that require uses.
#include <qesdk/script/script_module.h>
#include "script/script_private.h"

#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/resource/resource.h>
#include "lua_source_ydf.h"

namespace qeScript
{
    // Keeps Lua module code in memory, so that require finds it by name without reading files.
    // AddModule copies a source into the context's registry under the hash of its name and records
    // which path hash leads to that name; LoadModule compiles the copy when require asks for it.
    // ReloadModule goes from path hash to name hash to entry, replaces the code and runs it at
    // once. InitializeModule has to run on a Lua state before its require reaches the registry.
    static const uint32_t MODULES_TABLE_SIZE = 127;
    static const uint32_t MODULES_GROWTH     = 128;

    struct ResultText
    {
        Result      m_Result;
        const char* m_Text;
    };

    static const ResultText RESULT_TEXTS[] = {
        {RESULT_OK,                    "RESULT_OK"},
        {RESULT_LUA_ERROR,             "RESULT_LUA_ERROR"},
        {RESULT_MODULE_NOT_LOADED,     "RESULT_MODULE_NOT_LOADED"},
        {RESULT_MODULE_NAME_COLLISION, "RESULT_MODULE_NAME_COLLISION"},
    };

    const char* ResultToString(Result result)
    {
        for (const ResultText& entry : RESULT_TEXTS)
        {
            if (entry.m_Result == result)
                return entry.m_Text;
        }
        return "RESULT_UNKNOWN";
    }

    // ---------------------------------------------------------------------
    // Code of a source

    // LuaJIT cannot verify bytecode, and a damaged chunk can crash the
    // process: bytecode is loaded only from the bytecode fields, which the
    // content tool writes, and the text field only ever loads as text.
    static bool HoldsBytecode(const qeScriptYDF::LuaSource* source)
    {
        return source->m_Bytecode.m_Count > 0;
    }

    // The mode makes luaL_loadbufferx refuse the other kind: under "t", a buffer that starts with
    // the bytecode signature fails to load.
    static const char* LoadMode(bool bytecode)
    {
        return bytecode ? "b" : "t";
    }

    // Pushes the chunk; false (logged, nothing pushed) on error.
    static bool LoadCode(lua_State* L, const char* code, uint32_t size, const char* chunk_name, bool bytecode)
    {
        if (luaL_loadbufferx(L, code ? code : "", size, chunk_name, LoadMode(bytecode)) != 0)
        {
            qeLogError("Error running script: %s", lua_tostring(L, -1));
            lua_pop(L, 1);
            return false;
        }
        return true;
    }

    // Bytecode wins when both fields are filled. The returned pointer leads into the source
    // itself, so it is valid only as long as the source's data is.
    void GetLuaSourceData(const qeScriptYDF::LuaSource* source, const char** out_code, uint32_t* out_size)
    {
        if (HoldsBytecode(source))
        {
            *out_code = (const char*)source->m_Bytecode.m_Data;
            *out_size = source->m_Bytecode.m_Count;
        }
        else
        {
            *out_code = (const char*)source->m_Script.m_Data;
            *out_size = source->m_Script.m_Count;
        }
    }

    // Unlike LoadCode, this leaves the error message on the stack and returns Lua's status, so the
    // caller has one value to deal with either way.
    int LuaLoad(lua_State* L, const qeScriptYDF::LuaSource* source)
    {
        const char* code;
        uint32_t size;
        GetLuaSourceData(source, &code, &size);
        return luaL_loadbufferx(L, code ? code : "", size, source->m_Filename, LoadMode(HoldsBytecode(source)));
    }

    bool LoadChunk(lua_State* L, const char* code, uint32_t size, const char* chunk_name)
    {
        return LoadCode(L, code, size, chunk_name, false);
    }

    // ---------------------------------------------------------------------
    // Registry

    static char* CopyText(const char* text)
    {
        if (text == 0)
            text = "";
        size_t length = strlen(text);
        char* copy = (char*)malloc(length + 1);
        memcpy(copy, text, length + 1);
        return copy;
    }

    // Keeps the resource behind one call so that a context without a factory
    // (tests, tools) holds modules without resources.
    static void ReleaseModuleResource(HContext context, void* resource)
    {
        if (context->m_ResourceFactory && resource)
            qeResource::Release(context->m_ResourceFactory, resource);
    }

    // Frees the three buffers the entry owns but not m_Resource, which the caller has to release
    // separately.
    static void FreeModule(Module* module)
    {
        free(module->m_Script);
        free(module->m_Name);
        free(module->m_Filename);
        module->m_Script = 0;
        module->m_Name = 0;
        module->m_Filename = 0;
    }

    // On success the registry takes over the caller's reference to resource; on a name collision
    // nothing is stored and the reference stays with the caller. Code, name and file name are
    // copied, so source need not outlive the call.
    Result AddModule(HContext context, const qeScriptYDF::LuaSource* source, const char* name, void* resource, qeHash64 path_hash)
    {
        uint64_t name_hash = qeHashString64(name);
        Module* existing = context->m_Modules.Get(name_hash);
        // The table is keyed by hash alone, so the stored name is compared too: otherwise a
        // different name with the same hash would replace this module, and require would load the
        // wrong code.
        if (existing && strcmp(existing->m_Name, name) != 0)
        {
            qeLogError("Lua module name hash collision between '%s' and '%s'", existing->m_Name, name);
            return RESULT_MODULE_NAME_COLLISION;
        }

        const char* code;
        uint32_t size;
        GetLuaSourceData(source, &code, &size);
        Module module;
        // An empty script still asks for one byte, because malloc(0) may return null and
        // ModuleLoaded takes a null m_Script as not loaded.
        module.m_Script = (char*)malloc(size ? size : 1);
        if (size)
            memcpy(module.m_Script, code, size);
        module.m_ScriptSize = size;
        module.m_Name = CopyText(name);
        module.m_Resource = resource;
        module.m_Filename = CopyText(source->m_Filename);
        module.m_Bytecode = HoldsBytecode(source);

        if (existing)
        {
            // The same name again replaces the entry; the registry owns one
            // reference per entry, so the replaced entry's goes back.
            void* previous_resource = existing->m_Resource;
            FreeModule(existing);
            ReleaseModuleResource(context, previous_resource);
        }
        else if (context->m_Modules.Full())
        {
            context->m_Modules.SetCapacity(MODULES_TABLE_SIZE, context->m_Modules.Capacity() + MODULES_GROWTH);
        }
        // A module added again under another path gains a second path entry, so this table can
        // fill before the other. A path already present needs no new slot; for a new one, a full
        // table of 128 grows to 256.
        if (context->m_PathHashToModule.Full() && !context->m_PathHashToModule.Get(path_hash))
            context->m_PathHashToModule.SetCapacity(MODULES_TABLE_SIZE, context->m_PathHashToModule.Capacity() + MODULES_GROWTH);
        context->m_Modules.Put(name_hash, module);
        context->m_PathHashToModule.Put(path_hash, name_hash);
        return RESULT_OK;
    }

    // Name, file name and resource stay as they are. If the new code fails to compile or run, it
    // still remains in the registry, and a later LoadModule call compiles it.
    Result ReloadModule(HContext context, const qeScriptYDF::LuaSource* source, qeHash64 path_hash)
    {
        uint64_t* name_hash = context->m_PathHashToModule.Get(path_hash);
        Module* module = name_hash ? context->m_Modules.Get(*name_hash) : 0;
        if (module == 0)
            return RESULT_MODULE_NOT_LOADED;

        const char* code;
        uint32_t size;
        GetLuaSourceData(source, &code, &size);
        // The result is held apart until checked: when realloc fails, the old block is still valid
        // and m_Script goes on pointing at it.
        char* script = (char*)realloc(module->m_Script, size ? size : 1);
        if (script == 0)
            return RESULT_LUA_ERROR;
        module->m_Script = script;
        if (size)
            memcpy(module->m_Script, code, size);
        module->m_ScriptSize = size;
        module->m_Bytecode = HoldsBytecode(source);

        lua_State* L = context->m_LuaState;
        int top = lua_gettop(L);
        if (!LoadCode(L, module->m_Script, module->m_ScriptSize, module->m_Name, module->m_Bytecode))
            return RESULT_LUA_ERROR;
        lua_pushstring(L, module->m_Name);
        int status = PCall(L, 1, LUA_MULTRET);
        // Drops whatever the chunk returned, or the error value, so a reload does not put the
        // chunk's return value into package.loaded.
        lua_settop(L, top);
        return status == 0 ? RESULT_OK : RESULT_LUA_ERROR;
    }

    bool ModuleLoaded(HContext context, const char* name)
    {
        Module* module = context->m_Modules.Get(qeHashString64(name));
        return module != 0 && module->m_Script != 0;
    }

    bool ModuleLoadedByPathHash(HContext context, qeHash64 path_hash)
    {
        return context->m_PathHashToModule.Get(path_hash) != 0;
    }

    void ClearModules(HContext context)
    {
        qeHashTable<uint64_t, Module>::Iterator iterator = context->m_Modules.GetIterator();
        while (iterator.Next())
        {
            Module* module = &iterator.GetValue();
            ReleaseModuleResource(context, module->m_Resource);
            module->m_Resource = 0;
            FreeModule(module);
        }
        context->m_Modules.Clear();
    }

    // ---------------------------------------------------------------------
    // The loader

    // package.loaders[1]: require calls it with the module name.
    static int LoadModule(lua_State* L)
    {
        HContext context = GetScriptContext(L);
        const char* name = luaL_checkstring(L, 1);
        Module* module = context ? context->m_Modules.Get(qeHashString64(name)) : 0;
        if (module == 0)
        {
            // A string result tells require that this loader found nothing; require adds it to the
            // message it raises when no loader succeeds, hence the leading newline and tab.
            lua_pushfstring(L, "\n\tno file '%s'", name);
            return 1;
        }
        if (luaL_loadbufferx(L, module->m_Script, module->m_ScriptSize, module->m_Filename, LoadMode(module->m_Bytecode)) != 0)
        {
            // This pointer belongs to the string on the stack, which therefore stays there until
            // the new message has been built.
            const char* error = lua_tostring(L, -1);
            qeLogError("Error running script: %s", error);
            return RaiseError(L, "error loading module '%s'from file '%s':\n\t%s", name, name, error);
        }
        // The one result is the compiled chunk, not yet run; require calls it.
        return 1;
    }

    void InitializeModule(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        lua_getfield(L, LUA_GLOBALSINDEX, "package");
        if (lua_istable(L, -1))
        {
            // This one-entry table takes the place of Lua's own loaders, so require no longer
            // searches package.preload, package.path or package.cpath.
            lua_createtable(L, 1, 0);
            lua_pushcfunction(L, LoadModule);
            lua_rawseti(L, -2, 1);
            lua_setfield(L, -2, "loaders");
        }
        lua_pop(L, 1);
    }
}
