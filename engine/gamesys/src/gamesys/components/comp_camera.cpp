// The camera component: one render camera per component, kept at its game
// object's world position and rotation; a focus stack per collection (most
// recent focus last) whose members post their view and projection to
// "@render" every frame, top of the stack first.
//
// Records are allocated one by one and never move: the instance's user-data
// word and the focus stack point at them, and the world's array only holds
// the pointers (its order may change when a camera goes).
#include <qesdk/gamesys/camera.h>

#include <stdlib.h>
#include <string.h>

#include <camera_ydf.h>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/render/camera.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

namespace qeGameSystem
{
    using namespace qeGameObject;

    // 136 bytes are two matrices of 16 floats (2 * 64) plus the 8-byte component id.
    // CompCameraLateUpdate posts the struct as raw bytes with sizeof(message), so a field added to
    // it or a change in padding has to fail here and not at the receiver.
    static_assert(sizeof(qeGameSystemYDF::SetViewProjection) == SET_VIEW_PROJECTION_MESSAGE_SIZE,
                  "set_view_projection is 136 bytes");
    // CompCameraLateUpdate copies the cached Matrix4 values into the message with memcpy, sized by
    // the message's type. Equal sizes make that a whole copy that reads nothing past the source.
    static_assert(sizeof(qeVMath::Matrix4) == sizeof(qeVmathYDF::Matrix4), "matrices are 16 floats");

    static const uint64_t PROP_FOV                    = qeHashString64("fov");
    static const uint64_t PROP_NEAR_Z                 = qeHashString64("near_z");
    static const uint64_t PROP_FAR_Z                  = qeHashString64("far_z");
    static const uint64_t PROP_ORTHOGRAPHIC_ZOOM      = qeHashString64("orthographic_zoom");
    static const uint64_t PROP_ORTHOGRAPHIC_AUTO_ZOOM = qeHashString64("orthographic_auto_zoom");
    static const uint64_t PROP_PROJECTION             = qeHashString64("projection");
    static const uint64_t PROP_VIEW                   = qeHashString64("view");
    static const uint64_t PROP_ASPECT_RATIO           = qeHashString64("aspect_ratio");
    static const uint64_t MESSAGE_ENABLE              = qeHashString64("enable");
    static const uint64_t MESSAGE_DISABLE             = qeHashString64("disable");
    static const uint64_t MESSAGE_SET_VIEW_PROJECTION = qeHashString64("set_view_projection");

    // A null viewport gives the full normalized rectangle 0, 0, 1, 1. Creation passes null, while
    // a reload passes the camera's current viewport, because the description has none and a reset
    // would lose it.
    static qeRender::RenderCameraData DataFromDesc(const qeGameSystemYDF::CameraDesc* desc, const float* viewport)
    {
        qeRender::RenderCameraData data;
        // Whatever the description does not set below is zero instead of stack garbage, as the
        // whole struct is handed to the render camera.
        memset(&data, 0, sizeof(data));
        data.m_Viewport[0] = viewport ? viewport[0] : 0.0f;
        data.m_Viewport[1] = viewport ? viewport[1] : 0.0f;
        data.m_Viewport[2] = viewport ? viewport[2] : 1.0f;
        data.m_Viewport[3] = viewport ? viewport[3] : 1.0f;
        data.m_AspectRatio = desc->m_AspectRatio;
        data.m_Fov = desc->m_Fov;
        data.m_NearZ = desc->m_NearZ;
        data.m_FarZ = desc->m_FarZ;
        data.m_AutoAspectRatio = desc->m_AutoAspectRatio != 0;
        data.m_OrthographicProjection = desc->m_OrthographicProjection != 0;
        data.m_OrthographicZoom = desc->m_OrthographicZoom;
        // Only the low two bits are kept, so the stored mode is 0 to 3 whatever the resource
        // holds: 2 stays 2 and 5 becomes 1.
        data.m_OrthographicMode = (uint8_t)((uint32_t)desc->m_OrthographicMode & 3u);
        return data;
    }

