// The "gui" module's foundation: the three script types and their meta
// functions, the checks that find the calling scene and validate node
// proxies, the module table with its constants, and completion functions.
#include <qesdk/gui/gui_script.h>

#include "gui/gui_private.h"

#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_url.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "gui_script_private.h"

namespace qeGui
{
    // Raised by CheckScene when the running script instance is not a GUI scene.
    static const char* const NOT_A_GUI_SCRIPT =
        "You can only access gui.* functions and values from a gui script instance (.gui_script file)";

    // Type hashes filled in by InitializeScript and 0 until then. They are shared by the whole
    // process, not kept per context.
    static uint32_t g_GuiScriptType = 0;
    static uint32_t g_GuiScriptInstanceType = 0;
    static uint32_t g_NodeProxyType = 0;

    // The userdata behind a node in Lua. It holds a handle rather than a pointer, so a node
    // deleted in the meantime is noticed at the next lookup. Lua owns the memory, and collecting a
    // proxy leaves the node alone.
    struct NodeProxy
    {
        Scene* m_Scene;
        HNode  m_Node;
    };

    uint32_t GetGuiScriptTypeHash()         { return g_GuiScriptType; }
    uint32_t GetGuiScriptInstanceTypeHash() { return g_GuiScriptInstanceType; }
    uint32_t GetNodeProxyTypeHash()         { return g_NodeProxyType; }

    // ------------------------------------------------------------------
    // Checks

    HScene GetScene(lua_State* L)
    {
        // Pushes the current script instance, which the pop below removes again, so the stack is
        // left as it was. The result is 0 when that instance is of another type.
        qeScript::GetInstance(L);
        Scene* scene = (Scene*)qeScript::ToUserType(L, -1, g_GuiScriptInstanceType);
        lua_pop(L, 1);
        return scene;
    }

    // Callers use the result without a test, relying on RaiseError not to return.
    HScene CheckScene(lua_State* L)
    {
        HScene scene = GetScene(L);
        if (!scene)
            qeScript::RaiseError(L, "%s", NOT_A_GUI_SCRIPT);
        return scene;
    }

    // The slot a handle names while it is live; a node waiting only for its
    // particles to die is gone as far as scripts are concerned.
    static Node* LiveNode(Scene* scene, HNode handle)
    {
        // The handle is resolved again on each call, so a proxy that outlives its node yields 0.
        Node* node = GetNodeUnchecked(scene, handle);
        return node && !node->m_DeleteWhenParticlesDone ? node : 0;
    }

    // Validates in order the argument's type, its scene and that the node is live, raising a Lua
    // error at the first failure. out_node may be 0. The returned pointer leads into the node
    // array, which deleting can shrink, so keep the handle for later use.
    Node* CheckNode(lua_State* L, int index, HNode* out_node)
    {
        NodeProxy* proxy = (NodeProxy*)qeScript::CheckUserType(L, index, g_NodeProxyType, 0);
        // Outside a GUI script GetScene gives 0, which matches no proxy's scene, so that case ends
        // in this error too.
        if (proxy->m_Scene != GetScene(L))
            qeScript::RaiseError(L, "Node used in the wrong scene");
        Node* node = LiveNode(proxy->m_Scene, proxy->m_Node);
        if (!node)
            qeScript::RaiseError(L, "Deleted node");
        if (out_node)
            *out_node = proxy->m_Node;
        return node;
    }

    // Leaves one new userdata on the stack. Pushing the same node twice gives two distinct
    // objects, which is why NodeProxy needs its own __eq.
    void PushNode(lua_State* L, HScene scene, HNode node)
    {
        NodeProxy* proxy = (NodeProxy*)lua_newuserdata(L, sizeof(NodeProxy));
        proxy->m_Scene = scene;
        proxy->m_Node = node;
        // The name must match the one InitializeScript registers, or CheckUserType would not
        // recognise the proxy.
        luaL_getmetatable(L, "NodeProxy");
        lua_setmetatable(L, -2);
    }

