// The "window" Lua module.
//
// The listener is a script callback bound to the script instance that set
// it: it runs with that instance current and is dropped once the instance is
// gone. The functions raise Lua errors only before they change any state;
// those that may raise keep no stack checks, since a raise unwinds through
// them with the error still on the stack.
#include <qesdk/gamesys/script_window.h>

#include <qesdk/graphics/graphics.h>
#include <qesdk/hid/hid.h>
#include <qesdk/platform/window.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/log.h>

namespace qeGameSystem
{
    namespace
    {
        struct WindowModule
        {
            qeHID::Context*           m_HidContext;
            qePlatform::HWindow       m_Window;
            qeGraphics::HContext      m_GraphicsContext;
            qeScript::ScriptCallback* m_Listener;
            // Listeners released while an event is delivered. A destroyed
            // record is freed by the next collection, which may come while
            // its own call still runs (a listener that removes or replaces
            // itself), so they are destroyed when the outermost delivery ends.
            qeArray<qeScript::ScriptCallback*> m_Retired;
            uint32_t                  m_DeliveryDepth;
            uint32_t                  m_Width;
            uint32_t                  m_Height;
        };

        WindowModule g_Window;

        void DestroyRetiredListeners()
        {
            // Each is popped before it is destroyed, so the array stays
            // consistent whatever the destruction runs (finalisers).
            while (!g_Window.m_Retired.Empty())
            {
                qeScript::ScriptCallback* listener = g_Window.m_Retired.Back();
                g_Window.m_Retired.Pop();
                qeScript::DestroyCallback(listener);
            }
        }

        void ReleaseListener()
        {
            qeScript::ScriptCallback* listener = g_Window.m_Listener;
            if (!listener)
                return;
            g_Window.m_Listener = 0;
            if (g_Window.m_DeliveryDepth == 0)
            {
                qeScript::DestroyCallback(listener);
                return;
            }
            if (g_Window.m_Retired.Full())
                g_Window.m_Retired.OffsetCapacity(4);
            g_Window.m_Retired.Push(listener);
        }

        struct EventArguments
        {
            int32_t  m_Event;
            bool     m_HasSize;
            uint32_t m_Width;
            uint32_t m_Height;
        };

        void PushEventArguments(lua_State* L, void* user_data)
        {
            const EventArguments* args = (const EventArguments*)user_data;
            lua_pushinteger(L, args->m_Event);
            lua_createtable(L, 0, 2);
            if (args->m_HasSize)
            {
                lua_pushinteger(L, args->m_Width);
                lua_setfield(L, -2, "width");
                lua_pushinteger(L, args->m_Height);
                lua_setfield(L, -2, "height");
            }
        }

        void DeliverEvent(int32_t event, bool has_size, uint32_t width, uint32_t height)
        {
            if (!g_Window.m_Listener)
                return;
            // A listener whose instance was deleted must not run: its context
            // table reference may already name another table.
            if (!qeScript::IsCallbackValid(g_Window.m_Listener))
            {
                ReleaseListener();
                return;
            }
            EventArguments args = {event, has_size, width, height};
            // The listener may release itself (or set another) meanwhile,
            // also from a nested event: see m_Retired.
            ++g_Window.m_DeliveryDepth;
            // Errors are logged by the protected call and stop here.
            qeScript::InvokeCallback(g_Window.m_Listener, PushEventArguments, &args);
            if (--g_Window.m_DeliveryDepth == 0)
                DestroyRetiredListeners();
        }

        int Window_SetListener(lua_State* L)
        {
            if (lua_isnoneornil(L, 1))
            {
                ReleaseListener();
                return 0;
            }
            luaL_checktype(L, 1, LUA_TFUNCTION);
            qeScript::ScriptCallback* listener = qeScript::CreateCallback(L, 1);
            if (!listener)
                return qeScript::RaiseError(L, "Failed to create callback");
            ReleaseListener();
            g_Window.m_Listener = listener;
            return 0;
        }

        int Window_SetDimMode(lua_State* L)
        {
            lua_Integer mode = luaL_checkinteger(L, 1);
            // Accepted and without effect: this platform has no screen dimming.
            if (mode != WINDOW_DIMMING_ON && mode != WINDOW_DIMMING_OFF)
                return qeScript::RaiseError(L, "The dim mode specified is not supported.");
            return 0;
        }

        int Window_SetMouseLock(lua_State* L)
        {
            luaL_checktype(L, 1, LUA_TBOOLEAN);
            if (lua_toboolean(L, 1))
                qeHID::HideMouseCursor(g_Window.m_HidContext);
            else
                qeHID::ShowMouseCursor(g_Window.m_HidContext);
            return 0;
        }

