#version 330
// The texel tinted by the particle's colour.
uniform sampler2D texture_sampler;
in vec2 var_texcoord0;
in vec4 var_color;
out vec4 color;
void main()
{
    color = texture(texture_sampler, var_texcoord0) * var_color;
}
