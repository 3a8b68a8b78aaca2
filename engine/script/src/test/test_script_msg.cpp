// The "msg" module: msg.url in all its forms and msg.post with table payloads,
// registered message types and the failures of both, checked through real
// message sockets and dispatch.
#include "test_script.h"
#include "test_script_table_helpers.h"

#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include <qesdk/ydf/ydf.h>
#include <qesdk/script/script_msg.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/script/script_ydf.h>

using namespace qeScriptTest;
using namespace qeScriptTableTest;

namespace
{
    // In-memory layout of the "msg_test_message" type. POSTED_FIELDS finds each member through
    // offsetof, so a change of a member's type here needs the matching change there. In a posted
    // payload the text member holds an offset from the start of the record instead of an address.
    struct PostedRecord
    {
        const char* text;     // optional
        uint32_t    number;   // optional, default 5
        float       pos[3];   // vector3, optional
    };

    // Used for its size alone: 4096 bytes is twice the 2048 that the expected error in
    // PostFailures gives as the maximum, so even an empty table cannot be sent as this type.
    struct HugeRecord
    {
        char bytes[4096];
    };

    // The descriptor below keeps a pointer to this value, so it must live as long as the
    // descriptor. PostsARegisteredMessageType expects 5 for a record posted without a table.
    const uint32_t DEFAULT_NUMBER = 5;
    const float ZERO = 0.0f;

    // Offsets are relative to the start of the vector: three 4-byte floats at 0, 4 and 8 make up
    // the 12 bytes declared in g_Vector3 and match PostedRecord::pos.
    const qeYDF::FieldDescriptor VECTOR3_FIELDS[] = {
        {"x", 1, qeYDF::TYPE_FLOAT, qeYDF::LABEL_OPTIONAL, 0, 0, &ZERO, 0, 1},
        {"y", 2, qeYDF::TYPE_FLOAT, qeYDF::LABEL_OPTIONAL, 0, 4, &ZERO, 0, 1},
        {"z", 3, qeYDF::TYPE_FLOAT, qeYDF::LABEL_OPTIONAL, 0, 8, &ZERO, 0, 1},
    };
    // RegisterMessageTypes does not register this one itself; it is reached through the pointer in
    // the "pos" entry of POSTED_FIELDS.
    qeYDF::MessageDescriptor g_Vector3 = {1, 0, "vector3", qeHashString64("vector3"), 12, VECTOR3_FIELDS, 3, 0, 0, 0, 0};

    const qeYDF::FieldDescriptor POSTED_FIELDS[] = {
        {"text", 1, qeYDF::TYPE_STRING, qeYDF::LABEL_OPTIONAL, 0, (uint32_t)offsetof(PostedRecord, text), 0, 0, 1},
        {"number", 2, qeYDF::TYPE_UINT32, qeYDF::LABEL_OPTIONAL, 0, (uint32_t)offsetof(PostedRecord, number), &DEFAULT_NUMBER, 0, 1},
        {"pos", 3, qeYDF::TYPE_MESSAGE, qeYDF::LABEL_OPTIONAL, &g_Vector3, (uint32_t)offsetof(PostedRecord, pos), 0, 0, 1},
    };
    // The hashed name is what ties a message id to this type: posting under 'msg_test_message', as
    // a string or as a hash, must arrive with this very descriptor.
    qeYDF::MessageDescriptor g_Posted = {1, 0, "msg_test_message", qeHashString64("msg_test_message"), sizeof(PostedRecord), POSTED_FIELDS, 3, 0, 0, 0, 0};
    qeYDF::MessageDescriptor g_Huge = {1, 0, "msg_huge_message", qeHashString64("msg_huge_message"), sizeof(HugeRecord), 0, 0, 0, 0, 0, 0};

