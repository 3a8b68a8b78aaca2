#pragma once
// Materials: one linked graphics program with everything needed to draw
// with it, found by reflection and then adjusted by the material resource
// and the "material" script module.
//
// - Vertex attributes: one record per program attribute, with a semantic
//   and coordinate space from the attribute's well-known name, zero default
//   values, and vertex declarations built from them (split into per-vertex
//   and per-instance declarations when an attribute is per instance).
// - Constants and samplers: one constant per vector or matrix uniform, one
//   sampler per sampler uniform (indexed by texture unit), uniform locations
//   by name hash.
// - Tags: a sorted list of tag hashes registered in the render context under
//   a 32-bit key, matched against the render script's predicates.
//
// The material never owns its program. Names are 64-bit string hashes.
// Everything runs on the main thread.
#include <stdint.h>

#include <qesdk/graphics/graphics.h>
#include <qesdk/render/render.h>

namespace qeRender
{
    struct Material;
    typedef Material* HMaterial;

    struct Constant;
    struct Sampler;

    // The caller-side copy of a material's or compute program's sampler.
    struct SamplerInfo
    {
        uint64_t                  m_NameHash;
        qeGraphics::TextureType   m_Type;
        qeGraphics::HUniformLocation m_Location;
        qeGraphics::TextureWrap   m_UWrap;
        qeGraphics::TextureWrap   m_VWrap;
        qeGraphics::TextureWrap   m_WWrap;
        qeGraphics::TextureFilter m_MinFilter;
        qeGraphics::TextureFilter m_MagFilter;
        float                     m_MaxAnisotropy;
    };

    // A tag list as the render context stores it: count, then sorted hashes.
    struct MaterialTagList
    {
        uint32_t m_Count;
        uint64_t m_Tags[MAX_MATERIAL_TAG_COUNT];
    };

    // A predicate of a draw: sorted tag hashes, all of which a material must carry.
    struct Predicate
    {
        uint32_t m_TagCount;
        uint64_t m_Tags[MAX_MATERIAL_TAG_COUNT];
    };

    // What GetMaterialAttributeInfo finds for a name or an element name.
    struct MaterialAttributeInfo
    {
        uint64_t                           m_NameHash;
        const qeGraphics::VertexAttribute* m_Attribute;
        const uint8_t*                     m_Values;
        uint64_t                           m_ElementIds[4];
        uint32_t                           m_ElementIndex;   // 0 whole or x, 1 y, 2 z, 3 w
    };

    // An attribute override, shaped like the material description's vertex
    // attribute (the name may be null; the values are raw bytes of the data type).
    struct MaterialAttributeDesc
    {
        const char*    m_Name;
        uint64_t       m_NameHash;
        uint32_t       m_SemanticType;     // qeGraphics::SemanticType
        uint32_t       m_ElementCount;
        bool           m_Normalize;
        uint32_t       m_DataType;         // qeGraphics::VertexAttribute::DataType
        uint32_t       m_CoordinateSpace;  // qeGraphics::CoordinateSpace
        uint32_t       m_StepFunction;     // qeGraphics::VertexStepFunction
        uint32_t       m_VectorType;       // qeGraphics::VertexAttribute::VectorType
        const uint8_t* m_Values;
        uint32_t       m_ValuesSize;
    };

    // The material description's physically-based-rendering flags.
    struct MaterialPBRParameters
    {
        bool m_HasParameters;
        bool m_HasMetallicRoughness;
        bool m_HasSpecularGlossiness;
        bool m_HasClearcoat;
        bool m_HasTransmission;
        bool m_HasIor;
        bool m_HasSpecular;
        bool m_HasVolume;
        bool m_HasSheen;
        bool m_HasEmissiveStrength;
        bool m_HasIridescence;
    };

    // ------------------------------------------------------------------
    // Lifetime

    HMaterial NewMaterial(HRenderContext render_context, qeGraphics::HProgram program);  // null for a null program
    void     DeleteMaterial(HRenderContext render_context, HMaterial material);          // the program stays
    // After its program was rebuilt in place: the uniform, constant and
    // sampler tables are reflected again. With `keep_settings`, each
    // constant keeps its values and chosen type where the program still
    // has a uniform of its name and type, and each sampler its name and
    // settings at its unit where the program still has room and a uniform
    // of the name; without, they are as a new material's (the owner gives
    // them again). Attributes keep their layout.
    void     RefreshMaterialProgram(HMaterial material, bool keep_settings = true);

    // ------------------------------------------------------------------
    // Settings (material resource, "material" module)

    uint32_t SetMaterialTags(HMaterial material, uint32_t tag_count, const uint64_t* tags); // sorted, at most 32; -> key
    void     ClearMaterialTags(HMaterial material);                                       // key 0
    void     SetMaterialVertexSpace(HMaterial material, uint32_t vertex_space);           // 0 world, 1 local
    uint32_t GetMaterialVertexSpace(HMaterial material);
    void     SetMaterialPBRParameters(HMaterial material, const MaterialPBRParameters& parameters);
    void     GetMaterialPBRParameters(HMaterial material, MaterialPBRParameters* out_parameters);
    void     SetMaterialConstant(HMaterial material, uint64_t name_hash, const qeVMath::Vector4* values, uint32_t count); // at most the constant's count
    void     SetMaterialConstantType(HMaterial material, uint64_t name_hash, uint32_t constant_type);
    bool     SetMaterialSampler(HMaterial material, uint64_t name_hash, uint32_t unit, qeGraphics::TextureWrap u_wrap, qeGraphics::TextureWrap v_wrap,
                                qeGraphics::TextureWrap w_wrap, qeGraphics::TextureFilter min_filter, qeGraphics::TextureFilter mag_filter, float max_anisotropy);
    bool     SetMaterialSamplerSameWrap(HMaterial material, uint64_t name_hash, uint32_t unit, qeGraphics::TextureWrap u_wrap, qeGraphics::TextureWrap v_wrap,
                                        qeGraphics::TextureFilter min_filter, qeGraphics::TextureFilter mag_filter, float max_anisotropy); // w wrap = u wrap
    void     SetMaterialAttributes(HMaterial material, const MaterialAttributeDesc* attributes, uint32_t attribute_count);

