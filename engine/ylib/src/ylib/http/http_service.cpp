// The HTTP service: the "@http" socket, the balancer that hands requests to
// the workers in turn, the workers that run them with a kept HTTP client, and
// the id table through which requests are cancelled.
//
// Ownership: a request object belongs to the service from Submit until its
// completed event (then it is freed), or until Delete frees it unrun. The id
// table lists exactly the submitted objects that have not completed yet, so
// Delete can free everything that is still queued without walking queues.
#include "http_request_private.h"

#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/http_cache.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/mutex.h>
#include <qesdk/ylib/socket.h>
#include <qesdk/ylib/thread.h>
#include <qesdk/ylib/time.h>

#include "ylib/uri.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

namespace qeHttpService
{
    using qeHttpClient::Result;
    using qeHttpRequest::HRequest;

    // Thread stacks. The client's deepest path (TLS handshake) fits well inside
    // 128 KiB; address-sanitized builds grow every frame, so they get more.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QE_HTTP_SANITIZED_STACK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(QE_HTTP_SANITIZED_STACK)
    static const uint32_t THREAD_STACK_SIZE = 4 * 128 * 1024;
#else
    static const uint32_t THREAD_STACK_SIZE = 128 * 1024;
#endif

    static const uint64_t CACHE_FLUSH_INTERVAL = 5000000;   // microseconds
    static const uint32_t MAX_CACHE_KEY = 2124;
    static const uint32_t RECORD_BODY_CAPACITY = 64 * 1024;
    static const uint32_t RECORD_HEADERS_CAPACITY = 16 * 1024;
    static const uint32_t RECORD_HEADERS_STEP = 8192;

    // Private markers of the service's own messages: their addresses are the
    // message id and descriptor, so no outside message can match them.
    static const uint8_t g_RequestMarker = 0;
    static const uint8_t g_StopMarker = 0;
#define QE_HTTP_REQUEST_MARKER ((const qeYDF::MessageDescriptor*)&g_RequestMarker)
#define QE_HTTP_STOP_MARKER    ((const qeYDF::MessageDescriptor*)&g_StopMarker)

    enum RequestKind : uint32_t
    {
        KIND_OBJECT = 0,
        KIND_RECORD = 1,
    };

    struct RequestPayload
    {
        uint32_t m_Kind;
        uint32_t m_Pad;
        void*    m_Pointer;
    };
    static_assert(sizeof(RequestPayload) == 16, "the request payload is 16 bytes");

    struct RequestView
    {
        HRequest       m_Request;
        RequestRecord* m_Record;
        const char*    m_Method;
        const char*    m_URL;
        const char*    m_HeadersText;
        uint32_t       m_HeadersTextSize;
        char* const*   m_HeaderList;
        uint32_t       m_HeaderCount;
        const void*    m_Body;
        uint32_t       m_BodySize;
        const char*    m_Path;
        const char*    m_Proxy;
        uint64_t       m_Timeout;
        uint8_t        m_IgnoreCache;
        uint8_t        m_ChunkedTransfer;
        uint8_t        m_ReportProgress;
        void*          m_UserData;
    };

    struct Worker
    {
        qeThread::Thread      m_Thread;
        qeMessage::HSocket    m_Socket;
        qeHttpClient::HClient m_Client;
        qeURI::Parts          m_ClientURI;
        qeURI::Parts          m_ClientProxyURI;
        qeURI::Parts          m_URI;            // scratch of the running request (kept off the thread stack)
        qeURI::Parts          m_ProxyURI;
        RequestView*          m_Current;        // under the service mutex
        const char*           m_CurrentPath;
        int32_t               m_Status;
        int32_t               m_RangeStart;
        int32_t               m_RangeEnd;
        int32_t               m_DocumentSize;
        uint32_t              m_BytesReceived;
        qeArray<uint8_t>      m_Body;
        qeArray<uint8_t>      m_Headers;
        char*                 m_Line;           // scratch for one header text
        uint32_t              m_LineCapacity;
        Service*              m_Service;
        uint32_t              m_Index;
        uint8_t               m_FlushCache;
        uint8_t               m_Running;
        int32_t               m_Cancelled;      // the client's cancel flag
        uint8_t               m_ReportProgress;
    };

    struct IdEntry
    {
        HRequest m_Request;
        uint16_t m_Version;
    };

    struct Service
    {
        qeArray<Worker*>    m_Workers;
        qeThread::Thread    m_Balancer;
        qeMessage::HSocket  m_Socket;
        qeHttpCache::Cache* m_Cache;
        ProgressCallback    m_ReportProgressCallback;
        qeMutex::Mutex      m_Mutex;
        IdEntry*            m_Ids;
        uint32_t            m_IdCount;
        uint32_t            m_IdCapacity;
        uint16_t            m_NextVersion;
        uint8_t             m_BalancerRunning;
        uint32_t            m_Counter;
        uint32_t            m_ClientsCreated;
        uint8_t             m_Stopping;        // under the mutex: Delete has begun
    };

    static thread_local int32_t t_WorkerIndex = -1;

    // ------------------------------------------------------------ messages

