// Font maps and the glyph cache texture: the glyph table, cells handed out
// least-recently-used by text frame, cache growth, bitmap uploads (inflated
// and delta-decoded, or channel-expanded), and text metrics.
#include "font_map_private.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <qesdk/font/font_system.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <ylib/utf8.h>
#include <ylib/zlib.h>

namespace qeRender
{
    namespace
    {
        // The bitmap of the solid glyphs: one fully set texel, long enough for up to four
        // channels.
        const uint8_t SOLID_BYTES[4] = {0xFF, 0xFF, 0xFF, 0xFF};

        // The bitmap points at static memory, so this glyph must never reach code that frees
        // bitmaps. It stays out of m_Glyphs for that reason and is only ever referenced from a
        // cell. The data size equals 1 x 1 x channels, which is just what PrepareGlyphUpload
        // demands of an uncompressed glyph.
        qeFont::Glyph MakeSolidGlyph(uint8_t channels)
        {
            qeFont::Glyph g;
            memset(&g, 0, sizeof(g));
            g.m_Bitmap = (uint8_t*)SOLID_BYTES;
            g.m_DataSize = channels;
            g.m_BitmapWidth = 1;
            g.m_BitmapHeight = 1;
            g.m_Channels = channels;
            g.m_Width = 1.0f;
            g.m_Height = 1.0f;
            g.m_Advance = 1.0f;
            g.m_Ascent = 1.0f;
            return g;
        }

        const qeFont::Glyph* SolidGlyph(uint32_t channels)
        {
            // Built once on first use and never destroyed before exit, so cells may keep pointers
            // to these records.
            static const qeFont::Glyph solid[4] = {MakeSolidGlyph(1), MakeSolidGlyph(2), MakeSolidGlyph(3), MakeSolidGlyph(4)};
            return channels >= 1 && channels <= 4 ? &solid[channels - 1] : 0;
        }

        // Rounds up, stopping once the largest cache side is reached. 300 gives 512, 512 stays
        // 512, and 0 gives 1.
        uint32_t NextPowerOfTwo(uint32_t v)
        {
            uint32_t p = 1;
            while (p < v && p < MAX_GLYPH_CACHE_SIDE)
                p <<= 1;
            return p;
        }

        bool IsPowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

        uint16_t ClampSide(uint32_t side) { return (uint16_t)std::min(side, MAX_GLYPH_CACHE_SIDE); }

        // 0 stands for an unknown format. The upload code takes it as a sign to pass the bitmap on
        // unconverted.
        uint32_t BytesPerTexel(uint32_t format)
        {
            switch (format)
            {
                case qeGraphics::TEXTURE_FORMAT_LUMINANCE: return 1;
                case qeGraphics::TEXTURE_FORMAT_RGB: return 3;
                case qeGraphics::TEXTURE_FORMAT_RGBA: return 4;
                default: return 0;
            }
        }

        // Frees the bitmap through the font that made it, then the record itself. Without a font
        // only the record is deleted; DropGlyphs handles bitmaps when the fonts may be gone.
        void FreeGlyphRecord(qeFont::HFont font, qeFont::Glyph* glyph)
        {
            if (!glyph)
                return;
            if (font)
                qeFont::FreeGlyph(font, glyph);
            delete glyph;
        }

        void StoreGlyph(FontMap* m, uint64_t key, qeFont::Glyph* glyph)
        {
            // Grows by 16 entries at a time, with about two thirds as many hash buckets as
            // entries. From an empty table the capacity becomes 16 and the bucket count (32 + 32)
            // / 3 = 21.
            if (m->m_Glyphs.Full())
            {
                uint32_t capacity = m->m_Glyphs.Capacity() + 16;
                m->m_Glyphs.SetCapacity(std::max(1u, (2 * capacity + 32) / 3), capacity);
            }
            m->m_Glyphs.Put(key, glyph);
        }

        // Zero-fills the cache texture at the cache size (a full upload,
        // which also resizes it).
        void ClearCacheTexture(FontMap* m)
        {
            if (!m->m_CacheTexture)
                return;
            uint32_t size = (uint32_t)m->m_CacheWidth * m->m_CacheHeight * BytesPerTexel(m->m_TextureFormat);
            // At least one byte is allocated, so the pointer handed over is not that of a
            // zero-sized block.
            uint8_t* zeros = (uint8_t*)calloc(size ? size : 1, 1);
            qeGraphics::TextureParams p;
            p.m_Data = zeros;
            p.m_DataSize = size;
            p.m_Format = (qeGraphics::TextureFormat)m->m_TextureFormat;
            p.m_MinFilter = qeGraphics::TEXTURE_FILTER_LINEAR;
            p.m_MagFilter = qeGraphics::TEXTURE_FILTER_LINEAR;
            p.m_UWrap = qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE;
            p.m_VWrap = qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE;
            p.m_Width = m->m_CacheWidth;
            p.m_Height = m->m_CacheHeight;
            qeGraphics::SetTexture(m->m_GraphicsContext, m->m_CacheTexture, p);
            free(zeros);
        }

        // Replaces the texture by a new one of the current cache size. With a zero side there is
        // no texture at all, and uploads are skipped until a later call makes one.
        void CreateCacheTexture(FontMap* m)
        {
            if (m->m_CacheTexture)
                qeGraphics::DeleteTexture(m->m_GraphicsContext, m->m_CacheTexture);
            m->m_CacheTexture = 0;
            if (!m->m_CacheWidth || !m->m_CacheHeight)
                return;
            qeGraphics::TextureCreationParams p;
            p.m_Width = m->m_CacheWidth;
            p.m_Height = m->m_CacheHeight;
            p.m_Depth = 1;
            p.m_MipMapCount = 1;
            m->m_CacheTexture = qeGraphics::NewTexture(m->m_GraphicsContext, p);
            ClearCacheTexture(m);
        }

