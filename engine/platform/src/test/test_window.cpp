// The window layer on a real X server (Xvfb under scripts/test.sh).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>

#include <GL/gl.h>
#include <GL/glext.h>

#include <qesdk/platform/window.h>
#include <qetest/display.h>
#include <qetest/joystick.h>

namespace
{
    // GL functions are called through these pointer types, filled from GetProcAddress at run time.
    // Each signature must match the function fetched under that name, because the cast from void*
    // checks nothing.
    typedef void (*GetIntegervFn)(GLenum pname, GLint* data);
    typedef void (*GenTexturesFn)(GLsizei n, GLuint* textures);
    typedef void (*DeleteTexturesFn)(GLsizei n, const GLuint* textures);
    typedef void (*BindTextureFn)(GLenum target, GLuint texture);
    typedef GLboolean (*IsTextureFn)(GLuint texture);
    typedef void (*FinishFn)();

    // Everything the callbacks saw.
    struct Events
    {
        int      m_ResizeCount = 0;
        uint32_t m_ResizeWidth = 0;
        uint32_t m_ResizeHeight = 0;
        int      m_CloseCount = 0;
        // What OnClose returns. TriggerCloseCallback answers true without a callback, so a test
        // sets this to false to show that the answer came from OnClose.
        bool     m_CloseAnswer = true;
        int      m_FocusCount = 0;
        // 99 is neither 0 nor 1, so a callback that never ran cannot be mistaken for one that
        // reported either state.
        uint32_t m_Focused = 99;
        int      m_IconifyCount = 0;
        uint32_t m_Iconified = 99;
        // Holds one char32_t for each OnChar call, so the typed text compares directly with a U""
        // literal.
        std::u32string m_Chars;
    };

    void OnResize(void* user_data, uint32_t width, uint32_t height)
    {
        Events* events = (Events*) user_data;
        ++events->m_ResizeCount;
        events->m_ResizeWidth = width;
        events->m_ResizeHeight = height;
    }

    bool OnClose(void* user_data)
    {
        Events* events = (Events*) user_data;
        ++events->m_CloseCount;
        return events->m_CloseAnswer;
    }

    void OnFocus(void* user_data, uint32_t focused)
    {
        Events* events = (Events*) user_data;
        ++events->m_FocusCount;
        events->m_Focused = focused;
    }

    void OnIconify(void* user_data, uint32_t iconified)
    {
        Events* events = (Events*) user_data;
        ++events->m_IconifyCount;
        events->m_Iconified = iconified;
    }

    void OnChar(void* user_data, uint32_t code_point)
    {
        ((Events*) user_data)->m_Chars.push_back((char32_t) code_point);
    }

