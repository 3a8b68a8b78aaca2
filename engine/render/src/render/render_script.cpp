// Render scripts and render script instances: loading a script's chunk and
// collecting its four functions, the instances that run them with their data
// table, command buffer and named render resources, the "@render" messages,
// and the render script context that registers the Lua types and the
// "render" module.
#include <stdlib.h>
#include <string.h>

#include <new>

#include <qesdk/graphics/graphics.h>
#include <qesdk/render/debug_renderer.h>
#include <qesdk/render/render_script.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_module.h>
#include <qesdk/script/script_msg.h>
#include <qesdk/script/script_pcall.h>
#include <qesdk/script/script_url.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include <lua_source_ydf.h>
#include <render_script_ydf.h>

#include "render_private.h"
#include "render_script_private.h"

namespace qeRender
{
    // Loads render script chunks into Lua, keeps their callbacks as registry references and runs
    // them for instances. A script and its instances are Lua userdata pinned by a registry
    // reference; each call makes the instance current, so that the functions of the "render"
    // module can find it and queue commands in its buffer. An update empties that buffer, runs the
    // script, executes what was queued and then deletes the predicates Lua collected meanwhile.
    // Messages on the render socket are either handled natively or passed to on_message. The
    // context must be initialized before scripts are made, and its address stays in the registry
    // until it is finalized.
    static const char RENDER_SCRIPT_TYPE_NAME[]          = "RenderScript";
    static const char RENDER_SCRIPT_INSTANCE_TYPE_NAME[] = "RenderScriptInstance";

    // Indexed by RenderScriptFunction, so the order must match that enum. The strings are also the
    // global names LoadRenderScript looks up after running a chunk.
    static const char* const RENDER_SCRIPT_FUNCTION_NAMES[MAX_RENDER_SCRIPT_FUNCTION_COUNT] = {
        "init", "update", "on_message", "on_reload",
    };

    // Registry key (its address) of the render script context whose list
    // takes the predicates Lua collects.
    static const char DEFERRED_PREDICATES_KEY = 0;

    // ------------------------------------------------------------------
    // Names

    const char* RenderScriptResultToString(RenderScriptResult result)
    {
        // A value outside the enum falls out of the switch and still gets a printable string, so
        // callers can log the result without a null check.
        switch (result)
        {
        case RENDER_SCRIPT_RESULT_FAILED: return "RENDER_SCRIPT_RESULT_FAILED";
        case RENDER_SCRIPT_RESULT_OK:     return "RENDER_SCRIPT_RESULT_OK";
        }
        return "RENDER_SCRIPT_RESULT_UNKNOWN";
    }

    const char* RenderScriptFunctionToString(RenderScriptFunction function)
    {
        // The unsigned cast turns a negative value into a huge one, so one comparison rejects both
        // ends of the range. Unlike the other two name functions, this one answers null for an
        // unknown value.
        if ((uint32_t) function >= MAX_RENDER_SCRIPT_FUNCTION_COUNT)
            return 0;
        return RENDER_SCRIPT_FUNCTION_NAMES[function];
    }

    const char* RenderResourceTypeToString(RenderResourceType type)
    {
        switch (type)
        {
        case RENDER_RESOURCE_TYPE_INVALID:       return "RENDER_RESOURCE_TYPE_INVALID";
        case RENDER_RESOURCE_TYPE_MATERIAL:      return "RENDER_RESOURCE_TYPE_MATERIAL";
        case RENDER_RESOURCE_TYPE_RENDER_TARGET: return "RENDER_RESOURCE_TYPE_RENDER_TARGET";
        case RENDER_RESOURCE_TYPE_COMPUTE:       return "RENDER_RESOURCE_TYPE_COMPUTE";
        }
        return "RENDER_RESOURCE_TYPE_UNKNOWN";
    }

    // The hash that ToUserType checks a userdata against. It is computed once, on the first call,
    // from the same name the type is registered under; the two must stay the same string for the
    // check to match.
    uint32_t GetRenderScriptTypeHash()
    {
        static const uint32_t hash = qeHashString32(RENDER_SCRIPT_TYPE_NAME);
        return hash;
    }

    uint32_t GetRenderScriptInstanceTypeHash()
    {
        static const uint32_t hash = qeHashString32(RENDER_SCRIPT_INSTANCE_TYPE_NAME);
        return hash;
    }

    // ------------------------------------------------------------------
    // Small helpers

    static lua_State* GetLua(RenderContext* render_context)
    {
        // Null both for a null context and for one that was set up without a script context or has
        // been finalized. Callers use this to tell that scripting is not available.
        return render_context ? render_context->m_RenderScriptContext.m_LuaState : 0;
    }

    // Needed after a record is zeroed: 0 is not LUA_NOREF, so ReleaseReferences would take a
    // zeroed slot for a held reference and release it.
    static void ClearReferences(int32_t* references)
    {
        for (uint32_t i = 0; i < MAX_RENDER_SCRIPT_FUNCTION_COUNT; ++i)
            references[i] = LUA_NOREF;
    }

    // Leaves every slot at LUA_NOREF, so a second call on the same array releases nothing.
    static void ReleaseReferences(lua_State* L, int32_t* references)
    {
        for (uint32_t i = 0; i < MAX_RENDER_SCRIPT_FUNCTION_COUNT; ++i)
        {
            if (references[i] != LUA_NOREF)
                qeScript::Unref(L, LUA_REGISTRYINDEX, references[i]);
            references[i] = LUA_NOREF;
        }
    }

    // Makes the value of the registry reference current and leaves the
    // previous current instance on the stack for LeaveInstance: a render
    // script may be loaded while another script runs (a reload from a
    // script), and that one must be current again afterwards.
    static void EnterInstance(lua_State* L, int32_t reference)
    {
        qeScript::GetInstance(L);
        lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
        qeScript::SetInstance(L);
    }

