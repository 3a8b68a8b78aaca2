// Sprite flipbook playback and the shapes sprites draw, as pure functions.
#include <gtest/gtest.h>

#include <string.h>

#include "../gamesys/components/comp_sprite_flipbook.h"
#include "../gamesys/components/comp_sprite_shapes.h"

using namespace qeGameSystem;

namespace
{
    // One row of the table: the inputs of a run and the frames expected along it. Frames count
    // from the animation's first frame, not from the start of the sheet.
    struct PlaybackCase
    {
        const char* m_Name;
        uint32_t    m_Playback;
        uint32_t    m_FrameCount;
        float       m_Fps;
        float       m_Offset;
        float       m_Rate;
        float       m_Dt;              // per step
        // At most 7, since m_Frames holds 8 entries: the frame after the start, then one for each
        // step.
        uint32_t    m_Steps;
        uint32_t    m_Frames[8];       // shown after start, then after each step
        bool        m_DoneAtEnd;
        float       m_CursorAtEnd;     // internal; < 0 not checked
    };

    // Time steps are chosen to land in the middle of slots.
    const PlaybackCase PLAYBACK_CASES[] = {
        // 5 frames at 10 fps: the fifth 0.1 s step reaches the end, shows
        // the last frame and completes in that same step.
        {"once forward", SPRITE_PLAYBACK_ONCE_FORWARD, 5, 10.0f, 0.0f, 1.0f, 0.1f, 5, {0, 1, 2, 3, 4, 4}, true, 1.0f},
        {"once backward", SPRITE_PLAYBACK_ONCE_BACKWARD, 4, 4.0f, 0.0f, 1.0f, 0.25f, 4, {3, 3, 2, 1, 0}, true, 1.0f},
        // 2.3 loops in one step keep the fraction 0.3 (frame 1 of 4).
        {"loop forward past 2.3 loops", SPRITE_PLAYBACK_LOOP_FORWARD, 4, 4.0f, 0.0f, 1.0f, 2.3f, 1, {0, 1}, false, 0.3f},
        {"loop backward", SPRITE_PLAYBACK_LOOP_BACKWARD, 3, 3.0f, 0.0f, 1.0f, 0.34f, 3, {2, 1, 0, 2}, false, -1.0f},
        // 3 frames, 4 slots: 0, 1, 2, 1, clamped to the last slot at the end.
        {"once pingpong", SPRITE_PLAYBACK_ONCE_PINGPONG, 3, 4.0f, 0.0f, 1.0f, 0.25f, 4, {0, 1, 2, 1, 1}, true, 1.0f},
        {"loop pingpong", SPRITE_PLAYBACK_LOOP_PINGPONG, 3, 4.0f, 0.0f, 1.0f, 0.25f, 6, {0, 1, 2, 1, 0, 1, 2}, false, -1.0f},
        // The middle frame, and never an advance.
        {"none at 0.5", SPRITE_PLAYBACK_NONE, 5, 10.0f, 0.5f, 1.0f, 1.0f, 2, {2, 2, 2}, false, 0.5f},
        // Offsets beyond 1 behave as 1; a negative rate plays at 0.
        {"offset 2 is 1", SPRITE_PLAYBACK_LOOP_FORWARD, 4, 4.0f, 2.0f, 1.0f, 0.0f, 0, {3}, false, 1.0f},
        {"negative rate holds", SPRITE_PLAYBACK_LOOP_FORWARD, 4, 4.0f, 0.0f, -1.0f, 0.5f, 2, {0, 0, 0}, false, 0.0f},
        // One frame, one slot: done after 1 / fps seconds.
        {"single frame once", SPRITE_PLAYBACK_ONCE_FORWARD, 1, 2.0f, 0.0f, 1.0f, 0.5f, 1, {0, 0}, true, 1.0f},
    };
}

