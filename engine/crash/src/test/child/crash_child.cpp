// The child process of the crash tests: installs the crash handler, fills a
// user field and the extra data, then crashes the way it is told.
//
// Usage: crash_child MODE [CRASH_FILE]
//
// MODE: segv (a write to a page without access), abort, bus, fpe (both
// raised), ill (an undefined instruction), overflow (endless recursion on the
// main thread), thread (a bad write on a second thread), chain (a bad write
// with a SIGSEGV handler of its own installed before the crash handler: that
// one ends the process with exit code 42 after the report), dump (an
// explicit report, then a normal exit). CRASH_FILE replaces the default crash file
// path. Exits 2 on bad usage and 3 when a crash did not end the process.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <qesdk/crash/crash.h>

extern "C"
{
    // Exported (the executable is linked with its symbols visible), so the
    // report's back-trace can name them.
    __attribute__((noinline)) void QeCrashChildFault(const char* mode);
    __attribute__((noinline)) void QeCrashChildIllegal();
    __attribute__((noinline)) int QeCrashChildRecurse(volatile char* previous);
    __attribute__((noinline)) void* QeCrashChildThread(void*);
}

// A function of its own: compilers move a trap inside a larger function
// into a separate cold part, which has no exported name.
void QeCrashChildIllegal()
{
    __builtin_trap();
}

void QeCrashChildFault(const char* mode)
{
    if (strcmp(mode, "segv") == 0)
    {
        // A page without access rights (a null store would be caught by the
        // sanitizers' own checks before it faults).
        void* page = mmap(0, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED)
            *(volatile int*)page = 1;
    }
    else if (strcmp(mode, "abort") == 0)
    {
        // Called through a pointer the compiler cannot see through: a call
        // known not to return may end the function, and its return address
        // would then name the next function in the back-trace.
        void (*volatile do_abort)() = abort;
        do_abort();
    }
    else if (strcmp(mode, "bus") == 0)
    {
        raise(SIGBUS);
    }
    else if (strcmp(mode, "fpe") == 0)
    {
        raise(SIGFPE);
    }
    else if (strcmp(mode, "ill") == 0)
    {
        QeCrashChildIllegal();
    }
    __asm__ volatile("" ::: "memory");   // keeps this frame a frame of its own
}

// Never set: it only keeps the recursion from looking endless to the compiler.
static volatile bool g_StopRecursion = false;

int QeCrashChildRecurse(volatile char* previous)
{
    if (g_StopRecursion)
        return 0;
    volatile char buffer[4096];
    buffer[0] = (char)(previous ? previous[0] + 1 : 0);
    buffer[sizeof(buffer) - 1] = buffer[0];
    return QeCrashChildRecurse(buffer) + buffer[sizeof(buffer) - 1];
}

void* QeCrashChildThread(void*)
{
    QeCrashChildFault("segv");
    return 0;
}

// A handler that was there before the crash handler.
static void EarlierHandler(int)
{
    static const char text[] = "earlier handler\n";
    ssize_t written = write(2, text, sizeof(text) - 1);
    (void)written;
    _exit(42);
}

// What the engine's callback does: appends text without allocating.
static void AppendExtra(void* context, char* buffer, uint32_t capacity)
{
    const char* text = (const char*)context;
    size_t length = strlen(text);
    if (length > capacity)
        length = capacity;
    memcpy(buffer, text, length);
    buffer[length] = 0;
}

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3)
    {
        fprintf(stderr, "usage: crash_child MODE [CRASH_FILE]\n");
        return 2;
    }
    const char* mode = argv[1];
    // The crashes are expected: no core files from them.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (strcmp(mode, "chain") == 0)
    {
        signal(SIGSEGV, EarlierHandler);
        mode = "segv";
    }
    qeCrash::Init("9.8.7", "0123456789abcdef0123456789abcdef01234567");
    if (!qeCrash::IsInitialized())
    {
        fprintf(stderr, "crash_child: the crash handler did not initialise\n");
        return 2;
    }
    if (argc == 3 && !qeCrash::SetFilePath(argv[2]))
        return 2;
    qeCrash::SetUserField(0, "set by the child");
    qeCrash::SetUserField(31, "last field");
    static char extra[] = "extra: from the child\n";
    qeCrash::SetExtraInfoCallback(AppendExtra, extra);

    if (strcmp(mode, "dump") == 0)
    {
        qeCrash::WriteDump();
        return 0;
    }
    if (strcmp(mode, "overflow") == 0)
        return QeCrashChildRecurse(0);
    if (strcmp(mode, "thread") == 0)
    {
        pthread_t thread;
        if (pthread_create(&thread, 0, QeCrashChildThread, 0) != 0)
            return 2;
        pthread_join(thread, 0);
        return 3;
    }
    QeCrashChildFault(mode);
    return 3;
}
