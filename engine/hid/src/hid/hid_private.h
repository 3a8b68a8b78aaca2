#pragma once
// What the HID layer keeps beside the public context: the installed gamepad
// drivers (a slot's m_Driver is a position in this list).
#include <qesdk/hid/hid.h>
#include <qesdk/ylib/array.h>

namespace qeHID
{
    struct NativeContextUserData
    {
        qeArray<GamepadDriver*> m_GamepadDrivers;   // installation order
    };

    void InstallGamepadDrivers(Context* context);  // frees every slot, installs the platform's drivers

    // The joystick driver over the window layer (one instance at a time;
    // its Finalize frees it).
    GamepadDriver* CreateGLFWGamepadDriver(Context* context);
}