    // ------------------------------------------------------------------
    // "GuiScript": the script record while its chunk runs

    static int Script_IsValid(lua_State* L)
    {
        // A record without a context counts as not valid, just like a value of another type.
        Script* script = (Script*)qeScript::ToUserType(L, 1, g_GuiScriptType);
        lua_pushboolean(L, script != 0 && script->m_Context != 0);
        return 1;
    }

    // There is no __index here, so scripts can't read or write fields on this record.
    static const luaL_Reg SCRIPT_META[] = {
        {"__get_url", qeScript::MetaGetEmptyURL},
        {"__resolve_path", qeScript::MetaResolvePathAsHash},
        {"__is_valid", Script_IsValid},
        {0, 0},
    };

    // ------------------------------------------------------------------
    // "GuiScriptInstance": the scene

    static Scene* ToScene(lua_State* L, int index)
    {
        // Gives 0 for a value of another type; the meta functions below then fall back to a
        // neutral result instead of raising.
        return (Scene*)qeScript::ToUserType(L, index, g_GuiScriptInstanceType);
    }

    static int Instance_ToString(lua_State* L)
    {
        // Needs no type check: lua_touserdata gives a null pointer for anything that isn't
        // userdata.
        lua_pushfstring(L, "GuiScript: %p", lua_touserdata(L, 1));
        return 1;
    }

    // Makes self.name read from the scene's data table, which sits in the Lua registry under
    // m_DataReference.
    static int Instance_Index(lua_State* L)
    {
        Scene* scene = ToScene(L, 1);
        // -2 is LUA_NOREF: the scene has no data table, so each field reads as nil.
        if (!scene || scene->m_DataReference == -2)
        {
            lua_pushnil(L);
            return 1;
        }
        lua_rawgeti(L, LUA_REGISTRYINDEX, scene->m_DataReference);
        // The key is copied above the table, lua_gettable replaces it with the value, and removing
        // the table leaves that value alone on top.
        lua_pushvalue(L, 2);
        lua_gettable(L, -2);
        lua_remove(L, -2);
        return 1;
    }

    // Counterpart of Instance_Index: self.name = value goes into the same data table. Without such
    // a table the write is dropped silently.
    static int Instance_NewIndex(lua_State* L)
    {
        Scene* scene = ToScene(L, 1);
        if (!scene || scene->m_DataReference == -2)
            return 0;
        lua_rawgeti(L, LUA_REGISTRYINDEX, scene->m_DataReference);
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        lua_settable(L, -3);
        lua_pop(L, 1);
        return 0;
    }

    static int Instance_GetURL(lua_State* L)
    {
        Scene* scene = ToScene(L, 1);
        qeMessage::URL url;
        // Cleared first, so without a scene or a callback the script still receives a well-formed
        // empty URL.
        qeMessage::ClearURL(&url);
        if (scene && scene->m_Context && scene->m_Context->m_GetURLCallback)
            scene->m_Context->m_GetURLCallback(scene, &url);
        qeScript::PushURL(L, url);
        return 1;
    }

    static int Instance_GetUserData(lua_State* L)
    {
        Scene* scene = ToScene(L, 1);
        // Without a scene this pushes a null light userdata, which is not nil in Lua.
        lua_pushlightuserdata(L, scene ? scene->m_UserData : 0);
        return 1;
    }

    // The host's callback decides what a path means. Without one, the hash of the text exactly as
    // given is used.
    static int Instance_ResolvePath(lua_State* L)
    {
        Scene* scene = ToScene(L, 1);
        size_t length = 0;
        // Raises an error for anything but a string or number. The length is passed along, so the
        // text isn't measured again.
        const char* path = luaL_checklstring(L, 2, &length);
        if (scene && scene->m_Context && scene->m_Context->m_ResolvePathCallback)
            qeScript::PushHash(L, scene->m_Context->m_ResolvePathCallback(scene, path, (uint32_t)length));
        else
            qeScript::PushHash(L, qeHashBuffer64(path, (uint32_t)length));
        return 1;
    }

