-- What a script does that replaces the resource its own object, collection,
-- scene or script is made from: it writes replace.with over replace.path on
-- "swap" and the first contents back on "back" (both read before the first
-- replacement, on the first message: a render script starts before the
-- "resource" module exists), and goes on using its instance (and, through
-- `touch`, its object or nodes) for the rest of the callback.
local M = {}

function M.init(self)
    self.replaced = 0
end

function M.on_message(self, message_id, touch)
    if not self.path then
        self.path = sys.get_config_string("replace.path", "")
        self.before = resource.load(self.path)
        self.after = resource.load(sys.get_config_string("replace.with", ""))
    end
    local contents
    if message_id == hash("swap") then
        contents = self.after
    elseif message_id == hash("back") then
        contents = self.before
    else
        return
    end
    resource.set(self.path, contents)
    self.replaced = self.replaced + 1
    if touch then
        touch(self)
    end
end

return M
