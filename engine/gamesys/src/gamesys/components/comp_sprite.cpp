// The sprite component: one pool of sprite records per collection, with
// playback in Update, world transforms and buffer sizing in LateUpdate,
// render-list entries in Render and vertex writing when the render list
// dispatches the sprites' batches.
//
// Records live densely in the pool and move when another is freed: the
// game object keeps the logical index, render-list entries the dense one
// (valid for the frame).
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <sprite_ydf.h>
#include <texture_set_ydf.h>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gameobject/scene_node.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/render/frustum.h>
#include <qesdk/render/material.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "comp_private.h"
#include "comp_sprite_private.h"
#include "comp_sprite_shapes.h"

namespace qeGameSystem
{
    using namespace qeGameObject;

    // Enable and disable are matched on the message id itself, before any payload is looked at.
    // The other requests in SpriteOnMessage are recognised through their YDF payload type.
    static const uint64_t MESSAGE_ENABLE = qeHashString64("enable");
    static const uint64_t MESSAGE_DISABLE = qeHashString64("disable");

    // Takes the logical index that SpriteCreate stored as the object's user data. The returned
    // pointer should not be kept across a destroy, because freeing one record can move another.
    static SpriteComponent* GetComponent(SpriteWorld* world, uintptr_t user_data)
    {
        return &world->m_Components.Get((uint32_t)user_data);
    }

    // A material set on the render context wins over the sprite's own, so the vertex stride is
    // taken from the material that takes precedence. The result is null when neither exists, and
    // UpdateGeometryCounts then falls back to a stride of 1.
    static qeRender::HMaterial LayoutMaterial(SpriteWorld* world, const SpriteComponent* component)
    {
        qeRender::HRenderContext render_context = world->m_Context->m_RenderContext;
        qeRender::HMaterial material = render_context ? qeRender::GetContextMaterial(render_context) : 0;
        if (!material)
        {
            MaterialResource* resource = GetSpriteMaterial(component);
            material = resource ? resource->m_Material : 0;
        }
        return material;
    }

    // ------------------------------------------------------------------ worlds

    static Result SpriteNewWorld(const CreateWorldParams* params)
    {
        SpriteContext* context = (SpriteContext*)params->m_Context;
        // The smaller of the two limits decides: with 128 sprites allowed by the context and 100
        // instances in the collection, the pool holds 100.
        uint32_t capacity = context->m_MaxSpriteCount;
        if (params->m_MaxComponentInstances < capacity)
            capacity = params->m_MaxComponentInstances;
        SpriteWorld* world = new SpriteWorld();
        world->m_Context = context;
        world->m_Components.SetCapacity(capacity);
        world->m_CullingData.SetCapacity(capacity);
        // Sized to full capacity at once, so LateUpdate can store a sphere at any dense index
        // without growing the array.
        world->m_CullingData.SetSize(capacity);
        SpriteInitAnimationCache(world);
        InitDynamicAttributePool(&world->m_DynamicAttributePool, 8);
        world->m_Use16BitIndices = 0;
        // The world starts without buffers sized for its sprites, so the first SpriteRender that
        // has records has to take the rebuild path.
        world->m_ReallocateBuffers = 1;
        *params->m_World = world;
        return RESULT_OK;
    }

