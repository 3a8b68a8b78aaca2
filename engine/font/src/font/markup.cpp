// One pass over the bytes, no backtracking. Names are recognised by their
// 64-bit hash, computed once per name and compared with the hashes of the
// known words, so matching is exact and case-sensitive.
#include <qesdk/font/markup.h>

#include <stdlib.h>
#include <string.h>
#include <algorithm>

#include <qesdk/ylib/hash.h>

namespace qeFont
{
    // Turns text with inline tags into a document of flat arrays: decoded code points, runs that
    // name the innermost element of each stretch, elements linked by parent index, and their
    // attributes. ParseBody walks the bytes with one Cursor, handing tags to ParseTag and
    // ParseAttributes and everything else to DecodeCharacter; both paths share the cursor's
    // position and its current element. An error ends the parse at once and the half-built
    // document is deleted, so callers get a complete document or none. FilterMarkupCodePoints runs
    // the same parse with a source span recorded per code point, then rewrites the text without
    // the unwanted characters. A document returned by the parse functions stays valid until
    // DeleteMarkupDocument.
    static_assert(sizeof(MarkupSpan) == 8, "span record");
    static_assert(sizeof(MarkupElement) == 24, "element record");
    static_assert(sizeof(MarkupAttribute) == 20, "attribute record");
    static_assert(sizeof(MarkupRun) == 12, "run record");

    // Elements and attributes stop at 65535 records each, so the highest index is 65534, and the
    // first-attribute index of a tag without attributes still fits when it equals the array size.
    // The root takes one element record, which leaves 65534 for tags.
    static const uint32_t MAX_RECORDS = 0xFFFF;   // 16-bit indices and counts
    // Applies to attribute values as well as names, because both are stored as a MarkupSpan whose
    // length has 16 bits.
    static const uint32_t MAX_NAME_LENGTH = 0xFFFF;
    static const uint32_t FIRST_CAPACITY = 8;

    // Indexed by tag kind, so the order must follow the enum. A slot left without an initialiser
    // would be a null pointer, which the strlen in WordHashes would then read.
    static const char* const TAG_NAMES[MARKUP_TAG_COUNT] = {
        "", "color", "gradient", "link", "outline", "shadow", "shake", "size", "sprite", "strike", "ul", "wave",
    };
    // Indexed by attribute kind. Lookup goes through the slots one by one, so the words need not
    // be sorted, but each must sit at the index of its enum value.
    static const char* const ATTRIBUTE_NAMES[MARKUP_ATTR_COUNT] = {
        "", "", "amplitude", "bl", "blur", "bottom", "br", "color", "direction", "fit", "height", "hz", "id",
        "left", "pattern", "right", "size", "tl", "top", "tr", "value", "wavelength", "width", "x", "y", "alpha",
    };
    static const char* const KEYWORD_NAMES[MARKUP_KEYWORD_COUNT] = {
        "", "dashed", "forward", "glyph", "reverse", "solid", "span",
    };

    // Hashes of the known words. The slots without a word (the root, the tag's
    // own value, no keyword) stay 0 and are never compared.
    struct WordHashes
    {
        uint64_t m_Tags[MARKUP_TAG_COUNT];
        uint64_t m_Attributes[MARKUP_ATTR_COUNT];
        uint64_t m_Keywords[MARKUP_KEYWORD_COUNT];

        // Hashes the tables with the same function that HashSpan uses on the input; the two must
        // stay the same or no word would be recognised.
        WordHashes()
        {
            for (uint32_t i = 0; i < MARKUP_TAG_COUNT; ++i)
                m_Tags[i] = i ? qeHashBufferNoReverse64(TAG_NAMES[i], (uint32_t)strlen(TAG_NAMES[i])) : 0;
            // Skips the slots up to and including the tag's own value, which are empty strings
            // here and are set by the '=' branch of ParseAttributes instead of by name.
            for (uint32_t i = 0; i < MARKUP_ATTR_COUNT; ++i)
                m_Attributes[i] = i > MARKUP_ATTR_TAG_VALUE ? qeHashBufferNoReverse64(ATTRIBUTE_NAMES[i], (uint32_t)strlen(ATTRIBUTE_NAMES[i])) : 0;
            for (uint32_t i = 0; i < MARKUP_KEYWORD_COUNT; ++i)
                m_Keywords[i] = i ? qeHashBufferNoReverse64(KEYWORD_NAMES[i], (uint32_t)strlen(KEYWORD_NAMES[i])) : 0;
        }
    };

    static const WordHashes& Words()
    {
        // Built on the first call and shared by later parses. The language guarantees that a
        // function-local static is constructed once, even when several threads arrive together.
        static const WordHashes words;
        return words;
    }

