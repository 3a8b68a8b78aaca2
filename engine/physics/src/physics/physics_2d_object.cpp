// 2D template shapes, hull sets and collision objects.
//
// Box2D's b2PolygonShape::Set welds and reorders points and asserts on bad
// ones, so the engine writes polygon pieces itself (vertices, normals,
// centroid) after its own checks, and mirrors and rescales them in place.
#include "physics_2d_private.h"

#include <qesdk/ylib/log.h>

#include <math.h>
#include <new>
#include <stdlib.h>
#include <string.h>

namespace qePhysics
{
    // Rejects NaN, which differs from itself, and both infinities, which exceed the bound. The
    // bound lies a little below the largest float, so finite values beyond 3.0e38 count as not
    // finite too.
    static bool IsFinite(float value)
    {
        return value == value && fabsf(value) <= 3.0e38f;
    }

    // The rotation about z of a quaternion, as the sine and cosine the
    // shape copies use.
    static b2Rot RotOf(const qeVMath::Quat& r)
    {
        // Expects a unit quaternion that turns about z alone, with z = sin(a/2) and w = cos(a/2);
        // the double-angle formulas then give sin a and cos a without trigonometry. For 90 degrees
        // z and w are both about 0.7071, so s is 1 and c is 0.
        b2Rot rot;
        rot.s = 2.0f * r.z * r.w;
        rot.c = 1.0f - 2.0f * r.z * r.z;
        return rot;
    }

    // The normals point outwards only for counter-clockwise vertices: crossing an edge with 1
    // turns it clockwise, so a bottom edge (1, 0) gives (0, -1). An edge shorter than float
    // epsilon keeps its tiny, unnormalized normal, as it has no usable direction.
    static void ComputeNormals(const b2Vec2* v, uint32_t n, b2Vec2* normals)
    {
        for (uint32_t i = 0; i < n; ++i)
        {
            b2Vec2 edge = v[(i + 1) % n] - v[i];
            normals[i] = b2Cross(edge, 1.0f);
            if (normals[i].Length() >= 1.1920929e-7f)
                normals[i].Normalize();
        }
    }

    // Sums the fan of triangles around v[0], each weighted by its signed area. Working relative to
    // v[0] keeps precision for shapes far from the origin. The unit square from (0, 0) gives two
    // triangles of area 0.5, whose weighted sum is (0.5, 0.5). A zero total area answers v[0], so
    // n must be at least 1.
    static b2Vec2 ComputeCentroid(const b2Vec2* v, uint32_t n)
    {
        b2Vec2 c(0.0f, 0.0f);
        float area = 0.0f;
        for (uint32_t i = 1; i + 1 < n; ++i)
        {
            b2Vec2 e1 = v[i] - v[0];
            b2Vec2 e2 = v[i + 1] - v[0];
            float a = 0.5f * b2Cross(e1, e2);
            area += a;
            c += a * (1.0f / 3.0f) * (e1 + e2);
        }
        return area != 0.0f ? v[0] + (1.0f / area) * c : v[0];
    }

    // Fills every field that b2PolygonShape::Set would, but keeps the caller's vertex order and
    // count. The vertices must already be convex, counter-clockwise and few enough for Box2D's
    // fixed arrays, since nothing is checked here.
    static void FillPiece(b2PolygonShape* piece, const b2Vec2* v, uint32_t n, float skin)
    {
        piece->m_count = (int32)n;
        for (uint32_t i = 0; i < n; ++i)
            piece->m_vertices[i] = v[i];
        ComputeNormals(v, n, piece->m_normals);
        piece->m_centroid = ComputeCentroid(v, n);
        piece->m_radius = skin;
    }

