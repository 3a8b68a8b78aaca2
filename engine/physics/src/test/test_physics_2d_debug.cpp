/*
 * Checks what debug drawing hands to the line and triangle callbacks. Recording points both
 * callbacks at one vector, and each callback appends a Call with its own copy of the points, so a
 * test can count and inspect the calls once drawing is over. The first test calls DebugDraw2D
 * directly; the other two step a Scene with drawing switched on and tell the calls apart by kind,
 * colour and point count.
 */
#include <gtest/gtest.h>

#include <qesdk/physics/debug_draw_2d.h>
#include <qesdk/physics/physics_2d.h>

#include "physics_2d_scene.h"

#include <vector>

using namespace qePhysics;
using namespace qePhysicsTest;

namespace
{
    struct Call
    {
        // Tells which callback was used, and so whether m_Points is read in threes (triangles) or
        // in pairs (lines).
        bool                          m_Triangles;
        std::vector<qeVMath::Vector3> m_Points;
        qeVMath::Vector4              m_Colour;
    };

    // context is the vector that Recording stored in m_UserData; the cast holds only for callbacks
    // set up that way.
    void RecordLines(const qeVMath::Vector3* points, uint32_t count, const qeVMath::Vector4& colour, void* context)
    {
        ((std::vector<Call>*)context)->push_back({false, std::vector<qeVMath::Vector3>(points, points + count), colour});
    }

    void RecordTriangles(const qeVMath::Vector3* points, uint32_t count, const qeVMath::Vector4& colour, void* context)
    {
        ((std::vector<Call>*)context)->push_back({true, std::vector<qeVMath::Vector3>(points, points + count), colour});
    }

    // Keeps only the address of calls, so the vector must outlive all drawing done with the
    // result.
    DebugCallbacks Recording(std::vector<Call>* calls, float inv_scale = 1.0f)
    {
        DebugCallbacks callbacks;
        callbacks.m_DrawLines = RecordLines;
        callbacks.m_DrawTriangles = RecordTriangles;
        callbacks.m_UserData = calls;
        callbacks.m_InvScale = inv_scale;
        return callbacks;
    }

    void ExpectPoint(float x, float y, const qeVMath::Vector3& p, const char* what)
    {
        EXPECT_NEAR(x, p.x, 1e-5f) << what;
        EXPECT_NEAR(y, p.y, 1e-5f) << what;
        EXPECT_EQ(0.0f, p.z) << what;
    }
}

TEST(Physics2DDebugDraw, PrimitivesBecomePointLists)
{
    std::vector<Call> calls;
    DebugCallbacks callbacks = Recording(&calls);
    DebugDraw2D draw(&callbacks);
    b2Vec2 twenty[20];
    // Vertices lie on y = x * x, so a point shows which vertex it came from: vertex 15 is (15,
    // 225).
    for (int i = 0; i < 20; ++i)
        twenty[i].Set((float)i, (float)(i * i));
    const b2Color colour(0.9f, 0.7f, 0.7f);

    draw.DrawPolygon(twenty, 20, colour);
    ASSERT_EQ(1u, calls.size());
    EXPECT_FALSE(calls[0].m_Triangles);
    // Twenty vertices go in, but 16 edges of two points each come out. The outline stops at vertex
    // 15 and closes from there to vertex 0, so points 30 and 31 are that closing line.
    ASSERT_EQ(32u, calls[0].m_Points.size());
    ExpectPoint(15.0f, 225.0f, calls[0].m_Points[30], "last line from vertex 15");
    ExpectPoint(0.0f, 0.0f, calls[0].m_Points[31], "back to vertex 0");

    // draw was built with the address of callbacks, so changes made here reach it without a new
    // DebugDraw2D.
    callbacks.m_InvScale = 2.0f;
    callbacks.m_Alpha = 0.5f;
    calls.clear();
    b2Vec2 square[4] = {b2Vec2(0.5f, 0.5f), b2Vec2(1.5f, 0.5f), b2Vec2(1.5f, 1.5f), b2Vec2(0.5f, 1.5f)};
    draw.DrawSolidPolygon(square, 4, colour);
    ASSERT_EQ(1u, calls.size());
    EXPECT_TRUE(calls[0].m_Triangles);
    // One triangle per edge gives 4 * 3 points, with the centre second in each triangle. The
    // square's centre (1, 1) times the inverse scale 2 is the expected (2, 2).
    ASSERT_EQ(12u, calls[0].m_Points.size());
    for (int i = 0; i < 4; ++i)
        ExpectPoint(2.0f, 2.0f, calls[0].m_Points[3 * i + 1], "centre");
    EXPECT_FLOAT_EQ(0.9f, calls[0].m_Colour.x);
    EXPECT_FLOAT_EQ(0.7f, calls[0].m_Colour.y);
    EXPECT_FLOAT_EQ(0.7f, calls[0].m_Colour.z);
    // The fourth component comes from m_Alpha, not from the b2Color.
    EXPECT_FLOAT_EQ(0.5f, calls[0].m_Colour.w);

    callbacks.m_InvScale = 1.0f;
    calls.clear();
    draw.DrawCircle(b2Vec2(0.0f, 0.0f), 1.0f, colour);
    draw.DrawSolidCircle(b2Vec2(0.0f, 0.0f), 1.0f, b2Vec2(1.0f, 0.0f), colour);
    ASSERT_EQ(2u, calls.size());
    // Circles are cut into 16 segments: 16 * 2 points for the outline, 16 * 3 for the filled one.
    EXPECT_EQ(32u, calls[0].m_Points.size());
    ExpectPoint(1.0f, 0.0f, calls[0].m_Points[0], "circle start");
    EXPECT_EQ(48u, calls[1].m_Points.size());

    // Without the triangles callback only outlines draw.
    callbacks.m_DrawTriangles = 0;
    calls.clear();
    draw.DrawSolidPolygon(square, 4, colour);
    draw.DrawSolidCircle(b2Vec2(0.0f, 0.0f), 1.0f, b2Vec2(1.0f, 0.0f), colour);
    draw.DrawPolygon(square, 4, colour);
    draw.DrawArrow(b2Vec2(0.0f, 0.0f), b2Vec2(1.0f, 0.0f), colour);
    // The two filled shapes leave no call behind, so call 0 is the square's 4 edges as 8 points
    // and call 1 is the arrow.
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(8u, calls[0].m_Points.size());
    ExpectPoint(1.0f, 0.0f, calls[1].m_Points[1], "arrow end");
}

