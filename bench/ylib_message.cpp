// Message posting and dispatch against the fastest straightforward queue a
// careful programmer would write for the same job: fixed-size records (the
// message header's fields plus the payload) in a std::vector behind a
// std::mutex, filled outside the lock and appended under it; the dispatcher
// swaps the whole vector out under one lock and delivers outside it, and the
// two vectors trade places so their storage is reused and a steady flow
// allocates nothing (a std::deque in the same place is slower: it allocates
// and frees blocks as it grows and drains). Both sides copy a 16-byte payload
// with the same header fields into the queue and hand every queued message to
// a callback.
#include <benchmark/benchmark.h>

#include <qesdk/ylib/message.h>
#include <qesdk/ylib/thread.h>

#include <stdint.h>
#include <string.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
    const uint32_t PAYLOAD_SIZE = 16;
    const uint32_t BATCH = 64;          // posts between two dispatches
    const uint64_t STOP_ID = 0xffffffffffffffffull;

    struct Payload
    {
        uint64_t m_A;
        uint64_t m_B;
    };
    static_assert(sizeof(Payload) == PAYLOAD_SIZE, "16-byte payload");

    void SumMessage(qeMessage::Message* message, void* user_ptr)
    {
        Payload payload;
        memcpy(&payload, message->m_Data, sizeof(payload));
        *(uint64_t*)user_ptr += payload.m_A + message->m_Id;
    }

    // What a queued message holds, with room for exactly the benchmark's payload.
    struct BaselineRecord
    {
        qeMessage::URL                    m_Sender;
        qeMessage::URL                    m_Receiver;
        uint64_t                          m_Id;
        uint64_t                          m_UserData1;
        uint64_t                          m_UserData2;
        const void*                       m_Descriptor;
        uint32_t                          m_DataSize;
        qeMessage::MessageDestroyCallback m_DestroyCallback;
        uint8_t                           m_Data[PAYLOAD_SIZE];
    };

    struct BaselineQueue
    {
        std::mutex                 m_Mutex;
        std::condition_variable    m_Condition;
        std::vector<BaselineRecord> m_Queue;
        // The dispatcher's side of the swap, kept so its storage is reused.
        std::vector<BaselineRecord> m_Drain;
    };

    typedef void (*BaselineCallback)(const BaselineRecord& message, void* user_ptr);

    // Post and dispatch are calls, as the engine's are: a queue's functions
    // live in a file of their own, and inlined into the benchmark's loop they
    // would be measured in a way no caller of a real queue sees.
    __attribute__((noinline)) void BaselinePost(BaselineQueue* queue, const qeMessage::URL* sender, const qeMessage::URL* receiver, uint64_t id,
                      const void* data, uint32_t size)
    {
        BaselineRecord record;
        if (sender)
            record.m_Sender = *sender;
        else
            memset(&record.m_Sender, 0, sizeof(record.m_Sender));
        record.m_Receiver = *receiver;
        record.m_Id = id;
        record.m_UserData1 = 0;
        record.m_UserData2 = 0;
        record.m_Descriptor = 0;
        record.m_DataSize = size;
        record.m_DestroyCallback = 0;
        memcpy(record.m_Data, data, size);
        std::lock_guard<std::mutex> lock(queue->m_Mutex);
        bool was_empty = queue->m_Queue.empty();
        queue->m_Queue.push_back(record);
        if (was_empty)
            queue->m_Condition.notify_one();
    }

    // Takes the whole queue out under one lock and delivers it outside; the
    // blocking form first waits once for a post when the queue is empty.
    __attribute__((noinline)) uint32_t BaselineDispatch(BaselineQueue* queue, BaselineCallback callback, void* user_ptr, bool blocking)
    {
        {
            std::unique_lock<std::mutex> lock(queue->m_Mutex);
            if (blocking && queue->m_Queue.empty())
                queue->m_Condition.wait(lock);
            queue->m_Drain.swap(queue->m_Queue);
        }
        uint32_t count = 0;
        for (const BaselineRecord& message : queue->m_Drain)
        {
            callback(message, user_ptr);
            if (message.m_DestroyCallback)
                message.m_DestroyCallback(0);
            ++count;
        }
        queue->m_Drain.clear();
        return count;
    }

    void BaselineSum(const BaselineRecord& message, void* user_ptr)
    {
        Payload payload;
        memcpy(&payload, message.m_Data, sizeof(payload));
        *(uint64_t*)user_ptr += payload.m_A + message.m_Id;
    }
}

static void BM_MessagePostDispatch(benchmark::State& state)
{
    qeMessage::HSocket socket = 0;
    qeMessage::CreateSocket("bench_single", &socket);
    qeMessage::URL receiver;
    qeMessage::ClearURL(&receiver);
    receiver.m_Socket = socket;
    Payload payload = {1, 2};
    uint64_t sum = 0;
    for (auto _ : state)
    {
        for (uint32_t i = 0; i < BATCH; ++i)
            qeMessage::Post(0, &receiver, i, 0, 0, 0, &payload, PAYLOAD_SIZE, 0);
        qeMessage::Dispatch(socket, SumMessage, &sum);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * BATCH);
    qeMessage::DestroySocket(socket);
}
BENCHMARK(BM_MessagePostDispatch);