    // Registers the test message types once per process (registration links
    // each descriptor into the global list).
    void RegisterMessageTypes()
    {
        // SetUp calls this before each test, while the descriptors and the list they are linked
        // into outlive the fixture. Without the flag the second test would link the same two
        // descriptors again.
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        qeYDF::InternalRegisterDescriptor(0, &g_Posted);
        qeYDF::InternalRegisterDescriptor(0, &g_Huge);
        qeYDF::RegisterAllTypes();
    }

    // A copy of a dispatched message.
    struct Received
    {
        qeMessage::URL                  m_Sender;
        qeMessage::URL                  m_Receiver;
        uint64_t                        m_Id;
        // The pointer is kept as it came, so tests can compare it by address with g_Posted. It is
        // null for a payload that is a serialised table or empty.
        const qeYDF::MessageDescriptor* m_Descriptor;
        // Raw payload bytes, which may contain zeros; use the size, not a C string length.
        std::string                     m_Data;
    };

    // Callback for Dispatch below, which passes its vector as user_ptr. Copying the parts out lets
    // a test examine them after the dispatch has returned.
    void CollectMessage(qeMessage::Message* message, void* user_ptr)
    {
        std::vector<Received>* received = (std::vector<Received>*)user_ptr;
        received->push_back({message->m_Sender, message->m_Receiver, message->m_Id, message->m_Descriptor,
                             std::string((const char*)message->m_Data, message->m_DataSize)});
    }

    // push_ydf(bytes) -> the posted message type's record pushed in offsets mode.
    int Lua_PushPosted(lua_State* L)
    {
        size_t length;
        const char* bytes = luaL_checklstring(L, 1, &length);
        // The record holds a pointer-sized member, so the bytes are moved to a 16-byte boundary.
        // Rounding up skips at most 15 bytes, which the 16 extra ones cover: an address of 0x1008
        // becomes 0x1010. The userdata stays on the Lua stack, so the buffer cannot be collected
        // while PushYDF reads it.
        char* aligned = (char*)(((uintptr_t)lua_newuserdata(L, length + 16) + 15) & ~(uintptr_t)15);
        memcpy(aligned, bytes, length);
        qeScript::PushYDF(L, &g_Posted, aligned, true);
        return 1;
    }

    // Adds the msg module and two real sockets to the plain script fixture. A typical test posts
    // from a Lua chunk, which queues the message, then drains the socket from C++ and checks the
    // copies, often handing the payload bytes back to Lua for a second check.
    class ScriptMsgTest : public ScriptTest
    {
    protected:
        void SetUp() override
        {
            ScriptTest::SetUp();
            qeScript::InitializeVmath(L);
            qeScript::InitializeMsgModule(L);
            RegisterTableFunctions(L);
            RegisterMessageTypes();
            Register("push_ydf", Lua_PushPosted);
            // The tests make "main" the socket of the calling script, so relative addresses such
            // as '.' and '#' lead to a queue that exists. The second socket receives what is
            // addressed explicitly.
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("main", &m_MainSocket));
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("msg_test_socket", &m_TestSocket));
        }

        void TearDown() override
        {
            // PostFailures turns this switch on, and it is not part of the fixture's state.
            // Resetting it here keeps a test that ends early from making posts fail in the tests
            // after it.
            qeMessage::SetPageAllocationFailure(false);
            qeMessage::DestroySocket(m_MainSocket);
            qeMessage::DestroySocket(m_TestSocket);
            ScriptTest::TearDown();
        }

        // Drains the socket and returns the messages in the order they were delivered. A later
        // call sees just what was posted in between.
        std::vector<Received> Dispatch(qeMessage::HSocket socket)
        {
            std::vector<Received> received;
            qeMessage::Dispatch(socket, CollectMessage, &received);
            return received;
        }

        // The error a chunk raises, without the traceback the log line adds.
        std::string ErrorOf(const std::string& source)
        {
            std::string body = RunError(source.c_str());
            // Cuts at the newline in front of the traceback, so "test:1: text\nstack
            // traceback:..." becomes "test:1: text" and can be compared as a whole.
            size_t traceback = body.find("\nstack traceback:");
            return traceback == std::string::npos ? body : body.substr(0, traceback);
        }

        // Passes the length explicitly, because payloads contain zero bytes at which
        // lua_pushstring would stop.
        void SetGlobalBytes(const char* name, const std::string& bytes)
        {
            lua_pushlstring(L, bytes.data(), bytes.size());
            lua_setglobal(L, name);
        }

        qeMessage::HSocket m_MainSocket = 0;
        qeMessage::HSocket m_TestSocket = 0;
    };
}

