#pragma once
// Shared pieces of the socket tests: loopback addresses, a log capture and a
// bounded wait. Tests only ever use 127.0.0.1 and ::1.
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/socket.h>
#include <qesdk/ylib/time.h>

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
        return a.m_family == b.m_family && memcmp(a.m_address, b.m_address, sizeof(a.m_address)) == 0;
    }

    // Waits in a bounded loop (never a timed assertion) until cond holds.
    template <typename Cond>
    bool WaitFor(Cond cond)
    {
        for (int i = 0; i < 4000; ++i)
        {
            if (cond())
                return true;
            qeTime::Sleep(5000);
        }
        return cond();
    }

    // Collects the log lines printed while it lives, through a log file of
    // its own (the file takes every line, whichever thread prints it).
    class LogCapture
    {
    public:
        LogCapture()
        {
            char path[] = "/tmp/qe_socket_test_XXXXXX";
            int fd = mkstemp(path);
            if (fd >= 0)
                close(fd);
            m_Path = path;
            EXPECT_TRUE(qeLog::OpenLogFile(m_Path.c_str()));
            Take();   // the file's own header line
        }
        ~LogCapture()
        {
            qeLog::CloseLogFile();
            unlink(m_Path.c_str());
        }
        // The lines (each with its newline) printed since the last Take.
        std::vector<std::string> Take()
        {
            std::string data;
            FILE* file = fopen(m_Path.c_str(), "rb");
            if (file)
            {
                char buffer[4096];
                size_t n;
                while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
                    data.append(buffer, n);
                fclose(file);
            }
            std::vector<std::string> lines;
            size_t begin = m_Offset;
            while (begin < data.size())
            {
                size_t end = data.find('\n', begin);
                if (end == std::string::npos)
                    break;
                lines.push_back(data.substr(begin, end + 1 - begin));
                begin = end + 1;
            }
            m_Offset = begin;
            return lines;
        }

    private:
        std::string m_Path;
        size_t      m_Offset = 0;
    };
}
