#version 430
// "colour" as a matrix: red while it is zero, as it stays when every value
// given for it is a vector (those are skipped, with a warning).
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;
layout(rgba32f) uniform writeonly image2D target;
uniform mat4 colour;
void main()
{
    imageStore(target, ivec2(gl_GlobalInvocationID.xy), vec4(1.0 - colour[0][0], 0.0, 0.0, 1.0));
}
