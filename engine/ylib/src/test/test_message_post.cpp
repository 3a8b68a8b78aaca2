// Posting into socket queues and dispatching them.
#include <gtest/gtest.h>

#include <qesdk/ylib/message.h>
#include <qesdk/ylib/thread.h>

#include <stdio.h>
#include <stdint.h>
#include <string.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
    // Creates a socket for one test and destroys it at the end (when still there).
    struct TestSocket
    {
        // Addresses the socket through m_Url, with just the socket field filled in and the rest
        // left as ClearURL sets it. The result is checked with EXPECT because an ASSERT, which
        // returns from its function, cannot be used in a constructor.
        explicit TestSocket(const char* name)
        {
            m_Socket = 0;
            EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket(name, &m_Socket));
            qeMessage::ClearURL(&m_Url);
            m_Url.m_Socket = m_Socket;
        }
        ~TestSocket()
        {
            // A test body may destroy the socket itself, so the destructor looks first and does
            // not destroy the handle a second time.
            if (qeMessage::SocketExists(m_Socket))
                qeMessage::DestroySocket(m_Socket);
        }
        qeMessage::HSocket m_Socket;
        qeMessage::URL     m_Url;
    };

    // What a dispatch callback saw of one message.
    struct Seen
    {
        // Kept for comparing record addresses after the dispatch. It must not be read through
        // then, because pages are recycled once dispatched; that is why the other fields are
        // copies.
        qeMessage::Message*  m_Record;
        uint64_t             m_Id;
        uint64_t             m_UserData1;
        uint64_t             m_UserData2;
        std::vector<uint8_t> m_Payload;
    };

    // Dispatch callback that appends a copy of each message to the std::vector<Seen> behind
    // user_ptr. The payload has to be copied here, since the record's memory is reused by later
    // posts.
    void Collect(qeMessage::Message* message, void* user_ptr)
    {
        std::vector<Seen>* seen = (std::vector<Seen>*)user_ptr;
        seen->push_back(Seen{message, message->m_Id, message->m_UserData1, message->m_UserData2,
                             std::vector<uint8_t>(message->m_Data, message->m_Data + message->m_DataSize)});
    }

    // A plain int shared by the tests, so each test that uses it resets it first and reads it only
    // when no other thread can be running CountDestroy.
    int g_Destroyed = 0;
    void CountDestroy(qeMessage::Message*)
    {
        ++g_Destroyed;
    }

    // Posts size bytes that each hold the low byte of id, so a receiver can work out the expected
    // payload from the id alone: id 102 with size 33 gives 33 bytes of 102. The local buffer is
    // gone once this returns, so delivery relies on the message holding its own copy.
    qeMessage::Result PostId(const qeMessage::URL* receiver, uint64_t id, uint32_t size,
                             qeMessage::MessageDestroyCallback destroy = nullptr)
    {
        std::vector<uint8_t> payload(size, (uint8_t)id);
        return qeMessage::Post(nullptr, receiver, id, 0, 0, nullptr, payload.data(), size, destroy);
    }
}

TEST(MessagePost, DispatchDeliversInOrderWithHeader)
{
    TestSocket s("msgtest_order");
    qeMessage::URL sender;
    qeMessage::ClearURL(&sender);
    sender.m_Socket = 11;
    sender.m_Path = 12;
    sender.m_Fragment = 13;
    const qeYDF::MessageDescriptor* descriptor = (const qeYDF::MessageDescriptor*)&sender; // any address will do
    uint8_t payload[5] = {1, 2, 3, 4, 5};

    // Two of the three posts below pass CountDestroy and the middle one passes null, so the count
    // must end at 2 although three messages are dispatched.
    g_Destroyed = 0;
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(&sender, &s.m_Url, 100, 7, 8, descriptor, payload, sizeof(payload), CountDestroy));
    // The single value 9 has to arrive in m_UserData1, with m_UserData2 set to 0. The null data
    // with size 0 must give an empty payload.
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::PostSingleUserData(nullptr, &s.m_Url, 101, 9, nullptr, nullptr, 0, nullptr));
    ASSERT_EQ(qeMessage::RESULT_OK, PostId(&s.m_Url, 102, 33, CountDestroy));
    EXPECT_TRUE(qeMessage::HasPendingMessages(s.m_Socket));

    std::vector<Seen> seen;
    qeMessage::Message first_header;
    // A lambda without captures converts to a plain function pointer, so the vector and the header
    // copy both travel through user_ptr as a pair.
    auto keep_first = [](qeMessage::Message* message, void* user_ptr) {
        std::pair<std::vector<Seen>*, qeMessage::Message*>* ctx = (std::pair<std::vector<Seen>*, qeMessage::Message*>*)user_ptr;
        // Tested before Collect appends, so it is true for the first message only and first_header
        // keeps that one's header for the checks after the dispatch.
        if (ctx->first->empty())
            memcpy(ctx->second, message, sizeof(qeMessage::Message));
        // Payloads start 128 bytes into a record and must be 16-byte aligned, so the records are
        // too. The 5-byte payload tests this: 128 + 5 = 133, so the next record cannot start
        // before offset 144.
        EXPECT_EQ(0u, (uintptr_t)message->m_Data % 16);
        EXPECT_EQ((uint8_t*)message + 128, message->m_Data);
        Collect(message, ctx->first);
    };
    std::pair<std::vector<Seen>*, qeMessage::Message*> ctx(&seen, &first_header);
    EXPECT_EQ(3u, qeMessage::Dispatch(s.m_Socket, keep_first, &ctx));
    EXPECT_FALSE(qeMessage::HasPendingMessages(s.m_Socket));
    EXPECT_EQ(2, g_Destroyed);

    // Stops the test here on a wrong count, because the lines below index seen[0] to seen[2].
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(100u, seen[0].m_Id);
    EXPECT_EQ(101u, seen[1].m_Id);
    EXPECT_EQ(102u, seen[2].m_Id);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 5), seen[0].m_Payload);
    EXPECT_TRUE(seen[1].m_Payload.empty());
    EXPECT_EQ(std::vector<uint8_t>(33, 102), seen[2].m_Payload);
    EXPECT_EQ(9u, seen[1].m_UserData1);
    EXPECT_EQ(0u, seen[1].m_UserData2);

    // Compares the whole URL byte by byte, so socket, path and fragment (11, 12 and 13) must all
    // have been carried over.
    EXPECT_EQ(0, memcmp(&sender, &first_header.m_Sender, sizeof(sender)));
    EXPECT_EQ(0, memcmp(&s.m_Url, &first_header.m_Receiver, sizeof(s.m_Url)));
    EXPECT_EQ(7u, first_header.m_UserData1);
    EXPECT_EQ(8u, first_header.m_UserData2);
    EXPECT_EQ(descriptor, first_header.m_Descriptor);
    EXPECT_EQ(5u, first_header.m_DataSize);
    EXPECT_EQ(CountDestroy, first_header.m_DestroyCallback);

    // A post without sender carries an all-zero sender.
    ASSERT_EQ(qeMessage::RESULT_OK, PostId(&s.m_Url, 103, 0));
    auto check_sender = [](qeMessage::Message* message, void*) {
        qeMessage::URL zero;
        qeMessage::ClearURL(&zero);
        EXPECT_EQ(0, memcmp(&zero, &message->m_Sender, sizeof(zero)));
    };
    EXPECT_EQ(1u, qeMessage::Dispatch(s.m_Socket, check_sender, nullptr));
}