    // Moves the render camera to its object and then reads both matrices back into the record. The
    // order matters: read first, they would belong to the previous position. The cached copies are
    // what the "view" and "projection" properties return and what is posted, so a change made
    // through SetRenderCameraData shows in them only after the next call here.
    static void UpdateCamera(CameraWorld* world, CameraComponent* component)
    {
        qeVMath::Transform transform = GetInstanceWorldTransform(component->m_Instance);
        qeRender::UpdateRenderCamera(world->m_RenderContext, component->m_Camera, transform.m_Translation, transform.m_Rotation);
        qeRender::GetRenderCameraView(world->m_RenderContext, component->m_Camera, &component->m_View);
        qeRender::GetRenderCameraProjection(world->m_RenderContext, component->m_Camera, &component->m_Projection);
    }

    // Removing keeps the order of the others.
    static void RemoveFocus(CameraWorld* world, CameraComponent* component)
    {
        // Shifts the later entries down by one and pops the last, now duplicate, slot: removing B
        // from [A, B, C] gives [A, C, C] and then [A, C]. A swap with the last entry would be
        // shorter but could change which camera is on top. A component that is not on the stack
        // leaves it untouched. Stopping at the first match is enough, because AcquireFocus removes
        // a component before it pushes it, so none is there twice.
        qeArray<CameraComponent*>& stack = world->m_FocusStack;
        uint32_t size = stack.Size();
        for (uint32_t i = 0; i < size; ++i)
        {
            if (stack[i] != component)
                continue;
            for (uint32_t j = i + 1; j < size; ++j)
                stack[j - 1] = stack[j];
            stack.Pop();
            return;
        }
    }

    // Acquiring again moves the camera to the top and adds no second entry: with [A, B], acquiring
    // A gives [B, A]. The cameras below keep their place and stay enabled.
    static void AcquireFocus(CameraWorld* world, CameraComponent* component)
    {
        RemoveFocus(world, component);
        // CompCameraNewWorld sets a capacity for m_Components only, so this stack grows by one
        // whenever it is full. The check comes after the removal, which may already have made
        // room.
        if (world->m_FocusStack.Full())
            world->m_FocusStack.OffsetCapacity(1);
        world->m_FocusStack.Push(component);
        qeRender::SetRenderCameraEnabled(world->m_RenderContext, component->m_Camera, true);
    }

    // Disables the render camera even if the component was not on the stack, so releasing twice
    // does no harm. The next camera down becomes the top without being enabled again, since
    // acquiring focus above it did not disable it.
    static void ReleaseFocus(CameraWorld* world, CameraComponent* component)
    {
        RemoveFocus(world, component);
        qeRender::SetRenderCameraEnabled(world->m_RenderContext, component->m_Camera, false);
    }

    // Builds the address of one component: the collection's socket, the instance's id as path and
    // the component's id as fragment. It serves both as the render camera's URL and as the sender
    // of the posted message.
    static qeMessage::URL OwnerURL(HInstance instance, uint16_t component_index)
    {
        qeMessage::URL url;
        qeMessage::ClearURL(&url);
        qeMessage::SetSocket(&url, GetCollectionSocket(GetInstanceCollection(instance)));
        qeMessage::SetPath(&url, GetInstanceId(instance));
        // The result of the lookup is not checked here, so the id starts at 0 and the fragment has
        // a defined value even if the lookup writes nothing.
        uint64_t component_id = 0;
        GetComponentIdAt(instance, component_index, &component_id);
        qeMessage::SetFragment(&url, component_id);
        return url;
    }

    // ------------------------------------------------------------------ callbacks

    static Result CompCameraNewWorld(const CreateWorldParams* params)
    {
        // The smaller of the two limits becomes a fixed ceiling: the array is not grown later, and
        // CompCameraCreate refuses a component once it is full.
        uint32_t capacity = params->m_MaxComponentInstances < MAX_CAMERA_COUNT ? params->m_MaxComponentInstances : MAX_CAMERA_COUNT;
        CameraWorld* world = new CameraWorld();
        world->m_RenderContext = (qeRender::HRenderContext)params->m_Context;
        world->m_Components.SetCapacity(capacity);
        *params->m_World = world;
        return RESULT_OK;
    }

