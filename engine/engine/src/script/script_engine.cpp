// The engine's own "sys" functions, and the null development services.
#include "script/script_engine.h"
#include "engine/engine_step.h"

#include <qesdk/script/script.h>
#include <qesdk/ylib/assert.h>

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

    static const luaL_Reg ENGINE_SYS_FUNCTIONS[] = {
        {"set_engine_throttle", Sys_SetEngineThrottle},
        {"set_render_enabled", Sys_SetRenderEnabled},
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
