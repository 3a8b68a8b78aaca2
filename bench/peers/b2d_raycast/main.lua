-- The peer of BM_B2DCastRayClosest in bench/gamesys_b2d.cpp: the closest hit
-- of a ray across the same scene of 100 static boxes (a 10 x 10 grid, 3
-- units apart, half extent 0.5), through World:rayCast with a callback that
-- returns the fraction. The ray crosses two boxes. Prints "cast_ray_closest
-- ns", the best per-cast time of 5 runs of 200,000 casts. Run from the
-- repository root:
--     taskset -c 2-7 love bench/peers/b2d_raycast

local CASTS, RUNS = 200000, 5

function love.load()
    love.physics.setMeter(1)
    local world = love.physics.newWorld(0, -10, true)
    for i = 0, 9 do
        for j = 0, 9 do
            local body = love.physics.newBody(world, i * 3, j * 3, "static")
            love.physics.newFixture(body, love.physics.newRectangleShape(1, 1))
        end
    end
    local getTime = love.timer.getTime
    local rayCast = world.rayCast
    local hit = 0
    local function closest(fixture, x, y, xn, yn, fraction)
        hit = fraction
        return fraction
    end
    local best = math.huge
    for _ = 1, RUNS do
        local start = getTime()
        for _ = 1, CASTS do rayCast(world, -2, 0, 3, 0, closest) end
        best = math.min(best, (getTime() - start) * 1e9 / CASTS)
    end
    assert(math.abs(hit - 1.5 / 5) < 1e-4, hit)
    print(string.format("cast_ray_closest %.3f", best))
    io.stdout:flush()
    love.event.quit()
end

-- LÖVE's own love.run sleeps 1 ms after every frame; the peer has measured
-- all in love.load and ends with its first frame.
function love.run()
    love.load()
    return function() return 0 end
end
