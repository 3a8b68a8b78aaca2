// The collision-object component ("collisionobjectc"), the part both back
// ends share: registration, worlds and components, the frame's step with the
// "@physics" ray-cast requests, messages, the collision-group registry and
// the dispatchers of the world operations.
//
// Every callback picks the back end by the context's physics type; the back
// end's hooks (CollisionBackEnd) do what only the 2D or the 3D world can.
#include "comp_collision_object_private.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gameobject/scene_node.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/physics/physics_2d.h>
#include <qesdk/physics/physics_3d.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include "ylib/profile.h"

#include "comp_private.h"

namespace qeGameSystem
{
    using namespace qeGameObject;

    static const char MAX_COLLISION_OBJECT_COUNT_KEY[] = "physics.max_collision_object_count";

    const uint64_t PROP_LINEAR_VELOCITY  = qeHashString64("linear_velocity");
    const uint64_t PROP_ANGULAR_VELOCITY = qeHashString64("angular_velocity");
    const uint64_t PROP_LINEAR_DAMPING   = qeHashString64("linear_damping");
    const uint64_t PROP_ANGULAR_DAMPING  = qeHashString64("angular_damping");
    const uint64_t PROP_MASS             = qeHashString64("mass");
    const uint64_t PROP_BULLET           = qeHashString64("bullet");

    // Per back end (indexed by physics type): transform writes of the current
    // step and the overflow warnings already given in a run of full steps.
    static uint32_t g_TransformWrites[3];
    static bool     g_CollisionWarned[3];
    static bool     g_ContactWarned[3];

    static const CollisionBackEnd* BackEndOf(const CollisionObjectContext* context)
    {
        if (!context)
            return 0;
        switch (context->m_PhysicsType)
        {
        case PHYSICS_TYPE_2D: return GetCollisionBackEnd2D();
        case PHYSICS_TYPE_3D: return GetCollisionBackEnd3D();
        default: return 0;
        }
    }

    static bool HasPhysicsContext(const CollisionObjectContext* context)
    {
        return context->m_PhysicsType == PHYSICS_TYPE_2D ? context->m_Context2D != 0 : context->m_Context3D != 0;
    }

    static CollisionComponent* ComponentOf(const uintptr_t* user_data)
    {
        return user_data ? (CollisionComponent*)*user_data : 0;
    }

    // What a component callback works on; false when any of it is missing.
    struct ComponentCall
    {
        CollisionObjectContext* m_Context;
        CollisionWorld*         m_World;
        const CollisionBackEnd* m_BackEnd;
        CollisionComponent*     m_Component;
    };

    template <typename PARAMS>
    static bool ResolveCall(const PARAMS* params, ComponentCall* call)
    {
        call->m_Context = (CollisionObjectContext*)params->m_Context;
        call->m_World = (CollisionWorld*)params->m_World;
        call->m_BackEnd = BackEndOf(call->m_Context);
        call->m_Component = ComponentOf(params->m_UserData);
        return call->m_BackEnd && call->m_World && call->m_Component;
    }

    // ------------------------------------------------------------------ groups

    uint16_t LookUpGroupBit(CollisionWorld* world, uint64_t group_hash, bool read_only)
    {
        if (!world || group_hash == 0)
            return 0;
        for (uint32_t i = 0; i < COLLISION_GROUP_COUNT; ++i)
        {
            if (world->m_Groups[i] == group_hash)
                return (uint16_t)(1u << i);
            if (world->m_Groups[i] == 0)
            {
                if (read_only)
                    return 0;
                world->m_Groups[i] = group_hash;
                return (uint16_t)(1u << i);
            }
        }
        qeLogWarning("The collision group '%s' could not be used since the maximum group count has been reached (16).",
                     qeHashReverseSafe64(group_hash));
        return 0;
    }

    uint16_t AcquireGroupBit(CollisionWorld* world, uint64_t group_hash)
    {
        return LookUpGroupBit(world, group_hash, false);
    }

    uint64_t GroupHashFromBits(CollisionWorld* world, uint16_t group_bits)
    {
        if (!world || group_bits == 0)
            return 0;
        for (uint32_t i = 0; i < COLLISION_GROUP_COUNT; ++i)
            if (group_bits & (1u << i))
                return world->m_Groups[i];
        return 0;
    }

    // ------------------------------------------------------------------ services for the back ends

