// The Lua type "url" and the resolution of Lua arguments into message
// addresses relative to the current script instance.
#include <qesdk/script/script_msg.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_url.h>
#include "script/script_private.h"

#include <stdio.h>
#include <string.h>

#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/memory.h>
#include <qesdk/ylib/message.h>
#include "ylib/dstrings.h"

namespace qeScript
{
    static const char URL_TYPE_NAME[]  = "url";
    static const char MSG_MODULE_NAME[] = "msg";
    // Room for the text of one url, used for the output buffers and for the scratch area in
    // UrlToString.
    static const uint32_t URL_TEXT_SIZE = 512;
    // Socket names are at most 63 characters (longer socket parts do not split).
    static const uint32_t SOCKET_NAME_SIZE = 64;

    // Type hash of "url" (the same for every context).
    static uint32_t g_URLTypeHash = 0;

    // The metatable of the state that initialised the type last (see
    // KeptMetatable): one pointer comparison recognises its values.
    static KeptMetatable g_URLMetatable = {};

    // ---------------------------------------------------------------------
    // Values

    // As for hashes, the type hash 0 matches nothing.
    bool IsURL(lua_State* L, int index)
    {
        // The quick way for the state whose metatable is kept; urls of another Lua state are
        // recognised by the type lookup below.
        if (HasKeptMetatable(L, index, g_URLMetatable))
            return true;
        uint32_t type = GetUserType(L, index);
        return type != 0 && type == g_URLTypeHash;
    }

    // Returns a pointer into the userdata itself, or 0 for other values. Lua owns that memory, so
    // the pointer is good only while the value stays reachable.
    qeMessage::URL* ToURL(lua_State* L, int index)
    {
        return IsURL(L, index) ? (qeMessage::URL*)lua_touserdata(L, index) : 0;
    }

    qeMessage::URL* CheckURL(lua_State* L, int index)
    {
        qeMessage::URL* url = ToURL(L, index);
        // luaL_typerror does not return, so callers never see a null pointer.
        if (url == 0)
            luaL_typerror(L, index, URL_TYPE_NAME);
        return url;
    }

    // Pushes a copy of the url as new userdata; later changes to the argument do not reach the Lua
    // value.
    void PushURL(lua_State* L, const qeMessage::URL& url)
    {
        qeMessage::URL* value = (qeMessage::URL*)lua_newuserdata(L, sizeof(qeMessage::URL));
        *value = url;
        PushKeptMetatable(L, g_URLMetatable, URL_TYPE_NAME);
        lua_setmetatable(L, -2);
    }

    // Pushes a fresh, cleared url on each call, since scripts can change the fields of a url they
    // hold.
    int MetaGetEmptyURL(lua_State* L)
    {
        qeMessage::URL url;
        qeMessage::ClearURL(&url);
        PushURL(L, url);
        return 1;
    }

    // Hashes argument 2 exactly as given, with no resolution against an instance; argument 1 is
    // ignored.
    int MetaResolvePathAsHash(lua_State* L)
    {
        size_t length = 0;
        const char* path = luaL_checklstring(L, 2, &length);
        PushHash(L, qeHashBuffer64(path, (uint32_t)length));
        return 1;
    }

    // ---------------------------------------------------------------------
    // Address text

