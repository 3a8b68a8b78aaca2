// Sprite resources ("spritec"): the loaded sprite file with a reference on
// its material and on the texture set of every slot. A reload acquires the
// new file's dependencies beside the live ones and swaps the contents into
// the same record only when all of them loaded.
#include <qesdk/gamesys/sprite.h>

#include <stdlib.h>
#include <string.h>

#include <sprite_ydf.h>

#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/render/material.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/log.h>

#include "../components/comp_sprite_private.h"
#include "res_type_private.h"

namespace qeGameSystem
{
    // Shared by the preload and by SPRITE_OPS, so a file that fails to decode gives the same log
    // line and format error on either path.
    static qeResource::Result LoadSpriteDesc(const void* buffer, uint32_t size, const char* filename, qeGameSystemYDF::SpriteDesc** out_desc)
    {
        if (!DecodeResourceDesc(buffer, size, out_desc))
        {
            qeLogError("Sprite %s: the file could not be decoded.", filename ? filename : "<unknown>");
            return qeResource::RESULT_FORMAT_ERROR;
        }
        return qeResource::RESULT_OK;
    }

    // Releases what Acquire took and frees the slot array; the message stays.
    static void ReleaseAcquired(qeResource::HFactory factory, SpriteResource* resource)
    {
        // Also handles a half-filled record: slots that were never reached are still null from
        // calloc and are skipped, and a missing material is passed over.
        if (resource->m_Textures)
        {
            for (uint32_t i = 0; i < resource->m_NumTextures; ++i)
                if (resource->m_Textures[i].m_TextureSet)
                    qeResource::Release(factory, resource->m_Textures[i].m_TextureSet);
            free(resource->m_Textures);
        }
        if (resource->m_Material)
            qeResource::Release(factory, resource->m_Material);
        // Cleared so that a second call on the same record finds nothing to release or free.
        resource->m_Textures = 0;
        resource->m_NumTextures = 0;
        resource->m_Material = 0;
    }

    // The sprite reads frames of every animation through the lists of the
    // texture set; a set whose animations point past them is refused here
    // rather than read out of bounds later.
    static bool CheckTextureSet(const char* filename, const char* texture_path, const TextureSetResource* texture_set)
    {
        char buffer[256];
        // A null reason means the set passed. The local buffer is lent for the text, so the reason
        // is logged before this function returns and must not be kept.
        const char* reason = CheckSpriteTextureSet(texture_set, buffer, sizeof(buffer));
        if (reason)
        {
            qeLogError("Sprite %s: the texture set '%s' cannot be drawn: %s.", filename, texture_path, reason);
            return false;
        }
        return true;
    }

