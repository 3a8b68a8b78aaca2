// The engine hooks over real engine records: project search, creation
// failures, results and reboot lists, the registration list, the platform
// hooks and the executable itself.
#include <gtest/gtest.h>
#include <qetest/files.h>

#include <qesdk/engine/engine.h>
#include <qesdk/extension/extension.h>
#include <qesdk/graphics/graphics_adapter.h>
#include <qesdk/resource/provider.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ylib.h>

#include "engine/engine_private.h"
#include "graphics/graphics_private.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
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

    // Runs each test in a fresh working folder without "QE_HOSTFS".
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
            qeGraphics::RegisterOpenGLAdapter();
        }
        void TearDown() override
        {
            EXPECT_EQ(0, chdir(m_OldCwd.c_str()));
            qeExtension::ClearExtensions();
        }

        std::vector<char*> Args(std::vector<std::string>& storage)
        {
            std::vector<char*> argv;
            for (std::string& s : storage)
                argv.push_back(&s[0]);
            argv.push_back(0);
            return argv;
        }

        qeTest::TempDir    m_Dir{"qe_engine"};
        qeTest::ScopedEnv  m_HostFs{"QE_HOSTFS", 0};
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
    std::vector<std::string> storage = {"qeengine"};
    std::vector<char*> argv = Args(storage);
    HEngine engine = (HEngine)1;
    std::string errors = CaptureErrors([&] { engine = Create(1, argv.data()); });
    EXPECT_EQ(nullptr, engine);
    EXPECT_NE(std::string::npos, errors.find("FATAL:ENGINE: Unable to load project\n")) << errors;

    // A project that does not parse names the file and the result.
    qeTest::WriteFile("broken.projectc", "[project\n");
    storage = {"qeengine", "broken.projectc"};
    argv = Args(storage);
    errors = CaptureErrors([&] { engine = Create(2, argv.data()); });
    EXPECT_EQ(nullptr, engine);
    EXPECT_NE(std::string::npos, errors.find("FATAL:ENGINE: Unable to load project file: 'broken.projectc' (-3)")) << errors;
}

TEST_F(EngineTest, CreateInstallsTheGraphicsAdapterFirst)
{
    qeTest::WriteFile("game.projectc", PROJECT_TEXT);

    // Nothing registered: no adapter, no engine.
    qeGraphics::ResetAdapterRegistryForTesting();
    std::vector<std::string> storage = {"qeengine"};
    std::vector<char*> argv = Args(storage);
    HEngine engine = (HEngine)1;
    std::string errors = CaptureErrors([&] { engine = Create(1, argv.data()); });
    EXPECT_EQ(nullptr, engine);
    EXPECT_NE(std::string::npos, errors.find("Could not install a graphics adapter.")) << errors;

    // A name without "=" is skipped; a family that is not registered
    // (compared ignoring case) falls back to the OpenGL adapter.
    qeGraphics::RegisterOpenGLAdapter();
    storage = {"qeengine", "--graphics-adapter", "--graphics-adapter=VULKAN"};
    argv = Args(storage);
    engine = Create(3, argv.data());
    ASSERT_NE(nullptr, engine);
    EXPECT_EQ(qeGraphics::ADAPTER_FAMILY_OPENGL, qeGraphics::GetInstalledAdapterFamily());
    Destroy(engine);
}

