// Render state and vertex data: what an owner needs to draw an emitter after
// the update, and the six vertices per particle in its material's layout.
#include "particle/particle_private.h"

#include <math.h>
#include <string.h>

#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "ylib/profile.h"

namespace qeParticle
{
    // What was fetched for an older prototype may have been freed with it:
    // the emitter goes without until its next fetch.
    static void DropStaleFetch(const Instance* instance, Emitter* emitter)
    {
        // Both FetchResources and RefreshRenderState come through here, so whichever runs first
        // after a prototype change clears the old pointers. Equal versions leave everything
        // fetched in place.
        if (emitter->m_FetchVersion == instance->m_Prototype->m_Version)
            return;
        // Zeroing the whole struct also nulls its texture, texture coordinate and dimension
        // pointers. The code below reads those nulls as "no texture" and "whole texture", so
        // nothing follows a pointer that belonged to the old prototype.
        memset(&emitter->m_AnimationData, 0, sizeof(emitter->m_AnimationData));
        emitter->m_FetchedMaterial = 0;
        // Recording the version makes the drop happen once per prototype change. Without it, the
        // results of the next fetch would be thrown away again by the following refresh.
        emitter->m_FetchVersion = instance->m_Prototype->m_Version;
    }

    // Asks the owner's callback for the animation and material of one emitter and keeps the answer
    // for RefreshRenderState, which turns it into render data. A null callback leaves the emitter
    // with zeroed animation data. The emitter index is used unchecked, so the caller must have
    // validated it.
    void FetchResources(HParticleContext context, HInstance handle, Instance* instance, uint32_t emitter_index,
                        FetchFunction fetch)
    {
        QE_PROFILE_SCOPE("qeParticle::FetchResources");
        Emitter* emitter = &instance->m_Emitters[emitter_index];
        DropStaleFetch(instance, emitter);
        // Runs even when the fetched data is current, so an early return below for a null callback
        // cannot leave the previous frame's animation behind.
        memset(&emitter->m_AnimationData, 0, sizeof(emitter->m_AnimationData));
        if (!fetch)
            return;
        const EmitterPrototype& prototype = instance->m_Prototype->m_Emitters[emitter_index];
        FetchParams params = {context, handle, prototype.m_AnimationId, emitter_index, prototype.m_Material,
                              prototype.m_TileSource};
        FetchOutput output;
        // The output is tested after a failed callback too. Zeroing it first means a field the
        // callback did not set reads as null there and not as stack garbage.
        memset(&output, 0, sizeof(output));
        // The callback returns 0 for success; any other value takes the reporting path below.
        if (fetch(&params, &output) == 0)
        {
            // A wrong size can only come from an owner built against another layout.
            QE_ASSERT(output.m_AnimationData.m_StructSize == sizeof(AnimationData));
            // The struct is copied, but the arrays it points to are not. They are read later, when
            // particles are placed and vertices written, so they must stay alive until the next
            // fetch replaces them.
            emitter->m_AnimationData = output.m_AnimationData;
            // A success re-arms the warning: if the same emitter fails again later, that new
            // failure is logged once more.
            emitter->m_Flags &= (uint16_t)~EMITTER_FLAG_FETCH_REPORTED;
            emitter->m_FetchedMaterial = output.m_Material;
            return;
        }
        memset(&emitter->m_AnimationData, 0, sizeof(emitter->m_AnimationData));
        // A failing emitter is fetched again and again, so the flag limits the log to one report
        // per run of failures.
        if (emitter->m_Flags & EMITTER_FLAG_FETCH_REPORTED)
            return;
        emitter->m_Flags |= EMITTER_FLAG_FETCH_REPORTED;
        // The two warnings are independent: a failed fetch that delivered neither texture nor
        // material logs both, and one that delivered both logs neither.
        if (!output.m_AnimationData.m_Texture)
            qeLogWarning("The animation '%s' could not be found", qeHashReverseSafe64(prototype.m_AnimationId));
        if (!output.m_Material)
            qeLogWarning("The material could not be found");
    }

    // Composes the emitter's own placement with the instance's. The emitter's offset is scaled,
    // then rotated by the instance, then moved: with scale 2, no rotation and instance position
    // (5, 0, 0), an offset of (1, 0, 0) ends at (7, 0, 0).
    qeVMath::Matrix4 EmitterWorldTransform(const Instance* instance, const qeParticleYDF::Emitter& desc)
    {
        // The instance rotation stands on the left, so the emitter's rotation is applied first,
        // inside the instance's frame. Swapping the factors gives another result whenever both are
        // turned about different axes.
        qeVMath::Quat rotation = instance->m_Rotation * ToQuat(desc.m_Rotation);
        qeVMath::Vector3 translation = instance->m_Position +
            qeVMath::RotateVectorByQuat(instance->m_Rotation, instance->m_Scale * ToVector3(desc.m_Position));
        qeVMath::Transform transform(translation, rotation, qeVMath::Vector3(instance->m_Scale));
        return qeVMath::MakeMatrix4FromTransform(transform);
    }

    // Works out what is the same for all particles of an emitter in one update, so that
    // PlaceParticle does no per-emitter decisions of its own. It reads the fetched animation, so
    // it has to run after any stale fetch was dropped.
    void MakeRenderParams(const Instance* instance, const AnimationData& animation, const qeParticleYDF::Emitter& desc,
                          float dt, RenderParams* params)
    {
        float w = (float)animation.m_TileWidth;
        float h = (float)animation.m_TileHeight;
        // The longer side of a tile becomes 1 and the shorter its fraction, which keeps the tile's
        // proportions inside a unit square. A 64 by 32 tile gives (1, 0.5), a 32 by 64 tile gives
        // (0.5, 1).
        if (w > h)
        {
            params->m_AspectX = 1.0f;
            params->m_AspectY = h / w;
        }
        else
        {
            // The test guards the zeroed animation data of an emitter without a fetch: width and
            // height are both 0 there, and the aspect becomes 1 by 1 where 0 / 0 would have made
            // it NaN.
            params->m_AspectX = h != 0.0f ? w / h : 1.0f;
            params->m_AspectY = 1.0f;
        }
        // The pivot's x and y follow the aspect so that it stays at the same relative place on a
        // tile that is not square. PlaceParticle multiplies it by the particle's size and rotates
        // it.
        params->m_Pivot = qeVMath::Vector3(desc.m_Pivot.m_X * params->m_AspectX, desc.m_Pivot.m_Y * params->m_AspectY,
                                           desc.m_Pivot.m_Z);
        // In emitter space the particles' positions are relative to the instance, so its transform
        // is applied at placing and they move along with it. Otherwise they are already in the
        // world, and the identity below keeps the transform from being applied to them.
        if (desc.m_Space == qeParticleYDF::EMISSION_SPACE_EMITTER)
        {
            params->m_SpacePosition = instance->m_Position;
            params->m_SpaceRotation = instance->m_Rotation;
            params->m_SpaceScale = instance->m_Scale;
        }
        else
        {
            params->m_SpacePosition = qeVMath::Vector3(0.0f);
            params->m_SpaceRotation = qeVMath::Quat();
            params->m_SpaceScale = 1.0f;
        }
        // Halves, because the quad's corners lie at plus and minus these values around its centre.
        params->m_DefaultHalfWidth = params->m_AspectX * 0.5f;
        params->m_DefaultHalfHeight = params->m_AspectY * 0.5f;
        params->m_HalfDt = dt * 0.5f;

        bool frames = animation.m_TexCoords != 0;
        // The tile range is half open: start 4 and end 8 give the four frames 4, 5, 6 and 7.
        // Without texture coordinates there is a single frame, number 0, whatever tiles the
        // animation names.
        uint32_t n = frames ? animation.m_EndTile - animation.m_StartTile : 1;
        params->m_StartFrame = frames ? animation.m_StartTile : 0;
        params->m_FrameCount = n;
        uint32_t cycle = n;
        uint32_t playback = animation.m_Playback;
        // A single frame or an empty range is never animated, which spares PlaceParticle the cycle
        // arithmetic and keeps the ping-pong formulas away from frame counts below 2.
        params->m_Animate = playback != PLAYBACK_NONE && n > 1;
        // Sizes come from the texture's own frame dimensions only for an emitter that really
        // animates; in the other cases the particle's source size decides.
        params->m_AutoSize = desc.m_SizeMode == qeParticleYDF::SIZE_MODE_AUTO && animation.m_TexDims != 0 &&
                             params->m_Animate;
        // The "once" modes stretch one cycle over the particle's life, whatever the frame rate
        // says. The loop modes run at m_FrameRate.
        params->m_PerLife = playback == PLAYBACK_ONCE_FORWARD || playback == PLAYBACK_ONCE_BACKWARD ||
                            playback == PLAYBACK_ONCE_PINGPONG;
        params->m_Backward = playback == PLAYBACK_ONCE_BACKWARD || playback == PLAYBACK_LOOP_BACKWARD;
        // A ping-pong cycle shows neither end frame twice in a row: four frames run 0 1 2 3 2 1,
        // which is 2 * 4 - 2 = 6 steps. One frame would give 0 steps, hence the fallback to 1.
        if (playback == PLAYBACK_LOOP_PINGPONG || playback == PLAYBACK_ONCE_PINGPONG)
            cycle = n > 1 ? 2 * n - 2 : 1;
        params->m_CycleLength = cycle;
        // Stored in cycles per second, not frames: 12 frames per second over a cycle of 6 is 2.
        // PlaceParticle multiplies by the cycle length again, which lets it treat this rate and
        // the inverse lifetime alike. An empty frame range has cycle 0 and gets rate 0.
        params->m_FrameRate = cycle != 0 ? (float)animation.m_FPS / (float)cycle : 0.0f;
    }

