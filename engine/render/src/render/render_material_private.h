#pragma once
// The material record, for the files of the renderer that draw with it.
#include <qesdk/render/material.h>

#include "render_program.h"

namespace qeRender
{
    // Per attribute, beside its vertex attribute record.
    struct MaterialAttribute
    {
        uint64_t m_ElementIds[4];   // "<name>.x" .. ".w" hashes; 0 until an override names the attribute
        int32_t  m_Location;        // program attribute location
        uint16_t m_ValueIndex;      // byte offset of the default values in m_MaterialAttributeValues
        uint16_t m_ValueCount;      // the program's value count (array size)
    };

    enum MaterialFlags : uint8_t
    {
        MATERIAL_FLAG_HAS_LIGHT_BUFFER       = 1 << 0,
        MATERIAL_FLAG_INSTANCING_SUPPORTED   = 1 << 1,
        MATERIAL_FLAG_HAS_SKIN_ATTRIBUTES    = 1 << 2,
        MATERIAL_FLAG_HAS_POSE_MATRIX_CACHE  = 1 << 3,
        MATERIAL_FLAG_HAS_MORPH_TARGETS      = 1 << 4,
        MATERIAL_FLAG_INSTANCED_MORPH_WEIGHTS= 1 << 5,
    };

    // Invariants: attribute records, infos and default values describe the
    // same attributes in the same order; each record's m_Values points at
    // m_MaterialAttributeValues + its info's m_ValueIndex, and the offsets
    // are running sums of element count x data type size.
    struct Material
    {
        HRenderContext                        m_RenderContext;
        qeGraphics::HProgram                  m_Program;
        qeGraphics::HVertexDeclaration        m_VertexDeclaration;            // every attribute
        qeGraphics::HVertexDeclaration        m_VertexDeclarationPerVertex;   // only when split
        qeGraphics::HVertexDeclaration        m_VertexDeclarationPerInstance; // only when split
        uint32_t                              m_VertexAttributeMask;
        UniformLocationTable                  m_NameHashToLocation;
        qeArray<qeGraphics::VertexAttribute>  m_MaterialAttributes;
        qeArray<MaterialAttribute>            m_MaterialProgramAttributeInfos;
        qeArray<uint8_t>                      m_MaterialAttributeValues;
        qeArray<ConstantEntry>                m_Constants;
        qeArray<Sampler>                      m_Samplers;
        MaterialPBRParameters                 m_PBRParameters;
        uint32_t                              m_TagListKey;
        uint32_t                              m_VertexSpace;
        uint16_t                              m_LightBufferSet;
        uint16_t                              m_LightBufferBinding;
        uint16_t                              m_LightCount;
        uint8_t                               m_Flags;                          // MaterialFlags
    };

    // Rebuilds the three declarations and the semantic mask from the attributes.
    void BuildMaterialVertexDeclarations(HMaterial material);
}
