#version 330
// The texel times the particle's colour; the colour's alpha scales its rgb
// too, for the premultiplied blending particles draw with (an added
// particle fades with its alpha).
uniform sampler2D texture_sampler;
in vec2 var_texcoord0;
in vec4 var_color;
out vec4 color;
void main()
{
    color = texture(texture_sampler, var_texcoord0) * vec4(var_color.xyz * var_color.w, var_color.w);
}
