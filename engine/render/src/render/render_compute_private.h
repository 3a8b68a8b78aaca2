#pragma once
// The compute program record, for the files of the renderer that dispatch it.
#include <qesdk/render/compute.h>

#include "render_program.h"

namespace qeRender
{
    enum ComputeProgramFlags : uint8_t
    {
        COMPUTE_PROGRAM_FLAG_HAS_LIGHT_BUFFER = 1 << 0,
    };

    struct ComputeProgram
    {
        HRenderContext         m_RenderContext;
        qeGraphics::HProgram   m_Program;                 // not owned
        qeArray<ConstantEntry> m_Constants;               // owned constants
        qeArray<Sampler>       m_Samplers;                // indexed by texture unit
        UniformLocationTable   m_NameHashToLocation;
        uint16_t               m_LightBufferSet;
        uint16_t               m_LightBufferBinding;
        uint16_t               m_LightCount;
        uint8_t                m_Flags;                   // ComputeProgramFlags
    };
}
