#version 330
// A distance-field glyph: the face inside its edge, the outline out to the
// outline edge, the shadow out to the shadow edge, each in the layer its
// quad draws, smoothed over about a window pixel; premultiplied alpha, as
// text blends.
//
// The glyph cache holds the face's distance in red and the shadow's in
// blue. A font with a shadow blur has three-channel glyphs whose blue is the
// face's distance rescaled so that the face edge value (0.75) lies on the
// outline's outer edge (the face's, without an outline); one-channel glyphs
// are uploaded into all three channels, so their blue is the face's
// distance.
//
// A glyph's distance field falls to 0.5 a spread away from its outline, at
// the rim of its bitmap, while the glyph cache holds 0 around each bitmap.
// The smoothing comes from how fast the distance changes across each 2 x 2
// block of pixels, and blocks on a quad's edges sample past the bitmap:
// the distances are kept at 0.5 or above so that no such step reaches the
// smoothing. The face, outline and shadow edges lie above 0.5 (a dynamic
// font's always do), so no layer's coverage changes where the field is
// whole.
//
// The shadow's edge (w) lies in blue: one below 0.75 is a blur, the shadow
// whole at 0.75 and fading out to the edge; one at 0.75 or above is cut
// like the face. A w above 1 stands for the edge (w - 1.5) * 2, as every
// one-channel glyph and every shadow without blur carry it. A three-channel
// glyph's blue stops at 0.75 (the byte 191) inside the outline, so the
// shadow is whole by then: smoothing past it would leave it half
// transparent.
uniform sampler2D texture_sampler;
in vec2 var_texcoord0;
in vec4 var_face_color;
in vec4 var_outline_color;
in vec4 var_shadow_color;
in vec4 var_sdf_params;
in vec3 var_layer_mask;
out vec4 color;

const float FAR_OUTSIDE = 0.5;
const float SHADOW_TOP = 191.0 / 255.0;

float smoothing_of(float distance)
{
    return max(fwidth(distance) * 0.75, 0.01);
}

float coverage(float edge, float distance, float smoothing)
{
    return smoothstep(edge - smoothing, edge + smoothing, distance);
}

void main()
{
    vec3 texel = texture(texture_sampler, var_texcoord0).xyz;
    float distance = max(texel.x, FAR_OUTSIDE);
    float smoothing = smoothing_of(distance);
    float face = coverage(var_sdf_params.x, distance, smoothing) * var_layer_mask.x;
    float outline = coverage(var_sdf_params.y, distance, smoothing) * var_layer_mask.y;
    float shadow_distance = max(texel.z, FAR_OUTSIDE);
    float shadow_smoothing = smoothing_of(shadow_distance);
    float shadow_edge = var_sdf_params.w > 1.0 ? (var_sdf_params.w - 1.5) * 2.0 : var_sdf_params.w;
    float shadow_whole = shadow_edge > var_sdf_params.x ? shadow_edge + shadow_smoothing
                                                        : min(var_sdf_params.x + shadow_smoothing, SHADOW_TOP);
    float shadow = smoothstep(shadow_edge - shadow_smoothing, shadow_whole, shadow_distance) * var_layer_mask.z;
    vec4 face_pm = vec4(var_face_color.rgb * var_face_color.a, var_face_color.a) * face;
    vec4 outline_pm = vec4(var_outline_color.rgb * var_outline_color.a, var_outline_color.a) * outline * (1.0 - face);
    vec4 shadow_pm = vec4(var_shadow_color.rgb * var_shadow_color.a, var_shadow_color.a) * shadow * (1.0 - max(face, outline));
    color = face_pm + outline_pm + shadow_pm;
}
