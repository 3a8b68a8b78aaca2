// What sprites read of their texture sets: animations to play, the frame
// data cache shared by sprites that show the same frame, and the batch key.
//
// Every read of a texture set's lists is bounded here: a set whose lists
// do not cover its animations is refused when a sprite file loads it
// (CheckSpriteTextureSet), and the cache still checks each index it reads.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sprite_ydf.h>
#include <texture_set_ydf.h>

#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "comp_private.h"
#include "comp_sprite_private.h"
#include "gamesys/resources/res_type_private.h"

namespace qeGameSystem
{
    // Resolves what a sprite shows into frame data that sprites can share. A texture set is
    // checked first; later the component's overrides and resource decide which set and material
    // each slot uses, and playback picks an animation and frame in the first set. Changes set
    // dirty flags, and the batch key has to be computed before the cache key, which hashes it. The
    // cache key then finds an entry that lives both in a hash table and in a list ordered by last
    // use, from whose tail old entries are freed.
    const char* CheckSpriteTextureSet(const TextureSetResource* texture_set, char* buffer, uint32_t buffer_size)
    {
        const qeGameSystemYDF::TextureSet* set = texture_set ? texture_set->m_TextureSet : 0;
        if (!set)
            return "it has no description";
        if (set->m_Animations.m_Count == 0)
            return "it has no animations";
        for (uint32_t i = 0; i < set->m_Animations.m_Count; ++i)
        {
            const qeGameSystemYDF::TextureSetAnimation& a = set->m_Animations[i];
            if (a.m_End <= a.m_Start)
                return "an animation has no frames";
            // m_End is one past the last frame, so it may equal the count: an animation from 2 to
            // 5 fits a list of 5 and reads positions 2, 3 and 4.
            if (a.m_End > set->m_FrameIndices.m_Count)
            {
                uint32_t count = (uint32_t)set->m_FrameIndices.m_Count;
                // This message is written to the caller's buffer while the others are literals, so
                // the returned pointer must not outlive the buffer.
                snprintf(buffer, buffer_size, "the animation '%s' runs past the frame list (to frame %u; the set has %u frame%s)",
                         a.m_Id ? a.m_Id : "", a.m_End - 1, count, count == 1 ? "" : "s");
                return buffer;
            }
            if (!IsValidSpritePlayback((uint32_t)a.m_Playback))
                return "an animation has an unknown playback mode";
        }
        uint32_t frames = TextureSetFrameCount(set);
        // The list holds frame numbers that are later used to index the texture coordinates, so
        // the values are checked as well as the length.
        for (uint32_t i = 0; i < set->m_FrameIndices.m_Count; ++i)
            if (set->m_FrameIndices[i] >= frames)
                return "a frame has no texture coordinates";
        return 0;
    }

    // Finds the set in use for a slot, with overrides before the resource's own. The slot must lie
    // within both the resource's and the component's counts, otherwise the result is null, which
    // lets callers loop over more slots than the sprite has.
    TextureSetResource* GetSpriteTextureSet(const SpriteComponent* component, uint32_t slot)
    {
        const SpriteResource* resource = component->m_Resource;
        if (!resource || slot >= resource->m_NumTextures || slot >= component->m_TextureCount)
            return 0;
        if (const SpriteOverrides* overrides = component->m_Overrides)
        {
            // An image set without a sampler name replaces the first texture set.
            if (slot == 0 && overrides->m_NumTextures && overrides->m_Textures[0].m_TextureSet)
                return overrides->m_Textures[0].m_TextureSet;
            // Other overrides are matched to the slot by sampler name, not by position, and
            // entries without a set are skipped.
            for (uint32_t i = 0; i < overrides->m_NumTextures; ++i)
                if (overrides->m_Textures[i].m_TextureSet && overrides->m_Textures[i].m_SamplerNameHash == resource->m_Textures[slot].m_SamplerNameHash)
                    return overrides->m_Textures[i].m_TextureSet;
        }
        return resource->m_Textures[slot].m_TextureSet;
    }

    // An override material wins over the resource's; null when there is neither.
    MaterialResource* GetSpriteMaterial(const SpriteComponent* component)
    {
        if (component->m_Overrides && component->m_Overrides->m_Material)
            return component->m_Overrides->m_Material;
        return component->m_Resource ? component->m_Resource->m_Material : 0;
    }

    // ------------------------------------------------------------------ playback

