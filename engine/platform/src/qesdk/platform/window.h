#pragma once
// The engine's one window, over GLFW 3.3 on X11 with Mesa OpenGL.
//
// A window record goes new -> opened -> closed -> deleted; it is opened once
// (a second OpenWindow answers -2). The window is created hidden and shown
// with ShowWindow. With OpenGL it carries a context and a hidden 1x1
// auxiliary window whose context shares objects with it, for a graphics
// worker thread (AcquireAuxContext / UnacquireAuxContext).
//
// The HID layer polls keys, mouse buttons, the cursor and joysticks through
// this interface and receives typed characters through a callback. Resize,
// close, focus and iconify events reach the engine through the callbacks of
// WindowParams; all callbacks run inside PollEvents, on the main thread.
//
// SIGINT and SIGTERM are turned into a close request: the handler only sets
// a flag, and the next PollEvents calls the close callback.
//
// Log lines use the domain "PLATFORM".
#include <stdint.h>

namespace qePlatform
{
    struct Window;
    typedef Window* HWindow;

    enum WindowGraphicsApi
    {
        PLATFORM_GRAPHICS_API_NULL    = 0,
        PLATFORM_GRAPHICS_API_OPENGL  = 1,
        PLATFORM_GRAPHICS_API_OPENGLES= 2,
        PLATFORM_GRAPHICS_API_VULKAN  = 3,
        PLATFORM_GRAPHICS_API_VENDOR  = 4,
        PLATFORM_GRAPHICS_API_WEBGPU  = 5,
        PLATFORM_GRAPHICS_API_DIRECTX = 6,
        PLATFORM_GRAPHICS_API_METAL   = 7,
    };

    // Numbers accepted by GetWindowStateParam.
    enum WindowState
    {
        WINDOW_STATE_OPENED          = 1,
        WINDOW_STATE_FOCUSED         = 2,
        WINDOW_STATE_ICONIFIED       = 3,
        WINDOW_STATE_RED_BITS        = 5,
        WINDOW_STATE_GREEN_BITS      = 6,
        WINDOW_STATE_BLUE_BITS       = 7,
        WINDOW_STATE_ALPHA_BITS      = 8,
        WINDOW_STATE_DEPTH_BITS      = 9,
        WINDOW_STATE_STENCIL_BITS    = 10,
        WINDOW_STATE_REFRESH_RATE    = 11,
        WINDOW_STATE_ACCUM_RED_BITS  = 12,
        WINDOW_STATE_ACCUM_GREEN_BITS= 13,
        WINDOW_STATE_ACCUM_BLUE_BITS = 14,
        WINDOW_STATE_ACCUM_ALPHA_BITS= 15,
        WINDOW_STATE_AUX_BUFFERS     = 16,
        WINDOW_STATE_STEREO          = 17,
        WINDOW_STATE_SAMPLES         = 19,
        WINDOW_STATE_REQUESTED_SAMPLES = 20,
        WINDOW_STATE_HIGH_DPI        = 21,
        WINDOW_STATE_AUX_CONTEXT     = 22,
    };

    // Device states of SetDeviceState / GetDeviceState.
    enum DeviceState
    {
        DEVICE_STATE_CURSOR              = 1,  // set: on shows the normal cursor, off hides and captures it
        DEVICE_STATE_CURSOR_LOCK         = 2,  // get: the cursor is not in normal mode
        DEVICE_STATE_ACCELEROMETER       = 3,  // set: no accelerometer here, ignored
        DEVICE_STATE_KEYBOARD_DEFAULT    = 4,  // virtual keyboards: none on this platform, ignored
        DEVICE_STATE_KEYBOARD_NUMBER_PAD = 5,
        DEVICE_STATE_KEYBOARD_EMAIL      = 6,
        DEVICE_STATE_KEYBOARD_PASSWORD   = 7,
        DEVICE_STATE_KEYBOARD_RESET      = 8,
        DEVICE_STATE_JOYSTICK_PRESENT    = 9,  // get: joystick op1 is present
    };

    // Joystick events of the gamepad event callback.
    enum GamepadEvent
    {
        GAMEPAD_EVENT_UNSUPPORTED  = 0,
        GAMEPAD_EVENT_CONNECTED    = 1,
        GAMEPAD_EVENT_DISCONNECTED = 2,
    };

    // WindowParams::m_Flags bits.
    enum WindowFlag
    {
        WINDOW_FLAG_NO_BRING_TO_FRONT = 1 << 0, // do not bring the window to the front when opened
        WINDOW_FLAG_FULLSCREEN        = 1 << 1, // borderless window covering the primary monitor
        WINDOW_FLAG_HIGH_DPI          = 1 << 3,
        WINDOW_FLAG_FOCUS_ON_SHOW     = 1 << 4,
    };

