/*
 * Runs a small web server as a child process and checks the HTTP provider against it: sizes, whole
 * files, ranges, caching, time-outs and loading through a factory. Files lie in the server's root
 * folder, and the first part of the URL path, such as /files or /norange, selects how the server
 * answers for them. Tests mount such a base, read through the mount, and compare the bytes with
 * what was written and the server's request log with what should have been asked. Provider
 * settings made with InitializeProviders are shared state, so a test sets them before it mounts
 * and undoes them at its end.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <qesdk/resource/provider.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/http_cache.h>
#include <qesdk/ylib/http_client.h>
#include <qesdk/ylib/time.h>

#include "resource/mount.h"
#include "resource/providers/provider_private.h"
#include "test_factory_helpers.h"
#include "test_resource_helpers.h"

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that the server
// inherits the environment of the test.
extern char** environ;

namespace
{
    using namespace qeResource;
    using namespace qeResourceTest;

    // The loopback server (http_resource_server.py) over a folder of files,
    // run as a child process for the whole suite.
    struct LoopbackServer
    {
        // Holds the served root folder, the port file and the request log.
        TempDir     m_Dir;
        // -1 means that no child is running. Stop relies on it: kill with -1 would signal every
        // process the user may signal.
        pid_t       m_Pid = -1;
        int         m_Port = 0;

        // Members are destroyed after this body has run, so the server has ended before its folder
        // goes. It also covers tests that leave early on a failed ASSERT.
        ~LoopbackServer() { Stop(); }

        std::string Root() const { return m_Dir / "root"; }
        std::string LogPath() const { return m_Dir / "requests.log"; }

        // Starts the child and waits until it can be reached. When this returns false after the
        // spawn, m_Pid stays set, so Stop or the destructor still ends the child.
        bool Start()
        {
            if (qeSys::MakeDirectory(Root().c_str()) != qeSys::RESULT_OK)
                return false;
            std::string port_file = m_Dir / "port";
            std::string python = QE_ARCHIVE_PYTHON;
            std::string script = QE_HTTP_RESOURCE_SERVER;
            std::string root = Root();
            std::string log = LogPath();
            // posix_spawn wants writable char pointers, hence &s[0] on named strings, which must
            // live until the call returns. The script gets the root, the port file and the log, in
            // that order; the 0 ends the list.
            char* argv[] = {&python[0], &script[0], &root[0], &port_file[0], &log[0], 0};
            // No PATH search is done, so python has to be a path. After a failure the pid is not
            // to be relied on and is put back to -1.
            if (posix_spawn(&m_Pid, python.c_str(), 0, 0, argv, environ) != 0)
            {
                m_Pid = -1;
                return false;
            }
            // The port file appears (by a rename) once the server listens.
            for (int i = 0; i < 500; ++i)
            {
                // An empty result means that the file isn't there yet. 500 tries with 10 ms
                // between them give the server about 5 seconds to start.
                std::vector<uint8_t> text = ReadFile(port_file);
                if (!text.empty())
                {
                    m_Port = atoi(std::string(text.begin(), text.end()).c_str());
                    // atoi yields 0 for text that is no number, which counts as a failed start.
                    return m_Port > 0;
                }
                usleep(10000);
            }
            return false;
        }

        void Stop()
        {
            if (m_Pid > 0)
            {
                kill(m_Pid, SIGTERM);
                int status = 0;
                // Waiting collects the ended child, which would otherwise stay behind as a zombie,
                // and makes sure that it is gone before the caller goes on.
                waitpid(m_Pid, &status, 0);
                // Makes a second call do nothing: TearDownTestSuite calls Stop, and the destructor
                // calls it again.
                m_Pid = -1;
            }
        }

        // The path follows the port directly, so it must begin with a slash.
        std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_Port) + path; }

        // One line per request: method, path, range, then a last field that is quoted when the
        // client asks about a stored entry. A "-" stands for a field that was not sent.
        std::string Requests() const
        {
            std::vector<uint8_t> text = ReadFile(LogPath());
            return std::string(text.begin(), text.end());
        }

        // Called right before the request under test, so that a search in the log can't be
        // satisfied by an earlier one.
        void ClearRequests() const { WriteFile(LogPath(), {}); }
    };

    std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

    class ProviderHttp : public testing::Test
    {
    protected:
        static LoopbackServer* s_Server;
        static std::vector<uint8_t> s_Doc;   // /doc.bin, 2000 bytes

        static void SetUpTestSuite()
        {
            s_Server = new LoopbackServer();
            ASSERT_TRUE(s_Server->Start());
            s_Doc = MakeContent(2000, 7, false);
            // Written once at the root, and served under each base the tests mount: /files/doc.bin
            // and /norange/doc.bin are both this file.
            ASSERT_TRUE(WriteFile(s_Server->Root() + "/doc.bin", s_Doc));
            ASSERT_TRUE(WriteFile(s_Server->Root() + "/empty.txt", {}));
            ASSERT_EQ(qeSys::RESULT_OK, qeSys::MakeDirectory((s_Server->Root() + "/dir").c_str()));
            ASSERT_TRUE(WriteFile(s_Server->Root() + "/dir/space name.txt", Bytes("spaced out")));
        }

        static void TearDownTestSuite()
        {
            s_Server->Stop();
            delete s_Server;
            s_Server = 0;
        }

        void SetUp() override
        {
            // Registry tests empty the registry and put back what they know.
            RegisterHttpProvider();
            ASSERT_NE(nullptr, s_Server);
        }

        // The base picks the server's behaviour, for example /status/500 for failing answers. As
        // with any non-void helper only EXPECT is possible, so callers check the result for null.
        static Archive* Mount(const std::string& base, ProviderResult expected = PROVIDER_RESULT_OK)
        {
            qeURI::Parts uri;
            qeURI::Parse(s_Server->Url(base).c_str(), &uri);
            Archive* archive = 0;
            EXPECT_EQ(expected, CreateMount(&g_HttpProviderType, &uri, 0, &archive)) << base;
            return archive;
        }

        // Passes the path along with its hash, because the provider builds the URL from the path;
        // a hash alone can't be turned back into one.
        static ProviderResult Size(Archive* archive, const char* path, uint32_t* size)
        {
            return GetArchiveFileSize(archive, qeHashString64(path), path, size);
        }

        static ProviderResult ReadWhole(Archive* archive, const char* path, uint32_t buffer_size, std::vector<uint8_t>* out)
        {
            // The fill value keeps stale bytes from passing for content. After a failed read the
            // vector still has buffer_size bytes, so its length says nothing about success.
            out->assign(buffer_size, 0xCD);
            return ReadArchiveFile(archive, qeHashString64(path), path, out->data(), buffer_size);
        }

        static ProviderResult ReadPart(Archive* archive, const char* path, uint32_t offset, uint32_t size, std::vector<uint8_t>* out)
        {
            out->assign(size, 0xCD);
            // No read here can return this count, so a value still in place shows that the
            // provider didn't set it. The check runs for failed reads too: they must report a
            // count as well.
            uint32_t read = 0xFFFFFFFF;
            ProviderResult result = ReadArchiveFilePartial(archive, qeHashString64(path), path, offset, size, out->data(), &read);
            EXPECT_NE(0xFFFFFFFFu, read);
            // Cuts the vector to what was delivered. This is why callers can test for an empty
            // part after a refused range.
            out->resize(read == 0xFFFFFFFF ? 0 : read);
            return result;
        }

        static std::vector<uint8_t> DocPart(uint32_t offset, uint32_t size)
        {
            // Clips at the end like the server does: DocPart(1990, 50) ends at min(2040, 2000) and
            // gives 10 bytes. The offset must not be past 2000.
            return std::vector<uint8_t>(s_Doc.begin() + offset, s_Doc.begin() + std::min<size_t>(offset + size, s_Doc.size()));
        }
    };

    LoopbackServer* ProviderHttp::s_Server = 0;
    std::vector<uint8_t> ProviderHttp::s_Doc;

    TEST_F(ProviderHttp, IsRegisteredAndTakesHttpAndHttps)
    {
        EXPECT_EQ(&g_HttpProviderType, FindProviderType(qeHashString64("http")));
        struct Case { const char* m_Uri; bool m_CanMount; };
        // The provider is looked up under "http" above, but it accepts "https" too. "httpx" shows
        // that the whole scheme is compared, not just its beginning.
        const Case cases[] = {
            {"http://127.0.0.1/data", true},
            {"https://127.0.0.1/data", true},
            {"httpx://127.0.0.1/data", false},
            {"file:/data", false},
            {"zip:/data.zip", false},
        };
        for (const Case& c : cases)
        {
            qeURI::Parts uri;
            qeURI::Parse(c.m_Uri, &uri);
            EXPECT_EQ(c.m_CanMount, CanMount(&g_HttpProviderType, &uri)) << c.m_Uri;
        }

        // A host that does not resolve cannot be mounted.
        qeURI::Parts uri;
        // The top-level domain "invalid" is reserved and doesn't resolve. The logged path shows
        // that the base is percent-encoded and given a closing slash.
        qeURI::Parse("http://no-such-host.invalid/base path", &uri);
        Archive* archive = 0;
        std::string errors = CaptureErrors([&] { EXPECT_EQ(PROVIDER_RESULT_ERROR_UNKNOWN, CreateMount(&g_HttpProviderType, &uri, 0, &archive)); });
        EXPECT_EQ(nullptr, archive);
        EXPECT_NE(std::string::npos, errors.find("Failed to connect to: /base%20path/")) << errors;
    }

    TEST_F(ProviderHttp, SizesAndWholeFilesAndTheirFailures)
    {
        Archive* archive = Mount("/files");
        ASSERT_NE(nullptr, archive);

        uint32_t size = 0;
        ASSERT_EQ(PROVIDER_RESULT_OK, Size(archive, "/doc.bin", &size));
        EXPECT_EQ(2000u, size);
        std::vector<uint8_t> bytes;
        ASSERT_EQ(PROVIDER_RESULT_OK, ReadWhole(archive, "/doc.bin", 2000, &bytes));
        EXPECT_EQ(s_Doc, bytes);

        // Paths are canonical and percent-encoded.
        s_Server->ClearRequests();
        // No leading slash, a doubled slash and a space in one path; the request must come out as
        // /files/dir/space%20name.txt. The content is 10 bytes long, as the buffer size has to
        // match it.
        ASSERT_EQ(PROVIDER_RESULT_OK, ReadWhole(archive, "dir//space name.txt", 10, &bytes));
        EXPECT_EQ(Bytes("spaced out"), bytes);
        // The two dashes say that a plain read without a cache sends neither a range nor a
        // question about a stored entry.
        EXPECT_NE(std::string::npos, s_Server->Requests().find("GET /files/dir/space%20name.txt - -")) << s_Server->Requests();

        ASSERT_EQ(PROVIDER_RESULT_OK, Size(archive, "/empty.txt", &size));
        EXPECT_EQ(0u, size);
        // An empty file is a valid resource: a buffer of 0 bytes is filled completely by a body of
        // 0 bytes.
        ASSERT_EQ(PROVIDER_RESULT_OK, ReadWhole(archive, "/empty.txt", 0, &bytes));

        // Missing files are -2 for the mount table to ask the next mount,
        // also when only the hash is known.
        EXPECT_EQ(PROVIDER_RESULT_NOT_FOUND, Size(archive, "/missing.bin", &size));
        EXPECT_EQ(PROVIDER_RESULT_NOT_FOUND, ReadWhole(archive, "/missing.bin", 10, &bytes));
        // /doc.bin exists, but without its path there is no URL to ask for. Answering NOT_FOUND
        // rather than an error lets the search go on.
        EXPECT_EQ(PROVIDER_RESULT_NOT_FOUND, GetArchiveFileSize(archive, qeHashString64("/doc.bin"), 0, &size));

        // Whole files must fit the buffer, and fill it.
        std::string errors = CaptureErrors([&] { EXPECT_EQ(PROVIDER_RESULT_IO_ERROR, ReadWhole(archive, "/doc.bin", 1000, &bytes)); });
        EXPECT_NE(std::string::npos, errors.find("Cannot write to buffer of size 1000. Content has length 2000")) << errors;
        // One byte too many fails as well: a body shorter than the buffer would leave its end
        // unset while the caller takes it for content.
        errors = CaptureErrors([&] { EXPECT_EQ(PROVIDER_RESULT_IO_ERROR, ReadWhole(archive, "/doc.bin", 2001, &bytes)); });
        EXPECT_NE(std::string::npos, errors.find("has 2000 bytes, 2001 expected")) << errors;
        EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));

        // Other statuses are read errors with the status logged.
        archive = Mount("/status/500");
        ASSERT_NE(nullptr, archive);
        // The status is logged as a warning, so the whole output is captured here instead of the
        // errors alone.
        std::string output = CaptureOutput([&] {
            EXPECT_EQ(PROVIDER_RESULT_IO_ERROR, ReadWhole(archive, "/doc.bin", 2000, &bytes));
            EXPECT_EQ(PROVIDER_RESULT_IO_ERROR, Size(archive, "/doc.bin", &size));
        });
        EXPECT_NE(std::string::npos, output.find("WARNING:RESOURCE: Unexpected http status code: 500")) << output;
        EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));

        // A size the server does not tell is an error, not 4 GiB.
        archive = Mount("/nolength");
        ASSERT_NE(nullptr, archive);
        size = 12345;
        errors = CaptureErrors([&] { EXPECT_EQ(PROVIDER_RESULT_IO_ERROR, Size(archive, "/doc.bin", &size)); });
        EXPECT_NE(std::string::npos, errors.find("No Content-Length in the answer about resource /nolength/doc.bin")) << errors;
        // A body read to the connection's end still reads.
        ASSERT_EQ(PROVIDER_RESULT_OK, ReadWhole(archive, "/doc.bin", 2000, &bytes));
        EXPECT_EQ(s_Doc, bytes);
        EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));

        // Nothing listens on the port any more: transport failures are -3.
        qeURI::Parts uri;
        qeURI::Parse("http://127.0.0.1:1/files", &uri);
        archive = 0;
        // Mounting works although nothing answers on this port: the host only has to resolve,
        // unlike the one in the mount test above. The failure comes with the first read.
        ASSERT_EQ(PROVIDER_RESULT_OK, CreateMount(&g_HttpProviderType, &uri, 0, &archive));
        errors = CaptureErrors([&] { EXPECT_EQ(PROVIDER_RESULT_IO_ERROR, ReadWhole(archive, "/doc.bin", 2000, &bytes)); });
        EXPECT_NE(std::string::npos, errors.find("Unexpected http result: -1 SOCKET_ERROR")) << errors;
        EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));
    }

    TEST_F(ProviderHttp, RangesAskForTheirBytesAndGetThem)
    {
        Archive* archive = Mount("/files");
        ASSERT_NE(nullptr, archive);
        struct Case { uint32_t m_Offset, m_Size; const char* m_Header; uint32_t m_Count; };
        // HTTP ranges name their last byte, so the end is offset + size - 1: 100 + 50 - 1 = 149.
        // The third case asks up to 2039 although the file ends at 1999; the client doesn't know
        // the length and takes the 10 bytes that come.
        const Case cases[] = {
            {100, 50, "bytes=100-149", 50},
            {0, 1, "bytes=0-0", 1},
            {1990, 50, "bytes=1990-2039", 10},   // clipped by the server at the end of the file
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Header);
            s_Server->ClearRequests();
            std::vector<uint8_t> part;
            ASSERT_EQ(PROVIDER_RESULT_OK, ReadPart(archive, "/doc.bin", c.m_Offset, c.m_Size, &part));
            EXPECT_EQ(DocPart(c.m_Offset, c.m_Count), part);
            EXPECT_NE(std::string::npos, s_Server->Requests().find("GET /files/doc.bin " + std::string(c.m_Header) + " -"))
                << s_Server->Requests();
        }
        EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));
    }

    // A server that ignores "Range" sends the whole file with 200: the
    // requested bytes are taken from inside it, never the file's first bytes.
    // A 206 whose Content-Range does not describe the requested bytes of the
    // file is refused.
    TEST_F(ProviderHttp, RangeAnswersMustHoldTheRequestedBytes)
    {
        Archive* archive = Mount("/norange");
        ASSERT_NE(nullptr, archive);
        std::vector<uint8_t> part;
        ASSERT_EQ(PROVIDER_RESULT_OK, ReadPart(archive, "/doc.bin", 100, 50, &part));
        EXPECT_EQ(DocPart(100, 50), part);
        ASSERT_EQ(PROVIDER_RESULT_OK, ReadPart(archive, "/doc.bin", 1990, 50, &part));
        EXPECT_EQ(DocPart(1990, 10), part);
        // The offset is past the 2000 bytes of the file. That is a successful read of nothing, not
        // an error.
        ASSERT_EQ(PROVIDER_RESULT_OK, ReadPart(archive, "/doc.bin", 2500, 50, &part));
        EXPECT_TRUE(part.empty());
        EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));

        struct Case { const char* m_Kind; const char* m_Error; };
        // The request is for bytes 100-149 of 2000. The answers start one byte late, end before
        // they start, end past the file's last byte 1999, or don't say what they hold.
        const Case cases[] = {
            {"shifted", "starts at 101, not at the requested 100"},
            {"backwards", "Invalid content range 149-100/2000"},
            {"pastend", "Invalid content range 100-2149/2000"},
            {"missing", "Partial content without a readable Content-Range"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Kind);
            archive = Mount(std::string("/badrange/") + c.m_Kind);
            ASSERT_NE(nullptr, archive);
            std::string errors = CaptureErrors([&] { EXPECT_EQ(PROVIDER_RESULT_IO_ERROR, ReadPart(archive, "/doc.bin", 100, 50, &part)); });
            // Empty means that the provider reported 0 bytes read, so no part of a refused answer
            // is passed on as content.
            EXPECT_TRUE(part.empty());
            EXPECT_NE(std::string::npos, errors.find(c.m_Error)) << errors;
            EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));
        }
    }

    // Every range is cached under its own key, apart from the whole file;
    // answers replayed from the cache deliver the same bytes.
    TEST_F(ProviderHttp, CachedRangesAndFilesReplayTheirOwnBytes)
    {
        TempDir cache_dir;
        qeHttpCache::NewParams cache_params;
        qeHttpCache::InitCacheParams(&cache_params);
        // A named string, because the params only point at its characters while Open runs.
        std::string cache_path = cache_dir / "cache";
        cache_params.m_Path = cache_path.c_str();
        qeHttpCache::Cache* cache = 0;
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Open(&cache_params, &cache));
        InitializeParams init = {0, cache, 0};
        // Done before the mounts are made, so that they are created with the cache in place.
        ASSERT_EQ(PROVIDER_RESULT_OK, InitializeProviders(&init));

        struct Case { const char* m_Base; uint32_t m_Offset; uint32_t m_Size; };
        const Case cases[] = {
            {"/files", 100, 50},
            {"/files", 0, 0xFFFFFFFF},   // whole file
            {"/norange", 300, 20},       // the whole file, stored under the range's key
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.m_Base) + " " + std::to_string(c.m_Offset));
            Archive* archive = Mount(c.m_Base);
            ASSERT_NE(nullptr, archive);
            // 0xFFFFFFFF in the table marks a whole-file read and isn't used as a size.
            bool whole = c.m_Size == 0xFFFFFFFF;
            std::string key = s_Server->Url(std::string(c.m_Base) + "/doc.bin");
            if (!whole)
                key += "=bytes=" + std::to_string(c.m_Offset) + "-" + std::to_string(c.m_Offset + c.m_Size - 1);
            std::vector<uint8_t> expected = whole ? s_Doc : DocPart(c.m_Offset, c.m_Size);

            // The first pass fetches and stores, the second finds the entry; both must deliver the
            // same bytes.
            for (int pass = 0; pass < 2; ++pass)
            {
                SCOPED_TRACE(pass);
                s_Server->ClearRequests();
                std::vector<uint8_t> bytes;
                if (whole)
                {
                    ASSERT_EQ(PROVIDER_RESULT_OK, ReadWhole(archive, "/doc.bin", 2000, &bytes));
                }
                else
                {
                    ASSERT_EQ(PROVIDER_RESULT_OK, ReadPart(archive, "/doc.bin", c.m_Offset, c.m_Size, &bytes));
                }
                EXPECT_EQ(expected, bytes);
                qeHttpCache::EntryInfo info;
                ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::GetInfo(cache, key.c_str(), &info)) << key;
                // The second request asks the server about the stored entry.
                std::string requests = s_Server->Requests();
                // A quoted field in the log means that the client asked about a stored entry,
                // which may happen in the second pass only. In the whole-file case this also shows
                // that the range cached just before, of the same file, isn't taken for the file.
                EXPECT_EQ(pass == 1, requests.find(" \"") != std::string::npos) << requests;
            }
            EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));
        }
        FinalizeParams final = {0, cache};
        // The providers let go of the cache before it is closed; the mounts that use it were
        // unmounted in the loop.
        EXPECT_EQ(PROVIDER_RESULT_OK, FinalizeProviders(&final));
        EXPECT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Close(cache));
    }

    // ------------------------------------------------------------ factory

    class HttpFactory : public qeFactoryTest::FactoryFixture
    {
    protected:
        // A server of its own for each test, not the one shared by ProviderHttp. It doesn't run
        // until the test calls Start.
        LoopbackServer m_Server;
    };

    // A server that never ends its body cannot hold the loader for ever: the
    // mount's requests end at the time-out the factory hands down.
    TEST_F(ProviderHttp, EndlessBodiesEndAtTheTimeout)
    {
        // The last value is the time-out in microseconds, here 0.3 seconds. It must be set before
        // the mount is made.
        InitializeParams init = {0, 0, 300000};
        ASSERT_EQ(PROVIDER_RESULT_OK, InitializeProviders(&init));
        Archive* archive = Mount("/endless");
        ASSERT_NE(nullptr, archive);
        std::vector<uint8_t> bytes;
        uint64_t start = qeTime::GetMonotonicMicros();
        // Which error comes out is left open; what counts is that the read fails and returns.
        CaptureErrors([&] { EXPECT_NE(PROVIDER_RESULT_OK, ReadWhole(archive, "/doc.bin", 2000, &bytes)); });
        // The limit of 5 seconds is far above the 0.3 set, which leaves room for a slow machine
        // but still catches a request that hangs.
        EXPECT_LT(qeTime::GetMonotonicMicros() - start, 5000000u);
        EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));
        // The settings belong to the providers and not to the mount, so the short time-out would
        // otherwise carry over into later tests.
        InitializeParams none = {0, 0, 0};
        ASSERT_EQ(PROVIDER_RESULT_OK, InitializeProviders(&none));
    }

    TEST_F(HttpFactory, FactoryLoadsResourcesFromAWebServer)
    {
        // This fixture doesn't run ProviderHttp::SetUp, so the provider is registered here before
        // the factory mounts an http URL.
        RegisterHttpProvider();
        ASSERT_TRUE(m_Server.Start());
        ASSERT_TRUE(WriteFile(m_Server.Root() + "/a.tres", Bytes("from the server")));
        ASSERT_TRUE(WriteFile(m_Server.Root() + "/outer.tres", Bytes("include /a.tres")));

        m_Factory = MakeFactory(m_Server.Url("/files"));
        ASSERT_NE(nullptr, m_Factory);
        void* outer = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/outer.tres", &outer));
        EXPECT_EQ("include /a.tres", qeFactoryTest::TextOf(outer));
        void* a = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));
        EXPECT_EQ("from the server", qeFactoryTest::TextOf(a));
        void* missing = 0;
        // The provider's NOT_FOUND reaches the caller as the factory's own code for a missing
        // resource, not as an I/O error.
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, Get(m_Factory, "/nowhere.tres", &missing));

        // A range read through the factory is a ranged request.
        m_Server.ClearRequests();
        qeArray<uint8_t> buffer;
        uint32_t file_size = 0, read = 0;
        // Offset 5 and size 3 select bytes 5 to 7 of "from the server", which are "the". file_size
        // reports the whole file, 15 bytes, while read counts only the part.
        ASSERT_EQ(RESULT_OK, LoadResourceToBufferWithOffset(m_Factory, "/a.tres", "/a.tres", 5, 3, &file_size, &read, &buffer));
        EXPECT_EQ(15u, file_size);
        ASSERT_EQ(3u, read);
        EXPECT_EQ("the", std::string((const char*)buffer.Begin(), 3));
        EXPECT_NE(std::string::npos, m_Server.Requests().find("GET /files/a.tres bytes=5-7 -")) << m_Server.Requests();

        // Resources go back to the factory that made them, so both are released before it is
        // deleted.
        Release(m_Factory, a);
        Release(m_Factory, outer);
        DeleteFactory(m_Factory);
        // The member belongs to the fixture; clearing it keeps a deleted factory from being used
        // again.
        m_Factory = 0;
        m_Server.Stop();
    }
}
