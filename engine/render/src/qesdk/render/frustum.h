#pragma once
// View frustums built from a view-projection matrix, and the conservative
// sphere and box tests that drawing components run in their visibility
// callbacks. A test answers true when the object may be visible: only an
// object wholly behind one plane in use is rejected.
#include <stdint.h>

#include <qesdk/ylib/vmath.h>

namespace qeGameSystem
{
    enum FrustumPlanes : int32_t
    {
        FRUSTUM_PLANES_SIDES = 4,   // left, right, bottom, top
        FRUSTUM_PLANES_ALL   = 6,   // and near, far
    };

    // Planes (a, b, c, d) in the order left, right, bottom, top, near, far;
    // a point p is inside a plane when a p.x + b p.y + c p.z + d >= 0. Only
    // the first m_NumPlanes take part in tests; all six are always built.
    struct Frustum
    {
        qeVMath::Vector4 m_Planes[6];
        int32_t          m_NumPlanes;
    };

    // Planes from the rows of a (column-major) view-projection matrix. With
    // normalise, every plane in use is divided by the length of its (a, b, c).
    void FrustumFromMatrix(const qeVMath::Matrix4& view_projection, bool normalise, int32_t num_planes, Frustum* out_frustum);

    // Centre taken as (x, y, z, 1).
    bool TestSphereAgainstFrustum(const Frustum& frustum, const qeVMath::Vector3& centre, float radius_squared);
    // The fourth component of the centre enters the plane test unchanged.
    bool TestSphere4AgainstFrustum(const Frustum& frustum, const qeVMath::Vector4& centre, float radius_squared);
    // The eight corners of a local-space box, moved by the world matrix; a box
    // that straddles planes counts as visible.
    bool TestBoxAgainstFrustum(const Frustum& frustum, const qeVMath::Matrix4& world, const qeVMath::Vector3& box_min, const qeVMath::Vector3& box_max);

    // The planes in use four to a group, each component gathered (a of four
    // planes, then b, c and d), for callbacks that test many spheres: one
    // group answers four planes with the same products and sums, in the same
    // order, as TestSphereAgainstFrustum. Lanes past the planes in use hold
    // (0, 0, 0, 1), which rejects nothing.
    struct FrustumPlaneGroups
    {
        alignas(16) float m_Components[2][4][4];   // [group][a, b, c, d][plane]
        uint32_t          m_GroupCount;
    };
    void MakeFrustumPlaneGroups(const Frustum& frustum, FrustumPlaneGroups* out_groups);
    // TestSphereAgainstFrustum's answer for (centre x, y, z; squared radius w).
    inline bool TestSphereAgainstPlaneGroups(const FrustumPlaneGroups& groups, const qeVMath::Vector4& sphere);
}

namespace qeGameSystem
{
    // Inline: it runs once per drawn object in the visibility callbacks.
    inline bool TestSphereAgainstPlaneGroups(const FrustumPlaneGroups& groups, const qeVMath::Vector4& sphere)
    {
#if defined(__SSE2__)
        const __m128 x = _mm_set1_ps(sphere.x), y = _mm_set1_ps(sphere.y), z = _mm_set1_ps(sphere.z);
        const __m128 radius_squared = _mm_set1_ps(sphere.w), one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
        for (uint32_t g = 0; g < groups.m_GroupCount; ++g)
        {
            const float (*c)[4] = groups.m_Components[g];
            __m128 e = _mm_add_ps(_mm_mul_ps(_mm_load_ps(c[0]), x), _mm_mul_ps(_mm_load_ps(c[1]), y));
            e = _mm_add_ps(e, _mm_mul_ps(_mm_load_ps(c[2]), z));
            e = _mm_add_ps(e, _mm_mul_ps(_mm_load_ps(c[3]), one));
            // Behind a plane by more than the radius (compared squared).
            __m128 behind = _mm_and_ps(_mm_cmplt_ps(e, zero), _mm_cmpgt_ps(_mm_mul_ps(e, e), radius_squared));
            if (_mm_movemask_ps(behind))
                return false;
        }
        return true;
#else
        for (uint32_t g = 0; g < groups.m_GroupCount; ++g)
        {
            const float (*c)[4] = groups.m_Components[g];
            for (uint32_t i = 0; i < 4; ++i)
            {
                float e = c[0][i] * sphere.x + c[1][i] * sphere.y + c[2][i] * sphere.z + c[3][i] * 1.0f;
                if (e < 0.0f && e * e > sphere.w)
                    return false;
            }
        }
        return true;
#endif
    }
}