        // Lays the cells out over the cache. Every cached glyph loses its
        // cell; the glyph table stays. The count is 16 bits and positions are
        // 16-bit signed: the grid is cut so that neither wraps.
        void LayoutCells(FontMap* m, uint32_t width, uint32_t height, int32_t max_ascent)
        {
            // Everything that refers to cells is emptied together: the table holds pointers into
            // m_Cells, which is refilled below. Any GlyphCacheCell pointer obtained before this
            // call is therefore invalid after it.
            m->m_Cells.SetSize(0);
            m->m_CellOrder.SetSize(0);
            m->m_CellTable.Clear();
            m->m_CellMaxAscent = max_ascent;
            m->m_CellWidth = (uint16_t)std::min(width, 0xFFFFu);
            m->m_CellHeight = (uint16_t)std::min(height, 0xFFFFu);
            uint32_t columns = m->m_CellWidth ? m->m_CacheWidth / m->m_CellWidth : 0;
            uint32_t rows = m->m_CellHeight ? m->m_CacheHeight / m->m_CellHeight : 0;
            // The last column must start at 32767 or less to fit its signed position. For cells
            // 100 wide the limit is 32767 / 100 + 1 = 328 columns, the last one starting at 32700.
            if (columns && (columns - 1) * m->m_CellWidth > 32767)
                columns = 32767 / m->m_CellWidth + 1;
            if (rows && (rows - 1) * m->m_CellHeight > 32767)
                rows = 32767 / m->m_CellHeight + 1;
            uint32_t count = columns * rows;
            if (count > MAX_GLYPH_CACHE_CELLS)
                count = MAX_GLYPH_CACHE_CELLS;
            m->m_Columns = (uint16_t)columns;
            m->m_Rows = (uint16_t)rows;
            m->m_CellCount = (uint16_t)count;
            // Four bytes per texel of a cell is enough for the widest format known here. The two
            // buffers are separate because UploadGlyph copies from m_Staging into m_CellImage.
            uint32_t staging = (uint32_t)m->m_CellWidth * m->m_CellHeight * 4;
            m->m_Staging.SetCapacity(staging);
            m->m_Staging.SetSize(staging);
            m->m_CellImage.SetCapacity(staging);
            m->m_CellImage.SetSize(staging);
            m->m_CellOrder.SetCapacity(count);
            // Capacity is reserved before the cells are pushed, so the array does not move later
            // while m_CellTable points into it.
            m->m_Cells.SetCapacity(count);
            for (uint32_t i = 0; i < count; ++i)
            {
                m->m_CellOrder.Push((uint16_t)i);
                GlyphCacheCell cell;
                cell.m_Glyph = 0;
                cell.m_LastUse = 0;
                // Cells run row by row. With 5 columns of 10 x 12 cells, cell 7 lies in column 2
                // of row 1, at (20, 12). A grid without columns has a count of 0, so the loop
                // never divides by zero.
                cell.m_X = (int16_t)((i % columns) * m->m_CellWidth);
                cell.m_Y = (int16_t)((i / columns) * m->m_CellHeight);
                cell.m_Key = 0;
                m->m_Cells.Push(cell);
            }
            m->m_UsedCells = 0;
            // The table is only ever enlarged. It needs room for one entry per cell, as a cell is
            // listed under at most one key.
            if (m->m_CellTable.Capacity() < count)
                m->m_CellTable.SetCapacity(count * 3 / 2 ? count * 3 / 2 : 1, count);
        }

        // The size a growth step would give: the shorter side (the height
        // when equal) doubles.
        void GrowthCandidate(const FontMap* m, uint32_t* w, uint32_t* h)
        {
            *w = m->m_CacheWidth;
            *h = m->m_CacheHeight;
            // Doubling the shorter side keeps the cache close to square: 256 x 256 becomes 256 x
            // 512, then 512 x 512. The + 1 is what moves a side that is already a power of two on
            // to the next one.
            if (*w < *h)
                *w = NextPowerOfTwo(*w + 1);
            else
                *h = NextPowerOfTwo(*h + 1);
        }

        // Tells whether the next growth step stays within the configured maximum. With a maximum
        // of 512 x 512, a cache of 256 x 512 may grow to 512 x 512, but that one may not, since
        // its next step is 512 x 1024.
        bool MayGrow(const FontMap* m)
        {
            if (!(m->m_Flags & FONT_MAP_FLAG_CACHE_GROWABLE))
                return false;
            uint32_t w, h;
            GrowthCandidate(m, &w, &h);
            if (w == m->m_CacheWidth && h == m->m_CacheHeight)
                return false;   // at the largest side already
            return w <= m->m_MaxCacheWidth && h <= m->m_MaxCacheHeight;
        }

        // Each texel's first byte into all `bpp` bytes of the texel written
        // in its place. In place (in == out) every texel is read before
        // anything is written over it: backwards when texels widen,
        // forwards when they narrow.
        void SpreadFirstChannel(const uint8_t* in, uint32_t channels, uint8_t* out, uint32_t bpp, uint32_t texels)
        {
            if (bpp > channels)
            {
                // Going from 1 to 3 bytes in place, texel 1 is read at byte 1 and written to bytes
                // 3 to 5. Started from the front, texel 0 would fill bytes 0 to 2 and destroy
                // texel 1 before it was read.
                for (uint32_t i = texels; i-- > 0;)
                    memset(out + (size_t)i * bpp, in[(size_t)i * channels], bpp);
            }
            else
            {
                // Going from 4 to 3 bytes in place, texel 1 is read at byte 4 and written to bytes
                // 3 to 5, which leaves texel 2 at byte 8 untouched.
                for (uint32_t i = 0; i < texels; ++i)
                    memset(out + (size_t)i * bpp, in[(size_t)i * channels], bpp);
            }
        }

        // The output state of one Inflate call. m_Used never exceeds m_Size, and it is also the
        // number of bytes that PrepareGlyphUpload decodes afterwards.
        struct StagingWriter
        {
            uint8_t* m_Data;
            uint32_t m_Size;
            uint32_t m_Used;
        };

