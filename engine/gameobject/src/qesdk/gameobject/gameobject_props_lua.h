#pragma once
// Property values between Lua and the game-object system: the property type
// of a Lua value, conversions between Lua values and PropertyVariant, and
// property containers built from Lua tables.
#include <stdint.h>
#include <qesdk/gameobject/gameobject_props.h>
#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/script/script.h>

namespace qeGameObject
{
    // The property type of the value at index; PROPERTY_TYPE_COUNT (logged) when it is none.
    PropertyType       GetLuaPropertyType(lua_State* L, int index);
    // Fills a variant from the value at index. A string variant points at Lua's
    // own copy of the text, valid only while that value stays reachable.
    // PROPERTY_RESULT_UNSUPPORTED_TYPE (logged) for a value that is no property,
    // PROPERTY_RESULT_UNSUPPORTED_VALUE for a string with a NUL byte.
    PropertyResult     LuaToPropertyVariant(lua_State* L, int index, PropertyVariant* out);
    // Pushes the value of a variant; a tag outside the property types pushes nothing.
    void               PushPropertyVariant(lua_State* L, const PropertyVariant& value);
    // A new container (owned by the caller) of the table's entries with string or
    // number keys; null when a value cannot be stored. Raises the argument error
    // when the value at index is not a table.
    PropertyContainer* CreatePropertyContainerFromLua(lua_State* L, int index);
}
