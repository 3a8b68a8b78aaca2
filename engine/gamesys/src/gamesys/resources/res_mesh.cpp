// Mesh resources ("meshc"): a material, a buffer resource, up to 16 textures
// or render targets, and the device data built from the buffer: a vertex
// declaration mirroring its streams and a vertex buffer with its bytes.
#include <qesdk/gamesys/mesh.h>

#include <stdlib.h>
#include <string.h>

#include <mesh_ydf.h>

#include <qesdk/gamesys/buffer.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/render_target.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "../components/comp_mesh_private.h"
#include "res_type_private.h"

namespace qeGameSystem
{
    // Vertex attribute type of each buffer value type; the 64-bit types
    // have none (-1).
    static const int32_t VERTEX_TYPE_OF_VALUE_TYPE[qeBuffer::MAX_VALUE_TYPE_COUNT] = {
        qeGraphics::TYPE_UNSIGNED_BYTE, qeGraphics::TYPE_UNSIGNED_SHORT, qeGraphics::TYPE_UNSIGNED_INT, -1,
        qeGraphics::TYPE_BYTE,          qeGraphics::TYPE_SHORT,          qeGraphics::TYPE_INT,          -1,
        qeGraphics::TYPE_FLOAT,
    };

    // A longer list is cut here, because the unit number indexes the record's fixed per-unit
    // arrays. Preloading and acquiring both loop up to this count, so a texture past the limit is
    // neither hinted nor loaded.
    static uint32_t TextureUnitCount(const qeGameSystemYDF::MeshDesc* desc)
    {
        return desc->m_Textures.m_Count < MAX_MESH_TEXTURE_COUNT ? desc->m_Textures.m_Count : MAX_MESH_TEXTURE_COUNT;
    }

    // A null entry comes back as an empty string, so callers test path[0] without a null check and
    // skip the unit when it is empty. The unit must be below TextureUnitCount, since the index is
    // not checked here.
    static const char* TexturePath(const qeGameSystemYDF::MeshDesc* desc, uint32_t unit)
    {
        return desc->m_Textures[unit] ? desc->m_Textures[unit] : "";
    }

    // Primitive type of a file's primitive_type, false for anything else.
    static bool GetPrimitiveType(int32_t primitive_type, uint8_t* out_type)
    {
        // The output is written only on a match, so a caller has to look at the return value
        // before it uses the type.
        switch (primitive_type)
        {
        case qeGameSystemYDF::PRIMITIVE_LINES:          *out_type = qeGraphics::PRIMITIVE_LINES; return true;
        case qeGameSystemYDF::PRIMITIVE_TRIANGLES:      *out_type = qeGraphics::PRIMITIVE_TRIANGLES; return true;
        case qeGameSystemYDF::PRIMITIVE_TRIANGLE_STRIP: *out_type = qeGraphics::PRIMITIVE_TRIANGLE_STRIP; return true;
        default: return false;
        }
    }

    // Works in two passes over the buffer's streams: the first collects name, type and component
    // count into a temporary stream declaration, the second gives the finished declaration the
    // offsets the buffer really uses. The output is 0 on every failure; on success the caller owns
    // the declaration and deletes it.
    bool BuildVertexDeclarationFromBuffer(qeGraphics::HContext context, const BufferResource* buffer_resource,
                                          qeGraphics::HVertexDeclaration* out_declaration)
    {
        *out_declaration = 0;
        // A null resource and a resource without a buffer take the same path and fail just below,
        // before anything is allocated.
        qeBuffer::HBuffer buffer = buffer_resource ? buffer_resource->m_Buffer : 0;
        uint32_t stream_count = 0;
        if (!buffer || qeBuffer::GetStreamCount(buffer, &stream_count) != qeBuffer::RESULT_OK)
            return false;
        // Needed only until the declaration has been made from it, so each way out from here to
        // that point has to delete it.
        qeGraphics::HVertexStreamDeclaration streams = qeGraphics::NewVertexStreamDeclaration();
        for (uint32_t i = 0; i < stream_count; ++i)
        {
            uint64_t name = 0;
            qeBuffer::ValueType type = qeBuffer::VALUE_TYPE_UINT8;
            uint32_t count = 0;
            // The range test on the type must pass before the type indexes the table below; the
            // unsigned cast makes a negative value fail it too.
            if (qeBuffer::GetStreamName(buffer, i, &name) != qeBuffer::RESULT_OK ||
                qeBuffer::GetStreamType(buffer, name, &type, &count) != qeBuffer::RESULT_OK ||
                (uint32_t)type >= qeBuffer::MAX_VALUE_TYPE_COUNT)
            {
                qeGraphics::DeleteVertexStreamDeclaration(streams);
                return false;
            }
            // A FLOAT32 stream finds TYPE_FLOAT in the last slot, while a 64-bit stream finds -1
            // and makes the whole declaration fail rather than being left out.
            int32_t vertex_type = VERTEX_TYPE_OF_VALUE_TYPE[type];
            if (vertex_type < 0)
            {
                qeLogError("Value type for stream %s is not supported.", qeHashReverseSafe64(name));
                qeGraphics::DeleteVertexStreamDeclaration(streams);
                return false;
            }
            // Streams go in by buffer order, so stream i of the declaration is stream i of the
            // buffer. The offset loop below relies on that.
            qeGraphics::AddVertexStreamByHash(streams, name, count, (qeGraphics::Type)vertex_type, false);
        }
        // The stride is the buffer's element size and not the sum of the stream sizes, because a
        // buffer may hold padding between or after its streams. Without a context the result is 0,
        // which counts as a failure.
        qeGraphics::HVertexDeclaration declaration =
            context ? qeGraphics::NewVertexDeclarationWithStride(context, streams, qeBuffer::GetElementSize(buffer)) : 0;
        qeGraphics::DeleteVertexStreamDeclaration(streams);
        if (!declaration)
            return false;
        // Offsets are copied from the buffer for the same reason as the stride: a first stream of
        // three floats ends at byte 12, but the next one may start at 16, and reading it at 12
        // would give shifted values.
        for (uint32_t i = 0; i < stream_count; ++i)
        {
            uint32_t offset = 0;
            if (qeBuffer::GetStreamOffset(buffer, i, &offset) != qeBuffer::RESULT_OK || !qeGraphics::SetStreamOffset(declaration, i, offset))
            {
                qeGraphics::DeleteVertexDeclaration(declaration);
                return false;
            }
        }
        *out_declaration = declaration;
        return true;
    }

