// Message sockets, addresses, posting and dispatch.
//
// Locking: one spin lock guards the socket table and every socket's reference
// count. Each socket's queue lock (a short spin lock of its own) guards its
// queue and its pages; it is held for a few dozen instructions at a time (a
// bump allocation, one copy of the payload and two pointer updates), so a post
// costs one atomic read-modify-write and never enters the kernel for it. The
// socket's mutex and condition variable serve only the sleep of a blocking
// dispatch on an empty queue. Lock order: the socket mutex before the queue
// lock, and the queue lock before the table lock; nobody takes a queue lock
// while holding the table lock. No callback (dispatch or destroy) ever runs
// under any of them, so callbacks may post, create and destroy sockets freely.
//
// Socket records are heap blocks that the table points to, so a record stays
// at one address while a post or dispatch holds it, also after DestroySocket
// took it out of the table. The last holder to release it retires it: its
// messages' destroy callbacks run, its name and pages are freed, and the shell
// is kept for reuse (see the post cache below).
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/condition_variable.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/memory.h>
#include <qesdk/ylib/mutex.h>
#include <qesdk/ylib/spinlock.h>
#include "ylib/dstrings.h"
#include "ylib/profile.h"

#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace qeMessage
{
    // 4096 bytes of message records, then the page's bookkeeping.
    struct MessagePage
    {
        alignas(16) uint8_t m_Data[QE_MESSAGE_PAGE_SIZE];
        uint32_t            m_Used;
        MessagePage*        m_Next;
    };

    struct MessageSocket
    {
        uint32_t                               m_RefCount;     // registration + every post or dispatch that holds the record beyond its queue lock
        int32_t                                m_QueueLock;    // 0 free, 1 held; see LockQueue
        HSocket                                m_NameHash;     // written under m_QueueLock (lock-free posters read it there)
        Message*                               m_Header;       // queue head
        Message*                               m_Tail;
        char*                                  m_Name;
        qeMutex::Mutex                         m_Mutex;        // held by a blocking dispatcher around its wait, and by whoever wakes it
        qeConditionVariable::ConditionVariable m_Condition;    // signalled when a message arrives in an empty queue that a dispatcher waits on
        MessagePage*                           m_CurrentPage;
        MessagePage*                           m_FreePages;
        MessagePage*                           m_FullPages;
        uint32_t                               m_Waiters;      // dispatchers about to wait or waiting; changed under m_Mutex and m_QueueLock
        bool                                   m_Unregistered; // set under m_Mutex and m_QueueLock by DestroySocket; nobody can post any more
        MessageSocket*                         m_NextFree;     // link in the record free list
    };

    static const uint32_t SOCKET_TABLE_BUCKETS = 256;
    static const uint32_t SOCKET_TABLE_CAPACITY = 256;
    static const uint32_t SOCKET_CACHE_SIZE = 1024;  // power of two
    // Socket parts of text addresses are limited so callers can copy them into
    // fixed buffers.
    static const uint32_t MAX_URL_SOCKET_LENGTH = 63;
    static const uint32_t DISPATCH_SCOPE_NAME_SIZE = 128;

    typedef qeHashTable<uint64_t, MessageSocket*> SocketTable;

    // The table and its lock. g_SocketTable is null before the first CreateSocket
    // and after process exit tore the system down.
    static qeSpinLock::SpinLock g_SocketTableLock = 0;
    static SocketTable*         g_SocketTable = 0;
    static int32_t              g_TornDown = 0;
    static int32_t              g_FailPageAllocation = 0;
    static qeProfile::HProperty g_MessagesProperty = qeProfile::INVALID_PROPERTY;

    // Posting is the hot path, and the table lock plus a reference count cost
    // more than the copy itself. So posts first look in a lock-free cache in
    // front of the table and pin the record by its queue lock alone:
    //  - Socket record shells (with their locks and condition variable) are
    //    never returned to the heap: a record whose last holder let go goes to
    //    g_FreeRecords (under the table lock) and is reused by a later
    //    CreateSocket. A stale pointer read from the cache therefore always
    //    points at a live shell with a working queue lock.
    //  - A cache slot (chosen by the handle's bits) holds a registered record or
    //    null; it is set after the table Put and cleared together with the
    //    table Erase, both under the table lock.
    //  - A poster loads the slot, takes the record's queue lock, and uses the
    //    record only when the slot still holds it and its m_NameHash is the
    //    handle. DestroySocket clears the slot before it takes the queue lock,
    //    so a poster that passes the check holds the queue lock before
    //    DestroySocket does, and the record cannot be retired under it.
    // Anything else (empty or foreign slot) takes the table path.
    static MessageSocket*       g_SocketCache[SOCKET_CACHE_SIZE];
    static MessageSocket*       g_FreeRecords = 0;

    static uint32_t CacheSlot(HSocket socket)
    {
        return (uint32_t)(socket ^ (socket >> 32)) & (SOCKET_CACHE_SIZE - 1);
    }

    // Frees the table's storage at process exit. Registered sockets are left
    // alone: other threads or later exit code may still hold them.
    struct SocketTableTeardown
    {
        constexpr SocketTableTeardown() {}
        ~SocketTableTeardown()
        {
            __atomic_store_n(&g_TornDown, 1, __ATOMIC_SEQ_CST);
            qeSpinLock::ScopedLock lock(&g_SocketTableLock);
            if (g_SocketTable)
            {
                delete g_SocketTable;
                g_SocketTable = 0;
            }
        }
    };
    static SocketTableTeardown g_SocketTableTeardown;

    static bool IsTornDown()
    {
        return __atomic_load_n(&g_TornDown, __ATOMIC_SEQ_CST) != 0;
    }

    static inline void CpuRelax()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        __asm__ __volatile__("yield");
#endif
    }

    static void LockQueueContended(MessageSocket* s)
    {
        // The holder is inside a few dozen instructions unless it was preempted
        // there; spin a little, then give the processor away between tries.
        for (uint32_t spins = 0;; ++spins)
        {
            if (__atomic_load_n(&s->m_QueueLock, __ATOMIC_RELAXED) == 0 &&
                __atomic_exchange_n(&s->m_QueueLock, 1, __ATOMIC_ACQUIRE) == 0)
                return;
            if (spins < 64)
                CpuRelax();
            else
                sched_yield();
        }
    }

    // The queue lock: one exchange to take it, a plain release store to let go.
    static inline void LockQueue(MessageSocket* s)
    {
        if (__atomic_exchange_n(&s->m_QueueLock, 1, __ATOMIC_ACQUIRE) != 0)
            LockQueueContended(s);
    }

    static inline void UnlockQueue(MessageSocket* s)
    {
        __atomic_store_n(&s->m_QueueLock, 0, __ATOMIC_RELEASE);
    }

    static void FreePageList(MessagePage* page)
    {
        while (page)
        {
            MessagePage* next = page->m_Next;
            qeMemory::AlignedFree(page);
            page = next;
        }
    }

    // A record shell from the free list, or a new one; null without memory.
    static MessageSocket* NewSocketRecord()
    {
        MessageSocket* s;
        {
            qeSpinLock::ScopedLock lock(&g_SocketTableLock);
            s = g_FreeRecords;
            if (s)
                g_FreeRecords = s->m_NextFree;
        }
        if (s)
            return s;
        s = (MessageSocket*)calloc(1, sizeof(MessageSocket));
        if (!s)
            return 0;
        s->m_Mutex = qeMutex::Create();
        s->m_Condition = qeConditionVariable::Create();
        s->m_Unregistered = true;
        return s;
    }

    // Retires a socket that nobody holds any more. Queued messages are not
    // delivered; only their destroy callbacks run. The name and all pages are
    // freed; the shell goes back to the free list (see the cache above). A
    // poster may still take the shell's queue lock to check it, so m_NameHash
    // and the lock are left alone here.
    static void DeleteSocketRecord(MessageSocket* s)
    {
        for (Message* message = s->m_Header; message;)
        {
            Message* next = message->m_Next;
            if (message->m_DestroyCallback)
                message->m_DestroyCallback(message);
            message = next;
        }
        s->m_Header = 0;
        s->m_Tail = 0;
        if (s->m_CurrentPage)
            qeMemory::AlignedFree(s->m_CurrentPage);
        FreePageList(s->m_FreePages);
        FreePageList(s->m_FullPages);
        s->m_CurrentPage = 0;
        s->m_FreePages = 0;
        s->m_FullPages = 0;
        free(s->m_Name);
        s->m_Name = 0;

        qeSpinLock::ScopedLock lock(&g_SocketTableLock);
        s->m_NextFree = g_FreeRecords;
        g_FreeRecords = s;
    }

    // The table path of AcquireAndLockSocket, for a socket that is not in the
    // cache (its slot belongs to another socket): the record is held by a
    // reference instead. The queue lock is never taken under the table lock.
    static __attribute__((noinline)) MessageSocket* ReferenceAndLockSocket(HSocket socket, bool* out_referenced)
    {
        MessageSocket* s;
        {
            qeSpinLock::ScopedLock lock(&g_SocketTableLock);
            if (!g_SocketTable)
                return 0;
            MessageSocket** entry = g_SocketTable->Get(socket);
            if (!entry)
                return 0;
            s = *entry;
            QE_ASSERT(s->m_RefCount >= 1);
            ++s->m_RefCount;
        }
        *out_referenced = true;
        LockQueue(s);
        return s;
    }

    // Finds the socket of a post and takes its queue lock; null when torn down
    // or unknown. *out_referenced tells whether a reference was taken (release
    // it after unlocking). Without a reference the held queue lock pins the
    // record: DestroySocket takes the queue lock after unregistering and before
    // it lets go of the registration's reference.
    static inline __attribute__((always_inline)) MessageSocket* AcquireAndLockSocket(HSocket socket, bool* out_referenced)
    {
        if (IsTornDown())
            return 0;

        MessageSocket** slot = &g_SocketCache[CacheSlot(socket)];
        MessageSocket* s = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        if (s)
        {
            LockQueue(s);
            if (__atomic_load_n(slot, __ATOMIC_RELAXED) == s && s->m_NameHash == socket)
            {
                *out_referenced = false;
                return s;
            }
            UnlockQueue(s);
        }
        return ReferenceAndLockSocket(socket, out_referenced);
    }

    // Turns the pin of a held queue lock into a reference, so the record stays
    // alive after the queue lock is let go. The record is registered (or
    // referenced) while its queue lock is held, so the count is at least 1.
    static void ReferenceLockedSocket(MessageSocket* s)
    {
        qeSpinLock::ScopedLock lock(&g_SocketTableLock);
        QE_ASSERT(s->m_RefCount >= 1);
        ++s->m_RefCount;
    }

    static void ReleaseSocket(MessageSocket* s)
    {
        bool last;
        {
            qeSpinLock::ScopedLock lock(&g_SocketTableLock);
            QE_ASSERT(s->m_RefCount >= 1);
            last = --s->m_RefCount == 0;
        }
        if (last)
            DeleteSocketRecord(s);
    }

    bool IsSocketNameValid(const char* name)
    {
        if (name == 0 || name[0] == 0)
            return false;
        return strpbrk(name, "#:") == 0;
    }

    Result CreateSocket(const char* name, HSocket* out_socket)
    {
        if (IsTornDown())
            return RESULT_NO_ROOM;
        if (!IsSocketNameValid(name))
            return RESULT_BAD_SOCKET_NAME;

        HSocket hash = qeHashString64(name);

        // The record is prepared before the table lock is taken: the lock is a
        // spin lock and must only cover the table update.
        char* name_copy = strdup(name);
        MessageSocket* s = name_copy ? NewSocketRecord() : 0;
        if (!s)
        {
            free(name_copy);
            return RESULT_NO_ROOM;
        }
        LockQueue(s);
        s->m_RefCount = 1;
        s->m_NameHash = hash;
        s->m_Header = 0;
        s->m_Tail = 0;
        s->m_Name = name_copy;
        s->m_CurrentPage = 0;
        s->m_FreePages = 0;
        s->m_FullPages = 0;
        s->m_Waiters = 0;
        s->m_Unregistered = false;
        s->m_NextFree = 0;
        UnlockQueue(s);

        Result result = RESULT_OK;
        {
            qeSpinLock::ScopedLock lock(&g_SocketTableLock);
            if (IsTornDown())
            {
                result = RESULT_NO_ROOM;
            }
            else
            {
                if (!g_SocketTable)
                {
                    g_SocketTable = new SocketTable();
                    g_SocketTable->SetCapacity(SOCKET_TABLE_BUCKETS, SOCKET_TABLE_CAPACITY);
                    qeProfile::RegisterGroupProperty("rmtp_Message");
                    g_MessagesProperty = qeProfile::RegisterUIntProperty("rmtp_Messages");
                }
                if (g_SocketTable->Full())
                {
                    result = RESULT_NO_ROOM;
                }
                else if (g_SocketTable->Get(hash))
                {
                    result = RESULT_SOCKET_ALREADY_EXISTS;
                }
                else
                {
                    g_SocketTable->Put(hash, s);
                    __atomic_store_n(&g_SocketCache[CacheSlot(hash)], s, __ATOMIC_RELEASE);
                }
            }
        }

        if (result != RESULT_OK)
        {
            DeleteSocketRecord(s);
            return result;
        }

        if (out_socket)
            *out_socket = hash;
        return RESULT_OK;
    }

    Result DestroySocket(HSocket socket)
    {
        MessageSocket* s = 0;
        {
            qeSpinLock::ScopedLock lock(&g_SocketTableLock);
            MessageSocket** entry = g_SocketTable ? g_SocketTable->Get(socket) : 0;
            if (!entry)
                return RESULT_UNKNOWN_SOCKET;
            s = *entry;
            g_SocketTable->Erase(socket);
            MessageSocket** slot = &g_SocketCache[CacheSlot(socket)];
            if (__atomic_load_n(slot, __ATOMIC_RELAXED) == s)
                __atomic_store_n(slot, (MessageSocket*)0, __ATOMIC_SEQ_CST);
        }

        // The registration's reference is still ours, so the record is alive.
        // Taking the queue lock also waits out a post that pinned the record by
        // it (see AcquireAndLockSocket) before the reference can go. Wake a
        // dispatcher blocked on the socket: nothing can be posted to it any
        // more, and it must not sleep on a socket that is gone. The flag is set
        // under the mutex, so a dispatcher either sees it before it waits or is
        // already waiting when the broadcast comes.
        qeMutex::Lock(s->m_Mutex);
        LockQueue(s);
        s->m_Unregistered = true;
        UnlockQueue(s);
        qeConditionVariable::Broadcast(s->m_Condition);
        qeMutex::Unlock(s->m_Mutex);

        ReleaseSocket(s);
        return RESULT_OK;
    }

    Result GetSocket(const char* name, HSocket* out_socket)
    {
        QE_PROFILE_SCOPE("GetSocket");
        if (!IsSocketNameValid(name))
            return RESULT_BAD_SOCKET_NAME;
        HSocket hash = qeHashString64(name);
        if (out_socket)
            *out_socket = hash;
        return SocketExists(hash) ? RESULT_OK : RESULT_VALID_NAME_UNKNOWN_SOCKET;
    }

    bool SocketExists(HSocket socket)
    {
        if (socket == 0)
            return false;
        qeSpinLock::ScopedLock lock(&g_SocketTableLock);
        return g_SocketTable && g_SocketTable->Get(socket) != 0;
    }

    const char* GetSocketName(HSocket socket)
    {
        qeSpinLock::ScopedLock lock(&g_SocketTableLock);
        MessageSocket** entry = g_SocketTable ? g_SocketTable->Get(socket) : 0;
        return entry ? (*entry)->m_Name : 0;
    }

    HSocket FindSocket(HSocket socket)
    {
        return SocketExists(socket) ? socket : 0;
    }

    Result SplitURLString(const char* text, StringURL* out)
    {
        memset(out, 0, sizeof(*out));
        if (text == 0)
            return RESULT_OK;

        size_t length = strlen(text);
        if (length > 0xffffffffu)
            return RESULT_BAD_URL;

        const char* colon = 0;
        const char* hash = 0;
        for (const char* c = text; *c; ++c)
        {
            if (*c == '#')
            {
                if (hash)
                    return RESULT_BAD_URL;
                hash = c;
            }
            else if (*c == ':')
            {
                if (hash || colon)
                    return RESULT_BAD_URL;
                colon = c;
            }
        }

        const char* path = text;
        if (colon)
        {
            if ((uint32_t)(colon - text) > MAX_URL_SOCKET_LENGTH)
                return RESULT_BAD_URL;
            out->m_Socket = text;
            out->m_SocketSize = (uint32_t)(colon - text);
            path = colon + 1;
        }

        const char* end = text + length;
        out->m_Path = path;
        if (hash)
        {
            out->m_PathSize = (uint32_t)(hash - path);
            out->m_Fragment = hash + 1;
            out->m_FragmentSize = (uint32_t)(end - (hash + 1));
        }
        else
        {
            out->m_PathSize = (uint32_t)(end - path);
        }
        return RESULT_OK;
    }

    void ClearURL(URL* url)
    {
        memset(url, 0, sizeof(*url));
    }

    HSocket GetSocket(const URL* out_url)
    {
        QE_ASSERT(out_url->_reserved == 0);
        return out_url->m_Socket;
    }

    void SetSocket(URL* out_url, HSocket socket)
    {
        QE_ASSERT(out_url->_reserved == 0);
        out_url->m_Socket = socket;
    }

    uint64_t GetPath(const URL* out_url)
    {
        QE_ASSERT(out_url->_reserved == 0);
        return out_url->m_Path;
    }

    void SetPath(URL* out_url, uint64_t path)
    {
        QE_ASSERT(out_url->_reserved == 0);
        out_url->m_Path = path;
    }

    uint64_t GetFragment(const URL* out_url)
    {
        QE_ASSERT(out_url->_reserved == 0);
        return out_url->m_Fragment;
    }

    void SetFragment(URL* out_url, uint64_t fragment)
    {
        QE_ASSERT(out_url->_reserved == 0);
        out_url->m_Fragment = fragment;
    }

    static MessagePage* AllocPage()
    {
        if (__atomic_load_n(&g_FailPageAllocation, __ATOMIC_RELAXED))
            return 0;
        void* block = 0;
        if (qeMemory::AlignedMalloc(&block, 16, sizeof(MessagePage)) != qeMemory::RESULT_OK)
            return 0;
        return (MessagePage*)block;
    }

    // Makes a page with room for a record of record_size bytes current and
    // returns it: a page from the free list, or a new one. New pages are
    // allocated outside the queue lock, so a dispatcher never waits on the
    // heap; the record is held by a reference meanwhile (the queue lock alone
    // pins it only while it is held). Null, with nothing changed, when no page
    // memory is left. Called and returns with the queue lock held.
    static __attribute__((noinline)) MessagePage* NextPage(MessageSocket* s, uint32_t record_size, bool* referenced)
    {
        MessagePage* page = s->m_FreePages;
        if (page)
        {
            s->m_FreePages = page->m_Next;
        }
        else
        {
            if (!*referenced)
            {
                ReferenceLockedSocket(s);
                *referenced = true;
            }
            UnlockQueue(s);
            page = AllocPage();
            LockQueue(s);
            if (!page)
                return 0;
            MessagePage* current = s->m_CurrentPage;
            if (current && QE_MESSAGE_PAGE_SIZE - current->m_Used >= record_size)
            {
                // Another post switched pages meanwhile and left room: keep the
                // new page for later.
                page->m_Next = s->m_FreePages;
                s->m_FreePages = page;
                return current;
            }
        }
        if (s->m_CurrentPage)
        {
            s->m_CurrentPage->m_Next = s->m_FullPages;
            s->m_FullPages = s->m_CurrentPage;
        }
        page->m_Used = 0;
        page->m_Next = 0;
        s->m_CurrentPage = page;
        return page;
    }

    // Wakes a dispatcher that waits on the socket; the queue lock is held on
    // entry and let go here. The waiter holds the mutex from its check of the
    // queue until its wait releases it, so the signal cannot fall between the
    // two.
    static __attribute__((noinline)) void UnlockAndWake(MessageSocket* s, bool* referenced)
    {
        if (!*referenced)
        {
            ReferenceLockedSocket(s);
            *referenced = true;
        }
        UnlockQueue(s);
        qeMutex::Lock(s->m_Mutex);
        qeConditionVariable::Signal(s->m_Condition);
        qeMutex::Unlock(s->m_Mutex);
    }

    Result Post(const URL* sender, const URL* receiver, uint64_t message_id, uint64_t user_data1, uint64_t user_data2,
                const qeYDF::MessageDescriptor* descriptor, const void* message_data, uint32_t message_data_size,
                MessageDestroyCallback destroy_callback)
    {
        QE_PROFILE_SCOPE("Post");
        if (receiver == 0)
            return RESULT_UNKNOWN_SOCKET;
        // A record never spans two pages, so larger payloads can never be stored.
        if (message_data_size > QE_MESSAGE_MAX_DATA_SIZE)
            return RESULT_NO_ROOM;

        bool referenced = false;
        MessageSocket* s = AcquireAndLockSocket(receiver->m_Socket, &referenced);
        if (!s)
            return RESULT_UNKNOWN_SOCKET;

        // 128 header bytes plus the payload rounded up to 16.
        uint32_t record_size = (message_data_size + QE_MESSAGE_HEADER_SIZE + 15) & ~15u;

        // Bump allocation in the current page; a record never spans two pages.
        MessagePage* page = s->m_CurrentPage;
        if (__builtin_expect(!page || QE_MESSAGE_PAGE_SIZE - page->m_Used < record_size, 0))
        {
            page = NextPage(s, record_size, &referenced);
            if (!page)
            {
                UnlockQueue(s);
                if (referenced)
                    ReleaseSocket(s);
                return RESULT_NO_ROOM;
            }
        }
        uint32_t used = page->m_Used;
        page->m_Used = used + record_size;
        Message* message = (Message*)(page->m_Data + used);

        if (sender)
            message->m_Sender = *sender;
        else
            memset(&message->m_Sender, 0, sizeof(message->m_Sender));
        message->m_Receiver = *receiver;
        message->m_Id = message_id;
        message->m_UserData1 = user_data1;
        message->m_UserData2 = user_data2;
        message->m_Descriptor = descriptor;
        message->m_DataSize = message_data_size;
        message->m_Next = 0;
        message->m_DestroyCallback = destroy_callback;
        if (message_data_size > 0)
        {
            if (message_data)
                memcpy(message->m_Data, message_data, message_data_size);
            else
                memset(message->m_Data, 0, message_data_size);
        }

        Message* tail = s->m_Tail;
        s->m_Tail = message;
        if (tail)
        {
            tail->m_Next = message;
            UnlockQueue(s);
        }
        else
        {
            s->m_Header = message;
            // Only a dispatcher that registered as a waiter can be asleep; the
            // usual post finds none and stays out of the mutex.
            if (s->m_Waiters != 0)
                UnlockAndWake(s, &referenced);
            else
                UnlockQueue(s);
        }

        if (referenced)
            ReleaseSocket(s);
        return RESULT_OK;
    }

    Result PostSingleUserData(const URL* sender, const URL* receiver, uint64_t message_id, uint64_t user_data,
                              const qeYDF::MessageDescriptor* descriptor, const void* message_data, uint32_t message_data_size,
                              MessageDestroyCallback destroy_callback)
    {
        return Post(sender, receiver, message_id, user_data, 0, descriptor, message_data, message_data_size, destroy_callback);
    }

    // Sleeps once on the socket's condition variable unless a message or the
    // socket's destruction came first. The caller holds a reference and not the
    // queue lock.
    static void WaitForPost(MessageSocket* s)
    {
        qeMutex::Lock(s->m_Mutex);
        LockQueue(s);
        bool wait = !s->m_Header && !s->m_Unregistered;
        if (wait)
            ++s->m_Waiters;
        UnlockQueue(s);
        if (wait)
        {
            qeConditionVariable::Wait(s->m_Condition, s->m_Mutex);
            LockQueue(s);
            --s->m_Waiters;
            UnlockQueue(s);
        }
        qeMutex::Unlock(s->m_Mutex);
    }

    static uint32_t InternalDispatch(HSocket socket, DispatchCallback callback, void* user_ptr, bool blocking)
    {
        // An empty queue is answered under the queue lock alone; a dispatch
        // that waits or delivers holds a reference, since DestroySocket may run
        // while the lock is let go.
        bool referenced = false;
        MessageSocket* s = AcquireAndLockSocket(socket, &referenced);
        if (!s)
            return 0;
        if (!s->m_Header && blocking && !s->m_Unregistered)
        {
            if (!referenced)
            {
                ReferenceLockedSocket(s);
                referenced = true;
            }
            UnlockQueue(s);
            WaitForPost(s);
            LockQueue(s);
        }
        if (!s->m_Header)
        {
            UnlockQueue(s);
            if (referenced)
                ReleaseSocket(s);
            return 0;
        }
        if (!referenced)
            ReferenceLockedSocket(s);

        // Everything posted from here on (also by the callbacks below) goes into
        // a fresh queue for the next dispatch. The current page stays with the
        // socket; the detached full pages hold only detached messages.
        Message* message = s->m_Header;
        MessagePage* full_pages = s->m_FullPages;
        s->m_Header = 0;
        s->m_Tail = 0;
        s->m_FullPages = 0;
        UnlockQueue(s);

        char scope_name[DISPATCH_SCOPE_NAME_SIZE];
        uint32_t scope_hash = 0;
        bool capturing = qeProfile::IsCapturing();
        if (capturing)
        {
            qeFormatString(scope_name, sizeof(scope_name), "Dispatch %s", s->m_Name);
            qeProfile::EnterScope(scope_name, &scope_hash);
        }

        uint32_t count = 0;
        while (message)
        {
            Message* next = message->m_Next;
            if (callback)
                callback(message, user_ptr);
            if (message->m_DestroyCallback)
                message->m_DestroyCallback(message);
            message = next;
            ++count;
        }

        // Every message in these pages has now been delivered.
        if (full_pages)
        {
            MessagePage* last = full_pages;
            while (last->m_Next)
                last = last->m_Next;
            LockQueue(s);
            last->m_Next = s->m_FreePages;
            s->m_FreePages = full_pages;
            UnlockQueue(s);
        }

        if (capturing)
            qeProfile::LeaveScope(scope_name, &scope_hash);
        qeProfile::AddUIntProperty(g_MessagesProperty, count);

        ReleaseSocket(s);
        return count;
    }

    uint32_t Dispatch(HSocket socket, DispatchCallback callback, void* user_ptr)
    {
        return InternalDispatch(socket, callback, user_ptr, false);
    }

    uint32_t DispatchBlocking(HSocket socket, DispatchCallback callback, void* user_ptr)
    {
        return InternalDispatch(socket, callback, user_ptr, true);
    }

    uint32_t Consume(HSocket socket)
    {
        return InternalDispatch(socket, 0, 0, false);
    }

    bool HasPendingMessages(HSocket socket)
    {
        bool referenced = false;
        MessageSocket* s = AcquireAndLockSocket(socket, &referenced);
        if (!s)
            return false;
        bool pending = s->m_Header != 0;
        UnlockQueue(s);
        if (referenced)
            ReleaseSocket(s);
        return pending;
    }

    // One text per result, indexed by -result.
    static const char* const RESULT_TEXTS[] = {
        "RESULT_OK",
        "RESULT_SOCKET_ALREADY_EXISTS",
        "RESULT_UNKNOWN_SOCKET",
        "RESULT_NO_ROOM",
        "RESULT_BAD_SOCKET_NAME",
        "RESULT_BAD_URL",
        "RESULT_VALID_NAME_UNKNOWN_SOCKET",
    };

    const char* ResultToString(Result result)
    {
        int32_t index = -(int32_t)result;
        if (index < 0 || index >= (int32_t)(sizeof(RESULT_TEXTS) / sizeof(RESULT_TEXTS[0])))
            return "RESULT_UNDEFINED";
        return RESULT_TEXTS[index];
    }

    void SetPageAllocationFailure(bool fail)
    {
        __atomic_store_n(&g_FailPageAllocation, fail ? 1 : 0, __ATOMIC_RELAXED);
    }
}
