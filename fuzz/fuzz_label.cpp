// "labelc" files over arbitrary bytes, through the resource factory as a
// game's files reach them: preload and create, a reload with the bytes
// reversed and one with the bytes again. A label that loads becomes a
// component of a world without a render context, is updated and rendered,
// and takes the input bytes as a "set_text" message payload, so an offset
// or a missing terminator read past the payload shows as a heap overflow.
//
// Dependencies are in-memory files: a stand-in material at "/label.materialc"
// (no render material) and a stand-in font at "/label.fontc" (a zeroed font
// resource: no font map, so the text is never laid out).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <label_ydf.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/font.h>
#include <qesdk/gamesys/label.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/message.h>

#include "fuzz_component.h"
#include "fuzz_resource.h"
#include "fuzz_texture.h"
#include "quiet_log.h"

namespace
{
    qeResource::HFactory         g_Factory = 0;
    qeGameSystem::LabelContext   g_Context;
    qeGameObject::ComponentType  g_Type;

    qeResource::Result MaterialCreate(const qeResource::CreateParams* params)
    {
        params->m_Resource->m_Resource = calloc(1, sizeof(qeGameSystem::MaterialResource));
        return params->m_Resource->m_Resource ? qeResource::RESULT_OK : qeResource::RESULT_OUT_OF_MEMORY;
    }

    qeResource::Result FontCreate(const qeResource::CreateParams* params)
    {
        params->m_Resource->m_Resource = calloc(1, sizeof(qeGameSystem::FontResource));
        return params->m_Resource->m_Resource ? qeResource::RESULT_OK : qeResource::RESULT_OUT_OF_MEMORY;
    }

    const uint8_t* g_Data = 0;
    size_t         g_Size = 0;

    void Play(void* resource)
    {
        qeFuzz::FuzzComponent label;
        if (!qeFuzz::NewFuzzComponent(g_Type, &g_Context, resource, &label))
            return;
        if (label.m_Created)
        {
            qeGameObject::UpdateContext context;
            context.m_DT = 0.25f;
            qeGameObject::UpdateComponentsParams update = {0, &context, label.m_World, &g_Context};
            qeGameObject::UpdateComponentsResult result;
            g_Type.m_UpdateFunction(&update, &result);
            g_Type.m_LateUpdateFunction(&update, &result);
            qeGameObject::RenderComponentsParams render = {0, label.m_World, &g_Context};
            g_Type.m_RenderFunction(&render);

            // The input as a set_text payload, in a block of exactly its size.
            std::vector<uint8_t> storage(sizeof(qeMessage::Message) + g_Size);
            qeMessage::Message* message = (qeMessage::Message*)storage.data();
            memset((void*)message, 0, sizeof(*message));
            message->m_Id = qeGameSystemYDF::SetText::m_YDFDescriptor->m_NameHash;
            message->m_Descriptor = qeGameSystemYDF::SetText::m_YDFDescriptor;
            message->m_DataSize = (uint32_t)g_Size;
            if (g_Size)
                memcpy(message->m_Data, g_Data, g_Size);
            qeGameObject::ComponentMessageParams on_message = {0, label.m_World, &g_Context, &label.m_UserData, message};
            g_Type.m_OnMessageFunction(&on_message);
            g_Type.m_RenderFunction(&render);
        }
        qeFuzz::DeleteFuzzComponent(g_Type, &g_Context, &label);
    }
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    g_Factory = qeFuzz::NewMemoryFactory();
    g_Context.m_MaxLabelCount = 4;
    g_Context.m_Subpixels = 0;
    memset((void*)&g_Type, 0, sizeof(g_Type));
    qeGameSystem::SetupLabelComponentType(&g_Type, &g_Context);
    if (qeResource::AddType(g_Factory, "materialc", 0, 0, MaterialCreate, 0, qeFuzz::FreeStandIn, 0) != qeResource::RESULT_OK ||
        qeResource::AddType(g_Factory, "fontc", 0, 0, FontCreate, 0, qeFuzz::FreeStandIn, 0) != qeResource::RESULT_OK ||
        qeResource::AddType(g_Factory, "labelc", 0, qeGameSystem::ResLabelPreload, qeGameSystem::ResLabelCreate, 0,
                            qeGameSystem::ResLabelDestroy, qeGameSystem::ResLabelRecreate) != qeResource::RESULT_OK ||
        qeResource::AddFile(g_Factory, "/label.materialc", 0, "") != qeResource::RESULT_OK ||
        qeResource::AddFile(g_Factory, "/label.fontc", 0, "") != qeResource::RESULT_OK)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    g_Data = data;
    g_Size = size;
    void* resource = 0;
    const char* path = "/fuzz.labelc";
    if (qeResource::CreateResource(g_Factory, path, data, (uint32_t)size, &resource) == qeResource::RESULT_OK)
    {
        Play(resource);
        qeFuzz::ReloadReversedThenOriginal(g_Factory, path, data, size, resource, Play);
        qeResource::Release(g_Factory, resource);
    }
    return 0;
}
