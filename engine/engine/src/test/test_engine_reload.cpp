// Every resource file of a running game reloaded with its own bytes while
// the components that use it are live: the engine runs the reload test game
// (src/test/projects/reload: a component of every kind, playing, animating
// and laying out text), reloads one file between frames, and runs frames
// again. Under the sanitizers a reload that frees what a live component
// still reads fails the row.
#include "test_engine_game.h"

#include <qesdk/resource/resource.h>

#include <ctype.h>

#include <string>

namespace
{
    using namespace qeEngine;

    struct ReloadRow
    {
        const char* m_Path;
        const char* m_Disabled;   // why the row does not run yet, or null
    };

    // One engine per row: the game starts, runs, has the row's file
    // reloaded, and runs on.
    class EngineReloadTest : public qeEngineTest::GameTest, public ::testing::WithParamInterface<ReloadRow>
    {
    };

    // One row per compiled file of the game (the project file aside), in
    // groups that ctest runs side by side.
    // Textures, texture sets, sprites, tile maps and particle effects.
    const ReloadRow ART_ROWS[] = {
        {"/art/white.texturec", 0},
        {"/art/white.texturesetc", 0},
        {"/art/box.spritec", 0},
        {"/art/ground.tilemapc", 0},
        {"/art/glow.particlefxc", 0},
        {"/art/particle.materialc", 0},
        {"/art/particle.spc", 0},
    };

    // Font files, fonts, glyph banks, labels and the text material.
    const ReloadRow FONT_ROWS[] = {
        {"/fonts/sans.ttf", 0},
        {"/fonts/sans.fontc", 0},
        {"/fonts/bank.glyph_bankc", 0},
        {"/fonts/bank.fontc", 0},
        {"/fonts/builtin.fontc", 0},
        {"/fonts/dynamic.labelc", 0},
        {"/fonts/bank.labelc", 0},
        {"/fonts/text.materialc", 0},
        {"/fonts/text.spc", 0},
    };

    // The GUI, scripts, sounds, physics, factories, prototypes, the camera and the light.
    const ReloadRow OBJECT_ROWS[] = {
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
    };

    // Meshes and models.
    const ReloadRow MESH_ROWS[] = {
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
    };

    // The built-in materials and render files, the main collection and its prototypes, the input binding.
    const ReloadRow BUILTIN_ROWS[] = {
        {"/builtins/materials/sprite.materialc", 0},
        {"/builtins/materials/tile_map.materialc", 0},
        {"/builtins/materials/gui.materialc", 0},
        {"/builtins/fonts/text.materialc", 0},
        {"/builtins/fonts/gui_text.materialc", 0},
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
        HEngine engine = Start(QE_RELOAD_TEST_GAME);
        if (!engine)
            return;
        Frames(engine, 10);
        {
            qeTest::LogCapture log;
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(engine->m_Factory, row.m_Path, 0));
            Frames(engine, 10);
            EXPECT_EQ("", WarningsAndErrors(log)) << "logged after the reload";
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

    INSTANTIATE_TEST_SUITE_P(Art, EngineReloadTest, ::testing::ValuesIn(ART_ROWS), RowName);
    INSTANTIATE_TEST_SUITE_P(Fonts, EngineReloadTest, ::testing::ValuesIn(FONT_ROWS), RowName);
    INSTANTIATE_TEST_SUITE_P(Objects, EngineReloadTest, ::testing::ValuesIn(OBJECT_ROWS), RowName);
    INSTANTIATE_TEST_SUITE_P(Meshes, EngineReloadTest, ::testing::ValuesIn(MESH_ROWS), RowName);
    INSTANTIATE_TEST_SUITE_P(Builtins, EngineReloadTest, ::testing::ValuesIn(BUILTIN_ROWS), RowName);
}
