#version 330
// The colour of "tint" (the material's red, or what a script set).
uniform vec4 tint;
out vec4 color;
void main()
{
    color = vec4(tint.rgb, 1.0);
}
