#pragma once
// What the tests that run a compiled test game inside the test process
// share: a scratch folder as the working directory, ALSA's "default" device
// dropping the sound, the engine's own extensions (the games' scripts use
// their modules) and one that keeps the graphics drivers loaded, and an
// engine started on a game and stepped frame by frame.
#include <gtest/gtest.h>
#include <qetest/display.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>

#include <qesdk/engine/engine.h>
#include <qesdk/extension/extension.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_adapter.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ylib.h>

#include "engine/engine_private.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace qeEngineTest
{
    // While the window of a shutting-down engine is still open the graphics
    // drivers are kept loaded, so that their allocations stay visible to
    // the leak check.
    inline void KeepDriversAtDelete(qeExtension::InitParams*, const qeExtension::Event* event)
    {
        if (event->m_Event == qeExtension::EVENT_ID_ENGINE_DELETE)
            qeTest::KeepGraphicsDriversLoaded();
    }

    // The window's pixels, BGRA, the top row first.
    struct WindowPixels
    {
        int32_t              m_Width = 0;
        int32_t              m_Height = 0;
        std::vector<uint8_t> m_Bgra;
    };

    // Reads back what the engine's last frame left in the window.
    inline void ReadWindowPixels(qeEngine::HEngine engine, WindowPixels* out)
    {
        qeGraphics::HContext context = engine->m_GraphicsContext;
        out->m_Width = (int32_t)qeGraphics::GetWindowWidth(context);
        out->m_Height = (int32_t)qeGraphics::GetWindowHeight(context);
        out->m_Bgra.assign((size_t)out->m_Width * out->m_Height * 4, 0);
        qeGraphics::ReadPixels(context, 0, 0, out->m_Width, out->m_Height, out->m_Bgra.data(), (uint32_t)out->m_Bgra.size());
    }

    class GameTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            m_DebugFlagBefore = qeYlib::GetDebugFlag();
            QE_REQUIRE_DISPLAY();
            char cwd[4096];
            ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
            m_OldCwd = cwd;
            ASSERT_EQ(0, chdir(m_Dir.m_Path.c_str()));
            qeTest::WriteFile(m_Dir / "alsa.conf", "pcm.!default { type null }\n");
            static qeExtension::DescriptorStorage extension;
            qeExtension::ClearExtensions();
            qeEngine::RegisterAll();
            qeGraphics::InstallAdapter(qeGraphics::ADAPTER_FAMILY_NONE);
            qeExtension::AddExtensionDescriptor(&extension.m_Descriptor, sizeof(extension), "GameTest", 0, 0, 0, 0, 0,
                                                KeepDriversAtDelete);
        }

        void TearDown() override
        {
            if (!m_OldCwd.empty())
            {
                EXPECT_EQ(0, chdir(m_OldCwd.c_str()));
            }
            qeExtension::ClearExtensions();
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_USER_DEBUG);
            qeYlib::SetDebugFlag(m_DebugFlagBefore);
            qeHashEnableReverseHash(true);
        }

        // What the platform start-up of each executable does before anything
        // else reads the flag: the development engine keeps the library
        // debug flag on and records the texts of hashes. Undone when the
        // test ends.
        void StartUpAs(bool development)
        {
            qeYlib::SetDebugFlag(development);
            qeHashEnableReverseHash(development);
        }

        // The engine running the compiled game in `folder` with the project
        // settings given ("section.key=value"), or null (with a failure)
        // when it does not start.
        qeEngine::HEngine Start(const std::string& folder, const std::vector<std::string>& settings = {})
        {
            std::vector<std::string> args = {"qeengine"};
            for (const std::string& setting : settings)
                args.push_back("--config=" + setting);
            args.push_back(folder + "/game.projectc");
            std::vector<char*> argv;
            for (std::string& arg : args)
                argv.push_back(&arg[0]);
            argv.push_back(0);
            qeEngine::HEngine engine = qeEngine::New(0);
            if (!qeEngine::Init(engine, (int)args.size(), argv.data()))
            {
                ADD_FAILURE() << "the game in " << folder << " did not start";
                qeEngine::Delete(engine);
                return 0;
            }
            return engine;
        }

        void Frames(qeEngine::HEngine engine, int count)
        {
            for (int i = 0; i < count; ++i)
                qeEngine::Step(engine);
        }

        // The warnings and errors among the lines the capture has taken
        // since its last Take, one after the other.
        static std::string WarningsAndErrors(qeTest::LogCapture& log)
        {
            std::string lines;
            for (const std::string& line : log.Take())
                if (line.find("ERROR:") != std::string::npos || line.find("WARNING:") != std::string::npos)
                    lines += line;
            return lines;
        }

        qeTest::TempDir   m_Dir{"qe_engine_game"};
        qeTest::ScopedEnv m_HostFs{"QE_HOSTFS", 0};
        qeTest::ScopedEnv m_DataHome{"XDG_DATA_HOME", m_Dir.m_Path.c_str()};
        std::string       m_AlsaConfig = m_Dir / "alsa.conf";
        qeTest::ScopedEnv m_Alsa{"ALSA_CONFIG_PATH", m_AlsaConfig.c_str()};
        std::string       m_OldCwd;
        bool              m_DebugFlagBefore = true;
    };
}