    void SpriteClearAnimation(SpriteComponent* component)
    {
        // Id 0 stands for no animation, which SpriteFollowContent relies on to skip the restart.
        // The flipbook's cursor and frame count are left as they are.
        component->m_AnimationId = 0;
        component->m_Flipbook.m_Frame = 0;
        component->m_Flipbook.m_Playback = SPRITE_PLAYBACK_NONE;
        component->m_Flipbook.m_Playing = 0;
        component->m_AnimationIndex = 0;
        component->m_CacheKeyDirty = 1;
    }

    // The index was stored when the animation started and the first set may have been replaced
    // since, so it is checked against the set found now. The result points into that set and must
    // not be kept past it.
    static const qeGameSystemYDF::TextureSetAnimation* CurrentAnimation(const SpriteComponent* component)
    {
        TextureSetResource* texture_set = GetSpriteTextureSet(component, 0);
        if (!texture_set || !texture_set->m_TextureSet || component->m_AnimationIndex >= texture_set->m_TextureSet->m_Animations.m_Count)
            return 0;
        return &texture_set->m_TextureSet->m_Animations[component->m_AnimationIndex];
    }

    // The frame's size from tex_dims when the set has them, else the animation's.
    static void FollowFrameSize(SpriteComponent* component)
    {
        const SpriteResource* resource = component->m_Resource;
        // In the other size modes m_Size is left untouched.
        if (!resource || resource->m_Desc->m_SizeMode != qeGameSystemYDF::SIZE_MODE_AUTO)
            return;
        const qeGameSystemYDF::TextureSetAnimation* a = CurrentAnimation(component);
        if (!a)
            return;
        const qeGameSystemYDF::TextureSet* set = GetSpriteTextureSet(component, 0)->m_TextureSet;
        uint32_t frame = a->m_Start + component->m_Flipbook.m_Frame;
        float dims[2] = {(float)a->m_Width, (float)a->m_Height};
        if (set->m_TexDims.m_Count >= (uint64_t)(frame + 1) * 2 * sizeof(float))
            memcpy(dims, set->m_TexDims.m_Data + (size_t)frame * 2 * sizeof(float), sizeof(dims));
        component->m_Size = qeVMath::Vector3(dims[0], dims[1], 1.0f);
    }

    void SpriteUpdateFrame(SpriteComponent* component)
    {
        // An unchanged frame leaves the key and size alone, so a sprite whose cursor moves within
        // one frame keeps using its cache entry.
        if (UpdateSpriteFlipbookFrame(&component->m_Flipbook))
        {
            component->m_CacheKeyDirty = 1;
            FollowFrameSize(component);
        }
    }

    static uint64_t SlotGeneration(const SpriteComponent* component, uint32_t slot)
    {
        const TextureSetResource* texture_set = GetSpriteTextureSet(component, slot);
        return texture_set ? texture_set->m_Generation : 0;
    }

    // The slots that can have a texture set; the others have none (generation 0).
    static uint32_t SlotsWithSets(const SpriteComponent* component)
    {
        uint32_t slots = component->m_Resource ? component->m_Resource->m_NumTextures : 0;
        // The smaller of the two counts, the same bound that GetSpriteTextureSet applies.
        return slots < component->m_TextureCount ? slots : component->m_TextureCount;
    }

    // Numbers, new with every load: a key, never a name, so not recorded.
    static uint64_t ContentStamp(const SpriteComponent* component)
    {
        // Unused slots stay 0 and the whole array is hashed, so the input has a fixed length and a
        // set moving from one slot to another changes the stamp.
        uint64_t generations[1 + MAX_SPRITE_TEXTURE_COUNT] = {};
        generations[0] = component->m_Resource ? component->m_Resource->m_Generation : 0;
        for (uint32_t i = 0, slots = SlotsWithSets(component); i < slots; ++i)
            generations[1 + i] = SlotGeneration(component, i);
        return qeHashBufferNoReverse64(generations, sizeof(generations));
    }

