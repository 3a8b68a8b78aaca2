#version 330
// A program without "tint" or "tint2": red (its "other" is zero).
uniform vec4 other;
out vec4 color;
void main()
{
    color = vec4(1.0 - other.r, 0.0, 0.0, 1.0);
}
