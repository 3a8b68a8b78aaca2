#version 330
// The fragment stage of the material example.
uniform sampler2D tex;
uniform vec4 tint;
in vec2 var_texcoord0;
out vec4 color;
void main()
{
    color = texture(tex, var_texcoord0) * vec4(tint.xyz * tint.w, tint.w);
}
