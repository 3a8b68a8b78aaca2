// Drawing of the particle-effect component: one render-list entry per
// emitter of every started effect; each run of entries with equal batch key
// becomes one draw. Vertices go through one bounded CPU staging array into
// one GPU vertex buffer per dispatch, sized at begin to the largest need
// seen and filled with sub-range uploads; draws index them through the
// world's static quad indices (comp_particle_quads.h).
#include <string.h>

#include <qesdk/gamesys/dynamic_attributes.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/render/frustum.h>
#include <qesdk/render/material.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/ylib/log.h>

#include "comp_particlefx_private.h"
#include "comp_private.h"
#include "comp_sprite_private.h"
#include "ylib/profile.h"

namespace qeGameSystem
{
    using namespace qeGameObject;

    // Spelled out in the limit warning of ParticleFxNeededVertexBufferSize, so it has to stay
    // equal to the configuration key that sets the limit.
    static const char MAX_PARTICLE_COUNT_KEY[] = "particle_fx.max_particle_count";
    // Size unit shared by the buffer estimate, the staging array and the cuts in Flush. All of
    // them work in whole groups of six vertices, so a particle is never uploaded in part.
    static const uint32_t VERTICES_PER_PARTICLE = 6;

    static qeProfile::HProperty ComponentCountProperty()
    {
        // The comma expression runs GetComponentsProfileProperty() before this property is
        // registered and keeps the second value. As a function-local static it runs once, on the
        // first call, and not during static initialisation.
        static const qeProfile::HProperty property = (GetComponentsProfileProperty(), qeProfile::RegisterUIntProperty("rmtp_ParticleFx"));
        return property;
    }

    struct VertexProfileProperties
    {
        qeProfile::HProperty m_Count;
        qeProfile::HProperty m_Size;
        qeProfile::HProperty m_SizeGpu;
    };

    static const VertexProfileProperties& VertexProperties()
    {
        // Braced initialisers are evaluated left to right, so the call inside the first one runs
        // ahead of all three registrations.
        static const VertexProfileProperties properties = {
            (GetComponentsProfileProperty(), qeProfile::RegisterUIntProperty("rmtp_ParticleVertexCount")),
            qeProfile::RegisterUIntProperty("rmtp_ParticleVertexSize"),
            qeProfile::RegisterUIntProperty("rmtp_ParticleVertexSizeGPU"),
        };
        return properties;
    }

    // A render-list entry names its emitter by instance and index, not by a
    // pointer to its render data: a replacement of the effect between the
    // component's render and the dispatch can rebuild the instance's emitters
    // and the data they point at, so the dispatch asks for the data as it is
    // then (null for an emitter the effect no longer has).
    static uint64_t EntryEmitter(qeParticle::HInstance instance, uint32_t emitter)
    {
        // The instance handle takes the high 32 bits and the emitter index the low 32. Instance 3
        // with emitter 2 becomes 0x0000000300000002, which EntryRenderData splits again.
        return ((uint64_t)instance << 32) | emitter;
    }

    static qeParticle::EmitterRenderData* EntryRenderData(ParticleFxWorld* world, uint64_t user_data)
    {
        // The cast to uint32_t drops the instance half and leaves the emitter index. The result
        // can be null, so each caller tests it or passes it to RenderMaterial, which accepts null.
        return qeParticle::FindEmitterRenderData(world->m_ParticleContext, (qeParticle::HInstance)(user_data >> 32),
                                                 (uint32_t)user_data, 0);
    }

    // The render material of an emitter's render data, or null: a failed
    // reload or a fetch without a material leaves the emitter without one.
    static qeRender::HMaterial RenderMaterial(const qeParticle::EmitterRenderData* data)
    {
        const MaterialResource* material = data ? (const MaterialResource*)data->m_Material : 0;
        return material ? material->m_Material : 0;
    }

    // The material whose vertex layout the vertices follow.
    static qeRender::HMaterial LayoutMaterial(qeRender::HRenderContext render_context, qeRender::HMaterial emitter_material)
    {
        // A material set on the render context wins over the emitter's own. Sizing and filling
        // both go through this choice; if they disagreed, the buffer would be measured with one
        // stride and written with another.
        qeRender::HMaterial material = render_context ? qeRender::GetContextMaterial(render_context) : 0;
        return material ? material : emitter_material;
    }

