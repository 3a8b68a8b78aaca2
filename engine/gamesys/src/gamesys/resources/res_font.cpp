// Font resources ("fontc"): a font description turned into a font map over a
// glyph bank's font or, for a dynamic font, a font file's font whose glyphs
// are generated at run time. The run-time side of dynamic fonts (requests,
// the glyph callback, collections) is res_font_dynamic.cpp.
#include <qesdk/gamesys/font.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <string>
#include <utility>

#include <font_ydf.h>

#include <qesdk/font/font_system.h>
#include <qesdk/font/text_layout.h>
#include <qesdk/gamesys/fontgen.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/render/render.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "res_font_private.h"
#include "res_type_private.h"

namespace qeGameSystem
{
    // Every live font resource, so that a reload of a glyph bank or a font
    // file reaches the font maps and collections that use it.
    static qeArray<FontResource*> g_FontResources;

    // Create calls this once the resource is complete, and destroy takes the pointer out before
    // the delete, because the reload functions further down walk the list and dereference what it
    // holds. The temporary resource of a recreate is not entered, as its new contents end up in
    // the live one.
    static void TrackFontResource(FontResource* resource)
    {
        if (g_FontResources.Full())
            g_FontResources.OffsetCapacity(8);
        g_FontResources.Push(resource);
    }

    static void UntrackFontResource(FontResource* resource)
    {
        for (uint32_t i = 0; i < g_FontResources.Size(); ++i)
        {
            if (g_FontResources[i] == resource)
            {
                g_FontResources.EraseSwap(i);
                return;
            }
        }
    }

    qeRender::HFontMap      GetFontResourceFontMap(FontResource* resource) { return resource->m_FontMap; }
    int32_t                 GetFontResourceVersion(FontResource* resource) { return resource->m_Version; }

    // Versions come from one counter for all font resources, so that a
    // layout kept with a version is current only for the font (and the
    // state of its map) it was made with: a holder whose font changed to
    // another one, or to a new resource at the same address, sees a
    // different version whatever happened in between. Fonts may be created
    // on a loading thread.
    void AdvanceFontVersion(FontResource* resource)
    {
        static std::atomic<uint32_t> s_LastVersion(0);
        // The mask keeps the version between 0 and INT32_MAX when the counter passes the signed
        // range, so it does not turn negative; the next line steps over 0 by drawing again.
        int32_t version = (int32_t)(++s_LastVersion & INT32_MAX);
        resource->m_Version = version ? version : (int32_t)(++s_LastVersion & INT32_MAX);   // 0 is "no layout" for the holders
    }
    qeFont::FontCollection* GetFontResourceCollection(FontResource* resource)
    {
        return resource->m_FontMap ? qeRender::GetFontCollection(resource->m_FontMap) : 0;
    }

    // ------------------------------------------------------------------ building

    // Sizes from files are bounded before they size bitmaps, cells and
    // jobs: a glyph cache side is at most 32768 pixels, so larger fonts,
    // outlines or shadows could not be drawn anyway.
    static const uint32_t MAX_FONT_SIZE = 2048;
    static const float    MAX_FONT_EFFECT_WIDTH = 255.0f;

    // Works in place and gives the same result when run twice, as happens when preload limits the
    // message and BuildFontResource does so again. The second run is needed because create and
    // recreate can decode a message themselves.
    void LimitFontDescription(qeGameSystemYDF::FontMap* d)
    {
        if (d->m_Size > MAX_FONT_SIZE)
            d->m_Size = MAX_FONT_SIZE;
        // Written as a negated comparison so that NaN, for which the comparison is false, becomes
        // 0 together with the negative widths.
        if (!(d->m_OutlineWidth >= 0.0f))
            d->m_OutlineWidth = 0.0f;
        if (d->m_OutlineWidth > MAX_FONT_EFFECT_WIDTH)
            d->m_OutlineWidth = MAX_FONT_EFFECT_WIDTH;
        if (d->m_ShadowBlur > (uint32_t)MAX_FONT_EFFECT_WIDTH)
            d->m_ShadowBlur = (uint32_t)MAX_FONT_EFFECT_WIDTH;
    }

    // Tabs, line breaks and spaces draw nothing, so they do not size cells.
    static bool IsCellless(uint32_t c)
    {
        return c == 9 || c == 10 || c == 13 || c == 32 || c == 0xA0 || c == 0x200B || c == 0x3000;
    }

    // Pixels rounded up, for sizes that come from files: negative and NaN
    // are 0, and nothing exceeds the largest cache side.
    static uint32_t WholePixels(float value)
    {
        if (!(value > 0.0f))
            return 0;
        // The upper bound is tested before the conversion, since a float too large for uint32_t
        // has no defined result there. 12.1 becomes 13.
        return value >= 32768.0f ? 32768u : (uint32_t)ceilf(value);
    }

