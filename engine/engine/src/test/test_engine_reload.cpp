// Every resource file of a running game reloaded with its own bytes while
// the components that use it are live: the engine runs the reload test game
// (src/test/projects/reload: a component of every kind, playing, animating
// and laying out text), reloads one file between frames, and runs frames
// again. Under the sanitizers a reload that frees what a live component
// still reads fails the row.
#include <gtest/gtest.h>
#include <qetest/display.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>

#include <qesdk/engine/engine.h>
#include <qesdk/extension/extension.h>
#include <qesdk/graphics/graphics_adapter.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/log.h>

#include "engine/engine_private.h"

#include <ctype.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{
    using namespace qeEngine;

    // While the window of a shutting-down engine is still open the graphics
    // drivers are kept loaded, so that their allocations stay visible to
    // the leak check.
    qeExtension::DescriptorStorage g_Extension;

    void KeepDriversAtDelete(qeExtension::InitParams*, const qeExtension::Event* event)
    {
        if (event->m_Event == qeExtension::EVENT_ID_ENGINE_DELETE)
            qeTest::KeepGraphicsDriversLoaded();
    }

    struct ReloadRow
    {
        const char* m_Path;
        const char* m_Disabled;   // why the row does not run yet, or null
    };

    // One engine per row: the game starts, runs, has the row's file
    // reloaded, and runs on.
    class EngineReloadTest : public ::testing::TestWithParam<ReloadRow>
    {
    protected:
        void SetUp() override
        {
            QE_REQUIRE_DISPLAY();
            char cwd[4096];
            ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
            m_OldCwd = cwd;
            ASSERT_EQ(0, chdir(m_Dir.m_Path.c_str()));
            // ALSA's "default" device drops what the sound system plays.
            qeTest::WriteFile(m_Dir / "alsa.conf", "pcm.!default { type null }\n");
            // The engine's own extensions (the game's scripts use their
            // modules) and one that keeps the drivers loaded.
            qeExtension::ClearExtensions();
            RegisterAll();
            qeGraphics::InstallAdapter(qeGraphics::ADAPTER_FAMILY_NONE);
            qeExtension::AddExtensionDescriptor(&g_Extension.m_Descriptor, sizeof(g_Extension), "ReloadTest", 0, 0, 0, 0, 0,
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
        }

        HEngine Start()
        {
            std::vector<std::string> args = {"qeengine", std::string(QE_RELOAD_TEST_GAME) + "/game.projectc"};
            std::vector<char*> argv;
            for (std::string& arg : args)
                argv.push_back(&arg[0]);
            argv.push_back(0);
            HEngine engine = New(0);
            if (!Init(engine, (int)args.size(), argv.data()))
            {
                ADD_FAILURE() << "the reload test game did not start";
                Delete(engine);
                return 0;
            }
            return engine;
        }

        void Frames(HEngine engine, int count)
        {
            for (int i = 0; i < count; ++i)
                Step(engine);
        }

        qeTest::TempDir   m_Dir{"qe_engine_reload"};
        qeTest::ScopedEnv m_HostFs{"QE_HOSTFS", 0};
        qeTest::ScopedEnv m_DataHome{"XDG_DATA_HOME", m_Dir.m_Path.c_str()};
        std::string       m_AlsaConfig = m_Dir / "alsa.conf";
        qeTest::ScopedEnv m_Alsa{"ALSA_CONFIG_PATH", m_AlsaConfig.c_str()};
        std::string       m_OldCwd;
    };

    // One row per compiled file of the game (the project file aside).
    const ReloadRow RELOAD_ROWS[] = {
        {"/art/white.texturec", 0},
        {"/art/white.texturesetc", 0},
        {"/art/box.spritec", 0},
        {"/art/ground.tilemapc", 0},
        {"/art/glow.particlefxc", 0},
        {"/art/particle.materialc", 0},
        {"/art/particle.spc", 0},
        {"/fonts/sans.ttf", 0},
        {"/fonts/sans.fontc", 0},
        {"/fonts/bank.glyph_bankc", 0},
        {"/fonts/bank.fontc", 0},
        {"/fonts/dynamic.labelc", 0},
        {"/fonts/bank.labelc", 0},
        {"/fonts/text.materialc", 0},
        {"/fonts/text.spc", 0},
        {"/main/hud.guic", 0},
        {"/main/hud.gui_scriptc", 0},
        {"/main/driver.scriptc", 0},
        {"/main/util.luac", 0},
        {"/main/tone.soundc", 0},
        {"/sounds/tone.wavc", 0},
        {"/main/body.collisionobjectc", 0},
        {"/main/floor.collisionobjectc", 0},
        {"/main/ground.collisionobjectc", 0},
        {"/main/crate.factoryc", 0},
        {"/main/crate.goc", 0},
        {"/main/world.goc", 0},
        {"/main/view.camerac", 0},
        {"/main/sun.lightc", 0},
        {"/meshes/quad.bufferc", 0},
        {"/meshes/quad.meshc", 0},
        {"/meshes/world.materialc", 0},
        {"/meshes/world_mesh.spc", 0},
        {"/models/arm.modelc", 0},
        {"/models/arm.rigscenec", 0},
        {"/models/rig.skeletonc", 0},
        {"/models/attached.meshsetc", 0},
        {"/models/anim.animationsetc", 0},
        {"/models/flat.materialc", 0},
        {"/models/model_red.spc", 0},
        {"/builtins/materials/sprite.materialc", 0},
        {"/builtins/materials/tile_map.materialc", 0},
        {"/builtins/materials/gui.materialc", 0},
        {"/builtins/render/default.render_scriptc", 0},
        {"/builtins/render/default.renderc", 0},
        {"/builtins/render/default.display_profilesc", 0},
        {"/main/main.collectionc", 0},
        {"/main/text.goc", 0},
        {"/main/body.goc", 0},
        {"/main/arm.goc", 0},
        {"/input/game.input_bindingc", 0},
    };

    TEST_P(EngineReloadTest, ReloadedWithItsOwnBytesUnderLiveComponents)
    {
        const ReloadRow& row = GetParam();
        if (row.m_Disabled)
            GTEST_SKIP() << row.m_Disabled;
        HEngine engine = Start();
        if (!engine)
            return;
        Frames(engine, 10);
        {
            qeTest::LogCapture log;
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(engine->m_Factory, row.m_Path, 0));
            Frames(engine, 10);
            std::string errors;
            for (const std::string& line : log.Take())
                if (line.find("ERROR:") != std::string::npos || line.find("WARNING:") != std::string::npos)
                    errors += line;
            EXPECT_EQ("", errors) << "logged after the reload";
        }
        EXPECT_TRUE(engine->m_Alive);
        Delete(engine);
    }

    void PrintTo(const ReloadRow& row, std::ostream* out)
    {
        *out << row.m_Path;
    }

    // The row's path as a test name: letters and digits, the rest '_'.
    std::string RowName(const ::testing::TestParamInfo<ReloadRow>& info)
    {
        std::string name;
        for (const char* c = info.param.m_Path + 1; *c; ++c)
            name += isalnum((unsigned char)*c) ? *c : '_';
        return name;
    }

    INSTANTIATE_TEST_SUITE_P(EveryFile, EngineReloadTest, ::testing::ValuesIn(RELOAD_ROWS), RowName);
}
