// The executable on a compiled test game under X: frames run, an "exit"
// message ends the process with its code, "reboot" starts a new engine with
// the given arguments, Escape under "QE_QUIT_ON_ESC" ends it with 0, and a
// game's sounds reach ALSA.
#include <gtest/gtest.h>
#include <qetest/display.h>
#include <qetest/files.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_sound_files.h"

namespace
{
    std::string ReadText(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    // Runs the executable on the test game with extra arguments; the log
    // (the game logs its script's print lines) goes to log.txt in the test's
    // folder, standard output and error to files beside it.
    class EngineLiveTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            QE_REQUIRE_DISPLAY();
            // The engine's window takes the keyboard focus when it shows.
            m_InputLock.Acquire();
        }

        // The child process; a sanitized executable checks its own leaks at
        // exit (a leak turns into exit code 23).
        std::string Command(const std::string& args, const std::string& env = "")
        {
            return "env " + env + " '" + m_Executable + "' " +
                   "--config=project.write_log_file=2 --config=project.log_dir=" + m_Dir.m_Path + " " + args;
        }

        // Exit status of a run that must end by itself within 60 seconds.
        int Run(const std::string& args, const std::string& env = "")
        {
            std::string command = "timeout -s KILL 60 " + Command(args, env) + " >'" + (m_Dir / "out.txt") +
                                  "' 2>'" + (m_Dir / "err.txt") + "'";
            int status = system(command.c_str());
            if (status == -1 || !WIFEXITED(status))
                return -1;
            return WEXITSTATUS(status);
        }

        // Starts the executable in the background (its own process group).
        pid_t Start(const std::string& args, const std::string& env = "")
        {
            std::string command = "exec " + Command(args, env) + " >'" + (m_Dir / "out.txt") + "' 2>'" +
                                  (m_Dir / "err.txt") + "'";
            pid_t pid = fork();
            if (pid == 0)
            {
                setpgid(0, 0);
                execl("/bin/sh", "sh", "-c", command.c_str(), (char*)0);
                _exit(127);
            }
            return pid;
        }

        // Whether the log shows the text within 60 seconds.
        bool WaitForLog(const std::string& text)
        {
            for (int i = 0; i < 600; ++i)
            {
                if (Log().find(text) != std::string::npos)
                    return true;
                usleep(100000);
            }
            return false;
        }

        // The exit status of a started engine within 60 seconds; -1 (and
        // the engine killed) when it did not end.
        int WaitForExit(pid_t pid)
        {
            int status = 0;
            for (int i = 0; i < 600; ++i)
            {
                if (waitpid(pid, &status, WNOHANG) == pid)
                    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                usleep(100000);
            }
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }

        // Focuses the engine's window and holds a key down in it for a while:
        // the engine reads key states once per frame, so a press released
        // within one poll would go unseen. The window may still be on its
        // way to the screen, and may be gone by the time the key is released
        // (Escape ends the engine): only finding the window counts.
        bool PressKey(pid_t pid, const char* key)
        {
            std::string window;
            for (int attempt = 0; attempt < 100 && window.empty(); ++attempt)
            {
                FILE* search = popen(("timeout 10 xdotool search --onlyvisible --limit 1 --pid " + std::to_string(pid) + " 2>/dev/null").c_str(), "r");
                if (search)
                {
                    char line[64] = {0};
                    if (fgets(line, sizeof(line), search))
                        window = std::string(line, strcspn(line, "\n"));
                    pclose(search);
                }
                if (window.empty())
                    usleep(100000);
            }
            if (window.empty())
                return false;
            // Pressed in the window itself, so that no other window that
            // has the focus at that moment gets the key, and held for a
            // while so that a slow frame sees it. Released without naming
            // the window: the key may have ended the engine, and a failed
            // release would leave the key held on the X server (repeating
            // into every later test's window).
            std::string command = "timeout 10 xdotool keydown --window " + window + " " + key +
                                  " sleep 0.3 keyup " + key + " >/dev/null 2>&1";
            int status = system(command.c_str());
            (void)status;
            return true;
        }

        std::string Log()    { return ReadText(m_Dir / "log.txt"); }
        std::string Out()    { return ReadText(m_Dir / "out.txt"); }
        std::string Errors() { return ReadText(m_Dir / "err.txt"); }

        std::string m_Executable = QE_ENGINE_EXECUTABLE;
        qeTest::XInputLock m_InputLock;
        qeTest::TempDir m_Dir{"qe_engine_live"};
    };
}

