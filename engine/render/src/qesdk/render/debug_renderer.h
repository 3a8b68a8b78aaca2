#pragma once
// The debug renderer: coloured lines and triangles collected during a frame
// and drawn through the render list under the material tag "_debug3d".
// It exists only when the render context was made with debug shader data;
// otherwise every call returns at once and DrawDebug3d returns -1.
//
// Main thread only.
#include <stdint.h>

#include <qesdk/render/render.h>

namespace qeRender
{
    // What every DrawRenderList flushes the collected primitives with.
    const uint32_t DEBUG_RENDER_FLUSH_ORDER = 0xfffffe;

    void    InitializeDebugRenderer(HRenderContext render_context, uint32_t max_vertex_count, const void* shader_data, uint32_t shader_data_size);
    void    FinalizeDebugRenderer(HRenderContext render_context);

    // Primitives; colours are r, g, b, a. A batch (triangles or lines) that
    // has no room left drops the primitive (warned once per process).
    void    AddDebugSquare2d(HRenderContext render_context, float x0, float y0, float x1, float y1, const float color[4]);
    void    AddDebugTriangle3d(HRenderContext render_context, const float p0[3], const float p1[3], const float p2[3], const float color[4]);
    void    AddDebugLine2d(HRenderContext render_context, float x0, float y0, float x1, float y1, const float color0[4], const float color1[4]);
    void    AddDebugLine3d(HRenderContext render_context, const float start[3], const float end[3], const float start_color[4], const float end_color[4]);

    void    FlushDebug(HRenderContext render_context, uint32_t order);   // uploads what was collected and adds its entries
    void    ClearDebug(HRenderContext render_context);                   // the end of a frame
    int32_t DrawDebug3d(HRenderContext render_context, const FrustumOptions* frustum_options); // -1 while uninitialised

    // The debug-vertex warning is given once per process; tests start over.
    void    ResetDebugRendererWarningsForTesting();
}
