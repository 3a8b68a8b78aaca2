// Particle-effect descriptions ("particlefxc") over arbitrary bytes: a
// prototype built from them, one instance started (which may prewarm) and
// updated sixty times at 1/60 s, moved between updates so that inherited
// velocity and world-space modifiers see motion, then reloaded with replay
// over the same description and destroyed with its context.
#include <stdint.h>

#include <qesdk/particle/particle.h>

#include "quiet_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool silenced = (qeFuzz::SilenceLog(), true);
    (void)silenced;
    if (size > 0xFFFFFFFFu)
        return 0;
    qeParticle::HPrototype prototype = Particle_NewPrototype(data, (uint32_t)size);
    if (!prototype)
        return 0;
    qeParticle::HParticleContext context = Particle_CreateContext(4, 1024);
    qeParticle::HInstance instance = Particle_CreateInstance(context, prototype, 0);
    Particle_StartInstance(context, instance);
    for (int i = 0; i < 60; ++i)
    {
        qeVMath::Vector3 position((float)i, 0.5f * (float)i, 0.0f);
        Particle_SetPosition(context, instance, &position);
        Particle_Update(context, 1.0f / 60.0f, 0);
    }
    Particle_ReloadPrototype(prototype, data, (uint32_t)size);
    Particle_ReloadInstance(context, instance, true);
    Particle_Update(context, 1.0f / 60.0f, 0);
    Particle_DestroyInstance(context, instance);
    Particle_DestroyContext(context);
    Particle_DeletePrototype(prototype);
    return 0;
}
