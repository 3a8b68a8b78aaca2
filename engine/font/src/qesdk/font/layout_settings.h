#pragma once
// What a text is laid out with: sizes, spacing, the named style it starts
// from and the callbacks that turn inline sprites into images.
#include <stdint.h>

namespace qeFont
{
    struct TextTag;
    struct TextTagAttribute;

    // Gives an inline sprite its image. It may fill the tag's image and
    // replace *width and *height (the sprite's size read from its markup,
    // the base size when the markup gives none); false fails the layout.
    typedef bool (*InlineImageFn)(void* user_data, const char* string_pool, const TextTagAttribute* attributes,
                                  float* width, float* height, TextTag* tag);
    // Gives back what InlineImageFn obtained for a tag.
    typedef void (*InlineImageReleaseFn)(void* user_data, TextTag* tag);

    enum LayoutFlags
    {
        LAYOUT_FLAG_LINE_BREAK  = 1 << 0,
        LAYOUT_FLAG_MONOSPACED  = 1 << 1,
        LAYOUT_FLAG_STYLE_GIVEN = 1 << 2,   // m_StyleHash names the style the text starts from
    };

    struct LayoutSettings
    {
        float                m_Size;                 // base font size
        float                m_Width;
        float                m_Leading;
        float                m_Tracking;
        InlineImageFn        m_InlineImage;
        InlineImageReleaseFn m_InlineImageRelease;
        void*                m_InlineImageUserData;
        uint64_t             m_StyleHash;            // used with LAYOUT_FLAG_STYLE_GIVEN
        uint32_t             m_MonospacePadding;
        uint8_t              m_Flags;                // LayoutFlags
    };
}
