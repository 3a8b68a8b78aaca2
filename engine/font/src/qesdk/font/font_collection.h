#pragma once
// Font collections: the ordered fonts one font map lays text out with, and
// the named text styles that rich-text markup refers to.
//
// Font 0 is the font text is laid out with; the further fonts are held for
// the font resource. The collection does not own its fonts (deleting it
// leaves them alive; whoever destroys a font first takes it out of every
// collection). It owns its styles, which are created on first use, changed
// in place and never removed. Every change of a style raises the style
// version, so layouts made with an older version know to run again.
//
// Collections and styles change on the main thread only; nothing locks.
#include <stdint.h>
#include <qesdk/font/font.h>
#include <qesdk/font/style_runs.h>

namespace qeFont
{
    struct FontCollection;

    // Collections
    FontCollection* NewFontCollection();                                    // empty
    void            DeleteFontCollection(FontCollection* collection);       // frees the styles, not the fonts; null is ignored

    // Fonts, in the order they were added
    uint32_t AddFont(FontCollection* collection, HFont font);               // appends (no duplicate check); 0
    uint32_t RemoveFont(FontCollection* collection, HFont font);            // the last font takes its slot; absent fonts are ignored; 0
    bool     ReplaceFont(FontCollection* collection, HFont old_font, HFont new_font); // in the old font's slot; false when absent
    uint32_t GetFontCount(FontCollection* collection);
    HFont    GetFont(FontCollection* collection, uint32_t index);           // index below the count (asserted)

    // Named styles, keyed by the 64-bit hash of their name
    void SetStyle(FontCollection* collection, uint64_t name_hash, const StyleDescription* description,
                  const StyleEffect* effects, uint32_t effect_count);       // from ready records
    void SetStyleDecoration(FontCollection* collection, uint64_t name_hash,
                            const StyleDecoration* decoration);             // the decoration and the default decoration
    // Compiles style markup (a list of opening tags) into the named style.
    // False with the byte offset of the error when it does not compile; the
    // collection is then unchanged (no style is created, the version stays).
    bool SetStyleFromMarkup(FontCollection* collection, uint64_t name_hash, const char* markup,
                            uint32_t markup_length, uint32_t* out_error_offset);
    const StyleDescription* GetStyle(FontCollection* collection, uint64_t name_hash);   // null: no such style
    const StyleEffect*      GetStyleEffects(FontCollection* collection, uint64_t name_hash,
                                            uint32_t* out_count);                      // null and 0: no such style
    const StyleDecoration*  GetStyleDecoration(FontCollection* collection, uint64_t name_hash); // null: no style or no decoration
    uint32_t                GetStyleVersion(FontCollection* collection);

    // The collection's named styles as style runs read them.
    StyleSource GetCollectionStyleSource(FontCollection* collection);

    // The same functions under the names the text layout uses.
    inline constexpr const StyleDescription* (&FindCollectionStyle)(FontCollection*, uint64_t) = GetStyle;
    inline constexpr const StyleDecoration* (&FindCollectionStyleDecorations)(FontCollection*, uint64_t) = GetStyleDecoration;
    inline constexpr bool (&SetCollectionStyleFromMarkup)(FontCollection*, uint64_t, const char*, uint32_t, uint32_t*) = SetStyleFromMarkup;
}
