/*
 * Lua snippets run through resolve, a C binding that hands its argument to ResolveURL and returns
 * two URLs: the resolved one and the caller's own. The tests check how an argument is completed
 * from the current instance, which texts bad input raises, how the fields of a URL are read and
 * assigned, and how a URL is printed. SetCurrentInstance decides what a partial address is
 * completed with, so it has to run before the snippet that depends on it. The last test calls the
 * C++ functions directly, with buffers of chosen sizes.
 */
#include "test_script.h"

#include <string>
#include <vector>

using namespace qeScriptTest;

namespace
{
    // resolve(x) -> the resolved url and the default (the caller's own) url.
    int Resolve(lua_State* L)
    {
        // Neither local is cleared here, so both pushed values depend on ResolveURL filling them,
        // even when there is no current instance. A bad argument raises a Lua error inside the
        // call and the pushes are not reached.
        qeMessage::URL url;
        qeMessage::URL default_url;
        qeScript::ResolveURL(L, 1, &url, &default_url);
        qeScript::PushURL(L, url);
        qeScript::PushURL(L, default_url);
        return 2;
    }

    class ScriptUrlTest : public ScriptTest
    {
    protected:
        void SetUp() override
        {
            ScriptTest::SetUp();
            Register("resolve", Resolve);
        }

        // Evaluates a Lua expression by assigning it to the global result, which each call
        // overwrites, and reads it back as text. Numbers count as strings here; nil, tables and
        // userdata give a marker text, so a comparison fails readably instead of building a
        // std::string from null.
        std::string Global(const char* expression)
        {
            ExpectRun((std::string("result = ") + expression).c_str());
            lua_getglobal(L, "result");
            std::string text = lua_isstring(L, -1) ? lua_tostring(L, -1) : "<not a string>";
            // The text was copied into a std::string first, because Lua keeps the returned pointer
            // valid only while the value is still referenced.
            lua_pop(L, 1);
            return text;
        }
    };
}

TEST_F(ScriptUrlTest, ArgumentsResolveAgainstTheCurrentInstance)
{
    SetCurrentInstance(KIND_SCRIPT, "main", "/instance", "script");
    struct Case
    {
        // The members are Lua source pasted into the snippet, not values: "nil" passes an explicit
        // nil, while an empty m_Argument makes the call resolve() with no argument.
        const char* m_Argument;
        const char* m_Socket;
        const char* m_Path;
        const char* m_Fragment;
    };
    const Case cases[] = {
        // A socket part: nothing is resolved, whether the socket exists or not.
        {"'main:/go#sprite'", "hash('main')", "hash('/go')", "hash('sprite')"},
        {"'other:go'", "hash('other')", "hash('go')", "nil"},
        {"'other:'", "hash('other')", "nil", "nil"},
        {"'other:#f'", "hash('other')", "nil", "hash('f')"},
        // No socket part: the caller's socket, the path resolved by the caller.
        {"'go'", "hash('main')", "hash('/go')", "nil"},
        {"'/go'", "hash('main')", "hash('/go')", "nil"},
        {"'go#sprite'", "hash('main')", "hash('/go')", "hash('sprite')"},
        {"12", "hash('main')", "hash('/12')", "nil"},
        {"'#other'", "hash('main')", "hash('/instance')", "hash('other')"},
        // The caller's own address and its parts.
        {"''", "hash('main')", "hash('/instance')", "hash('script')"},
        {"'.'", "hash('main')", "hash('/instance')", "nil"},
        {"'#'", "hash('main')", "hash('/instance')", "hash('script')"},
        {"nil", "hash('main')", "hash('/instance')", "hash('script')"},
        {"", "hash('main')", "hash('/instance')", "hash('script')"},
        // A hash is a path of the caller's socket; a url is taken as it is.
        {"hash('/abs')", "hash('main')", "hash('/abs')", "nil"},
        {"(resolve('x:/y#z'))", "hash('x')", "hash('/y')", "hash('z')"},
    };
    for (const Case& c : cases)
    {
        // For the argument 'go#sprite' the snippet asserts socket main, path /go and fragment
        // sprite. The second result is checked in each case, since the default must stay the
        // caller's full address whatever the argument was.
        std::string source = std::string("local u, d = resolve(") + c.m_Argument + ")\n" +
                             "assert(u.socket == " + c.m_Socket + ", 'socket')\n" +
                             "assert(u.path == " + c.m_Path + ", 'path')\n" +
                             "assert(u.fragment == " + c.m_Fragment + ", 'fragment')\n" +
                             "assert(d == resolve('main:/instance#script'), 'default')\n";
        ExpectRun(source.c_str());
    }
}

