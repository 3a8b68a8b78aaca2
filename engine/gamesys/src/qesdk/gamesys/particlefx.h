#pragma once
// The "particlefxc" resource: a compiled particle-effect description turned
// into a particle prototype whose emitters each hold their texture set
// ("texturesetc") and material ("materialc"). The prototype pointer is the
// resource; a reload rebuilds it in place, so holders keep using it.
// Effects draw only with world-space materials.
#include <qesdk/resource/resource.h>

namespace qeGameSystem
{
    // Resource callbacks of "particlefxc" (no type context).
    qeResource::Result ResParticleFxPreload(const qeResource::PreloadParams* params);    // YDF_ERROR when undecodable
    qeResource::Result ResParticleFxCreate(const qeResource::CreateParams* params);      // YDF_ERROR without preload data
    qeResource::Result ResParticleFxDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResParticleFxRecreate(const qeResource::RecreateParams* params);  // INVALID_DATA when not rebuilt

    // Links the type into the engine's registration list (once).
    void RegisterParticleFxResourceType();
}

#include <qesdk/gameobject/component.h>
#include <qesdk/particle/particle.h>

namespace qeGameSystem
{
    // The particle-effect component "particlefxc": effects started by
    // "play_particle_fx", following their game object until they sleep.
    void RegisterParticleFxComponentType();
    // Its create-type and destroy-type functions (settings from the config,
    // the "render" context from the create context).
    qeGameObject::Result CreateParticleFxComponentType(const qeGameObject::ComponentTypeCreateContext* create_context,
                                                       qeGameObject::ComponentType* type);
    qeGameObject::Result DestroyParticleFxComponentType(const qeGameObject::ComponentTypeCreateContext* create_context,
                                                        qeGameObject::ComponentType* type);

    // The one state-change function a "play_particle_fx" payload may name.
    // Messages come from any sender, so a payload naming any other address
    // plays its effect without a listener. Null (the default) accepts none.
    typedef void (*ParticleFxStateFunction)(uint32_t awake_count, uint64_t emitter_id, qeParticle::EmitterState state, void* user_data);
    typedef void (*ParticleFxStateRelease)(void* user_data);
    void SetParticleFxStateHandler(ParticleFxStateFunction function, ParticleFxStateRelease release);
}

struct lua_State;

namespace qeGameSystem
{
    // The "particlefx" Lua module (extension "ScriptParticleFX"); registering
    // it into a Lua state also makes its handler the accepted state function.
    void ScriptParticleFXRegister(lua_State* L);
    void RegisterScriptParticleFXExtension();
}
