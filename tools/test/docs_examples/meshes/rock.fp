#version 330
uniform sampler2D tex0;
in vec4 var_color;
out vec4 color;
void main()
{
    color = texture(tex0, vec2(0.5)) * var_color;
}
