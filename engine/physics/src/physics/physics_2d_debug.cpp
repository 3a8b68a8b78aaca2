// The 2D world's debug drawing: the drawer and the pass at the end of a step.
#include "physics_2d_private.h"

namespace qePhysics
{
    static const uint32_t MAX_DRAWN_VERTICES = 16;
    // Tied to CIRCLE_STEP: 16 steps of 0.3926991 make 6.2831856, a full turn. Changing one without
    // the other leaves a gap or an overlap in each circle.
    static const uint32_t CIRCLE_SEGMENTS = 16;
    static const float    CIRCLE_STEP = 0.3926991f;   // pi / 8, added up from 0

    // The alpha comes from the callbacks, so one setting fades the whole drawing; the alpha in the
    // Box2D colour is dropped.
    static qeVMath::Vector4 ColourOf(const DebugCallbacks* callbacks, const b2Color& color)
    {
        return qeVMath::Vector4(color.r, color.g, color.b, callbacks->m_Alpha);
    }

    // The single place where physics units become world units. The draw methods do their geometry
    // in physics units and convert only as they fill the vertex array.
    static qeVMath::Vector3 PointOf(const DebugCallbacks* callbacks, const b2Vec2& p)
    {
        return qeVMath::Vector3(p.x * callbacks->m_InvScale, p.y * callbacks->m_InvScale, 0.0f);
    }

    // Emits a line list, two points per edge, with the modulo closing the outline: 4 vertices give
    // 8 points for edges 0-1, 1-2, 2-3 and 3-0. m_Callbacks must be set before any draw method
    // runs, as it is read without a check.
    void DebugDraw2D::DrawPolygon(const b2Vec2* vertices, int32 count, const b2Color& color)
    {
        // The count is tested while still signed; cast first, a negative one would turn into a
        // huge unsigned number and be drawn as 16 vertices.
        if (!m_Callbacks->m_DrawLines || count <= 0)
            return;
        // Caps the count to what the stack array holds. Vertices past the 16th are dropped and the
        // outline closes from the 16th back to the first.
        uint32_t n = b2Min((uint32_t)count, MAX_DRAWN_VERTICES);
        qeVMath::Vector3 points[2 * MAX_DRAWN_VERTICES];
        for (uint32_t i = 0; i < n; ++i)
        {
            points[2 * i] = PointOf(m_Callbacks, vertices[i]);
            points[2 * i + 1] = PointOf(m_Callbacks, vertices[(i + 1) % n]);
        }
        m_Callbacks->m_DrawLines(points, 2 * n, ColourOf(m_Callbacks, color), m_Callbacks->m_UserData);
    }

    // Fills the polygon as a fan of triangles around the average of its vertices, one per edge, so
    // a box gives 4 triangles and 12 points. The average lies inside any convex polygon, which the
    // fan relies on to stay within the outline.
    void DebugDraw2D::DrawSolidPolygon(const b2Vec2* vertices, int32 count, const b2Color& color)
    {
        if (!m_Callbacks->m_DrawTriangles || count <= 0)
            return;
        uint32_t n = b2Min((uint32_t)count, MAX_DRAWN_VERTICES);
        b2Vec2 centre(0.0f, 0.0f);
        for (uint32_t i = 0; i < n; ++i)
            centre += vertices[i];
        // The early return on an empty polygon keeps n above zero for this division.
        centre *= 1.0f / n;
        qeVMath::Vector3 middle = PointOf(m_Callbacks, centre);
        qeVMath::Vector3 points[3 * MAX_DRAWN_VERTICES];
        for (uint32_t i = 0; i < n; ++i)
        {
            points[3 * i] = PointOf(m_Callbacks, vertices[i]);
            points[3 * i + 1] = middle;
            points[3 * i + 2] = PointOf(m_Callbacks, vertices[(i + 1) % n]);
        }
        m_Callbacks->m_DrawTriangles(points, 3 * n, ColourOf(m_Callbacks, color), m_Callbacks->m_UserData);
    }