// The loop does the work of a caller: advance while playing, refresh the frame, then stop once the
// flipbook is done. That order lets the completing step still show its last frame before m_Playing
// is cleared.
TEST(SpritePlayback, ModesTable)
{
    for (const PlaybackCase& tc : PLAYBACK_CASES)
    {
        SCOPED_TRACE(tc.m_Name);
        SpriteFlipbook flipbook;
        memset(&flipbook, 0, sizeof(flipbook));
        // The range starts at 10 and its end is exclusive, so 5 frames are 10 to 15. The expected
        // frames still begin at 0, which shows that m_Frame is relative to m_Start.
        SpriteAnimationParams params = {10, 10 + tc.m_FrameCount, tc.m_Fps, tc.m_Playback};
        ASSERT_TRUE(IsSpriteAnimationPlayable(params));
        StartSpriteFlipbook(&flipbook, params, tc.m_Offset, tc.m_Rate);
        // Starting already picks the frame, before any advance: 3 of 4 frames when playing
        // backward, and frame 2 of 5 for an offset of 0.5 (0.5 * 5 = 2.5, rounded down).
        EXPECT_EQ(tc.m_Frames[0], flipbook.m_Frame);
        EXPECT_GE(flipbook.m_PlaybackRate, 0.0f);
        for (uint32_t i = 0; i < tc.m_Steps; ++i)
        {
            // At rate 1 a step moves the cursor by dt * fps / slots. For 5 frames at 10 fps, 0.1 s
            // adds 0.2. Backward modes also count up and mirror the result: 0.34 in a loop of 3
            // frames gives (1 - 0.34) * 3 = 1.98, so frame 1.
            if (flipbook.m_Playing)
                AdvanceSpriteFlipbook(&flipbook, tc.m_Dt);
            UpdateSpriteFlipbookFrame(&flipbook);
            EXPECT_EQ(tc.m_Frames[i + 1], flipbook.m_Frame) << "step " << i;
            // Clearing m_Playing is left to the loop. Being done must not depend on that flag,
            // because the check after the loop asks again once it is cleared.
            if (flipbook.m_Playing && IsSpriteFlipbookDone(&flipbook))
                flipbook.m_Playing = 0;
        }
        EXPECT_EQ(tc.m_DoneAtEnd, IsSpriteFlipbookDone(&flipbook));
        if (tc.m_CursorAtEnd >= 0.0f)
        {
            // The tolerance absorbs float rounding, such as that left when 2.3 loops are reduced
            // to 0.3.
            EXPECT_NEAR(tc.m_CursorAtEnd, flipbook.m_Cursor, 1e-5f);
        }
    }
}

// The public cursor follows what is shown, while the internal one runs from 0 to 1 over the whole
// pass. Backward modes map public p to 1 - p, and pingpong maps it to p / 2, so the public range
// covers the forward half only.
TEST(SpritePlayback, PublicCursor)
{
    struct Case
    {
        uint32_t m_Playback;
        uint32_t m_FrameCount;
        float    m_Public;
        float    m_Internal;
        uint32_t m_Frame;
    };
    const Case cases[] = {
        // Three eighths of the back-and-forth pass, in the forward half: slot 2.
        {SPRITE_PLAYBACK_LOOP_PINGPONG, 3, 0.75f, 0.375f, 1},
        {SPRITE_PLAYBACK_LOOP_PINGPONG, 4, 1.5f, 0.5f, 3},   // clamped to 1
        {SPRITE_PLAYBACK_ONCE_BACKWARD, 4, 0.25f, 0.75f, 1},
        {SPRITE_PLAYBACK_LOOP_FORWARD, 4, 0.6f, 0.6f, 2},
        {SPRITE_PLAYBACK_LOOP_FORWARD, 4, -3.0f, 0.0f, 0},
    };
    for (const Case& tc : cases)
    {
        SpriteFlipbook flipbook;
        memset(&flipbook, 0, sizeof(flipbook));
        SpriteAnimationParams params = {0, tc.m_FrameCount, 30.0f, tc.m_Playback};
        // Must come before the cursor is set, since the conversion depends on the playback mode
        // given here.
        StartSpriteFlipbook(&flipbook, params, 0.0f, 1.0f);
        SetSpriteFlipbookCursor(&flipbook, tc.m_Public);
        EXPECT_FLOAT_EQ(tc.m_Internal, flipbook.m_Cursor) << tc.m_Playback;
        // For pingpong with 4 frames there are 6 slots, so an internal 0.5 lands on slot 3, frame
        // 3. Once backward at 0.75 gives (1 - 0.75) * 4 = 1.
        UpdateSpriteFlipbookFrame(&flipbook);
        EXPECT_EQ(tc.m_Frame, flipbook.m_Frame) << tc.m_Playback;
        // Reading back returns the clamped value, not the one passed in: 1.5 comes back as 1 and
        // -3 as 0.
        float expected_public = tc.m_Public < 0.0f ? 0.0f : (tc.m_Public > 1.0f ? 1.0f : tc.m_Public);
        EXPECT_FLOAT_EQ(expected_public, GetSpriteFlipbookCursor(&flipbook)) << tc.m_Playback;
    }
}

