#pragma once
// The sprite component's records: the per-collection world, the component,
// the per-frame animation data cache, and the steps that the component's
// callbacks, the cache and vertex generation share.
#include <stdint.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gamesys/dynamic_attributes.h>
#include <qesdk/gamesys/sprite.h>
#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/render/render.h>
#include <qesdk/render/render_buffer.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/object_pool.h>
#include <qesdk/ylib/vmath.h>

#include "comp_sprite_flipbook.h"

namespace qeGameSystemYDF
{
    struct TextureSetAnimation;
    struct SpriteGeometry;
    struct TextureSet;
}

namespace qeGameSystem
{
    struct RenderConstantSet;

    const uint32_t SPRITE_NO_FRAME = 0xFFFFFFFF;
    // An entry unused for this many updates is freed.
    const uint32_t SPRITE_CACHE_MAX_AGE = 10;
    // The cache starts with room for 100 entries in 66 buckets and grows by 30.
    const uint32_t SPRITE_CACHE_INITIAL_BUCKETS = 66;
    const uint32_t SPRITE_CACHE_INITIAL_CAPACITY = 100;
    const uint32_t SPRITE_CACHE_GROWTH = 30;

    // The frame data that all sprites showing one frame of one animation
    // with one batch key share. Fixed size: room for every slot. It points
    // into the texture sets' content, so it also records which content it
    // was filled from (m_Generation) and is filled again on a lookup that
    // finds the sets changed.
    struct SpriteAnimationData
    {
        SpriteAnimationData*                       m_Prev;   // toward the most recently used
        SpriteAnimationData*                       m_Next;
        uint64_t                                   m_AnimationId;
        uint64_t                                   m_Generation[MAX_SPRITE_TEXTURE_COUNT];   // of each slot's set; 0 none
        uint32_t                                   m_Frame;  // the sprite frame it was filled for
        uint32_t                                   m_FrameIndex[MAX_SPRITE_TEXTURE_COUNT];   // SPRITE_NO_FRAME: not found
        uint32_t                                   m_Stamp;  // the world's update counter at the last use
        uint32_t                                   m_Key;
        uint32_t                                   m_GeometryVertexCount;
        uint32_t                                   m_GeometryIndexCount;
        uint32_t                                   m_PageIndex[MAX_SPRITE_TEXTURE_COUNT];
        float                                      m_TextureTransform[MAX_SPRITE_TEXTURE_COUNT][9];   // column-major 3x3
        const qeGameSystemYDF::TextureSetAnimation* m_Animation[MAX_SPRITE_TEXTURE_COUNT];
        const qeGameSystemYDF::SpriteGeometry*     m_Geometry[MAX_SPRITE_TEXTURE_COUNT];
        uint8_t                                    m_Quad;   // 1: quad or slice-9; 0: slot 0's frame polygon
        uint8_t                                    m_SetSlots;   // 1 + the last slot with a generation; 0 none
    };

    // What scripts set over the resource: a material and, per sampler of
    // the material the slots were built for, a texture set.
    struct SpriteOverrides
    {
        MaterialResource*  m_Material;      // one reference, or null
        SpriteTextureSlot* m_Textures;      // owned; one reference per texture set
        uint32_t           m_NumTextures;
    };