TEST_F(EngineLiveTest, ExitMessageEndsWithItsCode)
{
    int status = Run(std::string("--config=test.mode=exit3 ") + QE_STEP_TEST_PROJECT);
    EXPECT_EQ(3, status) << Errors();
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("INFO:ENGINE: Loading data from: ")) << log;
    // The script ran ten frames with real, bounded steps before it asked.
    std::string out = Out() + log;
    EXPECT_EQ(1u, Count(out, "step test: init, mode exit3")) << out;
    EXPECT_EQ(1u, Count(out, "step test: 10 frames in ")) << out;
    EXPECT_EQ("", qeTest::DropLines(Errors(), qeTest::NO_SOUND_DEVICE_LINE));
}

TEST_F(EngineLiveTest, RebootStartsTheNewEngine)
{
    // The first engine reboots with ("--config=test.mode=exit3", project);
    // the second one exits with 3.
    int status = Run(std::string("--config=test.mode=reboot --config=test.next=") + QE_STEP_TEST_PROJECT + " " +
                     QE_STEP_TEST_PROJECT);
    EXPECT_EQ(3, status) << Errors();
    std::string out = Out() + Log();
    // The log file opened by the first engine stays open across the reboot,
    // so the second engine's start-up lines are in it.
    EXPECT_EQ(1u, Count(out, "INFO:ENGINE: Morvel Engine ")) << out;
    EXPECT_EQ(2u, Count(out, "INFO:ENGINE: Loading data from: ")) << out;
    EXPECT_EQ(1u, Count(out, "step test: init, mode reboot")) << out;
    EXPECT_EQ(1u, Count(out, "step test: init, mode exit3")) << out;
    EXPECT_EQ(2u, Count(out, "step test: 10 frames in ")) << out;
}

TEST_F(EngineLiveTest, EscapeQuitsUnderQuitOnEsc)
{
    if (system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xdotool is not installed";
    pid_t pid = Start(std::string("--config=test.mode=run ") + QE_STEP_TEST_PROJECT, "QE_QUIT_ON_ESC=1");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForLog("step test: 10 frames")) << Log() << Errors();
    EXPECT_TRUE(PressKey(pid, "Escape"));
    int status = WaitForExit(pid);
    EXPECT_EQ(0, status) << Log() << Errors();
}

// Throttled with a cooldown of 0.2 s, the engine stops updating once no
// input came for that long (the script would otherwise notice a second go
// by and exit on its own); a key press resumes the updates at once.
TEST_F(EngineLiveTest, ThrottleStopsUpdatesUntilInput)
{
    if (system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xdotool is not installed";
    pid_t pid = Start(std::string("--config=test.mode=throttle ") + QE_STEP_TEST_PROJECT);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForLog("step test: throttled")) << Log() << Errors();
    usleep(1500000);
    int status = 0;
    EXPECT_EQ(0, waitpid(pid, &status, WNOHANG)) << "the engine kept updating while throttled\n" << Log();
    EXPECT_EQ(std::string::npos, Log().find("step test: updates resumed"));
    EXPECT_TRUE(PressKey(pid, "space"));
    EXPECT_EQ(3, WaitForExit(pid)) << Log() << Errors();
    EXPECT_NE(std::string::npos, Log().find("step test: updates resumed"));
}

// "display.update_frequency" 30: the engine sleeps to each deadline, so ten
// frames add up to about a third of a second.
TEST_F(EngineLiveTest, UpdateFrequencyPacesTheSteps)
{
    int status = Run(std::string("--config=test.mode=exit3 --config=display.update_frequency=30 ") +
                     QE_STEP_TEST_PROJECT);
    EXPECT_EQ(3, status) << Errors();
    std::string log = Log();
    const std::string marker = "step test: 10 frames in ";
    size_t at = log.find(marker);
    ASSERT_NE(std::string::npos, at) << log;
    double seconds = atof(log.c_str() + at + marker.size());
    // Unpaced, ten frames take a few milliseconds. A frame that starts late
    // on a loaded machine is caught up by a shorter sleep before the next
    // deadline, so the ten steps can come up to one period short of a third
    // of a second; and no machine load stretches them past a second.
    EXPECT_GE(seconds, 9.0 / 30.0) << log;
    EXPECT_LT(seconds, 1.0) << log;
}

