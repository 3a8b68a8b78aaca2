-- The demo's sky (clear) colours and how to apply one. None is orange or
-- yellow, the colours of the player and the score (the demo test tells them
-- apart from the sky).
local M = {}

M.palette = {
    {name = "midnight", color = vmath.vector4(0.05, 0.05, 0.15, 1)},
    {name = "teal", color = vmath.vector4(0.0, 0.45, 0.5, 1)},
    {name = "dusk", color = vmath.vector4(0.3, 0.28, 0.5, 1)},
    {name = "plum", color = vmath.vector4(0.45, 0.15, 0.4, 1)},
}

-- Posts the colour at index to the render script.
function M.apply(index)
    local entry = M.palette[index]
    print(string.format("colors: clear colour %d (%s)", index, entry.name))
    msg.post("@render:", "clear_color", {color = entry.color})
end

function M.next(index)
    return index % #M.palette + 1
end

return M