    // Expects the value EnterInstance saved on top of the stack and pops it. Whatever was pushed
    // in between must be gone by then, or the wrong value becomes current.
    static void LeaveInstance(lua_State* L)
    {
        qeScript::SetInstance(L);
    }

    // Only the socket is filled in; path and fragment stay cleared. Without a render context the
    // whole URL is the cleared one.
    static void PushRenderSocketURL(lua_State* L, RenderContext* render_context)
    {
        qeMessage::URL url;
        qeMessage::ClearURL(&url);
        if (render_context)
            url.m_Socket = render_context->m_Socket;
        qeScript::PushURL(L, url);
    }

    // ------------------------------------------------------------------
    // Meta functions of "RenderScript"

    static int RenderScript_GetURL(lua_State* L)
    {
        RenderScript* script = (RenderScript*) qeScript::ToUserType(L, 1, GetRenderScriptTypeHash());
        PushRenderSocketURL(L, script ? script->m_RenderContext : 0);
        return 1;
    }

    static int RenderScript_IsValid(lua_State* L)
    {
        lua_pushboolean(L, 1);
        return 1;
    }

    // Meta functions the script module looks up on the current instance. A render script is itself
    // made current while its chunk runs, which is why it needs them as well as the instances do.
    static const luaL_Reg RENDER_SCRIPT_META[] = {
        {"__get_url", RenderScript_GetURL},
        {"__resolve_path", qeScript::MetaResolvePathAsHash},
        {"__is_valid", RenderScript_IsValid},
        {0, 0},
    };

    // ------------------------------------------------------------------
    // Meta functions of "RenderScriptInstance"

    static RenderScriptInstance* ToInstance(lua_State* L, int index)
    {
        // Null when the value is not a render script instance, so every meta function below checks
        // the result before it reads the record.
        return (RenderScriptInstance*) qeScript::ToUserType(L, index, GetRenderScriptInstanceTypeHash());
    }

    static int RenderScriptInstance_ToString(lua_State* L)
    {
        // Prints the userdata's address without reading the record, so it also works on an
        // instance that was torn down.
        lua_pushfstring(L, "RenderScript: %p", lua_touserdata(L, 1));
        return 1;
    }

    // A script may keep self somewhere and touch it after the instance was
    // torn down: its data table is gone then, so reads give nil and writes fail.
    static int RenderScriptInstance_Index(lua_State* L)
    {
        RenderScriptInstance* instance = ToInstance(L, 1);
        if (!instance || instance->m_RenderScriptDataReference == LUA_NOREF)
        {
            lua_pushnil(L);
            return 1;
        }
        // The fields of self live in a separate Lua table, not in the userdata. The read is raw;
        // the table stays below the result on the stack, and returning 1 hands back just the value
        // on top.
        lua_rawgeti(L, LUA_REGISTRYINDEX, instance->m_RenderScriptDataReference);
        lua_pushvalue(L, 2);
        lua_rawget(L, -2);
        return 1;
    }

    static int RenderScriptInstance_NewIndex(lua_State* L)
    {
        RenderScriptInstance* instance = ToInstance(L, 1);
        if (!instance || instance->m_RenderScriptDataReference == LUA_NOREF)
            return qeScript::RaiseError(L, "The render script instance is no longer alive.");
        // Stack after the pushes: table, key, value. lua_settable takes the last two, and the pop
        // removes the table.
        lua_rawgeti(L, LUA_REGISTRYINDEX, instance->m_RenderScriptDataReference);
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        lua_settable(L, -3);
        lua_pop(L, 1);
        return 0;
    }

    static int RenderScriptInstance_GetURL(lua_State* L)
    {
        RenderScriptInstance* instance = ToInstance(L, 1);
        PushRenderSocketURL(L, instance ? instance->m_RenderContext : 0);
        return 1;
    }

    static int RenderScriptInstance_IsValid(lua_State* L)
    {
        RenderScriptInstance* instance = ToInstance(L, 1);
        // ClearRenderScriptInstance zeroes m_RenderContext, so a self kept by a script after its
        // instance was torn down reports invalid here.
        lua_pushboolean(L, instance != 0 && instance->m_RenderContext != 0);
        return 1;
    }

    static int RenderScriptInstance_GetContextTableRef(lua_State* L)
    {
        RenderScriptInstance* instance = ToInstance(L, 1);
        // Hands out the registry index of the table, not the table itself. LUA_NOREF stands for
        // "no table", both for a wrong argument and for an instance that was cleared.
        lua_pushnumber(L, instance ? instance->m_ContextTableReference : LUA_NOREF);
        return 1;
    }

    static int RenderScriptInstance_GetDataTableRef(lua_State* L)
    {
        RenderScriptInstance* instance = ToInstance(L, 1);
        lua_pushnumber(L, instance ? instance->m_RenderScriptDataReference : LUA_NOREF);
        return 1;
    }

    static int RenderScriptInstance_GetUniqueScriptId(lua_State* L)
    {
        RenderScriptInstance* instance = ToInstance(L, 1);
        lua_pushinteger(L, instance ? instance->m_UniqueScriptId : 0);
        return 1;
    }

    // There is no __gc entry: collecting the userdata frees its raw memory only. The containers
    // inside must have been destroyed by ClearRenderScriptInstance before that.
    static const luaL_Reg RENDER_SCRIPT_INSTANCE_META[] = {
        {"__tostring", RenderScriptInstance_ToString},
        {"__index", RenderScriptInstance_Index},
        {"__newindex", RenderScriptInstance_NewIndex},
        {"__get_url", RenderScriptInstance_GetURL},
        {"__resolve_path", qeScript::MetaResolvePathAsHash},
        {"__is_valid", RenderScriptInstance_IsValid},
        {"__get_instance_context_table_ref", RenderScriptInstance_GetContextTableRef},
        {"__get_instance_data_table_ref", RenderScriptInstance_GetDataTableRef},
        {"__get_unique_script_id", RenderScriptInstance_GetUniqueScriptId},
        {0, 0},
    };

