// The 3D context, its worlds and the world step over Bullet.
#include "physics_3d_private.h"

#include <qesdk/ylib/log.h>
#include "ylib/profile.h"

#include <BulletCollision/Gimpact/btGImpactCollisionAlgorithm.h>

#include <math.h>
#include <new>
#include <stdlib.h>

namespace qePhysics
{
    static const char* const PHYSICS_SOCKET_NAME = "@physics";
    // The lower bound also keeps the inverse scale at 100 or less.
    static const float MIN_SCALE = 0.01f;
    static const float MAX_SCALE = 1.0f;
    // Game objects that moved less than this (squared, × scale) or turned
    // less than this (squared quaternion difference) are not written back.
    static const float POSITION_THRESHOLD = 5e-5f;
    static const float ROTATION_THRESHOLD = 7e-5f;

    static void DestroyWorld(World3D* world);

    // Returns null on a bad scale, failed allocation or socket error. Gravity and the two limits
    // are stored multiplied by the scale, so the step can compare them directly with Bullet's
    // values: at scale 0.1 a gravity of -10 is kept as -1.
    HContext3D NewContext3D(const ContextParams& params)
    {
        // Negated so that a NaN scale fails as well; a scale of 0 would break the division for the
        // inverse scale.
        if (!(params.m_Scale >= MIN_SCALE && params.m_Scale <= MAX_SCALE))
        {
            qeLogFatal("Physics scale is outside the valid range %.2f - %.2f.", MIN_SCALE, MAX_SCALE);
            return 0;
        }
        Context3D* context = new (std::nothrow) Context3D();
        if (!context)
            return 0;
        float scale = params.m_Scale;
        // This capacity is the limit on worlds: NewWorld3D refuses to go beyond it instead of
        // growing the array.
        context->m_Worlds.SetCapacity(params.m_WorldCount);
        context->m_Gravity = btVector3(params.m_Gravity[0], params.m_Gravity[1], params.m_Gravity[2]) * scale;
        context->m_Socket = 0;
        context->m_Scale = scale;
        context->m_InvScale = 1.0f / scale;
        context->m_ContactImpulseLimit = params.m_ContactImpulseLimit * scale;
        context->m_TriggerEnterLimit = params.m_TriggerEnterLimit * scale;
        context->m_RayCastLimit = params.m_RayCastLimit3D;
        context->m_TriggerOverlapCapacity = params.m_TriggerOverlapCapacity;
        context->m_AllowDynamicTransforms = params.m_AllowDynamicTransforms != 0;
        // The copy keeps the values as given, without the scale, for GetParams3D.
        context->m_Params = params;

        qeMessage::HSocket socket = 0;
        qeMessage::Result result = qeMessage::CreateSocket(PHYSICS_SOCKET_NAME, &socket);
        // A socket that already exists is no error, but m_Socket then stays 0, so that
        // DeleteContext3D does not destroy a socket this context did not create.
        if (result == qeMessage::RESULT_OK)
            context->m_Socket = socket;
        else if (result != qeMessage::RESULT_SOCKET_ALREADY_EXISTS)
        {
            qeLogFatal("Could not create socket '%s'.", PHYSICS_SOCKET_NAME);
            DeleteContext3D(context);
            return 0;
        }
        // Bullet packs its version into one integer: 277 is logged as v2.77.
        qeLogInfo("Created physics context: Bullet v%d.%02d", btGetVersion() / 100, btGetVersion() % 100);
        return context;
    }

    // Accepts null, and also a context whose socket could not be created. Worlds still alive are
    // destroyed with it, so their handles are dead afterwards.
    void DeleteContext3D(HContext3D context)
    {
        if (!context)
            return;
        if (context->m_Worlds.Size() > 0)
            qeLogWarning("Deleting %ud 3d worlds since the context is deleted.", context->m_Worlds.Size());
        // DestroyWorld leaves the array alone; DeleteWorld3D would erase entries from it during
        // this loop.
        for (uint32_t i = 0; i < context->m_Worlds.Size(); ++i)
            DestroyWorld(context->m_Worlds[i]);
        if (context->m_Socket)
            qeMessage::DestroySocket(context->m_Socket);
        delete context;
    }

    // The pointer leads into the context and is valid only as long as the context lives.
    const ContextParams* GetParams3D(HContext3D context)
    {
        return context ? &context->m_Params : 0;
    }

