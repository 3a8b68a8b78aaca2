// The "camera" Lua module: lists the render cameras of the render context,
// reads their matrices and settings, changes their projection settings and
// converts between window pixels and world positions.
//
// It lives in the Lua state of the script context the render context was
// created with, so game-object scripts and the render script share it. A
// camera is named by its handle (a number) or by the address of the camera
// component that owns it. Setters only mark the camera dirty: its matrices
// are recomputed by its component's next update or by the next draw with it,
// so getters return what the last computation produced.
#include "render_private.h"

#include <math.h>

#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_url.h>
#include <qesdk/script/script_vmath.h>

namespace qeRender
{
    // One render context at a time: the module's functions are plain Lua C
    // functions with no up-values, so they find their context here.
    struct RenderScriptCameraModule
    {
        HRenderContext m_RenderContext;
    };

    static RenderScriptCameraModule g_RenderScriptCameraModule = { 0 };

    // Depth in front of the near plane that screen_xy_to_world projects onto,
    // so that the point is not clipped by the plane itself.
    static const float SCREEN_XY_NEAR_OFFSET = 0.0001f;

    static HRenderContext ModuleContext(lua_State* L)
    {
        HRenderContext rc = g_RenderScriptCameraModule.m_RenderContext;
        if (!rc)
            qeScript::RaiseError(L, "No render context.");
        return rc;
    }

    // Resolves a non-number camera argument to an owner address, relative to
    // the current script instance. Never raises: every failure is reported
    // as one error by the caller.
    static bool ResolveCameraURL(lua_State* L, int index, qeMessage::URL* out_url)
    {
        qeMessage::URL default_url;
        if (!qeScript::GetURL(L, &default_url))
            qeMessage::ClearURL(&default_url);

        if (qeMessage::URL* url = qeScript::ToURL(L, index))
        {
            *out_url = *url;
            return true;
        }
        int type = lua_type(L, index);
        if (type == LUA_TSTRING)
        {
            qeMessage::ClearURL(out_url);
            return qeScript::ResolveURLString(L, lua_tostring(L, index), out_url, &default_url) == qeMessage::RESULT_OK;
        }
        if (type == LUA_TNIL || type == LUA_TNONE)
        {
            *out_url = default_url;
            return true;
        }
        if (qeHash64* hash = qeScript::ToHash(L, index))
        {
            *out_url = default_url;
            out_url->m_Path = *hash;
            out_url->m_Fragment = 0;
            return true;
        }
        return false;
    }

    // The camera named by the argument at index; raises "Invalid handle.",
    // "Could not resolve URL." or "Camera '%s' not found.".
    static RenderCamera* CheckCameraArgument(lua_State* L, int index, HRenderContext rc)
    {
        if (lua_type(L, index) == LUA_TNUMBER)
        {
            // Only exact 32-bit values can be handles; anything else (negative,
            // fractional, too large) would convert with undefined results.
            double number = lua_tonumber(L, index);
            RenderCamera* camera = 0;
            if (number >= 1.0 && number < 4294967295.0 && floor(number) == number)
                camera = GetRenderCamera(rc, (HRenderCamera) number);
            if (!camera)
                qeScript::RaiseError(L, "Invalid handle.");
            return camera;
        }

        qeMessage::URL url;
        if (!ResolveCameraURL(L, index, &url))
            qeScript::RaiseError(L, "Could not resolve URL.");
        HRenderCamera handle = GetRenderCameraByUrl(rc, url);
        RenderCamera* camera = handle ? GetRenderCamera(rc, handle) : 0;
        if (!camera)
        {
            char text[256];
            qeScript::RaiseError(L, "Camera '%s' not found.", qeScript::UrlToString(&url, text, sizeof(text)));
        }
        return camera;
    }

    HRenderCamera CheckRenderCamera(lua_State* L, int index, HRenderContext rc)
    {
        return CheckCameraArgument(L, index, rc)->m_Handle;
    }

