// Laying out a 10,000-character paragraph over DejaVu Sans, wrapped at 400
// pixels: as plain text, and as markup with a style tag every ten words. The
// reference is the least any layout does per glyph: a cmap lookup and a
// metrics read, with the pen moved and a greedy wrap at spaces.
#include <benchmark/benchmark.h>
#include <qesdk/font/font_collection.h>
#include <qesdk/font/font_system.h>
#include <qesdk/font/text_layout.h>
#include <qesdk/ylib/hash.h>

#include <string.h>

#include <string>

namespace
{
    const char* const DEJAVU_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    // Counts the letters and spaces of the text. The tags in the markup come on top of it.
    const uint32_t CHARACTERS = 10000;

    // Both texts are built in one pass from the same words, so the plain and the markup benchmark
    // lay out the same characters and differ only in the styling.
    struct Fixture
    {
        qeFont::HFont           m_Font;
        qeFont::FontCollection* m_Collection;
        std::string             m_Plain;
        std::string             m_Markup;
        qeFont::LayoutSettings  m_Settings;

        Fixture()
        {
            m_Font = qeFont::LoadFontFromPath(DEJAVU_SANS);
            m_Collection = qeFont::NewFontCollection();
            if (m_Font)
                qeFont::AddFont(m_Collection, m_Font);
            const char* link = "<color=#3080ff><ul>";
            // Gives the collection a style named "link", made of a color and an underline, for the
            // link tag that some words carry below.
            qeFont::SetStyleFromMarkup(m_Collection, qeHashString64("link"), link, (uint32_t)strlen(link), nullptr);
            static const char* const WORDS[] = {"the", "quick", "brown", "fox", "jumps", "over", "a", "lazy", "dog", "again"};
            static const char* const TAGS[][2] = {{"<color=#ff8000>", "</color>"}, {"<size=24>", "</size>"},
                                                  {"<ul>", "</ul>"}, {"<link>", "</link>"}, {"<wave>", "</wave>"}};
            uint32_t word = 0, glyphs = 0;
            while (glyphs < CHARACTERS)
            {
                std::string w = WORDS[word % 10];
                // The last word is cut so that it and its space end exactly at CHARACTERS. As
                // glyphs is below CHARACTERS here, the subtraction cannot wrap; with one character
                // left the word becomes empty and only the space is added. Ten words take 48
                // characters, so 208 rounds give 9984, and "the", "quick" and "brown" with their
                // spaces fill the last 16 without a cut.
                if (glyphs + w.size() + 1 > CHARACTERS)
                    w.resize(CHARACTERS - glyphs - 1);
                bool tagged = word % 10 == 9;
                // Moves to the next tag after each ten words: word 9 gets the color, 19 the size,
                // 29 the underline, 39 the link, 49 the wave, and 59 the color again.
                const char* const* tag = TAGS[(word / 10) % 5];
                m_Plain += w + " ";
                // The space stays outside the closing tag, so the break between two words is never
                // styled.
                m_Markup += tagged ? tag[0] + w + tag[1] + " " : w + " ";
                glyphs += (uint32_t)w.size() + 1;
                ++word;
            }
            memset(&m_Settings, 0, sizeof(m_Settings));
            m_Settings.m_Size = 20.0f;
            m_Settings.m_Width = 400.0f;
            m_Settings.m_Leading = 1.0f;
            m_Settings.m_Flags = qeFont::LAYOUT_FLAG_LINE_BREAK;
        }
        ~Fixture()
        {
            // The collection goes before the font that was added to it, so it never holds a
            // destroyed font.
            qeFont::DeleteFontCollection(m_Collection);
            if (m_Font)
                qeFont::DestroyFont(m_Font);
        }
    };

    Fixture& Shared()
    {
        // Built on the first call, so the font is loaded when a benchmark first runs, not when it
        // is registered. Later calls get the same texts and settings.
        static Fixture fixture;
        return fixture;
    }

