// The platform side of the crash handler on Linux: the module list
// (dl_iterate_phdr), back-trace text (backtrace, dladdr), writing the crash
// file, and the signal handlers on an alternate stack.
//
// Everything reachable from the signal handler is async-signal-safe in
// practice: no allocation, no stdio, no locks of our own; texts are formatted
// by the small writer below and go out through write(2). The path of the
// crash file is prepared by Init and SetFilePath before any crash.
#include <qesdk/ylib/log.h>

#include <ylib/dstrings.h>

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "crash/crash_private.h"

namespace qeCrash
{
    // ------------------------------------------------------------------
    // Text without allocation

    // Appends into a fixed buffer, always terminated; what does not fit is cut.
    struct TextWriter
    {
        char*    m_Buffer;
        uint32_t m_Capacity;   // terminator included
        uint32_t m_Length;
    };

    static void Append(TextWriter* writer, const char* text, uint32_t length)
    {
        if (writer->m_Capacity == 0)
            return;
        uint32_t room = writer->m_Capacity - 1 - writer->m_Length;
        if (length > room)
            length = room;
        memcpy(writer->m_Buffer + writer->m_Length, text, length);
        writer->m_Length += length;
        writer->m_Buffer[writer->m_Length] = 0;
    }

    static void Append(TextWriter* writer, const char* text)
    {
        Append(writer, text, (uint32_t)strlen(text));
    }

    // Digits of a number, right-aligned to at least `width` characters with spaces.
    static void AppendNumber(TextWriter* writer, uint64_t value, bool negative, uint32_t base, uint32_t width)
    {
        char digits[32];
        uint32_t n = 0;
        do
        {
            uint32_t digit = (uint32_t)(value % base);
            digits[n++] = (char)(digit < 10 ? '0' + digit : 'A' + digit - 10);
            value /= base;
        } while (value != 0);
        if (negative)
            digits[n++] = '-';
        for (uint32_t i = n; i < width; ++i)
            Append(writer, " ", 1);
        while (n > 0)
            Append(writer, &digits[--n], 1);
    }

    static void AppendInt(TextWriter* writer, int64_t value, uint32_t width)
    {
        uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
        AppendNumber(writer, magnitude, value < 0, 10, width);
    }

    static void AppendHex(TextWriter* writer, uint64_t value)
    {
        AppendNumber(writer, value, false, 16, 0);
    }

    static bool WriteAll(int fd, const void* data, size_t size)
    {
        const uint8_t* bytes = (const uint8_t*)data;
        while (size > 0)
        {
            ssize_t written = write(fd, bytes, size);
            if (written < 0)
            {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (written == 0)
                return false;
            bytes += written;
            size -= (size_t)written;
        }
        return true;
    }

    // ------------------------------------------------------------------
    // Modules

    struct ModuleWalk
    {
        AppState* m_State;
        uint32_t  m_Recorded;
        uint32_t  m_Found;
    };

    static int RecordModule(struct dl_phdr_info* info, size_t, void* data)
    {
        ModuleWalk* walk = (ModuleWalk*)data;
        bool first = walk->m_Found == 0;
        ++walk->m_Found;
        if (walk->m_Recorded >= MODULES_MAX)
            return 0;   // counted, not recorded: the record has room for 128

        uint64_t low = UINT64_MAX;
        uint64_t high = 0;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i)
        {
            const ElfW(Phdr)* header = &info->dlpi_phdr[i];
            if (header->p_type != PT_LOAD)
                continue;
            if (header->p_vaddr < low)
                low = header->p_vaddr;
            if (header->p_vaddr + header->p_memsz > high)
                high = header->p_vaddr + header->p_memsz;
        }
        if (low > high)
            return 0;   // nothing mapped

        uint32_t index = walk->m_Recorded++;
        AppState* state = walk->m_State;
        char* name = state->m_ModuleName[index];
        const char* module_name = info->dlpi_name ? info->dlpi_name : "";
        if (module_name[0])
        {
            qeStrCopy(name, module_name, sizeof(state->m_ModuleName[index]));
        }
        else if (first)
        {
            // The program itself has no name in the list.
            char path[1024];
            ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
            if (length > 0)
            {
                path[length] = 0;
                qeStrCopy(name, path, sizeof(state->m_ModuleName[index]));
            }
            else
            {
                qeLogWarning("Failed to read name of module");
            }
        }
        state->m_ModuleAddr[index] = (uint64_t)info->dlpi_addr + low;
        uint64_t size = high - low;
        state->m_ModuleSize[index] = size > UINT32_MAX ? UINT32_MAX : (uint32_t)size;
        return 0;
    }