    // Doubles the shorter side until the area holds count cells or reaches the largest area; on a
    // tie the height grows first, so the height equals the width or is twice it. For 100 cells of
    // 10 by 10 the area needed is 10000: 64 by 128 gives 8192, too little, so the result is 128 by
    // 128. With 2048 by 4096 as the limit, growth ends at exactly that size.
    void ComputeGlyphCacheSize(uint32_t cell_width, uint32_t cell_height, uint32_t count, uint32_t max_width,
                               uint32_t max_height, uint32_t* out_width, uint32_t* out_height)
    {
        uint64_t needed = (uint64_t)cell_width * cell_height * count;
        uint64_t max_area = (uint64_t)max_width * max_height;
        uint64_t w = 1, h = 1;
        while (w * h < needed && w * h < max_area)
        {
            if (w < h)
                w *= 2;
            else
                h *= 2;
        }
        *out_width = (uint32_t)w;
        *out_height = (uint32_t)h;
    }

    // Works out for a dynamic font what a glyph bank font reads from its bank and description:
    // metrics, distance field thresholds, cache and cell sizes. Expects parameters that went
    // through InitFontMapParams, because flags are ORed in and the cell fields are left alone on
    // the early return, and a description that has been limited.
    void ComputeDynamicFontMapParams(const qeGameSystemYDF::FontMap* d, qeFont::HFont font, qeRender::FontMapParams* p)
    {
        p->m_Channels = d->m_ShadowBlur > 0 ? 3 : 1;
        p->m_Flags |= qeRender::FONT_MAP_PARAM_DYNAMIC;
        // The field spreads over the padding the glyphs are made with: the
        // outline edge lies its width out on it.
        float padding = qeFontGen::GetGlyphPadding(d->m_OutlineWidth, d->m_ShadowBlur, (uint32_t)d->m_RenderMode);
        p->m_SdfSpread = padding;
        // A setting of 0 with no outline or shadow leaves no spread to divide by.
        float spread = padding > 0.0f ? padding : 1.0f;
        // The threshold falls from 0.75 with no outline to 0.5 when the outline takes up the whole
        // spread: width 2 over a spread of 5 gives 0.75 - 0.1 = 0.65.
        p->m_SdfOutline = 0.75f - d->m_OutlineWidth * 0.25f / spread;
        // One-layer glyphs have no padding of their own for the blur: its
        // fade is squeezed into the base padding beyond the outline. Read
        // over the padding times (base + blur) / base, a blur fades over
        // base x blur / (base + blur) of the field's pixels at most (as far
        // without an outline, less with one), so it ends inside the glyph.
        float blur = (float)d->m_ShadowBlur;
        float base = qeFontGen::GetBasePadding();
        float shadow_spread = spread;
        // With base 3, blur 2 and a spread of 5 the one-layer spread becomes 5 x 5 / 3, about
        // 8.33, which puts the shadow threshold at 0.75 - 0.5 / 8.33 = 0.69. A base of 0 cannot
        // divide, so the blur is added to the spread instead.
        if (d->m_RenderMode != qeGameSystemYDF::MODE_MULTI_LAYER)
            shadow_spread = base > 0.0f ? spread * (base + blur) / base : spread + blur;
        p->m_SdfShadowSpread = shadow_spread;
        p->m_SdfShadow = d->m_ShadowBlur == 0 ? 1.0f : 0.75f - blur * 0.25f / shadow_spread;
        float scale = qeFont::GetScaleFromSize(font, (float)d->m_Size);
        float ascent = qeFont::GetAscent(font, scale);
        float descent = -qeFont::GetDescent(font, scale);
        p->m_MaxAscent = ascent;
        p->m_MaxDescent = descent;

        // Both sides must be set for the size in the description to count; one alone falls back to
        // the automatic size.
        bool sized = d->m_CacheWidth != 0 && d->m_CacheHeight != 0;
        if (sized)
        {
            p->m_CacheWidth = p->m_MaxCacheWidth = d->m_CacheWidth;
            p->m_CacheHeight = p->m_MaxCacheHeight = d->m_CacheHeight;
        }
        else
        {
            p->m_CacheWidth = p->m_CacheHeight = 64;
            p->m_MaxCacheWidth = 2048;
            p->m_MaxCacheHeight = 4096;
        }

        const char* characters = d->m_Characters ? d->m_Characters : "";
        if (!characters[0] || d->m_AllChars)
            return;
        qeArray<uint32_t> code_points;
        // Characters skipped in the loop below stay in this count, so the cache size computed from
        // it errs on the large side.
        uint32_t count = qeFont::DecodeUtf8ToCodePoints(characters, &code_points);
        qeFont::GlyphOptions options = {scale, 0, 3.0f, 190};
        float widest = 0.0f;
        for (uint32_t i = 0; i < count; ++i)
        {
            if (IsCellless(code_points[i]))
                continue;
            qeFont::Glyph glyph = {};
            if (qeFont::GetGlyph(font, code_points[i], &options, &glyph) != 0)
                continue;
            widest = fmaxf(widest, glyph.m_Width);
            qeFont::FreeGlyph(font, &glyph);
        }
        uint32_t pad = WholePixels(padding);
        uint32_t up = WholePixels(ascent);
        uint32_t down = WholePixels(descent);
        // Padding lies on both sides of the glyph. With a widest glyph of 20.3, an ascent of 24, a
        // descent of 6 and a padding of 4, the cell is 21 + 8 = 29 wide and 24 + 6 + 8 = 38 high,
        // with a cell ascent of 28.
        p->m_CellWidth = WholePixels(widest) + 2 * pad;
        p->m_CellMaxAscent = up + pad;
        p->m_CellHeight = up + down + 2 * pad;
        if (p->m_CellHeight < 1)
            p->m_CellHeight = 1;
        if (sized)
            return;
        ComputeGlyphCacheSize(p->m_CellWidth, p->m_CellHeight, count, p->m_MaxCacheWidth, p->m_MaxCacheHeight,
                              &p->m_CacheWidth, &p->m_CacheHeight);
    }