    // The frame within the cycle for a scaled age; out-of-range ages (NaN,
    // huge) fall back to 0 instead of an undefined conversion.
    static uint32_t CycleFrame(float x, uint32_t cycle)
    {
        // Written as a negated range test because NaN fails both comparisons and so lands here.
        // The limits lie just inside the range of int64_t, about 9.22e18, beyond which the
        // conversion is undefined. A zero cycle would divide by zero below.
        if (!(x > -9.0e18f && x < 9.0e18f) || cycle == 0)
            return 0;
        // The fraction is cut towards zero, so a frame lasts until the next whole number and a
        // value between -1 and 0 still gives frame 0. With a cycle of 6, 7.9 becomes 7 and then 1.
        return (uint32_t)(int64_t)x % cycle;
    }

    // Derives the frame and the render placement of one particle from its simulated state. The
    // simulated position, rotation and scale are not changed, so placing again with other
    // parameters is possible. MeasureEmitterBounds and both vertex writers depend on what is
    // stored here.
    void PlaceParticle(const RenderParams& params, const AnimationData& animation, Particle* particle)
    {
        uint32_t frame = params.m_StartFrame;
        if (params.m_Animate)
        {
            uint32_t n = params.m_FrameCount;
            uint32_t c = params.m_CycleLength;
            // Half a step is taken off so that the frame is sampled in the middle of the step. It
            // also matters at the end of a life: with no time left, a "once" animation would
            // otherwise reach exactly one full cycle and wrap to its first frame.
            float age = particle->m_MaxLifeTime - particle->m_TimeLeft - params.m_HalfDt;
            // Either rate times the age is a number of cycles: the inverse lifetime goes from 0 to
            // 1 over the life, the frame rate counts repeated loops.
            float rate = params.m_PerLife ? particle->m_OOMaxLifeTime : params.m_FrameRate;
            // Cycles times steps per cycle gives steps. At 2 cycles per second, age 0.75 and 6
            // steps per cycle this is 9, which wraps to step 3.
            uint32_t h = CycleFrame(rate * age * (float)c, c);
            // Folds the way back of a ping-pong onto the frames. With four frames, step 4 becomes
            // 2 * 4 - 2 - 4 = 2 and step 5 becomes 1. In the other modes the cycle equals the
            // frame count and the condition does not hold.
            if (h >= n)
                h = 2 * n - 2 - h;
            // Mirrors the step, so that step 0 of a four-frame animation shows frame 3. The
            // backward modes have no ping-pong, so the cycle length is the frame count here.
            if (params.m_Backward)
                h = c - 1 - h;
            frame = params.m_StartFrame + h;
        }
        // Stored as an index into the animation's whole frame table, with the start tile included.
        // The vertex writers use it directly to find the frame's texture coordinates and page.
        particle->m_Frame = frame;

        float hx, hy;
        qeVMath::Vector3 size;
        // With automatic size the frame's dimensions, two floats a frame, take the place of the
        // source size, and only the particle's scale is applied to them. The quad can thus change
        // its size from frame to frame.
        if (params.m_AutoSize)
        {
            hx = animation.m_TexDims[2 * frame] * 0.5f;
            hy = animation.m_TexDims[2 * frame + 1] * 0.5f;
            size = particle->m_Scale;
        }
        else
        {
            hx = params.m_DefaultHalfWidth;
            hy = params.m_DefaultHalfHeight;
            // A 64 by 32 tile with source size 10 and scale 1 gets half extents 5 and 2.5: the
            // source size is the length of the longer side.
            size = particle->m_Scale * particle->m_SourceSize;
        }
        float k = params.m_SpaceScale;
        // The particle's rotation is applied first, then that of the space. In world space the
        // left factor is the identity.
        qeVMath::Quat rotation = params.m_SpaceRotation * particle->m_Rotation;
        qeVMath::Vector3 pivot(size.x * k * params.m_Pivot.x, size.y * k * params.m_Pivot.y,
                               size.z * k * params.m_Pivot.z);
        particle->m_RenderRotation = rotation;
        // Three parts: the space's origin, the particle's position scaled and turned into the
        // world, and the pivot offset turned with the particle itself. The quad's centre is
        // therefore displaced by the pivot, and the quad turns around the simulated position.
        particle->m_RenderPosition = params.m_SpacePosition +
                                     qeVMath::RotateVectorByQuat(params.m_SpaceRotation, k * particle->m_Position) +
                                     qeVMath::RotateVectorByQuat(rotation, pivot);
        // The scale is already contained in the half extents below, so the world matrix must not
        // scale a second time.
        particle->m_RenderScale = 1.0f;
        particle->m_RenderHalfWidth = size.x * k * hx;
        particle->m_RenderHalfHeight = size.y * k * hy;
    }

