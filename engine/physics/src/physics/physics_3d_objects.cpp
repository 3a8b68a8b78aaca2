// The 3D collision objects: a rigid body (or a ghost object for a trigger)
// over a compound of its own, and every per-object query and change.
#include "physics_3d_private.h"

#include <qesdk/ylib/log.h>
#include "ylib/profile.h"

#include <new>

namespace qePhysics
{
    // Builds and changes collision objects, each a record holding a Bullet object, its filter bits
    // and the shapes it must delete. NewCollisionObject3D hangs the given shapes in a compound,
    // and the object counts as enabled while it has a broad phase handle. Groups and masks live in
    // the record, so they outlast a spell outside the world. Lengths cross the interface in game
    // units, multiplied by the context's scale on the way in and by its inverse on the way out.
    // Shapes not listed as owned may be shared with other objects, so code that alters one goes
    // through GetUniqueChildShape3D first.
    static const uint32_t OWNED_SHAPES_GROWTH = 4;

    static CollisionObject3D* ToRecord(HCollisionObject3D object)
    {
        // The handle is the record's own address, so a null or deleted handle is not caught here.
        return (CollisionObject3D*)object;
    }

    static bool IsMoving(const btRigidBody* body)
    {
        // False for a null body too, so callers can pass GetBody's result for a trigger straight
        // in.
        return body && !body->isStaticOrKinematicObject();
    }

    static void AddOwnedShape(CollisionObject3D* object, btCollisionShape* shape)
    {
        // The array does not grow by itself, so room is made before the push.
        if (object->m_OwnedShapes.Full())
            object->m_OwnedShapes.OffsetCapacity(OWNED_SHAPES_GROWTH);
        object->m_OwnedShapes.Push(shape);
    }

    static int32_t FindOwnedShape(const CollisionObject3D* object, const btCollisionShape* shape)
    {
        // A linear search, so callers need not care that EraseSwap changes the order of the list.
        for (uint32_t i = 0; i < object->m_OwnedShapes.Size(); ++i)
        {
            if (object->m_OwnedShapes[i] == shape)
                return (int32_t)i;
        }
        return -1;
    }

    HCollisionObject3D NewCollisionObject3D(HWorld3D world, const CollisionObjectParams& params,
                                            HCollisionShape3D* shapes, uint32_t shape_count)
    {
        // With neither translations nor rotations, every child sits at the object's origin.
        return NewCollisionObject3D(world, params, shapes, 0, 0, shape_count);
    }

