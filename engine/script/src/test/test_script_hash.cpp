/*
 * Tests script hashes from both sides: Lua sources check identity, ordering, texts and error
 * messages, while native calls push, read, release and resolve the same values. Much of it rests
 * on one shared object per hash value, which the script context caches; this is why rawequal
 * holds, why a lookup word written once is seen by later pushes, and why release and garbage
 * collection have to come in a fixed order. The texts depend on the global reverse hash table,
 * which one test switches off and on again. The last test repeats its checks while a second
 * context is created and closed.
 */
#include "test_script.h"

#include <stdio.h>

#include <string>
#include <vector>

#include <qesdk/script/script_url.h>
#include <qesdk/ylib/message.h>

#include "script/script_private.h"

using namespace qeScriptTest;

namespace
{
    std::string Hex(uint64_t value)
    {
        char text[32];
        // The cast matches %llx on platforms where uint64_t is unsigned long. Sixteen padded
        // digits are the form that hash_to_hex returns.
        snprintf(text, sizeof(text), "%016llx", (unsigned long long)value);
        return text;
    }

    // A Lua function around the native reader, so that its argument errors can be provoked from a
    // script.
    int HashOrString(lua_State* L)
    {
        qeScript::PushHash(L, qeScript::CheckHashOrString(L, 1));
        return 1;
    }

    int StringFromHashOrString(lua_State* L)
    {
        char buffer[32];
        uint32_t size = (uint32_t)luaL_optinteger(L, 2, 8);
        // Caps the size at the real buffer. A negative argument turns into a large unsigned number
        // and is capped as well.
        if (size > sizeof(buffer))
            size = sizeof(buffer);
        // lua_pushstring copies the text, so the local buffer may go out of scope afterwards.
        lua_pushstring(L, qeScript::GetStringFromHashOrString(L, 1, buffer, size));
        return 1;
    }

    class ScriptHashTest : public ScriptTest
    {
    protected:
        // Looks into the cache directly, because pushing the hash to find out would itself create
        // the entry.
        bool Cached(uint64_t hash) { return m_Context->m_HashInstances.Get(hash) != 0; }
    };
}

TEST_F(ScriptHashTest, OneUserdataPerValue)
{
    // rawequal bypasses any __eq metamethod, so it proves that the same userdata comes back.
    // Numbers are hashed as their text, and the text ends at the first zero byte.
    ExpectRun("local a = hash('a')\n"
              "assert(type(a) == 'userdata')\n"
              "assert(rawequal(a, hash('a')) and a == hash('a'))\n"
              "assert(rawequal(hash(a), a))\n"
              "assert(rawequal(hash(12), hash('12')))\n"
              "assert(hash('a') ~= hash('b'))\n"
              "local t = {[hash('a')] = 1}\n"
              "assert(t[hash('a')] == 1)\n"
              "assert(getmetatable(a).hash == hash)\n"
              "assert(rawequal(hash('a\\0b'), hash('a')))\n");

    // Ordering compares the unsigned values.
    uint64_t a = qeHashString64("a");
    uint64_t b = qeHashString64("b");
    // The expected booleans come from comparing the native uint64_t values, so a signed comparison
    // in the script would show as soon as just one of the two has its top bit set.
    std::string source = std::string("assert((hash('a') < hash('b')) == ") + (a < b ? "true" : "false") + ")\n" +
                         "assert((hash('b') <= hash('a')) == " + (b <= a ? "true" : "false") + ")\n" +
                         "assert(hash('a') <= hash('a') and not (hash('a') < hash('a')))\n" +
                         "assert(hash_to_hex(hash('a')) == '" + Hex(a) + "')\n" +
                         "assert(hash_to_hex(hash('')) == '0000000000000000')\n";
    ExpectRun(source.c_str());
}

TEST_F(ScriptHashTest, Md5DigestsAsHex)
{
    // Unlike hash, the digest covers bytes after a zero byte.
    ExpectRun("assert(hashmd5('') == 'd41d8cd98f00b204e9800998ecf8427e')\n"
              "assert(hashmd5('abc') == '900150983cd24fb0d6963f7d28e17f72')\n"
              "assert(hashmd5('a\\0b') ~= hashmd5('a'))\n"
              "assert(hashmd5(12) == hashmd5('12'))\n");
}