    // Gives each test a fresh record in the "new" state; the test opens it itself, usually with
    // Params(). The window callbacks get a pointer to m_Events, which stays valid because TearDown
    // deletes the window before the fixture's members are destroyed.
    class WindowTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Stands before NewWindow, because GLFW cannot initialise without an X display.
            QE_REQUIRE_DISPLAY();
            m_Window = qePlatform::NewWindow();
            // A fatal failure in SetUp keeps the test body from running, so the tests use m_Window
            // without checking it for null.
            ASSERT_NE(m_Window, nullptr);
        }

        void TearDown() override
        {
            // Called before DeleteWindow, which terminates GLFW; OpenGLVersionHints keeps the same
            // order.
            qeTest::KeepGraphicsDriversLoaded();
            // googletest runs TearDown even when SetUp failed, and OpenGLVersionHints deletes its
            // own windows, so the record can be null here.
            if (m_Window)
                qePlatform::DeleteWindow(m_Window);
        }

        // The size differs from the 640x480 defaults, so reading back 320x240 shows that the
        // parameters were used. Fields not set here keep the WindowParams defaults, such as one
        // sample. The character callback is not part of WindowParams and is set separately.
        qePlatform::WindowParams Params(const char* title = "qe window test")
        {
            qePlatform::WindowParams params;
            params.m_Title = title;
            params.m_Width = 320;
            params.m_Height = 240;
            params.m_ResizeCallback = OnResize;
            params.m_ResizeCallbackUserData = &m_Events;
            params.m_CloseCallback = OnClose;
            params.m_CloseCallbackUserData = &m_Events;
            params.m_FocusCallback = OnFocus;
            params.m_FocusCallbackUserData = &m_Events;
            params.m_IconifyCallback = OnIconify;
            params.m_IconifyCallbackUserData = &m_Events;
            return params;
        }

        // Polls until the condition holds or about two seconds passed.
        template <typename Condition>
        bool PollUntil(Condition condition)
        {
            // 200 rounds with a 10 ms sleep make the two seconds. The condition is tested before
            // the sleep, so one that already holds returns after the first poll.
            for (int i = 0; i < 200; ++i)
            {
                // Window callbacks run inside PollEvents, so a loop that only slept would never
                // see m_Events change.
                qePlatform::PollEvents(m_Window);
                if (condition())
                    return true;
                usleep(10000);
            }
            return false;
        }

        // Undoes the pointer cast of GetNativeWindow and gives the X11 window id as decimal text
        // for the xdotool command line. The window must be open: a closed one gives "0".
        std::string WindowId()
        {
            return std::to_string((unsigned long) (uintptr_t) qePlatform::GetNativeWindow(m_Window));
        }

        // Shows the window and gives it the input focus (there is no window
        // manager to do it).
        void ShowAndFocus()
        {
            // An X server has a single input focus, so the lock is taken before the window is
            // shown and can receive it. It is a fixture member, so it outlives this helper.
            m_InputLock.Acquire();
            qePlatform::ShowWindow(m_Window);
            // The ASSERT macros return from the function they stand in, which must be void; that
            // is why this helper has no result.
            ASSERT_EQ(0, qeTest::RunXdotool("windowfocus --sync " + WindowId()));
            // xdotool's --sync waits for the X server, but GLFW learns of the focus when it
            // processes the event, so the state has to be polled for.
            ASSERT_TRUE(PollUntil([&] { return qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_FOCUSED) == 1; }));
        }

        // Reads a value from the context current on the calling thread. The result stays -1 if the
        // function is not found or GL rejects the name: a version would then read -1 * 10 - 1 =
        // -11 and fail even a minimum of 0.
        GLint GetInteger(GLenum name)
        {
            GetIntegervFn get_integer = (GetIntegervFn) qePlatform::GetProcAddress("glGetIntegerv");
            GLint value = -1;
            if (get_integer)
                get_integer(name, &value);
            return value;
        }

        // Null means there is nothing left for TearDown to delete.
        qePlatform::HWindow m_Window = 0;
        Events              m_Events;
        qeTest::XInputLock  m_InputLock;
    };
}

