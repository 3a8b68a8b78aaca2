// Message sockets, addresses, posting and dispatch.
//
// Locking: one spin lock guards the socket table and every socket's reference
// count; each socket's mutex guards its queue and its pages. The table lock is
// held only for look-ups and reference counts (a post may also try-lock the
// socket mutex under it, never wait for it), and no callback (dispatch or
// destroy) ever runs under either lock, so callbacks may post, create and
// destroy sockets freely.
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
        uint32_t                               m_RefCount;     // registration + every dispatch, and every post that had to wait for the mutex
        HSocket                                m_NameHash;     // written under m_Mutex (lock-free posters read it there)
        Message*                               m_Header;       // queue head
        Message*                               m_Tail;
        char*                                  m_Name;
        qeMutex::Mutex                         m_Mutex;        // guards queue and pages
        qeConditionVariable::ConditionVariable m_Condition;    // signalled when a message arrives in an empty queue
        MessagePage*                           m_CurrentPage;
        MessagePage*                           m_FreePages;
        MessagePage*                           m_FullPages;
        bool                                   m_Unregistered; // set under the mutex by DestroySocket; nobody can post any more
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
    // front of the table and pin the record by its mutex alone:
    //  - Socket record shells (with their mutex and condition variable) are
    //    never returned to the heap: a record whose last holder let go goes to
    //    g_FreeRecords (under the table lock) and is reused by a later
    //    CreateSocket. A stale pointer read from the cache therefore always
    //    points at a live shell with a working mutex.
    //  - A cache slot (chosen by the handle's bits) holds a registered record or
    //    null; it is set after the table Put and cleared together with the
    //    table Erase, both under the table lock.
    //  - A poster loads the slot, try-locks the record's mutex, and uses the
    //    record only when the slot still holds it and its m_NameHash is the
    //    handle. DestroySocket clears the slot before it locks the mutex, so a
    //    poster that passes the check holds the mutex before DestroySocket
    //    does, and the record cannot be retired under it.
    // Anything else (empty or foreign slot, busy mutex) takes the locked path.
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
    // poster may still try-lock the shell's mutex, so m_NameHash and the mutex
    // are left alone here.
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

    // Takes a reference for a dispatch; null when torn down or unknown.
    static MessageSocket* AcquireSocket(HSocket socket)
    {
        if (IsTornDown())
            return 0;
        qeSpinLock::ScopedLock lock(&g_SocketTableLock);
        if (!g_SocketTable)
            return 0;
        MessageSocket** entry = g_SocketTable->Get(socket);
        if (!entry)
            return 0;
        MessageSocket* s = *entry;
        QE_ASSERT(s->m_RefCount >= 1);
        ++s->m_RefCount;
        return s;
    }

    // Finds the socket of a post and locks its mutex; null when torn down or
    // unknown. *out_referenced tells whether a reference was taken (release it
    // after unlocking). Without a reference the held mutex pins the record:
    // DestroySocket locks the mutex after unregistering and before it lets go
    // of the registration's reference.
    static MessageSocket* AcquireAndLockSocket(HSocket socket, bool* out_referenced)
    {
        if (IsTornDown())
            return 0;

        MessageSocket** slot = &g_SocketCache[CacheSlot(socket)];
        MessageSocket* s = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        if (s && qeMutex::TryLock(s->m_Mutex))
        {
            if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) == s && s->m_NameHash == socket)
            {
                *out_referenced = false;
                return s;
            }
            qeMutex::Unlock(s->m_Mutex);
        }

        {
            qeSpinLock::ScopedLock lock(&g_SocketTableLock);
            if (!g_SocketTable)
                return 0;
            MessageSocket** entry = g_SocketTable->Get(socket);
            if (!entry)
                return 0;
            s = *entry;
            QE_ASSERT(s->m_RefCount >= 1);
            if (qeMutex::TryLock(s->m_Mutex))
            {
                *out_referenced = false;
                return s;
            }
            ++s->m_RefCount;
        }
        *out_referenced = true;
        qeMutex::Lock(s->m_Mutex);
        return s;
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
        qeMutex::Lock(s->m_Mutex);
        s->m_RefCount = 1;
        s->m_NameHash = hash;
        s->m_Header = 0;
        s->m_Tail = 0;
        s->m_Name = name_copy;
        s->m_CurrentPage = 0;
        s->m_FreePages = 0;
        s->m_FullPages = 0;
        s->m_Unregistered = false;
        s->m_NextFree = 0;
        qeMutex::Unlock(s->m_Mutex);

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
        // Taking the mutex also waits out a post that pinned the record by its
        // mutex (see AcquireAndLockSocket) before the reference can go. Wake a
        // dispatcher blocked on the socket: nothing can be posted to it any
        // more, and it must not sleep on a socket that is gone.
        qeMutex::Lock(s->m_Mutex);
        s->m_Unregistered = true;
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

        MessagePage* page = s->m_CurrentPage;
        if (!page || QE_MESSAGE_PAGE_SIZE - page->m_Used < record_size)
        {
            MessagePage* new_page = s->m_FreePages;
            if (new_page)
                s->m_FreePages = new_page->m_Next;
            else
                new_page = AllocPage();
            if (!new_page)
            {
                // The current page stays current: nothing changed.
                qeMutex::Unlock(s->m_Mutex);
                if (referenced)
                    ReleaseSocket(s);
                return RESULT_NO_ROOM;
            }
            if (page)
            {
                page->m_Next = s->m_FullPages;
                s->m_FullPages = page;
            }
            new_page->m_Used = 0;
            new_page->m_Next = 0;
            s->m_CurrentPage = new_page;
            page = new_page;
        }

        Message* message = (Message*)(page->m_Data + page->m_Used);
        page->m_Used += record_size;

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

        if (s->m_Tail)
        {
            s->m_Tail->m_Next = message;
            s->m_Tail = message;
        }
        else
        {
            s->m_Header = message;
            s->m_Tail = message;
            qeConditionVariable::Signal(s->m_Condition);
        }
        qeMutex::Unlock(s->m_Mutex);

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

    static uint32_t InternalDispatch(HSocket socket, DispatchCallback callback, void* user_ptr, bool blocking)
    {
        MessageSocket* s = AcquireSocket(socket);
        if (!s)
            return 0;

        qeMutex::Lock(s->m_Mutex);
        if (!s->m_Header && blocking && !s->m_Unregistered)
            qeConditionVariable::Wait(s->m_Condition, s->m_Mutex);
        if (!s->m_Header)
        {
            qeMutex::Unlock(s->m_Mutex);
            ReleaseSocket(s);
            return 0;
        }

        // Everything posted from here on (also by the callbacks below) goes into
        // a fresh queue for the next dispatch. The current page stays with the
        // socket; the detached full pages hold only detached messages.
        Message* message = s->m_Header;
        MessagePage* full_pages = s->m_FullPages;
        s->m_Header = 0;
        s->m_Tail = 0;
        s->m_FullPages = 0;
        qeMutex::Unlock(s->m_Mutex);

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
            qeMutex::Lock(s->m_Mutex);
            last->m_Next = s->m_FreePages;
            s->m_FreePages = full_pages;
            qeMutex::Unlock(s->m_Mutex);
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
        MessageSocket* s = AcquireSocket(socket);
        if (!s)
            return false;
        qeMutex::Lock(s->m_Mutex);
        bool pending = s->m_Header != 0;
        qeMutex::Unlock(s->m_Mutex);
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
