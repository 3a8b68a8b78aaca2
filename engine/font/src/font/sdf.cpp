// Glyph outlines to signed distance fields and coverage bitmaps.
//
// Edges live in pixel units with y growing downwards. Inside and outside
// follow the nonzero winding rule along each pixel row. Where contours
// overlap, edges (or pieces of edges) that lie inside the filled shape are
// hidden so that the field measures the distance to the outer boundary only.
#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <algorithm>
#include <qesdk/font/sdf.h>
#include "font_private.h"

namespace qeFont
{
    // The values double as offsets: kind + 1 is the index of the last control point and kind + 2
    // the number of points. EdgePointCount, EdgeEnd, AddEdge and the EdgePiece helpers rely on
    // this, so renumbering breaks them.
    enum EdgeKind
    {
        EDGE_LINE      = 0,
        EDGE_QUADRATIC = 1,
        EDGE_CUBIC     = 2,
    };

    enum EdgeVisibility
    {
        // Must stay 0: AddEdge zeroes new edges, which makes them visible until ResolveOverlaps
        // decides otherwise.
        EDGE_VISIBLE = 0,
        EDGE_HIDDEN  = 1,
        // Some pieces are visible and others hidden; the split parameters and m_FirstState tell
        // which.
        EDGE_PARTIAL = 2,
    };

    // One segment of a contour, already scaled to pixels. Curves have to be monotone in y, since
    // m_Winding and SolveEdgeX look at the end points to learn the direction and expect a single
    // crossing per row.
    struct SdfEdge
    {
        float    m_P[4][2];        // p0 start; line p1 end; quadratic p1 control, p2 end; cubic p1, p2 controls, p3 end
        // Filled by FinishEdge for curves only; a line keeps zeros here and is evaluated from its
        // two points.
        float    m_A[2];           // power basis: B(t) = a t^3 + b t^2 + c t + p0 (cubic), a t^2 + b t + p0 (quadratic)
        float    m_B[2];
        float    m_C[2];
        // Box around the control points. A curve stays inside the hull of its control points, so
        // the box may be larger than the curve but never cuts it.
        float    m_MinX, m_MinY, m_MaxX, m_MaxY;
        uint32_t m_Kind;           // EdgeKind
        uint32_t m_Visibility;     // EdgeVisibility
        // Index into the split array shared by the edges, not a pointer, so that array may grow
        // while edges are being resolved.
        uint32_t m_FirstSplit;     // into the split parameters
        uint32_t m_SplitCount;
        uint32_t m_Contour;
        int32_t  m_Winding;        // +1 end below start (y down), -1 above, 0 level
        // Set for level edges and for edges that coincide with one of another contour.
        // IsBoundaryAt then samples the winding on both sides instead of deriving one side from
        // the other.
        uint8_t  m_TwoSided;
        uint8_t  m_FirstState;     // partial edges: visible at their first sample
    };

    // Where one edge meets the current pixel row. RasterizeRows sorts these by x and sweeps them
    // from left to right.
    struct Crossing
    {
        float   m_X;
        int32_t m_Winding;
    };

    static const uint32_t MONOTONE_STEP = 32;

    // ---------------------------------------------------------------- outlines

    static void EmitMonotone(qeArray<PathCommand>& out, const PathCommand& command)
    {
        PushCommand(out, command, MONOTONE_STEP);
    }

    // Splits curves at their interior y extrema so that each emitted piece only rises or only
    // falls. Returns 0 on success, also for a null or empty outline, and 2 when memory runs out.
    // The old commands stay in place until the new buffer is ready.
    uint32_t MakeOutlineMonotone(GlyphOutline* outline)
    {
        if (!outline || outline->m_Count == 0)
            return 0;
        qeArray<PathCommand> out;
        out.SetCapacity(outline->m_Count);
        if (!out.Begin())
            return 2;
        // (cx, cy) is the current point and (sx, sy) the start of the contour, to which a close
        // command returns.
        float cx = 0, cy = 0, sx = 0, sy = 0;
        for (uint32_t i = 0; i < outline->m_Count; ++i)
        {
            const PathCommand& command = outline->m_Commands[i];
            switch (command.m_Command)
            {
                case PATH_MOVE_TO:
                    sx = cx = command.m_P1[0];
                    sy = cy = command.m_P1[1];
                    EmitMonotone(out, command);
                    break;
                case PATH_LINE_TO:
                    cx = command.m_P1[0];
                    cy = command.m_P1[1];
                    EmitMonotone(out, command);
                    break;
                case PATH_QUAD_TO:
                {
                    float x0 = cx, y0 = cy;
                    float x1 = command.m_P1[0], y1 = command.m_P1[1];
                    float x2 = command.m_P2[0], y2 = command.m_P2[1];
                    float denominator = y0 - 2 * y1 + y2;
                    // The y derivative of a quadratic is zero at t = (y0 - y1) / (y0 - 2 y1 + y2).
                    // With y = 0, 10, 0 this gives -10 / -20 = 0.5. A zero denominator means y
                    // changes at a constant rate and has no turning point.
                    float t = denominator != 0.0f ? (y0 - y1) / denominator : 0.0f;
                    // Roots at or next to the ends are ignored, as splitting there would produce a
                    // piece of almost no length.
                    if (denominator != 0.0f && t > 1e-6f && t < 0.999999f)
                    {
                        // de Casteljau at t: a and b lie on the two control legs and m is the
                        // point on the curve. For y = 0, 10, 0 all three get y = 5, giving one
                        // piece from 0 to 5 and one from 5 back to 0.
                        float ax = x0 + (x1 - x0) * t, ay = y0 + (y1 - y0) * t;
                        float bx = x1 + (x2 - x1) * t, by = y1 + (y2 - y1) * t;
                        float mx = ax + (bx - ax) * t, my = ay + (by - ay) * t;
                        PathCommand first = {PATH_QUAD_TO, {ax, ay}, {mx, my}, {0, 0}};
                        PathCommand second = {PATH_QUAD_TO, {bx, by}, {x2, y2}, {0, 0}};
                        EmitMonotone(out, first);
                        EmitMonotone(out, second);
                    }
                    else
                        EmitMonotone(out, command);
                    cx = x2;
                    cy = y2;
                    break;
                }
                case PATH_CUBIC_TO:
                {
                    float p[4][2] = {{cx, cy}, {command.m_P1[0], command.m_P1[1]},
                                     {command.m_P2[0], command.m_P2[1]}, {command.m_P3[0], command.m_P3[1]}};
                    // a3, b2 and c are the coefficients of the y derivative, a3 t^2 + b2 t + c.
                    // For y = 0, 2, -1, 1 they are 30, -30 and 6, with roots near 0.276 and 0.724.
                    float a3 = 3 * (-p[0][1] + 3 * p[1][1] - 3 * p[2][1] + p[3][1]);
                    float b2 = 6 * (p[0][1] - 2 * p[1][1] + p[2][1]);
                    float c = 3 * (p[1][1] - p[0][1]);
                    float roots[2];
                    uint32_t root_count = 0;
                    // With almost no quadratic term the derivative is linear and has at most one
                    // root; dividing by a3 would blow up.
                    if (fabsf(a3) < 1e-7f)
                    {
                        if (fabsf(b2) >= 1e-7f)
                            roots[root_count++] = -c / b2;
                    }
                    else
                    {
                        float disc = b2 * b2 - 4 * a3 * c;
                        if (disc >= 0.0f)
                        {
                            float root = sqrtf(disc);
                            float r0 = (-b2 - root) / (2 * a3), r1 = (-b2 + root) / (2 * a3);
                            // The roots go in ascending order because the loop below cuts pieces
                            // off the front of the curve. Which of r0 and r1 is smaller depends on
                            // the sign of a3.
                            roots[root_count++] = std::min(r0, r1);
                            // A zero discriminant gives the same root twice, so it is stored once.
                            if (root != 0.0f)
                                roots[root_count++] = std::max(r0, r1);
                        }
                    }
                    // m is the parameter on the original curve at which the remaining piece p
                    // begins.
                    float m = 0;
                    for (uint32_t r = 0; r < root_count; ++r)
                    {
                        float t = roots[r];
                        // Skips roots at the ends or too close to the previous cut. Written with
                        // negations so that a NaN root is skipped as well.
                        if (!(t > m + 1e-6f) || !(t < 0.999999f))
                            continue;
                        // Maps the root from the original curve to the remaining piece. With cuts
                        // at 0.25 and 0.75 the second one lands at (0.75 - 0.25) / (1 - 0.25) =
                        // 0.667 of what is left.
                        float u = (t - m) / (1 - m);
                        float q[3][2], s[2][2], e[2];
                        for (int k = 0; k < 2; ++k)
                        {
                            q[0][k] = p[0][k] + (p[1][k] - p[0][k]) * u;
                            q[1][k] = p[1][k] + (p[2][k] - p[1][k]) * u;
                            q[2][k] = p[2][k] + (p[3][k] - p[2][k]) * u;
                            s[0][k] = q[0][k] + (q[1][k] - q[0][k]) * u;
                            s[1][k] = q[1][k] + (q[2][k] - q[1][k]) * u;
                            e[k] = s[0][k] + (s[1][k] - s[0][k]) * u;
                        }
                        PathCommand first = {PATH_CUBIC_TO, {q[0][0], q[0][1]}, {s[0][0], s[0][1]}, {e[0], e[1]}};
                        EmitMonotone(out, first);
                        // The right half becomes the new remaining piece. Its last point p[3] does
                        // not change.
                        p[0][0] = e[0]; p[0][1] = e[1];
                        p[1][0] = s[1][0]; p[1][1] = s[1][1];
                        p[2][0] = q[2][0]; p[2][1] = q[2][1];
                        m = t;
                    }
                    PathCommand rest = {PATH_CUBIC_TO, {p[1][0], p[1][1]}, {p[2][0], p[2][1]}, {p[3][0], p[3][1]}};
                    EmitMonotone(out, rest);
                    cx = p[3][0];
                    cy = p[3][1];
                    break;
                }
                default:
                    // A close command moves the current point back to the contour start, which
                    // matters if more segments follow without a new move.
                    cx = sx;
                    cy = sy;
                    EmitMonotone(out, command);
                    break;
            }
        }
        // malloc is needed here because FreeGlyphOutline releases the buffer with free; the
        // temporary array cannot be handed over.
        PathCommand* commands = (PathCommand*)malloc(out.Size() * sizeof(PathCommand));
        if (!commands)
            return 2;
        memcpy(commands, out.Begin(), out.Size() * sizeof(PathCommand));
        free(outline->m_Commands);
        outline->m_Commands = commands;
        outline->m_Count = out.Size();
        return 0;
    }

