#pragma once
// The window record, shared by the GLFW window layer and the Linux services.
#include <qesdk/platform/window.h>

struct GLFWwindow;

namespace qePlatform
{
    // Window::m_Flags bits.
    enum WindowRecordFlag
    {
        WINDOW_RECORD_SAMPLES_MASK  = 0xFF,     // bits 0-7: the requested sample count
        WINDOW_RECORD_HIGH_DPI      = 1 << 8,
        WINDOW_RECORD_HAS_CONTEXT   = 1 << 9,   // the window has an OpenGL context
        WINDOW_RECORD_OPENED        = 1 << 10,
        WINDOW_RECORD_BORDERLESS    = 1 << 11,  // borderless fullscreen
    };

    struct Window
    {
        GLFWwindow*                   m_Window;
        GLFWwindow*                   m_AuxWindow;          // null without an OpenGL context
        WindowResizeCallback          m_ResizeCallback;
        void*                         m_ResizeCallbackUserData;
        WindowCloseCallback           m_CloseCallback;
        void*                         m_CloseCallbackUserData;
        WindowFocusCallback           m_FocusCallback;
        void*                         m_FocusCallbackUserData;
        WindowIconifyCallback         m_IconifyCallback;
        void*                         m_IconifyCallbackUserData;
        WindowAddKeyboardCharCallback m_AddKeyboardCharCallback;
        void*                         m_AddKeyboardCharCallbackUserData;
        WindowSetMarkedTextCallback   m_SetMarkedTextCallback;
        void*                         m_SetMarkedTextCallbackUserData;
        WindowDeviceChangedCallback   m_DeviceChangedCallback;
        void*                         m_DeviceChangedCallbackUserData;
        double                        m_ScrollX;            // accumulated scroll
        double                        m_ScrollY;
        float                         m_ContentScaleX;
        float                         m_ContentScaleY;
        uint32_t                      m_FramebufferWidth;   // pixels
        uint32_t                      m_FramebufferHeight;
        int32_t                       m_WindowWidth;        // screen coordinates
        int32_t                       m_WindowHeight;
        uint32_t                      m_Flags;              // WindowRecordFlag
        bool                          m_GlfwInitialized;
    };

    // Linux services (platform_window_linux.cpp).
    bool TakeConsoleCloseRequest(HWindow window);           // true once after SIGINT/SIGTERM for this window
}