    HCollisionObject3D NewCollisionObject3D(HWorld3D world, const CollisionObjectParams& params,
                                            HCollisionShape3D* shapes, const qeVMath::Vector3* translations,
                                            const qeVMath::Quat* rotations, uint32_t shape_count)
    {
        if (shape_count == 0 || !shapes)
        {
            qeLogError("Collision objects must have a shape.");
            return 0;
        }
        // Every shape is checked before anything is allocated, so the early returns have nothing
        // to free.
        for (uint32_t i = 0; i < shape_count; ++i)
        {
            if (!shapes[i])
            {
                qeLogError("Collision objects must have a shape.");
                return 0;
            }
        }
        // Bullet takes a mass of zero to mean an immovable body, which contradicts a dynamic type.
        if (params.m_Type == COLLISION_OBJECT_TYPE_DYNAMIC && params.m_Mass == 0.0f)
        {
            qeLogError("Collision objects can not be dynamic and have zero mass.");
            return 0;
        }
        if (params.m_Type != COLLISION_OBJECT_TYPE_DYNAMIC && params.m_Mass > 0.0f)
        {
            qeLogError("Only dynamic collision objects can have a positive mass.");
            return 0;
        }
        if (params.m_Type >= COLLISION_OBJECT_TYPE_COUNT)
        {
            qeLogError("Unknown collision object type %u.", params.m_Type);
            return 0;
        }
        HContext3D context = world->m_Context;
        float scale = context->m_Scale;

        // Without user data there is no game object to ask, so the transform stays unread and the
        // scale stays 1.
        bool has_transform = world->m_GetWorldTransform && params.m_UserData;
        qeVMath::Transform transform;
        float s = 1.0f;
        if (has_transform)
        {
            world->m_GetWorldTransform(params.m_UserData, transform);
            // The smallest axis serves as one uniform scale: (2, 3, 1.5) gives 1.5.
            s = btMin(transform.m_Scale.x, btMin(transform.m_Scale.y, transform.m_Scale.z));
        }
        // Scaling a compound also writes the scale into its children. A shared shape would then
        // change size in other objects as well, so a scale other than 1 calls for copies, even on
        // a static object.
        bool copy_shapes = (world->m_AllowDynamicTransforms && params.m_Type != COLLISION_OBJECT_TYPE_STATIC) || s != 1.0f;

        CollisionObject3D* object = new (std::nothrow) CollisionObject3D();
        if (!object)
            return 0;
        // Built without Bullet's tree over the children, which is why SetChildShape3D can swap a
        // child and only recompute the compound's local box.
        btCompoundShape* compound = new btCompoundShape(false, 0);
        for (uint32_t i = 0; i < shape_count; ++i)
        {
            btCollisionShape* shape = (btCollisionShape*)shapes[i];
            if (copy_shapes)
            {
                btCollisionShape* copy = (btCollisionShape*)CloneShape3D(shape);
                if (copy)
                {
                    AddOwnedShape(object, copy);
                    shape = copy;
                }
            }
            btTransform child;
            child.setIdentity();
            // Both arrays must be given for either to count. Translations become physics units
            // here, while rotations need no scaling.
            if (translations && rotations)
                child = btTransform(ToBt(rotations[i]), ToBt(translations[i], scale));
            compound->addChildShape(child, shape);
        }
        if (s != 1.0f)
        {
            // This scales the children's offsets as well as their sizes. A translation of 100 with
            // a context scale of 0.01 is stored as 1, and an object scale of 2 moves it to 2.
            compound->setLocalScaling(btVector3(s, s, s));
            UpdateShapeBounds3D(compound);
        }
        btVector3 inertia(0.0f, 0.0f, 0.0f);
        // Inertia is taken after scaling so that it fits the final size. The other types keep zero
        // inertia to go with their zero mass.
        if (params.m_Type == COLLISION_OBJECT_TYPE_DYNAMIC)
            compound->calculateLocalInertia(params.m_Mass, inertia);

        object->m_Group = params.m_Group;
        object->m_Mask = params.m_Mask;
        if (params.m_Type == COLLISION_OBJECT_TYPE_TRIGGER)
        {
            // A ghost object has no motion state, so its starting transform is set by hand. A
            // rigid body reads its own through the motion state during construction.
            btGhostObject* ghost = new btGhostObject();
            if (has_transform)
                ghost->setWorldTransform(btTransform(ToBt(transform.m_Rotation), ToBt(transform.m_Translation, scale)));
            ghost->setCollisionShape(compound);
            // Overlaps are still found but nothing is pushed apart. The ray callbacks also know a
            // trigger by this flag.
            ghost->setCollisionFlags(ghost->getCollisionFlags() | btCollisionObject::CF_NO_CONTACT_RESPONSE);
            object->m_Object = ghost;
        }
        else
        {
            // The body does not take ownership of the motion state, so DeleteCollisionObject3D
            // frees it.
            MotionState3D* motion_state = new MotionState3D(context, params.m_UserData, world->m_GetWorldTransform, world->m_SetWorldTransform);
            btRigidBody::btRigidBodyConstructionInfo info(params.m_Mass, motion_state, compound, inertia);
            info.m_linearDamping = params.m_LinearDamping;
            info.m_angularDamping = params.m_AngularDamping;
            info.m_friction = params.m_Friction;
            info.m_rollingFriction = 0.0f;
            info.m_spinningFriction = 0.0f;
            info.m_restitution = params.m_Restitution;
            info.m_linearSleepingThreshold = 0.8f;
            info.m_angularSleepingThreshold = 1.0f;
            // While this is false, Bullet ignores the four additional damping values below it.
            info.m_additionalDamping = false;
            info.m_additionalDampingFactor = 0.005f;
            info.m_additionalLinearDampingThresholdSqr = 0.01f;
            info.m_additionalAngularDampingThresholdSqr = 0.01f;
            info.m_additionalAngularDampingFactor = 0.01f;
            btRigidBody* body = new btRigidBody(info);
            // Bullet multiplies angular effects by this factor, so zero on all axes stops torques
            // and contacts from turning the body.
            float factor = params.m_LockedRotation ? 0.0f : 1.0f;
            body->setAngularFactor(btVector3(factor, factor, factor));
            // A zero mass has already made Bullet flag the body as static. Assigning the whole
            // flag value, not or-ing into it, leaves a kinematic body with the kinematic flag
            // alone.
            if (params.m_Type == COLLISION_OBJECT_TYPE_KINEMATIC)
                body->setCollisionFlags(btCollisionObject::CF_KINEMATIC_OBJECT);
            else if (params.m_Type == COLLISION_OBJECT_TYPE_STATIC)
                body->setCollisionFlags(btCollisionObject::CF_STATIC_OBJECT);
            object->m_Object = body;
        }
        object->m_Object->setUserPointer(params.m_UserData);
        // Adding fails when the broad phase has no handle left. The record is complete by now, so
        // the normal delete can undo everything, and it skips the removal because no handle was
        // given.
        if (params.m_Enabled && !AddToWorld3D(world, object))
        {
            DeleteCollisionObject3D(world, object);
            return 0;
        }
        return object;
    }

