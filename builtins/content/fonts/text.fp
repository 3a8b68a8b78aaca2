#version 330
// A distance-field glyph: the face inside its edge, the outline out to the
// outline edge, the shadow out to the shadow edge, each in the layer its
// quad draws, smoothed over about a window pixel; premultiplied alpha, as
// text blends.
//
// A glyph's distance field falls to 0.5 a spread away from its outline, at
// the rim of its bitmap, while the glyph cache holds 0 around each bitmap.
// The smoothing comes from how fast the distance changes across each 2 x 2
// block of pixels, and blocks on a quad's edges sample past the bitmap:
// the distance is kept at 0.5 or above so that no such step reaches the
// smoothing. The face, outline and shadow edges lie above 0.5 (a dynamic
// font's always do), so no layer's coverage changes where the field is
// whole.
//
// A shadow edge above 1 is a hard shadow in the face's shape, written as
// edge * 0.5 + 1.5 (the glyph vertices do so for every one-channel glyph):
// read without that, no distance would ever reach it and no shadow would
// show.
uniform sampler2D texture_sampler;
in vec2 var_texcoord0;
in vec4 var_face_color;
in vec4 var_outline_color;
in vec4 var_shadow_color;
in vec4 var_sdf_params;
in vec3 var_layer_mask;
out vec4 color;

const float FAR_OUTSIDE = 0.5;

float coverage(float edge, float distance, float smoothing)
{
    return smoothstep(edge - smoothing, edge + smoothing, distance);
}

void main()
{
    float distance = max(texture(texture_sampler, var_texcoord0).x, FAR_OUTSIDE);
    float smoothing = max(fwidth(distance) * 0.75, 0.01);
    float face = coverage(var_sdf_params.x, distance, smoothing) * var_layer_mask.x;
    float outline = coverage(var_sdf_params.y, distance, smoothing) * var_layer_mask.y;
    float shadow_edge = var_sdf_params.w > 1.0 ? (var_sdf_params.w - 1.5) * 2.0 : var_sdf_params.w;
    float shadow = coverage(shadow_edge, distance, smoothing) * var_layer_mask.z;
    vec4 face_pm = vec4(var_face_color.rgb * var_face_color.a, var_face_color.a) * face;
    vec4 outline_pm = vec4(var_outline_color.rgb * var_outline_color.a, var_outline_color.a) * outline * (1.0 - face);
    vec4 shadow_pm = vec4(var_shadow_color.rgb * var_shadow_color.a, var_shadow_color.a) * shadow * (1.0 - max(face, outline));
    color = face_pm + outline_pm + shadow_pm;
}
