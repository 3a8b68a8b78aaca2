#pragma once
// Rich-text style runs: a parsed markup document resolved into flat tables
// the layout and the glyph vertices read. Each run of the document gets a
// shared style record, the list of colour and motion effects over it and its
// decorations; every link and sprite element becomes a tag record.
//
// Tags that break their rules are not errors: each gives one warning and is
// ignored with everything nested in it. Tables hold at most 65535 records
// (16-bit indices); passing that fails the build, and the layout then lays
// the text out plain. The same tag rules compile a font's named style from a
// list of opening tags.
#include <stdint.h>
#include <qesdk/ylib/array.h>
#include <qesdk/font/markup.h>
#include <qesdk/font/layout_settings.h>

namespace qeFont
{
    // Which fields of a StyleDescription the markup set.
    enum StyleFlags
    {
        STYLE_FLAG_FACE_COLOR    = 0x1,
        STYLE_FLAG_FONT_SIZE     = 0x2,   // with its unit
        STYLE_FLAG_OUTLINE_COLOR = 0x4,
        STYLE_FLAG_OUTLINE_WIDTH = 0x8,
        STYLE_FLAG_SHADOW_COLOR  = 0x10,
        STYLE_FLAG_SHADOW_X      = 0x20,
        STYLE_FLAG_SHADOW_Y      = 0x40,
        STYLE_FLAG_SHADOW_BLUR   = 0x80,
        STYLE_FLAG_OUTLINE_ALPHA = 0x100,
        STYLE_FLAG_SHADOW_ALPHA  = 0x200,
    };

    // How a font size combines with the text's base size b.
    enum FontSizeUnit
    {
        FONT_SIZE_UNIT_ABSOLUTE = 0,   // the size itself
        FONT_SIZE_UNIT_SCALE    = 1,   // size × b ("150%", "1.5em")
        FONT_SIZE_UNIT_OFFSET   = 2,   // b + size ("+4", "-2")
    };

    struct StyleDescription
    {
        float    m_FaceColor[4];      // RGBA
        float    m_OutlineColor[4];
        float    m_ShadowColor[4];
        float    m_FontSize;
        float    m_OutlineWidth;
        float    m_ShadowX;
        float    m_ShadowY;
        float    m_ShadowBlur;
        float    m_OutlineAlpha;
        float    m_ShadowAlpha;
        uint32_t m_Flags;             // StyleFlags
        uint32_t m_FontSizeUnit;      // FontSizeUnit
    };

    enum StyleEffectType
    {
        STYLE_EFFECT_GRADIENT = 0,
        STYLE_EFFECT_WAVE     = 1,
        STYLE_EFFECT_SHAKE    = 2,
    };

    enum StyleEffectClass
    {
        STYLE_EFFECT_CLASS_COLOR  = 1,
        STYLE_EFFECT_CLASS_MOTION = 2,
    };

    // Fit of an effect: per glyph or over the whole span it covers.
    enum StyleEffectFit
    {
        EFFECT_FIT_GLYPH = 0,
        EFFECT_FIT_SPAN  = 1,
        EFFECT_FIT_AUTO  = 2,   // a gradient that did not say
    };

    enum GradientMode
    {
        GRADIENT_MODE_HORIZONTAL = 0,   // "left" and "right"
        GRADIENT_MODE_VERTICAL   = 1,   // "bottom" and "top"
        GRADIENT_MODE_CORNERS    = 2,   // "bl", "br", "tl" and "tr"
    };

    struct GradientEffect
    {
        float   m_Colors[4][4];   // RGBA at the corners bottom left, bottom right, top left, top right
        float   m_Speed;          // "hz" times the direction (+1 forward, -1 reverse)
        uint8_t m_Fit;            // StyleEffectFit
        uint8_t m_Mode;           // GradientMode
    };

    struct WaveEffect
    {
        float   m_Amplitude;
        float   m_Speed;
        float   m_Wavelength;
        uint8_t m_Fit;
    };

    struct ShakeEffect
    {
        float   m_Amplitude;
        float   m_Speed;
        uint8_t m_Fit;
    };

    struct StyleEffect
    {
        union
        {
            GradientEffect m_Gradient;
            WaveEffect     m_Wave;
            ShakeEffect    m_Shake;
            uint8_t        m_Data[72];    // unused bytes are zero
        };
        uint32_t m_FirstCodePoint;        // the text of the element the effect came from
        uint32_t m_CodePointCount;
        uint16_t m_Type;                  // StyleEffectType
        uint16_t m_Class;                 // StyleEffectClass
    };

    enum DecorationFlags
    {
        DECORATION_UNDERLINE = 1 << 0,
        DECORATION_STRIKE    = 1 << 1,
    };

