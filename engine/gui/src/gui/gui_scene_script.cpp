// GUI scripts and the one path through which a scene's callbacks run: the
// script object, compiling a chunk and picking up its callbacks, binding
// scenes to scripts, and the Lua arguments of every callback.
#include "gui_private.h"

#include <gameobject_message_ydf.h>
#include <lua_source_ydf.h>

#include <qesdk/gameobject/gameobject_script.h>

#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_input.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_module.h>
#include <qesdk/script/script_pcall.h>
#include <qesdk/script/script_table.h>
#include <qesdk/script/script_url.h>
#include <qesdk/script/script_ydf.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>
#include <ylib/profile.h>

#include <stdlib.h>
#include <string.h>

namespace qeGui
{
    // Means "no function here" in a script's reference slots and "no custom callback" in
    // RunScript. A reference travels in a message as itself plus 2, so -2 maps to 0, the message's
    // value for no callback.
    static const int NO_REFERENCE = -2;

    // Indexed by ScriptFunction, as is m_FunctionReferences, so the order must match the enum. The
    // strings are the global names SetScript looks up after running a chunk.
    static const char* SCRIPT_FUNCTION_NAMES[MAX_SCRIPT_FUNCTION_COUNT] = {
        "init", "final", "update", "on_message", "on_input", "on_reload",
    };

    const char* GetScriptFunctionName(ScriptFunction function)
    {
        // The cast turns a negative value into a very large one, so a single comparison rejects
        // both ends: -1 becomes 4294967295 and yields null.
        return (uint32_t)function < MAX_SCRIPT_FUNCTION_COUNT ? SCRIPT_FUNCTION_NAMES[function] : 0;
    }

    static const char* SourceFileName(const qeScriptYDF::LuaSource* source)
    {
        return source && source->m_Filename ? source->m_Filename : "<unknown>";
    }

    // ------------------------------------------------------------------
    // Script objects

    HScript NewScript(HContext context)
    {
        lua_State* L = context ? context->m_LuaState : 0;
        // Without a context or a Lua state there is nowhere to allocate the object, so the caller
        // gets null.
        if (!L)
            return 0;
        // The object lives in memory owned by the Lua collector, which is why DeleteScript drops
        // references and does not free the struct itself.
        Script* script = (Script*)lua_newuserdata(L, sizeof(Script));
        // lua_newuserdata returns uninitialised memory. A slot left unset would look like a real
        // reference and later be released or called.
        for (int32_t& reference : script->m_FunctionReferences)
            reference = NO_REFERENCE;
        script->m_Context = context;
        script->m_SourceFileName = 0;
        luaL_getmetatable(L, "GuiScript");
        lua_setmetatable(L, -2);
        // The caller holds a raw pointer that the collector cannot see, so this registry reference
        // is what keeps the userdata alive. Ref also pops the userdata, leaving the stack as it
        // was on entry.
        script->m_InstanceReference = qeScript::Ref(L, LUA_REGISTRYINDEX);
        return script;
    }

    static void ReleaseFunctionReferences(lua_State* L, int32_t* references)
    {
        for (uint32_t i = 0; i < MAX_SCRIPT_FUNCTION_COUNT; ++i)
        {
            if (references[i] != NO_REFERENCE)
                qeScript::Unref(L, LUA_REGISTRYINDEX, references[i]);
            // Resetting the slot makes a second pass harmless and makes HasScriptFunction report
            // the callback as absent.
            references[i] = NO_REFERENCE;
        }
    }

    // Drops what the script holds in the registry and its file name. The registry reference was
    // keeping the userdata alive, so the handle must not be relied on once this returns.
    void DeleteScript(HScript script)
    {
        if (!script || !script->m_Context)
            return;
        lua_State* L = script->m_Context->m_LuaState;
        ReleaseFunctionReferences(L, script->m_FunctionReferences);
        if (script->m_InstanceReference != NO_REFERENCE)
            qeScript::Unref(L, LUA_REGISTRYINDEX, script->m_InstanceReference);
        script->m_InstanceReference = NO_REFERENCE;
        free(script->m_SourceFileName);
        script->m_SourceFileName = 0;
        // A null context marks the script as deleted: a second DeleteScript returns at once,
        // SetScript refuses it and RunScript treats it as having nothing to run.
        script->m_Context = 0;
    }