    // ------------------------------------------------------------------
    // The render script context

    void InitializeRenderScriptContext(RenderScriptContext& context, qeGraphics::HContext, qeScript::HContext script_context, uint32_t command_buffer_size)
    {
        // The plain fields are set even without a Lua state, so a context without scripting is
        // still a valid one to finalize; just the Lua registration below is skipped.
        context.m_LuaState = script_context ? qeScript::GetLuaState(script_context) : 0;
        context.m_CommandBufferSize = command_buffer_size;
        context.m_DeferredPredicates.SetSize(0);
        context.m_ScriptRenderTargets.SetSize(0);
        lua_State* L = context.m_LuaState;
        if (!L)
            return;
        QE_LUA_STACK_CHECK(L, 0);
        // The metatables must exist before the first script or instance is made, since both fetch
        // theirs by type name.
        qeScript::RegisterUserType(L, RENDER_SCRIPT_TYPE_NAME, 0, RENDER_SCRIPT_META);
        qeScript::RegisterUserType(L, RENDER_SCRIPT_INSTANCE_TYPE_NAME, 0, RENDER_SCRIPT_INSTANCE_META);
        RegisterRenderScriptTargetTypes(L);

        // Stores the context's address for DeferPredicateDeletion, which has nothing but a
        // lua_State to start from. The context must therefore not move while it is registered. A
        // second context on the same Lua state replaces the entry.
        lua_pushlightuserdata(L, (void*) &DEFERRED_PREDICATES_KEY);
        lua_pushlightuserdata(L, (void*) &context);
        lua_rawset(L, LUA_REGISTRYINDEX);

        RegisterRenderModule(L);
        RegisterRenderScriptTargetFunctions(L);
    }

    void FinalizeRenderScriptContext(RenderScriptContext& context, qeGraphics::HContext graphics_context, qeScript::HContext)
    {
        // Deletes the render targets still listed for scripts. The type and handle checks skip
        // entries that no longer name a live render target, so one that was deleted earlier is not
        // deleted again.
        qeArray<qeGraphics::HRenderTarget>& targets = context.m_ScriptRenderTargets;
        for (uint32_t i = 0; i < targets.Size(); ++i)
        {
            if (qeGraphics::GetAssetType(targets[i]) == qeGraphics::ASSET_TYPE_RENDER_TARGET &&
                qeGraphics::IsAssetHandleValid(graphics_context, targets[i]))
                qeGraphics::DeleteRenderTarget(graphics_context, targets[i]);
        }
        targets.SetCapacity(0);

        lua_State* L = context.m_LuaState;
        if (L)
        {
            // Predicates Lua collects from now on are deleted at once.
            QE_LUA_STACK_CHECK(L, 0);
            lua_pushlightuserdata(L, (void*) &DEFERRED_PREDICATES_KEY);
            lua_rawget(L, LUA_REGISTRYINDEX);
            // The registry entry may belong to a context that was initialized later on the same
            // Lua state. Removing that one would cut it off from its own predicates, so only an
            // entry pointing at this context is cleared.
            bool ours = lua_touserdata(L, -1) == (void*) &context;
            lua_pop(L, 1);
            if (ours)
            {
                lua_pushlightuserdata(L, (void*) &DEFERRED_PREDICATES_KEY);
                lua_pushnil(L);
                lua_rawset(L, LUA_REGISTRYINDEX);
            }
        }
        // Comes after the registry entry is gone, so nothing can be added to the list once it has
        // been emptied.
        FlushDeferredPredicates(context);
        context.m_DeferredPredicates.SetCapacity(0);
        // From here GetLua answers null for this context: making a script fails, and clearing an
        // instance skips its Lua part.
        context.m_LuaState = 0;
    }

    // Queued draw commands may still point at a predicate when Lua collects it, so its deletion
    // waits for the next flush, after the commands have run. With no context registered there is
    // no list to wait in and it is deleted at once.
    void DeferPredicateDeletion(lua_State* L, Predicate* predicate)
    {
        lua_pushlightuserdata(L, (void*) &DEFERRED_PREDICATES_KEY);
        lua_rawget(L, LUA_REGISTRYINDEX);
        // A missing registry entry reads as nil, for which lua_touserdata gives null.
        RenderScriptContext* context = (RenderScriptContext*) lua_touserdata(L, -1);
        lua_pop(L, 1);
        if (!context)
        {
            DeletePredicate(predicate);
            return;
        }
        // Push needs free capacity, so the list grows by 16 whenever it is full. The flush keeps
        // the capacity, so a steady load stops allocating.
        if (context->m_DeferredPredicates.Full())
            context->m_DeferredPredicates.OffsetCapacity(16);
        context->m_DeferredPredicates.Push(predicate);
    }

    // Must not run while commands that use these predicates are still waiting. The update calls it
    // after ParseCommands, and finalizing the context calls it last.
    void FlushDeferredPredicates(RenderScriptContext& context)
    {
        for (uint32_t i = 0; i < context.m_DeferredPredicates.Size(); ++i)
            DeletePredicate(context.m_DeferredPredicates[i]);
        context.m_DeferredPredicates.SetSize(0);
    }

    // ------------------------------------------------------------------
    // Render scripts

    static const char* SourceFileName(const qeScriptYDF::LuaSource* source)
    {
        // Never null, so the result can go straight into a log format or strdup.
        return source && source->m_Filename ? source->m_Filename : "<unknown>";
    }