    uint32_t GetWorldCount3D(HContext3D context)
    {
        return context ? context->m_Worlds.Size() : 0;
    }

    // Returns 0 when the socket already existed at the context's creation. Unlike the two getters
    // above, it needs a context that is not null.
    qeMessage::HSocket GetSocket3D(HContext3D context)
    {
        return context->m_Socket;
    }

    // Each world's debug drawer was given the address of this record, so the assignment reaches
    // existing worlds as well as later ones.
    void SetDebugCallbacks3D(HContext3D context, const DebugCallbacks& callbacks)
    {
        context->m_DebugCallbacks = callbacks;
    }

    HWorld3D NewWorld3D(HContext3D context, const WorldParams& params)
    {
        if (context->m_Worlds.Full())
        {
            qeLogError("%s", "Physics world buffer full, world could not be created.");
            return 0;
        }
        // The drawer keeps pointing at the context's callbacks, so the context must outlive the
        // world.
        World3D* world = new (std::nothrow) World3D(&context->m_DebugCallbacks);
        if (!world)
            return 0;
        OverlapCacheInit(&world->m_TriggerOverlaps, context->m_TriggerOverlapCapacity);
        world->m_Context = context;
        world->m_AllowDynamicTransforms = context->m_AllowDynamicTransforms;

        btDefaultCollisionConstructionInfo info;
        // With null pools Bullet allocates its own, using the two sizes below.
        info.m_persistentManifoldPool = 0;
        info.m_collisionAlgorithmPool = 0;
        info.m_defaultMaxPersistentManifoldPoolSize = 4096;
        info.m_defaultMaxCollisionAlgorithmPoolSize = 4096;
        info.m_customCollisionAlgorithmMaxElementSize = 0;
        info.m_useEpaPenetrationAlgorithm = 1;
        // Each part is handed to those built after it. Bullet does not take ownership of them, so
        // DestroyWorld deletes them one by one in reverse order.
        world->m_CollisionConfiguration = new btDefaultCollisionConfiguration(info);
        world->m_Dispatcher = new btCollisionDispatcher(world->m_CollisionConfiguration);
        // Without this registration the dispatcher has no algorithm for GImpact shapes and they
        // would collide with nothing.
        btGImpactCollisionAlgorithm::registerAlgorithm(world->m_Dispatcher);

        // Bullet adds a sentinel to the handles it is asked for and indexes
        // twice as many edges with 16 bits: larger counts wrap or overflow
        // and its checks are compiled out, so the count is bounded here.
        uint32_t max_objects = params.m_MaxCollisionObjectsCount;
        if (max_objects > MAX_COLLISION_OBJECT_COUNT_3D)
            max_objects = MAX_COLLISION_OBJECT_COUNT_3D;
        // AddToWorld3D enforces the bounded count, not the requested one.
        world->m_MaxCollisionObjects = max_objects;
        float scale = context->m_Scale;
        // The broadphase gets room for at least one handle even when the limit is 0; AddToWorld3D
        // still refuses every object then, since 0 >= 0. The null argument lets Bullet create its
        // own pair cache, and false keeps its ray cast accelerator.
        world->m_Broadphase = new btAxisSweep3(ToBt(params.m_WorldMin, scale), ToBt(params.m_WorldMax, scale),
                                               (unsigned short)(max_objects > 0 ? max_objects : 1), 0, false);
        world->m_Solver = new btSequentialImpulseConstraintSolver();
        world->m_DynamicsWorld = new btDiscreteDynamicsWorld(world->m_Dispatcher, world->m_Broadphase, world->m_Solver, world->m_CollisionConfiguration);
        // Time left over after the last fixed step is then extrapolated from the current pose;
        // with latency on, motion states would receive poses one fixed step behind.
        world->m_DynamicsWorld->setLatencyMotionStateInterpolation(false);
        world->m_DynamicsWorld->setGravity(context->m_Gravity);
        world->m_DynamicsWorld->setDebugDrawer(&world->m_DebugDraw);

        world->m_GetWorldTransform = params.m_GetWorldTransformCallback;
        world->m_SetWorldTransform = params.m_SetWorldTransformCallback;
        // The queue's capacity comes from the context's ray cast limit and is set once, here.
        world->m_RayCastRequests.SetCapacity(context->m_RayCastLimit);
        context->m_Worlds.Push(world);
        return world;
    }

