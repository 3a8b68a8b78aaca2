#version 330
uniform sampler2D first;
uniform sampler2D second;
in vec2 var_texcoord0;
out vec4 color;
void main()
{
    color = vec4(0.5 * texture(first, var_texcoord0).rgb + 0.5 * texture(second, var_texcoord0).rgb, 1.0);
}
