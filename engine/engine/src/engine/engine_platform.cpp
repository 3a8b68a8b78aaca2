// Process-wide start-up and shutdown around all engines of the process:
// the application hooks of the run loop.
#include <qesdk/crash/crash.h>
#include <qesdk/engine/engine.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/socket.h>
#include <qesdk/ylib/sys.h>
#include <qesdk/ylib/ssl_socket.h>
#include <qesdk/ylib/thread.h>
#include <qesdk/ylib/ylib.h>

#include <ylib/profile.h>

#include <malloc.h>
#include <string.h>

namespace qeEngine
{
    // A shipped engine runs with the debug flag off, which keeps the console
    // quiet. Errors still go to standard error, so that a failed start (no project,
    // a bad settings file) tells the person who ran the executable why.
    static void ConsoleErrorListener(qeLog::Severity severity, const char* domain, const char* line)
    {
        if (severity >= qeLog::SEVERITY_ERROR && !qeYlib::GetDebugFlag())
            qeLog::WriteConsole(severity, line, (uint32_t)strlen(line));
    }

    // The graphics driver builds each frame's work in a few MiB of heap
    // blocks and frees them when the frame is presented. By default the C
    // library hands the freed top of the heap back to the kernel at once
    // and the next frame faults every page of it in again: hundreds of page
    // faults a frame, most of the driver's time on the main thread. Freed
    // memory up to HEAP_TOP_KEPT stays in the heap instead.
    static const int HEAP_TOP_KEPT = 64 * 1024 * 1024;
    // Setting any heap parameter freezes the C library's sliding mmap
    // threshold at its 128 KiB start, so every large block allocated and
    // freed each frame (a streamed buffer's new store, the driver's copies
    // of it) would become a fresh mapping, faulted in page by page and
    // unmapped again. Blocks below LARGE_BLOCK_MAPPED come from the heap.
    static const int LARGE_BLOCK_MAPPED = 32 * 1024 * 1024;

    void PlatformInitialize(bool development)
    {
        // No debugger output channel on this platform: this does nothing.
        qeLog::RedirectOutputToDebugger();
        // A development engine keeps the flag on: every log line on the
        // console, the log server, names of hashes as text, graphics call
        // verification and physics debug drawing. Everything below follows
        // the flag.
        qeYlib::SetDebugFlag(development);
        qeProfile::Setup();
        // No 1 ms system timer period to ask for: Linux timers and sleeps
        // are not tied to a coarse system tick.
        mallopt(M_TRIM_THRESHOLD, HEAP_TOP_KEPT);
        mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_MAPPED);
        qeThread::SetThreadName(qeThread::GetCurrentThread(), "engine_main");
        qeHashEnableReverseHash(qeYlib::GetDebugFlag());
        // Crash reports carry this build's version and commit; the handler
        // stays installed for the rest of the process, across reboots.
        qeSys::EngineInfoParam info;
        qeSys::InitEngineInfoParam(&info);
        qeCrash::Init(info.m_Version, info.m_VersionSHA1);
        qeYDF::RegisterAllTypes();
        qeSocket::Initialize();
        qeSSLSocket::Initialize();   // a failure is logged; TLS connections then fail
        qeLog::Setup();
        qeLog::RegisterListener(ConsoleErrorListener);
        // The development engine service would start here (port 8001); this
        // build has none.
    }

    void PlatformFinalize()
    {
        // The graphics module's optional adapter shutdown runs here.
        // Shutting the log down delivers the lines still queued, so the
        // listener goes only after it.
        qeLog::Shutdown();
        qeLog::UnregisterListener(ConsoleErrorListener);
        qeSSLSocket::Finalize();
        qeSocket::Finalize();
        // No timer period to release (see PlatformInitialize).
    }
}
