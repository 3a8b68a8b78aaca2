#version 330
// "tint" as an array: its first element's red drawn red (a material that
// gives "tint" one value gives the first element), the fourth's green green.
uniform vec4 gain;
uniform vec4 tint[4];
out vec4 color;
void main()
{
    color = vec4(tint[0].r, tint[3].g, 0.0, 1.0) + gain;
}