TEST(MessagePost, ResultsOfBadPosts)
{
    TestSocket s("msgtest_results");
    qeMessage::URL unknown;
    qeMessage::ClearURL(&unknown);
    // An arbitrary handle that CreateSocket did not return in this test; it stands for a socket
    // that does not exist.
    unknown.m_Socket = 0x1234567;

    // One byte more than a message may carry, so the same buffer serves both the oversized post
    // and the largest allowed one.
    std::vector<uint8_t> big(QE_MESSAGE_MAX_DATA_SIZE + 1, 0x5a);
    // A null receiver must give the same result as an unknown socket.
    EXPECT_EQ(qeMessage::RESULT_UNKNOWN_SOCKET, qeMessage::Post(nullptr, nullptr, 1, 0, 0, nullptr, big.data(), 4, nullptr));
    EXPECT_EQ(qeMessage::RESULT_UNKNOWN_SOCKET, PostId(&unknown, 1, 4));
    EXPECT_EQ(qeMessage::RESULT_NO_ROOM, qeMessage::Post(nullptr, &s.m_Url, 1, 0, 0, nullptr, big.data(), (uint32_t)big.size(), nullptr));
    // Checks the size test against overflow: 0xffffffff plus the 128-byte header wraps to 127 in
    // 32 bits, which would look like a small record. The post must also be refused before any
    // copying, since the buffer is far shorter than the size claims.
    EXPECT_EQ(qeMessage::RESULT_NO_ROOM, qeMessage::Post(nullptr, &s.m_Url, 1, 0, 0, nullptr, big.data(), 0xffffffffu, nullptr));
    EXPECT_FALSE(qeMessage::HasPendingMessages(s.m_Socket));

    // The largest payload fills a page exactly.
    EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::Post(nullptr, &s.m_Url, 2, 0, 0, nullptr, big.data(), QE_MESSAGE_MAX_DATA_SIZE, nullptr));

    // Without page memory a post reports no room and leaves the queue as it was.
    qeMessage::SetPageAllocationFailure(true);
    // Even an empty message needs a new page here, because the post before it filled the current
    // one to the end. Without that full page the simulated failure would not be reached.
    EXPECT_EQ(qeMessage::RESULT_NO_ROOM, PostId(&s.m_Url, 3, 0));
    // Must be switched off before the next post, which needs a page of its own.
    qeMessage::SetPageAllocationFailure(false);
    EXPECT_EQ(qeMessage::RESULT_OK, PostId(&s.m_Url, 4, 16));

    std::vector<Seen> seen;
    // Only ids 2 and 4 were accepted. The refused posts must leave neither a record nor a gap
    // between them.
    EXPECT_EQ(2u, qeMessage::Dispatch(s.m_Socket, Collect, &seen));
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(2u, seen[0].m_Id);
    EXPECT_EQ(std::vector<uint8_t>(QE_MESSAGE_MAX_DATA_SIZE, 0x5a), seen[0].m_Payload);
    EXPECT_EQ(4u, seen[1].m_Id);

    // Dispatching an empty, unknown or null socket delivers nothing.
    int calls = 0;
    // Counts calls through user_ptr, so the checks cover the callback as well as the returned
    // number.
    auto count = [](qeMessage::Message*, void* user_ptr) { ++*(int*)user_ptr; };
    EXPECT_EQ(0u, qeMessage::Dispatch(s.m_Socket, count, &calls));
    EXPECT_EQ(0u, qeMessage::Dispatch(unknown.m_Socket, count, &calls));
    EXPECT_EQ(0u, qeMessage::Dispatch(0, count, &calls));
    EXPECT_EQ(0, calls);
    EXPECT_FALSE(qeMessage::HasPendingMessages(0));
    EXPECT_FALSE(qeMessage::HasPendingMessages(unknown.m_Socket));
}

