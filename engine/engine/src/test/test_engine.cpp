// The engine hooks and the engine record over real subsystems: project
// search, initialisation failing at each step and tearing down clean, the
// settings it reads with their defaults, the window callbacks, reboots in
// one process, results and reboot lists, the registration list, the
// platform hooks and the executable itself.
#include <gtest/gtest.h>
#include <qetest/display.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>

#include <qesdk/crash/crash.h>
#include <qesdk/engine/engine.h>
#include <qesdk/extension/extension.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/graphics/graphics_adapter.h>
#include <qesdk/gui/gui.h>
#include <qesdk/physics/physics.h>
#include <qesdk/resource/provider.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/ylib.h>

#include "crash/crash_private.h"
#include "engine/engine_private.h"
#include "graphics/graphics_private.h"
#include "script/script_engine.h"

#include <dirent.h>
#include <float.h>
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace
{
    using namespace qeEngine;

    const char PROJECT_TEXT[] = "[project]\ntitle = Demo\n";

    template <typename F>
    std::string CaptureErrors(F body)
    {
        qeYlib::SetDebugFlag(true);
        testing::internal::CaptureStderr();
        body();
        return testing::internal::GetCapturedStderr();
    }

    std::string ReadText(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Names of the threads of this process.
    std::vector<std::string> ThreadNames()
    {
        std::vector<std::string> names;
        DIR* dir = opendir("/proc/self/task");
        if (!dir)
            return names;
        while (struct dirent* entry = readdir(dir))
        {
            if (entry->d_name[0] == '.')
                continue;
            std::string comm = ReadText(std::string("/proc/self/task/") + entry->d_name + "/comm");
            while (!comm.empty() && comm.back() == '\n')
                comm.pop_back();
            names.push_back(comm);
        }
        closedir(dir);
        return names;
    }

    // The extension every engine test runs with: it records the calls it
    // gets and, while the window of a shutting-down engine is still open,
    // keeps the graphics drivers loaded so that their own allocations stay
    // visible to the leak check.
    std::vector<std::string> g_ExtensionCalls;
    int32_t g_AppInitResult = 0;
    bool g_FinalSawScript = false;
    qeExtension::DescriptorStorage g_TestExtension;

    int32_t TestAppInit(qeExtension::AppInitParams* params)
    {
        g_ExtensionCalls.push_back("app_init");
        EXPECT_NE(nullptr, params->GetContexts());
        return g_AppInitResult;
    }

    int32_t TestAppFinal(qeExtension::AppInitParams* params)
    {
        g_ExtensionCalls.push_back("app_final" + std::to_string(params->m_RunResult));
        return 0;
    }

    int32_t TestInit(qeExtension::InitParams* params)
    {
        g_ExtensionCalls.push_back("init");
        EXPECT_NE(nullptr, params->m_L);
        return 0;
    }

    int32_t TestFinal(qeExtension::InitParams* params)
    {
        g_ExtensionCalls.push_back("final");
        // Engine-level finalisers run while the script context exists.
        g_FinalSawScript = params->m_L != nullptr && params->GetContext("script") != nullptr;
        return 0;
    }

    void TestEvent(qeExtension::InitParams* params, const qeExtension::Event* event)
    {
        EXPECT_NE(nullptr, params->m_Engine);
        g_ExtensionCalls.push_back("event" + std::to_string(event->m_Event));
        if (event->m_Event == qeExtension::EVENT_ID_ENGINE_DELETE)
            qeTest::KeepGraphicsDriversLoaded();
    }

    // A text argument list as main receives it.
    struct Args
    {
        explicit Args(std::vector<std::string> args) : m_Storage(std::move(args))
        {
            for (std::string& s : m_Storage)
                m_Argv.push_back(&s[0]);
            m_Argv.push_back(0);
        }
        int    Count() const { return (int)m_Storage.size(); }
        char** Argv() { return m_Argv.data(); }

        std::vector<std::string> m_Storage;
        std::vector<char*>       m_Argv;
    };

    // Runs each test in a fresh working folder without "QE_HOSTFS", with
    // the recording extension registered.
    class EngineTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            char cwd[4096];
            ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
            m_OldCwd = cwd;
            ASSERT_EQ(0, chdir(m_Dir.m_Path.c_str()));
            // Create installs a graphics adapter first; the executable
            // registers it through RegisterAll.
            // Every static registration, as the executable makes them (the
            // extensions are replaced by the recording one below).
            RegisterAll();
            qeGraphics::InstallAdapter(qeGraphics::ADAPTER_FAMILY_NONE);
            qeExtension::ClearExtensions();
            qeExtension::AddExtensionDescriptor(&g_TestExtension.m_Descriptor, sizeof(g_TestExtension), "Test",
                                                TestAppInit, TestAppFinal, TestInit, TestFinal, 0, TestEvent);
            g_ExtensionCalls.clear();
            g_AppInitResult = 0;
        }
        void TearDown() override
        {
            EXPECT_EQ(0, chdir(m_OldCwd.c_str()));
            qeExtension::ClearExtensions();
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_USER_DEBUG);
        }

        // A game folder whose bootstrap stops at the render prototype: the
        // project, an (empty) input binding and what the case adds.
        void WriteGame(const char* project_text = PROJECT_TEXT)
        {
            qeTest::WriteFile("game.projectc", project_text);
            ASSERT_EQ(0, mkdir("input", 0755));
            qeTest::WriteFile("input/game.input_bindingc", "");
        }

        // New and Init with the arguments; the record is the caller's to delete.
        HEngine NewAndInit(std::vector<std::string> args, bool* ok)
        {
            Args a(std::move(args));
            HEngine engine = New(0);
            *ok = Init(engine, a.Count(), a.Argv());
            return engine;
        }

        qeTest::TempDir    m_Dir{"qe_engine"};
        qeTest::ScopedEnv  m_HostFs{"QE_HOSTFS", 0};
        qeTest::ScopedEnv  m_QuitOnEsc{"QE_QUIT_ON_ESC", 0};
        // The HTTP cache and other per-user files stay in the test's folder.
        qeTest::ScopedEnv  m_DataHome{"XDG_DATA_HOME", m_Dir.m_Path.c_str()};
        std::string        m_OldCwd;
    };
}