TEST_F(ScriptUrlTest, WithoutAnInstanceTheDefaultAddressIsEmpty)
{
    // No instance is set yet, so 'go' has nothing to be resolved against and the path reads as
    // nil; just the fragment survives. An address with its own socket still resolves.
    ExpectRun("local u, d = resolve('go#f')\n"
              "assert(u.socket == nil and u.path == nil and u.fragment == hash('f'))\n"
              "assert(d.socket == nil and d.path == nil and d.fragment == nil)\n"
              "u = resolve(nil)\n"
              "assert(u.socket == nil and u.path == nil and u.fragment == nil)\n"
              "u = resolve('a:/b')\n"
              "assert(u.socket == hash('a') and u.path == hash('/b'))\n");

    // An instance without a context table still has an address.
    SetCurrentInstance(KIND_RENDER, "render", "/render", "script");
    ExpectRun("local u = resolve('go')\n"
              "assert(u.socket == hash('render') and u.path == hash('/go'))\n");
}

TEST_F(ScriptUrlTest, BadArgumentsRaiseTheirTexts)
{
    SetCurrentInstance();
    // A socket name of 64 characters is already too long to parse.
    std::string long_socket(64, 's');
    struct Case
    {
        // These are std::string because some rows are put together at run time from long_socket.
        std::string m_Source;
        std::string m_Error;
    };
    const Case cases[] = {
        {"resolve('a:b:c')", "test:1: Could not parse 'a:b:c' because the URL is invalid (should be [socket:][path][#fragment])."},
        {"resolve('a#b#c')", "test:1: Could not parse 'a#b#c' because the URL is invalid (should be [socket:][path][#fragment])."},
        {"resolve('" + long_socket + ":go')", "test:1: Could not parse '" + long_socket + ":go' because the URL is invalid"},
        {"resolve({})", "test:1: bad argument #1 to 'resolve' (url expected, got table)"},
        {"resolve(io.stdout)", "test:1: bad argument #1 to 'resolve' (url expected, got userdata)"},
        {"resolve(true)", "test:1: bad argument #1 to 'resolve' (url expected, got boolean)"},
    };
    for (const Case& c : cases)
    {
        std::string error = RunError(c.m_Source.c_str());
        // Position 0 means the error has to begin with the expected text; whatever follows it,
        // such as a stack traceback, is ignored.
        EXPECT_EQ(0u, error.find(c.m_Error)) << c.m_Source << "\n" << error;
    }

    qeMessage::URL url;
    qeMessage::URL default_url;
    qeMessage::ClearURL(&default_url);
    // The string form reports a bad URL by its return code, where the Lua argument form above
    // raises an error.
    EXPECT_EQ(qeMessage::RESULT_BAD_URL, qeScript::ResolveURLString(L, "a:b:c", &url, &default_url));
    EXPECT_EQ(qeMessage::RESULT_OK, qeScript::ResolveURLString(L, "a:b", &url, &default_url));
    // The path stays 'b' without a leading slash, because an address with a socket part is not
    // resolved against the caller.
    EXPECT_EQ(qeHashString64("b"), url.m_Path);
}

TEST_F(ScriptUrlTest, FieldsReadAndWriteAsHashes)
{
    struct Case
    {
        const char* m_Assignment;
        const char* m_Check;
    };
    const Case cases[] = {
        {"u.path = 'x'", "u.path == hash('x')"},
        {"u.path = 5", "u.path == hash('5')"},
        {"u.path = hash('y')", "u.path == hash('y')"},
        {"u.path = nil", "u.path == nil"},
        {"u.fragment = 'f'", "u.fragment == hash('f')"},
        {"u.fragment = nil", "u.fragment == nil"},
        {"u.socket = 'sock'", "u.socket == hash('sock')"},
        {"u.socket = hash('s2')", "u.socket == hash('s2')"},
        {"u.socket = nil", "u.socket == nil"},
    };
    for (const Case& c : cases)
    {
        // Each case starts from a fresh URL with all three parts set, so assigning nil has
        // something to clear.
        std::string source = std::string("local u = resolve('a:/b#c')\n") + c.m_Assignment + "\nassert(" + c.m_Check + ")\n";
        ExpectRun(source.c_str());
    }

    struct ErrorCase
    {
        const char* m_Source;
        const char* m_Error;
    };
    const ErrorCase errors[] = {
        {"u.path = {}", "Invalid type for path, must be hash, string or nil."},
        {"u.fragment = true", "Invalid type for fragment, must be hash, string or nil."},
        {"u.socket = {}", "Invalid type for socket, must be number, string or nil."},
        {"u.socket = 'bad#name'", "The socket 'bad#name' name is invalid."},
        {"u.socket = ''", "The socket '' name is invalid."},
        {"u.other = 1", "msg.url only has fields socket, path, fragment."},
        {"local x = u.other", "msg.url only has fields socket, path, fragment."},
    };
    for (const ErrorCase& c : errors)
    {
        std::string source = std::string("local u = resolve('a:/b#c')\n") + c.m_Source;
        std::string error = RunError(source.c_str());
        // The prefix is test:2 because the statement sits on the second line, after the one that
        // creates u.
        EXPECT_EQ(0u, error.find(std::string("test:2: ") + c.m_Error)) << c.m_Source << "\n" << error;
    }
}