// Checks record placement by comparing addresses between dispatches: first the distance between
// neighbouring records, then the move to a second page, then the return to the first one.
TEST(MessagePost, RecordSizesAndPageReuse)
{
    TestSocket s("msgtest_pages");
    std::vector<Seen> seen;

    // Empty payloads take 128-byte records, back to back.
    ASSERT_EQ(qeMessage::RESULT_OK, PostId(&s.m_Url, 1, 0));
    ASSERT_EQ(qeMessage::RESULT_OK, PostId(&s.m_Url, 2, 0));
    // The odd size is harmless to the distances below, because this is the last record and nothing
    // is measured from its end.
    ASSERT_EQ(qeMessage::RESULT_OK, PostId(&s.m_Url, 3, 1));
    ASSERT_EQ(3u, qeMessage::Dispatch(s.m_Socket, Collect, &seen));
    EXPECT_EQ((uint8_t*)seen[0].m_Record + 128, (uint8_t*)seen[1].m_Record);
    EXPECT_EQ((uint8_t*)seen[1].m_Record + 128, (uint8_t*)seen[2].m_Record);

    // Use up the rest of that page so the next post starts a fresh one.
    TestSocket t("msgtest_pages_fresh");
    seen.clear();
    // 112-byte payloads take 240-byte records: 17 fill a page (4080 bytes), the
    // 18th starts the second page.
    for (int i = 0; i < 18; ++i)
        ASSERT_EQ(qeMessage::RESULT_OK, PostId(&t.m_Url, 100 + i, 112));
    ASSERT_EQ(18u, qeMessage::Dispatch(t.m_Socket, Collect, &seen));
    // Stops before index 17, since record 17 lies on another page and has no fixed distance to
    // record 16.
    for (int i = 1; i < 17; ++i)
        EXPECT_EQ((uint8_t*)seen[i - 1].m_Record + 240, (uint8_t*)seen[i].m_Record) << i;
    // Record 0 is the first in its page, so its address also serves as the page's start.
    uint8_t* first_page = (uint8_t*)seen[0].m_Record;
    uint8_t* second_page = (uint8_t*)seen[17].m_Record;
    // The allocator may place the second page on either side of the first, so the check only asks
    // that it lies outside the first page's range.
    EXPECT_TRUE(second_page < first_page || second_page >= first_page + QE_MESSAGE_PAGE_SIZE);

    // The second page is still current: 16 more records fill it, and the page
    // after it is the first one, recycled by the dispatch above.
    seen.clear();
    // The second page already holds one record. Posts 0 to 15 bring it to 17 and fill it, and post
    // 16 needs another page, which must be the recycled first one.
    for (int i = 0; i < 17; ++i)
        ASSERT_EQ(qeMessage::RESULT_OK, PostId(&t.m_Url, 200 + i, 112));
    ASSERT_EQ(17u, qeMessage::Dispatch(t.m_Socket, Collect, &seen));
    // The slot right after the single record left there by the earlier dispatch: posting goes on
    // behind it although that record has already been delivered.
    EXPECT_EQ(second_page + 240, (uint8_t*)seen[0].m_Record);
    EXPECT_EQ(first_page, (uint8_t*)seen[16].m_Record);
    // The payload bytes 200 to 216 differ from those of the first batch, 100 to 117, so leftovers
    // in a recycled page would show.
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(std::vector<uint8_t>(112, (uint8_t)(200 + i)), seen[i].m_Payload) << i;
}

namespace
{
    struct PostBackContext
    {
        qeMessage::URL m_Self;
        int            m_Calls;
    };

    // Answers each message by posting another to the same socket, with the id raised by one. If a
    // dispatch also took messages queued while it runs, it would go on without end.
    void PostBack(qeMessage::Message* message, void* user_ptr)
    {
        PostBackContext* ctx = (PostBackContext*)user_ptr;
        ++ctx->m_Calls;
        EXPECT_EQ(qeMessage::RESULT_OK, PostId(&ctx->m_Self, message->m_Id + 1, 8));
    }
}

// The first dispatch delivers id 1 and queues id 2, the second delivers id 2 and queues id 3. Each
// must return 1, because what a callback posts belongs to the next dispatch.
TEST(MessagePost, PostDuringDispatchWaitsForNextDispatch)
{
    TestSocket s("msgtest_postback");
    PostBackContext ctx = {s.m_Url, 0};
    ASSERT_EQ(qeMessage::RESULT_OK, PostId(&s.m_Url, 1, 8));
    EXPECT_EQ(1u, qeMessage::Dispatch(s.m_Socket, PostBack, &ctx));
    EXPECT_EQ(1, ctx.m_Calls);
    EXPECT_TRUE(qeMessage::HasPendingMessages(s.m_Socket));
    EXPECT_EQ(1u, qeMessage::Dispatch(s.m_Socket, PostBack, &ctx));
    EXPECT_EQ(2, ctx.m_Calls);

    g_Destroyed = 0;
    ASSERT_EQ(qeMessage::RESULT_OK, PostId(&s.m_Url, 1, 8, CountDestroy));
    // Takes two messages: id 3 from the last callback and the one just posted. Consume gets no
    // callback, so m_Calls stays at 2, but the destroy callback still has to run for the one
    // message that has it.
    EXPECT_EQ(2u, qeMessage::Consume(s.m_Socket));
    EXPECT_EQ(1, g_Destroyed);
    EXPECT_EQ(2, ctx.m_Calls);
    EXPECT_FALSE(qeMessage::HasPendingMessages(s.m_Socket));
}