    // Makes a sphere around the placed quads: the centre of the box of their positions, with a
    // radius that reaches its corners and then the largest quad's corner. It reads render
    // positions and half extents, so all particles must have been placed first.
    void MeasureEmitterBounds(const Instance* instance, Emitter* emitter)
    {
        EmitterRenderData& data = emitter->m_RenderData;
        uint32_t count = emitter->m_Particles.Size();
        // Without particles there is no first position to start the box from. The sphere shrinks
        // to the instance's position with radius 0.
        if (count == 0)
        {
            data.m_BoundingCenter = instance->m_Position;
            data.m_RadiusSq = 0.0f;
            return;
        }
        // Starting from a real particle and not from zero keeps the world origin out of the box.
        qeVMath::Vector3 low = emitter->m_Particles[0].m_RenderPosition;
        qeVMath::Vector3 high = low;
        float m = 0.0f;
        for (const Particle& particle : emitter->m_Particles)
        {
            const qeVMath::Vector3& p = particle.m_RenderPosition;
            for (int i = 0; i < 3; ++i)
            {
                low[i] = p[i] < low[i] ? p[i] : low[i];
                high[i] = p[i] > high[i] ? p[i] : high[i];
            }
            // Squared distance from a quad's centre to its corner. It holds for any rotation, so
            // the quad's orientation need not be looked at.
            float extent = particle.m_RenderHalfWidth * particle.m_RenderHalfWidth +
                           particle.m_RenderHalfHeight * particle.m_RenderHalfHeight;
            m = extent > m ? extent : m;
        }
        data.m_BoundingCenter = (low + high) * 0.5f;
        float e = qeVMath::LengthSqr((high - low) * 0.5f);
        // The square of a sum of two radii, made from their squares with a single root: (a + b)^2
        // = a^2 + b^2 + 2ab. For e = 9 and m = 16 this is 9 + 16 + 2 * 12 = 49, the square of 3 +
        // 4. Adding just e and m would give 25, a sphere of radius 5 that is too small.
        data.m_RadiusSq = e + m + 2.0f * sqrtf(e * m);
    }

    // Makes the keys by which emitters can be drawn together, from the resources and constants
    // they use. Pointers are hashed, not contents, so the keys have a meaning only while the
    // program runs and the resources live.
    void ComputeRenderHashes(Emitter* emitter)
    {
        EmitterRenderData& data = emitter->m_RenderData;
        // Without both resources the old hashes stay as they were, and the dirty flag keeps asking
        // for a new attempt once a fetch has delivered them.
        if (!data.m_Material || !data.m_Texture)
        {
            emitter->m_Flags |= EMITTER_FLAG_RENDER_HASH_DIRTY;
            return;
        }
        qeHashState32 state;
        qeHashInit32(&state, false);
        // Widened to 64 bits so that the same number of bytes is hashed whatever the platform's
        // pointer size.
        uint64_t texture = (uint64_t)(uintptr_t)data.m_Texture;
        qeHashUpdateBuffer32(&state, &texture, sizeof(texture));
        qeHashUpdateBuffer32(&state, &data.m_BlendMode, sizeof(data.m_BlendMode));
        // The constants are hashed in array order, so two emitters with the same constants in a
        // different order get different keys.
        for (const RenderConstant& constant : emitter->m_RenderConstants)
        {
            qeHashUpdateBuffer32(&state, &constant.m_NameHash, sizeof(constant.m_NameHash));
            qeHashUpdateBuffer32(&state, &constant.m_Value.m_Col[0], 4 * sizeof(float));
        }
        // The material goes in last so that one pass serves both keys: the copied state is
        // finished without it, while the original goes on. Finishing the original here would spoil
        // it for the second key.
        qeHashState32 without_material = state;
        data.m_MixedHashNoMaterial = qeHashFinal32(&without_material);
        uint64_t material = (uint64_t)(uintptr_t)data.m_Material;
        qeHashUpdateBuffer32(&state, &material, sizeof(material));
        data.m_MixedHash = qeHashFinal32(&state);
        emitter->m_Flags &= (uint16_t)~EMITTER_FLAG_RENDER_HASH_DIRTY;
    }

    // Rebuilds everything a draw needs from the prototype, the last fetch and the simulated
    // particles. It marks the hashes dirty when a resource or the blend mode changed but does not
    // compute them; ComputeRenderHashes has to run afterwards.
    void RefreshRenderState(HInstance handle, uint32_t emitter_index, Instance* instance, Emitter* emitter,
                            const qeParticleYDF::Emitter& desc, float dt)
    {
        const EmitterPrototype& prototype = instance->m_Prototype->m_Emitters[emitter_index];
        DropStaleFetch(instance, emitter);
        // Marks the render data as made from this version. FindEmitterRenderData compares it to
        // decide whether the data can be handed out as it is.
        emitter->m_RenderVersion = instance->m_Prototype->m_Version;
        EmitterRenderData& data = emitter->m_RenderData;
        // The old values are saved before the fields are overwritten; the comparison further down
        // needs both sides.
        const void* old_material = data.m_Material;
        const void* old_texture = data.m_Texture;
        const uint32_t old_blend_mode = data.m_BlendMode;
        data.m_Transform = EmitterWorldTransform(instance, desc);
        // A material from the owner's fetch wins over the one of the prototype, which serves as
        // the fallback when none was fetched.
        data.m_Material = emitter->m_FetchedMaterial ? emitter->m_FetchedMaterial : prototype.m_Material;
        data.m_BlendMode = prototype.m_BlendMode;
        data.m_Texture = emitter->m_AnimationData.m_Texture;
        // The owner may hand out another texture or material at any fetch (an
        // atlas or material replaced since the last one): the batch key must
        // follow, or the emitter is drawn in a batch of the old one.
        if (data.m_Material != old_material || data.m_Texture != old_texture || data.m_BlendMode != old_blend_mode)
            emitter->m_Flags |= EMITTER_FLAG_RENDER_HASH_DIRTY;
        data.m_Instance = handle;
        data.m_EmitterIndex = emitter_index;
        // A pointer into the emitter's own array: it goes stale if that array is reallocated, and
        // is made current again by the next refresh.
        data.m_RenderConstants = emitter->m_RenderConstants.Begin();
        data.m_RenderConstantsSize = emitter->m_RenderConstants.Size();
        // Points into the prototype's description, not at a copy. A replaced description
        // invalidates it, one of the reasons for the version check in FindEmitterRenderData.
        data.m_Attributes = desc.m_Attributes.m_Elements;
        data.m_AttributeCount = desc.m_Attributes.m_Count;

        RenderParams params;
        MakeRenderParams(instance, emitter->m_AnimationData, desc, dt, &params);
        for (Particle& particle : emitter->m_Particles)
            PlaceParticle(params, emitter->m_AnimationData, &particle);
        // Must follow the loop: the bounds are taken from the render positions and extents it has
        // just stored.
        MeasureEmitterBounds(instance, emitter);
    }

    // The emitter of a handle, or null for an invalid handle or index.
    static Instance* LookupEmitter(HParticleContext context, HInstance handle, uint32_t emitter_index)
    {
        Instance* instance = LookupInstance(context, handle);
        if (!instance || emitter_index >= DescribedEmitterCount(instance))
            return 0;
        // The instance is returned, not the emitter, because callers need its prototype too. They
        // index m_Emitters themselves with the index checked here.
        return instance;
    }

    // Returns the render data both as the result and through the optional out_data, null in both
    // for an invalid handle or index. The pointer leads into the emitter, so it is valid no longer
    // than the instance's emitter array. Despite being a lookup, it may fetch, place particles and
    // hash.
    EmitterRenderData* FindEmitterRenderData(HParticleContext context, HInstance handle, uint32_t emitter_index,
                                             EmitterRenderData** out_data)
    {
        Instance* instance = LookupEmitter(context, handle, emitter_index);
        Emitter* emitter = instance ? &instance->m_Emitters[emitter_index] : 0;
        // The prototype changed since the render data was made (a replaced
        // file after this frame's update, or an instance not updated since):
        // it can point at the old description and the resources the change
        // let go, so it is made again from the prototype as it is now.
        if (emitter && emitter->m_RenderVersion != instance->m_Prototype->m_Version)
        {
            // The order is fixed: the refresh uses what the fetch stored, and the hashes use what
            // the refresh stored. The callback and time step of the last update are reused, so the
            // frames come out as that update would have chosen them.
            FetchResources(context, handle, instance, emitter_index, context->m_LastFetch);
            RefreshRenderState(handle, emitter_index, instance, emitter,
                               instance->m_Prototype->m_Description->m_Emitters[emitter_index], context->m_LastDt);
            ComputeRenderHashes(emitter);
        }
        EmitterRenderData* data = emitter ? &emitter->m_RenderData : 0;
        if (out_data)
            *out_data = data;
        return data;
    }

