// The GUI context: window and project sizes, the safe area, display
// profiles and the scenes that follow them.
#include "gui_private.h"

#include <qesdk/gui/gui_script.h>

#include <qesdk/script/script.h>
#include <qesdk/ylib/log.h>

#include <new>
#include <stdlib.h>
#include <string.h>

namespace qeGui
{
    // The capacity given to a new context's scene array, so the first 32 scenes fit without
    // resizing it.
    static const uint32_t SCENE_GROWTH = 32;

    // Zeroes the whole struct first, so the script and input contexts, the four callbacks and the
    // default project size are null or 0 unless the caller fills them in. Call it before setting
    // fields of your own, as it wipes whatever was there.
    void InitNewContextParams(NewContextParams* params)
    {
        memset(params, 0, sizeof(*params));
        params->m_PhysicalWidth = 640;
        params->m_PhysicalHeight = 960;
        params->m_Dpi = 360;
        params->m_MaxTextureSize = 4096;
    }

    // Builds a context from the params and returns null if the memory cannot be had. The result
    // must go back through DeleteContext.
    HContext NewContext(const NewContextParams* params)
    {
        void* memory = calloc(1, sizeof(Context));
        if (!memory)
            return 0;
        // Constructed in place on calloc memory, which is why DeleteContext calls the destructor
        // by hand and then free instead of using delete.
        Context* context = new (memory) Context();
        context->m_ScriptContext = params->m_ScriptContext;
        // A context without a script context is allowed and gets a null Lua state. Both script
        // fields are set before RegisterScriptTypes receives the context.
        context->m_LuaState = params->m_ScriptContext ? qeScript::GetLuaState(params->m_ScriptContext) : 0;
        RegisterScriptTypes(context);
        // The callbacks arrive as an untyped array, so the slot order is a contract with whoever
        // fills the params: 0 URL, 1 user data, 2 path, 3 text metrics. The casts hide a mix-up
        // from the compiler.
        context->m_GetURLCallback = (GetURLCallback)params->m_Callbacks[0];
        context->m_GetUserDataCallback = (GetUserDataCallback)params->m_Callbacks[1];
        context->m_ResolvePathCallback = (ResolvePathCallback)params->m_Callbacks[2];
        context->m_GetTextMetricsCallback = (GetTextMetricsCallback)params->m_Callbacks[3];
        context->m_PhysicalWidth = params->m_PhysicalWidth;
        context->m_PhysicalHeight = params->m_PhysicalHeight;
        // Until SetSafeArea is called the safe area is the full window, so a scene that copies it
        // gets the full physical size.
        context->m_SafeAreaWidth = params->m_PhysicalWidth;
        context->m_SafeAreaHeight = params->m_PhysicalHeight;
        context->m_SafeAreaWindowWidth = params->m_PhysicalWidth;
        context->m_SafeAreaWindowHeight = params->m_PhysicalHeight;
        context->m_DefaultProjectWidth = params->m_DefaultProjectWidth;
        context->m_DefaultProjectHeight = params->m_DefaultProjectHeight;
        context->m_Dpi = params->m_Dpi;
        context->m_MaxTextureSize = params->m_MaxTextureSize;
        context->m_HidContext = params->m_HidContext;
        context->m_Scenes.SetCapacity(SCENE_GROWTH);
        return context;
    }

    // Accepts null. The Lua state is read out of the context for FinalizeScript, so that call has
    // to come before the destructor and free.
    void DeleteContext(HContext context, qeScript::Context*)
    {
        if (!context)
            return;
        FinalizeScript(context->m_LuaState);
        context->~Context();
        free(context);
    }

    // Replaces all four callbacks at once; a null argument overwrites the earlier callback rather
    // than keeping it.
    void SetContextCallbacks(HContext context, GetURLCallback get_url, GetUserDataCallback get_user_data,
                             ResolvePathCallback resolve_path, GetTextMetricsCallback get_text_metrics)
    {
        context->m_GetURLCallback = get_url;
        context->m_GetUserDataCallback = get_user_data;
        context->m_ResolvePathCallback = resolve_path;
        context->m_GetTextMetricsCallback = get_text_metrics;
    }

    lua_State* GetLuaState(HContext context)
    {
        return context->m_LuaState;
    }

