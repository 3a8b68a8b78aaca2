#pragma once
// Vertices of skinned models made on the CPU: the fixed model vertex that
// the model resource uploads as it is and that world-space skinning writes
// one per index.
#include <stdint.h>

namespace qeRig
{
    // The fixed model vertex: 72 bytes of 32-bit floats.
    struct RigModelVertex
    {
        float m_Position[3];
        float m_Normal[3];
        float m_Tangent[4];
        float m_Color[4];
        float m_TexCoord0[2];
        float m_TexCoord1[2];
    };
    static_assert(sizeof(RigModelVertex) == 72, "the model vertex is 72 bytes");
}
