-- The level's /player: the object of nested/focus.lua (input focus from
-- its init to its final, its colour shown once input reaches it), with
-- the first input that reaches it logged with its number: the n-th
-- /player initialized in the run.
local focus = require("nested.focus")

local M = {started = 0}

function M.callbacks(colour)
    local init, final, on_input, on_message = focus.callbacks(colour)
    local function numbered_init(self)
        M.started = M.started + 1
        self.number = M.started
        self.logged = false
        init(self)
    end
    local function logged_on_input(self, action_id, action)
        if action_id == hash("type") and not self.logged then
            self.logged = true
            print("focus: input reached player " .. self.number)
        end
        on_input(self, action_id, action)
    end
    return numbered_init, final, logged_on_input, on_message
end

return M
