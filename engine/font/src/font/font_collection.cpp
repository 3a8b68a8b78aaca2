/*
 * Keeps a list of font handles and a set of text styles looked up by a 64-bit name hash. Setters
 * find or create the style for a hash, overwrite part of it and bump a version counter shared by
 * the whole collection, so that a reader can notice that styles changed. Getters hand out pointers
 * into the stored styles instead of copies. The same lookups are also packaged as a table of
 * callbacks, with the collection as context. Fonts and styles are independent: changing the font
 * list leaves the version alone.
 */
#include <qesdk/font/font_collection.h>

#include <string.h>

#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>

namespace qeFont
{
    // Allocated one by one and held by pointer, so a style's address stays the same while the
    // style array grows.
    struct FontStyle
    {
        uint64_t             m_NameHash;
        StyleDescription     m_Description;
        StyleDecoration      m_Decoration;
        StyleDecoration      m_DefaultDecoration;   // what the font's own style table gave
        qeArray<StyleEffect> m_Effects;
    };

    // Owns its styles but not its fonts: deletion frees the former and leaves the handles to
    // whoever created them.
    struct FontCollection
    {
        qeArray<HFont>      m_Fonts;
        qeArray<FontStyle*> m_Styles;
        uint32_t            m_StyleVersion;
    };

    namespace
    {
        // Fonts and styles per collection are few: linear searches, and
        // arrays that grow one element at a time.
        template <typename T>
        void PushGrowingByOne(qeArray<T>& array, const T& value)
        {
            if (array.Full())
                array.OffsetCapacity(1);
            array.Push(value);
        }

        FontStyle* FindStyle(FontCollection* collection, uint64_t name_hash)
        {
            QE_ASSERT(collection);
            for (FontStyle* style : collection->m_Styles)
                if (style->m_NameHash == name_hash)
                    return style;
            return 0;
        }

        // The new style is value-initialized, so one created only to carry a decoration has an
        // all-zero description, and GetStyle returns that instead of null.
        FontStyle* GetOrCreateStyle(FontCollection* collection, uint64_t name_hash)
        {
            FontStyle* style = FindStyle(collection, name_hash);
            if (style)
                return style;
            style = new FontStyle();
            style->m_NameHash = name_hash;
            PushGrowingByOne(collection->m_Styles, style);
            return style;
        }

        const StyleDescription* FindStyleForRuns(void* context, uint64_t name_hash)
        {
            return GetStyle((FontCollection*)context, name_hash);
        }

        const StyleDecoration* FindDecorationForRuns(void* context, uint64_t name_hash)
        {
            return GetStyleDecoration((FontCollection*)context, name_hash);
        }
    }

    FontCollection* NewFontCollection()
    {
        return new FontCollection();
    }

    void DeleteFontCollection(FontCollection* collection)
    {
        if (!collection)
            return;
        for (FontStyle* style : collection->m_Styles)
            delete style;
        delete collection;
    }

    uint32_t AddFont(FontCollection* collection, HFont font)
    {
        QE_ASSERT(collection);
        PushGrowingByOne(collection->m_Fonts, font);
        return 0;
    }

    // Removes the first match only, so a font added twice needs two calls. An unknown font also
    // returns 0.
    uint32_t RemoveFont(FontCollection* collection, HFont font)
    {
        QE_ASSERT(collection);
        for (uint32_t i = 0; i < collection->m_Fonts.Size(); ++i)
        {
            if (collection->m_Fonts[i] == font)
            {
                collection->m_Fonts.EraseSwap(i);
                break;
            }
        }
        return 0;
    }

    // Keeps the font's index, unlike a remove followed by an add. Returns false and changes
    // nothing if old_font is not in the list.
    bool ReplaceFont(FontCollection* collection, HFont old_font, HFont new_font)
    {
        QE_ASSERT(collection);
        for (uint32_t i = 0; i < collection->m_Fonts.Size(); ++i)
        {
            if (collection->m_Fonts[i] == old_font)
            {
                collection->m_Fonts[i] = new_font;
                return true;
            }
        }
        return false;
    }

    uint32_t GetFontCount(FontCollection* collection)
    {
        QE_ASSERT(collection);
        return collection->m_Fonts.Size();
    }