TEST_F(EngineTest, FindProjectFile)
{
    ASSERT_EQ(0, system("mkdir -p build/default host/build/default app"));
    struct Case
    {
        const char*              m_Name;
        std::vector<std::string> m_Files;    // created before the search
        const char*              m_HostFs;   // null: unset
        std::vector<const char*> m_Argv;
        const char*              m_Expected; // null: not found
    };
    const Case cases[] = {
        {"nothing anywhere", {}, 0, {"qeengine"}, 0},
        {"last argument", {}, 0, {"qeengine", "--verbose", "x/my.projectc"}, "x/my.projectc"},
        {"shortest name", {}, 0, {"qeengine", ".projectc"}, ".projectc"},
        {"an option is no project", {}, 0, {"qeengine", "-my.projectc"}, 0},
        {"the program itself is no project", {}, 0, {"my.projectc"}, 0},
        {"not the last argument", {"game.projectc"}, 0, {"qeengine", "a.projectc", "-v"}, "game.projectc"},
        {"working folder first", {"game.projectc", "build/default/game.projectc"}, 0, {"qeengine"}, "game.projectc"},
        {"then the build folder", {"build/default/game.projectc"}, 0, {"qeengine"}, "build/default/game.projectc"},
        {"under QE_HOSTFS", {"host/build/default/game.projectc", "game.projectc"}, "host", {"qeengine"},
         "host/build/default/game.projectc"},
        {"beside the executable", {"app/game.projectc"}, 0, {"qeengine"}, "app/game.projectc"},
    };
    for (const Case& c : cases)
    {
        const char* const files[] = {"game.projectc", "build/default/game.projectc", "host/build/default/game.projectc",
                                     "app/game.projectc"};
        for (const char* f : files)
            unlink(f);
        for (const std::string& f : c.m_Files)
            qeTest::WriteFile(f, PROJECT_TEXT);
        qeTest::ScopedEnv host_fs("QE_HOSTFS", c.m_HostFs);
        char out[1024];
        bool found = FindProjectFile((int)c.m_Argv.size(), c.m_Argv.data(), "app", out, sizeof(out));
        EXPECT_EQ(c.m_Expected != 0, found) << c.m_Name;
        if (c.m_Expected && found)
        {
            EXPECT_STREQ(c.m_Expected, out) << c.m_Name;
        }
    }

    // When nothing is found, the paths searched are listed for the message.
    {
        ASSERT_EQ(0, system("rm -f game.projectc build/default/game.projectc host/build/default/game.projectc "
                            "app/game.projectc"));
        qeTest::ScopedEnv host_fs("QE_HOSTFS", "host");
        const char* argv[] = {"qeengine", "host"};
        char out[1024];
        char tried[3200];
        EXPECT_FALSE(FindProjectFile(2, argv, "app", out, sizeof(out), tried, sizeof(tried)));
        EXPECT_STREQ("'host/game.projectc', 'host/build/default/game.projectc', 'app/game.projectc'", tried);
    }

    // A folder that does not fit with the name is skipped, not cut.
    qeTest::WriteFile("game.projectc", PROJECT_TEXT);
    std::string long_folder(1100, 'h');
    qeTest::ScopedEnv host_fs("QE_HOSTFS", long_folder.c_str());
    const char* argv[] = {"qeengine"};
    char out[1024];
    EXPECT_FALSE(FindProjectFile(1, argv, "", out, sizeof(out)));
}

TEST_F(EngineTest, CreateFailsWithoutAProject)
{
    Args none({"qeengine"});
    HEngine engine = (HEngine)1;
    std::string errors = CaptureErrors([&] { engine = Create(none.Count(), none.Argv()); });
    EXPECT_EQ(nullptr, engine);
    // The message says where the engine looked.
    EXPECT_NE(std::string::npos, errors.find("FATAL:ENGINE: Unable to load project: no project file given (a .projectc "
                                             "file as the last argument), and none was found at 'game.projectc', "
                                             "'build/default/game.projectc', '")) << errors;
    // Stopped before the extensions started: none of them hears of it.
    EXPECT_TRUE(g_ExtensionCalls.empty());

    // A project that does not parse names the file and the result.
    qeTest::WriteFile("broken.projectc", "[project\n");
    Args broken({"qeengine", "broken.projectc"});
    errors = CaptureErrors([&] { engine = Create(broken.Count(), broken.Argv()); });
    EXPECT_EQ(nullptr, engine);
    EXPECT_NE(std::string::npos, errors.find("FATAL:ENGINE: Unable to load project file: 'broken.projectc' (-3)")) << errors;
}

TEST_F(EngineTest, RunRequests)
{
    struct Case
    {
        const char*              m_Name;
        const char*              m_Args[MAX_REBOOT_USER_ARGS];
        std::vector<std::string> m_Expected;
    };
    const Case cases[] = {
        {"none", {0, 0, 0, 0, 0, 0}, {"qeengine"}},
        {"an empty one ends the list", {"a", "", "c", 0, 0, 0}, {"qeengine", "a"}},
        {"all six", {"1", "2", "3", "4", "5", "6"}, {"qeengine", "1", "2", "3", "4", "5", "6"}},
    };
    for (const Case& c : cases)
    {
        HEngine engine = New(0);
        // An earlier request is replaced, its copies freed.
        const char* earlier[MAX_REBOOT_USER_ARGS] = {"old", "older", 0, 0, 0, 0};
        RequestReboot(engine, earlier);
        RequestReboot(engine, c.m_Args);
        EXPECT_EQ(UPDATE_RESULT_REBOOT, Update(engine)) << c.m_Name;
        int32_t action = 0, count = 0;
        char** list = 0;
        GetResult(engine, &action, 0, &count, &list);
        EXPECT_EQ(UPDATE_RESULT_REBOOT, action) << c.m_Name;
        std::vector<std::string> got;
        for (int32_t i = 0; i < count; ++i)
        {
            // Fresh copies, not the engine's own strings.
            EXPECT_NE(engine->m_RebootArgs[i], list[i]);
            got.push_back(list[i]);
            free(list[i]);
        }
        EXPECT_EQ(nullptr, list[count]);
        free(list);
        EXPECT_EQ(c.m_Expected, got) << c.m_Name;
        Destroy(engine);
    }

    // An exit request after a reboot request wins; the code is reported.
    HEngine engine = New(0);
    const char* args[MAX_REBOOT_USER_ARGS] = {"x", 0, 0, 0, 0, 0};
    RequestReboot(engine, args);
    RequestExit(engine, 3);
    EXPECT_EQ(UPDATE_RESULT_EXIT, Update(engine));
    int32_t code = 0;
    GetResult(engine, 0, &code, 0, 0);
    EXPECT_EQ(3, code);
    Destroy(engine);
}

TEST(EngineRegistration, RegisterAllLinksTheProvidersOnce)
{
    RegisterAll();
    RegisterAll();   // a second run must not link a record to itself
    EXPECT_NE(nullptr, qeResource::FindProviderType(qeHashString64("archive")));
    EXPECT_NE(nullptr, qeResource::FindProviderType(qeHashString64("file")));
    // The last row of the list is the newest extension, so the head.
    ASSERT_NE(nullptr, qeExtension::GetFirstExtension());
    EXPECT_STREQ("DragonBonesExt", qeExtension::GetFirstExtension()->m_Name);

    // Each type is linked exactly once: emptying the registry and
    // registering again gives the same two.
    qeResource::ClearProviderTypes();
    EXPECT_EQ(nullptr, qeResource::FindProviderType(qeHashString64("file")));
    RegisterAll();
    EXPECT_NE(nullptr, qeResource::FindProviderType(qeHashString64("archive")));
    EXPECT_NE(nullptr, qeResource::FindProviderType(qeHashString64("file")));
}

TEST(EnginePlatform, InitializeAndFinalize)
{
    char old_name[16] = {};
    pthread_getname_np(pthread_self(), old_name, sizeof(old_name));

    testing::internal::CaptureStderr();
    PlatformInitialize();
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    EXPECT_STREQ("engine_main", name);
    EXPECT_FALSE(qeYlib::GetDebugFlag());
    EXPECT_TRUE(qeLog::IsInitialized());
    // With the console quiet, errors still reach standard error, once.
    qeLog::Print(qeLog::SEVERITY_FATAL, "ENGINE", "seen once");
    qeLog::Print(qeLog::SEVERITY_WARNING, "ENGINE", "never seen");
    PlatformFinalize();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(qeLog::IsInitialized());
    EXPECT_EQ("FATAL:ENGINE: seen once\n", errors);

    qeYlib::SetDebugFlag(true);
    pthread_setname_np(pthread_self(), old_name);
}

