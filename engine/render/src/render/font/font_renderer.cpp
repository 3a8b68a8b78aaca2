// The text batcher: queued texts, their flush into the render list, culling,
// one draw object per run of equal batch keys, and the frame's shared glyph
// vertex buffer (uploaded once per dispatch).
#include "../render_private.h"
#include "font_map_private.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/font/font_system.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/render/frustum.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

namespace qeRender
{
    using qeVMath::Matrix4;
    using qeVMath::Vector4;

    namespace
    {
        // The stride shared by the CPU vertex array, the GPU buffer and the upload. Positions and
        // limits elsewhere are counted in vertices and multiplied by this where bytes are needed.
        const uint32_t VERTEX_SIZE = sizeof(qeFont::GlyphVertex);
        const uint64_t TEXTURE_SIZE_RECIP_HASH = qeHashString64("texture_size_recip");

        // Takes alpha apart from the colour so that the caller can fold in another factor first,
        // as DrawText does with the font map's alpha for the face. The readers expect red in the
        // lowest byte and alpha in the highest.
        uint32_t PackColor(const Vector4& c, float alpha)
        {
            const float rgba[4] = {c.x, c.y, c.z, alpha};
            return qeFont::PackColorRGBA8(rgba);
        }

        // Skips the top byte of the packed value and takes alpha from the caller, because outline
        // and shadow alphas travel in the entry as floats beside their colours. Channels come back
        // in steps of 1/255: a byte of 0x80 gives 128 / 255, about 0.502.
        void UnpackColor(uint32_t packed, float alpha, float out[4])
        {
            out[0] = (float)(packed & 0xFF) / 255.0f;
            out[1] = (float)((packed >> 8) & 0xFF) / 255.0f;
            out[2] = (float)((packed >> 16) & 0xFF) / 255.0f;
            out[3] = alpha;
        }

        // What the glyph callback needs besides the layout glyph.
        struct GlyphLookup
        {
            FontMap* m_FontMap;
            // The text frame the cells are looked up and acquired for. The cache counts cells as
            // in use per frame, so this has to be the frame being drawn.
            uint32_t m_Frame;
        };
    }

    DrawTextParams::DrawTextParams()
    {
        m_FaceColor = Vector4(0.0f, 0.0f, 0.0f, 1.0f);
        m_OutlineColor = Vector4(0.0f, 0.0f, 0.0f, 1.0f);
        m_ShadowColor = Vector4(0.0f, 0.0f, 0.0f, 1.0f);
        m_Text = 0;
        m_Layout = 0;
        memset(m_RenderConstants, 0, sizeof(m_RenderConstants));
        // One and one-minus-source-alpha is the blend for premultiplied colours. FontRenderBatch
        // copies the factors of a batch's first text into the draw object.
        m_SourceBlendFactor = qeGraphics::BLEND_FACTOR_ONE;
        m_DestinationBlendFactor = qeGraphics::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        m_RenderOrder = 0;
        m_NumRenderConstants = 0;
        // No width limit. A text aligned to the centre or the right needs a real width here, since
        // DrawText derives the centre of its culling sphere from it.
        m_Width = FLT_MAX;
        m_Height = 0.0f;
        m_Leading = 1.0f;
        m_Tracking = 0.0f;
        m_LineBreak = 0;
        m_HorizontalAlign = 0;
        m_VerticalAlign = 0;
        m_StencilTestParams.Init();
        m_Flags = 0;
    }

    // Makes the fixed pools that the rest of the batcher draws from: characters, entries,
    // vertices, draw objects and constant buffers. The code below drops texts or batches when a
    // pool runs out instead of growing it, which keeps addresses into the pools valid.
    void InitTextContext(RenderContext* rc, uint32_t max_characters, uint32_t max_batches)
    {
        TextContext& t = rc->m_TextContext;
        // Differs from the starting frame 0, so the first flush that has texts takes the branch
        // for a new frame.
        t.m_FlushFrame = UINT32_MAX;
        t.m_VerticesWritten = 0;
        t.m_VerticesUploaded = 0;
        t.m_EntriesFlushed = 0;
        t.m_Frame = 0;
        t.m_RenderObjectsInUse = 0;
        t.m_MaxCharacters = max_characters;
        t.m_MaxBatches = max_batches;
        // Six vertices a character, two triangles for a quad. The product is taken in 64 bits so
        // that a large character count is clamped by MAX_TEXT_VERTICES instead of wrapping; 8192
        // characters give 49152 vertices.
        uint64_t vertices = (uint64_t)max_characters * 6;
        t.m_MaxVertices = (uint32_t)(vertices < MAX_TEXT_VERTICES ? vertices : MAX_TEXT_VERTICES);
        t.m_VertexData.SetCapacity(t.m_MaxVertices * VERTEX_SIZE);
        t.m_VertexData.SetSize(t.m_MaxVertices * VERTEX_SIZE);
        t.m_VertexDeclaration = qeFont::NewGlyphVertexDeclaration(rc->m_GraphicsContext);
        t.m_VertexBuffer = qeGraphics::NewVertexBuffer(rc->m_GraphicsContext, t.m_MaxVertices * VERTEX_SIZE, 0,
                                                       qeGraphics::BUFFER_USAGE_STREAM_DRAW);
        t.m_RenderObjects.SetCapacity(max_batches);
        t.m_RenderObjects.SetSize(max_batches);
        t.m_ConstantBuffers.SetCapacity(max_batches);
        t.m_ConstantBuffers.SetSize(max_batches);
        t.m_TextBuffer.SetCapacity(max_characters);
        // Allows one entry for every eight characters: 8192 characters leave room for 1024 texts.
        // DrawText refuses further texts once this is used up.
        t.m_TextEntries.SetCapacity(max_characters / 8);
        for (uint32_t i = 0; i < max_batches; ++i)
        {
            DrawObject& o = t.m_RenderObjects[i];
            o = DrawObject();
            o.m_VertexBuffers[0] = t.m_VertexBuffer;
            o.m_VertexDeclarations[0] = t.m_VertexDeclaration;
            o.m_PrimitiveType = qeGraphics::PRIMITIVE_TRIANGLES;
            // Starting values only: FontRenderBatch overwrites the blend factors, flags, buffers
            // and declaration each time it takes an object.
            o.m_SourceBlendFactor = qeGraphics::BLEND_FACTOR_SRC_ALPHA;
            o.m_DestinationBlendFactor = qeGraphics::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
            o.m_Flags = DRAW_OBJECT_FLAG_SET_BLEND_FACTORS;
            t.m_ConstantBuffers[i] = NewNamedConstantBuffer();
        }
    }

