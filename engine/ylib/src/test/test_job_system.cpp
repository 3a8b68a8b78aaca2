/*
 * Exercises the job system through its public calls, from creating a context to deleting it. A
 * test fills a TestJob, wraps it in a job description with a Recorder as the shared context
 * pointer, pushes it and calls Update, which delivers the callbacks on the calling thread. With
 * zero workers Update also runs the process functions, so the order is fixed; with workers, tests
 * hold "gate" jobs in PROCESSING to pin the queue in a known state. Jobs and recorders are locals
 * that the library reaches by pointer, so they must outlive the context that uses them.
 */
#include <gtest/gtest.h>
#include <qesdk/ylib/job_system.h>
#include <qesdk/ylib/time.h>
#include <qetest/assert_death.h>

#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace qeJobSystem;

namespace
{
    // Waits are bounded loops on conditions; the bound only stops a broken
    // build from hanging and is never part of what a test checks.
    const int WAIT_ROUNDS = 20000;

    // What one callback was told, plus the thread it ran on. A job that is delivered twice leaves
    // two of these.
    struct Completion
    {
        int             m_Id;
        HJob            m_Job;
        JobStatus       m_Status;
        // For a cancelled job the tests expect 0 here, whatever the process function returned.
        int32_t         m_Result;
        std::thread::id m_Thread;
    };

    // Shared by the jobs of one test (the description's context pointer).
    struct Recorder
    {
        // Guards the three vectors, because workers append to the first two while the test thread
        // reads or delivers. Tests that read a vector directly do so only with a context without
        // workers, or after every pushed job has been delivered.
        std::mutex              m_Lock;
        // Ids in the order the process functions were entered, not the order they returned.
        std::vector<int>        m_Processed;
        // Runs parallel to m_Processed: entry i is the thread that ran the job at m_Processed[i].
        std::vector<std::thread::id> m_ProcessThreads;
        std::vector<Completion> m_Completions;

        // Returns a copy, so the caller can compare it while workers go on appending.
        std::vector<int> Processed()
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            return m_Processed;
        }
        size_t NumCompletions()
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            return m_Completions.size();
        }
        std::vector<int> CompletedIds()
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            std::vector<int> ids;
            for (const Completion& c : m_Completions)
                ids.push_back(c.m_Id);
            return ids;
        }
        // Gives the first completion with this id, or null if none was delivered. The pointer
        // leads into the vector and outlives the lock, so use it only while no further callback
        // can append and move the elements.
        const Completion* Find(int id)
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            for (const Completion& c : m_Completions)
                if (c.m_Id == id)
                    return &c;
            return 0;
        }
    };

    // One job's data pointer. The process function waits for m_Release, so a
    // test can hold a job in PROCESSING without relying on timing.
    struct TestJob
    {
        int               m_Id = 0;
        int32_t           m_Result = 0;
        // Set after the id is recorded, so a test that has seen it true also finds the job in
        // Processed().
        std::atomic<bool> m_Started{false};
        // True by default, so an ordinary job runs straight through. Setting it to false before
        // the push turns the job into a gate.
        std::atomic<bool> m_Release{true};
        // Optional work done inside the process function.
        void (*m_Body)(JobContext* job_context, HJob job, TestJob* self) = 0;
        // Argument for m_Body or for a special callback, which cast it to the type they need: a
        // Result, a CallbackChain or an HJob pointer, depending on the test.
        void* m_User = 0;
    };

    // Process function of every job that runs here. It records the entry, raises m_Started, waits
    // for the release and then runs the optional body. The result is read last, so a body can
    // still change it, as PushUntilRefused does.
    int32_t TestProcess(JobContext* job_context, HJob job, void* context, void* data)
    {
        Recorder* recorder = (Recorder*)context;
        TestJob* test_job  = (TestJob*)data;
        {
            // The lock ends with this block. Keeping it during the wait below would block
            // Processed() and every callback for as long as a gate is held.
            std::lock_guard<std::mutex> lock(recorder->m_Lock);
            recorder->m_Processed.push_back(test_job->m_Id);
            recorder->m_ProcessThreads.push_back(std::this_thread::get_id());
        }
        test_job->m_Started = true;
        for (int i = 0; i < WAIT_ROUNDS && !test_job->m_Release; ++i)
            qeTime::Sleep(1000);
        if (test_job->m_Body)
            test_job->m_Body(job_context, job, test_job);
        return test_job->m_Result;
    }

    // Records a delivery. The special callbacks call it first, so their jobs are counted like the
    // others.
    void TestCallback(JobContext* job_context, HJob job, JobStatus status, void* context, void* data, int32_t result)
    {
        Recorder* recorder = (Recorder*)context;
        TestJob* test_job  = (TestJob*)data;
        std::lock_guard<std::mutex> lock(recorder->m_Lock);
        recorder->m_Completions.push_back({test_job->m_Id, job, status, result, std::this_thread::get_id()});
    }

    // A null prefix is passed on as it is and makes the library use its own default name.
    JobContext* MakeContext(uint8_t workers, const char* prefix = "MorvelJob")
    {
        ContextParams params = {prefix, workers};
        return NewContext(&params);
    }

    // Only creates the job; the caller pushes it, which leaves room for SetParent or CancelJob in
    // between. The recorder goes in as context and the TestJob as data, and the casts in
    // TestProcess and TestCallback rely on that order.
    HJob Create(JobContext* context, Recorder* recorder, TestJob* job, JobCallback callback = TestCallback)
    {
        JobDescription description = {TestProcess, callback, recorder, job};
        return CreateJob(context, &description);
    }

    // Pumps the update until the condition holds (or the bound runs out).
    template <typename F>
    bool UpdateUntil(JobContext* context, F condition)
    {
        // Update comes before the check, so at least one update runs even if the condition already
        // holds. With zero workers each round runs at most one job, so a condition on an exact
        // number of completions is not overshot.
        for (int i = 0; i < WAIT_ROUNDS; ++i)
        {
            Update(context, 0);
            if (condition())
                return true;
            qeTime::Sleep(1000);
        }
        // Checks once more, since the last round slept after its own check.
        return condition();
    }

    // Does not call Update, so it suits only contexts with a worker; with zero workers nothing
    // would run the job that sets the flag.
    bool WaitFor(const std::atomic<bool>& flag)
    {
        for (int i = 0; i < WAIT_ROUNDS && !flag; ++i)
            qeTime::Sleep(1000);
        return flag;
    }

    // Collects the names of all threads in this process from the Linux proc file system. A
    // multiset keeps duplicates, so a test can require that a name occurs exactly once. The result
    // is empty if the directory cannot be opened.
    std::multiset<std::string> ThreadNames()
    {
        std::multiset<std::string> names;
        DIR* dir = opendir("/proc/self/task");
        if (!dir)
            return names;
        while (dirent* entry = readdir(dir))
        {
            // Skips "." and ".."; the other entries are thread ids.
            if (entry->d_name[0] == '.')
                continue;
            std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
            // A thread can end between the directory read and this open; its file is then gone and
            // the thread is left out.
            FILE* file = fopen(path.c_str(), "r");
            if (!file)
                continue;
            char name[64] = {0};
            if (fgets(name, sizeof(name), file))
            {
                // The kernel ends the name with a newline, which would make every comparison fail.
                name[strcspn(name, "\n")] = 0;
                names.insert(name);
            }
            fclose(file);
        }
        closedir(dir);
        return names;
    }

    // A handle holds the slot index in its low 32 bits and the generation in its high 32 bits. For
    // 0x200000001 that gives index 1 and generation 2.
    uint32_t Index(HJob job) { return (uint32_t)job; }
    uint32_t Generation(HJob job) { return (uint32_t)(job >> 32); }
}

