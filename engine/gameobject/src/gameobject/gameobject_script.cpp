// Game-object scripts and script instances: loading a script's chunk and
// collecting its callbacks, creating and deleting the instances of script
// components, the meta functions of both user types, and the declared script
// properties (defaults from the module, values in the instance's data table).
#include <stdio.h>
#include <string.h>

#include <new>

#include <qesdk/gameobject/gameobject_anim.h>
#include <qesdk/gameobject/gameobject_props_lua.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_module.h>
#include <qesdk/script/script_pcall.h>
#include <qesdk/script/script_url.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "gameobject/gameobject_private.h"
#include "gameobject/gameobject_script_private.h"

namespace qeGameObject
{
    // Loads game-object scripts, creates and deletes their instances, and serves their declared
    // properties. A Script and a ScriptInstance are both Lua userdata held by a registry
    // reference, and an instance keeps a plain pointer to its script. Running a chunk or setting
    // up an instance makes the userdata current for a while and then restores the previous one;
    // the address and path callbacks depend on this, since they ask Lua which instance is current.
    // Property defaults come from the module's declarations through the script's property set, and
    // PropertiesToLuaTable writes the resolved values into a table. Instances must be deleted
    // before their script.
    static const char* const SCRIPT_FUNCTION_NAMES[MAX_SCRIPT_FUNCTION_COUNT] = {
        "init", "final", "update", "late_update", "fixed_update", "on_message", "on_input", "on_reload",
    };

    // The type names serve twice: as metatable names in the registry and, hashed, as the type
    // check for userdata.
    static const char SCRIPT_TYPE_NAME[]          = "GOScript";
    static const char SCRIPT_INSTANCE_TYPE_NAME[] = "GOScriptInstance";
    static const char NOT_A_SCRIPT_INSTANCE[]     = "You can only access go.* functions and values from a script instance (.script file)";

    const char* GetScriptFunctionName(ScriptFunction function)
    {
        // The cast to unsigned makes one comparison enough: a negative value becomes a large
        // number and is refused as well.
        if ((uint32_t)function >= MAX_SCRIPT_FUNCTION_COUNT)
            return 0;
        // The value of the enum is the index, so the name table must keep the order of
        // ScriptFunction.
        return SCRIPT_FUNCTION_NAMES[function];
    }

    uint32_t GetScriptUserTypeHash()
    {
        // Hashed on the first call and kept, so later type checks cost no hashing.
        static const uint32_t hash = qeHashString32(SCRIPT_TYPE_NAME);
        return hash;
    }

    uint32_t GetScriptInstanceUserTypeHash()
    {
        static const uint32_t hash = qeHashString32(SCRIPT_INSTANCE_TYPE_NAME);
        return hash;
    }

    // Gives a printable name for a null module or a null file name too, so the result can go
    // straight to a %s.
    static const char* ModuleFileName(const qeGameObjectYDF::LuaModule* module)
    {
        const char* name = module ? module->m_Source.m_Filename : 0;
        return name ? name : "<unknown>";
    }

    // Zero does not mean "empty" here: the code tests against LUA_NOREF, so a slot zeroed by
    // memset would pass for a held callback. That is why the memsets of a Script are followed by
    // this call.
    static void ClearReferences(int32_t* references)
    {
        for (uint32_t i = 0; i < MAX_SCRIPT_FUNCTION_COUNT; ++i)
            references[i] = LUA_NOREF;
    }

    static void ReleaseReferences(lua_State* L, int32_t* references)
    {
        for (uint32_t i = 0; i < MAX_SCRIPT_FUNCTION_COUNT; ++i)
        {
            if (references[i] != LUA_NOREF)
                qeScript::Unref(L, LUA_REGISTRYINDEX, references[i]);
            // Marking the slot empty makes a second release harmless, since it finds nothing to
            // free.
            references[i] = LUA_NOREF;
        }
    }

    // ------------------------------------------------------------------ loading

