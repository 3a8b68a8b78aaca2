// Shape descriptor tables built from arbitrary text, as scripts would pass
// them to the "bullet3d" module: each is parsed, turned into a Bullet shape,
// described again, and the description parsed and built once more. Bad
// tables must end in a Lua error, never in a crash, a leak or a shape whose
// description cannot be read back. Each table is then given to
// "bullet3d.shape.set_shape" on the four slots (box, sphere, capsule, hull)
// of a dynamic compound in a collection loaded once, so that replacement
// runs through the collision-object component: a refused or mismatched
// table must leave the slot as it was, an accepted one must not leak the
// shape it replaced.
//
// Input: lines "key numbers...": "scale s" sets the physics scale (clamped as
// the module does), "type n", "diameter x", "height x" and "dimensions x y z"
// set those keys, "vertices x y z x y z ..." sets a vertex table (a trailing
// number or two become a non-vector element), "text key" stores a string
// under key. Numbers are read with strtod; unknown words are skipped.
//
// The same input also builds an options table for one of the eight
// constraint creators on two dynamic bodies of a second collection (see
// ExerciseConstraint): "constraint n" picks the creator, "body_b n" the
// second argument, "option key ..." sets a key. Any table must either create
// a constraint, which is then read and destroyed, or raise.
// The same text is also read as a world query's options table (see
// PushQueryOptions) and handed to the option parser and to the overlap and
// contact queries of the collection's world, with the descriptor as the
// query shape: bad options must raise before any query runs, good ones must
// give lists of the world's only object at most.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include <qesdk/extension/extension.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/collision_object.h>
#include <qesdk/gamesys/physics_component.h>
#include <qesdk/gamesys/physics_sound.h>
#include <qesdk/physics/physics.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_vmath.h>

#include "gameobject/res_gameobject.h"
#include "gamesys/scripts/bullet3d/script_bullet3d.h"
#include "gamesys/scripts/bullet3d/script_bullet3d_query.h"
#include "quiet_log.h"
#include "text_numbers.h"

namespace
{
    const uint32_t MAX_NUMBERS = 600;

    void Check(bool condition)
    {
        if (!condition)
            abort();
    }

    struct World
    {
        qeScript::HContext                   m_Script;
        qeGameObject::HRegister              m_Register;
        qeResource::HFactory                 m_Factory;
        qeGameSystem::CollisionObjectContext m_Physics;
        void*                                m_Collection;
        void*                                m_Pair;
    };

