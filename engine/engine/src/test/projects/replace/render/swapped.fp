#version 330
// What replaces paint.fp: the paint's red drawn green, its green red. A
// sampler and a constant the material never names come first, so "paint"
// lies elsewhere than in the program it replaces (and "gain", zero, keeps
// the spare texel out of the colour).
uniform sampler2D spare;
uniform vec4 gain;
uniform vec4 paint;
out vec4 color;
void main()
{
    color = vec4(paint.g, paint.r, paint.b, 1.0) + texture(spare, vec2(0.5)) * gain;
}
