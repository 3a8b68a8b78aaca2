// Engine initialisation: the project, then every subsystem in a fixed order
// configured from the project settings, the bootstrap resources and the main
// collection. Any failure returns false with the record holding only valid
// objects or nulls, so Delete can tear it down from whatever step stopped.
//
// Also the window callbacks and the GUI safe area.
#include "engine/engine_private.h"

#include <qesdk/crash/crash.h>
#include <qesdk/engine/builtins.h>
#include <qesdk/gameobject/gameobject_res.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/gamesys_register.h>
#include <qesdk/gamesys/render_prototype.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/graphics/graphics_adapter.h>
#include <qesdk/physics/physics_3d.h>
#include <qesdk/script/script_pcall.h>
#include <qesdk/sound/sound.h>
#include <qesdk/ylib/buffer.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ssl_socket.h>
#include <qesdk/ylib/sys.h>
#include <qesdk/ylib/time.h>
#include <qesdk/ylib/ylib.h>

#include <ylib/dstrings.h>
#include <ylib/path.h>

#include <render_script_ydf.h>

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace qeEngine
{
    static const char APP_SUPPORT_NAME[] = "Morvel";
    // InitProject looks for this beside the project file. When it is there, content comes from an
    // "archive:" location, otherwise from the files in the project's folder.
    static const char MANIFEST_NAME[] = "game.qeanifest";
    // Names the support folder for the log when the project sets no "project.title_as_file_name";
    // it matters only for the third place OpenLogFile tries.
    static const char DEFAULT_LOG_FOLDER_NAME[] = "morvellogs";
    // Taken relative to the QE_HOSTFS folder, or to the working folder when that is not set.
    static const char RELOAD_FILE[] = "build/default/content/reload";

#if defined(__SANITIZE_ADDRESS__)
#define QE_ENGINE_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The call stands in a nested #if, because a preprocessor without __has_feature could not parse it
// even behind a defined() test on the same line.
#define QE_ENGINE_LEAK_CHECKED 1
#endif
#endif
#ifndef QE_ENGINE_LEAK_CHECKED
// Ends up defined as 0 or 1 in either case, so the function below can use a plain #if and is empty
// in an ordinary build.
#define QE_ENGINE_LEAK_CHECKED 0
#endif

    // Under the leak checker the OpenGL driver stays mapped until the process
    // ends: unloading it at window close strands the strings it allocated,
    // which the checker then reports as leaks of an unknown module.
    static void KeepGraphicsDriverLoadedUnderLeakCheck()
    {
#if QE_ENGINE_LEAK_CHECKED
        // Visits the shared objects loaded in the process, so it finds the driver only after the
        // window has been opened; InitWindow calls it right then. Returning 0 lets the walk go on
        // to the next object.
        dl_iterate_phdr([](struct dl_phdr_info* info, size_t, void*) -> int {
            const char* name = info->dlpi_name;
            // RTLD_NOLOAD makes dlopen find a library that is already mapped and load nothing new,
            // and RTLD_NODELETE pins it. The handle can be dropped, since the library stays mapped
            // whether or not it is closed.
            if (name && strstr(name, "_dri.so"))
                dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        }, 0);
#endif
    }

    // ------------------------------------------------------------------
    // Crash report extra data: the dependency list, then the Lua call stack.

    static void WriteCrashExtraInfo(void* context, char* buffer, uint32_t capacity)
    {
        // A crash can come at any step of Init, so the dependency list and the script context are
        // both optional here and the text holds whatever exists by then.
        Engine* engine = (Engine*)context;
        // A capacity of 0 must be refused, because capacity - 1 below would wrap round to
        // 4294967295.
        if (!engine || capacity == 0)
            return;
        uint32_t used = 0;
        if (engine->m_Dependencies)
        {
            // One byte is kept for the closing null. With a capacity of 10, a list of 20 bytes is
            // cut to 9 and gets no line break; a list of 4 is copied whole and the line break
            // makes it 5.
            used = engine->m_DependenciesSize < capacity - 1 ? engine->m_DependenciesSize : capacity - 1;
            memcpy(buffer, engine->m_Dependencies, used);
            if (used < capacity - 1)
                buffer[used++] = '\n';
        }
        // Closed here already, because the two returns below leave the text as it stands.
        buffer[used] = 0;
        if (!engine->m_ScriptContext)
            return;
        // The heading stands even when no Lua code was running.
        static const char HEADING[] = "Lua Callstack:\n";
        uint32_t heading = (uint32_t)sizeof(HEADING) - 1;
        // The heading has 15 characters and needs a 16th byte for its null. With less room it is
        // left out whole, not cut.
        if (capacity - used <= heading)
            return;
        // Copies the null as well, so the text is complete before the traceback is written over
        // that null.
        memcpy(buffer + used, HEADING, heading + 1);
        used += heading;
        qeScript::GetLuaTraceback(qeScript::GetLuaState(engine->m_ScriptContext), "", buffer + used, capacity - used);
    }

    // ------------------------------------------------------------------
    // Settings helpers

    static bool FileExists(const char* path)
    {
        // A folder with the right name does not count, so InitProject does not take one for the
        // manifest.
        qeSys::StatInfo info;
        return qeSys::Stat(path, &info) == qeSys::RESULT_OK && qeSys::StatIsFile(&info);
    }

    // Trusted certificates from one candidate file; true when they were taken.
    static bool LoadCertificates(const char* path)
    {
        // A missing file gives false without a message, since having none is normal and
        // InitProject has another place to try. A file that exists but cannot be read is logged.
        qeSys::StatInfo info;
        if (qeSys::Stat(path, &info) != qeSys::RESULT_OK || !qeSys::StatIsFile(&info))
            return false;
        uint32_t size = (uint32_t)info.m_Size;
        // malloc(0) may return null, which would look like running out of memory; an empty file
        // gets one byte instead.
        uint8_t* buffer = (uint8_t*)malloc(size ? size : 1);
        if (!buffer)
            return false;
        FILE* file = fopen(path, "rb");
        if (!file)
        {
            qeLogError("Failed to read ssl_keys.pem at %s (%i)", path, errno);
            free(buffer);
            return false;
        }
        size_t read = fread(buffer, 1, size, file);
        bool failed = ferror(file) != 0;
        // Saved before fclose, which may set errno itself and so hide the cause of the read error.
        int error = errno;
        fclose(file);
        bool taken = false;
        // A read error is told apart from a short read, such as a file that shrank after its size
        // was taken. Only a complete buffer goes on to the SSL layer.
        if (failed)
            qeLogError("Failed to read ssl_keys.pem at %s (%i)", path, error);
        else if (read != size)
            qeLogError("Failed to load ssl_keys.pem: tried reading %d bytes, got %d bytes", (int)size, (int)read);
        else if (qeSSLSocket::SetCaCertificates(buffer, size) == qeSSLSocket::RESULT_OK)
        {
            qeLogInfo("SSL verification enabled");
            taken = true;
        }
        free(buffer);
        return taken;
    }

    // Names must match exactly, case included: "Linear" is unknown, draws the warning and still
    // ends as linear.
    static qeGraphics::TextureFilter ParseMinFilter(const char* text)
    {
        static const struct
        {
            const char*               m_Name;
            qeGraphics::TextureFilter m_Filter;
        } FILTERS[] = {
            {"nearest", qeGraphics::TEXTURE_FILTER_NEAREST},
            {"linear", qeGraphics::TEXTURE_FILTER_LINEAR},
            {"nearest_mipmap_nearest", qeGraphics::TEXTURE_FILTER_NEAREST_MIPMAP_NEAREST},
            {"nearest_mipmap_linear", qeGraphics::TEXTURE_FILTER_NEAREST_MIPMAP_LINEAR},
            {"linear_mipmap_nearest", qeGraphics::TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST},
            {"linear_mipmap_linear", qeGraphics::TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR},
        };
        for (const auto& filter : FILTERS)
        {
            if (strcmp(text, filter.m_Name) == 0)
                return filter.m_Filter;
        }
        // An unknown name would reach the graphics device as an invalid
        // filter; the default keeps textures sampled sensibly.
        qeLogWarning("Unknown graphics.default_texture_min_filter '%s', using 'linear'", text);
        return qeGraphics::TEXTURE_FILTER_LINEAR;
    }

    // Whatever is not exactly "linear" becomes nearest without a warning. A name that only the min
    // filter knows, such as "linear_mipmap_linear", therefore gives nearest here.
    static qeGraphics::TextureFilter ParseMagFilter(const char* text)
    {
        return strcmp(text, "linear") == 0 ? qeGraphics::TEXTURE_FILTER_LINEAR : qeGraphics::TEXTURE_FILTER_NEAREST;
    }

    // Takes a colour part from 0 to 1 into a byte by cutting, not rounding: 0.5 gives 127.5 and so
    // 127, and just 1.0 reaches 255.
    static uint8_t ColorByte(qeConfigFile::HConfig config, const char* key)
    {
        return (uint8_t)(GetFloatSetting(config, key) * 255.0f);
    }

    // Tries up to three places and stops at the first that takes the file: the project's log
    // folder, the system's log path, then the application support folder. If none does, there is
    // no message and the engine runs on without a log file.
    static void OpenLogFile(qeConfigFile::HConfig config)
    {
        int32_t mode = GetIntSetting(config, "project.write_log_file");
        // A 0 in the first setting falls through to this one, so "project.write_log" can turn the
        // file on even where "project.write_log_file" says 0.
        if (mode == 0)
            mode = GetIntSetting(config, "project.write_log");
        // 2 means in every build, 1 only while the debug flag is set; any other value means no
        // file.
        if (!(mode == 2 || (mode == 1 && qeYlib::GetDebugFlag())))
            return;
        char path[1024];
        const char* log_dir = qeConfigFile::GetString(config, "project.log_dir", 0);
        // An empty setting counts as unset. A folder that cannot be written to is no error either;
        // the next place is tried.
        if (log_dir && log_dir[0])
        {
            qePath::Join(log_dir, "log.txt", path, sizeof(path));
            if (qeLog::OpenLogFile(path))
                return;
        }
        char folder[1024];
        if (qeSys::GetLogPath(folder, sizeof(folder)) == qeSys::RESULT_OK)
        {
            qePath::Join(folder, "log.txt", path, sizeof(path));
            if (qeLog::OpenLogFile(path))
                return;
        }
        const char* name = qeConfigFile::GetString(config, "project.title_as_file_name", DEFAULT_LOG_FOLDER_NAME);
        // The last place, so the result of opening the file is not looked at.
        if (qeSys::GetAppSupportFolder(name, folder, sizeof(folder)) == qeSys::RESULT_OK)
        {
            qePath::Join(folder, "log.txt", path, sizeof(path));
            qeLog::OpenLogFile(path);
        }
    }

    // The cache is optional: a failure warns, leaves m_HttpCache null and lets Init go on. It has
    // to run before InitCore, where the resource factory is given the cache.
    static void OpenHttpCache(HEngine engine)
    {
        if (!GetBoolSetting(engine->m_Config, "network.http_cache_enabled"))
            return;
        char folder[1024];
        qeSys::Result sys_result = qeSys::GetAppSupportFolder(APP_SUPPORT_NAME, folder, sizeof(folder));
        if (sys_result != qeSys::RESULT_OK)
        {
            qeLogWarning("Unable to locate application support path for \"%s\": (%d)", APP_SUPPORT_NAME, (int)sys_result);
            return;
        }
        char path[1024];
        qeStrCopy(path, folder, sizeof(path));
        qeStrAppend(path, "/http-cache", sizeof(path));
        qeHttpCache::NewParams params;
        qeHttpCache::InitCacheParams(&params);
        params.m_Path = path;
        qeHttpCache::Result result = qeHttpCache::Open(&params, &engine->m_HttpCache);
        if (result != qeHttpCache::RESULT_OK)
        {
            qeLogWarning("Unable to open http cache (%d)", (int)result);
            // Delete closes the cache whenever this pointer is set, so a failed open must not
            // leave a value behind.
            engine->m_HttpCache = 0;
        }
    }

    // Takes the physical size of the window, not the project's display size. InitSubsystems calls
    // it once the GUI context exists and OnWindowResize calls it on later changes.
    void UpdateGuiSafeArea(HEngine engine, uint32_t width, uint32_t height)
    {
        qePlatform::SafeArea area;
        // Cleared before the query and again when it fails, since a failing call may have filled
        // in some of the insets.
        memset(&area, 0, sizeof(area));
        // The window reports the insets; this platform has none.
        if (!engine->m_Window || !qePlatform::GetSafeArea(engine->m_Window, &area))
            memset(&area, 0, sizeof(area));
        qeGui::SetSafeArea(engine->m_GuiContext, (qeGui::SafeAreaMode)engine->m_GuiSafeAreaMode, width, height,
                           area.m_InsetLeft, area.m_InsetTop, area.m_InsetRight, area.m_InsetBottom);
    }

    // ------------------------------------------------------------------
    // Window callbacks (main thread, inside the HID poll)

    void OnWindowResize(void* user_data, uint32_t width, uint32_t height)
    {
        // The render side learns of the new size by a posted message, while the inverse sizes, the
        // GUI and the game system are updated directly in this call.
        Engine* engine = (Engine*)user_data;
        qeMessage::URL receiver;
        qeMessage::ClearURL(&receiver);
        qeMessage::HSocket socket = 0;
        // A missing socket costs only the message. The sizes below still have to follow the
        // window, so there is no early return.
        if (qeMessage::GetSocket("@render", &socket) != qeMessage::RESULT_OK)
        {
            qeLogError("Could not find '%s' socket.", "@render");
        }
        else
        {
            qeMessage::SetSocket(&receiver, socket);
            qeRenderYDF::WindowResized message;
            message.m_Width = width;
            message.m_Height = height;
            const qeYDF::MessageDescriptor* descriptor = qeRenderYDF::WindowResized::m_YDFDescriptor;
            if (qeMessage::Post(0, &receiver, descriptor->m_NameHash, 0, 0, descriptor, &message, sizeof(message), 0) !=
                qeMessage::RESULT_OK)
                qeLogError("Could not send 'window_resized' to '%s' socket.", "@render");
        }
        // A side of 0 would divide by zero, so its inverse is 0 instead; a width of 1280 gives
        // 0.00078125.
        engine->m_InvPhysicalWidth = width ? 1.0f / (float)width : 0.0f;
        engine->m_InvPhysicalHeight = height ? 1.0f / (float)height : 0.0f;
        qeGui::SetPhysicalResolution(engine->m_GuiContext, width, height);
        // The callbacks are in place from the moment the window opens, which is before InitWindow
        // has made the graphics context.
        if (engine->m_GraphicsContext)
            UpdateGuiSafeArea(engine, width, height);
        qeGameSystem::OnWindowResized(width, height);
    }

    // Only stops the stepping. The run result is left alone, so with no request pending Update
    // reports an exit. The window itself stays until Delete closes it.
    bool OnWindowClose(void* user_data)
    {
        Engine* engine = (Engine*)user_data;
        engine->m_Alive = false;
        return false;
    }

    // The params live on the stack and only for the dispatch. They are built anew for each event,
    // so extensions get the record's present contexts, which early in Init may still be null.
    static void SendExtensionEvent(HEngine engine, int32_t event_id)
    {
        qeExtension::InitParams params;
        FillExtensionParams(&params, engine);
        qeExtension::Event event = {event_id};
        qeExtension::DispatchEvent(&params, &event);
    }

    // Extensions hear of the change before the game system does; any value other than 0 counts as
    // focused. OnWindowIconify keeps the same order.
    void OnWindowFocus(void* user_data, uint32_t focused)
    {
        Engine* engine = (Engine*)user_data;
        SendExtensionEvent(engine, focused ? qeExtension::EVENT_ID_ACTIVATE_APP : qeExtension::EVENT_ID_DEACTIVATE_APP);
        qeGameSystem::OnWindowFocusChanged(focused != 0);
    }

    void OnWindowIconify(void* user_data, uint32_t iconified)
    {
        Engine* engine = (Engine*)user_data;
        // The time spent iconified is no frame's step.
        engine->m_PreviousFrameTime = qeTime::GetMonotonicMicros();
        SendExtensionEvent(engine, iconified ? qeExtension::EVENT_ID_ICONIFY_APP : qeExtension::EVENT_ID_DEICONIFY_APP);
        qeGameSystem::OnWindowIconifyChanged(iconified != 0);
    }

    // ------------------------------------------------------------------
    // Render script

    bool InitRenderScript(HEngine engine)
    {
        // Having no prototype is a success, as there is nothing to start. A prototype without an
        // instance is a failure, just like a script whose initialisation fails.
        void* prototype = engine->m_RenderScriptPrototype;
        if (!prototype)
            return true;
        // InitBootstrap fetched it as a render prototype (.renderc).
        qeRender::HRenderScriptInstance instance = ((qeGameSystem::RenderPrototype*)prototype)->m_Instance;
        return instance && qeRender::InitRenderScriptInstance(instance) == qeRender::RENDER_SCRIPT_RESULT_OK;
    }

    // ------------------------------------------------------------------
    // Init

    // Steps 1 to 17: project, process-level services, extensions, log file.
    static bool InitProject(HEngine engine, int argc, char* argv[], char* project_folder, uint32_t folder_size,
                            char* default_uri, uint32_t uri_size, bool* verify_graphics_calls,
                            bool* use_validation_layers)
    {
        qeSys::EngineInfoParam info;
        qeSys::InitEngineInfoParam(&info);
        qeLogInfo("Morvel Engine %s (%.7s)", info.m_Version, info.m_VersionSHA1);
        // Registered this early so that a crash during Init already carries what is known. The
        // callback holds the record's address until Delete removes it, so the record must not be
        // freed any other way.
        qeCrash::SetExtraInfoCallback(WriteCrashExtraInfo, engine);
        info.m_IsDebug = qeYlib::GetDebugFlag();
        qeSys::SetEngineInfo(info);

        const char* quit_on_esc = qeSys::GetEnv("QE_QUIT_ON_ESC");
        // Only the first character counts: "1" and "10" turn it on, "true" does not.
        engine->m_QuitOnEsc = quit_on_esc && quit_on_esc[0] == '1';

        char app_path[1024];
        // An unknown resources path does not stop the engine. The empty string makes
        // FindProjectFile skip its last candidate and the certificate search skip its first place.
        if (qeSys::GetResourcesPath(argc, argv, app_path, sizeof(app_path)) != qeSys::RESULT_OK)
            app_path[0] = 0;

        char project_path[1024];
        // Holds the longest list there can be: three paths of up to 1023 characters, each with two
        // quotes, and two separators of two characters make 3079, plus the closing null.
        char tried[3200];
        if (!FindProjectFile(argc, argv, app_path, project_path, sizeof(project_path), tried, sizeof(tried)))
        {
            // Say where it looked: a folder or a source "game.project" given
            // as the argument is not taken, and the search then fails too.
            const char* last = argc >= 2 ? argv[argc - 1] : "";
            // A last argument that starts with "-" is an option and not a mistaken path, so it
            // gets the message that no project was given.
            if (last[0] && last[0] != '-')
                qeLogFatal("Unable to load project: '%s' is not a compiled project file (.projectc), and none was found at %s",
                           last, tried);
            else
                qeLogFatal("Unable to load project: no project file given (a .projectc file as the last argument), and none "
                           "was found at %s", tried);
            return false;
        }
        // From here the record owns the config and the later steps read their settings from it;
        // Delete frees it near its end, after the last step that hands it out.
        qeConfigFile::Result config_result = qeConfigFile::Load(project_path, argc, argv, &engine->m_Config);
        if (config_result != qeConfigFile::RESULT_OK)
        {
            qeLogFatal("Unable to load project file: '%s' (%d)", project_path, (int)config_result);
            return false;
        }
        qeConfigFile::HConfig config = engine->m_Config;

        // Content location: the project's folder, or the archive beside it.
        qePath::Dirname(project_path, project_folder, folder_size);
        char manifest_path[1024];
        // A bare "game.projectc" has no folder part, so the manifest's name is then used on its
        // own, relative to the working folder.
        if (project_folder[0])
            qePath::Join(project_folder, MANIFEST_NAME, manifest_path, sizeof(manifest_path));
        else
            qeStrCopy(manifest_path, MANIFEST_NAME, sizeof(manifest_path));
        // For "build/default/game.projectc" this gives "archive:build/default/game.qeanifest" when
        // the manifest exists and "build/default" when it does not. InitCore uses the result
        // unless "resource.uri" is set.
        if (FileExists(manifest_path))
        {
            qeStrCopy(default_uri, "archive:", uri_size);
            qeStrAppend(default_uri, manifest_path, uri_size);
        }
        else
        {
            // A project in the working folder reads its resources from
            // there: an empty folder URI would put every resource path at
            // the file system's root.
            qeStrCopy(default_uri, project_folder[0] ? project_folder : ".", uri_size);
        }

        // Has to come before the command line is read, so that "--verbose" there can override the
        // project's level.
        qeLog::SetMinimumSeverity((qeLog::Severity)GetIntSetting(config, "project.minimum_log_level"));

        // Trusted certificates: beside the executable, then the project's.
        char cert_path[1024];
        bool certificates = false;
        if (app_path[0])
        {
            qeStrCopy(cert_path, app_path, sizeof(cert_path));
            qeStrAppend(cert_path, "/ssl_keys.pem", sizeof(cert_path));
            certificates = LoadCertificates(cert_path);
        }
        const char* ssl_certificates = qeConfigFile::GetString(config, "network.ssl_certificates", 0);
        // The project's certificates are tried only when the first place gave none, so a file
        // there wins. A relative setting is taken from the project's folder. No further place
        // follows, so the result is not needed.
        if (!certificates && ssl_certificates && ssl_certificates[0])
        {
            if (project_folder[0])
                qePath::Join(project_folder, ssl_certificates, cert_path, sizeof(cert_path));
            else
                qeStrCopy(cert_path, ssl_certificates, sizeof(cert_path));
            LoadCertificates(cert_path);
        }

        // Graphics flags of the command line.
        *verify_graphics_calls = GetBoolSetting(config, "graphics.verify_graphics_calls") && qeYlib::GetDebugFlag();
        *use_validation_layers = false;
        // The text includes the "=", so the value starts right behind it; sizeof also counts the
        // closing null, hence the - 1 below.
        static const char VERIFY_OPTION[] = "--verify-graphics-calls=";
        // The command line overrides the project, and a later argument overrides an earlier one.
        // The project's setting counts only with the debug flag set, while
        // "--verify-graphics-calls=true" turns the checks on without it. Verbose options match by
        // their start, so "-verbose" works as well.
        for (int i = 0; i < argc; ++i)
        {
            const char* arg = argv[i];
            if (strncmp(arg, VERIFY_OPTION, sizeof(VERIFY_OPTION) - 1) == 0)
            {
                const char* value = arg + sizeof(VERIFY_OPTION) - 1;
                if (strncmp(value, "true", 4) == 0)
                    *verify_graphics_calls = true;
                else if (strncmp(value, "false", 5) == 0)
                    *verify_graphics_calls = false;
                else
                    qeLogWarning("Invalid value used for %s%s.", VERIFY_OPTION, value);
            }
            else if (strncmp(arg, "--use-validation-layers", 23) == 0)
                *use_validation_layers = true;
            else if (strncmp(arg, "--verbose", 9) == 0 || strncmp(arg, "-v", 2) == 0)
                qeLog::SetMinimumSeverity(qeLog::SEVERITY_DEBUG);
        }

        qeBuffer::NewContext();

        qeHID::NewContextParams hid_params;
        // The setting says to use the accelerometer and the parameter says to ignore it, hence the
        // "!". InitSubsystems reads the same setting again to switch the device on.
        hid_params.m_IgnoreAcceleration = !GetBoolSetting(config, "input.use_accelerometer");
        engine->m_HidContext = qeHID::NewContext(hid_params);

        // Opened before the contexts are named below, so that extensions can already find the
        // cache when they are initialised.
        OpenHttpCache(engine);

        // One worker: the graphics context hands its upload context to it.
        qeJobSystem::ContextParams job_params;
        job_params.m_ThreadNamePrefix = "MorvelJob";
        job_params.m_ThreadCount = 1;
        engine->m_JobContext = qeJobSystem::NewContext(&job_params);
        // The first filling: config, register, HID, cache and jobs can be found from now on.
        // Factory, graphics, script, render and GUI are still null and follow with the later
        // calls.
        SetNamedContexts(engine);

        qeExtension::AppInitParams app_params;
        FillAppInitParams(&app_params, engine);
        // Any result other than 0 stops the engine before a window has been opened.
        int32_t extension_result = qeExtension::AppInitialize(&app_params);
        if (extension_result != 0)
        {
            qeLogFatal("Failed to initialize extensions (%d)", extension_result);
            return false;
        }

        OpenLogFile(config);
        // Kept until InitGame applies it, after the component types exist; null when the project
        // does not set an order.
        engine->m_UpdateOrder = qeConfigFile::GetString(config, "gameobject.update_order", 0);
        return true;
    }

    // Steps 19 to 26: window and graphics context.
    static bool InitWindow(HEngine engine, bool verify_graphics_calls, bool use_validation_layers)
    {
        qeConfigFile::HConfig config = engine->m_Config;
        const char* title = qeConfigFile::GetString(config, "project.title", "TestTitle");
        uint32_t red = ColorByte(config, "render.clear_color_red");
        uint32_t green = ColorByte(config, "render.clear_color_green");
        uint32_t blue = ColorByte(config, "render.clear_color_blue");
        uint32_t alpha = ColorByte(config, "render.clear_color_alpha");
        // Red takes the lowest byte and alpha the highest: opaque red is 0xFF0000FF. InitBootstrap
        // takes the colour apart in the same order, so the two must change together.
        engine->m_ClearColor = red | (green << 8) | (blue << 16) | (alpha << 24);
        // The size the project asks for. The window may come out different, so its real size is
        // read from the graphics context further down, while these fields keep the project's
        // values for the GUI.
        engine->m_Width = (uint32_t)GetIntSetting(config, "display.width");
        engine->m_Height = (uint32_t)GetIntSetting(config, "display.height");

        qePlatform::WindowParams window_params;
        // The four callbacks get the record as user data, so the window has to be gone before the
        // record is; Delete keeps to that. They may be called while the graphics and GUI contexts
        // do not exist yet.
        window_params.m_ResizeCallback = OnWindowResize;
        window_params.m_ResizeCallbackUserData = engine;
        window_params.m_CloseCallback = OnWindowClose;
        window_params.m_CloseCallbackUserData = engine;
        window_params.m_FocusCallback = OnWindowFocus;
        window_params.m_FocusCallbackUserData = engine;
        window_params.m_IconifyCallback = OnWindowIconify;
        window_params.m_IconifyCallbackUserData = engine;
        window_params.m_Title = title;
        window_params.m_Width = engine->m_Width;
        window_params.m_Height = engine->m_Height;
        window_params.m_Samples = (uint32_t)GetIntSetting(config, "display.samples");
        window_params.m_BackgroundColor = engine->m_ClearColor;
        // Clears the three bits that settings decide and keeps the other default flags. Without
        // the clearing, a bit set by default could not be turned off by its setting.
        uint8_t flags = window_params.m_Flags & ~(qePlatform::WINDOW_FLAG_FULLSCREEN | qePlatform::WINDOW_FLAG_HIGH_DPI |
                                                  qePlatform::WINDOW_FLAG_FOCUS_ON_SHOW);
        if (GetBoolSetting(config, "display.fullscreen"))
            flags |= qePlatform::WINDOW_FLAG_FULLSCREEN;
        if (GetBoolSetting(config, "display.high_dpi"))
            flags |= qePlatform::WINDOW_FLAG_HIGH_DPI;
        if (GetBoolSetting(config, "display.focus_on_show"))
            flags |= qePlatform::WINDOW_FLAG_FOCUS_ON_SHOW;
        window_params.m_Flags = flags;
        window_params.m_ColorBits = 8;
        // The window's graphics API follows the installed adapter's family.
        qeGraphics::AdapterFamily family = qeGraphics::GetInstalledAdapterFamily();
        // Relies on the window's API values standing in the same order as the adapter families,
        // counted from the null one: the null family gives 0, the next one 1. A family below that
        // range gets the null API.
        window_params.m_GraphicsApi = family >= qeGraphics::ADAPTER_FAMILY_NULL
                                          ? (qePlatform::WindowGraphicsApi)(family - qeGraphics::ADAPTER_FAMILY_NULL)
                                          : qePlatform::PLATFORM_GRAPHICS_API_NULL;
        if (family == qeGraphics::ADAPTER_FAMILY_OPENGL)
        {
            window_params.m_OpenGLVersionHint = (uint8_t)GetIntSetting(config, "graphics.opengl_version_hint");
            window_params.m_OpenGLUseCoreProfileHint = GetBoolSetting(config, "graphics.opengl_core_profile_hint");
        }

        // Stored in the record before it is opened, so Delete disposes of the window also when
        // opening fails.
        engine->m_Window = qePlatform::NewWindow();
        if (!engine->m_Window)
        {
            qeLogFatal("Could not open window (%d).", -1);
            return false;
        }
        int32_t window_result = qePlatform::OpenWindow(engine->m_Window, window_params);
        if (window_result != 0)
        {
            qeLogFatal("Could not open window (%d).", (int)window_result);
            return false;
        }
        KeepGraphicsDriverLoadedUnderLeakCheck();

        // With vsync off the interval is 0 whatever "display.swap_interval" says.
        int32_t swap_interval = GetBoolSetting(config, "display.vsync") ? GetIntSetting(config, "display.swap_interval") : 0;

        qeGraphics::ContextParams graphics_params;
        graphics_params.m_Window = engine->m_Window;
        graphics_params.m_JobContext = engine->m_JobContext;
        graphics_params.m_DefaultTextureMinFilter =
            ParseMinFilter(qeConfigFile::GetString(config, "graphics.default_texture_min_filter", "linear"));
        graphics_params.m_DefaultTextureMagFilter =
            ParseMagFilter(qeConfigFile::GetString(config, "graphics.default_texture_mag_filter", "linear"));
        graphics_params.m_Width = engine->m_Width;
        graphics_params.m_Height = engine->m_Height;
        // The setting is in megabytes: 512 becomes 536870912 bytes. The product fits 32 bits for
        // settings up to 4095.
        graphics_params.m_GraphicsMemorySize = (uint32_t)GetIntSetting(config, "graphics.memory_size") * 1048576u;
        graphics_params.m_SwapInterval = (uint32_t)swap_interval;
        // Only the Vulkan adapter uses them; read on every adapter so that a
        // mistake in them shows before the game moves to one.
        graphics_params.m_VulkanVersionMajor = (uint16_t)GetIntSetting(config, "graphics.vulkan_version_major");
        graphics_params.m_VulkanVersionMinor = (uint16_t)GetIntSetting(config, "graphics.vulkan_version_minor");
        graphics_params.m_VerifyGraphicsCalls = verify_graphics_calls;
        graphics_params.m_PrintDeviceInfo = GetBoolSetting(config, "display.display_device_info");
        // Either source can turn the layers on, and the command line has no way to turn them off.
        graphics_params.m_UseValidationLayers =
            use_validation_layers || GetBoolSetting(config, "graphics.use_validationlayers");
        // Holds on to the window and the job context passed above, so Delete has to remove this
        // context before those two.
        engine->m_GraphicsContext = qeGraphics::NewContext(graphics_params);
        if (!engine->m_GraphicsContext)
        {
            qeLogFatal("Unable to create the graphics context.");
            return false;
        }

        // The field starts at 0, so an interval of 0 changes nothing here. Without a set update
        // frequency the pacing values are dropped together with the old interval; with one they
        // are left alone.
        if (swap_interval != engine->m_SwapInterval)
        {
            engine->m_SwapInterval = swap_interval;
            if (engine->m_UpdateFrequency == 0)
            {
                engine->m_FlipTime = 0;
                engine->m_PacingFrequency = 0;
                engine->m_PacingRemainder = 0;
            }
        }

        // The size the window really got, which on a high-DPI or full-screen display need not be
        // the one asked for.
        uint32_t width = qeGraphics::GetWindowWidth(engine->m_GraphicsContext);
        uint32_t height = qeGraphics::GetWindowHeight(engine->m_GraphicsContext);
        engine->m_InvPhysicalWidth = width ? 1.0f / (float)width : 0.0f;
        engine->m_InvPhysicalHeight = height ? 1.0f / (float)height : 0.0f;

        engine->m_RunWhileIconified = GetBoolSetting(config, "engine.run_while_iconified");
        engine->m_FixedUpdateFrequency = (uint32_t)GetIntSetting(config, "engine.fixed_update_frequency");
        engine->m_MaxTimeStep = GetFloatSetting(config, "engine.max_time_step");
        qeGameSystem::SetWindowSize(width, height);
        return true;
    }

    // Steps 27 to 33: resource factory, script context, sound, collection
    // limits, render context.
    static bool InitCore(HEngine engine, const char* default_uri)
    {
        qeConfigFile::HConfig config = engine->m_Config;

        qeResource::NewFactoryParams factory_params;
        // The defaults come first, then the project's settings, then the fields set below, so a
        // later value replaces an earlier one and the engine's own contexts win.
        qeResource::SetDefaultFactoryParams(&factory_params);
        qeResource::SetFactoryParamsFromConfig(config, &factory_params);
        // The built-in resources are linked into the program. A build linked with the empty set
        // gets null pointers and sizes of 0 here.
        GetBuiltins(&factory_params.m_BuiltinsArchive, &factory_params.m_BuiltinsArchiveSize, &factory_params.m_BuiltinsData,
                    &factory_params.m_BuiltinsDataSize, &factory_params.m_BuiltinsManifest,
                    &factory_params.m_BuiltinsManifestSize);
        factory_params.m_HttpCache = engine->m_HttpCache;
        factory_params.m_JobContext = engine->m_JobContext;
        // The project can name its own location; otherwise the archive or folder that InitProject
        // found is used.
        const char* uri = qeConfigFile::GetString(config, "resource.uri", default_uri);
        qeLogInfo("Loading data from: %s", uri);
        engine->m_Factory = qeResource::NewFactory(&factory_params, uri);
        if (!engine->m_Factory)
            return false;

        // The list is optional and serves only the crash report, so failing to read it is no
        // error. The buffer becomes the record's own, and Delete frees it.
        void* dependencies = 0;
        uint32_t dependencies_size = 0;
        if (qeResource::GetRaw(engine->m_Factory, "/.internal/dependencies.json", &dependencies, &dependencies_size) ==
            qeResource::RESULT_OK)
        {
            engine->m_Dependencies = dependencies;
            engine->m_DependenciesSize = dependencies_size;
        }

        // Takes no context, so the count is not tied to one engine; it starts again here before
        // this engine's script context is made.
        qeScript::ClearLuaRefCount();

        qeScript::ContextParams script_params;
        script_params.m_ConfigFile = config;
        script_params.m_ResourceFactory = engine->m_Factory;
        script_params.m_GraphicsContext = engine->m_GraphicsContext;
        // The factory and the graphics context are new since the last call, so they are entered
        // before the script context is created. The call after it adds the script context and its
        // Lua state.
        SetNamedContexts(engine);
        engine->m_ScriptContext = qeScript::NewContext(script_params);
        qeScript::InitializeContext(engine->m_ScriptContext);
        SetNamedContexts(engine);
        {
            // Extensions are handed the Lua state, so this has to wait until the script context is
            // made and initialised.
            qeExtension::InitParams params;
            FillExtensionParams(&params, engine);
            qeExtension::Initialize(&params);
        }
        // A list of one. InitTypes passes its address as the context of the "luac" type, so it has
        // to be a member of the record and not a local.
        engine->m_ScriptContexts.SetCapacity(1);
        engine->m_ScriptContexts.Push(engine->m_ScriptContext);

        qeSound::InitializeParams sound_params;
        qeSound::InitSoundParams(&sound_params);
        sound_params.m_OutputDevice = "default";
        sound_params.m_UseThread = GetBoolSetting(config, "sound.use_thread");
        // A game can run without sound, so a failure here is only a warning.
        if (qeSound::InitializeSoundSystem(config, &sound_params) != qeSound::RESULT_OK)
            qeLogWarning("Failed to initialize sound system.");
        else
            qeLogInfo("Initialised sound device '%s'", sound_params.m_OutputDevice);

        // New gets no register while another engine's still exists.
        if (!engine->m_Register)
        {
            qeLogFatal("The game object register could not be created.");
            return false;
        }
        int32_t max_instances = qeConfigFile::GetInt(config, "collection.max_instances", 1024);
        // The value is also tested as a signed number below, since the cast would hide a negative
        // one: -5 would ask for 4294967291 instances.
        qeGameObject::Result register_result =
            qeGameObject::SetCollectionDefaultCapacity(engine->m_Register, (uint32_t)max_instances);
        if (max_instances < 1 || register_result != qeGameObject::RESULT_OK)
        {
            // When only the test for less than 1 failed, the call itself may have returned OK; the
            // invalid operation code takes its place so that the message does not report success.
            qeLogFatal("Failed to set '%s' %d for collections (%d)", "collection.max_instances", max_instances,
                       (int)(register_result != qeGameObject::RESULT_OK ? register_result
                                                                       : qeGameObject::RESULT_INVALID_OPERATION));
            return false;
        }
        qeGameObject::SetInputStackDefaultCapacity(engine->m_Register,
                                                   (uint32_t)GetIntSetting(config, "collection.max_input_stack_entries"));

        qeRender::RenderContextParams render_params;
        // Needs both the graphics and the script context, which makes this the last part of the
        // core to be created.
        render_params.m_ScriptContext = engine->m_ScriptContext;
        render_params.m_MaxDrawCalls = (uint32_t)GetIntSetting(config, "graphics.max_draw_calls");
        render_params.m_MaxCharacters = (uint32_t)GetIntSetting(config, "graphics.max_characters");
        render_params.m_MaxBatches = (uint32_t)GetIntSetting(config, "graphics.max_font_batches");
        render_params.m_CommandBufferSize = 1024;
        engine->m_RenderContext = qeRender::NewRenderContext(engine->m_GraphicsContext, render_params);
        SetNamedContexts(engine);
        return true;
    }

    // Steps 34 to 40: "go" module, input, "@system", GUI, physics and the
    // game-system settings records.
    static bool InitSubsystems(HEngine engine)
    {
        qeConfigFile::HConfig config = engine->m_Config;

        // Goes into the Lua state before scripts are loaded, which begins with the resources of
        // InitBootstrap.
        qeGameObject::InitializeScriptModule(engine->m_ScriptContext);

        qeInput::NewContextParams input_params;
        input_params.m_HidContext = engine->m_HidContext;
        input_params.m_RepeatDelay = GetFloatSetting(config, "input.repeat_delay");
        input_params.m_RepeatInterval = GetFloatSetting(config, "input.repeat_interval");
        input_params.m_GamepadDeadzone = GetFloatSetting(config, "input.gamepad_deadzone");
        engine->m_InputContext = qeInput::NewContext(input_params);
        // The input context is the callback's user data, so it is created first. The callback and
        // the window are set before Init, so the HID context has both when it starts.
        qeHID::SetGamepadConnectivityCallback(engine->m_HidContext, qeInput::GamepadConnectivityCallback,
                                              engine->m_InputContext);
        qeHID::SetWindow(engine->m_HidContext, qeGraphics::GetWindow(engine->m_GraphicsContext));
        qeHID::Init(engine->m_HidContext);
        // The second half of the setting read in InitProject: there the HID context was told not
        // to ignore the acceleration, here the device itself is switched on.
        if (GetBoolSetting(config, "input.use_accelerometer"))
            qeHID::EnableAccelerometer(engine->m_HidContext);

        qeMessage::Result socket_result = qeMessage::CreateSocket("@system", &engine->m_SystemSocket);
        if (socket_result != qeMessage::RESULT_OK)
        {
            // Delete destroys whatever socket stands here, so after a failure the field has to be
            // null.
            engine->m_SystemSocket = 0;
            qeLogFatal("Unable to create system socket: %s (%d)", qeMessage::ResultToString(socket_result), (int)socket_result);
            return false;
        }

        // -1 stands for not set. Any other value only draws the warning and has no effect here.
        if (qeConfigFile::GetInt(config, "rig.max_instance_count", -1) != -1)
            qeLogWarning("`rig.max_instance_count` deprecated. Use component specific counters.");

        uint32_t physical_width = qeGraphics::GetWindowWidth(engine->m_GraphicsContext);
        uint32_t physical_height = qeGraphics::GetWindowHeight(engine->m_GraphicsContext);
        // Parsed before the GUI context is made, because UpdateGuiSafeArea reads the mode as soon
        // as the context exists.
        engine->m_GuiSafeAreaMode = (uint8_t)qeGui::ParseSafeAreaMode(qeConfigFile::GetString(config, "gui.safe_area_mode", "none"));
        qeGui::NewContextParams gui_params;
        qeGui::InitNewContextParams(&gui_params);
        gui_params.m_ScriptContext = engine->m_ScriptContext;
        gui_params.m_HidContext = engine->m_HidContext;
        // The GUI gets two sizes: the physical one of the real window and, below, the project's
        // own. They differ, for example, when a high-DPI window has more pixels than the project
        // asked for.
        gui_params.m_PhysicalWidth = physical_width;
        gui_params.m_PhysicalHeight = physical_height;
        gui_params.m_DefaultProjectWidth = engine->m_Width;
        gui_params.m_DefaultProjectHeight = engine->m_Height;
        gui_params.m_MaxTextureSize = qeGraphics::GetMaxTextureSize(engine->m_GraphicsContext);
        gui_params.m_Dpi = qeGraphics::GetDisplayDpi(engine->m_GraphicsContext);
        engine->m_GuiContext = qeGui::NewContext(&gui_params);
        // Enters the GUI context, the last of the names that Init fills.
        SetNamedContexts(engine);
        UpdateGuiSafeArea(engine, physical_width, physical_height);

        qePhysics::ContextParams physics_params;
        physics_params.m_WorldCount = (uint32_t)GetIntSetting(config, "physics.world_count");
        physics_params.m_Gravity[0] = GetFloatSetting(config, "physics.gravity_x");
        physics_params.m_Gravity[1] = GetFloatSetting(config, "physics.gravity_y");
        physics_params.m_Gravity[2] = GetFloatSetting(config, "physics.gravity_z");
        physics_params.m_Scale = GetFloatSetting(config, "physics.scale");
        physics_params.m_RayCastLimit2D = (uint32_t)GetIntSetting(config, "physics.ray_cast_limit_2d");
        physics_params.m_RayCastLimit3D = (uint32_t)GetIntSetting(config, "physics.ray_cast_limit_3d");
        physics_params.m_TriggerOverlapCapacity = (uint32_t)GetIntSetting(config, "physics.trigger_overlap_capacity");
        physics_params.m_VelocityThreshold = GetFloatSetting(config, "physics.velocity_threshold");
        physics_params.m_ContactImpulseLimit = GetFloatSetting(config, "physics.contact_impulse_limit");
        physics_params.m_AllowDynamicTransforms = GetBoolSetting(config, "physics.allow_dynamic_transforms");
        const float MIN_SCALE = 0.01f;
        const float MAX_SCALE = 1.0f;
        // Values outside the range are moved to the nearer end: 0.001 becomes 0.01 and 5 becomes
        // 1.
        if (physics_params.m_Scale < MIN_SCALE || physics_params.m_Scale > MAX_SCALE)
        {
            qeLogWarning("Physics scale must be in the range %.2f - %.2f and has been clamped.", MIN_SCALE, MAX_SCALE);
            physics_params.m_Scale = physics_params.m_Scale < MIN_SCALE ? MIN_SCALE : MAX_SCALE;
        }
        // Compared without regard to case; an unknown type draws a warning and runs as 2D. Only
        // the chosen back end is created. The other context stays null, and InitTypes tells from
        // m_Context3D which one is in use.
        const char* physics_type = qeConfigFile::GetString(config, "physics.type", "2D");
        qeGameSystem::PhysicsContext* physics = &engine->m_PhysicsContext2D;
        if (strcasecmp(physics_type, "3D") == 0)
        {
            physics = &engine->m_PhysicsContext3D;
            physics->m_Context3D = qePhysics::NewContext3D(physics_params);
        }
        else
        {
            if (strcasecmp(physics_type, "2D") != 0)
                qeLogWarning("Unsupported physics type '%s'. Defaults to 2D", physics_type);
            physics->m_Context2D = qePhysics::NewContext2D(physics_params);
        }
        // Reads into the chosen record only; the other keeps just the type that New gave it.
        ReadPhysicsSettings(physics, config);
        // A 3D world's broad phase holds no more objects than this, so the
        // collision-object component sizes its arrays no larger.
        if (physics == &engine->m_PhysicsContext3D
            && physics->m_MaxCollisionObjectCount > (int32_t)qePhysics::MAX_COLLISION_OBJECT_COUNT_3D)
        {
            qeLogWarning("physics.max_collision_object_count is limited to %u in 3D and has been clamped.",
                         qePhysics::MAX_COLLISION_OBJECT_COUNT_3D);
            physics->m_MaxCollisionObjectCount = (int32_t)qePhysics::MAX_COLLISION_OBJECT_COUNT_3D;
        }

        // These records are filled here, once the factory, script and render contexts exist, and
        // InitTypes then passes their addresses on. They are members of the record, so the
        // addresses hold until Delete frees it.
        engine->m_SpriteContext.m_RenderContext = engine->m_RenderContext;
        engine->m_SpriteContext.m_Factory = engine->m_Factory;
        engine->m_SpriteContext.m_MaxSpriteCount = (uint32_t)GetIntSetting(config, "sprite.max_count");
        engine->m_SpriteContext.m_Subpixels = GetBoolSetting(config, "sprite.subpixels");
        engine->m_CollectionProxyContext.m_Factory = engine->m_Factory;
        engine->m_CollectionProxyContext.m_MaxCollectionProxyCount =
            (uint32_t)GetIntSetting(config, "collection_proxy.max_count");
        engine->m_FactoryContext.m_Factory = engine->m_Factory;
        engine->m_FactoryContext.m_ScriptContext = engine->m_ScriptContext;
        engine->m_FactoryContext.m_MaxFactoryCount = (uint32_t)GetIntSetting(config, "factory.max_count");
        engine->m_CollectionFactoryContext.m_Factory = engine->m_Factory;
        engine->m_CollectionFactoryContext.m_ScriptContext = engine->m_ScriptContext;
        engine->m_CollectionFactoryContext.m_MaxCollectionFactoryCount =
            (uint32_t)GetIntSetting(config, "collectionfactory.max_count");
        engine->m_ModelContext.m_RenderContext = engine->m_RenderContext;
        engine->m_ModelContext.m_Factory = engine->m_Factory;
        engine->m_ModelContext.m_MaxModelCount = GetIntSetting(config, "model.max_count");
        // The texture's sides are stored in 16 bits, so they can be at most 65535.
        engine->m_ModelContext.m_MaxBoneMatrixTextureWidth =
            (uint16_t)GetIntSetting(config, "model.max_bone_matrix_texture_width");
        engine->m_ModelContext.m_MaxBoneMatrixTextureHeight =
            (uint16_t)GetIntSetting(config, "model.max_bone_matrix_texture_height");
        engine->m_LabelContext.m_RenderContext = engine->m_RenderContext;
        engine->m_LabelContext.m_MaxLabelCount = (uint32_t)GetIntSetting(config, "label.max_count");
        engine->m_LabelContext.m_Subpixels = GetBoolSetting(config, "label.subpixels");
        return true;
    }

    // Steps 41 to 44: resource and component types.
    static bool InitTypes(HEngine engine)
    {
        // The record's own table and not a copy: Delete deregisters the types with the same one
        // and takes its being empty as a sign that this step was not reached. Most keys are file
        // extensions, and at most 11 are put in.
        qeHashTable<uint64_t, void*>& contexts = engine->m_ResourceTypeContexts;
        contexts.Put(qeHashString64("goc"), engine->m_Register);
        contexts.Put(qeHashString64("collectionc"), engine->m_Register);
        // Takes the address of the list of script contexts, whereas "scriptc" below takes the one
        // context itself.
        contexts.Put(qeHashString64("luac"), &engine->m_ScriptContexts);
        contexts.Put(qeHashString64("scriptc"), engine->m_ScriptContext);
        if (engine->m_GuiContext)
        {
            contexts.Put(qeHashString64("gui_scriptc"), engine->m_ScriptContext);
            contexts.Put(qeHashString64("guic"), engine->m_GuiContext);
        }
        contexts.Put(qeHashString64("fontc"), engine->m_RenderContext);
        contexts.Put(qeHashString64("lightc"), engine->m_RenderContext);
        // Tile maps get the 2D record even when "physics.type" chose 3D; its 2D context is then
        // null.
        contexts.Put(qeHashString64("tilemapc"), &engine->m_PhysicsContext2D);
        // Collision objects, convex shapes and texture sets (their tile
        // hulls) go to the physics type in use.
        qeGameSystem::PhysicsContext* physics =
            engine->m_PhysicsContext3D.m_Context3D ? &engine->m_PhysicsContext3D : &engine->m_PhysicsContext2D;
        // The visual resource types (render prototypes, materials, shaders,
        // textures, ...) find the render and graphics contexts by name.
        contexts.Put(qeHashString64("render"), engine->m_RenderContext);
        contexts.Put(qeHashString64("graphics"), engine->m_GraphicsContext);

        qeResource::Result type_result = qeResource::RegisterTypes(engine->m_Factory, &contexts);
        if (type_result != qeResource::RESULT_OK)
        {
            qeLogFatal("Unable to register the resource types (%d).", (int)type_result);
            return false;
        }
        // The game system's fixed lists, with the back end "physics.type" chose.
        if (qeGameSystem::RegisterResourceTypes(engine->m_Factory, engine->m_RenderContext, engine->m_InputContext, physics,
                                                &engine->m_ModelContext) != qeResource::RESULT_OK)
            return false;
        // The component types get pointers to the record's settings structures, which is why
        // InitSubsystems has to have filled them before.
        int32_t game_system_result = qeGameSystem::RegisterComponentTypes(
            engine->m_Factory, engine->m_Register, engine->m_RenderContext, physics, &engine->m_SpriteContext,
            &engine->m_CollectionProxyContext, &engine->m_FactoryContext, &engine->m_CollectionFactoryContext, &engine->m_ModelContext,
            &engine->m_LabelContext);
        if (game_system_result != 0)
        {
            qeLogFatal("Unable to register the game system's component types (%d).", (int)game_system_result);
            return false;
        }

        qeGameObject::ComponentTypeCreateContext component_context;
        qeExtension::ContextTable* table_cell;
        FillComponentTypeCreateContext(engine, &component_context, &table_cell);
        qeGameObject::Result component_result = qeGameObject::CreateRegisteredComponentTypes(&component_context);
        if (component_result != qeGameObject::RESULT_OK)
        {
            qeLogFatal("Unable to create the component types (%d).", (int)component_result);
            return false;
        }

        if (GetBoolSetting(engine->m_Config, "qeengine.unload_builtins"))
            qeResource::UnmountBuiltins(engine->m_Factory);
        return true;
    }

    // The resources named by settings, with the type each must have. The
    // factory makes a resource by its path's extension, so a setting naming
    // a file of another type (a texture for the input binding, a prototype
    // for the main collection) would hand the engine an object it then reads
    // as the wrong record: it is refused with the setting named instead.
    struct SettingResource
    {
        const char* m_Key;
        const char* m_Default;     // null: none unless set
        const char* m_Extension;   // the type's extension
    };

    // The one setting here without a default: a project that names no gamepad file goes without,
    // and InitBootstrap skips the step.
    static const SettingResource GAMEPADS = {"input.gamepads", 0, "gamepadsc"};
    // This and the three settings below fall back to a default path and must load, or the engine
    // does not start.
    static const SettingResource GAME_BINDING = {"input.game_binding", "/input/game.input_bindingc", "input_bindingc"};
    static const SettingResource RENDER = {"bootstrap.render", "/builtins/render/default.renderc", "renderc"};
    static const SettingResource DISPLAY_PROFILES = {"display.display_profiles", "/builtins/render/default.display_profilesc",
                                                     "display_profilesc"};
    static const SettingResource MAIN_COLLECTION = {"bootstrap.main_collection", "/logic/main.collectionc", "collectionc"};

    // The resource of the setting into *out (null on failure).
    static qeResource::Result GetSettingResource(HEngine engine, const SettingResource& setting, void** out)
    {
        // The path can be null only for a setting without a default; it is then passed on as an
        // empty string.
        const char* path = qeConfigFile::GetString(engine->m_Config, setting.m_Key, setting.m_Default);
        qeResource::Result result = qeResource::GetWithExt(engine->m_Factory, path ? path : "", setting.m_Extension, out);
        if (result == qeResource::RESULT_INVALID_FILE_EXTENSION)
            qeLogError("The setting \"%s\" names '%s', which is not a .%s resource.", setting.m_Key, path ? path : "",
                       setting.m_Extension);
        // Callers pass fields of the record as out, and Delete releases what it finds in them, so
        // after a failure they must hold null.
        if (result != qeResource::RESULT_OK)
            *out = 0;
        return result;
    }

    // A reload or replacement of the engine's display profiles (rebuilt in
    // their record): every GUI scene chooses its layout again from them, as
    // after a resize of the window.
    void OnDisplayProfilesReloaded(const qeResource::ResourceReloadedParams* params)
    {
        HEngine engine = (HEngine)params->m_UserData;
        const qeResource::ResourceDescriptor* descriptor = params->m_Resource;
        // The callback is registered with the factory and not for one resource, so other resources
        // are sorted out by comparing the object. Once the profiles have been released, nothing
        // matches.
        if (!descriptor || !engine->m_DisplayProfiles || descriptor->m_Resource != engine->m_DisplayProfiles)
            return;
        qeGui::SetDisplayProfiles(engine->m_GuiContext, engine->m_DisplayProfiles);
        uint32_t width = 0, height = 0;
        // The size has not changed. Setting the same one again is what makes the scenes choose
        // their layouts from the new profiles.
        qeGui::GetPhysicalResolution(engine->m_GuiContext, &width, &height);
        qeGui::SetPhysicalResolution(engine->m_GuiContext, width, height);
    }

    // Steps 45 to 47: bootstrap resources, the first cleared frames and the
    // render script.
    static bool InitBootstrap(HEngine engine)
    {
        qeConfigFile::HConfig config = engine->m_Config;
        qeResource::HFactory factory = engine->m_Factory;
        // Links the loads into a chain: the first failure skips the rest, whose fields stay null,
        // and what was loaded before it is left in the record for Delete to release.
        bool loaded = true;

        // Read here with no default just to see whether a file is named at all; once one is,
        // failing to load it stops the engine.
        const char* gamepads = qeConfigFile::GetString(config, GAMEPADS.m_Key, 0);
        if (gamepads && gamepads[0])
        {
            void* maps = 0;
            loaded = GetSettingResource(engine, GAMEPADS, &maps) == qeResource::RESULT_OK;
            if (loaded)
            {
                // The maps are needed only for registering, so the engine gives its reference back
                // at once and keeps no field for them.
                qeInput::RegisterGamepads(engine->m_InputContext, (const qeInputYDF::GamepadMapsRuntime*)maps);
                qeResource::Release(factory, maps);
            }
        }
        if (loaded)
        {
            // A local, because the binding's field has a type of its own. It is null after a
            // failed load, so the field can be set either way.
            void* binding = 0;
            loaded = GetSettingResource(engine, GAME_BINDING, &binding) == qeResource::RESULT_OK;
            engine->m_GameInputBinding = (qeInput::HBinding)binding;
        }
        if (loaded)
            loaded = GetSettingResource(engine, RENDER, &engine->m_RenderScriptPrototype) == qeResource::RESULT_OK;
        if (loaded)
            loaded = GetSettingResource(engine, DISPLAY_PROFILES, &engine->m_DisplayProfiles) == qeResource::RESULT_OK;
        if (!loaded)
        {
            qeLogError("Unable to load bootstrap data.");
            return false;
        }

        qeGui::SetDisplayProfiles(engine->m_GuiContext, engine->m_DisplayProfiles);
        // The profiles are the last link of the chain, so whenever their field is set this line
        // has been reached; Delete relies on that when it takes a set field as the sign to
        // unregister the callback.
        qeResource::RegisterResourceReloadedCallback(engine->m_Factory, OnDisplayProfilesReloaded, engine);
        qePlatform::ShowWindow(engine->m_Window);
        qeGraphics::HContext graphics = engine->m_GraphicsContext;
        uint32_t color = engine->m_ClearColor;
        // Clears and shows three frames in a row, so the window has the project's clear colour
        // before the render script and the main collection start.
        for (int i = 0; i < 3; ++i)
        {
            qeGraphics::BeginFrame(graphics);
            // The size is asked for in each round, so a change brought about by showing the window
            // is followed.
            qeGraphics::SetViewport(graphics, 0, 0, (int32_t)qeGraphics::GetWindowWidth(graphics),
                                    (int32_t)qeGraphics::GetWindowHeight(graphics));
            // Undoes the packing of InitWindow: 0xFF0000FF gives red 255, green 0, blue 0 and
            // alpha 255. Only the colour buffer is named, so the depth and stencil values have no
            // effect.
            qeGraphics::Clear(graphics, qeGraphics::BUFFER_TYPE_COLOR0_BIT, (uint8_t)(color & 0xff),
                              (uint8_t)((color >> 8) & 0xff), (uint8_t)((color >> 16) & 0xff), (uint8_t)(color >> 24), 1.0f, 0);
            qeGraphics::Flip(graphics);
        }

        if (!InitRenderScript(engine))
        {
            qeLogFatal("Render script could not be initialized.");
            return false;
        }
        return true;
    }

    // Steps 48 to 52: script modules, streaming, main collection, reload
    // time, update order.
    static bool InitGame(HEngine engine)
    {
        qeConfigFile::HConfig config = engine->m_Config;
        lua_State* L = qeScript::GetLuaState(engine->m_ScriptContext);

        qeGameSystem::ScriptModuleContext modules;
        // Gives the modules each context they may need, all of which exist by now; Delete needs
        // only the first three for finalising.
        modules.m_LuaState = L;
        modules.m_Factory = engine->m_Factory;
        modules.m_Register = engine->m_Register;
        modules.m_HidContext = engine->m_HidContext;
        modules.m_Window = engine->m_Window;
        modules.m_GraphicsContext = engine->m_GraphicsContext;
        modules.m_JobContext = engine->m_JobContext;
        modules.m_ScriptContext = engine->m_ScriptContext;
        modules.m_Config = engine->m_Config;
        if (!qeGameSystem::InitializeScriptModules(modules))
        {
            qeLogFatal("Unable to register the game system script modules.");
            return false;
        }
        // Comes before the main collection is loaded, since its scripts may use these functions as
        // soon as they run.
        RegisterScriptFunctions(L, engine);

        // Checked whether or not streaming is on, like every other setting.
        int32_t preload_size = GetIntSetting(config, "sound.stream_preload_size");
        if (GetBoolSetting(config, "sound.stream_enabled"))
        {
            // Set before the main collection is loaded, because sounds that belong to it are
            // loaded along with it.
            const char* const streamed[] = {"oggc", "wavc"};
            for (const char* extension : streamed)
            {
                qeResource::HResourceType type = qeResource::FindTypeByExtension(engine->m_Factory, extension);
                // A missing type only loses streaming for that format, so it is a warning and the
                // other format is still set up.
                if (type)
                    qeResource::SetStreamingPreloadSize(type, preload_size);
                else
                    qeLogWarning("Failed to find resource type %s, couldn't enable for streaming", extension);
            }
        }

        // Kept in the record for the engine's whole life; it is the first resource that Delete
        // releases.
        qeResource::Result collection_result = GetSettingResource(engine, MAIN_COLLECTION, &engine->m_MainCollection);
        if (collection_result != qeResource::RESULT_OK)
        {
            // The factory's own line is a warning; the reason the engine
            // stops must reach the console.
            qeLogError("Unable to load the main collection '%s' (%d).",
                       qeConfigFile::GetString(config, MAIN_COLLECTION.m_Key, MAIN_COLLECTION.m_Default), (int)collection_result);
            return false;
        }
        // Loading and initialising are two steps. Initialising can run the game's own scripts, so
        // the modules, functions and settings they rely on have to be in place above.
        qeGameObject::Init(qeGameObject::GetResourceCollection(engine->m_MainCollection));

        // The development reload file lies in the host folder when there is one.
        char reload_path[1024];
        // The same variable by which FindProjectFile looks for the project; unset or empty, the
        // path stays relative to the working folder.
        const char* host_fs = qeSys::GetEnv("QE_HOSTFS");
        if (host_fs && host_fs[0])
            qePath::Join(host_fs, RELOAD_FILE, reload_path, sizeof(reload_path));
        else
            qeStrCopy(reload_path, RELOAD_FILE, sizeof(reload_path));
        qeSys::StatInfo reload_info;
        // 0 stands for no such file, so one that appears later has a different time.
        engine->m_LastReloadMTime =
            qeSys::Stat(reload_path, &reload_info) == qeSys::RESULT_OK ? (int32_t)reload_info.m_ModifiedTime : 0;

        // The project's own order replaces the default sorting. Either way it is done once the
        // types exist and before the first step.
        if (engine->m_UpdateOrder)
            qeGameObject::ApplyComponentTypeUpdateOrder(engine->m_Register, engine->m_Factory, engine->m_UpdateOrder);
        else
            qeGameObject::SortComponentTypes(engine->m_Register);
        return true;
    }

    // Runs the stages in the order in which they depend on each other: the project gives the
    // settings, the window the graphics context, the core the factory and script context, and the
    // types must be known before resources load. On false the caller has to call Delete, as Create
    // does.
    bool Init(HEngine engine, int argc, char* argv[])
    {
        char project_folder[1024];
        // Room for the longest location: the 8 characters of "archive:" and a manifest path of up
        // to 1023 make 1031, plus the closing null.
        char default_uri[1100];
        // Both flags are read from the command line in InitProject and handed on to InitWindow,
        // where the graphics context is made.
        bool verify_graphics_calls = false;
        bool use_validation_layers = false;
        if (!InitProject(engine, argc, argv, project_folder, sizeof(project_folder), default_uri, sizeof(default_uri),
                         &verify_graphics_calls, &use_validation_layers))
            return false;
        if (!InitWindow(engine, verify_graphics_calls, use_validation_layers))
            return false;
        if (!InitCore(engine, default_uri))
            return false;
        if (!InitSubsystems(engine))
            return false;
        if (!InitTypes(engine))
            return false;
        if (!InitBootstrap(engine))
            return false;
        if (!InitGame(engine))
            return false;

        // No engine service on this build, so nothing receives the factory
        // and the register.
        SendExtensionEvent(engine, qeExtension::EVENT_ID_ENGINE_INIT);

        // Set again at the very end, so that the time spent loading does not count as part of the
        // first frame.
        engine->m_PreviousFrameTime = qeTime::GetMonotonicMicros();
        // Applied last, so m_UpdateFrequency is still 0 while InitWindow runs and the pacing
        // values can be reset there.
        SetUpdateFrequency(engine, GetIntSetting(engine->m_Config, "display.update_frequency"));
        return true;
    }
}
