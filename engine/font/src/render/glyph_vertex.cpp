// Glyph quads of a laid-out text, counted within a vertex budget and then
// written straight into the font renderer's vertex buffer (no allocation).
#include <qesdk/font/glyph_vertex.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/ylib/assert.h>

#include <math.h>
#include <string.h>

namespace qeFont
{
    namespace
    {
        // Whole bytes per quad held as a float; CountGlyphVertices casts it back to an integer
        // before multiplying, and a number this small survives the round trip exactly.
        const float QUAD_BYTES = (float)(GLYPH_QUAD_VERTICES * sizeof(GlyphVertex));

        // Tab, line feed, carriage return, space, no-break space, zero-width space and ideographic
        // space. Counting and writing both ask this function, so a blank neither reserves a quad
        // nor uses one up.
        bool IsBlankCodePoint(uint32_t c)
        {
            return c == 9 || c == 10 || c == 13 || c == 32 || c == 160 || c == 8203 || c == 12288;
        }

        bool IsInlineImage(const LayoutGlyph& g) { return (g.m_Flags & LAYOUT_GLYPH_INLINE_OBJECT) != 0; }

        // Gives null when the glyph's style index lies outside the table. LAYOUT_NO_STYLE (0xFFFF)
        // ends up here too, because a table of at most 65535 records has no such index. Callers
        // must accept null.
        const StyleDescription* GlyphStyleRecord(const TextLayout* layout, const LayoutGlyph& g)
        {
            uint32_t count = GetTextLayoutStyleCount(layout);
            return g.m_Style < count ? &GetTextLayoutStyles(layout)[g.m_Style] : 0;
        }

        // Setting one of these fields in the markup is enough to give a glyph a shadow layer.
        const uint32_t SHADOW_STYLE_FLAGS = STYLE_FLAG_SHADOW_COLOR | STYLE_FLAG_SHADOW_X | STYLE_FLAG_SHADOW_Y |
                                            STYLE_FLAG_SHADOW_BLUR | STYLE_FLAG_SHADOW_ALPHA;

        // The builder's own outline width has to be positive before a style can ask for an
        // outline; written as !(x > 0), the test also turns NaN away. A style that sets only
        // colour or alpha takes the builder's width, while one that sets its width to 0 switches
        // the outline off.
        bool StyleWantsOutline(const GlyphVertexBuilder* b, const StyleDescription* s)
        {
            if (!s || b->m_IgnoreStyleLayers || !(b->m_OutlineWidth > 0.0f))
                return false;
            uint32_t f = s->m_Flags;
            if (!(f & (STYLE_FLAG_OUTLINE_COLOR | STYLE_FLAG_OUTLINE_WIDTH | STYLE_FLAG_OUTLINE_ALPHA)))
                return false;
            return !(f & STYLE_FLAG_OUTLINE_WIDTH) || s->m_OutlineWidth > 0.0f;
        }

        // Only the presence of a shadow field counts, not its value: a style that sets a shadow
        // alpha of 0 still costs a quad.
        bool StyleWantsShadow(const GlyphVertexBuilder* b, const StyleDescription* s)
        {
            return s && !b->m_IgnoreStyleLayers && (s->m_Flags & SHADOW_STYLE_FLAGS) != 0;
        }

        // Decides which quads a glyph gets; the tally and the writer both use it, so their numbers
        // agree. The answer depends on the glyph only through m_Style, which TallyQuads relies on
        // when it caches flags between glyphs.
        uint8_t GetGlyphLayerFlags(const GlyphVertexBuilder* b, const LayoutGlyph& g)
        {
            uint8_t flags = GLYPH_LAYER_FACE;
            if (!IsTextLayoutStyled(b->m_Layout))
            {
                // Plain text has no style records, so the builder's mask alone decides and every
                // glyph gets the same layers.
                flags |= b->m_LayerMask & (GLYPH_LAYER_OUTLINE | GLYPH_LAYER_SHADOW);
            }
            else
            {
                const StyleDescription* s = GlyphStyleRecord(b->m_Layout, g);
                if (StyleWantsOutline(b, s))
                    flags |= GLYPH_LAYER_OUTLINE;
                if (StyleWantsShadow(b, s))
                    flags |= GLYPH_LAYER_SHADOW;
            }
            // The mask has the last word: with a mask of face and outline, a style asking for
            // outline and shadow yields face and outline.
            return flags & b->m_LayerMask;
        }

        // Quads needed by one glyph or decoration segment: one for the face, plus one for each
        // extra layer, so 1 to 3.
        uint32_t LayerCost(uint8_t flags)
        {
            return 1 + ((flags & GLYPH_LAYER_OUTLINE) ? 1 : 0) + ((flags & GLYPH_LAYER_SHADOW) ? 1 : 0);
        }

        // Decides whether a glyph reserves a quad. Without m_QueryGlyphsWhenCounting the glyph
        // callback is not asked, so the count may include glyphs the callback later fails to
        // deliver; GenerateGlyphVertices zeroes the quads left over from those.
        bool IsVisibleForCount(const GlyphVertexBuilder* b, const LayoutGlyph& g)
        {
            if (IsInlineImage(g) || IsBlankCodePoint(g.m_CodePoint))
                return false;
            if (b->m_QueryGlyphsWhenCounting && b->m_GlyphCallback)
            {
                GlyphCellResult r = {0, 0, 0};
                return b->m_GlyphCallback(b->m_GlyphUserData, g, &r) && r.m_Glyph;
            }
            return true;
        }

        // The glyph whose layers a decoration segment takes.
        const LayoutGlyph* SegmentGlyph(const TextLayout* layout, const TextDecoration& d, uint32_t segment)
        {
            uint32_t count = GetTextLayoutGlyphCount(layout);
            uint32_t index = d.m_FirstGlyph;
            if (HasDecorationSegments(layout, d))
            {
                // When the segment lookup gives null, the decoration's first glyph stands in.
                const DecorationSegment* s = GetDecorationSegment(layout, d, segment);
                if (s)
                    index = s->m_GlyphIndex;
            }
            // Null for an index past the glyph array; TallyQuads then counts the segment as face
            // only.
            return index < count ? &GetTextLayoutGlyphs(layout)[index] : 0;
        }

        // A decoration split per glyph has one segment for each glyph it covers; otherwise the
        // whole span is one segment.
        uint32_t SegmentCount(const TextLayout* layout, const TextDecoration& d)
        {
            if (HasDecorationSegments(layout, d))
                return d.m_GlyphCount;
            return 1;
        }

        // Quad counts, in 64 bits so that sums cannot wrap before CountGlyphVertices checks them.
        // The first three are face quads by origin; outline and shadow gather the extra layers of
        // glyphs and decorations together.
        struct Tally
        {
            uint64_t glyph, box, decoration, outline, shadow;
        };

