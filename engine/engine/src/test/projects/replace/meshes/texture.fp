#version 330
// The colour of the middle of the texture, opaque.
uniform sampler2D tex;
out vec4 out_color;
void main()
{
    out_color = vec4(texture(tex, vec2(0.5, 0.5)).rgb, 1.0);
}
