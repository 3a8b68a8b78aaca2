// Feeds arbitrary bytes to the rich-text markup parser (text and tag-list
// forms), the code point filter, the style runs and the named-style compiler.
#include <qesdk/font/markup.h>
#include <qesdk/font/style_runs.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "quiet_log.h"

static void Check(bool condition)
{
    if (!condition)
        abort();
}

// The document's records point only inside the document.
static void CheckDocument(const qeFont::MarkupDocument* doc, uint32_t length)
{
    using namespace qeFont;
    uint32_t elements = GetMarkupElementCount(doc);
    uint32_t attributes = GetMarkupAttributeCount(doc);
    uint32_t code_points = GetMarkupCodePointCount(doc);
    // The text must carry a zero just past its length, so index length is readable.
    Check(GetMarkupTextLength(doc) == length && GetMarkupText(doc)[length] == 0);
    Check(elements >= 1 && elements <= 0xFFFF && attributes <= 0xFFFF);
    // Element 0 is the root; the loop below starts at 1 because the root has no parent to check.
    Check(GetMarkupElements(doc)[0].m_Parent == MARKUP_NO_PARENT);
    for (uint32_t i = 1; i < elements; ++i)
    {
        const MarkupElement& e = GetMarkupElements(doc)[i];
        // A parent comes before its children, so walking up from an element cannot loop and ends
        // at element 0.
        Check(e.m_Parent < i);
        Check(e.m_Kind > MARKUP_TAG_NONE && e.m_Kind < MARKUP_TAG_COUNT);
        Check((uint32_t)e.m_FirstAttribute + e.m_AttributeCount <= attributes);
        // Widened to 64 bits so that a bad offset cannot wrap and pass: 0xFFFFFFFF + 2 would be 1
        // in 32 bits.
        Check((uint64_t)e.m_FirstCodePoint + e.m_CodePointCount <= code_points);
        Check((uint64_t)e.m_Name.m_Offset + e.m_Name.m_Length <= length);
    }
    for (uint32_t i = 0; i < attributes; ++i)
    {
        const MarkupAttribute& a = GetMarkupAttributes(doc)[i];
        Check((uint64_t)a.m_Value.m_Offset + a.m_Value.m_Length <= length);
        Check(a.m_Kind < MARKUP_ATTR_COUNT && a.m_Keyword < MARKUP_KEYWORD_COUNT);
    }
    // The runs must cover the code points in order without gap, overlap or empty run: runs (0, 3)
    // and (3, 2) move next to 3 and then 5, which must equal the count.
    uint32_t next = 0;
    for (uint32_t i = 0; i < GetMarkupRunCount(doc); ++i)
    {
        const MarkupRun& r = GetMarkupRuns(doc)[i];
        Check(r.m_FirstCodePoint == next && r.m_CodePointCount > 0 && r.m_Element < elements);
        next += r.m_CodePointCount;
    }
    Check(next == code_points);
}

