// The Lua vector maths types "vector", "vector3", "vector4", "quat" and
// "matrix4": the native helpers and the metamethods.
//
// Functions here that may raise Lua errors keep only trivially destructible
// locals: a raised error unwinds through them.
#include <qesdk/script/script_vmath.h>
#include "script/script_vmath_private.h"

#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>

namespace qeScript
{
    using qeVMath::FloatVector;
    using qeVMath::Matrix4;
    using qeVMath::Quat;
    using qeVMath::Vector3;
    using qeVMath::Vector4;

    // Prefix of the type names in error messages, as in "vmath.vector3 only has fields x, y, z.";
    // most tostring and concatenation formats spell it out themselves and have to change with it.
    const char VMATH_MODULE_NAME[] = "vmath";

    // Indexed by VmathType.
    static const char* const VMATH_TYPE_NAMES[VMATH_TYPE_UNKNOWN] = {
        "vector3", "vector4", "quat", "matrix4", "vector",
    };

    // Type hashes, indexed by VmathType; 0 until the types are registered.
    static uint32_t g_TypeHashes[VMATH_TYPE_UNKNOWN] = {};

    // The metatables of the state that registered the types last: a type
    // check of that state's values compares one pointer instead of looking
    // the type hash up in the metatable, and a push takes the metatable by
    // its registry reference instead of interning the type name. Other
    // states take the lookups.
    static KeptMetatable g_Metatables[VMATH_TYPE_UNKNOWN] = {};

    // The component keys "x", "y", "z" and "w" as the state that kept the
    // metatables interned them (anchored in its registry under the address
    // of COMPONENT_KEYS_ANCHOR): strings are interned per state, so a key of
    // that state is one of them exactly when it is that very string. Valid
    // while g_Metatables holds that state's tables.
    static const char* g_ComponentKeys[4] = {};
    // Only the address counts: as a light userdata key it is unique in the process and cannot
    // collide with a registry's string or number keys.
    static const char  COMPONENT_KEYS_ANCHOR = 0;

    static void PushMetatable(lua_State* L, VmathType type)
    {
        PushKeptMetatable(L, g_Metatables[type], VMATH_TYPE_NAMES[type]);
    }

    // Full userdata blocks are aligned for the Lua 5.1 API's user alignment
    // (double, pointer, long): 8 bytes.
    static const uintptr_t USERDATA_ALIGNMENT = 8;

    const char* GetVmathTypeName(VmathType type)
    {
        // Compared as int, so that a negative value is caught whatever type the compiler gives the
        // enum. VMATH_TYPE_UNKNOWN follows the real types and serves as their count; it gives null
        // too.
        if ((int)type < 0 || (int)type >= VMATH_TYPE_UNKNOWN)
            return 0;
        return VMATH_TYPE_NAMES[type];
    }

    // Formats with lua_pushvfstring, whose "%f" takes a lua_Number and which supports only a few
    // plain conversions, without widths or precisions. Callers count on it not returning.
    int RaiseLuaFormatted(lua_State* L, const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        lua_pushvfstring(L, format, args);
        va_end(args);
        // The finished text goes in as an argument and not as the format, so a percent sign inside
        // it is not read as a conversion again.
        return RaiseError(L, "%s", lua_tostring(L, -1));
    }

    // ---------------------------------------------------------------------
    // Payloads

    // Block size of a userdata holding a T at its first alignof(T) address.
    template <typename T>
    static size_t BlockSize()
    {
        // The extra bytes cover the largest shift Payload can make. A 16-byte T aligned to 16
        // needs 16 + 8 = 24 bytes; a T aligned to 8 or less is never shifted and gets sizeof(T).
        return sizeof(T) + (alignof(T) > USERDATA_ALIGNMENT ? alignof(T) - USERDATA_ALIGNMENT : 0);
    }

    // Rounds the block's address up to alignof(T). The same block gives the same result each time,
    // so no offset has to be stored. Null stays null, which the To* functions use to report a
    // wrong type.
    template <typename T>
    static T* Payload(void* block)
    {
        if (block == 0)
            return 0;
        // alignof is a power of two, so with an alignment of 16 a block at 0x1008 gives (0x1008 +
        // 15) & ~15 = 0x1010, 8 bytes in.
        uintptr_t mask = (uintptr_t)alignof(T) - 1;
        return (T*)(((uintptr_t)block + mask) & ~mask);
    }

    static bool IsType(lua_State* L, int index, VmathType type)
    {
        uint32_t type_hash = g_TypeHashes[type];
        // Until registration the hash is 0, and GetVmathType treats a 0 from GetUserType as no
        // known type. Without this test such a value would match a type that is not registered
        // yet.
        if (type_hash == 0)
            return false;
        // An equal pointer settles the matter, but a different one proves nothing, since another
        // state has its own metatable for the same type; the hash decides then.
        return HasKeptMetatable(L, index, g_Metatables[type]) || GetUserType(L, index) == type_hash;
    }

    static void* ToBlock(lua_State* L, int index, VmathType type)
    {
        return IsType(L, index, type) ? lua_touserdata(L, index) : 0;
    }

