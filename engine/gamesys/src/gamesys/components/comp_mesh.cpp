// The mesh component ("meshc"): geometry of a buffer resource drawn with a
// material and up to 16 textures, in the vertex space of its material.
// Local-space meshes share one device vertex buffer per buffer resource and
// collection, uploaded again only when the buffer's handle or data version
// changes; world-space meshes are merged per batch (comp_mesh_world.cpp).
#include <stdlib.h>
#include <string.h>

#include <new>

#include <sprite_ydf.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/gamesys/buffer.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/render/frustum.h>
#include <qesdk/render/material.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

#include "comp_mesh_private.h"
#include "comp_private.h"

namespace qeGameSystem
{
    using namespace qeGameObject;

    static const uint64_t PROP_VERTICES = qeHashString64("vertices");
    static const uint64_t META_AABB = qeHashString64("AABB");
    static const uint64_t MESSAGE_ENABLE = qeHashString64("enable");
    static const uint64_t MESSAGE_DISABLE = qeHashString64("disable");
    // Compared with what GetMaterialVertexSpace returns. Any other value takes the world-space
    // path.
    static const uint32_t VERTEX_SPACE_LOCAL = 1;

    // Fingerprint of a buffer's contents without reading its bytes. Writing new data into the same
    // buffer changes the version, and swapping the buffer changes the handle; either one changes
    // the hash. A missing buffer or a zero handle hashes as the pair 0, 0.
    uint32_t MeshBufferDataHash(const BufferResource* buffer)
    {
        qeHashState32 state;
        qeHashInit32(&state, false);
        uint32_t handle = buffer ? (uint32_t)buffer->m_Buffer : 0;
        uint32_t version = 0;
        if (handle)
            qeBuffer::GetDataVersion(buffer->m_Buffer, &version);
        qeHashUpdateBuffer32(&state, &handle, sizeof(handle));
        qeHashUpdateBuffer32(&state, &version, sizeof(version));
        return qeHashFinal32(&state);
    }

    // The component's own override wins over the mesh resource's buffer. Callers go through here
    // instead of caching the result, so a buffer replaced in the mesh resource is picked up by the
    // next call.
    BufferResource* MeshGetBuffer(const MeshComponent* c)
    {
        return c->m_Buffer ? c->m_Buffer : c->m_Resource->m_BufferResource;
    }

    MaterialResource* MeshGetMaterial(const MeshComponent* c)
    {
        return c->m_Material ? c->m_Material : c->m_Resource->m_Material;
    }

    // An override declaration exists only alongside a buffer override: SetVertices builds it from
    // that buffer's streams. At 0, the declaration of the mesh resource applies.
    qeGraphics::HVertexDeclaration MeshGetVertexDeclaration(const MeshComponent* c)
    {
        return c->m_VertexDeclaration ? c->m_VertexDeclaration : c->m_Resource->m_VertexDeclaration;
    }

    // The texture a script sees at a unit, and the one the batch key hashes.
    static TextureResource* GetTextureInUse(const MeshComponent* c, uint32_t unit)
    {
        // Four sources are tried in order: the component's texture, the override material's, the
        // mesh's, then the mesh material's. If the mesh has a texture at unit 0 and the override
        // material has one there too, the override material's is reported. Null means that the
        // unit is empty in all four.
        if (c->m_Textures[unit])
            return c->m_Textures[unit];
        if (c->m_Material && c->m_Material->m_Textures[unit])
            return c->m_Material->m_Textures[unit];
        if (c->m_Resource->m_Textures[unit])
            return c->m_Resource->m_Textures[unit];
        MaterialResource* material = c->m_Resource->m_Material;
        return material ? material->m_Textures[unit] : 0;
    }

    // A mesh without a usable material counts as not local, so it holds no shared vertex buffer.
    // CompMeshRenderDispatch drops a batch without a material before it looks at the vertex space.
    static bool IsLocalSpace(const MeshComponent* c)
    {
        MaterialResource* material = MeshGetMaterial(c);
        return material && material->m_Material && qeRender::GetMaterialVertexSpace(material->m_Material) == VERTEX_SPACE_LOCAL;
    }

    // Key of the shared vertex buffer table. The resource path is used when the factory knows it,
    // otherwise the buffer's own name hash, and 0 for no buffer. Acquire, refresh and draw must
    // all form the key here, or they would look up different entries.
    static uint64_t BufferKey(qeResource::HFactory factory, const BufferResource* buffer)
    {
        uint64_t path = 0;
        if (qeResource::GetPath(factory, buffer, &path) != qeResource::RESULT_OK)
            path = buffer ? buffer->m_NameHash : 0;
        return path;
    }

    // ------------------------------------------------------------------ shared vertex buffers

