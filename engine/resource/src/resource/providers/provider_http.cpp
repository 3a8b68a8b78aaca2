// The "http" provider: resources as files of a web server under the mount's
// URI path. Sizes come from HEAD requests, whole files and byte ranges from
// GET requests through the HTTP client, which may answer from the on-disk
// HTTP cache. Every range is cached under its own key apart from the whole
// file ("<address>=bytes=<first>-<last>").
//
// A context carries the state of one request at a time; the mount table
// serialises the calls on one mount.
#include <qesdk/resource/provider.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/http_client.h>
#include <qesdk/ylib/log.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "resource/providers/provider_private.h"

namespace qeResource
{
    static const uint32_t HTTP_MAX_PATH         = 1024;
    static const uint32_t HTTP_MAX_ENCODED_PATH = 2048;
    static const uint32_t HTTP_MAX_CACHE_KEY    = 2124;
    static const uint32_t HTTP_BUFFER_GROWTH    = 1024 * 1024;
    static const uint32_t NO_RANGE              = 0xFFFFFFFFu;

    enum HttpRequestFlags
    {
        HTTP_FLAG_RANGE         = 1,   // a byte range is requested
        HTTP_FLAG_CONTENT_RANGE = 2,   // the response carried a Content-Range the provider could read
        HTTP_FLAG_OVERFLOW      = 4,   // the body outgrew what the response buffer may hold
    };

    struct HttpProviderContext
    {
        qeURI::Parts          m_Uri;
        qeHttpClient::HClient m_Client;           // owned
        qeHttpCache::Cache*   m_HttpCache;        // not owned
        qeArray<uint8_t>      m_Buffer;           // body of the current response (its first m_StoreLimit bytes)
        int32_t               m_ExpectedLength;   // -1 when unknown
        int32_t               m_RangeStart;       // first byte of the body in the document, as the server says
        uint32_t              m_BytesReceived;    // body bytes of the current response, stored or not
        int32_t               m_Status;           // -1 before any response
        uint32_t              m_RangeOffset;      // NO_RANGE for a whole file
        uint32_t              m_RangeSize;        // NO_RANGE for a whole file
        uint32_t              m_Flags;            // HttpRequestFlags
        // Content-Range of a fresh response; the range of a cached replay.
        int64_t               m_ContentRangeFirst;
        int64_t               m_ContentRangeLast;
        int64_t               m_DocumentSize;     // -1 when unknown ("*")
        uint32_t              m_StoreLimit;       // body bytes worth keeping for this request
    };

    // Set by the initialise pass before any mount is made; read by every mount.
    static qeHttpCache::Cache* g_HttpCache = 0;
    static uint32_t            g_HttpTimeout = 0;

    ProviderResult InitializeHttpProvider(InitializeParams* params, ProviderType* type)
    {
        g_HttpCache = params->m_HttpCache;
        g_HttpTimeout = params->m_HttpTimeout;
        return PROVIDER_RESULT_OK;
    }

    ProviderResult FinalizeHttpProvider(FinalizeParams* params, ProviderType* type)
    {
        g_HttpCache = 0;
        g_HttpTimeout = 0;
        return PROVIDER_RESULT_OK;
    }

    // Reads a decimal number of at most 10 digits; null when there is none.
    static const char* ReadNumber(const char* text, int64_t* out)
    {
        int64_t value = 0;
        int digits = 0;
        while (*text >= '0' && *text <= '9')
        {
            if (++digits > 10)
                return 0;
            value = value * 10 + (*text - '0');
            ++text;
        }
        if (digits == 0)
            return 0;
        *out = value;
        return text;
    }

