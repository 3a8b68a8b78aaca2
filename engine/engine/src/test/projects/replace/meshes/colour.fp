#version 330
// The vertex colour as it is.
in vec4 var_color;
out vec4 out_color;
void main()
{
    out_color = var_color;
}
