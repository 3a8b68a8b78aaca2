local M = {}
function M.hello(speed) print("hello " .. speed) end
return M
