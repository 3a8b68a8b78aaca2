#version 430
// What replaces fill.cp: fills "target" with the colour's red as green and
// its green as red. A constant the description never names comes first,
// so "colour" lies elsewhere than in the program it replaces ("gain" is
// zero).
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;
uniform vec4 gain;
layout(rgba32f) uniform writeonly image2D target;
uniform vec4 colour;
void main()
{
    imageStore(target, ivec2(gl_GlobalInvocationID.xy), vec4(colour.g, colour.r, colour.b, 1.0) + gain);
}