    // Gives back the reference DrawText took on each entry's layout, then empties the queue.
    // Entries that hold a plain string have a null layout and are skipped.
    static void ReleaseEntryLayouts(TextContext& t)
    {
        for (uint32_t i = 0; i < t.m_TextEntries.Size(); ++i)
            if (t.m_TextEntries[i].m_Layout)
                qeFont::ReleaseTextLayout(t.m_TextEntries[i].m_Layout);
        t.m_TextEntries.SetSize(0);
    }

    // One line a font map a frame, however many glyphs and passes met the
    // full cache.
    static void ReportCacheShortages(TextContext& t)
    {
        for (uint32_t i = 0; i < t.m_CacheShortages.Size(); ++i)
        {
            const GlyphCacheShortage& s = t.m_CacheShortages[i];
            qeLogWarning("Entire font glyph cache (%u x %u) is filled in a single frame %u: %u glyph%s had no cell, the "
                         "first ('%s' %u / %u). Consider increasing the cache for %s",
                         s.m_CacheWidth, s.m_CacheHeight, s.m_Frame, s.m_Count, s.m_Count == 1 ? "" : "s",
                         DescribeGlyphCharacter(s.m_CodePoint).m_Text, s.m_CodePoint, s.m_GlyphIndex,
                         s.m_Name ? s.m_Name : "");
            free(s.m_Name);
        }
        t.m_CacheShortages.SetSize(0);
    }

    // Copies the map's shortage record into the context, so the later report does not read the
    // font map, which may be deleted by then. A map has one pending record, refreshed after each
    // of its batches; as glyphs are added to the map's table during the frame, the last copy holds
    // the fullest count.
    static void CopyCacheShortage(TextContext& t, const FontMap* m)
    {
        // The map's record is kept from the frame in which it was last written, so a record from
        // an earlier frame is not reported again.
        if (m->m_ShortFrame != t.m_Frame || m->m_ShortGlyphs.Empty())
            return;
        GlyphCacheShortage* s = 0;
        for (uint32_t i = 0; i < t.m_CacheShortages.Size() && !s; ++i)
            if (t.m_CacheShortages[i].m_FontMap == m)
                s = &t.m_CacheShortages[i];
        if (!s)
        {
            if (t.m_CacheShortages.Full())
                t.m_CacheShortages.OffsetCapacity(4);
            t.m_CacheShortages.SetSize(t.m_CacheShortages.Size() + 1);
            s = &t.m_CacheShortages.Back();
            // The new element's name must be null before the free below, which otherwise would be
            // handed whatever the array memory held.
            s->m_Name = 0;
        }
        // Named at each batch: a map made at the address of one deleted in
        // the frame is another font.
        FontMapName name;
        free(s->m_Name);
        // The returned text may lie in the local buffer, as the hash in hex does, or belong to the
        // map, so the record keeps its own copy. ReportCacheShortages frees it.
        s->m_Name = strdup(GetFontMapName(m, &name));
        s->m_FontMap = m;
        s->m_CacheWidth = m->m_CacheWidth;
        s->m_CacheHeight = m->m_CacheHeight;
        s->m_Frame = m->m_ShortFrame;
        s->m_Count = m->m_ShortGlyphs.Size();
        s->m_CodePoint = m->m_ShortCodePoint;
        s->m_GlyphIndex = m->m_ShortGlyphIndex;
    }

    // Reports pending shortages before anything is torn down, then releases layouts and graphics
    // objects. Handles are zeroed and the arrays it walks are emptied, so a second call finds
    // nothing left to delete.
    void FinalizeTextContext(RenderContext* rc)
    {
        TextContext& t = rc->m_TextContext;
        ReportCacheShortages(t);
        ReleaseEntryLayouts(t);
        for (uint32_t i = 0; i < t.m_ConstantBuffers.Size(); ++i)
            DeleteNamedConstantBuffer(t.m_ConstantBuffers[i]);
        t.m_ConstantBuffers.SetSize(0);
        if (t.m_VertexBuffer)
            qeGraphics::DeleteVertexBuffer(t.m_VertexBuffer);
        if (t.m_VertexDeclaration)
            qeGraphics::DeleteVertexDeclaration(t.m_VertexDeclaration);
        t.m_VertexBuffer = 0;
        t.m_VertexDeclaration = 0;
    }