    static bool ValidStyle(qeFont::FontCollection* collection, const qeGameSystemYDF::CompiledStyle& s)
    {
        // The stored hash must be that of the name, because the style is entered and looked up by
        // the hash.
        if (!s.m_Name || !s.m_Name[0] || s.m_NameHash != qeHashString64(s.m_Name))
            return false;
        // Earlier styles of the same table are already in the collection, so this catches a name
        // that occurs twice, as well as one a new collection holds from the start.
        if (qeFont::GetStyle(collection, s.m_NameHash))
            return false;
        if (s.m_FaceColor.m_Count != 4 || s.m_OutlineColor.m_Count != 4 || s.m_ShadowColor.m_Count != 4)
            return false;
        if (s.m_FontSizeUnit > 2 || s.m_Flags > 1023 || s.m_Effects.m_Count > 65535)
            return false;
        for (uint32_t i = 0; i < s.m_Effects.m_Count; ++i)
        {
            const qeGameSystemYDF::StyleEffect& e = s.m_Effects[i];
            if (e.m_Fit > 2 || e.m_Type > 2)
                return false;
            if (e.m_Type == 0 && (e.m_Colors.m_Count != 16 || e.m_GradientMode > 2))
                return false;
        }
        return true;
    }

    // Fills a collection from the style table, stopping at the first invalid style. Styles entered
    // before that stay in the collection, so a caller that gets false must throw the collection
    // away, as CreateFontMap does.
    bool AddCompiledStyles(qeFont::FontCollection* collection, const qeGameSystemYDF::FontMap* d)
    {
        for (uint32_t i = 0; i < d->m_Styles.m_Count; ++i)
        {
            const qeGameSystemYDF::CompiledStyle& s = d->m_Styles[i];
            if (!ValidStyle(collection, s))
                return false;
            qeFont::StyleDescription desc = {};
            // The three copies take their length from the destination, so they rely on ValidStyle
            // having insisted on four elements for each colour.
            memcpy(desc.m_FaceColor, s.m_FaceColor.m_Elements, sizeof(desc.m_FaceColor));
            memcpy(desc.m_OutlineColor, s.m_OutlineColor.m_Elements, sizeof(desc.m_OutlineColor));
            memcpy(desc.m_ShadowColor, s.m_ShadowColor.m_Elements, sizeof(desc.m_ShadowColor));
            desc.m_FontSize = s.m_FontSize;
            desc.m_OutlineWidth = s.m_OutlineWidth;
            desc.m_ShadowX = s.m_ShadowX;
            desc.m_ShadowY = s.m_ShadowY;
            desc.m_ShadowBlur = s.m_ShadowBlur;
            desc.m_OutlineAlpha = s.m_OutlineAlpha;
            desc.m_ShadowAlpha = s.m_ShadowAlpha;
            desc.m_Flags = s.m_Flags;
            desc.m_FontSizeUnit = s.m_FontSizeUnit;
            qeArray<qeFont::StyleEffect> effects;
            effects.SetCapacity(s.m_Effects.m_Count);
            for (uint32_t j = 0; j < s.m_Effects.m_Count; ++j)
            {
                const qeGameSystemYDF::StyleEffect& e = s.m_Effects[j];
                qeFont::StyleEffect out;
                // Cleared first because each effect type fills in its own part; what it does not
                // set is 0.
                memset(&out, 0, sizeof(out));
                out.m_Type = (uint16_t)e.m_Type;
                if (e.m_Type == qeFont::STYLE_EFFECT_GRADIENT)
                {
                    out.m_Class = qeFont::STYLE_EFFECT_CLASS_COLOR;
                    memcpy(out.m_Gradient.m_Colors, e.m_Colors.m_Elements, sizeof(out.m_Gradient.m_Colors));
                    out.m_Gradient.m_Speed = e.m_Hz;
                    out.m_Gradient.m_Fit = (uint8_t)e.m_Fit;
                    out.m_Gradient.m_Mode = (uint8_t)e.m_GradientMode;
                }
                else if (e.m_Type == qeFont::STYLE_EFFECT_WAVE)
                {
                    out.m_Class = qeFont::STYLE_EFFECT_CLASS_MOTION;
                    out.m_Wave.m_Amplitude = e.m_Amplitude;
                    out.m_Wave.m_Speed = e.m_Hz;
                    out.m_Wave.m_Wavelength = e.m_Wavelength;
                    out.m_Wave.m_Fit = (uint8_t)e.m_Fit;
                }
                else
                {
                    out.m_Class = qeFont::STYLE_EFFECT_CLASS_MOTION;
                    out.m_Shake.m_Amplitude = e.m_Amplitude;
                    out.m_Shake.m_Speed = e.m_Hz;
                    out.m_Shake.m_Fit = (uint8_t)e.m_Fit;
                }
                effects.Push(out);
            }
            qeFont::SetStyle(collection, s.m_NameHash, &desc, effects.Begin(), effects.Size());
            qeFont::StyleDecoration decoration = {(uint8_t)s.m_DecorationFlags, (uint8_t)s.m_UnderlinePattern,
                                                  (uint8_t)s.m_StrikePattern};
            qeFont::SetStyleDecoration(collection, s.m_NameHash, &decoration);
        }
        return true;
    }

