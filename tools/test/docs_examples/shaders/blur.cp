#version 430
// The compute stage of the compute example.
layout(local_size_x = 8, local_size_y = 8) in;
uniform vec4 radius;
layout(rgba8, binding = 0) uniform image2D picture;
void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    imageStore(picture, p, imageLoad(picture, p) * radius.x);
}
