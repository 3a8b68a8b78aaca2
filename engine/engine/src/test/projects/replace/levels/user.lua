-- A level script that replaces the level it is in (replace.path) with
-- replace.with on "swap" and the first contents on "back", then goes on in
-- the same callback: it moves its own object down to the lower half and
-- posts "moved" to "#". Its final posts "finalized" to "#" too. The object
-- the new level starts (the first level's shows its colour at once) shows
-- its colour once both have reached it after its init, so the frame shows
-- it only where the old script's go calls and relative posts reach the
-- level that replaced the old one, whatever its name. With lvl.unload set,
-- the callback also has the main collection's proxy ("/loader#proxy")
-- unload the level: nothing is then left in its place when the final
-- posts. Its init says "hello" to "main:/driver#script".
local show = require("objects.show")

local M = {}

local started = false

function M.init(self, colour)
    self.colour = colour
    self.heard = 0
    msg.post("main:/driver#script", "hello")
    if started then
        msg.post("#sprite", "disable")
    else
        started = true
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
        resource.set(self.path, message_id == hash("swap") and self.after or self.before)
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

return M
