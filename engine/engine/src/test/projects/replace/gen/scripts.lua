-- The callbacks of the generator's scripts, one function a kind of script:
-- each callback hands itself to the steps that wait for it (gen.hook, with
-- whose callback it is). A script file is one line that takes them; its
-- other version (what a step replaces it with) passes `variant`, which
-- changes nothing but the bytes and what `self.variant` says.
local gen = require("gen.gen")

local M = {}

local POKE = hash("poke")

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
        gen.driver_init(self)
        gen.hook("init", "driver", self)
    end
    local function final(self)
        gen.hook("final", "driver", self)
    end
    local function update(self)
        local counted = gen.tick("driver")
        gen.hook("update", "driver", self)
        if counted then
            gen.routine(self)
        end
    end
    local function on_message(self, message_id, message, sender)
        if message_id == hash("proxy_loaded") then
            msg.post(sender, "enable")
            gen.hook("on_message", "proxy", self)
        elseif message_id == hash("proxy_unloaded") then
            msg.post(sender, "load")
            gen.hook("on_message", "proxy", self)
        else
            gen.hook("on_message", "driver", self)
        end
    end
    local function on_input(self)
        gen.input_reached("driver")
        gen.hook("on_input", "driver", self)
    end
    local function on_reload(self)
        gen.hook("on_reload", "driver", self)
    end
    return init, final, update, on_message, on_input, on_reload
end

-- A callback that only hands itself to the steps of `kind`, `who(message_id)`
-- naming whose it is.
local function hook(kind, who)
    return function(self, message_id)
        gen.hook(kind, who(message_id), self)
    end
end

-- An actor (placed, spawned, or an object of another prototype over the
-- same script): input focus from init to final.
function M.actor(variant)
    local function who(message_id, born)
        return object_role("actor", message_id, born)
    end
    local function init(self)
        self.variant = variant
        msg.post(".", "acquire_input_focus")
        gen.hook("init", who(nil, true), self)
    end
    local function final(self)
        msg.post(".", "release_input_focus")
        gen.hook("final", who(), self)
    end
    local function on_input(self)
        gen.input_reached("actor")
        gen.hook("on_input", who(), self)
    end
    return init, final, hook("update", who), hook("on_message", who), on_input, hook("on_reload", who)
end

-- A level's keeper: its callbacks are the level's ("init" when a proxy
-- loads it, "final" when it goes); once it replaced its own level, its
-- final posts to "#" and "." (gen.keeper_final).
function M.keeper(variant)
    local function who()
        return "level"
    end
    local function init(self)
        self.variant = variant
        gen.keeper_init(self)
        gen.hook("init", "level", self)
    end
    local function final(self)
        gen.keeper_final(self)
        gen.hook("final", "level", self)
    end
    return init, final, hook("update", who), hook("on_message", who), hook("on_reload", who)
end

-- The level's player: input focus from init to final, and the input that
-- reaches it noted (gen.player_init).
function M.player()
    local function init(self)
        msg.post(".", "acquire_input_focus")
        gen.player_init(self)
        gen.hook("init", "player", self)
    end
    local function final(self)
        gen.player_final(self)
        msg.post(".", "release_input_focus")
        gen.hook("final", "player", self)
    end
    local function on_input(self)
        gen.input_reached("player")
        gen.hook("on_input", "player", self)
    end
    return init, final, on_input
end

-- A collection factory's spawn.
function M.squad()
    local function who()
        return "squad"
    end
    return hook("init", who), hook("final", who), hook("update", who)
end

-- The GUI scene: input focus from init, its particle node played with a
-- state function (not by the other version).
function M.gui(variant)
    local function init(self)
        self.variant = variant
        msg.post(".", "acquire_input_focus")
        if not variant then
            gui.play_particlefx(gui.get_node("fx"), function(self) gen.hook("particle state", "gui", self) end)
        end
        gen.hook("gui init", gui_role(nil, true), self)
    end
    local function on_input(self)
        gen.input_reached("gui")
        gen.hook("gui on_input", gui_role(), self)
    end
    return init, hook("gui final", gui_role), hook("gui update", gui_role), hook("gui on_message", gui_role), on_input,
           hook("gui on_reload", gui_role)
end

return M
