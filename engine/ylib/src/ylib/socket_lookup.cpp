// Host names: the machine's name and address, resolution on the calling
// thread, and resolution on a helper thread with a time-out and a cancel flag.
#include <qesdk/ylib/socket.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/thread.h>
#include <qesdk/ylib/time.h>

#include "ylib/dstrings.h"
#include "ylib/socket_private.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace qeSocket
{
    // Stack of a "GetHostByName" thread; the resolver needs little more.
    static const uint32_t LOOKUP_THREAD_STACK_SIZE = 256 * 1024;
    // How often the waiter looks at the lookup and the cancel flag.
    static const uint32_t LOOKUP_POLL_INTERVAL = 2000;

    static std::atomic<int32_t> g_RunningLookups(0);
    static std::atomic<bool>    g_LocalhostFallbackWarned(false);

    int32_t GetRunningLookupCount()
    {
        return g_RunningLookups.load();
    }

    // ---------------------------------------------------------------- host name

    Result GetHostname(char* hostname, int32_t hostname_length)
    {
        if (!hostname || hostname_length <= 0)
            return RESULT_FAULT;
        // Read into a buffer that always fits, so a short caller buffer gets a
        // terminated (cut) name and FAULT rather than an unterminated one.
        char name[HOST_NAME_MAX + 1];
        if (gethostname(name, sizeof(name)) != 0)
        {
            hostname[0] = 0;
            return QE_SOCKET_NATIVE_TO_RESULT(errno);
        }
        name[sizeof(name) - 1] = 0;
        size_t length = qeStrCopy(hostname, name, (size_t)hostname_length);
        if (length >= (size_t)hostname_length)
            return RESULT_FAULT;
        return RESULT_OK;
    }

    // ---------------------------------------------------------------- resolution

    bool IsReservedInvalidName(const char* name)
    {
        static const char SUFFIX[] = "invalid";
        const size_t suffix_length = sizeof(SUFFIX) - 1;
        size_t length = strlen(name);
        if (length > 0 && name[length - 1] == '.')
            --length;
        if (length < suffix_length)
            return false;
        const char* label = name + length - suffix_length;
        if (strncasecmp(label, SUFFIX, suffix_length) != 0)
            return false;
        return label == name || label[-1] == '.';
    }

    Result GetHostByName(const char* name, Address* address, bool ipv4, bool ipv6)
    {
        InitAddress(address);
        if (!name || (!ipv4 && !ipv6))
            return RESULT_HOST_NOT_FOUND;
        // Names under the reserved "invalid" domain never resolve; they are
        // answered here so no query leaves the machine for them.
        if (IsReservedInvalidName(name))
            return RESULT_HOST_NOT_FOUND;

        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_UNSPEC;
        if (ipv4 && !ipv6)
            hints.ai_family = AF_INET;
        else if (ipv6 && !ipv4)
            hints.ai_family = AF_INET6;
        hints.ai_socktype = SOCK_STREAM;

        const PlatformFunctions* platform = GetPlatformFunctions();
        struct addrinfo* answers = 0;
        // Every resolver failure, temporary or not, reads as a name that does
        // not resolve: callers test for HOST_NOT_FOUND alone.
        int error = platform->m_GetAddrInfo(name, 0, &hints, &answers);
        if (error != 0)
            return RESULT_HOST_NOT_FOUND;
        if (!answers)
            return RESULT_HOST_NOT_FOUND;

        Result result = RESULT_HOST_NOT_FOUND;
        for (const struct addrinfo* answer = answers; answer; answer = answer->ai_next)
        {
            if (!answer->ai_addr)
                continue;
            if (ipv4 && answer->ai_family == AF_INET && answer->ai_addrlen >= sizeof(struct sockaddr_in))
            {
                const struct sockaddr_in* in = (const struct sockaddr_in*)answer->ai_addr;
                address->m_family = DOMAIN_IPV4;
                address->m_address[3] = in->sin_addr.s_addr;
                result = RESULT_OK;
                break;
            }
            if (ipv6 && answer->ai_family == AF_INET6 && answer->ai_addrlen >= sizeof(struct sockaddr_in6))
            {
                const struct sockaddr_in6* in6 = (const struct sockaddr_in6*)answer->ai_addr;
                address->m_family = DOMAIN_IPV6;
                memcpy(address->m_address, &in6->sin6_addr, sizeof(address->m_address));
                result = RESULT_OK;
                break;
            }
        }
        platform->m_FreeAddrInfo(answers);
        return result;
    }

    Result GetLocalAddress(Address* address)
    {
        char hostname[256];
        Result result = GetHostname(hostname, sizeof(hostname));
        if (result != RESULT_OK)
        {
            InitAddress(address);
            return result;
        }
        if (GetHostByName(hostname, address, true, true) != RESULT_OK)
        {
            if (!g_LocalhostFallbackWarned.exchange(true))
                qeLogWarning("No IP found for local hostname %s. Fallbacks to localhost", hostname);
            GetHostByName("localhost", address, true, true);
        }
        return RESULT_OK;
    }

    // ---------------------------------------------------------------- threaded resolution

    // Shared by the waiter and the lookup thread. Whichever side raises
    // m_State second frees it: the waiter after joining, or the thread itself
    // once the waiter has given up.
    struct LookupRecord
    {
        std::atomic<int32_t> m_State;
        char*                m_Name;
        Address              m_Address;
        Result               m_Result;
        bool                 m_IPv4;
        bool                 m_IPv6;
    };

    static void DeleteLookupRecord(LookupRecord* record)
    {
        free(record->m_Name);
        delete record;
    }

    static void LookupThread(void* arg)
    {
        LookupRecord* record = (LookupRecord*)arg;
        record->m_Result = GetHostByName(record->m_Name, &record->m_Address, record->m_IPv4, record->m_IPv6);
        if (record->m_State.fetch_add(1) == 1)
            DeleteLookupRecord(record);
        g_RunningLookups.fetch_sub(1);
    }

    // A name that is already a numeric address of an allowed family: the
    // answer the resolver would give, without asking it.
    static bool ParseNumericAddress(const char* name, Address* address, bool ipv4, bool ipv6)
    {
        struct in_addr in;
        if (ipv4 && inet_pton(AF_INET, name, &in) == 1)
        {
            address->m_family = DOMAIN_IPV4;
            address->m_address[3] = in.s_addr;
            return true;
        }
        struct in6_addr in6;
        if (ipv6 && inet_pton(AF_INET6, name, &in6) == 1)
        {
            address->m_family = DOMAIN_IPV6;
            memcpy(address->m_address, &in6, sizeof(address->m_address));
            return true;
        }
        return false;
    }

    Result ResolveHostWithTimeout(const char* name, Address* address, uint64_t timeout, int32_t* cancel_flag, bool ipv4, bool ipv6)
    {
        InitAddress(address);
        if (!name)
            return RESULT_HOST_NOT_FOUND;
        // Every connection dials through here: a numeric address must not
        // cost a lookup thread.
        if (ParseNumericAddress(name, address, ipv4, ipv6))
            return RESULT_OK;

        LookupRecord* record = new LookupRecord;
        record->m_State.store(0);
        record->m_Name = strdup(name);
        InitAddress(&record->m_Address);
        record->m_Result = RESULT_HOST_NOT_FOUND;
        record->m_IPv4 = ipv4;
        record->m_IPv6 = ipv6;
        if (!record->m_Name)
        {
            delete record;
            return RESULT_NOBUFS;
        }

        g_RunningLookups.fetch_add(1);
        qeThread::Thread thread = qeThread::Create(LookupThread, LOOKUP_THREAD_STACK_SIZE, record, "GetHostByName");

        const PlatformFunctions* platform = GetPlatformFunctions();
        uint64_t start = platform->m_GetMonotonicMicros();
        // A time-out too large to add to the clock is as good as none.
        bool has_deadline = timeout != 0 && timeout <= UINT64_MAX - start;
        uint64_t deadline = has_deadline ? start + timeout : 0;
        while (!has_deadline || platform->m_GetMonotonicMicros() < deadline)
        {
            if (record->m_State.load() == 1)
                break;
            if (cancel_flag && __atomic_load_n(cancel_flag, __ATOMIC_ACQUIRE) != 0)
                break;
            qeTime::Sleep(LOOKUP_POLL_INTERVAL);
        }

        if (record->m_State.fetch_add(1) == 0)
        {
            // Still resolving: the thread frees the record when it is done.
            qeThread::Detach(thread);
            return RESULT_TIMEDOUT;
        }

        qeThread::Join(thread);
        *address = record->m_Address;
        Result result = record->m_Result;
        DeleteLookupRecord(record);
        return result;
    }
}
