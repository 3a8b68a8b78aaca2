// The whole input road on a real X server (Xvfb under the test script): a key
// sent to an open window with xdotool reaches the HID packets and the bound
// action, which reports pressed and then repeated after the repeat delay.
#include "test_input_window_helpers.h"

#include <unistd.h>

#include <qesdk/ylib/ylib.h>

namespace qeInputTest
{
    using namespace qeInput;

    class InputWindow : public WindowInputTest
    {
    protected:
        qeTest::XInputLock m_InputLock;   // focus and keys belong to the whole X server

        void SetUp() override
        {
            QE_REQUIRE_DISPLAY();
            m_InputLock.Acquire();
            qePlatform::WindowParams params;
            params.m_GraphicsApi = qePlatform::PLATFORM_GRAPHICS_API_OPENGL;
            params.m_Title = "qe input test";
            params.m_Width = 320;
            params.m_Height = 240;
            ASSERT_NO_FATAL_FAILURE(OpenWindow(params));
            WireContexts();
            InitHid();
        }

        std::string WindowId()
        {
            return std::to_string((unsigned long)(uintptr_t)qePlatform::GetNativeWindow(m_Window));
        }

        // One engine frame's input part with a fixed step.
        Reported Frame(float dt)
        {
            qeHID::Update(m_Hid);
            FlushGamepadConnectivity(m_Context);
            UpdateBinding(m_Binding, dt);
            Reported reported;
            ForEachActive(m_Binding, CollectAction, &reported);
            return reported;
        }
    };

    TEST_F(InputWindow, KeyFromTheServerIsPressedThenRepeated)
    {
        std::string bytes = EncodeBinding("key_trigger { input: KEY_SPACE action: \"jump\" } "
                                          "text_trigger { input: TEXT action: \"type\" }");
        qeInputYDF::InputBinding* ddf = 0;
        ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(bytes.data(), (uint32_t)bytes.size(), &ddf));
        m_Binding = NewBinding(m_Context);
        SetBinding(m_Binding, ddf);
        qeYDF::FreeMessage(ddf);

        // No window manager gives the window the focus: ask for it.
        qePlatform::ShowWindow(m_Window);
        ASSERT_EQ(0, qeTest::RunXdotool("windowfocus --sync " + WindowId()));
        const float dt = 1.0f / 64.0f;
        bool focused = false;
        for (int i = 0; i < 200 && !focused; ++i)
        {
            Frame(dt);
            focused = qePlatform::GetWindowStateParam(m_Window, qePlatform::WINDOW_STATE_FOCUSED) == 1;
            if (!focused)
                usleep(10000);
        }
        ASSERT_TRUE(focused);
        EXPECT_EQ(0u, Frame(dt).count(Id("jump")));

        ASSERT_EQ(0, qeTest::RunXdotool("keydown --window " + WindowId() + " space"));
        // Real time passes until the server's event arrives; frame time is
        // the fixed step from then on.
        int press_frame = -1;
        std::string typed;
        for (int i = 0; i < 400 && press_frame < 0; ++i)
        {
            Reported reported = Frame(dt);
            const Action& jump = reported[Id("jump")];
            if (reported.count(Id("type")))
                typed.append(reported[Id("type")].m_Text, reported[Id("type")].m_Count);
            if (jump.Pressed())
            {
                EXPECT_FALSE(jump.Repeated());
                press_frame = i;
            }
            else
            {
                usleep(5000);
            }
        }
        ASSERT_GE(press_frame, 0) << "the key never reached the binding";

        // Held: the first repeat 0.5 s of frame steps after the press, then every 0.2 s.
        std::vector<int> repeats;
        for (int frame = 1; frame <= 50; ++frame)
        {
            Reported reported = Frame(dt);
            const Action& jump = reported[Id("jump")];
            EXPECT_EQ(1.0f, jump.m_Value) << frame;
            EXPECT_FALSE(jump.Pressed()) << frame;
            if (jump.Repeated())
                repeats.push_back(frame);
            if (reported.count(Id("type")))
                typed.append(reported[Id("type")].m_Text, reported[Id("type")].m_Count);
        }
        EXPECT_EQ((std::vector<int>{32, 45}), repeats);

        ASSERT_EQ(0, qeTest::RunXdotool("keyup --window " + WindowId() + " space"));
        bool released = false;
        for (int i = 0; i < 400 && !released; ++i)
        {
            Reported reported = Frame(dt);
            released = reported[Id("jump")].Released();
            if (reported.count(Id("type")))
                typed.append(reported[Id("type")].m_Text, reported[Id("type")].m_Count);
            if (!released)
                usleep(5000);
        }
        EXPECT_TRUE(released);
        // The character arrived as text too, once: the test servers have no
        // key auto-repeat (scripts/xvfb.sh), so the time the key was held
        // down does not matter.
        EXPECT_EQ(" ", typed);
    }
}
