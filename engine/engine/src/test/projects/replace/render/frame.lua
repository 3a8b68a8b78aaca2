-- What each render script of the replace game starts its frame with: the
-- window cleared (black unless a colour is given) and the project's display
-- size over it, in world units.
local M = {}

M.BLACK = vmath.vector4(0, 0, 0, 1)
M.RED = vmath.vector4(1, 0, 0, 1)
M.GREEN = vmath.vector4(0, 1, 0, 1)

function M.begin(colour)
    render.set_render_target(nil)
    render.set_depth_mask(true)
    render.clear({[graphics.BUFFER_TYPE_COLOR0_BIT] = colour or M.BLACK,
                  [graphics.BUFFER_TYPE_DEPTH_BIT] = 1,
                  [graphics.BUFFER_TYPE_STENCIL_BIT] = 0})
    render.set_depth_mask(false)
    render.disable_state(graphics.STATE_DEPTH_TEST)
    render.disable_state(graphics.STATE_BLEND)
    render.set_viewport(0, 0, render.get_window_width(), render.get_window_height())
    render.set_view(vmath.matrix4())
    render.set_projection(vmath.matrix4_orthographic(0, render.get_width(), 0, render.get_height(), -1, 1))
end

return M