TEST_F(ScriptMsgTest, UrlForms)
{
    // Gives the caller the address main:/instance#script, the source of all the defaults expected
    // below.
    SetCurrentInstance(KIND_SCRIPT, "main", "/instance", "script");
    struct Case
    {
        // This and the three expectations are Lua source text pasted into the chunk, not values.
        // An expected "nil" therefore means that the part reads as nil in Lua.
        const char* m_Arguments;
        const char* m_Socket;
        const char* m_Path;
        const char* m_Fragment;
    };
    // '#' and the empty string keep the caller's fragment, while '.' names the instance and drops
    // it. The socket "other" is never created: building a URL does not need its socket to exist.
    const Case cases[] = {
        {"", "hash('main')", "hash('/instance')", "hash('script')"},
        {"nil", "hash('main')", "hash('/instance')", "hash('script')"},
        {"'#'", "hash('main')", "hash('/instance')", "hash('script')"},
        {"''", "hash('main')", "hash('/instance')", "hash('script')"},
        {"'.'", "hash('main')", "hash('/instance')", "nil"},
        {"'other:/go#c'", "hash('other')", "hash('/go')", "hash('c')"},
        // Three arguments: nil parts default to the caller only while everything before is nil too.
        {"nil, nil, nil", "hash('main')", "hash('/instance')", "hash('script')"},
        {"nil, nil, 'frag'", "hash('main')", "hash('/instance')", "hash('frag')"},
        {"nil, 'go', nil", "hash('main')", "hash('/go')", "nil"},
        {"nil, '', nil", "hash('main')", "hash('/instance')", "nil"},
        {"nil, hash('/h'), hash('f')", "hash('main')", "hash('/h')", "hash('f')"},
        // With a socket the path is hashed as it is, never resolved.
        {"'main', '/go', 'sprite'", "hash('main')", "hash('/go')", "hash('sprite')"},
        {"'other', 'go', nil", "hash('other')", "hash('go')", "nil"},
        {"'other', nil, nil", "hash('other')", "nil", "nil"},
        {"'other', 12, 34", "hash('other')", "hash('12')", "hash('34')"},
        {"hash('sock'), hash('/p'), nil", "hash('sock')", "hash('/p')", "nil"},
    };
    for (const Case& c : cases)
    {
        // The second argument of each assert names the part that differs. For '.' the last line
        // becomes assert(u.fragment == nil, 'fragment').
        std::string source = std::string("local u = msg.url(") + c.m_Arguments + ")\n" +
                             "assert(u.socket == " + c.m_Socket + ", 'socket')\n" +
                             "assert(u.path == " + c.m_Path + ", 'path')\n" +
                             "assert(u.fragment == " + c.m_Fragment + ", 'fragment')\n";
        ExpectRun(source.c_str());
    }
    // Compares whole URLs through their equality operator, where the table above compares part by
    // part.
    ExpectRun("assert(msg.url() == msg.url('#') and msg.url() == msg.url('') and msg.url(nil) == msg.url())\n"
              "assert(msg.url('.') ~= msg.url())\n");

    struct ErrorCase
    {
        const char* m_Source;
        const char* m_Error;
    };
    // Two and four arguments are both refused, since only none, one or three are accepted. A nil
    // path after a socket is allowed when the fragment is nil too, as in 'other', nil, nil above,
    // but not with a fragment.
    const ErrorCase errors[] = {
        {"msg.url('a', 'b')", "test:1: Only msg.url(), msg.url(\"[socket:][path][#fragment]\") or msg.url(socket, path, fragment) is supported."},
        {"msg.url(1, 2, 3, 4)", "test:1: Only msg.url(), msg.url(\"[socket:][path][#fragment]\") or msg.url(socket, path, fragment) is supported."},
        {"msg.url('a#b#c')", "test:1: Could not parse 'a#b#c' because the URL is invalid (should be [socket:][path][#fragment])."},
        {"msg.url('main', nil, 'frag')", "test:1: Can't resolve id with specified socket and fragment."},
        {"msg.url('', nil, nil)", "test:1: The socket '' name is invalid."},
        {"msg.url('a#b', 'p', nil)", "test:1: The socket 'a#b' name is invalid."},
    };
    for (const ErrorCase& c : errors)
        EXPECT_EQ(c.m_Error, ErrorOf(c.m_Source)) << c.m_Source;
    EXPECT_NE(std::string::npos, ErrorOf("msg.url(nil, {}, nil)").find("hash expected, got table"));

    // Without a current script the default address is empty.
    lua_pushnil(L);
    // Takes away the caller set at the top of the test, so checks that rely on its defaults must
    // come before this.
    qeScript::SetInstance(L);
    ExpectRun("local u = msg.url() assert(u.socket == nil and u.path == nil and u.fragment == nil)");
}

