// The "buffer" Lua module, the "buffer" and "bufferstream" userdata and the
// qeScript functions through which native code hands buffers to scripts.
//
// Tables given by scripts (stream declarations, metadata values) are sized
// by their length but walked with lua_next, which also visits keys past the
// length: each entry is placed by its key, and a key outside 1..length is
// refused before anything is allocated, so no write can pass the arrays.
// Checks that may raise run in a first walk; the arrays are filled in a
// second walk that cannot raise, so nothing leaks on an error.
#include <qesdk/gamesys/script_buffer.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/gamesys/buffer.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <ylib/dstrings.h>

namespace qeScript
{
    static const char BUFFER_TYPE_NAME[] = "buffer";
    static const char STREAM_TYPE_NAME[] = "bufferstream";

    // Module state: the factory that knows the buffer resources, and the
    // type hashes of the two userdata types.
    static qeResource::HFactory g_Factory = 0;
    // Both hashes stay 0 until ScriptBufferRegister has run, and the type tests treat 0 as no
    // match, so nothing passes for a buffer before registration.
    static uint32_t             g_BufferTypeHash = 0;
    static uint32_t             g_StreamTypeHash = 0;

    bool IsValidOwner(uint32_t owner)
    {
        return owner <= BUFFER_OWNER_RESOURCE;
    }

    LuaHBuffer::LuaHBuffer() : m_BufferRes(0), m_Owner(BUFFER_OWNER_NATIVE), m_ResourcePathHash(0), m_ResourceVersion(0xFFFF)
    {
    }

    // For handles owned natively or by the script. BUFFER_OWNER_RESOURCE does not belong here:
    // GetHandle would then look at m_BufferRes, which is null, and return 0.
    LuaHBuffer::LuaHBuffer(qeBuffer::HBuffer buffer, LuaBufferOwner owner)
        : m_BufferRes(0), m_Owner(owner), m_ResourcePathHash(0), m_ResourceVersion(0xFFFF)
    {
        m_Buffer = buffer;
    }

    // Path and version are recorded together or not at all, so a failed lookup leaves 0xFFFF, the
    // mark for no reference held. The constructor takes no reference itself, yet Buffer_Gc gives
    // one back when the version is set, so whoever builds this wrapper for a script must already
    // hold a reference for it.
    LuaHBuffer::LuaHBuffer(qeResource::HFactory factory, qeGameSystem::BufferResource* resource)
        : m_BufferRes(resource), m_Owner(BUFFER_OWNER_RESOURCE), m_ResourcePathHash(0), m_ResourceVersion(0xFFFF)
    {
        uint64_t path_hash = 0;
        if (factory && resource && qeResource::GetPath(factory, resource, &path_hash) == qeResource::RESULT_OK)
        {
            m_ResourcePathHash = path_hash;
            m_ResourceVersion = qeResource::GetVersion(factory, resource);
        }
    }

    // Must be true before GetHandle is called, because that reads through m_BufferRes. Without a
    // factory a resource wrapper counts as dead; wrappers of other owners pass and rely on the
    // IsIntact test that follows.
    bool LuaHBuffer::IsResourceAlive() const
    {
        if (m_Owner != BUFFER_OWNER_RESOURCE)
            return true;
        uint64_t path_hash = 0;
        return g_Factory && m_BufferRes && qeResource::GetPath(g_Factory, m_BufferRes, &path_hash) == qeResource::RESULT_OK;
    }

    // A resource wrapper reads the handle from the descriptor each time, so after a reload it
    // yields the buffer the resource holds now; the other owners return the handle stored at
    // creation.
    qeBuffer::HBuffer LuaHBuffer::GetHandle() const
    {
        if (m_Owner == BUFFER_OWNER_RESOURCE)
            return m_BufferRes ? m_BufferRes->m_Buffer : 0;
        return m_Buffer;
    }

    // Copies the wrapper into memory owned by Lua, on which no constructor runs, hence the zero
    // fill. Only the member that the owner selects, m_BufferRes or m_Buffer, is carried over. The
    // metatable comes last, so __gc sees a completed block. With BUFFER_OWNER_SCRIPT the pushed
    // value takes over destroying the buffer.
    void PushLuaBuffer(lua_State* L, const LuaHBuffer& wrapper)
    {
        QE_ASSERT(IsValidOwner(wrapper.m_Owner));
        LuaHBuffer* block = (LuaHBuffer*)lua_newuserdata(L, sizeof(LuaHBuffer));
        memset((void*)block, 0, sizeof(LuaHBuffer));
        block->m_Owner = wrapper.m_Owner;
        block->m_ResourceVersion = 0xFFFF;
        if (wrapper.m_Owner == BUFFER_OWNER_RESOURCE)
        {
            block->m_BufferRes = wrapper.m_BufferRes;
            block->m_ResourceVersion = wrapper.m_ResourceVersion;
            block->m_ResourcePathHash = wrapper.m_ResourcePathHash;
        }
        else
        {
            block->m_Buffer = wrapper.m_Buffer;
        }
        luaL_getmetatable(L, BUFFER_TYPE_NAME);
        lua_setmetatable(L, -2);
    }

    bool IsLuaBuffer(lua_State* L, int index)
    {
        return g_BufferTypeHash != 0 && GetUserType(L, index) == g_BufferTypeHash;
    }