    void BM_LayoutPlainText(benchmark::State& state)
    {
        Fixture& f = Shared();
        qeArray<uint32_t> code_points;
        // Decoded once outside the loop, so the time holds the layout alone.
        uint32_t count = qeFont::DecodeUtf8ToCodePoints(f.m_Plain.c_str(), &code_points);
        for (auto _ : state)
        {
            qeFont::TextLayout* layout = nullptr;
            qeFont::LayoutText(f.m_Collection, code_points.Begin(), count, &f.m_Settings, &layout);
            benchmark::DoNotOptimize(qeFont::GetTextLayoutLineCount(layout));
            qeFont::ReleaseTextLayout(layout);
        }
        // Inverting the rate gives seconds per glyph: 10,000 glyphs in 500 microseconds come out
        // as 5e-8, which is 50 ns.
        state.counters["ns_per_glyph"] = benchmark::Counter((double)state.iterations() * count,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    BENCHMARK(BM_LayoutPlainText)->Unit(benchmark::kMicrosecond);

    // Parsing the markup is part of what a label pays for a markup text.
    void BM_LayoutMarkupText(benchmark::State& state)
    {
        Fixture& f = Shared();
        uint32_t count = 0;
        for (auto _ : state)
        {
            qeFont::MarkupDocument* document = nullptr;
            qeFont::ParseTextMarkup(f.m_Markup.data(), (uint32_t)f.m_Markup.size(), &document, nullptr);
            qeFont::TextLayout* layout = nullptr;
            qeFont::LayoutMarkup(f.m_Collection, document, &f.m_Settings, &layout);
            // Taken from the layout because the length of the markup string also counts the tags.
            count = qeFont::GetTextLayoutGlyphCount(layout);
            benchmark::DoNotOptimize(qeFont::GetTextLayoutLineCount(layout));
            qeFont::ReleaseTextLayout(layout);
            qeFont::DeleteMarkupDocument(document);
        }
        state.counters["ns_per_glyph"] = benchmark::Counter((double)state.iterations() * count,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    BENCHMARK(BM_LayoutMarkupText)->Unit(benchmark::kMicrosecond);

    // The reference: per glyph a cmap lookup and a metrics read; a greedy
    // wrap at the last space that fits.
    void BM_ReferenceGlyphMetricsAndWrap(benchmark::State& state)
    {
        Fixture& f = Shared();
        qeArray<uint32_t> code_points;
        uint32_t count = qeFont::DecodeUtf8ToCodePoints(f.m_Plain.c_str(), &code_points);
        float scale = qeFont::GetScaleFromSize(f.m_Font, f.m_Settings.m_Size);
        qeFont::GlyphOptions options;
        memset(&options, 0, sizeof(options));
        // The advance is read at scale 1 and multiplied by the font's scale for the text size in
        // the loop.
        options.m_Scale = 1.0f;
        for (auto _ : state)
        {
            // The pen is never set back at a wrap. The width of the current line is its distance
            // from line_start.
            float pen = 0.0f, line_start = 0.0f, last_space = 0.0f;
            uint32_t lines = 1;
            for (uint32_t i = 0; i < count; ++i)
            {
                qeFont::Glyph glyph;
                // Cleared for each character, so no advance is carried over from the glyph before.
                memset(&glyph, 0, sizeof(glyph));
                qeFont::GetGlyph(f.m_Font, code_points[i], &options, &glyph);
                pen += glyph.m_Advance * scale;
                if (code_points[i] == ' ')
                    last_space = pen;
                // The second test needs a space since the line began, so a word wider than the
                // line runs on instead of adding a line at each of its glyphs. With line_start 0,
                // last_space 390 and the pen at 405, the new line starts at 390 and already holds
                // 15 pixels of the moved word.
                if (pen - line_start > f.m_Settings.m_Width && last_space > line_start)
                {
                    line_start = last_space;
                    ++lines;
                }
            }
            // Uses the line count, so the compiler cannot drop the wrap as dead code.
            benchmark::DoNotOptimize(lines);
        }
        state.counters["ns_per_glyph"] = benchmark::Counter((double)state.iterations() * count,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    BENCHMARK(BM_ReferenceGlyphMetricsAndWrap)->Unit(benchmark::kMicrosecond);
}