        // Refuses what would run past the staging buffer: glyph data comes
        // from files.
        bool WriteStaging(void* context, const void* buffer, uint32_t size)
        {
            StagingWriter* w = (StagingWriter*)context;
            // Compared against the space left instead of adding to m_Used, since a sum with a huge
            // size could wrap around and pass.
            if (size > w->m_Size - w->m_Used)
                return false;
            memcpy(w->m_Data + w->m_Used, buffer, size);
            w->m_Used += size;
            return true;
        }

        // A cell takes its glyph whole: the bitmap at its offset and 0 in the
        // rest of the cell. Filtering at the edges of a glyph's quad reads
        // the texels next to its bitmap, and the smoothing of the pixels
        // around the quad those a pixel further out: whatever an earlier
        // glyph of the cell left there would show as lines of its ink along
        // the quad's edges.
        void UploadGlyph(FontMap* m, const qeFont::Glyph* glyph, const GlyphCacheCell* cell, int32_t offset)
        {
            // Points either at the glyph's own bitmap or into m_Staging, so it must be used up
            // before another glyph is prepared.
            const uint8_t* data = PrepareGlyphUpload(m, glyph);
            if (!data || !m->m_CacheTexture)
                return;
            uint32_t bpp = BytesPerTexel(m->m_TextureFormat);
            qeGraphics::TextureParams p;
            p.m_Format = (qeGraphics::TextureFormat)m->m_TextureFormat;
            p.m_MinFilter = (qeGraphics::TextureFilter)m->m_MinFilter;
            p.m_MagFilter = (qeGraphics::TextureFilter)m->m_MagFilter;
            p.m_UWrap = qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE;
            p.m_VWrap = qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE;
            p.m_SubUpdate = 1;
            uint32_t x = (uint32_t)cell->m_X, y = (uint32_t)cell->m_Y;
            if (!bpp)
            {
                // A format of unknown size: the bitmap alone, as it is.
                p.m_Data = data;
                p.m_DataSize = (uint32_t)glyph->m_BitmapWidth * glyph->m_BitmapHeight * glyph->m_Channels;
                p.m_X = x;
                p.m_Y = y + (uint32_t)offset;
                p.m_Width = glyph->m_BitmapWidth;
                p.m_Height = glyph->m_BitmapHeight;
                qeGraphics::SetTexture(m->m_GraphicsContext, m->m_CacheTexture, p);
                return;
            }
            // The caller checked that the bitmap fits the cell at the offset
            // and lies inside the texture; the cell's own rows and columns
            // past the texture are left out.
            uint32_t width = std::min((uint32_t)m->m_CellWidth, (uint32_t)m->m_CacheWidth - x);
            uint32_t height = std::min((uint32_t)m->m_CellHeight, (uint32_t)m->m_CacheHeight - y);
            uint8_t* image = m->m_CellImage.Begin();
            memset(image, 0, (size_t)width * height * bpp);
            size_t row = (size_t)glyph->m_BitmapWidth * bpp;
            // Rows move down by the offset and start at the left edge of the cell. Source rows are
            // as long as the bitmap, destination rows as long as the cell, so they have to be
            // copied one at a time.
            for (uint32_t i = 0; i < glyph->m_BitmapHeight; ++i)
                memcpy(image + ((size_t)(offset + i) * width) * bpp, data + i * row, row);
            p.m_Data = image;
            p.m_DataSize = width * height * bpp;
            p.m_X = x;
            p.m_Y = y;
            p.m_Width = width;
            p.m_Height = height;
            qeGraphics::SetTexture(m->m_GraphicsContext, m->m_CacheTexture, p);
        }

        // Each glyph once a frame, and which came first: the text batcher
        // reports them when the frame's text passes end.
        void NoteCacheShortage(FontMap* m, uint32_t frame, uint64_t key, const qeFont::Glyph* glyph)
        {
            // A new frame starts a new list. The test for an empty list covers the first shortage
            // of all, when the stored frame number may happen to equal the current one.
            if (m->m_ShortFrame != frame || m->m_ShortGlyphs.Empty())
            {
                m->m_ShortGlyphs.Clear();
                m->m_ShortFrame = frame;
                m->m_ShortCodePoint = glyph->m_Codepoint;
                m->m_ShortGlyphIndex = glyph->m_GlyphIndex;
            }
            if (m->m_ShortGlyphs.Get(key))
                return;
            // The table grows before it is full, from 0 to 16 entries and then to 48, because Put
            // needs a free entry.
            if (m->m_ShortGlyphs.Full())
            {
                uint32_t capacity = m->m_ShortGlyphs.Capacity() * 2 + 16;
                m->m_ShortGlyphs.SetCapacity(capacity * 2 / 3 + 1, capacity);
            }
            m->m_ShortGlyphs.Put(key, true);
        }

        // Holds the map's mutex for the rest of the enclosing scope, so the early returns in the
        // functions below release it too.
        struct MapLock
        {
            explicit MapLock(FontMap* m) : m_Map(m) { qeMutex::Lock(m->m_Mutex); }
            ~MapLock() { qeMutex::Unlock(m_Map->m_Mutex); }
            FontMap* m_Map;
        };
    }

    GlyphCharacter DescribeGlyphCharacter(uint32_t c)
    {
        GlyphCharacter out;
        memset(&out, 0, sizeof(out));
        // Control characters, surrogates and code points above 0xFFFF are shown as a space: the
        // first two do not print as text, and the last do not fit the 16-bit argument of the
        // encoder. The zeroed buffer supplies the terminator.
        bool control = c < 32 || (c >= 127 && c < 160);
        bool surrogate = c >= 0xD800 && c < 0xE000;
        if (control || surrogate || c > 0xFFFF)
            out.m_Text[0] = ' ';
        else
            qeUtf8::EncodeCodePoint((uint16_t)c, out.m_Text);
        return out;
    }