        int Window_SetTitle(lua_State* L)
        {
            const char* title = luaL_checkstring(L, 1);
            qePlatform::SetWindowTitle(g_Window.m_Window, title);
            return 0;
        }

        int Window_GetDimMode(lua_State* L)
        {
            QE_LUA_STACK_CHECK(L, 1);
            lua_pushinteger(L, WINDOW_DIMMING_UNKNOWN);
            return 1;
        }

        int Window_GetSize(lua_State* L)
        {
            QE_LUA_STACK_CHECK(L, 2);
            lua_pushinteger(L, g_Window.m_Width);
            lua_pushinteger(L, g_Window.m_Height);
            return 2;
        }

        int Window_GetSafeArea(lua_State* L)
        {
            QE_LUA_STACK_CHECK(L, 1);
            qePlatform::SafeArea area;
            if (!g_Window.m_Window || !qePlatform::GetSafeArea(g_Window.m_Window, &area))
            {
                area.m_X = 0;
                area.m_Y = 0;
                area.m_Width = g_Window.m_Width;
                area.m_Height = g_Window.m_Height;
                area.m_InsetLeft = 0;
                area.m_InsetTop = 0;
                area.m_InsetRight = 0;
                area.m_InsetBottom = 0;
            }
            lua_createtable(L, 0, 8);
            lua_pushinteger(L, area.m_X);
            lua_setfield(L, -2, "x");
            lua_pushinteger(L, area.m_Y);
            lua_setfield(L, -2, "y");
            lua_pushinteger(L, area.m_Width);
            lua_setfield(L, -2, "width");
            lua_pushinteger(L, area.m_Height);
            lua_setfield(L, -2, "height");
            lua_pushinteger(L, area.m_InsetLeft);
            lua_setfield(L, -2, "inset_left");
            lua_pushinteger(L, area.m_InsetTop);
            lua_setfield(L, -2, "inset_top");
            lua_pushinteger(L, area.m_InsetRight);
            lua_setfield(L, -2, "inset_right");
            lua_pushinteger(L, area.m_InsetBottom);
            lua_setfield(L, -2, "inset_bottom");
            return 1;
        }

        // X11 makes no larger windows; a request for one may end the
        // process with an X error.
        const uint32_t WINDOW_SYSTEM_MAX_SIZE = 32767;

        // The largest window the graphics device can draw into, capped by
        // the window system.
        void GetMaxWindowSize(uint32_t* out_width, uint32_t* out_height)
        {
            uint32_t width = WINDOW_SYSTEM_MAX_SIZE;
            uint32_t height = WINDOW_SYSTEM_MAX_SIZE;
            if (g_Window.m_GraphicsContext)
            {
                qeGraphics::DeviceLimits limits;
                qeGraphics::GetDeviceLimits(g_Window.m_GraphicsContext, &limits);
                if (limits.m_MaxFramebufferWidth > 0 && limits.m_MaxFramebufferWidth < width)
                    width = limits.m_MaxFramebufferWidth;
                if (limits.m_MaxFramebufferHeight > 0 && limits.m_MaxFramebufferHeight < height)
                    height = limits.m_MaxFramebufferHeight;
            }
            *out_width = width;
            *out_height = height;
        }

        // Lua numbers are read as numbers and range-checked before any cast:
        // a cast of an out-of-range number wraps (or is undefined).
        bool InRange(lua_Number value, lua_Number min, lua_Number max)
        {
            return value >= min && value <= max;   // false for NaN
        }

        int Window_SetSize(lua_State* L)
        {
            lua_Number width = luaL_checknumber(L, 1);
            lua_Number height = luaL_checknumber(L, 2);
            uint32_t max_width, max_height;
            GetMaxWindowSize(&max_width, &max_height);
            if (!InRange(width, 1, max_width) || !InRange(height, 1, max_height))
                return qeScript::RaiseError(L, "Invalid window size %.14g x %.14g (from 1 x 1 to %u x %u)", (double)width, (double)height,
                                            max_width, max_height);
            // The new size comes back through the resize event.
            qePlatform::SetWindowSize(g_Window.m_Window, (uint32_t)width, (uint32_t)height);
            return 0;
        }

        int Window_SetPosition(lua_State* L)
        {
            lua_Number x = luaL_checknumber(L, 1);
            lua_Number y = luaL_checknumber(L, 2);
            if (!InRange(x, INT32_MIN, INT32_MAX) || !InRange(y, INT32_MIN, INT32_MAX))
                return qeScript::RaiseError(L, "Invalid window position %.14g, %.14g (from %d to %d)", (double)x, (double)y, INT32_MIN,
                                            INT32_MAX);
            qePlatform::SetWindowPosition(g_Window.m_Window, (int32_t)x, (int32_t)y);
            return 0;
        }

