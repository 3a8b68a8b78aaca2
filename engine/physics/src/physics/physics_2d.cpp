// The 2D context and world: creation, the step with its phases, the contact
// listener and the trigger pass.
#include "physics_2d_private.h"

#include <qesdk/ylib/log.h>

#include <math.h>
#include <new>
#include <stdlib.h>
#include <string.h>

namespace qePhysics
{
    static const float MIN_SCALE = 0.01f;
    static const float MAX_SCALE = 1.0f;
    static const char* const PHYSICS_SOCKET_NAME = "@physics";

    // Box2D calls this before it solves a touching contact. The depths are saved here because the
    // solver then pushes the bodies apart, and separations read in PostSolve would no longer show
    // how deep they were.
    void ContactListener2D::PreSolve(b2Contact* contact, const b2Manifold* old_manifold)
    {
        (void)old_manifold;
        const StepCallbacks* step = m_World->m_Step;
        int32 points = contact->GetManifold()->pointCount;
        if (!step || !step->m_ContactPointCallback || points == 0)
            return;
        b2WorldManifold manifold;
        contact->GetWorldManifold(&manifold);
        Depths depths;
        // Separation is negative in an overlap, so -0.02 becomes a depth of 0.02. Slots past the
        // point count get 0, since the manifold has nothing meaningful there.
        for (int32 i = 0; i < b2_maxManifoldPoints; ++i)
            depths.m_Depth[i] = i < points ? -manifold.separations[i] : 0.0f;
        // The table is grown before Put needs a free entry: from nothing to 128 entries, then by
        // its own capacity, so 128 becomes 256.
        if (m_Depths.Full())
        {
            if (m_Depths.Capacity() == 0)
                m_Depths.SetCapacity(64, 128);
            else
                m_Depths.OffsetCapacity(m_Depths.Capacity());
        }
        m_Depths.Put((uint64_t)(uintptr_t)contact, depths);
    }

    // Sends one report per solved contact that passes the filters, pairing the solver's impulses
    // with the depths PreSolve saved. A step that has only a collision callback still gets its
    // report, with no manifold and a count of 0.
    void ContactListener2D::PostSolve(b2Contact* contact, const b2ContactImpulse* impulse)
    {
        const StepCallbacks* step = m_World->m_Step;
        if (!step || (!step->m_CollisionCallback && !step->m_ContactPointCallback) || !contact->IsTouching())
            return;
        // The strongest single point decides, not the sum: with a limit of 5, impulses of 3 and 4
        // are dropped while 3 and 5 are reported. A limit of 0 drops nothing.
        float largest = 0.0f;
        for (int32 i = 0; i < impulse->count; ++i)
            largest = b2Max(largest, impulse->normalImpulses[i]);
        const Context2D* context = m_World->m_Context;
        if (context->m_ContactImpulseLimit > largest)
            return;
        // The manifold only matters to contact points.
        b2WorldManifold manifold;
        int32 count = 0;
        if (step->m_ContactPointCallback)
        {
            contact->GetWorldManifold(&manifold);
            // The smaller count keeps the loop below inside both the manifold's points and the
            // solver's impulses.
            count = b2Min(contact->GetManifold()->pointCount, impulse->count);
        }
        ContactReport2D report;
        FillContactReport2D(&report, contact->GetFixtureA(), contact->GetFixtureB(), count ? &manifold : 0, count);
        // Index i means the same manifold point here as in PreSolve. Without a saved record the
        // report keeps the depths it was filled with.
        const Depths* depths = count ? m_Depths.Get((uint64_t)(uintptr_t)contact) : 0;
        for (int32 i = 0; i < report.m_PointCount; ++i)
        {
            if (depths)
                report.m_Depths[i] = depths->m_Depth[i];
            report.m_Impulses[i] = impulse->normalImpulses[i];
        }
        ReportContact2D(context, *step, report);
    }

    // Box2D calls this for a joint it destroys itself because one of its bodies goes away, so the
    // engine's side can let go of the pointer.
    void DestructionListener2D::SayGoodbye(b2Joint* joint)
    {
        JointDestroyed2D(joint);
    }