    // Turns a glyph's stored data into texels of the cache format: inflate and undo the deltas if
    // bit 0 of its flags is set, then spread the first channel if the channel count differs from
    // the format. Returns 0 when there is nothing usable to upload. The result belongs to the
    // glyph or to the map's staging buffer and must not be freed.
    const uint8_t* PrepareGlyphUpload(FontMap* m, const qeFont::Glyph* glyph)
    {
        uint32_t texels = (uint32_t)glyph->m_BitmapWidth * glyph->m_BitmapHeight;
        uint32_t channels = glyph->m_Channels ? glyph->m_Channels : 1;
        uint32_t bpp = BytesPerTexel(m->m_TextureFormat);
        uint8_t* staging = m->m_Staging.Begin();
        const uint8_t* bitmap = glyph->m_Bitmap;
        if (glyph->m_Flags & 1)
        {
            StagingWriter w = {staging, m->m_Staging.Size(), 0};
            int32_t r = qeZlib::Inflate(glyph->m_Bitmap, glyph->m_DataSize, &w, WriteStaging);
            if (r != 0)
            {
                FontMapName name;
                qeLogError("Failed to decompress glyph (%s / %u) in font %s: %d", DescribeGlyphCharacter(glyph->m_Codepoint).m_Text,
                           glyph->m_GlyphIndex, GetFontMapName(m, &name), r);
                return 0;
            }
            // Each byte is stored as the difference from the one before it, modulo 256, running on
            // across row ends. The stored bytes 10, 5, 251 decode to 10, 15, 10.
            uint8_t previous = 0;
            for (uint32_t i = 0; i < w.m_Used; ++i)
            {
                previous = (uint8_t)(staging[i] + previous);
                staging[i] = previous;
            }
            bitmap = staging;
        }
        else if (!glyph->m_Bitmap || glyph->m_DataSize < texels * channels)
        {
            qeLogError("Glyph %u has %u bytes of bitmap data, fewer than its %u x %u x %u bitmap.", glyph->m_GlyphIndex,
                       glyph->m_DataSize, glyph->m_BitmapWidth, glyph->m_BitmapHeight, channels);
            return 0;
        }
        if (!bpp)
        {
            qeLogWarning("Unknown texture format: %d", (int)m->m_TextureFormat);
            return bitmap;
        }
        // Matching layouts need no conversion, and an uncompressed bitmap is then uploaded without
        // passing through staging.
        if (channels == bpp)
            return bitmap;
        // Computed in 64 bits so that the product cannot wrap. The larger of the two texel sizes
        // counts, because staging may hold both the inflated input and the spread output.
        if ((uint64_t)texels * std::max(bpp, channels) > m->m_Staging.Size())
            return 0;
        SpreadFirstChannel(bitmap, channels, staging, bpp, texels);
        return staging;
    }

    // Defaults for a single-channel map with one layer. Whatever is not set here is zero,
    // including the cache size and the collection, which the caller fills in.
    void InitFontMapParams(FontMapParams* p)
    {
        memset(p, 0, sizeof(*p));
        p->m_SdfSpread = 1.0f;
        p->m_Channels = 1;
        p->m_LayerMask = 1;
    }

    bool ValidGlyphChannels(uint32_t channels) { return channels == 1 || channels == 3 || channels == 4; }

    namespace
    {
        // What the glyphs' source decides: metrics, the cache and its cells,
        // the texture format of the channel count, the monospace flag and
        // paddings. The cells are laid out anew (none without a cell
        // height); the texture is the caller's.
        void SetCacheGeometry(FontMap* m, const FontMapParams* params)
        {
            m->m_MaxAscent = params->m_MaxAscent;
            m->m_MaxDescent = params->m_MaxDescent;
            // A plain assignment, which also drops any pending dirty and grow requests. The
            // channel count and the growable flag are added again below.
            m->m_Flags = params->m_Flags & (FONT_MAP_FLAG_MONOSPACE | FONT_MAP_FLAG_DYNAMIC);
            m->m_Padding = params->m_Flags >> 2;
            m->m_GlyphPadding = params->m_GlyphPadding;
            m->m_Flags |= (uint8_t)((params->m_Channels & 7) << FONT_MAP_CHANNEL_SHIFT);
            // Room on one side is enough to set the flag; MayGrow decides whether a particular
            // step is allowed.
            if (params->m_CacheWidth < params->m_MaxCacheWidth || params->m_CacheHeight < params->m_MaxCacheHeight)
                m->m_Flags |= FONT_MAP_FLAG_CACHE_GROWABLE;
            m->m_CacheWidth = ClampSide(params->m_CacheWidth);
            m->m_CacheHeight = ClampSide(params->m_CacheHeight);
            m->m_MaxCacheWidth = ClampSide(params->m_MaxCacheWidth);
            m->m_MaxCacheHeight = ClampSide(params->m_MaxCacheHeight);
            // Cells are at least 8 x 8 once a cell height is given. The cache size has to be set
            // before this point, since LayoutCells divides it into cells.
            if (params->m_CellHeight)
                LayoutCells(m, std::max(params->m_CellWidth, 8u), std::max(params->m_CellHeight, 8u), (int32_t)params->m_CellMaxAscent);
            else
                LayoutCells(m, 0, 0, 0);
            // One channel is uploaded into all three: a text shader reads the
            // shadow's distance from blue whatever the glyphs hold.
            m->m_TextureFormat = params->m_Channels == 4 ? qeGraphics::TEXTURE_FORMAT_RGBA : qeGraphics::TEXTURE_FORMAT_RGB;
        }

        // Glyph records are freed through the heap only: the fonts may be
        // gone before the map, and their bitmaps are plain heap blocks.
        void DropGlyphs(FontMap* m)
        {
            for (auto it = m->m_Glyphs.GetIterator(); it.Next();)
            {
                qeFont::Glyph* g = it.GetValue();
                // Bit 1 of the flags marks a bitmap that does not belong to the record, so it is
                // left alone.
                if (g && g->m_Bitmap && !(g->m_Flags & 2))
                    free(g->m_Bitmap);
                delete g;
            }
            m->m_Glyphs.Clear();
        }
    }