    // For callers that changed an instance after its update. An invalid handle or index is
    // ignored, and the batch hashes are left to RecomputeRenderHashes.
    void RefreshEmitterRenderState(HParticleContext context, HInstance handle, uint32_t emitter_index, float dt)
    {
        Instance* instance = LookupEmitter(context, handle, emitter_index);
        if (!instance)
            return;
        RefreshRenderState(handle, emitter_index, instance, &instance->m_Emitters[emitter_index],
                           instance->m_Prototype->m_Description->m_Emitters[emitter_index], dt);
    }

    // The vertices all live particles would need, not those written: a full buffer makes
    // m_VertexCount smaller. An invalid handle or index counts as 0.
    uint32_t CountEmitterVertices(HParticleContext context, HInstance handle, uint32_t emitter_index)
    {
        Instance* instance = LookupInstance(context, handle);
        if (!instance || emitter_index >= instance->m_Emitters.Size())
            return 0;
        return 6 * instance->m_Emitters[emitter_index].m_Particles.Size();
    }

    // Recomputes for all emitters of the instance, whether or not they are marked dirty. One
    // without a material or texture merely stays marked.
    void RecomputeRenderHashes(HParticleContext context, HInstance handle)
    {
        Instance* instance = LookupInstance(context, handle);
        if (!instance)
            return;
        for (Emitter& emitter : instance->m_Emitters)
            ComputeRenderHashes(&emitter);
    }

    // Bytes for the given number of quads, two triangles of three vertices each without an index
    // buffer: 1000 particles of 24 bytes a vertex need 144000. The product is made in 32 bits and
    // has to fit there.
    uint32_t GetVertexBufferSize(uint32_t max_particles, uint32_t vertex_size)
    {
        return max_particles * vertex_size * 6;
    }

    // Corner index of each of the six vertices, by flip state (none,
    // horizontal, vertical, both).
    static const uint8_t TEXCOORD_ORDER[4][6] = {
        {0, 3, 2, 2, 1, 0},
        {3, 0, 1, 1, 2, 3},
        {1, 2, 3, 3, 0, 1},
        {2, 1, 0, 0, 3, 2},
    };
    // Four u, v pairs in the order of a frame's corners: lower left, upper left, upper right,
    // lower right, with v growing downwards. It stands in for a frame when the animation has no
    // texture coordinates.
    static const float WHOLE_TEXTURE[8] = {0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f};
    // Two counter-clockwise triangles in units of the half extents. Vertices 2 and 3 are the same
    // corner, as are 0 and 5; the copies in the general writer and the tables of the direct writer
    // rely on that.
    static const float CORNER_SIGNS[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {1, 1}, {-1, 1}, {-1, -1}};

    // The sources the general writer has to prepare. What is not used is neither computed nor
    // offered to the attribute writer.
    struct UsedAttributes
    {
        bool m_WorldPosition;
        bool m_LocalPosition;
        bool m_TexCoords;
        bool m_Color;
        bool m_PageIndex;
        bool m_TextureTransform;
    };

    // Any position that is not in world space counts as local. Unknown semantics are passed over
    // here; the attribute writer gives them their defaults.
    static UsedAttributes FindUsedAttributes(const qeGraphics::VertexAttributeInfos& infos)
    {
        UsedAttributes used = {};
        for (uint32_t i = 0; i < infos.m_NumInfos; ++i)
        {
            const qeGraphics::VertexAttribute& a = infos.m_Infos[i];
            switch (a.m_SemanticType)
            {
            case qeGraphics::SEMANTIC_TYPE_POSITION:
                if (a.m_CoordinateSpace == qeGraphics::COORDINATE_SPACE_WORLD)
                    used.m_WorldPosition = true;
                else
                    used.m_LocalPosition = true;
                break;
            case qeGraphics::SEMANTIC_TYPE_TEXCOORD: used.m_TexCoords = true; break;
            case qeGraphics::SEMANTIC_TYPE_COLOR: used.m_Color = true; break;
            case qeGraphics::SEMANTIC_TYPE_PAGE_INDEX: used.m_PageIndex = true; break;
            case qeGraphics::SEMANTIC_TYPE_TEXTURE_TRANSFORM_2D: used.m_TextureTransform = true; break;
            default: break;
            }
        }
        return used;
    }

    // The particles of [first_particle, first_particle + particle_count) that
    // are written, and how many six-vertex quads fit from vertex `first_vertex`
    // of a buffer of `capacity` vertices.
    struct QuadRange
    {
        // An index into the emitter's particles, not relative to anything else. It is only
        // meaningful when m_Count is not 0.
        uint32_t m_First;
        uint32_t m_Count;   // the quads written
        bool     m_Full;    // some did not fit
    };

    // Cuts the wanted particles down to those that exist and then to those that fit. With 10
    // particles, first 4 and count 3, three are wanted; from vertex 18 of 30 there is room for (30
    // - 18) / 6 = 2, so two are written and the range is marked full.
    static QuadRange FitQuads(const Emitter* emitter, uint32_t first_vertex, uint32_t capacity, uint32_t first_particle,
                              uint32_t particle_count)
    {
        uint32_t end = emitter->m_Particles.Size();
        // Compared as a difference because first_particle + particle_count can wrap in 32 bits:
        // GenerateVertexData passes 0xFFFFFFFF as the count to mean all of them.
        if (first_particle < end && particle_count < end - first_particle)
            end = first_particle + particle_count;
        uint32_t wanted = first_particle < end ? end - first_particle : 0;
        // A start beyond the capacity would make the unsigned difference huge, so it counts as no
        // room. The division drops a partial quad: half a particle is never written.
        uint32_t room = first_vertex <= capacity ? (capacity - first_vertex) / 6 : 0;
        QuadRange range = {first_particle, wanted < room ? wanted : room, wanted > room};
        return range;
    }

    // The world transform of a particle's quad.
    static inline qeVMath::Matrix4 ParticleWorld(const Particle& particle)
    {
        qeVMath::Matrix4 world = qeVMath::MakeMatrix4FromQuat(particle.m_RenderRotation) * particle.m_RenderScale;
        // Set after the scaling, so that the position is not scaled and the last component is
        // exactly 1.
        world.m_Col[3] = qeVMath::Vector4(particle.m_RenderPosition, 1.0f);
        return world;
    }

    // A colour component as a byte, as the attribute writer stores one: NaN as
    // 0, clamped to 0 .. 255, truncated (never scaled). The comparisons are
    // ordered so that NaN fails the first.
    static inline uint32_t ColorByte(float c)
    {
        // Examples of the result: -3 becomes 0, 0.9 becomes 0, 1.0 becomes 1 and 300 becomes 255.
        c = c > 0.0f ? c : 0.0f;
        c = c < 255.0f ? c : 255.0f;
        return (uint32_t)c;
    }