    static Result CompCameraDeleteWorld(const DeleteWorldParams* params)
    {
        CameraWorld* world = (CameraWorld*)params->m_World;
        // Components are destroyed before their world; whatever is left is
        // only freed here.
        for (CameraComponent* component : world->m_Components)
        {
            // The camera handle is read from the record, so the render camera has to go before the
            // record does.
            qeRender::DeleteRenderCamera(world->m_RenderContext, component->m_Camera);
            delete component;
        }
        delete world;
        return RESULT_OK;
    }

    // Everything that can fail is checked before the record is allocated, and creating the render
    // camera is the last of those steps. The early returns therefore have nothing to undo.
    static Result CompCameraCreate(const CreateComponentParams* params)
    {
        CameraWorld* world = (CameraWorld*)params->m_World;
        CameraResource* resource = (CameraResource*)params->m_Resource;
        if (world->m_Components.Full())
        {
            LogBufferFullFixedError("Camera", MAX_CAMERA_COUNT);
            return RESULT_OUT_OF_RESOURCES;
        }
        if (!resource || !resource->m_Desc)
            return RESULT_UNKNOWN_ERROR;
        qeRender::HRenderCamera camera = qeRender::NewRenderCamera(world->m_RenderContext);
        if (!camera)
            return RESULT_OUT_OF_RESOURCES;
        qeMessage::URL url = OwnerURL(params->m_Instance, params->m_ComponentIndex);
        qeRender::SetRenderCameraURL(world->m_RenderContext, camera, url);
        qeRender::RenderCameraData data = DataFromDesc(resource->m_Desc, 0);
        qeRender::SetRenderCameraData(world->m_RenderContext, camera, data);

        CameraComponent* component = new CameraComponent();
        component->m_Instance = params->m_Instance;
        component->m_Camera = camera;
        component->m_World = world;
        component->m_ComponentIndex = params->m_ComponentIndex;
        // Until CompCameraAddToUpdate sets this, the camera holds its place on the focus stack but
        // CompCameraLateUpdate passes over it and posts nothing for it.
        component->m_AddedToUpdate = 0;
        // Fills the cached matrices at once, so that the "view" and "projection" properties can be
        // read before the first late update.
        UpdateCamera(world, component);
        // Relies on the Full() check at the top of this function, as the push itself does not make
        // room.
        world->m_Components.Push(component);
        *params->m_UserData = (uintptr_t)component;
        // A new camera takes focus without being asked, so of several created in a row the last
        // one ends up on top.
        AcquireFocus(world, component);
        return RESULT_OK;
    }

    // Finds the record through the user-data word and also requires that its instance matches. A
    // null word matches no record and ends in the error below.
    static Result CompCameraDestroy(const DestroyComponentParams* params)
    {
        CameraWorld* world = (CameraWorld*)params->m_World;
        // Matched by record, not by instance: a game object may carry two
        // cameras, and destroying the other one's record would leave this
        // component's user-data word naming freed memory.
        CameraComponent* target = params->m_UserData ? (CameraComponent*)*params->m_UserData : 0;
        for (uint32_t i = 0; i < world->m_Components.Size(); ++i)
        {
            CameraComponent* component = world->m_Components[i];
            if (component != target || component->m_Instance != params->m_Instance)
                continue;
            // The focus stack holds a raw pointer to this record, so it must be dropped before the
            // delete, or the next late update would read freed memory. Disabling the camera as
            // ReleaseFocus does is unnecessary, since it is deleted right after.
            RemoveFocus(world, component);
            qeRender::DeleteRenderCamera(world->m_RenderContext, component->m_Camera);
            // The last entry moves into slot i, but the pointer was copied out of the array above,
            // so the delete still hits the right record. The function returns at once, so the
            // moved entry need not be visited.
            world->m_Components.EraseSwap(i);
            delete component;
            return RESULT_OK;
        }
        qeLogError("Destroyed camera could not be found.");
        return RESULT_UNKNOWN_ERROR;
    }

    static Result CompCameraAddToUpdate(const AddToUpdateParams* params)
    {
        CameraComponent* component = (CameraComponent*)*params->m_UserData;
        component->m_AddedToUpdate = 1;
        return RESULT_OK;
    }

    static void* CompCameraGetComponent(const GetComponentParams* params)
    {
        return (void*)params->m_UserData;
    }

