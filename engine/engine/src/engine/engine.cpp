// The engine hooks of the run loop and the engine record's life.
#include "engine/engine_private.h"
#include "engine/engine_step.h"

#include <qesdk/crash/crash.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/gamesys_register.h>
#include <qesdk/gamesys/script_load_buffer.h>
#include <qesdk/gamesys/script_resource.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/graphics/graphics_adapter.h>
#include <qesdk/sound/sound.h>
#include <qesdk/ylib/buffer.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/http_client.h>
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
    // FindProjectFile takes the last argument as the project only when it ends with this, so a
    // source "game.project" is passed over and the search goes on to the default places.
    static const char PROJECT_SUFFIX[] = ".projectc";
    // Tried first in the QE_HOSTFS folder and last in the application path; the build folder below
    // is tried in the host folder only.
    static const char DEFAULT_PROJECT[] = "game.projectc";
    static const char DEFAULT_BUILD_PROJECT[] = "build/default/game.projectc";
    // Argument 0 of an engine created by a reboot.
    static const char REBOOT_PROGRAM_NAME[] = "qeengine";

    // Turns the engine's own run result into the one the run loop reads. RUN_RESULT_NONE, like any
    // value other than exit and reboot, counts as still running, which is why Update has to handle
    // an engine that stopped without a request itself.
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
        // Argument 0 is the program and is skipped. Of "--graphics-adapter=a --graphics-adapter=b"
        // the name is "a", because the loop ends once a name is set; an option without "=" leaves
        // the pointer null and the search goes on.
        for (int i = 1; i < argc && !adapter_name; ++i)
        {
            // 18 is the length of "--graphics-adapter", so only the start has to match and "="
            // with a name may follow.
            if (strncmp(argv[i], "--graphics-adapter", 18) == 0)
            {
                const char* equals = strchr(argv[i], '=');
                if (equals)
                    adapter_name = equals + 1;
            }
        }
        // No engine object has been made yet, so a failed install can return null with nothing to
        // tear down.
        if (!qeGraphics::InstallAdapter(qeGraphics::GetAdapterFamilyFromName(adapter_name)))
            return 0;

        // New only fills in the record; the subsystems come up in Init. Init leaves the tearing
        // down to its caller, so a failure has to end in Delete here, or the subsystems already up
        // would stay alive.
        HEngine engine = New(0);
        if (!Init(engine, argc, argv))
        {
            Delete(engine);
            return 0;
        }
        return engine;
    }

    // Frees the reboot arguments, which Delete leaves alone, and then the rest of the record. A
    // caller that wants the arguments reads them with GetResult before this. The engine must not
    // be null, since its fields are used before Delete tests the pointer.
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

    // One turn of the run loop. m_Alive is tested again after the step because a window callback
    // or a run request can clear it meanwhile; the end is then reported by this same call and not
    // one turn later.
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

    // Each out pointer may be null and is then skipped. The caller owns *argv, both the array and
    // the strings in it: they are heap copies, so they outlive Destroy, which frees the originals.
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
            // Without a reboot request the count is 0 and the list is just its closing null; a
            // count of 3 takes four slots.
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
        // Only marks the record and tears nothing down, so a caller in the middle of a step
        // returns to a whole engine. The latest request wins: an exit asked for after a reboot
        // ends as an exit.
        engine->m_Alive = false;
        engine->m_ExitCode = exit_code;
        engine->m_RunResult = RUN_RESULT_EXIT;
    }

    // Keeps copies of the arguments, so the caller's strings need not outlive the call. The
    // arguments "a", "", "b" are stored as "qeengine", "a" with a count of 2; "b" is lost behind
    // the empty one.
    void RequestReboot(HEngine engine, const char* const args[MAX_REBOOT_USER_ARGS])
    {
        // A second request replaces the list of the first, so the old strings go before the slots
        // are filled again. Freeing a slot that is null does nothing.
        for (uint32_t i = 0; i < MAX_REBOOT_ARGS; ++i)
        {
            free(engine->m_RebootArgs[i]);
            engine->m_RebootArgs[i] = 0;
        }
        int32_t count = 0;
        // Slot 0 must hold a program name, because Create and FindProjectFile skip argument 0; a
        // user argument put there would be ignored by both.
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
        // The length test has to come first: for "a" against ".projectc" (1 against 9 characters)
        // the pointer would otherwise land before the text.
        return length >= suffix_length && strcmp(text + length - suffix_length, suffix) == 0;
    }

    // `folder`/`name`, or `name` alone for an empty folder; false when it
    // does not fit (a cut path could name another file).
    static bool MakeCandidate(const char* folder, const char* name, char* out, uint32_t out_size)
    {
        // The copy returns the length it wanted, so a value of out_size or more means that the
        // name was cut.
        if (folder[0] == 0)
            return qeStrCopy(out, name, out_size) < out_size;
        // The 1 is the separator, and >= keeps room for the closing null: with 1024 bytes and the
        // 13 characters of "game.projectc" the folder may have at most 1009.
        if (strlen(folder) + 1 + strlen(name) >= out_size)
            return false;
        qePath::Join(folder, name, out, out_size);
        return true;
    }

    // Appends "'path'" to the list of paths tried, comma-separated.
    static void NoteTried(const char* path, char* tried, uint32_t tried_size)
    {
        // The list of tried paths is optional, so a missing buffer only drops the note.
        if (!tried || tried_size == 0)
            return;
        // The comma goes between entries only, as in "'game.projectc',
        // 'build/default/game.projectc'".
        if (tried[0])
            qeStrAppend(tried, ", ", tried_size);
        qeStrAppend(tried, "'", tried_size);
        qeStrAppend(tried, path, tried_size);
        qeStrAppend(tried, "'", tried_size);
    }

    // A project named by the last argument is taken without a look at the disk and ends the
    // search; loading it later reports a missing file. Otherwise the first existing candidate
    // wins: the default name in the host folder, the build folder there, then the application
    // path. On true, out holds the path; tried lists only the candidates that were looked up.
    bool FindProjectFile(int argc, const char* const* argv, const char* app_path, char* out, uint32_t out_size,
                         char* tried, uint32_t tried_size)
    {
        if (tried && tried_size)
            tried[0] = 0;
        // With a single argument there is only the program's name, which must not be taken for the
        // project.
        if (argc >= 2)
        {
            const char* last = argv[argc - 1];
            if (last[0] != '-' && EndsWith(last, PROJECT_SUFFIX))
                return qeStrCopy(out, last, out_size) < out_size;
        }

        // An unset variable counts as an empty folder, which makes the candidates relative to the
        // working folder.
        const char* host_fs = qeSys::GetEnv("QE_HOSTFS");
        if (!host_fs)
            host_fs = "";
        const char* const candidates[] = {DEFAULT_PROJECT, DEFAULT_BUILD_PROJECT};
        for (const char* name : candidates)
        {
            // A candidate too long for the buffer is passed over and does not appear among the
            // tried paths.
            if (!MakeCandidate(host_fs, name, out, out_size))
                continue;
            NoteTried(out, tried, tried_size);
            if (qeSys::ResourcePathExists(out))
                return true;
        }
        // An empty application path is skipped here, because MakeCandidate would turn it into the
        // working folder.
        if (app_path && app_path[0] != 0 && MakeCandidate(app_path, DEFAULT_PROJECT, out, out_size))
        {
            NoteTried(out, tried, tried_size);
            if (qeSys::ResourcePathExists(out))
                return true;
        }
        // Clears the last candidate that failed, so the caller cannot mistake it for a result.
        out[0] = 0;
        return false;
    }

    // ------------------------------------------------------------------
    // Named contexts and callback parameters

    void SetNamedContexts(HEngine engine)
    {
        // The table is given the pointers as they are now and does not follow the record's fields.
        // Init therefore calls this again each time it has made further contexts; what does not
        // exist yet is passed as null.
        qeExtension::ContextTable* table = engine->m_Contexts;
        if (!table)
            return;
        qeExtension::SetContext(table, "config", engine->m_Config);
        qeExtension::SetContext(table, "webserver", 0);   // no engine service, so no web server
        qeExtension::SetContext(table, "register", engine->m_Register);
        qeExtension::SetContext(table, "hid", engine->m_HidContext);
        qeExtension::SetContext(table, "factory", engine->m_Factory);
        qeExtension::SetContext(table, "graphics", engine->m_GraphicsContext);
        qeExtension::SetContext(table, "render", engine->m_RenderContext);
        qeExtension::SetContext(table, "http_cache", engine->m_HttpCache);
        qeExtension::SetContext(table, "jobs", engine->m_JobContext);
        // The GUI scripts share the one script context, so this name and "script" lead to the same
        // object.
        qeExtension::SetContext(table, "gui_scriptc", engine->m_ScriptContext);
        qeExtension::SetContext(table, "guic", engine->m_GuiContext);
        qeExtension::SetContext(table, "script", engine->m_ScriptContext);
        qeExtension::SetContext(table, "lua", qeScript::GetLuaState(engine->m_ScriptContext));
    }

    void FillExtensionParams(qeExtension::InitParams* params, HEngine engine)
    {
        // Callers fill a new set of params for each use, so extensions get the contexts the record
        // holds at that moment.
        params->m_Config = engine->m_Config;
        params->m_Factory = engine->m_Factory;
        params->m_L = qeScript::GetLuaState(engine->m_ScriptContext);
        *params->m_Contexts = engine->m_Contexts;
        params->m_Engine = engine;
        params->SetContext("script", engine->m_ScriptContext);
        params->SetContext("lua", params->m_L);
    }

    void FillAppInitParams(qeExtension::AppInitParams* params, HEngine engine)
    {
        // Has no factory, script context or Lua state, unlike the params above: it serves
        // InitProject before these exist and Delete after they are gone.
        params->m_Config = engine->m_Config;
        // Mapped, so that an extension gets the same values as the run loop and can tell a reboot
        // from an exit.
        params->m_RunResult = MapRunResult(engine->m_RunResult);
        *params->m_Contexts = engine->m_Contexts;
    }

    void FillComponentTypeCreateContext(HEngine engine, qeGameObject::ComponentTypeCreateContext* context,
                                        qeExtension::ContextTable** table_cell)
    {
        *table_cell = engine->m_Contexts;
        // The context keeps the address of the caller's cell, not the table itself, so the cell
        // has to live as long as the context. Both callers hold the two as neighbouring locals.
        context->m_ContextTable = table_cell;
        context->m_Config = engine->m_Config;
        context->m_Factory = engine->m_Factory;
        context->m_Register = engine->m_Register;
        context->m_Script = engine->m_ScriptContext;
        // The test lets a context that already has room be filled again. At most five entries
        // follow, fewer than the 8 asked for.
        if (context->m_Contexts.Capacity() == 0)
            context->m_Contexts.SetCapacity(3, 8);
        context->m_Contexts.Put(qeHashString64("graphics"), engine->m_GraphicsContext);
        context->m_Contexts.Put(qeHashString64("render"), engine->m_RenderContext);
        context->m_Contexts.Put(qeHashString64("spritec"), &engine->m_SpriteContext);
        // Without a GUI context neither GUI name is entered, the same rule InitTypes follows for
        // the resource types.
        if (engine->m_GuiContext)
        {
            context->m_Contexts.Put(qeHashString64("gui_scriptc"), engine->m_ScriptContext);
            context->m_Contexts.Put(qeHashString64("guic"), engine->m_GuiContext);
        }
    }

    // Fills the record of whichever physics type is in use; the "box2d." settings are read for 3D
    // too. The upper limit on 3D collision objects is not applied here but by InitSubsystems
    // afterwards.
    void ReadPhysicsSettings(qeGameSystem::PhysicsContext* context, qeConfigFile::HConfig config)
    {
        context->m_MaxCollisionCount = GetIntSetting(config, "physics.max_collisions");
        context->m_MaxCollisionObjectCount = GetIntSetting(config, "physics.max_collision_object_count");
        context->m_MaxContactPointCount = GetIntSetting(config, "physics.max_contacts");
        context->m_Debug = GetBoolSetting(config, "physics.debug");
        context->m_UseFixedTimestep = GetBoolSetting(config, "physics.use_fixed_timestep");
        context->m_MaxFixedTimesteps = GetIntSetting(config, "physics.max_fixed_timesteps");
        context->m_VelocityIterations = GetIntSetting(config, "box2d.velocity_iterations");
        context->m_PositionIterations = GetIntSetting(config, "box2d.position_iterations");
        context->m_SubSteps = GetIntSetting(config, "box2d.sub_step_count");
    }

    // ------------------------------------------------------------------
    // The record

    HEngine New(void* engine_service)
    {
        // Value-initialised: every field not set below starts zero or null.
        Engine* engine = new Engine();
        engine->m_EngineService = engine_service;
        // Set before Init, so a window closed while Init runs can clear it; the first Update then
        // ends the engine without a step.
        engine->m_Alive = true;
        engine->m_InputActions.SetCapacity(MAX_INPUT_ACTIONS);
        engine->m_ResourceTypeContexts.SetCapacity(31, 64);
        engine->m_PhysicsContext2D.m_PhysicsType = qeGameSystem::PHYSICS_TYPE_2D;
        engine->m_PhysicsContext3D.m_PhysicsType = qeGameSystem::PHYSICS_TYPE_3D;
        engine->m_WasIconified = true;
        engine->m_LastSwapInterval = -1;
        // Stand until InitWindow reads the display settings; the inverse sizes below belong to the
        // same 960 by 640.
        engine->m_Width = 960;
        engine->m_Height = 640;
        engine->m_InvPhysicalWidth = 1.0f / 960.0f;
        engine->m_InvPhysicalHeight = 1.0f / 640.0f;
        engine->m_PreviousFrameTime = qeTime::GetMonotonicMicros();
        // Made before the register, which is handed the table just below.
        engine->m_Contexts = qeExtension::NewContextTable();
        // The register is the process's one: a record made while another
        // engine still lives gets none (logged) and fails in Init.
        engine->m_Register = qeGameObject::NewRegister();
        if (engine->m_Register)
            qeGameObject::SetContextTable(engine->m_Register, engine->m_Contexts);
        return engine;
    }

    // Releases a bootstrap resource and forgets it.
    static void ReleaseResource(HEngine engine, void** resource)
    {
        // Only the factory can take a resource back, so without one the pointer is merely cleared.
        // Clearing it also makes a second call on the same field do nothing.
        if (*resource && engine->m_Factory)
            qeResource::Release(engine->m_Factory, *resource);
        *resource = 0;
    }

    // Accepts null and a record that Init left half filled. The order matters: users go before the
    // things they use. Fields are set to null once their object is gone, so a later step that
    // reads one finds null and not a dead pointer.
    void Delete(HEngine engine)
    {
        if (!engine)
            return;

        // Extensions hear of the end while every subsystem still exists.
        {
            qeExtension::InitParams params;
            FillExtensionParams(&params, engine);
            qeExtension::Event event = {qeExtension::EVENT_ID_ENGINE_DELETE};
            qeExtension::DispatchEvent(&params, &event);
        }

        // The crash handler must not call back into a record about to go.
        qeCrash::SetExtraInfoCallback(0, 0);

        ReleaseResource(engine, &engine->m_MainCollection);

        // Collections marked for deletion go first, then every other one,
        // while their component types still exist.
        if (engine->m_Register)
        {
            qeGameObject::PostUpdateRegister(engine->m_Register);
            qeGameObject::DeleteAllCollections(engine->m_Register);
        }

        qeHttpClient::ShutdownConnectionPool();

        // An empty table means that Init stopped before InitTypes filled it, so there are no types
        // registered with these contexts.
        if (engine->m_Factory && !engine->m_ResourceTypeContexts.Empty())
            qeResource::DeregisterTypes(engine->m_Factory, &engine->m_ResourceTypeContexts);

        if (engine->m_Register)
        {
            // Built by the function InitTypes uses, so the types are destroyed with the contexts
            // they were created with.
            qeGameObject::ComponentTypeCreateContext context;
            qeExtension::ContextTable* table_cell;
            FillComponentTypeCreateContext(engine, &context, &table_cell);
            qeGameObject::DestroyRegisteredComponentTypes(&context);
        }

        if (engine->m_ScriptContext)
        {
            qeGameSystem::ScriptModuleContext modules;
            modules.m_LuaState = qeScript::GetLuaState(engine->m_ScriptContext);
            modules.m_Factory = engine->m_Factory;
            modules.m_Register = engine->m_Register;
            qeGameSystem::FinalizeScriptModules(modules);
            ForgetScriptEngine();
        }

        // Ready for the next engine after a reboot.
        qeHttpClient::ReopenConnectionPool();

        if (engine->m_Register)
            qeGameObject::DeleteRegister(engine->m_Register);
        engine->m_Register = 0;

        ReleaseResource(engine, &engine->m_RenderScriptPrototype);
        // ReleaseResource wants a void pointer's address and the binding has its own type, so it
        // goes through a local. That clears only the local, hence the field is set to null by
        // hand.
        void* binding = engine->m_GameInputBinding;
        ReleaseResource(engine, &binding);
        engine->m_GameInputBinding = 0;
        // The callback carries the record as user data and compares against the profiles, so it
        // has to go before both.
        if (engine->m_DisplayProfiles && engine->m_Factory)
            qeResource::UnregisterResourceReloadedCallback(engine->m_Factory, OnDisplayProfilesReloaded, engine);
        ReleaseResource(engine, &engine->m_DisplayProfiles);

        qeInput::DeleteContext(engine->m_InputContext);
        engine->m_InputContext = 0;

        // This context and the GUI context are deleted with the script context as an argument, so
        // both must go while it still exists.
        if (engine->m_RenderContext)
            qeRender::DeleteRenderContext(engine->m_RenderContext, engine->m_ScriptContext);
        engine->m_RenderContext = 0;

        if (engine->m_HidContext)
        {
            qeHID::Final(engine->m_HidContext);
            qeHID::DeleteContext(engine->m_HidContext);
        }
        engine->m_HidContext = 0;

        qeGui::DeleteContext(engine->m_GuiContext, engine->m_ScriptContext);
        engine->m_GuiContext = 0;

        {
            qeExtension::InitParams params;
            FillExtensionParams(&params, engine);
            if (engine->m_ScriptContext)
            {
                // Extensions finalise while the Lua state is still alive; the script context
                // behind it goes right after.
                qeExtension::Finalize(&params);
                qeScript::FinalizeContext(engine->m_ScriptContext);
                qeScript::DeleteContext(engine->m_ScriptContext);
                engine->m_ScriptContext = 0;
                // The names must not lead to the script context just deleted.
                params.SetContext("script", 0);
                params.SetContext("lua", 0);
            }
        }

        // The resources held by the record have been released through the factory above, so it can
        // go now.
        if (engine->m_Factory)
            qeResource::DeleteFactory(engine->m_Factory);
        engine->m_Factory = 0;

        // After the factory: sound data resources still loaded give their
        // sound data back to the system as they go.
        qeSound::FinalizeSoundSystem();

        if (engine->m_GraphicsContext)
        {
            qeGraphics::ReleaseWindowResources(engine->m_GraphicsContext);
            qeGraphics::DeleteContext(engine->m_GraphicsContext);
        }
        engine->m_GraphicsContext = 0;

        // The graphics context was the last user of the job worker (it hands
        // its upload context back through it), so the worker stops here,
        // before the window whose context it held closes. Without this a
        // worker thread would outlive every engine of a reboot.
        if (engine->m_JobContext)
            qeJobSystem::DeleteContext(engine->m_JobContext);
        engine->m_JobContext = 0;

        if (engine->m_Window)
        {
            qePlatform::CloseWindow(engine->m_Window);
            qePlatform::DeleteWindow(engine->m_Window);
        }
        engine->m_Window = 0;

        if (engine->m_SystemSocket)
            qeMessage::DestroySocket(engine->m_SystemSocket);
        engine->m_SystemSocket = 0;

        qePhysics::DeleteContext2D(engine->m_PhysicsContext2D.m_Context2D);
        engine->m_PhysicsContext2D.m_Context2D = 0;
        qePhysics::DeleteContext3D(engine->m_PhysicsContext3D.m_Context3D);
        engine->m_PhysicsContext3D.m_Context3D = 0;

        {
            // The config and the context table are handed out one last time here, so both have to
            // outlive this call and are deleted further down.
            qeExtension::AppInitParams app_params;
            FillAppInitParams(&app_params, engine);
            qeExtension::AppFinalize(&app_params);
        }

        if (engine->m_HttpCache)
            qeHttpCache::Close(engine->m_HttpCache);
        engine->m_HttpCache = 0;

        qeExtension::DeleteContextTable(engine->m_Contexts);
        engine->m_Contexts = 0;

        qeBuffer::DeleteContext();

        if (engine->m_Config)
            qeConfigFile::Delete(engine->m_Config);
        engine->m_Config = 0;

        // A recording still running when the engine ends.
        StopRecording(engine);
        // The list came from the factory as a raw buffer in InitCore. The crash callback that
        // reads it was removed at the start of Delete.
        free(engine->m_Dependencies);
        engine->m_Dependencies = 0;
        delete engine;
    }
}
