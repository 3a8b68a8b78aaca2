// Message sockets, text addresses and address records.
#include <gtest/gtest.h>
#include <qetest/assert_death.h>

#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>

#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

// Follows one socket through its life. The handle is the 64-bit hash of the name, so it can be
// computed without the table, and looking up a name gives the same handle before, during and after
// registration; only the result code tells whether the socket exists.
TEST(MessageSocket, CreateLookUpAndDestroy)
{
    const char* name = "@msgtest_lifecycle";
    qeMessage::HSocket socket = 0;
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket(name, &socket));
    EXPECT_EQ(qeHashString64(name), socket);
    EXPECT_TRUE(qeMessage::SocketExists(socket));
    // FindSocket returns the handle itself when the socket is registered and 0 when it is not.
    EXPECT_EQ(socket, qeMessage::FindSocket(socket));
    ASSERT_NE(nullptr, qeMessage::GetSocketName(socket));
    EXPECT_STREQ(name, qeMessage::GetSocketName(socket));

    qeMessage::HSocket looked_up = 0;
    EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::GetSocket(name, &looked_up));
    EXPECT_EQ(socket, looked_up);

    // A second socket of the same name is refused, and no handle is handed out for it.
    qeMessage::HSocket second = 0;
    EXPECT_EQ(qeMessage::RESULT_SOCKET_ALREADY_EXISTS, qeMessage::CreateSocket(name, &second));
    EXPECT_EQ(0u, second);

    EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::DestroySocket(socket));
    // Destroying twice is an error rather than a silent success, and the name is gone with the
    // socket.
    EXPECT_EQ(qeMessage::RESULT_UNKNOWN_SOCKET, qeMessage::DestroySocket(socket));
    EXPECT_FALSE(qeMessage::SocketExists(socket));
    EXPECT_EQ(0u, qeMessage::FindSocket(socket));
    EXPECT_EQ(nullptr, qeMessage::GetSocketName(socket));

    // A valid name nobody registered still yields its handle.
    looked_up = 0;
    EXPECT_EQ(qeMessage::RESULT_VALID_NAME_UNKNOWN_SOCKET, qeMessage::GetSocket(name, &looked_up));
    EXPECT_EQ(qeHashString64(name), looked_up);

    // Handle 0 stands for no socket, so each of these calls treats it as unknown.
    EXPECT_FALSE(qeMessage::SocketExists(0));
    EXPECT_EQ(0u, qeMessage::FindSocket(0));
    EXPECT_EQ(qeMessage::RESULT_UNKNOWN_SOCKET, qeMessage::DestroySocket(0));
}

TEST(MessageSocket, BadNamesAreRefused)
{
    // Null, empty, and names holding ':' or '#' are refused. Those two characters separate the
    // parts of a text address, so a name with one of them could not be written as its socket part.
    const char* names[] = {nullptr, "", "a#b", "main:", ":", "#", "x:y#z"};
    for (const char* name : names)
    {
        SCOPED_TRACE(name ? name : "(null)");
        // A recognisable value, checked below, shows that both calls leave the output alone when
        // they refuse a name.
        qeMessage::HSocket socket = 1234;
        EXPECT_EQ(qeMessage::RESULT_BAD_SOCKET_NAME, qeMessage::CreateSocket(name, &socket));
        EXPECT_EQ(qeMessage::RESULT_BAD_SOCKET_NAME, qeMessage::GetSocket(name, &socket));
        EXPECT_EQ(1234u, socket);
        EXPECT_FALSE(qeMessage::IsSocketNameValid(name));
    }
    EXPECT_TRUE(qeMessage::IsSocketNameValid("@system"));
}

TEST(MessageSocket, LongNameIsKeptWhole)
{
    // Creation puts no limit on the length; the name is copied, not truncated.
    std::string name(5000, 'n');
    qeMessage::HSocket socket = 0;
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket(name.c_str(), &socket));
    EXPECT_EQ(name, qeMessage::GetSocketName(socket));
    EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::DestroySocket(socket));
}