TEST_F(WindowTest, RecordGoesNewOpenedClosedDeleted)
{
    // Starts before the first query, so the check at the end of the test also covers the calls on
    // the unopened and the closed record.
    qeTest::LogCapture log;
    EXPECT_EQ(0u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_OPENED));
    EXPECT_EQ(0u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_AUX_CONTEXT));
    EXPECT_EQ(0u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_FOCUSED));

    // A title of its own lets the xdotool searches below find this window by name.
    qePlatform::WindowParams params = Params("qe lifecycle window");
    // Four samples and the high-DPI flag both differ from the defaults, so the states read below
    // must come from these parameters. The |= keeps the default focus-on-show flag.
    params.m_Samples = 4;
    params.m_Flags |= qePlatform::WINDOW_FLAG_HIGH_DPI;
    ASSERT_EQ(0, qePlatform::OpenWindow(m_Window, params));
    EXPECT_EQ(1u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_OPENED));
    EXPECT_EQ(1u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_AUX_CONTEXT));
    EXPECT_EQ(4u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_REQUESTED_SAMPLES));
    EXPECT_EQ(1u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_HIGH_DPI));
    EXPECT_EQ(320u, qePlatform::GetWindowWidth(m_Window));
    EXPECT_EQ(240u, qePlatform::GetWindowHeight(m_Window));
    EXPECT_NE(nullptr, qePlatform::GetNativeWindow(m_Window));
    EXPECT_NE(nullptr, qePlatform::GetNativeContext(m_Window));
    EXPECT_NE(nullptr, qePlatform::GetNativeDisplay(m_Window));
    EXPECT_EQ(1.0f, qePlatform::GetDisplayScaleFactor(m_Window));

    // A second open of an open window changes nothing.
    EXPECT_EQ(-2, qePlatform::OpenWindow(m_Window, Params()));
    EXPECT_EQ(320u, qePlatform::GetWindowWidth(m_Window));

    // Created hidden; shown on request.
    qePlatform::PollEvents(m_Window);
    // xdotool fails when a search matches nothing, and --onlyvisible leaves out unmapped windows.
    // A nonzero result therefore means the window is still hidden.
    EXPECT_NE(0, qeTest::RunXdotool("search --onlyvisible --name 'qe lifecycle window'"));
    m_InputLock.Acquire();   // shown, the window takes the focus
    qePlatform::ShowWindow(m_Window);
    // Mapping a window is asynchronous in X11, so the search is repeated until it succeeds.
    EXPECT_TRUE(PollUntil([] { return qeTest::RunXdotool("search --onlyvisible --name 'qe lifecycle window'") == 0; }));

    // A closed record reads as not open and hands nothing to GLFW any more.
    qePlatform::CloseWindow(m_Window);
    EXPECT_EQ(0u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_OPENED));
    EXPECT_EQ(0u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_AUX_CONTEXT));
    EXPECT_EQ(0u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_FOCUSED));
    EXPECT_EQ(0, qePlatform::GetKey(m_Window, 'A'));
    EXPECT_EQ(nullptr, qePlatform::GetNativeWindow(m_Window));
    EXPECT_EQ(nullptr, qePlatform::AcquireAuxContext(m_Window));
    qePlatform::PollEvents(m_Window);
    qePlatform::SetWindowSize(m_Window, 100, 100);
    qePlatform::ShowWindow(m_Window);
    // Without --onlyvisible the search would match a hidden window too, so finding nothing shows
    // that the window was destroyed and not just unmapped.
    EXPECT_NE(0, qeTest::RunXdotool("search --name 'qe lifecycle window'"));
    EXPECT_FALSE(log.Contains("GLFW Error"));
}

// A record can be opened once, so each case needs its own. The first round uses the one from
// SetUp; each round deletes its record and the next creates another.
TEST_F(WindowTest, OpenGLVersionHints)
{
    struct Case
    {
        uint8_t m_Hint;
        bool    m_Core;
        bool    m_Warns;
        bool    m_ExpectCore;
        int     m_MinVersion;   // major * 10 + minor
    };
    const Case cases[] = {
        { 32, true,  true,  true,  33 },   // unsupported hint: warning, 3.3 core
        { 33, true,  false, true,  33 },
        { 0,  true,  false, false, 0 },    // no version asked: the core hint is not applied
        { 0,  false, false, false, 0 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "hint " << (int) c.m_Hint << " core " << c.m_Core);
        if (!m_Window)
            m_Window = qePlatform::NewWindow();
        // A new capture for each round keeps the warning of the first case out of the checks of
        // the later ones.
        qeTest::LogCapture log;
        qePlatform::WindowParams params = Params();
        params.m_OpenGLVersionHint = c.m_Hint;
        params.m_OpenGLUseCoreProfileHint = c.m_Core;
        ASSERT_EQ(0, qePlatform::OpenWindow(m_Window, params));
        // Checks both directions: the warning must appear for hint 32 and must be absent for 33
        // and 0.
        EXPECT_EQ(c.m_Warns, log.Contains("WARNING:PLATFORM: OpenGL version hint 32 is not supported. Using default version (3.3)"));
        // Same encoding as the hint: version 3.3 gives 3 * 10 + 3 = 33. The comparison is a
        // minimum because a driver may return a newer compatible version than the one asked for.
        int version = GetInteger(GL_MAJOR_VERSION) * 10 + GetInteger(GL_MINOR_VERSION);
        EXPECT_GE(version, c.m_MinVersion);
        bool core = (GetInteger(GL_CONTEXT_PROFILE_MASK) & GL_CONTEXT_CORE_PROFILE_BIT) != 0;
        EXPECT_EQ(c.m_ExpectCore, core);
        qeTest::KeepGraphicsDriversLoaded();
        qePlatform::DeleteWindow(m_Window);
        // Makes the next round create a record and stops TearDown from deleting this one a second
        // time.
        m_Window = 0;
    }
}

