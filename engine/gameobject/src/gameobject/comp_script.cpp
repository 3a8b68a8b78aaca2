// The script component "scriptc": one script instance per component, whose
// Lua callbacks run in the update passes, for messages and for input.
//
// Every path that makes an instance current makes the previous one (or none)
// current again before it returns, and leaves the Lua stack as it found it: a
// callback may run inside another instance's callback (a spawn, a message
// sent and dispatched at once, a reload), and the outer script must find
// itself current when the inner one returns. A Lua error inside a
// callback is reported (with its traceback) by qeScript::PCall; the callback
// then answers RESULT_UNKNOWN_ERROR and the other instances go on.
//
// Every call into a script is bracketed by EnterInstanceScript and
// LeaveInstanceScript: a script may replace the prototype or the collection
// of its own object, and what that rebuilds must outlive the call.
#include "gameobject/comp_script.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include <qesdk/gameobject/gameobject_input.h>
#include <qesdk/gameobject/gameobject_props_lua.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/hid/hid.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_msg.h>
#include <qesdk/script/script_pcall.h>
#include <qesdk/script/script_url.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

#include "gameobject/gameobject_private.h"
#include "gameobject/gameobject_props_private.h"
#include "gameobject_message_ydf.h"
#include "ylib/profile.h"

namespace qeGameObject
{
    static const char SCRIPT_TYPE_NAME[] = "scriptc";
    static const int16_t SCRIPT_UPDATE_ORDER = 200;

    static inline ScriptInstance* InstanceOf(const uintptr_t* user_data)
    {
        return user_data ? (ScriptInstance*)*user_data : 0;
    }