    // Which attribute kinds each tag takes (bit per MarkupAttributeKind).
    // Link and sprite take any named attribute and are handled apart.
    static uint32_t AllowedAttributes(uint8_t tag)
    {
        // The mask has 32 bits, so attribute kinds must stay below 32 for the shift to be valid.
        #define QE_BIT(kind) (1u << (kind))
        switch (tag)
        {
        case MARKUP_TAG_COLOR:
        // Both spellings are accepted: the value directly after the tag name, as in color=red, and
        // a separate value attribute.
        case MARKUP_TAG_SIZE:     return QE_BIT(MARKUP_ATTR_TAG_VALUE) | QE_BIT(MARKUP_ATTR_VALUE);
        case MARKUP_TAG_OUTLINE:  return QE_BIT(MARKUP_ATTR_COLOR) | QE_BIT(MARKUP_ATTR_SIZE) | QE_BIT(MARKUP_ATTR_ALPHA);
        case MARKUP_TAG_SHADOW:   return QE_BIT(MARKUP_ATTR_BLUR) | QE_BIT(MARKUP_ATTR_COLOR) | QE_BIT(MARKUP_ATTR_X) |
                                         QE_BIT(MARKUP_ATTR_Y) | QE_BIT(MARKUP_ATTR_ALPHA);
        case MARKUP_TAG_GRADIENT: return QE_BIT(MARKUP_ATTR_BL) | QE_BIT(MARKUP_ATTR_BOTTOM) | QE_BIT(MARKUP_ATTR_BR) |
                                         QE_BIT(MARKUP_ATTR_DIRECTION) | QE_BIT(MARKUP_ATTR_FIT) | QE_BIT(MARKUP_ATTR_HZ) |
                                         QE_BIT(MARKUP_ATTR_LEFT) | QE_BIT(MARKUP_ATTR_RIGHT) | QE_BIT(MARKUP_ATTR_TL) |
                                         QE_BIT(MARKUP_ATTR_TOP) | QE_BIT(MARKUP_ATTR_TR);
        case MARKUP_TAG_WAVE:     return QE_BIT(MARKUP_ATTR_AMPLITUDE) | QE_BIT(MARKUP_ATTR_DIRECTION) | QE_BIT(MARKUP_ATTR_FIT) |
                                         QE_BIT(MARKUP_ATTR_HZ) | QE_BIT(MARKUP_ATTR_WAVELENGTH);
        case MARKUP_TAG_SHAKE:    return QE_BIT(MARKUP_ATTR_AMPLITUDE) | QE_BIT(MARKUP_ATTR_FIT) | QE_BIT(MARKUP_ATTR_HZ);
        case MARKUP_TAG_STRIKE:
        case MARKUP_TAG_UL:       return QE_BIT(MARKUP_ATTR_PATTERN);
        // Link and sprite end up here too, but ParseAttributes does not consult the mask for them.
        default:                  return 0;
        }
        #undef QE_BIT
    }

    // The state of one parse, passed to all the steps. Offsets are bytes into m_Text, while code
    // points are counted separately in the document.
    struct Cursor
    {
        MarkupDocument*     m_Document;
        // Points into the document's text array, which must not be resized while the cursor is in
        // use.
        const char*         m_Text;     // the document's copy, NUL-terminated
        uint32_t            m_Size;     // without the NUL
        uint32_t            m_Position;
        // Index into the document's elements; 0 is the root, meaning that no tag is open.
        uint16_t            m_Current;  // innermost open element
        // Set for a bare list of opening tags, where text, closing tags and self-closed tags are
        // refused.
        bool                m_TagList;
        qeArray<MarkupSpan>* m_Spans;   // one per appended code point, when asked for
        MarkupError         m_Error;
    };

    // Records the error and hands the result back, so a caller can fail with a single return. The
    // position is a byte offset into the input, and a failed step is not resumed.
    static MarkupResult Fail(Cursor* c, MarkupResult result, MarkupErrorCode code, uint32_t position)
    {
        c->m_Error.m_Code = code;
        c->m_Error.m_Position = position;
        return result;
    }

    // Makes room for one more record before pushing it. Growing may move the storage, so a
    // reference into the array should not be used after this call, nor passed in as the value.
    template <typename T>
    static void PushGrowing(qeArray<T>& array, const T& value)
    {
        array.GrowFor(1, FIRST_CAPACITY, UINT32_MAX);
        array.Push(value);
    }

    // Works on the four ASCII blanks directly, so the result does not depend on the C locale as
    // isspace would.
    static bool IsSpace(char ch)
    {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
    }

    static bool IsLetter(char ch)
    {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    }

    // Stops at the end of the text without reporting it; callers test the position themselves
    // before reading a byte.
    static void SkipSpace(Cursor* c)
    {
        while (c->m_Position < c->m_Size && IsSpace(c->m_Text[c->m_Position]))
            ++c->m_Position;
    }

    // A tag or attribute name at the position; an empty span when none starts there.
    static MarkupResult ReadName(Cursor* c, MarkupSpan* name)
    {
        uint32_t start = c->m_Position;
        uint32_t end = start;
        // The first byte must be a letter or underscore. Digits, '-' and ':' are accepted from the
        // second byte on, so "a1" is a name and "1a" gives an empty span.
        if (end < c->m_Size && (IsLetter(c->m_Text[end]) || c->m_Text[end] == '_'))
        {
            ++end;
            while (end < c->m_Size)
            {
                char ch = c->m_Text[end];
                if (!(IsLetter(ch) || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == ':'))
                    break;
                ++end;
            }
        }
        // Checked before the narrowing cast below, which would otherwise turn a name of 65536
        // bytes into length 0.
        if (end - start > MAX_NAME_LENGTH)
            return Fail(c, MARKUP_RESULT_LIMIT_EXCEEDED, MARKUP_ERROR_LIMIT, start);
        name->m_Offset = start;
        name->m_Length = (uint16_t)(end - start);
        // The position moves only on success. An empty name leaves it where it was, so the caller
        // decides which error that is.
        c->m_Position = end;
        return MARKUP_RESULT_OK;
    }

    static uint64_t HashSpan(const Cursor* c, MarkupSpan span)
    {
        return qeHashBufferNoReverse64(c->m_Text + span.m_Offset, span.m_Length);
    }

