#pragma once
// The "font" Lua module: font files added to and removed from dynamic font
// resources, text prewarmed into their glyph caches, the fonts a font
// resource holds, and named text styles defined by markup. Carried by the
// engine extension "ScriptFont", whose init also starts the glyph generator.
#include <stdint.h>

#include <qesdk/resource/resource.h>

struct lua_State;

namespace qeGameSystem
{
    // Registers the module in the Lua state over the factory's "fontc"
    // resources (the next prewarm id starts at 1); Finalize forgets the factory.
    void ScriptFontRegister(lua_State* L, qeResource::HFactory factory);
    void ScriptFontFinalize();

    // Links the extension "ScriptFont" into the engine's extension list.
    void RegisterScriptFontExtension();
}