    bool HasScriptFunction(HScript script, ScriptFunction function)
    {
        return script && (uint32_t)function < MAX_SCRIPT_FUNCTION_COUNT &&
               script->m_FunctionReferences[function] != NO_REFERENCE;
    }

    // Makes the instance saved at stack index `saved` current again and
    // drops everything from it up.
    static void RestoreInstance(lua_State* L, int saved)
    {
        // SetInstance consumes the value on top of the stack, so a copy is pushed and the saved
        // slot stays in place until the cut. With saved = 4, the stack ends at height 3, as it was
        // before GetInstance pushed.
        lua_pushvalue(L, saved);
        qeScript::SetInstance(L);
        lua_settop(L, saved - 1);
    }

    // Compiles and runs the chunk, then moves the callbacks it defined as globals into the
    // script's slots. On a syntax or runtime error the old callbacks and file name stay, so a
    // failed reload leaves the script working as before.
    Result SetScript(HScript script, const qeScriptYDF::LuaSource* source)
    {
        if (!script || !script->m_Context || !source)
            return RESULT_INVAL_ERROR;
        lua_State* L = script->m_Context->m_LuaState;
        int top = lua_gettop(L);

        // Whatever another script (of any type) left behind must not pass for
        // a callback of this one.
        qeScript::ClearCallbackGlobals(L);
        if (qeScript::LuaLoad(L, source) != 0)
        {
            qeLogError("Error compiling script: %s", lua_tostring(L, -1));
            // Nothing but the error message is on the stack here, and the current instance has not
            // been changed yet, so one pop is the whole cleanup.
            lua_pop(L, 1);
            return RESULT_SYNTAX_ERROR;
        }

        // The chunk runs as the script's instance; the one current before
        // (a script replacing this one) is current again afterwards.
        qeScript::GetInstance(L);
        // The saved instance goes below the chunk, because PCall needs the function on top.
        // Starting from height 3, the instance ends up at 4 and the chunk at 5, so saved is 4.
        lua_insert(L, -2);
        int saved = lua_gettop(L) - 1;
        lua_rawgeti(L, LUA_REGISTRYINDEX, script->m_InstanceReference);
        qeScript::SetInstance(L);
        int status = qeScript::PCall(L, 0, 0);
        RestoreInstance(L, saved);

        // A chunk that raised keeps the callbacks the script had, rather
        // than a half-run set.
        for (uint32_t i = 0; status == 0 && i < MAX_SCRIPT_FUNCTION_COUNT; ++i)
        {
            const char* name = SCRIPT_FUNCTION_NAMES[i];
            // The old reference goes even if the new chunk lacks this callback. Reloading a script
            // that had init and update with a chunk defining just init leaves update empty, so it
            // is no longer called.
            if (script->m_FunctionReferences[i] != NO_REFERENCE)
                qeScript::Unref(L, LUA_REGISTRYINDEX, script->m_FunctionReferences[i]);
            script->m_FunctionReferences[i] = NO_REFERENCE;
            // Raw: reading what the chunk defined must not call into Lua.
            lua_pushstring(L, name);
            lua_rawget(L, LUA_GLOBALSINDEX);
            if (lua_type(L, -1) == LUA_TFUNCTION)
            {
                // Ref pops the function, which is why the other branch needs its own lua_pop to
                // keep the stack level.
                script->m_FunctionReferences[i] = qeScript::Ref(L, LUA_REGISTRYINDEX);
            }
            else
            {
                // A nil global simply means the callback is not defined. Something like update = 5
                // is warned about and treated as absent, and loading still succeeds.
                if (!lua_isnil(L, -1))
                    qeLogWarning("'%s' is not a function (%s)", name, SourceFileName(source));
                lua_pop(L, 1);
            }
        }
        // The globals go in every case, those of the names a GUI script
        // does not call too: the next chunk run in the shared state, of
        // whatever script type, must not inherit them.
        qeScript::ClearCallbackGlobals(L);
        QE_ASSERT(top == lua_gettop(L));
        (void)top;
        if (status != 0)
            return RESULT_SCRIPT_ERROR;

        // Reached on success only, so the stored name belongs to the chunk whose callbacks are in
        // use. It is a private copy that DeleteScript frees.
        free(script->m_SourceFileName);
        script->m_SourceFileName = strdup(SourceFileName(source));
        return RESULT_OK;
    }

