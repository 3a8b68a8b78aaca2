-- Each frame deletes the instance last spawned and spawns another with
-- spawn(), a function returning its id; final deletes the last one.
local M = {}

function M.update(self, spawn)
    if self.last then
        go.delete(self.last, true)
    end
    self.last = spawn()
end

function M.final(self)
    if self.last then
        go.delete(self.last, true)
    end
end

return M
