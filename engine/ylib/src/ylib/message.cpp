// Message sockets, addresses, posting and dispatch.
//
// Locking: one spin lock guards the socket table; a socket's reference count
// is atomic (see ReferenceLockedSocket). Each socket's queue lock (a short
// spin lock of its own) guards its queue and its pages; it is held for a few
// dozen instructions at a time (a bump allocation, one copy of the payload and
// two pointer updates), so a post costs one atomic read-modify-write (none on
// a socket private to its thread, below) and never enters the kernel for it. The
// socket's mutex and condition variable serve only the sleep of a blocking
// dispatch on an empty queue. Lock order: the socket mutex before the queue
// lock, and the queue lock before the table lock; nobody takes a queue lock
// while holding the table lock. No callback (dispatch or destroy) ever runs
// under any of them, so callbacks may post, create and destroy sockets freely.
//
// Most sockets are only ever used by one thread: the main thread posts to the
// sockets it dispatches. Even uncontended, the queue lock's exchange is the
// largest part of a post (it waits for the stores of the previous post to
// drain), so the thread that created a socket (its owner) works on it
// without the lock for as long as no other thread has touched it: it marks
// itself busy with the socket in a slot of its own, checks that the socket is
// still private, and works. The first other thread that takes the queue lock
// makes the socket shared for good: it sets the flag, runs a process-wide
// memory barrier (membarrier), which orders the owner's mark against the flag
// on the owner's processor, and waits until the owner is no longer busy with
// the socket. From then on everybody, the owner too, takes the lock. This is
// the classic asymmetric form of Dekker's handshake: the cheap side pays
// nothing but plain stores, the rare side pays a system call, once per socket.
// Without membarrier (old kernels, filtered system calls) every socket is
// shared from the start.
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