    // Tight bounds in outline units, y not flipped, from the end points and the curve extrema
    // rather than the control points. Returns false and leaves the outputs untouched if no command
    // adds a point. The outline must not be null.
    bool GetOutlineBounds(const GlyphOutline* outline, float* x_min, float* y_min, float* x_max, float* y_max)
    {
        BoundsTracker tracker = {};
        float cx = 0, cy = 0, sx = 0, sy = 0;
        for (uint32_t i = 0; i < outline->m_Count; ++i)
        {
            const PathCommand& command = outline->m_Commands[i];
            switch (command.m_Command)
            {
                case PATH_MOVE_TO:
                    sx = command.m_P1[0];
                    sy = command.m_P1[1];
                    // fall through
                case PATH_LINE_TO:
                    cx = command.m_P1[0];
                    cy = command.m_P1[1];
                    AddBoundsPoint(&tracker, cx, cy);
                    break;
                case PATH_QUAD_TO:
                {
                    float x1 = command.m_P1[0], y1 = command.m_P1[1], x2 = command.m_P2[0], y2 = command.m_P2[1];
                    // Each axis may have its own turning point. The whole curve point is added for
                    // either one, which cannot widen the box too far because the point lies on the
                    // curve.
                    for (int axis = 0; axis < 2; ++axis)
                    {
                        float p0 = axis ? cy : cx, p1 = axis ? y1 : x1, p2 = axis ? y2 : x2;
                        float denominator = p0 - 2 * p1 + p2;
                        if (denominator == 0.0f)
                            continue;
                        float t = (p0 - p1) / denominator;
                        // Outside (0, 1) the turning point is not part of the segment, and the end
                        // points cover the rest. For 0, 10, 0 the root 0.5 gives a bound of 5, not
                        // the control value 10.
                        if (t > 0.0f && t < 1.0f)
                        {
                            float u = 1 - t;
                            AddBoundsPoint(&tracker, u * u * cx + 2 * u * t * x1 + t * t * x2, u * u * cy + 2 * u * t * y1 + t * t * y2);
                        }
                    }
                    cx = x2;
                    cy = y2;
                    AddBoundsPoint(&tracker, cx, cy);
                    break;
                }
                case PATH_CUBIC_TO:
                {
                    float xs[4] = {cx, command.m_P1[0], command.m_P2[0], command.m_P3[0]};
                    float ys[4] = {cy, command.m_P1[1], command.m_P2[1], command.m_P3[1]};
                    float ts[2];
                    for (int axis = 0; axis < 2; ++axis)
                    {
                        const float* v = axis ? ys : xs;
                        uint32_t n = CubicExtrema(v[0], v[1], v[2], v[3], ts);
                        for (uint32_t k = 0; k < n; ++k)
                            AddBoundsPoint(&tracker, CubicAt(xs[0], xs[1], xs[2], xs[3], ts[k]), CubicAt(ys[0], ys[1], ys[2], ys[3], ts[k]));
                    }
                    cx = xs[3];
                    cy = ys[3];
                    AddBoundsPoint(&tracker, cx, cy);
                    break;
                }
                default:
                    cx = sx;
                    cy = sy;
                    break;
            }
        }
        if (!tracker.m_HasPoint)
            return false;
        *x_min = tracker.m_MinX;
        *y_min = tracker.m_MinY;
        *x_max = tracker.m_MaxX;
        *y_max = tracker.m_MaxY;
        return true;
    }

    // ---------------------------------------------------------------- edges

    static uint32_t EdgePointCount(const SdfEdge& edge)
    {
        return edge.m_Kind + 2;
    }

    static const float* EdgeEnd(const SdfEdge& edge)
    {
        return edge.m_P[edge.m_Kind + 1];
    }