    // The 17 points around a circle, the last back at angle 2 pi.
    static void CirclePoints(const DebugCallbacks* callbacks, const b2Vec2& centre, float radius,
                             qeVMath::Vector3 (&around)[CIRCLE_SEGMENTS + 1])
    {
        float angle = 0.0f;
        for (uint32_t i = 0; i <= CIRCLE_SEGMENTS; ++i)
        {
            around[i] = PointOf(callbacks, centre + radius * b2Vec2(cosf(angle), sinf(angle)));
            // The angle grows after the point is stored, so entry 0 is at angle 0 and entry 16
            // comes out back at the start. Callers can therefore read around[i + 1] for the last
            // segment without wrapping the index.
            angle += CIRCLE_STEP;
        }
    }

    void DebugDraw2D::DrawCircle(const b2Vec2& center, float radius, const b2Color& color)
    {
        if (!m_Callbacks->m_DrawLines)
            return;
        qeVMath::Vector3 around[CIRCLE_SEGMENTS + 1];
        CirclePoints(m_Callbacks, center, radius, around);
        qeVMath::Vector3 points[2 * CIRCLE_SEGMENTS];
        for (uint32_t i = 0; i < CIRCLE_SEGMENTS; ++i)
        {
            points[2 * i] = around[i];
            points[2 * i + 1] = around[i + 1];
        }
        m_Callbacks->m_DrawLines(points, 2 * CIRCLE_SEGMENTS, ColourOf(m_Callbacks, color), m_Callbacks->m_UserData);
    }

    // The axis is not drawn here; DrawFixture adds the radius line itself, as a separate segment
    // after the fill.
    void DebugDraw2D::DrawSolidCircle(const b2Vec2& center, float radius, const b2Vec2& axis, const b2Color& color)
    {
        (void)axis;
        if (!m_Callbacks->m_DrawTriangles)
            return;
        qeVMath::Vector3 around[CIRCLE_SEGMENTS + 1];
        CirclePoints(m_Callbacks, center, radius, around);
        qeVMath::Vector3 middle = PointOf(m_Callbacks, center);
        qeVMath::Vector3 points[3 * CIRCLE_SEGMENTS];
        for (uint32_t i = 0; i < CIRCLE_SEGMENTS; ++i)
        {
            points[3 * i] = middle;
            points[3 * i + 1] = around[i];
            points[3 * i + 2] = around[i + 1];
        }
        m_Callbacks->m_DrawTriangles(points, 3 * CIRCLE_SEGMENTS, ColourOf(m_Callbacks, color), m_Callbacks->m_UserData);
    }

    // Lines for transforms, points, arrows, edges and chains all end up here, so its callback
    // check also covers callers that make none of their own, such as DrawPoint.
    void DebugDraw2D::DrawSegment(const b2Vec2& p1, const b2Vec2& p2, const b2Color& color)
    {
        if (!m_Callbacks->m_DrawLines)
            return;
        qeVMath::Vector3 points[2] = {PointOf(m_Callbacks, p1), PointOf(m_Callbacks, p2)};
        m_Callbacks->m_DrawLines(points, 2, ColourOf(m_Callbacks, color), m_Callbacks->m_UserData);
    }

    void DebugDraw2D::DrawTransform(const b2Transform& xf)
    {
        if (!m_Callbacks->m_DrawLines)
            return;
        float length = m_Callbacks->m_DetailLevel;
        DrawSegment(xf.p, xf.p + length * xf.q.GetXAxis(), b2Color(1.0f, 0.0f, 0.0f));
        DrawSegment(xf.p, xf.p + length * xf.q.GetYAxis(), b2Color(0.0f, 1.0f, 0.0f));
    }

    void DebugDraw2D::DrawPoint(const b2Vec2& p, float size, const b2Color& color)
    {
        // Box2D's joint drawing marks points with a size in pixels; a cross
        // of that many hundredths of a unit per arm shows them.
        float arm = 0.025f * size;
        DrawSegment(p - b2Vec2(arm, 0.0f), p + b2Vec2(arm, 0.0f), color);
        DrawSegment(p - b2Vec2(0.0f, arm), p + b2Vec2(0.0f, arm), color);
    }