    // Frees the object and what it owns. Shapes that were only borrowed stay alive and remain
    // their owner's to delete.
    void DeleteCollisionObject3D(HWorld3D world, HCollisionObject3D handle)
    {
        CollisionObject3D* object = ToRecord(handle);
        btCollisionObject* bt_object = object->m_Object;
        // The overlap cache refers to the Bullet object by address, so its entries must go before
        // that address is freed.
        OverlapCacheRemove(&world->m_TriggerOverlaps, bt_object);
        // A disabled object is already out of the world and must not be removed twice.
        if (bt_object->getBroadphaseHandle())
            RemoveFromWorld3D(world, object);
        // Deleting a compound leaves its children alone, so the owned ones are deleted separately
        // below.
        delete bt_object->getCollisionShape();
        // The upcast gives null for a ghost object, which has no motion state to free.
        btRigidBody* body = btRigidBody::upcast(bt_object);
        if (body)
            delete body->getMotionState();
        for (uint32_t i = 0; i < object->m_OwnedShapes.Size(); ++i)
            delete object->m_OwnedShapes[i];
        delete bt_object;
        delete object;
    }

    btCollisionObject* GetBulletObject3D(HCollisionObject3D object)
    {
        return ToRecord(object)->m_Object;
    }

    void SetCollisionObjectUserData3D(HCollisionObject3D handle, void* user_data)
    {
        btCollisionObject* object = ToRecord(handle)->m_Object;
        object->setUserPointer(user_data);
        // The motion state hands its own copy to the transform callbacks.
        btRigidBody* body = btRigidBody::upcast(object);
        if (body && body->getMotionState())
            ((MotionState3D*)body->getMotionState())->m_UserData = user_data;
    }

    void* GetCollisionObjectUserData3D(HCollisionObject3D object)
    {
        return ToRecord(object)->m_Object->getUserPointer();
    }

    bool IsEnabled3D(HCollisionObject3D object)
    {
        // Bullet sets the handle on adding and clears it on removal, so no separate flag can drift
        // out of step. An object that could not be added reads as disabled.
        return ToRecord(object)->m_Object->getBroadphaseHandle() != 0;
    }

    void SetEnabled3D(HWorld3D world, HCollisionObject3D handle, bool enabled)
    {
        QE_PROFILE_SCOPE("SetEnabled3D");
        CollisionObject3D* object = ToRecord(handle);
        btCollisionObject* bt_object = object->m_Object;
        // Stops a second add or removal when the state already matches.
        if (IsEnabled3D(handle) == enabled)
            return;
        btRigidBody* body = btRigidBody::upcast(bt_object);
        if (enabled)
        {
            // The game object may have moved while the body was out of the world, so its place is
            // read again before adding. Only position and rotation are taken; the scale applied at
            // creation stays.
            if (body && world->m_GetWorldTransform && bt_object->getUserPointer())
            {
                qeVMath::Transform transform;
                world->m_GetWorldTransform(bt_object->getUserPointer(), transform);
                body->setWorldTransform(btTransform(ToBt(transform.m_Rotation), ToBt(transform.m_Translation, world->m_Context->m_Scale)));
            }
            AddToWorld3D(world, object);
            return;
        }
        // Motion is cleared so that the body does not carry on with its old speed or pending
        // forces when it is enabled again.
        if (body)
        {
            body->clearForces();
            body->setLinearVelocity(btVector3(0.0f, 0.0f, 0.0f));
            body->setAngularVelocity(btVector3(0.0f, 0.0f, 0.0f));
        }
        RemoveFromWorld3D(world, object);
    }