// All 256 creations must succeed, so the table has to be empty on entry. The tests here that
// create sockets therefore destroy them again, and a new test must do the same.
TEST(MessageSocket, TableHoldsAtMost256Sockets)
{
    std::vector<qeMessage::HSocket> sockets;
    char name[32];
    for (int i = 0; i < 256; ++i)
    {
        snprintf(name, sizeof(name), "full_%d", i);
        qeMessage::HSocket socket = 0;
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket(name, &socket)) << i;
        sockets.push_back(socket);
    }
    qeMessage::HSocket extra = 0;
    // The name is new and valid, so only the full table can cause this failure.
    EXPECT_EQ(qeMessage::RESULT_NO_ROOM, qeMessage::CreateSocket("full_256", &extra));

    // A destroyed socket's entry is reused.
    EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::DestroySocket(sockets[17]));
    EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("full_256", &extra));
    // Keeps the vector equal to the set of live sockets, which the check and the clean-up below
    // rely on.
    sockets[17] = extra;
    for (int i = 0; i < 256; ++i)
        EXPECT_TRUE(qeMessage::SocketExists(sockets[i])) << i;

    for (qeMessage::HSocket socket : sockets)
        EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::DestroySocket(socket));
}

TEST(MessageSocket, EveryResultHasItsText)
{
    const struct
    {
        qeMessage::Result m_Result;
        const char*       m_Text;
    } cases[] = {
        {qeMessage::RESULT_OK, "RESULT_OK"},
        {qeMessage::RESULT_SOCKET_ALREADY_EXISTS, "RESULT_SOCKET_ALREADY_EXISTS"},
        {qeMessage::RESULT_UNKNOWN_SOCKET, "RESULT_UNKNOWN_SOCKET"},
        {qeMessage::RESULT_NO_ROOM, "RESULT_NO_ROOM"},
        {qeMessage::RESULT_BAD_SOCKET_NAME, "RESULT_BAD_SOCKET_NAME"},
        {qeMessage::RESULT_BAD_URL, "RESULT_BAD_URL"},
        {qeMessage::RESULT_VALID_NAME_UNKNOWN_SOCKET, "RESULT_VALID_NAME_UNKNOWN_SOCKET"},
    };
    for (int i = 0; i < (int)(sizeof(cases) / sizeof(cases[0])); ++i)
    {
        EXPECT_EQ(-i, (int)cases[i].m_Result);
        EXPECT_STREQ(cases[i].m_Text, qeMessage::ResultToString(cases[i].m_Result));
    }
    // -7 and 1 lie just outside the two ends of the range.
    EXPECT_STREQ("RESULT_UNDEFINED", qeMessage::ResultToString((qeMessage::Result)-7));
    EXPECT_STREQ("RESULT_UNDEFINED", qeMessage::ResultToString((qeMessage::Result)1));
}

// Expected part of a split address: absent (null pointer) or a text.
struct UrlPart
{
    // Keeps a missing part apart from an empty one: "main:" has no fragment, while "main:#" has an
    // empty one.
    bool        m_Present;
    const char* m_Text;
};
static const UrlPart NONE = {false, ""};
static UrlPart Part(const char* text) { return UrlPart{true, text}; }

// Compares by pointer and size because a part is not null-terminated: the socket of
// "main:/player#sprite" is 4 bytes followed by ":/player".
static void ExpectPart(const UrlPart& expected, const char* pointer, uint32_t size, const char* what)
{
    SCOPED_TRACE(what);
    if (!expected.m_Present)
    {
        EXPECT_EQ(nullptr, pointer);
        EXPECT_EQ(0u, size);
        return;
    }
    // Stops here on a null pointer, since building a string from it would be undefined. Only this
    // helper returns; the calling test carries on with the next part.
    ASSERT_NE(nullptr, pointer);
    EXPECT_EQ(std::string(expected.m_Text), std::string(pointer, size));
}