    // Zeroing the handles lets this run again on the same record, as happens when a rebuild fails
    // and the mesh is released later.
    static void DeleteDeviceData(MeshResource* resource)
    {
        if (resource->m_VertexBuffer)
            qeGraphics::DeleteVertexBuffer(resource->m_VertexBuffer);
        qeGraphics::DeleteVertexDeclaration(resource->m_VertexDeclaration);
        resource->m_VertexBuffer = 0;
        resource->m_VertexDeclaration = 0;
    }

    // The vertex declaration and vertex buffer of the buffer's current
    // bytes. Without a graphics context (a headless load) there is nothing
    // to build.
    static bool BuildDeviceData(MeshResource* resource)
    {
        // The old data goes first, so a failed build leaves the mesh without a vertex buffer
        // instead of with one made from earlier bytes.
        DeleteDeviceData(resource);
        qeGraphics::HContext context = resource->m_GraphicsContext;
        if (!context)
            return true;
        // Success here also proves that the buffer resource and its buffer are not null, which the
        // dereference below depends on.
        if (!BuildVertexDeclarationFromBuffer(context, resource->m_BufferResource, &resource->m_VertexDeclaration))
        {
            qeLogError("Could not create vertex declaration from buffer resource.");
            return false;
        }
        qeBuffer::HBuffer buffer = resource->m_BufferResource->m_Buffer;
        void* bytes = 0;
        uint32_t size = 0;
        // On failure the new declaration stays in the record, where the next DeleteDeviceData
        // finds it.
        if (qeBuffer::GetBytes(buffer, &bytes, &size) != qeBuffer::RESULT_OK)
        {
            qeLogError("Could not get bytes from buffer.");
            return false;
        }
        resource->m_VertexBuffer = qeGraphics::NewVertexBuffer(context, size, bytes, qeGraphics::BUFFER_USAGE_STREAM_DRAW);
        return true;
    }

    // Every reference is tested before it is released, so a record that was filled only in part
    // can be passed in. That is how create and recreate undo a failed acquire. The message belongs
    // to the record and is freed here as well.
    static void ReleaseMesh(qeResource::HFactory factory, MeshResource* resource)
    {
        if (resource->m_MeshDesc)
            qeYDF::FreeMessage(resource->m_MeshDesc);
        if (resource->m_Material)
            qeResource::Release(factory, resource->m_Material);
        if (resource->m_BufferResource)
            qeResource::Release(factory, resource->m_BufferResource);
        DeleteDeviceData(resource);
        // Runs over the full arrays and not over the file's texture count: the message is already
        // freed at this point, and a failed unit may leave a gap before a loaded one.
        for (uint32_t i = 0; i < MAX_MESH_TEXTURE_COUNT; ++i)
        {
            if (resource->m_RenderTargets[i])
                qeResource::Release(factory, resource->m_RenderTargets[i]);
            if (resource->m_Textures[i])
                qeResource::Release(factory, resource->m_Textures[i]);
        }
        // The graphics context is borrowed from the caller and not taken from the file, so it
        // survives the wipe.
        qeGraphics::HContext context = resource->m_GraphicsContext;
        memset(resource, 0, sizeof(*resource));
        resource->m_GraphicsContext = context;
    }