    // Shared body of the four accessors below. The tests build on each other: the type first, then
    // the resource, since only then may the handle be read, then the buffer itself. On failure it
    // raises or returns 0 depending on raise, and *out_wrapper becomes non-null only after all
    // tests passed.
    qeBuffer::HBuffer ResolveBufferArgument(lua_State* L, int index, bool raise, LuaHBuffer** out_wrapper)
    {
        if (out_wrapper)
            *out_wrapper = 0;
        LuaHBuffer* wrapper = IsLuaBuffer(L, index) ? (LuaHBuffer*)lua_touserdata(L, index) : 0;
        if (!wrapper)
        {
            if (raise)
                luaL_typerror(L, index, BUFFER_TYPE_NAME);
            return 0;
        }
        if (!wrapper->IsResourceAlive())
        {
            if (raise)
                RaiseError(L, "The buffer handle was stale");
            return 0;
        }
        qeBuffer::HBuffer handle = wrapper->GetHandle();
        if (handle == 0 || !qeBuffer::IsIntact(handle))
        {
            if (raise)
                RaiseError(L, "The buffer handle is invalid");
            return 0;
        }
        if (out_wrapper)
            *out_wrapper = wrapper;
        return handle;
    }

    // Returns null for a value that is not a buffer as well as for a stale or destroyed one;
    // callers that must tell these apart use RequireLuaBuffer, whose errors differ.
    LuaHBuffer* GetLuaBuffer(lua_State* L, int index)
    {
        LuaHBuffer* wrapper = 0;
        ResolveBufferArgument(L, index, false, &wrapper);
        return wrapper;
    }

    LuaHBuffer* RequireLuaBuffer(lua_State* L, int index)
    {
        LuaHBuffer* wrapper = 0;
        ResolveBufferArgument(L, index, true, &wrapper);
        return wrapper;
    }

    qeBuffer::HBuffer GetBufferHandle(lua_State* L, int index)
    {
        return ResolveBufferArgument(L, index, false, 0);
    }

    // Raises instead of returning 0, so the functions of the module use the result without testing
    // it.
    qeBuffer::HBuffer RequireBufferHandle(lua_State* L, int index)
    {
        return ResolveBufferArgument(L, index, true, 0);
    }

    bool IsLuaBufferStream(lua_State* L, int index)
    {
        return g_StreamTypeHash != 0 && GetUserType(L, index) == g_StreamTypeHash;
    }

    LuaBufferStream* GetLuaBufferStream(lua_State* L, int index)
    {
        if (!IsLuaBufferStream(L, index))
            return 0;
        LuaBufferStream* stream = (LuaBufferStream*)lua_touserdata(L, index);
        return qeBuffer::IsIntact(stream->m_Buffer) ? stream : 0;
    }

    LuaBufferStream* RequireLuaBufferStream(lua_State* L, int index)
    {
        if (!IsLuaBufferStream(L, index))
            luaL_typerror(L, index, STREAM_TYPE_NAME);
        LuaBufferStream* stream = (LuaBufferStream*)lua_touserdata(L, index);
        // A stream whose buffer went (a resource's buffer replaced, say)
        // must not touch the freed block its cached address points into.
        if (!qeBuffer::IsIntact(stream->m_Buffer))
            RaiseError(L, "The buffer handle is invalid");
        return stream;
    }
}

namespace qeGameSystem
{
    using namespace qeScript;

    // ------------------------------------------------------------------ value conversions

    // Truncation toward zero that stays defined for any double: NaN gives 0,
    // values outside the 64-bit range saturate.
    static int64_t TruncToInt64(double x)
    {
        // NaN is the one value that differs from itself. All three tests come before the cast
        // because converting a double outside the target range to an integer is undefined in C++.
        if (!(x == x))
            return 0;
        // The bound is 2^63, which a double holds exactly; INT64_MAX does not fit a double and
        // would round up to the same number, so >= catches the first value that no longer fits.
        if (x >= 9223372036854775808.0)
            return INT64_MAX;
        if (x <= -9223372036854775808.0)
            return INT64_MIN;
        return (int64_t)x;
    }

    // Works in three ranges: from 2^64 up it saturates, from 2^63 up it converts the part above
    // 2^63 and adds that back, and below it goes through the signed conversion. Negative values
    // therefore wrap, -1 giving 18446744073709551615, and NaN fails both comparisons and becomes
    // 0.
    static uint64_t TruncToUInt64(double x)
    {
        if (x >= 18446744073709551616.0)
            return UINT64_MAX;
        if (x >= 9223372036854775808.0)
            return (uint64_t)(x - 9223372036854775808.0) + 9223372036854775808ull;
        return (uint64_t)TruncToInt64(x);
    }

    // Integer types take the low bits of the truncated value; the 64-bit
    // types and floats keep the value.
    template <typename T>
    static void SetInteger(void* data, uint32_t position, double value)
    {
        ((T*)data)[position] = (T)(uint64_t)TruncToInt64(value);
    }
    // Not an instance of SetInteger, because that goes through the signed conversion: 1e19 would
    // be stored as 9223372036854775807, while here it is kept.
    static void SetUInt64(void* data, uint32_t position, double value)
    {
        ((uint64_t*)data)[position] = TruncToUInt64(value);
    }
    static void SetInt64(void* data, uint32_t position, double value)
    {
        ((int64_t*)data)[position] = TruncToInt64(value);
    }
    static void SetFloat(void* data, uint32_t position, double value)
    {
        ((float*)data)[position] = (float)value;
    }
    // Scripts see every type as a double, so 64-bit integers beyond 2^53 can lose low bits: a
    // stored 9007199254740993 reads as 9007199254740992.
    template <typename T>
    static double GetValue(const void* data, uint32_t position)
    {
        return (double)((const T*)data)[position];
    }

