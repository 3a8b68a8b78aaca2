// The request object: own copies of every text, the header list, and the
// event getters. Submission and cancellation go through the service.
#include "http_request_private.h"

#include <qesdk/ylib/crypt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace qeHttpRequest
{
    using qeHttpClient::Result;

    // Returns a malloc'ed copy including the terminating 0, or null when memory runs out. The
    // caller owns it and must free it. The text itself must not be null, since strlen reads it at
    // once.
    static char* CopyText(const char* text)
    {
        size_t length = strlen(text);
        char* copy = (char*)malloc(length + 1);
        if (copy)
            memcpy(copy, text, length + 1);
        return copy;
    }

    // Replaces *slot with a copy of text (null clears); the old value stays when
    // the copy cannot be made.
    static Result ReplaceText(char** slot, const char* text)
    {
        char* copy = 0;
        if (text)
        {
            copy = CopyText(text);
            if (!copy)
                return qeHttpClient::RESULT_IO_ERROR;
        }
        // The old text is freed only after the copy exists, so text may even point into the old
        // value. free accepts null, so a slot that was never set needs no special case.
        free(*slot);
        *slot = copy;
        return qeHttpClient::RESULT_OK;
    }

    // The gate for each setter and for DeleteRequest: a request can be changed only between
    // NewRequest and a successful Submit. After that a worker may be reading it, or may already
    // have freed it, so the caller must not go on using the handle.
    static bool Settable(HRequest request)
    {
        return request != 0 && request->m_Submitted == 0;
    }

    // On any failure *out_request stays null and nothing is left allocated. On success the caller
    // owns the request until Submit succeeds.
    Result NewRequest(HRequest* out_request)
    {
        if (!out_request)
            return qeHttpClient::RESULT_INVAL;
        *out_request = 0;
        // Zeroed memory is the starting state the rest relies on: null texts that free and
        // ReplaceText accept, an empty header list that AppendHeader can grow, and m_Submitted 0
        // so that the setters work.
        HRequest request = (HRequest)calloc(1, sizeof(Request));
        if (!request)
            return qeHttpClient::RESULT_IO_ERROR;
        // The method has a value from the start, and SetMethod refuses null, so unlike the URL it
        // needs no check in Submit.
        request->m_Method = CopyText("GET");
        if (!request->m_Method)
        {
            free(request);
            return qeHttpClient::RESULT_IO_ERROR;
        }
        // The one flag that starts on; the others keep the 0 from calloc.
        request->m_ChunkedTransfer = 1;
        *out_request = request;
        return qeHttpClient::RESULT_OK;
    }

    // Frees the request whatever its state, without looking at m_Submitted, so it must run only
    // when no one else still uses the request. The request must not be null. The callback's user
    // data is not freed here and stays with whoever supplied it.
    void FreeRequest(HRequest request)
    {
        for (uint32_t i = 0; i < request->m_HeaderCount; ++i)
            free(request->m_Headers[i]);
        free(request->m_Headers);
        free(request->m_URL);
        free(request->m_Method);
        free(request->m_Body);
        free(request->m_Path);
        free(request->m_Proxy);
        free(request);
    }

    // Does nothing for null or for a submitted request, which a worker may still be using.
    void DeleteRequest(HRequest request)
    {
        if (Settable(request))
            FreeRequest(request);
    }

    Result SetURL(HRequest request, const char* url)
    {
        if (!Settable(request) || !url)
            return qeHttpClient::RESULT_INVAL;
        return ReplaceText(&request->m_URL, url);
    }

    Result SetMethod(HRequest request, const char* method)
    {
        if (!Settable(request) || !method)
            return qeHttpClient::RESULT_INVAL;
        return ReplaceText(&request->m_Method, method);
    }

    // Stores a copy of the header, so the caller keeps its own string. It checks neither the state
    // nor the text; callers do that first.
    static Result AppendHeader(HRequest request, const char* header)
    {
        if (request->m_HeaderCount == request->m_HeaderCapacity)
        {
            // Capacity goes 0, 4, 8, 16 and so on, so the fifth header causes the second
            // allocation.
            uint32_t capacity = request->m_HeaderCapacity ? request->m_HeaderCapacity * 2 : 4;
            // The result goes to a local first: when realloc fails the old array is still valid
            // and must stay reachable through m_Headers.
            char** headers = (char**)realloc(request->m_Headers, capacity * sizeof(char*));
            if (!headers)
                return qeHttpClient::RESULT_IO_ERROR;
            request->m_Headers = headers;
            request->m_HeaderCapacity = capacity;
        }
        char* copy = CopyText(header);
        if (!copy)
            return qeHttpClient::RESULT_IO_ERROR;
        // The count rises only once the copy exists, so each entry below m_HeaderCount is a string
        // that FreeRequest can free. A failed copy leaves just the larger capacity behind.
        request->m_Headers[request->m_HeaderCount++] = copy;
        return qeHttpClient::RESULT_OK;
    }

    Result AddHeader(HRequest request, const char* header)
    {
        if (!Settable(request) || !header)
            return qeHttpClient::RESULT_INVAL;
        size_t length = strlen(header);
        // Accepts text with a colon anywhere, or text ending in a semicolon: "X-Test: 1" and
        // "X-Test;" pass, "X-Test" and "" do not. The length test comes first so that
        // header[length - 1] is not read for an empty string.
        if (!strchr(header, ':') && (length == 0 || header[length - 1] != ';'))
            return qeHttpClient::RESULT_INVAL;
        // A line break would add headers of its own to the request.
        if (strpbrk(header, "\r\n"))
            return qeHttpClient::RESULT_INVAL;
        return AppendHeader(request, header);
    }

    // Copies the bytes, so the caller may reuse its buffer at once. A size of 0 clears the body,
    // and data may then be null. If the copy cannot be made, the previous body and size stay as
    // they were.
    Result SetBody(HRequest request, const void* data, uint32_t size)
    {
        if (!Settable(request) || (size > 0 && !data))
            return qeHttpClient::RESULT_INVAL;
        uint8_t* copy = 0;
        if (size > 0)
        {
            copy = (uint8_t*)malloc(size);
            if (!copy)
                return qeHttpClient::RESULT_IO_ERROR;
            memcpy(copy, data, size);
        }
        free(request->m_Body);
        request->m_Body = copy;
        request->m_BodySize = size;
        return qeHttpClient::RESULT_OK;
    }

    // Unlike SetURL and SetMethod, null is allowed here and clears the path; SetProxy works the
    // same way.
    Result SetPath(HRequest request, const char* path)
    {
        if (!Settable(request))
            return qeHttpClient::RESULT_INVAL;
        return ReplaceText(&request->m_Path, path);
    }

    Result SetProxy(HRequest request, const char* proxy)
    {
        if (!Settable(request))
            return qeHttpClient::RESULT_INVAL;
        return ReplaceText(&request->m_Proxy, proxy);
    }

// Generates one setter per flag field. Each has the same submitted check as the other setters and
// stores exactly 0 or 1.
#define QE_HTTP_REQUEST_FLAG_SETTER(name, field)                   \
    Result name(HRequest request, bool value)                      \
    {                                                              \
        if (!Settable(request))                                    \
            return qeHttpClient::RESULT_INVAL;                     \
        request->field = value ? 1 : 0;                            \
        return qeHttpClient::RESULT_OK;                            \
    }

    QE_HTTP_REQUEST_FLAG_SETTER(SetIgnoreCache, m_IgnoreCache)
    QE_HTTP_REQUEST_FLAG_SETTER(SetChunkedTransfer, m_ChunkedTransfer)
    QE_HTTP_REQUEST_FLAG_SETTER(SetReportProgress, m_ReportProgress)
#undef QE_HTTP_REQUEST_FLAG_SETTER

    Result SetTimeout(HRequest request, uint64_t microseconds)
    {
        if (!Settable(request))
            return qeHttpClient::RESULT_INVAL;
        request->m_Timeout = microseconds;
        return qeHttpClient::RESULT_OK;
    }

    // The callback and its user data are replaced together. A null callback is accepted, and
    // user_data is kept as a bare pointer, so it must outlive its use by the callback.
    Result SetCallback(HRequest request, Callback callback, void* user_data)
    {
        if (!Settable(request))
            return qeHttpClient::RESULT_INVAL;
        request->m_Callback = callback;
        request->m_CallbackUserData = user_data;
        return qeHttpClient::RESULT_OK;
    }

    // Removes every "Authorization:" / "Authorization;" header, whatever its case.
    static void RemoveAuthorization(HRequest request)
    {
        static const char NAME[] = "Authorization";
        const size_t name_length = sizeof(NAME) - 1;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < request->m_HeaderCount; ++i)
        {
            char* header = request->m_Headers[i];
            // A match on all 13 letters means header[13] is at worst the terminating 0, so reading
            // it stays in bounds. The check on that character keeps longer names such as
            // "Authorization-Info:" in the list.
            bool match = strncasecmp(header, NAME, name_length) == 0 &&
                         (header[name_length] == ':' || header[name_length] == ';');
            if (match)
                free(header);
            else
                request->m_Headers[kept++] = header;
        }
        // Kept headers slide down in place in their old order: "A: 1", "Authorization: x", "B: 2"
        // becomes "A: 1", "B: 2" with a count of 2. The capacity is unchanged, so after a removal
        // the next append needs no growth.
        request->m_HeaderCount = kept;
    }

    static Result AddAuthorization(HRequest request, const char* scheme, const char* credentials)
    {
        // Counts the space between scheme and credentials and the terminating 0. For "Bearer" and
        // "abc" that is 15 + 6 + 1 + 3 + 1 = 26, the 25 characters of "Authorization: Bearer abc"
        // plus the 0.
        size_t size = strlen("Authorization: ") + strlen(scheme) + 1 + strlen(credentials) + 1;
        char* header = (char*)malloc(size);
        if (!header)
            return qeHttpClient::RESULT_IO_ERROR;
        snprintf(header, size, "Authorization: %s %s", scheme, credentials);
        Result result = AppendHeader(request, header);
        // AppendHeader made its own copy, so the formatted text is freed whether or not the append
        // worked.
        free(header);
        return result;
    }

    Result SetBasicAuth(HRequest request, const char* user, const char* password)
    {
        if (!Settable(request) || !user || !password)
            return qeHttpClient::RESULT_INVAL;
        size_t user_length = strlen(user);
        size_t plain_size = user_length + 1 + strlen(password);
        // This limit keeps the encoded size computed below well within 32 bits.
        if (plain_size > 0x3FFFFFFF)
            return qeHttpClient::RESULT_INVAL;
        char* plain = (char*)malloc(plain_size + 1);
        // Base64 turns each started group of 3 bytes into 4 characters, plus one byte for a
        // terminating 0. "user:pass" has 9 bytes, giving 11 / 3 * 4 + 1 = 13.
        uint32_t encoded_capacity = (uint32_t)((plain_size + 2) / 3 * 4 + 1);
        char* encoded = (char*)malloc(encoded_capacity);
        // Stands for both a failed allocation and a failed encoding; only AddAuthorization's
        // result replaces it.
        Result result = qeHttpClient::RESULT_IO_ERROR;
        if (plain && encoded)
        {
            memcpy(plain, user, user_length);
            plain[user_length] = ':';
            memcpy(plain + user_length + 1, password, plain_size - user_length - 1);
            plain[plain_size] = 0;
            uint32_t encoded_length = encoded_capacity;
            if (qeCrypt::Base64Encode((const uint8_t*)plain, (uint32_t)plain_size, (uint8_t*)encoded, &encoded_length))
            {
                // Old Authorization headers go only after the encoding worked, so a failure before
                // this point leaves the header list untouched.
                RemoveAuthorization(request);
                result = AddAuthorization(request, "Basic", encoded);
            }
        }
        free(plain);
        free(encoded);
        return result;
    }

    Result SetBearerAuth(HRequest request, const char* token)
    {
        if (!Settable(request) || !token)
            return qeHttpClient::RESULT_INVAL;
        RemoveAuthorization(request);
        return AddAuthorization(request, "Bearer", token);
    }

    // Hands the request to the service. On RESULT_OK the caller no longer owns it and keeps only
    // the id; on any error it remains the caller's, still settable, and *out_id is 0 if out_id was
    // given. A URL must have been set, and a request cannot be submitted twice.
    Result Submit(qeHttpService::HService service, HRequest request, uint32_t* out_id)
    {
        if (out_id)
            *out_id = 0;
        if (!service || !request || !out_id || !request->m_URL || request->m_Submitted)
            return qeHttpClient::RESULT_INVAL;
        uint32_t id = 0;
        Result result = qeHttpService::AllocateId(service, request, &id);
        if (result != qeHttpClient::RESULT_OK)
            return result;
        // Both fields must be set before the post, because the worker may pick the request up
        // immediately. Once the post succeeds, nothing here may touch the request again.
        request->m_Submitted = 1;
        request->m_Service = service;
        // The id goes out before the post: once posted, a fast worker may
        // already have completed and freed the request.
        *out_id = id;
        result = qeHttpService::PostRequestObject(service, request);
        if (result != qeHttpClient::RESULT_OK)
        {
            // The post failed, so the id is given back and the fields are reset, which lets the
            // caller change, resubmit or delete the request.
            qeHttpService::ReleaseId(service, request);
            request->m_Submitted = 0;
            request->m_Service = 0;
            *out_id = 0;
            return qeHttpClient::RESULT_IO_ERROR;
        }
        return qeHttpClient::RESULT_OK;
    }

    // Takes the id rather than the request, since a submitted request may already have been freed
    // when the caller decides to cancel.
    Result Cancel(qeHttpService::HService service, uint32_t id)
    {
        if (!service)
            return qeHttpClient::RESULT_INVAL;
        return qeHttpService::CancelRequest(service, id);
    }

    // The getters accept a null event and then return 0 or null, except GetEventResult, which
    // returns RESULT_INVAL, and GetEventBytesTotal, which returns -1. The pointers they return are
    // the event's own, not copies, so the caller must not free them.
    uint32_t    GetEventType(const Event* event)          { return event ? event->m_Type : 0; }
    int32_t     GetEventResult(const Event* event)        { return event ? event->m_Result : (int32_t)qeHttpClient::RESULT_INVAL; }
    int32_t     GetEventStatus(const Event* event)        { return event ? event->m_Status : 0; }
    const char* GetEventHeader(const Event* event)        { return event ? event->m_Header : 0; }
    uint32_t    GetEventHeaderSize(const Event* event)    { return event ? event->m_HeaderSize : 0; }
    const void* GetEventData(const Event* event)          { return event ? event->m_Data : 0; }
    uint32_t    GetEventDataSize(const Event* event)      { return event ? event->m_DataSize : 0; }
    const char* GetEventURL(const Event* event)           { return event ? event->m_URL : 0; }
    const char* GetEventPath(const Event* event)          { return event ? event->m_Path : 0; }
    uint32_t    GetEventRangeStart(const Event* event)    { return event ? event->m_RangeStart : 0; }
    uint32_t    GetEventRangeEnd(const Event* event)      { return event ? event->m_RangeEnd : 0; }
    uint32_t    GetEventDocumentSize(const Event* event)  { return event ? event->m_DocumentSize : 0; }
    uint32_t    GetEventBytesSent(const Event* event)     { return event ? event->m_BytesSent : 0; }
    uint32_t    GetEventBytesReceived(const Event* event) { return event ? event->m_BytesReceived : 0; }
    int32_t     GetEventBytesTotal(const Event* event)    { return event ? event->m_BytesTotal : -1; }
}
