#pragma once
// The skeletal-animation extension "DragonBonesExt": scripts load armatures
// made for the DragonBones runtime (skeleton data and texture-atlas
// description as JSON in two buffers), advance them and read their slots'
// geometry back as buffers they draw themselves. Everything happens in
// calls of the Lua module "dragonbones" on the main thread; log lines use
// the domain "DRAGONBONESEXT".
struct lua_State;

namespace qeDragonBones
{
    // Links the extension's descriptor (a static initialiser in a static
    // library would be dropped by the linker, so the engine's registration
    // list calls this).
    void RegisterDragonBonesExtension();

    // Registers the global table "dragonbones" with its functions and leaves it on the stack.
    void RegisterDragonBonesModule(lua_State* L);
}