    const char* UrlToString(const qeMessage::URL* url, char* buffer, uint32_t size)
    {
        // With no room even for the closing zero byte the buffer is left untouched.
        if (size == 0)
            return buffer;
        // The reverse-table texts share one scratch area; a text that no
        // longer fits there reads "<unknown:%llu>".
        char scratch[URL_TEXT_SIZE];
        qeAllocator allocator;
        qeMemory::InitLinearAllocator(&allocator, sizeof(scratch), scratch);

        // A registered socket gives its own name; otherwise the name is looked up from the hash.
        const char* socket_name = 0;
        if (qeMessage::SocketExists(url->m_Socket))
            socket_name = qeMessage::GetSocketName(url->m_Socket);
        if (socket_name == 0)
            socket_name = qeHashReverseSafe64Alloc(&allocator, url->m_Socket);
        qeStrCopy(buffer, socket_name, size);
        // The colon is written even when nothing follows, so a url with only a socket reads
        // "main:", and a full one "main:/path#fragment".
        qeStrAppend(buffer, ":", size);
        if (url->m_Path != 0)
            qeStrAppend(buffer, qeHashReverseSafe64Alloc(&allocator, url->m_Path), size);
        if (url->m_Fragment != 0)
        {
            qeStrAppend(buffer, "#", size);
            qeStrAppend(buffer, qeHashReverseSafe64Alloc(&allocator, url->m_Fragment), size);
        }
        return buffer;
    }

    // Writes the same text in square brackets. A buffer too small for both brackets and the zero
    // byte gets an empty string, or nothing if its size is 0.
    const char* UrlToBracketedString(const qeMessage::URL* url, char* buffer, uint32_t size)
    {
        if (size < 3)
        {
            if (size > 0)
                buffer[0] = 0;
            return buffer;
        }
        buffer[0] = '[';
        // Two bytes are held back for the brackets. With size 10 the inner text gets 8 bytes, 7
        // characters and a zero, so "]" lands at index 8 at the latest and the final zero at index
        // 9.
        UrlToString(url, buffer + 1, size - 2);
        qeStrAppend(buffer, "]", size);
        return buffer;
    }

    // ---------------------------------------------------------------------
    // Resolution

    // The socket of a "socket:" part; accepted also when no such socket is registered.
    static qeMessage::Result GetSocketOfPart(const char* name, uint32_t length, qeMessage::HSocket* out_socket)
    {
        char socket_name[SOCKET_NAME_SIZE];
        // The part is not zero-terminated inside the url text, so it is copied. 63 characters fit
        // together with the zero; 64 are refused.
        if (length >= sizeof(socket_name))
            return qeMessage::RESULT_BAD_SOCKET_NAME;
        memcpy(socket_name, name, length);
        socket_name[length] = 0;
        qeMessage::Result result = qeMessage::GetSocket(socket_name, out_socket);
        return result == qeMessage::RESULT_VALID_NAME_UNKNOWN_SOCKET ? qeMessage::RESULT_OK : result;
    }

    // Turns a text into an address, filling omitted parts from default_url. With the default
    // main:/a#s, "#t" gives main:/a#t, while "b" keeps the socket, resolves the path and has no
    // fragment. On a split or socket error out_url is left unwritten.
    qeMessage::Result ResolveURLString(lua_State* L, const char* text, qeMessage::URL* out_url, const qeMessage::URL* default_url)
    {
        if (text[0] == '.' && text[1] == 0)
        {
            // Only socket and path are written for ".", so the caller must have cleared out_url
            // for the fragment to be empty.
            out_url->m_Socket = default_url->m_Socket;
            out_url->m_Path = default_url->m_Path;
            return qeMessage::RESULT_OK;
        }
        if (text[0] == '#' && text[1] == 0)
        {
            *out_url = *default_url;
            return qeMessage::RESULT_OK;
        }

        qeMessage::StringURL parts;
        qeMessage::Result result = qeMessage::SplitURLString(text, &parts);
        if (result != qeMessage::RESULT_OK)
            return result;

        if (parts.m_SocketSize > 0)
        {
            qeMessage::HSocket socket = 0;
            result = GetSocketOfPart(parts.m_Socket, parts.m_SocketSize, &socket);
            if (result != qeMessage::RESULT_OK)
                return result;
            out_url->m_Socket = socket;
            // After an explicit socket the path is hashed as written, not resolved against the
            // current instance; a missing path becomes 0, not the default one.
            out_url->m_Path = parts.m_PathSize > 0 ? qeHashBuffer64(parts.m_Path, parts.m_PathSize) : 0;
        }
        else
        {
            out_url->m_Socket = default_url->m_Socket;
            if (parts.m_PathSize > 0)
            {
                out_url->m_Path = 0;
                // Without a socket the path belongs to the current instance's surroundings, so
                // ResolvePath gets the Lua state to work it out.
                ResolvePath(L, parts.m_Path, parts.m_PathSize, &out_url->m_Path);
            }
            else
            {
                out_url->m_Path = default_url->m_Path;
            }
        }

        // The default fragment is taken over only if the text named no part at all; a new socket
        // or path drops it, as it belonged to the old address.
        if (parts.m_FragmentSize > 0)
            out_url->m_Fragment = qeHashBuffer64(parts.m_Fragment, parts.m_FragmentSize);
        else if (parts.m_SocketSize == 0 && parts.m_PathSize == 0)
            out_url->m_Fragment = default_url->m_Fragment;
        else
            out_url->m_Fragment = 0;
        return qeMessage::RESULT_OK;
    }

