// Particle-effect resources ("particlefxc"): the description becomes a
// particle prototype, and each emitter takes a reference to its texture set
// and its material. Every filled slot owns exactly one reference, so loading
// and releasing go slot by slot and a failure can release what was taken.
#include <qesdk/gamesys/particlefx.h>

#include <particle_ydf.h>

#include <qesdk/gamesys/material.h>
#include <qesdk/particle/particle.h>
#include <qesdk/render/material.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    // Loads, reloads and frees particle prototypes together with the texture set and material of
    // each emitter. Preload decodes the description and hints at the resources it names; create
    // builds the prototype from that decoded message and fills the emitter slots through
    // LoadEmitterResources. ReleaseEmitterResources is the counterpart used by a failed create, by
    // destroy and at the start of a reload. The slots inside the prototype are the only record of
    // which references are held, so both helpers must keep them exact.
    typedef qeResource::Result Result;

    // Compared directly with the result of GetMaterialVertexSpace, so the two numberings must
    // agree.
    static const uint32_t VERTEX_SPACE_WORLD = 0;

    // Turns a null path into an empty one, so that lookups and the %s in log messages get a valid
    // string.
    static const char* PathText(const char* path)
    {
        return path ? path : "";
    }

    // Works on a partly filled prototype, since empty slots read as null and are passed over. If
    // loading stopped at the material of emitter 1, this releases both references of emitter 0 and
    // the texture set of emitter 1.
    static void ReleaseEmitterResources(qeResource::HFactory factory, qeParticle::HPrototype prototype)
    {
        if (!prototype)
            return;
        uint32_t count = qeParticle::GetEmitterCount(prototype);
        for (uint32_t i = 0; i < count; ++i)
        {
            if (void* material = qeParticle::GetMaterial(prototype, i))
            {
                qeResource::Release(factory, material);
                // Clearing the slot keeps a later call from releasing the same reference again, as
                // when a reload fails and the resource is destroyed afterwards.
                qeParticle::SetMaterial(prototype, i, 0);
            }
            if (void* tile_source = qeParticle::GetTileSource(prototype, i))
            {
                qeResource::Release(factory, tile_source);
                qeParticle::SetTileSource(prototype, i, 0);
            }
        }
    }

    // Stops at the first failure and releases nothing itself: references already taken stay in
    // their slots for ReleaseEmitterResources to find.
    static Result LoadEmitterResources(qeResource::HFactory factory, qeParticle::HPrototype prototype,
                                       const char* filename)
    {
        // Create passes its new prototype on unchecked, so a failed construction is reported here.
        if (!prototype)
        {
            qeLogWarning("Particle fx could not be loaded: %s.", filename);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        uint32_t count = qeParticle::GetEmitterCount(prototype);
        for (uint32_t i = 0; i < count; ++i)
        {
            const char* tile_source_path = PathText(qeParticle::GetTileSourcePath(prototype, i));
            void* tile_source = 0;
            Result result = qeResource::GetWithExt(factory, tile_source_path, "texturesetc", &tile_source);
            if (result != qeResource::RESULT_OK)
            {
                qeLogError("Could not load texture \"%s\" for particle fx \"%s\".", tile_source_path, filename);
                return result;
            }
            // Stored before the material is requested, so that a failure there still leaves this
            // reference where it can be released.
            qeParticle::SetTileSource(prototype, i, tile_source);

            const char* material_path = PathText(qeParticle::GetMaterialPath(prototype, i));
            void* material = 0;
            result = qeResource::GetWithExt(factory, material_path, "materialc", &material);
            if (result != qeResource::RESULT_OK)
            {
                qeLogError("Could not load material \"%s\" for particle fx \"%s\".", material_path, filename);
                return result;
            }
            // Stored before the vertex space check for the same reason: a refused material already
            // holds a reference.
            qeParticle::SetMaterial(prototype, i, material);

            qeRender::HMaterial render_material = ((MaterialResource*)material)->m_Material;
            // A null render material is refused too, and must be tested first because the second
            // operand uses it.
            if (!render_material || qeRender::GetMaterialVertexSpace(render_material) != VERTEX_SPACE_WORLD)
            {
                qeLogError("Failed to create ParticleFX component. This component only supports materials with the "
                           "Vertex Space property set to 'vertex-space-world'");
                return qeResource::RESULT_NOT_SUPPORTED;
            }
        }
        return qeResource::RESULT_OK;
    }

    Result ResParticleFxPreload(const qeResource::PreloadParams* params)
    {
        qeParticleYDF::ParticleFx* message = 0;
        if (!DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &message))
            return qeResource::RESULT_YDF_ERROR;
        for (uint32_t i = 0; i < message->m_Emitters.m_Count; ++i)
        {
            const qeParticleYDF::Emitter& emitter = message->m_Emitters[i];
            // The texture set is hinted even when its path is empty, whereas the material is
            // hinted only when it has one.
            qeResource::PreloadHint(params->m_HintInfo, PathText(emitter.m_TileSource));
            if (emitter.m_Material && emitter.m_Material[0] != 0)
                qeResource::PreloadHint(params->m_HintInfo, emitter.m_Material);
        }
        *params->m_PreloadData = message;
        return qeResource::RESULT_OK;
    }

    Result ResParticleFxCreate(const qeResource::CreateParams* params)
    {
        qeParticleYDF::ParticleFx* message = (qeParticleYDF::ParticleFx*)params->m_PreloadData;
        if (!message)
            return qeResource::RESULT_YDF_ERROR;
        qeParticle::HPrototype prototype = qeParticle::NewPrototypeFromYDF(message);
        Result result = LoadEmitterResources(params->m_Factory, prototype, params->m_Filename);
        if (result != qeResource::RESULT_OK)
        {
            // A failed create leaves nothing behind.
            ReleaseEmitterResources(params->m_Factory, prototype);
            // The references go first because their slots live in the prototype. The release
            // helper accepts null, but the delete is guarded here.
            if (prototype)
                qeParticle::DeletePrototype(prototype);
            return result;
        }
        params->m_Resource->m_Resource = prototype;
        params->m_Resource->m_ResourceSize = params->m_FileSize;
        return qeResource::RESULT_OK;
    }

    Result ResParticleFxDestroy(const qeResource::DestroyParams* params)
    {
        qeParticle::HPrototype prototype = (qeParticle::HPrototype)params->m_Resource->m_Resource;
        QE_ASSERT(prototype != 0);
        ReleaseEmitterResources(params->m_Factory, prototype);
        qeParticle::DeletePrototype(prototype);
        return qeResource::RESULT_OK;
    }

    // Reloads in place, so the resource keeps the same prototype handle. The old references are
    // released first, while the emitter count and slots still match the old description. After a
    // failed reload the slots are empty; after a failed load they hold what was taken, and the
    // next destroy or recreate releases it.
    Result ResParticleFxRecreate(const qeResource::RecreateParams* params)
    {
        qeParticle::HPrototype prototype = (qeParticle::HPrototype)params->m_Resource->m_Resource;
        ReleaseEmitterResources(params->m_Factory, prototype);
        if (!prototype || !qeParticle::ReloadPrototype(prototype, params->m_Buffer, params->m_BufferSize))
            return qeResource::RESULT_INVALID_DATA;
        qeResource::HashText text;   // a replacement has no path of its own: name it as the factory does
        return LoadEmitterResources(params->m_Factory, prototype, qeResource::GetRecreateName(params, &text));
    }

    static ResourceTypeRegistration g_ParticleFxRegistration;

    static Result RegisterParticleFxType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // The 0 after the type is the type context, which none of these callbacks reads.
        return qeResource::SetupType(context, type, 0, ResParticleFxPreload, ResParticleFxCreate, 0,
                                     ResParticleFxDestroy, ResParticleFxRecreate);
    }

    void RegisterParticleFxResourceType()
    {
        RegisterResourceTypeOnce(&g_ParticleFxRegistration, "particlefxc", RegisterParticleFxType);
    }
}