    // The script context with the "bullet3d" module, and one 3D collection
    // whose compound is the global "multi". Kept for the process: the
    // collection's objects must stay managed across inputs.
    void StartWorld(World* world)
    {
        qeScript::ContextParams params = {};
        world->m_Script = qeScript::NewContext(params);
        qeScript::InitializeContext(world->m_Script);
        lua_State* L = qeScript::GetLuaState(world->m_Script);
        qeScript::InitializeVmath(L);

        world->m_Register = qeGameObject::NewRegister();
        qeResource::NewFactoryParams factory_params;
        qeResource::SetDefaultFactoryParams(&factory_params);
        world->m_Factory = qeResource::NewFactory(&factory_params, "file:" QE_FUZZ_BULLET3D_GAME_DIR);
        if (!world->m_Register || !world->m_Factory)
            abort();
        Check(qeResource::AddType(world->m_Factory, "goc", world->m_Register, qeGameObject::ResPrototypePreload,
                                  qeGameObject::ResPrototypeCreate, 0, qeGameObject::ResPrototypeDestroy,
                                  qeGameObject::ResPrototypeRecreate) == qeResource::RESULT_OK);
        Check(qeResource::AddType(world->m_Factory, "collectionc", world->m_Register, qeGameObject::ResCollectionPreload,
                                  qeGameObject::ResCollectionCreate, 0, qeGameObject::ResCollectionDestroy,
                                  qeGameObject::ResCollectionRecreate) == qeResource::RESULT_OK);

        qeGameSystem::CollisionObjectContext& physics = world->m_Physics;
        physics.m_MaxCollisionCount = 16;
        physics.m_MaxCollisionObjectCount = 16;
        physics.m_MaxContactPointCount = 16;
        physics.m_MaxFixedTimesteps = 2;
        physics.m_VelocityIterations = 10;
        physics.m_PositionIterations = 10;
        physics.m_SubSteps = 1;
        physics.m_PhysicsType = qeGameSystem::PHYSICS_TYPE_3D;
        qePhysics::ContextParams physics_params;
        physics.m_Context3D = qePhysics::NewContext3D(physics_params);
        Check(qeResource::AddType(world->m_Factory, "collisionobjectc", &physics, 0, qeGameSystem::ResCollisionObjectCreate, 0,
                                  qeGameSystem::ResCollisionObjectDestroy, qeGameSystem::ResCollisionObjectRecreate) == qeResource::RESULT_OK);
        qeGameObject::ComponentType type;
        memset((void*)&type, 0, sizeof(type));
        qeGameSystem::SetupCollisionObjectComponentType(&type, &physics);
        type.m_Name = "collisionobjectc";
        type.m_ResourceType = qeResource::FindTypeByExtension(world->m_Factory, "collisionobjectc");
        Check(qeGameObject::RegisterComponentType(world->m_Register, &type) == qeGameObject::RESULT_OK);

        Check(qeResource::Get(world->m_Factory, "/bullet3d/shapes.collectionc", &world->m_Collection) == qeResource::RESULT_OK);
        qeGameObject::HCollection collection = qeGameObject::GetResourceCollection(world->m_Collection);
        Check(collection != 0 && qeGameObject::Init(collection));

        qeExtension::InitParams init;
        init.m_L = L;
        Check(qeGameSystem::ScriptBullet3DInitialize(&init) == 0);
        btDiscreteDynamicsWorld* dynamics = qeGameSystem::GetBullet3DDynamicsWorld(qeGameSystem::GetBullet3DCollectionWorld(collection));
        Check(dynamics != 0 && dynamics->getNumCollisionObjects() == 1);
        btCollisionObject* object = dynamics->getCollisionObjectArray()[0];
        qeGameSystem::PushBullet3DCollisionObject(L, object, qeGameSystem::GetBullet3DObjectOwner(object));
        lua_setglobal(L, "multi");
        qeGameSystem::PushBullet3DWorld(L, dynamics, qeGameSystem::GetBullet3DCollectionWorld(collection));
        lua_setglobal(L, "world");
        Check(luaL_dostring(L, "assert(bullet3d.collision_object.get_shape_count(multi) == 4)") == 0);
    }

    // The two dynamic bodies of the constraint creators, globals "pair_a"
    // and "pair_b", in a collection (and world) of their own.
    void StartConstraintBodies(World* world)
    {
        lua_State* L = qeScript::GetLuaState(world->m_Script);
        Check(qeResource::Get(world->m_Factory, "/bullet3d/pair.collectionc", &world->m_Pair) == qeResource::RESULT_OK);
        qeGameObject::HCollection collection = qeGameObject::GetResourceCollection(world->m_Pair);
        Check(collection != 0 && qeGameObject::Init(collection));
        btDiscreteDynamicsWorld* dynamics = qeGameSystem::GetBullet3DDynamicsWorld(qeGameSystem::GetBullet3DCollectionWorld(collection));
        Check(dynamics != 0 && dynamics->getNumCollisionObjects() == 2);
        const char* const names[] = { "pair_a", "pair_b" };
        for (int i = 0; i < 2; ++i)
        {
            btCollisionObject* object = dynamics->getCollisionObjectArray()[i];
            qeGameSystem::PushBullet3DCollisionObject(L, object, qeGameSystem::GetBullet3DObjectOwner(object));
            lua_setglobal(L, names[i]);
        }
    }

    lua_State* GetState()
    {
        static World world = {};
        if (!world.m_Script)
        {
            qeFuzz::SilenceLog();
            StartWorld(&world);
            StartConstraintBodies(&world);
        }
        return qeScript::GetLuaState(world.m_Script);
    }

    // Pushes the compiled chunk of `source`, compiled on first use and kept in the registry.
    void PushChunk(lua_State* L, const char* source, int* ref)
    {
        if (*ref == LUA_NOREF)
        {
            Check(luaL_loadstring(L, source) == 0);
            *ref = luaL_ref(L, LUA_REGISTRYINDEX);
        }
        lua_rawgeti(L, LUA_REGISTRYINDEX, *ref);
    }

