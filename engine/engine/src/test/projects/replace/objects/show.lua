-- Shows a colour on a sprite of the signal texture set: "red", "green",
-- or nil for nothing. Posts only when the colour changes.
local M = {}

function M.show(self, url, colour)
    if colour == self.shown_colour then
        return
    end
    if colour then
        msg.post(url, "enable")
        sprite.play_flipbook(url, colour)
    else
        msg.post(url, "disable")
    end
    self.shown_colour = colour
end

return M
