#pragma once
// The Lua type "url": a full userdata of 32 bytes holding a message address
// (socket, path, fragment). Every push makes a new userdata. Native modules
// turn Lua arguments into addresses relative to the calling script: "." is the
// calling game object, "#" the calling script component, a path without a
// socket is resolved by the current script instance.
#include <stdint.h>
#include <qesdk/ylib/message.h>
#include <qesdk/script/script.h>

namespace qeScript
{
    // Registration
    void InitializeMsg(lua_State* L);                                    // the "url" type (and the msg table's place); stack-neutral

    // Url values
    bool            IsURL(lua_State* L, int index);                      // the value is a url
    qeMessage::URL* ToURL(lua_State* L, int index);                      // the stored address, or null
    qeMessage::URL* CheckURL(lua_State* L, int index);                   // the stored address; raises the type error naming "url"
    void            PushURL(lua_State* L, const qeMessage::URL& url);    // pushes a new url value holding a copy
    // Meta functions shared by script records: "__get_url" answering an empty url while
    // the chunk runs, "__resolve_path" answering the hash of the path text (argument 2).
    int             MetaGetEmptyURL(lua_State* L);
    int             MetaResolvePathAsHash(lua_State* L);

    // Resolution against the current script instance
    void ResolveURL(lua_State* L, int index, qeMessage::URL* out_url, qeMessage::URL* out_default_url); // argument -> address; raises for bad arguments
    void ResolveURLAgainst(lua_State* L, int index, qeMessage::URL* out_url, const qeMessage::URL& default_url,
                           uint64_t** out_lookup_word = 0); // the same, with the current instance's url already known; a hash's lookup word when asked (else null)
    qeMessage::Result ResolveURLString(lua_State* L, const char* text, qeMessage::URL* out_url, const qeMessage::URL* default_url); // text -> address; 0 or the split/socket code
    const char* UrlToString(const qeMessage::URL* url, char* buffer, uint32_t size); // "socket:path#fragment" texts, bounded
    const char* UrlToBracketedString(const qeMessage::URL* url, char* buffer, uint32_t size); // "[socket:path#fragment]", the text "" .. url makes
}
