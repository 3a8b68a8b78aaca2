// TLS client sockets over Mbed TLS. The record layer talks to the network
// through our own send/receive callbacks over qeSocket, so time-outs and
// results follow the engine's socket layer. Randomness comes from one
// process-wide CTR-DRBG seeded from the platform entropy source (Mbed TLS
// locks it internally, so handshakes on several threads may share it).
#include <qesdk/ylib/ssl_socket.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/mutex.h>
#include <qesdk/ylib/socket_poller.h>
#include <qesdk/ylib/time.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/debug.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace qeSSLSocket
{
    // Runs the client side of a TLS connection on a socket that the caller has already connected
    // and keeps owning. Initialize must come first: it seeds the shared random generator and marks
    // the system trust store as still to be read. New settles that store, ties a heap record to
    // the network callbacks and drives the handshake to a result, after which Send and Receive
    // move data through the same callbacks. Delete ends a connection and Finalize releases the
    // process-wide state. The trust chain, its state and the generator are shared by all
    // connections, so they must outlive every handshake.
    const char* const SYSTEM_CA_CERTIFICATES_PATH = "/etc/ssl/certs/ca-certificates.crt";

    // What the network callbacks see: the caller's socket, the receive time-out
    // and, while the handshake runs, the moment by which it must be done.
    struct NetContext
    {
        // Borrowed from the caller. A negative value makes both callbacks refuse to touch the
        // network, which is how a record without a usable socket is marked.
        qeSocket::Socket m_Socket;
        uint64_t         m_Timeout;     // microseconds, 0 none
        uint64_t         m_Deadline;    // monotonic microseconds, 0 none
        const int32_t*   m_Cancel;      // during a handshake: non-zero gives up
    };

    static const int32_t CANCEL_SLICE_MS = 50;   // longest wait between looks at a cancel flag

    // Lives on the heap at a fixed address: Mbed TLS keeps pointers to m_Config, to m_Net and to
    // the record itself as callback context. It must not be copied or moved once New has wired it
    // up.
    struct SSLSocket
    {
        mbedtls_ssl_config  m_Config;
        mbedtls_ssl_context m_SSLContext;
        NetContext          m_Net;
        uint64_t            m_TimerStart;
        uint32_t            m_IntermediateDelay;   // ms
        uint32_t            m_FinalDelay;          // ms, 0: timer cancelled
    };

    // Initialize moves the state from none to pending. Reading the store turns pending into
    // loaded, none (no file) or broken (unreadable or unparsable file), and Finalize goes back to
    // none. None lets a handshake start and fail at verification, while broken stops it before any
    // byte is sent.
    enum ChainState
    {
        CHAIN_NONE           = 0,   // nothing loaded: every server fails verification
        CHAIN_LOADED         = 1,
        CHAIN_BROKEN         = 2,   // the configured certificates did not parse: handshakes are refused
        CHAIN_SYSTEM_PENDING = 3,   // the system trust store is read when it is first needed
    };

    // Process-wide state. The chain is replaced only at start-up (before any
    // handshake runs), so handshakes read it without a lock. The one exception
    // is the system trust store: parsing it takes longer than the rest of the
    // engine's start-up before the window, and most games never connect
    // anywhere, so it is parsed by the first handshake (or the first question
    // whether a chain is there), under g_ChainMutex since handshakes run on
    // several threads.
    static mbedtls_x509_crt*        g_Chain = 0;
    static int32_t                  g_ChainState = CHAIN_NONE;   // a ChainState; atomic
    // Exists from Initialize to Finalize. The pending state is set only after the mutex has been
    // created, so whoever finds that state has a mutex to lock.
    static qeMutex::Mutex           g_ChainMutex = 0;
    static const char*              g_SystemCaCertificatesPath = 0;
    // The generator keeps a pointer to this context for reseeding, so it must stay alive as long
    // as g_Drbg does.
    static mbedtls_entropy_context  g_Entropy;
    static mbedtls_ctr_drbg_context g_Drbg;
    static bool                     g_Initialized = false;

    static const char PERSONALIZATION[] = "qe_ssl_socket";

    // ------------------------------------------------------------ error names

    struct ErrorName
    {
        int         m_Code;
        const char* m_Name;
    };

    static const ErrorName ERROR_NAMES[] = {
        {-0x2080, "MBEDTLS_ERR_X509_FEATURE_UNAVAILABLE"},
        {-0x2100, "MBEDTLS_ERR_X509_UNKNOWN_OID"},
        {-0x2180, "MBEDTLS_ERR_X509_INVALID_FORMAT"},
        {-0x2200, "MBEDTLS_ERR_X509_INVALID_VERSION"},
        {-0x2280, "MBEDTLS_ERR_X509_INVALID_SERIAL"},
        {-0x2300, "MBEDTLS_ERR_X509_INVALID_ALG"},
        {-0x2380, "MBEDTLS_ERR_X509_INVALID_NAME"},
        {-0x2400, "MBEDTLS_ERR_X509_INVALID_DATE"},
        {-0x2480, "MBEDTLS_ERR_X509_INVALID_SIGNATURE"},
        {-0x2500, "MBEDTLS_ERR_X509_INVALID_EXTENSIONS"},
        {-0x2580, "MBEDTLS_ERR_X509_UNKNOWN_VERSION"},
        {-0x2600, "MBEDTLS_ERR_X509_UNKNOWN_SIG_ALG"},
        {-0x2680, "MBEDTLS_ERR_X509_SIG_MISMATCH"},
        {-0x2700, "MBEDTLS_ERR_X509_CERT_VERIFY_FAILED"},
        {-0x2780, "MBEDTLS_ERR_X509_CERT_UNKNOWN_FORMAT"},
        {-0x2800, "MBEDTLS_ERR_X509_BAD_INPUT_DATA"},
        {-141,    "MBEDTLS_ERR_X509_ALLOC_FAILED"},
        {-0x2900, "MBEDTLS_ERR_X509_FILE_IO_ERROR"},
        {-0x3000, "MBEDTLS_ERR_X509_FATAL_ERROR"},
        {-0x42,   "MBEDTLS_ERR_NET_SOCKET_FAILED"},
        {-0x44,   "MBEDTLS_ERR_NET_CONNECT_FAILED"},
        {-0x45,   "MBEDTLS_ERR_NET_INVALID_CONTEXT"},
        {-0x46,   "MBEDTLS_ERR_NET_BIND_FAILED"},
        {-0x47,   "MBEDTLS_ERR_NET_POLL_FAILED"},
        {-0x48,   "MBEDTLS_ERR_NET_LISTEN_FAILED"},
        {-0x49,   "MBEDTLS_ERR_NET_BAD_INPUT_DATA"},
        {-0x4A,   "MBEDTLS_ERR_NET_ACCEPT_FAILED"},
        {-0x4C,   "MBEDTLS_ERR_NET_RECV_FAILED"},
        {-0x4E,   "MBEDTLS_ERR_NET_SEND_FAILED"},
        {-0x50,   "MBEDTLS_ERR_NET_CONN_RESET"},
        {-0x52,   "MBEDTLS_ERR_NET_UNKNOWN_HOST"},
        {-138,    "MBEDTLS_ERR_NET_BUFFER_TOO_SMALL"},
    };

    // Matches whole codes only. Mbed TLS may add a low-level code to a high-level one, and such a
    // sum is not in the table: -0x2180 plus -0x0062 gives -0x21E2, which comes back as "Unknown
    // error". The log lines therefore print the number as well.
    const char* ErrorToString(int err)
    {
        for (size_t i = 0; i < sizeof(ERROR_NAMES) / sizeof(ERROR_NAMES[0]); ++i)
        {
            if (ERROR_NAMES[i].m_Code == err)
                return ERROR_NAMES[i].m_Name;
        }
        return "Unknown error";
    }

    struct ResultName
    {
        Result      m_Result;
        const char* m_Name;
    };

    static const ResultName RESULT_NAMES[] = {
        {RESULT_OK,                "RESULT_OK"},
        {RESULT_OUT_OF_MEMORY,     "RESULT_OUT_OF_MEMORY"},
        {RESULT_SSL_INIT_FAILED,   "RESULT_SSL_INIT_FAILED"},
        {RESULT_HANDSHAKE_FAILED,  "RESULT_HANDSHAKE_FAILED"},
        {RESULT_HANDSHAKE_TIMEOUT, "RESULT_HANDSHAKE_TIMEOUT"},
        {RESULT_VERIFY_FAILED,     "RESULT_VERIFY_FAILED"},
    };

    // Returns a static string for any input, never null, so the result can go straight into a
    // format string.
    const char* ResultToString(Result result)
    {
        for (size_t i = 0; i < sizeof(RESULT_NAMES) / sizeof(RESULT_NAMES[0]); ++i)
        {
            if (RESULT_NAMES[i].m_Result == result)
                return RESULT_NAMES[i].m_Name;
        }
        return "RESULT_UNDEFINED";
    }

    // Used with Abs to print a negative code as sign and magnitude: -78 becomes "-0x004E", where a
    // plain %X would show FFFFFFB2.
    static char Sign(int code)
    {
        return code < 0 ? '-' : ' ';
    }

    static int Abs(int code)
    {
        return code < 0 ? -code : code;
    }

    // ------------------------------------------------------------- start-up

    static ChainState GetChainState()
    {
        // Pairs with the release store in SetChainState: a thread that reads the loaded state here
        // also sees the g_Chain pointer and the parsed certificates written before it.
        return (ChainState)__atomic_load_n(&g_ChainState, __ATOMIC_ACQUIRE);
    }

    static void SetChainState(ChainState state)
    {
        // Call this after g_Chain has its new value. The other way round, a handshake on another
        // thread could act on the new state while still reading the old pointer.
        __atomic_store_n(&g_ChainState, (int32_t)state, __ATOMIC_RELEASE);
    }

    // Reads the system trust store when it is still to be read; afterwards
    // the chain is settled.
    static void ResolvePendingChain()
    {
        // Fast path without the lock: once the store has been read, later handshakes pay for one
        // atomic load.
        if (GetChainState() != CHAIN_SYSTEM_PENDING)
            return;
        qeMutex::ScopedLock lock(g_ChainMutex);
        // Looks again under the lock, because another thread may have loaded the store while this
        // one waited. Without the second look the store would be parsed twice and the first chain
        // freed while a handshake might already be using it.
        if (GetChainState() == CHAIN_SYSTEM_PENDING)
            LoadSystemCaCertificates();
    }

    // Clears the pointer after freeing, so a repeated call does nothing. No handshake may still be
    // using the chain, since each configuration holds the bare pointer.
    static void DropChain()
    {
        if (g_Chain)
        {
            mbedtls_x509_crt_free(g_Chain);
            free(g_Chain);
            g_Chain = 0;
        }
    }

    // A repeated call returns at once and leaves the chain alone. The first successful call
    // discards any certificates set earlier, so configured ones must be set after it. On failure
    // everything acquired so far is released in reverse order and g_Initialized stays false, so
    // the call can be tried again.
    Result Initialize()
    {
        if (g_Initialized)
            return RESULT_OK;
        // Debian builds Mbed TLS with its own POSIX mutexes (no replaceable
        // hooks), so its internal locking needs no set-up here.
        mbedtls_debug_set_threshold(0);
        psa_status_t status = psa_crypto_init();
        if (status != PSA_SUCCESS)
        {
            qeLogError("psa_crypto_init failed: %d", (int)status);
            return RESULT_SSL_INIT_FAILED;
        }
        mbedtls_entropy_init(&g_Entropy);
        mbedtls_ctr_drbg_init(&g_Drbg);
        // The personalization text is mixed into the seed without its terminating 0. It adds no
        // randomness; that comes from the entropy source.
        int ret = mbedtls_ctr_drbg_seed(&g_Drbg, mbedtls_entropy_func, &g_Entropy,
                                        (const unsigned char*)PERSONALIZATION, sizeof(PERSONALIZATION) - 1);
        if (ret != 0)
        {
            qeLogError("mbedtls_ctr_drbg_seed failed: %d (%c0x%04X)", ret, Sign(ret), Abs(ret));
            mbedtls_ctr_drbg_free(&g_Drbg);
            mbedtls_entropy_free(&g_Entropy);
            mbedtls_psa_crypto_free();
            return RESULT_SSL_INIT_FAILED;
        }
        g_ChainMutex = qeMutex::Create();
        g_Initialized = true;
        // Without a configured file the system's trust store applies; a
        // missing store leaves no chain, so servers then fail verification.
        DropChain();
        SetChainState(CHAIN_SYSTEM_PENDING);
        return RESULT_OK;
    }

    // Requires that no handshake is running and no connection is left, because their
    // configurations point to g_Chain and g_Drbg. Without a prior Initialize it only resets the
    // chain.
    Result Finalize()
    {
        DropChain();
        SetChainState(CHAIN_NONE);
        if (g_Initialized)
        {
            qeMutex::Destroy(g_ChainMutex);
            g_ChainMutex = 0;
            // The generator goes before the entropy context it points to.
            mbedtls_ctr_drbg_free(&g_Drbg);
            mbedtls_entropy_free(&g_Entropy);
            mbedtls_psa_crypto_free();
            g_Initialized = false;
        }
        return RESULT_OK;
    }

    // ------------------------------------------------------ trusted certificates

    // Parses a PEM text into a new chain.
    static Result ParseChain(const uint8_t* pem, uint32_t length, mbedtls_x509_crt** out_chain)
    {
        *out_chain = 0;
        // Both blocks are allocated before either is checked, so one branch can handle both
        // failures; free accepts the null one.
        mbedtls_x509_crt* chain = (mbedtls_x509_crt*)malloc(sizeof(mbedtls_x509_crt));
        // PEM parsing recognises its input by a terminating 0 counted in the
        // length; the caller's bytes need not have one, so parse a copy.
        uint8_t* copy = (uint8_t*)malloc((size_t)length + 1);
        if (!chain || !copy)
        {
            free(chain);
            free(copy);
            return RESULT_OUT_OF_MEMORY;
        }
        mbedtls_x509_crt_init(chain);
        if (length > 0)
            memcpy(copy, pem, length);
        copy[length] = 0;
        int ret = mbedtls_x509_crt_parse(chain, copy, (size_t)length + 1);
        free(copy);
        // A chain with no certificate at all (an empty text) is a failure too.
        if (ret == 0 && chain->raw.p == 0)
            ret = MBEDTLS_ERR_X509_CERT_UNKNOWN_FORMAT;
        // A positive result counts the certificates that could not be parsed while others could.
        // It is treated as a failure too: if 3 out of 140 are unreadable, ret is 3 and the whole
        // chain is refused.
        if (ret != 0)
        {
            char text[512];
            mbedtls_strerror(ret, text, sizeof(text));
            qeLogError("SSLSocket mbedtls_x509_crt_parse: %s0x%04x - %s", ret < 0 ? "-" : "", (unsigned)Abs(ret), text);
            mbedtls_x509_crt_free(chain);
            free(chain);
            return RESULT_SSL_INIT_FAILED;
        }
        *out_chain = chain;
        return RESULT_OK;
    }

    // The state changes once, after the chain is in place: a handshake that
    // waited for the pending system store sees either the old state or the
    // final one.
    Result SetCaCertificates(const uint8_t* pem, uint32_t length)
    {
        mbedtls_x509_crt* chain = 0;
        Result result = ParseChain(pem, length, &chain);
        // The old chain goes even when parsing failed. ParseChain then left chain null, so the
        // state becomes broken and New refuses to connect instead of going on with the previous
        // certificates.
        DropChain();
        g_Chain = chain;
        SetChainState(result == RESULT_OK ? CHAIN_LOADED : CHAIN_BROKEN);
        return result;
    }

    // Keeps the pointer, not a copy, so the string must stay valid until the store has been read.
    // Null selects the built-in path. The call has no effect on a store that is already loaded.
    void SetSystemCaCertificatesPath(const char* path)
    {
        g_SystemCaCertificatesPath = path;
    }

    // Takes no lock itself; ResolvePendingChain calls it with g_ChainMutex held, so locking it
    // here again would be wrong. Each way out settles the state, so the pending state does not
    // survive a call.
    Result LoadSystemCaCertificates()
    {
        const char* path = g_SystemCaCertificatesPath ? g_SystemCaCertificatesPath : SYSTEM_CA_CERTIFICATES_PATH;
        FILE* file = fopen(path, "rb");
        if (!file)
        {
            qeLogWarning("Unable to open the system trust store '%s' (%d): servers cannot be verified", path, errno);
            DropChain();
            // A system without a store is not an error in the configuration: the state is none,
            // not broken, so handshakes still start and then fail verification.
            SetChainState(CHAIN_NONE);
            return RESULT_SSL_INIT_FAILED;
        }
        uint8_t* data = 0;
        size_t size = 0;
        size_t capacity = 0;
        bool ok = true;
        for (;;)
        {
            if (size == capacity)
            {
                // Starts at 256 KiB and doubles. A 600 KiB file takes buffers of 256, 512 and 1024
                // KiB; the last has room to spare, so the next fread returns 0 and ends the loop.
                capacity = capacity ? capacity * 2 : 256 * 1024;
                uint8_t* grown = (uint8_t*)realloc(data, capacity);
                if (!grown)
                {
                    // A failed realloc leaves the old block alive. It is still in data and is
                    // freed at the end of the method.
                    ok = false;
                    break;
                }
                data = grown;
            }
            size_t n = fread(data + size, 1, capacity - size, file);
            size += n;
            if (n == 0)
            {
                // A count of 0 means either end of file or a read error, and only ferror tells
                // them apart. A store cut short by an error must not pass as complete.
                ok = !ferror(file);
                break;
            }
        }
        fclose(file);
        Result result;
        // The size limit keeps the cast to uint32_t below exact and leaves room for the
        // terminating 0 that ParseChain appends.
        if (!ok || size > 0xFFFFFFFEu)
        {
            qeLogError("Unable to read the system trust store '%s'", path);
            DropChain();
            SetChainState(CHAIN_BROKEN);
            result = RESULT_SSL_INIT_FAILED;
        }
        else
        {
            result = SetCaCertificates(data, (uint32_t)size);
        }
        free(data);
        return result;
    }

    // The first call may read and parse the whole system store, so it can take noticeably longer
    // than a simple query.
    bool HasCaCertificates()
    {
        ResolvePendingChain();
        return GetChainState() == CHAIN_LOADED;
    }

    // ------------------------------------------------------ network callbacks

    static int NetSend(void* ctx, const unsigned char* buffer, size_t length)
    {
        NetContext* net = (NetContext*)ctx;
        if (net->m_Socket < 0)
            return MBEDTLS_ERR_NET_INVALID_CONTEXT;
        int32_t sent = 0;
        // The socket layer counts in int32_t, so a larger request is shortened. Returning fewer
        // bytes than asked is allowed here: Mbed TLS calls again for the rest.
        int32_t n = length > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)length;
        qeSocket::Result r = qeSocket::Send(net->m_Socket, buffer, n, &sent);
        switch (r)
        {
        case qeSocket::RESULT_OK:         return sent;
        case qeSocket::RESULT_WOULDBLOCK: // the send time-out passed
        // Want-write keeps the unsent record in the context. During the handshake New's loop tries
        // again; afterwards Send passes it on as RESULT_TRY_AGAIN.
        case qeSocket::RESULT_INTR:       return MBEDTLS_ERR_SSL_WANT_WRITE;
        case qeSocket::RESULT_CONNRESET:
        case qeSocket::RESULT_PIPE:       return MBEDTLS_ERR_NET_CONN_RESET;
        default:                          return MBEDTLS_ERR_NET_SEND_FAILED;
        }
    }

    static int NetReceive(NetContext* net, unsigned char* buffer, size_t length)
    {
        int32_t received = 0;
        int32_t n = length > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)length;
        qeSocket::Result r = qeSocket::Receive(net->m_Socket, buffer, n, &received);
        switch (r)
        {
        case qeSocket::RESULT_OK:         return received;   // 0: the peer closed
        case qeSocket::RESULT_WOULDBLOCK:
        case qeSocket::RESULT_INTR:       return MBEDTLS_ERR_SSL_WANT_READ;
        case qeSocket::RESULT_CONNRESET:
        case qeSocket::RESULT_PIPE:       return MBEDTLS_ERR_NET_CONN_RESET;
        default:                          return MBEDTLS_ERR_NET_RECV_FAILED;
        }
    }

    // Waits until the socket is readable (the time-out argument in ms, 0: the
    // context's own time-out), never past the handshake's deadline.
    static int NetReceiveTimeout(void* ctx, unsigned char* buffer, size_t length, uint32_t timeout_ms)
    {
        NetContext* net = (NetContext*)ctx;
        if (net->m_Socket < 0)
            return MBEDTLS_ERR_NET_INVALID_CONTEXT;
        int64_t wait_ms = timeout_ms != 0 ? (int64_t)timeout_ms : (int64_t)(net->m_Timeout / 1000);
        // In wait_ms 0 means no limit, so a time-out below one millisecond must not round down to
        // it: 500 us gives 0 and is raised to 1, while 1500 us gives 1 anyway.
        if (timeout_ms == 0 && net->m_Timeout != 0 && wait_ms == 0)
            wait_ms = 1;
        if (net->m_Deadline != 0)
        {
            uint64_t now = qeTime::GetMonotonicMicros();
            // Rounds up, so 0 means that the deadline has really been reached: 1 us left gives 1
            // ms, and 2500 us gives 3 ms. Rounding down would end the handshake up to a
            // millisecond early.
            int64_t left_ms = now >= net->m_Deadline ? 0 : (int64_t)((net->m_Deadline - now + 999) / 1000);
            if (left_ms == 0)
                return MBEDTLS_ERR_SSL_TIMEOUT;
            // A wait of 0 is endless and therefore longer than any time left, which is why it is
            // tested separately from the comparison.
            if (wait_ms == 0 || left_ms < wait_ms)
                wait_ms = left_ms;
        }
        if (wait_ms > 0x7FFFFFFF)
            wait_ms = 0x7FFFFFFF;

        // While a handshake watches a cancel flag, the wait is cut into short
        // slices so a stalled server cannot hold the caller past a cancel.
        int32_t ready = 0;
        // With a cancel flag, a wait of 120 ms runs as slices of 50, 50 and 20 ms, leaving 70, 20
        // and then 0. Without one, a single slice covers the whole wait and the loop runs once.
        for (;;)
        {
            int32_t slice = wait_ms == 0 ? -1 : (int32_t)wait_ms;
            if (net->m_Cancel && (slice < 0 || slice > CANCEL_SLICE_MS))
                slice = CANCEL_SLICE_MS;
            qeFileDescriptor::Poller poller;
            qeFileDescriptor::PollerSetEvent(&poller, qeFileDescriptor::EVENT_READ, net->m_Socket);
            ready = qeFileDescriptor::Wait(&poller, slice);
            // Leaves on data and on errors alike. The cancel flag is looked at only after a slice
            // in which nothing happened.
            if (ready != 0 || !net->m_Cancel)
                break;
            // Relaxed order is enough because the flag guards no other data. A cancel is returned
            // as a time-out, so New reports it as RESULT_HANDSHAKE_TIMEOUT.
            if (__atomic_load_n(net->m_Cancel, __ATOMIC_RELAXED) != 0)
                return MBEDTLS_ERR_SSL_TIMEOUT;
            // An endless wait has nothing to count down and goes round until data, an error or a
            // cancel ends it.
            if (wait_ms != 0)
            {
                wait_ms -= slice;
                if (wait_ms <= 0)
                    break;
            }
        }
        if (ready == 0)
            return MBEDTLS_ERR_SSL_TIMEOUT;
        if (ready < 0)
        {
            // An interrupted wait is no failure. Want-read makes New's loop enter the handshake
            // again, where the time left is worked out afresh from the deadline.
            if (qeSocket::GetLastNativeError() == qeSocket::GetNativeInterruptedError())
                return MBEDTLS_ERR_SSL_WANT_READ;
            return MBEDTLS_ERR_NET_RECV_FAILED;
        }
        // poll also reports hang-ups and socket errors as ready, though only reading was asked
        // for. The receive call then turns them into the proper result.
        return NetReceive(net, buffer, length);
    }

    static void TimerSet(void* ctx, uint32_t intermediate_ms, uint32_t final_ms)
    {
        SSLSocket* s = (SSLSocket*)ctx;
        s->m_TimerStart = qeTime::GetMonotonicMicros();
        s->m_IntermediateDelay = intermediate_ms;
        s->m_FinalDelay = final_ms;
    }

    // Follows the Mbed TLS timer contract: -1 cancelled, 0 nothing passed, 1 the intermediate
    // delay passed, 2 the final one passed. With delays of 250 and 1000 ms, 300 ms gives 1 and
    // 1000 ms gives 2. The final delay is tested first because by then the intermediate one has
    // normally passed too.
    static int TimerGet(void* ctx)
    {
        SSLSocket* s = (SSLSocket*)ctx;
        if (s->m_FinalDelay == 0)
            return -1;
        uint64_t elapsed_ms = (qeTime::GetMonotonicMicros() - s->m_TimerStart) / 1000;
        if (elapsed_ms >= s->m_FinalDelay)
            return 2;
        if (elapsed_ms >= s->m_IntermediateDelay)
            return 1;
        return 0;
    }

    static void DebugCallback(void*, int level, const char* file, int line, const char* text)
    {
        qeLog::Severity severity = level == 0 ? qeLog::SEVERITY_ERROR
                                 : level == 1 ? qeLog::SEVERITY_WARNING
                                 : level == 2 ? qeLog::SEVERITY_DEBUG
                                              : qeLog::SEVERITY_INFO;
        qeLog::Print(severity, QE_LOG_DOMAIN, "%s:%d: %s", file, line, text);
    }

    // ------------------------------------------------------------ connections

    // Frees the record; the caller's socket is never closed here.
    static void Destroy(SSLSocket* s, bool close_notify)
    {
        // The notification goes out through NetSend, so it must be sent before the next step
        // invalidates the socket. Callers pass false while no callbacks are set.
        if (close_notify && s->m_Net.m_Socket >= 0)
            mbedtls_ssl_close_notify(&s->m_SSLContext);
        s->m_Net.m_Socket = qeSocket::INVALID_SOCKET_HANDLE;
        // The context refers to the configuration and is therefore freed first. The trust chain is
        // not freed with the configuration; it belongs to the process.
        mbedtls_ssl_free(&s->m_SSLContext);
        mbedtls_ssl_config_free(&s->m_Config);
        delete s;
    }

    // On success the caller owns the record in out_socket and must pass it to Delete; on any
    // failure out_socket stays null and the record is already freed. The caller keeps the
    // descriptor in both cases. The cancel flag is read only during this call.
    Result New(qeSocket::Socket socket, const char* host, uint64_t timeout, Socket* out_socket, const int32_t* cancel_flag)
    {
        *out_socket = 0;
        // Taken before the trust store is resolved, so the time a first handshake spends parsing
        // it counts against the time-out.
        uint64_t start = qeTime::GetMonotonicMicros();
        if (!g_Initialized)
        {
            qeLogError("SSLSocket: TLS is not initialized");
            return RESULT_SSL_INIT_FAILED;
        }
        ResolvePendingChain();
        if (GetChainState() == CHAIN_BROKEN)
        {
            qeLogError("SSLSocket: handshake refused, the trusted certificates failed to load");
            return RESULT_SSL_INIT_FAILED;
        }

        SSLSocket* s = new SSLSocket;
        memset(&s->m_Net, 0, sizeof(s->m_Net));
        // The memset left 0 here, which is a valid descriptor number, so the empty state has to be
        // set explicitly.
        s->m_Net.m_Socket = qeSocket::INVALID_SOCKET_HANDLE;
        s->m_TimerStart = 0;
        s->m_IntermediateDelay = 0;
        s->m_FinalDelay = 0;
        mbedtls_ssl_config_init(&s->m_Config);
        mbedtls_ssl_init(&s->m_SSLContext);

        mbedtls_ssl_conf_dbg(&s->m_Config, DebugCallback, 0);
        int ret = mbedtls_ssl_config_defaults(&s->m_Config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
        if (ret != 0)
        {
            qeLogError("mbedtls_ssl_config_defaults failed: %s - %d (%c0x%04X)", ErrorToString(ret), ret, Sign(ret), Abs(ret));
            Destroy(s, false);
            return RESULT_SSL_INIT_FAILED;
        }
        mbedtls_ssl_conf_rng(&s->m_Config, mbedtls_ctr_drbg_random, &g_Drbg);
        // TLS 1.2 is the only version this library offers that is still sound.
        mbedtls_ssl_conf_min_version(&s->m_Config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        // Servers are always verified; without a chain none can pass.
        mbedtls_ssl_conf_authmode(&s->m_Config, MBEDTLS_SSL_VERIFY_REQUIRED);
        // The configuration stores only the pointer, so all connections share one parsed chain.
        if (g_Chain)
            mbedtls_ssl_conf_ca_chain(&s->m_Config, g_Chain, 0);

        // These limits bound single calls on the socket and stay in force after the handshake. The
        // deadline below bounds the handshake as a whole, which many short calls could otherwise
        // stretch.
        qeSocket::SetSendTimeout(socket, timeout);
        qeSocket::SetReceiveTimeout(socket, timeout);
        s->m_Net.m_Timeout = timeout;
        s->m_Net.m_Deadline = timeout > 0 ? start + timeout : 0;
        s->m_Net.m_Cancel = cancel_flag;

        ret = mbedtls_ssl_setup(&s->m_SSLContext, &s->m_Config);
        if (ret != 0)
        {
            qeLogError("mbedtls_ssl_setup failed: %s - %d (%c0x%04X)", ErrorToString(ret), ret, Sign(ret), Abs(ret));
            Destroy(s, false);
            return RESULT_HANDSHAKE_FAILED;
        }
        // The name is sent to the server and is also what its certificate is checked against, so
        // it must be the host the caller meant to reach.
        ret = mbedtls_ssl_set_hostname(&s->m_SSLContext, host);
        if (ret != 0)
        {
            qeLogError("mbedtls_ssl_set_hostname failed: %s - %d (%c0x%04X)", ErrorToString(ret), ret, Sign(ret), Abs(ret));
            Destroy(s, false);
            return RESULT_HANDSHAKE_FAILED;
        }

        // Set only now, so the earlier failure paths cannot send anything on the caller's socket.
        s->m_Net.m_Socket = socket;
        // With no plain receive callback given, Mbed TLS reads through NetReceiveTimeout. No read
        // time-out is configured, so it passes 0 and the context's own m_Timeout applies.
        mbedtls_ssl_set_bio(&s->m_SSLContext, &s->m_Net, NetSend, 0, NetReceiveTimeout);
        mbedtls_ssl_set_timer_cb(&s->m_SSLContext, s, TimerSet, TimerGet);

        // Want-read/want-write come from interrupted or timed-out socket
        // calls; the deadline bounds the retries.
        for (;;)
        {
            ret = mbedtls_ssl_handshake(&s->m_SSLContext);
            if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE)
                break;
            // With a time-out of 0 there is no deadline, and retries go on until the handshake
            // ends in some other way.
            if (s->m_Net.m_Deadline != 0 && qeTime::GetMonotonicMicros() >= s->m_Net.m_Deadline)
            {
                ret = MBEDTLS_ERR_SSL_TIMEOUT;
                break;
            }
        }
        // A handshake that finished late still counts as timed out.
        if (timeout > 0 && qeTime::GetMonotonicMicros() - start > timeout)
            ret = MBEDTLS_ERR_SSL_TIMEOUT;
        // Both apply to the handshake only. A deadline left in place would make later reads time
        // out once it had passed, and the caller's flag may no longer exist by then.
        s->m_Net.m_Deadline = 0;
        s->m_Net.m_Cancel = 0;

        if (ret != 0)
        {
            char text[512];
            mbedtls_strerror(ret, text, sizeof(text));
            qeLogError("SSLSocket mbedtls_ssl_handshake: %d - %s  %p", ret, text, (void*)s);
            Result result = RESULT_HANDSHAKE_FAILED;
            // The lateness check above has already replaced ret, so a bad certificate found after
            // the time-out is reported as a time-out and not as a verification failure.
            if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED)
            {
                qeLogError("Unable to verify the server's certificate.");
                result = RESULT_VERIFY_FAILED;
            }
            else if (ret == MBEDTLS_ERR_SSL_TIMEOUT)
            {
                qeLogError("SSL handshake timeout");
                result = RESULT_HANDSHAKE_TIMEOUT;
            }
            Destroy(s, true);
            return result;
        }

        // Required verification normally ends the handshake with an error already. This check
        // makes sure that no connection with a remaining verification flag is handed out.
        uint32_t flags = mbedtls_ssl_get_verify_result(&s->m_SSLContext);
        if (flags != 0)
        {
            char text[512];
            mbedtls_x509_crt_verify_info(text, sizeof(text), "  ! ", flags);
            qeLogError("mbedtls_ssl_get_verify_result failed:\n    %s\n", text);
            Destroy(s, true);
            return RESULT_HANDSHAKE_FAILED;
        }

        *out_socket = s;
        return RESULT_OK;
    }

    // Call it before closing the descriptor, because the closing notification is still sent on it.
    // Null is accepted and ignored.
    void Delete(Socket socket)
    {
        if (!socket)
            return;
        Destroy(socket, true);
    }

    // Takes microseconds, with 0 for no limit. It changes how long NetReceiveTimeout waits for
    // data, not the option set on the descriptor itself.
    void SetReceiveTimeout(Socket socket, uint64_t timeout)
    {
        socket->m_Net.m_Timeout = timeout;
    }

    static qeSocket::Result TranslateError(int ret)
    {
        switch (ret)
        {
        case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY:
        case MBEDTLS_ERR_SSL_CLIENT_RECONNECT:
        case MBEDTLS_ERR_NET_CONN_RESET:
            return qeSocket::RESULT_CONNRESET;
        case MBEDTLS_ERR_SSL_TIMEOUT:
            return qeSocket::RESULT_WOULDBLOCK;
        case MBEDTLS_ERR_NET_RECV_FAILED:
            return qeSocket::RESULT_TRY_AGAIN;
        default:
            qeLogWarning("Unhandled ssl status code: %s - %d (%c0x%04X)", ErrorToString(ret), ret, Sign(ret), Abs(ret));
            return qeSocket::RESULT_UNKNOWN;
        }
    }

    qeSocket::Result Send(Socket socket, const void* buffer, int32_t length, int32_t* sent_bytes)
    {
        *sent_bytes = 0;
        if (length < 0)
            return qeSocket::RESULT_INVAL;
        // May accept less than length, since one call writes at most one record; the caller sends
        // the rest from sent_bytes on. After RESULT_TRY_AGAIN the call must be repeated with the
        // same data and length, because Mbed TLS may still hold the encrypted record.
        int ret = mbedtls_ssl_write(&socket->m_SSLContext, (const unsigned char*)buffer, (size_t)length);
        if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE)
            return qeSocket::RESULT_TRY_AGAIN;
        if (ret >= 0)
        {
            *sent_bytes = ret;
            return qeSocket::RESULT_OK;
        }
        mbedtls_ssl_session_reset(&socket->m_SSLContext);
        return TranslateError(ret);
    }

    qeSocket::Result Receive(Socket socket, void* buffer, int32_t length, int32_t* received_bytes)
    {
        *received_bytes = 0;
        if (length < 1)
            return qeSocket::RESULT_INVAL;
        // One byte is kept back for the 0 written after the data: a buffer of 1024 receives at
        // most 1023 bytes. That 0 is not counted in received_bytes.
        int ret = mbedtls_ssl_read(&socket->m_SSLContext, (unsigned char*)buffer, (size_t)length - 1);
        // None of these ends the connection. They return before the session reset below, so the
        // caller can simply call again later.
        if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE ||
            ret == MBEDTLS_ERR_SSL_CRYPTO_IN_PROGRESS || ret == MBEDTLS_ERR_SSL_TIMEOUT)
            return qeSocket::RESULT_WOULDBLOCK;
        if (ret > 0)
        {
            ((uint8_t*)buffer)[ret] = 0;
            *received_bytes = ret;
            return qeSocket::RESULT_OK;
        }
        mbedtls_ssl_session_reset(&socket->m_SSLContext);
        return TranslateError(ret);
    }
}
