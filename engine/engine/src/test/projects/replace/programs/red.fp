#version 330
// Red, as strong as the red of the material's "tint".
uniform vec4 tint;
out vec4 color;
void main()
{
    color = vec4(tint.r, 0.0, 0.0, 1.0);
}