    void RecordModules(AppState* state)
    {
        memset(state->m_ModuleName, 0, sizeof(state->m_ModuleName));
        memset(state->m_ModuleAddr, 0, sizeof(state->m_ModuleAddr));
        memset(state->m_ModuleSize, 0, sizeof(state->m_ModuleSize));
        ModuleWalk walk = {state, 0, 0};
        dl_iterate_phdr(RecordModule, &walk);
        if (walk.m_Found == 0)
            qeLogWarning("Failed to enumerate process modules");
        else if (walk.m_Found > MODULES_MAX)
            qeLogWarning("%u modules loaded, the crash record lists the first %u", walk.m_Found, MODULES_MAX);
        state->m_ModuleCount = (int32_t)walk.m_Recorded;
    }

    uint8_t FindModuleIndex(const AppState* state, uint64_t address)
    {
        int32_t count = state->m_ModuleCount;
        if (count < 0)
            count = 0;
        if (count > (int32_t)MODULES_MAX)
            count = (int32_t)MODULES_MAX;
        for (int32_t i = 0; i < count; ++i)
        {
            uint64_t base = state->m_ModuleAddr[i];
            if (address >= base && address - base < state->m_ModuleSize[i])
                return (uint8_t)i;
        }
        return (uint8_t)MODULE_INDEX_NONE;
    }

    // ------------------------------------------------------------------
    // Back-trace text and the crash file

    void FillBacktrace(AppState* state, void* const* frames, uint32_t count)
    {
        if (count > BACKTRACE_MAX)
            count = BACKTRACE_MAX;
        state->m_BacktraceCount = (int32_t)count;
        memset(state->m_Extra, 0, sizeof(state->m_Extra));
        TextWriter writer = {state->m_Extra, EXTRA_SIZE, 0};
        for (uint32_t j = 0; j < BACKTRACE_MAX; ++j)
        {
            if (j >= count)
            {
                state->m_Backtrace[j] = 0;
                state->m_BacktraceModuleIndex[j] = (uint8_t)MODULE_INDEX_NONE;
                continue;
            }
            uint64_t address = (uint64_t)(uintptr_t)frames[j];
            state->m_Backtrace[j] = address;
            state->m_BacktraceModuleIndex[j] = FindModuleIndex(state, address);

            const char* symbol = "<unknown symbol>";
            uint64_t symbol_address = address;
            Dl_info info;
            if (dladdr(frames[j], &info) != 0 && info.dli_sname)
            {
                symbol = info.dli_sname;
                symbol_address = (uint64_t)(uintptr_t)info.dli_saddr;
            }
            // No source lines without reading debug information, which the
            // handler cannot do safely; the module list and the frame
            // addresses let a tool find them afterwards.
            if (writer.m_Length < EXTRA_SIZE - 1)
            {
                AppendInt(&writer, j, 2);
                Append(&writer, " 0x");
                AppendHex(&writer, symbol_address);
                Append(&writer, " ");
                Append(&writer, symbol);
                Append(&writer, " <unknown>:0\n");
            }
        }
        state->m_Extra[EXTRA_SIZE - 1] = 0;

        State& global = GetState();
        if (global.m_ExtraInfoCallback)
        {
            global.m_ExtraInfoCallback(global.m_ExtraInfoContext, state->m_Extra + writer.m_Length,
                                       EXTRA_SIZE - 1 - writer.m_Length);
            state->m_Extra[EXTRA_SIZE - 1] = 0;
        }
    }

