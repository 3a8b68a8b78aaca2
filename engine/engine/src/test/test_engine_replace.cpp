// Resources replaced by a script while what uses them draws (see
// test_engine_replace.h): red before a swap, green after it, unless a row
// says otherwise. One group of rows a ctest entry, so that they run side by
// side.
#include "test_engine_replace.h"

namespace qeReplaceTest
{
    TEST_P(EngineReplaceTest, UsersDrawTheNewContent)
    {
        RunBackAndForth(std::get<0>(GetParam()), std::get<1>(GetParam()));
    }

    void PrintTo(const ReplaceRow& row, std::ostream* out)
    {
        *out << row.m_Name;
    }

    std::string RowName(const ::testing::TestParamInfo<std::tuple<ReplaceRow, EngineKind>>& info)
    {
        return std::string(std::get<0>(info.param).m_Name) + (std::get<1>(info.param) == RELEASE ? "_release" : "_dev");
    }

    // name, collection, kind, path, with, twin, before, after, settings
    // text: GUI text and labels, their fonts, glyph banks, font files and materials
    const ReplaceRow TEXT_ROWS[] = {
        {"gui_text_font_material", "/cases/gui_text.collection", "set", "/fonts/paint_red.materialc", "/fonts/paint_green.materialc",
         "/twin", Red(), Green(), ""},
        {"gui_text_builtin_text_material", "/cases/gui_builtin_text.collection", "set", "/builtins/fonts/text.materialc",
         "/fonts/paint_green.materialc", "/twin", Red(), Green(), ""},
        {"gui_text_font", "/cases/gui_text.collection", "set", "/fonts/paint.fontc", "/fonts/paint_alt.fontc", "/twin", Red(), Green(), ""},
        {"gui_text_font_file", "/cases/gui_text.collection", "set", "/fonts/sans.ttf", "/fonts/bold.ttf", "/twin", Thin(), Bold(), ""},
        {"gui_text_glyph_bank_material", "/cases/gui_bank_text.collection", "set", "/fonts/paint_red.materialc",
         "/fonts/paint_green.materialc", "/twin", Red(), Green(), ""},
        {"gui_text_glyph_bank", "/cases/gui_bank_text.collection", "set", "/fonts/bank.glyph_bankc", "/fonts/small_bank.glyph_bankc",
         "/twin", Large(), Small(), ""},
        {"label_material", "/cases/label_paint.collection", "set", "/fonts/paint_red.materialc", "/fonts/paint_green.materialc", "/twin",
         Red(), Green(), ""},
        {"label_label", "/cases/label_red.collection", "set", "/fonts/red.labelc", "/fonts/green.labelc", "/twin", Red(), Green(), ""},
        {"label_font", "/cases/label_paint.collection", "set", "/fonts/paint.fontc", "/fonts/paint_small.fontc", "/twin", Large(), Small(),
         ""},
        {"label_font_file", "/cases/label_paint.collection", "set", "/fonts/sans.ttf", "/fonts/bold.ttf", "/twin", Thin(), Bold(), ""},
        {"label_glyph_bank", "/cases/label_bank.collection", "set", "/fonts/bank.glyph_bankc", "/fonts/small_bank.glyph_bankc", "/twin",
         Large(), Small(), ""},
    };
    QE_REPLACE_ROWS(Text, TEXT_ROWS);

