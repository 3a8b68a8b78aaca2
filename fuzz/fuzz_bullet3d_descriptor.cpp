// Shape descriptor tables built from arbitrary text, as scripts would pass
// them to the "bullet3d" module: each is parsed, turned into a Bullet shape,
// described again, and the description parsed and built once more. Bad
// tables must end in a Lua error, never in a crash, a leak or a shape whose
// description cannot be read back.
//
// Input: lines "key numbers...": "scale s" sets the physics scale (clamped as
// the module does), "type n", "diameter x", "height x" and "dimensions x y z"
// set those keys, "vertices x y z x y z ..." sets a vertex table (a trailing
// number or two become a non-vector element), "text key" stores a string
// under key. Numbers are read with strtod; unknown words are skipped.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include <qesdk/script/script.h>
#include <qesdk/script/script_vmath.h>

#include "gamesys/scripts/bullet3d/script_bullet3d.h"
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

    lua_State* GetState()
    {
        static qeScript::HContext context = 0;
        if (!context)
        {
            qeFuzz::SilenceLog();
            qeScript::ContextParams params = {};
            context = qeScript::NewContext(params);
            qeScript::InitializeContext(context);
            qeScript::InitializeVmath(qeScript::GetLuaState(context));
        }
        return qeScript::GetLuaState(context);
    }

    // Builds the descriptor table of the text on the stack.
    void PushDescriptor(lua_State* L, const std::string& text)
    {
        lua_newtable(L);
        size_t start = 0;
        while (start < text.size())
        {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            size_t space = line.find(' ');
            std::string key = line.substr(0, space);
            std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    lua_State* L = GetState();
    int top = lua_gettop(L);
    qeGameSystem::SetBullet3DPhysicsScale(1.0f);
    lua_pushcfunction(L, Exercise);
    PushDescriptor(L, std::string((const char*)data, size));
    lua_pcall(L, 1, 1, 0);
    lua_settop(L, top);
    return 0;
}
