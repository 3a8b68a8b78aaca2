// The reference for the engine's start-up benchmark: a program that links
// only GLFW, opens a 960 x 640 OpenGL 3.3 core window with swap interval 0,
// presents one cleared frame, tells the benchmark when (the monotonic time
// of main and of the presented frame, and the CPU time the process had used
// then, through the pipe named by QE_BENCH_STARTUP_FD) and exits.
#include <GLFW/glfw3.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace
{
    uint64_t Micros(clockid_t clock)
    {
        timespec now;
        clock_gettime(clock, &now);
        return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
    }

    // Says why a start failed, as the engine's window layer does.
    void PrintError(int code, const char* text)
    {
        fprintf(stderr, "plain_glfw: GLFW error %d: %s\n", code, text);
    }

    typedef void (*ClearColorFn)(float, float, float, float);
    typedef void (*ClearFn)(unsigned int);
}

int main()
{
    uint64_t times[3] = {Micros(CLOCK_MONOTONIC), 0, 0};
    const char* fd_text = getenv("QE_BENCH_STARTUP_FD");
    glfwSetErrorCallback(PrintError);
    if (!fd_text || !glfwInit())
        return 1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    GLFWwindow* window = glfwCreateWindow(960, 640, "plain", 0, 0);
    if (!window)
    {
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(0);
    ClearColorFn clear_color = (ClearColorFn)glfwGetProcAddress("glClearColor");
    ClearFn clear = (ClearFn)glfwGetProcAddress("glClear");
    clear_color(0.0f, 0.0f, 0.0f, 1.0f);
    glfwPollEvents();
    clear(0x00004000 | 0x00000100 | 0x00000400);
    glfwSwapBuffers(window);
    times[1] = Micros(CLOCK_MONOTONIC);
    times[2] = Micros(CLOCK_PROCESS_CPUTIME_ID);
    int result = write(atoi(fd_text), times, sizeof(times)) == (ssize_t)sizeof(times) ? 0 : 1;
    glfwDestroyWindow(window);
    glfwTerminate();
    return result;
}