    // GUI: scenes, their textures, texture sets, materials, particle effects, scripts and display profiles
    const ReplaceRow GUI_ROWS[] = {
        {"gui_scene", "/cases/gui_box.collection", "set", "/gui/box_red.guic", "/gui/box_green.guic", "/twin", Red(), Green(), ""},
        {"gui_texture_set", "/cases/gui_box.collection", "set", "/art/red.texturesetc", "/art/green.texturesetc", "/twin", Red(), Green(),
         ""},
        {"gui_atlas", "/cases/gui_box.collection", "atlas", "/art/red.texturesetc", "/art/green.texturec", "/twin", Red(), Green(), ""},
        {"gui_texture", "/cases/gui_picture.collection", "texture", "/art/red.texturec", "", "/twin", Red(), Green(), ""},
        {"gui_texture_file", "/cases/gui_picture.collection", "set", "/art/red.texturec", "/art/green.texturec", "/twin", Red(), Green(), ""},
        {"gui_scene_material", "/cases/gui_paint_box.collection", "set", "/paint/gui_red.materialc", "/paint/gui_green.materialc", "/twin",
         Red(), Green(), ""},
        {"gui_node_material", "/cases/gui_node_paint_box.collection", "set", "/paint/gui_red.materialc", "/paint/gui_green.materialc",
         "/twin", Red(), Green(), ""},
        {"gui_particlefx_scene", "/cases/gui_fx.collection", "set", "/gui/fx_red.guic", "/gui/fx_green.guic", "/twin", Red(), Green(), ""},
        {"gui_particlefx", "/cases/gui_fx.collection", "set", "/particles/red.particlefxc", "/particles/green.particlefxc", "/twin", Red(),
         Green(), ""},
        {"gui_particlefx_texture_set", "/cases/gui_fx.collection", "set", "/art/red.texturesetc", "/art/green.texturesetc", "/twin", Red(),
         Green(), ""},
        {"gui_script", "/cases/gui_scripted.collection", "set", "/gui/paint_red.gui_scriptc", "/gui/paint_green.gui_scriptc", "/twin",
         Red(), Green(), ""},
        {"gui_display_profiles", "/cases/gui_layouts.collection", "set", "/gui/wide.display_profilesc", "/gui/tall.display_profilesc",
         "/twin", Red(), Green(), "display.display_profiles=/gui/wide.display_profilesc"},
    };
    QE_REPLACE_ROWS(Gui, GUI_ROWS);

    // sprites, tile maps and particle effects
    const ReplaceRow SPRITE_ROWS[] = {
        {"sprite_sprite", "/cases/sprite_red.collection", "set", "/sprite/red.spritec", "/sprite/green.spritec", "/twin", Red(), Green(), ""},
        {"sprite_texture_set", "/cases/sprite_red.collection", "set", "/art/red.texturesetc", "/art/green.texturesetc", "/twin", Red(),
         Green(), ""},
        {"sprite_atlas", "/cases/sprite_red.collection", "atlas", "/art/red.texturesetc", "/art/green.texturec", "/twin", Red(), Green(), ""},
        {"sprite_texture", "/cases/sprite_red.collection", "texture", "/art/red.texturec", "", "/twin", Red(), Green(), ""},
        {"sprite_texture_region", "/cases/sprite_red.collection", "texture_region", "/art/red.texturec", "", "/twin", Red(), Green(), ""},
        {"sprite_material", "/cases/sprite_paint.collection", "set", "/paint/sprite_red.materialc", "/paint/sprite_green.materialc",
         "/twin", Red(), Green(), ""},
        {"tilemap_tile_map", "/cases/tilemap_red.collection", "set", "/tilemap/red.tilemapc", "/tilemap/green.tilemapc", "/twin", Red(),
         Green(), ""},
        {"tilemap_tile_source", "/cases/tilemap_red.collection", "set", "/art/tiles.texturesetc", "/art/green_tiles.texturesetc", "/twin",
         Red(), Green(), ""},
        {"tilemap_material", "/cases/tilemap_paint.collection", "set", "/paint/sprite_red.materialc", "/paint/sprite_green.materialc",
         "/twin", Red(), Green(), ""},
        {"particlefx_particlefx", "/cases/particles_red.collection", "set", "/particles/red.particlefxc", "/particles/green.particlefxc",
         "/twin", Red(), Green(), ""},
        {"particlefx_texture_set", "/cases/particles_red.collection", "set", "/art/red.texturesetc", "/art/green.texturesetc", "/twin",
         Red(), Green(), ""},
        {"particlefx_material", "/cases/particles_paint.collection", "set", "/paint/particle_red.materialc",
         "/paint/particle_green.materialc", "/twin", Red(), Green(), ""},
    };
    QE_REPLACE_ROWS(Sprites, SPRITE_ROWS);

