#pragma once
// Fixtures of the input tests: binding files encoded from protobuf text by
// protoc (path and schema folder given by the build), a HID context without
// a window whose packets the tests write directly, and a capture of the log
// lines a call prints.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <map>
#include <string>
#include <gtest/gtest.h>

#include <qesdk/hid/hid.h>
#include <qesdk/input/input.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ylib.h>
#include <qetest/protoc.h>

#include "input/input_private.h"
#include "input_ydf.h"

namespace qeInputTest
{
    inline std::string TempPath(const char* tag)
    {
        return qeTest::TempFilePath(std::string("input_test_") + tag);
    }

    using qeTest::ReadFile;

    // Wire bytes of an input schema message (e.g. "input.input_binding") written as protobuf text.
    inline std::string EncodeMessage(const char* type, const std::string& text)
    {
        return qeTest::EncodeProtoText(QE_INPUT_PROTO_DIR, "input_ydf.proto", type, text);
    }

    // Wire bytes of an input_binding written as protobuf text.
    inline std::string EncodeBinding(const std::string& text)
    {
        return EncodeMessage("input.input_binding", text);
    }

    // Replaces *binding by a binding of the context made from protobuf text.
    inline void Rebind(qeInput::HContext context, qeInput::HBinding* binding, const std::string& text)
    {
        std::string bytes = EncodeBinding(text);
        qeInputYDF::InputBinding* ddf = 0;
        ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(bytes.data(), (uint32_t)bytes.size(), &ddf));
        qeInput::DeleteBinding(*binding);
        *binding = qeInput::NewBinding(context);
        qeInput::SetBinding(*binding, ddf);
        qeYDF::FreeMessage(ddf);
    }

    // A gamepad map file ("gamepadsc") written as protobuf text, loaded; free it with qeYDF::FreeMessage.
    inline qeInputYDF::GamepadMapsRuntime* LoadGamepadMaps(const std::string& text)
    {
        std::string bytes = EncodeMessage("input.gamepad_maps_runtime", text);
        qeInputYDF::GamepadMapsRuntime* ddf = 0;
        EXPECT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(bytes.data(), (uint32_t)bytes.size(), &ddf));
        return ddf;
    }

    // Registers the gamepad maps written as protobuf text with the context.
    inline void RegisterGamepadMaps(qeInput::HContext context, const std::string& text)
    {
        qeInputYDF::GamepadMapsRuntime* ddf = LoadGamepadMaps(text);
        ASSERT_TRUE(ddf != 0);
        qeInput::RegisterGamepads(context, ddf);
        qeYDF::FreeMessage(ddf);
    }

    // Collects the lines logged between construction and Text().
    struct LogCapture
    {
        std::string m_Path;
        LogCapture() : m_Path(TempPath("log")) { qeLog::OpenLogFile(m_Path.c_str()); }
        ~LogCapture() { qeLog::CloseLogFile(); unlink(m_Path.c_str()); }
        std::string Text() { qeLog::CloseLogFile(); return ReadFile(m_Path); }
    };

    inline uint64_t Id(const char* action)
    {
        return qeHashString64(action);
    }

    // What ForEachActive reported in one frame, by action id.
    typedef std::map<uint64_t, qeInput::Action> Reported;

    inline void CollectAction(uint64_t id, qeInput::Action* action, void* user_data)
    {
        Reported* reported = (Reported*)user_data;
        EXPECT_EQ(0u, reported->count(id)) << "action reported twice";
        (*reported)[id] = *action;
    }

    // A HID context without a window (keyboard and mouse marked connected as
    // the HID update would), an input context over it, and one binding.
    class InputFixture : public testing::Test
    {
    protected:
        qeHID::Context*   m_Hid = 0;
        qeInput::HContext m_Context = 0;
        qeInput::HBinding m_Binding = 0;
        bool              m_DebugFlag = true;

        void SetUp() override
        {
            // Log lines go to the tests' captures only, not to the console.
            m_DebugFlag = qeYlib::GetDebugFlag();
            qeYlib::SetDebugFlag(false);
            qeHID::NewContextParams hid_params;
            m_Hid = qeHID::NewContext(hid_params);
            ASSERT_TRUE(m_Hid != 0);
            qeHID::SetKeyboardConnected(qeHID::GetKeyboard(m_Hid, 0), true);
            qeHID::SetMouseConnected(qeHID::GetMouse(m_Hid, 0), true);
            m_Context = NewInputContext(0.5f, 0.2f);
        }

        void TearDown() override
        {
            qeInput::DeleteBinding(m_Binding);
            qeInput::DeleteContext(m_Context);
            qeHID::DeleteContext(m_Hid);
            qeYlib::SetDebugFlag(m_DebugFlag);
        }

        qeInput::HContext NewInputContext(float delay, float interval)
        {
            qeInput::NewContextParams params;
            params.m_HidContext = m_Hid;
            params.m_RepeatDelay = delay;
            params.m_RepeatInterval = interval;
            qeInput::HContext context = qeInput::NewContext(params);
            qeHID::SetGamepadConnectivityCallback(m_Hid, qeInput::GamepadConnectivityCallback, context);
            return context;
        }

        // Replaces the fixture's binding by one made from protobuf text.
        void Bind(const std::string& text) { Rebind(m_Context, &m_Binding, text); }

        qeHID::KeyboardState& Keys() { return m_Hid->m_Keyboards[0].m_State; }
        qeHID::MouseState&    Mouse() { return m_Hid->m_Mice[0].m_State; }

        const qeInput::Action* Get(const char* action) { return qeInput::GetAction(m_Binding, Id(action)); }

    public:
        // One frame: the binding update, then what is active.
        Reported Frame(float dt)
        {
            qeInput::FlushGamepadConnectivity(m_Context);
            qeInput::UpdateBinding(m_Binding, dt);
            Reported reported;
            qeInput::ForEachActive(m_Binding, CollectAction, &reported);
            return reported;
        }
    };
}
