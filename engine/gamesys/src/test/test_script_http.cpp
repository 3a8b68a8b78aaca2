// The "http" module run from Lua in the script runtime's own context, with a
// script instance made here: requests to scripted loopback servers, the
// response table (status, lower-cased headers, body, downloads to a path),
// progress messages, the argument checks and the failure paths. Messages to
// the instance are delivered by a small dispatcher that calls the referenced
// Lua function as the script system does.
#include "../../../ylib/src/test/test_http_client_helpers.h"

#include <qesdk/gamesys/script_http.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_ydf.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/http_client.h>
#include <qesdk/ylib/http_service.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/socket.h>

#include <gameobject_message_ydf.h>
#include <http_ydf.h>

#include <qetest/files.h>

#include "test_lua_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

using namespace qeHttpTest;

namespace
{
    // What the metamethods below answer from. The Lua userdata holds just a pointer to it, so the
    // structure must outlive the script context, which it does as a member of the fixture.
    struct Instance
    {
        qeMessage::URL m_URL;
        int32_t        m_ContextTableRef;
        int32_t        m_Id;
    };

    // The userdata's memory holds an Instance pointer and not the structure, hence the double
    // indirection. The metamethods receive that userdata as their first argument.
    Instance* ToInstance(lua_State* L) { return *(Instance**)lua_touserdata(L, 1); }
    // Returns the registry reference as a number and not the table itself.
    int Instance_ContextTable(lua_State* L) { lua_pushinteger(L, ToInstance(L)->m_ContextTableRef); return 1; }
    int Instance_Id(lua_State* L) { lua_pushinteger(L, ToInstance(L)->m_Id); return 1; }
    int Instance_Valid(lua_State* L) { lua_pushboolean(L, 1); return 1; }
    int Instance_URL(lua_State* L) { qeScript::PushURL(L, ToInstance(L)->m_URL); return 1; }

    // Content-Length is computed from the body, so the two cannot disagree. The blank line follows
    // "extra" directly, so every header line passed in it must bring its own line break: Ok("x")
    // gives the status line, "Content-Length: 1", an empty line and "x".
    std::string Ok(const std::string& body, const std::string& extra = "")
    {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
    }

