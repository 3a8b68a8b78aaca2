// The Lua type "hash" and its per-context cache.
//
// Cache invariants, per context:
// - m_HashInstances maps a value to the reference under which the context
//   table holds its userdata strongly (until ReleaseHash drops that hold).
// - The weak table maps the 8 raw bytes of a value to its userdata; the entry
//   vanishes when the userdata is collected, and the finalizer then erases the
//   value from m_HashInstances (unless a newer userdata took its place).
#include <qesdk/script/script_hash.h>
#include "script/script_private.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <qesdk/ylib/crypt.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/memory.h>
#include "ylib/dstrings.h"

namespace qeScript
{
    static const char HASH_TYPE_NAME[] = "hash";
    static const uint32_t HASH_INSTANCES_GROWTH = 256;

    // Type hash of "hash" (the same for every context).
    static uint32_t g_HashTypeHash = 0;

    // The metatable of the state that initialised the type last: its values
    // are recognised by one pointer comparison and pushed without a lookup
    // by name (every go.* call naming an object by id starts here).
    static KeptMetatable g_HashMetatable = {};

    // The block of a hash value: the value first, so that the block is read
    // as a qeHash64 everywhere.
    struct HashUserdata
    {
        qeHash64 m_Hash;
        uint64_t m_LookupWord;
    };

    // Copies the recorded text of a hash into scratch memory of the given size:
    // a text that does not fit, like an unrecorded one, becomes "<unknown:%llu>".
    static const char* ReverseText(qeHash64 hash, char* scratch, uint32_t size)
    {
        qeAllocator allocator;
        qeMemory::InitLinearAllocator(&allocator, size, scratch);
        return qeHashReverseSafe64Alloc(&allocator, hash);
    }

    // ---------------------------------------------------------------------
    // Native functions

    void PushHashKey(lua_State* L, qeHash64 hash)
    {
        lua_pushlstring(L, (const char*)&hash, sizeof(hash));
    }

    void PushHash(lua_State* L, qeHash64 hash)
    {
        HContext context = GetScriptContext(L);
        // Without a live cache (no context, or one being torn down) the value
        // still gets a correct, uncached userdata.
        bool cached = context && context->m_WeakTableRef != LUA_NOREF && context->m_ContextTableRef != LUA_NOREF;
        if (cached && context->m_HashInstances.Get(hash))
        {
            lua_rawgeti(L, LUA_REGISTRYINDEX, context->m_WeakTableRef);
            PushHashKey(L, hash);
            lua_rawget(L, -2);
            if (lua_type(L, -1) == LUA_TUSERDATA)
            {
                lua_replace(L, -2);
                return;
            }
            lua_pop(L, 2);
        }

        HashUserdata* value = (HashUserdata*)lua_newuserdata(L, sizeof(HashUserdata));
        value->m_Hash = hash;
        value->m_LookupWord = 0;
        PushKeptMetatable(L, g_HashMetatable, HASH_TYPE_NAME);
        lua_setmetatable(L, -2);
        if (!cached)
            return;

        lua_rawgeti(L, LUA_REGISTRYINDEX, context->m_ContextTableRef);
        lua_pushvalue(L, -2);
        int reference = luaL_ref(L, -2);
        lua_pop(L, 1);

        qeHashTable<uint64_t, int32_t>& instances = context->m_HashInstances;
        // Doubled, not stepped: a game holding thousands of hash values (the
        // ids of spawned objects) must not rehash them all every few pushes.
        if (!instances.Get(hash) && instances.Full())
            instances.OffsetCapacity(instances.Capacity() > HASH_INSTANCES_GROWTH ? instances.Capacity() : HASH_INSTANCES_GROWTH);
        instances.Put(hash, reference);

        lua_rawgeti(L, LUA_REGISTRYINDEX, context->m_WeakTableRef);
        PushHashKey(L, hash);
        lua_pushvalue(L, -3);
        lua_rawset(L, -3);
        lua_pop(L, 1);
    }

    // Every typed userdata has a non-zero type hash: 0 matches nothing here,
    // also before the type is registered.
    bool IsHash(lua_State* L, int index)
    {
        if (HasKeptMetatable(L, index, g_HashMetatable))
            return true;
        uint32_t type = GetUserType(L, index);
        return type != 0 && type == g_HashTypeHash;
    }

