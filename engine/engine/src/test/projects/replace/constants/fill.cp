#version 430
// Fills the image bound to "target" with "colour" (the description's red,
// or what a script or the render script's buffer gives), one texel an
// invocation.
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;
layout(rgba32f) uniform writeonly image2D target;
uniform vec4 colour;
void main()
{
    imageStore(target, ivec2(gl_GlobalInvocationID.xy), vec4(colour.rgb, 1.0));
}
