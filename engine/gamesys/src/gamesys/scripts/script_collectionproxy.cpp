// The "collectionproxy" Lua module: asks proxies for loads, changes the
// collection of excluded proxies and lists the resources a proxy's
// collection depends on. The functions raise through the argument checkers
// of the script runtime, so they hold no scoped stack check (a raise would
// trip it).
#include <stdio.h>
#include <string.h>

#include "../components/comp_collection_proxy_private.h"

#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gamesys/script_helpers.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_url.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

namespace qeGameSystem
{
    // Lets Lua scripts request an asynchronous proxy load, change a proxy's collection and list
    // resource digests. Loading only posts a message that carries a reference to the callback,
    // while the other two functions resolve the component and work on it directly. Refused
    // collection changes come back as result codes, which the registration at the end also
    // publishes as constants; bad arguments raise errors instead.
    static const char* PROXY_EXT = "collectionproxyc";

    // Resolves the proxy at the given stack index and also fills out_url, which callers use to
    // name the proxy in messages. The pointer starts as null, so an unfilled result can be told
    // apart.
    static CollectionProxyComponent* CheckProxy(lua_State* L, int index, qeMessage::URL* out_url)
    {
        void* user_data = 0;
        ResolveComponentFromLua(L, index, PROXY_EXT, 0, &user_data, out_url);
        return (CollectionProxyComponent*)user_data;
    }

    // collectionproxy.load(url, _, function(self, message_id, message, sender))
    static int CollectionProxy_Load(lua_State* L)
    {
        qeGameObject::CheckScriptInstance(L);
        qeMessage::URL sender, receiver;
        qeScript::CheckInstanceURL(L, &sender);
        qeScript::ResolveURL(L, 1, &receiver, &sender);
        luaL_checktype(L, 3, LUA_TFUNCTION);
        // The reference call takes the value on top of the stack, so the function is copied there
        // first.
        lua_pushvalue(L, 3);
        int reference = qeScript::RefMessageCallbackInInstance(L);
        if (reference == LUA_NOREF)
            return luaL_error(L, "collectionproxy.load could not post load message");
        // A request no proxy takes releases its function when dropped.
        qeMessage::Result result = qeMessage::Post(&sender, &receiver, qeHashString64("async_load_and_init"), (uint64_t)(reference + 2), 0,
                                                   0, 0, 0, qeGameObject::ReleaseRequestCallbackInUserData1);
        if (result != qeMessage::RESULT_OK)
        {
            // A failed post leaves the reference with this function, which must release it before
            // raising.
            qeScript::UnrefMessageCallbackInInstance(L, reference);
            return luaL_error(L, "collectionproxy.load could not post load message");
        }
        return 0;
    }

    // collectionproxy.set_collection(url, [path]) -> true, nil | false, code
    static int CollectionProxy_SetCollection(lua_State* L)
    {
        qeMessage::URL url;
        CollectionProxyComponent* proxy = CheckProxy(L, 1, &url);
        const char* path = 0;
        if (!lua_isnoneornil(L, 2))
        {
            path = lua_tostring(L, 2);
            const char* ext = path ? strrchr(path, '.') : 0;
            // lua_tostring has already turned a number into a string in place, so 1.5 passes the
            // type test but is refused here for its extension ".5". The comparison is exact,
            // including case.
            if (!path || lua_type(L, 2) != LUA_TSTRING || !ext || strcmp(ext, ".collectionc") != 0)
            {
                const char* socket = qeMessage::GetSocketName(url.m_Socket);
                return luaL_error(L, "Trying to set '%s' as collection to '%s:%s#%s'. Only .collectionc resources are allowed",
                                  path ? path : luaL_typename(L, 2), socket ? socket : "", qeHashReverseSafe64(url.m_Path),
                                  qeHashReverseSafe64(url.m_Fragment));
            }
        }
        int32_t result = CollectionProxySetCollection(proxy, path);
        if (result == SET_COLLECTION_RESULT_OK)
        {
            lua_pushboolean(L, 1);
            lua_pushnil(L);
            return 2;
        }
        const char* socket = qeMessage::GetSocketName(url.m_Socket);
        // The order is tied to the result codes through the index -result - 1: code -1 picks the
        // first text and -3 the third. A new code needs its text at the matching place, with the
        // same four string arguments.
        const char* formats[] = {
            "Cannot set collection `%s` for a collectionproxy '%s:%s#%s' while it's loading",
            "Cannot set collection `%s` for the already loaded collectionproxy '%s:%s#%s'",
            "Cannot set collection `%s` for a collectionproxy '%s:%s#%s' which isn't excluded",
        };
        qeLogError(formats[-result - 1], path ? path : "", socket ? socket : "", qeHashReverseSafe64(url.m_Path),
                   qeHashReverseSafe64(url.m_Fragment));
        lua_pushboolean(L, 0);
        lua_pushinteger(L, result);
        return 2;
    }

