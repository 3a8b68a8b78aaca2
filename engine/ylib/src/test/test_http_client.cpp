// The HTTP client against scripted loopback servers: response framings and
// malformed responses with their exact results, request writing (headers,
// bodies, chunked bodies over TLS, refused line breaks, callbacks that stop),
// GET retries and kept-alive connections the server closed, time-outs and
// cancels, the cache's direct answers and 304 replays, and settings fetched
// over HTTP.
#include "test_http_client_helpers.h"
#include "test_tls_helpers.h"

#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/http_cache.h>
#include <qesdk/ylib/http_client.h>
#include <qesdk/ylib/ssl_socket.h>

#include "ylib/http/http_client_private.h"
#include "ylib/uri.h"

#include <qetest/files.h>

#include <string.h>

using namespace qeHttpTest;

namespace
{
    // Holds one call of the content callback with its arguments copied, so a test can look at the
    // whole sequence after the request has returned. The callback's data pointer is not kept; its
    // bytes go into m_Data.
    struct ContentCall
    {
        int32_t     m_Status;
        // Keeps a null data pointer apart from an empty piece, since both end up as an empty
        // m_Data. The first marks the start of a response, the second its end.
        bool        m_NullData;
        std::string m_Data;
        int32_t     m_ContentLength;
        int32_t     m_RangeStart;
        int32_t     m_RangeEnd;
        int32_t     m_DocumentSize;
        std::string m_Method;
    };

    // The user data behind the callbacks below, used in two directions: tests fill in the request
    // body, extra headers and stop values, and the callbacks add what they saw. Assigning a new
    // Recorder() clears both sides, so anything a request should send has to be set again after
    // that.
    struct Recorder
    {
        std::vector<ContentCall>                         m_Calls;
        std::vector<std::pair<std::string, std::string>> m_Headers;
        std::string                                      m_Body;          // request body to send
        // Returned as it is by OnWriteHeaders: 0 lets the request go on, another value ends it
        // with RESULT_ABORTED.
        int32_t                                          m_StopHeaders = 0;
        int32_t                                          m_StopWrite = 0;
        std::vector<std::pair<std::string, std::string>> m_ExtraHeaders;
        // Changes only when WriteHeader fails, so a failure stays here until a test sets the field
        // back.
        qeHttpClient::Result                             m_HeaderResult = qeHttpClient::RESULT_OK;
        int                                              m_LengthCalls = 0;
        int                                              m_WriteCalls = 0;

        // Joins the pieces in the order they came. Start and end calls add nothing, as their data
        // is empty. Without a reset in between, the bodies of several requests run together, which
        // one test below uses on purpose.
        std::string Body() const
        {
            std::string body;
            for (const ContentCall& c : m_Calls)
                body += c.m_Data;
            return body;
        }
    };

    void OnContent(qeHttpClient::Response*, void* user_data, int32_t status, const void* data, uint32_t size, int32_t content_length,
                   int32_t range_start, int32_t range_end, int32_t document_size, const char* method)
    {
        Recorder* r = (Recorder*)user_data;
        // The length is forced to 0 for null data, so the string is built empty whatever size
        // says. A null method is stored as an empty string for the same reason: std::string cannot
        // be made from a null pointer.
        r->m_Calls.push_back({status, data == nullptr, std::string((const char*)data, data ? size : 0), content_length, range_start,
                              range_end, document_size, method ? method : ""});
    }

    int32_t OnHeader(qeHttpClient::Response*, void* user_data, int32_t, const char* name, const char* value)
    {
        ((Recorder*)user_data)->m_Headers.push_back({name, value});
        return 0;
    }

    // Counting the calls shows which methods ask for a body at all: in the request test below, a
    // POST, a DELETE and a GET lead to one call.
    uint32_t OnContentLength(qeHttpClient::Response*, void* user_data)
    {
        Recorder* r = (Recorder*)user_data;
        r->m_LengthCalls++;
        return (uint32_t)r->m_Body.size();
    }

    // Sends the piece of m_Body that the client asks for. A chunked body of 16385 bytes arrives
    // here as offset 0 with length 16384, then offset 16384 with length 1. The call is counted
    // before the stop value is looked at, so a stopped call counts too.
    int32_t OnWrite(qeHttpClient::Response* response, uint32_t offset, uint32_t length, void* user_data)
    {
        Recorder* r = (Recorder*)user_data;
        r->m_WriteCalls++;
        if (r->m_StopWrite)
            return r->m_StopWrite;
        qeHttpClient::Write(response, r->m_Body.data() + offset, (int32_t)length);
        return 0;
    }

    // A refused header does not end the loop, and the return value does not report it either. When
    // a request then fails with RESULT_INVAL_ERROR, the client itself has remembered the refusal.
    int32_t OnWriteHeaders(qeHttpClient::Response* response, void* user_data)
    {
        Recorder* r = (Recorder*)user_data;
        for (const auto& h : r->m_ExtraHeaders)
        {
            qeHttpClient::Result result = qeHttpClient::WriteHeader(response, h.first.c_str(), h.second.c_str());
            if (result != qeHttpClient::RESULT_OK)
                r->m_HeaderResult = result;
        }
        return r->m_StopHeaders;
    }

