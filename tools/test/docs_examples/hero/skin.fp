#version 330
uniform sampler2D albedo;
uniform sampler2D mirror;
in vec2 var_texcoord0;
out vec4 color;
void main()
{
    color = texture(albedo, var_texcoord0) * 0.75 + texture(mirror, var_texcoord0) * 0.25;
}
