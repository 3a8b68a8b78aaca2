// The collision-object component's reports: what the physics step's
// callbacks turn into messages to the game objects involved, into events
// for a world's listener, and into answers to queued ray casts.
#include "comp_collision_object_private.h"

#include <stdlib.h>
#include <string.h>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>
#include "ylib/profile.h"

namespace qeGameSystem
{
    using namespace qeGameObject;

    // Turns physics callbacks into outgoing reports, choosing the route by whether the world has a
    // listener. With a listener set, a callback builds one event covering both sides and passes it
    // to DeliverListenerEvent, which hands it over at once or, in batch mode, appends it to the
    // world's event arrays until DeliverStoredEvents flushes them. Without one, each side whose
    // component flag asks for reports gets its own response, posted to its own instance and
    // describing the other side. Ray cast answers make the same choice but fall back to the URL
    // stored with the request.
    static void SetPoint(qeVmathYDF::Point3& out, const qeVMath::Vector3& v)
    {
        out.m_X = v.x;
        out.m_Y = v.y;
        out.m_Z = v.z;
    }

    static void SetVector(qeVmathYDF::Vector3& out, const qeVMath::Vector3& v)
    {
        out.m_X = v.x;
        out.m_Y = v.y;
        out.m_Z = v.z;
    }

    // ------------------------------------------------------------------ listener events

    static int32_t StoredEventTypeOf(const qeYDF::MessageDescriptor* descriptor)
    {
        // Descriptors are matched by address, not by name or content, so the caller has to pass
        // the generated type's own m_YDFDescriptor.
        if (descriptor == qeGameSystemYDF::CollisionEvent::m_YDFDescriptor)
            return STORED_EVENT_COLLISION;
        if (descriptor == qeGameSystemYDF::ContactPointEvent::m_YDFDescriptor)
            return STORED_EVENT_CONTACT_POINT;
        if (descriptor == qeGameSystemYDF::TriggerEvent::m_YDFDescriptor)
            return STORED_EVENT_TRIGGER;
        if (descriptor == qeGameSystemYDF::RayCastResponse::m_YDFDescriptor)
            return STORED_EVENT_RAY_CAST_RESPONSE;
        if (descriptor == qeGameSystemYDF::RayCastMissed::m_YDFDescriptor)
            return STORED_EVENT_RAY_CAST_MISSED;
        // Any other descriptor, such as one of the response types posted to game objects, gives
        // -1, which StoreMessage asserts against.
        return -1;
    }

    // Appends a flat copy of the event to m_EventData and a matching offset and type to
    // m_EventIndex. The two arrays grow together and are only meaningful as a pair. Entries hold
    // offsets rather than pointers, so they stay right when a later event makes the data array
    // grow.
    void StoreMessage(CollisionWorld* world, const qeYDF::MessageDescriptor* descriptor, const void* event)
    {
        static uint32_t scope_hash;
        qeProfile::ScopedScope scope("StoreMessage", &scope_hash);
        int32_t type = StoredEventTypeOf(descriptor);
        // A new kind of listener event needs a branch in StoredEventTypeOf before it can be
        // delivered in batch mode.
        QE_ASSERT(type >= 0);
        // Rounds the current size up to a multiple of 16 so that each event starts on a 16-byte
        // offset: a size of 40 gives 48, while 0 and 48 stay as they are.
        uint32_t offset = (world->m_EventData.Size() + 15u) & ~15u;
        uint32_t needed = offset + descriptor->m_Size;
        // The needed size counts the padding as well as the event, so both the SetSize and the
        // PushArray below fit without further growth.
        if (world->m_EventData.Capacity() < needed)
        {
            // Doubling keeps reallocations rare over a busy step. An empty array starts at 2048
            // bytes, and a full 2048 becomes 4096. The last test covers an event too large for
            // even the doubled size.
            uint32_t capacity = world->m_EventData.Capacity() * 2;
            if (capacity < 2048)
                capacity = 2048;
            if (capacity < needed)
                capacity = needed;
            world->m_EventData.SetCapacity(capacity);
        }
        if (world->m_EventIndex.Full())
        {
            uint32_t capacity = world->m_EventIndex.Capacity() * 2;
            // The index grows the same way: a capacity of 0 becomes 64, then 128, then 256.
            world->m_EventIndex.SetCapacity(capacity < 64 ? 64 : capacity);
        }
        // Moves the end of the data past the padding so that PushArray writes exactly at the
        // offset recorded in the entry. The skipped bytes are not filled in here, so readers must
        // go by the offsets and not assume that events are packed.
        world->m_EventData.SetSize(offset);
        world->m_EventData.PushArray((const uint8_t*)event, descriptor->m_Size);
        StoredEventEntry entry = {offset, (uint32_t)type};
        world->m_EventIndex.Push(entry);
    }