    // Binds without running anything; init runs through InitScene. Each call takes a fresh id,
    // even when the same script is bound again. A null script is accepted, and RunScript then does
    // nothing for the scene.
    Result SetSceneScript(HScene scene, HScript script)
    {
        scene->m_Script = script;
        scene->m_UniqueScriptId = (uint32_t)qeScript::NewUniqueScriptId();
        return RESULT_OK;
    }

    HScript GetSceneScript(HScene scene)
    {
        return scene->m_Script;
    }

    // ------------------------------------------------------------------
    // Callback arguments

    using qeScript::SetFieldBoolean;
    using qeScript::SetFieldInteger;
    using qeScript::SetFieldNumber;

    // The bytes of m_Text an action claims, never past the buffer.
    static uint32_t TextCount(const InputAction* a)
    {
        return a->m_TextCount < MAX_INPUT_TEXT_SIZE ? a->m_TextCount : MAX_INPUT_TEXT_SIZE;
    }

    // Expects the table being filled on top of the stack and leaves it there, since lua_setfield
    // pops the finished list.
    static void PushNumberList(lua_State* L, const char* name, uint32_t count, float (*value)(const qeHID::GamepadState*, uint32_t),
                               const qeHID::GamepadState* state)
    {
        lua_createtable(L, (int)count, 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            lua_pushnumber(L, value(state, i));
            // Lua lists start at 1, so axis, button or hat 0 is found at index 1.
            lua_rawseti(L, -2, (int)i + 1);
        }
        lua_setfield(L, -2, name);
    }

    static float AxisValue(const qeHID::GamepadState* state, uint32_t i) { return state->m_Axis[i]; }
    static float ButtonValue(const qeHID::GamepadState* state, uint32_t i) { return qeHID::ReadGamepadButton(state, i) ? 1.0f : 0.0f; }
    static float HatValue(const qeHID::GamepadState* state, uint32_t i)
    {
        uint8_t hat = 0;
        // A hat that cannot be read shows up as 0, which keeps the list at full length with every
        // hat at its own index.
        return qeHID::ReadGamepadHat(state, i, &hat) ? hat : 0.0f;
    }