    // Runs the module's chunk with the script current and collects the eight
    // callbacks into references of their own. Only a load that succeeds
    // replaces the script's references (the old ones are released then); a
    // failed load leaves the script exactly as it was, so a script that fails
    // to reload keeps running its previous code.
    bool LoadScript(lua_State* L, qeGameObjectYDF::LuaModule* module, Script* script)
    {
        int top = lua_gettop(L);
        // Callbacks are gathered in this local array first, so the script's own references stay
        // untouched until the outcome is known.
        int32_t references[MAX_SCRIPT_FUNCTION_COUNT];
        ClearReferences(references);
        bool ok = true;

        // Whatever another script (of any type) left behind must not pass for
        // a callback of this one.
        qeScript::ClearCallbackGlobals(L);
        // A failed load leaves its message on the stack, and a good one leaves the compiled chunk,
        // which has not run yet.
        if (qeScript::LuaLoad(L, &module->m_Source) != 0)
        {
            qeLogError("Error running script: %s", lua_tostring(L, -1));
            lua_pop(L, 1);
            ok = false;
        }
        else
        {
            // A script may be loaded while another instance is current (a
            // reload, a spawn from a script): that one is current again after.
            qeScript::GetInstance(L);
            // The chunk must end up on top for the call, with the saved instance below it, where
            // it waits until the callbacks are collected.
            lua_insert(L, -2);   // [saved, chunk]
            lua_rawgeti(L, LUA_REGISTRYINDEX, script->m_InstanceReference);
            qeScript::SetInstance(L);
            // The call takes no arguments and keeps no results, so afterwards the saved instance
            // is on top again.
            if (qeScript::PCall(L, 0, 0) != 0)
                ok = false;

            // Skipped when the chunk failed, and stopped at the first global of a wrong type; what
            // was collected up to then is released at the end.
            for (uint32_t i = 0; ok && i < MAX_SCRIPT_FUNCTION_COUNT; ++i)
            {
                // Raw: the engine reads what the chunk defined, without
                // calling into Lua outside a protected call.
                lua_pushstring(L, SCRIPT_FUNCTION_NAMES[i]);
                lua_rawget(L, LUA_GLOBALSINDEX);
                if (lua_isnil(L, -1))
                {
                    // A missing callback is no error: its slot stays LUA_NOREF and
                    // HasScriptFunction answers false for it.
                    lua_pop(L, 1);
                }
                else if (lua_type(L, -1) == LUA_TFUNCTION)
                {
                    // Ref pops the function, so the stack is level after this branch as it is
                    // after the two that pop explicitly.
                    references[i] = qeScript::Ref(L, LUA_REGISTRYINDEX);
                }
                else
                {
                    lua_pop(L, 1);
                    qeLogError("The global name '%s' in '%s' must be a function.", SCRIPT_FUNCTION_NAMES[i], ModuleFileName(module));
                    ok = false;
                }
            }

            qeScript::SetInstance(L);   // the saved instance
        }

        // The next script, of whatever type, loads into clean globals: the
        // names this type does not call go too.
        qeScript::ClearCallbackGlobals(L);

        if (ok)
        {
            // The release has to come before the copy, which overwrites the only record of the old
            // references. After the copy the script owns the new ones, and the local array must
            // not be released.
            ReleaseReferences(L, script->m_FunctionReferences);
            memcpy(script->m_FunctionReferences, references, sizeof(references));
        }
        else
        {
            ReleaseReferences(L, references);
        }
        QE_ASSERT(top == lua_gettop(L));
        return ok;
    }

    // Returns 0 when the chunk fails to load or a callback name holds something other than a
    // function. The module is kept by pointer, so it has to stay valid until the script is deleted
    // or reloaded with another one.
    Script* NewScript(lua_State* L, qeGameObjectYDF::LuaModule* module)
    {
        // The "go" module registers the user types; a state without it (a
        // tool, a test) gets them with its first script.
        luaL_getmetatable(L, SCRIPT_TYPE_NAME);
        bool registered = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (!registered)
            RegisterScriptUserTypes(L);

        // Lua owns this memory; the registry reference taken below keeps it from being collected
        // while the C++ side holds the pointer.
        Script* script = (Script*)lua_newuserdata(L, sizeof(Script));
        memset((void*)script, 0, sizeof(Script));
        // Lua runs no C++ constructors for userdata, so the array is constructed in place, after
        // the memset that would otherwise wipe it. DeleteScript calls the matching destructor by
        // hand.
        new (&script->m_PropertyResources) qeArray<void*>();
        ClearReferences(script->m_FunctionReferences);
        script->m_InstanceReference = LUA_NOREF;
        script->m_LuaState = L;

        // Ref pops what it stores, so a copy is given away and the original stays for setting the
        // metatable.
        lua_pushvalue(L, -1);
        script->m_InstanceReference = qeScript::Ref(L, LUA_REGISTRYINDEX);

        script->m_PropertySet.m_GetPropertyCallback = GetScriptPropertyDefault;
        script->m_PropertySet.m_FreeUserDataCallback = 0;
        // GetScriptPropertyDefault gets this pointer back as its user data and reads the module
        // through it.
        script->m_PropertySet.m_UserData = (uintptr_t)script;
        // Set before the chunk runs, because the script is current during the run and __is_valid
        // answers from this field.
        script->m_LuaModule = module;

        // The metatable must also be in place before loading, so that the chunk runs with a
        // current object that has its meta functions.
        luaL_getmetatable(L, SCRIPT_TYPE_NAME);
        lua_setmetatable(L, -2);

        if (!LoadScript(L, module, script))
        {
            // The userdata is still on the stack here, which keeps its memory alive while
            // DeleteScript clears it; the pop comes after.
            DeleteScript(script);
            lua_pop(L, 1);
            return 0;
        }
        lua_pop(L, 1);
        return script;
    }