TEST_F(WindowTest, StateNumbersFromTheFramebuffer)
{
    ASSERT_EQ(0, qePlatform::OpenWindow(m_Window, Params()));
    EXPECT_EQ(8u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_RED_BITS));
    EXPECT_EQ(8u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_GREEN_BITS));
    EXPECT_EQ(8u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_BLUE_BITS));
    // The framebuffer may come with more depth bits than requested, so this is a lower bound, not
    // an exact value.
    EXPECT_GE(qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_DEPTH_BITS), 16u);
    EXPECT_EQ(8u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_STENCIL_BITS));
    EXPECT_EQ(0u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_ICONIFIED));
    EXPECT_EQ(0u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_STEREO));
    EXPECT_EQ(1u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_REQUESTED_SAMPLES));

    // A number that names no state is an invalid GLFW attribute: logged, 0.
    qeTest::LogCapture log;
    // 4 lies in the gap between WINDOW_STATE_ICONIFIED (3) and WINDOW_STATE_RED_BITS (5); the cast
    // is needed to pass it.
    EXPECT_EQ(0u, qePlatform::GetWindowStateParam(m_Window, (qePlatform::WindowState) 4));
    EXPECT_TRUE(log.Contains("ERROR:PLATFORM: GLFW Error: "));
}

TEST_F(WindowTest, AuxiliaryContextSharesObjectsWithTheMainContext)
{
    ASSERT_EQ(0, qePlatform::OpenWindow(m_Window, Params()));
    // Under GLX, function addresses do not depend on the current context, so the worker thread can
    // use the pointers fetched here.
    GenTexturesFn gen_textures = (GenTexturesFn) qePlatform::GetProcAddress("glGenTextures");
    BindTextureFn bind_texture = (BindTextureFn) qePlatform::GetProcAddress("glBindTexture");
    IsTextureFn is_texture = (IsTextureFn) qePlatform::GetProcAddress("glIsTexture");
    DeleteTexturesFn delete_textures = (DeleteTexturesFn) qePlatform::GetProcAddress("glDeleteTextures");
    FinishFn finish = (FinishFn) qePlatform::GetProcAddress("glFinish");
    ASSERT_TRUE(gen_textures && bind_texture && is_texture && delete_textures && finish);

    // A texture made on the main thread is seen by a worker through the
    // auxiliary context, and one made there is seen here.
    GLuint main_texture = 0;
    gen_textures(1, &main_texture);
    // glGenTextures only reserves a name. glIsTexture answers false until the name is first bound,
    // so the worker's check depends on this bind.
    bind_texture(GL_TEXTURE_2D, main_texture);
    // Waits until the texture exists for GL before another context looks it up; the worker does
    // the same for its own texture.
    finish();

    // The worker writes these results and this thread reads them after join, so they need no lock.
    bool worker_sees_main = false;
    bool worker_acquired = false;
    GLuint worker_texture = 0;
    // A context can be current on one thread at a time. The worker takes the auxiliary one, and
    // the main context stays current here.
    std::thread worker([&] {
        worker_acquired = qePlatform::AcquireAuxContext(m_Window) != nullptr;
        if (!worker_acquired)
            return;
        worker_sees_main = is_texture(main_texture) == GL_TRUE;
        gen_textures(1, &worker_texture);
        bind_texture(GL_TEXTURE_2D, worker_texture);
        finish();
        // GLFW requires that a context is not current on another thread when its window is
        // destroyed, so the worker releases it before it ends.
        qePlatform::UnacquireAuxContext(m_Window);
    });
    worker.join();
    EXPECT_TRUE(worker_acquired);
    EXPECT_TRUE(worker_sees_main);
    EXPECT_EQ(GL_TRUE, is_texture(worker_texture));
    // Names are shared between the contexts, so the main one can delete both textures.
    delete_textures(1, &main_texture);
    delete_textures(1, &worker_texture);
}