    // Takes the rotation about z out of a unit quaternion, in the range -pi to pi. For z = w =
    // 0.7071 the arguments are 1 and 0, which gives pi/2.
    float AngleOf(const qeVMath::Quat& q)
    {
        return atan2f(2.0f * (q.w * q.z + q.x * q.y), 1.0f - 2.0f * (q.y * q.y + q.z * q.z));
    }

    // The inverse of AngleOf for a pure z rotation. A quaternion holds half the angle, so pi/2
    // gives z = w = 0.7071.
    qeVMath::Quat QuatOfAngle(float angle)
    {
        return qeVMath::Quat(0.0f, 0.0f, sinf(angle * 0.5f), cosf(angle * 0.5f));
    }

    // Every live context, so a bare b2World pointer from a script can be
    // checked against the worlds that still exist.
    static Context2D* g_Contexts2D = 0;

    bool IsLiveWorld2D(const b2World* world)
    {
        // The pointer is only compared with the addresses of the listed worlds and not read
        // through, so a world that was already deleted can be asked about.
        if (!world)
            return false;
        for (Context2D* context = g_Contexts2D; context; context = context->m_NextContext)
            for (uint32_t i = 0; i < context->m_WorldCount; ++i)
                if (&context->m_Worlds[i]->m_World == world)
                    return true;
        return false;
    }

    // Builds the context and links it into the list of live contexts as the last step, once
    // nothing can fail any more. Returns 0 on a bad scale, lack of memory or a socket error.
    HContext2D NewContext2D(const ContextParams& params)
    {
        // Written as a negated range test so that NaN, which fails both comparisons, is refused
        // too.
        if (!(params.m_Scale >= MIN_SCALE && params.m_Scale <= MAX_SCALE))
        {
            qeLogFatal("Physics scale is outside the valid range %.2f - %.2f.", MIN_SCALE, MAX_SCALE);
            return 0;
        }
        Context2D* context = new (std::nothrow) Context2D();
        if (!context)
            return 0;
        context->m_Worlds = params.m_WorldCount ? (World2D**)calloc(params.m_WorldCount, sizeof(World2D*)) : 0;
        if (params.m_WorldCount && !context->m_Worlds)
        {
            delete context;
            return 0;
        }
        float scale = params.m_Scale;
        // The copy keeps the caller's unscaled values, and GetParams2D hands those out; the
        // members below hold the scaled ones. With a scale of 0.02, a gravity of -10 becomes -0.2.
        context->m_Params = params;
        context->m_Gravity.Set(params.m_Gravity[0] * scale, params.m_Gravity[1] * scale);
        context->m_Scale = scale;
        context->m_InvScale = 1.0f / scale;
        context->m_ContactImpulseLimit = params.m_ContactImpulseLimit * scale;
        context->m_TriggerEnterLimit = params.m_TriggerEnterLimit * scale;
        // Box2D keeps the bounce threshold per fixture: every fixture the
        // engine makes gets this one.
        float threshold = params.m_VelocityThreshold * scale;
        // Exactly 0 is replaced by 1, and that 1 is not scaled. Other values pass through: 1 at a
        // scale of 0.02 gives 0.02.
        context->m_RestitutionThreshold = threshold == 0.0f ? 1.0f : threshold;

        qeMessage::Result result = qeMessage::CreateSocket(PHYSICS_SOCKET_NAME, &context->m_Socket);
        // A socket of that name belongs to someone else, so this context runs without one. The 0
        // also keeps DeleteContext2D from destroying a socket it did not create.
        if (result == qeMessage::RESULT_SOCKET_ALREADY_EXISTS)
            context->m_Socket = 0;
        else if (result != qeMessage::RESULT_OK)
        {
            qeLogFatal("Could not create socket '%s'.", PHYSICS_SOCKET_NAME);
            context->m_Socket = 0;
            // The context is not in the list yet, so the unlink loop there finds nothing, and with
            // no worlds and a zero socket only the memory is released.
            DeleteContext2D(context);
            return 0;
        }
        context->m_NextContext = g_Contexts2D;
        g_Contexts2D = context;
        qeLogInfo("Created physics context: Box2D v%d.%d.%d", b2_version.major, b2_version.minor, b2_version.revision);
        return context;
    }

