#pragma once
// What the input action tables of game-object and GUI scripts share: field
// setters for the table on top of the stack, the pointer fields and the
// touch list.
#include <stdint.h>

#include <qesdk/script/script.h>

namespace qeScript
{
    // One touch point of an input action (24 bytes). Phase 0 is pressed, 3
    // and 4 are released (the HID touch phases).
    struct InputTouch
    {
        int16_t m_TapCount;
        int16_t m_X;
        int16_t m_Y;
        int16_t m_ScreenX;
        int16_t m_ScreenY;
        int16_t m_DX;
        int16_t m_DY;
        int16_t m_ScreenDX;
        int16_t m_ScreenDY;
        int16_t m_Id;
        int32_t m_Phase;
    };

    // The pointer fields of an action, in window-relative and screen units.
    struct InputPointer
    {
        float m_X, m_Y, m_DX, m_DY;
        float m_ScreenX, m_ScreenY, m_ScreenDX, m_ScreenDY;
    };

    void SetFieldNumber(lua_State* L, const char* name, lua_Number value);   // table on top: table[name] = value
    void SetFieldInteger(lua_State* L, const char* name, lua_Integer value);
    void SetFieldBoolean(lua_State* L, const char* name, bool value);
    void SetInputPointerFields(lua_State* L, const InputPointer& pointer);  // "x", "y", "dx", "dy", "screen_x" .. "screen_dy"
    void SetInputTouchField(lua_State* L, const InputTouch* touches, uint32_t count); // "touch": a list of count touch tables
}
