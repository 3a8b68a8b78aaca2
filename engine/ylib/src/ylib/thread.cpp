// Threads and thread-local slots over pthreads.
#include <qesdk/ylib/thread.h>
#include <qesdk/ylib/assert.h>

#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace qeThread
{
    // Linux keeps at most 15 bytes of a thread name (16 with the terminator).
    static const size_t MAX_NAME_LENGTH = 15;

    // Cuts a name to what the kernel keeps, never inside a UTF-8 sequence.
    static void CutName(const char* name, char out[MAX_NAME_LENGTH + 1])
    {
        size_t length = strlen(name);
        if (length > MAX_NAME_LENGTH)
        {
            length = MAX_NAME_LENGTH;
            while (length > 0 && ((unsigned char)name[length] & 0xC0) == 0x80)
                --length;
        }
        memcpy(out, name, length);
        out[length] = 0;
    }

    static void ApplyName(pthread_t thread, const char* name)
    {
        if (name == 0)
            return; // an unnamed thread keeps the name it inherited
        char cut[MAX_NAME_LENGTH + 1];
        CutName(name, cut);
        pthread_setname_np(thread, cut); // a failed naming leaves the thread running unnamed
    }

    // Lives on the creator's stack until the new thread has named itself and
    // taken its start function and argument.
    struct StartRecord
    {
        ThreadStart m_Start;
        void*       m_Arg;
        const char* m_Name;
        sem_t       m_Started;
    };

    static void* Trampoline(void* data)
    {
        StartRecord* record = (StartRecord*)data;
        ThreadStart start = record->m_Start;
        void* arg = record->m_Arg;
        ApplyName(pthread_self(), record->m_Name);
        sem_post(&record->m_Started); // record is gone after this
        start(arg);
        return 0;
    }

    // The kernel wants at least PTHREAD_STACK_MIN bytes, in whole pages.
    static size_t StackSize(uint32_t requested)
    {
        size_t size = requested;
        if (size < (size_t)PTHREAD_STACK_MIN)
            size = PTHREAD_STACK_MIN;
        long page = sysconf(_SC_PAGESIZE);
        if (page > 0)
            size = (size + (size_t)page - 1) / (size_t)page * (size_t)page;
        return size;
    }

    Thread Create(ThreadStart start, uint32_t stack_size, void* arg, const char* name)
    {
        StartRecord record;
        record.m_Start = start;
        record.m_Arg = arg;
        record.m_Name = name;
        sem_init(&record.m_Started, 0, 0);

        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (stack_size > 0)
            pthread_attr_setstacksize(&attr, StackSize(stack_size));
        pthread_t handle;
        int ret = pthread_create(&handle, &attr, Trampoline, &record);
        pthread_attr_destroy(&attr);
        Thread thread = ret == 0 ? (Thread)handle : 0;
        QE_ASSERT(thread);
        // Waiting for the new thread to name itself makes the name visible
        // once Create returns, before any of the start function runs.
        while (sem_wait(&record.m_Started) != 0)
        {
        }
        sem_destroy(&record.m_Started);
        return thread;
    }

    void Join(Thread thread)
    {
        int ret = pthread_join((pthread_t)thread, 0);
        QE_ASSERT(ret == 0);
    }

    void Detach(Thread thread)
    {
        pthread_detach((pthread_t)thread);
    }

    TlsKey AllocTls()
    {
        pthread_key_t key;
        if (pthread_key_create(&key, 0) != 0)
            return 0xFFFFFFFFu; // out of slots; passed on to the caller unchecked
        return (TlsKey)key;
    }

    void FreeTls(TlsKey key)
    {
        bool ret = pthread_key_delete((pthread_key_t)key) == 0;
        QE_ASSERT(ret);
    }

    void SetTlsValue(TlsKey key, void* value)
    {
        bool ret = pthread_setspecific((pthread_key_t)key, value) == 0;
        QE_ASSERT(ret);
    }

    void* GetTlsValue(TlsKey key)
    {
        return pthread_getspecific((pthread_key_t)key);
    }

    Thread GetCurrentThread()
    {
        return (Thread)pthread_self();
    }

    void SetThreadName(Thread thread, const char* name)
    {
        ApplyName((pthread_t)thread, name);
    }
}