#if defined(__SANITIZE_ADDRESS__)
#define QE_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QE_TEST_UNDER_ASAN 1
#endif
#endif

// A large block allocated, filled and freed every frame (a streamed buffer's
// new store, the driver's copies of it) comes back from the heap after the
// first frame: it is neither a fresh mapping nor faulted in page by page
// again. Page faults are counted on this thread alone.
TEST(EnginePlatform, LargeBlocksFreedEachFrameStayInTheHeap)
{
#if defined(QE_TEST_UNDER_ASAN)
    GTEST_SKIP() << "the sanitizer's allocator ignores the C library's heap parameters";
#else
    const size_t BLOCK = 2400 * 1000;
    const int ROUNDS = 100;
    auto round = [&](int i) {
        char* block = (char*)malloc(BLOCK);
        ASSERT_NE(nullptr, block);
        memset(block, i, BLOCK);
        asm volatile("" : : "r"(block) : "memory");   // the block is used
        free(block);
    };
    auto faults = [] {
        struct rusage usage;
        getrusage(RUSAGE_THREAD, &usage);
        return (long)(usage.ru_minflt + usage.ru_majflt);
    };

    char old_name[16] = {};
    pthread_getname_np(pthread_self(), old_name, sizeof(old_name));
    PlatformInitialize();
    round(0);
    long before = faults();
    for (int i = 1; i <= ROUNDS; ++i)
        round(i);
    long taken = faults() - before;
    PlatformFinalize();
    qeYlib::SetDebugFlag(true);
    pthread_setname_np(pthread_self(), old_name);
    // As a fresh mapping each round the block takes about 590 faults.
    EXPECT_LT(taken, ROUNDS) << "page faults in " << ROUNDS << " rounds of a " << BLOCK << "-byte block";
#endif
}

TEST_F(EngineTest, CreateInstallsTheGraphicsAdapterFirst)
{
    qeTest::WriteFile("game.projectc", PROJECT_TEXT);

    // Nothing registered: no adapter, no engine.
    qeGraphics::ResetAdapterRegistryForTesting();
    Args none({"qeengine"});
    HEngine engine = (HEngine)1;
    std::string errors = CaptureErrors([&] { engine = Create(none.Count(), none.Argv()); });
    EXPECT_EQ(nullptr, engine);
    EXPECT_NE(std::string::npos, errors.find("Could not install a graphics adapter.")) << errors;
    EXPECT_TRUE(g_ExtensionCalls.empty());

    // A name without "=" is skipped; a family that is not registered
    // (compared ignoring case) falls back to the OpenGL adapter. This game
    // has no bootstrap data, so the engine itself is not made.
    qeGraphics::RegisterOpenGLAdapter();
    Args named({"qeengine", "--graphics-adapter", "--graphics-adapter=VULKAN"});
    engine = (HEngine)1;
    errors = CaptureErrors([&] { engine = Create(named.Count(), named.Argv()); });
    EXPECT_EQ(nullptr, engine);
    EXPECT_EQ(qeGraphics::ADAPTER_FAMILY_OPENGL, qeGraphics::GetInstalledAdapterFamily());
}