    // Setter and getter for one value type. Positions count values of that type, not bytes, and
    // neither function checks bounds, so callers must validate the index first.
    struct ValueAccess
    {
        void (*m_Set)(void* data, uint32_t position, double value);
        double (*m_Get)(const void* data, uint32_t position);
    };

    // By qeBuffer::ValueType.
    static const ValueAccess VALUE_ACCESS[qeBuffer::MAX_VALUE_TYPE_COUNT] = {
        {SetInteger<uint8_t>, GetValue<uint8_t>},
        {SetInteger<uint16_t>, GetValue<uint16_t>},
        {SetInteger<uint32_t>, GetValue<uint32_t>},
        {SetUInt64, GetValue<uint64_t>},
        {SetInteger<int8_t>, GetValue<int8_t>},
        {SetInteger<int16_t>, GetValue<int16_t>},
        {SetInteger<int32_t>, GetValue<int32_t>},
        {SetInt64, GetValue<int64_t>},
        {SetFloat, GetValue<float>},
    };

    static const char* TypeName(uint32_t type)
    {
        return qeBuffer::GetValueTypeText((qeBuffer::ValueType)type);
    }

    // Position of value index v in values from the stream's first value.
    static inline uint32_t ValuePosition(uint32_t v, uint32_t value_count, uint32_t stride)
    {
        // Stride counts values, not bytes, and may exceed value_count when other data lies between
        // elements. With value_count 3 and stride 4, index 5 is the last component of the second
        // element: (5 / 3) * 4 + 5 % 3 = 6. value_count must not be 0.
        return (v / value_count) * stride + v % value_count;
    }

    // Offsets and count are in values, so a copy may start in the middle of an element. The
    // strides are separate because the two buffers can be laid out differently, while value count
    // and size must agree; the callers check that and all bounds.
    void CopyStreamValues(void* dst, uint32_t dst_stride, uint32_t dst_offset, const void* src, uint32_t src_stride, uint32_t src_offset,
                          uint32_t value_count, uint32_t value_size, uint32_t count)
    {
        for (uint32_t k = 0; k < count; ++k)
        {
            // The cast to size_t widens the position before it is multiplied, so the byte offset
            // is not computed in 32 bits on 64-bit platforms. memmove also covers a value copied
            // onto itself.
            uint8_t* to = (uint8_t*)dst + (size_t)ValuePosition(dst_offset + k, value_count, dst_stride) * value_size;
            const uint8_t* from = (const uint8_t*)src + (size_t)ValuePosition(src_offset + k, value_count, src_stride) * value_size;
            memmove(to, from, value_size);
        }
    }

    // ------------------------------------------------------------------ buffer.create

    // Reads the declaration table at the top of the stack into *out; raises
    // on a bad entry. `number` is the declaration's 1-based position.
    static void ReadDeclaration(lua_State* L, lua_Integer number, qeBuffer::StreamDeclaration* out)
    {
        memset((void*)out, 0, sizeof(*out));
        // Kept in 64 bits until the range test, so an odd number from the script is refused before
        // it is turned into the enum.
        int64_t type = qeBuffer::MAX_VALUE_TYPE_COUNT;   // missing: reported as 9
        bool named = false;
        // An absolute index is needed because the keys and values pushed below shift every
        // relative one.
        int table = lua_gettop(L);
        lua_pushnil(L);
        while (lua_next(L, table) != 0)
        {
            if (lua_type(L, -2) != LUA_TSTRING)
            {
                // lua_tostring would change a number key in place and break lua_next.
                lua_pushvalue(L, -2);
                const char* text = lua_tostring(L, -1);
                RaiseError(L, "buffer.create: Unknown index type: %s - %s", luaL_typename(L, -3), text ? text : "?");
            }
            const char* key = lua_tostring(L, -2);
            if (strcmp(key, "name") == 0)
            {
                out->m_Name = CheckHashOrString(L, -1);
                named = true;
            }
            else if (strcmp(key, "type") == 0)
                type = (int64_t)luaL_checkinteger(L, -1);
            else if (strcmp(key, "count") == 0)
                out->m_Count = (uint8_t)luaL_checkinteger(L, -1);
            else
                RaiseError(L, "buffer.create: Unknown index name: %s", key);
            lua_pop(L, 1);
        }
        if (type < 0 || type >= qeBuffer::MAX_VALUE_TYPE_COUNT)
            RaiseError(L, "buffer.create: Invalid stream value type: %d. Must be between %d and %d. Is it a nil value in the declaration?",
                       (int)type, 0, (int)qeBuffer::VALUE_TYPE_FLOAT32);
        if (!named)
            RaiseError(L, "buffer.create: Stream declaration %d has no name", (int)number);
        out->m_Type = (qeBuffer::ValueType)type;
    }

    // Walks the declarations table at `table` (length n): every entry must be
    // a table under a key 1..n. With `out` null only checks (and may raise);
    // with `out` fills out[key - 1], which cannot raise after a check.
    static void WalkDeclarations(lua_State* L, int table, size_t n, qeBuffer::StreamDeclaration* out)
    {
        lua_pushnil(L);
        while (lua_next(L, table) != 0)
        {
            // A key that is not a number becomes 0 and is refused by the range test, and the floor
            // test refuses fractions such as 1.5. With n = 2, only the keys 1 and 2 get through.
            lua_Number key = lua_type(L, -2) == LUA_TNUMBER ? lua_tonumber(L, -2) : 0;
            if (key < 1 || key > (lua_Number)n || key != floor(key))
            {
                lua_pushvalue(L, -2);
                const char* text = lua_tostring(L, -1);
                RaiseError(L, "buffer.create: Stream declarations must be a sequence of %d tables; unexpected key %s", (int)n,
                           text ? text : luaL_typename(L, -3));
            }
            if (!lua_istable(L, -1))
                RaiseError(L, "buffer.create: Expected table, got %s", luaL_typename(L, -1));
            qeBuffer::StreamDeclaration declaration;
            // The checking walk reads into a scratch declaration, the filling walk into the slot
            // of the key, so key 1 lands in out[0]. Both run the same code, and since lua_next
            // calls no metamethods the table cannot change between them.
            ReadDeclaration(L, (lua_Integer)key, out ? &out[(size_t)key - 1] : &declaration);
            lua_pop(L, 1);
        }
    }

