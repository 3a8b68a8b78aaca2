#version 330
// The colour of the middle of the texture of "tex", opaque.
uniform sampler2D tex;
out vec4 color;
void main()
{
    color = vec4(texture(tex, vec2(0.5, 0.5)).rgb, 1.0);
}