    static inline void MakeCurrent(lua_State* L, ScriptInstance* si)
    {
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_InstanceReference);
        qeScript::SetInstance(L);
    }

    // Pushes the current instance (or nil) and makes si current. The saved
    // value stays on the stack below whatever the caller pushes next;
    // RestoreCurrent pops it and makes it current again.
    static inline void EnterInstance(lua_State* L, ScriptInstance* si)
    {
        qeScript::GetInstance(L);
        MakeCurrent(L, si);
    }

    static inline void RestoreCurrent(lua_State* L)
    {
        qeScript::SetInstance(L);
    }

    static const char* ScriptFileName(Script* script)
    {
        const qeGameObjectYDF::LuaModule* module = script->m_LuaModule;
        return module && module->m_Source.m_Filename ? module->m_Source.m_Filename : "<unknown>";
    }

    // ------------------------------------------------------------------ running callbacks

    ScriptResult RunScript(lua_State* L, Script* script, ScriptFunction function, ScriptInstance* si, const RunScriptParams& params)
    {
        QE_PROFILE_SCOPE("RunScript");
        int32_t reference = script->m_FunctionReferences[function];
        if (reference == LUA_NOREF)
            return SCRIPT_RESULT_OK;

        int top = lua_gettop(L);
        EnterInstance(L, si);

        lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_InstanceReference);
        int nargs = 1;
        if (function == SCRIPT_FUNCTION_INIT)
        {
            lua_pushvalue(L, -1);
            ++nargs;
        }
        else if (function == SCRIPT_FUNCTION_UPDATE || function == SCRIPT_FUNCTION_LATE_UPDATE || function == SCRIPT_FUNCTION_FIXED_UPDATE)
        {
            lua_pushnumber(L, params.m_UpdateContext ? params.m_UpdateContext->m_DT : 0.0f);
            ++nargs;
        }

        char buffer[128];
        const char* profiler_name = qeScript::GetProfilerString(L, 0, ScriptFileName(script), GetScriptFunctionName(function), 0,
                                                               buffer, sizeof(buffer));
        (void)profiler_name;
        HRunningScript running = EnterInstanceScript(si->m_Instance);
        int status = qeScript::PCall(L, nargs, 0);
        LeaveInstanceScript(running);

        RestoreCurrent(L);
        QE_ASSERT(top == lua_gettop(L));
        return status == 0 ? SCRIPT_RESULT_OK : SCRIPT_RESULT_FAILED;
    }

    // Releases a message callback reference of the instance, as a
    // "script_unref_message" asks. A reference the instance does not hold as
    // a message callback (forged, or named twice) is logged and left alone:
    // releasing a free reference again would corrupt the table's free list.
    static void ReleaseHeldReference(lua_State* L, ScriptInstance* si, int reference)
    {
        int top = lua_gettop(L);
        EnterInstance(L, si);
        if (!qeScript::UnrefMessageCallbackInInstance(L, reference))
            qeLogWarning("The message %s names the reference %d, which the script does not hold as a callback; it is ignored.",
                         qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor->m_Name, reference + 2);
        RestoreCurrent(L);
        QE_ASSERT(top == lua_gettop(L));
        (void)top;
    }

    void ReleaseScriptReference(qeScript::HContext context, ScriptInstance* si, int reference)
    {
        ReleaseHeldReference(qeScript::GetLuaState(context), si, reference);
    }

    // ------------------------------------------------------------------ worlds and components

    Result CompScriptNewWorld(const CreateWorldParams* params)
    {
        if (params->m_World == 0)
            return RESULT_UNKNOWN_ERROR;
        ScriptComponentWorld* world = new ScriptComponentWorld();
        uint32_t capacity = params->m_MaxComponentInstances < params->m_MaxInstances ? params->m_MaxComponentInstances : params->m_MaxInstances;
        world->m_Instances.SetCapacity(capacity);
        world->m_ScriptWorld = qeScript::NewScriptWorld((qeScript::HContext)params->m_Context);
        world->m_Collection = 0;
        *params->m_World = world;
        return RESULT_OK;
    }

    Result CompScriptDeleteWorld(const DeleteWorldParams* params)
    {
        ScriptComponentWorld* world = (ScriptComponentWorld*)params->m_World;
        if (world == 0)
            return RESULT_UNKNOWN_ERROR;
        qeScript::DeleteScriptWorld(world->m_ScriptWorld);
        delete world;
        return RESULT_OK;
    }

    Result CompScriptCreate(const CreateComponentParams* params)
    {
        ScriptComponentWorld* world = (ScriptComponentWorld*)params->m_World;
        if (world->m_Instances.Full())
        {
            qeLogError("Could not create script component, out of resources. Increase the 'collection.max_instances' value in "
                       "[game.project](morvel://open?path=/game.project)");
            return RESULT_OUT_OF_RESOURCES;
        }
        if (world->m_Collection == 0)
        {
            world->m_Collection = GetInstanceCollection(params->m_Instance);
            if (world->m_Collection == 0)
                return RESULT_UNKNOWN_ERROR;
        }
        if (params->m_Resource == 0 || params->m_UserData == 0)
            return RESULT_UNKNOWN_ERROR;
        ScriptInstance* si = NewScriptInstance(world, (Script*)params->m_Resource, params->m_Instance, params->m_ComponentIndex);
        SetPropertySet(si->m_Properties, 1, params->m_PropertySet);
        si->m_WorldIndex = world->m_Instances.Size();
        world->m_Instances.Push(si);
        *params->m_UserData = (uintptr_t)si;
        return RESULT_OK;
    }

    Result CompScriptDestroy(const DestroyComponentParams* params)
    {
        ScriptComponentWorld* world = (ScriptComponentWorld*)params->m_World;
        ScriptInstance* si = InstanceOf(params->m_UserData);
        if (si == 0)
            return RESULT_OK;
        // The position is kept, not searched: deleting thousands of spawned
        // instances must not cost a walk over the collection's scripts each.
        const uint32_t index = si->m_WorldIndex;
        QE_ASSERT(index < world->m_Instances.Size() && world->m_Instances[index] == si);
        world->m_Instances.EraseSwap(index);
        if (index < world->m_Instances.Size())
            world->m_Instances[index]->m_WorldIndex = index;
        DeleteScriptInstance(si);
        *params->m_UserData = 0;
        return RESULT_OK;
    }

    // Whether the engine may run `function` of the instance now: only
    // between its init and its final. The engine holds back every call
    // before an init (posts wait for it, input and the update pass the
    // object by) and every update after a final (the instance leaves the
    // update): such a call is refused, and logged as the internal error it
    // is. After a final, a message is dropped with its own documented error
    // (by the caller), and input and a reload pass the instance by, as its
    // collection stays enabled or is reloaded.
    static bool ScriptMayRun(ScriptInstance* si, ScriptFunction function)
    {
        if (si->m_Life == SCRIPT_LIFE_LIVE)
            return true;
        const bool expected = si->m_Life == SCRIPT_LIFE_FINALIZED &&
                              (function == SCRIPT_FUNCTION_ONMESSAGE || function == SCRIPT_FUNCTION_ONINPUT ||
                               function == SCRIPT_FUNCTION_ONRELOAD);
        if (!expected)
            LogCallbackOutsideLife(si->m_Instance, GetScriptFunctionName(function), si->m_Life);
        return false;
    }

    Result CompScriptInit(const InitComponentParams* params)
    {
        ScriptInstance* si = InstanceOf(params->m_UserData);
        si->m_Life = SCRIPT_LIFE_LIVE;
        RunScriptParams run = {0};
        if (RunScript(si->m_Script->m_LuaState, si->m_Script, SCRIPT_FUNCTION_INIT, si, run) != SCRIPT_RESULT_OK)
            return RESULT_UNKNOWN_ERROR;
        si->m_Initialized = 1;
        return RESULT_OK;
    }

    Result CompScriptFinal(const FinalComponentParams* params)
    {
        ScriptInstance* si = InstanceOf(params->m_UserData);
        // Out of the update from its final on: a finalized instance that
        // stays in the world a while (the retired record of an object rebuilt
        // while its script ran, in a collection initialized again before the
        // post-update deletes that record) gets no update after its final.
        // The add-to-update after its next init takes it in again.
        si->m_Update = 0;
        si->m_Life = SCRIPT_LIFE_FINALIZED;
        RunScriptParams run = {0};
        if (RunScript(si->m_Script->m_LuaState, si->m_Script, SCRIPT_FUNCTION_FINAL, si, run) != SCRIPT_RESULT_OK)
            return RESULT_UNKNOWN_ERROR;
        return RESULT_OK;
    }

    Result CompScriptAddToUpdate(const AddToUpdateParams* params)
    {
        ScriptInstance* si = InstanceOf(params->m_UserData);
        if (!si->m_Initialized)
            return RESULT_UNKNOWN_ERROR;
        const int32_t* refs = si->m_Script->m_FunctionReferences;
        si->m_Update = refs[SCRIPT_FUNCTION_UPDATE] != LUA_NOREF || refs[SCRIPT_FUNCTION_LATE_UPDATE] != LUA_NOREF ||
                       refs[SCRIPT_FUNCTION_FIXED_UPDATE] != LUA_NOREF;
        return RESULT_OK;
    }

    // One update pass over the world's instances: RunScript for each instance
    // that takes part in the update, unrolled for speed. Each call makes its
    // instance current; nothing runs between two calls of the walk, so the
    // instance current before the pass (usually none) is saved once and
    // restored once, after the last call. A failing script does not stop the
    // walk; the pass answers the failure afterwards. out_ran (when given)
    // tells whether any script function was called.
    static Result RunUpdatePass(const UpdateComponentsParams* params, ScriptFunction function, bool* out_ran = 0)
    {
        ScriptComponentWorld* world = (ScriptComponentWorld*)params->m_World;
        lua_State* L = qeScript::GetLuaState((qeScript::HContext)params->m_Context);
        int top = lua_gettop(L);
        lua_Number dt = params->m_UpdateContext ? params->m_UpdateContext->m_DT : 0.0f;
        bool profiling = qeProfile::IsCapturing();
        bool any = false;
        Result result = RESULT_OK;
        qeScript::GetInstance(L);   // the saved instance, at top + 1
        // Scripts may create instances while the walk runs; the size is read
        // each round (deletions are deferred to the post-update).
        for (uint32_t i = 0; i < world->m_Instances.Size(); ++i)
        {
            ScriptInstance* si = world->m_Instances[i];
            if (!si->m_Update)
                continue;
            Script* script = si->m_Script;
            int32_t reference = script->m_FunctionReferences[function];
            if (reference == LUA_NOREF || !ScriptMayRun(si, function))
                continue;
            if (out_ran)
                *out_ran = true;
            if (profiling)
            {
                RunScriptParams run;
                run.m_UpdateContext = params->m_UpdateContext;
                if (RunScript(L, script, function, si, run) != SCRIPT_RESULT_OK)
                    result = RESULT_UNKNOWN_ERROR;
                continue;
            }
            any = true;
            lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
            lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_InstanceReference);
            lua_pushvalue(L, -1);
            qeScript::SetInstance(L);
            lua_pushnumber(L, dt);
            HRunningScript running = EnterInstanceScript(si->m_Instance);
            if (qeScript::PCall(L, 2, 0) != 0)
                result = RESULT_UNKNOWN_ERROR;
            LeaveInstanceScript(running);
        }
        if (any)
            RestoreCurrent(L);
        else
            lua_pop(L, 1);
        QE_ASSERT(top == lua_gettop(L));
        (void)top;
        return result;
    }

    Result CompScriptUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result)
    {
        ScriptComponentWorld* world = (ScriptComponentWorld*)params->m_World;
        if (result)
            result->m_TransformsUpdated = true;
        qeScript::UpdateScriptWorld(world->m_ScriptWorld, params->m_UpdateContext ? params->m_UpdateContext->m_DT : 0.0f);
        return RunUpdatePass(params, SCRIPT_FUNCTION_UPDATE);
    }

    Result CompScriptFixedUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result)
    {
        ScriptComponentWorld* world = (ScriptComponentWorld*)params->m_World;
        if (result)
            result->m_TransformsUpdated = true;
        qeScript::FixedUpdateScriptWorld(world->m_ScriptWorld, params->m_UpdateContext ? params->m_UpdateContext->m_DT : 0.0f);
        return RunUpdatePass(params, SCRIPT_FUNCTION_FIXED_UPDATE);
    }

    // Only a late_update function that ran can have moved anything (every
    // transform setter also marks the collection itself): a pass that calls
    // none leaves the world matrices valid, so the next component that needs
    // them does not recompute them all.
    Result CompScriptLateUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result)
    {
        bool ran = false;
        Result pass = RunUpdatePass(params, SCRIPT_FUNCTION_LATE_UPDATE, &ran);
        if (result)
            result->m_TransformsUpdated = ran;
        return pass;
    }

    // ------------------------------------------------------------------ messages

    // Calls the function on top of the stack with (self, id, message, sender).
    // The instance is current. Pops the function; answers the PCall status.
    static int CallMessageFunction(lua_State* L, ScriptInstance* si, const qeMessage::Message* message)
    {
        // A table blob or a payload posted by someone else may be corrupt.
        int message_table = LUA_NOREF;
        if (qeScript::RefMessageTable(L, message, &message_table) != 0)
        {
            qeLogError("Could not read the message %s for the script: %s", qeHashReverseSafe64(message->m_Id), lua_tostring(L, -1));
            lua_pop(L, 2);   // error, function
            return LUA_ERRRUN;
        }
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_InstanceReference);
        qeScript::PushHash(L, message->m_Id);
        lua_rawgeti(L, LUA_REGISTRYINDEX, message_table);
        luaL_unref(L, LUA_REGISTRYINDEX, message_table);
        qeScript::PushURL(L, message->m_Sender);
        return qeScript::PCall(L, 4, 0);
    }

    // A substitute message made from a "script_message" envelope: the loaded
    // payload behind a message header of its own. Null (logged) when the
    // envelope cannot be unpacked; the message is then dropped.
    static qeMessage::Message* UnpackEnvelope(const qeMessage::Message* message, uint32_t* out_function, bool* out_unref)
    {
        const uint32_t envelope_size = (uint32_t)sizeof(qeGameObjectYDF::ScriptMessage);
        if (message->m_DataSize < envelope_size)
        {
            qeLogError("The message %s is too small for its envelope (%u bytes); it is dropped.",
                       qeHashReverseSafe64(message->m_Id), message->m_DataSize);
            return 0;
        }
        const qeGameObjectYDF::ScriptMessage* envelope = (const qeGameObjectYDF::ScriptMessage*)message->m_Data;
        // The payload size comes with the message: it must fit inside it, in
        // every build, or the loader would read past the queued bytes.
        if (envelope->m_PayloadSize > message->m_DataSize - envelope_size)
        {
            qeLogError("The message %s claims a payload of %u bytes but carries %u; it is dropped.",
                       qeHashReverseSafe64(message->m_Id), envelope->m_PayloadSize, message->m_DataSize - envelope_size);
            return 0;
        }
        const qeYDF::MessageDescriptor* descriptor = qeYDF::GetDescriptorFromHash(envelope->m_DescriptorHash);
        if (descriptor == 0)
        {
            qeLogWarning("Failed to get message descriptor for message type %s", qeHashReverseSafe64(envelope->m_DescriptorHash));
            return 0;
        }
        void* loaded = 0;
        uint32_t loaded_size = 0;
        qeYDF::Result r = qeYDF::LoadMessageEx(message->m_Data + envelope_size, envelope->m_PayloadSize, descriptor, &loaded, true,
                                               &loaded_size);
        if (r != qeYDF::RESULT_OK)
        {
            qeLogWarning("Failed to load message for type '%s'", descriptor->m_Name);
            return 0;
        }
        qeMessage::Message* substitute = (qeMessage::Message*)malloc(QE_MESSAGE_HEADER_SIZE + loaded_size);
        if (substitute == 0)
        {
            qeYDF::FreeMessage(loaded);
            return 0;
        }
        memset((void*)substitute, 0, QE_MESSAGE_HEADER_SIZE);
        substitute->m_Sender = message->m_Sender;
        substitute->m_Receiver = message->m_Receiver;
        substitute->m_Id = descriptor->m_NameHash;
        substitute->m_Descriptor = descriptor;
        substitute->m_DataSize = loaded_size;
        memcpy(substitute->m_Data, loaded, loaded_size);
        qeYDF::FreeMessage(loaded);
        *out_function = envelope->m_Function;
        *out_unref = envelope->m_UnrefFunction;
        return substitute;
    }

    static Result HandleUnrefMessage(lua_State* L, ScriptInstance* si, const qeMessage::Message* message)
    {
        if (message->m_DataSize < sizeof(qeGameObjectYDF::ScriptUnrefMessage))
        {
            qeLogError("The message %s is too small (%u bytes); it is dropped.", qeHashReverseSafe64(message->m_Id), message->m_DataSize);
            return RESULT_OK;
        }
        const qeGameObjectYDF::ScriptUnrefMessage* unref = (const qeGameObjectYDF::ScriptUnrefMessage*)message->m_Data;
        ReleaseHeldReference(L, si, (int)unref->m_Reference - 2);
        return RESULT_OK;
    }

    Result CompScriptOnMessage(const ComponentMessageParams* params)
    {
        QE_PROFILE_SCOPE("RunScript");
        ScriptInstance* si = InstanceOf(params->m_UserData);
        Script* script = si->m_Script;
        lua_State* L = script->m_LuaState;
        const qeMessage::Message* message = params->m_Message;

        qeMessage::Message* substitute = 0;
        int reference = LUA_NOREF;
        bool is_callback = false;
        bool unref = false;

        if (message->m_Descriptor && message->m_Id == qeGameObjectYDF::ScriptMessage::m_YDFDescriptor->m_NameHash)
        {
            uint32_t function = 0;
            substitute = UnpackEnvelope(message, &function, &unref);
            if (substitute == 0)
                return RESULT_OK;
            message = substitute;
            if (function != 0)
            {
                reference = (int)function - 2;
                is_callback = true;
            }
            else
            {
                reference = script->m_FunctionReferences[SCRIPT_FUNCTION_ONMESSAGE];
                unref = false;
            }
        }
        else if (message->m_Descriptor && message->m_Id == qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor->m_NameHash)
        {
            return HandleUnrefMessage(L, si, message);
        }
        else if (message->m_UserData2 != 0)
        {
            reference = (int)message->m_UserData2 - 2;
            is_callback = true;
            unref = true;
        }
        else
        {
            reference = script->m_FunctionReferences[SCRIPT_FUNCTION_ONMESSAGE];
        }

        Result result = RESULT_OK;
        if (reference != LUA_NOREF)
        {
            int top = lua_gettop(L);
            EnterInstance(L, si);
            bool call = true;
            if (is_callback)
            {
                // Only a function the instance handed out for a reply is
                // called: the number comes with the message.
                if (!qeScript::ResolveMessageCallbackInInstance(L, reference) || lua_type(L, -1) != LUA_TFUNCTION)
                {
                    lua_pop(L, 1);
                    qeLogWarning("Failed to call message response callback function, has it been deleted?");
                    call = false;
                }
                else
                {
                    // Called here: nothing is left for the sender to release.
                    TakeRequestCallback(params->m_Message);
                    if (unref)
                        qeScript::UnrefMessageCallbackInInstance(L, reference);
                }
            }
            else
            {
                lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
                QE_ASSERT(lua_isfunction(L, -1));
            }
            if (call && !ScriptMayRun(si, SCRIPT_FUNCTION_ONMESSAGE))
            {
                // An instance whose final ran (its object is going, or its
                // collection was finalized and waits for an init again) gets
                // no callback until its next init: what reaches it meanwhile
                // (posted by its own or another final, an answer to a post
                // of its final) is dropped, as for an object already deleted.
                // A callback it carried is released above, not called.
                lua_pop(L, 1);
                call = false;
                if (si->m_Life == SCRIPT_LIFE_FINALIZED)
                    LogMessageAfterFinal(message);
            }
            if (call)
            {
                HRunningScript running = EnterInstanceScript(si->m_Instance);
                if (CallMessageFunction(L, si, message) != 0)
                    result = RESULT_UNKNOWN_ERROR;
                LeaveInstanceScript(running);
            }
            RestoreCurrent(L);
            QE_ASSERT(top == lua_gettop(L));
            (void)top;
        }
        free(substitute);
        return result;
    }

    // ------------------------------------------------------------------ input

    using qeScript::SetFieldBoolean;
    using qeScript::SetFieldInteger;
    using qeScript::SetFieldNumber;

    static uint16_t GuidWord(const uint8_t* guid, uint32_t word)
    {
        return (uint16_t)(guid[word * 2] | (guid[word * 2 + 1] << 8));
    }

    // The action table of "on_input" (on top of the stack).
    static void PushActionFields(lua_State* L, const ScriptInputAction* a)
    {
        uint32_t f = a->m_Flags;
        if (f & INPUT_ACTION_GAMEPAD)
        {
            SetFieldNumber(L, "gamepad", a->m_Gamepad);
            SetFieldInteger(L, "userid", a->m_UserId);
            SetFieldBoolean(L, "gamepad_unknown", (f & INPUT_ACTION_GAMEPAD_UNKNOWN) != 0);
        }
        uint32_t count = a->m_Count > 0 ? (uint32_t)a->m_Count : 0;
        if (f & INPUT_ACTION_GAMEPAD_NAME)
        {
            uint32_t n = count < INPUT_ACTION_SHARED_SIZE ? count : INPUT_ACTION_SHARED_SIZE;
            lua_pushlstring(L, a->m_GamepadName, n);
            lua_setfield(L, -2, "gamepad_name");
            qeHID::GamepadGUID guid;
            memcpy(guid.m_Data, a->m_GamepadGUID, sizeof(guid.m_Data));
            char text[qeHID::GAMEPAD_GUID_TEXT_LENGTH];
            qeHID::GamepadGUIDToString(&guid, text);
            lua_pushstring(L, text);
            lua_setfield(L, -2, "gamepad_guid");
            lua_createtable(L, 0, 5);
            SetFieldInteger(L, "bus", GuidWord(a->m_GamepadGUID, 0));
            SetFieldInteger(L, "crc", GuidWord(a->m_GamepadGUID, 1));
            SetFieldInteger(L, "vendor", GuidWord(a->m_GamepadGUID, 2));
            SetFieldInteger(L, "product", GuidWord(a->m_GamepadGUID, 4));
            SetFieldInteger(L, "version", GuidWord(a->m_GamepadGUID, 6));
            lua_setfield(L, -2, "gamepad_guid_info");
        }
        if (f & INPUT_ACTION_GAMEPAD_PACKET)
        {
            static_assert(sizeof(qeHID::GamepadState) <= INPUT_ACTION_SHARED_SIZE, "the gamepad state fits the shared area");
            qeHID::GamepadState state;
            memcpy(&state, a->m_GamepadPacket, sizeof(state));
            lua_createtable(L, qeHID::MAX_GAMEPAD_AXIS_COUNT, 0);
            for (uint32_t i = 0; i < qeHID::MAX_GAMEPAD_AXIS_COUNT; ++i)
            {
                lua_pushnumber(L, state.m_Axis[i]);
                lua_rawseti(L, -2, (int)i + 1);
            }
            lua_setfield(L, -2, "gamepad_axis");
            lua_createtable(L, 32, 0);
            for (uint32_t i = 0; i < 32; ++i)
            {
                lua_pushnumber(L, qeHID::ReadGamepadButton(&state, i) ? 1 : 0);
                lua_rawseti(L, -2, (int)i + 1);
            }
            lua_setfield(L, -2, "gamepad_buttons");
            lua_createtable(L, qeHID::MAX_GAMEPAD_HAT_COUNT, 0);
            for (uint32_t i = 0; i < qeHID::MAX_GAMEPAD_HAT_COUNT; ++i)
            {
                uint8_t hat = 0;
                if (!qeHID::ReadGamepadHat(&state, i, &hat))
                    hat = 0;
                lua_pushnumber(L, hat);
                lua_rawseti(L, -2, (int)i + 1);
            }
            lua_setfield(L, -2, "gamepad_hats");
        }
        if (a->m_ActionId != 0 && !(f & INPUT_ACTION_TEXT))
        {
            SetFieldNumber(L, "value", a->m_Value);
            SetFieldBoolean(L, "pressed", (f & INPUT_ACTION_PRESSED) != 0);
            SetFieldBoolean(L, "released", (f & INPUT_ACTION_RELEASED) != 0);
            SetFieldBoolean(L, "repeated", (f & INPUT_ACTION_REPEATED) != 0);
        }
        if (f & INPUT_ACTION_POINTER)
        {
            qeScript::InputPointer pointer = {a->m_X, a->m_Y, a->m_DX, a->m_DY, a->m_ScreenX, a->m_ScreenY, a->m_ScreenDX, a->m_ScreenDY};
            qeScript::SetInputPointerFields(L, pointer);
        }
        if (f & INPUT_ACTION_ACCELERATION)
        {
            SetFieldNumber(L, "acc_x", a->m_AccX);
            SetFieldNumber(L, "acc_y", a->m_AccY);
            SetFieldNumber(L, "acc_z", a->m_AccZ);
        }
        if (count > 0 && !(f & (INPUT_ACTION_GAMEPAD_NAME | INPUT_ACTION_TEXT)))
            qeScript::SetInputTouchField(L, a->m_Touch, count < MAX_INPUT_TOUCH_COUNT ? count : MAX_INPUT_TOUCH_COUNT);
        if (f & INPUT_ACTION_TEXT)
        {
            uint32_t n = count < INPUT_ACTION_SHARED_SIZE ? count : INPUT_ACTION_SHARED_SIZE;
            lua_pushlstring(L, a->m_Text, n);
            lua_setfield(L, -2, "text");
        }
    }

    InputResult CompScriptOnInput(const ComponentInputParams* params)
    {
        QE_PROFILE_SCOPE("RunScript");
        ScriptInstance* si = InstanceOf(params->m_UserData);
        Script* script = si->m_Script;
        int32_t reference = script->m_FunctionReferences[SCRIPT_FUNCTION_ONINPUT];
        // After its final (a collection its proxy finalized stays enabled
        // and gets input), the instance passes input by, as a GUI scene
        // does.
        if (reference == LUA_NOREF || !ScriptMayRun(si, SCRIPT_FUNCTION_ONINPUT))
            return INPUT_RESULT_IGNORED;
        lua_State* L = script->m_LuaState;
        const ScriptInputAction* action = params->m_InputAction;

        int top = lua_gettop(L);
        EnterInstance(L, si);
        int base = top + 1;   // the saved instance; the results come above it
        lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_InstanceReference);
        if (action->m_ActionId != 0)
            qeScript::PushHash(L, action->m_ActionId);
        else
            lua_pushnil(L);
        lua_createtable(L, 0, 16);
        PushActionFields(L, action);

        InputResult result = INPUT_RESULT_IGNORED;
        HRunningScript running = EnterInstanceScript(si->m_Instance);
        int status = qeScript::PCall(L, 3, LUA_MULTRET);
        LeaveInstanceScript(running);
        if (status != 0)
        {
            result = INPUT_RESULT_UNKNOWN_ERROR;
        }
        else
        {
            int n = lua_gettop(L) - base;
            if (n == 1 && lua_isboolean(L, -1))
            {
                result = lua_toboolean(L, -1) ? INPUT_RESULT_CONSUMED : INPUT_RESULT_IGNORED;
            }
            else if (n != 0)
            {
                qeLogError("Script %s must return a boolean value (true/false), or no value at all.", "on_input");
                result = INPUT_RESULT_UNKNOWN_ERROR;
            }
            lua_settop(L, base);
        }
        RestoreCurrent(L);
        QE_ASSERT(top == lua_gettop(L));
        return result;
    }

    // ------------------------------------------------------------------ reload and properties

    void CompScriptOnReload(const ComponentOnReloadParams* params)
    {
        ScriptInstance* si = InstanceOf(params->m_UserData);
        // Only between its init and its final: one waiting for its init
        // runs the new script's init then, one finalized nothing until its
        // next init.
        if (si->m_Life != SCRIPT_LIFE_LIVE)
            return;
        Script* script = si->m_Script;
        lua_State* L = script->m_LuaState;
        int top = lua_gettop(L);
        EnterInstance(L, si);
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_ScriptDataReference);
        PropertiesToLuaTable(si->m_Instance, script, si->m_Properties, L, -1);
        lua_pop(L, 1);
        RestoreCurrent(L);
        RunScriptParams run = {0};
        RunScript(L, script, SCRIPT_FUNCTION_ONRELOAD, si, run);
        QE_ASSERT(top == lua_gettop(L));
        (void)top;
    }

    Result CompScriptSetProperties(const SetPropertiesParams* params)
    {
        ScriptInstance* si = InstanceOf(params->m_UserData);
        if (si == 0)
            return RESULT_UNKNOWN_ERROR;
        Script* script = si->m_Script;
        lua_State* L = script->m_LuaState;
        int top = lua_gettop(L);

        PropertySet previous = si->m_Properties->m_PropertySets[0];
        SetPropertySet(si->m_Properties, 0, params->m_PropertySet);

        EnterInstance(L, si);
        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_ScriptDataReference);
        PropertyResult result = PropertiesToLuaTable(si->m_Instance, script, si->m_Properties, L, -1);
        lua_pop(L, 1);
        RestoreCurrent(L);
        QE_ASSERT(top == lua_gettop(L));
        (void)top;

        if (result != PROPERTY_RESULT_OK)
        {
            // The caller keeps a set that was refused.
            SetPropertySet(si->m_Properties, 0, previous);
            return (Result)result;
        }
        if (previous.m_FreeUserDataCallback && previous.m_UserData != params->m_PropertySet.m_UserData)
            previous.m_FreeUserDataCallback(previous.m_UserData);
        return RESULT_OK;
    }

    // A declared property: its key and type, and for an element of a vector
    // or quat the element's position.
    struct PropertyDeclaration
    {
        const qeGameObjectYDF::PropertyDeclarationEntry* m_Entry;
        PropertyType m_Type;
        bool         m_IsElement;
        uint32_t     m_ElementIndex;
    };

    static bool FindPropertyDeclaration(const qeGameObjectYDF::PropertyDeclarations* d, uint64_t id, PropertyDeclaration* out)
    {
        struct Kind
        {
            const qeYDF::Repeated<qeGameObjectYDF::PropertyDeclarationEntry>* m_Entries;
            PropertyType m_Type;
            bool         m_HasElements;
        };
        const Kind kinds[] = {
            {&d->m_BoolEntries, PROPERTY_TYPE_BOOLEAN, false}, {&d->m_NumberEntries, PROPERTY_TYPE_NUMBER, false},
            {&d->m_HashEntries, PROPERTY_TYPE_HASH, false},    {&d->m_UrlEntries, PROPERTY_TYPE_URL, false},
            {&d->m_TextEntries, PROPERTY_TYPE_TEXT, false},    {&d->m_Vector3Entries, PROPERTY_TYPE_VECTOR3, true},
            {&d->m_Vector4Entries, PROPERTY_TYPE_VECTOR4, true}, {&d->m_QuatEntries, PROPERTY_TYPE_QUAT, true},
        };
        for (const Kind& kind : kinds)
        {
            for (uint32_t i = 0; i < kind.m_Entries->m_Count; ++i)
            {
                const qeGameObjectYDF::PropertyDeclarationEntry& entry = (*kind.m_Entries)[i];
                if (entry.m_Id == id)
                {
                    *out = {&entry, kind.m_Type, false, 0};
                    return true;
                }
            }
            if (!kind.m_HasElements)
                continue;
            for (uint32_t i = 0; i < kind.m_Entries->m_Count; ++i)
            {
                const qeGameObjectYDF::PropertyDeclarationEntry& entry = (*kind.m_Entries)[i];
                uint32_t n = entry.m_ElementIds.m_Count < 4 ? entry.m_ElementIds.m_Count : 4;
                for (uint32_t e = 0; e < n; ++e)
                {
                    if (entry.m_ElementIds[e] == id)
                    {
                        *out = {&entry, PROPERTY_TYPE_NUMBER, true, e};
                        return true;
                    }
                }
            }
        }
        return false;
    }

    static uint32_t ElementCount(const PropertyDeclaration& decl, PropertyType declared)
    {
        (void)decl;
        return declared == PROPERTY_TYPE_VECTOR3 ? 3 : (declared == PROPERTY_TYPE_VECTOR4 || declared == PROPERTY_TYPE_QUAT) ? 4 : 0;
    }

    // The value in the instance's data table under the declaration's key.
    static PropertyResult GetScriptPropertyValue(ScriptInstance* si, const PropertyDeclaration& decl, PropertyType kind,
                                                 PropertyValue* out)
    {
        lua_State* L = si->m_Script->m_LuaState;
        int top = lua_gettop(L);
        uint32_t elements = ElementCount(decl, kind);
        for (uint32_t e = 0; e < elements && e < decl.m_Entry->m_ElementIds.m_Count; ++e)
            out->m_ElementIds[e] = decl.m_Entry->m_ElementIds[e];

        // Only when no instance is current is this one made current (for the
        // url and path callbacks of its properties); the saved nil stays on
        // the stack until it is restored.
        qeScript::GetInstance(L);
        bool switched = lua_isnil(L, -1);
        if (switched)
            MakeCurrent(L, si);
        else
            lua_pop(L, 1);

        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_ScriptDataReference);
        lua_pushstring(L, decl.m_Entry->m_Key);
        lua_rawget(L, -2);
        PropertyResult result = PROPERTY_RESULT_NOT_FOUND;
        if (!lua_isnil(L, -1))
        {
            result = LuaToPropertyVariant(L, -1, &out->m_Variant);
            // A text variant points into Lua's string, which the data table keeps alive.
            if (result == PROPERTY_RESULT_OK && decl.m_IsElement)
            {
                float value = decl.m_ElementIndex < 4 ? out->m_Variant.m_V4[decl.m_ElementIndex] : 0.0f;
                out->m_Variant = PropertyVariant::FromNumber(value);
            }
        }
        lua_pop(L, 2);
        if (switched)
            RestoreCurrent(L);
        QE_ASSERT(lua_gettop(L) == top);
        (void)top;
        return result;
    }

    // The declared type of the entry behind a declaration (the vector type of an element).
    static PropertyType EntryKind(const qeGameObjectYDF::PropertyDeclarations* d, const PropertyDeclaration& decl)
    {
        if (!decl.m_IsElement)
            return decl.m_Type;
        const qeGameObjectYDF::PropertyDeclarationEntry* entry = decl.m_Entry;
        if (entry >= d->m_Vector3Entries.m_Elements && entry < d->m_Vector3Entries.m_Elements + d->m_Vector3Entries.m_Count)
            return PROPERTY_TYPE_VECTOR3;
        if (entry >= d->m_Vector4Entries.m_Elements && entry < d->m_Vector4Entries.m_Elements + d->m_Vector4Entries.m_Count)
            return PROPERTY_TYPE_VECTOR4;
        return PROPERTY_TYPE_QUAT;
    }

    PropertyResult CompScriptGetProperty(const GetPropertyParams* params, PropertyValue* out_value)
    {
        ScriptInstance* si = InstanceOf(params->m_UserData);
        const qeGameObjectYDF::PropertyDeclarations* d = &si->m_Script->m_LuaModule->m_Properties;
        PropertyDeclaration decl;
        if (!FindPropertyDeclaration(d, params->m_PropertyId, &decl))
            return PROPERTY_RESULT_NOT_FOUND;
        return GetScriptPropertyValue(si, decl, EntryKind(d, decl), out_value);
    }

    PropertyResult CompScriptSetProperty(const SetPropertyParams* params)
    {
        ScriptInstance* si = InstanceOf(params->m_UserData);
        const qeGameObjectYDF::PropertyDeclarations* d = &si->m_Script->m_LuaModule->m_Properties;
        PropertyDeclaration decl;
        if (!FindPropertyDeclaration(d, params->m_PropertyId, &decl))
            return PROPERTY_RESULT_NOT_FOUND;
        if (decl.m_Type != params->m_Value.m_Type)
            return PROPERTY_RESULT_TYPE_MISMATCH;

        lua_State* L = si->m_Script->m_LuaState;
        int top = lua_gettop(L);
        // Only when no instance is current is this one made current (for the
        // url and path callbacks of its properties); the saved nil stays on
        // the stack until it is restored.
        qeScript::GetInstance(L);
        bool switched = lua_isnil(L, -1);
        if (switched)
            MakeCurrent(L, si);
        else
            lua_pop(L, 1);

        lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_ScriptDataReference);
        lua_pushstring(L, decl.m_Entry->m_Key);
        if (decl.m_IsElement)
        {
            lua_pushvalue(L, -1);
            lua_rawget(L, -3);
            PropertyVariant current;
            bool converts = !lua_isnil(L, -1) && LuaToPropertyVariant(L, -1, &current) == PROPERTY_RESULT_OK &&
                            (current.m_Type == PROPERTY_TYPE_VECTOR3 || current.m_Type == PROPERTY_TYPE_VECTOR4 ||
                             current.m_Type == PROPERTY_TYPE_QUAT);
            lua_pop(L, 1);
            if (converts)
            {
                current.m_V4[decl.m_ElementIndex] = (float)params->m_Value.m_Number;
                PushPropertyVariant(L, current);
            }
            else
            {
                PushPropertyVariant(L, params->m_Value);
            }
        }
        else
        {
            PushPropertyVariant(L, params->m_Value);
        }
        lua_rawset(L, -3);
        lua_pop(L, 1);
        if (switched)
            RestoreCurrent(L);
        QE_ASSERT(top == lua_gettop(L));
        (void)top;
        return PROPERTY_RESULT_OK;
    }

    // ------------------------------------------------------------------ registration

    Result CompScriptCreateType(const ComponentTypeCreateContext* context, ComponentType* type)
    {
        type->SetContext(context->m_Script);
        type->SetUpdateOrder(SCRIPT_UPDATE_ORDER);
        type->SetStoresComponentUserData(true);
        type->SetRequiresWorldTransforms(true);
        type->SetNewWorldFunction(CompScriptNewWorld);
        type->SetDeleteWorldFunction(CompScriptDeleteWorld);
        type->SetCreateFunction(CompScriptCreate);
        type->SetDestroyFunction(CompScriptDestroy);
        type->SetInitFunction(CompScriptInit);
        type->SetFinalFunction(CompScriptFinal);
        type->SetAddToUpdateFunction(CompScriptAddToUpdate);
        type->SetUpdateFunction(CompScriptUpdate);
        type->SetFixedUpdateFunction(CompScriptFixedUpdate);
        type->SetLateUpdateFunction(CompScriptLateUpdate);
        type->SetOnMessageFunction(CompScriptOnMessage);
        type->SetOnInputFunction(CompScriptOnInput);
        type->SetOnReloadFunction(CompScriptOnReload);
        type->SetSetPropertiesFunction(CompScriptSetProperties);
        type->SetGetPropertyFunction(CompScriptGetProperty);
        type->SetSetPropertyFunction(CompScriptSetProperty);
        return RESULT_OK;
    }

    static ComponentTypeDescriptor g_ScriptComponentTypeDescriptor;

    void RegisterScriptComponentType()
    {
        // Linking the descriptor twice would make the list a loop.
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        AddComponentTypeDescriptor(&g_ScriptComponentTypeDescriptor, SCRIPT_TYPE_NAME, CompScriptCreateType, 0);
    }
}
