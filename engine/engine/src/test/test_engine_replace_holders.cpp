// Holders of what a replacement rebuilds (see test_engine_replace.h): users
// of a render target's colour while the render target loses it and gets it
// back; particle effects replaced from the state function of a play of
// them; GUI scenes under replaced display profiles; particle emitters over
// an atlas replaced and put back.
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

    QE_REPLACE_ROWS(HoldersTarget, TARGET_ROWS);

    // The box of gui/layouts.gui in its own description: blue, neither the
    // red of the "Wide" layout nor the green of the "Tall" one.
    constexpr Look OwnNodes() { return {INK, SHOWN, ANY, RED, WHOLE}; }

    // The state function (holders/state.lua) of a particle effect's play
    // replaces the effect: the effect's instances are rebuilt while the
    // function runs.
    const ReplaceRow HOLDERS_ROWS[] = {
        {"hold_state_particlefx", "/cases/hold_state.collection", "set", "/particles/red.particlefxc", "/particles/green.particlefxc", "",
         Red(), Green(), ""},
        {"hold_state_gui_particlefx", "/cases/hold_state_gui.collection", "set", "/particles/red.particlefxc",
         "/particles/green.particlefxc", "", Red(), Green(), ""},
        // The project's display profiles replaced by ones the GUI scene has
        // no layout for (none, or only "Other"), or that choose no layout:
        // the scene draws its own nodes, as it does when it starts under
        // them; and started under no profiles, it takes the "Wide" layout
        // when profiles that have it replace them.
        {"hold_display_profiles_none", "/cases/gui_layouts.collection", "set", "/gui/wide.display_profilesc",
         "/holders/none.display_profilesc", "/twin", Red(), OwnNodes(), "display.display_profiles=/gui/wide.display_profilesc"},
        {"hold_display_profiles_other", "/cases/gui_layouts.collection", "set", "/gui/wide.display_profilesc",
         "/holders/other.display_profilesc", "/twin", Red(), OwnNodes(), "display.display_profiles=/gui/wide.display_profilesc"},
        {"hold_display_profiles_manual", "/cases/gui_layouts.collection", "set", "/gui/wide.display_profilesc",
         "/holders/manual.display_profilesc", "/twin", Red(), OwnNodes(), "display.display_profiles=/gui/wide.display_profilesc"},
        {"hold_display_profiles_from_none", "/cases/gui_layouts.collection", "set", "/holders/none.display_profilesc",
         "/gui/wide.display_profilesc", "/twin", OwnNodes(), Red(), "display.display_profiles=/holders/none.display_profilesc"},
        // A GUI particle node's atlas, and a particle effect's, replaced and
        // put back; one node's effect has an emitter that is soon asleep (no
        // update fetches for it again) before one that plays on.
        {"hold_gui_particlefx_atlas", "/cases/gui_fx.collection", "atlas", "/art/red.texturesetc", "/art/green.texturec", "/twin", Red(),
         Green(), ""},
        {"hold_gui_particlefx_asleep_atlas", "/cases/hold_gui_fx_two.collection", "atlas", "/art/red.texturesetc", "/art/green.texturec",
         "/twin", Red(), Green(), ""},
        {"hold_particlefx_atlas", "/cases/particles_red.collection", "atlas", "/art/red.texturesetc", "/art/green.texturec", "/twin",
         Red(), Green(), ""},
    };
    QE_REPLACE_ROWS(Holders, HOLDERS_ROWS);
}
