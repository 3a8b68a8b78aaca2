// Sprite properties: scale, size, slice-9 borders, playback, the material
// and texture-set overrides, and material constants or vertex attributes
// under any other name.
#include <string.h>

#include <sprite_ydf.h>
#include <texture_set_ydf.h>

#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/render/material.h>
#include <qesdk/ylib/hash.h>

#include "comp_private.h"
#include "comp_sprite_private.h"

namespace qeGameSystem
{
    using namespace qeGameObject;

    // Each table holds the hash of the whole vector's name and of its parts. The fifth name
    // differs by kind: "xy", two components at once, for scale and size, but "w", a single
    // component, for slice.
    static const VectorPropertyNames SPRITE_SCALE = {qeHashString64("scale"), qeHashString64("scale.x"), qeHashString64("scale.y"),
                                                     qeHashString64("scale.z"), qeHashString64("scale.xy"), 0};
    static const VectorPropertyNames SPRITE_SIZE = {qeHashString64("size"), qeHashString64("size.x"), qeHashString64("size.y"),
                                                    qeHashString64("size.z"), qeHashString64("size.xy"), 0};
    static const VectorPropertyNames SPRITE_SLICE = {qeHashString64("slice"), qeHashString64("slice.x"), qeHashString64("slice.y"),
                                                     qeHashString64("slice.z"), qeHashString64("slice.w"), 0};
    static const uint64_t PROP_CURSOR = qeHashString64("cursor");
    static const uint64_t PROP_PLAYBACK_RATE = qeHashString64("playback_rate");
    static const uint64_t PROP_FRAME_COUNT = qeHashString64("frame_count");

    // Get and set both ask this first, so that the vector helpers are called only with an id from
    // their own table. The unused sixth entry, 0, is not compared.
    static bool IsVectorName(uint64_t id, const VectorPropertyNames& names)
    {
        return id == names.m_Whole || id == names.m_X || id == names.m_Y || id == names.m_Z || id == names.m_Fourth;
    }

    // The user data holds the component's index in the world's pool, not a pointer.
    static SpriteComponent* GetComponent(void* world, uintptr_t* user_data)
    {
        return &((SpriteWorld*)world)->m_Components.Get((uint32_t)*user_data);
    }

    // The sampler name hash the first option names, or 0 without a key.
    static bool GetKey(const PropertyOptions* options, uint64_t* out_key)
    {
        // Only the first option counts. On false out_key is left as it was, so callers must test
        // the result and not the key.
        if (!options || !options->m_OptionsCount || !(options->m_Options[0].m_Flags & PROPERTY_OPTION_FLAG_KEY))
            return false;
        *out_key = options->m_Options[0].m_Value;
        return true;
    }

    // Options carry either an index or a sampler key in the same value field. A key must not be
    // read as an index, so it gives element 0, as do missing options; an option with value 3 and
    // no key flag gives 3.
    static uint32_t GetArrayIndex(const PropertyOptions* options)
    {
        if (!options || !options->m_OptionsCount || (options->m_Options[0].m_Flags & PROPERTY_OPTION_FLAG_KEY))
            return 0;
        return (uint32_t)options->m_Options[0].m_Value;
    }

    // ------------------------------------------------------------------ overrides

    void SpriteFreeOverrides(qeResource::HFactory factory, SpriteComponent* component)
    {
        // Releases the one reference held per texture set and for the material, then frees the
        // records. Without a factory the references are not released, only the memory is freed. A
        // second call finds null and does nothing.
        SpriteOverrides* overrides = component->m_Overrides;
        if (!overrides)
            return;
        for (uint32_t i = 0; i < overrides->m_NumTextures; ++i)
            if (overrides->m_Textures[i].m_TextureSet && factory)
                qeResource::Release(factory, overrides->m_Textures[i].m_TextureSet);
        if (overrides->m_Material && factory)
            qeResource::Release(factory, overrides->m_Material);
        delete[] overrides->m_Textures;
        delete overrides;
        component->m_Overrides = 0;
        // The sprite now draws with the resource's own sets again, so SpriteFollowContent must not
        // skip it on the strength of what it followed before.
        component->m_ContentFollowed = 0;
    }

