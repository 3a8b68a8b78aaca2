#version 330
// The red of the texel (the red picture: 1) times the red of "tint", drawn
// red.
uniform sampler2D texture_sampler;
uniform vec4 tint;
in vec2 var_texcoord0;
out vec4 color;
void main()
{
    color = vec4(texture(texture_sampler, var_texcoord0).r * tint.r, 0.0, 0.0, 1.0);
}