    static int Buffer_Create(lua_State* L)
    {
        lua_Integer count = luaL_checkinteger(L, 1);
        if (count <= 0)
            return RaiseError(L, "buffer.create: Number of elements must be positive: %d", (int)count);
        if (!lua_istable(L, 2))
            return RaiseError(L, "buffer.create: Second argument must be a table");
        // lua_objlen ignores metamethods and for a table with holes may give any border, which is
        // why the walks test each key against n instead of relying on it.
        size_t n = lua_objlen(L, 2);
        if (n < 1)
            return RaiseError(L, "buffer.create: You must specify at least one stream declaration");
        // Create takes the number of streams as a uint8_t, so 256 would arrive as 0.
        if (n > 255)
            return RaiseError(L, "buffer.create: At most 255 stream declarations are allowed: %d", (int)n);
        // lua_Integer can be wider than 32 bits, so the count is compared before it is narrowed
        // for Create; it is positive at this point, which makes the unsigned cast exact.
        if ((uint64_t)count > UINT32_MAX)
            return RaiseError(L, "buffer.create: Failed creating buffer: %s", qeBuffer::GetResultText(qeBuffer::RESULT_BUFFER_SIZE_ERROR));

        WalkDeclarations(L, 2, n, 0);
        qeBuffer::StreamDeclaration* declarations = (qeBuffer::StreamDeclaration*)calloc(n, sizeof(qeBuffer::StreamDeclaration));
        if (!declarations)
            return RaiseError(L, "buffer.create: Failed creating buffer: %s", qeBuffer::GetResultText(qeBuffer::RESULT_ALLOCATION_ERROR));
        WalkDeclarations(L, 2, n, declarations);
        qeBuffer::HBuffer buffer = 0;
        qeBuffer::Result result = qeBuffer::Create((uint32_t)count, declarations, (uint8_t)n, &buffer);
        // Freed before the result is looked at, because RaiseError leaves the function without
        // coming back.
        free(declarations);
        if (result != qeBuffer::RESULT_OK)
            return RaiseError(L, "buffer.create: Failed creating buffer: %s", qeBuffer::GetResultText(result));
        // BUFFER_OWNER_SCRIPT makes Buffer_Gc destroy the buffer once the script lets go of the
        // value.
        PushLuaBuffer(L, LuaHBuffer(buffer, BUFFER_OWNER_SCRIPT));
        return 1;
    }

    // ------------------------------------------------------------------ streams

    static int Buffer_GetStream(lua_State* L)
    {
        qeBuffer::HBuffer buffer = RequireBufferHandle(L, 1);
        uint64_t name = CheckHashOrString(L, 2);
        qeBuffer::ValueType type;
        uint32_t components = 0;
        qeBuffer::Result result = qeBuffer::GetStreamType(buffer, name, &type, &components);
        if (result != qeBuffer::RESULT_OK)
            return RaiseError(L, "Failed to get stream type: %s", qeBuffer::GetResultText(result));
        void* data = 0;
        uint32_t count = 0, value_count = 0, stride = 0;
        result = qeBuffer::GetStream(buffer, name, &data, &count, &value_count, &stride);
        if (result != qeBuffer::RESULT_OK)
            return RaiseError(L, "Failed to get stream bytes: %s", qeBuffer::GetResultText(result));

        LuaBufferStream* stream = (LuaBufferStream*)lua_newuserdata(L, sizeof(LuaBufferStream));
        memset((void*)stream, 0, sizeof(*stream));
        stream->m_Buffer = buffer;
        stream->m_Name = name;
        // The address is cached, so an index access needs no stream lookup. It stays usable only
        // while the buffer is intact, which is why the functions that use it go through
        // RequireLuaBufferStream.
        stream->m_Data = data;
        stream->m_Set = VALUE_ACCESS[type].m_Set;
        stream->m_Get = VALUE_ACCESS[type].m_Get;
        stream->m_Count = count;
        stream->m_Stride = stride;
        stream->m_ValueCount = value_count;
        stream->m_Type = type;
        // Keeps the "buffer" userdata reachable for as long as the stream exists. Without the
        // reference, a script that kept only the stream could have a script-owned buffer collected
        // and destroyed under it.
        lua_pushvalue(L, 1);
        stream->m_BufferRef = Ref(L, LUA_REGISTRYINDEX);
        // Set after m_BufferRef, so Stream_Gc never runs on a stream whose reference field is
        // still the zero fill.
        luaL_getmetatable(L, STREAM_TYPE_NAME);
        lua_setmetatable(L, -2);
        return 1;
    }

