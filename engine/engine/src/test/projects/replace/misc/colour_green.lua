-- colour.lua, green.
local M = package.loaded[...]
if type(M) ~= "table" then
    M = {}
end
M.colour = "green"
return M