    // The type check of the Check* helpers, without the NaN check.
    template <typename T>
    static T* CheckPayload(lua_State* L, int index, VmathType type)
    {
        if (IsType(L, index, type))
            return Payload<T>(lua_touserdata(L, index));
        // Callers dereference the result without a null test, so they rely on CheckUserType
        // raising an error for a value of the wrong type.
        return Payload<T>(CheckUserType(L, index, g_TypeHashes[type], 0));
    }

    // Leaves a new userdata with a copy of value on top of the stack. The returned pointer lies
    // inside that userdata and is good only while Lua can still reach it.
    template <typename T>
    static T* PushNew(lua_State* L, const T& value, VmathType type)
    {
        size_t size  = BlockSize<T>();
        void*  block = lua_newuserdata(L, size);
        // BlockSize reserves room for blocks that start at a multiple of 8; with a lower alignment
        // the shifted payload could run past the end.
        QE_ASSERT(((uintptr_t)block & (USERDATA_ALIGNMENT - 1)) == 0);
        T* payload = Payload<T>(block);
        *payload = value;
        PushMetatable(L, type);
        lua_setmetatable(L, -2);
        return payload;
    }

    bool IsVector3(lua_State* L, int index) { return IsType(L, index, VMATH_TYPE_VECTOR3); }
    bool IsVector4(lua_State* L, int index) { return IsType(L, index, VMATH_TYPE_VECTOR4); }
    bool IsQuat(lua_State* L, int index) { return IsType(L, index, VMATH_TYPE_QUAT); }
    bool IsMatrix4(lua_State* L, int index) { return IsType(L, index, VMATH_TYPE_MATRIX4); }
    bool IsVector(lua_State* L, int index) { return IsType(L, index, VMATH_TYPE_VECTOR); }

    // Points into memory that Lua owns: writing through it changes the script's value, and the
    // pointer must not outlive that value. The type is tested here, but NaN is not.
    Vector3* ToVector3(lua_State* L, int index) { return Payload<Vector3>(ToBlock(L, index, VMATH_TYPE_VECTOR3)); }
    Vector4* ToVector4(lua_State* L, int index) { return Payload<Vector4>(ToBlock(L, index, VMATH_TYPE_VECTOR4)); }
    Quat*    ToQuat(lua_State* L, int index) { return Payload<Quat>(ToBlock(L, index, VMATH_TYPE_QUAT)); }
    Matrix4* ToMatrix4(lua_State* L, int index) { return Payload<Matrix4>(ToBlock(L, index, VMATH_TYPE_MATRIX4)); }

    FloatVector* ToVector(lua_State* L, int index)
    {
        // The userdata holds a pointer to the FloatVector and not the numbers, so null means
        // either a value of another type or a vector that Vector_gc has already emptied.
        LuaVectorUserdata* block = (LuaVectorUserdata*)ToBlock(L, index, VMATH_TYPE_VECTOR);
        return block ? block->m_Vector : 0;
    }

    // The arithmetic takes its operands from here, so a NaN raises with the argument's number and
    // components instead of spreading into further results. Infinities pass.
    Vector3* CheckVector3(lua_State* L, int index)
    {
        Vector3* v = CheckPayload<Vector3>(L, index, VMATH_TYPE_VECTOR3);
        if (isnan(v->x) || isnan(v->y) || isnan(v->z))
            RaiseLuaFormatted(L, "argument #%d contains one or more values which are not numbers: vmath.vector3(%f, %f, %f)",
                              index, (lua_Number)v->x, (lua_Number)v->y, (lua_Number)v->z);
        return v;
    }

    Vector4* CheckVector4(lua_State* L, int index)
    {
        Vector4* v = CheckPayload<Vector4>(L, index, VMATH_TYPE_VECTOR4);
        if (isnan(v->x) || isnan(v->y) || isnan(v->z) || isnan(v->w))
            RaiseLuaFormatted(L, "argument #%d contains one or more values which are not numbers: vmath.vector4(%f, %f, %f, %f)",
                              index, (lua_Number)v->x, (lua_Number)v->y, (lua_Number)v->z, (lua_Number)v->w);
        return v;
    }

    Quat* CheckQuat(lua_State* L, int index)
    {
        Quat* q = CheckPayload<Quat>(L, index, VMATH_TYPE_QUAT);
        if (isnan(q->x) || isnan(q->y) || isnan(q->z) || isnan(q->w))
            RaiseLuaFormatted(L, "argument #%d contains one or more values which are not numbers: vmath.quat(%f, %f, %f, %f)",
                              index, (lua_Number)q->x, (lua_Number)q->y, (lua_Number)q->z, (lua_Number)q->w);
        return q;
    }

    // Element (row, column) as a Lua number.
    static lua_Number E(const Matrix4* m, int row, int col)
    {
        // The matrix is stored by column, so the column is the first subscript: row 1, column 2 is
        // m_Col[2][1].
        return (lua_Number)m->m_Col[col][row];
    }