// Messages still queued when a socket is destroyed must be discarded by way of their destroy
// callbacks, without being dispatched.
TEST(MessagePost, DestroyRunsDestroyCallbacksOnly)
{
    qeMessage::HSocket socket = 0;
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("msgtest_destroy", &socket));
    qeMessage::URL url;
    qeMessage::ClearURL(&url);
    url.m_Socket = socket;
    g_Destroyed = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(qeMessage::RESULT_OK, PostId(&url, i, 40, CountDestroy));
    EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::DestroySocket(socket));
    // Read directly after DestroySocket, so the destroy callbacks must have finished by the time
    // it returns.
    EXPECT_EQ(3, g_Destroyed);

    int calls = 0;
    auto count = [](qeMessage::Message*, void* user_ptr) { ++*(int*)user_ptr; };
    // The handle is stale from here on: dispatching it yields 0 without a call, and posting to it
    // reports an unknown socket.
    EXPECT_EQ(0u, qeMessage::Dispatch(socket, count, &calls));
    EXPECT_EQ(0, calls);
    EXPECT_EQ(qeMessage::RESULT_UNKNOWN_SOCKET, PostId(&url, 9, 0));
}

namespace
{
    struct DestroyInCallbackContext
    {
        qeMessage::URL        m_Self;
        std::vector<uint64_t> m_Ids;
    };

    // Records each id, and on the first message destroys the very socket being dispatched. Message
    // 99 is accepted before that and has to be discarded; message 98 comes after it and is
    // refused, so its destroy callback must not run.
    void DestroyOnFirst(qeMessage::Message* message, void* user_ptr)
    {
        DestroyInCallbackContext* ctx = (DestroyInCallbackContext*)user_ptr;
        ctx->m_Ids.push_back(message->m_Id);
        // The id was appended just above, so a size of 1 means this is the first message. Without
        // this return, the later 39 calls would repeat the posts and the destroy on a socket that
        // is gone.
        if (ctx->m_Ids.size() != 1)
            return;
        // Queued after the detach: never delivered, only destroyed.
        EXPECT_EQ(qeMessage::RESULT_OK, PostId(&ctx->m_Self, 99, 8, CountDestroy));
        EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::DestroySocket(ctx->m_Self.m_Socket));
        EXPECT_EQ(qeMessage::RESULT_UNKNOWN_SOCKET, PostId(&ctx->m_Self, 98, 8, CountDestroy));
        EXPECT_FALSE(qeMessage::SocketExists(ctx->m_Self.m_Socket));
    }
}

TEST(MessagePost, DestroyDuringDispatchFromCallback)
{
    qeMessage::HSocket socket = 0;
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("msgtest_destroy_in_dispatch", &socket));
    DestroyInCallbackContext ctx;
    qeMessage::ClearURL(&ctx.m_Self);
    ctx.m_Self.m_Socket = socket;
    // Enough messages to span several pages, so full pages are in flight too.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(qeMessage::RESULT_OK, PostId(&ctx.m_Self, i, 200));

    g_Destroyed = 0;
    // The dispatch owns the 40 messages it took at its start, so all of them are delivered
    // although the socket is destroyed during the first callback.
    EXPECT_EQ(40u, qeMessage::Dispatch(socket, DestroyOnFirst, &ctx));
    ASSERT_EQ(40u, ctx.m_Ids.size());
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ((uint64_t)i, ctx.m_Ids[i]);
    // Counts message 99 alone. The 40 dispatched ones have no destroy callback, and 98 was not
    // accepted.
    EXPECT_EQ(1, g_Destroyed);
    EXPECT_EQ(0u, qeMessage::Dispatch(socket, DestroyOnFirst, &ctx));
}

namespace
{
    // Hands control between the dispatching thread and the test thread.
    struct Handshake
    {
        std::mutex              m_Mutex;
        std::condition_variable m_Condition;
        int                     m_Stage = 0;

        // The stage is changed under the mutex, so a waiter cannot check it and then miss the
        // notification before it falls asleep.
        void Set(int stage)
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Stage = stage;
            m_Condition.notify_all();
        }
        void WaitFor(int stage)
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            // Comparing with >= lets a wait return at once when its stage was set earlier, and
            // also when a later stage has been reached.
            m_Condition.wait(lock, [&] { return m_Stage >= stage; });
        }
    };

    struct CrossDestroyContext
    {
        qeMessage::HSocket m_Socket;
        Handshake          m_Handshake;
        // This counter and m_Dispatched are plain integers written by the dispatching thread. The
        // test reads them only after joining it.
        uint32_t           m_Calls = 0;
        uint32_t           m_Dispatched = 0;
    };

    // Parks the dispatching thread inside its first callback: stage 1 tells the test that the
    // dispatch is under way, and stage 2 lets it go on. Later calls only count.
    void PauseInCallback(qeMessage::Message*, void* user_ptr)
    {
        CrossDestroyContext* ctx = (CrossDestroyContext*)user_ptr;
        if (ctx->m_Calls++ == 0)
        {
            ctx->m_Handshake.Set(1);
            ctx->m_Handshake.WaitFor(2);
        }
    }

    void DispatchThread(void* arg)
    {
        CrossDestroyContext* ctx = (CrossDestroyContext*)arg;
        ctx->m_Dispatched = qeMessage::Dispatch(ctx->m_Socket, PauseInCallback, ctx);
    }
}