    // The world's GPU objects can only be released through a render context, so that part is
    // skipped when there is none. The animation cache and the attribute pool live inside the world
    // and go before the world itself is deleted.
    static Result SpriteDeleteWorld(const DeleteWorldParams* params)
    {
        SpriteWorld* world = (SpriteWorld*)params->m_World;
        SpriteContext* context = (SpriteContext*)params->m_Context;
        for (qeRender::DrawObject* draw : world->m_DrawObjects)
            delete draw;
        if (context->m_RenderContext)
        {
            qeRender::DeleteBufferedRenderBuffer(context->m_RenderContext, world->m_VertexBuffer);
            qeRender::DeleteBufferedRenderBuffer(context->m_RenderContext, world->m_IndexBuffer);
            if (world->m_EmptyTexture)
                qeGraphics::DeleteTexture(qeRender::GetGraphicsContext(context->m_RenderContext), world->m_EmptyTexture);
        }
        SpriteFreeAnimationCache(world);
        DestroyDynamicAttributePool(&world->m_DynamicAttributePool);
        delete world;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ components

    static Result SpriteCreate(const CreateComponentParams* params)
    {
        SpriteWorld* world = (SpriteWorld*)params->m_World;
        SpriteResource* resource = (SpriteResource*)params->m_Resource;
        // Both checks come before Alloc, so a failed create takes no slot from the pool and leaves
        // the user data untouched.
        if (world->m_Components.Full())
        {
            LogBufferFullError("Sprite", "sprite.max_count", world->m_Components.Capacity());
            return RESULT_OUT_OF_RESOURCES;
        }
        if (!resource || !resource->m_Desc)
            return RESULT_UNKNOWN_ERROR;
        uint32_t index = world->m_Components.Alloc();
        SpriteComponent* component = &world->m_Components.Get(index);
        // A slot may hold what an earlier sprite left, so everything is zeroed first and the
        // fields whose default is not zero are set afterwards. Zeroing also clears the listener,
        // so an animation started here has nobody to notify.
        memset((void*)component, 0, sizeof(*component));
        component->m_World = qeVMath::Matrix4();
        component->m_Instance = params->m_Instance;
        component->m_Position = qeVMath::Vector3(params->m_Position[0], params->m_Position[1], params->m_Position[2]);
        component->m_Rotation = qeVMath::Quat(params->m_Rotation[0], params->m_Rotation[1], params->m_Rotation[2], params->m_Rotation[3]);
        component->m_Scale = qeVMath::Vector3(params->m_Scale[0], params->m_Scale[1], params->m_Scale[2]);
        component->m_Resource = resource;
        component->m_ComponentIndex = params->m_ComponentIndex;
        component->m_TextureCount = (uint8_t)resource->m_NumTextures;
        // LateUpdate takes a remainder by the stride, so it starts at 1 and not at the zero left
        // by memset.
        component->m_VertexStride = 1;
        // SpriteDestroy hands this index to FreeDynamicAttributeInfo whether or not the sprite
        // used dynamic attributes, so a sprite without any must carry the invalid mark instead of
        // the zero from memset.
        component->m_DynamicAttributeIndex = INVALID_DYNAMIC_ATTRIBUTE_INDEX;
        component->m_Flipbook.m_FrameCount = 1;
        component->m_PlaybackRate = 1.0f;
        component->m_Pivot[0] = component->m_Pivot[1] = 0.5f;

        const qeGameSystemYDF::SpriteDesc* desc = resource->m_Desc;
        component->m_Slice9 = qeVMath::Vector4(desc->m_Slice9.m_X, desc->m_Slice9.m_Y, desc->m_Slice9.m_Z, desc->m_Slice9.m_W);
        component->m_Enabled = 1;
        // Both keys start dirty, which makes the first Update of the sprite compute them and also
        // fill in its vertex and index counts.
        component->m_BatchKeyDirty = 1;
        component->m_CacheKeyDirty = 1;
        bool manual = desc->m_SizeMode == qeGameSystemYDF::SIZE_MODE_MANUAL;
        // The sum of the widths decides: (5, 0, -5, 0) is a plain quad.
        float borders = desc->m_Slice9.m_X + desc->m_Slice9.m_Y + desc->m_Slice9.m_Z + desc->m_Slice9.m_W;
        // Borders matter only with a manual size: (8, 8, 8, 8) sums to 32 and turns slicing on in
        // manual mode, while the same borders in another size mode leave it off.
        component->m_UseSlice9 = borders != 0.0f && manual;
        // Without textures there is no image to take a size from, so the size in the resource is
        // used then as well, whatever the size mode says.
        if (manual || resource->m_NumTextures == 0)
            component->m_Size = qeVMath::Vector3(desc->m_Size.m_X, desc->m_Size.m_Y, 0.0f);
        SpriteFollowContent(component);
        if (resource->m_NumTextures > 0)
            SpritePlayAnimation(component, resource->m_DefaultAnimation, desc->m_Offset, desc->m_PlaybackRate);
        if (params->m_UserData)
            *params->m_UserData = index;
        return RESULT_OK;
    }

    // What the record owns is released before the record is freed: once Free has run, another
    // sprite's record may occupy the same place, and its constants or overrides would be the ones
    // reached.
    static Result SpriteDestroy(const DestroyComponentParams* params)
    {
        SpriteWorld* world = (SpriteWorld*)params->m_World;
        uint32_t index = (uint32_t)*params->m_UserData;
        SpriteComponent* component = GetComponent(world, index);
        if (component->m_RenderConstants)
            DeleteRenderConstantSet(component->m_RenderConstants);
        SpriteFreeOverrides(world->m_Context->m_Factory, component);
        FreeDynamicAttributeInfo(&world->m_DynamicAttributePool, component->m_DynamicAttributeIndex);
        world->m_Components.Free(index, true);
        return RESULT_OK;
    }

    // Update, LateUpdate and Render skip a sprite until this flag is set, so a created sprite
    // neither animates nor draws before it is added.
    static Result SpriteAddToUpdate(const AddToUpdateParams* params)
    {
        SpriteWorld* world = (SpriteWorld*)params->m_World;
        GetComponent(world, *params->m_UserData)->m_AddedToUpdate = 1;
        return RESULT_OK;
    }

    static void* SpriteGetComponent(const GetComponentParams* params)
    {
        return GetComponent((SpriteWorld*)params->m_World, params->m_UserData);
    }

    // ------------------------------------------------------------------ animation_done

    static bool OwnURL(const SpriteComponent* component, qeMessage::URL* out)
    {
        return GetComponentURL(component->m_Instance, component->m_ComponentIndex, out);
    }

    // Called from Update for playing sprites, after the new frame has been applied. It does
    // nothing until the flipbook reports that it is done.
    static void PostAnimationDone(SpriteComponent* component)
    {
        if (!IsSpriteFlipbookDone(&component->m_Flipbook))
            return;
        // Playback stops before the listener is looked at, so every return below leaves the
        // flipbook stopped and Update does not come back here for the same run.
        component->m_Flipbook.m_Playing = 0;
        // A zero fragment means that nobody asked to be told, as with the default animation
        // started in SpriteCreate.
        if (qeMessage::GetFragment(&component->m_Listener) == 0)
            return;
        qeMessage::URL sender;
        if (!OwnURL(component, &sender))
        {
            qeLogError("Could not send animation_done from component. Has it been deleted?");
            return;
        }
        const qeMessage::URL& listener = component->m_Listener;
        HCollection collection = GetInstanceCollection(component->m_Instance);
        if (!FindInstanceById(collection, listener.m_Path))
        {
            qeLogError("Could not send animation_done to instance: %s:%s#%s", qeHashReverseSafe64(listener.m_Socket),
                       qeHashReverseSafe64(listener.m_Path), qeHashReverseSafe64(listener.m_Fragment));
            return;
        }
        qeGameSystemYDF::AnimationDone done;
        // Frames count from zero and tiles in the message from one, so ending on frame 3 reports
        // tile 4.
        done.m_CurrentTile = component->m_Flipbook.m_Frame + 1;
        done.m_Id = component->m_AnimationId;
        qeArray<uint8_t> encoded;
        qeYDF::SaveMessageToArray(&done, qeGameSystemYDF::AnimationDone::m_YDFDescriptor, encoded);
        Result result = SendScriptMessageEnvelope(qeGameSystemYDF::AnimationDone::m_YDFDescriptor, encoded.Begin(), encoded.Size(), &sender,
                                                  &listener, component->m_ListenerFunctionRef, true);
        // The callback serves a single completion. It is cleared whatever the send returned, so a
        // later play cannot report to this listener or release its reference a second time.
        component->m_ListenerFunctionRef = 0;
        qeMessage::ClearURL(&component->m_Listener);
        if (result != RESULT_OK)
            qeLogError("Could not send animation_done to listener. Has it been deleted?");
    }

    // ------------------------------------------------------------------ frame passes

    static void UpdateGeometryCounts(SpriteWorld* world, SpriteComponent* component, const SpriteAnimationData* data)
    {
        // Zero stands for the centre of the sprite and is what remains when there is no geometry
        // to read a pivot from. With several textures the first one's geometry decides.
        component->m_Pivot[0] = component->m_Pivot[1] = 0.0f;
        if (data && data->m_Geometry[0] && component->m_TextureCount)
        {
            component->m_Pivot[0] = data->m_Geometry[0]->m_PivotX;
            component->m_Pivot[1] = data->m_Geometry[0]->m_PivotY;
        }
        qeRender::HMaterial material = LayoutMaterial(world, component);
        uint32_t stride = material ? qeGraphics::GetVertexDeclarationStride(qeRender::GetMaterialVertexDeclaration(material)) : 0;
        // A missing material or an empty vertex declaration gives stride 0, which is replaced by 1
        // so that LateUpdate can divide by it.
        component->m_VertexStride = (uint16_t)(stride ? stride : 1);
        // Slicing applies only to plain quads. A sprite with its own geometry takes its counts
        // from the animation data, and if those are zero, LateUpdate and Render leave the sprite
        // out.
        if (component->m_TextureCount == 0 || !data || data->m_Quad)
        {
            component->m_VertexCount = (uint16_t)(component->m_UseSlice9 ? SPRITE_SLICE9_VERTEX_COUNT : SPRITE_QUAD_VERTEX_COUNT);
            component->m_IndexCount = (uint16_t)(component->m_UseSlice9 ? SPRITE_SLICE9_INDEX_COUNT : SPRITE_QUAD_INDEX_COUNT);
        }
        else
        {
            component->m_VertexCount = (uint16_t)data->m_GeometryVertexCount;
            component->m_IndexCount = (uint16_t)data->m_GeometryIndexCount;
        }
    }

    // The steps for each sprite build on one another: the playback cursor moves, the frame is
    // derived from it, the keys follow the frame, and the animation data is looked up last, with
    // the keys up to date. Disabled sprites are passed over, so their dirty flags wait until they
    // are enabled again.
    static Result SpriteUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result)
    {
        SpriteWorld* world = (SpriteWorld*)params->m_World;
        float dt = params->m_UpdateContext ? params->m_UpdateContext->m_DT : 0.0f;
        // The shared cache is brought up to date once before the loop, since every active sprite
        // looks up its data in it below.
        SpriteUpdateAnimationDataCache(world);
        qeArray<SpriteComponent>& records = world->m_Components.GetRawObjects();
        for (uint32_t i = 0; i < records.Size(); ++i)
        {
            SpriteComponent* c = &records[i];
            if (!c->m_Enabled || !c->m_AddedToUpdate)
                continue;
            SpriteFollowContent(world, c);
            if (c->m_Flipbook.m_Playing)
            {
                AdvanceSpriteFlipbook(&c->m_Flipbook, dt);
                c->m_FrameDirty = 1;
            }
            // The flag can also be set outside playback, so a sprite that is standing still gets
            // its frame refreshed too. It is cleared before the call, which lets SpriteUpdateFrame
            // raise it again for the next Update.
            if (c->m_FrameDirty)
            {
                c->m_FrameDirty = 0;
                SpriteUpdateFrame(c);
            }
            // Sampled before the key functions run, so the counts below are refreshed according to
            // the state in which the sprite entered this step.
            bool changed = c->m_BatchKeyDirty || c->m_CacheKeyDirty;
            // Edited render constants change how a sprite batches but not its vertex layout, so
            // they cause a new batch key without a recount of the geometry.
            if (c->m_BatchKeyDirty || (c->m_RenderConstants && IsRenderConstantSetDirty(c->m_RenderConstants)))
                SpriteComputeBatchKey(c);
            if (c->m_CacheKeyDirty)
                SpriteComputeCacheKey(c);
            SpriteAnimationData* data = SpriteGetAnimationData(world, c);
            if (changed)
                UpdateGeometryCounts(world, c, data);
            if (c->m_Flipbook.m_Playing)
                PostAnimationDone(c);
        }
        // The GPU buffers are trimmed and rewound once per Update, together with the dispatch
        // counter, so the uploads of the coming frame start from the first buffer again.
        if (world->m_Context->m_RenderContext)
        {
            qeRender::BufferedRenderBuffer* buffers[2] = {world->m_VertexBuffer, world->m_IndexBuffer};
            for (qeRender::BufferedRenderBuffer* buffer : buffers)
                if (buffer)
                {
                    qeRender::TrimBuffer(world->m_Context->m_RenderContext, buffer);
                    qeRender::RewindBuffer(world->m_Context->m_RenderContext, buffer);
                }
        }
        world->m_DispatchCount = 0;
        if (result)
            result->m_TransformsUpdated = false;
        return RESULT_OK;
    }

