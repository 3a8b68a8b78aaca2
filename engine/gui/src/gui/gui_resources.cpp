// The scene's named resources: textures (named and dynamic), fonts,
// materials and particle effects, the layers that order drawing and the
// layouts that give nodes alternative descriptions.
#include "gui_private.h"

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace qeGui
{
    static const uint32_t FONT_RESOURCE_GROWTH = 8;

    static bool IsBoxTextOrPie(const Node& n)
    {
        return n.m_NodeType == NODE_TYPE_BOX || n.m_NodeType == NODE_TYPE_TEXT || n.m_NodeType == NODE_TYPE_PIE;
    }

    // Node slots are reused: an invalid index marks a free one, and the loops over m_Nodes must
    // pass it by.
    static bool InUse(const Node& n)
    {
        return n.m_Index != INVALID_INDEX;
    }

    // A texture-set node loses its flipbook along with the texture.
    static void CancelFlipbook(Node& n)
    {
        if (n.m_TextureType == NODE_TEXTURE_TYPE_TEXTURE_SET)
            n.m_FlipbookAnimHash = 0;
    }

    // A node takes a name and the table's value for it; nothing changes when
    // the table does not hold the name.
    template <typename T>
    static Result BindNodeName(qeHashTable<uint64_t, T>& table, uint64_t name, uint64_t* node_hash, T* node_value)
    {
        // The value is copied into the node, so a later change in the table does not reach it by
        // itself. That is why the functions that add or remove resources walk the nodes.
        T* value = Find(table, name);
        if (!value)
            return RESULT_RESOURCE_NOT_FOUND;
        *node_hash = name;
        *node_value = *value;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------
    // Textures

    static Result SetTextureEntry(HScene scene, qeHashTable<uint64_t, TextureInfo>& table, uint64_t name,
                                  const TextureInfo& info)
    {
        // The table is written first, so a failed store leaves the nodes as they were.
        if (!Store(table, name, info))
            return RESULT_OUT_OF_RESOURCES;
        for (Node& n : scene->m_Nodes)
        {
            // Matching on the hash also reaches nodes that lost their texture earlier, because
            // resetting a node keeps its hash.
            if (!InUse(n) || n.m_TextureHash != name)
                continue;
            n.m_Texture = info.m_Texture;
            n.m_TextureType = info.m_TextureType;
        }
        return RESULT_OK;
    }

    // Unbinds the texture but leaves m_TextureHash alone, so that adding a texture under the same
    // name binds these nodes again.
    void ResetNodeTextures(HScene scene, uint64_t name)
    {
        for (Node& n : scene->m_Nodes)
        {
            if (!InUse(n) || n.m_TextureHash != name)
                continue;
            // Has to come before the type is reset, because CancelFlipbook acts only while the
            // type is still a texture set.
            CancelFlipbook(n);
            n.m_Texture = 0;
            n.m_TextureType = NODE_TEXTURE_TYPE_NONE;
        }
    }

    Result AddTexture(HScene scene, uint64_t name, void* texture, NodeTextureType type, uint32_t width, uint32_t height)
    {
        // No pixel format is passed in for a named texture, so -1 is stored. Width and height are
        // cut to 16 bits here without a check.
        TextureInfo info = {texture, (uint8_t)type, -1, (uint16_t)width, (uint16_t)height};
        return SetTextureEntry(scene, scene->m_Textures, name, info);
    }

    void RemoveTexture(HScene scene, uint64_t name)
    {
        if (Find(scene->m_Textures, name))
            scene->m_Textures.Erase(name);
        ResetNodeTextures(scene, name);
    }

    void ClearTextures(HScene scene)
    {
        scene->m_Textures.Clear();
        for (Node& n : scene->m_Nodes)
        {
            if (!InUse(n))
                continue;
            CancelFlipbook(n);
            n.m_Texture = 0;
            n.m_TextureType = NODE_TEXTURE_TYPE_NONE;
        }
    }

    // A dynamic texture hides a named one with the same name. DeleteDynamicTexture relies on the
    // named entry still being there to fall back on.
    static const TextureInfo* FindTexture(HScene scene, uint64_t name)
    {
        const TextureInfo* info = Find(scene->m_DynamicTextures, name);
        return info ? info : Find(scene->m_Textures, name);
    }

    void* GetTexture(HScene scene, uint64_t name)
    {
        const TextureInfo* info = FindTexture(scene, name);
        return info ? info->m_Texture : 0;
    }

    // A name that is not found unbinds the current texture and stops a texture-set flipbook, yet
    // m_TextureHash keeps its earlier value. This differs from fonts, layers and materials, where
    // a failed lookup changes nothing on the node.
    Result SetNodeTexture(HScene scene, HNode node, uint64_t name)
    {
        Node* n = GetNode(scene, node);
        // Done before the lookup, while m_TextureType still describes the old texture.
        CancelFlipbook(*n);
        const TextureInfo* info = FindTexture(scene, name);
        if (!info)
        {
            n->m_Texture = 0;
            n->m_TextureType = NODE_TEXTURE_TYPE_NONE;
            return RESULT_RESOURCE_NOT_FOUND;
        }
        n->m_TextureHash = name;
        n->m_Texture = info->m_Texture;
        n->m_TextureType = info->m_TextureType;
        // Automatic sizing copies the texture's pixel size into the node, so a 64 x 32 texture
        // makes a 64 x 32 node. An entry without a texture object leaves the size alone. The local
        // transform depends on the size and is therefore marked dirty.
        if (n->m_SizeMode == SIZE_MODE_AUTO && IsBoxTextOrPie(*n) && info->m_Texture)
        {
            n->m_Properties[PROPERTY_SIZE].x = (float)info->m_Width;
            n->m_Properties[PROPERTY_SIZE].y = (float)info->m_Height;
            n->m_DirtyLocal = 1;
        }
        return RESULT_OK;
    }

    Result SetNodeTexture(HScene scene, HNode node, const char* name)
    {
        return SetNodeTexture(scene, node, qeHashString64(name));
    }

    uint64_t GetNodeTexture(HScene scene, HNode node)
    {
        return GetNode(scene, node)->m_TextureHash;
    }

    void* GetNodeTextureObject(HScene scene, HNode node, NodeTextureType* out_type)
    {
        // The out_type pointer may be null when the caller wants only the object.
        Node* n = GetNode(scene, node);
        if (out_type)
            *out_type = (NodeTextureType)n->m_TextureType;
        return n->m_Texture;
    }

    void SetNodeTextureObject(HScene scene, HNode node, NodeTextureType type, void* texture)
    {
        Node* n = GetNode(scene, node);
        // There is no name here, so the pointer's value takes the place of the hash.
        // GetNodeTexture then returns that value, and the node no longer follows changes to the
        // texture it was named after. Size and flipbook are left as they are.
        n->m_TextureHash = (uint64_t)(uintptr_t)texture;
        n->m_Texture = texture;
        n->m_TextureType = (uint8_t)type;
    }

    // ------------------------------------------------------------------
    // Dynamic textures

    static uint32_t BytesPerPixel(int32_t format)
    {
        switch (format)
        {
            case TEXTURE_FORMAT_RGB:             return 3;
            case TEXTURE_FORMAT_RGBA:            return 4;
            case TEXTURE_FORMAT_LUMINANCE:       return 1;
            case TEXTURE_FORMAT_LUMINANCE_ALPHA: return 2;
            default:                             return 0;
        }
    }

    // This platform reads no compressed image headers: no data is recognised.
    static bool GetAstcDimensions(const void* data, uint32_t data_size, uint32_t* width, uint32_t* height)
    {
        (void)data;
        (void)data_size;
        *width = 0;
        *height = 0;
        return false;
    }

    // TextureInfo keeps its sides in 16 bits, so 65535 is the ceiling whatever the device allows.
    // A device limit of 0 counts as not set and gives the same ceiling, while a limit of 4096 is
    // used as it is.
    static uint32_t MaxImageSide(HScene scene)
    {
        uint32_t max_size = scene->m_Context->m_MaxTextureSize;
        return (max_size == 0 || max_size > 0xffff) ? 0xffff : max_size;
    }

    // The sides arrive as text, so a caller may report a value in whatever form it has, while the
    // upper limit comes from the same function the check uses.
    void LogInvalidImageSize(HScene scene, const char* width, const char* height)
    {
        qeLogError("Invalid image size %s x %s (1 to %u pixels per side)", width, height, MaxImageSide(scene));
    }

    // The checks both paths share: a known format, sides within 1 .. the
    // device's largest (and the entry's 16 bits), and for pixel data exactly
    // width x height x bytes per pixel, computed in 64 bits so that large
    // sides cannot wrap around to a small size.
    static Result CheckImage(HScene scene, int32_t width, int32_t height, int32_t format, const void* data, uint32_t data_size)
    {
        // The format is tested first because the size calculation below multiplies by its bytes
        // per pixel.
        uint32_t bpp = BytesPerPixel(format);
        if (bpp == 0)
        {
            qeLogError("Invalid image format %d", (int)format);
            return RESULT_INVAL_ERROR;
        }
        uint32_t max_size = MaxImageSide(scene);
        // Zero and negative sides are ruled out before the casts; after a cast, -1 would turn into
        // a huge unsigned number. These limits also make the later casts to uint16_t lossless.
        if (width <= 0 || height <= 0 || (uint32_t)width > max_size || (uint32_t)height > max_size)
        {
            char width_text[16], height_text[16];
            snprintf(width_text, sizeof(width_text), "%d", (int)width);
            snprintf(height_text, sizeof(height_text), "%d", (int)height);
            LogInvalidImageSize(scene, width_text, height_text);
            return RESULT_INVAL_ERROR;
        }
        // For example, 32768 x 32768 RGBA needs exactly 4294967296 bytes, which would come out as
        // 0 in 32 bits and so match an empty buffer.
        uint64_t expected = (uint64_t)width * (uint64_t)height * bpp;
        // Null data skips the size comparison. The compressed path uses this on purpose, and for
        // pixel data the callers notice the null afterwards through ImageData.
        if (data && expected != data_size)
        {
            qeLogError("Invalid image buffer size. Expected %llu, got %u", (unsigned long long)expected, data_size);
            return RESULT_INVAL_ERROR;
        }
        return RESULT_OK;
    }

    // A copy with the rows in reverse order; null (logged) when the size does not fit.
    static uint8_t* FlipRows(const void* data, uint32_t data_size, uint32_t width, uint32_t height, int32_t format)
    {
        uint64_t row = (uint64_t)width * BytesPerPixel(format);
        // A zero row covers both a zero width and an unknown format. The product must equal
        // data_size exactly, since the copy below reads every row and the buffer has just that
        // many bytes.
        if (!data || row * height != data_size || row == 0)
        {
            qeLogError("Invalid data size when flipping image buffer.");
            return 0;
        }
        // The caller owns this block and releases it with free. A failed allocation also gives
        // null, but without a log line.
        uint8_t* flipped = (uint8_t*)malloc(data_size);
        if (!flipped)
            return 0;
        const uint8_t* in = (const uint8_t*)data;
        // Output row y comes from input row height - 1 - y: with 4 rows, output row 0 is input row
        // 3 and output row 3 is input row 0.
        for (uint32_t y = 0; y < height; ++y)
            memcpy(flipped + (uint64_t)y * row, in + (uint64_t)(height - 1 - y) * row, (size_t)row);
        return flipped;
    }

    static bool CheckCompression(int32_t compression)
    {
        if (compression == TEXTURE_COMPRESSION_NONE || compression == TEXTURE_COMPRESSION_ASTC)
            return true;
        qeLogError("Invalid image compression type. %d", (int)compression);
        return false;
    }

    // The size of compressed data comes from its header; pixel data must
    // match the size given. Flipping compressed data is dropped.
    static Result ValidateImage(HScene scene, uint64_t name, int32_t* width, int32_t* height, int32_t format,
                                int32_t compression, bool* flip, const void* data, uint32_t data_size)
    {
        // Width, height and flip are passed by pointer because the compressed path replaces them;
        // the caller must use the values left there for everything that follows.
        if (!CheckCompression(compression))
            return RESULT_INVAL_ERROR;
        if (compression == TEXTURE_COMPRESSION_ASTC)
        {
            // Compressed bytes are not laid out as rows of pixels, so reversing them would ruin
            // the image. The request is dropped with a warning, not treated as an error.
            if (*flip)
                qeLogWarning("Flipping a compressed texture is not supported! '%s'", qeHashReverseSafe64(name));
            *flip = false;
            uint32_t w, h;
            // As GetAstcDimensions recognises no data here, this path always ends in the error
            // below.
            if (!GetAstcDimensions(data, data_size, &w, &h))
            {
                qeLogError("Invalid image data. Expected astc format");
                return RESULT_INVAL_ERROR;
            }
            *width = (int32_t)w;
            *height = (int32_t)h;
            return CheckImage(scene, *width, *height, format, 0, 0);
        }
        return CheckImage(scene, *width, *height, format, data, data_size);
    }

    // The data the texture callbacks get: a row-reversed copy when flipping
    // (*out_copy, freed by the caller), else the data itself; null when none.
    static const void* ImageData(bool flip, int32_t width, int32_t height, int32_t format, const void* data,
                                 uint32_t data_size, uint8_t** out_copy)
    {
        *out_copy = 0;
        // Without flipping, the caller's own buffer is handed on and *out_copy stays null, so the
        // caller can call free on it in both cases.
        if (!flip)
            return data;
        *out_copy = FlipRows(data, data_size, (uint32_t)width, (uint32_t)height, format);
        return *out_copy;
    }

    // Everything that can be refused is tested before pixels are copied or the callback creates a
    // texture, so those failures leave nothing to undo. Without a creation callback there is no
    // texture object, and the result is RESULT_OUT_OF_RESOURCES.
    Result NewDynamicTexture(HScene scene, uint64_t name, int32_t width, int32_t height, int32_t format,
                             int32_t compression, bool flip, const void* data, uint32_t data_size)
    {
        qeHashTable<uint64_t, TextureInfo>& table = scene->m_DynamicTextures;
        // A full table is refused before the name is looked up, so an existing name then reports
        // lack of space instead of RESULT_TEXTURE_ALREADY_EXISTS.
        if (table.Full())
            return RESULT_OUT_OF_RESOURCES;
        Result result = ValidateImage(scene, name, &width, &height, format, compression, &flip, data, data_size);
        if (result != RESULT_OK)
            return result;
        if (Find(table, name))
            return RESULT_TEXTURE_ALREADY_EXISTS;
        uint8_t* copy;
        const void* pixels = ImageData(flip, width, height, format, data, data_size, &copy);
        // Nothing needs freeing on this path: when flipping, pixels and copy are the same pointer,
        // and otherwise copy is null.
        if (!pixels)
            return RESULT_DATA_ERROR;
        void* texture = 0;
        if (scene->m_Callbacks.m_NewTextureResourceCallback)
            texture = scene->m_Callbacks.m_NewTextureResourceCallback(scene, name, (uint32_t)width, (uint32_t)height,
                                                                      format, compression, pixels, data_size);
        // The flipped copy ends here, so the callback has to take what it needs from pixels before
        // it returns.
        free(copy);
        if (!texture)
            return RESULT_OUT_OF_RESOURCES;
        TextureInfo info = {texture, NODE_TEXTURE_TYPE_TEXTURE, format, (uint16_t)width, (uint16_t)height};
        // Storing through SetTextureEntry also binds nodes that already carry this name, for
        // example after an earlier texture of that name was deleted.
        return SetTextureEntry(scene, table, name, info);
    }

    // Replaces the contents of an existing dynamic texture. The texture object stays the same, so
    // the nodes that point at it need no update; only the recorded size and format change.
    Result SetDynamicTextureData(HScene scene, uint64_t name, int32_t width, int32_t height, int32_t format,
                                 int32_t compression, bool flip, const void* data, uint32_t data_size)
    {
        TextureInfo* info = Find(scene->m_DynamicTextures, name);
        if (!info)
            return RESULT_INVAL_ERROR;
        Result result = ValidateImage(scene, name, &width, &height, format, compression, &flip, data, data_size);
        if (result != RESULT_OK)
            return result;
        uint8_t* copy;
        const void* pixels = ImageData(flip, width, height, format, data, data_size, &copy);
        if (!pixels)
            return RESULT_DATA_ERROR;
        // The callback is optional here: without one the recorded size and format are still
        // updated and the call succeeds.
        if (scene->m_Callbacks.m_SetTextureResourceCallback)
            scene->m_Callbacks.m_SetTextureResourceCallback(scene, name, (uint32_t)width, (uint32_t)height, format,
                                                            compression, pixels, data_size);
        free(copy);
        // Written last, so that data refused by the checks leaves the old size and format in
        // place. The values are those left by ValidateImage.
        info->m_Width = (uint16_t)width;
        info->m_Height = (uint16_t)height;
        info->m_Format = format;
        return RESULT_OK;
    }

    Result DeleteDynamicTexture(HScene scene, uint64_t name)
    {
        TextureInfo* info = Find(scene->m_DynamicTextures, name);
        if (!info)
            return RESULT_RESOURCE_NOT_FOUND;
        // The callback runs before the erase, because info points into the table and its texture
        // pointer is needed for the call.
        if (scene->m_Callbacks.m_DeleteTextureResourceCallback)
            scene->m_Callbacks.m_DeleteTextureResourceCallback(scene, name, info->m_Texture);
        scene->m_DynamicTextures.Erase(name);
        const TextureInfo* named = Find(scene->m_Textures, name);
        if (!named)
        {
            ResetNodeTextures(scene, name);
            return RESULT_OK;
        }
        // A named texture with the same hash was hidden until now, so the nodes switch to it
        // instead of losing their texture.
        for (Node& n : scene->m_Nodes)
        {
            if (!InUse(n) || n.m_TextureHash != name)
                continue;
            n.m_Texture = named->m_Texture;
            n.m_TextureType = named->m_TextureType;
        }
        return RESULT_OK;
    }

    // Puts an existing texture object under a dynamic name. Unlike NewDynamicTexture it may
    // replace an entry, in which case the old object goes to the delete callback first.
    Result SetDynamicTextureFromResource(HScene scene, uint64_t name, void* texture, NodeTextureType type,
                                         uint32_t width, uint32_t height)
    {
        // A table that was never given room is refused at once, before the lookup and the store.
        if (!scene->m_DynamicTextures.Capacity())
            return RESULT_OUT_OF_RESOURCES;
        TextureInfo* old = Find(scene->m_DynamicTextures, name);
        if (old && scene->m_Callbacks.m_DeleteTextureResourceCallback)
            scene->m_Callbacks.m_DeleteTextureResourceCallback(scene, name, old->m_Texture);
        // Just as for named textures, the format is unknown and stored as -1, which
        // GetDynamicTextureSize then reports.
        TextureInfo info = {texture, (uint8_t)type, -1, (uint16_t)width, (uint16_t)height};
        return SetTextureEntry(scene, scene->m_DynamicTextures, name, info);
    }

    bool GetDynamicTextureSize(HScene scene, uint64_t name, uint32_t* width, uint32_t* height, int32_t* format)
    {
        const TextureInfo* info = Find(scene->m_DynamicTextures, name);
        // On failure the three outputs are left untouched, so the caller must check the result
        // before reading them.
        if (!info)
            return false;
        *width = info->m_Width;
        *height = info->m_Height;
        *format = info->m_Format;
        return true;
    }

    // ------------------------------------------------------------------
    // Fonts

    static uint64_t FontKey(const qeFont::Font* font)
    {
        // Font paths are filed under the font's address, so a path can be found from the font
        // object alone, without its name.
        return (uint64_t)(uintptr_t)font;
    }

    static void DropFontResource(HScene scene, const qeFont::Font* font)
    {
        if (font && Find(scene->m_FontResources, FontKey(font)))
            scene->m_FontResources.Erase(FontKey(font));
    }

    // The name table is checked first, so a refusal changes neither the default font nor the
    // paths. The first font added becomes the default and later ones do not replace it.
    Result AddFont(HScene scene, uint64_t name, qeFont::Font* font, uint64_t path_hash)
    {
        if (scene->m_Fonts.Full() && !Find(scene->m_Fonts, name))
            return RESULT_OUT_OF_RESOURCES;
        if (!scene->m_DefaultFont)
            scene->m_DefaultFont = font;
        // This table can need more room than m_Fonts: adding an existing name with a different
        // font reuses the name's entry but brings a new address as key. It grows by 8 at a time,
        // for example from 16 to 24.
        if (scene->m_FontResources.Full() && !Find(scene->m_FontResources, FontKey(font)))
        {
            uint32_t capacity = scene->m_FontResources.Capacity() + FONT_RESOURCE_GROWTH;
            scene->m_FontResources.SetCapacity(capacity * 2, capacity);
        }
        Store(scene->m_FontResources, FontKey(font), path_hash);
        Store(scene->m_Fonts, name, font);
        // Nodes may carry a font's hash before the font exists or after it was removed; they
        // receive the object here.
        for (Node& n : scene->m_Nodes)
        {
            if (InUse(n) && n.m_FontHash == name)
                n.m_Font = font;
        }
        return RESULT_OK;
    }

    void RemoveFont(HScene scene, uint64_t name)
    {
        qeFont::Font** font = Find(scene->m_Fonts, name);
        if (!font)
            return;
        // The path goes first, because font points into m_Fonts and is not valid once the entry is
        // erased.
        DropFontResource(scene, *font);
        scene->m_Fonts.Erase(name);
        for (Node& n : scene->m_Nodes)
        {
            // The hash stays on the node, so AddFont under the same name restores the font.
            if (InUse(n) && n.m_FontHash == name)
                n.m_Font = 0;
        }
    }

    void ClearFonts(HScene scene)
    {
        scene->m_Fonts.Clear();
        for (Node& n : scene->m_Nodes)
        {
            if (!InUse(n))
                continue;
            // The node's font pointer is the key for the path, so it has to be used before it is
            // set to null. Several nodes may share a font: the first drops the path and the rest
            // find nothing to drop.
            DropFontResource(scene, n.m_Font);
            n.m_Font = 0;
        }
    }

    qeFont::Font* GetFont(HScene scene, uint64_t name)
    {
        qeFont::Font** font = Find(scene->m_Fonts, name);
        return font ? *font : 0;
    }

    // Goes from name to font and from font to path hash; 0 means that either step found nothing.
    uint64_t GetFontResource(HScene scene, uint64_t name)
    {
        qeFont::Font* font = GetFont(scene, name);
        if (!font)
            return 0;
        uint64_t* path_hash = Find(scene->m_FontResources, FontKey(font));
        return path_hash ? *path_hash : 0;
    }

    qeFont::Font* GetDefaultFont(HScene scene)
    {
        return scene->m_DefaultFont;
    }

    Result SetNodeFont(HScene scene, HNode node, uint64_t name)
    {
        Node* n = GetNode(scene, node);
        return BindNodeName(scene->m_Fonts, name, &n->m_FontHash, &n->m_Font);
    }

    Result SetNodeFont(HScene scene, HNode node, const char* name)
    {
        return SetNodeFont(scene, node, qeHashString64(name));
    }

    uint64_t      GetNodeFont(HScene scene, HNode node)       { return GetNode(scene, node)->m_FontHash; }
    qeFont::Font* GetNodeFontObject(HScene scene, HNode node) { return GetNode(scene, node)->m_Font; }

    Result GetTextMetrics(HScene scene, uint64_t font_name, const char* text, float width, bool line_break, float leading,
                          float tracking, TextMetrics* out_metrics)
    {
        // The result is zeroed first, so an unknown font or an absent callback leaves zeros and
        // not stale values. An absent callback still returns RESULT_OK, so zero metrics alone do
        // not show a failure.
        memset(out_metrics, 0, sizeof(*out_metrics));
        qeFont::Font* font = GetFont(scene, font_name);
        if (!font)
            return RESULT_RESOURCE_NOT_FOUND;
        GetTextMetricsCallback callback = scene->m_Context->m_GetTextMetricsCallback;
        if (callback)
            callback(font, text, width, line_break, leading, tracking, out_metrics);
        return RESULT_OK;
    }

    Result GetTextMetrics(HScene scene, const char* font_name, const char* text, float width, bool line_break,
                          float leading, float tracking, TextMetrics* out_metrics)
    {
        return GetTextMetrics(scene, qeHashString64(font_name), text, width, line_break, leading, tracking, out_metrics);
    }

    // ------------------------------------------------------------------
    // Materials

    Result AddMaterial(HScene scene, uint64_t name, void* material)
    {
        // Replacing a material under an existing name works even when the table is full, since it
        // takes no new entry.
        if (scene->m_Materials.Full() && !Find(scene->m_Materials, name))
            return RESULT_OUT_OF_RESOURCES;
        // Nodes are not updated here, unlike for fonts and textures. Nodes that already carry this
        // hash get the material when ResolveNodeMaterials runs.
        Store(scene->m_Materials, name, material);
        return RESULT_OK;
    }

    void* GetMaterial(HScene scene, uint64_t name)
    {
        void** material = Find(scene->m_Materials, name);
        return material ? *material : 0;
    }

    // Looks up each node's material hash again, which is needed after the table has changed. A
    // hash the table does not hold gives a null material, so this also clears pointers to
    // materials that are gone.
    void ResolveNodeMaterials(HScene scene)
    {
        for (Node& n : scene->m_Nodes)
        {
            if (InUse(n))
                n.m_Material = GetMaterial(scene, n.m_MaterialHash);
        }
    }

    void ClearMaterials(HScene scene)
    {
        scene->m_Materials.Clear();
        for (Node& n : scene->m_Nodes)
        {
            // The hashes stay, so filling the table again and calling ResolveNodeMaterials brings
            // the materials back.
            if (InUse(n))
                n.m_Material = 0;
        }
    }

    Result SetNodeMaterial(HScene scene, HNode node, uint64_t name)
    {
        Node* n = GetNode(scene, node);
        // The hash 0 means no material and succeeds without a lookup; other hashes must be in the
        // table or the node is left unchanged.
        if (name == 0)
        {
            n->m_MaterialHash = 0;
            n->m_Material = 0;
            return RESULT_OK;
        }
        return BindNodeName(scene->m_Materials, name, &n->m_MaterialHash, &n->m_Material);
    }

    // A name is always looked up, even one whose hash is 0 (the empty text):
    // only the hash form resets.
    Result SetNodeMaterial(HScene scene, HNode node, const char* name)
    {
        uint64_t hash = qeHashString64(name);
        if (!Find(scene->m_Materials, hash))
            return RESULT_RESOURCE_NOT_FOUND;
        return SetNodeMaterial(scene, node, hash);
    }

    uint64_t GetNodeMaterial(HScene scene, HNode node)       { return GetNode(scene, node)->m_MaterialHash; }
    void*    GetNodeMaterialObject(HScene scene, HNode node) { return GetNode(scene, node)->m_Material; }

    // ------------------------------------------------------------------
    // Particle effects

    Result AddParticlefx(HScene scene, const char* name, void* prototype)
    {
        uint64_t hash = qeHashString64(name);
        // As with fonts, a name already in the table can be given a new prototype when no entry is
        // free.
        if ((scene->m_Particlefxs.Full() && !Find(scene->m_Particlefxs, hash)))
            return RESULT_OUT_OF_RESOURCES;
        Store(scene->m_Particlefxs, hash, prototype);
        // Nodes that carry this hash take the new prototype, whether they had an older one or
        // none.
        for (Node& n : scene->m_Nodes)
        {
            if (InUse(n) && n.m_ParticlefxHash == hash)
                n.m_Particlefx = prototype;
        }
        return RESULT_OK;
    }

    void RemoveParticlefx(HScene scene, const char* name)
    {
        uint64_t hash = qeHashString64(name);
        if (!Find(scene->m_Particlefxs, hash))
            return;
        scene->m_Particlefxs.Erase(hash);
        for (Node& n : scene->m_Nodes)
        {
            // Only the prototype pointer goes; the hash stays and lets AddParticlefx bind the node
            // again.
            if (InUse(n) && n.m_ParticlefxHash == hash)
                n.m_Particlefx = 0;
        }
    }

    void ClearParticlefxs(HScene scene)
    {
        scene->m_Particlefxs.Clear();
        for (Node& n : scene->m_Nodes)
        {
            if (InUse(n))
                n.m_Particlefx = 0;
        }
    }

    Result SetNodeParticlefx(HScene scene, HNode node, uint64_t name)
    {
        Node* n = GetNode(scene, node);
        // The type is checked before the name, so another kind of node reports RESULT_WRONG_TYPE
        // even when the effect does not exist either.
        if (n->m_NodeType != NODE_TYPE_PARTICLEFX)
            return RESULT_WRONG_TYPE;
        if (!Find(scene->m_Particlefxs, name))
            return RESULT_RESOURCE_NOT_FOUND;
        n->m_ParticlefxHash = name;
        return RESULT_OK;
    }

    Result GetNodeParticlefx(HScene scene, HNode node, uint64_t* out_name)
    {
        Node* n = GetNode(scene, node);
        if (n->m_NodeType != NODE_TYPE_PARTICLEFX)
            return RESULT_WRONG_TYPE;
        *out_name = n->m_ParticlefxHash;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------
    // Layers

    Result AddLayer(HScene scene, const char* name)
    {
        uint64_t hash = qeHashString64(name);
        // Tested before the index counter moves, so a refused layer uses up no index.
        if (scene->m_Layers.Full() && !Find(scene->m_Layers, hash))
        {
            qeLogError("Max number of layers exhausted (max %d total)", (int)scene->m_Layers.Capacity());
            return RESULT_OUT_OF_RESOURCES;
        }
        // Indices rise in the order of adding, and a higher one draws later because it fills the
        // upper part of the render key. Adding an existing name gives it a fresh index and so
        // moves that layer behind all earlier ones in drawing order.
        uint16_t index = scene->m_NextLayerIndex++;
        Store(scene->m_Layers, hash, index);
        // Nodes cache the index next to the hash, so those already on the layer must be given the
        // new one.
        for (Node& n : scene->m_Nodes)
        {
            if (InUse(n) && n.m_LayerHash == hash)
                n.m_LayerIndex = index;
        }
        return RESULT_OK;
    }

    Result SetNodeLayer(HScene scene, HNode node, uint64_t name)
    {
        Node* n = GetNode(scene, node);
        return BindNodeName(scene->m_Layers, name, &n->m_LayerHash, &n->m_LayerIndex);
    }

    Result SetNodeLayer(HScene scene, HNode node, const char* name)
    {
        return SetNodeLayer(scene, node, qeHashString64(name));
    }

    uint64_t GetNodeLayer(HScene scene, HNode node)
    {
        return GetNode(scene, node)->m_LayerHash;
    }

    // A node without a layer inherits that of its nearest ancestor that has one. Under a parent in
    // layer 3, such a node also sorts with 3 << 24 = 0x3000000. If none has a layer, the index
    // stored on the topmost node is used.
    uint16_t GetNodeLayerIndex(HScene scene, HNode node)
    {
        static const uint64_t NO_LAYER = qeHashString64("");
        Node* n = GetNode(scene, node);
        while (n->m_LayerHash == NO_LAYER && n->m_ParentIndex != INVALID_INDEX)
            n = &scene->m_Nodes[n->m_ParentIndex];
        return n->m_LayerIndex;
    }

    // ------------------------------------------------------------------
    // Layouts

    void ClearLayouts(HScene scene)
    {
        uint64_t default_layout = qeHashString64("");
        scene->m_LayoutId = default_layout;
        scene->m_Layouts.SetSize(0);
        if (scene->m_Layouts.Capacity() == 0)
            scene->m_Layouts.SetCapacity(1);
        scene->m_Layouts.Push(default_layout);
        // This gives up the memory that the nodes' description rows point into, so those pointers
        // are cleared right after.
        scene->m_LayoutNodeDescTable.SetCapacity(0);
        for (Node& n : scene->m_Nodes)
            n.m_LayoutDescs = 0;
    }

    void AllocateLayouts(HScene scene, uint32_t node_count, uint32_t layout_count)
    {
        // One more than layout_count, because the default layout takes a place as well.
        if (scene->m_Layouts.Capacity() < layout_count + 1)
            scene->m_Layouts.SetCapacity(layout_count + 1);
        // Room for one full row per node: 10 nodes and 2 added layouts need 10 x 3 = 30 pointers.
        // The product is formed in 64 bits and capped at the largest 32-bit value, so it cannot
        // wrap to a small table.
        uint64_t entries = (uint64_t)node_count * (layout_count + 1);
        if (entries > 0xffffffffu)
            entries = 0xffffffffu;
        // Rows point into the table: it is only ever sized here, never grown.
        for (Node& n : scene->m_Nodes)
            n.m_LayoutDescs = 0;
        scene->m_LayoutNodeDescTable.SetCapacity((uint32_t)entries);
        // Starts the table empty; SetNodeLayoutDesc hands out rows from the front as nodes need
        // them.
        scene->m_LayoutNodeDescTable.SetSize(0);
    }

    Result AddLayout(HScene scene, const char* name)
    {
        // The list does not grow by itself, so AllocateLayouts has to make room before layouts are
        // added.
        if (scene->m_Layouts.Full())
        {
            qeLogError("Could not add layout to scene since the buffer is full (%d).", (int)scene->m_Layouts.Capacity());
            return RESULT_OUT_OF_RESOURCES;
        }
        scene->m_Layouts.Push(qeHashString64(name));
        return RESULT_OK;
    }

    uint64_t GetLayout(HScene scene)
    {
        return scene->m_LayoutId;
    }

    uint16_t GetLayoutCount(HScene scene)
    {
        return (uint16_t)scene->m_Layouts.Size();
    }

    Result GetLayoutId(HScene scene, uint16_t index, uint64_t* out_id)
    {
        // An index past the end leaves out_id unwritten.
        if (index >= scene->m_Layouts.Size())
            return RESULT_RESOURCE_NOT_FOUND;
        *out_id = scene->m_Layouts[index];
        return RESULT_OK;
    }

    // Returns the first match, so a name added twice resolves to its earlier place. An unknown
    // layout is logged and treated as index 0.
    uint16_t GetLayoutIndex(HScene scene, uint64_t layout)
    {
        for (uint32_t i = 0; i < scene->m_Layouts.Size(); ++i)
        {
            if (scene->m_Layouts[i] == layout)
                return (uint16_t)i;
        }
        qeLogError("Could not get index for layout '%s'", qeHashReverseSafe64(layout));
        return 0;
    }

    // Sets one description for the layouts first to last, both included. A node's row is created
    // on its first call and is as wide as the layout list at that moment, so all layouts must be
    // added before any description is set.
    Result SetNodeLayoutDesc(HScene scene, HNode node, const void* description, uint16_t first, uint16_t last)
    {
        Node* n = GetNode(scene, node);
        uint32_t count = scene->m_Layouts.Size();
        // Layout indices come from scene descriptions: out of range is bad data, not a crash.
        if (first > last || last >= count)
            return RESULT_INVAL_ERROR;
        if (!n->m_LayoutDescs)
        {
            qeArray<const void*>& table = scene->m_LayoutNodeDescTable;
            // Remaining space is checked because a growing table could move and leave the rows of
            // other nodes pointing at old memory.
            if (table.Remaining() < count)
                return RESULT_OUT_OF_RESOURCES;
            uint32_t row = table.Size();
            table.SetSize(row + count);
            // Layouts that get no description stay null, and SetLayout passes that null on to its
            // callback.
            memset((void*)&table[row], 0, sizeof(const void*) * count);
            n->m_LayoutDescs = &table[row];
        }
        // The counter is 32 bits wide, so the loop also ends when last is 65535, where a 16-bit
        // counter would wrap to 0.
        for (uint32_t i = first; i <= last; ++i)
            n->m_LayoutDescs[i] = description;
        return RESULT_OK;
    }

    void SetLayout(HScene scene, uint64_t layout, ApplyNodeLayoutCallback apply)
    {
        // The requested id is stored even if it is unknown; in that case GetLayoutIndex logs it
        // and the nodes get their descriptions for index 0.
        scene->m_LayoutId = layout;
        uint16_t index = GetLayoutIndex(scene, layout);
        for (Node& n : scene->m_Nodes)
        {
            // Nodes that never received a description have no row and keep their current state in
            // every layout.
            if (!InUse(n) || !n.m_LayoutDescs)
                continue;
            if (apply)
                apply(scene, GetNodeHandle(&n), n.m_LayoutDescs[index]);
            // Set even without a callback, so the local transform of each node with a row is
            // worked out again after a layout change.
            n.m_DirtyLocal = 1;
        }
    }
}
