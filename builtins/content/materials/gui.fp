#version 330
// The texel times the vertex colour; the colour's alpha scales its rgb too,
// for the premultiplied blending GUI nodes draw with.
uniform sampler2D texture_sampler;
in vec2 var_texcoord0;
in vec4 var_color;
out vec4 color;
void main()
{
    vec4 color_pm = vec4(var_color.xyz * var_color.w, var_color.w);
    color = texture(texture_sampler, var_texcoord0) * color_pm;
}