        int Window_GetDisplayScale(lua_State* L)
        {
            QE_LUA_STACK_CHECK(L, 1);
            lua_pushnumber(L, qePlatform::GetDisplayScaleFactor(g_Window.m_Window));
            return 1;
        }

        int Window_GetMouseLock(lua_State* L)
        {
            QE_LUA_STACK_CHECK(L, 1);
            // Without a HID context there is no cursor to have locked.
            lua_pushboolean(L, g_Window.m_HidContext != 0 && !qeHID::GetCursorVisible(g_Window.m_HidContext));
            return 1;
        }

        const luaL_Reg WINDOW_FUNCTIONS[] = {
            {"set_listener", Window_SetListener},
            {"set_dim_mode", Window_SetDimMode},
            {"set_mouse_lock", Window_SetMouseLock},
            {"set_title", Window_SetTitle},
            {"get_dim_mode", Window_GetDimMode},
            {"get_size", Window_GetSize},
            {"get_safe_area", Window_GetSafeArea},
            {"set_size", Window_SetSize},
            {"set_position", Window_SetPosition},
            {"get_display_scale", Window_GetDisplayScale},
            {"get_mouse_lock", Window_GetMouseLock},
            {0, 0}};
    }

    bool ScriptWindowRegister(const ScriptModuleContext& context)
    {
        lua_State* L = context.m_LuaState;
        if (!L)
            return false;
        int top = lua_gettop(L);
        // A listener still held here belongs to a Lua state that was closed
        // without finalising the module; its record went with that state.
        g_Window.m_Listener = 0;
        g_Window.m_Retired.SetSize(0);
        g_Window.m_DeliveryDepth = 0;
        g_Window.m_HidContext = context.m_HidContext;
        g_Window.m_Window = context.m_Window;
        g_Window.m_GraphicsContext = context.m_GraphicsContext;

        luaL_register(L, "window", WINDOW_FUNCTIONS);
#define QE_WINDOW_CONSTANT(name, value) \
        lua_pushinteger(L, (lua_Integer)(value)); \
        lua_setfield(L, -2, #name);
        QE_WINDOW_CONSTANT(WINDOW_EVENT_FOCUS_LOST, WINDOW_EVENT_FOCUS_LOST);
        QE_WINDOW_CONSTANT(WINDOW_EVENT_FOCUS_GAINED, WINDOW_EVENT_FOCUS_GAINED);
        QE_WINDOW_CONSTANT(WINDOW_EVENT_RESIZED, WINDOW_EVENT_RESIZED);
        QE_WINDOW_CONSTANT(WINDOW_EVENT_ICONFIED, WINDOW_EVENT_ICONIFIED); // the older spelling, kept for scripts
        QE_WINDOW_CONSTANT(WINDOW_EVENT_ICONIFIED, WINDOW_EVENT_ICONIFIED);
        QE_WINDOW_CONSTANT(WINDOW_EVENT_DEICONIFIED, WINDOW_EVENT_DEICONIFIED);
        QE_WINDOW_CONSTANT(DIMMING_UNKNOWN, WINDOW_DIMMING_UNKNOWN);
        QE_WINDOW_CONSTANT(DIMMING_ON, WINDOW_DIMMING_ON);
        QE_WINDOW_CONSTANT(DIMMING_OFF, WINDOW_DIMMING_OFF);
#undef QE_WINDOW_CONSTANT
        lua_pop(L, 1);
        lua_settop(L, top);
        return true;
    }

    void ScriptWindowFinalize(const ScriptModuleContext&)
    {
        ReleaseListener();
        DestroyRetiredListeners();
        g_Window.m_Retired.SetCapacity(0);
        g_Window.m_HidContext = 0;
        g_Window.m_Window = 0;
        g_Window.m_GraphicsContext = 0;
    }

    void ScriptWindowSetSize(uint32_t width, uint32_t height)
    {
        g_Window.m_Width = width;
        g_Window.m_Height = height;
    }

    void ScriptWindowOnFocusChanged(bool focused)
    {
        DeliverEvent(focused ? WINDOW_EVENT_FOCUS_GAINED : WINDOW_EVENT_FOCUS_LOST, false, 0, 0);
    }

    void ScriptWindowOnIconifyChanged(bool iconified)
    {
        DeliverEvent(iconified ? WINDOW_EVENT_ICONIFIED : WINDOW_EVENT_DEICONIFIED, false, 0, 0);
    }

    void ScriptWindowOnResized(uint32_t width, uint32_t height)
    {
        g_Window.m_Width = width;
        g_Window.m_Height = height;
        DeliverEvent(WINDOW_EVENT_RESIZED, true, width, height);
    }
}
