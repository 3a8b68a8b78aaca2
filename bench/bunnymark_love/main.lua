-- The bunnymark scene for LÖVE, the reference of the engine's bunnymark
-- benchmark: N bouncing 32 x 32 sprites of one picture at 960 x 640, vsync
-- off, drawn with a sprite batch. Arguments: N, warm-up frames, measured
-- frames and, optionally, a fixed step: above 0 every frame advances the
-- bunnies by that many seconds instead of the frame's time, writes
-- "bunnymark_frame <n>" at its start and sleeps half a second, as the
-- engine's scene does with
-- "bunnymark.fixed_step" (bench/bunnymark_counts.sh). Prints "frame_ms
-- <mean> main_cpu_ms <mean> draw_calls <n>" and quits; main_cpu_ms is the CPU
-- time of the main thread (the one that runs Lua and submits the GL calls)
-- per measured frame. It runs the
-- peers' shared love.run (LÖVE's own without the 1 ms sleep after each
-- frame), so that it runs flat out like the engine's loop, and marks its
-- measured frames for the side-by-side probe (bench/engine_bunnymark.cpp).

local ffi = require("ffi")
ffi.cdef[[
typedef struct { long tv_sec; long tv_nsec; } bunnymark_timespec;
int clock_gettime(int clock, bunnymark_timespec* out);
int usleep(unsigned int usec);
]]
local CLOCK_THREAD_CPUTIME_ID = 3
local cpu_now = ffi.new("bunnymark_timespec")

local function thread_cpu_ms()
    ffi.C.clock_gettime(CLOCK_THREAD_CPUTIME_ID, cpu_now)
    return tonumber(cpu_now.tv_sec) * 1000 + tonumber(cpu_now.tv_nsec) / 1e6
end

dofile(love.filesystem.getSourceBaseDirectory() .. "/peers/love_run.lua")   -- love.run without the sleep

local WIDTH, HEIGHT = 960, 640
local GRAVITY = 750
local count, warmup, frames = 1000, 60, 300
local fixed_step = 0
local px, py, vx, vy = {}, {}, {}, {}
local image, batch
local frame, started, cpu_started = 0, 0, 0

function love.load(args)
    count = tonumber(args[1]) or count
    warmup = tonumber(args[2]) or warmup
    frames = tonumber(args[3]) or frames
    fixed_step = tonumber(args[4]) or fixed_step
    love.window.setMode(WIDTH, HEIGHT, {vsync = 0})
    image = love.graphics.newImage("bunny.png")
    batch = love.graphics.newSpriteBatch(image, count, "stream")
    math.randomseed(1)
    for i = 1, count do
        px[i], py[i] = math.random() * WIDTH, HEIGHT - 16
        vx[i] = (math.random() - 0.5) * 400
        vy[i] = -math.random() * 400
    end
end

function love.update(dt)
    if fixed_step > 0 then
        dt = fixed_step
        io.stdout:write("bunnymark_frame ", frame + 1, "\n")
        io.stdout:flush()
        ffi.C.usleep(500000)
    end
    for i = 1, count do
        local x, y = px[i] + vx[i] * dt, py[i] + vy[i] * dt
        vy[i] = vy[i] - GRAVITY * dt
        if x < 16 then x, vx[i] = 16, -vx[i] elseif x > WIDTH - 16 then x, vx[i] = WIDTH - 16, -vx[i] end
        if y < 16 then y, vy[i] = 16, math.random() * 600 + 200 end
        px[i], py[i] = x, y
    end
end

function love.draw()
    batch:clear()
    for i = 1, count do
        -- y up as in the engine's world
        batch:add(px[i] - 16, HEIGHT - py[i] - 16)
    end
    love.graphics.draw(batch)
    frame = frame + 1
    if frame == warmup then
        bench_probe_begin()
        started = love.timer.getTime()
        cpu_started = thread_cpu_ms()
    elseif frame == warmup + frames then
        bench_probe_end()
        local elapsed = love.timer.getTime() - started
        local cpu = thread_cpu_ms() - cpu_started
        local stats = love.graphics.getStats()
        print(string.format("frame_ms %.3f main_cpu_ms %.3f draw_calls %d", elapsed * 1000 / frames, cpu / frames, stats.drawcalls))
        love.event.quit()
    end
end