TEST_F(WindowTest, WithoutOpenGLThereIsNoContext)
{
    qePlatform::WindowParams params = Params();
    params.m_GraphicsApi = qePlatform::PLATFORM_GRAPHICS_API_VULKAN;
    ASSERT_EQ(0, qePlatform::OpenWindow(m_Window, params));
    EXPECT_EQ(0u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_AUX_CONTEXT));
    EXPECT_EQ(nullptr, qePlatform::GetNativeContext(m_Window));
    EXPECT_EQ(nullptr, qePlatform::AcquireAuxContext(m_Window));
    // The colour bits belong to an OpenGL framebuffer; without one the answer is 0.
    EXPECT_EQ(0u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_RED_BITS));
}

// A refused graphics API leaves the record unopened, so the loop and the final open reuse one
// record without a CloseWindow between them.
TEST_F(WindowTest, UnsupportedGraphicsApisFail)
{
    for (qePlatform::WindowGraphicsApi api : { qePlatform::PLATFORM_GRAPHICS_API_NULL, qePlatform::PLATFORM_GRAPHICS_API_VENDOR })
    {
        qePlatform::WindowParams params = Params();
        params.m_GraphicsApi = api;
        EXPECT_EQ(-1, qePlatform::OpenWindow(m_Window, params));
        EXPECT_EQ(0u, qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_OPENED));
    }
    // The record can still be opened afterwards.
    EXPECT_EQ(0, qePlatform::OpenWindow(m_Window, Params()));
}

TEST_F(WindowTest, FullscreenCoversThePrimaryMonitor)
{
    qePlatform::WindowParams params = Params();
    params.m_Flags |= qePlatform::WINDOW_FLAG_FULLSCREEN;
    ASSERT_EQ(0, qePlatform::OpenWindow(m_Window, params));
    // The size of the test server's screen, not the 320x240 from Params(). These two numbers must
    // change with the test display.
    EXPECT_EQ(1280u, qePlatform::GetWindowWidth(m_Window));
    EXPECT_EQ(1024u, qePlatform::GetWindowHeight(m_Window));
}

TEST_F(WindowTest, ResizeAndCloseCallbacks)
{
    ASSERT_EQ(0, qePlatform::OpenWindow(m_Window, Params()));
    qePlatform::SetWindowSize(m_Window, 400, 300);
    // No PollEvents is needed before this check, because SetWindowSize calls the resize callback
    // itself.
    EXPECT_EQ(1, m_Events.m_ResizeCount);
    EXPECT_EQ(400u, m_Events.m_ResizeWidth);
    EXPECT_EQ(300u, m_Events.m_ResizeHeight);
    EXPECT_EQ(400u, qePlatform::GetWindowWidth(m_Window));

    qePlatform::SafeArea area;
    EXPECT_TRUE(qePlatform::GetSafeArea(m_Window, &area));
    EXPECT_EQ(400u, area.m_Width);
    EXPECT_EQ(300u, area.m_Height);
    EXPECT_EQ(0, area.m_InsetLeft);

    // The close callback answers TriggerCloseCallback.
    m_Events.m_CloseAnswer = false;
    EXPECT_FALSE(qePlatform::TriggerCloseCallback(m_Window));
    EXPECT_EQ(1, m_Events.m_CloseCount);
}

TEST_F(WindowTest, SignalsBecomeACloseRequestAtTheNextPoll)
{
    ASSERT_EQ(0, qePlatform::OpenWindow(m_Window, Params()));
    // raise returns after the handler has run, so the flag is already set on the next line.
    // Without the handler, SIGTERM's default action would end the test process.
    raise(SIGTERM);
    EXPECT_EQ(0, m_Events.m_CloseCount);   // the handler only sets a flag
    qePlatform::PollEvents(m_Window);
    EXPECT_EQ(1, m_Events.m_CloseCount);
    // TakeConsoleCloseRequest clears the flag when it answers true, so this poll finds no request
    // left.
    qePlatform::PollEvents(m_Window);
    EXPECT_EQ(1, m_Events.m_CloseCount);   // one request, one call

    raise(SIGINT);
    qePlatform::PollEvents(m_Window);
    EXPECT_EQ(2, m_Events.m_CloseCount);

    // Closing gives the signals back to their previous handlers.
    struct sigaction action;
    qePlatform::CloseWindow(m_Window);
    // A null new action makes sigaction read the current handler without changing it.
    sigaction(SIGTERM, 0, &action);
    // The restored handler is the one saved at registration; this expects the test process to have
    // had the default action until then.
    EXPECT_EQ(SIG_DFL, action.sa_handler);
}

