#version 330
// What replaces sampled_red.fp: the red of the texel times the green of
// "tint", drawn green. A sampler and a constant the material never names
// come first, so the texture's sampler and "tint" lie elsewhere (and
// "gain", zero, keeps the spare texel out of the colour).
uniform sampler2D spare;
uniform vec4 gain;
uniform sampler2D texture_sampler;
uniform vec4 tint;
in vec2 var_texcoord0;
out vec4 color;
void main()
{
    color = vec4(0.0, texture(texture_sampler, var_texcoord0).r * tint.g, 0.0, 1.0) + texture(spare, var_texcoord0) * gain;
}