    // Brings a sprite in line with its resource and sets after any of them was loaded again, and
    // restarts its animation where it was. An unchanged stamp ends the work early.
    void SpriteFollowContent(SpriteComponent* component)
    {
        // The slot count first: the stamp covers the slots the resource has now.
        const SpriteResource* resource = component->m_Resource;
        uint32_t slots = resource ? resource->m_NumTextures : 0;
        // The clamp keeps slot indices inside the arrays sized by MAX_SPRITE_TEXTURE_COUNT.
        component->m_TextureCount = (uint8_t)(slots < MAX_SPRITE_TEXTURE_COUNT ? slots : MAX_SPRITE_TEXTURE_COUNT);
        uint64_t stamp = ContentStamp(component);
        if (stamp == component->m_ContentStamp)
            return;
        component->m_ContentStamp = stamp;
        component->m_BatchKeyDirty = 1;
        component->m_CacheKeyDirty = 1;
        if (component->m_AnimationId == 0)
            return;
        // Cleared here because SpritePlayAnimation would log an error for a sprite that simply has
        // no textures now.
        if (component->m_TextureCount == 0)
        {
            SpriteClearAnimation(component);
            return;
        }
        // The animation by its id in the new first set, at the same place.
        SpriteFlipbook before = component->m_Flipbook;
        // Saved apart from the flipbook, since SpritePlayAnimation overwrites the component's rate
        // with the flipbook's.
        float rate = component->m_PlaybackRate;
        // On failure the animation has already been cleared, so there is nothing to restore.
        if (!SpritePlayAnimation(component, component->m_AnimationId, 0.0f, before.m_PlaybackRate))
            return;
        component->m_PlaybackRate = rate;
        // The internal cursor is copied directly. Passing it as an offset would lose the second
        // half of a ping-pong, because an offset is placed in the forward half.
        component->m_Flipbook.m_Cursor = before.m_Cursor;
        // A stopped animation stays stopped, and one whose new mode is SPRITE_PLAYBACK_NONE does
        // not start again.
        component->m_Flipbook.m_Playing = before.m_Playing && component->m_Flipbook.m_Playing;
        // The start derived the frame for offset 0, so it is derived once more from the restored
        // cursor.
        SpriteUpdateFrame(component);
    }

    // Saves hashing a stamp for every sprite on every call. The flags of all components are reset
    // when the last resource generation has moved, and each sprite is then followed once until it
    // moves again.
    void SpriteFollowContent(SpriteWorld* world, SpriteComponent* component)
    {
        uint64_t generation = LastResourceGeneration();
        if (generation != world->m_FollowedGeneration)
        {
            qeArray<SpriteComponent>& records = world->m_Components.GetRawObjects();
            for (uint32_t i = 0; i < records.Size(); ++i)
                records[i].m_ContentFollowed = 0;
            world->m_FollowedGeneration = generation;
        }
        if (component->m_ContentFollowed)
            return;
        SpriteFollowContent(component);
        component->m_ContentFollowed = 1;
    }

    // Starts an animation of the first texture set by id. The checks come before the new state is
    // written, and each failure clears the animation and returns false, so a sprite never keeps
    // half of an old animation.
    bool SpritePlayAnimation(SpriteComponent* component, uint64_t animation_id, float offset, float rate)
    {
        TextureSetResource* texture_set = GetSpriteTextureSet(component, 0);
        if (!texture_set || !texture_set->m_TextureSet)
        {
            SpriteClearAnimation(component);
            qeLogError("Unable to play animation '%s' since the sprite has no texture.", qeHashReverseSafe64(animation_id));
            return false;
        }
        const uint32_t* index = texture_set->m_AnimationIds.Get(animation_id);
        // The id table is separate from the animation list, so the index it gives is checked
        // before use.
        if (!index || *index >= texture_set->m_TextureSet->m_Animations.m_Count)
        {
            SpriteClearAnimation(component);
            qeLogError("Unable to play animation '%s' from texture '%s' since it could not be found.", qeHashReverseSafe64(animation_id),
                       qeHashReverseSafe64(texture_set->m_TexturePath));
            return false;
        }
        const qeGameSystemYDF::TextureSetAnimation& a = texture_set->m_TextureSet->m_Animations[*index];
        SpriteAnimationParams params = {a.m_Start, a.m_End, (float)a.m_Fps, (uint32_t)a.m_Playback};
        // Together these make start plus frame a valid position in the frame list for as long as
        // the animation plays from this set.
        if (!IsSpriteAnimationPlayable(params) || a.m_End > texture_set->m_TextureSet->m_FrameIndices.m_Count)
        {
            SpriteClearAnimation(component);
            qeLogError("Unable to play animation '%s' from texture '%s' since it has no frames to show.", qeHashReverseSafe64(animation_id),
                       qeHashReverseSafe64(texture_set->m_TexturePath));
            return false;
        }
        component->m_AnimationIndex = (uint16_t)*index;
        // The id needs its own test: going from frame 0 of one animation to frame 0 of another
        // leaves the frame number equal, and StartSpriteFlipbook returns false.
        if (animation_id != component->m_AnimationId)
            component->m_CacheKeyDirty = 1;
        component->m_AnimationId = animation_id;
        if (StartSpriteFlipbook(&component->m_Flipbook, params, offset, rate))
            component->m_CacheKeyDirty = 1;
        // Takes back the rate after its clamp, so a rate of -1 reads as 0 on the component.
        component->m_PlaybackRate = component->m_Flipbook.m_PlaybackRate;
        // Done even if the frame number is the same, since another animation can have another
        // size.
        FollowFrameSize(component);
        return true;
    }

