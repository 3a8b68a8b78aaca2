// The label component: one text box per component, laid out once (rich-text
// markup, else plain text) and kept until something that moves its glyphs
// changes; every frame each enabled label queues one text with the font
// renderer. Links in the markup follow the pointer (hover, press, click) and
// tell the game object's scripts.
#include <qesdk/gamesys/label.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <label_ydf.h>

#include <qesdk/font/markup.h>
#include <qesdk/font/text_layout.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject_input.h>
#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gameobject/scene_node.h>
#include <qesdk/gamesys/font.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/graphics/graphics_types.h>
#include <qesdk/render/font_renderer.h>
#include <qesdk/render/material.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/object_pool.h>

#include "comp_private.h"

namespace qeGameSystem
{
    using namespace qeGameObject;

    // Keeps the labels of one collection in a fixed pool and carries each from its resource
    // description to a queued text. Create copies the description into a component; property,
    // message and reload calls change that copy and drop the stored layout or mark the batch key
    // dirty. GetLabelTextLayout then rebuilds the layout for whoever asks next: drawing, input or
    // metrics. Render refreshes the transforms, renews stale batch keys and queues the texts
    // before it flushes them. Input uses the same layout and world transform to find the link
    // under the pointer, so picking agrees with what was drawn.
    struct LabelWorld
    {
        LabelContext*                m_Context;
        qeObjectPool<LabelComponent> m_Components;
    };

    static const uint64_t MESSAGE_ENABLE = qeHashString64("enable");
    static const uint64_t MESSAGE_DISABLE = qeHashString64("disable");
    // These three have external linkage, unlike the constants around them. The first is a tag
    // kind, used to filter picking. The other two are tag values that SetTextLinkState writes into
    // a layout; a value of 0 puts a link back to its resting state.
    const uint64_t TEXT_LINK_KIND = qeHashString64("link");
    const uint64_t TEXT_LINK_HOVER = qeHashString64("link:hover");
    const uint64_t TEXT_LINK_ACTIVE = qeHashString64("link:active");

    // Each table lists the hash of the whole vector, then its parts. IsVectorName tests an id
    // against the table, and the same table goes to the vector getter or setter, which needs it to
    // tell which part was named. Scale and size have an xy pair where the colors have w.
    static const VectorPropertyNames LABEL_SCALE = {qeHashString64("scale"), qeHashString64("scale.x"), qeHashString64("scale.y"),
                                                    qeHashString64("scale.z"), qeHashString64("scale.xy"), 0};
    static const VectorPropertyNames LABEL_SIZE = {qeHashString64("size"), qeHashString64("size.x"), qeHashString64("size.y"),
                                                   qeHashString64("size.z"), qeHashString64("size.xy"), 0};
    static const VectorPropertyNames LABEL_COLOR = {qeHashString64("color"), qeHashString64("color.x"), qeHashString64("color.y"),
                                                    qeHashString64("color.z"), qeHashString64("color.w"), 0};
    static const VectorPropertyNames LABEL_OUTLINE = {qeHashString64("outline"), qeHashString64("outline.x"), qeHashString64("outline.y"),
                                                      qeHashString64("outline.z"), qeHashString64("outline.w"), 0};
    static const VectorPropertyNames LABEL_SHADOW = {qeHashString64("shadow"), qeHashString64("shadow.x"), qeHashString64("shadow.y"),
                                                     qeHashString64("shadow.z"), qeHashString64("shadow.w"), 0};
    static const uint64_t PROP_LEADING = qeHashString64("leading");
    static const uint64_t PROP_TRACKING = qeHashString64("tracking");
    static const uint64_t PROP_LINE_BREAK = qeHashString64("line_break");
    static const uint64_t PROP_TEXT = qeHashString64("text");

    // Offsets (times the box size), alignments; the tag-position fractions
    // are the offsets of a 1 x 1 box, negated.
    static const LabelPivotInfo PIVOTS[9] = {
        { -0.5f, -0.5f, 1, 1 },   // PIVOT_CENTER
        { -0.5f, -1.0f, 1, 0 },   // PIVOT_N
        { -1.0f, -1.0f, 2, 0 },   // PIVOT_NE
        { -1.0f, -0.5f, 2, 1 },   // PIVOT_E
        { -1.0f, 0.0f, 2, 2 },    // PIVOT_SE
        { -0.5f, 0.0f, 1, 2 },    // PIVOT_S
        { 0.0f, 0.0f, 0, 2 },     // PIVOT_SW
        { 0.0f, -0.5f, 0, 1 },    // PIVOT_W
        { 0.0f, -1.0f, 0, 0 },    // PIVOT_NW
    };

    // Takes the pivot by value as an index, so the order of the table rows must match the
    // numbering of the pivot values.
    LabelPivotInfo GetLabelPivotInfo(uint32_t pivot)
    {
        // A pivot outside the nine rows gets zero offsets and alignments 0 and 0 instead of a read
        // past the table. Pivot 9 is the first such value.
        if (pivot < sizeof(PIVOTS) / sizeof(PIVOTS[0]))
            return PIVOTS[pivot];
        LabelPivotInfo none = { 0.0f, 0.0f, 0, 0 };
        return none;
    }

    // Gives the vector from the label's position to the corner of its box where the local origin
    // lies. A centered box of 200 x 50 gives (-100, -25, 0), so half the box falls on each side of
    // the position. The depth of the size has no effect.
    qeVMath::Vector3 CalcPivotOffset(uint32_t pivot, const qeVMath::Vector3& size)
    {
        LabelPivotInfo info = GetLabelPivotInfo(pivot);
        return qeVMath::Vector3(info.m_OffsetX * size.x, info.m_OffsetY * size.y, 0.0f);
    }

    // The user data is the pool index that CompLabelCreate stored, not a pointer. It must belong
    // to a component that has not been destroyed, since nothing is checked here.
    static LabelComponent* GetComponent(LabelWorld* world, uintptr_t user_data)
    {
        return &world->m_Components.Get((uint32_t)user_data);
    }

    // A font set through the property wins over the one in the label resource. The component holds
    // a reference only to its own override; the resource's font is merely borrowed. Null is
    // possible, and the callers handle it.
    static FontResource* GetFont(const LabelComponent* c)
    {
        return c->m_Font ? c->m_Font : (c->m_Resource ? c->m_Resource->m_Font : 0);
    }

    // Same precedence as GetFont. Go through these two functions rather than the fields, or an
    // override or a replaced resource goes unnoticed.
    static MaterialResource* GetMaterial(const LabelComponent* c)
    {
        return c->m_Material ? c->m_Material : (c->m_Resource ? c->m_Resource->m_Material : 0);
    }

    static qeRender::HFontMap GetFontMap(const LabelComponent* c)
    {
        FontResource* font = GetFont(c);
        return font ? GetFontResourceFontMap(font) : 0;
    }

    // ------------------------------------------------------------------ text and layout

    static void InvalidateLayout(LabelComponent* c)
    {
        // Release happens here whether or not the layout is still current; other uses of a stored
        // layout need IsLayoutCurrent or GetLabelTextLayout first.
        if (c->m_TextLayout)
            qeFont::ReleaseTextLayout(c->m_TextLayout);
        c->m_TextLayout = 0;
        c->m_LayoutDirty = 1;
        c->m_FontVersion = 0;
        c->m_LayoutFont = 0;
        // Tag numbers are positions in the layout just released. Kept, they would point at other
        // tags of the next layout, so hover and press start over and a press in progress is
        // forgotten without a click.
        c->m_HoveredTag = -1;
        c->m_PressedTag = -1;
    }

