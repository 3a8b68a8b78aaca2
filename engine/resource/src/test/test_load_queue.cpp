// The asynchronous load queue: what its thread reads and hands to preload
// callbacks, the 16-slot ring, the cap on loaded bytes, buffers taken over by
// preload callbacks, and deletion while the thread is busy.
//
// Waits are bounded polls of EndLoad; nothing depends on how long a step takes.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <qetest/assert_death.h>

#include "resource/async/load_queue.h"
#include "test_preloader_helpers.h"

namespace
{
    using namespace qeResource;
    using qePreloaderTest::AsyncFixture;

    // What the preload callback saw; it runs on the load thread.
    struct Seen
    {
        // RecordingPreload holds this for its whole run except while it waits at the gate, so a
        // test that locks it sees a complete record or none.
        std::mutex               m_Mutex;
        int                      m_Calls = 0;
        std::string              m_Filename;
        bool                     m_BufferNonNull = false;
        std::string              m_Bytes;            // first 64 bytes
        uint32_t                 m_BufferSize = 0;
        uint32_t                 m_FileSize = 0;
        bool                     m_Partial = false;
        bool                     m_Transferrable = false;
        // Points into the request's slot in the queue, so it may be followed only until that
        // request is freed.
        PreloadHintInfo*         m_HintInfo = 0;
        HResourceType            m_Type = 0;
        void*                    m_Context = 0;
        std::string              m_ThreadName;
        size_t                   m_StackSize = 0;

        // This and m_Take steer the callback; tests set them while no request is in flight,
        // because they write them without the mutex.
        Result                   m_Answer = RESULT_OK;
        bool                     m_Take = false;     // take the buffer over
        // Buffers the callback took over. The queue no longer frees them, so TearDown does.
        std::vector<void*>       m_Taken;

        // Signals both gate flags: the callback announces its arrival with it, and SetGate wakes
        // the waiting callback.
        std::condition_variable  m_GateChanged;
        // Open by default, so that the callback runs straight through unless a test closes the
        // gate first.
        bool                     m_GateOpen = true;
        // Stays true once set, so a waiter that comes late still sees it.
        bool                     m_GateReached = false;
    };

    // The callback's way to the current fixture's record. SetUp points it there before a queue
    // exists, and TearDown clears it only after the queue is gone.
    Seen* g_Seen = 0;

    // Copies the parameters into g_Seen, hands out preload data numbered by the call, takes the
    // buffer if told to, then stops at the gate until it is open. The result it returns is the one
    // the test chose in m_Answer.
    Result RecordingPreload(const PreloadParams* params)
    {
        std::unique_lock<std::mutex> lock(g_Seen->m_Mutex);
        ++g_Seen->m_Calls;
        g_Seen->m_Filename = params->m_Filename;
        g_Seen->m_BufferNonNull = params->m_Buffer != 0;
        // Copies no more than the buffer holds: 13 bytes for a 13-byte file, 64 for a 16384-byte
        // chunk.
        g_Seen->m_Bytes.assign((const char*)params->m_Buffer, params->m_BufferSize < 64 ? params->m_BufferSize : 64);
        g_Seen->m_BufferSize = params->m_BufferSize;
        g_Seen->m_FileSize = params->m_FileSize;
        g_Seen->m_Partial = params->m_IsBufferPartial;
        g_Seen->m_Transferrable = params->m_IsBufferTransferrable;
        g_Seen->m_HintInfo = params->m_HintInfo;
        g_Seen->m_Type = params->m_Type;
        g_Seen->m_Context = params->m_Context;
        char name[32] = {0};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        g_Seen->m_ThreadName = name;
        g_Seen->m_StackSize = qePreloaderTest::CurrentStackSize();
        *params->m_PreloadData = (void*)(uintptr_t)(0x5000 + g_Seen->m_Calls);
        // Setting the flag moves the duty to free the buffer to this side, so the pointer has to
        // be remembered in the same step.
        if (g_Seen->m_Take)
        {
            *params->m_IsBufferOwnershipTransferred = true;
            g_Seen->m_Taken.push_back((void*)params->m_Buffer);
        }
        // Raised after the record is filled, so whoever waits for it finds every field written.
        g_Seen->m_GateReached = true;
        g_Seen->m_GateChanged.notify_all();
        // The wait releases the mutex, which lets SetGate lock it and open the gate. With the gate
        // already open it returns at once.
        g_Seen->m_GateChanged.wait(lock, [] { return g_Seen->m_GateOpen; });
        return g_Seen->m_Answer;
    }

