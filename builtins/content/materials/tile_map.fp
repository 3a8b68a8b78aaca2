#version 330
// The tile's texel, tinted with premultiplied alpha like the blend modes
// tile maps draw with.
uniform sampler2D texture_sampler;
uniform vec4 tint;
in vec2 var_texcoord0;
out vec4 color;
void main()
{
    color = texture(texture_sampler, var_texcoord0) * vec4(tint.xyz * tint.w, tint.w);
}
