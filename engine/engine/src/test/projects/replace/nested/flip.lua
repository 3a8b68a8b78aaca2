-- What the scripts of the nested cases share. The driver (nested/driver.script)
-- sets `want` to the colour the test asks for ("red" at the start). In the
-- callback the case names (nested.callback: "init", "final", "on_message"
-- for a "flip" message, "on_input" or "on_reload"), the first script to
-- find the objects of replace.path of another colour than that replaces
-- the prototype with the one of that colour: replace.path's own first
-- contents for red, replace.with for green.
local M = {want = "red", current = "red"}

local contents = {}

-- The compiled bytes of the prototype of that colour (read once: reading a
-- file gives its first contents, replaced or not).
function M.contents(colour)
    if not contents[colour] then
        contents[colour] = resource.load(sys.get_config_string(colour == "green" and "replace.with" or "replace.path", ""))
    end
    return contents[colour]
end

local function flip(callback)
    if callback == sys.get_config_string("nested.callback", "") and M.want ~= M.current then
        M.current = M.want
        resource.set(sys.get_config_string("replace.path", ""), M.contents(M.want))
    end
end

-- The callbacks of a game-object or GUI script of such an object.
function M.callbacks()
    local function init(self)
        if sys.get_config_string("nested.callback", "") == "on_input" then
            msg.post(".", "acquire_input_focus")
        end
        flip("init")
    end
    local function final(self)
        flip("final")
    end
    local function on_message(self, message_id)
        if message_id == hash("flip") then
            flip("on_message")
        end
    end
    local function on_input(self)
        flip("on_input")
    end
    local function on_reload(self)
        flip("on_reload")
    end
    return init, final, on_message, on_input, on_reload
end

return M