    // The stream and the 0-based value index of argument 2; raises when the
    // index lies outside the stream.
    static LuaBufferStream* CheckStreamIndex(lua_State* L, uint32_t* out_index)
    {
        LuaBufferStream* stream = RequireLuaBufferStream(L, 1);
        lua_Number number = luaL_checknumber(L, 2);
        int64_t size = (int64_t)stream->m_Count * stream->m_ValueCount;
        int64_t i = 0;
        // Valid indices run over the components of all elements without gaps. Two elements of 3
        // components give 1 to 6, and index 6 becomes v = 5; ValuePosition adds the stride later.
        // An empty stream has an empty range, so each index fails and gets a message of its own.
        if (!qeScript::NumberToInteger(number, 1, size, &i))
        {
            if (size == 0)
                RaiseError(L, "%s.%s has no addressable indices, size is 0.", "buffer", "bufferstream");
            RaiseError(L, "%s.%s only has valid indices between 1 and %d.", "buffer", "bufferstream", (int)size);
        }
        *out_index = (uint32_t)(i - 1);
        return stream;
    }

    // As the stream's __index is this function, a stream has no methods: a key that is no number,
    // such as a name, raises in CheckStreamIndex.
    static int Stream_Index(lua_State* L)
    {
        uint32_t v = 0;
        LuaBufferStream* stream = CheckStreamIndex(L, &v);
        lua_pushnumber(L, stream->m_Get(stream->m_Data, ValuePosition(v, stream->m_ValueCount, stream->m_Stride)));
        return 1;
    }

    static int Stream_NewIndex(lua_State* L)
    {
        uint32_t v = 0;
        LuaBufferStream* stream = CheckStreamIndex(L, &v);
        double value = luaL_checknumber(L, 3);
        stream->m_Set(stream->m_Data, ValuePosition(v, stream->m_ValueCount, stream->m_Stride), value);
        qeBuffer::IncreaseDataVersion(stream->m_Buffer);
        return 0;
    }

    // Counts values, in step with the valid indices, where # on the buffer counts elements: 4
    // elements of 3 components give 12 here and 4 there.
    static int Stream_Len(lua_State* L)
    {
        LuaBufferStream* stream = RequireLuaBufferStream(L, 1);
        lua_pushinteger(L, (lua_Integer)stream->m_Count * stream->m_ValueCount);
        return 1;
    }

    static int Stream_ToString(lua_State* L)
    {
        LuaBufferStream* stream = RequireLuaBufferStream(L, 1);
        lua_pushfstring(L, "%s.%s({ hash(\"%s\"), buffer.%s, %d })", "buffer", "bufferstream", qeHashReverseSafe64(stream->m_Name),
                        TypeName(stream->m_Type), (int)stream->m_ValueCount);
        return 1;
    }

    static int Stream_Gc(lua_State* L)
    {
        if (!IsLuaBufferStream(L, 1))
            return 0;
        // Released whether or not the buffer is still intact: the reference
        // only keeps the "buffer" userdata alive, whose own collection
        // checks the buffer.
        LuaBufferStream* stream = (LuaBufferStream*)lua_touserdata(L, 1);
        Unref(L, LUA_REGISTRYINDEX, stream->m_BufferRef);
        // The released registry slot may be handed to another reference, so the field must not go
        // on naming it.
        stream->m_BufferRef = LUA_NOREF;
        return 0;
    }

    // ------------------------------------------------------------------ bytes and copies

    static int Buffer_GetBytes(lua_State* L)
    {
        qeBuffer::HBuffer buffer = RequireBufferHandle(L, 1);
        void* bytes = 0;
        uint32_t size = 0;
        qeBuffer::GetBytes(buffer, &bytes, &size);
        // lua_pushlstring copies the bytes with their explicit length, so zero bytes survive and
        // later writes to the buffer do not change the string.
        lua_pushlstring(L, (const char*)bytes, size);
        return 1;
    }

    // Offsets and counts of the copies: never negative.
    static uint32_t CheckCopyArgument(lua_State* L, int index, const char* function)
    {
        // The upper bound makes the narrowing below lossless, and a negative number raises instead
        // of turning into a huge unsigned one: -1 would become 4294967295.
        lua_Integer value = luaL_checkinteger(L, index);
        if (value < 0 || value > (lua_Integer)INT32_MAX)
            RaiseError(L, "buffer.%s: Argument %d must be between 0 and %d: %ld", function, index, INT32_MAX, (long)value);
        return (uint32_t)value;
    }

    // Offsets and count are in values, not elements. Everything is checked before the first value
    // moves, and a count of 0 passes and copies nothing.
    static int Buffer_CopyStream(lua_State* L)
    {
        LuaBufferStream* dst = RequireLuaBufferStream(L, 1);
        uint32_t dst_offset = CheckCopyArgument(L, 2, "copy_stream");
        LuaBufferStream* src = RequireLuaBufferStream(L, 3);
        uint32_t src_offset = CheckCopyArgument(L, 4, "copy_stream");
        uint32_t count = CheckCopyArgument(L, 5, "copy_stream");
        // The copy moves raw bytes of one value size and converts nothing, so equal types are
        // required.
        if (dst->m_Type != src->m_Type)
            return RaiseError(L, "The types of the streams differ. Expected 'buffer.%s', got 'buffer.%s'", TypeName(dst->m_Type),
                              TypeName(src->m_Type));
        if (dst->m_ValueCount != src->m_ValueCount)
            return RaiseError(L, "The type count of the streams differ. Expected %u 'buffer.%s', got %u 'buffer.%s'", dst->m_ValueCount,
                              TypeName(dst->m_Type), src->m_ValueCount, TypeName(src->m_Type));
        // Summed in 64 bits so that offset plus count cannot wrap. A stream of 4 elements with 3
        // components holds 12 values: offset 9 with count 3 fits, count 4 is refused.
        if ((uint64_t)dst_offset + count > (uint64_t)dst->m_Count * dst->m_ValueCount)
            return RaiseError(L, "Trying to write too many values: Stream length: %d, Offset: %d, Values to copy: %d", (int)dst->m_Count,
                              (int)dst_offset, (int)count);
        if ((uint64_t)src_offset + count > (uint64_t)src->m_Count * src->m_ValueCount)
            return RaiseError(L, "Trying to read too many values: Stream length: %d, Offset: %d, Values to copy: %d", (int)src->m_Count,
                              (int)src_offset, (int)count);
        CopyStreamValues(dst->m_Data, dst->m_Stride, dst_offset, src->m_Data, src->m_Stride, src_offset, dst->m_ValueCount,
                         qeBuffer::GetValueTypeSize((qeBuffer::ValueType)dst->m_Type), count);
        return 0;
    }

