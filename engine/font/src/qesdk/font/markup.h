#pragma once
// Rich-text markup: UTF-8 text with XML-like tags (colour, size, outline,
// shadow, gradient, decorations, animated effects, links, inline sprites).
//
// A parse turns the text into a MarkupDocument: a copy of the source, the
// decoded code points, the tree of tag elements with their attributes, and
// runs telling which innermost element each code point belongs to. The parser
// knows nothing of fonts; the style runs and the layout read the document.
// Every position is a byte offset into the source; names and values are at
// most 65535 bytes, a document holds at most 65535 elements (the root
// included) and 65535 attributes. Nothing is logged: callers decide whether
// a failure is worth a line or whether to fall back to the raw text.
// Reentrant: a parse touches only its own document.
#include <stdint.h>
#include <qesdk/ylib/array.h>

namespace qeFont
{
    // A piece of the source text.
    struct MarkupSpan
    {
        uint32_t m_Offset;
        uint16_t m_Length;
    };

    enum MarkupTagKind
    {
        MARKUP_TAG_NONE     = 0,   // the root element
        MARKUP_TAG_COLOR    = 1,   // "color"
        MARKUP_TAG_GRADIENT = 2,   // "gradient"
        MARKUP_TAG_LINK     = 3,   // "link"
        MARKUP_TAG_OUTLINE  = 4,   // "outline"
        MARKUP_TAG_SHADOW   = 5,   // "shadow"
        MARKUP_TAG_SHAKE    = 6,   // "shake"
        MARKUP_TAG_SIZE     = 7,   // "size"
        MARKUP_TAG_SPRITE   = 8,   // "sprite"
        MARKUP_TAG_STRIKE   = 9,   // "strike"
        MARKUP_TAG_UL       = 10,  // "ul"
        MARKUP_TAG_WAVE     = 11,  // "wave"
        MARKUP_TAG_COUNT    = 12,
    };

    enum MarkupAttributeKind
    {
        MARKUP_ATTR_UNKNOWN    = 0,   // a name the parser does not know (link and sprite take any)
        MARKUP_ATTR_TAG_VALUE  = 1,   // the tag's own value: <color=#ff0000>
        MARKUP_ATTR_AMPLITUDE  = 2,
        MARKUP_ATTR_BL         = 3,
        MARKUP_ATTR_BLUR       = 4,
        MARKUP_ATTR_BOTTOM     = 5,
        MARKUP_ATTR_BR         = 6,
        MARKUP_ATTR_COLOR      = 7,
        MARKUP_ATTR_DIRECTION  = 8,
        MARKUP_ATTR_FIT        = 9,
        MARKUP_ATTR_HEIGHT     = 10,
        MARKUP_ATTR_HZ         = 11,
        MARKUP_ATTR_ID         = 12,
        MARKUP_ATTR_LEFT       = 13,
        MARKUP_ATTR_PATTERN    = 14,
        MARKUP_ATTR_RIGHT      = 15,
        MARKUP_ATTR_SIZE       = 16,
        MARKUP_ATTR_TL         = 17,
        MARKUP_ATTR_TOP        = 18,
        MARKUP_ATTR_TR         = 19,
        MARKUP_ATTR_VALUE      = 20,
        MARKUP_ATTR_WAVELENGTH = 21,
        MARKUP_ATTR_WIDTH      = 22,
        MARKUP_ATTR_X          = 23,
        MARKUP_ATTR_Y          = 24,
        MARKUP_ATTR_ALPHA      = 25,
        MARKUP_ATTR_COUNT      = 26,
    };

    enum MarkupKeyword
    {
        MARKUP_KEYWORD_NONE    = 0,
        MARKUP_KEYWORD_DASHED  = 1,
        MARKUP_KEYWORD_FORWARD = 2,
        MARKUP_KEYWORD_GLYPH   = 3,
        MARKUP_KEYWORD_REVERSE = 4,
        MARKUP_KEYWORD_SOLID   = 5,
        MARKUP_KEYWORD_SPAN    = 6,
        MARKUP_KEYWORD_COUNT   = 7,
    };

    enum MarkupResult
    {
        MARKUP_RESULT_OK             = 0,
        MARKUP_RESULT_INCOMPLETE     = 1,   // the text ended inside a construct
        MARKUP_RESULT_SYNTAX_ERROR   = 2,
        MARKUP_RESULT_INVALID_INPUT  = 3,   // bad arguments, bad UTF-8
        MARKUP_RESULT_LIMIT_EXCEEDED = 4,
    };

    enum MarkupErrorCode
    {
        MARKUP_ERROR_NONE                   = 0,
        MARKUP_ERROR_UNEXPECTED_END         = 1,
        MARKUP_ERROR_UNCLOSED_TAG           = 3,
        MARKUP_ERROR_UNEXPECTED_CHARACTER   = 4,
        MARKUP_ERROR_INVALID_ATTRIBUTE      = 5,
        MARKUP_ERROR_UNMATCHED_CLOSING_TAG  = 7,
        MARKUP_ERROR_MISMATCHED_CLOSING_TAG = 8,
        MARKUP_ERROR_INVALID_ENCODING       = 9,
        MARKUP_ERROR_LIMIT                  = 10,
        MARKUP_ERROR_UNKNOWN_TAG            = 12,
        MARKUP_ERROR_ATTRIBUTE_NOT_ALLOWED  = 13,
        MARKUP_ERROR_INVALID_KEYWORD        = 14,
    };

