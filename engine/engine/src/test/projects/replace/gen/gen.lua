-- The replacement generator's state, shared by every script of the
-- generator game (one Lua state: `require` gives each the same table, and
-- no replacement touches this module, so it outlives them all, the main
-- collection's among them).
--
-- The driver's first init turns the seed (gen.seed) into a plan
-- (gen/plan.lua) and prints it. The frame count goes up once a frame, in
-- whichever of the driver's clock (a timer), its update and the render
-- script's update comes first (the driver may be gone or rebuilt for a
-- while; see M.tick). Each script tells
-- the generator of its callbacks (M.hook): the steps due then run there,
-- each printed as "gen: frame F, KIND (WHO): step N ACTION TARGET VARIANT"
-- before it runs, so that the log of a run is its reproduction. A step
-- whose kind does not come within plan.WAIT frames is printed as skipped.
-- Refusals (of damaged bytes, or a call raising) are printed and expected;
-- what docs/lua.md promises and the game sees broken is printed as
-- "gen: FAULT <what> (step N NAME)", N the step that ran last (see "Checks"
-- below). After gen.frames frames the generator prints how often each check
-- ran ("gen: checks NAME=COUNT ..."), the most effect emitters it may have
-- had alive at once ("gen: effects max N") and "gen: done", and ends the
-- game with exit code 0.
--
-- Settings: gen.seed, gen.frames, gen.shapes, gen.without_shapes (see
-- start), gen.steps_only (a comma list of step numbers: the others are not
-- run, as if not planned; for reducing a seed), gen.end_at (the frame at
-- which the game ends, gen.frames unless given: the plan is that of
-- gen.frames, cut short) and gen.long (1: the
-- long-run memory mode, see `long_start`). Input: where the engine has
-- sys.queue_key_press the game types "x" itself at frames the seed fixes
-- (and says so early: "gen: types itself").
local plan = require("gen.plan")

local M = {
    frame = 0,          -- frames counted since the plan started
    ticked = false,     -- the driver's clock or update counted this frame; the render script clears it
    spawned = {},       -- ids of actors the factory made, oldest first
    squads = {},        -- the id tables of collection-factory spawns, oldest first
    deleting = {},      -- ids deleted by the generator: their final is "deleted"
    bytes = {},         -- the files' first bytes, by path
    hit = {},           -- shapes whose last step ran
    player = nil,       -- what the checks know of the level /player that started last, while it lives
    keepers = 0,        -- level /keeper objects alive
    faults = 0,
    counts = {},        -- how often each check ran, by name (CHECKS)
    events = {},        -- frames at which something went that may take posts and markers with it
    posts = {},         -- numbered posts not judged yet, by number
    next_post = 0,
    expect = {},        -- by target: the marker a replacement that returned must show, and since when
    marks = {},         -- by target: the markers shown, {value, frame, seq}, oldest first
    plays = {},         -- effects played by the game: {component, frame, stopped}
    effects_max = 0,
    serial = 0,         -- the callback (M.hook) running: the events and posts of one callback share it
    serials = 0,        -- callbacks (M.hook) entered
    running = 0,        -- callbacks (M.hook) and routines on the stack
    kind = nil,         -- the kind of script whose guarded callback runs (M.guard)
    sets = {},          -- replacements made (resource.set) by target
    chains = {},        -- by target: replacements made in one frame
    setting = {},       -- by target: resource.set calls of the generator still running
    damaged = {},       -- targets whose damaged bytes were taken (and not replaced since)
    noted = {},         -- target -> the number (M.sets) of the replacement whose bytes were noted last
    damaged_parts = {}, -- the same, of the types that only break a rebuild (a texture set without an animation)
    damage_gone = {},   -- by target: the frame valid bytes last replaced its damaged ones
    unloaded = nil,     -- the event of the unload of the level posted last
    reloads = {},       -- by target: the last "reload" posted, {frame, order} (applied when "@resource" gets it)
    driver_seen = 0,    -- the frame of the driver's last update
    clocked = false,    -- the driver's clock counted the frame, and its update has not run since
    turnover = 0,       -- inits and finals of object records so far
    raised = {},        -- by object: the inits and finals of its scripts that raised on purpose
    level_inits = {},   -- the level keepers' inits, oldest first: {frame, order}
    main_inits = {},    -- the driver's inits, oldest first: {frame, order}
    init_raises = {},   -- inits that raised on purpose: {frame, order}, oldest first
    set_frames = {},    -- by target: the frame it was last replaced (resource.set) or a reload of it posted
    damaged_setting = {}, -- by target: resource.set calls with damaged bytes still running
}

-- The order of record callbacks, raises and events: which came first
-- within a frame.
local order = 0

local LEVEL = "/gen/level.collectionc"
local MAIN = "/cases/gen.collectionc"
local PROXY = "/gen/level.collectionproxyc"
local url, note_replacement, TAKEN_DAMAGE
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

-- ------------------------------------------------------------------ checks
--
-- Each check counts how often it ran (M.count), so that a run shows which
-- checks were armed; a check that finds a promise broken prints a FAULT
-- naming the step that ran last (or the step given).
local CHECKS = {"driver_updates", "steps", "inits", "finals", "deletes", "callbacks", "posts", "receivers", "relative_posts",
                "markers", "cycles", "stopped_effects"}
local LONG_CHECKS = {"driver_updates", "inits", "finals", "deletes", "callbacks", "posts", "receivers", "memory"}

function M.count(name)
    M.counts[name] = (M.counts[name] or 0) + 1
end

local function step_name(step)
    if not step then
        return "step - none"
    end
    return "step " .. step.number .. " " .. (step.shape or (step.action .. " " .. step.target))
end

function M.fault(text, step)
    M.faults = M.faults + 1
    print("gen: FAULT frame " .. M.frame .. ": " .. text .. " (" .. step_name(step or M.last_step) .. ")")
end

-- Something that may take posts, markers and object records with it went:
-- "main" (the main collection replaced or reloaded: its objects, and the
-- level its proxy holds), "level" (the level replaced, reloaded, unloaded
-- or loaded), "any" (a replacement that closes a cycle: whatever it broke
-- is not judged), "raise" (a callback raised on purpose: an init that
-- raises fails the collection a replacement built, and a final that raises
-- skips the finals after it; no post goes with it: its receiver's
-- on_message took it before any step ran). An event remembers the callback
-- it came from (M.serial). A tentative one (`wants`: what it does where
-- it acts: a message to the level's proxy, which does nothing where the
-- proxy is not in the state it needs, "already loaded", "already
-- enabled", an unload of nothing; a replacement of the level, which may
-- not be loaded) excuses nothing until it is seen to act within
-- EVENT_SEEN frames (M.level_seen); a replacement refused before it
-- changed anything excuses nothing either (void_unless_turnover).
local EVENT_SEEN = 2
local unseen = {}   -- tentative events not seen to act yet