    // Takes the dependencies of resource->m_Desc. On failure the caller
    // releases what was taken (ReleaseAcquired).
    static qeResource::Result AcquireSprite(qeResource::HFactory factory, const char* filename, SpriteResource* resource)
    {
        // Works in the order slots, material, default animation, since the last is looked up in
        // the first slot's texture set. Each reference is written to the record as soon as it is
        // obtained, which lets an early return leave the cleanup to ReleaseAcquired.
        qeGameSystemYDF::SpriteDesc* desc = resource->m_Desc;
        // Components compare it to follow a reload of the record.
        resource->m_Generation = NewResourceGeneration();
        // Rewritten in the message itself, so whoever reads the blend mode from this record later
        // sees plain ADD and needs no case for ADD_ALPHA.
        if (desc->m_BlendMode == qeGameSystemYDF::BLEND_MODE_ADD_ALPHA)
            desc->m_BlendMode = qeGameSystemYDF::BLEND_MODE_ADD;
        // The unsigned compare covers both ends of the range: a mode of -1 becomes 4294967295 and
        // is refused along with values above SCREEN.
        if ((uint32_t)desc->m_BlendMode > (uint32_t)qeGameSystemYDF::BLEND_MODE_SCREEN)
        {
            qeLogError("Unknown blend mode: %d", (int)desc->m_BlendMode);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        uint32_t count = desc->m_Textures.m_Count;
        // Checked before the count is used to size the slot array.
        if (count > MAX_SPRITE_TEXTURE_COUNT)
        {
            qeLogError("Sprite %s: %u texture slots, at most %u are supported.", filename, count, MAX_SPRITE_TEXTURE_COUNT);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        if (count > 0)
        {
            // Zeroed memory is what makes a partial load releasable. With 3 slots and a failure on
            // the second, slot 0 holds a set to release while slots 1 and 2 are null, so the full
            // count can be set before the loop.
            resource->m_Textures = (SpriteTextureSlot*)calloc(count, sizeof(SpriteTextureSlot));
            if (!resource->m_Textures)
                return qeResource::RESULT_OUT_OF_MEMORY;
            resource->m_NumTextures = count;
            for (uint32_t i = 0; i < count; ++i)
            {
                const qeGameSystemYDF::SpriteTexture& slot = desc->m_Textures[i];
                const char* path = slot.m_Texture ? slot.m_Texture : "";
                void* texture_set = 0;
                qeResource::Result result = qeResource::GetWithExt(factory, path, "texturesetc", &texture_set);
                if (result != qeResource::RESULT_OK)
                {
                    qeLogError("Sprite %s: the texture set '%s' could not be loaded (%d).", filename, path, (int)result);
                    return result;
                }
                // Stored before the check below: if the set is refused, the caller's
                // ReleaseAcquired finds it in the slot and drops the reference.
                resource->m_Textures[i].m_TextureSet = (TextureSetResource*)texture_set;
                // A slot without a sampler name gets the hash of the empty string.
                resource->m_Textures[i].m_SamplerNameHash = qeHashString64(slot.m_Sampler ? slot.m_Sampler : "");
                if (!CheckTextureSet(filename, path, resource->m_Textures[i].m_TextureSet))
                    return qeResource::RESULT_FORMAT_ERROR;
            }
        }

        const char* material_path = desc->m_Material ? desc->m_Material : "";
        void* material = 0;
        qeResource::Result result = qeResource::GetWithExt(factory, material_path, "materialc", &material);
        if (result != qeResource::RESULT_OK)
        {
            qeLogError("Sprite %s: the material '%s' could not be loaded (%d).", filename, material_path, (int)result);
            return result;
        }
        // Stored before the vertex space check for the same reason as the texture sets: a refused
        // material is then released by the caller.
        resource->m_Material = (MaterialResource*)material;
        qeRender::HMaterial render_material = resource->m_Material->m_Material;
        // Only vertex space 0 is accepted, the one the message calls world. A material resource
        // with no render material skips the check.
        if (render_material && qeRender::GetMaterialVertexSpace(render_material) != 0)
        {
            qeLogError("Failed to create Sprite component. This component only supports materials with the Vertex Space property set to 'vertex-space-world'");
            return qeResource::RESULT_NOT_SUPPORTED;
        }

        const char* default_animation = desc->m_DefaultAnimation ? desc->m_DefaultAnimation : "";
        resource->m_DefaultAnimation = qeHashString64(default_animation);
        // Without slots there are no animations to search, so such a sprite loads with its default
        // animation unchecked.
        if (count == 0)
            return qeResource::RESULT_OK;
        // Only the first slot's set decides whether the default animation exists; the sets of the
        // other slots are not searched for it.
        const TextureSetResource* first = resource->m_Textures[0].m_TextureSet;
        if (first->m_AnimationIds.Get(resource->m_DefaultAnimation))
            return qeResource::RESULT_OK;
        // The lookup has failed in both cases and both refuse the sprite; the name only selects
        // which message helps more.
        if (default_animation[0])
            qeLogError("Default animation '%s' not found", default_animation);
        else
            qeLogError("No default animation specified");
        return qeResource::RESULT_FORMAT_ERROR;
    }

    // Decodes once and passes the message on through m_PreloadData. The hints only announce the
    // dependencies: no reference is taken here, that is left to AcquireSprite.
    qeResource::Result SpriteResourcePreload(const qeResource::PreloadParams* params)
    {
        qeGameSystemYDF::SpriteDesc* desc = 0;
        qeResource::Result result = LoadSpriteDesc(params->m_Buffer, params->m_BufferSize, params->m_Filename, &desc);
        if (result != qeResource::RESULT_OK)
            return result;
        if (params->m_HintInfo)
        {
            // Slots without a texture name are skipped here, whereas AcquireSprite asks for an
            // empty path and reports the failed load.
            for (uint32_t i = 0; i < desc->m_Textures.m_Count; ++i)
                if (desc->m_Textures[i].m_Texture)
                    qeResource::PreloadHint(params->m_HintInfo, desc->m_Textures[i].m_Texture);
            if (desc->m_Material)
                qeResource::PreloadHint(params->m_HintInfo, desc->m_Material);
        }
        // A tile set name leads to a log line and nothing else; the sprite goes on loading from
        // its texture slots.
        if (desc->m_TileSet && desc->m_TileSet[0])
            qeLogInfo("Using tilesets for sprites is deprecated. '%s' will not be loaded or used.", desc->m_TileSet);
        *params->m_PreloadData = desc;
        return qeResource::RESULT_OK;
    }

    // Counts the record and its slot array, so 2 slots add twice the size of a SpriteTextureSlot.
    // The decoded message and the referenced texture sets and material are not included.
    static uint32_t SpriteResourceSize(const SpriteResource* resource)
    {
        return (uint32_t)(sizeof(SpriteResource) + resource->m_NumTextures * sizeof(SpriteTextureSlot));
    }

    // The entries are matched by position, so their order must follow the members of
    // DescResourceOps. Create, destroy and recreate share this one table, which keeps acquiring
    // and releasing paired across them.
    static const DescResourceOps<SpriteResource, qeGameSystemYDF::SpriteDesc> SPRITE_OPS = {
        LoadSpriteDesc, AcquireSprite, ReleaseAcquired, SpriteResourceSize,
    };

    qeResource::Result SpriteResourceCreate(const qeResource::CreateParams* params)
    {
        return CreateDescResource(params, SPRITE_OPS);
    }

    qeResource::Result SpriteResourceDestroy(const qeResource::DestroyParams* params)
    {
        return DestroyDescResource(params, SPRITE_OPS);
    }

    qeResource::Result SpriteResourceRecreate(const qeResource::RecreateParams* params)
    {
        return RecreateDescResource(params, SPRITE_OPS);
    }

    static qeResource::Result RegisterSpriteType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // The sprite callbacks read no type context, so a zero is passed where the sound data
        // types hand over theirs.
        return qeResource::SetupType(context, type, 0, SpriteResourcePreload, SpriteResourceCreate, 0, SpriteResourceDestroy,
                                     SpriteResourceRecreate);
    }

    void RegisterSpriteResourceType()
    {
        // Static so that it outlives this call and repeated calls pass the same registration
        // object.
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "spritec", RegisterSpriteType);
    }
}
