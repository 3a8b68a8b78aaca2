/*
 * Exercises threads, locks, atomics, condition variables, clocks and aligned memory, comparing
 * them with what the platform itself reports where it can. A typical test puts a struct on its own
 * stack, passes it to a helper thread and reads the results after Join or under the struct's
 * mutex. That struct, and the locks in it, must therefore outlive the thread, which is why Join
 * comes before any Destroy. The detached thread and the sleeping one are watched through atomics
 * instead. Death tests cover null handles and platform calls that fail.
 */
#include <gtest/gtest.h>
#include <qetest/assert_death.h>

#include <qesdk/ylib/condition_variable.h>
#include <qesdk/ylib/memory.h>
#include <qesdk/ylib/mutex.h>
#include <qesdk/ylib/spinlock.h>
#include <qesdk/ylib/thread.h>
#include <qesdk/ylib/time.h>

#include <qesdk/ylib/assert.h>

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace
{
    // Returns an empty string if the file cannot be opened, which also happens when a thread ends
    // between being listed and being read. The kernel ends the name with a newline, which is cut
    // off so that callers can compare names directly.
    std::string ReadComm(const char* path)
    {
        char text[64] = {0};
        FILE* file = fopen(path, "r");
        if (!file)
            return std::string();
        // One byte is held back for the terminator. Thread names have at most 15 bytes, so the
        // buffer leaves ample room.
        size_t n = fread(text, 1, sizeof(text) - 1, file);
        fclose(file);
        text[n] = 0;
        if (n > 0 && text[n - 1] == '\n')
            text[n - 1] = 0;
        return text;
    }

    // The kernel keeps one directory per thread under /proc/self/task. The list is a snapshot:
    // threads may start or end during the walk, so callers should look for a name and not rely on
    // the count.
    std::vector<std::string> AllThreadNames()
    {
        std::vector<std::string> names;
        DIR* dir = opendir("/proc/self/task");
        if (!dir)
            return names;
        while (dirent* entry = readdir(dir))
        {
            // Skips "." and ".."; the other entries are thread ids.
            if (entry->d_name[0] == '.')
                continue;
            std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
            names.push_back(ReadComm(path.c_str()));
        }
        closedir(dir);
        return names;
    }

    // A started thread that reports what it saw of itself and then waits
    // until the test releases it.
    struct Probe
    {
        qeMutex::Mutex                        m_Mutex;
        qeConditionVariable::ConditionVariable m_Condition;
        // Set by the thread under m_Mutex once m_Name and m_StackSize hold their final values.
        bool        m_Ready;
        // Set by the test under m_Mutex. Until then the thread stays alive.
        bool        m_Release;
        std::string m_Name;
        size_t      m_StackSize;
        // Null keeps the name that was given to Create.
        const char* m_Rename;
    };

    // One condition serves both directions: the thread announces m_Ready and then waits for
    // m_Release, while the test does the reverse. Each side loops on its own flag, so a wake meant
    // for the other side does no harm.
    void ProbeMain(void* arg)
    {
        Probe* probe = (Probe*)arg;
        // Has to come before m_Ready is set, or the test could read the old name.
        if (probe->m_Rename)
            qeThread::SetThreadName(qeThread::GetCurrentThread(), probe->m_Rename);
        pthread_attr_t attr;
        // Asks for the attributes of the running thread, so the size is the one the C library
        // really used and not the one requested. The call may allocate memory inside attr, hence
        // the destroy below.
        pthread_getattr_np(pthread_self(), &attr);
        size_t stack_size = 0;
        pthread_attr_getstacksize(&attr, &stack_size);
        pthread_attr_destroy(&attr);

        qeMutex::Lock(probe->m_Mutex);
        // This path leads to the calling thread's own entry, so it has to be read here and not by
        // the test.
        probe->m_Name = ReadComm("/proc/thread-self/comm");
        probe->m_StackSize = stack_size;
        probe->m_Ready = true;
        qeConditionVariable::Broadcast(probe->m_Condition);
        // The flag is tested before waiting, since the test may already have released the thread,
        // and again after each wake, since a wait can also return without a signal.
        while (!probe->m_Release)
            qeConditionVariable::Wait(probe->m_Condition, probe->m_Mutex);
        qeMutex::Unlock(probe->m_Mutex);
    }
}