    // The match is exact and case-sensitive: "long" gives SAFE_AREA_LONG, while "Long" logs a
    // warning and gives SAFE_AREA_NONE. Null gives SAFE_AREA_NONE silently.
    SafeAreaMode ParseSafeAreaMode(const char* text)
    {
        static const struct
        {
            const char*  m_Text;
            SafeAreaMode m_Mode;
        } MODES[] = {
            {"none", SAFE_AREA_NONE},
            {"long", SAFE_AREA_LONG},
            {"short", SAFE_AREA_SHORT},
            {"both", SAFE_AREA_BOTH},
        };
        if (!text)
            return SAFE_AREA_NONE;
        for (const auto& mode : MODES)
        {
            if (strcmp(text, mode.m_Text) == 0)
                return mode.m_Mode;
        }
        qeLogWarning("Unknown gui.safe_area_mode '%s', defaulting to 'none'", text);
        return SAFE_AREA_NONE;
    }

    // Shrinks the window by the insets of the sides the mode selects. The outputs are written in
    // every case; false means mode none, with the full window at offset 0. For SAFE_AREA_LONG, a
    // 1000 x 500 window and insets of 50 left and right and 20 top and bottom, the result is 900 x
    // 500 at offset (50, 0).
    bool CalculateSafeArea(uint32_t mode, uint32_t width, uint32_t height, uint32_t left, uint32_t top, uint32_t right,
                           uint32_t bottom, uint32_t* out_width, uint32_t* out_height, float* out_offset_x, float* out_offset_y)
    {
        *out_width = width;
        *out_height = height;
        *out_offset_x = 0.0f;
        *out_offset_y = 0.0f;
        if (mode == SAFE_AREA_NONE)
            return false;
        // A square window counts as landscape, so for it the long mode uses the left and right
        // insets.
        bool landscape = width >= height;
        // The long mode insets the two ends of the longer axis: left and right in landscape, top
        // and bottom in portrait. The short mode does the reverse.
        bool horizontal = mode == SAFE_AREA_BOTH || (mode == SAFE_AREA_LONG && landscape) ||
                          (mode == SAFE_AREA_SHORT && !landscape);
        bool vertical = mode == SAFE_AREA_BOTH || (mode == SAFE_AREA_LONG && !landscape) ||
                        (mode == SAFE_AREA_SHORT && landscape);
        // Held in 64 bits so that the sum of two large 32-bit insets cannot wrap. Insets that meet
        // or overlap then give size 0 instead of an underflow: 60 and 60 in a width of 100 give 0.
        uint64_t l = horizontal ? left : 0, r = horizontal ? right : 0;
        // The vertical offset is taken from the bottom inset, not the top one, so it is measured
        // upwards from the window's lower edge.
        uint64_t t = vertical ? top : 0, b = vertical ? bottom : 0;
        *out_width = l + r >= width ? 0 : (uint32_t)(width - l - r);
        *out_height = t + b >= height ? 0 : (uint32_t)(height - t - b);
        *out_offset_x = (float)l;
        *out_offset_y = (float)b;
        return true;
    }

    // Only raises a flag, so calling it several times during one resize does no harm.
    void MarkSceneResolutionChanged(HScene scene)
    {
        scene->m_ResolutionChanged |= 1;
    }

    // When disabled, the rectangle passed in is ignored and the context's physical size is used.
    // That size must therefore be up to date before this is called, as SetPhysicalResolution
    // ensures by storing it first.
    void SetSceneSafeArea(HScene scene, bool enabled, uint32_t width, uint32_t height, float offset_x, float offset_y)
    {
        if (enabled)
        {
            scene->m_SafeAreaWidth = width;
            scene->m_SafeAreaHeight = height;
            scene->m_SafeAreaOffsetX = offset_x;
            scene->m_SafeAreaOffsetY = offset_y;
        }
        else
        {
            scene->m_SafeAreaWidth = scene->m_Context->m_PhysicalWidth;
            scene->m_SafeAreaHeight = scene->m_Context->m_PhysicalHeight;
            scene->m_SafeAreaOffsetX = 0.0f;
            scene->m_SafeAreaOffsetY = 0.0f;
        }
        scene->m_SafeAreaEnabled = enabled ? 1 : 0;
        MarkSceneResolutionChanged(scene);
    }

    // A scene with its own mode: from the context's stored window and insets.
    static void ApplySceneSafeAreaMode(HScene scene)
    {
        Context* context = scene->m_Context;
        uint32_t window_width = context->m_SafeAreaWindowWidth, window_height = context->m_SafeAreaWindowHeight;
        // One zero side is enough to drop the stored window, and both sides are then replaced
        // together, so width and height always come from the same source.
        if (window_width == 0 || window_height == 0)
        {
            window_width = context->m_PhysicalWidth;
            window_height = context->m_PhysicalHeight;
        }
        // Left uninitialised because CalculateSafeArea writes all four, even when it returns
        // false.
        uint32_t width, height;
        float offset_x, offset_y;
        const uint32_t* insets = context->m_SafeAreaInsets;
        bool enabled = CalculateSafeArea(scene->m_SafeAreaMode, window_width, window_height, insets[0], insets[1],
                                         insets[2], insets[3], &width, &height, &offset_x, &offset_y);
        SetSceneSafeArea(scene, enabled, width, height, offset_x, offset_y);
    }

