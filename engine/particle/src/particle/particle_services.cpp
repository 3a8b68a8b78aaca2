// Render services: named render constants per emitter, drawing one emitter
// through the owner's callback, the attribute scratch blocks and the emitter
// outlines for debugging.
#include "particle/particle_private.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/log.h>

namespace qeParticle
{
    // Stores named constants on emitters, hands one emitter's draw data to a caller's render
    // function, lends short-lived memory blocks and draws emitter outlines as lines. Constants set
    // by id go into an array on the emitter, and its render data and dirty flag are refreshed
    // after each change. RenderEmitter passes that same array to the callback along with the
    // vertex range. Scratch blocks are handed out in sequence until ResetAttributeScratchBuffer
    // starts the sequence again. Outlines go from DrawEmitterShapes through DrawEmitterShape to
    // single lines in world space.
    static const uint32_t SCRATCH_BLOCK_SIZE = 64;
    static const uint32_t CIRCLE_SEGMENTS = 16;

    // Calls `apply` with every emitter of the instance whose id matches: two
    // emitters of one id share their constants.
    template <typename F>
    static void ForEmittersWithId(HParticleContext context, HInstance handle, uint64_t emitter_id, F apply)
    {
        Instance* instance = LookupInstance(context, handle);
        if (!instance)
            return;
        for (Emitter& emitter : instance->m_Emitters)
        {
            if (emitter.m_Id == emitter_id)
                apply(emitter);
        }
    }

    // The render data points into the constant array, which may have moved.
    static void SyncRenderConstants(Emitter& emitter)
    {
        emitter.m_RenderData.m_RenderConstants = emitter.m_RenderConstants.Begin();
        emitter.m_RenderData.m_RenderConstantsSize = emitter.m_RenderConstants.Size();
        // Update rebuilds an emitter's render hashes only when this flag is set, so without it a
        // changed constant would keep the old hashes.
        emitter.m_Flags |= EMITTER_FLAG_RENDER_HASH_DIRTY;
    }

    // Overwrites the constant of that name or appends a new one, so a name appears at most once
    // per emitter. A later set may turn a vector into a matrix or back.
    static void StoreRenderConstant(HParticleContext context, HInstance handle, uint64_t emitter_id,
                                    uint64_t name_hash, const qeVMath::Matrix4& value, bool is_matrix)
    {
        ForEmittersWithId(context, handle, emitter_id, [&](Emitter& emitter) {
            qeArray<RenderConstant>& constants = emitter.m_RenderConstants;
            RenderConstant* found = 0;
            for (RenderConstant& constant : constants)
            {
                if (constant.m_NameHash == name_hash)
                {
                    found = &constant;
                    break;
                }
            }
            if (!found)
            {
                if (constants.Full())
                    constants.OffsetCapacity(4);
                RenderConstant constant;
                memset((void*)&constant, 0, sizeof(constant));
                constant.m_NameHash = name_hash;
                constants.Push(constant);
                // Taken after the push, because growing may move the array and the stored entry,
                // not the local copy, must receive the value.
                found = &constants.Back();
            }
            found->m_Value = value;
            found->m_IsMatrix4 = is_matrix;
            SyncRenderConstants(emitter);
        });
    }

    void SetRenderConstant(HParticleContext context, HInstance handle, uint64_t emitter_id, uint64_t name_hash,
                           const qeVMath::Vector4& value)
    {
        qeVMath::Matrix4 m;
        // A vector travels in column 0, and the false flag records that the entry holds a vector.
        m.m_Col[0] = value;
        StoreRenderConstant(context, handle, emitter_id, name_hash, m, false);
    }

    void SetRenderConstantMatrix(HParticleContext context, HInstance handle, uint64_t emitter_id, uint64_t name_hash,
                                 const qeVMath::Matrix4& value)
    {
        StoreRenderConstant(context, handle, emitter_id, name_hash, value, true);
    }

    void ResetRenderConstant(HParticleContext context, HInstance handle, uint64_t emitter_id, uint64_t name_hash)
    {
        ForEmittersWithId(context, handle, emitter_id, [&](Emitter& emitter) {
            qeArray<RenderConstant>& constants = emitter.m_RenderConstants;
            for (uint32_t i = 0; i < constants.Size(); ++i)
            {
                if (constants[i].m_NameHash == name_hash)
                {
                    // The last constant moves into slot i, so the order can change. Leaving the
                    // loop at once is enough, since StoreRenderConstant keeps one entry per name.
                    constants.EraseSwap(i);
                    SyncRenderConstants(emitter);
                    break;
                }
            }
        });
    }

