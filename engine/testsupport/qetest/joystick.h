#pragma once
// Joysticks of the test's own for the window layer: no gamepad is plugged
// into a build machine, so tests stand these in for GLFW's joysticks
// (qePlatform::SetJoystickSource) and announce plugging with
// qePlatform::SimulateGamepadEvent. One set is live at a time; it removes
// itself when destroyed.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <qesdk/platform/window.h>

namespace qeTest
{
    struct FakeJoystick
    {
        bool                 m_Present = false;
        bool                 m_HasName = true;
        std::string          m_Name;
        std::string          m_GUID;        // text form; empty: none
        std::vector<float>   m_Axes;
        std::vector<uint8_t> m_Hats;
        std::vector<uint8_t> m_Buttons;     // GLFW order: the regular buttons, then four per hat
    };

    class FakeJoysticks
    {
    public:
        static const int32_t COUNT = 16;
        FakeJoystick m_Joysticks[COUNT];

        FakeJoysticks()
        {
            m_Source.m_IsPresent  = [](void* user_data, int32_t id) { return Get(user_data, id).m_Present; };
            m_Source.m_GetName    = [](void* user_data, int32_t id) -> const char* {
                const FakeJoystick& j = Get(user_data, id);
                return j.m_Present && j.m_HasName ? j.m_Name.c_str() : nullptr;
            };
            m_Source.m_GetGUID    = [](void* user_data, int32_t id) -> const char* {
                const FakeJoystick& j = Get(user_data, id);
                return j.m_Present && !j.m_GUID.empty() ? j.m_GUID.c_str() : nullptr;
            };
            m_Source.m_GetAxes    = [](void* user_data, int32_t id, float* out, uint32_t capacity) {
                return Copy(Get(user_data, id).m_Axes, out, capacity);
            };
            m_Source.m_GetHats    = [](void* user_data, int32_t id, uint8_t* out, uint32_t capacity) {
                return Copy(Get(user_data, id).m_Hats, out, capacity);
            };
            m_Source.m_GetButtons = [](void* user_data, int32_t id, uint8_t* out, uint32_t capacity) {
                return Copy(Get(user_data, id).m_Buttons, out, capacity);
            };
            m_Source.m_UserData = this;
            qePlatform::SetJoystickSource(&m_Source);
        }

        ~FakeJoysticks() { qePlatform::SetJoystickSource(nullptr); }

        // Makes joystick id present with the given name, GUID text and counts
        // (all inputs at rest); the caller announces it with Connect.
        FakeJoystick& Plug(int32_t id, const std::string& name, const std::string& guid, uint32_t axes, uint32_t hats,
                           uint32_t buttons)
        {
            FakeJoystick& j = m_Joysticks[id];
            j = FakeJoystick();
            j.m_Present = true;
            j.m_Name = name;
            j.m_GUID = guid;
            j.m_Axes.assign(axes, 0.0f);
            j.m_Hats.assign(hats, 0);
            j.m_Buttons.assign(buttons, 0);
            return j;
        }

        // GLFW's connection and disconnection events.
        void Connect(qePlatform::HWindow window, int32_t id)
        {
            qePlatform::SimulateGamepadEvent(window, id, qePlatform::GAMEPAD_EVENT_CONNECTED);
        }
        void Unplug(qePlatform::HWindow window, int32_t id)
        {
            m_Joysticks[id].m_Present = false;
            qePlatform::SimulateGamepadEvent(window, id, qePlatform::GAMEPAD_EVENT_DISCONNECTED);
        }

    private:
        qePlatform::JoystickSource m_Source;

        static const FakeJoystick& Get(void* user_data, int32_t id)
        {
            return ((FakeJoysticks*) user_data)->m_Joysticks[id];
        }

        template <typename T>
        static uint32_t Copy(const std::vector<T>& values, T* out, uint32_t capacity)
        {
            uint32_t n = (uint32_t) values.size() < capacity ? (uint32_t) values.size() : capacity;
            if (n)
                memcpy(out, values.data(), n * sizeof(T));
            return n;
        }
    };
}