    // Derives what later steps need from m_P and m_Kind: power basis, box and direction. Must run
    // again if the points change.
    static void FinishEdge(SdfEdge* edge)
    {
        float (*p)[2] = edge->m_P;
        for (int k = 0; k < 2; ++k)
        {
            if (edge->m_Kind == EDGE_QUADRATIC)
            {
                edge->m_A[k] = p[0][k] - 2 * p[1][k] + p[2][k];
                edge->m_B[k] = 2 * (p[1][k] - p[0][k]);
            }
            else if (edge->m_Kind == EDGE_CUBIC)
            {
                edge->m_A[k] = -p[0][k] + 3 * p[1][k] - 3 * p[2][k] + p[3][k];
                edge->m_B[k] = 3 * p[0][k] - 6 * p[1][k] + 3 * p[2][k];
                edge->m_C[k] = 3 * (p[1][k] - p[0][k]);
            }
        }
        uint32_t n = EdgePointCount(*edge);
        edge->m_MinX = edge->m_MaxX = p[0][0];
        edge->m_MinY = edge->m_MaxY = p[0][1];
        for (uint32_t i = 1; i < n; ++i)
        {
            edge->m_MinX = std::min(edge->m_MinX, p[i][0]);
            edge->m_MaxX = std::max(edge->m_MaxX, p[i][0]);
            edge->m_MinY = std::min(edge->m_MinY, p[i][1]);
            edge->m_MaxY = std::max(edge->m_MaxY, p[i][1]);
        }
        float y_start = p[0][1], y_end = EdgeEnd(*edge)[1];
        // Comparing just the end points is enough because a monotone curve cannot turn back in
        // between.
        edge->m_Winding = y_end > y_start ? 1 : y_end < y_start ? -1 : 0;
        // A level edge is not crossed by any row, so its own winding says nothing about the
        // difference between its two sides.
        edge->m_TwoSided = edge->m_Winding == 0;
    }

    // points must hold kind + 2 entries in pixel units.
    static void AddEdge(qeArray<SdfEdge>& edges, uint32_t kind, uint32_t contour, const float (*points)[2])
    {
        SdfEdge edge;
        memset(&edge, 0, sizeof(edge));
        edge.m_Kind = kind;
        edge.m_Contour = contour;
        memcpy(edge.m_P, points, (kind + 2) * sizeof(points[0]));
        FinishEdge(&edge);
        if (edges.Full())
            edges.OffsetCapacity(64);
        edges.Push(edge);
    }

    // Returns the number of contours.
    static uint32_t BuildEdges(const GlyphOutline* outline, float scale, qeArray<SdfEdge>& edges)
    {
        uint32_t contour = 0;
        bool seen_move = false;
        float current[2] = {0, 0}, start[2] = {0, 0};
        for (uint32_t i = 0; i < outline->m_Count; ++i)
        {
            const PathCommand& command = outline->m_Commands[i];
            float points[4][2];
            // The current point is stored already scaled, so the scale is applied only to the
            // points of the command.
            points[0][0] = current[0];
            points[0][1] = current[1];
            const float* sources[3] = {command.m_P1, command.m_P2, command.m_P3};
            for (int k = 0; k < 3; ++k)
            {
                points[k + 1][0] = scale * sources[k][0];
                points[k + 1][1] = -scale * sources[k][1];
            }
            switch (command.m_Command)
            {
                case PATH_MOVE_TO:
                    // The first move opens contour 0 and later ones advance the index. Drawing
                    // commands before any move also belong to contour 0.
                    if (seen_move)
                        ++contour;
                    seen_move = true;
                    start[0] = current[0] = points[1][0];
                    start[1] = current[1] = points[1][1];
                    break;
                case PATH_LINE_TO:
                    // Zero-length lines are dropped: they cover nothing, and EdgeDistanceSq
                    // divides by the squared length.
                    if (points[1][0] != current[0] || points[1][1] != current[1])
                        AddEdge(edges, EDGE_LINE, contour, points);
                    current[0] = points[1][0];
                    current[1] = points[1][1];
                    break;
                case PATH_QUAD_TO:
                    AddEdge(edges, EDGE_QUADRATIC, contour, points);
                    current[0] = points[2][0];
                    current[1] = points[2][1];
                    break;
                case PATH_CUBIC_TO:
                    AddEdge(edges, EDGE_CUBIC, contour, points);
                    current[0] = points[3][0];
                    current[1] = points[3][1];
                    break;
                default:
                    // Closing adds the missing line back to the start, unless the contour already
                    // ends there. Without it the rows would count unbalanced windings.
                    if (start[0] != current[0] || start[1] != current[1])
                    {
                        float line[2][2] = {{current[0], current[1]}, {start[0], start[1]}};
                        AddEdge(edges, EDGE_LINE, contour, line);
                    }
                    current[0] = start[0];
                    current[1] = start[1];
                    break;
            }
        }
        // At least 1, even for an outline without commands, so that ResolveOverlaps can size its
        // per-contour tables with it.
        return contour + 1;
    }

    // Point and derivative of an edge at t, in double precision.
    static void EvalEdge(const SdfEdge& edge, double t, double* out_x, double* out_y, double* out_dx, double* out_dy)
    {
        for (int k = 0; k < 2; ++k)
        {
            double p0 = edge.m_P[0][k];
            double value, derivative;
            if (edge.m_Kind == EDGE_LINE)
            {
                derivative = (double)edge.m_P[1][k] - p0;
                value = p0 + derivative * t;
            }
            else if (edge.m_Kind == EDGE_QUADRATIC)
            {
                double a = edge.m_A[k], b = edge.m_B[k];
                value = (a * t + b) * t + p0;
                derivative = 2 * a * t + b;
            }
            else
            {
                double a = edge.m_A[k], b = edge.m_B[k], c = edge.m_C[k];
                value = ((a * t + b) * t + c) * t + p0;
                derivative = (3 * a * t + 2 * b) * t + c;
            }
            // The derivative outputs may be null; the position outputs may not.
            if (k == 0) { *out_x = value; if (out_dx) *out_dx = derivative; }
            else        { *out_y = value; if (out_dy) *out_dy = derivative; }
        }
    }

    // x where a y-monotone edge meets the row y.
    static double SolveEdgeX(const SdfEdge& edge, double y)
    {
        double y_start = edge.m_P[0][1], y_end = EdgeEnd(edge)[1];
        if (edge.m_Kind == EDGE_LINE)
        {
            double x_start = edge.m_P[0][0], x_end = edge.m_P[1][0];
            return x_start + (y - y_start) / (y_end - y_start) * (x_end - x_start);
        }
        // Starts as if the curve were a straight line, then refines t with Newton steps kept
        // inside the bracket [lo, hi].
        double t = (y - y_start) / (y_end - y_start);
        double lo = 0, hi = 1;
        for (int step = 0; step < 8; ++step)
        {
            double px, py, dx, dy;
            EvalEdge(edge, t, &px, &py, &dx, &dy);
            if (py == y)
                break;
            // True while the curve at t has not yet reached the row, going from start to end. The
            // comparison flips for edges running upwards so that lo stays on the start side of the
            // crossing.
            bool below = edge.m_Winding > 0 ? py < y : py > y;
            if (below)
                lo = t;
            else
                hi = t;
            // A zero slope yields lo, which fails the strict test below and so falls back to
            // halving the bracket. A Newton step that leaves the bracket does the same.
            double next = dy != 0.0 ? t - (py - y) / dy : lo;
            if (!(next > lo && next < hi))
                next = (lo + hi) * 0.5;
            t = next;
        }
        double px, py;
        EvalEdge(edge, t, &px, &py, 0, 0);
        return px;
    }

