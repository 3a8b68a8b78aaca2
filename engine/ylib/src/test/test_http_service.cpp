// Request objects and the HTTP service against scripted loopback servers:
// building requests (headers, authorization, bodies), the events of a request,
// the balancer's turn order, client reuse, cancellation, bad URLs, closed
// ports, record-form requests, thread-count limits and shutting down with
// requests in flight.
#include "test_http_client_helpers.h"
#include "test_tls_helpers.h"

#include <qesdk/ylib/http_client.h>
#include <qesdk/ylib/http_request.h>
#include <qesdk/ylib/http_service.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/socket.h>
#include <qesdk/ylib/ssl_socket.h>
#include <qesdk/ylib/http_cache.h>
#include <qesdk/ylib/time.h>

#include <qetest/files.h>

#include "ylib/http/http_request_private.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace qeHttpTest;

namespace
{
    struct EventRecord
    {
        uint32_t    m_Type;
        int32_t     m_Result;
        int32_t     m_Status;
        std::string m_Text;        // header or data
        uint32_t    m_BytesReceived;
        int32_t     m_BytesTotal;
        int32_t     m_Worker;
        std::string m_Path;
    };

    // Collects the events of one request; thread-safe.
    struct Collector
    {
        std::mutex               m_Mutex;
        std::condition_variable  m_Done;
        std::vector<EventRecord> m_Events;
        bool                     m_Completed = false;
        int32_t                  m_CancelOnType = -1;   // return 1 on the first event of this type

