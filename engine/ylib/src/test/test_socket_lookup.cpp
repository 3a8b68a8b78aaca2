/*
 * Tests how qeSocket resolves host names, finds the local address and lists network interfaces.
 * Some tests run on the real system; the others describe the world in m_Fake or m_Interfaces and
 * then call UseFakes, which swaps in replacement platform functions. Those replacements are plain
 * functions, so they reach the running fixture through g_Fake and g_Interfaces. Lookups may run on
 * helper threads that outlive the call which started them, so TearDown releases and waits for them
 * before it restores the system functions and drops the pointers.
 */
#include <gtest/gtest.h>
#include <qetest/assert_death.h>

#include <qesdk/ylib/socket.h>
#include "ylib/socket_private.h"

#include "test_socket_helpers.h"

#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using namespace qeSocket;
    using qeSocketTest::LogCapture;
    using qeSocketTest::SameAddress;

    // Text that parses as neither family leaves the address as InitAddress set it; the case tables
    // use that as the expected output of a failed lookup.
    Address MakeAddress(const char* text)
    {
        Address address;
        InitAddress(&address);
        // IPv4 is tried first and goes into word 3, the same place Loopback4 uses, while IPv6
        // fills the array from its start.
        if (inet_pton(AF_INET, text, &address.m_address[3]) == 1)
            address.m_family = DOMAIN_IPV4;
        else if (inet_pton(AF_INET6, text, address.m_address) == 1)
            address.m_family = DOMAIN_IPV6;
        return address;
    }

    // ---------------------------------------------------------------- fake resolver

    // Answers of the fake resolver, one address text each, in order.
    struct FakeResolver
    {
        std::vector<std::string> m_Answers;
        int                      m_Error = 0;
        // Atomic because the resolver may run on a lookup thread while the test thread reads the
        // count.
        std::atomic<int>         m_Calls{0};
        // This and the other plain result fields carry no lock: the tests read them only after the
        // lookup that wrote them has returned.
        std::string              m_LastName;
        int                      m_LastFamily = -1;
        int                      m_LastSocketType = -1;
        // Blocking: the call waits until m_Release is set.
        bool                     m_Block = false;
        std::atomic<bool>        m_Entered{false};
        std::atomic<bool>        m_Release{false};
        // What the resolving thread looked like.
        std::string              m_ThreadName;
        size_t                   m_StackSize = 0;
        // Names that fail (for the local address fallback).
        std::string              m_FailName;
    };

    // Set by SetUp and cleared by TearDown once no lookup runs any more, since a lookup thread
    // dereferences it without a check.
    FakeResolver* g_Fake = 0;

    // Notes the request and the calling thread, optionally blocks, and only then picks the
    // outcome: m_FailName first, then m_Error, then the answer list. With no answers it returns 0
    // and a null list, which is the case of a successful but empty reply.
    int FakeGetAddrInfo(const char* node, const char*, const struct addrinfo* hints, struct addrinfo** res)
    {
        FakeResolver* fake = g_Fake;
        fake->m_LastName = node;
        fake->m_LastFamily = hints->ai_family;
        fake->m_LastSocketType = hints->ai_socktype;

        // Linux thread names take at most 16 bytes with the terminator, so this buffer is large
        // enough.
        char name[32] = {0};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        fake->m_ThreadName = name;
        pthread_attr_t attr;
        // Reads the attributes of the running thread, so the size noted is the one the lookup
        // thread really got. The attribute object needs destroying only when this call succeeded.
        if (pthread_getattr_np(pthread_self(), &attr) == 0)
        {
            pthread_attr_getstacksize(&attr, &fake->m_StackSize);
            pthread_attr_destroy(&attr);
        }

        // Set after the notes above and before the block, so a test that sees m_Entered knows the
        // resolver call is under way and has not answered yet.
        fake->m_Entered = true;
        if (fake->m_Block)
            qeSocketTest::WaitFor([fake] { return fake->m_Release.load(); });
        // Counted after the block, so a held call does not show in m_Calls until it is released.
        fake->m_Calls++;

        *res = 0;
        if (!fake->m_FailName.empty() && fake->m_FailName == node)
            return EAI_NONAME;
        if (fake->m_Error != 0)
            return fake->m_Error;
        // tail points at the link to fill next: first *res, then the ai_next of the newest node.
        // This keeps the answers in the order of m_Answers, which the tests for the first allowed
        // answer depend on.
        struct addrinfo** tail = res;
        for (const std::string& text : fake->m_Answers)
        {
            struct addrinfo* answer = (struct addrinfo*)calloc(1, sizeof(struct addrinfo));
            // Sized for the larger IPv6 structure so that either family fits, and zeroed so that
            // port and scope are 0.
            struct sockaddr_in6* storage = (struct sockaddr_in6*)calloc(1, sizeof(struct sockaddr_in6));
            if (inet_pton(AF_INET, text.c_str(), &((struct sockaddr_in*)storage)->sin_addr) == 1)
            {
                answer->ai_family = AF_INET;
                answer->ai_addrlen = sizeof(struct sockaddr_in);
                ((struct sockaddr_in*)storage)->sin_family = AF_INET;
            }
            else
            {
                // Text that is no address of either family marks the test as failed, but the node
                // is still linked as IPv6.
                EXPECT_EQ(1, inet_pton(AF_INET6, text.c_str(), &storage->sin6_addr));
                answer->ai_family = AF_INET6;
                answer->ai_addrlen = sizeof(struct sockaddr_in6);
                storage->sin6_family = AF_INET6;
            }
            answer->ai_socktype = SOCK_STREAM;
            answer->ai_addr = (struct sockaddr*)storage;
            *tail = answer;
            tail = &answer->ai_next;
        }
        return 0;
    }

    // Undoes the two allocations FakeGetAddrInfo makes per answer, so the two functions have to be
    // installed together. The next pointer is read before its node is freed, and a null list is
    // fine.
    void FakeFreeAddrInfo(struct addrinfo* list)
    {
        while (list)
        {
            struct addrinfo* next = list->ai_next;
            free(list->ai_addr);
            free(list);
            list = next;
        }
    }

    // ---------------------------------------------------------------- fake interfaces

    std::atomic<uint64_t> g_FakeNow{0};
    // Time moves only when a test stores g_FakeNow. SetUp does not reset it, so a test starts with
    // the value the previous one left.
    uint64_t FakeClock() { return g_FakeNow.load(); }

    struct FakeInterfaces
    {
        struct Entry
        {
            // Its name, address and next pointers are not usable until Link has run.
            struct ifaddrs          m_Ifa;
            std::string             m_Name;
            struct sockaddr_storage m_Addr;
        };
        std::vector<Entry> m_Entries;
        int                m_Fetches = 0;
        int                m_Frees = 0;
        // Fetches that gave no list and so need no matching free; TearDown subtracts them.
        int                m_Failures = 0;
        int                m_Errno = 0;   // non-zero: the fetch fails with it

        // Appends one record the way getifaddrs reports them: one per address, so an interface
        // appears several times under the same name. The two IP families need text; a negative
        // family makes a record whose ifa_addr is null.
        void Add(const char* name, unsigned flags, int family, const char* text = 0, const uint8_t* mac = 0)
        {
            Entry entry;
            memset(&entry.m_Ifa, 0, sizeof(entry.m_Ifa));
            memset(&entry.m_Addr, 0, sizeof(entry.m_Addr));
            entry.m_Name = name;
            entry.m_Ifa.ifa_flags = flags;
            if (family == AF_INET)
            {
                struct sockaddr_in* in = (struct sockaddr_in*)&entry.m_Addr;
                in->sin_family = AF_INET;
                inet_pton(AF_INET, text, &in->sin_addr);
            }
            else if (family == AF_INET6)
            {
                struct sockaddr_in6* in6 = (struct sockaddr_in6*)&entry.m_Addr;
                in6->sin6_family = AF_INET6;
                inet_pton(AF_INET6, text, &in6->sin6_addr);
            }
            else if (family == AF_PACKET)
            {
                struct sockaddr_ll* link = (struct sockaddr_ll*)&entry.m_Addr;
                link->sll_family = AF_PACKET;
                // A hardware address length of 0 is how a link record says that it has none.
                link->sll_halen = mac ? 6 : 0;
                if (mac)
                    memcpy(link->sll_addr, mac, 6);
            }
            // Only null or not null matters here. The real address cannot be stored yet, because
            // push_back copies this local entry and a growing vector moves the ones before it.
            entry.m_Ifa.ifa_addr = family < 0 ? 0 : (struct sockaddr*)1;   // pointed at m_Addr by Link
            m_Entries.push_back(entry);
        }

        // Sets every pointer afresh on each fetch, because entries may have moved since the last
        // one. The list points into m_Entries and m_Name, so an Add after a fetch can leave a list
        // the library still holds dangling.
        struct ifaddrs* Link()
        {
            for (size_t i = 0; i < m_Entries.size(); ++i)
            {
                m_Entries[i].m_Ifa.ifa_name = (char*)m_Entries[i].m_Name.c_str();
                if (m_Entries[i].m_Ifa.ifa_addr)
                    m_Entries[i].m_Ifa.ifa_addr = (struct sockaddr*)&m_Entries[i].m_Addr;
                m_Entries[i].m_Ifa.ifa_next = i + 1 < m_Entries.size() ? &m_Entries[i + 1].m_Ifa : 0;
            }
            return m_Entries.empty() ? 0 : &m_Entries[0].m_Ifa;
        }
    };

    FakeInterfaces* g_Interfaces = 0;

    // Fails the way getifaddrs does, with -1 and errno. A failure counts as a fetch too, so tests
    // can see that an attempt was made.
    int FakeGetIfAddrs(struct ifaddrs** list)
    {
        g_Interfaces->m_Fetches++;
        if (g_Interfaces->m_Errno != 0)
        {
            g_Interfaces->m_Failures++;
            errno = g_Interfaces->m_Errno;
            return -1;
        }
        *list = g_Interfaces->Link();
        return 0;
    }

    // The list belongs to FakeInterfaces, so nothing is released; the count only serves the
    // balance check in TearDown.
    void FakeFreeIfAddrs(struct ifaddrs*)
    {
        g_Interfaces->m_Frees++;
    }

    // Starts the socket context, and puts the system functions back (once
    // every lookup thread has ended) after each test.
    class SocketLookupTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_EQ(RESULT_OK, Initialize());
            ASSERT_EQ(RESULT_OK, Initialize());   // a second start changes nothing
            // The pointers alone change nothing: the system functions stay in place until a test
            // calls UseFakes.
            g_Fake = &m_Fake;
            g_Interfaces = &m_Interfaces;
        }

        void TearDown() override
        {
            // Has to come before the wait: a resolver call still held by m_Block would keep its
            // lookup running, and its thread uses m_Fake, which is destroyed with the fixture.
            m_Fake.m_Release = true;
            EXPECT_TRUE(qeSocketTest::WaitFor([] { return GetRunningLookupCount() == 0; }));
            // Done only when no lookup is left, so that none of them can get a list from the fake
            // and hand it to the system's free function.
            SetPlatformFunctions(0);
            EXPECT_EQ(RESULT_OK, Finalize());
            // Stopping with no context running is RESULT_OK as well. One Finalize ends the context
            // however often Initialize was called, which NoContextNoInterfaces relies on.
            EXPECT_EQ(RESULT_OK, Finalize());
            // Every list fetched went back to the function that frees it.
            EXPECT_EQ(m_Interfaces.m_Fetches - m_Interfaces.m_Failures, m_Interfaces.m_Frees);
            g_Fake = 0;
            g_Interfaces = 0;
        }

        // The fake clock only for the interface cache: lookups wait on the real one.
        void UseFakes(bool fake_clock = false)
        {
            // Starts from the current table, so the entries not replaced below keep working as
            // before.
            PlatformFunctions functions = *GetPlatformFunctions();
            functions.m_GetAddrInfo = FakeGetAddrInfo;
            functions.m_FreeAddrInfo = FakeFreeAddrInfo;
            functions.m_GetIfAddrs = FakeGetIfAddrs;
            functions.m_FreeIfAddrs = FakeFreeIfAddrs;
            if (fake_clock)
                functions.m_GetMonotonicMicros = FakeClock;
            SetPlatformFunctions(&functions);
        }

        // gtest builds a new fixture for each test, so answers and counters start fresh, unlike
        // g_FakeNow.
        FakeResolver   m_Fake;
        FakeInterfaces m_Interfaces;
    };

    // ---------------------------------------------------------------- resolution

    TEST_F(SocketLookupTest, LoopbackNamesResolve)
    {
        // Runs on the system resolver, and sends each case through both entry points, the direct
        // one and the one with a time-out.
        struct Case
        {
            const char* m_Name;
            bool        m_IPv4;
            bool        m_IPv6;
            Result      m_Result;
            const char* m_Address;   // null: either loopback address
        };
        const Case cases[] = {
            {"localhost", true, false, RESULT_OK, "127.0.0.1"},
            {"localhost", true, true, RESULT_OK, 0},
            {"127.0.0.1", true, true, RESULT_OK, "127.0.0.1"},
            {"127.0.0.1", true, false, RESULT_OK, "127.0.0.1"},
            {"::1", false, true, RESULT_OK, "::1"},
            {"::1", true, true, RESULT_OK, "::1"},
            {"localhost", false, false, RESULT_HOST_NOT_FOUND, ""},
            {"nothing-here.invalid", true, true, RESULT_HOST_NOT_FOUND, ""},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.m_Name << " ipv4=" << c.m_IPv4 << " ipv6=" << c.m_IPv6);
            for (int threaded = 0; threaded < 2; ++threaded)
            {
                Address address;
                // Filled with junk so that a failing lookup has to reset the output itself to
                // match the empty address expected in the table.
                memset(&address, 0x5A, sizeof(address));
                // A time-out of 0 with no cancel flag means waiting until the answer is there, not
                // expiring at once.
                Result result = threaded ? ResolveHostWithTimeout(c.m_Name, &address, 0, 0, c.m_IPv4, c.m_IPv6)
                                         : GetHostByName(c.m_Name, &address, c.m_IPv4, c.m_IPv6);
                EXPECT_EQ(c.m_Result, result) << ResultToString(result);
                // With both families allowed, which loopback address comes first for localhost
                // depends on the machine's configuration.
                if (!c.m_Address)
                    EXPECT_TRUE(SameAddress(MakeAddress("127.0.0.1"), address) || SameAddress(MakeAddress("::1"), address));
                else
                    EXPECT_TRUE(SameAddress(MakeAddress(c.m_Address), address));
            }
        }

        // A generous time-out that the lookup beats.
        Address address;
        int32_t cancel = 0;
        EXPECT_EQ(RESULT_OK, ResolveHostWithTimeout("127.0.0.1", &address, 60 * 1000 * 1000, &cancel, true, false));
        EXPECT_TRUE(SameAddress(MakeAddress("127.0.0.1"), address));
        // A null name is an ordinary failure on both entry points.
        EXPECT_EQ(RESULT_HOST_NOT_FOUND, GetHostByName(0, &address, true, true));
        EXPECT_EQ(RESULT_HOST_NOT_FOUND, ResolveHostWithTimeout(0, &address, 0, 0, true, true));
    }

    TEST_F(SocketLookupTest, AnswersAreFilteredByFamily)
    {
        UseFakes();
        struct Case
        {
            std::vector<std::string> m_Answers;
            bool                     m_IPv4;
            bool                     m_IPv6;
            // The family the resolver must be asked for: the single allowed one, or AF_UNSPEC when
            // both are allowed.
            int                      m_HintFamily;
            Result                   m_Result;
            const char*              m_Address;
        };
        const Case cases[] = {
            {{"127.0.0.1"}, true, false, AF_INET, RESULT_OK, "127.0.0.1"},
            {{"::1"}, false, true, AF_INET6, RESULT_OK, "::1"},
            {{"::1", "127.0.0.1"}, true, true, AF_UNSPEC, RESULT_OK, "::1"},          // the first allowed answer
            {{"127.0.0.1", "::1"}, true, true, AF_UNSPEC, RESULT_OK, "127.0.0.1"},
            {{"::1", "127.0.0.1"}, true, false, AF_INET, RESULT_OK, "127.0.0.1"},    // answers of other families are passed over
            {{"127.0.0.1"}, false, true, AF_INET6, RESULT_HOST_NOT_FOUND, ""},
            {{}, true, true, AF_UNSPEC, RESULT_HOST_NOT_FOUND, ""},                   // an empty answer
        };
        for (const Case& c : cases)
        {
            m_Fake.m_Answers = c.m_Answers;
            Address address;
            EXPECT_EQ(c.m_Result, GetHostByName("some.host", &address, c.m_IPv4, c.m_IPv6));
            EXPECT_EQ("some.host", m_Fake.m_LastName);
            EXPECT_EQ(c.m_HintFamily, m_Fake.m_LastFamily);
            EXPECT_EQ(SOCK_STREAM, m_Fake.m_LastSocketType);
            EXPECT_TRUE(SameAddress(MakeAddress(c.m_Address), address)) << c.m_Address;
        }

        // Neither family allowed: nothing to ask.
        int calls = m_Fake.m_Calls;
        Address address;
        EXPECT_EQ(RESULT_HOST_NOT_FOUND, GetHostByName("some.host", &address, false, false));
        EXPECT_EQ(calls, m_Fake.m_Calls);
    }

    // Numeric addresses are answered without the resolver (and without a
    // lookup thread); a family that is not allowed still goes to it.
    TEST_F(SocketLookupTest, NumericAddressesSkipTheResolver)
    {
        UseFakes();
        m_Fake.m_Answers = {"10.1.2.3", "fd00::5"};
        struct Case
        {
            const char* m_Name;
            bool        m_IPv4;
            bool        m_IPv6;
            const char* m_Address;
            bool        m_Asked;
        } cases[] = {
            {"127.0.0.1", true, true, "127.0.0.1", false},
            {"::1", true, true, "::1", false},
            {"192.168.7.9", true, false, "192.168.7.9", false},
            {"127.0.0.1", false, true, "fd00::5", true},
            {"some.host", true, true, "10.1.2.3", true},
        };
        for (const Case& c : cases)
        {
            int calls = m_Fake.m_Calls;
            Address address;
            EXPECT_EQ(RESULT_OK, ResolveHostWithTimeout(c.m_Name, &address, 0, 0, c.m_IPv4, c.m_IPv6)) << c.m_Name;
            EXPECT_TRUE(SameAddress(MakeAddress(c.m_Address), address)) << c.m_Name;
            EXPECT_EQ(c.m_Asked, m_Fake.m_Calls != calls) << c.m_Name;
        }
    }

    // Temporary and permanent resolver failures alike are HOST_NOT_FOUND.
    TEST_F(SocketLookupTest, EveryResolverFailureIsHostNotFound)
    {
        UseFakes();
        m_Fake.m_Answers = {"127.0.0.1"};
        // EAI_NODATA and EAI_ADDRFAMILY are GNU extensions of netdb.h, so this list ties the test
        // to such platforms.
        const int errors[] = {EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_NODATA, EAI_SYSTEM, EAI_MEMORY, EAI_ADDRFAMILY};
        for (int error : errors)
        {
            m_Fake.m_Error = error;
            for (bool threaded : {false, true})
            {
                Address address;
                Result result = threaded ? ResolveHostWithTimeout("some.host", &address, 0, 0, true, true)
                                         : GetHostByName("some.host", &address, true, true);
                EXPECT_EQ(RESULT_HOST_NOT_FOUND, result) << error << " threaded=" << threaded;
                EXPECT_TRUE(IsAddressEmpty(address));
                EXPECT_EQ(DOMAIN_MISSING, address.m_family);
            }
        }
    }

    TEST_F(SocketLookupTest, ReservedInvalidNamesNeverReachTheResolver)
    {
        struct Case
        {
            const char* m_Name;
            bool        m_Invalid;
        };
        // The rule is about the whole last label, in any letter case and with an optional final
        // dot. So notinvalid and host.invalidx do not match although they contain the word, and
        // invalid.com does not because the label is not last.
        const Case cases[] = {
            {"invalid", true}, {"INVALID", true}, {"invalid.", true}, {"host.invalid", true},
            {"a.b.Invalid.", true}, {"notinvalid", false}, {"invalid.com", false}, {"host.invalidx", false},
            {"", false}, {".", false}, {"nvalid", false}, {"localhost", false},
        };
        UseFakes();
        // The fake gives this answer for every name, so a name that is not reserved succeeds
        // exactly when it reaches the resolver.
        m_Fake.m_Answers = {"127.0.0.1"};
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.m_Invalid, IsReservedInvalidName(c.m_Name)) << c.m_Name;
            int calls = m_Fake.m_Calls;
            Address address;
            Result result = GetHostByName(c.m_Name, &address, true, true);
            EXPECT_EQ(c.m_Invalid ? RESULT_HOST_NOT_FOUND : RESULT_OK, result) << c.m_Name;
            EXPECT_EQ(c.m_Invalid ? calls : calls + 1, m_Fake.m_Calls.load()) << c.m_Name;
        }
    }

    // ---------------------------------------------------------------- threaded resolution

    TEST_F(SocketLookupTest, ThreadedLookupRunsOnItsOwnThread)
    {
        UseFakes();
        m_Fake.m_Answers = {"::1"};
        Address address;
        EXPECT_EQ(RESULT_OK, ResolveHostWithTimeout("some.host", &address, 0, 0, false, true));
        EXPECT_TRUE(SameAddress(MakeAddress("::1"), address));
        EXPECT_EQ(AF_INET6, m_Fake.m_LastFamily);
        // The name shows that the resolver ran on a thread made for the lookup and not on the
        // test's own.
        EXPECT_EQ("GetHostByName", m_Fake.m_ThreadName);
        EXPECT_GE(m_Fake.m_StackSize, 256u * 1024u);

        m_Fake.m_Error = EAI_NONAME;
        EXPECT_EQ(RESULT_HOST_NOT_FOUND, ResolveHostWithTimeout("some.host", &address, 0, 0, true, true));
        // Checked without waiting: once a lookup has delivered its result, it must already be gone
        // from the count.
        EXPECT_EQ(0, GetRunningLookupCount());
    }

    TEST_F(SocketLookupTest, AbandonedLookupsReturnTimedOutAndEndOnTheirOwn)
    {
        UseFakes();
        m_Fake.m_Answers = {"127.0.0.1"};
        m_Fake.m_Block = true;

        enum How { CANCELLED_BEFORE, CANCELLED_WHILE_WAITING, TIMED_OUT };
        for (How how : {CANCELLED_BEFORE, CANCELLED_WHILE_WAITING, TIMED_OUT})
        {
            SCOPED_TRACE(how);
            // Both flags are still true from the case before; left so, the canceller would not
            // wait for the resolver and the resolver would not block. No lookup runs here, as each
            // case ends by waiting for the count to reach 0.
            m_Fake.m_Entered = false;
            m_Fake.m_Release = false;
            int32_t cancel = how == CANCELLED_BEFORE ? 1 : 0;
            std::thread canceller;
            if (how == CANCELLED_WHILE_WAITING)
            {
                // Holds the cancel back until the resolver has been entered, so that it arrives
                // during a running lookup. The store is atomic because cancel is a plain integer
                // shared between threads.
                canceller = std::thread([&] {
                    qeSocketTest::WaitFor([&] { return m_Fake.m_Entered.load(); });
                    __atomic_store_n(&cancel, 1, __ATOMIC_RELEASE);
                });
            }
            // Measured on the real clock, since UseFakes was called without the fake one, which
            // would stand still here.
            uint64_t timeout = how == TIMED_OUT ? 20000 : 0;

            Address address;
            memset(&address, 0x5A, sizeof(address));
            EXPECT_EQ(RESULT_TIMEDOUT, ResolveHostWithTimeout("some.host", &address, timeout, how == TIMED_OUT ? 0 : &cancel, true, true));
            EXPECT_EQ(DOMAIN_MISSING, address.m_family);
            EXPECT_TRUE(IsAddressEmpty(address));
            // The thread holds references to locals of this round, and destroying a joinable
            // std::thread ends the process, so it is joined before the scope closes.
            if (canceller.joinable())
                canceller.join();

            // The helper runs on until its lookup ends, then frees its record.
            EXPECT_EQ(1, GetRunningLookupCount());
            // The count of 1 above holds for all three cases, so even a flag set before the call
            // does not keep the lookup from starting. Only this release lets it end.
            m_Fake.m_Release = true;
            EXPECT_TRUE(qeSocketTest::WaitFor([] { return GetRunningLookupCount() == 0; }));
        }
    }

    // ---------------------------------------------------------------- local address

    TEST_F(SocketLookupTest, LocalAddressOfThisHost)
    {
        Address address;
        EXPECT_EQ(RESULT_OK, GetLocalAddress(&address));
        EXPECT_TRUE(address.m_family == DOMAIN_IPV4 || address.m_family == DOMAIN_IPV6);
        EXPECT_FALSE(IsAddressEmpty(address));

        // A host name without an address falls back to "localhost", warning
        // once per process.
        char hostname[256];
        ASSERT_EQ(RESULT_OK, GetHostname(hostname, sizeof(hostname)));
        UseFakes();
        // The fake now fails for exactly the host's own name and answers any other, so the second
        // request, for localhost, succeeds.
        m_Fake.m_FailName = hostname;
        m_Fake.m_Answers = {"127.0.0.1"};
        LogCapture capture;
        for (int i = 0; i < 2; ++i)
        {
            memset(&address, 0, sizeof(address));
            EXPECT_EQ(RESULT_OK, GetLocalAddress(&address));
            EXPECT_EQ("localhost", m_Fake.m_LastName);
            EXPECT_TRUE(SameAddress(MakeAddress("127.0.0.1"), address));
        }
        std::vector<std::string> lines = capture.Take();
        // Zero lines are accepted as well: the warning comes once per process, and an earlier call
        // may already have used it up.
        EXPECT_LE(lines.size(), 1u);
        for (const std::string& line : lines)
            EXPECT_EQ(std::string("WARNING:YLIB: No IP found for local hostname ") + hostname + ". Fallbacks to localhost\n", line);
    }

    // ---------------------------------------------------------------- interfaces

    TEST_F(SocketLookupTest, InterfaceRecordsFromTheList)
    {
        const uint8_t mac_a[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
        const uint8_t mac_b[6] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
        const unsigned up = IFF_UP | IFF_RUNNING;
        std::string long_name(200, 'n');
        // All entries are added before the first fetch, because the library keeps the list and it
        // points into this vector. The loopback records must give no result.
        m_Interfaces.Add("lo", up | IFF_LOOPBACK, AF_PACKET, 0, mac_a);
        m_Interfaces.Add("lo", up | IFF_LOOPBACK, AF_INET, "127.0.0.1");
        m_Interfaces.Add("eth0", up, AF_INET, "192.0.2.10");
        // The link record of eth0 follows its IPv4 record while that of wlan0 comes first, so the
        // hardware address has to be matched by name and not by position.
        m_Interfaces.Add("eth0", up, AF_PACKET, 0, mac_a);
        m_Interfaces.Add("eth0", up, AF_INET6, "fe80::1");
        m_Interfaces.Add("wlan0", IFF_UP, AF_PACKET, 0, mac_b);
        m_Interfaces.Add("wlan0", IFF_UP, AF_INET, "192.0.2.20");
        // A second IPv4 address on one interface makes a second result, with the same flags and
        // hardware address.
        m_Interfaces.Add("wlan0", IFF_UP, AF_INET, "192.0.2.21");
        m_Interfaces.Add("tun0", up, -1);                          // no address at all
        m_Interfaces.Add("tun0", up, AF_PACKET, 0, 0);             // no hardware address
        m_Interfaces.Add("tun0", up, AF_INET, "192.0.2.30");
        m_Interfaces.Add(long_name.c_str(), up, AF_INET, "192.0.2.40");
        // With the fake clock at rest the cached list never grows old, which is why all rounds
        // below share one fetch.
        UseFakes(true);

        struct Expected
        {
            const char*    m_Name;
            uint32_t       m_Flags;
            const char*    m_Address;
            const uint8_t* m_Mac;
        };
        const uint32_t inet_up = FLAGS_UP | FLAGS_RUNNING | FLAGS_INET;
        // The twelve records reduce to five, one per IPv4 address outside loopback. wlan0 has
        // IFF_UP without IFF_RUNNING and is expected with neither FLAGS_UP nor FLAGS_RUNNING; tun0
        // lacks FLAGS_LINK because its link record has length 0.
        const Expected expected[] = {
            {"eth0", inet_up | FLAGS_LINK, "192.0.2.10", mac_a},
            {"wlan0", FLAGS_INET | FLAGS_LINK, "192.0.2.20", mac_b},
            {"wlan0", FLAGS_INET | FLAGS_LINK, "192.0.2.21", mac_b},
            {"tun0", inet_up, "192.0.2.30", 0},
            {0, inet_up, "192.0.2.40", 0},
        };
        const uint8_t no_mac[6] = {0};

        // More room than needed, an exact fit, and two that cut the list short: a capacity of 2
        // gives min(2, 5) = 2, which is eth0 and the first wlan0 address.
        for (uint32_t capacity : {8u, 5u, 2u, 1u})
        {
            SCOPED_TRACE(capacity);
            IfAddr records[8];
            memset(records, 0x77, sizeof(records));
            uint32_t count = 99;
            GetIfAddresses(records, capacity, &count);
            ASSERT_EQ(std::min(capacity, 5u), count);
            for (uint32_t i = 0; i < count; ++i)
            {
                const Expected& e = expected[i];
                // A null name stands for the 200 character one, which is expected cut to its first
                // 127.
                EXPECT_STREQ(e.m_Name ? e.m_Name : long_name.substr(0, 127).c_str(), records[i].m_Name);
                EXPECT_EQ(e.m_Flags, records[i].m_Flags);
                EXPECT_TRUE(SameAddress(MakeAddress(e.m_Address), records[i].m_Address));
                // Without a hardware address the field must be zeroed, not left with the 0x77
                // fill.
                EXPECT_EQ(0, memcmp(e.m_Mac ? e.m_Mac : no_mac, records[i].m_MacAddress, 6));
            }
            // Past the count the array is untouched.
            if (count < 8)
            {
                // Looks at the first byte of the next record only, enough to notice a record
                // written past the count.
                EXPECT_EQ(0x77, ((uint8_t*)&records[count])[0]);
            }
        }
        // All of it came from one fetch of the list.
        EXPECT_EQ(1, m_Interfaces.m_Fetches);

        // Nothing to fill: no records and no fetch.
        uint32_t count = 99;
        IfAddr record;
        GetIfAddresses(&record, 0, &count);
        EXPECT_EQ(0u, count);
        // Set again so that the 0 checked next has to come from this call.
        count = 99;
        GetIfAddresses(0, 4, &count);
        EXPECT_EQ(0u, count);
    }

    TEST_F(SocketLookupTest, InterfaceListIsCachedForOneSecond)
    {
        m_Interfaces.Add("eth0", IFF_UP | IFF_RUNNING, AF_INET, "192.0.2.10");
        UseFakes(true);
        IfAddr records[4];
        uint32_t count = 0;

        struct Step
        {
            uint64_t m_Now;
            int      m_Fetches;
        };
        const uint64_t t0 = 5000000;
        // A list fetched at t0 serves until t0 + 999999 and is replaced at t0 + 1000000. Its age
        // then counts from the new fetch: t0 + 1500000 is only 500000 later and reuses it, while
        // t0 + 2000000 brings the third fetch.
        const Step steps[] = {{t0, 1}, {t0 + 1, 1}, {t0 + 999999, 1}, {t0 + 1000000, 2}, {t0 + 1500000, 2}, {t0 + 2000000, 3}};
        for (const Step& step : steps)
        {
            g_FakeNow = step.m_Now;
            GetIfAddresses(records, 4, &count);
            EXPECT_EQ(1u, count);
            EXPECT_EQ(step.m_Fetches, m_Interfaces.m_Fetches) << step.m_Now;
        }
        EXPECT_EQ(2, m_Interfaces.m_Frees);   // each refresh let go of the list before

        // A failed fetch is logged, gives nothing, and is not retried for a second.
        m_Interfaces.m_Errno = ENOMEM;
        LogCapture capture;
        // One second after the third fetch, so the cache has run out and the fourth attempt meets
        // ENOMEM. The count of 0 shows that the old list is not served in its place.
        g_FakeNow = t0 + 3000000;
        GetIfAddresses(records, 4, &count);
        EXPECT_EQ(0u, count);
        std::vector<std::string> lines = capture.Take();
        // An assertion rather than an expectation, because lines[0] is read next.
        ASSERT_LE(1u, lines.size());
        EXPECT_EQ("ERROR:YLIB: GetAdaptersAddresses failed (" + std::to_string(ENOMEM) + ")\n", lines[0]);
        g_FakeNow = t0 + 3500000;
        GetIfAddresses(records, 4, &count);
        EXPECT_EQ(0u, count);
        EXPECT_EQ(4, m_Interfaces.m_Fetches);
        m_Interfaces.m_Errno = 0;
        // One second after the failed attempt, so the fifth fetch takes place and succeeds.
        // TearDown then expects 5 - 1 = 4 frees.
        g_FakeNow = t0 + 4000000;
        GetIfAddresses(records, 4, &count);
        EXPECT_EQ(1u, count);
        EXPECT_EQ(5, m_Interfaces.m_Fetches);
    }

    TEST_F(SocketLookupTest, NoContextNoInterfaces)
    {
        m_Interfaces.Add("eth0", IFF_UP | IFF_RUNNING, AF_INET, "192.0.2.10");
        UseFakes(true);
        // A single stop is enough although SetUp started twice. The call that follows must still
        // write its count, replacing the 99, and must not touch the list.
        ASSERT_EQ(RESULT_OK, Finalize());
        IfAddr records[2];
        uint32_t count = 99;
        GetIfAddresses(records, 2, &count);
        EXPECT_EQ(0u, count);
        EXPECT_EQ(0, m_Interfaces.m_Fetches);
        // The same query works again after a restart, without UseFakes being called a second time.
        ASSERT_EQ(RESULT_OK, Initialize());
        GetIfAddresses(records, 2, &count);
        EXPECT_EQ(1u, count);
    }

    TEST_F(SocketLookupTest, InterfacesOfThisMachine)
    {
        // What the machine has is unknown, and an empty result passes too, so only rules that hold
        // for every record are checked.
        IfAddr records[64];
        uint32_t count = 0;
        GetIfAddresses(records, 64, &count);
        for (uint32_t i = 0; i < count; ++i)
        {
            SCOPED_TRACE(records[i].m_Name);
            // A terminator has to lie inside the field, even for a name that was cut.
            EXPECT_LT(strlen(records[i].m_Name), sizeof(records[i].m_Name));
            EXPECT_GT(strlen(records[i].m_Name), 0u);
            EXPECT_TRUE(records[i].m_Flags & FLAGS_INET);
            EXPECT_EQ(DOMAIN_IPV4, records[i].m_Address.m_family);
            // Loopback interfaces are left out.
            EXPECT_NE(127u, ntohl(records[i].m_Address.m_address[3]) >> 24);
        }
    }
}
