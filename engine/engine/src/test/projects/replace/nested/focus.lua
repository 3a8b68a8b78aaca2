-- An object that takes input focus in init and gives it back in final,
-- and shows its colour on its sprite once input reaches it (nothing
-- before).
local show = require("objects.show")

local M = {}

function M.callbacks(colour)
    local function init(self)
        msg.post(".", "acquire_input_focus")
        -- Nothing shown, also where the object starts again.
        self.shown_colour = nil
        msg.post("#sprite", "disable")
    end
    local function final(self)
        msg.post(".", "release_input_focus")
    end
    local function on_input(self, action_id)
        if action_id == hash("type") then
            show.show(self, "#sprite", colour)
        end
    end
    return init, final, on_input
end

return M
