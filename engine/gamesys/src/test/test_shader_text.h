// Shader programs written as protobuf text for the tests: GLSL sources
// quoted into a `shader_desc` (graphics_ydf.proto) that protoc encodes.
#pragma once

#include <string>

namespace qeShaderTextTest
{
    // A GLSL source as a protobuf text string.
    inline std::string Quote(const char* source)
    {
        std::string out = "\"";
        for (const char* c = source; *c; ++c)
        {
            if (*c == '\n')
                out += "\\n";
            else if (*c == '"' || *c == '\\')
                out += std::string("\\") + *c;
            else
                out += *c;
        }
        return out + "\"";
    }

    inline std::string GraphicsProgramText(const char* vertex, const char* fragment)
    {
        return "shaders { shader_type: SHADER_TYPE_VERTEX language: LANGUAGE_GLSL_SM330 source: " + Quote(vertex) + " }\n"
               "shaders { shader_type: SHADER_TYPE_FRAGMENT language: LANGUAGE_GLSL_SM330 source: " + Quote(fragment) + " }\n"
               "vertex_program: \"quad.vp\" fragment_program: \"quad.fp\"\n";
    }

    inline std::string ComputeProgramText(const char* compute)
    {
        return "shaders { shader_type: SHADER_TYPE_COMPUTE language: LANGUAGE_GLSL_SM430 source: " + Quote(compute) + " }\n"
               "compute_program: \"fill.cp\"\n";
    }
}