    static qeMessage::Result PostTo(qeMessage::HSocket socket, const qeMessage::URL* sender, uint64_t id, uint64_t user_data1,
                                    uint64_t user_data2, const qeYDF::MessageDescriptor* descriptor, const void* data, uint32_t size)
    {
        qeMessage::URL receiver;
        qeMessage::ClearURL(&receiver);
        qeMessage::SetSocket(&receiver, socket);
        return qeMessage::Post(sender, &receiver, id, user_data1, user_data2, descriptor, data, size, 0);
    }

    static qeMessage::Result PostStop(qeMessage::HSocket socket)
    {
        return PostTo(socket, 0, (uint64_t)(uintptr_t)&g_StopMarker, 0, 0, QE_HTTP_STOP_MARKER, 0, 0);
    }

    static bool IsRequestMessage(const qeMessage::Message* message)
    {
        return message->m_Descriptor == QE_HTTP_REQUEST_MARKER && message->m_DataSize == sizeof(RequestPayload);
    }

    // A request message that will not run. Objects stay in the id table and are
    // freed by Delete; records are handed back to their owner.
    static void DiscardRequestMessage(const qeMessage::Message* message)
    {
        if (!IsRequestMessage(message))
            return;
        RequestPayload payload;
        memcpy(&payload, message->m_Data, sizeof(payload));
        if (payload.m_Kind == KIND_RECORD && payload.m_Pointer)
        {
            RequestRecord* record = (RequestRecord*)payload.m_Pointer;
            if (record->m_Done)
                record->m_Done(record, record->m_UserData);
        }
    }

    // ------------------------------------------------------------ ids

    Result AllocateId(HService service, HRequest request, uint32_t* out_id)
    {
        QE_MUTEX_SCOPED_LOCK(service->m_Mutex);
        uint16_t version = service->m_NextVersion;
        service->m_NextVersion = version == 0xFFFF ? 1 : (uint16_t)(version + 1);
        uint32_t index = 0;
        while (index < service->m_IdCount && service->m_Ids[index].m_Request != 0)
            ++index;
        if (index == service->m_IdCount)
        {
            if (service->m_IdCount > 65534)
                return qeHttpClient::RESULT_INVAL;
            if (service->m_IdCount == service->m_IdCapacity)
            {
                uint32_t capacity = service->m_IdCapacity ? service->m_IdCapacity * 2 : 8;
                IdEntry* ids = (IdEntry*)realloc(service->m_Ids, capacity * sizeof(IdEntry));
                if (!ids)
                    return qeHttpClient::RESULT_IO_ERROR;
                service->m_Ids = ids;
                service->m_IdCapacity = capacity;
            }
            service->m_IdCount++;
        }
        service->m_Ids[index].m_Request = request;
        service->m_Ids[index].m_Version = version;
        request->m_IdOwner = service;
        request->m_Id = (index + 1) | ((uint32_t)version << 16);
        *out_id = request->m_Id;
        return qeHttpClient::RESULT_OK;
    }

    void ReleaseId(HService service, HRequest request)
    {
        QE_MUTEX_SCOPED_LOCK(service->m_Mutex);
        uint32_t id = request->m_Id;
        if (IsValidId(id))
        {
            uint32_t index = (id & 0xFFFF) - 1;
            if (index < service->m_IdCount && service->m_Ids[index].m_Request == request &&
                service->m_Ids[index].m_Version == (uint16_t)(id >> 16))
            {
                service->m_Ids[index].m_Request = 0;
                service->m_Ids[index].m_Version = 0;
            }
        }
        request->m_IdOwner = 0;
        request->m_Id = 0;
    }

    Result CancelRequest(HService service, uint32_t id)
    {
        if (!IsValidId(id) || !service->m_Mutex)
            return qeHttpClient::RESULT_INVAL;
        QE_MUTEX_SCOPED_LOCK(service->m_Mutex);
        uint32_t index = (id & 0xFFFF) - 1;
        if (index >= service->m_IdCount)
            return qeHttpClient::RESULT_INVAL;
        IdEntry* entry = &service->m_Ids[index];
        if (!entry->m_Request || entry->m_Version != (uint16_t)(id >> 16) || entry->m_Request->m_IdOwner != service)
            return qeHttpClient::RESULT_INVAL;
        HRequest request = entry->m_Request;
        __atomic_store_n(&request->m_Cancelled, 1, __ATOMIC_RELAXED);
        for (uint32_t i = 0; i < service->m_Workers.Size(); ++i)
        {
            Worker* worker = service->m_Workers[i];
            if (worker->m_Current && worker->m_Current->m_Request == request)
                __atomic_store_n(&worker->m_Cancelled, 1, __ATOMIC_RELAXED);
        }
        return qeHttpClient::RESULT_OK;
    }

    // ------------------------------------------------------------ events

    static bool IsCancelled(Worker* worker)
    {
        return __atomic_load_n(&worker->m_Cancelled, __ATOMIC_RELAXED) != 0;
    }

