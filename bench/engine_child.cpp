// Shared by the engine benchmarks that measure a scene in a child process.
#include "engine_child.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "graphics/opengl/graphics_opengl_functions.h"

namespace qeBenchChild
{
    namespace
    {
        uint64_t                g_DrawCalls = 0;
        uint64_t                g_Vertices  = 0;
        qeGraphics::GLFunctions g_Original;

        void CountDrawElements(GLenum mode, GLsizei count, GLenum type, const void* indices)
        {
            ++g_DrawCalls;
            g_Vertices += (uint64_t)count;
            g_Original.m_DrawElements(mode, count, type, indices);
        }

        void CountDrawArrays(GLenum mode, GLint first, GLsizei count)
        {
            ++g_DrawCalls;
            g_Vertices += (uint64_t)count;
            g_Original.m_DrawArrays(mode, first, count);
        }

        void CountDrawElementsInstanced(GLenum mode, GLsizei count, GLenum type, const void* indices, GLsizei instances)
        {
            ++g_DrawCalls;
            g_Vertices += (uint64_t)count * (uint64_t)instances;
            g_Original.m_DrawElementsInstanced(mode, count, type, indices, instances);
        }

        void CountDrawArraysInstanced(GLenum mode, GLint first, GLsizei count, GLsizei instances)
        {
            ++g_DrawCalls;
            g_Vertices += (uint64_t)count * (uint64_t)instances;
            g_Original.m_DrawArraysInstanced(mode, first, count, instances);
        }

        // Reads the command's last line that starts with frame_ms.
        bool RunAndParse(const std::string& command, Values* out)
        {
            FILE* pipe = popen(command.c_str(), "r");
            if (!pipe)
                return false;
            char line[512];
            bool found = false;
            while (fgets(line, sizeof(line), pipe))
            {
                if (strncmp(line, "frame_ms ", 9) != 0)
                    continue;
                Values values;
                char* cursor = line;
                char name[64];
                double value = 0.0;
                int used = 0;
                while (sscanf(cursor, "%63s %lf%n", name, &value, &used) == 2)
                {
                    values[name] = value;
                    cursor += used;
                }
                *out = values;
                found = true;
            }
            int status = pclose(pipe);
            return found && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }

    bool HasDisplay(benchmark::State& state)
    {
        const char* display = getenv("DISPLAY");
        if (display && display[0])
            return true;
        state.SkipWithError("no DISPLAY: run under scripts/xvfb.sh");
        return false;
    }

    void Report(benchmark::State& state, const std::string& command)
    {
        if (!HasDisplay(state))
            return;
        Values values;
        for (auto _ : state)
        {
            if (!RunAndParse(command, &values))
            {
                state.SkipWithError(("no result from: " + command).c_str());
                return;
            }
            state.SetIterationTime(values["frame_ms"] / 1000.0);
        }
        for (const auto& value : values)
        {
            if (value.first == "rss_kib")
                state.counters["peak_rss_mib"] = value.second / 1024.0;
            else
                state.counters[value.first] = value.second;
        }
    }

    std::string SelfPath()
    {
        char self[4096];
        ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (length <= 0)
            return "";
        self[length] = 0;
        return self;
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

    static double CpuMs(clockid_t clock)
    {
        struct timespec now;
        clock_gettime(clock, &now);
        return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1.0e6;
    }

    double ThreadCpuMs()
    {
        return CpuMs(CLOCK_THREAD_CPUTIME_ID);
    }

    double ProcessCpuMs()
    {
        return CpuMs(CLOCK_PROCESS_CPUTIME_ID);
    }

    qeEngine::HEngine CreateEngine(benchmark::State& state, const char* project)
    {
        static bool platform_started = false;
        if (!platform_started)
        {
            qeEngine::RegisterAll();
            qeEngine::PlatformInitialize();
            platform_started = true;
        }
        char arg0[] = "qeengine";
        std::string project_arg(project);
        char* argv[] = {arg0, &project_arg[0], 0};
        qeEngine::HEngine engine = qeEngine::Create(2, argv);
        if (!engine)
            state.SkipWithError("the engine could not be created (see the log)");
        return engine;
    }

    GLFWwindow* OpenPlainWindow(benchmark::State& state, int width, int height)
    {
        if (!glfwInit())
        {
            state.SkipWithError("GLFW could not be initialised");
            return 0;
        }
        // The window the engine opens with its default settings: made
        // hidden, unfocused and scaled to the monitor, no multisampling, a
        // forward-compatible 3.3 core context; shown once made, centred.
        glfwDefaultWindowHints();
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_FOCUSED, GLFW_FALSE);
        glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_TRUE);
        glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
        glfwWindowHint(GLFW_SAMPLES, 0);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
        GLFWwindow* window = glfwCreateWindow(width, height, "plain", 0, 0);
        if (!window)
        {
            glfwTerminate();
            state.SkipWithError("no OpenGL 3.3 window");
            return 0;
        }
        glfwMakeContextCurrent(window);
        glfwSwapInterval(0);
        GLFWmonitor* monitor = glfwGetPrimaryMonitor();
        const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : 0;
        if (mode)
            glfwSetWindowPos(window, mode->width / 2 - width / 2, mode->height / 2 - height / 2);
        glfwShowWindow(window);
        return window;
    }

    void ClosePlainWindow(GLFWwindow* window)
    {
        glfwDestroyWindow(window);
        glfwTerminate();
    }

    void StartCountingDraws()
    {
        g_DrawCalls = 0;
        g_Vertices = 0;
        g_Original = qeGraphics::g_GL;
        qeGraphics::g_GL.m_DrawElements = CountDrawElements;
        qeGraphics::g_GL.m_DrawArrays = CountDrawArrays;
        qeGraphics::g_GL.m_DrawElementsInstanced = CountDrawElementsInstanced;
        qeGraphics::g_GL.m_DrawArraysInstanced = CountDrawArraysInstanced;
    }

    void StopCountingDraws(uint64_t* out_draw_calls, uint64_t* out_vertices)
    {
        qeGraphics::g_GL.m_DrawElements = g_Original.m_DrawElements;
        qeGraphics::g_GL.m_DrawArrays = g_Original.m_DrawArrays;
        qeGraphics::g_GL.m_DrawElementsInstanced = g_Original.m_DrawElementsInstanced;
        qeGraphics::g_GL.m_DrawArraysInstanced = g_Original.m_DrawArraysInstanced;
        *out_draw_calls = g_DrawCalls;
        *out_vertices = g_Vertices;
    }
}