// A script plays a tone at half gain through its sound component, is told
// "sound_done" with its play id, then plays a streamed Ogg file to its end.
// ALSA's "default" device, from a private configuration, writes what it is
// given to a file over a null device.
TEST_F(EngineLiveTest, SoundsPlayThroughAlsaIntoAFile)
{
    const std::string game = m_Dir / "game";
    std::string copy = std::string("cp -r '") + QE_SOUND_TEST_GAME + "' '" + game + "' && cp '" + QE_SOUND_AUDIO_DIR +
                       "/ogg_mono_48000.ogg' '" + game + "/main/music.oggc'";
    ASSERT_EQ(0, system(copy.c_str())) << copy;
    const uint32_t tone_frames = 4800;
    qeTest::WriteFile(game + "/main/tone.wavc", qeGameSystemTest::SquareWav(tone_frames, 16000));
    const std::string raw = m_Dir / "out.raw";
    qeTest::WriteFile(m_Dir / "alsa.conf", "pcm.!default {\n  type file\n  slave { pcm { type null } }\n  file \"" + raw +
                                               "\"\n  format \"raw\"\n}\n");

    // Both files stream: a first part of 4096 bytes loads with them, the
    // rest comes in chunks of "sound.stream_chunk_size" (16384).
    int status = Run("--config=sound.stream_enabled=1 --config=sound.stream_preload_size=4096 '" + game + "/game.projectc'",
                     "ALSA_CONFIG_PATH='" + (m_Dir / "alsa.conf") + "'");
    std::string log = Log();
    ASSERT_EQ(0, status) << log << Errors();
    EXPECT_NE(std::string::npos, log.find("sound test: tone done true, own id true")) << log;
    EXPECT_NE(std::string::npos, log.find("sound test: music done true, own id true")) << log;

    // 16-bit stereo at 48000 Hz. Leaving out the silence (a streamed sound
    // waits for its next chunk without sound), the tone's frames come first,
    // at half of 16000 and 3 dB down on each side of the centre, then the
    // music's second.
    std::string bytes = ReadText(raw);
    std::vector<int16_t> sounding;
    for (size_t i = 0; i + 3 < bytes.size(); i += 4)
    {
        int16_t left, right;
        memcpy(&left, bytes.data() + i, 2);
        memcpy(&right, bytes.data() + i + 2, 2);
        if (left != 0 || right != 0)
            sounding.push_back(abs(left) > abs(right) ? (int16_t)abs(left) : (int16_t)abs(right));
    }
    ASSERT_GT(sounding.size(), tone_frames);
    int tone_peak = 0;
    // The first frames ramp up from silence.
    for (size_t i = 256; i < tone_frames - 16; ++i)
        tone_peak = sounding[i] > tone_peak ? sounding[i] : tone_peak;
    EXPECT_NEAR(16000 * 0.5 * 0.7071, tone_peak, 16000 * 0.5 * 0.7071 * 0.05);
    EXPECT_NEAR(48000.0, (double)(sounding.size() - tone_frames), 48000 * 0.03);
}

// sys.queue_key_press on both executables: the X queued in frame 10 reaches
// the binding's key and text triggers in frame 11 as a press, and is
// released in frame 12, with no key pressed on the X server. A wrong key
// name raises; sys.get_allocated_bytes gives a number.
TEST_F(EngineLiveTest, QueuedKeyPressReachesTheBindings)
{
    for (const char* executable : {QE_ENGINE_EXECUTABLE, QE_DEV_ENGINE_EXECUTABLE})
    {
        m_Executable = executable;
        int status = Run(std::string("--config=test.mode=keys ") + QE_STEP_TEST_PROJECT);
        EXPECT_EQ(3, status) << executable << "\n" << Errors();
        std::string out = Log();
        EXPECT_EQ(1u, Count(out, "step test: queued true")) << executable << "\n" << out;
        EXPECT_EQ(1u, Count(out, "step test: a wrong name: ")) << out;
        EXPECT_EQ(1u, Count(out, "'KEY_NOPE' is no key of the input bindings")) << out;
        EXPECT_EQ(1u, Count(out, "step test: number bytes in use, above a megabyte: true")) << out;
        EXPECT_EQ(1u, Count(out, "step test: x pressed=true released=false in frame 11")) << out;
        EXPECT_EQ(1u, Count(out, "step test: typed 'x' in frame 11")) << out;
        EXPECT_EQ(1u, Count(out, "step test: x pressed=false released=true in frame 12")) << out;
        EXPECT_EQ(3u, Count(out, "step test: x pressed=") + Count(out, "step test: typed ")) << out;
        unlink((m_Dir / "log.txt").c_str());
    }
}