    // The input's lines, each split at its first space into a word and the rest.
    struct Line
    {
        std::string m_Word;
        std::string m_Rest;
    };

    std::vector<Line> SplitLines(const std::string& text)
    {
        std::vector<Line> lines;
        size_t start = 0;
        while (start < text.size())
        {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            size_t space = line.find(' ');
            lines.push_back({ line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1) });
        }
        return lines;
    }

    // Builds the descriptor table of the text on the stack.
    void PushDescriptor(lua_State* L, const std::string& text)
    {
        lua_newtable(L);
        for (const Line& line : SplitLines(text))
        {
            const std::string& key = line.m_Word;
            const std::string& rest = line.m_Rest;
            std::vector<double> numbers = qeFuzz::TextNumbers(rest, MAX_NUMBERS);
            double first = numbers.empty() ? 0.0 : numbers[0];
            if (key == "scale")
            {
                float scale = (float)first;
                qeGameSystem::SetBullet3DPhysicsScale(!(scale >= 0.01f) ? 0.01f : scale > 1.0f ? 1.0f : scale);
            }
            else if (key == "type" || key == "diameter" || key == "height")
            {
                lua_pushnumber(L, first);
                lua_setfield(L, -2, key.c_str());
            }
            else if (key == "dimensions")
            {
                numbers.resize(3, 0.0);
                qeScript::PushVector3(L, qeVMath::Vector3((float)numbers[0], (float)numbers[1], (float)numbers[2]));
                lua_setfield(L, -2, "dimensions");
            }
            else if (key == "vertices")
            {
                lua_newtable(L);
                int index = 1;
                size_t i = 0;
                for (; i + 3 <= numbers.size(); i += 3)
                {
                    qeScript::PushVector3(L, qeVMath::Vector3((float)numbers[i], (float)numbers[i + 1], (float)numbers[i + 2]));
                    lua_rawseti(L, -2, index++);
                }
                if (i < numbers.size())
                {
                    lua_pushnumber(L, numbers[i]);
                    lua_rawseti(L, -2, index);
                }
                lua_setfield(L, -2, "vertices");
            }
            else if (key == "text" && !rest.empty())
            {
                lua_pushstring(L, "text");
                lua_setfield(L, -2, rest.c_str());
            }
        }
    }

    // Pushes the value of an "option" line: 3 numbers a vector3, 4 a
    // quaternion, 1 or 2 a number, none a boolean ("true", "false") or the
    // text itself.
    void PushOptionValue(lua_State* L, const std::string& rest)
    {
        std::vector<double> numbers = qeFuzz::TextNumbers(rest, 8);
        if (numbers.size() >= 4)
            qeScript::PushQuat(L, qeVMath::Quat((float)numbers[0], (float)numbers[1], (float)numbers[2], (float)numbers[3]));
        else if (numbers.size() == 3)
            qeScript::PushVector3(L, qeVMath::Vector3((float)numbers[0], (float)numbers[1], (float)numbers[2]));
        else if (!numbers.empty())
            lua_pushnumber(L, numbers[0]);
        else if (rest == "true" || rest == "false")
            lua_pushboolean(L, rest == "true");
        else
            lua_pushstring(L, rest.c_str());
    }

    // Calls a constraint creator with the input's options; a created
    // constraint must read back as valid, of its creator's type, and go
    // with "destroy" so that inputs do not pile constraints up.
    void ExerciseConstraint(lua_State* L, const std::string& text)
    {
        static const char RUN[] =
            "local creator, body_b, options = ... "
            "local c = bullet3d.constraint "
            "local names = { 'point_to_point', 'hinge', 'cone_twist', 'generic_6dof', 'generic_6dof_spring', 'slider', "
            "  'universal', 'hinge2' } "
            "local second = ({ [0] = pair_b, nil, pair_a, 42 })[body_b] "
            "local ok, h = pcall(c['create_' .. names[creator]], pair_a, second, options) "
            "if ok then "
            "  assert(c.is_valid(h) and c.get_type(h) == creator and c.get_type_name(h) == names[creator]) "
            "  assert(c.is_active(h) and c.get_body_a(h) == pair_a) "
            "  tostring(h) c.destroy(h) assert(not c.is_valid(h)) "
            "end";
        static int run = LUA_NOREF;
        int creator = 1;
        int body_b = 0;
        PushChunk(L, RUN, &run);
        lua_newtable(L);
        for (const Line& line : SplitLines(text))
        {
            const std::string& word = line.m_Word;
            const std::string& rest = line.m_Rest;
            std::vector<double> numbers = qeFuzz::TextNumbers(rest, 1);
            int first = numbers.empty() || !(numbers[0] >= 0.0 && numbers[0] < 64.0) ? 0 : (int)numbers[0];
            if (word == "constraint")
                creator = first % 8 + 1;
            else if (word == "body_b")
                body_b = first % 4;
            else if (word == "option" && !rest.empty())
            {
                size_t key_end = rest.find(' ');
                std::string key = rest.substr(0, key_end);
                PushOptionValue(L, key_end == std::string::npos ? "" : rest.substr(key_end + 1));
                lua_setfield(L, -2, key.c_str());
            }
        }
        lua_pushinteger(L, creator);
        lua_insert(L, -2);
        lua_pushinteger(L, body_b);
        lua_insert(L, -2);
        Check(lua_pcall(L, 3, 0, 0) == 0);
    }

    // Parses the table at 1 and builds its shape; returns the shape's
    // description, which must itself parse and build.
    int Exercise(lua_State* L)
    {
        int top = lua_gettop(L);
        qeGameSystem::Bullet3DShapeDescriptor descriptor;
        qeGameSystem::CheckBullet3DShapeDescriptor(L, 1, &descriptor);
        btCollisionShape* shape = qeGameSystem::CreateBullet3DShape(L, descriptor);
        Check(shape != 0);
        lua_settop(L, top);
        qeGameSystem::PushBullet3DShapeDescription(L, shape);
        delete shape;
        int description = lua_gettop(L);
        qeGameSystem::CheckBullet3DShapeDescriptor(L, description, &descriptor);
        shape = qeGameSystem::CreateBullet3DShape(L, descriptor);
        Check(shape != 0);
        delete shape;
        lua_settop(L, description);
        return 1;
    }
}