    // Does not take the world out of the context's array: DeleteWorld3D does that first, and
    // DeleteContext3D discards the whole array.
    static void DestroyWorld(World3D* world)
    {
        // Requests still waiting will never reach a callback, so their malloc'ed user data is
        // released here.
        for (uint32_t i = 0; i < world->m_RayCastRequests.Size(); ++i)
            free(world->m_RayCastRequests[i].m_UserData);
        world->m_RayCastRequests.SetSize(0);
        // The dynamics world goes first because its destructor still uses the broadphase and
        // dispatcher to clean up the proxies of remaining objects. It does not delete those
        // objects; they belong to whoever made them.
        delete world->m_DynamicsWorld;
        delete world->m_Solver;
        delete world->m_Broadphase;
        delete world->m_Dispatcher;
        delete world->m_CollisionConfiguration;
        OverlapCacheDestroy(&world->m_TriggerOverlaps);
        delete world;
    }

    void DeleteWorld3D(HContext3D context, HWorld3D world)
    {
        for (uint32_t i = 0; i < context->m_Worlds.Size();)
        {
            // EraseSwap fills the gap with the last entry, so the index stays put to examine that
            // one next. The order of the worlds is not kept.
            if (context->m_Worlds[i] == world)
                context->m_Worlds.EraseSwap(i);
            else
                ++i;
        }
        DestroyWorld(world);
    }

    HContext3D GetContext3D(HWorld3D world)
    {
        return world->m_Context;
    }

    btDiscreteDynamicsWorld* GetDynamicsWorld3D(HWorld3D world)
    {
        return world->m_DynamicsWorld;
    }

    uint32_t GetMaxCollisionObjects3D(HWorld3D world)
    {
        return world->m_MaxCollisionObjects;
    }

    // Mode 0 leaves the debugDrawWorld call at the end of StepWorld3D with nothing to draw.
    void SetDrawDebug3D(HWorld3D world, bool enabled)
    {
        world->m_DebugDraw.setDebugMode(enabled ? DEBUG_DRAW_MODE_3D : 0);
    }

    int32_t GetDrawDebugMode3D(HWorld3D world)
    {
        return world->m_DebugDraw.getDebugMode();
    }

    // The new value is also stored in the context, so worlds created later start with it, while
    // other existing worlds keep theirs.
    void SetGravity3D(HWorld3D world, const qeVMath::Vector3& gravity)
    {
        HContext3D context = world->m_Context;
        context->m_Gravity = ToBt(gravity, context->m_Scale);
        world->m_DynamicsWorld->setGravity(context->m_Gravity);
    }

    // Reads the world's own gravity, not the context's, and undoes the scale.
    qeVMath::Vector3 GetGravity3D(HWorld3D world)
    {
        return FromBt(world->m_DynamicsWorld->getGravity(), world->m_Context->m_InvScale);
    }

    // To be called after a shape's scaling changes: GImpact shapes and compounds cache their
    // bounds, and stale ones would make the collision tests miss contacts. Other shapes need
    // nothing.
    void UpdateShapeBounds3D(HCollisionShape3D shape)
    {
        btCollisionShape* bt_shape = (btCollisionShape*)shape;
        if (bt_shape->getShapeType() == GIMPACT_SHAPE_PROXYTYPE)
        {
            ((btGImpactShapeInterface*)bt_shape)->updateBound();
        }
        else if (bt_shape->isCompound())
        {
            btCompoundShape* compound = (btCompoundShape*)bt_shape;
            // Children come first, since the compound's box is computed from theirs. The recursion
            // covers compounds inside compounds.
            for (int i = 0; i < compound->getNumChildShapes(); ++i)
                UpdateShapeBounds3D(compound->getChildShape(i));
            compound->recalculateLocalAabb();
        }
    }