    // Runs the source's chunk with the script current and collects the four
    // functions. Only a load that succeeds replaces the script's functions (the
    // old references are released then): a script that fails to reload keeps
    // running the code it had, rather than a mix of old and new or nothing.
    // The callback globals of every script type are cleared in every case,
    // so that the next script loaded into the same state (a game-object or
    // GUI script too) inherits none of them: a "final" or "late_update" the
    // render script defined is not a callback of the next one.
    static bool LoadRenderScript(lua_State* L, RenderScript* script, const qeScriptYDF::LuaSource* source)
    {
        int top = lua_gettop(L);
        // New references are gathered here first, and the script's own array is not touched until
        // the whole load has succeeded.
        int32_t references[MAX_RENDER_SCRIPT_FUNCTION_COUNT];
        ClearReferences(references);
        bool ok = true;

        // Whatever another script (of any type) left behind must not pass for
        // a callback of this one.
        qeScript::ClearCallbackGlobals(L);
        if (!source)
        {
            qeLogError("Error running script: %s", "no source");
            ok = false;
        }
        else if (qeScript::LuaLoad(L, source) != 0)
        {
            // A failed load leaves its error message on the stack, which has to be logged before
            // it is popped.
            qeLogError("Error running script: %s", lua_tostring(L, -1));
            lua_pop(L, 1);
            ok = false;
        }
        else
        {
            EnterInstance(L, script->m_InstanceReference);   // [chunk, saved]
            lua_insert(L, -2);                               // [saved, chunk]
            // The chunk only defines globals here; none of the four callbacks is called. The call
            // takes the chunk off the stack, leaving the saved instance on top whether it
            // succeeded or not.
            if (qeScript::PCall(L, 0, 0) != 0)
                ok = false;

            // Stops at the first bad global. If init is a function and update is a number, slot 0
            // holds a reference when i = 1 sets ok to false; the release at the end then drops
            // slot 0 and the script's old functions stay in place.
            for (uint32_t i = 0; ok && i < MAX_RENDER_SCRIPT_FUNCTION_COUNT; ++i)
            {
                // Raw: the engine reads what the chunk defined, without
                // calling into Lua outside a protected call.
                lua_pushstring(L, RENDER_SCRIPT_FUNCTION_NAMES[i]);
                lua_rawget(L, LUA_GLOBALSINDEX);
                if (lua_isnil(L, -1))
                {
                    lua_pop(L, 1);
                }
                else if (lua_type(L, -1) == LUA_TFUNCTION)
                {
                    // Ref pops the function and keeps it alive through the registry, so clearing
                    // the globals afterwards does not lose it.
                    references[i] = qeScript::Ref(L, LUA_REGISTRYINDEX);
                }
                else
                {
                    lua_pop(L, 1);
                    qeLogError("The global name '%s' in '%s' must be a function.", RENDER_SCRIPT_FUNCTION_NAMES[i], SourceFileName(source));
                    ok = false;
                }
            }
            // Reached on failure too, because the previous instance was saved before the chunk ran
            // and has to become current again in either case.
            LeaveInstance(L);
        }

        qeScript::ClearCallbackGlobals(L);

        if (ok)
        {
            // The old references must be released before the copy overwrites them, or their
            // functions would stay in the registry for good.
            ReleaseReferences(L, script->m_FunctionReferences);
            memcpy(script->m_FunctionReferences, references, sizeof(references));
            free(script->m_SourceFileName);
            // The script keeps its own copy of the name, so it does not depend on how long the
            // source record lives. It is freed by the next successful load or by
            // DeleteRenderScript.
            script->m_SourceFileName = strdup(SourceFileName(source));
        }
        else
        {
            ReleaseReferences(L, references);
        }
        // Every path above has to leave the stack as it found it, since a reload may happen in the
        // middle of another script's call.
        QE_ASSERT(top == lua_gettop(L));
        (void) top;
        return ok;
    }

    // Returns null, with the cause logged, when there is no Lua state or the load fails. The
    // record is memory owned by Lua, and the caller must end its use with DeleteRenderScript.
    HRenderScript NewRenderScript(HRenderContext render_context, const qeScriptYDF::LuaSource* source)
    {
        lua_State* L = GetLua(render_context);
        if (!L)
        {
            qeLogError("Error running script: %s", "the render context has no script context");
            return 0;
        }
        QE_LUA_STACK_CHECK(L, 0);
        RenderScript* script = (RenderScript*) lua_newuserdata(L, sizeof(RenderScript));
        memset((void*) script, 0, sizeof(RenderScript));
        // Has to precede the load, which releases the old references when it succeeds; on a new
        // script those must read as not held.
        ClearReferences(script->m_FunctionReferences);
        script->m_RenderContext = render_context;
        script->m_InstanceReference = LUA_NOREF;
        luaL_getmetatable(L, RENDER_SCRIPT_TYPE_NAME);
        lua_setmetatable(L, -2);
        // Pins the userdata, which nothing else in Lua refers to, and pops it. The load needs this
        // reference to make the script current.
        script->m_InstanceReference = qeScript::Ref(L, LUA_REGISTRYINDEX);

        if (!LoadRenderScript(L, script, source))
        {
            // The failed load has already released its own references, so this drops what is left:
            // the pin on the userdata, after which Lua may collect it.
            DeleteRenderScript(render_context, script);
            return 0;
        }
        return script;
    }

    // The script keeps its address, so instances need no update: they read the function references
    // at each call and run the new code from the next one. on_reload is not called here; that is
    // OnReloadRenderScriptInstance's job.
    bool ReloadRenderScript(HRenderContext render_context, HRenderScript script, const qeScriptYDF::LuaSource* source)
    {
        lua_State* L = GetLua(render_context);
        if (!L || !script)
            return false;
        return LoadRenderScript(L, script, source);
    }

    void DeleteRenderScript(HRenderContext render_context, HRenderScript script)
    {
        // A null context falls back to the one the script was made with, so either argument is
        // enough to find the Lua state.
        lua_State* L = GetLua(render_context ? render_context : (script ? script->m_RenderContext : 0));
        if (!L || !script)
            return;
        ReleaseReferences(L, script->m_FunctionReferences);
        free(script->m_SourceFileName);
        script->m_SourceFileName = 0;
        // The reference is moved to a local because the record has to be fully reset before the
        // Unref; writing to it afterwards could touch collected memory.
        int32_t reference = script->m_InstanceReference;
        script->m_InstanceReference = LUA_NOREF;
        script->m_RenderContext = 0;
        if (reference != LUA_NOREF)
            qeScript::Unref(L, LUA_REGISTRYINDEX, reference);   // the userdata may be collected from here on
    }