TEST(MessageURL, SplitURLString)
{
    // These strings are named variables because the cases keep only pointers into them. They
    // straddle the limit: a socket part of 63 characters is accepted, one of 64 is refused.
    std::string socket63(63, 's');
    std::string socket64(64, 's');
    std::string long63 = socket63 + ":/go#c";
    std::string long64 = socket64 + ":/go#c";
    const struct
    {
        const char*       m_Text;
        qeMessage::Result m_Result;
        UrlPart           m_Socket;
        UrlPart           m_Path;
        UrlPart           m_Fragment;
    } cases[] = {
        {"main:/player#sprite", qeMessage::RESULT_OK, Part("main"), Part("/player"), Part("sprite")},
        {"#sprite", qeMessage::RESULT_OK, NONE, Part(""), Part("sprite")},
        {"main:", qeMessage::RESULT_OK, Part("main"), Part(""), NONE},
        {"main:#", qeMessage::RESULT_OK, Part("main"), Part(""), Part("")},
        {":/go", qeMessage::RESULT_OK, Part(""), Part("/go"), NONE},
        {"/player", qeMessage::RESULT_OK, NONE, Part("/player"), NONE},
        {"", qeMessage::RESULT_OK, NONE, Part(""), NONE},
        {nullptr, qeMessage::RESULT_OK, NONE, NONE, NONE},
        {long63.c_str(), qeMessage::RESULT_OK, Part(socket63.c_str()), Part("/go"), Part("c")},
        {long64.c_str(), qeMessage::RESULT_BAD_URL, NONE, NONE, NONE},
        {"a#b#c", qeMessage::RESULT_BAD_URL, NONE, NONE, NONE},
        {"a#b:c", qeMessage::RESULT_BAD_URL, NONE, NONE, NONE},
        {"a:b:c", qeMessage::RESULT_BAD_URL, NONE, NONE, NONE},
        {"::", qeMessage::RESULT_BAD_URL, NONE, NONE, NONE},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Text ? c.m_Text : "(null)");
        qeMessage::StringURL out;
        // Filled with junk so that a missing part passes only if the call itself writes the null
        // pointer and zero size.
        memset(&out, 0xab, sizeof(out));
        ASSERT_EQ(c.m_Result, qeMessage::SplitURLString(c.m_Text, &out));
        // After a refusal nothing is required of the parts, so they are not compared.
        if (c.m_Result != qeMessage::RESULT_OK)
            continue;
        ExpectPart(c.m_Socket, out.m_Socket, out.m_SocketSize, "socket");
        ExpectPart(c.m_Path, out.m_Path, out.m_PathSize, "path");
        ExpectPart(c.m_Fragment, out.m_Fragment, out.m_FragmentSize, "fragment");
    }

    // The parts point into the caller's text.
    const char* text = "main:/player#sprite";
    qeMessage::StringURL out;
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::SplitURLString(text, &out));
    // "main" starts at 0, the path after the ':' at 5, and the fragment after the '#' at 13. As
    // nothing is copied, the text must outlive the split result.
    EXPECT_EQ(text, out.m_Socket);
    EXPECT_EQ(text + 5, out.m_Path);
    EXPECT_EQ(text + 13, out.m_Fragment);
}

TEST(MessageURL, FieldsAndReservedWord)
{
    qeMessage::URL url;
    // Sets every bit first, so a field that ClearURL skipped would show up as non-zero.
    memset(&url, 0xff, sizeof(url));
    qeMessage::ClearURL(&url);
    EXPECT_EQ(0u, url.m_Socket);
    EXPECT_EQ(0u, url._reserved);
    EXPECT_EQ(0u, url.m_Path);
    EXPECT_EQ(0u, url.m_Fragment);

    // Three different values reveal a setter or getter that uses the wrong field.
    qeMessage::SetSocket(&url, 1);
    qeMessage::SetPath(&url, 2);
    qeMessage::SetFragment(&url, 3);
    EXPECT_EQ(1u, qeMessage::GetSocket(&url));
    EXPECT_EQ(2u, qeMessage::GetPath(&url));
    EXPECT_EQ(3u, qeMessage::GetFragment(&url));
    EXPECT_EQ(0u, url._reserved);

    // The reserved word must stay 0. Both reading and writing a field assert on it, which catches
    // a record that was never cleared.
    url._reserved = 1;
    QE_EXPECT_ASSERT(qeMessage::GetPath(&url), "out_url->_reserved == 0");
    QE_EXPECT_ASSERT(qeMessage::SetSocket(&url, 5), "out_url->_reserved == 0");
}