    // ------------------------------------------------------------------ batch and cache keys

    static void HashIdentity(qeHashState32* state, const void* object)
    {
        // Widened to 64 bits so the same number of bytes is hashed whatever the pointer size. The
        // address itself is hashed, so a key has meaning only within the running process.
        uint64_t identity = (uint64_t)(uintptr_t)object;
        qeHashUpdateBuffer32(state, &identity, sizeof(identity));
    }

    // Hashes what sprites must have in common to share a batch: blend mode, render constants, each
    // slot's sampler and texture set, and the material. Overrides count because sets and material
    // are looked up through the component.
    void SpriteComputeBatchKey(SpriteComponent* component)
    {
        const SpriteResource* resource = component->m_Resource;
        qeHashState32 state;
        qeHashInit32(&state, false);
        uint32_t blend_mode = resource ? (uint32_t)resource->m_Desc->m_BlendMode : 0;
        qeHashUpdateBuffer32(&state, &blend_mode, sizeof(blend_mode));
        if (component->m_RenderConstants)
            HashRenderConstantSet(component->m_RenderConstants, &state);
        uint32_t slots = resource ? resource->m_NumTextures : 0;
        for (uint32_t i = 0; i < component->m_TextureCount && i < slots; ++i)
        {
            TextureSetResource* texture_set = GetSpriteTextureSet(component, i);
            qeHashUpdateBuffer32(&state, &resource->m_Textures[i].m_SamplerNameHash, sizeof(uint64_t));
            HashIdentity(&state, texture_set);
            // A reload of the set changes what its frames look like.
            uint8_t version = texture_set ? texture_set->m_Version : 0;
            qeHashUpdateBuffer32(&state, &version, 1);
        }
        HashIdentity(&state, GetSpriteMaterial(component));
        component->m_BatchKey = qeHashFinal32(&state);
        component->m_BatchKeyDirty = 0;
        // The cache key contains the batch key, so it is stale from here on.
        component->m_CacheKeyDirty = 1;
    }

    // Narrows the batch key down to one frame of one animation. m_BatchKey must be current when
    // this runs. The result has 32 bits, so different contents can share a key; EntryFits tells
    // them apart.
    void SpriteComputeCacheKey(SpriteComponent* component)
    {
        qeHashState32 state;
        qeHashInit32(&state, false);
        qeHashUpdateBuffer32(&state, &component->m_BatchKey, sizeof(component->m_BatchKey));
        qeHashUpdateBuffer32(&state, &component->m_AnimationId, sizeof(component->m_AnimationId));
        qeHashUpdateBuffer32(&state, &component->m_Flipbook.m_Frame, sizeof(component->m_Flipbook.m_Frame));
        component->m_AnimationCacheKey = qeHashFinal32(&state);
        component->m_CacheKeyDirty = 0;
    }

    // ------------------------------------------------------------------ the cache

    static void Unlink(SpriteWorld* world, SpriteAnimationData* entry)
    {
        // A missing neighbour means the entry was at that end of the list, so the world's first or
        // last pointer moves instead.
        if (entry->m_Prev)
            entry->m_Prev->m_Next = entry->m_Next;
        else
            world->m_CacheFirst = entry->m_Next;
        if (entry->m_Next)
            entry->m_Next->m_Prev = entry->m_Prev;
        else
            world->m_CacheLast = entry->m_Prev;
        entry->m_Prev = entry->m_Next = 0;
    }