    // Takes ownership of the collection in params, also when it fails: an invalid channel count
    // deletes the collection and returns 0. The name is copied; the callback's user data is only
    // kept as a pointer.
    HFontMap NewFontMap(RenderContext*, qeGraphics::HContext graphics_context, const FontMapParams* params)
    {
        if (!ValidGlyphChannels(params->m_Channels))
        {
            qeLogError("Invalid channel count for glyph data: %u", params->m_Channels);
            qeFont::DeleteFontCollection(params->m_Collection);
            return 0;
        }
        FontMap* m = new FontMap();
        m->m_Mutex = qeMutex::Create();
        m->m_Collection = params->m_Collection;
        m->m_NameHash = params->m_NameHash;
        m->m_Name = params->m_Name ? strdup(params->m_Name) : 0;
        m->m_Size = params->m_Size;
        m->m_ShadowX = params->m_ShadowX;
        m->m_ShadowY = params->m_ShadowY;
        m->m_ShadowBlur = params->m_ShadowBlur;
        m->m_OutlineWidth = params->m_OutlineWidth;
        m->m_SdfSpread = params->m_SdfSpread;
        m->m_SdfOutline = params->m_SdfOutline;
        m->m_SdfShadow = params->m_SdfShadow;
        // Without a spread of its own the shadow uses that of the glyph.
        m->m_SdfShadowSpread = params->m_SdfShadowSpread > 0.0f ? params->m_SdfShadowSpread : params->m_SdfSpread;
        m->m_Alpha = params->m_Alpha;
        m->m_OutlineAlpha = params->m_OutlineAlpha;
        m->m_ShadowAlpha = params->m_ShadowAlpha;
        m->m_LayerMask = params->m_LayerMask;
        m->m_GlyphCallback = params->m_GlyphCallback;
        m->m_GlyphCallbackUserData = params->m_GlyphCallbackUserData;
        SetCacheGeometry(m, params);

        // Distance fields have to be interpolated between texels to give smooth edges, so they
        // ignore the default filters of the graphics context.
        if (params->m_OutputFormat != 0)
        {
            m->m_MinFilter = qeGraphics::TEXTURE_FILTER_LINEAR;
            m->m_MagFilter = qeGraphics::TEXTURE_FILTER_LINEAR;
            m->m_DistanceField = 1;
        }
        else
        {
            qeGraphics::TextureFilter min_filter = qeGraphics::TEXTURE_FILTER_LINEAR, mag_filter = qeGraphics::TEXTURE_FILTER_LINEAR;
            qeGraphics::GetDefaultTextureFilters(graphics_context, min_filter, mag_filter);
            // The cache texture has a single mipmap level, so these mipmapped filters are replaced
            // by their plain counterparts.
            if (min_filter == qeGraphics::TEXTURE_FILTER_NEAREST_MIPMAP_NEAREST)
                min_filter = qeGraphics::TEXTURE_FILTER_NEAREST;
            else if (min_filter == qeGraphics::TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST)
                min_filter = qeGraphics::TEXTURE_FILTER_LINEAR;
            m->m_MinFilter = min_filter;
            m->m_MagFilter = mag_filter;
        }
        m->m_GraphicsContext = graphics_context;
        // Needs the graphics context stored just above and the cache size and format from
        // SetCacheGeometry.
        CreateCacheTexture(m);
        return m;
    }

    // Swaps the glyph source's geometry on a living map, keeping its collection, material and
    // rendering settings. An invalid channel count is refused before anything is touched, leaving
    // the map as it was. On success all glyph records and cells are gone, so pointers to them must
    // not be kept across the call.
    bool ResetFontMapCache(HFontMap m, const FontMapParams* params)
    {
        if (!ValidGlyphChannels(params->m_Channels))
        {
            qeLogError("Invalid channel count for glyph data: %u", params->m_Channels);
            return false;
        }
        MapLock lock(m);
        DropGlyphs(m);
        SetCacheGeometry(m, params);
        CreateCacheTexture(m);
        return true;
    }

    // Accepts null. The collection goes before the glyph records, which works because DropGlyphs
    // does not call into the fonts. The mutex is destroyed as well, so no other thread may still
    // be using the map.
    void DeleteFontMap(HFontMap m)
    {
        if (!m)
            return;
        qeFont::DeleteFontCollection(m->m_Collection);
        qeMutex::Destroy(m->m_Mutex);
        if (m->m_CacheTexture)
            qeGraphics::DeleteTexture(m->m_GraphicsContext, m->m_CacheTexture);
        DropGlyphs(m);
        free(m->m_Name);
        delete m;
    }

    const char* GetFontMapPath(HFontMap m)
    {
        return m->m_Name;
    }

    // Falls back to text made from the name hash. That text may live in the caller's buffer, so
    // out has to outlive the returned pointer.
    const char* GetFontMapName(const FontMap* m, FontMapName* out)
    {
        return m->m_Name ? m->m_Name : qeHashReverseOrHex64(m->m_NameHash, out->m_Hex);
    }

    float GetFontMapSize(HFontMap m)
    {
        MapLock lock(m);
        return m->m_Size;
    }
    bool                    GetFontMapMonospaced(HFontMap m) { return (m->m_Flags & FONT_MAP_FLAG_MONOSPACE) != 0; }
    uint32_t                GetFontMapPadding(HFontMap m) { return m->m_Padding; }
    qeFont::FontCollection* GetFontCollection(HFontMap m) { return m->m_Collection; }

