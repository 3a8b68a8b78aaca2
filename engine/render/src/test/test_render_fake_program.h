#pragma once
// A program head whose only content is its uniform list: what the tests of
// uniform tables and compute programs build their programs from (uniform
// reflection is read from the head, so no device is needed).
#include <stdlib.h>
#include <string.h>

#include <graphics/graphics_shader_private.h>
#include <qesdk/ylib/hash.h>

namespace qeRenderTest
{
    class FakeProgram
    {
    public:
        FakeProgram() : m_Program(new qeGraphics::Program()) {}
        ~FakeProgram()
        {
            qeGraphics::DestroyProgramReflection(m_Program);
            delete m_Program;
        }
        FakeProgram(const FakeProgram&) = delete;
        FakeProgram& operator=(const FakeProgram&) = delete;

        FakeProgram& Add(const char* name, qeGraphics::Type type, qeGraphics::HUniformLocation location, uint32_t count = 1)
        {
            qeGraphics::Uniform uniform;
            uniform.m_Name = strdup(name);
            uniform.m_NameHash = qeHashString64(name);
            uniform.m_Location = location;
            uniform.m_Type = type;
            uniform.m_Count = count;
            if (m_Program->m_Uniforms.Full())
                m_Program->m_Uniforms.OffsetCapacity(8);
            m_Program->m_Uniforms.Push(uniform);
            return *this;
        }
        qeGraphics::HProgram Get() { return m_Program; }

    private:
        qeGraphics::Program* m_Program;
    };
}