TEST_F(WindowTest, FocusFromTheServerAndSimulatedIconify)
{
    ASSERT_EQ(0, qePlatform::OpenWindow(m_Window, Params()));
    EXPECT_FALSE(qePlatform::IsForegroundWindow(m_Window));
    ShowAndFocus();
    EXPECT_TRUE(qePlatform::IsForegroundWindow(m_Window));
    // ShowAndFocus waited for the state query; this checks that the focus callback was told as
    // well.
    EXPECT_TRUE(PollUntil([&] { return m_Events.m_Focused == 1; }));

    // Without a window manager iconify is never reported: the window layer's
    // own entry point drives the same path.
    qePlatform::SimulateIconifyEvent(m_Window, true);
    EXPECT_EQ(1, m_Events.m_IconifyCount);
    EXPECT_EQ(1u, m_Events.m_Iconified);
    qePlatform::SimulateFocusEvent(m_Window, false);
    EXPECT_EQ(0u, m_Events.m_Focused);
}

TEST_F(WindowTest, KeysMouseScrollAndCharactersFromTheServer)
{
    ASSERT_EQ(0, qePlatform::OpenWindow(m_Window, Params()));
    qePlatform::SetAddKeyboardCharCallback(m_Window, OnChar, &m_Events);
    ShowAndFocus();

    EXPECT_EQ(0, qePlatform::GetKey(m_Window, 349));   // above the last window key: not asked
    EXPECT_EQ(0, qePlatform::GetKey(m_Window, -1));

    ASSERT_EQ(0, qeTest::RunXdotool("keydown --window " + WindowId() + " a"));
    // Letter keys are numbered by their capital letter whatever the shift state, while the
    // character callback receives the typed lowercase "a".
    EXPECT_TRUE(PollUntil([&] { return qePlatform::GetKey(m_Window, 'A') == 1; }));
    ASSERT_EQ(0, qeTest::RunXdotool("keyup --window " + WindowId() + " a"));
    // The first read after a release may still give 1, because a release since the last read is
    // reported once more as down. Polling gets past that read.
    EXPECT_TRUE(PollUntil([&] { return qePlatform::GetKey(m_Window, 'A') == 0; }));
    EXPECT_TRUE(PollUntil([&] { return !m_Events.m_Chars.empty(); }));
    EXPECT_EQ(U"a", m_Events.m_Chars);

    // The pointer, in framebuffer pixels.
    ASSERT_EQ(0, qeTest::RunXdotool("mousemove --window " + WindowId() + " 40 30"));
    // Starts outside the window; the condition below rewrites both values on each poll.
    int32_t x = -1, y = -1;
    EXPECT_TRUE(PollUntil([&] { qePlatform::GetMousePosition(m_Window, &x, &y); return x == 40 && y == 30; }));

    // Wheel notches accumulate (button 4 up, 5 down).
    ASSERT_EQ(0, qeTest::RunXdotool("click --window " + WindowId() + " --repeat 2 4"));
    EXPECT_TRUE(PollUntil([&] { return qePlatform::GetMouseWheel(m_Window) == 2; }));
    ASSERT_EQ(0, qeTest::RunXdotool("click --window " + WindowId() + " 5"));
    // Reading does not reset the total: two notches up and one down leave 2 - 1 = 1.
    EXPECT_TRUE(PollUntil([&] { return qePlatform::GetMouseWheel(m_Window) == 1; }));

    ASSERT_EQ(0, qeTest::RunXdotool("mousedown --window " + WindowId() + " 1"));
    // X11 numbers the left button 1, GLFW numbers it 0.
    EXPECT_TRUE(PollUntil([&] { return qePlatform::GetMouseButton(m_Window, 0) == 1; }));
    ASSERT_EQ(0, qeTest::RunXdotool("mouseup --window " + WindowId() + " 1"));
    EXPECT_TRUE(PollUntil([&] { return qePlatform::GetMouseButton(m_Window, 0) == 0; }));
}

