// The worker side of the "http" module (collecting a response, posting
// progress and the response) and the main-thread decoder that turns an
// "http_response" message into the callback's table.
#include "script_http_private.h"

#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/script/script.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/sys.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace qeGameSystem
{
    // Gathers the headers and body of a response in the request's record, then sends them to the
    // requesting script as one message. Header and data events append to the record's arrays, and
    // the completion event copies them into an HttpResponse whose pointers travel inside the
    // message. DecodeHttpResponse reads that record and either pushes the body or stores it in a
    // file, while DestroyResponseMessage frees the copies. Completion also frees the
    // ScriptHttpRequest, so it must be the last event for a record. Progress takes a separate path
    // as a serialized message that owns no such copies.
    static const uint32_t GROW_STEP = 1024;

    // Returns false when the array cannot make room within the 0x7FFFFFFF byte limit. With size 0
    // the data pointer is not used.
    static bool Append(qeArray<uint8_t>* array, const void* data, uint32_t size)
    {
        if (!array->GrowFor(size, GROW_STEP, 0x7FFFFFFFu))
            return false;
        if (size)
            array->PushArray((const uint8_t*)data, size);
        return true;
    }

    // Returns 0 both for a null text and for a failed allocation, so a caller that accepts null
    // must check the source to tell them apart.
    static char* CopyText(const char* text)
    {
        if (!text)
            return 0;
        size_t length = strlen(text);
        char* copy = (char*)malloc(length + 1);
        if (copy)
            memcpy(copy, text, length + 1);
        return copy;
    }

    // An empty array gives 0 without touching failed, since a null pointer is the normal form of
    // an empty body. The flag is only ever set, so callers must start it at false.
    static void* CopyBytes(const qeArray<uint8_t>& array, bool* failed)
    {
        if (array.Empty())
            return 0;
        void* copy = malloc(array.Size());
        if (!copy)
        {
            *failed = true;
            return 0;
        }
        memcpy(copy, array.Begin(), array.Size());
        return copy;
    }

    // Works on a partly filled response as long as it was zeroed first, because free ignores null
    // pointers.
    static void FreeResponseCopies(qeHttpYDF::HttpResponse* response)
    {
        free((void*)(uintptr_t)response->m_Headers);
        free((void*)(uintptr_t)response->m_Response);
        free((void*)response->m_Path);
        free((void*)response->m_Url);
    }

    // Handed to Post along with the message; it frees the four buffers that the HttpResponse in
    // m_Data points to, not the message itself.
    static void DestroyResponseMessage(qeMessage::Message* message)
    {
        FreeResponseCopies((qeHttpYDF::HttpResponse*)message->m_Data);
    }

    // A failure here costs only this one update: it is logged and the request carries on.
    static void PostProgress(ScriptHttpRequest* record, const qeHttpRequest::Event* event)
    {
        qeHttpYDF::HttpRequestProgress progress;
        memset(&progress, 0, sizeof(progress));
        progress.m_BytesSent = qeHttpRequest::GetEventBytesSent(event);
        progress.m_BytesReceived = qeHttpRequest::GetEventBytesReceived(event);
        progress.m_BytesTotal = (uint32_t)qeHttpRequest::GetEventBytesTotal(event);
        progress.m_Url = qeHttpRequest::GetEventURL(event);
        qeArray<uint8_t> buffer;
        buffer.SetCapacity(24);
        if (qeYDF::SaveMessageToArray(&progress, qeHttpYDF::HttpRequestProgress::m_YDFDescriptor, buffer) != qeYDF::RESULT_OK ||
            qeGameObject::SendScriptMessageEnvelope(qeHttpYDF::HttpRequestProgress::m_YDFDescriptor, buffer.Begin(), buffer.Size(), 0,
                                                    &record->m_ReplyTarget.m_URL, record->m_ReplyTarget.m_FunctionRef,
                                                    false) != qeGameObject::RESULT_OK)
        {
            qeLogWarning("Failed to return http-progress. Requester deleted?");
        }
    }

    // Until Post succeeds the copies belong to this function, and each failure path frees them.
    // After that they belong to the message and DestroyResponseMessage releases them.
    static void PostResponse(ScriptHttpRequest* record, const qeHttpRequest::Event* event)
    {
        qeHttpYDF::HttpResponse response;
        // The record is posted as raw bytes and DecodeHttpResponse casts them back, so both sides
        // depend on the same layout.
        static_assert(sizeof(response) == 72, "the response record is 72 bytes");
        memset(&response, 0, sizeof(response));
        response.m_Status = qeHttpRequest::GetEventStatus(event);
        // Separate flags let the warning name the part that failed; if both did, it names the
        // headers.
        bool headers_failed = false;
        bool body_failed = false;
        response.m_Headers = (uint64_t)(uintptr_t)CopyBytes(record->m_Headers, &headers_failed);
        response.m_HeadersLength = record->m_Headers.Size();
        response.m_Response = (uint64_t)(uintptr_t)CopyBytes(record->m_Body, &body_failed);
        response.m_ResponseLength = record->m_Body.Size();
        if (headers_failed || body_failed)
        {
            qeLogWarning(headers_failed ? "Failed to allocate http-response headers." : "Failed to allocate http-response body.");
            FreeResponseCopies(&response);
            return;
        }
        const char* path = qeHttpRequest::GetEventPath(event);
        response.m_Path = CopyText(path);
        response.m_Url = CopyText(qeHttpRequest::GetEventURL(event));
        // A null path is valid and means the body goes to Lua directly, so it counts as a failure
        // only if the event had one. The URL is required.
        if ((path && !response.m_Path) || !response.m_Url)
        {
            qeLogWarning("Failed to allocate http-response strings.");
            FreeResponseCopies(&response);
            return;
        }
        response.m_RangeStart = qeHttpRequest::GetEventRangeStart(event);
        response.m_RangeEnd = qeHttpRequest::GetEventRangeEnd(event);
        response.m_DocumentSize = qeHttpRequest::GetEventDocumentSize(event);
        qeMessage::Result r = qeMessage::Post(0, &record->m_ReplyTarget.m_URL, HTTP_RESPONSE_MESSAGE_ID, 0,
                                              record->m_ReplyTarget.m_FunctionRef, qeHttpYDF::HttpResponse::m_YDFDescriptor,
                                              &response, sizeof(response), DestroyResponseMessage);
        if (r != qeMessage::RESULT_OK)
        {
            qeLogWarning("Failed to return http-response. Requester deleted?");
            FreeResponseCopies(&response);
        }
    }

    // user_data is the record that Http_Request passed to SetCallback. A nonzero return is used
    // only to give up on the request.
    int32_t ScriptHttpRequestCallback(qeHttpRequest::HRequest, void* user_data, const qeHttpRequest::Event* event)
    {
        ScriptHttpRequest* record = (ScriptHttpRequest*)user_data;
        switch (qeHttpRequest::GetEventType(event))
        {
        case qeHttpRequest::EVENT_HEADER:
            Append(&record->m_Headers, qeHttpRequest::GetEventHeader(event), qeHttpRequest::GetEventHeaderSize(event));
            // The newline ends the header line, which is what PushHeaders later splits on.
            Append(&record->m_Headers, "\n", 1);
            break;
        case qeHttpRequest::EVENT_DATA:
            if (!Append(&record->m_Body, qeHttpRequest::GetEventData(event), qeHttpRequest::GetEventDataSize(event)))
                return 1;   // a body beyond 2 GiB cannot be handed to Lua: give up on it
            break;
        case qeHttpRequest::EVENT_PROGRESS:
            PostProgress(record, event);
            break;
        case qeHttpRequest::EVENT_COMPLETED:
            PostResponse(record, event);
            // Same teardown as for any record made with calloc and placement new: the destructor
            // releases the arrays, then free releases the memory. Nothing may touch record after
            // this.
            record->~ScriptHttpRequest();
            free(record);
            break;
        default:
            break;
        }
        return 0;
    }

    // Writes the body to path through a temporary file moved over it.
    static bool StoreBody(const char* path, const void* data, uint32_t size)
    {
        size_t length = strlen(path);
        // sizeof counts the terminating NUL, so "a.bin" needs 5 + 10 = 15 bytes for
        // "a.bin._httptmp" and its NUL. The temporary name sits in the same directory as path, and
        // a failed write leaves an existing file at path as it was.
        char* temporary = (char*)malloc(length + sizeof("._httptmp"));
        if (!temporary)
            return false;
        memcpy(temporary, path, length);
        memcpy(temporary + length, "._httptmp", sizeof("._httptmp"));
        bool ok = false;
        FILE* file = fopen(temporary, "wb");
        if (file)
        {
            // An empty body comes with a null data pointer; skipping fwrite still leaves an empty
            // file to move into place.
            size_t written = size ? fwrite(data, 1, size, file) : 0;
            // Buffered bytes may reach the disk only at fclose, so its result counts as part of
            // the write. It also closes the file before it is removed or renamed, which Windows
            // would otherwise refuse.
            bool closed = fclose(file) == 0;
            if (written != size || !closed)
            {
                qeLogError("Failed to write '%u' bytes to '%s'", size, path);
                remove(temporary);
            }
            else if (qeSys::RenameFile(path, temporary) != qeSys::RESULT_OK)
            {
                qeLogError("Failed to rename '%s' to '%s'", temporary, path);
                remove(temporary);
            }
            else
            {
                ok = true;
            }
        }
        else
        {
            qeLogError("Failed to write '%u' bytes to '%s'", size, path);
        }
        free(temporary);
        return ok;
    }

    // "name:value" lines; names lower-cased, leading blanks of values
    // skipped; a later header replaces an earlier one of the same name.
    static void PushHeaders(lua_State* L, const char* text, uint32_t size)
    {
        // "Content-Type: text/html" becomes the key "content-type" with the value "text/html". The
        // split is at the first colon, so "Date: 10:30" keeps "10:30" whole, and a line without a
        // colon is skipped.
        lua_newtable(L);
        uint32_t start = 0;
        while (start < size)
        {
            const char* line = text + start;
            const char* end = (const char*)memchr(line, '\n', size - start);
            uint32_t length = end ? (uint32_t)(end - line) : size - start;
            const char* colon = (const char*)memchr(line, ':', length);
            if (colon)
            {
                uint32_t name_length = (uint32_t)(colon - line);
                luaL_Buffer name;
                // The buffer may keep pieces on the Lua stack, so nothing else may be pushed or
                // popped before luaL_pushresult.
                luaL_buffinit(L, &name);
                // The cast matters because tolower is undefined for the negative values a plain
                // char can hold.
                for (uint32_t i = 0; i < name_length; ++i)
                    luaL_addchar(&name, (char)tolower((unsigned char)line[i]));
                luaL_pushresult(&name);
                const char* value = colon + 1;
                const char* line_end = line + length;
                while (value < line_end && (*value == ' ' || *value == '\t'))
                    ++value;
                lua_pushlstring(L, value, (size_t)(line_end - value));
                lua_rawset(L, -3);
            }
            // Steps over the newline. If the last line has none, start ends up one past size,
            // which also stops the loop.
            start += length + 1;
        }
    }

    // Leaves one table on the stack, and the return value 0 is not a result count. The buffers
    // behind the record still belong to the message, so they are only read here.
    int DecodeHttpResponse(lua_State* L, const qeYDF::MessageDescriptor* descriptor, const char* data)
    {
        QE_ASSERT(descriptor == qeHttpYDF::HttpResponse::m_YDFDescriptor);
        const qeHttpYDF::HttpResponse* response = (const qeHttpYDF::HttpResponse*)data;
        const char* body = (const char*)(uintptr_t)response->m_Response;
        lua_newtable(L);
        lua_pushinteger(L, response->m_Status);
        lua_setfield(L, -2, "status");
        // With a path the table has no "response" field. The file is written only for status 200,
        // yet "path" is set for other statuses too, so a script must check "status" and "error"
        // before reading the file.
        if (response->m_Path)
        {
            if (response->m_Status == 200 && !StoreBody(response->m_Path, body, body ? response->m_ResponseLength : 0))
            {
                lua_pushstring(L, "Failed to write to temp file");
                lua_setfield(L, -2, "error");
            }
            lua_pushstring(L, response->m_Path);
            lua_setfield(L, -2, "path");
        }
        else
        {
            // lua_pushlstring keeps NUL bytes in binary bodies. An empty body arrives as a null
            // pointer and becomes an empty string, so "response" is a string here even then.
            lua_pushlstring(L, body ? body : "", body ? response->m_ResponseLength : 0);
            lua_setfield(L, -2, "response");
        }
        if (response->m_Url)
        {
            lua_pushstring(L, response->m_Url);
            lua_setfield(L, -2, "url");
        }
        lua_pushinteger(L, response->m_RangeStart);
        lua_setfield(L, -2, "range_start");
        lua_pushinteger(L, response->m_RangeEnd);
        lua_setfield(L, -2, "range_end");
        lua_pushinteger(L, response->m_DocumentSize);
        lua_setfield(L, -2, "document_size");
        const char* headers = (const char*)(uintptr_t)response->m_Headers;
        // Without headers this still produces an empty table, so scripts can index "headers"
        // without a nil check.
        PushHeaders(L, headers ? headers : "", headers ? response->m_HeadersLength : 0);
        lua_setfield(L, -2, "headers");
        return 0;
    }
}
