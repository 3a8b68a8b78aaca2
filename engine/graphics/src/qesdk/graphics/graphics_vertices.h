#pragma once
// Vertex layouts and vertex attribute writing, independent of the back end.
//
// A component that draws lists named streams in a vertex stream declaration
// and asks the device for a vertex declaration made from it (the device
// resolves the streams to the program's attribute locations). Components
// whose materials carry user-defined vertex attributes write their vertices
// attribute by attribute with FillVertexAttributeData, which converts
// whatever the component has (32-bit float sources, the material's default
// values, or the semantic's neutral value) into each attribute's type and
// shape.
//
// Every conversion goes through a float and clamps to the target type's
// range; no scaling is applied for normalized attributes (1.0 stored as an
// unsigned byte is 1, not 255).
#include <qesdk/graphics/graphics_types.h>

struct qeHashState32;

namespace qeGraphicsYDF
{
    struct VertexAttribute;   // the `vertex_attribute` description (graphics_ydf.h)
}

namespace qeGraphics
{
    // A material's vertex attribute as the renderer keeps it.
    struct VertexAttribute
    {
        // Element types (element size in brackets).
        enum DataType : uint32_t
        {
            DATA_TYPE_BYTE           = 1,  // (1)
            DATA_TYPE_UNSIGNED_BYTE  = 2,  // (1)
            DATA_TYPE_SHORT          = 3,  // (2)
            DATA_TYPE_UNSIGNED_SHORT = 4,  // (2)
            DATA_TYPE_INT            = 5,  // (4)
            DATA_TYPE_UNSIGNED_INT   = 6,  // (4)
            DATA_TYPE_FLOAT          = 7,  // (4)
        };

        // Shapes (component count in brackets); any other value has 0 components.
        enum VectorType : uint32_t
        {
            VECTOR_TYPE_SCALAR = 1,  // (1)
            VECTOR_TYPE_VEC2   = 2,  // (2)
            VECTOR_TYPE_VEC3   = 3,  // (3)
            VECTOR_TYPE_VEC4   = 4,  // (4)
            VECTOR_TYPE_MAT2   = 5,  // (4)  column-major
            VECTOR_TYPE_MAT3   = 6,  // (9)
            VECTOR_TYPE_MAT4   = 7,  // (16)
        };

        uint64_t    m_NameHash;
        uint32_t    m_SemanticType;     // SemanticType
        uint32_t    m_DataType;         // DataType
        uint32_t    m_VectorType;       // VectorType: the shape written per vertex
        uint32_t    m_StepFunction;     // VertexStepFunction
        uint32_t    m_CoordinateSpace;  // CoordinateSpace
        uint32_t    m_Unused;
        const void* m_Values;           // default values in m_DataType, or null
        uint32_t    m_ValueVectorType;  // shape of the default values
        uint32_t    m_ElementCount;
        uint8_t     m_Normalize;
    };

    // The attribute list handed to the writer.
    struct VertexAttributeInfos
    {
        const VertexAttribute* m_Infos;
        uint32_t               m_NumInfos;
        uint32_t               m_VertexStride;   // bytes per vertex, never 0
        uint32_t               m_StructSize;     // sizeof(VertexAttributeInfos), checked by the callers
    };

    // What a component offers for one semantic: one value pointer per
    // occurrence of the semantic among the attributes (the first TEXCOORD
    // attribute takes pointer 0, the second pointer 1, ...). Values are
    // 32-bit floats of m_VectorType, one set per vertex, or one set for all
    // vertices when the constant flag is on.
    struct VertexAttributeSource
    {
        const float* const* m_Values;     // m_Count pointers, any of them may be null
        uint32_t            m_VectorType; // VertexAttribute::VectorType of the values
        uint8_t             m_Count;      // low 7 bits: pointer count; top bit: constant
    };

    const uint8_t VERTEX_ATTRIBUTE_SOURCE_CONSTANT = 0x80;
    const uint8_t VERTEX_ATTRIBUTE_SOURCE_COUNT_MASK = 0x7f;

    // The data a component offers the writer, one source per semantic slot.
    struct WriteAttributeParams
    {
        const VertexAttributeInfos* m_VertexAttributeInfos;
        VertexAttributeSource       m_WorldMatrix;
        VertexAttributeSource       m_NormalMatrix;
        VertexAttributeSource       m_LocalPosition;
        VertexAttributeSource       m_WorldPosition;
        VertexAttributeSource       m_Normal;
        VertexAttributeSource       m_Tangent;
        VertexAttributeSource       m_Color;
        VertexAttributeSource       m_TexCoords;
        VertexAttributeSource       m_PageIndex;
        VertexAttributeSource       m_TextureTransform2D;
        VertexAttributeSource       m_MorphTargetWeights;
        uint32_t                    m_StepFunction;  // only attributes of this step function are written
    };

