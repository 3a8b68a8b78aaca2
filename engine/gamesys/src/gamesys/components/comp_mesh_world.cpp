// World-space mesh batches: the meshes of one batch are copied into one
// block, their position and normal streams transformed on the CPU, and drawn
// with one draw call and an identity world transform.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/gamesys/buffer.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "comp_mesh_private.h"
#include "comp_private.h"

namespace qeGameSystem
{
    // Float to the stream's integer width by truncation toward zero, keeping
    // the low bits (a uint8 of 300 stores 44). Out-of-range values are
    // clamped to 64 bits first: converting them directly is undefined.
    template <typename T>
    static inline T StoreValue(float value)
    {
        // NaN is the one value that differs from itself. It stores 0, because converting it to an
        // integer is undefined and neither of the range tests below would catch it.
        if (!(value == value))
            return 0;
        double v = value;
        // The bounds are 2^63 in magnitude, so whatever reaches the plain cast fits in an int64_t.
        // Infinities end up at the two limits.
        int64_t wide = v >= 9.2233720368547758e18 ? INT64_MAX : v <= -9.2233720368547758e18 ? INT64_MIN : (int64_t)v;
        // Going through uint64_t makes negative values wrap modulo the width: -1.5 truncates to -1
        // and stores 255 in a uint8 stream.
        return (T)(uint64_t)wide;
    }

    // Float streams skip the integer path: fractions, NaN and infinities are stored unchanged.
    template <>
    inline float StoreValue<float>(float value)
    {
        return value;
    }

    // Transforms one element where it lies. With w = 1 the matrix translation is applied, with w =
    // 0 it drops out. The resulting w is discarded without a divide, so the matrix has to be
    // affine. Components must be 2 or 3, which MeshTransformStream checks before it picks a
    // kernel.
    template <typename T>
    static inline void TransformElement(T* v, uint32_t components, const qeVMath::Matrix4& m, float w)
    {
        // All inputs are read before the first store, since v is both source and destination. A
        // two-component element is taken to lie at z = 0, and its transformed z is dropped.
        float x = (float)v[0], y = (float)v[1], z = components == 3 ? (float)v[2] : 0.0f;
        qeVMath::Vector4 r = m * qeVMath::Vector4(x, y, z, w);
        v[0] = StoreValue<T>(r.x);
        v[1] = StoreValue<T>(r.y);
        if (components == 3)
            v[2] = StoreValue<T>(r.z);
    }

    // The stream kernel of one value type; in place, four elements per pass.
    template <typename T>
    static void TransformStreamOf(void* first, uint32_t count, uint32_t components, uint32_t stride, const qeVMath::Matrix4& m, float w)
    {
        T* v = (T*)first;
        uint32_t i = 0;
        // The stride counts values of T, not bytes, so the pointer arithmetic needs no scaling.
        // With a count of 10, this loop handles elements 0 to 7 and the one after it handles 8 and
        // 9.
        for (; i + 4 <= count; i += 4, v += 4 * stride)
        {
            TransformElement(v, components, m, w);
            TransformElement(v + stride, components, m, w);
            TransformElement(v + 2 * stride, components, m, w);
            TransformElement(v + 3 * stride, components, m, w);
        }
        for (; i < count; ++i, v += stride)
            TransformElement(v, components, m, w);
    }

    typedef void (*StreamKernel)(void* first, uint32_t count, uint32_t components, uint32_t stride, const qeVMath::Matrix4& m, float w);

    // By qeBuffer::ValueType; the 64-bit types have none.
    static const StreamKernel KERNELS[qeBuffer::MAX_VALUE_TYPE_COUNT] = {
        TransformStreamOf<uint8_t>, TransformStreamOf<uint16_t>, TransformStreamOf<uint32_t>, 0,
        TransformStreamOf<int8_t>,  TransformStreamOf<int16_t>,  TransformStreamOf<int32_t>,  0,
        TransformStreamOf<float>,
    };