    // Draws a shaft and a filled head. Without a line callback nothing is drawn, not even the
    // head, although the head goes through the triangle callback.
    void DebugDraw2D::DrawArrow(const b2Vec2& point, const b2Vec2& direction, const b2Color& color)
    {
        if (!m_Callbacks->m_DrawLines)
            return;
        // The length is multiplied by m_Scale because PointOf later multiplies by m_InvScale; with
        // the two as reciprocals, a unit direction gives an arrow m_DetailLevel world units long.
        b2Vec2 v = (m_Callbacks->m_DetailLevel * m_Callbacks->m_Scale) * direction;
        b2Vec2 end = point + v;
        DrawSegment(point, end, color);
        // The head takes the last 35% of the shaft and reaches 15% of its length to each side,
        // along the perpendicular (-v.y, v.x). From the origin with v = (10, 0), the tip is (10,
        // 0) and the corners are (6.5, 1.5) and (6.5, -1.5).
        b2Vec2 base = end - 0.35f * v;
        b2Vec2 head[3] = {end, b2Vec2(base.x - 0.15f * v.y, base.y + 0.15f * v.x), b2Vec2(base.x + 0.15f * v.y, base.y - 0.15f * v.x)};
        DrawSolidPolygon(head, 3, color);
    }

    // Takes vertices in the body's own space and places them with the transform; polygon fixtures
    // and grid cells share it.
    static void DrawPolygonShape(DebugDraw2D* draw, const b2Transform& xf, const b2Vec2* vertices, uint32_t count,
                                 const b2Color& color)
    {
        b2Vec2 placed[MAX_HULL_VERTICES];
        // Keeps the loop within the placed array whatever count the caller passes.
        count = b2Min(count, MAX_HULL_VERTICES);
        for (uint32_t i = 0; i < count; ++i)
            placed[i] = b2Mul(xf, vertices[i]);
        draw->DrawSolidPolygon(placed, (int32)count, color);
    }

    static void DrawGrid(DebugDraw2D* draw, HGrid2D grid, uint32_t columns, const b2Transform& xf, const b2Color& color)
    {
        if (!IsGridEnabled2D(grid))
            return;
        // The fill is darkened so that the cell edges, drawn afterwards in the full colour, stand
        // out against it.
        b2Color darker(0.8f * color.r, 0.8f * color.g, 0.8f * color.b);
        uint32_t cells = GetGridCellCount2D(grid);
        for (uint32_t cell = 0; cell < cells; ++cell)
        {
            b2Filter filter;
            b2Vec2 vertices[MAX_HULL_VERTICES];
            uint32_t count = GetGridCellVertices2D(grid, cell, vertices);
            // The order matters: the filter is only read once GetGridCellFilter2D has reported
            // success in filling it. Cells without a hull or with no category bits are left out.
            if (count == 0 || !GetGridCellFilter2D(grid, cell, &filter) || filter.categoryBits == 0)
                continue;
            DrawPolygonShape(draw, xf, vertices, count, darker);
            // Cells are numbered row by row: with 10 columns, cell 23 is row 2, column 3. The
            // column count must not be zero for a grid that has cells.
            uint32_t mask = CalculateGridCellMask2D(grid, cell / columns, cell % columns);
            b2EdgeShape edges[MAX_HULL_VERTICES];
            uint32_t edge_count = GetGridEdgeShapes2D(grid, cell, edges, MAX_HULL_VERTICES, mask);
            for (uint32_t i = 0; i < edge_count; ++i)
                draw->DrawSegment(b2Mul(xf, edges[i].m_vertex1), b2Mul(xf, edges[i].m_vertex2), color);
        }
    }

    static void DrawFixture(DebugDraw2D* draw, b2Fixture* fixture, const b2Transform& xf, const b2Color& color)
    {
        switch (fixture->GetType())
        {
        case b2Shape::e_circle:
        {
            const b2CircleShape* circle = (const b2CircleShape*)fixture->GetShape();
            b2Vec2 centre = b2Mul(xf, circle->m_p);
            b2Vec2 axis = xf.q.GetXAxis();
            draw->DrawSolidCircle(centre, circle->m_radius, axis, color);
            // A radius along the body's x axis makes rotation visible on a round shape. The
            // inverted colour keeps it apart from the fill: (0.9, 0.7, 0.7) gives (0.1, 0.3, 0.3).
            draw->DrawSegment(centre, centre + circle->m_radius * axis, b2Color(1.0f - color.r, 1.0f - color.g, 1.0f - color.b));
            break;
        }
        case b2Shape::e_edge:
        {
            const b2EdgeShape* edge = (const b2EdgeShape*)fixture->GetShape();
            draw->DrawSegment(b2Mul(xf, edge->m_vertex1), b2Mul(xf, edge->m_vertex2), color);
            break;
        }
        case b2Shape::e_polygon:
        {
            const b2PolygonShape* polygon = (const b2PolygonShape*)fixture->GetShape();
            DrawPolygonShape(draw, xf, polygon->m_vertices, (uint32_t)polygon->m_count, color);
            break;
        }
        case b2Shape::e_chain:
        {
            const b2ChainShape* chain = (const b2ChainShape*)fixture->GetShape();
            b2Vec2 v1 = b2Mul(xf, chain->m_vertices[0]);
            // Each vertex is joined to the one before, so 4 vertices give 3 segments. A Box2D loop
            // stores its first vertex again at the end and so closes without a special case.
            for (int32 i = 1; i < chain->m_count; ++i)
            {
                b2Vec2 v2 = b2Mul(xf, chain->m_vertices[i]);
                draw->DrawSegment(v1, v2, color);
                draw->DrawCircle(v1, 0.05f, color);
                v1 = v2;
            }
            break;
        }
        default:
            break;
        }
    }

