#version 330
// A glyph's face in the material's paint colour, opaque.
uniform sampler2D texture_sampler;
uniform vec4 paint;
in vec2 var_texcoord0;
in vec4 var_sdf_params;
in vec3 var_layer_mask;
out vec4 color;
void main()
{
    float face = step(var_sdf_params.x, texture(texture_sampler, var_texcoord0).x) * var_layer_mask.x;
    color = vec4(paint.rgb, 1.0) * face;
}