    // meshes, models and lights: a mesh over its mesh file, buffer,
    // material and texture, in its own space and (the mesh file and
    // buffer) moved into the world; a model over its mesh set, rig
    // scene, model file, material, texture, skeleton and animation set
    // (the last two move a skinned square from the upper half of the
    // window to the lower); a lit model under a light that turns from
    // red to green.
    const ReplaceRow MESH_ROWS[] = {
        {"mesh_local_mesh", "/cases/mesh_local.collection", "set", "/meshes/red.meshc", "/meshes/green.meshc", "/twin", Red(), Green(), ""},
        {"mesh_world_mesh", "/cases/mesh_world.collection", "set", "/meshes/red_world.meshc", "/meshes/green_world.meshc", "/twin", Red(),
         Green(), ""},
        {"mesh_local_buffer", "/cases/mesh_local.collection", "buffer", "/meshes/red.bufferc", "/meshes/green.bufferc", "/twin", Red(),
         Green(), ""},
        {"mesh_world_buffer", "/cases/mesh_world.collection", "buffer", "/meshes/red.bufferc", "/meshes/green.bufferc", "/twin", Red(),
         Green(), ""},
        {"mesh_world_owned_buffer", "/cases/mesh_world.collection", "owned_buffer", "/meshes/red.bufferc", "/meshes/green.bufferc",
         "/twin", Red(), Green(), ""},
        {"mesh_material", "/cases/mesh_paint.collection", "set", "/meshes/paint_red.materialc", "/meshes/paint_green.materialc", "/twin",
         Red(), Green(), ""},
        {"mesh_texture", "/cases/mesh_texture.collection", "texture", "/art/red.texturec", "/art/red.texturec", "/twin", Red(), Green(),
         ""},
        {"model_meshset", "/cases/model_red.collection", "set", "/models/red.meshsetc", "/models/green.meshsetc", "/twin", Red(), Green(),
         ""},
        {"model_rigscene", "/cases/model_red.collection", "set", "/models/red.rigscenec", "/models/green.rigscenec", "/twin", Red(),
         Green(), ""},
        {"model_model", "/cases/model_red.collection", "set", "/models/red.modelc", "/models/green.modelc", "/twin", Red(), Green(), ""},
        {"model_material", "/cases/model_paint.collection", "set", "/models/paint_red.materialc", "/models/paint_green.materialc", "/twin",
         Red(), Green(), ""},
        {"model_texture", "/cases/model_texture.collection", "texture", "/art/red.texturec", "/art/red.texturec", "/twin", Red(), Green(),
         ""},
        {"model_skeleton", "/cases/model_up.collection", "set", "/models/up.skeletonc", "/models/down.skeletonc", "/twin", Only(TOP, RED),
         Only(BOTTOM, RED), ""},
        {"model_animationset", "/cases/model_anim.collection", "set", "/models/up.animationsetc", "/models/down.animationsetc", "/twin",
         Only(TOP, RED), Only(BOTTOM, RED), ""},
        {"light_light", "/cases/light_lit.collection", "set", "/lights/red.lightc", "/lights/green.lightc", "/twin", Red(), Green(), ""},
    };
    QE_REPLACE_ROWS(Meshes, MESH_ROWS);

    // The render prototype and what it holds (render/), and shader
    // programs rebuilt under the materials and compute programs of every
    // kind of user (programs/): each replacement program declares
    // uniforms the old one lacks before the ones the material sets, so
    // every location moves.
    const ReplaceRow RENDER_ROWS[] = {
        {"render_material", "/cases/render_sprites.collection", "set", "/render/paint_red.materialc", "/render/paint_green.materialc",
         "/twin", Red(), Green(), "bootstrap.render=/render/paint.renderc"},
        {"render_compute", "/cases/render_compute.collection", "set", "/render/fill_red.computec", "/render/fill_green.computec",
         "/twin", Red(), Green(), "bootstrap.render=/render/compute.renderc"},
        {"render_script", "/cases/render_sprites.collection", "set", "/render/red.render_scriptc", "/render/green.render_scriptc",
         "", Red(), Green(), "bootstrap.render=/render/red.renderc"},
        {"render_prototype", "/cases/render_sprites.collection", "set", "/render/red.renderc", "/render/paint_green.renderc",
         "/twin", Red(), Green(), "bootstrap.render=/render/red.renderc"},
        {"render_target", "/cases/render_sprites.collection", "set", "/render/small.render_targetc", "/render/large.render_targetc",
         "/twin", Red(), Green(), "bootstrap.render=/render/target.renderc"},
        {"spc_gui_text", "/cases/spc_text.collection", "set", "/programs/world_red.spc", "/programs/world_green.spc", "/twin", Red(), Green(), ""},
        {"spc_label", "/cases/spc_label.collection", "set", "/programs/world_red.spc", "/programs/world_green.spc", "/twin", Red(), Green(), ""},
        {"spc_gui_box", "/cases/spc_box.collection", "set", "/programs/world_red.spc", "/programs/world_green.spc", "/twin", Red(), Green(), ""},
        {"spc_sprite", "/cases/spc_sprite.collection", "set", "/programs/sprite_sampled_red.spc", "/programs/sprite_sampled_green.spc",
         "/twin", Red(), Green(), ""},
        {"spc_render_material", "/cases/render_sprites.collection", "set", "/render/paint.spc", "/render/paint_swapped.spc",
         "/twin", Red(), Green(), "bootstrap.render=/render/paint.renderc"},
        {"spc_compute", "/cases/render_compute.collection", "set", "/render/fill.spc", "/render/fill_swapped.spc",
         "/twin", Red(), Green(), "bootstrap.render=/render/compute.renderc"},
        {"spc_tile_map", "/cases/spc_tiles.collection", "set", "/programs/world_red.spc", "/programs/world_green.spc", "/twin", Red(), Green(), ""},
        {"spc_particle", "/cases/spc_particle.collection", "set", "/programs/world_red.spc", "/programs/world_green.spc", "/twin", Red(), Green(), ""},
        {"spc_mesh", "/cases/spc_mesh.collection", "set", "/programs/world_red.spc", "/programs/world_green.spc", "/twin", Red(), Green(), ""},
        {"spc_model", "/cases/spc_model.collection", "set", "/programs/world_red.spc", "/programs/world_green.spc", "/twin", Red(), Green(), ""},
    };
    QE_REPLACE_ROWS(Render, RENDER_ROWS);