    // The action table of "on_input", fields in the order scripts see them.
    static void PushInputAction(lua_State* L, const InputAction* a)
    {
        lua_newtable(L);
        if (a->m_IsGamepad)
        {
            SetFieldNumber(L, "gamepad", a->m_GamepadIndex);
            SetFieldInteger(L, "userid", a->m_UserId);
            SetFieldBoolean(L, "gamepad_unknown", a->m_GamepadUnknown);
        }
        if (a->m_HasGamepadName)
        {
            // The name shares m_Text with typed text. The length is passed explicitly, so the
            // buffer needs no terminating zero.
            lua_pushlstring(L, a->m_Text, TextCount(a));
            lua_setfield(L, -2, "gamepad_name");
        }
        if (a->m_HasGamepadPacket)
        {
            PushNumberList(L, "gamepad_axis", qeHID::MAX_GAMEPAD_AXIS_COUNT, AxisValue, &a->m_GamepadPacket);
            PushNumberList(L, "gamepad_buttons", 32, ButtonValue, &a->m_GamepadPacket);
            PushNumberList(L, "gamepad_hats", qeHID::MAX_GAMEPAD_HAT_COUNT, HatValue, &a->m_GamepadPacket);
        }
        // Typed text and actions without an id carry no button state, so these four fields are
        // absent from the table rather than false.
        if (a->m_ActionId != 0 && !a->m_HasText)
        {
            SetFieldNumber(L, "value", a->m_Value);
            SetFieldBoolean(L, "pressed", a->m_Pressed);
            SetFieldBoolean(L, "released", a->m_Released);
            SetFieldBoolean(L, "repeated", a->m_Repeated);
        }
        if (a->m_PositionSet)
        {
            qeScript::InputPointer pointer = {a->m_X, a->m_Y, a->m_DX, a->m_DY, a->m_ScreenX, a->m_ScreenY, a->m_ScreenDX, a->m_ScreenDY};
            qeScript::SetInputPointerFields(L, pointer);
        }
        if (a->m_AccelerationSet)
        {
            SetFieldNumber(L, "acc_x", a->m_AccX);
            SetFieldNumber(L, "acc_y", a->m_AccY);
            SetFieldNumber(L, "acc_z", a->m_AccZ);
        }
        if (a->m_TouchCount > 0)
        {
            // The count is clamped to the capacity of the touch array before it is read. With no
            // touches the field is left out instead of being an empty list.
            uint32_t n = (uint32_t)a->m_TouchCount < MAX_INPUT_TOUCH_COUNT ? (uint32_t)a->m_TouchCount : MAX_INPUT_TOUCH_COUNT;
            qeScript::SetInputTouchField(L, a->m_Touch, n);
        }
        if (a->m_HasText)
        {
            lua_pushlstring(L, a->m_Text, TextCount(a));
            lua_setfield(L, -2, "text");
        }
    }

    // Pushes exactly three values, id, content and sender, which with self make the four arguments
    // RunScript counts for on_message.
    static void PushMessage(lua_State* L, const qeMessage::Message* message)
    {
        qeScript::PushHash(L, message->m_Id);
        // With a descriptor the data is a YDF structure; without one, any bytes are a serialized
        // Lua table. An empty message still gives an empty table, so a script can index it without
        // a nil check.
        if (message->m_Descriptor)
            qeScript::PushYDF(L, message->m_Descriptor, (const char*)message->m_Data, true);
        else if (message->m_DataSize > 0)
            qeScript::PushTable(L, (const char*)message->m_Data, message->m_DataSize);
        else
            lua_newtable(L);
        qeScript::PushURL(L, message->m_Sender);
    }

    // ------------------------------------------------------------------
    // Running callbacks