    // Empties the queue for new texts. Render list entries hold addresses of text entries, and
    // drawing reads their layouts and strings, so this belongs after the dispatches that use them.
    void ClearTextContext(RenderContext* rc)
    {
        ReportCacheShortages(rc->m_TextContext);
        ReleaseEntryLayouts(rc->m_TextContext);
        rc->m_TextContext.m_TextBuffer.SetSize(0);
        // Without this, texts queued afterwards in the same frame would count as flushed already:
        // with 5 flushed before and 3 queued now, FlushTexts would see 3 > 5 and submit nothing.
        rc->m_TextContext.m_EntriesFlushed = 0;
    }

    // Queues one text: copies the string or retains the layout, packs the colours and computes a
    // world-space sphere for culling. Vertices are made later, in FontRenderBatch. The early
    // returns come before the layout is retained and before the entry is pushed, so a dropped text
    // leaves no reference behind.
    void DrawText(HRenderContext rc, HFontMap font_map, Material* material, uint64_t batch_key, const DrawTextParams& params)
    {
        TextContext& t = rc->m_TextContext;
        if (t.m_TextEntries.Full())
        {
            qeLogWarning("Out of text-render entries: %u", t.m_TextEntries.Capacity());
            return;
        }
        bool stencil = (params.m_Flags & DRAW_TEXT_FLAG_STENCIL_TEST) != 0;
        // Zero asks for a derived key; another value is used as it stands. The derived key covers
        // the font map, the render order, the stencil state when enabled and the material when the
        // caller named one. Texts that rely on the map's default material are hashed without it,
        // since the default is filled in further down.
        if (batch_key == 0)
        {
            qeHashState64 state;
            qeHashInit64(&state, false);
            qeHashUpdateBuffer64(&state, &font_map, sizeof(font_map));
            qeHashUpdateBuffer64(&state, &params.m_RenderOrder, sizeof(params.m_RenderOrder));
            if (stencil)
                qeHashUpdateBuffer64(&state, &params.m_StencilTestParams, sizeof(params.m_StencilTestParams));
            if (material)
                qeHashUpdateBuffer64(&state, &material, sizeof(material));
            batch_key = qeHashFinal64(&state);
        }

        uint32_t text_offset = 0;
        if (!params.m_Layout)
        {
            const char* text = params.m_Text ? params.m_Text : "";
            uint32_t length = (uint32_t)strlen(text);
            // The terminator needs a byte too: "abc" takes 4, and with 3 left the text is dropped
            // whole, not cut.
            if (t.m_TextBuffer.Remaining() < length + 1)
            {
                qeLogWarning("Out of text-render buffer %u. Modify the graphics.max_characters in game.project.",
                             t.m_TextBuffer.Capacity());
                return;
            }
            // Kept as an offset into the shared buffer. Texts given as a layout store no string
            // and leave the offset at 0, so readers must check the layout first.
            text_offset = t.m_TextBuffer.Size();
            t.m_TextBuffer.PushArray(text, length);
            t.m_TextBuffer.Push('\0');
        }
        if (!material)
            material = GetFontMapMaterial(font_map);
        if (params.m_Layout)
            qeFont::RetainTextLayout(params.m_Layout);

        TextEntry e;
        memset((void*)&e, 0, sizeof(e));
        e.m_StencilTestParams = params.m_StencilTestParams;
        e.m_Transform = params.m_WorldTransform;
        e.m_FontMap = font_map;
        e.m_Material = material;
        e.m_Layout = params.m_Layout;
        e.m_SourceBlendFactor = params.m_SourceBlendFactor;
        e.m_DestinationBlendFactor = params.m_DestinationBlendFactor;
        e.m_BatchKey = batch_key;
        // The face's full alpha, font map factor included, goes into the packed colour's top byte:
        // a colour alpha of 0.5 on a map at 0.5 packs 0.25. Outline and shadow pack a dummy 1.0
        // and keep their real alphas in the float fields below.
        e.m_FaceColor = PackColor(params.m_FaceColor, params.m_FaceColor.w * font_map->m_Alpha);
        e.m_TextOffset = text_offset;
        e.m_OutlineColor = PackColor(params.m_OutlineColor, 1.0f);
        e.m_ShadowColor = PackColor(params.m_ShadowColor, 1.0f);
        bool styled = params.m_Layout && qeFont::IsTextLayoutStyled(params.m_Layout);
        // A styled layout takes the outline alpha unscaled; for other texts the font map's own
        // outline alpha is multiplied in.
        e.m_OutlineAlpha = params.m_OutlineColor.w * (styled ? 1.0f : font_map->m_OutlineAlpha);
        e.m_ShadowAlpha = params.m_ShadowColor.w;
        e.m_RenderOrder = params.m_RenderOrder;
        e.m_NumRenderConstants = params.m_NumRenderConstants;
        e.m_LineBreak = params.m_LineBreak;
        e.m_Width = params.m_Width;
        e.m_Height = params.m_Height;
        e.m_Leading = params.m_Leading;
        e.m_Tracking = params.m_Tracking;
        // Both alignments share one field. The same mask applies to each, the vertical one after a
        // shift, and WriteTextLayoutVertices undoes this with the same constants.
        e.m_Bits = (params.m_HorizontalAlign & TEXT_ENTRY_HALIGN_MASK) |
                   ((params.m_VerticalAlign & TEXT_ENTRY_HALIGN_MASK) << TEXT_ENTRY_VALIGN_SHIFT) |
                   (stencil ? TEXT_ENTRY_STENCIL_TEST : 0);

        TextMetrics metrics;
        if (params.m_Layout)
        {
            // A layout's glyphs refer to the fonts of the collection it was made with, so it must
            // be drawn with a font map over that same collection.
            QE_ASSERT(qeFont::GetTextLayoutFontCollection(params.m_Layout) == GetFontCollection(font_map));
            GetTextLayoutMetrics(font_map, params.m_Layout, &metrics);
        }
        else
        {
            qeFont::LayoutSettings settings;
            memset(&settings, 0, sizeof(settings));
            settings.m_Width = params.m_Width;
            settings.m_Leading = params.m_Leading;
            settings.m_Tracking = params.m_Tracking;
            settings.m_MonospacePadding = GetFontMapPadding(font_map);
            settings.m_Flags = (params.m_LineBreak ? qeFont::LAYOUT_FLAG_LINE_BREAK : 0) |
                               (GetFontMapMonospaced(font_map) ? qeFont::LAYOUT_FLAG_MONOSPACE : 0);
            GetTextMetrics(font_map, t.m_TextBuffer.Begin() + text_offset, &settings, &metrics);
        }
        float tw = metrics.m_Width, th = metrics.m_Height, W = params.m_Width, H = params.m_Height;
        // The horizontal centre of the text in its own space, for left, centre and right
        // alignment. With a box 200 wide and a text 60 wide this gives 30, 100 and 170.
        float cx = 0.0f;
        switch (params.m_HorizontalAlign)
        {
            case 0: cx = tw * 0.5f; break;
            case 1: cx = W * 0.5f; break;
            case 2: cx = W - tw * 0.5f; break;
            default: break;
        }
        // The bottom edge of the text block in the box: flush with the top for 0, in the middle
        // for 1, at the box's bottom for 2. A box 100 high and a text 20 high give 80, 40 and 0,
        // hence centres at 90, 50 and 10. With the default height of 0 and alignment 0 the block
        // hangs below the origin.
        float dy = params.m_VerticalAlign == 1 ? (H - th) * 0.5f : (params.m_VerticalAlign == 2 ? 0.0f : H - th);
        float cy = th * 0.5f + dy;
        Vector4 centre = params.m_WorldTransform * Vector4(cx, cy, 0.0f, 1.0f);
        // Transforming the centre and one corner, rather than a radius, lets the sphere follow the
        // world scale. An untransformed text of 60 by 20 gives the offset (30, 10) and a squared
        // radius of 1000.
        Vector4 corner = params.m_WorldTransform * Vector4(cx + tw * 0.5f, cy + th * 0.5f, 0.0f, 1.0f);
        Vector4 d = corner - centre;
        e.m_Centre[0] = centre.x;
        e.m_Centre[1] = centre.y;
        e.m_Centre[2] = centre.z;
        e.m_SquaredRadius = d.x * d.x + d.y * d.y + d.z * d.z + d.w * d.w;

        QE_ASSERT(params.m_NumRenderConstants <= MAX_FONT_RENDER_CONSTANTS);
        uint32_t constants = params.m_NumRenderConstants <= MAX_FONT_RENDER_CONSTANTS ? params.m_NumRenderConstants : MAX_FONT_RENDER_CONSTANTS;
        memcpy(e.m_RenderConstants, params.m_RenderConstants, constants * sizeof(HConstant));
        t.m_TextEntries.Push(e);
    }

