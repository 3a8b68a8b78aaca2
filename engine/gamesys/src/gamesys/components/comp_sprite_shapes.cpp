// The shapes a sprite draws.
#include "comp_sprite_shapes.h"

#include <string.h>

namespace qeGameSystem
{
    // The corners run bottom left, top left, top right, bottom right, the order the texture
    // coordinates and indices of the quad rely on. With size 100, pivot 0 gives x from -50 to 50
    // and pivot 0.5 gives -100 to 0. Flips are not read here; for a quad they only reorder texture
    // coordinates.
    void SpriteQuadPositions(const SpriteShapeParams& params, float out[8])
    {
        float x0 = (-0.5f - params.m_Pivot[0]) * params.m_Size[0];
        float x1 = (0.5f - params.m_Pivot[0]) * params.m_Size[0];
        float y0 = (-0.5f - params.m_Pivot[1]) * params.m_Size[1];
        float y1 = (0.5f - params.m_Pivot[1]) * params.m_Size[1];
        const float positions[8] = {x0, y0, x0, y1, x1, y1, x1, y0};
        memcpy(out, positions, sizeof(positions));
    }

    void SpriteUntexturedQuadTexCoords(float out[8])
    {
        const float uvs[8] = {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f};
        memcpy(out, uvs, sizeof(uvs));
    }

    // Sizes of 0.001 or less, negatives included, give 0 instead of a huge or infinite factor. The
    // border fractions then vanish and the slice-9 lines fall at 0, 0, 1, 1.
    static float Inverse(float size)
    {
        return size > 0.001f ? 1.0f / size : 0.0f;
    }

    // Whole units toward zero; a negative or huge size cannot become an
    // unsigned number, so it is kept in range first.
    static float WholeUnits(float size)
    {
        // Written as a negated test so that NaN also ends up as 0.
        if (!(size > 0.0f))
            return 0.0f;
        // The constant rounds to 2^32 as a float, so every value that passes this test fits in the
        // cast below.
        if (size >= 4294967295.0f)
            return 4294967295.0f;
        return (float)(uint32_t)size;
    }

    static void Reverse4(float v[4])
    {
        float a = v[0], b = v[1];
        v[0] = v[3];
        v[1] = v[2];
        v[2] = b;
        v[3] = a;
    }

    void SpriteSlice9Positions(const SpriteShapeParams& params, float out[32])
    {
        float sx = params.m_Size[0], sy = params.m_Size[1];
        float ix = Inverse(sx), iy = Inverse(sy);
        float left = params.m_Slice9[0], top = params.m_Slice9[1], right = params.m_Slice9[2], bottom = params.m_Slice9[3];
        // Mirrored art shows its right border on the left, so the widths trade places here while
        // SpriteSlice9TexCoords reverses the matching coordinates. Doing only one of the two would
        // stretch the borders.
        if (params.m_FlipHorizontal)
        {
            float t = left;
            left = right;
            right = t;
        }
        if (params.m_FlipVertical)
        {
            float t = bottom;
            bottom = top;
            top = t;
        }
        const float xs[4] = {0.0f, left * ix, 1.0f - right * ix, 1.0f};
        const float ys[4] = {0.0f, bottom * iy, 1.0f - top * iy, 1.0f};
        // The fractions above come from the exact size but are scaled by the whole one. With width
        // 10.5 and a left border of 2.1 the fraction is 0.2 and w is 10, so the border is drawn 2
        // units wide.
        float w = WholeUnits(sx), h = WholeUnits(sy);
        for (uint32_t r = 0; r < 4; ++r)
            for (uint32_t c = 0; c < 4; ++c)
            {
                out[2 * (4 * r + c)] = w * (xs[c] - 0.5f - params.m_Pivot[0]);
                out[2 * (4 * r + c) + 1] = h * (ys[r] - 0.5f - params.m_Pivot[1]);
            }
    }

    // Turns a border width in texels into a share of the texture, 16 of 256 being 0.0625. A
    // texture without size yields no inset.
    static float Texels(float width, float texture_size)
    {
        return texture_size > 0.0f ? width / texture_size : 0.0f;
    }

