// The "gui" module's pie, clipping, particle-effect and keyboard functions.
#include <stdlib.h>
#include <string.h>

#include <qesdk/gui/gui_script.h>

#include "gui/gui_private.h"

#include <qesdk/particle/particle.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "gui_script_private.h"

namespace qeGui
{
    // The node is validated before the count, so a bad handle is reported first. Counts from 2 to
    // 100000 are accepted, which also makes the narrowing to uint32_t lossless.
    static int SetPerimeterVertices(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        int64_t count = qeScript::CheckIntegerInRange(L, 2, 2, 100000, "Unreasonable number of vertices: %s");
        SetNodePerimeterVertices(CheckScene(L), handle, (uint32_t)count);
        return 0;
    }

    // Passes 0 as the handle output because only the node's fields are read. The setters that go
    // through a scene function ask for the handle instead.
    static int GetPerimeterVertices(lua_State* L)
    {
        lua_pushinteger(L, CheckNode(L, 1, 0)->m_PerimeterVertices);
        return 1;
    }

    static int SetFillAngle(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        float angle = (float)luaL_checknumber(L, 2);
        // Written as a negated range test so that NaN, which fails both comparisons, is rejected
        // as well. Both ends are allowed: -360 and 360 pass, 360.5 raises an error and leaves the
        // node unchanged.
        if (!(angle >= -360.0f && angle <= 360.0f))
            return qeScript::RaiseError(L, "Fill angle out of bounds %f", angle);
        SetNodePieFillAngle(CheckScene(L), handle, angle);
        return 0;
    }

    static int SetInnerRadius(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        float radius = (float)luaL_checknumber(L, 2);
        // The negated comparison also refuses NaN. Zero is a valid radius and there is no upper
        // limit here.
        if (!(radius >= 0.0f))
            return qeScript::RaiseError(L, "Inner radius out of bounds %f", radius);
        SetNodeInnerRadius(CheckScene(L), handle, radius);
        return 0;
    }

    // Both getters leave the argument check and the push to GetNodeNumber and differ only in the
    // scene function they hand it.
    static int GetFillAngle(lua_State* L)   { return GetNodeNumber(L, GetNodePieFillAngle); }
    static int GetInnerRadius(lua_State* L) { return GetNodeNumber(L, GetNodeInnerRadius); }

    static int SetOuterBounds(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        // The check takes the first and last enumerators as its limits, so it depends on
        // PIEBOUNDS_RECTANGLE being the lowest value and PIEBOUNDS_ELLIPSE the highest. A bounds
        // type added outside that span would be refused until this line changes.
        int64_t bounds = qeScript::CheckIntegerInRange(L, 2, PIEBOUNDS_RECTANGLE, PIEBOUNDS_ELLIPSE, "Invalid value for outer bounds! %s");
        SetNodeOuterBounds(CheckScene(L), handle, (PieBounds)bounds);
        return 0;
    }

    static int GetOuterBounds(lua_State* L)
    {
        lua_pushinteger(L, CheckNode(L, 1, 0)->m_OuterBounds);
        return 1;
    }

    static int GetClippingMode(lua_State* L)
    {
        lua_pushinteger(L, CheckNode(L, 1, 0)->m_ClippingMode);
        return 1;
    }

    static int SetClippingMode(lua_State* L)
    {
        Node* node = CheckNode(L, 1, 0);
        // CheckMode reads argument 2 and lets through any 32-bit integer; the mask then keeps the
        // low two bits. The cast binds before the mask, so 5 is stored as 1 and -1 as 3.
        node->m_ClippingMode = (uint32_t)CheckMode(L, "Invalid clipping mode: %s") & 3;
        return 0;
    }

    static int GetClippingVisible(lua_State* L)
    {
        lua_pushboolean(L, CheckNode(L, 1, 0)->m_ClippingVisible);
        return 1;
    }

    static int SetClippingVisible(lua_State* L)
    {
        // Uses Lua truth rules: nil, false or a missing argument gives 0, while anything else,
        // even the number 0, gives 1.
        CheckNode(L, 1, 0)->m_ClippingVisible = lua_toboolean(L, 2) ? 1 : 0;
        return 0;
    }

    static int GetClippingInverted(lua_State* L)
    {
        lua_pushboolean(L, CheckNode(L, 1, 0)->m_ClippingInverted);
        return 1;
    }

    static int SetClippingInverted(lua_State* L)
    {
        CheckNode(L, 1, 0)->m_ClippingInverted = lua_toboolean(L, 2) ? 1 : 0;
        return 0;
    }