    // As CheckCameraArgument when the argument is given; otherwise the enabled
    // camera in the highest registry slot.
    static RenderCamera* CheckRenderCameraOrDefault(lua_State* L, int index, HRenderContext rc)
    {
        if (!lua_isnoneornil(L, index))
            return CheckCameraArgument(L, index, rc);
        const OpaqueHandleContainer<RenderCamera>& cameras = rc->m_RenderCameras;
        for (uint32_t i = cameras.m_Capacity; i > 0; --i)
        {
            RenderCamera* camera = cameras.m_Items[i - 1];
            if (camera && camera->m_Enabled)
                return camera;
        }
        qeScript::RaiseError(L, "No camera found.");
        return 0;
    }

    static RenderCamera* CheckCamera(lua_State* L)
    {
        return CheckCameraArgument(L, 1, ModuleContext(L));
    }

    static RenderCameraData GetData(HRenderContext rc, const RenderCamera* camera)
    {
        RenderCameraData data;
        GetRenderCameraData(rc, camera->m_Handle, &data);
        return data;
    }

    // The data of the camera at argument 1, for the getters.
    static RenderCameraData CheckCameraData(lua_State* L)
    {
        HRenderContext rc = ModuleContext(L);
        return GetData(rc, CheckCameraArgument(L, 1, rc));
    }

    // A setter's change: the camera at argument 1 and a copy of its data.
    struct CameraEdit
    {
        HRenderContext   m_Context;
        RenderCamera*    m_Camera;
        RenderCameraData m_Data;
    };

    static CameraEdit BeginCameraEdit(lua_State* L)
    {
        CameraEdit edit;
        edit.m_Context = ModuleContext(L);
        edit.m_Camera = CheckCameraArgument(L, 1, edit.m_Context);
        edit.m_Data = GetData(edit.m_Context, edit.m_Camera);
        return edit;
    }

    // Stores the changed data and marks the camera for recomputation; the
    // setter's Lua result count.
    static int StoreCameraEdit(const CameraEdit& edit)
    {
        SetRenderCameraData(edit.m_Context, edit.m_Camera->m_Handle, edit.m_Data);
        SetRenderCameraDirty(edit.m_Context, edit.m_Camera->m_Handle);
        return 0;
    }

    // ------------------------------------------------------------------
    // Listing and matrices

    static int Camera_GetCameras(lua_State* L)
    {
        HRenderContext rc = ModuleContext(L);
        const OpaqueHandleContainer<RenderCamera>& cameras = rc->m_RenderCameras;
        lua_newtable(L);
        int n = 1;
        for (uint32_t i = 0; i < cameras.m_Capacity; ++i)
        {
            RenderCamera* camera = cameras.m_Items[i];
            if (!camera)
                continue;
            qeScript::PushURL(L, camera->m_URL);
            lua_rawseti(L, -2, n++);
        }
        return 1;
    }

    static int Camera_GetEnabled(lua_State* L)
    {
        lua_pushboolean(L, CheckCamera(L)->m_Enabled);
        return 1;
    }

    static int Camera_GetProjection(lua_State* L)
    {
        qeScript::PushMatrix4(L, CheckCamera(L)->m_Projection);
        return 1;
    }

    static int Camera_GetView(lua_State* L)
    {
        qeScript::PushMatrix4(L, CheckCamera(L)->m_View);
        return 1;
    }

    // ------------------------------------------------------------------
    // Settings

    static int Camera_GetAspectRatio(lua_State* L)
    {
        HRenderContext rc = ModuleContext(L);
        RenderCamera* camera = CheckCameraArgument(L, 1, rc);
        lua_pushnumber(L, GetRenderCameraEffectiveAspectRatio(rc, camera->m_Handle));
        return 1;
    }

    // The plain float setters convert with Lua's number conversion: a value
    // that is not a number stores 0.
    static int SetFloatField(lua_State* L, float RenderCameraData::*field)
    {
        CameraEdit edit = BeginCameraEdit(L);
        edit.m_Data.*field = (float) lua_tonumber(L, 2);
        return StoreCameraEdit(edit);
    }

