// The window layer over GLFW 3.3 (X11, Mesa OpenGL).
//
// GLFW is process-wide: NewWindow initialises it and DeleteWindow terminates
// it, so one window record exists at a time. Every call that hands a
// GLFWwindow to GLFW checks first that the window is open, because GLFW
// asserts on null windows and out-of-range joystick ids instead of failing.
#include "platform_window_private.h"

#include <math.h>
#include <string.h>
#include <stdlib.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <qesdk/ylib/log.h>

namespace qePlatform
{
    // GLFW numbers its joysticks from 0 to 15, so this is the highest valid id and not a count.
    static const int32_t MAX_JOYSTICK_ID = GLFW_JOYSTICK_LAST;

    // The joystick callback is process-wide in GLFW, so ours is too.
    static WindowGamepadEventCallback g_GamepadEventCallback = 0;
    // Handed back as the callback's first argument. The two are set and cleared together, so a
    // callback never sees another one's user data.
    static void*                      g_GamepadEventCallbackUserData = 0;
    // A test's stand-in for GLFW's joysticks (SetJoystickSource), or null.
    static const JoystickSource*      g_JoystickSource = 0;

    WindowParams::WindowParams()
    {
        // Has to come first, since it would wipe the defaults below. It leaves the callbacks null
        // and the OpenGL version hint 0, which HintOpenGLVersion takes as "ask for nothing".
        memset(this, 0, sizeof(*this));
        m_GraphicsApi = PLATFORM_GRAPHICS_API_OPENGL;
        m_Title       = "Morvel Application";
        m_Width       = 640;
        m_Height      = 480;
        m_Samples     = 1;
        // With this flag alone, OpenWindow also brings the window to the front;
        // WINDOW_FLAG_NO_BRING_TO_FRONT suppresses that part.
        m_Flags       = WINDOW_FLAG_FOCUS_ON_SHOW;
    }

    static void OnGlfwError(int error, const char* description)
    {
        // GLFW owns the description and may free it once this callback returns, so it is logged at
        // once and not kept.
        qeLogError("GLFW Error: %s", description);
    }

    // Accepts null, so public functions can use it as their single guard. m_Window is null before
    // a successful OpenWindow and again after CloseWindow.
    static bool IsOpen(HWindow window)
    {
        return window && window->m_Window;
    }

    // Checks the range only and logs a bad id. An id that passes may still have no joystick
    // connected.
    static bool IsValidJoystick(int32_t id)
    {
        if (id >= 0 && id <= MAX_JOYSTICK_ID)
            return true;
        qeLogError("Joystick id %d is out of range (0 to %d)", id, MAX_JOYSTICK_ID);
        return false;
    }

    // The framebuffer size is in pixels and the window size in screen coordinates; they can differ
    // on scaled displays, so both are kept, and GetMousePosition uses their ratio. The window must
    // be open.
    static void RefreshSizes(HWindow window)
    {
        int fb_width = 0, fb_height = 0, width = 0, height = 0;
        glfwGetFramebufferSize(window->m_Window, &fb_width, &fb_height);
        glfwGetWindowSize(window->m_Window, &width, &height);
        window->m_FramebufferWidth  = (uint32_t) fb_width;
        window->m_FramebufferHeight = (uint32_t) fb_height;
        window->m_WindowWidth       = width;
        window->m_WindowHeight      = height;
    }

    // ------------------------------------------------------------------
    // GLFW callbacks (inside glfwPollEvents, main thread)

    static HWindow FromGlfw(GLFWwindow* glfw_window)
    {
        // Reads back the record that OpenWindow attached with glfwSetWindowUserPointer. A GLFW
        // window without one gives null, which is why the callbacks test the result.
        return (HWindow) glfwGetWindowUserPointer(glfw_window);
    }

    static void OnWindowSize(GLFWwindow* glfw_window, int width, int height)
    {
        HWindow window = FromGlfw(glfw_window);
        if (!window)
            return;
        // The width and height passed in are screen coordinates, while the resize callback reports
        // framebuffer pixels, so both sizes are read again instead.
        RefreshSizes(window);
        if (window->m_ResizeCallback)
            window->m_ResizeCallback(window->m_ResizeCallbackUserData, window->m_FramebufferWidth, window->m_FramebufferHeight);
    }

    // Only notifies: nothing is destroyed here and the callback's answer is not used. Ending the
    // window takes a call to CloseWindow.
    static void OnWindowClose(GLFWwindow* glfw_window)
    {
        HWindow window = FromGlfw(glfw_window);
        if (window && window->m_CloseCallback)
            window->m_CloseCallback(window->m_CloseCallbackUserData);
    }

    // Also called directly by SimulateFocusEvent, so simulated and real events take the same path.
    static void OnWindowFocus(GLFWwindow* glfw_window, int focused)
    {
        HWindow window = FromGlfw(glfw_window);
        if (window && window->m_FocusCallback)
            window->m_FocusCallback(window->m_FocusCallbackUserData, (uint32_t) focused);
    }

    static void OnWindowIconify(GLFWwindow* glfw_window, int iconified)
    {
        HWindow window = FromGlfw(glfw_window);
        if (window && window->m_IconifyCallback)
            window->m_IconifyCallback(window->m_IconifyCallbackUserData, (uint32_t) iconified);
    }