    // Unlinks the context first, then deletes its worlds while the world array and parameters
    // still exist, and frees the memory last. Null is ignored.
    void DeleteContext2D(HContext2D context)
    {
        if (!context)
            return;
        for (Context2D** link = &g_Contexts2D; *link; link = &(*link)->m_NextContext)
        {
            if (*link == context)
            {
                *link = context->m_NextContext;
                break;
            }
        }
        if (context->m_WorldCount > 0)
        {
            qeLogWarning("Deleting %ud 2d worlds since the context is deleted.", context->m_WorldCount);
            // Each deletion moves the last world into the freed slot.
            while (context->m_WorldCount > 0)
                DeleteWorld2D(context, context->m_Worlds[0]);
        }
        if (context->m_Socket)
            qeMessage::DestroySocket(context->m_Socket);
        free(context->m_Worlds);
        delete context;
    }

    const ContextParams* GetParams2D(HContext2D context)
    {
        return context ? &context->m_Params : 0;
    }

    uint32_t GetWorldCount2D(HContext2D context)
    {
        return context ? context->m_WorldCount : 0;
    }

    // Returns 0 when the socket name was already taken at creation. The context itself must not be
    // null here, unlike in GetParams2D.
    qeMessage::HSocket GetSocket2D(HContext2D context)
    {
        return context->m_Socket;
    }

    void SetDebugCallbacks2D(HContext2D context, const DebugCallbacks& callbacks)
    {
        // Overwrites the struct in place, so the address that NewWorld2D passes to each world
        // stays valid.
        context->m_DebugCallbacks = callbacks;
    }

    const DebugCallbacks* GetDebugCallbacks2D(HContext2D context)
    {
        return &context->m_DebugCallbacks;
    }

    void ReplaceShape2D(HContext2D context, HCollisionShape2D old_shape, HCollisionShape2D new_shape)
    {
        (void)context;
        (void)old_shape;
        (void)new_shape;
    }

    HWorld2D NewWorld2D(HContext2D context, const WorldParams& params)
    {
        // The array was allocated for exactly this many worlds and does not grow, so this test
        // also guards the write at the end of the function.
        if (context->m_WorldCount >= context->m_Params.m_WorldCount)
        {
            qeLogError("Physics world buffer full, world could not be created.");
            return 0;
        }
        World2D* world = new (std::nothrow) World2D(context->m_Gravity, &context->m_DebugCallbacks);
        if (!world)
            return 0;
        world->m_Step = 0;
        world->m_Objects = 0;
        world->m_FollowerCount = 0;
        world->m_ForcesApplied = false;
        world->m_RayCastCount = 0;
        world->m_RayCastCapacity = context->m_Params.m_RayCastLimit2D;
        // The request array has a fixed size. A limit of 0 gives a null array on purpose, which is
        // why the failure test below checks the capacity as well.
        world->m_RayCasts = world->m_RayCastCapacity ? new (std::nothrow) RayCastRequest[world->m_RayCastCapacity] : 0;
        if (world->m_RayCastCapacity && !world->m_RayCasts)
        {
            delete world;
            return 0;
        }
        OverlapCacheInit(&world->m_TriggerOverlaps, context->m_Params.m_TriggerOverlapCapacity);
        world->m_Context = context;
        world->m_Listener.m_World = world;
        world->m_GetWorldTransform = params.m_GetWorldTransformCallback;
        world->m_SetWorldTransform = params.m_SetWorldTransformCallback;
        world->m_AllowDynamicTransforms = context->m_Params.m_AllowDynamicTransforms != 0;
        world->m_World.SetContactListener(&world->m_Listener);
        world->m_World.SetDestructionListener(&world->m_DestructionListener);
        world->m_World.SetContactFilter(GetGridContactFilter2D());
        // Turns off Box2D's time-of-impact pass, so a fast body can pass through a thin shape
        // within one step.
        world->m_World.SetContinuousPhysics(false);
        world->m_World.SetDebugDraw(&world->m_DebugDraw);
        context->m_Worlds[context->m_WorldCount++] = world;
        return world;
    }

