// The run loop driven by fake hooks: create failures, exit codes, reboots
// and who owns which argument list when.
#include <gtest/gtest.h>

#include <qesdk/engine/engine.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{
    using namespace qeEngine;

    // What one fake engine does.
    struct Script
    {
        bool                     m_CreateFails;
        std::vector<int32_t>     m_Updates;      // update results in order; the last one ends the engine
        int32_t                  m_ExitCode;
        bool                     m_ReturnProcessArgv; // hand back the process's own vector
        std::vector<std::string> m_RebootArgs;   // the list GetResult hands out
    };

    struct FakeEngine
    {
        size_t   m_Index;
        size_t   m_Update;
        int32_t  m_Argc;
        char**   m_Argv;       // the list this engine was created from
    };

    struct Record
    {
        std::vector<Script>                   m_Scripts;
        std::vector<std::vector<std::string>> m_CreatedWith;  // each create's arguments
        std::vector<std::string>              m_Events;
        char**                                m_ProcessArgv = 0;
    };

    Record* g_Record = 0;

    int32_t AppCreate(void* ctx)
    {
        EXPECT_EQ(g_Record, ctx);
        g_Record->m_Events.push_back("app_create");
        return 7;   // ignored
    }

    int32_t AppDestroy(void* ctx)
    {
        EXPECT_EQ(g_Record, ctx);
        g_Record->m_Events.push_back("app_destroy");
        return 7;   // ignored
    }

    HEngine EngineCreate(int argc, char** argv)
    {
        size_t index = g_Record->m_CreatedWith.size();
        std::vector<std::string> args;
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        g_Record->m_CreatedWith.push_back(args);
        g_Record->m_Events.push_back("create" + std::to_string(index));
        if (index >= g_Record->m_Scripts.size() || g_Record->m_Scripts[index].m_CreateFails)
            return 0;
        FakeEngine* engine = new FakeEngine{index, 0, argc, argv};
        return (HEngine)engine;
    }

    void EngineDestroy(HEngine handle)
    {
        FakeEngine* engine = (FakeEngine*)handle;
        // The list the engine was created from must still be alive here:
        // reading it after a free is what the sanitizer catches.
        std::string joined;
        for (int i = 0; i < engine->m_Argc; ++i)
            joined += engine->m_Argv[i];
        EXPECT_EQ(joined.empty(), engine->m_Argc == 0);
        g_Record->m_Events.push_back("destroy" + std::to_string(engine->m_Index));
        delete engine;
    }

    int32_t EngineUpdate(HEngine handle)
    {
        FakeEngine* engine = (FakeEngine*)handle;
        const Script& script = g_Record->m_Scripts[engine->m_Index];
        return script.m_Updates[engine->m_Update++];
    }

    void EngineGetResult(HEngine handle, int32_t* run_action, int32_t* exit_code, int32_t* argc, char*** argv)
    {
        FakeEngine* engine = (FakeEngine*)handle;
        const Script& script = g_Record->m_Scripts[engine->m_Index];
        // Every update result was used before the result is asked for.
        EXPECT_EQ(script.m_Updates.size(), engine->m_Update);
        *run_action = 0;
        *exit_code = script.m_ExitCode;
        if (script.m_ReturnProcessArgv)
        {
            *argc = 1;
            *argv = g_Record->m_ProcessArgv;
            return;
        }
        *argc = (int32_t)script.m_RebootArgs.size();
        *argv = (char**)malloc(sizeof(char*) * (script.m_RebootArgs.size() + 1));
        for (size_t i = 0; i < script.m_RebootArgs.size(); ++i)
            (*argv)[i] = strdup(script.m_RebootArgs[i].c_str());
        (*argv)[script.m_RebootArgs.size()] = 0;
    }

    int32_t RunFakeLoop(Record* record)
    {
        g_Record = record;
        // The process's vector lives on the stack: the loop freeing it would
        // be caught by the sanitizer.
        char program[] = "<process>";
        char* process_argv[] = {program, 0};
        record->m_ProcessArgv = process_argv;
        RunLoopParams params;
        params.m_Argc = 1;
        params.m_Argv = process_argv;
        params.m_AppCtx = record;
        params.m_AppCreate = AppCreate;
        params.m_AppDestroy = AppDestroy;
        params.m_EngineCreate = EngineCreate;
        params.m_EngineDestroy = EngineDestroy;
        params.m_EngineUpdate = EngineUpdate;
        params.m_EngineGetResult = EngineGetResult;
        int32_t result = RunLoop(&params);
        g_Record = 0;
        return result;
    }
}

TEST(RunLoop, ExitCodesAndCreateFailures)
{
    struct Case
    {
        const char*          m_Name;
        std::vector<Script>  m_Scripts;
        int32_t              m_Expected;
        size_t               m_Creates;
    };
    const Case cases[] = {
        {"exit after a few updates", {{false, {0, 0, -1}, 3, false, {}}}, 3, 1},
        {"any other update result stops", {{false, {5}, 4, false, {}}}, 4, 1},
        {"window closed", {{false, {0, -1}, 0, false, {}}}, 0, 1},
        {"first create fails", {{true, {}, 0, false, {}}}, 1, 1},
        {"reboot, new engine fails", {{false, {1}, 0, false, {"qeengine", "x"}}, {true, {}, 0, false, {}}}, 1, 2},
        {"reboot, then exit code of the last engine",
         {{false, {0, 1}, 9, false, {"qeengine"}}, {false, {-1}, 2, false, {}}}, 2, 2},
    };
    for (const Case& c : cases)
    {
        Record record;
        record.m_Scripts = c.m_Scripts;
        EXPECT_EQ(c.m_Expected, RunFakeLoop(&record)) << c.m_Name;
        EXPECT_EQ(c.m_Creates, record.m_CreatedWith.size()) << c.m_Name;
        // The application hooks run exactly once, around everything else.
        ASSERT_GE(record.m_Events.size(), 2u) << c.m_Name;
        EXPECT_EQ("app_create", record.m_Events.front()) << c.m_Name;
        EXPECT_EQ("app_destroy", record.m_Events.back()) << c.m_Name;
    }
}

TEST(RunLoop, RebootsCreateFromCopiedLists)
{
    Record record;
    record.m_Scripts = {
        {false, {0, 1}, 0, false, {"qeengine", "--config=a.b=1", "game.projectc"}},
        {false, {1}, 0, false, {}},                         // empty reboot list
        {false, {1}, 0, true, {}},                          // hands back the process's own vector
        {false, {-1}, 6, false, {"ignored"}},               // a list handed out on exit is freed too
    };
    EXPECT_EQ(6, RunFakeLoop(&record));
    std::vector<std::vector<std::string>> expected = {
        {"<process>"},
        {"qeengine", "--config=a.b=1", "game.projectc"},
        {"qeengine"},
        {"<process>"},
    };
    EXPECT_EQ(expected, record.m_CreatedWith);
    std::vector<std::string> events = {"app_create", "create0", "destroy0", "create1", "destroy1",
                                       "create2", "destroy2", "create3", "destroy3", "app_destroy"};
    EXPECT_EQ(events, record.m_Events);
}
