// The socket context and the machine's interface list. The list behind
// GetIfAddresses is the platform's getifaddrs(3) answer, kept for a second so
// frequent queries do not walk the kernel's tables each time.
#include <qesdk/ylib/socket.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/mutex.h>

#include "ylib/dstrings.h"
#include "ylib/socket_private.h"

#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

namespace qeSocket
{
    // How long a fetched interface list is served from the cache.
    static const uint64_t IFADDR_CACHE_LIFETIME = 1000000;

    // One per process, between Initialize and Finalize.
    struct Context
    {
        qeMutex::Mutex   m_IfAddrCacheMutex;
        struct ifaddrs*  m_IfAddrs;                          // the cached list, null when none
        void           (*m_FreeIfAddrs)(struct ifaddrs*);    // frees m_IfAddrs (the allocator's own)
        uint64_t         m_IfAddrsFreshUntil;                // monotonic us; at or after it the list is fetched again
        bool             m_IfAddrsValid;                     // the last fetch succeeded
    };

    static Context* g_Context = 0;

    // Under m_IfAddrCacheMutex.
    static void FreeCachedList(Context* context)
    {
        if (context->m_IfAddrs)
            context->m_FreeIfAddrs(context->m_IfAddrs);
        context->m_IfAddrs = 0;
        context->m_FreeIfAddrs = 0;
        context->m_IfAddrsValid = false;
    }

    Result Initialize()
    {
        // Nothing to start on this platform: the context is all there is.
        if (g_Context)
            return RESULT_OK;
        Context* context = (Context*)calloc(1, sizeof(Context));
        if (!context)
            return RESULT_UNKNOWN;
        context->m_IfAddrCacheMutex = qeMutex::Create();
        g_Context = context;
        return RESULT_OK;
    }

    Result Finalize()
    {
        Context* context = g_Context;
        if (!context)
            return RESULT_OK;
        g_Context = 0;
        FreeCachedList(context);
        qeMutex::Destroy(context->m_IfAddrCacheMutex);
        free(context);
        return RESULT_OK;
    }

    void DropIfAddrCache()
    {
        Context* context = g_Context;
        if (!context)
            return;
        QE_MUTEX_SCOPED_LOCK(context->m_IfAddrCacheMutex);
        FreeCachedList(context);
        context->m_IfAddrsFreshUntil = 0;
    }

    // The hardware address of the named interface: its AF_PACKET entry.
    static bool FindMacAddress(const struct ifaddrs* list, const char* name, uint8_t mac[6])
    {
        for (const struct ifaddrs* entry = list; entry; entry = entry->ifa_next)
        {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || !entry->ifa_name)
                continue;
            if (strcmp(entry->ifa_name, name) != 0)
                continue;
            const struct sockaddr_ll* link = (const struct sockaddr_ll*)entry->ifa_addr;
            if (link->sll_halen < 6)
                return false;
            memcpy(mac, link->sll_addr, 6);
            return true;
        }
        return false;
    }

    void GetIfAddresses(IfAddr* addresses, uint32_t addresses_count, uint32_t* count)
    {
        *count = 0;
        Context* context = g_Context;
        if (!addresses || addresses_count == 0 || !context)
            return;

        QE_ASSERT(context->m_IfAddrCacheMutex);
        QE_MUTEX_SCOPED_LOCK(context->m_IfAddrCacheMutex);

        const PlatformFunctions* platform = GetPlatformFunctions();
        uint64_t now = platform->m_GetMonotonicMicros();
        if (now >= context->m_IfAddrsFreshUntil)
        {
            FreeCachedList(context);
            struct ifaddrs* list = 0;
            if (platform->m_GetIfAddrs(&list) == 0)
            {
                context->m_IfAddrs = list;
                context->m_FreeIfAddrs = platform->m_FreeIfAddrs;
                context->m_IfAddrsValid = true;
            }
            else
            {
                qeLogError("GetAdaptersAddresses failed (%d)\n", errno);
            }
            context->m_IfAddrsFreshUntil = now + IFADDR_CACHE_LIFETIME;
        }
        if (!context->m_IfAddrsValid)
            return;

        for (const struct ifaddrs* entry = context->m_IfAddrs; entry; entry = entry->ifa_next)
        {
            if (*count >= addresses_count)
                break;
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name)
                continue;
            if (entry->ifa_flags & IFF_LOOPBACK)
                continue;

            IfAddr* out = &addresses[*count];
            memset(out, 0, sizeof(*out));
            qeStrCopy(out->m_Name, entry->ifa_name, sizeof(out->m_Name));
            // IFF_RUNNING is the kernel's operational state of the link.
            if ((entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING))
                out->m_Flags |= FLAGS_UP | FLAGS_RUNNING;
            const struct sockaddr_in* in = (const struct sockaddr_in*)entry->ifa_addr;
            out->m_Address.m_family = DOMAIN_IPV4;
            out->m_Address.m_address[3] = in->sin_addr.s_addr;
            out->m_Flags |= FLAGS_INET;
            if (FindMacAddress(context->m_IfAddrs, entry->ifa_name, out->m_MacAddress))
                out->m_Flags |= FLAGS_LINK;
            ++*count;
        }
    }
}
