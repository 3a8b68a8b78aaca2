-- The colour the module scripts show: replaced by colour_green.lua. A
-- replaced module runs again but require keeps handing out what the first
-- run returned, so each version writes into that table.
local M = package.loaded[...]
if type(M) ~= "table" then
    M = {}
end
M.colour = "red"
return M