    // Batch mode only stores the event. Otherwise the listener is called right away with a pointer
    // to the caller's local struct, so it must copy whatever it wants to keep after returning.
    void DeliverListenerEvent(CollisionWorld* world, const qeYDF::MessageDescriptor* descriptor, const void* event)
    {
        if (world->m_Batch)
        {
            StoreMessage(world, descriptor, event);
            return;
        }
        CollisionEventListener* listener = world->m_EventListener;
        // A listener without an m_Deliver function loses the event silently, and the callers do
        // not fall back to posting messages.
        if (listener && listener->m_Deliver)
            listener->m_Deliver(listener->m_UserData, descriptor, event);
    }

    // Hands over all stored events in one call, in the order they were stored. The pointers lead
    // straight into the world's arrays, which are emptied right afterwards, so the listener may
    // use them only during the call.
    void DeliverStoredEvents(CollisionWorld* world)
    {
        // A step that stored nothing makes no batch call, so the listener never sees a count of
        // zero.
        if (!world->m_Batch || world->m_EventIndex.Empty())
            return;
        CollisionEventListener* listener = world->m_EventListener;
        if (listener && listener->m_DeliverBatch)
            listener->m_DeliverBatch(listener->m_UserData, world->m_EventIndex.Size(), world->m_EventIndex.Begin(),
                                     world->m_EventData.Begin());
        // Both arrays are emptied even when no batch function was there to take the events, so
        // undelivered ones do not pile up or turn up in a later batch. Only the sizes are reset,
        // which leaves the grown capacity for the next events.
        world->m_EventIndex.SetSize(0);
        world->m_EventData.SetSize(0);
    }

    // ------------------------------------------------------------------ responses to game objects

    static void PostResponse(const qeYDF::MessageDescriptor* descriptor, const void* message, CheckedInstanceHandle instance,
                             uint64_t instance_id, uint16_t component_index)
    {
        // The sender URL is built from the collection's socket, the instance id as path and the
        // component id as fragment, so the receiver can tell which of its components the report
        // comes from.
        HCollection collection = GetInstanceCollection(instance);
        qeMessage::URL sender;
        qeMessage::ClearURL(&sender);
        qeMessage::SetSocket(&sender, collection ? GetCollectionSocket(collection) : 0);
        qeMessage::SetPath(&sender, instance_id);
        uint64_t component_id = 0;
        // A failed lookup is logged but does not stop the message. It is still posted, with the
        // sender's fragment left as ClearURL set it.
        Result id_result = GetComponentIdAt(instance, component_index, &component_id);
        if (id_result != RESULT_OK)
            qeLogError("Could not retrieve sender component when reporting %s: %d", descriptor->m_Name, (int)id_result);
        else
            qeMessage::SetFragment(&sender, component_id);
        // The receiver is the sender's own object: same socket and path, with the fragment cleared
        // so that the message addresses the whole instance and not just the collision component.
        qeMessage::URL receiver = sender;
        qeMessage::SetFragment(&receiver, 0);
        qeMessage::Result result =
            qeMessage::Post(&sender, &receiver, descriptor->m_NameHash, 0, 0, descriptor, message, descriptor->m_Size, 0);
        // Failure is only logged. The callers get no result and carry on with the other side of
        // the pair.
        if (result != qeMessage::RESULT_OK)
            qeLogError("Could not send %s to component: %d", descriptor->m_Name, (int)result);
    }

