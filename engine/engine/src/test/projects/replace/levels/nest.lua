-- What a level script does that replaces the level it is in from inside
-- another replacement of it: it writes the collection coll.nest_with over
-- replace.path (both read when the level starts).
local M = {}

function M.load(self)
    self.path = sys.get_config_string("replace.path", "")
    self.with = resource.load(sys.get_config_string("coll.nest_with", ""))
end

function M.replace(self)
    resource.set(self.path, self.with)
end

return M