    static int Camera_SetAspectRatio(lua_State* L) { return SetFloatField(L, &RenderCameraData::m_AspectRatio); }
    static int Camera_SetFov(lua_State* L)         { return SetFloatField(L, &RenderCameraData::m_Fov); }
    static int Camera_SetNearZ(lua_State* L)       { return SetFloatField(L, &RenderCameraData::m_NearZ); }
    static int Camera_SetFarZ(lua_State* L)        { return SetFloatField(L, &RenderCameraData::m_FarZ); }

    static int GetFloatField(lua_State* L, float RenderCameraData::*field)
    {
        lua_pushnumber(L, CheckCameraData(L).*field);
        return 1;
    }

    static int Camera_GetFov(lua_State* L)              { return GetFloatField(L, &RenderCameraData::m_Fov); }
    static int Camera_GetNearZ(lua_State* L)            { return GetFloatField(L, &RenderCameraData::m_NearZ); }
    static int Camera_GetFarZ(lua_State* L)             { return GetFloatField(L, &RenderCameraData::m_FarZ); }
    static int Camera_GetOrthographicZoom(lua_State* L) { return GetFloatField(L, &RenderCameraData::m_OrthographicZoom); }

    static int Camera_SetOrthographicZoom(lua_State* L)
    {
        CameraEdit edit = BeginCameraEdit(L);
        double zoom = luaL_checknumber(L, 2);
        if (!(zoom > 0.0))   // NaN included
            qeScript::RaiseError(L, "Orthographic zoom must be greater than 0.");
        edit.m_Data.m_OrthographicZoom = (float) zoom;
        return StoreCameraEdit(edit);
    }

    static int Camera_GetOrthographicAutoZoom(lua_State* L)
    {
        HRenderContext rc = ModuleContext(L);
        RenderCamera* camera = CheckCameraArgument(L, 1, rc);
        lua_pushnumber(L, GetRenderCameraOrthographicAutoZoom(rc, camera->m_Handle));
        return 1;
    }

    static int Camera_GetAutoAspectRatio(lua_State* L)
    {
        lua_pushboolean(L, CheckCameraData(L).m_AutoAspectRatio);
        return 1;
    }

    static int Camera_SetAutoAspectRatio(lua_State* L)
    {
        CameraEdit edit = BeginCameraEdit(L);
        edit.m_Data.m_AutoAspectRatio = lua_toboolean(L, 2) ? 1 : 0;
        return StoreCameraEdit(edit);
    }

    static int Camera_GetOrthographicMode(lua_State* L)
    {
        lua_pushinteger(L, CheckCameraData(L).m_OrthographicMode);
        return 1;
    }

    static int Camera_SetOrthographicMode(lua_State* L)
    {
        CameraEdit edit = BeginCameraEdit(L);
        double mode = luaL_checknumber(L, 2);
        if (!(mode >= 0.0 && mode < 3.0))
        {
            // Clamped so that the text shows a sensible value for huge numbers.
            int shown = mode != mode ? 0 : mode < -2147483648.0 ? INT32_MIN : mode > 2147483647.0 ? INT32_MAX : (int) mode;
            qeScript::RaiseError(L, "Invalid orthographic zoom mode: %d", shown);
        }
        edit.m_Data.m_OrthographicMode = (uint8_t) mode;
        return StoreCameraEdit(edit);
    }

    // ------------------------------------------------------------------
    // Conversions

    // Pushes a conversion's position, or raises the conversion's error.
    static int PushConverted(lua_State* L, int32_t result, const qeVMath::Vector3& position)
    {
        if (result != 0)
            return qeScript::RaiseError(L, "Can't convert position (%d)", (int) result);
        qeScript::PushVector3(L, position);
        return 1;
    }

    static int Camera_ScreenXYToWorld(lua_State* L)
    {
        HRenderContext rc = ModuleContext(L);
        float x = (float) luaL_checknumber(L, 1);
        float y = (float) luaL_checknumber(L, 2);
        RenderCamera* camera = CheckRenderCameraOrDefault(L, 3, rc);
        qeVMath::Vector3 world;
        int32_t result = RenderCameraScreenToWorld(rc, camera->m_Handle, x, y, camera->m_Data.m_NearZ + SCREEN_XY_NEAR_OFFSET, &world);
        return PushConverted(L, result, world);
    }

