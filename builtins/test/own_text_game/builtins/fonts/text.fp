#version 330
// The face layer's quads filled whole with the face colour (the glyph
// cache is sampled only to keep the sampler in use: any value passes).
uniform sampler2D texture_sampler;
in vec2 var_texcoord0;
in vec4 var_face_color;
in float var_face_layer;
out vec4 color;
void main()
{
    float whole = step(-1.0, texture(texture_sampler, var_texcoord0).x);
    color = vec4(var_face_color.rgb, 1.0) * var_face_layer * whole;
}