    // Callers stamp the entry with the current cache frame, so the list stays sorted from newest
    // to oldest, which is what lets expiry stop early.
    static void PushFront(SpriteWorld* world, SpriteAnimationData* entry)
    {
        entry->m_Prev = 0;
        entry->m_Next = world->m_CacheFirst;
        // In an empty list the entry becomes the last one too.
        if (world->m_CacheFirst)
            world->m_CacheFirst->m_Prev = entry;
        else
            world->m_CacheLast = entry;
        world->m_CacheFirst = entry;
    }

    void SpriteInitAnimationCache(SpriteWorld* world)
    {
        world->m_AnimationCache.SetCapacity(SPRITE_CACHE_INITIAL_BUCKETS, SPRITE_CACHE_INITIAL_CAPACITY);
        world->m_CacheFirst = world->m_CacheLast = 0;
        world->m_CacheFrame = 0;
    }

    // The list reaches every entry in the table, so walking it frees them all. Pointers that
    // components hold in m_FrameData are invalid afterwards.
    void SpriteFreeAnimationCache(SpriteWorld* world)
    {
        SpriteAnimationData* entry = world->m_CacheFirst;
        while (entry)
        {
            // Read before the free, which takes the link with it.
            SpriteAnimationData* next = entry->m_Next;
            free(entry);
            entry = next;
        }
        world->m_CacheFirst = world->m_CacheLast = 0;
        world->m_AnimationCache.Clear();
    }

    // Advances the cache's frame counter, which entry stamps and component stamps are measured
    // against, then frees entries from the old end of the list until one is recent enough.
    void SpriteUpdateAnimationDataCache(SpriteWorld* world)
    {
        world->m_CacheFrame += 1;
        uint32_t now = world->m_CacheFrame;
        while (world->m_CacheLast)
        {
            SpriteAnimationData* entry = world->m_CacheLast;
            uint32_t expiry = entry->m_Stamp + SPRITE_CACHE_MAX_AGE;
            // The sum can overflow. With a maximum age of 10, stamp 4294967290 expires at 4: at
            // 4294967295 the entry is kept by the second test, at 3 by the first, and at 4 it is
            // freed.
            bool wrapped = expiry < entry->m_Stamp;
            // Recent enough: everything before it in the list is too.
            if (now < expiry || (wrapped && now >= SPRITE_CACHE_MAX_AGE))
                break;
            Unlink(world, entry);
            // The key is read from the entry, so the table entry goes before the memory does.
            world->m_AnimationCache.Erase(entry->m_Key);
            free(entry);
        }
    }

    static void ReadCorners(const qeGameSystemYDF::TextureSet* set, uint32_t frame, float out[8])
    {
        // A frame has four corners of u and v, 32 bytes in all, so frame 2 starts at byte 64. The
        // caller must have checked the frame against TextureSetFrameCount.
        memcpy(out, set->m_TexCoords.m_Data + (size_t)frame * 8 * sizeof(float), 8 * sizeof(float));
    }

    // Builds the matrix that takes the unit square to the frame's place in the texture. Corners
    // (0, 0), (0, 0.5), (0.25, 0.5), (0.25, 0) give s = (0.25, 0) and t = (0, 0.5), so (1, 1)
    // lands on the third corner.
    static void TextureTransform(const float c[8], float out[9])
    {
        // In an upright frame the first edge keeps u and the second keeps v. When both change, the
        // frame is stored turned and the axes start from the last corner.
        bool rotated = c[0] != c[2] && c[3] != c[5];
        // Column-major; columns of (du, dv, 0) and the origin (u, v, 1).
        const float* origin = rotated ? c + 6 : c;
        const float* s = rotated ? c + 4 : c + 6;   // end of the s axis
        const float* t = rotated ? c : c + 2;       // end of the t axis
        const float m[9] = {s[0] - origin[0], s[1] - origin[1], 0.0f, t[0] - origin[0], t[1] - origin[1], 0.0f, origin[0], origin[1], 1.0f};
        memcpy(out, m, sizeof(m));
    }

    // A trimmed polygon the vertex writer can draw: at least a triangle, and
    // no index past its vertices.
    static bool IsDrawableGeometry(const qeGameSystemYDF::SpriteGeometry* geometry)
    {
        if (!geometry || geometry->m_TrimMode == qeGameSystemYDF::SPRITE_TRIM_MODE_OFF)
            return false;
        // Vertices are stored as pairs of numbers, so 8 values make 4 vertices.
        uint32_t vertex_count = geometry->m_Vertices.m_Count / 2;
        if (vertex_count < 3 || vertex_count > 0xFFFF || geometry->m_Indices.m_Count == 0 || geometry->m_Indices.m_Count > 0xFFFF)
            return false;
        for (uint32_t i = 0; i < geometry->m_Indices.m_Count; ++i)
            if (geometry->m_Indices[i] >= vertex_count)
                return false;
        return true;
    }

