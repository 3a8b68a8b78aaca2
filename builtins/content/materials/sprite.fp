#version 330
// The texel, tinted; the tint's alpha scales the colour too, for the
// premultiplied blending sprites draw with.
uniform sampler2D texture_sampler;
uniform vec4 tint;
in vec2 var_texcoord0;
out vec4 color;
void main()
{
    vec4 tint_pm = vec4(tint.xyz * tint.w, tint.w);
    color = texture(texture_sampler, var_texcoord0) * tint_pm;
}
