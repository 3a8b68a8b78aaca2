// Message posting and dispatch against a plain mutex-and-deque queue doing the
// same work: copy a 16-byte payload plus a header-sized record into the queue,
// then take every queued message out and hand it to a callback.
#include <benchmark/benchmark.h>

#include <qesdk/ylib/message.h>
#include <qesdk/ylib/thread.h>

#include <stdint.h>
#include <string.h>
#include <atomic>
#include <condition_variable>
#include <deque>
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

    // The baseline queue: one heap vector per message holding what a message
    // record holds (header-sized prefix plus payload).
    struct BaselineQueue
    {
        std::mutex                        m_Mutex;
        std::condition_variable           m_Condition;
        std::deque<std::vector<uint8_t>>  m_Queue;
    };

    struct BaselineHeader
    {
        uint8_t  m_Addresses[64];
        uint64_t m_Id;
        uint8_t  m_Rest[56];
    };
    static_assert(sizeof(BaselineHeader) == QE_MESSAGE_HEADER_SIZE, "header-sized prefix");

    typedef void (*BaselineCallback)(const std::vector<uint8_t>& message, void* user_ptr);

    void BaselinePost(BaselineQueue* queue, uint64_t id, const Payload& payload)
    {
        std::vector<uint8_t> record(sizeof(BaselineHeader) + sizeof(Payload));
        BaselineHeader* header = (BaselineHeader*)record.data();
        header->m_Id = id;
        memcpy(record.data() + sizeof(BaselineHeader), &payload, sizeof(payload));
        std::lock_guard<std::mutex> lock(queue->m_Mutex);
        bool was_empty = queue->m_Queue.empty();
        queue->m_Queue.push_back(std::move(record));
        if (was_empty)
            queue->m_Condition.notify_one();
    }

    // Pops one message at a time under the lock and hands it to the callback;
    // the blocking form first waits once for a post when the queue is empty.
    uint32_t BaselineDispatch(BaselineQueue* queue, BaselineCallback callback, void* user_ptr, bool blocking)
    {
        if (blocking)
        {
            std::unique_lock<std::mutex> lock(queue->m_Mutex);
            if (queue->m_Queue.empty())
                queue->m_Condition.wait(lock);
        }
        uint32_t count = 0;
        for (;;)
        {
            std::vector<uint8_t> message;
            {
                std::lock_guard<std::mutex> lock(queue->m_Mutex);
                if (queue->m_Queue.empty())
                    break;
                message = std::move(queue->m_Queue.front());
                queue->m_Queue.pop_front();
            }
            callback(message, user_ptr);
            ++count;
        }
        return count;
    }

    void BaselineSum(const std::vector<uint8_t>& message, void* user_ptr)
    {
        Payload payload;
        memcpy(&payload, message.data() + sizeof(BaselineHeader), sizeof(payload));
        *(uint64_t*)user_ptr += payload.m_A + ((const BaselineHeader*)message.data())->m_Id;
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

static void BM_BaselinePostDispatch(benchmark::State& state)
{
    BaselineQueue queue;
    Payload payload = {1, 2};
    uint64_t sum = 0;
    for (auto _ : state)
    {
        for (uint32_t i = 0; i < BATCH; ++i)
            BaselinePost(&queue, i, payload);
        BaselineDispatch(&queue, BaselineSum, &sum, false);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_BaselinePostDispatch);

namespace
{
    struct Receiver
    {
        qeMessage::HSocket m_Socket;
        uint64_t           m_Sum;
        bool               m_Stop;
    };

    void ReceiveOrStop(qeMessage::Message* message, void* user_ptr)
    {
        Receiver* receiver = (Receiver*)user_ptr;
        if (message->m_Id == STOP_ID)
            receiver->m_Stop = true;
        else
            SumMessage(message, &receiver->m_Sum);
    }

    void ReceiverThread(void* arg)
    {
        Receiver* receiver = (Receiver*)arg;
        while (!receiver->m_Stop)
            qeMessage::DispatchBlocking(receiver->m_Socket, ReceiveOrStop, receiver);
    }
}

// One posting thread (the benchmark's) and one thread dispatching with
// DispatchBlocking; the time covers the posts and the drain of the last ones.
static void BM_MessageCrossThread(benchmark::State& state)
{
    Receiver receiver = {0, 0, false};
    qeMessage::CreateSocket("bench_cross", &receiver.m_Socket);
    qeMessage::URL url;
    qeMessage::ClearURL(&url);
    url.m_Socket = receiver.m_Socket;
    qeThread::Thread thread = qeThread::Create(ReceiverThread, 0x40000, &receiver, "bench_receiver");
    Payload payload = {1, 2};
    for (auto _ : state)
    {
        for (uint32_t i = 0; i < BATCH; ++i)
        {
            // A full socket (no page memory) only happens when the receiver
            // falls far behind; retry rather than drop.
            while (qeMessage::Post(0, &url, i, 0, 0, 0, &payload, PAYLOAD_SIZE, 0) != qeMessage::RESULT_OK)
                std::this_thread::yield();
        }
    }
    qeMessage::Post(0, &url, STOP_ID, 0, 0, 0, 0, 0, 0);
    qeThread::Join(thread);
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
        bool          m_Stop = false;
    };

    void BaselineReceiveOrStop(const std::vector<uint8_t>& message, void* user_ptr)
    {
        BaselineReceiver* receiver = (BaselineReceiver*)user_ptr;
        if (((const BaselineHeader*)message.data())->m_Id == STOP_ID)
            receiver->m_Stop = true;
        else
            BaselineSum(message, &receiver->m_Sum);
    }
}

static void BM_BaselineCrossThread(benchmark::State& state)
{
    BaselineReceiver receiver;
    std::thread thread([&receiver] {
        while (!receiver.m_Stop)
            BaselineDispatch(&receiver.m_Queue, BaselineReceiveOrStop, &receiver, true);
    });
    Payload payload = {1, 2};
    for (auto _ : state)
    {
        for (uint32_t i = 0; i < BATCH; ++i)
            BaselinePost(&receiver.m_Queue, i, payload);
    }
    BaselinePost(&receiver.m_Queue, STOP_ID, payload);
    thread.join();
    benchmark::DoNotOptimize(receiver.m_Sum);
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_BaselineCrossThread)->UseRealTime();
