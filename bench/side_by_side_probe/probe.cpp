// Preloaded (LD_PRELOAD) into both sides of a side-by-side benchmark, the
// engine's child and LÖVE alike, so that both are counted the same way
// without a line of either's own code doing the counting:
//   - frames: the presents (glfwSwapBuffers for the engine, SDL_GL_SwapWindow
//     for LÖVE);
//   - draw calls and the indices they draw (for non-indexed draws the
//     vertices): every GL entry point a program asks its window layer for
//     (glfwGetProcAddress, SDL_GL_GetProcAddress) is handed out as it is,
//     except the draw entry points, which are handed out as counting
//     wrappers around the driver's;
//   - CPU time and page faults of the calling (main) thread and of the whole
//     process, and the peak resident size.
// A scene marks what it measures by calling qe_probe_begin and qe_probe_end
// on its main thread (the engine's child finds them with dlsym, LÖVE through
// its FFI). qe_probe_begin writes "qe_probe: timing begins" and qe_probe_end
// "qe_probe: timing ends" on standard error, so that whoever reads the
// child's error output knows which lines were logged while timing; then
// qe_probe_end writes the result line on standard output:
//     probe: frames N frame_ms F main_cpu_ms M cpu_ms C main_faults P
//            faults Q draw_calls D indices I peak_rss_mib R
// everything but frames and peak_rss_mib per measured frame.
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace
{
    typedef unsigned int GLenum;
    typedef int          GLint;
    typedef int          GLsizei;
    typedef void*        (*GetProcFn)(const char*);
    typedef void         (*SwapFn)(void*);

    std::atomic<uint64_t> g_Frames(0);
    std::atomic<uint64_t> g_DrawCalls(0);
    std::atomic<uint64_t> g_Indices(0);

    void CountDraw(uint64_t indices)
    {
        g_DrawCalls.fetch_add(1, std::memory_order_relaxed);
        g_Indices.fetch_add(indices, std::memory_order_relaxed);
    }

    // The driver's entry points behind the wrappers, one slot per wrapped
    // name (filled when the program first asks for that name).
    enum Slot
    {
        SLOT_DRAW_ARRAYS,
        SLOT_DRAW_ELEMENTS,
        SLOT_DRAW_RANGE_ELEMENTS,
        SLOT_DRAW_ARRAYS_INSTANCED,
        SLOT_DRAW_ELEMENTS_INSTANCED,
        SLOT_DRAW_ELEMENTS_BASE_VERTEX,
        SLOT_DRAW_RANGE_ELEMENTS_BASE_VERTEX,
        SLOT_DRAW_ELEMENTS_INSTANCED_BASE_VERTEX,
        SLOT_COUNT
    };
    void* g_Driver[SLOT_COUNT];

    template <typename Fn> Fn Driver(Slot slot)
    {
        return (Fn)g_Driver[slot];
    }

    void DrawArrays(GLenum mode, GLint first, GLsizei count)
    {
        CountDraw((uint64_t)count);
        Driver<void (*)(GLenum, GLint, GLsizei)>(SLOT_DRAW_ARRAYS)(mode, first, count);
    }

    void DrawElements(GLenum mode, GLsizei count, GLenum type, const void* indices)
    {
        CountDraw((uint64_t)count);
        Driver<void (*)(GLenum, GLsizei, GLenum, const void*)>(SLOT_DRAW_ELEMENTS)(mode, count, type, indices);
    }

    void DrawRangeElements(GLenum mode, unsigned start, unsigned end, GLsizei count, GLenum type, const void* indices)
    {
        CountDraw((uint64_t)count);
        Driver<void (*)(GLenum, unsigned, unsigned, GLsizei, GLenum, const void*)>(SLOT_DRAW_RANGE_ELEMENTS)(mode, start, end, count,
                                                                                                          type, indices);
    }

    void DrawArraysInstanced(GLenum mode, GLint first, GLsizei count, GLsizei instances)
    {
        CountDraw((uint64_t)count * (uint64_t)instances);
        Driver<void (*)(GLenum, GLint, GLsizei, GLsizei)>(SLOT_DRAW_ARRAYS_INSTANCED)(mode, first, count, instances);
    }

    void DrawElementsInstanced(GLenum mode, GLsizei count, GLenum type, const void* indices, GLsizei instances)
    {
        CountDraw((uint64_t)count * (uint64_t)instances);
        Driver<void (*)(GLenum, GLsizei, GLenum, const void*, GLsizei)>(SLOT_DRAW_ELEMENTS_INSTANCED)(mode, count, type, indices,
                                                                                                   instances);
    }

    void DrawElementsBaseVertex(GLenum mode, GLsizei count, GLenum type, const void* indices, GLint base)
    {
        CountDraw((uint64_t)count);
        Driver<void (*)(GLenum, GLsizei, GLenum, const void*, GLint)>(SLOT_DRAW_ELEMENTS_BASE_VERTEX)(mode, count, type, indices, base);
    }

    void DrawRangeElementsBaseVertex(GLenum mode, unsigned start, unsigned end, GLsizei count, GLenum type, const void* indices,
                                     GLint base)
    {
        CountDraw((uint64_t)count);
        Driver<void (*)(GLenum, unsigned, unsigned, GLsizei, GLenum, const void*, GLint)>(SLOT_DRAW_RANGE_ELEMENTS_BASE_VERTEX)(
            mode, start, end, count, type, indices, base);
    }

    void DrawElementsInstancedBaseVertex(GLenum mode, GLsizei count, GLenum type, const void* indices, GLsizei instances, GLint base)
    {
        CountDraw((uint64_t)count * (uint64_t)instances);
        Driver<void (*)(GLenum, GLsizei, GLenum, const void*, GLsizei, GLint)>(SLOT_DRAW_ELEMENTS_INSTANCED_BASE_VERTEX)(
            mode, count, type, indices, instances, base);
    }

    struct Wrapped
    {
        const char* m_Name;
        void*       m_Wrapper;
    };
    // In Slot order.
    const Wrapped WRAPPED[SLOT_COUNT] = {
        {"glDrawArrays", (void*)DrawArrays},
        {"glDrawElements", (void*)DrawElements},
        {"glDrawRangeElements", (void*)DrawRangeElements},
        {"glDrawArraysInstanced", (void*)DrawArraysInstanced},
        {"glDrawElementsInstanced", (void*)DrawElementsInstanced},
        {"glDrawElementsBaseVertex", (void*)DrawElementsBaseVertex},
        {"glDrawRangeElementsBaseVertex", (void*)DrawRangeElementsBaseVertex},
        {"glDrawElementsInstancedBaseVertex", (void*)DrawElementsInstancedBaseVertex},
    };

    // The driver's entry point, or the counting wrapper in its place.
    void* Wrap(const char* name, void* driver)
    {
        if (!name || !driver)
            return driver;
        for (int i = 0; i < SLOT_COUNT; ++i)
        {
            if (strcmp(name, WRAPPED[i].m_Name) == 0)
            {
                g_Driver[i] = driver;
                return WRAPPED[i].m_Wrapper;
            }
        }
        return driver;
    }

    void* Next(const char* name)
    {
        return dlsym(RTLD_NEXT, name);
    }

    // What the process and its measuring thread had used at a moment.
    struct Sample
    {
        double   m_WallMs;
        double   m_MainCpuMs;
        double   m_CpuMs;
        uint64_t m_MainFaults;
        uint64_t m_Faults;
        uint64_t m_Frames;
        uint64_t m_DrawCalls;
        uint64_t m_Indices;
    };

    double Ms(clockid_t clock)
    {
        timespec now;
        clock_gettime(clock, &now);
        return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1.0e6;
    }

    uint64_t Faults(int who)
    {
        rusage usage;
        if (getrusage(who, &usage) != 0)
            return 0;
        return (uint64_t)usage.ru_minflt + (uint64_t)usage.ru_majflt;
    }

    Sample Take()
    {
        Sample sample;
        sample.m_WallMs = Ms(CLOCK_MONOTONIC);
        sample.m_MainCpuMs = Ms(CLOCK_THREAD_CPUTIME_ID);
        sample.m_CpuMs = Ms(CLOCK_PROCESS_CPUTIME_ID);
        sample.m_MainFaults = Faults(RUSAGE_THREAD);
        sample.m_Faults = Faults(RUSAGE_SELF);
        sample.m_Frames = g_Frames.load();
        sample.m_DrawCalls = g_DrawCalls.load();
        sample.m_Indices = g_Indices.load();
        return sample;
    }

    long PeakRssKib()
    {
        FILE* f = fopen("/proc/self/status", "r");
        if (!f)
            return 0;
        char line[256];
        long kib = 0;
        while (fgets(line, sizeof(line), f))
            if (sscanf(line, "VmHWM: %ld", &kib) == 1)
                break;
        fclose(f);
        return kib;
    }

    Sample g_Begin;
    long   g_BeginThread = 0;

    void Say(int fd, const char* text)
    {
        ssize_t written = write(fd, text, strlen(text));
        (void)written;
    }
}

