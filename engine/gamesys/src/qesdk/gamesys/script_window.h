#pragma once
// The "window" Lua module: the game window's size, safe area and display
// scale, its title, size and position, mouse lock, screen dimming, and one
// listener function that receives focus, resize and iconify events.
//
// The module state is process-wide: the HID context and window it was
// registered with, the listener and the last window size it was told. The
// engine's window callbacks forward their events through the
// ScriptWindowOn... functions; all of it runs on the main thread.
#include <stdint.h>

struct lua_State;

namespace qeGraphics { struct Context; }
namespace qeHID      { struct Context; }
namespace qeJobSystem { struct JobContext; }
namespace qePlatform { struct Window; }
namespace qeResource { struct Factory; }
namespace qeGameObject { struct Register; }
namespace qeScript { struct Context; }
namespace qeConfigFile { struct Config; }

namespace qeGameSystem
{
    // What the game-system script modules are registered with. Zeroed by its
    // constructor; a module uses only the fields it needs.
    struct ScriptModuleContext
    {
        ScriptModuleContext() : m_LuaState(0), m_Factory(0), m_Register(0), m_HidContext(0), m_Window(0), m_GraphicsContext(0), m_JobContext(0),
                                m_ScriptContext(0), m_Config(0) {}

        lua_State*             m_LuaState;
        qeResource::Factory*   m_Factory;
        qeGameObject::Register* m_Register;
        qeHID::Context*        m_HidContext;
        qePlatform::Window*    m_Window;
        qeGraphics::Context*   m_GraphicsContext;   // its limits bound window.set_size; none: the window system's
        qeJobSystem::JobContext* m_JobContext;      // runs sys.load_buffer_async reads
        qeScript::Context*     m_ScriptContext;     // the context whose Lua state this is
        qeConfigFile::Config*  m_Config;            // the project settings
    };

    // Event numbers handed to the listener (also the constants of "window").
    enum WindowEvent
    {
        WINDOW_EVENT_FOCUS_LOST   = 0,
        WINDOW_EVENT_FOCUS_GAINED = 1,
        WINDOW_EVENT_RESIZED      = 2,
        WINDOW_EVENT_ICONIFIED    = 3,
        WINDOW_EVENT_DEICONIFIED  = 4,
    };

    enum WindowDimMode
    {
        WINDOW_DIMMING_UNKNOWN = 0,
        WINDOW_DIMMING_ON      = 1,
        WINDOW_DIMMING_OFF     = 2,
    };

    // Opens the table "window" in the context's Lua state, sets its functions
    // and constants and keeps the HID context and the window. The Lua stack is
    // left as found. False without a Lua state.
    bool ScriptWindowRegister(const ScriptModuleContext& context);
    // Releases the listener and forgets the HID context and the window. Must
    // run before the Lua state it was registered in is closed.
    void ScriptWindowFinalize(const ScriptModuleContext& context);

    // The last known window size in pixels, set without an event (start-up).
    void ScriptWindowSetSize(uint32_t width, uint32_t height);

    // Events from the engine's window callbacks, delivered to the listener.
    void ScriptWindowOnFocusChanged(bool focused);
    void ScriptWindowOnIconifyChanged(bool iconified);
    void ScriptWindowOnResized(uint32_t width, uint32_t height); // also stores the size
}
