// Feeds script-made shape tables and fixture definitions to a body of a small
// Box2D world through the "b2d" module: create_fixture, set_shape, get_shape,
// the fixture readers, every joint creator with a joint definition table and
// the joint setters, the world queries, then steps of the world with a ground
// body under it. Whatever the tables hold, Box2D must never reach one of its
// assertions.
//
// Input: text of numbers (strtod; missing ones count as 0). Two tables are
// built from them, a fixture definition and a shape for set_shape: each
// starts with the shape type and a bit mask of the keys given, then the keys'
// values in a fixed order (a vertex list is a count, clamped to 20, and that
// many x y pairs). Then a joint definition (a bit mask of its keys, then
// their values), a value for the setters, and the query arguments (box
// corners, filter bits, max results, ray start and translation). A last
// number, when present, is the physics scale.
#include <qesdk/gamesys/script_box2d.h>
#include <qesdk/physics/physics_2d.h>
#include <qesdk/script/script_vmath.h>

#include <box2d/box2d.h>

#include <math.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "gamesys/scripts/box2d/v2/script_box2d_private.h"

#include "fuzz_script.h"
#include "quiet_log.h"
#include "text_numbers.h"

namespace
{
    struct Numbers
    {
        const std::vector<double>& m_Values;
        size_t                     m_Next;
        double Take() { return m_Next < m_Values.size() ? m_Values[m_Next++] : 0.0; }
        // Lua and vector3 hold what a script could give: floats saturate.
        float TakeFloat() { return qeGameSystem::ToBox2DFloat(Take()); }
    };

    enum Key
    {
        KEY_RADIUS = 1 << 0, KEY_CENTER = 1 << 1, KEY_V0 = 1 << 2, KEY_V3 = 1 << 3, KEY_HX = 1 << 4, KEY_HY = 1 << 5,
        KEY_ANGLE = 1 << 6, KEY_LOOP = 1 << 7, KEY_PREV = 1 << 8, KEY_NEXT = 1 << 9, KEY_VERTICES = 1 << 10,
        KEY_DENSITY = 1 << 11, KEY_FRICTION = 1 << 12, KEY_RESTITUTION = 1 << 13, KEY_SENSOR = 1 << 14,
        KEY_FILTER = 1 << 15, KEY_USER_DATA = 1 << 16, KEY_V1V2 = 1 << 17, KEY_WRAPPED = 1 << 18,
    };

    void SetPoint(lua_State* L, Numbers& n, const char* key)
    {
        float x = n.TakeFloat();
        float y = n.TakeFloat();
        qeScript::PushVector3(L, qeVMath::Vector3(x, y, 0.0f));
        lua_setfield(L, -2, key);
    }

    void SetNumber(lua_State* L, Numbers& n, const char* key)
    {
        lua_pushnumber(L, n.Take());
        lua_setfield(L, -2, key);
    }

    // Pushes a shape table with the keys its mask names.
    void PushShape(lua_State* L, Numbers& n, uint32_t mask)
    {
        lua_newtable(L);
        SetNumber(L, n, "type");
        if (mask & KEY_RADIUS) SetNumber(L, n, "radius");
        if (mask & KEY_CENTER) SetPoint(L, n, "center");
        if (mask & KEY_V1V2) { SetPoint(L, n, "v1"); SetPoint(L, n, "v2"); }
        if (mask & KEY_V0) SetPoint(L, n, "v0");
        if (mask & KEY_V3) SetPoint(L, n, "v3");
        if (mask & KEY_HX) SetNumber(L, n, "hx");
        if (mask & KEY_HY) SetNumber(L, n, "hy");
        if (mask & KEY_ANGLE) SetNumber(L, n, "angle");
        if (mask & KEY_LOOP) { lua_pushboolean(L, n.Take() != 0.0); lua_setfield(L, -2, "loop"); }
        if (mask & KEY_PREV) SetPoint(L, n, "prev_vertex");
        if (mask & KEY_NEXT) SetPoint(L, n, "next_vertex");
        if (mask & KEY_VERTICES)
        {
            double count = n.Take();
            int vertex_count = count >= 0.0 && count <= 20.0 ? (int)count : 20;
            lua_createtable(L, vertex_count, 0);
            for (int i = 1; i <= vertex_count; ++i)
            {
                float x = n.TakeFloat();
                float y = n.TakeFloat();
                qeScript::PushVector3(L, qeVMath::Vector3(x, y, 0.0f));
                lua_rawseti(L, -2, i);
            }
            lua_setfield(L, -2, "vertices");
        }
    }

