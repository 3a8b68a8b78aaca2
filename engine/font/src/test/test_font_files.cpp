// Fonts loaded from real font files alongside glyph banks.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qesdk/font/font_collection.h>
#include <qesdk/font/font_system.h>
#include <qesdk/font/glyph_gen.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>

#include "glyph_bank_fixture.h"

using qeFontTest::TestBank;

namespace
{
    // An absolute path on a Linux system. Where the font is not installed, these tests fail
    // instead of being skipped.
    const char* const DEJAVU_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
}

// Puts an outline font and a bank of ready-made images in one collection, adds two named styles,
// and then asks each font for glyphs with the same options.
TEST(FontFiles, CollectionOfFontFileAndGlyphBank)
{
    qeFont::HFont sans = qeFont::LoadFontFromPath(DEJAVU_SANS);
    ASSERT_NE(nullptr, sans);
    EXPECT_EQ(qeFont::FONT_TYPE_TTF, qeFont::GetType(sans));
    EXPECT_STREQ(DEJAVU_SANS, qeFont::GetPath(sans));
    // Paths are hashed to 32 bits and style names to 64, so the two kinds of hash cannot stand in
    // for each other.
    EXPECT_EQ(qeHashString32(DEJAVU_SANS), qeFont::GetPathHash(sans));

    TestBank bank(/*padding*/ 1);
    // The image has 14 * 16 = 224 bytes: 12 wide plus the padding of 1 on both sides, and 11 + 3
    // high plus the same padding.
    bank.Add(0x263A, 12, 11, 3, std::vector<uint8_t>(14 * 16, 0xFF));   // an icon drawn ahead of time
    qeFont::HFont icons = qeFont::CreateGlyphBankFont("/fonts/icons.glyph_bankc", &bank.m_Source);
    ASSERT_NE(nullptr, icons);

    const char* TITLE = "<size=2em><outline size=1 color=#000000>";
    const char* HOVER = "<color=#3080ff><ul>";
    qeFont::FontCollection* collection = qeFont::NewFontCollection();
    qeFont::AddFont(collection, sans);
    qeFont::AddFont(collection, icons);
    ASSERT_TRUE(qeFont::SetStyleFromMarkup(collection, qeHashString64("title"),
                                           TITLE, (uint32_t)strlen(TITLE), nullptr));
    ASSERT_TRUE(qeFont::SetStyleFromMarkup(collection, qeHashString64("link:hover"),
                                           HOVER, (uint32_t)strlen(HOVER), nullptr));
    EXPECT_EQ(2u, qeFont::GetStyleVersion(collection));
    ASSERT_NE(nullptr, qeFont::GetStyle(collection, qeHashString64("title")));
    // 2em is stored as the bare number 2. It turns into a size only when a base size is applied to
    // it.
    EXPECT_EQ(2.0f, qeFont::GetStyle(collection, qeHashString64("title"))->m_FontSize);
    ASSERT_NE(nullptr, qeFont::GetStyleDecoration(collection, qeHashString64("link:hover")));

    // Each font answers for its own glyphs through the same calls.
    qeFont::GlyphOptions options;
    memset(&options, 0, sizeof(options));
    // The scale is worked out for the first font, yet the same options go to the bank later, whose
    // icon keeps its stored width of 14.
    options.m_Scale = qeFont::GetScaleFromSize(qeFont::GetFont(collection, 0), 32.0f);
    options.m_GenerateBitmap = 1;
    options.m_Spread = 3.0f;
    options.m_EdgeValue = 190;
    qeFont::Glyph glyph;
    memset(&glyph, 0, sizeof(glyph));
    ASSERT_EQ(0u, qeFont::GetGlyph(qeFont::GetFont(collection, 0), 'A', &options, &glyph));
    EXPECT_EQ((uint32_t)'A', glyph.m_Codepoint);
    EXPECT_NE(nullptr, glyph.m_Bitmap);
    EXPECT_GT(glyph.m_Advance, 0.0f);
    // Freed before the record is used again, since the next load writes over the bitmap pointer.
    qeFont::FreeGlyph(sans, &glyph);
    // The bank has no 'A'. The call answers 2 and does not turn to the other font in the
    // collection, so choosing a font is up to the caller.
    EXPECT_EQ(2u, qeFont::GetGlyph(qeFont::GetFont(collection, 1), 'A', &options, &glyph));
    ASSERT_EQ(0u, qeFont::GetGlyph(qeFont::GetFont(collection, 1), 0x263A, &options, &glyph));
    EXPECT_EQ(14, glyph.m_BitmapWidth);
    qeFont::FreeGlyph(icons, &glyph);

    // The fonts outlive the collection.
    qeFont::DeleteFontCollection(collection);
    EXPECT_NE(0u, qeFont::CodePointToGlyphIndex(sans, 'A'));
    EXPECT_EQ(1u, qeFont::CodePointToGlyphIndex(icons, 0x263A));
    qeFont::DestroyFont(icons);
    qeFont::DestroyFont(sans);
}

