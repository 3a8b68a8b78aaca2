// The debug renderer: fixed-size vertex stores of coloured triangles and
// lines, uploaded into one shared vertex buffer and drawn through the render
// list with one draw object per primitive type.
#include "render_private.h"

#include <qesdk/graphics/graphics_shader.h>
#include <qesdk/render/debug_renderer.h>
#include <qesdk/render/material.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

namespace qeRender
{
    // Shared by the whole process and not kept per render context: once one context has run out of
    // room, the others run out silently until ResetDebugRendererWarningsForTesting clears it.
    static bool g_OutOfVerticesWarned = false;

    void ResetDebugRendererWarningsForTesting()
    {
        g_OutOfVerticesWarned = false;
    }

    // Unpacks the serialized shader description and builds a program from it. Returns 0 after a
    // warning when either step fails, which InitializeDebugRenderer accepts. The caller owns the
    // program.
    static qeGraphics::HProgram NewDebugProgram(qeGraphics::HContext graphics_context, const void* shader_data, uint32_t shader_data_size)
    {
        qeGraphics::ShaderDesc* desc = 0;
        qeYDF::Result r = qeYDF::LoadMessage(shader_data, shader_data_size, &desc);
        if (r != qeYDF::RESULT_OK)
        {
            qeLogWarning("Failed to create DebugRenderer shader (%d)", (int) r);
            return 0;
        }
        char error[512];
        error[0] = 0;
        qeGraphics::HProgram program = qeGraphics::NewProgram(graphics_context, desc, error, sizeof(error));
        // The description is needed only while the program is being created, so it is freed here
        // on success and failure alike.
        qeYDF::FreeMessage(desc);
        if (!program)
            qeLogWarning("Failed to create DebugRenderer shader (%d)", -1);
        return program;
    }

    void InitializeDebugRenderer(HRenderContext rc, uint32_t max_vertex_count, const void* shader_data, uint32_t shader_data_size)
    {
        DebugRenderer& debug = rc->m_DebugRenderer;
        qeGraphics::HContext gc = rc->m_GraphicsContext;
        debug.m_MaxVertexCount = max_vertex_count;
        debug.m_RenderContext = rc;

        // Room for both batches at their fullest. With a maximum of 1000, each batch holds at most
        // 999 vertices, so a flush uploads at most 1998 into space for 2000.
        debug.m_VertexBuffer = qeGraphics::NewVertexBuffer(gc, max_vertex_count * 2 * sizeof(DebugVertex), 0, qeGraphics::BUFFER_USAGE_STREAM_DRAW);

        // The vertices are uploaded as raw DebugVertex memory, so the streams must follow that
        // struct: four position floats, then four colour floats. A change to one needs the same
        // change to the other.
        qeGraphics::HVertexStreamDeclaration streams = qeGraphics::NewVertexStreamDeclaration();
        qeGraphics::AddVertexStream(streams, "position", 4, qeGraphics::TYPE_FLOAT, false);
        qeGraphics::AddVertexStream(streams, "color", 4, qeGraphics::TYPE_FLOAT, false);
        debug.m_VertexDeclaration = qeGraphics::NewVertexDeclaration(gc, streams);
        qeGraphics::DeleteVertexStreamDeclaration(streams);

        // A shader that does not load leaves the renderer collecting and
        // uploading, but without a material: nothing of it enters the render
        // list, since a draw object needs a material to be drawn.
        qeGraphics::HProgram program = NewDebugProgram(gc, shader_data, shader_data_size);
        Material* material = 0;
        const uint64_t tag = qeHashString64("_debug3d");
        if (program)
        {
            material = NewMaterial(rc, program);
            if (material)
            {
                SetMaterialConstantType(material, qeHashString64("view_proj"), CONSTANT_TYPE_VIEWPROJ);
                SetMaterialTags(material, 1, &tag);
            }
            else
            {
                // No material took the program, and FinalizeDebugRenderer finds the program only
                // through the material, so it has to be deleted here.
                qeGraphics::DeleteProgram(gc, program);
            }
        }

        // Indexed by batch, so the order must agree with DEBUG_RENDER_BATCH_TRIANGLES and
        // DEBUG_RENDER_BATCH_LINES.
        static const uint32_t PRIMITIVE_TYPES[2] = { qeGraphics::PRIMITIVE_TRIANGLES, qeGraphics::PRIMITIVE_LINES };
        for (uint32_t i = 0; i < 2; ++i)
        {
            DebugRenderBatch& batch = debug.m_Batches[i];
            batch.m_DrawObject.Init();
            // Both draw objects share one buffer and one declaration; FlushDebug tells them apart
            // by setting m_VertexStart.
            batch.m_DrawObject.m_VertexBuffers[0] = debug.m_VertexBuffer;
            batch.m_DrawObject.m_VertexDeclarations[0] = debug.m_VertexDeclaration;
            batch.m_DrawObject.m_Material = material;
            batch.m_DrawObject.m_PrimitiveType = PRIMITIVE_TYPES[i];
            batch.m_DrawObject.m_VertexCount = 0;
            // At least one element is allocated, so a maximum of 0 does not depend on what calloc
            // returns for zero elements. Reserve then refuses every request, as no count is below
            // 0.
            batch.m_Vertices = (DebugVertex*) calloc(max_vertex_count ? max_vertex_count : 1, sizeof(DebugVertex));
        }

        // The predicate carries the same tag as the material, which is how DrawDebug3d selects
        // these entries from a render list shared with other users.
        debug.m_Predicate.m_TagCount = 1;
        debug.m_Predicate.m_Tags[0] = tag;
        debug.m_FlushCount = 0;
    }