    // The general writer: every attribute through the attribute writer,
    // which also gives attributes without a source their defaults.
    static void WriteGeneralQuads(const Emitter* emitter, const QuadRange& range,
                                  const qeGraphics::VertexAttributeInfos& infos, const qeVMath::Vector4& tint,
                                  uint8_t* out)
    {
        const AnimationData& animation = emitter->m_AnimationData;
        const uint32_t stride = infos.m_VertexStride;
        // Looked up once for the whole range, since the layout is the same for all its particles.
        UsedAttributes used = FindUsedAttributes(infos);
        // The two flips add up to a row: horizontal alone is 1, vertical alone 2, both 3.
        const uint8_t* order = TEXCOORD_ORDER[(animation.m_HFlip ? 1 : 0) + (animation.m_VFlip ? 2 : 0)];

        float world_positions[6 * 4];
        float local_positions[6 * 4];
        float texcoords[6 * 2];
        float color[4];
        float page_index = 0.0f;
        float transform[9];
        qeVMath::Matrix4 world;
        // The stream lists hold pointers to the locals above, so `write` is filled in once and the
        // loop only changes the values behind the pointers. The locals have to outlive the last
        // call of the attribute writer.
        const float* world_list[1] = {world_positions};
        const float* local_list[1] = {local_positions};
        const float* matrix_list[1] = {&world.m_Col[0].x};
        const float* texcoord_list[1] = {texcoords};
        const float* color_list[1] = {color};
        const float* page_list[1] = {&page_index};
        const float* transform_list[1] = {transform};
        // Both tables are needed for a page: the first leads from the frame to an entry of the
        // second. Without them the attribute gets its default.
        bool has_pages = used.m_PageIndex && animation.m_FrameIndices && animation.m_PageIndices;

        qeGraphics::WriteAttributeParams write;
        memset(&write, 0, sizeof(write));
        write.m_VertexAttributeInfos = &infos;
        write.m_StepFunction = qeGraphics::VERTEX_STEP_FUNCTION_VERTEX;
        const uint8_t constant = qeGraphics::VERTEX_ATTRIBUTE_SOURCE_CONSTANT;
        // The count of 1 is combined with a flag that marks a value shared by all six vertices. A
        // count of 0, as for the unused attributes below, means that there is no source.
        write.m_WorldMatrix = {matrix_list, qeGraphics::VertexAttribute::VECTOR_TYPE_MAT4, (uint8_t)(1 | constant)};
        write.m_WorldPosition = {world_list, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4,
                                 (uint8_t)(used.m_WorldPosition ? 1 : 0)};
        write.m_LocalPosition = {local_list, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4,
                                 (uint8_t)(used.m_LocalPosition ? 1 : 0)};
        write.m_TexCoords = {texcoord_list, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC2,
                             (uint8_t)(used.m_TexCoords ? 1 : 0)};
        write.m_Color = {color_list, qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4,
                         (uint8_t)(used.m_Color ? 1 | constant : 0)};
        write.m_PageIndex = {page_list, qeGraphics::VertexAttribute::VECTOR_TYPE_SCALAR,
                             (uint8_t)(has_pages ? 1 | constant : 0)};
        write.m_TextureTransform2D = {transform_list, qeGraphics::VertexAttribute::VECTOR_TYPE_MAT3,
                                      (uint8_t)(used.m_TextureTransform ? 1 | constant : 0)};

        // The output moves on by a whole quad per particle, in step with the index.
        for (uint32_t i = range.m_First; i < range.m_First + range.m_Count; ++i, out += 6 * stride)
        {
            const Particle& particle = emitter->m_Particles[i];
            float w = particle.m_RenderHalfWidth;
            float h = particle.m_RenderHalfHeight;
            world = ParticleWorld(particle);
            // The two triangles share corners: four distinct points.
            for (uint32_t c = 0; c < 6; ++c)
            {
                if (c == 3 || c == 5)
                {
                    uint32_t same = c == 3 ? 2 : 0;
                    memcpy(&local_positions[4 * c], &local_positions[4 * same], 4 * sizeof(float));
                    memcpy(&world_positions[4 * c], &world_positions[4 * same], 4 * sizeof(float));
                    continue;
                }
                // The quad lies in the plane z = 0 of its own space. The 1 in w lets the world
                // matrix apply its translation.
                qeVMath::Vector4 local(CORNER_SIGNS[c][0] * w, CORNER_SIGNS[c][1] * h, 0.0f, 1.0f);
                memcpy(&local_positions[4 * c], &local.x, 4 * sizeof(float));
                if (used.m_WorldPosition)
                {
                    qeVMath::Vector4 p = world * local;
                    memcpy(&world_positions[4 * c], &p.x, 4 * sizeof(float));
                }
            }
            // A frame takes eight floats, four u, v pairs, so frame 3 starts at float 24.
            const float* corners = animation.m_TexCoords ? animation.m_TexCoords + 8 * particle.m_Frame : WHOLE_TEXTURE;
            if (used.m_TexCoords)
            {
                for (uint32_t c = 0; c < 6; ++c)
                {
                    texcoords[2 * c] = corners[2 * order[c]];
                    texcoords[2 * c + 1] = corners[2 * order[c] + 1];
                }
            }
            if (used.m_Color)
            {
                color[0] = particle.m_Color.x * tint.x;
                color[1] = particle.m_Color.y * tint.y;
                color[2] = particle.m_Color.z * tint.z;
                // The tint multiplies alpha like the other components.
                color[3] = particle.m_Color.w * tint.w;
            }
            if (has_pages)
                page_index = (float)animation.m_PageIndices[animation.m_FrameIndices[particle.m_Frame]];
            if (used.m_TextureTransform)
            {
                const float u0 = corners[0], v0 = corners[1], u1 = corners[2], v1 = corners[3];
                const float u2 = corners[4], v2 = corners[5], u3 = corners[6], v3 = corners[7];
                // Tells how the frame lies in the texture. In an upright one the edge from corner
                // 0 to corner 1 has a constant u, and the transform starts at corner 0. In a frame
                // stored turned by a quarter it has not, and the transform starts at corner 3.
                if (u0 == u1 || v1 == v2)
                {
                    // The triples are the two edge vectors and the origin: unit coordinates (0, 0)
                    // go to corner 0, (1, 0) to corner 3 and (0, 1) to corner 1. For the whole
                    // texture the edges are (1, 0) and (0, -1) from the origin (0, 1).
                    const float m[9] = {u3 - u0, v3 - v0, 0.0f, u1 - u0, v1 - v0, 0.0f, u0, v0, 1.0f};
                    memcpy(transform, m, sizeof(m));
                }
                else
                {
                    // The same construction for a turned frame: (0, 0) goes to corner 3, (1, 0) to
                    // corner 2 and (0, 1) to corner 0.
                    const float m[9] = {u2 - u3, v2 - v3, 0.0f, u0 - u3, v0 - v3, 0.0f, u3, v3, 1.0f};
                    memcpy(transform, m, sizeof(m));
                }
            }
            qeGraphics::FillVertexAttributeData(out, 0, 6, write);
        }
    }

    // Plain layouts: positions (world or local, 1 to 4 floats), texture
    // coordinates (2 floats) and a colour (3 or 4 floats or bytes), each at
    // most once, every attribute stepped per vertex, in any order. They are
    // written straight, attribute by attribute, to the bytes the general
    // writer would produce; every other layout goes through it.
    enum DirectWrite : uint8_t
    {
        // The four sizes of each position kind must stay consecutive and ascending: ClassifyDirect
        // adds the component count minus one to the first of them.
        DIRECT_WORLD_POSITION_1,
        DIRECT_WORLD_POSITION_2,
        DIRECT_WORLD_POSITION_3,
        DIRECT_WORLD_POSITION_4,
        DIRECT_LOCAL_POSITION_1,
        DIRECT_LOCAL_POSITION_2,
        DIRECT_LOCAL_POSITION_3,
        DIRECT_LOCAL_POSITION_4,
        DIRECT_TEXCOORD,
        DIRECT_COLOR_FLOAT_3,
        DIRECT_COLOR_FLOAT_4,
        DIRECT_COLOR_BYTE_3,
        DIRECT_COLOR_BYTE_4,
        DIRECT_NONE,
    };

