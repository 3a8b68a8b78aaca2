#version 430
layout(local_size_x = 8, local_size_y = 4) in;
layout(std430, binding = 3) buffer Pixels { vec4 values[]; };
uniform Params { vec4 strength; } params;
uniform float plain_scale;
void main()
{
    values[gl_GlobalInvocationID.x] *= params.strength * plain_scale;
}