    struct SpriteComponent
    {
        qeVMath::Matrix4          m_World;          // written by LateUpdate
        qeVMath::Vector3          m_Position;       // placement in the game object
        qeVMath::Quat             m_Rotation;
        qeVMath::Vector3          m_Scale;
        qeVMath::Vector3          m_Size;           // drawn size; z 0 manual, 1 after an automatic size
        qeVMath::Vector4          m_Slice9;         // left, top, right, bottom
        qeGameObject::HInstance   m_Instance;
        SpriteResource*           m_Resource;
        RenderConstantSet*        m_RenderConstants;  // null until a constant is set
        qeMessage::URL            m_Listener;       // receiver of "animation_done"
        uint32_t                  m_ListenerFunctionRef;
        uint32_t                  m_BatchKey;
        uint32_t                  m_AnimationCacheKey;
        uint64_t                  m_AnimationId;    // 0: none
        SpriteFlipbook            m_Flipbook;       // frame count, frame, cursor, rate, mode
        SpriteOverrides*          m_Overrides;      // null until a script overrides material or image
        // The cache entry SpriteGetAnimationData gave last, at the world's
        // update count m_FrameDataStamp: alive while that count is this
        // update's or the one before (an entry used then is too young to be
        // freed), and the one its key finds while it still has that key.
        SpriteAnimationData*      m_FrameData;
        uint32_t                  m_FrameDataStamp;
        uint64_t                  m_ContentStamp;   // of the resource and texture sets the sprite last followed
        float                     m_PlaybackRate;   // as last set; the flipbook advances with max(rate, 0)
        float                     m_Pivot[2];
        uint16_t                  m_AnimationIndex; // in the first texture set's animation list
        uint16_t                  m_ComponentIndex;
        uint16_t                  m_DynamicAttributeIndex;   // in the world's pool; INVALID_DYNAMIC_ATTRIBUTE_INDEX none
        uint16_t                  m_VertexCount;    // this frame's geometry; 0: not drawn
        uint16_t                  m_IndexCount;
        uint16_t                  m_VertexStride;
        uint16_t                  m_Enabled       : 1;
        uint16_t                  m_FrameDirty    : 1;
        uint16_t                  m_FlipHorizontal : 1;
        uint16_t                  m_FlipVertical  : 1;
        uint16_t                  m_AddedToUpdate : 1;
        uint16_t                  m_BatchKeyDirty : 1;
        uint16_t                  m_UseSlice9     : 1;
        uint16_t                  m_CacheKeyDirty : 1;
        uint16_t                  m_ContentFollowed : 1;   // followed at the world's m_FollowedGeneration
        uint16_t                                  : 7;
        uint8_t                   m_TextureCount;   // slots of the resource (at most 16)
    };

    struct SpriteWorld
    {
        SpriteContext*                              m_Context;
        qeHashTable<uint32_t, SpriteAnimationData*> m_AnimationCache;
        SpriteAnimationData*                        m_CacheFirst;   // most recently used
        SpriteAnimationData*                        m_CacheLast;
        uint32_t                                    m_CacheFrame;
        qeObjectPool<SpriteComponent>               m_Components;
        DynamicAttributePool                        m_DynamicAttributePool;   // attribute values scripts set
        qeArray<qeRender::DrawObject*>              m_DrawObjects;   // owned, reused every frame
        qeArray<qeVMath::Vector4>                   m_CullingData;   // centre and squared radius by dense index
        qeArray<float>                              m_TexCoordScratch[MAX_SPRITE_TEXTURE_COUNT];
        qeArray<float>                              m_PositionScratch;    // (x, y, z, 1) per vertex
        qeArray<float>                              m_LocalScratch;
        qeArray<qeGraphics::VertexAttribute>        m_AttributeScratch;   // the layout material's list of the batch
        uint32_t                                    m_DrawObjectCount;
        qeRender::BufferedRenderBuffer*             m_VertexBuffer;
        qeRender::BufferedRenderBuffer*             m_IndexBuffer;
        qeArray<uint8_t>                            m_VertexData;    // size = capacity in bytes
        uint32_t                                    m_VertexWrite;   // byte offset
        qeArray<uint8_t>                            m_IndexData;
        uint32_t                                    m_IndexWrite;
        uint32_t                                    m_VertexDataCapacity;
        uint32_t                                    m_TotalVertexCount;
        uint32_t                                    m_TotalIndexCount;
        uint32_t                                    m_DispatchCount;
        uint64_t                                    m_FollowedGeneration;   // LastResourceGeneration when the flags were last valid
        // One pixel (0, 0, 0, 1), made at the first draw that needs it: what
        // a sampler the sprite gives no texture reads (SpriteRenderBatch).
        qeGraphics::HTexture                        m_EmptyTexture;
        uint8_t                                     m_Use16BitIndices   : 1;
        uint8_t                                     m_ReallocateBuffers : 1;
        uint8_t                                                         : 6;
    };