        // Walks the text in drawing order; with a quad budget, stops at the
        // first item that does not fit.
        void TallyQuads(const GlyphVertexBuilder* b, uint64_t budget, Tally* t)
        {
            memset(t, 0, sizeof(*t));
            const TextLayout* layout = b->m_Layout;
            const LayoutGlyph* glyphs = GetTextLayoutGlyphs(layout);
            uint32_t count = GetTextLayoutGlyphCount(layout);
            uint64_t used = 0;
            // m_Style is 16 bits wide and can never equal this start value, so the first visible
            // glyph always computes its flags.
            uint32_t last_style = 0xFFFFFFFF;
            uint8_t flags = GLYPH_LAYER_FACE;
            bool full = false;
            for (uint32_t i = 0; i < count && !full; ++i)
            {
                const LayoutGlyph& g = glyphs[i];
                if (IsInlineImage(g) || !IsVisibleForCount(b, g))
                    continue;
                // Neighbouring glyphs mostly share a style, so the layer flags are worked out
                // again only when the style index changes.
                if (g.m_Style != last_style)
                {
                    flags = GetGlyphLayerFlags(b, g);
                    last_style = g.m_Style;
                }
                uint32_t cost = LayerCost(flags);
                // A glyph fits with its whole set of layers or not at all, so no outline or shadow
                // is reserved without its face. With budget 10, used 8 and cost 3 the walk ends at
                // 8; the two spare quads are not handed to later items. A budget of 0 means no
                // limit.
                if (budget && used + cost > budget)
                {
                    full = true;
                    break;
                }
                used += cost;
                t->glyph += 1;
                t->outline += (flags & GLYPH_LAYER_OUTLINE) ? 1 : 0;
                t->shadow += (flags & GLYPH_LAYER_SHADOW) ? 1 : 0;
            }
            // An inline image is outlined by four thin quads, one per edge, with no outline or
            // shadow layer. Boxes are tallied after the glyphs, although the writer meets them in
            // line order; that works because both draw on separate counters within the same face
            // region.
            if (b->m_DrawInlineBoxes && !full)
            {
                uint64_t boxes = 0;
                for (uint32_t i = 0; i < count; ++i)
                    if (IsInlineImage(glyphs[i]))
                        boxes += 4;
                if (budget && used + boxes > budget)
                {
                    // Rounds down to complete boxes: with budget 10 and 3 used, 7 quads remain,
                    // and 7 / 4 * 4 = 4 leaves room for one box.
                    boxes = ((budget - used) / 4) * 4;
                    full = true;
                }
                used += boxes;
                t->box = boxes;
            }
            // Decorations come last and are therefore the first to go when the budget runs short.
            // Each segment is counted with the layers of its own glyph.
            if (b->m_DrawDecorations && !full)
            {
                const TextDecoration* decorations = GetTextLayoutDecorations(layout);
                uint32_t n = GetTextLayoutDecorationCount(layout);
                for (uint32_t d = 0; d < n && !full; ++d)
                {
                    uint32_t segments = SegmentCount(layout, decorations[d]);
                    for (uint32_t s = 0; s < segments; ++s)
                    {
                        const LayoutGlyph* g = SegmentGlyph(layout, decorations[d], s);
                        uint8_t f = g ? GetGlyphLayerFlags(b, *g) : (uint8_t)GLYPH_LAYER_FACE;
                        uint32_t cost = LayerCost(f);
                        if (budget && used + cost > budget)
                        {
                            full = true;
                            break;
                        }
                        used += cost;
                        t->decoration += 1;
                        t->outline += (f & GLYPH_LAYER_OUTLINE) ? 1 : 0;
                        t->shadow += (f & GLYPH_LAYER_SHADOW) ? 1 : 0;
                    }
                }
            }
        }

        uint64_t TallyTotal(const Tally& t) { return t.glyph + t.box + t.decoration + t.outline + t.shadow; }

        // Treats (x, y) as a point with z = 0; w = 1 lets the matrix's translation take part.
        qeVMath::Vector4 Transform(const qeVMath::Matrix4& m, float x, float y)
        {
            return m * qeVMath::Vector4(x, y, 0.0f, 1.0f);
        }

        // Drops w without dividing by it, so the builder's transform has to be affine; a
        // perspective matrix would give wrong positions.
        void SetPosition(GlyphVertex* v, const qeVMath::Vector4& p)
        {
            v->m_Position[0] = p.x;
            v->m_Position[1] = p.y;
            v->m_Position[2] = p.z;
        }

        void SetLayerMask(GlyphVertex* v, float a, float b, float c)
        {
            v->m_LayerMask[0] = a;
            v->m_LayerMask[1] = b;
            v->m_LayerMask[2] = c;
        }

        // Corners bottom left, bottom right, top left, top right into the
        // six vertices of two triangles.
        const uint32_t CORNER_OF_VERTEX[6] = {0, 1, 2, 2, 1, 3};

        // Face colours vary by corner, while outline colour, shadow colour and the distance-field
        // parameters are the same on all six vertices. The layer mask is not written here, so each
        // caller has to set it before the quad is complete.
        void WriteQuad(GlyphVertex* out, const qeVMath::Vector4 corners[4], const uint16_t uv[4][2], const GlyphLayers& l)
        {
            for (uint32_t i = 0; i < 6; ++i)
            {
                uint32_t c = CORNER_OF_VERTEX[i];
                GlyphVertex* v = &out[i];
                SetPosition(v, corners[c]);
                v->m_UV[0] = uv[c][0];
                v->m_UV[1] = uv[c][1];
                v->m_FaceColor = l.m_FaceColors[c];
                v->m_OutlineColor = l.m_OutlineColor;
                v->m_ShadowColor = l.m_ShadowColor;
                memcpy(v->m_SdfParams, l.m_SdfParams, sizeof(v->m_SdfParams));
            }
        }

        // Moves an already transformed quad by an offset given in text space. Adding the matrix's
        // x and y columns scaled by the offset equals transforming the shifted corners, so a
        // shadow turns and scales along with its text.
        void MoveQuad(GlyphVertex* quad, const qeVMath::Matrix4& m, float dx, float dy)
        {
            for (uint32_t i = 0; i < 6; ++i)
                for (uint32_t k = 0; k < 3; ++k)
                    quad[i].m_Position[k] += dx * m.m_Col[0][k] + dy * m.m_Col[1][k];
        }