    // Resolves the shown frame in each slot. The entry must be zeroed beforehand, because slots
    // without a set or frame are skipped and keep what they had. The first slot that yields an
    // image name sets it, and later slots look up that name, so all of them show the same image
    // even if their sets order frames differently.
    static void FillAnimationData(const SpriteComponent* component, SpriteAnimationData* data)
    {
        bool have_name = false;
        uint64_t name = 0;
        bool trimmed_any = false;
        data->m_Quad = 1;
        data->m_AnimationId = component->m_AnimationId;
        data->m_Frame = component->m_Flipbook.m_Frame;
        for (uint32_t i = 0; i < MAX_SPRITE_TEXTURE_COUNT; ++i)
        {
            data->m_FrameIndex[i] = SPRITE_NO_FRAME;
            // Recorded for EntryFits, which compares it with the sets in use at a later lookup.
            data->m_Generation[i] = SlotGeneration(component, i);
        }
        for (uint32_t i = 0; i < component->m_TextureCount; ++i)
        {
            TextureSetResource* texture_set = GetSpriteTextureSet(component, i);
            const qeGameSystemYDF::TextureSet* set = texture_set ? texture_set->m_TextureSet : 0;
            if (!set || set->m_Animations.m_Count == 0)
                continue;
            const uint32_t* index = texture_set->m_AnimationIds.Get(component->m_AnimationId);
            // A set that lacks the animation falls back to its first one, which exists because
            // empty sets were skipped above.
            const qeGameSystemYDF::TextureSetAnimation* a =
                &set->m_Animations[index && *index < set->m_Animations.m_Count ? *index : 0];
            data->m_Animation[i] = a;
            uint32_t f = SPRITE_NO_FRAME;
            if (have_name)
            {
                const uint32_t* found = texture_set->m_FrameIds.Get(name);
                // The slot keeps SPRITE_NO_FRAME when its set lacks the image.
                if (!found)
                    continue;
                f = *found;
            }
            else
            {
                // The list turns a position into a frame number: start 10 and frame 3 read entry
                // 13. The bound matters here because a and the sprite's frame number may come from
                // different sets.
                uint32_t position = a->m_Start + component->m_Flipbook.m_Frame;
                if (position >= set->m_FrameIndices.m_Count)
                    continue;
                f = set->m_FrameIndices[position];
                // Without an image name here, the next slot goes by its own position instead.
                if (f < set->m_ImageNameHashes.m_Count)
                {
                    name = set->m_ImageNameHashes[f];
                    have_name = true;
                }
            }
            if (f >= TextureSetFrameCount(set))
                continue;
            data->m_FrameIndex[i] = f;
            data->m_PageIndex[i] = f < set->m_PageIndices.m_Count ? set->m_PageIndices[f] : 0;
            data->m_Geometry[i] = f < set->m_Geometries.m_Count ? &set->m_Geometries[f] : 0;
            float corners[8];
            ReadCorners(set, f, corners);
            TextureTransform(corners, data->m_TextureTransform[i]);
            if (IsDrawableGeometry(data->m_Geometry[i]))
                trimmed_any = true;
        }
        for (uint32_t i = 0; i < MAX_SPRITE_TEXTURE_COUNT; ++i)
            if (data->m_Generation[i])
                data->m_SetSlots = (uint8_t)(i + 1);
        // The polygon comes from slot 0. If that slot has none to draw, the entry stays a quad
        // even when another slot has one.
        if (trimmed_any && IsDrawableGeometry(data->m_Geometry[0]))
        {
            data->m_Quad = 0;
            data->m_GeometryVertexCount = data->m_Geometry[0]->m_Vertices.m_Count / 2;
            data->m_GeometryIndexCount = data->m_Geometry[0]->m_Indices.m_Count;
        }
    }