namespace
{
    // Pushes the value a number stands for in an ignore list: 0 the
    // compound's handle, 1 a stale handle, 2 the world handle, anything
    // else the number itself.
    void PushIgnoredValue(lua_State* L, double number)
    {
        if (number == 0.0)
            lua_getglobal(L, "multi");
        else if (number == 1.0)
            lua_getglobal(L, "stale");
        else if (number == 2.0)
            lua_getglobal(L, "world");
        else
            lua_pushnumber(L, number);
    }

    // Builds the options table of the text on the stack: "category_bits n",
    // "mask_bits n", "include_triggers n" and "report_initial_overlaps n"
    // (0 false, 1 true, other numbers as they are), "ignore n" (one value)
    // and "ignore_list n..." (an array of values, see PushIgnoredValue).
    void PushQueryOptions(lua_State* L, const std::string& text)
    {
        lua_newtable(L);
        for (const Line& line : SplitLines(text))
        {
            const std::string& key = line.m_Word;
            std::vector<double> numbers = qeFuzz::TextNumbers(line.m_Rest, 64);
            double first = numbers.empty() ? 0.0 : numbers[0];
            if (key == "category_bits" || key == "mask_bits")
            {
                lua_pushnumber(L, first);
                lua_setfield(L, -2, key.c_str());
            }
            else if (key == "include_triggers" || key == "report_initial_overlaps")
            {
                if (first == 0.0 || first == 1.0)
                    lua_pushboolean(L, first == 1.0);
                else
                    lua_pushnumber(L, first);
                lua_setfield(L, -2, key.c_str());
            }
            else if (key == "ignore")
            {
                PushIgnoredValue(L, first);
                lua_setfield(L, -2, "ignore");
            }
            else if (key == "ignore_list")
            {
                lua_newtable(L);
                for (size_t i = 0; i < numbers.size(); ++i)
                {
                    PushIgnoredValue(L, numbers[i]);
                    lua_rawseti(L, -2, (int)i + 1);
                }
                lua_setfield(L, -2, "ignore");
            }
        }
    }

