#pragma once
// A Lua source made from text, named like a render script file: what the
// render script tests load their scripts from.
#include <string.h>

#include <string>

#include "lua_source_ydf.h"

namespace qeRenderScriptTest
{
    struct Source
    {
        Source(const std::string& text, const char* file_name = "/render/test.render_script")
        : m_Text(text), m_FileName(file_name)
        {
            memset(&m_Source, 0, sizeof(m_Source));
            m_Source.m_Script.m_Data = (uint8_t*) m_Text.data();
            m_Source.m_Script.m_Count = (uint32_t) m_Text.size();
            m_Source.m_Filename = m_FileName.c_str();
        }
        Source(const Source&) = delete;
        Source& operator=(const Source&) = delete;
        const qeScriptYDF::LuaSource* Get() const { return &m_Source; }

        std::string            m_Text;
        std::string            m_FileName;
        qeScriptYDF::LuaSource m_Source;
    };

    inline bool Contains(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }
}