        bool Wait(int seconds = 10)
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            return m_Done.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_Completed; });
        }

        const EventRecord* Last()
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            return m_Events.empty() ? nullptr : &m_Events.back();
        }

        std::string Body()
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            std::string body;
            for (const EventRecord& e : m_Events)
                if (e.m_Type == qeHttpRequest::EVENT_DATA)
                    body += e.m_Text;
            return body;
        }

        std::vector<EventRecord> OfType(uint32_t type)
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            std::vector<EventRecord> out;
            for (const EventRecord& e : m_Events)
                if (e.m_Type == type)
                    out.push_back(e);
            return out;
        }
    };

    int32_t OnEvent(qeHttpRequest::HRequest, void* user_data, const qeHttpRequest::Event* event)
    {
        Collector* c = (Collector*)user_data;
        std::lock_guard<std::mutex> lock(c->m_Mutex);
        EventRecord r;
        r.m_Type = qeHttpRequest::GetEventType(event);
        r.m_Result = qeHttpRequest::GetEventResult(event);
        r.m_Status = qeHttpRequest::GetEventStatus(event);
        if (r.m_Type == qeHttpRequest::EVENT_HEADER)
            r.m_Text.assign(qeHttpRequest::GetEventHeader(event), qeHttpRequest::GetEventHeaderSize(event));
        if (r.m_Type == qeHttpRequest::EVENT_DATA)
            r.m_Text.assign((const char*)qeHttpRequest::GetEventData(event), qeHttpRequest::GetEventDataSize(event));
        r.m_BytesReceived = qeHttpRequest::GetEventBytesReceived(event);
        r.m_BytesTotal = qeHttpRequest::GetEventBytesTotal(event);
        r.m_Worker = qeHttpService::GetCurrentWorkerIndex();
        r.m_Path = qeHttpRequest::GetEventPath(event) ? qeHttpRequest::GetEventPath(event) : "";
        c->m_Events.push_back(r);
        int32_t answer = 0;
        if (c->m_CancelOnType == (int32_t)r.m_Type)
        {
            c->m_CancelOnType = -1;
            answer = 1;
        }
        if (r.m_Type == qeHttpRequest::EVENT_COMPLETED)
        {
            c->m_Completed = true;
            c->m_Done.notify_all();
        }
        return answer;
    }

    std::string Ok(const std::string& body, const std::string& extra = "")
    {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
    }

    class HttpServiceTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            qeSocket::Initialize();
            qeHttpClient::ShutdownConnectionPool();
            qeHttpClient::ReopenConnectionPool();
            m_Log.reset(new qeTlsTest::LogLines());
        }

        void TearDown() override
        {
            qeHttpService::Delete(m_Service);
            m_Service = nullptr;
            m_Log.reset();
            qeHttpClient::ShutdownConnectionPool();
            qeHttpClient::ReopenConnectionPool();
        }

        void Start(uint32_t threads)
        {
            ASSERT_EQ(qeHttpClient::RESULT_OK, qeHttpService::New(threads, &m_Service));
        }

        // Submits a request for url with the collector as its callback; its id.
        uint32_t Send(const std::string& url, Collector* collector, const char* method = "GET",
                      void (*configure)(qeHttpRequest::HRequest) = nullptr)
        {
            qeHttpRequest::HRequest request = nullptr;
            EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::NewRequest(&request));
            qeHttpRequest::SetURL(request, url.c_str());
            qeHttpRequest::SetMethod(request, method);
            qeHttpRequest::SetCallback(request, OnEvent, collector);
            if (configure)
                configure(request);
            uint32_t id = 0;
            EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::Submit(m_Service, request, &id));
            EXPECT_TRUE(qeHttpService::IsValidId(id));
            return id;
        }

        static std::string Url(const ScriptedServer& server, const std::string& path = "/")
        {
            return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
        }

        bool HasLogLine(const std::string& part) { return m_Log->Contains(part); }

        qeHttpService::HService           m_Service = nullptr;
        std::unique_ptr<qeTlsTest::LogLines> m_Log;
    };

    std::vector<std::string> Headers(qeHttpRequest::HRequest request)
    {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < request->m_HeaderCount; ++i)
            out.push_back(request->m_Headers[i]);
        return out;
    }

    TEST(HttpRequestTest, BuildingChecksHeadersAuthorizationAndBodies)
    {
        qeHttpRequest::HRequest request = nullptr;
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpRequest::NewRequest(nullptr));
        ASSERT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::NewRequest(&request));
        EXPECT_STREQ("GET", request->m_Method);
        EXPECT_EQ(1u, request->m_ChunkedTransfer);

        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpRequest::AddHeader(request, "X-Bare"));
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpRequest::AddHeader(request, ""));
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::AddHeader(request, "X-Empty;"));
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::AddHeader(request, "authorization: old"));
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::AddHeader(request, "AUTHORIZATION;"));
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::AddHeader(request, "Authorizations: kept"));
        for (int i = 0; i < 6; ++i)   // past the first capacity of 4
            EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::AddHeader(request, "X-N: 1"));

        // Every Authorization header goes, whatever its case; the encoding is
        // standard Base64 with padding, also for an empty password.
        struct Case { const char* user; const char* password; const char* header; };
        const Case cases[] = {
            {"user", "pass", "Authorization: Basic dXNlcjpwYXNz"},
            {"u", "", "Authorization: Basic dTo="},
            {"Aladdin", "open sesame", "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        };
        for (const Case& c : cases)
        {
            ASSERT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::SetBasicAuth(request, c.user, c.password));
            std::vector<std::string> headers = Headers(request);
            int auth = 0;
            for (const std::string& h : headers)
                auth += h.compare(0, 14, "Authorization:") == 0 || h.compare(0, 14, "authorization:") == 0 ||
                        h.compare(0, 14, "AUTHORIZATION;") == 0;
            EXPECT_EQ(1, auth) << c.user;
            EXPECT_EQ(c.header, headers.back());
            EXPECT_EQ("X-Empty;", headers.front());
        }
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpRequest::SetBasicAuth(request, "u", nullptr));
        ASSERT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::SetBearerAuth(request, "tok"));
        EXPECT_EQ("Authorization: Bearer tok", Headers(request).back());
        EXPECT_EQ(9u, request->m_HeaderCount);   // X-Empty, Authorizations, 6 x X-N, the bearer

        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpRequest::SetBody(request, nullptr, 5));
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::SetBody(request, "abc", 3));
        EXPECT_EQ(3u, request->m_BodySize);
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::SetBody(request, nullptr, 0));
        EXPECT_EQ(nullptr, request->m_Body);
        EXPECT_EQ(0u, request->m_BodySize);
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpRequest::SetURL(request, nullptr));
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpRequest::SetMethod(nullptr, "GET"));
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::SetPath(request, "/tmp/x"));
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::SetPath(request, nullptr));
        EXPECT_EQ(nullptr, request->m_Path);
        qeHttpRequest::DeleteRequest(request);
        qeHttpRequest::DeleteRequest(nullptr);

        // No event: zeros, except the result and the bytes total.
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpRequest::GetEventResult(nullptr));
        EXPECT_EQ(-1, qeHttpRequest::GetEventBytesTotal(nullptr));
        EXPECT_EQ(nullptr, qeHttpRequest::GetEventURL(nullptr));
        EXPECT_EQ(0u, qeHttpRequest::GetEventType(nullptr));
    }

    TEST_F(HttpServiceTest, RequestGetsHeadersDataAndCompletion)
    {
        ScriptedServer server({Answer(Ok("hello body", "X-One: a  b\r\n"))});
        Start(2);
        Collector c;
        Send(Url(server, "/file.txt"), &c, "GET", [](qeHttpRequest::HRequest r) { qeHttpRequest::SetPath(r, "/tmp/dl"); });
        ASSERT_TRUE(c.Wait());
        EXPECT_EQ("hello body", c.Body());
        bool found = false;
        for (const EventRecord& e : c.OfType(qeHttpRequest::EVENT_HEADER))
        {
            found |= e.m_Text == "X-One:a  b";
            EXPECT_EQ(200, e.m_Status);
        }
        EXPECT_TRUE(found);
        const EventRecord* last = c.Last();
        EXPECT_EQ((uint32_t)qeHttpRequest::EVENT_COMPLETED, last->m_Type);
        EXPECT_EQ(qeHttpClient::RESULT_OK, last->m_Result);
        EXPECT_EQ(200, last->m_Status);
        EXPECT_EQ("/tmp/dl", last->m_Path);
        EXPECT_TRUE(c.OfType(qeHttpRequest::EVENT_PROGRESS).empty());

        // A POST carries its headers (an empty value for "name;") and body.
        Collector post;
        Send(Url(server, "/up"), &post, "POST", [](qeHttpRequest::HRequest r) {
            qeHttpRequest::AddHeader(r, "X-Test: 1");
            qeHttpRequest::AddHeader(r, "X-Empty;");
            qeHttpRequest::SetBody(r, "payload", 7);
            qeHttpRequest::SetReportProgress(r, true);
        });
        ASSERT_TRUE(post.Wait());
        EXPECT_EQ(qeHttpClient::RESULT_OK, post.Last()->m_Result);
        std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(2u, requests.size());
        EXPECT_EQ(0u, requests[1].find("POST /up HTTP/1.1\r\n"));
        EXPECT_NE(std::string::npos, requests[1].find("X-Test:  1\r\n") + requests[1].find("X-Test: 1\r\n") + 1);
        EXPECT_NE(std::string::npos, requests[1].find("X-Empty:"));
        EXPECT_EQ(requests[1].size() - 7, requests[1].find("payload"));
        // Upload progress, then download progress against the content length.
        std::vector<EventRecord> progress = post.OfType(qeHttpRequest::EVENT_PROGRESS);
        ASSERT_EQ(2u, progress.size());
        EXPECT_EQ(7, progress[0].m_BytesTotal);
        EXPECT_EQ(10u, progress[1].m_BytesReceived);
        EXPECT_EQ(10, progress[1].m_BytesTotal);
    }

    TEST_F(HttpServiceTest, BalancerHandsRequestsToWorkersInTurnAndWorkersKeepTheirClient)
    {
        ScriptedServer server({Answer(Ok("x"))});
        Start(4);
        EXPECT_EQ(4u, qeHttpService::GetWorkerCount(m_Service));
        Collector c[8];
        for (int i = 0; i < 8; ++i)
            Send(Url(server, "/same"), &c[i]);
        for (int i = 0; i < 8; ++i)
        {
            ASSERT_TRUE(c[i].Wait());
            EXPECT_EQ(i % 4, c[i].Last()->m_Worker) << i;
            EXPECT_EQ(qeHttpClient::RESULT_OK, c[i].Last()->m_Result);
        }
        // One client per worker for the same URL.
        EXPECT_EQ(4u, qeHttpService::GetClientsCreated(m_Service));
        qeHttpService::Delete(m_Service);
        m_Service = nullptr;

        // One worker: the same URL again keeps the client, another path makes a new one.
        Start(1);
        Collector a, b, d;
        Send(Url(server, "/one"), &a);
        Send(Url(server, "/one"), &b);
        Send(Url(server, "/two"), &d);
        ASSERT_TRUE(a.Wait() && b.Wait() && d.Wait());
        EXPECT_EQ(2u, qeHttpService::GetClientsCreated(m_Service));
    }

    TEST_F(HttpServiceTest, ThreadCountsAreKeptInOneToFifteen)
    {
        struct Case { uint32_t asked; uint32_t made; bool warned; };
        const Case cases[] = {{0, 1, false}, {1, 1, false}, {15, 15, false}, {16, 15, true}, {1000, 15, true}};
        for (const Case& c : cases)
        {
            m_Log.reset(new qeTlsTest::LogLines());
            qeHttpService::HService service = nullptr;
            ASSERT_EQ(qeHttpClient::RESULT_OK, qeHttpService::New(c.asked, &service));
            EXPECT_EQ(c.made, qeHttpService::GetWorkerCount(service)) << c.asked;
            EXPECT_EQ(c.warned, HasLogLine("thread count")) << c.asked;
            qeHttpService::Delete(service);
        }
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpService::New(1, nullptr));
        qeHttpService::Delete(nullptr);
    }

    TEST_F(HttpServiceTest, CancelledRequestsCompleteWithInval)
    {
        // The server sends the head and part of the body, then waits.
        ScriptedServer server({[](ScriptedServer& s, int fd) {
            s.ReadRequest(fd);
            ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
            s.WaitForClose(fd);
        }});
        Start(1);

        // A callback answering 1 on its first data event.
        Collector self;
        self.m_CancelOnType = qeHttpRequest::EVENT_DATA;
        Send(Url(server), &self);
        ASSERT_TRUE(self.Wait());
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, self.Last()->m_Result);

        // Cancel from another thread while the body is awaited; nothing is logged.
        Collector outside;
        uint32_t id = Send(Url(server), &outside);
        for (int i = 0; i < 500 && outside.OfType(qeHttpRequest::EVENT_DATA).empty(); ++i)
            usleep(10000);
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::Cancel(m_Service, id));
        ASSERT_TRUE(outside.Wait());
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, outside.Last()->m_Result);
        EXPECT_FALSE(HasLogLine("failed"));
        // The id is gone once completed; bad ids are refused.
        const uint32_t bad_ids[] = {id, 0, 0x10000, 1, 0xFFFF, 0x0001FFFF, id + 5};
        for (uint32_t bad : bad_ids)
            EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpRequest::Cancel(m_Service, bad)) << bad;
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpRequest::Cancel(nullptr, id));
    }

    TEST_F(HttpServiceTest, BadUrlsAndClosedPortsComplete)
    {
        Start(1);
        // Nothing listens on a port that was just released.
        uint16_t closed;
        {
            ScriptedServer gone({});
            closed = gone.Port();
        }
        struct Case { std::string url; int32_t result; const char* log; };
        const Case cases[] = {
            {"not a url", qeHttpClient::RESULT_INVAL, nullptr},
            {"ftp://127.0.0.1/x", qeHttpClient::RESULT_INVAL, nullptr},
            {"http:///nohost", qeHttpClient::RESULT_INVAL, nullptr},
            {"http://127.0.0.1:" + std::to_string(closed) + "/", qeHttpClient::RESULT_SOCKET_ERROR, "HTTP request to"},
            {"http://no-such-host.invalid/", qeHttpClient::RESULT_SOCKET_ERROR, "No route to host?"},
        };
        for (const Case& c : cases)
        {
            Collector collector;
            Send(c.url, &collector);
            ASSERT_TRUE(collector.Wait()) << c.url;
            EXPECT_EQ(c.result, collector.Last()->m_Result) << c.url;
            EXPECT_EQ(0, collector.Last()->m_Status) << c.url;
            if (c.log)
            {
                EXPECT_TRUE(HasLogLine(c.log)) << c.url;
            }
        }
        EXPECT_FALSE(HasLogLine("not a url"));

        // Submission checks.
        qeHttpRequest::HRequest request = nullptr;
        qeHttpRequest::NewRequest(&request);
        uint32_t id = 7;
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpRequest::Submit(m_Service, request, &id));
        EXPECT_EQ(0u, id);
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::SetURL(request, "http://127.0.0.1:1/"));
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpRequest::Submit(nullptr, request, &id));
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpRequest::Submit(m_Service, request, nullptr));
        qeHttpRequest::DeleteRequest(request);
    }

    TEST_F(HttpServiceTest, UnknownMessagesToAWorkerAreLoggedAndDropped)
    {
        Start(1);
        qeMessage::HSocket worker = 0;
        qeMessage::GetSocket("@__http_worker_0", &worker);
        qeMessage::URL receiver;
        qeMessage::ClearURL(&receiver);
        qeMessage::SetSocket(&receiver, worker);
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(nullptr, &receiver, 1234, 0, 0, nullptr, nullptr, 0, nullptr));
        for (int i = 0; i < 500 && !HasLogLine("Unknown HTTP service message"); ++i)
            usleep(10000);
        EXPECT_TRUE(HasLogLine("Unknown HTTP service message sent to socket '@http'"));
    }

    struct RecordResult
    {
        std::mutex              m_Mutex;
        std::condition_variable m_Done;
        bool                    m_Finished = false;
        int32_t                 m_Status = -1;
        int32_t                 m_Result = 99;
        std::string             m_Headers;
        std::string             m_Body;
    };

    TEST_F(HttpServiceTest, RecordRequestsGetOneCompletionThenDone)
    {
        ScriptedServer server({Answer(Ok("record body", "X-R: 1\r\n"))});
        Start(1);
        RecordResult out;
        std::string url = Url(server, "/r");
        qeHttpService::RequestRecord record = {};
        record.m_URL = url.c_str();
        record.m_Headers = "X-A: 1\nX-B;\n";
        record.m_HeadersSize = (uint32_t)strlen(record.m_Headers);
        record.m_UserData = &out;
        record.m_Completion = [](const qeHttpService::CompletionValues* v, void* user_data) {
            RecordResult* r = (RecordResult*)user_data;
            std::lock_guard<std::mutex> lock(r->m_Mutex);
            r->m_Status = v->m_Status;
            r->m_Result = v->m_Result;
            r->m_Headers.assign(v->m_Headers, v->m_HeadersSize);
            r->m_Body.assign((const char*)v->m_Body, v->m_BodySize);
        };
        record.m_Done = [](qeHttpService::RequestRecord*, void* user_data) {
            RecordResult* r = (RecordResult*)user_data;
            std::lock_guard<std::mutex> lock(r->m_Mutex);
            r->m_Finished = true;
            r->m_Done.notify_all();
        };
        ASSERT_EQ(qeHttpClient::RESULT_OK, qeHttpService::PostRecord(m_Service, &record));
        std::unique_lock<std::mutex> lock(out.m_Mutex);
        ASSERT_TRUE(out.m_Done.wait_for(lock, std::chrono::seconds(10), [&] { return out.m_Finished; }));
        EXPECT_EQ(200, out.m_Status);
        EXPECT_EQ(qeHttpClient::RESULT_OK, out.m_Result);
        EXPECT_EQ("record body", out.m_Body);
        EXPECT_NE(std::string::npos, out.m_Headers.find("X-R:1\n"));
        std::string sent = server.Requests().at(0);
        EXPECT_NE(std::string::npos, sent.find("X-A:"));
        EXPECT_NE(std::string::npos, sent.find("X-B:"));
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpService::PostRecord(m_Service, nullptr));
    }

    TEST_F(HttpServiceTest, DeletingWithRequestsInFlightFreesEverything)
    {
        // Every connection hangs after the request; the service is deleted with
        // one request running and more queued behind it on each worker.
        ScriptedServer server({[](ScriptedServer& s, int fd) { s.ReadRequest(fd); s.WaitForClose(fd); }});
        Start(2);
        Collector c[6];
        for (int i = 0; i < 6; ++i)
            Send(Url(server), &c[i]);
        usleep(100000);
        uint64_t start = qeTime::GetMonotonicMicros();
        qeHttpService::Delete(m_Service);
        m_Service = nullptr;
        // Nothing waits for the hanging server, and whatever completed reports a cancel.
        EXPECT_LT(qeTime::GetMonotonicMicros() - start, 3000000u);
        int completed = 0;
        for (Collector& one : c)
        {
            if (const EventRecord* last = one.Last())
            {
                completed++;
                EXPECT_EQ(qeHttpClient::RESULT_INVAL, last->m_Result);
            }
        }
        EXPECT_GE(completed, 2);   // at least the two running ones
        EXPECT_FALSE(HasLogLine("failed"));
        // The socket names are free again: a new service starts.
        Start(1);
    }

    // Queued requests that are cancelled end without dialling anybody, and
    // the one running ends at once although it has no time-out.
    TEST_F(HttpServiceTest, CancelledQueuedRequestsNeverDial)
    {
        ScriptedServer hanging({[](ScriptedServer& s, int fd) { s.ReadRequest(fd); s.WaitForClose(fd); }});
        ScriptedServer counted({Answer(Ok("x"))});
        Start(1);
        Collector running;
        uint32_t running_id = Send(Url(hanging), &running);
        for (int i = 0; i < 500 && hanging.Accepted() == 0; ++i)
            usleep(10000);
        const int QUEUED = 40;
        Collector queued[QUEUED];
        uint32_t ids[QUEUED];
        for (int i = 0; i < QUEUED; ++i)
            ids[i] = Send(Url(counted), &queued[i]);
        for (int i = 0; i < QUEUED; ++i)
            EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::Cancel(m_Service, ids[i]));
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::Cancel(m_Service, running_id));
        ASSERT_TRUE(running.Wait(5));
        for (int i = 0; i < QUEUED; ++i)
        {
            ASSERT_TRUE(queued[i].Wait(5)) << i;
            EXPECT_EQ(qeHttpClient::RESULT_INVAL, queued[i].Last()->m_Result);
        }
        EXPECT_EQ(0, counted.Accepted());
    }

    // Header names are matched in any case: a lower-case "range" keys the
    // cache by its range too, so its part never answers a plain request.
    TEST_F(HttpServiceTest, RangeHeadersOfAnySpellingKeyTheCacheByTheirRange)
    {
        qeTest::TempDir dir("qe_http_service_cache");
        qeHttpCache::Cache* cache = OpenCacheIn(dir / "cache");
        ASSERT_NE(nullptr, cache);
        ScriptedServer server({[](ScriptedServer& s, int fd) {
            for (;;)
            {
                std::string request = s.ReadRequest(fd);
                if (request.empty())
                    return;
                bool ranged = request.find("bytes=0-3") != std::string::npos;
                ScriptedServer::Send(fd, ranged ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/10\r\nContent-Length: 4\r\n"
                                                  "Cache-Control: max-age=600\r\nETag: \"e\"\r\n\r\n0123"
                                                : "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nCache-Control: max-age=600\r\n"
                                                  "ETag: \"e\"\r\n\r\n0123456789");
            }
        }});
        ASSERT_EQ(qeHttpClient::RESULT_OK, qeHttpService::New(1, cache, &m_Service));
        struct Case { const char* m_Header; const char* m_Path; };
        const Case cases[] = {{"range: bytes=0-3", "/doc1"}, {"RANGE: bytes=0-3", "/doc2"}, {"Range: bytes=0-3", "/doc3"}};
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Header);
            Collector ranged;
            static const char* s_Header;
            s_Header = c.m_Header;
            Send(Url(server, c.m_Path), &ranged, "GET", [](qeHttpRequest::HRequest r) { qeHttpRequest::AddHeader(r, s_Header); });
            ASSERT_TRUE(ranged.Wait());
            EXPECT_EQ("0123", ranged.Body());
            Collector plain;
            Send(Url(server, c.m_Path), &plain);
            ASSERT_TRUE(plain.Wait());
            EXPECT_EQ("0123456789", plain.Body()) << "the stored part must not answer for the whole";
        }
        qeHttpService::Delete(m_Service);
        m_Service = nullptr;
        qeHttpCache::Close(cache);
    }

    // URLs whose host or path would be cut to fit, and header values with
    // line breaks, are refused before anything is sent.
    TEST_F(HttpServiceTest, CutUrlsAndHeaderLineBreaksAreRefused)
    {
        ScriptedServer server({Answer(Ok("x"))});
        Start(1);
        std::string port = std::to_string(server.Port());
        const std::string urls[] = {
            "http://" + std::string(60, 'a') + ".127.0.0.1.nip:" + port + "/",
            "http://127.0.0.1:" + port + "/" + std::string(2100, 'p'),
        };
        for (const std::string& url : urls)
        {
            Collector c;
            Send(url, &c);
            ASSERT_TRUE(c.Wait());
            EXPECT_EQ(qeHttpClient::RESULT_INVAL, c.Last()->m_Result) << url.substr(0, 80);
        }
        qeHttpRequest::HRequest request = nullptr;
        ASSERT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::NewRequest(&request));
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpRequest::AddHeader(request, "X-A:1\nInjected: yes"));
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpRequest::AddHeader(request, "X-A:1\r"));
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpRequest::AddHeader(request, "X-A:1"));
        qeHttpRequest::DeleteRequest(request);
        EXPECT_EQ(0, server.Accepted());
    }

    // A request that stalls in the TLS handshake, without a time-out of its
    // own, ends when the service is deleted.
    TEST_F(HttpServiceTest, DeleteEndsAStalledHandshakeWithoutATimeout)
    {
        ASSERT_TRUE(qeTlsTest::Certificates::Get().m_Ok);
        ASSERT_EQ(qeSSLSocket::RESULT_OK, qeSSLSocket::Initialize());
        std::string ca = qeTlsTest::ReadText(qeTlsTest::Certificates::Get().Path("ca.pem"));
        ASSERT_EQ(qeSSLSocket::RESULT_OK, qeSSLSocket::SetCaCertificates((const uint8_t*)ca.data(), (uint32_t)ca.size()));
        {
            qeTlsTest::TlsServer stalled("stall", "server");
            Start(1);
            Collector c;
            Send("https://localhost:" + std::to_string(stalled.Port()) + "/", &c);
            usleep(300000);
            uint64_t start = qeTime::GetMonotonicMicros();
            qeHttpService::Delete(m_Service);
            m_Service = nullptr;
            EXPECT_LT(qeTime::GetMonotonicMicros() - start, 2000000u);
            ASSERT_NE(nullptr, c.Last());
            EXPECT_EQ(qeHttpClient::RESULT_INVAL, c.Last()->m_Result);
        }
        qeSSLSocket::Finalize();
    }
}