    static void MeshAcquireVertexBuffer(MeshWorld* world, uint64_t key)
    {
        // This world's components that draw the same buffer meet in one entry. Three meshes over
        // one buffer leave a count of 3 and a single device buffer.
        MeshSharedVertexBuffer* shared = world->m_SharedVertexBuffers.Get(key);
        if (shared)
        {
            shared->m_RefCount += 1;
            return;
        }
        // The entry starts with the caller's reference already counted and with data hash 0. It
        // holds no data of its own yet; MeshRefreshVertexBuffer fills it when it sees a differing
        // hash.
        MeshSharedVertexBuffer entry = {0, 1, 0};
        if (!world->m_FreeVertexBuffers.Empty())
        {
            // A recycled device buffer still has the bytes of its previous user until the refresh
            // that follows in SyncSharedVertexBuffer.
            entry.m_VertexBuffer = world->m_FreeVertexBuffers.Back();
            world->m_FreeVertexBuffers.Pop();
        }
        else if (world->m_GraphicsContext)
        {
            entry.m_VertexBuffer = qeGraphics::NewVertexBuffer(world->m_GraphicsContext, 0, 0, qeGraphics::BUFFER_USAGE_DYNAMIC_DRAW);
        }
        if (world->m_SharedVertexBuffers.Full())
        {
            // The table must have room before Put. It grows by 8 entries: from capacity 0 to 8
            // with 3 buckets (8 / 3 + 1), then to 16 with 6. Growing may move the entries, so a
            // pointer obtained from Get must not be kept across this call.
            uint32_t capacity = world->m_SharedVertexBuffers.Capacity() + 8;
            world->m_SharedVertexBuffers.SetCapacity(capacity / 3 + 1, capacity);
        }
        world->m_SharedVertexBuffers.Put(key, entry);
    }

    // Uploads the bytes only if the entry's hash differs from the current one. When several
    // components share a buffer, the first to arrive after a change uploads it, and the others
    // find the new hash stored and return. Without an entry for the buffer there is nothing to do.
    static void MeshRefreshVertexBuffer(MeshWorld* world, const BufferResource* buffer, uint32_t data_hash)
    {
        MeshSharedVertexBuffer* shared = world->m_SharedVertexBuffers.Get(BufferKey(world->m_Factory, buffer));
        if (!shared || shared->m_DataHash == data_hash)
            return;
        shared->m_DataHash = data_hash;
        void* bytes = 0;
        uint32_t size = 0;
        if (shared->m_VertexBuffer && buffer->m_Buffer && qeBuffer::GetBytes(buffer->m_Buffer, &bytes, &size) == qeBuffer::RESULT_OK)
            qeGraphics::SetVertexBufferData(shared->m_VertexBuffer, size, bytes, qeGraphics::BUFFER_USAGE_STREAM_DRAW);
    }

    // Drops one reference. The last one takes the entry out of the table and hands the device
    // buffer to the free list for later reuse instead of deleting it. An unknown key is ignored.
    static void MeshReleaseVertexBuffer(MeshWorld* world, uint64_t key)
    {
        MeshSharedVertexBuffer* shared = world->m_SharedVertexBuffers.Get(key);
        if (!shared)
            return;
        if (--shared->m_RefCount > 0)
            return;
        if (shared->m_VertexBuffer)
        {
            if (world->m_FreeVertexBuffers.Full())
                world->m_FreeVertexBuffers.OffsetCapacity(4);
            // The handle must be saved before the Erase below, because shared points into the
            // table.
            world->m_FreeVertexBuffers.Push(shared->m_VertexBuffer);
        }
        world->m_SharedVertexBuffers.Erase(key);
    }

    // A local-space component holds a reference on the shared vertex buffer
    // of the buffer it draws; the reference follows the buffer and the
    // vertex space, also when the mesh resource or the material under the
    // component is replaced. The key held is kept, since by then the buffer
    // and material no longer tell which one it was.
    static void SyncSharedVertexBuffer(MeshWorld* world, MeshComponent* c)
    {
        BufferResource* buffer = MeshGetBuffer(c);
        bool holds = IsLocalSpace(c);
        // World-space components use key 0, the same value stored when nothing is held, so an
        // unchanged world-space component compares equal and skips the exchange.
        uint64_t key = holds ? BufferKey(world->m_Factory, buffer) : 0;
        // The reference is exchanged only on a real change. Going from local to world space gives
        // holds false and key 0: the old key is released and nothing acquired. Switching between
        // two buffers in local space acquires the new key and releases the stored one. Calling
        // this again with nothing changed leaves the counts alone.
        if (holds != (c->m_HoldsShared != 0) || key != c->m_SharedKey)
        {
            if (holds)
                MeshAcquireVertexBuffer(world, key);
            if (c->m_HoldsShared)
                MeshReleaseVertexBuffer(world, c->m_SharedKey);
            c->m_HoldsShared = holds ? 1 : 0;
            c->m_SharedKey = key;
        }
        c->m_BufferDataHash = MeshBufferDataHash(buffer);
        // Comes after the exchange, since the refresh needs the table entry to exist. A newly
        // acquired entry gets its data here.
        if (holds)
            MeshRefreshVertexBuffer(world, buffer, c->m_BufferDataHash);
    }

    // ------------------------------------------------------------------ batch key

    static void ComputeBatchKey(MeshComponent* c)
    {
        qeHashState32 state;
        qeHashInit32(&state, false);
        uint32_t primitive_type = c->m_Resource->m_PrimitiveType;
        qeHashUpdateBuffer32(&state, &primitive_type, sizeof(primitive_type));
        MaterialResource* material = MeshGetMaterial(c);
        qeRender::HMaterial render_material = material ? material->m_Material : 0;
        qeHashUpdateBuffer32(&state, &render_material, sizeof(render_material));
        for (uint32_t i = 0; i < MAX_MESH_TEXTURE_COUNT; ++i)
        {
            TextureResource* texture = GetTextureInUse(c, i);
            // An empty unit is hashed as 0 and not skipped, so the same texture at unit 0 and at
            // unit 1 feeds different input to the hash.
            uint64_t handle = texture ? (uint64_t)texture->m_Texture : 0;
            qeHashUpdateBuffer32(&state, &handle, sizeof(handle));
        }
        // A world-space batch copies every mesh's vertices into one block,
        // so meshes over different buffers of one layout (the declaration
        // below) batch together; local-space meshes draw one by one anyway
        // but keep apart by buffer.
        if (IsLocalSpace(c))
        {
            BufferResource* buffer = MeshGetBuffer(c);
            uint64_t buffer_path = buffer ? buffer->m_NameHash : 0;
            qeHashUpdateBuffer32(&state, &buffer_path, sizeof(buffer_path));
        }
        qeGraphics::HVertexDeclaration declaration = MeshGetVertexDeclaration(c);
        if (declaration)
            qeGraphics::HashVertexDeclaration(&state, declaration);
        // Hashing the overrides keeps meshes with different constant values in different batches.
        // A component that never had a constant set contributes nothing here.
        if (c->m_RenderConstants)
            HashRenderConstantSet(c->m_RenderConstants, &state);
        c->m_BatchKey = qeHashFinal32(&state);
        c->m_BatchKeyDirty = 0;
    }

