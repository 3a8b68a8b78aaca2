#version 330
// The per-vertex tint as it is.
in vec4 var_tint;
out vec4 color;
void main()
{
    color = var_tint;
}
