#version 330
// The texel times the particle's colour, premultiplied by its alpha.
uniform sampler2D texture_sampler;
in vec2 var_texcoord0;
in vec4 var_color;
out vec4 out_color;
void main()
{
    vec4 c = texture(texture_sampler, var_texcoord0) * var_color;
    out_color = vec4(c.rgb * c.a, c.a);
}
