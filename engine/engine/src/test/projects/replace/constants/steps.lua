-- The steps of the cases that go through more than two contents, by the
-- name replace.steps gives (see driver.script). A step writes a compiled
-- file over replace.path (`write`; false: the first contents of
-- replace.path), or sets constants as a script does (`set`, on
-- replace.program); `expect` lists constants replace.program must then hold.
local RED = vmath.vector4(1, 0, 0, 1)
local GREEN = vmath.vector4(0, 1, 0, 1)
local BLUE = vmath.vector4(0, 0, 1, 1)

return {
    -- A material declaring "tint" red and "tint2" blue, its program read
    -- as "tint2" only, "tint" as an array, as a matrix, and as at first.
    sprite_sequence = {
        {write = "/constants/sprite_tint2.spc", expect = {tint2 = BLUE}},
        {write = "/constants/sprite_array.spc", expect = {tint = RED}},
        {write = "/constants/sprite_matrix.spc"},
        {write = false, expect = {tint = RED}},
    },
    -- The script's "tint", through a program without it.
    sprite_script = {
        {set = {tint = GREEN}, expect = {tint = GREEN}},
        {write = "/constants/sprite_other_red.spc"},
        {write = false, expect = {tint = GREEN}},
    },
    compute_script = {
        {set = {colour = GREEN}, expect = {colour = GREEN}},
        {write = "/constants/blank_red.spc"},
        {write = false, expect = {colour = GREEN}},
    },
}