    // Frees the text only when the component owns it. Afterwards m_Text is null, which makes
    // GetLabelText fall back to the resource's text.
    static void FreeText(LabelComponent* c)
    {
        if (c->m_UserAllocatedText)
            free(c->m_Text);
        c->m_Text = 0;
        c->m_UserAllocatedText = 0;
    }

    // The file's text is read from the resource's current description, never
    // kept: a replacement of the label file frees the description it replaces
    // whether or not the label was told of it.
    const char* GetLabelText(const LabelComponent* c)
    {
        if (c->m_Text)
            return c->m_Text;
        const qeGameSystemYDF::LabelDesc* desc = c->m_Resource ? c->m_Resource->m_Desc : 0;
        return desc && desc->m_Text ? desc->m_Text : "";
    }

    void SetLabelText(LabelComponent* c, const char* text)
    {
        // The copy is made before the old text is freed, so passing the label's own current text
        // works, and a failed allocation leaves the label as it was.
        char* copy = strdup(text ? text : "");
        if (!copy)
            return;
        // From here the copy hides the resource's text until another text is set or ApplyLabelDesc
        // frees it on a reload.
        FreeText(c);
        c->m_Text = copy;
        c->m_UserAllocatedText = 1;
        InvalidateLayout(c);
    }

    // Overwrites the text, box, colors, pivot, spacing and line break with the description's
    // values, so changes scripts made to these are lost. Position, rotation, scale, font and
    // material overrides and render constants stay. The text is not copied: freeing the override
    // is enough, as GetLabelText reads the description.
    static void ApplyLabelDesc(LabelComponent* c, const qeGameSystemYDF::LabelDesc* desc)
    {
        FreeText(c);
        c->m_Size = qeVMath::Vector3(desc->m_Size.m_X, desc->m_Size.m_Y, desc->m_Size.m_Z);
        c->m_Color = qeVMath::Vector4(desc->m_Color.m_X, desc->m_Color.m_Y, desc->m_Color.m_Z, desc->m_Color.m_W);
        c->m_Outline = qeVMath::Vector4(desc->m_Outline.m_X, desc->m_Outline.m_Y, desc->m_Outline.m_Z, desc->m_Outline.m_W);
        c->m_Shadow = qeVMath::Vector4(desc->m_Shadow.m_X, desc->m_Shadow.m_Y, desc->m_Shadow.m_Z, desc->m_Shadow.m_W);
        c->m_Pivot = (uint32_t)desc->m_Pivot;
        c->m_Leading = desc->m_Leading;
        c->m_Tracking = desc->m_Tracking;
        c->m_LineBreak = desc->m_LineBreak ? 1 : 0;
        c->m_BatchKeyDirty = 1;
        // Only marks the layout; it does not release it. The reload path has already called
        // InvalidateLayout, and a new component has no layout yet.
        c->m_LayoutDirty = 1;
    }

    // Labels reserve the room of inline images but draw none.
    static bool ReserveInlineImage(void*, const char*, const qeFont::TextTagAttribute*, float*, float*, qeFont::TextTag*)
    {
        return true;
    }

    // Lays out a text for a font map, first as markup and then, if parsing or layout fails, as
    // plain characters. The caller owns the result and must release it with ReleaseTextLayout.
    // Null comes back for a null map or text, or when the plain attempt fails as well.
    qeFont::TextLayout* NewFontMapTextLayout(qeRender::HFontMap map, const char* text, const FontMapTextSettings& text_settings)
    {
        if (!map || !text)
            return 0;
        qeFont::LayoutSettings settings;
        // Clears the settings not assigned below, which would otherwise hold whatever was on the
        // stack.
        memset(&settings, 0, sizeof(settings));
        settings.m_Size = qeRender::GetFontMapSize(map);
        settings.m_Width = text_settings.m_Width;
        settings.m_Leading = text_settings.m_Leading;
        settings.m_Tracking = text_settings.m_Tracking;
        settings.m_InlineImage = ReserveInlineImage;
        settings.m_StyleHash = text_settings.m_StyleHash;
        settings.m_MonospacePadding = qeRender::GetFontMapPadding(map);
        // Line break and monospacing depend on the label and the font map. The style flag is set
        // in every case, so m_StyleHash is passed as given even when it is 0.
        settings.m_Flags = (uint8_t)((text_settings.m_LineBreak ? qeFont::LAYOUT_FLAG_LINE_BREAK : 0) |
                                     (qeRender::GetFontMapMonospaced(map) ? qeFont::LAYOUT_FLAG_MONOSPACED : 0) |
                                     qeFont::LAYOUT_FLAG_STYLE_GIVEN);
        qeFont::FontCollection* collection = qeRender::GetFontCollection(map);
        qeFont::TextLayout* layout = 0;
        qeFont::MarkupDocument* document = 0;
        qeFont::MarkupError error;
        memset(&error, 0, sizeof(error));
        uint32_t length = (uint32_t)strlen(text);
        if (qeFont::ParseTextMarkup(text, length, &document, &error) == qeFont::MARKUP_RESULT_OK && document)
        {
            // A nonzero result means failure, yet a layout may still have been handed out. It is
            // released and nulled so that the plain attempt below starts from null and nothing
            // leaks.
            if (qeFont::LayoutMarkup(collection, document, &settings, &layout) != 0 && layout)
            {
                qeFont::ReleaseTextLayout(layout);
                layout = 0;
            }
        }
        // Runs on every path, also when the parse failed and the document is null. It must come
        // after LayoutMarkup, which reads the document.
        qeFont::DeleteMarkupDocument(document);
        if (!layout)
        {
            // Text that is no valid markup shows as it is, tags included.
            qeArray<uint32_t> code_points;
            // The plain attempt works on decoded code points, so the count passed on is the number
            // of characters, not of bytes: a two-byte UTF-8 character counts once.
            uint32_t count = qeFont::DecodeUtf8ToCodePoints(text, &code_points);
            if (qeFont::LayoutText(collection, code_points.Begin(), count, &settings, &layout) != 0 && layout)
            {
                qeFont::ReleaseTextLayout(layout);
                layout = 0;
            }
        }
        return layout;
    }

    // A layout reads the font collection it was made with, which a reload of
    // the font deletes: only a layout of the font's current version may be
    // touched, and only one of the font the label draws with now (a label
    // file replaced while the component was not told, its collection
    // withdrawn and come back, may name another font of the same version).
    static bool IsLayoutCurrent(const LabelComponent* c)
    {
        // The font is looked up afresh instead of trusting the stored one, because an override or
        // a changed resource shows up only this way. A label without a font never has a current
        // layout.
        FontResource* font = GetFont(c);
        return !c->m_LayoutDirty && c->m_TextLayout && font && font == c->m_LayoutFont &&
               GetFontResourceVersion(font) == c->m_FontVersion;
    }