        // Transforms one corner in full and reaches the others by adding scaled matrix columns,
        // which saves three matrix multiplications. The order bottom left, bottom right, top left,
        // top right is the one CORNER_OF_VERTEX and the uv arrays expect.
        void CornersOf(const qeVMath::Matrix4& m, float left, float bottom, float width, float height,
                       qeVMath::Vector4 out[4])
        {
            out[0] = Transform(m, left, bottom);
            out[1] = out[0] + m.m_Col[0] * width;
            out[2] = out[0] + m.m_Col[1] * height;
            out[3] = out[1] + m.m_Col[1] * height;
        }

        // The value of the outline and shadow entries in a face quad's mask. It is 1 only when the
        // text has a single layer and a single pass, so that the face quad stands for all three;
        // otherwise 0, since the other layers have quads of their own.
        float FaceMaskValue(const GlyphLayers& l) { return (l.m_LayerCount == 1 && !l.m_MultiPass) ? 1.0f : 0.0f; }

        // What one glyph's style and the builder's defaults come to: packed colours, the field
        // values at which outline and shadow begin, and sizes in layout units.
        struct LayerParams
        {
            uint32_t m_OutlineColor;
            uint32_t m_ShadowColor;
            float    m_OutlineEdge;
            float    m_OutlineWidth;
            float    m_ShadowEdge;
            float    m_ShadowX, m_ShadowY;
        };

        // Merges the builder's defaults with the glyph's style. Style widths and blurs are divided
        // by the glyph scale to compare them with the builder's values, and the resulting outline
        // width is multiplied by it again.
        void ComputeGlyphLayerParams(const GlyphVertexBuilder* b, float scale, const LayoutGlyph& g,
                                     const GlyphStyle& gs, uint8_t layer_flags, LayerParams* out)
        {
            bool styled = IsTextLayoutStyled(b->m_Layout);
            const StyleDescription* s = styled ? GlyphStyleRecord(b->m_Layout, g) : 0;
            // No flags without a record. The reads through s further down are each guarded by a
            // flag, so a null s is never followed.
            uint32_t sf = s ? s->m_Flags : 0;
            bool multi_pass = b->m_LayerMask != GLYPH_LAYER_FACE;
            bool want_outline, want_shadow;
            if (!styled)
            {
                want_outline = (b->m_LayerMask & GLYPH_LAYER_OUTLINE) || b->m_OutlineWidth > 0.0f;
                want_shadow = (b->m_LayerMask & GLYPH_LAYER_SHADOW) || b->m_ShadowAlpha > 0.0f;
            }
            else
            {
                want_outline = (layer_flags & GLYPH_LAYER_OUTLINE) != 0;
                want_shadow = (layer_flags & GLYPH_LAYER_SHADOW) != 0;
            }

            // Alpha starts at 0 and is set on its own below, because the style's alpha multiplies
            // the builder's, whereas the style's colour replaces it. That is why only three floats
            // are copied.
            float outline[4] = {b->m_OutlineColor[0], b->m_OutlineColor[1], b->m_OutlineColor[2], 0.0f};
            if (sf & STYLE_FLAG_OUTLINE_COLOR)
                memcpy(outline, gs.m_OutlineColor, 3 * sizeof(float));
            float style_outline_alpha = styled ? gs.m_OutlineColor[3] : 1.0f;
            // Builder alpha 0.5 and style alpha 0.5 give 0.25. An outline nobody asked for gets
            // alpha 0 and stays invisible even when the face quad carries the outline's
            // parameters.
            outline[3] = want_outline ? b->m_OutlineColor[3] * style_outline_alpha : 0.0f;
            out->m_OutlineEdge = b->m_SdfOutline;
            out->m_OutlineWidth = 0.0f;
            if (!styled)
            {
                float w = b->m_OutlineWidth;
                // With no width given, it is derived from the edge value, the inverse of the edge
                // formula used for styled text below: spread 8 and edge 0.6875 give 8 * 0.0625 * 4
                // = 2. fmaxf keeps an edge above 0.75 from producing a negative width.
                if (w == 0.0f && b->m_SdfSpread > 0.0f)
                    w = b->m_SdfSpread * fmaxf(0.0f, 0.75f - b->m_SdfOutline) * 4.0f;
                out->m_OutlineWidth = w * scale;
            }
            else if (want_outline)
            {
                float e = (sf & STYLE_FLAG_OUTLINE_WIDTH) && scale != 0.0f ? s->m_OutlineWidth / scale : b->m_OutlineWidth;
                // A style can only make the outline thinner than the builder's, and only with
                // m_ClampStyleLayers. For a builder width of 4, a style width of 2 gives 2 when
                // clamping and 4 otherwise; a style width of 6 gives 4 either way.
                float w = (b->m_ClampStyleLayers && e < b->m_OutlineWidth) ? e : b->m_OutlineWidth;
                // Turns a width into a field value: 0 maps to 0.75 and a full spread to 0.5, so
                // width 2 with spread 8 gives 0.6875. In a single pass with the builder's full
                // width, the builder's own edge stays in use.
                if (b->m_SdfSpread > 0.0f && (multi_pass || b->m_OutlineWidth > w))
                    out->m_OutlineEdge = 0.75f - w * 0.25f / b->m_SdfSpread;
                out->m_OutlineWidth = w * scale;
            }
            out->m_OutlineColor = PackColorRGBA8ClampAlpha(outline);

            float shadow[4] = {b->m_ShadowColor[0], b->m_ShadowColor[1], b->m_ShadowColor[2], 0.0f};
            if (sf & STYLE_FLAG_SHADOW_COLOR)
                memcpy(shadow, gs.m_ShadowColor, 3 * sizeof(float));
            // For styled text the glyph style's shadow alpha takes the place of the builder's
            // m_ShadowAlpha factor.
            if (styled)
                shadow[3] = b->m_ShadowColor[3] * gs.m_ShadowColor[3];
            else
                shadow[3] = want_shadow ? b->m_ShadowColor[3] * b->m_ShadowAlpha : 0.0f;
            out->m_ShadowEdge = b->m_SdfShadow;
            if (styled && (sf & SHADOW_STYLE_FLAGS))
            {
                float blur = (sf & STYLE_FLAG_SHADOW_BLUR) && scale != 0.0f ? s->m_ShadowBlur / scale : b->m_ShadowBlur;
                // The builder's request for a shadow blur of its own applies only to styles that
                // set neither an outline colour nor an outline width.
                bool own = b->m_OwnShadowBlur && !((sf & (STYLE_FLAG_OUTLINE_COLOR | STYLE_FLAG_OUTLINE_WIDTH)) != 0);
                // The builder's shadow edge stays only if the style's blur is at least as large as
                // the builder's and the mask is face only. A style shadow flag is certain in this
                // branch, so the last condition comes down to the mask test.
                bool keep = !own && b->m_ShadowAlpha > 0.0f && blur >= b->m_ShadowBlur &&
                            (!(sf & SHADOW_STYLE_FLAGS) || b->m_LayerMask == GLYPH_LAYER_FACE);
                if (!keep)
                {
                    // Flat means no blur to work out, so the edge stays at its base of 0.75.
                    bool flat = blur <= 0.0f || b->m_ShadowBlur <= 0.0f || own;
                    float spread = b->m_SdfShadowSpread > 0.0f ? b->m_SdfShadowSpread : b->m_SdfSpread;
                    float edge = 0.75f;
                    // The smaller blur wins, using the same slope as the outline edge: builder
                    // blur 4, style blur 2 and spread 8 give 0.75 - 2 * 0.25 / 8 = 0.6875.
                    if (!flat && spread > 0.0f)
                        edge = 0.75f - fminf(b->m_ShadowBlur, blur) * 0.25f / spread;
                    // Moves an edge from [0, 1] to [1.5, 2], where it cannot be mistaken for a
                    // plain edge: 0.75 becomes 1.875. FillLayers uses the same encoding for
                    // single-channel text, so the two must change together.
                    if (b->m_ClampStyleLayers || flat)
                        edge = edge * 0.5f + 1.5f;
                    out->m_ShadowEdge = edge;
                }
            }
            // Each axis is replaced on its own: a style that sets only x keeps the builder's y.
            out->m_ShadowX = (sf & STYLE_FLAG_SHADOW_X) ? s->m_ShadowX : b->m_ShadowX;
            out->m_ShadowY = (sf & STYLE_FLAG_SHADOW_Y) ? s->m_ShadowY : b->m_ShadowY;
            out->m_ShadowColor = PackColorRGBA8ClampAlpha(shadow);
        }

