#pragma once
// Client-side TLS over a connected TCP socket (Mbed TLS 2.28, TLS 1.2).
//
// The process keeps one trusted certificate chain. Servers are always
// verified against it: after Initialize it is the system trust store (read
// and parsed by the first handshake or HasCaCertificates, so a process that
// never connects never pays for it), and SetCaCertificates replaces it with
// the certificates of a given PEM text.
// When that text does not parse, the process is left without a usable chain
// and every handshake is refused until a good chain is loaded, so a broken
// setting never silently turns checking off.
//
// Sends and receives report socket results (qeSocket::Result) so that callers
// treat plain and secure connections alike. The underlying socket always
// stays the caller's: nothing here closes it.
#include <stdint.h>
#include <qesdk/ylib/socket.h>

namespace qeSSLSocket
{
    struct SSLSocket;
    typedef SSLSocket* Socket;

    enum Result : int32_t
    {
        RESULT_OK                = 0,
        RESULT_OUT_OF_MEMORY     = -1,      // SetCaCertificates only
        RESULT_SSL_INIT_FAILED   = -2000,   // configuration, start-up or certificate parsing failed, or no usable chain
        RESULT_HANDSHAKE_FAILED  = -2001,   // setup, host name, handshake or verification failed
        RESULT_HANDSHAKE_TIMEOUT = -2002,   // the handshake did not finish within the time-out
        RESULT_VERIFY_FAILED     = -2003,   // the server's certificate did not verify (foreign CA, other name, expired)
    };

    // The system trust store of Debian's ca-certificates.
    extern const char* const SYSTEM_CA_CERTIFICATES_PATH;

    // Process start-up and shutdown
    Result      Initialize();                                   // seeds the random generator, starts PSA crypto, makes the system trust store the chain (read when first needed)
    Result      Finalize();                                     // drops the trusted chain and the random generator; OK

    // Trusted certificates
    Result      SetCaCertificates(const uint8_t* pem, uint32_t length); // replaces the chain (the text needs no terminating 0); OUT_OF_MEMORY; SSL_INIT_FAILED (logged) when it does not parse
    Result      LoadSystemCaCertificates();                     // SetCaCertificates with the system trust store's contents, now
    bool        HasCaCertificates();                            // a usable chain is loaded (reads a pending system trust store first)
    void        SetSystemCaCertificatesPath(const char* path);  // where the system trust store is read from (tests); null: SYSTEM_CA_CERTIFICATES_PATH

    // Connections
    Result      New(qeSocket::Socket socket, const char* host, uint64_t timeout, Socket* out_socket,
                    const int32_t* cancel_flag = 0);                  // handshake (time-out in microseconds, 0 none; a non-zero flag gives up as a time-out); logged on failure
    void        Delete(Socket socket);                          // close-notify, frees the TLS state (null does nothing)
    qeSocket::Result Send(Socket socket, const void* buffer, int32_t length, int32_t* sent_bytes);        // one TLS write
    qeSocket::Result Receive(Socket socket, void* buffer, int32_t length, int32_t* received_bytes);       // at most length - 1 bytes, followed by a 0
    void        SetReceiveTimeout(Socket socket, uint64_t timeout); // microseconds for later receives (0 none)

    // Diagnostics
    const char* ErrorToString(int err);                        // name of an X.509 or network code, else "Unknown error"
    const char* ResultToString(Result result);                 // "RESULT_OK", ...; "RESULT_UNDEFINED" outside the table
}
