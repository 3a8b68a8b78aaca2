/*
 * Gives the TLS tests real certificates, a live server to talk to and a log they can search.
 * Certificates::Get creates the files on first use; TlsServer writes its script beside them,
 * starts Python on it and blocks until the child prints its port. Collected log lines sit in
 * static storage shared by all LogLines objects, so creating a second one clears what the first
 * has gathered. Setup failures are not thrown: they show as m_Ok false, port 0 or an invalid
 * socket, which a test should check before going on.
 */
#pragma once
// Shared pieces of the TLS and connection pool tests: certificates made at
// test time with the openssl command, a loopback TLS test server (Python's
// ssl module) run as a child process, and a log capture.
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/socket.h>
#include <qesdk/ylib/time.h>

#include <qetest/files.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace qeTlsTest
{
    // Every log line printed while it lives, from any thread.
    class LogLines
    {
    public:
        // Listeners hear lines through the "log" thread, which stays up for
        // the rest of the test process once started here.
        LogLines()
        {
            if (!qeLog::IsInitialized())
                qeLog::Setup();
            // Older lines still in the queue are waited for before the list is cleared and the
            // listener registered; otherwise they could be counted as printed during this object's
            // life.
            Drain();
            std::lock_guard<std::mutex> lock(Mutex());
            Lines().clear();
            qeLog::RegisterListener(Listener);
        }
        // Draining first lets lines printed near the end of the object's life reach the listener.
        ~LogLines() { Drain(); qeLog::UnregisterListener(Listener); }
        // Waits until the log queue is empty, but for at most 4000 sleeps of a millisecond, so a
        // stuck log slows a test by some seconds and does not hang it. After giving up, lines may
        // still be missing.
        static void Drain()
        {
            for (int i = 0; i < 4000 && qeLog::GetPendingCount() > 0; ++i)
                qeTime::Sleep(1000);
        }
        bool Contains(const std::string& text)
        {
            // Must come before the lock: the listener needs the same mutex to store a line, so
            // waiting while holding it would keep the queue from emptying.
            Drain();
            std::lock_guard<std::mutex> lock(Mutex());
            for (const std::string& line : Lines())
                if (line.find(text) != std::string::npos)
                    return true;
            return false;
        }
        std::string All()
        {
            Drain();
            std::lock_guard<std::mutex> lock(Mutex());
            std::string all;
            // Lines are joined just as they arrived, with nothing added between them.
            for (const std::string& line : Lines())
                all += line;
            return all;
        }
    private:
        // Function-local statics let this header hold the shared state without a definition in a
        // source file, and they exist as soon as the first caller needs them.
        static std::mutex& Mutex() { static std::mutex m; return m; }
        static std::vector<std::string>& Lines() { static std::vector<std::string> l; return l; }
        // Runs on the log thread while the test may be searching the list, hence the lock. The
        // text is copied into a string, so the pointer need not outlive the call.
        static void Listener(qeLog::Severity, const char*, const char* line)
        {
            std::lock_guard<std::mutex> lock(Mutex());
            Lines().push_back(line);
        }
    };

    // Returns the raw status of system(), where 0 means that the command ran and succeeded. The
    // text goes through the shell, so names and paths put into it must be free of blanks and shell
    // characters.
    inline int RunCommand(const std::string& command)
    {
        return system((command + " >/dev/null 2>&1").c_str());
    }

    // A CA, a server certificate for localhost/127.0.0.1 signed by it, one for
    // another name signed by it, one for the name localhost alone, and a
    // foreign CA with its own localhost certificate. Made once per test process.
    struct Certificates
    {
        qeTest::TempDir m_Dir{"qe_tls_certs"};
        // Stays false unless each key and certificate was made.
        bool            m_Ok = false;

        std::string Path(const std::string& name) const { return m_Dir / name; }

        static const Certificates& Get()
        {
            static Certificates certificates;
            static bool made = false;
            if (!made)
            {
                // Set before Make runs, so a failed setup is not tried again by each test; callers
                // find m_Ok false instead.
                made = true;
                certificates.Make();
            }
            return certificates;
        }

    private:
        // Makes a self-signed certificate. The key is left unencrypted so that openssl does not
        // ask for a passphrase. The CA and keyCertSign extensions let a verifier accept it as an
        // issuer.
        bool MakeCA(const std::string& name)
        {
            return RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                              " -keyout " + Path(name + ".key") + " -out " + Path(name + ".pem") +
                              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") == 0;
        }

        bool MakeLeaf(const std::string& name, const std::string& ca, const std::string& cn, const std::string& san)
        {
            // The names go into a separate extension file because openssl x509 -req does not copy
            // extensions from the request by default. Clients match the host against
            // subjectAltName.
            std::string ext = Path(name + ".ext");
            FILE* f = fopen(ext.c_str(), "w");
            if (!f)
                return false;
            fprintf(f, "subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", san.c_str());
            fclose(f);
            // Signing needs the request file, so the second command runs only if the first
            // succeeded. -CAcreateserial makes the serial number file if it is absent, so one CA
            // can sign several certificates.
            return RunCommand("openssl req -newkey rsa:2048 -nodes -subj /CN=" + cn + " -keyout " + Path(name + ".key") +
                              " -out " + Path(name + ".csr")) == 0 &&
                   RunCommand("openssl x509 -req -days 2 -in " + Path(name + ".csr") + " -CA " + Path(ca + ".pem") +
                              " -CAkey " + Path(ca + ".key") + " -CAcreateserial -extfile " + ext + " -out " + Path(name + ".pem")) == 0;
        }

        void Make()
        {
            // Both CAs come before the certificates they sign, and the first failure ends the
            // chain. "named" has no IP entry, so it matches localhost but not 127.0.0.1.
            m_Ok = !m_Dir.m_Path.empty() && MakeCA("ca") && MakeCA("foreign_ca") &&
                   MakeLeaf("server", "ca", "localhost", "DNS:localhost,IP:127.0.0.1") &&
                   MakeLeaf("other", "ca", "other.invalid", "DNS:other.invalid") &&
                   MakeLeaf("named", "ca", "localhost", "DNS:localhost") &&
                   MakeLeaf("foreign", "foreign_ca", "localhost", "DNS:localhost,IP:127.0.0.1");
        }
    };

    // The test server: listens on 127.0.0.1 (or ::1), prints its port, and
    // serves each connection in one of these ways, for at most 60 seconds.
    //   echo    TLS, then echoes what it receives
    //   hello   TLS, sends "hello", then closes with close-notify
    //   close   reads a little of the client's hello and closes (mid-handshake)
    //   plain   answers in plain HTTP on the TLS port
    //   stall   accepts and never answers
    static const char SERVER_SCRIPT[] =
        "import socket, ssl, sys, threading, time\n"
        "mode, cert, key, family = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "ctx.load_cert_chain(cert, key)\n"
        "af = socket.AF_INET6 if family == '6' else socket.AF_INET\n"
        "srv = socket.socket(af, socket.SOCK_STREAM)\n"
        "srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "srv.bind(('::1' if family == '6' else '127.0.0.1', 0))\n"
        "srv.listen(16)\n"
        "print(srv.getsockname()[1], flush=True)\n"
        "def serve(c):\n"
        "    try:\n"
        "        c.settimeout(20)\n"
        "        if mode == 'stall':\n"
        "            time.sleep(20)\n"
        "        elif mode == 'close':\n"
        "            c.recv(10)\n"
        "        elif mode == 'plain':\n"
        "            c.recv(1024)\n"
        "            c.sendall(b'HTTP/1.1 400 Bad Request\\r\\nContent-Length: 0\\r\\n\\r\\n')\n"
        "        else:\n"
        "            s = ctx.wrap_socket(c, server_side=True)\n"
        "            if mode == 'hello':\n"
        "                s.sendall(b'hello')\n"
        "                s.unwrap()\n"
        "            else:\n"
        "                while True:\n"
        "                    d = s.recv(4096)\n"
        "                    if not d:\n"
        "                        break\n"
        "                    s.sendall(d)\n"
        "    except Exception:\n"
        "        pass\n"
        "    finally:\n"
        "        c.close()\n"
        "srv.settimeout(60)\n"
        "end = time.time() + 60\n"
        "while time.time() < end:\n"
        "    try:\n"
        "        c, _ = srv.accept()\n"
        "    except Exception:\n"
        "        break\n"
        "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n";

    class TlsServer
    {
    public:
        // The script prints its port only after listen, so once the constructor returns a client
        // can connect even if the child has not reached accept yet. If any step fails, the port
        // stays 0.
        TlsServer(const std::string& mode, const std::string& cert_name, bool ipv6 = false)
        {
            const Certificates& certs = Certificates::Get();
            std::string script = certs.Path("server.py");
            FILE* f = fopen(script.c_str(), "w");
            if (!f)
                return;
            fputs(SERVER_SCRIPT, f);
            fclose(f);
            int fds[2];
            // Close-on-exec keeps the child from inheriting either pipe end under its own number.
            // The dup2 action below gives it the write end as standard output, and that copy
            // survives the exec.
            if (pipe2(fds, O_CLOEXEC) != 0)
                return;
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
            std::string cert = certs.Path(cert_name + ".pem");
            std::string key = certs.Path(cert_name + ".key");
            std::string family = ipv6 ? "6" : "4";
            // posix_spawn wants writable strings, so the mode is copied from its const reference.
            // All argument strings are locals that live until the call returns.
            std::string m = mode;
            char python[] = "/usr/bin/python3";
            char* argv[] = {python, &script[0], &m[0], &cert[0], &key[0], &family[0], nullptr};
            int spawned = posix_spawn(&m_Pid, python, &actions, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&actions);
            // With the parent's write end still open, the read loop would not see end of file when
            // the child dies before printing, and would block.
            close(fds[1]);
            if (spawned != 0)
            {
                // A failed spawn leaves the pid unspecified; -1 keeps the destructor from killing
                // some other process.
                m_Pid = -1;
                close(fds[0]);
                return;
            }
            std::string line;
            char c;
            while (line.find('\n') == std::string::npos)
            {
                ssize_t n = read(fds[0], &c, 1);
                if (n < 0 && errno == EINTR)
                    continue;
                // End of file or an error ends the loop with whatever was read. An empty line then
                // turns into port 0.
                if (n <= 0)
                    break;
                line += c;
            }
            // The script prints nothing after its port, so the pipe is no longer needed.
            close(fds[0]);
            m_Port = (uint16_t)atoi(line.c_str());
        }

        ~TlsServer()
        {
            if (m_Pid > 0)
            {
                // The script would go on accepting for up to a minute, so it is killed outright.
                // The wait then collects the child, so no zombie is left, and is repeated if a
                // signal interrupts it.
                kill(m_Pid, SIGKILL);
                int status;
                while (waitpid(m_Pid, &status, 0) < 0 && errno == EINTR)
                {
                }
            }
        }

        uint16_t Port() const { return m_Port; }

    private:
        pid_t    m_Pid = -1;
        uint16_t m_Port = 0;
    };

    // A plain TCP socket connected to 127.0.0.1:port (blocking), or -1.
    inline qeSocket::Socket ConnectLoopback(uint16_t port)
    {
        qeSocket::Socket socket = qeSocket::INVALID_SOCKET_HANDLE;
        if (qeSocket::New(qeSocket::DOMAIN_IPV4, qeSocket::TYPE_STREAM, qeSocket::PROTOCOL_TCP, &socket) != qeSocket::RESULT_OK)
            return qeSocket::INVALID_SOCKET_HANDLE;
        qeSocket::Address address;
        qeSocket::InitAddress(&address);
        address.m_family = qeSocket::DOMAIN_IPV4;
        // An IPv4 address sits in the last of the 32-bit words, in network byte order: 0x7F000001
        // is stored as the bytes 127, 0, 0, 1.
        address.m_address[3] = htonl(0x7F000001);
        if (qeSocket::Connect(socket, address, port) != qeSocket::RESULT_OK)
        {
            // The socket is closed here because the caller gets only the invalid handle and could
            // not close it.
            qeSocket::Close(socket);
            return qeSocket::INVALID_SOCKET_HANDLE;
        }
        return socket;
    }

    inline std::string ReadText(const std::string& path)
    {
        return qeTest::ReadFile(path);
    }
}