    // Reloads in place, so existing instances keep their pointer to the script and find the new
    // callbacks and defaults through it.
    bool ReloadScript(Script* script, qeGameObjectYDF::LuaModule* module)
    {
        qeGameObjectYDF::LuaModule* previous = script->m_LuaModule;
        // The new module is installed before the chunk runs, as in NewScript, and put back if the
        // load fails, so that callbacks and declarations stay from the same module.
        script->m_LuaModule = module;
        if (!LoadScript(script->m_LuaState, module, script))
        {
            script->m_LuaModule = previous;
            return false;
        }
        return true;
    }

    void DeleteScript(Script* script)
    {
        // Read first, because the memset below wipes it from the script.
        lua_State* L = script->m_LuaState;
        ReleaseReferences(L, script->m_FunctionReferences);
        if (script->m_InstanceReference != LUA_NOREF)
            qeScript::Unref(L, LUA_REGISTRYINDEX, script->m_InstanceReference);
        script->m_PropertyResources.SetCapacity(0);
        script->m_PropertyResources.~qeArray<void*>();
        // Lua code may still hold the userdata after this. With the module zeroed, __is_valid
        // reports false and GetScriptPropertyDefault finds nothing.
        memset((void*)script, 0, sizeof(Script));
        ClearReferences(script->m_FunctionReferences);
        script->m_InstanceReference = LUA_NOREF;
    }

    qeGameObjectYDF::LuaModule* GetScriptModule(Script* script)
    {
        return script ? script->m_LuaModule : 0;
    }

    bool HasScriptFunction(Script* script, ScriptFunction function)
    {
        // A null script or a function out of range counts as "not defined".
        return script && (uint32_t)function < MAX_SCRIPT_FUNCTION_COUNT && script->m_FunctionReferences[function] != LUA_NOREF;
    }

    // ------------------------------------------------------------------ instances

    ScriptInstance* NewScriptInstance(ScriptComponentWorld* world, Script* script, HInstance instance, uint16_t component_index)
    {
        lua_State* L = script->m_LuaState;
        int top = lua_gettop(L);

        ScriptInstance* si = (ScriptInstance*)lua_newuserdata(L, sizeof(ScriptInstance));
        memset((void*)si, 0, sizeof(ScriptInstance));
        // Constructed in place for the same reason as the array of a Script, and destroyed by hand
        // in DeleteScriptInstance.
        new (&si->m_AnimationCallbacks) qeHashTable<uint64_t, qeScript::ScriptCallback*>();
        // A plain pointer without a registry reference of its own: the script has to outlive the
        // instance, whose deletion reads the Lua state through it.
        si->m_Script = script;

        lua_pushvalue(L, -1);
        si->m_InstanceReference = qeScript::Ref(L, LUA_REGISTRYINDEX);
        lua_newtable(L);
        // This table holds the fields that Lua code sets on the instance; __index and __newindex
        // redirect there.
        si->m_ScriptDataReference = qeScript::Ref(L, LUA_REGISTRYINDEX);
        lua_newtable(L);
        si->m_ContextTableReference = qeScript::Ref(L, LUA_REGISTRYINDEX);

        si->m_Instance = instance;
        si->m_ScriptWorld = world;
        si->m_ComponentIndex = component_index;
        // Kept: once a replacement of the object's prototype rebuilt it, the
        // same position may hold another component of the new prototype,
        // while this script runs on until its final.
        GetComponentIdAt(instance, component_index, &si->m_ComponentId);
        si->m_UniqueScriptId = qeScript::NewUniqueScriptId();

        NewPropertiesParams params;
        params.m_ResolvePathCallback = ResolveScriptInstancePath;
        // The user data is the Lua state and not this instance, so the callbacks act for whichever
        // instance is current. Code that resolves paths or addresses through these properties must
        // make the right instance current first.
        params.m_ResolvePathUserData = (uintptr_t)L;
        params.m_GetURLCallback = GetScriptInstanceURL;
        si->m_Properties = NewProperties(params);
        // Slot 2 is the last of the three property sets that Properties holds; the defaults
        // declared by the script go there.
        SetPropertySet(si->m_Properties, 2, script->m_PropertySet);

        luaL_getmetatable(L, SCRIPT_INSTANCE_TYPE_NAME);
        lua_setmetatable(L, -2);
        lua_pop(L, 1);

        // Components are created while a script may be running (a spawn from
        // its update): its instance is current again afterwards.
        qeScript::GetInstance(L);
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_InstanceReference);
        // The previous instance stays on the stack while the new one is current for
        // InitializeInstance; the second SetInstance takes it from there.
        qeScript::SetInstance(L);
        qeScript::InitializeInstance(world ? world->m_ScriptWorld : 0);
        qeScript::SetInstance(L);

