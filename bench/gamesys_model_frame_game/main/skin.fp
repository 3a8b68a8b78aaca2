#version 330
// Darker at the root, lighter at the tip.
in float var_shade;
out vec4 color;
void main()
{
    color = vec4(0.9, 0.6, 0.2, 1.0) * var_shade;
}