    static int Buffer_CopyBuffer(lua_State* L)
    {
        qeBuffer::HBuffer dst = RequireBufferHandle(L, 1);
        // The result is dropped: this call and the one for argument 4 only make a wrong argument
        // type raise in argument order, before the count is judged. The offsets are read again
        // below.
        luaL_checkinteger(L, 2);
        qeBuffer::HBuffer src = RequireBufferHandle(L, 3);
        luaL_checkinteger(L, 4);
        lua_Integer count_arg = luaL_checkinteger(L, 5);
        if (count_arg < 1 || count_arg > (lua_Integer)INT32_MAX)
            return RaiseError(L, "Invalid elements to copy: %u", (unsigned)count_arg);
        uint32_t dst_offset = CheckCopyArgument(L, 2, "copy_buffer");
        uint32_t src_offset = CheckCopyArgument(L, 4, "copy_buffer");
        uint32_t count = (uint32_t)count_arg;
        uint32_t dst_count = 0, src_count = 0;
        qeBuffer::GetCount(dst, &dst_count);
        qeBuffer::GetCount(src, &src_count);
        if ((uint64_t)dst_offset + count > dst_count)
            return RaiseError(L, "Trying to write too many elements: Destination buffer length: %u, Offset: %u, Values to copy: %u", dst_count,
                              dst_offset, count);
        if ((uint64_t)src_offset + count > src_count)
            return RaiseError(L, "Trying to read too many elements: Source buffer length: %u, Offset: %u, Values to copy: %u", src_count,
                              src_offset, count);

        uint32_t stream_count = 0;
        // The source's streams drive the copy. Streams that only the destination has are neither
        // required to match nor touched.
        qeBuffer::GetStreamCount(src, &stream_count);
        // Every stream is checked before any value moves.
        for (uint32_t i = 0; i < stream_count; ++i)
        {
            uint64_t name = 0;
            qeBuffer::GetStreamName(src, i, &name);
            qeBuffer::ValueType src_type, dst_type;
            uint32_t src_components = 0, dst_components = 0;
            // Not tested for failure, as the name was just read from this same buffer.
            qeBuffer::GetStreamType(src, name, &src_type, &src_components);
            if (qeBuffer::GetStreamType(dst, name, &dst_type, &dst_components) != qeBuffer::RESULT_OK)
                return RaiseError(L, "buffer.copy_buffer: Destination buffer has no stream named: %s", qeHashReverseSafe64(name));
            if (dst_type != src_type)
                return RaiseError(L, "buffer.copy_buffer: The streams (%s) have mismatching types: %s != %s", qeHashReverseSafe64(name),
                                  TypeName(dst_type), TypeName(src_type));
            if (dst_components != src_components)
                return RaiseError(L, "buffer.copy_buffer: The streams (%s) have mismatching type count: %d != %d", qeHashReverseSafe64(name),
                                  (int)dst_components, (int)src_components);
        }
        for (uint32_t i = 0; i < stream_count; ++i)
        {
            uint64_t name = 0;
            qeBuffer::GetStreamName(src, i, &name);
            void* src_data = 0;
            void* dst_data = 0;
            uint32_t value_count = 0, src_stride = 0, dst_stride = 0;
            qeBuffer::ValueType type;
            qeBuffer::GetStreamType(src, name, &type, &value_count);
            qeBuffer::GetStream(src, name, &src_data, 0, 0, &src_stride);
            qeBuffer::GetStream(dst, name, &dst_data, 0, 0, &dst_stride);
            // Elements are turned into values per stream: with 3 components, offset 2 and count 4
            // become value offset 6 and 12 values.
            CopyStreamValues(dst_data, dst_stride, dst_offset * value_count, src_data, src_stride, src_offset * value_count, value_count,
                             qeBuffer::GetValueTypeSize(type), count * value_count);
        }
        return 0;
    }

    // ------------------------------------------------------------------ metadata

