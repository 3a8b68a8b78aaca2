#pragma once
// The particle-effect component's records, shared by its callbacks
// (comp_particlefx.cpp) and its drawing (comp_particlefx_render.cpp).
#include <stdint.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/particle/particle.h>
#include <qesdk/render/render.h>
#include <qesdk/render/render_buffer.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/vmath.h>

#include "comp_particle_quads.h"

namespace qeGameSystem
{
    struct MaterialResource;
    struct TextureSetResource;

    struct ParticleFxContext
    {
        qeResource::HFactory     m_Factory;
        qeRender::HRenderContext m_RenderContext;
        uint32_t                 m_MaxEffectCount;
        uint32_t                 m_MaxParticleBufferCount;
        uint32_t                 m_MaxParticleCount;
        uint32_t                 m_MaxEmitterCount;
    };

    // What a script wrote over one emitter of the prototype; empty fields
    // keep the prototype's. Each filled resource field owns one reference.
    struct ParticleFxEmitterOverride
    {
        MaterialResource*   m_Material;
        TextureSetResource* m_TextureSet;
        uint64_t            m_AnimationId;
    };
    typedef qeArray<ParticleFxEmitterOverride> ParticleFxOverrides;

    struct ParticleFxComponent
    {
        qeVMath::Vector3                m_LocalPosition;
        qeVMath::Quat                   m_LocalRotation;
        qeParticle::HPrototype          m_Prototype;
        qeGameObject::HInstance         m_Instance;
        ParticleFxOverrides*            m_Overrides;     // null until a property is written
        uint16_t                        m_AddedToUpdate : 1;
        uint16_t                        m_Used : 1;
    };

    struct ParticleFxInstance
    {
        qeGameObject::HInstance m_Instance;           // null once the component is gone
        uint64_t                m_ComponentId;
        qeParticle::HInstance   m_ParticleInstance;
        qeParticle::HPrototype  m_Prototype;
        // The component's overrides when the effect started. It is also the
        // particle instance's owner data: a heap record, so it stays put
        // while instance records move in the array.
        ParticleFxOverrides*    m_Overrides;
        uint32_t                m_ComponentIndex;
        uint16_t                m_Started : 1;
    };

    struct ParticleFxWorld
    {
        qeArray<ParticleFxInstance>             m_Instances;
        qeArray<qeRender::DrawObject>           m_DrawObjects;      // capacity: emitters drawn per frame
        qeArray<qeRender::HNamedConstantBuffer> m_ConstantBuffers;  // one per draw-object slot, made on first use
        qeArray<ParticleFxComponent>            m_Components;
        qeArray<uint32_t>                       m_FreeSlots;
        ParticleFxContext*                      m_Context;
        qeParticle::HParticleContext            m_ParticleContext;
        qeRender::BufferedRenderBuffer*         m_VertexBuffer;
        ParticleQuadIndices                     m_QuadIndices;      // what every draw of the world indexes its vertices with
        qeArray<uint8_t>                        m_VertexStaging;    // CPU side of the uploads, bounded
        uint32_t                                m_VertexTotal;      // vertices drawn this frame
        uint32_t                                m_EmitterCount;     // of all instances' prototypes
        uint32_t                                m_FilledDispatches; // dispatches of this frame that wrote vertices
        uint32_t                                m_GpuBufferSize;    // the largest size asked for; never shrinks
        uint32_t                                m_WriteOffset;      // bytes written since the dispatch began
        uint64_t                                m_FetchedRecreates; // texture-set reloads in the process when every emitter last fetched
        float                                   m_LastDt;           // of the last update
        uint32_t                                m_WarnedForeignListener : 1;
        uint32_t                                m_WarnedParticleLimit : 1;
    };

    // The emitters' fetch function of the particle-effect component and of
    // the GUI's particle-effect nodes: each emitter's texture set animation
    // (its texture a TextureResource) and material, overrides first.
    int ParticleFxFetchEmitterData(const qeParticle::FetchParams* params, qeParticle::FetchOutput* out);
    // Fetches the emitters' animations again when a texture set was reloaded
    // since they did (the fetched pointers would read freed content).
    void ParticleFxFollowTextureSets(ParticleFxWorld* world);
    // Render-list entries of the started effects' emitters; -1000 (warned)
    // when they are more than the draw objects a frame holds.
    qeGameObject::Result CompParticleFxRender(const qeGameObject::RenderComponentsParams* params);
    // The vertex-buffer bytes the started effects need this frame, at most
    // the world's particle limit (warned once per world when cut).
    uint32_t ParticleFxNeededVertexBufferSize(ParticleFxWorld* world, qeRender::HRenderContext render_context);
}