    // Adds one character and keeps the runs in step: they cover the code points in order without
    // gaps. For "ab<ul>c</ul>d" the runs are 0 to 1 on the root, 2 on element 1 and 3 on the root
    // again. The span tells which source bytes the character came from, with length 0 for a
    // placeholder that has none.
    static void AppendCodePoint(Cursor* c, uint32_t code_point, uint32_t span_offset, uint32_t span_length)
    {
        MarkupDocument* doc = c->m_Document;
        uint32_t index = doc->m_CodePoints.Size();
        PushGrowing(doc->m_CodePoints, code_point);
        // Pushed together with the code point, so spans[i] describes code point i; the filter
        // relies on this pairing.
        if (c->m_Spans)
        {
            MarkupSpan span = {span_offset, (uint16_t)span_length};
            PushGrowing(*c->m_Spans, span);
        }
        if (!doc->m_Runs.Empty())
        {
            MarkupRun& last = doc->m_Runs.Back();
            // A run is extended only while the same element is innermost. Text after a closed
            // child therefore starts a new run, even though the parent also owns the run before
            // the child.
            if (last.m_Element == c->m_Current && last.m_FirstCodePoint + last.m_CodePointCount == index)
            {
                ++last.m_CodePointCount;
                return;
            }
        }
        MarkupRun run = {index, 1, c->m_Current};
        PushGrowing(doc->m_Runs, run);
    }

    struct Entity
    {
        const char* m_Text;
        uint32_t    m_Length;
        uint32_t    m_CodePoint;
    };

    // Each length must equal that of its text including '&' and ';', since it is used for the
    // comparison, for the advance and for the source span.
    static const Entity ENTITIES[] = {
        {"&amp;", 5, '&'}, {"&apos;", 6, '\''}, {"&gt;", 4, '>'}, {"&lt;", 4, '<'}, {"&quot;", 6, '"'},
    };

