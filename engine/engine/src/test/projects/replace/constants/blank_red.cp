#version 430
// A program without "colour": fills "target" red ("other" is zero).
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;
uniform vec4 other;
layout(rgba32f) uniform writeonly image2D target;
void main()
{
    imageStore(target, ivec2(gl_GlobalInvocationID.xy), vec4(1.0 - other.r, 0.0, 0.0, 1.0));
}
