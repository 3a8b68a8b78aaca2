// The "sound" Lua module: the sound system's mixing groups and levels, and
// the messages that play, stop and shape the sounds of sound components.
//
// The group functions never raise for a sound-system failure: they log a
// warning and answer zeros, so a game keeps running without sound. The
// component functions raise for bad arguments only; what goes wrong with the
// sound itself the component reports when it handles the message.
#include <qesdk/gamesys/script_sound.h>

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <sound_ydf.h>

#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gamesys/script_helpers.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_url.h>
#include <qesdk/sound/sound.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

namespace qeGameSystem
{
    // The sound system keeps at most this many groups.
    static const uint32_t MAX_GROUPS = 32;

    static int Sound_IsMusicPlaying(lua_State* L)
    {
        lua_pushboolean(L, qeSound::IsMusicPlaying());
        return 1;
    }

    // Both level getters share this shape: group hash, time window, then two outputs for the left
    // and right levels. PushGroupLevel can therefore serve either one.
    typedef qeSound::Result (*FGroupLevel)(uint64_t, float, float*, float*);

    // Does the work of get_rms and get_peak: reads the group and the window, calls `get` and
    // returns two numbers, left then right. `warning` is used as a format string, so it must hold
    // exactly one integer conversion for the result code.
    static int PushGroupLevel(lua_State* L, FGroupLevel get, const char* warning)
    {
        uint64_t group = qeScript::CheckHashOrString(L, 1);
        float window = (float)luaL_checknumber(L, 2);
        float left = 0.0f, right = 0.0f;
        qeSound::Result result = get(group, window, &left, &right);
        if (result != qeSound::RESULT_OK)
        {
            qeLogWarning(warning, (int)result);
            // Clears both levels again, since `get` may have written one of them before it failed.
            // The script still receives two numbers.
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

    // Returns nothing to Lua, so a script cannot tell from the call that the gain was refused; the
    // log is the only sign.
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
            // Drops whatever the failed call may have left in `gain`, so a failure reads as
            // silence.
            gain = 0.0f;
        }
        lua_pushnumber(L, gain);
        return 1;
    }

    // Returns an array of group hashes. On failure the array is empty rather than nil, so a script
    // can loop over the result without a check.
    static int Sound_GetGroups(lua_State* L)
    {
        uint64_t hashes[MAX_GROUPS];
        // `count` goes in as the capacity of `hashes` and comes back as the number of groups. The
        // test below also refuses a count above the capacity, because the loop would then read
        // past the end of the array.
        uint32_t count = MAX_GROUPS;
        if (qeSound::GetGroups(&count, hashes) != qeSound::RESULT_OK || count > MAX_GROUPS)
            count = 0;
        lua_createtable(L, (int)count, 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            qeScript::PushHash(L, hashes[i]);
            // Lua arrays start at 1, so hashes[0] is stored at index 1. lua_rawseti pops the hash,
            // which leaves the table on top for the next round.
            lua_rawseti(L, -2, (int)i + 1);
        }
        return 1;
    }

    // Takes a hash only, not a string as the gain and level functions do. The name comes from the
    // reverse hash lookup; when that knows no name, the result is text built from the hash value,
    // so the script receives a string either way.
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
        // 32 bytes are enough: "unknown_" takes 8 characters, the largest 64-bit number 20 digits,
        // and the terminator 1, which makes 29.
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

    // Converts a Lua number to an unsigned integer by clamping and then dropping the fraction: -5
    // gives 0, 3.9 gives 3 and 5000000000 gives 0xFFFFFFFF.
    uint32_t ScriptNumberToU32(double value)
    {
        // NaN fails every comparison, so it lands on 0 with the negatives.
        if (!(value > 0.0))
            return 0;
        // The clamp has to come before the cast, because converting a double that does not fit the
        // integer type is undefined in C++.
        if (value >= 4294967295.0)
            return 0xFFFFFFFFu;
        return (uint32_t)value;
    }

    // The number in field `name` of the table at `index`, or `value` when
    // the field is nil; raises for anything else.
    static double CheckField(lua_State* L, int index, const char* name, double value)
    {
        lua_getfield(L, index, name);
        if (!lua_isnil(L, -1))
        {
            // lua_isnumber also accepts a string that reads as a number, so "0.5" passes here and
            // lua_tonumber converts it.
            if (!lua_isnumber(L, -1))
                return luaL_error(L, "sound: '%s' must be a number", name);
            value = lua_tonumber(L, -1);
        }
        lua_pop(L, 1);
        return value;
    }

    // Tells whether an optional table argument was given. A missing argument and an explicit nil
    // both count as not given, which lets a caller skip it and still pass a later one; any other
    // non-table value raises.
    static bool HasTable(lua_State* L, int index)
    {
        if (lua_gettop(L) < index || lua_isnil(L, index))
            return false;
        luaL_checktype(L, index, LUA_TTABLE);
        return true;
    }