    // Resolves a Lua argument against the address of the current instance. If there is no such
    // address, the missing parts are simply empty.
    void ResolveURL(lua_State* L, int index, qeMessage::URL* out_url, qeMessage::URL* out_default_url)
    {
        qeMessage::URL default_url;
        if (!GetURL(L, &default_url))
            qeMessage::ClearURL(&default_url);
        // Written before the resolution, so the caller has the default even if the argument turns
        // out to be invalid and raises.
        if (out_default_url)
            *out_default_url = default_url;
        ResolveURLAgainst(L, index, out_url, default_url);
    }

    // A hash stands for a path within the default socket, and the default fragment is dropped. All
    // fields are written, so out_url needs no clearing beforehand.
    static void ResolveHashAgainst(const qeHash64* hash, qeMessage::URL* out_url, const qeMessage::URL& default_url, uint64_t** out_lookup_word)
    {
        out_url->m_Socket = default_url.m_Socket;
        out_url->_reserved = 0;
        out_url->m_Path = *hash;
        out_url->m_Fragment = 0;
        if (out_lookup_word)
            *out_lookup_word = HashLookupWordOf((qeHash64*)hash);
    }

    // Accepts a url, a text, a hash, or nil or nothing for the default address, and raises for
    // other values. The cheap metatable comparisons come first, the type lookup second.
    void ResolveURLAgainst(lua_State* L, int index, qeMessage::URL* out_url, const qeMessage::URL& default_url, uint64_t** out_lookup_word)
    {
        // Set up front, because only a hash argument yields a lookup word; for the other kinds it
        // stays 0.
        if (out_lookup_word)
            *out_lookup_word = 0;
        // Hashes and urls of the state that keeps their metatables are told
        // apart by one metatable read; other userdata take the type lookup.
        int type = lua_type(L, index);
        uint32_t user_type = 0;
        if (type == LUA_TUSERDATA)
        {
            const KeptMetatable& hash_kept = GetKeptHashMetatable();
            // lua_getmetatable pushes only when there is a metatable, hence the conditional pop.
            // The address is used just for comparing.
            const void* metatable = lua_getmetatable(L, index) ? lua_topointer(L, -1) : 0;
            if (metatable)
                lua_pop(L, 1);
            // The null check matters: a kept table that has not been set must not match a userdata
            // without a metatable.
            if (metatable && metatable == hash_kept.m_Table)
            {
                ResolveHashAgainst((const qeHash64*)lua_touserdata(L, index), out_url, default_url, out_lookup_word);
                return;
            }
            if (metatable && metatable == g_URLMetatable.m_Table)
            {
                *out_url = *(const qeMessage::URL*)lua_touserdata(L, index);
                return;
            }
            // One type lookup serves both typed cases.
            user_type = GetUserType(L, index);
        }
        // Reached by urls whose metatable is not the kept one, such as those of another Lua state.
        if (user_type != 0 && user_type == g_URLTypeHash)
        {
            *out_url = *(qeMessage::URL*)lua_touserdata(L, index);
            return;
        }
        if (type == LUA_TSTRING || type == LUA_TNUMBER)
        {
            // lua_tostring turns a number on the stack into a string in place, so the argument
            // itself changes type here.
            const char* text = lua_tostring(L, index);
            // Needed for ".", which leaves the fragment as it finds it.
            qeMessage::ClearURL(out_url);
            qeMessage::Result result = ResolveURLString(L, text, out_url, &default_url);
            if (result == qeMessage::RESULT_BAD_URL)
                RaiseError(L, "Could not parse '%s' because the URL is invalid (should be [socket:][path][#fragment]).", text);
            else if (result == qeMessage::RESULT_BAD_SOCKET_NAME)
                RaiseError(L, "The socket name in '%s' is invalid.", text);
            else if (result != qeMessage::RESULT_OK)
                RaiseError(L, "Error when resolving the URL '%s': %d.", text, (int)result);
            return;
        }
        if (type == LUA_TNIL || type == LUA_TNONE)
        {
            *out_url = default_url;
            return;
        }
        // The slow counterpart of the hash case above, with the same result.
        if (user_type != 0 && user_type == GetHashTypeHash())
        {
            ResolveHashAgainst((const qeHash64*)lua_touserdata(L, index), out_url, default_url, out_lookup_word);
            return;
        }
        luaL_typerror(L, index, URL_TYPE_NAME);
    }