TEST(FontFiles, LoadingFromPathAndMemory)
{
    std::string file = qeTest::ReadFile(DEJAVU_SANS);
    // A result this short is no real font file, and it is short enough to print in the message.
    ASSERT_GT(file.size(), 1000u) << file;
    std::vector<uint8_t> bytes(file.begin(), file.end());
    qeTest::TempDir dir("qe_font");

    // A refused extension is read, freed and refused.
    qeTest::WriteFile(dir / "font.ttf.bak", file);
    {
        qeTest::LogCapture log;
        // The part after the last dot decides: the bytes are a valid font and the name contains
        // .ttf, yet the file counts as '.bak'.
        EXPECT_EQ(nullptr, qeFont::LoadFontFromPath((dir / "font.ttf.bak").c_str()));
        EXPECT_EQ((std::vector<std::string>{"ERROR:FONT: Unsupported file type: '.bak'\n"}), log.Take());
    }
    // An unreadable file gives nothing and logs nothing of its own.
    {
        qeTest::LogCapture log;
        // Text that the failed read prints to stdout is caught and dropped; the check below
        // concerns the log alone.
        testing::internal::CaptureStdout();
        EXPECT_EQ(nullptr, qeFont::LoadFontFromPath((dir / "missing.ttf").c_str()));
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(log.Take().empty());
    }

    // From memory, with the caller's bytes kept or copied; the name gives the kind.
    std::vector<uint8_t> copy = bytes;
    // The same bytes load under either extension, and capitals are accepted, so the type reported
    // below follows the name and not the contents. This font is destroyed while its vector still
    // exists.
    qeFont::HFont borrowed = qeFont::LoadFontFromMemory("mem/Sans.OTF", bytes.data(), (uint32_t)bytes.size(), false);
    qeFont::HFont owned = qeFont::LoadFontFromMemory("mem/Sans.TTF", copy.data(), (uint32_t)copy.size(), true);
    ASSERT_TRUE(borrowed && owned);
    EXPECT_EQ(qeFont::FONT_TYPE_OTF, qeFont::GetType(borrowed));
    EXPECT_EQ(qeFont::FONT_TYPE_TTF, qeFont::GetType(owned));
    EXPECT_STREQ("mem/Sans.TTF", qeFont::GetPath(owned));
    // The bytes are zeroed first, then given up; clear alone would keep the memory. A font still
    // reading the caller's buffer would no longer find its tables.
    memset(copy.data(), 0, copy.size());
    copy.clear();
    copy.shrink_to_fit();
    EXPECT_EQ(qeFont::CodePointToGlyphIndex(borrowed, 'g'), qeFont::CodePointToGlyphIndex(owned, 'g'));
    // Rules out that the two fonts agreed only because both answered 0 for a missing character.
    EXPECT_NE(0u, qeFont::CodePointToGlyphIndex(owned, 'g'));
    qeFont::DestroyFont(borrowed);
    qeFont::DestroyFont(owned);

    // Bytes that are no font: the font object's own error, nothing more.
    {
        qeTest::LogCapture log;
        // The extension is a known one, so the refusal comes from the contents. The length of 10
        // leaves out the terminating null.
        EXPECT_EQ(nullptr, qeFont::LoadFontFromMemory("junk.ttf", "not a font", 10, true));
        std::vector<std::string> lines = log.Take();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("ERROR:FONT: Failed to load font from 'junk.ttf'\n", lines[0]);
    }
}