    // The sprite's world matrix: its game object's times its placement in
    // the object (translation x rotation x scale). The usual placement (at
    // the origin, unrotated, unscaled, bit for bit) is the identity, so the
    // object's matrix is taken as it is, without the products (which could
    // only turn zero elements of either sign into +0).
    static bool IsIdentityPlacement(const SpriteComponent* c)
    {
#if defined(__SSE2__)
        // Bit patterns: x, y and z of the position (0) and the scale (1),
        // and the whole rotation (0, 0, 0, 1).
        const __m128i position = _mm_castps_si128(_mm_loadu_ps(&c->m_Position.x));
        const __m128i rotation = _mm_castps_si128(_mm_loadu_ps(&c->m_Rotation.x));
        const __m128i scale = _mm_castps_si128(_mm_loadu_ps(&c->m_Scale.x));
        // Each lane gives four mask bits. The fourth lane lies beyond x, y and z, so its bits are
        // forced on by the 0xF000 below: a matching placement gives 0xFFFF, while a scale of 2 in
        // x gives 0xFFF0 and fails. The comparison is on integers, so a position of -0 does not
        // match either and takes the full product.
        int xyz = _mm_movemask_epi8(_mm_cmpeq_epi32(position, _mm_setzero_si128())) &
                  _mm_movemask_epi8(_mm_cmpeq_epi32(scale, _mm_castps_si128(_mm_set1_ps(1.0f))));
        int quat = _mm_movemask_epi8(_mm_cmpeq_epi32(rotation, _mm_castps_si128(_mm_set_ps(1.0f, 0.0f, 0.0f, 0.0f))));
        return (xyz | 0xF000) == 0xFFFF && quat == 0xFFFF;
#else
        // The same test without SSE: position, rotation and scale laid out in one row and compared
        // as bytes, so -0 is different from 0 here too.
        static const float IDENTITY_PLACEMENT[10] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
        float placement[10] = {c->m_Position.x, c->m_Position.y, c->m_Position.z, c->m_Rotation.x, c->m_Rotation.y, c->m_Rotation.z,
                               c->m_Rotation.w, c->m_Scale.x, c->m_Scale.y, c->m_Scale.z};
        return memcmp(placement, IDENTITY_PLACEMENT, sizeof(placement)) == 0;
#endif
    }