    void FillCollisionObjectParams(CollisionWorld* world, CollisionComponent* component, bool enabled,
                                   qePhysics::CollisionObjectParams* params)
    {
        const CollisionObjectResource* resource = component->m_Resource;
        const qeGameSystemYDF::CollisionObjectDesc* desc = resource->m_Desc;
        *params = qePhysics::CollisionObjectParams();
        params->m_UserData = component;
        params->m_Type = (uint32_t)desc->m_Type;
        params->m_Mass = desc->m_Mass;
        params->m_Friction = desc->m_Friction;
        params->m_Restitution = desc->m_Restitution;
        params->m_LinearDamping = desc->m_LinearDamping;
        params->m_AngularDamping = desc->m_AngularDamping;
        params->m_Group = LookUpGroupBit(world, resource->m_Group, false);
        uint16_t mask = 0;
        for (uint32_t i = 0; i < COLLISION_OBJECT_MAX_MASK_GROUPS && resource->m_Mask[i] != 0; ++i)
            mask |= LookUpGroupBit(world, resource->m_Mask[i], false);
        params->m_Mask = mask;
        params->m_LockedRotation = desc->m_LockedRotation;
        params->m_Bullet = desc->m_Bullet;
        params->m_Enabled = enabled;
        component->m_Mask = mask;
        SetComponentFlag(component, COLLISION_FLAG_EVENT_COLLISION, desc->m_EventCollision);
        SetComponentFlag(component, COLLISION_FLAG_EVENT_CONTACT, desc->m_EventContact);
        SetComponentFlag(component, COLLISION_FLAG_EVENT_TRIGGER, desc->m_EventTrigger);
    }

    bool FindResourceShape(CollisionWorld*, CollisionComponent* component, uint64_t shape_name_hash, uint32_t* out_index)
    {
        const qeGameSystemYDF::CollisionShape& shapes = component->m_Resource->m_Desc->m_EmbeddedCollisionShape;
        for (uint32_t i = 0; i < shapes.m_Shapes.m_Count; ++i)
        {
            if (shapes.m_Shapes[i].m_IdHash == shape_name_hash)
            {
                *out_index = i;
                return true;
            }
        }
        return false;
    }

    // ------------------------------------------------------------------ transform callbacks

    static void GetObjectWorldTransform(void* user_data, qeVMath::Transform& world_transform)
    {
        CollisionComponent* component = (CollisionComponent*)user_data;
        if (!component)
            return;
        world_transform = GetInstanceWorldTransform(component->m_Instance);
    }

    // Puts the game object where its body is in the world: a child's local
    // transform is the body's world transform seen from its parent (written
    // as it is, a child would land its parent's offset further on at every
    // step). The 2D world knows nothing of depth: there the game object
    // keeps its own local z.
    static void SetInstanceWorldPlacement(HInstance instance, qeVMath::Vector3 position, qeVMath::Quat rotation, bool keep_z)
    {
        HInstance parent = GetParent(instance);
        if (parent)
        {
            qeVMath::Matrix4 to_parent = qeVMath::InvertMatrix4(*GetInstanceWorldMatrix(parent));
            position = qeVMath::Vector3(to_parent * qeVMath::Vector4(position, 1.0f));
            rotation = qeVMath::Normalize(qeVMath::Conjugate(GetInstanceWorldRotation(parent)) * rotation);
        }
        if (keep_z)
            position.z = GetInstancePosition(instance).z;
        SetInstancePosition(instance, position);
        SetInstanceRotation(instance, rotation);
    }

    static void SetObjectWorldTransform2D(void* user_data, const qeVMath::Vector3& position, const qeVMath::Quat& rotation)
    {
        CollisionComponent* component = (CollisionComponent*)user_data;
        if (!component)
            return;
        SetInstanceWorldPlacement(component->m_Instance, position, rotation, true);
        ++g_TransformWrites[PHYSICS_TYPE_2D];
    }

    static void SetObjectWorldTransform3D(void* user_data, const qeVMath::Vector3& position, const qeVMath::Quat& rotation)
    {
        CollisionComponent* component = (CollisionComponent*)user_data;
        if (!component)
            return;
        SetInstanceWorldPlacement(component->m_Instance, position, rotation, false);
        ++g_TransformWrites[PHYSICS_TYPE_3D];
    }

    // ------------------------------------------------------------------ worlds

    static Result CompCollisionObjectNewWorld(const CreateWorldParams* params)
    {
        CollisionObjectContext* context = (CollisionObjectContext*)params->m_Context;
        const CollisionBackEnd* back_end = BackEndOf(context);
        *params->m_World = 0;
        if (!back_end)
            return RESULT_UNKNOWN_ERROR;
        if (params->m_MaxInstances == 0 || !HasPhysicsContext(context))
            return RESULT_OK;
        uint32_t max_objects = context->m_MaxCollisionObjectCount > 0 ? (uint32_t)context->m_MaxCollisionObjectCount : 0;
        uint32_t capacity = params->m_MaxInstances < max_objects ? params->m_MaxInstances : max_objects;
        if (back_end->m_PhysicsType == PHYSICS_TYPE_3D && capacity > qePhysics::MAX_COLLISION_OBJECT_COUNT_3D)
            capacity = qePhysics::MAX_COLLISION_OBJECT_COUNT_3D;

        qePhysics::WorldParams world_params;
        world_params.m_GetWorldTransformCallback = GetObjectWorldTransform;
        world_params.m_SetWorldTransformCallback =
            back_end->m_PhysicsType == PHYSICS_TYPE_2D ? SetObjectWorldTransform2D : SetObjectWorldTransform3D;
        world_params.m_MaxCollisionObjectsCount = capacity;

        CollisionWorld* world = new CollisionWorld();   // value-initialised: all fields zero
        if (!back_end->m_NewPhysicsWorld(context, world, world_params))
        {
            delete world;
            return RESULT_UNKNOWN_ERROR;
        }
        world->m_Ops = back_end->m_GetOps();
        world->m_BackEnd = back_end;
        world->m_ComponentTypeIndex = params->m_ComponentIndex;
        world->m_Components.SetCapacity(capacity);
        *params->m_World = world;
        return RESULT_OK;
    }

