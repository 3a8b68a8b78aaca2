// Preloaded into qeengine by the start-up benchmark (LD_PRELOAD, see
// engine_frame.cpp), so that the engine is measured as it ships, without a
// line of benchmark code of its own: it notes the moment main is entered,
// and when the first frame has been presented (the first glfwSwapBuffers
// returns) it sends those two times and the CPU time the process has used so
// far through the pipe named by QE_BENCH_STARTUP_FD, then asks the window to
// close through the close callback the engine installed, as a person closing
// the window would. The engine stops at its next update and exits normally.
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

struct GLFWwindow;

namespace
{
    typedef void (*CloseFn)(GLFWwindow*);
    typedef CloseFn (*SetCloseCallbackFn)(GLFWwindow*, CloseFn);
    typedef void (*SwapBuffersFn)(GLFWwindow*);
    typedef int (*MainFn)(int, char**, char**);
    typedef int (*StartMainFn)(MainFn, int, char**, void (*)(), void (*)(), void (*)(), void*);

    // What the benchmark reads: monotonic microseconds at main and at the
    // first presented frame, and the process's CPU microseconds then.
    uint64_t g_Times[3] = {0, 0, 0};
    bool     g_Sent = false;
    CloseFn  g_Close = 0;
    MainFn   g_Main = 0;

    uint64_t Micros(clockid_t clock)
    {
        timespec now;
        clock_gettime(clock, &now);
        return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
    }

    int NotedMain(int argc, char** argv, char** envp)
    {
        g_Times[0] = Micros(CLOCK_MONOTONIC);
        return g_Main(argc, argv, envp);
    }
}

extern "C" int __libc_start_main(MainFn main, int argc, char** argv, void (*init)(), void (*fini)(), void (*rtld_fini)(), void* stack_end)
{
    g_Main = main;
    StartMainFn start = (StartMainFn)dlsym(RTLD_NEXT, "__libc_start_main");
    return start(NotedMain, argc, argv, init, fini, rtld_fini, stack_end);
}

extern "C" CloseFn glfwSetWindowCloseCallback(GLFWwindow* window, CloseFn callback)
{
    g_Close = callback;
    return ((SetCloseCallbackFn)dlsym(RTLD_NEXT, "glfwSetWindowCloseCallback"))(window, callback);
}

extern "C" void glfwSwapBuffers(GLFWwindow* window)
{
    ((SwapBuffersFn)dlsym(RTLD_NEXT, "glfwSwapBuffers"))(window);
    if (g_Sent)
        return;
    g_Sent = true;
    g_Times[1] = Micros(CLOCK_MONOTONIC);
    g_Times[2] = Micros(CLOCK_PROCESS_CPUTIME_ID);
    const char* fd_text = getenv("QE_BENCH_STARTUP_FD");
    if (fd_text && write(atoi(fd_text), g_Times, sizeof(g_Times)) != (ssize_t)sizeof(g_Times))
        _exit(3);
    if (!g_Close)
        _exit(4);   // no way to ask the engine to stop
    g_Close(window);
}
