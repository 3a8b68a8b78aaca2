-- The scene of bench/physics_world_2d.cpp and bench/gamesys_physics.cpp in
-- LÖVE's physics, for comparison by hand (run from the repository root):
--     taskset -c 2-7 love bench/peers/physics_world_2d
--     taskset -c 2-7 love bench/peers/physics_world_2d copy
-- 1,000 dynamic 1 x 1 boxes dropped on a static ground box, meter 1, 8
-- velocity and 3 position iterations, steps of 1/60 s; prints the mean time
-- of 240 steps after 60 warm-up steps. With "copy" each step is followed by
-- a Lua loop that copies every box's position and angle into a table, as
-- the collision-object component writes them into game objects, and the
-- boxes' mean height is printed too (compare with the benchmark's mean_y).

dofile(love.filesystem.getSourceBaseDirectory() .. "/love_run.lua")   -- love.run without the sleep

local BOX_COUNT, COLUMNS, STEP, WARM_UP, MEASURED = 1000, 25, 1 / 60, 60, 240

function love.load(arg)
    local copy = arg and arg[1] == "copy"
    love.physics.setMeter(1)
    local world = love.physics.newWorld(0, -10, true)
    local ground = love.physics.newBody(world, 0, -0.5, "static")
    love.physics.newFixture(ground, love.physics.newRectangleShape(100, 1), 0):setFriction(0.5)
    local box = love.physics.newRectangleShape(1, 1)
    local bodies, objects = {}, {}
    for i = 0, BOX_COUNT - 1 do
        local x = ((i % COLUMNS) - COLUMNS * 0.5) * 1.2
        local y = 1.0 + math.floor(i / COLUMNS) * 1.2
        local body = love.physics.newBody(world, x, y, "dynamic")
        love.physics.newFixture(body, box, 1):setFriction(0.5)
        bodies[i + 1] = body
        objects[i + 1] = { x = x, y = y, angle = 0 }
    end
    local function step()
        world:update(STEP, 8, 3)
        if not copy then
            return
        end
        for i = 1, BOX_COUNT do
            local object, body = objects[i], bodies[i]
            object.x, object.y = body:getPosition()
            object.angle = body:getAngle()
        end
    end
    for _ = 1, WARM_UP do
        step()
    end
    local start = love.timer.getTime()
    for _ = 1, MEASURED do
        step()
    end
    local elapsed = love.timer.getTime() - start
    if copy then
        local top = 0
        for i = 1, BOX_COUNT do
            top = top + objects[i].y
        end
        print(string.format("love.physics step and copy: %.3f ms, mean_y=%.4f", elapsed * 1000 / MEASURED, top / BOX_COUNT))
    else
        print(string.format("love.physics step: %.3f ms", elapsed * 1000 / MEASURED))
    end
    love.event.quit()
end