        // Face colours by corner (bottom left, bottom right, top left, top
        // right) from a glyph style (top left, top right, bottom left, bottom right).
        void CornerColors(const GlyphStyle& gs, uint32_t out[4])
        {
            out[0] = PackColorRGBA8(gs.m_Colors[2]);
            out[1] = PackColorRGBA8(gs.m_Colors[3]);
            out[2] = PackColorRGBA8(gs.m_Colors[0]);
            out[3] = PackColorRGBA8(gs.m_Colors[1]);
        }

        // The x at which a line starts in the box. In a right-to-left paragraph left and right
        // change places and centre stays. With a box of 200 and a line of 120, centre gives 40 and
        // right gives 80; a line wider than the box gets a negative start when centred or right
        // aligned.
        float LineOffset(const GlyphVertexBuilder* b, const TextLine& line)
        {
            uint32_t align = b->m_HorizontalAlign;
            const TextParagraph* paragraphs = GetTextLayoutParagraphs(b->m_Layout);
            if (line.m_Paragraph < GetTextLayoutParagraphCount(b->m_Layout) && paragraphs[line.m_Paragraph].m_Direction == 1)
                align = align == 0 ? 2 : (align == 2 ? 0 : align);
            float x = 0.0f;
            if (align == 1)
                x = (b->m_BoxWidth - line.m_Width) * 0.5f;
            else if (align == 2)
                x = b->m_BoxWidth - line.m_Width;
            // Shifts the line left by half the monospace padding, whatever the alignment.
            return x - b->m_MonospacePadding * 0.5f;
        }

        // Write cursors into the three regions of the buffer, with the quads still allowed for
        // each kind. glyph_left, box_left and decoration_left together bound the face region, so
        // keeping to them keeps the face cursor inside it.
        struct Writer
        {
            GlyphVertex* shadow;
            GlyphVertex* outline;
            GlyphVertex* face;
            uint32_t     glyph_left, box_left, decoration_left, outline_left, shadow_left;
        };

        // Collects what the quad builders need for one item at the current cursors. The face
        // colours and the transform are kept by pointer, so the caller's colour array has to live
        // until the quad is built.
        void FillLayers(const GlyphVertexBuilder* b, const GlyphVertexCounts* counts, Writer* w, uint8_t flags,
                        const LayerParams& p, float smoothing, const uint32_t* face_colors, GlyphLayers* l)
        {
            memset(l, 0, sizeof(*l));
            l->m_Transform = &b->m_Transform;
            l->m_FaceColors = face_colors;
            l->m_FaceVertices = w->face;
            // A layer pointer stays null when the item has no such layer or its region is used up;
            // the quad builders skip null layers, and Advance leaves their cursors alone.
            if ((flags & GLYPH_LAYER_OUTLINE) && w->outline_left)
                l->m_OutlineVertices = w->outline;
            if ((flags & GLYPH_LAYER_SHADOW) && w->shadow_left)
                l->m_ShadowVertices = w->shadow;
            l->m_OutlineColor = p.m_OutlineColor;
            l->m_ShadowColor = p.m_ShadowColor;
            l->m_SdfParams[0] = b->m_SdfEdge;
            l->m_SdfParams[1] = p.m_OutlineEdge;
            l->m_SdfParams[2] = smoothing;
            // Single-channel text takes the shadow edge from the face edge, in the shifted range
            // that ComputeGlyphLayerParams also uses.
            l->m_SdfParams[3] = b->m_SingleChannel ? b->m_SdfEdge * 0.5f + 1.5f : p.m_ShadowEdge;
            l->m_ShadowOffset[0] = p.m_ShadowX;
            l->m_ShadowOffset[1] = p.m_ShadowY;
            l->m_OutlineWidth = p.m_OutlineWidth;
            // The layer count of the whole text, not of this item: a glyph without an outline
            // still gets the multi-layer face mask when another glyph has one.
            l->m_LayerCount = counts->m_LayerCount;
            l->m_MultiPass = b->m_LayerMask != GLYPH_LAYER_FACE;
        }

        // Moves on only the cursors of layers that were written. The face counters are left to the
        // caller, because glyphs and decorations share the face cursor but are counted apart.
        void Advance(Writer* w, const GlyphLayers& l)
        {
            w->face += GLYPH_QUAD_VERTICES;
            if (l.m_OutlineVertices)
            {
                w->outline += GLYPH_QUAD_VERTICES;
                --w->outline_left;
            }
            if (l.m_ShadowVertices)
            {
                w->shadow += GLYPH_QUAD_VERTICES;
                --w->shadow_left;
            }
        }
    }

    // Colours and coordinates come from files and scripts: NaN gives 0 and
    // anything outside [0, 1] its nearer end, so no conversion overflows.
    static inline float ClampUnit(float x)
    {
        return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
    }

