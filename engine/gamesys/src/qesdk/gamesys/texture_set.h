#pragma once
// Texture sets: the "texturesetc" resource type.
//
// A texture set (an atlas or a tile source) binds one texture to the frames,
// flipbook animations, sprite geometries and tile collision hulls inside it
// (texture_set_ydf.proto). Loading takes a reference on the texture, fills
// the lookup tables of animation ids and frame names, and builds the hull
// set of the tiles for the 2D physics.
//
// Hull points are given in tile pixels and stored in tile units: a tile
// spans -0.5 to 0.5, so a point (x, y) becomes
// (x / (tile_width - 1) - 0.5, y / (tile_height - 1) - 0.5). A set with hull
// points therefore needs tiles at least 2 pixels wide and high, and every
// hull must lie inside the points; such a file is refused as invalid data.
// An atlas (tile size 0, no hull points) needs neither.
//
// A reload builds the new content beside the live one and swaps it into the
// same object on success, increasing m_Version; a failed reload keeps the
// old content and version. The type's context is the engine's physics
// context (qeGameSystem::PhysicsContext).
//
// Whoever keeps pointers into a set's content (frame data caches, flipbook
// descriptions, fetched particle animations) remembers m_Generation with
// them and compares it before reading: a reload frees the old content in
// every build, whether or not the factory calls reload callbacks. Grid
// shapes keep the hull set they were made from, so a reload leaves the old
// hull set alive until the texture set is destroyed.
#include <stdint.h>

#include <qesdk/physics/physics.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>

#include <texture_set_ydf.h>

namespace qeGameSystem
{
    struct TextureResource;
    struct PhysicsContext;

    // The frames a set has texture coordinates for (8 floats a frame).
    inline uint32_t TextureSetFrameCount(const qeGameSystemYDF::TextureSet* set)
    {
        return (uint32_t)(set->m_TexCoords.m_Count / (8 * sizeof(float)));
    }

    // The "texturesetc" resource object. It stays at one address from create
    // to destroy: components keep the pointer and notice a reload through
    // m_Generation (m_Version only counts reloads and wraps).
    struct TextureSetResource
    {
        qeArray<uint64_t>                 m_HullCollisionGroups;   // hash of each convex hull's collision_group, in order
        qeHashTable<uint64_t, uint32_t>   m_AnimationIds;          // animation id hash -> animation index
        qeHashTable<uint64_t, uint32_t>   m_FrameIds;              // image name hash -> frame index
        TextureResource*                  m_Texture;               // one reference held
        uint64_t                          m_TexturePath;           // path hash of m_Texture
        qeGameSystemYDF::TextureSet*      m_TextureSet;            // the decoded description, owned
        qePhysics::HullSet2D*             m_HullSet;               // tile hulls in tile units, owned
        qeArray<qePhysics::HullSet2D*>    m_RetiredHullSets;       // replaced by reloads, still used by grid shapes; owned
        uint64_t                          m_Generation;            // new at create and at every successful reload; never reused
        uint8_t                           m_Version;               // 0 at creation, +1 per successful reload (wraps)
    };

    // Successful reloads of any texture set in the process so far: owners
    // that copied pointers into sets compare it to know when to fetch again.
    uint64_t GetTextureSetRecreateCount();

    // Builds `resource` (empty) from `message`, whose ownership it takes
    // whatever the result: on failure the message and anything taken so far
    // are released. The texture comes through `factory` (by texture_hash
    // when not 0, else by path): its result on failure; FORMAT_ERROR (logged)
    // when the set names no texture at all. INVALID_DATA (logged)
    // for a texture smaller than one tile, hull points with a tile width or
    // height below 2, or a hull past the points.
    qeResource::Result BuildTextureSet(PhysicsContext* physics_context, qeResource::HFactory factory,
                                       qeGameSystemYDF::TextureSet* message, TextureSetResource* resource);

    // Resource callbacks of "texturesetc"
    qeResource::Result ResTextureSetPreload(const qeResource::PreloadParams* params);
    qeResource::Result ResTextureSetCreate(const qeResource::CreateParams* params);
    qeResource::Result ResTextureSetDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResTextureSetRecreate(const qeResource::RecreateParams* params);

    // Links the "texturesetc" type into the engine's registration list
    // (once); its context is the physics context registered under the
    // extension's hash.
    void RegisterTextureSetResourceType();
}
