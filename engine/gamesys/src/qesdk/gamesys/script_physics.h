#pragma once
// The "physics" Lua module: ray casts, joints, gravity, groups, mask bits,
// shapes, mass and flips of the collision objects of the calling script's
// collection, and the world event listener. Everything goes through the
// collision-object component's world operations, so the module behaves the
// same on the 2D and the 3D world.
//
// A listener set with physics.set_event_listener receives the world's
// collisions, contact points, triggers and ray-cast answers as one table of
// events per frame (RunBatchedEventCallback) instead of messages.
#include <stdint.h>

struct lua_State;

namespace qeYDF
{
    struct MessageDescriptor;
}

namespace qeScript
{
    struct ScriptCallback;
}

namespace qeGameSystem
{
    struct ScriptModuleContext;
    struct StoredEventEntry;

    // Per script context: registers the response decoders and the module
    // table; stores the module's context under "__PhysicsContext" unless the
    // "@physics" socket or the collision-object component type is missing.
    void ScriptPhysicsRegister(const ScriptModuleContext& context);
    void ScriptPhysicsFinalize(const ScriptModuleContext& context);   // frees the stored context

    // Calls listener(self, events) with one table per stored event, in order.
    // An invalid listener is logged ("Physics world listener is invalid.")
    // and not called.
    void RunBatchedEventCallback(qeScript::ScriptCallback* listener, uint32_t count, const StoredEventEntry* entries,
                                 const uint8_t* data);
    // Calls listener(self, message_id, message) for one event.
    void DeliverPhysicsEvent(qeScript::ScriptCallback* listener, const qeYDF::MessageDescriptor* descriptor, const void* data);
}
