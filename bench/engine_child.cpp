// Shared by the engine benchmarks that measure a scene in a child process.
#include "engine_child.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <qesdk/ylib/log.h>
#include <qesdk/ylib/time.h>

#include "graphics/opengl/graphics_opengl_functions.h"

// Executables that run no side-by-side scene build these helpers without
// the probe.
#ifndef QE_BENCH_PROBE
#define QE_BENCH_PROBE ""
#endif

namespace qeBenchChild
{
    namespace
    {
        // Both counters are reset by StartCountingDraws and raised only by the four wrappers
        // below. For indexed draws g_Vertices counts indices, not distinct vertices.
        uint64_t                g_DrawCalls = 0;
        uint64_t                g_Vertices  = 0;
        // Copy of the GL table taken when counting starts. The wrappers forward through it,
        // because the live table's entries then point at the wrappers themselves.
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
            // One instanced call counts once, but with its full load: 6 indices drawn for 1000
            // instances add 6000. Both factors are widened first so that the product is formed in
            // 64 bits.
            g_Vertices += (uint64_t)count * (uint64_t)instances;
            g_Original.m_DrawElementsInstanced(mode, count, type, indices, instances);
        }

        void CountDrawArraysInstanced(GLenum mode, GLint first, GLsizei count, GLsizei instances)
        {
            ++g_DrawCalls;
            g_Vertices += (uint64_t)count * (uint64_t)instances;
            g_Original.m_DrawArraysInstanced(mode, first, count, instances);
        }

        // Lines that fail a run when they appear while timing: the engine's
        // log lines of those severities and what a LÖVE peer's error handler
        // (bench/peers/love_run.lua) writes.
        const char* const ERROR_PREFIXES[] = {"ERROR:", "FATAL:", "Error: ", "stack traceback:"};

        // The lines RunChild picks out by prefix. PROBE_LINE is a label and is cut off before
        // parsing, while RESULT_LINE is itself the first name of the pairs, so that line is parsed
        // from its start.
        const char PROBE_LINE[] = "probe: ";
        const char RESULT_LINE[] = "frame_ms ";
        const char TIMING_BEGINS[] = "qe_probe: timing begins";
        const char TIMING_ENDS[] = "qe_probe: timing ends";

        bool StartsWith(const char* text, const char* prefix)
        {
            return strncmp(text, prefix, strlen(prefix)) == 0;
        }

        // Reads pairs from the left until one does not parse: "frame_ms 16.5 faults 3" gives two
        // entries, and the end of the line stops the loop. A name seen again overwrites its
        // earlier value.
        void ParseValues(const char* cursor, Values* out)
        {
            char name[64];
            double value = 0.0;
            int used = 0;
            // The width 63 leaves room for the terminator in name. %n stores how many characters
            // the pair took and is not counted in the result, hence the comparison with 2; the
            // space before the next pair is skipped by %s.
            while (sscanf(cursor, "%63s %lf%n", name, &value, &used) == 2)
            {
                (*out)[name] = value;
                cursor += used;
            }
        }

        // What one run of a child gave.
        struct Run
        {
            Values      m_Probe;        // the probe's line
            Values      m_Scene;        // the scene's last frame_ms line
            std::string m_TimedError;   // the first error line logged while timing
            bool        m_Exited;       // exited with status 0
        };

        void RunChild(const std::string& command, Run* out)
        {
            // Set before popen so that a pipe that cannot be opened already reads as a failed run
            // in Report.
            out->m_Exited = false;
            // The assignment holds for this one command only, so the parent's environment is
            // untouched. The ${...:+...} part appends a preload the user already has, with a space
            // before it, and adds nothing when there is none. Merging standard error into the pipe
            // puts log lines and timing marks into one stream, whose order RunChild relies on.
            std::string shell = "LD_PRELOAD=\"" QE_BENCH_PROBE "${LD_PRELOAD:+ $LD_PRELOAD}\" " + command + " 2>&1";
            FILE* pipe = popen(shell.c_str(), "r");
            if (!pipe)
                return;
            char line[1024];
            bool timing = false;
            // Reads to the end of the output before pclose, so the child is not held up by a full
            // pipe. Recognised lines are consumed here; the rest are echoed and, between the two
            // timing marks, checked for errors.
            while (fgets(line, sizeof(line), pipe))
            {
                if (StartsWith(line, PROBE_LINE))
                    ParseValues(line + strlen(PROBE_LINE), &out->m_Probe);
                else if (StartsWith(line, RESULT_LINE))
                    ParseValues(line, &out->m_Scene);
                else if (StartsWith(line, TIMING_BEGINS))
                    timing = true;
                else if (StartsWith(line, TIMING_ENDS))
                    timing = false;
                else
                {
                    fputs(line, stderr);
                    for (const char* prefix : ERROR_PREFIXES)
                        if (timing && out->m_TimedError.empty() && StartsWith(line, prefix))
                            out->m_TimedError.assign(line, strcspn(line, "\n"));
                }
            }
            int status = pclose(pipe);
            // Death by a signal, a nonzero status and a pclose failure all leave this false; so
            // does a command the shell cannot find, which exits with 127.
            out->m_Exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }

        // The engine's log reaches standard error on its own thread: waits
        // (a second at most) until what was logged so far is written.
        void DrainLog()
        {
            for (int i = 0; i < 1000 && qeLog::IsInitialized() && qeLog::GetPendingCount() > 0; ++i)
                qeTime::Sleep(1000);
        }

        void CallProbe(const char* name)
        {
            // Looked up at run time because the probe is preloaded, not linked. In a process
            // without it the lookup gives null and the log is not drained either.
            typedef void (*ProbeFn)();
            ProbeFn probe = (ProbeFn)dlsym(RTLD_DEFAULT, name);
            if (!probe)
                return;
            // RunChild assigns errors to the timed span by their position between the marks. A
            // late line from the warm-up would otherwise fail the run, and a late one from the
            // measured frames would be missed.
            DrainLog();
            probe();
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
            Run run;
            RunChild(command, &run);
            std::string failure;
            // The timed error is checked first because it says more than the bad exit status it
            // may have led to.
            if (!run.m_TimedError.empty())
                failure = "logged while timing: " + run.m_TimedError;
            else if (!run.m_Exited)
                failure = "failed: " + command;
            else if (run.m_Probe.count("frame_ms") == 0)
                failure = "no probe result from: " + command;
            if (!failure.empty())
            {
                state.SkipWithError(failure.c_str());
                // SkipWithError does not leave the loop by itself. Returning here also keeps
                // counters from being set for a failed run.
                return;
            }
            // The scene's values go in first so that the probe's replace them: with frame_ms 16.9
            // from the scene and 16.7 from the probe, 16.7 is reported.
            values = run.m_Scene;
            for (const auto& value : run.m_Probe)
                values[value.first] = value.second;
            // The library expects seconds, so 16.7 ms is passed as 0.0167. It is used as the time
            // because RegisterSideBySide asks for manual time.
            state.SetIterationTime(values["frame_ms"] / 1000.0);
        }
        for (const auto& value : values)
            state.counters[value.first] = value.second;
    }

    int RegisterSideBySide(const char* engine_name, BenchmarkFn engine, const char* love_name, BenchmarkFn love,
                           std::initializer_list<int> sizes)
    {
        auto add = [](const char* name, BenchmarkFn fn) {
            // One iteration is a whole child run with its own warm-up and measured frames, so the
            // library must not choose a count itself.
            return benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        };
        // No Arg is set here, so a function registered without sizes must not read state.range(0).
        if (sizes.size() == 0)
        {
            add(engine_name, engine);
            add(love_name, love);
        }
        for (int size : sizes)
        {
            add(engine_name, engine)->Arg(size);
            add(love_name, love)->Arg(size);
        }
        // The value carries nothing; it lets a namespace-scope constant be initialised by the
        // call, which registers the benchmarks before main runs.
        return 0;
    }

    void BeginProbe()
    {
        CallProbe("qe_probe_begin");
    }

    void EndProbe()
    {
        CallProbe("qe_probe_end");
    }

    std::string SelfPath()
    {
        char self[4096];
        // readlink writes no terminator, so one byte is held back for it. A failure gives an empty
        // path.
        ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (length <= 0)
            return "";
        self[length] = 0;
        return self;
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
        // The arguments are built as writable strings because argv holds char*. The count passed
        // to Create is 2, leaving out the closing null.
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
            // GLFW is shut down here, so a caller that gets null must not call ClosePlainWindow.
            glfwTerminate();
            state.SkipWithError("no OpenGL 3.3 window");
            return 0;
        }
        glfwMakeContextCurrent(window);
        // Acts on the current context, so it has to follow glfwMakeContextCurrent.
        glfwSwapInterval(0);
        GLFWmonitor* monitor = glfwGetPrimaryMonitor();
        const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : 0;
        // Centres the window while it is still hidden: 960 x 640 on a 1920 x 1080 mode goes to
        // 480, 220. Without a monitor or mode it stays where it was created.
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
        // The copy must come before the entries are replaced. Each start needs its stop before the
        // next start: a second one would save the wrappers as the originals, and they would then
        // call themselves without end.
        g_Original = qeGraphics::g_GL;
        qeGraphics::g_GL.m_DrawElements = CountDrawElements;
        qeGraphics::g_GL.m_DrawArrays = CountDrawArrays;
        qeGraphics::g_GL.m_DrawElementsInstanced = CountDrawElementsInstanced;
        qeGraphics::g_GL.m_DrawArraysInstanced = CountDrawArraysInstanced;
    }

    void StopCountingDraws(uint64_t* out_draw_calls, uint64_t* out_vertices)
    {
        // Puts back just the four replaced entries and leaves the rest of the table as it is now.
        qeGraphics::g_GL.m_DrawElements = g_Original.m_DrawElements;
        qeGraphics::g_GL.m_DrawArrays = g_Original.m_DrawArrays;
        qeGraphics::g_GL.m_DrawElementsInstanced = g_Original.m_DrawElementsInstanced;
        qeGraphics::g_GL.m_DrawArraysInstanced = g_Original.m_DrawArraysInstanced;
        *out_draw_calls = g_DrawCalls;
        *out_vertices = g_Vertices;
    }
}