    void SpriteSlice9TexCoords(const SpriteShapeParams& params, const SpriteFrameCorners* frame, float out[32])
    {
        float left = params.m_Slice9[0], top = params.m_Slice9[1], right = params.m_Slice9[2], bottom = params.m_Slice9[3];
        float us[4], vs[4];
        bool rotated = false;
        if (!frame)
        {
            float ix = Inverse(params.m_Size[0]), iy = Inverse(params.m_Size[1]);
            const float u[4] = {0.0f, left * ix, 1.0f - right * ix, 1.0f};
            const float v[4] = {0.0f, top * iy, 1.0f - bottom * iy, 1.0f};
            memcpy(us, u, sizeof(us));
            memcpy(vs, v, sizeof(vs));
        }
        else
        {
            const float* c = frame->m_Corners;  // c[2k] = ck.u, c[2k + 1] = ck.v
            float tw = frame->m_TextureWidth, th = frame->m_TextureHeight;
            // In an upright frame the edge from c0 to c1 changes only v and the one from c1 to c2
            // only u. One exact match is enough to count as upright.
            rotated = !(c[0] == c[2] || c[3] == c[5]);
            if (!rotated)
            {
                const float u[4] = {c[0], c[0] + Texels(left, tw), c[4] - Texels(right, tw), c[4]};
                const float v[4] = {c[1], c[1] + Texels(bottom, th), c[3] - Texels(top, th), c[3]};
                memcpy(us, u, sizeof(us));
                memcpy(vs, v, sizeof(vs));
                if (params.m_FlipHorizontal)
                    Reverse4(us);
                if (params.m_FlipVertical)
                    Reverse4(vs);
            }
            else
            {
                // Here u follows the sprite's height, so the bottom and top borders are measured
                // against the texture width. v falls from left to right, hence the left inset is
                // subtracted and the right one added.
                const float u[4] = {c[0], c[0] + Texels(bottom, tw), c[2] - Texels(top, tw), c[2]};
                const float v[4] = {c[1], c[1] - Texels(left, th), c[5] + Texels(right, th), c[5]};
                memcpy(us, u, sizeof(us));
                memcpy(vs, v, sizeof(vs));
                // The axes are exchanged, so a vertical flip reverses u and a horizontal one
                // reverses v.
                if (params.m_FlipVertical)
                    Reverse4(us);
                if (params.m_FlipHorizontal)
                    Reverse4(vs);
            }
        }
        for (uint32_t r = 0; r < 4; ++r)
            for (uint32_t c = 0; c < 4; ++c)
            {
                // Upright frames take u by column and v by row; rotated ones take u by row and v
                // by column.
                out[2 * (4 * r + c)] = rotated ? us[r] : us[c];
                out[2 * (4 * r + c) + 1] = rotated ? vs[c] : vs[r];
            }
    }

    void SpriteGeometryPositions(const SpriteShapeParams& params, const SpriteFrameGeometry& geometry, bool flip_horizontal,
                                 bool flip_vertical, float* out)
    {
        float fx = flip_horizontal ? -1.0f : 1.0f;
        float fy = flip_vertical ? -1.0f : 1.0f;
        // A single mirrored axis reverses the direction around the polygon, and reading the
        // vertices from last to first turns it back. Two flips amount to a half turn and keep the
        // order.
        bool reverse = flip_horizontal != flip_vertical;
        uint32_t n = geometry.m_VertexCount;
        for (uint32_t k = 0; k < n; ++k)
        {
            uint32_t i = reverse ? n - 1 - k : k;
            float x = geometry.m_Vertices[2 * i], y = geometry.m_Vertices[2 * i + 1];
            // The pivot is subtracted before the sign, so the shape mirrors about the pivot. For x
            // 0.5, pivot 0.25 and size 100 the result is 25, or -25 when flipped.
            out[2 * k] = (x - params.m_Pivot[0]) * fx * params.m_Size[0];
            out[2 * k + 1] = (y - params.m_Pivot[1]) * fy * params.m_Size[1];
        }
    }

