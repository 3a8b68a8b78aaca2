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
}