// The handshake fixes the order: the dispatch takes 30 messages and pauses, the test posts one
// more and destroys the socket, and only then does the dispatch resume. Both the 30 deliveries and
// the fate of the late message can therefore be checked exactly.
TEST(MessagePost, DestroyWhileAnotherThreadDispatches)
{
    CrossDestroyContext ctx;
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("msgtest_cross_destroy", &ctx.m_Socket));
    qeMessage::URL url;
    qeMessage::ClearURL(&url);
    url.m_Socket = ctx.m_Socket;
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(qeMessage::RESULT_OK, PostId(&url, i, 300));

    qeThread::Thread thread = qeThread::Create(DispatchThread, 0x100000, &ctx, "msg_dispatch");
    // Until stage 1 the dispatch may not have taken its messages yet, and the late post could
    // still become part of it.
    ctx.m_Handshake.WaitFor(1);
    // Resetting the plain int is no data race, because the other thread is parked in its callback
    // until stage 2.
    g_Destroyed = 0;
    ASSERT_EQ(qeMessage::RESULT_OK, PostId(&url, 100, 300, CountDestroy));
    EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::DestroySocket(ctx.m_Socket));
    EXPECT_FALSE(qeMessage::SocketExists(ctx.m_Socket));
    // Has to come before the join: the dispatching thread waits for this stage inside its
    // callback, so joining first would hang.
    ctx.m_Handshake.Set(2);
    qeThread::Join(thread);

    EXPECT_EQ(30u, ctx.m_Dispatched);
    EXPECT_EQ(30u, ctx.m_Calls);
    EXPECT_EQ(1, g_Destroyed); // the late message was discarded when the dispatch let go
}

namespace
{
    struct StreamContext
    {
        qeMessage::HSocket    m_Socket;
        uint32_t              m_Total;
        // Filled by the receiving thread alone until it is joined, so neither it nor m_Intact
        // needs a lock.
        std::vector<uint32_t> m_Sequence;
        bool                  m_Intact;
    };

    // Reads the number from the first four bytes and checks that the rest of the payload repeats
    // it, which shows a payload mixed from two messages or cut short of its content.
    void ReceiveSequence(qeMessage::Message* message, void* user_ptr)
    {
        StreamContext* ctx = (StreamContext*)user_ptr;
        uint32_t value;
        memcpy(&value, message->m_Data, sizeof(value));
        for (uint32_t i = 0; i < message->m_DataSize; ++i)
            if (message->m_Data[i] != ((uint8_t*)&value)[i % 4])
                ctx->m_Intact = false;
        ctx->m_Sequence.push_back(value);
    }

    void BlockingDispatcher(void* arg)
    {
        StreamContext* ctx = (StreamContext*)arg;
        // One blocking call may return with only part of the stream, so the loop goes on until all
        // m_Total numbers have arrived. The socket must stay alive until then, which is why the
        // test joins before destroying it.
        while (ctx->m_Sequence.size() < ctx->m_Total)
            qeMessage::DispatchBlocking(ctx->m_Socket, ReceiveSequence, ctx);
    }
}

TEST(MessagePost, CrossThreadPostAndBlockingDispatch)
{
    const uint32_t total = 20000;
    StreamContext ctx = {0, total, {}, true};
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("msgtest_stream", &ctx.m_Socket));
    qeMessage::URL url;
    qeMessage::ClearURL(&url);
    url.m_Socket = ctx.m_Socket;

    // The dispatcher starts on an empty queue, so its first call sleeps until the first post.
    qeThread::Thread thread = qeThread::Create(BlockingDispatcher, 0x100000, &ctx, "msg_receiver");
    for (uint32_t i = 0; i < total; ++i)
    {
        uint32_t words[8];
        for (uint32_t& w : words)
            w = i;
        // Cycles through 4, 8, up to 32 bytes. For i = 10 it is 4 * (1 + 2) = 12, that is three
        // copies of the number 10; the largest, for i = 7, uses all eight words.
        uint32_t size = 4 * (1 + i % 8);
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(nullptr, &url, 1, 0, 0, nullptr, words, size, nullptr));
    }
    qeThread::Join(thread);

    // The exact count comes first, since the loop below indexes the sequence up to total.
    ASSERT_EQ(total, ctx.m_Sequence.size());
    for (uint32_t i = 0; i < total; ++i)
        ASSERT_EQ(i, ctx.m_Sequence[i]);
    EXPECT_TRUE(ctx.m_Intact);
    EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::DestroySocket(ctx.m_Socket));
}

namespace
{
    struct BlockedContext
    {
        qeMessage::HSocket m_Socket;
        uint32_t           m_Result;
    };

    void BlockOnce(void* arg)
    {
        BlockedContext* ctx = (BlockedContext*)arg;
        // The null user pointer relies on no message being posted to this socket, because Collect
        // would write through it on the first one.
        ctx->m_Result = qeMessage::DispatchBlocking(ctx->m_Socket, Collect, nullptr);
    }
}

TEST(MessagePost, BlockingDispatchReturnsWhenSocketIsDestroyed)
{
    // The starting value 1234 differs from the expected 0, so the check at the end proves that the
    // thread stored a result.
    BlockedContext ctx = {0, 1234};
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("msgtest_blocked", &ctx.m_Socket));
    qeThread::Thread thread = qeThread::Create(BlockOnce, 0x100000, &ctx, "msg_blocked");
    // Nothing makes the thread block first, so the destroy may come before or during its wait.
    // Both orders must end with the call returning 0.
    EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::DestroySocket(ctx.m_Socket));
    qeThread::Join(thread);
    EXPECT_EQ(0u, ctx.m_Result);
}

namespace
{
    struct RaceContext
    {
        // Set before the posters start and only read afterwards, so the threads share it without a
        // lock.
        qeMessage::URL        m_Url;
        std::atomic<uint32_t> m_Posted{0};
        std::atomic<bool>     m_Stop{false};
    };

