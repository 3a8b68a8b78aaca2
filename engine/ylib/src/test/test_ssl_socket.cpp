// TLS client sockets against a loopback test server with certificates made
// at test time: verification with the right and a foreign CA, the system
// trust store as the default, refused handshakes after a broken certificate
// file, bad servers, time-outs and close-notify.
#include "test_tls_helpers.h"

#include <qesdk/ylib/ssl_socket.h>
#include <qesdk/ylib/time.h>

#include <string.h>

using namespace qeTlsTest;

namespace
{
    // Takes the name without its extension: "ca" reads the file at Path("ca.pem").
    std::string ReadPem(const std::string& name)
    {
        return ReadText(Certificates::Get().Path(name + ".pem"));
    }

    // Each test starts with the library initialized and the test CA loaded as its chain; a test
    // that needs other trust settings replaces them in its body. The fixture holds one TCP socket
    // at a time, so a test that connects repeatedly has to close it and reset m_Socket between
    // connections.
    class SSLSocketTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // A fatal failure here makes gtest skip the test body, but TearDown still runs.
            ASSERT_TRUE(Certificates::Get().m_Ok) << "openssl could not make the test certificates";
            ASSERT_EQ(qeSSLSocket::RESULT_OK, qeSSLSocket::Initialize());
            std::string ca = ReadPem("ca");
            ASSERT_EQ(qeSSLSocket::RESULT_OK, qeSSLSocket::SetCaCertificates((const uint8_t*)ca.data(), (uint32_t)ca.size()));
        }
        // Runs after failed tests too, so a connection left open by an early ASSERT is still
        // closed. The store path is process-wide state: without the reset, the path one test sets
        // would still apply in the tests after it.
        void TearDown() override
        {
            if (m_Socket != qeSocket::INVALID_SOCKET_HANDLE)
                qeSocket::Close(m_Socket);
            qeSSLSocket::Finalize();
            qeSSLSocket::SetSystemCaCertificatesPath(0);
        }

        // Connects to the server and runs the handshake.
        qeSSLSocket::Result Handshake(const TlsServer& server, uint64_t timeout, qeSSLSocket::Socket* out, const char* host = "localhost")
        {
            // Overwrites m_Socket without closing the old one, so the caller must have closed any
            // earlier connection. The connection goes to the loopback port whatever host says;
            // host is only handed to New, which is how a test can present a name that does not fit
            // the certificate.
            m_Socket = ConnectLoopback(server.Port());
            // EXPECT, not ASSERT, because ASSERT returns without a value and this method has to
            // return a Result.
            EXPECT_NE(qeSocket::INVALID_SOCKET_HANDLE, m_Socket);
            // The time-out is in microseconds: 5000000 is five seconds.
            return qeSSLSocket::New(m_Socket, host, timeout, out);
        }

        // INVALID_SOCKET_HANDLE means nothing is open, which TearDown relies on to avoid closing a
        // handle twice.
        qeSocket::Socket m_Socket = qeSocket::INVALID_SOCKET_HANDLE;
    };

    TEST_F(SSLSocketTest, VerifiedConnectionSendsAndReceives)
    {
        TlsServer server("echo", "server");
        ASSERT_NE(0, server.Port());
        qeSSLSocket::Socket ssl = 0;
        ASSERT_EQ(qeSSLSocket::RESULT_OK, Handshake(server, 5000000, &ssl));
        ASSERT_NE(nullptr, ssl);

        const char message[] = "ping over tls";
        int32_t sent = 0;
        ASSERT_EQ(qeSocket::RESULT_OK, qeSSLSocket::Send(ssl, message, (int32_t)strlen(message), &sent));
        EXPECT_EQ((int32_t)strlen(message), sent);

        std::string received;
        char buffer[64];
        // Filled with a non-zero byte so that the check of buffer[n] below can only pass if
        // Receive wrote the 0 itself. The full 64 is passed as the size, so n must stay at 63 or
        // less for that byte to lie inside the buffer.
        memset(buffer, 'x', sizeof(buffer));
        // The echo may come in pieces or not be there yet, so reads repeat until all 13 bytes have
        // arrived. The limit of 50 tries, in which WOULDBLOCK counts too, turns a missing answer
        // into a failed comparison below.
        for (int i = 0; i < 50 && received.size() < strlen(message); ++i)
        {
            int32_t n = 0;
            qeSocket::Result r = qeSSLSocket::Receive(ssl, buffer, sizeof(buffer), &n);
            if (r == qeSocket::RESULT_OK)
            {
                EXPECT_EQ(0, buffer[n]) << "a 0 byte follows what was read";
                received.append(buffer, (size_t)n);
            }
            else
            {
                ASSERT_EQ(qeSocket::RESULT_WOULDBLOCK, r);
            }
        }
        EXPECT_EQ(message, received);
        qeSSLSocket::Delete(ssl);
        // The socket stays the caller's, still open.
        EXPECT_EQ(qeSocket::RESULT_OK, qeSocket::SetBlocking(m_Socket, true));
    }

    // Servers that must not give a TLS socket: the result, a log line, and no
    // wait past the time-out.
    TEST_F(SSLSocketTest, BadServersFailWithTheirResult)
    {
        // One bad server per row: how it behaves, which certificate it shows, the name the client
        // asks for, and the result and log text that must follow.
        struct Case
        {
            const char*         m_Mode;
            const char*         m_Cert;
            const char*         m_Host;
            uint64_t            m_Timeout;
            qeSSLSocket::Result m_Expected;
            const char*         m_Log;
        };
        // The third row shows the same certificate that passes for "localhost" elsewhere; only the
        // host name differs, so the failure comes from the name check. The last row has the short
        // time-out of 0.3 seconds because it is expected to use it up.
        const Case cases[] = {
            {"echo",  "foreign", "localhost", 5000000, qeSSLSocket::RESULT_VERIFY_FAILED,     "Unable to verify the server's certificate."},
            {"echo",  "other",   "localhost", 5000000, qeSSLSocket::RESULT_VERIFY_FAILED,     "Unable to verify the server's certificate."},
            {"echo",  "server",  "127.0.0.2", 5000000, qeSSLSocket::RESULT_VERIFY_FAILED,     "Unable to verify the server's certificate."},
            {"close", "server",  "localhost", 5000000, qeSSLSocket::RESULT_HANDSHAKE_FAILED,  "SSLSocket mbedtls_ssl_handshake"},
            {"plain", "server",  "localhost", 5000000, qeSSLSocket::RESULT_HANDSHAKE_FAILED,  "SSLSocket mbedtls_ssl_handshake"},
            {"stall", "server",  "localhost", 300000,  qeSSLSocket::RESULT_HANDSHAKE_TIMEOUT, "SSL handshake timeout"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.m_Mode) + " " + c.m_Cert + " " + c.m_Host);
            TlsServer server(c.m_Mode, c.m_Cert);
            ASSERT_NE(0, server.Port());
            // A new log for each row, since several rows expect the same text and must not pass on
            // a line from an earlier one.
            LogLines log;
            // Starts as a non-null dummy, so the nullptr check below proves that a failed New
            // clears the output.
            qeSSLSocket::Socket ssl = (qeSSLSocket::Socket)1;
            uint64_t start = qeTime::GetMonotonicMicros();
            EXPECT_EQ(c.m_Expected, Handshake(server, c.m_Timeout, &ssl, c.m_Host));
            uint64_t elapsed = qeTime::GetMonotonicMicros() - start;
            EXPECT_EQ(nullptr, ssl);
            EXPECT_TRUE(log.Contains(c.m_Log)) << log.All();
            // Two seconds of slack cover the connect and a slow machine: the stalled server must
            // be given up within 2300000 microseconds.
            EXPECT_LT(elapsed, c.m_Timeout + 2000000) << "the handshake waited past its time-out";
            qeSocket::Close(m_Socket);
            // The next row's Handshake overwrites the handle, and after the last row TearDown
            // would otherwise close it a second time.
            m_Socket = qeSocket::INVALID_SOCKET_HANDLE;
        }
    }

    // The server's data must arrive in full before the close is reported, so the test collects
    // text until a result other than OK or WOULDBLOCK ends the loop.
    TEST_F(SSLSocketTest, CloseNotifyEndsAReadWithConnReset)
    {
        TlsServer server("hello", "server");
        qeSSLSocket::Socket ssl = 0;
        ASSERT_EQ(qeSSLSocket::RESULT_OK, Handshake(server, 5000000, &ssl));
        std::string received;
        qeSocket::Result r = qeSocket::RESULT_OK;
        char buffer[64];
        // If 100 reads bring no close, r is still OK or WOULDBLOCK and the CONNRESET check fails.
        for (int i = 0; i < 100; ++i)
        {
            int32_t n = 0;
            r = qeSSLSocket::Receive(ssl, buffer, sizeof(buffer), &n);
            if (r == qeSocket::RESULT_OK)
                received.append(buffer, (size_t)n);
            else if (r != qeSocket::RESULT_WOULDBLOCK)
                break;
        }
        EXPECT_EQ("hello", received);
        EXPECT_EQ(qeSocket::RESULT_CONNRESET, r);
        qeSSLSocket::Delete(ssl);
    }

    // Without a configured file the system trust store is loaded, and
    // verification stays on: our private CA is not in it.
    TEST_F(SSLSocketTest, SystemTrustStoreIsTheDefaultAndVerificationStaysOn)
    {
        // Drops the test CA that SetUp loaded; initializing again without SetCaCertificates leaves
        // only the system store.
        qeSSLSocket::Finalize();
        ASSERT_EQ(qeSSLSocket::RESULT_OK, qeSSLSocket::Initialize());
        // A machine without a readable store skips just this check; the refusal below is expected
        // either way. No handshake has run since Initialize, so HasCaCertificates must not depend
        // on one.
        if (access(qeSSLSocket::SYSTEM_CA_CERTIFICATES_PATH, R_OK) == 0)
        {
            EXPECT_TRUE(qeSSLSocket::HasCaCertificates());
        }
        TlsServer server("echo", "server");
        LogLines log;
        qeSSLSocket::Socket ssl = 0;
        EXPECT_EQ(qeSSLSocket::RESULT_VERIFY_FAILED, Handshake(server, 5000000, &ssl));
        EXPECT_EQ(nullptr, ssl);
        EXPECT_TRUE(log.Contains("Unable to verify the server's certificate.")) << log.All();
    }

    // The system trust store is read by the first handshake, not at start-up:
    // a store written after Initialize still verifies the server, and a store
    // that a configured chain replaces before any handshake is never parsed.
    TEST_F(SSLSocketTest, SystemTrustStoreIsReadByTheFirstHandshake)
    {
        const std::string store = Certificates::Get().Path("late_system_store.pem");
        // Removes a leftover from an earlier run, so the store really is absent while Initialize
        // runs.
        remove(store.c_str());
        qeSSLSocket::Finalize();
        qeSSLSocket::SetSystemCaCertificatesPath(store.c_str());
        {
            LogLines log;
            ASSERT_EQ(qeSSLSocket::RESULT_OK, qeSSLSocket::Initialize());
            // Written only after Initialize has returned, so the handshake can succeed only if the
            // store is read later than that.
            qeTest::WriteFile(store, ReadPem("ca"));
            TlsServer server("echo", "server");
            qeSSLSocket::Socket ssl = 0;
            EXPECT_EQ(qeSSLSocket::RESULT_OK, Handshake(server, 5000000, &ssl)) << log.All();
            qeSSLSocket::Delete(ssl);
            EXPECT_TRUE(qeSSLSocket::HasCaCertificates());
            // The log was opened before Initialize, so an attempt to open the absent store at
            // start-up would show here.
            EXPECT_FALSE(log.Contains("Unable to open the system trust store")) << log.All();
            qeSocket::Close(m_Socket);
            m_Socket = qeSocket::INVALID_SOCKET_HANDLE;
        }

        // A store that does not parse would refuse every handshake, were it read.
        qeSSLSocket::Finalize();
        // This time the bad store exists before Initialize, so a read at any point would meet text
        // that does not parse.
        qeTest::WriteFile(store, "not a certificate");
        LogLines log;
        ASSERT_EQ(qeSSLSocket::RESULT_OK, qeSSLSocket::Initialize());
        std::string ca = ReadPem("ca");
        ASSERT_EQ(qeSSLSocket::RESULT_OK, qeSSLSocket::SetCaCertificates((const uint8_t*)ca.data(), (uint32_t)ca.size()));
        TlsServer server("echo", "server");
        qeSSLSocket::Socket ssl = 0;
        EXPECT_EQ(qeSSLSocket::RESULT_OK, Handshake(server, 5000000, &ssl)) << log.All();
        qeSSLSocket::Delete(ssl);
        EXPECT_FALSE(log.Contains("mbedtls_x509_crt_parse")) << log.All();
        remove(store.c_str());
    }

    // A certificate file that does not parse leaves no chain, and every
    // handshake is refused (before any byte is sent) until a good one loads.
    TEST_F(SSLSocketTest, BrokenCertificateFileRefusesHandshakes)
    {
        std::string ca = ReadPem("ca");
        std::string broken = ca;
        // Changes one character in the middle, whichever it was, then puts "!!" in front of it.
        // '!' is not a base64 character, so the PEM body cannot decode.
        broken[broken.size() / 2] = broken[broken.size() / 2] == 'A' ? 'B' : 'A';
        broken.insert(broken.size() / 2, "!!");
        const std::string texts[] = {broken, "not a certificate", ""};
        for (const std::string& text : texts)
        {
            LogLines log;
            // The first pass starts with the good chain from SetUp, so HasCaCertificates returning
            // false also shows that a failed load discards the chain it was to replace.
            EXPECT_EQ(qeSSLSocket::RESULT_SSL_INIT_FAILED, qeSSLSocket::SetCaCertificates((const uint8_t*)text.data(), (uint32_t)text.size()));
            EXPECT_TRUE(log.Contains("SSLSocket mbedtls_x509_crt_parse: ")) << log.All();
            EXPECT_FALSE(qeSSLSocket::HasCaCertificates());

            // This server verifies with the right CA, so the refusal can only come from the
            // missing chain.
            TlsServer server("echo", "server");
            qeSSLSocket::Socket ssl = 0;
            EXPECT_EQ(qeSSLSocket::RESULT_SSL_INIT_FAILED, Handshake(server, 5000000, &ssl));
            EXPECT_EQ(nullptr, ssl);
            EXPECT_TRUE(log.Contains("handshake refused")) << log.All();
            qeSocket::Close(m_Socket);
            m_Socket = qeSocket::INVALID_SOCKET_HANDLE;
        }
        // A PEM file's bare bytes (no 0 after them) load; nothing past the length is read.
        uint8_t* bare = (uint8_t*)malloc(ca.size());
        // The heap block is exactly as long as the text, so AddressSanitizer would report a read
        // beyond it.
        memcpy(bare, ca.data(), ca.size());
        EXPECT_EQ(qeSSLSocket::RESULT_OK, qeSSLSocket::SetCaCertificates(bare, (uint32_t)ca.size()));
        // Freed before the handshake, so the loaded chain must not depend on the caller's bytes.
        free(bare);
        EXPECT_TRUE(qeSSLSocket::HasCaCertificates());
        TlsServer server("echo", "server");
        qeSSLSocket::Socket ssl = 0;
        EXPECT_EQ(qeSSLSocket::RESULT_OK, Handshake(server, 5000000, &ssl));
        qeSSLSocket::Delete(ssl);
    }

    // Uses no fixture: the name lookups have to work without Initialize. A code with no entry,
    // such as -1, gives "Unknown error".
    TEST(SSLSocketNames, ErrorAndResultTexts)
    {
        EXPECT_STREQ("MBEDTLS_ERR_X509_CERT_VERIFY_FAILED", qeSSLSocket::ErrorToString(-0x2700));
        EXPECT_STREQ("MBEDTLS_ERR_NET_CONN_RESET", qeSSLSocket::ErrorToString(-0x50));
        EXPECT_STREQ("MBEDTLS_ERR_X509_ALLOC_FAILED", qeSSLSocket::ErrorToString(-141));
        EXPECT_STREQ("Unknown error", qeSSLSocket::ErrorToString(-1));
        const qeSSLSocket::Result results[] = {
            qeSSLSocket::RESULT_OK, qeSSLSocket::RESULT_OUT_OF_MEMORY, qeSSLSocket::RESULT_SSL_INIT_FAILED,
            qeSSLSocket::RESULT_HANDSHAKE_FAILED, qeSSLSocket::RESULT_HANDSHAKE_TIMEOUT, qeSSLSocket::RESULT_VERIFY_FAILED};
        // A Result added to the enum has to be added to this list by hand to be covered.
        for (qeSSLSocket::Result r : results)
            EXPECT_STRNE("RESULT_UNDEFINED", qeSSLSocket::ResultToString(r)) << r;
    }
}
