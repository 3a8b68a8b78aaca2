// The "sound" Lua module's group functions on a sound system without a
// device: the groups it lists and names, gains, levels of missing groups and
// the argument checks.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <qesdk/gamesys/script_sound.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/sound/sound.h>
#include <qesdk/ylib/hash.h>

#include <qetest/log_capture.h>

#include "test_lua_run.h"
#include "test_silent_sound.h"

using namespace qeGameSystem;
using qeGameSystemTest::RunLua;

namespace
{
    // Runs short Lua snippets against the sound module, registered in a fresh script context for
    // each fixture test while a sound system runs underneath. SetUp leaves the Lua state in L; a
    // test hands code to RunLua, which gives back an empty string on success and the error text
    // otherwise, so a failed Lua assert shows up as a string mismatch. Global switches such as
    // reverse hashing are undone in TearDown. The number conversion is tested without the fixture
    // because it needs no Lua state.
    class ScriptSoundTest : public ::testing::Test
    {
    protected:
        qeScript::HContext m_Script = 0;
        lua_State*         L = 0;

        void SetUp() override
        {
            // Switched on before the sound system starts, so that names hashed from here on can be
            // turned back into text, as the group name test expects.
            qeHashEnableReverseHash(true);
            qeGameSystemTest::StartSilentSoundSystem();
            qeScript::ContextParams script_params = {};
            m_Script = qeScript::NewContext(script_params);
            qeScript::InitializeContext(m_Script);
            L = qeScript::GetLuaState(m_Script);
            ScriptModuleContext modules;
            modules.m_LuaState = L;
            // Registration must leave the Lua stack at the height it found.
            int top = lua_gettop(L);
            RegisterSoundScriptModule(modules);
            EXPECT_EQ(top, lua_gettop(L));
        }

        void TearDown() override
        {
            // Undoes SetUp in reverse: the Lua state holding the sound functions goes before the
            // sound system they call.
            qeScript::FinalizeContext(m_Script);
            qeScript::DeleteContext(m_Script);
            qeGameSystemTest::StopSilentSoundSystem();
            qeHashEnableReverseHash(false);
        }
    };

    TEST_F(ScriptSoundTest, GroupsAreListedAndNamed)
    {
        EXPECT_EQ("", RunLua(L, "local g = sound.get_groups()\n"
                                "assert(#g == 1 and g[1] == hash('master'), 'only master before any other group')\n"
                                "assert(sound.get_group_name(g[1]) == 'master')"));
        // Added from C++ after the first listing, so it must appear as the second entry, behind
        // master.
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::AddGroup("effects"));
        EXPECT_EQ("", RunLua(L, "local g = sound.get_groups()\n"
                                "assert(#g == 2 and g[2] == hash('effects'))\n"
                                "assert(sound.get_group_name(hash('effects')) == 'effects')"));
        // A hash whose text was never recorded is named by its decimal value.
        qeHashEnableReverseHash(false);
        // Hashed while recording is off, which leaves a value without text. Recording is on again
        // before the lookup, so the fallback name comes from the missing text and not from a
        // disabled lookup.
        uint64_t unrecorded = qeHashString64("never_recorded_group");
        qeHashEnableReverseHash(true);
        // Passed in as a ready hash, because hashing the text in Lua would now record it.
        qeScript::PushHash(L, unrecorded);
        lua_setglobal(L, "unrecorded");
        EXPECT_EQ("", RunLua(L, "local name = sound.get_group_name(unrecorded)\n"
                                "assert(name == 'unknown_" + std::to_string(unrecorded) + "', name)"));
    }

    TEST_F(ScriptSoundTest, GroupGainAndLevels)
    {
        // Must exist before the script runs, or its warnings would be missed.
        qeTest::LogCapture log;
        // The gain is set through the string 'master' and read through its hash, so both ways of
        // naming a group are covered.
        EXPECT_EQ("", RunLua(L, "sound.set_group_gain('master', 0.25)\n"
                                "assert(math.abs(sound.get_group_gain(hash('master')) - 0.25) < 1e-6)\n"
                                // Missing groups warn and answer zeros, never raise.
                                "sound.set_group_gain('missing', 0.5)\n"
                                "assert(sound.get_group_gain('missing') == 0)\n"
                                "local l, r = sound.get_rms('missing', 0.1)\n"
                                "assert(l == 0 and r == 0)\n"
                                "l, r = sound.get_peak('missing', 0.1)\n"
                                "assert(l == 0 and r == 0)\n"
                                // A silent master has zero levels.
                                "l, r = sound.get_rms('master', 0.1)\n"
                                "assert(l == 0 and r == 0)\n"
                                "assert(sound.is_music_playing() == false)\n"
                                "assert(sound.is_phone_call_active() == false)"));
        for (const char* line : {"WARNING:GAMESYS: Failed to set group gain (", "WARNING:GAMESYS: Failed to get group gain (",
                                 "WARNING:GAMESYS: Failed to get RMS (", "WARNING:GAMESYS: Failed to get peak ("})
            EXPECT_TRUE(log.Contains(line)) << line;
    }

    TEST_F(ScriptSoundTest, WrongArgumentsRaise)
    {
        // One fault per case: a table as group, a string as duration, a missing gain, a boolean as
        // group, and a string where get_group_name takes only a hash.
        const char* cases[] = {
            "sound.get_rms({}, 0.1)",
            "sound.get_peak('master', 'x')",
            "sound.set_group_gain('master')",
            "sound.get_group_gain(true)",
            "sound.get_group_name('master')",
        };
        for (const char* code : cases)
            EXPECT_NE("", RunLua(L, code)) << code;
    }

    // Script numbers become unsigned 32-bit message fields ("start_frame",
    // "play_id") without undefined conversions, whatever the script passes.
    TEST(ScriptSoundNumbers, ClampIntoTheUnsignedRange)
    {
        const double inf = std::numeric_limits<double>::infinity();
        struct
        {
            double   m_Value;
            uint32_t m_Expected;
        } cases[] = {
            {2.7, 2},
            {0.0, 0},
            {-1.0, 0},
            {-inf, 0},
            {std::numeric_limits<double>::quiet_NaN(), 0},
            {4294967294.9, 4294967294u},
            {4294967295.0, 0xFFFFFFFFu},
            {1e300, 0xFFFFFFFFu},
            {inf, 0xFFFFFFFFu},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.m_Expected, ScriptNumberToU32(c.m_Value)) << c.m_Value;
    }

    TEST_F(ScriptSoundTest, ComponentFunctionsNeedAScriptInstance)
    {
        // The arguments are well formed and the fixture sets no instance, so the error must be
        // about the instance.
        const char* cases[] = {"sound.play('#sound')", "sound.stop('#sound')", "sound.pause('#sound', true)",
                               "sound.set_gain('#sound', 1)", "sound.set_pan('#sound', 0)"};
        for (const char* code : cases)
            EXPECT_NE(std::string::npos, RunLua(L, code).find("no instance")) << code;
    }
}
