#pragma once
// The shapes a sprite draws, as pure functions of its size, pivot, borders
// and flips: a quad (4 vertices, 6 indices), a slice-9 grid (16 vertices,
// 54 indices) or a trimmed atlas frame's own polygon. Positions are in local
// sprite space (x right, y up, z 0), texture coordinates in atlas units.
#include <stdint.h>

namespace qeGameSystem
{
    const uint32_t SPRITE_QUAD_VERTEX_COUNT = 4;
    const uint32_t SPRITE_QUAD_INDEX_COUNT = 6;
    const uint32_t SPRITE_SLICE9_VERTEX_COUNT = 16;
    const uint32_t SPRITE_SLICE9_INDEX_COUNT = 54;

    // The placement of a sprite's rectangle.
    struct SpriteShapeParams
    {
        float   m_Size[2];      // local units
        float   m_Pivot[2];     // offset of the rectangle in units of its size
        float   m_Slice9[4];    // border widths left, top, right, bottom
        uint8_t m_FlipHorizontal;
        uint8_t m_FlipVertical;
    };

    // A frame's four corners (u, v) x 4 as the atlas lists them, with the
    // size of its texture in texels.
    struct SpriteFrameCorners
    {
        const float* m_Corners;  // 8 floats: c0.u, c0.v, c1.u, ...
        float        m_TextureWidth;
        float        m_TextureHeight;
    };

    // A trimmed frame's polygon (frame units, centred) and where it sits in the atlas.
    struct SpriteFrameGeometry
    {
        const float*    m_Vertices;     // (x, y) pairs
        uint32_t        m_VertexCount;  // pairs
        const uint32_t* m_Indices;
        uint32_t        m_IndexCount;
        float           m_Width;
        float           m_Height;
        float           m_CenterX;
        float           m_CenterY;
        uint8_t         m_Rotated;
    };

    // Quad: positions (x, y) x 4 and indices.
    void SpriteQuadPositions(const SpriteShapeParams& params, float out_positions[8]);
    // Texture coordinates of the quad's vertices from a frame's corners; a
    // flip is applied when the sprite's and the animation's flags differ.
    // Inline: every drawn sprite takes it.
    inline void SpriteQuadTexCoords(const float corners[8], bool flip_horizontal, bool flip_vertical, float out_uvs[8]);
    // The unit square, for a sprite without texture.
    void SpriteUntexturedQuadTexCoords(float out_uvs[8]);

    // Slice-9: vertex (row r, column c) is 4r + c, row 0 at the bottom.
    // Positions use the size truncated to whole units, the border fractions
    // the exact size.
    void SpriteSlice9Positions(const SpriteShapeParams& params, float out_positions[32]);
    // From a frame (rotated frames run U along the sprite's height), or the
    // unit square when frame is null. Only the sprite's own flips count.
    void SpriteSlice9TexCoords(const SpriteShapeParams& params, const SpriteFrameCorners* frame, float out_uvs[32]);

    // Trimmed frame: the polygon of slot 0's geometry, walked backwards when
    // an odd number of flips applies. flip_* here are the effective flips
    // (sprite != animation).
    void SpriteGeometryPositions(const SpriteShapeParams& params, const SpriteFrameGeometry& geometry, bool flip_horizontal,
                                 bool flip_vertical, float* out_positions);
    // Texture coordinates of the same walk inside another slot's geometry.
    void SpriteGeometryTexCoords(const SpriteFrameGeometry& walked, const SpriteFrameGeometry& slot, bool reverse,
                                 float texture_width, float texture_height, float* out_uvs);

    // Indices of each shape, first vertex d, as 16- or 32-bit values; each
    // returns the position after the last index written.
    uint8_t* SpriteWriteQuadIndices(uint8_t* write, uint32_t d, bool use16);
    uint8_t* SpriteWriteSlice9Indices(uint8_t* write, uint32_t d, bool use16);
    uint8_t* SpriteWriteGeometryIndices(uint8_t* write, uint32_t d, bool use16, const SpriteFrameGeometry& geometry);

    // The first vertex of a sprite in shared vertex data: the write offset
    // rounded up to the sprite's stride, as a byte offset and a vertex index.
    uint32_t SpriteAlignVertexOffset(uint32_t offset, uint32_t stride);
}

namespace qeGameSystem
{
    inline void SpriteQuadTexCoords(const float corners[8], bool flip_horizontal, bool flip_vertical, float out[8])
    {
        // Which corner each vertex takes, by (horizontal, vertical) flip.
        static const uint8_t ORDER[4][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}, {2, 3, 0, 1}};
        const uint8_t* order = ORDER[(flip_horizontal ? 1 : 0) + (flip_vertical ? 2 : 0)];
        for (uint32_t k = 0; k < 4; ++k)
        {
            out[2 * k] = corners[2 * order[k]];
            out[2 * k + 1] = corners[2 * order[k] + 1];
        }
    }
}
