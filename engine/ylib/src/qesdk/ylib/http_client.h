#pragma once
// An HTTP/1.1 client for one host, optionally through one proxy (a CONNECT
// tunnel). Requests run one at a time on the calling thread over connections
// of the process-wide connection pool (plain TCP, or TLS for "https" and
// "wss"); responses reach the caller through callbacks. GETs consult and fill
// the on-disk HTTP cache when the client has one: fresh entries are served
// without asking the server, and a 304 answer replays the stored body.
//
// Request texts are checked before anything is sent: a method, path, header
// name or header value holding CR or LF is refused, so caller-supplied text
// can never start another header or request.
#include <stdint.h>

namespace qeURI
{
    struct Parts;
}

namespace qeHttpCache
{
    struct Cache;
}

namespace qeHttpClient
{
    struct Client;
    typedef Client* HClient;
    struct Response;

    enum Result : int32_t
    {
        RESULT_OK                            = 0,      // status 200 or 206, or a proxy tunnel opened
        RESULT_NOT_200_OK                    = 1,      // any other status, 304 answered from the cache included
        RESULT_SOCKET_ERROR                  = -1,     // connecting, sending or receiving failed (see GetLastSocketResult)
        RESULT_HTTP_HEADERS_ERROR            = -2,     // header block or chunk framing did not parse, or did not fit
        RESULT_INVALID_RESPONSE              = -3,     // bad 304, or bytes left over after the response
        RESULT_PARTIAL_CONTENT               = -4,     // the connection ended inside the announced body
        RESULT_UNSUPPORTED_TRANSFER_ENCODING = -5,
        RESULT_INVAL_ERROR                   = -6,     // bad option, or request text holding CR or LF
        RESULT_UNEXPECTED_EOF                = -7,     // the connection ended inside the header block
        RESULT_IO_ERROR                      = -8,     // cache file unreadable, or ETag mismatch on 304
        RESULT_HANDSHAKE_FAILED              = -9,
        RESULT_INVAL                         = -10,    // a text did not fit
        RESULT_ABORTED                       = -11,    // a write callback stopped the request
        RESULT_UNKNOWN                       = -1000,  // every retry of a reused connection failed
    };

    enum Option : int32_t
    {
        OPTION_MAX_GET_RETRIES           = 0,   // GET attempts, at least 1
        OPTION_REQUEST_TIMEOUT           = 1,   // microseconds, 0 none
        OPTION_REQUEST_IGNORE_CACHE      = 2,   // non-zero: never read or fill the cache
        OPTION_REQUEST_CHUNKED_TRANSFER  = 3,   // non-zero: large bodies over TLS go out chunked
    };

    struct Statistics
    {
        int32_t m_Responses;          // attempts made over a connection
        int32_t m_CachedFromServer;   // 304 responses answered from the cache
        int32_t m_DirectFromCache;    // GETs served from the cache without a request
        int32_t m_Reconnections;      // connection retries of either kind
    };

    // Callbacks. The response is the running attempt's; Write and WriteHeader take it.
    // Content: a call with no data and size 0 before the body starts (again on every
    // retry: start over), then the body in pieces, then for framed bodies one call
    // with 0 bytes at the end. Method is null except where documented.
    typedef void (*ContentCallback)(Response* response, void* user_data, int32_t status, const void* data, uint32_t data_size,
                                    int32_t content_length, int32_t range_start, int32_t range_end, int32_t document_size,
                                    const char* method);
    typedef int32_t (*HeaderCallback)(Response* response, void* user_data, int32_t status, const char* name, const char* value);
    typedef uint32_t (*ContentLengthCallback)(Response* response, void* user_data);
    typedef int32_t (*WriteContentCallback)(Response* response, uint32_t offset, uint32_t length, void* user_data); // non-zero stops the request
    typedef int32_t (*WriteHeadersCallback)(Response* response, void* user_data);                                   // non-zero stops the request

    struct NewParams
    {
        void*                 m_Userdata;
        ContentCallback       m_HttpContent;
        HeaderCallback        m_HttpHeader;
        ContentLengthCallback m_HttpSendContentLength;
        WriteContentCallback  m_HttpWrite;
        WriteHeadersCallback  m_HttpWriteHeaders;
        qeHttpCache::Cache*   m_HttpCache;          // null: the client never uses a cache
        uint32_t              m_MaxGetRetries;      // GET attempts (1)
        uint32_t              m_RequestTimeout;     // microseconds (0 none); also bounds the host look-up of New
    };

    // Clients
    void        InitNewParams(NewParams* params);                                        // defaults: content callback that does nothing, no cache, 1 attempt, no timeout (user data untouched)
    HClient     New(const NewParams* params, const qeURI::Parts* uri, int32_t* cancel_flag = 0,
                    const qeURI::Parts* proxy_uri = 0);                                  // null when the host name does not resolve
    void        Delete(HClient client);                                                  // not while one of its requests runs
    Result      SetOption(HClient client, Option option, int64_t value);                 // INVAL_ERROR for an unknown option or attempts below 1
    int32_t     GetLastSocketResult(HClient client);                                     // qeSocket::Result of the last failed socket operation
    Result      GetURI(HClient client, const char* path, char* buffer, uint32_t size);   // "scheme://host:port/path"; INVAL when cut
    Result      SetCacheKey(HClient client, const char* key);                            // INVAL when it needs 2124 bytes or more
    void        GetStatistics(HClient client, Statistics* statistics);                   // copies the counters
    qeHttpCache::Cache* GetHttpCache(HClient client);                                    // the client's cache (may be null)

    // Requests (the path goes into the request line unchanged: callers percent-encode)
    Result      Request(HClient client, const char* method, const char* path);           // "GET" as Get, any other method one attempt
    Result      Get(HClient client, const char* path);                                   // cache first, then up to the GET attempts
    Result      Post(HClient client, const char* path);                                  // Request with "POST"

    // Inside the write callbacks
    Result      Write(Response* response, const void* data, int32_t length);             // body bytes; SOCKET_ERROR after any socket failure
    Result      WriteHeader(Response* response, const char* name, const char* value);    // one "name: value" line; INVAL_ERROR (and the request fails) for CR or LF

    // The process-wide connection pool
    uint32_t    ShutdownConnectionPool();                                                // breaks connections in use, refuses new ones; the number in use (0 without a pool)
    void        ReopenConnectionPool();                                                  // closes idle connections and accepts new ones
    uint32_t    GetNumPoolConnections();                                                 // in-use connections that still hold a socket

    const char* ResultToString(Result result);                                           // "OK", "NOT_200_OK", ...; "RESULT_UNDEFINED" (logged) otherwise
}
