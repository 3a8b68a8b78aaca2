#pragma once
// The records behind HVertexStreamDeclaration and HVertexDeclaration. The
// stream declaration is built by components; the vertex declaration is made
// by the device from it and read by the adapter-independent functions of
// graphics_vertices.cpp.
#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/ylib/array.h>

namespace qeGraphics
{
    const uint32_t VERTEX_STREAM_GROW = 8;

    struct VertexStream
    {
        uint64_t m_NameHash;
        uint32_t m_Stream;        // its position in the declaration
        uint32_t m_Size;          // element count
        Type     m_Type;
        uint8_t  m_Normalize;
        uint8_t  m_Pad[3];
    };

    struct VertexStreamDeclaration
    {
        qeArray<VertexStream> m_Streams;   // capacity 8 at creation, grown by 8
        VertexStepFunction    m_StepFunction;
    };

    // One per stream. The record is hashed byte for byte
    // (HashVertexDeclaration), so element arrays are allocated zeroed and
    // the padding stays 0.
    struct VertexElement
    {
        uint64_t m_NameHash;
        int16_t  m_Location;      // -1: the program has no such attribute
        uint16_t m_Size;          // element count
        uint16_t m_Offset;        // bytes within the vertex
        uint16_t m_Unused;
        Type     m_Type;
        uint8_t  m_Normalize;
    };
    static_assert(sizeof(VertexElement) == 24, "vertex elements are hashed as 24-byte records");

    struct VertexDeclaration
    {
        VertexElement* m_Streams;            // m_StreamCount elements (calloc)
        uint16_t       m_StreamCount;
        uint16_t       m_Stride;
        uint32_t       m_StepFunction;       // VertexStepFunction: the attribute divisor
        HProgram       m_BoundForProgram;    // the program whose locations m_Streams hold
        uint32_t       m_ModificationVersion; // the context's program version when they were resolved
    };
}