static void BM_MessageBaselinePostDispatch(benchmark::State& state)
{
    BaselineQueue queue;
    qeMessage::URL receiver;
    qeMessage::ClearURL(&receiver);
    receiver.m_Socket = 1;
    Payload payload = {1, 2};
    uint64_t sum = 0;
    for (auto _ : state)
    {
        for (uint32_t i = 0; i < BATCH; ++i)
            BaselinePost(&queue, 0, &receiver, i, &payload, PAYLOAD_SIZE);
        BaselineDispatch(&queue, BaselineSum, &sum, false);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_MessageBaselinePostDispatch);

// Cross-thread: the benchmark's thread posts batches while a receiver thread
// dispatches with a blocking dispatch. The poster keeps at most IN_FLIGHT
// messages ahead of the receiver (as a real producer must, or memory grows
// without bound and the run measures page faults). The receiver is started
// before the timing begins; the last timed iteration posts a stop message and
// joins the receiver, so the time covers every post and the draining of every
// message on both sides.
namespace
{
    const uint64_t IN_FLIGHT = 4096;

    // What both receivers share with the poster: messages taken so far,
    // published after each dispatch.
    struct Progress
    {
        std::atomic<uint64_t> m_Received{0};
        uint64_t              m_Posted = 0;

        void WaitForRoom()
        {
            while (m_Posted - m_Received.load(std::memory_order_acquire) > IN_FLIGHT)
                std::this_thread::yield();
        }
    };

    struct Receiver
    {
        qeMessage::HSocket m_Socket = 0;
        uint64_t           m_Sum = 0;
        uint64_t           m_Count = 0;
        bool               m_Stop = false;
        Progress           m_Progress;
    };

    void ReceiveOrStop(qeMessage::Message* message, void* user_ptr)
    {
        Receiver* receiver = (Receiver*)user_ptr;
        if (message->m_Id == STOP_ID)
            receiver->m_Stop = true;
        else
            SumMessage(message, &receiver->m_Sum);
        ++receiver->m_Count;
    }

    void ReceiverThread(void* arg)
    {
        Receiver* receiver = (Receiver*)arg;
        while (!receiver->m_Stop)
        {
            qeMessage::DispatchBlocking(receiver->m_Socket, ReceiveOrStop, receiver);
            receiver->m_Progress.m_Received.store(receiver->m_Count, std::memory_order_release);
        }
    }
}

static void BM_MessageCrossThread(benchmark::State& state)
{
    Receiver receiver;
    qeMessage::CreateSocket("bench_cross", &receiver.m_Socket);
    qeMessage::URL url;
    qeMessage::ClearURL(&url);
    url.m_Socket = receiver.m_Socket;
    qeThread::Thread thread = qeThread::Create(ReceiverThread, 0x40000, &receiver, "bench_receiver");
    Payload payload = {1, 2};
    benchmark::IterationCount done = 0;
    for (auto _ : state)
    {
        receiver.m_Progress.WaitForRoom();
        for (uint32_t i = 0; i < BATCH; ++i)
            qeMessage::Post(0, &url, i, 0, 0, 0, &payload, PAYLOAD_SIZE, 0);
        receiver.m_Progress.m_Posted += BATCH;
        if (++done == state.max_iterations)
        {
            qeMessage::Post(0, &url, STOP_ID, 0, 0, 0, 0, 0, 0);
            qeThread::Join(thread);
        }
    }
    benchmark::DoNotOptimize(receiver.m_Sum);
    state.SetItemsProcessed(state.iterations() * BATCH);
    qeMessage::DestroySocket(receiver.m_Socket);
}
BENCHMARK(BM_MessageCrossThread)->UseRealTime();

namespace
{
    struct BaselineReceiver
    {
        BaselineQueue m_Queue;
        uint64_t      m_Sum = 0;
        uint64_t      m_Count = 0;
        bool          m_Stop = false;
        Progress      m_Progress;
    };

    void BaselineReceiveOrStop(const BaselineRecord& message, void* user_ptr)
    {
        BaselineReceiver* receiver = (BaselineReceiver*)user_ptr;
        if (message.m_Id == STOP_ID)
            receiver->m_Stop = true;
        else
            BaselineSum(message, &receiver->m_Sum);
        ++receiver->m_Count;
    }
}

static void BM_MessageBaselineCrossThread(benchmark::State& state)
{
    BaselineReceiver receiver;
    qeMessage::URL url;
    qeMessage::ClearURL(&url);
    url.m_Socket = 1;
    std::thread thread([&receiver] {
        while (!receiver.m_Stop)
        {
            BaselineDispatch(&receiver.m_Queue, BaselineReceiveOrStop, &receiver, true);
            receiver.m_Progress.m_Received.store(receiver.m_Count, std::memory_order_release);
        }
    });
    Payload payload = {1, 2};
    benchmark::IterationCount done = 0;
    for (auto _ : state)
    {
        receiver.m_Progress.WaitForRoom();
        for (uint32_t i = 0; i < BATCH; ++i)
            BaselinePost(&receiver.m_Queue, 0, &url, i, &payload, PAYLOAD_SIZE);
        receiver.m_Progress.m_Posted += BATCH;
        if (++done == state.max_iterations)
        {
            BaselinePost(&receiver.m_Queue, 0, &url, STOP_ID, &payload, 0);
            thread.join();
        }
    }
    benchmark::DoNotOptimize(receiver.m_Sum);
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_MessageBaselineCrossThread)->UseRealTime();