    // Whether an entry was filled for what the sprite shows now: its keys
    // can collide, and its sets may have been reloaded or destroyed since.
    static bool EntryFits(const SpriteAnimationData* entry, const SpriteComponent* component)
    {
        if (entry->m_AnimationId != component->m_AnimationId || entry->m_Frame != component->m_Flipbook.m_Frame)
            return false;
        // The slots past the sprite's recorded none.
        uint32_t slots = SlotsWithSets(component);
        if (entry->m_SetSlots > slots)
            return false;
        // This also catches a slot that was empty when the entry was filled and has a set now,
        // since its recorded generation is 0.
        for (uint32_t i = 0; i < slots; ++i)
            if (entry->m_Generation[i] != SlotGeneration(component, i))
                return false;
        return true;
    }

    // Fills an entry again in place; its place in the table and list stays.
    static void RefillAnimationData(const SpriteComponent* component, SpriteAnimationData* entry)
    {
        // The memset below wipes the whole entry, so the fields that tie it to the table and list
        // are carried over. The wipe is needed because FillAnimationData does not write skipped
        // slots.
        SpriteAnimationData* prev = entry->m_Prev;
        SpriteAnimationData* next = entry->m_Next;
        uint32_t stamp = entry->m_Stamp, key = entry->m_Key;
        memset((void*)entry, 0, sizeof(*entry));
        entry->m_Prev = prev;
        entry->m_Next = next;
        entry->m_Stamp = stamp;
        entry->m_Key = key;
        FillAnimationData(component, entry);
    }

    // The entry the sprite was given this update or the one before when it
    // is still the one its key finds (see m_FrameData), else null: the
    // table lookup is left for sprites whose key or entry changed.
    static SpriteAnimationData* RememberedEntry(const SpriteWorld* world, const SpriteComponent* component)
    {
        SpriteAnimationData* entry = component->m_FrameData;
        // Unsigned subtraction holds across a counter wrap: 0 minus 4294967295 is 1.
        uint32_t age = world->m_CacheFrame - component->m_FrameDataStamp;
        // The age is tested before the entry is touched, since an older pointer may have been
        // freed by expiry. A pointer of age 1 is valid only while SPRITE_CACHE_MAX_AGE is at least
        // 2.
        if (!entry || age > 1)
            return 0;
        return entry->m_Key == component->m_AnimationCacheKey ? entry : 0;
    }

    // Returns the frame data for the sprite's cache key, filling or creating it as needed; null
    // when memory runs out. The cache key must be current. The cache owns the entry, so callers
    // must not free it.
    SpriteAnimationData* SpriteGetAnimationData(SpriteWorld* world, SpriteComponent* component)
    {
        SpriteAnimationData* entry = RememberedEntry(world, component);
        if (!entry)
        {
            SpriteAnimationData** found = world->m_AnimationCache.Get(component->m_AnimationCacheKey);
            entry = found ? *found : 0;
        }
        if (entry)
        {
            if (!EntryFits(entry, component))
                RefillAnimationData(component, entry);
            // Moves an entry to the front once per update, however many sprites share it.
            if (entry->m_Stamp != world->m_CacheFrame)
            {
                Unlink(world, entry);
                PushFront(world, entry);
                entry->m_Stamp = world->m_CacheFrame;
            }
            component->m_FrameData = entry;
            component->m_FrameDataStamp = world->m_CacheFrame;
            return entry;
        }
        // Zeroed memory, as FillAnimationData requires.
        entry = (SpriteAnimationData*)calloc(1, sizeof(SpriteAnimationData));
        if (!entry)
            return 0;
        FillAnimationData(component, entry);
        entry->m_Stamp = world->m_CacheFrame;
        entry->m_Key = component->m_AnimationCacheKey;
        qeHashTable<uint32_t, SpriteAnimationData*>& cache = world->m_AnimationCache;
        // The table is grown before the insert, which needs a free place. A capacity of 96 gets 64
        // buckets, and a capacity of 1 would round down to 0, hence the minimum of 1.
        if (cache.Full())
        {
            uint32_t capacity = cache.Capacity() + SPRITE_CACHE_GROWTH;
            uint32_t buckets = capacity * 2 / 3;
            cache.SetCapacity(buckets ? buckets : 1, capacity);
        }
        // The lookup above found nothing under this key, so no older entry is displaced and left
        // in the list without a table entry.
        cache.Put(entry->m_Key, entry);
        PushFront(world, entry);
        component->m_FrameData = entry;
        component->m_FrameDataStamp = world->m_CacheFrame;
        return entry;
    }
}