    // Builds the node in steps: arguments are checked first, so a bad position or name raises
    // before a node slot is taken, then the node is created and the effect is assigned by its
    // hash. The text behind the hash is kept only for the error message.
    static int NewParticlefxNode(lua_State* L)
    {
        int top = lua_gettop(L);
        qeVMath::Vector3 position = CheckPosition(L, 1);
        const char* text = 0;
        uint64_t effect = CheckName(L, 2, &text);
        Scene* scene = CheckScene(L);
        HNode node = NewNode(scene, position, qeVMath::Vector3(1.0f, 1.0f, 0.0f), NODE_TYPE_PARTICLEFX, 0);
        if (!node)
            return qeScript::RaiseError(L, "Out of nodes (max %d)", (int)scene->m_Nodes.Capacity());
        if (SetNodeParticlefx(scene, node, effect) == RESULT_RESOURCE_NOT_FOUND)
            return qeScript::RaiseError(L, "No particlefx resource '%s' found.", text);
        // Brings the stack back to the caller's arguments, so the proxy pushed next is the single
        // value on top that is returned.
        lua_settop(L, top);
        PushNode(L, scene, node);
        return 1;
    }

    static int SetParticlefx(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        const char* text = 0;
        uint64_t effect = CheckName(L, 2, &text);
        // Two results become script errors with their own messages: the node is not a particlefx
        // node, or no effect is known under the hash. The readable name comes from CheckName,
        // since the hash alone would not tell the script author much.
        Result r = SetNodeParticlefx(CheckScene(L), handle, effect);
        if (r == RESULT_WRONG_TYPE)
            return qeScript::RaiseError(L, "Can only set particle system on particlefx nodes!");
        if (r == RESULT_RESOURCE_NOT_FOUND)
            return qeScript::RaiseError(L, "No particle system named: '%s'", text);
        return 0;
    }

    static int GetParticlefx(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        uint64_t effect = 0;
        if (GetNodeParticlefx(CheckScene(L), handle, &effect) == RESULT_WRONG_TYPE)
            return qeScript::RaiseError(L, "Can only get particle system on particlefx nodes!");
        qeScript::PushHash(L, effect);
        return 1;
    }

    // What a particle instance started from a script reports its emitter
    // states to; the instance owns it.
    struct EmitterStateRecord
    {
        qeScript::ScriptCallback* m_Callback;
        Scene*                    m_Scene;
        // Kept as a handle, not a pointer, because the node may be deleted while the instance
        // still reports; it is looked up again for each event.
        HNode                     m_Node;
    };

    // Bundle for one callback invocation. It lives on the stack of EmitterStateChanged, so nothing
    // may keep a pointer to it after InvokeCallback returns.
    struct EmitterStateArguments
    {
        EmitterStateRecord* m_Record;
        uint64_t            m_EmitterId;
        int                 m_State;
    };

    // Pushes the three script arguments in order: node, emitter id, state. A node that no longer
    // exists becomes nil, so the later arguments keep their positions.
    static void PushEmitterStateArguments(lua_State* L, void* user_data)
    {
        const EmitterStateArguments* a = (const EmitterStateArguments*)user_data;
        if (GetNodeUnchecked(a->m_Record->m_Scene, a->m_Record->m_Node))
            PushNode(L, a->m_Record->m_Scene, a->m_Record->m_Node);
        else
            lua_pushnil(L);
        qeScript::PushHash(L, a->m_EmitterId);
        lua_pushinteger(L, a->m_State);
    }

    // Frees the record and whatever callback it still holds. It serves both as the listener's
    // release function and as the cleanup in PlayParticlefx when starting fails. The callback may
    // already be gone, because EmitterStateChanged clears it after the last event.
    static void ReleaseEmitterStateRecord(void* user_data)
    {
        EmitterStateRecord* record = (EmitterStateRecord*)user_data;
        if (record->m_Callback)
            qeScript::DestroyCallback(record->m_Callback);
        free(record);
    }

    static void EmitterStateChanged(uint32_t awake_count, uint64_t emitter_id, qeParticle::EmitterState state, void* user_data)
    {
        EmitterStateRecord* record = (EmitterStateRecord*)user_data;
        // Events are dropped once the callback has been cleared or is no longer valid; the record
        // itself stays until the release function runs.
        if (!record->m_Callback || !qeScript::IsCallbackValid(record->m_Callback))
            return;
        EmitterStateArguments arguments = {record, emitter_id, (int)state};
        qeScript::InvokeCallback(record->m_Callback, PushEmitterStateArguments, &arguments);
        // The callback ends when the last emitter falls asleep, and only after that event has been
        // delivered. With two emitters, the first to sleep reports an awake count of 1 and the
        // callback stays; the second reports 0 and it is destroyed. Clearing the pointer keeps
        // ReleaseEmitterStateRecord from destroying it again.
        if (awake_count == 0 && state == qeParticle::EMITTER_STATE_SLEEPING)
        {
            qeScript::DestroyCallback(record->m_Callback);
            record->m_Callback = 0;
        }
    }