    // For scenes without a mode of their own: takes the context's mode and its finished rectangle
    // without calculating again. The scene's m_HasSafeAreaMode is untouched, so it goes on
    // following the context.
    static void CopyContextSafeArea(HScene scene)
    {
        Context* context = scene->m_Context;
        scene->m_SafeAreaMode = context->m_SafeAreaMode;
        SetSceneSafeArea(scene, context->m_SafeAreaEnabled != 0, context->m_SafeAreaWidth, context->m_SafeAreaHeight,
                         context->m_SafeAreaOffsetX, context->m_SafeAreaOffsetY);
    }

    // Stores the window and insets besides the rectangle made from them, because scenes with their
    // own mode calculate from the raw values, both here and in a later SetSceneSafeAreaMode.
    void SetSafeArea(HContext context, SafeAreaMode mode, uint32_t width, uint32_t height, int32_t inset_left,
                     int32_t inset_top, int32_t inset_right, int32_t inset_bottom)
    {
        if (!context)
            return;
        // Negative insets are stored as 0. The order left, top, right, bottom is relied on by
        // index in ApplySceneSafeAreaMode and GetSafeArea.
        const int32_t insets[4] = {inset_left, inset_top, inset_right, inset_bottom};
        for (uint32_t i = 0; i < 4; ++i)
            context->m_SafeAreaInsets[i] = insets[i] > 0 ? (uint32_t)insets[i] : 0;
        context->m_SafeAreaMode = (uint32_t)mode;
        context->m_SafeAreaWindowWidth = width;
        context->m_SafeAreaWindowHeight = height;
        const uint32_t* in = context->m_SafeAreaInsets;
        // The context's own fields must be complete before the scenes are updated, since both
        // branches of the loop read them.
        context->m_SafeAreaEnabled =
            CalculateSafeArea(mode, width, height, in[0], in[1], in[2], in[3], &context->m_SafeAreaWidth,
                              &context->m_SafeAreaHeight, &context->m_SafeAreaOffsetX, &context->m_SafeAreaOffsetY) ? 1 : 0;
        for (HScene scene : context->m_Scenes)
        {
            if (scene->m_HasSafeAreaMode)
                ApplySceneSafeAreaMode(scene);
            else
                CopyContextSafeArea(scene);
        }
    }

    // Detaches the scene from the context's mode. It still uses the context's window and insets,
    // so a later SetSafeArea recalculates it with the mode given here.
    void SetSceneSafeAreaMode(HScene scene, SafeAreaMode mode)
    {
        scene->m_HasSafeAreaMode = 1;
        scene->m_SafeAreaMode = (uint32_t)mode;
        ApplySceneSafeAreaMode(scene);
    }

    // Reports what was given to SetSafeArea, not the rectangle that came out of it, which
    // GetSafeAreaRect returns. Insets come back clamped: one set as -5 reads as 0. A null context
    // yields a zeroed struct.
    void GetSafeArea(HContext context, SafeArea* out)
    {
        memset(out, 0, sizeof(*out));
        if (!context)
            return;
        out->m_Mode = (SafeAreaMode)context->m_SafeAreaMode;
        out->m_Width = context->m_SafeAreaWindowWidth;
        out->m_Height = context->m_SafeAreaWindowHeight;
        out->m_InsetLeft = (int32_t)context->m_SafeAreaInsets[0];
        out->m_InsetTop = (int32_t)context->m_SafeAreaInsets[1];
        out->m_InsetRight = (int32_t)context->m_SafeAreaInsets[2];
        out->m_InsetBottom = (int32_t)context->m_SafeAreaInsets[3];
    }

    void GetSafeAreaRect(HContext context, uint32_t* width, uint32_t* height, float* offset_x, float* offset_y)
    {
        *width = context->m_SafeAreaWidth;
        *height = context->m_SafeAreaHeight;
        *offset_x = context->m_SafeAreaOffsetX;
        *offset_y = context->m_SafeAreaOffsetY;
    }