    // sound.play(url, [properties], [function]) -> play id
    static int Sound_Play(lua_State* L)
    {
        qeMessage::URL sender, receiver;
        CheckSenderAndReceiver(L, 1, &sender, &receiver);
        qeSoundYDF::PlaySound payload;
        // Zeroes the whole record, so delay, pan, start time and start frame already hold their
        // defaults when no table is given. Gain and speed default to 1 and are set separately.
        memset(&payload, 0, sizeof(payload));
        payload.m_Gain = 1.0f;
        payload.m_Speed = 1.0f;
        if (HasTable(L, 2))
        {
            payload.m_Delay = (float)CheckField(L, 2, "delay", 0.0);
            payload.m_Gain = (float)CheckField(L, 2, "gain", 1.0);
            payload.m_Pan = (float)CheckField(L, 2, "pan", 0.0);
            payload.m_Speed = (float)CheckField(L, 2, "speed", 1.0);
            double start_time = CheckField(L, 2, "start_time", 0.0);
            // A negative or NaN start time fails the comparison and becomes 0.
            payload.m_StartTime = start_time > 0.0 ? (float)start_time : 0.0f;
            payload.m_StartFrame = ScriptNumberToU32(CheckField(L, 2, "start_frame", 0.0));
        }
        // A start frame takes precedence over a start time. With start_time = 2 and start_frame =
        // 100 the message carries frame 100 and time 0; a start frame that converts to 0 leaves
        // the time in force.
        if (payload.m_StartFrame != 0)
            payload.m_StartTime = 0.0f;
        // The id is drawn only after the properties have been read, so a bad property raises
        // without using one up. The same id travels in the message and is returned to the script,
        // which can pass it to sound.stop.
        payload.m_PlayId = qeSound::GetAndIncreasePlayCounter();

        // All ones tells the component to send no sound_event.
        uint64_t listener = UINT64_MAX;
        qeMessage::MessageDestroyCallback release = 0;
        // A third argument that is not a function is ignored rather than refused, and the sound
        // plays without a listener.
        if (lua_gettop(L) >= 3 && lua_isfunction(L, 3))
        {
            lua_pushvalue(L, 3);
            int reference = qeScript::RefMessageCallbackInInstance(L);
            if (reference != LUA_NOREF && reference != LUA_REFNIL)
            {
                // The reference is sent with 2 added, so reference 5 travels as 7. Whoever reads
                // the listener must take the 2 off again. The release callback is set only
                // together with a stored reference.
                listener = (uint64_t)(reference + 2);
                release = qeGameObject::ReleaseRequestCallback;
            }
        }
        PostComponentMessage(sender, receiver, payload, listener, release);
        lua_pushnumber(L, payload.m_PlayId);
        return 1;
    }

    // sound.stop(url, [{play_id = id}])
    static int Sound_Stop(lua_State* L)
    {
        qeMessage::URL sender, receiver;
        CheckSenderAndReceiver(L, 1, &sender, &receiver);
        qeSoundYDF::StopSound payload;
        // The play id sent when the script names none. A table without play_id leads to the same
        // value, since the default 4294967295.0 converts to 0xFFFFFFFF.
        payload.m_PlayId = 0xFFFFFFFFu;
        if (HasTable(L, 2))
            payload.m_PlayId = ScriptNumberToU32(CheckField(L, 2, "play_id", 4294967295.0));
        PostComponentMessage(sender, receiver, payload, 0);
        return 0;
    }

    // sound.pause(url, pause)
    static int Sound_Pause(lua_State* L)
    {
        qeMessage::URL sender, receiver;
        CheckSenderAndReceiver(L, 1, &sender, &receiver);
        // Only a real boolean is accepted. lua_toboolean alone would turn a forgotten argument
        // into false and the number 0 into true.
        if (!lua_isboolean(L, 2))
            return luaL_error(L, "Argument %d must be a boolean", 2);
        qeSoundYDF::PauseSound payload;
        payload.m_Pause = lua_toboolean(L, 2) != 0;
        PostComponentMessage(sender, receiver, payload, 0);
        return 0;
    }

    // sound.set_gain(url, gain) and sound.set_pan(url, pan): the record's
    // one float field carries argument 2.
    template <typename T, float T::*FIELD>
    static int PostNumber(lua_State* L)
    {
        // `FIELD` is a pointer to member fixed at compile time, so each instantiation is a plain
        // function that fits the registration table below.
        qeMessage::URL sender, receiver;
        CheckSenderAndReceiver(L, 1, &sender, &receiver);
        T payload;
        payload.*FIELD = (float)luaL_checknumber(L, 2);
        PostComponentMessage(sender, receiver, payload, 0);
        return 0;
    }

    // luaL_register reads entries until it meets a null name, so the {0, 0} entry must stay last.
    static const luaL_Reg SOUND_FUNCTIONS[] = {
        {"is_music_playing", Sound_IsMusicPlaying},
        {"get_rms", Sound_GetRMS},
        {"get_peak", Sound_GetPeak},
        {"set_group_gain", Sound_SetGroupGain},
        {"get_group_gain", Sound_GetGroupGain},
        {"get_groups", Sound_GetGroups},
        {"get_group_name", Sound_GetGroupName},
        {"is_phone_call_active", Sound_IsPhoneCallActive},
        {"play", Sound_Play},
        {"stop", Sound_Stop},
        {"pause", Sound_Pause},
        {"set_gain", PostNumber<qeSoundYDF::SetGain, &qeSoundYDF::SetGain::m_Gain>},
        {"set_pan", PostNumber<qeSoundYDF::SetPan, &qeSoundYDF::SetPan::m_Pan>},
        {0, 0},
    };

    void RegisterSoundScriptModule(const ScriptModuleContext& context)
    {
        lua_State* L = context.m_LuaState;
        if (!L)
            return;
        luaL_register(L, "sound", SOUND_FUNCTIONS);
        // luaL_register leaves the module table on the stack; popping it restores the caller's
        // stack height.
        lua_pop(L, 1);
    }

    void SoundScriptOnWindowFocus(bool focused)
    {
        qeSound::OnWindowFocus(focused);
    }
}