    // The typed wrappers tie each message struct to its descriptor. PostResponse takes a void
    // pointer and reads the size from the descriptor, so the compiler could not catch a mismatch
    // there.
    void PostCollisionResponse(const qeGameSystemYDF::CollisionResponse* message, CheckedInstanceHandle instance, uint64_t instance_id,
                               uint16_t component_index)
    {
        PostResponse(qeGameSystemYDF::CollisionResponse::m_YDFDescriptor, message, instance, instance_id, component_index);
    }

    void PostContactPointResponse(const qeGameSystemYDF::ContactPointResponse* message, CheckedInstanceHandle instance,
                                  uint64_t instance_id, uint16_t component_index)
    {
        PostResponse(qeGameSystemYDF::ContactPointResponse::m_YDFDescriptor, message, instance, instance_id, component_index);
    }

    void PostTriggerResponse(const qeGameSystemYDF::TriggerResponse* message, CheckedInstanceHandle instance, uint64_t instance_id,
                             uint16_t component_index)
    {
        PostResponse(qeGameSystemYDF::TriggerResponse::m_YDFDescriptor, message, instance, instance_id, component_index);
    }

    // Reads the component directly, so both sides of a reported pair must carry a non-null
    // component as user data.
    static bool Reports(const CollisionComponent* component, uint8_t flag)
    {
        return (component->m_Flags & flag) != 0;
    }

    // ------------------------------------------------------------------ step callbacks

    bool ReportCollision(void* user_data_a, uint16_t group_a, void* user_data_b, uint16_t group_b, void* user_context)
    {
        // The counter lives with the caller and is shared by successive calls. False is returned
        // only when the limit is reached; a pair that is merely skipped returns true.
        ReportCounter* counter = (ReportCounter*)user_context;
        CollisionWorld* world = counter->m_World;
        // A negative setting is treated as zero, which refuses the first pair. Cast directly, -1
        // would become 4294967295 and lift the limit.
        uint32_t maximum = counter->m_Context->m_MaxCollisionCount > 0 ? (uint32_t)counter->m_Context->m_MaxCollisionCount : 0;
        if (counter->m_Count >= maximum)
            return false;
        CollisionComponent* a = (CollisionComponent*)user_data_a;
        CollisionComponent* b = (CollisionComponent*)user_data_b;
        bool report_a = Reports(a, COLLISION_FLAG_EVENT_COLLISION);
        bool report_b = Reports(b, COLLISION_FLAG_EVENT_COLLISION);
        // Pairs that nobody wants to hear about leave before the count, so they do not use up the
        // limit.
        if (!report_a && !report_b)
            return true;
        // Counts pairs, not messages. With a maximum of 2, two pairs may post four responses, and
        // the third call returns false.
        ++counter->m_Count;
        uint64_t id_a = GetInstanceId(a->m_Instance);
        uint64_t id_b = GetInstanceId(b->m_Instance);
        uint64_t hash_a = GroupHashFromBits(world, group_a);
        uint64_t hash_b = GroupHashFromBits(world, group_b);
        qeVMath::Vector3 position_a = GetInstanceWorldPosition(a->m_Instance);
        qeVMath::Vector3 position_b = GetInstanceWorldPosition(b->m_Instance);
        // One flagged side is enough for the event, which then describes both sides. The listener
        // replaces the messages to game objects altogether.
        if (world->m_EventListener)
        {
            qeGameSystemYDF::CollisionEvent event;
            // Batch mode copies the struct byte for byte, so clearing it first also gives the
            // padding and any field not set below a known value.
            memset((void*)&event, 0, sizeof(event));
            SetPoint(event.m_A.m_Position, position_a);
            event.m_A.m_Id = id_a;
            event.m_A.m_Group = hash_a;
            SetPoint(event.m_B.m_Position, position_b);
            event.m_B.m_Id = id_b;
            event.m_B.m_Group = hash_b;
            DeliverListenerEvent(world, qeGameSystemYDF::CollisionEvent::m_YDFDescriptor, &event);
            return true;
        }
        qeGameSystemYDF::CollisionResponse response;
        memset((void*)&response, 0, sizeof(response));
        // Each response is written from the receiver's point of view: a is told about b's id,
        // position and group. m_Group and m_OtherGroup both carry the other side's group.
        if (report_a)
        {
            response.m_OtherId = id_b;
            response.m_Group = hash_b;
            SetPoint(response.m_OtherPosition, position_b);
            response.m_OtherGroup = hash_b;
            response.m_OwnGroup = hash_a;
            PostCollisionResponse(&response, a->m_Instance, id_a, a->m_ComponentIndex);
        }
        // The same struct is refilled for b, so every field set for a must be set again here, or b
        // would receive a's values.
        if (report_b)
        {
            response.m_OtherId = id_a;
            response.m_Group = hash_a;
            SetPoint(response.m_OtherPosition, position_a);
            response.m_OtherGroup = hash_a;
            response.m_OwnGroup = hash_b;
            PostCollisionResponse(&response, b->m_Instance, id_b, b->m_ComponentIndex);
        }
        return true;
    }