    bool IsSleeping3D(HCollisionObject3D object)
    {
        // A body that is merely ready to sleep still counts as awake.
        return ToRecord(object)->m_Object->getActivationState() == ISLAND_SLEEPING;
    }

    void Wakeup3D(HCollisionObject3D object)
    {
        // The true forces activation even on static and kinematic objects, which Bullet would
        // otherwise skip.
        ToRecord(object)->m_Object->activate(true);
    }

    uint16_t GetGroup3D(HCollisionObject3D object)
    {
        return ToRecord(object)->m_Group;
    }

    // Bullet reads groups and masks only when an object is added.
    static void ReAdd(World3D* world, CollisionObject3D* object)
    {
        // A disabled object needs nothing more: the new bits wait in the record until it is
        // enabled.
        if (!object->m_Object->getBroadphaseHandle())
            return;
        RemoveFromWorld3D(world, object);
        AddToWorld3D(world, object);
    }

    void SetGroup3D(HWorld3D world, HCollisionObject3D handle, uint16_t group)
    {
        CollisionObject3D* object = ToRecord(handle);
        object->m_Group = group;
        ReAdd(world, object);
    }

    bool GetMaskBit3D(HCollisionObject3D object, uint16_t group_bits)
    {
        // One shared bit is enough: mask 0x0005 against 0x0006 leaves 0x0004, so the answer is
        // true.
        return (ToRecord(object)->m_Mask & group_bits) != 0;
    }

    void SetMaskBit3D(HWorld3D world, HCollisionObject3D handle, uint16_t group_bits, bool on)
    {
        CollisionObject3D* object = ToRecord(handle);
        // Several bits can change in one call. Clearing 0x0002 from 0x0007 leaves 0x0005. The
        // casts bring the result back from int to 16 bits.
        object->m_Mask = on ? (uint16_t)(object->m_Mask | group_bits) : (uint16_t)(object->m_Mask & ~group_bits);
        ReAdd(world, object);
    }

    static btRigidBody* GetBody(HCollisionObject3D object)
    {
        // Null for a trigger, so each caller has to handle that case.
        return btRigidBody::upcast(ToRecord(object)->m_Object);
    }

    void ApplyForce3D(HContext3D context, HCollisionObject3D object, const qeVMath::Vector3& force, const qeVMath::Vector3& position)
    {
        btRigidBody* body = GetBody(object);
        // Triggers, static and kinematic objects ignore forces without an error.
        if (!IsMoving(body))
            return;
        // Bullet does not integrate a sleeping body, so it is woken before the force is added.
        body->activate(false);
        // Bullet wants the offset from the centre of mass, not a world position. With a scale of
        // 0.01, a position of x = 300 becomes 3, and a body at x = 1 gets an offset of 2.
        btVector3 relative = ToBt(position, context->m_Scale) - body->getWorldTransform().getOrigin();
        body->applyForce(ToBt(force, context->m_Scale), relative);
    }

    qeVMath::Vector3 GetTotalForce3D(HContext3D context, HCollisionObject3D object)
    {
        btRigidBody* body = GetBody(object);
        if (!IsMoving(body))
            return qeVMath::Vector3();
        return FromBt(body->getTotalForce(), context->m_InvScale);
    }

    qeVMath::Vector3 GetWorldPosition3D(HContext3D context, HCollisionObject3D object)
    {
        return FromBt(ToRecord(object)->m_Object->getWorldTransform().getOrigin(), context->m_InvScale);
    }

    qeVMath::Quat GetWorldRotation3D(HCollisionObject3D object)
    {
        return FromBt(ToRecord(object)->m_Object->getWorldTransform().getRotation());
    }

    qeVMath::Vector3 GetLinearVelocity3D(HContext3D context, HCollisionObject3D object)
    {
        btRigidBody* body = GetBody(object);
        return body ? FromBt(body->getLinearVelocity(), context->m_InvScale) : qeVMath::Vector3();
    }

    void SetLinearVelocity3D(HContext3D context, HCollisionObject3D object, const qeVMath::Vector3& velocity)
    {
        btRigidBody* body = GetBody(object);
        // This does not wake the body, so a sleeping one also needs Wakeup3D before it moves.
        if (body)
            body->setLinearVelocity(ToBt(velocity, context->m_Scale));
    }

    qeVMath::Vector3 GetAngularVelocity3D(HContext3D context, HCollisionObject3D object)
    {
        (void)context;
        btRigidBody* body = GetBody(object);
        // Angular velocity is in radians and holds no length, so the factor is 1 in both
        // directions.
        return body ? FromBt(body->getAngularVelocity(), 1.0f) : qeVMath::Vector3();
    }