    // Also the size of the arrays in DirectLayout, so MakeDirectLayout checks the attribute count
    // against it before filling them.
    static const uint32_t MAX_DIRECT_ATTRIBUTES = 4;   // one of each: world and local position, texcoord, colour

    // A vertex layout reduced to what the direct writer needs: what to write and where. The
    // entries keep the order of the attribute list.
    struct DirectLayout
    {
        DirectWrite m_Writes[MAX_DIRECT_ATTRIBUTES];
        uint32_t    m_Offsets[MAX_DIRECT_ATTRIBUTES];   // bytes into a vertex
        uint32_t    m_Count;
        uint32_t    m_VertexSize;
    };

    // How the direct writer writes `a` (of `count` components), or
    // DIRECT_NONE; `slot` gets the source it takes (each at most once).
    static DirectWrite ClassifyDirect(const qeGraphics::VertexAttribute& a, uint32_t count, uint32_t* slot)
    {
        typedef qeGraphics::VertexAttribute A;
        bool floats = a.m_DataType == A::DATA_TYPE_FLOAT;
        // The component count alone is not enough, because a two by two matrix has four components
        // as well.
        bool vector = a.m_VectorType >= A::VECTOR_TYPE_SCALAR && a.m_VectorType <= A::VECTOR_TYPE_VEC4;
        switch (a.m_SemanticType)
        {
        case qeGraphics::SEMANTIC_TYPE_POSITION:
            if (!floats || !vector)
                return DIRECT_NONE;
            if (a.m_CoordinateSpace == qeGraphics::COORDINATE_SPACE_WORLD)
            {
                *slot = 0;
                // Three components give DIRECT_WORLD_POSITION_1 + 2, which is
                // DIRECT_WORLD_POSITION_3.
                return (DirectWrite)(DIRECT_WORLD_POSITION_1 + count - 1);
            }
            *slot = 1;
            return (DirectWrite)(DIRECT_LOCAL_POSITION_1 + count - 1);
        case qeGraphics::SEMANTIC_TYPE_TEXCOORD:
            *slot = 2;
            return floats && count == 2 ? DIRECT_TEXCOORD : DIRECT_NONE;
        case qeGraphics::SEMANTIC_TYPE_COLOR:
            *slot = 3;
            // Colours with one or two components are left to the general writer.
            if (!vector || count < 3)
                return DIRECT_NONE;
            if (floats)
                return count == 4 ? DIRECT_COLOR_FLOAT_4 : DIRECT_COLOR_FLOAT_3;
            if (a.m_DataType == A::DATA_TYPE_UNSIGNED_BYTE)
                return count == 4 ? DIRECT_COLOR_BYTE_4 : DIRECT_COLOR_BYTE_3;
            return DIRECT_NONE;
        default:
            return DIRECT_NONE;
        }
    }

    // Builds the direct layout, or returns false at the first attribute the direct writer cannot
    // handle; the layout is then only partly filled and must not be used. An empty attribute list
    // passes and writes nothing.
    static bool MakeDirectLayout(const qeGraphics::VertexAttributeInfos& infos, DirectLayout* layout)
    {
        if (infos.m_NumInfos > MAX_DIRECT_ATTRIBUTES)
            return false;
        // One bit per slot returned by ClassifyDirect, so a world and a local position may stand
        // side by side while two texture coordinates may not.
        uint32_t seen = 0;
        uint32_t offset = 0;
        for (uint32_t i = 0; i < infos.m_NumInfos; ++i)
        {
            const qeGraphics::VertexAttribute& a = infos.m_Infos[i];
            if (a.m_StepFunction != qeGraphics::VERTEX_STEP_FUNCTION_VERTEX)
                return false;
            uint32_t count = qeGraphics::GetVectorTypeComponentCount(a.m_VectorType);
            uint32_t slot = 0;
            DirectWrite write = ClassifyDirect(a, count, &slot);
            // A second attribute of a kind has no source: the general writer
            // gives it its defaults.
            if (write == DIRECT_NONE || (seen & (1u << slot)))
                return false;
            seen |= 1u << slot;
            layout->m_Writes[i] = write;
            // Attributes are packed without gaps: a world position of three floats, a texture
            // coordinate and a colour of four bytes lie at 0, 12 and 20, and make a vertex of 24
            // bytes.
            layout->m_Offsets[i] = offset;
            offset += count * qeGraphics::GetDataTypeSize(a.m_DataType);
        }
        layout->m_Count = infos.m_NumInfos;
        layout->m_VertexSize = offset;
        return true;
    }

    // The four distinct corners of a quad (rows of CORNER_SIGNS and columns
    // of TEXCOORD_ORDER) and the vertices each goes to: the two triangles
    // share the first and the third.
    static const uint8_t QUAD_CORNERS[4] = {0, 1, 2, 4};
    // Corners 1 and 3 belong to one vertex each and repeat it to fill their row. StoreCorner and
    // WriteTexCoords skip the second entry for them.
    static const uint8_t CORNER_VERTICES[4][2] = {{0, 5}, {1, 1}, {2, 3}, {4, 4}};

    // Four floats as one value, so that a corner's arithmetic is done four
    // lanes at a time (the same operations on each lane as on scalars).
    typedef float Lanes __attribute__((vector_size(16)));

    // Keeps the component order, so lane 0 is x and lane 3 is w.
    static inline Lanes ToLanes(const qeVMath::Vector4& v)
    {
        return Lanes{v.x, v.y, v.z, v.w};
    }

    // The first N floats of v. Three go as two and one, taken from the
    // lanes (a 12-byte copy would have them computed apart).
    template <uint32_t N>
    static inline void StoreFloats(uint8_t* out, Lanes v)
    {
        // N is a template argument, so the choice is settled at compile time. Writing all four
        // lanes for three floats would overwrite the attribute behind this one.
        if (N == 3)
        {
            memcpy(out, &v, 2 * sizeof(float));
            float z = v[2];
            memcpy(out + 2 * sizeof(float), &z, sizeof(float));
        }
        else
        {
            memcpy(out, &v, N * sizeof(float));
        }
    }

    // Corner k's value to each of its vertices.
    template <uint32_t N>
    static inline void StoreCorner(uint8_t* out, uint32_t vertex_size, uint32_t k, Lanes v)
    {
        // `out` is the attribute's place in the first vertex, so adding whole vertices lands on
        // the same attribute of another one.
        StoreFloats<N>(out + CORNER_VERTICES[k][0] * vertex_size, v);
        if (k == 0 || k == 2)
            StoreFloats<N>(out + CORNER_VERTICES[k][1] * vertex_size, v);
    }

