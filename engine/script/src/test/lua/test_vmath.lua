-- Table-driven checks of the vector maths types and the "vmath" module.
--
-- Every case runs in a protected call. A case passes when it returns without
-- an error (or, when it names one, fails with a text ending in that error),
-- and when the log lines it causes match its expected lines (Lua patterns;
-- by default none at WARNING or above). The chunk returns the failures as
-- texts and the number of cases run.

local EPS = 1e-5
local PI = math.pi

local cases = {}

-- ok(name, fn [, logs]): fn must run without error.
local function ok(name, fn, logs)
    cases[#cases + 1] = {name = name, fn = fn, logs = logs}
end

-- fails(name, error_suffix, fn [, logs]): fn must raise an error ending in error_suffix.
local function fails(name, suffix, fn, logs)
    cases[#cases + 1] = {name = name, fn = fn, err = suffix, logs = logs}
end

local function fmt(v)
    if type(v) == "number" then
        return string.format("%.9g", v)
    end
    return tostring(v)
end

local function near(a, b, eps)
    eps = eps or EPS
    if a ~= a or b ~= b then
        return a ~= a and b ~= b
    end
    return math.abs(a - b) <= eps
end

local function expect(cond, text, level)
    if not cond then
        error(text or "expectation failed", (level or 1) + 1)
    end
end

local function expect_eq(expected, actual)
    expect(expected == actual, "expected " .. fmt(expected) .. ", got " .. fmt(actual), 2)
end

local function expect_near(expected, actual, eps)
    expect(type(actual) == "number" and near(expected, actual, eps),
           "expected " .. fmt(expected) .. ", got " .. fmt(actual), 2)
end

-- The kind of a value: "vector3", "vector4", "quat", "matrix4", "vector" or its Lua type.
local function kind(v)
    if type(v) ~= "userdata" then
        return type(v)
    end
    return tostring(v):match("^vmath%.(%w+)") or "userdata"
end

local FIELDS = {vector3 = {"x", "y", "z"}, vector4 = {"x", "y", "z", "w"}, quat = {"x", "y", "z", "w"}}

-- expect_value(kind, value, components [, eps]): a vector3, vector4 or quat
-- with these components, or a matrix4 with these 16 elements row by row.
local function expect_value(k, v, values, eps)
    expect(kind(v) == k, "expected a " .. k .. ", got " .. tostring(v), 2)
    local got = {}
    if k == "vector" then
        for i = 1, #v do
            got[i] = v[i]
        end
    elseif k == "matrix4" then
        for r = 0, 3 do
            for c = 0, 3 do
                got[#got + 1] = v["m" .. r .. c]
            end
        end
    else
        for i, f in ipairs(FIELDS[k]) do
            got[i] = v[f]
        end
    end
    for i = 1, #values do
        if not near(values[i], got[i], eps) then
            local texts = {}
            for j = 1, #got do texts[j] = fmt(got[j]) end
            error("component " .. i .. ": expected " .. fmt(values[i]) .. ", got (" .. table.concat(texts, ", ") .. ")", 2)
        end
    end
end

local function f32(x)
    -- The single-precision value of x, as every vmath component stores it.
    return vmath.vector3(x).x
end

local IDENTITY = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}
local S45 = math.sin(PI / 4)

local NOT_USERDATA_1 = {"^ERROR:SCRIPT: Argument 1 is not userdata%.$"}
local ZNEAR_WARNING = {"^WARNING:SCRIPT: test_vmath%.lua:%d+: perspective projection invalid, znear = 0$"}

local v3 = vmath.vector3
local v4 = vmath.vector4

--------------------------------------------------------------------------------
-- The module table

ok("vmath has 40 functions", function()
    local n = 0
    for name, f in pairs(vmath) do
        expect(type(f) == "function", name)
        n = n + 1
    end
    expect_eq(40, n)
end)

--------------------------------------------------------------------------------
-- Constructors

ok("vector3 constructors", function()
    expect_value("vector3", v3(), {0, 0, 0})
    expect_value("vector3", v3(1), {1, 1, 1})
    expect_value("vector3", v3(1, 2, 3), {1, 2, 3})
    expect_value("vector3", v3(0.1, 0, 0), {f32(0.1), 0, 0}, 0)
    local a = v3(4, 5, 6)
    local copy = v3(a)
    a.x = 7
    expect_value("vector3", copy, {4, 5, 6})
end)
fails("vector3 with two numbers checks the third", "bad argument #3 to 'vector3' (number expected, got no value)", function() vmath.vector3(1, 2) end)
fails("vector3 of a string", "bad argument #1 to 'vector3' (vector3 expected, got string)", function() vmath.vector3("a") end)
fails("vector3 of a quat", "bad argument #1 to 'vector3' (vector3 expected, got userdata)", function() vmath.vector3(vmath.quat()) end)
fails("vector3 with a non-number x", "bad argument #1 to 'vector3' (number expected, got table)", function() vmath.vector3({}, 2, 3) end)

ok("vector4 constructors", function()
    expect_value("vector4", v4(), {0, 0, 0, 0})
    expect_value("vector4", v4(2), {2, 2, 2, 2})
    expect_value("vector4", v4(1, 2, 3, 4), {1, 2, 3, 4})
    expect_value("vector4", v4(v4(5, 6, 7, 8)), {5, 6, 7, 8})
end)
fails("vector4 with three numbers checks the fourth", "bad argument #4 to 'vector4' (number expected, got no value)", function() vmath.vector4(1, 2, 3) end)
fails("vector4 of a vector3", "bad argument #1 to 'vector4' (vector4 expected, got userdata)", function() vmath.vector4(v3()) end)

ok("quat constructors", function()
    expect_value("quat", vmath.quat(), {0, 0, 0, 1})
    expect_value("quat", vmath.quat(1, 2, 3, 4), {1, 2, 3, 4})
    expect_value("quat", vmath.quat(vmath.quat(0, 1, 0, 0)), {0, 1, 0, 0})
end)
fails("quat of one number", "bad argument #1 to 'quat' (quat expected, got number)", function() vmath.quat(1) end)
fails("quat with two numbers checks the third", "bad argument #3 to 'quat' (number expected, got no value)", function() vmath.quat(1, 2) end)

ok("matrix4 constructors", function()
    expect_value("matrix4", vmath.matrix4(), IDENTITY, 0)
    local m = vmath.matrix4_translation(v3(1, 2, 3))
    local copy = vmath.matrix4(m)
    m.m03 = 9
    expect_value("matrix4", copy, {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1})
end)
fails("matrix4 of two values",
      "A vmath.matrix4 can only be constructed with empty argument list or from another matrix4.",
      function() vmath.matrix4(vmath.matrix4(), 1) end)
fails("matrix4 of a number", "bad argument #1 to 'matrix4' (matrix4 expected, got number)", function() vmath.matrix4(1) end)

ok("vector constructors", function()
    local empty = vmath.vector()
    expect_eq(0, #empty)
    expect_eq("vmath.vector (size: 0)", tostring(empty))
    local v = vmath.vector({1, 2.5, "3", {}, "x"})
    expect_eq(5, #v)
    expect_eq(1, v[1])
    expect_eq(2.5, v[2])
    expect_eq(3, v[3])          -- numeric strings convert
    expect_eq(0, v[4])          -- anything else is 0
    expect_eq(0, v[5])
    expect_value("vector", v, {1, 2.5, 3, 0, 0}, 0)
    expect_eq(0, #vmath.vector({}))
end)
fails("vector of a number", "bad argument #1 to 'vector' (table expected, got number)", function() vmath.vector(5) end)
fails("vector of nil", "bad argument #1 to 'vector' (table expected, got nil)", function() vmath.vector(nil) end)

--------------------------------------------------------------------------------
-- vector

ok("vector indexing", function()
    local v = vmath.vector({1, 2, 3})
    v[2] = 7.5
    expect_eq(7.5, v[2])
    v[3] = 0.1
    expect_eq(f32(0.1), v[3])
    expect_eq("vmath.vector (size: 3)", tostring(v))
    expect_eq(3, #v)
end)
fails("vector index 0", "vmath.vector only has valid indices between 1 and 3.", function() return vmath.vector({1, 2, 3})[0] end)
fails("vector index past the end", "vmath.vector only has valid indices between 1 and 3.", function() return vmath.vector({1, 2, 3})[4] end)
fails("vector assignment past the end", "vmath.vector only has valid indices between 1 and 3.", function() vmath.vector({1, 2, 3})[-1] = 1 end)
fails("empty vector index", "vmath.vector has no addressable indices, size is 0.", function() return vmath.vector()[1] end)
fails("empty vector assignment", "vmath.vector has no addressable indices, size is 0.", function() vmath.vector()[1] = 2 end)
fails("vector string key", "(number expected, got string)", function() return vmath.vector({1}).x end)
fails("vector non-number value", "(number expected, got table)", function() vmath.vector({1})[1] = {} end)
fails("no arithmetic on vectors", "attempt to perform arithmetic on a userdata value", function() return vmath.vector({1}) + vmath.vector({1}) end)

--------------------------------------------------------------------------------
-- vector3

ok("vector3 fields by first character", function()
    local v = v3(1, 2, 3)
    expect_eq(1, v.x)
    expect_eq(1, v.xyz)
    expect_eq(1, v.xylophone)
    expect_eq(2, v.y)
    expect_eq(3, v.zebra)
    v.y = 5
    v.zz = 6
    expect_value("vector3", v, {1, 5, 6})
end)
fails("vector3 has no w", "vmath.vector3 only has fields x, y, z.", function() return v3().w end)
fails("vector3 number key", "vmath.vector3 only has fields x, y, z.", function() return v3()[1] end)
fails("vector3 empty key", "vmath.vector3 only has fields x, y, z.", function() return v3()[""] end)
fails("vector3 table key", "(string expected, got table)", function() return v3()[{}] end)
fails("vector3 assignment to w", "vmath.vector3 only has fields x, y, z.", function() v3().w = 1 end)
fails("vector3 assignment of a string", "(number expected, got string)", function() v3().x = "a" end)

ok("vector3 arithmetic", function()
    local a, b = v3(1, 2, 3), v3(4, -5, 6)
    expect_value("vector3", a + b, {5, -3, 9})
    expect_value("vector3", a - b, {-3, 7, -3})
    expect_value("vector3", a * 2, {2, 4, 6})
    expect_value("vector3", 2 * a, {2, 4, 6})
    expect_value("vector3", a / 4, {0.25, 0.5, 0.75})
    expect_value("vector3", -a, {-1, -2, -3})
    expect_eq(-math.huge, 1 / (-v3(0, 0, 0)).x)     -- the sign bit flips: -0
    expect_value("vector3", a, {1, 2, 3})             -- operands are not changed
end)
fails("vector3 times vector3", "(number expected, got userdata)", function() return v3() * v3() end)
fails("vector3 plus number", "(vector3 expected, got number)", function() return v3() + 1 end)
fails("vector3 divided by vector3", "(number expected, got userdata)", function() return v3() / v3() end)
fails("number divided by vector3", "(vector3 expected, got number)", function() return 1 / v3() end)
fails("vector3 plus NaN vector3", "argument #2 contains one or more values which are not numbers: vmath.vector3(nan, 0, 0)",
      function() return v3() + v3(0 / 0, 0, 0) end)

ok("vector3 text", function()
    expect_eq("vmath.vector3(1, 2, 3)", tostring(v3(1, 2, 3)))
    expect_eq("vmath.vector3(0.10000000149012, -0.5, 1024)", tostring(v3(0.1, -0.5, 1024)))
    expect_eq("a: vmath.vector3(1, 2.5, -3)", "a: " .. v3(1, 2.5, -3))
    expect_eq("7vmath.vector3(0, 0, 0)", 7 .. v3())
    local long = string.rep("x", 1000)
    expect_eq(long .. "vmath.vector3(1, 2, 3)", long .. v3(1, 2, 3))
    -- The scratch buffer is the string's length plus 77 bytes: longer texts are cut.
    local big = -3.4028234663853e38
    local cut = "" .. v3(big, big, big)
    expect_eq(76, #cut)
    expect_eq(("vmath.vector3(-3.4028234663853e+38, -3.4028234663853e+38, -3.4028234663853e+38)"):sub(1, 76), cut)
end)
fails("vector3 concatenated first", "bad argument #1 to '__concat' (string expected, got userdata)", function() return v3() .. "a" end)

ok("vector3 equality", function()
    expect(v3(1, 2, 3) == v3(1, 2, 3))
    expect(v3(1, 2, 3) ~= v3(1, 2, 4))
    expect(v3(0 / 0, 0, 0) ~= v3(0 / 0, 0, 0))    -- NaN is never equal
    expect(v3(1, 2, 3) ~= v4(1, 2, 3, 0))
    expect(v3(1, 1, 1) ~= vmath.quat(1, 1, 1, 1))
end)

--------------------------------------------------------------------------------
-- vector4

ok("vector4 fields, arithmetic and text", function()
    local v = v4(1, 2, 3, 4)
    expect_eq(4, v.w)
    expect_eq(4, v.width)
    v.w = 8
    expect_value("vector4", v + v4(1), {2, 3, 4, 9})
    expect_value("vector4", v - v4(1), {0, 1, 2, 7})
    expect_value("vector4", v * 0.5, {0.5, 1, 1.5, 4})
    expect_value("vector4", 0.5 * v, {0.5, 1, 1.5, 4})
    expect_value("vector4", v / 2, {0.5, 1, 1.5, 4})
    expect_value("vector4", -v, {-1, -2, -3, -8})
    expect_eq("vmath.vector4(1, 2, 3, 8)", tostring(v))
    expect_eq("v=vmath.vector4(1, 2, 3, 8)", "v=" .. v)
    expect(v == v4(1, 2, 3, 8))
    expect(v ~= v4(1, 2, 3, 0))
    local big = -3.4028234663853e38
    expect_eq(97, #("" .. v4(big, big, big, big)))     -- 98-byte scratch buffer
end)
fails("vector4 field", "vmath.vector4 only has fields x, y, z, w.", function() return v4().q end)
fails("vector4 assignment", "vmath.vector4 only has fields x, y, z, w.", function() v4().a = 1 end)
fails("vector4 times vector4", "(number expected, got userdata)", function() return v4() * v4() end)
fails("vector4 minus vector3", "(vector4 expected, got userdata)", function() return v4() - v3() end)

--------------------------------------------------------------------------------
-- quat

ok("quat fields, product and text", function()
    local q = vmath.quat(1, 2, 3, 4)
    expect_eq(4, q.w)
    expect_eq(1, q.xx)
    q.y = -2
    expect_value("quat", q, {1, -2, 3, 4})
    -- Hamilton product: i * j = k, j * i = -k.
    local i, j = vmath.quat(1, 0, 0, 0), vmath.quat(0, 1, 0, 0)
    expect_value("quat", i * j, {0, 0, 1, 0})
    expect_value("quat", j * i, {0, 0, -1, 0})
    -- a * b turns by b first, then by a.
    local ab = vmath.quat_rotation_z(PI / 2) * vmath.quat_rotation_x(PI / 2)
    expect_value("vector3", vmath.rotate(ab, v3(0, 1, 0)), {0, 0, 1})
    expect_eq("vmath.quat(1, -2, 3, 4)", tostring(q))
    expect_eq("q: vmath.quat(1, -2, 3, 4)", "q: " .. q)
    expect(q == vmath.quat(1, -2, 3, 4))
    expect(q ~= vmath.quat())
    local big = -3.4028234663853e38
    expect_eq(94, #("" .. vmath.quat(big, big, big, big)))  -- 95-byte scratch buffer
end)
fails("quat field", "vmath.quat only has fields x, y, z, w.", function() return vmath.quat().v end)
fails("quat times vector3", "bad argument #2 to '__mul' (quat expected, got userdata)", function() return vmath.quat() * v3() end)
fails("quat times number", "(quat expected, got number)", function() return vmath.quat() * 2 end)
fails("no quat addition", "attempt to perform arithmetic on a userdata value", function() return vmath.quat() + vmath.quat() end)
fails("no quat negation", "attempt to perform arithmetic on a userdata value", function() return -vmath.quat() end)
fails("quat product with NaN", "argument #1 contains one or more values which are not numbers: vmath.quat(0, 0, 0, nan)",
      function() return vmath.quat(0, 0, 0, 0 / 0) * vmath.quat() end)

--------------------------------------------------------------------------------
-- matrix4

ok("matrix4 fields by length and digits", function()
    local m = vmath.matrix4()
    m.m12 = 5
    expect_eq(5, m.m12)
    expect_eq(5, m.a12)           -- the first character is not examined
    expect_eq(0, m.m21)
    m.c3 = v4(7, 8, 9, 1)
    expect_value("vector4", m.c3, {7, 8, 9, 1})
    expect_value("vector4", m.c0, {1, 0, 0, 0})
    expect_value("vector4", m.x2, {0, 5, 1, 0})
    expect_eq(8, m.m13)
    -- A column read is a copy.
    local c = m.c1
    c.x = 99
    expect_eq(0, m.m01)
end)
fails("matrix4 key m4", "vmath.matrix4 only has fields c0, ..., c3 and m00, m01, ..., m10, ..., m33.", function() return vmath.matrix4().m4 end)
fails("matrix4 key m44", "vmath.matrix4 only has fields c0, ..., c3 and m00, m01, ..., m10, ..., m33.", function() return vmath.matrix4().m44 end)
fails("matrix4 key of four characters", "vmath.matrix4 only has fields c0, ..., c3 and m00, m01, ..., m10, ..., m33.", function() return vmath.matrix4().m123 end)
fails("matrix4 assignment key", "vmath.matrix4 only has fields c0, ..., c3 and m00, m01, ..., m10, ..., m33.", function() vmath.matrix4().c = 1 end)
fails("matrix4 column takes a vector4", "(vector4 expected, got number)", function() vmath.matrix4().c1 = 5 end)
fails("matrix4 element takes a number", "(number expected, got userdata)", function() vmath.matrix4().m11 = v4() end)

ok("matrix4 products", function()
    local t = vmath.matrix4_translation(v3(1, 2, 3))
    local r = vmath.matrix4_rotation_z(PI / 2)
    expect_value("vector4", (t * r) * v4(1, 0, 0, 1), {1, 3, 3, 1})
    expect_value("vector4", t * v4(1, 1, 1, 0), {1, 1, 1, 0})
    local twice = {2, 0, 0, 2, 0, 2, 0, 4, 0, 0, 2, 6, 0, 0, 0, 2}
    expect_value("matrix4", t * 2, twice)
    expect_value("matrix4", 2 * t, twice)
    expect_value("matrix4", "2" * t, twice)       -- numeric strings are numbers here
    expect_value("matrix4", t * "2", twice)
end)
fails("matrix4 times vector3", "vmath.matrix4 can only be multiplied with a number, another matrix4 or a vector4.",
      function() return vmath.matrix4() * v3() end)
fails("matrix4 times quat", "vmath.matrix4 can only be multiplied with a number, another matrix4 or a vector4.",
      function() return vmath.matrix4() * vmath.quat() end)
fails("string times matrix4", "(matrix4 expected, got string)", function() return "a" * vmath.matrix4() end)
fails("vector4 times matrix4", "(number expected, got userdata)", function() return v4() * vmath.matrix4() end)
fails("no matrix4 addition", "attempt to perform arithmetic on a userdata value", function() return vmath.matrix4() + vmath.matrix4() end)

ok("matrix4 text and equality", function()
    local m = vmath.matrix4_translation(v3(1, 2, 3))
    expect_eq("vmath.matrix4(1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1)", tostring(m))
    expect_eq("m=vmath.matrix4(1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1)", "m=" .. m)
    expect(m == vmath.matrix4_translation(v3(1, 2, 3)))
    expect(m ~= vmath.matrix4())
    local big = vmath.matrix4()
    for c = 0, 3 do
        big["c" .. c] = v4(-3.4028234663853e38)
    end
    expect_eq(349, #("" .. big))                      -- 350-byte scratch buffer
end)

--------------------------------------------------------------------------------
-- Quaternion functions

ok("quat_from_to", function()
    expect_value("quat", vmath.quat_from_to(v3(1, 0, 0), v3(0, 1, 0)), {0, 0, S45, S45})
    expect_value("quat", vmath.quat_from_to(v3(0, 0, 1), v3(0, 0, 1)), {0, 0, 0, 1})
end)
ok("quat_from_to of opposite vectors gives non-finite values", function()
    local q = vmath.quat_from_to(v3(1, 0, 0), v3(-1, 0, 0))
    expect(q.w == 0 and (q.x ~= q.x or q.y ~= q.y or q.z ~= q.z or math.abs(q.x) == math.huge or q.x == 0))
end)
fails("quat_from_to checks vector3", "bad argument #2 to 'quat_from_to' (vector3 expected, got userdata)",
      function() vmath.quat_from_to(v3(), v4()) end)

ok("quat_axis_angle", function()
    expect_value("quat", vmath.quat_axis_angle(v3(0, 0, 1), PI / 2), {0, 0, S45, S45})
    expect_value("quat", vmath.quat_axis_angle(v3(0, 2, 0), PI), {0, 2, 0, 0})   -- the axis is not normalised
end)
fails("quat_axis_angle angle", "bad argument #2 to 'quat_axis_angle' (number expected, got no value)",
      function() vmath.quat_axis_angle(v3(0, 0, 1)) end)

ok("quat_basis", function()
    expect_value("quat", vmath.quat_basis(v3(1, 0, 0), v3(0, 1, 0), v3(0, 0, 1)), {0, 0, 0, 1})
    expect_value("quat", vmath.quat_basis(v3(1, 0, 0), v3(0, -1, 0), v3(0, 0, -1)), {1, 0, 0, 0})
    expect_value("quat", vmath.quat_basis(v3(0, 1, 0), v3(-1, 0, 0), v3(0, 0, 1)), {0, 0, S45, S45})
end)
fails("quat_basis", "bad argument #3 to 'quat_basis' (vector3 expected, got no value)", function() vmath.quat_basis(v3(), v3()) end)

ok("quat_rotation_x, _y, _z", function()
    expect_value("quat", vmath.quat_rotation_x(PI / 2), {S45, 0, 0, S45})
    expect_value("quat", vmath.quat_rotation_y(PI / 2), {0, S45, 0, S45})
    expect_value("quat", vmath.quat_rotation_z(-PI / 2), {0, 0, -S45, S45})
    expect_value("vector3", vmath.rotate(vmath.quat_rotation_x(PI / 2), v3(0, 1, 0)), {0, 0, 1})
    expect_value("vector3", vmath.rotate(vmath.quat_rotation_y(PI / 2), v3(0, 0, 1)), {1, 0, 0})
    expect_value("vector3", vmath.rotate(vmath.quat_rotation_z(PI / 2), v3(1, 0, 0)), {0, 1, 0})
end)
fails("quat_rotation_x", "bad argument #1 to 'quat_rotation_x' (number expected, got string)", function() vmath.quat_rotation_x("a") end)

ok("quat_matrix4", function()
    expect_value("quat", vmath.quat_matrix4(vmath.matrix4()), {0, 0, 0, 1})
    expect_value("quat", vmath.quat_matrix4(vmath.matrix4_rotation_x(PI)), {1, 0, 0, 0})
    expect_value("quat", vmath.quat_matrix4(vmath.matrix4_rotation_y(PI / 3)), {0, math.sin(PI / 6), 0, math.cos(PI / 6)})
end)
fails("quat_matrix4", "bad argument #1 to 'quat_matrix4' (matrix4 expected, got userdata)", function() vmath.quat_matrix4(vmath.quat()) end)

ok("conj", function()
    expect_value("quat", vmath.conj(vmath.quat(1, 2, 3, 4)), {-1, -2, -3, 4})
    expect_eq(-math.huge, 1 / vmath.conj(vmath.quat()).x)
end)
fails("conj", "bad argument #1 to 'conj' (quat expected, got userdata)", function() vmath.conj(v4()) end)

ok("rotate", function()
    local q = vmath.quat_axis_angle(vmath.normalize(v3(1, 1, 1)), 2 * PI / 3)
    expect_value("vector3", vmath.rotate(q, v3(1, 0, 0)), {0, 1, 0})
end)
fails("rotate", "bad argument #2 to 'rotate' (vector3 expected, got userdata)", function() vmath.rotate(vmath.quat(), v4()) end)

ok("quat_to_euler", function()
    local x, y, z = vmath.quat_to_euler(vmath.quat_rotation_y(math.rad(30)) * vmath.quat_rotation_z(math.rad(90)))
    expect_near(0, x, 1e-3)
    expect_near(30, y, 1e-3)
    expect_near(90, z, 1e-3)
    x, y, z = vmath.quat_to_euler(vmath.quat_rotation_y(math.rad(20)) * vmath.quat_rotation_z(math.rad(30)) *
                                  vmath.quat_rotation_x(math.rad(40)))
    expect_near(40, x, 1e-3)
    expect_near(20, y, 1e-3)
    expect_near(30, z, 1e-3)
    x, y, z = vmath.quat_to_euler(vmath.quat())
    expect(x == 0 and y == 0 and z == 0)
end)
fails("quat_to_euler", "bad argument #1 to 'quat_to_euler' (quat expected, got no value)", function() vmath.quat_to_euler() end)

ok("euler_to_quat", function()
    expect_value("quat", vmath.euler_to_quat(0, 0, 0), {0, 0, 0, 1}, 0)
    expect_value("quat", vmath.euler_to_quat(90, 0, 0), {S45, 0, 0, S45}, 1e-3)
    local expected = vmath.quat_rotation_y(math.rad(20)) * vmath.quat_rotation_z(math.rad(30)) * vmath.quat_rotation_x(math.rad(40))
    local q = vmath.euler_to_quat(40, 20, 30)
    expect_value("quat", q, {expected.x, expected.y, expected.z, expected.w}, 1e-3)
    expect(vmath.euler_to_quat(v3(40, 20, 30)) == q)
end)
fails("euler_to_quat numbers", "bad argument #3 to 'euler_to_quat' (number expected, got no value)", function() vmath.euler_to_quat(1, 2) end)
fails("euler_to_quat string", "bad argument #1 to 'euler_to_quat' (vector3 expected, got string)", function() vmath.euler_to_quat("1", 2, 3) end)

--------------------------------------------------------------------------------
-- Matrix functions

ok("matrix4_frustum", function()
    local m = vmath.matrix4_frustum(-1, 2, -0.5, 1.5, 0.5, 100)
    expect_near(1 / 3, m.m00)
    expect_near(1 / 3, m.m02)
    expect_near(0.5, m.m12)
    expect_eq(-1, m.m32)
    local n = m * v4(0, 0, -0.5, 1)
    expect_near(-1, n.z / n.w)
end)
ok("matrix4_frustum with znear 0 warns", function()
    local m = vmath.matrix4_frustum(-1, 1, -1, 1, 0, 10)
    expect_eq(0, m.m23)
end, ZNEAR_WARNING)
fails("matrix4_frustum", "bad argument #6 to 'matrix4_frustum' (number expected, got no value)",
      function() vmath.matrix4_frustum(-1, 1, -1, 1, 1) end)

ok("matrix4_perspective", function()
    local m = vmath.matrix4_perspective(PI / 3, 2, 1, 101)
    local f = 1 / math.tan(PI / 6)
    expect_near(f / 2, m.m00)
    expect_near(f, m.m11)
    expect_near(-102 / 100, m.m22)
    expect_near(-2 * 101 / 100, m.m23)
    expect_eq(-1, m.m32)
    expect_eq(0, m.m33)
    local far = m * v4(0, 0, -101, 1)
    expect_near(1, far.z / far.w)
end)
ok("matrix4_perspective with znear 0 warns and returns a matrix", function()
    local m = vmath.matrix4_perspective(1, 1, 0, 100)
    expect_eq("matrix4", kind(m))
    expect_eq(0, m.m23)
end, ZNEAR_WARNING)
fails("matrix4_perspective", "bad argument #4 to 'matrix4_perspective' (number expected, got no value)",
      function() vmath.matrix4_perspective(1, 1, 1) end)

ok("matrix4_orthographic", function()
    local m = vmath.matrix4_orthographic(-1, 3, -2, 2, 1, 11)
    expect_value("matrix4", m, {0.5, 0, 0, -0.5, 0, 0.5, 0, 0, 0, 0, -0.2, -1.2, 0, 0, 0, 1})
end)
fails("matrix4_orthographic", "bad argument #1 to 'matrix4_orthographic' (number expected, got nil)",
      function() vmath.matrix4_orthographic(nil, 1, 1, 1, 1, 1) end)

ok("matrix4_look_at", function()
    local view = vmath.matrix4_look_at(v3(0, 0, 5), v3(0, 0, 0), v3(0, 1, 0))
    expect_value("vector4", view * v4(0, 0, 0, 1), {0, 0, -5, 1})
    expect_value("vector4", view * v4(1, 0, 5, 1), {1, 0, 0, 1})
end)
fails("matrix4_look_at", "bad argument #3 to 'matrix4_look_at' (vector3 expected, got no value)",
      function() vmath.matrix4_look_at(v3(), v3(1)) end)

ok("matrix4_quat and matrix4_axis_angle", function()
    local rz = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}
    expect_value("matrix4", vmath.matrix4_quat(vmath.quat_rotation_z(PI / 2)), rz)
    expect_value("matrix4", vmath.matrix4_axis_angle(v3(0, 0, 1), PI / 2), rz)
    expect_value("matrix4", vmath.matrix4_rotation_z(PI / 2), rz)
    expect_value("matrix4", vmath.matrix4_rotation_x(PI / 2), {1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1})
    expect_value("matrix4", vmath.matrix4_rotation_y(PI / 2), {0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1})
end)
fails("matrix4_quat", "bad argument #1 to 'matrix4_quat' (quat expected, got userdata)", function() vmath.matrix4_quat(v4()) end)
fails("matrix4_axis_angle", "bad argument #2 to 'matrix4_axis_angle' (number expected, got no value)",
      function() vmath.matrix4_axis_angle(v3(1, 0, 0)) end)
fails("matrix4_rotation_y", "bad argument #1 to 'matrix4_rotation_y' (number expected, got no value)", function() vmath.matrix4_rotation_y() end)

ok("matrix4_translation", function()
    local expected = {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1}
    expect_value("matrix4", vmath.matrix4_translation(v3(1, 2, 3)), expected)
    expect_value("matrix4", vmath.matrix4_translation(v4(1, 2, 3, 9)), expected)   -- w is ignored
end)
fails("matrix4_translation of a number", "vmath.matrix4_translation accepts (vector3|vector4) as arguments.",
      function() vmath.matrix4_translation(5) end, NOT_USERDATA_1)
fails("matrix4_translation of a quat", "vmath.matrix4_translation accepts (vector3|vector4) as arguments.",
      function() vmath.matrix4_translation(vmath.quat()) end)
fails("matrix4_translation of a hash", "vmath.matrix4_translation accepts (vector3|vector4) as arguments.",
      function() vmath.matrix4_translation(hash("a")) end,
      {"^ERROR:SCRIPT: Userdata type can not be determined for argument 1%.$"})
fails("matrix4_translation of a NaN vector", "argument #1 contains one or more values which are not numbers: vmath.vector4(1, 2, 3, nan)",
      function() vmath.matrix4_translation(v4(1, 2, 3, 0 / 0)) end)

ok("matrix4_compose", function()
    local q = vmath.quat_rotation_z(PI / 2)
    local expected = {0, -3, 0, 1, 2, 0, 0, 2, 0, 0, 4, 3, 0, 0, 0, 1}
    expect_value("matrix4", vmath.matrix4_compose(v3(1, 2, 3), q, v3(2, 3, 4)), expected)
    expect_value("matrix4", vmath.matrix4_compose(v4(1, 2, 3, 7), q, v3(2, 3, 4)), expected)
end)
fails("matrix4_compose first argument", "vmath.matrix4_compose accepts (vector3|vector4) as first argument.",
      function() vmath.matrix4_compose(vmath.quat(), vmath.quat(), v3(1)) end)
fails("matrix4_compose first argument number", "vmath.matrix4_compose accepts (vector3|vector4) as first argument.",
      function() vmath.matrix4_compose(1, vmath.quat(), v3(1)) end, NOT_USERDATA_1)
fails("matrix4_compose rotation", "bad argument #2 to 'matrix4_compose' (quat expected, got userdata)",
      function() vmath.matrix4_compose(v3(), v4(), v3(1)) end)
fails("matrix4_compose scale", "bad argument #3 to 'matrix4_compose' (vector3 expected, got number)",
      function() vmath.matrix4_compose(v3(), vmath.quat(), 1) end)

ok("matrix4_scale", function()
    expect_value("matrix4", vmath.matrix4_scale(2), {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1})
    expect_value("matrix4", vmath.matrix4_scale(1, 2, 3), {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1})
    expect_value("matrix4", vmath.matrix4_scale(1, 2), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})  -- uniform unless exactly three
    expect_value("matrix4", vmath.matrix4_scale(v3(4, 5, 6)), {4, 0, 0, 0, 0, 5, 0, 0, 0, 0, 6, 0, 0, 0, 0, 1})
end)
fails("matrix4_scale", "bad argument #1 to 'matrix4_scale' (vector3 expected, got userdata)", function() vmath.matrix4_scale(v4()) end)
fails("matrix4_scale third", "bad argument #3 to 'matrix4_scale' (number expected, got string)", function() vmath.matrix4_scale(1, 2, "z") end)

ok("inv and ortho_inv", function()
    local m = vmath.matrix4_translation(v3(1, -2, 3)) * vmath.matrix4_axis_angle(vmath.normalize(v3(1, 2, 3)), 0.7)
    local back = vmath.inv(m) * m
    local rigid_back = vmath.ortho_inv(m) * m
    for r = 0, 3 do
        for c = 0, 3 do
            local e = r == c and 1 or 0
            expect_near(e, back["m" .. r .. c])
            expect_near(e, rigid_back["m" .. r .. c])
        end
    end
    local general = vmath.matrix4()
    general.c0 = v4(2, 1, 0, 1)
    general.c1 = v4(0, 3, 1, -2)
    general.c2 = v4(1, 2, 4, 0)
    general.c3 = v4(3, -1, 2, 5)
    local id = general * vmath.inv(general)
    expect_near(1, id.m00)
    expect_near(0, id.m03)
    expect_near(1, id.m33)
end)
ok("inv of a singular matrix gives non-finite values", function()
    local zero = vmath.matrix4() * 0
    local inv = vmath.inv(zero)
    local v = inv.m00
    expect(v ~= v or math.abs(v) == math.huge)
end)
fails("using the inverse of a singular matrix",
      "argument #1 contains one or more values which are not numbers: vmath.matrix4(nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan)",
      function() vmath.inv(vmath.inv(vmath.matrix4() * 0)) end)
fails("inv", "bad argument #1 to 'inv' (matrix4 expected, got userdata)", function() vmath.inv(vmath.quat()) end)
fails("ortho_inv", "bad argument #1 to 'ortho_inv' (matrix4 expected, got no value)", function() vmath.ortho_inv() end)

--------------------------------------------------------------------------------
-- Vector functions

ok("dot", function()
    expect_eq(4 - 10 + 18, vmath.dot(v3(1, 2, 3), v3(4, -5, 6)))
    expect_eq(1 + 4 + 9 + 16, vmath.dot(v4(1, 2, 3, 4), v4(1, 2, 3, 4)))
end)
fails("dot of different kinds", "vmath.dot Arguments needs to be of same type!", function() vmath.dot(v3(), v4()) end)
fails("dot of quats", "vmath.dot accepts (vector3|vector4) as arguments.", function() vmath.dot(vmath.quat(), vmath.quat()) end)
fails("dot of numbers", "vmath.dot accepts (vector3|vector4) as arguments.", function() vmath.dot(1, 2) end,
      {"^ERROR:SCRIPT: Argument 1 is not userdata%.$", "^ERROR:SCRIPT: Argument 2 is not userdata%.$"})

ok("length_sqr, length, normalize", function()
    expect_eq(25, vmath.length_sqr(v3(3, 4, 0)))
    expect_eq(5, vmath.length(v3(3, 4, 0)))
    expect_eq(4, vmath.length_sqr(v4(1, 1, 1, 1)))
    expect_eq(2, vmath.length(v4(1, 1, 1, 1)))
    expect_eq(1, vmath.length_sqr(vmath.quat()))
    expect_eq(5, vmath.length(vmath.quat(0, 0, 3, 4)))
    expect_value("vector3", vmath.normalize(v3(3, 4, 0)), {0.6, 0.8, 0})
    expect_value("vector4", vmath.normalize(v4(0, 0, 0, 2)), {0, 0, 0, 1})
    expect_value("quat", vmath.normalize(vmath.quat(0, 0, 3, 4)), {0, 0, 0.6, 0.8})
    local zero = vmath.normalize(v3())                  -- no guard: NaN components
    expect(zero.x ~= zero.x and zero.y ~= zero.y and zero.z ~= zero.z)
end)
fails("length of a number", "vmath.length accepts (vector3|vector4|quat) as argument.", function() vmath.length(5) end, NOT_USERDATA_1)
fails("length_sqr of a matrix4", "vmath.lengthSqr accepts (vector3|vector4|quat) as argument.",
      function() vmath.length_sqr(vmath.matrix4()) end)
fails("normalize of a vector", "vmath.normalize accepts (vector3|vector4|quat) as argument.",
      function() vmath.normalize(vmath.vector({1})) end)
fails("length of a NaN vector3", "argument #1 contains one or more values which are not numbers: vmath.vector3(nan, 1, 2)",
      function() vmath.length(v3(0 / 0, 1, 2)) end)
fails("normalizing the normalized zero vector", "argument #1 contains one or more values which are not numbers: vmath.vector3(nan, nan, nan)",
      function() vmath.normalize(vmath.normalize(v3())) end)

ok("cross", function()
    expect_value("vector3", vmath.cross(v3(1, 0, 0), v3(0, 1, 0)), {0, 0, 1})
    expect_value("vector3", vmath.cross(v3(0, 1, 0), v3(1, 0, 0)), {0, 0, -1})
end)
fails("cross", "bad argument #2 to 'cross' (vector3 expected, got userdata)", function() vmath.cross(v3(), v4()) end)

ok("mul_per_elem", function()
    expect_value("vector3", vmath.mul_per_elem(v3(1, 2, 3), v3(4, 5, 6)), {4, 10, 18})
    expect_value("vector4", vmath.mul_per_elem(v4(1, 2, 3, 4), v4(2)), {2, 4, 6, 8})
end)
fails("mul_per_elem of different kinds", "vmath.mul_per_elem Arguments needs to be of same type!", function() vmath.mul_per_elem(v4(), v3()) end)
fails("mul_per_elem of quats", "vmath.mul_per_elem accepts (vector3|vector4) as arguments.",
      function() vmath.mul_per_elem(vmath.quat(), vmath.quat()) end)

ok("lerp", function()
    expect_eq(f32(0.1) * 0.5, vmath.lerp(0.5, 0, 0.1))    -- ends rounded to single precision, the rest in double
    expect_eq(15, vmath.lerp(0.25, 10, 30))
    expect_eq(50, vmath.lerp(2, 10, 30))                  -- t is not clamped
    expect_value("vector3", vmath.lerp(0.25, v3(0), v3(4, 8, -4)), {1, 2, -1})
    expect_value("vector4", vmath.lerp(0.5, v4(0), v4(2)), {1, 1, 1, 1})
    -- A quaternion lerp is neither normalised nor sign-corrected.
    expect_value("quat", vmath.lerp(0.5, vmath.quat(0, 0, 0, 1), vmath.quat(0, 0, 0, -1)), {0, 0, 0, 0})
end)
fails("lerp of mixed kinds",
      "vmath.lerp takes one number and a pair of either vmath.vector3s, vmath.vector4s, vmath.quats or numbers as arguments.",
      function() vmath.lerp(0.5, v3(), v4()) end)
fails("lerp of matrices",
      "vmath.lerp takes one number and a pair of either vmath.vector3s, vmath.vector4s, vmath.quats or numbers as arguments.",
      function() vmath.lerp(0.5, vmath.matrix4(), vmath.matrix4()) end)
fails("lerp of a number and a vector",
      "vmath.lerp takes one number and a pair of either vmath.vector3s, vmath.vector4s, vmath.quats or numbers as arguments.",
      function() vmath.lerp(0.5, 1, v3()) end, {"^ERROR:SCRIPT: Argument 2 is not userdata%.$"})
fails("lerp t", "bad argument #1 to 'lerp' (number expected, got userdata)", function() vmath.lerp(v3(), v3(), v3()) end)

ok("slerp", function()
    expect_value("quat", vmath.slerp(0.5, vmath.quat(), vmath.quat_rotation_z(PI / 2)), {0, 0, math.sin(PI / 8), math.cos(PI / 8)})
    expect_value("vector3", vmath.slerp(0.5, v3(1, 0, 0), v3(0, 1, 0)), {S45, S45, 0})
    -- vector4 works although the error text names only vector3 and quat.
    expect_value("vector4", vmath.slerp(0.5, v4(1, 0, 0, 0), v4(0, 0, 0, 1)), {S45, 0, 0, S45})
    -- From q to -q: the start is negated and the result is -q for every t.
    local q = vmath.normalize(vmath.quat(1, 2, 3, 4))
    local minus = vmath.quat(-q.x, -q.y, -q.z, -q.w)
    for _, t in ipairs({0, 0.3, 1}) do
        expect_value("quat", vmath.slerp(t, q, minus), {minus.x, minus.y, minus.z, minus.w})
    end
end)
fails("slerp of mixed kinds", "vmath.slerp takes one number and either two vmath.vector3 or two vmath.quat as arguments.",
      function() vmath.slerp(0.5, v3(), vmath.quat()) end)
fails("slerp kinds are compared before t", "vmath.slerp takes one number and either two vmath.vector3 or two vmath.quat as arguments.",
      function() vmath.slerp("x", v3(), vmath.quat()) end)
fails("slerp t", "bad argument #1 to 'slerp' (number expected, got string)", function() vmath.slerp("x", v3(), v3()) end)

ok("project", function()
    expect_eq(0.5, vmath.project(v3(1, 1, 0), v3(2, 0, 0)))
    expect_eq(-1, vmath.project(v3(0, -3, 0), v3(0, 3, 0)))
end)
fails("project onto a zero vector", "The second vmath.vector3 to vmath.project must have a length larger than 0.",
      function() vmath.project(v3(1), v3()) end)
fails("project", "bad argument #2 to 'project' (vector3 expected, got no value)", function() vmath.project(v3(1)) end)

ok("clamp", function()
    expect_eq(1, vmath.clamp(5, -1, 1))
    expect_eq(-1, vmath.clamp(-5, -1, 1))
    expect_eq(0.25, vmath.clamp(0.25, -1, 1))
    expect_value("vector3", vmath.clamp(v3(-2, 0.5, 3), 0, 1), {0, 0.5, 1})
    expect_value("vector3", vmath.clamp(v3(-2, 0.5, 3), v3(-1, 1, 0), v3(1, 2, 2)), {-1, 1, 2})
    expect_value("vector4", vmath.clamp(v4(-2, 0.5, 3, 9), v4(0), 1), {0, 0.5, 1, 1})
end)
fails("clamp of a quat", "vmath.clamp accepts (number|vector3|vector4) as argument.", function() vmath.clamp(vmath.quat(), 0, 1) end)
fails("clamp of a string", "vmath.clamp accepts (number|vector3|vector4) as argument.", function() vmath.clamp("a", 0, 1) end, NOT_USERDATA_1)
fails("clamp bound of another kind", "bad argument #2 to 'clamp' (vector3 expected, got userdata)", function() vmath.clamp(v3(), v4(), 1) end)
fails("clamp number bound", "bad argument #3 to 'clamp' (number expected, got no value)", function() vmath.clamp(1, 2) end)

--------------------------------------------------------------------------------
-- Runner

local failures = {}
take_log()
for _, c in ipairs(cases) do
    local ok_, err = pcall(c.fn)
    local logs = take_log()
    local problem
    if c.err then
        if ok_ then
            problem = "expected the error '" .. c.err .. "' but none was raised"
        elseif type(err) ~= "string" or err:sub(-#c.err) ~= c.err then
            problem = "expected an error ending in '" .. c.err .. "', got '" .. tostring(err) .. "'"
        end
    elseif not ok_ then
        problem = tostring(err)
    end
    if not problem then
        local expected = c.logs or {}
        local important = {}
        for _, line in ipairs(logs) do
            if not line:match("^DEBUG") and not line:match("^INFO") then
                important[#important + 1] = line
            end
        end
        if #important ~= #expected then
            problem = "expected " .. #expected .. " log lines, got " .. #important .. ": " .. table.concat(important, " | ")
        else
            for i, pattern in ipairs(expected) do
                if not important[i]:match(pattern) then
                    problem = "log line '" .. important[i] .. "' does not match '" .. pattern .. "'"
                end
            end
        end
    end
    if problem then
        failures[#failures + 1] = c.name .. ": " .. problem
    end
end
return failures, #cases
