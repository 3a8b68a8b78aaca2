// Socket layer costs on loopback (127.0.0.1 only): the interface list with
// and without its one-second cache, a UDP datagram round trip, and a
// zero-time-out Select over growing numbers of sockets.
#include <benchmark/benchmark.h>
#include <qesdk/ylib/socket.h>
#include "ylib/socket_private.h"

#include <arpa/inet.h>
#include <string.h>

#include <vector>

namespace
{
    qeSocket::Address Loopback4()
    {
        qeSocket::Address address;
        qeSocket::InitAddress(&address);
        address.m_family = qeSocket::DOMAIN_IPV4;
        // The IPv4 address goes into the last of the address words in network byte order:
        // INADDR_LOOPBACK is 0x7f000001, and htonl lays it out in memory as the bytes 127, 0, 0,
        // 1.
        address.m_address[3] = htonl(INADDR_LOOPBACK);
        return address;
    }

    // A UDP socket bound to a kernel-chosen loopback port.
    qeSocket::Socket BoundUdp(uint16_t* port)
    {
        qeSocket::Socket socket = qeSocket::INVALID_SOCKET_HANDLE;
        qeSocket::New(qeSocket::DOMAIN_IPV4, qeSocket::TYPE_DGRAM, qeSocket::PROTOCOL_UDP, &socket);
        qeSocket::Bind(socket, Loopback4(), 0);
        qeSocket::Address address;
        // Binding to port 0 leaves the choice to the kernel, so the port can only be read back
        // after Bind; callers need it to address this socket.
        qeSocket::GetName(socket, &address, port);
        return socket;
    }
}

static void BM_SocketGetIfAddresses(benchmark::State& state)
{
    const bool cached = state.range(0) != 0;
    qeSocket::Initialize();
    qeSocket::IfAddr records[16];
    uint32_t count = 0;
    for (auto _ : state)
    {
        // With argument 0 the cache is emptied inside the timed loop, so each iteration pays for
        // the drop and a full fetch. With argument 1 only the calls that find the cached second
        // expired fetch again.
        if (!cached)
            qeSocket::DropIfAddrCache();
        qeSocket::GetIfAddresses(records, 16, &count);
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(cached ? "cached" : "fetched each time");
    qeSocket::Finalize();
}
BENCHMARK(BM_SocketGetIfAddresses)->Arg(1)->Arg(0);

static void BM_SocketUdpRoundTrip(benchmark::State& state)
{
    uint16_t port_a = 0, port_b = 0;
    qeSocket::Socket a = BoundUdp(&port_a);
    qeSocket::Socket b = BoundUdp(&port_b);
    char payload[64];
    memset(payload, 'x', sizeof(payload));
    char buffer[64];
    qeSocket::Address from;
    uint16_t from_port = 0;
    int32_t n = 0;
    for (auto _ : state)
    {
        qeSocket::SendTo(a, payload, sizeof(payload), &n, Loopback4(), port_b);
        qeSocket::ReceiveFrom(b, buffer, sizeof(buffer), &n, &from, &from_port);
        // The reply goes to the address and port just received, with the received length, so the
        // 64 bytes return to socket a.
        qeSocket::SendTo(b, buffer, n, &n, from, from_port);
        qeSocket::ReceiveFrom(a, buffer, sizeof(buffer), &n, &from, &from_port);
    }
    // One item is a whole round trip: two sends and two receives.
    state.SetItemsProcessed(state.iterations());
    qeSocket::Close(a);
    qeSocket::Close(b);
}
BENCHMARK(BM_SocketUdpRoundTrip);

static void BM_SocketSelect(benchmark::State& state)
{
    const int count = (int)state.range(0);
    std::vector<qeSocket::Socket> sockets(count);
    std::vector<uint16_t> ports(count);
    for (int i = 0; i < count; ++i)
        sockets[i] = BoundUdp(&ports[i]);
    // The last socket always has a datagram waiting.
    int32_t n = 0;
    // This datagram is never received, so it stays queued and the last socket is readable in each
    // iteration. With a count of 1, the socket sends to itself.
    qeSocket::SendTo(sockets[0], "x", 1, &n, Loopback4(), ports[count - 1]);

    qeSocket::Selector selector;
    for (auto _ : state)
    {
        // The selector is filled anew in each iteration, so the time covers adding all the sockets
        // as well as the Select call, and both grow with the count.
        qeSocket::SelectorZero(&selector);
        for (qeSocket::Socket socket : sockets)
            qeSocket::SelectorSet(&selector, qeSocket::SELECTOR_KIND_READ, socket);
        qeSocket::Select(&selector, 0);
        benchmark::DoNotOptimize(qeSocket::SelectorIsSet(&selector, qeSocket::SELECTOR_KIND_READ, sockets[count - 1]));
    }
    state.SetItemsProcessed(state.iterations());
    for (qeSocket::Socket socket : sockets)
        qeSocket::Close(socket);
}
BENCHMARK(BM_SocketSelect)->Arg(1)->Arg(16)->Arg(64)->Arg(256);
