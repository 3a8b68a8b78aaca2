// The "sprite" Lua module: every function posts one message to a sprite
// component and returns nothing; the component applies it on dispatch.
//
// The functions raise through the argument checkers, so they hold no
// scoped stack check until every argument has been read.
#include <string.h>

#include <sprite_ydf.h>

#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gamesys/script_helpers.h>
#include <qesdk/gamesys/sprite.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_url.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/message.h>

namespace qeGameSystem
{
    template <typename T>
    static int PostFlip(lua_State* L)
    {
        qeMessage::URL sender, receiver;
        CheckSenderAndReceiver(L, 1, &sender, &receiver);
        T payload;
        payload.m_Flip = lua_toboolean(L, 2) ? 1 : 0;   // the number 0 is a true value in Lua
        PostComponentMessage(sender, receiver, payload, 0);
        return 0;
    }

    // sprite.set_hflip(url, flip)
    static int Sprite_SetHFlip(lua_State* L)
    {
        return PostFlip<qeGameSystemYDF::SetFlipHorizontal>(L);
    }

    // sprite.set_vflip(url, flip)
    static int Sprite_SetVFlip(lua_State* L)
    {
        return PostFlip<qeGameSystemYDF::SetFlipVertical>(L);
    }

    // sprite.set_scale(url, scale)
    static int Sprite_SetScale(lua_State* L)
    {
        qeMessage::URL sender, receiver;
        CheckSenderAndReceiver(L, 1, &sender, &receiver);
        const qeVMath::Vector3* scale = qeScript::CheckVector3(L, 2);
        qeGameSystemYDF::SetScale payload;
        memset(&payload, 0, sizeof(payload));
        payload.m_Scale.m_X = scale->x;
        payload.m_Scale.m_Y = scale->y;
        payload.m_Scale.m_Z = scale->z;
        PostComponentMessage(sender, receiver, payload, 0);
        return 0;
    }

    // A field of the play properties: its number, or the default when nil; raises otherwise.
    static float CheckPlayField(lua_State* L, int table, const char* name, float default_value)
    {
        lua_getfield(L, table, name);
        float value = default_value;
        if (!lua_isnil(L, -1))
        {
            if (!lua_isnumber(L, -1))
            {
                lua_pop(L, 1);
                luaL_error(L, "sprite.play_flipbook: '%s' must be a number", name);
                return default_value;
            }
            value = (float)lua_tonumber(L, -1);
        }
        lua_pop(L, 1);
        return value;
    }

    // sprite.play_flipbook(url, id, [complete_function], [play_properties])
    static int Sprite_PlayFlipbook(lua_State* L)
    {
        const int top = lua_gettop(L);
        qeMessage::URL sender, receiver;
        CheckSenderAndReceiver(L, 1, &sender, &receiver);
        qeGameSystemYDF::PlayAnimation payload;
        memset(&payload, 0, sizeof(payload));
        payload.m_Id = qeScript::CheckHashOrString(L, 2);
        payload.m_Offset = 0.0f;
        payload.m_PlaybackRate = 1.0f;
        if (top >= 4)
        {
            luaL_checktype(L, 4, LUA_TTABLE);
            payload.m_Offset = CheckPlayField(L, 4, "offset", 0.0f);
            payload.m_PlaybackRate = CheckPlayField(L, 4, "playback_rate", 1.0f);
        }
        QE_LUA_STACK_CHECK(L, 0);
        uint64_t callback = 0;
        if (top >= 3 && lua_isfunction(L, 3))
        {
            lua_pushvalue(L, 3);
            int reference = qeScript::RefMessageCallbackInInstance(L);
            // A failed store means no callback.
            if (reference != LUA_NOREF && reference != LUA_REFNIL)
                callback = (uint64_t)(reference + 2);
        }
        PostComponentMessage(sender, receiver, payload, callback, callback ? qeGameObject::ReleaseRequestCallback : 0);
        return 0;
    }

    static const luaL_Reg SPRITE_FUNCTIONS[] = {
        {"set_hflip", Sprite_SetHFlip},
        {"set_vflip", Sprite_SetVFlip},
        {"reset_constant", PostResetConstant},
        {"set_scale", Sprite_SetScale},
        {"play_flipbook", Sprite_PlayFlipbook},
        {0, 0},
    };

    void ScriptSpriteRegister(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        luaL_register(L, "sprite", SPRITE_FUNCTIONS);
        lua_pop(L, 1);
    }
}