    static void OnScroll(GLFWwindow* glfw_window, double x, double y)
    {
        HWindow window = FromGlfw(glfw_window);
        if (!window)
            return;
        // Touchpads send fractions of a step, so the sum is kept as a double. Three offsets of 0.3
        // add up to 0.9, which GetMouseWheel rounds to 1; rounding each on its own would give 0.
        window->m_ScrollX += x;
        window->m_ScrollY += y;
    }

    // GLFW sends a Unicode code point after applying the keyboard layout and modifiers, so this is
    // text input, unlike the key states that GetKey reads.
    static void OnChar(GLFWwindow* glfw_window, unsigned int code_point)
    {
        HWindow window = FromGlfw(glfw_window);
        if (window && window->m_AddKeyboardCharCallback)
            window->m_AddKeyboardCharCallback(window->m_AddKeyboardCharCallbackUserData, code_point);
    }

    static void OnContentScale(GLFWwindow* glfw_window, float x, float y)
    {
        HWindow window = FromGlfw(glfw_window);
        if (!window)
            return;
        // Stored before the resize callback runs, so that a callback asking for
        // GetDisplayScaleFactor gets the new scale.
        window->m_ContentScaleX = x;
        window->m_ContentScaleY = y;
        int width = 0, height = 0;
        glfwGetWindowSize(glfw_window, &width, &height);
        // Called by hand so that the resize callback hears of a scale change even when the window
        // size stays the same and GLFW sends no size event.
        OnWindowSize(glfw_window, width, height);
    }

    static void OnJoystick(int id, int event)
    {
        if (!g_GamepadEventCallback)
            return;
        // Stays UNSUPPORTED for an event that is neither of the two below; SimulateGamepadEvent
        // relies on this by passing 0.
        GamepadEvent gamepad_event = GAMEPAD_EVENT_UNSUPPORTED;
        if (event == GLFW_CONNECTED)
            gamepad_event = GAMEPAD_EVENT_CONNECTED;
        else if (event == GLFW_DISCONNECTED)
            gamepad_event = GAMEPAD_EVENT_DISCONNECTED;
        g_GamepadEventCallback(g_GamepadEventCallbackUserData, id, gamepad_event);
    }

    // ------------------------------------------------------------------
    // Lifecycle

    HWindow NewWindow()
    {
        // GLFW allows this before glfwInit, and it has to be done here for errors during
        // initialisation to reach the log.
        glfwSetErrorCallback(OnGlfwError);
        if (!glfwInit())
        {
            qeLogError("Could not initialize glfw.");
            return 0;
        }
        // Zeroed memory makes a record that reads as not open, with null callbacks, empty flags
        // and no scroll.
        HWindow window = (HWindow) calloc(1, sizeof(Window));
        window->m_GlfwInitialized = true;
        // These outlive a record because they are global, so a callback from an earlier window is
        // dropped here. SetGamepadEventCallback must therefore be called after NewWindow.
        g_GamepadEventCallback = 0;
        g_GamepadEventCallbackUserData = 0;
        return window;
    }

    void DeleteWindow(HWindow window)
    {
        if (!window)
            return;
        // glfwTerminate would destroy leftover GLFW windows by itself, but CloseWindow also
        // unregisters the console handler, which must not keep a freed record.
        if (window->m_Window)
            CloseWindow(window);
        // Copied out because the record is freed before the library is terminated.
        bool initialized = window->m_GlfwInitialized;
        free(window);
        if (initialized)
            glfwTerminate();
    }