    // ---------------------------------------------------------------------
    // Meta functions

    static void PushURLText(lua_State* L, const qeMessage::URL* url)
    {
        char text[URL_TEXT_SIZE];
        lua_pushstring(L, UrlToString(url, text, sizeof(text)));
    }

    // Gives "url: [main:/path#fragment]" by joining three pieces.
    static int URL_tostring(lua_State* L)
    {
        qeMessage::URL* url = CheckURL(L, 1);
        lua_pushliteral(L, "url: [");
        PushURLText(L, url);
        lua_pushliteral(L, "]");
        lua_concat(L, 3);
        return 1;
    }

    // Handles text .. url. The left operand must be a string or number and the right one a url;
    // otherwise the argument checks raise.
    static int URL_concat(lua_State* L)
    {
        size_t length;
        const char* left = luaL_checklstring(L, 1, &length);
        qeMessage::URL* url = CheckURL(L, 2);
        char text[URL_TEXT_SIZE];
        UrlToBracketedString(url, text, sizeof(text));
        // Pushed with its length, so zero bytes in the left text survive.
        lua_pushlstring(L, left, length);
        lua_pushstring(L, text);
        lua_concat(L, 2);   // two strings: no metamethod
        return 1;
    }

    // Returns the result of RaiseError so that callers can end with a plain return statement.
    static int RaiseOnlyHasFields(lua_State* L)
    {
        return RaiseError(L, "%s.%s only has fields socket, path, fragment.", MSG_MODULE_NAME, URL_TYPE_NAME);
    }

    // Reads a field as a hash, never as text. An empty field is stored as 0 and reads as nil,
    // matching the assignment of nil in URL_newindex.
    static int URL_index(lua_State* L)
    {
        qeMessage::URL* url = CheckURL(L, 1);
        const char* key = luaL_checkstring(L, 2);
        uint64_t value;
        if (strcmp(key, "socket") == 0)
            value = url->m_Socket;
        else if (strcmp(key, "path") == 0)
            value = url->m_Path;
        else if (strcmp(key, "fragment") == 0)
            value = url->m_Fragment;
        else
            return RaiseOnlyHasFields(L);
        if (value == 0)
            lua_pushnil(L);
        else
            PushHash(L, value);
        return 1;
    }