    Matrix4* CheckMatrix4(lua_State* L, int index)
    {
        Matrix4* m = CheckPayload<Matrix4>(L, index, VMATH_TYPE_MATRIX4);
        bool has_nan = false;
        // i runs down the columns: i = 6 is m_Col[1][2], which is row 2 of column 1. The order
        // does not matter for the test, while the message lists the elements row by row.
        for (int i = 0; i < 16; ++i)
            has_nan = has_nan || isnan(m->m_Col[i / 4][i % 4]);
        if (has_nan)
            RaiseLuaFormatted(L, "argument #%d contains one or more values which are not numbers: "
                                 "vmath.matrix4(%f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f)",
                              index,
                              E(m, 0, 0), E(m, 0, 1), E(m, 0, 2), E(m, 0, 3),
                              E(m, 1, 0), E(m, 1, 1), E(m, 1, 2), E(m, 1, 3),
                              E(m, 2, 0), E(m, 2, 1), E(m, 2, 2), E(m, 2, 3),
                              E(m, 3, 0), E(m, 3, 1), E(m, 3, 2), E(m, 3, 3));
        return m;
    }

    // Checks the type only; the elements are not searched for NaN, unlike those of the fixed-size
    // types.
    FloatVector* CheckVector(lua_State* L, int index)
    {
        LuaVectorUserdata* block = (LuaVectorUserdata*)CheckUserType(L, index, g_TypeHashes[VMATH_TYPE_VECTOR], 0);
        return block->m_Vector;
    }

    void PushVector3(lua_State* L, const Vector3& value) { PushNew(L, value, VMATH_TYPE_VECTOR3); }
    void PushVector4(lua_State* L, const Vector4& value) { PushNew(L, value, VMATH_TYPE_VECTOR4); }
    void PushQuat(lua_State* L, const Quat& value) { PushNew(L, value, VMATH_TYPE_QUAT); }
    void PushMatrix4(lua_State* L, const Matrix4& value) { PushNew(L, value, VMATH_TYPE_MATRIX4); }

    // Hands the vector over to Lua: the userdata keeps the pointer and Vector_gc deletes it on
    // collection. So it must come from new, and the caller must neither delete it nor push it a
    // second time.
    void PushVector(lua_State* L, FloatVector* vector)
    {
        LuaVectorUserdata* block = (LuaVectorUserdata*)lua_newuserdata(L, sizeof(LuaVectorUserdata));
        // Set before the metatable brings __gc along, so that Vector_gc cannot find an unset
        // pointer if a collection starts in between.
        block->m_Vector = vector;
        PushMetatable(L, VMATH_TYPE_VECTOR);
        lua_setmetatable(L, -2);
    }

    // A value that is no vmath type is logged and gives VMATH_TYPE_UNKNOWN with *out null. A
    // vector3, vector4, quat or matrix4 that holds NaN raises instead, because its payload comes
    // from the Check* functions.
    VmathType GetVmathType(lua_State* L, int index, void** out)
    {
        *out = 0;
        if (lua_type(L, index) != LUA_TUSERDATA)
        {
            qeLogError("Argument %d is not userdata.", index);
            return VMATH_TYPE_UNKNOWN;
        }
        uint32_t type_hash = GetUserType(L, index);
        // The entries of g_TypeHashes are 0 before registration, so a hash of 0 must not reach the
        // comparisons.
        if (type_hash != 0)
        {
            if (type_hash == g_TypeHashes[VMATH_TYPE_VECTOR3])
            {
                *out = CheckVector3(L, index);
                return VMATH_TYPE_VECTOR3;
            }
            if (type_hash == g_TypeHashes[VMATH_TYPE_VECTOR4])
            {
                *out = CheckVector4(L, index);
                return VMATH_TYPE_VECTOR4;
            }
            if (type_hash == g_TypeHashes[VMATH_TYPE_VECTOR])
            {
                *out = ToVector(L, index);
                return VMATH_TYPE_VECTOR;
            }
            if (type_hash == g_TypeHashes[VMATH_TYPE_QUAT])
            {
                *out = CheckQuat(L, index);
                return VMATH_TYPE_QUAT;
            }
            if (type_hash == g_TypeHashes[VMATH_TYPE_MATRIX4])
            {
                *out = CheckMatrix4(L, index);
                return VMATH_TYPE_MATRIX4;
            }
        }
        qeLogError("Userdata type can not be determined for argument %d.", index);
        return VMATH_TYPE_UNKNOWN;
    }

    // ---------------------------------------------------------------------
    // Shared metamethod pieces

    // The component a vector3, vector4 or quat key names, by its first
    // character only (so "xylophone" reads x); -1 for any other key.
    static int ComponentOfKey(lua_State* L, int components)
    {
        const char* key = luaL_checklstring(L, 2, 0);
        switch (key[0])
        {
            case 'x': return 0;
            case 'y': return 1;
            case 'z': return 2;
            case 'w': return components == 4 ? 3 : -1;
            default:  return -1;
        }
    }

    static int RaiseOnlyFields(lua_State* L, VmathType type)
    {
        if (type == VMATH_TYPE_VECTOR3)
            return RaiseError(L, "%s.%s only has fields x, y, z.", VMATH_MODULE_NAME, VMATH_TYPE_NAMES[type]);
        return RaiseError(L, "%s.%s only has fields x, y, z, w.", VMATH_MODULE_NAME, VMATH_TYPE_NAMES[type]);
    }