    // Falls back to FLOAT32 when the stream has no name (id 0), the buffer is empty or the buffer
    // has no such stream, so the caller needs no error path.
    static uint32_t GetStreamType(const BufferResource* buffer, uint64_t stream_id)
    {
        qeBuffer::ValueType type = qeBuffer::VALUE_TYPE_FLOAT32;
        uint32_t count = 0;
        if (!stream_id || !buffer->m_Buffer || qeBuffer::GetStreamType(buffer->m_Buffer, stream_id, &type, &count) != qeBuffer::RESULT_OK)
            return qeBuffer::VALUE_TYPE_FLOAT32;
        return (uint32_t)type;
    }

    // Takes what resource->m_MeshDesc names. On failure the caller releases
    // what was taken (ReleaseMesh).
    static qeResource::Result MeshResourceAcquire(qeResource::HFactory factory, MeshResource* resource)
    {
        const qeGameSystemYDF::MeshDesc* desc = resource->m_MeshDesc;
        // Checked before any resource is requested, so an unusable file fails without loading its
        // dependencies.
        if (!GetPrimitiveType((int32_t)desc->m_PrimitiveType, &resource->m_PrimitiveType))
        {
            qeLogError("Unsupported primitive_type");
            return qeResource::RESULT_FORMAT_ERROR;
        }
        qeResource::Result result = qeResource::GetWithExt(factory, desc->m_Material ? desc->m_Material : "", "materialc",
                                                           (void**)&resource->m_Material);
        if (result != qeResource::RESULT_OK)
            return result;
        result = qeResource::GetWithExt(factory, desc->m_Vertices ? desc->m_Vertices : "", "bufferc", (void**)&resource->m_BufferResource);
        if (result != qeResource::RESULT_OK)
            return result;
        // A failed texture does not stop the loop: the remaining units are still requested, and
        // the first failure is returned afterwards. If units 1 and 3 fail, the result is that of
        // unit 1, and units 0 and 2 are held until the caller's ReleaseMesh.
        qeResource::Result first_failure = qeResource::RESULT_OK;
        for (uint32_t i = 0; i < TextureUnitCount(desc); ++i)
        {
            const char* path = TexturePath(desc, i);
            if (!path[0])
                continue;
            // Kind 2 is the path of a render target; other kinds are loaded as plain textures.
            if (GetMaterialPathKind(path) == 2)
            {
                // The colour's record with a reference of the mesh's own: a
                // replaced render target may drop its colour while the mesh draws.
                result = qeResource::GetWithExt(factory, path, "render_targetc", (void**)&resource->m_RenderTargets[i]);
                if (result == qeResource::RESULT_OK)
                    result = AcquireRenderTargetColorTexture(factory, resource->m_RenderTargets[i], &resource->m_Textures[i]);
            }
            else
            {
                result = qeResource::GetWithExt(factory, path, "texturec", (void**)&resource->m_Textures[i]);
            }
            if (result != qeResource::RESULT_OK)
            {
                if (first_failure == qeResource::RESULT_OK)
                    first_failure = result;
                continue;
            }
            // Reached only by units that loaded. Skipped units keep the 0 of the zeroed record
            // that both callers pass in.
            resource->m_TexturePaths[i] = qeHashString64(path);
        }
        if (first_failure != qeResource::RESULT_OK)
            return first_failure;
        if (resource->m_BufferResource->m_Buffer)
            BuildDeviceData(resource);
        // Remembers which data the device data was made from; the reload callback compares against
        // it.
        resource->m_BufferVersion = MeshBufferDataHash(resource->m_BufferResource);
        // A null or empty name becomes id 0, which GetStreamType reads as "no stream", so the ids
        // must be set before the types.
        resource->m_PositionStreamId = desc->m_PositionStream && desc->m_PositionStream[0] ? qeHashString64(desc->m_PositionStream) : 0;
        resource->m_NormalStreamId = desc->m_NormalStream && desc->m_NormalStream[0] ? qeHashString64(desc->m_NormalStream) : 0;
        resource->m_PositionStreamType = GetStreamType(resource->m_BufferResource, resource->m_PositionStreamId);
        resource->m_NormalStreamType = GetStreamType(resource->m_BufferResource, resource->m_NormalStreamId);
        return qeResource::RESULT_OK;
    }

