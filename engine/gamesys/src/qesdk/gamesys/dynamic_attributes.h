#pragma once
// Dynamic vertex attributes: the values a script sets on one component for
// a vertex attribute of its material ("go.set" of the attribute's name or
// of one element, "tint.x"), kept per component world, and the merge of
// material defaults, resource overrides and those values into the
// attribute list the vertex writer consumes.
//
// Precedence at a draw: a component's dynamic value beats its resource's
// override, which beats the material's default.
//
// A component keeps a 16-bit entry index into its world's pool
// (INVALID_DYNAMIC_ATTRIBUTE_INDEX while it has none). An entry holds one
// item per attribute set on the component: the attribute's name hash and
// its values as 16 floats (enough for a 4x4 matrix). Matrices of 2x2 and
// 3x3 are stored packed (their n x n values row by row); they are expanded
// to 4x4 by placing that block in the top-left of an identity matrix.
// Main thread only.
#include <stdint.h>

#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/graphics/graphics_types.h>
#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/render/material.h>
#include <qesdk/ylib/object_pool.h>

namespace qeGraphicsYDF
{
    struct VertexAttribute;
}

namespace qeGameSystem
{
    const uint16_t INVALID_DYNAMIC_ATTRIBUTE_INDEX = 0xffff;
    const uint32_t DYNAMIC_ATTRIBUTE_GROW = 16;       // entries added when a pool is full
    const uint32_t MAX_DYNAMIC_ATTRIBUTE_ENTRIES = 65535; // a pool's capacity stays below this

    struct DynamicAttributeItem
    {
        uint64_t m_NameHash;
        float    m_Values[16];
        // The values in the attribute's data type, refreshed when a draw
        // merges them into an attribute that is not stored as floats.
        uint8_t  m_Packed[16 * sizeof(float)];
    };

    struct DynamicAttributeEntry
    {
        DynamicAttributeItem* m_Items;   // owned
        uint8_t               m_Count;   // at most 255 attributes per component
    };

    // One per component world.
    struct DynamicAttributePool
    {
        qeObjectPool<DynamicAttributeEntry> m_Entries;
    };

    // Finds the resource's override of an attribute (a component callback):
    // true with the `vertex_attribute` of that name hash.
    typedef bool (*FindResourceAttributeFn)(void* user_data, uint64_t name_hash, const qeGraphicsYDF::VertexAttribute** out_attribute);

    // The pool
    void InitDynamicAttributePool(DynamicAttributePool* pool, uint32_t capacity);
    void DestroyDynamicAttributePool(DynamicAttributePool* pool);                 // frees every entry's items
    void FreeDynamicAttributeInfo(DynamicAttributePool* pool, uint16_t index);    // an entry and its items; INVALID index ignored

    // Properties. The id is an attribute's name or one of its element names
    // (".x" to ".w"). NOT_FOUND when the material has no such attribute;
    // UNSUPPORTED_TYPE for a variant the attribute cannot take (a matrix
    // attribute takes a whole MATRIX4 only; others a NUMBER per element, or
    // a NUMBER, VECTOR3 or VECTOR4 whole); UNSUPPORTED_VALUE (logged) when
    // the pool cannot grow or the component has 255 attributes already.
    // Nothing changes on failure. `out_attribute` may be null.
    qeGameObject::PropertyResult SetDynamicAttributeProperty(DynamicAttributePool* pool, uint16_t* in_out_index, qeRender::HMaterial material,
                                                             uint64_t property_id, const qeGameObject::PropertyVariant& variant,
                                                             FindResourceAttributeFn find_resource_attribute, void* user_data,
                                                             const qeGraphics::VertexAttribute** out_attribute);
    // The dynamic value, else the resource's override, else the material's
    // default: an element as a NUMBER; a whole scalar as a NUMBER, two and
    // three components as a VECTOR3 (z 0 for two), four as a VECTOR4, a
    // matrix as a MATRIX4.
    qeGameObject::PropertyResult GetDynamicAttributeProperty(const DynamicAttributePool* pool, uint16_t index, qeRender::HMaterial material,
                                                             uint64_t property_id, qeGameObject::PropertyValue& out_value,
                                                             FindResourceAttributeFn find_resource_attribute, void* user_data);

    // Attribute lists for the vertex writer. An out record's array must be
    // writable and hold at least the infos copied into it.
    void GetMaterialAttributeInfos(qeRender::HMaterial material, qeGraphics::HVertexDeclaration vertex_declaration,
                                   qeGraphics::VertexAttributeInfos* in_out_infos);       // points at (or copies) the material's infos
    void CopyAttributeInfos(qeGraphics::VertexAttributeInfos* destination, const qeGraphics::VertexAttributeInfos& source,
                            uint32_t default_coordinate_space);                             // COORDINATE_SPACE_DEFAULT takes the default
    // The material's infos with the component's values merged in (no
    // allocation but the growth of a process-wide buffer). A resource
    // override given as numbers is converted to the attribute's data type
    // into that buffer, valid until the next call. A resource override is
    // used only when it holds every value the writer reads; a shorter one
    // leaves the default.
    void ApplyAttributeOverrides(DynamicAttributePool* pool, uint16_t index, const qeGraphicsYDF::VertexAttribute* resource_attributes,
                                 uint32_t resource_attribute_count, const qeGraphics::VertexAttributeInfos& material_infos,
                                 qeGraphics::VertexAttributeInfos* out_infos, uint32_t default_coordinate_space); // pool may be null
    int32_t FindVertexAttributeIndex(const qeGraphicsYDF::VertexAttribute* attributes, uint32_t count, uint64_t name_hash); // -1 when absent
    // A process-wide record whose array holds at least `count` infos (it
    // grows to exactly that and never shrinks); valid until the next call.
    qeGraphics::VertexAttributeInfos* GetAttributeInfoScratch(uint32_t count);

    // Values as floats: `count` values of `data_type` read from `bytes`
    // (only as many as `size` holds; the rest of the 16 are 0).
    void ReadAttributeFloats(const uint8_t* bytes, uint32_t size, uint32_t data_type, uint32_t count, float out_values[16]);
    void ExpandAttributeMatrix(uint32_t vector_type, const float* values, float out_matrix[16]);   // 2x2, 3x3 or 4x4 to 4x4
    void PackAttributeMatrix(uint32_t vector_type, const float matrix[16], float out_values[16]);  // top-left n x n, row by row
}
