// Particle-effect descriptions ("particlefxc") over arbitrary bytes: a
// prototype built from them, one instance started (which may prewarm) and
// updated sixty times at 1/60 s, moved between updates so that inherited
// velocity and world-space modifiers see motion, its vertices generated into
// a bounded buffer after each update, then reloaded with replay over the same
// description and destroyed with its context.
#include <stdint.h>

#include <string.h>

#include <qesdk/graphics/graphics_vertices.h>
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
    // World position, texture coordinates and colour: 36 bytes a vertex, and
    // room for fewer quads than an emitter may hold so that it fills up.
    static qeGraphics::VertexAttribute attributes[3];
    static qeGraphics::VertexAttributeInfos infos;
    if (infos.m_VertexStride == 0)
    {
        const uint32_t semantics[3] = {qeGraphics::SEMANTIC_TYPE_POSITION, qeGraphics::SEMANTIC_TYPE_TEXCOORD,
                                       qeGraphics::SEMANTIC_TYPE_COLOR};
        const uint32_t shapes[3] = {qeGraphics::VertexAttribute::VECTOR_TYPE_VEC3,
                                    qeGraphics::VertexAttribute::VECTOR_TYPE_VEC2,
                                    qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4};
        for (int i = 0; i < 3; ++i)
        {
            attributes[i].m_SemanticType = semantics[i];
            attributes[i].m_CoordinateSpace = qeGraphics::COORDINATE_SPACE_WORLD;
            attributes[i].m_DataType = qeGraphics::VertexAttribute::DATA_TYPE_FLOAT;
            attributes[i].m_VectorType = shapes[i];
        }
        infos = {attributes, 3, 36, sizeof(qeGraphics::VertexAttributeInfos)};
    }
    static uint8_t vertices[36 * 6 * 64];
    qeVMath::Vector4 tint(1.0f, 1.0f, 1.0f, 1.0f);

    qeParticle::HParticleContext context = Particle_CreateContext(4, 1024);
    qeParticle::HInstance instance = Particle_CreateInstance(context, prototype, 0);
    Particle_StartInstance(context, instance);
    for (int i = 0; i < 60; ++i)
    {
        qeVMath::Vector3 position((float)i, 0.5f * (float)i, 0.0f);
        Particle_SetPosition(context, instance, &position);
        Particle_Update(context, 1.0f / 60.0f, 0);
        uint32_t offset = (uint32_t)i % 7;
        uint32_t emitters = qeParticle::CountInstanceEmitters(context, instance);
        for (uint32_t e = 0; e < emitters; ++e)
            Particle_GenerateVertexData(context, instance, e, &infos, &tint, vertices, sizeof(vertices), &offset);
    }
    Particle_ReloadPrototype(prototype, data, (uint32_t)size);
    Particle_ReloadInstance(context, instance, true);
    Particle_Update(context, 1.0f / 60.0f, 0);
    Particle_DestroyInstance(context, instance);
    Particle_DestroyContext(context);
    Particle_DeletePrototype(prototype);
    return 0;
}
