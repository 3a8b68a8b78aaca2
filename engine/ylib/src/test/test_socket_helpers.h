/*
 * Builds loopback addresses in the library's own Address layout and compares addresses as a whole,
 * so that socket tests can write down what they expect, and brings the shared wait and log capture
 * into one namespace.
 */
#pragma once
// Shared pieces of the socket tests: loopback addresses, a log capture and a
// bounded wait. Tests only ever use 127.0.0.1 and ::1.
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/socket.h>
#include <qesdk/ylib/time.h>
#include <qetest/log_capture.h>
#include <qetest/wait.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qeSocketTest
{
    inline qeSocket::Address Loopback4()
    {
        qeSocket::Address address;
        qeSocket::InitAddress(&address);
        address.m_family = qeSocket::DOMAIN_IPV4;
        // An IPv4 address sits in word 3, in network byte order; the other words stay as
        // InitAddress left them.
        address.m_address[3] = htonl(INADDR_LOOPBACK);
        return address;
    }

    inline qeSocket::Address Loopback6()
    {
        qeSocket::Address address;
        qeSocket::InitAddress(&address);
        address.m_family = qeSocket::DOMAIN_IPV6;
        memcpy(address.m_address, &in6addr_loopback, 16);
        return address;
    }

    inline qeSocket::Address LoopbackOf(qeSocket::Domain domain)
    {
        return domain == qeSocket::DOMAIN_IPV6 ? Loopback6() : Loopback4();
    }

    inline bool SameAddress(const qeSocket::Address& a, const qeSocket::Address& b)
    {
        // The whole array counts, so two IPv4 addresses match only if their unused words agree
        // too.
        return a.m_family == b.m_family && memcmp(a.m_address, b.m_address, sizeof(a.m_address)) == 0;
    }

    using qeTest::WaitFor;

    using qeTest::LogCapture;
}