extern "C" __attribute__((visibility("default"))) void qe_probe_begin()
{
    g_BeginThread = syscall(SYS_gettid);
    Say(2, "qe_probe: timing begins\n");
    g_Begin = Take();
}

extern "C" __attribute__((visibility("default"))) void qe_probe_end()
{
    Sample end = Take();
    Say(2, "qe_probe: timing ends\n");
    if (syscall(SYS_gettid) != g_BeginThread)
    {
        Say(2, "ERROR:PROBE: qe_probe_end called on another thread than qe_probe_begin\n");
        return;
    }
    uint64_t frames = end.m_Frames - g_Begin.m_Frames;
    if (frames == 0)
    {
        Say(2, "ERROR:PROBE: no frame was presented while timing\n");
        return;
    }
    double n = (double)frames;
    char line[512];
    snprintf(line, sizeof(line),
             "probe: frames %llu frame_ms %.3f main_cpu_ms %.3f cpu_ms %.3f main_faults %.1f faults %.1f draw_calls %.1f indices %.0f "
             "peak_rss_mib %.1f\n",
             (unsigned long long)frames, (end.m_WallMs - g_Begin.m_WallMs) / n, (end.m_MainCpuMs - g_Begin.m_MainCpuMs) / n,
             (end.m_CpuMs - g_Begin.m_CpuMs) / n, (double)(end.m_MainFaults - g_Begin.m_MainFaults) / n,
             (double)(end.m_Faults - g_Begin.m_Faults) / n, (double)(end.m_DrawCalls - g_Begin.m_DrawCalls) / n,
             (double)(end.m_Indices - g_Begin.m_Indices) / n, (double)PeakRssKib() / 1024.0);
    Say(1, line);
}

// The window layers' entry point lookups and presents.
extern "C" __attribute__((visibility("default"))) void* glfwGetProcAddress(const char* name)
{
    static GetProcFn next = (GetProcFn)Next("glfwGetProcAddress");
    return Wrap(name, next ? next(name) : 0);
}

extern "C" __attribute__((visibility("default"))) void* SDL_GL_GetProcAddress(const char* name)
{
    static GetProcFn next = (GetProcFn)Next("SDL_GL_GetProcAddress");
    return Wrap(name, next ? next(name) : 0);
}

extern "C" __attribute__((visibility("default"))) void glfwSwapBuffers(void* window)
{
    static SwapFn next = (SwapFn)Next("glfwSwapBuffers");
    next(window);
    g_Frames.fetch_add(1, std::memory_order_relaxed);
}

extern "C" __attribute__((visibility("default"))) void SDL_GL_SwapWindow(void* window)
{
    static SwapFn next = (SwapFn)Next("SDL_GL_SwapWindow");
    next(window);
    g_Frames.fetch_add(1, std::memory_order_relaxed);
}
