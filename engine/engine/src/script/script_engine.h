#pragma once
// What only the engine can give scripts, and the development services the
// engine calls that this build carries as null implementations.
//
// "sys.set_engine_throttle" and "sys.set_render_enabled" act on the engine
// given to RegisterScriptFunctions; ForgetScriptEngine (engine shutdown)
// makes them do nothing until the next engine registers them again. The
// rendering-enabled flag is process-wide and starts on.
#include <stdint.h>

struct lua_State;

namespace qeEngine
{
    struct Engine;

    void RegisterScriptFunctions(lua_State* L, Engine* engine); // into "sys" (made when missing); the stack is left as found
    void ForgetScriptEngine();                                  // the script functions no longer reach an engine

    bool IsRenderingEnabled();                                  // false after sys.set_render_enabled(false)
    void SetRenderingEnabled(bool enabled);

    // Null profiler hooks of the frame and of "toggle_profile": nothing.
    void ProfilerFrameRate(uint32_t frames_per_second);
    void ProfilerToggle();
}

// Frame recording. This build records nothing: New always fails with
// RESULT_NOT_AVAILABLE, so the "start_record" message logs its error.
namespace qeRecord
{
    enum Result
    {
        RESULT_OK            = 0,
        RESULT_NOT_AVAILABLE = -3,   // no recording service
    };

    enum Format
    {
        FORMAT_BGRA = 0,
    };

    struct Params
    {
        uint32_t    m_Width;
        uint32_t    m_Height;
        uint64_t    m_Reserved;          // left 0
        const char* m_Filename;
        uint32_t    m_Fps;
    };

    void    NewParams(Params* params);                                           // no file name, 0 by 0, 30 frames per second
    int32_t New(const Params* params, void** out_recorder);                      // RESULT_NOT_AVAILABLE; *out_recorder = null
    int32_t RecordFrame(void* recorder, const void* pixels, uint32_t size, Format format); // RESULT_NOT_AVAILABLE
    int32_t Delete(void* recorder);                                              // RESULT_OK
}

// The development engine service (a web server on a port): none in this build.
namespace qeEngineService
{
    uint16_t GetServicePort(uint16_t default_port);   // the default port
    void*    New(uint16_t port);                      // null: no service
    void     Delete(void* service);
    void     Update(void* service);
    uint16_t GetPort(void* service);                  // 0
    void*    GetWebServer(void* service);             // null
}
