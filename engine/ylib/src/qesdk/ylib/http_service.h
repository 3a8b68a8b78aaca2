#pragma once
// The HTTP service: runs HTTP requests on background threads. Requests arrive
// as messages on the socket "@http"; the balancer thread ("http_balance")
// hands each one to the next worker in turn ("http" threads with sockets
// "@__http_worker_<n>"), whatever its load. A worker keeps its HTTP client
// (and with it the pooled connection) for as long as requests go to the same
// URI and proxy.
//
// Two request forms: the request objects of qesdk/ylib/http_request.h, which
// get events, and request records (below), which get one completion call with
// the collected headers and body and then their done call.
//
// Logs in the domain "YLIB".
#include <stdint.h>
#include <qesdk/ylib/http_client.h>

namespace qeHttpCache
{
    struct Cache;
}

namespace qeHttpService
{
    struct Service;
    typedef Service* HService;

    // Worker threads: at least 1; more than MAX_THREAD_COUNT are cut to it (logged).
    static const uint32_t MAX_THREAD_COUNT = 15;

    // What a record-form request gets when it has run.
    struct CompletionValues
    {
        int32_t              m_Status;          // 0 when the request failed
        const char*          m_Headers;         // "name:value\n" lines, not terminated
        uint32_t             m_HeadersSize;
        const void*          m_Body;
        uint32_t             m_BodySize;
        const char*          m_URL;
        const char*          m_Path;            // null without one
        int32_t              m_RangeStart;
        int32_t              m_RangeEnd;
        int32_t              m_DocumentSize;
        qeHttpClient::Result m_Result;          // the HTTP client's result
    };

    struct RequestRecord;
    typedef void (*RecordCompletion)(const CompletionValues* values, void* user_data);
    typedef void (*RecordDone)(RequestRecord* record, void* user_data);   // after the completion; the owner may free the record
    typedef void (*ProgressCallback)(uint32_t bytes_sent, uint32_t bytes_received, int32_t bytes_total, const char* url,
                                     void* user_data);

    // A request in record form; the texts must live until the done call.
    struct RequestRecord
    {
        const char*      m_Method;             // null: "GET"
        const char*      m_URL;                // required
        const char*      m_Headers;            // "name:value" lines separated by "\n" (or null)
        uint32_t         m_HeadersSize;
        const void*      m_Body;
        uint32_t         m_BodySize;
        const char*      m_Path;
        const char*      m_Proxy;
        uint64_t         m_Timeout;            // microseconds, 0 none
        uint8_t          m_IgnoreCache;
        uint8_t          m_ChunkedTransfer;
        uint8_t          m_ReportProgress;     // goes to the service's progress callback
        RecordCompletion m_Completion;
        RecordDone       m_Done;
        void*            m_UserData;
    };

    // Services
    qeHttpClient::Result New(uint32_t thread_count, qeHttpCache::Cache* cache, HService* out_service); // threads running; INVAL without out, IO_ERROR when it cannot be made
    qeHttpClient::Result New(uint32_t thread_count, HService* out_service);                           // the same without a cache
    void                 Delete(HService service);                                                    // stops and joins every thread; queued requests are freed without completion
    void                 SetReportProgressCallback(HService service, ProgressCallback callback);      // progress of record-form requests (before any is posted)
    uint32_t             GetWorkerCount(HService service);

    // Posting to "@http"
    qeHttpClient::Result PostRecord(HService service, RequestRecord* record);                          // INVAL without a record or URL, IO_ERROR when the post fails
    qeHttpClient::Result PostPayload(HService service, const void* payload16);                         // a prepared 16-byte request payload
}