    static int Instance_IsValid(lua_State* L)
    {
        Scene* scene = ToScene(L, 1);
        lua_pushboolean(L, scene != 0 && scene->m_Context != 0);
        return 1;
    }

    // Returns the registry reference rather than the table itself; -2, LUA_NOREF, tells the caller
    // there is none.
    static int Instance_GetContextTableRef(lua_State* L)
    {
        Scene* scene = ToScene(L, 1);
        lua_pushnumber(L, scene ? scene->m_ContextTableReference : -2);
        return 1;
    }

    // Same convention as the context table: a registry reference, or -2 without a scene.
    static int Instance_GetDataTableRef(lua_State* L)
    {
        Scene* scene = ToScene(L, 1);
        lua_pushnumber(L, scene ? scene->m_DataReference : -2);
        return 1;
    }

    static int Instance_GetUniqueScriptId(lua_State* L)
    {
        Scene* scene = ToScene(L, 1);
        // 0 stands for no scene here, unlike the -2 used for table references.
        lua_pushnumber(L, scene ? scene->m_UniqueScriptId : 0);
        return 1;
    }

    // Only __tostring, __index and __newindex are metamethods of Lua itself; the rest are plain
    // fields that Lua never calls on its own. The {0, 0} entry ends the list for the registration.
    static const luaL_Reg INSTANCE_META[] = {
        {"__tostring", Instance_ToString},
        {"__index", Instance_Index},
        {"__newindex", Instance_NewIndex},
        {"__get_url", Instance_GetURL},
        {"__get_user_data", Instance_GetUserData},
        {"__resolve_path", Instance_ResolvePath},
        {"__is_valid", Instance_IsValid},
        {"__get_instance_context_table_ref", Instance_GetContextTableRef},
        {"__get_instance_data_table_ref", Instance_GetDataTableRef},
        {"__get_unique_script_id", Instance_GetUniqueScriptId},
        {0, 0},
    };

    // ------------------------------------------------------------------
    // "NodeProxy"

    // The text of a node for tostring; `text` is the text node's own.
    static void PushNodeText(lua_State* L, const Node* node)
    {
        const qeVMath::Vector4& p = node->m_Properties[PROPERTY_POSITION];
        // Room for the longest case: a float printed with %f takes up to 47 characters, so three
        // of them with the punctuation and the terminator need 149 bytes.
        char position[192];
        // Formatted with snprintf because lua_pushfstring would shorten whole numbers: 1 appears
        // here as 1.000000.
        snprintf(position, sizeof(position), "@(%f, %f, %f)", p.x, p.y, p.z);
        switch (node->m_NodeType)
        {
        case NODE_TYPE_BOX:
            lua_pushfstring(L, "box%s", position);
            break;
        case NODE_TYPE_TEXT:
            // A text node may have no string; it then prints its position alone.
            lua_pushfstring(L, "%s%s", node->m_Text ? node->m_Text : "", position);
            break;
        case NODE_TYPE_PARTICLEFX:
            lua_pushfstring(L, "particlefx%s", position);
            break;
        case NODE_TYPE_CUSTOM:
            // A custom node of type 7 at (1, 2, 0) prints as custom_7@(1.000000, 2.000000,
            // 0.000000).
            lua_pushfstring(L, "custom_%d%s", (int)node->m_CustomType, position);
            break;
        default:
            lua_pushfstring(L, "unknown%s", position);
            break;
        }
    }

    // Printing a node of another scene gives a placeholder instead of the error CheckNode would
    // raise, so logging a foreign node doesn't stop a script. A deleted node of the own scene
    // still raises.
    static int Node_ToString(lua_State* L)
    {
        NodeProxy* proxy = (NodeProxy*)qeScript::ToUserType(L, 1, g_NodeProxyType);
        Scene* scene = GetScene(L);
        if (!proxy || !scene || proxy->m_Scene != scene)
        {
            lua_pushstring(L, "<foreign scene node>");
            return 1;
        }
        Node* node = LiveNode(scene, proxy->m_Node);
        if (!node)
            return qeScript::RaiseError(L, "Deleted node");
        PushNodeText(L, node);
        return 1;
    }