    // Walks the metadata values at `table` (length n, keys 1..n). With
    // `out` null only checks (and may raise); with `out` stores each value
    // at position key - 1 as `type`, which cannot raise after a check.
    static void WalkMetadata(lua_State* L, int table, size_t n, qeBuffer::ValueType type, void* out)
    {
        lua_pushnil(L);
        while (lua_next(L, table) != 0)
        {
            // Tested by type since lua_tonumber would also accept a numeric string, letting "1"
            // and 1 claim the same position.
            if (lua_type(L, -2) != LUA_TNUMBER)
                RaiseError(L, "buffer.set_metadata: Metadata keys must be numbers, got %s", luaL_typename(L, -2));
            lua_Number key = lua_tonumber(L, -2);
            if (key < 1 || key > (lua_Number)n || key != floor(key))
                RaiseError(L, "buffer.set_metadata: Metadata values must be a sequence of %d numbers; unexpected key %g", (int)n, key);
            if (lua_type(L, -1) != LUA_TNUMBER)
                RaiseError(L, "buffer.set_metadata: Metadata values must be numbers, got %s", luaL_typename(L, -1));
            if (out)
            {
                size_t i = (size_t)key - 1;
                double value = lua_tonumber(L, -1);
                // Integer types keep the low bits of the truncated value, as stream writes do: for
                // uint8, 300 is stored as 44 and -1 as 255. Floats use the untruncated value.
                int64_t integer = TruncToInt64(value);
                switch (type)
                {
                case qeBuffer::VALUE_TYPE_UINT8:   ((uint8_t*)out)[i] = (uint8_t)integer; break;
                case qeBuffer::VALUE_TYPE_UINT16:  ((uint16_t*)out)[i] = (uint16_t)integer; break;
                case qeBuffer::VALUE_TYPE_UINT32:  ((uint32_t*)out)[i] = (uint32_t)integer; break;
                case qeBuffer::VALUE_TYPE_INT8:    ((int8_t*)out)[i] = (int8_t)integer; break;
                case qeBuffer::VALUE_TYPE_INT16:   ((int16_t*)out)[i] = (int16_t)integer; break;
                case qeBuffer::VALUE_TYPE_INT32:   ((int32_t*)out)[i] = (int32_t)integer; break;
                case qeBuffer::VALUE_TYPE_FLOAT32: ((float*)out)[i] = (float)value; break;
                // Reached only by the 64-bit types, which Buffer_SetMetadata refuses beforehand.
                default: break;
                }
            }
            lua_pop(L, 1);
        }
    }

    static int Buffer_SetMetadata(lua_State* L)
    {
        qeBuffer::HBuffer buffer = RequireBufferHandle(L, 1);
        uint64_t name = CheckHashOrString(L, 2);
        luaL_checktype(L, 3, LUA_TTABLE);
        lua_Integer type_arg = luaL_checkinteger(L, 4);
        size_t n = lua_objlen(L, 3);
        if (n == 0)
            return RaiseError(L, "invalid metadata");
        // The unsigned cast makes a negative type huge, so one comparison refuses both ends of the
        // range.
        if ((uint64_t)type_arg > qeBuffer::VALUE_TYPE_FLOAT32)
            return RaiseError(L, "invalid metadata value type supplied: %ld", (long)type_arg);
        qeBuffer::ValueType type = (qeBuffer::ValueType)type_arg;
        if (type == qeBuffer::VALUE_TYPE_UINT64 || type == qeBuffer::VALUE_TYPE_INT64)
            return RaiseError(L, "64 bit integer metadata are not supported.");
        // The buffer keeps a metadata array's count in 8 bits.
        if (n > 255)
            return RaiseError(L, "cannot set metadata for buffer: %s", qeBuffer::GetResultText(qeBuffer::RESULT_METADATA_INVALID));

        WalkMetadata(L, 3, n, type, 0);
        void* values = calloc(n, qeBuffer::GetValueTypeSize(type));
        if (!values)
            return RaiseError(L, "cannot set metadata for buffer: %s", qeBuffer::GetResultText(qeBuffer::RESULT_ALLOCATION_ERROR));
        WalkMetadata(L, 3, n, type, values);
        qeBuffer::Result result = qeBuffer::SetMetadata(buffer, name, values, (uint32_t)n, type);
        free(values);
        if (result != qeBuffer::RESULT_OK)
            return RaiseError(L, "cannot set metadata for buffer: %s", qeBuffer::GetResultText(result));
        return 0;
    }

    static int Buffer_GetMetadata(lua_State* L)
    {
        qeBuffer::HBuffer buffer = RequireBufferHandle(L, 1);
        uint64_t name = CheckHashOrString(L, 2);
        void* values = 0;
        uint32_t count = 0;
        qeBuffer::ValueType type;
        qeBuffer::Result result = qeBuffer::GetMetadata(buffer, name, &values, &count, &type);
        // Missing metadata is an expected answer rather than an error, given as nil for both the
        // values and the type.
        if (result == qeBuffer::RESULT_METADATA_MISSING)
        {
            lua_pushnil(L);
            lua_pushnil(L);
            return 2;
        }
        if (result != qeBuffer::RESULT_OK)
            return RaiseError(L, "error getting metadata for buffer: %s", qeBuffer::GetResultText(result));
        if (type == qeBuffer::VALUE_TYPE_UINT64 || type == qeBuffer::VALUE_TYPE_INT64)
            return RaiseError(L, "retrieving 64 bit integer metadata is not supported");
        lua_createtable(L, (int)count, 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            // Integers pass through a double in m_Get, which is exact because the types left here
            // have at most 32 bits.
            if (type == qeBuffer::VALUE_TYPE_FLOAT32)
                lua_pushnumber(L, ((const float*)values)[i]);
            else
                lua_pushinteger(L, (lua_Integer)VALUE_ACCESS[type].m_Get(values, i));
            lua_rawseti(L, -2, (int)i + 1);
        }
        // The type is the same number as the module's constants, so a script can hand both results
        // back to set_metadata.
        lua_pushinteger(L, type);
        return 2;
    }

    // ------------------------------------------------------------------ "buffer" meta functions