    uint32_t GetHashTypeHash()
    {
        return g_HashTypeHash;
    }

    const KeptMetatable& GetKeptHashMetatable()
    {
        return g_HashMetatable;
    }

    qeHash64* ToHash(lua_State* L, int index)
    {
        if (void* block = ToKeptUserType(L, index, g_HashMetatable))
            return (qeHash64*)block;
        uint32_t type = GetUserType(L, index);
        return type != 0 && type == g_HashTypeHash ? (qeHash64*)lua_touserdata(L, index) : 0;
    }

    static_assert(offsetof(HashUserdata, m_LookupWord) == sizeof(qeHash64), "HashLookupWordOf: the word follows the value");

    uint64_t* GetHashLookupWord(lua_State* L, int index)
    {
        qeHash64* value = ToHash(L, index);
        return value ? HashLookupWordOf(value) : 0;
    }

    qeHash64 CheckHash(lua_State* L, int index)
    {
        qeHash64* value = ToHash(L, index);
        if (value == 0)
            luaL_typerror(L, index, HASH_TYPE_NAME);
        return *value;
    }

    qeHash64 CheckHashOrString(lua_State* L, int index)
    {
        qeHash64* value = ToHash(L, index);
        if (value)
            return *value;
        if (lua_type(L, index) == LUA_TSTRING)
        {
            size_t length;
            const char* text = lua_tolstring(L, index, &length);
            return qeHashBuffer64(text, (uint32_t)length);
        }
        luaL_typerror(L, index, "hash or string");
        return 0;
    }

    const char* GetStringFromHashOrString(lua_State* L, int index, char* buffer, uint32_t size)
    {
        if (size == 0)
            return buffer;
        qeHash64* value = ToHash(L, index);
        if (value)
        {
            char scratch[128];
            qeStrCopy(buffer, ReverseText(*value, scratch, sizeof(scratch)), size);
        }
        else if (lua_type(L, index) == LUA_TSTRING)
        {
            qeStrCopy(buffer, lua_tostring(L, index), size);
        }
        else
        {
            qeStrCopy(buffer, "<unknown type>", size);
        }
        return buffer;
    }

    static int HashKeyedIndex(lua_State* L)
    {
        if (lua_type(L, 2) == LUA_TSTRING)
            PushHash(L, qeHashString64(lua_tostring(L, 2)));
        else
            lua_pushvalue(L, 2);
        lua_rawget(L, 1);
        return 1;
    }

    void SetHashKeyedIndex(lua_State* L)
    {
        lua_newtable(L);
        lua_pushcfunction(L, HashKeyedIndex);
        lua_setfield(L, -2, "__index");
        lua_setmetatable(L, -2);
    }

    void ReleaseHash(lua_State* L, qeHash64 hash)
    {
        HContext context = GetScriptContext(L);
        if (context == 0 || context->m_ContextTableRef == LUA_NOREF)
            return;
        int32_t* reference = context->m_HashInstances.Get(hash);
        if (reference == 0)
            return;
        lua_rawgeti(L, LUA_REGISTRYINDEX, context->m_ContextTableRef);
        lua_rawgeti(L, -1, *reference);
        if (lua_type(L, -1) == LUA_TUSERDATA)
            luaL_unref(L, -2, *reference);
        lua_pop(L, 2);
    }

    // ---------------------------------------------------------------------
    // Lua functions

    static int Script_Hash(lua_State* L)
    {
        if (IsHash(L, 1))
        {
            lua_pushvalue(L, 1);
            return 1;
        }
        // The text up to its first zero byte, as every name is hashed.
        const char* text = luaL_checkstring(L, 1);
        PushHash(L, qeHashString64(text));
        return 1;
    }

    static int Script_HashToHex(lua_State* L)
    {
        qeHash64 hash = CheckHash(L, 1);
        char text[17];
        snprintf(text, sizeof(text), "%016llx", (unsigned long long)hash);
        lua_pushstring(L, text);
        return 1;
    }

