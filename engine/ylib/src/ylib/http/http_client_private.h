#pragma once
// The HTTP client's records and the response reader's steps, shared by the
// client, its tests and the response parser's fuzz target.
#include <qesdk/ylib/http_client.h>
#include <qesdk/ylib/connection_pool.h>
#include <qesdk/ylib/http_cache.h>
#include <qesdk/ylib/socket.h>
#include <qesdk/ylib/ssl_socket.h>

#include "ylib/uri.h"

namespace qeHttpClient
{
    const uint32_t BUFFER_SIZE        = 65536;   // receive buffer; one more byte holds a terminating 0
    const uint32_t MAX_CACHE_KEY      = 2124;
    const uint32_t MAX_ETAG           = 64;
    const uint32_t MAX_MAX_AGE        = 2592000; // 30 days
    const uint32_t MAX_CHUNK_PIECE    = 16384;   // request bodies go out in chunks of at most this size
    const uint32_t MAX_HEADER_LINE    = 8096;    // WriteHeader's formatted line
    const uint32_t MAX_PREMATURE_CLOSES = 32;    // retries of a reused connection the server had closed

    enum ClientFlags
    {
        CLIENT_FLAG_IGNORE_CACHE = 1,
        CLIENT_FLAG_CHUNKED      = 2,
    };

    enum ResponseFlags
    {
        RESPONSE_FLAG_CHUNKED = 1,
        RESPONSE_FLAG_CLOSE   = 2,
        RESPONSE_FLAG_REFUSED = 4,   // WriteHeader refused a header: the request must not go out
    };

    struct Client
    {
        qeURI::Parts          m_URI;
        qeURI::Parts          m_ProxyURI;
        char                  m_CacheKey[MAX_CACHE_KEY];
        int32_t               m_SocketResult;
        void*                 m_Userdata;
        ContentCallback       m_HttpContent;
        HeaderCallback        m_HttpHeader;
        ContentLengthCallback m_HttpSendContentLength;
        WriteContentCallback  m_HttpWrite;
        WriteHeadersCallback  m_HttpWriteHeaders;
        int32_t               m_MaxGetRetries;
        int32_t               m_RequestTimeout;
        uint64_t              m_RequestStart;
        Statistics            m_Statistics;
        qeHttpCache::Cache*   m_HttpCache;
        uint8_t               m_Secure;
        uint8_t               m_Delivered;    // this request handed a header or body bytes to the callbacks
        uint16_t              m_Flags;
        int32_t*              m_CancelFlag;
        char                  m_Buffer[BUFFER_SIZE + 1];
    };

    // One attempt's response. Once the header block is parsed:
    // 0 <= m_ContentOffset <= m_TotalReceived <= BUFFER_SIZE, and the byte
    // after the received data is 0.
    struct Response
    {
        Client*                       m_Client;
        int32_t                       m_Major;
        int32_t                       m_Minor;
        uint32_t                      m_Status;
        int32_t                       m_ContentOffset;
        int32_t                       m_TotalReceived;
        int32_t                       m_ContentLength;
        int32_t                       m_RangeStart;
        int32_t                       m_RangeEnd;
        int32_t                       m_DocumentSize;
        char                          m_ETag[MAX_ETAG];
        uint32_t                      m_Flags;
        uint32_t                      m_MaxAge;
        qeHttpCache::HCacheWriter     m_CacheWriter;
        qeConnectionPool::HPool       m_Pool;
        qeConnectionPool::HConnection m_Connection;
        qeSocket::Socket              m_Socket;
        qeSSLSocket::Socket           m_SSLSocket;
    };

    // Clears the response to its state before an attempt.
    void   ResetResponse(Client* client, Response* response);

    // Sends the request and reads the whole response over response->m_Socket
    // (or m_SSLSocket); leaves RESPONSE_FLAG_CLOSE set when the connection
    // must not be reused.
    Result DoRequest(Response* response, const char* path, const char* method);

    // Parses the header block held in buffer (0-terminated): 0 parsed, 1 more
    // bytes needed, -1 malformed.
    int32_t ParseHeader(char* buffer, Response* response, bool end_of_stream);

    // Reads a decimal or hexadecimal size that must fit in int32 (blanks may
    // surround it; for chunk sizes a ';' extension may follow). -1 when the
    // text is anything else.
    int32_t ParseDecimalSize(const char* text, const char* end);
    int32_t ParseChunkSize(const char* text, const char* end);
}