    // Starts the node's effect, optionally with a script function that hears about emitter states.
    // Scene and node are checked before anything is allocated, because a Lua error raised later
    // would skip the cleanup.
    static int PlayParticlefx(lua_State* L)
    {
        int top = lua_gettop(L);
        Scene* scene = CheckScene(L);
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        qeParticle::StateListener listener = {EmitterStateChanged, 0, ReleaseEmitterStateRecord};
        EmitterStateRecord* record = 0;
        // A missing or nil second argument means no listener: the record stays null and
        // PlayNodeParticlefx gets 0 in place of a listener.
        if (top >= 2 && !lua_isnil(L, 2))
        {
            qeScript::ScriptCallback* callback = qeScript::CreateCallback(L, 2);
            if (!callback)
                return qeScript::RaiseError(L, "Could not create callback for particlefx.");
            record = (EmitterStateRecord*)malloc(sizeof(EmitterStateRecord));
            record->m_Callback = callback;
            record->m_Scene = scene;
            record->m_Node = handle;
            listener.m_UserData = record;
        }
        Result r = PlayNodeParticlefx(scene, handle, record ? &listener : 0);
        // Only a started instance takes the record: every refusal frees it here.
        if (r != RESULT_OK && record)
            ReleaseEmitterStateRecord(record);
        // Comes after the record is released, since raising the error leaves the function. Only a
        // wrong node type raises an error; other refusals return to the script without one.
        if (r == RESULT_WRONG_TYPE)
            return qeScript::RaiseError(L, "Could not play particlefx on non-particlefx node.");
        lua_settop(L, top);
        return 0;
    }

    static int StopParticlefx(lua_State* L)
    {
        int top = lua_gettop(L);
        Scene* scene = CheckScene(L);
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        bool clear = false;
        if (top >= 2)
        {
            // Once a second argument is given it has to be a table, so an explicit nil is refused
            // here, unlike in PlayParticlefx.
            luaL_checktype(L, 2, LUA_TTABLE);
            lua_pushnil(L);
            while (lua_next(L, 2))
            {
                // Works on a copy of the key because lua_tostring converts a number key in place,
                // which would confuse the next lua_next. The stack is now key, value, copy, so the
                // value is at -2.
                lua_pushvalue(L, -2);
                const char* key = lua_tostring(L, -1);
                if (key && strcmp(key, "clear") == 0)
                    clear = lua_toboolean(L, -2) != 0;
                else
                    qeLogWarning("Unknown option to gui.stop_particlefx() %s", key ? key : "?");
                // Removes the copy and the value and leaves the original key, which lua_next needs
                // to find the following entry.
                lua_pop(L, 2);
            }
        }
        if (StopNodeParticlefx(scene, handle, clear) == RESULT_WRONG_TYPE)
            return qeScript::RaiseError(L, "Could not stop particlefx on GUI node");
        lua_settop(L, top);
        return 0;
    }

    static int ShowKeyboard(lua_State* L)
    {
        Scene* scene = CheckScene(L);
        lua_Integer type = luaL_checkinteger(L, 1);
        // Demands a real boolean, with no truth conversion, so leaving the argument out is an
        // error and does not count as false.
        luaL_checktype(L, 2, LUA_TBOOLEAN);
        qeHID::ShowKeyboard(scene->m_Context->m_HidContext, (int32_t)type, lua_toboolean(L, 2) != 0);
        return 0;
    }

    static int HideKeyboard(lua_State* L)
    {
        qeHID::HideKeyboard(CheckScene(L)->m_Context->m_HidContext);
        return 0;
    }

    static int ResetKeyboard(lua_State* L)
    {
        qeHID::ResetKeyboard(CheckScene(L)->m_Context->m_HidContext);
        return 0;
    }

    // Pairs each script name with its function; a function missing from this list cannot be
    // reached from scripts through it. The {0, 0} entry marks the end and has to stay last.
    static const luaL_Reg EFFECT_FUNCTIONS[] = {
        {"set_perimeter_vertices", SetPerimeterVertices},
        {"get_perimeter_vertices", GetPerimeterVertices},
        {"set_fill_angle", SetFillAngle},
        {"get_fill_angle", GetFillAngle},
        {"set_inner_radius", SetInnerRadius},
        {"get_inner_radius", GetInnerRadius},
        {"set_outer_bounds", SetOuterBounds},
        {"get_outer_bounds", GetOuterBounds},
        {"get_clipping_mode", GetClippingMode},
        {"set_clipping_mode", SetClippingMode},
        {"get_clipping_visible", GetClippingVisible},
        {"set_clipping_visible", SetClippingVisible},
        {"get_clipping_inverted", GetClippingInverted},
        {"set_clipping_inverted", SetClippingInverted},
        {"new_particlefx_node", NewParticlefxNode},
        {"set_particlefx", SetParticlefx},
        {"get_particlefx", GetParticlefx},
        {"play_particlefx", PlayParticlefx},
        {"stop_particlefx", StopParticlefx},
        {"show_keyboard", ShowKeyboard},
        {"hide_keyboard", HideKeyboard},
        {"reset_keyboard", ResetKeyboard},
        {0, 0},
    };

    // The returned table has static storage, so the pointer stays valid for as long as the program
    // runs.
    const luaL_Reg* GetEffectFunctions()
    {
        return EFFECT_FUNCTIONS;
    }
}
