-- A level script that replaces its level (replace.path) with replace.with
-- on "swap" and with its first contents on "back", the one level named
-- otherwise than the other, then goes on in the same callback: it moves
-- its own object down to the lower half and posts "moved" to "#". Its final
-- posts "finalized" to "#". The object of the level it built shows its
-- colour once both reached it after its init (the first level shows it at
-- once): the frame shows it where the old script's go calls and relative
-- posts reach the level that replaced its own, whatever its name. With
-- lvl.unload set, the same callback also has the main collection's proxy
-- unload the level: then nothing is left in its place when the final posts.
local show = require("objects.show")
local state = require("lvl.state")

local M = {}

function M.callbacks(colour)
    local function init(self)
        self.colour = colour
        self.heard = 0
        msg.post("main:/driver#script", "hello")
        if state.started then
            msg.post("#sprite", "disable")
        else
            state.started = true
            show.show(self, "#sprite", colour)
        end
    end
    local function final(self)
        msg.post("#", "finalized")
    end
    local function on_message(self, message_id)
        if message_id == hash("swap") or message_id == hash("back") then
            state.load()
            resource.set(state.path, message_id == hash("swap") and state.after or state.before)
            if sys.get_config_int("lvl.unload", 0) ~= 0 then
                msg.post("main:/loader#proxy", "unload")
            end
            go.set_position(go.get_position() - vmath.vector3(0, 72, 0))
            msg.post("#", "moved")
        elseif message_id == hash("moved") or message_id == hash("finalized") then
            self.heard = self.heard + 1
            if self.heard == 2 then
                show.show(self, "#sprite", self.colour)
            end
        end
    end
    return init, final, on_message
end

return M