TEST_F(EngineTest, CreateLoadsTheProjectWithOverrides)
{
    qeTest::WriteFile("game.projectc", PROJECT_TEXT);
    std::vector<std::string> storage = {"qeengine", "--config=project.title=Other", "--config=display.width=320"};
    std::vector<char*> argv = Args(storage);
    HEngine engine = Create(3, argv.data());
    ASSERT_NE(nullptr, engine);
    EXPECT_STREQ("Other", qeConfigFile::GetString(engine->m_Config, "project.title", ""));
    EXPECT_EQ(320, qeConfigFile::GetInt(engine->m_Config, "display.width", 0));
    EXPECT_TRUE(engine->m_Alive);

    // Without a frame to run the engine ends after its first step like a
    // closed window: exit code 0 and no reboot arguments.
    EXPECT_EQ(UPDATE_RESULT_EXIT, Update(engine));
    int32_t action = 5, code = 5, count = 5;
    char** list = 0;
    GetResult(engine, &action, &code, &count, &list);
    EXPECT_EQ(0, action);
    EXPECT_EQ(0, code);
    EXPECT_EQ(0, count);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(nullptr, list[0]);
    free(list);
    GetResult(engine, 0, 0, 0, 0);   // every output may be left out
    Destroy(engine);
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

namespace
{
    std::vector<std::string> g_ExtensionCalls;
    int32_t g_AppInitResult = 0;
    qeExtension::DescriptorStorage g_TestExtension;

    int32_t TestAppInit(qeExtension::AppInitParams* params)
    {
        g_ExtensionCalls.push_back("app_init");
        // The settings and the engine's context table are there.
        EXPECT_STREQ("Demo", qeConfigFile::GetString(params->m_Config, "project.title", ""));
        EXPECT_NE(nullptr, params->GetContexts());
        return g_AppInitResult;
    }

    int32_t TestAppFinal(qeExtension::AppInitParams* params)
    {
        g_ExtensionCalls.push_back("app_final" + std::to_string(params->m_RunResult));
        return 0;
    }

    void TestEvent(qeExtension::InitParams* params, const qeExtension::Event* event)
    {
        EXPECT_NE(nullptr, params->m_Engine);
        g_ExtensionCalls.push_back("event" + std::to_string(event->m_Event));
    }

    // Reboots the first engine it sees (into the same project), then lets
    // the real update run.
    int32_t g_Updates = 0;
    int32_t RebootOnceUpdate(HEngine engine)
    {
        if (g_Updates++ == 0)
        {
            const char* args[MAX_REBOOT_USER_ARGS] = {"game.projectc", 0, 0, 0, 0, 0};
            RequestReboot(engine, args);
        }
        return Update(engine);
    }
}

TEST_F(EngineTest, ExtensionsFollowTheEngineLife)
{
    qeTest::WriteFile("game.projectc", PROJECT_TEXT);
    qeExtension::ClearExtensions();
    qeExtension::AddExtensionDescriptor(&g_TestExtension.m_Descriptor, sizeof(g_TestExtension), "Test", TestAppInit,
                                        TestAppFinal, 0, 0, 0, TestEvent);
    g_ExtensionCalls.clear();
    g_AppInitResult = 0;
    g_Updates = 0;

    // Two engines through the real hooks: a reboot, then the end.
    char program[] = "qeengine";
    char* process_argv[] = {program, 0};
    RunLoopParams params = {};
    params.m_Argc = 1;
    params.m_Argv = process_argv;
    params.m_EngineCreate = Create;
    params.m_EngineDestroy = Destroy;
    params.m_EngineUpdate = RebootOnceUpdate;
    params.m_EngineGetResult = GetResult;
    EXPECT_EQ(0, RunLoop(&params));
    // The finalisers see the run result: a reboot (1), then an end without
    // an exit request (0).
    std::vector<std::string> expected = {"app_init", "event4", "event5", "app_final1",
                                         "app_init", "event4", "event5", "app_final0"};
    EXPECT_EQ(expected, g_ExtensionCalls);

    // A failing application initialiser stops the engine's creation.
    g_AppInitResult = -7;
    g_ExtensionCalls.clear();
    HEngine engine = (HEngine)1;
    std::string errors = CaptureErrors([&] { engine = Create(1, process_argv); });
    EXPECT_EQ(nullptr, engine);
    EXPECT_NE(std::string::npos, errors.find("FATAL:ENGINE: Failed to initialize extensions (-7)")) << errors;
    EXPECT_EQ((std::vector<std::string>{"app_init"}), g_ExtensionCalls);
}

TEST(EngineRegistration, RegisterAllLinksTheProvidersOnce)
{
    RegisterAll();
    RegisterAll();   // a second run must not link a record to itself
    EXPECT_NE(nullptr, qeResource::FindProviderType(qeHashString64("archive")));
    EXPECT_NE(nullptr, qeResource::FindProviderType(qeHashString64("file")));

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

TEST_F(EngineTest, ExecutableExitCodes)
{
    // Run from an empty folder: no project anywhere.
    std::string command = std::string("'") + QE_ENGINE_EXECUTABLE + "' >out.txt 2>err.txt";
    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_EQ("FATAL:ENGINE: Unable to load project\n", ReadText("err.txt"));
    EXPECT_EQ("", ReadText("out.txt"));

    // With a project it starts and, with no frame to run yet, ends cleanly.
    qeTest::WriteFile("demo.projectc", PROJECT_TEXT);
    command = std::string("'") + QE_ENGINE_EXECUTABLE + "' demo.projectc >out.txt 2>err.txt";
    status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << ReadText("err.txt");
}