TEST(SpritePlayback, RefusesAnimationsItCannotPlay)
{
    const SpriteAnimationParams bad[] = {
        {4, 4, 30.0f, SPRITE_PLAYBACK_LOOP_FORWARD},   // no frames
        {5, 2, 30.0f, SPRITE_PLAYBACK_LOOP_FORWARD},   // end before start
        {0, 2, 30.0f, 7},                              // unknown mode
        {0, 2, -1.0f, SPRITE_PLAYBACK_LOOP_FORWARD},
    };
    for (const SpriteAnimationParams& params : bad)
        EXPECT_FALSE(IsSpriteAnimationPlayable(params)) << params.m_Start << " " << params.m_End << " " << params.m_Playback;
    // A rate of 0 is accepted, unlike the negative rate above.
    SpriteAnimationParams zero_fps = {0, 2, 0.0f, SPRITE_PLAYBACK_LOOP_FORWARD};
    EXPECT_TRUE(IsSpriteAnimationPlayable(zero_fps));
}

namespace
{
    // Builds parameters with borders in the order left, top, right, bottom. Fields not passed stay
    // 0, so the pivot is centred and a width of 100 spans -50 to 50.
    SpriteShapeParams Shape(float w, float h, float l, float t, float r, float b, bool flip_h = false, bool flip_v = false)
    {
        SpriteShapeParams params;
        memset(&params, 0, sizeof(params));
        params.m_Size[0] = w;
        params.m_Size[1] = h;
        params.m_Slice9[0] = l;
        params.m_Slice9[1] = t;
        params.m_Slice9[2] = r;
        params.m_Slice9[3] = b;
        params.m_FlipHorizontal = flip_h;
        params.m_FlipVertical = flip_v;
        return params;
    }
}

// Slice-9 sprites are a grid of 4 by 4 vertices, so four column values and four row values
// describe them all. In the plain case a border of 10 on a width of 100 breaks at 100 * (0.1 -
// 0.5) = -40.
TEST(SpriteShapes, Slice9BreaksAndTexCoords)
{
    struct Case
    {
        const char*       m_Name;
        SpriteShapeParams m_Params;
        float             m_X[4];
        float             m_Y[4];
        float             m_U[4];
        float             m_V[4];
    };
    const Case cases[] = {
        {"plain", Shape(100, 50, 10, 10, 10, 10), {-50, -40, 40, 50}, {-25, -15, 15, 25}, {0, 0.1f, 0.9f, 1}, {0, 0.2f, 0.8f, 1}},
        // Positions use the whole width, the fractions the exact one.
        {"fractional width", Shape(100.7f, 50, 10, 10, 10, 10),
         {-50, 100 * (10 / 100.7f - 0.5f), 100 * (0.5f - 10 / 100.7f), 50},
         {-25, -15, 15, 25},
         {0, 10 / 100.7f, 1 - 10 / 100.7f, 1},
         {0, 0.2f, 0.8f, 1}},
        // Flipped: the right border is drawn on the left (fractions 0, 0.3, 0.9, 1).
        {"flipped", Shape(100, 50, 10, 0, 30, 0, true), {-50, -20, 40, 50}, {-25, -25, 25, 25}, {0, 0.1f, 0.7f, 1}, {0, 0, 1, 1}},
    };
    for (const Case& tc : cases)
    {
        SCOPED_TRACE(tc.m_Name);
        float positions[32], uvs[32];
        SpriteSlice9Positions(tc.m_Params, positions);
        // Without an atlas frame the texture coordinates span 0 to 1, and borders are fractions of
        // the sprite's own size.
        SpriteSlice9TexCoords(tc.m_Params, 0, uvs);
        for (uint32_t r = 0; r < 4; ++r)
            for (uint32_t c = 0; c < 4; ++c)
            {
                // Vertices are stored row by row: x and U depend on the column, y and V on the
                // row.
                uint32_t v = 4 * r + c;
                EXPECT_NEAR(tc.m_X[c], positions[2 * v], 1e-4f) << r << "," << c;
                EXPECT_NEAR(tc.m_Y[r], positions[2 * v + 1], 1e-4f) << r << "," << c;
                EXPECT_NEAR(tc.m_U[c], uvs[2 * v], 1e-5f) << r << "," << c;
                EXPECT_NEAR(tc.m_V[r], uvs[2 * v + 1], 1e-5f) << r << "," << c;
            }
    }
}

