-- The scene of bench/physics_world_2d.cpp in LÖVE's physics, for comparison
-- by hand (run from the repository root):
--     taskset -c 2-7 love bench/peers/physics_world_2d
-- 1,000 dynamic 1 x 1 boxes dropped on a static ground box, meter 1, 8
-- velocity and 3 position iterations, steps of 1/60 s; prints the mean time
-- of 240 steps after 60 warm-up steps.
local BOX_COUNT, COLUMNS, STEP, WARM_UP, MEASURED = 1000, 25, 1 / 60, 60, 240

function love.load()
    love.physics.setMeter(1)
    local world = love.physics.newWorld(0, -10, true)
    local ground = love.physics.newBody(world, 0, -0.5, "static")
    love.physics.newFixture(ground, love.physics.newRectangleShape(100, 1), 0):setFriction(0.5)
    local box = love.physics.newRectangleShape(1, 1)
    for i = 0, BOX_COUNT - 1 do
        local x = ((i % COLUMNS) - COLUMNS * 0.5) * 1.2
        local y = 1.0 + math.floor(i / COLUMNS) * 1.2
        local body = love.physics.newBody(world, x, y, "dynamic")
        love.physics.newFixture(body, box, 1):setFriction(0.5)
    end
    for _ = 1, WARM_UP do
        world:update(STEP, 8, 3)
    end
    local start = love.timer.getTime()
    for _ = 1, MEASURED do
        world:update(STEP, 8, 3)
    end
    local elapsed = love.timer.getTime() - start
    print(string.format("love.physics step: %.3f ms", elapsed * 1000 / MEASURED))
    love.event.quit()
end