    // The range is half-open, so a vertex lying exactly on the row is not counted twice. Of two
    // edges covering y 0 to 5 and 5 to 10, only the second crosses row 5. At a tip where both
    // edges leave downwards both count, and their windings cancel.
    static bool RowCrosses(const SdfEdge& edge, double y)
    {
        double a = edge.m_P[0][1], b = EdgeEnd(edge)[1];
        return edge.m_Winding != 0 && std::min(a, b) <= y && y < std::max(a, b);
    }

    // Casts a ray to the right and sums the windings of the edges it meets; 0 means outside.
    // Visibility is ignored on purpose: hidden edges still shape the fill.
    static int32_t GetWindingNumber(const qeArray<SdfEdge>& edges, double qx, double qy)
    {
        int32_t winding = 0;
        for (uint32_t i = 0; i < edges.Size(); ++i)
        {
            const SdfEdge& edge = edges[i];
            if (RowCrosses(edge, qy) && SolveEdgeX(edge, qy) > qx)
                winding += edge.m_Winding;
        }
        return winding;
    }

    // ---------------------------------------------------------------- overlaps

    static bool IsBoundaryAt(const qeArray<SdfEdge>& edges, const SdfEdge& edge, double t)
    {
        // Keeps the sample off the end points, where neighbouring edges meet and the winding on
        // either side is ambiguous.
        t = std::min(std::max(t, 1e-5), 0.99999);
        double px, py, tx, ty;
        EvalEdge(edge, t, &px, &py, &tx, &ty);
        double length_sq = tx * tx + ty * ty;
        // Without a usable tangent there is no side to sample, so the edge stays visible.
        if (length_sq < 1e-12)
            return true;
        int32_t w1, w2;
        if (edge.m_TwoSided)
        {
            double length = sqrt(length_sq);
            // A step of 0.001 pixel along the normal, which is the tangent turned by 90 degrees.
            double ox = 0.001 * -ty / length, oy = 0.001 * tx / length;
            w1 = GetWindingNumber(edges, px + ox, py + oy);
            w2 = GetWindingNumber(edges, px - ox, py - oy);
        }
        else
        {
            // Just left of the edge, the ray to the right still meets the edge itself. Passing to
            // its right removes exactly that edge's winding, so one query serves both sides. This
            // fails when another edge shares the same spot, hence m_TwoSided.
            w1 = GetWindingNumber(edges, px - 0.001, py);
            w2 = w1 - edge.m_Winding;
        }
        return (w1 == 0) != (w2 == 0);
    }

    // Bisects between a, where the state is state_a, and b, where it differs. Twelve halvings
    // shrink the interval by 4096: samples 1/4 apart end up within about 0.00006 in t.
    static double FindVisibilityChange(const qeArray<SdfEdge>& edges, const SdfEdge& edge, double a, double b, bool state_a)
    {
        for (int i = 0; i < 12; ++i)
        {
            double m = (a + b) * 0.5;
            if (IsBoundaryAt(edges, edge, m) == state_a)
                a = m;
            else
                b = m;
        }
        return (a + b) * 0.5;
    }

    // An edge or a piece of one, for the intersection tests.
    struct EdgePiece
    {
        uint32_t m_Kind;
        double   m_P[4][2];
        double   m_MinX, m_MinY, m_MaxX, m_MaxY;
    };

    static void PieceBounds(EdgePiece* piece)
    {
        uint32_t n = piece->m_Kind + 2;
        piece->m_MinX = piece->m_MaxX = piece->m_P[0][0];
        piece->m_MinY = piece->m_MaxY = piece->m_P[0][1];
        for (uint32_t i = 1; i < n; ++i)
        {
            piece->m_MinX = std::min(piece->m_MinX, piece->m_P[i][0]);
            piece->m_MaxX = std::max(piece->m_MaxX, piece->m_P[i][0]);
            piece->m_MinY = std::min(piece->m_MinY, piece->m_P[i][1]);
            piece->m_MaxY = std::max(piece->m_MaxY, piece->m_P[i][1]);
        }
    }

    static EdgePiece PieceOf(const SdfEdge& edge)
    {
        EdgePiece piece;
        memset(&piece, 0, sizeof(piece));
        piece.m_Kind = edge.m_Kind;
        for (uint32_t i = 0; i < EdgePointCount(edge); ++i)
        {
            piece.m_P[i][0] = edge.m_P[i][0];
            piece.m_P[i][1] = edge.m_P[i][1];
        }
        PieceBounds(&piece);
        return piece;
    }

    // Touching boxes count as overlapping, because edges that merely touch must also reach the
    // exact test.
    static bool BoundsOverlap(const EdgePiece& a, const EdgePiece& b)
    {
        return a.m_MinX <= b.m_MaxX && b.m_MinX <= a.m_MaxX && a.m_MinY <= b.m_MaxY && b.m_MinY <= a.m_MaxY;
    }

    // Twice the signed area of triangle abc: the sign tells on which side of line ab the point c
    // lies, and 0 means collinear. For (0,0), (2,0), (0,3) it is 6.
    static double Orient(const double* a, const double* b, const double* c)
    {
        return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    }

    // True if the inner control points lie within 0.001 pixel of the line through the end points
    // (1e-6 is that distance squared). The piece can then be treated as its chord.
    static bool IsFlat(const EdgePiece& piece)
    {
        if (piece.m_Kind == EDGE_LINE)
            return true;
        const double* s = piece.m_P[0];
        const double* e = piece.m_P[piece.m_Kind + 1];
        double dx = e[0] - s[0], dy = e[1] - s[1];
        double length_sq = dx * dx + dy * dy;
        for (uint32_t i = 1; i <= piece.m_Kind; ++i)
        {
            const double* c = piece.m_P[i];
            double distance_sq;
            // Start and end coincide, so there is no chord; the distance to that single point is
            // used instead.
            if (length_sq == 0.0)
                distance_sq = (c[0] - s[0]) * (c[0] - s[0]) + (c[1] - s[1]) * (c[1] - s[1]);
            else
            {
                double cross = dx * (c[1] - s[1]) - dy * (c[0] - s[0]);
                distance_sq = cross * cross / length_sq;
            }
            if (distance_sq > 1e-6)
                return false;
        }
        return true;
    }

