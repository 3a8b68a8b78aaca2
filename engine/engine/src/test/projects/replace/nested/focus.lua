-- An object that takes input focus in init and gives it back in final
-- (keeps it with lvl.keep_focus=1), and shows its colour on its sprite
-- once input reaches it (nothing before). Input or a message that reaches
-- it before its init or after its final raises an error.
local show = require("objects.show")

local M = {}

local function check(self, what)
    if self.live == nil then
        error("replace: " .. tostring(go.get_id()) .. " got " .. what .. " before its init")
    elseif not self.live then
        error("replace: " .. tostring(go.get_id()) .. " got " .. what .. " after its final")
    end
end

function M.callbacks(colour)
    local function init(self)
        self.live = true
        msg.post(".", "acquire_input_focus")
        -- Nothing shown, also where the object starts again.
        self.shown_colour = nil
        msg.post("#sprite", "disable")
    end
    local function final(self)
        self.live = false
        print("replace: focus final")
        if sys.get_config_int("lvl.keep_focus", 0) == 0 then
            msg.post(".", "release_input_focus")
        end
    end
    local function on_input(self, action_id)
        check(self, "input")
        if action_id == hash("type") then
            show.show(self, "#sprite", colour)
        end
    end
    local function on_message(self, message_id)
        check(self, "the message " .. tostring(message_id))
    end
    return init, final, on_input, on_message
end

return M
