// The HTTP client's response reader over arbitrary bytes: the input is what
// the server sends on a local socket pair, so the status line, the header
// block and every body framing (length, chunked, read to the end) are parsed
// exactly as on a real connection. The first byte picks the method, which
// decides whether a body is read at all.
#include "quiet_log.h"

#include <qesdk/ylib/socket.h>

#include "ylib/http/http_client_private.h"
#include "ylib/uri.h"

#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static void Content(qeHttpClient::Response*, void* user_data, int32_t, const void* data, uint32_t size, int32_t, int32_t,
                    int32_t, int32_t, const char*)
{
    // Touch every byte handed on, so a bad offset shows up under the sanitizers.
    uint32_t* sum = (uint32_t*)user_data;
    for (uint32_t i = 0; i < size; ++i)
        *sum += ((const uint8_t*)data)[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static qeHttpClient::HClient client = 0;
    static uint32_t sum = 0;
    if (!client)
    {
        qeFuzz::SilenceLog();
        qeURI::Parts uri;
        qeURI::Parse("http://127.0.0.1:1/", &uri);
        qeHttpClient::NewParams params;
        qeHttpClient::InitNewParams(&params);
        params.m_Userdata = &sum;
        params.m_HttpContent = Content;
        client = qeHttpClient::New(&params, &uri);
        if (!client)
            return 0;
    }
    // The whole input must fit the socket pair's buffers, or the write below would block.
    if (size < 1 || size > 100000)
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    int buffer_size = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
    size_t written = 0;
    while (written < size - 1)
    {
        ssize_t n = write(fds[0], data + 1 + written, size - 1 - written);
        if (n <= 0)
            break;
        written += (size_t)n;
    }
    shutdown(fds[0], SHUT_WR);

    static const char* const METHODS[] = {"GET", "HEAD", "POST", "CONNECT"};
    qeHttpClient::Response response;
    qeHttpClient::ResetResponse(client, &response);
    response.m_Pool = 0;
    response.m_Connection = 0;
    response.m_Socket = fds[1];
    response.m_SSLSocket = 0;
    qeHttpClient::DoRequest(&response, "/", METHODS[data[0] & 3]);
    close(fds[0]);
    close(fds[1]);
    return 0;
}
