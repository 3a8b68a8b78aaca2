-- The callbacks of the generator's scripts, one function a kind of script:
-- each callback hands itself to the steps that wait for it (gen.hook, with
-- whose callback it is). A script file is one line that takes them; its
-- other version (what a step replaces it with) passes `variant`, which
-- changes nothing but the bytes and what `self.variant` says.
--
-- Every callback is guarded (an error the generator's own code raises is a
-- fault; one a step raises on purpose goes on out), notes itself in its
-- object record (gen.life) and hands numbered posts to gen.received.
local gen = require("gen.gen")

local M = {}

local POKE = hash("poke")

local guard = gen.guard

-- Guards each function of a list of callbacks, named by `names`.
local function guarded(what, names, ...)
    local fns = {...}
    for i = 1, #names do
        fns[i] = guard(what .. " " .. names[i], fns[i])
    end
    return unpack(fns, 1, #names)
end

-- A post of a message to the engine that may raise where docs/lua.md says
-- it does (a post from a final whose collection went): not a fault.
local function post(address, message_id)
    pcall(msg.post, address, message_id)
end

-- Whose callback a game object's is: "poked" for the message a shape
-- sends, else the object's role (gen.role_of).
local function object_role(role, message_id, born)
    if message_id == POKE then
        return "poked"
    end
    return gen.role_of(go.get_id(), role, born)
end

local function gui_role(message_id, born)
    if message_id == POKE then
        return "poked"
    end
    return gen.role_of(msg.url().path, "gui", born)
end

-- The driver (gen.driver_init): starts the plan in its first init, counts
-- the frame in update and runs the routine, enables the level its proxy
-- loaded and loads it again once unloaded.
function M.driver()
    local function init(self)
        gen.life(self, "init")
        gen.driver_init(self)
        gen.hook("init", "driver", self)
    end
    local function final(self)
        gen.life(self, "final")
        gen.driver_final(self)
        gen.hook("final", "driver", self)
    end
    local function update(self)
        gen.life(self, "update")
        gen.tick("driver")
        gen.driver_update()
        gen.hook("update", "driver", self)
        if gen.steps then
            gen.routine(self)
        end
    end
    local function on_message(self, message_id, message, sender)
        gen.life(self, "on_message")
        gen.received(message, "script")
        if message_id == hash("proxy_loaded") then
            gen.level_seen("loaded")
            post(sender, "enable")
            gen.hook("on_message", "proxy", self)
        elseif message_id == hash("proxy_unloaded") then
            gen.level_seen("unloaded")
            post(sender, "load")
            gen.hook("on_message", "proxy", self)
        else
            gen.hook("on_message", "driver", self)
        end
    end
    local function on_input(self)
        gen.life(self, "on_input")
        gen.input_reached("driver")
        gen.hook("on_input", "driver", self)
    end
    local function on_reload(self)
        gen.life(self, "on_reload")
        gen.hook("on_reload", "driver", self)
    end
    local function fixed_update(self)
        gen.life(self, "fixed_update")
        gen.hook("fixed_update", "driver", self)
    end
    local function late_update(self)
        gen.life(self, "late_update")
        gen.hook("late_update", "driver", self)
    end
    return guarded("driver", {"init", "final", "update", "on_message", "on_input", "on_reload", "fixed_update", "late_update"},
                   init, final, update, on_message, on_input, on_reload, fixed_update, late_update)
end

-- A callback that notes itself in the record and hands itself to the
-- steps of `kind`, `who(message_id)` naming whose it is; on_message also
-- hands numbered posts on.
local function hook(kind, who)
    local callback = kind:gsub("^gui ", "")
    local scene = kind:find("^gui ") and "scene"
    return function(self, message_id, message)
        gen.life(self, callback, scene)
        if kind == "on_message" then
            gen.received(message, "script")
        elseif kind == "gui on_message" then
            gen.received(message, "gui")
        end
        gen.hook(kind, who(message_id), self)
    end
end

-- An actor (placed, spawned, or an object of another prototype over the
-- same script): input focus from init to final. Its init and on_reload
-- show which version of the script runs (gen.mark).
function M.actor(variant)
    local function who(message_id, born)
        return object_role("actor", message_id, born)
    end
    local function init(self)
        gen.life(self, "init")
        self.variant = variant
        gen.mark("/gen/actor.scriptc", variant or "plain")
        post(".", "acquire_input_focus")
        gen.hook("init", who(nil, true), self)
    end
    local function final(self)
        gen.life(self, "final")
        post(".", "release_input_focus")
        gen.hook("final", who(), self)
    end
    local function on_input(self)
        gen.life(self, "on_input")
        gen.input_reached("actor")
        gen.hook("on_input", who(), self)
    end
    local function on_reload(self)
        gen.life(self, "on_reload")
        gen.mark("/gen/actor.scriptc", variant or "plain")
        gen.hook("on_reload", who(), self)
    end
    return guarded("actor", {"init", "final", "update", "on_message", "on_input", "on_reload", "fixed_update", "late_update"},
                   init, final, hook("update", who), hook("on_message", who), on_input, on_reload,
                   hook("fixed_update", who), hook("late_update", who))
end

-- A prototype's tag: shows which prototype its object was built from
-- (gen.tag), and counts as a record.
function M.tag(kind)
    local function init(self)
        gen.life(self, "init")
        gen.tag(self, kind, "init")
    end
    local function final(self)
        gen.life(self, "final")
        gen.tag(self, kind, "final")
    end
    return guarded("tag", {"init", "final"}, init, final)
end

-- A level's keeper: its callbacks are the level's ("init" when a proxy
-- loads it, "final" when it goes); its init shows which level runs; once
-- it replaced its own level, its final posts to "#" and "."
-- (gen.keeper_final).
function M.keeper(variant)
    local function who()
        return "level"
    end
    local function init(self)
        gen.life(self, "init")
        self.variant = variant
        gen.keeper_init(self, variant)
        gen.hook("init", "level", self)
    end
    local function final(self)
        gen.life(self, "final")
        gen.keeper_final(self)
        gen.hook("final", "level", self)
    end
    local function on_reload(self)
        gen.life(self, "on_reload")
        gen.mark("/gen/level.scriptc", variant or "plain")
        gen.hook("on_reload", "level", self)
    end
    return guarded("keeper", {"init", "final", "update", "on_message", "on_reload"},
                   init, final, hook("update", who), hook("on_message", who), on_reload)
end

-- The level's player: input focus from init to final, and the input that
-- reaches it noted (gen.player_init).
function M.player()
    local function init(self)
        gen.life(self, "init")
        post(".", "acquire_input_focus")
        gen.player_init(self)
        gen.hook("init", "player", self)
    end
    local function final(self)
        gen.life(self, "final")
        gen.player_final(self)
        post(".", "release_input_focus")
        gen.hook("final", "player", self)
    end
    local function on_input(self)
        gen.life(self, "on_input")
        gen.input_reached("player")
        gen.hook("on_input", "player", self)
    end
    return guarded("player", {"init", "final", "on_input"}, init, final, on_input)
end

-- A collection factory's spawn.
function M.squad()
    local function who()
        return "squad"
    end
    return guarded("squad", {"init", "final", "update"}, hook("init", who), hook("final", who), hook("update", who))
end

-- A kid a level's keeper spawns: a record whose init a step may wait for.
function M.kid()
    local function who()
        return "kid"
    end
    return guarded("kid", {"init", "final", "update", "on_message"}, hook("init", who), hook("final", who),
                   hook("update", who), hook("on_message", who))
end

-- The GUI scene: input focus from init, its particle node played with a
-- state function (not by the other version). Its init runs anew when its
-- scene is replaced.
function M.gui(variant)
    local function init(self)
        gen.life(self, "init", "scene")
        self.variant = variant
        post(".", "acquire_input_focus")
        if not variant then
            -- damaged bytes that decoded may have left the scene without its node
            local found, fx = pcall(gui.get_node, "fx")
            if found then
                gui.play_particlefx(fx, function(self) gen.hook("particle state", "gui", self) end)
            end
        end
        gen.hook("gui init", gui_role(nil, true), self)
    end
    local function on_input(self)
        gen.life(self, "gui on_input", "scene")
        gen.input_reached("gui")
        gen.hook("gui on_input", gui_role(), self)
    end
    return guarded("gui", {"init", "final", "update", "on_message", "on_input", "on_reload"},
                   init, hook("gui final", gui_role), hook("gui update", gui_role), hook("gui on_message", gui_role), on_input,
                   hook("gui on_reload", gui_role))
end

return M