    // Works like ReportCollision but with the contact point limit, and each reported point uses up
    // one count, so several points between the same two objects count separately.
    bool ReportContactPoint(const qePhysics::ContactPointEvent& contact, void* user_context, uint32_t)
    {
        ReportCounter* counter = (ReportCounter*)user_context;
        CollisionWorld* world = counter->m_World;
        uint32_t maximum = counter->m_Context->m_MaxContactPointCount > 0 ? (uint32_t)counter->m_Context->m_MaxContactPointCount : 0;
        if (counter->m_Count >= maximum)
            return false;
        CollisionComponent* a = (CollisionComponent*)contact.m_UserDataA;
        CollisionComponent* b = (CollisionComponent*)contact.m_UserDataB;
        bool report_a = Reports(a, COLLISION_FLAG_EVENT_CONTACT);
        bool report_b = Reports(b, COLLISION_FLAG_EVENT_CONTACT);
        if (!report_a && !report_b)
            return true;
        ++counter->m_Count;
        uint64_t id_a = GetInstanceId(a->m_Instance);
        uint64_t id_b = GetInstanceId(b->m_Instance);
        uint64_t hash_a = GroupHashFromBits(world, contact.m_GroupA);
        uint64_t hash_b = GroupHashFromBits(world, contact.m_GroupB);
        // The comparison turns negative masses into zero, and NaN too, since NaN is never greater
        // than zero.
        float mass_a = contact.m_MassA > 0.0f ? contact.m_MassA : 0.0f;
        float mass_b = contact.m_MassB > 0.0f ? contact.m_MassB : 0.0f;
        // The contact's normal and relative velocity are passed to b unchanged and negated for a.
        // A normal of (0, 1, 0) reaches b as it is and a as (0, -1, 0).
        qeVMath::Vector3 normal_a = -contact.m_Normal;
        qeVMath::Vector3 velocity_a = -contact.m_RelativeVelocity;
        // These are the positions of the game objects, reported separately from the contact's own
        // points in m_PositionA and m_PositionB.
        qeVMath::Vector3 instance_a = GetInstanceWorldPosition(a->m_Instance);
        qeVMath::Vector3 instance_b = GetInstanceWorldPosition(b->m_Instance);
        if (world->m_EventListener)
        {
            qeGameSystemYDF::ContactPointEvent event;
            memset((void*)&event, 0, sizeof(event));
            SetPoint(event.m_A.m_Position, contact.m_PositionA);
            SetPoint(event.m_A.m_InstancePosition, instance_a);
            SetVector(event.m_A.m_Normal, normal_a);
            SetVector(event.m_A.m_RelativeVelocity, velocity_a);
            event.m_A.m_Mass = mass_a;
            event.m_A.m_Id = id_a;
            event.m_A.m_Group = hash_a;
            SetPoint(event.m_B.m_Position, contact.m_PositionB);
            SetPoint(event.m_B.m_InstancePosition, instance_b);
            SetVector(event.m_B.m_Normal, contact.m_Normal);
            SetVector(event.m_B.m_RelativeVelocity, contact.m_RelativeVelocity);
            event.m_B.m_Mass = mass_b;
            event.m_B.m_Id = id_b;
            event.m_B.m_Group = hash_b;
            event.m_Distance = contact.m_Distance;
            event.m_AppliedImpulse = contact.m_AppliedImpulse;
            DeliverListenerEvent(world, qeGameSystemYDF::ContactPointEvent::m_YDFDescriptor, &event);
            return true;
        }
        qeGameSystemYDF::ContactPointResponse response;
        memset((void*)&response, 0, sizeof(response));
        // Distance and impulse are the same seen from either side, so they are set once and stay
        // in place for both responses.
        response.m_Distance = contact.m_Distance;
        response.m_AppliedImpulse = contact.m_AppliedImpulse;
        response.m_LifeTime = 0.0f;
        if (report_a)
        {
            SetPoint(response.m_Position, contact.m_PositionA);
            SetVector(response.m_Normal, normal_a);
            SetVector(response.m_RelativeVelocity, velocity_a);
            response.m_Mass = mass_a;
            response.m_OtherMass = mass_b;
            response.m_OtherId = id_b;
            SetPoint(response.m_OtherPosition, instance_b);
            response.m_Group = hash_b;
            response.m_OtherGroup = hash_b;
            response.m_OwnGroup = hash_a;
            PostContactPointResponse(&response, a->m_Instance, id_a, a->m_ComponentIndex);
        }
        // Mirrors the block for a, with the masses, ids, positions and groups swapped. A
        // side-specific field added to one block has to be added to the other.
        if (report_b)
        {
            SetPoint(response.m_Position, contact.m_PositionB);
            SetVector(response.m_Normal, contact.m_Normal);
            SetVector(response.m_RelativeVelocity, contact.m_RelativeVelocity);
            response.m_Mass = mass_b;
            response.m_OtherMass = mass_a;
            response.m_OtherId = id_a;
            SetPoint(response.m_OtherPosition, instance_a);
            response.m_Group = hash_a;
            response.m_OtherGroup = hash_a;
            response.m_OwnGroup = hash_b;
            PostContactPointResponse(&response, b->m_Instance, id_b, b->m_ComponentIndex);
        }
        return true;
    }