// Any non-null image will do here, and as it is the tag's own address there is nothing to free.
static bool GiveImage(void*, const char*, const qeFont::TextTagAttribute*, float*, float*, qeFont::TextTag* tag)
{
    tag->m_Image = tag;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace qeFont;
    static bool silenced = (qeFuzz::SilenceLog(), true);
    (void)silenced;
    // The bound also keeps length * 5 + 16 below within 32 bits: at most 5242896.
    if (size > (1u << 20))
        return 0;
    // An exact-sized copy: any read past the text is caught.
    std::vector<char> bytes(data, data + size);
    const char* text = size ? bytes.data() : nullptr;
    uint32_t length = (uint32_t)size;

    MarkupDocument* doc = nullptr;
    MarkupError error;
    MarkupResult result = ParseTextMarkup(text, length, &doc, &error);
    std::vector<uint32_t> code_points;
    // Kept apart because result is overwritten below, while the filter's outcome is later compared
    // with this one.
    bool parsed = result == MARKUP_RESULT_OK;
    if (parsed)
    {
        CheckDocument(doc, length);
        // Copied because the filter needs the code points after the document is deleted. If the
        // parse fails the list stays empty.
        code_points.assign(GetMarkupCodePoints(doc), GetMarkupCodePoints(doc) + GetMarkupCodePointCount(doc));

        LayoutSettings settings;
        memset(&settings, 0, sizeof(settings));
        settings.m_Size = 16.0f;
        settings.m_InlineImage = GiveImage;
        StyleRunTables tables;
        // Built without a font collection. The tables are inspected only on success.
        if (BuildStyleRuns(nullptr, doc, &settings, &tables))
        {
            for (uint32_t i = 0; i < tables.m_Runs.Size(); ++i)
            {
                const TextRun& r = tables.m_Runs[i];
                // The indices form a chain: a run names a style and a range of m_EffectIndices,
                // whose entries in turn index m_Effects.
                Check(r.m_Style < tables.m_Styles.Size());
                Check((uint32_t)r.m_FirstEffect + r.m_EffectCount <= tables.m_EffectIndices.Size());
            }
            for (uint32_t i = 0; i < tables.m_EffectIndices.Size(); ++i)
                Check(tables.m_EffectIndices[i] < tables.m_Effects.Size());
        }
        DeleteMarkupDocument(doc);
    }
    else
    {
        // The error position may equal the length, which places the error at the end of the text.
        Check(doc == nullptr && error.m_Position <= length && error.m_Code != MARKUP_ERROR_NONE);
    }

    // The same bytes are read again as a tag list. doc is not reset here first, so a failing call
    // must leave it null.
    result = ParseMarkupTagList(text, length, &doc, &error);
    if (result == MARKUP_RESULT_OK)
    {
        CheckDocument(doc, length);
        DeleteMarkupDocument(doc);
    }
    else
        Check(doc == nullptr && error.m_Position <= length);

    StyleDescription style;
    qeArray<StyleEffect> effects;
    StyleDecoration decoration;
    // A failed compile must leave no effects behind.
    if (!CompileStyleMarkup(text, length, &style, &effects, &decoration, &error))
        Check(effects.Size() == 0 && error.m_Position <= length);

    // Keeping every character keeps the text's meaning: the output parses to
    // the same code points (a lone '&' comes back as "&amp;").
    uint32_t capacity = length * 5 + 16;
    // Ten lone '&' grow to 50 bytes and get 66. The extra 16 also keep the buffer non-empty for
    // empty input.
    std::vector<char> output(capacity);
    uint32_t written = 0;
    result = FilterMarkupCodePoints(text, length, code_points.data(), (uint32_t)code_points.size(), output.data(), capacity,
                                    &written, &error);
    // The filter must accept exactly the texts that the parser accepted.
    Check(parsed == (result == MARKUP_RESULT_OK));
    if (parsed)
    {
        Check(written <= capacity);
        result = ParseTextMarkup(output.data(), written, &doc, &error);
        Check(result == MARKUP_RESULT_OK);
        // The counts are compared first, so that the memcmp below cannot read past the new
        // document's code points.
        Check(GetMarkupCodePointCount(doc) == code_points.size());
        // The empty case is skipped because memcmp must not be given null pointers, even for zero
        // bytes.
        Check(code_points.empty() || memcmp(GetMarkupCodePoints(doc), code_points.data(), code_points.size() * 4) == 0);
        DeleteMarkupDocument(doc);
    }
    // A small output buffer fails cleanly.
    uint32_t small = length / 2;
    // The extra byte keeps data() usable when length is 0 or 1, but it is not part of the capacity
    // passed on: length 7 gives capacity 3 in a buffer of 4.
    std::vector<char> tight(small + 1);
    result = FilterMarkupCodePoints(text, length, code_points.data(), (uint32_t)code_points.size(), tight.data(), small,
                                    &written, &error);
    // Failure is allowed here, since half the length is often too little; a success must have
    // stayed within the capacity.
    Check(result != MARKUP_RESULT_OK || written <= small);
    return 0;
}