    // Picks the context version from the version hint: 0 leaves the library's
    // default, 33 and 40 to 49 are asked as they are, anything else falls
    // back to 3.3 with a warning. Returns whether a version was asked.
    static bool HintOpenGLVersion(uint32_t hint)
    {
        if (hint == 0)
            return false;
        int major = 3, minor = 3;
        if (hint == 33 || (hint >= 40 && hint <= 49))
        {
            // The tens digit is the major version and the units digit the minor one: 33 gives 3.3
            // and 45 gives 4.5.
            major = (int) hint / 10;
            minor = (int) hint % 10;
        }
        else
        {
            qeLogWarning("OpenGL version hint %d is not supported. Using default version (%d.%d)", (int) hint, 3, 3);
        }
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, major);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, minor);
        // Also true after the fallback: a hint of 50 asks for 3.3, so a core profile can still be
        // requested with it.
        return true;
    }

    // Returns 0 on success, -1 for a null record, an unknown graphics API or a window that GLFW
    // could not create, and -2 for a record that is already open. The opened flag is set last, so
    // the failed paths leave it clear and the call can be repeated.
    int32_t OpenWindow(HWindow window, const WindowParams& params)
    {
        if (!window)
            return -1;
        // Opening twice would overwrite m_Window and lose the GLFW window it points to.
        if (window->m_Flags & WINDOW_RECORD_OPENED)
            return -2;

        const char* title = params.m_Title ? params.m_Title : "";
        // Hints stay in GLFW from one window to the next. Without this reset, an earlier
        // fullscreen window would make the next one undecorated too.
        glfwDefaultWindowHints();
        // Has an effect on macOS only; GLFW ignores it elsewhere.
        glfwWindowHintString(GLFW_COCOA_FRAME_NAME, title);
        // The window stays hidden while it is positioned and set up, until ShowWindow. The hint
        // also applies to the auxiliary window, which is never shown here.
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_FOCUSED, GLFW_FALSE);
        glfwWindowHint(GLFW_FOCUS_ON_SHOW, (params.m_Flags & WINDOW_FLAG_FOCUS_ON_SHOW) ? GLFW_TRUE : GLFW_FALSE);
        // On X11 GLFW then multiplies the requested size by the content scale: 640 by 480 at scale
        // 2 is created as 1280 by 960.
        glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
        window->m_Flags &= ~(uint32_t) WINDOW_RECORD_BORDERLESS;

        // Also the size used when fullscreen is asked for but no monitor or video mode is found.
        int width  = (int) params.m_Width;
        int height = (int) params.m_Height;
        bool borderless = false;
        int monitor_x = 0, monitor_y = 0;
        if (params.m_Flags & WINDOW_FLAG_FULLSCREEN)
        {
            GLFWmonitor* monitor = glfwGetPrimaryMonitor();
            const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : 0;
            if (!monitor)
            {
                qeLogWarning("Unable to create fullscreen window: primary monitor not found. Falling back to windowed mode.");
            }
            else if (!mode)
            {
                qeLogWarning("Unable to create fullscreen window: current video mode not found. Falling back to windowed mode.");
            }
            else
            {
                // Fullscreen here is an undecorated window over the whole monitor, with the
                // desktop's own colour depths and size, so no video mode switch takes place.
                glfwWindowHint(GLFW_RED_BITS, mode->redBits);
                glfwWindowHint(GLFW_GREEN_BITS, mode->greenBits);
                glfwWindowHint(GLFW_BLUE_BITS, mode->blueBits);
                glfwWindowHint(GLFW_REFRESH_RATE, mode->refreshRate);
                // The mode's size already fills the monitor. Scaling it again would turn 1920 by
                // 1080 into 3840 by 2160 at scale 2.
                glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_FALSE);
                glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
                // A monitor's origin in the virtual desktop need not be 0, 0, so the window is
                // moved there once it exists.
                glfwGetMonitorPos(monitor, &monitor_x, &monitor_y);
                width  = mode->width;
                height = mode->height;
                borderless = true;
            }
        }

        // The OpenGL family gets a context and a second window that shares it. The other APIs get
        // a bare window, on which the renderer has to build its own surface.
        switch (params.m_GraphicsApi)
        {
        case PLATFORM_GRAPHICS_API_OPENGL:
        case PLATFORM_GRAPHICS_API_OPENGLES:
        {
            glfwWindowHint(GLFW_SAMPLES, (int) params.m_Samples);
            bool version_asked;
            if (params.m_GraphicsApi == PLATFORM_GRAPHICS_API_OPENGLES)
            {
                glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_ES_API);
                // Creates the ES context through EGL instead of the platform's native API, which
                // is GLX on X11.
                glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
                glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
                glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
                // Profiles belong to desktop OpenGL, so this keeps an ES window out of the core
                // profile step below.
                version_asked = false;
            }
            else
            {
                version_asked = HintOpenGLVersion(params.m_OpenGLVersionHint);
            }
            // A core profile can only be asked together with a version.
            if (params.m_OpenGLUseCoreProfileHint && version_asked)
            {
                // GLFW accepts a core profile from version 3.2 on; the lowest that
                // HintOpenGLVersion asks for is 3.3. macOS also demands forward compatibility for
                // such a context.
                glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
                glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
            }
            // The null monitor argument makes this a windowed-mode window even in the fullscreen
            // case. The last argument is null because there is no context to share with yet.
            window->m_Window = glfwCreateWindow(width, height, title, 0, 0);
            if (!window->m_Window)
                return -1;
            if (borderless)
            {
                glfwSetWindowPos(window->m_Window, monitor_x, monitor_y);
                window->m_Flags |= WINDOW_RECORD_BORDERLESS;
            }
            window->m_Flags |= WINDOW_RECORD_HAS_CONTEXT;
            // Makes the context current on the calling thread, which glfwSwapInterval further down
            // and the framebuffer queries need.
            glfwMakeContextCurrent(window->m_Window);
            // The same hints, so that the shared context is compatible.
            window->m_AuxWindow = glfwCreateWindow(1, 1, "aux_window", 0, window->m_Window);
            // A failed auxiliary window does not fail the open: m_AuxWindow stays null,
            // WINDOW_STATE_AUX_CONTEXT reads 0 and AcquireAuxContext returns null.
            break;
        }
        case PLATFORM_GRAPHICS_API_VULKAN:
        case PLATFORM_GRAPHICS_API_WEBGPU:
        case PLATFORM_GRAPHICS_API_DIRECTX:
        case PLATFORM_GRAPHICS_API_METAL:
            // Without a context WINDOW_RECORD_HAS_CONTEXT stays clear, which turns SwapBuffers,
            // SetSwapInterval and the framebuffer queries into no-ops.
            glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
            glfwWindowHint(GLFW_SAMPLES, (int) params.m_Samples);
            window->m_Window = glfwCreateWindow(width, height, title, 0, 0);
            if (!window->m_Window)
                return -1;
            if (borderless)
            {
                glfwSetWindowPos(window->m_Window, monitor_x, monitor_y);
                window->m_Flags |= WINDOW_RECORD_BORDERLESS;
            }
            break;
        default:
            // No GLFW window exists yet at this point, so there is nothing to undo.
            qeLogError("Graphics api %d is not supported by the window", (int) params.m_GraphicsApi);
            return -1;
        }

        if ((params.m_Flags & WINDOW_FLAG_FOCUS_ON_SHOW) && !(params.m_Flags & WINDOW_FLAG_NO_BRING_TO_FRONT))
            BringToFront(window);
        SetWindowsIcon(window);

        // A fullscreen window already sits at its monitor's origin and must stay there.
        bool center = !borderless;

        // The scale callback fires on later changes only, so the starting scale has to be read
        // here.
        glfwGetWindowContentScale(window->m_Window, &window->m_ContentScaleX, &window->m_ContentScaleY);
        // Set before the callbacks are installed, so that they can find the record from their
        // first event on.
        glfwSetWindowUserPointer(window->m_Window, window);
        glfwSetWindowSizeCallback(window->m_Window, OnWindowSize);
        glfwSetWindowCloseCallback(window->m_Window, OnWindowClose);
        glfwSetWindowFocusCallback(window->m_Window, OnWindowFocus);
        glfwSetWindowIconifyCallback(window->m_Window, OnWindowIconify);
        glfwSetScrollCallback(window->m_Window, OnScroll);
        // A click or key tap whose press and release both arrive within one
        // poll (a touchpad tap sends them together; a slow frame holds a
        // quick tap) must still read as pressed once: a released button or
        // key reads pressed until it has been read.
        glfwSetInputMode(window->m_Window, GLFW_STICKY_MOUSE_BUTTONS, GLFW_TRUE);
        // GLFW drops the held-over press when glfwGetKey reads it, so a caller that needs a key's
        // state several times in a frame should read once and keep the result.
        glfwSetInputMode(window->m_Window, GLFW_STICKY_KEYS, GLFW_TRUE);
        glfwSetCharCallback(window->m_Window, OnChar);
        // GLFW 3.3 has no marked-text (input method) callback: the HID
        // layer's marked-text callback is kept but never called.
        glfwSetWindowContentScaleCallback(window->m_Window, OnContentScale);
        // Takes no window, because GLFW reports joysticks for the whole process; OnJoystick uses
        // the global callback for that reason.
        glfwSetJoystickCallback(OnJoystick);

        // Fills in the sizes before the first size event, since the centring below and
        // GetWindowWidth need them.
        RefreshSizes(window);
        if (window->m_Flags & WINDOW_RECORD_HAS_CONTEXT)
            glfwSwapInterval(1);

        if (center)
        {
            // On a 1920 by 1080 desktop a 640 by 480 framebuffer lands at x = 960 - 320 = 640 and
            // y = 540 - 240 = 300. The casts to int keep the subtraction signed, so a window
            // larger than the desktop gets a negative position and not a huge one.
            GLFWmonitor* monitor = glfwGetPrimaryMonitor();
            const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : 0;
            if (mode)
                glfwSetWindowPos(window->m_Window, mode->width / 2 - (int) window->m_FramebufferWidth / 2,
                                 mode->height / 2 - (int) window->m_FramebufferHeight / 2);
        }

        // Stored after the set-up, so on a newly made record the moves and size changes above are
        // not reported to the application.
        window->m_ResizeCallback          = params.m_ResizeCallback;
        window->m_ResizeCallbackUserData  = params.m_ResizeCallbackUserData;
        window->m_CloseCallback           = params.m_CloseCallback;
        window->m_CloseCallbackUserData   = params.m_CloseCallbackUserData;
        window->m_FocusCallback           = params.m_FocusCallback;
        window->m_FocusCallbackUserData   = params.m_FocusCallbackUserData;
        window->m_IconifyCallback         = params.m_IconifyCallback;
        window->m_IconifyCallbackUserData = params.m_IconifyCallbackUserData;

        // The requested sample count shares this word with the flags. Old bits must go first,
        // because OR can only add: a 4 left from an earlier open combined with a new 2 would read
        // as 6.
        window->m_Flags &= ~(uint32_t) (WINDOW_RECORD_SAMPLES_MASK | WINDOW_RECORD_HIGH_DPI);
        if (params.m_Flags & WINDOW_FLAG_HIGH_DPI)
            window->m_Flags |= WINDOW_RECORD_HIGH_DPI;
        // The mask keeps a large sample count from spilling into the flag bits.
        window->m_Flags |= (params.m_Samples & WINDOW_RECORD_SAMPLES_MASK) | WINDOW_RECORD_OPENED;

        // Paired with UnregisterConsoleHandler in CloseWindow; PollEvents collects the resulting
        // close requests.
        RegisterConsoleHandler(window);
        return 0;
    }

    // Closing forgets the GLFW windows and the opened state, so that a closed
    // record never hands a destroyed window to GLFW and reads as not open.
    void CloseWindow(HWindow window)
    {
        // Makes a second close, or closing a record that never opened, do nothing.
        if (!IsOpen(window))
            return;
        UnregisterConsoleHandler(window);
        // Releases the context from the calling thread before its window is destroyed.
        if (glfwGetCurrentContext() == window->m_Window)
            glfwMakeContextCurrent(0);
        glfwDestroyWindow(window->m_Window);
        // GLFW forbids destroying a window whose context is current on another thread, so a thread
        // that called AcquireAuxContext must call UnacquireAuxContext before the close.
        if (window->m_AuxWindow)
            glfwDestroyWindow(window->m_AuxWindow);
        window->m_Window = 0;
        window->m_AuxWindow = 0;
        // The sample count and high-DPI bits are kept, so GetWindowStateParam still answers them
        // for a closed record. The callbacks stay as well, until the next OpenWindow replaces
        // those that come from its parameters.
        window->m_Flags &= ~(uint32_t) (WINDOW_RECORD_OPENED | WINDOW_RECORD_HAS_CONTEXT | WINDOW_RECORD_BORDERLESS);
    }

    // Needed after each OpenWindow, which creates the window hidden.
    void ShowWindow(HWindow window)
    {
        if (IsOpen(window))
            glfwShowWindow(window->m_Window);
    }

    void IconifyWindow(HWindow window)
    {
        if (IsOpen(window))
            glfwIconifyWindow(window->m_Window);
    }

    void PollEvents(HWindow window)
    {
        // Handles events for the whole process, so it runs even for a null record. The GLFW
        // callbacks above are called from inside it, and NewWindow must have succeeded before.
        glfwPollEvents();
        // A console request is answered here and not where it arises, so the close callback runs
        // on the polling thread just as it does for OnWindowClose.
        if (window && TakeConsoleCloseRequest(window) && window->m_CloseCallback)
            window->m_CloseCallback(window->m_CloseCallbackUserData);
    }

    // Passes on the callback's answer, or true when there is no record or callback to ask. It does
    // not close the window itself.
    bool TriggerCloseCallback(HWindow window)
    {
        if (window && window->m_CloseCallback)
            return window->m_CloseCallback(window->m_CloseCallbackUserData);
        return true;
    }

    // Runs the real event handler, but GLFW's own state is untouched: WINDOW_STATE_FOCUSED still
    // reports the actual focus.
    void SimulateFocusEvent(HWindow window, bool focused)
    {
        if (IsOpen(window))
            OnWindowFocus(window->m_Window, focused ? 1 : 0);
    }

    void SimulateIconifyEvent(HWindow window, bool iconified)
    {
        // As with focus, only the callback is run; the window is not minimised and
        // WINDOW_STATE_ICONIFIED does not change.
        if (IsOpen(window))
            OnWindowIconify(window->m_Window, iconified ? 1 : 0);
    }

    void SetJoystickSource(const JoystickSource* source)
    {
        // Keeps the pointer alone, so the source must outlive its use. Null goes back to GLFW's
        // joysticks. NewWindow does not reset it, so it carries over to later windows.
        g_JoystickSource = source;
    }

    void SimulateGamepadEvent(HWindow window, int32_t id, GamepadEvent event)
    {
        if (!IsValidJoystick(id))
            return;
        // Any other event becomes 0, which equals neither GLFW constant, and OnJoystick then
        // reports it as unsupported.
        int glfw_event = event == GAMEPAD_EVENT_CONNECTED ? GLFW_CONNECTED
                       : event == GAMEPAD_EVENT_DISCONNECTED ? GLFW_DISCONNECTED : 0;
        OnJoystick(id, glfw_event);
    }

    // ------------------------------------------------------------------
    // Size, position, state

    uint32_t GetWindowWidth(HWindow window)
    {
        // Framebuffer pixels and not screen coordinates, as last stored by RefreshSizes. A closed
        // record keeps its last size.
        return window ? window->m_FramebufferWidth : 0;
    }

    uint32_t GetWindowHeight(HWindow window)
    {
        return window ? window->m_FramebufferHeight : 0;
    }

    // These carry OpenGL's calling convention, so that the untyped addresses from
    // glfwGetProcAddress can be called correctly.
    typedef void (APIENTRYP GetFramebufferAttachmentParameterivFn)(GLenum target, GLenum attachment, GLenum pname, GLint* params);
    typedef void (APIENTRYP GetIntegervFn)(GLenum pname, GLint* data);

    // GLFW can only tell the framebuffer's bit depths as hints, not as window
    // attributes; they are read from the default framebuffer of the window's
    // context instead, which must be current on the calling thread.
    static uint32_t GetFramebufferParam(HWindow window, WindowState state)
    {
        // With another context current, the queries below would describe that context's
        // framebuffer, so the answer is 0 instead.
        if (!(window->m_Flags & WINDOW_RECORD_HAS_CONTEXT) || glfwGetCurrentContext() != window->m_Window)
            return 0;
        GetIntegervFn get_integer = (GetIntegervFn) glfwGetProcAddress("glGetIntegerv");
        GetFramebufferAttachmentParameterivFn get_attachment =
            (GetFramebufferAttachmentParameterivFn) glfwGetProcAddress("glGetFramebufferAttachmentParameteriv");
        if (!get_integer || !get_attachment)
            return 0;
        // OpenGL leaves the output alone when a query fails, so starting at 0 makes an error read
        // as no bits.
        GLint value = 0;
        switch (state)
        {
        // GL_FRAMEBUFFER means the draw framebuffer bound at the moment. GL_BACK_LEFT, GL_DEPTH
        // and GL_STENCIL name parts of the default framebuffer, so it must be bound; with a
        // framebuffer object bound, these queries fail and give 0.
        case WINDOW_STATE_RED_BITS:     get_attachment(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE, &value); break;
        case WINDOW_STATE_GREEN_BITS:   get_attachment(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_GREEN_SIZE, &value); break;
        case WINDOW_STATE_BLUE_BITS:    get_attachment(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_BLUE_SIZE, &value); break;
        case WINDOW_STATE_ALPHA_BITS:   get_attachment(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE, &value); break;
        case WINDOW_STATE_DEPTH_BITS:   get_attachment(GL_FRAMEBUFFER, GL_DEPTH, GL_FRAMEBUFFER_ATTACHMENT_DEPTH_SIZE, &value); break;
        case WINDOW_STATE_STENCIL_BITS: get_attachment(GL_FRAMEBUFFER, GL_STENCIL, GL_FRAMEBUFFER_ATTACHMENT_STENCIL_SIZE, &value); break;
        case WINDOW_STATE_SAMPLES:      get_integer(GL_SAMPLES, &value); break;
        default: break;
        }
        return value > 0 ? (uint32_t) value : 0;
    }

    // Answers in two stages: states kept in the record come first and work on a closed window, the
    // rest ask GLFW or OpenGL and read 0 unless the window is open.
    uint32_t GetWindowStateParam(HWindow window, WindowState state)
    {
        if (!window)
            return 0;
        switch (state)
        {
        case WINDOW_STATE_OPENED:            return (window->m_Flags & WINDOW_RECORD_OPENED) ? 1 : 0;
        // The count asked for in OpenWindow. WINDOW_STATE_SAMPLES gives what the framebuffer
        // really has, which the driver may have chosen differently.
        case WINDOW_STATE_REQUESTED_SAMPLES: return window->m_Flags & WINDOW_RECORD_SAMPLES_MASK;
        case WINDOW_STATE_HIGH_DPI:          return (window->m_Flags & WINDOW_RECORD_HIGH_DPI) ? 1 : 0;
        case WINDOW_STATE_AUX_CONTEXT:       return window->m_AuxWindow ? 1 : 0;
        default: break;
        }
        if (!IsOpen(window))
            return 0;
        switch (state)
        {
        case WINDOW_STATE_FOCUSED:   return (uint32_t) glfwGetWindowAttrib(window->m_Window, GLFW_FOCUSED);
        case WINDOW_STATE_ICONIFIED: return (uint32_t) glfwGetWindowAttrib(window->m_Window, GLFW_ICONIFIED);
        case WINDOW_STATE_RED_BITS:
        case WINDOW_STATE_GREEN_BITS:
        case WINDOW_STATE_BLUE_BITS:
        case WINDOW_STATE_ALPHA_BITS:
        case WINDOW_STATE_DEPTH_BITS:
        case WINDOW_STATE_STENCIL_BITS:
        case WINDOW_STATE_SAMPLES:
            return GetFramebufferParam(window, state);
        case WINDOW_STATE_REFRESH_RATE:
        {
            // The rate of the primary monitor, even if the window is on another one. 0 means that
            // it is not known.
            GLFWmonitor* monitor = glfwGetPrimaryMonitor();
            const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : 0;
            return mode && mode->refreshRate > 0 ? (uint32_t) mode->refreshRate : 0;
        }
        // Accumulation and auxiliary buffers and stereo are never asked for.
        case WINDOW_STATE_ACCUM_RED_BITS:
        case WINDOW_STATE_ACCUM_GREEN_BITS:
        case WINDOW_STATE_ACCUM_BLUE_BITS:
        case WINDOW_STATE_ACCUM_ALPHA_BITS:
        case WINDOW_STATE_AUX_BUFFERS:
        case WINDOW_STATE_STEREO:
            return 0;
        default:
            // GLFW reports the unknown attribute through the error callback.
            return (uint32_t) glfwGetWindowAttrib(window->m_Window, (int) state);
        }
    }

    float GetDisplayScaleFactor(HWindow window)
    {
        if (!window)
            return 1.0f;
        // One factor has to serve both axes, so the larger wins: scales of 1.5 and 2 give 2.
        return window->m_ContentScaleX > window->m_ContentScaleY ? window->m_ContentScaleX : window->m_ContentScaleY;
    }

    // Takes screen coordinates, while the callback receives framebuffer pixels.
    void SetWindowSize(HWindow window, uint32_t width, uint32_t height)
    {
        if (!IsOpen(window))
            return;
        glfwSetWindowSize(window->m_Window, (int) width, (int) height);
        // Sizes and callback are brought up to date at once, without waiting for a poll. GLFW may
        // still deliver its own size event, so the callback has to accept the same size twice.
        RefreshSizes(window);
        if (window->m_ResizeCallback)
            window->m_ResizeCallback(window->m_ResizeCallbackUserData, window->m_FramebufferWidth, window->m_FramebufferHeight);
    }

    void SetWindowPosition(HWindow window, int32_t x, int32_t y)
    {
        if (IsOpen(window))
            glfwSetWindowPos(window->m_Window, x, y);
    }

    void SetWindowTitle(HWindow window, const char* title)
    {
        // A null title leaves the current one in place, because GLFW requires a string.
        if (IsOpen(window) && title)
            glfwSetWindowTitle(window->m_Window, title);
    }

    bool GetSafeArea(HWindow window, SafeArea* out)
    {
        if (!out)
            return false;
        // Clearing the record leaves its other fields 0, so the area covers the whole framebuffer.
        // A null window gives an empty area but still returns true.
        memset(out, 0, sizeof(*out));
        out->m_Width  = GetWindowWidth(window);
        out->m_Height = GetWindowHeight(window);
        return true;
    }

    // ------------------------------------------------------------------
    // OpenGL

    void SetSwapInterval(HWindow window, uint32_t interval)
    {
        // GLFW applies the interval to the context current on the calling thread and not to the
        // window given here, so call this where the window's context is current. 0 stops waiting
        // for the vertical blank.
        if (IsOpen(window) && (window->m_Flags & WINDOW_RECORD_HAS_CONTEXT))
            glfwSwapInterval((int) interval);
    }

    void SwapBuffers(HWindow window)
    {
        // GLFW raises an error when asked to swap a window that was created without a context.
        if (IsOpen(window) && (window->m_Flags & WINDOW_RECORD_HAS_CONTEXT))
            glfwSwapBuffers(window->m_Window);
    }

    void* GetProcAddress(const char* name)
    {
        // Needs a current context on the calling thread. A non-null address does not prove that
        // the context supports the function, so check the version or extension as well.
        return name ? (void*) glfwGetProcAddress(name) : 0;
    }

    uint32_t GetDefaultFramebufferId(HWindow window)
    {
        // OpenGL names a window's own framebuffer 0.
        return 0;
    }

    void* AcquireAuxContext(HWindow window)
    {
        if (!window || !window->m_AuxWindow)
            return 0;
        // A context can be current on one thread at a time, so this claims it for the caller, for
        // example a loader thread creating textures that the main context can use through sharing.
        // Give it back with UnacquireAuxContext on the same thread.
        glfwMakeContextCurrent(window->m_AuxWindow);
        return window->m_AuxWindow;
    }

    void UnacquireAuxContext(HWindow window)
    {
        // Detaches whatever context the calling thread has, not just the auxiliary one, so calling
        // it on the render thread would drop the main context.
        glfwMakeContextCurrent(0);
    }

    // ------------------------------------------------------------------
    // Devices

    int32_t GetKey(HWindow window, int32_t code)
    {
        // GLFW's key codes start at GLFW_KEY_SPACE. Codes outside the range, including
        // GLFW_KEY_UNKNOWN (-1), read as released instead of raising a GLFW error.
        if (!IsOpen(window) || code < GLFW_KEY_SPACE || code > GLFW_KEY_LAST)
            return 0;
        return glfwGetKey(window->m_Window, code);
    }

    int32_t GetMouseButton(HWindow window, int32_t button)
    {
        if (!IsOpen(window) || button < 0 || button > GLFW_MOUSE_BUTTON_LAST)
            return 0;
        // Subject to the sticky mode set in OpenWindow: reading a button that was already released
        // clears its held-over press.
        return glfwGetMouseButton(window->m_Window, button);
    }

    int32_t GetMouseWheel(HWindow window)
    {
        // A running total and not the movement since the last call, so a caller gets the movement
        // by subtracting two readings. Halves round away from zero: 2.4 gives 2 and -1.5 gives -2.
        return window ? (int32_t) lround(window->m_ScrollY) : 0;
    }

    void GetMousePosition(HWindow window, int32_t* x, int32_t* y)
    {
        double cursor_x = 0.0, cursor_y = 0.0;
        if (IsOpen(window))
            glfwGetCursorPos(window->m_Window, &cursor_x, &cursor_y);
        double scale_x = 1.0, scale_y = 1.0;
        // Skips the division for a window without size, leaving the cursor unscaled.
        if (window && window->m_WindowWidth > 0 && window->m_WindowHeight > 0)
        {
            // GLFW reports the cursor in screen coordinates, the caller gets framebuffer pixels.
            // With a window 800 wide and a framebuffer 1600 wide the factor is 2, so a cursor at
            // 100.5 becomes 201.
            scale_x = (double) window->m_FramebufferWidth / (double) window->m_WindowWidth;
            scale_y = (double) window->m_FramebufferHeight / (double) window->m_WindowHeight;
        }
        // Either output may be null. The cast drops the fraction towards zero.
        if (x)
            *x = (int32_t) (cursor_x * scale_x);
        if (y)
            *y = (int32_t) (cursor_y * scale_y);
    }

    uint32_t GetTouchData(HWindow window, TouchData* out, uint32_t capacity)
    {
        // No touch input on this window layer: the count is 0 and the caller's array is not
        // written.
        return 0;
    }

    bool GetAcceleration(HWindow window, float* x, float* y, float* z)
    {
        return false;
    }

    void SetDeviceState(HWindow window, DeviceState state, bool op1, bool op2)
    {
        // The cursor is the one state that can be set here; requests for others are ignored.
        if (!IsOpen(window) || state != DEVICE_STATE_CURSOR)
            return;
        if (op1)
        {
            glfwSetInputMode(window->m_Window, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
        }
        else
        {
            // The mode that stays is GLFW_CURSOR_DISABLED, which hides the cursor and holds it in
            // the window while its position goes on moving without bounds.
            glfwSetInputMode(window->m_Window, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
            glfwSetInputMode(window->m_Window, GLFW_CURSOR, GLFW_CURSOR_DISABLED);
        }
    }

    bool GetDeviceState(HWindow window, DeviceState state, int32_t op1)
    {
        switch (state)
        {
        case DEVICE_STATE_CURSOR_LOCK:
            // Hidden and disabled both count as locked; a closed window reads as not locked.
            return IsOpen(window) && glfwGetInputMode(window->m_Window, GLFW_CURSOR) != GLFW_CURSOR_NORMAL;
        case DEVICE_STATE_JOYSTICK_PRESENT:
            // For this state op1 is the joystick id.
            if (!IsValidJoystick(op1))
                return false;
            if (g_JoystickSource)
                return g_JoystickSource->m_IsPresent(g_JoystickSource->m_UserData, op1);
            return glfwJoystickPresent(op1) == GLFW_TRUE;
        default:
            return false;
        }
    }

    // ------------------------------------------------------------------
    // Joysticks

    const char* GetJoystickDeviceName(HWindow window, int32_t id)
    {
        if (!IsValidJoystick(id))
            return 0;
        if (g_JoystickSource)
            return g_JoystickSource->m_GetName(g_JoystickSource->m_UserData, id);
        // The string belongs to GLFW and lasts until the joystick is disconnected or the library
        // is terminated, so copy it to keep it. It is null when no joystick has this id.
        return glfwGetJoystickName(id);
    }

    const char* GetJoystickGUID(HWindow window, int32_t id)
    {
        if (!IsValidJoystick(id))
            return 0;
        const char* guid = g_JoystickSource ? g_JoystickSource->m_GetGUID(g_JoystickSource->m_UserData, id)
                                            : glfwGetJoystickGUID(id);
        // GetXInputGUID is asked only when there is a GUID to replace; if it has no substitute,
        // the original one is returned.
        const char* substitute = guid ? GetXInputGUID(window, id, guid) : 0;
        return substitute ? substitute : guid;
    }

    // A source's count, never more than the caller's room.
    static uint32_t FromSource(uint32_t count, uint32_t capacity)
    {
        // A source may report more values than it was given room for: 20 with room for 8 becomes
        // 8, so callers never read past their array.
        return count < capacity ? count : capacity;
    }

    // One kind of joystick value (axes, hats or buttons) into the caller's
    // room: from the test's joystick source when one is set, else from GLFW.
    // Returns how many values were written.
    template <typename T>
    static uint32_t ReadJoystickValues(int32_t id, T* out, uint32_t capacity,
                                       uint32_t (*JoystickSource::*from_source)(void*, int32_t, T*, uint32_t),
                                       const T* (*from_glfw)(int, int*))
    {
        if (!out || !IsValidJoystick(id))
            return 0;
        // from_source is a pointer to member that selects which of the source's functions to call,
        // so one body serves axes, hats and buttons. The source writes straight into the caller's
        // array and must respect the capacity itself.
        if (g_JoystickSource)
            return FromSource((g_JoystickSource->*from_source)(g_JoystickSource->m_UserData, id, out, capacity), capacity);
        int count = 0;
        const T* values = from_glfw(id, &count);
        // Surplus values are dropped: 6 axes with room for 4 copy the first 4. GLFW returns null
        // for an absent joystick, which gives 0 and skips the copy.
        uint32_t n = values && count > 0 ? FromSource((uint32_t) count, capacity) : 0;
        if (n)
            memcpy(out, values, n * sizeof(T));
        return n;
    }

    uint32_t GetJoystickAxes(HWindow window, int32_t id, float* out, uint32_t capacity)
    {
        return ReadJoystickValues(id, out, capacity, &JoystickSource::m_GetAxes, glfwGetJoystickAxes);
    }

    uint32_t GetJoystickHats(HWindow window, int32_t id, uint8_t* out, uint32_t capacity)
    {
        // Each hat is a set of direction bits, so a diagonal has two of them set.
        return ReadJoystickValues(id, out, capacity, &JoystickSource::m_GetHats, glfwGetJoystickHats);
    }

    uint32_t GetJoystickButtons(HWindow window, int32_t id, uint8_t* out, uint32_t capacity)
    {
        // Unless the init hint GLFW_JOYSTICK_HAT_BUTTONS is turned off, GLFW appends four buttons
        // for each hat: 10 buttons and one hat give 14 values.
        return ReadJoystickValues(id, out, capacity, &JoystickSource::m_GetButtons, glfwGetJoystickButtons);
    }

    // ------------------------------------------------------------------
    // Callback setters

    void SetAddKeyboardCharCallback(HWindow window, WindowAddKeyboardCharCallback callback, void* user_data)
    {
        if (!window)
            return;
        // Kept in the record whether or not the window is open, so it can be set before OpenWindow
        // and survives CloseWindow.
        window->m_AddKeyboardCharCallback = callback;
        window->m_AddKeyboardCharCallbackUserData = user_data;
    }

    void SetSetMarkedTextCallback(HWindow window, WindowSetMarkedTextCallback callback, void* user_data)
    {
        if (!window)
            return;
        window->m_SetMarkedTextCallback = callback;
        window->m_SetMarkedTextCallbackUserData = user_data;
    }

    void SetDeviceChangedCallback(HWindow window, WindowDeviceChangedCallback callback, void* user_data)
    {
        if (!window)
            return;
        window->m_DeviceChangedCallback = callback;
        window->m_DeviceChangedCallbackUserData = user_data;
    }

    void SetGamepadEventCallback(HWindow window, WindowGamepadEventCallback callback, void* user_data)
    {
        // The window argument is not used, as there is one callback for the process. A null
        // callback turns the events off.
        g_GamepadEventCallback = callback;
        g_GamepadEventCallbackUserData = user_data;
    }
}