    // Pushes the text snprintf makes of format into a scratch buffer of size
    // bytes (cut at the buffer's end), as the concatenation metamethods do.
    static void PushCut(lua_State* L, size_t size, const char* format, ...)
    {
        // A userdata as buffer is freed by Lua even if lua_pushstring raises for lack of memory; a
        // plain allocation would leak then.
        char* scratch = (char*)lua_newuserdata(L, size);
        va_list args;
        va_start(args, format);
        vsnprintf(scratch, size, format, args);
        va_end(args);
        lua_pushstring(L, scratch);
        lua_remove(L, -2);
    }

    // The component a metamethod's arguments name when they are the usual
    // ones: argument 1 a value of the keeping state (by its metatable) and
    // the key one of that state's interned keys; -1 otherwise, when the
    // general checks decide. Leaves the metatable of argument 1 on the
    // stack: the metamethods return their results from the top.
    static int FastComponent(lua_State* L, VmathType type, int components, void** out_block)
    {
        const KeptMetatable& kept = g_Metatables[type];
        // The last comparison turns away values of other states, for which g_ComponentKeys means
        // nothing. The type test comes first, and lua_getmetatable pushes nothing when a value has
        // no metatable.
        if (kept.m_Table == 0 || lua_type(L, 1) != LUA_TUSERDATA || !lua_getmetatable(L, 1) || lua_topointer(L, -1) != kept.m_Table)
            return -1;
        // A number key becomes its text here as luaL_checklstring would make it.
        const char* key = lua_tolstring(L, 2, 0);
        // Compares addresses, not characters. A longer key, or one that is no string and gives
        // null, matches nothing and goes the general way. The bound keeps "w" from matching on a
        // vector3.
        for (int i = 0; i < components; ++i)
        {
            if (key == g_ComponentKeys[i])
            {
                *out_block = lua_touserdata(L, 1);
                return i;
            }
        }
        return -1;
    }

    template <typename T, int N, VmathType TYPE>
    static int Components_index(lua_State* L)
    {
        void* block = 0;
        int fast = FastComponent(L, TYPE, N, &block);
        if (fast >= 0)
        {
            lua_pushnumber(L, (lua_Number)(*Payload<T>(block))[fast]);
            return 1;
        }
        // The general way, for values of other states and for keys known by their first character
        // only. It leaves out the NaN check, so a script can still read the components of a value
        // that holds NaN.
        T*  v         = CheckPayload<T>(L, 1, TYPE);
        int component = ComponentOfKey(L, N);
        if (component < 0)
            return RaiseOnlyFields(L, TYPE);
        lua_pushnumber(L, (lua_Number)(*v)[component]);
        return 1;
    }

    template <typename T, int N, VmathType TYPE>
    static int Components_newindex(lua_State* L)
    {
        void* block = 0;
        // The metatable that FastComponent leaves behind lies above the arguments, so the new
        // value is still found at index 3.
        int fast = FastComponent(L, TYPE, N, &block);
        if (fast >= 0)
        {
            (*Payload<T>(block))[fast] = (float)luaL_checknumber(L, 3);
            return 0;
        }
        T*  v         = CheckPayload<T>(L, 1, TYPE);
        int component = ComponentOfKey(L, N);
        // The key is judged before the value, so an unknown field with a wrong value reports the
        // field.
        if (component < 0)
            return RaiseOnlyFields(L, TYPE);
        (*v)[component] = (float)luaL_checknumber(L, 3);
        return 0;
    }

    template <typename T, int N, VmathType TYPE>
    static int Components_eq(lua_State* L)
    {
        T* a = IsType(L, 1, TYPE) ? Payload<T>(lua_touserdata(L, 1)) : 0;
        T* b = IsType(L, 2, TYPE) ? Payload<T>(lua_touserdata(L, 2)) : 0;
        bool equal = a != 0 && b != 0;
        // An exact comparison: a value with a NaN component equals nothing, not even a copy of
        // itself, while 0 and -0 are equal.
        for (int i = 0; equal && i < N; ++i)
            equal = (*a)[i] == (*b)[i];
        lua_pushboolean(L, equal);
        return 1;
    }

    // ---------------------------------------------------------------------
    // vector3

    static int Vector3_tostring(lua_State* L)
    {
        Vector3* v = CheckPayload<Vector3>(L, 1, VMATH_TYPE_VECTOR3);
        // "%f" prints here the way "%.14g" does in printf, without trailing zeros:
        // "vmath.vector3(1, 0.5, 0)". The NaN check is left out above, so that any vector3 can be
        // printed.
        lua_pushfstring(L, "vmath.%s(%f, %f, %f)", VMATH_TYPE_NAMES[VMATH_TYPE_VECTOR3],
                        (lua_Number)v->x, (lua_Number)v->y, (lua_Number)v->z);
        return 1;
    }

    static int Vector3_add(lua_State* L)
    {
        Vector3* a = CheckVector3(L, 1);
        Vector3* b = CheckVector3(L, 2);
        PushVector3(L, *a + *b);
        return 1;
    }