    // Counter-clockwise convex hull starting at the lowest-leftmost point;
    // points closer than Box2D's weld distance count once.
    static uint32_t ConvexHull(const b2Vec2* in, uint32_t n, b2Vec2* out)
    {
        // Fixed stack arrays hold the work, so callers must keep n at or below MAX_HULL_VERTICES.
        // The output needs room for as many points as the input has.
        b2Vec2 points[MAX_HULL_VERTICES];
        uint32_t count = 0;
        const float weld = 0.5f * b2_linearSlop;
        for (uint32_t i = 0; i < n; ++i)
        {
            bool unique = true;
            // Each point is compared with those already kept, so the first of a close group
            // survives and the later ones are dropped.
            for (uint32_t j = 0; j < count && unique; ++j)
                unique = b2DistanceSquared(in[i], points[j]) >= weld * weld;
            if (unique)
                points[count++] = in[i];
        }
        // Insertion sort by x, then y.
        for (uint32_t i = 1; i < count; ++i)
        {
            b2Vec2 p = points[i];
            uint32_t j = i;
            while (j > 0 && (points[j - 1].x > p.x || (points[j - 1].x == p.x && points[j - 1].y > p.y)))
            {
                points[j] = points[j - 1];
                --j;
            }
            points[j] = p;
        }
        // Fewer than three distinct points answer 0. Collinear points get past this test but leave
        // a result of 2, so callers must also reject anything below 3.
        if (count < 3)
            return 0;
        // Monotone chain: the sorted points build the lower edge from left to right, then the
        // upper edge on the way back. The corners of a 2 by 2 square at the origin plus (1, 0)
        // come out as (0, 0), (2, 0), (2, 2), (0, 2).
        b2Vec2 hull[2 * MAX_HULL_VERTICES];
        uint32_t k = 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            // A cross product of zero or less means a right turn or a straight line, so the middle
            // point goes. This is what removes collinear points, such as (1, 0) between (0, 0) and
            // (2, 0).
            while (k >= 2 && b2Cross(hull[k - 1] - hull[k - 2], points[i] - hull[k - 2]) <= 0.0f)
                --k;
            hull[k++] = points[i];
        }
        // The loop test also decrements, so the walk starts at the point before the last, which
        // the lower edge already ends with. The limit lower = k + 1 stops the upper edge from
        // popping points of the finished lower edge.
        for (uint32_t i = count - 1, lower = k + 1; i-- > 0;)
        {
            while (k >= lower && b2Cross(hull[k - 1] - hull[k - 2], points[i] - hull[k - 2]) <= 0.0f)
                --k;
            hull[k++] = points[i];
        }
        uint32_t result = k - 1;   // the last point repeats the first
        for (uint32_t i = 0; i < result; ++i)
            out[i] = hull[i];
        return result;
    }

    // The bound check protects ConvexHull's fixed arrays. Zero therefore means either too many
    // points or fewer than three distinct ones, and a result of 2 means that all points lie on one
    // line.
    uint32_t ComputeConvexHull2D(const b2Vec2* points, uint32_t count, b2Vec2* hull)
    {
        return count <= MAX_HULL_VERTICES ? ConvexHull(points, count, hull) : 0;
    }

    // Whether every piece Box2D would get passes the engine's check.
    static bool IsPolygonUsable(const b2Vec2* v, uint32_t n)
    {
        // A rehearsal of the cut that MakeCopy performs: the same vertices go through the same
        // CutPolygon2D call, so a polygon accepted here yields the same pieces when its fixtures
        // are made. No pieces at all counts as a failure.
        b2Vec2 pieces[GRID_MAX_CELL_FIXTURES][GRID_PIECE_VERTICES];
        uint32_t sizes[GRID_MAX_CELL_FIXTURES];
        uint32_t piece_count = CutPolygon2D(v, n, pieces, sizes);
        if (piece_count == 0)
            return false;
        for (uint32_t p = 0; p < piece_count; ++p)
        {
            if (!IsPolygonSafe2D(pieces[p], sizes[p]))
                return false;
        }
        return true;
    }

    // The zeroed record is what later code relies on: no fixtures, no grid and a centre at the
    // origin. The result is null when memory runs out, and the record is released with free.
    static CollisionShape2D* NewShapeRecord(ShapeType2D type)
    {
        CollisionShape2D* shape = (CollisionShape2D*)calloc(1, sizeof(CollisionShape2D));
        if (!shape)
            return 0;
        shape->m_Type = type;
        // ScalePolygon's factor is divided by this value, so it starts at 1 and not at the zero
        // calloc leaves.
        shape->m_CreationScale = 1.0f;
        // NaN makes RescaleObject's comparison with the wanted scale fail, so the first rescale is
        // applied whatever the scale is.
        shape->m_AppliedScale = NAN;
        return shape;
    }

    static CollisionShape2D* ShapeOf(HCollisionShape2D shape)
    {
        return (CollisionShape2D*)shape;
    }

    // Handles are plain pointers to the records. The cast checks nothing, so a null or deleted
    // handle must be caught by the caller.
    static CollisionObject2D* ObjectOf(HCollisionObject2D object)
    {
        return (CollisionObject2D*)object;
    }

    // Hull sets

    HullSet2D* NewHullSet2D(HContext2D context, const float* points, uint32_t point_count, const Hull2D* hulls, uint32_t hull_count)
    {
        (void)context;
        // The set owns copies of both arrays, so the caller may release its own afterwards. A
        // point is a pair of floats: point_count 10 reads 20 floats.
        HullSet2D* hull_set = (HullSet2D*)calloc(1, sizeof(HullSet2D));
        if (!hull_set)
            return 0;
        // calloc of 0 elements may answer null: keep the arrays null then.
        size_t points_size = sizeof(float) * 2 * (size_t)point_count;
        size_t hulls_size = sizeof(Hull2D) * (size_t)hull_count;
        hull_set->m_Points = point_count ? (float*)malloc(points_size) : 0;
        hull_set->m_Hulls = hull_count ? (Hull2D*)malloc(hulls_size) : 0;
        if ((point_count && !hull_set->m_Points) || (hull_count && !hull_set->m_Hulls))
        {
            // One array may have been allocated and the other not. The zeroed record leaves the
            // missing one null, which free accepts, so the ordinary release works on a half-built
            // set.
            FreeHullSet2D(hull_set);
            return 0;
        }
        if (point_count)
            memcpy(hull_set->m_Points, points, points_size);
        if (hull_count)
            memcpy(hull_set->m_Hulls, hulls, hulls_size);
        hull_set->m_PointCount = point_count;
        hull_set->m_HullCount = hull_count;
        return hull_set;
    }

    // Accepts null. Grid templates and their copies keep only the pointer to the set, so it has to
    // outlive every template that may still be placed.
    void FreeHullSet2D(HullSet2D* hull_set)
    {
        if (!hull_set)
            return;
        free(hull_set->m_Points);
        free(hull_set->m_Hulls);
        free(hull_set);
    }

    // Template shapes

    HCollisionShape2D NewCircleShape2D(HContext2D context, float radius)
    {
        // Template sizes are stored in physics units, so the check runs on the scaled radius: a
        // tiny positive radius can vanish to zero, and a huge one can overflow.
        float r = radius * context->m_Scale;
        // Written as !(r > 0) so that NaN, for which every comparison is false, is refused along
        // with zero and negative values.
        if (!(r > 0.0f) || !IsFinite(r))
        {
            qeLogError("A circle shape needs a positive, finite radius, not %f.", radius);
            return 0;
        }
        CollisionShape2D* shape = NewShapeRecord(SHAPE_TYPE_2D_CIRCLE);
        if (shape)
            shape->m_Radius = r;
        return shape;
    }

    // Stores the vertices twice: m_Vertices is the current outline and m_Kept the reference from
    // which ScalePolygon computes. The caller must have checked that n fits the record's arrays
    // and that the outline is convex and counter-clockwise.
    static HCollisionShape2D NewPolygonRecord(const b2Vec2* v, uint32_t n, float skin)
    {
        CollisionShape2D* shape = NewShapeRecord(SHAPE_TYPE_2D_POLYGON);
        if (!shape)
            return 0;
        memcpy(shape->m_Vertices, v, sizeof(b2Vec2) * n);
        memcpy(shape->m_Kept, v, sizeof(b2Vec2) * n);
        shape->m_VertexCount = n;
        shape->m_Skin = skin;
        return shape;
    }

    HCollisionShape2D NewBoxShape2D(HContext2D context, const qeVMath::Vector3& half_extents)
    {
        float w = half_extents.x * context->m_Scale;
        float h = half_extents.y * context->m_Scale;
        // The corners run counter-clockwise from the lower left, the order ComputeNormals needs
        // for outward normals. The z extent is ignored.
        b2Vec2 v[4] = {b2Vec2(-w, -h), b2Vec2(w, -h), b2Vec2(w, h), b2Vec2(-w, h)};
        if (!(w > 0.0f) || !(h > 0.0f) || !IsFinite(w) || !IsFinite(h) || !IsPolygonSafe2D(v, 4))
        {
            qeLogError("A box shape needs positive, finite half extents that are not too small, not (%f, %f).", half_extents.x,
                       half_extents.y);
            return 0;
        }
        return NewPolygonRecord(v, 4, b2_polygonRadius);
    }

    HCollisionShape2D NewPolygonShape2D(HContext2D context, const float* vertices, uint32_t vertex_count)
    {
        // The count is checked before anything is read, because the arrays below have
        // MAX_HULL_VERTICES entries.
        if (vertex_count < 3 || vertex_count > MAX_HULL_VERTICES || !vertices)
        {
            qeLogError("A polygon shape needs 3 to %u vertices, not %u.", MAX_HULL_VERTICES, vertex_count);
            return 0;
        }
        b2Vec2 in[MAX_HULL_VERTICES];
        // The input order does not matter and a concave outline is accepted: ConvexHull reorders
        // the points and keeps only the corners of the hull, so a dent in the outline is filled.
        for (uint32_t i = 0; i < vertex_count; ++i)
            in[i].Set(vertices[2 * i] * context->m_Scale, vertices[2 * i + 1] * context->m_Scale);
        b2Vec2 hull[MAX_HULL_VERTICES];
        uint32_t n = 0;
        bool finite = true;
        // Tested after scaling, since the multiplication can overflow a finite input. The hull is
        // built only from finite points, because its ordering and turn tests mean nothing with
        // NaN.
        for (uint32_t i = 0; i < vertex_count; ++i)
            finite = finite && IsFinite(in[i].x) && IsFinite(in[i].y);
        if (finite)
            n = ConvexHull(in, vertex_count, hull);
        // The hull may have lost points by welding or collinearity, so its size is tested again
        // before the check that every cut piece is acceptable.
        if (n < 3 || !IsPolygonUsable(hull, n))
        {
            qeLogError("A polygon shape of %u vertices is degenerate: collinear, too small or not finite.", vertex_count);
            return 0;
        }
        return NewPolygonRecord(hull, n, b2_polygonRadius);
    }

    HCollisionShape2D NewGridShape2D(HContext2D context, const HullSet2D* hull_set, const qeVMath::Vector3& centre,
                                     uint32_t cell_width, uint32_t cell_height, uint32_t row_count, uint32_t column_count)
    {
        float scale = context->m_Scale;
        // The product is taken in 64 bits: 65536 rows by 65536 columns would wrap to 0 in 32 bits
        // and look like an empty grid.
        uint64_t cells = (uint64_t)row_count * column_count;
        if (!hull_set || cells == 0 || cell_width == 0 || cell_height == 0 || !IsFinite(centre.x) || !IsFinite(centre.y))
        {
            qeLogError("A grid shape of %u x %u cells of %u x %u needs a hull set, cells, cell sizes and a finite centre.",
                       row_count, column_count, cell_width, cell_height);
            return 0;
        }
        CollisionShape2D* shape = NewShapeRecord(SHAPE_TYPE_2D_GRID);
        if (!shape)
            return 0;
        GridShapeLayout2D& grid = shape->m_Grid;
        // The hull set is borrowed, not copied. The template holds only the layout in physics
        // units; the cells are made per object, when MakeCopy calls NewGrid2D.
        grid.m_HullSet = hull_set;
        grid.m_Centre[0] = centre.x * scale;
        grid.m_Centre[1] = centre.y * scale;
        grid.m_CellWidth = cell_width * scale;
        grid.m_CellHeight = cell_height * scale;
        grid.m_RowCount = row_count;
        grid.m_ColumnCount = column_count;
        return shape;
    }

    // For templates only. Objects work on their own copies, so a template may go while objects
    // made from it live on. A handle from GetCollisionShape2D belongs to its object and must not
    // come here, as its fixtures and grid would still be in use.
    void DeleteCollisionShape2D(HCollisionShape2D shape)
    {
        free(shape);
    }

    void DeleteGridShape2D(HCollisionShape2D shape)
    {
        DeleteCollisionShape2D(shape);
    }

    ShapeType2D GetShapeType2D(HCollisionShape2D shape)
    {
        return ShapeOf(shape)->m_Type;
    }

    // A null shape and other shape types answer false and leave the layout untouched. The layout
    // is in physics units; for an object's copy it already includes the object's scale and the
    // shape's offset.
    bool GetGridShapeLayout2D(HCollisionShape2D shape, GridShapeLayout2D* layout)
    {
        if (!shape || ShapeOf(shape)->m_Type != SHAPE_TYPE_2D_GRID)
            return false;
        *layout = ShapeOf(shape)->m_Grid;
        return true;
    }

    // The capacity counts vertices, so xy needs twice as many floats. The result is the number
    // written, cut off at the capacity, and the coordinates stay in physics units.
    uint32_t GetPolygonVertices2D(HCollisionShape2D shape, float* xy, uint32_t capacity)
    {
        const CollisionShape2D* s = ShapeOf(shape);
        if (s->m_Type != SHAPE_TYPE_2D_POLYGON)
            return 0;
        uint32_t n = b2Min(s->m_VertexCount, capacity);
        for (uint32_t i = 0; i < n; ++i)
        {
            xy[2 * i] = s->m_Vertices[i].x;
            xy[2 * i + 1] = s->m_Vertices[i].y;
        }
        return n;
    }

    // Mass

    // Box2D's polygon mass without its assertion on a vanishing area: a
    // polygon that dynamic scaling shrank to nothing weighs nothing.
    static void PolygonMass(const b2PolygonShape* polygon, float density, b2MassData* data)
    {
        // Box2D's sum over triangles that share v[0]. The first and last rounds have an edge
        // vector of zero length and add nothing, so the loop can run over all n edges without
        // special cases.
        const b2Vec2* v = polygon->m_vertices;
        int32 n = polygon->m_count;
        b2Vec2 origin = v[0];
        b2Vec2 centre(0.0f, 0.0f);
        float area = 0.0f;
        float inertia = 0.0f;
        for (int32 i = 0; i < n; ++i)
        {
            b2Vec2 e1 = v[i] - origin;
            b2Vec2 e2 = v[(i + 1) % n] - origin;
            float d = b2Cross(e1, e2);
            float triangle = 0.5f * d;
            area += triangle;
            centre += triangle * (1.0f / 3.0f) * (e1 + e2);
            float x2 = e1.x * e1.x + e2.x * e1.x + e2.x * e2.x;
            float y2 = e1.y * e1.y + e2.y * e1.y + e2.y * e2.y;
            inertia += (0.25f / 3.0f * d) * (x2 + y2);
        }
        data->mass = density * area;
        // The negated comparison also catches a NaN area. Box2D would assert here; the early
        // return avoids the division below.
        if (!(area > b2_epsilon))
        {
            data->mass = 0.0f;
            data->center = origin;
            data->I = 0.0f;
            return;
        }
        centre *= 1.0f / area;
        data->center = centre + origin;
        // The inertia so far is about v[0]. It moves to the centroid, then to the body origin,
        // where Box2D expects it. A 2 by 2 box around the origin at density 1 has 10.667 about its
        // corner and mass 4, and 10.667 + 4 * (0 - 2) leaves 2.667.
        data->I = density * inertia + data->mass * (b2Dot(data->center, data->center) - b2Dot(centre, centre));
    }

    // Takes the density as an argument and ignores the one stored in the fixture, so it gives
    // correct results even while SuspendMass has zeroed the stored densities.
    static void FixtureMass(const b2Fixture* fixture, float density, b2MassData* data)
    {
        const b2Shape* shape = const_cast<b2Fixture*>(fixture)->GetShape();
        if (shape->GetType() == b2Shape::e_polygon)
            PolygonMass((const b2PolygonShape*)shape, density, data);
        else
            shape->ComputeMass(data, density);
    }

    // Box2D recomputes a body's mass from its fixtures' densities whenever a
    // fixture goes or the rotation lock changes, and asserts where a shape
    // far from the body origin lets float cancellation leave no rotational
    // inertia. Box2D's fixtures therefore hold the density only between
    // such changes, and the engine sets the mass data itself.
    static void SetFixtureDensities(CollisionObject2D* object, float density)
    {
        // Box2D's SetDensity only stores the value and recomputes nothing. Null shapes occur when
        // FreeObject clears up a half-built object, and null fixtures where one was destroyed.
        // Grid copies record no fixtures here, so their cells are not touched.
        for (uint32_t i = 0; i < object->m_ShapeCount; ++i)
        {
            CollisionShape2D* shape = object->m_Shapes[i];
            for (uint32_t f = 0; shape && f < shape->m_FixtureCount; ++f)
            {
                if (shape->m_Fixtures[f])
                    shape->m_Fixtures[f]->SetDensity(density);
            }
        }
    }

    // The body's mass data from the object's density, with every grid
    // counted as its whole rectangle (Box2D would count only the filled
    // cells' polygons), and a rotational inertia about the centre of mass
    // that stays positive. Dynamic objects only: triggers keep Box2D's unit
    // mass.
    static void ApplyMass(CollisionObject2D* object)
    {
        b2Body* body = object->m_Body;
        if (object->m_Type != COLLISION_OBJECT_TYPE_DYNAMIC)
            return;
        float density = object->m_Density;
        float mass = 0.0f;
        float inertia = 0.0f;
        b2Vec2 moment(0.0f, 0.0f);
        for (uint32_t i = 0; i < object->m_ShapeCount; ++i)
        {
            // There is no null test here, unlike in SetFixtureDensities, so this may run only once
            // every copy of the object exists.
            const CollisionShape2D* shape = object->m_Shapes[i];
            b2MassData data;
            if (shape->m_Type == SHAPE_TYPE_2D_GRID)
            {
                ComputeGridMass2D(shape->m_GridCells, density, &data);
                // A grid is weighed as its full rectangle, so its centre of mass is the layout's
                // centre, whichever cells are filled.
                data.center.Set(shape->m_Grid.m_Centre[0], shape->m_Grid.m_Centre[1]);
                mass += data.mass;
                moment += data.mass * data.center;
                inertia += data.I;
                continue;
            }
            for (uint32_t f = 0; f < shape->m_FixtureCount; ++f)
            {
                if (!shape->m_Fixtures[f])
                    continue;
                FixtureMass(shape->m_Fixtures[f], density, &data);
                mass += data.mass;
                moment += data.mass * data.center;
                inertia += data.I;
            }
        }
        // With no mass, or with sums that overflowed, the body keeps the mass data it had; this
        // also protects the division below.
        if (!(mass > 0.0f) || !IsFinite(mass) || !IsFinite(inertia) || !moment.IsValid())
            return;
        b2MassData total;
        total.mass = mass;
        total.center = (1.0f / mass) * moment;
        // What Box2D subtracts to move the inertia to the centre of mass.
        float shift = mass * b2Dot(total.center, total.center);
        if (!IsFinite(shift))
            return;
        // Far from the origin the true inertia drowns in rounding. For a 1 by 1 box of mass 1 at
        // (1000, 0) the shift is 1000000 and the box adds about 0.17, below the limit of 1000010,
        // so 1000100 is used and about 100 remains after Box2D's subtraction. The last term keeps
        // the result positive when the shift is zero.
        if (!(inertia > shift * (1.0f + 1e-5f)))
            inertia = shift * (1.0f + 1e-4f) + 1e-6f * mass;
        total.I = inertia;
        body->SetMassData(&total);
    }

    // Around a change after which Box2D would recompute the mass itself.
    static void SuspendMass(CollisionObject2D* object)
    {
        // With zero densities Box2D's own recalculation sums nothing and has no inertia to assert
        // on. The body has no proper mass until ResumeMass runs, so each call must be paired with
        // it unless the body is about to be destroyed.
        SetFixtureDensities(object, 0.0f);
    }

    // Must come after the change, because ApplyMass reads the fixtures that are left and sets the
    // mass over whatever Box2D computed. Other types return early: their fixtures were made with
    // density zero and keep it.
    static void ResumeMass(CollisionObject2D* object)
    {
        if (object->m_Type != COLLISION_OBJECT_TYPE_DYNAMIC)
            return;
        SetFixtureDensities(object, object->m_Density);
        ApplyMass(object);
    }

    // Mass at density 1 equals area, so circles and polygon pieces reuse FixtureMass. A grid
    // counts as its whole rectangle, as in ApplyMass; if the two disagreed, the object's mass
    // would not come out as requested.
    static float ShapeArea(const CollisionShape2D* shape)
    {
        if (shape->m_Type == SHAPE_TYPE_2D_GRID)
        {
            const GridShapeLayout2D& g = shape->m_Grid;
            return g.m_RowCount * g.m_CellHeight * g.m_ColumnCount * g.m_CellWidth;
        }
        float area = 0.0f;
        for (uint32_t f = 0; f < shape->m_FixtureCount; ++f)
        {
            if (!shape->m_Fixtures[f])
                continue;
            b2MassData data;
            FixtureMass(shape->m_Fixtures[f], 1.0f, &data);
            area += data.mass;
        }
        return area;
    }

    // Spreads the wanted mass evenly over the total area. Mass 10 on shapes with areas 4 and 1
    // gives density 2, so they weigh 8 and 2. Overlapping shapes each count in full.
    bool UpdateMass2D(HWorld2D world, HCollisionObject2D handle, float mass)
    {
        (void)world;
        CollisionObject2D* object = ObjectOf(handle);
        if (object->m_Type != COLLISION_OBJECT_TYPE_DYNAMIC || object->m_ShapeCount == 0)
            return false;
        if (!(mass > 0.0f) || !IsFinite(mass))
        {
            qeLogError("A dynamic collision object can not have the mass %f.", mass);
            return false;
        }
        float total = 0.0f;
        for (uint32_t i = 0; i < object->m_ShapeCount; ++i)
            total += ShapeArea(object->m_Shapes[i]);
        if (!(total > 0.0f))
            return false;
        // The density is kept on the object because ResumeMass restores the fixtures from it after
        // every later change.
        object->m_Density = mass / total;
        SetFixtureDensities(object, object->m_Density);
        ApplyMass(object);
        return true;
    }

    // Collision objects

    struct FixtureSettings
    {
        // The same friction, restitution, threshold and sensor flag in two forms: the fixture
        // definition serves circles and polygons, the grid parameters go to AttachGrid2D.
        b2FixtureDef m_Def;
        GridFixtureParams m_Grid;
    };

    // Circle and polygon fixtures are left alone, since destroying the body takes them along. A
    // grid has to be deleted while its body still exists, so this runs before DestroyBody.
    static void DeleteShapeCopy(CollisionShape2D* shape)
    {
        if (shape->m_GridCells)
            DeleteGrid2D(shape->m_GridCells);
        free(shape);
    }

    // The object's copy of a template, placed by rotation rot, offset p and
    // object scale s (all in physics units), with its fixtures.
    static CollisionShape2D* MakeCopy(CollisionObject2D* object, const CollisionShape2D* from, const b2Rot& rot, const b2Vec2& p,
                                      float s, const FixtureSettings& settings, bool dynamic_transforms)
    {
        // The template is only read. Its points are scaled, then turned, then moved, while p
        // arrives already scaled: at s = 2, a quarter turn and p = (10, 0), the point (1, 0)
        // becomes (2, 0), then (0, 2), then (10, 2).
        CollisionShape2D* shape = NewShapeRecord(from->m_Type);
        if (!shape)
            return 0;
        b2FixtureDef def = settings.m_Def;
        b2Body* body = object->m_Body;
        switch (from->m_Type)
        {
        case SHAPE_TYPE_2D_CIRCLE:
        {
            shape->m_Centre = b2Mul(rot, s * from->m_Centre) + p;
            shape->m_Radius = s * from->m_Radius;
            if (dynamic_transforms)
            {
                // RescaleObject multiplies these two by the new scale, so p is divided by the
                // scale it already contains. Without dynamic_transforms both stay zero, and such a
                // copy must not be rescaled.
                shape->m_UnscaledRadius = from->m_Radius;
                shape->m_UnscaledCentre = (1.0f / s) * p;
            }
            // CreateFixture clones the shape it is given, so a local one is enough here and in the
            // polygon case.
            b2CircleShape circle;
            circle.m_p = shape->m_Centre;
            circle.m_radius = shape->m_Radius;
            def.shape = &circle;
            shape->m_Fixtures[0] = body->CreateFixture(&def);
            shape->m_FixtureCount = 1;
            break;
        }
        case SHAPE_TYPE_2D_POLYGON:
        {
            uint32_t n = from->m_VertexCount;
            for (uint32_t i = 0; i < n; ++i)
                shape->m_Vertices[i] = b2Mul(rot, s * from->m_Vertices[i]) + p;
            // The reference outline is taken after placement, at scale s, which is why
            // m_CreationScale records s: a later scale t multiplies the kept points by t / s.
            memcpy(shape->m_Kept, shape->m_Vertices, sizeof(b2Vec2) * n);
            shape->m_VertexCount = n;
            shape->m_Skin = from->m_Skin;
            shape->m_CreationScale = s;
            uint32_t sizes[GRID_MAX_CELL_FIXTURES];
            // The uncut outline stays in m_Vertices for queries, while Box2D gets the pieces.
            // Piece i is kept in m_PieceKept[i] and its fixture in m_Fixtures[i]; ScalePolygon and
            // Flip rely on the matching indices.
            uint32_t piece_count = CutPolygon2D(shape->m_Vertices, n, shape->m_PieceKept, sizes);
            for (uint32_t piece = 0; piece < piece_count; ++piece)
            {
                b2PolygonShape polygon;
                FillPiece(&polygon, shape->m_PieceKept[piece], sizes[piece], shape->m_Skin);
                def.shape = &polygon;
                shape->m_Fixtures[piece] = body->CreateFixture(&def);
            }
            shape->m_FixtureCount = piece_count;
            break;
        }
        case SHAPE_TYPE_2D_GRID:
        {
            shape->m_Grid = from->m_Grid;
            // The rotation moves only the grid's centre. NewGrid2D receives no angle, so the cells
            // stay aligned with the body's axes.
            b2Vec2 centre = b2Mul(rot, s * b2Vec2(from->m_Grid.m_Centre[0], from->m_Grid.m_Centre[1])) + p;
            shape->m_Grid.m_Centre[0] = centre.x;
            shape->m_Grid.m_Centre[1] = centre.y;
            shape->m_Grid.m_CellWidth *= s;
            shape->m_Grid.m_CellHeight *= s;
            shape->m_CreationScale = s;
            const GridShapeLayout2D& g = shape->m_Grid;
            shape->m_GridCells = NewGrid2D(g.m_HullSet, centre.x, centre.y, g.m_CellWidth, g.m_CellHeight, g.m_RowCount,
                                           g.m_ColumnCount);
            // Nothing has been attached to the body for this shape yet, so freeing the record is
            // enough. The caller undoes the shapes made before it.
            if (!shape->m_GridCells)
            {
                free(shape);
                return 0;
            }
            // The grid parameters carry no filter, so the object's group and mask are given to
            // each cell, before the grid is attached to the body.
            for (uint32_t cell = 0; cell < GetGridCellCount2D(shape->m_GridCells); ++cell)
                SetGridCellFilter2D(shape->m_GridCells, cell, def.filter);
            AttachGrid2D(shape->m_GridCells, body, settings.m_Grid);
            break;
        }
        }
        return shape;
    }

    // Before anything is made: every shape as it will be placed must be
    // finite, and every polygon must have area.
    static bool ArePolygonsPlaceable(const CollisionShape2D* const* shapes, const qeVMath::Vector3* translations,
                                     const qeVMath::Quat* rotations, uint32_t count, float s, float scale)
    {
        // Repeats the placement arithmetic of NewCollisionObject2D and MakeCopy. The formulas must
        // stay the same in all three places, or a shape could pass here and differ when it is
        // made.
        for (uint32_t i = 0; i < count; ++i)
        {
            const CollisionShape2D* shape = shapes[i];
            b2Rot rot = rotations ? RotOf(rotations[i]) : b2Rot(0.0f);
            b2Vec2 p = translations ? s * scale * b2Vec2(translations[i].x, translations[i].y) : b2Vec2(0.0f, 0.0f);
            // Fields that do not belong to a shape's type are zero from calloc and pass, so one
            // test covers circles, polygons and grids.
            if (!p.IsValid() || !IsFinite(rot.s) || !IsFinite(rot.c) || !IsFinite(s * shape->m_Radius) ||
                !IsFinite(s * shape->m_Grid.m_CellWidth) || !IsFinite(s * shape->m_Grid.m_CellHeight))
            {
                qeLogError("Collision object has a shape whose offset, rotation or size is not finite.");
                return false;
            }
            if (shape->m_Type != SHAPE_TYPE_2D_POLYGON)
                continue;
            b2Vec2 v[MAX_HULL_VERTICES];
            uint32_t n = shape->m_VertexCount;
            // A valid template can still fail once placed, because a large offset costs precision:
            // around 100000 neighbouring floats are about 0.008 apart, so smaller details of the
            // outline collapse.
            for (uint32_t j = 0; j < n; ++j)
                v[j] = b2Mul(rot, s * shape->m_Vertices[j]) + p;
            float area = 0.0f;
            for (uint32_t j = 1; j + 1 < n; ++j)
                area += 0.5f * b2Cross(v[j] - v[0], v[j + 1] - v[0]);
            // The area is signed, so a clockwise outline fails as well as a flat one, and the
            // negated comparison catches NaN.
            if (n < 3 || !(area > 1.1920929e-7f) || !IsPolygonUsable(v, n))
            {
                qeLogError("Collision object has a polygon shape with invalid (near-zero) area.");
                return false;
            }
        }
        return true;
    }

    // Non-dynamic objects are refused only for a positive mass; zero, negative and NaN values pass
    // because their mass is never read. For dynamic objects zero is tested apart from other bad
    // values just to give a clearer message.
    static bool CheckMass(const CollisionObjectParams& params)
    {
        if (params.m_Type >= COLLISION_OBJECT_TYPE_COUNT)
        {
            qeLogError("Collision object type %u is unknown.", params.m_Type);
            return false;
        }
        if (params.m_Type != COLLISION_OBJECT_TYPE_DYNAMIC)
        {
            if (params.m_Mass > 0.0f)
            {
                qeLogError("Only dynamic collision objects can have a positive mass.");
                return false;
            }
            return true;
        }
        if (params.m_Mass == 0.0f)
        {
            qeLogError("Collision objects can not be dynamic and have zero mass.");
            return false;
        }
        if (!(params.m_Mass > 0.0f) || !IsFinite(params.m_Mass))
        {
            // Box2D only asserts on a negative density, and not in release builds.
            qeLogError("Collision objects can not be dynamic and have the negative or invalid mass %f.", params.m_Mass);
            return false;
        }
        return true;
    }

    // These are the objects counted in m_FollowerCount. Creation adds and Unlink subtracts by this
    // same test, so the type must not change while an object is in the list.
    static bool FollowsOwner(const CollisionObject2D* object)
    {
        return object->m_Type == COLLISION_OBJECT_TYPE_KINEMATIC || object->m_Type == COLLISION_OBJECT_TYPE_TRIGGER;
    }

    // Takes the object out of the doubly linked list and out of the follower count, so it may run
    // only once, and only for an object that NewCollisionObject2D finished and counted.
    static void Unlink(World2D* world, CollisionObject2D* object)
    {
        world->m_FollowerCount -= FollowsOwner(object) ? 1 : 0;
        // An object without a predecessor is normally the head. Comparing with the head first
        // leaves the list intact for an object that was never linked.
        if (object->m_Prev)
            object->m_Prev->m_Next = object->m_Next;
        else if (world->m_Objects == object)
            world->m_Objects = object->m_Next;
        if (object->m_Next)
            object->m_Next->m_Prev = object->m_Prev;
        object->m_Prev = object->m_Next = 0;
    }

    // Also clears up an object whose creation failed halfway, so shapes and body may be null. It
    // does not touch the world's list or follower count, which such an object has not joined; a
    // finished one must go through Unlink first.
    static void FreeObject(World2D* world, CollisionObject2D* object)
    {
        if (object->m_Body)
            NoteBodyChange2D(object->m_Body, BODY_CHANGE_2D_FIXTURES);
        SuspendMass(object);   // destroying grid cells makes Box2D recompute it
        // The grids go first, while the body they are attached to still exists. DestroyBody then
        // removes the remaining fixtures, and the arrays are freed last.
        for (uint32_t i = 0; i < object->m_ShapeCount; ++i)
        {
            if (object->m_Shapes[i])
                DeleteShapeCopy(object->m_Shapes[i]);
        }
        if (object->m_Body)
            world->m_World.DestroyBody(object->m_Body);
        free(object->m_Shapes);
        free(object);
    }

    HCollisionObject2D NewCollisionObject2D(HWorld2D world, const CollisionObjectParams& params, const HCollisionShape2D* shapes,
                                            const qeVMath::Vector3* translations, const qeVMath::Quat* rotations,
                                            uint32_t shape_count)
    {
        // Everything that can be refused is checked before the first allocation, so these early
        // returns have nothing to undo.
        if (shape_count == 0 || !shapes)
        {
            qeLogError("Collision objects must have a shape.");
            return 0;
        }
        if (!CheckMass(params))
            return 0;
        // Box2D can not create bodies or fixtures during a step, for example from within a contact
        // callback.
        if (world->m_World.IsLocked())
        {
            qeLogError("Collision objects can not be made while the physics world steps.");
            return 0;
        }
        const Context2D* context = world->m_Context;
        float scale = context->m_Scale;
        b2BodyDef body_def;
        float s = 1.0f;
        if (world->m_GetWorldTransform)
        {
            if (params.m_UserData)
            {
                qeVMath::Transform transform;
                world->m_GetWorldTransform(params.m_UserData, transform);
                body_def.position.Set(transform.m_Translation.x * scale, transform.m_Translation.y * scale);
                body_def.angle = AngleOf(transform.m_Rotation);
                // Shapes support a single scale, so the smaller of x and y is used: (2, 3) gives
                // 2. Without a transform callback or user data the scale stays 1 and the body
                // starts at the origin.
                s = b2Min(transform.m_Scale.x, transform.m_Scale.y);
            }
            else
                qeLogWarning("Collision object created at origin, this will result in a performance hit if multiple objects "
                             "are created there in the same frame.");
        }
        // Zero and negative scales are refused: MakeCopy divides by s, and mirroring is done by
        // FlipH2D and FlipV2D instead.
        if (!(s > 0.0f) || !IsFinite(s) || !IsFinite(body_def.position.x) || !IsFinite(body_def.position.y) ||
            !IsFinite(body_def.angle))
        {
            qeLogError("Collision object can not be made at a scale of %f or a position or angle that is not finite.", s);
            return 0;
        }
        for (uint32_t i = 0; i < shape_count; ++i)
        {
            if (!shapes[i])
            {
                qeLogError("Collision objects must have a shape.");
                return 0;
            }
        }
        if (!ArePolygonsPlaceable((const CollisionShape2D* const*)shapes, translations, rotations, shape_count, s, scale))
            return 0;

        CollisionObject2D* object = (CollisionObject2D*)calloc(1, sizeof(CollisionObject2D));
        CollisionShape2D** copies = (CollisionShape2D**)calloc(shape_count, sizeof(CollisionShape2D*));
        // Either allocation may have failed alone; free accepts the null one.
        if (!object || !copies)
        {
            free(object);
            free(copies);
            return 0;
        }
        object->m_World = world;
        object->m_UserData = params.m_UserData;
        object->m_Type = params.m_Type;
        object->m_Shapes = copies;
        // The full count is set while all copies are still null, so FreeObject can walk the array
        // at any point of the loop below.
        object->m_ShapeCount = shape_count;
        object->m_Density = 1.0f;

        bool trigger = params.m_Type == COLLISION_OBJECT_TYPE_TRIGGER;
        switch (params.m_Type)
        {
        case COLLISION_OBJECT_TYPE_KINEMATIC: body_def.type = b2_kinematicBody; break;
        case COLLISION_OBJECT_TYPE_STATIC:    body_def.type = b2_staticBody; break;
        // Triggers become dynamic bodies too. Box2D makes contacts only where at least one body is
        // dynamic, so a trigger of another kind would miss static and kinematic objects. No
        // gravity, fixed rotation and sensor fixtures keep it from behaving like a dynamic object.
        default:                              body_def.type = b2_dynamicBody; break;
        }
        body_def.userData.pointer = (uintptr_t)object;
        body_def.linearDamping = params.m_LinearDamping;
        body_def.angularDamping = params.m_AngularDamping;
        body_def.fixedRotation = params.m_LockedRotation || trigger;
        body_def.enabled = params.m_Enabled;
        body_def.bullet = params.m_Bullet;
        if (trigger)
        {
            body_def.gravityScale = 0.0f;
            body_def.allowSleep = false;
        }
        object->m_Body = world->m_World.CreateBody(&body_def);

        FixtureSettings settings;
        settings.m_Def.userData.pointer = (uintptr_t)object;
        settings.m_Def.friction = params.m_Friction;
        settings.m_Def.restitution = params.m_Restitution;
        settings.m_Def.restitutionThreshold = context->m_RestitutionThreshold;
        settings.m_Def.density = 0.0f;   // UpdateMass2D gives the densities
        settings.m_Def.isSensor = trigger;
        settings.m_Def.filter.categoryBits = params.m_Group;
        settings.m_Def.filter.maskBits = params.m_Mask;
        settings.m_Def.filter.groupIndex = 0;
        settings.m_Grid.m_Friction = params.m_Friction;
        settings.m_Grid.m_Restitution = params.m_Restitution;
        settings.m_Grid.m_RestitutionThreshold = context->m_RestitutionThreshold;
        settings.m_Grid.m_Sensor = trigger;
        bool dynamic_transforms = context->m_Params.m_AllowDynamicTransforms != 0;
        // Box2D prepends fixtures: made last to first, its list ends in shape order.
        for (uint32_t i = shape_count; i-- > 0;)
        {
            b2Rot rot = rotations ? RotOf(rotations[i]) : b2Rot(0.0f);
            // The offset is scaled by the object and by the physics scale: a translation of 100 at
            // a physics scale of 0.02 and an object scale of 2 gives 4.
            b2Vec2 p = translations ? s * scale * b2Vec2(translations[i].x, translations[i].y) : b2Vec2(0.0f, 0.0f);
            copies[i] = MakeCopy(object, ShapeOf(shapes[i]), rot, p, s, settings, dynamic_transforms);
            if (!copies[i])
            {
                // The object is not yet linked or counted, so FreeObject alone undoes everything,
                // including the copies made so far.
                FreeObject(world, object);
                return 0;
            }
        }
        NoteBodyChange2D(object->m_Body, BODY_CHANGE_2D_FIXTURES);
        // Runs after the loop because the density depends on the total area of all shapes.
        if (params.m_Type == COLLISION_OBJECT_TYPE_DYNAMIC)
            UpdateMass2D(world, object, params.m_Mass);
        // The object joins the world only now that nothing can fail any more. It goes in at the
        // head, and its own m_Prev is still null from calloc.
        world->m_FollowerCount += FollowsOwner(object) ? 1 : 0;
        object->m_Next = world->m_Objects;
        if (world->m_Objects)
            world->m_Objects->m_Prev = object;
        world->m_Objects = object;
        return object;
    }

    HCollisionObject2D NewCollisionObject2D(HWorld2D world, const CollisionObjectParams& params, const HCollisionShape2D* shapes,
                                            uint32_t shape_count)
    {
        // Null translations and rotations place every shape at the body's origin without rotation.
        return NewCollisionObject2D(world, params, shapes, 0, 0, shape_count);
    }

    // A null handle is ignored. During a step the call is refused and the object stays valid;
    // otherwise the handle is dead afterwards.
    void DeleteCollisionObject2D(HWorld2D world, HCollisionObject2D handle)
    {
        CollisionObject2D* object = ObjectOf(handle);
        if (!object)
            return;
        if (world->m_World.IsLocked())
        {
            qeLogError("Collision objects can not be deleted while the physics world steps.");
            return;
        }
        // The order matters: the overlap cache and the world's list drop the object while its
        // memory is still valid, and only then is it freed.
        OverlapCacheRemove(&world->m_TriggerOverlaps, object);
        Unlink(world, object);
        FreeObject(world, object);
    }

    b2Body* GetBody2D(HCollisionObject2D object)
    {
        return ObjectOf(object)->m_Body;
    }

    HCollisionObject2D GetCollisionObjectFromBody2D(const b2Body* body)
    {
        return ObjectOfBody(body);
    }

    // Box2D gives the block back to its allocator at once, where the next
    // fixture made anywhere in the world may take it: no record may keep it.
    void DestroyFixture2D(b2Fixture* fixture)
    {
        // The body is fetched first, because the fixture can not be asked for it once it is
        // destroyed.
        b2Body* body = fixture->GetBody();
        HGrid2D grid = 0;
        uint32_t cell = 0;
        if (GetGridCellFromFixture2D(fixture, &grid, &cell))
            ForgetGridCellFixture2D(grid, cell, fixture);
        else if (CollisionObject2D* object = ObjectOfBody(body))
        {
            for (uint32_t i = 0; i < object->m_ShapeCount; ++i)
            {
                CollisionShape2D* shape = object->m_Shapes[i];
                for (uint32_t f = 0; shape && f < shape->m_FixtureCount; ++f)
                {
                    // Only the slot is emptied; m_FixtureCount stays. The remaining pieces keep
                    // their indices, so they still match m_PieceKept, and every loop over the
                    // fixtures has to skip null slots.
                    if (shape->m_Fixtures[f] == fixture)
                        shape->m_Fixtures[f] = 0;
                }
            }
        }
        NoteBodyChange2D(body, BODY_CHANGE_2D_FIXTURES);
        body->DestroyFixture(fixture);
    }

    void* GetCollisionObjectUserData2D(HCollisionObject2D object)
    {
        return ObjectOf(object)->m_UserData;
    }

    void SetCollisionObjectUserData2D(HCollisionObject2D object, void* user_data)
    {
        ObjectOf(object)->m_UserData = user_data;
    }

    uint32_t GetCollisionObjectType2D(HCollisionObject2D object)
    {
        return ObjectOf(object)->m_Type;
    }

    // Shapes of an object

    HCollisionShape2D GetCollisionShape2D(HWorld2D world, HCollisionObject2D handle, uint32_t index)
    {
        (void)world;
        // The answer is the object's own copy, not the template it came from. It lives as long as
        // the object, and an index out of range gives null.
        const CollisionObject2D* object = ObjectOf(handle);
        return index < object->m_ShapeCount ? object->m_Shapes[index] : 0;
    }

    // Returns the number written, which is cut off at the capacity. A result equal to the capacity
    // may therefore mean that there are more shapes.
    uint32_t GetCollisionShapes2D(HCollisionObject2D handle, HCollisionShape2D* shapes, uint32_t capacity)
    {
        const CollisionObject2D* object = ObjectOf(handle);
        uint32_t n = b2Min(object->m_ShapeCount, capacity);
        for (uint32_t i = 0; i < n; ++i)
            shapes[i] = object->m_Shapes[i];
        return n;
    }

    // The Box2D shapes of a copy's fixtures; null where there is none, or
    // where a script destroyed it.
    static b2CircleShape* CircleOf(CollisionShape2D* shape)
    {
        return shape->m_FixtureCount && shape->m_Fixtures[0] ? (b2CircleShape*)shape->m_Fixtures[0]->GetShape() : 0;
    }

    // Needs a polygon copy: the cast is not checked. The piece index must be below m_FixtureCount.
    static b2PolygonShape* PieceOf(CollisionShape2D* shape, uint32_t piece)
    {
        return shape->m_Fixtures[piece] ? (b2PolygonShape*)shape->m_Fixtures[piece]->GetShape() : 0;
    }

    // The first fixture the copy still has, or null.
    static b2Fixture* FirstFixture(const CollisionShape2D* shape)
    {
        for (uint32_t f = 0; f < shape->m_FixtureCount; ++f)
        {
            if (shape->m_Fixtures[f])
                return shape->m_Fixtures[f];
        }
        return 0;
    }

    // Other shape types leave *radius untouched, so the caller should set it beforehand.
    void GetCircleShapeRadius2D(HWorld2D world, HCollisionShape2D handle, float* radius)
    {
        const CollisionShape2D* shape = ShapeOf(handle);
        if (shape->m_Type == SHAPE_TYPE_2D_CIRCLE)
            *radius = shape->m_Radius * world->m_Context->m_InvScale;
    }

    void SetCircleShapeRadius2D(HWorld2D world, HCollisionShape2D handle, float radius)
    {
        CollisionShape2D* shape = ShapeOf(handle);
        if (shape->m_Type != SHAPE_TYPE_2D_CIRCLE)
            return;
        float r = radius * world->m_Context->m_Scale;
        if (!(r > 0.0f) || !IsFinite(r))
        {
            qeLogError("A circle shape needs a positive, finite radius, not %f.", radius);
            return;
        }
        shape->m_Radius = r;
        // The unscaled radius is replaced as well, or the next RescaleObject would bring back the
        // old size.
        shape->m_UnscaledRadius = r;
        // Box2D's circle is changed in place and the body's mass data is not recalculated.
        // SynchronizeObject2D makes the broad phase take up the new bounds at once. A template has
        // no fixture, so only its record changes.
        if (b2CircleShape* circle = CircleOf(shape))
            circle->m_radius = r;
    }

    void GetBoxShapeDimensions2D(HWorld2D world, HCollisionShape2D handle, const qeVMath::Quat& rotation, float* width,
                                 float* height)
    {
        const CollisionShape2D* shape = ShapeOf(handle);
        if (shape->m_Type != SHAPE_TYPE_2D_POLYGON)
            return;
        // Turns the vertices back by the given rotation and measures their bounding box. A 4 by 2
        // box stored at 90 degrees spans 2 by 4; with c = 0 and s = 1, x takes the old y, and the
        // answer is 4 by 2 again. These are full sizes, while the setter takes half sizes.
        b2Rot rot = RotOf(rotation);
        float inv_scale = world->m_Context->m_InvScale;
        float min_x = 2147483648.0f, max_x = -2147483648.0f, min_y = 2147483648.0f, max_y = -2147483648.0f;
        for (uint32_t i = 0; i < shape->m_VertexCount; ++i)
        {
            b2Vec2 v = inv_scale * shape->m_Vertices[i];
            float x = rot.c * v.x + rot.s * v.y;
            float y = rot.c * v.y - rot.s * v.x;
            min_x = b2Min(min_x, x);
            max_x = b2Max(max_x, x);
            min_y = b2Min(min_y, y);
            max_y = b2Max(max_y, y);
        }
        *width = max_x - min_x;
        *height = max_y - min_y;
    }

    void SetBoxShapeDimensions2D(HWorld2D world, HCollisionShape2D handle, const qeVMath::Quat& rotation, float half_width,
                                 float half_height)
    {
        CollisionShape2D* shape = ShapeOf(handle);
        if (shape->m_Type != SHAPE_TYPE_2D_POLYGON)
            return;
        float scale = world->m_Context->m_Scale;
        float w = half_width * scale;
        float h = half_height * scale;
        // The new box is built around the old outline's centroid, so the shape keeps its place on
        // the body.
        b2Vec2 centre = ComputeCentroid(shape->m_Vertices, shape->m_VertexCount);
        b2PolygonShape box;
        box.SetAsBox(b2Abs(w), b2Abs(h), centre, AngleOf(rotation));
        // Checked on the finished box, before the record changes, so a refused size leaves the
        // shape as it was. Testing one corner for finiteness is enough to expose a bad centre or
        // angle, since both enter every corner.
        if (!(w > 0.0f) || !(h > 0.0f) || !IsFinite(w) || !IsFinite(h) || !IsFinite(box.m_vertices[0].x) ||
            !IsPolygonSafe2D(box.m_vertices, 4))
        {
            qeLogError("A box shape needs positive, finite half extents that are not too small, not (%f, %f).", half_width,
                       half_height);
            return;
        }
        shape->m_VertexCount = 4;
        memcpy(shape->m_Vertices, box.m_vertices, sizeof(b2Vec2) * 4);
        memcpy(shape->m_Kept, box.m_vertices, sizeof(b2Vec2) * 4);
        b2Fixture* first = FirstFixture(shape);
        // A template, or a copy whose fixtures were all destroyed, has only its record to update.
        if (!first)
            return;
        memcpy(shape->m_PieceKept[0], box.m_vertices, sizeof(b2Vec2) * 4);
        // The first fixture still there need not be piece 0, so this slot is tested by itself. The
        // piece keeps its current skin radius.
        if (b2PolygonShape* piece = PieceOf(shape, 0))
            FillPiece(piece, box.m_vertices, 4, piece->m_radius);
        // A box needs one piece: the pieces of a larger polygon go.
        if (shape->m_FixtureCount > 1)
        {
            // Taken before the loop, which may destroy the very fixture the body was found
            // through.
            b2Body* body = first->GetBody();
            CollisionObject2D* object = ObjectOfBody(body);
            NoteBodyChange2D(body, BODY_CHANGE_2D_FIXTURES);
            // Must precede the loop: it reaches only the fixtures within m_FixtureCount, which the
            // loop reduces, and each DestroyFixture makes Box2D recompute the mass.
            SuspendMass(object);
            while (shape->m_FixtureCount > 1)
            {
                b2Fixture* fixture = shape->m_Fixtures[--shape->m_FixtureCount];
                shape->m_Fixtures[shape->m_FixtureCount] = 0;
                if (fixture)
                    body->DestroyFixture(fixture);
            }
            ResumeMass(object);
        }
    }

    void SynchronizeObject2D(HWorld2D world, HCollisionObject2D handle)
    {
        (void)world;
        // Box2D keeps SynchronizeFixtures private; moving the body where it
        // is re-files every proxy.
        b2Body* body = ObjectOf(handle)->m_Body;
        body->SetTransform(body->GetPosition(), body->GetAngle());
        NoteBodyChange2D(body, BODY_CHANGE_2D_MOVED);
    }

    // Dynamic scaling and mirroring

    static void ScalePolygon(CollisionShape2D* shape, float f)
    {
        // Always starts from the kept points, never from the current ones, so repeated rescaling
        // gathers no rounding error. With a copy made at scale 2 and a new scale of 3, f is 1.5
        // and a kept point (4, 0) becomes (6, 0). The normals keep their directions under a
        // positive uniform scale.
        for (uint32_t i = 0; i < shape->m_VertexCount; ++i)
            shape->m_Vertices[i] = f * shape->m_Kept[i];
        for (uint32_t p = 0; p < shape->m_FixtureCount; ++p)
        {
            b2PolygonShape* piece = PieceOf(shape, p);
            for (int32 i = 0; piece && i < piece->m_count; ++i)
                piece->m_vertices[i] = f * shape->m_PieceKept[p][i];
        }
    }

    void RescaleObject(CollisionObject2D* object, float s)
    {
        bool changed = false;
        for (uint32_t i = 0; i < object->m_ShapeCount; ++i)
        {
            CollisionShape2D* shape = object->m_Shapes[i];
            // All shapes of an object are rescaled together, so the first one already at this
            // scale ends the loop for the rest. Changes of up to 0.000001 are ignored, which
            // avoids work and needless waking when the scale has not really changed.
            if (fabsf(shape->m_AppliedScale - s) <= 0.000001f)
                break;
            changed = true;
            shape->m_AppliedScale = s;
            if (shape->m_Type == SHAPE_TYPE_2D_CIRCLE)
            {
                shape->m_Radius = s * shape->m_UnscaledRadius;
                shape->m_Centre = s * shape->m_UnscaledCentre;
                if (b2CircleShape* circle = CircleOf(shape))
                {
                    circle->m_radius = shape->m_Radius;
                    circle->m_p = shape->m_Centre;
                }
            }
            else if (shape->m_Type == SHAPE_TYPE_2D_POLYGON)
                ScalePolygon(shape, s / shape->m_CreationScale);
        }
        // A sleeping body would otherwise not react to its changed outline.
        if (changed && !object->m_Body->IsAwake())
            object->m_Body->SetAwake(true);
    }

    template <typename T>
    static void Reverse(T* values, uint32_t n)
    {
        // The test for n keeps n - 1 from wrapping around to a huge index when there is nothing to
        // reverse.
        for (uint32_t i = 0, j = n ? n - 1 : 0; i < j; ++i, --j)
        {
            T t = values[i];
            values[i] = values[j];
            values[j] = t;
        }
    }

    static void Mirror(b2Vec2* v, uint32_t n, const b2Vec2& f)
    {
        // Mirroring along one axis turns a counter-clockwise outline clockwise, and reversing the
        // order restores it. With f = (-1, 1), the triangle (0, 0), (1, 0), (0, 1) ends as (0, 1),
        // (-1, 0), (0, 0), again counter-clockwise. f must therefore negate exactly one axis.
        for (uint32_t i = 0; i < n; ++i)
            v[i].Set(v[i].x * f.x, v[i].y * f.y);
        Reverse(v, n);
    }

    static void Flip(CollisionObject2D* object, const b2Vec2& f)
    {
        // Mirrors circles and polygons about the body's origin, not about their own centres, so
        // offsets change sides as well. Grids are left as they are.
        for (uint32_t i = 0; i < object->m_ShapeCount; ++i)
        {
            CollisionShape2D* shape = object->m_Shapes[i];
            if (shape->m_Type == SHAPE_TYPE_2D_CIRCLE)
            {
                shape->m_Centre.Set(shape->m_Centre.x * f.x, shape->m_Centre.y * f.y);
                // The reference values are mirrored along with the current ones, or the next
                // RescaleObject would undo the flip.
                shape->m_UnscaledCentre.Set(shape->m_UnscaledCentre.x * f.x, shape->m_UnscaledCentre.y * f.y);
                if (b2CircleShape* circle = CircleOf(shape))
                    circle->m_p = shape->m_Centre;
            }
            else if (shape->m_Type == SHAPE_TYPE_2D_POLYGON)
            {
                Mirror(shape->m_Vertices, shape->m_VertexCount, f);
                Mirror(shape->m_Kept, shape->m_VertexCount, f);
                for (uint32_t p = 0; p < shape->m_FixtureCount; ++p)
                {
                    // A destroyed piece never returns: its kept vertices go unused.
                    b2PolygonShape* piece = PieceOf(shape, p);
                    if (!piece)
                        continue;
                    uint32_t n = (uint32_t)piece->m_count;
                    piece->m_centroid.Set(piece->m_centroid.x * f.x, piece->m_centroid.y * f.y);
                    // The live and kept vertices go through the same reversal, so index i still
                    // names the same corner in both when ScalePolygon pairs them.
                    Mirror(piece->m_vertices, n, f);
                    Mirror(shape->m_PieceKept[p], n, f);
                    // Computed afresh because normal i belongs to the edge from vertex i to the
                    // next, and reversing the vertices changed those edges.
                    ComputeNormals(piece->m_vertices, n, piece->m_normals);
                }
            }
        }
        object->m_Body->SetAwake(true);
    }

    void FlipH2D(HWorld2D world, HCollisionObject2D object)
    {
        (void)world;
        Flip(ObjectOf(object), b2Vec2(-1.0f, 1.0f));
    }

    void FlipV2D(HWorld2D world, HCollisionObject2D object)
    {
        (void)world;
        Flip(ObjectOf(object), b2Vec2(1.0f, -1.0f));
    }

    // Forces, velocities and state

    void ApplyForce2D(HContext2D context, HCollisionObject2D handle, const qeVMath::Vector3& force, const qeVMath::Vector3& position)
    {
        CollisionObject2D* object = ObjectOf(handle);
        if (object->m_Type != COLLISION_OBJECT_TYPE_DYNAMIC)
            return;
        float scale = context->m_Scale;
        object->m_Body->ApplyForce(b2Vec2(force.x * scale, force.y * scale), b2Vec2(position.x * scale, position.y * scale), true);
        // The object keeps its own sum beside Box2D's, in physics units, which is what
        // GetTotalForce2D reports. Both must get the same vector, or the reported force would not
        // match the applied one.
        object->m_Force += b2Vec2(force.x * scale, force.y * scale);
        object->m_World->m_ForcesApplied = true;
    }

    qeVMath::Vector3 GetTotalForce2D(HContext2D context, HCollisionObject2D handle)
    {
        const b2Vec2& f = ObjectOf(handle)->m_Force;
        return qeVMath::Vector3(f.x * context->m_InvScale, f.y * context->m_InvScale, 0.0f);
    }

    qeVMath::Vector3 GetWorldPosition2D(HContext2D context, HCollisionObject2D handle)
    {
        const b2Vec2& p = ObjectOf(handle)->m_Body->GetPosition();
        return qeVMath::Vector3(p.x * context->m_InvScale, p.y * context->m_InvScale, 0.0f);
    }

    qeVMath::Quat GetWorldRotation2D(HContext2D context, HCollisionObject2D handle)
    {
        (void)context;
        return QuatOfAngle(ObjectOf(handle)->m_Body->GetAngle());
    }

    qeVMath::Vector3 GetLinearVelocity2D(HContext2D context, HCollisionObject2D handle)
    {
        const b2Vec2& v = ObjectOf(handle)->m_Body->GetLinearVelocity();
        return qeVMath::Vector3(v.x * context->m_InvScale, v.y * context->m_InvScale, 0.0f);
    }

    void SetLinearVelocity2D(HContext2D context, HCollisionObject2D handle, const qeVMath::Vector3& velocity)
    {
        b2Body* body = ObjectOf(handle)->m_Body;
        // Static bodies do not move, so the call is ignored for them. The z part of the velocity
        // is dropped.
        if (body->GetType() != b2_staticBody)
            body->SetLinearVelocity(b2Vec2(velocity.x * context->m_Scale, velocity.y * context->m_Scale));
    }

    qeVMath::Vector3 GetAngularVelocity2D(HContext2D context, HCollisionObject2D handle)
    {
        (void)context;
        return qeVMath::Vector3(0.0f, 0.0f, ObjectOf(handle)->m_Body->GetAngularVelocity());
    }

    void SetAngularVelocity2D(HContext2D context, HCollisionObject2D handle, const qeVMath::Vector3& velocity)
    {
        (void)context;
        b2Body* body = ObjectOf(handle)->m_Body;
        // Angular velocity is in radians per second about z and has no length in it, so it is not
        // multiplied by the physics scale.
        if (body->GetType() != b2_staticBody)
            body->SetAngularVelocity(velocity.z);
    }

    bool IsEnabled2D(HCollisionObject2D object)
    {
        return ObjectOf(object)->m_Body->IsEnabled();
    }

    void SetEnabled2D(HWorld2D world, HCollisionObject2D handle, bool enabled)
    {
        CollisionObject2D* object = ObjectOf(handle);
        b2Body* body = object->m_Body;
        // Returning early when nothing changes avoids noting a fixture change and, for an enabled
        // object, being moved back to its owner's transform.
        if (body->IsEnabled() == enabled)
            return;
        body->SetEnabled(enabled);
        NoteBodyChange2D(body, BODY_CHANGE_2D_FIXTURES);
        if (enabled)
        {
            body->SetAwake(true);
            if (world->m_GetWorldTransform)
            {
                qeVMath::Transform transform;
                world->m_GetWorldTransform(object->m_UserData, transform);
                float scale = world->m_Context->m_Scale;
                // While disabled the body did not follow its owner, so it is placed at the owner's
                // current position and angle. The scale is not applied here.
                body->SetTransform(b2Vec2(transform.m_Translation.x * scale, transform.m_Translation.y * scale),
                                   AngleOf(transform.m_Rotation));
            }
        }
        else
        {
            // Box2D's sleep also clears velocities, force and torque.
            body->SetAwake(false);
            // Setting a zero velocity does not wake a Box2D body, so these calls leave it asleep.
            body->SetLinearVelocity(b2Vec2(0.0f, 0.0f));
            body->SetAngularVelocity(0.0f);
            // The engine's own force sum is separate from Box2D's and has to be cleared here.
            object->m_Force.SetZero();
        }
    }

    bool IsSleeping2D(HCollisionObject2D handle)
    {
        const CollisionObject2D* object = ObjectOf(handle);
        // Triggers are never reported as sleeping, not even when disabled, although SetEnabled2D
        // puts their body to sleep.
        return object->m_Type != COLLISION_OBJECT_TYPE_TRIGGER && !object->m_Body->IsAwake();
    }

    void Wakeup2D(HCollisionObject2D object)
    {
        b2Body* body = ObjectOf(object)->m_Body;
        // SetAwake(true) also restarts Box2D's sleep timer, so an awake body is left alone;
        // repeated calls would otherwise keep it from ever falling asleep.
        if (!body->IsAwake())
            body->SetAwake(true);
    }

    void SetLockedRotation2D(HCollisionObject2D handle, bool locked)
    {
        CollisionObject2D* object = ObjectOf(handle);
        if (object->m_Type == COLLISION_OBJECT_TYPE_TRIGGER)
            return;   // triggers never turn by themselves
        SuspendMass(object);
        object->m_Body->SetFixedRotation(locked);
        if (locked && object->m_Type != COLLISION_OBJECT_TYPE_STATIC)
            object->m_Body->SetAngularVelocity(0.0f);
        // Has to follow SetFixedRotation: SetMassData gives a body with fixed rotation no
        // rotational inertia, so the mass must be applied with the new lock state in place.
        ResumeMass(object);
    }

    float GetLinearDamping2D(HCollisionObject2D object)
    {
        return ObjectOf(object)->m_Body->GetLinearDamping();
    }

    void SetLinearDamping2D(HCollisionObject2D object, float damping)
    {
        ObjectOf(object)->m_Body->SetLinearDamping(damping);
    }

    float GetAngularDamping2D(HCollisionObject2D object)
    {
        return ObjectOf(object)->m_Body->GetAngularDamping();
    }

    void SetAngularDamping2D(HCollisionObject2D object, float damping)
    {
        ObjectOf(object)->m_Body->SetAngularDamping(damping);
    }

    float GetMass2D(HCollisionObject2D object)
    {
        return MassOf(ObjectOf(object));
    }

    bool IsBullet2D(HCollisionObject2D object)
    {
        return ObjectOf(object)->m_Body->IsBullet();
    }

    void SetBullet2D(HCollisionObject2D object, bool bullet)
    {
        ObjectOf(object)->m_Body->SetBullet(bullet);
    }

    // Groups and masks

    template <typename F>
    static void EditFilters(CollisionShape2D* shape, F edit)
    {
        // The filter is read, edited and written back, so fields the callback leaves alone keep
        // their values. SetFilterData also makes Box2D check existing contacts again. Grid copies
        // list no fixtures here, so this does not reach their cells.
        for (uint32_t f = 0; f < shape->m_FixtureCount; ++f)
        {
            if (!shape->m_Fixtures[f])
                continue;
            b2Filter filter = shape->m_Fixtures[f]->GetFilterData();
            edit(&filter);
            shape->m_Fixtures[f]->SetFilterData(filter);
            NoteBodyChange2D(shape->m_Fixtures[f]->GetBody(), BODY_CHANGE_2D_FIXTURES);
        }
    }

    uint16_t GetGroup2D(HWorld2D world, HCollisionObject2D handle)
    {
        (void)world;
        // The first shape's first remaining fixture answers for the whole object. Index 0 is valid
        // because an object can not be made without shapes. With no such fixture, as for a grid,
        // the group is 0.
        b2Fixture* fixture = FirstFixture(ObjectOf(handle)->m_Shapes[0]);
        return fixture ? fixture->GetFilterData().categoryBits : 0;
    }

    void SetGroup2D(HWorld2D world, HCollisionObject2D handle, uint16_t group)
    {
        (void)world;
        CollisionObject2D* object = ObjectOf(handle);
        for (uint32_t i = 0; i < object->m_ShapeCount; ++i)
            EditFilters(object->m_Shapes[i], [group](b2Filter* filter) { filter->categoryBits = group; });
    }

    bool GetMaskBit2D(HWorld2D world, HCollisionObject2D handle, uint16_t groups)
    {
        (void)world;
        b2Fixture* fixture = FirstFixture(ObjectOf(handle)->m_Shapes[0]);
        // True when at least one of the given groups is in the mask, not only when all are.
        return fixture && (fixture->GetFilterData().maskBits & groups) != 0;
    }

    void SetMaskBit2D(HWorld2D world, HCollisionObject2D handle, uint16_t groups, bool set)
    {
        (void)world;
        CollisionObject2D* object = ObjectOf(handle);
        for (uint32_t i = 0; i < object->m_ShapeCount; ++i)
            EditFilters(object->m_Shapes[i], [groups, set](b2Filter* filter) {
                // The operators widen to int, hence the casts back to 16 bits. Clearing groups
                // 0x0002 from a mask of 0x0006 leaves 0x0004; setting 0x0001 on it gives 0x0007.
                filter->maskBits = set ? (uint16_t)(filter->maskBits | groups) : (uint16_t)(filter->maskBits & ~groups);
            });
    }

    bool SetCollisionObjectFilter(HCollisionObject2D handle, uint32_t shape_index, uint32_t child_index, uint16_t group,
                                  uint16_t mask)
    {
        // For a grid, child_index is a cell and only that cell changes. Any other shape has just
        // child 0, which stands for all its pieces, so a polygon cut into several fixtures keeps
        // one filter.
        CollisionObject2D* object = ObjectOf(handle);
        if (shape_index >= object->m_ShapeCount)
        {
            qeLogError("Collision object has no shape %u (it has %u).", shape_index, object->m_ShapeCount);
            return false;
        }
        CollisionShape2D* shape = object->m_Shapes[shape_index];
        if (shape->m_GridCells)
        {
            b2Filter filter;
            // Reading the filter first both refuses a cell that does not exist and keeps the
            // cell's group index, since only the group and mask are replaced.
            if (!GetGridCellFilter2D(shape->m_GridCells, child_index, &filter))
            {
                qeLogError("Grid shape %u has no cell %u.", shape_index, child_index);
                return false;
            }
            filter.categoryBits = group;
            filter.maskBits = mask;
            return SetGridCellFilter2D(shape->m_GridCells, child_index, filter) == GRID_RESULT_OK;
        }
        if (child_index != 0)
        {
            qeLogError("Shape %u of the collision object has one child, not %u.", shape_index, child_index + 1);
            return false;
        }
        EditFilters(shape, [group, mask](b2Filter* filter) {
            filter->categoryBits = group;
            filter->maskBits = mask;
        });
        return true;
    }

    // Grid cells

    static HGrid2D GridAt(CollisionObject2D* object, uint32_t shape_index)
    {
        // Null covers both an index out of range and a shape that is not a grid, so callers need
        // one test.
        return shape_index < object->m_ShapeCount ? object->m_Shapes[shape_index]->m_GridCells : 0;
    }

    void ClearGridShapeHulls(HCollisionObject2D handle)
    {
        CollisionObject2D* object = ObjectOf(handle);
        // One pair of suspend and resume covers all grids of the object, so the mass is applied
        // once and not once per grid.
        SuspendMass(object);
        for (uint32_t i = 0; i < object->m_ShapeCount; ++i)
        {
            if (object->m_Shapes[i]->m_GridCells)
                ClearGridCells2D(object->m_Shapes[i]->m_GridCells);
        }
        ResumeMass(object);
    }

    bool SetGridShapeHull(HCollisionObject2D handle, uint32_t shape_index, uint32_t row, uint32_t column, uint32_t hull,
                          uint32_t flags)
    {
        CollisionObject2D* object = ObjectOf(handle);
        HGrid2D grid = GridAt(object, shape_index);
        if (!grid)
            return false;
        SuspendMass(object);
        // Only the three lowest flag bits are passed on: 9 becomes 1.
        GridResult result = SetGridCellHull2D(grid, row, column, hull, flags & 7);
        // Runs whether or not the cell was changed, because the densities are zero by now and have
        // to be restored.
        ResumeMass(object);
        // Only an index out of range or a locked world counts as failure; any other result answers
        // true.
        return result != GRID_RESULT_OUT_OF_RANGE && result != GRID_RESULT_LOCKED;
    }

    bool SetGridShapeEnable(HCollisionObject2D handle, uint32_t shape_index, bool enable)
    {
        CollisionObject2D* object = ObjectOf(handle);
        HGrid2D grid = GridAt(object, shape_index);
        if (!grid)
            return false;
        SuspendMass(object);
        GridResult result = SetGridEnabled2D(grid, enable);
        ResumeMass(object);
        // Stricter than SetGridShapeHull: every result other than OK answers false.
        return result == GRID_RESULT_OK;
    }
}