    // The object's matrix stands on the left, so the sprite is scaled, rotated and moved within
    // its object first, and the object's own transform is applied to the result.
    static qeVMath::Matrix4 SpriteWorldMatrix(const SpriteComponent* c)
    {
        const qeVMath::Matrix4& object = *GetInstanceWorldMatrix(c->m_Instance);
        if (IsIdentityPlacement(c))
            return object;
        return object * (qeVMath::MakeTranslation(c->m_Position) * qeVMath::MakeMatrix4FromQuat(c->m_Rotation) * qeVMath::MakeScale(c->m_Scale));
    }

    // Runs over the records Update has prepared and leaves behind what Render needs: a world
    // matrix, a bounding sphere at the same dense index, and the buffer totals. The skip test is
    // the same as in SpriteRender, so a sprite gets an entry there only if it passes here.
    static Result SpriteLateUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result)
    {
        SpriteWorld* world = (SpriteWorld*)params->m_World;
        bool subpixels = world->m_Context->m_Subpixels != 0;
        qeArray<SpriteComponent>& records = world->m_Components.GetRawObjects();
        uint32_t vertex_sum = 0, index_sum = 0;
        uint64_t bytes = 0;
        uint32_t last_stride = 1;   // bytes stays a multiple of the stride it was last advanced by
        for (uint32_t i = 0; i < records.Size(); ++i)
        {
            SpriteComponent* c = &records[i];
            if (!c->m_Enabled || !c->m_AddedToUpdate || !c->m_VertexCount || !c->m_IndexCount)
                continue;
            c->m_World = SpriteWorldMatrix(c);
            if (!subpixels)
            {
                // Without subpixels the position drops its fraction towards zero: 10.7 becomes 10
                // and -10.7 becomes -10. Depth is left alone because it orders the sprites. This
                // precedes the sphere, which therefore lies where the sprite is drawn.
                c->m_World.m_Col[3].x = truncf(c->m_World.m_Col[3].x);
                c->m_World.m_Col[3].y = truncf(c->m_World.m_Col[3].y);
            }
            qeVMath::Vector4 centre = c->m_World * qeVMath::Vector4(-c->m_Pivot[0] * c->m_Size.x, -c->m_Pivot[1] * c->m_Size.y, 0.0f, 1.0f);
            qeVMath::Vector4 half = (c->m_World.m_Col[0] * c->m_Size.x + c->m_World.m_Col[1] * c->m_Size.y) * 0.5f;
            // The w component holds the squared radius, which saves a square root. A 64 by 32
            // sprite with pivot (0, 0) and no scaling or rotation has the half diagonal (32, 16),
            // so w is 1024 + 256 = 1280.
            centre.w = half.x * half.x + half.y * half.y + half.z * half.z;
            world->m_CullingData[i] = centre;
            vertex_sum += c->m_VertexCount;
            index_sum += c->m_IndexCount;
            uint32_t stride = c->m_VertexStride ? c->m_VertexStride : 1;
            // Vertices of one stride start at a multiple of that stride, and the extra vertex per
            // sprite pays for the alignment. Two quads of four vertices with strides 20 and 24:
            // the first takes the total to 20 * 5 = 100. Then rest is 100 % 24 = 4, and the total
            // becomes 96 + 24 * 5 = 216. The first quad really ends at 80, the second starts at 96
            // and ends at 192, which fits.
            uint64_t rest = stride == last_stride ? 0 : bytes % stride;
            bytes = bytes - rest + (uint64_t)stride * (c->m_VertexCount + 1);
            last_stride = stride;
        }
        uint32_t capacity = bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)bytes;
        // Has to come before the totals are stored, because it compares with those of the previous
        // frame. The vertex capacity only grows, while the index total follows the current frame.
        if (capacity > world->m_VertexDataCapacity || index_sum > world->m_TotalIndexCount)
            world->m_ReallocateBuffers = 1;
        world->m_TotalIndexCount = index_sum;
        world->m_TotalVertexCount = vertex_sum;
        if (capacity > world->m_VertexDataCapacity)
            world->m_VertexDataCapacity = capacity;
        if (result)
            result->m_TransformsUpdated = false;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ render

    static void SpriteRenderDispatch(const qeRender::DispatchParams& params)
    {
        SpriteWorld* world = (SpriteWorld*)params.m_UserData;
        switch (params.m_Operation)
        {
        case qeRender::RENDER_LIST_OPERATION_BEGIN:
            // Each dispatch fills the shared CPU arrays from the start. The batches that follow
            // append to them, and the end operation uploads the result.
            world->m_VertexWrite = 0;
            world->m_IndexWrite = 0;
            world->m_DrawObjectCount = 0;
            break;
        case qeRender::RENDER_LIST_OPERATION_BATCH:
            SpriteRenderBatch(world, params.m_Context, params.m_Buf, params.m_Begin, params.m_End);
            break;
        case qeRender::RENDER_LIST_OPERATION_END:
            // Only the part that was written is uploaded, not the whole capacity. If no batch
            // wrote vertices and indices, the upload is skipped and the dispatch does not count.
            if (world->m_VertexWrite && world->m_IndexWrite)
            {
                qeRender::SetBufferData(params.m_Context, world->m_VertexBuffer, world->m_VertexWrite, world->m_VertexData.Begin(),
                                        qeGraphics::BUFFER_USAGE_DYNAMIC_DRAW);
                qeRender::SetBufferData(params.m_Context, world->m_IndexBuffer, world->m_IndexWrite, world->m_IndexData.Begin(),
                                        qeGraphics::BUFFER_USAGE_DYNAMIC_DRAW);
                world->m_DispatchCount += 1;
            }
            break;
        default:
            qeLogError("Sprite dispatch: unknown render list operation %d", (int)params.m_Operation);
            break;
        }
    }

    // Decides visibility from the spheres of LateUpdate, found through the dense index in each
    // entry. No record may be freed between the two, or an index would lead to another sprite's
    // sphere.
    static void SpriteVisibility(const qeRender::VisibilityParams& params)
    {
        SpriteWorld* world = (SpriteWorld*)params.m_UserData;
        FrustumPlaneGroups groups;
        if (params.m_Frustum)
            MakeFrustumPlaneGroups(*params.m_Frustum, &groups);
        const qeVMath::Vector4* spheres = world->m_CullingData.Begin();
        uint32_t sphere_count = world->m_CullingData.Size();
        for (uint32_t i = 0; i < params.m_NumEntries; ++i)
        {
            qeRender::RenderListEntry& entry = params.m_Entries[i];
            uint32_t dense = (uint32_t)entry.m_UserData;
            // Without a frustum, or without a sphere for the index, the entry counts as visible.
            // The test also keeps the plane groups from being read when they were not filled in
            // above.
            if (dense >= sphere_count || !params.m_Frustum)
            {
                entry.m_Visible = 1;
                continue;
            }
            entry.m_Visible = TestSphereAgainstPlaneGroups(groups, spheres[dense]) ? 1 : 0;
        }
    }

    static Result SpriteRender(const RenderComponentsParams* params)
    {
        SpriteWorld* world = (SpriteWorld*)params->m_World;
        qeRender::HRenderContext render_context = world->m_Context->m_RenderContext;
        qeArray<SpriteComponent>& records = world->m_Components.GetRawObjects();
        if (records.Empty() || !render_context)
            return RESULT_OK;
        // The rebuild happens here and not in LateUpdate because it needs the render context. It
        // replaces both GPU buffers and resizes the CPU arrays to the totals LateUpdate gathered.
        if (world->m_ReallocateBuffers)
        {
            qeRender::DeleteBufferedRenderBuffer(render_context, world->m_VertexBuffer);
            world->m_VertexBuffer = qeRender::NewBufferedRenderBuffer(render_context, qeRender::RENDER_BUFFER_TYPE_VERTEX_BUFFER);
            world->m_VertexData.SetCapacity(world->m_VertexDataCapacity);
            world->m_VertexData.SetSize(world->m_VertexDataCapacity);
            // With 65536 vertices the highest index is 65535, the largest that 16 bits hold. One
            // vertex more needs 32-bit indices, and 1000 indices then take 4000 bytes instead of
            // 2000.
            world->m_Use16BitIndices = world->m_TotalVertexCount <= 65536;
            uint32_t index_bytes = world->m_TotalIndexCount * (world->m_Use16BitIndices ? 2 : 4);
            if (world->m_IndexData.Capacity() < index_bytes)
                world->m_IndexData.SetCapacity(index_bytes);
            world->m_IndexData.SetSize(index_bytes);
            qeRender::DeleteBufferedRenderBuffer(render_context, world->m_IndexBuffer);
            world->m_IndexBuffer = qeRender::NewBufferedRenderBuffer(render_context, qeRender::RENDER_BUFFER_TYPE_INDEX_BUFFER);
            world->m_ReallocateBuffers = 0;
        }
        uint32_t count = records.Size();
        // Room is taken for every record, but entries are written without gaps and skipped sprites
        // take none. Only the range up to the write pointer is submitted.
        qeRender::RenderListEntry* entries = qeRender::AllocRenderListEntries(render_context, count);
        uint8_t dispatch = qeRender::RegisterRenderDispatch(render_context, SpriteRenderDispatch, SpriteVisibility, world);
        qeRender::RenderListEntry* write = entries;
        for (uint32_t i = 0; i < count; ++i)
        {
            SpriteComponent* c = &records[i];
            if (!c->m_Enabled || !c->m_AddedToUpdate || !c->m_VertexCount || !c->m_IndexCount)
                continue;
            MaterialResource* material = GetSpriteMaterial(c);
            write->m_WorldPosition[0] = c->m_World.m_Col[3].x;
            write->m_WorldPosition[1] = c->m_World.m_Col[3].y;
            write->m_WorldPosition[2] = c->m_World.m_Col[3].z;
            // The dense index, not the logical one: it is what SpriteVisibility uses to find the
            // sphere.
            write->m_UserData = i;
            write->m_BatchKey = c->m_BatchKey;
            write->m_TagListKey = material ? qeRender::GetMaterialTagListKey(material->m_Material) : 0;
            write->m_Dispatch = dispatch;
            write->m_MajorOrder = qeRender::RENDER_ORDER_DEPTH;
            ++write;
        }
        qeRender::SubmitRenderListEntries(render_context, entries, write);
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ messages and reloads

    static Result SpriteOnMessage(const ComponentMessageParams* params)
    {
        SpriteWorld* world = (SpriteWorld*)params->m_World;
        SpriteComponent* c = GetComponent(world, *params->m_UserData);
        const qeMessage::Message* message = params->m_Message;
        // A disabled sprite is left out of all frame passes, so its playback cursor stands still
        // and carries on from the same place when it is enabled.
        if (message->m_Id == MESSAGE_ENABLE)
            c->m_Enabled = 1;
        else if (message->m_Id == MESSAGE_DISABLE)
            c->m_Enabled = 0;
        else if (const qeGameSystemYDF::PlayAnimation* play = MessagePayload<qeGameSystemYDF::PlayAnimation>(message))
        {
            // The listener changes only if the animation could be started. After a failed play the
            // earlier listener and its function stay in place.
            if (SpritePlayAnimation(c, play->m_Id, play->m_Offset, play->m_PlaybackRate))
            {
                qeMessage::URL sender;
                // A callback still waiting from an earlier play is released before its reference
                // is overwritten, because nothing else here would remember it.
                if (c->m_ListenerFunctionRef && OwnURL(c, &sender))
                    SendScriptUnrefMessage(&sender, &c->m_Listener, c->m_ListenerFunctionRef);
                c->m_Listener = message->m_Sender;
                c->m_ListenerFunctionRef = (uint32_t)message->m_UserData2;
                // The callback is this sprite's alone: a play addressed to
                // every component of the object plays the others as one
                // without a function.
                TakeRequestCallbackAlone(message, 0);
            }
        }
        else if (const qeGameSystemYDF::SetFlipHorizontal* flip_h = MessagePayload<qeGameSystemYDF::SetFlipHorizontal>(message))
            c->m_FlipHorizontal = flip_h->m_Flip != 0;
        else if (const qeGameSystemYDF::SetFlipVertical* flip_v = MessagePayload<qeGameSystemYDF::SetFlipVertical>(message))
            c->m_FlipVertical = flip_v->m_Flip != 0;
        else if (const qeGameSystemYDF::ResetConstant* reset = MessagePayload<qeGameSystemYDF::ResetConstant>(message))
        {
            // The batch key is marked only if the constant was really there, so resetting an
            // unknown name does not cause a new key.
            if (c->m_RenderConstants && RemoveRenderConstant(c->m_RenderConstants, reset->m_NameHash))
                c->m_BatchKeyDirty = 1;
        }
        else if (const qeGameSystemYDF::SetScale* scale = MessagePayload<qeGameSystemYDF::SetScale>(message))
            c->m_Scale = qeVMath::Vector3(scale->m_Scale.m_X, scale->m_Scale.m_Y, scale->m_Scale.m_Z);
        return RESULT_OK;
    }

    static void SpriteOnReload(const ComponentOnReloadParams* params)
    {
        SpriteWorld* world = (SpriteWorld*)params->m_World;
        SpriteComponent* c = GetComponent(world, *params->m_UserData);
        // A playing sprite starts its animation again from the current cursor and rate, so it is
        // looked up afresh without jumping back to the beginning. A sprite that is standing still
        // is left as it is.
        if (c->m_Flipbook.m_Playing)
        {
            float rate = c->m_PlaybackRate;   // a negative rate a script set survives the reload
            if (SpritePlayAnimation(c, c->m_AnimationId, c->m_Flipbook.m_Cursor, c->m_Flipbook.m_PlaybackRate))
                c->m_PlaybackRate = rate;
        }
    }

    // Goes through all sprites, disabled ones included, and marks those using the reloaded texture
    // set. The dirty batch key also makes Update recount the geometry, as the new set may hold
    // different shapes.
    static void SpriteOnResourceReloaded(const qeResource::ResourceReloadedParams* params)
    {
        SpriteWorld* world = (SpriteWorld*)params->m_UserData;
        if (!params->m_Type || qeResource::GetTypeExtensionHash(params->m_Type) != EXT_HASH_TEXTURESETC || !params->m_Resource)
            return;
        void* reloaded = params->m_Resource->m_Resource;
        qeArray<SpriteComponent>& records = world->m_Components.GetRawObjects();
        for (uint32_t i = 0; i < records.Size(); ++i)
        {
            SpriteComponent* c = &records[i];
            for (uint32_t slot = 0; slot < c->m_TextureCount; ++slot)
                if (GetSpriteTextureSet(c, slot) == reloaded)
                    c->m_BatchKeyDirty = 1;
        }
    }

    static Result SpriteNewWorldWithReload(const CreateWorldParams* params)
    {
        Result result = SpriteNewWorld(params);
        SpriteContext* context = (SpriteContext*)params->m_Context;
        // The callback is given the world as its user data, so it is registered only once the
        // world exists.
        if (result == RESULT_OK && context->m_Factory)
            qeResource::RegisterResourceReloadedCallback(context->m_Factory, SpriteOnResourceReloaded, *params->m_World);
        return result;
    }

    // The callback is removed first, with the same function and world it was registered with.
    // Otherwise a later reload would reach a deleted world.
    static Result SpriteDeleteWorldWithReload(const DeleteWorldParams* params)
    {
        SpriteContext* context = (SpriteContext*)params->m_Context;
        if (context->m_Factory)
            qeResource::UnregisterResourceReloadedCallback(context->m_Factory, SpriteOnResourceReloaded, params->m_World);
        return SpriteDeleteWorld(params);
    }

    // ------------------------------------------------------------------ scene-node inspection

    static bool SpriteIterPropertiesNext(SceneNodePropertyIterator* iterator)
    {
        const SpriteComponent* c = (const SpriteComponent*)iterator->m_Node->m_Component;
        SceneNodeProperty& p = iterator->m_Property;
        memset((void*)&p, 0, sizeof(p));
        // The index moves on with every call, so each call yields one property: steps 0 to 8 give
        // nine, and step 9 ends the walk.
        uint32_t step = iterator->m_Index++;
        if (step >= 4 && step <= 7)
        {
            // The world values need matrix decompositions, so they are computed only for the four
            // steps that show them. They come from the matrix of the last LateUpdate, including
            // any truncated position.
            qeVMath::Transform world = qeVMath::DecomposeMatrix(c->m_World);
            const qeVMath::Matrix4* instance_world = GetInstanceWorldMatrix(c->m_Instance);
            qeVMath::Vector3 instance_scale = instance_world ? qeVMath::DecomposeMatrix(*instance_world).m_Scale : qeVMath::Vector3(1.0f);
            // The scales are multiplied per axis: an object scaled by 2 with a sprite scaled by 3
            // shows 6.
            qeVMath::Vector3 world_scale(instance_scale.x * c->m_Scale.x, instance_scale.y * c->m_Scale.y, instance_scale.z * c->m_Scale.z);
            qeVMath::Vector3 world_size(c->m_Size.x * c->m_Scale.x, c->m_Size.y * c->m_Scale.y, 1.0f);
            switch (step)
            {
            case 4: SetSceneNodeVector(p, "world_position", &world.m_Translation.x, 3); break;
            case 5: SetSceneNodeVector(p, "world_rotation", &world.m_Rotation.x, 4); break;
            case 6: SetSceneNodeVector(p, "world_scale", &world_scale.x, 3); break;
            default: SetSceneNodeVector(p, "world_size", &world_size.x, 3); break;
            }
            return true;
        }
        switch (step)
        {
        case 0: SetSceneNodeVector(p, "position", &c->m_Position.x, 3); return true;
        case 1: SetSceneNodeVector(p, "rotation", &c->m_Rotation.x, 4); return true;
        case 2: SetSceneNodeVector(p, "scale", &c->m_Scale.x, 3); return true;
        case 3: SetSceneNodeVector(p, "size", &c->m_Size.x, 3); return true;
        case 8:
            SetSceneNodeBoolean(p, "enabled", c->m_Enabled != 0);
            return true;
        default:
            return false;
        }
    }

    static bool SpriteIterProperties(void* iterator, void* node)
    {
        return StartComponentPropertyWalk(iterator, node, SpriteIterPropertiesNext);
    }

    // ------------------------------------------------------------------ registration

    void SetupSpriteComponentType(ComponentType* type, SpriteContext* context)
    {
        type->SetContext(context);
        // The user data slot carries the logical index, without which messages, reloads and
        // destruction could not find their record.
        type->SetStoresComponentUserData(true);
        // SpriteWorldMatrix reads the object's world matrix in LateUpdate, so the type has to ask
        // for these to be kept up to date.
        type->SetRequiresWorldTransforms(true);
        type->SetUpdateOrder(SPRITE_UPDATE_ORDER);
        type->SetNewWorldFunction(SpriteNewWorldWithReload);
        type->SetDeleteWorldFunction(SpriteDeleteWorldWithReload);
        type->SetCreateFunction(SpriteCreate);
        type->SetDestroyFunction(SpriteDestroy);
        type->SetAddToUpdateFunction(SpriteAddToUpdate);
        type->SetGetComponentFunction(SpriteGetComponent);
        type->SetUpdateFunction(SpriteUpdate);
        type->SetLateUpdateFunction(SpriteLateUpdate);
        type->SetRenderFunction(SpriteRender);
        type->SetOnMessageFunction(SpriteOnMessage);
        type->SetOnReloadFunction(SpriteOnReload);
        type->SetGetPropertyFunction(SpriteGetProperty);
        type->SetSetPropertyFunction(SpriteSetProperty);
        type->SetSceneNodePropertiesFunction(SpriteIterProperties);
    }

    // Prefers the sprite settings registered under "spritec". The component type keeps the pointer
    // it is given, so the settings have to outlive it. That is why the fallback below is a static
    // and not a local.
    static Result SpriteCreateType(const ComponentTypeCreateContext* context, ComponentType* type)
    {
        void* const* sprite_context = context->m_Contexts.Get(qeHashString64("spritec"));
        if (sprite_context && *sprite_context)
        {
            SetupSpriteComponentType(type, (SpriteContext*)*sprite_context);
            return RESULT_OK;
        }
        // Without settings (a register made outside the engine): the defaults.
        static SpriteContext defaults;
        void* const* render_context = context->m_Contexts.Get(qeHashString64("render"));
        // The render context may be absent. Update then leaves the GPU buffers alone and
        // SpriteRender returns early, while animation and messages go on working.
        defaults.m_RenderContext = render_context ? (qeRender::HRenderContext)*render_context : 0;
        defaults.m_Factory = context->m_Factory;
        defaults.m_MaxSpriteCount = DEFAULT_MAX_SPRITE_COUNT;
        defaults.m_Subpixels = 1;
        SetupSpriteComponentType(type, &defaults);
        return RESULT_OK;
    }

    // Static because registration links this object itself into the list of component types, where
    // it has to remain valid.
    static ComponentTypeDescriptor g_SpriteComponentTypeDescriptor;

    void RegisterSpriteComponentType()
    {
        // Linking the descriptor twice would make the list a loop.
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        AddComponentTypeDescriptor(&g_SpriteComponentTypeDescriptor, "spritec", SpriteCreateType, 0);
    }
}