    void DeleteWorld2D(HContext2D context, HWorld2D world)
    {
        if (!world)
            return;
        for (uint32_t i = 0; i < context->m_WorldCount; ++i)
        {
            if (context->m_Worlds[i] == world)
            {
                // The last world fills the gap, so the array stays dense but loses its order:
                // deleting A from A, B, C leaves C, B.
                context->m_Worlds[i] = context->m_Worlds[--context->m_WorldCount];
                break;
            }
        }
        FreeRayCasts2D(world);
        // Always deletes the head, so the loop ends only because each deletion takes that object
        // off the list. The objects go before the world because their bodies live inside it.
        while (world->m_Objects)
            DeleteCollisionObject2D(world, world->m_Objects);
        OverlapCacheDestroy(&world->m_TriggerOverlaps);
        delete world;
    }

    b2World* GetWorld2D(HWorld2D world)
    {
        return &world->m_World;
    }

    HContext2D GetContext2D(HWorld2D world)
    {
        return world->m_Context;
    }

    void SetDrawDebug2D(HWorld2D world, bool enabled)
    {
        world->m_DebugDraw.SetFlags(enabled ? (b2Draw::e_shapeBit | b2Draw::e_jointBit | b2Draw::e_pairBit) : 0);
    }

    uint32_t GetDrawDebugFlags2D(HWorld2D world)
    {
        return world->m_DebugDraw.GetFlags();
    }

    // Changes this world only; worlds made later still start from the context's gravity. The z
    // component is dropped, and GetGravity2D returns it as 0.
    void SetGravity2D(HWorld2D world, const qeVMath::Vector3& gravity)
    {
        float scale = world->m_Context->m_Scale;
        world->m_World.SetGravity(b2Vec2(gravity.x * scale, gravity.y * scale));
    }

    qeVMath::Vector3 GetGravity2D(HWorld2D world)
    {
        b2Vec2 gravity = world->m_World.GetGravity();
        float inv_scale = world->m_Context->m_InvScale;
        return qeVMath::Vector3(gravity.x * inv_scale, gravity.y * inv_scale, 0.0f);
    }

    // Box2D locks the world while it steps, so this is true inside PreSolve and PostSolve, where
    // bodies cannot be created or destroyed. The sensor and trigger callbacks run after the step,
    // with the lock released.
    bool IsWorldLocked2D(HWorld2D world)
    {
        return world->m_World.IsLocked();
    }

    // Moves kinematic objects and triggers (and, with dynamic transforms,
    // every non-static object) to their game object when it drifted.
    static void UpdateKinematic(World2D* world)
    {
        const Context2D* context = world->m_Context;
        float scale = context->m_Scale;
        float inv_scale = context->m_InvScale;
        // Compared with a squared distance in game units: at scale 1, 0.00005 means a drift of
        // about 0.007 units. Smaller differences are left alone, so that an object at rest is not
        // moved and woken in every step.
        float threshold = scale * 0.00005f;
        bool dynamic_transforms = world->m_AllowDynamicTransforms;
        for (CollisionObject2D* object = world->m_Objects; object; object = object->m_Next)
        {
            uint32_t type = object->m_Type;
            bool handled = dynamic_transforms ? type != COLLISION_OBJECT_TYPE_STATIC
                                              : type == COLLISION_OBJECT_TYPE_KINEMATIC || type == COLLISION_OBJECT_TYPE_TRIGGER;
            if (!handled)
                continue;
            b2Body* body = object->m_Body;
            b2Vec2 position = inv_scale * body->GetPosition();
            qeVMath::Transform transform;
            // Called without a null test; StepWorld2D enters this function only when the callback
            // is set.
            world->m_GetWorldTransform(object->m_UserData, transform);
            float angle = AngleOf(transform.m_Rotation);
            float dx = transform.m_Translation.x - position.x;
            float dy = transform.m_Translation.y - position.y;
            if (dx * dx + dy * dy > threshold || fabsf(body->GetAngle() - angle) > 0.00007f)
            {
                body->SetTransform(b2Vec2(transform.m_Translation.x * scale, transform.m_Translation.y * scale), angle);
                NoteBodyChange2D(body, BODY_CHANGE_2D_MOVED);   // a script may have made the body static
                if (!body->IsAwake())
                    body->SetAwake(true);
            }
            // Runs even when the object has not moved, since its scale can change alone. The
            // smaller axis counts: a scale of 2 by 3 gives 2.
            if (dynamic_transforms)
                RescaleObject(object, b2Min(transform.m_Scale.x, transform.m_Scale.y));
        }
    }