    // Rounds to nearest: 0.5 becomes 32768, and 1 gives 65535.5, which truncates to 65535 and so
    // still fits.
    uint16_t FloatToUnorm16(float x)
    {
        return (uint16_t)(ClampUnit(x) * 65535.0f + 0.5f);
    }

    // Red goes into the lowest byte, which on a little-endian machine gives the byte order R, G,
    // B, A the colour streams read. Values are truncated, not rounded: 0.5 becomes 127.
    uint32_t PackColorRGBA8(const float c[4])
    {
        uint32_t r = (uint32_t)(ClampUnit(c[0]) * 255.0f);
        uint32_t g = (uint32_t)(ClampUnit(c[1]) * 255.0f);
        uint32_t b = (uint32_t)(ClampUnit(c[2]) * 255.0f);
        uint32_t a = (uint32_t)(ClampUnit(c[3]) * 255.0f);
        return r | (g << 8) | (b << 16) | (a << 24);
    }

    uint32_t PackColorRGBA8ClampAlpha(const float c[4])
    {
        float clamped[4] = {c[0], c[1], c[2], fminf(fmaxf(c[3], 0.0f), 1.0f)};
        return PackColorRGBA8(clamped);
    }

    void PackColorsRGBA8(const float colors[4][4], uint32_t out[4])
    {
        for (uint32_t i = 0; i < 4; ++i)
            out[i] = PackColorRGBA8(colors[i]);
    }

    // The streams must follow the fields of GlyphVertex in order, type and size; they add up to 12
    // + 4 + 3 * 4 + 16 + 12 = 56 bytes. The normalised flags turn the packed texture coordinates
    // and colours back into 0 to 1 for the shader.
    qeGraphics::VertexDeclaration* CreateGlyphVertexDeclaration(qeGraphics::Context* context)
    {
        qeGraphics::HVertexStreamDeclaration streams = qeGraphics::NewVertexStreamDeclaration();
        qeGraphics::AddVertexStream(streams, "position", 3, qeGraphics::TYPE_FLOAT, false);
        qeGraphics::AddVertexStream(streams, "texcoord0", 2, qeGraphics::TYPE_UNSIGNED_SHORT, true);
        qeGraphics::AddVertexStream(streams, "face_color", 4, qeGraphics::TYPE_UNSIGNED_BYTE, true);
        qeGraphics::AddVertexStream(streams, "outline_color", 4, qeGraphics::TYPE_UNSIGNED_BYTE, true);
        qeGraphics::AddVertexStream(streams, "shadow_color", 4, qeGraphics::TYPE_UNSIGNED_BYTE, true);
        qeGraphics::AddVertexStream(streams, "sdf_params", 4, qeGraphics::TYPE_FLOAT, false);
        qeGraphics::AddVertexStream(streams, "layer_mask", 3, qeGraphics::TYPE_FLOAT, false);
        qeGraphics::HVertexDeclaration declaration = qeGraphics::NewVertexDeclaration(context, streams);
        // The stream list is only needed to create the declaration, so it is released here, and
        // the caller receives the declaration itself.
        qeGraphics::DeleteVertexStreamDeclaration(streams);
        return declaration;
    }

    qeGraphics::VertexDeclaration* NewGlyphVertexDeclaration(qeGraphics::Context* context)
    {
        return CreateGlyphVertexDeclaration(context);
    }

    // Writes the face quad of one glyph, then derives its outline and shadow quads by copying. The
    // placement is the pen position on the baseline, with y pointing up. The glyph needs a bitmap,
    // which GenerateGlyphVertices checks before calling.
    void BuildGlyphQuad(const GlyphPlacement& p, const GlyphLayers& l)
    {
        QE_ASSERT(l.m_Transform && l.m_FaceColors && l.m_FaceVertices);
        QE_ASSERT(l.m_LayerCount >= 1 && l.m_LayerCount <= FONT_GLYPH_MAX_LAYER_COUNT);
        const Glyph* g = p.m_Glyph;
        QE_ASSERT(g->m_BitmapWidth != 0);
        const qeVMath::Matrix4& m = *l.m_Transform;
        float s = p.m_Scale;
        float F = p.m_UseBitmapWidth ? (float)g->m_BitmapWidth : g->m_Width;
        // When the bitmap's width is used, the extra width is shared equally between both sides so
        // the glyph stays centred. For width 20, bitmap width 22, bearing 1 and scale 1 the left
        // edge is x + 1 - 1 = x.
        float left = p.m_X + g->m_LeftBearing * s - (F - g->m_Width) * s * 0.5f;
        float bottom = p.m_Y - g->m_Descent * s;
        qeVMath::Vector4 corners[4];
        CornersOf(m, left, bottom, F * s, (g->m_Ascent + g->m_Descent) * s, corners);

        float pad = (float)p.m_Padding;
        float u0 = ((float)p.m_CellX + pad) * p.m_TexelWidth;
        float u1 = ((float)p.m_CellX + pad + F) * p.m_TexelWidth;
        // Rows in the cache grow downwards, and each cell has its baseline at m_MaxAscent plus
        // padding below its top. For cell y 100, largest ascent 30, padding 1, ascent 20 and
        // descent 5, the glyph covers rows 111 to 136, so the bottom coordinate is the larger one.
        float vb = ((float)p.m_CellY + (float)p.m_MaxAscent + pad + g->m_Descent) * p.m_TexelHeight;
        float vt = ((float)p.m_CellY + (float)p.m_MaxAscent + pad - g->m_Ascent) * p.m_TexelHeight;
        uint16_t uv[4][2] = {{FloatToUnorm16(u0), FloatToUnorm16(vb)},
                             {FloatToUnorm16(u1), FloatToUnorm16(vb)},
                             {FloatToUnorm16(u0), FloatToUnorm16(vt)},
                             {FloatToUnorm16(u1), FloatToUnorm16(vt)}};
        WriteQuad(l.m_FaceVertices, corners, uv, l);
        float mm = FaceMaskValue(l);
        for (uint32_t i = 0; i < 6; ++i)
            SetLayerMask(&l.m_FaceVertices[i], 1.0f, mm, mm);
        if (l.m_OutlineVertices)
        {
            // Same corners and texels as the face; only the mask differs, as the outline comes
            // from the same distance field read at another edge value. A glyph outline is
            // therefore never enlarged here, unlike a decoration's.
            memcpy(l.m_OutlineVertices, l.m_FaceVertices, 6 * sizeof(GlyphVertex));
            for (uint32_t i = 0; i < 6; ++i)
                SetLayerMask(&l.m_OutlineVertices[i], 0.0f, 1.0f, 0.0f);
        }
        if (l.m_ShadowVertices)
        {
            memcpy(l.m_ShadowVertices, l.m_FaceVertices, 6 * sizeof(GlyphVertex));
            // The copy starts at the face's place, so the offset has to be applied after the
            // memcpy.
            MoveQuad(l.m_ShadowVertices, m, l.m_ShadowOffset[0], l.m_ShadowOffset[1]);
            for (uint32_t i = 0; i < 6; ++i)
                SetLayerMask(&l.m_ShadowVertices[i], 0.0f, 0.0f, 1.0f);
        }
    }

