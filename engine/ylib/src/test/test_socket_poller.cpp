#include <gtest/gtest.h>
#include <qetest/assert_death.h>

#include <qesdk/ylib/socket_poller.h>

#include "test_socket_helpers.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace
{
    using namespace qeFileDescriptor;

    // A connected pair of local stream sockets, closed on scope exit.
    struct SocketPair
    {
        int m_Fd[2];
        SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_Fd)); }
        ~SocketPair() { CloseEnd(0); CloseEnd(1); }
        void CloseEnd(int i)
        {
            if (m_Fd[i] >= 0)
                close(m_Fd[i]);
            m_Fd[i] = -1;
        }
    };

    TEST(SocketPoller, EntriesKeepOneRecordPerDescriptorInFirstAddedOrder)
    {
        Poller poller;
        PollerSetEvent(&poller, EVENT_READ, 7);
        PollerSetEvent(&poller, EVENT_WRITE, 5);
        PollerSetEvent(&poller, EVENT_WRITE, 7);
        PollerSetEvent(&poller, EVENT_ERROR, 5);
        PollerSetEvent(&poller, EVENT_READ, 7);   // again: no new entry, no new flag

        ASSERT_EQ(2u, poller.m_Entries.Size());
        EXPECT_EQ(7, poller.m_Entries[0].m_Fd);
        EXPECT_EQ((uint32_t)(POLLIN | POLLOUT), poller.m_Entries[0].m_Events);
        EXPECT_EQ(5, poller.m_Entries[1].m_Fd);
        EXPECT_EQ((uint32_t)(POLLOUT | POLLPRI | POLLRDHUP), poller.m_Entries[1].m_Events);
        EXPECT_EQ(0u, poller.m_Entries[0].m_Revents);

        // Clearing READ leaves WRITE; clearing the last flag keeps the entry.
        PollerClearEvent(&poller, EVENT_READ, 7);
        EXPECT_EQ((uint32_t)POLLOUT, poller.m_Entries[0].m_Events);
        PollerClearEvent(&poller, EVENT_WRITE, 7);
        ASSERT_EQ(2u, poller.m_Entries.Size());
        EXPECT_EQ(0u, poller.m_Entries[0].m_Events);
        // A descriptor never added: nothing changes.
        PollerClearEvent(&poller, EVENT_READ, 99);
        EXPECT_EQ(2u, poller.m_Entries.Size());
        EXPECT_FALSE(PollerHasEvent(&poller, EVENT_READ, 99));

        // A full list grows by four entries; a reset keeps the storage.
        EXPECT_EQ(4u, poller.m_Entries.Capacity());
        for (int fd = 10; fd < 13; ++fd)
            PollerSetEvent(&poller, EVENT_READ, fd);
        EXPECT_EQ(5u, poller.m_Entries.Size());
        EXPECT_EQ(8u, poller.m_Entries.Capacity());
        PollerReset(&poller);
        EXPECT_EQ(0u, poller.m_Entries.Size());
        EXPECT_EQ(8u, poller.m_Entries.Capacity());
    }

    TEST(SocketPoller, WaitReportsEachKind)
    {
        SocketPair pair;
        int fd = pair.m_Fd[0];
        Poller poller;
        for (PollEvent event : {EVENT_READ, EVENT_WRITE, EVENT_ERROR})
            PollerSetEvent(&poller, event, fd);

        // Nothing to read yet: a time-out of 0 returns at once, WRITE only.
        EXPECT_EQ(1, Wait(&poller, 0));
        EXPECT_FALSE(PollerHasEvent(&poller, EVENT_READ, fd));
        EXPECT_TRUE(PollerHasEvent(&poller, EVENT_WRITE, fd));
        EXPECT_FALSE(PollerHasEvent(&poller, EVENT_ERROR, fd));

        // Only READ asked for and nothing ready: 0 at once.
        PollerClearEvent(&poller, EVENT_WRITE, fd);
        EXPECT_EQ(0, Wait(&poller, 0));
        EXPECT_FALSE(PollerHasEvent(&poller, EVENT_WRITE, fd));

        ASSERT_EQ(1, write(pair.m_Fd[1], "x", 1));
        EXPECT_EQ(1, Wait(&poller, -1));
        EXPECT_TRUE(PollerHasEvent(&poller, EVENT_READ, fd));
        EXPECT_FALSE(PollerHasEvent(&poller, EVENT_ERROR, fd));

        // The peer closes: ERROR tests true through the hang-up although only
        // the priority-band flag stands for it in the request.
        pair.CloseEnd(1);
        EXPECT_EQ(1, Wait(&poller, -1));
        EXPECT_TRUE(PollerHasEvent(&poller, EVENT_ERROR, fd));
        EXPECT_TRUE(PollerHasEvent(&poller, EVENT_READ, fd));
    }

    TEST(SocketPoller, ReturnedEventsChangeOnlyOnWait)
    {
        SocketPair pair;
        int fd = pair.m_Fd[0];
        Poller poller;
        PollerSetEvent(&poller, EVENT_WRITE, fd);
        EXPECT_EQ(1, Wait(&poller, 0));
        EXPECT_TRUE(PollerHasEvent(&poller, EVENT_WRITE, fd));

        // Setting a flag on the existing entry keeps the last answer...
        PollerSetEvent(&poller, EVENT_READ, fd);
        EXPECT_TRUE(PollerHasEvent(&poller, EVENT_WRITE, fd));
        // ...and the next wait overwrites it.
        PollerClearEvent(&poller, EVENT_WRITE, fd);
        EXPECT_EQ(0, Wait(&poller, 0));
        EXPECT_FALSE(PollerHasEvent(&poller, EVENT_WRITE, fd));
    }

    TEST(SocketPoller, InvalidDescriptorReadsAsError)
    {
        // A descriptor number far above anything this process opens.
        const int unused_fd = 1 << 20;
        Poller poller;
        PollerSetEvent(&poller, EVENT_READ, unused_fd);
        EXPECT_EQ(1, Wait(&poller, 0));
        EXPECT_TRUE(PollerHasEvent(&poller, EVENT_ERROR, unused_fd));
        EXPECT_FALSE(PollerHasEvent(&poller, EVENT_READ, unused_fd));
    }

    TEST(SocketPoller, EmptyWaitFailsInsteadOfSleeping)
    {
        Poller poller;
        errno = 0;
        EXPECT_EQ(-1, Wait(&poller, -1));
        EXPECT_EQ(EINVAL, errno);
    }

    TEST(SocketPoller, LongListsWaitLikeShortOnes)
    {
        // More entries than the wait keeps on its stack.
        std::vector<SocketPair> pairs(40);
        Poller poller;
        for (const SocketPair& pair : pairs)
        {
            PollerSetEvent(&poller, EVENT_READ, pair.m_Fd[0]);
            PollerSetEvent(&poller, EVENT_READ, pair.m_Fd[1]);
        }
        ASSERT_EQ(80u, poller.m_Entries.Size());
        ASSERT_EQ(1, write(pairs[33].m_Fd[1], "x", 1));
        EXPECT_EQ(1, Wait(&poller, -1));
        for (const SocketPair& pair : pairs)
        {
            EXPECT_EQ(&pair == &pairs[33], PollerHasEvent(&poller, EVENT_READ, pair.m_Fd[0]));
            EXPECT_FALSE(PollerHasEvent(&poller, EVENT_READ, pair.m_Fd[1]));
        }
    }

    TEST(SocketPoller, DebugPrintLogsEveryEntry)
    {
        qeSocketTest::LogCapture capture;
        Poller poller;
        PollerSetEvent(&poller, EVENT_READ, 3);
        PollerSetEvent(&poller, EVENT_WRITE, 4);
        PollerDebugPrint(&poller);
        std::vector<std::string> lines = capture.Take();
        char expected[3][128];
        snprintf(expected[0], sizeof(expected[0]), "INFO:YLIB: poller size = 2 \n");
        snprintf(expected[1], sizeof(expected[1]), "INFO:YLIB: poller i = 0 fd = 3 events = %d revents = 0\n", POLLIN);
        snprintf(expected[2], sizeof(expected[2]), "INFO:YLIB: poller i = 1 fd = 4 events = %d revents = 0\n", POLLOUT);
        ASSERT_EQ(3u, lines.size());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(expected[i], lines[i]);
    }

    TEST(SocketPoller, UnknownKindIsAnAssertion)
    {
        Poller poller;
        QE_EXPECT_ASSERT(PollerSetEvent(&poller, (PollEvent)3, 1), "false");
        QE_EXPECT_ASSERT(PollerHasEvent(&poller, (PollEvent)-1, 1), "false");
    }
}
