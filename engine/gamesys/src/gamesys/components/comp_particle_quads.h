#pragma once
// The indexed draw of particle quads, shared by the particle-effect
// component and the GUI's particle-effect nodes.
//
// The particle system writes six vertices a particle: two triangles whose
// corners 2 and 0 come again as vertices 3 and 5, byte for byte. Drawn
// through the indices 0 1 2 2 4 0 (then the same for each next six
// vertices) the picture is the same triangles in the same order, but a
// driver fetches and shades four vertices a particle instead of six (a GPU's
// vertex cache serves the repeats), and a driver that transforms on the CPU
// and cuts draws into chunks cuts an indexed draw into short ones by index:
// llvmpipe cuts a draw of 60,000 plain vertices into chunks of 4,096, and
// every chunk holding a triangle that leaves the viewport goes through its
// clipping pipeline, which resets the ids of the whole chunk each time it
// flushes a few triangles; an indexed chunk holds about 680 vertices.
#include <stdint.h>

#include <qesdk/graphics/graphics.h>
#include <qesdk/render/render.h>

namespace qeGameSystem
{
    // One static index buffer of 32-bit indices (a buffer grown while draws
    // of the frame are queued keeps the type they were made with), grown in
    // place, never shrunk: the indices below what it covered never change,
    // so draws queued before a growth read the same ones.
    struct ParticleQuadIndices
    {
        qeGraphics::HIndexBuffer m_Buffer;
        uint32_t                 m_Vertices;   // particle vertices the indices reach
    };

    // Makes `draw` draw `vertex_count` particle vertices (whole particles)
    // starting at byte `first_byte` of its vertex buffer 0 through the quad
    // indices, grown first when they do not reach that far. When they
    // cannot be had (no graphics context), the draw stays a plain triangle
    // list from vertex first_byte / stride.
    void SetParticleQuadDraw(qeGraphics::HContext context, ParticleQuadIndices* indices, uint32_t first_byte, uint32_t stride,
                             uint32_t vertex_count, qeRender::DrawObject* draw);
    void DeleteParticleQuadIndices(ParticleQuadIndices* indices);
}
