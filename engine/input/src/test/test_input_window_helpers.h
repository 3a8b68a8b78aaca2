#pragma once
// Shared by the input tests on a real window (Xvfb under the test script):
// the window, and the HID and input contexts wired to it as the engine does.
#include "test_input_helpers.h"

#include <qesdk/platform/window.h>
#include <qetest/display.h>

namespace qeInputTest
{
    class WindowInputTest : public testing::Test
    {
    protected:
        qePlatform::HWindow m_Window = 0;
        qeHID::Context*     m_Hid = 0;
        qeInput::HContext   m_Context = 0;
        qeInput::HBinding   m_Binding = 0;
        bool                m_HidInitialized = false;

        void OpenWindow(const qePlatform::WindowParams& params)
        {
            m_Window = qePlatform::NewWindow();
            ASSERT_TRUE(m_Window != 0);
            ASSERT_EQ(0, qePlatform::OpenWindow(m_Window, params));
        }

        // As the engine wires it: HID context, input context, connectivity,
        // window. InitHid then starts the native HID part.
        void WireContexts()
        {
            m_Hid = qeHID::NewContext(qeHID::NewContextParams());
            qeInput::NewContextParams input_params;
            input_params.m_HidContext = m_Hid;
            m_Context = qeInput::NewContext(input_params);
            qeHID::SetGamepadConnectivityCallback(m_Hid, qeInput::GamepadConnectivityCallback, m_Context);
            qeHID::SetWindow(m_Hid, m_Window);
        }

        void InitHid()
        {
            ASSERT_TRUE(qeHID::Init(m_Hid));
            m_HidInitialized = true;
        }

        // Replaces the binding by one made from protobuf text.
        void Bind(const std::string& text) { Rebind(m_Context, &m_Binding, text); }

        void DeleteContexts()
        {
            qeInput::DeleteBinding(m_Binding);
            m_Binding = 0;
            if (m_HidInitialized)
                qeHID::Final(m_Hid);
            m_HidInitialized = false;
            qeInput::DeleteContext(m_Context);
            m_Context = 0;
            qeHID::DeleteContext(m_Hid);
            m_Hid = 0;
        }

        void CloseWindow()
        {
            if (m_Window)
            {
                qeTest::KeepGraphicsDriversLoaded();
                qePlatform::CloseWindow(m_Window);
                qePlatform::DeleteWindow(m_Window);
                m_Window = 0;
            }
        }

        void TearDown() override
        {
            DeleteContexts();
            CloseWindow();
        }
    };
}
