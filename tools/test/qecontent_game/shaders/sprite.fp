#version 330
in vec2 var_texcoord0;
out vec4 color_out;
uniform sampler2D texture_sampler;
// uniform sampler2D commented_out;
uniform Tint { vec4 tint; } t;
void main()
{
    color_out = texture(texture_sampler, var_texcoord0) * t.tint;
}
