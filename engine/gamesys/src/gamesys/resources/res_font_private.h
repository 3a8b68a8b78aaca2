#pragma once
// What the font resource types tell each other. A reload of a glyph bank or
// a font file replaces data that the font resources' font maps and
// collections point at; these hooks let every live font resource let go of
// it first.
#include <qesdk/gamesys/font.h>
#include <qesdk/render/render.h>

namespace qeGameSystem
{
    // Whether a live font resource draws with the bank.
    bool GlyphBankHasFonts(GlyphBankResource* bank);
    // Gives every font resource that draws with the bank the glyph cache a
    // font loaded over the bank's message now would start with: its cell
    // and cache sizes, metrics and channels, and none of the glyphs cached
    // from the old message (their bitmaps point into its blob, so this runs
    // before that is freed). Their texts lay out again.
    void ResetGlyphBankFonts(GlyphBankResource* bank);

    // Puts the file's new font in the place of the old one in every font
    // resource that holds the file, drops the old font's glyphs and raises
    // those resources' versions.
    void ReplaceFontFileFont(FontFileResource* file, qeFont::HFont old_font, qeFont::HFont new_font);

    // Gives the resource a version no font resource had before (texts laid
    // out with its font map are laid out again).
    void AdvanceFontVersion(FontResource* resource);

    // A glyph request takes and gives back its use of a font file; replaced
    // fonts are destroyed when the last request using the file lets go.
    void AcquireFontFileUse(FontFileResource* file);
    void ReleaseFontFileUse(FontFileResource* file);

    // Releases what texts queued for the frame being drawn may still read
    // once that draw is done; at once when no frame is drawn or without a
    // render context.
    void ReleaseAfterFrame(qeRender::RenderContext* render_context, qeRender::RetiredFn release, void* user_data);
}

namespace qeGameSystemYDF
{
    struct FontMap;
}

namespace qeGameSystem
{
    // Bounds the size, outline width and shadow blur of a decoded description.
    void LimitFontDescription(qeGameSystemYDF::FontMap* description);

    // Building a font resource's font map.
    void ComputeDynamicFontMapParams(const qeGameSystemYDF::FontMap* description, qeFont::HFont font,
                                     qeRender::FontMapParams* params);                    // fills the dynamic font's fields
    // The starting cache size for `count` cells: from 1 x 1, the smaller
    // side (the height when equal) doubles until the cells fit or the cache
    // reaches the largest area.
    void ComputeGlyphCacheSize(uint32_t cell_width, uint32_t cell_height, uint32_t count, uint32_t max_width,
                               uint32_t max_height, uint32_t* out_width, uint32_t* out_height);
    bool AddCompiledStyles(qeFont::FontCollection* collection, const qeGameSystemYDF::FontMap* description); // false: the table is refused
    void GrowFontTables(FontResource* resource);                                           // both tables, when full

    // Starts the description's prewarm: OK when there is nothing to wait
    // for (also after a logged failure), PENDING while it runs.
    qeResource::Result StartPrewarm(const char* name, FontResource* resource);
}