    static const char* CheckKey(lua_State* L)
    {
        // Tests the exact type, since lua_isstring would accept numbers as well.
        if (lua_type(L, 2) != LUA_TSTRING)
            luaL_typerror(L, 2, "string");
        return lua_tostring(L, 2);
    }

    // Nodes have no readable fields, so each access ends in an error. For node.position the
    // message suggests gui.get_position(<node>).
    static int Node_Index(lua_State* L)
    {
        // Comes first, so a deleted or foreign node is reported as such and not answered with the
        // hint.
        CheckNode(L, 1, 0);
        return qeScript::RaiseError(L, "Illegal operation, try %s.get_%s(<node>)", "gui", CheckKey(L));
    }

    // Assigning node.color raises the matching hint, gui.set_color(<node>, <value>).
    static int Node_NewIndex(lua_State* L)
    {
        CheckNode(L, 1, 0);
        return qeScript::RaiseError(L, "Illegal operation, try %s.set_%s(<node>, <value>)", "gui", CheckKey(L));
    }

    // Lua calls this only for two different userdata objects; comparing a proxy with itself is
    // settled before it gets here.
    static int Node_Eq(lua_State* L)
    {
        NodeProxy* a = (NodeProxy*)qeScript::ToUserType(L, 1, g_NodeProxyType);
        NodeProxy* b = (NodeProxy*)qeScript::ToUserType(L, 2, g_NodeProxyType);
        // Proxies of different scenes are simply unequal, without an error.
        if (!a || !b || a->m_Scene != b->m_Scene)
        {
            lua_pushboolean(L, 0);
            return 1;
        }
        HNode ha = 0, hb = 0;
        // Past this point both nodes have to be live and belong to the calling scene, so comparing
        // with a deleted node raises instead of giving false.
        CheckNode(L, 1, &ha);
        CheckNode(L, 2, &hb);
        lua_pushboolean(L, ha == hb);
        return 1;
    }

    // Has no __gc entry: dropping the last proxy in Lua doesn't delete the node.
    static const luaL_Reg NODE_META[] = {
        {"__tostring", Node_ToString},
        {"__index", Node_Index},
        {"__newindex", Node_NewIndex},
        {"__eq", Node_Eq},
        {0, 0},
    };

    // ------------------------------------------------------------------
    // Constants

    struct Constant
    {
        const char* m_Name;
        int32_t     m_Value;
    };