    static void InitEvent(Worker* worker, qeHttpRequest::Event* event, uint32_t type)
    {
        memset(event, 0, sizeof(*event));
        HRequest request = worker->m_Current->m_Request;
        event->m_Type = type;
        event->m_URL = request->m_URL;
        event->m_Path = request->m_Path;
        event->m_RangeStart = request->m_RangeStart;
        event->m_RangeEnd = request->m_RangeEnd;
        event->m_DocumentSize = request->m_DocumentSize;
    }

    // Hands an event to the request's callback; a return of 1 cancels.
    static void Deliver(Worker* worker, const qeHttpRequest::Event* event)
    {
        HRequest request = worker->m_Current->m_Request;
        if (!request->m_Callback)
            return;
        int32_t answer = request->m_Callback(request, request->m_CallbackUserData, event);
        if (answer == 1 && event->m_Type != qeHttpRequest::EVENT_COMPLETED)
            CancelRequest(worker->m_Service, request->m_Id);
    }

    static void SendProgress(Worker* worker, uint32_t sent, uint32_t received, int32_t total)
    {
        RequestView* view = worker->m_Current;
        if (view->m_Request)
        {
            if (__atomic_load_n(&view->m_Request->m_Cancelled, __ATOMIC_RELAXED))
                return;
            qeHttpRequest::Event event;
            InitEvent(worker, &event, qeHttpRequest::EVENT_PROGRESS);
            event.m_BytesSent = sent;
            event.m_BytesReceived = received;
            event.m_BytesTotal = total;
            Deliver(worker, &event);
        }
        else
        {
            QE_ASSERT(worker->m_Service->m_ReportProgressCallback);
            worker->m_Service->m_ReportProgressCallback(sent, received, total, view->m_URL, view->m_UserData);
        }
    }

    // ------------------------------------------------------------ client callbacks

    static bool Append(qeArray<uint8_t>* array, const void* data, uint32_t size, uint32_t step)
    {
        if (!array->GrowFor(size, step, 0xFFFFFFFFu))
            return false;
        if (size)
            array->PushArray((const uint8_t*)data, size);
        return true;
    }

    static int32_t OnHeader(qeHttpClient::Response*, void* user_data, int32_t status, const char* name, const char* value)
    {
        Worker* worker = (Worker*)user_data;
        worker->m_Status = status;
        size_t name_length = strlen(name);
        size_t value_length = strlen(value);
        if (worker->m_Current->m_Request)
        {
            size_t size = name_length + 1 + value_length + 1;
            if (size > worker->m_LineCapacity)
            {
                char* line = (char*)realloc(worker->m_Line, size);
                if (!line)
                    return 0;
                worker->m_Line = line;
                worker->m_LineCapacity = (uint32_t)size;
            }
            memcpy(worker->m_Line, name, name_length);
            worker->m_Line[name_length] = ':';
            memcpy(worker->m_Line + name_length + 1, value, value_length + 1);
            qeHttpRequest::Event event;
            InitEvent(worker, &event, qeHttpRequest::EVENT_HEADER);
            event.m_Status = status;
            event.m_Header = worker->m_Line;
            event.m_HeaderSize = (uint32_t)(size - 1);
            Deliver(worker, &event);
        }
        else
        {
            Append(&worker->m_Headers, name, (uint32_t)name_length, RECORD_HEADERS_STEP);
            Append(&worker->m_Headers, ":", 1, RECORD_HEADERS_STEP);
            Append(&worker->m_Headers, value, (uint32_t)value_length, RECORD_HEADERS_STEP);
            Append(&worker->m_Headers, "\n", 1, RECORD_HEADERS_STEP);
        }
        return 0;
    }

    static void OnContent(qeHttpClient::Response*, void* user_data, int32_t status, const void* data, uint32_t size,
                          int32_t content_length, int32_t range_start, int32_t range_end, int32_t document_size, const char* method)
    {
        Worker* worker = (Worker*)user_data;
        RequestView* view = worker->m_Current;
        worker->m_Status = status;
        worker->m_RangeStart = range_start;
        worker->m_RangeEnd = range_end;
        worker->m_DocumentSize = document_size;
        bool head = method && strcmp(method, "HEAD") == 0;
        bool start = data == 0 && size == 0 && !head;
        if (view->m_Request)
        {
            HRequest request = view->m_Request;
            if (start)
                worker->m_BytesReceived = 0;
            if (data && size > 0)
            {
                request->m_RangeStart = (uint32_t)range_start;
                request->m_RangeEnd = (uint32_t)range_end;
                request->m_DocumentSize = (uint32_t)document_size;
                qeHttpRequest::Event event;
                InitEvent(worker, &event, qeHttpRequest::EVENT_DATA);
                event.m_Status = status;
                event.m_Data = data;
                event.m_DataSize = size;
                Deliver(worker, &event);
                worker->m_BytesReceived += size;
            }
            if (worker->m_ReportProgress && ((data && size > 0) || head))
                SendProgress(worker, 0, worker->m_BytesReceived, content_length);
        }
        else
        {
            if (start)
            {
                worker->m_Body.SetSize(0);
                worker->m_BytesReceived = 0;
            }
            if (data && size > 0 && !head)
            {
                Append(&worker->m_Body, data, size, RECORD_BODY_CAPACITY);
                worker->m_BytesReceived += size;
            }
            if (worker->m_ReportProgress && ((data && size > 0) || head))
                SendProgress(worker, 0, worker->m_BytesReceived, content_length);
        }
    }