TEST(JobSystemContext, NewContextCountsWorkersAndIgnoresNull)
{
    EXPECT_EQ(nullptr, NewContext(nullptr));
    // Has no result to check; the call only has to return.
    DeleteContext(nullptr);

    for (uint8_t workers : {0, 1, 3})
    {
        SCOPED_TRACE(workers);
        JobContext* context = MakeContext(workers);
        ASSERT_NE(nullptr, context);
        EXPECT_EQ(workers, JobSystemGetWorkerCount(context));
        DeleteContext(context);
    }
}

TEST(JobSystemContext, WorkersAreNamedFromPrefixAndEndOnDelete)
{
    struct Case
    {
        const char*              m_Prefix;
        uint8_t                  m_Workers;
        std::vector<std::string> m_Names;
    };
    // Names are the prefix, an underscore and the worker's number from 0. The twelve-letter prefix
    // gives 14 characters, which fits the 15 that Linux keeps for a thread name.
    const Case cases[] = {
        {"MorvelJob", 1, {"MorvelJob_0"}},
        {nullptr, 2, {"morveljob_0", "morveljob_1"}},
        {"ABCDEFGHIJKL", 1, {"ABCDEFGHIJKL_0"}},   // the longest prefix accepted
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Names[0]);
        JobContext* context = MakeContext(c.m_Workers, c.m_Prefix);
        // Read without waiting, so the threads must already carry their names when NewContext
        // returns.
        std::multiset<std::string> names = ThreadNames();
        for (const std::string& name : c.m_Names)
            EXPECT_EQ(1u, names.count(name));
        DeleteContext(context);
        // A joined thread's task entry can outlive the join for a moment.
        auto gone = [&] {
            names = ThreadNames();
            for (const std::string& name : c.m_Names)
                if (names.count(name))
                    return false;
            return true;
        };
        bool ended = gone();
        for (int i = 0; i < WAIT_ROUNDS && !ended; ++i)
        {
            qeTime::Sleep(1000);
            ended = gone();
        }
        EXPECT_TRUE(ended);
    }
}

TEST(JobSystemContext, PrefixLongerThanTwelveAsserts)
{
    // Thirteen letters are the first length to fail, since 13 < 13 is false.
    QE_EXPECT_ASSERT(MakeContext(1, "ABCDEFGHIJKLM"), "strlen(thread_name_prefix) < 16-3");
}

TEST(JobSystemUpdate, ZeroBudgetRunsOneJobPerCallAndDeliversItInTheSameCall)
{
    JobContext* context = MakeContext(0);
    Recorder recorder;
    TestJob jobs[3];
    HJob handles[3];
    for (int i = 0; i < 3; ++i)
    {
        jobs[i].m_Id = i;
        jobs[i].m_Result = 100 + i;
        handles[i] = Create(context, &recorder, &jobs[i]);
        EXPECT_EQ(JOBSYSTEM_RESULT_OK, PushJob(context, handles[i]));
    }
    // Without workers a push only queues; nothing runs until Update is called.
    EXPECT_TRUE(recorder.Processed().empty());

    // A budget of 0 still means one job per call, with its callback delivered before the call
    // returns. After the first call both lists hold one entry: id 0 with result 100.
    for (int i = 0; i < 3; ++i)
    {
        Update(context, 0);
        ASSERT_EQ((size_t)i + 1, recorder.m_Processed.size());
        ASSERT_EQ((size_t)i + 1, recorder.m_Completions.size());
        const Completion& c = recorder.m_Completions[i];
        EXPECT_EQ(i, c.m_Id);
        EXPECT_EQ(handles[i], c.m_Job);
        EXPECT_EQ(JOBSYSTEM_STATUS_FINISHED, c.m_Status);
        EXPECT_EQ(100 + i, c.m_Result);
        EXPECT_EQ(std::this_thread::get_id(), recorder.m_ProcessThreads[i]);
        EXPECT_EQ(std::this_thread::get_id(), c.m_Thread);
    }
    // With the queue empty a further update delivers nothing, so the count stays at 3.
    Update(context, 0);
    EXPECT_EQ(3u, recorder.m_Completions.size());
    DeleteContext(context);
}