    // Fields of the gui table. EASING_NONE, EASING_IN, EASING_OUT and EASING_INOUT are short names
    // for the linear and cubic curves, 0, 5, 6 and 7. The easing numbers are literals, so they
    // have to be kept in step by hand with the code that interprets them.
    static const Constant NUMBER_CONSTANTS[] = {
        {"TYPE_BOX", NODE_TYPE_BOX}, {"TYPE_TEXT", NODE_TYPE_TEXT}, {"TYPE_PIE", NODE_TYPE_PIE},
        {"TYPE_PARTICLEFX", NODE_TYPE_PARTICLEFX}, {"TYPE_CUSTOM", NODE_TYPE_CUSTOM},
        {"EASING_LINEAR", 0}, {"EASING_INQUAD", 1}, {"EASING_OUTQUAD", 2}, {"EASING_INOUTQUAD", 3},
        {"EASING_OUTINQUAD", 4}, {"EASING_INCUBIC", 5}, {"EASING_OUTCUBIC", 6}, {"EASING_INOUTCUBIC", 7},
        {"EASING_OUTINCUBIC", 8}, {"EASING_INQUART", 9}, {"EASING_OUTQUART", 10}, {"EASING_INOUTQUART", 11},
        {"EASING_OUTINQUART", 12}, {"EASING_INQUINT", 13}, {"EASING_OUTQUINT", 14}, {"EASING_INOUTQUINT", 15},
        {"EASING_OUTINQUINT", 16}, {"EASING_INSINE", 17}, {"EASING_OUTSINE", 18}, {"EASING_INOUTSINE", 19},
        {"EASING_OUTINSINE", 20}, {"EASING_INEXPO", 21}, {"EASING_OUTEXPO", 22}, {"EASING_INOUTEXPO", 23},
        {"EASING_OUTINEXPO", 24}, {"EASING_INCIRC", 25}, {"EASING_OUTCIRC", 26}, {"EASING_INOUTCIRC", 27},
        {"EASING_OUTINCIRC", 28}, {"EASING_INELASTIC", 29}, {"EASING_OUTELASTIC", 30},
        {"EASING_INOUTELASTIC", 31}, {"EASING_OUTINELASTIC", 32}, {"EASING_INBACK", 33}, {"EASING_OUTBACK", 34},
        {"EASING_INOUTBACK", 35}, {"EASING_OUTINBACK", 36}, {"EASING_INBOUNCE", 37}, {"EASING_OUTBOUNCE", 38},
        {"EASING_INOUTBOUNCE", 39}, {"EASING_OUTINBOUNCE", 40},
        {"EASING_NONE", 0}, {"EASING_IN", 5}, {"EASING_OUT", 6}, {"EASING_INOUT", 7},
        {"BLEND_ALPHA", BLEND_MODE_ALPHA}, {"BLEND_ADD", BLEND_MODE_ADD}, {"BLEND_ADD_ALPHA", BLEND_MODE_ADD_ALPHA},
        {"BLEND_MULT", BLEND_MODE_MULT}, {"BLEND_SCREEN", BLEND_MODE_SCREEN},
        {"CLIPPING_MODE_NONE", CLIPPING_MODE_NONE}, {"CLIPPING_MODE_STENCIL", CLIPPING_MODE_STENCIL},
        {"KEYBOARD_TYPE_DEFAULT", 0}, {"KEYBOARD_TYPE_NUMBER_PAD", 1}, {"KEYBOARD_TYPE_EMAIL", 2},
        {"KEYBOARD_TYPE_PASSWORD", 3},
        {"ANCHOR_NONE", 0}, {"ANCHOR_LEFT", XANCHOR_LEFT}, {"ANCHOR_RIGHT", XANCHOR_RIGHT},
        {"ANCHOR_TOP", YANCHOR_TOP}, {"ANCHOR_BOTTOM", YANCHOR_BOTTOM},
        {"PIVOT_CENTER", PIVOT_CENTER}, {"PIVOT_N", PIVOT_N}, {"PIVOT_NE", PIVOT_NE}, {"PIVOT_E", PIVOT_E},
        {"PIVOT_SE", PIVOT_SE}, {"PIVOT_S", PIVOT_S}, {"PIVOT_SW", PIVOT_SW}, {"PIVOT_W", PIVOT_W},
        {"PIVOT_NW", PIVOT_NW},
        {"ADJUST_FIT", ADJUST_FIT}, {"ADJUST_ZOOM", ADJUST_ZOOM}, {"ADJUST_STRETCH", ADJUST_STRETCH},
        {"SAFE_AREA_NONE", SAFE_AREA_NONE}, {"SAFE_AREA_LONG", SAFE_AREA_LONG}, {"SAFE_AREA_SHORT", SAFE_AREA_SHORT},
        {"SAFE_AREA_BOTH", SAFE_AREA_BOTH},
        {"PLAYBACK_ONCE_FORWARD", PLAYBACK_ONCE_FORWARD}, {"PLAYBACK_ONCE_BACKWARD", PLAYBACK_ONCE_BACKWARD},
        {"PLAYBACK_ONCE_PINGPONG", PLAYBACK_ONCE_PINGPONG}, {"PLAYBACK_LOOP_FORWARD", PLAYBACK_LOOP_FORWARD},
        {"PLAYBACK_LOOP_BACKWARD", PLAYBACK_LOOP_BACKWARD}, {"PLAYBACK_LOOP_PINGPONG", PLAYBACK_LOOP_PINGPONG},
        {"PIEBOUNDS_RECTANGLE", PIEBOUNDS_RECTANGLE}, {"PIEBOUNDS_ELLIPSE", PIEBOUNDS_ELLIPSE},
        {"RESULT_TEXTURE_ALREADY_EXISTS", RESULT_TEXTURE_ALREADY_EXISTS},
        {"RESULT_OUT_OF_RESOURCES", RESULT_OUT_OF_RESOURCES}, {"RESULT_DATA_ERROR", RESULT_DATA_ERROR},
        {"SIZE_MODE_MANUAL", SIZE_MODE_MANUAL}, {"SIZE_MODE_AUTO", SIZE_MODE_AUTO},
    };