    // Rejects NaN and both infinities; an empty range counts as finite.
    bool AllFinite3D(const float* values, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            if (!isfinite(values[i]))
                return false;
        }
        return true;
    }

    // On false the world is unchanged and the object is still outside it. The object must already
    // have its group and mask, because Bullet copies them into the broadphase proxy here.
    bool AddToWorld3D(World3D* world, CollisionObject3D* object)
    {
        btDiscreteDynamicsWorld* dynamics_world = world->m_DynamicsWorld;
        // Every kind of collision object takes a broadphase handle, so all of them count towards
        // the limit, triggers and static ones included.
        if ((uint32_t)dynamics_world->getNumCollisionObjects() >= world->m_MaxCollisionObjects)
        {
            qeLogError("Physics world is full (%u collision objects), increase physics.max_collision_object_count (at most %u).",
                       world->m_MaxCollisionObjects, MAX_COLLISION_OBJECT_COUNT_3D);
            return false;
        }
        // Rigid bodies need their own call, which also gives them the world's gravity and enters
        // them in the list of bodies to simulate; ghost objects have no such state.
        btRigidBody* body = btRigidBody::upcast(object->m_Object);
        if (body)
            dynamics_world->addRigidBody(body, object->m_Group, object->m_Mask);
        else
            dynamics_world->addCollisionObject(object->m_Object, object->m_Group, object->m_Mask);
        return true;
    }

    // Gives the broadphase handle back, so that a world at its limit can accept another object.
    void RemoveFromWorld3D(World3D* world, CollisionObject3D* object)
    {
        btRigidBody* body = btRigidBody::upcast(object->m_Object);
        if (body)
            world->m_DynamicsWorld->removeRigidBody(body);
        else
            world->m_DynamicsWorld->removeCollisionObject(object->m_Object);
    }

    // Kinematic objects, triggers and (when allowed) dynamic bodies follow
    // their game objects.
    static void UpdateTriggers(World3D* world)
    {
        HContext3D context = world->m_Context;
        float scale = context->m_Scale;
        float inv_scale = context->m_InvScale;
        btCollisionObjectArray& objects = world->m_DynamicsWorld->getCollisionObjectArray();
        for (int i = 0; i < objects.size(); ++i)
        {
            btCollisionObject* object = objects[i];
            // Decides two things: whether the pose of an object that is neither kinematic nor a
            // trigger is followed, and, further down, whether the scale is followed for any
            // object.
            bool follow_dynamic = world->m_AllowDynamicTransforms && !object->isStaticObject();
            bool is_trigger = btGhostObject::upcast(object) != 0;
            // Without a user pointer there is no game object to ask for a transform.
            if ((!is_trigger && !object->isKinematicObject() && !follow_dynamic) || !object->getUserPointer())
                continue;

            qeVMath::Transform transform;
            world->m_GetWorldTransform(object->getUserPointer(), transform);
            const btTransform& current = object->getWorldTransform();
            btVector3 position(transform.m_Translation.x, transform.m_Translation.y, transform.m_Translation.z);
            btQuaternion rotation = ToBt(transform.m_Rotation);
            // Both positions are compared in game units, so Bullet's is scaled back first.
            btVector3 current_position = current.getOrigin() * inv_scale;
            btQuaternion current_rotation = current.getRotation();
            float rotation_delta = 0.0f;
            for (int c = 0; c < 4; ++c)
            {
                float d = rotation[c] - current_rotation[c];
                rotation_delta += d * d;
            }
            // At scale 1 a move of 0.001 is ignored, as 0.000001 is below 0.00005; at scale 0.01
            // the bound is 0.0000005 and the move counts. A turn of 0.01 radians from identity
            // gives about 0.000025 and is ignored, one of 0.02 gives 0.0001 and is taken. Without
            // thresholds, rounding alone could reactivate a body every step and keep it from
            // sleeping.
            if (position.distance2(current_position) > POSITION_THRESHOLD * scale || rotation_delta > ROTATION_THRESHOLD)
            {
                object->setWorldTransform(btTransform(rotation, position * scale));
                // Setting the transform does not wake an object. The forced form is needed because
                // Bullet otherwise ignores the request for static and kinematic objects.
                object->activate(true);
            }

            if (!follow_dynamic)
                continue;
            world->m_GetWorldTransform(object->getUserPointer(), transform);
            const qeVMath::Vector3& s3 = transform.m_Scale;
            // The shape is scaled uniformly by the smallest axis: a scale of (2, 1, 3) gives 1.
            float s = btMin(s3.x, btMin(s3.y, s3.z));
            btCollisionShape* shape = object->getCollisionShape();
            // One axis is enough to compare, since the line below gives all three the same value.
            // The early exit spares unchanged objects the bounds and inertia work.
            if (s == shape->getLocalScaling().x())
                continue;
            shape->setLocalScaling(btVector3(s, s, s));
            // Must come before the inertia is computed, which for compounds is based on these
            // bounds.
            UpdateShapeBounds3D(shape);
            btRigidBody* body = btRigidBody::upcast(object);
            if (body && !body->isStaticOrKinematicObject())
            {
                if (body->getInvMass() != 0.0f)
                {
                    // Bullet stores only the inverse, so 0.25 stands for a mass of 4. The mass is
                    // kept through a rescale; just the inertia changes with the size.
                    float mass = 1.0f / body->getInvMass();
                    btVector3 inertia(0.0f, 0.0f, 0.0f);
                    shape->calculateLocalInertia(mass, inertia);
                    body->setMassProps(mass, inertia);
                    // setMassProps changes the inertia in the body's own frame; this carries it
                    // over to the world frame that the solver uses.
                    body->updateInertiaTensor();
                }
                else
                {
                    qeLogError("A dynamic collision object without mass can not be rescaled.");
                }
            }
            // A sleeping body has to wake, since its new size may overlap its neighbours or leave
            // it without support.
            if (!object->isActive())
                object->activate(true);
        }
    }

    // Answers in queue order with the closest hit for each request, then empties the queue.
    static void AnswerRayCasts(World3D* world, const StepCallbacks& callbacks)
    {
        HContext3D context = world->m_Context;
        for (uint32_t i = 0; i < world->m_RayCastRequests.Size(); ++i)
        {
            const RayCastRequest& request = world->m_RayCastRequests[i];
            if (!callbacks.m_RayCastCallback)
            {
                qeLogWarning("Ray cast requested without any response callback, skipped.");
                continue;
            }
            btVector3 from = ToBt(request.m_From, context->m_Scale);
            btVector3 to = ToBt(request.m_To, context->m_Scale);
            ClosestRayResultCallback3D ray(from, to, request.m_Mask, request.m_IgnoredUserData);
            world->m_DynamicsWorld->rayTest(from, to, ray);
            RayCastResult result;
            // Filled in for a miss too; the remaining fields keep their initial values unless
            // something was hit.
            result.m_Fraction = ray.m_closestHitFraction;
            if (ray.hasHit())
            {
                result.m_Hit = 1;
                result.m_Position = FromBt(ray.m_hitPointWorld, context->m_InvScale);
                // The factor of 1 converts the type only, as a normal is not a length.
                result.m_Normal = FromBt(ray.m_hitNormalWorld, 1.0f);
                result.m_CollisionObjectUserData = ray.m_collisionObject->getUserPointer();
                result.m_CollisionObjectGroup = GetFilterGroup3D(ray.m_collisionObject);
            }
            callbacks.m_RayCastCallback(result, request, callbacks.m_RayCastUserData);
        }
        world->m_RayCastRequests.SetSize(0);
    }

    // Returns 0 for objects that are not rigid bodies and infinity for rigid bodies that cannot be
    // pushed, whose inverse mass is 0. An inverse mass of 0.5 gives 2.
    static float GetMass(const btCollisionObject* object)
    {
        const btRigidBody* body = btRigidBody::upcast(object);
        if (!body)
            return 0.0f;
        return body->getInvMass() != 0.0f ? 1.0f / body->getInvMass() : INFINITY;
    }

    // In Bullet units; the caller applies the inverse scale. Objects that are not rigid bodies
    // count as standing still.
    static btVector3 GetVelocity(const btCollisionObject* object)
    {
        const btRigidBody* body = btRigidBody::upcast(object);
        return body ? body->getLinearVelocity() : btVector3(0.0f, 0.0f, 0.0f);
    }

    static bool IsTrigger(const btCollisionObject* object)
    {
        return btGhostObject::upcast(object) != 0;
    }

    // Makes one collision call per touching pair and one contact call per point. A callback that
    // returns false gets no more calls in this step, while the other kind goes on; the loop ends
    // once both have stopped.
    static void ReportCollisions(World3D* world, const StepCallbacks& callbacks)
    {
        HContext3D context = world->m_Context;
        float inv_scale = context->m_InvScale;
        btDispatcher* dispatcher = world->m_Dispatcher;
        bool collisions = callbacks.m_CollisionCallback != 0;
        bool contacts = callbacks.m_ContactPointCallback != 0;
        int manifold_count = dispatcher->getNumManifolds();
        for (int i = 0; i < manifold_count && (collisions || contacts); ++i)
        {
            btPersistentManifold* manifold = dispatcher->getManifoldByIndexInternal(i);
            const btCollisionObject* a = manifold->getBody0();
            const btCollisionObject* b = manifold->getBody1();
            // Pairs at rest are not reported again each step: at least one of the two must be
            // awake.
            if (!a->isActive() && !b->isActive())
                continue;
            int point_count = manifold->getNumContacts();
            // Over every point, whatever the contact-point callback answered:
            // an earlier refusal must not hide later collisions.
            float max_impulse = 0.0f;
            for (int p = 0; p < point_count; ++p)
                max_impulse = btMax(max_impulse, manifold->getContactPoint(p).getAppliedImpulse());
            // Both sides are in Bullet units. A limit of 5 at scale 0.1 is stored as 0.5, so
            // impulses of 0.2 and 0.6 pass with their maximum of 0.6, while 0.2 and 0.3 do not.
            // With a limit of 0, pairs without any impulse pass too.
            if (context->m_ContactImpulseLimit > max_impulse)
                continue;
            uint16_t group_a = GetFilterGroup3D(a);
            uint16_t group_b = GetFilterGroup3D(b);
            void* user_a = a->getUserPointer();
            void* user_b = b->getUserPointer();
            // A manifold can exist with no points, when the bounding boxes overlap but the shapes
            // do not touch.
            if (collisions && point_count > 0)
                collisions = callbacks.m_CollisionCallback(user_a, group_a, user_b, group_b, callbacks.m_CollisionUserData);
            // Pairs with a trigger get the collision call above but no contact points.
            if (!contacts || IsTrigger(a) || IsTrigger(b))
                continue;
            ContactPointEvent event;
            event.m_UserDataA = user_a;
            event.m_UserDataB = user_b;
            event.m_GroupA = group_a;
            event.m_GroupB = group_b;
            event.m_MassA = GetMass(a);
            event.m_MassB = GetMass(b);
            // Velocity of A as seen from B, already in game units, hence the factor of 1: with A
            // at 3 and B at -1 along x it is 4.
            event.m_RelativeVelocity = FromBt(GetVelocity(a) * inv_scale - GetVelocity(b) * inv_scale, 1.0f);
            for (int p = 0; p < point_count && contacts; ++p)
            {
                const btManifoldPoint& point = manifold->getContactPoint(p);
                event.m_PositionA = FromBt(point.getPositionWorldOnA(), inv_scale);
                event.m_PositionB = FromBt(point.getPositionWorldOnB(), inv_scale);
                // Bullet's normal points from B towards A; negated, it points from A to B.
                event.m_Normal = FromBt(-point.m_normalWorldOnB, 1.0f);
                // Bullet's distance is negative while shapes overlap, so the event carries a
                // positive depth: -0.02 with an inverse scale of 10 becomes 0.2.
                event.m_Distance = -point.getDistance() * inv_scale;
                event.m_AppliedImpulse = point.getAppliedImpulse() * inv_scale;
                contacts = callbacks.m_ContactPointCallback(event, callbacks.m_ContactPointUserData, 0);
            }
        }
    }

    // The cache must see reset, adds and prune in this order in each step. The enter callback
    // travels with every add and the exit callback with the prune, so nothing is called directly
    // from here.
    static void ReportTriggers(World3D* world, const StepCallbacks& callbacks)
    {
        HContext3D context = world->m_Context;
        OverlapCacheReset(&world->m_TriggerOverlaps);
        TriggerEnterEvent enter;
        enter.m_TriggerEnteredCallback = callbacks.m_TriggerEnteredCallback;
        enter.m_TriggerEnteredUserData = callbacks.m_TriggerEnteredUserData;
        btDispatcher* dispatcher = world->m_Dispatcher;
        int manifold_count = dispatcher->getNumManifolds();
        for (int i = 0; i < manifold_count; ++i)
        {
            btPersistentManifold* manifold = dispatcher->getManifoldByIndexInternal(i);
            const btCollisionObject* a = manifold->getBody0();
            const btCollisionObject* b = manifold->getBody1();
            int point_count = manifold->getNumContacts();
            // One trigger is enough, and two triggers also count as a pair.
            if (point_count == 0 || (!IsTrigger(a) && !IsTrigger(b)))
                continue;
            // The limit is a penetration depth, which Bullet gives as a
            // negative distance.
            float max_depth = 0.0f;
            // Distances of -0.01 and -0.03 give a depth of 0.03. A gap has a positive distance and
            // loses to the starting 0.
            for (int p = 0; p < point_count; ++p)
                max_depth = btMax(max_depth, -manifold->getContactPoint(p).getDistance());
            // A depth equal to the limit counts as an overlap, so with a limit of 0 merely
            // touching is enough.
            if (max_depth < context->m_TriggerEnterLimit)
                continue;
            enter.m_ObjectA = (void*)a;
            enter.m_UserDataA = a->getUserPointer();
            enter.m_ObjectB = (void*)b;
            enter.m_UserDataB = b->getUserPointer();
            enter.m_GroupA = GetFilterGroup3D(a);
            enter.m_GroupB = GetFilterGroup3D(b);
            OverlapCacheAdd(&world->m_TriggerOverlaps, enter);
        }
        TriggerExitEvent exit;
        exit.m_TriggerExitedCallback = callbacks.m_TriggerExitedCallback;
        exit.m_TriggerExitedUserData = callbacks.m_TriggerExitedUserData;
        OverlapCachePrune(&world->m_TriggerOverlaps, exit);
    }

    // Game transforms go in before the simulation; ray casts, collisions and triggers are reported
    // after it, so they describe the poses it produced.
    void StepWorld3D(HWorld3D world, const StepCallbacks& callbacks)
    {
        if (world->m_GetWorldTransform)
        {
            QE_PROFILE_SCOPE("UpdateTriggers");
            UpdateTriggers(world);
        }
        {
            QE_PROFILE_SCOPE("StepSimulation");
            // With the flag set, the whole time step is one fixed step. Otherwise Bullet cuts it
            // into steps of 1/60: a time step of 1/30 makes two, if the maximum allows them, and
            // time beyond the maximum is dropped.
            float fixed_step = callbacks.m_FixedTimeStep ? callbacks.m_TimeStep : 1.0f / 60.0f;
            world->m_DynamicsWorld->stepSimulation(callbacks.m_TimeStep, (int)callbacks.m_MaxFixedTimeSteps, fixed_step);
        }
        if (!world->m_RayCastRequests.Empty())
        {
            QE_PROFILE_SCOPE("RayCasts");
            AnswerRayCasts(world, callbacks);
        }
        if (callbacks.m_CollisionCallback || callbacks.m_ContactPointCallback)
        {
            QE_PROFILE_SCOPE("CollisionCallbacks");
            ReportCollisions(world, callbacks);
        }
        {
            QE_PROFILE_SCOPE("TriggerCallbacks");
            // Runs even without trigger callbacks, so that the overlap cache keeps up with the
            // world.
            ReportTriggers(world, callbacks);
        }
        world->m_DynamicsWorld->debugDrawWorld();
    }

    // Bullet asks for this pose when a body is constructed with the motion state and, for
    // kinematic bodies, during the simulation.
    void MotionState3D::getWorldTransform(btTransform& transform) const
    {
        // An object without an owner has no game object to follow.
        if (!m_GetWorldTransform || !m_UserData)
        {
            transform.setIdentity();
            return;
        }
        qeVMath::Transform world_transform;
        m_GetWorldTransform(m_UserData, world_transform);
        // Only the translation depends on the physics scale.
        transform = btTransform(ToBt(world_transform.m_Rotation), ToBt(world_transform.m_Translation, m_Context->m_Scale));
    }

    // Bullet calls this after stepping, for awake dynamic bodies; it is how simulated poses get
    // back to the game objects.
    void MotionState3D::setWorldTransform(const btTransform& transform)
    {
        if (!m_SetWorldTransform || !m_UserData)
            return;
        m_SetWorldTransform(m_UserData, FromBt(transform.getOrigin(), m_Context->m_InvScale), FromBt(transform.getRotation()));
    }
}