// Init stops at the first failing step with its log line; Delete then frees
// what exists (the leak check of this process sees the rest) and skips every
// member that is still null.
TEST_F(EngineTest, InitFailsCleanlyAtEachStep)
{
    QE_REQUIRE_DISPLAY();
    struct Case
    {
        const char*              m_Name;
        std::vector<std::string> m_Args;
        bool                     m_NoDisplay;     // unset DISPLAY: the window cannot open
        bool                     m_NoBinding;     // no input binding file
        const char*              m_Line;          // expected log line (part)
        std::function<void(HEngine)> m_Check;     // the record after the failure
    };
    const Case cases[] = {
        {"window", {"qeengine"}, true, false, "FATAL:ENGINE: Could not open window (-1).",
         [](HEngine e) {
             EXPECT_EQ(nullptr, e->m_Window);
             EXPECT_EQ(nullptr, e->m_GraphicsContext);
             EXPECT_EQ(nullptr, e->m_Factory);
             EXPECT_NE(nullptr, e->m_JobContext);
             EXPECT_NE(nullptr, e->m_HidContext);
         }},
        {"collection limit 0", {"qeengine", "--config=collection.max_instances=0"}, false, false,
         "FATAL:ENGINE: Failed to set 'collection.max_instances' 0 for collections (",
         [](HEngine e) {
             EXPECT_NE(nullptr, e->m_Factory);
             EXPECT_NE(nullptr, e->m_ScriptContext);
             EXPECT_EQ(nullptr, e->m_RenderContext);
             EXPECT_EQ(0u, e->m_SystemSocket);
         }},
        {"collection limit above the register's", {"qeengine", "--config=collection.max_instances=2000000"}, false, false,
         "FATAL:ENGINE: Failed to set 'collection.max_instances' 2000000 for collections (", [](HEngine e) {
             EXPECT_EQ(nullptr, e->m_RenderContext);
         }},
        {"negative collection limit", {"qeengine", "--config=collection.max_instances=-3"}, false, false,
         "FATAL:ENGINE: Failed to set 'collection.max_instances' -3 for collections (", [](HEngine) {}},
        {"no input binding", {"qeengine"}, false, true, "ERROR:ENGINE: Unable to load bootstrap data.",
         [](HEngine e) {
             EXPECT_EQ(nullptr, e->m_GameInputBinding);
             EXPECT_NE(nullptr, e->m_GuiContext);
             EXPECT_NE(0u, e->m_SystemSocket);
             EXPECT_NE(nullptr, e->m_PhysicsContext2D.m_Context2D);
         }},
        {"no render prototype", {"qeengine", "--config=bootstrap.render=/missing.renderc"}, false, false,
         "ERROR:ENGINE: Unable to load bootstrap data.",
         [](HEngine e) {
             // The binding got before the failure is released by Delete.
             EXPECT_NE(nullptr, e->m_GameInputBinding);
             EXPECT_EQ(nullptr, e->m_RenderScriptPrototype);
         }},
        {"gamepad maps missing", {"qeengine", "--config=input.gamepads=/input/missing.gamepadsc"}, false, false,
         "ERROR:ENGINE: Unable to load bootstrap data.",
         [](HEngine e) { EXPECT_EQ(nullptr, e->m_GameInputBinding); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        system("rm -rf input game.projectc");
        WriteGame();
        if (c.m_NoBinding)
            unlink("input/game.input_bindingc");
        qeTest::ScopedEnv display("DISPLAY", c.m_NoDisplay ? 0 : getenv("DISPLAY"));
        qeTest::LogCapture log;
        bool ok = true;
        HEngine engine = NewAndInit(c.m_Args, &ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(log.Contains(c.m_Line));
        c.m_Check(engine);
        g_ExtensionCalls.clear();
        Delete(engine);
        // No resource outlives the factory, and the extensions heard of the end.
        EXPECT_FALSE(log.Contains("leak")) << c.m_Name;
        EXPECT_FALSE(g_ExtensionCalls.empty());
        if (!g_ExtensionCalls.empty())
        {
            EXPECT_EQ("event5", g_ExtensionCalls.front());
        }
    }
}

// The settings Init reads, with their defaults, up to the bootstrap step.
TEST_F(EngineTest, InitReadsItsSettings)
{
    QE_REQUIRE_DISPLAY();
    struct Case
    {
        const char*                  m_Name;
        std::vector<std::string>     m_Args;
        std::vector<const char*>     m_Lines;   // log lines expected (parts)
        std::function<void(HEngine)> m_Check;
    };
    const Case cases[] = {
        {"defaults", {"qeengine"}, {"INFO:ENGINE: Loading data from: .\n", "INFO:ENGINE: Morvel Engine "},
         [](HEngine e) {
             EXPECT_EQ(960u, e->m_Width);
             EXPECT_EQ(640u, e->m_Height);
             EXPECT_EQ(0u, e->m_ClearColor);
             EXPECT_EQ(1, e->m_SwapInterval);
             EXPECT_FLOAT_EQ(0.033333335f, e->m_MaxTimeStep);
             EXPECT_EQ(60u, e->m_FixedUpdateFrequency);
             EXPECT_FALSE(e->m_RunWhileIconified);
             EXPECT_FALSE(e->m_QuitOnEsc);
             EXPECT_EQ(qeGui::SAFE_AREA_NONE, e->m_GuiSafeAreaMode);
             EXPECT_FLOAT_EQ(1.0f / 960.0f, e->m_InvPhysicalWidth);
             EXPECT_NE(nullptr, e->m_PhysicsContext2D.m_Context2D);
             EXPECT_EQ(nullptr, e->m_PhysicsContext3D.m_Context3D);
             EXPECT_EQ(64, e->m_PhysicsContext2D.m_MaxCollisionCount);
             EXPECT_EQ(128, e->m_PhysicsContext2D.m_MaxCollisionObjectCount);
             EXPECT_TRUE(e->m_PhysicsContext2D.m_UseFixedTimestep);
             EXPECT_EQ(4, e->m_PhysicsContext2D.m_SubSteps);
             EXPECT_EQ(128u, e->m_SpriteContext.m_MaxSpriteCount);
             EXPECT_EQ(8u, e->m_CollectionProxyContext.m_MaxCollectionProxyCount);
             EXPECT_EQ(128u, e->m_FactoryContext.m_MaxFactoryCount);
             EXPECT_EQ(1024, e->m_ModelContext.m_MaxBoneMatrixTextureWidth);
             EXPECT_EQ(64, e->m_LabelContext.m_MaxLabelCount);
             const qePhysics::ContextParams* physics = qePhysics::GetParams2D(e->m_PhysicsContext2D.m_Context2D);
             EXPECT_FLOAT_EQ(-10.0f, physics->m_Gravity[1]);
             EXPECT_FLOAT_EQ(1.0f, physics->m_Scale);
             // Named contexts of every subsystem made so far.
             const char* const names[] = {"config", "register", "hid", "factory", "graphics", "render",
                                          "jobs", "gui_scriptc", "guic", "script", "lua"};
             for (const char* name : names)
                 EXPECT_NE(nullptr, qeExtension::GetContext(e->m_Contexts, name)) << name;
             EXPECT_EQ(e->m_JobContext, qeExtension::GetContext(e->m_Contexts, "jobs"));
             EXPECT_NE(nullptr, e->m_HttpCache);
             EXPECT_EQ(e->m_HttpCache, qeExtension::GetContext(e->m_Contexts, "http_cache"));
             // Resource types find their contexts by extension.
             EXPECT_EQ((void*)e->m_Register, *e->m_ResourceTypeContexts.Get(qeHashString64("collectionc")));
             EXPECT_EQ((void*)&e->m_ScriptContexts, *e->m_ResourceTypeContexts.Get(qeHashString64("luac")));
             EXPECT_EQ((void*)e->m_GuiContext, *e->m_ResourceTypeContexts.Get(qeHashString64("guic")));
             qeResource::HResourceType texture_sets = qeResource::FindTypeByExtension(e->m_Factory, "texturesetc");
             ASSERT_NE(nullptr, texture_sets);
             EXPECT_EQ((void*)&e->m_PhysicsContext2D, qeResource::GetTypeContext(texture_sets));
             EXPECT_EQ(1u, e->m_ScriptContexts.Size());
             // The game system's fixed lists: every resource type, and its
             // component types first in the register, in their order.
             const char* const game_system_types[] = {
                 "convexshapec", "collisionobjectc", "collectionproxyc", "texturec", "spc", "bufferc", "meshc", "modelc",
                 "materialc", "computec", "glyph_bankc", "soundc", "camerac", "input_bindingc", "gamepadsc", "factoryc",
                 "collectionfactoryc", "labelc", "render_scriptc", "render_targetc", "renderc", "spritec", "texturesetc", "meshsetc", "skeletonc", "rigscenec",
                 "display_profilesc"};
             for (const char* extension : game_system_types)
                 EXPECT_NE(nullptr, qeResource::FindTypeByExtension(e->m_Factory, extension)) << extension;
             EXPECT_EQ((void*)&e->m_PhysicsContext2D,
                       qeResource::GetTypeContext(qeResource::FindTypeByExtension(e->m_Factory, "collisionobjectc")));
             EXPECT_EQ((void*)e->m_RenderContext, qeResource::GetTypeContext(qeResource::FindTypeByExtension(e->m_Factory, "modelc")));
             const char* const components[] = {"collectionproxyc", "collisionobjectc", "camerac", "modelc", "factoryc",
                                               "collectionfactoryc", "spritec", "labelc"};
             ASSERT_LE(8u, qeGameObject::GetComponentTypeCount(e->m_Register));
             for (uint32_t i = 0; i < 8; ++i)
                 EXPECT_STREQ(components[i], qeGameObject::GetComponentTypeAt(e->m_Register, i)->m_Name);
             EXPECT_EQ((void*)&e->m_SpriteContext, qeGameObject::GetComponentTypeAt(e->m_Register, 6)->m_Context);
             EXPECT_EQ((void*)&e->m_LabelContext, qeGameObject::GetComponentTypeAt(e->m_Register, 7)->m_Context);
             EXPECT_NE(nullptr, qeGameObject::FindComponentType(e->m_Register, qeResource::FindTypeByExtension(e->m_Factory, "meshc"), 0));
         }},
        {"display and colour", {"qeengine", "--config=display.width=320", "--config=display.height=200",
                                "--config=render.clear_color_red=1", "--config=render.clear_color_green=0.5",
                                "--config=render.clear_color_alpha=7", "--config=display.vsync=0"},
         {},
         [](HEngine e) {
             EXPECT_EQ(320u, e->m_Width);
             EXPECT_EQ(200u, e->m_Height);
             // Red in the lowest byte; out-of-range values saturate.
             EXPECT_EQ(0xFF007FFFu, e->m_ClearColor);
             EXPECT_EQ(0, e->m_SwapInterval);
             EXPECT_FLOAT_EQ(1.0f / 320.0f, e->m_InvPhysicalWidth);
             uint32_t w = 0, h = 0;
             qeGui::GetPhysicalResolution(e->m_GuiContext, &w, &h);
             EXPECT_EQ(320u, w);
             EXPECT_EQ(200u, h);
         }},
        {"3D physics, written in lower case", {"qeengine", "--config=physics.type=3d", "--config=physics.max_collisions=9",
                                                "--config=physics.max_collision_object_count=40000"},
         {"WARNING:ENGINE: physics.max_collision_object_count is limited to 32766 in 3D and has been clamped."},
         [](HEngine e) {
             EXPECT_EQ(32766, e->m_PhysicsContext3D.m_MaxCollisionObjectCount);
             EXPECT_EQ(nullptr, e->m_PhysicsContext2D.m_Context2D);
             EXPECT_NE(nullptr, e->m_PhysicsContext3D.m_Context3D);
             EXPECT_EQ(9, e->m_PhysicsContext3D.m_MaxCollisionCount);
             EXPECT_EQ(qeGameSystem::PHYSICS_TYPE_3D, e->m_PhysicsContext3D.m_PhysicsType);
             // Texture sets build their hulls for the physics in use.
             qeResource::HResourceType texture_sets = qeResource::FindTypeByExtension(e->m_Factory, "texturesetc");
             ASSERT_NE(nullptr, texture_sets);
             EXPECT_EQ((void*)&e->m_PhysicsContext3D, qeResource::GetTypeContext(texture_sets));
             for (const char* extension : {"collisionobjectc", "convexshapec"})
                 EXPECT_EQ((void*)&e->m_PhysicsContext3D,
                           qeResource::GetTypeContext(qeResource::FindTypeByExtension(e->m_Factory, extension)));
         }},
        {"unknown physics type and a scale out of range", {"qeengine", "--config=physics.type=4D", "--config=physics.scale=5"},
         {"WARNING:ENGINE: Unsupported physics type '4D'. Defaults to 2D",
          "WARNING:ENGINE: Physics scale must be in the range 0.01 - 1.00 and has been clamped."},
         [](HEngine e) {
             ASSERT_NE(nullptr, e->m_PhysicsContext2D.m_Context2D);
             EXPECT_FLOAT_EQ(1.0f, qePhysics::GetParams2D(e->m_PhysicsContext2D.m_Context2D)->m_Scale);
         }},
        {"tiny physics scale", {"qeengine", "--config=physics.scale=0.001"}, {"has been clamped."},
         [](HEngine e) {
             EXPECT_FLOAT_EQ(0.01f, qePhysics::GetParams2D(e->m_PhysicsContext2D.m_Context2D)->m_Scale);
         }},
        {"safe area", {"qeengine", "--config=gui.safe_area_mode=both"}, {},
         [](HEngine e) {
             EXPECT_EQ(qeGui::SAFE_AREA_BOTH, e->m_GuiSafeAreaMode);
             qeGui::SafeArea area;
             qeGui::GetSafeArea(e->m_GuiContext, &area);
             EXPECT_EQ(qeGui::SAFE_AREA_BOTH, area.m_Mode);
             EXPECT_EQ(960u, area.m_Width);
             EXPECT_EQ(0, area.m_InsetLeft);
         }},
        {"bad safe area mode", {"qeengine", "--config=gui.safe_area_mode=diagonal"},
         {"WARNING:GUI: Unknown gui.safe_area_mode 'diagonal', defaulting to 'none'"},
         [](HEngine e) { EXPECT_EQ(qeGui::SAFE_AREA_NONE, e->m_GuiSafeAreaMode); }},
        {"malformed override", {"qeengine", "--config=display.height", "--config=display.width=500"}, {"WARNING:YLIB:"},
         [](HEngine e) {
             // Ignored; the well-formed one still applies.
             EXPECT_EQ(640u, e->m_Height);
             EXPECT_EQ(500u, e->m_Width);
         }},
        {"trusted certificates of the project", {"qeengine", "--config=network.ssl_certificates=certs/trusted.pem"},
         {"INFO:ENGINE: SSL verification enabled"}, [](HEngine) {}},
        {"no HTTP cache", {"qeengine", "--config=network.http_cache_enabled=0"}, {},
         [](HEngine e) {
             EXPECT_EQ(nullptr, e->m_HttpCache);
             EXPECT_EQ(nullptr, qeExtension::GetContext(e->m_Contexts, "http_cache"));
         }},
        {"graphics option with a bad value", {"qeengine", "--verify-graphics-calls=yes"},
         {"WARNING:ENGINE: Invalid value used for --verify-graphics-calls=yes."}, [](HEngine) {}},
        {"deprecated rig count", {"qeengine", "--config=rig.max_instance_count=5"},
         {"WARNING:ENGINE: `rig.max_instance_count` deprecated. Use component specific counters."}, [](HEngine) {}},
        {"engine timing", {"qeengine", "--config=engine.max_time_step=0.5", "--config=engine.fixed_update_frequency=30",
                           "--config=engine.run_while_iconified=1", "--config=display.swap_interval=2"},
         {},
         [](HEngine e) {
             EXPECT_FLOAT_EQ(0.5f, e->m_MaxTimeStep);
             EXPECT_EQ(30u, e->m_FixedUpdateFrequency);
             EXPECT_TRUE(e->m_RunWhileIconified);
             EXPECT_EQ(2, e->m_SwapInterval);
         }},
    };
    WriteGame();
    unlink("input/game.input_bindingc");   // Init stops at the bootstrap step
    ASSERT_EQ(0, mkdir("certs", 0755));
    ASSERT_EQ(0, system("cp /etc/ssl/certs/ca-certificates.crt certs/trusted.pem"));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        qeTest::LogCapture log;
        bool ok = true;
        HEngine engine = NewAndInit(c.m_Args, &ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(log.Contains("Unable to load bootstrap data."));
        for (const char* line : c.m_Lines)
            EXPECT_TRUE(log.Contains(line)) << line;
        c.m_Check(engine);
        Delete(engine);
    }

    // "QE_QUIT_ON_ESC" counts when its first character is '1'.
    const char* const values[] = {"1", "10", "0", "yes"};
    for (const char* value : values)
    {
        qeTest::ScopedEnv quit("QE_QUIT_ON_ESC", value);
        bool ok = true;
        HEngine engine = NewAndInit({"qeengine"}, &ok);
        EXPECT_EQ(value[0] == '1', engine->m_QuitOnEsc) << value;
        Delete(engine);
    }
}

// Every numeric setting the engine reads has a range: a value outside it
// (negative sizes and counts, counts of billions, NaN, infinities) gives a
// warning naming the key and the row's default, or the nearest bound for
// the clamped rows, and the game still starts and runs a frame. Before the
// table, "display.width" -1 tripped the window library's assertion,
// "resource.max_resources" -1 the hash table's and "graphics.max_draw_calls"
// -1 asked for 32 GiB.
TEST_F(EngineTest, SettingsOutOfRangeFallBackToTheirDefaults)
{
    QE_REQUIRE_DISPLAY();
    uint32_t count = 0;
    const SettingRow* rows = GetSettingRows(&count);
    ASSERT_GT(count, 60u);
    // Read by the resource factory with a range of its own: {key, below, above}.
    const char* const others[][3] = {
        {"resource.max_resources", "-1", "20000000"},
    };
    auto text = [](double value, bool is_float) {
        if (!is_float)
            return std::to_string((long long)value);
        if (isnan(value))
            return std::string("nan");
        if (isinf(value))
            return std::string(value < 0 ? "-inf" : "inf");
        char buffer[64];
        snprintf(buffer, sizeof(buffer), "%.9g", value);
        return std::string(buffer);
    };
    // The component limits size each collection's slots up front: a billion
    // of them crashed the factory's update.
    const char* const billion[] = {"factory.max_count", "collectionfactory.max_count", "collection_proxy.max_count"};
    for (bool above : {false, true})
    {
        SCOPED_TRACE(above ? "above the range" : "below the range");
        std::vector<std::string> args = {"qeengine"};
        for (uint32_t i = 0; i < count; ++i)
        {
            const SettingRow& row = rows[i];
            bool is_float = row.m_Kind == SETTING_FLOAT;
            double bound = above ? row.m_Max : row.m_Min;
            double value = above ? bound + 1 : bound - 1;
            // Floats open at that end: nothing finite lies beyond it.
            if (is_float && (bound >= FLT_MAX || bound <= -FLT_MAX))
                value = above ? INFINITY : NAN;
            for (const char* key : billion)
            {
                if (above && strcmp(key, row.m_Key) == 0)
                    value = 1e9;
            }
            args.push_back("--config=" + std::string(row.m_Key) + "=" + text(value, is_float));
        }
        for (const auto& other : others)
            args.push_back("--config=" + std::string(other[0]) + "=" + other[above ? 2 : 1]);
        args.push_back(std::string(QE_ENGINE_TEST_GAME) + "/game.projectc");

        qeTest::LogCapture log;
        bool ok = false;
        HEngine engine = NewAndInit(args, &ok);
        EXPECT_TRUE(ok);
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_TRUE(log.Contains(std::string(" of \"") + rows[i].m_Key + "\" (")) << rows[i].m_Key;
        for (const auto& other : others)
            EXPECT_TRUE(log.Contains(std::string(" of \"") + other[0] + "\" (")) << other[0];
        if (ok)
        {
            EXPECT_EQ(960u, engine->m_Width);
            EXPECT_EQ(640u, engine->m_Height);
            EXPECT_EQ(60u, engine->m_FixedUpdateFrequency);
            EXPECT_FLOAT_EQ(0.033333335f, engine->m_MaxTimeStep);
            EXPECT_EQ(0u, engine->m_UpdateFrequency);
            EXPECT_EQ(128u, engine->m_FactoryContext.m_MaxFactoryCount);
            EXPECT_EQ(8u, engine->m_CollectionProxyContext.m_MaxCollectionProxyCount);
            EXPECT_EQ(16u, qeGameObject::GetInputStackDefaultCapacity(engine->m_Register));
            EXPECT_EQ(1024, engine->m_ModelContext.m_MaxBoneMatrixTextureWidth);
            // Clamped rows: the nearest bound.
            EXPECT_EQ(above ? 0xFFFFFFFFu : 0u, engine->m_ClearColor);
            EXPECT_EQ(above ? 8 : 0, engine->m_SwapInterval);
            const qePhysics::ContextParams* physics = qePhysics::GetParams2D(engine->m_PhysicsContext2D.m_Context2D);
            EXPECT_FLOAT_EQ(-10.0f, physics->m_Gravity[1]);
            EXPECT_FLOAT_EQ(1.0f, physics->m_Scale);
            Step(engine);
            EXPECT_TRUE(engine->m_Alive);
        }
        Delete(engine);
    }
}

namespace
{
    struct ResizeMessage
    {
        uint32_t m_Count;
        uint64_t m_Id;
        uint32_t m_Width;
        uint32_t m_Height;
    };

    void CollectResize(qeMessage::Message* message, void* user_ptr)
    {
        ResizeMessage* out = (ResizeMessage*)user_ptr;
        out->m_Count++;
        out->m_Id = message->m_Id;
        if (message->m_DataSize >= 8)
        {
            memcpy(&out->m_Width, message->m_Data, 4);
            memcpy(&out->m_Height, message->m_Data + 4, 4);
        }
    }
}

TEST_F(EngineTest, WindowCallbacks)
{
    QE_REQUIRE_DISPLAY();
    WriteGame();
    unlink("input/game.input_bindingc");
    bool ok = true;
    HEngine engine = NewAndInit({"qeengine", "--config=gui.safe_area_mode=short"}, &ok);
    EXPECT_NE(nullptr, engine->m_GuiContext);
    qeTest::LogCapture log;

    // "window_resized" to the render script's socket carries the new size;
    // the reciprocals, the GUI's resolution and its safe area follow.
    qeMessage::HSocket render_socket = 0;
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::GetSocket("@render", &render_socket));
    qeMessage::Dispatch(render_socket, 0, 0);
    OnWindowResize(engine, 300, 150);
    ResizeMessage message = {};
    qeMessage::Dispatch(render_socket, CollectResize, &message);
    EXPECT_EQ(1u, message.m_Count);
    EXPECT_EQ(qeHashString64("window_resized"), message.m_Id);
    EXPECT_EQ(300u, message.m_Width);
    EXPECT_EQ(150u, message.m_Height);
    EXPECT_FLOAT_EQ(1.0f / 300.0f, engine->m_InvPhysicalWidth);
    EXPECT_FLOAT_EQ(1.0f / 150.0f, engine->m_InvPhysicalHeight);
    uint32_t w = 0, h = 0;
    qeGui::GetPhysicalResolution(engine->m_GuiContext, &w, &h);
    EXPECT_EQ(300u, w);
    EXPECT_EQ(150u, h);
    qeGui::SafeArea area;
    qeGui::GetSafeArea(engine->m_GuiContext, &area);
    EXPECT_EQ(qeGui::SAFE_AREA_SHORT, area.m_Mode);
    EXPECT_EQ(300u, area.m_Width);
    EXPECT_EQ(150u, area.m_Height);
    EXPECT_FALSE(log.Contains("ERROR"));

    // Focus and iconify become extension events; iconifying restarts the
    // step clock so the time away is no frame's step.
    g_ExtensionCalls.clear();
    OnWindowFocus(engine, 1);
    OnWindowFocus(engine, 0);
    engine->m_PreviousFrameTime = 0;
    OnWindowIconify(engine, 1);
    EXPECT_NE(0u, engine->m_PreviousFrameTime);
    OnWindowIconify(engine, 0);
    EXPECT_EQ((std::vector<std::string>{"event0", "event1", "event2", "event3"}), g_ExtensionCalls);

    // Closing ends the engine on its next update.
    EXPECT_TRUE(engine->m_Alive);
    OnWindowClose(engine);
    EXPECT_FALSE(engine->m_Alive);
    Delete(engine);
}

// Each engine made, run and torn down leaves no thread behind: the job
// worker in particular stops with its engine.
TEST_F(EngineTest, RebootsKeepTheThreadCountSteady)
{
    QE_REQUIRE_DISPLAY();
    std::string project = std::string(QE_ENGINE_TEST_GAME) + "/game.projectc";
    size_t after_first = 0;
    for (int i = 0; i < 10; ++i)
    {
        bool ok = false;
        HEngine engine = NewAndInit({"qeengine", project}, &ok);
        EXPECT_TRUE(ok) << i;
        ASSERT_NE(nullptr, engine->m_JobContext);
        bool worker = false;
        for (const std::string& name : ThreadNames())
            worker = worker || name.compare(0, 9, "MorvelJob") == 0;
        EXPECT_TRUE(worker) << i;
        Step(engine);
        Delete(engine);
        std::vector<std::string> names = ThreadNames();
        for (const std::string& name : names)
            EXPECT_NE(0, name.compare(0, 9, "MorvelJob")) << i;
        if (i == 0)
            after_first = names.size();
        else
            EXPECT_EQ(after_first, names.size()) << i;
    }
}

// A compiled game: Init runs every step, the main collection's scripts
// start, frames run; failures late in Init still tear down clean.
TEST_F(EngineTest, InitOnACompiledGame)
{
    QE_REQUIRE_DISPLAY();
    struct Case
    {
        const char*              m_Name;
        const char*              m_Game;
        std::vector<std::string> m_Args;
        bool                     m_Ok;
        std::vector<std::string> m_Lines;
    };
    const std::string folder = QE_ENGINE_TEST_GAME;
    const std::string archive = QE_ENGINE_TEST_GAME_ARCHIVE;
    const Case cases[] = {
        {"folder", QE_ENGINE_TEST_GAME, {}, true,
         {"INFO:ENGINE: Morvel Engine ", "INFO:ENGINE: Loading data from: " + folder + "\n", "probe: init", "embedded: init"}},
        {"archive", QE_ENGINE_TEST_GAME_ARCHIVE, {}, true,
         {"INFO:ENGINE: Loading data from: archive:" + archive + "/game.qeanifest\n", "probe: init", "embedded: init"}},
        {"main collection missing", QE_ENGINE_TEST_GAME, {"--config=bootstrap.main_collection=/logic/missing.collectionc"},
         false, {"ERROR:ENGINE: Unable to load the main collection '/logic/missing.collectionc' ("}},
        // Each resource a setting names must be of the setting's type: the
        // factory would make whatever the extension says, and the engine
        // would read it as the record it expects.
        {"render prototype of another type", QE_ENGINE_TEST_GAME, {"--config=bootstrap.render=/input/game.input_bindingc"},
         false, {"ERROR:ENGINE: The setting \"bootstrap.render\" names '/input/game.input_bindingc', which is not a .renderc "
                 "resource.", "ERROR:ENGINE: Unable to load bootstrap data."}},
        {"input binding of another type", QE_ENGINE_TEST_GAME, {"--config=input.game_binding=/builtins/render/default.renderc"},
         false, {"ERROR:ENGINE: The setting \"input.game_binding\" names '/builtins/render/default.renderc', which is not a "
                 ".input_bindingc resource.", "ERROR:ENGINE: Unable to load bootstrap data."}},
        {"gamepad maps of another type", QE_ENGINE_TEST_GAME, {"--config=input.gamepads=/input/game.input_bindingc"}, false,
         {"ERROR:ENGINE: The setting \"input.gamepads\" names '/input/game.input_bindingc', which is not a .gamepadsc "
          "resource."}},
        {"display profiles of another type", QE_ENGINE_TEST_GAME, {"--config=display.display_profiles=/logic/probe.goc"}, false,
         {"ERROR:ENGINE: The setting \"display.display_profiles\" names '/logic/probe.goc', which is not a "
          ".display_profilesc resource."}},
        {"main collection of another type", QE_ENGINE_TEST_GAME, {"--config=bootstrap.main_collection=/logic/probe.goc"}, false,
         {"ERROR:ENGINE: The setting \"bootstrap.main_collection\" names '/logic/probe.goc', which is not a .collectionc "
          "resource.", "ERROR:ENGINE: Unable to load the main collection '/logic/probe.goc' ("}},
        {"main collection without an extension", QE_ENGINE_TEST_GAME, {"--config=bootstrap.main_collection=/logic/main"},
         false, {"which is not a .collectionc resource."}},
        {"gamepad maps", QE_ENGINE_TEST_GAME, {"--config=input.gamepads=/input/default.gamepadsc"}, true, {"probe: init"}},
        {"update order", QE_ENGINE_TEST_GAME, {"--config=gameobject.update_order=scriptc,,nonec,animc"}, true,
         {"ERROR:GAMEOBJECT: Unknown resource-type extension for update_order: nonec"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        std::vector<std::string> args = {"qeengine"};
        args.insert(args.end(), c.m_Args.begin(), c.m_Args.end());
        args.push_back(std::string(c.m_Game) + "/game.projectc");
        qeTest::LogCapture log;
        bool ok = !c.m_Ok;
        HEngine engine = NewAndInit(args, &ok);
        EXPECT_EQ(c.m_Ok, ok);
        for (const std::string& line : c.m_Lines)
            EXPECT_TRUE(log.Contains(line)) << line;
        if (ok)
        {
            EXPECT_NE(nullptr, engine->m_MainCollection);
            EXPECT_NE(nullptr, engine->m_RenderScriptPrototype);
            EXPECT_NE(nullptr, engine->m_GameInputBinding);
            EXPECT_NE(nullptr, engine->m_DisplayProfiles);
            EXPECT_EQ(engine->m_DisplayProfiles, qeGui::GetDisplayProfiles(engine->m_GuiContext));
            EXPECT_EQ(320u, engine->m_Width);
            // Frames run until something stops the engine.
            for (int i = 0; i < 3; ++i)
                Step(engine);
            EXPECT_TRUE(engine->m_Alive);
            // Collections still marked for deletion go with the engine,
            // before their component types.
            qeGameObject::HCollection extra =
                qeGameObject::NewCollection("extra", engine->m_Factory, engine->m_Register, 16, 0, 0);
            EXPECT_NE(0u, extra);
            qeGameObject::MarkCollectionForDeletion(extra);
            if (c.m_Lines.back().compare(0, 6, "ERROR:") != 0)
            {
                EXPECT_FALSE(log.ContainsExcept("ERROR:", qeTest::NO_SOUND_DEVICE_LINE)) << c.m_Name;
            }
        }
        g_ExtensionCalls.clear();
        Delete(engine);
        EXPECT_FALSE(log.Contains("leak"));
        EXPECT_EQ("event5", g_ExtensionCalls.empty() ? std::string() : g_ExtensionCalls.front());
    }
}

// A compiled file cut to 0 bytes is a load error naming the file: the
// nested load of an empty script used to reach the message loader without a
// buffer and end the process on its assertion.
TEST_F(EngineTest, EmptyCompiledFilesAreLoadErrors)
{
    QE_REQUIRE_DISPLAY();
    struct Case
    {
        const char* m_File;
        const char* m_Line;
    };
    const Case cases[] = {
        {"logic/probe.scriptc", "ERROR:GAMEOBJECT: Failed to load the script /logic/probe.scriptc (5)."},
        {"logic/main.collectionc", "ERROR:ENGINE: Unable to load the main collection '/logic/main.collectionc' ("},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_File);
        std::string copy = "rm -rf game && cp -r '" + std::string(QE_ENGINE_TEST_GAME) + "' game && : > game/" + c.m_File;
        ASSERT_EQ(0, system(copy.c_str()));
        qeTest::LogCapture log;
        bool ok = true;
        HEngine engine = NewAndInit({"qeengine", "game/game.projectc"}, &ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(log.Contains(c.m_Line)) << c.m_Line;
        Delete(engine);
    }
}

// With rendering off no frame is drawn, but cameras go on posting to
// "@render" every frame: the messages still reach the render script (so it
// knows the latest view when rendering resumes) and the socket never grows.
TEST_F(EngineTest, RenderSocketDrainsWhileRenderingIsOff)
{
    QE_REQUIRE_DISPLAY();
    bool ok = false;
    HEngine engine = NewAndInit({"qeengine", std::string(QE_ENGINE_TEST_GAME) + "/game.projectc"}, &ok);
    ASSERT_TRUE(ok);
    qeMessage::URL receiver;
    qeMessage::ClearURL(&receiver);
    qeMessage::HSocket socket = 0;
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::GetSocket("@render", &socket));
    qeMessage::SetSocket(&receiver, socket);

    SetRenderingEnabled(false);
    for (int frame = 0; frame < 3; ++frame)
    {
        for (int camera = 0; camera < 64; ++camera)
        {
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &receiver, qeHashString64("test_message"), 0, 0, 0, 0, 0, 0));
        }
        Step(engine);
        EXPECT_FALSE(qeMessage::HasPendingMessages(socket)) << "frame " << frame;
    }
    SetRenderingEnabled(true);
    Step(engine);
    EXPECT_TRUE(engine->m_Alive);
    Delete(engine);
}

// A crash report written while an engine lives carries the game's
// dependency list and the Lua call stack; once the engine is gone the crash
// handler no longer calls into it.
TEST_F(EngineTest, CrashReportsCarryTheEngineExtraData)
{
    QE_REQUIRE_DISPLAY();
    qeTest::ScopedEnv data_home("XDG_DATA_HOME", m_Dir.m_Path.c_str());
    qeCrash::InitRecord("1.2.3", "feedc0de");
    std::string crash_path = m_Dir / "engine_crash";
    ASSERT_TRUE(qeCrash::SetFilePath(crash_path.c_str()));
    WriteGame();
    unlink("input/game.input_bindingc");
    ASSERT_EQ(0, mkdir(".internal", 0755));
    qeTest::WriteFile(".internal/dependencies.json", "{\"deps\": [\"a\"]}");

    bool ok = true;
    HEngine engine = NewAndInit({"qeengine"}, &ok);
    ASSERT_NE(nullptr, engine->m_Dependencies);
    qeCrash::WriteDump();
    ASSERT_EQ(1u, qeCrash::LoadPrevious());
    std::string extra = qeCrash::GetExtraData(1);
    EXPECT_NE(std::string::npos, extra.find("{\"deps\": [\"a\"]}\nLua Callstack:\n")) << extra;
    qeCrash::Release(1);

    Delete(engine);
    qeCrash::WriteDump();
    ASSERT_EQ(1u, qeCrash::LoadPrevious());
    extra = qeCrash::GetExtraData(1);
    EXPECT_EQ(std::string::npos, extra.find("deps")) << extra;
    EXPECT_EQ(std::string::npos, extra.find("Lua Callstack:")) << extra;
    qeCrash::Release(1);
    qeCrash::Purge();
}

TEST_F(EngineTest, ExtensionsFollowTheEngineLife)
{
    QE_REQUIRE_DISPLAY();
    WriteGame();
    unlink("input/game.input_bindingc");

    // Through the hooks: the engine fails at the bootstrap step. The
    // application initialiser ran, the engine-level one once the script
    // context existed; shutdown sends the event first and finalises while
    // the script context still exists.
    Args args({"qeengine"});
    g_FinalSawScript = false;
    HEngine engine = Create(args.Count(), args.Argv());
    EXPECT_EQ(nullptr, engine);
    EXPECT_EQ((std::vector<std::string>{"app_init", "init", "event5", "final", "app_final0"}), g_ExtensionCalls);
    EXPECT_TRUE(g_FinalSawScript);

    // A failing application initialiser stops the engine's creation.
    g_AppInitResult = -7;
    g_ExtensionCalls.clear();
    engine = (HEngine)1;
    std::string errors = CaptureErrors([&] { engine = Create(args.Count(), args.Argv()); });
    EXPECT_EQ(nullptr, engine);
    EXPECT_NE(std::string::npos, errors.find("FATAL:ENGINE: Failed to initialize extensions (-7)")) << errors;
    EXPECT_EQ((std::vector<std::string>{"app_init"}), g_ExtensionCalls);
}

TEST_F(EngineTest, ExecutableExitCodes)
{
    // Run from an empty folder: no project anywhere. The message names
    // what was given and the paths searched, the executable's folder last.
    std::string executable_folder = QE_ENGINE_EXECUTABLE;
    executable_folder.resize(executable_folder.rfind('/'));
    const std::string searched =
        "none was found at 'game.projectc', 'build/default/game.projectc', '" + executable_folder + "/game.projectc'\n";
    ASSERT_EQ(0, mkdir("folder", 0755));
    const struct
    {
        const char* m_Args;
        std::string m_Error;
    } missing[] = {
        {"", "FATAL:ENGINE: Unable to load project: no project file given (a .projectc file as the last argument), and " +
                 searched},
        {" folder", "FATAL:ENGINE: Unable to load project: 'folder' is not a compiled project file (.projectc), and " +
                        searched},
        {" folder/game.project", "FATAL:ENGINE: Unable to load project: 'folder/game.project' is not a compiled project "
                                 "file (.projectc), and " + searched},
    };
    std::string command;
    int status = 0;
    for (const auto& c : missing)
    {
        command = std::string("'") + QE_ENGINE_EXECUTABLE + "'" + c.m_Args + " >out.txt 2>err.txt";
        status = system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(1, WEXITSTATUS(status));
        EXPECT_EQ(c.m_Error, ReadText("err.txt"));
        EXPECT_EQ("", ReadText("out.txt"));
    }

    // Bad input on the compiled game: the reason on standard error, exit
    // code 1. The window shows (and takes the keyboard focus) before the
    // main collection fails.
    const char* display = getenv("DISPLAY");
    if (!display || !display[0])
        return;
    qeTest::XInputLock input_lock;
    input_lock.Acquire();
    qeTest::WriteFile("demo.projectc", PROJECT_TEXT);
    const std::string game = std::string(QE_ENGINE_TEST_GAME) + "/game.projectc";
    struct Case
    {
        std::string m_Args;
        const char* m_Error;
    };
    const Case cases[] = {
        {"demo.projectc", "ERROR:ENGINE: Unable to load bootstrap data."},
        {"--config=collection.max_instances=0 " + game,
         "FATAL:ENGINE: Failed to set 'collection.max_instances' 0 for collections ("},
        {"--config=bootstrap.main_collection=/logic/missing.collectionc " + game,
         "ERROR:ENGINE: Unable to load the main collection '/logic/missing.collectionc' ("},
    };
    for (const Case& c : cases)
    {
        command = std::string("'") + QE_ENGINE_EXECUTABLE + "' " + c.m_Args + " >out.txt 2>err.txt";
        status = system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(1, WEXITSTATUS(status)) << c.m_Args;
        std::string errors = ReadText("err.txt");
        EXPECT_NE(std::string::npos, errors.find(c.m_Error)) << errors;
    }
}
