#pragma once
// The outermost layer of the executable: program entry, the generic run loop
// and the engine hooks it drives.
//
// `main` calls Main, which links every static registration (RegisterAll)
// and runs the run loop with the engine's hooks. The run loop knows nothing
// about the engine: it creates an engine from the command line, updates it
// until it stops, collects its result and destroys it, and starts over with
// a fresh argument list when the engine asked for a reboot. What must exist
// once per process, across reboots, is set up by the application-create
// hook (PlatformInitialize) and torn down by the application-destroy hook
// (PlatformFinalize). Everything here runs on the main thread, "engine_main".
//
// Exit codes: 0 after a normal end, the code of an exit request, 1 when an
// engine could not be created (at first start or after a reboot).
#include <stdint.h>

namespace qeEngine
{
    struct Engine;
    typedef Engine* HEngine;

    // Update results.
    enum UpdateResult
    {
        UPDATE_RESULT_RUNNING = 0,    // keep updating
        UPDATE_RESULT_REBOOT  = 1,    // destroy and create a new engine from its reboot arguments
        UPDATE_RESULT_EXIT    = -1,   // destroy and end (any value other than 0 and 1 ends)
    };

    typedef int32_t (*FAppCreate)(void* ctx);            // result ignored
    typedef int32_t (*FAppDestroy)(void* ctx);           // result ignored
    typedef HEngine (*FEngineCreate)(int argc, char** argv);   // null: creation failed
    typedef void    (*FEngineDestroy)(HEngine engine);
    typedef int32_t (*FEngineUpdate)(HEngine engine);    // an UpdateResult
    // Any out pointer may be null. A returned argv other than the first
    // engine's own belongs to the caller: argc strings and the array, each
    // from malloc.
    typedef void    (*FEngineGetResult)(HEngine engine, int32_t* run_action, int32_t* exit_code,
                                        int32_t* argc, char*** argv);

    // The run loop's hooks and the first engine's arguments.
    struct RunLoopParams
    {
        int32_t          m_Argc;              // arguments of the first engine
        char**           m_Argv;              // owned by the process; never freed by the loop
        void*            m_AppCtx;            // handed to the two application hooks
        FAppCreate       m_AppCreate;         // may be null
        FAppDestroy      m_AppDestroy;        // may be null
        FEngineCreate    m_EngineCreate;
        FEngineDestroy   m_EngineDestroy;
        FEngineUpdate    m_EngineUpdate;
        FEngineGetResult m_EngineGetResult;
    };

    // Program entry. A development engine (development: true) keeps the
    // library debug flag on; that is its one difference at start-up.
    int32_t Main(int argc, char* argv[], bool development = false);   // the process exit code
    void    RegisterAll();                                // links every static registration, in its fixed order; once, first
    void    RegisterEmptyModule();                        // a registration that registers nothing
    int32_t RunLoop(const RunLoopParams* params);         // the exit code of the last engine

    // Application hooks: once per process.
    void    PlatformInitialize(bool development = false); // thread name, types, sockets, log system
    void    PlatformFinalize();                           // the reverse, log system first

    // Engine hooks: once per engine.
    HEngine Create(int argc, char** argv);                // null when the engine could not be initialised
    void    Destroy(HEngine engine);                      // frees the reboot arguments and the engine
    int32_t Update(HEngine engine);                       // one step; an UpdateResult
    void    GetResult(HEngine engine, int32_t* run_action, int32_t* exit_code,
                      int32_t* argc, char*** argv);       // argv: fresh copies of the reboot arguments
}