    int WriteCrashFile(const char* path, const AppState* state)
    {
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return 1;
        FileHeader header = {FILE_VERSION, RECORD_SIZE_V3};
        int result = 0;
        if (!WriteAll(fd, &header, sizeof(header)))
            result = 2;
        else if (!WriteAll(fd, state, sizeof(*state)))
            result = 3;
        close(fd);
        return result;
    }

    // ------------------------------------------------------------------
    // Signal handlers

    static const int CRASH_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
    static const uint32_t CRASH_SIGNAL_COUNT = sizeof(CRASH_SIGNALS) / sizeof(CRASH_SIGNALS[0]);
    // Room for the handler on a thread whose own stack overflowed (the
    // unwinder and the sanitizers' frames need more than MINSIGSTKSZ).
    static const size_t ALT_STACK_SIZE = 256 * 1024;

    static struct sigaction g_PreviousActions[CRASH_SIGNAL_COUNT];
    static stack_t          g_PreviousAltStack;
    static void*            g_AltStack = 0;
    static bool             g_Installed = false;
    // The thread writing the report (0: none yet) and whether it finished.
    static int              g_HandlingThread = 0;
    static int              g_HandlingDone = 0;

    // Console lines as the log would print them, straight to the descriptor.
    static void WriteConsoleLine(int fd, const char* prefix, const char* text, size_t length)
    {
        WriteAll(fd, prefix, strlen(prefix));
        WriteAll(fd, text, length);
        WriteAll(fd, "\n", 1);
    }

    static void ReportToConsole(int result, const AppState* state, const char* path)
    {
        static const char* const FAILURES[] = {
            "", "Failed to write Crashdump file.", "Failed to write Crashdump header.", "Failed to write Crashdump content."};
        if (result == 0)
        {
            WriteAll(STDOUT_FILENO, "INFO:CRASH: Successfully wrote Crashdump to file: ",
                     strlen("INFO:CRASH: Successfully wrote Crashdump to file: "));
            WriteAll(STDOUT_FILENO, path, strlen(path));
            WriteAll(STDOUT_FILENO, "\n", 1);
        }
        else
        {
            WriteConsoleLine(STDERR_FILENO, "ERROR:CRASH: ", FAILURES[result], strlen(FAILURES[result]));
        }
        WriteConsoleLine(STDERR_FILENO, "ERROR:CRASH: ", "CALL STACK:\n", strlen("CALL STACK:\n"));
        const char* line = state->m_Extra;
        while (*line)
        {
            const char* end = strchr(line, '\n');
            size_t length = end ? (size_t)(end - line) : strlen(line);
            WriteConsoleLine(STDERR_FILENO, "ERROR:CRASH: ", line, length);
            line += length + (end ? 1 : 0);
        }
    }

