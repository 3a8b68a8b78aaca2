// The shared parts of the input action tables of scripts.
#include <qesdk/script/script_input.h>

namespace qeScript
{
    // Expects the target table on top of the stack. The pushed value moves that table to -2, and
    // lua_setfield pops the value, so the table is on top again for the next call.
    void SetFieldNumber(lua_State* L, const char* name, lua_Number value)
    {
        lua_pushnumber(L, value);
        lua_setfield(L, -2, name);
    }

    void SetFieldInteger(lua_State* L, const char* name, lua_Integer value)
    {
        lua_pushinteger(L, value);
        lua_setfield(L, -2, name);
    }

    void SetFieldBoolean(lua_State* L, const char* name, bool value)
    {
        lua_pushboolean(L, value);
        lua_setfield(L, -2, name);
    }

    // Adds to the table the caller left on top and leaves it there, so other fields can be set
    // before or after.
    void SetInputPointerFields(lua_State* L, const InputPointer& p)
    {
        SetFieldNumber(L, "x", p.m_X);
        SetFieldNumber(L, "y", p.m_Y);
        SetFieldNumber(L, "dx", p.m_DX);
        SetFieldNumber(L, "dy", p.m_DY);
        SetFieldNumber(L, "screen_x", p.m_ScreenX);
        SetFieldNumber(L, "screen_y", p.m_ScreenY);
        SetFieldNumber(L, "screen_dx", p.m_ScreenDX);
        SetFieldNumber(L, "screen_dy", p.m_ScreenDY);
    }

    // A count of 0 never reads touches and still stores an empty table under "touch".
    void SetInputTouchField(lua_State* L, const InputTouch* touches, uint32_t count)
    {
        lua_createtable(L, (int)count, 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            const InputTouch& t = touches[i];
            // Presized for the 12 fields set below, so filling them needs no rehash.
            lua_createtable(L, 0, 12);
            SetFieldInteger(L, "id", t.m_Id);
            SetFieldInteger(L, "tap_count", t.m_TapCount);
            SetFieldBoolean(L, "pressed", t.m_Phase == 0);
            // Phases 3 and 4 both count as released; a phase other than 0, 3 or 4 leaves both
            // flags false.
            SetFieldBoolean(L, "released", t.m_Phase == 3 || t.m_Phase == 4);
            SetFieldInteger(L, "x", t.m_X);
            SetFieldInteger(L, "y", t.m_Y);
            SetFieldNumber(L, "screen_x", t.m_ScreenX);
            SetFieldNumber(L, "screen_y", t.m_ScreenY);
            SetFieldInteger(L, "dx", t.m_DX);
            SetFieldInteger(L, "dy", t.m_DY);
            SetFieldNumber(L, "screen_dx", t.m_ScreenDX);
            SetFieldNumber(L, "screen_dy", t.m_ScreenDY);
            // Lua arrays start at 1, so touches[0] becomes element 1. This pops the touch's table,
            // leaving the list on top.
            lua_rawseti(L, -2, (int)i + 1);
        }
        lua_setfield(L, -2, "touch");
    }
}
