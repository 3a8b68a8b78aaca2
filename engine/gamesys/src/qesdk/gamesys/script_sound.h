#pragma once
// The "sound" Lua module: playing, stopping and shaping the sounds of sound
// components, mixing-group gain and levels, and whether other music plays.
#include <stdint.h>

namespace qeGameSystem
{
    struct ScriptModuleContext;

    // Opens the table "sound" in the context's Lua state; the stack is left
    // as found. Nothing happens without a Lua state.
    void RegisterSoundScriptModule(const ScriptModuleContext& context);
    // A script number as a message's unsigned 32-bit field: truncated toward
    // zero and clamped into the field's range, NaN as 0.
    uint32_t ScriptNumberToU32(double value);
    // Tells the sound system whether the game window has focus.
    void SoundScriptOnWindowFocus(bool focused);
}