    // The outline comes from walked and its place in the atlas from slot. The reverse argument
    // must equal the one SpriteGeometryPositions derives from its flips, or vertices receive each
    // other's coordinates.
    void SpriteGeometryTexCoords(const SpriteFrameGeometry& walked, const SpriteFrameGeometry& slot, bool reverse,
                                 float texture_width, float texture_height, float* out)
    {
        float iw = texture_width > 0.0f ? 1.0f / texture_width : 0.0f;
        float ih = texture_height > 0.0f ? 1.0f / texture_height : 0.0f;
        uint32_t n = walked.m_VertexCount;
        for (uint32_t k = 0; k < n; ++k)
        {
            uint32_t i = reverse ? n - 1 - k : k;
            float x = walked.m_Vertices[2 * i], y = walked.m_Vertices[2 * i + 1];
            if (!slot.m_Rotated)
            {
                // With width 64, centre 32 and a texture 128 wide, x -0.5 maps to u 0 and x 0.5 to
                // u 0.5.
                out[2 * k] = (slot.m_Width * x + slot.m_CenterX) * iw;
                out[2 * k + 1] = 1.0f - (slot.m_CenterY - slot.m_Height * y) * ih;
            }
            else
            {
                out[2 * k] = (slot.m_Height * y + slot.m_CenterX) * iw;
                // Moving right in the sprite lowers v, as in the rotated slice-9 case.
                out[2 * k + 1] = 1.0f - (slot.m_CenterY + slot.m_Width * x) * ih;
            }
        }
    }

    // Copies bytes, so the write position needs no alignment. With use16 the index must not exceed
    // 65535, because the cast keeps only the low 16 bits and 65536 would become 0.
    static uint8_t* WriteIndex(uint8_t* write, uint32_t index, bool use16)
    {
        if (use16)
        {
            uint16_t v = (uint16_t)index;
            memcpy(write, &v, 2);
            return write + 2;
        }
        memcpy(write, &index, 4);
        return write + 4;
    }

    uint8_t* SpriteWriteQuadIndices(uint8_t* write, uint32_t d, bool use16)
    {
        // Both triangles run counter-clockwise with y up and share the diagonal from bottom left
        // to top right.
        static const uint8_t LOCAL[6] = {0, 3, 2, 0, 2, 1};
        for (uint8_t local : LOCAL)
            write = WriteIndex(write, d + local, use16);
        return write;
    }

    uint8_t* SpriteWriteSlice9Indices(uint8_t* write, uint32_t d, bool use16)
    {
        // Offsets from a cell's bottom left vertex, where adding 4 moves one row up. The cell at
        // row 1, column 2 with d 0 gives 6, 7, 10, 10, 7, 11.
        static const uint8_t CELL[6] = {0, 1, 4, 4, 1, 5};
        for (uint32_t r = 0; r < 3; ++r)
            for (uint32_t c = 0; c < 3; ++c)
                for (uint8_t local : CELL)
                    write = WriteIndex(write, d + 4 * r + c + local, use16);
        return write;
    }

    // The stored indices count from the polygon's first vertex, so d shifts them into the shared
    // buffer. They address positions in the written walk, reversed or not.
    uint8_t* SpriteWriteGeometryIndices(uint8_t* write, uint32_t d, bool use16, const SpriteFrameGeometry& geometry)
    {
        for (uint32_t i = 0; i < geometry.m_IndexCount; ++i)
            write = WriteIndex(write, d + geometry.m_Indices[i], use16);
        return write;
    }

    uint32_t SpriteAlignVertexOffset(uint32_t offset, uint32_t stride)
    {
        if (stride == 0)
            return offset;
        // The remainder works for strides that are not powers of two: with stride 20, offset 50
        // becomes 60 and 40 stays. Dividing the result by the stride then gives a whole vertex
        // index.
        uint32_t rest = offset % stride;
        return rest ? offset + (stride - rest) : offset;
    }
}
