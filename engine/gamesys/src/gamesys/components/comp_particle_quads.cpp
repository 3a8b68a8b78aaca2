// The quad indices of particle draws (comp_particle_quads.h).
#include "comp_particle_quads.h"

#include <qesdk/ylib/array.h>

namespace qeGameSystem
{
    static const uint32_t VERTICES_PER_QUAD = 6;
    // The vertex of a particle's six that each index takes: vertices 3 and
    // 5 repeat 2 and 0.
    static const uint32_t QUAD_CORNERS[VERTICES_PER_QUAD] = {0, 1, 2, 2, 4, 0};
    // The smallest buffer made: the default particle limit of a world.
    static const uint32_t MIN_QUADS = 1024;

    static bool CoverVertices(qeGraphics::HContext context, ParticleQuadIndices* indices, uint32_t vertices)
    {
        if (vertices <= indices->m_Vertices)
            return true;
        if (!context)
            return false;
        // Doubling: an effect filling up over some frames grows the buffer
        // a few times, not every frame.
        uint64_t quads = ((uint64_t)vertices + VERTICES_PER_QUAD - 1) / VERTICES_PER_QUAD;
        uint64_t doubled = 2ull * indices->m_Vertices / VERTICES_PER_QUAD;
        quads = quads > doubled ? quads : doubled;
        quads = quads > MIN_QUADS ? quads : MIN_QUADS;
        // 32-bit sizes: four bytes an index.
        const uint64_t max_quads = 0xFFFFFFFFull / (VERTICES_PER_QUAD * sizeof(uint32_t));
        quads = quads < max_quads ? quads : max_quads;
        if (quads * VERTICES_PER_QUAD < vertices)
            return false;
        qeArray<uint32_t> data;
        data.SetCapacity((uint32_t)quads * VERTICES_PER_QUAD);
        for (uint32_t q = 0; q < (uint32_t)quads; ++q)
            for (uint32_t k = 0; k < VERTICES_PER_QUAD; ++k)
                data.Push(q * VERTICES_PER_QUAD + QUAD_CORNERS[k]);
        uint32_t bytes = data.Size() * (uint32_t)sizeof(uint32_t);
        if (!indices->m_Buffer)
            indices->m_Buffer = qeGraphics::NewIndexBuffer(context, bytes, data.Begin(), qeGraphics::BUFFER_USAGE_STATIC_DRAW);
        else
            qeGraphics::SetIndexBufferData(indices->m_Buffer, bytes, data.Begin(), qeGraphics::BUFFER_USAGE_STATIC_DRAW);
        if (!indices->m_Buffer)
            return false;
        indices->m_Vertices = data.Size();
        return true;
    }

    void SetParticleQuadDraw(qeGraphics::HContext context, ParticleQuadIndices* indices, uint32_t first_byte, uint32_t stride,
                             uint32_t vertex_count, qeRender::DrawObject* draw)
    {
        draw->m_PrimitiveType = qeGraphics::PRIMITIVE_TRIANGLES;
        draw->m_VertexCount = vertex_count;
        if (!CoverVertices(context, indices, vertex_count) || !indices->m_Buffer)
        {
            draw->m_VertexStart = first_byte / stride;
            return;
        }
        // The indices start at the draw's first vertex: the vertex stream
        // starts there, the index range at the buffer's start.
        draw->m_IndexBuffer = indices->m_Buffer;
        draw->m_IndexType = qeGraphics::TYPE_UNSIGNED_INT;
        draw->m_VertexBufferOffsets[0] = first_byte;
        draw->m_VertexStart = 0;
    }

    void DeleteParticleQuadIndices(ParticleQuadIndices* indices)
    {
        if (indices->m_Buffer)
            qeGraphics::DeleteIndexBuffer(indices->m_Buffer);
        indices->m_Buffer = 0;
        indices->m_Vertices = 0;
    }
}
