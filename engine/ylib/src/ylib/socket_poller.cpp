// The descriptor poller: a small list of (descriptor, flags) entries that one
// poll(2) call waits on.
#include <qesdk/ylib/socket_poller.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>

namespace qeFileDescriptor
{
    // Growth step of a full entry list.
    static const uint32_t POLLER_GROW_STEP = 4;

    // Entries up to this count are handed to poll(2) from the stack; longer
    // lists use a heap copy so no list length can overrun the stack.
    static const uint32_t POLLER_STACK_ENTRIES = 64;

    // One row per kind: the flag it asks for and the flags that answer it.
    struct EventFlags
    {
        PollEvent m_Event;
        uint32_t  m_Request;
        uint32_t  m_Test;
    };

    static const EventFlags EVENT_FLAGS[] = {
        {EVENT_READ,  POLLIN,  POLLIN},
        {EVENT_WRITE, POLLOUT, POLLOUT},
        {EVENT_ERROR, POLLPRI | POLLRDHUP, POLLPRI | POLLRDHUP | POLLERR | POLLHUP | POLLNVAL},
    };

    static const EventFlags* FindEventFlags(PollEvent event)
    {
        for (const EventFlags& flags : EVENT_FLAGS)
        {
            if (flags.m_Event == event)
                return &flags;
        }
        QE_ASSERT(false);
        return 0;
    }

    static PollEntry* FindEntry(Poller* poller, int32_t fd)
    {
        for (PollEntry& entry : poller->m_Entries)
        {
            if (entry.m_Fd == fd)
                return &entry;
        }
        return 0;
    }

    static const PollEntry* FindEntry(const Poller* poller, int32_t fd)
    {
        for (const PollEntry& entry : poller->m_Entries)
        {
            if (entry.m_Fd == fd)
                return &entry;
        }
        return 0;
    }

    void PollerSetEvent(Poller* poller, PollEvent event, int32_t fd)
    {
        const EventFlags* flags = FindEventFlags(event);
        PollEntry* entry = FindEntry(poller, fd);
        if (entry)
        {
            entry->m_Events |= flags->m_Request;
            return;
        }
        if (poller->m_Entries.Full())
            poller->m_Entries.OffsetCapacity((int32_t)POLLER_GROW_STEP);
        PollEntry added;
        added.m_Fd = fd;
        added.m_Events = flags->m_Request;
        added.m_Revents = 0;
        poller->m_Entries.Push(added);
    }

    void PollerClearEvent(Poller* poller, PollEvent event, int32_t fd)
    {
        const EventFlags* flags = FindEventFlags(event);
        PollEntry* entry = FindEntry(poller, fd);
        if (entry)
            entry->m_Events &= ~flags->m_Request;
    }

    bool PollerHasEvent(const Poller* poller, PollEvent event, int32_t fd)
    {
        const EventFlags* flags = FindEventFlags(event);
        const PollEntry* entry = FindEntry(poller, fd);
        return entry != 0 && (entry->m_Revents & flags->m_Test) != 0;
    }

    void PollerReset(Poller* poller)
    {
        poller->m_Entries.SetSize(0);
    }

    int32_t Wait(Poller* poller, int32_t timeout_ms)
    {
        uint32_t count = poller->m_Entries.Size();
        // poll(2) with no descriptors just sleeps, and forever for a negative
        // time-out; an empty wait is a caller error, reported as such.
        if (count == 0)
        {
            errno = EINVAL;
            return -1;
        }

        struct pollfd stack_fds[POLLER_STACK_ENTRIES];
        struct pollfd* fds = stack_fds;
        if (count > POLLER_STACK_ENTRIES)
        {
            fds = (struct pollfd*)malloc(sizeof(struct pollfd) * (size_t)count);
            if (!fds)
            {
                errno = ENOMEM;
                return -1;
            }
        }

        for (uint32_t i = 0; i < count; ++i)
        {
            const PollEntry& entry = poller->m_Entries[i];
            fds[i].fd = entry.m_Fd;
            fds[i].events = (short)entry.m_Events;
            fds[i].revents = 0;
        }

        int result = poll(fds, (nfds_t)count, timeout_ms < 0 ? -1 : timeout_ms);
        int saved_errno = errno;

        for (uint32_t i = 0; i < count; ++i)
            poller->m_Entries[i].m_Revents = (uint16_t)fds[i].revents;

        if (fds != stack_fds)
            free(fds);
        errno = saved_errno;
        return (int32_t)result;
    }

    void PollerDebugPrint(const Poller* poller)
    {
        uint32_t count = poller->m_Entries.Size();
        qeLogInfo("poller size = %d ", (int)count);
        for (uint32_t i = 0; i < count; ++i)
        {
            const PollEntry& entry = poller->m_Entries[i];
            qeLogInfo("poller i = %d fd = %d events = %d revents = %d", (int)i, (int)entry.m_Fd, (int)entry.m_Events, (int)entry.m_Revents);
        }
    }
}