    // Turns texts queued since the last flush into render list entries. It may run several times
    // in a frame with different major orders: after 3 texts are flushed and 2 more queued, the
    // next call submits just those 2.
    void FlushTexts(HRenderContext rc, uint32_t major_order)
    {
        TextContext& t = rc->m_TextContext;
        uint32_t n = t.m_TextEntries.Size();
        // The first flush of a frame that has texts starts the draw objects and vertices over.
        // Later flushes in that frame must not, because draw objects already made refer to vertex
        // ranges in the shared array. Texts still queued from before are submitted again.
        if (n > 0 && t.m_Frame != t.m_FlushFrame)
        {
            t.m_FlushFrame = t.m_Frame;
            t.m_RenderObjectsInUse = 0;
            t.m_VerticesWritten = 0;
            t.m_VerticesUploaded = 0;
            t.m_EntriesFlushed = 0;
        }
        if (n > t.m_EntriesFlushed)
        {
            uint32_t count = n - t.m_EntriesFlushed;
            RenderListEntry* entries = AllocRenderListEntries(rc, count);
            uint8_t dispatch = RegisterRenderDispatch(rc, TextRenderDispatch, TestTextVisibility, rc);
            for (uint32_t i = 0; i < count; ++i)
            {
                TextEntry& te = t.m_TextEntries[t.m_EntriesFlushed + i];
                RenderListEntry& le = entries[i];
                le.m_WorldPosition[0] = te.m_Transform.m_Col[3].x;
                le.m_WorldPosition[1] = te.m_Transform.m_Col[3].y;
                le.m_WorldPosition[2] = te.m_Transform.m_Col[3].z;
                // The entry's address stays valid while more texts are queued, since DrawText
                // refuses a text when the array is full and so the array does not move.
                le.m_UserData = (uint64_t)(uintptr_t)&te;
                // The sort order takes the low 24 bits of the render order: 0x01000005 sorts as 5.
                le.m_Order = te.m_RenderOrder & 0xFFFFFF;
                // The render list compares the low 32 bits of the 64-bit key.
                le.m_BatchKey = (uint32_t)te.m_BatchKey;
                le.m_TagListKey = te.m_Material ? GetMaterialTagListKey(te.m_Material) : 0;
                le.m_MajorOrder = major_order;
                le.m_Dispatch = dispatch;
            }
            SubmitRenderListEntries(rc, entries, entries + count);
        }
        t.m_EntriesFlushed = n;
    }