TEST(ThreadCreate, NamesAndStackSizes)
{
    struct Case
    {
        const char* m_Name;
        const char* m_Rename;     // set by the thread itself with SetThreadName
        uint32_t    m_StackSize;
        const char* m_Expected;   // as /proc shows it
    };
    // Linux keeps 15 bytes of a thread name, so "AsyncLoadWithALongName" ends after "AL". In the
    // accented row "thread__" takes 8 bytes and three letters take 6, which makes 14; a fourth
    // letter would need 16. The 1000-byte stack is below the minimum that pthreads accepts, so
    // that row needs Create to raise the size.
    const Case cases[] = {
        {"log", 0, 512 * 1024, "log"},
        {"GetHostByName", 0, 256 * 1024, "GetHostByName"},
        {"exactly15chars_", 0, 128 * 1024, "exactly15chars_"},
        {"AsyncLoadWithALongName", 0, 128 * 1024, "AsyncLoadWithAL"},
        // byte 15 falls inside the fourth two-byte letter: cut before it
        {"thread__\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 0, 64 * 1024, "thread__\xC3\xA9\xC3\xA9\xC3\xA9"},
        {"tiny_stack", 0, 1000, "tiny_stack"},
        {"before", "engine_main", 64 * 1024, "engine_main"},
        {"before", "renamed_with_a_long_name", 64 * 1024, "renamed_with_a_"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Expected);
        Probe probe = {qeMutex::Create(), qeConditionVariable::Create(), false, false, "", 0, c.m_Rename};
        qeThread::Thread thread = qeThread::Create(ProbeMain, c.m_StackSize, &probe, c.m_Name);
        ASSERT_NE(0u, thread);
        // Rows with a rename are left out: the thread changes its name at a moment the test does
        // not know, so either name could be listed.
        if (!c.m_Rename)
        {
            // The name is in place as soon as Create returns.
            std::vector<std::string> names = AllThreadNames();
            EXPECT_NE(names.end(), std::find(names.begin(), names.end(), std::string(c.m_Expected)));
        }

        // The mutex stays locked from the wait through the checks to the release, so the thread's
        // fields are read only after it has filled them.
        qeMutex::Lock(probe.m_Mutex);
        while (!probe.m_Ready)
            qeConditionVariable::Wait(probe.m_Condition, probe.m_Mutex);
        EXPECT_EQ(c.m_Expected, probe.m_Name);
        // At least what was asked; the C library may hand out a larger cached stack.
        EXPECT_GE(probe.m_StackSize, (size_t)c.m_StackSize);
        probe.m_Release = true;
        // The thread can leave its wait only after the unlock that follows.
        qeConditionVariable::Broadcast(probe.m_Condition);
        qeMutex::Unlock(probe.m_Mutex);

        // After its release the thread still touches the condition and the mutex, so both are
        // destroyed only once it has ended.
        qeThread::Join(thread);
        qeConditionVariable::Destroy(probe.m_Condition);
        qeMutex::Destroy(probe.m_Mutex);
    }
}

namespace
{
    void SetFlag(void* arg)
    {
        // The store is atomic because the detached case polls the word while the thread may be
        // writing it.
        __atomic_store_n((int32_t*)arg, 1, __ATOMIC_SEQ_CST);
    }
}

TEST(ThreadCreate, UnnamedAndDetachedThreadsRun)
{
    int32_t ran = 0;
    // A null name has to be accepted. Join orders the thread's store before the plain read of ran.
    qeThread::Thread thread = qeThread::Create(SetFlag, 64 * 1024, &ran, 0);
    qeThread::Join(thread);
    EXPECT_EQ(1, ran);

    int32_t detached_ran = 0;
    thread = qeThread::Create(SetFlag, 64 * 1024, &detached_ran, "detached");
    qeThread::Detach(thread);
    // A detached thread cannot be joined, so this poll keeps detached_ran alive on the stack until
    // the thread has written it, which is its last use of the word.
    while (qeAtomicGet32(&detached_ran) == 0)
        qeTime::Sleep(1000);
}

namespace
{
    struct TlsProbe
    {
        qeThread::TlsKey m_Key;
        void* m_Initial;
        void* m_AfterSet;
    };

    // Reads the slot before and after setting it. The first read shows what a new thread finds
    // there, the second that the set took effect on this thread.
    void TlsMain(void* arg)
    {
        TlsProbe* probe = (TlsProbe*)arg;
        probe->m_Initial = qeThread::GetTlsValue(probe->m_Key);
        qeThread::SetTlsValue(probe->m_Key, probe);
        probe->m_AfterSet = qeThread::GetTlsValue(probe->m_Key);
    }
}

TEST(ThreadTls, EachThreadSeesItsOwnValue)
{
    qeThread::TlsKey key = qeThread::AllocTls();
    EXPECT_EQ(nullptr, qeThread::GetTlsValue(key));
    int mine = 0;
    qeThread::SetTlsValue(key, &mine);

    // m_Initial starts as a non-null pointer, so the null expected below has to come from the
    // thread's own read.
    TlsProbe probe = {key, &mine, 0};
    qeThread::Join(qeThread::Create(TlsMain, 64 * 1024, &probe, "tls"));
    EXPECT_EQ(nullptr, probe.m_Initial);
    EXPECT_EQ(&probe, probe.m_AfterSet);
    // The thread stored &probe under the same key, yet this thread still finds its own pointer.
    EXPECT_EQ(&mine, qeThread::GetTlsValue(key));
    qeThread::FreeTls(key);
}

namespace
{
    struct TryLockProbe
    {
        qeMutex::Mutex m_Mutex;
        bool m_Got;
    };

    void TryLockMain(void* arg)
    {
        TryLockProbe* probe = (TryLockProbe*)arg;
        probe->m_Got = qeMutex::TryLock(probe->m_Mutex);
        // A mutex has to be unlocked by the thread that locked it, so a successful try is undone
        // here and not by the caller.
        if (probe->m_Got)
            qeMutex::Unlock(probe->m_Mutex);
    }

    // The mutex is recursive and lets its owner in again, so whether it is held can be seen only
    // from another thread. Join makes m_Got final before it is returned.
    bool TryLockFromOtherThread(qeMutex::Mutex mutex)
    {
        TryLockProbe probe = {mutex, false};
        qeThread::Join(qeThread::Create(TryLockMain, 64 * 1024, &probe, "trylock"));
        return probe.m_Got;
    }
}

TEST(ThreadMutex, IsRecursiveAndExcludesOtherThreads)
{
    qeMutex::Mutex mutex = qeMutex::Create();
    EXPECT_NE(nullptr, qeMutex::GetNativeHandle(mutex));

    // The hold count goes 1 with Lock, 2 with TryLock, 3 inside the scoped lock, back to 2 at its
    // end, then 1 and 0 with the two unlocks. Another thread may get in only at 0.
    qeMutex::Lock(mutex);
    EXPECT_TRUE(qeMutex::TryLock(mutex)); // recursion
    {
        QE_MUTEX_SCOPED_LOCK(mutex);
        EXPECT_FALSE(TryLockFromOtherThread(mutex));
    }
    qeMutex::Unlock(mutex);
    EXPECT_FALSE(TryLockFromOtherThread(mutex)); // still held once
    qeMutex::Unlock(mutex);
    EXPECT_TRUE(TryLockFromOtherThread(mutex));

    qeMutex::Destroy(mutex);
}

namespace
{
    const int COUNT_PER_THREAD = 20000;
    const int THREAD_COUNT = 4;

    struct Counter
    {
        qeMutex::Mutex     m_Mutex;
        qeSpinLock::SpinLock m_SpinLock;
        // Plain and not atomic on purpose: if a lock let two threads in together, increments would
        // be lost and the total would come out short.
        int64_t m_Value;
    };

    void MutexIncrement(void* arg)
    {
        Counter* counter = (Counter*)arg;
        // The lock is taken anew for each increment, which gives the threads many chances to
        // collide.
        for (int i = 0; i < COUNT_PER_THREAD; ++i)
        {
            QE_MUTEX_SCOPED_LOCK(counter->m_Mutex);
            counter->m_Value++;
        }
    }

    // The same loop under the spin lock. Each run uses just one of the two locks in Counter.
    void SpinIncrement(void* arg)
    {
        Counter* counter = (Counter*)arg;
        for (int i = 0; i < COUNT_PER_THREAD; ++i)
        {
            qeSpinLock::ScopedLock lock(&counter->m_SpinLock);
            counter->m_Value++;
        }
    }
}

TEST(ThreadLocks, CountersStayExactUnderContention)
{
    const qeThread::ThreadStart starts[] = {MutexIncrement, SpinIncrement};
    for (qeThread::ThreadStart start : starts)
    {
        Counter counter;
        counter.m_Mutex = qeMutex::Create();
        // A value that is not zero, so the check below shows that Create resets the word.
        counter.m_SpinLock = 77;
        qeSpinLock::Create(&counter.m_SpinLock);
        EXPECT_EQ(0, counter.m_SpinLock);
        counter.m_Value = 0;

        qeThread::Thread threads[THREAD_COUNT];
        for (qeThread::Thread& thread : threads)
            thread = qeThread::Create(start, 64 * 1024, &counter, "counter");
        for (qeThread::Thread thread : threads)
            qeThread::Join(thread);
        // Four threads of 20000 increments make 80000. The plain read is in order because all
        // threads have been joined.
        EXPECT_EQ((int64_t)COUNT_PER_THREAD * THREAD_COUNT, counter.m_Value);
        // The last release has to leave the lock word at zero.
        EXPECT_EQ(0, qeAtomicGet32(&counter.m_SpinLock));

        qeSpinLock::Destroy(&counter.m_SpinLock);
        qeMutex::Destroy(counter.m_Mutex);
    }
}

// The lock is a single word: 0 is free and 1 is held.
TEST(ThreadSpinLock, AcquireAndReleaseFlipTheWord)
{
    qeSpinLock::SpinLock lock;
    qeSpinLock::Create(&lock);
    qeSpinLock::Acquire(&lock);
    EXPECT_EQ(1, lock);
    // The new value comes before the expected one. The call expects 0, finds 1, stores nothing and
    // returns the 1 it found.
    EXPECT_EQ(1, qeAtomicCompareStore32(&lock, 1, 0)); // a second taker fails
    qeSpinLock::Release(&lock);
    EXPECT_EQ(0, lock);
}

TEST(ThreadAtomics, CompareStoreAndGet)
{
    struct Case
    {
        int32_t m_Word;
        int32_t m_New;
        int32_t m_Expected;
        int32_t m_Returned;
        int32_t m_After;
    };
    // The call returns the word it found, whether or not it stored. For {5, 7, 5} it returns 5 and
    // leaves 7; for {5, 7, 4} it also returns 5 but leaves 5. A caller recognises success by
    // comparing the result with the expected value.
    const Case cases[] = {
        {0, 1, 0, 0, 1},
        {1, 1, 0, 1, 1},
        {5, 7, 5, 5, 7},
        {5, 7, 4, 5, 5},
        {-1, 0, -1, -1, 0},
        {INT32_MIN, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX},
    };
    for (const Case& c : cases)
    {
        int32_t word = c.m_Word;
        EXPECT_EQ(c.m_Returned, qeAtomicCompareStore32(&word, c.m_New, c.m_Expected));
        EXPECT_EQ(c.m_After, word);
        EXPECT_EQ(c.m_After, qeAtomicGet32(&word));
    }

    // Exported with C linkage, so native extensions can look them up by name.
    EXPECT_EQ((void*)&qeAtomicCompareStore32, dlsym(RTLD_DEFAULT, "qeAtomicCompareStore32"));
    // The lookup sees dynamic symbols only, so functions linked statically into the test program
    // have to be exported from it.
    EXPECT_EQ((void*)&qeAtomicGet32, dlsym(RTLD_DEFAULT, "qeAtomicGet32"));
}

namespace
{
    struct Queue
    {
        qeMutex::Mutex m_Mutex;
        qeConditionVariable::ConditionVariable m_Condition;
        int  m_Items;
        int  m_Taken;
        bool m_Open;     // consumers wait while open and empty
    };

    // Holds the mutex for the whole run except inside Wait, which releases it while sleeping and
    // takes it back before returning. That is how the producer and the other consumers get their
    // turn.
    void Consume(void* arg)
    {
        Queue* queue = (Queue*)arg;
        QE_MUTEX_SCOPED_LOCK(queue->m_Mutex);
        for (;;)
        {
            while (queue->m_Items == 0 && queue->m_Open)
                qeConditionVariable::Wait(queue->m_Condition, queue->m_Mutex);
            // With no items left here the queue must be closed. Testing the items and not m_Open
            // means that whatever is left at closing time is still taken.
            if (queue->m_Items == 0)
                return;
            queue->m_Items--;
            queue->m_Taken++;
        }
    }
}

TEST(ThreadConditionVariable, SignalFeedsAndBroadcastReleasesAllWaiters)
{
    Queue queue = {qeMutex::Create(), qeConditionVariable::Create(), 0, 0, true};
    {
        // Two scoped locks in one scope: recursion through the macro.
        QE_MUTEX_SCOPED_LOCK(queue.m_Mutex);
        QE_MUTEX_SCOPED_LOCK(queue.m_Mutex);
    }
    qeThread::Thread threads[3];
    for (qeThread::Thread& thread : threads)
        thread = qeThread::Create(Consume, 64 * 1024, &queue, "consumer");

    for (int i = 0; i < 1000; ++i)
    {
        QE_MUTEX_SCOPED_LOCK(queue.m_Mutex);
        // A signal sent while nobody waits is lost. That does no harm, because consumers look at
        // m_Items before they wait.
        queue.m_Items++;
        qeConditionVariable::Signal(queue.m_Condition);
    }
    {
        QE_MUTEX_SCOPED_LOCK(queue.m_Mutex);
        // Changed under the mutex. Otherwise a consumer could find the queue open, miss the
        // broadcast and then sleep for good.
        queue.m_Open = false;
        // Up to three consumers may be waiting, and a single signal would leave the others asleep
        // and Join stuck.
        qeConditionVariable::Broadcast(queue.m_Condition);
    }
    for (qeThread::Thread thread : threads)
        qeThread::Join(thread);
    EXPECT_EQ(1000, queue.m_Taken);
    EXPECT_EQ(0, queue.m_Items);

    qeConditionVariable::Destroy(queue.m_Condition);
    qeMutex::Destroy(queue.m_Mutex);
}

TEST(ThreadDeathTest, NullLocksAreAssertions)
{
    QE_EXPECT_ASSERT(qeMutex::Destroy(0), "mutex");
    QE_EXPECT_ASSERT(qeMutex::Lock(0), "mutex");
    QE_EXPECT_ASSERT(qeMutex::Unlock(0), "mutex");
    QE_EXPECT_ASSERT(qeMutex::TryLock(0), "mutex");
    QE_EXPECT_ASSERT(qeMutex::GetNativeHandle(0), "mutex");
    QE_EXPECT_ASSERT(qeConditionVariable::Destroy(0), "condition");
    QE_EXPECT_ASSERT(qeConditionVariable::Signal(0), "condition");
    QE_EXPECT_ASSERT(qeConditionVariable::Broadcast(0), "condition");
    // A real mutex, so the null condition is the only thing wrong with the Wait call.
    qeMutex::Mutex mutex = qeMutex::Create();
    QE_EXPECT_ASSERT(qeConditionVariable::Wait(0, mutex), "condition");
    qeMutex::Destroy(mutex);
}

TEST(ThreadDeathTest, FailedPlatformCallsAreAssertions)
{
    QE_EXPECT_ASSERT(qeThread::Join(qeThread::GetCurrentThread()), "ret == 0"); // a thread cannot join itself
    // The largest 32-bit number is far beyond the keys that pthreads hands out, so the platform
    // calls report an error.
    QE_EXPECT_ASSERT(qeThread::FreeTls(0xFFFFFFFFu), "ret");
    QE_EXPECT_ASSERT(qeThread::SetTlsValue(0xFFFFFFFFu, 0), "ret");
}

TEST(ThreadTime, SleepRoundsUpToWholeMilliseconds)
{
    // Any started millisecond counts in full: 1001 gives 2. The last row guards against overflow:
    // adding 999 to 4294967295 in 32 bits wraps to 998, which would give 0 in place of 4294968.
    const uint32_t cases[][2] = {
        {0, 0}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {1500, 2}, {2000, 2},
        {16667, 17}, {4294967295u, 4294968},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c[1], qeTime::SleepMillis(c[0])) << c[0] << " us";
    qeTime::Sleep(0); // gives up the time slice only
    qeTime::Sleep(1);
}

namespace
{
    // Sleeps one pass of an hour on a sleeper and says when it is back.
    struct HourSleep
    {
        qeTime::HSleeper  m_Sleeper;
        // Atomic because the test polls it while the thread is still running.
        std::atomic<bool> m_Back;
    };

    void SleepAnHour(void* arg)
    {
        HourSleep* sleep = (HourSleep*)arg;
        // An hour is 3600000000 microseconds, which fits in 32 bits only without a sign, hence the
        // u suffixes.
        qeTime::SleepUnlessWoken(sleep->m_Sleeper, 3600u * 1000000u);
        sleep->m_Back.store(true);
    }
}

// A thread that sleeps in passes is stopped without waiting out its pass:
// woken during the sleep or before it, the sleep ends at once. Unwoken, a
// sleep lasts at least its whole milliseconds, as qeTime::Sleep does.
TEST(ThreadTime, SleepUnlessWokenEndsWhenWoken)
{
    struct Case
    {
        const char* m_Name;
        bool        m_WakeFirst;
    };
    const Case cases[] = {
        {"woken while asleep", false},
        {"woken before", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        HourSleep sleep;
        sleep.m_Sleeper = qeTime::NewSleeper();
        sleep.m_Back.store(false);
        ASSERT_NE(nullptr, sleep.m_Sleeper);
        if (c.m_WakeFirst)
            qeTime::Wake(sleep.m_Sleeper);
        qeThread::Thread thread = qeThread::Create(SleepAnHour, 64 * 1024, &sleep, "hour_sleep");
        // The thread may not have reached its sleep yet. The wake has to be remembered in that
        // case, so this row passes in either order.
        if (!c.m_WakeFirst)
            qeTime::Wake(sleep.m_Sleeper);
        // A minute stands for "never": the sleep would last an hour.
        for (int i = 0; i < 60000 && !sleep.m_Back.load(); ++i)
            qeTime::Sleep(1000);
        ASSERT_TRUE(sleep.m_Back.load()) << "the sleep did not end when woken";
        // The thread must be done with the sleeper before it is deleted.
        qeThread::Join(thread);
        qeTime::DeleteSleeper(sleep.m_Sleeper);
    }

    qeTime::HSleeper unwoken = qeTime::NewSleeper();
    // A null sleeper has nothing that could wake it, so it has to act as a plain sleep of the same
    // length.
    for (qeTime::HSleeper sleeper : {unwoken, (qeTime::HSleeper)0})
    {
        uint64_t start = qeTime::GetMonotonicMicros();
        // 1500 microseconds round up to 2 milliseconds, hence the lower bound of 2000 below.
        qeTime::SleepUnlessWoken(sleeper, 1500);
        EXPECT_GE(qeTime::GetMonotonicMicros() - start, 2000u) << (sleeper ? "unwoken" : "null sleeper");
    }
    // Wake and DeleteSleeper both have to accept null.
    qeTime::Wake(0);
    qeTime::DeleteSleeper(unwoken);
    qeTime::DeleteSleeper(0);
}

TEST(ThreadTime, ClocksUseMicroseconds)
{
    // Wall clock: microseconds since 1970, between two second-resolution readings.
    time_t before = time(0);
    uint64_t now = qeTime::GetSystemTimeMicros();
    time_t after = time(0);
    EXPECT_GE(now / 1000000u, (uint64_t)before);
    EXPECT_LE(now / 1000000u, (uint64_t)after);

    // Monotonic clock: the same origin as CLOCK_MONOTONIC, never going back.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t reference = (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
    // Read after the reference, so it can be smaller only if the origin or the unit differs. The
    // closing check does the same from the other side.
    uint64_t previous = qeTime::GetMonotonicMicros();
    EXPECT_GE(previous, reference);
    for (int i = 0; i < 1000; ++i)
    {
        uint64_t t = qeTime::GetMonotonicMicros();
        EXPECT_GE(t, previous);
        previous = t;
    }
    clock_gettime(CLOCK_MONOTONIC, &ts);
    EXPECT_LE(previous, (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u);
}

TEST(ThreadMemory, AlignedMallocAcceptsPowersOfTwoFromTwo)
{
    struct Case
    {
        uint32_t m_Alignment;
        qeMemory::Result m_Result;
    };
    // A valid alignment has exactly one bit set and is at least 2, so 1 is refused although it is
    // a power of two. 0x80000001 has a bit at each end of the word.
    const Case cases[] = {
        {0, qeMemory::RESULT_INVAL},
        {1, qeMemory::RESULT_INVAL},
        {3, qeMemory::RESULT_INVAL},
        {6, qeMemory::RESULT_INVAL},
        {12, qeMemory::RESULT_INVAL},
        {0x80000001u, qeMemory::RESULT_INVAL},
        {2, qeMemory::RESULT_OK},
        {4, qeMemory::RESULT_OK},
        {8, qeMemory::RESULT_OK},
        {16, qeMemory::RESULT_OK},
        {64, qeMemory::RESULT_OK},
        {4096, qeMemory::RESULT_OK},
    };
    int sentinel = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Alignment);
        // Points at a known address, so a refused call can be shown to have left the output alone.
        void* block = &sentinel;
        EXPECT_EQ(c.m_Result, qeMemory::AlignedMalloc(&block, c.m_Alignment, 100));
        if (c.m_Result != qeMemory::RESULT_OK)
        {
            EXPECT_EQ(&sentinel, block); // untouched
            continue;
        }
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(0u, (uintptr_t)block % c.m_Alignment);
        // Writes all 100 bytes, so that a block that is too short has a chance to show up.
        memset(block, 0xAB, 100);
        qeMemory::AlignedFree(block);
    }

    void* buffer = 0;
    // A block smaller than its alignment, 1 byte at 16, has to be granted too.
    QE_ASSERT(qeMemory::RESULT_OK == qeMemory::AlignedMalloc(&buffer, 16, 1));
    qeMemory::AlignedFree(buffer);
}
