-- The replacement generator's plan: a seed turned into a list of steps,
-- each "in the first callback of KIND (of WHO) at or after frame FRAME, do
-- ACTION on TARGET with VARIANT (DAMAGE)". Plain Lua, with nothing of the
-- engine's, so that the same seed gives the same steps on any engine (and
-- under a bare luajit). Every random number comes from one Park-Miller
-- generator: x' = 16807 x mod (2^31 - 1); each product stays below 2^46,
-- exact in LuaJIT's doubles.
local M = {}

M.FIRST = 10     -- the frame of the first planned step: the game has started
M.WAIT = 60      -- frames a step waits for a callback of its kind before it is skipped
M.RANDOM_STEPS = 40
M.SHAPES_PER_SEED = 12
-- Shapes that touch the main collection: a seed in MAIN_SHAPES_EVERY takes
-- them all (and the rest of its shapes at random), so that they meet.
M.MAIN_SHAPES = {"squad_init_replaces_main", "level_final_replaces_main", "level_reloaded_final_replaces_main",
                 "failed_init_of_a_new_main"}
M.MAIN_SHAPES_EVERY = 3
-- A shape's replacement given damaged bytes instead: one in DAMAGED_SHAPE_SETS.
M.DAMAGED_SHAPE_SETS = 12
-- Frames at which the game types "x" itself (sys.queue_key_press): one in
-- TYPE_EVERY, from a frame of the seed's.
M.TYPE_EVERY = 4

local MODULUS = 2147483647