    // Returns the stored layout while it is valid and builds a new one otherwise. The component
    // keeps ownership, so callers must not release the result or hold it past the next change to
    // the label. A rebuild also resets hover and press.
    qeFont::TextLayout* GetLabelTextLayout(LabelComponent* c)
    {
        if (IsLayoutCurrent(c))
            return c->m_TextLayout;
        InvalidateLayout(c);
        FontResource* font = GetFont(c);
        int32_t version = font ? GetFontResourceVersion(font) : 0;
        FontMapTextSettings settings;
        // The wrapping width is the unscaled box width. Scale is applied later by the world
        // transform, which is why setting the scale does not invalidate the layout while setting
        // the size does.
        settings.m_Width = c->m_Size.x;
        settings.m_Leading = c->m_Leading;
        settings.m_Tracking = c->m_Tracking;
        settings.m_StyleHash = c->m_Resource && c->m_Resource->m_Desc ? c->m_Resource->m_Desc->m_StyleHash : 0;
        settings.m_LineBreak = c->m_LineBreak;
        qeFont::TextLayout* layout = NewFontMapTextLayout(font ? GetFontResourceFontMap(font) : 0, GetLabelText(c), settings);
        // On failure the dirty flag stays set, so the next call tries again. This lets a label
        // recover once its font becomes usable.
        if (!layout)
            return 0;
        c->m_TextLayout = layout;
        c->m_LayoutDirty = 0;
        // Version and font are recorded together with the layout; IsLayoutCurrent needs both to
        // match before it lets the layout be used again.
        c->m_FontVersion = version;
        c->m_LayoutFont = font;
        return layout;
    }

    // The layout is a parameter of its own, so a caller can pass the one it already got from
    // GetLabelTextLayout. The pivot offsets are negated into fractions of the box: the north
    // pivot, with offsets -0.5 and -1, passes 0.5 and 1.
    bool GetLabelTagPosition(LabelComponent* c, qeFont::TextLayout* layout, uint32_t tag, float* out_x, float* out_y)
    {
        LabelPivotInfo info = GetLabelPivotInfo(c->m_Pivot);
        return qeFont::GetTextLayoutTagPosition(layout, tag, c->m_Size.x, -info.m_OffsetX, -info.m_OffsetY, out_x, out_y);
    }

    void GetLabelTextMetrics(LabelComponent* c, qeRender::TextMetrics* out_metrics)
    {
        // Zeroed first, so a label without a font or layout reports zero metrics instead of
        // leaving the caller's struct unset.
        memset(out_metrics, 0, sizeof(*out_metrics));
        qeFont::TextLayout* layout = GetLabelTextLayout(c);
        qeRender::HFontMap map = GetFontMap(c);
        if (layout && map)
            qeRender::GetTextLayoutMetrics(map, layout, out_metrics);
    }

    // Finds an attribute of one tag by exact, case-sensitive name; the first match wins. The
    // result points into the layout and is valid only as long as the layout is. A tag number past
    // the end gives null, but the name itself must not be null.
    const qeFont::TextTagAttribute* FindLabelTagAttribute(const qeFont::TextLayout* layout, uint32_t tag, const char* name)
    {
        if (!layout || tag >= qeFont::GetTextLayoutTagCount(layout))
            return 0;
        const qeFont::TextTag& t = qeFont::GetTextLayoutTags(layout)[tag];
        const qeFont::TextTagAttribute* attributes = qeFont::GetTextLayoutTagAttributes(layout);
        const char* pool = qeFont::GetTextLayoutStringPool(layout);
        size_t length = strlen(name);
        for (uint32_t i = 0; i < t.m_AttributeCount; ++i)
        {
            // All tags share one attribute array. A tag owns the run that begins at
            // m_FirstAttribute: with first 4 and count 2, entries 4 and 5 are examined.
            const qeFont::TextTagAttribute& a = attributes[t.m_FirstAttribute + i];
            // Names in the pool are given by offset and length, so the lengths are compared first.
            // Without that test, "src" would also match the beginning of a longer name.
            if (a.m_NameLength == length && memcmp(pool + a.m_NameOffset, name, length) == 0)
                return &a;
        }
        return 0;
    }

    // ------------------------------------------------------------------ transforms and drawing

    static void UpdateLabelTransforms(LabelWorld* world)
    {
        bool subpixels = world->m_Context->m_Subpixels != 0;
        qeArray<LabelComponent>& components = world->m_Components.GetRawObjects();
        for (uint32_t i = 0; i < components.Size(); ++i)
        {
            LabelComponent* c = &components[i];
            // Disabled labels keep their last transform, which is harmless to drawing because
            // CompLabelRender skips them by the same test.
            if (!c->m_Enabled || !c->m_AddedToUpdate)
                continue;
            qeVMath::Vector3 s(c->m_Scale.x * c->m_Size.x, c->m_Scale.y * c->m_Size.y, c->m_Scale.z * c->m_Size.z);
            // The pivot offset is added outside the local scale, so it is computed from the scaled
            // size, then rotated with the label. Size 100 x 20 at scale 2, centered, gives (-100,
            // -20); a quarter turn about z makes that (20, -100).
            qeVMath::Vector3 t = c->m_Position + qeVMath::RotateVectorByQuat(c->m_Rotation, CalcPivotOffset(c->m_Pivot, s));
            // Scale acts first, then rotation, then translation. The box size is not part of the
            // matrix, so glyphs are stretched only by the scale.
            qeVMath::Matrix4 local = qeVMath::MakeTranslation(t) * qeVMath::MakeMatrix4FromQuat(c->m_Rotation) * qeVMath::MakeScale(c->m_Scale);
            const qeVMath::Matrix4* instance_world = c->m_Instance ? GetInstanceWorldMatrix(c->m_Instance) : 0;
            c->m_WorldTransform = instance_world ? *instance_world * local : local;
            if (!subpixels)
            {
                // Snaps only the final world translation to whole units and leaves depth alone.
                // truncf cuts toward zero: 10.7 becomes 10 and -3.6 becomes -3.
                c->m_WorldTransform.m_Col[3].x = truncf(c->m_WorldTransform.m_Col[3].x);
                c->m_WorldTransform.m_Col[3].y = truncf(c->m_WorldTransform.m_Col[3].y);
            }
        }
    }

    // Blend factors of a label blend mode; false (and alpha blending) for any other value.
    static bool GetLabelBlendFactors(uint32_t mode, uint32_t* out_source, uint32_t* out_destination)
    {
        switch (mode)
        {
        case qeGameSystemYDF::BLEND_MODE_ALPHA:
            *out_source = qeGraphics::BLEND_FACTOR_ONE;
            *out_destination = qeGraphics::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
            return true;
        case qeGameSystemYDF::BLEND_MODE_ADD:
            *out_source = qeGraphics::BLEND_FACTOR_ONE;
            *out_destination = qeGraphics::BLEND_FACTOR_ONE;
            return true;
        case qeGameSystemYDF::BLEND_MODE_MULT:
            *out_source = qeGraphics::BLEND_FACTOR_DST_COLOR;
            *out_destination = qeGraphics::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
            return true;
        case qeGameSystemYDF::BLEND_MODE_SCREEN:
            *out_source = qeGraphics::BLEND_FACTOR_ONE_MINUS_DST_COLOR;
            *out_destination = qeGraphics::BLEND_FACTOR_ONE;
            return true;
        default:
            *out_source = qeGraphics::BLEND_FACTOR_ONE;
            *out_destination = qeGraphics::BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
            return false;
        }
    }

    // Read from the resource on each call rather than stored in the component, so a replaced
    // description takes effect at once. Without a description the mode is 0.
    static uint32_t BlendMode(const LabelComponent* c)
    {
        return c->m_Resource && c->m_Resource->m_Desc ? (uint32_t)c->m_Resource->m_Desc->m_BlendMode : 0;
    }