    static int Script_HashMd5(lua_State* L)
    {
        size_t length;
        const char* data = luaL_checklstring(L, 1, &length);
        uint8_t digest[16];
        memset(digest, 0, sizeof(digest));
        qeCrypt::HashMd5((const uint8_t*)data, (uint32_t)length, digest);
        char text[33];
        for (int i = 0; i < 16; ++i)
            snprintf(text + 2 * i, 3, "%02x", digest[i]);
        lua_pushlstring(L, text, 32);
        return 1;
    }

    static int Hash_eq(lua_State* L)
    {
        lua_pushboolean(L, lua_rawequal(L, 1, 2));
        return 1;
    }

    static int Hash_lt(lua_State* L)
    {
        qeHash64 a = CheckHash(L, 1);
        qeHash64 b = CheckHash(L, 2);
        lua_pushboolean(L, a < b);
        return 1;
    }

    static int Hash_tostring(lua_State* L)
    {
        qeHash64 hash = CheckHash(L, 1);
        char scratch[64];
        char text[256];
        snprintf(text, sizeof(text), "%s: [%s]", HASH_TYPE_NAME, ReverseText(hash, scratch, sizeof(scratch)));
        lua_pushstring(L, text);
        return 1;
    }

    // Pushes an operand of ".." as text: a hash as "[text]", else the string or number.
    static void PushConcatOperand(lua_State* L, int index)
    {
        qeHash64* value = ToHash(L, index);
        if (value)
        {
            char scratch[256];
            const char* text = ReverseText(*value, scratch, sizeof(scratch));
            lua_pushliteral(L, "[");
            lua_pushstring(L, text);
            lua_pushliteral(L, "]");
            lua_concat(L, 3);
            return;
        }
        size_t length;
        const char* text = luaL_checklstring(L, index, &length);
        lua_pushlstring(L, text, length);
    }

    static int Hash_concat(lua_State* L)
    {
        PushConcatOperand(L, 1);
        PushConcatOperand(L, 2);
        lua_concat(L, 2);
        return 1;
    }

    static int Hash_gc(lua_State* L)
    {
        qeHash64 hash = *(qeHash64*)lua_touserdata(L, 1);
        HContext context = GetScriptContext(L);
        if (context == 0 || context->m_WeakTableRef == LUA_NOREF || !context->m_HashInstances.Get(hash))
            return 0;
        lua_rawgeti(L, LUA_REGISTRYINDEX, context->m_WeakTableRef);
        PushHashKey(L, hash);
        lua_rawget(L, -2);
        // The collector clears weak entries of userdata it finalizes, so an
        // entry that is still set belongs to a newer userdata for the value.
        if (lua_isnil(L, -1))
        {
            context->m_HashInstances.Erase(hash);
            qeHashReverseErase64(hash);
        }
        lua_pop(L, 2);
        return 0;
    }

    void InitializeHash(lua_State* L)
    {
        static const luaL_Reg meta[] = {
            {"__eq",       Hash_eq},
            {"__lt",       Hash_lt},
            {"__tostring", Hash_tostring},
            {"__concat",   Hash_concat},
            {"__gc",       Hash_gc},
            {0, 0}};
        static const luaL_Reg globals[] = {
            {"hash",        Script_Hash},
            {"hash_to_hex", Script_HashToHex},
            {"hashmd5",     Script_HashMd5},
            {0, 0}};

        QE_LUA_STACK_CHECK(L, 0);
        luaL_newmetatable(L, HASH_TYPE_NAME);
        g_HashTypeHash = SetUserTypeHash(L, -1, HASH_TYPE_NAME);
        luaL_register(L, 0, meta);
        for (const luaL_Reg* f = globals; f->name; ++f)
        {
            lua_pushcfunction(L, f->func);
            // The metatable carries the very function the global "hash" is.
            if (f->func == Script_Hash)
            {
                lua_pushvalue(L, -1);
                lua_setfield(L, -3, "hash");
            }
            lua_setfield(L, LUA_GLOBALSINDEX, f->name);
        }
        lua_pop(L, 1);
        KeepMetatable(L, HASH_TYPE_NAME, &g_HashMetatable);
    }
}