    // What a font over a glyph bank takes from the bank.
    static void FillGlyphBankParams(const qeGameSystemYDF::GlyphBank* bank, qeRender::FontMapParams* p)
    {
        p->m_MaxAscent = bank->m_MaxAscent;
        p->m_MaxDescent = bank->m_MaxDescent;
        p->m_CacheWidth = bank->m_CacheWidth;
        p->m_CacheHeight = bank->m_CacheHeight;
        p->m_CellWidth = bank->m_CacheCellWidth;
        p->m_CellHeight = bank->m_CacheCellHeight;
        // The bank's value is signed and the parameter is not: a negative ascent would wrap to a
        // huge number, so it becomes 0.
        p->m_CellMaxAscent = bank->m_CacheCellMaxAscent < 0 ? 0 : (uint32_t)bank->m_CacheCellMaxAscent;
        p->m_Channels = (uint8_t)bank->m_GlyphChannels;
        p->m_GlyphPadding = (uint8_t)bank->m_GlyphPadding;
        if (bank->m_IsMonospaced && !bank->m_HasLayoutMetrics)
            p->m_Flags |= qeRender::FONT_MAP_PARAM_MONOSPACE;
        // The padding sits above the two lowest flag bits: 3 becomes 12. The cast keeps eight
        // bits, which leaves room for values up to 63.
        if (!bank->m_HasLayoutMetrics)
            p->m_Flags |= (uint8_t)(bank->m_Padding << 2);
    }

    // Makes the render font map for a resource whose material and glyph bank or default font file
    // have already been got. Parameters come from the description first, then from the bank or the
    // font file; styles and font go into a collection that is handed to the new map. On failure
    // the parts of r are not released here, as BuildFontResource deletes the whole record.
    static qeResource::Result CreateFontMap(qeRender::RenderContext* render_context, const char* name, FontResource* r)
    {
        const qeGameSystemYDF::FontMap* d = r->m_Description;
        qeRender::FontMapParams p;
        qeRender::InitFontMapParams(&p);
        p.m_NameHash = r->m_PathHash;
        p.m_Name = name;
        p.m_Size = (float)d->m_Size;
        p.m_ShadowX = d->m_ShadowX;
        p.m_ShadowY = d->m_ShadowY;
        p.m_ShadowBlur = (float)d->m_ShadowBlur;
        p.m_OutlineWidth = d->m_OutlineWidth;
        p.m_Alpha = d->m_Alpha;
        p.m_OutlineAlpha = d->m_OutlineAlpha;
        p.m_ShadowAlpha = d->m_ShadowAlpha;
        p.m_LayerMask = (uint8_t)d->m_LayerMask;
        p.m_OutputFormat = (uint32_t)d->m_OutputFormat;

        qeFont::HFont font;
        if (!r->m_Dynamic)
        {
            font = r->m_GlyphBank->m_Font;
            p.m_SdfSpread = d->m_SdfSpread;
            p.m_SdfOutline = d->m_SdfOutline;
            p.m_SdfShadow = d->m_SdfShadow;
            FillGlyphBankParams(r->m_GlyphBank->m_Message, &p);
            r->m_GlyphPadding = (uint32_t)r->m_GlyphBank->m_Message->m_GlyphPadding;
        }
        else
        {
            font = r->m_DefaultFontFile->m_Font;
            // The map asks for glyphs through this callback with r as its argument, so r must not
            // go while the callback is set: the release clears it, and recreate points it to the
            // live record.
            p.m_GlyphCallback = RequestGlyph;
            p.m_GlyphCallbackUserData = r;
            p.m_Flags |= (uint8_t)(d->m_Padding << 2);
            ComputeDynamicFontMapParams(d, font, &p);
            r->m_GlyphPadding = 0;
        }

        qeFont::FontCollection* collection = qeFont::NewFontCollection();
        if (!AddCompiledStyles(collection, d))
        {
            qeLogError("Invalid style table in font '%s'", name);
            qeFont::DeleteFontCollection(collection);
            return qeResource::RESULT_INVALID_DATA;
        }
        qeFont::AddFont(collection, font);
        p.m_Collection = collection;
        qeGraphics::HContext graphics = render_context ? qeRender::GetGraphicsContext(render_context) : 0;
        r->m_FontMap = qeRender::NewFontMap(render_context, graphics, &p);
        if (!r->m_FontMap)
        {
            qeLogError("Failed creating resource '%s'", name);
            return qeResource::RESULT_INVALID_DATA;
        }
        r->m_Padding = (uint8_t)d->m_Padding;
        qeRender::SetFontMapMaterial(r->m_FontMap, r->m_Material ? r->m_Material->m_Material : 0);
        qeRender::SetFontMapUserData(r->m_FontMap, r);
        return qeResource::RESULT_OK;
    }

