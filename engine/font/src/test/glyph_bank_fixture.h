/*
 * Keeps glyph records in a vector and exposes them through the callbacks of a GlyphBankSource. The
 * source carries a pointer to its TestBank as user data, which the static callbacks cast back to
 * reach the glyphs. Glyphs are added first, and the source then reports their count and serves
 * them by position.
 */
#pragma once
// A glyph bank in memory for tests: glyphs sorted by code point, each with its
// metrics and optional bitmap bytes, served through a GlyphBankSource.
#include <string.h>

#include <vector>

#include <qesdk/font/glyph_bank_font.h>

namespace qeFontTest
{
    struct TestBankGlyph
    {
        qeFont::GlyphBankGlyph m_Glyph;
        std::vector<uint8_t>   m_Data;
    };

    // m_Source points back at this object, so the bank must stay at the same address while the
    // source is in use. A copy would still have callbacks reading the original.
    struct TestBank
    {
        std::vector<TestBankGlyph> m_Glyphs;
        qeFont::GlyphBankSource    m_Source;
        // Counts Release calls so tests can check them; the glyphs themselves stay until the bank
        // is destroyed.
        int                        m_Releases = 0;

        explicit TestBank(uint32_t padding = 0, uint8_t channels = 1)
        {
            memset(&m_Source, 0, sizeof(m_Source));
            m_Source.m_UserData = this;
            m_Source.m_GetCodePoint = CodePoint;
            m_Source.m_GetGlyphData = GlyphData;
            m_Source.m_Release = Release;
            m_Source.m_GlyphPadding = padding;
            m_Source.m_GlyphChannels = channels;
            m_Source.m_MaxAscent = 10.0f;
            m_Source.m_MaxDescent = 3.0f;
        }

        // Appends a glyph (callers add them in ascending code point order).
        qeFont::GlyphBankGlyph& Add(uint32_t code_point, float width, float ascent, float descent,
                                    std::vector<uint8_t> data = {})
        {
            TestBankGlyph glyph;
            // Clears only the plain metrics struct, as a memset over the whole record would
            // corrupt the m_Data vector.
            memset(&glyph.m_Glyph, 0, sizeof(glyph.m_Glyph));
            glyph.m_Glyph.m_CodePoint = code_point;
            glyph.m_Glyph.m_Width = width;
            // One unit of spacing follows the glyph: width 8 gives advance 9.
            glyph.m_Glyph.m_Advance = width + 1.0f;
            glyph.m_Glyph.m_Ascent = ascent;
            glyph.m_Glyph.m_Descent = descent;
            glyph.m_Data = data;
            m_Glyphs.push_back(glyph);
            m_Source.m_GlyphCount = (int32_t)m_Glyphs.size();
            return m_Glyphs.back().m_Glyph;
        }

        static uint32_t CodePoint(void* user_data, uint32_t position)
        {
            // at() throws on a position outside the bank instead of reading past the end.
            return ((TestBank*)user_data)->m_Glyphs.at(position).m_Glyph.m_CodePoint;
        }

        static bool GlyphData(void* user_data, uint32_t position, qeFont::GlyphBankGlyph* out)
        {
            TestBankGlyph& glyph = ((TestBank*)user_data)->m_Glyphs.at(position);
            *out = glyph.m_Glyph;
            // The bytes stay owned by the bank. A glyph without a bitmap reports null and size 0.
            out->m_Data = glyph.m_Data.empty() ? nullptr : glyph.m_Data.data();
            out->m_DataSize = (uint32_t)glyph.m_Data.size();
            return true;
        }

        static void Release(void* user_data)
        {
            ((TestBank*)user_data)->m_Releases++;
        }
    };
}
