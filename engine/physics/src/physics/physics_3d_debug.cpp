// The 3D worlds' debug drawer: Bullet's lines to the context's draw-lines
// callback, its warnings and texts to the log. Every shape Bullet draws ends
// in drawLine, so the remaining operations keep Bullet's own.
#include "physics_3d_private.h"

#include <qesdk/ylib/log.h>

namespace qePhysics
{
    // The draw-lines callback's points are scaled by the second of the
    // record's scale factors.
    static float DrawScale(const DebugCallbacks* callbacks)
    {
        return callbacks->m_InvScale;
    }

    void DebugDraw3D::drawLine(const btVector3& from, const btVector3& to, const btVector3& color)
    {
        // Read again on every call, so that callbacks replaced through SetDebugCallbacks3D take
        // effect at once.
        const DebugCallbacks* callbacks = m_Callbacks;
        if (!callbacks->m_DrawLines)
            return;
        float s = DrawScale(callbacks);
        qeVMath::Vector3 points[2] = {FromBt(from, s), FromBt(to, s)};
        qeVMath::Vector4 draw_color(color.x(), color.y(), color.z(), callbacks->m_Alpha);
        callbacks->m_DrawLines(points, 2, draw_color, callbacks->m_UserData);
    }

    void DebugDraw3D::drawContactPoint(const btVector3& point_on_b, const btVector3& normal_on_b, btScalar distance, int life_time, const btVector3& color)
    {
        const DebugCallbacks* callbacks = m_Callbacks;
        if (!callbacks->m_DrawLines)
            return;
        const btVector3& n = normal_on_b;
        // Also true for a NaN normal, from which no marker could be built.
        if (!(n.length2() > 0.0f))
        {
            qeLogError("Contact point with a zero normal, not drawn.");
            return;
        }
        // Picks an axis the normal is not parallel to, or the cross product would vanish: for n =
        // (0, 1, 0) it takes x, which gives t2 = (0, 0, -1) and t1 = (1, 0, 0).
        btVector3 a = btFabs(n.y()) > btFabs(n.x()) ? btVector3(1.0f, 0.0f, 0.0f) : btVector3(0.0f, 1.0f, 0.0f);
        btVector3 t2 = n.cross(a);
        if (!(t2.length2() > 0.0f))
        {
            qeLogError("Contact point normal without a cross direction, not drawn.");
            return;
        }
        t2.normalize();
        btVector3 t1 = t2.cross(n);
        float s = DrawScale(callbacks);
        btVector3 p = point_on_b * s;
        // The normal is added after the scaling, so the size of the marker's arms does not depend
        // on the physics scale.
        btVector3 q = p + n;
        // Every two points make one line, which is why p is repeated.
        btVector3 corners[10] = {p, q - t1, p, q + t1, p, q - t2, p, q + t2, p, p + n * distance};
        qeVMath::Vector3 points[10];
        for (int i = 0; i < 10; ++i)
            points[i] = FromBt(corners[i], 1.0f);
        // Older contacts fade: a life time of 0 keeps the full alpha, 51 gives 0.8 of it and 255
        // none.
        qeVMath::Vector4 draw_color(color.x(), color.y(), color.z(), (1.0f - life_time / 255.0f) * callbacks->m_Alpha);
        callbacks->m_DrawLines(points, 10, draw_color, callbacks->m_UserData);
    }

    void DebugDraw3D::reportErrorWarning(const char* warning)
    {
        // Passed as an argument, so that a percent sign in Bullet's text is not read as a format.
        qeLogWarning("%s", warning);
    }

    // The text goes to the log with its position converted by the draw scale; nothing is drawn.
    void DebugDraw3D::draw3dText(const btVector3& location, const char* text)
    {
        float s = DrawScale(m_Callbacks);
        qeLogInfo("[%.2f, %.2f, %.2f]: %s\n", location.x() * s, location.y() * s, location.z() * s, text);
    }
}