    // Returns what the callback returns, or 0 when the instance or emitter is not found or has no
    // vertices. `emitter_index` is a position, not the id the constants use, and selects the same
    // emitter in the instance, its prototype and its description.
    int RenderEmitter(HParticleContext context, HInstance handle, uint32_t emitter_index, void* user_context,
                      EmitterRenderFunction render)
    {
        Instance* instance = LookupInstance(context, handle);
        if (!instance)
        {
            qeLogError("The particlefx instance could not be found when rendering.");
            return 0;
        }
        if (emitter_index >= DescribedEmitterCount(instance))
        {
            qeLogError("The particlefx emitter could not be found when rendering.");
            return 0;
        }
        Emitter& emitter = instance->m_Emitters[emitter_index];
        if (emitter.m_VertexCount == 0)
            return 0;
        const EmitterPrototype& prototype = instance->m_Prototype->m_Emitters[emitter_index];
        // The callback gets a pointer to this local, so it must copy the transform if it needs it
        // after returning.
        qeVMath::Matrix4 transform =
            EmitterWorldTransform(instance, instance->m_Prototype->m_Description->m_Emitters[emitter_index]);
        // Always the prototype's material: the fetched one only feeds the
        // render data that owners batch by.
        return render(user_context, prototype.m_Material, emitter.m_AnimationData.m_Texture, &transform,
                      prototype.m_BlendMode, emitter.m_VertexIndex, emitter.m_VertexCount,
                      emitter.m_RenderConstants.Begin(), emitter.m_RenderConstants.Size());
    }

    // Reported once per process: a material asking for more than a block each
    // frame would otherwise fill the log.
    static bool g_ScratchOverflowReported = false;

    // Copies the data into the next free block and returns that block, or null for a size of 0,
    // which uses up no block. The contents last until a reset lets later writes reach the same
    // block. Blocks are allocated one by one, so growing the list of them does not move a block
    // already handed out.
    void* WriteAttributeToScratchBuffer(HParticleContext context, const void* data, uint32_t size)
    {
        if (size == 0)
            return 0;
        uint32_t index = context->m_ScratchIndex++;
        if (index >= context->m_ScratchBlocks.Size())
        {
            if (context->m_ScratchBlocks.Full())
                context->m_ScratchBlocks.OffsetCapacity(16);
            context->m_ScratchBlocks.Push(malloc(SCRATCH_BLOCK_SIZE));
        }
        if (size >= SCRATCH_BLOCK_SIZE && !g_ScratchOverflowReported)
        {
            g_ScratchOverflowReported = true;
            qeLogError("Overflow when writing scratch buffer data for particles.");
        }
        void* block = context->m_ScratchBlocks[index];
        // Bytes past the 64th are dropped: a size of 80 copies 64, while a size of 16 leaves the
        // rest of the block as it was.
        memcpy(block, data, size < SCRATCH_BLOCK_SIZE ? size : SCRATCH_BLOCK_SIZE);
        return block;
    }

    void ResetAttributeScratchBuffer(HParticleContext context)
    {
        // Only the index goes back; the blocks stay allocated and are filled again from the first.
        // Pointers handed out earlier will see new data, so their use must be over.
        context->m_ScratchIndex = 0;
    }

    // One emitter's outline in its world frame.
    struct ShapeFrame
    {
        void*            m_RenderContext;
        LineFunction     m_Line;
        qeVMath::Quat    m_Rotation;
        qeVMath::Vector3 m_Origin;
        qeVMath::Vector4 m_Color;
        float            m_Scale;
    };

    static void DrawLocalLine(const ShapeFrame& frame, const qeVMath::Vector3& a, const qeVMath::Vector3& b)
    {
        // Scale, then rotation, then translation: with a scale of 2, no rotation and an origin of
        // (10, 0, 0), the local point (1, 0, 0) becomes (12, 0, 0).
        qeVMath::Vector3 wa = frame.m_Origin + qeVMath::RotateVectorByQuat(frame.m_Rotation, frame.m_Scale * a);
        qeVMath::Vector3 wb = frame.m_Origin + qeVMath::RotateVectorByQuat(frame.m_Rotation, frame.m_Scale * b);
        frame.m_Line(frame.m_RenderContext, wa, wb, frame.m_Color);
    }

    // A circle of 16 segments; `point` maps (cos, sin) to the local point.
    template <typename F>
    static void DrawCircle(const ShapeFrame& frame, F point)
    {
        for (uint32_t j = 0; j < CIRCLE_SEGMENTS; ++j)
        {
            float a0 = 2.0f * (float)M_PI * (float)j / (float)CIRCLE_SEGMENTS;
            // The end angle of one segment is the start angle of the next, 22.5 degrees on, and
            // the last one ends at the full turn, so the circle closes.
            float a1 = 2.0f * (float)M_PI * (float)(j + 1) / (float)CIRCLE_SEGMENTS;
            DrawLocalLine(frame, point(cosf(a0), sinf(a0)), point(cosf(a1), sinf(a1)));
        }
    }

    // The size entries of a shape are read by position, the y of each
    // entry's first point; false when the list is too short.
    static bool ReadShapeSizes(const qeParticleYDF::Emitter& desc, uint32_t count, float* sizes)
    {
        if (desc.m_Properties.m_Count < count)
            return false;
        for (uint32_t i = 0; i < count; ++i)
        {
            const qeParticleYDF::Property& property = desc.m_Properties[i];
            if (property.m_Points.m_Count == 0)
                return false;
            sizes[i] = property.m_Points[0].m_Y;
        }
        return true;
    }