    void SetFontMapMaterial(HFontMap m, Material* material)
    {
        MapLock lock(m);
        m->m_Material = material;
    }
    Material* GetFontMapMaterial(HFontMap m)
    {
        MapLock lock(m);
        return m->m_Material;
    }
    void SetFontMapUserData(HFontMap m, void* user_data)
    {
        MapLock lock(m);
        m->m_UserData = user_data;
    }
    void* GetFontMapUserData(HFontMap m)
    {
        MapLock lock(m);
        return m->m_UserData;
    }
    qeGraphics::HTexture GetFontMapCacheTexture(HFontMap m)
    {
        MapLock lock(m);
        return m->m_CacheTexture;
    }

    // An estimate: the texture plus fixed amounts per cell and per map. A map without a texture
    // and with 100 cells reports 9920 bytes. The bitmaps held by the glyph records are not
    // included.
    uint32_t GetFontMapMemorySize(HFontMap m)
    {
        uint32_t texture = m->m_CacheTexture ? qeGraphics::GetTextureResourceSize(m->m_GraphicsContext, m->m_CacheTexture) : 0;
        return texture + 96 * m->m_CellCount + 320;
    }

    void GetGlyphCacheCellSize(HFontMap m, uint32_t* w, uint32_t* h, uint32_t* a)
    {
        *w = m->m_CellWidth;
        *h = m->m_CellHeight;
        *a = (uint32_t)m->m_CellMaxAscent;
    }

    // The cells are laid out at once, which discards the current ones, while the texture is only
    // cleared by the next UpdateGlyphCacheTexture because of the dirty flag.
    void SetGlyphCacheCellSize(HFontMap m, uint32_t w, uint32_t h, uint32_t a)
    {
        MapLock lock(m);
        m->m_Flags |= FONT_MAP_FLAG_CACHE_DIRTY;
        LayoutCells(m, w, h, (int32_t)a);
    }

    // The font's path hash sits above the low 32 bits and the glyph index within them: hash 0x12
    // and index 5 give 0x0000001200000005. RemoveFontGlyphs finds a font's glyphs by that upper
    // part, so the layout must not change on its own.
    uint64_t GetGlyphCacheKey(qeFont::HFont font, uint32_t glyph_index)
    {
        return ((uint64_t)qeFont::GetPathHash(font) << 32) | glyph_index;
    }

    // Keys at the very top of the range, with the channel count in the last four bits: three
    // channels give 0xFFFFFFFFFFFFFFF3. They name cells only and have no entry in m_Glyphs.
    uint64_t GetSolidGlyphKey(uint32_t channels) { return 0xFFFFFFFFFFFFFFF0ull | (channels & 0xF); }

    // Looks in the glyph table first, then asks a glyph bank font directly, then the map's
    // callback. A glyph obtained either way is stored and from then on owned by the map. Returns 0
    // on success and 2 when no source has it, leaving out untouched.
    uint32_t GetFontMapGlyph(HFontMap m, qeFont::HFont font, uint32_t glyph_index, qeFont::Glyph** out)
    {
        uint64_t key = GetGlyphCacheKey(font, glyph_index);
        qeFont::Glyph** found = m->m_Glyphs.Get(key);
        if (found)
        {
            *out = *found;
            return 0;
        }
        if (qeFont::GetType(font) == qeFont::FONT_TYPE_GLYPHBANK)
        {
            qeFont::Glyph* g = new qeFont::Glyph();
            qeFont::GlyphOptions options;
            options.m_Scale = 1.0f;
            options.m_GenerateBitmap = 1;
            options.m_Spread = 3.0f;
            options.m_EdgeValue = 190;
            if (qeFont::GetGlyphByIndex(font, glyph_index, &options, g) == 0)
            {
                StoreGlyph(m, key, g);
                *out = g;
                return 0;
            }
            // A bank that cannot deliver the glyph is not final: the callback still gets its turn,
            // with a fresh record.
            delete g;
        }
        if (m->m_GlyphCallback)
        {
            qeFont::Glyph* g = new qeFont::Glyph();
            if (m->m_GlyphCallback(m->m_GlyphCallbackUserData, m, font, glyph_index, g) == 0)
            {
                StoreGlyph(m, key, g);
                *out = g;
                return 0;
            }
            delete g;
        }
        return 2;
    }

    uint32_t GetFontMapGlyphByCodePoint(HFontMap m, qeFont::HFont font, uint32_t code_point, qeFont::Glyph** out)
    {
        return GetFontMapGlyph(m, font, qeFont::CodePointToGlyphIndex(font, code_point), out);
    }

    // Hands the glyph to the map, which frees it later. Cells are enlarged when the bitmap needs
    // it and never shrink, so adding a large glyph can discard all cells in use.
    void AddGlyphToCache(HFontMap m, qeFont::HFont font, uint32_t glyph_index, qeFont::Glyph* glyph)
    {
        MapLock lock(m);
        uint64_t key = GetGlyphCacheKey(font, glyph_index);
        qeFont::Glyph** old = m->m_Glyphs.Get(key);
        // Adding the same record again must not free it, as it is about to be stored.
        if (old && *old != glyph)
            FreeGlyphRecord(font, *old);
        StoreGlyph(m, key, glyph);

        // Glyphs without a bitmap, such as a space, are kept for their metrics but have no
        // influence on the cell size.
        if (!glyph->m_BitmapWidth || !glyph->m_BitmapHeight)
            return;
        uint32_t width = std::max(std::max((uint32_t)m->m_CellWidth, (uint32_t)glyph->m_BitmapWidth), 8u);
        int32_t ascent = (int32_t)glyph->m_Ascent;
        int32_t max_ascent = m->m_CellHeight ? std::max(m->m_CellMaxAscent, ascent) : ascent;
        // Raising the ascent keeps the rows below the baseline. With a cell 20 high and ascent 15,
        // a glyph of ascent 18 and height 20 gives 20 - 15 + 18 = 23, more than the 20 rows the
        // glyph itself needs. In a map without cells, a glyph of ascent 12 and height 16 gives
        // max(8, 16) = 16.
        int64_t base = m->m_CellHeight ? (int64_t)m->m_CellHeight - m->m_CellMaxAscent + max_ascent : 8;
        int64_t height = std::max(base, (int64_t)max_ascent - ascent + glyph->m_BitmapHeight);
        // LayoutCells would clamp such a height to 16 bits and the glyph would not fit. The record
        // stays stored, but the cells are left as they are.
        if (height > 65535)
        {
            qeLogWarning("Font cache cell height exceeds the supported maximum for glyph %u.", glyph_index);
            return;
        }
        // Glyphs that fit the present cells leave the layout alone, so cached cells survive.
        if (width != m->m_CellWidth || height != m->m_CellHeight || max_ascent != m->m_CellMaxAscent)
        {
            m->m_Flags |= FONT_MAP_FLAG_CACHE_DIRTY;
            LayoutCells(m, width, (uint32_t)height, max_ascent);
        }
    }