    static void SplitPiece(const EdgePiece& piece, EdgePiece* left, EdgePiece* right)
    {
        uint32_t n = piece.m_Kind + 2;
        double work[4][2];
        memcpy(work, piece.m_P, sizeof(work));
        *left = piece;
        *right = piece;
        // de Casteljau at 0.5: the left piece takes the first point of each
        // level, the right piece the last.
        for (uint32_t level = 0; level < n; ++level)
        {
            uint32_t count = n - level;
            for (int k = 0; k < 2; ++k)
            {
                left->m_P[level][k] = work[0][k];
                right->m_P[n - 1 - level][k] = work[count - 1][k];
            }
            for (uint32_t i = 0; i + 1 < count; ++i)
                for (int k = 0; k < 2; ++k)
                    work[i][k] = (work[i][k] + work[i + 1][k]) * 0.5;
        }
        PieceBounds(left);
        PieceBounds(right);
    }

    // Subdivides curved pieces until both are flat, then tests the chords as line segments. Errs
    // towards true: a false hit costs extra sampling in ResolveOverlaps, which still decides
    // visibility from winding numbers.
    static bool EdgesIntersect(const EdgePiece& e1, const EdgePiece& e2, uint32_t depth)
    {
        if (!BoundsOverlap(e1, e2))
            return false;
        bool flat1 = IsFlat(e1), flat2 = IsFlat(e2);
        if (flat1 && flat2)
        {
            const double* a0 = e1.m_P[0];
            const double* a1 = e1.m_P[e1.m_Kind + 1];
            const double* b0 = e2.m_P[0];
            const double* b1 = e2.m_P[e2.m_Kind + 1];
            // The segments cross properly if the ends of each lie on opposite sides of the other.
            double o[4] = {Orient(a0, a1, b0), Orient(a0, a1, b1), Orient(b0, b1, a0), Orient(b0, b1, a1)};
            const double eps = 1e-5;
            bool opposite12 = (o[0] > eps && o[1] < -eps) || (o[0] < -eps && o[1] > eps);
            bool opposite34 = (o[2] > eps && o[3] < -eps) || (o[2] < -eps && o[3] > eps);
            if (opposite12 && opposite34)
                return true;
            // An end on or nearly on the other line counts as contact, given that the boxes
            // already overlap. This catches shared corners and collinear edges, where no strict
            // sign change exists.
            for (int i = 0; i < 4; ++i)
                if (fabs(o[i]) <= eps)
                    return true;
            return false;
        }
        // Bounds the recursion. Pieces whose boxes still overlap after this many halvings are
        // taken as meeting.
        if (depth >= 16)
            return true;
        // Splits the curved piece if the other is already flat, otherwise the one with the larger
        // box, so that both shrink at a similar pace.
        bool split_first;
        if (!flat1 && flat2)
            split_first = true;
        else if (flat1 && !flat2)
            split_first = false;
        else
            split_first = (e1.m_MaxX - e1.m_MinX + e1.m_MaxY - e1.m_MinY) >= (e2.m_MaxX - e2.m_MinX + e2.m_MaxY - e2.m_MinY);
        EdgePiece left, right;
        if (split_first)
        {
            SplitPiece(e1, &left, &right);
            return EdgesIntersect(left, e2, depth + 1) || EdgesIntersect(right, e2, depth + 1);
        }
        SplitPiece(e2, &left, &right);
        return EdgesIntersect(e1, left, depth + 1) || EdgesIntersect(e1, right, depth + 1);
    }

    // Detects edges lying on top of each other. Flat pieces coincide when both ends of e2 lie on
    // the line of e1; curves only when their control points match exactly, in the same or the
    // reverse order.
    static bool EdgesCoincide(const EdgePiece& e1, const EdgePiece& e2)
    {
        if (!BoundsOverlap(e1, e2))
            return false;
        if (IsFlat(e1) && IsFlat(e2))
        {
            const double* a0 = e1.m_P[0];
            const double* a1 = e1.m_P[e1.m_Kind + 1];
            return fabs(Orient(a0, a1, e2.m_P[0])) <= 1e-5 && fabs(Orient(a0, a1, e2.m_P[e2.m_Kind + 1])) <= 1e-5;
        }
        if (e1.m_Kind != e2.m_Kind)
            return false;
        uint32_t n = e1.m_Kind + 2;
        bool same = true, reversed = true;
        for (uint32_t i = 0; i < n; ++i)
        {
            same = same && e1.m_P[i][0] == e2.m_P[i][0] && e1.m_P[i][1] == e2.m_P[i][1];
            reversed = reversed && e1.m_P[i][0] == e2.m_P[n - 1 - i][0] && e1.m_P[i][1] == e2.m_P[n - 1 - i][1];
        }
        return same || reversed;
    }

    // Decides the visibility of the edges in three passes: find contacts between contours, settle
    // contours without contact by one sample, then sample the edges of the others. Works on all
    // edges at once, so they must all be built before.
    static void ResolveOverlaps(qeArray<SdfEdge>& edges, uint32_t contour_count, qeArray<float>& splits)
    {
        uint32_t edge_count = edges.Size();
        uint8_t* crossing = (uint8_t*)calloc(edge_count ? edge_count : 1, 1);
        uint8_t* involved = (uint8_t*)calloc(contour_count, 1);
        uint8_t* tested = (uint8_t*)calloc(contour_count, 1);
        // Edges start out visible, so giving up here leaves the overlaps unresolved but the edge
        // list usable.
        if (!crossing || !involved || !tested)
        {
            free(crossing); free(involved); free(tested);
            return;
        }
        for (uint32_t i = 0; i < edge_count; ++i)
        {
            EdgePiece pi = PieceOf(edges[i]);
            for (uint32_t j = i + 1; j < edge_count; ++j)
            {
                // Neighbours within a contour share an end point and would report a contact each
                // time.
                if (edges[i].m_Contour == edges[j].m_Contour)
                    continue;
                EdgePiece pj = PieceOf(edges[j]);
                if (!EdgesIntersect(pi, pj, 0))
                    continue;
                crossing[i] = crossing[j] = 1;
                involved[edges[i].m_Contour] = involved[edges[j].m_Contour] = 1;
                // These flags must be complete before the first call to IsBoundaryAt, which
                // depends on them; that is why the passes are separate.
                if (EdgesCoincide(pi, pj))
                    edges[i].m_TwoSided = edges[j].m_TwoSided = 1;
            }
        }
        // A contour that touches no other lies wholly inside or outside the fill of the rest, so
        // its first edge speaks for the whole. An inner ring running the same way as the outer one
        // has windings 1 and 2 and is hidden; running the opposite way it has 1 and 0 and stays as
        // a hole.
        for (uint32_t i = 0; i < edge_count; ++i)
        {
            uint32_t contour = edges[i].m_Contour;
            if (involved[contour] || tested[contour])
                continue;
            tested[contour] = 1;
            if (IsBoundaryAt(edges, edges[i], 0.5))
                continue;
            // Starting at i is enough, as i is the first edge of this contour.
            for (uint32_t j = i; j < edge_count; ++j)
                if (edges[j].m_Contour == contour)
                    edges[j].m_Visibility = EDGE_HIDDEN;
        }
        for (uint32_t i = 0; i < edge_count; ++i)
        {
            SdfEdge& edge = edges[i];
            if (!involved[edge.m_Contour])
                continue;
            // An edge without contact cannot change state along its length, so its middle decides.
            if (!crossing[i])
            {
                if (!IsBoundaryAt(edges, edge, 0.5))
                    edge.m_Visibility = EDGE_HIDDEN;
                continue;
            }
            double extent = std::max(edge.m_MaxX - edge.m_MinX, edge.m_MaxY - edge.m_MinY);
            // About two samples per pixel of extent, limited to 4 through 32. An extent of 5.3
            // gives ceil(10.6) = 11 samples at t = 0.5/11, 1.5/11 and so on. Two changes between
            // neighbouring samples go unnoticed.
            double wanted = ceil(2.0 * extent);
            uint32_t samples = wanted < 4.0 ? 4 : wanted > 32.0 ? 32 : (uint32_t)wanted;
            // Neighbouring samples yield at most 31 splits for 32 samples, so this covers one
            // whole edge.
            if (splits.Remaining() < 32)
                splits.OffsetCapacity(32);
            edge.m_FirstSplit = splits.Size();
            bool first = IsBoundaryAt(edges, edge, 0.5 / samples);
            bool previous = first;
            for (uint32_t k = 1; k < samples; ++k)
            {
                double t = (k + 0.5) / samples;
                bool state = IsBoundaryAt(edges, edge, t);
                // The change lies between the previous sample at (k - 0.5) / samples and this one.
                // The intervals do not overlap, so the splits of an edge come out in ascending
                // order.
                if (state != previous)
                    splits.Push((float)FindVisibilityChange(edges, edge, (k - 0.5) / samples, t, previous));
                previous = state;
            }
            edge.m_SplitCount = splits.Size() - edge.m_FirstSplit;
            edge.m_FirstState = first;
            // No change found means that the whole edge shares the state of the first sample, and
            // the cheaper path without splits applies.
            if (edge.m_SplitCount == 0)
                edge.m_Visibility = first ? EDGE_VISIBLE : EDGE_HIDDEN;
            else
                edge.m_Visibility = EDGE_PARTIAL;
        }
        free(crossing);
        free(involved);
        free(tested);
    }

