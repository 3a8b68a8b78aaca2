#version 330
// The texel of the texture the render script binds, opaque.
uniform sampler2D texture_sampler;
in vec2 var_texcoord0;
out vec4 color;
void main()
{
    color = vec4(texture(texture_sampler, var_texcoord0).rgb, 1.0);
}
