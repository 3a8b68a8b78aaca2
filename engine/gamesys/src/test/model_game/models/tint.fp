#version 330
// The first texture times the per-vertex tint.
uniform sampler2D tex_a;
in vec2 var_texcoord0;
in vec4 var_tint;
out vec4 color;
void main()
{
    color = texture(tex_a, var_texcoord0) * var_tint;
}