    // Refreshes and posts only the cameras on the focus stack. One that has released focus keeps
    // the matrices it last had until it acquires focus again or its resource reloads.
    static Result CompCameraLateUpdate(const UpdateComponentsParams* params, UpdateComponentsResult*)
    {
        CameraWorld* world = (CameraWorld*)params->m_World;
        qeArray<CameraComponent*>& stack = world->m_FocusStack;
        // The unsigned index runs from Size() down to 1 and is used as i - 1, so an empty stack
        // ends the loop at once and the counter cannot wrap below zero.
        for (uint32_t i = stack.Size(); i > 0; --i)
        {
            CameraComponent* component = stack[i - 1];
            if (!component->m_AddedToUpdate)
                continue;
            // Must come before the copies below, so that the message carries this frame's
            // transform and any data set since the last update.
            UpdateCamera(world, component);

            qeGameSystemYDF::SetViewProjection message;
            memset(&message, 0, sizeof(message));
            // A failure here ends the whole walk: cameras further down the stack post nothing this
            // frame, while those above have already posted.
            if (GetComponentIdAt(component->m_Instance, component->m_ComponentIndex, &message.m_Id) != RESULT_OK)
            {
                qeLogError("Could not send set_view_projection because of incomplete component.");
                return RESULT_UNKNOWN_ERROR;
            }
            memcpy(&message.m_View, &component->m_View, sizeof(message.m_View));
            memcpy(&message.m_Projection, &component->m_Projection, sizeof(message.m_Projection));

            qeMessage::URL receiver;
            qeMessage::ClearURL(&receiver);
            qeMessage::HSocket socket = 0;
            // Looked up only when there is a camera to post for, so a collection without a focused
            // camera runs without a "@render" socket and reports no error.
            if (qeMessage::GetSocket("@render", &socket) != qeMessage::RESULT_OK)
            {
                qeLogError("The socket '%s' could not be found.", "@render");
                return RESULT_UNKNOWN_ERROR;
            }
            qeMessage::SetSocket(&receiver, socket);
            qeMessage::URL sender = OwnerURL(component->m_Instance, component->m_ComponentIndex);
            qeMessage::PostSingleUserData(&sender, &receiver, MESSAGE_SET_VIEW_PROJECTION, 0,
                                          qeGameSystemYDF::SetViewProjection::m_YDFDescriptor, &message, sizeof(message), 0);
        }
        return RESULT_OK;
    }

    // Focus can be changed in two ways, by the typed messages, recognized by descriptor, or by
    // plain "enable" and "disable", recognized by id. A message that matches none of the branches
    // is ignored and still returns RESULT_OK.
    static Result CompCameraOnMessage(const ComponentMessageParams* params)
    {
        CameraWorld* world = (CameraWorld*)params->m_World;
        CameraComponent* component = (CameraComponent*)*params->m_UserData;
        qeMessage::Message* message = params->m_Message;
        if (message->m_Descriptor == qeGameSystemYDF::SetCamera::m_YDFDescriptor)
        {
            // The payload size comes from the sender: a short one is dropped.
            if (message->m_DataSize < sizeof(qeGameSystemYDF::SetCamera))
            {
                qeLogError("The set_camera message has an invalid size of %u bytes.", message->m_DataSize);
                return RESULT_OK;
            }
            // Copied to a local so that the fields can be read without relying on the alignment of
            // the message's data.
            qeGameSystemYDF::SetCamera set_camera;
            memcpy(&set_camera, message->m_Data, sizeof(set_camera));
            qeRender::RenderCameraData data;
            // Starts from the current data because the message does not cover all of it: the
            // viewport and the automatic aspect ratio flag keep their values.
            qeRender::GetRenderCameraData(world->m_RenderContext, component->m_Camera, &data);
            data.m_AspectRatio = set_camera.m_AspectRatio;
            data.m_Fov = set_camera.m_Fov;
            data.m_NearZ = set_camera.m_NearZ;
            data.m_FarZ = set_camera.m_FarZ;
            data.m_OrthographicZoom = set_camera.m_OrthographicZoom;
            // Only the lowest bit counts, so 1 and 3 turn the orthographic projection on, and 0
            // and 2 turn it off.
            data.m_OrthographicProjection = set_camera.m_OrthographicProjection & 1u;
            data.m_OrthographicMode = (uint8_t)((uint32_t)set_camera.m_OrthographicMode & 3u);
            qeRender::SetRenderCameraData(world->m_RenderContext, component->m_Camera, data);
        }
        else if (message->m_Descriptor == qeGameSystemYDF::AcquireCameraFocus::m_YDFDescriptor || message->m_Id == MESSAGE_ENABLE)
        {
            AcquireFocus(world, component);
        }
        else if (message->m_Descriptor == qeGameSystemYDF::ReleaseCameraFocus::m_YDFDescriptor || message->m_Id == MESSAGE_DISABLE)
        {
            ReleaseFocus(world, component);
        }
        return RESULT_OK;
    }