    bool HasRenderScriptFunction(HRenderScript script, RenderScriptFunction function)
    {
        // The range check comes before the array access, and the cast makes it reject negative
        // values too.
        return script && (uint32_t) function < MAX_RENDER_SCRIPT_FUNCTION_COUNT && script->m_FunctionReferences[function] != LUA_NOREF;
    }

    const char* GetRenderScriptFileName(HRenderScript script)
    {
        // The string belongs to the script: a successful reload or a delete frees it, so callers
        // must not hold on to the pointer.
        return script ? script->m_SourceFileName : 0;
    }

    // ------------------------------------------------------------------
    // Instances

    // Makes the record a valid, empty one: empty containers, no references,
    // no context. Its memory is not assumed to hold a record before.
    static void ResetInstanceRecord(RenderScriptInstance* instance)
    {
        // Lua hands out raw bytes, so the containers are constructed in place after the zeroing.
        // On a record that was in use their destructors must have run first, as
        // ClearRenderScriptInstance does, or their memory leaks.
        memset((void*) instance, 0, sizeof(RenderScriptInstance));
        new (&instance->m_CommandBuffer) qeArray<Command>();
        new (&instance->m_RenderResources) qeHashTable<uint64_t, RenderResource>();
        instance->m_InstanceReference = LUA_NOREF;
        instance->m_RenderScriptDataReference = LUA_NOREF;
        instance->m_ContextTableReference = LUA_NOREF;
    }

    // Creates the instance without running any of the script's functions; init runs through
    // InitRenderScriptInstance. The script pointer is just stored, so it has to outlive its use by
    // the instance or be replaced.
    HRenderScriptInstance NewRenderScriptInstance(HRenderContext render_context, HRenderScript script)
    {
        lua_State* L = GetLua(render_context);
        // Unlike NewRenderScript, this treats a missing Lua state as a caller error and does not
        // report it by returning null.
        QE_ASSERT(L != 0);
        QE_LUA_STACK_CHECK(L, 0);

        RenderScriptInstance* instance = (RenderScriptInstance*) lua_newuserdata(L, sizeof(RenderScriptInstance));
        ResetInstanceRecord(instance);
        instance->m_UniqueScriptId = qeScript::NewUniqueScriptId();
        instance->m_RenderContext = render_context;
        instance->m_RenderScript = script;
        instance->m_ScriptWorld = render_context->m_ScriptWorld;

        // Sets how many commands one update can queue. The queue functions raise a Lua error when
        // the buffer is full; they do not grow it.
        instance->m_CommandBuffer.SetCapacity(render_context->m_RenderScriptContext.m_CommandBufferSize);
        // Room for 8 resources at table size 16. SetRenderScriptInstanceRenderResource enlarges it
        // when a ninth name arrives.
        instance->m_RenderResources.SetCapacity(16, 8);

        luaL_getmetatable(L, RENDER_SCRIPT_INSTANCE_TYPE_NAME);
        lua_setmetatable(L, -2);
        // This reference keeps the userdata alive while the engine holds a bare pointer to it. The
        // two tables created next are pinned the same way.
        instance->m_InstanceReference = qeScript::Ref(L, LUA_REGISTRYINDEX);
        lua_newtable(L);
        instance->m_RenderScriptDataReference = qeScript::Ref(L, LUA_REGISTRYINDEX);
        lua_newtable(L);
        instance->m_ContextTableReference = qeScript::Ref(L, LUA_REGISTRYINDEX);

        // The script world sets up whichever instance is current, so this comes last, when the
        // metatable and both table references are in place for the meta functions to report.
        EnterInstance(L, instance->m_InstanceReference);
        qeScript::InitializeInstance(instance->m_ScriptWorld);
        LeaveInstance(L);
        return instance;
    }

    void ClearRenderScriptInstance(HRenderScriptInstance instance)
    {
        // A cleared record has no render context, so clearing twice, or deleting after a clear,
        // does nothing.
        if (!instance || !instance->m_RenderContext)
            return;
        lua_State* L = GetLua(instance->m_RenderContext);
        if (L)
        {
            QE_LUA_STACK_CHECK(L, 0);
            // Finalizing needs the instance current with its tables still referenced, so the three
            // Unref calls have to follow it.
            EnterInstance(L, instance->m_InstanceReference);
            qeScript::FinalizeInstance(instance->m_ScriptWorld);
            LeaveInstance(L);
            qeScript::Unref(L, LUA_REGISTRYINDEX, instance->m_ContextTableReference);
            qeScript::Unref(L, LUA_REGISTRYINDEX, instance->m_RenderScriptDataReference);
            qeScript::Unref(L, LUA_REGISTRYINDEX, instance->m_InstanceReference);
        }
        // Queued commands can own copies of data that the array's destructor knows nothing about,
        // so they are released before the array goes.
        ClearCommands(instance->m_CommandBuffer);
        // Called by hand because the containers were built with placement new inside Lua's memory,
        // and Lua runs no C++ destructors when it frees that.
        instance->m_CommandBuffer.~qeArray<Command>();
        instance->m_RenderResources.~qeHashTable<uint64_t, RenderResource>();
        // The userdata lives on until Lua collects it; it stays a valid, empty record.
        ResetInstanceRecord(instance);
    }

    // Frees everything the instance holds but not the record itself, which belongs to Lua's
    // garbage collector.
    void DeleteRenderScriptInstance(HRenderScriptInstance instance)
    {
        ClearRenderScriptInstance(instance);
    }

    // Swaps the code that runs from the next call on. The data table, queued commands and
    // resources are kept, and init is not run for the new script.
    void SetRenderScriptInstanceRenderScript(HRenderScriptInstance instance, HRenderScript script)
    {
        if (instance)
            instance->m_RenderScript = script;
    }

