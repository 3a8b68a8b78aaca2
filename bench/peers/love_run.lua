-- The main loop every LÖVE peer of the benchmarks runs: LÖVE 11's own
-- love.run without its 1 ms sleep at the end of each frame, so that a peer's
-- frame holds only what the engine's frame holds (the engine does not sleep
-- when no update frequency is set). Each peer that runs frames loads it
-- first (the b2d peers measure everything in love.load and end with a
-- one-frame loop of their own):
--     dofile(love.filesystem.getSourceBaseDirectory() .. "/peers/love_run.lua")   -- bench/<peer>
--     dofile(love.filesystem.getSourceBaseDirectory() .. "/love_run.lua")         -- bench/peers/<peer>
-- It also gives the peers what the side-by-side benchmarks need of them
-- (bench/engine_child.h): an error handler that writes the error and its
-- traceback on standard error and ends the program with status 1 (LÖVE's
-- own would wait in an error screen for a person to close it), and
-- bench_probe_begin() / bench_probe_end(), which mark the measured frames
-- for the preloaded probe (bench/side_by_side_probe/probe.cpp) and do
-- nothing without it.

function love.errorhandler(message)
    io.stderr:write(debug.traceback("Error: " .. tostring(message), 2), "\n")
    io.stderr:flush()
    return function()
        return 1
    end
end

local ffi = require("ffi")
ffi.cdef[[
void qe_probe_begin(void);
void qe_probe_end(void);
]]
local function probe_call(name)
    local found, probe = pcall(function()
        return ffi.C[name]
    end)
    if found then
        return probe
    end
    return function() end
end
bench_probe_begin = probe_call("qe_probe_begin")
bench_probe_end = probe_call("qe_probe_end")

function love.run()
    if love.load then
        love.load(love.arg.parseGameArguments(arg), arg)
    end
    -- The first frame's dt does not include the time love.load took.
    if love.timer then
        love.timer.step()
    end
    local dt = 0
    return function()
        if love.event then
            love.event.pump()
            for name, a, b, c, d, e, f in love.event.poll() do
                if name == "quit" and not (love.quit and love.quit()) then
                    return a or 0
                end
                love.handlers[name](a, b, c, d, e, f)
            end
        end
        if love.timer then
            dt = love.timer.step()
        end
        if love.update then
            love.update(dt)
        end
        if love.graphics and love.graphics.isActive() then
            love.graphics.origin()
            love.graphics.clear(love.graphics.getBackgroundColor())
            if love.draw then
                love.draw()
            end
            love.graphics.present()
        end
    end
end