    // Registers the type "lq" with RecordingPreload as its preload function and gives each test a
    // fresh queue and record. Tests start requests with Begin or BeginLoad, poll them with
    // WaitFor, and give the slots back with FreeLoad.
    class LoadQueueTest : public AsyncFixture
    {
    protected:
        Seen          m_Seen;
        HResourceType m_Type = 0;
        HLoadQueue    m_Queue = 0;
        // Only its address matters: it is the context pointer that must come back unchanged in the
        // callback.
        int           m_ContextTag = 0;

        void SetUp() override
        {
            AsyncFixture::SetUp();
            // Must be set before the queue gets its first request, since the callback dereferences
            // it without a check.
            g_Seen = &m_Seen;
            ASSERT_EQ(RESULT_OK, AddType(m_Factory, "lq", &m_ContextTag, RecordingPreload, qePreloaderTest::PtresCreate, 0,
                                         qePreloaderTest::PtresDestroy, 0));
            m_Type = FindTypeByExtension(m_Factory, "lq");
            m_Queue = NewLoadQueue(m_Factory);
        }

        void TearDown() override
        {
            // The queue goes first: its thread may still be inside the callback, which uses g_Seen
            // and m_Taken. A test that deleted the queue itself has set m_Queue to 0.
            if (m_Queue)
                DeleteLoadQueue(m_Queue);
            for (void* taken : m_Seen.m_Taken)
                free(taken);
            g_Seen = 0;
            AsyncFixture::TearDown();
        }

        PreloadInfo Info(int16_t parent, bool with_preload = true)
        {
            PreloadInfo info;
            // A made-up handle that is compared but never dereferenced here; it shows that the
            // hint reaches the callback unchanged.
            info.m_HintInfo.m_Preloader = (HPreloader)(uintptr_t)0x1000;
            info.m_HintInfo.m_Parent = parent;
            info.m_Type = m_Type;
            // A null function asks for a plain read without a preload step.
            info.m_Function = with_preload ? RecordingPreload : 0;
            info.m_Context = &m_ContextTag;
            return info;
        }

        // Passes one path as both name and canonical path, so it suits only paths that are
        // canonical already. The info is a local that ends with this call; the request works from
        // its own copy in m_PreloadInfo.
        LoadRequest* Begin(const char* path, int16_t parent = 7, bool with_preload = true)
        {
            PreloadInfo info = Info(parent, with_preload);
            return BeginLoad(m_Queue, path, path, &info);
        }

        struct Collected
        {
            // Starts as something other than RESULT_OK, so that WaitFor polls at least once.
            Result     m_End = RESULT_INVALID_DATA;
            void*      m_Buffer = 0;
            uint32_t   m_BufferSize = 0;
            uint32_t   m_ResourceSize = 0;
            LoadResult m_Result;
        };

        // Polls EndLoad until the request is loaded (bounded).
        Collected WaitFor(LoadRequest* request)
        {
            Collected collected;
            // 20000 polls with 500 microseconds between them give a request at least ten seconds.
            // After that the check below fails and the caller gets the default values.
            for (int i = 0; i < 20000 && collected.m_End != RESULT_OK; ++i)
            {
                collected.m_End = EndLoad(m_Queue, request, &collected.m_Buffer, &collected.m_BufferSize, &collected.m_ResourceSize,
                                          &collected.m_Result);
                if (collected.m_End != RESULT_OK)
                    usleep(500);
            }
            EXPECT_EQ(RESULT_OK, collected.m_End) << "request never loaded";
            return collected;
        }