    // Makes room for one more font file in both tables. Only m_FontFiles is tested, so the tables
    // must gain their entries in pairs. Capacity grows by four, with buckets at two thirds of it,
    // rounded down: 0 becomes 4 with 2 buckets, 4 becomes 8 with 5.
    void GrowFontTables(FontResource* r)
    {
        if (!r->m_FontFiles.Full())
            return;
        uint32_t capacity = r->m_FontFiles.Capacity() + 4;
        uint32_t buckets = (2 * r->m_FontFiles.Capacity() + 8) / 3;
        if (buckets < 1)
            buckets = 1;
        r->m_FontFiles.SetCapacity(buckets, capacity);
        r->m_PathsByFont.SetCapacity(buckets, capacity);
    }

    // Defers the release to the render context, as draws of the current frame may still use the
    // object; without a render context there are no such draws and it is released at once.
    void ReleaseAfterFrame(qeRender::RenderContext* render_context, qeRender::RetiredFn release, void* user_data)
    {
        if (render_context)
            qeRender::RetireAfterFrame(render_context, release, user_data);
        else
            release(user_data);
    }

    static void DeleteFontMapAfterFrame(void* map) { qeRender::DeleteFontMap((qeRender::HFontMap)map); }

    // Releases what a font resource built and acquired; the record itself stays.
    static void ReleaseFontResourceContents(qeResource::HFactory factory, FontResource* r)
    {
        // Requests point at the font resource, so they are cancelled before the font files and the
        // map they work with go.
        if (r->m_Dynamic)
            CancelGlyphRequests(r);
        if (r->m_Material)
            qeResource::Release(factory, r->m_Material);
        if (r->m_GlyphBank)
            qeResource::Release(factory, r->m_GlyphBank);
        // Each table entry holds one reference to its file, the default font file among them. The
        // flag records that the walk met the default, so that it is not released a second time
        // after the loop.
        bool default_held = false;
        struct Releaser
        {
            qeResource::HFactory m_Factory;
            FontFileResource*    m_Default;
            bool*                m_DefaultHeld;
        } releaser = {factory, r->m_DefaultFontFile, &default_held};
        r->m_FontFiles.Iterate<Releaser>(
            [](Releaser* ctx, const uint64_t*, FontFileResource** file) {
                if (*file == ctx->m_Default)
                    *ctx->m_DefaultHeld = true;
                qeResource::Release(ctx->m_Factory, *file);
            },
            &releaser);
        // A default font file refused before it entered the tables.
        if (r->m_DefaultFontFile && !default_held)
            qeResource::Release(factory, r->m_DefaultFontFile);
        r->m_FontFiles.Clear();
        r->m_PathsByFont.Clear();
        if (r->m_FontMap)
        {
            // A map that waits for the frame's draw asks nobody for glyphs
            // meanwhile: it draws what it holds.
            qeRender::SetFontMapGlyphCallback(r->m_FontMap, 0, 0);
            // The map may outlive the record until the frame is drawn, so it must not lead back to
            // it.
            qeRender::SetFontMapUserData(r->m_FontMap, 0);
            ReleaseAfterFrame(r->m_RenderContext, DeleteFontMapAfterFrame, r->m_FontMap);
        }
        if (r->m_Description)
            qeYDF::FreeMessage(r->m_Description);
        r->m_Material = 0;
        r->m_GlyphBank = 0;
        r->m_DefaultFontFile = 0;
        r->m_FontMap = 0;
        r->m_Description = 0;
    }

    // Pairs with the new in BuildFontResource. It also serves for half-built records, whose
    // missing parts are null, and for the temporary record of a recreate, which by then carries
    // the old contents.
    static void DeleteFontResource(qeResource::HFactory factory, FontResource* r)
    {
        ReleaseFontResourceContents(factory, r);
        delete r;
    }