    // The new description replaces whatever properties or set_camera messages had changed, apart
    // from the viewport. Focus is left as it was. Without a description the camera keeps its old
    // data.
    static void CompCameraOnReload(const ComponentOnReloadParams* params)
    {
        CameraWorld* world = (CameraWorld*)params->m_World;
        CameraComponent* component = (CameraComponent*)*params->m_UserData;
        CameraResource* resource = (CameraResource*)params->m_Resource;
        if (!resource || !resource->m_Desc)
            return;
        qeRender::RenderCameraData old_data;
        qeRender::GetRenderCameraData(world->m_RenderContext, component->m_Camera, &old_data);
        qeRender::RenderCameraData data = DataFromDesc(resource->m_Desc, old_data.m_Viewport);
        qeRender::SetRenderCameraData(world->m_RenderContext, component->m_Camera, data);
        // Needed here because the late update skips cameras without focus, whose cached matrices
        // would otherwise still show the old resource.
        UpdateCamera(world, component);
    }

    // Numbers come from the render camera as it is now, but the two matrices come from the record
    // and date from the last UpdateCamera.
    static PropertyResult CompCameraGetProperty(const GetPropertyParams* params, PropertyValue* out_value)
    {
        CameraWorld* world = (CameraWorld*)params->m_World;
        CameraComponent* component = (CameraComponent*)*params->m_UserData;
        qeRender::RenderCameraData data;
        qeRender::GetRenderCameraData(world->m_RenderContext, component->m_Camera, &data);
        uint64_t id = params->m_PropertyId;
        // Cleared first, so that an unknown property id returns with an empty variant.
        out_value->m_Variant = PropertyVariant();
        if (id == PROP_FOV)
            out_value->m_Variant = PropertyVariant::FromNumber(data.m_Fov);
        else if (id == PROP_NEAR_Z)
            out_value->m_Variant = PropertyVariant::FromNumber(data.m_NearZ);
        else if (id == PROP_FAR_Z)
            out_value->m_Variant = PropertyVariant::FromNumber(data.m_FarZ);
        else if (id == PROP_ORTHOGRAPHIC_ZOOM)
            out_value->m_Variant = PropertyVariant::FromNumber(data.m_OrthographicZoom);
        else if (id == PROP_ORTHOGRAPHIC_AUTO_ZOOM)
            out_value->m_Variant = PropertyVariant::FromNumber(qeRender::GetRenderCameraOrthographicAutoZoom(world->m_RenderContext, component->m_Camera));
        else if (id == PROP_ASPECT_RATIO)
            out_value->m_Variant = PropertyVariant::FromNumber(qeRender::GetRenderCameraEffectiveAspectRatio(world->m_RenderContext, component->m_Camera));
        else if (id == PROP_PROJECTION || id == PROP_VIEW)
        {
            out_value->m_Variant.m_Type = PROPERTY_TYPE_MATRIX4;
            memcpy(out_value->m_Variant.m_M4, id == PROP_VIEW ? &component->m_View : &component->m_Projection, sizeof(out_value->m_Variant.m_M4));
        }
        else
            return PROPERTY_RESULT_NOT_FOUND;
        return PROPERTY_RESULT_OK;
    }