    // Shared by enter and exit, which differ only in the flag passed on. Unlike the two reports
    // above it has no counter, so trigger overlaps are not limited in number here.
    static void ReportTrigger(const qePhysics::TriggerOverlap& overlap, CollisionWorld* world, bool enter)
    {
        CollisionComponent* a = (CollisionComponent*)overlap.m_UserDataA;
        CollisionComponent* b = (CollisionComponent*)overlap.m_UserDataB;
        bool report_a = Reports(a, COLLISION_FLAG_EVENT_TRIGGER);
        bool report_b = Reports(b, COLLISION_FLAG_EVENT_TRIGGER);
        if (!report_a && !report_b)
            return;
        uint64_t id_a = GetInstanceId(a->m_Instance);
        uint64_t id_b = GetInstanceId(b->m_Instance);
        uint64_t hash_a = GroupHashFromBits(world, overlap.m_GroupA);
        uint64_t hash_b = GroupHashFromBits(world, overlap.m_GroupB);
        if (world->m_EventListener)
        {
            qeGameSystemYDF::TriggerEvent event;
            memset((void*)&event, 0, sizeof(event));
            event.m_Enter = enter;
            event.m_A.m_Id = id_a;
            event.m_A.m_Group = hash_a;
            event.m_B.m_Id = id_b;
            event.m_B.m_Group = hash_b;
            DeliverListenerEvent(world, qeGameSystemYDF::TriggerEvent::m_YDFDescriptor, &event);
            return;
        }
        qeGameSystemYDF::TriggerResponse response;
        memset((void*)&response, 0, sizeof(response));
        // Set once for both sides, since an overlap starts or ends for both at the same moment.
        response.m_Enter = enter;
        if (report_a)
        {
            response.m_OtherId = id_b;
            response.m_Group = hash_b;
            response.m_OtherGroup = hash_b;
            response.m_OwnGroup = hash_a;
            PostTriggerResponse(&response, a->m_Instance, id_a, a->m_ComponentIndex);
        }
        if (report_b)
        {
            response.m_OtherId = id_a;
            response.m_Group = hash_a;
            response.m_OtherGroup = hash_a;
            response.m_OwnGroup = hash_b;
            PostTriggerResponse(&response, b->m_Instance, id_b, b->m_ComponentIndex);
        }
    }