    static uint32_t LayoutStride(qeRender::HMaterial material)
    {
        // Without a material the stride is 0, so such an emitter adds no bytes to the estimate.
        return material ? qeGraphics::GetVertexDeclarationStride(qeRender::GetMaterialVertexDeclaration(material)) : 0;
    }

    // Walks the emitters of started instances, adding up bytes in 64 bits and particles against
    // the world's limit. It stops at the emitter that crosses the limit, so emitters after it add
    // nothing to the size.
    uint32_t ParticleFxNeededVertexBufferSize(ParticleFxWorld* world, qeRender::HRenderContext render_context)
    {
        const uint32_t max_particles = world->m_Context->m_MaxParticleCount;
        uint64_t bytes = 0;
        uint32_t total = 0;
        for (const ParticleFxInstance& instance : world->m_Instances)
        {
            if (!instance.m_Started)
                continue;
            uint32_t emitters = qeParticle::CountInstanceEmitters(world->m_ParticleContext, instance.m_ParticleInstance);
            for (uint32_t e = 0; e < emitters; ++e)
            {
                qeParticle::EmitterRenderData* data =
                    qeParticle::FindEmitterRenderData(world->m_ParticleContext, instance.m_ParticleInstance, e, 0);
                uint32_t stride = LayoutStride(LayoutMaterial(render_context, RenderMaterial(data)));
                uint32_t n = qeParticle::GetParticleCount(world->m_ParticleContext, instance.m_ParticleInstance, e);
                // The sum is taken in 64 bits so that it cannot wrap. With a limit of 1000 and 900
                // particles already counted, an emitter of 200 is cut to 100.
                bool cut = (uint64_t)total + n > max_particles;
                if (cut)
                {
                    // Cannot underflow: total grows only by counts that passed the test above, so
                    // it is at most max_particles here.
                    n = max_particles - total;
                    if (!world->m_WarnedParticleLimit)
                    {
                        world->m_WarnedParticleLimit = 1;
                        qeLogWarning("Maximum number of particles (%d) exceeded, particles will not be rendered. Change \"%s\" in the "
                                     "config file.",
                                     (int)max_particles, MAX_PARTICLE_COUNT_KEY);
                    }
                }
                // One extra quad is counted per emitter. It leaves space for the bytes RenderBatch
                // skips when it rounds its start up to a whole vertex, which are fewer than one
                // stride. Ten particles at a stride of 36 need (60 + 6) * 36 = 2376 bytes.
                bytes += ((uint64_t)n * VERTICES_PER_PARTICLE + VERTICES_PER_PARTICLE) * stride;
                total += n;
                if (cut)
                    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)bytes;
            }
        }
        // Saturates instead of wrapping, since a wrapped sum would ask for a far too small buffer.
        return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)bytes;
    }

    static void BeginDispatch(ParticleFxWorld* world, qeRender::HRenderContext render_context)
    {
        // Comes before the size is computed, because both the size and the batches read the
        // emitters' fetched data.
        ParticleFxFollowTextureSets(world);
        world->m_WriteOffset = 0;
        world->m_DrawObjects.SetSize(0);
        // An earlier dispatch of the frame that wrote vertices still has draws pointing at its
        // buffer, so this dispatch needs another one. With one filled dispatch and buffer index 0,
        // 0 < 1 adds a buffer.
        if (qeRender::GetBufferIndex(render_context, world->m_VertexBuffer) < world->m_FilledDispatches)
            qeRender::AddRenderBuffer(render_context, world->m_VertexBuffer);
        uint32_t needed = ParticleFxNeededVertexBufferSize(world, render_context);
        if (needed > world->m_GpuBufferSize)
            world->m_GpuBufferSize = needed;
        // Passes no data, only the size: the contents arrive later through the sub-range uploads
        // in Flush. The size used is the largest need so far, so a quiet frame keeps the bigger
        // allocation.
        qeRender::SetBufferData(render_context, world->m_VertexBuffer, world->m_GpuBufferSize, 0, qeGraphics::BUFFER_USAGE_STREAM_DRAW);
    }

    // Uploads the pending staged bytes at the write offset, cut to whole
    // particles that fit the GPU buffer.
    static void Flush(ParticleFxWorld* world, qeRender::HRenderContext render_context, uint32_t quad_bytes, uint32_t* in_out_pending)
    {
        uint32_t bytes = *in_out_pending;
        uint32_t room = world->m_GpuBufferSize > world->m_WriteOffset ? world->m_GpuBufferSize - world->m_WriteOffset : 0;
        // Rounds the room down to whole quads. With 500 bytes left and 216 per quad, 500 - 68 =
        // 432 bytes go up, which is two particles.
        if (bytes > room)
            bytes = room - room % quad_bytes;
        if (bytes)
            qeRender::SetBufferSubData(render_context, world->m_VertexBuffer, world->m_WriteOffset, bytes, world->m_VertexStaging.Begin());
        // Advances by what was uploaded, not by what was staged. Bytes that found no room are
        // dropped, as the pending count restarts at zero either way.
        world->m_WriteOffset += bytes;
        *in_out_pending = 0;
    }

    static void SetDrawConstants(ParticleFxWorld* world, uint32_t slot, const qeParticle::EmitterRenderData* data, qeRender::DrawObject* draw)
    {
        // Taken by reference so that a buffer created here stays in the slot and is reused by
        // later dispatches.
        qeRender::HNamedConstantBuffer& buffer = world->m_ConstantBuffers[slot];
        if (!buffer)
            buffer = qeRender::NewNamedConstantBuffer();
        // The slot may still hold constants of the batch that used it before; without the clear
        // they would leak into this draw.
        qeRender::ClearNamedConstantBuffer(buffer);
        for (uint32_t i = 0; i < data->m_RenderConstantsSize; ++i)
        {
            const qeParticle::RenderConstant& constant = data->m_RenderConstants[i];
            // A matrix constant passes four vectors starting at its first column, any other
            // constant just the first one.
            if (constant.m_IsMatrix4)
                qeRender::SetNamedConstantWithType(buffer, constant.m_NameHash, &constant.m_Value.m_Col[0], 4,
                                                   qeRender::CONSTANT_TYPE_USER_MATRIX4);
            else
                qeRender::SetNamedConstantWithType(buffer, constant.m_NameHash, &constant.m_Value.m_Col[0], 1, qeRender::CONSTANT_TYPE_USER);
        }
        draw->m_ConstantBuffer = buffer;
    }

    // Turns one run of entries with an equal batch key into a single draw. Vertices are generated
    // into the staging array, flushed to the GPU buffer whenever it fills, and the draw then
    // covers everything written since first_byte.
    static void RenderBatch(ParticleFxWorld* world, qeRender::HRenderContext render_context, const qeRender::RenderListEntry* entries,
                            const uint32_t* begin, const uint32_t* end)
    {
        QE_PROFILE_SCOPE("ParticleRenderBatch");
        const qeParticle::EmitterRenderData* first = 0;
        // The first entry whose emitter still exists supplies material, texture, blend mode and
        // constants for the whole batch. If none is left, first stays null, RenderMaterial gives
        // null and the batch is skipped below.
        for (const uint32_t* i = begin; !first && i != end; ++i)
            first = EntryRenderData(world, entries[*i].m_UserData);
        qeRender::HMaterial material = RenderMaterial(first);
        qeRender::HMaterial layout = LayoutMaterial(render_context, material);
        // The entries were made with materials; a reload since can take them.
        if (!material || !layout || world->m_DrawObjects.Full())
            return;
        qeGraphics::VertexAttributeInfos material_infos;
        memset(&material_infos, 0, sizeof(material_infos));
        GetMaterialAttributeInfos(layout, qeRender::GetMaterialVertexDeclaration(layout), &material_infos);
        const uint32_t stride = material_infos.m_VertexStride;
        // The stride is used as a divisor from here on, so zero has to leave first.
        if (stride == 0)
            return;
        const uint32_t quad = VERTICES_PER_PARTICLE * stride;
        const ParticleFxContext* context = world->m_Context;
        // The staging array holds the smaller of the two limits, in particles. Batches with more
        // particles go through it in several rounds.
        uint32_t staged = context->m_MaxParticleBufferCount < context->m_MaxParticleCount ? context->m_MaxParticleBufferCount
                                                                                         : context->m_MaxParticleCount;
        uint64_t staging_size = (uint64_t)staged * quad;
        // Caps the size at the largest multiple of a quad that fits in 32 bits, because the
        // array's sizes are passed as uint32_t.
        if (staging_size > 0xFFFFFFFFull)
            staging_size = 0xFFFFFFFFull - 0xFFFFFFFFull % quad;
        if (world->m_VertexStaging.Size() < staging_size)
        {
            world->m_VertexStaging.SetCapacity((uint32_t)staging_size);
            world->m_VertexStaging.SetSize((uint32_t)staging_size);
        }
        // The array only grows, so it can be larger than this batch asked for. Grown to 21600
        // bytes for 100 quads of 216, it later holds 150 quads of 144.
        const uint32_t capacity = world->m_VertexStaging.Size();

        // Rounds the start up to a multiple of this batch's stride, as the previous batch may have
        // used another one. Offset 100 with stride 36 gives 100 + (36 - 28) = 108, which is vertex
        // 3. The outer modulo makes the step 0 when the offset is already aligned.
        uint32_t offset = world->m_WriteOffset + (stride - world->m_WriteOffset % stride) % stride;
        world->m_WriteOffset = offset;
        const uint32_t first_byte = offset;
        qeGraphics::VertexAttributeInfos* infos = GetAttributeInfoScratch(material_infos.m_NumInfos);
        const qeVMath::Vector4 white(1.0f, 1.0f, 1.0f, 1.0f);
        uint32_t pending = 0;
        // With no space left in the GPU buffer, no vertices are generated at all.
        bool walking = world->m_WriteOffset < world->m_GpuBufferSize;
        for (const uint32_t* i = begin; walking && i != end; ++i)
        {
            const qeParticle::EmitterRenderData* data = EntryRenderData(world, entries[*i].m_UserData);
            if (!data)
                continue;
            // The attribute scratch is shared by the whole batch, so it is filled again for each
            // emitter before that emitter's vertices are generated.
            ApplyAttributeOverrides(0, INVALID_DYNAMIC_ATTRIBUTE_INDEX, (const qeGraphicsYDF::VertexAttribute*)data->m_Attributes,
                                    data->m_AttributeCount, material_infos, infos, qeGraphics::COORDINATE_SPACE_WORLD);
            uint32_t n = qeParticle::GetParticleCount(world->m_ParticleContext, data->m_Instance, data->m_EmitterIndex);
            uint32_t next = 0;
            while (next < n)
            {
                // Room is counted in whole particles. With four quads of staging and an emitter of
                // ten particles, the rounds write 4, 4 and 2, and the next emitter starts with
                // room for two.
                uint32_t room = (capacity - pending) / quad;
                if (room == 0)
                {
                    Flush(world, render_context, quad, &pending);
                    // A staging array that holds no quad at all (a particle
                    // limit of 0) ends the walk instead of spinning.
                    if (capacity < quad || world->m_WriteOffset >= world->m_GpuBufferSize)
                    {
                        walking = false;
                        break;
                    }
                    // The flush emptied the staging array, so the next pass finds room and resumes
                    // at the same particle.
                    continue;
                }
                uint32_t before = pending;
                qeParticle::VertexDataResult result =
                    qeParticle::GenerateVertexDataPartial(world->m_ParticleContext, data->m_Instance, data->m_EmitterIndex, next, room, infos,
                                                          white, world->m_VertexStaging.Begin(), capacity, &pending);
                if (result == qeParticle::VERTEX_DATA_RESULT_NO_INSTANCE)
                {
                    qeLogWarning("Cannot generate vertex data for emitter (%d), particle instance handle is invalid.", (int)*i);
                    // Leaves only this emitter's loop; the walk goes on with the next entry, and
                    // what is already staged stays pending.
                    break;
                }
                uint32_t written = (pending - before) / quad;
                // Moves on by what was actually written, so the next partial call continues
                // exactly where this one stopped.
                next += written;
                if (pending == capacity || result == qeParticle::VERTEX_DATA_RESULT_BUFFER_FULL)
                    Flush(world, render_context, quad, &pending);
                if (world->m_WriteOffset >= world->m_GpuBufferSize)
                {
                    walking = false;
                    break;
                }
                // Fewer particles than counted (the emitter went to sleep).
                if (written == 0)
                    break;
            }
        }
        // Sends the remainder that never filled the staging array. It must come before the draw is
        // set up, because the vertex count below is taken from the write offset.
        Flush(world, render_context, quad, &pending);

        // Stays within the capacity, thanks to the Full() test at the top. The array must not
        // reallocate here, since the renderer was given pointers to its earlier elements.
        world->m_DrawObjects.SetSize(world->m_DrawObjects.Size() + 1);
        uint32_t slot = world->m_DrawObjects.Size() - 1;
        qeRender::DrawObject* draw = &world->m_DrawObjects[slot];
        draw->Init();
        draw->m_Material = material;
        // The declaration comes from the layout material, while m_Material stays the emitter's:
        // the vertices were written in the layout material's format.
        draw->m_VertexDeclarations[0] = qeRender::GetMaterialVertexDeclaration(layout);
        const TextureResource* texture = (const TextureResource*)first->m_Texture;
        draw->m_Textures[0] = texture ? texture->m_Texture : 0;
        draw->m_VertexBuffers[0] = (qeGraphics::HVertexBuffer)qeRender::GetBuffer(render_context, world->m_VertexBuffer);
        // The bytes written since first_byte, divided by the stride, give the number of vertices.
        // Particles that Flush had to drop are therefore not drawn.
        SetParticleQuadDraw(qeRender::GetGraphicsContext(render_context), &world->m_QuadIndices, first_byte, stride,
                            (world->m_WriteOffset - first_byte) / stride, draw);
        if (!SpriteGetBlendFactors(first->m_BlendMode, &draw->m_SourceBlendFactor, &draw->m_DestinationBlendFactor))
        {
            qeLogError("Unknown blend mode: %d\n", (int)first->m_BlendMode);
            draw->m_SourceBlendFactor = 0;
            draw->m_DestinationBlendFactor = 0;
        }
        draw->m_Flags |= qeRender::DRAW_OBJECT_FLAG_SET_BLEND_FACTORS;
        SetDrawConstants(world, slot, first, draw);
        qeRender::AddToRender(render_context, draw);
        world->m_VertexTotal += draw->m_VertexCount;
    }

    // The render list calls this with begin, then the batches, then end. Begin resets the write
    // offset and the draw objects on which the batches build.
    static void ParticleFxDispatch(const qeRender::DispatchParams& params)
    {
        ParticleFxWorld* world = (ParticleFxWorld*)params.m_UserData;
        switch (params.m_Operation)
        {
        case qeRender::RENDER_LIST_OPERATION_BEGIN:
            BeginDispatch(world, params.m_Context);
            break;
        case qeRender::RENDER_LIST_OPERATION_BATCH:
            if (params.m_Begin != params.m_End)
                RenderBatch(world, params.m_Context, params.m_Buf, params.m_Begin, params.m_End);
            break;
        case qeRender::RENDER_LIST_OPERATION_END:
            // The offset is nonzero only if some batch uploaded vertices. A dispatch that wrote
            // none is not counted, so the next one can use the same buffer.
            if (world->m_WriteOffset)
            {
                const VertexProfileProperties& properties = VertexProperties();
                // The vertex total keeps growing over dispatches, so setting the property, rather
                // than adding to it, leaves the running total in the profile.
                qeProfile::SetUIntProperty(properties.m_Count, world->m_VertexTotal);
                qeProfile::SetUIntProperty(properties.m_Size, world->m_VertexStaging.Size());
                qeProfile::SetUIntProperty(properties.m_SizeGpu, world->m_GpuBufferSize);
                world->m_FilledDispatches += 1;
            }
            break;
        default:
            break;
        }
    }

    static void ParticleFxVisibility(const qeRender::VisibilityParams& params)
    {
        ParticleFxWorld* world = (ParticleFxWorld*)params.m_UserData;
        for (uint32_t i = 0; i < params.m_NumEntries; ++i)
        {
            qeRender::RenderListEntry& entry = params.m_Entries[i];
            const qeParticle::EmitterRenderData* data = EntryRenderData(world, entry.m_UserData);
            // An emitter that is gone is hidden. Without a frustum every remaining emitter is
            // visible, otherwise its bounding sphere decides, with the radius given squared.
            entry.m_Visible = data && (!params.m_Frustum ||
                                       TestSphereAgainstFrustum(*params.m_Frustum, data->m_BoundingCenter, data->m_RadiusSq));
        }
    }

    Result CompParticleFxRender(const RenderComponentsParams* params)
    {
        ParticleFxWorld* world = (ParticleFxWorld*)params->m_World;
        qeRender::HRenderContext render_context = world->m_Context->m_RenderContext;
        if (!render_context || world->m_EmitterCount == 0)
            return RESULT_OK;
        ParticleFxFollowTextureSets(world);
        // Checked before any entry is allocated, so the component draws nothing at all in such a
        // frame: 65 emitters against a capacity of 64 give no entries, not 64.
        if (world->m_EmitterCount > world->m_DrawObjects.Capacity())
        {
            qeLogWarning("Max number of emitters reached (%u), some objects will not be rendered. Increase the capacity with "
                         "particle_fx.max_emitter_count",
                         world->m_DrawObjects.Capacity());
            return RESULT_UNKNOWN_ERROR;
        }
        // An upper bound for the entries. Emitters without a material are skipped, so fewer may be
        // written.
        uint32_t count = world->m_EmitterCount;
        qeRender::RenderListEntry* entries = qeRender::AllocRenderListEntries(render_context, count);
        uint8_t dispatch = qeRender::RegisterRenderDispatch(render_context, ParticleFxDispatch, ParticleFxVisibility, world);
        qeRender::RenderListEntry* write = entries;
        qeRender::RenderListEntry* write_end = entries + count;
        for (const ParticleFxInstance& instance : world->m_Instances)
        {
            if (!instance.m_Started || !instance.m_ParticleInstance)
                continue;
            qeProfile::AddUIntProperty(ComponentCountProperty(), 1);
            uint32_t emitters = qeParticle::CountInstanceEmitters(world->m_ParticleContext, instance.m_ParticleInstance);
            // The write_end test keeps the writes inside the allocated entries even if the
            // instances report more emitters than the world counted.
            for (uint32_t e = 0; e < emitters && write != write_end; ++e)
            {
                qeParticle::EmitterRenderData* data =
                    qeParticle::FindEmitterRenderData(world->m_ParticleContext, instance.m_ParticleInstance, e, 0);
                qeRender::HMaterial material = RenderMaterial(data);
                // An emitter without a material cannot be drawn (a failed
                // reload leaves its prototype without one).
                if (!material)
                    continue;
                // Column 3 of the transform is its translation.
                write->m_WorldPosition[0] = data->m_Transform.m_Col[3].x;
                write->m_WorldPosition[1] = data->m_Transform.m_Col[3].y;
                write->m_WorldPosition[2] = data->m_Transform.m_Col[3].z;
                write->m_UserData = EntryEmitter(instance.m_ParticleInstance, e);
                // Emitters with equal hashes can share a draw, in which RenderBatch applies the
                // state of the first one to all of them.
                write->m_BatchKey = data->m_MixedHash;
                write->m_TagListKey = qeRender::GetMaterialTagListKey(material);
                write->m_MajorOrder = qeRender::RENDER_ORDER_DEPTH;
                write->m_Dispatch = dispatch;
                ++write;
            }
        }
        // Submits only the range that was filled; the unused tail of the allocation is left out.
        qeRender::SubmitRenderListEntries(render_context, entries, write);
        return RESULT_OK;
    }
}