    static uint32_t OnContentLength(qeHttpClient::Response*, void* user_data)
    {
        return ((Worker*)user_data)->m_Current->m_BodySize;
    }

    static int32_t OnWrite(qeHttpClient::Response* response, uint32_t offset, uint32_t length, void* user_data)
    {
        Worker* worker = (Worker*)user_data;
        RequestView* view = worker->m_Current;
        if (!view->m_Body && view->m_BodySize > 0)
            return qeHttpClient::RESULT_INVAL;
        if (offset >= view->m_BodySize)
            return 0;
        uint32_t count = view->m_BodySize - offset;
        if (count > length)
            count = length;
        Result result = qeHttpClient::Write(response, (const uint8_t*)view->m_Body + offset, (int32_t)count);
        if (result == qeHttpClient::RESULT_OK && count > 0 && worker->m_ReportProgress)
            SendProgress(worker, offset + count, 0, (int32_t)view->m_BodySize);
        return result;
    }

    // Writes one "name:value" (or "name;") header of the request.
    static Result WriteOneHeader(Worker* worker, qeHttpClient::Response* response, const char* header, size_t length)
    {
        const char* colon = (const char*)memchr(header, ':', length);
        size_t name_length;
        const char* value;
        size_t value_length;
        if (colon)
        {
            name_length = (size_t)(colon - header);
            value = colon + 1;
            value_length = length - name_length - 1;
        }
        else if (length > 0 && header[length - 1] == ';')
        {
            name_length = length - 1;
            value = "";
            value_length = 0;
        }
        else
        {
            return qeHttpClient::RESULT_INVAL;
        }
        size_t size = name_length + 1 + value_length + 1;
        if (size > worker->m_LineCapacity)
        {
            char* line = (char*)realloc(worker->m_Line, size);
            if (!line)
                return qeHttpClient::RESULT_IO_ERROR;
            worker->m_Line = line;
            worker->m_LineCapacity = (uint32_t)size;
        }
        char* name_copy = worker->m_Line;
        memcpy(name_copy, header, name_length);
        name_copy[name_length] = 0;
        char* value_copy = name_copy + name_length + 1;
        memcpy(value_copy, value, value_length);
        value_copy[value_length] = 0;
        return qeHttpClient::WriteHeader(response, name_copy, value_copy);
    }

    static int32_t OnWriteHeaders(qeHttpClient::Response* response, void* user_data)
    {
        Worker* worker = (Worker*)user_data;
        RequestView* view = worker->m_Current;
        if (view->m_Request)
        {
            for (uint32_t i = 0; i < view->m_HeaderCount; ++i)
            {
                Result result = WriteOneHeader(worker, response, view->m_HeaderList[i], strlen(view->m_HeaderList[i]));
                if (result != qeHttpClient::RESULT_OK)
                    return result;
            }
            return 0;
        }
        // Record form: "\n"-separated lines; empty lines (the text's end) are skipped.
        const char* text = view->m_HeadersText;
        uint32_t size = text ? view->m_HeadersTextSize : 0;
        uint32_t start = 0;
        while (start < size)
        {
            const char* line = text + start;
            const char* end = (const char*)memchr(line, '\n', size - start);
            size_t length = end ? (size_t)(end - line) : size - start;
            if (length > 0 && !(length == 1 && line[0] == 0))
            {
                Result result = WriteOneHeader(worker, response, line, length);
                if (result != qeHttpClient::RESULT_OK)
                    return result;
            }
            start += (uint32_t)length + 1;
        }
        return 0;
    }

    // ------------------------------------------------------------ running requests

    // The URI parser takes any text (a text without scheme becomes a "file"
    // path): the service only runs http and https URIs with a host.
    static bool ParseHttpURI(const char* text, qeURI::Parts* parts)
    {
        // A part cut to its field would send the request to another host or path.
        if (qeURI::Parse(text, parts) != qeURI::RESULT_OK)
            return false;
        bool http = strcmp(parts->m_Scheme, "http") == 0 || strcmp(parts->m_Scheme, "https") == 0;
        if (!http || parts->m_Hostname[0] == 0 || parts->m_Port <= 0 || parts->m_Port > 65535)
            return false;
        if (parts->m_Path[0] == 0)
            strcpy(parts->m_Path, "/");
        return true;
    }

    // The first "Range:" header (in any case, as header names are) of
    // 6..255 characters: its value.
    static bool FindRange(const char* header, size_t length, const char** out_value, size_t* out_length)
    {
        if (length <= 5 || length >= 256 || strncasecmp(header, "Range:", 6) != 0)
            return false;
        const char* value = header + 6;
        const char* end = header + length;
        while (value < end && (*value == ' ' || *value == '\t'))
            ++value;
        *out_value = value;
        *out_length = (size_t)(end - value);
        return true;
    }