    // Copies the component's state into the draw parameters. The world transform must already be
    // up to date, while the layout is fetched here and built if necessary.
    static void FillDrawTextParams(LabelComponent* c, qeRender::DrawTextParams* params)
    {
        params->m_FaceColor = c->m_Color;
        params->m_OutlineColor = c->m_Outline;
        params->m_ShadowColor = c->m_Shadow;
        params->m_Layout = GetLabelTextLayout(c);
        // The raw text is passed only when no layout could be made; otherwise it is null and the
        // layout alone describes the glyphs.
        params->m_Text = params->m_Layout ? 0 : GetLabelText(c);
        params->m_WorldTransform = c->m_WorldTransform;
        params->m_RenderOrder = 0;
        params->m_LineBreak = c->m_LineBreak;
        params->m_Leading = c->m_Leading;
        params->m_Tracking = c->m_Tracking;
        params->m_Width = c->m_Size.x;
        params->m_Height = c->m_Size.y;
        // Clears this one bit and leaves the other flags as the parameters already held them.
        params->m_Flags &= (uint8_t)~qeRender::DRAW_TEXT_FLAG_STENCIL_TEST;
        LabelPivotInfo info = GetLabelPivotInfo(c->m_Pivot);
        params->m_HorizontalAlign = info.m_HorizontalAlign;
        params->m_VerticalAlign = info.m_VerticalAlign;
        GetLabelBlendFactors(BlendMode(c), &params->m_SourceBlendFactor, &params->m_DestinationBlendFactor);
    }

    // Hashes what decides whether two labels may share a batch: material, font, blend mode, the
    // description's colors and the render constants. Colors set at runtime are not part of it, as
    // they travel with each text in the draw parameters; that is why setting a color leaves the
    // key alone.
    static void ComputeBatchKey(LabelComponent* c)
    {
        qeHashState32 state;
        qeHashInit32(&state, false);
        MaterialResource* material = GetMaterial(c);
        qeRender::HMaterial render_material = material ? material->m_Material : 0;
        FontResource* font = GetFont(c);
        uint32_t blend_mode = BlendMode(c);
        qeHashUpdateBuffer32(&state, &render_material, sizeof(render_material));
        qeHashUpdateBuffer32(&state, &font, sizeof(font));
        qeHashUpdateBuffer32(&state, &blend_mode, sizeof(blend_mode));
        if (c->m_Resource && c->m_Resource->m_Desc)
        {
            const qeGameSystemYDF::LabelDesc* desc = c->m_Resource->m_Desc;
            qeHashUpdateBuffer32(&state, &desc->m_Color, sizeof(desc->m_Color));
            qeHashUpdateBuffer32(&state, &desc->m_Outline, sizeof(desc->m_Outline));
            qeHashUpdateBuffer32(&state, &desc->m_Shadow, sizeof(desc->m_Shadow));
        }
        if (c->m_RenderConstants)
            HashRenderConstantSet(c->m_RenderConstants, &state);
        c->m_BatchKey = qeHashFinal32(&state);
        c->m_BatchKeyDirty = 0;
        // The font and material used for the key are remembered so that IsBatchKeyCurrent can
        // notice a change that never set the dirty flag.
        c->m_KeyFont = font;
        c->m_KeyMaterial = material;
    }

    // Texts of one batch are drawn with one font map: a key computed with
    // another font (the label file replaced unseen) would put the label's
    // text in the batch of that font's labels.
    static bool IsBatchKeyCurrent(const LabelComponent* c)
    {
        return !c->m_BatchKeyDirty && GetFont(c) == c->m_KeyFont && GetMaterial(c) == c->m_KeyMaterial &&
               !(c->m_RenderConstants && IsRenderConstantSetDirty(c->m_RenderConstants));
    }