    // Game objects, cameras and physics (go_, misc_camera, physics_). A
    // prototype's instances: placed, spawned by a factory or a collection
    // factory (the twin hangs under /anchor), in a proxy's collection.
    const ReplaceRow OBJECT_ROWS[] = {
        {"go_placed_prototype", "/cases/go_placed.collection", "set", "/objects/box.goc", "/objects/box_green.goc", "/twin", Red(),
         Green(), ""},
        {"go_factory_spawn_prototype", "/cases/go_factory.collection", "set", "/objects/box.goc", "/objects/box_green.goc", "/anchor",
         Red(), Green(), ""},
        {"go_collection_factory_spawn_prototype", "/cases/go_collection_factory.collection", "set", "/objects/box.goc",
         "/objects/box_green.goc", "/anchor", Red(), Green(), ""},
        {"go_proxy_collection_prototype", "/cases/go_proxy.collection", "set", "/objects/box.goc", "/objects/box_green.goc", "", Red(),
         Green(), ""},
        // Instances spawned, and deleted, in every frame, the frame of the swap among them.
        {"go_factory_respawn_prototype", "/cases/go_factory_respawn.collection", "set", "/objects/box.goc", "/objects/box_green.goc",
         "/twin", Red(), Green(), ""},
        {"go_collection_factory_respawn_prototype", "/cases/go_collection_factory_respawn.collection", "set", "/objects/box.goc",
         "/objects/box_green.goc", "/twin", Red(), Green(), ""},
        // Factories spawning afresh every frame; a proxy loading its
        // collection again and again (a loaded one keeps what it loaded).
        {"go_factory_spawns_new_prototype", "/cases/go_factory_respawn.collection", "set", "/objects/spawner.factoryc",
         "/objects/spawner_green.factoryc", "/twin", Red(), Green(), ""},
        {"go_collection_factory_spawns_new_collection", "/cases/go_collection_factory_respawn.collection", "set",
         "/objects/spawner.collectionfactoryc", "/objects/spawner_green.collectionfactoryc", "/twin", Red(), Green(), ""},
        {"go_proxy_loads_new_collection", "/cases/go_proxy_cycle.collection", "set", "/objects/level.collectionproxyc",
         "/objects/level_green.collectionproxyc", "", Red(), Green(), ""},
        // The new camera shows twice as much: the green square beside the red.
        {"misc_camera", "/cases/misc_camera.collection", "set", "/misc/near.camerac", "/misc/far.camerac", "", Red(), In(WHOLE, GREEN),
         ""},
        // Rays find the wall where the new shape puts it.
        {"physics_2d_collision_object", "/cases/physics_wall.collection", "set", "/physics/wall.collisionobjectc",
         "/physics/wall_moved.collisionobjectc", "/twin", Red(), Green(), ""},
        {"physics_3d_collision_object", "/cases/physics_wall.collection", "set", "/physics/wall.collisionobjectc",
         "/physics/wall_moved.collisionobjectc", "/twin", Red(), Green(), "physics.type=3D"},
    };
    QE_REPLACE_ROWS(Objects, OBJECT_ROWS);