    static CollisionListenerReleaseHook g_ListenerReleaseHook = 0;

    static Result CompCollisionObjectDeleteWorld(const DeleteWorldParams* params)
    {
        CollisionObjectContext* context = (CollisionObjectContext*)params->m_Context;
        CollisionWorld* world = (CollisionWorld*)params->m_World;
        const CollisionBackEnd* back_end = BackEndOf(context);
        if (!world || !back_end)
            return RESULT_UNKNOWN_ERROR;
        back_end->m_DeletePhysicsWorld(context, world);
        if (world->m_EventListener && g_ListenerReleaseHook)
            g_ListenerReleaseHook(world->m_EventListener);
        delete world;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ components

    static Result CompCollisionObjectCreate(const CreateComponentParams* params)
    {
        CollisionObjectContext* context = (CollisionObjectContext*)params->m_Context;
        CollisionWorld* world = (CollisionWorld*)params->m_World;
        const CollisionBackEnd* back_end = BackEndOf(context);
        CollisionObjectResource* resource = (CollisionObjectResource*)params->m_Resource;
        if (!back_end || !world || !resource || !resource->m_Desc)
            return RESULT_UNKNOWN_ERROR;
        const qeGameSystemYDF::CollisionObjectDesc* desc = resource->m_Desc;
        bool dynamic = desc->m_Type == qeGameSystemYDF::COLLISION_OBJECT_TYPE_DYNAMIC;
        if ((dynamic && desc->m_Mass == 0.0f) || (!dynamic && desc->m_Mass > 0.0f))
        {
            qeLogError("Invalid mass %f for shape type %d", desc->m_Mass, (int)desc->m_Type);
            return RESULT_UNKNOWN_ERROR;
        }
        CollisionComponent* component = back_end->m_NewComponent();
        component->m_Resource = resource;
        component->m_Instance = params->m_Instance;
        component->m_ComponentIndex = params->m_ComponentIndex;
        component->m_Flags = COLLISION_FLAG_ENABLED;
        if (!back_end->m_CreatePhysicsObject(context, world, component, false))
        {
            back_end->m_DestroyComponent(context, world, component);
            return RESULT_UNKNOWN_ERROR;
        }
        *params->m_UserData = (uintptr_t)component;
        return RESULT_OK;
    }

    // Takes the component out of the world's update list, when it is there.
    static void RemoveFromUpdate(CollisionWorld* world, CollisionComponent* component)
    {
        for (uint32_t i = 0; i < world->m_Components.Size(); ++i)
        {
            if (world->m_Components[i] == component)
            {
                world->m_Components.EraseSwap(i);
                break;
            }
        }
    }

    static Result CompCollisionObjectDestroy(const DestroyComponentParams* params)
    {
        ComponentCall call;
        if (!ResolveCall(params, &call))
            return RESULT_UNKNOWN_ERROR;
        // Final normally took it out; a collection torn down without final
        // must not leave a dangling pointer in the list.
        RemoveFromUpdate(call.m_World, call.m_Component);
        call.m_BackEnd->m_DestroyComponent(call.m_Context, call.m_World, call.m_Component);
        *params->m_UserData = 0;
        return RESULT_OK;
    }

    static Result CompCollisionObjectFinal(const FinalComponentParams* params)
    {
        ComponentCall call;
        if (!ResolveCall(params, &call))
            return RESULT_UNKNOWN_ERROR;
        RemoveFromUpdate(call.m_World, call.m_Component);
        SetComponentFlag(call.m_Component, COLLISION_FLAG_ADDED_TO_UPDATE, false);
        SetComponentFlag(call.m_Component, COLLISION_FLAG_ENABLED, true);
        return RESULT_OK;
    }

    static Result CompCollisionObjectAddToUpdate(const AddToUpdateParams* params)
    {
        ComponentCall call;
        if (!ResolveCall(params, &call))
            return RESULT_UNKNOWN_ERROR;
        if (call.m_World->m_Components.Full())
        {
            LogBufferFullError("Collision object", MAX_COLLISION_OBJECT_COUNT_KEY, call.m_World->m_Components.Capacity());
            return RESULT_OUT_OF_RESOURCES;
        }
        QE_ASSERT(!IsAddedToUpdate(call.m_Component));
        call.m_BackEnd->m_SetEnabled(call.m_World, call.m_Component, (call.m_Component->m_Flags & COLLISION_FLAG_ENABLED) != 0);
        SetComponentFlag(call.m_Component, COLLISION_FLAG_ADDED_TO_UPDATE, true);
        call.m_World->m_Components.Push(call.m_Component);
        return RESULT_OK;
    }

    static void* CompCollisionObjectGetComponent(const GetComponentParams* params)
    {
        return (void*)params->m_UserData;
    }

    // ------------------------------------------------------------------ ray-cast requests

    struct RayCastDispatch
    {
        CollisionObjectContext* m_Context;
        HRegister               m_Register;
        uint8_t                 m_ComponentTypeIndex;
    };

    static void DispatchRayCastRequest(qeMessage::Message* message, void* user_ptr)
    {
        RayCastDispatch* dispatch = (RayCastDispatch*)user_ptr;
        if (message->m_Descriptor != qeGameSystemYDF::RequestRayCast::m_YDFDescriptor)
            return;
        qeMessage::HSocket socket = qeMessage::FindSocket(message->m_Sender.m_Socket);
        const char* socket_name = socket ? qeMessage::GetSocketName(socket) : 0;
        HCollection collection = socket_name ? FindCollectionByNameHash(dispatch->m_Register, qeHashString64(socket_name)) : 0;
        if (!collection)
            return;
        CollisionWorld* world = (CollisionWorld*)GetCollectionWorld(collection, dispatch->m_ComponentTypeIndex);
        if (!world)
            return;
        QE_ASSERT(world->m_ComponentTypeIndex == dispatch->m_ComponentTypeIndex);
        const qeGameSystemYDF::RequestRayCast* ddf = (const qeGameSystemYDF::RequestRayCast*)message->m_Data;
        qePhysics::RayCastRequest request;
        request.m_From = qeVMath::Vector3(ddf->m_From.m_X, ddf->m_From.m_Y, ddf->m_From.m_Z);
        request.m_To = qeVMath::Vector3(ddf->m_To.m_X, ddf->m_To.m_Y, ddf->m_To.m_Z);
        request.m_IgnoredUserData = 0;
        request.m_Mask = (uint16_t)(ddf->m_Mask & 0xFFFF);
        request.m_UserId = ddf->m_RequestId & 0xFF;
        // A ray without length in the plane has nothing to hit in 2D: no answer.
        if (world->m_BackEnd->m_PhysicsType == PHYSICS_TYPE_2D && request.m_From.x == request.m_To.x &&
            request.m_From.y == request.m_To.y)
            return;
        qeMessage::URL* requester = (qeMessage::URL*)malloc(sizeof(qeMessage::URL));
        static_assert(sizeof(qeMessage::URL) == 32, "the requester's address is a 32-byte block");
        *requester = message->m_Sender;
        request.m_UserData = requester;
        if (!world->m_BackEnd->m_RequestRayCast(world, request))
            free(requester);
    }

    static void DispatchRayCastRequests(CollisionObjectContext* context, const CollisionBackEnd* back_end, HCollection collection,
                                        CollisionWorld* world)
    {
        qeMessage::HSocket socket = back_end->m_GetSocket(context);
        if (!socket)
            return;
        RayCastDispatch dispatch = {context, GetCollectionRegister(collection), world->m_ComponentTypeIndex};
        qeMessage::Dispatch(socket, DispatchRayCastRequest, &dispatch);
    }

    // ------------------------------------------------------------------ step

    static void WarnOverflow(bool overflowed, bool* warned, uint32_t maximum, const char* format, const char* key)
    {
        if (!overflowed)
        {
            *warned = false;
            return;
        }
        if (!*warned)
            qeLogWarning(format, maximum, key);
        *warned = true;
    }

    Result StepCollisionWorld(CollisionWorld* world, CollisionObjectContext* context, HCollection collection, const UpdateContext* update_context)
    {
        const CollisionBackEnd* back_end = world->m_BackEnd;
        uint32_t type = back_end->m_PhysicsType;
        if (back_end->m_PreStep)
            back_end->m_PreStep(context, world);

        uint32_t max_collisions = context->m_MaxCollisionCount > 0 ? (uint32_t)context->m_MaxCollisionCount : 0;
        uint32_t max_contacts = context->m_MaxContactPointCount > 0 ? (uint32_t)context->m_MaxContactPointCount : 0;
        ReportCounter collisions = {world, context, 0};
        ReportCounter contacts = {world, context, 0};
        qePhysics::StepCallbacks step;
        step.m_TimeStep = update_context ? update_context->m_DT : 0.0f;
        step.m_FixedTimeStep = context->m_UseFixedTimestep;
        step.m_MaxFixedTimeSteps = context->m_MaxFixedTimesteps > 0 ? (uint32_t)context->m_MaxFixedTimesteps : 0;
        if (type == PHYSICS_TYPE_2D)
        {
            step.m_VelocityIterations = context->m_VelocityIterations > 0 ? (uint32_t)context->m_VelocityIterations : 0;
            step.m_PositionIterations = context->m_PositionIterations > 0 ? (uint32_t)context->m_PositionIterations : 0;
            step.m_SubStepCount = context->m_SubSteps > 0 ? (uint32_t)context->m_SubSteps : 0;
        }
        step.m_CollisionCallback = ReportCollision;
        step.m_CollisionUserData = &collisions;
        step.m_ContactPointCallback = ReportContactPoint;
        step.m_ContactPointUserData = &contacts;
        step.m_RayCastCallback = ReportRayCastResult;
        step.m_RayCastUserData = world;
        step.m_TriggerEnteredCallback = ReportTriggerEnter;
        step.m_TriggerEnteredUserData = world;
        step.m_TriggerExitedCallback = ReportTriggerExit;
        step.m_TriggerExitedUserData = world;

        g_TransformWrites[type] = 0;
        if (type == PHYSICS_TYPE_2D)
            world->m_LastTimeStep = step.m_TimeStep;
        DispatchRayCastRequests(context, back_end, collection, world);

        static uint32_t scope_hash[3];
        {
            qeProfile::ScopedScope scope(back_end->m_StepScopeName, &scope_hash[type]);
            back_end->m_StepPhysicsWorld(context, world, step);

            WarnOverflow(max_collisions != 0 && collisions.m_Count >= max_collisions, &g_CollisionWarned[type], max_collisions,
                         "Maximum number of collisions (%d) reached, messages have been lost. Tweak \"%s\" in the game.project file.",
                         "physics.max_collisions");
            WarnOverflow(max_contacts != 0 && contacts.m_Count >= max_contacts, &g_ContactWarned[type], max_contacts,
                         "Maximum number of contacts (%d) reached, messages have been lost. Tweak \"%s\" in the game.project file.",
                         "physics.max_contacts");

            uint64_t socket = GetCollectionSocket(collection);
            if (socket)
                DispatchCollectionMessages(collection, &socket, 1);
            if (g_TransformWrites[type] > 0)
                UpdateCollectionTransforms(collection);
        }
        back_end->m_SetDrawDebug(world, context->m_Debug);

        // Counters of the "rmtp_Components" group, one per back end.
        static const uint32_t group = GetComponentsProfileProperty();
        static qeProfile::HProperty counters[3] = {qeProfile::INVALID_PROPERTY, qeProfile::INVALID_PROPERTY, qeProfile::INVALID_PROPERTY};
        static bool registered[3];
        (void)group;
        if (!registered[type])
        {
            counters[type] = qeProfile::RegisterUIntProperty(back_end->m_ComponentCounterName);
            registered[type] = true;
        }
        qeProfile::SetUIntProperty(counters[type], world->m_Components.Size());
        return RESULT_OK;
    }

    static Result CompCollisionObjectFixedUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result)
    {
        CollisionObjectContext* context = (CollisionObjectContext*)params->m_Context;
        CollisionWorld* world = (CollisionWorld*)params->m_World;
        if (!BackEndOf(context))
            return RESULT_UNKNOWN_ERROR;
        if (!world || !context->m_UseFixedTimestep)
            return RESULT_OK;
        Result step = StepCollisionWorld(world, context, (HCollection)params->m_Collection, params->m_UpdateContext);
        if (result)
            result->m_TransformsUpdated = result->m_TransformsUpdated || g_TransformWrites[context->m_PhysicsType] > 0;
        return step;
    }