    // Hands the solved position and angle of each enabled dynamic object back to its game object,
    // in game units and with z passed as 0. Static, kinematic and trigger objects are skipped, as
    // their bodies do not lead.
    static void WriteBackDynamic(World2D* world)
    {
        float inv_scale = world->m_Context->m_InvScale;
        for (CollisionObject2D* object = world->m_Objects; object; object = object->m_Next)
        {
            const b2Body* body = object->m_Body;
            if (object->m_Type != COLLISION_OBJECT_TYPE_DYNAMIC || !body->IsEnabled())
                continue;
            const b2Vec2& p = body->GetPosition();
            world->m_SetWorldTransform(object->m_UserData, qeVMath::Vector3(p.x * inv_scale, p.y * inv_scale, 0.0f),
                                       QuatOfAngle(body->GetAngle()));
        }
    }

    static bool IsTouchingSensorContact(const b2Contact* contact)
    {
        return contact->IsTouching() && (contact->GetFixtureA()->IsSensor() || contact->GetFixtureB()->IsSensor());
    }

    // A body without a collision object yields null user data, so ReportSensorCollisions still
    // reports such a contact, while TriggerPass skips it.
    static void* UserDataOf(const b2Fixture* fixture)
    {
        const CollisionObject2D* object = ObjectOfBody(fixture->GetBody());
        return object ? object->m_UserData : 0;
    }

    // Returns whether the contact list holds a touching sensor contact.
    static bool ReportSensorCollisions(World2D* world, const StepCallbacks& step)
    {
        bool found = false;
        for (b2Contact* contact = world->m_World.GetContactList(); contact; contact = contact->GetNext())
        {
            if (!IsTouchingSensorContact(contact))
                continue;
            found = true;
            const b2Fixture* a = contact->GetFixtureA();
            const b2Fixture* b = contact->GetFixtureB();
            // The callback is not tested here, so the caller must make sure that it is set.
            step.m_CollisionCallback(UserDataOf(a), a->GetFilterData().categoryBits, UserDataOf(b),
                                     b->GetFilterData().categoryBits, step.m_CollisionUserData);
        }
        return found;
    }