    // Decodes one entity or one UTF-8 sequence at the position and appends it. The caller makes
    // sure that at least one byte is left. On failure the position stays at the first byte of the
    // sequence.
    static MarkupResult DecodeCharacter(Cursor* c)
    {
        const uint8_t* bytes = (const uint8_t*)c->m_Text;
        uint32_t start = c->m_Position;
        uint32_t left = c->m_Size - start;
        uint8_t lead = bytes[start];

        if (lead == '&')
        {
            for (const Entity& entity : ENTITIES)
            {
                // The length test comes first so that an entity cut off by the end of the text
                // does not match. An '&' that starts none of the five entities falls through and
                // is kept as an ordinary character.
                if (left >= entity.m_Length && memcmp(c->m_Text + start, entity.m_Text, entity.m_Length) == 0)
                {
                    AppendCodePoint(c, entity.m_CodePoint, start, entity.m_Length);
                    c->m_Position += entity.m_Length;
                    return MARKUP_RESULT_OK;
                }
            }
        }

        uint32_t length;
        uint32_t code_point;
        uint32_t minimum;
        // The lead byte gives the sequence length, its own payload bits and the smallest value
        // that needs that length. Bytes 0x80 to 0xBF, which can only continue a sequence, and 0xF8
        // upwards match no branch and are refused.
        if (lead < 0x80)                { length = 1; code_point = lead;        minimum = 0; }
        else if ((lead & 0xE0) == 0xC0) { length = 2; code_point = lead & 0x1F; minimum = 0x80; }
        else if ((lead & 0xF0) == 0xE0) { length = 3; code_point = lead & 0x0F; minimum = 0x800; }
        else if ((lead & 0xF8) == 0xF0) { length = 4; code_point = lead & 0x07; minimum = 0x10000; }
        else
            return Fail(c, MARKUP_RESULT_INVALID_INPUT, MARKUP_ERROR_INVALID_ENCODING, start);

        // Reported as incomplete rather than invalid, so a caller receiving text in pieces can
        // tell a sequence cut at the end from a wrong byte.
        if (length > left)
            return Fail(c, MARKUP_RESULT_INCOMPLETE, MARKUP_ERROR_INVALID_ENCODING, start);
        for (uint32_t i = 1; i < length; ++i)
        {
            uint8_t next = bytes[start + i];
            if ((next & 0xC0) != 0x80)
                return Fail(c, MARKUP_RESULT_INVALID_INPUT, MARKUP_ERROR_INVALID_ENCODING, start);
            // Each continuation byte adds six bits. For E2 82 AC the lead gives 2, then 2 * 64 + 2
            // = 0x82, then 0x82 * 64 + 0x2C = 0x20AC.
            code_point = (code_point << 6) | (next & 0x3F);
        }
        // Refuses encodings longer than needed, surrogates and values above the Unicode range. C0
        // 80 decodes to 0, which is below the minimum of 0x80, and F4 90 80 80 decodes to
        // 0x110000, one past the last code point.
        if (code_point < minimum || (code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF)
            return Fail(c, MARKUP_RESULT_INVALID_INPUT, MARKUP_ERROR_INVALID_ENCODING, start);

        AppendCodePoint(c, code_point, start, length);
        c->m_Position += length;
        return MARKUP_RESULT_OK;
    }

    // A value after the '='; the position is past the '='.
    static MarkupResult ReadValue(Cursor* c, MarkupSpan* value)
    {
        if (c->m_Position >= c->m_Size)
            return Fail(c, MARKUP_RESULT_INCOMPLETE, MARKUP_ERROR_UNEXPECTED_END, c->m_Position);

        char quote = c->m_Text[c->m_Position];
        uint32_t start;
        uint32_t end;
        if (quote == '"' || quote == '\'')
        {
            uint32_t opening = c->m_Position;
            start = opening + 1;
            // The value runs to the next quote of the same kind, so it may hold blanks, '>' and
            // the other quote. There is no escape for the quote itself, and entities inside stay
            // as written. An empty quoted value is accepted.
            const void* closing = memchr(c->m_Text + start, quote, c->m_Size - start);
            if (!closing)
                return Fail(c, MARKUP_RESULT_INCOMPLETE, MARKUP_ERROR_UNEXPECTED_END, opening);
            end = (uint32_t)((const char*)closing - c->m_Text);
            c->m_Position = end + 1;
        }
        else
        {
            start = c->m_Position;
            end = start;
            while (end < c->m_Size)
            {
                char ch = c->m_Text[end];
                // A slash ends the value only when '>' follows. In "color=red/>" the value is
                // "red" and the slash is left for the self-closing test, while "a/b" is taken
                // whole.
                if (IsSpace(ch) || ch == '>' || (ch == '/' && end + 1 < c->m_Size && c->m_Text[end + 1] == '>'))
                    break;
                if (ch == '"' || ch == '\'' || ch == '<' || ch == '=')
                    return Fail(c, MARKUP_RESULT_SYNTAX_ERROR, MARKUP_ERROR_INVALID_ATTRIBUTE, end);
                ++end;
            }
            // Nothing stood between the '=' and a blank or the end of the tag; an empty value has
            // to be written with quotes.
            if (end == start)
                return Fail(c, MARKUP_RESULT_SYNTAX_ERROR, MARKUP_ERROR_INVALID_ATTRIBUTE, start);
            c->m_Position = end;
        }
        if (end - start > MAX_NAME_LENGTH)
            return Fail(c, MARKUP_RESULT_LIMIT_EXCEEDED, MARKUP_ERROR_LIMIT, start);
        value->m_Offset = start;
        value->m_Length = (uint16_t)(end - start);
        return MARKUP_RESULT_OK;
    }

    // The keyword an attribute's value must be, checked against the two words
    // the attribute allows.
    static MarkupResult ReadKeyword(Cursor* c, uint8_t tag, MarkupAttribute* attribute)
    {
        MarkupKeyword first;
        MarkupKeyword second;
        switch (attribute->m_Kind)
        {
        case MARKUP_ATTR_DIRECTION: first = MARKUP_KEYWORD_FORWARD; second = MARKUP_KEYWORD_REVERSE; break;
        case MARKUP_ATTR_FIT:       first = MARKUP_KEYWORD_GLYPH;   second = MARKUP_KEYWORD_SPAN;    break;
        case MARKUP_ATTR_PATTERN:
            // Link and sprite accept any named attribute, so a pattern on them is free text and
            // its keyword stays 0.
            if (tag != MARKUP_TAG_STRIKE && tag != MARKUP_TAG_UL)
                return MARKUP_RESULT_OK;
            first = MARKUP_KEYWORD_SOLID; second = MARKUP_KEYWORD_DASHED;
            break;
        default:
            return MARKUP_RESULT_OK;
        }
        // The value is compared as raw bytes, quotes excluded, so "Solid" or a value with blanks
        // around the word is refused.
        uint64_t hash = HashSpan(c, attribute->m_Value);
        const WordHashes& words = Words();
        if (hash == words.m_Keywords[first])
            attribute->m_Keyword = (uint8_t)first;
        else if (hash == words.m_Keywords[second])
            attribute->m_Keyword = (uint8_t)second;
        else
            return Fail(c, MARKUP_RESULT_SYNTAX_ERROR, MARKUP_ERROR_INVALID_KEYWORD, attribute->m_Value.m_Offset);
        return MARKUP_RESULT_OK;
    }

    // The attributes of an opening tag and the element itself; the position
    // is after the tag name.
    static MarkupResult ParseAttributes(Cursor* c, uint32_t tag_start, MarkupSpan tag_name, uint8_t kind, bool* self_closed)
    {
        MarkupDocument* doc = c->m_Document;
        // Checked before any attribute is read, so the element pushed at the end is sure to have a
        // 16-bit index.
        if (doc->m_Elements.Size() >= MAX_RECORDS)
            return Fail(c, MARKUP_RESULT_LIMIT_EXCEEDED, MARKUP_ERROR_LIMIT, tag_name.m_Offset);

        // A tag cannot contain another tag, so its attributes lie next to each other; the first
        // index and a count are enough to find them.
        uint32_t first_attribute = doc->m_Attributes.Size();
        uint32_t attribute_count = 0;
        bool any_attributes_allowed = kind == MARKUP_TAG_LINK || kind == MARKUP_TAG_SPRITE;
        *self_closed = false;

        for (;;)
        {
            SkipSpace(c);
            if (c->m_Position >= c->m_Size)
                return Fail(c, MARKUP_RESULT_INCOMPLETE, MARKUP_ERROR_UNEXPECTED_END, tag_start);

            uint32_t at = c->m_Position;
            char ch = c->m_Text[at];
            if (ch == '>')
            {
                ++c->m_Position;
                break;
            }
            if (ch == '/')
            {
                if (at + 1 >= c->m_Size)
                    return Fail(c, MARKUP_RESULT_INCOMPLETE, MARKUP_ERROR_UNEXPECTED_END, at);
                if (c->m_Text[at + 1] != '>')
                    return Fail(c, MARKUP_RESULT_SYNTAX_ERROR, MARKUP_ERROR_UNEXPECTED_CHARACTER, at);
                // Both characters were checked above, so the two can be skipped together.
                c->m_Position += 2;
                *self_closed = true;
                break;
            }

            MarkupAttribute attribute;
            // Clears the padding too and leaves kind and keyword at 0, the values kept by an
            // attribute with no known name and by a value that is not a keyword.
            memset(&attribute, 0, sizeof(attribute));
            if (ch == '=')
            {
                // The tag's own value comes first and only once.
                if (attribute_count != 0)
                    return Fail(c, MARKUP_RESULT_SYNTAX_ERROR, MARKUP_ERROR_INVALID_ATTRIBUTE, at);
                // The name is an empty span at the '=', which still gives the later errors a
                // position to report.
                attribute.m_Name.m_Offset = at;
                attribute.m_Kind = MARKUP_ATTR_TAG_VALUE;
            }
            else
            {
                MarkupResult result = ReadName(c, &attribute.m_Name);
                if (result != MARKUP_RESULT_OK)
                    return result;
                if (attribute.m_Name.m_Length == 0)
                    return Fail(c, MARKUP_RESULT_SYNTAX_ERROR, MARKUP_ERROR_INVALID_ATTRIBUTE, at);
                // Tested before the name is looked up, because a name that touches the end of the
                // text may be just the beginning of a longer one.
                if (c->m_Position >= c->m_Size)
                    return Fail(c, MARKUP_RESULT_INCOMPLETE, MARKUP_ERROR_UNEXPECTED_END, c->m_Position);
                // The '=' must follow the name directly. From here on both branches have the
                // position on the '=', which the single increment below depends on.
                if (c->m_Text[c->m_Position] != '=')
                    return Fail(c, MARKUP_RESULT_SYNTAX_ERROR, MARKUP_ERROR_INVALID_ATTRIBUTE, c->m_Position);
                uint64_t hash = HashSpan(c, attribute.m_Name);
                const WordHashes& words = Words();
                for (uint32_t i = MARKUP_ATTR_TAG_VALUE + 1; i < MARKUP_ATTR_COUNT; ++i)
                {
                    if (words.m_Attributes[i] == hash)
                    {
                        attribute.m_Kind = (uint8_t)i;
                        break;
                    }
                }
            }

            // For most tags a name that matched no word still has kind 0, which is in none of the
            // masks, and is refused here. Link and sprite keep such attributes, so their consumers
            // must go by the name span, but they do not take a value straight after the tag name.
            bool allowed = any_attributes_allowed ? attribute.m_Kind != MARKUP_ATTR_TAG_VALUE
                                                  : (AllowedAttributes(kind) & (1u << attribute.m_Kind)) != 0;
            if (!allowed)
                return Fail(c, MARKUP_RESULT_SYNTAX_ERROR, MARKUP_ERROR_ATTRIBUTE_NOT_ALLOWED, attribute.m_Name.m_Offset);

            ++c->m_Position;   // past the '='
            MarkupResult result = ReadValue(c, &attribute.m_Value);
            if (result != MARKUP_RESULT_OK)
                return result;
            result = ReadKeyword(c, kind, &attribute);
            if (result != MARKUP_RESULT_OK)
                return result;

            // The attribute has already been read completely, so a tag whose attributes just fill
            // the array still passes.
            if (doc->m_Attributes.Size() >= MAX_RECORDS)
                return Fail(c, MARKUP_RESULT_LIMIT_EXCEEDED, MARKUP_ERROR_LIMIT, attribute.m_Name.m_Offset);
            PushGrowing(doc->m_Attributes, attribute);
            ++attribute_count;
        }

        MarkupElement element;
        memset(&element, 0, sizeof(element));
        element.m_Name = tag_name;
        // Must be taken before m_Current moves to the new element below.
        element.m_Parent = c->m_Current;
        element.m_FirstAttribute = (uint16_t)first_attribute;
        element.m_AttributeCount = (uint16_t)attribute_count;
        element.m_Kind = kind;
        // The element begins at the next character to be appended. Its count stays 0 until the
        // closing tag, the sprite rule or the end of a tag list sets it.
        element.m_FirstCodePoint = doc->m_CodePoints.Size();
        PushGrowing(doc->m_Elements, element);
        // A self-closed tag is not made current, so the text after it goes on belonging to the
        // parent and no closing tag is expected.
        if (!*self_closed)
            c->m_Current = (uint16_t)(doc->m_Elements.Size() - 1);
        return MARKUP_RESULT_OK;
    }

    // A tag at '<'. Tells whether it was self-closed.
    static MarkupResult ParseTag(Cursor* c, bool* self_closed)
    {
        uint32_t tag_start = c->m_Position;
        *self_closed = false;
        ++c->m_Position;
        if (c->m_Position >= c->m_Size)
            return Fail(c, MARKUP_RESULT_INCOMPLETE, MARKUP_ERROR_UNEXPECTED_END, tag_start);
        bool closing = c->m_Text[c->m_Position] == '/';
        if (closing)
        {
            ++c->m_Position;
            if (c->m_Position >= c->m_Size)
                return Fail(c, MARKUP_RESULT_INCOMPLETE, MARKUP_ERROR_UNEXPECTED_END, tag_start);
        }

        MarkupSpan name;
        MarkupResult result = ReadName(c, &name);
        if (result != MARKUP_RESULT_OK)
            return result;
        // The name must touch the '<' or the '</'. A literal '<' in text, as in "a < b", therefore
        // fails here and has to be written as an entity.
        if (name.m_Length == 0)
            return Fail(c, MARKUP_RESULT_SYNTAX_ERROR, MARKUP_ERROR_UNEXPECTED_CHARACTER, tag_start);
        // Comes before the lookup so that "<col" at the end of the text counts as incomplete, not
        // as an unknown tag.
        if (c->m_Position >= c->m_Size)
            return Fail(c, MARKUP_RESULT_INCOMPLETE, MARKUP_ERROR_UNEXPECTED_END, tag_start);

        uint64_t hash = HashSpan(c, name);
        const WordHashes& words = Words();
        uint8_t kind = MARKUP_TAG_NONE;
        for (uint32_t i = 1; i < MARKUP_TAG_COUNT; ++i)
        {
            if (words.m_Tags[i] == hash)
            {
                kind = (uint8_t)i;
                break;
            }
        }
        if (kind == MARKUP_TAG_NONE)
            return Fail(c, MARKUP_RESULT_SYNTAX_ERROR, MARKUP_ERROR_UNKNOWN_TAG, name.m_Offset);

        if (!closing)
            return ParseAttributes(c, tag_start, name, kind, self_closed);

        SkipSpace(c);
        if (c->m_Position >= c->m_Size)
            return Fail(c, MARKUP_RESULT_INCOMPLETE, MARKUP_ERROR_UNEXPECTED_END, tag_start);
        if (c->m_Text[c->m_Position] != '>')
            return Fail(c, MARKUP_RESULT_SYNTAX_ERROR, MARKUP_ERROR_UNEXPECTED_CHARACTER, c->m_Position);
        ++c->m_Position;

        MarkupDocument* doc = c->m_Document;
        // The root is not opened by a tag, so it cannot be closed by one.
        if (c->m_Current == 0)
            return Fail(c, MARKUP_RESULT_SYNTAX_ERROR, MARKUP_ERROR_UNMATCHED_CLOSING_TAG, tag_start);
        MarkupElement& open = doc->m_Elements[c->m_Current];
        // Closing tags must match the innermost open tag, which keeps elements properly nested:
        // "<ul><size=2>a</ul>" fails because size is still open.
        if (open.m_Name.m_Length != name.m_Length ||
            memcmp(c->m_Text + open.m_Name.m_Offset, c->m_Text + name.m_Offset, name.m_Length) != 0)
            return Fail(c, MARKUP_RESULT_SYNTAX_ERROR, MARKUP_ERROR_MISMATCHED_CLOSING_TAG, tag_start);
        // Includes the characters of nested elements. In "<ul>a<size=2>b</size></ul>" the ul
        // element covers 2 code points and the size element 1.
        open.m_CodePointCount = doc->m_CodePoints.Size() - open.m_FirstCodePoint;
        c->m_Current = open.m_Parent;
        return MARKUP_RESULT_OK;
    }

    // An inline sprite with nothing inside stands for one U+FFFC, which runs
    // with the sprite's parent while the sprite element covers it.
    static void ApplySpriteRule(Cursor* c, uint32_t element_index)
    {
        MarkupElement* element = &c->m_Document->m_Elements[element_index];
        // Text or another sprite inside has already given the element a code point, so no
        // placeholder is added for it.
        if (element->m_Kind != MARKUP_TAG_SPRITE || element->m_CodePointCount != 0)
            return;
        // The sprite is no longer current at this point, which is why the placeholder's run goes
        // to the parent. It has the offset just past the tag and length 0, so the filter does not
        // mistake it for source text.
        AppendCodePoint(c, MARKUP_OBJECT_REPLACEMENT, c->m_Position, 0);
        element = &c->m_Document->m_Elements[element_index];
        element->m_CodePointCount = 1;
    }

    // Consumes the whole text or stops at the first error. Each round either advances the position
    // or returns, so the loop ends.
    static MarkupResult ParseBody(Cursor* c)
    {
        while (c->m_Position < c->m_Size)
        {
            uint32_t at = c->m_Position;
            char ch = c->m_Text[at];
            if (ch == '<')
            {
                bool closing = at + 1 < c->m_Size && c->m_Text[at + 1] == '/';
                // Refused before parsing, since a tag list keeps its tags open to the end.
                if (closing && c->m_TagList)
                    return Fail(c, MARKUP_RESULT_SYNTAX_ERROR, MARKUP_ERROR_UNMATCHED_CLOSING_TAG, at);
                // ParseTag replaces m_Current with the parent when it closes an element, so the
                // index of the closed one must be saved for the sprite rule.
                uint16_t before = c->m_Current;
                bool self_closed;
                MarkupResult result = ParseTag(c, &self_closed);
                if (result != MARKUP_RESULT_OK)
                    return result;
                if (self_closed && c->m_TagList)
                    return Fail(c, MARKUP_RESULT_SYNTAX_ERROR, MARKUP_ERROR_UNEXPECTED_CHARACTER, at);
                if (self_closed)
                    ApplySpriteRule(c, c->m_Document->m_Elements.Size() - 1);
                else if (closing)
                    ApplySpriteRule(c, before);
                continue;
            }
            if (c->m_TagList)
            {
                if (!IsSpace(ch))
                    return Fail(c, MARKUP_RESULT_SYNTAX_ERROR, MARKUP_ERROR_UNEXPECTED_CHARACTER, at);
                ++c->m_Position;
                continue;
            }
            MarkupResult result = DecodeCharacter(c);
            if (result != MARKUP_RESULT_OK)
                return result;
        }

        MarkupDocument* doc = c->m_Document;
        if (!c->m_TagList)
        {
            // Names the innermost open tag. Its name directly follows the '<', so one byte back is
            // the start of the tag.
            if (c->m_Current != 0)
                return Fail(c, MARKUP_RESULT_INCOMPLETE, MARKUP_ERROR_UNCLOSED_TAG,
                            doc->m_Elements[c->m_Current].m_Name.m_Offset - 1);
            return MARKUP_RESULT_OK;
        }
        // Every tag of the list styles the one placeholder.
        AppendCodePoint(c, MARKUP_REPLACEMENT_CHARACTER, c->m_Size, 0);
        // In a tag list each tag opens inside the one before, so following the parents from the
        // innermost reaches every tag. "<color=red><size=2>" gives elements 1 and 2, both covering
        // code point 0, and one run on element 2. An empty list yields the placeholder on the
        // root.
        for (uint16_t i = c->m_Current; i != 0 && i != MARKUP_NO_PARENT; i = doc->m_Elements[i].m_Parent)
            doc->m_Elements[i].m_CodePointCount = 1;
        return MARKUP_RESULT_OK;
    }

    // Shared by the public parsers and the filter. The input is copied first, so the caller may
    // free its text as soon as this returns. Outputs are cleared before any check, and on failure
    // the document pointer stays null.
    static MarkupResult Parse(const char* text, uint32_t length, bool tag_list, qeArray<MarkupSpan>* spans,
                              MarkupDocument** out_document, MarkupError* error)
    {
        if (error)
            memset(error, 0, sizeof(*error));
        if (out_document)
            *out_document = 0;
        // UINT32_MAX is refused because length + 1 for the NUL would wrap to 0. A null text is
        // accepted when the length is 0.
        if (!out_document || (!text && length != 0) || length == UINT32_MAX)
        {
            if (error)
                error->m_Code = MARKUP_ERROR_INVALID_ENCODING;
            return MARKUP_RESULT_INVALID_INPUT;
        }

        MarkupDocument* doc = new MarkupDocument;
        doc->m_Text.SetCapacity(length + 1);
        doc->m_Text.SetSize(length + 1);
        // Keeps memcpy from being called with a null text, which the language does not allow even
        // for zero bytes.
        if (length)
            memcpy(doc->m_Text.Begin(), text, length);
        doc->m_Text[length] = 0;
        MarkupElement root;
        memset(&root, 0, sizeof(root));
        // The root is element 0 and exists before any tag, so m_Current is a valid index from the
        // start and walks up the parents have an end.
        root.m_Parent = MARKUP_NO_PARENT;
        PushGrowing(doc->m_Elements, root);

        Cursor cursor;
        // Zeroing also sets the starting position, makes the root the current element and leaves
        // an empty error, which is what the caller receives on success.
        memset(&cursor, 0, sizeof(cursor));
        cursor.m_Document = doc;
        cursor.m_Text = doc->m_Text.Begin();
        cursor.m_Size = length;
        cursor.m_TagList = tag_list;
        cursor.m_Spans = spans;

        MarkupResult result = ParseBody(&cursor);
        if (error)
            *error = cursor.m_Error;
        if (result != MARKUP_RESULT_OK)
        {
            DeleteMarkupDocument(doc);
            return result;
        }
        *out_document = doc;
        return MARKUP_RESULT_OK;
    }

    // Parses running text, in which every tag must be closed or self-closed. The caller owns the
    // returned document and releases it with DeleteMarkupDocument.
    MarkupResult ParseTextMarkup(const char* text, uint32_t length, MarkupDocument** out_document, MarkupError* error)
    {
        return Parse(text, length, false, 0, out_document, error);
    }

    // Parses opening tags alone, with blanks allowed between them, for styles that are given apart
    // from their text. The document holds a single placeholder code point.
    MarkupResult ParseMarkupTagList(const char* text, uint32_t length, MarkupDocument** out_document, MarkupError* error)
    {
        return Parse(text, length, true, 0, out_document, error);
    }

    // Accepts null, since delete does nothing then. The pointers handed out by the getters below
    // end with the document.
    void DeleteMarkupDocument(MarkupDocument* document)
    {
        delete document;
    }

    const char*            GetMarkupText(const MarkupDocument* d)           { return d->m_Text.Begin(); }
    // The array holds one byte more for the NUL, which is not part of the length. The text may
    // itself contain zero bytes, so use this length rather than strlen.
    uint32_t               GetMarkupTextLength(const MarkupDocument* d)     { return d->m_Text.Size() - 1; }
    const uint32_t*        GetMarkupCodePoints(const MarkupDocument* d)     { return d->m_CodePoints.Begin(); }
    uint32_t               GetMarkupCodePointCount(const MarkupDocument* d) { return d->m_CodePoints.Size(); }
    const MarkupRun*       GetMarkupRuns(const MarkupDocument* d)           { return d->m_Runs.Begin(); }
    uint32_t               GetMarkupRunCount(const MarkupDocument* d)       { return d->m_Runs.Size(); }
    const MarkupElement*   GetMarkupElements(const MarkupDocument* d)       { return d->m_Elements.Begin(); }
    uint32_t               GetMarkupElementCount(const MarkupDocument* d)   { return d->m_Elements.Size(); }
    const MarkupAttribute* GetMarkupAttributes(const MarkupDocument* d)     { return d->m_Attributes.Begin(); }
    uint32_t               GetMarkupAttributeCount(const MarkupDocument* d) { return d->m_Attributes.Size(); }

    // Output of the filter: fails once a copy would pass the capacity.
    struct FilterOutput
    {
        char*    m_Buffer;
        uint32_t m_Capacity;
        uint32_t m_Length;

        bool Write(const char* bytes, uint32_t count)
        {
            // Subtracting instead of adding avoids overflow; m_Length does not pass m_Capacity, so
            // the difference cannot wrap.
            if (count > m_Capacity - m_Length)
                return false;
            // The buffer may be null when the capacity is 0.
            if (count)
                memcpy(m_Buffer + m_Length, bytes, count);
            m_Length += count;
            return true;
        }
    };

    // Copies the text to output but leaves out the characters whose code point is not in the given
    // set; tags are copied unchanged. The output gets no terminating NUL. On failure the reported
    // length is 0, though part of the buffer may already have been written.
    MarkupResult FilterMarkupCodePoints(const char* text, uint32_t length, const uint32_t* code_points, uint32_t code_point_count,
                                        char* output, uint32_t capacity, uint32_t* out_length, MarkupError* error)
    {
        if (error)
            memset(error, 0, sizeof(*error));
        if (out_length)
            *out_length = 0;
        // The capacity must hold at least the input length, even if filtering would make the
        // result shorter. That alone does not guarantee success, because a bare '&' grows from 1
        // byte to 5.
        if (!out_length || (!text && length) || (!code_points && code_point_count) || (!output && capacity) || capacity < length)
        {
            if (error)
            {
                error->m_Code = MARKUP_ERROR_LIMIT;
                error->m_Position = capacity;
            }
            return MARKUP_RESULT_LIMIT_EXCEEDED;
        }

        qeArray<MarkupSpan> spans;
        MarkupDocument* doc = 0;
        MarkupResult result = Parse(text, length, false, &spans, &doc, error);
        if (result != MARKUP_RESULT_OK)
            return result;

        // A sorted copy of the set, so that long sets cost a binary search per character.
        qeArray<uint32_t> set;
        if (code_point_count)
        {
            set.SetCapacity(code_point_count);
            set.PushArray(code_points, code_point_count);
            // binary_search below needs the range sorted. Duplicates in the set do no harm, and
            // the caller's array is left as it was.
            std::sort(set.Begin(), set.End());
        }

        FilterOutput out = {output, capacity, 0};
        // Reads from the document's own copy, so writing the output does not change the bytes
        // still to be read.
        const char* source = doc->m_Text.Begin();
        uint32_t copied = 0;   // source bytes dealt with so far
        bool fits = true;
        uint32_t count = doc->m_CodePoints.Size();
        for (uint32_t i = 0; i < count && fits; ++i)
        {
            MarkupSpan span = spans[i];
            // Copies the markup between the previous character and this one. With only 'y' in the
            // set, "x<ul>y</ul>" drops x, copies the 4 bytes from offset 1 to 5, keeps y, and the
            // write after the loop adds the closing tag.
            fits = out.Write(source + copied, span.m_Offset - copied);
            copied = span.m_Offset + span.m_Length;
            uint32_t code_point = doc->m_CodePoints[i];
            // A placeholder of an empty sprite has length 0. Its tag was copied as markup just
            // above, so there is nothing more to write, whether or not the set holds its code
            // point.
            if (!fits || span.m_Length == 0 || !std::binary_search(set.Begin(), set.End(), code_point))
                continue;
            // A bare '&' is written out as an entity because dropping characters after it could
            // form one. With x removed, "&xlt;" would become "&lt;" and read back as '<'. An '&'
            // that came from an entity has a longer span and is copied as it was.
            if (code_point == '&' && span.m_Length == 1)
                fits = out.Write("&amp;", 5);
            else
                fits = out.Write(source + span.m_Offset, span.m_Length);
        }
        // The tail holds the tags after the last character, or the whole text when there were no
        // characters.
        if (fits)
            fits = out.Write(source + copied, length - copied);
        DeleteMarkupDocument(doc);

        if (!fits)
        {
            if (error)
            {
                error->m_Code = MARKUP_ERROR_LIMIT;
                error->m_Position = capacity;
            }
            return MARKUP_RESULT_LIMIT_EXCEEDED;
        }
        *out_length = out.m_Length;
        return MARKUP_RESULT_OK;
    }

    const char* GetMarkupTagName(MarkupTagKind kind)
    {
        // The cast makes a negative value large, so one comparison covers both ends of the range.
        return (uint32_t)kind < MARKUP_TAG_COUNT ? TAG_NAMES[kind] : "";
    }

    const char* GetMarkupAttributeName(MarkupAttributeKind kind)
    {
        return (uint32_t)kind < MARKUP_ATTR_COUNT ? ATTRIBUTE_NAMES[kind] : "";
    }

    const char* GetMarkupKeywordName(MarkupKeyword keyword)
    {
        return (uint32_t)keyword < MARKUP_KEYWORD_COUNT ? KEYWORD_NAMES[keyword] : "";
    }

    const char* GetMarkupResultText(MarkupResult result)
    {
        static const char* const TEXTS[] = {
            "MARKUP_RESULT_OK", "MARKUP_RESULT_INCOMPLETE", "MARKUP_RESULT_SYNTAX_ERROR",
            "MARKUP_RESULT_INVALID_INPUT", "MARKUP_RESULT_LIMIT_EXCEEDED",
        };
        // The table is indexed by the numeric result, so its order must follow the enum.
        return (uint32_t)result < sizeof(TEXTS) / sizeof(TEXTS[0]) ? TEXTS[result] : "MARKUP_RESULT_<unknown>";
    }

    const char* GetMarkupErrorText(uint32_t code)
    {
        // Indexed by error code. The null slots are numbers without a name and get the same
        // fallback text as codes beyond the table; removing them would shift the names after them.
        static const char* const TEXTS[] = {
            "MARKUP_ERROR_NONE", "MARKUP_ERROR_UNEXPECTED_END", 0, "MARKUP_ERROR_UNCLOSED_TAG",
            "MARKUP_ERROR_UNEXPECTED_CHARACTER", "MARKUP_ERROR_INVALID_ATTRIBUTE", 0,
            "MARKUP_ERROR_UNMATCHED_CLOSING_TAG", "MARKUP_ERROR_MISMATCHED_CLOSING_TAG",
            "MARKUP_ERROR_INVALID_ENCODING", "MARKUP_ERROR_LIMIT", 0, "MARKUP_ERROR_UNKNOWN_TAG",
            "MARKUP_ERROR_ATTRIBUTE_NOT_ALLOWED", "MARKUP_ERROR_INVALID_KEYWORD",
        };
        if (code < sizeof(TEXTS) / sizeof(TEXTS[0]) && TEXTS[code])
            return TEXTS[code];
        return "MARKUP_ERROR_<unknown>";
    }
}
