#version 330
// Four textures summed.
uniform sampler2D tex_a;
uniform sampler2D tex_b;
uniform sampler2D tex_c;
uniform sampler2D tex_d;
in vec2 var_texcoord0;
out vec4 color;
void main()
{
    color = texture(tex_a, var_texcoord0) + texture(tex_b, var_texcoord0) + texture(tex_c, var_texcoord0) + texture(tex_d, var_texcoord0);
}
