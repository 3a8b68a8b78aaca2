#pragma once
// The engine record and the engine's internal steps. One record owns every
// subsystem of one running game; a reboot makes a new record. Every field is
// either a valid object or null at every moment, so Delete can tear down an
// engine whose initialisation stopped part-way.
#include <qesdk/engine/engine.h>
#include <qesdk/extension/extension.h>
#include <qesdk/ylib/configfile.h>

#include <stdint.h>

namespace qeEngine
{
    static const uint32_t MAX_REBOOT_ARGS = 32;       // entries of m_RebootArgs
    static const uint32_t MAX_REBOOT_USER_ARGS = 6;   // arguments a reboot request carries after "qeengine"

    // Run results of the engine record.
    enum RunResult
    {
        RUN_RESULT_NONE   = 0,
        RUN_RESULT_REBOOT = 1,
        RUN_RESULT_EXIT   = -1,
    };

    // The fields of the subsystems that are not part of this build yet
    // (window, register, graphics, render, physics, script, sound, GUI, HID,
    // input, frame timing, ...) join the record with those subsystems.
    struct Engine
    {
        void*                      m_EngineService;      // development engine service; always null here
        qeConfigFile::HConfig      m_Config;             // the loaded project settings
        int32_t                    m_RebootArgCount;     // entries of m_RebootArgs in use
        char*                      m_RebootArgs[MAX_REBOOT_ARGS]; // heap copies; null past the count
        int32_t                    m_ExitCode;           // reported to the run loop
        int32_t                    m_RunResult;          // a RunResult
        bool                       m_Alive;              // keep stepping
        qeExtension::ContextTable* m_Contexts;           // named contexts
        bool                       m_QuitOnEsc;          // "QE_QUIT_ON_ESC" starts with '1'
        uint64_t                   m_PreviousFrameTime;  // monotonic microseconds of the last step
    };

    // Life of a record.
    HEngine New(void* engine_service);                    // defaults; the named context table
    bool    Init(HEngine engine, int argc, char* argv[]); // finds and loads the project; false after a FATAL line
    void    Step(HEngine engine);                         // one engine step
    void    Delete(HEngine engine);                       // tears down whatever exists, then frees the record

    // Project search: the last argument when it names a ".projectc" file and
    // is not an option (argv[0] never counts), else "game.projectc" and
    // "build/default/game.projectc" under "QE_HOSTFS" (the working folder
    // when unset), else "game.projectc" in app_path (skipped when empty).
    bool    FindProjectFile(int argc, const char* const* argv, const char* app_path, char* out, uint32_t out_size);

    // Run requests, as the "@system" messages make them.
    void    RequestExit(HEngine engine, int32_t exit_code);    // stop after this step with the code
    void    RequestReboot(HEngine engine, const char* const args[MAX_REBOOT_USER_ARGS]); // "qeengine" then the
                                                               // arguments up to the first null or empty one
    int32_t MapRunResult(int32_t run_result);                  // -1 and 1 as they are, anything else 0
}