// The cursor is set through DEVICE_STATE_CURSOR and read through DEVICE_STATE_CURSOR_LOCK, which
// has the opposite sense: switching the cursor off makes the lock read true.
TEST_F(WindowTest, CursorStates)
{
    ASSERT_EQ(0, qePlatform::OpenWindow(m_Window, Params()));
    EXPECT_FALSE(qePlatform::GetDeviceState(m_Window, qePlatform::DEVICE_STATE_CURSOR_LOCK));
    qePlatform::SetDeviceState(m_Window, qePlatform::DEVICE_STATE_CURSOR, false);
    EXPECT_TRUE(qePlatform::GetDeviceState(m_Window, qePlatform::DEVICE_STATE_CURSOR_LOCK));
    qePlatform::SetDeviceState(m_Window, qePlatform::DEVICE_STATE_CURSOR, true);
    EXPECT_FALSE(qePlatform::GetDeviceState(m_Window, qePlatform::DEVICE_STATE_CURSOR_LOCK));
}

TEST_F(WindowTest, JoystickQueriesRefuseOutOfRangeIds)
{
    ASSERT_EQ(0, qePlatform::OpenWindow(m_Window, Params()));
    float axes[4];
    uint8_t buttons[4];
    // -1 and 16 are the nearest ids on either side of the valid range; 1000 is far outside it.
    for (int32_t id : { -1, 16, 1000 })
    {
        SCOPED_TRACE(id);
        // Captured anew for each id, so the message must come from this round's queries.
        qeTest::LogCapture log;
        EXPECT_FALSE(qePlatform::GetDeviceState(m_Window, qePlatform::DEVICE_STATE_JOYSTICK_PRESENT, id));
        EXPECT_EQ(nullptr, qePlatform::GetJoystickDeviceName(m_Window, id));
        EXPECT_EQ(0u, qePlatform::GetJoystickAxes(m_Window, id, axes, 4));
        EXPECT_EQ(0u, qePlatform::GetJoystickButtons(m_Window, id, buttons, 4));
        EXPECT_TRUE(log.Contains("ERROR:PLATFORM: Joystick id " + std::to_string(id) + " is out of range (0 to 15)"));
    }
    // No joystick is plugged into the test machine.
    EXPECT_FALSE(qePlatform::GetDeviceState(m_Window, qePlatform::DEVICE_STATE_JOYSTICK_PRESENT, 0));
    EXPECT_EQ(nullptr, qePlatform::GetJoystickGUID(m_Window, 0));
}