    // Path and fragment: a string or number is hashed as it is, a hash taken unchanged, nil clears.
    static bool ReadNameValue(lua_State* L, int index, uint64_t* out_value)
    {
        // A number is hashed by its text, so 12 and "12" give the same value. For an unsupported
        // type the function returns false and leaves out_value alone.
        int type = lua_type(L, index);
        if (type == LUA_TSTRING || type == LUA_TNUMBER)
        {
            *out_value = qeHashString64(lua_tostring(L, index));
            return true;
        }
        if (type == LUA_TNIL)
        {
            *out_value = 0;
            return true;
        }
        qeHash64* hash = ToHash(L, index);
        if (hash)
        {
            *out_value = *hash;
            return true;
        }
        return false;
    }

    // Assigns one field in place. Each error is raised before the field is written, so a failed
    // assignment leaves the url as it was.
    static int URL_newindex(lua_State* L)
    {
        qeMessage::URL* url = CheckURL(L, 1);
        const char* key = luaL_checkstring(L, 2);
        if (strcmp(key, "socket") == 0)
        {
            qeHash64* hash = ToHash(L, 3);
            int type = lua_type(L, 3);
            if (hash)
            {
                // A hash is stored directly, without asking whether such a socket exists.
                url->m_Socket = *hash;
            }
            else if (type == LUA_TSTRING || type == LUA_TNUMBER)
            {
                const char* name = lua_tostring(L, 3);
                qeMessage::HSocket socket = 0;
                qeMessage::Result result = qeMessage::GetSocket(name, &socket);
                if (result == qeMessage::RESULT_BAD_SOCKET_NAME)
                    return RaiseError(L, "The socket '%s' name is invalid.", name);
                // An unknown but well-formed name is accepted, as in GetSocketOfPart, so a url can
                // name a socket that is not registered.
                if (result != qeMessage::RESULT_OK && result != qeMessage::RESULT_VALID_NAME_UNKNOWN_SOCKET)
                    return RaiseError(L, "Error when getting socket '%s': %d.", name, (int)result);
                url->m_Socket = socket;
            }
            else if (type == LUA_TNIL)
            {
                url->m_Socket = 0;
            }
            else
            {
                return RaiseError(L, "Invalid type for socket, must be number, string or nil.");
            }
        }
        else if (strcmp(key, "path") == 0)
        {
            // The path is hashed as written; unlike in ResolveURLString, it is not resolved
            // against the instance.
            if (!ReadNameValue(L, 3, &url->m_Path))
                return RaiseError(L, "Invalid type for path, must be hash, string or nil.");
        }
        else if (strcmp(key, "fragment") == 0)
        {
            if (!ReadNameValue(L, 3, &url->m_Fragment))
                return RaiseError(L, "Invalid type for fragment, must be hash, string or nil.");
        }
        else
        {
            return RaiseOnlyHasFields(L);
        }
        return 0;
    }

    // Compares the three address fields only; _reserved has no say. If either value is not a url
    // the result is false, without an error.
    static int URL_eq(lua_State* L)
    {
        qeMessage::URL* a = ToURL(L, 1);
        qeMessage::URL* b = ToURL(L, 2);
        bool equal = a && b && a->m_Socket == b->m_Socket && a->m_Path == b->m_Path && a->m_Fragment == b->m_Fragment;
        lua_pushboolean(L, equal);
        return 1;
    }

    // Registers the url type for one Lua state, then the msg module, and leaves the stack as it
    // was.
    void InitializeMsg(lua_State* L)
    {
        static const luaL_Reg methods[] = {{0, 0}};
        static const luaL_Reg meta[] = {
            {"__tostring", URL_tostring},
            {"__concat",   URL_concat},
            {"__index",    URL_index},
            {"__newindex", URL_newindex},
            {"__eq",       URL_eq},
            {0, 0}};

        QE_LUA_STACK_CHECK(L, 0);
        g_URLTypeHash = RegisterUserType(L, URL_TYPE_NAME, methods, meta);
        // Has to follow the registration, which creates the metatable it keeps. With several
        // states the last one gets the quick path; the others still work through the type hash.
        KeepMetatable(L, URL_TYPE_NAME, &g_URLMetatable);
        InitializeMsgModule(L);     // the global table "msg" (msg.url, msg.post)
    }
}
