-- What the render scripts of the cases that replace a resource mid-frame
-- share: "swap" and "back" (forwarded by /self/forward.go) choose
-- replace.with's or replace.path's first contents (both read on the first
-- message: a render script starts before the "resource" module exists),
-- and `replace` writes them over replace.path, from update, between the
-- command that makes the resource current and the draw that uses it.
local M = {}

function M.on_message(self, message_id)
    if not self.path then
        self.path = sys.get_config_string("replace.path", "")
        self.before = resource.load(self.path)
        self.after = resource.load(sys.get_config_string("replace.with", ""))
    end
    if message_id == hash("swap") then
        self.pending = self.after
    elseif message_id == hash("back") then
        self.pending = self.before
    end
end

function M.replace(self)
    if self.pending then
        resource.set(self.path, self.pending)
        self.pending = nil
    end
end

return M
