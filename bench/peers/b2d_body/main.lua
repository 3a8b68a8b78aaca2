-- The peer of bench/gamesys_b2d.cpp: the same four calls on one dynamic body
-- through LÖVE's physics, each function cached in a local as the engine's
-- benchmark caches b2d.body's. Prints one line per call, "name ns", the best
-- per-call time of 5 runs of 1,000,000 calls. Run from the repository root:
--     taskset -c 2-7 love bench/peers/b2d_body

local CALLS, RUNS = 1000000, 5

function love.load()
    love.physics.setMeter(1)
    local world = love.physics.newWorld(0, -10, true)
    local body = love.physics.newBody(world, 0, 0, "dynamic")
    love.physics.newFixture(body, love.physics.newCircleShape(1), 1)
    local getTime = love.timer.getTime
    local getAngle, setAngularVelocity = body.getAngle, body.setAngularVelocity
    local getPosition, applyForce = body.getPosition, body.applyForce
    local loops = {
        {"get_angle", function(n) for _ = 1, n do getAngle(body) end end},
        {"set_angular_velocity", function(n) for _ = 1, n do setAngularVelocity(body, 0.5) end end},
        {"get_position", function(n) for _ = 1, n do getPosition(body) end end},
        {"apply_force", function(n) for _ = 1, n do applyForce(body, 1, 0, 0, 0) end end},
    }
    for _, loop in ipairs(loops) do
        local best = math.huge
        for _ = 1, RUNS do
            local start = getTime()
            loop[2](CALLS)
            best = math.min(best, (getTime() - start) * 1e9 / CALLS)
        end
        print(string.format("%s %.3f", loop[1], best))
    end
    io.stdout:flush()
    love.event.quit()
end

-- LÖVE's own love.run sleeps 1 ms after every frame; the peer has measured
-- all in love.load and ends with its first frame.
function love.run()
    love.load()
    return function() return 0 end
end
