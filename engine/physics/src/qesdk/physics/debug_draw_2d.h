#pragma once
// The drawer of a 2D world's debug pass: Box2D's drawing operations turned
// into line and triangle lists of 3D points (z = 0, world units) for the
// context's debug callbacks. The callback record is read at every call, so
// changed callbacks take effect at once; an operation whose callback is
// missing draws nothing. Every primitive is built on the stack: polygons are
// cut to their first 16 vertices and circles have 16 segments.
//
// Scale factors of the record: m_InvScale multiplies every coordinate
// (physics units to world units), m_DetailLevel is the length of transform
// axes and arrows, m_Scale scales arrows once more.
#include <box2d/b2_draw.h>

#include <qesdk/physics/physics.h>

namespace qePhysics
{
    class DebugDraw2D : public b2Draw
    {
    public:
        explicit DebugDraw2D(const DebugCallbacks* callbacks) : m_Callbacks(callbacks) {}

        void DrawPolygon(const b2Vec2* vertices, int32 count, const b2Color& color) override;        // outline
        void DrawSolidPolygon(const b2Vec2* vertices, int32 count, const b2Color& color) override;   // fan around the mean
        void DrawCircle(const b2Vec2& center, float radius, const b2Color& color) override;
        void DrawSolidCircle(const b2Vec2& center, float radius, const b2Vec2& axis, const b2Color& color) override;
        void DrawSegment(const b2Vec2& p1, const b2Vec2& p2, const b2Color& color) override;
        void DrawTransform(const b2Transform& xf) override;   // x axis red, y axis green
        void DrawPoint(const b2Vec2& p, float size, const b2Color& color) override;   // a small cross
        void DrawArrow(const b2Vec2& point, const b2Vec2& direction, const b2Color& color);   // a segment with a head

        const DebugCallbacks* m_Callbacks;
    };
}