    // Pairs of constant name and value. The values are strings, so gui.PROP_COLOR and "color" are
    // interchangeable in a script.
    static const char* const PROPERTY_CONSTANTS[][2] = {
        {"PROP_POSITION", "position"}, {"PROP_ROTATION", "rotation"}, {"PROP_EULER", "euler"},
        {"PROP_SCALE", "scale"}, {"PROP_COLOR", "color"}, {"PROP_OUTLINE", "outline"},
        {"PROP_SHADOW", "shadow"}, {"PROP_SIZE", "size"}, {"PROP_FILL_ANGLE", "fill_angle"},
        {"PROP_INNER_RADIUS", "inner_radius"}, {"PROP_LEADING", "leading"}, {"PROP_TRACKING", "tracking"},
        {"PROP_SLICE9", "slice9"},
    };

    // ------------------------------------------------------------------
    // Registration

    lua_State* InitializeScript(qeScript::Context* script_context)
    {
        lua_State* L = qeScript::GetLuaState(script_context);
        // Without a Lua state nothing is registered, the type hashes keep their values and the
        // caller gets 0.
        if (!L)
            return 0;
        int top = lua_gettop(L);
        // The returned hashes are what the type checks in this file compare against, so they must
        // be set before a script can call in.
        g_GuiScriptType = qeScript::RegisterUserType(L, "GuiScript", 0, SCRIPT_META);
        g_GuiScriptInstanceType = qeScript::RegisterUserType(L, "GuiScriptInstance", 0, INSTANCE_META);
        g_NodeProxyType = qeScript::RegisterUserType(L, "NodeProxy", 0, NODE_META);

        // Leaves the gui table on the stack. The calls after it pass no name, which makes
        // luaL_register add to the table on top, so this one has to come first and nothing may be
        // left above the table.
        luaL_register(L, "gui", GetModuleFunctions());
        luaL_register(L, 0, GetPropertyFunctions());
        luaL_register(L, 0, GetResourceFunctions());
        luaL_register(L, 0, GetEffectFunctions());
        // Constants go in after the functions, so one that shared a function's name would replace
        // it.
        for (const Constant& constant : NUMBER_CONSTANTS)
        {
            lua_pushnumber(L, constant.m_Value);
            lua_setfield(L, -2, constant.m_Name);
        }
        for (const auto& constant : PROPERTY_CONSTANTS)
        {
            lua_pushstring(L, constant[1]);
            lua_setfield(L, -2, constant[0]);
        }
        lua_pop(L, 1);
        // Restores the stack to its entry height, whatever the registrations left behind.
        lua_settop(L, top);
        return L;
    }

    void FinalizeScript(lua_State*)
    {
    }

    // Adds a light userdata field to the metatable shared by the scenes of this Lua state. It
    // takes effect only after InitializeScript; before that the lookup gives nil and the call does
    // nothing. The pointer is stored as it is, so its target has to outlive its use.
    void SetInstanceMetaField(qeScript::Context* script_context, const char* name, void* pointer)
    {
        lua_State* L = qeScript::GetLuaState(script_context);
        if (!L)
            return;
        luaL_getmetatable(L, "GuiScriptInstance");
        if (lua_istable(L, -1))
        {
            lua_pushlightuserdata(L, pointer);
            lua_setfield(L, -2, name);
        }
        lua_pop(L, 1);
    }