    // Draws a straight segment of any direction as a thin quad, with its outline and shadow if
    // their pointers are set. Underlines, strikes and the four edges of inline boxes all go
    // through here.
    void BuildDecorationQuad(const SegmentPlacement& seg, const GlyphLayers& l)
    {
        QE_ASSERT(l.m_Transform && l.m_FaceColors && l.m_FaceVertices);
        QE_ASSERT(l.m_LayerCount >= 1 && l.m_LayerCount <= FONT_GLYPH_MAX_LAYER_COUNT);
        const qeVMath::Matrix4& m = *l.m_Transform;
        float dx = seg.m_X1 - seg.m_X0, dy = seg.m_Y1 - seg.m_Y0;
        float len = sqrtf(dx * dx + dy * dy);
        // A segment of zero length has no direction; it counts as pointing right, which avoids
        // dividing by zero.
        float tx = len > 0.0f ? dx / len : 1.0f, ty = len > 0.0f ? dy / len : 0.0f;
        float nx = -ty, ny = tx;   // left of the direction: "up" for a left-to-right line

        uint16_t su = FloatToUnorm16(seg.m_SolidTexel[0]), sv = FloatToUnorm16(seg.m_SolidTexel[1]);
        // All four corners sample the same texel, so the quad has one uniform field value over its
        // whole area.
        uint16_t uv[4][2] = {{su, sv}, {su, sv}, {su, sv}, {su, sv}};
        // Builds the corners at a given half thickness, lengthened by extend at both ends along
        // the segment's direction.
        auto quad = [&](float half, float extend, qeVMath::Vector4 out[4]) {
            float x0 = seg.m_X0 - tx * extend, y0 = seg.m_Y0 - ty * extend;
            float x1 = seg.m_X1 + tx * extend, y1 = seg.m_Y1 + ty * extend;
            out[0] = Transform(m, x0 - nx * half, y0 - ny * half);
            out[1] = Transform(m, x1 - nx * half, y1 - ny * half);
            out[2] = Transform(m, x0 + nx * half, y0 + ny * half);
            out[3] = Transform(m, x1 + nx * half, y1 + ny * half);
        };
        float half = seg.m_Thickness * 0.5f;
        float mm = FaceMaskValue(l);
        auto mask = [&](GlyphVertex* q, uint32_t layer, float a, float b, float c) {
            for (uint32_t i = 0; i < 6; ++i)
            {
                if (!seg.m_Dashed)
                {
                    SetLayerMask(&q[i], a, b, c);
                    continue;
                }
                bool right = CORNER_OF_VERTEX[i] == 1 || CORNER_OF_VERTEX[i] == 3;
                // A dashed quad uses the mask differently: layer number (1 face, 2 outline, 3
                // shadow), position in the pattern, and the negated dash share. The negative third
                // entry sets it apart from the ordinary masks of 0 and 1. The position is
                // interpolated from the left to the right corners.
                SetLayerMask(&q[i], (float)layer, right ? seg.m_PhaseEnd : seg.m_PhaseStart, -seg.m_DashRatio);
            }
        };
        qeVMath::Vector4 corners[4];
        quad(half, 0.0f, corners);
        WriteQuad(l.m_FaceVertices, corners, uv, l);
        mask(l.m_FaceVertices, 1, 1.0f, mm, mm);
        if (l.m_OutlineVertices)
        {
            // A decoration has no distance field to widen it, so the outline quad itself grows by
            // the outline width on every side: thickness 2 and width 1 give a quad 4 thick that
            // reaches 1 past each end.
            quad(half + l.m_OutlineWidth, l.m_OutlineWidth, corners);
            WriteQuad(l.m_OutlineVertices, corners, uv, l);
            mask(l.m_OutlineVertices, 2, 0.0f, 1.0f, 0.0f);
        }
        if (l.m_ShadowVertices)
        {
            memcpy(l.m_ShadowVertices, l.m_FaceVertices, 6 * sizeof(GlyphVertex));
            MoveQuad(l.m_ShadowVertices, m, l.m_ShadowOffset[0], l.m_ShadowOffset[1]);
            // The copy brought the face's mask along, so the shadow's own mask must be written
            // over it.
            mask(l.m_ShadowVertices, 3, 0.0f, 0.0f, 1.0f);
        }
    }

    // Plans the buffer for GenerateGlyphVertices, which relies on these numbers for its region
    // sizes. False when the mask lacks the face layer or the byte size would not fit in 32 bits.
    bool CountGlyphVertices(const GlyphVertexBuilder* b, GlyphVertexCounts* out)
    {
        memset(out, 0, sizeof(*out));
        if (!(b->m_LayerMask & GLYPH_LAYER_FACE))
            return false;
        Tally all;
        // The first pass has no budget, to learn what the text needs; a second pass runs only if
        // that exceeds the budget.
        TallyQuads(b, 0, &all);
        uint64_t needed = TallyTotal(all);
        uint64_t budget = b->m_VertexBudget / GLYPH_QUAD_VERTICES;
        Tally fit = all;
        if (b->m_VertexBudget && needed > budget)
            TallyQuads(b, budget, &fit);
        uint64_t face = fit.glyph + fit.box + fit.decoration;
        uint64_t total = TallyTotal(fit);
        // Checked in 64 bits before the narrowing casts below, which are exact because of it.
        if (total > 0xFFFFFFFFull / (GLYPH_QUAD_VERTICES * sizeof(GlyphVertex)))
            return false;
        out->m_GlyphQuads = (uint32_t)fit.glyph;
        out->m_BoxQuads = (uint32_t)fit.box;
        out->m_DecorationQuads = (uint32_t)fit.decoration;
        out->m_FaceQuads = (uint32_t)face;
        out->m_OutlineQuads = (uint32_t)fit.outline;
        out->m_ShadowQuads = (uint32_t)fit.shadow;
        out->m_TotalQuads = (uint32_t)total;
        out->m_VertexCount = (uint32_t)total * GLYPH_QUAD_VERTICES;
        out->m_ByteSize = (uint32_t)(total * (uint64_t)QUAD_BYTES);
        // Layers are reported only if at least one quad uses them, so a mask that allows outlines
        // gives a count of 1 when no glyph has one.
        out->m_LayerCount = 1 + (fit.outline ? 1 : 0) + (fit.shadow ? 1 : 0);
        out->m_LayerMask = (uint8_t)(GLYPH_LAYER_FACE | (fit.outline ? GLYPH_LAYER_OUTLINE : 0) |
                                     (fit.shadow ? GLYPH_LAYER_SHADOW : 0));
        // Marks a text of which the budget left something out.
        out->m_Truncated = total < needed ? 1 : 0;
        return true;
    }

