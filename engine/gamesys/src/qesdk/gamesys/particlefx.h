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
