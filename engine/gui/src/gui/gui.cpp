// The GUI context record: sizes, safe area and display profiles.
#include <qesdk/gui/gui.h>
#include <qesdk/ylib/log.h>

#include <stdlib.h>
#include <string.h>

namespace qeGui
{
    struct Context
    {
        qeScript::Context* m_ScriptContext;
        qeHID::Context*    m_HidContext;
        uint32_t           m_Width;
        uint32_t           m_Height;
        uint32_t           m_PhysicalWidth;
        uint32_t           m_PhysicalHeight;
        uint32_t           m_Dpi;
        SafeArea           m_SafeArea;
        void*              m_DisplayProfiles;
        bool               m_LayoutDirty;     // scenes must lay themselves out again
    };

    void InitNewContextParams(NewContextParams* params)
    {
        memset(params, 0, sizeof(*params));
        params->m_PhysicalWidth = 640;
        params->m_PhysicalHeight = 960;
        params->m_Dpi = 360;
    }

    HContext NewContext(const NewContextParams* params)
    {
        Context* context = (Context*)calloc(1, sizeof(Context));
        if (!context)
            return 0;
        context->m_ScriptContext = params->m_ScriptContext;
        context->m_HidContext = params->m_HidContext;
        context->m_Width = params->m_Width;
        context->m_Height = params->m_Height;
        context->m_PhysicalWidth = params->m_PhysicalWidth;
        context->m_PhysicalHeight = params->m_PhysicalHeight;
        context->m_Dpi = params->m_Dpi;
        context->m_SafeArea.m_Width = params->m_PhysicalWidth;
        context->m_SafeArea.m_Height = params->m_PhysicalHeight;
        return context;
    }

    void DeleteContext(HContext context, qeScript::Context*)
    {
        free(context);
    }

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

    void SetDisplayProfiles(HContext context, void* display_profiles)
    {
        if (context)
            context->m_DisplayProfiles = display_profiles;
    }

    void SetPhysicalResolution(HContext context, uint32_t width, uint32_t height)
    {
        if (!context)
            return;
        context->m_PhysicalWidth = width;
        context->m_PhysicalHeight = height;
        context->m_LayoutDirty = true;
    }

    void SetSafeArea(HContext context, SafeAreaMode mode, uint32_t width, uint32_t height, int32_t inset_left,
                     int32_t inset_top, int32_t inset_right, int32_t inset_bottom)
    {
        if (!context)
            return;
        SafeArea& area = context->m_SafeArea;
        area.m_Mode = mode;
        area.m_Width = width;
        area.m_Height = height;
        area.m_InsetLeft = inset_left;
        area.m_InsetTop = inset_top;
        area.m_InsetRight = inset_right;
        area.m_InsetBottom = inset_bottom;
        context->m_LayoutDirty = true;
    }

    void GetPhysicalResolution(HContext context, uint32_t* width, uint32_t* height)
    {
        *width = context ? context->m_PhysicalWidth : 0;
        *height = context ? context->m_PhysicalHeight : 0;
    }

    void GetSafeArea(HContext context, SafeArea* out)
    {
        if (context)
            *out = context->m_SafeArea;
        else
            memset(out, 0, sizeof(*out));
    }

    void* GetDisplayProfiles(HContext context)
    {
        return context ? context->m_DisplayProfiles : 0;
    }
}
