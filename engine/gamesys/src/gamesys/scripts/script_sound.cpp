// The "sound" Lua module: the sound system's mixing groups and levels.
//
// The group functions never raise for a sound-system failure: they log a
// warning and answer zeros, so a game keeps running without sound.
#include <qesdk/gamesys/script_sound.h>

#include <inttypes.h>
#include <stdio.h>

#include <qesdk/gamesys/script_window.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/sound/sound.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

namespace qeGameSystem
{
    // The sound system keeps at most this many groups.
    static const uint32_t MAX_GROUPS = 32;

    static int Sound_IsMusicPlaying(lua_State* L)
    {
        lua_pushboolean(L, qeSound::IsMusicPlaying());
        return 1;
    }

    typedef qeSound::Result (*FGroupLevel)(uint64_t, float, float*, float*);

    static int PushGroupLevel(lua_State* L, FGroupLevel get, const char* warning)
    {
        uint64_t group = qeScript::CheckHashOrString(L, 1);
        float window = (float)luaL_checknumber(L, 2);
        float left = 0.0f, right = 0.0f;
        qeSound::Result result = get(group, window, &left, &right);
        if (result != qeSound::RESULT_OK)
        {
            qeLogWarning(warning, (int)result);
            left = right = 0.0f;
        }
        lua_pushnumber(L, left);
        lua_pushnumber(L, right);
        return 2;
    }

    static int Sound_GetRMS(lua_State* L)
    {
        return PushGroupLevel(L, qeSound::GetGroupRMS, "Failed to get RMS (%d)");
    }

    static int Sound_GetPeak(lua_State* L)
    {
        return PushGroupLevel(L, qeSound::GetGroupPeak, "Failed to get peak (%d)");
    }

    static int Sound_SetGroupGain(lua_State* L)
    {
        uint64_t group = qeScript::CheckHashOrString(L, 1);
        float gain = (float)luaL_checknumber(L, 2);
        qeSound::Result result = qeSound::SetGroupGain(group, gain);
        if (result != qeSound::RESULT_OK)
            qeLogWarning("Failed to set group gain (%d)", (int)result);
        return 0;
    }

    static int Sound_GetGroupGain(lua_State* L)
    {
        uint64_t group = qeScript::CheckHashOrString(L, 1);
        float gain = 0.0f;
        qeSound::Result result = qeSound::GetGroupGain(group, &gain);
        if (result != qeSound::RESULT_OK)
        {
            qeLogWarning("Failed to get group gain (%d)", (int)result);
            gain = 0.0f;
        }
        lua_pushnumber(L, gain);
        return 1;
    }

    static int Sound_GetGroups(lua_State* L)
    {
        uint64_t hashes[MAX_GROUPS];
        uint32_t count = MAX_GROUPS;
        if (qeSound::GetGroups(&count, hashes) != qeSound::RESULT_OK || count > MAX_GROUPS)
            count = 0;
        lua_createtable(L, (int)count, 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            qeScript::PushHash(L, hashes[i]);
            lua_rawseti(L, -2, (int)i + 1);
        }
        return 1;
    }

    static int Sound_GetGroupName(lua_State* L)
    {
        uint64_t group = qeScript::CheckHash(L, 1);
        uint32_t length = 0;
        const char* name = qeHashReverse64(group, &length);
        if (name)
        {
            lua_pushlstring(L, name, length);
            return 1;
        }
        char text[32];
        snprintf(text, sizeof(text), "unknown_%" PRIu64, group);
        lua_pushstring(L, text);
        return 1;
    }

    static int Sound_IsPhoneCallActive(lua_State* L)
    {
        lua_pushboolean(L, qeSound::IsPhoneCallActive());
        return 1;
    }

    static const luaL_Reg SOUND_FUNCTIONS[] = {
        {"is_music_playing", Sound_IsMusicPlaying},
        {"get_rms", Sound_GetRMS},
        {"get_peak", Sound_GetPeak},
        {"set_group_gain", Sound_SetGroupGain},
        {"get_group_gain", Sound_GetGroupGain},
        {"get_groups", Sound_GetGroups},
        {"get_group_name", Sound_GetGroupName},
        {"is_phone_call_active", Sound_IsPhoneCallActive},
        {0, 0},
    };

    void ScriptSoundRegister(const ScriptModuleContext& context)
    {
        lua_State* L = context.m_LuaState;
        if (!L)
            return;
        luaL_register(L, "sound", SOUND_FUNCTIONS);
        lua_pop(L, 1);
    }

    void ScriptSoundOnWindowFocus(bool focused)
    {
        qeSound::OnWindowFocus(focused);
    }
}