-- A generator of whole numbers from the seed (any whole number).
local function generator(seed)
    local state = seed % (MODULUS - 1) + 1
    local g = {}
    -- 0 .. n - 1
    function g.below(n)
        state = state * 16807 % MODULUS
        return state % n
    end
    function g.pick(list)
        return list[g.below(#list) + 1]
    end
    return g
end

-- What a step may replace: the compiled path, the files whose bytes
-- replace it (its own first), and how ("set": resource.set with the bytes,
-- also reloaded from its file on the development engine; "atlas":
-- resource.set_atlas with a one-frame atlas of the texture named;
-- "texture": resource.set_texture with an image of that colour, or a
-- region of it; "sound": resource.set_sound with the data's bytes;
-- "buffer": resource.set_buffer). A `rare` entry is picked a third as often.
M.TARGETS = {
    -- prototypes: fewer and more components (the self-referring one only in
    -- its shape)
    {path = "/gen/actor.goc", variants = {"/gen/actor.goc", "/gen/actor_fewer.goc", "/gen/actor_more.goc"}},
    {path = "/gen/actor.goc", variants = {"/gen/actor_self.goc", "/gen/actor_cycle.goc", "/gen/actor_cycle_cf.goc"}, rare = true},
    {path = "/gen/other.goc", variants = {"/gen/other.goc", "/gen/actor_fewer.goc", "/gen/actor_more.goc"}},
    {path = "/gen/panel_other.goc", variants = {"/gen/panel_other.goc", "/gen/panel.goc", "/gen/actor_more.goc"}},
    {path = "/gen/keeper.goc", variants = {"/gen/keeper.goc", "/gen/keeper_more.goc"}},
    -- collections: the main one, a level a proxy loads, a collection
    -- factory's, each by one of the same name and one of another
    {path = "/cases/gen.collectionc", variants = {"/cases/gen.collectionc", "/cases/gen_same.collectionc", "/cases/gen_renamed.collectionc"}},
    {path = "/gen/level.collectionc", variants = {"/gen/level.collectionc", "/gen/level_same.collectionc", "/gen/level_renamed.collectionc"}},
    {path = "/gen/squad.collectionc", variants = {"/gen/squad.collectionc", "/gen/squad_renamed.collectionc"}},
    {path = "/gen/level.collectionproxyc", variants = {"/gen/level.collectionproxyc", "/gen/level_same.collectionproxyc"}},
    {path = "/gen/actor.factoryc", variants = {"/gen/actor.factoryc", "/gen/other.factoryc"}},
    {path = "/gen/squad.collectionfactoryc", variants = {"/gen/squad.collectionfactoryc", "/gen/squad_renamed.collectionfactoryc"}},
    -- scripts, the GUI scene and its script, the render prototype and script
    {path = "/gen/actor.scriptc", variants = {"/gen/actor.scriptc", "/gen/actor_alt.scriptc"}},
    {path = "/gen/level.scriptc", variants = {"/gen/level.scriptc", "/gen/level_alt.scriptc"}},
    {path = "/gen/hud.guic", variants = {"/gen/hud.guic", "/gen/hud_green.guic"}},
    {path = "/gen/hud.gui_scriptc", variants = {"/gen/hud.gui_scriptc", "/gen/hud_alt.gui_scriptc"}},
    {path = "/gen/gen.renderc", variants = {"/gen/gen.renderc", "/gen/gen_other.renderc"}},
    {path = "/gen/gen.render_scriptc", variants = {"/gen/gen.render_scriptc", "/gen/gen_alt.render_scriptc"}},
    -- materials, shader programs (with constants of other types) and
    -- compute programs
    {path = "/paint/sprite_red.materialc", variants = {"/paint/sprite_red.materialc", "/paint/sprite_green.materialc"}},
    {path = "/paint/gui_red.materialc", variants = {"/paint/gui_red.materialc", "/paint/gui_green.materialc"}},
    {path = "/paint/particle_red.materialc", variants = {"/paint/particle_red.materialc", "/paint/particle_green.materialc"}},
    {path = "/fonts/paint_red.materialc", variants = {"/fonts/paint_red.materialc", "/fonts/paint_green.materialc"}},
    {path = "/models/paint_red.materialc", variants = {"/models/paint_red.materialc", "/models/paint_green.materialc"}},
    {path = "/constants/paint.materialc", variants = {"/constants/paint.materialc", "/render/paint_green.materialc"}},
    {path = "/constants/sprite_tint.spc", variants = {"/constants/sprite_tint.spc", "/constants/sprite_matrix.spc",
                                                      "/constants/sprite_tint2.spc", "/constants/sprite_array.spc",
                                                      "/constants/sprite_other_red.spc", "/constants/sprite_hidden.spc"}},
    {path = "/constants/paint_tint.spc", variants = {"/constants/paint_tint.spc", "/constants/paint_other_green.spc"}},
    {path = "/constants/world_tint.spc", variants = {"/constants/world_tint.spc", "/constants/world_other_green.spc"}},
    {path = "/constants/model_sampled.spc", variants = {"/constants/model_sampled.spc", "/constants/model_other_green.spc"}},
    {path = "/programs/world_red.spc", variants = {"/programs/world_red.spc", "/programs/world_green.spc"}},
    {path = "/constants/fill.spc", variants = {"/constants/fill.spc", "/constants/blank_green.spc", "/constants/blank_red.spc",
                                               "/constants/fill_matrix.spc"}},
    {path = "/constants/fill.computec", variants = {"/constants/fill.computec", "/render/fill_green.computec"}},
    -- render targets with and without colour
    {path = "/holders/off.render_targetc", variants = {"/holders/off.render_targetc", "/holders/depth.render_targetc",
                                                       "/render/large.render_targetc"}},
    -- fonts, font files, glyph banks
    {path = "/fonts/paint.fontc", variants = {"/fonts/paint.fontc", "/fonts/paint_alt.fontc", "/fonts/paint_small.fontc"}},
    {path = "/gen/words.fontc", variants = {"/gen/words.fontc", "/gen/words_bold.fontc"}},
    {path = "/fonts/sans.ttf", variants = {"/fonts/sans.ttf", "/fonts/bold.ttf"}},
    {path = "/fonts/bank.glyph_bankc", variants = {"/fonts/bank.glyph_bankc", "/fonts/small_bank.glyph_bankc",
                                                   "/banks/large.glyph_bankc", "/banks/empty.glyph_bankc", "/gen/two.glyph_bankc"}},
    -- atlases and textures
    {path = "/art/red.texturesetc", variants = {"/art/red.texturesetc", "/art/green.texturesetc"}},
    {path = "/art/red.texturesetc", how = "atlas", variants = {"/art/green.texturec", "/art/red.texturec"}},
    {path = "/objects/red.texturesetc", variants = {"/objects/red.texturesetc", "/objects/green.texturesetc"}},
    {path = "/art/red.texturec", how = "texture", variants = {"green", "red", "region"}},
    {path = "/art/red.texturec", variants = {"/art/red.texturec", "/art/green.texturec"}},
    -- components' own files
    {path = "/sprite/paint.spritec", variants = {"/sprite/paint.spritec", "/sprite/green.spritec"}},
    {path = "/objects/red.spritec", variants = {"/objects/red.spritec", "/objects/green.spritec"}},
    {path = "/tilemap/red.tilemapc", variants = {"/tilemap/red.tilemapc", "/tilemap/green.tilemapc"}},
    {path = "/models/red.modelc", variants = {"/models/red.modelc", "/models/green.modelc"}},
    {path = "/meshes/red.meshc", variants = {"/meshes/red.meshc", "/meshes/green.meshc"}},
    -- a mesh's vertex buffer, by its own bytes and another's, or by
    -- resource.set_buffer of its own data ("same") or of a buffer of
    -- another element count ("fewer"); a model's rig scene and mesh set
    {path = "/meshes/red.bufferc", variants = {"/meshes/red.bufferc", "/meshes/green.bufferc"}},
    {path = "/meshes/red.bufferc", how = "buffer", variants = {"same", "fewer"}},
    {path = "/models/red.rigscenec", variants = {"/models/red.rigscenec", "/models/green.rigscenec"}},
    {path = "/models/red.meshsetc", variants = {"/models/red.meshsetc", "/models/green.meshsetc"}},
    {path = "/fonts/paint.labelc", variants = {"/fonts/paint.labelc", "/fonts/bank.labelc"}},
    {path = "/lights/red.lightc", variants = {"/lights/red.lightc", "/lights/green.lightc"}},
    -- particle effects, display profiles, sounds
    {path = "/particles/red.particlefxc", variants = {"/particles/red.particlefxc", "/particles/green.particlefxc"}},
    {path = "/gen/storm.particlefxc", variants = {"/gen/storm.particlefxc", "/gen/storm_alt.particlefxc"}},
    {path = "/gui/wide.display_profilesc", variants = {"/gui/wide.display_profilesc", "/gui/tall.display_profilesc",
                                                       "/holders/none.display_profilesc", "/holders/other.display_profilesc",
                                                       "/holders/manual.display_profilesc"}},
    {path = "/misc/tone.soundc", variants = {"/misc/tone.soundc", "/misc/tone_other.soundc"}},
    {path = "/sounds/tone.wavc", how = "sound", variants = {"/sounds/other.wavc", "/sounds/tone.wavc"}},
}

-- The callbacks a random step may wait for: a kind and whose (nil: any).
-- "level" callbacks are those of a level's objects: init when a proxy
-- loads it, final when it is unloaded; "squad" those of a collection
-- factory's spawn; "proxy" the driver's on_message for proxy_loaded and
-- proxy_unloaded.
M.PLACES = {
    {"update", "driver"}, {"update"}, {"on_message"}, {"init"}, {"final"}, {"on_input"}, {"on_reload"},
    {"gui init"}, {"gui final"}, {"gui update"}, {"gui on_message"}, {"gui on_input"},
    {"render update"}, {"particle state"}, {"init", "squad"}, {"init", "level"}, {"final", "level"},
    {"update", "level"}, {"on_message", "proxy"},
    {"gui on_reload"}, {"render init"}, {"render on_message"}, {"fixed_update"}, {"late_update"},
}

-- Variants whose references close a cycle back to the resource they
-- replace: directly (a factory of the prototype itself), or through a
-- prototype loaded with the game (the driver's factory "cyc" loads
-- /gen/cyc_b.goc, whose factory makes /gen/actor.go). Each must be refused.
M.CYCLIC = {["/gen/actor_self.goc"] = true, ["/gen/actor_cycle.goc"] = true, ["/gen/actor_cycle_cf.goc"] = true}

-- Objects a random step deletes or spawns, the proxy's messages, and a
-- callback that raises.
local OBJECT_STEPS = {
    {"delete", "spawned"}, {"delete", "squad"}, {"delete", "/actor2"}, {"delete", "/other1"}, {"delete", "/panel2"},
    {"spawn", "actors"}, {"spawn", "squad"},
    {"proxy", "level", "unload"}, {"proxy", "level", "load"}, {"proxy", "level", "enable"},
    {"raise", ""}, {"fx", "/driver#storm", "play"}, {"fx", "/driver#storm", "stop"}, {"fx", "/fx#fx", "stop"},
    {"fx", "/fx#fx", "play"},
}

-- "Shapes": short sequences of steps that set up one way of replacing from
-- inside a callback; each step waits for the one before it (`after`) and
-- the last logs "gen: shape NAME" when it runs. V picks a variant of the
-- step's target (not its own bytes where it has others); V2 another one.
local V, V2 = {}, {}
M.SHAPES = {
    -- an object's script replaces its own prototype from on_message for a
    -- message to the whole object (every component gets it)
    {"message_to_the_object", {"update", "driver", "post", "/actor1", "poke"}, {"on_message", "poked", "set", "/gen/actor.goc", V}},
    -- from on_input (the objects take input focus in init)
    {"input", {"on_input", "actor", "set", "/gen/actor.goc", V}},
    -- from on_reload, once their shared script was replaced: their own
    -- prototype, or that of another object the reload walk has not reached
    {"script_reloaded", {"update", "driver", "set", "/gen/actor.scriptc", "/gen/actor_alt.scriptc"},
                        {"on_reload", "actor", "set", "/gen/actor.goc", V}},
    {"reload_replaces_another", {"update", "driver", "set", "/gen/actor.scriptc", "/gen/actor.scriptc"},
                                {"on_reload", "actor", "set", "/gen/other.goc", V}},
    -- a GUI scene's init, run again because its shared scene was replaced,
    -- replaces the prototype of another object of that scene
    {"gui_init_replaces_another", {"update", "driver", "set", "/gen/hud.guic", V},
                                  {"gui init", "panel", "set", "/gen/panel_other.goc", V}},
    -- init of a loaded level, final of an unloaded one
    {"init_of_a_loaded_level", {"update", "driver", "proxy", "level", "unload"}, {"init", "level", "set", "/gen/actor.goc", V}},
    {"final_of_an_unloaded_level", {"update", "driver", "proxy", "level", "unload"}, {"final", "level", "set", "/gen/actor.goc", V}},
    -- final of a deleted object
    {"final_of_a_deleted_object", {"update", "driver", "delete", "spawned"}, {"final", "deleted", "set", "/gen/actor.goc", V}},
    -- GUI: a message, input, final
    {"gui_message", {"update", "driver", "post", "/panel#hud", "poke"}, {"gui on_message", "poked", "set", "/gen/panel_other.goc", V}},
    {"gui_input", {"gui on_input", "panel", "set", "/gen/hud.guic", V}},
    {"gui_final", {"update", "driver", "delete", "/panel2"}, {"gui final", "deleted", "set", "/gen/panel_other.goc", V}},
    -- the same, and the GUI scene replaced in the next frame
    {"gui_final_then_scene", {"update", "driver", "delete", "/panel2"}, {"gui final", "deleted", "set", "/gen/panel_other.goc", V},
                             {"update", "driver", "set", "/gen/hud.guic", "/gen/hud_green.guic", 1}},
    -- the final a replacement runs replaces again; the final of a record
    -- retired by its own script's replacement replaces again; the init a
    -- replacement runs replaces again, or spawns another of its prototype
    {"old_final_replaces_again", {"update", "driver", "set", "/gen/actor.goc", V}, {"final", "actor", "set", "/gen/actor.goc", V2}},
    {"retired_final_replaces_again", {"update", "driver", "post", "/actor1", "poke"},
                                     {"on_message", "poked", "set", "/gen/actor.goc", V}, {"final", "actor", "set", "/gen/actor.goc", V2}},
    {"new_init_replaces_again", {"update", "driver", "set", "/gen/actor.goc", V}, {"init", "actor", "set", "/gen/actor.goc", V2}},
    {"new_init_spawns", {"update", "driver", "set", "/gen/actor.goc", V}, {"init", "actor", "spawn", "actors"}},
    -- input focus taken in init reaches the rebuilt object
    {"focus_taken_in_init", {"update", "driver", "set", "/gen/actor.goc", V}, {"on_input", "actor", "nothing", "", ""}},
    -- a level replaced from outside any walk (the render script's update,
    -- or a reload of its file), whose old objects' final replaces the main
    -- collection
    {"level_final_replaces_main", {"render update", nil, "set", "/gen/level.collectionc", V},
                                  {"final", "level", "set", "/cases/gen.collectionc", V}},
    {"level_reloaded_final_replaces_main", {"update", "driver", "reload", "/gen/level.collectionc", ""},
                                           {"final", "level", "set", "/cases/gen.collectionc", V}},
    -- a level replaces itself from inside (an object's update, the init of
    -- an object its prototype's replacement rebuilt), its /player holding
    -- input focus from init to final; by one of another name, posting
    -- to "#" and "." after it
    {"level_replaces_itself", {"update", "level", "set", "/gen/level.collectionc", "/gen/level_same.collectionc"}},
    {"level_replaces_itself_from_rebuilt_init", {"update", "driver", "set", "/gen/keeper.goc", V},
                                                {"init", "level", "set", "/gen/level.collectionc", "/gen/level_same.collectionc"}},
    {"level_renamed_by_itself", {"update", "level", "set", "/gen/level.collectionc", "/gen/level_renamed.collectionc"}},
    -- a collection factory's spawn replaces the main collection from init
    {"squad_init_replaces_main", {"update", "driver", "spawn", "squad"}, {"init", "squad", "set", "/cases/gen.collectionc", V}},
    -- the new main collection's init fails (a script's init raises) after
    -- another of its inits replaced a prototype of its objects
    {"failed_init_of_a_new_main", {"update", "driver", "reload", "/cases/gen.collectionc", ""},
                                  {"init", "actor", "set", "/gen/actor.goc", V}, {"init", "actor", "raise", ""}},
    -- a prototype replaced by one whose factory names it, or whose
    -- factory or collection factory makes a prototype loaded already whose
    -- factory names it: each refused
    {"self_referring_prototype", {"update", "driver", "set", "/gen/actor.goc", "/gen/actor_self.goc"}},
    {"cycle_through_a_loaded_prototype", {"update", "driver", "set", "/gen/actor.goc", "/gen/actor_cycle.goc"},
                                         {"init", "level", "set", "/gen/actor.goc", "/gen/actor_cycle_cf.goc"}},
    -- a level's script that replaced its own level goes on: posts to "."
    -- and "#" (which reach the new level's keeper once it ran init) and to
    -- an id the new level lacks; spawns into it; `go` calls on its own
    -- object; posts, then replaces the waiting level again and posts again
    {"old_level_goes_on", {"update", "level", "set", "/gen/level.collectionc", V}, {"update", "level", "level_posts", ""},
                          {"update", "level", "level_spawns", ""}, {"update", "level", "level_go", ""}},
    {"old_level_posts_twice", {"update", "level", "set", "/gen/level.collectionc", V}, {"update", "level", "level_posts", ""},
                              {"update", "level", "set", "/gen/level.collectionc", V2}, {"update", "level", "level_posts", ""}},
    -- a kid that a level's keeper spawns with its collection factory
    -- replaces the level from its init; the keeper then posts to the ids
    -- the spawn returned and to an id the new level lacks
    {"spawn_replaces_level_then_posts", {"update", "level", "level_squad_posts", ""},
                                        {"init", "kid", "set", "/gen/level.collectionc", V}},
    -- an effect of looping emitters played, stopped, and its file replaced
    -- while its particles live, every four frames
    {"effect_storm", storm = 14},
    -- a font file replaced frame after frame (junk now and then) while a
    -- large font makes new glyphs
    {"font_file_every_frame", {"update", "driver", "set", "/fonts/sans.ttf", "/fonts/sans.ttf"},
                              {"update", "driver", "set", "/fonts/sans.ttf", "/fonts/bold.ttf", 1},
                              {"update", "driver", "set", "/fonts/sans.ttf", "/fonts/sans.ttf", 2, {cut = 3}},
                              {"update", "driver", "set", "/fonts/sans.ttf", "/fonts/bold.ttf", 3},
                              {"update", "driver", "set", "/fonts/sans.ttf", "/fonts/sans.ttf", 4}},
    -- the same until the game exits, with new text in the large font every
    -- frame (its glyphs made on the job thread), junk every seventh time
    {"font_file_until_exit", at_end = 14},
    -- more distinct glyphs than a fixed cache has cells, for a few frames
    {"glyph_cache_full", {"update", "driver", "text", "/words#latin", "latin"}, {"update", "driver", "text", "/words#latin", "", 3}},
    -- a replacement of a prototype made again from every init it runs
    {"init_chain", {"update", "driver", "set", "/gen/actor.goc", V}, {"init", "actor", "set", "/gen/actor.goc", V2},
                   {"init", "actor", "set", "/gen/actor.goc", V}, {"init", "actor", "set", "/gen/actor.goc", V2},
                   {"init", "actor", "set", "/gen/actor.goc", V}, {"init", "actor", "set", "/gen/actor.goc", V2},
                   {"init", "actor", "set", "/gen/actor.goc", V}, {"init", "actor", "set", "/gen/actor.goc", V2},
                   {"init", "actor", "set", "/gen/actor.goc", V}, {"init", "actor", "set", "/gen/actor.goc", V2},
                   {"init", "actor", "set", "/gen/actor.goc", V}},
}

for _, shape in ipairs(M.SHAPES) do
    for i = 0, (shape.storm or 0) - 1 do
        local variant = i % 2 == 0 and "/gen/storm_alt.particlefxc" or "/gen/storm.particlefxc"
        shape[#shape + 1] = {"update", "driver", "fx", "/driver#storm", "play", 4 * i}
        shape[#shape + 1] = {"update", "driver", "fx", "/driver#storm", "stop", 4 * i + 1}
        shape[#shape + 1] = {"update", "driver", "set", "/gen/storm.particlefxc", variant, 4 * i + 2}
    end
    if shape[1] == "font_file_until_exit" then
        for i = 0, shape.at_end - 1 do
            local junk = i % 7 == 6 and {cut = 5} or nil
            shape[#shape + 1] = {"update", "driver", "set", "/fonts/sans.ttf", i % 2 == 0 and "/fonts/sans.ttf" or "/fonts/bold.ttf", i, junk}
            shape[#shape + 1] = {"update", "driver", "text", "/words#label", "words", i}
        end
    end
end

local function target_named(path)
    for _, target in ipairs(M.TARGETS) do
        if target.path == path and not target.how and not target.rare then
            return target
        end
    end
end

-- A variant of the target other than its own bytes (its first), or, where
-- `not_this` is given, other than that one too when it can.
local function other_variant(g, path, not_this)
    local target = target_named(path)
    if not target then
        return path
    end
    local choices = {}
    for i = 2, #target.variants do
        if target.variants[i] ~= not_this then
            choices[#choices + 1] = target.variants[i]
        end
    end
    return #choices > 0 and g.pick(choices) or target.variants[1]
end

-- Damaged bytes: cut to some eighths of their length, or a few bits
-- flipped (at thousandths of the length).
local function damage(g)
    if g.below(2) == 0 then
        return {cut = 1 + g.below(7)}
    end
    local flips = {}
    for i = 1, 1 + g.below(3) do
        flips[i] = {g.below(1000), g.below(8)}
    end
    return {flips = flips}
end

function M.describe_damage(d)
    if not d then
        return ""
    end
    if d.cut then
        return " cut to " .. d.cut .. "/8"
    end
    local parts = {}
    for i, flip in ipairs(d.flips) do
        parts[i] = flip[1] .. "/1000 bit " .. flip[2]
    end
    return " bits flipped at " .. table.concat(parts, ", ")
end

local function random_step(g, frame)
    local place = g.pick(M.PLACES)
    local step = {frame = frame, kind = place[1], who = place[2]}
    local roll = g.below(10)
    if roll == 0 then
        local object = g.pick(OBJECT_STEPS)
        step.action, step.target, step.variant = object[1], object[2], object[3] or ""
        return step
    end
    local target = g.pick(M.TARGETS)
    if target.rare and g.below(3) ~= 0 then
        target = M.TARGETS[1]
    end
    step.action, step.target, step.variant = target.how or "set", target.path, g.pick(target.variants)
    if not target.how and not target.rare and g.below(6) == 0 then
        step.action, step.variant = "reload", ""
    elseif g.below(8) == 0 then
        step.damage = damage(g)
    end
    return step
end

local function shape_steps(g, shape, frame, shape_number)
    local steps = {}
    local v, v2
    for i = 2, #shape do
        local t = shape[i]
        local step = {frame = frame + (t[6] or 0), kind = t[1], who = t[2], action = t[3], target = t[4], variant = t[5] or "",
                      damage = t[7], shape = shape[1], shape_number = shape_number}
        local chosen = step.variant == V or step.variant == V2
        if step.variant == V then
            v = other_variant(g, step.target)
            step.variant = v
        elseif step.variant == V2 then
            v2 = other_variant(g, step.target, v)
            step.variant = v2
        end
        if chosen and step.action == "set" and g.below(M.DAMAGED_SHAPE_SETS) == 0 then
            step.damage = damage(g)
        end
        steps[#steps + 1] = step
    end
    return steps
end

-- The steps of a seed over `frames` frames, in the order of their frames
-- (a shape's steps together), numbered from 1. A step with `after` waits
-- until the step of that number has run; `last` marks a shape's last. The
-- shapes are SHAPES_PER_SEED of the table but those `without` lists, or
-- those `names` lists (lists of shape names), each at a frame of the
-- seed's.
function M.build(seed, frames, names, without)
    local g = generator(seed)
    local last = math.max(M.FIRST, frames - M.WAIT)
    local steps = {}
    for _ = 1, M.RANDOM_STEPS do
        steps[#steps + 1] = random_step(g, M.FIRST + g.below(last - M.FIRST + 1))
    end
    local left_out = {}
    for _, name in ipairs(without or {}) do
        left_out[name] = true
    end
    local shapes = {}
    for _, shape in ipairs(M.SHAPES) do
        if not left_out[shape[1]] then
            shapes[#shapes + 1] = shape
        end
    end
    local chosen = {}
    if names then
        for _, name in ipairs(names) do
            for _, shape in ipairs(M.SHAPES) do
                if shape[1] == name then
                    chosen[#chosen + 1] = shape
                end
            end
        end
    else
        if g.below(M.MAIN_SHAPES_EVERY) == 0 then
            for _, name in ipairs(M.MAIN_SHAPES) do
                for i, shape in ipairs(shapes) do
                    if shape[1] == name then
                        chosen[#chosen + 1] = table.remove(shapes, i)
                        break
                    end
                end
            end
        end
        while #chosen < M.SHAPES_PER_SEED and #shapes > 0 do
            chosen[#chosen + 1] = table.remove(shapes, g.below(#shapes) + 1)
        end
    end
    for n, shape in ipairs(chosen) do
        -- a shape `at_end` frames long ends as the game does
        local frame = shape.at_end and frames - shape.at_end or M.FIRST + g.below(last - M.FIRST + 1)
        for _, step in ipairs(shape_steps(g, shape, frame, n)) do
            steps[#steps + 1] = step
        end
    end
    -- stable by frame: a shape's steps keep their order
    for i, step in ipairs(steps) do
        step.order = i
    end
    table.sort(steps, function(a, b)
        if a.frame ~= b.frame then
            return a.frame < b.frame
        end
        return a.order < b.order
    end)
    local previous = {}
    for i, step in ipairs(steps) do
        step.number = i
        if step.shape then
            step.after = previous[step.shape_number]
            previous[step.shape_number] = i
        end
    end
    -- the frames at which the game types, and how much before the first
    steps.type_from = M.FIRST - 5 + g.below(M.TYPE_EVERY)
    local seen = {}
    for i = #steps, 1, -1 do
        local step = steps[i]
        if step.shape and not seen[step.shape_number] then
            seen[step.shape_number] = true
            step.last = true
        end
    end
    return steps
end

-- The names of every shape, in the table's order.
function M.shape_names()
    local names = {}
    for i, shape in ipairs(M.SHAPES) do
        names[i] = shape[1]
    end
    return names
end

-- One line of a step: "update (driver): set /a.goc /b.goc cut to 3/8".
function M.describe(step)
    local where = step.kind .. (step.who and " (" .. step.who .. ")" or "")
    local text = where .. ": " .. step.action .. " " .. step.target
    if step.variant and step.variant ~= "" then
        text = text .. " " .. step.variant
    end
    text = text .. M.describe_damage(step.damage)
    if step.shape then
        text = text .. " [shape " .. step.shape .. "]"
    end
    return text
end

return M
