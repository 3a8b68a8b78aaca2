-- The generator's render script (gen/gen.render_script, and the other
-- version it is replaced with, which draws the world through "paint"
-- first): a record (gen.life), counts the frame when the driver did not
-- (gen.tick), hands its
-- init, update and on_message to the steps that wait for them, posts to
-- the main collection's driver every BEAT frames (a numbered post that
-- must arrive: the game goes on running), then uses every resource of its
-- prototype: clears the render target "canvas" where it has colour, fills
-- the driver's image with the compute program "fill", and draws the world
-- (sprites and tiles also through the material "paint" and through "show"
-- over the canvas and the image), the GUI and the text.
local gen = require("gen.gen")
local frame = require("render.frame")

local M = {}

local BEAT = 3

-- An error of the render script is a fault, one a step raises on purpose
-- goes on out (gen.guard).
local function guard(name, fn)
    return gen.guard("render script " .. name, fn)
end

-- The width and height of a render target's colour: 0 where it has none
-- (reading it raises there).
local function colour_size(target)
    local ok, width = pcall(render.get_render_target_width, target, graphics.BUFFER_TYPE_COLOR0_BIT)
    if not ok then
        return 0, 0
    end
    return width, render.get_render_target_height(target, graphics.BUFFER_TYPE_COLOR0_BIT)
end

local TAGS = {"tile", "particle", "label", "model", "gui", "text"}

local function draw(self, tag)
    render.draw(self.predicates[tag])
end

-- Damaged bytes given to the render prototype may have renamed its
-- materials: nothing is drawn through a missing one then. Without such
-- bytes in use, a missing material is the render script's error.
local PROTOTYPE = "/gen/gen.renderc"

local function enable_material(name)
    local ok, err = pcall(render.enable_material, name)
    if not ok and not gen.damaged[PROTOTYPE] then
        error(err, 0)
    end
    return ok
end

local function paint(self)
    if enable_material("paint") then
        draw(self, "tile")
        render.disable_material()
    end
end

-- Sprites and tiles over a texture through the material "show".
local function show(self, texture)
    render.enable_texture("texture_sampler", texture)
    if enable_material("show") then
        draw(self, "tile")
        render.disable_material()
    end
    render.disable_texture("texture_sampler")
end

function M.callbacks(paint_first)
    local function init(self)
        gen.life(self, "init")
        self.predicates = {}
        for _, tag in ipairs(TAGS) do
            self.predicates[tag] = render.predicate({tag})
        end
        gen.hook("render init", "render", self)
    end

    local function update(self)
        gen.life(self, "update")
        gen.tick("render")
        if gen.main and gen.frame % BEAT == 0 and self.beat ~= gen.frame and gen.steps then
            self.beat = gen.frame
            gen.post(msg.url(gen.main, "/driver", "script"), "gen_beat", "once", "driver", "script")
        end
        gen.hook("render update", "render", self)

        local width, height = colour_size("canvas")
        if width > 0 then
            render.set_render_target("canvas")
            render.set_viewport(0, 0, width, height)
            render.clear({[graphics.BUFFER_TYPE_COLOR0_BIT] = frame.RED})
        end
        frame.begin()
        -- The driver's image goes with the main collection that made it,
        -- until the new one sends its own: a handle that went (also one
        -- whose texture is on its way out, which the renderer refuses) is
        -- the game's doing.
        if self.image and not pcall(resource.get_texture_info, self.image) then
            self.image = nil
        end
        -- (damaged bytes given to the render prototype may leave it without
        -- the compute program: nothing is filled then)
        if self.image and pcall(render.set_compute, "fill") then
            if pcall(render.enable_texture, "target", self.image) then
                render.dispatch_compute(16, 16, 1)
                render.disable_texture("target")
            else
                self.image = nil
            end
            render.set_compute(nil)
        end

        render.enable_state(graphics.STATE_BLEND)
        render.set_blend_func(graphics.BLEND_FACTOR_SRC_ALPHA, graphics.BLEND_FACTOR_ONE_MINUS_SRC_ALPHA)
        if paint_first then
            paint(self)
        end
        draw(self, "tile")
        draw(self, "particle")
        draw(self, "label")
        if not paint_first then
            paint(self)
        end
        if width > 0 then
            show(self, "canvas")
        end
        if self.image and not pcall(show, self, self.image) then
            -- refused between the fill and here (enable_texture raises
            -- before anything is enabled): as above
            self.image = nil
        end
        render.enable_state(graphics.STATE_DEPTH_TEST)
        render.set_depth_mask(true)
        draw(self, "model")
        render.set_depth_mask(false)
        render.disable_state(graphics.STATE_DEPTH_TEST)

        render.set_view(vmath.matrix4())
        render.set_projection(vmath.matrix4_orthographic(0, render.get_window_width(), 0, render.get_window_height(), -1, 1))
        draw(self, "gui")
        draw(self, "text")
    end

    local function on_message(self, message_id, message)
        gen.life(self, "on_message")
        if message_id == hash("compute_image") then
            self.image = message.handle
        end
        gen.hook("render on_message", "render", self)
    end

    local function on_reload(self)
        gen.life(self, "on_reload")
        gen.hook("on_reload", "render", self)
    end

    return guard("init", init), guard("update", update), guard("on_message", on_message), guard("on_reload", on_reload)
end

return M
