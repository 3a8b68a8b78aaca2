-- A level script that replaces the level it is in (replace.path) with
-- replace.with on "swap" and the first contents on "back", then goes on in
-- the same callback: it moves its own object down to the lower half and
-- posts "moved" to "#". Its final posts "finalized" to "#" too. The object
-- the new level starts shows its colour once both have reached it, so the
-- frame shows it only where the old script's go calls and relative posts
-- reach the rebuilt level.
local show = require("objects.show")

local M = {}

-- Set while this script replaces its level: the level it builds then
-- waits for the old script's messages.
local replacing = false

function M.init(self, colour)
    self.colour = colour
    self.heard = 0
    if replacing then
        msg.post("#sprite", "disable")
    else
        show.show(self, "#sprite", colour)
    end
end

function M.final(self)
    msg.post("#", "finalized")
end

function M.on_message(self, message_id)
    if not self.path then
        self.path = sys.get_config_string("replace.path", "")
        self.before = resource.load(self.path)
        self.after = resource.load(sys.get_config_string("replace.with", ""))
    end
    if message_id == hash("swap") or message_id == hash("back") then
        replacing = true
        resource.set(self.path, message_id == hash("swap") and self.after or self.before)
        replacing = false
        go.set_position(go.get_position() - vmath.vector3(0, 72, 0))
        msg.post("#", "moved")
    elseif message_id == hash("moved") or message_id == hash("finalized") then
        self.heard = self.heard + 1
        if self.heard == 2 then
            show.show(self, "#sprite", self.colour)
        end
    end
end

return M