        // Changes the flag under the mutex, so the change cannot fall between the callback's look
        // at the flag and its going to sleep.
        void SetGate(bool open)
        {
            std::lock_guard<std::mutex> lock(m_Seen.m_Mutex);
            m_Seen.m_GateOpen = open;
            m_Seen.m_GateChanged.notify_all();
        }

        // Returns once the callback has recorded its call and is at the gate, or at once if it got
        // there earlier.
        void WaitForGateReached()
        {
            std::unique_lock<std::mutex> lock(m_Seen.m_Mutex);
            m_Seen.m_GateChanged.wait(lock, [this] { return m_Seen.m_GateReached; });
        }
    };

    // Runs one request per row, from BeginLoad to FreeLoad, and compares both what EndLoad
    // returned and what the callback recorded with the row.
    TEST_F(LoadQueueTest, ReadsFilesAndRunsPreloadOnTheAsyncLoadThread)
    {
        std::vector<uint8_t> big = qeResourceTest::MakeContent(100000, 3, true);
        WriteBytes("/big.lq", big);
        WriteData("/plain.lq", "hello preload");
        WriteData("/empty.lq", "");
        MakeFolder("/dir");
        WriteData("/dir/nested.lq", "nested");

        struct Case
        {
            const char* m_Path;
            int32_t     m_StreamSize;        // -1: read whole files
            Result      m_Answer;            // of the preload callback
            bool        m_WithPreload;
            Result      m_ReadResult;
            // RESULT_PENDING stands for a preload that never ran because the read failed. A
            // request without a callback reports RESULT_OK instead.
            Result      m_PreloadResult;
            // Null means the callback must not be called, either because none was given or because
            // the file is missing.
            const char* m_Filename;          // handed to the callback (canonical)
            uint32_t    m_BufferSize;
            uint32_t    m_ResourceSize;
            bool        m_Partial;
        };
        // The two rows for /big.lq differ only in the stream size: with 16384 the callback gets
        // the first 16384 of 100000 bytes marked as partial, with -1 it gets all of them and no
        // mark.
        static const Case CASES[] = {
            {"/plain.lq", -1, RESULT_OK, true, RESULT_OK, RESULT_OK, "/plain.lq", 13, 13, false},
            {"//dir//nested.lq", -1, RESULT_OK, true, RESULT_OK, RESULT_OK, "/dir/nested.lq", 6, 6, false},
            {"/empty.lq", -1, RESULT_OK, true, RESULT_OK, RESULT_OK, "/empty.lq", 0, 0, false},
            {"/big.lq", 16384, RESULT_OK, true, RESULT_OK, RESULT_OK, "/big.lq", 16384, 100000, true},
            {"/big.lq", -1, RESULT_OK, true, RESULT_OK, RESULT_OK, "/big.lq", 100000, 100000, false},
            {"/plain.lq", -1, RESULT_FORMAT_ERROR, true, RESULT_OK, RESULT_FORMAT_ERROR, "/plain.lq", 13, 13, false},
            {"/plain.lq", -1, RESULT_OK, false, RESULT_OK, RESULT_OK, 0, 13, 13, false},
            {"/missing.lq", -1, RESULT_OK, true, RESULT_RESOURCE_NOT_FOUND, RESULT_PENDING, 0, 0, 0, false},
        };
        for (const Case& c : CASES)
        {
            SCOPED_TRACE(c.m_Path);
            // The setting belongs to the type and outlives the request, so each row sets it anew.
            SetStreamingPreloadSize(m_Type, c.m_StreamSize);
            m_Seen.m_Answer = c.m_Answer;
            int calls_before = m_Seen.m_Calls;

            char canonical[RESOURCE_PATH_MAX];
            // Turns "//dir//nested.lq" into "/dir/nested.lq", the form the callback must see; the
            // raw path still goes in as the name.
            GetCanonicalPath(c.m_Path, canonical, sizeof(canonical));
            PreloadInfo info = Info(42, c.m_WithPreload);
            LoadRequest* request = BeginLoad(m_Queue, c.m_Path, canonical, &info);
            ASSERT_TRUE(request != 0);
            // Once this returns loaded, the callback has finished, so the record can be read below
            // without the mutex.
            Collected collected = WaitFor(request);
            EXPECT_EQ(c.m_ReadResult, collected.m_Result.m_LoadResult);
            EXPECT_EQ(c.m_PreloadResult, collected.m_Result.m_PreloadResult);
            EXPECT_EQ(c.m_BufferSize, collected.m_BufferSize);
            EXPECT_EQ(c.m_ResourceSize, collected.m_ResourceSize);
            bool called = c.m_Filename != 0;
            EXPECT_EQ(calls_before + (called ? 1 : 0), m_Seen.m_Calls);
            if (c.m_ReadResult == RESULT_OK)
            {
                // Holds for the empty file too: zero bytes still come with a non-null buffer.
                EXPECT_TRUE(collected.m_Buffer != 0);
                if (c.m_BufferSize > 0)
                {
                    std::vector<uint8_t> expected = qeResourceTest::ReadFile(m_Dir / ("data" + std::string(canonical)));
                    // Keeps the comparison below from reading past the end of a file that is
                    // shorter than the row says.
                    ASSERT_GE(expected.size(), c.m_BufferSize);
                    EXPECT_EQ(0, memcmp(expected.data(), collected.m_Buffer, c.m_BufferSize));
                }
            }
            if (called)
            {
                EXPECT_EQ(c.m_Filename, m_Seen.m_Filename);
                EXPECT_TRUE(m_Seen.m_BufferNonNull);
                EXPECT_EQ(c.m_BufferSize, m_Seen.m_BufferSize);
                EXPECT_EQ(c.m_ResourceSize, m_Seen.m_FileSize);
                EXPECT_EQ(c.m_Partial, m_Seen.m_Partial);
                EXPECT_TRUE(m_Seen.m_Transferrable);
                // Equal addresses, not just equal contents: the callback works on the hint stored
                // in the request itself.
                EXPECT_EQ(&request->m_PreloadInfo.m_HintInfo, m_Seen.m_HintInfo);
                EXPECT_EQ(42, m_Seen.m_HintInfo->m_Parent);
                EXPECT_EQ((HPreloader)(uintptr_t)0x1000, m_Seen.m_HintInfo->m_Preloader);
                EXPECT_EQ(m_Type, m_Seen.m_Type);
                EXPECT_EQ(&m_ContextTag, m_Seen.m_Context);
                // The callback adds its running call number to 0x5000, so the first row yields
                // 0x5001 and the second 0x5002. A value left over from an earlier row would not
                // match.
                EXPECT_EQ((void*)(uintptr_t)(0x5000 + m_Seen.m_Calls), collected.m_Result.m_PreloadData);
                EXPECT_EQ("AsyncLoad", m_Seen.m_ThreadName);
                EXPECT_GE(m_Seen.m_StackSize, (size_t)LOAD_QUEUE_STACK_SIZE);
            }
            else
            {
                EXPECT_EQ((void*)0, collected.m_Result.m_PreloadData);
            }
            EXPECT_FALSE(collected.m_Result.m_IsBufferOwnershipTransferred);
            // Comes last because m_HintInfo, followed above, points into this request.
            FreeLoad(m_Queue, request);
        }
        SetStreamingPreloadSize(m_Type, -1);
    }

