// The "@system" socket's messages over arbitrary bytes, dispatched with the
// engine's handler over a bare engine record (no window, no subsystems), as
// a script's msg.post delivers them. The first input byte picks the message
// kind; the rest is its protobuf encoding, decoded into the block a post
// carries (references as offsets from the block start). A byte past the
// known kinds posts the rest as it is, without a kind, which the handler
// must refuse.
#include <stdint.h>
#include <string.h>

#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/message.h>

#include "engine/engine_private.h"
#include "engine/engine_step.h"
#include "engine_ydf.h"
#include "system_ydf.h"

#include "quiet_log.h"

static const qeYDF::MessageDescriptor* const KINDS[] = {
    qeEngineYDF::Exit::m_YDFDescriptor,
    qeEngineYDF::ToggleProfile::m_YDFDescriptor,
    qeEngineYDF::TogglePhysicsDebug::m_YDFDescriptor,
    qeEngineYDF::StartRecord::m_YDFDescriptor,
    qeEngineYDF::StopRecord::m_YDFDescriptor,
    qeEngineYDF::Reboot::m_YDFDescriptor,
    qeEngineYDF::SetVsync::m_YDFDescriptor,
    qeEngineYDF::SetUpdateFrequency::m_YDFDescriptor,
    qeEngineYDF::ResumeRendering::m_YDFDescriptor,
    qeEngineYDF::HideApp::m_YDFDescriptor,
    qeEngineYDF::RunScript::m_YDFDescriptor,
};
static const uint32_t KIND_COUNT = sizeof(KINDS) / sizeof(KINDS[0]);

static qeMessage::HSocket g_Socket = 0;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    if (qeMessage::CreateSocket("@system", &g_Socket) != qeMessage::RESULT_OK)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace qeEngine;
    if (size < 1 || size > 4096)
        return 0;
    uint32_t choice = data[0] % (KIND_COUNT + 1);
    const qeYDF::MessageDescriptor* descriptor = choice < KIND_COUNT ? KINDS[choice] : 0;

    void* block = 0;
    uint32_t block_size = 0;
    const void* payload = data + 1;
    uint32_t payload_size = (uint32_t)(size - 1);
    if (descriptor)
    {
        if (qeYDF::LoadMessageEx(data + 1, (uint32_t)(size - 1), descriptor, &block, true, &block_size) != qeYDF::RESULT_OK)
            return 0;
        payload = block;
        payload_size = block_size;
    }

    Engine* engine = new Engine();
    engine->m_Alive = true;
    engine->m_LastSwapInterval = -1;
    engine->m_SystemSocket = g_Socket;
    qeMessage::URL receiver;
    qeMessage::ClearURL(&receiver);
    receiver.m_Socket = g_Socket;
    uint64_t id = descriptor ? descriptor->m_NameHash : 1;
    if (payload_size <= QE_MESSAGE_MAX_DATA_SIZE)
    {
        qeMessage::Post(0, &receiver, id, 0, 0, descriptor, payload, payload_size, 0);
        qeMessage::Dispatch(g_Socket, OnSystemMessage, engine);
    }
    for (uint32_t i = 0; i < MAX_REBOOT_ARGS; ++i)
        free(engine->m_RebootArgs[i]);
    StopRecording(engine);
    delete engine;
    if (block)
        qeYDF::FreeMessage(block);
    return 0;
}