    // Create steps 1 to 5: a complete resource object from a decoded
    // description (taken over, also on failure).
    static qeResource::Result BuildFontResource(qeResource::HFactory factory, qeRender::RenderContext* render_context,
                                                const char* name, uint64_t path_hash, qeGameSystemYDF::FontMap* d,
                                                bool check_format, FontResource** out)
    {
        LimitFontDescription(d);
        // Value-initialised, so a part not yet got is null and the failure path at the end can
        // release a partial record.
        FontResource* r = new FontResource();
        AdvanceFontVersion(r);
        r->m_Factory = factory;
        r->m_RenderContext = render_context;
        r->m_Description = d;
        *out = 0;
        const char* glyph_bank = d->m_GlyphBank ? d->m_GlyphBank : "";
        const char* font_path = d->m_Font ? d->m_Font : "";
        qeResource::Result result = GetResourceOfType(factory, d->m_Material, {"materialc"}, &r->m_Material);
        if (result == qeResource::RESULT_OK)
        {
            r->m_Dynamic = glyph_bank[0] == 0;
            if (!r->m_Dynamic)
            {
                result = GetResourceOfType(factory, glyph_bank, {"glyph_bankc"}, &r->m_GlyphBank);
            }
            else
            {
                result = GetResourceOfType(factory, font_path, {"ttf", "otf"}, &r->m_DefaultFontFile);
                if (result != qeResource::RESULT_OK)
                    qeLogError("Failed to find font '%s': %d\n", font_path, (int)result);
            }
        }
        if (result == qeResource::RESULT_OK && r->m_Dynamic)
        {
            // Create passes check_format as true, recreate as false. A refusal comes before the
            // default font file enters the tables, the case ReleaseFontResourceContents handles
            // apart.
            if (check_format && d->m_OutputFormat != qeGameSystemYDF::TYPE_DISTANCE_FIELD)
            {
                qeLogError("Currently only distance field fonts are supported: %s", name);
                result = qeResource::RESULT_NOT_SUPPORTED;
            }
            else
            {
                uint64_t file_hash = 0;
                qeResource::GetPath(factory, r->m_DefaultFontFile, &file_hash);
                GrowFontTables(r);
                // The two tables lead from the resource path hash to the font file, and from the
                // font's own path hash back to the resource path hash. The reference taken above
                // now belongs to the first table.
                r->m_FontFiles.Put(file_hash, r->m_DefaultFontFile);
                r->m_PathsByFont.Put(qeFont::GetPathHash(r->m_DefaultFontFile->m_Font), file_hash);
                r->m_JobContext = qeResource::GetJobContext(factory);
                r->m_Requests.SetCapacity(1);
            }
        }
        // Set before CreateFontMap, which names the map by this hash.
        r->m_PathHash = path_hash;
        if (result == qeResource::RESULT_OK)
            result = CreateFontMap(render_context, name, r);
        if (result != qeResource::RESULT_OK)
        {
            // Releases whatever was got so far and frees the description, which is why callers do
            // not free d after an error.
            DeleteFontResource(factory, r);
            return result;
        }
        *out = r;
        return qeResource::RESULT_OK;
    }

    static uint32_t FontResourceSize(FontResource* r)
    {
        return qeRender::GetFontMapMemorySize(r->m_FontMap) + (uint32_t)sizeof(FontResource);
    }

    // ------------------------------------------------------------------ prewarm

    static void PrewarmDone(void* user_data, bool, const char* error_text)
    {
        if (!error_text)
            return;   // cancelled: the prewarm is not done
        FontResource* r = (FontResource*)user_data;
        // The success argument is not looked at: an end that brings a text, good or bad, counts as
        // done, so that post-create stops waiting.
        r->m_PrewarmFlags = (uint8_t)((r->m_PrewarmFlags & ~FONT_PREWARM_RUNNING) | FONT_PREWARM_DONE);
    }

    // Starts generating the glyphs for the characters in the description. Post-create passes the
    // result on and so waits while it is pending; recreate ignores it and lets the glyphs come in
    // later. A failure to start is logged but reported as OK, so the font still loads without its
    // prewarmed glyphs.
    qeResource::Result StartPrewarm(const char* name, FontResource* r)
    {
        const qeGameSystemYDF::FontMap* d = r->m_Description;
        if (!r->m_Dynamic || d->m_AllChars || !d->m_Characters || !d->m_Characters[0])
        {
            r->m_PrewarmFlags |= FONT_PREWARM_DONE;
            return qeResource::RESULT_OK;
        }
        // Set before the call, because PrewarmDone may run inside it; set afterwards, the running
        // flag would outlive the finished prewarm.
        r->m_PrewarmFlags = (uint8_t)((r->m_PrewarmFlags | FONT_PREWARM_RUNNING) & ~FONT_PREWARM_DONE);
        int32_t started = -1;
        // While a cancel is under way no prewarm is begun: started stays -1 and the failure branch
        // clears the running flag.
        if (!(r->m_PrewarmFlags & FONT_PREWARM_CANCELLING))
            started = PrewarmFontText(r, d->m_Characters, PrewarmDone, r);
        if (started != 0)
        {
            r->m_PrewarmFlags &= ~FONT_PREWARM_RUNNING;
            qeLogError("Failed to prewarm glyph cache for font '%s'", name);
            return qeResource::RESULT_OK;
        }
        // Running is already cleared if the callback came during the call, and then there is
        // nothing to wait for.
        return (r->m_PrewarmFlags & FONT_PREWARM_RUNNING) ? qeResource::RESULT_PENDING : qeResource::RESULT_OK;
    }

    // ------------------------------------------------------------------ callbacks