    void PushTable(lua_State* L, Numbers& n, bool definition)
    {
        double bits = n.Take();
        uint32_t mask = isfinite(bits) ? (uint32_t)fmod(fabs(bits), 1 << 19) : 0;
        // The shape comes first so its values take the first numbers.
        if (definition || (mask & KEY_WRAPPED))
        {
            lua_newtable(L);
            PushShape(L, n, mask);
            lua_setfield(L, -2, "shape");
        }
        else
            PushShape(L, n, mask);
        if (!definition)
            return;
        if (mask & KEY_DENSITY) SetNumber(L, n, "density");
        if (mask & KEY_FRICTION) SetNumber(L, n, "friction");
        if (mask & KEY_RESTITUTION) SetNumber(L, n, "restitution");
        if (mask & KEY_SENSOR) { lua_pushboolean(L, n.Take() != 0.0); lua_setfield(L, -2, "sensor"); }
        if (mask & KEY_FILTER)
        {
            lua_newtable(L);
            SetNumber(L, n, "category_bits");
            SetNumber(L, n, "mask_bits");
            SetNumber(L, n, "group_index");
            lua_setfield(L, -2, "filter");
        }
        if (mask & KEY_USER_DATA) { lua_pushboolean(L, 1); lua_setfield(L, -2, "user_data"); }
    }

    // The keys every creator reads, with their kinds: v vector, b boolean,
    // n number.
    const struct { const char* m_Key; char m_Kind; } JOINT_KEYS[] = {
        {"collide_connected", 'b'}, {"local_anchor_a", 'v'}, {"local_anchor_b", 'v'}, {"length", 'n'},
        {"frequency", 'n'}, {"hertz", 'n'}, {"damping", 'n'}, {"damping_ratio", 'n'}, {"target", 'v'},
        {"max_force", 'n'}, {"local_axis_a", 'v'}, {"reference_angle", 'n'}, {"enable_limit", 'b'},
        {"lower_translation", 'n'}, {"upper_translation", 'n'}, {"enable_motor", 'b'}, {"max_motor_force", 'n'},
        {"motor_speed", 'n'}, {"lower_angle", 'n'}, {"upper_angle", 'n'}, {"max_motor_torque", 'n'},
        {"max_torque", 'n'}, {"max_length", 'n'}, {"ground_anchor_a", 'v'}, {"ground_anchor_b", 'v'},
        {"length_a", 'n'}, {"length_b", 'n'}, {"ratio", 'n'},
    };

    void PushJointDef(lua_State* L, Numbers& n)
    {
        double bits = n.Take();
        uint32_t mask = isfinite(bits) ? (uint32_t)fmod(fabs(bits), 1 << 28) : 0;
        lua_newtable(L);
        for (uint32_t i = 0; i < sizeof(JOINT_KEYS) / sizeof(JOINT_KEYS[0]); ++i)
        {
            if (!(mask & (1u << i)))
                continue;
            if (JOINT_KEYS[i].m_Kind == 'v')
                SetPoint(L, n, JOINT_KEYS[i].m_Key);
            else if (JOINT_KEYS[i].m_Kind == 'n')
                SetNumber(L, n, JOINT_KEYS[i].m_Key);
            else
            {
                lua_pushboolean(L, n.Take() != 0.0);
                lua_setfield(L, -2, JOINT_KEYS[i].m_Key);
            }
        }
    }