TEST_F(ScriptMsgTest, PostedTableComesBackThroughDispatch)
{
    TestInstance* instance = SetCurrentInstance(KIND_SCRIPT, "main", "/instance", "script");
    // The table is a global because a later chunk compares it with the result. It mixes array,
    // named, negative and hash keys with nested tables, a false value and userdata values.
    ExpectRun("sent = {1, 'two', 3.5, x = {y = vmath.vector3(1, 2, 3), z = {false}}, [hash('k')] = hash('v'),\n"
              "        u = msg.url(), q = vmath.quat(1, 2, 3, 4), [-4] = 'minus'}\n"
              "msg.post('msg_test_socket:/go#comp', 'table_message', sent)\n");
    std::vector<Received> received = Dispatch(m_TestSocket);
    ASSERT_EQ(1u, received.size());
    const Received& message = received[0];
    EXPECT_EQ(qeHashString64("table_message"), message.m_Id);
    EXPECT_EQ(nullptr, message.m_Descriptor);
    EXPECT_EQ(m_TestSocket, message.m_Receiver.m_Socket);
    EXPECT_EQ(qeHashString64("/go"), message.m_Receiver.m_Path);
    EXPECT_EQ(qeHashString64("comp"), message.m_Receiver.m_Fragment);
    // Compares the complete structures, so the sender must match the instance's address in all its
    // bytes, not just in the three parts checked for the receiver.
    EXPECT_EQ(0, memcmp(&instance->m_URL, &message.m_Sender, sizeof(qeMessage::URL)));

    SetGlobalBytes("payload", message.m_Data);
    // Both loops are needed. With a = {1} and b = {1, 2} the first finds no difference, and the
    // second fails on key 2. Testing a[k] == nil instead of plain truth lets the stored false
    // count as present. The final got ~= sent shows that a new table was built.
    ExpectRun("local function same(a, b)\n"
              "    if type(a) ~= 'table' then return a == b end\n"
              "    if type(b) ~= 'table' then return false end\n"
              "    for k, v in pairs(a) do if not same(v, b[k]) then return false end end\n"
              "    for k in pairs(b) do if a[k] == nil then return false end end\n"
              "    return true\n"
              "end\n"
              "local got = deserialize(payload)\n"
              "assert(same(sent, got) and got ~= sent)\n");
}