    static Result CompCollisionObjectUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result)
    {
        CollisionObjectContext* context = (CollisionObjectContext*)params->m_Context;
        CollisionWorld* world = (CollisionWorld*)params->m_World;
        if (!BackEndOf(context))
            return RESULT_UNKNOWN_ERROR;
        if (!world)
            return RESULT_OK;
        if (!context->m_UseFixedTimestep)
        {
            Result step = StepCollisionWorld(world, context, (HCollection)params->m_Collection, params->m_UpdateContext);
            if (result)
                result->m_TransformsUpdated = result->m_TransformsUpdated || g_TransformWrites[context->m_PhysicsType] > 0;
            if (step != RESULT_OK)
                return step;
        }
        DeliverStoredEvents(world);
        return RESULT_OK;
    }

    static Result CompCollisionObjectPostUpdate(const PostUpdateComponentsParams* params)
    {
        CollisionObjectContext* context = (CollisionObjectContext*)params->m_Context;
        CollisionWorld* world = (CollisionWorld*)params->m_World;
        const CollisionBackEnd* back_end = BackEndOf(context);
        if (!back_end)
            return RESULT_UNKNOWN_ERROR;
        if (world)
            DispatchRayCastRequests(context, back_end, (HCollection)params->m_Collection, world);
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ messages

    static qeVMath::Vector3 ToVector3(const qeVmathYDF::Vector3& v)
    {
        return qeVMath::Vector3(v.m_X, v.m_Y, v.m_Z);
    }

    static Result CompCollisionObjectOnMessage(const ComponentMessageParams* params)
    {
        ComponentCall call;
        if (!ResolveCall(params, &call))
            return RESULT_UNKNOWN_ERROR;
        qeMessage::Message* message = params->m_Message;
        static const uint64_t ENABLE = qeHashString64("enable");
        static const uint64_t DISABLE = qeHashString64("disable");
        if (message->m_Id == ENABLE || message->m_Id == DISABLE)
        {
            bool enable = message->m_Id == ENABLE;
            if (IsAddedToUpdate(call.m_Component))
                call.m_BackEnd->m_SetEnabled(call.m_World, call.m_Component, enable);
            SetComponentFlag(call.m_Component, COLLISION_FLAG_ENABLED, enable);
            return RESULT_OK;
        }
        if (message->m_Id == qeGameSystemYDF::ApplyForce::m_YDFDescriptor->m_NameHash)
        {
            const qeGameSystemYDF::ApplyForce* ddf = (const qeGameSystemYDF::ApplyForce*)message->m_Data;
            qeVMath::Vector3 position(ddf->m_Position.m_X, ddf->m_Position.m_Y, ddf->m_Position.m_Z);
            call.m_BackEnd->m_ApplyForce(call.m_Context, call.m_Component, ToVector3(ddf->m_Force), position);
            return RESULT_OK;
        }
        if (message->m_Id == qeGameSystemYDF::RequestVelocity::m_YDFDescriptor->m_NameHash)
        {
            qeVMath::Vector3 linear, angular;
            call.m_BackEnd->m_GetVelocity(call.m_Context, call.m_Component, &linear, &angular);
            qeGameSystemYDF::VelocityResponse response;
            memset((void*)&response, 0, sizeof(response));
            response.m_LinearVelocity.m_X = linear.x;
            response.m_LinearVelocity.m_Y = linear.y;
            response.m_LinearVelocity.m_Z = linear.z;
            response.m_AngularVelocity.m_X = angular.x;
            response.m_AngularVelocity.m_Y = angular.y;
            response.m_AngularVelocity.m_Z = angular.z;
            const qeYDF::MessageDescriptor* descriptor = qeGameSystemYDF::VelocityResponse::m_YDFDescriptor;
            qeMessage::Result post = qeMessage::Post(&message->m_Receiver, &message->m_Sender, descriptor->m_NameHash, 0, 0,
                                                     descriptor, &response, sizeof(response), 0);
            if (post != qeMessage::RESULT_OK)
            {
                qeLogError("Could not send %s to component, result: %d.", descriptor->m_Name, (int)post);
                return RESULT_UNKNOWN_ERROR;
            }
            return RESULT_OK;
        }
        if (call.m_BackEnd->m_OnMessage)
            return call.m_BackEnd->m_OnMessage(call.m_Context, call.m_World, call.m_Component, message);
        return RESULT_OK;
    }

    static void CompCollisionObjectOnReload(const ComponentOnReloadParams* params)
    {
        ComponentCall call;
        if (!ResolveCall(params, &call) || !params->m_Resource)
            return;
        call.m_Component->m_Resource = (CollisionObjectResource*)params->m_Resource;
        if (!call.m_BackEnd->m_Reload(call.m_Context, call.m_World, call.m_Component))
            qeLogError("%s", "Could not recreate collision object component, not reloaded.");
    }

    // ------------------------------------------------------------------ properties

    static PropertyResult CompCollisionObjectGetProperty(const GetPropertyParams* params, PropertyValue* out_value)
    {
        CollisionObjectContext* context = (CollisionObjectContext*)params->m_Context;
        const CollisionBackEnd* back_end = BackEndOf(context);
        CollisionComponent* component = ComponentOf(params->m_UserData);
        if (!back_end || !back_end->m_GetProperty || !component || !params->m_World)
            return PROPERTY_RESULT_NOT_FOUND;
        return back_end->m_GetProperty(context, (CollisionWorld*)params->m_World, component, params->m_PropertyId, out_value);
    }

    // Neither world refuses NaN or infinity, and a body given one moves to NaN.
    bool IsFinitePhysicsValue(const PropertyVariant& value)
    {
        if (value.m_Type == PROPERTY_TYPE_NUMBER)
            return isfinite((float)value.m_Number);
        if (value.m_Type == PROPERTY_TYPE_VECTOR3)
            return isfinite(value.m_V4[0]) && isfinite(value.m_V4[1]) && isfinite(value.m_V4[2]);
        return true;
    }

    static PropertyResult CompCollisionObjectSetProperty(const SetPropertyParams* params)
    {
        CollisionObjectContext* context = (CollisionObjectContext*)params->m_Context;
        const CollisionBackEnd* back_end = BackEndOf(context);
        CollisionComponent* component = ComponentOf(params->m_UserData);
        if (!back_end || !back_end->m_SetProperty || !component || !params->m_World)
            return PROPERTY_RESULT_NOT_FOUND;
        return back_end->m_SetProperty(context, (CollisionWorld*)params->m_World, component, params->m_PropertyId, params->m_Value);
    }

    static bool CompCollisionObjectIterPropertiesNext(SceneNodePropertyIterator* it)
    {
        const SceneNode* node = it->m_Node;
        QE_ASSERT(node->m_Type == SCENE_NODE_TYPE_COMPONENT && node->m_ComponentType);
        if (it->m_Index++ != 0)
            return false;
        CollisionWorld* world = (CollisionWorld*)node->m_World;
        CollisionComponent* component = (CollisionComponent*)node->m_Component;
        bool enabled = world && component && world->m_Ops->m_IsComponentEnabled(world, component);
        SetSceneNodeBoolean(it->m_Property, "enabled", enabled);
        return true;
    }

    static bool CompCollisionObjectIterProperties(void* iterator, void* node)
    {
        return StartComponentPropertyWalk(iterator, node, CompCollisionObjectIterPropertiesNext);
    }

    // ------------------------------------------------------------------ registration

    void SetupCollisionObjectComponentType(ComponentType* type, CollisionObjectContext* context)
    {
        type->SetContext(context);
        type->SetStoresComponentUserData(true);
        type->SetRequiresWorldTransforms(true);
        type->SetUpdateOrder(COLLISION_OBJECT_UPDATE_ORDER);
        type->SetNewWorldFunction(CompCollisionObjectNewWorld);
        type->SetDeleteWorldFunction(CompCollisionObjectDeleteWorld);
        type->SetCreateFunction(CompCollisionObjectCreate);
        type->SetDestroyFunction(CompCollisionObjectDestroy);
        type->SetFinalFunction(CompCollisionObjectFinal);
        type->SetAddToUpdateFunction(CompCollisionObjectAddToUpdate);
        type->SetGetComponentFunction(CompCollisionObjectGetComponent);
        type->SetFixedUpdateFunction(CompCollisionObjectFixedUpdate);
        type->SetUpdateFunction(CompCollisionObjectUpdate);
        type->SetPostUpdateFunction(CompCollisionObjectPostUpdate);
        type->SetOnMessageFunction(CompCollisionObjectOnMessage);
        type->SetOnReloadFunction(CompCollisionObjectOnReload);
        type->SetGetPropertyFunction(CompCollisionObjectGetProperty);
        type->SetSetPropertyFunction(CompCollisionObjectSetProperty);
        type->SetSceneNodePropertiesFunction(CompCollisionObjectIterProperties);
    }

    // ------------------------------------------------------------------ for the "physics" module

    CheckedInstanceHandle GetCollisionComponentOwner(CollisionComponent* component)
    {
        return component ? component->m_Instance : 0;
    }

    uint64_t GetComponentInstanceId(CollisionComponent* component)
    {
        return component ? GetInstanceId(component->m_Instance) : 0;
    }

    CollisionEventListener* GetWorldEventListener(CollisionWorld* world)
    {
        return world ? world->m_EventListener : 0;
    }

    void SetCollisionListenerReleaseHook(CollisionListenerReleaseHook hook)
    {
        g_ListenerReleaseHook = hook;
    }

    void SetWorldEventListener(CollisionWorld* world, CollisionEventListener* listener, bool batched)
    {
        if (!world)
            return;
        world->m_EventListener = listener;
        world->m_Batch = batched ? 1 : 0;
    }

    // ------------------------------------------------------------------ dispatchers

    void WakeComponent(CollisionWorld* world, CollisionComponent* component)
    {
        if (world->m_Ops->m_WakeComponent)
            world->m_Ops->m_WakeComponent(world, component);
    }

    void CastRayImmediate(CollisionWorld* world, const qePhysics::RayCastRequest& request, qeArray<qePhysics::RayCastResult>& results)
    {
        if (world->m_Ops->m_CastRayImmediate)
            world->m_Ops->m_CastRayImmediate(world, request, results);
    }

    void SetWorldGravity(CollisionWorld* world, const qeVMath::Vector3& gravity)
    {
        if (world->m_Ops->m_SetWorldGravity)
            world->m_Ops->m_SetWorldGravity(world, gravity);
    }

    qeVMath::Vector3 GetWorldGravity(CollisionWorld* world)
    {
        return world->m_Ops->m_GetWorldGravity ? world->m_Ops->m_GetWorldGravity(world) : qeVMath::Vector3(0.0f, 0.0f, 0.0f);
    }

    void FlipComponentHorizontally(CollisionWorld* world, CollisionComponent* component, bool flipped)
    {
        if (world->m_Ops->m_FlipComponentHorizontally)
            world->m_Ops->m_FlipComponentHorizontally(world, component, flipped);
    }

    void FlipComponentVertically(CollisionWorld* world, CollisionComponent* component, bool flipped)
    {
        if (world->m_Ops->m_FlipComponentVertically)
            world->m_Ops->m_FlipComponentVertically(world, component, flipped);
    }

    uint64_t GetComponentGroup(CollisionWorld* world, CollisionComponent* component)
    {
        return world->m_Ops->m_GetComponentGroup ? world->m_Ops->m_GetComponentGroup(world, component) : 0;
    }

    bool SetComponentGroup(CollisionWorld* world, CollisionComponent* component, uint64_t group_hash)
    {
        return world->m_Ops->m_SetComponentGroup ? world->m_Ops->m_SetComponentGroup(world, component, group_hash) : false;
    }

    bool GetComponentMaskBit(CollisionWorld* world, CollisionComponent* component, uint64_t group_hash, bool* out_in_mask)
    {
        return world->m_Ops->m_GetComponentMaskBit ? world->m_Ops->m_GetComponentMaskBit(world, component, group_hash, out_in_mask)
                                                   : false;
    }

    bool SetComponentMaskBit(CollisionWorld* world, CollisionComponent* component, uint64_t group_hash, bool in_mask)
    {
        return world->m_Ops->m_SetComponentMaskBit ? world->m_Ops->m_SetComponentMaskBit(world, component, group_hash, in_mask)
                                                   : false;
    }

    void SetComponentMass(CollisionWorld* world, CollisionComponent* component, float mass)
    {
        if (world->m_Ops->m_SetComponentMass)
            world->m_Ops->m_SetComponentMass(world, component, mass);
    }

    bool FindComponentShape(CollisionWorld* world, CollisionComponent* component, uint64_t shape_name_hash, uint32_t* out_index)
    {
        return world->m_Ops->m_FindComponentShape ? world->m_Ops->m_FindComponentShape(world, component, shape_name_hash, out_index)
                                                  : false;
    }

    bool ReadComponentShape(CollisionWorld* world, CollisionComponent* component, uint32_t shape_index, ShapeInfo* out_shape)
    {
        return world->m_Ops->m_ReadComponentShape ? world->m_Ops->m_ReadComponentShape(world, component, shape_index, out_shape)
                                                  : false;
    }

    bool WriteComponentShape(CollisionWorld* world, CollisionComponent* component, uint32_t shape_index, const ShapeInfo* shape)
    {
        return world->m_Ops->m_WriteComponentShape ? world->m_Ops->m_WriteComponentShape(world, component, shape_index, shape)
                                                   : false;
    }

    uint32_t GetPhysicsEngineType(CollisionWorld* world)
    {
        return world->m_Ops->m_GetPhysicsEngineType ? world->m_Ops->m_GetPhysicsEngineType(world) : 0;
    }

    JointResult ConnectJoint(CollisionWorld* world, CollisionComponent* component_a, uint64_t joint_id, const qeVMath::Vector3& position_a,
                             CollisionComponent* component_b, const qeVMath::Vector3& position_b, qePhysics::JointType type,
                             const qePhysics::ConnectJointParams& params)
    {
        if (!world->m_Ops->m_ConnectJoint)
            return JOINT_RESULT_NOT_SUPPORTED;
        return world->m_Ops->m_ConnectJoint(world, component_a, joint_id, position_a, component_b, position_b, type, params);
    }

    JointResult DisconnectJoint(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id)
    {
        return world->m_Ops->m_DisconnectJoint ? world->m_Ops->m_DisconnectJoint(world, component, joint_id) : JOINT_RESULT_NOT_SUPPORTED;
    }

    JointResult ReadJointParams(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id, qePhysics::JointType* out_type,
                                qePhysics::ConnectJointParams* out_params)
    {
        return world->m_Ops->m_ReadJointParams ? world->m_Ops->m_ReadJointParams(world, component, joint_id, out_type, out_params)
                                               : JOINT_RESULT_NOT_SUPPORTED;
    }

    JointResult ReadJointType(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id, qePhysics::JointType* out_type)
    {
        return world->m_Ops->m_ReadJointType ? world->m_Ops->m_ReadJointType(world, component, joint_id, out_type)
                                             : JOINT_RESULT_NOT_SUPPORTED;
    }

    JointResult WriteJointParams(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id,
                                 const qePhysics::ConnectJointParams& params)
    {
        return world->m_Ops->m_WriteJointParams ? world->m_Ops->m_WriteJointParams(world, component, joint_id, params)
                                                : JOINT_RESULT_NOT_SUPPORTED;
    }

    JointResult ReadJointReactionForce(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id, qeVMath::Vector3* out_force)
    {
        return world->m_Ops->m_ReadJointReactionForce ? world->m_Ops->m_ReadJointReactionForce(world, component, joint_id, out_force)
                                                      : JOINT_RESULT_NOT_SUPPORTED;
    }

    JointResult ReadJointReactionTorque(CollisionWorld* world, CollisionComponent* component, uint64_t joint_id, float* out_torque)
    {
        return world->m_Ops->m_ReadJointReactionTorque ? world->m_Ops->m_ReadJointReactionTorque(world, component, joint_id, out_torque)
                                                       : JOINT_RESULT_NOT_SUPPORTED;
    }
}
