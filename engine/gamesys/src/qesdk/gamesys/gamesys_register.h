#pragma once
// The game system's fixed lists: the resource types and component types
// engine initialisation registers, in a fixed order, with the contexts it
// filled from the project settings; the bring-up, per-frame update and
// shutdown of the game-system Lua modules; and the window hooks that forward
// window events to the "window" module and the sound system.
//
// Engine initialisation calls, stopping at the first failure: the
// registration of the descriptor-registered resource types, then
// RegisterResourceTypes, RegisterComponentTypes, then the creation of the
// descriptor-registered component types (which look their resource types up
// by name and so need the rest registered first).
#include <stdint.h>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/input/input.h>
#include <qesdk/render/render.h>
#include <qesdk/resource/resource.h>

namespace qeGameSystem
{
    struct PhysicsContext;
    struct ModelContext;
    struct SpriteContext;
    struct CollectionProxyContext;
    struct FactoryContext;
    struct CollectionFactoryContext;
    struct LabelContext;
    struct ScriptModuleContext;

    // Result of RegisterComponentTypes when a component's resource type is
    // not registered.
    const int32_t RESULT_COMPONENT_RESOURCE_TYPE_MISSING = -1000;

    // Adds the game system's resource types to the factory in their fixed
    // order. At the first refusal logs FATAL "Unable to register resource
    // type: %s (%s)" and returns the factory's result (types added before
    // stay); 0 when all are added.
    qeResource::Result RegisterResourceTypes(qeResource::HFactory factory, qeRender::HRenderContext render_context,
                                             qeInput::HContext input_context, PhysicsContext* physics_context,
                                             ModelContext* model_context);

    // Registers the game system's component types in their fixed order.
    // RESULT_COMPONENT_RESOURCE_TYPE_MISSING (with the warning "Unable to
    // get resource type for '%s' (%d)") when a component's resource type is
    // not registered, else the register's own failure code, else 0.
    int32_t RegisterComponentTypes(qeResource::HFactory factory, qeGameObject::HRegister regist, qeRender::HRenderContext render_context,
                                   PhysicsContext* physics_context, SpriteContext* sprite_context,
                                   CollectionProxyContext* collection_proxy_context, FactoryContext* factory_context,
                                   CollectionFactoryContext* collection_factory_context, ModelContext* model_context,
                                   LabelContext* label_context);

    // The game-system Lua modules in the context's Lua state ("buffer",
    // "physics", "factory", "collectionfactory", "sprite", "sound",
    // "resource", "window", "collectionproxy" and the game-system functions
    // of "sys"), leaving the Lua stack as found. True.
    bool InitializeScriptModules(const ScriptModuleContext& context);
    // Once per frame: finished asynchronous buffer loads, then the "resource"
    // module's pending requests.
    void UpdateScriptModules(const ScriptModuleContext& context);
    // Before the Lua state closes.
    void FinalizeScriptModules(const ScriptModuleContext& context);

    // Window events, forwarded to the "window" module's listener.
    void OnWindowFocusChanged(bool focused);           // also the sound system's window-focus flag
    void OnWindowIconifyChanged(bool iconified);
    void OnWindowResized(uint32_t width, uint32_t height);
    void SetWindowSize(uint32_t width, uint32_t height);   // stores the size without an event
}