    // Atomic so that the count holds whichever thread a destroy callback runs on.
    std::atomic<uint32_t> g_RaceDestroyed{0};
    void CountRaceDestroy(qeMessage::Message*)
    {
        g_RaceDestroyed.fetch_add(1);
    }

    // Posts until told to stop; the socket comes and goes meanwhile.
    void RacePoster(void* arg)
    {
        RaceContext* ctx = (RaceContext*)arg;
        uint8_t payload[48] = {};
        while (!ctx->m_Stop.load())
        {
            // While the socket is gone, a refused post is a normal outcome here. Only accepted
            // posts are counted, and those are the ones that owe a destroy callback.
            qeMessage::Result r = qeMessage::Post(nullptr, &ctx->m_Url, 7, 0, 0, nullptr, payload, sizeof(payload), CountRaceDestroy);
            if (r == qeMessage::RESULT_OK)
                ctx->m_Posted.fetch_add(1);
            else
                EXPECT_EQ(qeMessage::RESULT_UNKNOWN_SOCKET, r);
        }
    }
}

// Three threads keep posting while the socket is dispatched, destroyed and created again 200
// times. The counts are compared only at the end, once posting has stopped and the last socket is
// gone.
TEST(MessagePost, EveryMessageIsDestroyedOnceWhilePostersRaceDestroyAndCreate)
{
    RaceContext ctx;
    qeMessage::HSocket socket = 0;
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("msgtest_race", &socket));
    qeMessage::ClearURL(&ctx.m_Url);
    ctx.m_Url.m_Socket = socket;
    g_RaceDestroyed = 0;

    qeThread::Thread posters[3];
    for (qeThread::Thread& poster : posters)
        poster = qeThread::Create(RacePoster, 0x100000, &ctx, "msg_poster");
    // Waits for the first accepted post, so that the rounds do not run before any poster is
    // active.
    while (ctx.m_Posted.load() == 0)
        std::this_thread::yield();
    uint32_t delivered = 0;
    for (int round = 0; round < 200; ++round)
    {
        // With a null callback the messages are taken and counted without being looked at.
        delivered += qeMessage::Dispatch(socket, nullptr, nullptr);
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::DestroySocket(socket));
        // Another socket takes the retired record now and then, so posters
        // holding a stale view of "msgtest_race" meet a different socket.
        qeMessage::HSocket other = 0;
        if (round % 2 == 0)
        {
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("msgtest_race_other", &other));
        }
        qeMessage::HSocket again = 0;
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("msgtest_race", &again));
        // The same name must give the same handle, otherwise the URL held by the posters would
        // stay invalid after the first round.
        EXPECT_EQ(socket, again);
        if (other)
        {
            // A poster caught between the destroy and the new create must not have its message
            // land in the socket that took over the record.
            EXPECT_EQ(0u, qeMessage::Dispatch(other, nullptr, nullptr));
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::DestroySocket(other));
        }
    }
    ctx.m_Stop = true;
    // The posters are joined before the last dispatch, so no message can be accepted after it and
    // m_Posted is final.
    for (qeThread::Thread poster : posters)
        qeThread::Join(poster);
    delivered += qeMessage::Dispatch(socket, nullptr, nullptr);
    EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::DestroySocket(socket));

    // Delivered or discarded, each accepted message was destroyed exactly once,
    // and none went to the other socket.
    EXPECT_EQ(ctx.m_Posted.load(), g_RaceDestroyed.load());
    // Messages dropped by a destroy are posted but not delivered, so the two numbers may differ in
    // this direction only.
    EXPECT_GE(ctx.m_Posted.load(), delivered);
}

namespace
{
    struct PingContext
    {
        qeMessage::HSocket    m_Socket;
        uint32_t              m_Total;
        // Raised by the receiving thread and polled by the test thread while both are running,
        // hence atomic.
        std::atomic<uint32_t> m_Received{0};
    };

    void CountPing(qeMessage::Message*, void* user_ptr)
    {
        ((PingContext*)user_ptr)->m_Received.fetch_add(1);
    }

    // Blocks on the socket until every ping arrived or the socket is gone.
    void PingReceiver(void* arg)
    {
        PingContext* ctx = (PingContext*)arg;
        // The existence check is what ends the loop after a failed test: a destroyed socket makes
        // the blocking call return 0, and the count alone would keep the loop spinning.
        while (ctx->m_Received.load() < ctx->m_Total && qeMessage::SocketExists(ctx->m_Socket))
            qeMessage::DispatchBlocking(ctx->m_Socket, CountPing, ctx);
    }

    // Waits up to ten seconds for the receiver to count `expected` messages.
    bool WaitForReceived(const PingContext& ctx, uint32_t expected)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ctx.m_Received.load() < expected)
        {
            // The limit turns a lost wake-up into a failed test instead of one that hangs.
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }
}

// Every post here lands in an empty queue while the receiver is going to sleep,
// is asleep, or is just waking: a wake-up lost between the receiver's check of
// the queue and its wait leaves it asleep with a message queued.
TEST(MessagePost, BlockingDispatcherWakesForEveryPostToAnEmptyQueue)
{
    const uint32_t rounds = 2000;
    PingContext ctx;
    ctx.m_Total = rounds;
    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("msgtest_ping", &ctx.m_Socket));
    qeMessage::URL url;
    qeMessage::ClearURL(&url);
    url.m_Socket = ctx.m_Socket;
    qeThread::Thread thread = qeThread::Create(PingReceiver, 0x100000, &ctx, "msg_ping");
    for (uint32_t i = 0; i < rounds; ++i)
    {
        // The sizes cycle through 0, 4, 8, 12 and 16 bytes, so empty messages have to wake the
        // receiver too.
        ASSERT_EQ(qeMessage::RESULT_OK, PostId(&url, i, 4 * (i % 5)));
        // Waiting for each message before the next post keeps the queue empty between posts.
        // Otherwise a later post could wake the receiver and hide a wake-up lost earlier.
        if (!WaitForReceived(ctx, i + 1))
        {
            ADD_FAILURE() << "message " << i << " was never dispatched";
            break;
        }
    }
    // Destroying the socket also frees a receiver that missed a wake-up.
    EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::DestroySocket(ctx.m_Socket));
    qeThread::Join(thread);
    EXPECT_EQ(rounds, ctx.m_Received.load());
}