    // Marks entries for the render list by testing the sphere DrawText computed. The squared
    // radius is passed on as it is, so no square root is needed. Without a frustum every entry
    // counts as visible.
    void TestTextVisibility(const VisibilityParams& params)
    {
        for (uint32_t i = 0; i < params.m_NumEntries; ++i)
        {
            RenderListEntry& le = params.m_Entries[i];
            const TextEntry* te = (const TextEntry*)(uintptr_t)le.m_UserData;
            if (!params.m_Frustum)
            {
                le.m_Visible = 1;
                continue;
            }
            qeVMath::Vector3 centre(te->m_Centre[0], te->m_Centre[1], te->m_Centre[2]);
            le.m_Visible = qeGameSystem::TestSphereAgainstFrustum(*params.m_Frustum, centre, te->m_SquaredRadius) ? 1 : 0;
        }
    }

    // Batches write vertices into CPU memory; the end of the dispatch uploads them. The draw
    // objects are therefore queued before their vertices reach the GPU, and drawing has to follow
    // the end operation.
    void TextRenderDispatch(const DispatchParams& params)
    {
        RenderContext* rc = (RenderContext*)params.m_UserData;
        TextContext& t = rc->m_TextContext;
        if (params.m_Operation == RENDER_LIST_OPERATION_BATCH)
        {
            FontRenderBatch(rc, params.m_Buf, params.m_Begin, params.m_End);
        }
        else if (params.m_Operation == RENDER_LIST_OPERATION_END && t.m_VerticesUploaded != t.m_VerticesWritten)
        {
            // Setting the buffer to no data first lets the driver drop the old storage instead of
            // waiting for draws that still read it.
            qeGraphics::SetVertexBufferData(t.m_VertexBuffer, 0, 0, qeGraphics::BUFFER_USAGE_STREAM_DRAW);
            // Uploads from the start of the array, not just the new part, as the earlier draw
            // objects of the frame use the same buffer. If one dispatch writes 600 vertices and
            // the next 300, the second upload holds 900. A dispatch that adds none uploads
            // nothing.
            qeGraphics::SetVertexBufferData(t.m_VertexBuffer, t.m_VerticesWritten * VERTEX_SIZE, t.m_VertexData.Begin(),
                                            qeGraphics::BUFFER_USAGE_STREAM_DRAW);
            t.m_VerticesUploaded = t.m_VerticesWritten;
        }
    }

    // Measures how many pixels one unit of the text's local space covers. It projects the local
    // origin and the points one unit along x and y, and takes the longer of the two screen
    // distances. The scale factors are half the viewport, because clip space runs from -1 to 1: in
    // a 1280 wide orthographic view of 1280 units, a step of 2 / 1280 times 640 is 1 pixel.
    float CalcSdfScale(const Matrix4& p, float sx, float sy, const Matrix4& m)
    {
        Vector4 o = p * m.m_Col[3], a = p * m.m_Col[0], b = p * m.m_Col[1];
        // The perspective divide below needs each w to be clear of zero; otherwise the result is
        // 0.
        const float eps = 1e-6f;
        if (fabsf(o.w) < eps || fabsf(o.w + a.w) < eps || fabsf(o.w + b.w) < eps)
            return 0.0f;
        float ox = o.x / o.w, oy = o.y / o.w;
        float ux = ((o.x + a.x) / (o.w + a.w) - ox) * sx, uy = ((o.y + a.y) / (o.w + a.w) - oy) * sy;
        float vx = ((o.x + b.x) / (o.w + b.w) - ox) * sx, vy = ((o.y + b.y) / (o.w + b.w) - oy) * sy;
        float u = ux * ux + uy * uy, v = vx * vx + vy * vy;
        float s = sqrtf(u > v ? u : v);
        // Very small texts are held at 0.5, which bounds how wide the smoothing derived from the
        // scale can get.
        if (s > 0.0f)
            return s > 0.5f ? s : 0.5f;
        // Reached when both axes project onto the origin's own point. The x parts of the matrix's
        // first two columns stand in for the scale, with a floor above zero because the result is
        // used as a divisor.
        float fallback = sqrtf(m.m_Col[0].x * m.m_Col[0].x + m.m_Col[1].x * m.m_Col[1].x);
        return fallback > 1e-6f ? fallback : 1e-6f;
    }

    uint32_t CountTextLayoutDecorationSegments(const qeFont::TextLayout* layout)
    {
        uint32_t total = 0;
        const qeFont::TextDecoration* d = qeFont::GetTextLayoutDecorations(layout);
        for (uint32_t i = 0; i < qeFont::GetTextLayoutDecorationCount(layout); ++i)
            total += qeFont::GetDecorationSegmentCount(layout, d[i]);
        return total;
    }

