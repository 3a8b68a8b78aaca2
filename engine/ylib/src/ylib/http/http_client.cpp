// The HTTP/1.1 client: requests over pooled connections, response reading
// (status line, header block, length-framed, chunked and read-to-close
// bodies), the cache's direct answers and 304 replays, and connection retries.
#include "ylib/http/http_client_private.h"

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/mutex.h>
#include <qesdk/ylib/time.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace qeHttpClient
{
    // ------------------------------------------------------------ pool slot

    // One pool for the whole process. The mutex exists before main runs; the
    // exit-time function deletes the pool under it and then the mutex.
    static qeMutex::Mutex          g_PoolMutex = 0;
    // Guarded by g_PoolMutex. It is null until the first GetPool call creates the pool, and null
    // again once the exit handler has deleted it, so readers have to cope with both states.
    static qeConnectionPool::HPool g_Pool = 0;

    static void DeletePoolAtExit()
    {
        qeMutex::Lock(g_PoolMutex);
        if (g_Pool)
            qeConnectionPool::Delete(g_Pool);
        // Clearing the handle while the lock is still held means a thread that gets the mutex next
        // sees no pool instead of a deleted one.
        g_Pool = 0;
        qeMutex::Unlock(g_PoolMutex);
        // The mutex has to be unlocked before it is destroyed. From here on a request would lock a
        // destroyed or null mutex, so threads that use the client must have finished before the
        // exit handlers run.
        qeMutex::Destroy(g_PoolMutex);
        g_PoolMutex = 0;
    }

    // The constructor of this static object is what creates the mutex before main. The order of
    // static construction between translation units is not fixed, so a request made from another
    // unit's static constructor could find the mutex handle still 0.
    static struct PoolSlotInit
    {
        PoolSlotInit()
        {
            g_PoolMutex = qeMutex::Create();
            atexit(DeletePoolAtExit);
        }
    } g_PoolSlotInit;

    // Creates the pool lazily. The check and the creation happen under one lock, so two threads
    // arriving together get the same pool. The lock covers only the handle; calls made on the
    // returned pool run without this mutex.
    static qeConnectionPool::HPool GetPool()
    {
        qeMutex::ScopedLock lock(g_PoolMutex);
        if (!g_Pool)
        {
            qeConnectionPool::Params params;
            params.m_MaxConnections = 32;
            params.m_MaxKeepAlive = 10;
            qeConnectionPool::Result r = qeConnectionPool::New(&params, &g_Pool);
            QE_ASSERT(r == qeConnectionPool::RESULT_OK);
            (void)r;
        }
        return g_Pool;
    }

    // Reads the slot directly instead of calling GetPool, so shutting down a process that made no
    // request does not create a pool just to close it; it reports 0 then.
    uint32_t ShutdownConnectionPool()
    {
        qeConnectionPool::HPool pool;
        {
            // The lock is held just long enough to copy the handle. The shutdown itself runs
            // outside it, so other threads entering GetPool are not held up meanwhile.
            qeMutex::ScopedLock lock(g_PoolMutex);
            pool = g_Pool;
        }
        if (!pool)
            return 0;
        return qeConnectionPool::Shutdown(pool, qeSocket::SHUTDOWNTYPE_READWRITE);
    }

    void ReopenConnectionPool()
    {
        // Unlike the shutdown, this goes through GetPool and therefore creates the pool if there
        // is none yet. GetNumPoolConnections has the same side effect.
        qeConnectionPool::Reopen(GetPool());
    }

    uint32_t GetNumPoolConnections()
    {
        qeConnectionPool::Stats stats;
        qeConnectionPool::GetStats(GetPool(), &stats);
        return stats.m_InUseAndValid;
    }

    // -------------------------------------------------------------- helpers

    static bool HasTimedOut(const Client* client)
    {
        // A time-out of 0 means no limit, which is also what InitNewParams sets.
        if (client->m_RequestTimeout <= 0)
            return false;
        // Both times are cut to 32 bits and subtracted unsigned, so a wrap of the low word between
        // them does no harm: a start of 0xFFFFFF00 and a present time of 0x00000100 give 0x200,
        // which is 512 microseconds.
        int32_t elapsed = (int32_t)((uint32_t)qeTime::GetMonotonicMicros() - (uint32_t)client->m_RequestStart);
        return elapsed >= client->m_RequestTimeout;
    }

    // The cancel flag is the service's: its other threads set it while this one runs.
    static bool ShouldStop(const Client* client)
    {
        // The flag pointer is optional. A relaxed load is enough because just the flag's own value
        // matters here; no other data is read on the strength of it.
        return (client->m_CancelFlag && __atomic_load_n(client->m_CancelFlag, __ATOMIC_RELAXED) != 0) || HasTimedOut(client);
    }

    static bool UsesCache(const Client* client)
    {
        // Without a key every path of the client would share one entry.
        return client->m_HttpCache && !(client->m_Flags & CLIENT_FLAG_IGNORE_CACHE) && client->m_CacheKey[0] != 0;
    }

    static bool HasLineBreak(const char* text)
    {
        // Either character alone counts, not just the pair, since some receivers also take a bare
        // line feed as the end of a line.
        return strpbrk(text, "\r\n") != 0;
    }

    // Moves the unread bytes, from m_ContentOffset up to m_TotalReceived, to the front of the
    // client's buffer and ends them with a 0. With an offset of 40 and 100 bytes received, 60
    // bytes move to the front, the offset becomes 0 and the total 60. The body readers rely on
    // this to find the next unread byte at buffer[0].
    static void CompactBuffer(Response* response)
    {
        char* buffer = response->m_Client->m_Buffer;
        int32_t left = response->m_TotalReceived - response->m_ContentOffset;
        // The two ranges can overlap, which memmove allows and memcpy does not.
        if (left > 0 && response->m_ContentOffset > 0)
            memmove(buffer, buffer + response->m_ContentOffset, (size_t)left);
        response->m_TotalReceived = left;
        response->m_ContentOffset = 0;
        buffer[left] = 0;
    }

    // Sends every byte; a send time-out only means "try again", and a cancel
    // or a passed request time-out ends the sending as WOULDBLOCK.
    static qeSocket::Result SendAll(Response* response, const void* data, int32_t length)
    {
        const char* bytes = (const char*)data;
        int32_t total = 0;
        // One send may take fewer bytes than offered, so the loop goes on from the running total.
        // A length of 0 sends nothing and succeeds.
        while (total < length)
        {
            int32_t sent = 0;
            qeSocket::Result r;
            if (response->m_SSLSocket)
                r = qeSSLSocket::Send(response->m_SSLSocket, bytes + total, length - total, &sent);
            else
                r = qeSocket::Send(response->m_Socket, bytes + total, length - total, &sent);
            if (r == qeSocket::RESULT_OK)
                total += sent;
            else if (r != qeSocket::RESULT_TRY_AGAIN && r != qeSocket::RESULT_WOULDBLOCK)
                return r;
            // The stop check is skipped once the last byte is out: data that went out completely
            // is reported as sent even if a cancel arrived meanwhile.
            if (total < length && ShouldStop(response->m_Client))
                return qeSocket::RESULT_WOULDBLOCK;
        }
        return qeSocket::RESULT_OK;
    }

    static Result SendBytes(Response* response, const void* data, int32_t length)
    {
        qeSocket::Result r = SendAll(response, data, length);
        if (r != qeSocket::RESULT_OK)
        {
            // The cause is kept in the client because Result has a single code for socket
            // failures. GetLastSocketResult reads it, Write refuses further data while it is set,
            // and SendRequest checks it after each write callback, whatever that callback
            // returned.
            response->m_Client->m_SocketResult = r;
            return RESULT_SOCKET_ERROR;
        }
        return RESULT_OK;
    }

    static Result SendText(Response* response, const char* text)
    {
        return SendBytes(response, text, (int32_t)strlen(text));
    }

    // Receives at most `room` bytes at `dst` (which has one more byte for the
    // terminating 0). Time-outs of the 500 ms socket wait are retried until
    // data, the end of the stream, an error, a cancel or the request time-out.
    static qeSocket::Result ReceiveSome(Response* response, char* dst, int32_t room, int32_t* received)
    {
        *received = 0;
        for (;;)
        {
            int32_t n = 0;
            qeSocket::Result r;
            if (response->m_SSLSocket)
                r = qeSSLSocket::Receive(response->m_SSLSocket, dst, room + 1, &n);
            else
                r = qeSocket::Receive(response->m_Socket, dst, room, &n);
            // Both codes mean that the wait ran out without data. Folding them into one leaves
            // WOULDBLOCK with a single meaning for callers of this function: the request was
            // cancelled or ran out of time.
            if (r == qeSocket::RESULT_WOULDBLOCK)
                r = qeSocket::RESULT_TRY_AGAIN;
            // This check comes before the result is looked at, so a cancel or time-out wins even
            // over data that arrived in the same wait; those bytes are not reported to the caller.
            if (ShouldStop(response->m_Client))
                return qeSocket::RESULT_WOULDBLOCK;
            if (r == qeSocket::RESULT_TRY_AGAIN)
                continue;
            if (r == qeSocket::RESULT_OK)
            {
                // Success with n equal to 0 is the end of the stream. Callers test for that
                // separately from the socket errors.
                dst[n] = 0;
                *received = n;
            }
            return r;
        }
    }

    // ------------------------------------------------------- number parsing

    static bool IsBlank(char c)
    {
        return c == ' ' || c == '\t';
    }

    static int DigitValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        // A value above both bases, so a character that is no digit fails the same "digit >= base"
        // test in ParseSize that rejects the letters a to f in a decimal number.
        return 99;
    }

    // Blank-trimmed non-negative number in `base` (10 or 16) that fits an
    // int32_t; -1 when empty, malformed or too large.
    static int32_t ParseSize(const char* text, const char* end, int base)
    {
        while (text < end && IsBlank(*text))
            ++text;
        while (end > text && IsBlank(end[-1]))
            --end;
        if (text == end)
            return -1;
        int64_t value = 0;
        // In base 16, "1A" gives 1 and then 1 * 16 + 10 = 26. A sign or a blank between digits has
        // the digit value 99 and makes the whole text malformed, so "-5" and "1 2" both give -1.
        for (; text < end; ++text)
        {
            int digit = DigitValue(*text);
            if (digit >= base)
                return -1;
            value = value * base + digit;
            // Checked after each digit: the value before the step is at most 0x7FFFFFFF, so one
            // multiplication by 16 plus a digit stays far inside 64 bits and a long digit string
            // cannot overflow.
            if (value > 0x7FFFFFFF)
                return -1;
        }
        return (int32_t)value;
    }

    int32_t ParseDecimalSize(const char* text, const char* end)
    {
        return ParseSize(text, end, 10);
    }

    int32_t ParseChunkSize(const char* text, const char* end)
    {
        // Chunk extensions (";name=value") carry nothing we use.
        const char* semicolon = (const char*)memchr(text, ';', (size_t)(end - text));
        // For "1a;name=value" the number ends at the semicolon and "1a" gives 26. Blanks before
        // the semicolon are trimmed by ParseSize.
        return ParseSize(text, semicolon ? semicolon : end, 16);
    }

    // Reads up to 9 decimal digits; the position after them, or null.
    static const char* ReadSmallNumber(const char* text, int32_t* value)
    {
        int32_t v = 0;
        int digits = 0;
        while (*text >= '0' && *text <= '9')
        {
            // Nine digits reach at most 999999999, which fits an int32_t, so no overflow test is
            // needed. A tenth digit fails the whole number instead of cutting it, and on failure
            // the caller's value is left untouched.
            if (++digits > 9)
                return 0;
            v = v * 10 + (*text - '0');
            ++text;
        }
        if (digits == 0)
            return 0;
        *value = v;
        return text;
    }

    // "bytes first-last/size"; anything else leaves the range unknown.
    static void ParseContentRange(Response* response, const char* value)
    {
        if (strncasecmp(value, "bytes", 5) != 0)
            return;
        const char* p = value + 5;
        while (IsBlank(*p))
            ++p;
        int32_t first, last, size;
        if (!(p = ReadSmallNumber(p, &first)) || *p++ != '-')
            return;
        if (!(p = ReadSmallNumber(p, &last)) || *p++ != '/')
            return;
        if (!(p = ReadSmallNumber(p, &size)))
            return;
        // The three fields are stored together after the whole value was read, so a half-parsed
        // range leaves them all as they were, normally at the -1 from ResetResponse. DoRequest
        // then derives them from the Content-Length.
        response->m_RangeStart = first;
        response->m_RangeEnd = last;
        response->m_DocumentSize = size;
    }

    // Finds the directive anywhere in the header value, so "public, max-age=3600" gives 3600. A
    // missing, negative or digitless age gives 0, and a larger one is capped at MAX_MAX_AGE.
    static uint32_t ParseMaxAge(const char* value)
    {
        const char* p = strstr(value, "max-age=");
        if (!p)
            return 0;
        p += 8;
        bool negative = *p == '-';
        if (*p == '-' || *p == '+')
            ++p;
        uint64_t v = 0;
        bool any = false;
        while (*p >= '0' && *p <= '9')
        {
            any = true;
            // Once the value has passed the cap further digits are skipped over without being
            // added, so a long run of digits cannot overflow v.
            if (v <= MAX_MAX_AGE)
                v = v * 10 + (uint64_t)(*p - '0');
            ++p;
        }
        if (!any || negative)
            return 0;
        return v > MAX_MAX_AGE ? MAX_MAX_AGE : (uint32_t)v;
    }

    // ------------------------------------------------------ header parsing

    // False when the header makes the response unreadable.
    static bool HandleHeader(Response* response, const char* name, const char* value)
    {
        // The headers that steer the exchange are picked out here and stored in the response; the
        // rest just go to the callback. A repeated header overwrites the earlier value, apart from
        // the two flags, which stay set once seen.
        if (strcasecmp(name, "Content-Length") == 0)
        {
            int32_t length = ParseDecimalSize(value, value + strlen(value));
            if (length < 0)
            {
                // Without a readable length the end of the body is unknown, so the response is
                // given up instead of being treated as one without a length.
                qeLogError("Invalid Content-Length: '%s'", value);
                return false;
            }
            response->m_ContentLength = length;
        }
        else if (strcasecmp(name, "Content-Range") == 0)
        {
            ParseContentRange(response, value);
        }
        else if (strcasecmp(name, "Transfer-Encoding") == 0)
        {
            if (strcasecmp(value, "chunked") == 0)
                response->m_Flags |= RESPONSE_FLAG_CHUNKED;
        }
        else if (strcasecmp(name, "Connection") == 0)
        {
            if (strcasecmp(value, "close") == 0)
                response->m_Flags |= RESPONSE_FLAG_CLOSE;
        }
        else if (strcasecmp(name, "ETag") == 0)
        {
            snprintf(response->m_ETag, sizeof(response->m_ETag), "%s", value);
        }
        else if (strcasecmp(name, "Cache-Control") == 0)
        {
            response->m_MaxAge = ParseMaxAge(value);
        }

        Client* client = response->m_Client;
        // The callback also sees the headers handled above. Setting m_Delivered first rules out a
        // restart of the request from here on, because a second response would hand the receiver
        // its headers twice.
        if (client->m_HttpHeader)
        {
            client->m_Delivered = 1;
            client->m_HttpHeader(response, client->m_Userdata, (int32_t)response->m_Status, name, value);
        }
        return true;
    }

    // Returns 0 when the header block is complete and parsed, 1 when more bytes are needed, and -1
    // when it is malformed. ReceiveHeaders calls it again on the grown buffer after each receive,
    // so a call that returns 1 must leave the buffer as it was and call no header callback. That
    // is why the headers are walked only after the end of the block has been found.
    int32_t ParseHeader(char* buffer, Response* response, bool end_of_stream)
    {
        int32_t total = response->m_TotalReceived;
        char* data_end = buffer + total;
        char* first_line_end = (char*)memmem(buffer, (size_t)total, "\r\n", 2);
        if (!first_line_end)
            return 1;
        // This search must run before the 0 is written over the first line end. In a response
        // without headers, "HTTP/1.1 200 OK" followed by two line ends, the block end starts at
        // that same '\r' and would no longer be found.
        char* block_end = (char*)memmem(buffer, (size_t)total, "\r\n\r\n", 4);

        // Status line "HTTP/major.minor status reason".
        int32_t major = 0, minor = 0, status = 0;
        *first_line_end = 0;
        // The 0 just written stops the number reads and the blank skipping at the end of the
        // status line, so they cannot run on into the headers.
        const char* p = buffer;
        bool ok = strncmp(p, "HTTP/", 5) == 0;
        if (ok)
            ok = (p = ReadSmallNumber(p + 5, &major)) != 0 && *p == '.';
        if (ok)
            ok = (p = ReadSmallNumber(p + 1, &minor)) != 0 && *p == ' ';
        if (ok)
        {
            while (*p == ' ')
                ++p;
            ok = (p = ReadSmallNumber(p, &status)) != 0;
        }
        // Reached also when a complete first line is not a status line. More bytes cannot repair
        // it, so the answer is -1 at once, without waiting for the end of the block.
        if (!ok)
        {
            *first_line_end = '\r';
            return -1;
        }

        char* body_start;
        char* headers_end;
        if (block_end)
        {
            body_start = block_end + 4;
            headers_end = block_end;
        }
        else if (end_of_stream && status == 204)
        {
            // A 204 has no body, so a server that closes right after the headers, without the
            // empty line, is still accepted. The bytes held then count as headers and the body
            // starts, empty, at the end of the data.
            body_start = data_end;
            headers_end = data_end;
        }
        else
        {
            *first_line_end = '\r';
            return 1;
        }

        // A reason phrase may be empty, but its separating blank must be there.
        if (*p != ' ')
            return -1;
        // Header names and values are texts: a 0 byte inside the block is malformed.
        if (memchr(buffer, 0, (size_t)(first_line_end - buffer)) != 0 ||
            (headers_end > first_line_end + 2 && memchr(first_line_end + 2, 0, (size_t)(headers_end - first_line_end - 2)) != 0))
            return -1;

        response->m_Major = major;
        response->m_Minor = minor;
        response->m_Status = (uint32_t)status;
        // Connections persist by default only from HTTP/1.1 on. A response of version 1.0
        // therefore marks its connection to be closed instead of returned to the pool.
        if (major < 1 || (major == 1 && minor < 1))
            response->m_Flags |= RESPONSE_FLAG_CLOSE;

        char* line = first_line_end + 2;
        // In a response without headers the line start already lies beyond headers_end, so the
        // loop does not run.
        while (line < headers_end)
        {
            char* line_end = (char*)memmem(line, (size_t)(headers_end - line), "\r\n", 2);
            if (!line_end)
                line_end = headers_end;
            if (line_end > line)
            {
                // The terminator turns the line into a text for strchr and the callback. In the
                // 204 case above line_end can be the end of the data itself; that position is
                // writable because the buffer keeps one byte beyond BUFFER_SIZE for a final 0.
                char saved = *line_end;
                *line_end = 0;
                char* colon = strchr(line, ':');
                if (!colon)
                {
                    qeLogError("HTTP header line without ':'");
                    return -1;
                }
                *colon = 0;
                char* value = colon + 1;
                while (IsBlank(*value))
                    ++value;
                if (!HandleHeader(response, line, value))
                    return -1;
                *colon = ':';
                *line_end = saved;
            }
            // After a last line that ends at headers_end this steps beyond it, which ends the
            // loop.
            line = line_end + 2;
        }

        // Body bytes that came along with the headers stay in the buffer, between this offset and
        // m_TotalReceived. Transfer and HandleChunked consume them before they receive more.
        response->m_ContentOffset = (int32_t)(body_start - buffer);
        return 0;
    }

    // Collects the header block at the front of the client's buffer, parsing again after each
    // receive. The block has to fit into BUFFER_SIZE; a longer one ends the loop and is an error.
    static Result ReceiveHeaders(Response* response)
    {
        Client* client = response->m_Client;
        char* buffer = client->m_Buffer;
        response->m_TotalReceived = 0;
        buffer[0] = 0;
        while (response->m_TotalReceived < (int32_t)BUFFER_SIZE)
        {
            int32_t n = 0;
            qeSocket::Result r = ReceiveSome(response, buffer + response->m_TotalReceived,
                                             (int32_t)BUFFER_SIZE - response->m_TotalReceived, &n);
            if (r != qeSocket::RESULT_OK)
            {
                client->m_SocketResult = r;
                return RESULT_SOCKET_ERROR;
            }
            response->m_TotalReceived += n;
            buffer[response->m_TotalReceived] = 0;
            // The end of the stream is passed on to the parser before it is treated as a failure,
            // since a 204 without its empty line becomes complete exactly then.
            int32_t parsed = ParseHeader(buffer, response, n == 0);
            if (parsed == 0)
                return RESULT_OK;
            if (parsed < 0)
                return RESULT_HTTP_HEADERS_ERROR;
            if (n == 0)
            {
                qeLogWarning("Unexpected eof for socket connection.");
                return RESULT_UNEXPECTED_EOF;
            }
        }
        qeLogError("HTTP header block larger than %u bytes", BUFFER_SIZE);
        return RESULT_HTTP_HEADERS_ERROR;
    }

    // --------------------------------------------------------- body reading

    // Hands `count` body bytes (-1: until the connection ends) to the content
    // callback, receiving as needed.
    static Result Transfer(Response* response, int32_t count, bool store, const char* method)
    {
        Client* client = response->m_Client;
        char* buffer = client->m_Buffer;
        int64_t handed = 0;
        for (;;)
        {
            int64_t n = response->m_TotalReceived - response->m_ContentOffset;
            // Bytes beyond the wanted count belong to whatever follows, such as the next chunk's
            // size line, and are held back. With count 10, 4 bytes held and then 9 received, the
            // callback gets 4 and then 6, and 3 stay for the caller.
            if (count >= 0 && n > count - handed)
                n = count - handed;
            const char* data = buffer + response->m_ContentOffset;
            if (n > 0)
                client->m_Delivered = 1;
            // This runs even when n is 0, so an empty body, the last chunk and a HEAD response
            // each produce one call without bytes. The data points into the shared buffer, which
            // the next receive overwrites, so a callback has to copy what it wants to keep.
            client->m_HttpContent(response, client->m_Userdata, (int32_t)response->m_Status, data, (uint32_t)n,
                                  response->m_ContentLength, response->m_RangeStart, response->m_RangeEnd,
                                  response->m_DocumentSize, method);
            if (store && response->m_CacheWriter && n > 0)
                qeHttpCache::Add(client->m_HttpCache, response->m_CacheWriter, data, (uint32_t)n);
            handed += n;
            response->m_ContentOffset += (int32_t)n;
            if (count >= 0 && handed == count)
            {
                CompactBuffer(response);
                return RESULT_OK;
            }

            // At this point the held bytes have been handed over, so the buffer can be refilled
            // from its start.
            response->m_ContentOffset = 0;
            response->m_TotalReceived = 0;
            int32_t received = 0;
            qeSocket::Result r = ReceiveSome(response, buffer, (int32_t)BUFFER_SIZE, &received);
            // A reset is treated like an orderly end. When the body runs to the connection's end
            // that completes it; with a known count it means bytes are missing.
            if ((r == qeSocket::RESULT_OK && received == 0) || r == qeSocket::RESULT_CONNRESET)
                return count < 0 ? RESULT_OK : RESULT_PARTIAL_CONTENT;
            if (r != qeSocket::RESULT_OK)
                return RESULT_SOCKET_ERROR;
            response->m_TotalReceived = received;
        }
    }

    // Receives more bytes after those held; PARTIAL_CONTENT when the
    // connection ends.
    static Result ReceiveMore(Response* response)
    {
        char* buffer = response->m_Client->m_Buffer;
        int32_t received = 0;
        qeSocket::Result r = ReceiveSome(response, buffer + response->m_TotalReceived,
                                         (int32_t)BUFFER_SIZE - response->m_TotalReceived, &received);
        if ((r == qeSocket::RESULT_OK && received == 0) || r == qeSocket::RESULT_CONNRESET)
            return RESULT_PARTIAL_CONTENT;
        if (r != qeSocket::RESULT_OK)
            return RESULT_SOCKET_ERROR;
        response->m_TotalReceived += received;
        buffer[response->m_TotalReceived] = 0;
        return RESULT_OK;
    }

    // Reads size line, data and line end in turn, with the next unread byte at buffer[0] on each
    // pass. For "5", line end, "hello", line end, "0" and two line ends, the first pass reads size
    // 5, sets the offset to 3, hands over 5 bytes and drops the line end. The second reads size 0,
    // makes an empty content call, drops the final line end and leaves nothing in the buffer.
    static Result HandleChunked(Response* response)
    {
        char* buffer = response->m_Client->m_Buffer;
        CompactBuffer(response);
        for (;;)
        {
            char* line_end;
            while (!(line_end = (char*)memmem(buffer, (size_t)response->m_TotalReceived, "\r\n", 2)))
            {
                // A full buffer without a line end cannot take more bytes, so waiting on would not
                // end. Real size lines are a few characters long.
                if (response->m_TotalReceived >= (int32_t)BUFFER_SIZE)
                {
                    qeLogError("HTTP chunk size line does not fit the buffer");
                    return RESULT_HTTP_HEADERS_ERROR;
                }
                Result r = ReceiveMore(response);
                if (r != RESULT_OK)
                    return r;
            }
            int32_t size = ParseChunkSize(buffer, line_end);
            if (size < 0)
            {
                qeLogError("Invalid HTTP chunk size line");
                return RESULT_HTTP_HEADERS_ERROR;
            }
            // Skips the size line with its line end, so that Transfer starts at the chunk's first
            // data byte.
            response->m_ContentOffset = (int32_t)(line_end + 2 - buffer);

            Result r = Transfer(response, size, true, 0);
            if (r != RESULT_OK)
                return r;

            // The line end after the chunk's data. After the last chunk the
            // two bytes are left unexamined: trailers then count as bytes
            // left over.
            while (response->m_TotalReceived < 2)
            {
                r = ReceiveMore(response);
                if (r != RESULT_OK)
                    return r;
            }
            if (size != 0 && (buffer[0] != '\r' || buffer[1] != '\n'))
            {
                qeLogError("HTTP chunk not followed by a line end");
                return RESULT_HTTP_HEADERS_ERROR;
            }
            // Drops the two bytes after the chunk. Anything still held after the last chunk stays
            // counted in m_TotalReceived, and DoRequest reports that as an invalid response.
            response->m_ContentOffset = 2;
            CompactBuffer(response);
            if (size == 0)
                return RESULT_OK;
        }
    }

    static Result HandleResponse(Response* response, const char* method, bool head)
    {
        Client* client = response->m_Client;
        // An opening call with null data and zero sizes tells the receiver that a response starts,
        // before any body bytes. It does not set m_Delivered, since it carries nothing that would
        // have to be taken back.
        client->m_HttpContent(response, client->m_Userdata, (int32_t)response->m_Status, 0, 0, 0, 0, 0, 0, 0);
        // A HEAD or CONNECT response has no body even if it names a Content-Length, so 0 bytes are
        // transferred; waiting for the stated length would stall. The one empty call still passes
        // that length on, together with the method.
        if (head)
            return Transfer(response, 0, false, method);
        if (response->m_Flags & RESPONSE_FLAG_CHUNKED)
            return HandleChunked(response);
        // A Content-Length of -1 goes straight through as the count, which makes Transfer read
        // until the connection ends.
        return Transfer(response, response->m_ContentLength, true, 0);
    }

    // Hands a cached file to the content callback through the receive buffer.
    static void ReplayFile(Client* client, Response* response, FILE* file, uint32_t file_size, uint32_t range_start,
                           uint32_t range_end, uint32_t document_size, int32_t status, const char* method)
    {
        // The read that returns 0 bytes is handed over too, so the receiver gets one final empty
        // call as the end mark, and an empty file produces just that call.
        for (;;)
        {
            size_t n = fread(client->m_Buffer, 1, BUFFER_SIZE, file);
            client->m_Buffer[n] = 0;
            client->m_HttpContent(response, client->m_Userdata, status, client->m_Buffer, (uint32_t)n, (int32_t)file_size,
                                  (int32_t)range_start, (int32_t)range_end, (int32_t)document_size, method);
            if (n == 0)
                return;
        }
    }

    // Answers a 304 from the stored entry. The file is read through the client's buffer, which is
    // why DoRequest drops the received bytes before calling this.
    static Result HandleCached(Response* response, const char* method)
    {
        Client* client = response->m_Client;
        client->m_Statistics.m_CachedFromServer++;
        char etag[MAX_ETAG];
        // The entry may have gone between sending If-None-Match and this answer. There is nothing
        // to replay then; the receiver gets no content call, and DoRequest still ends with
        // NOT_200_OK because of the status.
        if (qeHttpCache::GetETag(client->m_HttpCache, client->m_CacheKey, etag, sizeof(etag)) != qeHttpCache::RESULT_OK)
        {
            qeLogWarning("Got HTTP response NOT MODIFIED (304) but no ETag present. Returning no cached data.");
            return RESULT_OK;
        }
        // The 304 vouches for the ETag it names. If that differs from the stored one, the stored
        // file is not the version the server means and must not be replayed. A 304 without an ETag
        // is taken to match.
        if (response->m_ETag[0] != 0 && strcmp(response->m_ETag, etag) != 0)
        {
            qeLogError("ETag mismatch (%s vs %s)", etag, response->m_ETag);
            return RESULT_IO_ERROR;
        }
        FILE* file = 0;
        uint32_t file_size = 0, range_start = 0, range_end = 0, document_size = 0;
        uint64_t checksum = 0;
        if (qeHttpCache::Get(client->m_HttpCache, client->m_CacheKey, etag, &file, &file_size, &checksum, &range_start,
                             &range_end, &document_size) != qeHttpCache::RESULT_OK)
            return RESULT_IO_ERROR;
        // A HEAD request gets the sizes of the stored file in one call without data, and the file
        // is not read.
        if (strcmp(method, "HEAD") == 0)
            client->m_HttpContent(response, client->m_Userdata, (int32_t)response->m_Status, 0, 0, (int32_t)file_size,
                                  (int32_t)range_start, (int32_t)range_end, (int32_t)document_size, "HEAD");
        else
            ReplayFile(client, response, file, file_size, range_start, range_end, document_size, (int32_t)response->m_Status, 0);
        // The file opened by Get is given back through Release with the same key and ETag, on the
        // HEAD path as well as after a replay.
        qeHttpCache::Release(client->m_HttpCache, client->m_CacheKey, etag, file);
        // The server has just confirmed the entry. Under POLICY_TRUST_VERIFIED a later Get may
        // answer from it without asking the server.
        qeHttpCache::SetVerified(client->m_HttpCache, client->m_CacheKey, true);
        return RESULT_OK;
    }

    // ------------------------------------------------------ request writing

    static bool HasBody(const char* method)
    {
        return strcmp(method, "POST") == 0 || strcmp(method, "PUT") == 0 || strcmp(method, "PATCH") == 0;
    }

    // OK when the whole request went out; SOCKET_ERROR (the cause in the
    // client's socket result), ABORTED when a write callback stopped it, or
    // INVAL_ERROR when WriteHeader refused a header.
    static Result SendRequest(Response* response, const char* path, const char* method)
    {
        Client* client = response->m_Client;
        Result r;
        // The receive buffer serves as scratch space here, which works because nothing of the
        // response has been received yet. Its real size is BUFFER_SIZE + 1, so a text of exactly
        // BUFFER_SIZE characters still fits.
        int n = snprintf(client->m_Buffer, BUFFER_SIZE + 1, "%s %s HTTP/1.1\r\nHost: %s\r\n", method, path, client->m_URI.m_Location);
        if (n >= 0 && n <= (int)BUFFER_SIZE)
        {
            r = SendBytes(response, client->m_Buffer, n);
        }
        else
        {
            // A request line that does not fit the buffer is sent piece by piece instead of being
            // cut. The chain stops at the first failure and leaves its result in r.
            if ((r = SendText(response, method)) == RESULT_OK && (r = SendText(response, " ")) == RESULT_OK &&
                (r = SendText(response, path)) == RESULT_OK && (r = SendText(response, " HTTP/1.1\r\nHost: ")) == RESULT_OK &&
                (r = SendText(response, client->m_URI.m_Location)) == RESULT_OK)
                r = SendText(response, "\r\n");
        }
        if (r != RESULT_OK)
            return r;

        if (client->m_HttpWriteHeaders)
        {
            int32_t stop = client->m_HttpWriteHeaders(response, client->m_Userdata);
            // The order of these checks decides what the caller is told. A callback may well
            // return nonzero because one of its writes failed, so the refused header and the
            // socket error are reported ahead of the plain abort.
            if (response->m_Flags & RESPONSE_FLAG_REFUSED)
                return RESULT_INVAL_ERROR;
            if (client->m_SocketResult != 0)
                return RESULT_SOCKET_ERROR;
            if (stop != 0)
                return RESULT_ABORTED;
        }

        if (UsesCache(client))
        {
            char etag[MAX_ETAG];
            // A stored ETag comes from a server; one holding a line break is
            // not repeated into the request.
            if (qeHttpCache::GetETag(client->m_HttpCache, client->m_CacheKey, etag, sizeof(etag)) == qeHttpCache::RESULT_OK &&
                !HasLineBreak(etag))
            {
                char line[MAX_ETAG + 32];
                snprintf(line, sizeof(line), "If-None-Match: %s\r\n", etag);
                if ((r = SendText(response, line)) != RESULT_OK)
                    return r;
            }
        }

        bool body = HasBody(method);
        bool chunked = false;
        uint32_t length = 0;
        if (body)
        {
            // A client without a length callback announces a body of 0 bytes.
            length = client->m_HttpSendContentLength ? client->m_HttpSendContentLength(response, client->m_Userdata) : 0;
            // The body is split only if the connection is secure, the option is set and the body
            // is longer than one piece. Otherwise it goes out whole under a Content-Length.
            chunked = client->m_Secure && length > MAX_CHUNK_PIECE && (client->m_Flags & CLIENT_FLAG_CHUNKED);
            char line[64];
            if (chunked)
                snprintf(line, sizeof(line), "Transfer-Encoding: chunked\r\n");
            else
                snprintf(line, sizeof(line), "Content-Length: %u\r\n", length);
            if ((r = SendText(response, line)) != RESULT_OK)
                return r;
        }
        if ((r = SendText(response, "\r\n")) != RESULT_OK)
            return r;
        if (!body)
            return RESULT_OK;

        if (!chunked)
        {
            // The callback has to send exactly the announced number of bytes through Write; the
            // count is not checked here. Fewer would leave the server waiting, and more would be
            // read as the start of another request.
            int32_t stop = client->m_HttpWrite ? client->m_HttpWrite(response, 0, length, client->m_Userdata) : 0;
            if (client->m_SocketResult != 0)
                return RESULT_SOCKET_ERROR;
            // A body the callback did not write would leave the server waiting for it.
            return stop != 0 ? RESULT_ABORTED : RESULT_OK;
        }
        for (uint32_t offset = 0; offset < length;)
        {
            // For a length of twice MAX_CHUNK_PIECE plus 5 the pieces are two full ones and one of
            // 5 bytes. Each is announced in hexadecimal, so the callback must write exactly that
            // many bytes for the framing to hold.
            uint32_t piece = length - offset > MAX_CHUNK_PIECE ? MAX_CHUNK_PIECE : length - offset;
            char line[32];
            snprintf(line, sizeof(line), "%x\r\n", piece);
            if ((r = SendText(response, line)) != RESULT_OK)
                return r;
            int32_t stop = client->m_HttpWrite ? client->m_HttpWrite(response, offset, piece, client->m_Userdata) : 0;
            if (client->m_SocketResult != 0)
                return RESULT_SOCKET_ERROR;
            if (stop != 0)
                return RESULT_ABORTED;
            if ((r = SendText(response, "\r\n")) != RESULT_OK)
                return r;
            offset += piece;
        }
        // The chunk of size 0 and the empty line after it end the body; without them the server
        // would wait for another chunk.
        return SendText(response, "0\r\n\r\n");
    }

    // The way for the write callbacks to put bytes on the connection. After a first failure it
    // refuses to send more, so a callback that ignores results cannot send later bytes behind a
    // gap.
    Result Write(Response* response, const void* data, int32_t length)
    {
        Client* client = response->m_Client;
        if (client->m_SocketResult != 0)
            return RESULT_SOCKET_ERROR;
        if (length < 0)
            return RESULT_INVAL_ERROR;
        return SendBytes(response, data, length);
    }

    Result WriteHeader(Response* response, const char* name, const char* value)
    {
        if (HasLineBreak(name) || HasLineBreak(value))
        {
            // The header would end early and whatever follows the line break
            // would go out as further headers or a request of its own.
            qeLogError("Refusing HTTP request header '%s': its name or value holds a line break", HasLineBreak(name) ? "?" : name);
            // The flag makes the refusal stick: SendRequest ends with INVAL_ERROR even if the
            // callback ignores this result and returns 0.
            response->m_Flags |= RESPONSE_FLAG_REFUSED;
            return RESULT_INVAL_ERROR;
        }
        char line[MAX_HEADER_LINE];
        int n = snprintf(line, sizeof(line), "%s: %s\r\n", name, value);
        if (n < 0)
            return RESULT_INVAL_ERROR;
        if (n >= (int)sizeof(line))
        {
            qeLogWarning("Truncated HTTP request header %s since it was larger than %d", name, (int)sizeof(line));
            // snprintf has filled the array and put its 0 in the last place. Writing the line end
            // over the two characters before it keeps the cut header a complete line; otherwise
            // the next header would be glued to it. The length sent leaves out the final 0.
            line[MAX_HEADER_LINE - 3] = '\r';
            line[MAX_HEADER_LINE - 2] = '\n';
            n = (int)MAX_HEADER_LINE - 1;
        }
        return Write(response, line, n);
    }

    // -------------------------------------------------------------- request

    void ResetResponse(Client* client, Response* response)
    {
        response->m_Client = client;
        response->m_Major = 0;
        response->m_Minor = 0;
        response->m_Status = 0;
        response->m_ContentOffset = -1;
        response->m_TotalReceived = 0;
        response->m_ContentLength = -1;
        response->m_RangeStart = -1;
        response->m_RangeEnd = -1;
        response->m_DocumentSize = -1;
        response->m_ETag[0] = 0;
        response->m_Flags = 0;
        response->m_MaxAge = 0;
        response->m_CacheWriter = 0;
    }

    // Runs one exchange on a connection that is already attached. Buffer, socket result and
    // delivery mark live in the client, so a client can carry one request at a time. After any
    // result except OK and NOT_200_OK the close flag is set, because the position in the stream is
    // then unknown.
    Result DoRequest(Response* response, const char* path, const char* method)
    {
        Client* client = response->m_Client;
        Result r = SendRequest(response, path, method);
        if (r != RESULT_OK)
        {
            response->m_Flags |= RESPONSE_FLAG_CLOSE;
            return r;
        }

        bool head = strcmp(method, "HEAD") == 0 || strcmp(method, "CONNECT") == 0;
        r = ReceiveHeaders(response);
        if (r != RESULT_OK)
        {
            response->m_Flags |= RESPONSE_FLAG_CLOSE;
            return r;
        }

        uint32_t status = response->m_Status;
        // A 204 has no body, so a missing length must not make the code below read until the
        // connection ends.
        if (status == 204)
            response->m_ContentLength = 0;
        // Without chunks or a length the end of the connection is what ends the body, so the
        // connection cannot be used again.
        if (!(response->m_Flags & RESPONSE_FLAG_CHUNKED) && response->m_ContentLength == -1 && status != 304)
            response->m_Flags |= RESPONSE_FLAG_CLOSE;

        if (status == 304)
        {
            if (response->m_ContentLength != 0 && response->m_ContentLength != -1)
            {
                qeLogWarning("Unexpected Content-Length: %d for NOT MODIFIED response (304)", response->m_ContentLength);
                r = RESULT_INVALID_RESPONSE;
            }
            else
            {
                // Bytes after the header block are dropped; the buffer now
                // carries the cached file.
                response->m_TotalReceived = 0;
                r = UsesCache(client) ? HandleCached(response, method) : RESULT_OK;
            }
            response->m_TotalReceived = 0;
        }
        else
        {
            // Without a usable Content-Range the body is taken as the whole document: a
            // Content-Length of 500 gives size 500 and the range 0 to 499. For a chunked body the
            // length is -1, the size stays -1, and the cache branch below is skipped.
            if (response->m_DocumentSize == -1)
            {
                response->m_DocumentSize = response->m_ContentLength;
                response->m_RangeStart = 0;
                response->m_RangeEnd = response->m_ContentLength - 1;
            }
            // Only complete, known-size responses can be stored: a body read
            // to the connection's end has no range to record.
            if (UsesCache(client) && !head && (status == 200 || status == 206) && response->m_DocumentSize >= 0)
            {
                // For a partial response the document is larger than the body: "bytes
                // 100-199/1000" with 100 body bytes is stored with document size 1000 and range
                // 100 to 199.
                int32_t document = response->m_ContentLength > response->m_DocumentSize ? response->m_ContentLength : response->m_DocumentSize;
                uint32_t range_start = response->m_RangeStart < 0 ? 0 : (uint32_t)response->m_RangeStart;
                uint32_t range_end = response->m_RangeEnd == -1 ? (uint32_t)(document - 1) : (uint32_t)response->m_RangeEnd;
                qeHttpCache::Begin(client->m_HttpCache, client->m_CacheKey, response->m_ETag, response->m_MaxAge, range_start,
                                   range_end, (uint32_t)document, &response->m_CacheWriter);
            }
            r = HandleResponse(response, method, head);
            if (response->m_CacheWriter)
            {
                // The error has to be marked before End, so that a body that broke off is not
                // finished like a complete one. End is called in both cases, and the writer is
                // cleared since it is done with.
                if (r != RESULT_OK)
                    qeHttpCache::SetError(client->m_HttpCache, response->m_CacheWriter);
                qeHttpCache::End(client->m_HttpCache, response->m_CacheWriter);
                response->m_CacheWriter = 0;
            }
        }

        // A failure says more than the bytes it left behind.
        if (r != RESULT_OK)
        {
            response->m_Flags |= RESPONSE_FLAG_CLOSE;
            return r;
        }
        // Leftover bytes mean that the response did not end where its framing said. On a pooled
        // connection they would be read as the start of the next response, so the connection is
        // closed.
        if (response->m_TotalReceived != 0)
        {
            qeLogError("Not all bytes were handled during the response (%d bytes left). Method: %s Status: %d",
                       response->m_TotalReceived, method, (int)status);
            response->m_Flags |= RESPONSE_FLAG_CLOSE;
            return RESULT_INVALID_RESPONSE;
        }
        // Another status is not a failure of the exchange: the response was read to its end and
        // the connection may be used again. The caller learns of it through NOT_200_OK.
        return (status == 200 || status == 206) ? RESULT_OK : RESULT_NOT_200_OK;
    }

    // Fetches both socket handles anew from the pool. It runs after Dial and again after StartTLS,
    // because that is when a tunnelled connection gets its TLS socket and needs the short receive
    // wait on it too.
    static void AttachConnection(Response* response)
    {
        response->m_Socket = qeConnectionPool::GetSocket(response->m_Pool, response->m_Connection);
        response->m_SSLSocket = qeConnectionPool::GetSSLSocket(response->m_Pool, response->m_Connection);
        // The short waits bound how late a cancel or a time-out is noticed.
        qeSocket::SetSendTimeout(response->m_Socket, 500000);
        qeSocket::SetReceiveTimeout(response->m_Socket, 500000);
        qeSocket::SetNoDelay(response->m_Socket, true);
        if (response->m_SSLSocket)
            qeSSLSocket::SetReceiveTimeout(response->m_SSLSocket, 500000);
    }

    // A failure that a fresh connection may not repeat: the caller's own
    // request was refused or stopped, so sending it again changes nothing.
    static bool IsFinal(Result result)
    {
        return result == RESULT_ABORTED || result == RESULT_INVAL_ERROR;
    }

    // Dials, runs the exchange and gives the connection back, closed or reusable. Through a proxy
    // this takes two exchanges on one connection: CONNECT in plain text, then, for a secure
    // target, the TLS start, then the real request. The loop repeats only when a kept-alive
    // connection turns out to have been dead.
    static Result DoRequestWithConnection(Client* client, const char* path, const char* method)
    {
        bool proxy = client->m_ProxyURI.m_Hostname[0] != 0;
        const qeURI::Parts* target = proxy ? &client->m_ProxyURI : &client->m_URI;
        // TLS is not requested when dialling a proxy. It is started later inside the tunnel,
        // against the target's host name.
        bool tls = !proxy && client->m_Secure;
        uint32_t premature_closes = 0;

        for (;;)
        {
            Response response;
            ResetResponse(client, &response);
            client->m_Statistics.m_Responses++;
            // Must be cleared for each attempt, because Write refuses to send while an old error
            // is still recorded here.
            client->m_SocketResult = 0;
            response.m_Pool = GetPool();
            response.m_Connection = 0;
            response.m_Socket = qeSocket::INVALID_SOCKET_HANDLE;
            response.m_SSLSocket = 0;
            qeSocket::Result sock_res = qeSocket::RESULT_OK;
            // A request cancelled (or out of time) before it starts dials nobody.
            if (ShouldStop(client))
            {
                client->m_SocketResult = qeSocket::RESULT_WOULDBLOCK;
                return RESULT_SOCKET_ERROR;
            }
            if (qeConnectionPool::Dial(response.m_Pool, target->m_Hostname, (uint16_t)target->m_Port, tls, client->m_RequestTimeout,
                                       client->m_CancelFlag, &response.m_Connection, &sock_res) != qeConnectionPool::RESULT_OK)
            {
                client->m_SocketResult = sock_res;
                return RESULT_SOCKET_ERROR;
            }
            AttachConnection(&response);

            bool close = false;
            Result result;
            if (ShouldStop(client))
            {
                // Given up before anything was sent: a failure, never a
                // success without a response.
                client->m_SocketResult = qeSocket::RESULT_WOULDBLOCK;
                result = RESULT_SOCKET_ERROR;
                close = true;
            }
            else
            {
                result = proxy ? DoRequest(&response, client->m_URI.m_Location, "CONNECT") : DoRequest(&response, path, method);
                if (result != RESULT_OK && result != RESULT_NOT_200_OK)
                {
                    close = true;
                    // Only a request that has handed nothing to its callbacks
                    // yet may start again: the receiver cannot take back
                    // headers or body bytes it already got.
                    if (!ShouldStop(client) && !IsFinal(result) && response.m_TotalReceived == 0 && !client->m_Delivered &&
                        qeConnectionPool::GetReuseCount(response.m_Pool, response.m_Connection) > 0)
                    {
                        // The server closed the kept-alive connection while it was idle.
                        client->m_Statistics.m_Reconnections++;
                        qeConnectionPool::Close(response.m_Pool, response.m_Connection);
                        // Several pooled connections may have gone stale together, so each failed
                        // attempt can meet another dead one. The limit keeps the loop from going
                        // on without end.
                        if (++premature_closes <= MAX_PREMATURE_CLOSES)
                            continue;
                        qeLogWarning("All connection attempts to remote host are prematurely closed. This error is very unlikely.");
                        return RESULT_UNKNOWN;
                    }
                }
                else if (result == RESULT_OK && proxy)
                {
                    // The tunnel is keyed as a plain connection to the proxy:
                    // it must never be handed to another request.
                    close = true;
                    if (client->m_Secure)
                    {
                        sock_res = qeSocket::RESULT_OK;
                        if (response.m_Socket == qeSocket::INVALID_SOCKET_HANDLE ||
                            qeConnectionPool::StartTLS(response.m_Pool, response.m_Connection, client->m_URI.m_Hostname,
                                                       client->m_RequestTimeout, &sock_res) != qeConnectionPool::RESULT_OK)
                        {
                            client->m_SocketResult = sock_res;
                            result = RESULT_SOCKET_ERROR;
                        }
                        else
                        {
                            AttachConnection(&response);
                        }
                    }
                    if (result == RESULT_OK)
                    {
                        // Clears the status, flags and lengths left by the CONNECT response, so
                        // that they cannot be mistaken for the real one's. The connection and its
                        // sockets stay. A failure of this second exchange is returned without
                        // another round of the loop.
                        ResetResponse(client, &response);
                        result = DoRequest(&response, path, method);
                    }
                }
            }

            // The socket result is tested besides the flag, so a connection with a recorded error
            // goes to Close even if the exchange itself returned normally.
            if (close || (response.m_Flags & RESPONSE_FLAG_CLOSE) || client->m_SocketResult != 0)
                qeConnectionPool::Close(response.m_Pool, response.m_Connection);
            else
                qeConnectionPool::Return(response.m_Pool, response.m_Connection);
            return result;
        }
    }

    static bool CheckRequestText(const char* method, const char* path)
    {
        if (!method || !path || !method[0])
        {
            qeLogError("Refusing HTTP request without a method or path");
            return false;
        }
        // The method and path go into the request line unchanged. A line break in either would end
        // that line early and let the rest pass as headers.
        if (HasLineBreak(method) || HasLineBreak(path))
        {
            qeLogError("Refusing HTTP request: its method or path holds a line break");
            return false;
        }
        return true;
    }

    // Tries the cache first and the network after it. A direct cache answer looks to the receiver
    // like a replayed 304: status 304 in the callback and NOT_200_OK as the result, although no
    // server was asked.
    Result Get(HClient client, const char* path)
    {
        if (!CheckRequestText("GET", path))
            return RESULT_INVAL_ERROR;
        client->m_RequestStart = qeTime::GetMonotonicMicros();
        client->m_Delivered = 0;

        if (UsesCache(client))
        {
            qeHttpCache::ConsistencyPolicy policy = qeHttpCache::GetConsistencyPolicy(client->m_HttpCache);
            qeHttpCache::EntryInfo info;
            if (qeHttpCache::GetInfo(client->m_HttpCache, client->m_CacheKey, &info) == qeHttpCache::RESULT_OK &&
                (((info.m_Flags & qeHttpCache::ENTRY_FLAG_VERIFIED) && policy == qeHttpCache::POLICY_TRUST_VERIFIED) ||
                 (info.m_Flags & qeHttpCache::ENTRY_FLAG_VALID)))
            {
                client->m_Statistics.m_DirectFromCache++;
                FILE* file = 0;
                uint32_t file_size = 0, range_start = 0, range_end = 0, document_size = 0;
                uint64_t checksum = 0;
                // If the file cannot be opened after all, the function goes on below and asks the
                // server, as if there had been no entry.
                if (qeHttpCache::Get(client->m_HttpCache, client->m_CacheKey, info.m_ETag, &file, &file_size, &checksum,
                                     &range_start, &range_end, &document_size) == qeHttpCache::RESULT_OK)
                {
                    Response response;
                    ResetResponse(client, &response);
                    // No connection exists for a direct answer. The null pool and the invalid
                    // socket also mean that the content callback must not try to write to this
                    // response.
                    response.m_Pool = 0;
                    response.m_Connection = 0;
                    response.m_Socket = qeSocket::INVALID_SOCKET_HANDLE;
                    response.m_SSLSocket = 0;
                    response.m_Status = 304;
                    ReplayFile(client, &response, file, file_size, range_start, range_end, document_size, 304, "GET");
                    qeHttpCache::Release(client->m_HttpCache, client->m_CacheKey, info.m_ETag, file);
                    return RESULT_NOT_200_OK;
                }
            }
        }

        Result result = RESULT_OK;
        int32_t attempts = client->m_MaxGetRetries;
        // The setting counts attempts, not repeats: 1 sends the request once, and 3 allows two
        // more after a lost connection. It is at least 1, which New and SetOption both see to, so
        // the request runs at least once.
        for (int32_t i = 0; i < attempts; ++i)
        {
            result = DoRequestWithConnection(client, path, "GET");
            int32_t sock = client->m_SocketResult;
            bool lost = result == RESULT_UNEXPECTED_EOF ||
                        (result == RESULT_SOCKET_ERROR && (sock == qeSocket::RESULT_PIPE || sock == qeSocket::RESULT_CONNRESET ||
                                                           sock == qeSocket::RESULT_WOULDBLOCK));
            // Repeating stops once header or body data has reached the callbacks, as the receiver
            // would get it twice. A WOULDBLOCK caused by a cancel or a passed time-out also ends
            // here, through ShouldStop.
            if (!lost || ShouldStop(client) || client->m_Delivered)
                break;
            if (i < attempts - 1)
            {
                client->m_Statistics.m_Reconnections++;
                // The clock starts again for each attempt, so the request time-out limits a single
                // attempt and the whole call can take several times as long.
                client->m_RequestStart = qeTime::GetMonotonicMicros();
                qeLogInfo("HTTPCLIENT: Connection lost, reconnecting. (%d/%d)", i + 1, attempts - 1);
            }
        }
        return result;
    }

    Result Request(HClient client, const char* method, const char* path)
    {
        if (!CheckRequestText(method, path))
            return RESULT_INVAL_ERROR;
        // Get does its own check and sets its own start time, and it alone has the direct cache
        // answer and the retries. Other methods get one pass, apart from the replacement of stale
        // pooled connections.
        if (strcmp(method, "GET") == 0)
            return Get(client, path);
        client->m_RequestStart = qeTime::GetMonotonicMicros();
        client->m_Delivered = 0;
        return DoRequestWithConnection(client, path, method);
    }

    Result Post(HClient client, const char* path)
    {
        return Request(client, "POST", path);
    }

    // -------------------------------------------------------------- clients

    static void DefaultContent(Response*, void*, int32_t, const void*, uint32_t, int32_t, int32_t, int32_t, int32_t, const char*)
    {
    }

    void InitNewParams(NewParams* params)
    {
        params->m_HttpContent = DefaultContent;
        params->m_HttpHeader = 0;
        params->m_HttpSendContentLength = 0;
        params->m_HttpWrite = 0;
        params->m_HttpWriteHeaders = 0;
        params->m_HttpCache = 0;
        params->m_MaxGetRetries = 1;
        params->m_RequestTimeout = 0;
    }

    HClient New(const NewParams* params, const qeURI::Parts* uri, int32_t* cancel_flag, const qeURI::Parts* proxy_uri)
    {
        // The address is not used further: the lookup only checks that the host can be resolved,
        // so an unknown host fails here with null. The connection pool is given the host name when
        // a request dials.
        qeSocket::Address address;
        if (qeSocket::ResolveHostWithTimeout(uri->m_Hostname, &address, params->m_RequestTimeout, cancel_flag, true, true) !=
            qeSocket::RESULT_OK)
            return 0;

        // The zeroed memory matters: it leaves the cache key empty, which keeps the cache off
        // until SetCacheKey, the proxy host empty, which means no proxy, and the flags and
        // statistics at 0.
        Client* client = (Client*)calloc(1, sizeof(Client));
        if (!client)
            return 0;
        client->m_Userdata = params->m_Userdata;
        client->m_HttpContent = params->m_HttpContent ? params->m_HttpContent : DefaultContent;
        client->m_HttpHeader = params->m_HttpHeader;
        client->m_HttpSendContentLength = params->m_HttpSendContentLength;
        client->m_HttpWrite = params->m_HttpWrite;
        client->m_HttpWriteHeaders = params->m_HttpWriteHeaders;
        client->m_MaxGetRetries = params->m_MaxGetRetries < 1 ? 1 : (params->m_MaxGetRetries > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)params->m_MaxGetRetries);
        client->m_RequestTimeout = params->m_RequestTimeout > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)params->m_RequestTimeout;
        client->m_RequestStart = 0;
        client->m_Secure = strcmp(uri->m_Scheme, "https") == 0 || strcmp(uri->m_Scheme, "wss") == 0;
        // Just the pointer is kept, so the flag has to live at least as long as the client. The
        // same holds for the cache below, which Delete does not release.
        client->m_CancelFlag = cancel_flag;
        client->m_HttpCache = params->m_HttpCache;
        if (!client->m_HttpCache)
            client->m_Flags |= CLIENT_FLAG_IGNORE_CACHE;
        client->m_URI = *uri;
        if (proxy_uri)
            client->m_ProxyURI = *proxy_uri;
        return client;
    }

    void Delete(HClient client)
    {
        // The URIs and the cache key lie inside the structure, so one free is enough. No request
        // may still be running on the client.
        free(client);
    }

    Result SetOption(HClient client, Option option, int64_t value)
    {
        switch (option)
        {
        case OPTION_MAX_GET_RETRIES:
            if (value < 1)
                return RESULT_INVAL_ERROR;
            client->m_MaxGetRetries = value > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)value;
            return RESULT_OK;
        case OPTION_REQUEST_TIMEOUT:
            // A negative time-out becomes 0, which means no limit, and a larger one is capped so
            // that it fits the signed comparison in HasTimedOut.
            client->m_RequestTimeout = value < 0 ? 0 : (value > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)value);
            return RESULT_OK;
        case OPTION_REQUEST_IGNORE_CACHE:
            if (value)
                client->m_Flags |= CLIENT_FLAG_IGNORE_CACHE;
            else
                client->m_Flags &= (uint16_t)~CLIENT_FLAG_IGNORE_CACHE;
            return RESULT_OK;
        case OPTION_REQUEST_CHUNKED_TRANSFER:
            if (value)
                client->m_Flags |= CLIENT_FLAG_CHUNKED;
            else
                client->m_Flags &= (uint16_t)~CLIENT_FLAG_CHUNKED;
            return RESULT_OK;
        }
        return RESULT_INVAL_ERROR;
    }

    int32_t GetLastSocketResult(HClient client)
    {
        return client->m_SocketResult;
    }

    Result GetURI(HClient client, const char* path, char* buffer, uint32_t size)
    {
        // The scheme is rebuilt from m_Secure, so a client made for "wss" is written as "https"
        // here.
        int n = snprintf(buffer, size, "%s://%s:%d%s", client->m_Secure ? "https" : "http", client->m_URI.m_Hostname,
                         (int)client->m_URI.m_Port, path);
        // snprintf returns the length the full text would have, so a result equal to size already
        // means that the last character was cut. The buffer then still holds the shortened text.
        return (n < 0 || (uint32_t)n >= size) ? RESULT_INVAL : RESULT_OK;
    }

    Result SetCacheKey(HClient client, const char* key)
    {
        // An empty key is accepted and turns the cache off for this client, because UsesCache
        // requires a first character.
        int n = snprintf(client->m_CacheKey, sizeof(client->m_CacheKey), "%s", key);
        if (n < 0 || (uint32_t)n >= sizeof(client->m_CacheKey))
        {
            // A cut key could name another resource's entry: no key, no cache.
            client->m_CacheKey[0] = 0;
            return RESULT_INVAL;
        }
        return RESULT_OK;
    }

    void GetStatistics(HClient client, Statistics* statistics)
    {
        *statistics = client->m_Statistics;
    }

    qeHttpCache::Cache* GetHttpCache(HClient client)
    {
        return client->m_HttpCache;
    }

    struct ResultName
    {
        Result      m_Result;
        const char* m_Name;
    };

    // A result code without a row here ends in the error log and "RESULT_UNDEFINED", so a new code
    // needs its row as well. The order of the rows does not matter, since the lookup compares
    // values and does not index.
    static const ResultName RESULT_NAMES[] = {
        {RESULT_OK, "OK"},
        {RESULT_NOT_200_OK, "NOT_200_OK"},
        {RESULT_SOCKET_ERROR, "SOCKET_ERROR"},
        {RESULT_HTTP_HEADERS_ERROR, "HTTP_HEADERS_ERROR"},
        {RESULT_INVALID_RESPONSE, "INVALID_RESPONSE"},
        {RESULT_PARTIAL_CONTENT, "PARTIAL_CONTENT"},
        {RESULT_UNSUPPORTED_TRANSFER_ENCODING, "UNSUPPORTED_TRANSFER_ENCODING"},
        {RESULT_INVAL_ERROR, "INVAL_ERROR"},
        {RESULT_UNEXPECTED_EOF, "UNEXPECTED_EOF"},
        {RESULT_IO_ERROR, "IO_ERROR"},
        {RESULT_HANDSHAKE_FAILED, "HANDSHAKE_FAILED"},
        {RESULT_INVAL, "INVAL"},
        {RESULT_ABORTED, "ABORTED"},
        {RESULT_UNKNOWN, "UNKNOWN"},
    };

    const char* ResultToString(Result result)
    {
        for (const ResultName& name : RESULT_NAMES)
        {
            if (name.m_Result == result)
                return name.m_Name;
        }
        qeLogError("Unable to convert result %d to string", (int)result);
        return "RESULT_UNDEFINED";
    }
}