    // Releases what InitializeDebugRenderer made. The cleared m_RenderContext marks the renderer
    // as not set up, so a second call returns early and later Add, Flush and Draw calls do
    // nothing.
    void FinalizeDebugRenderer(HRenderContext rc)
    {
        DebugRenderer& debug = rc->m_DebugRenderer;
        if (!debug.m_RenderContext)
            return;
        // Both batches point at the same material, so it is taken from the first and deleted once.
        Material* material = debug.m_Batches[0].m_DrawObject.m_Material;
        if (material)
        {
            // The program is reached through the material and must be fetched before the material
            // is deleted.
            qeGraphics::DeleteProgram(rc->m_GraphicsContext, GetMaterialProgram(material));
            DeleteMaterial(rc, material);
        }
        for (uint32_t i = 0; i < 2; ++i)
        {
            free(debug.m_Batches[i].m_Vertices);
            debug.m_Batches[i].m_Vertices = 0;
            debug.m_Batches[i].m_DrawObject.m_Material = 0;
        }
        qeGraphics::DeleteVertexBuffer(debug.m_VertexBuffer);
        qeGraphics::DeleteVertexDeclaration(debug.m_VertexDeclaration);
        debug.m_VertexBuffer = 0;
        debug.m_VertexDeclaration = 0;
        debug.m_RenderContext = 0;
    }

    // ------------------------------------------------------------------
    // Primitives

    // Room for k more vertices, or null when the debug renderer is not set
    // up or after the once-per-process warning when it is full.
    // At most max - 1 vertices of a batch are ever used.
    static DebugVertex* Reserve(HRenderContext rc, uint32_t batch_index, uint32_t k)
    {
        DebugRenderer& debug = rc->m_DebugRenderer;
        if (!debug.m_RenderContext)
            return 0;
        DebugRenderBatch& batch = debug.m_Batches[batch_index];
        uint32_t count = batch.m_DrawObject.m_VertexCount;
        // All or nothing, so a primitive is never cut in half. With a maximum of 8 and 3 vertices
        // used, a request for 3 gets slot 3 and leaves 6 used; a following request for 2 is
        // refused, since 8 is not below 8.
        if (count + k < debug.m_MaxVertexCount)
        {
            batch.m_DrawObject.m_VertexCount = count + k;
            return batch.m_Vertices + count;
        }
        if (!g_OutOfVerticesWarned)
        {
            g_OutOfVerticesWarned = true;
            qeLogWarning("Out of debug vertex data (%u). Increase graphics.max_debug_vertices to avoid this warning.", debug.m_MaxVertexCount);
        }
        return 0;
    }