    // Stores the new size, then brings each scene up to date and tells it. An enabled safe area
    // keeps its rectangle here, because that derives from the window size passed to SetSafeArea.
    void SetPhysicalResolution(HContext context, uint32_t width, uint32_t height)
    {
        if (!context)
            return;
        context->m_PhysicalWidth = width;
        context->m_PhysicalHeight = height;
        if (!context->m_SafeAreaEnabled)
        {
            context->m_SafeAreaWidth = width;
            context->m_SafeAreaHeight = height;
            context->m_SafeAreaOffsetX = 0.0f;
            context->m_SafeAreaOffsetY = 0.0f;
        }
        // The resize callback may run a script, which may delete or make
        // scenes: each entry is read again after every callback, a deleted
        // scene's entry is null until the walk ends, and a scene made
        // meanwhile took the new resolution when it was made.
        const uint32_t count = context->m_Scenes.Size();
        // Counts nested walks. A resize callback that sets the resolution again raises this to 2,
        // and the inner walk must leave the null entries in place, or the outer one's indices
        // would shift.
        ++context->m_SceneWalks;
        for (uint32_t i = 0; i < count; ++i)
        {
            HScene scene = context->m_Scenes[i];
            if (!scene)
                continue;
            // Needed for scenes with their own mode, which skip the copy below that would also
            // mark them.
            MarkSceneResolutionChanged(scene);
            if (!scene->m_HasSafeAreaMode)
                CopyContextSafeArea(scene);
            // Comes last, so the callback sees a scene already updated, and nothing touches the
            // scene afterwards, when it may have been deleted.
            if (scene->m_Callbacks.m_OnWindowResizeCallback)
                scene->m_Callbacks.m_OnWindowResizeCallback(scene, width, height);
        }
        if (--context->m_SceneWalks == 0)
        {
            // The outermost walk closes the gaps in place, keeping the order: A, null, B becomes
            // A, B. The write position never passes the read position. It runs to the current
            // size, not the earlier count, so scenes made by callbacks are kept.
            uint32_t kept = 0;
            for (uint32_t i = 0; i < context->m_Scenes.Size(); ++i)
            {
                if (context->m_Scenes[i])
                    context->m_Scenes[kept++] = context->m_Scenes[i];
            }
            context->m_Scenes.SetSize(kept);
        }
    }

    void GetPhysicalResolution(HContext context, uint32_t* width, uint32_t* height)
    {
        *width = context ? context->m_PhysicalWidth : 0;
        *height = context ? context->m_PhysicalHeight : 0;
    }

    // Only stores the values; existing scenes are neither changed nor marked.
    void SetDefaultResolution(HContext context, uint32_t width, uint32_t height)
    {
        context->m_DefaultProjectWidth = width;
        context->m_DefaultProjectHeight = height;
    }

    void GetDefaultResolution(HContext context, uint32_t* width, uint32_t* height)
    {
        *width = context->m_DefaultProjectWidth;
        *height = context->m_DefaultProjectHeight;
    }

    uint32_t GetDisplayDpi(HContext context)
    {
        return context->m_Dpi;
    }

    // Keeps the bare pointer without looking into it, and does not mark the scenes. A null context
    // is ignored.
    void SetDisplayProfiles(HContext context, void* display_profiles)
    {
        if (context)
            context->m_DisplayProfiles = display_profiles;
    }

    void* GetDisplayProfiles(HContext context)
    {
        return context ? context->m_DisplayProfiles : 0;
    }

    // Searches by value, so the table's order need not match the enum. The result is a static
    // string, never null, and must not be freed.
    const char* ResultToString(Result result)
    {
        static const struct
        {
            Result      m_Result;
            const char* m_Text;
        } TEXTS[] = {
            {RESULT_OK, "RESULT_OK"},
            {RESULT_SYNTAX_ERROR, "RESULT_SYNTAX_ERROR"},
            {RESULT_SCRIPT_ERROR, "RESULT_SCRIPT_ERROR"},
            {RESULT_OUT_OF_RESOURCES, "RESULT_OUT_OF_RESOURCES"},
            {RESULT_RESOURCE_NOT_FOUND, "RESULT_RESOURCE_NOT_FOUND"},
            {RESULT_TEXTURE_ALREADY_EXISTS, "RESULT_TEXTURE_ALREADY_EXISTS"},
            {RESULT_INVAL_ERROR, "RESULT_INVAL_ERROR"},
            {RESULT_INF_RECURSION, "RESULT_INF_RECURSION"},
            {RESULT_DATA_ERROR, "RESULT_DATA_ERROR"},
            {RESULT_WRONG_TYPE, "RESULT_WRONG_TYPE"},
        };
        for (const auto& entry : TEXTS)
        {
            if (entry.m_Result == result)
                return entry.m_Text;
        }
        return "<unknown qeGui::Result>";
    }
}