    void RemoveGlyphFromCache(HFontMap m, qeFont::HFont font, uint32_t glyph_index)
    {
        uint64_t key = GetGlyphCacheKey(font, glyph_index);
        qeFont::Glyph** g = m->m_Glyphs.Get(key);
        if (!g)
            return;
        FreeGlyphRecord(font, *g);
        m->m_Glyphs.Erase(key);
        // A cell that still shows it must not point at the freed record.
        GlyphCacheCell** cell = m->m_CellTable.Get(key);
        if (cell)
            (*cell)->m_Glyph = 0;
    }

    void RemoveFontGlyphs(HFontMap m, qeFont::HFont font)
    {
        MapLock lock(m);
        uint64_t tag = (uint64_t)qeFont::GetPathHash(font);
        // The keys are gathered first and the entries erased afterwards, so the table is not
        // changed while it is being iterated. The lock is held throughout, hence each key is still
        // present in the second loop.
        qeArray<uint64_t> keys;
        m->m_Glyphs.Iterate<qeArray<uint64_t>>(
            [](qeArray<uint64_t>* out, const uint64_t* key, qeFont::Glyph**) {
                if (out->Full())
                    out->OffsetCapacity(16);
                out->Push(*key);
            },
            &keys);
        for (uint32_t i = 0; i < keys.Size(); ++i)
        {
            uint64_t key = keys[i];
            if ((key >> 32) != tag)
                continue;
            FreeGlyphRecord(font, *m->m_Glyphs.Get(key));
            m->m_Glyphs.Erase(key);
            // The cell goes back to the free ones, so the glyph is uploaded
            // again from its new data when it is next drawn.
            GlyphCacheCell** cell = m->m_CellTable.Get(key);
            if (cell)
            {
                (*cell)->m_Glyph = 0;
                (*cell)->m_Key = 0;
                m->m_CellTable.Erase(key);
            }
        }
    }

    void SetFontMapGlyphCallback(HFontMap m, FontMapGlyphFn callback, void* user_data)
    {
        MapLock lock(m);
        m->m_GlyphCallback = callback;
        m->m_GlyphCallbackUserData = user_data;
    }

    // Asks whether the glyph occupies a cell in the texture, whereas HasFontMapGlyph asks whether
    // its record is known at all.
    bool IsGlyphCached(HFontMap m, uint64_t key) { return m->m_CellTable.Get(key) != 0; }

    bool HasFontMapGlyph(HFontMap m, qeFont::HFont font, uint32_t glyph_index)
    {
        MapLock lock(m);
        return m->m_Glyphs.Get(GetGlyphCacheKey(font, glyph_index)) != 0;
    }

    // A hit also marks the cell as used in this frame, which keeps AcquireGlyphCacheCell from
    // giving it to another glyph before the frame is over. Returns 0 on a miss, after which the
    // caller acquires a cell.
    GlyphCacheCell* FindGlyphCacheCell(HFontMap m, uint64_t key, uint32_t frame)
    {
        GlyphCacheCell** cell = m->m_CellTable.Get(key);
        if (!cell)
            return 0;
        (*cell)->m_LastUse = frame;
        return *cell;
    }

    // Gives a glyph a cell and uploads it, evicting the least recently used one when none is free.
    // Expects that FindGlyphCacheCell has just missed for this key. Returns 0 when the glyph does
    // not fit or every candidate is in use this frame; growth is only requested here and carried
    // out by UpdateGlyphCacheTexture.
    GlyphCacheCell* AcquireGlyphCacheCell(HFontMap m, uint32_t frame, uint64_t key, const qeFont::Glyph* glyph, int32_t offset)
    {
        MapLock lock(m);
        if (m->m_CellCount == 0)
            return 0;
        if (offset < 0 || glyph->m_BitmapWidth > m->m_CellWidth || offset + (int32_t)glyph->m_BitmapHeight > (int32_t)m->m_CellHeight)
        {
            qeLogWarning("Glyph %u does not fit inside its font cache cell (%u x %u).", glyph->m_GlyphIndex, m->m_CellWidth,
                         m->m_CellHeight);
            return 0;
        }
        GlyphCacheCell* cells = m->m_Cells.Begin();
        uint16_t* order = m->m_CellOrder.Begin();
        // Only the used part of the order is sorted, latest use first; the entries behind it are
        // cells not handed out yet. With last uses 4, 9 and 7 the order becomes 9, 7, 4, so in a
        // full cache the last entry is the one to evict.
        std::sort(order, order + m->m_UsedCells,
                  [cells](uint16_t a, uint16_t b) { return cells[a].m_LastUse > cells[b].m_LastUse; });
        GlyphCacheCell* cell;
        if (m->m_UsedCells < m->m_CellCount)
            cell = &cells[order[m->m_UsedCells++]];
        else
            cell = &cells[order[m->m_CellCount - 1]];

        if (cell->m_Glyph || cell->m_Key)
        {
            // The oldest cell was already used in this frame, so all the others were too.
            // Overwriting it would change text that has been prepared but not yet drawn.
            if (cell->m_LastUse == frame)
            {
                if (MayGrow(m))
                    m->m_Flags |= FONT_MAP_FLAG_CACHE_DIRTY | FONT_MAP_FLAG_CACHE_GROW;
                else
                    NoteCacheShortage(m, frame, key, glyph);
                return 0;
            }
            // The old key has to leave the table, or a lookup for the evicted glyph would return a
            // cell showing the new one.
            m->m_CellTable.Erase(cell->m_Key);
            cell->m_Glyph = 0;
            cell->m_Key = 0;
        }

        int32_t x = cell->m_X, y = cell->m_Y + offset;
        if (x < 0 || y < 0 || x + glyph->m_BitmapWidth > m->m_CacheWidth || y + glyph->m_BitmapHeight > m->m_CacheHeight)
        {
            if (m->m_Flags & FONT_MAP_FLAG_CACHE_GROWABLE)
                m->m_Flags |= FONT_MAP_FLAG_CACHE_DIRTY | FONT_MAP_FLAG_CACHE_GROW;
            else
                qeLogWarning("The font glyph cache (%u x %u) needed resizing to fit glyph bitmap.", m->m_CacheWidth, m->m_CacheHeight);
            return 0;
        }
        // The cell keeps a pointer to the record and not a copy, so the record must outlive its
        // stay in the cell.
        cell->m_Glyph = glyph;
        cell->m_Key = key;
        cell->m_LastUse = frame;
        m->m_CellTable.Put(key, cell);
        UploadGlyph(m, glyph, cell, offset);
        return cell;
    }