    // ------------------------------------------------------------------
    // Queries

    qeGraphics::HProgram GetMaterialProgram(HMaterial material);
    HRenderContext GetMaterialRenderContext(HMaterial material);
    uint32_t GetMaterialTagListKey(HMaterial material);
    qeGraphics::HVertexDeclaration GetMaterialVertexDeclaration(HMaterial material);                   // every attribute
    qeGraphics::HVertexDeclaration GetMaterialVertexDeclarationForStep(HMaterial material, uint32_t step_function); // 0 or 1 (asserted)
    uint32_t GetMaterialVertexAttributeMask(HMaterial material);                                        // semantic bits
    void     GetMaterialAttributes(HMaterial material, const qeGraphics::VertexAttribute** out_attributes, uint32_t* out_count);
    void     GetMaterialProgramAttributes(HMaterial material, const qeGraphics::VertexAttribute** out_attributes, uint32_t* out_count);
    uint8_t  GetMaterialAttributeIndex(HMaterial material, uint64_t name_hash);                         // 255 when absent
    bool     GetMaterialAttributeInfo(HMaterial material, uint64_t name_hash, MaterialAttributeInfo* out_info); // name or element name
    void     GetMaterialAttributeValues(HMaterial material, uint32_t index, const uint8_t** out_values, uint32_t* out_size);
    bool     MaterialHasSkinningAttributes(HMaterial material);
    bool     MaterialHasPoseMatrixCache(HMaterial material);
    bool     MaterialHasMorphTargetsSampler(HMaterial material);
    bool     MaterialHasInstancedMorphWeights(HMaterial material);
    bool     GetMaterialConstant(HMaterial material, uint64_t name_hash, Constant** out_constant);
    bool     GetMaterialConstantUniformType(HMaterial material, uint64_t name_hash, qeGraphics::Type* out_type); // TYPE_FLOAT_VEC4 or TYPE_FLOAT_MAT4; false when absent
    uint32_t GetMaterialConstantCount(HMaterial material);
    bool     GetMaterialConstantNameHash(HMaterial material, uint32_t index, uint64_t* out_name_hash);
    // Whole constant: element index -1 and the element hashes; "<name>.x" ..
    // ".w": element index 0..3 (element hashes untouched). Count in Vector4.
    bool     GetMaterialConstantInfo(HMaterial material, uint64_t name_hash, uint64_t* out_constant_id, uint64_t out_element_ids[4], int32_t* out_element_index, uint16_t* out_value_count);
    qeGraphics::HUniformLocation GetMaterialUniformLocation(HMaterial material, uint64_t name_hash); // INVALID_UNIFORM_LOCATION (-1) when absent
    Sampler* GetMaterialSampler(HMaterial material, uint32_t unit);                                      // null past the last sampler
    uint32_t GetMaterialSamplerCount(HMaterial material);
    uint64_t GetMaterialSamplerNameHash(HMaterial material, uint32_t unit);                              // 0 past the last sampler
    int32_t  GetMaterialSamplerUnit(HMaterial material, uint64_t name_hash);                             // -1 when none
    bool     GetMaterialSamplerInfo(HMaterial material, uint32_t unit, SamplerInfo* out_info);          // false past the last sampler
    bool     GetSamplerInfo(const Sampler* sampler, SamplerInfo* out_info);                             // false for null pointers (any program's sampler)
    bool     GetMaterialLightBuffer(HMaterial material, uint16_t* out_set, uint16_t* out_binding, uint16_t* out_light_count); // false when the program has none

    // ------------------------------------------------------------------
    // Drawing (the render context)

    // Uploads every constant at its location; one whose type does not fit
    // its uniform (a vector type on a mat4, a matrix type on a vec4) is
    // skipped with a warning.
    void     ApplyMaterialConstants(HRenderContext render_context, HMaterial material, const DrawObject* draw_object);
    void     ApplyMaterialSampler(HRenderContext render_context, HMaterial material, uint32_t unit, qeGraphics::HTexture texture); // one native object at a unit
    uint32_t RegisterMaterialTagList(HRenderContext render_context, uint32_t tag_count, const uint64_t* tags);   // -> key
    void     GetMaterialTagList(HRenderContext render_context, uint32_t key, MaterialTagList* out_list);         // count 0 (logged) for an unknown key
    bool     MatchMaterialTags(uint32_t material_tag_count, const uint64_t* material_tags, const Predicate& predicate);
    bool     ValidateTextureForSampler(qeGraphics::HContext graphics_context, qeGraphics::HTexture texture, const Sampler* sampler, uint32_t unit);
}