    // State handed through the dependency query to its callback. m_Count is the last array index
    // written, so it starts at 0 and the first digest lands at index 1.
    struct DigestList
    {
        lua_State* m_L;
        int        m_Count;
    };

    // Appends one digest as lowercase hex to the table, which must be on top of the stack at each
    // call. Bytes 0x0a and 0xff become "0aff".
    static void PushDigest(void* user_data, const qeResource::GetDependenciesResult* result)
    {
        DigestList* list = (DigestList*)user_data;
        char text[129];
        uint32_t length = 0;
        // Each byte needs two characters plus room for the terminator. The buffer of 129 therefore
        // holds 64 bytes, and a longer digest is cut there.
        for (uint32_t i = 0; i < result->m_HashDigestLength && length + 2 < sizeof(text); ++i)
            length += (uint32_t)snprintf(text + length, sizeof(text) - length, "%02x", result->m_HashDigest[i]);
        text[length] = 0;
        lua_pushstring(list->m_L, text);
        lua_rawseti(list->m_L, -2, ++list->m_Count);
    }

    // collectionproxy.get_resources(url) -> { hex digest, ... }
    static int CollectionProxy_GetResources(lua_State* L)
    {
        qeMessage::URL url;
        CollectionProxyComponent* proxy = CheckProxy(L, 1, &url);
        if (!proxy || !proxy->m_Context)
            return luaL_error(L, "Unable to find collection proxy component.");
        char canonical[1024];
        // The hash is taken from the canonical form of the path, not from the path as the proxy
        // stores it.
        qeResource::GetCanonicalPath(CollectionProxyGetPath(proxy), canonical, sizeof(canonical));
        qeResource::GetDependenciesParams params;
        memset(&params, 0, sizeof(params));
        params.m_UrlHash = qeHashString64(canonical);
        params.m_OnlyMissing = false;
        params.m_Recursive = false;
        params.m_IncludeRequestedUrl = true;
        lua_newtable(L);
        // The list is a local that points at this Lua stack, so the callbacks must run before
        // GetDependencies returns.
        DigestList list = {L, 0};
        qeResource::GetDependencies(proxy->m_Context->m_Factory, &params, PushDigest, &list);
        return 1;
    }

    static const luaL_Reg COLLECTIONPROXY_FUNCTIONS[] = {
        {"get_resources", CollectionProxy_GetResources},
        {"set_collection", CollectionProxy_SetCollection},
        {"load", CollectionProxy_Load},
        {0, 0},
    };

    void ScriptCollectionProxyRegister(lua_State* L)
    {
        if (!L)
            return;
        const int top = lua_gettop(L);
        luaL_register(L, "collectionproxy", COLLECTIONPROXY_FUNCTIONS);
        // These are the codes set_collection returns as its second value after false, so scripts
        // can compare against the names.
        lua_pushinteger(L, SET_COLLECTION_RESULT_LOADING);
        lua_setfield(L, -2, "RESULT_LOADING");
        lua_pushinteger(L, SET_COLLECTION_RESULT_ALREADY_LOADED);
        lua_setfield(L, -2, "RESULT_ALREADY_LOADED");
        lua_pushinteger(L, SET_COLLECTION_RESULT_NOT_EXCLUDED);
        lua_setfield(L, -2, "RESULT_NOT_EXCLUDED");
        lua_settop(L, top);
    }
}
