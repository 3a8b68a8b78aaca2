// The engine hooks of the run loop and the engine record's life.
#include "engine/engine_private.h"

#include <qesdk/graphics/graphics_adapter.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/sys.h>
#include <qesdk/ylib/time.h>
#include <qesdk/ylib/ylib.h>

#include <ylib/dstrings.h>
#include <ylib/path.h>

#include <stdlib.h>
#include <string.h>

namespace qeEngine
{
    static const char PROJECT_SUFFIX[] = ".projectc";
    static const char DEFAULT_PROJECT[] = "game.projectc";
    static const char DEFAULT_BUILD_PROJECT[] = "build/default/game.projectc";
    // Argument 0 of an engine created by a reboot.
    static const char REBOOT_PROGRAM_NAME[] = "qeengine";

    int32_t MapRunResult(int32_t run_result)
    {
        if (run_result == RUN_RESULT_EXIT)
            return UPDATE_RESULT_EXIT;
        if (run_result == RUN_RESULT_REBOOT)
            return UPDATE_RESULT_REBOOT;
        return UPDATE_RESULT_RUNNING;
    }

    // ------------------------------------------------------------------
    // Run loop hooks

    HEngine Create(int argc, char** argv)
    {
        // The graphics adapter is chosen and installed before the record
        // exists: the name after the first "=" of the first
        // "--graphics-adapter" argument that has one, else the best
        // supported adapter. After a reboot the first engine's adapter
        // stays installed whatever the arguments say.
        const char* adapter_name = 0;
        for (int i = 1; i < argc && !adapter_name; ++i)
        {
            if (strncmp(argv[i], "--graphics-adapter", 18) == 0)
            {
                const char* equals = strchr(argv[i], '=');
                if (equals)
                    adapter_name = equals + 1;
            }
        }
        if (!qeGraphics::InstallAdapter(qeGraphics::GetAdapterFamilyFromName(adapter_name)))
            return 0;

        HEngine engine = New(0);
        if (!Init(engine, argc, argv))
        {
            Delete(engine);
            return 0;
        }
        return engine;
    }

    void Destroy(HEngine engine)
    {
        for (uint32_t i = 0; i < MAX_REBOOT_ARGS; ++i)
        {
            free(engine->m_RebootArgs[i]);
            engine->m_RebootArgs[i] = 0;
        }
        engine->m_RebootArgCount = 0;
        Delete(engine);
    }

    int32_t Update(HEngine engine)
    {
        if (engine->m_Alive)
            Step(engine);
        // An engine that stops stepping without a request (its window was
        // closed) ends like an exit request.
        if (!engine->m_Alive && engine->m_RunResult == RUN_RESULT_NONE)
            return UPDATE_RESULT_EXIT;
        return MapRunResult(engine->m_RunResult);
    }

    void GetResult(HEngine engine, int32_t* run_action, int32_t* exit_code, int32_t* argc, char*** argv)
    {
        if (run_action)
            *run_action = MapRunResult(engine->m_RunResult);
        if (exit_code)
            *exit_code = engine->m_ExitCode;
        if (argc)
            *argc = engine->m_RebootArgCount;
        if (argv)
        {
            // One more slot than the count: the list ends with a null entry,
            // as the process's own argument vector does.
            int32_t count = engine->m_RebootArgCount;
            char** copy = (char**)malloc(sizeof(char*) * (size_t)(count + 1));
            QE_ASSERT(copy != 0);
            for (int32_t i = 0; i < count; ++i)
            {
                copy[i] = strdup(engine->m_RebootArgs[i]);
                QE_ASSERT(copy[i] != 0);
            }
            copy[count] = 0;
            *argv = copy;
        }
    }

    // ------------------------------------------------------------------
    // Run requests

    void RequestExit(HEngine engine, int32_t exit_code)
    {
        engine->m_Alive = false;
        engine->m_ExitCode = exit_code;
        engine->m_RunResult = RUN_RESULT_EXIT;
    }