// A test's joystick source answers every joystick query in GLFW's place,
// and simulated joystick events reach the gamepad event callback.
TEST_F(WindowTest, AJoystickSourceStandsInForGLFW)
{
    ASSERT_EQ(0, qePlatform::OpenWindow(m_Window, Params()));
    // Declared outside the inner block because the callback keeps its address until it is cleared
    // at the end. The initial id -1 is not a valid joystick id.
    struct Seen { int32_t m_Id = -1; qePlatform::GamepadEvent m_Event = qePlatform::GAMEPAD_EVENT_UNSUPPORTED; int m_Count = 0; } seen;
    // A lambda without captures converts to the plain function pointer the callback needs, so its
    // state travels through user_data.
    qePlatform::SetGamepadEventCallback(m_Window, [](void* user_data, int32_t id, qePlatform::GamepadEvent event) {
        Seen* s = (Seen*) user_data;
        s->m_Id = id;
        s->m_Event = event;
        ++s->m_Count;
    }, &seen);
    {
        qeTest::FakeJoysticks joysticks;
        // Joystick 2 gets six axes, one hat and three buttons, the counts expected from the
        // queries below.
        qeTest::FakeJoystick& pad = joysticks.Plug(2, "Pad", "0300000011220000334400000a000000", 6, 1, 3);
        pad.m_Axes[5] = 0.5f;
        pad.m_Buttons[1] = 1;
        pad.m_Hats[0] = 4;
        EXPECT_TRUE(qePlatform::GetDeviceState(m_Window, qePlatform::DEVICE_STATE_JOYSTICK_PRESENT, 2));
        EXPECT_FALSE(qePlatform::GetDeviceState(m_Window, qePlatform::DEVICE_STATE_JOYSTICK_PRESENT, 3));
        EXPECT_STREQ("Pad", qePlatform::GetJoystickDeviceName(m_Window, 2));
        EXPECT_STREQ("0300000011220000334400000a000000", qePlatform::GetJoystickGUID(m_Window, 2));
        float axes[8];
        uint8_t hats[4], buttons[8];
        // The capacity limits the result: with room for 4 of the 6 axes the count is 4, and with
        // room for 8 it is 6. Only the second call fills axes[5].
        EXPECT_EQ(4u, qePlatform::GetJoystickAxes(m_Window, 2, axes, 4));
        EXPECT_EQ(6u, qePlatform::GetJoystickAxes(m_Window, 2, axes, 8));
        EXPECT_EQ(0.5f, axes[5]);
        EXPECT_EQ(1u, qePlatform::GetJoystickHats(m_Window, 2, hats, 4));
        EXPECT_EQ(4, hats[0]);
        EXPECT_EQ(3u, qePlatform::GetJoystickButtons(m_Window, 2, buttons, 8));
        EXPECT_EQ(1, buttons[1]);

        joysticks.Connect(m_Window, 2);
        EXPECT_EQ(2, seen.m_Id);
        EXPECT_EQ(qePlatform::GAMEPAD_EVENT_CONNECTED, seen.m_Event);
        joysticks.Unplug(m_Window, 2);
        EXPECT_EQ(qePlatform::GAMEPAD_EVENT_DISCONNECTED, seen.m_Event);
        EXPECT_FALSE(qePlatform::GetDeviceState(m_Window, qePlatform::DEVICE_STATE_JOYSTICK_PRESENT, 2));
        qeTest::LogCapture log;
        qePlatform::SimulateGamepadEvent(m_Window, 16, qePlatform::GAMEPAD_EVENT_CONNECTED);
        // Still the one connect and the one disconnect: id 16 is refused before it reaches the
        // callback.
        EXPECT_EQ(2, seen.m_Count);
        EXPECT_TRUE(log.Contains("ERROR:PLATFORM: Joystick id 16 is out of range (0 to 15)"));
    }
    // Without the source: GLFW's joysticks again, of which there are none here.
    EXPECT_EQ(nullptr, qePlatform::GetJoystickDeviceName(m_Window, 2));
    // The gamepad callback is process-wide and holds the address of the local seen, so it must be
    // cleared before the test returns.
    qePlatform::SetGamepadEventCallback(m_Window, nullptr, nullptr);
}

TEST(WindowPlatform, XInputGUIDs)
{
    // The GUID must have exactly 32 characters and start with the prefix. The next three lines
    // break one condition each: the length, the prefix, and the null check that comes before
    // strlen.
    EXPECT_TRUE(qePlatform::IsXInputGUID("78696e707574010000000000000000ff"));
    EXPECT_FALSE(qePlatform::IsXInputGUID("78696e70757401000000000000000"));
    EXPECT_FALSE(qePlatform::IsXInputGUID("030000005e0400008e02000000000000"));
    EXPECT_FALSE(qePlatform::IsXInputGUID(nullptr));
    EXPECT_EQ(nullptr, qePlatform::GetXInputGUID(nullptr, 0, "78696e707574010000000000000000ff"));
}

// Stands outside the fixture because its SetUp needs a working display, while this test needs
// NewWindow to fail.
TEST(WindowPlatform, WithoutADisplayCreationFailsWithAClearError)
{
    const char* previous = getenv("DISPLAY");
    // Copied because setenv may invalidate the text getenv returned. Afterwards previous serves
    // only as a null test, which tells an unset variable from an empty one.
    std::string saved = previous ? previous : "";
    setenv("DISPLAY", ":bogus", 1);
    qeTest::LogCapture log;
    qePlatform::HWindow window = qePlatform::NewWindow();
    EXPECT_EQ(nullptr, window);
    // GLFW's own error names the cause; the next line is the window layer's report that
    // initialisation failed.
    EXPECT_TRUE(log.Contains("ERROR:PLATFORM: GLFW Error: X11: Failed to open display :bogus"));
    EXPECT_TRUE(log.Contains("ERROR:PLATFORM: Could not initialize glfw."));
    if (window)
        qePlatform::DeleteWindow(window);
    // The environment belongs to the whole process, so later tests need the original display back.
    // A variable that was unset is removed again, not left empty.
    if (previous)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
}