    static int Vector3_sub(lua_State* L)
    {
        Vector3* a = CheckVector3(L, 1);
        Vector3* b = CheckVector3(L, 2);
        PushVector3(L, *a - *b);
        return 1;
    }

    // Lua calls this also when only the right operand is a vector3, hence the two branches. Two
    // vector3 values raise, because the first branch demands a number at index 2.
    static int Vector3_mul(lua_State* L)
    {
        if (IsVector3(L, 1))
        {
            float    s = (float)luaL_checknumber(L, 2);
            Vector3* v = CheckVector3(L, 1);
            PushVector3(L, *v * s);
        }
        else
        {
            float    s = (float)luaL_checknumber(L, 1);
            Vector3* v = CheckVector3(L, 2);
            PushVector3(L, *v * s);
        }
        return 1;
    }

    // Takes the vector3 on the left only: for 1 / v the number arrives as argument 1 and
    // CheckVector3 raises.
    static int Vector3_div(lua_State* L)
    {
        Vector3* v = CheckVector3(L, 1);
        float    s = (float)luaL_checknumber(L, 2);
        PushVector3(L, *v / s);
        return 1;
    }

    // Lua 5.1 passes the operand of a unary minus twice; only the first is used.
    static int Vector3_unm(lua_State* L)
    {
        Vector3* v = CheckVector3(L, 1);
        PushVector3(L, -*v);
        return 1;
    }

    // The text must stand on the left. Lua calls this for v .. "text" too, but argument 1 is then
    // the vector3 and luaL_checklstring raises. A number on the left is turned into its text.
    static int Vector3_concat(lua_State* L)
    {
        size_t      length;
        const char* text = luaL_checklstring(L, 1, &length);
        Vector3*    v    = CheckVector3(L, 2);
        // The fixed text "vmath.vector3(, , )" takes 19 characters and the terminating zero 1.
        // That leaves 77 - 20 = 57 bytes, or 19 for each number.
        PushCut(L, length + 77, "%svmath.vector3(%.14g, %.14g, %.14g)", text, (double)v->x, (double)v->y, (double)v->z);
        return 1;
    }

    // ---------------------------------------------------------------------
    // vector4

    static int Vector4_tostring(lua_State* L)
    {
        Vector4* v = CheckPayload<Vector4>(L, 1, VMATH_TYPE_VECTOR4);
        lua_pushfstring(L, "vmath.%s(%f, %f, %f, %f)", VMATH_TYPE_NAMES[VMATH_TYPE_VECTOR4],
                        (lua_Number)v->x, (lua_Number)v->y, (lua_Number)v->z, (lua_Number)v->w);
        return 1;
    }

    static int Vector4_add(lua_State* L)
    {
        Vector4* a = CheckVector4(L, 1);
        Vector4* b = CheckVector4(L, 2);
        PushVector4(L, *a + *b);
        return 1;
    }

    static int Vector4_sub(lua_State* L)
    {
        Vector4* a = CheckVector4(L, 1);
        Vector4* b = CheckVector4(L, 2);
        PushVector4(L, *a - *b);
        return 1;
    }

    // Lua asks the left operand's metatable first: a matrix4 times a vector4 goes to Matrix4_mul,
    // while a vector4 times a matrix4 ends here and raises at the number check.
    static int Vector4_mul(lua_State* L)
    {
        if (IsVector4(L, 1))
        {
            float    s = (float)luaL_checknumber(L, 2);
            Vector4* v = CheckVector4(L, 1);
            PushVector4(L, *v * s);
        }
        else
        {
            float    s = (float)luaL_checknumber(L, 1);
            Vector4* v = CheckVector4(L, 2);
            PushVector4(L, *v * s);
        }
        return 1;
    }

    static int Vector4_div(lua_State* L)
    {
        Vector4* v = CheckVector4(L, 1);
        float    s = (float)luaL_checknumber(L, 2);
        PushVector4(L, *v / s);
        return 1;
    }

    static int Vector4_unm(lua_State* L)
    {
        Vector4* v = CheckVector4(L, 1);
        PushVector4(L, -*v);
        return 1;
    }

    static int Vector4_concat(lua_State* L)
    {
        size_t      length;
        const char* text = luaL_checklstring(L, 1, &length);
        Vector4*    v    = CheckVector4(L, 2);
        // 21 fixed characters and the zero leave 98 - 22 = 76 bytes, again 19 for each number.
        PushCut(L, length + 98, "%svmath.vector4(%.14g, %.14g, %.14g, %.14g)", text,
                (double)v->x, (double)v->y, (double)v->z, (double)v->w);
        return 1;
    }

    // ---------------------------------------------------------------------
    // quat

    static int Quat_tostring(lua_State* L)
    {
        Quat* q = CheckPayload<Quat>(L, 1, VMATH_TYPE_QUAT);
        lua_pushfstring(L, "vmath.%s(%f, %f, %f, %f)", VMATH_TYPE_NAMES[VMATH_TYPE_QUAT],
                        (lua_Number)q->x, (lua_Number)q->y, (lua_Number)q->z, (lua_Number)q->w);
        return 1;
    }