    // Hands the signal back to what handled it before Init: the default
    // action, or a handler installed earlier (a sanitizer's, a host's), so
    // that its own report still follows ours. "Ignore" is not restored: a
    // crash must end the process.
    static void RestorePreviousAction(int signum)
    {
        for (uint32_t i = 0; i < CRASH_SIGNAL_COUNT; ++i)
        {
            if (CRASH_SIGNALS[i] != signum)
                continue;
            const struct sigaction& previous = g_PreviousActions[i];
            bool is_function = (previous.sa_flags & SA_SIGINFO) ? previous.sa_sigaction != 0
                                                                : (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN);
            if (is_function)
            {
                sigaction(signum, &previous, 0);
                return;
            }
        }
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signum, &action, 0);
    }

    static void SleepMillis(long millis)
    {
        struct timespec delay = {millis / 1000, (millis % 1000) * 1000000L};
        nanosleep(&delay, 0);
    }

    static void HandleCrashSignal(int signum, siginfo_t* info, void*)
    {
        int saved_errno = errno;
        int self = (int)syscall(SYS_gettid);
        int expected = 0;
        if (!__atomic_compare_exchange_n(&g_HandlingThread, &expected, self, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        {
            // Another thread crashed first and is writing its report: the
            // process ends with that thread's signal once it is written.
            // Should that never happen, end with this one.
            for (int i = 0; i < 1000 && !__atomic_load_n(&g_HandlingDone, __ATOMIC_SEQ_CST); ++i)
                SleepMillis(10);
            SleepMillis(1000);
            RestorePreviousAction(signum);
            raise(signum);
            errno = saved_errno;
            return;
        }

        RestorePreviousAction(signum);
        State& global = GetState();
        if (global.m_Active)
        {
            AppState* state = &global.m_AppState;
            // The record keeps the signal, so a report read later tells what
            // ended the process.
            state->m_Signum = signum;
            void* frames[BACKTRACE_CAPTURE_MAX];
            int count = backtrace(frames, (int)BACKTRACE_CAPTURE_MAX);
            FillBacktrace(state, frames, count > 0 ? (uint32_t)count : 0);
            int result = WriteCrashFile(global.m_FilePath, state);
            ReportToConsole(result, state, global.m_FilePath);
        }
        __atomic_store_n(&g_HandlingDone, 1, __ATOMIC_SEQ_CST);

        // A fault happens again when the handler returns, now for the
        // restored action and with its true details (a sanitizer's report
        // names the faulting address). A sent signal (abort, kill) does not
        // come back by itself: send it again; it stays blocked until the
        // handler returns.
        if (!info || info->si_code <= 0 || signum == SIGABRT)
            raise(signum);
        errno = saved_errno;
    }

    void InstallHandlers()
    {
        __atomic_store_n(&g_HandlingThread, 0, __ATOMIC_SEQ_CST);
        __atomic_store_n(&g_HandlingDone, 0, __ATOMIC_SEQ_CST);
        if (g_Installed)
            return;

        void* stack = mmap(0, ALT_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (stack != MAP_FAILED)
        {
            stack_t alt;
            memset(&alt, 0, sizeof(alt));
            alt.ss_sp = stack;
            alt.ss_size = ALT_STACK_SIZE;
            if (sigaltstack(&alt, &g_PreviousAltStack) == 0)
            {
                g_AltStack = stack;
            }
            else
            {
                qeLogWarning("Unable to set the alternate signal stack: %s", strerror(errno));
                munmap(stack, ALT_STACK_SIZE);
            }
        }

        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_sigaction = HandleCrashSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        // A second crash signal while the report is written waits (or, on
        // the same thread, ends the process at once).
        sigemptyset(&action.sa_mask);
        for (int signum : CRASH_SIGNALS)
            sigaddset(&action.sa_mask, signum);
        for (uint32_t i = 0; i < CRASH_SIGNAL_COUNT; ++i)
        {
            if (sigaction(CRASH_SIGNALS[i], &action, &g_PreviousActions[i]) != 0)
                qeLogWarning("Unable to install the handler of signal %d: %s", CRASH_SIGNALS[i], strerror(errno));
        }
        g_Installed = true;
    }

    void UninstallHandlers()
    {
        if (!g_Installed)
            return;
        for (uint32_t i = 0; i < CRASH_SIGNAL_COUNT; ++i)
            sigaction(CRASH_SIGNALS[i], &g_PreviousActions[i], 0);
        if (g_AltStack)
        {
            sigaltstack(&g_PreviousAltStack, 0);
            munmap(g_AltStack, ALT_STACK_SIZE);
            g_AltStack = 0;
        }
        g_Installed = false;
    }
}
