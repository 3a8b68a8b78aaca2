#pragma once
// Lights: the "lightc" resource (a tagged key/value description registered
// as a light prototype in the render context) and the light component, which
// owns one light instance, follows its game object and marks its light in
// use every rendered frame, so that the "LightBuffer" block of a frame holds
// exactly the lights of the live, updated components.
#include <stdint.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/render/render.h>
#include <qesdk/resource/resource.h>

namespace qeScriptYDF
{
    struct Data;
}

namespace qeGameSystem
{
    // Default of "light.max_count": most light components alive at once.
    const uint32_t DEFAULT_LIGHT_MAX_COUNT = 64;
    // Update order of the light component type.
    const int16_t LIGHT_UPDATE_ORDER = 1000;

    enum LightParseResult : int32_t
    {
        LIGHT_PARSE_RESULT_OK            = 0,
        LIGHT_PARSE_RESULT_KEY_NOT_FOUND = -1,
        LIGHT_PARSE_RESULT_INVALID_TYPE  = -2,
        LIGHT_PARSE_RESULT_INVALID_DATA  = -3,
    };

    // Fills `params` (from their defaults or earlier values) from a light
    // description: the type from the tags (the last recognised one wins;
    // none: point), then "color", "intensity" and what the type needs
    // ("range"; for spots also "inner_cone_angle", "outer_cone_angle").
    // A failure logs "Error parsing light data for <key>: error=<result>".
    LightParseResult ParseLightData(const qeScriptYDF::Data* data, qeRender::LightParams* params);
    const char*      LightParseResultToString(LightParseResult result);   // the enumerator's name, "<unknown error>" otherwise

    // Resource callbacks of "lightc" (the type context is the render
    // context). The resource is a heap u32 holding the prototype handle; a
    // recreate changes the prototype in place, under the same handle, and
    // leaves it as it was when the new file does not parse.
    qeResource::Result ResLightPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResLightCreate(const qeResource::CreateParams* params);
    qeResource::Result ResLightDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResLightRecreate(const qeResource::RecreateParams* params);

    // The light component type's context: one per engine.
    struct LightContext
    {
        qeRender::HRenderContext m_RenderContext;
        uint32_t                 m_MaxLightCount;   // "light.max_count", negative values as 0
    };

    // One light component. Records never move: the instance's user-data
    // word points at them.
    struct LightComponent
    {
        qeGameObject::HInstance  m_Instance;
        const uint32_t*          m_Resource;        // the light resource's prototype handle
        qeRender::HLightInstance m_LightInstance;   // 0 while none could be made
        uint8_t                  m_AddedToUpdate : 1;
        uint8_t                                  : 7;
    };

    // Initialises the render context's lights with the context's maximum
    // and fills a component type with the light callbacks over `context`
    // (which must outlive the type).
    void SetupLightComponentType(qeGameObject::ComponentType* type, LightContext* context);

    // Links the types into the engine's registration lists (once).
    void RegisterLightResourceType();
    void RegisterLightComponentType();
}
