#version 330
uniform sampler2D tex0;
in vec2 var_texcoord0;
out vec4 color;
void main()
{
    color = texture(tex0, var_texcoord0);
}