    // Globals of the query arguments: fuzz_aabb, fuzz_filter, fuzz_max,
    // fuzz_start, fuzz_translation.
    void SetQueryArguments(lua_State* L, Numbers& n)
    {
        lua_newtable(L);
        SetPoint(L, n, "lower");
        SetPoint(L, n, "upper");
        lua_setglobal(L, "fuzz_aabb");
        lua_newtable(L);
        SetNumber(L, n, "category_bits");
        SetNumber(L, n, "mask_bits");
        SetNumber(L, n, "group_index");
        lua_setglobal(L, "fuzz_filter");
        lua_pushnumber(L, n.Take());
        lua_setglobal(L, "fuzz_max");
        lua_newtable(L);
        SetPoint(L, n, "start");
        SetPoint(L, n, "translation");
        lua_getfield(L, -1, "start");
        lua_setglobal(L, "fuzz_start");
        lua_getfield(L, -1, "translation");
        lua_setglobal(L, "fuzz_translation");
        lua_pop(L, 1);
    }

    int GetWorld(lua_State* L)
    {
        qeGameSystem::PushBox2DWorld(L, (b2World*)lua_touserdata(L, lua_upvalueindex(1)));
        return 1;
    }

    int GetGround(lua_State* L)
    {
        qeGameSystem::PushBox2DBody(L, (b2Body*)lua_touserdata(L, lua_upvalueindex(1)), 0);
        return 1;
    }

    int GetBody(lua_State* L)
    {
        qeGameSystem::PushBox2DBody(L, (b2Body*)lua_touserdata(L, lua_upvalueindex(1)), 0);
        return 1;
    }

    // Each call is protected: refused tables raise Lua errors, which is fine.
    const char* const SCRIPT =
        "local b, def, shape = b2d.get_body(), fuzz_def, fuzz_shape\n"
        "local F, B = b2d.fixture, b2d.body\n"
        "pcall(B.create_fixture, b, def)\n"
        "pcall(F.get_shape, b, 1)\n"
        "pcall(F.set_shape, b, 1, shape, true)\n"
        "pcall(F.set_shape, b, 2, shape)\n"
        "pcall(F.get_shape, b, 1)\n"
        "pcall(F.get_aabb, b, 1, 1)\n"
        "pcall(F.test_point, b, 1, vmath.vector3(0.1, 0.1, 0))\n"
        "pcall(B.get_fixtures, b)\n"
        "pcall(B.create_fixture, b, {shape = shape, density = 1})\n"
        "pcall(B.reset_mass_data, b)\n"
        "local J, Q, g, w, v = b2d.joint, b2d.world, b2d.get_ground(), b2d.get_world(), fuzz_value\n"
        "local joints = {}\n"
        "for _, name in ipairs({'distance', 'mouse', 'prismatic', 'revolute', 'weld', 'wheel', 'friction', 'rope', 'pulley'}) do\n"
        "  local ok, j = pcall(J['create_' .. name], g, b, fuzz_joint)\n"
        "  if ok then joints[#joints + 1] = j end\n"
        "end\n"
        "for i = 1, #joints do for k = i + 1, #joints do\n"
        "  local ok, j = pcall(J.create_gear, joints[i], joints[k], fuzz_joint)\n"
        "  if ok then joints[#joints + 1] = j end\n"
        "end end\n"
        "local setters = {'set_length', 'set_frequency', 'set_damping_ratio', 'set_motor_speed', 'set_max_motor_force',\n"
        "  'set_max_motor_torque', 'set_max_force', 'set_max_torque', 'set_max_length', 'set_ratio', 'enable_limit', 'enable_motor'}\n"
        "for _, j in ipairs(joints) do\n"
        "  for _, name in ipairs(setters) do pcall(J[name], j, v) end\n"
        "  pcall(J.set_limits, j, v, v + 1)\n"
        "  pcall(J.set_mouse_target, j, fuzz_start)\n"
        "  pcall(J.get_limit_state, j)\n"
        "  pcall(J.get_reaction_force, j, v)\n"
        "end\n"
        "pcall(Q.overlap_aabb, w, fuzz_aabb, fuzz_filter, fuzz_max)\n"
        "pcall(Q.overlap_shape, w, shape, fuzz_filter, fuzz_max)\n"
        "pcall(Q.cast_ray, w, fuzz_start, fuzz_translation, fuzz_filter, fuzz_max)\n"
        "pcall(Q.cast_ray_closest, w, fuzz_start, fuzz_translation, fuzz_filter)\n"
        "pcall(Q.cast_shape, w, shape, fuzz_translation, fuzz_filter, fuzz_max)\n"
        "if joints[1] then pcall(J.destroy, joints[1]) end\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool silenced = (qeFuzz::SilenceLog(), true);
    (void)silenced;
    static qeScript::HContext context = qeFuzz::NewScriptContext();
    lua_State* L = qeScript::GetLuaState(context);