    TEST_F(LoadQueueTest, RingHoldsSixteenRequestsAndFreesInOrderOfUse)
    {
        WriteData("/a.lq", "a");
        std::vector<LoadRequest*> requests;
        for (int i = 0; i < 16; ++i)
        {
            requests.push_back(Begin("/a.lq", (int16_t)i));
            ASSERT_TRUE(requests.back() != 0) << i;
        }
        // A full ring refuses with null at once instead of waiting for a slot.
        EXPECT_TRUE(Begin("/a.lq") == 0) << "the seventeenth request";
        for (LoadRequest* request : requests)
            WaitFor(request);
        EXPECT_EQ(16u, m_Queue->m_Loaded);

        // A freed slot behind the oldest one in use does not make room.
        FreeLoad(m_Queue, requests[1]);
        EXPECT_TRUE(Begin("/a.lq") == 0);
        // m_Frees advances only when the oldest slot in use is freed, so it stays at 0 although
        // slot 1 is free.
        EXPECT_EQ(0u, m_Queue->m_Frees);

        // Freeing the oldest moves past every free slot: two places now.
        FreeLoad(m_Queue, requests[0]);
        EXPECT_EQ(2u, m_Queue->m_Frees);
        LoadRequest* again = Begin("/a.lq");
        LoadRequest* again2 = Begin("/a.lq");
        // The ring wraps around: the next two requests take slots 0 and 1 again. That makes 18
        // begun and 2 freed, so all 16 slots are in use and another request is refused.
        EXPECT_EQ(requests[0], again);
        EXPECT_EQ(requests[1], again2);
        EXPECT_TRUE(Begin("/a.lq") == 0);
        WaitFor(again);
        WaitFor(again2);
        for (int i = 2; i < 16; ++i)
            FreeLoad(m_Queue, requests[i]);
        // Frees the last two in reverse order. m_Frees stands at 16 after the loop, stays there
        // for again2, and jumps to 18 with again, which catches up with m_Loads.
        FreeLoad(m_Queue, again2);
        FreeLoad(m_Queue, again);
        EXPECT_EQ(m_Queue->m_Loads, m_Queue->m_Frees);
        EXPECT_EQ(0u, m_Queue->m_BytesWaiting);
    }