    // Runs chunks in a context with the http module and one current script instance. A request
    // goes from Run to the HTTP service, whose messages arrive at m_Socket, and they stay there
    // until WaitFor dispatches them to Deliver on the test's own thread. Callbacks therefore run
    // only inside WaitFor, and the globals "results" and "progress" change just there.
    class ScriptHttpTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            qeSocket::Initialize();
            qeYDF::RegisterAllTypes();
            // Drops connections kept from an earlier test, so that each test begins with new ones.
            // The pool must be opened again before it can serve requests. TearDown does the same.
            qeHttpClient::ShutdownConnectionPool();
            qeHttpClient::ReopenConnectionPool();
            ASSERT_TRUE(qeGameSystem::StartHttpService(nullptr, nullptr));
            qeScript::ContextParams params = {};
            m_Context = qeScript::NewContext(params);
            qeScript::InitializeContext(m_Context);
            L = qeScript::GetLuaState(m_Context);
            // The stack height to return to. It is compared after registration, after failing
            // calls and at the end of each test, to catch helpers that leave values behind.
            m_Top = lua_gettop(L);
            qeGameSystem::ScriptHttpRegister(L, nullptr);
            ASSERT_EQ(m_Top, lua_gettop(L));
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("http_test", &m_Socket));

            // The instance, current for the chunks run below.
            lua_newtable(L);
            // luaL_ref takes the table off the stack and gives the number that the first
            // metamethod returns.
            m_Instance.m_ContextTableRef = luaL_ref(L, LUA_REGISTRYINDEX);
            m_Instance.m_Id = qeScript::NewUniqueScriptId();
            // Cleared first so that the parts not set below have defined values. The socket is the
            // one that WaitFor dispatches, which is how responses find their way back.
            qeMessage::ClearURL(&m_Instance.m_URL);
            qeMessage::SetSocket(&m_Instance.m_URL, m_Socket);
            qeMessage::SetPath(&m_Instance.m_URL, qeHashString64("/go"));
            *(Instance**)lua_newuserdata(L, sizeof(Instance*)) = &m_Instance;
            lua_newtable(L);
            const luaL_Reg meta[] = {{"__get_instance_context_table_ref", Instance_ContextTable},
                                     {"__get_unique_script_id", Instance_Id},
                                     {"__is_valid", Instance_Valid},
                                     {"__get_url", Instance_URL},
                                     {0, 0}};
            // With a null name luaL_register adds the functions to the table on top of the stack,
            // here the new metatable.
            luaL_register(L, 0, meta);
            lua_setmetatable(L, -2);
            // Two copies are needed because luaL_ref and SetInstance each take one off the stack.
            // The reference keeps the userdata alive and lets Deliver pass it as "self".
            lua_pushvalue(L, -1);
            m_InstanceRef = luaL_ref(L, LUA_REGISTRYINDEX);
            qeScript::SetInstance(L);
            // The field bytes_received tells the two kinds of message apart, as it is set in
            // progress messages and not in responses. The tests wait on the lengths of these two
            // tables.
            Run("results = {} progress = {}\n"
                "-- One callback gets the progress messages and then the response.\n"
                "function on_response(self, id, message, sender)\n"
                "    if message.bytes_received then progress[#progress + 1] = message else results[#results + 1] = message end\n"
                "end\n");
        }

        // The service stops first so that it posts nothing more while the socket is emptied and
        // destroyed. The current instance is then set to nil before the references to it are given
        // up, and the context goes last.
        void TearDown() override
        {
            qeGameSystem::StopHttpService();
            // Throws away messages that a test did not wait for, without calling their callbacks.
            qeMessage::Consume(m_Socket);
            qeMessage::DestroySocket(m_Socket);
            lua_pushnil(L);
            qeScript::SetInstance(L);
            luaL_unref(L, LUA_REGISTRYINDEX, m_InstanceRef);
            luaL_unref(L, LUA_REGISTRYINDEX, m_Instance.m_ContextTableRef);
            EXPECT_EQ(m_Top, lua_gettop(L));
            qeScript::FinalizeContext(m_Context);
            qeScript::DeleteContext(m_Context);
            qeHttpClient::ShutdownConnectionPool();
            qeHttpClient::ReopenConnectionPool();
        }

        // Returns the error text, or an empty string when the chunk ran.
        std::string Run(const std::string& source)
        {
            return qeGameSystemTest::RunLua(L, source);
        }

        // Calls the referenced function of the instance with (self, id, message).
        static void Deliver(qeMessage::Message* message, void* user_ptr)
        {
            // Static because the dispatcher takes a plain function, so the fixture comes in
            // through the user pointer.
            ScriptHttpTest* test = (ScriptHttpTest*)user_ptr;
            lua_State* L = test->L;
            int reference = LUA_NOREF;
            bool unref = true;
            void* loaded = nullptr;
            const qeYDF::MessageDescriptor* descriptor = message->m_Descriptor;
            const char* data = (const char*)message->m_Data;
            // Messages come in two forms. Progress is wrapped in a ScriptMessage with the
            // callback's reference and the packed payload behind it, while a response is the
            // message itself with the reference in m_UserData2.
            if (descriptor == qeGameObjectYDF::ScriptMessage::m_YDFDescriptor)
            {
                const qeGameObjectYDF::ScriptMessage* envelope = (const qeGameObjectYDF::ScriptMessage*)message->m_Data;
                // From here on the descriptor is that of the payload, since PushYDF below must
                // describe the inner message and not the envelope.
                descriptor = qeYDF::GetDescriptorFromHash(envelope->m_DescriptorHash);
                // References travel with 2 added, so that 0 stands for LUA_NOREF, which is -2. A
                // stored 7 is reference 5.
                reference = (int)envelope->m_Function - 2;
                // The envelope decides whether the callback is given up. When one function gets
                // progress and then the response, its reference has to survive the progress
                // messages.
                unref = envelope->m_UnrefFunction;
                // The payload begins right after the envelope. It is unpacked into an allocation
                // of its own, which must live until the callback has returned and is freed at the
                // end.
                qeYDF::LoadMessage(message->m_Data + sizeof(*envelope), envelope->m_PayloadSize, descriptor, &loaded);
                data = (const char*)loaded;
                test->m_ProgressCount++;
            }
            else
            {
                // The same offset of 2 as in the envelope. Here unref stays true, because the
                // response is the last use of the callback.
                reference = (int)message->m_UserData2 - 2;
                test->m_ResponseIds.push_back(message->m_Id);
            }
            // Puts the function on the stack, below the three arguments pushed next. The reference
            // can be given up right afterwards since the stack now keeps the function alive.
            qeScript::ResolveMessageCallbackInInstance(L, reference);
            if (unref)
                qeScript::UnrefMessageCallbackInInstance(L, reference);
            lua_rawgeti(L, LUA_REGISTRYINDEX, test->m_InstanceRef);
            qeScript::PushHash(L, message->m_Id);
            qeScript::PushYDF(L, descriptor, data, false);
            // Three arguments, so the "sender" parameter of on_response is nil. An error in the
            // callback ends inside this call and the dispatch goes on.
            qeScript::PCall(L, 3, 0);
            if (loaded)
                qeYDF::FreeMessage(loaded);
        }

        // Dispatches until the Lua expression is true (bounded).
        bool WaitFor(const std::string& condition)
        {
            // At most 1000 rounds with a pause of 5 ms, so a condition that does not come true
            // fails after about 5 seconds and not at once.
            for (int i = 0; i < 1000; ++i)
            {
                // Delivery comes before the check, so messages already waiting count in the first
                // round.
                qeMessage::Dispatch(m_Socket, Deliver, this);
                std::string chunk = "return " + condition;
                luaL_loadstring(L, chunk.c_str());
                lua_pcall(L, 0, 1, 0);
                bool done = lua_toboolean(L, -1) != 0;
                // Removes the one value that lua_pcall leaves, so the stack does not grow from
                // round to round.
                lua_pop(L, 1);
                if (done)
                    return true;
                usleep(5000);
            }
            return false;
        }

        static std::string Url(const ScriptedServer& server, const std::string& path = "/")
        {
            return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
        }

        qeScript::HContext m_Context = nullptr;
        lua_State*         L = nullptr;
        int                m_Top = 0;
        qeMessage::HSocket m_Socket = 0;
        Instance           m_Instance;
        int                m_InstanceRef = LUA_NOREF;
        // Counts the wrapped messages, while m_ResponseIds collects the ids of the direct ones.
        int                m_ProgressCount = 0;
        std::vector<uint64_t> m_ResponseIds;
    };

    TEST_F(ScriptHttpTest, RequestDeliversStatusHeadersAndBodyToTheCallback)
    {
        // The spaces tell trimming from collapsing: the three in front of "text/plain" must go,
        // and the two inside "a  b" must stay.
        ScriptedServer server({Answer(Ok("the body", "X-Mixed-Case: a  b\r\nContent-Type:   text/plain\r\n"))});
        EXPECT_EQ("", Run("http.request('" + Url(server, "/page") + "', 'GET', on_response, {['X-Num'] = 5, Flag = true, Name = 'v'},"
                          " nil, {report_progress = true})"));
        ASSERT_TRUE(WaitFor("#results == 1"));
        // "the body" has 8 bytes, so the last progress message must report 8 received of 8. Just
        // the last one is checked, because how many arrive is not fixed.
        EXPECT_EQ("", Run("local r = results[1]\n"
                          "assert(r.status == 200, r.status)\n"
                          "assert(r.response == 'the body', r.response)\n"
                          "assert(r.path == nil)\n"
                          "assert(r.url:find('/page'), r.url)\n"
                          "assert(r.headers['x-mixed-case'] == 'a  b', r.headers['x-mixed-case'])\n"
                          "assert(r.headers['content-type'] == 'text/plain')\n"
                          "assert(r.headers['X-Mixed-Case'] == nil)\n"
                          "assert(r.range_start == 0 and r.document_size ~= nil)\n"
                          "assert(#progress >= 1, #progress)\n"
                          "local p = progress[#progress]\n"
                          "assert(p.bytes_received == 8 and p.bytes_total == 8 and p.bytes_sent == 0, p.bytes_received)\n"
                          "assert(p.url:find('/page'))\n"));
        // One response exactly, so none of the progress messages took the direct form in Deliver.
        ASSERT_EQ(1u, m_ResponseIds.size());
        EXPECT_EQ(0xe49e6bf6007ab844ull, m_ResponseIds[0]);
        EXPECT_GE(m_ProgressCount, 1);
        // Number and string header values went out; the boolean one did not.
        std::string sent = server.Requests().at(0);
        EXPECT_NE(std::string::npos, sent.find("X-Num: 5\r\n"));
        EXPECT_NE(std::string::npos, sent.find("Name: v\r\n"));
        EXPECT_EQ(std::string::npos, sent.find("Flag"));

        // A POST body goes out as it is.
        EXPECT_EQ("", Run("http.request('" + Url(server, "/post") + "', 'POST', on_response, nil, 'a=1&b=2')"));
        ASSERT_TRUE(WaitFor("#results == 2"));
        // The empty line that ends the headers is part of the search, which shows that the body
        // starts right after it.
        EXPECT_NE(std::string::npos, server.Requests().at(1).find("\r\n\r\na=1&b=2"));
    }

    TEST_F(ScriptHttpTest, DownloadsLandInTheFileOnlyFor200)
    {
        qeTest::TempDir dir;
        // The answers are used one per connection, in this order.
        ScriptedServer server({Answer(Ok("file contents")), Answer("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope")});
        std::string ok_path = dir.m_Path + "/ok.bin";
        std::string missing_path = dir.m_Path + "/missing.bin";
        std::string bad_path = dir.m_Path + "/no/such/folder/x.bin";
        EXPECT_EQ("", Run("http.request('" + Url(server) + "', 'GET', on_response, nil, nil, {path = '" + ok_path + "'})"));
        ASSERT_TRUE(WaitFor("#results == 1"));
        std::ifstream in(ok_path, std::ios::binary);
        std::stringstream contents;
        contents << in.rdbuf();
        EXPECT_EQ("file contents", contents.str());
        EXPECT_EQ("", Run("assert(results[1].path == '" + ok_path + "') assert(results[1].response == nil) assert(results[1].error == nil)"));
        struct stat st;
        // A non-zero result from stat means that the file is absent: after a successful download
        // no temporary file with this suffix may be left beside the target.
        EXPECT_NE(0, stat((ok_path + "._httptmp").c_str(), &st));

        // The second connection answers 404: no file, but "path".
        qeHttpClient::ShutdownConnectionPool();
        qeHttpClient::ReopenConnectionPool();
        // Pool and service are both started afresh, so the next request cannot go over the first
        // connection, which would give the 200 answer again.
        qeGameSystem::StopHttpService();
        ASSERT_TRUE(qeGameSystem::StartHttpService(nullptr, nullptr));
        EXPECT_EQ("", Run("http.request('" + Url(server) + "', 'GET', on_response, nil, nil, {path = '" + missing_path + "'})"));
        ASSERT_TRUE(WaitFor("#results == 2"));
        EXPECT_EQ("", Run("local r = results[2] assert(r.status == 404) assert(r.path == '" + missing_path +
                          "') assert(r.response == nil) assert(r.error == nil)"));
        EXPECT_NE(0, stat(missing_path.c_str(), &st));

        // A folder that does not exist: "error" and "path".
        ScriptedServer good({Answer(Ok("x"))});
        EXPECT_EQ("", Run("http.request('" + Url(good) + "', 'GET', on_response, nil, nil, {path = '" + bad_path + "'})"));
        ASSERT_TRUE(WaitFor("#results == 3"));
        // The failure is in writing and not in the request, so it is reported through the
        // response's "error" field and not as a Lua error.
        EXPECT_EQ("", Run("local r = results[3] assert(r.error == 'Failed to write to temp file', r.error) assert(r.path == '" + bad_path +
                          "')"));
    }

    TEST_F(ScriptHttpTest, ArgumentsAreChecked)
    {
        // The part up to and including the slash has 19 characters, so 2105 letters make 2124.
        // That is the longest URL allowed, but its path of 2106 characters is too long, so the
        // path error is expected.
        std::string url2124 = "http://127.0.0.1:1/" + std::string(2124 - 19, 'a');
        // One character more exceeds the limit for the whole URL. Its path is too long as well, so
        // the expected text shows that the total length is checked first.
        std::string url2125 = url2124 + "a";
        // The slash counts as part of the path, so 2046 letters give exactly 2047 characters, the
        // longest path accepted. The next case adds one letter and must fail.
        std::string longest_path = "http://127.0.0.1:1/" + std::string(2046, 'a');
        // 64 characters, one over the limit for a host name.
        std::string long_host = "http://" + std::string(64, 'h') + "/";
        const char* cut = "does not support URIs with a host name longer than 63 characters or a path longer than 2047 characters.";
        const char* broken = "header names and values must not contain line breaks or NUL characters";
        struct Case { std::string source; std::string error; };
        // An empty error marks a call that must be accepted. The doubled backslashes leave the
        // escapes for Lua to decode; a NUL written directly would end the C string early. The two
        // method names have 16 and 17 letters, one on each side of the limit.
        const Case cases[] = {
            {"http.request('" + longest_path + "', 'GET', on_response)", ""},
            {"http.request('" + longest_path + "a', 'GET', on_response)", cut},
            {"http.request('" + url2124 + "', 'GET', on_response)", cut},
            {"http.request('" + long_host + "', 'GET', on_response)", cut},
            {"http.request('" + url2125 + "', 'GET', on_response)", "does not support URIs longer than 2124 characters."},
            {"http.request('http://127.0.0.1:1/', 'GET', on_response, {['X-A'] = '1\\nInjected: yes'})", broken},
            {"http.request('http://127.0.0.1:1/', 'GET', on_response, {['X-A'] = '1\\r'})", broken},
            {"http.request('http://127.0.0.1:1/', 'GET', on_response, {['X-A\\nB'] = '1'})", broken},
            {"http.request('http://127.0.0.1:1/', 'GET', on_response, {['X-A'] = '1\\0'})", broken},
            {"http.request('http://127.0.0.1:1/', 'ABCDEFGHIJKLMNOP', on_response)", ""},
            {"http.request('http://127.0.0.1:1/', 'ABCDEFGHIJKLMNOPQ', on_response)",
             "does not support request methods longer than 16 characters."},
            {"http.request('http://127.0.0.1:1/', 'GET')", "function expected"},
            {"http.request('http://127.0.0.1:1/', 'GET', on_response, 5)", "table expected"},
            {"http.request('http://127.0.0.1:1/', 'GET', on_response, nil, nil, {timeout = 'x'})", "option 'timeout' must be a number"},
            {"http.request('http://127.0.0.1:1/', 'GET', on_response, nil, nil, {report_progress = 1})",
             "option 'report_progress' must be a boolean"},
        };
        for (const Case& c : cases)
        {
            std::string error = Run(c.source);
            // Errors are searched for a fragment because Lua puts the position in front. Accepted
            // calls must return nothing at all.
            if (c.error.empty())
                EXPECT_EQ("", error) << c.source.substr(0, 80);
            else
                EXPECT_NE(std::string::npos, error.find(c.error)) << error;
        }
        // The two accepted requests answer (nothing listens on port 1) with status 0.
        ASSERT_TRUE(WaitFor("#results == 2"));
        EXPECT_EQ("", Run("for _, r in ipairs(results) do assert(r.status == 0) assert(r.response == '') end"));

        // Without a script instance.
        lua_pushnil(L);
        // With nil as the current instance there is nobody to deliver a response to, so the call
        // itself must raise an error.
        qeScript::SetInstance(L);
        EXPECT_NE(std::string::npos, Run("http.request('http://127.0.0.1:1/', 'GET', function() end)")
                                         .find("http.request is not available from this script-type."));
        // Checks the stack after the run of failing calls as well as the accepted ones.
        EXPECT_EQ(m_Top, lua_gettop(L));
    }

    TEST_F(ScriptHttpTest, FailuresReachTheCallbackOrTheLog)
    {
        // A bad URL and a callback that raises: the response still arrives,
        // the error stays inside the protected call.
        EXPECT_EQ("", Run("http.request('no scheme here', 'GET', on_response)"));
        // The flag is set before the error is raised, so that WaitFor can see that the callback
        // ran. This callback stores no message, which is why one result is expected from two
        // requests.
        EXPECT_EQ("", Run("http.request('http://127.0.0.1:1/', 'GET', function() seen_error_callback = true error('boom') end)"));
        ASSERT_TRUE(WaitFor("#results == 1 and seen_error_callback"));
        EXPECT_EQ("", Run("assert(results[1].status == 0)"));
        // The raised error must not leave its message or arguments on the stack.
        EXPECT_EQ(m_Top, lua_gettop(L));

        // No service: logged, no Lua error, no response.
        qeGameSystem::StopHttpService();
        EXPECT_EQ("", Run("http.request('http://127.0.0.1:1/', 'GET', on_response)"));
        ASSERT_TRUE(qeGameSystem::StartHttpService(nullptr, nullptr));

        // Shutting down with requests in flight to a server that never answers.
        ScriptedServer hang({[](ScriptedServer& s, int fd) { s.ReadRequest(fd); s.WaitForClose(fd); }});
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ("", Run("http.request('" + Url(hang) + "', 'GET', on_response)"));
        // Gives the requests 50 ms to get under way, so that the stop meets them in flight and not
        // still in a queue.
        usleep(50000);
        // Has to come back although none of the requests has been answered.
        qeGameSystem::StopHttpService();
        EXPECT_EQ(nullptr, qeGameSystem::GetHttpService());
        // TearDown stops the service once more, so the test leaves one running as SetUp did.
        ASSERT_TRUE(qeGameSystem::StartHttpService(nullptr, nullptr));
    }
}