    std::vector<double> values = qeFuzz::TextNumbers(std::string((const char*)data, size), 512);
    Numbers n = {values, 0};
    double scale = values.size() > 2 && values.size() % 2 ? values.back() : 1.0;
    qeGameSystem::SetBox2DPhysicsScale(scale >= 0.01 && scale <= 100.0 ? (float)scale : 1.0f);

    // The queries accept only the worlds of a live 2D context.
    static qePhysics::HContext2D physics = qePhysics::NewContext2D(qePhysics::ContextParams());
    qePhysics::WorldParams world_params;
    qePhysics::HWorld2D world_2d = qePhysics::NewWorld2D(physics, world_params);
    b2World& world = *qePhysics::GetWorld2D(world_2d);
    b2BodyDef ground_def;
    b2Body* ground = world.CreateBody(&ground_def);
    b2PolygonShape floor;
    floor.SetAsBox(50.0f, 1.0f);
    ground->CreateFixture(&floor, 0.0f);
    b2BodyDef body_def;
    body_def.type = b2_dynamicBody;
    body_def.position.Set(0.0f, 1.5f);
    b2Body* body = world.CreateBody(&body_def);
    b2CircleShape circle;
    circle.m_radius = 0.5f;
    body->CreateFixture(&circle, 1.0f);
    b2PolygonShape box;
    box.SetAsBox(0.5f, 0.5f);
    body->CreateFixture(&box, 1.0f);

    int top = lua_gettop(L);
    lua_newtable(L);
    lua_pushlightuserdata(L, body);
    lua_pushcclosure(L, GetBody, 1);
    lua_setfield(L, -2, "get_body");
    lua_pushlightuserdata(L, ground);
    lua_pushcclosure(L, GetGround, 1);
    lua_setfield(L, -2, "get_ground");
    lua_pushlightuserdata(L, &world);
    lua_pushcclosure(L, GetWorld, 1);
    lua_setfield(L, -2, "get_world");
    qeGameSystem::RegisterBox2DBodyFunctions(L);
    lua_setglobal(L, "b2d");
    PushTable(L, n, true);
    lua_setglobal(L, "fuzz_def");
    PushTable(L, n, false);
    lua_setglobal(L, "fuzz_shape");
    PushJointDef(L, n);
    lua_setglobal(L, "fuzz_joint");
    lua_pushnumber(L, n.Take());
    lua_setglobal(L, "fuzz_value");
    SetQueryArguments(L, n);
    if (luaL_loadstring(L, SCRIPT) == 0)
        lua_pcall(L, 0, 0, 0);
    lua_settop(L, top);

    for (int i = 0; i < 3; ++i)
        world.Step(1.0f / 60.0f, 8, 3);
    qeGameSystem::OnBox2DBodyDestroyed(body);
    world.DestroyBody(body);
    qeGameSystem::ClearBox2DBodyHandles();
    qePhysics::DeleteWorld2D(physics, world_2d);
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
