// Light resources ("lightc"): a tagged key/value description parsed into
// light parameters and registered as a light prototype in the render context.
#include <qesdk/gamesys/light.h>

#include <stdlib.h>
#include <string.h>

#include <data_ydf.h>

#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    // Members of the value oneof, by their field numbers.
    static const uint8_t VALUE_NUMBER = 2;
    static const uint8_t VALUE_STRUCT = 5;
    static const uint8_t VALUE_LIST = 6;

    // Pairs a tag string of the description with the light type it selects.
    struct LightTag
    {
        const char*         m_Tag;
        qeRender::LightType m_Type;
    };

    // Tags are compared by exact, case-sensitive text. A new light type needs a row here and, if
    // it has more than a colour and an intensity, a branch in ParseLightData.
    static const LightTag LIGHT_TAGS[] = {
        {"directional_light", qeRender::LIGHT_TYPE_DIRECTIONAL},
        {"point_light", qeRender::LIGHT_TYPE_POINT},
        {"spot_light", qeRender::LIGHT_TYPE_SPOT},
        {"ambient_light", qeRender::LIGHT_TYPE_AMBIENT},
    };

    // The returned strings are literals, so nobody frees them. A value outside the enum falls out
    // of the switch to the last return.
    const char* LightParseResultToString(LightParseResult result)
    {
        switch (result)
        {
        case LIGHT_PARSE_RESULT_OK:            return "LIGHT_PARSE_RESULT_OK";
        case LIGHT_PARSE_RESULT_KEY_NOT_FOUND: return "LIGHT_PARSE_RESULT_KEY_NOT_FOUND";
        case LIGHT_PARSE_RESULT_INVALID_TYPE:  return "LIGHT_PARSE_RESULT_INVALID_TYPE";
        case LIGHT_PARSE_RESULT_INVALID_DATA:  return "LIGHT_PARSE_RESULT_INVALID_DATA";
        }
        return "<unknown error>";
    }

    // Logs and returns the same code, so that a reader can report and leave in one statement.
    static LightParseResult Fail(const char* key, LightParseResult result)
    {
        qeLogError("Error parsing light data for %s: error=%s", key, LightParseResultToString(result));
        return result;
    }

    // The value under `key` of the description's struct, or null.
    static const qeScriptYDF::Value* FindKey(const qeScriptYDF::Data* data, const char* key)
    {
        // A description whose root is not a struct behaves as one without keys, so the caller
        // reports the key as not found.
        if (data->m_Data.m_Kind.m_Selected != VALUE_STRUCT)
            return 0;
        const qeScriptYDF::Struct& fields = data->m_Data.m_Kind.m_Struct;
        for (uint32_t i = 0; i < fields.m_Fields.m_Count; ++i)
        {
            const qeScriptYDF::FieldsEntry& entry = fields.m_Fields[i];
            // The first entry with the key wins if it occurs twice. An entry without a key is
            // passed over, and one without a value returns null, which reads the same as a missing
            // key.
            if (entry.m_Key && strcmp(entry.m_Key, key) == 0)
                return entry.m_Value;
        }
        return 0;
    }

    static bool IsNumber(const qeScriptYDF::Value* value)
    {
        return value && value->m_Kind.m_Selected == VALUE_NUMBER;
    }

    // A number under `key`, reported under `shown` when missing or not a number.
    static LightParseResult ReadNumber(const qeScriptYDF::Data* data, const char* key, const char* shown, float* out)
    {
        // The lookup uses `key` while the log uses `shown`: a spot light without \"range\" is
        // reported as \"spot.range\", which tells its reader which light type asked for it.
        const qeScriptYDF::Value* value = FindKey(data, key);
        if (!value)
            return Fail(shown, LIGHT_PARSE_RESULT_KEY_NOT_FOUND);
        if (!IsNumber(value))
            return Fail(shown, LIGHT_PARSE_RESULT_INVALID_TYPE);
        *out = (float)value->m_Kind.m_Number;
        return LIGHT_PARSE_RESULT_OK;
    }

    static LightParseResult ReadColor(const qeScriptYDF::Data* data, float* out)
    {
        const qeScriptYDF::Value* value = FindKey(data, "color");
        if (!value)
            return Fail("color", LIGHT_PARSE_RESULT_KEY_NOT_FOUND);
        // A value of another kind leaves the list null and the count 0, so it fails the length
        // test below like a list that is too short.
        const qeScriptYDF::ListValue* list = value->m_Kind.m_Selected == VALUE_LIST ? value->m_Kind.m_List : 0;
        uint32_t count = list ? list->m_Values.m_Count : 0;
        // Three or four components are used and further ones are ignored: a list of five is read
        // as its first four.
        uint32_t used = count < 4 ? count : 4;
        bool numbers = count >= 3;
        // The elements are checked before the first one is written, so a bad colour leaves `out`
        // as it was.
        for (uint32_t i = 0; numbers && i < used; ++i)
            numbers = IsNumber(&list->m_Values[i]);
        if (!numbers)
            return Fail("color", LIGHT_PARSE_RESULT_INVALID_TYPE);
        for (uint32_t i = 0; i < used; ++i)
            out[i] = (float)list->m_Values[i].m_Kind.m_Number;
        // Alpha is optional: [1, 0.5, 0] becomes (1, 0.5, 0, 1).
        if (used < 4)
            out[3] = 1.0f;
        return LIGHT_PARSE_RESULT_OK;
    }

    LightParseResult ParseLightData(const qeScriptYDF::Data* data, qeRender::LightParams* params)
    {
        // Without a known tag the light is a point light. With several known tags the last one in
        // the description wins, because the loop does not stop at a match.
        qeRender::LightType type = qeRender::LIGHT_TYPE_POINT;
        for (uint32_t i = 0; i < data->m_Tags.m_Count; ++i)
            for (const LightTag& tag : LIGHT_TAGS)
                if (data->m_Tags[i] && strcmp(data->m_Tags[i], tag.m_Tag) == 0)
                    type = tag.m_Type;
        params->m_Type = type;

        // Colour and intensity are required of every type, and the first failure ends the parse.
        // By then `params` may be partly written, which is why callers pass parameters they can
        // throw away.
        LightParseResult result = ReadColor(data, params->m_Color);
        if (result == LIGHT_PARSE_RESULT_OK)
            result = ReadNumber(data, "intensity", "intensity", &params->m_Intensity);
        if (result != LIGHT_PARSE_RESULT_OK)
            return result;
        // A point light needs a range as well; directional and ambient lights fall through both
        // branches and need nothing more.
        if (type == qeRender::LIGHT_TYPE_POINT)
            return ReadNumber(data, "range", "point.range", &params->m_Range);
        // Each read runs only if the one before it succeeded, so a spot light lacking both cone
        // angles logs just the inner one.
        if (type == qeRender::LIGHT_TYPE_SPOT)
        {
            result = ReadNumber(data, "range", "spot.range", &params->m_Range);
            if (result == LIGHT_PARSE_RESULT_OK)
                result = ReadNumber(data, "inner_cone_angle", "spot.inner_cone_angle", &params->m_InnerConeAngle);
            if (result == LIGHT_PARSE_RESULT_OK)
                result = ReadNumber(data, "outer_cone_angle", "spot.outer_cone_angle", &params->m_OuterConeAngle);
        }
        return result;
    }

    qeResource::Result ResLightPreload(const qeResource::PreloadParams* params)
    {
        qeScriptYDF::Data* data = 0;
        if (!DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &data))
            return qeResource::RESULT_YDF_ERROR;
        *params->m_PreloadData = data;
        return qeResource::RESULT_OK;
    }

    // Parses a decoded description into fresh default parameters and frees
    // it; false when it does not parse (or is missing).
    static bool ParseAndFree(qeScriptYDF::Data* data, qeRender::LightParams* out)
    {
        if (!data)
            return false;
        LightParseResult parsed = ParseLightData(data, out);
        // Freed whether or not the parse succeeded, so after this call the caller must not touch
        // the description, and its own error returns have nothing to free.
        qeYDF::FreeMessage(data);
        return parsed == LIGHT_PARSE_RESULT_OK;
    }

    qeResource::Result ResLightCreate(const qeResource::CreateParams* params)
    {
        qeRender::LightParams light_params;
        if (!ParseAndFree((qeScriptYDF::Data*)params->m_PreloadData, &light_params))
            return qeResource::RESULT_FORMAT_ERROR;
        // The resource is a small heap cell holding the light's number. It is allocated before the
        // light is made, so running out of memory leaves no light behind to delete.
        uint32_t* handle = (uint32_t*)malloc(sizeof(uint32_t));
        if (!handle)
            return qeResource::RESULT_OUT_OF_MEMORY;
        *handle = qeRender::NewLight((qeRender::HRenderContext)params->m_Context, light_params);
        params->m_Resource->m_Resource = handle;
        // The reported size is that of the file, not of the four-byte cell.
        params->m_Resource->m_ResourceSize = params->m_FileSize;
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResLightDestroy(const qeResource::DestroyParams* params)
    {
        uint32_t* handle = (uint32_t*)params->m_Resource->m_Resource;
        if (handle)
        {
            // The light goes first, since its number is read from the cell freed next.
            qeRender::DeleteLight((qeRender::HRenderContext)params->m_Context, *handle);
            free(handle);
        }
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResLightRecreate(const qeResource::RecreateParams* params)
    {
        qeScriptYDF::Data* data = 0;
        if (!DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &data))
            return qeResource::RESULT_FORMAT_ERROR;
        // Parsed into fresh parameters: the prototype keeps its old values
        // unless the whole description parses.
        qeRender::LightParams light_params;
        if (!ParseAndFree(data, &light_params))
            return qeResource::RESULT_FORMAT_ERROR;
        // The cell and the number in it stay the same over a reload; just the parameters behind
        // the number change, so holders of the number need no update.
        uint32_t* handle = (uint32_t*)params->m_Resource->m_Resource;
        qeRender::SetLightParams((qeRender::HRenderContext)params->m_Context, *handle, light_params);
        return qeResource::RESULT_OK;
    }

    static ResourceTypeRegistration g_LightRegistration;

    static qeResource::Result RegisterLightType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // Create, destroy and recreate hand their context straight to the render calls, so
        // registration fails here when there is none.
        void* render_context = context->FindContext(qeResource::GetTypeExtensionHash(type));
        if (!render_context)
        {
            qeLogError("Missing resource context for 'lightc' when registering resource type 'lightc' (add lightc to resource type "
                       "contexts, e.g. next to fontc)");
            return qeResource::RESULT_INVAL;
        }
        return qeResource::SetupType(context, type, render_context, ResLightPreload, ResLightCreate, 0, ResLightDestroy, ResLightRecreate);
    }

    void RegisterLightResourceType()
    {
        RegisterResourceTypeOnce(&g_LightRegistration, "lightc", RegisterLightType);
    }
}