    // Transforms one stream inside a copy of the buffer's bytes. The buffer supplies only the
    // layout; values are read from and written to the destination, so the shared resource stays
    // unchanged and can be drawn by other components. On failure the error is logged and the
    // copied stream is left untransformed, while the caller carries on with the mesh.
    void MeshTransformStream(qeBuffer::HBuffer buffer, bool point, const qeVMath::Matrix4& matrix, uint64_t stream_id,
                             uint32_t value_type, const uint8_t* source_base, uint8_t* destination_base)
    {
        void* first = 0;
        uint32_t count = 0, components = 0, stride = 0;
        qeBuffer::Result result = qeBuffer::GetStream(buffer, stream_id, &first, &count, &components, &stride);
        if (result != qeBuffer::RESULT_OK)
        {
            qeLogError("Could not get stream %s from buffer when rendering mesh in world space (%d).", qeHashReverseSafe64(stream_id),
                       (int)result);
            return;
        }
        if (components != 2 && components != 3)
        {
            qeLogError("Rendering mesh components in world space is only supported for streams with 3 or 2 components, %s has %d components.",
                       qeHashReverseSafe64(stream_id), (int)components);
            return;
        }
        // A type beyond the table and a type with an empty slot both give null, so one test below
        // covers them.
        StreamKernel kernel = value_type < qeBuffer::MAX_VALUE_TYPE_COUNT ? KERNELS[value_type] : 0;
        if (!kernel)
        {
            qeLogError("Stream type (%d) for %s is not supported.", (int)value_type, qeHashReverseSafe64(stream_id));
            return;
        }
        // The stream keeps its byte offset in the copy: if it starts 12 bytes into the source, the
        // kernel starts at destination_base + 12.
        kernel(destination_base + ((const uint8_t*)first - source_base), count, components, stride, matrix, point ? 1.0f : 0.0f);
    }

    // Gives each batch a vertex buffer of its own, as an upload replaces the whole content and
    // would overwrite the vertices of a batch already queued. Free buffers are reused before a new
    // one is created. Returns 0 when there is no free buffer and no graphics context.
    static qeGraphics::HVertexBuffer TakeFrameVertexBuffer(MeshWorld* world)
    {
        qeGraphics::HVertexBuffer buffer = 0;
        if (!world->m_FreeVertexBuffers.Empty())
        {
            buffer = world->m_FreeVertexBuffers.Back();
            world->m_FreeVertexBuffers.Pop();
        }
        else if (world->m_GraphicsContext)
        {
            // Created empty; MeshRenderBatchWorld gives it size and content when it uploads the
            // block.
            buffer = qeGraphics::NewVertexBuffer(world->m_GraphicsContext, 0, 0, qeGraphics::BUFFER_USAGE_DYNAMIC_DRAW);
        }
        if (buffer)
        {
            if (world->m_FrameVertexBuffers.Full())
                world->m_FrameVertexBuffers.OffsetCapacity(4);
            world->m_FrameVertexBuffers.Push(buffer);
        }
        return buffer;
    }

