#pragma once
// Vertex layouts the particle tests and benchmark write. The default is world
// position (3 floats), texture coordinates (2 floats) and a colour of 4
// unsigned bytes, 24 bytes a vertex; others are made from a list of
// attributes, packed in their order.
#include <string.h>

#include <qesdk/graphics/graphics_vertices.h>

namespace qeParticleTest
{
    // One attribute of a layout.
    struct AttributeSpec
    {
        uint32_t m_Semantic;     // qeGraphics::SemanticType
        uint32_t m_Space;        // qeGraphics::CoordinateSpace
        uint32_t m_DataType;     // qeGraphics::VertexAttribute::DataType
        uint32_t m_VectorType;   // qeGraphics::VertexAttribute::VectorType
        uint32_t m_Step;         // qeGraphics::VertexStepFunction
    };

    typedef qeGraphics::VertexAttribute VA;

    // The attributes of the particle materials.
    const AttributeSpec WORLD3 = {qeGraphics::SEMANTIC_TYPE_POSITION, qeGraphics::COORDINATE_SPACE_WORLD, VA::DATA_TYPE_FLOAT,
                                  VA::VECTOR_TYPE_VEC3, qeGraphics::VERTEX_STEP_FUNCTION_VERTEX};
    const AttributeSpec WORLD4 = {qeGraphics::SEMANTIC_TYPE_POSITION, qeGraphics::COORDINATE_SPACE_WORLD, VA::DATA_TYPE_FLOAT,
                                  VA::VECTOR_TYPE_VEC4, qeGraphics::VERTEX_STEP_FUNCTION_VERTEX};
    const AttributeSpec UV = {qeGraphics::SEMANTIC_TYPE_TEXCOORD, qeGraphics::COORDINATE_SPACE_DEFAULT, VA::DATA_TYPE_FLOAT,
                              VA::VECTOR_TYPE_VEC2, qeGraphics::VERTEX_STEP_FUNCTION_VERTEX};
    const AttributeSpec BYTE4 = {qeGraphics::SEMANTIC_TYPE_COLOR, qeGraphics::COORDINATE_SPACE_DEFAULT, VA::DATA_TYPE_UNSIGNED_BYTE,
                                 VA::VECTOR_TYPE_VEC4, qeGraphics::VERTEX_STEP_FUNCTION_VERTEX};
    const AttributeSpec FLOAT4 = {qeGraphics::SEMANTIC_TYPE_COLOR, qeGraphics::COORDINATE_SPACE_DEFAULT, VA::DATA_TYPE_FLOAT,
                                  VA::VECTOR_TYPE_VEC4, qeGraphics::VERTEX_STEP_FUNCTION_VERTEX};

    // The default layout.
    const AttributeSpec WORLD3_UV_BYTE4[] = {WORLD3, UV, BYTE4};
    // The layout of a particle material whose shader declares `vec4 position`,
    // `vec2 texcoord0` and `vec4 color` (the demo's and the particle scene's):
    // reflected attributes are floats.
    const AttributeSpec WORLD4_UV_FLOAT4[] = {WORLD4, UV, FLOAT4};
    // The same with `vec3 position`.
    const AttributeSpec WORLD3_UV_FLOAT4[] = {WORLD3, UV, FLOAT4};

    struct VertexLayout
    {
        static const uint32_t MAX_ATTRIBUTES = 8;

        qeGraphics::VertexAttribute      m_Attributes[MAX_ATTRIBUTES];
        qeGraphics::VertexAttributeInfos m_Infos;

        VertexLayout() { Make(WORLD3_UV_BYTE4, 3); }

        template <uint32_t N>
        explicit VertexLayout(const AttributeSpec (&specs)[N])
        {
            static_assert(N <= MAX_ATTRIBUTES, "room for the attributes");
            Make(specs, N);
        }

        VertexLayout(const AttributeSpec* specs, uint32_t count) { Make(specs, count < MAX_ATTRIBUTES ? count : MAX_ATTRIBUTES); }

    private:
        // The stride is the size of the attributes written per vertex.
        void Make(const AttributeSpec* specs, uint32_t count)
        {
            memset(m_Attributes, 0, sizeof(m_Attributes));
            uint32_t stride = 0;
            for (uint32_t i = 0; i < count; ++i)
            {
                qeGraphics::VertexAttribute& a = m_Attributes[i];
                a.m_NameHash = i + 1;
                a.m_SemanticType = specs[i].m_Semantic;
                a.m_CoordinateSpace = specs[i].m_Space;
                a.m_DataType = specs[i].m_DataType;
                a.m_VectorType = specs[i].m_VectorType;
                a.m_ValueVectorType = specs[i].m_VectorType;
                a.m_ElementCount = qeGraphics::GetVectorTypeComponentCount(specs[i].m_VectorType);
                a.m_StepFunction = specs[i].m_Step;
                a.m_Normalize = specs[i].m_DataType != VA::DATA_TYPE_FLOAT ? 1 : 0;
                if (a.m_StepFunction == qeGraphics::VERTEX_STEP_FUNCTION_VERTEX)
                    stride += a.m_ElementCount * qeGraphics::GetDataTypeSize(a.m_DataType);
            }
            m_Infos = {m_Attributes, count, stride ? stride : 4, sizeof(qeGraphics::VertexAttributeInfos)};
        }
    };
}