// With many sockets alive some of them share a place in the posters' look-up
// cache, so their posts take the table path; wake-ups, pending checks and
// delivery must work the same on both paths.
TEST(MessagePost, PostsReachEveryOneOfManySockets)
{
    const uint32_t count = 200;
    std::vector<qeMessage::HSocket> sockets(count, 0);
    for (uint32_t i = 0; i < count; ++i)
    {
        char name[32];
        snprintf(name, sizeof(name), "msgtest_many_%u", i);
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket(name, &sockets[i]));
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        qeMessage::URL url;
        qeMessage::ClearURL(&url);
        url.m_Socket = sockets[i];

        // Checked before and after the post, so a pending state leaking over from another socket
        // would be noticed.
        EXPECT_FALSE(qeMessage::HasPendingMessages(sockets[i])) << i;
        ASSERT_EQ(qeMessage::RESULT_OK, PostId(&url, i, 24));
        EXPECT_TRUE(qeMessage::HasPendingMessages(sockets[i])) << i;
        std::vector<Seen> seen;
        ASSERT_EQ(1u, qeMessage::Dispatch(sockets[i], Collect, &seen)) << i;
        EXPECT_EQ(i, seen[0].m_Id);
        EXPECT_EQ(std::vector<uint8_t>(24, (uint8_t)i), seen[0].m_Payload);

        // The second half repeats the delivery with a receiver on its own thread, which may be
        // asleep or not yet started when the post arrives.
        PingContext ctx;
        ctx.m_Socket = sockets[i];
        ctx.m_Total = 1;
        qeThread::Thread thread = qeThread::Create(PingReceiver, 0x100000, &ctx, "msg_many");
        ASSERT_EQ(qeMessage::RESULT_OK, PostId(&url, i, 8));
        if (!WaitForReceived(ctx, 1))
        {
            ADD_FAILURE() << "socket " << i << " never woke its dispatcher";
            // Destroying the socket ends the receiver's loop, so the join below can return. The
            // clean-up loop then destroys this handle once more and does not check the result.
            qeMessage::DestroySocket(sockets[i]);
        }
        qeThread::Join(thread);
    }
    for (qeMessage::HSocket socket : sockets)
        qeMessage::DestroySocket(socket);
}

// Every payload size around the copy's size classes arrives byte for byte.
TEST(MessagePost, PayloadsOfEverySizeClassArriveIntact)
{
    TestSocket s("msgtest_payload_sizes");
    const uint32_t sizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 48, 63, 64, 65, 100, 255, 1000};
    for (uint32_t size : sizes)
    {
        std::vector<uint8_t> payload(size);
        // Neighbouring bytes differ by 13, so a shifted or skipped byte shows, and the start
        // depends on the size, so data left from the previous message shows too. For size 3 the
        // bytes are 22, 35 and 48.
        for (uint32_t i = 0; i < size; ++i)
            payload[i] = (uint8_t)(size * 7 + i * 13 + 1);
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(nullptr, &s.m_Url, size, 0, 0, nullptr, payload.data(), size, nullptr));
        std::vector<Seen> seen;
        ASSERT_EQ(1u, qeMessage::Dispatch(s.m_Socket, Collect, &seen)) << size;
        EXPECT_EQ(payload, seen[0].m_Payload) << size;
    }
}

namespace
{
    // Ids carry the poster (high bits) and its running number (low bits).
    const uint64_t JOINER_BIT = 1ull << 40;

    struct JoinContext
    {
        qeMessage::URL        m_Url;
        uint32_t              m_Count;
        std::atomic<bool>     m_Go{false};
        std::atomic<uint32_t> m_Failures{0};
    };

    void JoiningPoster(void* arg)
    {
        JoinContext* ctx = (JoinContext*)arg;
        // Waits for the creator to reach a chosen post, so the thread's start-up time does not
        // decide where the two streams meet.
        while (!ctx->m_Go.load())
            std::this_thread::yield();
        for (uint32_t i = 0; i < ctx->m_Count; ++i)
        {
            uint64_t id = JOINER_BIT | i;
            // The id is sent three times, as id, as first user value and as payload, so CheckOrder
            // can tell when parts of different messages were mixed.
            if (qeMessage::Post(nullptr, &ctx->m_Url, id, id, 0, nullptr, &id, sizeof(id), nullptr) != qeMessage::RESULT_OK)
                ctx->m_Failures.fetch_add(1);
        }
    }

    // Holds the next number expected from each of the two posters. How their messages interleave
    // is left open; only the order within each stream is checked.
    struct Order
    {
        uint64_t m_NextOwn = 0;
        uint64_t m_NextJoiner = 0;
        bool     m_Intact = true;
    };