    void SetAngularVelocity3D(HContext3D context, HCollisionObject3D object, const qeVMath::Vector3& velocity)
    {
        (void)context;
        btRigidBody* body = GetBody(object);
        if (body)
            body->setAngularVelocity(ToBt(velocity, 1.0f));
    }

    float GetLinearDamping3D(HCollisionObject3D object)
    {
        btRigidBody* body = GetBody(object);
        return body ? body->getLinearDamping() : 0.0f;
    }

    void SetLinearDamping3D(HCollisionObject3D object, float damping)
    {
        btRigidBody* body = GetBody(object);
        // Bullet sets both dampings in one call, so the other is passed back unchanged. It also
        // clamps them to 0 through 1, so 1.5 reads back as 1.
        if (body)
            body->setDamping(damping, body->getAngularDamping());
    }

    float GetAngularDamping3D(HCollisionObject3D object)
    {
        btRigidBody* body = GetBody(object);
        return body ? body->getAngularDamping() : 0.0f;
    }

    void SetAngularDamping3D(HCollisionObject3D object, float damping)
    {
        btRigidBody* body = GetBody(object);
        if (body)
            body->setDamping(body->getLinearDamping(), damping);
    }

    float GetMass3D(HCollisionObject3D object)
    {
        btRigidBody* body = GetBody(object);
        if (!IsMoving(body))
            return 0.0f;
        // Bullet stores the inverse mass, so 0.5 means a mass of 2, and a zero must be caught
        // before the division.
        if (body->getInvMass() == 0.0f)
        {
            qeLogError("A dynamic collision object has no mass.");
            return 0.0f;
        }
        return 1.0f / body->getInvMass();
    }

    void SetLockedRotation3D(HCollisionObject3D object, bool locked)
    {
        btRigidBody* body = GetBody(object);
        if (!body)
            return;
        if (locked)
        {
            body->setAngularFactor(btVector3(0.0f, 0.0f, 0.0f));
            // The factor only blocks new rotation, so spin the body already has must be cleared as
            // well.
            body->setAngularVelocity(btVector3(0.0f, 0.0f, 0.0f));
        }
        else
        {
            body->setAngularFactor(btVector3(1.0f, 1.0f, 1.0f));
        }
    }

    // Writes at most `capacity` shapes but returns the full number. With five children and a
    // capacity of 2, two are written and 5 is returned, so the caller can tell that some were left
    // out.
    uint32_t GetCollisionShapes3D(HCollisionObject3D object, HCollisionShape3D* out_shapes, uint32_t capacity)
    {
        btCollisionShape* shape = ToRecord(object)->m_Object->getCollisionShape();
        if (!shape->isCompound())
        {
            if (capacity >= 1)
                out_shapes[0] = shape;
            return 1;
        }
        btCompoundShape* compound = (btCompoundShape*)shape;
        uint32_t count = (uint32_t)compound->getNumChildShapes();
        for (uint32_t i = 0; i < count && i < capacity; ++i)
            out_shapes[i] = compound->getChildShape((int)i);
        return count;
    }

    HCollisionShape3D GetChildShape3D(HCollisionObject3D object, uint32_t index)
    {
        btCollisionShape* shape = ToRecord(object)->m_Object->getCollisionShape();
        if (!shape->isCompound())
            return index == 0 ? shape : 0;
        btCompoundShape* compound = (btCompoundShape*)shape;
        // An index past the last child gives null, which SetChildShape3D and GetUniqueChildShape3D
        // rely on as their range check.
        return index < (uint32_t)compound->getNumChildShapes() ? compound->getChildShape((int)index) : 0;
    }

    // How many children of the object's compound use the shape, leaving out
    // the child at `except`.
    static uint32_t CountChildUses(btCollisionObject* object, btCollisionShape* shape, int except)
    {
        btCollisionShape* own = object->getCollisionShape();
        // A lone shape counts as child 0. Passing -1 as `except` leaves nothing out.
        if (!own->isCompound())
            return own == shape && except != 0 ? 1 : 0;
        btCompoundShape* compound = (btCompoundShape*)own;
        uint32_t uses = 0;
        for (int i = 0; i < compound->getNumChildShapes(); ++i)
        {
            if (i != except && compound->getChildShape(i) == shape)
                ++uses;
        }
        return uses;
    }

