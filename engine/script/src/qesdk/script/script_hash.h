#pragma once
// The Lua type "hash": a full userdata holding a 64-bit string hash, then a
// lookup word (see GetHashLookupWord).
// The context keeps exactly one userdata per live hash value, so equal hashes
// are the same Lua value (usable as table keys, compared by identity); the
// text behind a hash, when the reverse table recorded it, is shown by tostring
// and concatenation. Globals: hash, hash_to_hex, hashmd5.
#include <stdint.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/script/script.h>

namespace qeScript
{
    // Registration
    void InitializeHash(lua_State* L);                                   // metatable "hash" and the three globals; stack-neutral

    // Pushing and reading hashes
    void      PushHash(lua_State* L, qeHash64 hash);                     // pushes the context's one userdata for the value
    bool      IsHash(lua_State* L, int index);                           // the value is a hash
    qeHash64* ToHash(lua_State* L, int index);                           // the stored value, or null when not a hash
    const KeptMetatable& GetKeptHashMetatable();                         // "hash" as the last initialising state keeps it: ToKeptUserType finds that state's values (others take ToHash)
    qeHash64  CheckHash(lua_State* L, int index);                        // the value; raises the type error naming "hash"
    qeHash64  CheckHashOrString(lua_State* L, int index);                // a hash, or hash64 of all bytes of a string; raises otherwise
    const char* GetStringFromHashOrString(lua_State* L, int index, char* buffer, uint32_t size); // recorded text / string text / "<unknown type>"
    // The lookup word of a hash value, or null when the value is no hash: 0
    // when the value is made; the game-object system keeps the handle of the
    // instance it last found by the value there. Only a cache: a reader
    // checks what it finds, and any word is harmless.
    uint64_t* GetHashLookupWord(lua_State* L, int index);
    inline uint64_t* HashLookupWordOf(qeHash64* value) { return value + 1; } // the lookup word of a value ToHash gave (it follows the value)

    // Gives the table on top of the stack a metatable whose __index looks a
    // string key up by its hash (t.name finds t[hash("name")]); stack-neutral.
    void SetHashKeyedIndex(lua_State* L);

    // Cache
    void ReleaseHash(lua_State* L, qeHash64 hash);                       // drops the context's strong hold on the value's userdata
    void PushHashKey(lua_State* L, qeHash64 hash);                       // the 8-byte string key of the weak cache
}