    // Sizes the block, fills it component by component, then uploads and queues it. The range must
    // not be empty, as its first entry is read unconditionally. That first component supplies the
    // textures, vertex declaration, primitive type and constants for the whole draw, so the others
    // in the batch have to match it.
    void MeshRenderBatchWorld(MeshWorld* world, qeRender::HMaterial material, qeRender::HRenderContext render_context,
                              const qeRender::RenderListEntry* entries, const uint32_t* begin, const uint32_t* end)
    {
        const MeshComponent* first = (const MeshComponent*)(uintptr_t)entries[*begin].m_UserData;
        BufferResource* first_buffer = MeshGetBuffer(first);
        uint32_t element_size = first_buffer->m_Buffer ? qeBuffer::GetElementSize(first_buffer->m_Buffer) : 0;
        // Summed in 64 bits so that the total cannot wrap before it is compared with the 32-bit
        // limit below.
        uint64_t vertex_count = 0;
        for (const uint32_t* i = begin; i != end; ++i)
        {
            const BufferResource* buffer = MeshGetBuffer((const MeshComponent*)(uintptr_t)entries[*i].m_UserData);
            uint32_t count = 0;
            if (buffer->m_Buffer)
                qeBuffer::GetCount(buffer->m_Buffer, &count);
            vertex_count += count;
        }
        uint64_t bytes = vertex_count * element_size;
        // The upload size and vertex count are 32-bit. For example, 3 meshes of 1000 vertices at
        // 24 bytes need 72000 bytes.
        if (bytes == 0 || bytes > 0xFFFFFFFFu)
            return;
        if (bytes > world->m_WorldVertexDataSize)
        {
            // The result is kept apart until checked: if realloc fails, the old block remains
            // valid and still matches the recorded capacity. The block only grows here, so later
            // batches reuse it.
            uint8_t* grown = (uint8_t*)realloc(world->m_WorldVertexData, (size_t)bytes);
            if (!grown)
                return;
            world->m_WorldVertexData = grown;
            world->m_WorldVertexDataSize = bytes;
        }
        uint8_t* write = world->m_WorldVertexData;
        const uint8_t* block_end = world->m_WorldVertexData + bytes;
        for (const uint32_t* i = begin; i != end; ++i)
        {
            const MeshComponent* c = (const MeshComponent*)(uintptr_t)entries[*i].m_UserData;
            qeBuffer::HBuffer buffer = MeshGetBuffer(c)->m_Buffer;
            if (!buffer)
                continue;
            void* source = 0;
            uint32_t size = 0;
            qeBuffer::Result result = qeBuffer::GetBytes(buffer, &source, &size);
            if (result != qeBuffer::RESULT_OK)
            {
                qeLogError("Could not get bytes from buffer when rendering mesh in world space (%d).", (int)result);
                continue;
            }
            // A buffer of another element size than the first shares the
            // batch only through a bad override; never write past the block.
            if (size > (size_t)(block_end - write))
                size = (uint32_t)(block_end - write);
            if (size == 0)
                continue;
            // The whole buffer is copied first, so streams such as texture coordinates arrive
            // unchanged and the transforms below touch only positions and normals.
            memcpy(write, source, size);
            const MeshResource* resource = c->m_Resource;
            if (resource->m_PositionStreamId)
                MeshTransformStream(buffer, true, c->m_World, resource->m_PositionStreamId, resource->m_PositionStreamType,
                                    (const uint8_t*)source, write);
            // Normals use the inverse transpose so that they stay perpendicular to the surface
            // under non-uniform scale: a scale of 2 along x multiplies a normal's x by 0.5. The
            // transpose moves the translation into the bottom row, which affects only the
            // discarded w.
            if (resource->m_NormalStreamId)
            {
                qeVMath::Matrix4 inverse;
                qeVMath::InvertAffineMatrix4(c->m_World, &inverse);
                qeVMath::Matrix4 normal = qeVMath::TransposeMatrix4(inverse);
                MeshTransformStream(buffer, false, normal, resource->m_NormalStreamId, resource->m_NormalStreamType,
                                    (const uint8_t*)source, write);
            }
            write += size;
        }
        // Only whole vertices that were written are drawn: a component whose
        // bytes could not be read leaves the end of the block unwritten.
        uint32_t written = element_size ? (uint32_t)((write - world->m_WorldVertexData) / element_size) : 0;
        if (written == 0)
            return;
        qeGraphics::HVertexBuffer vertex_buffer = TakeFrameVertexBuffer(world);
        if (!vertex_buffer || world->m_RenderObjects.Full())
            return;
        // Only existing capacity is used, as checked above. Growing the array could move draw
        // objects whose addresses earlier batches passed to AddToRender.
        world->m_RenderObjects.SetSize(world->m_RenderObjects.Size() + 1);
        qeRender::DrawObject* draw = &world->m_RenderObjects.Back();
        draw->Init();
        draw->m_PrimitiveType = first->m_Resource->m_PrimitiveType;
        draw->m_Material = material;
        for (uint32_t unit = 0; unit < MAX_MESH_TEXTURE_COUNT && unit < qeRender::MAX_TEXTURE_COUNT; ++unit)
        {
            // The choice is made per texture unit, so an override on one unit leaves the
            // resource's textures on the others.
            TextureResource* texture = first->m_Textures[unit] ? first->m_Textures[unit] : first->m_Resource->m_Textures[unit];
            draw->m_Textures[unit] = texture ? texture->m_Texture : 0;
        }
        draw->m_VertexDeclarations[0] = MeshGetVertexDeclaration(first);
        draw->m_VertexBuffers[0] = vertex_buffer;
        draw->m_VertexStart = 0;
        draw->m_VertexCount = written;
        if (first->m_RenderConstants)
            ApplyRenderConstantSet(draw, first->m_RenderConstants);
        // Only the bytes filled by this batch are uploaded; the block may be larger after an
        // earlier, bigger batch.
        qeGraphics::SetVertexBufferData(vertex_buffer, (uint32_t)(write - world->m_WorldVertexData), world->m_WorldVertexData,
                                        qeGraphics::BUFFER_USAGE_DYNAMIC_DRAW);
        qeRender::AddToRender(render_context, draw);
    }
}