    class HttpClientTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            qeSocket::Initialize();
            ClosePoolConnections();
        }
        void TearDown() override
        {
            // A test that deletes the client itself has to set m_Client to null, or it would be
            // deleted a second time here.
            if (m_Client)
                qeHttpClient::Delete(m_Client);
            ClosePoolConnections();
        }

        // Idle connections of earlier tests must not meet a new server that
        // happens to get the same port.
        static void ClosePoolConnections()
        {
            // The pool is shared by the clients of the whole process and outlives this fixture, so
            // it is reopened right after the shutdown for the next test to use.
            qeHttpClient::ShutdownConnectionPool();
            qeHttpClient::ReopenConnectionPool();
        }

        // Replaces the client of the fixture, so a test can call this repeatedly and leave the
        // last one to TearDown. The recorder is not reset here. By default a GET gets a single
        // attempt, which lets a test see the first failure. The cancel flag goes in by address, so
        // a test can raise it after the client was made.
        qeHttpClient::HClient MakeClient(const std::string& uri_text, qeHttpCache::Cache* cache = nullptr, uint32_t attempts = 1,
                                         int32_t* cancel_flag = nullptr)
        {
            if (m_Client)
                qeHttpClient::Delete(m_Client);
            qeURI::Parts uri;
            qeURI::Parse(uri_text.c_str(), &uri);
            qeHttpClient::NewParams params;
            qeHttpClient::InitNewParams(&params);
            params.m_Userdata = &m_Recorder;
            params.m_HttpContent = OnContent;
            params.m_HttpHeader = OnHeader;
            params.m_HttpSendContentLength = OnContentLength;
            params.m_HttpWrite = OnWrite;
            params.m_HttpWriteHeaders = OnWriteHeaders;
            params.m_HttpCache = cache;
            // Despite its name this counts the first attempt too: with 3, the first lost
            // connection is logged as reconnection 1 of 2.
            params.m_MaxGetRetries = attempts;
            m_Client = qeHttpClient::New(&params, &uri, cancel_flag);
            return m_Client;
        }

        // Dials the port the server got on the loopback address. The path in this URI is a mere
        // filler, since the tests pass the path with each request.
        qeHttpClient::HClient MakeClient(const ScriptedServer& server, qeHttpCache::Cache* cache = nullptr, uint32_t attempts = 1,
                                         int32_t* cancel_flag = nullptr)
        {
            return MakeClient("http://127.0.0.1:" + std::to_string(server.Port()) + "/", cache, attempts, cancel_flag);
        }

        // Returns a copy of the counters as they stand now, so it has to be called again after a
        // further request.
        qeHttpClient::Statistics Stats()
        {
            qeHttpClient::Statistics s;
            qeHttpClient::GetStatistics(m_Client, &s);
            return s;
        }

        qeHttpClient::HClient m_Client = nullptr;
        // The client holds the address of this member as its user data. Resetting it by assignment
        // keeps that address, so the callbacks go on working with the client already made.
        Recorder              m_Recorder;
    };

    // Runs one request per row against a server of its own and compares the result and the bytes
    // handed over. In these rows RESULT_OK goes with status 200 or 206; other well-formed answers,
    // even a 201, give RESULT_NOT_200_OK while their body still arrives.
    TEST_F(HttpClientTest, ResponseFramingsAndMalformedResponses)
    {
        struct Case
        {
            const char*          m_Name;
            std::string          m_Response;      // sent after the request, then the server closes
            const char*          m_Method;
            qeHttpClient::Result m_Result;
            // What the content callback got up to the end of the request, for failures too: a body
            // that stops after 5 of 10 bytes still delivers "hello" before RESULT_PARTIAL_CONTENT.
            std::string          m_Body;
        };
        const std::string huge_header = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
        // Some rows depend on their numbers. The length 4294967301 is 2^32 + 5 and would wrap to 5
        // in 32 bits, exactly the size of "hello". The chunk size 100000000 is hexadecimal for
        // 2^32 and would wrap to 0, the size of the last chunk. The row with a zero byte passes
        // its length of 48 explicitly, because a string built from the bare literal would end at
        // that byte.
        const Case cases[] = {
            {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "GET", qeHttpClient::RESULT_OK, "hello"},
            {"206", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2-4/10\r\nContent-Length: 3\r\n\r\ncde", "GET",
             qeHttpClient::RESULT_OK, "cde"},
            {"404 body", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", "GET", qeHttpClient::RESULT_NOT_200_OK, "nope"},
            {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", "GET",
             qeHttpClient::RESULT_OK, "hello world"},
            {"http/1.0 to close", "HTTP/1.0 200 OK\r\n\r\nuntil the end", "GET", qeHttpClient::RESULT_OK, "until the end"},
            {"204 at end of stream", "HTTP/1.1 204 No Content\r\nX-A: b", "GET", qeHttpClient::RESULT_NOT_200_OK, ""},
            {"304 without cache", "HTTP/1.1 304 Not Modified\r\n\r\n", "GET", qeHttpClient::RESULT_NOT_200_OK, ""},
            {"post answered", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", "POST", qeHttpClient::RESULT_NOT_200_OK, "ok"},
            // Malformed status lines and header blocks.
            {"garbage status", "FOO 200 OK\r\n\r\n", "GET", qeHttpClient::RESULT_HTTP_HEADERS_ERROR, ""},
            {"no blank after code", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", "GET", qeHttpClient::RESULT_HTTP_HEADERS_ERROR, ""},
            {"overlong code", "HTTP/1.1 2000000000000 OK\r\n\r\n", "GET", qeHttpClient::RESULT_HTTP_HEADERS_ERROR, ""},
            {"header without colon", "HTTP/1.1 200 OK\r\nContent-Length 5\r\n\r\nhello", "GET",
             qeHttpClient::RESULT_HTTP_HEADERS_ERROR, ""},
            {"nul in headers", std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n", 48), "GET",
             qeHttpClient::RESULT_HTTP_HEADERS_ERROR, ""},
            {"huge header block", huge_header, "GET", qeHttpClient::RESULT_HTTP_HEADERS_ERROR, ""},
            // Content-Length and chunk sizes are checked before any byte is counted.
            {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", "GET", qeHttpClient::RESULT_HTTP_HEADERS_ERROR, ""},
            {"overflowing length", "HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\nhello", "GET",
             qeHttpClient::RESULT_HTTP_HEADERS_ERROR, ""},
            {"non-numeric length", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", "GET", qeHttpClient::RESULT_HTTP_HEADERS_ERROR, ""},
            {"non-hex chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "GET",
             qeHttpClient::RESULT_HTTP_HEADERS_ERROR, ""},
            {"overflowing chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\nhello", "GET",
             qeHttpClient::RESULT_HTTP_HEADERS_ERROR, ""},
            {"chunk without line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", "GET",
             qeHttpClient::RESULT_HTTP_HEADERS_ERROR, "hello"},
            {"trailer headers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", "GET",
             qeHttpClient::RESULT_INVALID_RESPONSE, "hello"},
            // Bodies shorter or longer than announced, early closes.
            {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "GET", qeHttpClient::RESULT_PARTIAL_CONTENT, "hello"},
            {"long body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", "GET", qeHttpClient::RESULT_INVALID_RESPONSE, "he"},
            {"close in header block", "HTTP/1.1 200 OK\r\nContent-Le", "GET", qeHttpClient::RESULT_UNEXPECTED_EOF, ""},
            {"close before chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "GET",
             qeHttpClient::RESULT_PARTIAL_CONTENT, "hello"},
            {"close inside chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhello", "GET",
             qeHttpClient::RESULT_PARTIAL_CONTENT, "hello"},
            {"304 with a body length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", "GET",
             qeHttpClient::RESULT_INVALID_RESPONSE, ""},
            {"head with body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "HEAD", qeHttpClient::RESULT_INVALID_RESPONSE, ""},
        };
        // Lives across the whole loop, so the checks after it can look for lines from different
        // rows.
        qeTlsTest::LogLines log;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            // Without the reset the body of one row would be joined to those of the rows before
            // it.
            m_Recorder = Recorder();
            ScriptedServer server({AnswerOnce(c.m_Response)});
            ASSERT_NE(nullptr, MakeClient(server));
            EXPECT_EQ(c.m_Result, qeHttpClient::Request(m_Client, c.m_Method, "/file"));
            EXPECT_EQ(c.m_Body, m_Recorder.Body());
            // Every failure closes the connection instead of pooling it.
            EXPECT_EQ(0u, qeHttpClient::GetNumPoolConnections());
        }
        // The results alone do not tell why a response was refused, so the messages of some rows
        // are checked as well. The 3 bytes left belong to the long body: 5 bytes came and 2 were
        // announced.
        EXPECT_TRUE(log.Contains("Unexpected eof for socket connection."));
        EXPECT_TRUE(log.Contains("Invalid Content-Length: '-5'"));
        EXPECT_TRUE(log.Contains("Not all bytes were handled during the response (3 bytes left). Method: GET Status: 200"));
        EXPECT_TRUE(log.Contains("Unexpected Content-Length: 10 for NOT MODIFIED response (304)"));
    }

    TEST_F(HttpClientTest, ContentCallsOfChunkedAndHeadResponses)
    {
        {
            ScriptedServer server({AnswerOnce("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")});
            ASSERT_NE(nullptr, MakeClient(server));
            EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::Get(m_Client, "/"));
            // The start call, the chunk, and the last chunk's empty call.
            ASSERT_EQ(3u, m_Recorder.m_Calls.size());
            // The start call has a null pointer and the end call a valid one with no bytes. A
            // receiver tells the two apart by the pointer, as the size is 0 in the second and no
            // data comes with the first.
            EXPECT_TRUE(m_Recorder.m_Calls[0].m_NullData);
            EXPECT_EQ("hello", m_Recorder.m_Calls[1].m_Data);
            EXPECT_EQ("", m_Recorder.m_Calls[2].m_Data);
            EXPECT_FALSE(m_Recorder.m_Calls[2].m_NullData);
        }
        {
            m_Recorder = Recorder();
            ScriptedServer server({AnswerOnce("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nETag: \"e1\"\r\n\r\n")});
            ASSERT_NE(nullptr, MakeClient(server));
            EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::Request(m_Client, "HEAD", "/"));
            ASSERT_EQ(2u, m_Recorder.m_Calls.size());
            // The start call carries no length yet, though the header has been read; the announced
            // 100 comes with the second call.
            EXPECT_EQ(0, m_Recorder.m_Calls[0].m_ContentLength);
            EXPECT_EQ(100, m_Recorder.m_Calls[1].m_ContentLength);
            EXPECT_EQ(0, m_Recorder.m_Calls[1].m_RangeStart);
            // Without a Content-Range the range covers the whole document. Its end is inclusive,
            // so a length of 100 gives 0 to 99 and a document size of 100.
            EXPECT_EQ(99, m_Recorder.m_Calls[1].m_RangeEnd);
            EXPECT_EQ(100, m_Recorder.m_Calls[1].m_DocumentSize);
            EXPECT_EQ("HEAD", m_Recorder.m_Calls[1].m_Method);
            // Content-Length is passed on like other headers and comes first, as it did on the
            // wire. The quotes of the ETag belong to its value and are kept.
            ASSERT_EQ(2u, m_Recorder.m_Headers.size());
            EXPECT_EQ("ETag", m_Recorder.m_Headers[1].first);
            EXPECT_EQ("\"e1\"", m_Recorder.m_Headers[1].second);
        }
    }

    // Calls the parser directly on blocks in memory, with no socket, to check fields that the
    // callbacks do not show, such as the maximum age.
    TEST_F(HttpClientTest, ParseHeaderReadsCacheControlAndRanges)
    {
        struct Case
        {
            const char* m_Block;
            uint32_t    m_MaxAge;
            int32_t     m_RangeStart, m_RangeEnd, m_DocumentSize;
        };
        // An age above 2592000 seconds, which is 30 days, is cut to that, and a negative one
        // counts as 0. A range whose document size is "*" is dropped as a whole: its start and end
        // stay -1 too, although both were given.
        const Case cases[] = {
            {"HTTP/1.1 200 OK\r\nCache-Control: public, max-age=99999999\r\n\r\n", 2592000, -1, -1, -1},
            {"HTTP/1.1 200 OK\r\nCache-Control: max-age=-5\r\n\r\n", 0, -1, -1, -1},
            {"HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\n", 60, -1, -1, -1},
            {"HTTP/1.1 206 OK\r\nContent-Range: bytes 5-9/100\r\n\r\n", 0, 5, 9, 100},
            {"HTTP/1.1 206 OK\r\nContent-Range: bytes 5-9/*\r\n\r\n", 0, -1, -1, -1},
        };
        Recorder recorder;
        // The zeroed memory leaves the callbacks that are not set here null. The struct is made
        // without New, so it is released with free and not with Delete.
        qeHttpClient::Client* client = (qeHttpClient::Client*)calloc(1, sizeof(qeHttpClient::Client));
        client->m_HttpContent = OnContent;
        client->m_Userdata = &recorder;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Block);
            qeHttpClient::Response response;
            qeHttpClient::ResetResponse(client, &response);
            // ParseHeader takes a writable pointer, so the text is copied out of its literal
            // first.
            std::string block = c.m_Block;
            // The parser learns how many bytes are in the buffer from this field and not from an
            // argument. It is set after the reset, which prepares the response as a whole.
            response.m_TotalReceived = (int32_t)block.size();
            ASSERT_EQ(0, qeHttpClient::ParseHeader(&block[0], &response, false));
            EXPECT_EQ(c.m_MaxAge, response.m_MaxAge);
            EXPECT_EQ(c.m_RangeStart, response.m_RangeStart);
            EXPECT_EQ(c.m_RangeEnd, response.m_RangeEnd);
            EXPECT_EQ(c.m_DocumentSize, response.m_DocumentSize);
            // The content begins right behind the blank line. These blocks have no body, so that
            // is the end of the text.
            EXPECT_EQ((int32_t)block.size(), response.m_ContentOffset);
        }
        // An incomplete block asks for more; a version below 1.1 closes.
        qeHttpClient::Response response;
        qeHttpClient::ResetResponse(client, &response);
        std::string partial = "HTTP/1.0 200 OK\r\nContent-";
        response.m_TotalReceived = (int32_t)partial.size();
        EXPECT_EQ(1, qeHttpClient::ParseHeader(&partial[0], &response, false));
        // An incomplete block must come back unchanged: had the parser already cut it into
        // separate strings, a later parse of the same buffer with more bytes in it would stumble
        // over the cuts.
        EXPECT_EQ(partial, "HTTP/1.0 200 OK\r\nContent-");
        std::string old = "HTTP/1.0 200 OK\r\n\r\n";
        response.m_TotalReceived = (int32_t)old.size();
        EXPECT_EQ(0, qeHttpClient::ParseHeader(&old[0], &response, false));
        // The block has no Connection header, so the flag follows from the version alone.
        EXPECT_NE(0u, response.m_Flags & qeHttpClient::RESPONSE_FLAG_CLOSE);
        free(client);
    }

    TEST_F(HttpClientTest, SizeParsersRefuseSignsOverflowAndJunk)
    {
        // Both parsers take a begin and an end pointer, so they can read a number in the middle of
        // a received buffer that has no terminator. They return -1 for text they refuse, which no
        // valid size can be.
        auto dec = [](const char* t) { return qeHttpClient::ParseDecimalSize(t, t + strlen(t)); };
        auto hex = [](const char* t) { return qeHttpClient::ParseChunkSize(t, t + strlen(t)); };
        EXPECT_EQ(0, dec("0"));
        EXPECT_EQ(2147483647, dec("2147483647"));
        // Blanks around the number are skipped, but a blank inside it, as in "1 2" below, is
        // refused and does not end the number after the 1.
        EXPECT_EQ(12, dec(" 12 "));
        // This is 2^31, the first value that does not fit a signed 32-bit size; the one before it
        // is accepted above.
        EXPECT_EQ(-1, dec("2147483648"));
        EXPECT_EQ(-1, dec("-1"));
        EXPECT_EQ(-1, dec("+1"));
        EXPECT_EQ(-1, dec(""));
        EXPECT_EQ(-1, dec("1 2"));
        EXPECT_EQ(0x4000, hex("4000"));
        EXPECT_EQ(0x7FFFFFFF, hex("7fffffff"));
        // Digits may have either case, and a chunk extension from the semicolon on is ignored.
        EXPECT_EQ(0xab, hex("AB;name=value"));
        EXPECT_EQ(-1, hex("80000000"));
        EXPECT_EQ(-1, hex("-1"));
        EXPECT_EQ(-1, hex(""));
        // A prefix is no part of a chunk size. Reading just the leading 0 would turn this into the
        // last chunk and end the body early.
        EXPECT_EQ(-1, hex("0x10"));
    }

    TEST_F(HttpClientTest, RequestsAreWrittenWithHeadersAndBodies)
    {
        ScriptedServer server({Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
        ASSERT_NE(nullptr, MakeClient(server));
        // Stays set for the three requests, so the Range line is expected in each of them.
        m_Recorder.m_ExtraHeaders = {{"Range", "bytes=0-9"}};
        // One byte more than the 16384 that go into a chunk over TLS. Here the body still goes out
        // with a single write callback, which the count below confirms.
        m_Recorder.m_Body = std::string(16385, 'b');
        // Chunked transfer is for secure connections only: plain bodies carry a length.
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::SetOption(m_Client, qeHttpClient::OPTION_REQUEST_CHUNKED_TRANSFER, 1));
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::Post(m_Client, "/upload?x=1"));
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::Request(m_Client, "DELETE", "/item"));
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::Get(m_Client, "/item"));
        // The POST alone asked for a length and a body. The DELETE and the GET did not, although
        // m_Body was still filled, and their expected texts have no Content-Length.
        EXPECT_EQ(1, m_Recorder.m_LengthCalls);
        EXPECT_EQ(1, m_Recorder.m_WriteCalls);
        std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(3u, requests.size());
        std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
        // Comparing the complete text also catches additional headers and a changed order: the
        // host comes first, then the headers of the callback, then the length.
        EXPECT_EQ("POST /upload?x=1 HTTP/1.1\r\n" + host + "Range: bytes=0-9\r\nContent-Length: 16385\r\n\r\n" + m_Recorder.m_Body,
                  requests[0]);
        EXPECT_EQ("DELETE /item HTTP/1.1\r\n" + host + "Range: bytes=0-9\r\n\r\n", requests[1]);
        EXPECT_EQ("GET /item HTTP/1.1\r\n" + host + "Range: bytes=0-9\r\n\r\n", requests[2]);
        // All three went over one kept-alive connection.
        EXPECT_EQ(1, server.Accepted());
        EXPECT_EQ(3, Stats().m_Responses);
    }

    TEST_F(HttpClientTest, LineBreaksInRequestTextsAreRefused)
    {
        qeTlsTest::LogLines log;
        ScriptedServer server({Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")});
        ASSERT_NE(nullptr, MakeClient(server));
        // Written as it is, this path would end the request early and put a second one behind it
        // on the same connection. The three requests here are refused before the client connects,
        // so the server has accepted nothing.
        EXPECT_EQ(qeHttpClient::RESULT_INVAL_ERROR, qeHttpClient::Get(m_Client, "/a HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /b"));
        EXPECT_EQ(qeHttpClient::RESULT_INVAL_ERROR, qeHttpClient::Request(m_Client, "GET\n", "/"));
        EXPECT_EQ(qeHttpClient::RESULT_INVAL_ERROR, qeHttpClient::Request(m_Client, "PUT", "/a\rb"));
        EXPECT_EQ(0, server.Accepted());

        // The break sits inside a value, inside a name, and at the very end of a value, where it
        // would close the header block too soon.
        const std::pair<std::string, std::string> bad_headers[] = {
            {"X-A", "1\r\nX-Evil: 2"}, {"X-A\nX-Evil", "2"}, {"X-A", "line\n"}};
        for (const auto& h : bad_headers)
        {
            m_Recorder.m_ExtraHeaders = {h};
            // Set back by hand, because OnWriteHeaders writes this field on failure only;
            // otherwise the failure of the first header would also pass for the later ones.
            m_Recorder.m_HeaderResult = qeHttpClient::RESULT_OK;
            // The callback returned 0, so this result comes from the refused header alone. The
            // request is dropped as a whole and not sent without that header.
            EXPECT_EQ(qeHttpClient::RESULT_INVAL_ERROR, qeHttpClient::Get(m_Client, "/"));
            EXPECT_EQ(qeHttpClient::RESULT_INVAL_ERROR, m_Recorder.m_HeaderResult);
        }
        EXPECT_TRUE(m_Recorder.m_Calls.empty());
        for (const std::string& request : server.Requests())
            EXPECT_EQ(std::string::npos, request.find("X-Evil"));
        EXPECT_TRUE(log.Contains("Refusing HTTP request: its method or path holds a line break"));
    }

    TEST_F(HttpClientTest, LongHeaderLinesAreCutButStillEndTheLine)
    {
        qeTlsTest::LogLines log;
        ScriptedServer server({Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")});
        ASSERT_NE(nullptr, MakeClient(server));
        m_Recorder.m_ExtraHeaders = {{"X-Long", std::string(9000, 'v')}};
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::Get(m_Client, "/"));
        std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(1u, requests.size());
        // The name, colon and blank take 8 characters, which leaves 8085 for the value and makes
        // 8093. With its line break the line has 8095 characters, one less than the 8096 named in
        // the log message.
        std::string line = "X-Long: " + std::string(8093 - 8, 'v') + "\r\n";
        // The second line break is the blank line that ends the header block. Finding it directly
        // behind the cut line shows that the rest of the value was not sent.
        EXPECT_NE(std::string::npos, requests[0].find(line + "\r\n"));
        EXPECT_TRUE(log.Contains("Truncated HTTP request header X-Long since it was larger than 8096"));
    }

    TEST_F(HttpClientTest, WriteCallbacksThatStopEndTheRequestAndCloseTheConnection)
    {
        // The server never answers: a request that still awaited its
        // response would hang here until the time-out.
        ScriptedServer server({[](ScriptedServer& s, int fd) { s.ReadRequest(fd); s.WaitForClose(fd); }});
        ASSERT_NE(nullptr, MakeClient(server));
        // Ten seconds in microseconds, well above the three seconds allowed below, so a request
        // that waited for its response would fail that check.
        qeHttpClient::SetOption(m_Client, qeHttpClient::OPTION_REQUEST_TIMEOUT, 10000000);
        uint64_t start = qeTime::GetMonotonicMicros();
        m_Recorder.m_StopHeaders = 1;
        EXPECT_EQ(qeHttpClient::RESULT_ABORTED, qeHttpClient::Get(m_Client, "/"));
        // Lets the header callback pass again, so that the POST gets as far as the write callback
        // and is stopped there.
        m_Recorder.m_StopHeaders = 0;
        m_Recorder.m_StopWrite = 1;
        m_Recorder.m_Body = "body";
        EXPECT_EQ(qeHttpClient::RESULT_ABORTED, qeHttpClient::Post(m_Client, "/"));
        EXPECT_LT(qeTime::GetMonotonicMicros() - start, 3000000u);
        // A stop by a callback is not a socket failure, so no socket error may be left behind for
        // the caller to find.
        EXPECT_EQ(0, qeHttpClient::GetLastSocketResult(m_Client));
        // A connection with half a request on it cannot be used again: the next request would be
        // read as the rest of the first.
        EXPECT_EQ(0u, qeHttpClient::GetNumPoolConnections());
        EXPECT_TRUE(m_Recorder.m_Calls.empty());
        // Neither was retried on another connection.
        for (int i = 0; i < 100 && server.Accepted() < 2; ++i)
            qeTime::Sleep(10000);
        // The loop above waits up to a second for the two expected connections, which the server
        // accepts on its own time. This extra pause gives an unwanted third one the chance to show
        // up before the count is checked.
        qeTime::Sleep(50000);
        EXPECT_EQ(2, server.Accepted());
        EXPECT_EQ(0, Stats().m_Reconnections);
    }

    TEST_F(HttpClientTest, LostConnectionsAreRetried)
    {
        qeTlsTest::LogLines log;
        {
            // Reset while the header block is awaited: a GET attempt of its own.
            ScriptedServer server({[](ScriptedServer& s, int fd) { s.ReadRequest(fd); ScriptedServer::ResetOnClose(fd); },
                                   AnswerOnce("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
            // Three attempts allow two reconnections, which is the "1/2" in the log message. One
            // of them is enough here, as the second connection answers.
            ASSERT_NE(nullptr, MakeClient(server, nullptr, 3));
            EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::Get(m_Client, "/"));
            EXPECT_EQ("ok", m_Recorder.Body());
            EXPECT_EQ(2, server.Accepted());
            EXPECT_EQ(1, Stats().m_Reconnections);
            EXPECT_TRUE(log.Contains("HTTPCLIENT: Connection lost, reconnecting. (1/2)"));
        }
        {
            // A reset in the middle of a body on a fresh connection is final.
            m_Recorder = Recorder();
            ScriptedServer server({[](ScriptedServer& s, int fd) {
                s.ReadRequest(fd);
                ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel");
                // Gives the client time to read the first bytes. A reset that came at once could
                // discard them, and the loss would no longer fall in the middle of the body.
                qeTime::Sleep(100000);
                ScriptedServer::ResetOnClose(fd);
            }});
            ASSERT_NE(nullptr, MakeClient(server, nullptr, 3));
            EXPECT_EQ(qeHttpClient::RESULT_PARTIAL_CONTENT, qeHttpClient::Get(m_Client, "/"));
            EXPECT_EQ(0, qeHttpClient::GetLastSocketResult(m_Client));
            // The client had two attempts left and did not use them, because part of the body had
            // already been handed over.
            EXPECT_EQ(1, server.Accepted());
            EXPECT_EQ(0, Stats().m_Reconnections);
        }
        {
            // A kept-alive connection the server closed while idle is retried
            // on a new one without using up a GET attempt; the retry starts
            // the content over.
            m_Recorder = Recorder();
            ScriptedServer server({AnswerOnce("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"),
                                   AnswerOnce("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond")});
            // With a single GET attempt the second request can succeed only if the retry after the
            // idle close is not counted as one.
            ASSERT_NE(nullptr, MakeClient(server, nullptr, 1));
            EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::Get(m_Client, "/1"));
            qeTime::Sleep(100000);   // the server has closed the idle connection
            m_Recorder = Recorder();
            EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::Get(m_Client, "/2"));
            EXPECT_EQ("second", m_Recorder.Body());
            EXPECT_EQ(2, server.Accepted());
            EXPECT_EQ(1, Stats().m_Reconnections);
            // Two requests, but three responses: the try on the closed connection is counted along
            // with its repetition.
            EXPECT_EQ(3, Stats().m_Responses);
        }
        {
            // A kept-alive connection that breaks after part of the body was
            // handed over is not tried again: the receiver cannot take back
            // what it got, and a second body would be glued to the first.
            m_Recorder = Recorder();
            // Serves two requests on one connection and returns after 5 of the 10 announced bytes,
            // which closes it. The second script would answer in full, so a client that did try
            // again would succeed and be noticed.
            ScriptedServer server({[](ScriptedServer& s, int fd) {
                                       s.ReadRequest(fd);
                                       ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                                       s.ReadRequest(fd);
                                       ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
                                   },
                                   AnswerOnce("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789")});
            ASSERT_NE(nullptr, MakeClient(server, nullptr, 3));
            EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::Get(m_Client, "/1"));
            m_Recorder = Recorder();
            EXPECT_NE(qeHttpClient::RESULT_OK, qeHttpClient::Get(m_Client, "/2"));
            EXPECT_EQ("01234", m_Recorder.Body());
            // One Content-Length header, from the broken response. A retry would have added that
            // of a second response.
            EXPECT_EQ(1u, m_Recorder.m_Headers.size());
            EXPECT_EQ(1, server.Accepted());
        }
        {
            // HTTP/1.0 responses read to the end are not pooled: the next
            // request dials anew without a premature-close retry.
            m_Recorder = Recorder();
            ScriptedServer server({AnswerOnce("HTTP/1.0 200 OK\r\n\r\nold")});
            ASSERT_NE(nullptr, MakeClient(server));
            EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::Get(m_Client, "/"));
            EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::Get(m_Client, "/"));
            // The recorder is not reset between the two requests, so this shows that both bodies
            // arrived complete. The single script has served both connections.
            EXPECT_EQ("oldold", m_Recorder.Body());
            EXPECT_EQ(2, server.Accepted());
            EXPECT_EQ(0, Stats().m_Reconnections);
        }
    }

    TEST_F(HttpClientTest, TimeoutsAndCancelsEndRequestsAsFailures)
    {
        ScriptedServer server({[](ScriptedServer& s, int fd) { s.ReadRequest(fd); s.WaitForClose(fd); },
                               Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
        int32_t cancel = 0;
        ASSERT_NE(nullptr, MakeClient(server, nullptr, 3, &cancel));
        // 0.3 seconds. The first connection reads the request and stays silent, so nothing but
        // this time-out ends the wait.
        qeHttpClient::SetOption(m_Client, qeHttpClient::OPTION_REQUEST_TIMEOUT, 300000);
        uint64_t start = qeTime::GetMonotonicMicros();
        EXPECT_EQ(qeHttpClient::RESULT_SOCKET_ERROR, qeHttpClient::Get(m_Client, "/"));
        // A time-out is reported as a socket error, and this result tells it from a lost
        // connection.
        EXPECT_EQ(qeSocket::RESULT_WOULDBLOCK, qeHttpClient::GetLastSocketResult(m_Client));
        EXPECT_LT(qeTime::GetMonotonicMicros() - start, 2000000u);
        // The time check alone would not reveal a retry, since three waits of 0.3 seconds also
        // stay below its 2 seconds. The counter shows that a time-out uses up no further attempts.
        EXPECT_EQ(0, Stats().m_Reconnections);

        // A request given up before anything was sent fails and reports no status.
        qeHttpClient::SetOption(m_Client, qeHttpClient::OPTION_REQUEST_TIMEOUT, 0);
        // With the time-out set to 0 the request goes through, so 0 does not mean that it expires
        // at once. The connection that timed out is gone, and the second script answers on a new
        // one.
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::Get(m_Client, "/"));
        size_t requests = server.Requests().size();
        m_Recorder = Recorder();
        // Raised before the call, so the request ends before it writes anything. The number of
        // requests at the server, taken above, must not change.
        cancel = 1;
        qeHttpClient::Result r = qeHttpClient::Get(m_Client, "/");
        EXPECT_NE(qeHttpClient::RESULT_OK, r);
        EXPECT_EQ(qeHttpClient::RESULT_SOCKET_ERROR, r);
        EXPECT_TRUE(m_Recorder.m_Calls.empty());
        EXPECT_EQ(requests, server.Requests().size());
    }

    TEST_F(HttpClientTest, CacheAnswersDirectlyAndReplaysNotModified)
    {
        qeTest::TempDir dir("qe_http_client_cache");
        qeHttpCache::Cache* cache = OpenCacheIn(dir / "cache");
        ASSERT_NE(nullptr, cache);

        ScriptedServer server({[](ScriptedServer& s, int fd) {
            for (;;)
            {
                std::string request = s.ReadRequest(fd);
                // An empty text means that the client has closed the connection; without the
                // return the loop would go on reading from it.
                if (request.empty())
                    return;
                // The order of these branches matters: a request for /stale that carries the
                // stored ETag has to meet the 304 branch before the plain /stale branch, which
                // would send the body again. A position of 0 ties the path to the start of the
                // request.
                if (request.find("GET /fresh") == 0)
                    ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nETag: \"f1\"\r\nCache-Control: max-age=600\r\nContent-Length: 5\r\n\r\nfresh");
                else if (request.find("If-None-Match: \"s1\"") != std::string::npos && request.find("GET /stale") == 0)
                    ScriptedServer::Send(fd, "HTTP/1.1 304 Not Modified\r\nETag: \"s1\"\r\n\r\n");
                else if (request.find("If-None-Match: \"m1\"") != std::string::npos)
                    ScriptedServer::Send(fd, "HTTP/1.1 304 Not Modified\r\nETag: \"other\"\r\n\r\n");
                else if (request.find("GET /stale") == 0)
                    ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nETag: \"s1\"\r\nContent-Length: 5\r\n\r\nstale");
                else
                    ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nETag: \"m1\"\r\nContent-Length: 3\r\n\r\nmis");
            }
        }});
        ASSERT_NE(nullptr, MakeClient(server, cache));
        // Sets the cache key anew before each request, because one client is used for several
        // paths and would otherwise look up the path before. The key is the full URI. The recorder
        // is reset too, so the checks see the last request alone.
        auto get = [&](const char* p) {
            char key[qeHttpCache::MAX_URI_LENGTH];
            EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::GetURI(m_Client, p, key, sizeof(key)));
            EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::SetCacheKey(m_Client, key));
            m_Recorder = Recorder();
            return qeHttpClient::Get(m_Client, p);
        };

        // Fresh: stored, then answered without a request.
        EXPECT_EQ(qeHttpClient::RESULT_OK, get("/fresh"));
        // An answer from the cache is reported with status 304, so the result is RESULT_NOT_200_OK
        // although the content was delivered in full. Callers have to look at the status before
        // they treat this as a failure.
        EXPECT_EQ(qeHttpClient::RESULT_NOT_200_OK, get("/fresh"));
        // The content and the empty end call. There is no start call with null data here, unlike
        // for a response read from the network.
        ASSERT_EQ(2u, m_Recorder.m_Calls.size());
        EXPECT_EQ(304, m_Recorder.m_Calls[0].m_Status);
        EXPECT_EQ("fresh", m_Recorder.m_Calls[0].m_Data);
        EXPECT_EQ(5, m_Recorder.m_Calls[0].m_ContentLength);
        EXPECT_EQ("GET", m_Recorder.m_Calls[0].m_Method);
        EXPECT_EQ("", m_Recorder.m_Calls[1].m_Data);
        EXPECT_EQ(1, Stats().m_DirectFromCache);
        EXPECT_EQ(1u, server.Requests().size());

        // Without a max-age: asked again with its ETag, and a 304 replays the file.
        EXPECT_EQ(qeHttpClient::RESULT_OK, get("/stale"));
        EXPECT_EQ(qeHttpClient::RESULT_NOT_200_OK, get("/stale"));
        EXPECT_EQ("stale", m_Recorder.Body());
        EXPECT_EQ(304, m_Recorder.m_Calls[0].m_Status);
        // Counted apart from the direct answers above, as this one did cost a request to the
        // server.
        EXPECT_EQ(1, Stats().m_CachedFromServer);
        EXPECT_NE(std::string::npos, server.Requests().back().find("If-None-Match: \"s1\"\r\n"));

        // A 304 naming another ETag than the stored one is refused.
        qeTlsTest::LogLines log;
        EXPECT_EQ(qeHttpClient::RESULT_OK, get("/mismatch"));
        // The first request stored the file under "m1". The server then answers that ETag with a
        // 304 naming "other", and replaying the stored file could deliver content that the server
        // did not mean.
        EXPECT_EQ(qeHttpClient::RESULT_IO_ERROR, get("/mismatch"));
        EXPECT_TRUE(log.Contains("ETag mismatch (\"m1\" vs \"other\")"));

        // The client was given the cache, so it goes before the cache is closed. Setting it to
        // null keeps TearDown from deleting it again.
        qeHttpClient::Delete(m_Client);
        m_Client = nullptr;
        qeHttpCache::Close(cache);
    }

    TEST_F(HttpClientTest, ClientTextsAndOptions)
    {
        // Nothing has to listen at this address: making a client does not connect yet.
        ASSERT_NE(nullptr, MakeClient("wss://127.0.0.1/socket"));
        char buffer[64];
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::GetURI(m_Client, "/p", buffer, sizeof(buffer)));
        // The URI names the scheme that is used for requests, so wss becomes https, and the port
        // is written out even when it is the default.
        EXPECT_STREQ("https://127.0.0.1:443/p", buffer);
        // The text needs 23 characters and a terminator. A buffer that is too small gives an error
        // and not a shortened URI, which could pass for the cache key of another resource.
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpClient::GetURI(m_Client, "/p", buffer, 10));
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::SetCacheKey(m_Client, std::string(2123, 'k').c_str()));
        // The longest key accepted is 2123 characters; one more is refused and not cut, as two
        // long keys might then become the same.
        EXPECT_EQ(qeHttpClient::RESULT_INVAL, qeHttpClient::SetCacheKey(m_Client, std::string(2124, 'k').c_str()));
        // The first try counts as an attempt, so 0 would leave none.
        EXPECT_EQ(qeHttpClient::RESULT_INVAL_ERROR, qeHttpClient::SetOption(m_Client, qeHttpClient::OPTION_MAX_GET_RETRIES, 0));
        EXPECT_EQ(qeHttpClient::RESULT_INVAL_ERROR, qeHttpClient::SetOption(m_Client, (qeHttpClient::Option)9, 1));
        EXPECT_EQ(nullptr, qeHttpClient::GetHttpCache(m_Client));

        EXPECT_STREQ("OK", qeHttpClient::ResultToString(qeHttpClient::RESULT_OK));
        EXPECT_STREQ("HTTP_HEADERS_ERROR", qeHttpClient::ResultToString(qeHttpClient::RESULT_HTTP_HEADERS_ERROR));
        EXPECT_STREQ("ABORTED", qeHttpClient::ResultToString(qeHttpClient::RESULT_ABORTED));
        EXPECT_STREQ("UNKNOWN", qeHttpClient::ResultToString(qeHttpClient::RESULT_UNKNOWN));
        qeTlsTest::LogLines log;
        EXPECT_STREQ("RESULT_UNDEFINED", qeHttpClient::ResultToString((qeHttpClient::Result)42));
        EXPECT_TRUE(log.Contains("Unable to convert result 42 to string"));

        qeURI::Parts uri;
        qeURI::Parse("http://name.invalid/", &uri);
        qeHttpClient::NewParams params;
        qeHttpClient::InitNewParams(&params);
        // Names under "invalid" are reserved and do not resolve. New looks the host up, so the
        // failure shows here as a null client and not at the first request.
        EXPECT_EQ(nullptr, qeHttpClient::New(&params, &uri));
    }

    TEST_F(HttpClientTest, ProxyTunnelCarriesTheRequest)
    {
        // Plays proxy and target on one connection: it answers the CONNECT, then treats what
        // follows as the tunnelled request and answers that itself.
        ScriptedServer proxy({[](ScriptedServer& s, int fd) {
            if (s.ReadRequest(fd).empty())
                return;
            ScriptedServer::Send(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
            if (!s.ReadRequest(fd).empty())
                ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntunnel");
        }});
        qeURI::Parts uri, proxy_uri;
        // The client does not dial this port; it appears in the CONNECT line and the Host headers
        // alone, so no server is needed there.
        qeURI::Parse("http://127.0.0.1:8123/x", &uri);
        std::string p = "http://127.0.0.1:" + std::to_string(proxy.Port());
        qeURI::Parse(p.c_str(), &proxy_uri);
        qeHttpClient::NewParams params;
        qeHttpClient::InitNewParams(&params);
        params.m_Userdata = &m_Recorder;
        params.m_HttpContent = OnContent;
        // Made directly, because MakeClient has no proxy argument. The header callback is left
        // out, so the expected requests below hold no extra lines. TearDown deletes the client as
        // usual.
        m_Client = qeHttpClient::New(&params, &uri, nullptr, &proxy_uri);
        ASSERT_NE(nullptr, m_Client);
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::Get(m_Client, "/x"));
        EXPECT_EQ("tunnel", m_Recorder.Body());
        std::vector<std::string> requests = proxy.Requests();
        ASSERT_EQ(2u, requests.size());
        EXPECT_EQ("CONNECT 127.0.0.1:8123 HTTP/1.1\r\nHost: 127.0.0.1:8123\r\n\r\n", requests[0]);
        // Inside the tunnel the request looks as it would on a direct connection, with a bare path
        // and the host of the target, not of the proxy.
        EXPECT_EQ("GET /x HTTP/1.1\r\nHost: 127.0.0.1:8123\r\n\r\n", requests[1]);
        // A tunnel is never pooled as a plain connection to the proxy.
        EXPECT_EQ(0u, qeHttpClient::GetNumPoolConnections());
    }

    // A TLS server that stores the raw bytes of one request and answers "ok".
    static const char TLS_RECORD_SCRIPT[] =
        "import socket, ssl, sys\n"
        "cert, key, out = sys.argv[1], sys.argv[2], sys.argv[3]\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "ctx.load_cert_chain(cert, key)\n"
        "srv = socket.socket()\n"
        "srv.bind(('127.0.0.1', 0))\n"
        "srv.listen(4)\n"
        "srv.settimeout(30)\n"
        "print(srv.getsockname()[1], flush=True)\n"
        "c, _ = srv.accept()\n"
        "c.settimeout(10)\n"
        "s = ctx.wrap_socket(c, server_side=True)\n"
        "data = b''\n"
        "while not data.endswith(b'\\r\\n0\\r\\n\\r\\n'):\n"
        "    d = s.recv(65536)\n"
        "    if not d:\n"
        "        break\n"
        "    data += d\n"
        "open(out, 'wb').write(data)\n"
        "s.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok')\n"
        "s.recv(1)\n";

    TEST_F(HttpClientTest, LargeBodiesGoOutChunkedOverTls)
    {
        const qeTlsTest::Certificates& certs = qeTlsTest::Certificates::Get();
        ASSERT_TRUE(certs.m_Ok);
        ASSERT_EQ(qeSSLSocket::RESULT_OK, qeSSLSocket::Initialize());
        std::string ca = qeTlsTest::ReadText(certs.Path("ca.pem"));
        // Lets the client verify the certificate of the test server, which is signed by this
        // authority.
        ASSERT_EQ(qeSSLSocket::RESULT_OK, qeSSLSocket::SetCaCertificates((const uint8_t*)ca.data(), (uint32_t)ca.size()));

        std::string script = certs.Path("record.py");
        FILE* f = fopen(script.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs(TLS_RECORD_SCRIPT, f);
        fclose(f);
        std::string out = certs.Path("request.bin");
        // The arguments come in the order in which the script reads them: certificate, key, output
        // file.
        std::string command = "/usr/bin/python3 " + script + " " + certs.Path("server.pem") + " " + certs.Path("server.key") + " " + out;
        FILE* server = popen(command.c_str(), "r");
        ASSERT_NE(nullptr, server);
        char port[16] = {0};
        // The script prints its port after it has begun to listen, so this blocking read also
        // makes sure that the client can connect. The system chose the port, as the script binds
        // to 0.
        ASSERT_NE(nullptr, fgets(port, sizeof(port), server));

        ASSERT_NE(nullptr, MakeClient("https://localhost:" + std::to_string(atoi(port)) + "/up"));
        qeHttpClient::SetOption(m_Client, qeHttpClient::OPTION_REQUEST_CHUNKED_TRANSFER, 1);
        qeHttpClient::SetOption(m_Client, qeHttpClient::OPTION_REQUEST_TIMEOUT, 20000000);
        // One byte more than a full chunk, so that a second one is needed. The different last
        // letter shows in the recorded bytes where it begins.
        m_Recorder.m_Body = std::string(16384, 'x') + "y";
        EXPECT_EQ(qeHttpClient::RESULT_OK, qeHttpClient::Post(m_Client, "/up"));
        EXPECT_EQ("ok", m_Recorder.Body());
        // One callback per chunk: 16384 bytes, then 1. The plain request test sends the same
        // number of bytes with one call.
        EXPECT_EQ(2, m_Recorder.m_WriteCalls);
        qeHttpClient::Delete(m_Client);
        m_Client = nullptr;
        // The script ends with a read on this connection, and pclose waits for the script.
        // Deleting the client and emptying the pool closes the connection first, so that the read
        // returns.
        ClosePoolConnections();
        pclose(server);

        std::string request = qeTlsTest::ReadText(out);
        size_t body = request.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, body);
        EXPECT_NE(std::string::npos, request.find("Transfer-Encoding: chunked\r\n"));
        // The two ways to mark the end of a body exclude each other, so a chunked request must not
        // carry a length as well.
        EXPECT_EQ(std::string::npos, request.find("Content-Length"));
        // 4000 is hexadecimal for 16384. The second chunk holds the single "y", and the chunk of
        // size 0 ends the body. The 4 skips the blank line found above.
        EXPECT_EQ("4000\r\n" + std::string(16384, 'x') + "\r\n1\r\ny\r\n0\r\n\r\n", request.substr(body + 4));
        qeSSLSocket::Finalize();
    }

    // ------------------------------------------------------ settings over HTTP

    static std::string g_Parsed;

    // Takes the place of the settings parser and records the name and text it was given. It leaves
    // the config alone, so what the caller finds there was set by LoadFromHttp. Tests put "not
    // called" into g_Parsed beforehand to notice when it was not reached.
    static qeConfigFile::Result ParseCapture(const char* name, const char* text, uint32_t size, int, const char* const*,
                                             qeConfigFile::HConfig*)
    {
        g_Parsed = std::string(name) + "|" + std::string(text, size);
        return qeConfigFile::RESULT_OK;
    }

    TEST_F(HttpClientTest, SettingsLoadOverHttp)
    {
        ScriptedServer server({[](ScriptedServer& s, int fd) {
            for (;;)
            {
                std::string request = s.ReadRequest(fd);
                if (request.empty())
                    return;
                // The blank behind the path keeps longer paths from matching. The length 28 is the
                // 10 bytes of the section line and the 18 of the title line, line ends included.
                if (request.find("GET /game.project ") == 0)
                    ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 28\r\n\r\n[project]\ntitle = Over HTTP\n");
                else if (request.find("GET /empty ") == 0)
                    ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                else if (request.find("GET /partial ") == 0)
                    ScriptedServer::Send(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\n\r\nabc");
                else
                    ScriptedServer::Send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
            }
        }});
        std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

        // Through the loader, with the command line's overrides applied.
        std::string url = base + "/game.project";
        const char* args[] = {"--config=project.extra=7"};
        qeConfigFile::HConfig config = nullptr;
        ASSERT_EQ(qeConfigFile::RESULT_OK, qeConfigFile::Load(url.c_str(), 1, args, &config));
        EXPECT_STREQ("Over HTTP", qeConfigFile::GetString(config, "project.title", ""));
        // The file from the server has no such key, so the value can only come from the argument.
        EXPECT_EQ(7, qeConfigFile::GetInt(config, "project.extra", 0));
        qeConfigFile::Delete(config);

        struct Case
        {
            const char*          m_Path;
            qeConfigFile::Result m_Result;
            // Null means that the parser must not be called at all, while an empty text means that
            // it is called with no bytes.
            const char*          m_Text;
        };
        const Case cases[] = {
            {"/missing", qeConfigFile::RESULT_NO_FILE, nullptr},
            {"/empty", qeConfigFile::RESULT_OK, ""},
            {"/partial", qeConfigFile::RESULT_OK, ""},   // a 206 counts, but only 200 bodies are kept
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Path);
            std::string u = base + c.m_Path;
            qeURI::Parts uri;
            qeURI::Parse(u.c_str(), &uri);
            g_Parsed = "not called";
            // Any value but null will do. ParseCapture does not touch the config, so finding null
            // afterwards shows that LoadFromHttp clears it itself, on failure as well as on
            // success.
            config = (qeConfigFile::HConfig)1;
            EXPECT_EQ(c.m_Result, qeConfigFile::LoadFromHttp(u.c_str(), &uri, 0, nullptr, &config, ParseCapture));
            EXPECT_EQ(nullptr, config);
            // The parser gets the full URL as the name, so this also checks which name its
            // messages would carry.
            EXPECT_EQ(c.m_Text ? u + "|" + c.m_Text : "not called", g_Parsed);
        }
        EXPECT_EQ(-1, (int)qeConfigFile::RESULT_NO_FILE);
    }

    TEST_F(HttpClientTest, SecureSettingsNeedTrustedCertificates)
    {
        // Speaks plain HTTP although the address below says https. It is there to count
        // connections, and none may arrive.
        ScriptedServer server({Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")});
        std::string u = "https://127.0.0.1:" + std::to_string(server.Port()) + "/game.project";
        qeURI::Parts uri;
        qeURI::Parse(u.c_str(), &uri);
        // A chain that does not parse leaves none: nothing may be fetched unchecked.
        ASSERT_EQ(qeSSLSocket::RESULT_OK, qeSSLSocket::Initialize());
        const char bad[] = "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
        qeTlsTest::LogLines log;
        // The size leaves out the terminating zero of the array. The return value is not checked;
        // what counts is that no certificates are loaded afterwards, which the next line makes
        // sure of.
        qeSSLSocket::SetCaCertificates((const uint8_t*)bad, sizeof(bad) - 1);
        ASSERT_FALSE(qeSSLSocket::HasCaCertificates());
        qeConfigFile::HConfig config = nullptr;
        g_Parsed = "not called";
        EXPECT_EQ(qeConfigFile::RESULT_NO_FILE, qeConfigFile::LoadFromHttp(u.c_str(), &uri, 0, nullptr, &config, ParseCapture));
        EXPECT_EQ("not called", g_Parsed);
        // The load is refused before it connects. A failed handshake would give no settings
        // either, but the server would then have accepted a connection.
        EXPECT_EQ(0, server.Accepted());
        EXPECT_TRUE(log.Contains("No trusted certificates are loaded to verify '" + u + "'"));
        qeSSLSocket::Finalize();
    }
}
