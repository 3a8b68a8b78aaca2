#pragma once
// The "bullet3d" Lua module: scripts reach the Bullet worlds and collision
// objects behind a collection's 3D physics through handles that are looked
// up on every use, so a handle whose object went away raises instead of
// touching freed memory.
//
// Registered as the native extension "ScriptBullet3D"; its engine-level
// initialiser registers the module and installs the 3D world hooks.
namespace qeGameSystem
{
    void RegisterScriptBullet3DExtension();   // links the "ScriptBullet3D" descriptor (before start-up)
}
