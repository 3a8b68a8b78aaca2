// Holders of what a replacement rebuilds (see test_engine_replace.h): users
// of a render target's colour while the render target loses it and gets it
// back; particle effects replaced from the state function of a play of them.
#include "test_engine_replace.h"

namespace qeReplaceTest
{
    // name, collection, kind, path, with, twin, before, after, settings
    //
    // A mesh's texture unit, a model's material sampler and a GUI scene's
    // texture naming the render target that the render script clears red.
    // While the render target has no colour the render script clears the
    // window green (what the users draw then is not judged); they draw the
    // new colour once it is back. The last row's render target has no
    // colour when the mesh loads.
    const ReplaceRow TARGET_ROWS[] = {
        {"hold_target_mesh", "/cases/hold_target_mesh.collection", "set", "/holders/off.render_targetc", "/holders/depth.render_targetc",
         "/twin", Red(), In(WHOLE, GREEN), "bootstrap.render=/holders/target.renderc"},
        {"hold_target_model", "/cases/hold_target_model.collection", "set", "/holders/off.render_targetc", "/holders/depth.render_targetc",
         "/twin", Red(), In(WHOLE, GREEN), "bootstrap.render=/holders/target.renderc"},
        {"hold_target_gui", "/cases/hold_target_gui.collection", "set", "/holders/off.render_targetc", "/holders/depth.render_targetc",
         "/twin", Red(), In(WHOLE, GREEN), "bootstrap.render=/holders/target.renderc"},
        {"hold_bare_target_mesh", "/cases/hold_bare_target_mesh.collection", "set", "/holders/bare.render_targetc",
         "/holders/off.render_targetc", "/twin", In(WHOLE, GREEN), Red(), "bootstrap.render=/holders/bare.renderc"},
    };

    // One engine a process for these rows: the graphics back end keeps the
    // GL entry point it makes a render target without colour with
    // (glReadBuffer) from the first context of the process, and with Mesa
    // that pointer dies with the first engine's display.
#define QE_HOLDERS_ALONE(group, index, engine)                                                                                  \
    INSTANTIATE_TEST_SUITE_P(group, EngineReplaceTest,                                                                        \
                             ::testing::Combine(::testing::Values(TARGET_ROWS[index]), ::testing::Values(engine)), RowName)
    QE_HOLDERS_ALONE(HoldersTargetMeshRelease, 0, RELEASE);
    QE_HOLDERS_ALONE(HoldersTargetMeshDev, 0, DEVELOPMENT);
    QE_HOLDERS_ALONE(HoldersTargetModelRelease, 1, RELEASE);
    QE_HOLDERS_ALONE(HoldersTargetModelDev, 1, DEVELOPMENT);
    QE_HOLDERS_ALONE(HoldersTargetGuiRelease, 2, RELEASE);
    QE_HOLDERS_ALONE(HoldersTargetGuiDev, 2, DEVELOPMENT);
    QE_HOLDERS_ALONE(HoldersBareTargetMeshRelease, 3, RELEASE);
    QE_HOLDERS_ALONE(HoldersBareTargetMeshDev, 3, DEVELOPMENT);
#undef QE_HOLDERS_ALONE

    // The state function (holders/state.lua) of a particle effect's play
    // replaces the effect: the effect's instances are rebuilt while the
    // function runs.
    const ReplaceRow HOLDERS_ROWS[] = {
        {"hold_state_particlefx", "/cases/hold_state.collection", "set", "/particles/red.particlefxc", "/particles/green.particlefxc", "",
         Red(), Green(), ""},
        {"hold_state_gui_particlefx", "/cases/hold_state_gui.collection", "set", "/particles/red.particlefxc",
         "/particles/green.particlefxc", "", Red(), Green(), ""},
    };
    QE_REPLACE_ROWS(Holders, HOLDERS_ROWS);
}