    // ------------------------------------------------------------------ worlds and components

    static void CompMeshOnResourceReloaded(const qeResource::ResourceReloadedParams* params);

    static Result CompMeshNewWorld(const CreateWorldParams* params)
    {
        MeshContext* context = (MeshContext*)params->m_Context;
        MeshWorld* world = new (std::nothrow) MeshWorld();
        if (!world)
            return RESULT_OUT_OF_RESOURCES;
        world->m_Context = context;
        world->m_Factory = context->m_Factory;
        // Takes the smaller of the type's and the collection's limit: 1024 and 128 give 128.
        // Neither array is grown later in this code; a full component pool makes CompMeshCreate
        // fail.
        uint32_t capacity = context->m_MaxMeshCount;
        if (params->m_MaxComponentInstances < capacity)
            capacity = params->m_MaxComponentInstances;
        world->m_Components.SetCapacity(capacity);
        // One draw object per possible component. NewDrawObject stays within this capacity, so the
        // array is not reallocated while draws already handed to the renderer point into it.
        world->m_RenderObjects.SetCapacity(capacity);
        world->m_GraphicsContext = context->m_RenderContext ? qeRender::GetGraphicsContext(context->m_RenderContext) : 0;
        // The world itself is the callback's user data, so the same function and world pair must
        // be unregistered in CompMeshDeleteWorld before the world is deleted.
        if (world->m_Factory)
            qeResource::RegisterResourceReloadedCallback(world->m_Factory, CompMeshOnResourceReloaded, world);
        *params->m_World = world;
        return RESULT_OK;
    }

    static Result CompMeshDeleteWorld(const DeleteWorldParams* params)
    {
        MeshWorld* world = (MeshWorld*)params->m_World;
        // A device buffer moves between three places: the shared table, the free list and the list
        // of this frame's buffers. The code here takes it out of one when putting it in another,
        // so the three loops delete each buffer once.
        for (uint32_t i = 0; i < world->m_FrameVertexBuffers.Size(); ++i)
            qeGraphics::DeleteVertexBuffer(world->m_FrameVertexBuffers[i]);
        for (uint32_t i = 0; i < world->m_FreeVertexBuffers.Size(); ++i)
            qeGraphics::DeleteVertexBuffer(world->m_FreeVertexBuffers[i]);
        // Components still alive are destroyed first by the collection; a
        // buffer still shared here belongs to nobody.
        for (qeHashTable<uint64_t, MeshSharedVertexBuffer>::Iterator it = world->m_SharedVertexBuffers.GetIterator(); it.Next();)
            if (it.GetValue().m_VertexBuffer)
                qeGraphics::DeleteVertexBuffer(it.GetValue().m_VertexBuffer);
        // Released with free, so whatever fills this pointer must allocate it with malloc, calloc
        // or realloc.
        free(world->m_WorldVertexData);
        // After this no reload can reach the world, which the next statement deletes.
        if (world->m_Factory)
            qeResource::UnregisterResourceReloadedCallback(world->m_Factory, CompMeshOnResourceReloaded, world);
        delete world;
        return RESULT_OK;
    }

    // All refusals come before a pool slot is taken, so a failed create has nothing to undo. A
    // mesh must have a buffer resource, since MeshGetBuffer falls back to it whenever no override
    // is set.
    static Result CompMeshCreate(const CreateComponentParams* params)
    {
        MeshWorld* world = (MeshWorld*)params->m_World;
        MeshResource* resource = (MeshResource*)params->m_Resource;
        if (world->m_Components.Full())
        {
            LogBufferFullError("Mesh", "mesh.max_count", world->m_Components.Size());
            return RESULT_OUT_OF_RESOURCES;
        }
        if (!resource || !resource->m_BufferResource)
            return RESULT_UNKNOWN_ERROR;
        // Zeroed memory is the valid starting state: no overrides, no constants, no shared buffer
        // held and not yet added to update. It is paired with free in CompMeshDestroy, so the
        // struct must not come to need a constructor or destructor.
        MeshComponent* c = (MeshComponent*)calloc(1, sizeof(MeshComponent));
        if (!c)
            return RESULT_OUT_OF_RESOURCES;
        uint32_t index = world->m_Components.Alloc();
        world->m_Components.Set(index, c);
        c->m_Instance = params->m_Instance;
        qeVMath::Quat rotation(params->m_Rotation[0], params->m_Rotation[1], params->m_Rotation[2], params->m_Rotation[3]);
        // Translation times rotation turns the mesh about its own origin first and then moves it
        // to its offset from the game object.
        c->m_Local = qeVMath::MakeTranslation(qeVMath::Vector3(params->m_Position[0], params->m_Position[1], params->m_Position[2])) *
                     qeVMath::MakeMatrix4FromQuat(rotation);
        // Gives the component a valid matrix at once; CompMeshLateUpdate recomputes it with the
        // same product.
        c->m_World = *GetInstanceWorldMatrix(c->m_Instance) * c->m_Local;
        c->m_Resource = resource;
        c->m_Enabled = 1;
        // Must follow the assignment of m_Resource, from which buffer and material are resolved.
        // The zeroed m_HoldsShared makes a local-space mesh take its first reference here.
        SyncSharedVertexBuffer(world, c);
        ComputeBatchKey(c);
        *params->m_UserData = index;
        return RESULT_OK;
    }