TEST_F(ScriptMsgTest, PostsARegisteredMessageType)
{
    SetCurrentInstance(KIND_SCRIPT, "main", "/instance", "script");
    // 4294967295 is the largest uint32_t. The second post leaves the table out and gives the id as
    // a hash, which must find the same type.
    ExpectRun("msg.post('msg_test_socket:', 'msg_test_message', {text = 'hi', number = 4294967295, pos = vmath.vector3(1, 2, 3)})\n"
              "msg.post('msg_test_socket:', hash('msg_test_message'))\n");
    std::vector<Received> received = Dispatch(m_TestSocket);
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ(&g_Posted, received[0].m_Descriptor);
    EXPECT_EQ(qeHashString64("msg_test_message"), received[0].m_Id);
    // The record, then its strings in the variable area, referenced by offsets.
    ASSERT_EQ(sizeof(PostedRecord) + 3, received[0].m_Data.size());
    // Copied out because the string's buffer is not declared to be aligned for a record. The text
    // member must not be dereferenced, as it holds an offset.
    PostedRecord record;
    memcpy(&record, received[0].m_Data.data(), sizeof(record));
    // The string area starts right behind the record, so the first string has the record's size as
    // its offset. "hi" and its terminator are the 3 extra bytes checked above.
    EXPECT_EQ(sizeof(PostedRecord), (size_t)(uintptr_t)record.text);
    EXPECT_EQ(0xFFFFFFFFu, record.number);
    EXPECT_EQ(2.0f, record.pos[1]);

    SetGlobalBytes("first", received[0].m_Data);
    SetGlobalBytes("second", received[1].m_Data);
    // The number comes back as -1 because 0xFFFFFFFF is read into Lua as a signed 32-bit value.
    // The second record shows the defaults: empty text, 5 and a zero vector.
    ExpectRun("local r = push_ydf(first)\n"
              "assert(r.text == 'hi' and r.number == -1 and r.pos == vmath.vector3(1, 2, 3))\n"
              "r = push_ydf(second)\n"
              "assert(r.text == '' and r.number == 5 and r.pos == vmath.vector3(0, 0, 0), 'an absent table is an empty one')\n");
}

TEST_F(ScriptMsgTest, PostWithoutTableHasAnEmptyPayload)
{
    SetCurrentInstance(KIND_SCRIPT, "main", "/instance", "script");
    // An explicit nil table is accepted here because the id has no registered type; PostFailures
    // shows that a registered one refuses it.
    ExpectRun("msg.post('.', 'unregistered')\n"
              "msg.post('#', 'unregistered', nil)\n");
    std::vector<Received> received = Dispatch(m_MainSocket);
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ(0u, received[0].m_Data.size());
    EXPECT_EQ(nullptr, received[0].m_Descriptor);
    EXPECT_EQ(qeHashString64("/instance"), received[0].m_Receiver.m_Path);
    EXPECT_EQ(0u, received[0].m_Receiver.m_Fragment);
    EXPECT_EQ(qeHashString64("script"), received[1].m_Receiver.m_Fragment);
}

namespace
{
    // Appends each received payload's table to the global list "received";
    // a payload that cannot be read appends its error text.
    void ReceiveAsTable(qeMessage::Message* message, void* user_ptr)
    {
        // Unlike CollectMessage, this callback gets the Lua state as user_ptr. The global
        // "received" must already be a table when the dispatch starts.
        lua_State* L = (lua_State*)user_ptr;
        lua_getglobal(L, "received");
        // Starts at a value other than LUA_NOREF, so the check in the failure branch proves that
        // the call set it.
        int reference = 0;
        if (qeScript::RefMessageTable(L, message, &reference) == 0)
        {
            EXPECT_NE(LUA_NOREF, reference);
            // The table is fetched before its reference is released, since a released registry
            // slot can be reused. The copy on the stack then keeps the table alive.
            lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
            luaL_unref(L, LUA_REGISTRYINDEX, reference);
        }
        else
        {
            EXPECT_EQ(LUA_NOREF, reference);
            EXPECT_TRUE(lua_isstring(L, -1));   // the error message
        }
        // Both branches leave one value above the list, the table or the error text. With two
        // entries present the length is 2 and the value goes to index 3; lua_rawseti pops it, and
        // the pop below removes the list.
        lua_rawseti(L, -2, (int)lua_objlen(L, -2) + 1);
        lua_pop(L, 1);
    }
}

