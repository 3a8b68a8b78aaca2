#pragma once
// The Lua module "graphics": which graphics adapters the executable carries,
// what the running device can do (graphics.get_engine_adapters,
// graphics.get_adapter_info) and the numbers of the graphics device's
// enumerations as constants. Constants that depend on the device (extra
// colour attachments, 3D texture types, texture formats) are only set when
// the context supports them, and none of those without a context.
//
// Registered by InitializeContext after the bit-operations library, with the
// context's graphics context (which may be null).
#include <qesdk/script/script.h>

namespace qeScript
{
    void InitializeGraphics(lua_State* L, qeGraphics::HContext graphics_context); // the global "graphics"; leaves the stack as it was
}
