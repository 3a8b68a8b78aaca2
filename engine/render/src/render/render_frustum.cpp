// Frustum planes and the sphere and box tests of visibility callbacks.
#include <math.h>

#include <qesdk/render/frustum.h>

namespace qeGameSystem
{
    using namespace qeVMath;

    // Matrix4 is stored as columns, so a row is gathered from the same element of all four
    // columns.
    static inline Vector4 Row(const Matrix4& m, int row)
    {
        return Vector4(m.m_Col[0][row], m.m_Col[1][row], m.m_Col[2][row], m.m_Col[3][row]);
    }

    static inline float PlaneDot(const Vector4& plane, const Vector4& p)
    {
        return plane.x * p.x + plane.y * p.y + plane.z * p.z + plane.w * p.w;
    }

    // A clip-space point is inside when -w <= x <= w, and likewise for y and z. Each plane is one
    // of those inequalities written as a row sum or difference, so its dot product with a point is
    // positive inside. With clip x = -3 and w = 2, the left plane gives 2 + (-3) = -1, which is
    // outside.
    void FrustumFromMatrix(const Matrix4& m, bool normalise, int32_t num_planes, Frustum* out)
    {
        Vector4 r0 = Row(m, 0), r1 = Row(m, 1), r2 = Row(m, 2), r3 = Row(m, 3);
        out->m_Planes[0] = r3 + r0;   // left
        out->m_Planes[1] = r3 - r0;   // right
        out->m_Planes[2] = r3 + r1;   // bottom
        out->m_Planes[3] = r3 - r1;   // top
        out->m_Planes[4] = r3 + r2;   // near
        out->m_Planes[5] = r3 - r2;   // far
        // All six planes are written above, but those past the clamped count are neither
        // normalised nor tested. A count of 4 leaves out near and far.
        if (num_planes < 0)
            num_planes = 0;
        if (num_planes > 6)
            num_planes = 6;
        out->m_NumPlanes = num_planes;
        // Unnormalised planes still give the right sign, which is enough for the box test. The
        // sphere test compares a distance and needs unit normals.
        if (!normalise)
            return;
        for (int32_t i = 0; i < num_planes; ++i)
        {
            Vector4& p = out->m_Planes[i];
            float length = sqrtf(p.x * p.x + p.y * p.y + p.z * p.z);
            // A degenerate plane (zero normal) is left as it is rather than
            // filled with NaN, which would make every test pass silently.
            if (length > 0.0f)
            {
                float inv = 1.0f / length;
                // w is scaled along with the normal, so the plane stays in place and the dot
                // product becomes a true distance.
                p = Vector4(p.x * inv, p.y * inv, p.z * inv, p.w * inv);
            }
        }
    }

    bool TestSphere4AgainstFrustum(const Frustum& frustum, const Vector4& centre, float radius_squared)
    {
        for (int32_t i = 0; i < frustum.m_NumPlanes; ++i)
        {
            // With radius_squared = 4, e = -3 gives 9 > 4 and rejects the sphere, while e = -1
            // keeps it. The sign has to be checked first because squaring loses it.
            float e = PlaneDot(frustum.m_Planes[i], centre);
            // Behind the plane by more than the radius (compared squared).
            if (e < 0.0f && e * e > radius_squared)
                return false;
        }
        return true;
    }

    void MakeFrustumPlaneGroups(const Frustum& frustum, FrustumPlaneGroups* out)
    {
        int32_t planes = frustum.m_NumPlanes < 0 ? 0 : frustum.m_NumPlanes > 6 ? 6 : frustum.m_NumPlanes;
        // Four planes or fewer fit in one group and five or six need two. Zero planes still yield
        // one group, filled with neutral planes.
        out->m_GroupCount = planes > 4 ? 2 : 1;
        for (uint32_t lane = 0; lane < 8; ++lane)
        {
            // The dot product of this plane with a point whose w is 1 is 1, so an unused lane does
            // not reject anything.
            static const Vector4 NEUTRAL(0.0f, 0.0f, 0.0f, 1.0f);
            const Vector4& p = (int32_t)lane < planes ? frustum.m_Planes[lane] : NEUTRAL;
            // Components are stored per group as four x, four y, four z and four w values. Plane 5
            // lands in group 1, lane 1.
            float (*c)[4] = out->m_Components[lane / 4];
            c[0][lane % 4] = p.x;
            c[1][lane % 4] = p.y;
            c[2][lane % 4] = p.z;
            c[3][lane % 4] = p.w;
        }
    }

    bool TestSphereAgainstFrustum(const Frustum& frustum, const Vector3& centre, float radius_squared)
    {
        return TestSphere4AgainstFrustum(frustum, Vector4(centre.x, centre.y, centre.z, 1.0f), radius_squared);
    }

    // The box is rejected when all eight transformed corners lie behind one and the same plane. A
    // box outside the frustum but not wholly behind a single plane is still reported visible, so
    // the test errs towards drawing.
    bool TestBoxAgainstFrustum(const Frustum& frustum, const Matrix4& world, const Vector3& box_min, const Vector3& box_max)
    {
        Vector4 corners[8];
        for (int i = 0; i < 8; ++i)
        {
            // Bits 0, 1 and 2 of i choose max over min for x, y and z. Corner 5 is (max x, min y,
            // max z).
            Vector4 local((i & 1) ? box_max.x : box_min.x, (i & 2) ? box_max.y : box_min.y, (i & 4) ? box_max.z : box_min.z, 1.0f);
            corners[i] = MultiplyMatrix4Vector4(world, local);
        }
        for (int32_t p = 0; p < frustum.m_NumPlanes; ++p)
        {
            bool all_outside = true;
            for (int i = 0; i < 8 && all_outside; ++i)
                all_outside = PlaneDot(frustum.m_Planes[p], corners[i]) < 0.0f;
            if (all_outside)
                return false;
        }
        return true;
    }
}
