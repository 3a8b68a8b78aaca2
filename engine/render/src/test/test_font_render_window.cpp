// Text drawn by the real driver (Mesa under Xvfb): DejaVu Sans glyphs made
// as distance fields, cached in a font map, batched and drawn through the
// render list; the pixels read back show ink inside the text's box only. A
// glyph-bank glyph shows every row and column of its bitmap.
#include <gtest/gtest.h>

#include "test_render_window.h"
#include "test_text_window.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <qesdk/font/font_system.h>
#include <qesdk/font/glyph_gen.h>
#include <qesdk/render/font_map.h>
#include <qesdk/render/font_renderer.h>
#include <qesdk/render/material.h>
#include <qetest/files.h>

#include "render/render_private.h"

#include "../../../font/src/test/glyph_bank_fixture.h"

using namespace qeRender;

namespace
{
    using qeRenderTest::TEXT_FRAGMENT;
    using qeRenderTest::TEXT_VERTEX;

    class FontRenderWindowTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        void TearDown() override
        {
            if (m_Render)
                ClearRenderObjects(m_Render);
            if (m_Map)
                DeleteFontMap(m_Map);
            if (m_Material)
                DeleteMaterial(m_Render, m_Material);
            if (m_Program)
                qeGraphics::DeleteProgram(m_Context, m_Program);
            qeRenderTest::RenderWindowTest::TearDown();
            if (m_Font)
                qeFont::DestroyFont(m_Font);
        }

        // Flushes the texts drawn and draws the render list over black in the
        // 32 x 32 window.
        void DrawTexts()
        {
            FlushTexts(m_Render, RENDER_ORDER_AFTER_WORLD);
            qeGraphics::SetViewport(m_Context, 0, 0, 32, 32);
            qeGraphics::DisableState(m_Context, qeGraphics::STATE_DEPTH_TEST);
            qeGraphics::Clear(m_Context, qeGraphics::BUFFER_TYPE_COLOR0_BIT, 0, 0, 0, 255, 1.0f, 0);
            ASSERT_EQ(RESULT_OK, DrawRenderList(m_Render, 0, 0, 0, SORT_BACK_TO_FRONT));
        }

        // Writes the frame as a binary PPM when QE_TEXT_SCREENSHOT names a file.
        void Screenshot(const std::vector<uint8_t>& frame)
        {
            const char* path = getenv("QE_TEXT_SCREENSHOT");
            if (!path)
                return;
            qeTest::WriteFramePpm(path, frame, m_Width, m_Height);
        }