    // Picks the stream by JOINER_BIT and compares the number with the one due. With m_NextJoiner
    // at 5, id 2^40 + 5 passes; if that message were lost, 2^40 + 6 would clear m_Intact, which
    // then stays false.
    void CheckOrder(qeMessage::Message* message, void* user_ptr)
    {
        Order* order = (Order*)user_ptr;
        uint64_t payload = 0;
        memcpy(&payload, message->m_Data, sizeof(payload));
        uint64_t* next = (message->m_Id & JOINER_BIT) ? &order->m_NextJoiner : &order->m_NextOwn;
        order->m_Intact = order->m_Intact && message->m_DataSize == sizeof(payload) && payload == message->m_Id &&
                          message->m_UserData1 == message->m_Id && (message->m_Id & ~JOINER_BIT) == *next;
        // Advances after a mismatch as well, so the final values also count the messages delivered
        // from each stream.
        ++*next;
    }
}

// The thread that creates a socket posts to it and dispatches it without the
// queue lock until another thread uses it. Here a second thread starts posting
// while the first is in the middle of a stream of posts and dispatches (many
// times, each on a fresh socket): nothing may be lost, doubled, torn or
// reordered at the moment the socket turns shared, nor after.
TEST(MessagePost, SocketTurnsSharedWhileItsCreatorPosts)
{
    const uint32_t rounds = 50;
    const uint32_t count = 3000;
    for (uint32_t round = 0; round < rounds; ++round)
    {
        // Created and destroyed once per round, so each round starts again with a socket that no
        // second thread has used.
        TestSocket s("msgtest_turns_shared");
        JoinContext ctx;
        ctx.m_Url = s.m_Url;
        ctx.m_Count = count;
        qeThread::Thread joiner = qeThread::Create(JoiningPoster, 0x100000, &ctx, "msg_joiner");
        Order order;
        for (uint64_t i = 0; i < count; ++i)
        {
            // Moves the start of the second poster by 37 posts per round, from post 0 in round 0
            // to post 1813 in round 49. Dispatches follow posts 49, 99 and so on, so the switch
            // falls at varying distances from them.
            if (i == (round * 37) % count)
                ctx.m_Go = true;
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(nullptr, &s.m_Url, i, i, 0, nullptr, &i, sizeof(i), nullptr));
            if (i % 50 == 49)
                qeMessage::Dispatch(s.m_Socket, CheckOrder, &order);
        }
        // Joined before the last dispatch, so that this one collects everything the second poster
        // still has queued.
        qeThread::Join(joiner);
        qeMessage::Dispatch(s.m_Socket, CheckOrder, &order);
        EXPECT_EQ(0u, ctx.m_Failures.load());
        EXPECT_TRUE(order.m_Intact) << "round " << round;
        EXPECT_EQ(count, order.m_NextOwn) << "round " << round;
        EXPECT_EQ(count, order.m_NextJoiner) << "round " << round;
    }
}

namespace
{
    struct PrivateContext
    {
        // A plain field written before the first store to m_Posted. The other thread may read it
        // only after it has seen m_Posted above 0.
        qeMessage::HSocket    m_Socket = 0;
        uint32_t              m_Count = 0;
        std::atomic<uint32_t> m_Posted{0};
        std::atomic<bool>     m_Done{false};
    };

    // Creates the socket, so that its posts start out without the lock, and
    // publishes how many it has posted after each one.
    void PrivatePoster(void* arg)
    {
        PrivateContext* ctx = (PrivateContext*)arg;
        if (qeMessage::CreateSocket("msgtest_private", &ctx->m_Socket) != qeMessage::RESULT_OK)
            return;
        qeMessage::URL url;
        qeMessage::ClearURL(&url);
        url.m_Socket = ctx->m_Socket;
        for (uint32_t i = 0; i < ctx->m_Count; ++i)
        {
            uint64_t id = i;
            if (qeMessage::Post(nullptr, &url, id, id, 0, nullptr, &id, sizeof(id), nullptr) != qeMessage::RESULT_OK)
                break;
            // Stored after Post has returned, so a reader who sees i + 1 knows that at least that
            // many messages are queued or already taken.
            ctx->m_Posted.store(i + 1);
        }
        // Keeps the socket alive until the dispatching thread is finished; destroying it earlier
        // would discard messages not yet delivered.
        while (!ctx->m_Done.load())
            std::this_thread::yield();
        qeMessage::DestroySocket(ctx->m_Socket);
    }
}

// Another thread dispatching the creator's socket sees every post that has
// returned, in order, even those made without the lock.
TEST(MessagePost, DispatcherOnAnotherThreadSeesEveryReturnedPost)
{
    PrivateContext ctx;
    ctx.m_Count = 20000;
    qeThread::Thread poster = qeThread::Create(PrivatePoster, 0x100000, &ctx, "msg_private");
    // Also makes ctx.m_Socket readable here, since the poster sets it before its first post.
    while (ctx.m_Posted.load() == 0)
        std::this_thread::yield();
    Order order;
    uint32_t delivered = 0;
    while (delivered < ctx.m_Count)
    {
        // Must be read before the dispatch: posts counted here have returned, so the dispatch has
        // to deliver them. Read afterwards, it could include posts that came too late and fail
        // without cause.
        uint32_t posted = ctx.m_Posted.load();
        delivered += qeMessage::Dispatch(ctx.m_Socket, CheckOrder, &order);
        // More may be delivered than were counted, because the poster goes on between the two
        // lines; fewer would mean a returned post was not visible to this thread.
        ASSERT_GE(delivered, posted);
    }
    ctx.m_Done = true;
    qeThread::Join(poster);
    EXPECT_TRUE(order.m_Intact);
    // CheckOrder advances m_NextOwn once per message, so equality here rules out lost as well as
    // doubled messages.
    EXPECT_EQ(ctx.m_Count, order.m_NextOwn);
}
