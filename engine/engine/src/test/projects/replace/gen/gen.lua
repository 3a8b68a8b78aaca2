-- The replacement generator's state, shared by every script of the
-- generator game (one Lua state: `require` gives each the same table, and
-- no replacement touches this module, so it outlives them all, the main
-- collection's among them).
--
-- The driver's first init turns the seed (gen.seed) into a plan
-- (gen/plan.lua) and prints it. The frame count goes up once a frame, in
-- whichever of the driver's update and the render script's update comes
-- first (the driver may be gone or rebuilt for a while). Each script tells
-- the generator of its callbacks (M.hook): the steps due then run there,
-- each printed as "gen: frame F, KIND (WHO): step N ACTION TARGET VARIANT"
-- before it runs, so that the log of a run is its reproduction. A step
-- whose kind does not come within plan.WAIT frames is printed as skipped.
-- Refusals (of damaged bytes, or a call raising) are printed and expected;
-- what the docs promise and the game sees broken is printed as
-- "gen: FAULT: ...". After gen.frames frames the generator prints
-- "gen: done" and ends the game with exit code 0.
local plan = require("gen.plan")

local M = {
    frame = 0,          -- frames counted since the plan started
    ticked = false,     -- the driver counted this frame; the render script clears it
    spawned = {},       -- ids of actors the factory made, oldest first
    squads = {},        -- the id tables of collection-factory spawns, oldest first
    deleting = {},      -- ids deleted by the generator: their final is "deleted"
    bytes = {},         -- the files' first bytes, by path
    hit = {},           -- shapes whose last step ran
    player = nil,       -- the level /player that started last, while it lives
    keepers = 0,        -- level /keeper objects alive
    alive = {},         -- the level /keeper objects alive, by self
    faults = 0,
}

local LEVEL = "/gen/level.collectionc"
local WORDS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!?%&"
local LATIN = "ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖØÙÚÛÜÝÞßàáâãäåæçèéêëìíîïðñòóôõöøùúûüýþ"

-- The objects of the main collection whose callbacks have a name of their
-- own: steps wait for them.
local PLACED = {
    [hash("/actor1")] = "actor",
    [hash("/actor2")] = "actor",
    [hash("/other1")] = "other",
    [hash("/panel")] = "panel",
    [hash("/panel2")] = "panel2",
}

local function say(text)
    print("gen: frame " .. M.frame .. ", " .. text)
end

function M.fault(text)
    M.faults = M.faults + 1
    print("gen: FAULT: frame " .. M.frame .. ", " .. text)
end

-- Whose callback it is: a placed object by its id, "deleted" for one the
-- generator deleted (until an object of that id starts again: `born`),
-- else the script's own role.
function M.role_of(id, role, born)
    if born and id then
        M.deleting[id] = nil
    end
    if id and M.deleting[id] then
        return "deleted"
    end
    return id and PLACED[id] or role
end

-- An address in the main collection ("/path" or "/path#fragment").
local function url(address)
    local path, fragment = address:match("^([^#]*)#?(.*)$")
    return msg.url(M.main, path, fragment ~= "" and fragment or nil)
end

-- ------------------------------------------------------------------ actions

local function contents(path)
    if not M.bytes[path] then
        M.bytes[path] = resource.load(path)
    end
    return M.bytes[path]
end

local function damaged(source, d)
    local size = #source
    local keep = d.cut and math.max(1, math.floor(size * d.cut / 8)) or size
    local out = buffer.create(keep, {{name = hash("data"), type = buffer.VALUE_TYPE_UINT8, count = 1}})
    buffer.copy_buffer(out, 0, source, 0, keep)
    local stream = buffer.get_stream(out, hash("data"))
    for _, flip in ipairs(d.flips or {}) do
        local at = math.floor(keep * flip[1] / 1000) + 1
        stream[at] = bit.bxor(stream[at], bit.lshift(1, flip[2]))
    end
    return out
end

local function image(width, height, r, g, b)
    local pixels = buffer.create(width * height, {{name = hash("rgba"), type = buffer.VALUE_TYPE_UINT8, count = 4}})
    local stream = buffer.get_stream(pixels, hash("rgba"))
    for i = 1, width * height * 4, 4 do
        stream[i], stream[i + 1], stream[i + 2], stream[i + 3] = r, g, b, 255
    end
    return pixels
end

-- Where a script's relative addresses must lead after it replaced its own
-- level (docs/lua.md, "What a replacement reaches"): while the new level's
-- keeper lives, a post to "#" and "." that raises is a fault.
local function check_relative(when)
    for _, address in ipairs({"#", "."}) do
        local ok, err = pcall(msg.post, address, "gen_relative")
        if not ok then
            M.fault("a post to \"" .. address .. "\" " .. when .. " raised: " .. tostring(err))
        end
    end
end

local function delete(target)
    local id
    if target == "spawned" then
        id = table.remove(M.spawned, 1)
    elseif target == "squad" then
        local squad = table.remove(M.squads, 1)
        id = squad and squad[hash("/lead")]
    else
        id = hash(target)
    end
    if not id then
        error("nothing of " .. target .. " to delete")
    end
    M.deleting[id] = true
    go.delete(msg.url(M.main, id, nil), true)
end

local function spawn(target)
    local position = vmath.vector3(20 + (M.frame * 37) % 120, 20 + (M.frame * 53) % 80, 0)
    if target == "squad" then
        M.squads[#M.squads + 1] = collectionfactory.create(url("/driver#squad"), position)
    else
        M.spawned[#M.spawned + 1] = factory.create(url("/driver#actors"), position)
    end
end

local ACTIONS = {}

function ACTIONS.set(step, context)
    local data = contents(step.variant)
    if step.damage then
        data = damaged(data, step.damage)
    end
    local before = {}
    for keeper in pairs(M.alive) do
        before[keeper] = true
    end
    local player = M.player
    resource.set(step.target, data)
    -- A level replaced while its scripts run waits for its init until the
    -- old level's final ran, and the old level gets no input meanwhile: its
    -- /player is no longer expected to hear any; the new level's is, once
    -- its init took the focus.
    if step.target == LEVEL and player and M.player == player then
        player.checked = true
    end
    -- A new level whose keeper started: the old keeper's relative
    -- addresses reach it, while it lives (gen.keeper_final).
    if step.target == LEVEL and context.who == "level" and context.self then
        for keeper in pairs(M.alive) do
            if not before[keeper] then
                context.self.successor = keeper
            end
        end
        if context.self.successor then
            check_relative("after the script replaced its own level")
        end
    end
end

function ACTIONS.atlas(step)
    local info = resource.get_texture_info(step.variant)
    local w, h = info.width, info.height
    local t = {
        texture = step.variant,
        animations = {{id = "paint", width = w, height = h, frame_start = 1, frame_end = step.damage and 9 or 2}},
        geometries = {{vertices = {0, 0, 0, h, w, h, w, 0}, uvs = {0, 0, 0, h, w, h, w, 0},
                       indices = {0, 1, 2, 0, 2, 3}, width = w, height = h}},
    }
    resource.set_atlas(step.target, t)
end

function ACTIONS.texture(step)
    local info = resource.get_texture_info(step.target)
    local t = {type = graphics.TEXTURE_TYPE_2D, width = info.width, height = info.height, format = graphics.TEXTURE_FORMAT_RGBA}
    if step.variant == "region" then
        t.x, t.y = 0, 0
        t.width, t.height = math.max(1, math.floor(info.width / 2)), math.max(1, math.floor(info.height / 2))
    end
    local red = step.variant == "red"
    -- damaged: an image of another size than the one described
    resource.set_texture(step.target, t, image(t.width + (step.damage and 3 or 0), t.height, red and 255 or 0, red and 0 or 255, 0))
end

function ACTIONS.sound(step)
    local data = sys.load_resource(step.variant)
    if step.damage then
        data = data:sub(1, math.max(1, math.floor(#data * (step.damage.cut or 4) / 8)))
    end
    resource.set_sound(step.target, data)
end

function ACTIONS.reload(step)
    msg.post("@resource:", "reload", {resources = {step.target}})
end

function ACTIONS.delete(step)
    delete(step.target)
end

function ACTIONS.spawn(step)
    spawn(step.target)
end

function ACTIONS.proxy(step)
    msg.post(url("/driver#" .. step.target), step.variant)
end

function ACTIONS.post(step)
    msg.post(url(step.target), "poke")
end

-- Text for a label: more Latin-1 letters than a small cache has cells,
-- eight letters of WORDS that depend on the frame, or none.
local function text(variant)
    if variant == "latin" then
        return LATIN
    elseif variant == "words" then
        local at = (M.frame * 7) % (#WORDS - 8) + 1
        return WORDS:sub(at, at + 7)
    end
    return ""
end

function ACTIONS.text(step)
    go.set(url(step.target), "text", text(step.variant))
end

function ACTIONS.nothing()
end

-- A callback that raises, as a script's may: out of the callback (run
-- raises it past its own pcall).
function ACTIONS.raise(step)
    error("gen: step " .. step.number .. " raises", 0)
end

local function run(step, context)
    local where = context.kind .. (context.who and " (" .. context.who .. ")" or "")
    if step.last then
        M.hit[step.shape] = true
        print("gen: shape " .. step.shape)
    end
    local text = step.action .. " " .. step.target .. (step.variant ~= "" and " " .. step.variant or "")
    say(where .. ": step " .. step.number .. " " .. text .. plan.describe_damage(step.damage))
    local ok, err = pcall(ACTIONS[step.action], step, context)
    if step.action == "raise" then
        if context.kind:find("on_input$") then
            M.input_raised = M.frame
        end
        error(err, 0)
    elseif not ok then
        say("step " .. step.number .. " refused: " .. tostring(err))
    end
end

-- ------------------------------------------------------------------ callbacks

-- Runs, in plan order, the steps due in a callback of `kind` whose `who`
-- matches (a step without one takes any), each once.
function M.hook(kind, who, self)
    local steps = M.steps
    if not steps then
        return
    end
    for i = 1, #steps do
        local step = steps[i]
        if not step.state and step.frame <= M.frame and step.kind == kind and (not step.who or step.who == who) and
           (not step.after or steps[step.after].state == "run") then
            step.state = "run"
            run(step, {kind = kind, who = who, self = self})
        end
    end
end

-- Input that reached other objects in a frame and not the level's /player
-- that started last, which took input focus in its init at least two
-- frames before and has not run its final: a fault (focus taken in init
-- survives the replacement of the level, and the level gets input through
-- the driver's focus). Only that one /player: an older one may have lost
-- its focus to the level's replacement, and once its final ran (its level
-- went, as with the main collection that held its proxy) it gets nothing.
-- Not in a frame in which an `on_input` raised: the error stops that
-- input where it was raised. Input comes before the frame's updates: what
-- came under the number before the count went up is over. Once a player.
local function check_input()
    local over = M.frame - 1
    local player = M.player
    if player and not player.checked and player.born <= over - 2 and M.others_heard == over and M.player_heard ~= over and
       M.input_raised ~= over then
        player.checked = true
        M.fault("input reached other objects in frame " .. over .. " but not the level's /player, which took input focus " ..
                "in its init in frame " .. player.born)
    end
end

local function advance()
    M.frame = M.frame + 1
    for _, step in ipairs(M.steps) do
        if not step.state and M.frame - step.frame > plan.WAIT then
            step.state = "skipped"
            say("step " .. step.number .. " skipped: no callback of its kind within " .. plan.WAIT .. " frames: " .. plan.describe(step))
        end
    end
    check_input()
    if M.frame >= M.frames and not M.done then
        M.done = true
        local hit = {}
        for _, name in ipairs(plan.shape_names()) do
            if M.hit[name] then
                hit[#hit + 1] = name
            end
        end
        print("gen: shapes hit: " .. table.concat(hit, " "))
        print("gen: done" .. (M.faults > 0 and " (" .. M.faults .. " faults)" or ""))
        msg.post("@system:", "exit", {code = 0})
    end
end

-- Counts the frame once: from the driver's update (always; true when it
-- counted), or from the render script's when no driver's update ran since
-- the render script's last one (the main collection replaced or waiting).
-- The driver never waits for the render script: damaged bytes may leave a
-- render script without an update, and the frames must go on.
function M.tick(from)
    if not M.steps then
        return false
    end
    if from == "driver" then
        M.ticked = true
    elseif M.ticked then
        M.ticked = false
        return false
    end
    advance()
    return true
end

-- A setting's comma-separated names, or nil.
local function names(key)
    local text = sys.get_config_string(key, "")
    if text == "" then
        return nil
    end
    local list = {}
    for name in text:gmatch("[^,]+") do
        list[#list + 1] = name
    end
    return list
end

-- The first init of the driver: the plan (gen.shapes: the shapes to weave
-- in instead of the seed's; gen.without_shapes: shapes the seed may not
-- choose), printed in full.
local function start()
    M.seed = sys.get_config_int("gen.seed", 1)
    M.frames = sys.get_config_int("gen.frames", 240)
    M.development = sys.get_engine_info().is_debug
    M.steps = plan.build(M.seed, M.frames, names("gen.shapes"), names("gen.without_shapes"))
    print("gen: seed " .. M.seed .. ", " .. M.frames .. " frames, " .. #M.steps .. " steps, the " ..
          (M.development and "development" or "release") .. " engine")
    print("gen: shapes known: " .. table.concat(plan.shape_names(), " "))
    for _, step in ipairs(M.steps) do
        print("gen: plan step " .. step.number .. " at frame " .. step.frame .. (step.after and " after step " .. step.after or "") ..
              ", " .. plan.describe(step))
    end
end

-- The image the render script's compute program fills, made by the driver:
-- its collection holds it, so a new main collection makes it again.
local IMAGE = "/gen/image.texturec"

local function show_image()
    local ok, info = pcall(resource.get_texture_info, IMAGE)
    if not ok then
        resource.create_texture(IMAGE, {
            type = graphics.TEXTURE_TYPE_IMAGE_2D, format = graphics.TEXTURE_FORMAT_RGBA32F, width = 16, height = 16,
            flags = graphics.TEXTURE_USAGE_FLAG_SAMPLE + graphics.TEXTURE_USAGE_FLAG_STORAGE})
        info = resource.get_texture_info(IMAGE)
    end
    msg.post("@render:", "compute_image", {handle = info.handle})
end

function M.driver_init(self)
    M.main = msg.url().socket
    if not M.steps then
        start()
    end
    msg.post(".", "acquire_input_focus")
    msg.post("#level", "load")
    show_image()
end

-- What the driver does every frame it counts, whatever the plan: actors
-- and squads spawned and deleted, the level unloaded and loaded again,
-- particles played with a state function, messages to the actors and
-- panels, new text for the large font. Failures are printed, not faults.
local ROUTINE = {
    {10, 0, function() spawn("actors") if #M.spawned > 3 then delete("spawned") end end},
    {25, 5, function() spawn("squad") if #M.squads > 2 then delete("squad") end end},
    {60, 30, function() msg.post("#level", "unload") end},
    -- a level that went without a new one coming (its proxy went with the
    -- main collection while it loaded, or a step gave the proxy or the
    -- level damaged bytes that load nothing): their files' own bytes back,
    -- and loaded again
    {60, 50, function()
        if M.keepers == 0 then
            say("routine: no level; its proxy and collection get their own bytes back, and it is loaded")
            for _, path in ipairs({"/gen/level.collectionproxyc", LEVEL}) do
                pcall(resource.set, path, contents(path))
            end
            msg.post("#level", "load")
        end
    end},
    {40, 15, function(self)
        particlefx.play(url("/fx#fx"), function(self) M.hook("particle state", "driver", self) end)
    end},
    {5, 1, function()
        msg.post(url("/actor1"), "tick")
        msg.post(url("/panel#hud"), "tick")
    end},
    {4, 2, function()
        go.set(url("/words#label"), "text", text("words"))
    end},
    {30, 10, show_image},
}

function M.routine(self)
    for _, task in ipairs(ROUTINE) do
        if M.frame % task[1] == task[2] then
            local ok, err = pcall(task[3], self)
            if not ok then
                say("routine: " .. tostring(err))
            end
        end
    end
end

-- The level's /player: input focus from init to final. Its final tells
-- before it posts (a post from a final may raise: see docs/lua.md).
function M.player_init(self)
    self.born = M.frame
    M.player = self
end

function M.player_final(self)
    if M.player == self then
        M.player = nil
    end
end

-- The level's keepers alive (the old one's final may come after the new
-- one's init), and the final of one: once its script replaced its own
-- level, its relative addresses must reach the new level while that
-- level's keeper lives.
function M.keeper_init(self)
    M.keepers = M.keepers + 1
    M.alive[self] = true
end

function M.keeper_final(self)
    if self.successor and M.alive[self.successor] then
        check_relative("from the final of a script that replaced its own level")
    end
    M.keepers = M.keepers - 1
    M.alive[self] = nil
end

function M.input_reached(who)
    if who == "player" then
        M.player_heard = M.frame
    else
        M.others_heard = M.frame
    end
end

return M