    // The checks run in a fixed order, so writing to "view" reports read-only whatever the value's
    // type, and an unknown id reports not found before its type is looked at. The camera is
    // changed only once all of them have passed.
    static PropertyResult CompCameraSetProperty(const SetPropertyParams* params)
    {
        CameraWorld* world = (CameraWorld*)params->m_World;
        CameraComponent* component = (CameraComponent*)*params->m_UserData;
        uint64_t id = params->m_PropertyId;
        if (id == PROP_PROJECTION || id == PROP_VIEW || id == PROP_ORTHOGRAPHIC_AUTO_ZOOM)
            return PROPERTY_RESULT_READ_ONLY;
        if (id != PROP_FOV && id != PROP_NEAR_Z && id != PROP_FAR_Z && id != PROP_ASPECT_RATIO && id != PROP_ORTHOGRAPHIC_ZOOM)
            return PROPERTY_RESULT_NOT_FOUND;
        if (params->m_Value.m_Type != PROPERTY_TYPE_NUMBER)
            return PROPERTY_RESULT_TYPE_MISMATCH;
        float value = (float)params->m_Value.m_Number;
        qeRender::RenderCameraData data;
        // The setter takes the complete data, so the current values are read first and a single
        // field is replaced.
        qeRender::GetRenderCameraData(world->m_RenderContext, component->m_Camera, &data);
        if (id == PROP_FOV)
            data.m_Fov = value;
        else if (id == PROP_NEAR_Z)
            data.m_NearZ = value;
        else if (id == PROP_FAR_Z)
            data.m_FarZ = value;
        else if (id == PROP_ASPECT_RATIO)
            data.m_AspectRatio = value;
        else
        {
            // Written as a negated comparison so that NaN is refused along with 0 and negative
            // numbers; value <= 0.0f would let NaN through. The return comes before the data is
            // stored, so the camera keeps its old zoom.
            if (!(value > 0.0f))
                return PROPERTY_RESULT_UNSUPPORTED_VALUE;
            data.m_OrthographicZoom = value;
        }
        qeRender::SetRenderCameraData(world->m_RenderContext, component->m_Camera, data);
        return PROPERTY_RESULT_OK;
    }

    void SetupCameraComponentType(ComponentType* type, qeRender::HRenderContext render_context)
    {
        type->SetContext(render_context);
        // The callbacks find their record through the user-data word that CompCameraCreate fills
        // in, so the type has to ask for that storage.
        type->SetStoresComponentUserData(true);
        // UpdateCamera reads the instance's world transform, which is why the type asks for them.
        type->SetRequiresWorldTransforms(true);
        type->SetUpdateOrder(CAMERA_UPDATE_ORDER);
        type->SetNewWorldFunction(CompCameraNewWorld);
        type->SetDeleteWorldFunction(CompCameraDeleteWorld);
        type->SetCreateFunction(CompCameraCreate);
        type->SetDestroyFunction(CompCameraDestroy);
        type->SetAddToUpdateFunction(CompCameraAddToUpdate);
        type->SetGetComponentFunction(CompCameraGetComponent);
        type->SetLateUpdateFunction(CompCameraLateUpdate);
        type->SetOnMessageFunction(CompCameraOnMessage);
        type->SetOnReloadFunction(CompCameraOnReload);
        type->SetGetPropertyFunction(CompCameraGetProperty);
        type->SetSetPropertyFunction(CompCameraSetProperty);
    }

    // ------------------------------------------------------------------ registration

    static Result CompCameraCreateType(const ComponentTypeCreateContext* context, ComponentType* type)
    {
        // The lookup yields a pointer to the stored context, or null if none is registered under
        // "render". In that case the type is set up with a null context.
        void* const* render_context = context->m_Contexts.Get(qeHashString64("render"));
        SetupCameraComponentType(type, render_context ? (qeRender::HRenderContext)*render_context : 0);
        return RESULT_OK;
    }

    // Static because the descriptor itself is linked into the list and must stay at the same
    // address after the registration returns.
    static ComponentTypeDescriptor g_CameraComponentTypeDescriptor;

    void RegisterCameraComponentType()
    {
        // Linking the descriptor twice would make the list a loop.
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        AddComponentTypeDescriptor(&g_CameraComponentTypeDescriptor, "camerac", CompCameraCreateType, 0);
    }
}