    // A reload of the buffer (or new data in it) rebuilds the device data.
    static void ResMeshOnResourceReloaded(const qeResource::ResourceReloadedParams* params)
    {
        // The same pointer that ResMeshCreate registered. Recreate fills this record in place, so
        // the pointer stays valid until destroy unregisters it.
        MeshResource* resource = (MeshResource*)params->m_UserData;
        if (!resource->m_BufferResource)
            return;
        // The callback does not ask which resource was reloaded. The hash of the buffer's data
        // decides whether this mesh is affected, and a reload of something else ends at the
        // comparison.
        uint32_t version = MeshBufferDataHash(resource->m_BufferResource);
        if (version == resource->m_BufferVersion)
            return;
        if (!BuildDeviceData(resource))
            qeLogWarning("Reloading the mesh failed, there might be rendering errors.");
        // Stored after a failed build too, so the same data is not tried again at every later
        // reload.
        resource->m_BufferVersion = version;
    }

    // Decodes the message once and passes it on as preload data, whose ownership goes to
    // ResMeshCreate. The hints name the dependencies early; nothing is acquired here.
    qeResource::Result ResMeshPreload(const qeResource::PreloadParams* params)
    {
        qeGameSystemYDF::MeshDesc* desc = 0;
        if (!DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &desc))
            return qeResource::RESULT_YDF_ERROR;
        if (params->m_HintInfo)
        {
            if (desc->m_Material && desc->m_Material[0])
                qeResource::PreloadHint(params->m_HintInfo, desc->m_Material);
            if (desc->m_Vertices && desc->m_Vertices[0])
                qeResource::PreloadHint(params->m_HintInfo, desc->m_Vertices);
            for (uint32_t i = 0; i < TextureUnitCount(desc); ++i)
                if (TexturePath(desc, i)[0])
                    qeResource::PreloadHint(params->m_HintInfo, TexturePath(desc, i));
        }
        *params->m_PreloadData = desc;
        return qeResource::RESULT_OK;
    }

    // Takes over the preloaded message, or decodes the file itself when there is none.
    qeResource::Result ResMeshCreate(const qeResource::CreateParams* params)
    {
        qeGameSystemYDF::MeshDesc* desc = (qeGameSystemYDF::MeshDesc*)params->m_PreloadData;
        if (!desc && !DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &desc))
            return qeResource::RESULT_YDF_ERROR;
        MeshResource* resource = (MeshResource*)calloc(1, sizeof(MeshResource));
        if (!resource)
        {
            // No record exists yet to own the message, so it is freed directly; later failures
            // leave that to ReleaseMesh.
            qeYDF::FreeMessage(desc);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        // The context of this resource type is the graphics context itself, whereas models receive
        // a render context and derive the graphics context from it.
        resource->m_GraphicsContext = (qeGraphics::HContext)params->m_Context;
        resource->m_MeshDesc = desc;
        qeResource::Result result = MeshResourceAcquire(params->m_Factory, resource);
        if (result != qeResource::RESULT_OK)
        {
            ReleaseMesh(params->m_Factory, resource);
            free(resource);
            return result;
        }
        params->m_Resource->m_Resource = resource;
        params->m_Resource->m_ResourceSize = sizeof(MeshResource);
        // Registered last, so a record that failed to load and was freed is never known to the
        // factory's callback list.
        qeResource::RegisterResourceReloadedCallback(params->m_Factory, ResMeshOnResourceReloaded, resource);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResMeshDestroy(const qeResource::DestroyParams* params)
    {
        MeshResource* resource = (MeshResource*)params->m_Resource->m_Resource;
        if (!resource)
            return qeResource::RESULT_OK;
        // Must come before the release and use the same function and record as the registration,
        // or a later reload would call back into freed memory.
        qeResource::UnregisterResourceReloadedCallback(params->m_Factory, ResMeshOnResourceReloaded, resource);
        ReleaseMesh(params->m_Factory, resource);
        free(resource);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResMeshRecreate(const qeResource::RecreateParams* params)
    {
        MeshResource* resource = (MeshResource*)params->m_Resource->m_Resource;
        if (!resource)
            return qeResource::RESULT_INVAL;
        qeGameSystemYDF::MeshDesc* desc = 0;
        if (!DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &desc))
            return qeResource::RESULT_YDF_ERROR;
        // Acquired beside the live record: components keep drawing the old
        // material, buffer and textures when the new file cannot load.
        MeshResource fresh;
        // ReleaseMesh and the texture hashes rely on unset fields being zero, and a stack record
        // does not start that way.
        memset(&fresh, 0, sizeof(fresh));
        fresh.m_GraphicsContext = resource->m_GraphicsContext;
        fresh.m_MeshDesc = desc;
        qeResource::Result result = MeshResourceAcquire(params->m_Factory, &fresh);
        if (result != qeResource::RESULT_OK)
        {
            ReleaseMesh(params->m_Factory, &fresh);
            return result;
        }
        // The old references go after the new ones are held, so a texture named by both files
        // keeps at least one reference throughout. The new contents are then copied into the old
        // address, which the reload callback and other holders of the record continue to use.
        ReleaseMesh(params->m_Factory, resource);
        *resource = fresh;
        return qeResource::RESULT_OK;
    }
}