    static void SetVertex(DebugVertex* v, float x, float y, float z, float w, const float color[4])
    {
        v->m_Position[0] = x;
        v->m_Position[1] = y;
        v->m_Position[2] = z;
        v->m_Position[3] = w;
        memcpy(v->m_Color, color, sizeof(v->m_Color));
    }

    // Two triangles sharing the diagonal from (x0, y1) to (x1, y0), both wound the same way, so
    // culling treats the halves alike.
    void AddDebugSquare2d(HRenderContext rc, float x0, float y0, float x1, float y1, const float color[4])
    {
        DebugVertex* v = Reserve(rc, DEBUG_RENDER_BATCH_TRIANGLES, 6);
        if (!v)
            return;
        // w 0 as the primitive has always been written; the debug shader
        // decides what it makes of it.
        SetVertex(v + 0, x0, y0, 0.0f, 0.0f, color);
        SetVertex(v + 1, x0, y1, 0.0f, 0.0f, color);
        SetVertex(v + 2, x1, y0, 0.0f, 0.0f, color);
        SetVertex(v + 3, x1, y0, 0.0f, 0.0f, color);
        SetVertex(v + 4, x0, y1, 0.0f, 0.0f, color);
        SetVertex(v + 5, x1, y1, 0.0f, 0.0f, color);
    }

    void AddDebugTriangle3d(HRenderContext rc, const float p0[3], const float p1[3], const float p2[3], const float color[4])
    {
        DebugVertex* v = Reserve(rc, DEBUG_RENDER_BATCH_TRIANGLES, 3);
        if (!v)
            return;
        SetVertex(v + 0, p0[0], p0[1], p0[2], 1.0f, color);
        SetVertex(v + 1, p1[0], p1[1], p1[2], 1.0f, color);
        SetVertex(v + 2, p2[0], p2[1], p2[2], 1.0f, color);
    }

    // Each end has its own colour. Unlike the square, the line is written with w 1.
    void AddDebugLine2d(HRenderContext rc, float x0, float y0, float x1, float y1, const float color0[4], const float color1[4])
    {
        DebugVertex* v = Reserve(rc, DEBUG_RENDER_BATCH_LINES, 2);
        if (!v)
            return;
        SetVertex(v + 0, x0, y0, 0.0f, 1.0f, color0);
        SetVertex(v + 1, x1, y1, 0.0f, 1.0f, color1);
    }

    void AddDebugLine3d(HRenderContext rc, const float start[3], const float end[3], const float start_color[4], const float end_color[4])
    {
        DebugVertex* v = Reserve(rc, DEBUG_RENDER_BATCH_LINES, 2);
        if (!v)
            return;
        SetVertex(v + 0, start[0], start[1], start[2], 1.0f, start_color);
        SetVertex(v + 1, end[0], end[1], end[2], 1.0f, end_color);
    }

    // ------------------------------------------------------------------
    // Flushing and drawing

    // Entries of earlier flushes of the frame stay in the render list; only
    // those of the latest flush (batch key = flush counter) are drawn, as
    // the latest upload holds everything collected so far.
    static void DebugDispatch(const DispatchParams& params)
    {
        if (params.m_Operation != RENDER_LIST_OPERATION_BATCH)
            return;
        HRenderContext rc = (HRenderContext) params.m_UserData;
        // Read when the list is drawn, not when the entries were submitted, which is what makes
        // the entries of earlier flushes stale.
        const uint32_t flush = rc->m_DebugRenderer.m_FlushCount;
        for (const uint32_t* i = params.m_Begin; i != params.m_End; ++i)
        {
            const RenderListEntry& entry = params.m_Buf[*i];
            if (entry.m_BatchKey == flush)
                AddToRender(rc, (DrawObject*) (uintptr_t) entry.m_UserData);
        }
    }