    Result RunScript(HScene scene, ScriptFunction function, int custom_reference, const void* args, bool* out_consumed)
    {
        // Runs either the script's own callback or, when custom_reference is set, a response
        // function. In both cases the function argument decides which type args must point to,
        // which Lua arguments are pushed and which return values are allowed.
        QE_PROFILE_SCOPE("qeGui::RunScript");
        Script* script = scene->m_Script;
        if (!script || !script->m_Context || (uint32_t)function >= MAX_SCRIPT_FUNCTION_COUNT)
            return RESULT_OK;
        // A missing callback is not an error. It returns before touching the Lua stack and leaves
        // out_consumed as the caller set it.
        if (custom_reference == NO_REFERENCE && script->m_FunctionReferences[function] == NO_REFERENCE)
            return RESULT_OK;
        lua_State* L = scene->m_Context->m_LuaState;
        // The instance current before (a script that replaced this scene's
        // script runs on once the scene's callback returns).
        qeScript::GetInstance(L);
        int saved = lua_gettop(L);
        int top = saved;

        if (custom_reference == NO_REFERENCE)
        {
            // The scene's instance becomes current, not the script's, so scenes sharing one script
            // each run with their own self.
            lua_rawgeti(L, LUA_REGISTRYINDEX, scene->m_InstanceReference);
            qeScript::SetInstance(L);
            lua_rawgeti(L, LUA_REGISTRYINDEX, script->m_FunctionReferences[function]);
        }
        else
        {
            lua_rawgeti(L, LUA_REGISTRYINDEX, scene->m_InstanceReference);
            // Must come before the lookup, which searches the instance that is current.
            qeScript::SetInstance(L);
            // The number comes with a message that anyone may post: only a
            // reference the instance handed out as a response callback is
            // resolved (and released, so that it runs at most once).
            if (!qeScript::ResolveMessageCallbackInInstance(L, custom_reference) || lua_type(L, -1) != LUA_TFUNCTION)
            {
                // Cuts away whatever the failed lookup left on the stack as well. A stale
                // reference gives a warning and RESULT_OK, so it does not count as a script error.
                RestoreInstance(L, saved);
                qeLogWarning("Failed to call message response callback function, has it been deleted?");
                return RESULT_OK;
            }
            // Released before the call: the function stays alive on the stack, and an error raised
            // inside it cannot leave the reference behind.
            qeScript::UnrefMessageCallbackInInstance(L, custom_reference);
            if (function == SCRIPT_FUNCTION_ONMESSAGE)
                qeGameObject::TakeRequestCallback((const qeMessage::Message*)args);
        }

        // SetInstance consumed the earlier copy, so the instance is pushed again as self, the
        // first argument of every callback; nargs starts at 1 for it.
        lua_rawgeti(L, LUA_REGISTRYINDEX, scene->m_InstanceReference);
        int nargs = 1;
        switch (function)
        {
        case SCRIPT_FUNCTION_UPDATE:
            // args points to the time step as a float; null passes 0 to the script.
            lua_pushnumber(L, args ? *(const float*)args : 0.0f);
            nargs = 2;
            break;
        case SCRIPT_FUNCTION_ONMESSAGE:
            PushMessage(L, (const qeMessage::Message*)args);
            nargs = 4;
            break;
        case SCRIPT_FUNCTION_ONINPUT:
        {
            const InputAction* action = (const InputAction*)args;
            // An action without an id reaches the script as nil in the action_id position, so the
            // action table stays the third argument.
            if (action->m_ActionId != 0)
                qeScript::PushHash(L, action->m_ActionId);
            else
                lua_pushnil(L);
            PushInputAction(L, action);
            nargs = 3;
            break;
        }
        default:
            break;
        }

        Result result = RESULT_OK;
        // LUA_MULTRET keeps every returned value so that the count can be checked below. With top
        // = 5 and one returned value the height is 6, giving results = 1.
        if (qeScript::PCall(L, nargs, LUA_MULTRET) != 0)
        {
            result = RESULT_SCRIPT_ERROR;
        }
        else
        {
            int results = lua_gettop(L) - top;
            const char* name = SCRIPT_FUNCTION_NAMES[function];
            if (function == SCRIPT_FUNCTION_ONINPUT)
            {
                // An explicit "return nil" counts as one value that is not a boolean and is
                // reported as an error, unlike a plain return. With no value, out_consumed is left
                // untouched.
                if (results == 1 && lua_isboolean(L, -1))
                {
                    if (out_consumed)
                        *out_consumed = lua_toboolean(L, -1) != 0;
                }
                else if (results != 0)
                {
                    qeLogError("The function %s must either return true/false, or no value at all.", name);
                    result = RESULT_SCRIPT_ERROR;
                }
            }
            else if (results != 0)
            {
                qeLogError("The function %s must have exactly %d return values.", name, 0);
                result = RESULT_SCRIPT_ERROR;
            }
            lua_settop(L, top);
        }

        RestoreInstance(L, saved);
        QE_ASSERT(saved - 1 == lua_gettop(L));
        return result;
    }

    Result InitScene(HScene scene)
    {
        return RunScript(scene, SCRIPT_FUNCTION_INIT, NO_REFERENCE, 0, 0);
    }