    // Finds the glyph and cache cell for one layout glyph while vertices are planned or written.
    // It returns true in each case; a null glyph in the result means there is nothing to draw at
    // that place.
    bool ResolveGlyphForVertex(void* user_data, const qeFont::LayoutGlyph& lg, GlyphResult* out)
    {
        GlyphLookup* lookup = (GlyphLookup*)user_data;
        FontMap* m = lookup->m_FontMap;
        out->m_Glyph = 0;
        out->m_CellX = 0;
        out->m_CellY = 0;
        if (!lg.m_Font)
            return true;
        uint32_t index = lg.m_GlyphIndex;
        uint32_t code_point = lg.m_CodePoint;
        qeFont::Glyph* glyph = 0;
        if (GetFontMapGlyph(m, lg.m_Font, index, &glyph) != 0)
        {
            // A glyph the font cannot supply is replaced by the same font's tilde. Index and code
            // point change together, so the cache key and the code point noted below describe the
            // glyph that is drawn. If the tilde is missing as well, the place stays empty.
            code_point = '~';
            index = qeFont::CodePointToGlyphIndex(lg.m_Font, code_point);
            if (GetFontMapGlyph(m, lg.m_Font, index, &glyph) != 0)
                return true;
        }
        // Glyphs without a bitmap take up no cell.
        if (!glyph || glyph->m_BitmapWidth == 0)
            return true;
        // Generated glyphs are made from their index alone: the text that
        // draws one first gives it the code point the cache's warnings name.
        if (glyph->m_Codepoint == 0)
            glyph->m_Codepoint = code_point;
        uint64_t key = GetGlyphCacheKey(lg.m_Font, index);
        // Lookup comes first so that a glyph repeated within a frame shares its cell; a new cell
        // is acquired only on a miss. The last argument is the drop from the tallest ascent to
        // this glyph's, which lines up baselines across cells: a cell ascent of 30 and a glyph
        // ascent of 22 give 8.
        GlyphCacheCell* cell = FindGlyphCacheCell(m, key, lookup->m_Frame);
        if (!cell)
            cell = AcquireGlyphCacheCell(m, lookup->m_Frame, key, glyph, m->m_CellMaxAscent - (int32_t)glyph->m_Ascent);
        // A glyph without a cell (the cache is full this frame, or the glyph
        // does not fit) leaves its place empty: any cell it were drawn from
        // shows another glyph. A later frame draws it once it has one.
        if (!cell)
            return true;
        out->m_Glyph = glyph;
        out->m_CellX = cell->m_X;
        out->m_CellY = cell->m_Y;
        return true;
    }

    // Fills in a vertex context from the font map, the entry and the texture size, then plans and
    // writes the vertices. Returns the number written, which is what the caller advances the
    // shared array by. The layout stays owned by the caller.
    uint32_t WriteTextLayoutVertices(FontMap* m, uint32_t frame, qeFont::TextLayout* layout, const TextEntry& e, float sdf_scale,
                                     float texel_width, float texel_height, qeFont::GlyphVertex* out, uint32_t capacity)
    {
        FontMap* font_map = m;
        QE_ASSERT(qeFont::GetTextLayoutFontCollection(layout) == GetFontCollection(font_map));
        qeFont::RefreshTextLayoutStyles(layout);

        GlyphCacheCell* solid = 0;
        // The solid cell is requested only for a layout with decoration segments, so other texts
        // do not use up a cell for it. If none is available, decorations are left out through
        // m_DrawDecorations.
        if (CountTextLayoutDecorationSegments(layout) > 0)
            solid = GetSolidGlyphCell(m, frame);

        GlyphLookup lookup = {m, frame};
        // The channel count sits in the top three bits of the flags: 0x62 shifted right by 5 is 3,
        // with the dynamic flag among the lower bits.
        uint32_t channels = GetFontMapChannels(m);
        bool sdf = m->m_DistanceField != 0;

        GlyphVertexContext c;
        memset((void*)&c, 0, sizeof(c));
        c.m_Layout = layout;
        c.m_GlyphCallback = ResolveGlyphForVertex;
        c.m_GlyphUserData = &lookup;
        c.m_Transform = e.m_Transform;
        UnpackColor(e.m_OutlineColor, e.m_OutlineAlpha, c.m_OutlineColor);
        UnpackColor(e.m_ShadowColor, e.m_ShadowAlpha, c.m_ShadowColor);
        // The face alone has its alpha in the packed colour, so it is read back from the top byte.
        UnpackColor(e.m_FaceColor, (float)(e.m_FaceColor >> 24) / 255.0f, c.m_FaceColor);
        c.m_BoxWidth = e.m_Width;
        c.m_BoxHeight = e.m_Height;
        c.m_TexelWidth = texel_width;
        c.m_TexelHeight = texel_height;
        if (solid)
        {
            // Aims at the middle of the cell's first texel, so filtering does not reach over the
            // cell's edge towards a neighbour. A cell at x 32 in a texture 256 wide gives 32.5 /
            // 256, about 0.127.
            c.m_SolidTexel[0] = ((float)solid->m_X + 0.5f) * texel_width;
            c.m_SolidTexel[1] = ((float)solid->m_Y + 0.5f) * texel_height;
        }
        c.m_SdfEdge = 0.75f;
        c.m_SdfOutline = m->m_SdfOutline;
        // The larger the text on screen, the narrower the soft edge in distance units: a spread of
        // 4 gives 0.0625 at scale 1 and 0.03125 at scale 2.
        c.m_SdfSmoothing = 0.25f / (m->m_SdfSpread * sdf_scale);
        c.m_SdfShadow = m->m_SdfShadow;
        c.m_SdfSpread = m->m_SdfSpread;
        c.m_SdfShadowSpread = m->m_SdfShadowSpread;
        c.m_OutlineWidth = m->m_OutlineWidth;
        c.m_ShadowX = m->m_ShadowX;
        c.m_ShadowY = m->m_ShadowY;
        c.m_ShadowBlur = m->m_ShadowBlur;
        c.m_ShadowAlpha = m->m_ShadowAlpha;
        c.m_MonospacePadding = (m->m_Flags & FONT_MAP_FLAG_MONOSPACE) ? (float)m->m_Padding : 0.0f;
        c.m_CellMaxAscent = m->m_CellMaxAscent;
        c.m_GlyphPadding = m->m_GlyphPadding;
        c.m_VertexBudget = capacity;
        c.m_HorizontalAlign = e.m_Bits & TEXT_ENTRY_HALIGN_MASK;
        c.m_VerticalAlign = (e.m_Bits >> TEXT_ENTRY_VALIGN_SHIFT) & TEXT_ENTRY_HALIGN_MASK;
        c.m_LayerMask = m->m_LayerMask;
        // Glyphs made at run time are drawn over their whole bitmap; banked
        // glyphs over their width inside the bank's padding.
        c.m_UseBitmapWidth = (m->m_Flags & FONT_MAP_FLAG_DYNAMIC) ? 1 : 0;
        // A bitmap font draws separate style layers only if it has three channels, a visible
        // outline and some shadow. Distance field fonts are exempt from this test and keep their
        // style layers either way.
        bool layered = !sdf && channels == 3 && m->m_OutlineWidth > 0.0f && m->m_OutlineAlpha > 0.0f &&
                       (m->m_ShadowAlpha > 0.0f || m->m_ShadowBlur > 0.0f);
        c.m_IgnoreStyleLayers = (!sdf && !layered) ? 1 : 0;
        c.m_SingleChannel = channels == 1 ? 1 : 0;
        // A bitmap font's shadow channel is its blurred shadow; a distance
        // field's is a distance, which the shader blurs from the shadow edge.
        c.m_OwnShadowBlur = (!sdf && channels == 3 && m->m_ShadowBlur > 0.0f) ? 1 : 0;
        c.m_DrawDecorations = solid ? 1 : 0;

        qeFont::GlyphVertexCounts counts;
        // Planning has to come first: it checks the layer mask and fits the counts into the vertex
        // budget, and the write below works from those counts.
        if (!qeFont::PlanGlyphVertices(&c, &counts))
        {
            qeLogError("Encountered invalid layer mask when rendering font!");
            return 0;
        }
        // The figure logged is the room left for this text in glyph quads, not the configured
        // maximum: 600 vertices left are reported as 100.
        if (counts.m_Truncated)
            qeLogWarning("Character buffer exceeded (size: %u), increase the \"graphics.max_characters\" property in your game.project file.",
                         capacity / 6);
        return qeFont::WriteGlyphVertices(&c, &counts, out, capacity);
    }

