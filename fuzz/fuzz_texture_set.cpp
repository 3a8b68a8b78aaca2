// "texturesetc" files over arbitrary bytes, through the resource factory as
// a game's files reach them: preload and create, a reload with the bytes
// reversed and one with the bytes again, then release. A set that loads is
// walked the way the physics reads its hulls (each hull's run of points), so
// a hull that slipped past the checks shows as a heap overflow.
//
// The set's texture is a stand-in "texturec" type of in-memory files whose
// bytes give the original width and height ("/tiles.texturec" 64 x 64,
// "/dot.texturec" 1 x 1).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <qesdk/gamesys/texture_set.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>

#include "fuzz_resource.h"
#include "fuzz_texture.h"
#include "quiet_log.h"

namespace
{
    qeResource::HFactory         g_Factory = 0;
    qeGameSystem::PhysicsContext g_Physics;

    const uint8_t TILES[2] = { 64, 64 };
    const uint8_t DOT[2] = { 1, 1 };

    void Walk(const qeGameSystem::TextureSetResource* set)
    {
        volatile float sink = 0.0f;
        const qePhysics::HullSet2D* hulls = set->m_HullSet;
        if (hulls)
        {
            for (uint32_t h = 0; h < hulls->m_HullCount; ++h)
            {
                const qePhysics::Hull2D& hull = hulls->m_Hulls[h];
                for (uint32_t p = hull.m_Index; p < (uint32_t)hull.m_Index + hull.m_Count; ++p)
                    sink = sink + hulls->m_Points[2 * p] + hulls->m_Points[2 * p + 1];
            }
        }
        for (uint32_t i = 0; i < set->m_HullCollisionGroups.Size(); ++i)
            sink = sink + (float)set->m_HullCollisionGroups[i];
        (void)sink;
    }
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    g_Factory = qeFuzz::NewMemoryFactory();
    g_Physics.m_PhysicsType = qeGameSystem::PHYSICS_TYPE_2D;
    if (qeFuzz::AddStandInTextureType(g_Factory) != qeResource::RESULT_OK ||
        qeResource::AddType(g_Factory, "texturesetc", &g_Physics, qeGameSystem::ResTextureSetPreload,
                            qeGameSystem::ResTextureSetCreate, 0, qeGameSystem::ResTextureSetDestroy,
                            qeGameSystem::ResTextureSetRecreate) != qeResource::RESULT_OK ||
        qeResource::AddFile(g_Factory, "/tiles.texturec", sizeof(TILES), TILES) != qeResource::RESULT_OK ||
        qeResource::AddFile(g_Factory, "/dot.texturec", sizeof(DOT), DOT) != qeResource::RESULT_OK)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    // Sets that name their texture by hash find it loaded.
    void* tiles = 0;
    qeResource::Get(g_Factory, "/tiles.texturec", &tiles);
    void* resource = 0;
    const char* path = "/fuzz.texturesetc";
    if (qeResource::CreateResource(g_Factory, path, data, (uint32_t)size, &resource) == qeResource::RESULT_OK)
    {
        const qeGameSystem::TextureSetResource* set = (const qeGameSystem::TextureSetResource*)resource;
        Walk(set);
        std::string reversed((const char*)data, size);
        reversed.assign(reversed.rbegin(), reversed.rend());
        uint64_t path_hash = qeHashString64(path);
        qeResource::SetResource(g_Factory, path_hash, reversed.data(), (uint32_t)reversed.size());
        Walk(set);
        qeResource::SetResource(g_Factory, path_hash, data, (uint32_t)size);
        Walk(set);
        qeResource::Release(g_Factory, resource);
    }
    if (tiles)
        qeResource::Release(g_Factory, tiles);
    return 0;
}
