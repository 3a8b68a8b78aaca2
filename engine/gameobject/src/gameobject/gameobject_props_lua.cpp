// Property values from and to Lua, and property containers built from Lua tables.
#include <qesdk/gameobject/gameobject_props_lua.h>

#include <string.h>

#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_url.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

namespace qeGameObject
{
    // Turns Lua values into property variants and back, and packs a Lua table into a property
    // container. The classification here drives both the conversion to a variant and the two
    // container passes, so they agree on what a value is. Building a container walks the table
    // twice: a counting pass sizes the builder and refuses values it cannot store, then a pushing
    // pass fills it. That order matters, because the builder's areas are sized from the counts
    // before the first push.
    PropertyType GetLuaPropertyType(lua_State* L, int index)
    {
        // lua_type gives the actual type without Lua's number and string coercion, so the string
        // "12" is classified as text and not as a number.
        int type = lua_type(L, index);
        switch (type)
        {
            case LUA_TBOOLEAN: return PROPERTY_TYPE_BOOLEAN;
            case LUA_TNUMBER:  return PROPERTY_TYPE_NUMBER;
            case LUA_TSTRING:  return PROPERTY_TYPE_TEXT;
            case LUA_TUSERDATA:
                // The first matching test decides.
                if (qeScript::IsHash(L, index))
                    return PROPERTY_TYPE_HASH;
                if (qeScript::IsURL(L, index))
                    return PROPERTY_TYPE_URL;
                if (qeScript::IsVector3(L, index))
                    return PROPERTY_TYPE_VECTOR3;
                if (qeScript::IsVector4(L, index))
                    return PROPERTY_TYPE_VECTOR4;
                if (qeScript::IsQuat(L, index))
                    return PROPERTY_TYPE_QUAT;
                if (qeScript::IsMatrix4(L, index))
                    return PROPERTY_TYPE_MATRIX4;
                qeLogError("Properties type can not be determined.");
                // PROPERTY_TYPE_COUNT stands for "no property type"; the switches in this file
                // have no case for it, so it ends in their default branches.
                return PROPERTY_TYPE_COUNT;
            default:
                qeLogError("Properties can not be of type '%s'.", lua_typename(L, type));
                return PROPERTY_TYPE_COUNT;
        }
    }

    // Writes to out only on success. An unsupported type has already been logged by the
    // classification, while a text with an inner NUL is refused without a log line.
    PropertyResult LuaToPropertyVariant(lua_State* L, int index, PropertyVariant* out)
    {
        switch (GetLuaPropertyType(L, index))
        {
            case PROPERTY_TYPE_NUMBER:  *out = PropertyVariant::FromNumber((double)lua_tonumber(L, index)); break;
            case PROPERTY_TYPE_HASH:    *out = PropertyVariant::FromHash(*qeScript::ToHash(L, index)); break;
            case PROPERTY_TYPE_URL:     *out = PropertyVariant::FromURL(*qeScript::ToURL(L, index)); break;
            case PROPERTY_TYPE_VECTOR3: *out = PropertyVariant::FromVector3(*qeScript::ToVector3(L, index)); break;
            case PROPERTY_TYPE_VECTOR4: *out = PropertyVariant::FromVector4(*qeScript::ToVector4(L, index)); break;
            case PROPERTY_TYPE_QUAT:    *out = PropertyVariant::FromQuat(*qeScript::ToQuat(L, index)); break;
            case PROPERTY_TYPE_BOOLEAN: *out = PropertyVariant::FromBoolean(lua_toboolean(L, index) != 0); break;
            case PROPERTY_TYPE_MATRIX4: *out = PropertyVariant::FromMatrix4(*qeScript::ToMatrix4(L, index)); break;
            case PROPERTY_TYPE_TEXT:
            {
                // The length is needed for the NUL test below; a C string alone would not show
                // where the Lua string really ends. An empty string has length 0, finds no NUL and
                // is accepted.
                size_t length = 0;
                const char* text = lua_tolstring(L, index, &length);
                // The text travels as a C string: an inner NUL would cut it silently.
                if (memchr(text, 0, length) != 0)
                    return PROPERTY_RESULT_UNSUPPORTED_VALUE;
                *out = PropertyVariant::FromText(text);
                break;
            }
            default:
                return PROPERTY_RESULT_UNSUPPORTED_TYPE;
        }
        return PROPERTY_RESULT_OK;
    }

