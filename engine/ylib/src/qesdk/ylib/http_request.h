#pragma once
// Asynchronous HTTP requests: the caller builds a request object (URL, method,
// headers, body, options, callback), submits it to an HTTP service
// (qesdk/ylib/http_service.h) and receives the response as events on one of
// the service's worker threads: each response header, each piece of body,
// optional progress, and a final completed event, after which the service
// frees the request.
//
// Results are the HTTP client's values: RESULT_OK, RESULT_INVAL for a missing
// argument, a bad header, a bad id or a request already submitted, and
// RESULT_IO_ERROR when memory runs out. Nothing here logs.
//
// A request is built on one thread. Once submitted it belongs to the service
// and may be touched only through Cancel (any thread).
#include <stdint.h>
#include <qesdk/ylib/http_client.h>

namespace qeHttpService
{
    struct Service;
    typedef Service* HService;
}

namespace qeHttpRequest
{
    struct Request;
    typedef Request* HRequest;
    struct Event;

    enum EventType : uint32_t
    {
        EVENT_HEADER    = 0,   // one response header, "name:value"
        EVENT_DATA      = 1,   // one non-empty piece of the body
        EVENT_COMPLETED = 2,   // last; the request is freed right after it
        EVENT_PROGRESS  = 3,   // only with report progress on
    };

    // Returning 1 on a header, data or progress event cancels the request; the
    // value is ignored for the completed event. Runs on a worker thread.
    typedef int32_t (*Callback)(HRequest request, void* user_data, const Event* event);

    // Building (each setter: INVAL without a request or once submitted, IO_ERROR
    // when a copy cannot be made; the old value stays in both cases)
    qeHttpClient::Result NewRequest(HRequest* out_request);                                // a request with GET, chunked upload allowed, no timeout
    void                 DeleteRequest(HRequest request);                                  // frees it; nothing for null or a submitted request
    qeHttpClient::Result SetURL(HRequest request, const char* url);                        // required text
    qeHttpClient::Result SetMethod(HRequest request, const char* method);                  // required text
    qeHttpClient::Result AddHeader(HRequest request, const char* header);                  // "name:value", or "name;" for an empty value
    qeHttpClient::Result SetBody(HRequest request, const void* data, uint32_t size);       // copies; size 0 removes the body
    qeHttpClient::Result SetPath(HRequest request, const char* path);                      // handed back in every event; null clears
    qeHttpClient::Result SetProxy(HRequest request, const char* proxy);                    // proxy URI; null clears
    qeHttpClient::Result SetIgnoreCache(HRequest request, bool ignore);
    qeHttpClient::Result SetChunkedTransfer(HRequest request, bool chunked);
    qeHttpClient::Result SetReportProgress(HRequest request, bool report);
    qeHttpClient::Result SetTimeout(HRequest request, uint64_t microseconds);              // 0 none
    qeHttpClient::Result SetCallback(HRequest request, Callback callback, void* user_data);
    qeHttpClient::Result SetBasicAuth(HRequest request, const char* user, const char* password); // replaces every Authorization header
    qeHttpClient::Result SetBearerAuth(HRequest request, const char* token);              // replaces every Authorization header

    // Running
    qeHttpClient::Result Submit(qeHttpService::HService service, HRequest request, uint32_t* out_id); // hands the request to the service
    qeHttpClient::Result Cancel(qeHttpService::HService service, uint32_t id);           // the request completes with RESULT_INVAL

    // Event fields (no event: 0 or null, except the result INVAL and bytes total -1)
    uint32_t    GetEventType(const Event* event);
    int32_t     GetEventResult(const Event* event);         // EVENT_COMPLETED
    int32_t     GetEventStatus(const Event* event);         // all but EVENT_PROGRESS; 0 when there is none
    const char* GetEventHeader(const Event* event);         // EVENT_HEADER, 0-terminated
    uint32_t    GetEventHeaderSize(const Event* event);
    const void* GetEventData(const Event* event);           // EVENT_DATA
    uint32_t    GetEventDataSize(const Event* event);
    const char* GetEventURL(const Event* event);            // all
    const char* GetEventPath(const Event* event);           // all; null without a path
    uint32_t    GetEventRangeStart(const Event* event);
    uint32_t    GetEventRangeEnd(const Event* event);
    uint32_t    GetEventDocumentSize(const Event* event);
    uint32_t    GetEventBytesSent(const Event* event);      // EVENT_PROGRESS
    uint32_t    GetEventBytesReceived(const Event* event);  // EVENT_PROGRESS
    int32_t     GetEventBytesTotal(const Event* event);     // EVENT_PROGRESS: body size up, content length down (-1 unknown)
}