TEST_F(ScriptUrlTest, TextsEqualityAndMetatable)
{
    // u is a global because the expressions below run as separate chunks, which could not see a
    // local.
    ExpectRun("u = resolve('main:/go#sprite')");
    EXPECT_EQ("url: [main:/go#sprite]", Global("tostring(u)"));
    EXPECT_EQ("to [main:/go#sprite]", Global("'to ' .. u"));
    EXPECT_EQ("1[main:/go#sprite]", Global("1 .. u"));

    // The socket of value 0 reads as the reverse table's text of 0.
    const char* zero_text = qeHashReverse64(0, 0);
    std::string zero = zero_text ? zero_text : "<unknown:0>";
    EXPECT_EQ("url: [" + zero + ":/go#sprite]", Global("(function() local v = resolve('main:/go#sprite'); v.socket = nil; return tostring(v) end)()"));

    // Unrecorded names read as their values.
    qeHashEnableReverseHash(false);
    // The names are hashed while recording is off, and lookup is on again before printing, so the
    // lookup runs and misses.
    ExpectRun("unrecorded = resolve('hidden:/secret#part')");
    qeHashEnableReverseHash(true);
    // The expected values come from the NoReverse hash, which keeps the test itself from recording
    // the names. The lengths are byte counts, for example 7 for "/secret".
    EXPECT_EQ("url: [<unknown:" + std::to_string(qeHashBufferNoReverse64("hidden", 6)) + ">:<unknown:" +
                  std::to_string(qeHashBufferNoReverse64("/secret", 7)) + ">#<unknown:" +
                  std::to_string(qeHashBufferNoReverse64("part", 4)) + ">]",
              Global("tostring(unrecorded)"));

    // A registered socket prints the name it was created with.
    qeHashEnableReverseHash(false);
    qeMessage::HSocket socket = 0;
    // The socket is created and resolved with recording off, so the printed name has to come from
    // the socket and not from the reverse table.
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("url_test_socket", &socket));
    ExpectRun("registered = resolve('url_test_socket:')");
    qeHashEnableReverseHash(true);
    EXPECT_EQ("url: [url_test_socket:]", Global("tostring(registered)"));
    qeMessage::DestroySocket(socket);

    // Two URLs with equal parts compare equal although they are separate userdata, as rawequal
    // shows.
    ExpectRun("local a, b = resolve('a:/b#c'), resolve('a:/b#c')\n"
              "assert(a == b and not rawequal(a, b))\n"
              "assert(a ~= resolve('a:/b#d'))\n"
              "assert(a ~= hash('a') and a ~= 'a:/b#c')\n"
              "assert(getmetatable(a) == url)\n");

    // Joining works with a string or number on the left, as above; a URL on the left is an error.
    std::string error = RunError("local x = resolve('a:') .. 'x'");
    EXPECT_NE(std::string::npos, error.find("string expected, got userdata")) << error;
}

TEST_F(ScriptUrlTest, AddressTextIsBounded)
{
    qeMessage::URL url;
    url.m_Socket = qeHashString64("main");
    url._reserved = 0;
    url.m_Path = qeHashString64("/a/long/path/name");
    url.m_Fragment = qeHashString64("fragment");
    // Twelve bytes hold eleven characters and the terminator, so the text is cut after
    // "main:/a/lon". The Z fill would expose a missing terminator.
    char buffer[12];
    memset(buffer, 'Z', sizeof(buffer));
    EXPECT_STREQ("main:/a/lon", qeScript::UrlToString(&url, buffer, sizeof(buffer)));
    char untouched[2] = {'Z', 0};
    // With size 0 not even a terminator may be written, so the buffer still reads "Z".
    qeScript::UrlToString(&url, untouched, 0);
    EXPECT_STREQ("Z", untouched);

    qeScript::PushURL(L, url);
    EXPECT_TRUE(qeScript::IsURL(L, -1));
    EXPECT_EQ(url.m_Path, qeScript::ToURL(L, -1)->m_Path);
    qeScript::PushHash(L, 1);
    EXPECT_FALSE(qeScript::IsURL(L, -1));
    // ToURL answers a value of another type with null rather than with a Lua error.
    EXPECT_EQ(nullptr, qeScript::ToURL(L, -1));
    lua_pop(L, 2);
}