    HRenderScript GetRenderScriptInstanceRenderScript(HRenderScriptInstance instance)
    {
        return instance ? instance->m_RenderScript : 0;
    }

    void AddRenderScriptInstanceRenderResource(HRenderScriptInstance instance, const char* name, uint64_t resource, RenderResourceType type)
    {
        // A null name is ignored. Otherwise the name is hashed, and lookups later go by that hash
        // alone.
        if (name)
            SetRenderScriptInstanceRenderResource(instance, qeHashString64(name), resource, type);
    }

    void SetRenderScriptInstanceRenderResource(HRenderScriptInstance instance, uint64_t name_hash, uint64_t resource, RenderResourceType type)
    {
        if (!instance || !instance->m_RenderContext)
            return;
        qeHashTable<uint64_t, RenderResource>& resources = instance->m_RenderResources;
        // Grows just for a new name, as replacing an existing entry needs no room. From 16 and 8
        // the first growth gives table size 64 and capacity 16, the next 256 and 32.
        if (resources.Full() && !resources.Get(name_hash))
            resources.SetCapacity(resources.m_HashTableSize * 4, resources.Capacity() * 2);
        RenderResource value;
        value.m_Resource = resource;
        value.m_Kind = (uint32_t) type;
        resources.Put(name_hash, value);
    }

    void ClearRenderScriptInstanceRenderResources(HRenderScriptInstance instance)
    {
        if (instance)
            instance->m_RenderResources.Clear();
    }

    // Copies the entry out, so the caller's copy stays good if the table later grows. On a miss
    // the output is left untouched.
    bool GetRenderResource(RenderScriptInstance* instance, uint64_t name_hash, RenderResource* out_resource)
    {
        const RenderResource* resource = instance ? instance->m_RenderResources.Get(name_hash) : 0;
        if (!resource)
            return false;
        *out_resource = *resource;
        return true;
    }

    RenderResourceType GetRenderScriptInstanceRenderResource(HRenderScriptInstance instance, uint64_t name_hash, uint64_t* out_resource)
    {
        RenderResource resource;
        if (!GetRenderResource(instance, name_hash, &resource))
        {
            // A miss sets the output to 0, so callers that ignore the returned type do not read a
            // stale handle. Passing null asks for the type alone.
            if (out_resource)
                *out_resource = 0;
            return RENDER_RESOURCE_TYPE_INVALID;
        }
        if (out_resource)
            *out_resource = resource.m_Resource;
        return (RenderResourceType) resource.m_Kind;
    }

    // ------------------------------------------------------------------
    // Running the script's functions

    // Runs one function with the instance current and self as first argument:
    // update gets dt, on_message (message non-null) the id, the message table
    // and the sender. The stack is left as it was.
    static RenderScriptResult RunScriptFunction(RenderScriptInstance* instance, RenderScriptFunction function, float dt, const qeMessage::Message* message)
    {
        // Having nothing to run counts as success: no script, a cleared instance or a function the
        // script does not define. For on_message this means the message is quietly dropped.
        RenderScript* script = instance ? instance->m_RenderScript : 0;
        if (!script || !instance->m_RenderContext)
            return RENDER_SCRIPT_RESULT_OK;
        int32_t reference = script->m_FunctionReferences[function];
        if (reference == LUA_NOREF)
            return RENDER_SCRIPT_RESULT_OK;
        lua_State* L = GetLua(instance->m_RenderContext);
        QE_LUA_STACK_CHECK(L, 0);

        // The message table first: a payload that cannot be read fails the
        // call before the instance is entered.
        int message_table = LUA_NOREF;
        // A nonzero result leaves an error message on the stack in place of a reference, so it is
        // logged and popped.
        if (message && qeScript::RefMessageTable(L, message, &message_table) != 0)
        {
            qeLogError("Could not read the message %s for the render script: %s", qeHashReverseSafe64(message->m_Id), lua_tostring(L, -1));
            lua_pop(L, 1);
            return RENDER_SCRIPT_RESULT_FAILED;
        }

        EnterInstance(L, instance->m_InstanceReference);
        // Builds the call as Lua expects it, function first and then the arguments. For update
        // that is function, self, dt with nargs 2; for on_message function, self, id, table,
        // sender with nargs 4.
        lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
        lua_rawgeti(L, LUA_REGISTRYINDEX, instance->m_InstanceReference);
        int nargs = 1;
        if (function == RENDER_SCRIPT_FUNCTION_UPDATE)
        {
            lua_pushnumber(L, (lua_Number) dt);
            nargs = 2;
        }
        else if (message)
        {
            qeScript::PushHash(L, message->m_Id);
            // The table is pushed before its reference is dropped, so the stack keeps it alive
            // until the call. Without the unref each message would leave an entry in the registry.
            lua_rawgeti(L, LUA_REGISTRYINDEX, message_table);
            luaL_unref(L, LUA_REGISTRYINDEX, message_table);
            qeScript::PushURL(L, message->m_Sender);
            nargs = 4;
        }
        // By now the call has used up the function and its arguments, leaving the saved instance
        // on top for LeaveInstance.
        RenderScriptResult result = qeScript::PCall(L, nargs, 0) == 0 ? RENDER_SCRIPT_RESULT_OK : RENDER_SCRIPT_RESULT_FAILED;
        LeaveInstance(L);
        return result;
    }

    RenderScriptResult InitRenderScriptInstance(HRenderScriptInstance instance)
    {
        return RunScriptFunction(instance, RENDER_SCRIPT_FUNCTION_INIT, 0.0f, 0);
    }

    RenderScriptResult OnReloadRenderScriptInstance(HRenderScriptInstance instance)
    {
        // Does nothing and reports success when the script defines no on_reload. The caller is
        // expected to have reloaded the script first.
        return RunScriptFunction(instance, RENDER_SCRIPT_FUNCTION_ON_RELOAD, 0.0f, 0);
    }

