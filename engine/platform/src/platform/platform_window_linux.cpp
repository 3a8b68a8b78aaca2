// Linux services of the window layer: bringing the window to the front,
// closing it on SIGINT/SIGTERM, native X11/GLX handles. There is no icon
// resource and no XInput controller on this platform.
#include "platform_window_private.h"

#include <signal.h>
#include <string.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>

namespace qePlatform
{
    // The window that SIGINT and SIGTERM close (one per process). The handler
    // may only touch a sig_atomic_t: it sets the flag and the next PollEvents
    // of that window turns it into the close callback.
    static HWindow                   g_ConsoleWindow = 0;
    static volatile sig_atomic_t     g_ConsoleCloseRequested = 0;
    static struct sigaction          g_PreviousSigInt;
    static struct sigaction          g_PreviousSigTerm;

    static void OnConsoleSignal(int signal_number)
    {
        g_ConsoleCloseRequested = 1;
    }

    void RegisterConsoleHandler(HWindow window)
    {
        if (!window)
            return;
        if (g_ConsoleWindow)
            UnregisterConsoleHandler(g_ConsoleWindow);
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = OnConsoleSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, &g_PreviousSigInt);
        sigaction(SIGTERM, &action, &g_PreviousSigTerm);
        g_ConsoleCloseRequested = 0;
        g_ConsoleWindow = window;
    }

    void UnregisterConsoleHandler(HWindow window)
    {
        if (!window || window != g_ConsoleWindow)
            return;
        sigaction(SIGINT, &g_PreviousSigInt, 0);
        sigaction(SIGTERM, &g_PreviousSigTerm, 0);
        g_ConsoleWindow = 0;
        g_ConsoleCloseRequested = 0;
    }

    bool TakeConsoleCloseRequest(HWindow window)
    {
        if (window != g_ConsoleWindow || !g_ConsoleCloseRequested)
            return false;
        g_ConsoleCloseRequested = 0;
        return true;
    }

    // X11 cannot focus an unmapped window (the request fails with BadMatch),
    // so a window that is still hidden gets its focus from GLFW's
    // focus-on-show when it is shown.
    void BringToFront(HWindow window)
    {
        if (!window || !window->m_Window)
            return;
        if (glfwGetWindowAttrib(window->m_Window, GLFW_VISIBLE))
            glfwFocusWindow(window->m_Window);
    }

    void SetWindowsIcon(HWindow window)
    {
        // Executables carry no icon resource here; the window manager's icon stays.
    }

    bool IsForegroundWindow(HWindow window)
    {
        return window && window->m_Window && glfwGetWindowAttrib(window->m_Window, GLFW_FOCUSED) == GLFW_TRUE;
    }

    void* GetNativeWindow(HWindow window)
    {
        if (!window || !window->m_Window)
            return 0;
        return (void*) (uintptr_t) glfwGetX11Window(window->m_Window);
    }

    void* GetNativeContext(HWindow window)
    {
        if (!window || !window->m_Window || !(window->m_Flags & WINDOW_RECORD_HAS_CONTEXT))
            return 0;
        return (void*) glfwGetGLXContext(window->m_Window);
    }

    void* GetNativeDisplay(HWindow window)
    {
        if (!window || !window->m_Window)
            return 0;
        return (void*) glfwGetX11Display();
    }

    const char* GetXInputGUID(HWindow window, int32_t id, const char* guid)
    {
        return 0;
    }

    bool IsXInputGUID(const char* guid)
    {
        static const char prefix[] = "78696e707574"; // "xinput" in hexadecimal
        return guid && strlen(guid) == 32 && strncmp(guid, prefix, sizeof(prefix) - 1) == 0;
    }
}
