// The engine's own "sys" functions, and the null development services.
#include "script/script_engine.h"
#include "engine/engine_step.h"

#include <qesdk/input/input.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QE_ALLOCATOR_IS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QE_ALLOCATOR_IS_SANITIZER)
#define QE_ALLOCATOR_IS_SANITIZER 1
#endif

#if defined(QE_ALLOCATOR_IS_SANITIZER)
#include <sanitizer/allocator_interface.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qeEngine
{
    // The engine the script functions act on, between its registration and
    // its shutdown. One engine exists at a time (a reboot makes the next).
    static Engine* g_ScriptEngine = 0;
    // Process-wide, so it outlives reboots like the scripts' view of it.
    static bool g_RenderingEnabled = true;

    bool IsRenderingEnabled()
    {
        return g_RenderingEnabled;
    }

    void SetRenderingEnabled(bool enabled)
    {
        g_RenderingEnabled = enabled;
    }

    // sys.set_engine_throttle(enable, [cooldown]): the cooldown (seconds
    // without input before updates stop) is required when enabling.
    static int Sys_SetEngineThrottle(lua_State* L)
    {
        if (!lua_isboolean(L, 1))
            return qeScript::RaiseError(L, "Expected boolean as first argument");
        bool enable = lua_toboolean(L, 1) != 0;
        float cooldown = 0.0f;
        if (enable)
            cooldown = (float)luaL_checknumber(L, 2);
        if (g_ScriptEngine)
            SetThrottle(g_ScriptEngine, enable, cooldown);
        return 0;
    }

    // sys.set_render_enabled(enable)
    static int Sys_SetRenderEnabled(lua_State* L)
    {
        if (!lua_isboolean(L, 1))
            return qeScript::RaiseError(L, "Expected boolean as first argument");
        SetRenderingEnabled(lua_toboolean(L, 1) != 0);
        return 0;
    }

    // sys.get_allocated_bytes(): the bytes the allocator has handed out and
    // not taken back: the sanitizer allocator's count in a sanitized build,
    // else malloc's bytes in use (arenas and mapped blocks). Lua's own
    // allocator is not counted.
    static int Sys_GetAllocatedBytes(lua_State* L)
    {
        double bytes = 0.0;
#if defined(QE_ALLOCATOR_IS_SANITIZER)
        bytes = (double)__sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
        struct mallinfo2 info = mallinfo2();
        bytes = (double)info.uordblks + (double)info.hblkhd;
#endif
        lua_pushnumber(L, bytes);
        return 1;
    }

    // sys.queue_key_press(key): `key` names a key input of the bindings
    // ("KEY_X"); it is pressed in the next frame and released in the one
    // after. True when queued; false (logged) without an engine or when the
    // queue is full; a name that is no key raises.
    static int Sys_QueueKeyPress(lua_State* L)
    {
        const char* name = luaL_checkstring(L, 1);
        int32_t code = qeInput::KeyNameToHID(name);
        if (code < 0)
            return qeScript::RaiseError(L, "sys.queue_key_press: '%s' is no key of the input bindings (e.g. \"KEY_X\")", name);
        bool queued = false;
        if (!g_ScriptEngine)
            qeLogError("sys.queue_key_press: no engine runs; %s is not pressed", name);
        else if (!QueueKeyPress(&g_ScriptEngine->m_KeyQueue, (uint32_t)code))
            qeLogError("sys.queue_key_press: %u key presses wait already; %s is not pressed", MAX_QUEUED_KEYS, name);
        else
            queued = true;
        lua_pushboolean(L, queued);
        return 1;
    }

    static const luaL_Reg ENGINE_SYS_FUNCTIONS[] = {
        {"set_engine_throttle", Sys_SetEngineThrottle},
        {"set_render_enabled", Sys_SetRenderEnabled},
        {"get_allocated_bytes", Sys_GetAllocatedBytes},
        {"queue_key_press", Sys_QueueKeyPress},
        {0, 0},
    };

    void RegisterScriptFunctions(lua_State* L, Engine* engine)
    {
        g_ScriptEngine = engine;
        int top = lua_gettop(L);
        // Adds to the existing "sys" table (or makes it).
        luaL_register(L, "sys", ENGINE_SYS_FUNCTIONS);
        lua_pop(L, 1);
        QE_ASSERT(lua_gettop(L) == top);
        (void)top;
    }

    void ForgetScriptEngine()
    {
        g_ScriptEngine = 0;
    }

    void ProfilerFrameRate(uint32_t)
    {
    }

    void ProfilerToggle()
    {
    }
}

namespace qeRecord
{
    void NewParams(Params* params)
    {
        params->m_Width = 0;
        params->m_Height = 0;
        params->m_Reserved = 0;
        params->m_Filename = 0;
        params->m_Fps = 30;
    }

    int32_t New(const Params*, void** out_recorder)
    {
        *out_recorder = 0;
        return RESULT_NOT_AVAILABLE;
    }

    int32_t RecordFrame(void*, const void*, uint32_t, Format)
    {
        return RESULT_NOT_AVAILABLE;
    }

    int32_t Delete(void*)
    {
        return RESULT_OK;
    }
}

namespace qeEngineService
{
    uint16_t GetServicePort(uint16_t default_port)
    {
        return default_port;
    }

    void* New(uint16_t)
    {
        return 0;
    }

    void Delete(void*)
    {
    }

    void Update(void*)
    {
    }

    uint16_t GetPort(void*)
    {
        return 0;
    }

    void* GetWebServer(void*)
    {
        return 0;
    }
}
