#version 330
// The material's paint colour, opaque.
uniform vec4 paint;
out vec4 out_color;
void main()
{
    out_color = vec4(paint.rgb, 1.0);
}