    RenderScriptResult UpdateRenderScriptInstance(HRenderScriptInstance instance, float dt)
    {
        if (!instance || !instance->m_RenderContext)
            return RENDER_SCRIPT_RESULT_OK;
        // Kept in a local because the commands and predicates below need the context after the
        // script has run.
        RenderContext* render_context = instance->m_RenderContext;
        // Commands queued outside update (init, on_message, on_reload) never run.
        ClearCommands(instance->m_CommandBuffer);
        // Runs after the old commands are cleared and before the script's update, so whatever gets
        // queued from here on is part of this frame.
        qeScript::UpdateScriptWorld(instance->m_ScriptWorld, dt);
        RenderScriptResult result = RunScriptFunction(instance, RENDER_SCRIPT_FUNCTION_UPDATE, dt, 0);
        // Commands queued before an error in update still run.
        qeArray<Command>& buffer = instance->m_CommandBuffer;
        if (buffer.Size() > 0)
        {
            // All commands of the frame run here in one go, after the script has returned. Render
            // calls in a script therefore take effect later than the line that made them.
            ParseCommands(render_context, buffer.Begin(), buffer.Size());
            buffer.SetSize(0);   // ParseCommands freed the copies the commands owned
        }
        // The draws that could still point at a collected predicate have run.
        FlushDeferredPredicates(render_context->m_RenderScriptContext);
        return result;
    }

    // ------------------------------------------------------------------
    // The "@render" messages

    struct DispatchContext
    {
        // Passed through Dispatch's user pointer, so it lives on the stack of
        // DispatchRenderMessages for the length of one dispatch.
        RenderContext*        m_RenderContext;
        RenderScriptInstance* m_Instance;   // null: no script receives the messages
        RenderScriptResult    m_Result;
        bool                  m_Drawing;    // false: the frame is not drawn
    };

    // The payload of a message of that data description, or null (logged)
    // when it is too small to hold the record.
    template <typename T>
    static const T* GetPayload(const qeMessage::Message* message)
    {
        // Checks the fixed part of the record only; text fields need GetPayloadText as well. The
        // returned pointer looks into the message and is good just while that message is being
        // handled.
        if (message->m_DataSize < sizeof(T))
        {
            qeLogError("The message %s is too small (%u bytes); it is dropped.", qeHashReverseSafe64(message->m_Id), message->m_DataSize);
            return 0;
        }
        return (const T*) message->m_Data;
    }

    // A text field of a posted payload holds an offset from the payload's
    // first byte. Null when it points outside the payload or is not
    // terminated inside it: the payload may come from any poster.
    static const char* GetPayloadText(const qeMessage::Message* message, const char* field)
    {
        // The field's pointer value is really an offset. With 48 bytes of data, offset 40 is
        // accepted if one of the last 8 bytes is a zero, while offset 48 is refused before
        // anything is read.
        uintptr_t offset = (uintptr_t) field;
        if (offset >= message->m_DataSize)
            return 0;
        const char* text = (const char*) message->m_Data + offset;
        if (!memchr(text, 0, message->m_DataSize - offset))
            return 0;
        return text;
    }

    // Hands a text to the text batcher with the system font. Without a
    // system font map the text is dropped with a warning.
    static bool DrawSystemText(RenderContext* render_context, const qeVmathYDF::Point3& position, const char* text, const float color[4])
    {
        if (!render_context->m_SystemFontMap)
        {
            qeLogWarning("The text can not be rendered since the system font is not set.");
            return false;
        }
        DrawTextParams params;
        params.m_Text = text;
        // Column 3 of the matrix is the translation, so just the position is set here and the rest
        // of the transform keeps its default.
        params.m_WorldTransform.m_Col[3] = qeVMath::Vector4(position.m_X, position.m_Y, position.m_Z, 1.0f);
        params.m_FaceColor = qeVMath::Vector4(color[0], color[1], color[2], color[3]);
        DrawText(render_context, render_context->m_SystemFontMap, 0, 0, params);
        return true;
    }

