-- A Lua module the driver requires.
local M = {}

function M.tick(frames)
    if frames % 30 == 0 then
        print("driver: frame " .. frames)
    end
end

return M
