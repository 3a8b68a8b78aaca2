#pragma once
// Readiness waiting over a list of descriptors, handed to poll(2) in one go.
// The list grows as descriptors are added, so descriptor values are not
// limited the way a select(2) bit set is. The socket selector (socket.h) and
// the TLS sockets' receive path wait through it.
//
// Event kinds and the poll flags behind them:
//   EVENT_READ   asks POLLIN,            tests POLLIN
//   EVENT_WRITE  asks POLLOUT,           tests POLLOUT
//   EVENT_ERROR  asks POLLPRI|POLLRDHUP, tests POLLPRI|POLLRDHUP|POLLERR|POLLHUP|POLLNVAL
// POLLRDHUP stands in for the hang-up other platforms report when the peer
// closes its end: Linux raises POLLHUP only once both directions are shut.
#include <stdint.h>
#include <qesdk/ylib/array.h>

namespace qeFileDescriptor
{
    enum PollEvent : int32_t
    {
        EVENT_READ  = 0,
        EVENT_WRITE = 1,
        EVENT_ERROR = 2,
    };

    // One descriptor and its poll flags.
    struct PollEntry
    {
        int32_t  m_Fd;
        uint32_t m_Events;    // requested poll flags
        uint32_t m_Revents;   // flags the last Wait returned
    };

    // At most one entry per descriptor, in the order the descriptors were
    // first added. A default-constructed poller is empty.
    struct Poller
    {
        qeArray<PollEntry> m_Entries;
    };

    // Building the list
    void    PollerSetEvent(Poller* poller, PollEvent event, int32_t fd);   // adds the kind's flag, appending an entry (capacity +4 when full); other kinds assert "false"
    void    PollerClearEvent(Poller* poller, PollEvent event, int32_t fd); // removes the kind's flag; the entry stays
    void    PollerReset(Poller* poller);                                   // removes every entry, keeps the storage

    // Waiting and reading the answer
    int32_t Wait(Poller* poller, int32_t timeout_ms);                      // poll(2): ready count, 0 on time-out, <0 on failure (errno); negative time-out waits forever
    bool    PollerHasEvent(const Poller* poller, PollEvent event, int32_t fd); // the last Wait reported the kind for fd; false without an entry

    // Diagnostics
    void    PollerDebugPrint(const Poller* poller);                        // logs the entries (INFO)
}