    TEST_F(LoadQueueTest, TakenBufferBelongsToThePreloadCallback)
    {
        WriteData("/taken.lq", "keep these bytes");
        WriteData("/other.lq", "other");
        m_Seen.m_Take = true;
        LoadRequest* request = Begin("/taken.lq");
        Collected collected = WaitFor(request);
        ASSERT_EQ(RESULT_OK, collected.m_Result.m_LoadResult);
        EXPECT_TRUE(collected.m_Result.m_IsBufferOwnershipTransferred);
        ASSERT_EQ(1u, m_Seen.m_Taken.size());
        // EndLoad still reports the address after the takeover, but the memory now belongs to the
        // callback.
        EXPECT_EQ(m_Seen.m_Taken[0], collected.m_Buffer);
        FreeLoad(m_Queue, request);

        // The slot forgot the storage; the callback's copy is intact.
        EXPECT_EQ(0u, request->m_Buffer.Capacity());
        EXPECT_EQ(0, memcmp(m_Seen.m_Taken[0], "keep these bytes", 16));

        // The same slot, sixteen requests later, reads into a buffer of its own.
        m_Seen.m_Take = false;
        // One request at a time moves through the ring: the first load used slot 0, the next
        // fifteen use slots 1 to 15, and the sixteenth comes back to slot 0.
        LoadRequest* reused = 0;
        for (int i = 0; i < 16; ++i)
        {
            LoadRequest* next = Begin("/other.lq");
            Collected other = WaitFor(next);
            EXPECT_EQ(RESULT_OK, other.m_Result.m_LoadResult);
            EXPECT_EQ(0, memcmp(other.m_Buffer, "other", 5));
            // The taken buffer stays allocated until TearDown, so a matching address would mean
            // that the queue still reads into it.
            EXPECT_NE(m_Seen.m_Taken[0], other.m_Buffer);
            FreeLoad(m_Queue, next);
            reused = next;
        }
        EXPECT_EQ(request, reused);
        EXPECT_EQ(0, memcmp(m_Seen.m_Taken[0], "keep these bytes", 16));
    }