    // The corners of a particle's quad, in the world or its own space. The
    // arithmetic is the general writer's (the world matrix times each corner,
    // in the same order), with the products the corners share made once.
    template <uint32_t N, bool WORLD>
    static inline void WritePositions(uint8_t* out, uint32_t vertex_size, const Particle& particle)
    {
        float w = particle.m_RenderHalfWidth;
        float h = particle.m_RenderHalfHeight;
        // x and y of each corner; columns: the lower and the upper sign.
        const float xs[2] = {CORNER_SIGNS[0][0] * w, CORNER_SIGNS[2][0] * w};
        const float ys[2] = {CORNER_SIGNS[0][1] * h, CORNER_SIGNS[2][1] * h};
        // Pick the lower (0) or upper (1) value for corner k. With half extents 2 and 1 the
        // corners come out as (-2, -1), (2, -1), (2, 1) and (-2, 1), the order of QUAD_CORNERS.
        static const uint8_t X[4] = {0, 1, 1, 0};
        static const uint8_t Y[4] = {0, 0, 1, 1};
        if (!WORLD)
        {
            // Local corners need no matrix; z is 0 and w is 1 as in the general writer, and are
            // stored only if the attribute has room for them.
            for (uint32_t k = 0; k < 4; ++k)
                StoreCorner<N>(out, vertex_size, k, Lanes{xs[X[k]], ys[Y[k]], 0.0f, 1.0f});
            return;
        }
        qeVMath::Matrix4 world = ParticleWorld(particle);
        const Lanes col0 = ToLanes(world.m_Col[0]);
        const Lanes col1 = ToLanes(world.m_Col[1]);
        const Lanes by_x[2] = {col0 * xs[0], col0 * xs[1]};
        const Lanes by_y[2] = {col1 * ys[0], col1 * ys[1]};
        // These products look redundant but keep the result the same bit for bit: adding a zero
        // can turn -0 into 0, and an infinite or NaN column spreads through 0 times itself.
        const Lanes by_z = ToLanes(world.m_Col[2]) * 0.0f;
        const Lanes by_w = ToLanes(world.m_Col[3]) * 1.0f;
        for (uint32_t k = 0; k < 4; ++k)
            StoreCorner<N>(out, vertex_size, k, by_x[X[k]] + by_y[Y[k]] + by_z + by_w);
    }

    // What the attributes of a quad are made from, beside its particle.
    struct DirectSources
    {
        const float*     m_TexCoords;    // the animation's, 8 floats a frame; null: the whole texture
        uint8_t          m_UVCorners[4]; // the corner of the frame each quad corner takes
        qeVMath::Vector4 m_Tint;
    };

    // Copies one u, v pair per corner, already chosen for the flip state, to the vertices that
    // share it. Here `corners` holds pair numbers within the frame, not vertex numbers.
    static inline void WriteTexCoords(uint8_t* out, uint32_t vertex_size, const float* uvs, const uint8_t corners[4])
    {
        for (uint32_t k = 0; k < 4; ++k)
        {
            // Two floats moved as one block of bits, with memcpy because neither side has to be
            // aligned for 8 bytes.
            uint64_t uv;
            memcpy(&uv, uvs + 2 * corners[k], sizeof(uv));
            memcpy(out + CORNER_VERTICES[k][0] * vertex_size, &uv, sizeof(uv));
            if (k == 0 || k == 2)
                memcpy(out + CORNER_VERTICES[k][1] * vertex_size, &uv, sizeof(uv));
        }
    }

    // The colour is the same at all six vertices, so it is converted to lanes once. With N of 3
    // the alpha is left out.
    template <uint32_t N>
    static inline void WriteFloatColor(uint8_t* out, uint32_t vertex_size, const qeVMath::Vector4& color)
    {
        Lanes lanes = ToLanes(color);
        for (uint32_t v = 0; v < 6; ++v)
            StoreFloats<N>(out + v * vertex_size, lanes);
    }

    template <uint32_t N>
    static inline void WriteByteColor(uint8_t* out, uint32_t vertex_size, const qeVMath::Vector4& color)
    {
        // Converted before the loop, so the clamping is done once per particle and not six times.
        const uint8_t r = (uint8_t)ColorByte(color.x), g = (uint8_t)ColorByte(color.y);
        const uint8_t b = (uint8_t)ColorByte(color.z), a = (uint8_t)ColorByte(color.w);
        for (uint32_t v = 0; v < 6; ++v)
        {
            uint8_t* at = out + v * vertex_size;
            at[0] = r;
            at[1] = g;
            at[2] = b;
            // With three components the next byte belongs to the following attribute and must stay
            // untouched.
            if (N == 4)
                at[3] = a;
        }
    }

    // One attribute of a particle's six vertices; `at` is the attribute in
    // the first vertex.
    static inline void WriteDirect(DirectWrite write, uint8_t* at, uint32_t vertex_size, const Particle& p,
                                   const DirectSources& sources)
    {
        switch (write)
        {
        case DIRECT_WORLD_POSITION_1: WritePositions<1, true>(at, vertex_size, p); break;
        case DIRECT_WORLD_POSITION_2: WritePositions<2, true>(at, vertex_size, p); break;
        case DIRECT_WORLD_POSITION_3: WritePositions<3, true>(at, vertex_size, p); break;
        case DIRECT_WORLD_POSITION_4: WritePositions<4, true>(at, vertex_size, p); break;
        case DIRECT_LOCAL_POSITION_1: WritePositions<1, false>(at, vertex_size, p); break;
        case DIRECT_LOCAL_POSITION_2: WritePositions<2, false>(at, vertex_size, p); break;
        case DIRECT_LOCAL_POSITION_3: WritePositions<3, false>(at, vertex_size, p); break;
        case DIRECT_LOCAL_POSITION_4: WritePositions<4, false>(at, vertex_size, p); break;
        case DIRECT_TEXCOORD:
            // Finds the frame like the general writer does: eight floats a frame, or the whole
            // texture if the animation has no coordinates.
            WriteTexCoords(at, vertex_size, sources.m_TexCoords ? sources.m_TexCoords + 8 * p.m_Frame : WHOLE_TEXTURE,
                           sources.m_UVCorners);
            break;
        // The tint is applied here, per particle, before any conversion to bytes, so that the
        // clamping acts on the final colour.
        case DIRECT_COLOR_FLOAT_3: WriteFloatColor<3>(at, vertex_size, qeVMath::MulPerElem(p.m_Color, sources.m_Tint)); break;
        case DIRECT_COLOR_FLOAT_4: WriteFloatColor<4>(at, vertex_size, qeVMath::MulPerElem(p.m_Color, sources.m_Tint)); break;
        case DIRECT_COLOR_BYTE_3: WriteByteColor<3>(at, vertex_size, qeVMath::MulPerElem(p.m_Color, sources.m_Tint)); break;
        case DIRECT_COLOR_BYTE_4: WriteByteColor<4>(at, vertex_size, qeVMath::MulPerElem(p.m_Color, sources.m_Tint)); break;
        case DIRECT_NONE: break;
        }
    }

    // Each particle's attributes in the layout's order, each by the writer
    // of its kind (one jump per attribute, which the processor predicts: the
    // same few repeat from particle to particle).
    static void WriteDirectQuads(const Emitter* emitter, const QuadRange& range, const DirectLayout& layout,
                                 uint32_t stride, const qeVMath::Vector4& tint, uint8_t* out)
    {
        // Copies in locals: the byte stores could otherwise change them, as
        // far as the compiler knows, and it would read them again each time.
        const DirectLayout direct = layout;
        const AnimationData& animation = emitter->m_AnimationData;
        DirectSources sources;
        sources.m_TexCoords = animation.m_TexCoords;
        const uint8_t* order = TEXCOORD_ORDER[(animation.m_HFlip ? 1 : 0) + (animation.m_VFlip ? 2 : 0)];
        // Picks the four distinct columns of the flip row. Unflipped that is 0, 3, 2, 1; with a
        // horizontal flip it is 3, 0, 1, 2.
        for (uint32_t k = 0; k < 4; ++k)
            sources.m_UVCorners[k] = order[QUAD_CORNERS[k]];
        sources.m_Tint = tint;
        const uint32_t vertex_size = direct.m_VertexSize;
        const uint32_t quad_step = 6 * stride;
        const Particle* particle = emitter->m_Particles.Begin() + range.m_First;
        const Particle* end = particle + range.m_Count;
        for (; particle != end; ++particle, out += quad_step)
        {
            for (uint32_t a = 0; a < direct.m_Count; ++a)
                WriteDirect(direct.m_Writes[a], out + direct.m_Offsets[a], vertex_size, *particle, sources);
        }
    }

