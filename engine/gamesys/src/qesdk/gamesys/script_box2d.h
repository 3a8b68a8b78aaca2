#pragma once
// The "b2d" module's sub-tables "body", "fixture", "shape", "world" and
// "joint": Lua access to the bodies and fixtures of the 2D physics world.
//
// A body reaches Lua as a "b2body" userdata holding a 32-bit handle (slot
// index in bits 0-15, version in bits 16-31), looked up on every use, so a
// destroyed body or one whose game object died is reported instead of
// touched. A fixture is a body and its 1-based position in the body's
// fixture list. Lengths cross the Lua border in game units: multiplied by
// the physics scale going in, by its inverse coming out.
//
// Main thread only (scripts and the physics step both run there).
#include <stdint.h>

struct lua_State;

namespace qeConfigFile
{
    struct Config;
}

class b2Body;
class b2World;

namespace qeGameSystem
{
    // The extension "ScriptBox2d" (links its descriptor; before start-up).
    void RegisterScriptBox2dExtension();
    // What its init and final do: the scale from "physics.scale" (1 without
    // settings; not clamped, unlike the physics world's), the "b2d" table with
    // its sub-tables, and the body-destroyed hook; the final removes the hook
    // and drops every handle. Exposed for the tests.
    void ScriptBox2DRegister(lua_State* L, qeConfigFile::Config* config);
    void ScriptBox2DFinalize();

    // The Box2D scale: a game length times the scale is a Box2D length, a
    // Box2D length times the inverse a game length. Both 1 until set; a scale
    // that is not positive, or whose inverse would overflow, is ignored.
    float GetBox2DPhysicsScale();
    float GetBox2DInversePhysicsScale();
    void  SetBox2DPhysicsScale(float scale);

    // Registration, called by the "b2d" base module with its table on top
    // of the stack (left as found): the b2body user type, then the
    // sub-tables "body", "world", "joint", "fixture" and "shape".
    void RegisterBox2DBodyFunctions(lua_State* L);

    // Module finalisation: forgets the user type, frees every handle and
    // every script-made shape record (fixtures are left to their bodies).
    void ClearBox2DBodyHandles();

    // The hook the collision-object code calls just before it destroys a
    // body: destroys the fixtures scripts made on it and drops its handle.
    void OnBox2DBodyDestroyed(b2Body* body);

    // Pushers of the base module's functions
    void PushBox2DWorld(lua_State* L, b2World* world);               // light userdata; the caller pushes nil for none
    void PushBox2DBody(lua_State* L, b2Body* body, uint64_t owner);  // a new b2body for a non-null body; owner: instance handle or 0
    void PushBox2DVersion(lua_State* L);                             // {version = "x.y.z", major, middle, minor} of the linked Box2D

    // Readers
    uint64_t GetBox2DBodyGameObjectId(lua_State* L, int index);      // id of the b2body's owner, 0 without one; raises as the body checks do
    uint64_t GetBox2DBodyOwner(b2Body* body);                        // instance handle of the body's collision object's owner, 0 without one

    // Where a body's owner comes from: the function is given the user data of
    // the body's collision object (its component) and answers the owner's
    // instance handle. Without one, bodies pushed by b2d itself (get_next)
    // have no owner.
    typedef uint64_t (*Box2DComponentOwnerFunction)(void* component);
    void SetBox2DComponentOwnerFunction(Box2DComponentOwnerFunction function);
}