    // Parses and resolves the options at 1; what the filter holds must
    // match what the table asked for.
    int ParseOptions(lua_State* L)
    {
        int top = lua_gettop(L);
        qeGameSystem::Bullet3DQueryOptions options;
        qeGameSystem::ParseBullet3DQueryOptions(L, 1, &options);
        qeGameSystem::Bullet3DQueryFilter filter;
        qeGameSystem::ResolveBullet3DQueryFilter(L, options, &filter);
        lua_settop(L, top);
        Check(filter.m_Ignore.Size() <= (uint32_t)options.m_IgnoreCount);
        lua_getfield(L, 1, "category_bits");
        Check(lua_isnil(L, -1) ? filter.m_CategoryBits == 0xFFFF : lua_tonumber(L, -1) == (double)filter.m_CategoryBits);
        lua_getfield(L, 1, "include_triggers");
        Check(lua_isnil(L, -1) ? filter.m_IncludeTriggers : filter.m_IncludeTriggers == (lua_toboolean(L, -1) != 0));
        lua_settop(L, top);
        return 0;
    }

    void ExerciseQueries(lua_State* L, const std::string& text)
    {
        int top = lua_gettop(L);
        lua_getglobal(L, "stale");
        if (lua_isnil(L, -1))
        {
            // A handle whose object is gone: pushed, then forgotten.
            btSphereShape shape(1.0f);
            btCollisionObject object;
            object.setCollisionShape(&shape);
            qeGameSystem::PushBullet3DCollisionObject(L, &object, 0);
            lua_setglobal(L, "stale");
            qeGameSystem::OnBullet3DObjectDeleted(&object);
        }
        lua_settop(L, top);

        lua_pushcfunction(L, ParseOptions);
        PushQueryOptions(L, text);
        bool parsed = lua_pcall(L, 1, 0, 0) == 0;
        lua_settop(L, top);

        // The world holds only the compound: no list may hold more, and
        // options the parser refused must fail every query.
        static const char QUERIES[] =
            "local options, descriptor, parsed = ... "
            "local w = bullet3d.world "
            "local box = { lower = vmath.vector3(-50, -50, -50), upper = vmath.vector3(50, 50, 50) } "
            "local calls = { "
            "  function() return w.overlap_aabb(world, box, options) end, "
            "  function() return w.overlap_point(world, vmath.vector3(1, 0, 0), options, 1) end, "
            "  function() return w.contact_test(world, multi, options) end, "
            "} "
            "for _, call in ipairs(calls) do "
            "  local ok, list = pcall(call) "
            "  assert(ok == parsed, list) "
            "  assert(not ok or #list <= 1) "
            "end "
            "local ok, list = pcall(w.overlap_shape, world, descriptor, options) "
            "assert(not ok or (parsed and #list <= 1)) ";
        static int queries = LUA_NOREF;
        PushChunk(L, QUERIES, &queries);
        PushQueryOptions(L, text);
        PushDescriptor(L, text);
        lua_pushboolean(L, parsed);
        Check(lua_pcall(L, 3, 0, 0) == 0);
        lua_settop(L, top);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    lua_State* L = GetState();
    int top = lua_gettop(L);
    std::string text((const char*)data, size);
    qeGameSystem::SetBullet3DPhysicsScale(1.0f);
    lua_pushcfunction(L, Exercise);
    PushDescriptor(L, text);
    lua_pcall(L, 1, 1, 0);
    lua_settop(L, top);

    // Every slot, whether or not the table parsed: mismatched types and
    // bad tables raise, and the slot must read back afterwards.
    static const char SET_SHAPES[] =
        "local descriptor = ... "
        "for i = 1, 4 do "
        "  local slot = bullet3d.collision_object.get_shape(multi, i) "
        "  pcall(bullet3d.shape.set_shape, slot, descriptor) "
        "  assert(bullet3d.shape.get_type(slot) == ({ 1, 0, 2, 3 })[i]) "
        "  bullet3d.shape.get_shape(slot) "
        "end";
    static int set_shapes = LUA_NOREF;
    PushChunk(L, SET_SHAPES, &set_shapes);
    PushDescriptor(L, text);
    Check(lua_pcall(L, 1, 0, 0) == 0);
    lua_settop(L, top);

    ExerciseConstraint(L, text);
    lua_settop(L, top);
    ExerciseQueries(L, text);
    return 0;
}
