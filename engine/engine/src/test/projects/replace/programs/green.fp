#version 330
// What replaces red.fp: green, as strong as the green of "tint". A sampler
// and a constant the material never names come first, so every uniform
// lies elsewhere than in the program it replaces (and "gain", zero, keeps
// the spare texel out of the colour).
uniform sampler2D spare;
uniform vec4 gain;
uniform vec4 tint;
out vec4 color;
void main()
{
    color = vec4(0.0, tint.g, 0.0, 1.0) + texture(spare, vec2(0.5)) * gain;
}