    static void SetCacheKey(Worker* worker, RequestView* view, const char* path)
    {
        char key[MAX_CACHE_KEY];
        if (qeHttpClient::GetURI(worker->m_Client, path, key, sizeof(key)) != qeHttpClient::RESULT_OK)
            return;
        const char* value = 0;
        size_t value_length = 0;
        bool found = false;
        if (view->m_Request)
        {
            for (uint32_t i = 0; i < view->m_HeaderCount && !found; ++i)
                found = FindRange(view->m_HeaderList[i], strlen(view->m_HeaderList[i]), &value, &value_length);
        }
        else if (view->m_HeadersText)
        {
            const char* text = view->m_HeadersText;
            uint32_t size = view->m_HeadersTextSize;
            uint32_t start = 0;
            while (start < size && !found)
            {
                const char* end = (const char*)memchr(text + start, '\n', size - start);
                size_t length = end ? (size_t)(end - (text + start)) : size - start;
                found = FindRange(text + start, length, &value, &value_length);
                start += (uint32_t)length + 1;
            }
        }
        if (found)
        {
            size_t used = strlen(key);
            if (used + 1 + value_length + 1 > sizeof(key))
                return;
            key[used] = '=';
            memcpy(key + used + 1, value, value_length);
            key[used + 1 + value_length] = 0;
        }
        qeHttpClient::SetCacheKey(worker->m_Client, key);
    }

    static bool EnsureClient(Worker* worker, RequestView* view, bool has_proxy)
    {
        if (worker->m_Client && worker->m_ClientURI == worker->m_URI && worker->m_ClientProxyURI == worker->m_ProxyURI)
            return true;
        if (worker->m_Client)
        {
            qeHttpClient::Delete(worker->m_Client);
            worker->m_Client = 0;
        }
        qeHttpClient::NewParams params;
        qeHttpClient::InitNewParams(&params);
        params.m_Userdata = worker;
        params.m_HttpContent = OnContent;
        params.m_HttpHeader = OnHeader;
        params.m_HttpSendContentLength = OnContentLength;
        params.m_HttpWrite = OnWrite;
        params.m_HttpWriteHeaders = OnWriteHeaders;
        params.m_HttpCache = worker->m_Service->m_Cache;
        params.m_RequestTimeout = (uint32_t)(view->m_Timeout > 0xFFFFFFFFull ? 0xFFFFFFFFull : view->m_Timeout);
        worker->m_Client = qeHttpClient::New(&params, &worker->m_URI, &worker->m_Cancelled, has_proxy ? &worker->m_ProxyURI : 0);
        if (!worker->m_Client)
            return false;
        __atomic_add_fetch(&worker->m_Service->m_ClientsCreated, 1, __ATOMIC_RELAXED);
        worker->m_ClientURI = worker->m_URI;
        worker->m_ClientProxyURI = worker->m_ProxyURI;
        return true;
    }

    static void Complete(Worker* worker, RequestView* view, Result result, int32_t status)
    {
        if (view->m_Request)
        {
            HRequest request = view->m_Request;
            // A request that ran gets one header event per collected header line;
            // this form collects none (headers went out as they arrived).
            ReleaseId(worker->m_Service, request);
            qeHttpRequest::Event event;
            InitEvent(worker, &event, qeHttpRequest::EVENT_COMPLETED);
            if (__atomic_load_n(&request->m_Cancelled, __ATOMIC_RELAXED))
                event.m_Result = qeHttpClient::RESULT_INVAL;
            else if (result <= 1 && result >= -10)
                event.m_Result = result;
            else
                event.m_Result = qeHttpClient::RESULT_UNKNOWN;
            event.m_Status = status;
            if (request->m_Callback)
                request->m_Callback(request, request->m_CallbackUserData, &event);
            qeHttpRequest::FreeRequest(request);
        }
        else
        {
            RequestRecord* record = view->m_Record;
            CompletionValues values;
            memset(&values, 0, sizeof(values));
            values.m_Status = status;
            values.m_Headers = (const char*)worker->m_Headers.Begin();
            values.m_HeadersSize = worker->m_Headers.Size();
            values.m_Body = worker->m_Body.Begin();
            values.m_BodySize = worker->m_Body.Size();
            values.m_URL = view->m_URL;
            values.m_Path = view->m_Path;
            values.m_RangeStart = worker->m_RangeStart;
            values.m_RangeEnd = worker->m_RangeEnd;
            values.m_DocumentSize = worker->m_DocumentSize;
            values.m_Result = result;
            if (record->m_Completion)
                record->m_Completion(&values, record->m_UserData);
        }
    }