    enum DecorationPattern
    {
        DECORATION_PATTERN_SOLID  = 0,
        DECORATION_PATTERN_DASHED = 1,
    };

    // The three decoration bytes of a text or a named style.
    struct StyleDecoration
    {
        uint8_t m_Flags;              // DecorationFlags
        uint8_t m_UnderlinePattern;   // DecorationPattern
        uint8_t m_StrikePattern;
    };

    struct TextRun
    {
        uint32_t m_FirstCodePoint;
        uint32_t m_CodePointCount;
        uint16_t m_Style;                 // index into the style records
        uint16_t m_FirstEffect;           // into the effect index list, outermost effect first
        uint16_t m_EffectCount;
        uint8_t  m_Decorations;           // DecorationFlags in force
        uint8_t  m_MarkupDecorations;     // those the markup set
        uint8_t  m_UnderlinePattern;
        uint8_t  m_StrikePattern;
        uint8_t  m_InsideTag;             // inside a link or sprite element
    };

    // One link or sprite element.
    struct TextTag
    {
        void*    m_Image;                 // the inline-image callback's; null for links
        uint64_t m_Id;                    // hash of "id", else (index + 1) | TEXT_TAG_ID_GENERATED
        float    m_Width;
        float    m_Height;
        uint32_t m_FirstCodePoint;
        uint32_t m_CodePointCount;
        uint16_t m_FirstAttribute;
        uint16_t m_AttributeCount;
        uint64_t m_Kind;                  // hash of "link" or "sprite"
    };

    static const uint64_t TEXT_TAG_ID_GENERATED = 1ull << 63;

    // Offsets and lengths into the string pool.
    struct TextTagAttribute
    {
        uint32_t m_NameOffset;
        uint32_t m_ValueOffset;
        uint16_t m_NameLength;
        uint16_t m_ValueLength;
    };

    // The output of a build; the layout takes the arrays over by swapping.
    struct StyleRunTables
    {
        qeArray<StyleDescription> m_Styles;
        qeArray<StyleEffect>      m_Effects;
        qeArray<uint16_t>         m_EffectIndices;
        qeArray<TextRun>          m_Runs;
        qeArray<char>             m_StringPool;     // the document's source and its NUL (only with tags)
        qeArray<TextTag>          m_Tags;
        qeArray<TextTagAttribute> m_TagAttributes;
    };
    typedef StyleRunTables RichTextData;

    // The named styles a build reads, answered by the font collection the
    // text is laid out with. Either callback may be null (no such styles).
    struct StyleSource
    {
        void* m_Context;
        // The style of a name hash, or null.
        const StyleDescription* (*m_FindStyle)(void* context, uint64_t name_hash);
        // The style's decoration, or null when it has none.
        const StyleDecoration*  (*m_FindDecoration)(void* context, uint64_t name_hash);
    };

    // Building
    // Resolves a document into run tables (emptied first) against the
    // settings' base size and starting style. False when a table would pass
    // 65535 records or an inline sprite gets no image or a bad size.
    bool BuildStyleRuns(const StyleSource* styles, const MarkupDocument* document, const LayoutSettings* settings,
                        StyleRunTables* out);
    inline bool BuildRichText(const StyleSource* styles, const MarkupDocument* document, const LayoutSettings* settings,
                              RichTextData* out)
    {
        return BuildStyleRuns(styles, document, settings, out);
    }

    // Compiles a list of opening tags into one style: its description, its
    // effects (emptied first) and, when asked for, its decoration. A font
    // size stays unresolved (with its unit) until a text is laid out. False
    // with the parser's error, or with MARKUP_ERROR_UNEXPECTED_CHARACTER at
    // the '<' of the first tag that breaks its rule; nothing is produced then.
    bool CompileStyleMarkup(const char* markup, uint32_t length, StyleDescription* out_style,
                            qeArray<StyleEffect>* out_effects, StyleDecoration* out_decoration, MarkupError* error);
    inline bool ParseStyleMarkup(const char* markup, uint32_t length, StyleDescription* out_style,
                                 qeArray<StyleEffect>* out_effects, StyleDecoration* out_decoration, MarkupError* error)
    {
        return CompileStyleMarkup(markup, length, out_style, out_effects, out_decoration, error);
    }

    // Value readers
    bool ParseMarkupNumber(const char* text, uint32_t length, float* out);                       // decimal, finite, 1-63 bytes
    bool ParseMarkupColor(const char* text, uint32_t length, float out_rgba[4]);                 // "#RRGGBB" or "#RRGGBBAA"
    bool ParseMarkupFontSize(const char* text, uint32_t length, float* out_size, uint32_t* out_unit); // "12", "150%", "2em", "12px", "+4"
    bool ParseMarkupLength(const char* text, uint32_t length, float base, float* out);           // "32", "32px", "50%", "2em" against base
}
