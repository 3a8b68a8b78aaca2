// Glyph banks replaced under the fonts that draw with them (see
// test_engine_replace.h): a label in the upper half of the window and GUI
// text in the lower half, each "MM" in the font over /fonts/bank.glyph_bank
// (16 x 16 glyphs in cells of 20 x 20). A font over a replaced bank draws as
// one loaded over the new bank would: the new bank's glyphs whole in its own
// cells, or nothing when it has no glyphs, and no warning either way.
#include "test_engine_replace.h"

namespace qeReplaceTest
{
    // Four glyphs of the 16 x 16 bank (the user and its twin draw over each
    // other): 1024 red pixels, give or take the edges.
    constexpr Look FourSmallGlyphs() { return {RED, 900, 1300, GREEN, WHOLE}; }
    // Four 30 x 30 glyphs whole: 3600 red pixels. One text clipped to the
    // old cells keeps at most 800 of its 1800.
    constexpr Look FourLargeGlyphs() { return {RED, 3400, ANY, GREEN, WHOLE}; }
    // Nothing off the black sky.
    constexpr Look NothingDrawn() { return {INK, 0, 0, NONE, WHOLE}; }

    // name, collection, kind, path, with, twin, before, after, settings
    const ReplaceRow BANK_ROWS[] = {
        {"bank_larger_glyphs", "/cases/bank_texts.collection", "set", "/fonts/bank.glyph_bankc", "/banks/large.glyph_bankc", "/twin",
         FourSmallGlyphs(), FourLargeGlyphs(), ""},
        {"bank_no_glyphs", "/cases/bank_texts.collection", "set", "/fonts/bank.glyph_bankc", "/banks/empty.glyph_bankc", "/twin",
         FourSmallGlyphs(), NothingDrawn(), ""},
    };
    QE_REPLACE_ROWS(Banks, BANK_ROWS);
}