    static void RunRequest(Worker* worker, RequestView* view)
    {
        Service* service = worker->m_Service;
        {
            QE_MUTEX_SCOPED_LOCK(service->m_Mutex);
            worker->m_Current = view;
            // Once the service is stopping, requests still queued ahead of the
            // stop message end at once instead of running to completion.
            if (service->m_Stopping && view->m_Request)
                __atomic_store_n(&view->m_Request->m_Cancelled, 1, __ATOMIC_RELAXED);
            int32_t cancelled = view->m_Request ? __atomic_load_n(&view->m_Request->m_Cancelled, __ATOMIC_RELAXED) : 0;
            if (service->m_Stopping)
                cancelled = 1;
            __atomic_store_n(&worker->m_Cancelled, cancelled, __ATOMIC_RELAXED);
        }
        // Nothing of an earlier request may leak into this one's results.
        worker->m_Status = 0;
        worker->m_RangeStart = 0;
        worker->m_RangeEnd = 0;
        worker->m_DocumentSize = 0;
        worker->m_BytesReceived = 0;
        worker->m_CurrentPath = view->m_Path;
        worker->m_ReportProgress = view->m_ReportProgress;
        worker->m_Body.SetSize(0);
        worker->m_Headers.SetSize(0);

        bool has_proxy = view->m_Proxy && view->m_Proxy[0];
        // A request cancelled while it was queued (or queued ahead of the
        // service's stop) ends at once: no look-up, no dial.
        bool cancelled = IsCancelled(worker);
        bool parsed = !cancelled && view->m_URL && ParseHttpURI(view->m_URL, &worker->m_URI);
        if (parsed && has_proxy)
            parsed = ParseHttpURI(view->m_Proxy, &worker->m_ProxyURI);
        if (parsed && !has_proxy)
            memset(&worker->m_ProxyURI, 0, sizeof(worker->m_ProxyURI));
        Result result = cancelled ? qeHttpClient::RESULT_SOCKET_ERROR : qeHttpClient::RESULT_INVAL;
        int32_t status = 0;
        if (parsed)
        {
            if (!view->m_Request)
            {
                if (worker->m_Body.Capacity() < RECORD_BODY_CAPACITY)
                    worker->m_Body.SetCapacity(RECORD_BODY_CAPACITY);
                if (worker->m_Headers.Capacity() < RECORD_HEADERS_CAPACITY)
                    worker->m_Headers.SetCapacity(RECORD_HEADERS_CAPACITY);
            }
            if (EnsureClient(worker, view, has_proxy))
            {
                qeHttpClient::HClient client = worker->m_Client;
                qeHttpClient::SetOption(client, qeHttpClient::OPTION_REQUEST_TIMEOUT, (int64_t)view->m_Timeout);
                qeHttpClient::SetOption(client, qeHttpClient::OPTION_REQUEST_IGNORE_CACHE, view->m_IgnoreCache);
                qeHttpClient::SetOption(client, qeHttpClient::OPTION_REQUEST_CHUNKED_TRANSFER, view->m_ChunkedTransfer);
                SetCacheKey(worker, view, worker->m_URI.m_Path);
                result = qeHttpClient::Request(client, view->m_Method, worker->m_URI.m_Path);
                status = worker->m_Status;
                if (result != qeHttpClient::RESULT_OK && result != qeHttpClient::RESULT_NOT_200_OK)
                {
                    if (!IsCancelled(worker))
                        qeLogError("HTTP request to '%s' failed (http result: %d  socket result: %d)", view->m_URL, (int)result,
                                   (int)qeHttpClient::GetLastSocketResult(client));
                    status = 0;
                }
            }
            else
            {
                if (!IsCancelled(worker))
                    qeLogError("Unable to create HTTP connection to '%s'. No route to host?", view->m_URL);
                result = qeHttpClient::RESULT_SOCKET_ERROR;
                status = 0;
            }
        }
        Complete(worker, view, result, status);
        QE_MUTEX_SCOPED_LOCK(service->m_Mutex);
        worker->m_Current = 0;
    }

    static void RunRequestObject(Worker* worker, HRequest request)
    {
        RequestView view;
        memset(&view, 0, sizeof(view));
        view.m_Request = request;
        view.m_Method = request->m_Method ? request->m_Method : "GET";
        view.m_URL = request->m_URL;
        view.m_HeaderList = request->m_Headers;
        view.m_HeaderCount = request->m_HeaderCount;
        view.m_Body = request->m_Body;
        view.m_BodySize = request->m_BodySize;
        view.m_Path = request->m_Path;
        view.m_Proxy = request->m_Proxy;
        view.m_Timeout = request->m_Timeout;
        view.m_IgnoreCache = (uint8_t)request->m_IgnoreCache;
        view.m_ChunkedTransfer = (uint8_t)request->m_ChunkedTransfer;
        view.m_ReportProgress = (uint8_t)request->m_ReportProgress;
        view.m_UserData = request->m_CallbackUserData;
        RunRequest(worker, &view);
    }

    static void RunRequestRecord(Worker* worker, RequestRecord* record)
    {
        RequestView view;
        memset(&view, 0, sizeof(view));
        view.m_Record = record;
        view.m_Method = record->m_Method ? record->m_Method : "GET";
        view.m_URL = record->m_URL;
        view.m_HeadersText = record->m_Headers;
        view.m_HeadersTextSize = record->m_Headers ? record->m_HeadersSize : 0;
        view.m_Body = record->m_Body;
        view.m_BodySize = record->m_BodySize;
        view.m_Path = record->m_Path;
        view.m_Proxy = record->m_Proxy;
        view.m_Timeout = record->m_Timeout;
        view.m_IgnoreCache = record->m_IgnoreCache;
        view.m_ChunkedTransfer = record->m_ChunkedTransfer;
        // Record progress needs the service's callback.
        view.m_ReportProgress = record->m_ReportProgress && worker->m_Service->m_ReportProgressCallback ? 1 : 0;
        view.m_UserData = record->m_UserData;
        RunRequest(worker, &view);
        if (record->m_Done)
            record->m_Done(record, record->m_UserData);
    }

