#pragma once
// The GUI context: one per engine, created from the script context, the HID
// context and the window and project sizes. It keeps the physical
// resolution, the safe area and the display profiles the GUI scenes lay
// themselves out by. Main thread only.
#include <stdint.h>

namespace qeScript { struct Context; }
namespace qeHID    { struct Context; }

namespace qeGui
{
    struct Context;
    typedef Context* HContext;

    // "gui.safe_area_mode"
    enum SafeAreaMode
    {
        SAFE_AREA_NONE  = 0,
        SAFE_AREA_LONG  = 1,
        SAFE_AREA_SHORT = 2,
        SAFE_AREA_BOTH  = 3,
    };

    struct NewContextParams
    {
        qeScript::Context* m_ScriptContext;
        qeHID::Context*    m_HidContext;
        uint32_t           m_Width;            // project size
        uint32_t           m_Height;
        uint32_t           m_PhysicalWidth;    // window size in pixels
        uint32_t           m_PhysicalHeight;
        uint32_t           m_Dpi;
    };

    // The safe area the context was last given.
    struct SafeArea
    {
        SafeAreaMode m_Mode;
        uint32_t     m_Width;
        uint32_t     m_Height;
        int32_t      m_InsetLeft;
        int32_t      m_InsetTop;
        int32_t      m_InsetRight;
        int32_t      m_InsetBottom;
    };

    void         InitNewContextParams(NewContextParams* params);     // null pointers, project 0 by 0, physical 640 by 960, DPI 360
    HContext     NewContext(const NewContextParams* params);
    void         DeleteContext(HContext context, qeScript::Context* script_context); // null is accepted
    SafeAreaMode ParseSafeAreaMode(const char* text);                // "none" (and null), "long", "short", "both"; else warns, none

    void SetDisplayProfiles(HContext context, void* display_profiles);  // the loaded display profiles resource
    void SetPhysicalResolution(HContext context, uint32_t width, uint32_t height); // marks scenes for a new layout
    void SetSafeArea(HContext context, SafeAreaMode mode, uint32_t width, uint32_t height, int32_t inset_left,
                     int32_t inset_top, int32_t inset_right, int32_t inset_bottom); // nothing for a null context

    // Readers
    void  GetPhysicalResolution(HContext context, uint32_t* width, uint32_t* height);
    void  GetSafeArea(HContext context, SafeArea* out);
    void* GetDisplayProfiles(HContext context);
}
