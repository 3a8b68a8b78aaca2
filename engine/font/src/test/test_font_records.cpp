/*
 * Pins the field offsets and sizes of the font records, then checks that freeing a glyph outline
 * resets its pointer and count. Moving or resizing a checked field breaks code that fills the
 * records by offset.
 */
#include <stddef.h>
#include <gtest/gtest.h>
#include <qesdk/font/font.h>

// Other libraries and plug-ins fill these records field by field; their sizes
// and the operation slot order are part of the interface.
TEST(FontRecords, Layout)
{
    static_assert(sizeof(qeFont::PathCommand) == 28, "path commands are 28 bytes");
    EXPECT_LT(offsetof(qeFont::Font, m_PathHash), offsetof(qeFont::Font, m_Create));
    EXPECT_EQ(offsetof(qeFont::Font, m_Create) + sizeof(void*), offsetof(qeFont::Font, m_Destroy));
    // Eight pointers from destroy to free-glyph leave room for seven operation slots between them,
    // so adding or removing one there fails here.
    EXPECT_EQ(offsetof(qeFont::Font, m_Destroy) + 8 * sizeof(void*), offsetof(qeFont::Font, m_FreeGlyph));
    EXPECT_EQ(offsetof(qeFont::Glyph, m_DataSize) + 4, offsetof(qeFont::Glyph, m_BitmapWidth));
    EXPECT_EQ(offsetof(qeFont::Glyph, m_Codepoint) + 4, offsetof(qeFont::Glyph, m_GlyphIndex));
    EXPECT_EQ(offsetof(qeFont::Glyph, m_Width) + 5 * sizeof(float), offsetof(qeFont::Glyph, m_Descent));
}

TEST(FontRecords, FreeGlyphOutlineZeroes)
{
    qeFont::GlyphOutline outline;
    outline.m_Commands = (qeFont::PathCommand*)malloc(2 * sizeof(qeFont::PathCommand));
    outline.m_Count = 2;
    qeFont::FreeGlyphOutline(&outline);
    EXPECT_EQ(nullptr, outline.m_Commands);
    EXPECT_EQ(0u, outline.m_Count);
    // A null outline is accepted as well; the test passes by returning.
    qeFont::FreeGlyphOutline(nullptr);
}
