#version 330
// "tint" as a matrix: green while it is zero, as it stays when every value
// given for it is a vector (those are skipped, with a warning).
uniform mat4 tint;
out vec4 color;
void main()
{
    color = vec4(0.0, 1.0 - tint[0][0], 0.0, 1.0);
}