    // The user data is a pool index, not a pointer. It must be one that CompMeshCreate handed out
    // and CompMeshDestroy has not yet freed, because the callers use the result unchecked.
    static MeshComponent* GetComponent(MeshWorld* world, uintptr_t user_data)
    {
        return world->m_Components.Get((uint32_t)user_data);
    }

    static Result CompMeshDestroy(const DestroyComponentParams* params)
    {
        MeshWorld* world = (MeshWorld*)params->m_World;
        uint32_t index = (uint32_t)*params->m_UserData;
        MeshComponent* c = GetComponent(world, index);
        // Uses the stored key and not the current buffer, which may have been replaced since.
        // Skipping this would leave the entry in the table for the life of the world.
        if (c->m_HoldsShared)
            MeshReleaseVertexBuffer(world, c->m_SharedKey);
        qeResource::HFactory factory = world->m_Factory;
        // Only the component's own overrides are released. The mesh resource and what it refers to
        // are borrowed and stay untouched.
        if (c->m_Material)
            qeResource::Release(factory, c->m_Material);
        for (uint32_t i = 0; i < MAX_MESH_TEXTURE_COUNT; ++i)
            if (c->m_Textures[i])
                qeResource::Release(factory, c->m_Textures[i]);
        if (c->m_Buffer)
            qeResource::Release(factory, c->m_Buffer);
        qeGraphics::DeleteVertexDeclaration(c->m_VertexDeclaration);
        if (c->m_RenderConstants)
            DeleteRenderConstantSet(c->m_RenderConstants);
        free(c);
        // The pool slot is given back last, once nothing more is needed from the record it pointed
        // to.
        world->m_Components.Free(index, true);
        return RESULT_OK;
    }

    static Result CompMeshAddToUpdate(const AddToUpdateParams* params)
    {
        GetComponent((MeshWorld*)params->m_World, *params->m_UserData)->m_AddedToUpdate = 1;
        return RESULT_OK;
    }

    static void* CompMeshGetComponent(const GetComponentParams* params)
    {
        return GetComponent((MeshWorld*)params->m_World, params->m_UserData);
    }

    // Brings the device data and batch keys up to date before the render pass reads them.
    // Components that are disabled or not added are skipped, but their dirty flag stays set, so
    // the key is rebuilt in the first update after they return.
    static Result CompMeshUpdate(const UpdateComponentsParams* params, UpdateComponentsResult*)
    {
        MeshWorld* world = (MeshWorld*)params->m_World;
        qeArray<MeshComponent*>& components = world->m_Components.GetRawObjects();
        for (uint32_t i = 0; i < components.Size(); ++i)
        {
            MeshComponent* c = components[i];
            if (!c->m_Enabled || !c->m_AddedToUpdate)
                continue;
            if (IsLocalSpace(c))
            {
                // Buffer contents can change with no property set or resource reload, so the
                // version is polled in each update. The refresh returns early when the hash is the
                // same.
                c->m_BufferDataHash = MeshBufferDataHash(MeshGetBuffer(c));
                MeshRefreshVertexBuffer(world, MeshGetBuffer(c), c->m_BufferDataHash);
            }
            // Constant values can also change inside the set itself, without passing through
            // CompMeshSetProperty, so its own dirty state is checked too.
            if (c->m_RenderConstants && IsRenderConstantSetDirty(c->m_RenderConstants))
                c->m_BatchKeyDirty = 1;
            if (c->m_BatchKeyDirty)
                ComputeBatchKey(c);
        }
        return RESULT_OK;
    }