TEST_F(ScriptHashTest, TextsComeFromTheReverseTable)
{
    // The lengths straddle two limits: tostring still shows 63 characters but not 64, and
    // concatenation shows 255 but not 256. Beyond the limit the number of the hash appears instead
    // of the name.
    std::string name63(63, 'n');
    std::string name64(64, 'n');
    std::string name255(255, 'c');
    std::string name256(256, 'c');
    // Switching the reverse table on starts it empty.
    qeHashEnableReverseHash(false);
    // Made while the table is off, so its text is never recorded, and switching the table on later
    // does not bring it back.
    ExpectRun("unrecorded = hash('unrecorded_name')");
    qeHashEnableReverseHash(true);
    ExpectRun(("long63 = hash('" + name63 + "'); long64 = hash('" + name64 + "')\n" +
               "long255 = hash('" + name255 + "'); long256 = hash('" + name256 + "')\n").c_str());

    // Uses the variant that records nothing: qeHashString64 would enter the name into the table,
    // which is now on, and the value would no longer be unknown. The 15 is the length of the name.
    std::string unknown = "<unknown:" + std::to_string(qeHashBufferNoReverse64("unrecorded_name", 15)) + ">";
    std::string unknown64 = "<unknown:" + std::to_string(qeHashString64(name64.c_str())) + ">";
    std::string unknown256 = "<unknown:" + std::to_string(qeHashString64(name256.c_str())) + ">";
    struct Case
    {
        std::string m_Expression;
        std::string m_Expected;
    };
    // tostring adds the "hash: " prefix, while concatenation gives just the bracketed text,
    // whichever side the hash is on.
    const Case cases[] = {
        {"tostring(hash('name'))", "hash: [name]"},
        {"tostring(unrecorded)", "hash: [" + unknown + "]"},
        {"tostring(long63)", "hash: [" + name63 + "]"},
        {"tostring(long64)", "hash: [" + unknown64 + "]"},
        {"'x' .. hash('a')", "x[a]"},
        {"hash('a') .. 'y'", "[a]y"},
        {"1 .. hash('a')", "1[a]"},
        {"hash('a') .. hash('b')", "[a][b]"},
        {"'' .. unrecorded", "[" + unknown + "]"},
        {"'' .. long255", "[" + name255 + "]"},
        {"'' .. long256", "[" + unknown256 + "]"},
    };
    for (const Case& c : cases)
    {
        ExpectRun(("result = " + c.m_Expression).c_str());
        lua_getglobal(L, "result");
        EXPECT_EQ(c.m_Expected, lua_tostring(L, -1)) << c.m_Expression;
        lua_pop(L, 1);
    }
}

TEST_F(ScriptHashTest, ArgumentErrors)
{
    Register("hash_or_string", HashOrString);
    struct Case
    {
        const char* m_Source;
        const char* m_Error;
    };
    // io.stdout is a userdata of another type, so the cases that use it show that being a userdata
    // is not enough. The native reader refuses the number 12, although the global hash accepts it.
    const Case cases[] = {
        {"hash({})", "bad argument #1 to 'hash' (string expected, got table)"},
        {"hash()", "bad argument #1 to 'hash' (string expected, got no value)"},
        {"hash_to_hex(io.stdout)", "bad argument #1 to 'hash_to_hex' (hash expected, got userdata)"},
        {"hash_to_hex('a')", "bad argument #1 to 'hash_to_hex' (hash expected, got string)"},
        {"hashmd5(nil)", "bad argument #1 to 'hashmd5' (string expected, got nil)"},
        {"local x = hash('a') .. nil", "string expected, got nil"},
        {"local x = hash('a') .. {}", "string expected, got table"},
        {"local x = hash('a') < io.stdout", "attempt to compare"},
        {"hash_or_string(12)", "bad argument #1 to 'hash_or_string' (hash or string expected, got number)"},
    };
    for (const Case& c : cases)
    {
        std::string error = RunError(c.m_Source);
        EXPECT_NE(std::string::npos, error.find(c.m_Error)) << c.m_Source << "\n" << error;
        EXPECT_NE(std::string::npos, error.find("stack traceback:")) << c.m_Source;
    }
}