    // ------------------------------------------------------------ threads

    static void WorkerDispatch(qeMessage::Message* message, void* user_ptr)
    {
        Worker* worker = (Worker*)user_ptr;
        if (!worker->m_Running)
        {
            DiscardRequestMessage(message);
            return;
        }
        if (IsRequestMessage(message))
        {
            RequestPayload payload;
            memcpy(&payload, message->m_Data, sizeof(payload));
            if (payload.m_Kind == KIND_OBJECT && payload.m_Pointer)
                RunRequestObject(worker, (HRequest)payload.m_Pointer);
            else if (payload.m_Kind == KIND_RECORD && payload.m_Pointer)
                RunRequestRecord(worker, (RequestRecord*)payload.m_Pointer);
        }
        else if (message->m_Descriptor == QE_HTTP_STOP_MARKER)
        {
            worker->m_Running = 0;
        }
        else
        {
            const char* sender = qeMessage::GetSocketName(message->m_Sender.m_Socket);
            qeLogError("Unknown HTTP service message sent to socket '%s' from %s:%s#%s.", "@http", sender ? sender : "<unknown>",
                       qeHashReverseSafe64(message->m_Sender.m_Path), qeHashReverseSafe64(message->m_Sender.m_Fragment));
        }
    }

    static void WorkerThread(void* arg)
    {
        Worker* worker = (Worker*)arg;
        t_WorkerIndex = (int32_t)worker->m_Index;
        uint64_t next_flush = qeTime::GetMonotonicMicros() + CACHE_FLUSH_INTERVAL;
        while (worker->m_Running)
        {
            qeMessage::DispatchBlocking(worker->m_Socket, WorkerDispatch, worker);
            if (!worker->m_Running)
                break;
            if (worker->m_FlushCache && qeTime::GetMonotonicMicros() > next_flush)
            {
                qeHttpCache::Flush(worker->m_Service->m_Cache);
                next_flush = qeTime::GetMonotonicMicros() + CACHE_FLUSH_INTERVAL;
            }
        }
    }

    static void BalancerDispatch(qeMessage::Message* message, void* user_ptr)
    {
        Service* service = (Service*)user_ptr;
        if (!service->m_BalancerRunning)
        {
            DiscardRequestMessage(message);
            return;
        }
        if (message->m_Descriptor == QE_HTTP_STOP_MARKER)
        {
            service->m_BalancerRunning = 0;
            return;
        }
        uint32_t count = service->m_Workers.Size();
        Worker* worker = service->m_Workers[service->m_Counter % count];
        service->m_Counter++;
        qeMessage::Result r = PostTo(worker->m_Socket, &message->m_Sender, message->m_Id, message->m_UserData1, message->m_UserData2,
                                     message->m_Descriptor, message->m_Data, message->m_DataSize);
        if (r != qeMessage::RESULT_OK)
            DiscardRequestMessage(message);
    }

    static void BalancerThread(void* arg)
    {
        Service* service = (Service*)arg;
        while (service->m_BalancerRunning)
            qeMessage::DispatchBlocking(service->m_Socket, BalancerDispatch, service);
    }

    // ------------------------------------------------------------ services

    static void DestroyWorker(Worker* worker)
    {
        if (worker->m_Socket)
        {
            qeMessage::Dispatch(worker->m_Socket, WorkerDispatch, worker);   // not running: requests are discarded
            qeMessage::DestroySocket(worker->m_Socket);
        }
        if (worker->m_Client)
            qeHttpClient::Delete(worker->m_Client);
        free(worker->m_Line);
        worker->~Worker();
        free(worker);
    }