    // Builds a new slot array in the material's sampler order and hands the old references over
    // without acquiring or releasing them. With old slots A and B and new samplers B and C, B's
    // set moves to slot 0, C stays empty and A's set is released. A null material gives no slots,
    // and every old set is released.
    void SpriteRebuildTextureOverrides(qeResource::HFactory factory, SpriteOverrides* overrides, MaterialResource* material)
    {
        qeRender::HMaterial render_material = material ? material->m_Material : 0;
        uint32_t count = render_material ? qeRender::GetMaterialSamplerCount(render_material) : 0;
        SpriteTextureSlot* slots = count ? new SpriteTextureSlot[count] : 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            slots[i].m_SamplerNameHash = qeRender::GetMaterialSamplerNameHash(render_material, i);
            // The matching below takes an empty slot as free, so each slot needs its null before
            // the first set is moved.
            slots[i].m_TextureSet = 0;
        }
        for (uint32_t old = 0; old < overrides->m_NumTextures; ++old)
        {
            SpriteTextureSlot& entry = overrides->m_Textures[old];
            if (!entry.m_TextureSet)
                continue;
            bool moved = false;
            for (uint32_t i = 0; i < count && !moved; ++i)
            {
                // The test for an empty slot matters when two samplers have the same name: the
                // first old set takes the first slot and the next one goes on to the second,
                // instead of overwriting a reference that would then never be released.
                if (slots[i].m_SamplerNameHash == entry.m_SamplerNameHash && !slots[i].m_TextureSet)
                {
                    slots[i].m_TextureSet = entry.m_TextureSet;
                    moved = true;
                }
            }
            if (!moved && factory)
                qeResource::Release(factory, entry.m_TextureSet);
        }
        // Frees only the array. By now each reference in it has a new owner or has been dealt with
        // above.
        delete[] overrides->m_Textures;
        overrides->m_Textures = slots;
        overrides->m_NumTextures = count;
    }

    // Creates the record on first use; an existing one is returned unchanged, whatever build_slots
    // says. SetMaterial passes false because it builds the slots itself from the new material.
    static SpriteOverrides* EnsureOverrides(SpriteComponent* component, bool build_slots)
    {
        if (!component->m_Overrides)
        {
            component->m_Overrides = new SpriteOverrides();
            memset(component->m_Overrides, 0, sizeof(SpriteOverrides));
            // A null factory is enough here: the record was just zeroed, so there are no old slots
            // whose sets could need a release.
            if (build_slots)
                SpriteRebuildTextureOverrides(0, component->m_Overrides, component->m_Resource ? component->m_Resource->m_Material : 0);
        }
        return component->m_Overrides;
    }

    // ------------------------------------------------------------------ image

    static TextureSetResource* GetImage(const SpriteComponent* component, const PropertyOptions* options)
    {
        // With a key, the override slots are searched before the resource's slots, and an override
        // slot that has the name but no set answers with the set of slot 0. Slot 0 is also the
        // answer without a key or when no name matches.
        uint64_t key = 0;
        if (GetKey(options, &key))
        {
            if (const SpriteOverrides* overrides = component->m_Overrides)
                for (uint32_t i = 0; i < overrides->m_NumTextures; ++i)
                    if (overrides->m_Textures[i].m_SamplerNameHash == key)
                        return overrides->m_Textures[i].m_TextureSet ? overrides->m_Textures[i].m_TextureSet : GetSpriteTextureSet(component, 0);
            const SpriteResource* resource = component->m_Resource;
            for (uint32_t i = 0; resource && i < resource->m_NumTextures; ++i)
                if (resource->m_Textures[i].m_SamplerNameHash == key && resource->m_Textures[i].m_TextureSet)
                    return GetSpriteTextureSet(component, i);
        }
        return GetSpriteTextureSet(component, 0);
    }

    // Plays the current animation again on the (new) first texture set, else
    // its first animation, else none.
    static void ReplayOnFirstTextureSet(SpriteComponent* component)
    {
        // Cursor and rate are read before anything is played or cleared, since both calls change
        // the playback state. The cursor goes in as the start offset, so a sprite at 0.25 goes on
        // from 0.25 in the new set.
        TextureSetResource* texture_set = GetSpriteTextureSet(component, 0);
        float offset = GetSpriteFlipbookCursor(&component->m_Flipbook);
        float rate = component->m_PlaybackRate;
        if (texture_set && texture_set->m_TextureSet)
        {
            if (texture_set->m_AnimationIds.Get(component->m_AnimationId))
            {
                // Puts back the rate as the script set it, so that a negative rate still reads
                // back the same after the image changes.
                if (SpritePlayAnimation(component, component->m_AnimationId, offset, rate))
                    component->m_PlaybackRate = rate;
                // Returns even when playing failed: SpritePlayAnimation has then already left the
                // sprite without an animation.
                return;
            }
            // The set's own list order: the same choice on every run.
            if (texture_set->m_TextureSet->m_Animations.m_Count)
            {
                // The list stores names as strings, while animations are played by the hash of the
                // name.
                uint64_t id = qeHashString64(texture_set->m_TextureSet->m_Animations[0].m_Id);
                if (SpritePlayAnimation(component, id, offset, rate))
                    component->m_PlaybackRate = rate;
                return;
            }
        }
        // Reached when there is no usable first set or its animation list is empty; the sprite
        // must not keep an animation that belongs to the former set.
        SpriteClearAnimation(component);
    }

    static PropertyResult SetImage(SpriteWorld* world, SpriteComponent* component, const PropertyVariant& value, const PropertyOptions* options)
    {
        // The slots are needed before the key can be looked up, so they are built from the
        // resource's material if this is the sprite's first override.
        SpriteOverrides* overrides = EnsureOverrides(component, true);
        SpriteTextureSlot* slot = 0;
        uint64_t key = 0;
        if (GetKey(options, &key))
        {
            for (uint32_t i = 0; i < overrides->m_NumTextures && !slot; ++i)
                if (overrides->m_Textures[i].m_SamplerNameHash == key)
                    slot = &overrides->m_Textures[i];
            if (!slot)
                return PROPERTY_RESULT_NOT_FOUND;
        }
        else
        {
            // Happens when the material has no samplers or there is no material. The array pointer
            // is null in that case, so the assignment loses nothing. The single slot has no name
            // and can be reached only without a key.
            if (!overrides->m_NumTextures)
            {
                overrides->m_Textures = new SpriteTextureSlot[1];
                overrides->m_Textures[0].m_SamplerNameHash = 0;
                overrides->m_Textures[0].m_TextureSet = 0;
                overrides->m_NumTextures = 1;
            }
            slot = &overrides->m_Textures[0];
        }
        // The slot's pointer is passed by address for the helper to replace. On failure the
        // function returns before any key is marked or playback is touched.
        PropertyResult result = SetResourceFromProperty(world->m_Context->m_Factory, PropertyVariant::FromHash(value.m_Hash), EXT_HASH_TEXTURESETC,
                                                        (void**)&slot->m_TextureSet);
        if (result != PROPERTY_RESULT_OK)
            return result;
        // Both keys depend on the texture sets: the batch key decides which sprites share a draw
        // object, the cache key which frame data is looked up.
        component->m_BatchKeyDirty = 1;
        component->m_CacheKeyDirty = 1;
        ReplayOnFirstTextureSet(component);
        return PROPERTY_RESULT_OK;
    }

    static PropertyResult SetMaterial(SpriteWorld* world, SpriteComponent* component, const PropertyVariant& value)
    {
        SpriteOverrides* overrides = EnsureOverrides(component, false);
        PropertyResult result = SetResourceFromProperty(world->m_Context->m_Factory, PropertyVariant::FromHash(value.m_Hash), EXT_HASH_MATERIALC,
                                                        (void**)&overrides->m_Material);
        if (result == PROPERTY_RESULT_OK)
        {
            // The new material must be in place first, because its sampler names decide which
            // texture overrides survive.
            SpriteRebuildTextureOverrides(world->m_Context->m_Factory, overrides, overrides->m_Material);
            component->m_BatchKeyDirty = 1;
        }
        return result;
    }

    // ------------------------------------------------------------------ constants and attributes

    static bool SpriteFindConstant(void* user_data, uint64_t name_hash, qeRender::HConstant* out_constant)
    {
        // A sprite has no constant set until its first constant is written, so a null set simply
        // means that it overrides nothing.
        SpriteComponent* component = (SpriteComponent*)user_data;
        return component->m_RenderConstants && FindRenderConstant(component->m_RenderConstants, name_hash, out_constant);
    }

    static void SpriteSetConstantCallback(void* user_data, uint64_t name_hash, uint32_t array_index, uint32_t element_index,
                                          const PropertyVariant& variant)
    {
        SpriteComponent* component = (SpriteComponent*)user_data;
        if (!component->m_RenderConstants)
            component->m_RenderConstants = NewRenderConstantSet();
        MaterialResource* material = GetSpriteMaterial(component);
        SetRenderConstantElement(component->m_RenderConstants, material ? material->m_Material : 0, name_hash, array_index, element_index, variant);
        // Sprites with equal batch keys share one draw object, so a sprite with changed constants
        // has to get a new key or it would be drawn with the values of its old batch.
        component->m_BatchKeyDirty = 1;
    }

    static bool SpriteFindResourceAttribute(void* user_data, uint64_t name_hash, const qeGraphicsYDF::VertexAttribute** out_attribute)
    {
        const SpriteComponent* component = (const SpriteComponent*)user_data;
        const qeGameSystemYDF::SpriteDesc* desc = component->m_Resource ? component->m_Resource->m_Desc : 0;
        if (!desc)
            return false;
        // The result points into the resource's description and is not owned by the caller.
        int32_t index = FindVertexAttributeIndex(desc->m_Attributes.m_Elements, desc->m_Attributes.m_Count, name_hash);
        if (index < 0)
            return false;
        *out_attribute = &desc->m_Attributes.m_Elements[index];
        return true;
    }

    // ------------------------------------------------------------------ callbacks

    PropertyResult SpriteGetProperty(const GetPropertyParams* params, PropertyValue* out_value)
    {
        // The sprite's own names are tested first, so a material constant called "size" cannot be
        // reached here. Other names are tried as a constant and then as a vertex attribute.
        SpriteWorld* world = (SpriteWorld*)params->m_World;
        SpriteComponent* c = GetComponent(params->m_World, params->m_UserData);
        uint64_t id = params->m_PropertyId;
        qeResource::HFactory factory = world->m_Context->m_Factory;
        if (IsVectorName(id, SPRITE_SCALE))
            return GetVector3Property(*out_value, id, c->m_Scale, SPRITE_SCALE);
        if (IsVectorName(id, SPRITE_SIZE))
            return GetVector3Property(*out_value, id, c->m_Size, SPRITE_SIZE);
        if (IsVectorName(id, SPRITE_SLICE))
            return GetVector4Property(*out_value, id, c->m_Slice9, SPRITE_SLICE);
        if (id == PROP_CURSOR)
            out_value->m_Variant = PropertyVariant::FromNumber(GetSpriteFlipbookCursor(&c->m_Flipbook));
        else if (id == PROP_PLAYBACK_RATE)
            out_value->m_Variant = PropertyVariant::FromNumber(c->m_PlaybackRate);
        else if (id == PROP_FRAME_COUNT)
            out_value->m_Variant = PropertyVariant::FromNumber((double)c->m_Flipbook.m_FrameCount);
        else if (id == PROP_ANIMATION)
            out_value->m_Variant = PropertyVariant::FromHash(c->m_AnimationId);
        else if (id == PROP_MATERIAL)
            return GetResourcePathProperty(factory, GetSpriteMaterial(c), *out_value);
        else if (id == PROP_IMAGE)
        {
            TextureSetResource* texture_set = GetImage(c, params->m_Options);
            if (!texture_set)
                return PROPERTY_RESULT_RESOURCE_NOT_FOUND;
            return GetResourcePathProperty(factory, texture_set, *out_value);
        }
        else if (id == PROP_TEXTURE[0])
        {
            TextureSetResource* texture_set = GetSpriteTextureSet(c, 0);
            if (!texture_set || !texture_set->m_Texture)
                return PROPERTY_RESULT_RESOURCE_NOT_FOUND;
            out_value->m_Variant = PropertyVariant::FromHash(texture_set->m_TexturePath);
        }
        else
        {
            MaterialResource* material = GetSpriteMaterial(c);
            qeRender::HMaterial render_material = material ? material->m_Material : 0;
            if (!render_material)
                return PROPERTY_RESULT_NOT_FOUND;
            // Only "not found" leads on to the attributes. Any other result, errors included, is
            // final, because the name did belong to a constant.
            PropertyResult result = GetConstantProperty(render_material, id, GetArrayIndex(params->m_Options), *out_value, false, SpriteFindConstant, c);
            if (result != PROPERTY_RESULT_NOT_FOUND)
                return result;
            return GetDynamicAttributeProperty(&world->m_DynamicAttributePool, c->m_DynamicAttributeIndex, render_material, id, *out_value,
                                               SpriteFindResourceAttribute, c);
        }
        return PROPERTY_RESULT_OK;
    }

    PropertyResult SpriteSetProperty(const SetPropertyParams* params)
    {
        SpriteWorld* world = (SpriteWorld*)params->m_World;
        SpriteComponent* c = GetComponent(params->m_World, params->m_UserData);
        uint64_t id = params->m_PropertyId;
        const PropertyVariant& value = params->m_Value;
        // In automatic mode SpriteUpdateFrame takes the size from the frame, so a size written by
        // a script would not last; size and slice writes are refused. A sprite without a resource
        // or description counts as manual.
        bool auto_size = c->m_Resource && c->m_Resource->m_Desc && c->m_Resource->m_Desc->m_SizeMode == qeGameSystemYDF::SIZE_MODE_AUTO;
        if (IsVectorName(id, SPRITE_SCALE))
            return SetVector3Property(id, value, &c->m_Scale, SPRITE_SCALE);
        if (IsVectorName(id, SPRITE_SIZE))
            return auto_size ? PROPERTY_RESULT_UNSUPPORTED_OPERATION : SetVector3Property(id, value, &c->m_Size, SPRITE_SIZE);
        if (IsVectorName(id, SPRITE_SLICE))
        {
            if (auto_size)
                return PROPERTY_RESULT_UNSUPPORTED_OPERATION;
            PropertyResult result = SetVector4Property(id, value, &c->m_Slice9, SPRITE_SLICE);
            if (result == PROPERTY_RESULT_OK)
            {
                const qeVMath::Vector4& s = c->m_Slice9;
                // Taken from all four borders, since the write may have changed just one. From all
                // zeros, setting slice.x to 8 gives the sum 8 and turns slicing on; setting it
                // back to 0 turns it off.
                c->m_UseSlice9 = (s.x + s.y + s.z + s.w) != 0.0f;
                // A cache entry records whether the sprite is a quad or slice-9 or else a frame
                // polygon, so the entry in use may no longer fit.
                c->m_CacheKeyDirty = 1;
            }
            return result;
        }
        if (id == PROP_CURSOR || id == PROP_PLAYBACK_RATE)
        {
            if (value.m_Type != PROPERTY_TYPE_NUMBER)
                return PROPERTY_RESULT_TYPE_MISMATCH;
            float number = (float)value.m_Number;
            if (id == PROP_CURSOR)
            {
                SetSpriteFlipbookCursor(&c->m_Flipbook, number);
                // The frame is derived from the cursor; without this call the sprite would keep
                // the old frame, and in automatic mode its size, after the cursor has moved.
                SpriteUpdateFrame(c);
            }
            else
            {
                // The rate is kept twice: as given, for reading back, and clamped for the
                // flipbook. A rate of -2 reads back as -2 while the flipbook gets 0 and stands
                // still; a NaN also fails the comparison and gives 0.
                c->m_PlaybackRate = number;
                c->m_Flipbook.m_PlaybackRate = number > 0.0f ? number : 0.0f;
            }
            return PROPERTY_RESULT_OK;
        }
        if (id == PROP_FRAME_COUNT || id == PROP_ANIMATION)
            return PROPERTY_RESULT_READ_ONLY;
        // Overrides choose texture sets: the content is followed again.
        if (id == PROP_MATERIAL || id == PROP_IMAGE)
            c->m_ContentFollowed = 0;
        // The flag was cleared before the outcome is known; if the override fails, this costs no
        // more than an extra check of the content.
        if (id == PROP_MATERIAL)
            return SetMaterial(world, c, value);
        if (id == PROP_IMAGE)
            return SetImage(world, c, value, params->m_Options);
        MaterialResource* material = GetSpriteMaterial(c);
        qeRender::HMaterial render_material = material ? material->m_Material : 0;
        if (!render_material)
            return PROPERTY_RESULT_NOT_FOUND;
        PropertyResult result = SetConstantProperty(render_material, id, value, GetArrayIndex(params->m_Options), SpriteSetConstantCallback, c);
        if (result != PROPERTY_RESULT_NOT_FOUND)
            return result;
        // The attribute index is passed by address because the sprite may have no entry in the
        // pool yet and the helper has to be able to store one.
        result = SetDynamicAttributeProperty(&world->m_DynamicAttributePool, &c->m_DynamicAttributeIndex, render_material, id, value,
                                             SpriteFindResourceAttribute, c, 0);
        // The constant path marks the batch key in its callback; attributes have no such callback,
        // so a successful write marks it here.
        if (result == PROPERTY_RESULT_OK)
            c->m_BatchKeyDirty = 1;
        return result;
    }
}