    TEST_F(LoadQueueTest, StopsReadingAtFourMebibytesUntilBuffersAreFreed)
    {
        // Two files make 3145728 bytes, below the cap of 4194304, so the third read may still
        // start; it brings the total to 4718592 and the fourth must wait.
        const uint32_t size = 1536 * 1024;   // three of them pass the cap
        for (int i = 0; i < 4; ++i)
            WriteBytes("/big" + std::to_string(i) + ".lq", qeResourceTest::MakeContent(size, (uint32_t)i, false));
        static const char* const PATHS[] = {"/big0.lq", "/big1.lq", "/big2.lq", "/big3.lq"};
        LoadRequest* requests[4];
        for (int i = 0; i < 4; ++i)
        {
            PreloadInfo info = Info((int16_t)i);
            requests[i] = BeginLoad(m_Queue, PATHS[i], PATHS[i], &info);
            ASSERT_TRUE(requests[i] != 0);
        }
        for (int i = 0; i < 3; ++i)
            WaitFor(requests[i]);
        {
            // The load thread is still running with a request pending, so its counters are read
            // under the queue's own lock.
            QE_MUTEX_SCOPED_LOCK(m_Queue->m_Mutex);
            EXPECT_GE(m_Queue->m_BytesWaiting, LOAD_QUEUE_MAX_BYTES_HELD);
            EXPECT_EQ(3u, m_Queue->m_Loaded);
        }
        // However long we look, the fourth read does not start while the cap holds.
        for (int i = 0; i < 20; ++i)
        {
            Collected unused;
            EXPECT_EQ(RESULT_INVALID_DATA, EndLoad(m_Queue, requests[3], &unused.m_Buffer, &unused.m_BufferSize,
                                                   &unused.m_ResourceSize, &unused.m_Result));
            usleep(1000);
        }
        // The fourth request has not even reached its callback, so it is held back and not merely
        // slow.
        EXPECT_EQ(3, m_Seen.m_Calls);

        // Freeing one file leaves 3145728 bytes held, which is below the cap again, so the thread
        // goes on to the fourth.
        FreeLoad(m_Queue, requests[0]);
        Collected fourth = WaitFor(requests[3]);
        EXPECT_EQ(RESULT_OK, fourth.m_Result.m_LoadResult);
        EXPECT_EQ(size, fourth.m_BufferSize);
        for (int i = 1; i < 4; ++i)
            FreeLoad(m_Queue, requests[i]);
        EXPECT_EQ(0u, m_Queue->m_BytesWaiting);
    }

    TEST_F(LoadQueueTest, DeletionWaitsForTheReadInProgress)
    {
        WriteData("/slow.lq", "slow");
        WriteData("/queued.lq", "queued");
        // Closed before the first request starts, or the callback could run through before the
        // deletion begins.
        SetGate(false);
        LoadRequest* slow = Begin("/slow.lq");
        ASSERT_TRUE(slow != 0);
        ASSERT_TRUE(Begin("/queued.lq") != 0);
        ASSERT_TRUE(Begin("/queued.lq") != 0);
        // From here on the first request is inside its callback and the other two are queued
        // behind it.
        WaitForGateReached();

        // The gate opens from another thread while the owner is (most likely)
        // already joining; either way the deletion must wait for the callback.
        std::thread opener([this] {
            usleep(20000);
            SetGate(true);
        });
        DeleteLoadQueue(m_Queue);
        // Keeps TearDown from deleting the queue a second time.
        m_Queue = 0;
        // A std::thread that is still joinable when destroyed ends the program, and the lambda
        // uses the fixture.
        opener.join();
        EXPECT_EQ(1, m_Seen.m_Calls) << "no new read starts after shutdown";
    }

    // The paths are checked before the queue is touched, so no queue (and no
    // thread to fork beside) is needed.
    TEST(LoadQueue, RequiresPaths)
    {
        PreloadInfo info;
        memset(&info, 0, sizeof(info));
        // A null queue is enough because each call below stops at its path check.
        HLoadQueue queue = 0;
        QE_EXPECT_ASSERT(BeginLoad(queue, 0, "/a.lq", &info), "name != 0");
        QE_EXPECT_ASSERT(BeginLoad(queue, "", "/a.lq", &info), "name[0] != 0");
        QE_EXPECT_ASSERT(BeginLoad(queue, "/a.lq", 0, &info), "canonical_path != 0");
        QE_EXPECT_ASSERT(BeginLoad(queue, "/a.lq", "", &info), "canonical_path[0] != 0");
    }
}