    // The first match wins, so the order of the tests is part of the result: a disabled body shows
    // as disabled whatever its type, a static one keeps its colour whether or not it is awake, and
    // a sleeping trigger is grey, not blue.
    static b2Color BodyColour(const b2Body* body)
    {
        if (!body->IsEnabled())
            return b2Color(0.5f, 0.5f, 0.3f);
        if (body->GetType() == b2_staticBody)
            return b2Color(0.5f, 0.9f, 0.5f);
        if (!body->IsAwake())
            return b2Color(0.6f, 0.6f, 0.6f);
        // Triggers are kinematic objects to whoever looks at them.
        const CollisionObject2D* object = ObjectOfBody(body);
        if (body->GetType() == b2_kinematicBody || (object && object->m_Type == COLLISION_OBJECT_TYPE_TRIGGER))
            return b2Color(0.5f, 0.5f, 0.9f);
        return b2Color(0.9f, 0.7f, 0.7f);
    }

    void DrawWorldDebug2D(World2D* world)
    {
        DebugDraw2D* draw = &world->m_DebugDraw;
        uint32_t flags = draw->GetFlags();
        b2World* b2world = &world->m_World;
        if (flags & b2Draw::e_shapeBit)
        {
            for (b2Body* body = b2world->GetBodyList(); body; body = body->GetNext())
            {
                const b2Transform& xf = body->GetTransform();
                b2Color color = BodyColour(body);
                for (b2Fixture* fixture = body->GetFixtureList(); fixture; fixture = fixture->GetNext())
                {
                    HGrid2D grid;
                    uint32_t cell;
                    // Fixtures that belong to grid cells are skipped here, because the loop over
                    // the object's shapes draws each grid as a whole. Drawing them here too would
                    // paint the cells twice.
                    if (!GetGridCellFromFixture2D(fixture, &grid, &cell))
                        DrawFixture(draw, fixture, xf, color);
                }
                const CollisionObject2D* object = ObjectOfBody(body);
                // The object test sits in the loop condition so that a body without a collision
                // object has its fixtures drawn but no grids.
                for (uint32_t i = 0; object && i < object->m_ShapeCount; ++i)
                {
                    const CollisionShape2D* shape = object->m_Shapes[i];
                    if (shape->m_GridCells)
                        DrawGrid(draw, shape->m_GridCells, shape->m_Grid.m_ColumnCount, xf, color);
                }
            }
        }
        if (flags & b2Draw::e_jointBit)
        {
            for (b2Joint* joint = b2world->GetJointList(); joint; joint = joint->GetNext())
                joint->Draw(draw);
        }
        if (flags & b2Draw::e_pairBit)
        {
            const b2Color arrow(0.3f, 0.9f, 0.9f);
            for (b2Contact* contact = b2world->GetContactList(); contact; contact = contact->GetNext())
            {
                // Box2D's contact list also holds pairs whose bounding boxes merely overlap; only
                // those that touch and are enabled have points worth an arrow.
                if (!contact->IsEnabled() || !contact->IsTouching())
                    continue;
                b2WorldManifold manifold;
                contact->GetWorldManifold(&manifold);
                for (int32 i = 0; i < contact->GetManifold()->pointCount; ++i)
                    draw->DrawArrow(manifold.points[i], manifold.normal, arrow);
            }
        }
    }
}