    // Swaps one child for another shape of the same type. When a swap takes place, the object owns
    // the new shape and will delete it; on false, the caller still has it.
    bool SetChildShape3D(HCollisionObject3D handle, uint32_t index, HCollisionShape3D new_shape)
    {
        if (!handle || !new_shape)
            return false;
        CollisionObject3D* object = ToRecord(handle);
        btCollisionShape* shape = (btCollisionShape*)new_shape;
        btCollisionShape* current = (btCollisionShape*)GetChildShape3D(handle, index);
        if (!current)
            return false;
        // Nothing is swapped here, and ownership stays as it was.
        if (current == shape)
            return true;
        // A shape already owned or used by another child is refused, since listing it twice would
        // delete it twice.
        if (current->getShapeType() != shape->getShapeType() || FindOwnedShape(object, shape) >= 0
            || CountChildUses(object->m_Object, shape, (int)index) > 0)
            return false;
        btCollisionShape* own = object->m_Object->getCollisionShape();
        if (own->isCompound())
        {
            btCompoundShape* compound = (btCompoundShape*)own;
            btCompoundShapeChild& child = compound->getChildList()[(int)index];
            child.m_childShape = shape;
            // The compound keeps its own copy of the type and margin beside the pointer, so all
            // three must change together.
            child.m_childShapeType = shape->getShapeType();
            child.m_childMargin = shape->getMargin();
            compound->recalculateLocalAabb();
        }
        else
        {
            object->m_Object->setCollisionShape(shape);
        }
        AddOwnedShape(object, shape);
        // The old shape is deleted only if this object owns it and no child still uses it. This
        // runs after the swap, so the count sees the new state and the compound is not left
        // pointing at freed memory.
        int32_t previous = FindOwnedShape(object, current);
        if (previous >= 0 && CountChildUses(object->m_Object, current, -1) == 0)
        {
            object->m_OwnedShapes.EraseSwap((uint32_t)previous);
            delete current;
        }
        return true;
    }

    // Gives a shape that can be changed without touching other objects. A borrowed child is
    // replaced by a copy on the first call; later calls find it owned and return the same shape.
    bool GetUniqueChildShape3D(HCollisionObject3D handle, uint32_t index, HCollisionShape3D* out_shape)
    {
        if (!handle || !out_shape)
            return false;
        CollisionObject3D* object = ToRecord(handle);
        btCollisionShape* current = (btCollisionShape*)GetChildShape3D(handle, index);
        if (!current)
            return false;
        if (FindOwnedShape(object, current) < 0)
        {
            HCollisionShape3D copy = CloneShape3D(current);
            if (!copy)
                return false;
            // Ownership passes only on success, so a refused copy is deleted here.
            if (!SetChildShape3D(handle, index, copy))
            {
                DeleteCollisionShape3D(copy);
                return false;
            }
        }
        *out_shape = GetChildShape3D(handle, index);
        return true;
    }

    // Brings the object back in line after one of its shapes was changed in place. Each step
    // renews something Bullet worked out from the old shape.
    void RefreshCollisionObject3D(HWorld3D world, HCollisionObject3D handle)
    {
        if (!world || !handle)
            return;
        btCollisionObject* object = ToRecord(handle)->m_Object;
        btCollisionShape* shape = object->getCollisionShape();
        if (shape->isCompound())
            ((btCompoundShape*)shape)->recalculateLocalAabb();
        btRigidBody* body = btRigidBody::upcast(object);
        // The mass stays the same but its spread depends on the shape, so inertia is worked out
        // afresh. updateInertiaTensor then carries it into world space.
        if (body && body->getInvMass() > 0.0f)
        {
            float mass = 1.0f / body->getInvMass();
            btVector3 inertia(0.0f, 0.0f, 0.0f);
            shape->calculateLocalInertia(mass, inertia);
            body->setMassProps(mass, inertia);
            body->updateInertiaTensor();
        }
        // A body asleep on the old shape would otherwise not react to the new one.
        object->activate(true);
        btBroadphaseProxy* proxy = object->getBroadphaseHandle();
        // A disabled object has no proxy, and its box is worked out when it is added.
        if (proxy)
        {
            world->m_DynamicsWorld->updateSingleAabb(object);
            // Pairs cache collision algorithms made for the old shape. Cleaning drops those so
            // that they are built again, while the pairs themselves stay.
            world->m_Broadphase->getOverlappingPairCache()->cleanProxyFromPairs(proxy, world->m_Dispatcher);
        }
    }
}
