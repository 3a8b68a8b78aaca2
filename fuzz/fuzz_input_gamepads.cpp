// Gamepad map files over arbitrary bytes: the "gamepadsc" create callback,
// registration of the maps into a fresh input context, and then a few
// binding updates in which every registered configuration drives one
// gamepad part whose packet holds every axis, button and hat in motion, so
// whatever entry registration lets through is also read.
#include <stdint.h>
#include <string.h>

#include <qesdk/hid/hid.h>
#include <qesdk/input/input.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ydf/ydf.h>

#include "input/input_private.h"
#include "input_ydf.h"

#include "fuzz_resource.h"
#include "quiet_log.h"

static qeHID::Context* g_Hid = 0;
static volatile uint32_t g_Sink;   // keeps the reported actions' reads alive

// A binding with one trigger per logical gamepad input.
static qeInputYDF::GamepadTrigger g_Triggers[qeInputYDF::MAX_GAMEPAD_COUNT];
static char                       g_ActionNames[qeInputYDF::MAX_GAMEPAD_COUNT][8];
static qeInputYDF::InputBinding   g_Binding;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qeFuzz::SilenceLog();
    g_Hid = qeHID::NewContext(qeHID::NewContextParams());
    memset(&g_Binding, 0, sizeof(g_Binding));
    for (uint32_t i = 0; i < qeInputYDF::MAX_GAMEPAD_COUNT; ++i)
    {
        g_ActionNames[i][0] = 'g';
        g_ActionNames[i][1] = (char)('a' + i);
        g_ActionNames[i][2] = '\0';
        g_Triggers[i].m_Input = (qeInputYDF::Gamepad)i;
        g_Triggers[i].m_Action = g_ActionNames[i];
    }
    g_Binding.m_GamepadTrigger.m_Elements = g_Triggers;
    g_Binding.m_GamepadTrigger.m_Count = qeInputYDF::MAX_GAMEPAD_COUNT;
    return 0;
}

static void CountAction(uint64_t, qeInput::Action* action, void* user_data)
{
    *(uint32_t*)user_data += (uint32_t)action->m_Count + (action->m_Value != 0.0f ? 1u : 0u);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    qeResource::ResourceDescriptor descriptor;
    memset(&descriptor, 0, sizeof(descriptor));
    qeResource::CreateParams create =
        qeFuzz::FileParams<qeResource::CreateParams>("/fuzz.gamepadsc", data, size, &descriptor);
    if (qeInput::ResGamepadMapCreate(&create) != qeResource::RESULT_OK)
        return 0;
    const qeInputYDF::GamepadMapsRuntime* maps = (const qeInputYDF::GamepadMapsRuntime*)descriptor.m_Resource;

    qeInput::NewContextParams params;
    params.m_HidContext = g_Hid;
    qeInput::HContext context = qeInput::NewContext(params);
    qeInput::RegisterGamepads(context, maps);
    // Registering twice keeps the earlier configurations and finds every map a duplicate.
    if (size & 1)
        qeInput::RegisterGamepads(context, maps);

    qeInput::HBinding binding = qeInput::NewBinding(context);
    qeInput::SetBinding(binding, &g_Binding);

    // No driver owns the slots here, so the parts are set up by hand: one per
    // configuration (up to the sixteen slots), connected, with its actions.
    uint32_t parts = context->m_GamepadConfigs.Size();
    if (parts > qeHID::MAX_GAMEPAD_COUNT)
        parts = qeHID::MAX_GAMEPAD_COUNT;
    for (uint32_t i = 0; i < parts; ++i)
    {
        qeHID::Gamepad* gamepad = qeHID::GetGamepad(g_Hid, (uint8_t)i);
        memset(gamepad, 0, sizeof(*gamepad));
        gamepad->m_Driver = qeHID::DRIVER_HANDLE_FREE;
        gamepad->m_Connected = 1;
        qeInput::GamepadBinding* part = new qeInput::GamepadBinding();
        part->m_Gamepad = gamepad;
        part->m_ConfigId = context->m_GamepadConfigs[i].m_Id;
        part->m_Flags = qeInput::GAMEPAD_BINDING_CONNECTED;
        qeInput::BuildGamepadActions(binding, part, i);
        binding->m_GamepadBindings.Push(part);
    }

    uint32_t total = 0;
    for (int frame = 0; frame < 4; ++frame)
    {
        for (uint32_t i = 0; i < parts; ++i)
        {
            qeHID::Gamepad* gamepad = qeHID::GetGamepad(g_Hid, (uint8_t)i);
            qeHID::GamepadState& state = gamepad->m_State;
            for (uint32_t a = 0; a < qeHID::MAX_GAMEPAD_AXIS_COUNT; ++a)
                state.m_Axis[a] = (float)((int)((a + frame) % 5) - 2) * 0.5f;
            state.m_Buttons[0] = state.m_Buttons[1] = (frame & 1) ? 0xFFFFFFFFu : 0x55555555u;
            memset(state.m_Hat, frame & 1 ? 0x0F : 0x05, sizeof(state.m_Hat));
            qeHID::MarkGamepadConnectivity(g_Hid, i, frame != 2);
            gamepad->m_Connected = frame != 2;
        }
        qeInput::UpdateBinding(binding, 1.0f / 60.0f);
        qeInput::ForEachActive(binding, CountAction, &total);
    }

    qeInput::DeleteBinding(binding);
    qeInput::DeleteContext(context);
    qeResource::DestroyParams destroy = qeFuzz::DescriptorDestroyParams(&descriptor);
    qeInput::ResGamepadMapDestroy(&destroy);
    g_Sink = total;
    return 0;
}