    // A request of the scene's script was dropped: the callback it carried
    // goes (a reference the script does not hold is left alone).
    static void ReleaseRequestReference(HScene scene, const qeMessage::Message* message)
    {
        Script* script = scene->m_Script;
        // The size is checked before the data is read as a ScriptUnrefMessage; a shorter message
        // is ignored.
        if (!script || !script->m_Context || message->m_DataSize < sizeof(qeGameObjectYDF::ScriptUnrefMessage))
            return;
        lua_State* L = scene->m_Context->m_LuaState;
        const qeGameObjectYDF::ScriptUnrefMessage* unref = (const qeGameObjectYDF::ScriptUnrefMessage*)message->m_Data;
        qeScript::GetInstance(L);
        int saved = lua_gettop(L);
        lua_rawgeti(L, LUA_REGISTRYINDEX, scene->m_InstanceReference);
        qeScript::SetInstance(L);
        // Undoes the plus 2 used in messages: a stored 7 releases reference 5. The scene's
        // instance had to be made current first, because the reference is looked up there.
        qeScript::UnrefMessageCallbackInInstance(L, (int)unref->m_Reference - 2);
        RestoreInstance(L, saved);
    }

    Result DispatchMessage(HScene scene, const qeMessage::Message* message)
    {
        // Unref messages are recognised by the address of their descriptor and handled here, so
        // scripts do not see them in on_message.
        if (message->m_Descriptor == qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor)
        {
            ReleaseRequestReference(scene, message);
            return RESULT_OK;
        }
        // 0 means no response callback, so on_message runs. Otherwise the value less 2 is the
        // reference: 2 gives 0 and 7 gives 5.
        int reference = message->m_UserData2 != 0 ? (int)message->m_UserData2 - 2 : NO_REFERENCE;
        return RunScript(scene, SCRIPT_FUNCTION_ONMESSAGE, reference, message, 0);
    }

    // Counterpart of DispatchMessage for a message that will not be delivered: no script function
    // runs, but a callback reference it carries is still released. Returns false for an unref
    // message, which is fully dealt with here, and true for other messages.
    bool DropMessage(HScene scene, const qeMessage::Message* message)
    {
        if (message->m_Descriptor == qeGameObjectYDF::ScriptUnrefMessage::m_YDFDescriptor)
        {
            ReleaseRequestReference(scene, message);
            return false;
        }
        if (message->m_UserData2 == 0)
            return true;
        Script* script = scene->m_Script;
        if (!script || !script->m_Context)
            return true;
        // The function the scene handed out for a reply is released here,
        // so nothing is left for the sender to release.
        lua_State* L = scene->m_Context->m_LuaState;
        int reference = (int)message->m_UserData2 - 2;
        qeScript::GetInstance(L);
        int saved = lua_gettop(L);
        lua_rawgeti(L, LUA_REGISTRYINDEX, scene->m_InstanceReference);
        qeScript::SetInstance(L);
        // A reference the instance does not hold is left alone, and the request is then not taken
        // either.
        if (qeScript::ResolveMessageCallbackInInstance(L, reference))
        {
            qeScript::UnrefMessageCallbackInInstance(L, reference);
            qeGameObject::TakeRequestCallback(message);
        }
        RestoreInstance(L, saved); // drops the resolved value too
        return true;
    }

    Result DispatchInput(HScene scene, const InputAction* actions, uint32_t count, bool* out_consumed)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            // Reset for each action, because RunScript writes it only when on_input returns a
            // boolean.
            bool consumed = false;
            Result result = RunScript(scene, SCRIPT_FUNCTION_ONINPUT, NO_REFERENCE, &actions[i], &consumed);
            // Stops at the first error. If three actions return true, nothing and an error,
            // out_consumed gets true and false, its third entry is not written, and the error is
            // returned.
            if (result != RESULT_OK)
                return result;
            out_consumed[i] = consumed;
        }
        return RESULT_OK;
    }

    Result ReloadScene(HScene scene)
    {
        // SetScript does not call on_reload itself, so this has to run after it for the new
        // chunk's callback to be the one used.
        return RunScript(scene, SCRIPT_FUNCTION_ONRELOAD, NO_REFERENCE, 0, 0);
    }
}