    // Pushes one value for a type it knows and nothing for another type, so a caller that counts
    // on one new stack slot must pass a known type. A null text is pushed as nil, which is what
    // lua_pushstring does with a null pointer.
    void PushPropertyVariant(lua_State* L, const PropertyVariant& value)
    {
        switch (value.m_Type)
        {
            case PROPERTY_TYPE_NUMBER:  lua_pushnumber(L, (lua_Number)value.m_Number); break;
            case PROPERTY_TYPE_HASH:    qeScript::PushHash(L, value.m_Hash); break;
            case PROPERTY_TYPE_URL:     qeScript::PushURL(L, value.m_URL); break;
            case PROPERTY_TYPE_VECTOR3: qeScript::PushVector3(L, value.GetVector3()); break;
            case PROPERTY_TYPE_VECTOR4: qeScript::PushVector4(L, value.GetVector4()); break;
            case PROPERTY_TYPE_QUAT:    qeScript::PushQuat(L, value.GetQuat()); break;
            case PROPERTY_TYPE_BOOLEAN: lua_pushboolean(L, value.m_Bool); break;
            case PROPERTY_TYPE_MATRIX4: qeScript::PushMatrix4(L, value.GetMatrix4()); break;
            case PROPERTY_TYPE_TEXT:    lua_pushstring(L, value.m_Text); break;
            default: break;
        }
    }

    // Keys that become entries: strings and numbers (hashed by their text form).
    static inline bool IsPropertyKey(lua_State* L, int index)
    {
        // Entries with other keys, such as true or a table, are skipped by both passes without
        // their values being looked at, so they do not make the build fail.
        int type = lua_type(L, index);
        return type == LUA_TSTRING || type == LUA_TNUMBER;
    }

    // Counts the value on top of the stack; false when it cannot be stored.
    static bool CountLuaValue(lua_State* L, PropertyContainerParameters* params, uint64_t* text_bytes)
    {
        // Counts are per value and not per float: a vector3 adds one to m_Vector3Count.
        switch (GetLuaPropertyType(L, -1))
        {
            case PROPERTY_TYPE_NUMBER:  ++params->m_NumberCount; return true;
            case PROPERTY_TYPE_HASH:    ++params->m_HashCount; return true;
            case PROPERTY_TYPE_URL:     ++params->m_URLCount; return true;
            case PROPERTY_TYPE_VECTOR3: ++params->m_Vector3Count; return true;
            case PROPERTY_TYPE_VECTOR4: ++params->m_Vector4Count; return true;
            case PROPERTY_TYPE_QUAT:    ++params->m_QuatCount; return true;
            case PROPERTY_TYPE_BOOLEAN: ++params->m_BoolCount; return true;
            case PROPERTY_TYPE_TEXT:
            {
                size_t length = 0;
                const char* text = lua_tolstring(L, -1, &length);
                // The length test comes first, which keeps the 64-bit sum from wrapping. The sum
                // includes a terminating NUL per text, and the total must fit the 32-bit
                // m_TextSize: "abc" adds 4 bytes.
                if (length >= 0xFFFFFFFFull || memchr(text, 0, length) != 0 || *text_bytes + length + 1 > 0xFFFFFFFFull)
                    return false;
                ++params->m_TextCount;
                *text_bytes += length + 1;
                return true;
            }
            default:
                // A matrix is a property, but containers cannot hold one.
                return false;
        }
    }