TEST(SpriteShapes, Slice9FromAtlasFrames)
{
    // A 100 x 100 atlas; the frame spans u 0.2..0.6, v 0.1..0.5. Borders of
    // 10 texels are 0.1 in atlas units.
    const float upright[8] = {0.2f, 0.1f, 0.2f, 0.5f, 0.6f, 0.5f, 0.6f, 0.1f};
    SpriteFrameCorners frame = {upright, 100, 100};
    float uvs[32];
    // With a frame, borders are divided by the atlas size, not the sprite size: 10 / 100 = 0.1,
    // where 10 / 40 would give 0.25.
    SpriteShapeParams params = Shape(40, 40, 10, 10, 10, 10);
    SpriteSlice9TexCoords(params, &frame, uvs);
    const float us[4] = {0.2f, 0.3f, 0.5f, 0.6f}, vs[4] = {0.1f, 0.2f, 0.4f, 0.5f};
    for (uint32_t v = 0; v < 16; ++v)
    {
        EXPECT_NEAR(us[v % 4], uvs[2 * v], 1e-5f);
        EXPECT_NEAR(vs[v / 4], uvs[2 * v + 1], 1e-5f);
    }
    // Rotated in the atlas: U runs along the sprite's height, V along its width.
    const float rotated[8] = {0.2f, 0.5f, 0.6f, 0.5f, 0.6f, 0.1f, 0.2f, 0.1f};
    SpriteFrameCorners rotated_frame = {rotated, 100, 100};
    SpriteSlice9TexCoords(params, &rotated_frame, uvs);
    // V falls along the width, from 0.5 to 0.1, so its borders move inward as 0.5 - 0.1 = 0.4 and
    // 0.1 + 0.1 = 0.2.
    const float rus[4] = {0.2f, 0.3f, 0.5f, 0.6f}, rvs[4] = {0.5f, 0.4f, 0.2f, 0.1f};
    for (uint32_t v = 0; v < 16; ++v)
    {
        EXPECT_NEAR(rus[v / 4], uvs[2 * v], 1e-5f) << v;
        EXPECT_NEAR(rvs[v % 4], uvs[2 * v + 1], 1e-5f) << v;
    }
}

TEST(SpriteShapes, QuadCornersAndFlips)
{
    float positions[8];
    SpriteShapeParams params = Shape(100, 50, 0, 0, 0, 0);
    params.m_Pivot[0] = 0.5f;   // left edge at the origin
    SpriteQuadPositions(params, positions);
    // The pivot is subtracted before scaling, so x runs from 100 * (-0.5 - 0.5) = -100 to 0.
    // Corners go from minimum x and y, up in y, across in x, then back down.
    const float expected[8] = {-100, -25, -100, 25, 0, 25, 0, -25};
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_FLOAT_EQ(expected[i], positions[i]) << i;

    const float corners[8] = {0, 0, 0, 1, 1, 1, 1, 0};
    struct Case
    {
        bool    m_SpriteFlipH, m_AnimFlipH, m_SpriteFlipV, m_AnimFlipV;
        // For each vertex, the corner whose texture coordinates it takes. A horizontal flip gives
        // vertex 0 corner 3, which changes U and keeps V.
        uint8_t m_Order[4];
    };
    const Case cases[] = {
        {false, false, false, false, {0, 1, 2, 3}},
        {true, false, false, false, {3, 2, 1, 0}},
        {true, true, false, false, {0, 1, 2, 3}},    // the two flips cancel
        {false, false, true, false, {1, 0, 3, 2}},
        {true, false, false, true, {2, 3, 0, 1}},
    };
    for (const Case& tc : cases)
    {
        float uvs[8];
        // Comparing the two flags with != is an exclusive or, so a flip set on both sprite and
        // animation does nothing.
        SpriteQuadTexCoords(corners, tc.m_SpriteFlipH != tc.m_AnimFlipH, tc.m_SpriteFlipV != tc.m_AnimFlipV, uvs);
        for (uint32_t k = 0; k < 4; ++k)
        {
            EXPECT_EQ(corners[2 * tc.m_Order[k]], uvs[2 * k]);
            EXPECT_EQ(corners[2 * tc.m_Order[k] + 1], uvs[2 * k + 1]);
        }
    }
}

