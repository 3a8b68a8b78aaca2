/*
 * Turns plain or marked-up UTF-8 text into layouts through two helpers that share one settings
 * record and one collection. SetUp fills both before the test body runs, and a helper reads the
 * settings at the moment it is called, so a test edits them first. The helpers record the layouts
 * they return in a shared list, so a test must not release one itself.
 */
#pragma once
// A fixture of texts laid out with DejaVu Sans: the font is loaded once per
// suite, each test gets its own collection, and the layouts it makes are
// released after it.
#include <string.h>
#include <vector>
#include <gtest/gtest.h>
#include <qesdk/font/font_collection.h>
#include <qesdk/font/font_system.h>
#include <qesdk/font/markup.h>
#include <qesdk/font/text_layout.h>

namespace qeFontTest
{
    const char* const DEJAVU_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

    class DejaVuLayoutTest : public ::testing::Test
    {
    protected:
        static qeFont::HFont& Font()
        {
            // A static inside the function gives a header one shared font without the separate
            // definition that a plain static data member would need.
            static qeFont::HFont font = nullptr;
            return font;
        }
        qeFont::FontCollection*          m_Collection = nullptr;
        qeFont::LayoutSettings           m_Settings;
        std::vector<qeFont::TextLayout*> m_Layouts;

        static void SetUpTestSuite() { Font() = qeFont::LoadFontFromPath(DEJAVU_SANS); }
        static void TearDownTestSuite()
        {
            if (Font())
                qeFont::DestroyFont(Font());
            Font() = nullptr;
        }

        void SetUp() override
        {
            // When this fails the test body is skipped, but TearDown still runs, with a null
            // collection and an empty list.
            ASSERT_NE(nullptr, Font());
            m_Collection = qeFont::NewFontCollection();
            qeFont::AddFont(m_Collection, Font());
            memset(&m_Settings, 0, sizeof(m_Settings));
            m_Settings.m_Size = 20.0f;
            m_Settings.m_Width = 1000.0f;
            m_Settings.m_Leading = 1.0f;
        }

        void TearDown() override
        {
            for (qeFont::TextLayout* layout : m_Layouts)
                qeFont::ReleaseTextLayout(layout);
            qeFont::DeleteFontCollection(m_Collection);
        }

        qeFont::TextLayout* Plain(const char* text)
        {
            qeArray<uint32_t> code_points;
            uint32_t count = qeFont::DecodeUtf8ToCodePoints(text, &code_points);
            qeFont::TextLayout* layout = nullptr;
            // EXPECT rather than ASSERT, because the fatal macros return without a value and
            // cannot be used in a function that returns a pointer.
            EXPECT_EQ(0u, qeFont::LayoutText(m_Collection, code_points.Begin(), count, &m_Settings, &layout));
            m_Layouts.push_back(layout);
            return layout;
        }

        qeFont::TextLayout* Markup(const char* text)
        {
            qeFont::MarkupDocument* document = nullptr;
            EXPECT_EQ(qeFont::MARKUP_RESULT_OK, qeFont::ParseTextMarkup(text, (uint32_t)strlen(text), &document, nullptr)) << text;
            qeFont::TextLayout* layout = nullptr;
            EXPECT_EQ(0u, qeFont::LayoutMarkup(m_Collection, document, &m_Settings, &layout)) << text;
            // The document goes before the layout is handed out, so tests rely on a layout
            // standing without it.
            qeFont::DeleteMarkupDocument(document);
            if (layout)
                m_Layouts.push_back(layout);
            return layout;
        }
    };
}