    // "bytes first-last/size" with size "*" when unknown. False for anything else.
    bool ParseHttpContentRange(const char* value, int64_t* first, int64_t* last, int64_t* size)
    {
        if (strncasecmp(value, "bytes", 5) != 0)
            return false;
        const char* p = value + 5;
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!(p = ReadNumber(p, first)) || *p++ != '-' || !(p = ReadNumber(p, last)) || *p++ != '/')
            return false;
        if (*p == '*')
        {
            *size = -1;
            ++p;
        }
        else if (!(p = ReadNumber(p, size)))
        {
            return false;
        }
        while (*p == ' ' || *p == '\t')
            ++p;
        return *p == 0;
    }

    // Makes room for `length` more bytes, in steps of HTTP_BUFFER_GROWTH.
    static void ReserveBuffer(HttpProviderContext* context, uint32_t length)
    {
        if (context->m_Buffer.Remaining() >= length)
            return;
        uint64_t capacity = (uint64_t)context->m_Buffer.Size() + length + HTTP_BUFFER_GROWTH;
        if (capacity > context->m_StoreLimit)
            capacity = context->m_StoreLimit;
        context->m_Buffer.SetCapacity((uint32_t)capacity);
    }

    static int32_t HttpHeader(qeHttpClient::Response* response, void* user_data, int32_t status, const char* name, const char* value)
    {
        HttpProviderContext* context = (HttpProviderContext*)user_data;
        context->m_Status = status;
        if (strcasecmp(name, "Content-Length") == 0)
        {
            const char* text = value;
            while (*text == ' ' || *text == '\t')
                ++text;
            if (*text == '-')
            {
                qeLogError("Content-Length negative (%s)", value);
                return 0;
            }
            // The client refuses a length it cannot read, before the body.
            int64_t length = 0;
            if (!ReadNumber(text, &length) || length > INT32_MAX)
                return 0;
            context->m_ExpectedLength = (int32_t)length;
        }
        else if (strcasecmp(name, "Content-Range") == 0)
        {
            int64_t first = 0, last = 0, size = 0;
            if (!ParseHttpContentRange(value, &first, &last, &size))
            {
                qeLogWarning("Unreadable Content-Range: '%s'", value);
                return 0;
            }
            context->m_Flags |= HTTP_FLAG_CONTENT_RANGE;
            context->m_ContentRangeFirst = first;
            context->m_ContentRangeLast = last;
            context->m_DocumentSize = size;
            if (first <= INT32_MAX && last >= first && last - first + 1 <= INT32_MAX)
            {
                context->m_RangeStart = (int32_t)first;
                context->m_ExpectedLength = (int32_t)(last - first + 1);
            }
        }
        else
        {
            return 0;
        }
        context->m_Buffer.SetSize(0);
        if (context->m_ExpectedLength > 0 && context->m_Buffer.Capacity() < (uint32_t)context->m_ExpectedLength)
        {
            uint32_t capacity = (uint32_t)context->m_ExpectedLength;
            context->m_Buffer.SetCapacity(capacity < context->m_StoreLimit ? capacity : context->m_StoreLimit);
        }
        return 0;
    }

    static void HttpContent(qeHttpClient::Response* response, void* user_data, int32_t status, const void* data, uint32_t data_size,
                            int32_t content_length, int32_t range_start, int32_t range_end, int32_t document_size, const char* method)
    {
        HttpProviderContext* context = (HttpProviderContext*)user_data;
        // No data: the body starts (again, on a retry): forget what came before.
        if (!data)
        {
            context->m_Buffer.SetSize(0);
            context->m_BytesReceived = 0;
            context->m_Flags &= ~HTTP_FLAG_OVERFLOW;
            return;
        }
        context->m_Status = status;
        // A cached replay carries the range it was stored with instead of headers.
        if (status == 304 && range_start >= 0)
        {
            context->m_ContentRangeFirst = range_start;
            context->m_ContentRangeLast = range_end;
            context->m_DocumentSize = document_size;
        }
        uint32_t keep = 0;
        if (context->m_Buffer.Size() < context->m_StoreLimit)
        {
            uint32_t room = context->m_StoreLimit - context->m_Buffer.Size();
            keep = data_size < room ? data_size : room;
        }
        if (keep > 0)
        {
            ReserveBuffer(context, keep);
            context->m_Buffer.PushArray((const uint8_t*)data, keep);
        }
        if ((uint64_t)context->m_BytesReceived + data_size > UINT32_MAX)
            context->m_Flags |= HTTP_FLAG_OVERFLOW;
        else
            context->m_BytesReceived += data_size;
        context->m_ExpectedLength = content_length;
    }

    static int32_t HttpWriteHeaders(qeHttpClient::Response* response, void* user_data)
    {
        HttpProviderContext* context = (HttpProviderContext*)user_data;
        if (!(context->m_Flags & HTTP_FLAG_RANGE))
            return 0;
        char range[64];
        snprintf(range, sizeof(range), "bytes=%u-%u", context->m_RangeOffset, context->m_RangeOffset + context->m_RangeSize - 1);
        qeHttpClient::WriteHeader(response, "Range", range);
        return 0;
    }

    static bool HttpCanMount(const qeURI::Parts* uri)
    {
        return strcmp(uri->m_Scheme, "http") == 0 || strcmp(uri->m_Scheme, "https") == 0;
    }

    static ProviderResult HttpMount(const qeURI::Parts* uri, void* base, void** out_data)
    {
        *out_data = 0;
        if (!HttpCanMount(uri))
            return PROVIDER_RESULT_NOT_SUPPORTED;

        HttpProviderContext* context = new HttpProviderContext();
        context->m_Uri = *uri;
        context->m_Client = 0;
        context->m_HttpCache = g_HttpCache;
        context->m_ExpectedLength = -1;
        context->m_RangeStart = 0;
        context->m_BytesReceived = 0;
        context->m_Status = -1;
        context->m_RangeOffset = NO_RANGE;
        context->m_RangeSize = NO_RANGE;
        context->m_Flags = 0;
        context->m_ContentRangeFirst = -1;
        context->m_ContentRangeLast = -1;
        context->m_DocumentSize = -1;
        context->m_StoreLimit = 0;

        qeHttpClient::NewParams params;
        qeHttpClient::InitNewParams(&params);
        params.m_Userdata = context;
        params.m_HttpHeader = HttpHeader;
        params.m_HttpContent = HttpContent;
        params.m_HttpWriteHeaders = HttpWriteHeaders;
        params.m_HttpCache = context->m_HttpCache;
        // A server that never ends a body (an endless chunked one) must not
        // hold the loader for ever.
        params.m_RequestTimeout = g_HttpTimeout;
        context->m_Client = qeHttpClient::New(&params, uri);
        if (!context->m_Client)
        {
            char path[HTTP_MAX_PATH];
            char encoded[HTTP_MAX_ENCODED_PATH];
            GetCanonicalPathFromBase(uri->m_Path, "", path, sizeof(path));
            qeURI::Encode(path, encoded, sizeof(encoded), 0);
            qeLogError("Failed to connect to: %s", encoded);
            delete context;
            return PROVIDER_RESULT_ERROR_UNKNOWN;
        }
        *out_data = context;
        return PROVIDER_RESULT_OK;
    }

    static ProviderResult HttpUnmount(void* data)
    {
        HttpProviderContext* context = (HttpProviderContext*)data;
        qeHttpClient::Delete(context->m_Client);
        delete context;
        return PROVIDER_RESULT_OK;
    }

    static void ResetRequest(HttpProviderContext* context, uint32_t offset, uint32_t size, uint32_t store_limit)
    {
        context->m_ExpectedLength = -1;
        context->m_RangeStart = 0;
        context->m_BytesReceived = 0;
        context->m_Status = -1;
        context->m_Buffer.SetSize(0);
        context->m_Flags = 0;
        context->m_ContentRangeFirst = -1;
        context->m_ContentRangeLast = -1;
        context->m_DocumentSize = -1;
        context->m_RangeOffset = offset;
        context->m_RangeSize = size;
        context->m_StoreLimit = store_limit;
        if (offset != NO_RANGE && size != NO_RANGE)
            context->m_Flags |= HTTP_FLAG_RANGE;
    }

    // The first byte of the document that the body of a successful GET
    // holds, or -1 (logged) when the body cannot be trusted to hold the
    // requested bytes. A 206 must start exactly at the requested offset; a
    // 200 is the whole file from its first byte (a server that ignores
    // "Range" answers so); a cached replay starts where its stored range does.
    static int64_t GetBodyStart(HttpProviderContext* context, const char* encoded_path)
    {
        bool range = (context->m_Flags & HTTP_FLAG_RANGE) != 0;
        uint32_t offset = range ? context->m_RangeOffset : 0;
        int64_t first = context->m_ContentRangeFirst;
        int64_t last = context->m_ContentRangeLast;
        int64_t document = context->m_DocumentSize;
        bool have_range = context->m_Status == 304 ? first >= 0 : (context->m_Flags & HTTP_FLAG_CONTENT_RANGE) != 0;
        // An empty replay (an empty file) has nothing to place.
        if (context->m_Status == 304 && context->m_BytesReceived == 0)
            return offset;

        if (context->m_Status == 206 && !have_range)
        {
            qeLogError("Partial content without a readable Content-Range for resource %s", encoded_path);
            return -1;
        }
        if (have_range && (context->m_Status == 206 || context->m_Status == 304))
        {
            if (last < first || (document >= 0 && last >= document))
            {
                qeLogError("Invalid content range %lld-%lld/%lld for resource %s", (long long)first, (long long)last,
                           (long long)document, encoded_path);
                return -1;
            }
            if (context->m_Status == 206 && first != offset)
            {
                qeLogError("Content range of resource %s starts at %lld, not at the requested %u", encoded_path, (long long)first, offset);
                return -1;
            }
            if (first > offset)
            {
                qeLogError("Cached range of resource %s starts at %lld, after the requested %u", encoded_path, (long long)first, offset);
                return -1;
            }
            return first;
        }
        return 0;
    }

    // One HEAD (sizes) or GET (reads) request. offset and size are NO_RANGE
    // for a whole file; buffer_size bounds a whole-file read; out_count is the
    // size for HEAD and the bytes delivered for GET.
    static ProviderResult HttpRequest(HttpProviderContext* context, const char* method, const char* path, uint32_t offset,
                                      uint32_t size, uint8_t* buffer, uint32_t buffer_size, uint32_t* out_count)
    {
        *out_count = 0;
        // A server has no index of path hashes: a lookup by hash alone reads as missing.
        if (!path)
            return PROVIDER_RESULT_NOT_FOUND;
        bool head = strcmp(method, "HEAD") == 0;
        bool range = offset != NO_RANGE && size != NO_RANGE;
        // The body bytes worth keeping: a range may come back inside the
        // whole file, and one byte past a whole-file buffer tells it is too small.
        uint32_t store_limit = head ? 0 : range ? (uint32_t)(((uint64_t)offset + size > UINT32_MAX) ? UINT32_MAX : offset + size)
                                                : (buffer_size == UINT32_MAX ? UINT32_MAX : buffer_size + 1);
        ResetRequest(context, range ? offset : NO_RANGE, range ? size : NO_RANGE, store_limit);
        if (range && size == 0)
            return PROVIDER_RESULT_OK;

        char full_path[HTTP_MAX_PATH];
        char encoded[HTTP_MAX_ENCODED_PATH];
        uint32_t length = GetCanonicalPathFromBase(context->m_Uri.m_Path, path, full_path, sizeof(full_path));
        // A cut path would name another file.
        if (length + 1 >= sizeof(full_path) || qeURI::Encode(full_path, encoded, sizeof(encoded), 0) != qeURI::RESULT_OK)
        {
            qeLogError("Resource path too long for a request: %s", path);
            return PROVIDER_RESULT_NOT_FOUND;
        }

        // The cache key names the file, and the range when there is one. A
        // HEAD gets the file's key too: the client asks the server about the
        // entry under the current key, which must not be another file's.
        char key[HTTP_MAX_CACHE_KEY];
        if (qeHttpClient::GetURI(context->m_Client, encoded, key, sizeof(key)) != qeHttpClient::RESULT_OK)
        {
            qeLogError("Resource address too long: %s", encoded);
            return PROVIDER_RESULT_IO_ERROR;
        }
        if (range)
        {
            size_t used = strlen(key);
            int n = snprintf(key + used, sizeof(key) - used, "=bytes=%u-%u", offset, offset + size - 1);
            if (n < 0 || (size_t)n >= sizeof(key) - used)
            {
                qeLogError("Resource address too long: %s", encoded);
                return PROVIDER_RESULT_IO_ERROR;
            }
        }
        if (qeHttpClient::SetCacheKey(context->m_Client, key) != qeHttpClient::RESULT_OK)
        {
            qeLogError("Resource address too long: %s", encoded);
            return PROVIDER_RESULT_IO_ERROR;
        }

        qeHttpClient::Result result = qeHttpClient::Request(context->m_Client, method, encoded);
        bool acceptable = result == qeHttpClient::RESULT_OK ||
                          (result == qeHttpClient::RESULT_NOT_200_OK && (context->m_Status == 304 || context->m_Status == 206));
        if (!acceptable)
        {
            if (context->m_Status == 404)
                return PROVIDER_RESULT_NOT_FOUND;
            if (result == qeHttpClient::RESULT_NOT_200_OK)
                qeLogWarning("Unexpected http status code: %d", context->m_Status);
            else
                qeLogError("Unexpected http result: %d %s", (int)result, qeHttpClient::ResultToString(result));
            return PROVIDER_RESULT_IO_ERROR;
        }

        if (head)
        {
            // Without a length the server has not told the size; reporting
            // one would make callers size buffers by a made-up number.
            if (context->m_ExpectedLength < 0)
            {
                qeLogError("No Content-Length in the answer about resource %s", encoded);
                return PROVIDER_RESULT_IO_ERROR;
            }
            *out_count = (uint32_t)context->m_ExpectedLength;
            return PROVIDER_RESULT_OK;
        }

        if (context->m_Flags & HTTP_FLAG_OVERFLOW)
        {
            qeLogError("Response for resource %s is too large", encoded);
            return PROVIDER_RESULT_IO_ERROR;
        }
        if (context->m_Status != 304 && context->m_ExpectedLength >= 0 && (uint32_t)context->m_ExpectedLength != context->m_BytesReceived)
        {
            qeLogError("Expected content length differs from actually streamed for resource %s (%d != %d)", encoded,
                       context->m_ExpectedLength, (int32_t)context->m_BytesReceived);
        }
        if (!range && context->m_BytesReceived > buffer_size)
        {
            qeLogError("Cannot write to buffer of size %u. Content has length %u", buffer_size, context->m_BytesReceived);
            return PROVIDER_RESULT_IO_ERROR;
        }
        // Callers size a whole-file buffer by an earlier size request. A
        // shorter body (the file changed on the server, or a cached answer
        // without data) would leave the tail of the buffer holding whatever
        // was there before.
        if (!range && context->m_BytesReceived < buffer_size)
        {
            qeLogError("Resource %s has %u bytes, %u expected", encoded, context->m_BytesReceived, buffer_size);
            return PROVIDER_RESULT_IO_ERROR;
        }

        int64_t start = GetBodyStart(context, encoded);
        if (start < 0)
            return PROVIDER_RESULT_IO_ERROR;
        // The body holds the document's bytes [start, start + stored); the
        // caller asked for [offset, offset + size).
        uint32_t skip = range ? (uint32_t)(offset - start) : 0;
        uint32_t stored = context->m_Buffer.Size();
        uint32_t available = skip < stored ? stored - skip : 0;
        uint32_t wanted = range ? size : buffer_size;
        uint32_t count = wanted < available ? wanted : available;
        if (count > 0)
            memcpy(buffer, context->m_Buffer.Begin() + skip, count);
        *out_count = count;
        return PROVIDER_RESULT_OK;
    }

    static ProviderResult HttpGetFileSize(void* data, uint64_t path_hash, const char* path, uint32_t* out_size)
    {
        return HttpRequest((HttpProviderContext*)data, "HEAD", path, NO_RANGE, NO_RANGE, 0, 0, out_size);
    }

    static ProviderResult HttpReadFile(void* data, uint64_t path_hash, const char* path, uint8_t* buffer, uint32_t buffer_size)
    {
        uint32_t count = 0;
        return HttpRequest((HttpProviderContext*)data, "GET", path, NO_RANGE, NO_RANGE, buffer, buffer_size, &count);
    }

    static ProviderResult HttpReadFilePartial(void* data, uint64_t path_hash, const char* path, uint32_t offset, uint32_t size,
                                              uint8_t* buffer, uint32_t* out_bytes_read)
    {
        // The last byte of a range must be addressable: clip the range at 4 GiB.
        if (size > 0 && (uint64_t)offset + size - 1 > UINT32_MAX - 1u)
            size = UINT32_MAX - offset;
        return HttpRequest((HttpProviderContext*)data, "GET", path, offset, size, buffer, 0, out_bytes_read);
    }

    void SetupHttpProviderType(ProviderType* type)
    {
        type->m_CanMount = HttpCanMount;
        type->m_Mount = HttpMount;
        type->m_Unmount = HttpUnmount;
        type->m_GetFileSize = HttpGetFileSize;
        type->m_ReadFile = HttpReadFile;
        type->m_ReadFilePartial = HttpReadFilePartial;
    }

    QE_REGISTER_PROVIDER_TYPE(g_HttpProviderType, "http", SetupHttpProviderType, InitializeHttpProvider, FinalizeHttpProvider)
}
