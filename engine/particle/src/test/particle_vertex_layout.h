#pragma once
// The vertex layout the particle tests and benchmark write: world position
// (3 floats), texture coordinates (2 floats) and a colour of 4 unsigned
// bytes, 24 bytes a vertex.
#include <string.h>

#include <qesdk/graphics/graphics_vertices.h>

namespace qeParticleTest
{
    struct VertexLayout
    {
        qeGraphics::VertexAttribute      m_Attributes[3];
        qeGraphics::VertexAttributeInfos m_Infos;

        VertexLayout()
        {
            memset(m_Attributes, 0, sizeof(m_Attributes));
            m_Attributes[0].m_SemanticType = qeGraphics::SEMANTIC_TYPE_POSITION;
            m_Attributes[0].m_CoordinateSpace = qeGraphics::COORDINATE_SPACE_WORLD;
            m_Attributes[0].m_DataType = qeGraphics::VertexAttribute::DATA_TYPE_FLOAT;
            m_Attributes[0].m_VectorType = qeGraphics::VertexAttribute::VECTOR_TYPE_VEC3;
            m_Attributes[1].m_SemanticType = qeGraphics::SEMANTIC_TYPE_TEXCOORD;
            m_Attributes[1].m_DataType = qeGraphics::VertexAttribute::DATA_TYPE_FLOAT;
            m_Attributes[1].m_VectorType = qeGraphics::VertexAttribute::VECTOR_TYPE_VEC2;
            m_Attributes[2].m_SemanticType = qeGraphics::SEMANTIC_TYPE_COLOR;
            m_Attributes[2].m_DataType = qeGraphics::VertexAttribute::DATA_TYPE_UNSIGNED_BYTE;
            m_Attributes[2].m_VectorType = qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4;
            m_Attributes[2].m_Normalize = 1;
            m_Infos = {m_Attributes, 3, 24, sizeof(qeGraphics::VertexAttributeInfos)};
        }
    };
}