#include <linux/membarrier.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qeMessage
{
    struct MessageSocket;

    // A thread's mark while it works on one of its own sockets without the
    // queue lock: the socket, or null. Slots are never freed (a thread that
    // exits hands its slot to the next thread that creates a socket), so a
    // thread that shares a socket may always read its owner's slot.
    struct OwnerSlot
    {
        MessageSocket* m_Busy;
        OwnerSlot*     m_NextFree;
    };

    // 4096 bytes of message records, then the link in the socket's lists.
    // How much of the current page is used is kept in the socket
    // (m_WritePos), where a post finds it without loading the page first.
    struct MessagePage
    {
        alignas(64) uint8_t m_Data[QE_MESSAGE_PAGE_SIZE];
        MessagePage*        m_Next;
    };

    struct MessageSocket
    {
        uint32_t                               m_RefCount;     // registration + every post or dispatch that holds the record beyond its queue lock; atomic
        int32_t                                m_QueueLock;    // 0 free, 1 held; see LockQueue
        HSocket                                m_NameHash;     // written under m_QueueLock (lock-free posters read it there)
        Message*                               m_Header;       // queue head
        Message*                               m_Tail;
        char*                                  m_Name;
        qeMutex::Mutex                         m_Mutex;        // held by a blocking dispatcher around its wait, and by whoever wakes it
        qeConditionVariable::ConditionVariable m_Condition;    // signalled when a message arrives in an empty queue that a dispatcher waits on
        MessagePage*                           m_CurrentPage;
        uint8_t*                               m_WritePos;     // the free part of the current page: [m_WritePos, m_WriteEnd); both null without one
        uint8_t*                               m_WriteEnd;
        MessagePage*                           m_FreePages;
        MessagePage*                           m_FullPages;
        uint32_t                               m_Waiters;      // dispatchers about to wait or waiting; changed under m_Mutex and m_QueueLock
        bool                                   m_Unregistered; // set under m_Mutex and m_QueueLock by DestroySocket; nobody can post any more
        MessageSocket*                         m_NextFree;     // link in the record free list
        OwnerSlot*                             m_Owner;        // the creating thread's slot; null without membarrier
        int32_t                                m_Shared;       // 0 while only the owner has used the socket; set for good under the queue lock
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

    // ---------------------------------------------------------------- owners

    static qeSpinLock::SpinLock g_OwnerSlotLock = 0;
    static OwnerSlot*           g_FreeOwnerSlots = 0;
    static int32_t              g_MembarrierState = 0;   // 0 not tried, 1 registered, 2 unavailable

    // The slot of the calling thread, created with its first socket. A plain
    // thread variable, read by every post; the object below only hands the
    // slot back when the thread ends.
    // Initial-exec: one load from the thread pointer, with no call that would
    // make the post save its arguments around it.
    static __thread OwnerSlot* t_OwnerSlot __attribute__((tls_model("initial-exec"))) = 0;

    struct ThreadOwnerSlotRelease
    {
        bool m_Armed = false;
        ~ThreadOwnerSlotRelease()
        {
            OwnerSlot* slot = t_OwnerSlot;
            if (!slot)
                return;
            // Posts later in the thread's exit take the locked path.
            t_OwnerSlot = 0;
            qeSpinLock::ScopedLock lock(&g_OwnerSlotLock);
            slot->m_NextFree = g_FreeOwnerSlots;
            g_FreeOwnerSlots = slot;
        }
    };
    static thread_local ThreadOwnerSlotRelease t_OwnerSlotRelease;

    static bool MembarrierReady()
    {
        int32_t state = __atomic_load_n(&g_MembarrierState, __ATOMIC_ACQUIRE);
        if (state == 0)
        {
            // Registering twice is harmless, so racing first sockets need no lock.
            bool ready = syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
            state = ready ? 1 : 2;
            __atomic_store_n(&g_MembarrierState, state, __ATOMIC_RELEASE);
        }
        return state == 1;
    }

    // The calling thread's slot for a socket it creates; null when sockets
    // cannot be private (no membarrier, or no memory).
    static OwnerSlot* OwnerSlotForNewSocket()
    {
        if (!MembarrierReady())
            return 0;
        if (!t_OwnerSlot)
        {
            OwnerSlot* slot;
            {
                qeSpinLock::ScopedLock lock(&g_OwnerSlotLock);
                slot = g_FreeOwnerSlots;
                if (slot)
                    g_FreeOwnerSlots = slot->m_NextFree;
            }
            if (!slot)
                slot = (OwnerSlot*)calloc(1, sizeof(OwnerSlot));
            if (!slot)
                return 0;
            slot->m_Busy = 0;
            slot->m_NextFree = 0;
            t_OwnerSlot = slot;
            // The first use of the object registers its destructor for this thread.
            t_OwnerSlotRelease.m_Armed = true;
        }
        return t_OwnerSlot;
    }

    // The owner's way in: true when the calling thread owns the registered
    // socket `socket` (found at *cache_slot as s), nobody else has touched it
    // and it is marked busy with it now. Leave with LeaveAsOwner. Every check
    // comes after the mark: a thread that shares the socket sets the flag
    // first and then waits for the mark to go, so one of the two sees the
    // other.
    static inline __attribute__((always_inline)) bool EnterAsOwner(MessageSocket* s, MessageSocket** cache_slot, HSocket socket)
    {
        OwnerSlot* me = t_OwnerSlot;
        if (!me)
            return false;
        // Marking is harmless for a socket of another owner: only this
        // thread's slot is written, and only its sharers read it.
        __atomic_store_n(&me->m_Busy, s, __ATOMIC_RELAXED);
        // The processor-level order of the mark and the loads below comes
        // from the sharing thread's membarrier; the compiler must keep it.
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        if (!__atomic_load_n(&s->m_Shared, __ATOMIC_RELAXED) &&
            __atomic_load_n(cache_slot, __ATOMIC_ACQUIRE) == s &&
            __atomic_load_n(&s->m_Owner, __ATOMIC_RELAXED) == me &&
            __atomic_load_n(&s->m_NameHash, __ATOMIC_RELAXED) == socket)
            return true;
        __atomic_store_n(&me->m_Busy, (MessageSocket*)0, __ATOMIC_RELEASE);
        return false;
    }

    // Publishes what the owner wrote to whoever shares the socket next.
    static inline void LeaveAsOwner()
    {
        __atomic_store_n(&t_OwnerSlot->m_Busy, (MessageSocket*)0, __ATOMIC_RELEASE);
    }

    // Makes a private socket shared; called with the queue lock held. The
    // owner may be inside its unlocked section right now: after the barrier
    // it either sees the flag at its next entry or its mark is visible here,
    // and then the section ends soon.
    static __attribute__((noinline)) void ShareQueue(MessageSocket* s)
    {
        __atomic_store_n(&s->m_Shared, 1, __ATOMIC_RELAXED);
        OwnerSlot* owner = __atomic_load_n(&s->m_Owner, __ATOMIC_RELAXED);
        if (!owner || owner == t_OwnerSlot)
            return;
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
        for (uint32_t spins = 0; __atomic_load_n(&owner->m_Busy, __ATOMIC_ACQUIRE) == s; ++spins)
        {
            if (spins < 64)
                CpuRelax();
            else
                sched_yield();
        }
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

    // The queue lock alone, for a record that nobody can use as its owner.
    static inline void LockQueueOnly(MessageSocket* s)
    {
        if (__atomic_exchange_n(&s->m_QueueLock, 1, __ATOMIC_ACQUIRE) != 0)
            LockQueueContended(s);
    }

    // The queue lock: one exchange to take it, a plain release store to let
    // go. Taking it shares a private socket (see ShareQueue).
    static inline void LockQueue(MessageSocket* s)
    {
        LockQueueOnly(s);
        if (__builtin_expect(!__atomic_load_n(&s->m_Shared, __ATOMIC_RELAXED), 0))
            ShareQueue(s);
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
        s->m_WritePos = 0;
        s->m_WriteEnd = 0;
        s->m_FreePages = 0;
        s->m_FullPages = 0;
        free(s->m_Name);
        s->m_Name = 0;

        qeSpinLock::ScopedLock lock(&g_SocketTableLock);
        s->m_NextFree = g_FreeRecords;
        g_FreeRecords = s;
    }

    // How a post or dispatch holds a socket's queue: by the lock or as its
    // owner, and whether it also holds a reference (release it after letting
    // go of the queue).
    struct QueueHold
    {
        bool m_Referenced;
        bool m_Owner;
    };

    static inline void LetGoQueue(MessageSocket* s, const QueueHold* hold)
    {
        if (hold->m_Owner)
            LeaveAsOwner();
        else
            UnlockQueue(s);
    }

    // Takes the queue again after it was let go, as its owner when it is
    // still private.
    static inline void HoldQueueAgain(MessageSocket* s, QueueHold* hold)
    {
        OwnerSlot* me = t_OwnerSlot;
        if (hold->m_Owner)
        {
            __atomic_store_n(&me->m_Busy, s, __ATOMIC_RELAXED);
            __atomic_signal_fence(__ATOMIC_SEQ_CST);
            if (!__atomic_load_n(&s->m_Shared, __ATOMIC_RELAXED))
                return;
            LeaveAsOwner();
            hold->m_Owner = false;
        }
        LockQueue(s);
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
            QE_ASSERT(__atomic_load_n(&s->m_RefCount, __ATOMIC_RELAXED) >= 1);
            __atomic_fetch_add(&s->m_RefCount, 1, __ATOMIC_RELAXED);
        }
        *out_referenced = true;
        LockQueue(s);
        return s;
    }

    // Finds the socket of a post and holds its queue (as its owner or by the
    // queue lock); null when torn down or unknown. Without a reference the
    // hold pins the record: DestroySocket takes the queue lock (which waits
    // for the owner's section to end) after unregistering and before it lets
    // go of the registration's reference.
    static inline __attribute__((always_inline)) MessageSocket* AcquireAndLockSocket(HSocket socket, QueueHold* hold)
    {
        if (IsTornDown())
            return 0;

        hold->m_Referenced = false;
        hold->m_Owner = false;
        MessageSocket** slot = &g_SocketCache[CacheSlot(socket)];
        MessageSocket* s = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        if (s)
        {
            if (EnterAsOwner(s, slot, socket))
            {
                hold->m_Owner = true;
                return s;
            }
            // The record may belong to another socket (a slot shared by two,
            // or a stale read): only the right one is made shared.
            LockQueueOnly(s);
            if (__atomic_load_n(slot, __ATOMIC_RELAXED) == s && s->m_NameHash == socket)
            {
                if (!__atomic_load_n(&s->m_Shared, __ATOMIC_RELAXED))
                    ShareQueue(s);
                return s;
            }
            UnlockQueue(s);
        }
        return ReferenceAndLockSocket(socket, &hold->m_Referenced);
    }

    // Turns the pin of a held queue lock into a reference, so the record stays
    // alive after the queue lock is let go. The record is registered (or
    // referenced) while its queue lock is held, so the count is at least 1.
    //
    // The count is atomic: lookups in the table add to it under the table lock,
    // everything else without. It cannot come back from 0: the registration's
    // reference goes last of all only after the record left the table, and
    // nothing but the table hands out records with no hold.
    static void ReferenceLockedSocket(MessageSocket* s)
    {
        uint32_t before = __atomic_fetch_add(&s->m_RefCount, 1, __ATOMIC_RELAXED);
        QE_ASSERT(before >= 1);
        (void)before;
    }

    static void ReleaseSocket(MessageSocket* s)
    {
        uint32_t before = __atomic_fetch_sub(&s->m_RefCount, 1, __ATOMIC_ACQ_REL);
        QE_ASSERT(before >= 1);
        if (before == 1)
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
        OwnerSlot* owner = OwnerSlotForNewSocket();
        LockQueueOnly(s);
        __atomic_store_n(&s->m_RefCount, 1, __ATOMIC_RELAXED);
        __atomic_store_n(&s->m_NameHash, hash, __ATOMIC_RELAXED);
        __atomic_store_n(&s->m_Owner, owner, __ATOMIC_RELAXED);
        __atomic_store_n(&s->m_Shared, owner ? 0 : 1, __ATOMIC_RELAXED);
        s->m_Header = 0;
        s->m_Tail = 0;
        s->m_Name = name_copy;
        s->m_CurrentPage = 0;
        s->m_WritePos = 0;
        s->m_WriteEnd = 0;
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

    const char* SocketNameOf(HSocket socket, const PostName& hash)
    {
        const char* name = socket ? GetSocketName(socket) : 0;
        return name ? name : hash.m_Text;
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
        if (qeMemory::AlignedMalloc(&block, 64, sizeof(MessagePage)) != qeMemory::RESULT_OK)
            return 0;
        return (MessagePage*)block;
    }

    // Makes `page` (taken off every list) the current page; the old one joins
    // the full pages. Called with the queue held.
    static inline void UsePage(MessageSocket* s, MessagePage* page)
    {
        if (s->m_CurrentPage)
        {
            s->m_CurrentPage->m_Next = s->m_FullPages;
            s->m_FullPages = s->m_CurrentPage;
        }
        page->m_Next = 0;
        s->m_CurrentPage = page;
        s->m_WritePos = page->m_Data;
        s->m_WriteEnd = page->m_Data + QE_MESSAGE_PAGE_SIZE;
    }

    // Makes a page with room for a record of record_size bytes current and
    // returns it: a page from the free list, or a new one. New pages are
    // allocated outside the queue lock, so a dispatcher never waits on the
    // heap; the record is held by a reference meanwhile (the queue lock alone
    // pins it only while it is held). Null, with nothing changed, when no page
    // memory is left. Called and returns with the queue held; the owner of a
    // private socket keeps it while it allocates (nobody else can be waiting
    // for the queue but a thread that is about to share it).
    static __attribute__((noinline)) MessagePage* NextPage(MessageSocket* s, uint32_t record_size, QueueHold* hold)
    {
        bool* referenced = &hold->m_Referenced;
        MessagePage* page = s->m_FreePages;
        if (page)
        {
            s->m_FreePages = page->m_Next;
        }
        else if (hold->m_Owner)
        {
            page = AllocPage();
            if (!page)
                return 0;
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
            if ((size_t)(s->m_WriteEnd - s->m_WritePos) >= record_size)
            {
                // Another post switched pages meanwhile and left room: keep the
                // new page for later.
                page->m_Next = s->m_FreePages;
                s->m_FreePages = page;
                return s->m_CurrentPage;
            }
        }
        UsePage(s, page);
        return page;
    }

    // Room for a record in the current page, or null; called with the queue held.
    static inline __attribute__((always_inline)) Message* ReserveRecord(MessageSocket* s, uint32_t record_size)
    {
        uint8_t* position = s->m_WritePos;
        if (__builtin_expect((size_t)(s->m_WriteEnd - position) < record_size, 0))
            return 0;
        s->m_WritePos = position + record_size;
        return (Message*)position;
    }

    // Wakes a dispatcher that waits on the socket; the queue lock is held on
    // entry and let go here. The waiter holds the mutex from its check of the
    // queue until its wait releases it, so the signal cannot fall between the
    // two.
    static __attribute__((noinline)) void UnlockAndWake(MessageSocket* s, QueueHold* hold)
    {
        if (!hold->m_Referenced)
        {
            ReferenceLockedSocket(s);
            hold->m_Referenced = true;
        }
        LetGoQueue(s, hold);
        qeMutex::Lock(s->m_Mutex);
        qeConditionVariable::Signal(s->m_Condition);
        qeMutex::Unlock(s->m_Mutex);
    }

    // Most payloads are a few numbers. A call to memcpy with a variable size (or
    // the string move a compiler puts in its place) costs more than copying them,
    // so small sizes move in two overlapping fixed-size copies.
    static inline __attribute__((always_inline)) void CopyPayload(uint8_t* to, const uint8_t* from, uint32_t size)
    {
        if (size >= 16)
        {
            if (size <= 32)
            {
                memcpy(to, from, 16);
                memcpy(to + size - 16, from + size - 16, 16);
            }
            else if (size <= 64)
            {
                memcpy(to, from, 32);
                memcpy(to + size - 32, from + size - 32, 32);
            }
            else
            {
                memcpy(to, from, size);
            }
        }
        else if (size >= 8)
        {
            memcpy(to, from, 8);
            memcpy(to + size - 8, from + size - 8, 8);
        }
        else if (size >= 4)
        {
            memcpy(to, from, 4);
            memcpy(to + size - 4, from + size - 4, 4);
        }
        else
        {
            for (uint32_t i = 0; i < size; ++i)
                to[i] = from[i];
        }
    }

    static inline __attribute__((always_inline)) void FillMessage(Message* message, const URL* sender, const URL* receiver, uint64_t message_id,
                                                                  uint64_t user_data1, uint64_t user_data2, const qeYDF::MessageDescriptor* descriptor,
                                                                  const void* message_data, uint32_t message_data_size,
                                                                  MessageDestroyCallback destroy_callback)
    {
        // A copy from a zero address rather than a memset, which compilers
        // like to turn into a string store (far slower for 32 bytes).
        static const URL NO_SENDER = {0, 0, 0, 0};
        message->m_Sender = sender ? *sender : NO_SENDER;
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
                CopyPayload(message->m_Data, (const uint8_t*)message_data, message_data_size);
            else
                memset(message->m_Data, 0, message_data_size);
        }
    }

    // Links a filled record at the end of the queue; true when the queue was empty.
    static inline bool AppendMessage(MessageSocket* s, Message* message)
    {
        Message* tail = s->m_Tail;
        s->m_Tail = message;
        if (tail)
        {
            tail->m_Next = message;
            return false;
        }
        s->m_Header = message;
        return true;
    }

    // 128 header bytes plus the payload rounded up to 16.
    static inline uint32_t RecordSize(uint32_t message_data_size)
    {
        return (message_data_size + QE_MESSAGE_HEADER_SIZE + 15) & ~15u;
    }

    // Every post that is not the owner's into room in the current page.
    static __attribute__((noinline)) Result PostHeld(const URL* sender, const URL* receiver, uint64_t message_id, uint64_t user_data1, uint64_t user_data2,
                                                     const qeYDF::MessageDescriptor* descriptor, const void* message_data, uint32_t message_data_size,
                                                     MessageDestroyCallback destroy_callback)
    {
        QueueHold hold;
        MessageSocket* s = AcquireAndLockSocket(receiver->m_Socket, &hold);
        if (!s)
            return RESULT_UNKNOWN_SOCKET;

        uint32_t record_size = RecordSize(message_data_size);

        // Bump allocation in the current page; a record never spans two pages.
        Message* message = ReserveRecord(s, record_size);
        if (!message)
        {
            // Through a copy, so that the hold itself stays in registers.
            QueueHold changed = hold;
            MessagePage* page = NextPage(s, record_size, &changed);
            hold = changed;
            if (!page)
            {
                LetGoQueue(s, &hold);
                if (hold.m_Referenced)
                    ReleaseSocket(s);
                return RESULT_NO_ROOM;
            }
            message = ReserveRecord(s, record_size);
        }
        FillMessage(message, sender, receiver, message_id, user_data1, user_data2, descriptor, message_data, message_data_size, destroy_callback);

        if (!AppendMessage(s, message))
        {
            LetGoQueue(s, &hold);
        }
        else
        {
            // Only a dispatcher that registered as a waiter can be asleep; the
            // usual post finds none and stays out of the mutex.
            if (s->m_Waiters != 0)
            {
                QueueHold changed = hold;
                UnlockAndWake(s, &changed);
                hold = changed;
            }
            else
            {
                LetGoQueue(s, &hold);
            }
        }

        if (hold.m_Referenced)
            ReleaseSocket(s);
        return RESULT_OK;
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

        // The common case in few instructions: the owner posts to its private
        // socket and the current or a free page has room. No dispatcher can be
        // waiting then: waiting takes the queue lock, which shares the socket.
        if (!IsTornDown())
        {
            HSocket socket = receiver->m_Socket;
            MessageSocket** slot = &g_SocketCache[CacheSlot(socket)];
            MessageSocket* s = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
            if (s && EnterAsOwner(s, slot, socket))
            {
                uint32_t record_size = RecordSize(message_data_size);
                Message* message = ReserveRecord(s, record_size);
                if (!message && s->m_FreePages)
                {
                    // A full page: the next one usually waits in the free list.
                    MessagePage* page = s->m_FreePages;
                    s->m_FreePages = page->m_Next;
                    UsePage(s, page);
                    message = ReserveRecord(s, record_size);
                }
                if (__builtin_expect(message != 0, 1))
                {
                    FillMessage(message, sender, receiver, message_id, user_data1, user_data2, descriptor, message_data, message_data_size, destroy_callback);
                    AppendMessage(s, message);
                    LeaveAsOwner();
                    return RESULT_OK;
                }
                LeaveAsOwner();
            }
        }
        return PostHeld(sender, receiver, message_id, user_data1, user_data2, descriptor, message_data, message_data_size, destroy_callback);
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
        QueueHold hold;
        MessageSocket* s = AcquireAndLockSocket(socket, &hold);
        if (!s)
            return 0;
        if (!s->m_Header && blocking && !s->m_Unregistered)
        {
            if (!hold.m_Referenced)
            {
                ReferenceLockedSocket(s);
                hold.m_Referenced = true;
            }
            LetGoQueue(s, &hold);
            // Waiting takes the queue lock, which shares the socket: a
            // blocking dispatcher waits for other threads' posts.
            WaitForPost(s);
            hold.m_Owner = false;
            LockQueue(s);
        }
        if (!s->m_Header)
        {
            LetGoQueue(s, &hold);
            if (hold.m_Referenced)
                ReleaseSocket(s);
            return 0;
        }
        if (!hold.m_Referenced)
            ReferenceLockedSocket(s);

        // Everything posted from here on (also by the callbacks below) goes into
        // a fresh queue for the next dispatch. The current page stays with the
        // socket; the detached full pages hold only detached messages.
        Message* message = s->m_Header;
        MessagePage* full_pages = s->m_FullPages;
        s->m_Header = 0;
        s->m_Tail = 0;
        s->m_FullPages = 0;
        LetGoQueue(s, &hold);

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
            HoldQueueAgain(s, &hold);
            last->m_Next = s->m_FreePages;
            s->m_FreePages = full_pages;
            LetGoQueue(s, &hold);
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
        QueueHold hold;
        MessageSocket* s = AcquireAndLockSocket(socket, &hold);
        if (!s)
            return false;
        bool pending = s->m_Header != 0;
        LetGoQueue(s, &hold);
        if (hold.m_Referenced)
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