    // The user context here is the world itself, not a ReportCounter as in ReportCollision, so the
    // callbacks must be registered with different context pointers.
    void ReportTriggerEnter(const qePhysics::TriggerOverlap& overlap, void* world)
    {
        ReportTrigger(overlap, (CollisionWorld*)world, true);
    }

    void ReportTriggerExit(const qePhysics::TriggerOverlap& overlap, void* world)
    {
        ReportTrigger(overlap, (CollisionWorld*)world, false);
    }

    // A listener takes precedence over the requester, even when the request carried a URL. With
    // neither, the answer is dropped without a log line.
    static void SendRayCastAnswer(CollisionWorld* world, const qeYDF::MessageDescriptor* descriptor, const void* message,
                                  const qeMessage::URL* requester)
    {
        if (world->m_EventListener)
        {
            DeliverListenerEvent(world, descriptor, message);
            return;
        }
        if (!requester)
            return;
        // The script envelope takes the message as serialized bytes, unlike PostResponse, which
        // posts the struct directly. If saving fails, nothing is sent.
        qeArray<uint8_t> bytes;
        qeYDF::Result saved = qeYDF::SaveMessageToArray(message, descriptor, bytes);
        if (saved != qeYDF::RESULT_OK)
        {
            qeLogError("Error when sending ray cast response: %d", (int)saved);
            return;
        }
        Result result = SendScriptMessageEnvelope(descriptor, bytes.Begin(), bytes.Size(), 0, requester, 0, false);
        if (result != RESULT_OK)
            qeLogError("Error when sending ray cast response: %d", (int)result);
    }

    // Answers one request and takes ownership of the URL in its user data, which must come from
    // malloc or be null. The request's user data must not be used again after this call.
    void ReportRayCastResult(const qePhysics::RayCastResult& result, const qePhysics::RayCastRequest& request, void* user_context)
    {
        CollisionWorld* world = (CollisionWorld*)user_context;
        qeMessage::URL* requester = (qeMessage::URL*)request.m_UserData;
        if (result.m_Hit)
        {
            qeGameSystemYDF::RayCastResponse response;
            memset((void*)&response, 0, sizeof(response));
            response.m_Fraction = result.m_Fraction;
            SetPoint(response.m_Position, result.m_Position);
            SetVector(response.m_Normal, result.m_Normal);
            CollisionComponent* hit = (CollisionComponent*)result.m_CollisionObjectUserData;
            // A hit object without a component still counts as a hit, but is reported with id 0.
            response.m_Id = hit ? GetInstanceId(hit->m_Instance) : 0;
            response.m_Group = GroupHashFromBits(world, result.m_CollisionObjectGroup);
            // The id from the request is returned in hits and misses alike, so whoever asked can
            // match answers to several casts.
            response.m_RequestId = request.m_UserId;
            SendRayCastAnswer(world, qeGameSystemYDF::RayCastResponse::m_YDFDescriptor, &response, requester);
        }
        else
        {
            qeGameSystemYDF::RayCastMissed missed;
            missed.m_RequestId = request.m_UserId;
            // A miss is answered too, so the requester can tell a finished cast from one still
            // waiting.
            SendRayCastAnswer(world, qeGameSystemYDF::RayCastMissed::m_YDFDescriptor, &missed, requester);
        }
        // Freed last because SendRayCastAnswer still reads the URL, and on both branches,
        // including when a listener took the answer. Freeing null does nothing.
        free(requester);
    }
}