    // Well-known stream names, hashed once (qeHashString64 of the text).
    struct VertexStreamNames
    {
        uint64_t m_Position;            // "position"
        uint64_t m_Normal;              // "normal"
        uint64_t m_Tangent;             // "tangent"
        uint64_t m_Color;               // "color"
        uint64_t m_TexCoord0;           // "texcoord0"
        uint64_t m_TexCoord1;           // "texcoord1"
        uint64_t m_PageIndex;           // "page_index"
        uint64_t m_WorldMatrix;         // "mtx_world"
        uint64_t m_NormalMatrix;        // "mtx_normal"
        uint64_t m_BoneWeights;         // "bone_weights"
        uint64_t m_BoneIndices;         // "bone_indices"
        uint64_t m_AnimationData;       // "animation_data"
        uint64_t m_TextureTransform2D;  // "texture_transform_2d"
        uint64_t m_MorphTargetsWeights; // "morph_targets_weights"
        uint64_t m_PoseMatrixCache;     // "pose_matrix_cache"
        uint64_t m_MorphTargets;        // "morph_targets"
    };
    const VertexStreamNames& GetVertexStreamNames();

    // ------------------------------------------------------------------
    // Vertex-side types

    Type     GetTypeFromDataType(VertexAttribute::DataType data_type);   // 1..7 -> TYPE_BYTE..TYPE_FLOAT (asserted)
    uint32_t GetDataTypeSize(uint32_t data_type);                        // bytes of one element; 0 outside 1..7
    uint32_t GetVectorTypeComponentCount(uint32_t vector_type);          // 1, 2, 3, 4, 4, 9, 16; 0 otherwise

    // ------------------------------------------------------------------
    // Stream declarations

    HVertexStreamDeclaration NewVertexStreamDeclaration();                                           // step function VERTEX
    HVertexStreamDeclaration NewVertexStreamDeclarationForStep(HContext context, VertexStepFunction step_function);
    void     AddVertexStream(HVertexStreamDeclaration stream_declaration, const char* name, uint32_t element_count, Type type, bool normalize);
    void     AddVertexStreamByHash(HVertexStreamDeclaration stream_declaration, uint64_t name_hash, uint32_t element_count, Type type, bool normalize);
    void     DeleteVertexStreamDeclaration(HVertexStreamDeclaration stream_declaration);            // null: nothing

    // ------------------------------------------------------------------
    // Vertex declarations (made by the device: NewVertexDeclaration, graphics.h)

    void     DeleteVertexDeclaration(HVertexDeclaration vertex_declaration);                        // null: nothing
    uint32_t GetVertexDeclarationStride(HVertexDeclaration vertex_declaration);                     // 0 for null
    uint32_t GetVertexDeclarationStreamCount(HVertexDeclaration vertex_declaration);                // 0 for null
    bool     SetStreamOffset(HVertexDeclaration vertex_declaration, uint32_t stream_index, uint32_t offset); // false, unchanged, past the last stream
    uint32_t GetVertexStreamOffset(HVertexDeclaration vertex_declaration, uint64_t name_hash);      // byte offset of the first such stream; 0xffffffff when none
    void     HashVertexDeclaration(qeHashState32* state, HVertexDeclaration vertex_declaration);    // feeds the elements' bytes

    // ------------------------------------------------------------------
    // Attribute writing

    const uint32_t MAX_ATTRIBUTE_VALUE_BYTES = 16 * 4;   // the largest value: a 4x4 matrix of 4-byte elements

    uint8_t* FillVertexAttributeData(uint8_t* write_ptr, uint32_t first_vertex, uint32_t vertex_count, const WriteAttributeParams& params); // -> after the last byte written
    void     GetAttributeValues(const VertexAttribute& attribute, const uint8_t** out_values, uint32_t* out_size); // defaults and their byte size (0 without)
    // A `vertex_attribute` description's values as bytes of `data_type`:
    // binary_values as they lie in the description; long_values and
    // double_values converted (clamped to the type's range, truncated, never
    // scaled) into `scratch`, at most its room. Null, 0 without values, and
    // for numbers without scratch or with a data type outside 1..7.
    void     GetAttributeInfoValues(const qeGraphicsYDF::VertexAttribute& attribute, uint32_t data_type,
                                    uint8_t scratch[MAX_ATTRIBUTE_VALUE_BYTES], const uint8_t** out_values, uint32_t* out_size);
    float    LoadDataTypeAsFloat(uint32_t data_type, const void* value);                              // 0 outside 1..7
    uint8_t* StoreFloatAsDataType(void* write_ptr, float value, uint32_t data_type);                  // clamped, truncated; -> after the value; null outside 1..7
}
