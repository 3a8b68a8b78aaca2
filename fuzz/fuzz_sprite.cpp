// "spritec" files over arbitrary bytes, through the resource factory as a
// game's files reach them: preload and create, a reload with the bytes
// reversed and one with the bytes again. A sprite that loads becomes a
// component of a world without a render context, plays for a few updates
// and writes its vertices for a plain position and texture coordinate
// layout, so a texture-set read past its lists shows as a heap overflow.
//
// Dependencies are in-memory files: "/atlas.texturesetc" (two frames of a
// 2 x 2 texture, animations "walk", "right" and "once") over a stand-in
// "/atlas.texturec", and a stand-in material at the built-in path (a
// material record without a render material).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/sprite.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>

#include "../engine/gamesys/src/gamesys/components/comp_sprite_private.h"
#include "fuzz_component.h"
#include "fuzz_resource.h"
#include "fuzz_texture.h"
#include "quiet_log.h"

namespace
{
    qeResource::HFactory          g_Factory = 0;
    qeGameSystem::PhysicsContext  g_Physics;
    qeGameSystem::SpriteContext   g_Context;
    qeGameObject::ComponentType   g_Type;

    const uint8_t TEXTURE[2] = {2, 2};
    // game_system.texture_set of the sprite test game's atlas, naming "/atlas.texturec".
    const uint8_t ATLAS[] = {
  0x0a, 0x0f, 0x2f, 0x61, 0x74, 0x6c, 0x61, 0x73, 0x2e, 0x74, 0x65, 0x78,
  0x74, 0x75, 0x72, 0x65, 0x63, 0x10, 0x02, 0x18, 0x02, 0x2a, 0x12, 0x0a,
  0x04, 0x77, 0x61, 0x6c, 0x6b, 0x10, 0x10, 0x18, 0x10, 0x20, 0x00, 0x28,
  0x02, 0x30, 0x02, 0x38, 0x03, 0x2a, 0x11, 0x0a, 0x05, 0x72, 0x69, 0x67,
  0x68, 0x74, 0x10, 0x10, 0x18, 0x10, 0x20, 0x01, 0x28, 0x02, 0x38, 0x00,
  0x2a, 0x12, 0x0a, 0x04, 0x6f, 0x6e, 0x63, 0x65, 0x10, 0x10, 0x18, 0x10,
  0x20, 0x00, 0x28, 0x02, 0x30, 0x04, 0x38, 0x01, 0x68, 0x00, 0x68, 0x01,
  0x72, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3f, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00,
  0x00, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x3f, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x90, 0x01, 0x00, 0x90, 0x01, 0x00
    };

    qeResource::Result MaterialCreate(const qeResource::CreateParams* params)
    {
        params->m_Resource->m_Resource = calloc(1, sizeof(qeGameSystem::MaterialResource));
        return params->m_Resource->m_Resource ? qeResource::RESULT_OK : qeResource::RESULT_OUT_OF_MEMORY;
    }

    // Position (world, 4 floats) and one texture coordinate (2 floats).
    void Attributes(qeGraphics::VertexAttribute out[2], qeGraphics::VertexAttributeInfos* infos)
    {
        memset(out, 0, 2 * sizeof(qeGraphics::VertexAttribute));
        out[0].m_SemanticType = qeGraphics::SEMANTIC_TYPE_POSITION;
        out[0].m_CoordinateSpace = qeGraphics::COORDINATE_SPACE_WORLD;
        out[0].m_DataType = qeGraphics::VertexAttribute::DATA_TYPE_FLOAT;
        out[0].m_VectorType = qeGraphics::VertexAttribute::VECTOR_TYPE_VEC4;
        out[1].m_SemanticType = qeGraphics::SEMANTIC_TYPE_TEXCOORD;
        out[1].m_DataType = qeGraphics::VertexAttribute::DATA_TYPE_FLOAT;
        out[1].m_VectorType = qeGraphics::VertexAttribute::VECTOR_TYPE_VEC2;
        infos->m_Infos = out;
        infos->m_NumInfos = 2;
        infos->m_VertexStride = 24;
        infos->m_StructSize = sizeof(*infos);
    }

    void Play(void* resource)
    {
        qeFuzz::FuzzComponent sprite;
        if (!qeFuzz::NewFuzzComponent(g_Type, &g_Context, resource, &sprite))
            return;
        if (sprite.m_Created)
        {
            qeGameObject::UpdateContext context;
            context.m_DT = 0.3f;
            qeGameObject::UpdateComponentsParams update = {0, &context, sprite.m_World, &g_Context};
            qeGameObject::UpdateComponentsResult result;
            for (int i = 0; i < 3; ++i)
            {
                g_Type.m_UpdateFunction(&update, &result);
                g_Type.m_LateUpdateFunction(&update, &result);
            }
            qeGameSystem::SpriteWorld* sprites = (qeGameSystem::SpriteWorld*)sprite.m_World;
            sprites->m_Use16BitIndices = 1;
            qeRender::RenderListEntry entry;
            memset(&entry, 0, sizeof(entry));
            uint32_t index = 0;
            qeGraphics::VertexAttribute attributes[2];
            qeGraphics::VertexAttributeInfos infos;
            Attributes(attributes, &infos);
            qeGameSystem::SpriteCreateVertexData(sprites, infos, &entry, &index, &index + 1);
        }
        qeFuzz::DeleteFuzzComponent(g_Type, &g_Context, &sprite);
    }
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    g_Factory = qeFuzz::NewMemoryFactory();
    g_Physics.m_PhysicsType = qeGameSystem::PHYSICS_TYPE_2D;
    g_Context.m_MaxSpriteCount = 4;
    g_Context.m_Subpixels = 1;
    memset((void*)&g_Type, 0, sizeof(g_Type));
    qeGameSystem::SetupSpriteComponentType(&g_Type, &g_Context);
    if (qeFuzz::AddStandInTextureType(g_Factory) != qeResource::RESULT_OK ||
        qeResource::AddType(g_Factory, "materialc", 0, 0, MaterialCreate, 0, qeFuzz::FreeStandIn, 0) != qeResource::RESULT_OK ||
        qeResource::AddType(g_Factory, "texturesetc", &g_Physics, qeGameSystem::ResTextureSetPreload, qeGameSystem::ResTextureSetCreate, 0,
                            qeGameSystem::ResTextureSetDestroy, qeGameSystem::ResTextureSetRecreate) != qeResource::RESULT_OK ||
        qeResource::AddType(g_Factory, "spritec", 0, qeGameSystem::SpriteResourcePreload, qeGameSystem::SpriteResourceCreate, 0,
                            qeGameSystem::SpriteResourceDestroy, qeGameSystem::SpriteResourceRecreate) != qeResource::RESULT_OK ||
        qeResource::AddFile(g_Factory, "/atlas.texturec", sizeof(TEXTURE), TEXTURE) != qeResource::RESULT_OK ||
        qeResource::AddFile(g_Factory, "/atlas.texturesetc", sizeof(ATLAS), ATLAS) != qeResource::RESULT_OK ||
        qeResource::AddFile(g_Factory, "/builtins/materials/sprite.materialc", 0, "") != qeResource::RESULT_OK)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    void* resource = 0;
    const char* path = "/fuzz.spritec";
    if (qeResource::CreateResource(g_Factory, path, data, (uint32_t)size, &resource) == qeResource::RESULT_OK)
    {
        Play(resource);
        qeFuzz::ReloadReversedThenOriginal(g_Factory, path, data, size, resource, Play);
        qeResource::Release(g_Factory, resource);
    }
    return 0;
}