        float                m_Size = 16.0f;
        qeFont::HFont        m_Font = 0;
        HFontMap             m_Map = 0;
        qeGraphics::HProgram m_Program = 0;
        HMaterial            m_Material = 0;
        // What a glyph-bank font reads: it outlives the font (TearDown).
        std::unique_ptr<qeFontTest::TestBank> m_Bank;
    };

    TEST_F(FontRenderWindowTest, GlyphsLandInsideTheTextBox)
    {
        m_Font = qeFont::LoadFontFromPath("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        ASSERT_NE(nullptr, m_Font);
        m_Program = qeRenderTest::LinkProgram(m_Context, "text", TEXT_VERTEX, TEXT_FRAGMENT);
        ASSERT_NE(nullptr, m_Program);
        m_Material = NewMaterial(m_Render, m_Program);
        ASSERT_NE(nullptr, m_Material);

        FontMapParams p;
        qeRenderTest::InitDistanceFieldFontMapParams(&p, m_Font, &m_Size);
        m_Map = NewFontMap(m_Render, m_Context, &p);
        ASSERT_NE(nullptr, m_Map);
        SetFontMapMaterial(m_Map, m_Material);

        // "HI" in a box at (2, 4) of 28 x 24 pixels, top aligned; the same
        // batch key for both halves, so one draw call draws the text.
        const char* halves[2] = {"H", "I"};
        DrawTextParams params;
        params.m_FaceColor = qeVMath::Vector4(1.0f, 0.0f, 0.0f, 1.0f);
        params.m_Width = 28.0f;
        params.m_Height = 24.0f;
        for (uint32_t i = 0; i < 2; ++i)
        {
            params.m_Text = halves[i];
            params.m_WorldTransform = qeVMath::MakeTranslation(qeVMath::Vector3(2.0f + 14.0f * i, 4.0f, 0.0f));
            DrawText(m_Render, m_Map, nullptr, 0, params);
        }
        ASSERT_NO_FATAL_FAILURE(DrawTexts());
        EXPECT_EQ(1u, m_Render->m_RenderObjects.Size());
        EXPECT_EQ(1u, m_Render->m_TextContext.m_RenderObjectsInUse);
        EXPECT_EQ(12u, m_Render->m_TextContext.m_VerticesWritten);
        EXPECT_TRUE(IsGlyphCached(m_Map, GetGlyphCacheKey(m_Font, qeFont::CodePointToGlyphIndex(m_Font, 'H'))));

        std::vector<uint8_t> frame = ReadFrame();
        Screenshot(frame);
        // Rows come top first; the box spans x 2..30 and y 4..28 (y up).
        uint32_t ink = 0, stray = 0;
        for (int32_t row = 0; row < m_Height; ++row)
            for (int32_t x = 0; x < m_Width; ++x)
            {
                const uint8_t* bgra = &frame[((size_t)row * m_Width + x) * 4];
                if (bgra[2] < 128 || bgra[0] > 64)
                    continue;
                int32_t y = m_Height - 1 - row;
                bool inside = x >= 2 && x < 30 && y >= 4 && y < 28;
                ++(inside ? ink : stray);
            }
        EXPECT_GT(ink, 20u);
        EXPECT_EQ(0u, stray);
        // Each letter has ink in its own half of the box.
        auto red = [&](int32_t x0, int32_t x1) {
            uint32_t n = 0;
            for (int32_t row = 0; row < m_Height; ++row)
                for (int32_t x = x0; x < x1; ++x)
                    n += frame[((size_t)row * m_Width + x) * 4 + 2] > 128 ? 1 : 0;
            return n;
        };
        EXPECT_GT(red(2, 16), 10u);
        EXPECT_GT(red(16, 30), 5u);
    }

    // A bank glyph of 16 x 16 pixels (ascent 12, descent 4) inside 2 pixels
    // of the bank's padding, drawn at whole window pixels: its quad (blue
    // where it samples nothing) covers the bitmap's glyph pixels, each row
    // and column of them once, from the rows its cell holds it in.
    TEST_F(FontRenderWindowTest, BankGlyphsDrawEveryRowOfTheirBitmap)
    {
        m_Program = qeRenderTest::LinkProgram(m_Context, "text", TEXT_VERTEX, TEXT_FRAGMENT);
        ASSERT_NE(nullptr, m_Program);
        m_Material = NewMaterial(m_Render, m_Program);
        ASSERT_NE(nullptr, m_Material);

        const uint32_t PADDING = 2, SIDE = 16 + 2 * PADDING;
        m_Bank.reset(new qeFontTest::TestBank(PADDING));
        qeFontTest::TestBank& bank = *m_Bank;
        bank.m_Source.m_MaxAscent = 12.0f;
        bank.m_Source.m_MaxDescent = 4.0f;
        std::vector<uint8_t> bitmap(SIDE * SIDE, 0);
        for (uint32_t y = PADDING; y < SIDE - PADDING; ++y)
            memset(&bitmap[y * SIDE + PADDING], 0xFF, 16);
        bank.Add('M', 16.0f, 12.0f, 4.0f, bitmap);
        m_Font = qeFont::CreateGlyphBankFont("/bank.glyph_bankc", &bank.m_Source);
        ASSERT_NE(nullptr, m_Font);

        FontMapParams p;
        InitFontMapParams(&p);
        p.m_Collection = qeFont::NewFontCollection();
        qeFont::AddFont(p.m_Collection, m_Font);
        p.m_Size = 16.0f;
        p.m_Alpha = 1.0f;
        p.m_MaxAscent = 12.0f;
        p.m_MaxDescent = 4.0f;
        p.m_CacheWidth = p.m_CacheHeight = 64;
        p.m_CellWidth = p.m_CellHeight = 24;
        p.m_CellMaxAscent = 15;   // the glyph sits 3 rows down its cell
        p.m_GlyphPadding = PADDING;
        m_Map = NewFontMap(m_Render, m_Context, &p);
        ASSERT_NE(nullptr, m_Map);
        SetFontMapMaterial(m_Map, m_Material);

        // The text's line is 16 high, top aligned in a box 24 high at (8, 0):
        // the glyph spans x 8 to 24, y 8 to 24 (y up).
        DrawTextParams params;
        params.m_FaceColor = qeVMath::Vector4(1.0f, 0.0f, 0.0f, 1.0f);
        params.m_Text = "M";
        params.m_Width = 24.0f;
        params.m_Height = 24.0f;
        params.m_WorldTransform = qeVMath::MakeTranslation(qeVMath::Vector3(8.0f, 0.0f, 0.0f));
        DrawText(m_Render, m_Map, nullptr, 0, params);
        ASSERT_NO_FATAL_FAILURE(DrawTexts());

        std::vector<uint8_t> frame = ReadFrame();
        Screenshot(frame);
        uint32_t red = 0, blue = 0, outside = 0;
        for (int32_t row = 0; row < m_Height; ++row)
            for (int32_t x = 0; x < m_Width; ++x)
            {
                const uint8_t* bgra = &frame[((size_t)row * m_Width + x) * 4];
                int32_t y = m_Height - 1 - row;
                bool inside = x >= 8 && x < 24 && y >= 8 && y < 24;
                if (bgra[2] > 128 && bgra[0] < 64)
                    ++(inside ? red : outside);
                else if (bgra[0] > 128)
                    ++blue;
            }
        EXPECT_EQ(256u, red) << "the glyph's 16 x 16 pixels";
        EXPECT_EQ(0u, blue) << "the quad samples padding (a row or column off its bitmap)";
        EXPECT_EQ(0u, outside);
    }
}