// The generator over a font file's own distance field and coverage bitmap.
TEST(FontFiles, GeneratedChannels)
{
    qeFont::HFont sans = qeFont::LoadFontFromPath(DEJAVU_SANS);
    ASSERT_NE(nullptr, sans);
    uint32_t index = qeFont::CodePointToGlyphIndex(sans, 'A');
    ASSERT_NE(0u, index);
    qeFont::GlyphGenOptions options;
    // The test sets no edge value itself, so the 191 in the checks below comes from these
    // defaults.
    qeFont::InitGlyphGenOptions(&options);
    options.m_Scale = qeFont::GetScaleFromSize(sans, 24.0f);

    qeFont::Glyph field;
    ASSERT_EQ(0u, qeFont::GenerateSdfGlyph(sans, index, &options, &field));
    ASSERT_EQ(1, field.m_Channels);
    // Kept as the reference for the first channel of the shadowed glyph.
    std::vector<uint8_t> single(field.m_Bitmap, field.m_Bitmap + field.m_DataSize);

    // A shadow adds a ramp capped at the edge value 191.
    options.m_ShadowBlur = 1.0f;
    qeFont::Glyph shadowed;
    // The blur is the one option changed since the field was made, and it takes the glyph from one
    // channel to three.
    ASSERT_EQ(0u, qeFont::GenerateGlyph(sans, index, &options, &shadowed));
    ASSERT_EQ(3, shadowed.m_Channels);
    ASSERT_EQ(single.size() * 3, shadowed.m_DataSize);
    // The bitmap keeps its size: the blur does not widen it.
    EXPECT_EQ(field.m_BitmapWidth, shadowed.m_BitmapWidth);
    EXPECT_EQ(field.m_Width, shadowed.m_Width);
    bool any_capped = false;
    for (size_t i = 0; i < single.size(); ++i)
    {
        // Pixels are interleaved as face, outline, shadow. The outline is 0 because no outline
        // width is set. The shadow follows the field up to the edge value: 150 stays 150, while
        // 230 becomes 191.
        ASSERT_EQ(single[i], shadowed.m_Bitmap[i * 3]) << i;
        ASSERT_EQ(0, shadowed.m_Bitmap[i * 3 + 1]) << i;
        ASSERT_EQ(single[i] < 191 ? single[i] : 191, shadowed.m_Bitmap[i * 3 + 2]) << i;
        any_capped |= single[i] > 191;
    }
    // Without a pixel above 191 the loop would pass without having tested the cap.
    EXPECT_TRUE(any_capped);
    qeFont::FreeGlyph(sans, &field);
    qeFont::FreeGlyph(sans, &shadowed);
    EXPECT_EQ(nullptr, shadowed.m_Bitmap);

    // Bitmap mode: coverage plus an outline channel, the shadow from it, blurred.
    options.m_BitmapMode = 1;
    options.m_OutlineWidth = 1.0f;
    options.m_Shadow = 1;
    options.m_ShadowFromOutline = 1;
    // The options carry over from the shadowed glyph, so the blur has to go back to 0 for the
    // unblurred comparison.
    options.m_ShadowBlur = 0.0f;
    qeFont::Glyph outlined;
    ASSERT_EQ(0u, qeFont::GenerateGlyph(sans, index, &options, &outlined));
    ASSERT_EQ(3, outlined.m_Channels);
    uint32_t outline_pixels = 0;
    for (uint32_t i = 0; i < outlined.m_DataSize; i += 3)
    {
        // Taken from the outline and not blurred, the shadow must equal it byte for byte.
        ASSERT_EQ(outlined.m_Bitmap[i + 1], outlined.m_Bitmap[i + 2]) << i;
        outline_pixels += outlined.m_Bitmap[i + 1] != 0;
    }
    // Two empty channels would be equal as well, so some outline must have been drawn.
    EXPECT_GT(outline_pixels, 0u);
    options.m_ShadowBlur = 2.0f;
    qeFont::Glyph blurred;
    ASSERT_EQ(0u, qeFont::GenerateGlyph(sans, index, &options, &blurred));
    ASSERT_EQ(outlined.m_DataSize, blurred.m_DataSize);
    std::vector<uint8_t> expect(outlined.m_Bitmap, outlined.m_Bitmap + outlined.m_DataSize);
    // Builds the expected image by blurring the third channel of the unblurred glyph with radius
    // 2. The comparison covers whole pixels, so it also shows that face and outline stay as they
    // were.
    ASSERT_TRUE(qeFont::BlurChannel(expect.data(), outlined.m_BitmapWidth, outlined.m_BitmapHeight, 3, 2, 2));
    EXPECT_EQ(0, memcmp(expect.data(), blurred.m_Bitmap, expect.size()));
    qeFont::FreeGlyph(sans, &outlined);
    qeFont::FreeGlyph(sans, &blurred);
    qeFont::DestroyFont(sans);
}