    // Makes the same test as WriteVertexData, so the answer tells which writer that function takes
    // when direct writing is allowed. The layout itself is thrown away.
    bool IsDirectVertexLayout(const qeGraphics::VertexAttributeInfos& infos)
    {
        DirectLayout layout;
        return MakeDirectLayout(infos, &layout);
    }

    // Writes a range of an emitter's particles into a vertex buffer, with first_vertex counted in
    // vertices of this layout. The particles must have been placed before, since only their render
    // values are read. Turning allow_direct off forces the general writer, whose bytes the direct
    // one is meant to match.
    VertexDataResult WriteVertexData(Emitter* emitter, const qeGraphics::VertexAttributeInfos& infos,
                                     const qeVMath::Vector4& tint, uint8_t* buffer, uint32_t buffer_size,
                                     uint32_t first_vertex, uint32_t first_particle, uint32_t particle_count,
                                     uint32_t* out_bytes, bool allow_direct)
    {
        QE_PROFILE_SCOPE("qeParticle::WriteVertexData");
        const uint32_t stride = infos.m_VertexStride;
        // The emitter remembers where its vertices lie; the count is set to its real value once
        // they are written.
        emitter->m_VertexIndex = first_vertex;
        emitter->m_VertexCount = 0;
        // Both writers pack a vertex's attributes from its first byte; a
        // stride smaller than that would write into the next vertex and past
        // the buffer, which only a wrong attribute list can cause.
        uint32_t vertex_size = 0;
        for (uint32_t i = 0; i < infos.m_NumInfos; ++i)
        {
            const qeGraphics::VertexAttribute& a = infos.m_Infos[i];
            // Attributes not stepped per vertex take no room in this buffer and are left out of
            // the sum.
            if (a.m_StepFunction == qeGraphics::VERTEX_STEP_FUNCTION_VERTEX)
                vertex_size += qeGraphics::GetVectorTypeComponentCount(a.m_VectorType) *
                               qeGraphics::GetDataTypeSize(a.m_DataType);
        }
        QE_ASSERT(vertex_size <= stride);

        // Dividing by the stride counts whole vertices only, so leftover bytes at the end of the
        // buffer are never touched. The stride must not be 0.
        QuadRange range = FitQuads(emitter, first_vertex, buffer_size / stride, first_particle, particle_count);
        // Widened before multiplying, so that the byte offset cannot wrap at 32 bits on a 64-bit
        // platform.
        uint8_t* out = buffer + (size_t)first_vertex * stride;
        DirectLayout direct;
        if (allow_direct && MakeDirectLayout(infos, &direct))
            WriteDirectQuads(emitter, range, direct, stride, tint, out);
        else
            WriteGeneralQuads(emitter, range, infos, tint, out);
        // Counts what was written, which can be less than asked for. Even with a full buffer the
        // quads that fitted are complete and can be drawn.
        emitter->m_VertexCount = 6 * range.m_Count;
        *out_bytes = emitter->m_VertexCount * stride;
        // The caller learns of a full buffer from the result and of the amount written from
        // out_bytes; both are valid in either case.
        return range.m_Full ? VERTEX_DATA_RESULT_BUFFER_FULL : VERTEX_DATA_RESULT_OK;
    }

    // The common path of both public functions: checks the handle, turns the byte offset into a
    // vertex index and advances it by the bytes written. When nothing is written the offset stays
    // as it was.
    static VertexDataResult GenerateVertexDataInternal(HParticleContext context, HInstance handle,
                                                       uint32_t emitter_index, uint32_t first_particle,
                                                       uint32_t particle_count, const void* attribute_infos,
                                                       const qeVMath::Vector4& tint, void* buffer,
                                                       uint32_t buffer_size, uint32_t* in_out_offset)
    {
        QE_PROFILE_SCOPE("qeParticle::GenerateVertexDataInternal");
        // A null handle is reported, whereas an unknown handle, a bad emitter index or a sleeping
        // instance merely has nothing to draw and counts as success.
        if (handle == 0)
            return VERTEX_DATA_RESULT_NO_INSTANCE;
        Instance* instance = LookupEmitter(context, handle, emitter_index);
        if (!instance || IsSleeping(context, handle))
            return VERTEX_DATA_RESULT_OK;
        uint32_t bytes = 0;
        VertexDataResult result = VERTEX_DATA_RESULT_OK;
        // Without a buffer nothing is written and the result is still OK; the particle statistic
        // becomes 0.
        if (buffer && buffer_size != 0)
        {
            const qeGraphics::VertexAttributeInfos* infos = (const qeGraphics::VertexAttributeInfos*)attribute_infos;
            // Owners pass the infos of their material; a wrong size or an
            // empty stride is a programming error, not bad data.
            QE_ASSERT(infos && infos->m_StructSize == sizeof(qeGraphics::VertexAttributeInfos));
            QE_ASSERT(infos->m_VertexStride != 0);
            uint32_t stride = infos->m_VertexStride;
            // Rounds up to a whole vertex, since a draw addresses the buffer by vertex index. With
            // offset 100 and stride 24 this is 123 / 24 = 5, so writing starts at byte 120.
            uint32_t first_vertex = (*in_out_offset + stride - 1) / stride;
            result = WriteVertexData(&instance->m_Emitters[emitter_index], *infos, tint, (uint8_t*)buffer,
                                     buffer_size, first_vertex, first_particle, particle_count, &bytes, true);
            *in_out_offset += bytes;
            // From here on `bytes` is a number of vertices: 288 bytes with stride 24 are 12
            // vertices, which the statistic below counts as 2 particles.
            bytes /= stride;
        }
        context->m_Stats.m_Particles = bytes / 6;
        return result;
    }

    // Writes all particles: it starts at the first and passes the largest count, which FitQuads
    // cuts down to the particles there are.
    VertexDataResult GenerateVertexData(HParticleContext context, HInstance handle, uint32_t emitter_index,
                                        const void* attribute_infos, const qeVMath::Vector4& tint, void* buffer,
                                        uint32_t buffer_size, uint32_t* in_out_offset)
    {
        return GenerateVertexDataInternal(context, handle, emitter_index, 0, 0xFFFFFFFFu, attribute_infos, tint,
                                          buffer, buffer_size, in_out_offset);
    }

    // For owners that spread an emitter over several buffers. Particles are written in order from
    // first_particle, so after a full buffer the emitter's m_VertexCount divided by 6 tells how
    // far to move first_particle for the next call.
    VertexDataResult GenerateVertexDataPartial(HParticleContext context, HInstance handle, uint32_t emitter_index,
                                               uint32_t first_particle, uint32_t particle_count,
                                               const void* attribute_infos, const qeVMath::Vector4& tint,
                                               void* buffer, uint32_t buffer_size, uint32_t* in_out_offset)
    {
        return GenerateVertexDataInternal(context, handle, emitter_index, first_particle, particle_count,
                                          attribute_infos, tint, buffer, buffer_size, in_out_offset);
    }
}
