// Text addresses and socket names from untrusted text (script strings, saved
// tables): splitting must stay inside the text and reassemble it exactly, and
// name validation must agree with socket creation.
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "quiet_log.h"

// Each input becomes a C string that goes through SplitURLString and then, whether or not the
// split succeeded, through the socket calls. A broken rule ends in abort(), which the fuzzer
// reports as a crash. Sockets outlive a single input, so a run that creates one has to destroy it
// before returning.
static void Check(bool condition)
{
    if (!condition)
        abort();
}

// The end bound is inclusive, so an empty part may point at the terminating NUL.
static bool Inside(const char* text, size_t length, const char* part, uint32_t size)
{
    return part >= text && part + size <= text + length;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    const char* c_text = text.c_str();
    // The calls see only a C string, so bytes after the first NUL don't count: "a", NUL, "b" has
    // size 3 but length 1.
    size_t length = strlen(c_text);

    qeMessage::StringURL url;
    if (qeMessage::SplitURLString(c_text, &url) == qeMessage::RESULT_OK)
    {
        Check(url.m_Path != 0 && Inside(c_text, length, url.m_Path, url.m_PathSize));
        std::string joined;
        if (url.m_Socket)
        {
            Check(Inside(c_text, length, url.m_Socket, url.m_SocketSize));
            Check(url.m_SocketSize <= 63);
            joined.append(url.m_Socket, url.m_SocketSize).append(":");
        }
        else
        {
            Check(url.m_SocketSize == 0);
        }
        joined.append(url.m_Path, url.m_PathSize);
        // The pointer, not the size, says whether a '#' was present. If "/a#" splits, its fragment
        // must be non-null with size 0, or the rebuilt text would lose the '#'.
        if (url.m_Fragment)
        {
            Check(Inside(c_text, length, url.m_Fragment, url.m_FragmentSize));
            Check(memchr(url.m_Fragment, '#', url.m_FragmentSize) == 0);
            Check(memchr(url.m_Fragment, ':', url.m_FragmentSize) == 0);
            joined.append("#").append(url.m_Fragment, url.m_FragmentSize);
        }
        else
        {
            Check(url.m_FragmentSize == 0);
        }
        Check(memchr(url.m_Path, '#', url.m_PathSize) == 0);
        Check(memchr(url.m_Path, ':', url.m_PathSize) == 0);
        Check(joined == std::string(c_text, length));
    }

    bool valid = qeMessage::IsSocketNameValid(c_text);
    qeMessage::HSocket handle = 0;
    qeMessage::Result result = qeMessage::GetSocket(c_text, &handle);
    if (!valid)
    {
        Check(result == qeMessage::RESULT_BAD_SOCKET_NAME && handle == 0);
        Check(qeMessage::CreateSocket(c_text, &handle) == qeMessage::RESULT_BAD_SOCKET_NAME);
        return 0;
    }
    // For a valid name the handle is its hash, filled in even though no such socket exists yet.
    Check(handle == qeHashString64(c_text));
    Check(result == qeMessage::RESULT_VALID_NAME_UNKNOWN_SOCKET);
    qeMessage::HSocket created = 0;
    Check(qeMessage::CreateSocket(c_text, &created) == qeMessage::RESULT_OK && created == handle);
    Check(strcmp(qeMessage::GetSocketName(created), c_text) == 0);
    // Without this, a later input with the same name would find the socket and fail the
    // unknown-socket check above.
    Check(qeMessage::DestroySocket(created) == qeMessage::RESULT_OK);
    return 0;
}