    // ---------------------------------------------------------------- distances

    static const uint32_t MAX_ROOTS = 8;

    // Distinct roots inside (0, 1). The polynomials have degree 5 at most, so the capacity is not
    // a limit in practice.
    struct RootSet
    {
        double   m_Roots[MAX_ROOTS];
        uint32_t m_Count;
    };

    static double Horner(const double* power, uint32_t degree, double t)
    {
        double value = power[degree];
        for (int32_t i = (int32_t)degree - 1; i >= 0; --i)
            value = value * t + power[i];
        return value;
    }

    // Evaluates the derivative straight from the coefficients, scaling each one by its power.
    // Needs a degree of at least 1.
    static double HornerDerivative(const double* power, uint32_t degree, double t)
    {
        double value = degree * power[degree];
        for (int32_t i = (int32_t)degree - 1; i >= 1; --i)
            value = value * t + i * power[i];
        return value;
    }

    // The ends 0 and 1 are left out because EdgeDistanceSq tests them anyway. Near-duplicates are
    // dropped, such as a root found from both halves of a split interval.
    static void AddRoot(RootSet* roots, double t)
    {
        if (!(t > 0.0 && t < 1.0) || roots->m_Count >= MAX_ROOTS)
            return;
        for (uint32_t i = 0; i < roots->m_Count; ++i)
            if (fabs(roots->m_Roots[i] - t) < 1e-7)
                return;
        roots->m_Roots[roots->m_Count++] = t;
    }

    // Finds roots between lo and hi by counting sign changes in the Bernstein coefficients. No
    // change means no root, one change means exactly one, and more means at most that many, so the
    // interval is halved. bernstein describes just [lo, hi], while power stays valid for the full
    // range.
    static void IsolateRoots(const double* bernstein, const double* power, uint32_t degree, double lo, double hi,
                             uint32_t depth, RootSet* roots)
    {
        double largest = 0;
        for (uint32_t i = 0; i <= degree; ++i)
            largest = std::max(largest, fabs(bernstein[i]));
        // Coefficients that are zero up to rounding would add false sign changes, so the threshold
        // scales with the largest one.
        double ignore = 1e-12 * largest;
        uint32_t changes = 0;
        int previous_sign = 0;
        for (uint32_t i = 0; i <= degree; ++i)
        {
            if (fabs(bernstein[i]) <= ignore)
                continue;
            int sign = bernstein[i] < 0 ? -1 : 1;
            if (previous_sign != 0 && sign != previous_sign)
                ++changes;
            previous_sign = sign;
        }
        if (changes == 0)
            return;
        if (changes >= 2)
        {
            // The interval is now 2^-20 wide, below 1e-6; the search stops here without adding a
            // root.
            if (depth >= 20)
                return;
            double left[6], right[6], work[6];
            memcpy(work, bernstein, (degree + 1) * sizeof(double));
            // de Casteljau at the middle gives the coefficients of both halves from one triangle.
            for (uint32_t level = 0; level <= degree; ++level)
            {
                uint32_t count = degree + 1 - level;
                left[level] = work[0];
                right[degree - level] = work[count - 1];
                for (uint32_t i = 0; i + 1 < count; ++i)
                    work[i] = (work[i] + work[i + 1]) * 0.5;
            }
            double middle = (lo + hi) * 0.5;
            IsolateRoots(left, power, degree, lo, middle, depth + 1, roots);
            IsolateRoots(right, power, degree, middle, hi, depth + 1, roots);
            return;
        }
        double f_lo = Horner(power, degree, lo), f_hi = Horner(power, degree, hi);
        // Rounding can make the power form disagree with the Bernstein count. Without a sign
        // change there is nothing to bisect.
        if ((f_lo < 0) == (f_hi < 0))
            return;
        double a = lo, b = hi;
        bool a_negative = f_lo < 0;
        // Seven halvings narrow the bracket to 1/128 of its width, close enough for a single
        // Newton step to finish the job.
        for (int i = 0; i < 7; ++i)
        {
            double m = (a + b) * 0.5;
            if ((Horner(power, degree, m) < 0) == a_negative)
                a = m;
            else
                b = m;
        }
        double t = (a + b) * 0.5;
        double derivative = HornerDerivative(power, degree, t);
        if (derivative != 0.0)
        {
            double newton = t - Horner(power, degree, t) / derivative;
            // A step out of the bracket is discarded and the midpoint kept.
            if (newton > a && newton < b)
                t = newton;
        }
        AddRoot(roots, t);
    }