// Each job waits until the clock has moved past the budget, so the update must
// stop after the first one whatever the machine's speed.
static void OutlastBudget(JobContext*, HJob, TestJob*)
{
    // The loop ends at a measured difference of 3 or more, which is above the budget of 1 used in
    // the test below even after rounding to whole ticks.
    uint64_t start = qeTime::GetMonotonicMicros();
    while (qeTime::GetMonotonicMicros() - start <= 2)
    {
    }
}

TEST(JobSystemUpdate, BudgetIsCheckedAfterEachJob)
{
    JobContext* context = MakeContext(0);
    Recorder recorder;
    TestJob jobs[3];
    for (int i = 0; i < 3; ++i)
    {
        jobs[i].m_Id = i;
        jobs[i].m_Body = OutlastBudget;
        PushJob(context, Create(context, &recorder, &jobs[i]));
    }
    // Job 0 alone uses up the budget, so jobs 1 and 2 must stay queued; the job that overran is
    // still delivered in this call.
    Update(context, 1);
    EXPECT_EQ(std::vector<int>({0}), recorder.Processed());
    EXPECT_EQ(std::vector<int>({0}), recorder.CompletedIds());

    // A budget far larger than the jobs need, so this call stops because the queue is empty and
    // not because time ran out.
    Update(context, 60ull * 1000 * 1000 * 1000);
    EXPECT_EQ(std::vector<int>({0, 1, 2}), recorder.Processed());
    EXPECT_EQ(std::vector<int>({0, 1, 2}), recorder.CompletedIds());
    DeleteContext(context);
}

TEST(JobSystemUpdate, QueueKeepsPushOrderAcrossGrowthAndWrapAround)
{
    JobContext* context = MakeContext(0);
    Recorder recorder;
    const int count = 40;
    TestJob jobs[count];
    for (int i = 0; i < count; ++i)
        jobs[i].m_Id = i;

    // Ten queued, five taken from the front, then thirty more pushed while the
    // ring's contents sit away from position 0.
    for (int i = 0; i < 10; ++i)
        PushJob(context, Create(context, &recorder, &jobs[i]));
    // Each call takes one job, so jobs 0 to 4 leave and 5 to 9 stay in the queue.
    for (int i = 0; i < 5; ++i)
        Update(context, 0);
    // With the five left over, 35 jobs are queued at once. If the ring has to grow here, it must
    // carry its contents over in push order and not in storage order.
    for (int i = 10; i < count; ++i)
        PushJob(context, Create(context, &recorder, &jobs[i]));
    Update(context, 60ull * 1000 * 1000 * 1000);

    std::vector<int> expected;
    for (int i = 0; i < count; ++i)
        expected.push_back(i);
    EXPECT_EQ(expected, recorder.Processed());
    EXPECT_EQ(expected, recorder.CompletedIds());
    DeleteContext(context);
}

// Passes the jobs to create into PushingCallback and the results of its calls back out. It hangs
// on the m_User of the job being delivered.
struct CallbackChain
{
    Recorder* m_Recorder;
    TestJob*  m_Pushed;
    TestJob*  m_Canceled;
    Result    m_PushResult;
    Result    m_CancelResult;
};

// Calls back into the job system while Update is delivering, so it would hang if callbacks ran
// with a lock held that these calls also need.
static void PushingCallback(JobContext* job_context, HJob job, JobStatus status, void* context, void* data, int32_t result)
{
    TestCallback(job_context, job, status, context, data, result);
    CallbackChain* chain = (CallbackChain*)((TestJob*)data)->m_User;
    chain->m_PushResult = PushJob(job_context, Create(job_context, chain->m_Recorder, chain->m_Pushed));
    HJob canceled = Create(job_context, chain->m_Recorder, chain->m_Canceled);
    PushJob(job_context, canceled);
    // The job is still QUEUED behind the gate, or no worker exists, so the cancel takes effect at
    // once and is expected to return CANCELED.
    chain->m_CancelResult = CancelJob(job_context, canceled);
}