    // `sensor_contacts` false: the contact list is known to hold no touching
    // sensor contact (the collision pass walked it just before and, finding
    // none, called nothing that could have changed it), so the walk is left
    // out: it would add nothing to the cache.
    static void TriggerPass(World2D* world, const StepCallbacks& step, bool sensor_contacts)
    {
        OverlapCache* cache = &world->m_TriggerOverlaps;
        // Reset, add and prune belong together: a pair whose count is still 0 at the end was not
        // found in this step and gets its exit callback. That is why reset and prune run even when
        // the contact walk is left out; otherwise pairs from earlier steps would never end.
        OverlapCacheReset(cache);
        float limit = world->m_Context->m_TriggerEnterLimit;
        b2Contact* contacts = sensor_contacts ? world->m_World.GetContactList() : 0;
        for (b2Contact* contact = contacts; contact; contact = contact->GetNext())
        {
            if (!IsTouchingSensorContact(contact))
                continue;
            // The deepest point counts. A contact without manifold points keeps depth 0 and so
            // passes only when the limit is not above 0.
            float depth = 0.0f;
            int32 points = contact->GetManifold()->pointCount;
            if (points > 0)
            {
                b2WorldManifold manifold;
                contact->GetWorldManifold(&manifold);
                for (int32 i = 0; i < points; ++i)
                    depth = b2Max(depth, -manifold.separations[i]);
            }
            if (depth < limit)
                continue;
            b2Fixture* a = contact->GetFixtureA();
            b2Fixture* b = contact->GetFixtureB();
            CollisionObject2D* object_a = ObjectOfBody(a->GetBody());
            CollisionObject2D* object_b = ObjectOfBody(b->GetBody());
            if (!object_a || !object_b)
                continue;
            TriggerEnterEvent event;
            event.m_TriggerEnteredCallback = step.m_TriggerEnteredCallback;
            event.m_TriggerEnteredUserData = step.m_TriggerEnteredUserData;
            event.m_ObjectA = object_a;
            event.m_UserDataA = object_a->m_UserData;
            event.m_ObjectB = object_b;
            event.m_UserDataB = object_b->m_UserData;
            event.m_GroupA = a->GetFilterData().categoryBits;
            event.m_GroupB = b->GetFilterData().categoryBits;
            // Two objects can touch through several fixtures, which gives several contacts. The
            // cache counts them under one pair, so the enter callback comes once.
            OverlapCacheAdd(cache, event);
        }
        TriggerExitEvent exit_event;
        exit_event.m_TriggerExitedCallback = step.m_TriggerExitedCallback;
        exit_event.m_TriggerExitedUserData = step.m_TriggerExitedUserData;
        OverlapCachePrune(cache, exit_event);
    }

    // Runs one step in a fixed order: game transforms go in, Box2D solves, results go out to the
    // game objects, then ray casts, sensor collisions and triggers are reported, and the debug
    // drawing comes last so that it shows the solved state.
    void StepWorld2D(HWorld2D world, const StepCallbacks& step)
    {
        if (world->m_GetWorldTransform && (world->m_FollowerCount || world->m_AllowDynamicTransforms))
            UpdateKinematic(world);
        // The listener reads the callbacks through this pointer. It refers to the caller's struct,
        // so it is set only for the duration of the Box2D step and cleared right after, which also
        // makes PreSolve and PostSolve do nothing outside it.
        world->m_Step = &step;
        // The keys are contact addresses, which Box2D can use again for a new contact, so a record
        // left from the last step could be taken for the wrong one.
        if (!world->m_Listener.m_Depths.Empty())
            world->m_Listener.m_Depths.Clear();
        world->m_World.Step(step.m_TimeStep, (int32)step.m_VelocityIterations, (int32)step.m_PositionIterations);
        world->m_Step = 0;
        // Cleared before the reports below, so that whatever a callback adds to a force sum is
        // kept for the next step.
        if (world->m_ForcesApplied)
        {
            // Box2D cleared its sums in the step.
            for (CollisionObject2D* object = world->m_Objects; object; object = object->m_Next)
                object->m_Force.SetZero();
            world->m_ForcesApplied = false;
        }
        ReportKinematicContacts2D(world, step);
        if (world->m_SetWorldTransform)
            WriteBackDynamic(world);
        if (world->m_RayCastCount)
            AnswerRayCasts2D(world, step);
        // True is the cautious start: without a collision callback nobody has looked at the
        // contacts, so TriggerPass must walk them itself. Only a finished walk that found nothing
        // sets it to false.
        bool sensor_contacts = true;   // not known without a walk
        if (step.m_CollisionCallback)
            sensor_contacts = ReportSensorCollisions(world, step);
        TriggerPass(world, step, sensor_contacts);
        if (world->m_DebugDraw.GetFlags())
            DrawWorldDebug2D(world);
    }
}