// A received payload of each kind comes back as a table; a corrupt table
// blob is an error status with the message pushed, not a raised error.
TEST_F(ScriptMsgTest, ReceivedPayloadsBecomeTables)
{
    SetCurrentInstance(KIND_SCRIPT, "main", "/instance", "script");
    // One payload of each kind: a serialised table, a registered record and nothing at all. The
    // list is created last but still before the dispatch, as the posts only queue.
    ExpectRun("msg.post('msg_test_socket:', 'blob', {a = 1, b = {'c'}})\n"
              "msg.post('msg_test_socket:', 'msg_test_message', {number = 7})\n"
              "msg.post('msg_test_socket:', 'empty')\n"
              "received = {}\n");
    qeMessage::URL receiver;
    qeMessage::ClearURL(&receiver);
    receiver.m_Socket = m_TestSocket;
    const char corrupt[] = "\x05\xff\xff\xff\xff\xff\xff\xff";
    // Posted from C++ because msg.post would serialise a valid table. The null descriptor makes
    // the receiver read the bytes as a table blob.
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &receiver, qeHashString64("corrupt"), 0, 0, 0, corrupt, sizeof(corrupt), 0));
    const int top = lua_gettop(L);
    qeMessage::Dispatch(m_TestSocket, ReceiveAsTable, L);
    EXPECT_EQ(top, lua_gettop(L));
    // The entries follow the order of posting, with the corrupt blob last. A message without a
    // payload gives an empty table, not nil.
    ExpectRun("assert(#received == 4)\n"
              "assert(received[1].a == 1 and received[1].b[1] == 'c')\n"
              "assert(received[2].number == 7 and received[2].text == '')\n"
              "assert(type(received[3]) == 'table' and next(received[3]) == nil)\n"
              "assert(type(received[4]) == 'string', tostring(received[4]))\n");
}

// A posted payload may come from any poster: a reference past its end, a
// text that does not end inside it or a payload shorter than its record is
// an error status with the reason, never a read outside the payload.
TEST_F(ScriptMsgTest, ReceivedPayloadReferencesStayInsideThePayload)
{
    const uint64_t record = sizeof(PostedRecord);
    struct Case
    {
        const char* m_Name;
        uint64_t    m_TextOffset;   // 0: no text
        std::string m_Tail;         // bytes after the record
        size_t      m_Cut;          // bytes taken off the end
        const char* m_Result;       // the text read, or a part of the error
    };
    // An offset of record + 3 with a 3-byte tail equals the payload size: it passes as a position
    // but leaves no byte for a terminator, hence "does not end". The explicit length 3 keeps the
    // zero in the tail, while plain "ok" has none. The huge offset lies where adding to it can
    // wrap around to a small number.
    const Case cases[] = {
        {"text inside", record, std::string("ok\0", 3), 0, "ok"},
        {"text offset past the end", 1u << 20, std::string("ok\0", 3), 0, "outside"},
        {"text offset at the end", record + 3, std::string("ok\0", 3), 0, "does not end"},
        {"text without its end", record, "ok", 0, "does not end"},
        {"huge text offset", ~0ull - 2, "", 0, "outside"},
        {"payload shorter than the record", 0, "", 4, "record needs"},
    };
    qeMessage::URL receiver;
    qeMessage::ClearURL(&receiver);
    receiver.m_Socket = m_TestSocket;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        PostedRecord fields;
        memset((void*)&fields, 0, sizeof(fields));
        // Stores the offset's bytes in the pointer member, the form a posted record has.
        memcpy((void*)&fields.text, &c.m_TextOffset, sizeof(c.m_TextOffset));
        std::string payload((const char*)&fields, sizeof(fields));
        payload += c.m_Tail;
        // A cut of 0 changes nothing. The last case has no tail, so its 4 bytes come off the
        // record itself.
        payload.resize(payload.size() - c.m_Cut);
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &receiver, g_Posted.m_NameHash, 0, 0, &g_Posted, payload.data(),
                                                        (uint32_t)payload.size(), 0));
        // A fresh list for each case, so received[1] is the message just dispatched.
        ExpectRun("received = {}");
        qeMessage::Dispatch(m_TestSocket, ReceiveAsTable, L);
        // A table must hold exactly the expected text, while an error needs only to contain it.
        // The final true makes find search for plain text instead of a Lua pattern.
        std::string check = std::string("local r = received[1]\n"
                                        "local expected = '") + c.m_Result + "'\n"
                            "if type(r) == 'table' then assert(r.text == expected, tostring(r.text))\n"
                            "else assert(type(r) == 'string' and r:find(expected, 1, true), tostring(r)) end\n";
        ExpectRun(check.c_str());
    }
}

