#version 330
// A white surface lit by the ambient and directional lights of the game.
struct Light
{
    vec4 position;
    vec4 color;
    vec4 direction_range;
    vec4 params;
};
uniform LightBuffer
{
    vec4 light_info;
    Light lights[8];
};
in vec3 var_normal;
out vec4 color;
void main()
{
    vec3 n = normalize(var_normal);
    vec3 light = light_info.rgb;
    int count = min(int(light_info.w), 8);
    for (int i = 0; i < count; ++i)
        light += lights[i].color.rgb * lights[i].params.y * max(dot(n, -lights[i].direction_range.xyz), 0.0);
    color = vec4(min(light, vec3(1.0)), 1.0);
}