    static Result CompLabelRender(const RenderComponentsParams* params)
    {
        LabelWorld* world = (LabelWorld*)params->m_World;
        qeRender::HRenderContext render_context = world->m_Context->m_RenderContext;
        qeArray<LabelComponent>& components = world->m_Components.GetRawObjects();
        // Leaves before the flush as well, so a world without labels touches the render context
        // not at all.
        if (components.Empty())
            return RESULT_OK;
        // The late update has done this too. Repeating it takes in whatever moved or was enabled
        // between that update and this render.
        UpdateLabelTransforms(world);
        for (uint32_t i = 0; i < components.Size(); ++i)
        {
            LabelComponent* c = &components[i];
            if (!c->m_Enabled || !c->m_AddedToUpdate)
                continue;
            // The key must be settled before DrawText receives it below. Constants that were
            // changed since the last frame also lead here.
            if (!IsBatchKeyCurrent(c))
                ComputeBatchKey(c);
            qeRender::HFontMap map = GetFontMap(c);
            // Without a font map there is nothing to draw with, so the label is skipped and the
            // remaining ones still go through.
            if (!render_context || !map)
                continue;
            qeRender::DrawTextParams draw;
            FillDrawTextParams(c, &draw);
            uint32_t unused_source, unused_destination;
            // Only the return value matters here, for the log message. FillDrawTextParams has
            // already fallen back to alpha blending, so a label with an unknown mode is still
            // drawn.
            if (!GetLabelBlendFactors(BlendMode(c), &unused_source, &unused_destination))
                qeLogError("Label: Unknown blend mode: %d\n", (int)BlendMode(c));
            if (c->m_RenderConstants)
            {
                uint32_t count = GetRenderConstantCount(c->m_RenderConstants);
                // The draw parameters have a fixed array of constants. Those beyond its size are
                // left out of the draw, although ComputeBatchKey passes the whole set to the hash.
                if (count > qeRender::MAX_FONT_RENDER_CONSTANTS)
                    count = qeRender::MAX_FONT_RENDER_CONSTANTS;
                for (uint32_t k = 0; k < count; ++k)
                    draw.m_RenderConstants[k] = GetRenderConstantAt(c->m_RenderConstants, k);
                draw.m_NumRenderConstants = (uint8_t)count;
            }
            MaterialResource* material = GetMaterial(c);
            qeRender::DrawText(render_context, map, material ? material->m_Material : 0, c->m_BatchKey, draw);
        }
        // Runs once after the loop, when every label of this world has queued its text, so that
        // the renderer can batch across labels.
        if (render_context)
            qeRender::FlushTexts(render_context, qeRender::RENDER_ORDER_DEPTH);
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ worlds and components

    static Result CompLabelNewWorld(const CreateWorldParams* params)
    {
        LabelContext* context = (LabelContext*)params->m_Context;
        LabelWorld* world = new LabelWorld();
        world->m_Context = context;
        uint32_t capacity = context->m_MaxLabelCount;
        // The smaller of the two limits counts: a configured maximum of 64 and a request for 20
        // instances give a pool of 20. The pool is not enlarged afterwards; CompLabelCreate
        // refuses a label when it is full.
        if (params->m_MaxComponentInstances < capacity)
            capacity = params->m_MaxComponentInstances;
        world->m_Components.SetCapacity(capacity);
        // CompLabelOnInput receives no world and finds it through this index, so it must be stored
        // before any input arrives.
        context->m_ComponentIndex = params->m_ComponentIndex;
        *params->m_World = world;
        return RESULT_OK;
    }

    // Gives back what the component itself owns: layout, text copy, font and material overrides,
    // and render constants. The resource's font and material are not released, as the component
    // took no reference to them. The fields are nulled, so a second call would release nothing
    // twice.
    static void ReleaseComponent(qeResource::HFactory factory, LabelComponent* c)
    {
        InvalidateLayout(c);
        FreeText(c);
        if (factory && c->m_Material)
            qeResource::Release(factory, c->m_Material);
        if (factory && c->m_Font)
            qeResource::Release(factory, c->m_Font);
        c->m_Material = 0;
        c->m_Font = 0;
        if (c->m_RenderConstants)
            DeleteRenderConstantSet(c->m_RenderConstants);
        c->m_RenderConstants = 0;
    }

    static Result CompLabelDeleteWorld(const DeleteWorldParams* params)
    {
        LabelWorld* world = (LabelWorld*)params->m_World;
        qeArray<LabelComponent>& components = world->m_Components.GetRawObjects();
        for (uint32_t i = 0; i < components.Size(); ++i)
        {
            InvalidateLayout(&components[i]);
            FreeText(&components[i]);
        }
        delete world;
        return RESULT_OK;
    }

    static Result CompLabelCreate(const CreateComponentParams* params)
    {
        LabelWorld* world = (LabelWorld*)params->m_World;
        LabelResource* resource = (LabelResource*)params->m_Resource;
        // This test and the one for the description come before Alloc, so a refused label takes no
        // slot in the pool.
        if (world->m_Components.Full())
        {
            LogBufferFullError("Label", "label.max_count", world->m_Components.Capacity());
            return RESULT_OUT_OF_RESOURCES;
        }
        if (!resource || !resource->m_Desc)
            return RESULT_UNKNOWN_ERROR;
        uint32_t index = world->m_Components.Alloc();
        LabelComponent* c = &world->m_Components.Get(index);
        // The slot may hold old bytes. Zeroing gives null pointers and a clear ownership flag,
        // which ApplyLabelDesc relies on when it calls FreeText. It also leaves the label out of
        // update and drawing until CompLabelAddToUpdate is called.
        memset((void*)c, 0, sizeof(*c));
        c->m_Instance = params->m_Instance;
        c->m_Position = qeVMath::Vector3(params->m_Position[0], params->m_Position[1], params->m_Position[2]);
        c->m_Rotation = qeVMath::Quat(params->m_Rotation[0], params->m_Rotation[1], params->m_Rotation[2], params->m_Rotation[3]);
        c->m_Scale = qeVMath::Vector3(params->m_Scale[0], params->m_Scale[1], params->m_Scale[2]);
        c->m_WorldTransform = qeVMath::Matrix4();
        c->m_ComponentIndex = params->m_ComponentIndex;
        c->m_Resource = resource;
        // Zero is a valid tag number, so "no tag" has to be set explicitly after the memset.
        c->m_HoveredTag = -1;
        c->m_PressedTag = -1;
        c->m_Enabled = 1;
        ApplyLabelDesc(c, resource->m_Desc);
        *params->m_UserData = index;
        return RESULT_OK;
    }

    static Result CompLabelDestroy(const DestroyComponentParams* params)
    {
        LabelWorld* world = (LabelWorld*)params->m_World;
        LabelComponent* c = GetComponent(world, *params->m_UserData);
        // Must come before Free, since the component lives inside the pool slot. The factory is
        // taken from the instance, which the component still points to here.
        ReleaseComponent(GetInstanceFactory(c->m_Instance), c);
        world->m_Components.Free((uint32_t)*params->m_UserData, true);
        return RESULT_OK;
    }

    static Result CompLabelAddToUpdate(const AddToUpdateParams* params)
    {
        GetComponent((LabelWorld*)params->m_World, *params->m_UserData)->m_AddedToUpdate = 1;
        return RESULT_OK;
    }

    static void* CompLabelGetComponent(const GetComponentParams* params)
    {
        return GetComponent((LabelWorld*)params->m_World, params->m_UserData);
    }

    static Result CompLabelUpdate(const UpdateComponentsParams* params, UpdateComponentsResult*)
    {
        LabelWorld* world = (LabelWorld*)params->m_World;
        // Without an update context the time step is 0, and layouts do not advance.
        float dt = params->m_UpdateContext ? params->m_UpdateContext->m_DT : 0.0f;
        qeArray<LabelComponent>& components = world->m_Components.GetRawObjects();
        for (uint32_t i = 0; i < components.Size(); ++i)
        {
            LabelComponent* c = &components[i];
            // An update never builds a layout. A label nobody has drawn, measured or pointed at
            // yet has none, and so has no time to advance.
            if (!c->m_Enabled || !c->m_AddedToUpdate || !c->m_TextLayout)
                continue;
            if (IsLayoutCurrent(c))
                qeFont::UpdateTextLayoutTime(c->m_TextLayout, dt);
            else
                InvalidateLayout(c);   // made again when it is next asked for
        }
        return RESULT_OK;
    }

    static Result CompLabelLateUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result)
    {
        UpdateLabelTransforms((LabelWorld*)params->m_World);
        // Labels only read the transforms of their game objects and write their own, so the object
        // transforms need no further update.
        if (result)
            result->m_TransformsUpdated = false;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ messages

    // The text of a set_text payload: an 8-byte offset, then the bytes and
    // their zero. Null when the offset or the terminator lies outside.
    static const char* SetTextPayload(const qeMessage::Message* message)
    {
        // The shortest valid payload has 9 bytes: the offset and a lone terminator.
        if (message->m_DataSize < sizeof(uint64_t) + 1)
            return 0;
        uint64_t offset;
        memcpy(&offset, message->m_Data, sizeof(offset));
        // An offset below 8 would point into the offset field itself. The comparison is done on
        // the full 64 bits, so the cast to 32 bits below cannot lose anything.
        if (offset < sizeof(uint64_t) || offset >= message->m_DataSize)
            return 0;
        const char* text = (const char*)message->m_Data + offset;
        // Searches only the bytes after the offset. With 12 bytes of data and offset 8, the zero
        // must be among the last 4, otherwise reading the string would run past the message.
        if (!memchr(text, 0, message->m_DataSize - (uint32_t)offset))
            return 0;
        return text;
    }

    static Result CompLabelOnMessage(const ComponentMessageParams* params)
    {
        LabelComponent* c = GetComponent((LabelWorld*)params->m_World, *params->m_UserData);
        const qeMessage::Message* message = params->m_Message;
        if (message->m_Id == MESSAGE_ENABLE)
            c->m_Enabled = 1;
        else if (message->m_Id == MESSAGE_DISABLE)
            c->m_Enabled = 0;
        else if (message->m_Id == qeGameSystemYDF::SetText::m_YDFDescriptor->m_NameHash)
        {
            // The text points into the message, which is enough because SetLabelText copies it. A
            // malformed payload is logged and the label keeps its text.
            const char* text = SetTextPayload(message);
            if (text)
                SetLabelText(c, text);
            else
                LogMessageError(message, "The set_text message holds no text.");
        }
        return RESULT_OK;
    }

    static void CompLabelOnReload(const ComponentOnReloadParams* params)
    {
        LabelComponent* c = GetComponent((LabelWorld*)params->m_World, *params->m_UserData);
        if (params->m_Resource)
            c->m_Resource = (LabelResource*)params->m_Resource;
        // Done even when there is no description to apply: the old layout may depend on a font
        // that was replaced.
        InvalidateLayout(c);
        if (c->m_Resource && c->m_Resource->m_Desc)
            ApplyLabelDesc(c, c->m_Resource->m_Desc);
    }

    // ------------------------------------------------------------------ links

    uint32_t PickTextLink(qeRender::HFontMap map, qeFont::TextLayout* layout, float x, float y, float width, float height, uint32_t pivot)
    {
        if (!map || !layout)
            return UINT32_MAX;
        LabelPivotInfo info = GetLabelPivotInfo(pivot);
        qeFont::TagPickParams query;
        query.m_KindFilter = TEXT_LINK_KIND;
        query.m_X = x;
        query.m_Y = y;
        query.m_BoxWidth = width;
        query.m_BoxHeight = height;
        query.m_Size = qeRender::GetFontMapSize(map);
        // Padding is passed only for monospaced fonts, where it was also part of the layout
        // settings; other fonts pass 0.
        query.m_Padding = qeRender::GetFontMapMonospaced(map) ? (float)qeRender::GetFontMapPadding(map) : 0.0f;
        // The pivot's alignments must be the same ones used for drawing, or the picked areas would
        // lie beside the visible glyphs.
        query.m_HorizontalAlign = info.m_HorizontalAlign;
        query.m_VerticalAlign = info.m_VerticalAlign;
        return qeFont::PickTextLayoutTag(layout, &query);
    }

    // Linear search by id; when several tags share an id, the first one is returned. A null layout
    // counts as having no tags.
    uint32_t FindTextTag(const qeFont::TextLayout* layout, uint64_t id)
    {
        uint32_t count = layout ? qeFont::GetTextLayoutTagCount(layout) : 0;
        const qeFont::TextTag* tags = count ? qeFont::GetTextLayoutTags(layout) : 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            if (tags[i].m_Id == id)
                return i;
        }
        return UINT32_MAX;
    }