    static int Buffer_Gc(lua_State* L)
    {
        // The tests here return quietly instead of raising, since a collected wrapper may well
        // outlive its buffer. Native buffers match neither branch below: collecting their wrapper
        // leaves the buffer alone.
        if (!IsLuaBuffer(L, 1))
            return 0;
        LuaHBuffer* wrapper = (LuaHBuffer*)lua_touserdata(L, 1);
        if (!wrapper->IsResourceAlive())
            return 0;
        qeBuffer::HBuffer handle = wrapper->GetHandle();
        if (handle == 0 || !qeBuffer::IsIntact(handle))
            return 0;
        if (wrapper->m_Owner == BUFFER_OWNER_SCRIPT)
        {
            qeBuffer::Destroy(handle);
        }
        else if (wrapper->m_Owner == BUFFER_OWNER_RESOURCE && wrapper->m_ResourceVersion != 0xFFFF)
        {
            // Only the reference taken for this wrapper, which kept the
            // resource's descriptor alive under its path. A reload keeps the
            // descriptor and its reference count (it only issues a new
            // version), so the reference is given back after one as well.
            uint64_t path_hash = 0;
            qeResource::GetPath(g_Factory, wrapper->m_BufferRes, &path_hash);
            // The path is compared as well, since the address alone could by now belong to the
            // descriptor of another resource, whose reference is not this wrapper's to release.
            if (path_hash == wrapper->m_ResourcePathHash)
                qeResource::Release(g_Factory, wrapper->m_BufferRes);
        }
        return 0;
    }

    // The length is in elements, the unit of buffer.create and copy_buffer, whatever the number of
    // streams or components.
    static int Buffer_Len(lua_State* L)
    {
        qeBuffer::HBuffer buffer = RequireBufferHandle(L, 1);
        uint32_t count = 0;
        qeBuffer::GetCount(buffer, &count);
        lua_pushinteger(L, count);
        return 1;
    }

    static int Buffer_ToString(lua_State* L)
    {
        qeBuffer::HBuffer buffer = RequireBufferHandle(L, 1);
        uint32_t count = 0, version = 0, stream_count = 0;
        qeBuffer::GetCount(buffer, &count);
        qeBuffer::GetDataVersion(buffer, &version);
        qeBuffer::GetStreamCount(buffer, &stream_count);
        // Each piece is cut at 128 bytes, so a long name never overruns.
        size_t size = (size_t)stream_count * 128 + 64;
        char* text = (char*)malloc(size);
        if (!text)
            return RaiseError(L, "Out of memory");
        char piece[128];
        qeFormatString(piece, sizeof(piece), "buffer.%s(count = %d, version = %u, handle = %u, ", "buffer", (int)count, version, buffer);
        qeStrCopy(text, piece, size);
        for (uint32_t i = 0; i < stream_count; ++i)
        {
            uint64_t name = 0;
            qeBuffer::ValueType type;
            uint32_t components = 0;
            qeBuffer::GetStreamName(buffer, i, &name);
            qeBuffer::GetStreamType(buffer, name, &type, &components);
            qeFormatString(piece, sizeof(piece), "{ hash(\"%s\"), buffer.%s, %d }%s", qeHashReverseSafe64(name), TypeName(type),
                           (int)components, i + 1 < stream_count ? ", " : "");
            qeStrAppend(text, piece, size);
        }
        qeStrAppend(text, ")", size);
        lua_pushstring(L, text);
        free(text);
        return 1;
    }

    // ------------------------------------------------------------------ registration

    static const luaL_Reg BUFFER_FUNCTIONS[] = {
        {"create", Buffer_Create},
        {"get_stream", Buffer_GetStream},
        {"get_bytes", Buffer_GetBytes},
        {"copy_stream", Buffer_CopyStream},
        {"copy_buffer", Buffer_CopyBuffer},
        {"set_metadata", Buffer_SetMetadata},
        {"get_metadata", Buffer_GetMetadata},
        {0, 0},
    };

    // No __index here: method lookup on a buffer goes to BUFFER_FUNCTIONS, which is registered
    // next to this table.
    static const luaL_Reg BUFFER_META[] = {
        {"__gc", Buffer_Gc},
        {"__tostring", Buffer_ToString},
        {"__len", Buffer_Len},
        {0, 0},
    };

    // Here __index and __newindex are functions, so square brackets read and write values. The
    // zero entry ends the list, as in each of these tables.
    static const luaL_Reg STREAM_META[] = {
        {"__gc", Stream_Gc},
        {"__tostring", Stream_ToString},
        {"__len", Stream_Len},
        {"__index", Stream_Index},
        {"__newindex", Stream_NewIndex},
        {0, 0},
    };

    // Has to run before any buffer is pushed: PushLuaBuffer relies on the registered metatable,
    // the type tests on the hashes, and resource wrappers on g_Factory. Without a Lua state
    // nothing is set and the module stays unregistered.
    void ScriptBufferRegister(const ScriptModuleContext& context)
    {
        lua_State* L = context.m_LuaState;
        if (!L)
            return;
        QE_LUA_STACK_CHECK(L, 0);
        g_Factory = context.m_Factory;
        // The methods of "buffer" are the module's functions.
        g_BufferTypeHash = RegisterUserType(L, BUFFER_TYPE_NAME, BUFFER_FUNCTIONS, BUFFER_META);
        g_StreamTypeHash = RegisterUserType(L, STREAM_TYPE_NAME, 0, STREAM_META);
        lua_getglobal(L, "buffer");
        // Each value type becomes a constant with its enum number, the one that buffer.create
        // expects in "type" and set_metadata as its fourth argument.
        for (uint32_t type = 0; type < qeBuffer::MAX_VALUE_TYPE_COUNT; ++type)
        {
            lua_pushinteger(L, type);
            lua_setfield(L, -2, TypeName(type));
        }
        lua_pop(L, 1);
    }
}
