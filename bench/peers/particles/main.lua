-- The particle scene for LÖVE, the reference of the engine's particle
-- benchmark (bench/engine_particles.cpp): one ParticleSystem keeping 10,000
-- white 16 x 16 particles alive (5,000 a second, each living 2 s), born
-- anywhere in a 900 x 600 box around the centre of a 960 x 640 window and
-- rising at 50 pixels a second, drawn with additive blending, vsync off.
-- Arguments: seconds to settle (the system fills up in 2 s), measured frames.
-- Prints "frame_ms <mean> particles <alive> draw_calls <n> cpu_ms <mean>"
-- (cpu_ms: the process's CPU time per frame, every thread) and quits. Marks
-- its measured frames for the side-by-side probe (bench/engine_particles.cpp).

dofile(love.filesystem.getSourceBaseDirectory() .. "/love_run.lua")   -- love.run without the sleep

local WIDTH, HEIGHT = 960, 640
local settle, frames = 3, 300
local system
local started, settled_at, frame = 0, nil, 0
local cpu_at = 0

function love.load(args)
    settle = tonumber(args[1]) or settle
    frames = tonumber(args[2]) or frames
    love.window.setMode(WIDTH, HEIGHT, {vsync = 0})
    local pixels = love.image.newImageData(16, 16)
    pixels:mapPixel(function() return 1, 1, 1, 1 end)
    local image = love.graphics.newImage(pixels)
    image:setFilter("nearest", "nearest")
    system = love.graphics.newParticleSystem(image, 10000)
    system:setEmissionRate(5000)
    system:setParticleLifetime(2)
    system:setEmitterLifetime(-1)
    system:setEmissionArea("uniform", 450, 300)
    system:setDirection(-math.pi / 2)
    system:setSpeed(50)
    system:setSizes(1)
    system:setColors(1, 1, 1, 1)
    system:start()
    started = love.timer.getTime()
end

function love.update(dt)
    system:update(dt)
end

function love.draw()
    love.graphics.setBlendMode("add")
    love.graphics.draw(system, WIDTH / 2, HEIGHT / 2)
    local now = love.timer.getTime()
    if not settled_at then
        if now - started >= settle then
            bench_probe_begin()
            settled_at, frame, cpu_at = now, 0, os.clock()
        end
        return
    end
    frame = frame + 1
    if frame == frames then
        bench_probe_end()
        local stats = love.graphics.getStats()
        print(string.format("frame_ms %.3f particles %d draw_calls %d cpu_ms %.3f", (now - settled_at) * 1000 / frames,
                            system:getCount(), stats.drawcalls, (os.clock() - cpu_at) * 1000 / frames))
        love.event.quit()
    end
end