    static int Camera_ScreenToWorld(lua_State* L)
    {
        HRenderContext rc = ModuleContext(L);
        qeVMath::Vector3 screen = *qeScript::CheckVector3(L, 1);
        RenderCamera* camera = CheckRenderCameraOrDefault(L, 2, rc);
        qeVMath::Vector3 world;
        int32_t result = RenderCameraScreenToWorld(rc, camera->m_Handle, screen.x, screen.y, screen.z, &world);
        return PushConverted(L, result, world);
    }

    static int Camera_WorldToScreen(lua_State* L)
    {
        HRenderContext rc = ModuleContext(L);
        qeVMath::Vector3 world = *qeScript::CheckVector3(L, 1);
        RenderCamera* camera = CheckRenderCameraOrDefault(L, 2, rc);
        qeVMath::Vector3 screen;
        int32_t result = RenderCameraWorldToScreen(rc, camera->m_Handle, world, &screen);
        return PushConverted(L, result, screen);
    }

    // ------------------------------------------------------------------
    // Registration

    static const luaL_Reg CAMERA_FUNCTIONS[] = {
        {"get_cameras",                Camera_GetCameras},
        {"get_enabled",                Camera_GetEnabled},
        {"get_projection",             Camera_GetProjection},
        {"get_view",                   Camera_GetView},
        {"get_aspect_ratio",           Camera_GetAspectRatio},
        {"set_aspect_ratio",           Camera_SetAspectRatio},
        {"get_fov",                    Camera_GetFov},
        {"set_fov",                    Camera_SetFov},
        {"get_near_z",                 Camera_GetNearZ},
        {"set_near_z",                 Camera_SetNearZ},
        {"get_far_z",                  Camera_GetFarZ},
        {"set_far_z",                  Camera_SetFarZ},
        {"get_orthographic_zoom",      Camera_GetOrthographicZoom},
        {"set_orthographic_zoom",      Camera_SetOrthographicZoom},
        {"get_orthographic_auto_zoom", Camera_GetOrthographicAutoZoom},
        {"get_auto_aspect_ratio",      Camera_GetAutoAspectRatio},
        {"set_auto_aspect_ratio",      Camera_SetAutoAspectRatio},
        {"get_orthographic_mode",      Camera_GetOrthographicMode},
        {"set_orthographic_mode",      Camera_SetOrthographicMode},
        {"screen_xy_to_world",         Camera_ScreenXYToWorld},
        {"screen_to_world",            Camera_ScreenToWorld},
        {"world_to_screen",            Camera_WorldToScreen},
        {0, 0}
    };
    static_assert(sizeof(CAMERA_FUNCTIONS) / sizeof(CAMERA_FUNCTIONS[0]) == 23, "22 functions and the terminator");

    static const struct { const char* m_Name; int m_Value; } CAMERA_CONSTANTS[] = {
        {"ORTHO_MODE_FIXED",      ORTHO_MODE_FIXED},
        {"ORTHO_MODE_AUTO_FIT",   ORTHO_MODE_AUTO_FIT},
        {"ORTHO_MODE_AUTO_COVER", ORTHO_MODE_AUTO_COVER},
    };

    void InitializeRenderScriptCameraModule(HRenderContext render_context, qeScript::HContext script_context)
    {
        QE_ASSERT(g_RenderScriptCameraModule.m_RenderContext == 0x0);
        g_RenderScriptCameraModule.m_RenderContext = render_context;
        lua_State* L = script_context ? qeScript::GetLuaState(script_context) : 0;
        if (!L)
            return;
        int top = lua_gettop(L);
        luaL_register(L, "camera", CAMERA_FUNCTIONS);
        for (const auto& constant : CAMERA_CONSTANTS)
        {
            lua_pushinteger(L, constant.m_Value);
            lua_setfield(L, -2, constant.m_Name);
        }
        lua_pop(L, 1);
        QE_ASSERT(top == lua_gettop(L));
        (void) top;
    }

    void FinalizeRenderScriptCameraModule()
    {
        g_RenderScriptCameraModule.m_RenderContext = 0;
    }
}