TEST(JobSystemUpdate, CallbacksMayCreatePushAndCancelJobs)
{
    for (uint8_t workers : {0, 1})
    {
        SCOPED_TRACE(workers);
        JobContext* context = MakeContext(workers);
        Recorder recorder;
        TestJob first, pushed, canceled, gate;
        first.m_Id = 1;
        pushed.m_Id = 2;
        canceled.m_Id = 3;
        // The gate keeps a worker away from the queue until the callback has
        // cancelled its job; it stands before the callback's jobs in the queue.
        gate.m_Id = 0;
        // With zero workers the gate runs inside Update on the test's own thread, where nobody
        // could release it, so it starts released.
        gate.m_Release = workers == 0;
        // Both results start as INVALID_JOB, so the checks fail if the callback never stores
        // anything.
        CallbackChain chain = {&recorder, &pushed, &canceled, JOBSYSTEM_RESULT_INVALID_JOB, JOBSYSTEM_RESULT_INVALID_JOB};
        first.m_User = &chain;

        PushJob(context, Create(context, &recorder, &first, PushingCallback));
        PushJob(context, Create(context, &recorder, &gate));
        ASSERT_TRUE(UpdateUntil(context, [&] { return recorder.NumCompletions() == 1; }));
        EXPECT_EQ(JOBSYSTEM_RESULT_OK, chain.m_PushResult);
        EXPECT_EQ(JOBSYSTEM_RESULT_CANCELED, chain.m_CancelResult);
        gate.m_Release = true;

        // Four deliveries: the first job, the gate, the pushed job and the cancelled one. A job
        // cancelled in the queue still gets its callback, though its process function never runs,
        // so id 3 is missing from Processed().
        ASSERT_TRUE(UpdateUntil(context, [&] { return recorder.NumCompletions() == 4; }));
        EXPECT_EQ(JOBSYSTEM_STATUS_FINISHED, recorder.Find(2)->m_Status);
        EXPECT_EQ(JOBSYSTEM_STATUS_CANCELED, recorder.Find(3)->m_Status);
        EXPECT_EQ(std::vector<int>({1, 0, 2}), recorder.Processed());
        DeleteContext(context);
    }
}

TEST(JobSystemParent, ParentPushedFirstRunsAfterItsChildren)
{
    for (uint8_t workers : {0, 1})
    {
        SCOPED_TRACE(workers);
        JobContext* context = MakeContext(workers);
        Recorder recorder;
        // Holds the only worker until everything is queued, so that the order
        // below does not depend on how fast the worker is.
        TestJob gate, parent, child_a, child_b, later;
        gate.m_Id = 0;
        // Also fine with zero workers, because the gate is released before the first Update.
        gate.m_Release = false;
        parent.m_Id = 1;
        child_a.m_Id = 2;
        child_b.m_Id = 3;
        later.m_Id = 4;

        PushJob(context, Create(context, &recorder, &gate));
        HJob p = Create(context, &recorder, &parent);
        // The parent is queued before it has any children. SetParent accepts a queued parent,
        // while a child must still be in CREATED, so the children are linked before their own
        // pushes.
        EXPECT_EQ(JOBSYSTEM_RESULT_OK, PushJob(context, p));
        HJob a = Create(context, &recorder, &child_a);
        HJob b = Create(context, &recorder, &child_b);
        EXPECT_EQ(JOBSYSTEM_RESULT_OK, SetParent(context, a, p));
        EXPECT_EQ(JOBSYSTEM_RESULT_OK, SetParent(context, b, p));
        PushJob(context, a);
        PushJob(context, b);
        PushJob(context, Create(context, &recorder, &later));
        gate.m_Release = true;

        ASSERT_TRUE(UpdateUntil(context, [&] { return recorder.NumCompletions() == 5; }));
        // The parent (1) is passed over while 2 and 3 are unfinished, but keeps its place ahead of
        // the later job (4) and so runs before it.
        EXPECT_EQ(std::vector<int>({0, 2, 3, 1, 4}), recorder.Processed());
        EXPECT_EQ(std::vector<int>({0, 2, 3, 1, 4}), recorder.CompletedIds());
        for (const Completion& c : recorder.m_Completions)
        {
            EXPECT_EQ(JOBSYSTEM_STATUS_FINISHED, c.m_Status);
            EXPECT_EQ(std::this_thread::get_id(), c.m_Thread);
        }
        // Jobs run on the test thread only when there are no workers; the callbacks above run on
        // it in both cases.
        for (std::thread::id id : recorder.m_ProcessThreads)
            EXPECT_EQ(workers == 0, id == std::this_thread::get_id());
        DeleteContext(context);
    }
}

TEST(JobSystemParent, WaitingParentsKeepTheirPlaceInAWrappedQueue)
{
    JobContext* context = MakeContext(0);
    Recorder recorder;
    // Three plain jobs move the queue's oldest position away from the start;
    // four families of a parent and three children then fill it round the end.
    const int plain = 3, families = 4, per_family = 4;
    TestJob jobs[plain + families * per_family];
    for (int i = 0; i < plain + families * per_family; ++i)
        jobs[i].m_Id = i;
    for (int i = 0; i < plain; ++i)
        PushJob(context, Create(context, &recorder, &jobs[i]));
    for (int i = 0; i < plain; ++i)
        Update(context, 0);

    // Each family is expected as its three children and then its parent. The first family is jobs
    // 3 to 6 with parent 3, so it adds 4, 5, 6, 3.
    std::vector<int> expected = {0, 1, 2};
    for (int f = 0; f < families; ++f)
    {
        int first = plain + f * per_family;
        HJob handles[per_family];
        for (int k = 0; k < per_family; ++k)
            handles[k] = Create(context, &recorder, &jobs[first + k]);
        for (int k = 1; k < per_family; ++k)
            SetParent(context, handles[k], handles[0]);
        for (int k = 0; k < per_family; ++k)
            PushJob(context, handles[k]);
        for (int k = 1; k < per_family; ++k)
            expected.push_back(first + k);
        expected.push_back(first);
    }
    // Exactly one update for each of the 16 remaining jobs, so an update that found only a waiting
    // parent and ran nothing would leave the lists short.
    for (size_t i = plain; i < expected.size(); ++i)
        Update(context, 0);
    EXPECT_EQ(expected, recorder.Processed());
    EXPECT_EQ(expected, recorder.CompletedIds());
    DeleteContext(context);
}