    void SetTextLinkState(qeFont::TextLayout* layout, uint64_t id, uint64_t state)
    {
        uint32_t tag = FindTextTag(layout, id);
        // Ids of tags that are not links are ignored, so a caller cannot restyle an image or
        // another kind of tag by its id.
        if (tag != UINT32_MAX && qeFont::GetTextLayoutTags(layout)[tag].m_Kind == TEXT_LINK_KIND)
            qeFont::SetTextLayoutTagValue(layout, id, state);
    }

    // Fills the result for any kind of tag. The source text points into the layout's string pool
    // and is bounded by m_SrcLength, so copy it if it must outlive the layout. The result is
    // untouched when false is returned.
    bool GetTextObjectInfo(const qeFont::TextLayout* layout, uint32_t tag, TextObjectInfo* out)
    {
        if (!layout || tag >= qeFont::GetTextLayoutTagCount(layout))
            return false;
        const qeFont::TextTag& t = qeFont::GetTextLayoutTags(layout)[tag];
        out->m_Id = t.m_Id;
        out->m_Kind = t.m_Kind;
        out->m_Src = "";
        out->m_SrcLength = 0;
        if (const qeFont::TextTagAttribute* attribute = FindLabelTagAttribute(layout, tag, "src"))
        {
            out->m_Src = qeFont::GetTextLayoutStringPool(layout) + attribute->m_ValueOffset;
            out->m_SrcLength = attribute->m_ValueLength;
        }
        return true;
    }

    // Takes a tag number, but sets the state by the tag's id. Uses the stored layout directly, so
    // it depends on CompLabelOnInput having called GetLabelTextLayout first. An index of -1 does
    // nothing.
    static void SetLabelTagState(LabelComponent* c, int32_t index, uint64_t value)
    {
        qeFont::TextLayout* layout = c->m_TextLayout;
        if (layout && index >= 0 && (uint32_t)index < qeFont::GetTextLayoutTagCount(layout))
            SetTextLinkState(layout, qeFont::GetTextLayoutTags(layout)[index].m_Id, value);
    }

    static void PostLabelLinkMessage(LabelComponent* c, int32_t index, const qeYDF::MessageDescriptor* descriptor)
    {
        qeMessage::URL sender;
        if (index < 0 || !GetComponentURL(c->m_Instance, c->m_ComponentIndex, &sender))
            return;
        qeMessage::URL receiver = sender;
        // Without the fragment the address names the game object instead of this component, so its
        // scripts get the message while the sender still tells which label it came from.
        receiver.m_Fragment = 0;
        TextObjectInfo info;
        if (!GetTextObjectInfo(c->m_TextLayout, (uint32_t)index, &info))
            return;
        // The three link messages share one layout.
        qeGameSystemYDF::TextObjectClicked payload;
        payload.m_Id = info.m_Id;
        payload.m_Type = info.m_Kind;
        char src[256];
        // The value in the pool has a length instead of a terminator, so it is copied and
        // terminated here. At most 255 bytes fit: a source of 300 bytes is cut to 255, and the
        // zero goes into the last place.
        uint32_t length = info.m_SrcLength < sizeof(src) - 1 ? info.m_SrcLength : (uint32_t)sizeof(src) - 1;
        memcpy(src, info.m_Src, length);
        src[length] = 0;
        payload.m_Src = src;
        qeArray<uint8_t> encoded;
        if (qeYDF::SaveMessageToArray(&payload, descriptor, encoded) != qeYDF::RESULT_OK)
            return;
        // The descriptor passed by the caller decides which of the three messages this is; the
        // payload fields are the same for all.
        SendScriptMessageEnvelope(descriptor, encoded.Begin(), encoded.Size(), &sender, &receiver, 0, false);
    }

    // Turns one pointer action into hover, press and click changes in that order. Every path
    // returns ignored, so a label never claims the input, even for a click.
    static InputResult CompLabelOnInput(const ComponentInputParams* params)
    {
        LabelContext* context = (LabelContext*)params->m_Context;
        HCollection collection = GetInstanceCollection(params->m_Instance);
        LabelWorld* world = collection ? (LabelWorld*)GetCollectionWorld(collection, context->m_ComponentIndex) : 0;
        const ScriptInputAction* action = params->m_InputAction;
        if (!world || !action)
            return INPUT_RESULT_IGNORED;
        LabelComponent* c = GetComponent(world, *params->m_UserData);
        if (!c->m_Enabled || !(action->m_Flags & INPUT_ACTION_POINTER))
            return INPUT_RESULT_IGNORED;
        int32_t pick = -1;
        // Called before the stored tag numbers are used. If the layout had to be rebuilt, both are
        // -1 again, and a link still under the pointer is reported as hovered anew.
        qeFont::TextLayout* layout = GetLabelTextLayout(c);
        qeRender::HFontMap map = GetFontMap(c);
        if (layout && map)
        {
            // Undoes the label's transform, so the test can use the unscaled box. With no
            // rotation, scale 2 and translation (100, 50), a pointer at (140, 60) becomes (20, 5).
            // The w of 1 makes the translation count.
            qeVMath::Vector4 local = qeVMath::InvertMatrix4(c->m_WorldTransform) * qeVMath::Vector4(action->m_X, action->m_Y, 0.0f, 1.0f);
            uint32_t tag = PickTextLink(map, layout, local.x, local.y, c->m_Size.x, c->m_Size.y, c->m_Pivot);
            pick = tag == UINT32_MAX ? -1 : (int32_t)tag;
        }
        if (pick != c->m_HoveredTag)
        {
            // The old link is left before the new one is entered, so scripts see unhovered before
            // hovered when the pointer passes directly from one link to another.
            if (c->m_HoveredTag != -1)
            {
                SetLabelTagState(c, c->m_HoveredTag, 0);
                PostLabelLinkMessage(c, c->m_HoveredTag, qeGameSystemYDF::TextObjectUnhovered::m_YDFDescriptor);
            }
            c->m_HoveredTag = pick;
            if (pick != -1)
            {
                SetLabelTagState(c, pick, TEXT_LINK_HOVER);
                PostLabelLinkMessage(c, pick, qeGameSystemYDF::TextObjectHovered::m_YDFDescriptor);
            }
        }
        // Comes after the hover change so that the active state replaces the hover state just set.
        // A press beside the links starts nothing.
        if ((action->m_Flags & INPUT_ACTION_PRESSED) && pick != -1)
        {
            c->m_PressedTag = pick;
            SetLabelTagState(c, pick, TEXT_LINK_ACTIVE);
        }
        if (c->m_PressedTag == -1)
            return INPUT_RESULT_IGNORED;
        if (pick == c->m_PressedTag)
        {
            // Still held on the same link: the press is kept and waits for a later action with the
            // release.
            if (!(action->m_Flags & INPUT_ACTION_RELEASED))
                return INPUT_RESULT_IGNORED;
            // The pointer is still over the link after the click, so it returns to hover, not to
            // rest. An action that carries press and release together passes through here too and
            // counts as a click.
            SetLabelTagState(c, pick, TEXT_LINK_HOVER);
            c->m_PressedTag = -1;
            PostLabelLinkMessage(c, pick, qeGameSystemYDF::TextObjectClicked::m_YDFDescriptor);
            return INPUT_RESULT_IGNORED;
        }
        // The pointer left the pressed link: no click.
        SetLabelTagState(c, c->m_PressedTag, 0);
        // Cancels the press for good. Press link 2, slide to link 3 and release: link 3 gets hover
        // but no click, and sliding back to 2 before the release does not revive the press.
        c->m_PressedTag = -1;
        return INPUT_RESULT_IGNORED;
    }

