// The "texturesetc" resource type: a texture set's description, its
// texture, the lookup tables of animation ids and frame names, and the hull
// set of its tiles. A reload builds a complete new content beside the live
// one and moves it into the same object only when every step succeeded.
#include <qesdk/gamesys/texture_set.h>

#include <atomic>
#include <new>

#include <qesdk/gamesys/texture.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    using namespace qeGameSystemYDF;
    typedef qeResource::Result Result;

    static std::atomic<uint64_t> g_RecreateCount(0);

    uint64_t GetTextureSetRecreateCount()
    {
        return g_RecreateCount.load();
    }

    static const char* TexturePathText(const TextureSet* message)
    {
        return message->m_Texture ? message->m_Texture : "";
    }

    // The texture's name for log lines: the path the file gives, else the
    // reverse of the hash it was found by.
    static const char* TextureName(const TextureSet* message)
    {
        if (message->m_TextureHash == 0)
            return TexturePathText(message);
        return qeHashReverseSafe64(message->m_TextureHash);
    }

    // Releases what BuildTextureSet took and leaves the object empty.
    static void ReleaseTextureSetContents(qeResource::HFactory factory, TextureSetResource* resource)
    {
        if (resource->m_Texture)
            qeResource::Release(factory, resource->m_Texture);
        resource->m_Texture = 0;
        resource->m_TexturePath = 0;
        if (resource->m_TextureSet)
            qeYDF::FreeMessage(resource->m_TextureSet);
        resource->m_TextureSet = 0;
        qePhysics::FreeHullSet2D(resource->m_HullSet);
        resource->m_HullSet = 0;
    }

    static uint32_t TextureSetResourceSize(const TextureSetResource* resource, uint32_t file_size)
    {
        uint32_t entries = resource->m_AnimationIds.Capacity() + resource->m_FrameIds.Capacity();
        return (uint32_t)(resource->m_HullCollisionGroups.Capacity() * sizeof(uint64_t)) + 12 * entries + file_size +
               (uint32_t)sizeof(TextureSetResource);
    }

    // Hull points become tile units with tile size - 1 as the divisor, so a
    // tile size below 2 would divide by zero; and each hull is a run of
    // points that must lie inside them. Logged; false refuses the set.
    static bool CheckHulls(const TextureSet* message)
    {
        uint32_t point_count = message->m_CollisionHullPoints.m_Count / 2;
        if (point_count > 0 && (message->m_TileWidth < 2 || message->m_TileHeight < 2))
        {
            qeLogError("The collision hulls of texture set with texture '%s' need tiles of at least 2 x 2 pixels, not %u x %u.",
                       TextureName(message), message->m_TileWidth, message->m_TileHeight);
            return false;
        }
        for (uint32_t i = 0; i < message->m_ConvexHulls.m_Count; ++i)
        {
            const ConvexHull& hull = message->m_ConvexHulls[i];
            // Stored in 16 bits each: larger values would name other points.
            if (hull.m_Index > 0xffff || hull.m_Count > 0xffff || (uint64_t)hull.m_Index + hull.m_Count > point_count)
            {
                qeLogError("Collision hull %u of texture set with texture '%s' uses points %u to %u, but there are %u points.", i,
                           TextureName(message), hull.m_Index, hull.m_Index + hull.m_Count, point_count);
                return false;
            }
        }
        return true;
    }

    static Result BuildHullSet(PhysicsContext* physics_context, const TextureSet* message, TextureSetResource* resource)
    {
        uint32_t point_count = message->m_CollisionHullPoints.m_Count / 2;
        uint32_t hull_count = message->m_ConvexHulls.m_Count;
        if (hull_count == 0)
            return qeResource::RESULT_OK;   // no collision: no hull set
        qeArray<float> points;
        qeArray<qePhysics::Hull2D> hulls;
        points.SetCapacity(2 * point_count);
        points.SetSize(2 * point_count);
        hulls.SetCapacity(hull_count);
        hulls.SetSize(hull_count);
        // Divisors are at least 1 here when there are points (CheckHulls).
        float width = (float)message->m_TileWidth - 1.0f;
        float height = (float)message->m_TileHeight - 1.0f;
        for (uint32_t i = 0; i < point_count; ++i)
        {
            points[2 * i] = message->m_CollisionHullPoints[2 * i] / width - 0.5f;
            points[2 * i + 1] = message->m_CollisionHullPoints[2 * i + 1] / height - 0.5f;
        }
        for (uint32_t i = 0; i < hull_count; ++i)
        {
            hulls[i].m_Index = (uint16_t)message->m_ConvexHulls[i].m_Index;
            hulls[i].m_Count = (uint16_t)message->m_ConvexHulls[i].m_Count;
        }
        qePhysics::HContext2D context = physics_context ? physics_context->m_Context2D : 0;
        resource->m_HullSet = qePhysics::NewHullSet2D(context, points.Begin(), point_count, hulls.Begin(), hull_count);
        return resource->m_HullSet ? qeResource::RESULT_OK : qeResource::RESULT_OUT_OF_MEMORY;
    }

    // Buckets for n entries as the lookups expect: max(1, 2n / 3).
    static void SizeIdTable(qeHashTable<uint64_t, uint32_t>& table, uint32_t count)
    {
        table.Clear();
        uint32_t buckets = 2 * count / 3;
        table.SetCapacity(buckets > 0 ? buckets : 1, count);
    }

    Result BuildTextureSet(PhysicsContext* physics_context, qeResource::HFactory factory, TextureSet* message,
                           TextureSetResource* resource)
    {
        // Without a texture name the file is not a texture set (an empty
        // file decodes to one): a format error, not a missing resource.
        if (message->m_TextureHash == 0 && TexturePathText(message)[0] == 0)
        {
            qeLogError("The texture set names no texture.");
            qeYDF::FreeMessage(message);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        void* texture = 0;
        Result result;
        if (message->m_TextureHash != 0)
            result = qeResource::GetByHashAndExt(factory, message->m_TextureHash, qeHashString64("texturec"), &texture);
        else
            result = qeResource::GetWithExt(factory, TexturePathText(message), "texturec", &texture);
        if (result != qeResource::RESULT_OK)
        {
            qeYDF::FreeMessage(message);
            return result;
        }
        resource->m_Texture = (TextureResource*)texture;
        resource->m_TextureSet = message;
        result = qeResource::GetPath(factory, texture, &resource->m_TexturePath);
        if (result != qeResource::RESULT_OK)
        {
            ReleaseTextureSetContents(factory, resource);
            return result;
        }

        const TextureResource* texture_resource = resource->m_Texture;
        if (texture_resource->m_OriginalWidth < message->m_TileWidth || texture_resource->m_OriginalHeight < message->m_TileHeight)
        {
            qeLogError("The texture '%s' (%u x %u) is smaller than one tile of its texture set (%u x %u).",
                       TextureName(message), texture_resource->m_OriginalWidth,
                       texture_resource->m_OriginalHeight, message->m_TileWidth, message->m_TileHeight);
            ReleaseTextureSetContents(factory, resource);
            return qeResource::RESULT_INVALID_DATA;
        }
        // Each image name maps to the frame index at its position.
        if (message->m_FrameIndices.m_Count < message->m_ImageNameHashes.m_Count)
        {
            qeLogError("The texture set with texture '%s' names %u images but has only %u frame indices.",
                       TextureName(message), message->m_ImageNameHashes.m_Count,
                       message->m_FrameIndices.m_Count);
            ReleaseTextureSetContents(factory, resource);
            return qeResource::RESULT_INVALID_DATA;
        }
        if (!CheckHulls(message))
        {
            ReleaseTextureSetContents(factory, resource);
            return qeResource::RESULT_INVALID_DATA;
        }

        uint32_t hull_count = message->m_ConvexHulls.m_Count;
        resource->m_HullCollisionGroups.SetCapacity(hull_count);
        resource->m_HullCollisionGroups.SetSize(hull_count);
        for (uint32_t i = 0; i < hull_count; ++i)
        {
            const char* group = message->m_ConvexHulls[i].m_CollisionGroup;
            resource->m_HullCollisionGroups[i] = qeHashString64(group ? group : "");
        }

        result = BuildHullSet(physics_context, message, resource);
        if (result != qeResource::RESULT_OK)
        {
            ReleaseTextureSetContents(factory, resource);
            return result;
        }

        // A repeated id keeps the later index (Put overwrites).
        uint32_t animation_count = message->m_Animations.m_Count;
        SizeIdTable(resource->m_AnimationIds, animation_count);
        for (uint32_t i = 0; i < animation_count; ++i)
        {
            const char* id = message->m_Animations[i].m_Id;
            resource->m_AnimationIds.Put(qeHashString64(id ? id : ""), i);
        }
        uint32_t frame_count = message->m_ImageNameHashes.m_Count;
        SizeIdTable(resource->m_FrameIds, frame_count);
        for (uint32_t i = 0; i < frame_count; ++i)
            resource->m_FrameIds.Put(message->m_ImageNameHashes[i], message->m_FrameIndices[i]);
        return qeResource::RESULT_OK;
    }

    static bool DecodeTextureSet(const void* buffer, uint32_t size, TextureSet** out_message)
    {
        return DecodeResourceDesc(buffer, size, out_message);
    }

    // ------------------------------------------------------------------ callbacks

    Result ResTextureSetPreload(const qeResource::PreloadParams* params)
    {
        TextureSet* message = 0;
        if (!DecodeTextureSet(params->m_Buffer, params->m_BufferSize, &message))
            return qeResource::RESULT_FORMAT_ERROR;
        // A texture named by hash is already loaded: only a path is worth a hint.
        if (message->m_TextureHash == 0 && message->m_Texture && message->m_Texture[0])
            qeResource::PreloadHint(params->m_HintInfo, message->m_Texture);
        *params->m_PreloadData = message;
        return qeResource::RESULT_OK;
    }

    Result ResTextureSetCreate(const qeResource::CreateParams* params)
    {
        TextureSet* message = (TextureSet*)params->m_PreloadData;
        if (!message && !DecodeTextureSet(params->m_Buffer, params->m_BufferSize, &message))
            return qeResource::RESULT_FORMAT_ERROR;
        TextureSetResource* resource = new (std::nothrow) TextureSetResource();
        if (!resource)
        {
            qeYDF::FreeMessage(message);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        Result result = BuildTextureSet((PhysicsContext*)params->m_Context, params->m_Factory, message, resource);
        if (result != qeResource::RESULT_OK)
        {
            delete resource;
            return result;
        }
        resource->m_Generation = NewResourceGeneration();
        params->m_Resource->m_Resource = resource;
        params->m_Resource->m_ResourceSize = TextureSetResourceSize(resource, params->m_FileSize);
        return qeResource::RESULT_OK;
    }

    Result ResTextureSetDestroy(const qeResource::DestroyParams* params)
    {
        TextureSetResource* resource = (TextureSetResource*)params->m_Resource->m_Resource;
        if (!resource)
            return qeResource::RESULT_OK;
        ReleaseTextureSetContents(params->m_Factory, resource);
        for (qePhysics::HullSet2D* hull_set : resource->m_RetiredHullSets)
            qePhysics::FreeHullSet2D(hull_set);
        resource->m_Version = 0;
        delete resource;
        return qeResource::RESULT_OK;
    }

    Result ResTextureSetRecreate(const qeResource::RecreateParams* params)
    {
        // Texture sets are replaced from file images only (a path and its bytes).
        if (params->m_Message)
            return qeResource::RESULT_NOT_SUPPORTED;
        TextureSet* message = 0;
        if (!DecodeTextureSet(params->m_Buffer, params->m_BufferSize, &message))
            return qeResource::RESULT_FORMAT_ERROR;
        TextureSetResource built{};
        Result result = BuildTextureSet((PhysicsContext*)params->m_Context, params->m_Factory, message, &built);
        if (result != qeResource::RESULT_OK)
            return result;   // the old content and version stay

        TextureSetResource* resource = (TextureSetResource*)params->m_Resource->m_Resource;
        // Tile maps made grid shapes that read the hull set: it stays.
        if (resource->m_HullSet)
        {
            if (resource->m_RetiredHullSets.Full())
                resource->m_RetiredHullSets.OffsetCapacity(4);
            resource->m_RetiredHullSets.Push(resource->m_HullSet);
            resource->m_HullSet = 0;
        }
        ReleaseTextureSetContents(params->m_Factory, resource);
        resource->m_Texture = built.m_Texture;
        resource->m_TexturePath = built.m_TexturePath;
        resource->m_TextureSet = built.m_TextureSet;
        resource->m_HullSet = built.m_HullSet;
        // The old containers leave with `built`.
        resource->m_HullCollisionGroups.Swap(built.m_HullCollisionGroups);
        resource->m_AnimationIds.Swap(built.m_AnimationIds);
        resource->m_FrameIds.Swap(built.m_FrameIds);
        built.m_Texture = 0;
        built.m_TextureSet = 0;
        built.m_HullSet = 0;
        resource->m_Version = (uint8_t)(resource->m_Version + 1);
        resource->m_Generation = NewResourceGeneration();
        g_RecreateCount.fetch_add(1);
        params->m_Resource->m_ResourceSize = TextureSetResourceSize(resource, params->m_FileSize);
        return qeResource::RESULT_OK;
    }

    // ------------------------------------------------------------------ registration

    static Result RegisterTextureSetType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // The engine registers its selected physics context under the extension.
        void* physics_context = context->FindContext(qeResource::GetTypeExtensionHash(type));
        return qeResource::SetupType(context, type, physics_context, ResTextureSetPreload, ResTextureSetCreate, 0,
                                     ResTextureSetDestroy, ResTextureSetRecreate);
    }

    void RegisterTextureSetResourceType()
    {
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "texturesetc", RegisterTextureSetType);
    }
}
