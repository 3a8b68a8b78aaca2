-- What the drivers of the state cases share: on "swap" (or "back") the
-- effect plays again, with a state function that writes replace.with (or
-- the first contents) over replace.path, the effect's own particle effect,
-- when the emitter starts spawning (a call the particle update makes). replace.auto as in main/driver.script: that many
-- replacements by itself, one every other frame, then "replace: done" and
-- the end of the game.
local M = {}

function M.init(self)
    self.path = sys.get_config_string("replace.path", "")
    self.before = resource.load(self.path)
    self.after = resource.load(sys.get_config_string("replace.with", ""))
    self.auto = sys.get_config_int("replace.auto", 0)
    self.frames = 0
    self.done = 0
end

-- The state function of a play that replaces once.
function M.replacer(contents, told)
    local pending = contents
    return function(self, id, emitter, state)
        if pending and state == particlefx.EMITTER_STATE_SPAWNING then
            resource.set(self.path, pending)
            pending = nil
            print("replace: " .. told .. " " .. tostring(emitter) .. " " .. tostring(state))
        end
    end
end

-- The contents and the word of a message, or nil.
function M.contents(self, message_id)
    if message_id == hash("swap") then
        return self.after, "swapped"
    elseif message_id == hash("back") then
        return self.before, "back"
    end
end

function M.update(self, address)
    if self.auto == 0 then
        return
    end
    self.frames = self.frames + 1
    if self.frames % 2 == 0 then
        msg.post(address, self.done % 2 == 0 and "swap" or "back")
        self.done = self.done + 1
        if self.done == self.auto then
            self.auto = 0
            print("replace: done")
            msg.post("@system:", "exit", {code = 0})
        end
    end
end

return M