TEST_F(ScriptHashTest, NativeReadersOfHashesAndStrings)
{
    Register("hash_or_string", HashOrString);
    Register("text_of", StringFromHashOrString);
    // The string form hashes every byte; the global hash stops at a zero byte.
    std::string source = "assert(rawequal(hash_or_string('12'), hash('12')))\n"
                         "assert(rawequal(hash_or_string(hash('x')), hash('x')))\n"
                         "assert(not rawequal(hash_or_string('a\\0b'), hash('a')))\n"
                         "assert(hash_to_hex(hash_or_string('a\\0b')) == '" + Hex(qeHashBuffer64("a\0b", 3)) + "')\n"
                         "assert(text_of(hash('abc')) == 'abc')\n"
                         "assert(text_of('text') == 'text')\n"
                         "assert(text_of('abcdefghij') == 'abcdefg')\n"
                         "assert(text_of(12, 32) == '<unknown type>')\n"
                         "assert(text_of(hash('abc'), 3) == 'ab')\n";
    ExpectRun(source.c_str());

    lua_pushinteger(L, 1);
    EXPECT_FALSE(qeScript::IsHash(L, -1));
    EXPECT_EQ(nullptr, qeScript::ToHash(L, -1));
    lua_pop(L, 1);
    qeScript::PushHash(L, 1234);
    EXPECT_TRUE(qeScript::IsHash(L, -1));
    // The pointer leads into the userdata, so it is read before the value is popped and may be
    // collected.
    EXPECT_EQ(1234u, *qeScript::ToHash(L, -1));
    lua_pop(L, 1);
}

// A hash value carries one lookup word, 0 when made, shared by every push
// of the value and kept beside the value, which reads as before; an url
// resolved from a hash hands it out.
TEST_F(ScriptHashTest, ValuesCarryALookupWord)
{
    lua_pushinteger(L, 1);
    EXPECT_EQ(nullptr, qeScript::GetHashLookupWord(L, -1));
    lua_pop(L, 1);
    qeScript::PushHash(L, 1234);
    uint64_t* word = qeScript::GetHashLookupWord(L, -1);
    ASSERT_NE(nullptr, word);
    EXPECT_EQ(0u, *word);
    *word = 99;
    // The word now holds 99, and the hash value next to it must not have changed.
    EXPECT_EQ(1234u, *qeScript::ToHash(L, -1));
    qeScript::PushHash(L, 1234);
    EXPECT_EQ(word, qeScript::GetHashLookupWord(L, -1));
    qeMessage::URL url, base;
    qeMessage::ClearURL(&base);
    // A bare hash gives only the path, so the socket has to come from this base.
    base.m_Socket = 7;
    uint64_t* resolved = 0;
    qeScript::ResolveURLAgainst(L, -1, &url, base, &resolved);
    EXPECT_EQ(word, resolved);
    EXPECT_EQ(1234u, url.m_Path);
    EXPECT_EQ(7u, url.m_Socket);
    lua_pushstring(L, "/path");
    // The output still points to the word of the previous call, so this also shows that a string
    // argument sets it back to null.
    qeScript::ResolveURLAgainst(L, -1, &url, base, &resolved);
    EXPECT_EQ(nullptr, resolved);
    // Two pushes of 1234 and the string are on the stack.
    lua_pop(L, 3);
    qeScript::PushHash(L, 5678);
    EXPECT_EQ(0u, *qeScript::GetHashLookupWord(L, -1));
    lua_pop(L, 1);
}

TEST_F(ScriptHashTest, ReleasedValuesAreCollectedWithTheirText)
{
    // Hashing natively also records the name in the reverse table, which PushHash could not do, as
    // it gets just the number.
    uint64_t released = qeHashString64("released_name");
    qeScript::PushHash(L, released);
    lua_pop(L, 1);
    lua_gc(L, LUA_GCCOLLECT, 0);
    // The context still holds it.
    EXPECT_TRUE(Cached(released));
    EXPECT_NE(nullptr, qeHashReverse64(released, 0));

    // Releasing ends the context's hold, and the collection after it removes the value. The cache
    // entry and the recorded text go together.
    qeScript::ReleaseHash(L, released);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_FALSE(Cached(released));
    EXPECT_EQ(nullptr, qeHashReverse64(released, 0));
    qeScript::PushHash(L, released);
    EXPECT_TRUE(Cached(released));
    lua_pop(L, 1);

    // A released value that a script still holds keeps being reused.
    ExpectRun("kept = hash('kept_name')");
    uint64_t kept = qeHashString64("kept_name");
    // The global still refers to the value, so the collection must leave it, its cache entry and
    // its text in place.
    qeScript::ReleaseHash(L, kept);
    lua_gc(L, LUA_GCCOLLECT, 0);
    ExpectRun("assert(rawequal(kept, hash('kept_name')))\n"
              "assert(tostring(kept) == 'hash: [kept_name]')\n"
              "kept = nil\n");
    // With the last reference gone the value can be collected. The lookup in the script above did
    // not renew the context's hold, so no second release is needed.
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_FALSE(Cached(kept));

    // Releasing what is not cached changes nothing.
    qeScript::ReleaseHash(L, qeHashString64("never_pushed"));
}