    // The product of quaternions depends on their order, so a has to stay the left factor. A
    // number on either side raises; there is no scaling.
    static int Quat_mul(lua_State* L)
    {
        Quat* a = CheckQuat(L, 1);
        Quat* b = CheckQuat(L, 2);
        PushQuat(L, *a * *b);
        return 1;
    }

    static int Quat_concat(lua_State* L)
    {
        size_t      length;
        const char* text = luaL_checklstring(L, 1, &length);
        Quat*       q    = CheckQuat(L, 2);
        // The name is 3 characters shorter than "vector4", hence 95 bytes where Vector4_concat
        // takes 98.
        PushCut(L, length + 95, "%svmath.quat(%.14g, %.14g, %.14g, %.14g)", text,
                (double)q->x, (double)q->y, (double)q->z, (double)q->w);
        return 1;
    }

    // ---------------------------------------------------------------------
    // matrix4

    static int Matrix4_tostring(lua_State* L)
    {
        Matrix4* m = CheckPayload<Matrix4>(L, 1, VMATH_TYPE_MATRIX4);
        lua_pushfstring(L, "vmath.%s(%f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f)",
                        VMATH_TYPE_NAMES[VMATH_TYPE_MATRIX4],
                        E(m, 0, 0), E(m, 0, 1), E(m, 0, 2), E(m, 0, 3),
                        E(m, 1, 0), E(m, 1, 1), E(m, 1, 2), E(m, 1, 3),
                        E(m, 2, 0), E(m, 2, 1), E(m, 2, 2), E(m, 2, 3),
                        E(m, 3, 0), E(m, 3, 1), E(m, 3, 2), E(m, 3, 3));
        return 1;
    }

    // Serves as the range check for MatrixKey: a digit above 3 would index past the four rows or
    // columns.
    static bool IsDigit0To3(char c)
    {
        return c >= '0' && c <= '3';
    }

    // Keys are told apart by length and digits only: "?RC" names element
    // (row R, column C), "?C" names column C. Sets row to -1 for a column key;
    // false for any other key.
    static bool MatrixKey(lua_State* L, int* row, int* col)
    {
        size_t      length;
        const char* key = luaL_checklstring(L, 2, &length);
        // "m12" gives row 1, column 2. The length is tested first, so both digits exist when they
        // are read.
        if (length == 3 && IsDigit0To3(key[1]) && IsDigit0To3(key[2]))
        {
            *row = key[1] - '0';
            *col = key[2] - '0';
            return true;
        }
        if (length == 2 && IsDigit0To3(key[1]))
        {
            *row = -1;
            *col = key[1] - '0';
            return true;
        }
        return false;
    }

    static int RaiseMatrixFields(lua_State* L)
    {
        return RaiseError(L, "%s.%s only has fields c0, ..., c3 and m00, m01, ..., m10, ..., m33.", VMATH_MODULE_NAME,
                          VMATH_TYPE_NAMES[VMATH_TYPE_MATRIX4]);
    }

    static int Matrix4_index(lua_State* L)
    {
        Matrix4* m = CheckPayload<Matrix4>(L, 1, VMATH_TYPE_MATRIX4);
        int row, col;
        if (!MatrixKey(L, &row, &col))
            return RaiseMatrixFields(L);
        // A column is pushed as a copy: m.c0.x = 1 changes that new vector4 and not the matrix. A
        // script has to assign the whole column or a single element such as m.m00.
        if (row < 0)
            PushVector4(L, m->m_Col[col]);
        else
            lua_pushnumber(L, E(m, row, col));
        return 1;
    }

    static int Matrix4_newindex(lua_State* L)
    {
        Matrix4* m = CheckPayload<Matrix4>(L, 1, VMATH_TYPE_MATRIX4);
        int row, col;
        if (!MatrixKey(L, &row, &col))
            return RaiseMatrixFields(L);
        // A column has to be a vector4 without NaN, whereas a single element takes any number.
        // Both checks raise before the assignment, so a failed write leaves the matrix as it was.
        if (row < 0)
            m->m_Col[col] = *CheckVector4(L, 3);
        else
            m->m_Col[col][row] = (float)luaL_checknumber(L, 3);
        return 0;
    }

    static int Matrix4_mul(lua_State* L)
    {
        // lua_isnumber also accepts a string that reads as a number, so "2" * m scales by 2.
        if (lua_isnumber(L, 1))
        {
            float    s = (float)lua_tonumber(L, 1);
            Matrix4* m = CheckMatrix4(L, 2);
            PushMatrix4(L, *m * s);
            return 1;
        }
        // Without a number on the left, argument 1 has to be the matrix4. The right operand then
        // picks the result: a number or a matrix4 gives a matrix4, a vector4 gives a vector4.
        Matrix4* m = CheckMatrix4(L, 1);
        if (lua_isnumber(L, 2))
        {
            PushMatrix4(L, *m * (float)lua_tonumber(L, 2));
        }
        else if (IsMatrix4(L, 2))
        {
            Matrix4* b = CheckMatrix4(L, 2);
            PushMatrix4(L, qeVMath::MultiplyMatrix4(*m, *b));
        }
        else if (IsVector4(L, 2))
        {
            Vector4* v = CheckVector4(L, 2);
            PushVector4(L, qeVMath::MultiplyMatrix4Vector4(*m, *v));
        }
        else
        {
            return RaiseError(L, "%s.%s can only be multiplied with a number, another %s or a %s.", VMATH_MODULE_NAME,
                              VMATH_TYPE_NAMES[VMATH_TYPE_MATRIX4], VMATH_TYPE_NAMES[VMATH_TYPE_MATRIX4],
                              VMATH_TYPE_NAMES[VMATH_TYPE_VECTOR4]);
        }
        return 1;
    }