    // Where and why a parse failed; zeroed on entry of every call that takes it.
    struct MarkupError
    {
        uint32_t m_Position;   // byte offset into the source
        uint32_t m_Code;       // MarkupErrorCode
    };

    struct MarkupElement
    {
        MarkupSpan m_Name;            // the tag name (root: 0, 0)
        uint16_t   m_Parent;          // enclosing element; 0xFFFF for the root
        uint16_t   m_FirstAttribute;  // the element's attributes are stored consecutively
        uint16_t   m_AttributeCount;
        uint8_t    m_Kind;            // MarkupTagKind
        uint32_t   m_FirstCodePoint;  // code points before the element's content
        uint32_t   m_CodePointCount;  // code points inside it (a lone sprite covers its U+FFFC)
    };

    struct MarkupAttribute
    {
        MarkupSpan m_Name;      // a tag's own value: the '=' with length 0
        MarkupSpan m_Value;     // without quotes; values stay text
        uint8_t    m_Kind;      // MarkupAttributeKind
        uint8_t    m_Keyword;   // MarkupKeyword of "direction", "fit" and "pattern"
    };

    // Consecutive code points with the same innermost element.
    struct MarkupRun
    {
        uint32_t m_FirstCodePoint;
        uint32_t m_CodePointCount;
        uint16_t m_Element;
    };

    struct MarkupDocument
    {
        qeArray<char>            m_Text;         // the source and a NUL
        qeArray<uint32_t>        m_CodePoints;   // with inserted placeholders (U+FFFC, U+FFFD)
        qeArray<MarkupRun>       m_Runs;
        qeArray<MarkupElement>   m_Elements;     // entry 0 is the root
        qeArray<MarkupAttribute> m_Attributes;
    };

    static const uint16_t MARKUP_NO_PARENT = 0xFFFF;
    static const uint32_t MARKUP_OBJECT_REPLACEMENT = 0xFFFC;   // stands for an inline sprite
    static const uint32_t MARKUP_REPLACEMENT_CHARACTER = 0xFFFD; // what a tag list styles

    // Parsing
    // Rich text. On success the caller owns *out_document; on failure it is null.
    MarkupResult ParseTextMarkup(const char* text, uint32_t length, MarkupDocument** out_document, MarkupError* error);
    // Opening tags and white space only, as named styles are written. The tags
    // stay open and together style one U+FFFD.
    MarkupResult ParseMarkupTagList(const char* text, uint32_t length, MarkupDocument** out_document, MarkupError* error);
    // Frees a document; null is ignored.
    void DeleteMarkupDocument(MarkupDocument* document);

    // Reading a document
    const char*            GetMarkupText(const MarkupDocument* document);            // NUL-terminated copy of the source
    uint32_t               GetMarkupTextLength(const MarkupDocument* document);      // without the NUL
    const uint32_t*        GetMarkupCodePoints(const MarkupDocument* document);
    uint32_t               GetMarkupCodePointCount(const MarkupDocument* document);
    const MarkupRun*       GetMarkupRuns(const MarkupDocument* document);
    uint32_t               GetMarkupRunCount(const MarkupDocument* document);
    const MarkupElement*   GetMarkupElements(const MarkupDocument* document);
    uint32_t               GetMarkupElementCount(const MarkupDocument* document);    // the root included
    const MarkupAttribute* GetMarkupAttributes(const MarkupDocument* document);
    uint32_t               GetMarkupAttributeCount(const MarkupDocument* document);

    // Filtering
    // Writes the text with all markup kept and only the characters found in
    // the code point set (a '&' written as one byte comes out as "&amp;").
    // The output is not NUL-terminated; the capacity must be at least the
    // length. Bad arguments or a full output: MARKUP_RESULT_LIMIT_EXCEEDED
    // with MARKUP_ERROR_LIMIT at the capacity; a parse failure as the parse gave it.
    MarkupResult FilterMarkupCodePoints(const char* text, uint32_t length, const uint32_t* code_points, uint32_t code_point_count,
                                        char* output, uint32_t capacity, uint32_t* out_length, MarkupError* error);

    // Words
    const char* GetMarkupTagName(MarkupTagKind kind);                 // "color", ...; "" for the root
    const char* GetMarkupAttributeName(MarkupAttributeKind kind);     // "amplitude", ...; "" for unknown and the tag value
    const char* GetMarkupKeywordName(MarkupKeyword keyword);          // "dashed", ...; "" for none
    const char* GetMarkupResultText(MarkupResult result);             // "MARKUP_RESULT_OK", ...
    const char* GetMarkupErrorText(uint32_t code);                    // "MARKUP_ERROR_NONE", ...; "MARKUP_ERROR_<unknown>"
}