        QE_ASSERT(top == lua_gettop(L));
        return si;
    }

    // The order matters: callbacks first, then finalizing with the instance current, then the
    // references, and the fields last, because the earlier steps read them.
    void DeleteScriptInstance(ScriptInstance* si)
    {
        lua_State* L = si->m_Script->m_LuaState;
        int top = lua_gettop(L);

        // Detached completions are never called: their callbacks are ours to release.
        CancelAnimationCallbacks(GetInstanceCollection(si->m_Instance), si);
        // What is left in the table after the cancelling above is destroyed one by one, since the
        // table's destructor sees only pointers.
        qeHashTable<uint64_t, qeScript::ScriptCallback*>::Iterator pending = si->m_AnimationCallbacks.GetIterator();
        while (pending.Next())
            qeScript::DestroyCallback(pending.GetValue());
        si->m_AnimationCallbacks.~qeHashTable<uint64_t, qeScript::ScriptCallback*>();

        qeScript::GetInstance(L);
        // Finalizing needs the instance current, and this fetch needs its registry reference, so
        // the Unref calls come later.
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_InstanceReference);
        qeScript::SetInstance(L);
        qeScript::FinalizeInstance(si->m_ScriptWorld ? si->m_ScriptWorld->m_ScriptWorld : 0);
        qeScript::SetInstance(L);

        qeScript::Unref(L, LUA_REGISTRYINDEX, si->m_ContextTableReference);
        qeScript::Unref(L, LUA_REGISTRYINDEX, si->m_InstanceReference);
        qeScript::Unref(L, LUA_REGISTRYINDEX, si->m_ScriptDataReference);

        DeleteProperties(si->m_Properties);

        // The userdata may outlive this call if Lua still holds it, so its pointers are cleared
        // rather than left dangling.
        memset((void*)si, 0, sizeof(ScriptInstance));
        // Zero could be taken for a real reference, so the three fields are set to LUA_NOREF,
        // which the meta functions then report.
        si->m_InstanceReference = LUA_NOREF;
        si->m_ScriptDataReference = LUA_NOREF;
        si->m_ContextTableReference = LUA_NOREF;
        QE_ASSERT(top == lua_gettop(L));
    }

    Script* GetScriptInstanceScript(ScriptInstance* script_instance)
    {
        return script_instance ? script_instance->m_Script : 0;
    }

    HInstance GetScriptInstanceGameObject(ScriptInstance* script_instance)
    {
        return script_instance ? script_instance->m_Instance : 0;
    }

    // ------------------------------------------------------------------ addresses

    void GetScriptInstanceComponentURL(ScriptInstance* si, qeMessage::URL* out_url)
    {
        // Cleared first, so an instance without a collection gives an empty address, and a
        // component without an id gives one with no fragment.
        qeMessage::ClearURL(out_url);
        HCollection collection = GetInstanceCollection(si->m_Instance);
        if (collection == 0)
            return;
        out_url->m_Socket = GetCollectionSocket(collection);
        out_url->m_Path = GetInstanceId(si->m_Instance);
        // The id stored at creation wins, since the position may meanwhile belong to another
        // component. The lookup by position is used only when no id was stored.
        uint64_t fragment = si->m_ComponentId;
        if (fragment || GetComponentIdAt(si->m_Instance, si->m_ComponentIndex, &fragment) == RESULT_OK)
            out_url->m_Fragment = fragment;
    }

    static ScriptInstance* CurrentScriptInstance(lua_State* L)
    {
        qeScript::GetInstance(L);
        // Gives 0 when nothing is current or when the current object is of another type, for
        // example a Script whose chunk is running.
        ScriptInstance* si = (ScriptInstance*)qeScript::ToUserType(L, -1, GetScriptInstanceUserTypeHash());
        lua_pop(L, 1);
        return si;
    }

    // The URL callback of an instance's property container. It runs while one
    // of our own paths has made the instance current (property writes,
    // property defaults of url type). Outside a Lua call a Lua error would
    // end the process, so a missing instance gives an empty address (logged).
    void GetScriptInstanceURL(uintptr_t user_data, qeMessage::URL* out_url)
    {
        lua_State* L = (lua_State*)user_data;
        ScriptInstance* si = CurrentScriptInstance(L);
        if (si == 0)
        {
            qeLogError("%s", NOT_A_SCRIPT_INSTANCE);
            qeMessage::ClearURL(out_url);
            return;
        }
        GetScriptInstanceComponentURL(si, out_url);
    }

    static uint64_t ResolveInstancePath(ScriptInstance* si, const char* path, uint32_t path_size)
    {
        // A null or empty path means the instance's own game object.
        if (path == 0 || path_size == 0 || path[0] == 0)
            return GetInstanceId(si->m_Instance);
        // The path comes with a size and need not end in a NUL, while the lookup takes a C string,
        // hence the copy. It holds up to 511 bytes plus the NUL.
        char buffer[512];
        uint32_t n = path_size < sizeof(buffer) - 1 ? path_size : (uint32_t)sizeof(buffer) - 1;
        memcpy(buffer, path, n);
        buffer[n] = 0;
        return GetAbsoluteIdentifier(si->m_Instance, buffer);
    }

    uint64_t ResolveScriptInstancePath(uintptr_t user_data, const char* path, uint32_t path_size)
    {
        ScriptInstance* si = CurrentScriptInstance((lua_State*)user_data);
        // Without a current script instance there is no object to resolve against, so the path is
        // hashed as it stands, and a null path gives 0.
        if (si == 0)
            return path ? qeHashBuffer64(path, path_size) : 0;
        return ResolveInstancePath(si, path, path_size);
    }

    // ------------------------------------------------------------------ declared properties

    static const char* const PROPERTY_KIND_LUA_NAMES[] = {
        "number", "hash", "msg.url", "vmath.vector3", "vmath.vector4", "vmath.quat", "boolean", "string",
    };

    // The eight kinds of declarations in the order defaults and tables use.
    struct DeclarationKind
    {
        // Points into the module's declarations, so it is valid only as long as the module is.
        const qeYDF::Repeated<qeGameObjectYDF::PropertyDeclarationEntry>* m_Entries;
        PropertyType m_Type;
        const char*  m_LuaName;
    };

    // Fills out, which must have room for eight entries, and returns that number. Each entry ties
    // a declaration list to its variant type and to the name used in error messages.
    static uint32_t GetDeclarationKinds(const qeGameObjectYDF::PropertyDeclarations* d, DeclarationKind* out)
    {
        out[0] = {&d->m_NumberEntries, PROPERTY_TYPE_NUMBER, PROPERTY_KIND_LUA_NAMES[0]};
        out[1] = {&d->m_HashEntries, PROPERTY_TYPE_HASH, PROPERTY_KIND_LUA_NAMES[1]};
        out[2] = {&d->m_UrlEntries, PROPERTY_TYPE_URL, PROPERTY_KIND_LUA_NAMES[2]};
        out[3] = {&d->m_Vector3Entries, PROPERTY_TYPE_VECTOR3, PROPERTY_KIND_LUA_NAMES[3]};
        out[4] = {&d->m_Vector4Entries, PROPERTY_TYPE_VECTOR4, PROPERTY_KIND_LUA_NAMES[4]};
        out[5] = {&d->m_QuatEntries, PROPERTY_TYPE_QUAT, PROPERTY_KIND_LUA_NAMES[5]};
        out[6] = {&d->m_BoolEntries, PROPERTY_TYPE_BOOLEAN, PROPERTY_KIND_LUA_NAMES[6]};
        out[7] = {&d->m_TextEntries, PROPERTY_TYPE_TEXT, PROPERTY_KIND_LUA_NAMES[7]};
        return 8;
    }

    // Reads count floats of the pool from index; false when the compiled
    // declaration points outside its pool.
    static bool ReadFloats(const qeGameObjectYDF::PropertyDeclarations* d, uint32_t index, uint32_t count, float* out)
    {
        // Testing the index first keeps the subtraction from wrapping, and subtracting avoids an
        // overflow of index + count. With 10 floats, index 8 and count 3 fail because 3 > 2, while
        // index 7 passes because 3 > 3 is false.
        if (index > d->m_FloatValues.m_Count || count > d->m_FloatValues.m_Count - index)
            return false;
        for (uint32_t i = 0; i < count; ++i)
            out[i] = d->m_FloatValues[index + i];
        return true;
    }

    // The property callback that NewScript installs. It searches the declaration lists kind by
    // kind and answers with the first entry that has the id; out is written only when a value was
    // found and read.
    int32_t GetScriptPropertyDefault(const Properties* properties, uintptr_t user_data, uint64_t id, PropertyVariant* out)
    {
        Script* script = (Script*)user_data;
        if (script == 0 || script->m_LuaModule == 0)
            return PROPERTY_RESULT_NOT_FOUND;
        const qeGameObjectYDF::PropertyDeclarations* d = &script->m_LuaModule->m_Properties;
        DeclarationKind kinds[8];
        uint32_t kind_count = GetDeclarationKinds(d, kinds);
        for (uint32_t k = 0; k < kind_count; ++k)
        {
            const qeYDF::Repeated<qeGameObjectYDF::PropertyDeclarationEntry>& entries = *kinds[k].m_Entries;
            for (uint32_t i = 0; i < entries.m_Count; ++i)
            {
                const qeGameObjectYDF::PropertyDeclarationEntry& entry = entries[i];
                if (entry.m_Id != id)
                    continue;
                uint32_t index = entry.m_Index;
                // Built in a local, so that a bad index or an address that does not resolve leaves
                // out untouched.
                PropertyVariant v;
                v.m_Type = kinds[k].m_Type;
                bool in_pool = true;
                switch (kinds[k].m_Type)
                {
                case PROPERTY_TYPE_NUMBER:
                {
                    float f = 0.0f;
                    in_pool = ReadFloats(d, index, 1, &f);
                    // Numbers come from the float pool and are widened to double, so a default of
                    // 0.1 reads as about 0.1000000015.
                    v.m_Number = f;
                    break;
                }
                case PROPERTY_TYPE_HASH:
                    in_pool = index < d->m_HashValues.m_Count;
                    if (in_pool)
                        v.m_Hash = d->m_HashValues[index];
                    break;
                case PROPERTY_TYPE_URL:
                    in_pool = index < d->m_StringValues.m_Count;
                    if (in_pool)
                    {
                        qeMessage::URL url;
                        // URLs are stored as text and resolved at lookup through the callbacks in
                        // properties. Those use the current instance, so the same default can give
                        // different addresses for different instances.
                        if (!PropertyContainerResolveURL(properties, d->m_StringValues[index], &url))
                            return PROPERTY_RESULT_INVALID_FORMAT;
                        v.m_URL = url;
                    }
                    break;
                case PROPERTY_TYPE_VECTOR3:
                    in_pool = ReadFloats(d, index, 3, v.m_V4);
                    break;
                case PROPERTY_TYPE_VECTOR4:
                case PROPERTY_TYPE_QUAT:
                    in_pool = ReadFloats(d, index, 4, v.m_V4);
                    break;
                case PROPERTY_TYPE_BOOLEAN:
                {
                    float f = 0.0f;
                    in_pool = ReadFloats(d, index, 1, &f);
                    // Booleans share the float pool: 0 is false and other values are true.
                    v.m_Bool = f != 0.0f;
                    break;
                }
                case PROPERTY_TYPE_TEXT:
                    in_pool = index < d->m_StringValues.m_Count;
                    if (in_pool)
                        v.m_Text = d->m_StringValues[index];
                    break;
                default:
                    break;
                }
                // Reached when the index lies outside its pool. The property is declared but
                // unreadable, so the result is a format error and not "not found", and the log
                // names the property and its module.
                if (!in_pool)
                {
                    qeLogError("The property '%s' of '%s' has no value in its declarations.", entry.m_Key ? entry.m_Key : "?",
                               ModuleFileName(script->m_LuaModule));
                    return PROPERTY_RESULT_INVALID_FORMAT;
                }
                *out = v;
                return PROPERTY_RESULT_OK;
            }
        }
        return PROPERTY_RESULT_NOT_FOUND;
    }

    // Looks up each declared property through the layers and stores it under its key. It stops at
    // the first failure, and entries written before that stay in the table.
    PropertyResult PropertiesToLuaTable(HInstance instance, Script* script, const Properties* properties, lua_State* L, int table_index)
    {
        (void)instance;
        // Pushing the key and value would shift a relative index, so it is made absolute: with 5
        // values on the stack, -2 becomes 4. Pseudo-indices, from LUA_REGISTRYINDEX down, do not
        // shift and are left alone.
        if (table_index < 0 && table_index > LUA_REGISTRYINDEX)
            table_index = lua_gettop(L) + table_index + 1;
        const qeGameObjectYDF::PropertyDeclarations* d = &script->m_LuaModule->m_Properties;
        DeclarationKind kinds[8];
        uint32_t kind_count = GetDeclarationKinds(d, kinds);
        for (uint32_t k = 0; k < kind_count; ++k)
        {
            const qeYDF::Repeated<qeGameObjectYDF::PropertyDeclarationEntry>& entries = *kinds[k].m_Entries;
            for (uint32_t i = 0; i < entries.m_Count; ++i)
            {
                const qeGameObjectYDF::PropertyDeclarationEntry& entry = entries[i];
                PropertyVariant value;
                int32_t result = GetLayeredProperty(properties, entry.m_Id, &value);
                if (result != PROPERTY_RESULT_OK)
                    return (PropertyResult)result;
                // The value may come from another layer than the script's defaults, so its type
                // need not be the declared one.
                if (value.m_Type != kinds[k].m_Type)
                {
                    qeLogError("The property '%s' must be of type '%s'.", entry.m_Key, kinds[k].m_LuaName);
                    return PROPERTY_RESULT_TYPE_MISMATCH;
                }
                // Pushed only after the checks, so the early returns leave nothing on the stack.
                lua_pushstring(L, entry.m_Key);
                switch (value.m_Type)
                {
                case PROPERTY_TYPE_NUMBER:  lua_pushnumber(L, value.m_Number); break;
                case PROPERTY_TYPE_HASH:    qeScript::PushHash(L, value.m_Hash); break;
                case PROPERTY_TYPE_URL:     qeScript::PushURL(L, value.m_URL); break;
                case PROPERTY_TYPE_VECTOR3: qeScript::PushVector3(L, value.GetVector3()); break;
                case PROPERTY_TYPE_VECTOR4: qeScript::PushVector4(L, value.GetVector4()); break;
                case PROPERTY_TYPE_QUAT:    qeScript::PushQuat(L, value.GetQuat()); break;
                case PROPERTY_TYPE_BOOLEAN: lua_pushboolean(L, value.m_Bool); break;
                // A null text is stored as an empty string; pushing the null pointer would give
                // nil and so remove the key from the table.
                case PROPERTY_TYPE_TEXT:    lua_pushstring(L, value.m_Text ? value.m_Text : ""); break;
                default:                    lua_pushnil(L); break;
                }
                lua_settable(L, table_index);
            }
        }
        return PROPERTY_RESULT_OK;
    }

    // ------------------------------------------------------------------ meta functions of "GOScript"

    static int Script_IsValid(lua_State* L)
    {
        Script* script = (Script*)lua_touserdata(L, 1);
        // DeleteScript zeroes the module, so a deleted script that Lua still holds reports false.
        lua_pushboolean(L, script != 0 && script->m_LuaModule != 0);
        return 1;
    }

    // A Script stands for no game object, so while its chunk runs the library's generic functions
    // answer: an empty address, and paths hashed without an object to resolve against.
    static const luaL_Reg SCRIPT_META[] = {
        {"__get_url", qeScript::MetaGetEmptyURL},
        {"__resolve_path", qeScript::MetaResolvePathAsHash},
        {"__is_valid", Script_IsValid},
        {0, 0},
    };

    // ------------------------------------------------------------------ meta functions of "GOScriptInstance"

    static ScriptInstance* ToScriptInstance(lua_State* L, int index)
    {
        // Gives 0 for a value of another type; the meta functions that use it then answer with an
        // empty or neutral result instead of raising an error.
        return (ScriptInstance*)qeScript::ToUserType(L, index, GetScriptInstanceUserTypeHash());
    }

    static int ScriptInstance_ToString(lua_State* L)
    {
        lua_pushfstring(L, "Script: %p", lua_touserdata(L, 1));
        return 1;
    }

    // Serves field reads such as self.speed from the data table. The read is raw, so an unset
    // field gives nil.
    static int ScriptInstance_Index(lua_State* L)
    {
        ScriptInstance* si = (ScriptInstance*)lua_touserdata(L, 1);
        QE_ASSERT(si != 0);
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_ScriptDataReference);
        lua_pushvalue(L, 2);
        lua_rawget(L, -2);
        // The data table is still below the value, but Lua takes just the top result and discards
        // the rest.
        return 1;
    }

    // Sends field writes to the data table, where __index looks for them; the userdata itself
    // holds no Lua fields.
    static int ScriptInstance_NewIndex(lua_State* L)
    {
        int top = lua_gettop(L);
        ScriptInstance* si = (ScriptInstance*)lua_touserdata(L, 1);
        QE_ASSERT(si != 0);
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_ScriptDataReference);
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        lua_settable(L, -3);
        lua_pop(L, 1);
        QE_ASSERT(top == lua_gettop(L));
        return 0;
    }

    static int ScriptInstance_GetURL(lua_State* L)
    {
        ScriptInstance* si = ToScriptInstance(L, 1);
        qeMessage::URL url;
        qeMessage::ClearURL(&url);
        if (si)
            GetScriptInstanceComponentURL(si, &url);
        qeScript::PushURL(L, url);
        return 1;
    }

    // Hands out the address as light userdata, which does not keep the instance alive.
    static int ScriptInstance_GetUserData(lua_State* L)
    {
        lua_pushlightuserdata(L, lua_touserdata(L, 1));
        return 1;
    }

    static int ScriptInstance_ResolvePath(lua_State* L)
    {
        ScriptInstance* si = ToScriptInstance(L, 1);
        size_t length = 0;
        // Raises a Lua error when the argument is neither a string nor a number.
        const char* path = luaL_checklstring(L, 2, &length);
        // Uses the same rules as ResolveScriptInstancePath, but for the instance passed as
        // argument instead of the current one.
        uint64_t hash = si ? ResolveInstancePath(si, path, (uint32_t)length) : qeHashBuffer64(path, (uint32_t)length);
        qeScript::PushHash(L, hash);
        return 1;
    }

    static int ScriptInstance_IsValid(lua_State* L)
    {
        ScriptInstance* si = ToScriptInstance(L, 1);
        // Valid means that the game object is alive, which is more than the argument having the
        // right type.
        lua_pushboolean(L, si != 0 && IsInstanceAlive(si->m_Instance));
        return 1;
    }

    static int ScriptInstance_GetContextTableRef(lua_State* L)
    {
        ScriptInstance* si = ToScriptInstance(L, 1);
        // Returns the registry reference as a number and not the table; the caller fetches the
        // table with it and does not own the reference.
        lua_pushnumber(L, si ? si->m_ContextTableReference : LUA_NOREF);
        return 1;
    }

    static int ScriptInstance_GetDataTableRef(lua_State* L)
    {
        ScriptInstance* si = ToScriptInstance(L, 1);
        lua_pushnumber(L, si ? si->m_ScriptDataReference : LUA_NOREF);
        return 1;
    }

    static int ScriptInstance_GetUniqueScriptId(lua_State* L)
    {
        ScriptInstance* si = ToScriptInstance(L, 1);
        // Zero is the answer for a value that is no script instance.
        lua_pushinteger(L, si ? si->m_UniqueScriptId : 0);
        return 1;
    }

    // The first three names are metamethods that Lua calls itself; the others have no meaning to
    // plain Lua. The pair of zeros ends the list.
    static const luaL_Reg SCRIPT_INSTANCE_META[] = {
        {"__tostring", ScriptInstance_ToString},
        {"__index", ScriptInstance_Index},
        {"__newindex", ScriptInstance_NewIndex},
        {"__get_url", ScriptInstance_GetURL},
        {"__get_user_data", ScriptInstance_GetUserData},
        {"__resolve_path", ScriptInstance_ResolvePath},
        {"__is_valid", ScriptInstance_IsValid},
        {"__get_instance_context_table_ref", ScriptInstance_GetContextTableRef},
        {"__get_instance_data_table_ref", ScriptInstance_GetDataTableRef},
        {"__get_unique_script_id", ScriptInstance_GetUniqueScriptId},
        {0, 0},
    };

    // Registers both types together, which lets NewScript test for the first one alone and still
    // rely on the second for its instances.
    void RegisterScriptUserTypes(lua_State* L)
    {
        qeScript::RegisterUserType(L, SCRIPT_TYPE_NAME, 0, SCRIPT_META);
        qeScript::RegisterUserType(L, SCRIPT_INSTANCE_TYPE_NAME, 0, SCRIPT_INSTANCE_META);
    }
}