    static int Matrix4_concat(lua_State* L)
    {
        size_t      length;
        const char* text = luaL_checklstring(L, 1, &length);
        Matrix4*    m    = CheckMatrix4(L, 2);
        // The fixed text has 45 characters: 14 up to the bracket, 15 separators of 2 and the
        // closing bracket. With the zero that leaves 350 - 46 = 304 bytes, or 19 for each of the
        // 16 numbers.
        PushCut(L, length + 350,
                "%svmath.matrix4(%.14g, %.14g, %.14g, %.14g, %.14g, %.14g, %.14g, %.14g, %.14g, %.14g, %.14g, %.14g, "
                "%.14g, %.14g, %.14g, %.14g)",
                text,
                E(m, 0, 0), E(m, 0, 1), E(m, 0, 2), E(m, 0, 3),
                E(m, 1, 0), E(m, 1, 1), E(m, 1, 2), E(m, 1, 3),
                E(m, 2, 0), E(m, 2, 1), E(m, 2, 2), E(m, 2, 3),
                E(m, 3, 0), E(m, 3, 1), E(m, 3, 2), E(m, 3, 3));
        return 1;
    }

    // The To* functions give null for a wrong type, so a comparison with another kind of value is
    // false and not an error.
    static int Matrix4_eq(lua_State* L)
    {
        Matrix4* a = ToMatrix4(L, 1);
        Matrix4* b = ToMatrix4(L, 2);
        bool equal = a != 0 && b != 0;
        for (int i = 0; equal && i < 16; ++i)
            equal = a->m_Col[i / 4][i % 4] == b->m_Col[i / 4][i % 4];
        lua_pushboolean(L, equal);
        return 1;
    }

    // ---------------------------------------------------------------------
    // vector

    static int Vector_gc(lua_State* L)
    {
        LuaVectorUserdata* block = (LuaVectorUserdata*)ToBlock(L, 1, VMATH_TYPE_VECTOR);
        if (block && block->m_Vector)
        {
            delete block->m_Vector;
            // Makes a second call on the same userdata do nothing instead of deleting the vector
            // twice.
            block->m_Vector = 0;
        }
        return 0;
    }

    static int Vector_tostring(lua_State* L)
    {
        FloatVector* v = CheckVector(L, 1);
        lua_pushfstring(L, "%s.%s (size: %d)", VMATH_MODULE_NAME, VMATH_TYPE_NAMES[VMATH_TYPE_VECTOR], (int)v->m_Size);
        return 1;
    }

    static int Vector_len(lua_State* L)
    {
        FloatVector* v = CheckVector(L, 1);
        lua_pushinteger(L, v->m_Size);
        return 1;
    }

    // The 0-based slot of the integer key at index 2; raises for keys outside 1..size.
    static int32_t VectorSlot(lua_State* L, FloatVector* v)
    {
        lua_Integer key = luaL_checkinteger(L, 2);
        // The empty vector has its own message, because "between 1 and 0" would tell a script
        // nothing.
        if (v->m_Size == 0)
            RaiseError(L, "%s.%s has no addressable indices, size is 0.", VMATH_MODULE_NAME, VMATH_TYPE_NAMES[VMATH_TYPE_VECTOR]);
        // Tested on the 1-based key before 1 is subtracted: with size 3 the keys 1 to 3 give the
        // slots 0 to 2, while 0 and 4 raise. The return below counts on RaiseError not coming
        // back.
        if (key < 1 || key > (lua_Integer)v->m_Size)
            RaiseError(L, "%s.%s only has valid indices between 1 and %d.", VMATH_MODULE_NAME,
                       VMATH_TYPE_NAMES[VMATH_TYPE_VECTOR], (int)v->m_Size);
        return (int32_t)(key - 1);
    }

    // A key past the end raises where a table would give nil, so a script has to stop at #v and
    // cannot look for the first nil.
    static int Vector_index(lua_State* L)
    {
        FloatVector* v    = CheckVector(L, 1);
        int32_t      slot = VectorSlot(L, v);
        lua_pushnumber(L, (lua_Number)v->m_Values[slot]);
        return 1;
    }

    static int Vector_newindex(lua_State* L)
    {
        FloatVector* v    = CheckVector(L, 1);
        int32_t      slot = VectorSlot(L, v);
        v->m_Values[slot] = (float)luaL_checknumber(L, 3);
        return 0;
    }

