#version 330
// A distance-field glyph: the face inside its edge, the outline out to the
// outline edge, the shadow out to the shadow edge, each in the layer its
// quad draws, smoothed over about a window pixel; premultiplied alpha, as
// text blends.
uniform sampler2D texture_sampler;
in vec2 var_texcoord0;
in vec4 var_face_color;
in vec4 var_outline_color;
in vec4 var_shadow_color;
in vec4 var_sdf_params;
in vec3 var_layer_mask;
out vec4 color;

float coverage(float edge, float distance, float smoothing)
{
    return smoothstep(edge - smoothing, edge + smoothing, distance);
}

void main()
{
    float distance = texture(texture_sampler, var_texcoord0).x;
    float smoothing = max(fwidth(distance) * 0.75, 0.01);
    float face = coverage(var_sdf_params.x, distance, smoothing) * var_layer_mask.x;
    float outline = coverage(var_sdf_params.y, distance, smoothing) * var_layer_mask.y;
    float shadow = coverage(var_sdf_params.w, distance, smoothing) * var_layer_mask.z;
    vec4 face_pm = vec4(var_face_color.rgb * var_face_color.a, var_face_color.a) * face;
    vec4 outline_pm = vec4(var_outline_color.rgb * var_outline_color.a, var_outline_color.a) * outline * (1.0 - face);
    vec4 shadow_pm = vec4(var_shadow_color.rgb * var_shadow_color.a, var_shadow_color.a) * shadow * (1.0 - max(face, outline));
    color = face_pm + outline_pm + shadow_pm;
}
