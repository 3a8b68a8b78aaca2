// The generic run loop: create, update until stopped, collect the result,
// destroy, and start over after a reboot.
#include <qesdk/engine/engine.h>
#include <qesdk/ylib/assert.h>

#include <stdlib.h>
#include <string.h>

namespace qeEngine
{
    // An argument list the loop owns: `m_Argc` strings and the array.
    struct OwnedArgs
    {
        int32_t m_Argc;
        char**  m_Argv;
    };

    static void FreeArgs(OwnedArgs* args)
    {
        if (args->m_Argv)
        {
            for (int32_t i = 0; i < args->m_Argc; ++i)
                free(args->m_Argv[i]);
            free(args->m_Argv);
        }
        args->m_Argc = 0;
        args->m_Argv = 0;
    }

    // The list an engine created by a reboot without arguments starts from.
    static void MakeDefaultRebootArgs(OwnedArgs* args)
    {
        args->m_Argc = 1;
        args->m_Argv = (char**)malloc(sizeof(char*) * 2);
        QE_ASSERT(args->m_Argv != 0);
        args->m_Argv[0] = strdup("qeengine");
        QE_ASSERT(args->m_Argv[0] != 0);
        args->m_Argv[1] = 0;
    }

    int32_t RunLoop(const RunLoopParams* params)
    {
        QE_ASSERT(params->m_EngineCreate && params->m_EngineDestroy);
        QE_ASSERT(params->m_EngineUpdate && params->m_EngineGetResult);

        if (params->m_AppCreate)
            params->m_AppCreate(params->m_AppCtx);

        int32_t argc = params->m_Argc;
        char** argv = params->m_Argv;
        // The list the current engine was created from, when the loop owns
        // it. It is freed only after that engine is destroyed: the engine
        // may hold on to its arguments until then.
        OwnedArgs held = {0, 0};
        int32_t exit_code = 0;

        for (;;)
        {
            HEngine engine = params->m_EngineCreate(argc, argv);
            if (!engine)
            {
                exit_code = 1;
                break;
            }

            int32_t update_result;
            do
            {
                update_result = params->m_EngineUpdate(engine);
            } while (update_result == UPDATE_RESULT_RUNNING);

            int32_t run_action = 0;
            int32_t engine_exit_code = 0;
            int32_t next_argc = 0;
            char** next_argv = 0;
            params->m_EngineGetResult(engine, &run_action, &engine_exit_code, &next_argc, &next_argv);
            exit_code = engine_exit_code;
            params->m_EngineDestroy(engine);
            FreeArgs(&held);

            if (next_argv == params->m_Argv)
            {
                // The process's own vector: never owned, never freed.
                argc = next_argc;
                argv = next_argv;
            }
            else
            {
                held.m_Argc = next_argc;
                held.m_Argv = next_argv;
                if (update_result == UPDATE_RESULT_REBOOT && (next_argc <= 0 || !next_argv))
                {
                    // Every engine gets at least its program name.
                    FreeArgs(&held);
                    MakeDefaultRebootArgs(&held);
                }
                argc = held.m_Argc;
                argv = held.m_Argv;
            }

            if (update_result != UPDATE_RESULT_REBOOT)
                break;
        }

        if (params->m_AppDestroy)
            params->m_AppDestroy(params->m_AppCtx);
        FreeArgs(&held);
        return exit_code;
    }
}