function M.event(scope, wants)
    order = order + 1
    local event = {scope = scope, frame = M.frame, serial = M.serial, tentative = wants, order = order}
    M.events[#M.events + 1] = event
    if wants then
        unseen[#unseen + 1] = event
    end
    return event
end

-- The level acted (`act`: "init" or "final" of a record only a level has,
-- "loaded" or "unloaded" as its proxy tells): the tentative events of the
-- last frames that act so acted.
function M.level_seen(act)
    for i = #unseen, 1, -1 do
        local event = unseen[i]
        if M.frame - event.frame > EVENT_SEEN then
            table.remove(unseen, i)
        elseif event.tentative[act] then
            event.tentative = nil
            table.remove(unseen, i)
        end
    end
end

-- `events` went with a call that raised: where no record ran init or final
-- since `turnover` (M.turnover), the call changed nothing, and they excuse
-- nothing.
local function void_unless_turnover(events, turnover)
    if M.turnover == turnover then
        for _, event in ipairs(events) do
            event.void = true
        end
    end
end

-- What the checks judge, by the resources it is made of: damaged bytes
-- taken by one of these may leave it without an object, a component or a
-- callback, and excuse its checks; damaged bytes of anything else do not.
-- A prototype counts with its objects that a rebuild left without
-- components ("rebuilt from" it: note_rebuild).
local MADE_OF = {
    -- the main collection's driver (its script and prototype are never replaced)
    driver = {MAIN},
    -- /actor1, which the routine and steps post to, whose tag marks its prototype
    actor1 = {MAIN, "/gen/actor.goc", "/gen/actor.scriptc"},
    -- /other1, whose tag marks its prototype
    other1 = {MAIN, "/gen/other.goc"},
    -- /panel's GUI scene, which the routine and steps post to
    panel = {MAIN, "/gen/hud.guic", "/gen/hud.gui_scriptc"},
    -- the level a proxy of the driver loads: its keeper, player and kids
    level = {MAIN, PROXY, LEVEL, "/gen/keeper.goc", "/gen/level.scriptc"},
    -- every object over the actors' script or a tag: placed, spawned, the
    -- level's, and those of prototypes whose other versions have them
    actors = {MAIN, PROXY, LEVEL, "/gen/actor.goc", "/gen/other.goc", "/gen/panel_other.goc", "/gen/keeper.goc",
              "/gen/actor.scriptc", "/gen/actor.factoryc"},
    -- every GUI scene: /panel's, /panel2's and those of prototypes whose
    -- other versions have one
    scenes = {MAIN, "/gen/hud.guic", "/gen/hud.gui_scriptc", "/gen/panel_other.goc", "/gen/actor.goc", "/gen/other.goc"},
    -- the collection factory's spawns
    squads = {MAIN, "/gen/squad.collectionc", "/gen/squad.collectionfactoryc"},
    -- the render script
    render = {"/gen/gen.renderc", "/gen/gen.render_scriptc"},
    -- what a collection's init runs, whose damaged bytes may fail it: the
    -- collections, their objects' prototypes, scripts and scenes
    inits = {MAIN, PROXY, LEVEL, "/gen/actor.goc", "/gen/other.goc", "/gen/panel_other.goc", "/gen/keeper.goc",
             "/gen/actor.scriptc", "/gen/level.scriptc", "/gen/hud.guic", "/gen/hud.gui_scriptc", "/gen/squad.collectionc"},
}
for _, parts in pairs(MADE_OF) do
    for i = 1, #parts do
        if parts[i]:match("%.goc$") then
            parts[#parts + 1] = "rebuilt from " .. parts[i]
        end
    end
end

-- Whether damaged bytes of what `subject` is made of were in use in frames
-- first.. (now, or replaced since). What was posted or expected while they
-- were in use is not judged (a GUI script whose damaged bytes compiled may
-- lack its on_message, and what is posted to it then goes nowhere, as to
-- any script without one). A reload posted in frame N is applied when
-- "@resource" gets it, in frame N or the next.
local function damage_reaches(subject, first)
    for _, part in ipairs(MADE_OF[subject]) do
        local gone = M.damage_gone[part]
        if M.damaged[part] or (gone and gone + 1 >= first) then
            return true
        end
    end
    return false
end

-- Damaged bytes that reach `subject` (see damage_reaches), or an event of
-- `scope` (or of wider scope) in frames first..last, not from the callback
-- `serial`, and before the order `before` where that is given (what was
-- due showed or was delivered then: an event after it took nothing, save
-- an init that raised, which brings back the collection that was
-- replaced).
local WIDER = {main = {main = true, any = true, raise = true}, level = {level = true, main = true, any = true, raise = true},
               any = {any = true, raise = true},
               -- what may take numbered posts
               main_posts = {main = true, any = true}, level_posts = {level = true, main = true, any = true}}
local function excused(scope, subject, first, last, serial, before)
    if damage_reaches(subject, first) then
        return true
    end
    for i = #M.events, 1, -1 do
        local event = M.events[i]
        if event.frame < first - 60 then
            break
        end
        if WIDER[scope][event.scope] and event.frame >= first and event.frame <= last and event.serial ~= serial and
           not event.void and not event.tentative and not (before and event.order > before and event.scope ~= "raise") then
            return true
        end
    end
    return false
end

local function recent(scope, subject, frames)
    return excused(scope, subject, M.frame - frames, M.frame, nil)
end

-- Object records: each script instance (`self`: game-object, GUI and
-- render scripts) notes its callbacks (M.life). A record runs no callback
-- before its init; init once (again only once its final ran and its
-- collection came back: a replacement whose init failed); final at most
-- once and only after init; no callback after its final until its next
-- init; and a record that ran init and is deleted runs its final
-- (check_deletes). A GUI scene (`scene`) runs init anew after its final: a
-- replaced .guic sets the scene up again (docs/lua.md); render scripts
-- have no final.
--
-- A record is kept by its `self`, which the engine holds while the
-- instance lives and lets go when it deletes it: `records` holds them
-- weakly, so that a record the collector took with no final since its
-- init was deleted without one. Nothing of the generator holds a `self`
-- beyond the callback it came with.
local records = setmetatable({}, {__mode = "k"})   -- self -> its record
local known = {}                                    -- every record not seen deleted yet
local unfinished = {}                               -- records that ran init and no final since

-- The record's object, by its collection's socket and its path (a rebuilt
-- object keeps them), and its name for faults.
local function whose()
    local ok, url = pcall(msg.url)
    if not ok then
        return "?", "?"
    end
    local function hex(h)
        return h and hash_to_hex(h) or "-"
    end
    return hex(url.socket) .. "/" .. hex(url.path), tostring(url)
end

-- Whose records each guarded script kind (M.guard) keeps, as what its
-- objects are made of: damaged bytes of those in use since a record's
-- callback excuse it (a script given damaged bytes that still compiled may
-- have lost a callback: a flipped bit makes "final" "binal", "init" "inat").
local RECORDS = {driver = "driver", actor = "actors", tag = "actors", keeper = "level", player = "level", kid = "level",
                 squad = "squads", gui = "scenes", render = "render"}
-- The kinds of records only a level has: their init and final show it acted.
local LEVEL_RECORDS = {keeper = true, player = true, kid = true}

-- An init or final of a record's object that raised on purpose
-- (ACTIONS.raise) after the record's init: a final that raises skips the
-- finals of the object's components after it, and an init that raises in
-- factory.create deletes the object at once with no final (docs/lua.md).
-- (The records of other objects are not excused by it.)
local function raised_after(record, callback)
    for _, raise in ipairs(M.raised[record.object] or {}) do
        -- (the components after the one whose init raised run their init after the raise)
        if (not callback or raise.callback == callback) and
           (raise.order > record.init_order or raise.callback == "init" and raise.frame == record.init) then
            return true
        end
    end
    return false
end

-- A collection's init failed since the record's final (in this frame or
-- the last: the collection comes back at once): an init raised on purpose
-- after that final, or damaged bytes of what a collection's init runs
-- were in use; the collection that the failed one replaced (the
-- record's, or the one holding its level's proxy) came back, initialized
-- again.
local function init_failed_since(record)
    local raise = M.init_raises[#M.init_raises]
    if raise and raise.order > record.final_order and raise.frame >= M.frame - 1 then
        return true
    end
    return damage_reaches("inits", record.final)
end

-- The record's collection was replaced (a replacement or reload of the
-- collection itself, not void, since the frame before the record's final:
-- a reload is applied in the frame it was posted or the next) while
-- damaged bytes of a type that only breaks a build (a texture set that lost an animation a GUI node
-- shows: M.damaged_parts) of what it is built of were in use: its new
-- version, built after the old one's final, failed on them and the old
-- one came back, initialized again. The main collection holds a user of
-- every kind of resource the steps replace, and the level comes back with
-- the main collection that holds its proxy; a level replaced alone fails
-- only on what its own prototypes are made of (LEVEL_BUILT_OF).
local LEVEL_BUILT_OF = {}   -- filled in below, with the prototypes' parts

-- Whether an event of frames first..last (not void) passes `test`.
local function event_in(first, last, test)
    for i = #M.events, 1, -1 do
        local event = M.events[i]
        if event.frame < first then
            break
        end
        if event.frame <= last and not event.void and test(event) then
            return true
        end
    end
    return false
end

local function replaced_since(scope, first)
    return event_in(first, M.frame, function(event) return event.scope == scope and event.builds end)
end

local function build_broken_since(record)
    if next(M.damaged_parts) == nil then
        return false
    end
    local in_main = M.main and record.object:sub(1, 17) == hash_to_hex(M.main) .. "/"
    if replaced_since("main", record.final - 1) then
        return true
    end
    if in_main or not replaced_since("level", record.final - 1) then
        return false
    end
    for part in pairs(M.damaged_parts) do
        if LEVEL_BUILT_OF[part] then
            return true
        end
    end
    return false
end

-- A replacement of the record's collection by damaged bytes is under way
-- (resource.set on the stack): one refused once it finalized the old
-- collection (a prototype it names cannot be loaded) brings that one back,
-- initialized again. The level comes back with the main collection that
-- holds its proxy.
local function refused_under_way(record)
    local in_main = M.main and record.object:sub(1, 17) == hash_to_hex(M.main) .. "/"
    return (M.damaged_setting[MAIN] or 0) > 0 or not in_main and (M.damaged_setting[LEVEL] or 0) > 0
end

-- The render prototype was replaced or reloaded in this frame or the last
-- (a reload is applied at the start of the next engine frame).
local function rendering_replaced()
    local set = M.set_frames["/gen/gen.renderc"]
    return set and set >= M.frame - 1
end

local function new_record(subject)
    local object, name = whose()
    return {object = object, name = name, subject = subject}
end

function M.life(self, callback, scene)
    local subject = RECORDS[M.kind]
    local record = records[self]
    if not record then
        record = new_record(subject)
        records[self] = record
        known[record] = true
    end
    order = order + 1
    if callback == "init" or callback == "final" then
        M.turnover = M.turnover + 1
        M.count(callback .. "s")
        if LEVEL_RECORDS[M.kind] then
            M.level_seen(callback)
        end
    else
        M.count("callbacks")
    end
    if callback == "init" then
        if record.init and not record.final and subject == "render" then
            -- a replaced render prototype runs its script's init in the
            -- instance it has (render scripts have no final)
            if not rendering_replaced() then
                M.fault("the render script " .. record.name .. " ran init again (first in frame " .. record.init ..
                        ") with no render prototype replaced")
            end
        elseif record.init and not record.final and not scene then
            if not damage_reaches(subject, record.init) and not raised_after(record, "final") then
                M.fault("the record of " .. record.name .. " ran init twice (first in frame " .. record.init ..
                        ") without final between")
            end
        elseif record.final and not scene then
            if init_failed_since(record) or refused_under_way(record) or build_broken_since(record) then
                M.count("comebacks")
            else
                M.fault("the record of " .. record.name .. " ran init again after its final (frame " .. record.final ..
                        ") with no collection coming back")
            end
        end
        record.init, record.init_order, record.final = M.frame, order, nil
        unfinished[record] = subject ~= "render" or nil
        return
    end
    -- A record without init: a script given damaged bytes that lack it
    -- (its later callbacks are excused with it), else a fault.
    if not record.init and not record.excused then
        if damage_reaches(subject, M.frame - 1) then
            record.excused = true
        elseif not record.reported then
            record.reported = true
            M.fault("the record of " .. record.name .. " ran " .. callback .. " before its init (reported once a record)")
        end
    end
    -- A record after its final: a script given damaged bytes that lack its
    -- init (its collection came back, and the init it ran again is not
    -- seen), else a fault.
    local after_final = record.final and not record.reported and not damage_reaches(subject, record.final)
    if callback == "final" then
        if after_final then
            record.reported = true
            M.fault("the record of " .. record.name .. " ran final twice (first in frame " .. record.final .. ")")
        end
        record.final, record.final_order = M.frame, order
        unfinished[record] = nil
    elseif after_final then
        record.reported = true
        M.fault("the record of " .. record.name .. " ran " .. callback .. " after its final (frame " .. record.final ..
                "; reported once a record)")
    end
end

-- Records deleted since the last look (the collector took their `self`):
-- each that ran init and no final since is a fault, unless an init or
-- final of its own object raised on purpose since its init, or damaged
-- bytes of what it is made of were in use since (a script whose flipped
-- bits compiled may lack its final). Judged every DELETES_EVERY frames
-- and at the end of the game.
local DELETES_EVERY = 10

local function check_deletes()
    collectgarbage("collect")
    collectgarbage("collect")
    local alive = {}
    for _, record in pairs(records) do
        alive[record] = true
    end
    for record in pairs(known) do
        if not alive[record] then
            known[record] = nil
            M.count("deletes")
        end
    end
    for record in pairs(unfinished) do
        if not alive[record] then
            unfinished[record] = nil
            if not record.excused and not raised_after(record) and not damage_reaches(record.subject, record.init) then
                M.fault("the record of " .. record.name .. " ran init in frame " .. record.init ..
                        " and was deleted without its final")
            end
        end
    end
end

-- Numbered posts. A post that returned reaches the receiver it was
-- addressed to (a script's on_message; `kind` "script" or "gui"; `subject`
-- says which, MADE_OF), and no other, exactly once within POST_WAIT
-- frames, unless `expect` says its receiver is missing ("missing": an id
-- the collection lacks, which logs an error naming it) or something that
-- may take it went before it was due (an event of its collection's scope;
-- for `strict` posts, relative posts of a level's old script, only events
-- after the post's own callback: what is posted to a waiting level moves
-- with it), or damaged bytes of what it is made of were in use.
local POST_WAIT = 20
local POST_SCOPES = {driver = "main_posts", actor1 = "main_posts", panel = "main_posts", level = "level_posts"}

local function hex(h)
    return h and hash_to_hex(h) or "-"
end

-- The sockets main collections had (its drivers' init notes them, damaged
-- bytes may have renamed one): a post to the main collection made before
-- it was replaced reaches the one that took its place, whatever its name
-- (docs/lua.md).
local MAIN_SOCKETS = {[hash_to_hex(hash("gen"))] = true, [hash_to_hex(hash("gen_other"))] = true}

-- The receiver an address names: the kind of collection (`main`: one of
-- MAIN_SOCKETS; the level's posts move with it to a level of another name
-- that took its place), its object's path, and its component where it
-- names one.
local function receiver_of(address, main)
    local ok, to
    if type(address) == "string" then
        ok, to = pcall(msg.url, address)
    else
        ok, to = pcall(function() return address.path and address end)
        if not ok or not to then
            ok, to = pcall(msg.url, nil, address, nil)
        end
    end
    if not ok or not to then
        return nil
    end
    return {main = main, path = hex(to.path), fragment = to.fragment and hex(to.fragment) or nil}
end

function M.post(address, message_id, expect, subject, kind, strict)
    M.next_post = M.next_post + 1
    local n = M.next_post
    local scope = POST_SCOPES[subject]
    local to = receiver_of(address, scope == "main_posts")
    local ok, err = pcall(msg.post, address, message_id, {gen_post = n})
    if ok then
        M.posts[n] = {n = n, frame = M.frame, serial = M.serial, order = order, expect = expect or "once",
                      subject = subject, scope = scope, kind = kind or "script", strict = strict, got = 0, to = to,
                      step = M.last_step, what = tostring(message_id) .. " to " .. tostring(address)}
        M.count("posts")
    end
    return ok, err
end

function M.received(message, kind)
    local n = type(message) == "table" and message.gen_post
    local post = n and M.posts[n]
    if not post or post.kind ~= kind then
        return
    end
    local to, ok, at = post.to, pcall(msg.url)
    if to and ok and (to.main and not MAIN_SOCKETS[hex(at.socket)] or hex(at.path) ~= to.path or
                      to.fragment and hex(at.fragment) ~= to.fragment) then
        if not post.misdelivered then
            post.misdelivered = true
            M.fault("post " .. n .. " (" .. post.what .. ", frame " .. post.frame .. ") reached " .. tostring(at) ..
                    ", which it was not addressed to", post.step)
        end
        return
    end
    M.count("receivers")
    post.got = post.got + 1
    if post.relative and post.got == 1 then
        M.count("relative_posts")
    end
    if post.got == 2 then
        M.fault("post " .. n .. " (" .. post.what .. ", frame " .. post.frame .. ") reached its receiver twice", post.step)
    end
end

-- Whether the main collection was replaced in frames first..last: a
-- replacement made from a busy main is applied in the post-update, and the
-- level its proxy holds goes with the old main then, with the level that
-- took its place (its old script's final posts there).
local function main_replaced(first, last)
    return event_in(first, last, function(event) return event.scope == "main" end)
end

-- The frame by which what began in `frame` (at `at`, the order of record
-- callbacks) was due: with `inits` (M.level_inits, M.main_inits), the
-- first of those inits after it, its order and its own frame (a
-- collection waiting for its init gets what was posted to it, and shows
-- what it is made of, there; without one since, it still waits, or went),
-- else the frame after (delivered in the frame's post-update, or where a
-- callback before the frame was counted began it, in the next).
local function due_after(frame, at, inits)
    if inits then
        for _, init in ipairs(inits) do
            if init.order > at then
                return math.max(frame + 1, init.frame), init.order, init.frame
            end
        end
        return M.frame
    end
    return frame + 1
end

local function check_posts()
    for n, post in pairs(M.posts) do
        if M.frame - post.frame > POST_WAIT then
            M.posts[n] = nil
            if post.expect == "once" and post.got == 0 then
                local first = post.strict and post.frame or post.frame - 1
                local due, shown = due_after(post.frame, post.order, post.scope == "level_posts" and M.level_inits)
                if not excused(post.scope, post.subject, first, due, post.strict and post.serial or nil, shown) and
                   not (post.strict and main_replaced(post.frame - 1, due)) then
                    M.fault("post " .. n .. " (" .. post.what .. ", frame " .. post.frame .. ") returned and never " ..
                            "reached its receiver, and nothing took it", post.step)
                end
            end
        end
    end
end

-- Markers: what a replacement with valid bytes (not damaged, closing no
-- cycle) that returned must show, judged MARK_WAIT frames later: the
-- marker shown last since the replacement, up to the frame the new content
-- was due to show it (marker_due), is the new content's (a new collection
-- whose init started and then failed, the old one coming back, shows the
-- old one's). Prototypes show
-- theirs by a "tag" script of each (M.tag) on the object watched; scripts
-- by the variant their init and on_reload run; collections by their name
-- and where their objects stand (driver and keeper init). `subject`: what
-- shows the marker (MADE_OF).
local MARK_WAIT = 12
local MARKS = {
    ["/gen/actor.goc"] = {scope = "main", subject = "actor1", ["/gen/actor.goc"] = "actor", ["/gen/actor_fewer.goc"] = "fewer",
                          ["/gen/actor_more.goc"] = "more"},
    ["/gen/other.goc"] = {scope = "main", subject = "other1", watch = "/other1", ["/gen/other.goc"] = "other",
                          ["/gen/actor_fewer.goc"] = "fewer", ["/gen/actor_more.goc"] = "more"},
    ["/gen/keeper.goc"] = {scope = "level", subject = "level", level = true, ["/gen/keeper.goc"] = "keeper",
                           ["/gen/keeper_more.goc"] = "keeper_more"},
    ["/gen/actor.scriptc"] = {scope = "main", subject = "actors", ["/gen/actor.scriptc"] = "plain",
                              ["/gen/actor_alt.scriptc"] = "alt"},
    ["/gen/level.scriptc"] = {scope = "level", subject = "level", level = true, ["/gen/level.scriptc"] = "plain",
                              ["/gen/level_alt.scriptc"] = "alt"},
    [MAIN] = {scope = "any", subject = "driver", [MAIN] = "gen", ["/cases/gen_same.collectionc"] = "gen_same",
              ["/cases/gen_renamed.collectionc"] = "gen_renamed"},
    [LEVEL] = {scope = "level", subject = "level", level = true, [LEVEL] = "level",
               ["/gen/level_same.collectionc"] = "level_same", ["/gen/level_renamed.collectionc"] = "level_renamed"},
}
-- The objects whose tag marks their prototype.
local TAGGED = {[hash("/actor1")] = "/gen/actor.goc", [hash("/other1")] = "/gen/other.goc",
                [hash("/keeper")] = "/gen/keeper.goc"}
local live_tags = {}

function M.mark(target, value)
    M.mark_seq = (M.mark_seq or 0) + 1
    local shown = M.marks[target] or {}
    M.marks[target] = shown
    shown[#shown + 1] = {value = value, frame = M.frame, seq = M.mark_seq, order = order}
    -- (a replacement is judged MARK_WAIT frames on, on the last marker
    -- shown by the frame it was due: older ones but the last of them go)
    while #shown > 1 and shown[2].frame < M.frame - 3 * MARK_WAIT do
        table.remove(shown, 1)
    end
end

function M.tag(self, kind, callback)
    local target = TAGGED[go.get_id()]
    if not target then
        return
    end
    if callback == "init" then
        live_tags[target] = (live_tags[target] or 0) + 1
        M.mark(target, kind)
    else
        live_tags[target] = (live_tags[target] or 1) - 1
    end
end

-- What a replacement of `target` by `variant` (damaged or not) that
-- returned makes the marker check expect.
local function expect_marker(target, variant, damaged, seq, before)
    local marks = MARKS[target]
    if not marks then
        return
    end
    local value = marks[variant]
    local watched = not marks.level or M.keepers > 0
    if marks.watch then
        watched = (live_tags[target] or 0) > 0
    end
    if damaged or not value or not watched then
        M.expect[target] = nil
        return
    end
    -- `seq`: the markers shown before the replacement (a rebuild made at
    -- once shows its marker inside it); `before`: the order of record
    -- callbacks then
    M.expect[target] = {value = value, frame = M.frame, serial = M.serial, step = M.last_step, variant = variant, seq = seq,
                        order = before}
end

-- A replacement of the main collection came before the one expected
-- (in its frame or the last), and the new main's driver ran no init
-- between them: it was still to be applied.
local function main_pending(expect)
    for i = #M.events, 1, -1 do
        local event = M.events[i]
        if event.frame < expect.frame - 1 then
            break
        end
        if event.scope == "main" and not event.void and event.order < expect.order then
            local last = M.main_inits[#M.main_inits]
            for j = #M.main_inits, 1, -1 do
                local init = M.main_inits[j]
                if init.order < expect.order then
                    last = init
                    break
                end
            end
            if not last or last.order < event.order then
                return true
            end
        end
    end
    return false
end

-- When the new content was due to show its marker: a collection's where
-- it runs its init (a level built to wait for its init shows it there),
-- else in the replacement's frame or the next (a rebuild made from a busy
-- object is applied in the frame's post-update).
-- Also the order of the collection's next init after that one, where one
-- came: what that init shows is no longer the replacement's doing.
local function marker_due(target, expect)
    local inits = MARKS[target].level and M.level_inits or target == MAIN and M.main_inits or nil
    local due, shown, init = due_after(expect.frame, expect.order, inits)
    local next_init
    for _, later in ipairs(init and inits or {}) do
        if later.order > shown then
            next_init = later.order
            break
        end
    end
    return due, shown, init, next_init
end

-- The marker last shown by the frame `due` (in that frame, before the
-- order `before`, where given: the collection's next init after the one it
-- was due at): what the replacement made run where it was shown after it
-- (later changes, such as the level unloaded and loaded again from its
-- file, are no longer its doing, also in that same frame).
local function shown_by(target, due, before)
    local last
    for _, mark in ipairs(M.marks[target] or {}) do
        if mark.frame < due or mark.frame == due and (not before or mark.order < before) then
            last = mark
        end
    end
    return last
end

local function check_markers()
    for target, expect in pairs(M.expect) do
        if M.frame - expect.frame > MARK_WAIT then
            M.expect[target] = nil
            local marks = MARKS[target]
            local gone = marks.watch and (live_tags[target] or 0) == 0
            -- a level on its way out when the replacement came (its unload
            -- posted the frame before, its final not run yet) is not
            -- rebuilt: it goes with the components it has (docs/lua.md);
            -- the level's going that the replacement itself runs (the old
            -- keeper's final) excuses nothing
            local unloaded = M.unloaded
            if marks.level and unloaded and not unloaded.tentative and unloaded.frame >= expect.frame - 1 and
               unloaded.frame <= expect.frame then
                gone = true
            end
            -- nor is the level of a main collection replaced the frame
            -- before: it goes with that old main, which the drawn frame
            -- kept and whose final runs in the replacement's frame (one of
            -- the main in that same frame excuses the check as any does)
            if marks.level and main_replaced(expect.frame - 1, expect.frame - 1) then
                gone = true
            end
            -- nor is a level replaced while a replacement of the main
            -- collection made before it waits to be applied (made from a
            -- busy main, by the same callback, say): it goes with the old
            -- main, and the new main's proxy loads the level's file
            if marks.level and main_pending(expect) then
                gone = true
            end
            local due, shown, init, next_init = marker_due(target, expect)
            local mark = shown_by(target, init or due, next_init)
            -- a reload posted about then is applied later, and wins
            local reloaded = M.reloads[target] and M.reloads[target].frame >= expect.frame - 2
            if reloaded then
                -- not judged
            elseif mark and mark.seq > expect.seq and mark.value == expect.value then
                M.count("markers")
            elseif not gone and not excused(marks.scope, marks.subject, expect.frame, due, expect.serial, shown) then
                M.fault("the replacement of " .. target .. " by " .. expect.variant .. " in frame " .. expect.frame ..
                        " returned, but what runs shows " .. (mark and mark.value .. " (since frame " .. mark.frame .. ")" or
                        "nothing") .. ", not " .. expect.value, expect.step)
            end
        end
    end
end

-- Effects the game plays: each stopped one must end its spawning and not
-- spawn again (its emitters end as a stop promises, also when its file is
-- replaced), and the most emitters they may have alive at once is printed
-- at the end ("gen: effects max N"; a stopped effect's particles live
-- 0.3 s, 18 frames at 60 a second: counted for 25). The state function
-- tells each emitter's changes: every emitter it saw spawning must tell
-- that it stopped (post-spawn or sleeping) within STOP_WAIT frames of the
-- stop. The stop is handled in the frame's post-update, and the emitters
-- tell of it in that frame when the driver's update stopped them; from
-- another callback that may be the next frame by the frame count (one
-- before the driver's update, or one of the post-update). Not where the
-- state function was released without a further call (docs/lua.md) before
-- that could come: its effect's file replaced or reloaded (a playing
-- effect is replayed), or its component gone with the main collection;
-- the runner sees such an effect that never ends, by the engine's
-- emitter-limit warning against "effects max". Only the plays of the
-- driver's callbacks are judged so: the state function belongs to the
-- script that played, and goes with it (a GUI scene set up again, an actor
-- rebuilt or deleted, a level unloaded).
local EMITTERS = {["/driver#storm"] = 5, ["/fx#fx"] = 1}
local EFFECT_FILES = {["/driver#storm"] = "/gen/storm.particlefxc", ["/fx#fx"] = "/particles/red.particlefxc"}
local EFFECTS_OUTSIDE = 8   -- effects the game's objects play of themselves (placed, rebuilt, new main collections)
local STOP_WAIT = 5

local function fx_play(component)
    local play = {component = component, frame = M.frame, spawning = {}, driver = M.kind == "driver"}
    -- a reload of the effect's file posted shortly before may be applied
    -- after this play: "@resource" applies it at the start of the next
    -- engine frame, before that frame is counted, so by the count in the
    -- frame of its post or the next, never later; so may a reload of the
    -- main collection, which takes the playing component with the old main,
    -- unless the new main's driver ran its init since (it was applied)
    local reload = M.reloads[EFFECT_FILES[component]]
    if reload and reload.frame >= M.frame - 1 then
        play.released = M.frame
    end
    local main = M.reloads[MAIN]
    local last_init = M.main_inits[#M.main_inits]
    if main and main.frame >= M.frame - 1 and not (last_init and last_init.order > main.order) then
        play.released = M.frame
    end
    M.plays[#M.plays + 1] = play
    particlefx.play(url(component), function(self, id, emitter, state)
        if state == particlefx.EMITTER_STATE_SPAWNING then
            -- by its digits: the development engine may have collected
            -- the hash's text by the time the emitter stops (docs/README.md)
            play.spawning[hash_to_hex(emitter)] = tostring(emitter)
            play.spawned = true
            if play.stopped and M.frame - play.stopped > 2 and not play.faulted then
                play.faulted = true
                M.fault("the effect " .. component .. " played in frame " .. play.frame .. " and stopped in frame " ..
                        play.stopped .. " spawns again", play.step)
            end
        else
            play.spawning[hash_to_hex(emitter)] = nil
        end
        M.hook("particle state", "driver", self)
    end)
    play.step = M.last_step
end

local function fx_stop(component, from_driver_update)
    particlefx.stop(url(component))
    for _, play in ipairs(M.plays) do
        if play.component == component and not play.stopped then
            play.stopped = M.frame
            play.due = M.frame + (from_driver_update and 0 or 1)
        end
    end
end

-- The file of an effect replaced, or a reload of it posted: the state
-- functions of its plays are released.
local function effect_file_replaced(target)
    for _, play in ipairs(M.plays) do
        if EFFECT_FILES[play.component] == target and not play.released then
            play.released = M.frame
        end
    end
end

local function check_effects()
    for _, play in ipairs(M.plays) do
        if play.stopped and not play.judged and M.frame - play.stopped > STOP_WAIT then
            play.judged = true
            local due = play.due
            if play.driver and play.spawned and not (play.released and play.released <= due) and
               not main_replaced(play.frame, due) then
                M.count("stopped_effects")
                local _, emitter = next(play.spawning)
                if emitter then
                    M.fault("the effect " .. play.component .. " played in frame " .. play.frame .. " and stopped in " ..
                            "frame " .. play.stopped .. " still spawns: its emitter " .. emitter .. " did not stop",
                            play.step)
                end
            end
        end
    end
end

local function count_effects()
    local alive = EFFECTS_OUTSIDE
    for _, play in ipairs(M.plays) do
        if not play.stopped or M.frame - play.stopped < 25 then
            alive = alive + EMITTERS[play.component]
        end
    end
    M.effects_max = math.max(M.effects_max, alive)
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
function url(address)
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

-- Relative posts of a level's script (docs/lua.md, "What a replacement
-- reaches"): "." and "#" name its own object and script, which, once it
-- replaced its own level, are the new level's keeper's (what is posted
-- there waits for that level's init and is delivered once). A post that
-- raises after the script replaced its level is a fault, unless the level
-- that took its place went since (then its addresses name the old level's
-- own socket, which is gone).
local function post_relative(self, when)
    local kept = self.replaced_level and not excused("level", "level", self.replaced_level, M.frame, self.replaced_serial)
    -- Posts of a script that has not replaced its level reach its own
    -- level, which a replacement later in the callback may take down.
    local strict = self.replaced_level ~= nil
    for _, address in ipairs({"#", "."}) do
        local ok, err = M.post(address, "gen_relative", "once", "level", "script", strict)
        if ok then
            M.posts[M.next_post].relative = true
        elseif kept then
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
    M.event("delete")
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
local CHAIN = 8

-- Damaged bytes taken for a resource of these types may leave scripts,
-- objects or collections broken: what follows is not judged for a while.
TAKEN_DAMAGE = {goc = true, collectionc = true, scriptc = true, gui_scriptc = true, guic = true, renderc = true,
                render_scriptc = true, collectionproxyc = true, factoryc = true, collectionfactoryc = true}

-- Valid bytes (or damaged ones again) replace what `target` had: damaged
-- bytes it had are no longer in use from this frame on. What was forgotten
-- is kept for a frame: a collection built from the new bytes whose init
-- fails gives way to the one it replaced, damaged bytes and all
-- (recall_damage).
local forgotten = {}

local function forget_damage(target)
    M.damaged_parts[target] = nil
    if M.damaged[target] then
        forgotten[target] = {frame = M.frame, value = M.damaged[target]}
        M.damaged[target] = nil
        M.damage_gone[target] = M.frame
    end
end

-- An init that raises may be that of a collection replaced (or reloaded)
-- this frame or the last: the old collection runs on, and so do the
-- damaged bytes it was made from.
local function recall_damage()
    for target, was in pairs(forgotten) do
        if M.frame - was.frame <= 1 and target:match("%.collectionc$") then
            M.damaged[target] = was.value
        end
    end
end

-- A prototype (`.goc`) replaced or reloaded while damaged bytes of what
-- its objects are made of are in use (its own, or a scene, script,
-- texture set or other resource its components take) may leave objects
-- that could not be rebuilt: docs/lua.md says such an object goes on
-- without components (what is posted to it reaches nothing) until the next
-- replacement of its prototype rebuilds it. That counts as damage of that
-- prototype in use until valid bytes of it are taken with no damaged bytes
-- of its parts in use (objects left without components make no rebuild
-- fail). Damaged bytes of anything else do not break its rebuild.
-- REBUILT_PARTS: what the steps replace among what the objects of each
-- version of a prototype are made of (its components' files and what they
-- take, down to textures, fonts and materials).
local SCENE_PARTS = {"/gen/hud.guic", "/gen/hud.gui_scriptc", "/art/red.texturesetc", "/art/red.texturec", "/fonts/paint.fontc",
                     "/fonts/sans.ttf", "/fonts/bank.glyph_bankc", "/fonts/paint_red.materialc", "/paint/gui_red.materialc",
                     "/particles/red.particlefxc", "/gui/wide.display_profilesc"}
-- the actors' script, a GUI scene and what /gen/actor_more.goc adds
local MORE_PARTS = {"/gen/actor.scriptc", "/sprite/paint.spritec", "/paint/sprite_red.materialc", "/fonts/paint.labelc"}
for _, part in ipairs(SCENE_PARTS) do
    MORE_PARTS[#MORE_PARTS + 1] = part
end
local RED_SPRITE = {"/objects/red.spritec", "/objects/red.texturesetc", "/art/red.texturec"}
local REBUILT_PARTS = {
    ["/gen/actor.goc"] = {unpack(MORE_PARTS)},
    ["/gen/other.goc"] = MORE_PARTS,
    ["/gen/panel_other.goc"] = MORE_PARTS,
    ["/gen/keeper.goc"] = {"/gen/level.scriptc", unpack(RED_SPRITE)},
}
for _, part in ipairs(RED_SPRITE) do
    table.insert(REBUILT_PARTS["/gen/actor.goc"], part)
end
-- the level's prototypes: its /box is an actor, its keeper a keeper
for _, prototype in ipairs({"/gen/actor.goc", "/gen/keeper.goc"}) do
    for _, part in ipairs(REBUILT_PARTS[prototype]) do
        LEVEL_BUILT_OF[part] = true
    end
end

local function parts_damaged(target)
    for _, part in ipairs(REBUILT_PARTS[target] or {}) do
        if M.damaged[part] or M.damaged_parts[part] then
            return true
        end
    end
    return M.damaged[target] ~= nil
end

local function note_rebuild(target)
    if not target:match("%.goc$") then
        return
    end
    local key = "rebuilt from " .. target
    local had = M.damaged[key]
    M.damaged[key] = nil
    if parts_damaged(target) then
        M.damaged[key] = true
    elseif had then
        M.damage_gone[key] = M.frame
    end
end

-- Before a replacement or reload: collections that go take posts and
-- markers with them. The event, or nil.
-- A collection's own replacement (not a proxy's) builds it anew: the
-- event says so (`builds`, build_broken_since).
function note_replacement(target)
    if target == "/cases/gen.collectionc" then
        local event = M.event("main")
        event.builds = true
        return event
    elseif target == LEVEL or target == PROXY then
        -- (the level may not be loaded, and a proxy keeps the level it
        -- loaded: tentative)
        local event = M.event("level", {init = true, final = true})
        event.builds = target == LEVEL
        return event
    end
end

function ACTIONS.set(step, context)
    local data = contents(step.variant)
    if step.damage then
        data = damaged(data, step.damage)
    end
    local player = M.player
    local event = note_replacement(step.target)
    local seq, before, turnover = M.mark_seq or 0, order, M.turnover
    -- A replacement made from an init or final that a replacement of the
    -- same resource runs (inside it, or in the post-update after one made
    -- this frame or the last) is applied once that one is over: it
    -- returns, and a refusal then is only logged.
    -- More than CHAIN replacements of one resource in a frame: the engine
    -- drops the rest of a chain made from inside its own replacement
    -- (logged), so which one runs is not judged by its marker.
    -- (a GUI scene's init and final count: a rebuilt object sets its scene up)
    local from_chain = context.kind:match("init$") ~= nil or context.kind:match("final$") ~= nil
    local chain = M.chains[step.target]
    local deferred = from_chain and chain ~= nil and M.frame - chain.frame <= 1
    -- Any callback run from inside a resource.set of the same resource that
    -- is still on the stack (an on_reload of a script replaced from the old
    -- object's final, say) is inside that replacement too: deferred alike.
    if (M.setting[step.target] or 0) > 0 then
        deferred = true
    end
    -- So is one made from an init or final that a "reload" of the same
    -- resource runs: "@resource" applies it at the start of an engine
    -- frame, outside every callback (the init or final it runs is the only
    -- one on the stack), by the count in the frame of its post or the next.
    local reload = M.reloads[step.target]
    if from_chain and reload and reload.frame >= M.frame - 1 and M.running == 1 then
        deferred = true
    end
    if not chain or chain.frame ~= M.frame then
        chain = {frame = M.frame, count = 0}
        M.chains[step.target] = chain
    end
    chain.count = chain.count + 1
    M.sets[step.target] = (M.sets[step.target] or 0) + 1
    local sets = M.sets[step.target]
    M.setting[step.target] = (M.setting[step.target] or 0) + 1
    M.set_frames[step.target] = M.frame
    local damaged_setting = M.damaged_setting
    if step.damage then
        damaged_setting[step.target] = (damaged_setting[step.target] or 0) + 1
    end
    local ok, err = pcall(resource.set, step.target, data)
    if step.damage then
        damaged_setting[step.target] = damaged_setting[step.target] - 1
    end
    M.setting[step.target] = M.setting[step.target] - 1
    if not ok then
        if plan.CYCLIC[step.variant] and not step.damage then
            M.count("cycles")
        end
        -- refused: where nothing went (no record ran final or init inside
        -- the call), nothing was taken either
        void_unless_turnover({event}, turnover)
        error(err, 0)
    end
    effect_file_replaced(step.target)
    if plan.CYCLIC[step.variant] and deferred then
        -- refused once the running replacement is over, in the log: nothing
        -- is taken, but a replacement it queued behind is dropped with it
        M.expect[step.target] = nil
        return
    end
    if plan.CYCLIC[step.variant] and not step.damage then
        M.fault("the replacement of " .. step.target .. " by " .. step.variant .. ", whose references close a cycle " ..
                "back to it, was taken")
        M.expect[step.target] = nil
        M.event("any")
        return
    end
    -- Damaged bytes taken for a script, a prototype, a scene or a
    -- collection may leave what uses them without callbacks: posts and
    -- markers are not judged until valid bytes replace them.
    -- A replacement of the same resource made inside this one (from a
    -- callback it ran) and taken is applied after it: its bytes are what
    -- runs, and it noted them already.
    if (M.noted[step.target] or 0) <= sets then
        M.noted[step.target] = sets
        forget_damage(step.target)
        local taken = TAKEN_DAMAGE[step.target:match("%.([%w_]+)$")]
        M.damaged[step.target] = step.damage and taken or nil
        -- Damaged bytes of another type (a texture set that lost an
        -- animation a GUI node of the prototype shows) do not stop the
        -- checks, but a prototype rebuilt while they are in use may fail
        -- on them.
        M.damaged_parts[step.target] = step.damage and not taken or nil
    end
    note_rebuild(step.target)
    -- A replacement of the same resource made inside this one (from a
    -- callback it ran) is applied after it: that one's marker is expected.
    if chain.count > CHAIN then
        M.expect[step.target] = nil
    elseif M.sets[step.target] == sets then
        expect_marker(step.target, step.variant, step.damage, seq, before)
    end
    -- A level replaced while its scripts run waits for its init until the
    -- old level's final ran, and the old level gets no input meanwhile: its
    -- /player is no longer expected to hear any; the new level's is, once
    -- its init took the focus.
    if step.target == LEVEL and player and M.player == player then
        player.checked = true
    end
    -- A level's script that replaced its own level: its relative addresses
    -- reach the new level (the steps that follow, and its final).
    if step.target == LEVEL and context.who == "level" and context.self and not step.damage then
        context.self.replaced_level, context.self.replaced_serial = M.frame, M.serial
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
    note_replacement(step.target)
    M.expect[step.target] = nil
    forget_damage(step.target)
    note_rebuild(step.target)
    M.reloads[step.target] = {frame = M.frame, order = order}
    M.set_frames[step.target] = M.frame
    effect_file_replaced(step.target)
    msg.post("@resource:", "reload", {resources = {step.target}})
end

-- A mesh's vertex buffer: its own data again, or a buffer of another
-- element count (damaged: of another stream).
function ACTIONS.buffer(step)
    local data
    if step.variant == "same" and not step.damage then
        data = resource.get_buffer(step.target)
    else
        local name = step.damage and "other" or "position"
        data = buffer.create(3, {{name = hash(name), type = buffer.VALUE_TYPE_FLOAT32, count = 3}})
    end
    resource.set_buffer(step.target, data)
end

-- An effect of the main collection played (with a state function that
-- checks it) or stopped.
function ACTIONS.fx(step, context)
    if step.variant == "play" then
        fx_play(step.target)
    else
        fx_stop(step.target, context.kind == "update" and context.who == "driver")
    end
end

-- The keeper's instance of a level step's callback (it raises elsewhere).
local function level_self(context)
    if context.who ~= "level" or not context.self then
        error("not a level's callback")
    end
    return context.self
end

-- What a level's keeper does after it replaced its own level (or without):
-- relative posts, and one to an id the new level lacks.
function ACTIONS.level_posts(step, context)
    local self = level_self(context)
    post_relative(self, "after the script replaced its own level")
    M.post("/ghost", "gen_ghost", "missing", "level")
end

-- Kids spawned by the keeper's factory and collection factory: into the
-- new level once the keeper replaced its own level. Each kid runs init
-- once (M.life).
function ACTIONS.level_spawns(step, context)
    level_self(context)
    factory.create("#f")
    collectionfactory.create("#cf")
end

-- `go` calls on the keeper's own object, which reach the new level's
-- keeper once the script replaced its own level, also before its init.
function ACTIONS.level_go(step, context)
    local self = level_self(context)
    local ok, err = pcall(function()
        local position = go.get_position()
        go.set_position(position + vmath.vector3(1, 0, 0))
        go.get(".", "scale")
    end)
    if not ok and self.replaced_level then
        M.fault("a go call on its own object, after the script replaced its own level, raised: " .. tostring(err))
    elseif not ok then
        error(err, 0)
    end
end

-- The keeper spawns kids with its collection factory (a step may have a
-- kid's init replace the level meanwhile), then posts to the ids the spawn
-- returned and to an id the level lacks: posts to ids that are missing are
-- errors of those posts alone.
function ACTIONS.level_squad_posts(step, context)
    level_self(context)
    local ids = collectionfactory.create("#cf")
    for _, id in pairs(ids) do
        M.post(id, "gen_kid", "missing", "level")
    end
    M.post("/ghost", "gen_ghost", "missing", "level")
end

function ACTIONS.delete(step)
    delete(step.target)
end

function ACTIONS.spawn(step)
    spawn(step.target)
end

-- A message to the level's proxy, handled after this callback, so what it
-- takes (an unload takes the level this same callback's replacement built,
-- before its init: what that level was to show, and where the old level's
-- relative posts would go) excuses this callback's own posts and markers
-- too: the event takes a serial of its own. It is tentative: a message
-- that does nothing ("already loaded", "already enabled", an unload of a
-- proxy that holds nothing) excuses nothing. A load acts where the proxy
-- says it loaded, an unload where it says it unloaded or the level's
-- records ran final, an enable where they ran init.
local PROXY_ACTS = {load = {loaded = true}, unload = {unloaded = true, final = true}, enable = {init = true}}

local function post_to_proxy(message)
    M.serials = M.serials + 1
    local serial = M.serial
    M.serial = M.serials
    local event = M.event("level", PROXY_ACTS[message])
    M.serial = serial
    if message == "unload" then
        M.unloaded = event
    end
    msg.post(url("/driver#level"), message)
end

function ACTIONS.proxy(step)
    post_to_proxy(step.variant)
end

function ACTIONS.post(step)
    local gui = step.target:find("#hud") ~= nil
    local ok, err = M.post(url(step.target), "poke", "once", gui and "panel" or "actor1", gui and "gui" or "script")
    if not ok then
        error(err, 0)
    end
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
function ACTIONS.raise(step, context)
    M.event("raise")
    -- a final that raises skips the finals of its object's components
    -- after it (their records may run init again without one, and go
    -- without one); an init that raises fails the collection a replacement
    -- built (the one it replaced comes back), or deletes the object
    -- factory.create made, with no final
    local callback = not context.kind:match("^render") and
                     (context.kind:match("init$") and "init" or context.kind:match("final$") and "final")
    if callback then
        order = order + 1
        -- (the object as its records know it: a collection on its way out
        -- may have given its name up)
        local record = context.self and records[context.self]
        local object = record and record.object or whose()
        M.raised[object] = M.raised[object] or {}
        table.insert(M.raised[object], {callback = callback, frame = M.frame, order = order})
        if callback == "init" then
            M.init_raises[#M.init_raises + 1] = {frame = M.frame, order = order}
            recall_damage()
        end
    end
    error("gen: step " .. step.number .. " raises", 0)
end

-- Whether an error is one a step raised on purpose (ACTIONS.raise): the
-- script callbacks let it out; any other error of the generator's own
-- scripts is a fault (scripts.lua).
function M.planned_error(err)
    return type(err) == "string" and err:match("^gen: step %d+ raises") ~= nil
end

local function keep(err)
    return err
end

-- `fn` guarded, for the generator's own scripts: the error of a step that
-- raises on purpose is raised again; any other is a fault of the script
-- (`name` says whose callback, its first word the kind of script: M.kind
-- while it runs), which returns.
function M.guard(name, fn)
    local kind = name:match("^%S+")
    return function(...)
        local outer = M.kind
        M.kind = kind
        local ok, err = xpcall(fn, keep, ...)
        M.kind = outer
        if not ok then
            if M.planned_error(err) then
                error(err, 0)
            end
            M.fault("the generator's " .. name .. " raised: " .. tostring(err))
        end
    end
end

local function run(step, context)
    local where = context.kind .. (context.who and " (" .. context.who .. ")" or "")
    if step.last then
        M.hit[step.shape] = true
        print("gen: shape " .. step.shape)
    end
    local text = step.action .. " " .. step.target .. (step.variant ~= "" and " " .. step.variant or "")
    say(where .. ": step " .. step.number .. " " .. text .. plan.describe_damage(step.damage))
    M.last_step = step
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
-- A step left out by gen.steps_only counts as run for those after it.
function M.hook(kind, who, self)
    local steps = M.steps
    if not steps then
        return
    end
    M.serials = M.serials + 1
    local outer = M.serial
    M.serial = M.serials
    M.running = M.running + 1
    -- (a step that raises on purpose ends the callback: out of the pcall)
    local ok, err = pcall(function()
        for i = 1, #steps do
            local step = steps[i]
            if not step.state and step.frame <= M.frame and step.kind == kind and (not step.who or step.who == who) and
               (not step.after or steps[step.after].state == "run" or steps[step.after].state == "left out") then
                step.state, step.ran = "run", M.frame
                M.count("steps")
                run(step, {kind = kind, who = who, self = self})
            end
        end
    end)
    -- A callback run from inside another (an object's init that
    -- factory.create runs in the driver's routine) is over: what the outer
    -- one does next (the routine unloading the level) is its own again, and
    -- may excuse what the inner one expected.
    M.running = M.running - 1
    if M.running > 0 then
        M.serial = outer
    end
    if not ok then
        error(err, 0)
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
-- input where it was raised. Nor just after the main collection was
-- replaced: the level goes with the old main, and its final may come a
-- frame later (a final of the old main that raises skips the finals of
-- the object's components after it, the level's proxy among them, and the
-- level is finalized when the old main is deleted). Nor once an older
-- /player's final ran after its init (M.player_final). Input comes before the frame's updates: what
-- came under the number before the count went up is over. Once a player.
local function check_input()
    local over = M.frame - 1
    local player = M.player
    if player and not player.checked and player.born <= over - 2 and M.others_heard == over and M.player_heard ~= over and
       M.input_raised ~= over and not main_replaced(over - 1, over) then
        player.checked = true
        M.fault("input reached other objects in frame " .. over .. " but not the level's /player, which took input focus " ..
                "in its init in frame " .. player.born)
    end
end

-- Callbacks that come every frame while the game runs: a step waiting
-- for one is skipped only where its step before it ran late or never, or
-- the game stopped running.
local EVERY_FRAME = {["update"] = true}

local function skipped(step)
    step.state = "skipped"
    say("step " .. step.number .. " skipped: no callback of its kind within " .. plan.WAIT .. " frames: " .. plan.describe(step))
    local before = step.after and M.steps[step.after]
    local explained = before and (before.state ~= "run" and before.state ~= "left out" or
                                  (before.ran or 0) > step.frame + plan.WAIT - 5)
    if EVERY_FRAME[step.kind] and (not step.who or step.who == "driver") and not explained and
       not recent("main", "driver", plan.WAIT) then
        M.fault("step " .. step.number .. " waited " .. plan.WAIT .. " frames for an " .. step.kind ..
                " that comes every frame", step)
    end
    M.count("steps")
end

-- The main collection's driver gets every update: a frame in which it got
-- none is a fault (once a gap), judged as the next frame is counted,
-- unless the main collection was replaced or reloaded in it or in the
-- MAIN_GAP frames before (a new one waits a frame for its init; a reload
-- is applied when "@resource" gets it, in the frame it was posted or the
-- next), or damaged bytes of the main collection, which holds the driver,
-- were in use. The frames it misses are counted by its clock (M.tick), a
-- timer of the driver's own that the engine runs in every update of its
-- collection, and by the render script: damaged bytes that take the
-- render script's update away leave the clock.
local MAIN_GAP = 2

local function check_driver()
    local over = M.frame
    if M.driver_seen < over and not M.driver_gap and not main_replaced(over - MAIN_GAP, over) and
       not damage_reaches("driver", over) then
        M.driver_gap = true
        M.fault("the main collection's driver got no update in frame " .. over .. " (its last in frame " ..
                M.driver_seen .. ")")
    end
end

function M.driver_update()
    M.driver_seen = M.frame
    M.driver_gap = nil
    M.count("driver_updates")
end

local function advance()
    check_driver()
    M.frame = M.frame + 1
    for _, step in ipairs(M.steps) do
        if not step.state and M.frame - step.frame > plan.WAIT then
            skipped(step)
        end
    end
    check_input()
    if M.frame % DELETES_EVERY == 0 or M.frame >= M.end_at then
        check_deletes()
    end
    check_posts()
    check_markers()
    count_effects()
    check_effects()
    if M.types and M.frame >= M.types and (M.frame - M.types) % plan.TYPE_EVERY == 0 then
        sys.queue_key_press("KEY_X")
    end
    if M.frame >= M.end_at and not M.done then
        M.done = true
        local counts = {}
        for _, name in ipairs(M.long and LONG_CHECKS or CHECKS) do
            counts[#counts + 1] = name .. "=" .. (M.counts[name] or 0)
        end
        print("gen: checks " .. table.concat(counts, " "))
        print("gen: effects max " .. M.effects_max)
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

-- Counts the frame once: from the driver's clock (a timer that the engine
-- runs first in every update of the driver's collection: always), from the
-- driver's update where its clock did not run since its last one (none
-- yet), or from the render script's where neither ran since the render
-- script's last update (the main collection replaced or waiting). The
-- driver never waits for the render script: damaged bytes may leave a
-- render script without an update, and the frames must go on.
function M.tick(from)
    if not M.steps then
        return
    end
    if from == "clock" then
        M.clocked, M.ticked = true, true
    elseif from == "driver" then
        M.ticked = true
        if M.clocked then
            M.clocked = false
            return
        end
    elseif M.ticked then
        M.ticked = false
        return
    end
    advance()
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
-- The long-run memory mode (gen.long=1): no plan; LONG_ACTORS actors are
-- spawned beside the two placed ones, and from frame LONG_FROM the driver's
-- update replaces /gen/actor.goc every frame, by turns with its own bytes
-- and those of /gen/actor_fewer.goc, rebuilding every actor (with
-- gen.long_sets=0 it does not: the same run without replacements, to see
-- what grows of itself). At three frames, LONG_EARLY, M.frames - LONG_LATE
-- and the even frame halfway (the same point of the cycle), before that
-- frame's replacement and after a full garbage collection, it reads the
-- allocator's bytes in use (sys.get_allocated_bytes, where the engine has
-- it). Growth in both halves of more than LONG_BOUND bytes, or
-- LONG_PER_REBUILD bytes per object rebuilt in that half where that is
-- more, is a fault: memory must not grow with the number of replacements.
-- Growth in one half only is a block the engine takes once (about 1 MiB,
-- with replacements or without), not a fault.
local LONG_FRAMES, LONG_FROM, LONG_EARLY, LONG_LATE = 1200, 10, 120, 40
local LONG_ACTORS, LONG_BOUND, LONG_PER_REBUILD = 10, 256 * 1024, 32

local function long_start()
    M.frames = math.max(M.frames, LONG_FRAMES)
    M.end_at = M.frames
    local late = M.frames - LONG_LATE - M.frames % 2
    local middle = math.floor((LONG_EARLY + late) / 4) * 2
    M.long = {late = late, middle = middle, points = {[LONG_EARLY] = true, [middle] = true, [late] = true}, bytes = {}}
    M.steps = {}
    print("gen: long run of " .. M.frames .. " frames: /gen/actor.goc replaced every frame from frame " .. LONG_FROM ..
          " with " .. (LONG_ACTORS + 2) .. " actors alive; bytes in use read in frames " .. LONG_EARLY .. ", " ..
          middle .. " and " .. late .. (sys.get_allocated_bytes and "" or " (not on this engine: no sys.get_allocated_bytes)"))
end

local function long_routine()
    local long = M.long
    if M.frame == LONG_FROM - 5 then
        for _ = 1, LONG_ACTORS do
            spawn("actors")
        end
    end
    if long.points[M.frame] and sys.get_allocated_bytes then
        collectgarbage("collect")
        collectgarbage("collect")
        local bytes = sys.get_allocated_bytes()
        say("long run: " .. bytes .. " bytes in use")
        long.bytes[M.frame] = bytes
        local early, middle = long.bytes[LONG_EARLY], long.bytes[long.middle]
        if M.frame == long.late and early and middle then
            local replaced = sys.get_config_int("gen.long_sets", 1) == 1
            local first, second = middle - early, bytes - middle
            local rebuilds = replaced and (LONG_ACTORS + 2) * (long.late - long.middle) or 0
            local bound = math.max(LONG_BOUND, LONG_PER_REBUILD * rebuilds)
            M.count("memory")
            if first > bound and second > bound then
                M.fault("bytes in use grew by " .. first .. " and then " .. second .. " over two halves of " ..
                        (long.late - long.middle) .. " frames" .. (replaced and " of replacements of /gen/actor.goc (" ..
                        rebuilds .. " rebuilt objects each)" or "") .. ", each more than " .. bound)
            end
        end
    end
    if M.frame >= LONG_FROM and sys.get_config_int("gen.long_sets", 1) == 1 then
        local path = M.frame % 2 == 0 and "/gen/actor_fewer.goc" or "/gen/actor.goc"
        local ok, err = pcall(resource.set, "/gen/actor.goc", contents(path))
        if not ok then
            say("long run: the replacement raised: " .. tostring(err))
        end
    end
end

-- Step numbers of gen.steps_only: the others are left out.
local function leave_out(steps)
    local only = names("gen.steps_only")
    if not only then
        return
    end
    local kept = {}
    for _, number in ipairs(only) do
        kept[tonumber(number) or -1] = true
    end
    for _, step in ipairs(steps) do
        if not kept[step.number] then
            step.state = "left out"
        end
    end
    print("gen: only steps " .. table.concat(only, ","))
end

local function start()
    M.seed = sys.get_config_int("gen.seed", 1)
    M.frames = sys.get_config_int("gen.frames", 240)
    M.end_at = sys.get_config_int("gen.end_at", M.frames)
    M.development = sys.get_engine_info().is_debug
    if sys.get_config_int("gen.long", 0) ~= 0 then
        long_start()
        return
    end
    M.steps = plan.build(M.seed, M.frames, names("gen.shapes"), names("gen.without_shapes"))
    print("gen: seed " .. M.seed .. ", " .. M.frames .. " frames, " .. #M.steps .. " steps, the " ..
          (M.development and "development" or "release") .. " engine")
    print("gen: shapes known: " .. table.concat(plan.shape_names(), " "))
    for _, step in ipairs(M.steps) do
        print("gen: plan step " .. step.number .. " at frame " .. step.frame .. (step.after and " after step " .. step.after or "") ..
              ", " .. plan.describe(step))
    end
    leave_out(M.steps)
    if sys.queue_key_press then
        M.types = M.steps.type_from
        print("gen: types itself: \"x\" every " .. plan.TYPE_EVERY .. " frames from frame " .. M.types)
    end
end

-- The image the render script's compute program fills, made by the driver:
-- its collection holds it, so a new main collection makes it again.
local IMAGE = "/gen/image.texturec"

-- Which variant of a collection (`name`, "name_renamed", "name_same") the
-- calling script runs in: the renamed one by its socket, the same one by
-- where its object `id` stands. Damaged bytes that decoded may have left
-- the collection without that object (an id that lost its "/"):
-- go.get_position raises then, and it counts as the plain one.
local function variant_of(name, renamed_socket, id, same_x)
    if msg.url().socket == hash(renamed_socket) then
        return name .. "_renamed"
    end
    local found, position = pcall(go.get_position, id)
    if found and position.x == same_x then
        return name .. "_same"
    end
    return name
end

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
    MAIN_SOCKETS[hash_to_hex(M.main)] = true
    if not M.steps then
        start()
    end
    M.main_inits[#M.main_inits + 1] = {frame = M.frame, order = order}
    -- the clock (M.tick): the driver that ran init last counts with it
    local clock = {}
    M.clock = clock
    self.clock = timer.delay(0, true, M.guard("driver clock", function()
        if M.clock == clock then
            M.tick("clock")
        end
    end))
    M.driver_seen = M.frame
    M.mark("/cases/gen.collectionc", variant_of("gen", "gen_other", "/actor1", 30))
    msg.post(".", "acquire_input_focus")
    msg.post("#level", "load")
    show_image()
end

function M.driver_final(self)
    if self.clock then
        pcall(timer.cancel, self.clock)
        self.clock = nil
    end
end

-- What the driver does every frame, whatever the plan: actors
-- and squads spawned and deleted, the level unloaded and loaded again,
-- particles played with a state function, messages to the actors and
-- panels, new text for the large font. Failures are printed, not faults.
local ROUTINE = {
    {10, 0, function() spawn("actors") if #M.spawned > 3 then delete("spawned") end end},
    {25, 5, function() spawn("squad") if #M.squads > 2 then delete("squad") end end},
    {60, 30, function() post_to_proxy("unload") end},
    -- a level that went without a new one coming (its proxy went with the
    -- main collection while it loaded, or a step gave the proxy or the
    -- level damaged bytes that load nothing): their files' own bytes back,
    -- and loaded again
    {60, 50, function()
        if M.keepers == 0 then
            say("routine: no level; its proxy and collection get their own bytes back, and it is loaded")
            for _, path in ipairs({"/gen/level.collectionproxyc", LEVEL}) do
                note_replacement(path)
                pcall(resource.set, path, contents(path))
            end
            post_to_proxy("load")
        end
    end},
    {40, 15, function(self)
        fx_play("/fx#fx")
    end},
    {5, 1, function()
        M.post(url("/actor1"), "tick", "once", "actor1", "script")
        M.post(url("/panel#hud"), "tick", "once", "panel", "gui")
    end},
    {4, 2, function()
        go.set(url("/words#label"), "text", text("words"))
    end},
    {30, 10, show_image},
}

-- The routine runs in the driver's update, after its steps: its events
-- are that callback's (M.serial), also after a callback it set off.
function M.routine(self)
    M.running = M.running + 1
    if M.long then
        local ok, err = pcall(long_routine)
        M.running = M.running - 1
        if not ok then
            error(err, 0)
        end
        return
    end
    for _, task in ipairs(ROUTINE) do
        if M.frame % task[1] == task[2] then
            -- a task is no step's callback: its events (the level unloaded)
            -- take a serial of their own, not that of the last callback a
            -- task before it ran (a squad's init, inside its spawn), which
            -- would keep them from excusing that callback's steps
            M.serials = M.serials + 1
            M.serial = M.serials
            local ok, err = pcall(task[3], self)
            if not ok then
                say("routine: " .. tostring(err))
            end
        end
    end
    M.running = M.running - 1
end

-- The level's /player: input focus from init to final. Its final tells
-- before it posts (a post from a final may raise: see docs/lua.md).
function M.player_init(self)
    self.player = {born = M.frame}
    M.player = self.player
end

function M.player_final(self)
    local mine = self.player
    if M.player == mine then
        M.player = nil
    elseif M.player and mine and mine.born < M.player.born and not M.player.checked then
        -- an older /player's final after the init of the one that started
        -- last (a level loaded and initialized while the old level was
        -- finalized, inside one of its finals): the release_input_focus it
        -- posts to its own address reaches that one, behind the
        -- .collectionc now, after its acquire (docs/lua.md), and ends its
        -- focus
        M.player.checked = true
    end
end

-- The level's keepers alive (the old one's final may come after the new
-- one's init), and the final of one: once its script replaced its own
-- level, its relative addresses must reach the new level while that
-- level's keeper lives.
function M.keeper_init(self, variant)
    self.replaced_level = nil
    M.keepers = M.keepers + 1
    M.level_inits[#M.level_inits + 1] = {frame = M.frame, order = order}
    M.mark(LEVEL, variant_of("level", "level_other", "/player", 60))
    M.mark("/gen/level.scriptc", variant or "plain")
end

-- Once its script replaced its own level, the old keeper's final posts to
-- "#" and ".": the new level's keeper gets each once.
function M.keeper_final(self)
    if self.replaced_level then
        post_relative(self, "from the final of a script that replaced its own level")
    end
    M.keepers = M.keepers - 1
end

function M.input_reached(who)
    if who == "player" then
        M.player_heard = M.frame
    else
        M.others_heard = M.frame
    end
end

return M