    static void DrawEmitterShape(const ShapeFrame& frame, const qeParticleYDF::Emitter& desc)
    {
        float sizes[3];
        switch (desc.m_Type)
        {
        case qeParticleYDF::EMITTER_TYPE_BOX:
        {
            if (!ReadShapeSizes(desc, 3, sizes))
                return;
            float x = sizes[0] * 0.5f, y = sizes[1] * 0.5f, z = sizes[2] * 0.5f;
            // Each edge joins two corners that differ in one axis.
            for (uint32_t axis = 0; axis < 3; ++axis)
            {
                for (uint32_t k = 0; k < 4; ++k)
                {
                    // The two low bits of k pick the signs on the other two axes. For axis 0 and k
                    // = 1 the edge runs from (-1, 1, -1) to (1, 1, -1) before the half sizes scale
                    // it; three axes with four edges each give all twelve.
                    float s1 = (k & 1) ? 1.0f : -1.0f, s2 = (k & 2) ? 1.0f : -1.0f;
                    qeVMath::Vector3 a, b;
                    a[axis] = -1.0f;
                    b[axis] = 1.0f;
                    a[(axis + 1) % 3] = b[(axis + 1) % 3] = s1;
                    a[(axis + 2) % 3] = b[(axis + 2) % 3] = s2;
                    DrawLocalLine(frame, qeVMath::Vector3(a.x * x, a.y * y, a.z * z),
                                  qeVMath::Vector3(b.x * x, b.y * y, b.z * z));
                }
            }
            break;
        }
        case qeParticleYDF::EMITTER_TYPE_SPHERE:
        {
            if (!ReadShapeSizes(desc, 1, sizes))
                return;
            // The size is a diameter, and the sphere is shown as one circle in each coordinate
            // plane.
            float r = sizes[0] * 0.5f;
            DrawCircle(frame, [r](float c, float s) { return qeVMath::Vector3(r * c, r * s, 0.0f); });
            DrawCircle(frame, [r](float c, float s) { return qeVMath::Vector3(0.0f, r * c, r * s); });
            DrawCircle(frame, [r](float c, float s) { return qeVMath::Vector3(r * c, 0.0f, r * s); });
            break;
        }
        case qeParticleYDF::EMITTER_TYPE_CONE:
        {
            if (!ReadShapeSizes(desc, 2, sizes))
                return;
            // The tip lies at the local origin and the rim at z = h, with the first size as the
            // rim's diameter.
            float r = sizes[0] * 0.5f, h = sizes[1];
            qeVMath::Vector3 origin(0.0f);
            DrawLocalLine(frame, origin, qeVMath::Vector3(r, 0.0f, h));
            DrawLocalLine(frame, origin, qeVMath::Vector3(-r, 0.0f, h));
            DrawLocalLine(frame, origin, qeVMath::Vector3(0.0f, r, h));
            DrawLocalLine(frame, origin, qeVMath::Vector3(0.0f, -r, h));
            DrawCircle(frame, [r, h](float c, float s) { return qeVMath::Vector3(r * c, r * s, h); });
            break;
        }
        default:
            break;
        }
    }

    void DrawEmitterShapes(HParticleContext context, void* render_context, LineFunction line)
    {
        for (Instance* instance : context->m_Instances)
        {
            uint32_t count = instance ? DescribedEmitterCount(instance) : 0;
            for (uint32_t i = 0; i < count; ++i)
            {
                const Emitter& emitter = instance->m_Emitters[i];
                const qeParticleYDF::Emitter& desc = instance->m_Prototype->m_Description->m_Emitters[i];
                ShapeFrame frame;
                frame.m_RenderContext = render_context;
                frame.m_Line = line;
                if (emitter.m_State == EMITTER_STATE_SLEEPING)
                    frame.m_Color = qeVMath::Vector4(0.0f, 0.0f, 1.0f, 1.0f);
                else if ((emitter.m_Flags & EMITTER_FLAG_RETIRING) || desc.m_Mode == qeParticleYDF::PLAY_MODE_ONCE)
                {
                    // Fades from green to the blue of a sleeping emitter as the timer nears the
                    // duration: a quarter of the way gives (0, 0.75, 0.25). A duration of 0 stays
                    // green instead of dividing by zero.
                    float t = emitter.m_Duration > 0.0f ? emitter.m_Timer / emitter.m_Duration : 0.0f;
                    frame.m_Color = qeVMath::Vector4(0.0f, 1.0f - t, t, 1.0f);
                }
                else
                    frame.m_Color = qeVMath::Vector4(0.0f, 1.0f, 0.0f, 1.0f);
                frame.m_Rotation = instance->m_Rotation * ToQuat(desc.m_Rotation);
                // The emitter's offset is given in the instance's frame, so it is scaled and
                // rotated with the instance before the position is added.
                frame.m_Origin = instance->m_Position + qeVMath::RotateVectorByQuat(
                                                            instance->m_Rotation, instance->m_Scale * ToVector3(desc.m_Position));
                frame.m_Scale = instance->m_Scale;
                DrawEmitterShape(frame, desc);
            }
        }
    }
}