    // ------------------------------------------------------------------ properties

    static bool IsVectorName(uint64_t id, const VectorPropertyNames& names)
    {
        return id == names.m_Whole || id == names.m_X || id == names.m_Y || id == names.m_Z || id == names.m_Fourth;
    }

    static uint32_t ArrayIndex(const PropertyOptions* options)
    {
        int32_t index = 0;
        // A missing option, a failed lookup or a negative index all mean the first array element.
        if (!options || GetPropertyOptionsIndex(options, 0, &index) != PROPERTY_RESULT_OK || index < 0)
            return 0;
        return (uint32_t)index;
    }

    static bool LabelFindConstant(void* user_data, uint64_t name_hash, qeRender::HConstant* out_constant)
    {
        LabelComponent* c = (LabelComponent*)user_data;
        // Returns false when the label has no set or the set lacks the name, which tells the
        // caller that this label does not override the constant.
        return c->m_RenderConstants && FindRenderConstant(c->m_RenderConstants, name_hash, out_constant);
    }

    static void LabelSetConstant(void* user_data, uint64_t name_hash, uint32_t array_index, uint32_t element_index,
                                 const PropertyVariant& variant)
    {
        LabelComponent* c = (LabelComponent*)user_data;
        // Made on the first constant that is set, so labels without overrides carry no set.
        // ReleaseComponent deletes it.
        if (!c->m_RenderConstants)
            c->m_RenderConstants = NewRenderConstantSet();
        MaterialResource* material = GetMaterial(c);
        SetRenderConstantElement(c->m_RenderConstants, material ? material->m_Material : 0, name_hash, array_index, element_index, variant);
        // Constants are part of the batch key, so the next render has to hash them again before
        // this label shares a batch.
        c->m_BatchKeyDirty = 1;
    }

    // Tries the label's own properties first and treats any remaining id as a constant of the
    // material. A label property therefore hides a material constant of the same name.
    static PropertyResult CompLabelGetProperty(const GetPropertyParams* params, PropertyValue* out_value)
    {
        LabelComponent* c = GetComponent((LabelWorld*)params->m_World, *params->m_UserData);
        uint64_t id = params->m_PropertyId;
        if (IsVectorName(id, LABEL_SCALE))
            return GetVector3Property(*out_value, id, c->m_Scale, LABEL_SCALE);
        if (IsVectorName(id, LABEL_SIZE))
            return GetVector3Property(*out_value, id, c->m_Size, LABEL_SIZE);
        if (IsVectorName(id, LABEL_COLOR))
            return GetVector4Property(*out_value, id, c->m_Color, LABEL_COLOR);
        if (IsVectorName(id, LABEL_OUTLINE))
            return GetVector4Property(*out_value, id, c->m_Outline, LABEL_OUTLINE);
        if (IsVectorName(id, LABEL_SHADOW))
            return GetVector4Property(*out_value, id, c->m_Shadow, LABEL_SHADOW);
        qeResource::HFactory factory = GetInstanceFactory(c->m_Instance);
        // Reports the material in effect, which is the resource's one when no override is set; the
        // font below works the same way.
        if (id == PROP_MATERIAL)
            return GetResourcePathProperty(factory, GetMaterial(c), *out_value);
        if (id == PROP_FONT)
            return GetResourcePathProperty(factory, GetFont(c), *out_value);
        if (id == PROP_LEADING)
            out_value->m_Variant = PropertyVariant::FromNumber(c->m_Leading);
        else if (id == PROP_TRACKING)
            out_value->m_Variant = PropertyVariant::FromNumber(c->m_Tracking);
        else if (id == PROP_LINE_BREAK)
            out_value->m_Variant = PropertyVariant::FromBoolean(c->m_LineBreak != 0);
        else if (id == PROP_TEXT)
            out_value->m_Variant = PropertyVariant::FromText(GetLabelText(c));
        else
        {
            MaterialResource* material = GetMaterial(c);
            if (!material || !material->m_Material)
                return PROPERTY_RESULT_NOT_FOUND;
            // The callback lets the label's own constants be looked up alongside those of the
            // material.
            return GetConstantProperty(material->m_Material, id, ArrayIndex(params->m_Options), *out_value, false, LabelFindConstant, c);
        }
        return PROPERTY_RESULT_OK;
    }

    static PropertyResult CompLabelSetProperty(const SetPropertyParams* params)
    {
        LabelComponent* c = GetComponent((LabelWorld*)params->m_World, *params->m_UserData);
        uint64_t id = params->m_PropertyId;
        const PropertyVariant& value = params->m_Value;
        if (IsVectorName(id, LABEL_SCALE))
            return SetVector3Property(id, value, &c->m_Scale, LABEL_SCALE);
        if (IsVectorName(id, LABEL_SIZE))
        {
            PropertyResult result = SetVector3Property(id, value, &c->m_Size, LABEL_SIZE);
            // A rejected value changes nothing that matters to the glyphs, so the layout is
            // dropped only on success. Width drives the line breaks and must lead to a new layout.
            if (result == PROPERTY_RESULT_OK)
                InvalidateLayout(c);
            return result;
        }
        if (IsVectorName(id, LABEL_COLOR))
            return SetVector4Property(id, value, &c->m_Color, LABEL_COLOR);
        if (IsVectorName(id, LABEL_OUTLINE))
            return SetVector4Property(id, value, &c->m_Outline, LABEL_OUTLINE);
        if (IsVectorName(id, LABEL_SHADOW))
            return SetVector4Property(id, value, &c->m_Shadow, LABEL_SHADOW);
        if (id == PROP_MATERIAL || id == PROP_FONT)
        {
            qeResource::HFactory factory = GetInstanceFactory(c->m_Instance);
            if (!factory)
                return PROPERTY_RESULT_RESOURCE_NOT_FOUND;
            bool font = id == PROP_FONT;
            // The expected extension keeps a font from landing in the material slot and the
            // reverse. The override slot of the component is passed, never the resource's pointer,
            // which other labels may share.
            PropertyResult result = SetResourceFromProperty(factory, value, font ? EXT_HASH_FONTC : EXT_HASH_MATERIALC,
                                                            font ? (void**)&c->m_Font : (void**)&c->m_Material);
            if (result == PROPERTY_RESULT_OK)
            {
                c->m_BatchKeyDirty = 1;
                // Glyph placement depends on the font but not on the material, so a new material
                // only renews the batch key.
                if (font)
                    InvalidateLayout(c);
            }
            return result;
        }
        if (id == PROP_LEADING || id == PROP_TRACKING)
        {
            // The type is tested before anything is written, so a mismatch leaves both the value
            // and the layout as they were.
            if (value.m_Type != PROPERTY_TYPE_NUMBER)
                return PROPERTY_RESULT_TYPE_MISMATCH;
            (id == PROP_LEADING ? c->m_Leading : c->m_Tracking) = (float)value.m_Number;
            InvalidateLayout(c);
            return PROPERTY_RESULT_OK;
        }
        if (id == PROP_LINE_BREAK)
        {
            if (value.m_Type != PROPERTY_TYPE_BOOLEAN)
                return PROPERTY_RESULT_TYPE_MISMATCH;
            c->m_LineBreak = value.m_Bool ? 1 : 0;
            InvalidateLayout(c);
            return PROPERTY_RESULT_OK;
        }
        if (id == PROP_TEXT)
        {
            if (value.m_Type != PROPERTY_TYPE_TEXT)
                return PROPERTY_RESULT_TYPE_MISMATCH;
            // SetLabelText copies the string and drops the layout itself, so no separate
            // invalidation is needed here.
            SetLabelText(c, value.m_Text);
            return PROPERTY_RESULT_OK;
        }
        MaterialResource* material = GetMaterial(c);
        if (!material || !material->m_Material)
            return PROPERTY_RESULT_NOT_FOUND;
        // Uses the same fallback as the getter; the value ends up in the label's own constant set
        // through LabelSetConstant, not in the shared material.
        return SetConstantProperty(material->m_Material, id, value, ArrayIndex(params->m_Options), LabelSetConstant, c);
    }