    static Result CompMeshLateUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result)
    {
        MeshWorld* world = (MeshWorld*)params->m_World;
        qeArray<MeshComponent*>& components = world->m_Components.GetRawObjects();
        for (uint32_t i = 0; i < components.Size(); ++i)
        {
            MeshComponent* c = components[i];
            // The local matrix applies first, then the game object's. With an object at x = 10 and
            // a component offset of x = 1, without rotation or scale, the mesh ends up at x = 11.
            if (c->m_Enabled && c->m_AddedToUpdate)
                c->m_World = *GetInstanceWorldMatrix(c->m_Instance) * c->m_Local;
        }
        // Only the components' own matrices were written; no game object moved, so no transforms
        // need to be recomputed on account of this update.
        if (result)
            result->m_TransformsUpdated = false;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ render

    static void CompMeshVisibility(const qeRender::VisibilityParams& params)
    {
        for (uint32_t i = 0; i < params.m_NumEntries; ++i)
        {
            qeRender::RenderListEntry& entry = params.m_Entries[i];
            const MeshComponent* c = (const MeshComponent*)(uintptr_t)entry.m_UserData;
            BufferResource* buffer = MeshGetBuffer(c);
            void* values = 0;
            uint32_t count = 0;
            qeBuffer::ValueType type = qeBuffer::VALUE_TYPE_UINT8;
            qeBuffer::Result result = buffer->m_Buffer ? qeBuffer::GetMetadata(buffer->m_Buffer, META_AABB, &values, &count, &type)
                                                       : qeBuffer::RESULT_METADATA_MISSING;
            if (result == qeBuffer::RESULT_METADATA_MISSING)
            {
                entry.m_Visible = 1;
                continue;
            }
            // The box must be exactly six floats, because that many bytes are copied out below.
            // Metadata of another count or type is reported and the mesh drawn without culling.
            if (result == qeBuffer::RESULT_OK && count == 6 && type == qeBuffer::VALUE_TYPE_FLOAT32)
            {
                if (!params.m_Frustum)
                {
                    entry.m_Visible = 1;
                    continue;
                }
                float box[6];
                memcpy(box, values, sizeof(box));
                // The box is stored in the mesh's own space, as the first three and last three
                // floats. m_World takes it to world space, so one box serves all components that
                // use the buffer.
                entry.m_Visible = TestBoxAgainstFrustum(*params.m_Frustum, c->m_World, qeVMath::Vector3(box[0], box[1], box[2]),
                                                        qeVMath::Vector3(box[3], box[4], box[5]))
                                      ? 1
                                      : 0;
                continue;
            }
            if (result != qeBuffer::RESULT_OK)
            {
                qeLogError("Error getting AABB for mesh buffer");
                continue;
            }
            qeLogError("Invalid AABB metadata. Expected array of 6 floats.");
            entry.m_Visible = 1;
        }
    }

    // The texture a draw binds at a unit: the override, else the mesh's; a
    // free unit falls back to the material's.
    static qeGraphics::HTexture DrawTexture(const MeshComponent* c, uint32_t unit)
    {
        TextureResource* texture = c->m_Textures[unit] ? c->m_Textures[unit] : c->m_Resource->m_Textures[unit];
        return texture ? texture->m_Texture : 0;
    }

    static void FillTextures(qeRender::DrawObject* draw, const MeshComponent* c)
    {
        // Bounded by both limits, so neither the component's array nor the draw object's is
        // overrun if one constant changes.
        for (uint32_t i = 0; i < MAX_MESH_TEXTURE_COUNT && i < qeRender::MAX_TEXTURE_COUNT; ++i)
            draw->m_Textures[i] = DrawTexture(c, i);
    }

    // Hands out the next slot of the array that the BEGIN operation empties. Init is needed
    // because the slot may still hold a draw from an earlier frame.
    static qeRender::DrawObject* NewDrawObject(MeshWorld* world)
    {
        if (world->m_RenderObjects.Full())
            return 0;   // sized in Render for every entry of the frame
        world->m_RenderObjects.SetSize(world->m_RenderObjects.Size() + 1);
        qeRender::DrawObject* draw = &world->m_RenderObjects.Back();
        draw->Init();
        return draw;
    }

    // Adds one draw per mesh, with the mesh's own matrix and the shared device buffer, so the
    // vertices need not be copied. The range holds indices into entries: a range of 4, 2 draws
    // entries[4] and then entries[2].
    static void MeshRenderBatchLocal(MeshWorld* world, qeRender::HMaterial material, qeRender::HRenderContext render_context,
                                     const qeRender::RenderListEntry* entries, const uint32_t* begin, const uint32_t* end)
    {
        for (const uint32_t* i = begin; i != end; ++i)
        {
            const MeshComponent* c = (const MeshComponent*)(uintptr_t)entries[*i].m_UserData;
            BufferResource* buffer = MeshGetBuffer(c);
            MeshSharedVertexBuffer* shared = world->m_SharedVertexBuffers.Get(BufferKey(world->m_Factory, buffer));
            // A mesh with no table entry or no device buffer is left out, and the rest of the
            // batch goes on. Running out of draw slots ends the batch, since no later mesh could
            // get one either.
            if (!shared || !shared->m_VertexBuffer)
                continue;
            qeRender::DrawObject* draw = NewDrawObject(world);
            if (!draw)
                return;
            draw->m_VertexDeclarations[0] = MeshGetVertexDeclaration(c);
            draw->m_VertexBuffers[0] = shared->m_VertexBuffer;
            draw->m_PrimitiveType = c->m_Resource->m_PrimitiveType;
            draw->m_Material = material;
            FillTextures(draw, c);
            draw->m_VertexStart = 0;
            // Starts from the count stored in the resource and then asks the buffer for its own,
            // which may have changed since loading.
            draw->m_VertexCount = buffer->m_Buffer ? buffer->m_ElementCount : 0;
            qeBuffer::GetCount(buffer->m_Buffer, &draw->m_VertexCount);
            draw->m_WorldTransform = c->m_World;
            // Applied after the material and the other fields are set, so the component's constant
            // overrides go onto an otherwise complete draw.
            if (c->m_RenderConstants)
                ApplyRenderConstantSet(draw, c->m_RenderConstants);
            qeRender::AddToRender(render_context, draw);
        }
    }

    // BEGIN resets the state kept for the frame, then each BATCH call brings a run of entries to
    // draw. The world arrives as the user data given to RegisterRenderDispatch.
    static void CompMeshRenderDispatch(const qeRender::DispatchParams& params)
    {
        MeshWorld* world = (MeshWorld*)params.m_UserData;
        switch (params.m_Operation)
        {
        case qeRender::RENDER_LIST_OPERATION_BEGIN:
            world->m_RenderObjects.SetSize(0);
            for (uint32_t i = 0; i < world->m_FrameVertexBuffers.Size(); ++i)
            {
                // A full list grows by the whole number of frame buffers, so one growth covers the
                // loop: with 4 of 4 used and 3 to add, the capacity becomes 7.
                if (world->m_FreeVertexBuffers.Full())
                    world->m_FreeVertexBuffers.OffsetCapacity(world->m_FrameVertexBuffers.Size());
                world->m_FreeVertexBuffers.Push(world->m_FrameVertexBuffers[i]);
            }
            // Must be emptied after the move. Otherwise the same buffers would be pushed again at
            // the next BEGIN and later deleted twice.
            world->m_FrameVertexBuffers.SetSize(0);
            break;
        case qeRender::RENDER_LIST_OPERATION_BATCH:
        {
            if (params.m_Begin == params.m_End)
                break;
            // The first entry speaks for the whole batch: the batch key covers the material, so
            // entries grouped by it are expected to share material and vertex space.
            const MeshComponent* first = (const MeshComponent*)(uintptr_t)params.m_Buf[*params.m_Begin].m_UserData;
            MaterialResource* material = MeshGetMaterial(first);
            if (!material || !material->m_Material)
                break;
            if (qeRender::GetMaterialVertexSpace(material->m_Material) == VERTEX_SPACE_LOCAL)
                MeshRenderBatchLocal(world, material->m_Material, params.m_Context, params.m_Buf, params.m_Begin, params.m_End);
            else
                MeshRenderBatchWorld(world, material->m_Material, params.m_Context, params.m_Buf, params.m_Begin, params.m_End);
            break;
        }
        default:
            break;
        }
    }

    // Only fills the render list; the draws are made later in CompMeshRenderDispatch. The entries
    // carry raw component pointers, so the components must stay alive until the list has been
    // drawn.
    static Result CompMeshRender(const RenderComponentsParams* params)
    {
        MeshWorld* world = (MeshWorld*)params->m_World;
        qeRender::HRenderContext render_context = world->m_Context->m_RenderContext;
        qeArray<MeshComponent*>& components = world->m_Components.GetRawObjects();
        if (!render_context || components.Empty())
            return RESULT_OK;
        // Space is taken for all components, but only live ones are written. Of 5 components with
        // 2 disabled, write ends at entries + 3, and only that range is submitted.
        qeRender::RenderListEntry* entries = qeRender::AllocRenderListEntries(render_context, components.Size());
        uint8_t dispatch = qeRender::RegisterRenderDispatch(render_context, CompMeshRenderDispatch, CompMeshVisibility, world);
        qeRender::RenderListEntry* write = entries;
        for (uint32_t i = 0; i < components.Size(); ++i)
        {
            MeshComponent* c = components[i];
            if (!c->m_Enabled || !c->m_AddedToUpdate)
                continue;
            MaterialResource* material = MeshGetMaterial(c);
            // Column 3 is the translation of the world matrix. The renderer gets this point as the
            // entry's position, so depth ordering goes by the mesh's origin and not by its box.
            write->m_WorldPosition[0] = c->m_World.m_Col[3].x;
            write->m_WorldPosition[1] = c->m_World.m_Col[3].y;
            write->m_WorldPosition[2] = c->m_World.m_Col[3].z;
            write->m_UserData = (uint64_t)(uintptr_t)c;
            write->m_BatchKey = c->m_BatchKey;
            write->m_TagListKey = material ? qeRender::GetMaterialTagListKey(material->m_Material) : 0;
            // Ties the entry to the two callbacks registered above; without it the renderer could
            // not tell whose entry this is.
            write->m_Dispatch = dispatch;
            write->m_MajorOrder = qeRender::RENDER_ORDER_DEPTH;
            ++write;
        }
        qeRender::SubmitRenderListEntries(render_context, entries, write);
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ messages and reloads

    static Result CompMeshOnMessage(const ComponentMessageParams* params)
    {
        MeshComponent* c = GetComponent((MeshWorld*)params->m_World, *params->m_UserData);
        const qeMessage::Message* message = params->m_Message;
        if (message->m_Id == MESSAGE_ENABLE)
            c->m_Enabled = 1;
        else if (message->m_Id == MESSAGE_DISABLE)
            c->m_Enabled = 0;
        else if (const qeGameSystemYDF::ResetConstant* reset = MessagePayload<qeGameSystemYDF::ResetConstant>(message))
        {
            // The key changes only if a constant was really removed; resetting one that was never
            // set leaves it alone.
            if (c->m_RenderConstants && RemoveRenderConstant(c->m_RenderConstants, reset->m_NameHash))
                c->m_BatchKeyDirty = 1;
        }
        return RESULT_OK;
    }

    // Matches the resources in effect, overrides included. A mesh resource's own buffer or
    // material that an override hides does not match, as its reload changes nothing drawn through
    // that slot.
    static bool UsesResource(const MeshComponent* c, const void* resource)
    {
        if (resource == c->m_Resource || resource == MeshGetBuffer(c) || resource == MeshGetMaterial(c))
            return true;
        for (uint32_t i = 0; i < MAX_MESH_TEXTURE_COUNT; ++i)
            if (resource == GetTextureInUse(c, i))
                return true;
        return false;
    }

    // Runs for each reloaded resource over all components, including disabled ones, so their
    // shared buffer references are right when they are enabled again.
    static void CompMeshOnResourceReloaded(const qeResource::ResourceReloadedParams* params)
    {
        MeshWorld* world = (MeshWorld*)params->m_UserData;
        const void* resource = params->m_Resource ? params->m_Resource->m_Resource : 0;
        qeArray<MeshComponent*>& components = world->m_Components.GetRawObjects();
        for (uint32_t i = 0; i < components.Size(); ++i)
        {
            MeshComponent* c = components[i];
            if (!UsesResource(c, resource))
                continue;
            // A replaced mesh may name another buffer, a replaced material
            // another vertex space.
            SyncSharedVertexBuffer(world, c);
            // The key itself is rebuilt in the next CompMeshUpdate, so several reloads in one
            // frame cost a component a single rehash.
            c->m_BatchKeyDirty = 1;
        }
    }

    // ------------------------------------------------------------------ properties

    static bool MeshFindConstant(void* user_data, uint64_t name_hash, qeRender::HConstant* out_constant)
    {
        MeshComponent* c = (MeshComponent*)user_data;
        return c->m_RenderConstants && FindRenderConstant(c->m_RenderConstants, name_hash, out_constant);
    }

    // The constant set is created with the first override, so components that never change a
    // constant carry none. The material is passed along because the constant is described there.
    // CompMeshSetProperty marks the batch key dirty afterwards.
    static void MeshSetConstant(void* user_data, uint64_t name_hash, uint32_t array_index, uint32_t element_index,
                                const PropertyVariant& variant)
    {
        MeshComponent* c = (MeshComponent*)user_data;
        if (!c->m_RenderConstants)
            c->m_RenderConstants = NewRenderConstantSet();
        MaterialResource* material = MeshGetMaterial(c);
        SetRenderConstantElement(c->m_RenderConstants, material ? material->m_Material : 0, name_hash, array_index, element_index, variant);
    }

    // Only a first option that is an index counts. No options, an empty list or a key option all
    // give 0, the first element.
    static uint32_t ArrayIndex(const PropertyOptions* options)
    {
        if (!options || !options->m_OptionsCount || (options->m_Options[0].m_Flags & PROPERTY_OPTION_FLAG_KEY))
            return 0;
        return (uint32_t)options->m_Options[0].m_Value;
    }

    // Maps a property hash to its texture unit by a linear scan. -1 means it is no texture
    // property, and the callers then try it as a material constant.
    static int32_t TextureUnitOfProperty(uint64_t id)
    {
        for (uint32_t i = 0; i < MAX_MESH_TEXTURE_COUNT; ++i)
            if (PROP_TEXTURE[i] == id)
                return (int32_t)i;
        return -1;
    }

    // Names are tried in a fixed order: vertices, material, texture units, then constants of the
    // material in effect. A material constant named like one of the earlier properties is
    // therefore not reachable here.
    static PropertyResult CompMeshGetProperty(const GetPropertyParams* params, PropertyValue* out_value)
    {
        MeshWorld* world = (MeshWorld*)params->m_World;
        MeshComponent* c = GetComponent(world, *params->m_UserData);
        uint64_t id = params->m_PropertyId;
        if (id == PROP_VERTICES)
            return GetResourcePathProperty(world->m_Factory, MeshGetBuffer(c), *out_value);
        if (id == PROP_MATERIAL)
            return GetResourcePathProperty(world->m_Factory, MeshGetMaterial(c), *out_value);
        int32_t unit = TextureUnitOfProperty(id);
        if (unit >= 0)
            return GetResourcePathProperty(world->m_Factory, GetTextureInUse(c, (uint32_t)unit), *out_value);
        MaterialResource* material = MeshGetMaterial(c);
        if (!material || !material->m_Material)
            return PROPERTY_RESULT_NOT_FOUND;
        return GetConstantProperty(material->m_Material, id, ArrayIndex(params->m_Options), *out_value, false, MeshFindConstant, c);
    }

    // A new buffer override: the declaration of its streams and, in local
    // space, the shared vertex buffer move along. A buffer whose streams
    // cannot be declared is refused and the old override kept, so the mesh
    // never draws bytes under a declaration made for another buffer.
    static PropertyResult SetVertices(MeshWorld* world, MeshComponent* c, const PropertyVariant& value)
    {
        BufferResource* old_override = c->m_Buffer;
        // The property setter may drop the field's reference to the old buffer. This extra one
        // keeps the buffer alive, so it can be put back if the new one is refused.
        if (old_override)
            qeResource::IncRef(world->m_Factory, old_override);   // kept while the new one is checked
        PropertyResult result = SetResourceFromProperty(world->m_Factory, value, EXT_HASH_BUFFERC, (void**)&c->m_Buffer);
        if (result != PROPERTY_RESULT_OK)
        {
            if (old_override)
                qeResource::Release(world->m_Factory, old_override);
            return result;
        }
        // The same buffer was set again: only the extra reference has to go, and the declaration
        // already built for it remains valid.
        if (old_override && c->m_Buffer == old_override)
        {
            qeResource::Release(world->m_Factory, old_override);
            c->m_BatchKeyDirty = 1;
            return PROPERTY_RESULT_OK;
        }
        qeGraphics::HVertexDeclaration declaration = 0;
        // Without a graphics context the check is skipped and the declaration stays 0, so
        // MeshGetVertexDeclaration returns the mesh resource's.
        if (world->m_GraphicsContext && !BuildVertexDeclarationFromBuffer(world->m_GraphicsContext, c->m_Buffer, &declaration))
        {
            qeLogError("Error while building vertex declaration from new resource.");
            qeResource::Release(world->m_Factory, c->m_Buffer);
            c->m_Buffer = old_override;   // takes back the reference kept above
            return PROPERTY_RESULT_UNSUPPORTED_VALUE;
        }
        // From here on the new buffer is accepted, so the kept reference is dropped and the old
        // declaration replaced together with its buffer.
        if (old_override)
            qeResource::Release(world->m_Factory, old_override);
        qeGraphics::DeleteVertexDeclaration(c->m_VertexDeclaration);
        c->m_VertexDeclaration = declaration;
        // Follows the assignment of the new buffer, since the sync resolves it through
        // MeshGetBuffer. The old shared entry is found by the key stored in the component.
        SyncSharedVertexBuffer(world, c);
        c->m_BatchKeyDirty = 1;
        return PROPERTY_RESULT_OK;
    }

    static PropertyResult SetMaterial(MeshWorld* world, MeshComponent* c, const PropertyVariant& value)
    {
        PropertyResult result = SetResourceFromProperty(world->m_Factory, value, EXT_HASH_MATERIALC, (void**)&c->m_Material);
        if (result != PROPERTY_RESULT_OK)
            return result;
        // The new material may use the other vertex space. The sync then takes or gives up the
        // shared vertex buffer; if the space is unchanged, the reference stays as it is.
        SyncSharedVertexBuffer(world, c);
        c->m_BatchKeyDirty = 1;
        return PROPERTY_RESULT_OK;
    }

    static PropertyResult CompMeshSetProperty(const SetPropertyParams* params)
    {
        MeshWorld* world = (MeshWorld*)params->m_World;
        MeshComponent* c = GetComponent(world, *params->m_UserData);
        uint64_t id = params->m_PropertyId;
        if (id == PROP_VERTICES)
            return SetVertices(world, c, params->m_Value);
        if (id == PROP_MATERIAL)
            return SetMaterial(world, c, params->m_Value);
        int32_t unit = TextureUnitOfProperty(id);
        if (unit >= 0)
        {
            // Textures play no part in the shared vertex buffer, so marking the batch key is
            // enough and no sync is needed.
            PropertyResult result = SetResourceFromProperty(world->m_Factory, params->m_Value, EXT_HASH_TEXTUREC, (void**)&c->m_Textures[unit]);
            if (result == PROPERTY_RESULT_OK)
                c->m_BatchKeyDirty = 1;
            return result;
        }
        MaterialResource* material = MeshGetMaterial(c);
        if (!material || !material->m_Material)
            return PROPERTY_RESULT_NOT_FOUND;
        // MeshSetConstant does the storing, in the component's own set, so other meshes using the
        // same material keep their values.
        PropertyResult result = SetConstantProperty(material->m_Material, id, params->m_Value, ArrayIndex(params->m_Options), MeshSetConstant, c);
        if (result == PROPERTY_RESULT_OK)
            c->m_BatchKeyDirty = 1;
        return result;
    }

    // ------------------------------------------------------------------ registration

    static bool CompMeshIterProperties(void*, void*)
    {
        return false;   // tools only: the one property is "enabled"
    }

    void SetupMeshComponentType(ComponentType* type, MeshContext* context)
    {
        type->SetContext(context);
        // CompMeshCreate stores the pool index as user data, and the per-component callbacks find
        // their record through it.
        type->SetStoresComponentUserData(true);
        type->SetNewWorldFunction(CompMeshNewWorld);
        type->SetDeleteWorldFunction(CompMeshDeleteWorld);
        type->SetCreateFunction(CompMeshCreate);
        type->SetDestroyFunction(CompMeshDestroy);
        type->SetAddToUpdateFunction(CompMeshAddToUpdate);
        type->SetGetComponentFunction(CompMeshGetComponent);
        type->SetUpdateFunction(CompMeshUpdate);
        type->SetLateUpdateFunction(CompMeshLateUpdate);
        type->SetRenderFunction(CompMeshRender);
        type->SetOnMessageFunction(CompMeshOnMessage);
        type->SetGetPropertyFunction(CompMeshGetProperty);
        type->SetSetPropertyFunction(CompMeshSetProperty);
        type->m_SceneNodePropertiesFunction = CompMeshIterProperties;
        type->m_UpdateOrder = MESH_UPDATE_ORDER;
    }

    static Result CompMeshCreateType(const ComponentTypeCreateContext* create_context, ComponentType* type)
    {
        MeshContext* context = new (std::nothrow) MeshContext();
        if (!context)
            return RESULT_OUT_OF_RESOURCES;
        context->m_RenderContext = GetTypeRenderContext(create_context);
        context->m_Factory = create_context->m_Factory;
        // Sets the upper limit for each world; CompMeshNewWorld may lower it to the collection's
        // own limit.
        context->m_MaxMeshCount = GetComponentMaxCount(create_context->m_Config, "mesh.max_count", DEFAULT_MAX_MESH_COUNT);
        SetupMeshComponentType(type, context);
        return RESULT_OK;
    }

    static Result CompMeshDestroyType(const ComponentTypeCreateContext*, ComponentType* type)
    {
        // Worlds hold a pointer to this context and read the render context through it in
        // CompMeshRender, so they must be deleted first.
        delete (MeshContext*)type->m_Context;
        type->m_Context = 0;
        return RESULT_OK;
    }

    // Static storage is needed because the list links this object itself, which must outlive the
    // registration call.
    static ComponentTypeDescriptor g_MeshComponentTypeDescriptor;

    void RegisterMeshComponentType()
    {
        // Linking the descriptor twice would make the list a loop.
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        AddComponentTypeDescriptor(&g_MeshComponentTypeDescriptor, "meshc", CompMeshCreateType, CompMeshDestroyType);
    }
}
