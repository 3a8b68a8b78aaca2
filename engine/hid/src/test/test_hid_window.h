#pragma once
// Shared by the HID tests over a real window (Xvfb under scripts/test.sh): the
// window, a HID context on it, and a record of the gamepad connectivity
// callbacks.
#include <gtest/gtest.h>

#include <vector>

#include <qesdk/hid/hid.h>
#include <qesdk/platform/window.h>
#include <qetest/display.h>

namespace qeHIDTest
{
    // The slots the connectivity callback was told about, in order; it
    // answers m_Accept.
    struct Connectivity
    {
        bool                  m_Accept = true;
        std::vector<uint32_t> m_Slots;
        std::vector<bool>     m_Connected;
    };

    inline bool OnConnectivity(uint32_t slot, bool connected, void* user_data)
    {
        Connectivity* c = (Connectivity*) user_data;
        c->m_Slots.push_back(slot);
        c->m_Connected.push_back(connected);
        return c->m_Accept;
    }

    // Opens a window (skips without an X display); NewContext makes the HID
    // context on it, torn down with the test.
    class HIDWindowTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            QE_REQUIRE_DISPLAY();
            m_Window = qePlatform::NewWindow();
            ASSERT_NE(m_Window, nullptr);
            qePlatform::WindowParams params;
            params.m_Title = "qe hid test";
            params.m_Width = 200;
            params.m_Height = 150;
            ASSERT_EQ(0, qePlatform::OpenWindow(m_Window, params));
        }

        void TearDown() override
        {
            DeleteContext();
            qeTest::KeepGraphicsDriversLoaded();
            if (m_Window)
                qePlatform::DeleteWindow(m_Window);
        }

        // Replaces the context by a new one on the window, initialised.
        void NewContext(const qeHID::NewContextParams& params = qeHID::NewContextParams())
        {
            DeleteContext();
            m_Context = qeHID::NewContext(params);
            qeHID::SetWindow(m_Context, m_Window);
            qeHID::SetGamepadConnectivityCallback(m_Context, OnConnectivity, &m_Connectivity);
            ASSERT_TRUE(qeHID::Init(m_Context));
        }

        void DeleteContext()
        {
            if (!m_Context)
                return;
            qeHID::Final(m_Context);
            qeHID::DeleteContext(m_Context);
            m_Context = 0;
        }

        qePlatform::HWindow m_Window = 0;
        qeHID::Context*     m_Context = 0;
        Connectivity        m_Connectivity;
    };
}