TEST(Physics2DDebugDraw, WorldsDrawShapesGridsAndContacts)
{
    Scene scene(NoGravity());
    std::vector<Call> calls;
    SetDebugCallbacks2D(scene.m_Context, Recording(&calls));
    HullSet2D* hulls = scene.SquareHulls();
    // A row of four 1 x 1 cells from x = -2 to 2; cells 0 and 1 filled and
    // touching, cell 2 empty, cell 3 filled with category 0.
    HCollisionShape2D grid = scene.Keep(NewGridShape2D(scene.m_Context, hulls, qeVMath::Vector3(), 1, 1, 1, 4));
    Owner grid_owner, ball_owner;
    HCollisionObject2D object = scene.Add(&grid_owner, COLLISION_OBJECT_TYPE_STATIC, grid);
    SetGridShapeHull(object, 0, 0, 0, 0, 0);
    SetGridShapeHull(object, 0, 0, 1, 0, 0);
    SetGridShapeHull(object, 0, 0, 3, 0, 0);
    // Category 0 keeps cell 3 out of the drawing, which is why only cells 0 and 1 are counted
    // below.
    SetCollisionObjectFilter(object, 0, 3, 0, 0xffff);
    // Far above the grid, so the ball touches nothing and no contact arrow mixes with the calls.
    ball_owner.MoveTo(0.0f, 10.0f);
    scene.Add(&ball_owner, COLLISION_OBJECT_TYPE_DYNAMIC, scene.Circle(0.5f));

    scene.Step();
    EXPECT_TRUE(calls.empty());   // flags 0

    SetDrawDebug2D(scene.m_World, true);
    scene.Step();
    uint32_t cells = 0, outline = 0, radius_lines = 0, circles = 0;
    for (const Call& call : calls)
    {
        bool grid_colour = fabsf(call.m_Colour.x - 0.4f) < 1e-5f;   // 0.8 x static green's red
        if (call.m_Triangles && grid_colour)
            ++cells;
        else if (call.m_Triangles && call.m_Points.size() == 48)
        {
            ++circles;
            EXPECT_FLOAT_EQ(0.9f, call.m_Colour.x);   // an awake dynamic body
        }
        else if (!call.m_Triangles && fabsf(call.m_Colour.x - 0.1f) < 1e-5f)
        {
            ++radius_lines;   // the inverse of (0.9, 0.7, 0.7)
            EXPECT_FLOAT_EQ(0.3f, call.m_Colour.y);
        }
        else if (!call.m_Triangles && fabsf(call.m_Colour.x - 0.5f) < 1e-5f)
        {
            ++outline;
            // No outline on the shared edge x = -1.
            bool shared = fabsf(call.m_Points[0].x + 1.0f) < 1e-4f && fabsf(call.m_Points[1].x + 1.0f) < 1e-4f;
            EXPECT_FALSE(shared);
        }
    }
    EXPECT_EQ(2u, cells);
    // Two cells have 8 sides; the edge they share is left out for both, which leaves 6.
    EXPECT_EQ(6u, outline);
    EXPECT_EQ(1u, circles);
    EXPECT_EQ(1u, radius_lines);

    // A disabled grid draws nothing.
    SetGridShapeEnable(object, 0, false);
    calls.clear();
    scene.Step();
    for (const Call& call : calls)
        EXPECT_NE(0.5f, call.m_Colour.x);
}

TEST(Physics2DDebugDraw, TouchingContactsDrawArrows)
{
    Scene scene(NoGravity());
    std::vector<Call> calls;
    SetDebugCallbacks2D(scene.m_Context, Recording(&calls));
    Owner a, b;
    // Two radii of 0.5 with centres 0.9 apart overlap by 0.1, so the pair touches.
    b.MoveTo(0.9f, 0.0f);
    scene.Add(&a, COLLISION_OBJECT_TYPE_STATIC, scene.Circle(0.5f));
    scene.Add(&b, COLLISION_OBJECT_TYPE_DYNAMIC, scene.Circle(0.5f));
    SetDrawDebug2D(scene.m_World, true);
    scene.Step();
    uint32_t arrows = 0;
    for (const Call& call : calls)
    {
        if (!call.m_Triangles && fabsf(call.m_Colour.x - 0.3f) < 1e-5f && fabsf(call.m_Colour.y - 0.9f) < 1e-5f)
            ++arrows;
    }
    // Two circles meet in a single contact point, hence one arrow.
    EXPECT_EQ(1u, arrows);
}