TEST(SpriteShapes, IndicesAndAlignment)
{
    // Room for the largest case: 9 cells of 6 indices, 4 bytes each.
    uint8_t buffer[54 * 4];
    // True selects 16-bit indices, so 6 of them take 12 bytes. The returned pointer is where the
    // next write would go.
    uint8_t* end = SpriteWriteQuadIndices(buffer, 8, true);
    EXPECT_EQ(buffer + 12, end);
    const uint16_t quad[6] = {8, 11, 10, 8, 10, 9};
    EXPECT_EQ(0, memcmp(quad, buffer, sizeof(quad)));

    end = SpriteWriteSlice9Indices(buffer, 16, false);
    EXPECT_EQ(buffer + 54 * 4, end);
    uint32_t indices[54];
    memcpy(indices, buffer, sizeof(indices));
    // A cell's first vertex is base + 4 * row + column, and the vertex above it in the grid is 4
    // further on: 16 and 20 here.
    const uint32_t first_cell[6] = {16, 17, 20, 20, 17, 21};
    EXPECT_EQ(0, memcmp(first_cell, indices, sizeof(first_cell)));
    // 16 + 4 * 2 + 2 = 26, and the ninth cell's indices begin at 8 * 6 = 48.
    const uint32_t last_cell[6] = {26, 27, 30, 30, 27, 31};   // row 2, column 2
    EXPECT_EQ(0, memcmp(last_cell, indices + 48, sizeof(last_cell)));

    // A sprite whose stride differs from the previous one's starts at the
    // next multiple of its own stride.
    EXPECT_EQ(96u, SpriteAlignVertexOffset(4 * 20, 24));
    // An offset that is already a multiple stays put, so no gap is added.
    EXPECT_EQ(96u, SpriteAlignVertexOffset(96, 24));
    EXPECT_EQ(0u, SpriteAlignVertexOffset(0, 24));
}

// Mirroring one axis reverses the triangles' winding. Emitting the vertices last to first turns it
// back, so the indices can stay as stored.
TEST(SpriteShapes, TrimmedFrameFlippedOnOneAxis)
{
    // Pairs of x and y as fractions of the sprite size around its centre, running once around the
    // outline. The indices below fan out from vertex 0.
    const float hull[12] = {-0.5f, -0.5f, -0.5f, 0.5f, 0.0f, 0.6f, 0.5f, 0.5f, 0.5f, -0.5f, 0.0f, -0.6f};
    const uint32_t hull_indices[12] = {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5};
    SpriteFrameGeometry geometry = {hull, 6, hull_indices, 12, 32, 32, 16, 16, 0};
    SpriteShapeParams params = Shape(10, 20, 0, 0, 0, 0);
    float positions[12];
    SpriteGeometryPositions(params, geometry, true, false, positions);
    for (uint32_t k = 0; k < 6; ++k)
    {
        // Last to first, mirrored in x.
        EXPECT_FLOAT_EQ(-hull[2 * (5 - k)] * 10, positions[2 * k]) << k;
        // For k = 1 the source is hull vertex 4, (0.5, -0.5), which becomes (-5, -10): only x
        // changes sign.
        EXPECT_FLOAT_EQ(hull[2 * (5 - k) + 1] * 20, positions[2 * k + 1]) << k;
    }
    uint8_t buffer[24];
    // The index writer is not told about flips, so the reversed order must come from the positions
    // alone. It only adds the base vertex 4.
    SpriteWriteGeometryIndices(buffer, 4, true, geometry);
    uint16_t written[12];
    memcpy(written, buffer, sizeof(written));
    for (uint32_t i = 0; i < 12; ++i)
        EXPECT_EQ(hull_indices[i] + 4, written[i]);   // stored order
}