    // A cell holding one solid texel, so that filled shapes can be drawn with the same texture as
    // the text. It is looked up each frame like any glyph and can be evicted like one.
    GlyphCacheCell* GetSolidGlyphCell(HFontMap m, uint32_t frame)
    {
        uint32_t channels = GetFontMapChannels(m);
        uint64_t key = GetSolidGlyphKey(channels);
        GlyphCacheCell* cell = FindGlyphCacheCell(m, key, frame);
        const qeFont::Glyph* solid = SolidGlyph(channels);
        if (!cell && solid)
            cell = AcquireGlyphCacheCell(m, frame, key, solid, 0);
        return cell;
    }

    // Carries out the growth and clearing requested since the last call. All cells are laid out
    // anew, so it must not run between acquiring cells and drawing the text that uses them.
    void UpdateGlyphCacheTexture(HFontMap m)
    {
        MapLock lock(m);
        // A cache smaller than one cell has no cells at all, so it is enlarged even when nothing
        // marked it dirty.
        bool small = m->m_CacheWidth < m->m_CellWidth || m->m_CacheHeight < m->m_CellHeight;
        if (!(m->m_Flags & FONT_MAP_FLAG_CACHE_DIRTY) && !small)
            return;
        uint32_t w = m->m_CacheWidth, h = m->m_CacheHeight;
        if (m->m_Flags & FONT_MAP_FLAG_CACHE_GROW)
        {
            GrowthCandidate(m, &w, &h);
            m->m_Flags &= ~FONT_MAP_FLAG_CACHE_GROW;
        }
        else
        {
            // Without a growth request the cache only becomes large enough for one cell. A cache
            // 128 wide with cells 200 wide goes to 200 here and to 256 by the rounding below.
            w = std::max(w, (uint32_t)m->m_CellWidth);
            h = std::max(h, (uint32_t)m->m_CellHeight);
        }
        if (!IsPowerOfTwo(w))
            w = NextPowerOfTwo(w);
        if (!IsPowerOfTwo(h))
            h = NextPowerOfTwo(h);
        m->m_CacheWidth = ClampSide(w);
        m->m_CacheHeight = ClampSide(h);
        // Otherwise the existing texture is kept, and the full upload of zeros gives it the new
        // size.
        if (small || !m->m_CacheTexture)
            CreateCacheTexture(m);
        else
            ClearCacheTexture(m);
        // The cell size is unchanged, but the grid depends on the cache size, and the cleared
        // texture no longer holds what the old cells claimed.
        LayoutCells(m, m->m_CellWidth, m->m_CellHeight, m->m_CellMaxAscent);
        m->m_Flags &= ~FONT_MAP_FLAG_CACHE_DIRTY;
    }

    // Lays the text out only to measure it. The size in settings is overwritten with the map's
    // own. Null text counts as empty. If the layout fails, the ascent and descent are still filled
    // in and the rest stays zero.
    void GetTextMetrics(HFontMap m, const char* text, qeFont::LayoutSettings* settings, TextMetrics* out)
    {
        MapLock lock(m);
        qeArray<uint32_t> code_points;
        uint32_t count = qeFont::DecodeUtf8ToCodePoints(text ? text : "", &code_points);
        settings->m_Size = m->m_Size;
        qeFont::TextLayout* layout = 0;
        memset(out, 0, sizeof(*out));
        out->m_MaxAscent = m->m_MaxAscent;
        out->m_MaxDescent = m->m_MaxDescent;
        if (qeFont::LayoutText(m->m_Collection, code_points.Begin(), count, settings, &layout) != 0 || !layout)
            return;
        qeFont::GetTextLayoutSize(layout, &out->m_Width, &out->m_Height);
        out->m_LineCount = qeFont::GetTextLayoutLineCount(layout);
        qeFont::ReleaseTextLayout(layout);
    }

    // The same measurements for a layout the caller already has and keeps. The lock covers only
    // the values read from the map, and a null layout yields just the ascent and descent.
    void GetTextLayoutMetrics(HFontMap m, const qeFont::TextLayout* layout, TextMetrics* out)
    {
        memset(out, 0, sizeof(*out));
        {
            MapLock lock(m);
            out->m_MaxAscent = m->m_MaxAscent;
            out->m_MaxDescent = m->m_MaxDescent;
        }
        if (!layout)
            return;
        qeFont::GetTextLayoutSize(layout, &out->m_Width, &out->m_Height);
        out->m_LineCount = qeFont::GetTextLayoutLineCount(layout);
    }
}