    // ---------------------------------------------------------------------
    // Registration

    // Interns the component keys in the state whose metatables were just
    // kept and anchors them there (a second registration in the state
    // replaces its anchor). Another state's keys are its own business:
    // closing it frees them, and its metatables are forgotten with it, which
    // turns the fast path off.
    static void KeepComponentKeys(lua_State* L)
    {
        // In the order of the components: FastComponent returns the position in this list as the
        // index into the value.
        static const char* const KEYS[4] = {"x", "y", "z", "w"};
        QE_LUA_STACK_CHECK(L, 0);
        lua_pushlightuserdata(L, (void*)&COMPONENT_KEYS_ANCHOR);
        lua_createtable(L, 4, 0);
        for (int i = 0; i < 4; ++i)
        {
            lua_pushstring(L, KEYS[i]);
            // The pointer outlives the stack slot because the table holds the string and the
            // registry holds the table. Without that anchor the collector could free the string
            // and leave g_ComponentKeys dangling.
            g_ComponentKeys[i] = lua_tostring(L, -1);
            lua_rawseti(L, -2, i + 1);
        }
        lua_rawset(L, LUA_REGISTRYINDEX);
    }

    // Has to run before the first check or push of these types; until then the hashes are 0 and
    // IsType answers false for every value.
    void RegisterVmathTypes(lua_State* L)
    {
        // The only list with __gc, since a vector's numbers lie outside its userdata. It has no
        // __eq, so two vectors are equal in Lua only if they are the same userdata.
        static const luaL_Reg vector_meta[] = {
            {"__gc",       Vector_gc},
            {"__tostring", Vector_tostring},
            {"__len",      Vector_len},
            {"__index",    Vector_index},
            {"__newindex", Vector_newindex},
            {0, 0}};
        static const luaL_Reg vector3_meta[] = {
            {"__tostring", Vector3_tostring},
            {"__index",    Components_index<Vector3, 3, VMATH_TYPE_VECTOR3>},
            {"__newindex", Components_newindex<Vector3, 3, VMATH_TYPE_VECTOR3>},
            {"__add",      Vector3_add},
            {"__sub",      Vector3_sub},
            {"__mul",      Vector3_mul},
            {"__div",      Vector3_div},
            {"__unm",      Vector3_unm},
            {"__concat",   Vector3_concat},
            {"__eq",       Components_eq<Vector3, 3, VMATH_TYPE_VECTOR3>},
            {0, 0}};
        static const luaL_Reg vector4_meta[] = {
            {"__tostring", Vector4_tostring},
            {"__index",    Components_index<Vector4, 4, VMATH_TYPE_VECTOR4>},
            {"__newindex", Components_newindex<Vector4, 4, VMATH_TYPE_VECTOR4>},
            {"__add",      Vector4_add},
            {"__sub",      Vector4_sub},
            {"__mul",      Vector4_mul},
            {"__div",      Vector4_div},
            {"__unm",      Vector4_unm},
            {"__concat",   Vector4_concat},
            {"__eq",       Components_eq<Vector4, 4, VMATH_TYPE_VECTOR4>},
            {0, 0}};
        // Without __add, __sub, __div and __unm, those operators raise Lua's own arithmetic error
        // for a quat.
        static const luaL_Reg quat_meta[] = {
            {"__tostring", Quat_tostring},
            {"__index",    Components_index<Quat, 4, VMATH_TYPE_QUAT>},
            {"__newindex", Components_newindex<Quat, 4, VMATH_TYPE_QUAT>},
            {"__mul",      Quat_mul},
            {"__concat",   Quat_concat},
            {"__eq",       Components_eq<Quat, 4, VMATH_TYPE_QUAT>},
            {0, 0}};
        static const luaL_Reg matrix4_meta[] = {
            {"__tostring", Matrix4_tostring},
            {"__index",    Matrix4_index},
            {"__newindex", Matrix4_newindex},
            {"__mul",      Matrix4_mul},
            {"__concat",   Matrix4_concat},
            {"__eq",       Matrix4_eq},
            {0, 0}};

        struct Registration
        {
            VmathType       m_Type;
            const luaL_Reg* m_Meta;
        };
        // Each row names its type, so the list does not depend on the order of the enum, in which
        // the vector comes last.
        static const Registration registrations[] = {
            {VMATH_TYPE_VECTOR, vector_meta},
            {VMATH_TYPE_VECTOR3, vector3_meta},
            {VMATH_TYPE_VECTOR4, vector4_meta},
            {VMATH_TYPE_QUAT, quat_meta},
            {VMATH_TYPE_MATRIX4, matrix4_meta},
        };
        for (const Registration& r : registrations)
        {
            g_TypeHashes[r.m_Type] = RegisterUserType(L, VMATH_TYPE_NAMES[r.m_Type], 0, r.m_Meta);
            KeepMetatable(L, VMATH_TYPE_NAMES[r.m_Type], &g_Metatables[r.m_Type]);
        }
        // Renewed together with the metatables: FastComponent relies on g_ComponentKeys as soon as
        // a metatable matches, so both have to belong to the same state.
        KeepComponentKeys(L);
    }
}
