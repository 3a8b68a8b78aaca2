// Picking: screen points through the inverse of a node's box transform,
// which maps the unit square onto the node's rectangle.
#include "gui_private.h"

#include <math.h>

namespace qeGui
{
    // The point in the node's box coordinates, moved onto the node's plane
    // along the scene's z axis; false when the node is seen edge-on.
    static bool ToBoxCoordinates(HScene scene, Node* n, uint32_t flags, float x, float y, qeVMath::Vector4* out)
    {
        Context* context = scene->m_Context;
        float px = context->m_DefaultProjectWidth ? x * context->m_PhysicalWidth / context->m_DefaultProjectWidth : x;
        float py = context->m_DefaultProjectHeight ? y * context->m_PhysicalHeight / context->m_DefaultProjectHeight : y;
        qeVMath::Matrix4 transform;
        CalculateNodeTransform(scene, n, flags, &transform);
        // A flat node has no depth; a unit z scale keeps its matrix invertible.
        transform.m_Col[2].z = 1.0f;
        qeVMath::Matrix4 inverse = qeVMath::InvertMatrix4(transform);
        qeVMath::Vector4 p = inverse * qeVMath::Vector4(px, py, 0.0f, 1.0f);
        if (fabsf(p.z) > 0.0001f)
        {
            const qeVMath::Vector4& k = inverse.m_Col[2];
            if (fabsf(k.z) < 0.0001f)
                return false;
            p.x -= k.x * p.z / k.z;
            p.y -= k.y * p.z / k.z;
            p.z = 0.0f;
        }
        *out = p;
        return true;
    }

    bool PickNode(HScene scene, HNode node, float x, float y)
    {
        Node* n = GetNode(scene, node);
        qeVMath::Vector4 p;
        if (!ToBoxCoordinates(scene, n, CALCULATE_NODE_TEXT_SIZE | CALCULATE_NODE_SIZE | CALCULATE_NODE_PIVOT, x, y, &p))
            return false;
        return p.x >= 0.0f && p.x <= 1.0f && p.y >= 0.0f && p.y <= 1.0f;
    }

    bool PickNodePoint(HScene scene, HNode node, float x, float y, qeVMath::Vector3* out)
    {
        Node* n = GetNode(scene, node);
        UpdateNodeSizeFromFrame(scene, n);
        qeVMath::Vector4 p;
        if (!ToBoxCoordinates(scene, n, CALCULATE_NODE_SIZE | CALCULATE_NODE_PIVOT, x, y, &p))
            return false;
        *out = qeVMath::Vector3(p.x, p.y, 0.0f);
        return true;
    }
}
