#version 330
// What replaces tint.fp first: reads "tint2" only, its blue drawn green
// (the material's blue: green). "spare" (zero) comes first, so no uniform
// lies where the old program had one.
uniform vec4 spare;
uniform vec4 tint2;
out vec4 color;
void main()
{
    color = vec4(tint2.r, tint2.b, 0.0, 1.0) + spare;
}