TEST(FontFiles, DebugFontPrintsBitmaps)
{
    qeFont::HFont sans = qeFont::LoadFontFromPath(DEJAVU_SANS);
    ASSERT_NE(nullptr, sans);
    testing::internal::CaptureStdout();
    // The string is an I, a space and U+1F000 written as its four UTF-8 bytes.
    qeFont::DebugFont(sans, qeFont::GetScaleFromSize(sans, 16.0f), 2.0f, "I \xf0\x9f\x80\x80");
    std::string out = testing::internal::GetCapturedStdout();
    qeFont::DestroyFont(sans);

    std::string header = std::string("DebugFont: '") + DEJAVU_SANS + "' type: 0\n";
    EXPECT_EQ(header, out.substr(0, header.size()));
    // 'I' has a bitmap: its size line and the framed picture, one line per
    // row; the space and the code point DejaVu lacks print their records only.
    size_t bitmap = out.find("      Bitmap: ");
    ASSERT_NE(std::string::npos, bitmap);
    // The match begins with six spaces, so the word itself starts at offset 6. Searching from 7
    // steps over it and finds only a second bitmap.
    EXPECT_EQ(std::string::npos, out.find("Bitmap: ", bitmap + 7));
    unsigned width = 0, height = 0, channels = 0;
    ASSERT_EQ(3, sscanf(out.c_str() + bitmap, "      Bitmap: %u x %u x %u", &width, &height, &channels));
    EXPECT_EQ(1u, channels);
    const std::string dashes(44, '-');
    // The filler stands for unknown pixels, since only the length matters: the width plus two bars
    // and a line break.
    std::string row = "|" + std::string(width, '?') + "|\n";
    size_t picture = out.find(dashes + "\n", bitmap);
    ASSERT_NE(std::string::npos, picture);
    // One character further on only 43 dashes remain in the opening frame line, so this finds the
    // closing one.
    size_t end = out.find(dashes + "\n", picture + 1);
    ASSERT_NE(std::string::npos, end);
    // Subtracting the opening line, 44 dashes and a line break, leaves the rows. A picture 10 wide
    // and 12 high would take 12 * 13 = 156 characters.
    EXPECT_EQ(height * row.size(), end - picture - dashes.size() - 1);
    // Searching from the closing frame makes sure this record comes after the picture of the I.
    EXPECT_NE(std::string::npos, out.find("    glyph: ' ' 0x20\n", end));
    EXPECT_NE(std::string::npos, out.find("    glyph: '\xef\x80\x80' 0x1F000\n      width:    0.000\n", end));
}