    qeResource::Result ResFontPreload(const qeResource::PreloadParams* params)
    {
        qeGameSystemYDF::FontMap* d = 0;
        if (!DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &d))
            return qeResource::RESULT_FORMAT_ERROR;
        LimitFontDescription(d);
        if (d->m_Material)
            qeResource::PreloadHint(params->m_HintInfo, d->m_Material);
        // The hints follow the same choice as BuildFontResource: a glyph bank path wins, and the
        // font file counts when there is none.
        if ((!d->m_GlyphBank || !d->m_GlyphBank[0]) && d->m_Font)
            qeResource::PreloadHint(params->m_HintInfo, d->m_Font);
        else if (d->m_GlyphBank && d->m_GlyphBank[0])
            qeResource::PreloadHint(params->m_HintInfo, d->m_GlyphBank);
        *params->m_PreloadData = d;
        return qeResource::RESULT_OK;
    }

    // A reload of the font's material makes a new render material and
    // deletes the old one, which the font map draws with (texts that name
    // no material of their own): the map takes the new one.
    static void FontOnResourceReloaded(const qeResource::ResourceReloadedParams* params)
    {
        FontResource* r = (FontResource*)params->m_UserData;
        // The callback is not tied to one resource, so the reloaded object is compared with the
        // material this font holds.
        if (r->m_Material && r->m_FontMap && params->m_Resource && params->m_Resource->m_Resource == r->m_Material)
            qeRender::SetFontMapMaterial(r->m_FontMap, r->m_Material->m_Material);
    }

    qeResource::Result ResFontCreate(const qeResource::CreateParams* params)
    {
        qeGameSystemYDF::FontMap* d = (qeGameSystemYDF::FontMap*)params->m_PreloadData;
        // Uses the message from preload when there is one and decodes the buffer otherwise. From
        // here on BuildFontResource owns it.
        if (!d && !DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &d))
            return qeResource::RESULT_FORMAT_ERROR;
        FontResource* r = 0;
        qeResource::Result result = BuildFontResource(params->m_Factory, (qeRender::RenderContext*)params->m_Context,
                                                      params->m_Filename, params->m_Resource->m_NameHash, d, true, &r);
        if (result != qeResource::RESULT_OK)
            return result;
        // Tracking and the reload callback come after the last failure return, so a refused font
        // leaves no pointer to itself behind.
        TrackFontResource(r);
        qeResource::RegisterResourceReloadedCallback(params->m_Factory, FontOnResourceReloaded, r);
        params->m_Resource->m_Resource = r;
        params->m_Resource->m_ResourceSize = FontResourceSize(r);
        return qeResource::RESULT_OK;
    }

    // Pending means this is to be called again. The first call starts the prewarm, later ones
    // advance the generator until PrewarmDone has set the done flag.
    qeResource::Result ResFontPostCreate(const qeResource::PostCreateParams* params)
    {
        FontResource* r = (FontResource*)params->m_Resource->m_Resource;
        if (r->m_PrewarmFlags & FONT_PREWARM_DONE)
            return qeResource::RESULT_OK;
        if (!(r->m_PrewarmFlags & FONT_PREWARM_RUNNING))
            return StartPrewarm(params->m_Filename, r);
        qeFontGen::Update(8000);
        return (r->m_PrewarmFlags & FONT_PREWARM_DONE) ? qeResource::RESULT_OK : qeResource::RESULT_PENDING;
    }

    qeResource::Result ResFontDestroy(const qeResource::DestroyParams* params)
    {
        FontResource* r = (FontResource*)params->m_Resource->m_Resource;
        // The callback was registered with this same function and pointer. Both it and the list
        // must let go before the delete, or a later reload would reach a freed record.
        qeResource::UnregisterResourceReloadedCallback(params->m_Factory, FontOnResourceReloaded, r);
        UntrackFontResource(r);
        DeleteFontResource(params->m_Factory, r);
        return qeResource::RESULT_OK;
    }

    // Builds a complete second resource first, so a description that cannot be used leaves the
    // live font untouched. Then the contents are swapped, the live address stays valid for its
    // holders, and the temporary record is deleted with the old contents.
    qeResource::Result ResFontRecreate(const qeResource::RecreateParams* params)
    {
        FontResource* live = (FontResource*)params->m_Resource->m_Resource;
        qeGameSystemYDF::FontMap* d = 0;
        if (!DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &d))
            return qeResource::RESULT_FORMAT_ERROR;
        qeResource::HashText text;
        const char* name = qeResource::GetRecreateName(params, &text);
        // Replaced by its hash alone where no path is kept: the font keeps
        // the path it was loaded by for what its map logs.
        const char* loaded = live->m_FontMap ? qeRender::GetFontMapPath(live->m_FontMap) : 0;
        std::string kept = loaded ? loaded : "";
        // Compares addresses, not text: equal means GetRecreateName wrote its answer into the
        // local buffer.
        if (name == text.m_Text && loaded)
            name = kept.c_str();
        FontResource* fresh = 0;
        qeResource::Result result = BuildFontResource(params->m_Factory, (qeRender::RenderContext*)params->m_Context, name,
                                                      params->m_NameHash, d, false, &fresh);
        if (result != qeResource::RESULT_OK)
            return result;
        // The old requests go with the old font map: cancel them while they
        // still point at the live object.
        if (live->m_Dynamic)
            CancelGlyphRequests(live);
        // Swapping moves each reference without getting or releasing it: what the old font held
        // goes into fresh and is released with it. The version and the prewarm flags are not
        // swapped but set anew below.
        std::swap(live->m_Description, fresh->m_Description);
        std::swap(live->m_FontMap, fresh->m_FontMap);
        std::swap(live->m_PathHash, fresh->m_PathHash);
        std::swap(live->m_Material, fresh->m_Material);
        std::swap(live->m_GlyphBank, fresh->m_GlyphBank);
        std::swap(live->m_DefaultFontFile, fresh->m_DefaultFontFile);
        std::swap(live->m_JobContext, fresh->m_JobContext);
        std::swap(live->m_GlyphPadding, fresh->m_GlyphPadding);
        std::swap(live->m_Dynamic, fresh->m_Dynamic);
        std::swap(live->m_Padding, fresh->m_Padding);
        live->m_FontFiles.Swap(fresh->m_FontFiles);
        live->m_PathsByFont.Swap(fresh->m_PathsByFont);
        live->m_Requests.Swap(fresh->m_Requests);
        // The new font map calls back with the live object.
        qeRender::SetFontMapUserData(live->m_FontMap, live);
        // CreateFontMap installed the callback with fresh as its argument; left so, the map would
        // call into a deleted record.
        if (live->m_Dynamic)
            qeRender::SetFontMapGlyphCallback(live->m_FontMap, RequestGlyph, live);
        // Both flags describe the old map, and PrewarmDone does not clear the running flag for a
        // cancelled prewarm.
        live->m_PrewarmFlags &= ~(FONT_PREWARM_RUNNING | FONT_PREWARM_DONE);
        StartPrewarm(name, live);
        DeleteFontResource(params->m_Factory, fresh);
        // Drawn when the new map and collection are in place, so that layouts kept with the former
        // version are made again.
        AdvanceFontVersion(live);
        params->m_Resource->m_ResourceSize = FontResourceSize(live);
        return qeResource::RESULT_OK;
    }

    // ------------------------------------------------------------------ reloads of what fonts use

    bool GlyphBankHasFonts(GlyphBankResource* bank)
    {
        // A font counts when it uses this bank and has a map, the same test ResetGlyphBankFonts
        // applies before it resets a cache.
        for (uint32_t i = 0; i < g_FontResources.Size(); ++i)
            if (g_FontResources[i]->m_GlyphBank == bank && g_FontResources[i]->m_FontMap)
                return true;
        return false;
    }

    // Must run after bank->m_Message has been replaced, as the new metrics and cache sizes are
    // read from it. It resets the cache of each map over this bank in place, so the fonts keep
    // their maps, and then brings padding, version and resource size up to date.
    void ResetGlyphBankFonts(GlyphBankResource* bank)
    {
        const qeGameSystemYDF::GlyphBank* message = bank->m_Message;
        for (uint32_t i = 0; i < g_FontResources.Size(); ++i)
        {
            FontResource* r = g_FontResources[i];
            if (r->m_GlyphBank != bank || !r->m_FontMap)
                continue;
            qeRender::FontMapParams p;
            qeRender::InitFontMapParams(&p);
            FillGlyphBankParams(message, &p);
            if (!qeRender::ResetFontMapCache(r->m_FontMap, &p))
                continue;   // refused before the bank changed (GlyphBankHasFonts)
            r->m_GlyphPadding = (uint32_t)message->m_GlyphPadding;
            // Texts lay out again: the new glyphs have metrics of their own.
            AdvanceFontVersion(r);
            qeResource::ResourceDescriptor* descriptor = qeResource::FindByHash(r->m_Factory, r->m_PathHash);
            // The lookup goes by path hash, so the size is written only if the descriptor found
            // there still refers to this resource.
            if (descriptor && descriptor->m_Resource == r)
                descriptor->m_ResourceSize = FontResourceSize(r);
        }
    }

    // Exchanges the font inside the collections of the dynamic fonts that hold old_font. The old
    // font must still be alive: it is searched for, and RemoveFontGlyphs takes it to drop the
    // cached glyphs, so it may be destroyed only after this returns.
    void ReplaceFontFileFont(FontFileResource*, qeFont::HFont old_font, qeFont::HFont new_font)
    {
        for (uint32_t i = 0; i < g_FontResources.Size(); ++i)
        {
            FontResource* r = g_FontResources[i];
            if (!r->m_Dynamic || !r->m_FontMap)
                continue;
            qeFont::FontCollection* collection = qeRender::GetFontCollection(r->m_FontMap);
            bool held = false;
            for (uint32_t f = 0; f < qeFont::GetFontCount(collection); ++f)
            {
                if (qeFont::GetFont(collection, f) == old_font)
                {
                    qeFont::ReplaceFont(collection, old_font, new_font);
                    held = true;
                    break;
                }
            }
            if (!held)
                continue;
            // The same path: the cache keys of both fonts are the same, so the
            // old glyphs must go or they would be drawn for the new font.
            qeRender::RemoveFontGlyphs(r->m_FontMap, old_font);
            AdvanceFontVersion(r);
        }
    }

    // ------------------------------------------------------------------ registration

    static qeResource::Result RegisterFontType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        void* render_context = FindResourceTypeContext(context, type, "render");
        QE_ASSERT(render_context && "render_context");
        // The context given here is the m_Context that create and recreate cast back to a render
        // context.
        return qeResource::SetupType(context, type, render_context, ResFontPreload, ResFontCreate, ResFontPostCreate,
                                     ResFontDestroy, ResFontRecreate);
    }

    static qeResource::Result DeregisterFontType(qeResource::TypeRegisterContext*, qeResource::HResourceType)
    {
        // Registration looked the render context up and did not make it, so there is nothing to
        // give back.
        return qeResource::RESULT_OK;
    }

    void RegisterFontResourceType()
    {
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "fontc", RegisterFontType, DeregisterFontType);
    }
}
