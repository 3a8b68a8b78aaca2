#version 330
// The material's paint colour wherever the texture is not transparent.
uniform sampler2D texture_sampler;
uniform vec4 paint;
in vec2 var_texcoord0;
out vec4 color;
void main()
{
    color = vec4(paint.rgb, 1.0) * texture(texture_sampler, var_texcoord0).a;
}