    typedef void (*WindowResizeCallback)(void* user_data, uint32_t width, uint32_t height);
    typedef bool (*WindowCloseCallback)(void* user_data);
    typedef void (*WindowFocusCallback)(void* user_data, uint32_t focused);
    typedef void (*WindowIconifyCallback)(void* user_data, uint32_t iconified);
    typedef void (*WindowAddKeyboardCharCallback)(void* user_data, uint32_t code_point);
    typedef void (*WindowSetMarkedTextCallback)(void* user_data, char* text);
    typedef void (*WindowDeviceChangedCallback)(void* user_data, int32_t status);
    typedef void (*WindowGamepadEventCallback)(void* user_data, int32_t gamepad_id, GamepadEvent event);

    struct WindowParams
    {
        WindowParams();                                 // the defaults below

        WindowGraphicsApi     m_GraphicsApi;            // 0 (null): not supported by OpenWindow
        WindowResizeCallback  m_ResizeCallback;         // framebuffer size in pixels
        void*                 m_ResizeCallbackUserData;
        WindowCloseCallback   m_CloseCallback;          // close request; the answer is not used here
        void*                 m_CloseCallbackUserData;
        WindowFocusCallback   m_FocusCallback;
        void*                 m_FocusCallbackUserData;
        WindowIconifyCallback m_IconifyCallback;
        void*                 m_IconifyCallbackUserData;
        const char*           m_Title;                  // "Morvel Application"
        uint32_t              m_Width;                  // 640, screen coordinates
        uint32_t              m_Height;                 // 480
        uint32_t              m_Samples;                // 1
        uint32_t              m_BackgroundColor;        // 0: bytes red, green, blue, alpha
        uint8_t               m_ColorBits;              // 0
        uint8_t               m_OpenGLVersionHint : 7;  // major * 10 + minor; 0 = the library's default
        uint8_t               m_OpenGLUseCoreProfileHint : 1;
        uint8_t               m_Flags;                  // WindowFlag bits; WINDOW_FLAG_FOCUS_ON_SHOW
    };

    // Safe area of the framebuffer; the whole framebuffer on this platform.
    struct SafeArea
    {
        int32_t  m_X;
        int32_t  m_Y;
        uint32_t m_Width;
        uint32_t m_Height;
        int32_t  m_InsetLeft;
        int32_t  m_InsetTop;
        int32_t  m_InsetRight;
        int32_t  m_InsetBottom;
    };

    // A touch as GetTouchData reports it.
    struct TouchData
    {
        int32_t m_TapCount;
        int32_t m_Phase;
        int32_t m_X;
        int32_t m_Y;
        int32_t m_DX;
        int32_t m_DY;
        int32_t m_Id;
    };

    // ------------------------------------------------------------------
    // Lifecycle

    HWindow  NewWindow();                                              // initialises GLFW; null (logged) when it cannot
    void     DeleteWindow(HWindow window);                             // frees the record and terminates GLFW
    int32_t  OpenWindow(HWindow window, const WindowParams& params);   // 0 ok, -1 failure (logged), -2 already open
    void     CloseWindow(HWindow window);                              // destroys the window and the auxiliary window
    void     ShowWindow(HWindow window);                               // makes the hidden window visible
    void     IconifyWindow(HWindow window);
    void     PollEvents(HWindow window);                               // callbacks run inside
    bool     TriggerCloseCallback(HWindow window);                     // the close callback's answer; true without one

    // ------------------------------------------------------------------
    // Size, position, state

    uint32_t GetWindowWidth(HWindow window);                           // framebuffer pixels
    uint32_t GetWindowHeight(HWindow window);                          // framebuffer pixels
    uint32_t GetWindowStateParam(HWindow window, WindowState state);   // see WindowState; 0 for unknown numbers
    float    GetDisplayScaleFactor(HWindow window);                    // the larger content scale
    void     SetWindowSize(HWindow window, uint32_t width, uint32_t height); // then calls the resize callback
    void     SetWindowPosition(HWindow window, int32_t x, int32_t y);
    void     SetWindowTitle(HWindow window, const char* title);
    bool     GetSafeArea(HWindow window, SafeArea* out);               // the framebuffer; always true here

    // ------------------------------------------------------------------
    // OpenGL

    void     SetSwapInterval(HWindow window, uint32_t interval);       // only with an OpenGL context
    void     SwapBuffers(HWindow window);
    void*    GetProcAddress(const char* name);                         // an OpenGL entry point, or null
    uint32_t GetDefaultFramebufferId(HWindow window);                  // 0
    void*    AcquireAuxContext(HWindow window);                        // makes the auxiliary context current on this thread; null without one
    void     UnacquireAuxContext(HWindow window);                      // makes no context current on this thread

