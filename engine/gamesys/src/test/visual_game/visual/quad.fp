#version 330
// The texture bound to "tex", unchanged.
uniform sampler2D tex;
in vec2 var_texcoord0;
out vec4 color;
void main()
{
    color = texture(tex, var_texcoord0);
}