    Result New(uint32_t thread_count, qeHttpCache::Cache* cache, HService* out_service)
    {
        if (!out_service)
            return qeHttpClient::RESULT_INVAL;
        *out_service = 0;
        if (thread_count == 0)
            thread_count = 1;
        if (thread_count > MAX_THREAD_COUNT)
        {
            qeLogWarning("HTTP service thread count %u is above %u; using %u.", thread_count, MAX_THREAD_COUNT, MAX_THREAD_COUNT);
            thread_count = MAX_THREAD_COUNT;
        }
        Service* service = (Service*)calloc(1, sizeof(Service));
        if (!service)
            return qeHttpClient::RESULT_IO_ERROR;
        new (&service->m_Workers) qeArray<Worker*>();
        service->m_Mutex = qeMutex::Create();
        if (!service->m_Mutex)
        {
            free(service);
            return qeHttpClient::RESULT_IO_ERROR;
        }
        service->m_Cache = cache;
        service->m_NextVersion = 1;
        if (qeMessage::CreateSocket("@http", &service->m_Socket) != qeMessage::RESULT_OK)
        {
            qeLogError("Unable to create the HTTP service socket '%s'.", "@http");
            qeMutex::Destroy(service->m_Mutex);
            service->m_Workers.~qeArray<Worker*>();
            free(service);
            return qeHttpClient::RESULT_IO_ERROR;
        }
        service->m_BalancerRunning = 1;
        service->m_Workers.SetCapacity(thread_count);
        for (uint32_t i = 0; i < thread_count; ++i)
        {
            Worker* worker = (Worker*)calloc(1, sizeof(Worker));
            if (!worker)
                break;
            new (&worker->m_Body) qeArray<uint8_t>();
            new (&worker->m_Headers) qeArray<uint8_t>();
            worker->m_Service = service;
            worker->m_Index = i;
            char name[32];
            snprintf(name, sizeof(name), "@__http_worker_%u", i);
            if (qeMessage::CreateSocket(name, &worker->m_Socket) != qeMessage::RESULT_OK)
            {
                worker->m_Socket = 0;
                DestroyWorker(worker);
                break;
            }
            worker->m_Running = 1;
            worker->m_FlushCache = (i == 0 && cache) ? 1 : 0;
            worker->m_Thread = qeThread::Create(WorkerThread, THREAD_STACK_SIZE, worker, "http");
            service->m_Workers.Push(worker);
        }
        if (service->m_Workers.Size() != thread_count)
        {
            Delete(service);
            return qeHttpClient::RESULT_IO_ERROR;
        }
        service->m_Balancer = qeThread::Create(BalancerThread, THREAD_STACK_SIZE, service, "http_balance");
        *out_service = service;
        return qeHttpClient::RESULT_OK;
    }

    Result New(uint32_t thread_count, HService* out_service)
    {
        return New(thread_count, 0, out_service);
    }

    void Delete(HService service)
    {
        if (!service)
            return;
        {
            QE_MUTEX_SCOPED_LOCK(service->m_Mutex);
            service->m_Stopping = 1;
        }
        if (service->m_Balancer)
        {
            PostStop(service->m_Socket);
            qeThread::Join(service->m_Balancer);
        }
        else
        {
            service->m_BalancerRunning = 0;
        }
        for (uint32_t i = 0; i < service->m_Workers.Size(); ++i)
        {
            Worker* worker = service->m_Workers[i];
            PostStop(worker->m_Socket);
            QE_MUTEX_SCOPED_LOCK(service->m_Mutex);
            __atomic_store_n(&worker->m_Cancelled, 1, __ATOMIC_RELAXED);
            if (worker->m_Current && worker->m_Current->m_Request)
                __atomic_store_n(&worker->m_Current->m_Request->m_Cancelled, 1, __ATOMIC_RELAXED);
        }
        for (uint32_t i = 0; i < service->m_Workers.Size(); ++i)
            qeThread::Join(service->m_Workers[i]->m_Thread);
        for (uint32_t i = 0; i < service->m_Workers.Size(); ++i)
            DestroyWorker(service->m_Workers[i]);
        // Posts that arrived after the balancer stopped.
        qeMessage::Dispatch(service->m_Socket, BalancerDispatch, service);
        qeMessage::DestroySocket(service->m_Socket);
        for (uint32_t i = 0; i < service->m_IdCount; ++i)
        {
            HRequest request = service->m_Ids[i].m_Request;
            if (request)
            {
                request->m_IdOwner = 0;
                request->m_Id = 0;
                qeHttpRequest::FreeRequest(request);
            }
        }
        free(service->m_Ids);
        qeMutex::Destroy(service->m_Mutex);
        service->m_Workers.~qeArray<Worker*>();
        free(service);
    }

    void SetReportProgressCallback(HService service, ProgressCallback callback)
    {
        if (service)
            service->m_ReportProgressCallback = callback;
    }

    uint32_t GetWorkerCount(HService service)
    {
        return service ? service->m_Workers.Size() : 0;
    }

    Result PostRequestObject(HService service, HRequest request)
    {
        RequestPayload payload = {KIND_OBJECT, 0, request};
        return PostPayload(service, &payload);
    }

    Result PostRecord(HService service, RequestRecord* record)
    {
        if (!service || !record || !record->m_URL)
            return qeHttpClient::RESULT_INVAL;
        RequestPayload payload = {KIND_RECORD, 0, record};
        return PostPayload(service, &payload);
    }

    Result PostPayload(HService service, const void* payload16)
    {
        if (!service || !payload16)
            return qeHttpClient::RESULT_INVAL;
        qeMessage::Result r = PostTo(service->m_Socket, 0, (uint64_t)(uintptr_t)&g_RequestMarker, 0, 0, QE_HTTP_REQUEST_MARKER,
                                     payload16, (uint32_t)sizeof(RequestPayload));
        return r == qeMessage::RESULT_OK ? qeHttpClient::RESULT_OK : qeHttpClient::RESULT_IO_ERROR;
    }

    int32_t GetCurrentWorkerIndex()
    {
        return t_WorkerIndex;
    }

    uint32_t GetClientsCreated(HService service)
    {
        return __atomic_load_n(&service->m_ClientsCreated, __ATOMIC_RELAXED);
    }
}