    // Sounds, scripts, modules and the input binding. Sound: red or green
    // by the data a new play gets, shown only while the looping sound plays
    // on. A replaced ".soundc" takes effect when
    // it is loaded again: the loop plays on and new plays keep the tone.
    const ReplaceRow MISC_ROWS[] = {
        {"misc_sound_data", "/cases/misc_sound_data.collection", "sound", "/sounds/tone.wavc", "/sounds/other.wavc", "", Red(), Green(),
         ""},
        {"misc_sound_data_streamed", "/cases/misc_sound_data.collection", "sound", "/sounds/tone.wavc", "/sounds/other.wavc", "", Red(),
         Green(), "sound.stream_enabled=1 sound.stream_preload_size=1024 sound.stream_chunk_size=1024"},
        {"misc_sound", "/cases/misc_sound_data.collection", "set", "/misc/tone.soundc", "/misc/tone_other.soundc", "", Red(), Red(), ""},
        // A game object's script; a module its script requires every frame;
        // the game binding, with text typed all along.
        {"misc_script", "/cases/misc_script.collection", "set", "/misc/paint.scriptc", "/misc/paint_green.scriptc", "/twin", Red(), Green(),
         ""},
        {"misc_lua_module", "/cases/misc_module.collection", "set", "/misc/colour.luac", "/misc/colour_green.luac", "/twin", Red(), Green(),
         ""},
        {"misc_input_binding", "/cases/misc_input.collection", "set", "/misc/type_red.input_bindingc", "/misc/type_green.input_bindingc",
         "/twin", Red(), Green(), "input.game_binding=/misc/type_red.input_bindingc", "x"},
    };
    QE_REPLACE_ROWS(Misc, MISC_ROWS);

    // Replacements made by the script that the replacement rebuilds (self/):
    // an object's script replacing the object's own prototype or the
    // script itself, a script replacing the main collection or the
    // proxy's collection it lives in, a GUI script its own scene or its
    // object's prototype, the render script itself or its prototype. Each
    // goes on using its instance and object (or nodes) for the rest of
    // the callback. And a proxy's collection replaced from outside it.
    const ReplaceRow SELF_ROWS[] = {
        {"self_prototype", "/cases/self_prototype.collection", "set", "/self/box.goc", "/self/box_green.goc", "", Red(), Green(), ""},
        {"self_timer_prototype", "/cases/self_timer_prototype.collection", "set", "/self/timed_box.goc", "/self/timed_box_green.goc", "",
         Red(), Green(), ""},
        {"self_script", "/cases/self_script.collection", "set", "/self/paint_red.scriptc", "/self/paint_green.scriptc", "", Red(),
         Green(), ""},
        {"self_main_collection", "/cases/self_main.collection", "set", "/cases/self_main.collectionc",
         "/cases/self_main_green.collectionc", "", Red(), Green(), ""},
        {"self_proxy_collection", "/cases/self_proxy.collection", "set", "/self/level.collectionc", "/self/level_green.collectionc", "",
         Red(), Green(), "replace.forward=level:/user#script"},
        {"self_gui_scene", "/cases/self_gui.collection", "set", "/self/red.guic", "/self/green.guic", "", Red(), Green(),
         "replace.forward=/user#gui"},
        {"self_gui_prototype", "/cases/self_gui.collection", "set", "/self/gui.goc", "/self/gui_green.goc", "", Red(), Green(),
         "replace.forward=/user#gui"},
        {"self_render_script", "/cases/self_render.collection", "set", "/self/red.render_scriptc", "/self/green.render_scriptc", "",
         Red(), Green(), "bootstrap.render=/self/red.renderc replace.forward=@render:"},
        {"self_render_prototype", "/cases/self_render.collection", "set", "/self/red.renderc", "/self/green.renderc", "", Red(),
         Green(), "bootstrap.render=/self/red.renderc replace.forward=@render:"},
        {"self_proxy_collection_from_outside", "/cases/go_proxy.collection", "set", "/objects/level.collectionc",
         "/objects/level_green.collectionc", "", Red(), Green(), ""},
    };
    QE_REPLACE_ROWS(Self, SELF_ROWS);
}
