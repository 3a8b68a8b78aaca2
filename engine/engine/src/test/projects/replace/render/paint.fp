#version 330
// Everything in the material's paint colour, opaque.
uniform vec4 paint;
out vec4 color;
void main()
{
    color = vec4(paint.rgb, 1.0);
}