    void RequestReboot(HEngine engine, const char* const args[MAX_REBOOT_USER_ARGS])
    {
        for (uint32_t i = 0; i < MAX_REBOOT_ARGS; ++i)
        {
            free(engine->m_RebootArgs[i]);
            engine->m_RebootArgs[i] = 0;
        }
        int32_t count = 0;
        engine->m_RebootArgs[count++] = strdup(REBOOT_PROGRAM_NAME);
        for (uint32_t i = 0; i < MAX_REBOOT_USER_ARGS; ++i)
        {
            // The first missing or empty argument ends the list.
            if (!args || !args[i] || args[i][0] == 0)
                break;
            engine->m_RebootArgs[count++] = strdup(args[i]);
        }
        engine->m_RebootArgCount = count;
        engine->m_Alive = false;
        engine->m_RunResult = RUN_RESULT_REBOOT;
    }

    // ------------------------------------------------------------------
    // Project search

    static bool EndsWith(const char* text, const char* suffix)
    {
        size_t length = strlen(text);
        size_t suffix_length = strlen(suffix);
        return length >= suffix_length && strcmp(text + length - suffix_length, suffix) == 0;
    }

    // `folder`/`name`, or `name` alone for an empty folder; false when it
    // does not fit (a cut path could name another file).
    static bool MakeCandidate(const char* folder, const char* name, char* out, uint32_t out_size)
    {
        if (folder[0] == 0)
            return qeStrCopy(out, name, out_size) < out_size;
        if (strlen(folder) + 1 + strlen(name) >= out_size)
            return false;
        qePath::Join(folder, name, out, out_size);
        return true;
    }

    bool FindProjectFile(int argc, const char* const* argv, const char* app_path, char* out, uint32_t out_size)
    {
        if (argc >= 2)
        {
            const char* last = argv[argc - 1];
            if (last[0] != '-' && EndsWith(last, PROJECT_SUFFIX))
                return qeStrCopy(out, last, out_size) < out_size;
        }

        const char* host_fs = qeSys::GetEnv("QE_HOSTFS");
        if (!host_fs)
            host_fs = "";
        const char* const candidates[] = {DEFAULT_PROJECT, DEFAULT_BUILD_PROJECT};
        for (const char* name : candidates)
        {
            if (MakeCandidate(host_fs, name, out, out_size) && qeSys::ResourcePathExists(out))
                return true;
        }
        if (app_path && app_path[0] != 0 && MakeCandidate(app_path, DEFAULT_PROJECT, out, out_size) &&
            qeSys::ResourcePathExists(out))
            return true;
        out[0] = 0;
        return false;
    }

    // ------------------------------------------------------------------
    // The record

    static void FillAppInitParams(HEngine engine, qeExtension::AppInitParams* params)
    {
        params->m_Config = engine->m_Config;
        params->m_RunResult = MapRunResult(engine->m_RunResult);
        *params->m_Contexts = engine->m_Contexts;
    }

    static void FillExtensionParams(HEngine engine, qeExtension::InitParams* params)
    {
        params->m_Config = engine->m_Config;
        params->m_Factory = 0;
        params->m_L = 0;
        *params->m_Contexts = engine->m_Contexts;
        params->m_Engine = engine;
    }

    HEngine New(void* engine_service)
    {
        Engine* engine = (Engine*)calloc(1, sizeof(Engine));
        QE_ASSERT(engine != 0);
        engine->m_EngineService = engine_service;
        engine->m_Alive = true;
        engine->m_Contexts = qeExtension::NewContextTable();
        engine->m_PreviousFrameTime = qeTime::GetMonotonicMicros();
        // The game-object register is created here and handed the context
        // table once the game-object system is part of the engine.
        return engine;
    }