    // Sorts messages by descriptor: text, lines and resizing are handled here and never reach the
    // script, and anything else goes to on_message. A malformed payload is logged and dropped
    // without making the dispatch fail.
    static void DispatchRenderMessage(qeMessage::Message* message, void* user_ptr)
    {
        DispatchContext* context = (DispatchContext*) user_ptr;
        RenderScriptInstance* instance = context->m_Instance;
        RenderContext* render_context = context->m_RenderContext;
        const qeYDF::MessageDescriptor* descriptor = message->m_Descriptor;
        // Resize is left out on purpose of the check below: it changes the window and draws
        // nothing, so it is carried out for undrawn frames too.
        const bool draw_request = descriptor == qeRenderYDF::DrawText::m_YDFDescriptor ||
                                  descriptor == qeRenderYDF::DrawDebugText::m_YDFDescriptor ||
                                  descriptor == qeRenderYDF::DrawLine::m_YDFDescriptor;
        // A frame that is not drawn has no place for what it asked to draw.
        if (draw_request && !context->m_Drawing)
            return;

        if (descriptor == qeRenderYDF::DrawText::m_YDFDescriptor || descriptor == qeRenderYDF::DrawDebugText::m_YDFDescriptor)
        {
            bool debug = descriptor == qeRenderYDF::DrawDebugText::m_YDFDescriptor;
            qeVmathYDF::Point3 position;
            const char* text = 0;
            // Opaque blue, used as it is for DrawText, whose payload gives no color here.
            // DrawDebugText replaces all four components.
            float color[4] = {0.0f, 0.0f, 1.0f, 1.0f};
            if (debug)
            {
                const qeRenderYDF::DrawDebugText* payload = GetPayload<qeRenderYDF::DrawDebugText>(message);
                if (!payload)
                    return;
                position = payload->m_Position;
                text = GetPayloadText(message, payload->m_Text);
                color[0] = payload->m_Color.m_X;
                color[1] = payload->m_Color.m_Y;
                color[2] = payload->m_Color.m_Z;
                color[3] = payload->m_Color.m_W;
            }
            else
            {
                const qeRenderYDF::DrawText* payload = GetPayload<qeRenderYDF::DrawText>(message);
                if (!payload)
                    return;
                position = payload->m_Position;
                text = GetPayloadText(message, payload->m_Text);
            }
            // Covers both an offset outside the payload and a text without a terminator, for
            // either kind of message.
            if (!text)
            {
                qeLogError("The message %s carries no valid text; it is dropped.", qeHashReverseSafe64(message->m_Id));
                return;
            }
            if (!DrawSystemText(render_context, position, text, color))
                context->m_Result = RENDER_SCRIPT_RESULT_FAILED;
            return;
        }
        if (descriptor == qeRenderYDF::DrawLine::m_YDFDescriptor)
        {
            const qeRenderYDF::DrawLine* payload = GetPayload<qeRenderYDF::DrawLine>(message);
            if (!payload)
                return;
            float start[3] = {payload->m_StartPoint.m_X, payload->m_StartPoint.m_Y, payload->m_StartPoint.m_Z};
            float end[3] = {payload->m_EndPoint.m_X, payload->m_EndPoint.m_Y, payload->m_EndPoint.m_Z};
            float color[4] = {payload->m_Color.m_X, payload->m_Color.m_Y, payload->m_Color.m_Z, payload->m_Color.m_W};
            // The same color is passed for both ends, so the line has no gradient.
            AddDebugLine3d(render_context, start, end, color, color);
            return;
        }
        if (descriptor == qeRenderYDF::Resize::m_YDFDescriptor)
        {
            const qeRenderYDF::Resize* payload = GetPayload<qeRenderYDF::Resize>(message);
            if (!payload)
                return;
            qeGraphics::SetWindowSize(render_context->m_GraphicsContext, payload->m_Width, payload->m_Height);
            return;
        }
        // Without an instance the message is consumed and ignored, so the socket still empties
        // when no render script is set.
        if (instance)
            context->m_Result = RunScriptFunction(instance, RENDER_SCRIPT_FUNCTION_ON_MESSAGE, 0.0f, message);
    }

    static RenderScriptResult DispatchRenderMessages(RenderContext* render_context, RenderScriptInstance* instance, bool drawing)
    {
        DispatchContext context;
        context.m_RenderContext = render_context;
        context.m_Instance = instance;
        context.m_Result = RENDER_SCRIPT_RESULT_OK;
        context.m_Drawing = drawing;
        // A missing context or socket is not an error: nothing is dispatched and the result stays
        // OK.
        if (render_context && render_context->m_Socket)
            qeMessage::Dispatch(render_context->m_Socket, DispatchRenderMessage, &context);
        return context.m_Result;
    }

    RenderScriptResult DispatchRenderScriptInstance(HRenderScriptInstance instance)
    {
        // Needs a live instance; with none, the messages stay on the socket.
        // DispatchRenderScriptInstanceWithoutDrawing is the one that can empty it without a
        // script.
        if (!instance || !instance->m_RenderContext)
            return RENDER_SCRIPT_RESULT_OK;
        return DispatchRenderMessages(instance->m_RenderContext, instance, true);
    }

    RenderScriptResult DispatchRenderScriptInstanceWithoutDrawing(HRenderContext render_context, HRenderScriptInstance instance)
    {
        // A null instance passes this test, so its messages are still consumed and resizes carried
        // out. An instance of a different context stops the dispatch before anything is read.
        if (instance && instance->m_RenderContext != render_context)
            return RENDER_SCRIPT_RESULT_OK;   // an instance whose render context is gone
        return DispatchRenderMessages(render_context, instance, false);
    }

    // ------------------------------------------------------------------
    // Helpers of the "render" functions

    RenderScriptInstance* ToRenderScriptInstance(lua_State* L)
    {
        // Finds the instance through Lua's current one, which EnterInstance set. The pop does not
        // endanger the pointer, since the registry reference keeps the userdata alive. Null when
        // something else is current or the instance was cleared.
        qeScript::GetInstance(L);
        RenderScriptInstance* instance = ToInstance(L, -1);
        lua_pop(L, 1);
        if (!instance || !instance->m_RenderContext)
            return 0;
        return instance;
    }

    RenderScriptInstance* CheckRenderScriptInstance(lua_State* L)
    {
        RenderScriptInstance* instance = ToRenderScriptInstance(L);
        // RaiseError leaves through Lua's error handling, so callers inside a "render" function
        // get a usable instance whenever this returns.
        if (!instance)
            qeScript::RaiseError(L, "%s", RENDER_SCRIPT_INSTANCE_ERROR);
        return instance;
    }

    void QueueRenderCommand(lua_State* L, RenderScriptInstance* instance, const Command& command)
    {
        // A full buffer fails the script call that queued the command. Commands already in the
        // buffer stay, and the update still runs them.
        if (!AppendCommand(instance->m_CommandBuffer, command))
            qeScript::RaiseError(L, COMMAND_BUFFER_FULL_FORMAT, (int) instance->m_CommandBuffer.Capacity());
    }

    void QueueRenderCommandWithConstantBuffer(lua_State* L, RenderScriptInstance* instance, const Command& command, const NamedConstantBuffer* constant_buffer)
    {
        // Goes through the instance's render context, which must be set; CheckRenderScriptInstance
        // guarantees that for the instance it returns. A full buffer raises the same error as
        // above, with the capacity in the text.
        if (!AppendCommandWithConstantBuffer(instance->m_RenderContext, instance->m_CommandBuffer, command, constant_buffer))
            qeScript::RaiseError(L, COMMAND_BUFFER_FULL_FORMAT, (int) instance->m_CommandBuffer.Capacity());
    }
}
