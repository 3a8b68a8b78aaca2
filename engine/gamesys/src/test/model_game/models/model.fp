#version 330
// Two textures added; their samplers are declared in the opposite order of
// the material's sampler list.
uniform sampler2D tex_b;
uniform sampler2D tex_a;
in vec2 var_texcoord0;
out vec4 color;
void main()
{
    color = texture(tex_a, var_texcoord0) + texture(tex_b, var_texcoord0);
}