    bool Init(HEngine engine, int argc, char* argv[])
    {
        qeSys::EngineInfoParam info;
        qeSys::InitEngineInfoParam(&info);
        qeLogInfo("Morvel Engine %s (%.7s)", info.m_Version, info.m_VersionSHA1);
        // The crash handler receives its callback and the engine here.
        info.m_IsDebug = qeYlib::GetDebugFlag();
        qeSys::SetEngineInfo(info);

        const char* quit_on_esc = qeSys::GetEnv("QE_QUIT_ON_ESC");
        engine->m_QuitOnEsc = quit_on_esc && quit_on_esc[0] == '1';

        char app_path[1024];
        if (qeSys::GetResourcesPath(argc, argv, app_path, sizeof(app_path)) != qeSys::RESULT_OK)
            app_path[0] = 0;

        char project_path[1024];
        if (!FindProjectFile(argc, argv, app_path, project_path, sizeof(project_path)))
        {
            qeLogFatal("Unable to load project");
            return false;
        }
        qeConfigFile::Result config_result = qeConfigFile::Load(project_path, argc, argv, &engine->m_Config);
        if (config_result != qeConfigFile::RESULT_OK)
        {
            qeLogFatal("Unable to load project file: '%s' (%d)", project_path, (int)config_result);
            return false;
        }

        // Content location, log level, certificates, graphics flags, buffer
        // registry, HID, HTTP cache and job system come here, in that order,
        // with the subsystems that provide them.
        // The HTTP cache is handed on as the named context "http_cache": the
        // "ScriptHttp" extension's application initialiser below starts the
        // HTTP service with it (qeGameSystem::StartHttpService) and its
        // finaliser stops it (qeGameSystem::StopHttpService).

        qeExtension::AppInitParams app_params;
        FillAppInitParams(engine, &app_params);
        int32_t extension_result = qeExtension::AppInitialize(&app_params);
        if (extension_result != 0)
        {
            qeLogFatal("Failed to initialize extensions (%d)", extension_result);
            return false;
        }

        // Log file, window, graphics context, resource factory, script
        // context, sound, register limits, render, input, "@system", GUI,
        // physics, resource and component types, bootstrap resources and the
        // main collection follow here, in that order.

        qeExtension::InitParams params;
        FillExtensionParams(engine, &params);
        qeExtension::Event event = {qeExtension::EVENT_ID_ENGINE_INIT};
        qeExtension::DispatchEvent(&params, &event);

        engine->m_PreviousFrameTime = qeTime::GetMonotonicMicros();
        return true;
    }

    void Step(HEngine engine)
    {
        engine->m_Alive = true;
        engine->m_ExitCode = 0;
        engine->m_RunResult = RUN_RESULT_NONE;
        // The frame (input, update, render, "@system" dispatch) runs here once
        // it exists. Until then there is nothing to run: the engine ends
        // after its first step, as it does when its window is closed.
        engine->m_PreviousFrameTime = qeTime::GetMonotonicMicros();
        engine->m_Alive = false;
    }

    void Delete(HEngine engine)
    {
        {
            qeExtension::InitParams params;
            FillExtensionParams(engine, &params);
            qeExtension::Event event = {qeExtension::EVENT_ID_ENGINE_DELETE};
            qeExtension::DispatchEvent(&params, &event);
        }

        // Collections, resource and component types, script modules, the
        // register, bootstrap resources, sound, input, render, HID, GUI,
        // script context, factory, graphics context, window, "@system" and
        // physics are torn down here, in that order, with their subsystems.

        {
            qeExtension::AppInitParams app_params;
            FillAppInitParams(engine, &app_params);
            qeExtension::AppFinalize(&app_params);
        }

        // The HTTP cache is closed here.
        qeExtension::DeleteContextTable(engine->m_Contexts);
        engine->m_Contexts = 0;
        // The buffer registry is deleted here.
        if (engine->m_Config)
            qeConfigFile::Delete(engine->m_Config);
        engine->m_Config = 0;
        free(engine);
    }
}