    // Brings both kinds of text to the same writer. A ready layout is used directly; a string is
    // decoded and laid out for this one call and the layout released afterwards. The settings must
    // match those DrawText measured with, or the culling sphere would not fit what is drawn.
    uint32_t CreateFontVertexData(FontMap* m, uint32_t frame, const char* text, const TextEntry& e, float sdf_scale,
                                  float texel_width, float texel_height, qeFont::GlyphVertex* out, uint32_t capacity)
    {
        if (e.m_Layout)
            return WriteTextLayoutVertices(m, frame, e.m_Layout, e, sdf_scale, texel_width, texel_height, out, capacity);
        qeArray<uint32_t> code_points;
        uint32_t count = qeFont::DecodeUtf8ToCodePoints(text, &code_points);
        qeFont::LayoutSettings settings;
        memset(&settings, 0, sizeof(settings));
        settings.m_Size = GetFontMapSize(m);
        settings.m_Width = e.m_Width;
        settings.m_Leading = e.m_Leading;
        settings.m_Tracking = e.m_Tracking;
        settings.m_MonospacePadding = GetFontMapPadding(m);
        settings.m_Flags = (e.m_LineBreak ? qeFont::LAYOUT_FLAG_LINE_BREAK : 0) |
                           (GetFontMapMonospaced(m) ? qeFont::LAYOUT_FLAG_MONOSPACE : 0);
        qeFont::TextLayout* layout = 0;
        if (qeFont::LayoutText(GetFontCollection(m), code_points.Begin(), count, &settings, &layout) != 0 || !layout)
            return 0;
        uint32_t written = WriteTextLayoutVertices(m, frame, layout, e, sdf_scale, texel_width, texel_height, out, capacity);
        qeFont::ReleaseTextLayout(layout);
        return written;
    }