TEST_F(ScriptHashTest, TheCacheGrowsPastItsInitialCapacity)
{
    // The table keeps all 600 values alive through the collection, so a different object
    // afterwards would mean that growing the cache had lost entries.
    ExpectRun("names = {}\n"
              "for i = 1, 600 do names[i] = hash('name' .. i) end\n"
              "collectgarbage()\n"
              "for i = 1, 600 do assert(rawequal(names[i], hash('name' .. i))) end\n");
    // At least 600, because start-up may have cached hashes of its own.
    EXPECT_GE(m_Context->m_HashInstances.Size(), 600u);
    EXPECT_GE(m_Context->m_HashInstances.Capacity(), 600u);
}

// Hashes and urls of the last initialised context are recognised by the
// metatables it keeps, those of any other state by their type hash: the
// answers are the same in both, and stay so once the keeping state closes.
TEST_F(ScriptHashTest, ValuesAnswerAlikeInEveryState)
{
    // Takes the state as a parameter so that the very same checks run in each context. It returns
    // nothing, as the ASSERT inside requires.
    auto expect_answers = [](lua_State* state, const char* what) {
        SCOPED_TRACE(what);
        int top = lua_gettop(state);
        qeMessage::URL base;
        qeMessage::ClearURL(&base);
        base.m_Socket = 7;
        qeMessage::URL given;
        qeMessage::ClearURL(&given);
        given.m_Socket = 3;
        given.m_Path = 4;
        given.m_Fragment = 5;
        qeScript::PushHash(state, 1234);
        qeScript::PushURL(state, given);
        // The hash lies at -2 and the url at -1 until the third userdata is pushed.
        EXPECT_TRUE(qeScript::IsHash(state, -2));
        EXPECT_FALSE(qeScript::IsURL(state, -2));
        EXPECT_TRUE(qeScript::IsURL(state, -1));
        EXPECT_FALSE(qeScript::IsHash(state, -1));
        EXPECT_EQ(nullptr, qeScript::ToHash(state, -1));
        ASSERT_NE(nullptr, qeScript::ToHash(state, -2));
        EXPECT_EQ(1234u, *qeScript::ToHash(state, -2));

        qeMessage::URL url;
        uint64_t* word = 0;
        qeScript::ResolveURLAgainst(state, -2, &url, base, &word);
        // Socket 7 comes from the base and the path from the hash, while the fragment stays 0.
        EXPECT_EQ(7u, url.m_Socket);
        EXPECT_EQ(1234u, url.m_Path);
        EXPECT_EQ(0u, url.m_Fragment);
        EXPECT_EQ(qeScript::GetHashLookupWord(state, -2), word);
        // A complete url replaces the base, and the word from the hash before it must be cleared.
        qeScript::ResolveURLAgainst(state, -1, &url, base, &word);
        EXPECT_EQ(nullptr, word);
        EXPECT_EQ(3u, url.m_Socket);
        EXPECT_EQ(4u, url.m_Path);
        EXPECT_EQ(5u, url.m_Fragment);
        // Another user type is neither, and stays an error for a url argument.
        lua_newuserdata(state, 16);
        luaL_getmetatable(state, "vector3");
        lua_setmetatable(state, -2);
        EXPECT_FALSE(qeScript::IsHash(state, -1));
        EXPECT_FALSE(qeScript::IsURL(state, -1));
        // ResolveURLAgainst raises a Lua error here, which needs a protected call around it. The
        // lambda captures nothing, so it converts to a plain lua_CFunction.
        lua_CFunction resolve = [](lua_State* L) {
            qeMessage::URL out;
            qeMessage::URL none;
            qeMessage::ClearURL(&none);
            qeScript::ResolveURLAgainst(L, 1, &out, none);
            return 0;
        };
        lua_pushcfunction(state, resolve);
        // With the function on top, the userdata lies at -2; the copy becomes argument 1.
        lua_pushvalue(state, -2);
        EXPECT_NE(0, lua_pcall(state, 1, 0, 0));
        EXPECT_NE(nullptr, strstr(lua_tostring(state, -1), "url expected")) << lua_tostring(state, -1);
        lua_settop(state, top);
    };
    expect_answers(L, "keeping");

    qeScript::ContextParams params = {};
    qeScript::HContext other = qeScript::NewContext(params);
    qeScript::InitializeContext(other);
    lua_State* other_L = qeScript::GetLuaState(other);
    expect_answers(other_L, "the other keeping");
    // The second context was initialised last and holds the kept metatables now, so the first
    // state has to recognise its values by type hash.
    expect_answers(L, "the first after the other kept them");
    qeScript::FinalizeContext(other);
    qeScript::DeleteContext(other);
    // The keeping state is gone, and the first must still answer without touching the closed
    // state's metatables.
    expect_answers(L, "the first after the other closed");
}
