// Messages to the "@render" socket over arbitrary bytes, dispatched to a
// render script instance as the frame does: the built-in messages the
// renderer handles itself (texts, lines, resizes) and everything else, which
// becomes the message table of the script's on_message. The first input byte
// picks the message kind, the rest is the payload as any poster could lay it
// out (references as offsets from its first byte); a byte past the known
// kinds posts the rest without a kind. Sizes, offsets and texts must be
// checked against the payload before they are read.
//
// The render context runs over the render tests' fake graphics device.
#include <stdint.h>
#include <string.h>

#include "../engine/render/src/test/test_render_script.h"

#include <render_script_ydf.h>
#include <render_ydf.h>

#include "fuzz_script.h"
#include "quiet_log.h"

using namespace qeRenderScriptTest;

static const qeYDF::MessageDescriptor* const KINDS[] = {
    qeRenderYDF::DrawText::m_YDFDescriptor,
    qeRenderYDF::DrawDebugText::m_YDFDescriptor,
    qeRenderYDF::DrawLine::m_YDFDescriptor,
    qeRenderYDF::WindowResized::m_YDFDescriptor,
    qeRenderYDF::Resize::m_YDFDescriptor,
    qeRenderYDF::ClearColor::m_YDFDescriptor,
    // Nested records, repeated fields and texts for the message table.
    qeRenderYDF::DisplayProfiles::m_YDFDescriptor,
    qeRenderYDF::RenderPrototypeDesc::m_YDFDescriptor,
};
static const uint32_t KIND_COUNT = sizeof(KINDS) / sizeof(KINDS[0]);

// Walks the whole message table, as a script reading every field would.
static const char RENDER_SCRIPT[] =
    "local function walk(t, depth)\n"
    "    if depth > 8 then return end\n"
    "    for k, v in pairs(t) do\n"
    "        if type(v) == 'table' then walk(v, depth + 1) else local _ = tostring(k) .. tostring(v) end\n"
    "    end\n"
    "end\n"
    "function on_message(self, message_id, message, sender)\n"
    "    walk(message, 0)\n"
    "end\n";

static qeScript::HContext              g_Script = 0;
static qeGraphics::Context             g_Graphics;
static qeRender::HRenderContext        g_Render = 0;
static qeRender::HRenderScriptInstance g_Instance = 0;
static qeRender::HRenderScript         g_RenderScript = 0;
static qeMessage::HSocket              g_Socket = 0;

// The instance lives in Lua memory, where the leak check does not look:
// everything goes before the process ends.
static void TearDown()
{
    qeRender::DeleteRenderScriptInstance(g_Instance);
    qeRender::DeleteRenderScript(g_Render, g_RenderScript);
    qeRender::DeleteRenderContext(g_Render, g_Script);
    qeScript::FinalizeContext(g_Script);
    qeScript::DeleteContext(g_Script);
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    g_Script = qeFuzz::NewScriptContext();

    qeRenderTest::InstallFakeDevice(qeGraphics::ADAPTER_FAMILY_OPENGL, FillScriptTable);
    qeRender::RenderContextParams params;
    params.m_ScriptContext = g_Script;
    params.m_MaxDrawCalls = 16;
    params.m_MaxBatches = 1;
    params.m_MaxDebugVertexCount = 64;
    g_Render = qeRender::NewRenderContext((qeGraphics::HContext)&qeRenderTest::Device(), params);
    if (!g_Render)
        abort();
    g_Render->m_GraphicsContext = &g_Graphics;
    static Source source(RENDER_SCRIPT);
    g_RenderScript = qeRender::NewRenderScript(g_Render, source.Get());
    if (!g_RenderScript)
        abort();
    g_Instance = qeRender::NewRenderScriptInstance(g_Render, g_RenderScript);
    atexit(TearDown);
    if (qeMessage::GetSocket("@render", &g_Socket) != qeMessage::RESULT_OK)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size - 1 > QE_MESSAGE_MAX_DATA_SIZE)
        return 0;
    uint32_t choice = data[0] % (KIND_COUNT + 1);
    const qeYDF::MessageDescriptor* descriptor = choice < KIND_COUNT ? KINDS[choice] : 0;
    qeMessage::URL receiver;
    qeMessage::ClearURL(&receiver);
    receiver.m_Socket = g_Socket;
    uint64_t id = descriptor ? descriptor->m_NameHash : 1;
    qeMessage::Post(0, &receiver, id, 0, 0, descriptor, data + 1, (uint32_t)(size - 1), 0);
    qeRender::DispatchRenderScriptInstance(g_Instance);
    lua_settop(qeScript::GetLuaState(g_Script), 0);
    return 0;
}