    // ------------------------------------------------------------------
    // Devices

    // Keys and buttons read 1 while down, and 1 once more when released
    // since the last read: a tap shorter than a frame is still seen.
    int32_t  GetKey(HWindow window, int32_t code);                     // window key numbers; 0 outside 32..348
    int32_t  GetMouseButton(HWindow window, int32_t button);
    int32_t  GetMouseWheel(HWindow window);                            // accumulated vertical scroll, rounded
    void     GetMousePosition(HWindow window, int32_t* x, int32_t* y); // framebuffer pixels
    uint32_t GetTouchData(HWindow window, TouchData* out, uint32_t capacity); // no touch screen here: 0
    bool     GetAcceleration(HWindow window, float* x, float* y, float* z);   // no accelerometer here: false
    void     SetDeviceState(HWindow window, DeviceState state, bool op1, bool op2 = false);
    bool     GetDeviceState(HWindow window, DeviceState state, int32_t op1 = 0);

    // ------------------------------------------------------------------
    // Joysticks (ids 0 to 15)

    const char* GetJoystickDeviceName(HWindow window, int32_t id);     // null when absent
    const char* GetJoystickGUID(HWindow window, int32_t id);           // 32-digit GUID text, null when absent
    uint32_t GetJoystickAxes(HWindow window, int32_t id, float* out, uint32_t capacity);
    uint32_t GetJoystickHats(HWindow window, int32_t id, uint8_t* out, uint32_t capacity);
    uint32_t GetJoystickButtons(HWindow window, int32_t id, uint8_t* out, uint32_t capacity);

    // ------------------------------------------------------------------
    // Callbacks set by the HID layer and the gamepad driver

    void     SetAddKeyboardCharCallback(HWindow window, WindowAddKeyboardCharCallback callback, void* user_data);
    void     SetSetMarkedTextCallback(HWindow window, WindowSetMarkedTextCallback callback, void* user_data); // kept; GLFW 3.3 reports no marked text
    void     SetDeviceChangedCallback(HWindow window, WindowDeviceChangedCallback callback, void* user_data); // kept; X11 joystick changes reach the gamepad event callback
    void     SetGamepadEventCallback(HWindow window, WindowGamepadEventCallback callback, void* user_data); // one per process

    // ------------------------------------------------------------------
    // Platform services

    void     BringToFront(HWindow window);                             // one focus request
    void     SetWindowsIcon(HWindow window);                           // no icon resource on this platform: nothing
    void     RegisterConsoleHandler(HWindow window);                   // SIGINT/SIGTERM become a close request
    void     UnregisterConsoleHandler(HWindow window);                 // restores the previous signal handlers
    bool     IsForegroundWindow(HWindow window);                       // the window has the input focus
    void*    GetNativeWindow(HWindow window);                          // the X11 window id as a pointer, or null
    void*    GetNativeContext(HWindow window);                         // the GLX context, or null
    void*    GetNativeDisplay(HWindow window);                         // the X11 Display, or null
    const char* GetXInputGUID(HWindow window, int32_t id, const char* guid); // no such controllers here: null
    bool     IsXInputGUID(const char* guid);                           // the GUID text marks an XInput controller

    // Window-layer state for tests: window managers that never report focus
    // or iconify (a bare X server) leave those paths unreachable otherwise.
    void     SimulateFocusEvent(HWindow window, bool focused);         // as the focus callback from GLFW
    void     SimulateIconifyEvent(HWindow window, bool iconified);     // as the iconify callback from GLFW

    // Joysticks for tests: no gamepad is plugged into a build machine, so a
    // test can stand a source of its own in for GLFW's joysticks. While one is
    // set, every joystick query above (presence through GetDeviceState too)
    // asks it instead of GLFW; ids reaching it are always 0 to 15.
    struct JoystickSource
    {
        bool        (*m_IsPresent)(void* user_data, int32_t id);
        const char* (*m_GetName)(void* user_data, int32_t id);   // null: no name
        const char* (*m_GetGUID)(void* user_data, int32_t id);   // null: no GUID text
        uint32_t    (*m_GetAxes)(void* user_data, int32_t id, float* out, uint32_t capacity);    // at most capacity
        uint32_t    (*m_GetHats)(void* user_data, int32_t id, uint8_t* out, uint32_t capacity);
        uint32_t    (*m_GetButtons)(void* user_data, int32_t id, uint8_t* out, uint32_t capacity);
        void*       m_UserData;
    };
    void     SetJoystickSource(const JoystickSource* source);           // process-wide; null: GLFW's joysticks again
    void     SimulateGamepadEvent(HWindow window, int32_t id, GamepadEvent event); // as the joystick callback from GLFW
}