    // Uploads everything collected since ClearDebug and submits one entry per non-empty batch. It
    // may run several times a frame: after 6 triangle vertices and a flush, 4 line vertices and a
    // second flush upload all 10 again, with the lines starting at 6. The entries of both flushes
    // point at the same draw objects, so drawing both would repeat the triangles.
    void FlushDebug(HRenderContext rc, uint32_t order)
    {
        DebugRenderer& debug = rc->m_DebugRenderer;
        if (!debug.m_RenderContext)
            return;
        const uint32_t triangles = debug.m_Batches[DEBUG_RENDER_BATCH_TRIANGLES].m_DrawObject.m_VertexCount;
        const uint32_t lines = debug.m_Batches[DEBUG_RENDER_BATCH_LINES].m_DrawObject.m_VertexCount;

        // Emptying the buffer before sizing it anew lets the driver hand out fresh storage instead
        // of waiting for draws that still read the old one.
        qeGraphics::SetVertexBufferData(debug.m_VertexBuffer, 0, 0, qeGraphics::BUFFER_USAGE_STREAM_DRAW);
        qeGraphics::SetVertexBufferData(debug.m_VertexBuffer, (triangles + lines) * sizeof(DebugVertex), 0, qeGraphics::BUFFER_USAGE_STREAM_DRAW);
        debug.m_Batches[DEBUG_RENDER_BATCH_TRIANGLES].m_DrawObject.m_VertexStart = 0;
        debug.m_Batches[DEBUG_RENDER_BATCH_LINES].m_DrawObject.m_VertexStart = triangles;

        uint8_t dispatch = RegisterRenderDispatchNoVisibility(rc, DebugDispatch, rc);
        // Counted before the dispatch check because the buffer has already been replaced: entries
        // of earlier flushes must stop matching even when this flush submits none. The first flush
        // gets 1, so 0 matches no entry.
        debug.m_FlushCount++;
        if (dispatch == INVALID_DISPATCH_INDEX)
            return;   // entries naming no dispatch would be dispatched nowhere

        uint32_t m = (triangles ? 1 : 0) + (lines ? 1 : 0);
        Material* material = debug.m_Batches[0].m_DrawObject.m_Material;
        if (m == 0)
            return;
        // Room for one entry per non-empty batch. Without a material none is filled in, and the
        // submit below covers only the range from entries to entry.
        RenderListEntry* entries = AllocRenderListEntries(rc, m);
        RenderListEntry* entry = entries;
        for (uint32_t i = 0; i < 2; ++i)
        {
            DebugRenderBatch& batch = debug.m_Batches[i];
            uint32_t count = batch.m_DrawObject.m_VertexCount;
            if (!count)
                continue;
            // Placed before the material test, so the upload happens with or without a material.
            // The offset is in bytes: a start of 6 becomes 6 * sizeof(DebugVertex).
            qeGraphics::SetVertexBufferSubData(debug.m_VertexBuffer, batch.m_DrawObject.m_VertexStart * sizeof(DebugVertex), count * sizeof(DebugVertex), batch.m_Vertices);
            if (!material)
                continue;
            entry->m_MajorOrder = RENDER_ORDER_AFTER_WORLD;
            entry->m_SortGroup = 0;
            entry->m_Order = order;
            // The entry holds the address of the draw object and not a copy, so vertex start and
            // count are read when it is drawn.
            entry->m_UserData = (uint64_t) (uintptr_t) &batch.m_DrawObject;
            entry->m_BatchKey = debug.m_FlushCount;
            entry->m_TagListKey = GetMaterialTagListKey(material);
            entry->m_Dispatch = dispatch;
            ++entry;
        }
        SubmitRenderListEntries(rc, entries, entry);
    }

    // Starts a new collection. The vertex memory is kept and overwritten from the start, and the
    // zero flush count keeps entries still in the render list from being drawn.
    void ClearDebug(HRenderContext rc)
    {
        DebugRenderer& debug = rc->m_DebugRenderer;
        debug.m_Batches[0].m_DrawObject.m_VertexCount = 0;
        debug.m_Batches[1].m_DrawObject.m_VertexCount = 0;
        debug.m_FlushCount = 0;
    }

    // Returns -1 when the debug renderer is not set up, otherwise the result of DrawRenderList.
    // Only flushed vertices are drawn, so FlushDebug has to come first.
    int32_t DrawDebug3d(HRenderContext rc, const FrustumOptions* frustum_options)
    {
        DebugRenderer& debug = rc->m_DebugRenderer;
        if (!debug.m_RenderContext)
            return -1;
        return DrawRenderList(rc, &debug.m_Predicate, 0, frustum_options, 1);
    }
}