    // Parameters in (0, 1) where the squared distance from (qx, qy) to a curve
    // has an extremum: the roots of (B(t) - Q) . B'(t).
    static void FindDistanceRoots(const SdfEdge& edge, double qx, double qy, RootSet* roots)
    {
        roots->m_Count = 0;
        // With d = p0 - Q the quadratic case expands to (a t^2 + b t + d) . (2 a t + b), which
        // gives the four coefficients below. The cubic case works the same way and reaches degree
        // 5.
        double dx = edge.m_P[0][0] - qx, dy = edge.m_P[0][1] - qy;
        double ax = edge.m_A[0], ay = edge.m_A[1], bx = edge.m_B[0], by = edge.m_B[1];
        double power[6];
        uint32_t degree;
        if (edge.m_Kind == EDGE_QUADRATIC)
        {
            degree = 3;
            power[0] = bx * dx + by * dy;
            power[1] = bx * bx + by * by + 2 * (ax * dx + ay * dy);
            power[2] = 3 * (ax * bx + ay * by);
            power[3] = 2 * (ax * ax + ay * ay);
        }
        else
        {
            double cx = edge.m_C[0], cy = edge.m_C[1];
            degree = 5;
            power[0] = cx * dx + cy * dy;
            power[1] = cx * cx + cy * cy + 2 * (bx * dx + by * dy);
            power[2] = 3 * (bx * cx + by * cy + ax * dx + ay * dy);
            power[3] = 2 * (bx * bx + by * by) + 4 * (ax * cx + ay * cy);
            power[4] = 5 * (ax * bx + ay * by);
            power[5] = 3 * (ax * ax + ay * ay);
        }
        // Power basis to Bernstein basis on [0, 1]: b_i = sum_j C(i,j) / C(n,j) c_j.
        static const double BINOMIAL[6][6] = {
            {1, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0}, {1, 2, 1, 0, 0, 0},
            {1, 3, 3, 1, 0, 0}, {1, 4, 6, 4, 1, 0}, {1, 5, 10, 10, 5, 1}};
        double bernstein[6];
        // For degree 3 the second coefficient is c_0 + c_1 / 3, for instance.
        for (uint32_t i = 0; i <= degree; ++i)
        {
            double sum = 0;
            for (uint32_t j = 0; j <= i; ++j)
                sum += BINOMIAL[i][j] / BINOMIAL[degree][j] * power[j];
            bernstein[i] = sum;
        }
        IsolateRoots(bernstein, power, degree, 0.0, 1.0, 0, roots);
    }

    // Starts with the state at the front of the edge and flips it for each split at or before t.
    // With splits 0.3 and 0.7 and a visible start, t = 0.5 is hidden and t = 0.8 visible.
    // Meaningful for partial edges only.
    static bool VisibleAt(const SdfEdge& edge, const float* splits, double t)
    {
        bool state = edge.m_FirstState != 0;
        for (uint32_t i = 0; i < edge.m_SplitCount; ++i)
            if (splits[edge.m_FirstSplit + i] <= t)
                state = !state;
        return state;
    }

    static double DistanceSqAt(const SdfEdge& edge, double qx, double qy, double t)
    {
        double px, py;
        EvalEdge(edge, t, &px, &py, 0, 0);
        return (px - qx) * (px - qx) + (py - qy) * (py - qy);
    }

    // Smallest squared distance from the point to the visible part of an edge. The minimum lies at
    // an end, at an interior extremum or at a split, so testing those candidates is sufficient.
    static double EdgeDistanceSq(const SdfEdge& edge, const float* splits, double qx, double qy)
    {
        double candidates[MAX_ROOTS + 2];
        uint32_t count = 0;
        candidates[count++] = 0.0;
        candidates[count++] = 1.0;
        if (edge.m_Kind == EDGE_LINE)
        {
            double ex = (double)edge.m_P[1][0] - edge.m_P[0][0], ey = (double)edge.m_P[1][1] - edge.m_P[0][1];
            // Projects the point onto the line and clamps to the segment. From (0, 0) to (10, 0)
            // the point (4, 3) gives t = 40 / 100 = 0.4 and a squared distance of 9.
            double t = ((qx - edge.m_P[0][0]) * ex + (qy - edge.m_P[0][1]) * ey) / (ex * ex + ey * ey);
            candidates[count++] = std::min(std::max(t, 0.0), 1.0);
        }
        else
        {
            RootSet roots;
            FindDistanceRoots(edge, qx, qy, &roots);
            for (uint32_t i = 0; i < roots.m_Count; ++i)
                candidates[count++] = roots.m_Roots[i];
        }
        bool partial = edge.m_Visibility == EDGE_PARTIAL;
        double best = partial ? (double)FLT_MAX : DBL_MAX;
        for (uint32_t i = 0; i < count; ++i)
            if (!partial || VisibleAt(edge, splits, candidates[i]))
                best = std::min(best, DistanceSqAt(edge, qx, qy, candidates[i]));
        // A split is the end of a visible piece, so it counts without a visibility test; its
        // rounded parameter might land on either side.
        if (partial)
            for (uint32_t i = 0; i < edge.m_SplitCount; ++i)
                best = std::min(best, DistanceSqAt(edge, qx, qy, splits[edge.m_FirstSplit + i]));
        return best;
    }

    // Lowers the squared distances of one row where this edge is closer than what is stored. The
    // order of the edges does not matter, but distances must be preset by the caller.
    static void UpdateEdgeDistances(const SdfEdge& edge, const float* splits, int32_t x0, uint32_t width, double y,
                                    float spread, float* distances)
    {
        // Pixel j has its centre at x0 + j + 0.5, so the reach of the edge is shifted by x0 and
        // 0.5 to get columns. With m_MinX 10, spread 4 and x0 2 this is floor(3.5) = 3.
        double first = floor((double)edge.m_MinX - spread - x0 - 0.5);
        double last = ceil((double)edge.m_MaxX + spread - x0 - 0.5);
        if (last < 0 || first >= (double)width)
            return;
        uint32_t begin = first < 0 ? 0 : (uint32_t)first;
        uint32_t end = last >= (double)width ? width - 1 : (uint32_t)last;
        double dy = std::max(std::max((double)edge.m_MinY - y, y - (double)edge.m_MaxY), 0.0);
        for (uint32_t j = begin; j <= end; ++j)
        {
            double qx = (double)x0 + j + 0.5;
            double dx = std::max(std::max((double)edge.m_MinX - qx, qx - (double)edge.m_MaxX), 0.0);
            // The distance to the box is a lower bound for the distance to the edge. If even that
            // does not beat the stored value, the costly root search is skipped.
            if (!(dx * dx + dy * dy < distances[j]))
                continue;
            double distance = EdgeDistanceSq(edge, splits, qx, y);
            if (distance < distances[j])
                distances[j] = (float)distance;
        }
    }

    // Rounds to nearest; callers clamp to 0 through 255 first.
    static uint8_t ToByte(float value)
    {
        return (uint8_t)(value + 0.5f);
    }

    // Turns a signed distance in pixels, positive inside, into coverage. The ramp is one pixel
    // wide and centred on the edge: -0.5 gives 0, 0 gives 128 and 0.5 gives 255.
    static uint8_t CoverageByte(float d, bool antialias)
    {
        if (!antialias)
            return d >= 0.0f ? 255 : 0;
        return ToByte(std::min(std::max(d + 0.5f, 0.0f), 1.0f) * 255.0f);
    }