    // Mirrors CountLuaValue and must be kept in step with it: a type pushed here but not counted
    // there would have no room reserved in the builder.
    static void PushLuaValue(lua_State* L, PropertyContainerBuilder* builder, uint64_t id)
    {
        switch (GetLuaPropertyType(L, -1))
        {
            // Containers store numbers as 32-bit floats, so precision can be lost that a variant
            // keeps as a double: 16777217 is stored as 16777216.
            case PROPERTY_TYPE_NUMBER:  PushNumber(builder, id, (float)lua_tonumber(L, -1)); break;
            case PROPERTY_TYPE_HASH:    PushHash(builder, id, *qeScript::ToHash(L, -1)); break;
            case PROPERTY_TYPE_URL:     PushURL(builder, id, *qeScript::ToURL(L, -1)); break;
            // The address of x passes the components as consecutive floats; the same holds for the
            // vector4 and the quaternion below.
            case PROPERTY_TYPE_VECTOR3: PushVector3(builder, id, &qeScript::ToVector3(L, -1)->x); break;
            case PROPERTY_TYPE_VECTOR4: PushVector4(builder, id, &qeScript::ToVector4(L, -1)->x); break;
            case PROPERTY_TYPE_QUAT:    PushQuat(builder, id, &qeScript::ToQuat(L, -1)->x); break;
            case PROPERTY_TYPE_BOOLEAN: PushBool(builder, id, lua_toboolean(L, -1) != 0); break;
            case PROPERTY_TYPE_TEXT:
            {
                size_t length = 0;
                const char* text = lua_tolstring(L, -1, &length);
                // The length excludes the NUL, for which counting reserved one more byte. The cast
                // loses nothing, since counting refused lengths of 0xFFFFFFFF and above.
                PushText(builder, id, text, (uint32_t)length);
                break;
            }
            default: break;   // refused by the counting pass
        }
    }

    // Returns 0 when a value cannot be stored or the builder cannot be created; one refused value
    // rejects the whole table. An empty table is not refused and goes through with all counts at
    // zero.
    PropertyContainer* CreatePropertyContainerFromLua(lua_State* L, int index)
    {
        // Raised before anything with a destructor is live.
        luaL_checktype(L, index, LUA_TTABLE);
        // The paths below leave the stack as they found it, so each return pops the table copy
        // first.
        QE_LUA_STACK_CHECK(L, 0);
        // The copy gives the table a fixed absolute position. A relative index such as -1 would
        // mean something else once keys and values lie on the stack.
        lua_pushvalue(L, index);
        const int table = lua_gettop(L);

        // First pass: count. No Lua code runs between the passes (raw traversal,
        // no metamethods), so the second pass sees the same entries.
        PropertyContainerParameters params = {};
        // Kept in 64 bits so that a total beyond 32 bits is noticed by CountLuaValue instead of
        // wrapping.
        uint64_t text_bytes = 0;
        lua_pushnil(L);
        while (lua_next(L, table) != 0)
        {
            // During the walk the key is at -2 and the value at -1, which is where both helpers
            // expect them.
            if (IsPropertyKey(L, -2) && !CountLuaValue(L, &params, &text_bytes))
            {
                lua_pop(L, 3);   // value, key, table copy
                return 0;
            }
            // Removes the value but keeps the key, from which lua_next finds the following entry.
            lua_pop(L, 1);
        }
        params.m_TextSize = (uint32_t)text_bytes;

        PropertyContainerBuilder* builder = CreatePropertyContainerBuilder(params);
        if (builder == 0)
        {
            lua_pop(L, 1);
            return 0;
        }

        // Second pass: push, in traversal order.
        lua_pushnil(L);
        while (lua_next(L, table) != 0)
        {
            if (IsPropertyKey(L, -2))
            {
                // A copy of a number key is turned into text, never the key itself:
                // lua_next needs the key unchanged.
                lua_pushvalue(L, -2);
                // The number key 1 is hashed as "1", so it has the same id as the string key "1";
                // a table with both pushes two entries with that id.
                uint64_t id = qeHashString64(lua_tostring(L, -1));
                lua_pop(L, 1);
                PushLuaValue(L, builder, id);
            }
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        // The builder is handed over here and not used again in this function.
        return CreatePropertyContainer(builder);
    }
}