    // Fills the buffer as CountGlyphVertices planned it. The builder and the layout must be the
    // same as when counting, or the regions no longer match what gets written. Returns 0, with
    // nothing written, when the buffer is too small or there is nothing to draw.
    uint32_t GenerateGlyphVertices(const GlyphVertexBuilder* b, const GlyphVertexCounts* counts,
                                   GlyphVertex* vertices, uint32_t capacity)
    {
        if (capacity < counts->m_VertexCount || counts->m_VertexCount == 0)
            return 0;
        const TextLayout* layout = b->m_Layout;
        float text_width = 0.0f, text_height = 0.0f;
        GetTextLayoutSize(layout, &text_width, &text_height);
        // y points up and baselines are measured from the bottom of the text block, so bottom
        // alignment needs no offset. With a box of 100 and a text of 40, top gives 60 and middle
        // 30.
        float offset_y = 0.0f;
        if (b->m_VerticalAlign == 0)
            offset_y = b->m_BoxHeight - text_height;
        else if (b->m_VerticalAlign == 1)
            offset_y = (b->m_BoxHeight - text_height) * 0.5f;

        Writer w;
        // The regions follow each other as shadow, outline, face, so drawing in buffer order puts
        // every face above every shadow and outline. With 10 shadow and 20 outline quads of six
        // vertices, outlines start at vertex 60 and faces at 180.
        w.shadow = vertices;
        w.outline = vertices + GLYPH_QUAD_VERTICES * counts->m_ShadowQuads;
        w.face = vertices + GLYPH_QUAD_VERTICES * (counts->m_ShadowQuads + counts->m_OutlineQuads);
        w.glyph_left = counts->m_GlyphQuads;
        w.box_left = counts->m_BoxQuads;
        w.decoration_left = counts->m_DecorationQuads;
        w.outline_left = counts->m_OutlineQuads;
        w.shadow_left = counts->m_ShadowQuads;

        const LayoutGlyph* glyphs = GetTextLayoutGlyphs(layout);
        const TextLine* lines = GetTextLayoutLines(layout);
        uint32_t line_count = GetTextLayoutLineCount(layout);
        uint32_t glyph_count = GetTextLayoutGlyphCount(layout);

        for (uint32_t li = 0; li < line_count; ++li)
        {
            const TextLine& line = lines[li];
            if (line.m_GlyphCount == 0 || line.m_FirstGlyph >= glyph_count)
                continue;
            float line_x = LineOffset(b, line);
            // The smallest pen x of the line is taken away from each glyph's x, so the line's left
            // end lands exactly on the alignment offset.
            float start_x = GetTextLayoutLineLeft(layout, li);
            float first_y = glyphs[line.m_FirstGlyph].m_Y;
            uint32_t end = line.m_FirstGlyph + line.m_GlyphCount;
            // Keeps a line that claims more glyphs than the layout has from reading past the
            // array.
            if (end > glyph_count)
                end = glyph_count;
            for (uint32_t gi = line.m_FirstGlyph; gi < end; ++gi)
            {
                const LayoutGlyph& g = glyphs[gi];
                float x = line_x + (g.m_X - start_x);
                float y = offset_y + line.m_Baseline + (g.m_Y - first_y);
                if (IsInlineImage(g))
                {
                    // A box is drawn whole or not at all, matching the tally's rounding to
                    // multiples of four.
                    if (!b->m_DrawInlineBoxes || w.box_left < 4)
                        continue;
                    GlyphStyle gs;
                    GetTextLayoutGlyphStyle(layout, gi, b->m_FaceColor, &gs);
                    uint32_t colors[4];
                    CornerColors(gs, colors);
                    LayerParams p = {0, 0, 0.75f, 0.0f, 0.75f, 0.0f, 0.0f};
                    GlyphLayers l;
                    FillLayers(b, counts, &w, GLYPH_LAYER_FACE, p, 0.01f, colors, &l);
                    // A box has a face layer only, so in a single pass its mask must be that of
                    // one-layer text even when the rest of the text has outlines or shadows.
                    l.m_LayerCount = 1;
                    // The box reaches a fifth of its height below the baseline: a height of 20
                    // starts at y - 4.
                    float bw = g.m_Width, bh = g.m_Height, by = y - 0.2f * bh;
                    // Bottom, top, left and right edges, each 1 unit thick and not dashed.
                    SegmentPlacement edges[4] = {
                        {x, by, x + bw, by, 1.0f, {b->m_SolidTexel[0], b->m_SolidTexel[1]}, 0, 0, 0, 0},
                        {x, by + bh, x + bw, by + bh, 1.0f, {b->m_SolidTexel[0], b->m_SolidTexel[1]}, 0, 0, 0, 0},
                        {x, by, x, by + bh, 1.0f, {b->m_SolidTexel[0], b->m_SolidTexel[1]}, 0, 0, 0, 0},
                        {x + bw, by, x + bw, by + bh, 1.0f, {b->m_SolidTexel[0], b->m_SolidTexel[1]}, 0, 0, 0, 0}};
                    for (uint32_t e = 0; e < 4; ++e)
                    {
                        // The layer record is reused for all four edges, so its face pointer has
                        // to follow the cursor each time.
                        l.m_FaceVertices = w.face;
                        BuildDecorationQuad(edges[e], l);
                        w.face += GLYPH_QUAD_VERTICES;
                    }
                    w.box_left -= 4;
                    continue;
                }
                if (IsBlankCodePoint(g.m_CodePoint) || w.glyph_left == 0)
                    continue;
                GlyphCellResult cell = {0, 0, 0};
                // The callback is asked again here because counting may have skipped it, and
                // counting never looks at the bitmap width. A glyph without a bitmap is passed
                // over before glyph_left is reduced, so it uses up no quad.
                if (!b->m_GlyphCallback || !b->m_GlyphCallback(b->m_GlyphUserData, g, &cell) || !cell.m_Glyph ||
                    cell.m_Glyph->m_BitmapWidth == 0)
                    continue;
                --w.glyph_left;
                GlyphStyle gs;
                GetTextLayoutGlyphStyle(layout, gi, b->m_FaceColor, &gs);
                uint32_t colors[4];
                CornerColors(gs, colors);
                uint8_t flags = GetGlyphLayerFlags(b, g);
                float s = g.m_Scale > 0.0f ? g.m_Scale : 1.0f;
                LayerParams p;
                ComputeGlyphLayerParams(b, s, g, gs, flags, &p);
                GlyphLayers l;
                // Smoothing is divided by the glyph scale, so a glyph drawn at scale 2 with
                // smoothing 0.1 gets 0.05.
                FillLayers(b, counts, &w, flags, p, b->m_SdfSmoothing / s, colors, &l);
                // The style's offset moves this glyph alone; line positions and decorations are
                // computed without it.
                GlyphPlacement gp = {cell.m_Glyph, x + gs.m_OffsetX, y + gs.m_OffsetY, s, cell.m_CellX, cell.m_CellY,
                                     b->m_GlyphPadding, b->m_CellMaxAscent, b->m_TexelWidth, b->m_TexelHeight,
                                     b->m_UseBitmapWidth != 0};
                BuildGlyphQuad(gp, l);
                Advance(&w, l);
            }
        }

        if (b->m_DrawDecorations)
        {
            const TextDecoration* decorations = GetTextLayoutDecorations(layout);
            uint32_t n = GetTextLayoutDecorationCount(layout);
            for (uint32_t d = 0; d < n && w.decoration_left; ++d)
            {
                const TextDecoration& dec = decorations[d];
                if (dec.m_Line >= line_count || lines[dec.m_Line].m_GlyphCount == 0)
                    continue;
                const TextLine& line = lines[dec.m_Line];
                float line_x = LineOffset(b, line);
                float start_x = GetTextLayoutLineLeft(layout, dec.m_Line);
                float y = offset_y + line.m_Baseline + dec.m_YOffset;
                // Dashes are three thicknesses long and gaps two, neither below 1. Thickness 2
                // gives dash 6 and gap 4, a period of 10 with a dash share of 0.6; the minimum
                // also keeps the divisions by the period away from zero.
                float dash = fmaxf(dec.m_Thickness * 3.0f, 1.0f), gap = fmaxf(dec.m_Thickness * 2.0f, 1.0f);
                uint32_t segments = SegmentCount(layout, dec);
                bool per_glyph = HasDecorationSegments(layout, dec);
                for (uint32_t si = 0; si < segments && w.decoration_left; ++si)
                {
                    QE_ASSERT(si < segments);
                    // Starts from the whole span; a decoration split per glyph then narrows it to
                    // one segment, with that glyph as both ends.
                    float sx = dec.m_X, sw = dec.m_Width;
                    uint32_t left_glyph = dec.m_FirstGlyph;
                    uint32_t right_glyph = dec.m_GlyphCount ? dec.m_FirstGlyph + dec.m_GlyphCount - 1 : dec.m_FirstGlyph;
                    if (per_glyph)
                    {
                        const DecorationSegment* ds = GetDecorationSegment(layout, dec, si);
                        if (!ds)
                            continue;
                        sx = ds->m_X;
                        sw = ds->m_Width;
                        left_glyph = right_glyph = ds->m_GlyphIndex;
                    }
                    if (left_glyph >= glyph_count || right_glyph >= glyph_count)
                        continue;
                    GlyphStyle left_style, right_style;
                    GetTextLayoutGlyphStyle(layout, left_glyph, b->m_FaceColor, &left_style);
                    GetTextLayoutGlyphStyle(layout, right_glyph, b->m_FaceColor, &right_style);
                    uint32_t left_colors[4], right_colors[4], colors[4];
                    CornerColors(left_style, left_colors);
                    CornerColors(right_style, right_colors);
                    // Left corners take the colours of the first glyph and right corners those of
                    // the last, so an undivided line fades between the two. Layers and layer
                    // parameters come from the left glyph alone.
                    colors[0] = left_colors[0];
                    colors[2] = left_colors[2];
                    colors[1] = right_colors[1];
                    colors[3] = right_colors[3];
                    const LayoutGlyph& g = glyphs[left_glyph];
                    uint8_t flags = GetGlyphLayerFlags(b, g);
                    float s = g.m_Scale > 0.0f ? g.m_Scale : 1.0f;
                    LayerParams p;
                    ComputeGlyphLayerParams(b, s, g, left_style, flags, &p);
                    GlyphLayers l;
                    FillLayers(b, counts, &w, flags, p, b->m_SdfSmoothing / s, colors, &l);
                    float x0 = line_x + (sx - start_x);
                    // Pattern positions count periods from the decoration's pattern origin, not
                    // from the segment, so the dashes run on unbroken across segments. With a
                    // period of 10, origin 5, start 25 and width 30, the segment goes from 2 to 5.
                    SegmentPlacement seg = {x0, y, x0 + sw, y, dec.m_Thickness,
                                            {b->m_SolidTexel[0], b->m_SolidTexel[1]},
                                            (uint8_t)(dec.m_Pattern == DECORATION_PATTERN_DASHED),
                                            (sx - dec.m_PatternOrigin) / (dash + gap),
                                            (sx + sw - dec.m_PatternOrigin) / (dash + gap),
                                            dash / (dash + gap)};
                    BuildDecorationQuad(seg, l);
                    Advance(&w, l);
                    --w.decoration_left;
                }
            }
        }
        // What was counted and not written (glyphs the cache could not give,
        // decorations cut short) draws nothing: the buffer holds the last
        // frame's quads there, drawn from cells that hold other glyphs now.
        GlyphVertex* ends[3] = {vertices + GLYPH_QUAD_VERTICES * counts->m_ShadowQuads,
                                vertices + GLYPH_QUAD_VERTICES * (counts->m_ShadowQuads + counts->m_OutlineQuads),
                                vertices + counts->m_VertexCount};
        // Each region is filled from its front, so whatever is missing lies at that region's end
        // and three tails have to be cleared. A zeroed quad has all its vertices in one point and
        // covers no pixels.
        GlyphVertex* written[3] = {w.shadow, w.outline, w.face};
        for (uint32_t i = 0; i < 3; ++i)
            if (written[i] < ends[i])
                memset((void*)written[i], 0, (size_t)(ends[i] - written[i]) * sizeof(GlyphVertex));
        // The planned count, cleared tails included, so the caller can draw the full range without
        // knowing what was skipped.
        return counts->m_VertexCount;
    }

    bool PlanGlyphVertices(const GlyphVertexBuilder* builder, GlyphVertexCounts* out)
    {
        return CountGlyphVertices(builder, out);
    }

    uint32_t WriteGlyphVertices(const GlyphVertexBuilder* builder, const GlyphVertexCounts* counts,
                                GlyphVertex* vertices, uint32_t capacity)
    {
        return GenerateGlyphVertices(builder, counts, vertices, capacity);
    }
}
