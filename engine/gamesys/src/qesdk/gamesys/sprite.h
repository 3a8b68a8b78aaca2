#pragma once
// Sprites: the "spritec" resource (texture slots of texture sets, a
// material, blend mode, size, slice-9 borders and the default animation)
// and the sprite component, which draws one textured rectangle, slice-9 grid
// or trimmed atlas polygon per component in world space and plays flipbook
// animations of its first texture set.
//
// The component type's context is a SpriteContext that the engine fills
// from the project settings ("sprite.max_count", "sprite.subpixels") and
// registers under the extension's hash. All sprites of a collection write
// into one shared vertex and index array; sprites with equal batch keys that
// the render list sorts next to each other are drawn by one draw call.
#include <stdint.h>

#include <qesdk/render/render.h>
#include <qesdk/resource/resource.h>

struct lua_State;

namespace qeGameSystemYDF
{
    struct SpriteDesc;
}

namespace qeGameSystem
{
    struct MaterialResource;
    struct TextureSetResource;

    // Texture slots a sprite file may name.
    const uint32_t MAX_SPRITE_TEXTURE_COUNT = 16;
    // Update order of the sprite component type.
    const int16_t SPRITE_UPDATE_ORDER = 1100;
    // Default of "sprite.max_count".
    const uint32_t DEFAULT_MAX_SPRITE_COUNT = 128;

    // The component type's settings, one per engine.
    struct SpriteContext
    {
        qeRender::HRenderContext m_RenderContext;
        qeResource::HFactory     m_Factory;
        uint32_t                 m_MaxSpriteCount;   // "sprite.max_count" (128)
        uint32_t                 m_Subpixels : 1;    // "sprite.subpixels" (1); 0 truncates world x and y
    };

    // One texture slot of a sprite file.
    struct SpriteTextureSlot
    {
        uint64_t            m_SamplerNameHash;   // hash of the material sampler's name
        TextureSetResource* m_TextureSet;        // one reference
    };

    // The "spritec" resource. The record keeps its address across reloads;
    // a reload that fails keeps the old content.
    struct SpriteResource
    {
        qeGameSystemYDF::SpriteDesc* m_Desc;              // owned
        MaterialResource*            m_Material;          // one reference
        uint64_t                     m_DefaultAnimation;  // hash of default_animation
        SpriteTextureSlot*           m_Textures;          // m_NumTextures slots, in file order
        uint32_t                     m_NumTextures;
        uint64_t                     m_Generation;        // new at every create and successful reload
    };

    // Resource callbacks of "spritec".
    qeResource::Result SpriteResourcePreload(const qeResource::PreloadParams* params);
    qeResource::Result SpriteResourceCreate(const qeResource::CreateParams* params);
    qeResource::Result SpriteResourceDestroy(const qeResource::DestroyParams* params);
    qeResource::Result SpriteResourceRecreate(const qeResource::RecreateParams* params);

    // The "sprite" Lua module: set_hflip, set_vflip, reset_constant,
    // set_scale and play_flipbook post messages to sprite components.
    void ScriptSpriteRegister(lua_State* L);

    // Link the types into the engine's registration lists (once).
    void RegisterSpriteResourceType();
    void RegisterSpriteComponentType();
}