    // The index must be below GetFontCount; it is not checked here.
    HFont GetFont(FontCollection* collection, uint32_t index)
    {
        QE_ASSERT(collection);
        return collection->m_Fonts[index];
    }

    // Replaces description and effects but leaves any decoration as it was.
    void SetStyle(FontCollection* collection, uint64_t name_hash, const StyleDescription* description,
                  const StyleEffect* effects, uint32_t effect_count)
    {
        QE_ASSERT(description);
        FontStyle* style = GetOrCreateStyle(collection, name_hash);
        style->m_Description = *description;
        if (!effects)
            effect_count = 0;
        // Makes room for exactly the new effects before the bulk push; a null effects pointer has
        // already forced the count to 0.
        style->m_Effects.SetCapacity(effect_count);
        style->m_Effects.SetSize(0);
        style->m_Effects.PushArray(effects, effect_count);
        collection->m_StyleVersion++;
    }

    void SetStyleDecoration(FontCollection* collection, uint64_t name_hash, const StyleDecoration* decoration)
    {
        QE_ASSERT(decoration);
        FontStyle* style = GetOrCreateStyle(collection, name_hash);
        style->m_Decoration = *decoration;
        // Remembered separately so that markup without a decoration can fall back to it later.
        style->m_DefaultDecoration = *decoration;
        collection->m_StyleVersion++;
    }

    // Compiles into locals first, so a failure neither creates a style, alters an existing one nor
    // bumps the version. Null markup fails with error offset 0; on success the offset is not
    // written.
    bool SetStyleFromMarkup(FontCollection* collection, uint64_t name_hash, const char* markup,
                            uint32_t markup_length, uint32_t* out_error_offset)
    {
        QE_ASSERT(collection);
        StyleDescription description;
        memset(&description, 0, sizeof(description));
        qeArray<StyleEffect> effects;
        StyleDecoration decoration;
        memset(&decoration, 0, sizeof(decoration));
        MarkupError error;
        memset(&error, 0, sizeof(error));
        if (!markup || !CompileStyleMarkup(markup, markup_length, &description, &effects, &decoration, &error))
        {
            if (out_error_offset)
                *out_error_offset = error.m_Position;
            return false;
        }

        FontStyle* style = GetOrCreateStyle(collection, name_hash);
        style->m_Description = description;
        // The old effects end up in the local array and are released on return, so pointers from
        // GetStyleEffects must not be kept across this call.
        style->m_Effects.Swap(effects);
        // If the default is an underline and earlier markup replaced it, new markup whose flags
        // are 0 brings the underline back.
        style->m_Decoration = decoration.m_Flags != 0 ? decoration : style->m_DefaultDecoration;
        collection->m_StyleVersion++;
        return true;
    }

    const StyleDescription* GetStyle(FontCollection* collection, uint64_t name_hash)
    {
        FontStyle* style = FindStyle(collection, name_hash);
        return style ? &style->m_Description : 0;
    }

    const StyleEffect* GetStyleEffects(FontCollection* collection, uint64_t name_hash, uint32_t* out_count)
    {
        FontStyle* style = FindStyle(collection, name_hash);
        uint32_t count = style ? style->m_Effects.Size() : 0;
        if (out_count)
            *out_count = count;
        return count ? style->m_Effects.Begin() : 0;
    }

    // Returns null for an unknown style and also for one whose decoration flags are 0, so a
    // non-null result has something to draw.
    const StyleDecoration* GetStyleDecoration(FontCollection* collection, uint64_t name_hash)
    {
        FontStyle* style = FindStyle(collection, name_hash);
        return style && style->m_Decoration.m_Flags != 0 ? &style->m_Decoration : 0;
    }

    // Compare for inequality with a saved value; the counter wraps around after 32 bits.
    uint32_t GetStyleVersion(FontCollection* collection)
    {
        QE_ASSERT(collection);
        return collection->m_StyleVersion;
    }

    // The source stores the bare collection pointer, so it must not be used after
    // DeleteFontCollection.
    StyleSource GetCollectionStyleSource(FontCollection* collection)
    {
        StyleSource source;
        source.m_Context = collection;
        source.m_FindStyle = FindStyleForRuns;
        source.m_FindDecoration = FindDecorationForRuns;
        return source;
    }
}