    // --- texture sets, effective material ---

    // Null when every animation's frames lie inside the set's frame lists and
    // every frame has its texture coordinates; else the reason (written into
    // `buffer` when it names an animation).
    const char* CheckSpriteTextureSet(const TextureSetResource* texture_set, char* buffer, uint32_t buffer_size);
    TextureSetResource* GetSpriteTextureSet(const SpriteComponent* component, uint32_t slot);   // null past the slots
    MaterialResource*   GetSpriteMaterial(const SpriteComponent* component);

    // --- playback on a component (flipbook + texture set) ---

    // Plays an animation of the first texture set; false (logged) when there
    // is none or the id is not found, leaving no animation.
    bool SpritePlayAnimation(SpriteComponent* component, uint64_t animation_id, float offset, float rate);
    void SpriteClearAnimation(SpriteComponent* component);
    // Derives the frame from the cursor and follows the frame's size in automatic size mode.
    void SpriteUpdateFrame(SpriteComponent* component);
    // Follows a reload of the sprite's resource or of one of its texture
    // sets (in every build, with or without reload callbacks): the slot
    // count, the current animation (looked up again, keeping the cursor;
    // cleared when the new set lacks it) and new batch and cache keys.
    // Nothing when neither changed since the last call.
    void SpriteFollowContent(SpriteComponent* component);
    // The same, skipped for a sprite that followed its content while no
    // resource content changed anywhere (no generation was handed out) and
    // its overrides stayed the same.
    void SpriteFollowContent(SpriteWorld* world, SpriteComponent* component);

    // --- cache and batch keys ---

    void                 SpriteInitAnimationCache(SpriteWorld* world);
    void                 SpriteFreeAnimationCache(SpriteWorld* world);
    void                 SpriteUpdateAnimationDataCache(SpriteWorld* world);   // counts an update, frees stale entries
    SpriteAnimationData* SpriteGetAnimationData(SpriteWorld* world, SpriteComponent* component);
    void                 SpriteComputeBatchKey(SpriteComponent* component);
    void                 SpriteComputeCacheKey(SpriteComponent* component);

    // --- drawing ---

    // The material's per-vertex attributes with their stride.
    void SpriteGetMaterialAttributes(SpriteWorld* world, qeRender::HMaterial material, qeGraphics::VertexAttributeInfos* out_infos);
    // Writes the sprites of render-list entries begin..end (indices into
    // entries) at the world's write positions and advances them.
    void SpriteCreateVertexData(SpriteWorld* world, const qeGraphics::VertexAttributeInfos& infos, const qeRender::RenderListEntry* entries,
                                const uint32_t* begin, const uint32_t* end);
    // One draw object for a batch of entries with equal batch keys.
    void SpriteRenderBatch(SpriteWorld* world, qeRender::HRenderContext render_context, const qeRender::RenderListEntry* entries,
                           const uint32_t* begin, const uint32_t* end);
    // Blend factors of a sprite_desc blend mode; false (alpha factors) for an unknown mode.
    bool SpriteGetBlendFactors(uint32_t blend_mode, uint32_t* out_source, uint32_t* out_destination);

    // --- properties ---

    void           SpriteFreeOverrides(qeResource::HFactory factory, SpriteComponent* component);
    // One slot per sampler of the material; texture sets move to the slot
    // with their sampler name, the rest are released.
    void           SpriteRebuildTextureOverrides(qeResource::HFactory factory, SpriteOverrides* overrides, MaterialResource* material);
    qeGameObject::PropertyResult SpriteGetProperty(const qeGameObject::GetPropertyParams* params, qeGameObject::PropertyValue* out_value);
    qeGameObject::PropertyResult SpriteSetProperty(const qeGameObject::SetPropertyParams* params);

    // Fills a component type with the sprite callbacks over a context.
    void SetupSpriteComponentType(qeGameObject::ComponentType* type, SpriteContext* context);
}
