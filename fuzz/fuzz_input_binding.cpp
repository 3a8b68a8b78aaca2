// Binding files over arbitrary bytes: the "input_bindingc" create and
// recreate callbacks, then a few binding updates with every key, button and
// the wheel moving, so whatever the loader accepts is also built and run.
#include <stdint.h>
#include <string.h>

#include <qesdk/hid/hid.h>
#include <qesdk/input/input.h>
#include <qesdk/resource/resource.h>

#include "fuzz_resource.h"
#include "quiet_log.h"

// Both contexts live for the whole process; only the binding is made anew for each input, so
// device state carries over between runs.
static qeHID::Context*   g_Hid = 0;
static qeInput::HContext g_Input = 0;
static volatile uint32_t g_Sink;   // keeps the reported actions' reads alive

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qeFuzz::SilenceLog();
    qeHID::NewContextParams hid_params;
    g_Hid = qeHID::NewContext(hid_params);
    qeHID::SetKeyboardConnected(qeHID::GetKeyboard(g_Hid, 0), true);
    qeHID::SetMouseConnected(qeHID::GetMouse(g_Hid, 0), true);
    qeHID::SetTouchDeviceConnected(qeHID::GetTouchDevice(g_Hid, 0), true);
    qeInput::NewContextParams params;
    params.m_HidContext = g_Hid;
    g_Input = qeInput::NewContext(params);
    // Needs g_Input as its user data, so it is set only after the input context exists.
    qeHID::SetGamepadConnectivityCallback(g_Hid, qeInput::GamepadConnectivityCallback, g_Input);
    return 0;
}

// user_data points at the caller's running total.
static void CountAction(uint64_t, qeInput::Action* action, void* user_data)
{
    *(uint32_t*)user_data += (uint32_t)action->m_Count;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    qeResource::ResourceDescriptor descriptor;
    memset(&descriptor, 0, sizeof(descriptor));
    qeResource::CreateParams create =
        qeFuzz::FileParams<qeResource::CreateParams>("/fuzz.input_bindingc", data, size, &descriptor);
    create.m_Context = g_Input;
    if (qeInput::ResInputBindingCreate(&create) != qeResource::RESULT_OK)
        return 0;
    // The handle is read before the reload and used after it, so the reload has to keep the same
    // binding object.
    qeInput::HBinding binding = (qeInput::HBinding)descriptor.m_Resource;

    // Half of the input again as a reload of the live binding.
    qeResource::RecreateParams recreate =
        qeFuzz::FileParams<qeResource::RecreateParams>(create.m_Filename, data, size / 2, &descriptor);
    recreate.m_Context = g_Input;
    // The result is ignored: half a file often fails to decode, and the frames then run on
    // whatever binding the reload left.
    qeInput::ResInputBindingRecreate(&recreate);

    qeHID::KeyboardState& keys = g_Hid->m_Keyboards[0].m_State;
    qeHID::MouseState& mouse = g_Hid->m_Mice[0].m_State;
    uint32_t total = 0;
    for (int frame = 0; frame < 4; ++frame)
    {
        // Down in frames 0 and 2, up in 1 and 3, so each press is followed by a release.
        bool down = (frame & 1) == 0;
        for (uint32_t code = 32; code < 352; ++code)
            qeHID::SetKey(&keys, code, down);
        mouse.m_Buttons = down ? 0xFFFFFFFFu : 0;
        // Adds 3, then takes 3 away, so four frames bring the wheel back to where it started.
        mouse.m_Wheel += down ? 3 : -3;
        // Goes from (0, 0) to (21, -15), so the pointer moves between frames and also takes
        // negative coordinates.
        qeHID::SetMousePosition(&mouse, frame * 7, -frame * 5);
        qeHID::AddKeyboardChar(g_Hid, 'a' + frame);
        qeHID::SetMarkedText(g_Hid, down ? "ab" : "");
        qeHID::TouchDevice* touch = qeHID::GetTouchDevice(g_Hid, 0);
        // Clearing first leaves one touch per frame; its phase value runs from 0 to 3.
        qeHID::ClearTouches(touch);
        qeHID::AddTouch(touch, frame, frame, (uint32_t)frame, (qeHID::Phase)(frame % 5));
        // Each frame uses another gamepad: 0 and 2 are connected, 1 and 3 disconnected. The flush
        // comes before UpdateBinding so that the update works with this frame's change.
        qeHID::SetGamepadConnectivity(g_Hid, qeHID::GetGamepad(g_Hid, (uint8_t)frame), down);
        qeInput::FlushGamepadConnectivity(g_Input);
        qeInput::UpdateBinding(binding, 1.0f / 60.0f);
        qeInput::ForEachActive(binding, CountAction, &total);
    }

    qeResource::DestroyParams destroy = qeFuzz::DescriptorDestroyParams(&descriptor);
    destroy.m_Context = g_Input;
    qeInput::ResInputBindingDestroy(&destroy);
    g_Sink = total;
    return 0;
}