TEST_F(ScriptMsgTest, PostFailures)
{
    SetCurrentInstance(KIND_SCRIPT, "main", "/instance", "script");
    // Longer than the 2040-byte buffer named in the expected error, so this one string is enough
    // to overflow it.
    std::string long_text(3000, 'x');
    struct Case
    {
        std::string m_Source;
        std::string m_Error;
    };
    const Case cases[] = {
        {"msg.post(nil, 'id')", "test:1: The receiver shouldn't be `nil`"},
        // The message system answers -2; the caller names both addresses.
        {"msg.post('nosocket:/go', 'my_id')",
         "test:1: Could not find socket 'nosocket' when sending message 'my_id' from 'main:/instance#script' to 'nosocket:/go'."},
        // Payload limits: the serialiser's own error, the record size of a registered type.
        {"msg.post('msg_test_socket:', 'big', {'" + long_text + "'})",
         "test:1: buffer (2040 bytes) too small for table, exceeded at '" + long_text + "' for element #1"},
        {"msg.post('msg_test_socket:', 'msg_huge_message', {})", "test:1: The message is too large to be sent (4096 bytes, max is 2048)."},
        {"msg.post('msg_test_socket:', 'id', {[true] = 1})", "test:1: keys in table must be of type number, string or hash (found boolean)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.m_Error, ErrorOf(c.m_Source)) << c.m_Source;
    // The standard argument errors of the conversions.
    EXPECT_NE(std::string::npos, ErrorOf("msg.post('msg_test_socket:', 'msg_test_message', {number = 'b'})").find("number expected, got string"));
    EXPECT_NE(std::string::npos, ErrorOf("msg.post()").find("hash expected, got no value"));
    EXPECT_NE(std::string::npos, ErrorOf("msg.post('msg_test_socket:', 'id', 5)").find("table expected, got number"));
    // Leaving the table out is allowed for this type, but an explicit nil is an argument error.
    EXPECT_NE(std::string::npos, ErrorOf("msg.post('msg_test_socket:', 'msg_test_message', nil)").find("table expected, got nil"));
    // Nothing was queued by any failed post.
    EXPECT_FALSE(qeMessage::HasPendingMessages(m_TestSocket));

    // Any other failure of the message system.
    qeMessage::SetPageAllocationFailure(true);
    // The socket exists and the message is valid, so the refused page allocation is what fails,
    // and the generic text is expected instead of the missing-socket one.
    EXPECT_EQ("test:1: Could not send message to msg_test_socket.", ErrorOf("msg.post('msg_test_socket:', 'id')"));
    qeMessage::SetPageAllocationFailure(false);
}