    // ------------------------------------------------------------------ scene-node inspection

    static bool CompLabelIterPropertiesNext(SceneNodePropertyIterator* iterator)
    {
        const LabelComponent* c = (const LabelComponent*)iterator->m_Node->m_Component;
        SceneNodeProperty& p = iterator->m_Property;
        // The property struct is reused from step to step, so leftovers of the previous property
        // are cleared first.
        memset((void*)&p, 0, sizeof(p));
        const qeVMath::Matrix4& w = c->m_WorldTransform;
        qeVMath::Vector3 world_size = qeVMath::GetMatrixColumnLengths(w);
        // The world matrix carries no size: "world_scale" divides it back out.
        qeVMath::Vector3 world_scale = world_size;
        float sx = c->m_Scale.x * c->m_Size.x, sy = c->m_Scale.y * c->m_Size.y;
        world_scale.x = sx != 0.0f ? world_size.x / sx : 0.0f;
        world_scale.y = sy != 0.0f ? world_size.y / sy : 0.0f;
        // Each call yields one property and moves the index on: the first call gives the position,
        // and the eleventh finds no case and ends the walk. New cases must continue the numbering
        // without a gap, or the walk stops early.
        switch (iterator->m_Index++)
        {
        case 0: SetSceneNodeVector(p, "position", &c->m_Position.x, 3); return true;
        case 1: SetSceneNodeVector(p, "rotation", &c->m_Rotation.x, 4); return true;
        case 2: SetSceneNodeVector(p, "scale", &c->m_Scale.x, 3); return true;
        case 3: SetSceneNodeVector(p, "size", &c->m_Size.x, 3); return true;
        case 4:
            p.m_NameHash = qeHashString64("text");
            p.m_Type = SCENE_NODE_PROPERTY_TYPE_TEXT;
            // Hands out the label's own pointer, which becomes invalid once the text is changed or
            // the resource replaced.
            p.m_Value.m_Text = GetLabelText(c);
            return true;
        case 5: SetSceneNodeVector(p, "world_position", &w.m_Col[3].x, 3); return true;
        case 6:
        {
            // The rotation has to be taken out of the combined matrix, since the component stores
            // only its local one.
            qeVMath::Transform t = qeVMath::DecomposeMatrix(w);
            SetSceneNodeVector(p, "world_rotation", &t.m_Rotation.x, 4);
            return true;
        }
        case 7: SetSceneNodeVector(p, "world_scale", &world_scale.x, 3); return true;
        case 8: SetSceneNodeVector(p, "world_size", &world_size.x, 3); return true;
        case 9:
            SetSceneNodeBoolean(p, "enabled", c->m_Enabled != 0);
            return true;
        default:
            return false;
        }
    }

    static bool CompLabelIterProperties(void* iterator, void* node)
    {
        return StartComponentPropertyWalk(iterator, node, CompLabelIterPropertiesNext);
    }

    // ------------------------------------------------------------------ registration

    void SetupLabelComponentType(ComponentType* type, LabelContext* context)
    {
        type->SetContext(context);
        // The callbacks depend on this storage: CompLabelCreate writes the pool index there, and
        // nearly all the others read it to find their component.
        type->SetStoresComponentUserData(true);
        // UpdateLabelTransforms multiplies by the instance's world matrix, so that matrix has to
        // be available when labels are updated.
        type->SetRequiresWorldTransforms(true);
        type->SetUpdateOrder(LABEL_UPDATE_ORDER);
        type->SetNewWorldFunction(CompLabelNewWorld);
        type->SetDeleteWorldFunction(CompLabelDeleteWorld);
        type->SetCreateFunction(CompLabelCreate);
        type->SetDestroyFunction(CompLabelDestroy);
        type->SetAddToUpdateFunction(CompLabelAddToUpdate);
        type->SetGetComponentFunction(CompLabelGetComponent);
        type->SetUpdateFunction(CompLabelUpdate);
        type->SetLateUpdateFunction(CompLabelLateUpdate);
        type->SetRenderFunction(CompLabelRender);
        type->SetOnMessageFunction(CompLabelOnMessage);
        type->SetOnInputFunction(CompLabelOnInput);
        type->SetOnReloadFunction(CompLabelOnReload);
        type->SetGetPropertyFunction(CompLabelGetProperty);
        type->SetSetPropertyFunction(CompLabelSetProperty);
        type->SetSceneNodePropertiesFunction(CompLabelIterProperties);
    }

    static Result CompLabelCreateType(const ComponentTypeCreateContext* context, ComponentType* type)
    {
        void* const* label_context = context->m_Contexts.Get(qeHashString64("labelc"));
        // Both tests are needed: the first covers a name that is not registered, the second a
        // registered name whose context is null.
        if (label_context && *label_context)
        {
            SetupLabelComponentType(type, (LabelContext*)*label_context);
            return RESULT_OK;
        }
        // Without settings (a register made outside the engine): the defaults.
        static LabelContext defaults;
        // The context has static storage because the component type keeps a pointer to it long
        // after this function has returned.
        defaults.m_RenderContext = GetTypeRenderContext(context);
        defaults.m_MaxLabelCount = DEFAULT_MAX_LABEL_COUNT;
        defaults.m_Subpixels = 1;
        SetupLabelComponentType(type, &defaults);
        return RESULT_OK;
    }

    // Static because registration links this very object into a list, so it has to live as long as
    // the list is used.
    static ComponentTypeDescriptor g_LabelComponentTypeDescriptor;

    void RegisterLabelComponentType()
    {
        // Linking the descriptor twice would make the list a loop.
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        AddComponentTypeDescriptor(&g_LabelComponentTypeDescriptor, "labelc", CompLabelCreateType, 0);
    }
}