    // Fills the bitmap row by row. Sign and distance come from separate sources: all crossings
    // determine inside or outside, while only edges that are not hidden contribute distance.
    static void RasterizeRows(const qeArray<SdfEdge>& edges, const float* splits, const SdfParams* params,
                              int32_t x0, int32_t y0, uint32_t width, uint32_t height, uint32_t channels, uint8_t* out)
    {
        float spread = params->m_Spread;
        float spread_sq = spread * spread;
        // A distance equal to the spread moves the value 63.75 away from m_EdgeValue. The spread
        // must therefore not be zero, which RasterizeOutline checks.
        float factor = 63.75f / spread;
        uint32_t edge_count = edges.Size();
        qeArray<uint32_t> active;
        qeArray<Crossing> crossings;
        qeArray<float> distances;
        // Each edge adds at most one entry per row to either list, so edge_count is enough for
        // both.
        active.SetCapacity(edge_count);
        crossings.SetCapacity(edge_count);
        distances.SetCapacity(width);
        distances.SetSize(width);
        for (uint32_t i = 0; i < height; ++i)
        {
            double y = (double)y0 + i + 0.5;
            active.SetSize(0);
            crossings.SetSize(0);
            // Starts as the winding sum of the whole row. Taking off the crossings already passed
            // leaves those to the right, the same count as in GetWindingNumber.
            int32_t sum = 0;
            for (uint32_t e = 0; e < edge_count; ++e)
            {
                const SdfEdge& edge = edges[e];
                // Edges further than the spread above or below the row cannot beat the preset
                // distance.
                if (edge.m_Visibility != EDGE_HIDDEN && (double)edge.m_MinY - spread <= y && y <= (double)edge.m_MaxY + spread)
                    active.Push(e);
                if (RowCrosses(edge, y))
                {
                    Crossing crossing = {(float)SolveEdgeX(edge, y), edge.m_Winding};
                    crossings.Push(crossing);
                    sum += edge.m_Winding;
                }
            }
            std::sort(crossings.Begin(), crossings.End(), [](const Crossing& a, const Crossing& b) { return a.m_X < b.m_X; });
            // Presetting the squared spread caps the field: farther pixels saturate at plus or
            // minus the spread.
            for (uint32_t j = 0; j < width; ++j)
                distances[j] = spread_sq;
            for (uint32_t a = 0; a < active.Size(); ++a)
                UpdateEdgeDistances(edges[active[a]], splits, x0, width, y, spread, distances.Begin());

            // The product is formed in 64 bits, as a large bitmap can exceed 32 bits on the way.
            uint8_t* row = out + (uint64_t)i * width * channels;
            uint32_t next = 0;
            for (uint32_t j = 0; j < width; ++j)
            {
                float centre = (float)((double)x0 + j + 0.5);
                // next only moves forward, since both pixels and crossings run from left to right.
                // A crossing exactly on the centre counts as passed.
                while (next < crossings.Size() && crossings[next].m_X <= centre)
                    sum -= crossings[next++].m_Winding;
                float d = sqrtf(distances[j]);
                // No winding left means outside, where the distance is negative.
                if (sum == 0)
                    d = -d;
                uint8_t* pixel = row + j * channels;
                if (!params->m_BitmapMode)
                {
                    float value = params->m_EdgeValue + d * factor;
                    pixel[0] = ToByte(std::min(std::max(value, 0.0f), 255.0f));
                    continue;
                }
                pixel[0] = CoverageByte(d, params->m_Antialias != 0);
                // Adding the width shifts the edge outwards, so the second channel covers the
                // shape plus its outline. As d stops at -spread, far pixels reach 0 when
                // m_OutlineWidth is at most spread - 0.5.
                if (channels == 2)
                    pixel[1] = CoverageByte(d + params->m_OutlineWidth, params->m_Antialias != 0);
            }
        }
    }

    // Renders an outline whose curves are already y-monotone, as MakeOutlineMonotone leaves them.
    // Returns 0 on success and 2 on bad parameters, excessive size or lack of memory. On success
    // the caller owns the bitmap; an old pointer in out is overwritten, not freed.
    uint32_t RasterizeOutline(const GlyphOutline* outline, const SdfParams* params, Glyph* out, int32_t* out_x0, int32_t* out_y0)
    {
        // Cleared before any check, so that each early return leaves an empty glyph rather than
        // stale values.
        out->m_Bitmap = 0;
        out->m_DataSize = 0;
        out->m_BitmapWidth = 0;
        out->m_BitmapHeight = 0;
        out->m_Channels = 0;
        out->m_Flags = 0;
        *out_x0 = 0;
        *out_y0 = 0;
        float spread = params->m_Spread;
        if (!isfinite(spread) || !(spread > 0.0f) || !(spread < 2147483648.0f))
            return 2;

        float scale = params->m_Scale;
        qeArray<SdfEdge> edges;
        edges.SetCapacity(outline->m_Count ? outline->m_Count : 1);
        uint32_t contour_count = BuildEdges(outline, scale, edges);
        // Nothing to draw, such as a space, is a success with a null bitmap and zero size.
        if (edges.Empty())
            return 0;
        float x_min, y_min, x_max, y_max;
        if (!GetOutlineBounds(outline, &x_min, &y_min, &x_max, &y_max))
            return 0;

        // The rectangle is checked in double so that huge scales fail
        // instead of overflowing; sizes must fit the glyph's 16-bit fields.
        double padding = ceil((double)spread);
        // Whole pixels around the shape plus the padding. With scale 0.5, x from 3 to 21 and
        // spread 4, left is 1 - 4 = -3 and right 11 + 4 = 15, so the width is 18.
        double left = floor((double)(scale * x_min)) - padding;
        double right = ceil((double)(scale * x_max)) + padding;
        // Negating y swaps the roles: the top edge comes from y_max and the bottom from y_min.
        double top = floor((double)(-scale * y_max)) - padding;
        double bottom = ceil((double)(-scale * y_min)) + padding;
        // The comparisons are negated so that NaN, for which they are all false, is rejected too.
        if (!(right >= left) || !(bottom >= top) || !(left >= INT32_MIN) || !(top >= INT32_MIN) ||
            !(right - left <= 65535.0) || !(bottom - top <= 65535.0))
            return 2;
        int32_t x0 = (int32_t)left, y0 = (int32_t)top;
        // The padding is at least 1 because the spread is above zero, so both sides measure at
        // least 2 pixels. UpdateEdgeDistances relies on a width above zero.
        uint32_t width = (uint32_t)(right - left), height = (uint32_t)(bottom - top);
        uint32_t channels = (params->m_BitmapMode && params->m_OutlineWidth > 0.0f) ? 2 : 1;
        uint64_t size = (uint64_t)width * height * channels;
        // Keeps the byte count within the 32-bit m_DataSize; two channels halve the allowed
        // pixels. 50000 x 50000 fits with one channel but would need 5e9 bytes with two.
        if ((uint64_t)width * height > (channels == 2 ? 0x7FFFFFFFull : 0xFFFFFFFFull))
            return 2;

        qeArray<float> splits;
        // Has to come before rasterizing, which reads the visibility and the splits. A single
        // contour has no other to overlap, so its edges stay visible.
        if (contour_count >= 2)
            ResolveOverlaps(edges, contour_count, splits);

        uint8_t* bitmap = (uint8_t*)calloc(size ? size : 1, 1);
        if (!bitmap)
            return 2;
        RasterizeRows(edges, splits.Begin(), params, x0, y0, width, height, channels, bitmap);
        out->m_Bitmap = bitmap;
        out->m_DataSize = (uint32_t)size;
        out->m_BitmapWidth = (uint16_t)width;
        out->m_BitmapHeight = (uint16_t)height;
        out->m_Channels = (uint8_t)channels;
        out->m_Flags = 0;
        *out_x0 = x0;
        *out_y0 = y0;
        return 0;
    }
}