    // Makes one draw object from a run of texts with equal batch keys. Font map, material, blend
    // factors, stencil state and constants come from the first text, so a caller that passes its
    // own batch key must give texts that differ in these different keys. The run must not be
    // empty, as its first index is read at once.
    void FontRenderBatch(RenderContext* rc, RenderListEntry* entries, const uint32_t* begin, const uint32_t* end)
    {
        TextContext& t = rc->m_TextContext;
        const TextEntry& first = *(const TextEntry*)(uintptr_t)entries[*begin].m_UserData;
        Material* material = first.m_Material;
        FontMap* m = first.m_FontMap;
        // DrawText fills in the font map's material when none is given, so this is reached when
        // the map has none either.
        if (!material)
        {
            qeLogError("Cannot render font batch without a material.");
            return;
        }
        if (t.m_RenderObjectsInUse == t.m_MaxBatches)
        {
            qeLogWarning("Fontrenderer: Render object count reached limit (%d). Increase the capacity with graphics.max_font_batches",
                         (int)t.m_RenderObjectsInUse);
            return;
        }
        // The cache is brought up to date first: growing replaces the
        // texture, and the texel sizes below must be those of the new one.
        // Only in the map's first batch of a frame (or while it has no
        // cells): the batches before draw later, from the cells they were
        // given, which growing would empty and clear. Glyphs that find no
        // cell until then are left out, and the cache grows in the next
        // frame.
        if (m->m_BatchFrame != t.m_Frame + 1 || m->m_CellCount == 0)
            UpdateGlyphCacheTexture(m);
        // Stored as frame + 1 so that 0 can mean no batch yet, even in frame 0.
        m->m_BatchFrame = t.m_Frame + 1;
        qeGraphics::HTexture texture = GetFontMapCacheTexture(m);
        // Without a usable texture the texel size stays 1, which avoids dividing by zero.
        float tw = 1.0f, th = 1.0f;
        Vector4 recip(1.0f, 1.0f, 0.0f, 0.0f);
        if (texture)
        {
            float w = qeGraphics::GetTextureWidth(rc->m_GraphicsContext, texture);
            float h = qeGraphics::GetTextureHeight(rc->m_GraphicsContext, texture);
            if (w > 0.0f && h > 0.0f)
            {
                tw = 1.0f / w;
                th = 1.0f / h;
                // Holds the size of a texel and of a cell in texture coordinates. A 512 by 256
                // texture with cells of 32 by 40 gives 1/512, 1/256, 0.0625 and 0.15625.
                recip = Vector4(tw, th, (float)m->m_CellWidth * tw, (float)m->m_CellHeight * th);
            }
        }

        // Taken after the checks above, so a rejected batch uses up no object. The slot is not
        // handed out again until FlushTexts starts a new frame.
        uint32_t index = t.m_RenderObjectsInUse++;
        DrawObject& o = t.m_RenderObjects[index];
        NamedConstantBuffer* constants = t.m_ConstantBuffers[index];
        o.m_SourceBlendFactor = first.m_SourceBlendFactor;
        o.m_DestinationBlendFactor = first.m_DestinationBlendFactor;
        // Assigned, not added to: the object is reused between frames and may still carry the
        // stencil flag of an earlier batch.
        o.m_Flags = DRAW_OBJECT_FLAG_SET_BLEND_FACTORS;
        o.m_Material = material;
        o.m_Textures[0] = texture;
        o.m_VertexBuffers[0] = t.m_VertexBuffer;
        o.m_VertexDeclarations[0] = t.m_VertexDeclaration;
        o.m_VertexBufferOffsets[0] = 0;
        // Must be read before the loop below moves the write position; together with the final
        // count it marks this batch's range in the shared buffer.
        o.m_VertexStart = t.m_VerticesWritten;
        o.m_StencilTestParams = first.m_StencilTestParams;
        if (first.m_Bits & TEXT_ENTRY_STENCIL_TEST)
            o.m_Flags |= DRAW_OBJECT_FLAG_SET_STENCIL_TEST;
        // The buffer is reused along with its draw object, so constants of an earlier batch have
        // to go first.
        ClearNamedConstantBuffer(constants);
        SetNamedConstants(constants, (HConstant*)first.m_RenderConstants, first.m_NumRenderConstants);
        SetNamedConstant(constants, TEXTURE_SIZE_RECIP_HASH, &recip, 1);
        o.m_ConstantBuffer = constants;

        bool scale_texts = false;
        float half_w = 0.0f, half_h = 0.0f;
        if (m->m_DistanceField)
        {
            int32_t x, y, w, h;
            qeGraphics::GetViewport(rc->m_GraphicsContext, &x, &y, &w, &h);
            // An empty viewport has no pixels to measure against, so the scale is then left at 0,
            // as it is for bitmap fonts.
            scale_texts = w != 0 && h != 0;
            half_w = (float)w * 0.5f;
            half_h = (float)h * 0.5f;
        }
        const Matrix4& view_proj = GetCurrentViewProjection(rc);

        qeFont::GlyphVertex* vertices = (qeFont::GlyphVertex*)t.m_VertexData.Begin();
        uint32_t total = 0;
        for (const uint32_t* i = begin; i < end; ++i)
        {
            const TextEntry& e = *(const TextEntry*)(uintptr_t)entries[*i].m_UserData;
            float scale = scale_texts ? CalcSdfScale(view_proj, half_w, half_h, e.m_Transform) : 0.0f;
            const char* text = e.m_Layout ? "" : t.m_TextBuffer.Begin() + e.m_TextOffset;
            // Each text gets the room that earlier ones left. Since no more than that is written,
            // the subtraction cannot wrap; once the array is full, later texts get a capacity of
            // 0.
            uint32_t written = CreateFontVertexData(m, t.m_Frame, text, e, scale, tw, th, vertices + t.m_VerticesWritten,
                                                    t.m_MaxVertices - t.m_VerticesWritten);
            t.m_VerticesWritten += written;
            total += written;
        }
        o.m_VertexCount = total;
        // Comes after the loop because the glyphs without a cell are recorded while the vertices
        // are made.
        CopyCacheShortage(t, m);
        AddToRender(rc, &o);
    }
}