    // ------------------------------------------------------------------
    // Completion functions

    // What a completion keeps: the bound Lua function and the reference of
    // the node proxy in the scene's context table.
    static void ReleaseCompletion(HScene scene, qeScript::ScriptCallback* callback, int reference)
    {
        // The scene, its context and the Lua state may each be absent; the table entry is then
        // skipped, while the callback is still destroyed.
        lua_State* L = scene && scene->m_Context ? scene->m_Context->m_LuaState : 0;
        if (L && scene->m_ContextTableReference != -2)
        {
            lua_rawgeti(L, LUA_REGISTRYINDEX, scene->m_ContextTableReference);
            // Frees the slot in the context table, which lets Lua collect the proxy if nothing
            // else holds it.
            luaL_unref(L, -1, reference);
            lua_pop(L, 1);
        }
        if (callback)
            qeScript::DestroyCallback(callback);
    }

    // Binds the Lua function and keeps the node proxy alive until the completion is over. The two
    // outputs must later reach NodeCompletion or NodeCompletionDropped once, as those release
    // them. On false both outputs are 0 and there is nothing to release.
    bool PrepareNodeCompletion(lua_State* L, int function_index, int node_index, void** out_userdata1, void** out_userdata2)
    {
        *out_userdata1 = 0;
        *out_userdata2 = 0;
        HScene scene = CheckScene(L);
        qeScript::ScriptCallback* callback = qeScript::CreateCallback(L, function_index);
        if (!callback)
            return false;
        lua_rawgeti(L, LUA_REGISTRYINDEX, scene->m_ContextTableReference);
        // The context table now lies on top of the stack, so node_index has to be an absolute
        // index; a negative one would be off by one.
        lua_pushvalue(L, node_index);
        // luaL_ref pops the proxy and returns an integer key, which travels inside the second user
        // data pointer.
        int reference = luaL_ref(L, -2);
        lua_pop(L, 1);
        *out_userdata1 = callback;
        *out_userdata2 = (void*)(intptr_t)reference;
        return true;
    }

    // Lives on NodeCompletion's stack, so it may be used only while InvokeCallback runs.
    struct CompletionArguments
    {
        HScene m_Scene;
        int    m_Reference;
    };

    // Leaves just the stored proxy on the stack, so the script gets back the very object it passed
    // in and not a fresh one.
    static void PushCompletionNode(lua_State* L, void* user_data)
    {
        CompletionArguments* arguments = (CompletionArguments*)user_data;
        lua_rawgeti(L, LUA_REGISTRYINDEX, arguments->m_Scene->m_ContextTableReference);
        lua_rawgeti(L, -1, arguments->m_Reference);
        lua_remove(L, -2);
    }

    // Ends a completion: the Lua function is called only if the animation finished and its
    // callback is still valid, but both resources are released either way. The handle argument is
    // not needed, as the stored proxy already names the node.
    void NodeCompletion(HScene scene, HNode, bool finished, void* userdata1, void* userdata2)
    {
        qeScript::ScriptCallback* callback = (qeScript::ScriptCallback*)userdata1;
        int reference = (int)(intptr_t)userdata2;
        lua_State* L = scene->m_Context ? scene->m_Context->m_LuaState : 0;
        if (!L || !callback)
            return;
        int top = lua_gettop(L);
        if (finished && qeScript::IsCallbackValid(callback))
        {
            CompletionArguments arguments = {scene, reference};
            qeScript::InvokeCallback(callback, PushCompletionNode, &arguments);
        }
        // Must follow the call, because PushCompletionNode reads the proxy through this reference
        // and InvokeCallback needs the callback alive.
        ReleaseCompletion(scene, callback, reference);
        lua_settop(L, top);
    }

    // For an animation that goes away without completing: frees the same two resources and never
    // calls into the script's function.
    void NodeCompletionDropped(HScene scene, HNode, void* userdata1, void* userdata2)
    {
        ReleaseCompletion(scene, (qeScript::ScriptCallback*)userdata1, (int)(intptr_t)userdata2);
    }
}
