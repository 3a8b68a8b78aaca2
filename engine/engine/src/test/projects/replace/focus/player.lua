-- The level's /player: input focus from its init to its final, its colour
-- shown once input reaches it (nothing before), and the first input that
-- reaches it logged with its number: the n-th /player initialized in the
-- run.
local show = require("objects.show")

local M = {started = 0}

function M.callbacks(colour)
    local function init(self)
        msg.post(".", "acquire_input_focus")
        M.started = M.started + 1
        self.number = M.started
        self.shown_colour = nil
        msg.post("#sprite", "disable")
    end
    local function final(self)
        msg.post(".", "release_input_focus")
    end
    local function on_input(self, action_id)
        if action_id == hash("type") and not self.shown_colour then
            print("focus: input reached player " .. self.number)
            show.show(self, "#sprite", colour)
        end
    end
    return init, final, on_input
end

return M