TEST(JobSystemCancel, CancelInEachStage)
{
    // Every row runs with one worker held by gates, so each job is in the
    // stage named when it is cancelled.
    enum Stage { QUEUED, PROCESSING, FINISHED };
    struct Case
    {
        const char* m_Name;
        Stage       m_Stage;
        Result      m_Expected;
        // Whether the target's process function is entered at all.
        bool        m_Processed;
    };
    const Case cases[] = {
        {"queued", QUEUED, JOBSYSTEM_RESULT_CANCELED, false},
        {"processing", PROCESSING, JOBSYSTEM_RESULT_PENDING, true},
        {"finished", FINISHED, JOBSYSTEM_RESULT_CANCELED, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        JobContext* context = MakeContext(1);
        Recorder recorder;
        TestJob before, target, after;
        before.m_Id = 0;
        target.m_Id = 1;
        target.m_Result = 42;
        after.m_Id = 2;
        // The three releases choose where the single worker stops: at "before" with the target
        // still queued, inside the target, or at "after" once the target has returned. No Update
        // has run by then, so a finished target has not been delivered yet.
        before.m_Release = c.m_Stage != QUEUED;
        target.m_Release = c.m_Stage != PROCESSING;
        after.m_Release = false;

        PushJob(context, Create(context, &recorder, &before));
        HJob job = Create(context, &recorder, &target);
        PushJob(context, job);
        PushJob(context, Create(context, &recorder, &after));

        if (c.m_Stage == QUEUED)
            ASSERT_TRUE(WaitFor(before.m_Started));
        else if (c.m_Stage == PROCESSING)
            ASSERT_TRUE(WaitFor(target.m_Started));
        else
            ASSERT_TRUE(WaitFor(after.m_Started));  // one worker: the target has returned

        EXPECT_EQ(c.m_Expected, CancelJob(context, job));
        // Asking again while the job is still held gives the same answer; the first request has
        // not moved it to another state.
        if (c.m_Expected == JOBSYSTEM_RESULT_PENDING)
        {
            EXPECT_EQ(JOBSYSTEM_RESULT_PENDING, CancelJob(context, job));
        }
        before.m_Release = true;
        target.m_Release = true;
        after.m_Release = true;

        ASSERT_TRUE(UpdateUntil(context, [&] { return recorder.NumCompletions() == 3; }));
        const Completion* completion = recorder.Find(1);
        ASSERT_NE(nullptr, completion);
        // The callback reports CANCELED with 0 in every row, even in the finished one, where the
        // process function had already returned 42.
        EXPECT_EQ(JOBSYSTEM_STATUS_CANCELED, completion->m_Status);
        EXPECT_EQ(0, completion->m_Result);
        std::vector<int> processed = recorder.Processed();
        EXPECT_EQ(c.m_Processed, std::find(processed.begin(), processed.end(), 1) != processed.end());
        EXPECT_EQ(JOBSYSTEM_STATUS_FINISHED, recorder.Find(2)->m_Status);
        DeleteContext(context);
    }
}

// Runs as m_Body, so the job is in PROCESSING when it cancels itself. The cancel is pending, and
// its later return value of 7 is replaced by 0 in the callback.
static void CancelSelf(JobContext* job_context, HJob job, TestJob* self)
{
    *(Result*)self->m_User = CancelJob(job_context, job);
}

// Records the delivery first, then tries to cancel the job whose callback is running.
static void CancelSelfCallback(JobContext* job_context, HJob job, JobStatus status, void* context, void* data, int32_t result)
{
    TestCallback(job_context, job, status, context, data, result);
    *(Result*)((TestJob*)data)->m_User = CancelJob(job_context, job);
}

TEST(JobSystemCancel, CancelFromInsideTheJobIsPending)
{
    JobContext* context = MakeContext(0);
    Recorder recorder;
    // Start as OK, a value neither cancel should return, so a call that never happened is noticed.
    Result in_process = JOBSYSTEM_RESULT_OK, in_callback = JOBSYSTEM_RESULT_OK;
    TestJob processing, completing;
    processing.m_Id = 1;
    processing.m_Result = 7;
    processing.m_Body = CancelSelf;
    processing.m_User = &in_process;
    completing.m_Id = 2;
    completing.m_Result = 8;
    completing.m_User = &in_callback;
    PushJob(context, Create(context, &recorder, &processing));
    PushJob(context, Create(context, &recorder, &completing, CancelSelfCallback));
    Update(context, 60ull * 1000 * 1000 * 1000);

    EXPECT_EQ(JOBSYSTEM_RESULT_PENDING, in_process);
    EXPECT_EQ(JOBSYSTEM_RESULT_PENDING, in_callback);
    ASSERT_EQ(2u, recorder.m_Completions.size());
    EXPECT_EQ(JOBSYSTEM_STATUS_CANCELED, recorder.m_Completions[0].m_Status);
    EXPECT_EQ(0, recorder.m_Completions[0].m_Result);
    // Cancelling while the callback runs is too late to change what it was told.
    EXPECT_EQ(JOBSYSTEM_STATUS_FINISHED, recorder.m_Completions[1].m_Status);
    EXPECT_EQ(8, recorder.m_Completions[1].m_Result);
    DeleteContext(context);
}

TEST(JobSystemCancel, CreatedJobIsNeverPushedNorDelivered)
{
    JobContext* context = MakeContext(0);
    Recorder recorder;
    TestJob job;
    HJob handle = Create(context, &recorder, &job);
    EXPECT_EQ(JOBSYSTEM_RESULT_CANCELED, CancelJob(context, handle));
    // The first cancel keeps the job in place, so the handle stays valid and a second cancel
    // answers CANCELED, not INVALID_JOB.
    EXPECT_EQ(JOBSYSTEM_RESULT_CANCELED, CancelJob(context, handle));
    // The push is refused, so the job never enters the queue and, unlike a job cancelled while
    // queued, gets no callback.
    EXPECT_EQ(JOBSYSTEM_RESULT_CANCELED, PushJob(context, handle));
    Update(context, 60ull * 1000 * 1000 * 1000);
    EXPECT_TRUE(recorder.Processed().empty());
    EXPECT_EQ(0u, recorder.NumCompletions());
    EXPECT_EQ(&job, GetData(context, handle));
    DeleteContext(context);
}

TEST(JobSystemCancel, CancellingParentCancelsChildren)
{
    struct Case
    {
        const char* m_Name;
        bool        m_ChildRunning;
        Result      m_Expected;
    };
    const Case cases[] = {
        {"children queued", false, JOBSYSTEM_RESULT_CANCELED},
        {"a child running", true, JOBSYSTEM_RESULT_PENDING},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        JobContext* context = MakeContext(1);
        Recorder recorder;
        TestJob gate, parent, child_a, child_b;
        gate.m_Id = 0;
        gate.m_Release = false;
        parent.m_Id = 1;
        child_a.m_Id = 2;
        child_a.m_Result = 5;
        child_a.m_Release = !c.m_ChildRunning;
        child_b.m_Id = 3;
        // When a child is to be running, the gate must stay out of the queue, or it would occupy
        // the only worker. The worker then passes over the waiting parent and starts child_a, the
        // first job able to run.
        if (!c.m_ChildRunning)
            PushJob(context, Create(context, &recorder, &gate));
        HJob p = Create(context, &recorder, &parent);
        HJob a = Create(context, &recorder, &child_a);
        HJob b = Create(context, &recorder, &child_b);
        SetParent(context, a, p);
        SetParent(context, b, p);
        PushJob(context, p);
        PushJob(context, a);
        PushJob(context, b);
        if (c.m_ChildRunning)
            ASSERT_TRUE(WaitFor(child_a.m_Started));
        else
            ASSERT_TRUE(WaitFor(gate.m_Started));

        // Cancelling the parent reaches both children. The answer is PENDING if one of them is
        // still running, since the parent cannot complete before it.
        EXPECT_EQ(c.m_Expected, CancelJob(context, p));
        gate.m_Release = true;
        child_a.m_Release = true;

        // The gate adds a fourth completion only in the case where it was pushed.
        size_t expected_completions = c.m_ChildRunning ? 3 : 4;
        ASSERT_TRUE(UpdateUntil(context, [&] { return recorder.NumCompletions() == expected_completions; }));
        for (int id : {1, 2, 3})
        {
            SCOPED_TRACE(id);
            const Completion* completion = recorder.Find(id);
            ASSERT_NE(nullptr, completion);
            EXPECT_EQ(JOBSYSTEM_STATUS_CANCELED, completion->m_Status);
            EXPECT_EQ(0, completion->m_Result);
        }
        std::vector<int> ids = recorder.CompletedIds();
        EXPECT_EQ(1, ids.back());   // the parent after both children
        std::vector<int> processed = recorder.Processed();
        // Only the job that held the worker was ever entered: child_a (2) or the gate (0).
        EXPECT_EQ(c.m_ChildRunning ? std::vector<int>({2}) : std::vector<int>({0}), processed);
        DeleteContext(context);
    }
}

TEST(JobSystemHandles, DeadHandlesNameNoJob)
{
    JobContext* context = MakeContext(0);
    Recorder recorder;
    int marker = 0;
    TestJob first, second;
    JobDescription description = {TestProcess, TestCallback, &recorder, &first};
    HJob old_job = CreateJob(context, &description);
    EXPECT_EQ(&recorder, GetContext(context, old_job));
    EXPECT_EQ(&first, GetData(context, old_job));
    PushJob(context, old_job);
    Update(context, 0);
    ASSERT_EQ(1u, recorder.NumCompletions());

    // Uses another context pointer, so GetContext shows which of the two jobs a handle names. This
    // job must not be pushed, because TestProcess would treat the marker as a Recorder.
    description = {TestProcess, TestCallback, &marker, &second};
    HJob new_job = CreateJob(context, &description);
    // Delivery freed the slot and the new job reuses it; only the generation tells the old handle
    // from the new one.
    EXPECT_EQ(Index(old_job), Index(new_job));
    EXPECT_NE(Generation(old_job), Generation(new_job));
    EXPECT_EQ(&second, GetData(context, new_job));

    // Four ways to be dead: a delivered job whose slot was reused, the invalid constant, an index
    // that was never handed out, and a live index with the wrong generation.
    const HJob dead[] = {old_job, INVALID_JOB, ((HJob)1 << 32) | 500, ((HJob)0xFFFFFFFF << 32) | Index(new_job)};
    for (HJob job : dead)
    {
        SCOPED_TRACE(job);
        EXPECT_EQ(JOBSYSTEM_RESULT_INVALID_JOB, CancelJob(context, job));
        EXPECT_EQ(nullptr, GetData(context, job));
        EXPECT_EQ(nullptr, GetContext(context, job));
    }
    // The failed lookups and cancels must not have touched the live job in the same slot.
    EXPECT_EQ(&marker, GetContext(context, new_job));
    DeleteContext(context);
}

TEST(JobSystemHandles, PoolGrowsWithoutChangingLiveHandles)
{
    JobContext* context = MakeContext(0);
    Recorder recorder;
    const int count = 65;
    TestJob jobs[count];
    std::vector<HJob> handles;
    for (int i = 0; i < count; ++i)
    {
        jobs[i].m_Id = i;
        handles.push_back(Create(context, &recorder, &jobs[i]));
        // In a new context slots are handed out in order from 0 and generations count up from 1
        // across the whole pool, so the last job has index 64 and generation 65.
        EXPECT_EQ((uint32_t)i, Index(handles[i]));
        EXPECT_EQ((uint32_t)i + 1, Generation(handles[i]));
    }
    // Looks the jobs up only after all 65 exist, so handles made before any growth of the pool are
    // checked against the grown pool.
    for (int i = 0; i < count; ++i)
    {
        EXPECT_EQ(&jobs[i], GetData(context, handles[i]));
        PushJob(context, handles[i]);
    }
    Update(context, 60ull * 1000 * 1000 * 1000);
    ASSERT_EQ((size_t)count, recorder.m_Completions.size());
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(handles[i], recorder.m_Completions[i].m_Job);
    DeleteContext(context);
}

// Keeps pushing the job in m_User until the context refuses it. The result becomes 1 only if the
// refusal was seen; if the rounds run out it stays 0.
static void PushUntilRefused(JobContext* job_context, HJob, TestJob* self)
{
    HJob* other = (HJob*)self->m_User;
    for (int i = 0; i < WAIT_ROUNDS; ++i)
    {
        if (PushJob(job_context, *other) == JOBSYSTEM_RESULT_NOT_RUNNING)
        {
            self->m_Result = 1;
            return;
        }
        qeTime::Sleep(1000);
    }
}

TEST(JobSystemContext, DeletionRefusesPushesAndWaitsForRunningJobs)
{
    JobContext* context = MakeContext(1);
    Recorder recorder;
    TestJob running, other;
    running.m_Id = 1;
    other.m_Id = 2;
    HJob other_job = Create(context, &recorder, &other);
    running.m_User = &other_job;
    running.m_Body = PushUntilRefused;
    PushJob(context, Create(context, &recorder, &running));
    ASSERT_TRUE(WaitFor(running.m_Started));

    // Returns only once the worker has seen the refusal and ended.
    DeleteContext(context);
    // Safe to read without a lock because the worker has ended. A value of 1 also shows that
    // pushes were refused before the wait for the worker; otherwise the body would have run out
    // its rounds.
    EXPECT_EQ(1, running.m_Result);
    EXPECT_EQ(std::vector<int>({1}), recorder.Processed());
    // Deleting delivers nothing: the running job did finish, but no Update came after it, so its
    // callback is never called.
    EXPECT_EQ(0u, recorder.NumCompletions());
}

TEST(JobSystemMisuse, WrongStatesAndStaleHandlesAssert)
{
    Recorder recorder;
    TestJob job;
    // Each lambda builds its own context and the last call in it is the one that must assert. The
    // lambdas capture nothing, so they convert to plain function pointers and get the recorder and
    // the job as arguments.
    struct Case
    {
        const char* m_Expression;
        void (*m_Run)(Recorder* recorder, TestJob* job);
    };
    const Case cases[] = {
        {"item->m_Status == JOBSYSTEM_STATUS_CREATED",
         [](Recorder* r, TestJob* j) {
             JobContext* context = MakeContext(0);
             HJob child = Create(context, r, j);
             // The push moves the child to QUEUED, so it no longer passes the check for CREATED.
             PushJob(context, child);
             SetParent(context, child, Create(context, r, j));
         }},
        {"parent->m_Status <= JOBSYSTEM_STATUS_QUEUED",
         [](Recorder* r, TestJob* j) {
             JobContext* context = MakeContext(0);
             HJob parent = Create(context, r, j);
             // A cancelled status has the value 6 and QUEUED has 2, so 6 <= 2 fails.
             CancelJob(context, parent);
             SetParent(context, Create(context, r, j), parent);
         }},
        {"item->m_Parent == INVALID_JOB",
         [](Recorder* r, TestJob* j) {
             JobContext* context = MakeContext(0);
             HJob child = Create(context, r, j);
             // The first link is valid; the second fails because a child can be given a parent
             // only once.
             SetParent(context, child, Create(context, r, j));
             SetParent(context, child, Create(context, r, j));
         }},
        {"item.m_Generation == generation",
         [](Recorder* r, TestJob* j) {
             JobContext* context = MakeContext(0);
             HJob done = Create(context, r, j);
             PushJob(context, done);
             // Runs and delivers the job, which frees its slot for the create below.
             Update(context, 0);
             Create(context, r, j);   // same index, newer generation
             PushJob(context, done);
         }},
        {"description->m_Process != 0",
         [](Recorder* r, TestJob* j) {
             JobContext* context = MakeContext(0);
             JobDescription description = {nullptr, TestCallback, r, j};
             CreateJob(context, &description);
         }},
        {"item != 0",
         [](Recorder* r, TestJob* j) {
             JobContext* context = MakeContext(0);
             // Names slot 3 in a context that has no jobs. Unlike CancelJob, which answers
             // INVALID_JOB for such a handle, PushJob asserts.
             PushJob(context, ((HJob)1 << 32) | 3);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Expression);
        QE_EXPECT_ASSERT(c.m_Run(&recorder, &job), c.m_Expression);
    }
}

TEST(JobSystemDebug, PrintListsDoneListAndQueue)
{
    JobContext* context = MakeContext(0);
    Recorder recorder;
    TestJob job;
    HJob handles[3];
    // The three jobs can share one TestJob because no Update is called and none of them runs.
    for (int i = 0; i < 3; ++i)
        handles[i] = Create(context, &recorder, &job);
    PushJob(context, handles[1]);
    PushJob(context, handles[2]);
    // Cancelled while only created, so it appears neither in the done list nor in the queue.
    CancelJob(context, handles[0]);

    char expected[512];
    snprintf(expected, sizeof(expected),
             "JOBSYSTEM: %p\n"
             "  DONE: sz: 0\n"
             "  QUEUE: sz: 2\n"
             "    job: %p  (gen: 2, idx: 1)\n"
             "    job: %p  (gen: 3, idx: 2)\n",
             (void*)context, (void*)(uintptr_t)handles[1], (void*)(uintptr_t)handles[2]);
    testing::internal::CaptureStdout();
    DebugPrint(context);
    EXPECT_EQ(expected, testing::internal::GetCapturedStdout());
    // The text above is built from the handles themselves, so this pins the packing to a literal:
    // generation 2 and index 1 print as 0x200000001.
    EXPECT_NE(std::string::npos, std::string(expected).find("job: 0x200000001  (gen: 2, idx: 1)"));
    DeleteContext(context);
}

TEST(JobSystemDebug, EveryEnumeratorHasItsText)
{
    // The position in the array is the enumerator's value, so a change in the order of the enum
    // fails here as well as a wrong text.
    const char* const statuses[] = {"JOBSYSTEM_STATUS_FREE", "JOBSYSTEM_STATUS_CREATED", "JOBSYSTEM_STATUS_QUEUED",
                                    "JOBSYSTEM_STATUS_PROCESSING", "JOBSYSTEM_STATUS_FINISHED",
                                    "JOBSYSTEM_STATUS_COMPLETING", "JOBSYSTEM_STATUS_CANCELED"};
    for (int i = 0; i < 7; ++i)
        EXPECT_STREQ(statuses[i], StatusToString((JobStatus)i));
    // The values just outside the range on both sides get the fallback text.
    EXPECT_STREQ("JOBSYSTEM_STATUS_UNKNOWN", StatusToString((JobStatus)7));
    EXPECT_STREQ("JOBSYSTEM_STATUS_UNKNOWN", StatusToString((JobStatus)-1));

    const char* const results[] = {"JOBSYSTEM_RESULT_OK", "JOBSYSTEM_RESULT_NOT_RUNNING",
                                   "JOBSYSTEM_RESULT_INVALID_JOB", "JOBSYSTEM_RESULT_CANCELED",
                                   "JOBSYSTEM_RESULT_PENDING"};
    for (int i = 0; i < 5; ++i)
        EXPECT_STREQ(results[i], ResultToString((Result)i));
    EXPECT_STREQ("JOBSYSTEM_RESULT_UNKNOWN", ResultToString((Result)5));
}

TEST(JobSystemStress, FamiliesOnSeveralWorkersAreAllDeliveredChildrenFirst)
{
    JobContext* context = MakeContext(3);
    Recorder recorder;
    const int families = 50;
    const int per_family = 4;   // a parent and three children
    // Sized once and never grown: the job descriptions keep pointers to the elements, and TestJob
    // cannot be moved because of its atomics.
    std::vector<TestJob> jobs(families * per_family);
    for (int f = 0; f < families; ++f)
    {
        HJob handles[per_family];
        // All links of a family are set before any of its jobs is pushed. The workers are already
        // running, so a parent pushed earlier could start before its children were attached.
        for (int k = 0; k < per_family; ++k)
        {
            TestJob& job = jobs[f * per_family + k];
            job.m_Id = f * per_family + k;
            job.m_Result = job.m_Id;
            handles[k] = Create(context, &recorder, &job);
            if (k > 0)
            {
                EXPECT_EQ(JOBSYSTEM_RESULT_OK, SetParent(context, handles[k], handles[0]));
            }
        }
        // The parent goes in first so that it waits in the queue.
        for (int k = 0; k < per_family; ++k)
            EXPECT_EQ(JOBSYSTEM_RESULT_OK, PushJob(context, handles[k]));
    }
    ASSERT_TRUE(UpdateUntil(context, [&] { return recorder.NumCompletions() == jobs.size(); }));

    // Maps each job id to its place in the delivery order; -1 means not delivered yet, which is
    // how a second delivery is caught.
    std::vector<int> position(jobs.size(), -1);
    for (size_t i = 0; i < recorder.m_Completions.size(); ++i)
    {
        const Completion& c = recorder.m_Completions[i];
        ASSERT_EQ(-1, position[c.m_Id]) << "delivered twice: " << c.m_Id;
        position[c.m_Id] = (int)i;
        EXPECT_EQ(JOBSYSTEM_STATUS_FINISHED, c.m_Status);
        EXPECT_EQ(c.m_Id, c.m_Result);
        EXPECT_EQ(std::this_thread::get_id(), c.m_Thread);
    }
    // Jobs 0, 4, 8 and so on are the parents, and each must come after its three children in
    // delivery order, even if different workers ran them.
    for (int f = 0; f < families; ++f)
        for (int k = 1; k < per_family; ++k)
            EXPECT_LT(position[f * per_family + k], position[f * per_family]);
    // When workers exist, Update only delivers and does not run jobs itself.
    for (std::thread::id id : recorder.m_ProcessThreads)
        EXPECT_NE(std::this_thread::get_id(), id);
    DeleteContext(context);
}
