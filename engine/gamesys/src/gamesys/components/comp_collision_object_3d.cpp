// The collision-object component on the 3D world: its worlds, objects with
// their child shapes, shape changes of live objects, the physics
// properties, the 3D operations table (no flips, mass updates or joints)
// and the hooks through which the scripts' Bullet interface follows worlds
// and objects.
#include "comp_collision_object_private.h"

#include <stdlib.h>
#include <string.h>

#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/gamesys/physics_component.h>
#include <qesdk/physics/physics_3d.h>
#include <tile_map_ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

namespace qeGameSystem
{
    using namespace qeGameObject;

    // The 3D back end's component record. The common part only ever holds a pointer to
    // m_BaseComponent; this file gets back to the whole record through Of().
    struct CollisionComponent3D
    {
        // Has to stay the first member, since Of() turns a pointer to it into a pointer to the
        // whole record by a plain cast.
        CollisionComponent           m_BaseComponent;
        // Null until a shape write replaces a child; then the object's
        // current child at each of the resource's shape indices. It goes
        // with the object.
        qePhysics::HCollisionShape3D* m_ShapeTable;
    };

    // Valid only for components made by NewComponent3D; a record of the 2D back end has other data
    // behind the common part.
    static CollisionComponent3D* Of(CollisionComponent* component)
    {
        return (CollisionComponent3D*)component;
    }

    // One hook of each kind for the whole process, not one per world. Setting a hook replaces the
    // former one, setting null removes it, and each call site tests for null first.
    static Bullet3DWorldDeletedHook  g_WorldDeletedHook = 0;
    static Bullet3DObjectDeletedHook g_ObjectDeletedHook = 0;
    static Bullet3DObjectEnabledHook g_ObjectEnabledHook = 0;
    static Bullet3DPostStepHook      g_PostStepHook = 0;

    void SetBullet3DWorldDeletedHook(Bullet3DWorldDeletedHook hook)   { g_WorldDeletedHook = hook; }
    void SetBullet3DObjectDeletedHook(Bullet3DObjectDeletedHook hook) { g_ObjectDeletedHook = hook; }
    void SetBullet3DObjectEnabledHook(Bullet3DObjectEnabledHook hook) { g_ObjectEnabledHook = hook; }
    void SetBullet3DPostStepHook(Bullet3DPostStepHook hook)           { g_PostStepHook = hook; }

    // Answers null for a null world and for one without a physics world, so callers can pass on
    // whatever they hold and test only the result.
    btDiscreteDynamicsWorld* GetBullet3DDynamicsWorld(CollisionWorld* world)
    {
        return world && world->m_World3D ? qePhysics::GetDynamicsWorld3D(world->m_World3D) : 0;
    }

    btCollisionObject* GetBullet3DCollisionObject(CollisionComponent* component)
    {
        return component && component->m_Object3D ? qePhysics::GetBulletObject3D(component->m_Object3D) : 0;
    }

    // True only between the two writes of m_Stepping in StepPhysicsWorld3D, which covers the
    // callbacks made from inside the step but not the post-step hook.
    bool IsBullet3DWorldStepping(CollisionWorld* world)
    {
        return world && world->m_Stepping;
    }

    void SetBullet3DGravity(CollisionWorld* world, const qeVMath::Vector3& gravity)
    {
        if (world && world->m_World3D)
            qePhysics::SetGravity3D(world->m_World3D, gravity);
    }

    static bool IsShapeIndex(const CollisionComponent* component, uint32_t index)
    {
        return index < component->m_Resource->m_ShapeCount;
    }

    // Swaps one child of the live object for a shape the caller already has. On false the shape
    // still belongs to the caller and nothing has changed: this function deletes nothing, and
    // ReplaceComponentShape3D relies on that when it deletes a refused shape itself.
    bool ReplaceBullet3DComponentShape(CollisionWorld* world, CollisionComponent* component, uint32_t child_index, void* shape)
    {
        // SetChildShape3D comes last in the chain, so the object is touched only once the pointers
        // and the index have passed.
        if (!world || !component || !component->m_Object3D || !shape || !IsShapeIndex(component, child_index) ||
            !qePhysics::SetChildShape3D(component->m_Object3D, child_index, shape))
            return false;
        // An existing table has to follow the swap, because ReadComponentShape3D prefers it to the
        // object's own children. Without a table nothing needs recording, as reads then ask the
        // object.
        if (Of(component)->m_ShapeTable)
            Of(component)->m_ShapeTable[child_index] = shape;
        // Comes after the swap so that the refresh sees the new child; a refused swap returns
        // before it.
        qePhysics::RefreshCollisionObject3D(world->m_World3D, component->m_Object3D);
        return true;
    }

    // For a caller that altered a child shape in place: no child is exchanged and the shape table
    // stays as it is, only the object is refreshed in its world.
    void RefreshBullet3DComponentShape(CollisionWorld* world, CollisionComponent* component)
    {
        if (world && component && component->m_Object3D)
            qePhysics::RefreshCollisionObject3D(world->m_World3D, component->m_Object3D);
    }

    // Puts a shape made for this component at child `index`; the shape is
    // deleted when the object refuses it.
    bool ReplaceComponentShape3D(CollisionWorld* world, CollisionComponent* component, qePhysics::HCollisionShape3D shape, uint32_t index)
    {
        CollisionComponent3D* c = Of(component);
        uint32_t count = component->m_Resource->m_ShapeCount;
        // The first replacement makes the table, with one entry per shape of the resource. A
        // component without an object, or with no shapes, gets none and so falls through to the
        // deletion below.
        if (!c->m_ShapeTable && component->m_Object3D && count)
        {
            c->m_ShapeTable = (qePhysics::HCollisionShape3D*)calloc(count, sizeof(qePhysics::HCollisionShape3D));
            // The table is kept only when the object reports exactly as many shapes as the
            // resource has. With 3 resource shapes and an answer of 2, the third entry would stay
            // null, so the table is dropped and the replacement refused.
            if (c->m_ShapeTable && qePhysics::GetCollisionShapes3D(component->m_Object3D, c->m_ShapeTable, count) != count)
            {
                free(c->m_ShapeTable);
                c->m_ShapeTable = 0;
            }
        }
        // No table means no replacement, even when the object itself might take the shape. The
        // index is checked inside the call, before the table is written.
        if (c->m_ShapeTable && ReplaceBullet3DComponentShape(world, component, index, shape))
            return true;
        // Reached on every failure, so a caller that made a shape hands it over for good and must
        // not use or delete it after a false answer.
        qePhysics::DeleteCollisionShape3D(shape);
        return false;
    }

    // ------------------------------------------------------------------ objects

    static void DeletePhysicsObject3D(CollisionWorld* world, CollisionComponent* component)
    {
        if (!component->m_Object3D)
            return;
        // The hook runs while the Bullet object still exists, so that its receiver can drop what
        // it keeps for that pointer; after the deletion below the pointer would be dangling.
        if (g_ObjectDeletedHook)
            g_ObjectDeletedHook(qePhysics::GetBulletObject3D(component->m_Object3D));
        qePhysics::DeleteCollisionObject3D(world->m_World3D, component->m_Object3D);
        // Clearing the pointer makes a second call return at once, and lets the null tests in the
        // other methods see that the object is gone.
        component->m_Object3D = 0;
        // Frees only the array of handles, not the shapes they refer to. The entries describe the
        // children of the deleted object, so they must not outlive it; a later replacement builds
        // a new table.
        free(Of(component)->m_ShapeTable);
        Of(component)->m_ShapeTable = 0;
    }

    // Serves both the first creation and Reload3D. The order is what matters: the new object is
    // made first, and the old one goes only when that succeeded.
    static bool CreatePhysicsObject3D(CollisionObjectContext*, CollisionWorld* world, CollisionComponent* component, bool enabled)
    {
        qePhysics::CollisionObjectParams params;
        // Also registers the group and mask names of the resource in the world, and gives the
        // component its mask and event flags.
        FillCollisionObjectParams(world, component, enabled, &params);
        const CollisionObjectResource* resource = component->m_Resource;
        qePhysics::HCollisionObject3D object =
            qePhysics::NewCollisionObject3D(world->m_World3D, params, (qePhysics::HCollisionShape3D*)resource->m_Shapes,
                                            resource->m_ShapeTranslations, resource->m_ShapeRotations, resource->m_ShapeCount);
        // A failed creation leaves the component with its old object and shape table, still
        // usable.
        if (!object)
            return false;
        // Does nothing on first creation. On a reload it runs the object-deleted hook for the old
        // object and drops the shape table, so replaced shapes are forgotten and reads go to the
        // new object's children.
        DeletePhysicsObject3D(world, component);
        component->m_Object3D = object;
        return true;
    }

    static bool NewPhysicsWorld3D(CollisionObjectContext* context, CollisionWorld* world, const qePhysics::WorldParams& params)
    {
        world->m_World3D = qePhysics::NewWorld3D(context->m_Context3D, params);
        return world->m_World3D != 0;
    }

    // Announces from the inside out: first the objects, then the world, and only then the
    // deletion, so each hook still receives a live Bullet pointer.
    static void DeletePhysicsWorld3D(CollisionObjectContext* context, CollisionWorld* world)
    {
        // Covers only the components in the update list. The hook is tested in the loop condition,
        // so without one the list isn't walked at all.
        for (uint32_t i = 0; g_ObjectDeletedHook && i < world->m_Components.Size(); ++i)
        {
            if (world->m_Components[i]->m_Object3D)
                g_ObjectDeletedHook(qePhysics::GetBulletObject3D(world->m_Components[i]->m_Object3D));
        }
        if (g_WorldDeletedHook)
            g_WorldDeletedHook(qePhysics::GetDynamicsWorld3D(world->m_World3D));
        qePhysics::DeleteWorld3D(context->m_Context3D, world->m_World3D);
        world->m_World3D = 0;
    }

    static CollisionComponent* NewComponent3D()
    {
        // The empty parentheses zero the record, so the object pointer, the flags and the shape
        // table start out null. Without them the null tests in DeletePhysicsObject3D would read
        // garbage.
        CollisionComponent3D* component = new CollisionComponent3D();
        return &component->m_BaseComponent;
    }

    static void DestroyComponent3D(CollisionObjectContext*, CollisionWorld* world, CollisionComponent* component)
    {
        DeletePhysicsObject3D(world, component);
        // Deletes through the type that NewComponent3D allocated; deleting the common part's
        // pointer would be undefined behaviour. The physics object has to go first, since its
        // deletion still uses the record.
        delete Of(component);
    }

    // A component without a physics object is passed over silently, and its hook isn't called.
    static void SetEnabled3D(CollisionWorld* world, CollisionComponent* component, bool enabled)
    {
        if (!component->m_Object3D)
            return;
        qePhysics::SetEnabled3D(world->m_World3D, component->m_Object3D, enabled);
        // The hook follows the change, so its receiver finds the object already in the new state.
        if (g_ObjectEnabledHook)
            g_ObjectEnabledHook(qePhysics::GetDynamicsWorld3D(world->m_World3D), qePhysics::GetBulletObject3D(component->m_Object3D),
                                enabled);
    }

    // The new object starts as the old one was; the component's flags stay.
    static bool Reload3D(CollisionObjectContext* context, CollisionWorld* world, CollisionComponent* component)
    {
        // Read before the creation, which deletes the old object. The object starts enabled only
        // if the component is in the update list and its old object was enabled; a component that
        // has no object yet starts disabled.
        bool enabled = IsAddedToUpdate(component) && component->m_Object3D && qePhysics::IsEnabled3D(component->m_Object3D);
        return CreatePhysicsObject3D(context, world, component, enabled);
    }

    // The stepping flag lets the scripts' interface refuse changes from
    // callbacks that run inside the step; it is clear again for the hook.
    static void StepPhysicsWorld3D(CollisionObjectContext*, CollisionWorld* world, const qePhysics::StepCallbacks& step)
    {
        world->m_Stepping = 1;
        // The collision and contact-point callbacks are taken out when no component in the update
        // list has the matching event flag. If, say, one component of fifty asks for contact
        // points and none for collisions, only the contact-point callback stays.
        qePhysics::StepWorld3D(world->m_World3D, TrimReportCallbacks(world, step));
        world->m_Stepping = 0;
        // Runs after every step, with the flag already clear, so a hook that asks
        // IsBullet3DWorldStepping gets false and may change the world.
        if (g_PostStepHook)
            g_PostStepHook(qePhysics::GetDynamicsWorld3D(world->m_World3D));
    }

    static void SetDrawDebug3D(CollisionWorld* world, bool enabled)
    {
        qePhysics::SetDrawDebug3D(world->m_World3D, enabled);
    }

    static qeMessage::HSocket GetSocket3D(CollisionObjectContext* context)
    {
        return qePhysics::GetSocket3D(context->m_Context3D);
    }

    // Only hands the request to the physics world; the result comes later through the step's
    // ray-cast callback. CastRayImmediate3D is the variant that answers within the call.
    static bool RequestRayCast3D(CollisionWorld* world, const qePhysics::RayCastRequest& request)
    {
        return qePhysics::RequestRayCast3D(world->m_World3D, request);
    }

    // Without a physics object the force is dropped silently.
    static void ApplyForce3D(CollisionObjectContext* context, CollisionComponent* component, const qeVMath::Vector3& force,
                             const qeVMath::Vector3& position)
    {
        if (component->m_Object3D)
            qePhysics::ApplyForce3D(context->m_Context3D, component->m_Object3D, force, position);
    }

    static void GetVelocity3D(CollisionObjectContext* context, CollisionComponent* component, qeVMath::Vector3* linear,
                              qeVMath::Vector3* angular)
    {
        *linear = qePhysics::GetLinearVelocity3D(context->m_Context3D, component->m_Object3D);
        *angular = qePhysics::GetAngularVelocity3D(context->m_Context3D, component->m_Object3D);
    }

    // Tile grids exist only on the 2D world.
    static Result OnMessage3D(CollisionObjectContext*, CollisionWorld*, CollisionComponent*, const qeMessage::Message* message)
    {
        // Messages are told apart by the name hash of their descriptors. The two grid messages are
        // refused with an error, while other messages get RESULT_OK, which the common part takes
        // as ignored.
        if (message->m_Id == qeGameSystemYDF::SetGridShapeHull::m_YDFDescriptor->m_NameHash)
        {
            qeLogError("Grid shape hulls can only be set for 2D physics.");
            return RESULT_UNKNOWN_ERROR;
        }
        if (message->m_Id == qeGameSystemYDF::EnableGridShapeLayer::m_YDFDescriptor->m_NameHash)
        {
            qeLogError("Grid shape layers can only be enabled for 2D physics.");
            return RESULT_UNKNOWN_ERROR;
        }
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ properties

    // "bullet" has no meaning on the 3D world: every get and set warns.
    static bool IsUnsupportedProperty(uint64_t id)
    {
        // Other ids pass without a log line, so both property functions can call this first for
        // whatever they are asked.
        if (id != PROP_BULLET)
            return false;
        qeLogWarning("'bullet' property not supported in 3d physics mode");
        return true;
    }

    static PropertyResult GetProperty3D(CollisionObjectContext* context, CollisionWorld*, CollisionComponent* component, uint64_t id,
                                        PropertyValue* out_value)
    {
        qePhysics::HCollisionObject3D object = component->m_Object3D;
        // The "bullet" test stands first so that its warning appears even for a component without
        // a physics object. Either case answers not found, and out_value is left alone.
        if (IsUnsupportedProperty(id) || !object)
            return PROPERTY_RESULT_NOT_FOUND;
        // A reference into the caller's result: each matching branch writes straight into it, and
        // the not-found branch leaves it untouched.
        PropertyVariant& value = out_value->m_Variant;
        if (id == PROP_LINEAR_VELOCITY)
            value = PropertyVariant::FromVector3(qePhysics::GetLinearVelocity3D(context->m_Context3D, object));
        else if (id == PROP_ANGULAR_VELOCITY)
            value = PropertyVariant::FromVector3(qePhysics::GetAngularVelocity3D(context->m_Context3D, object));
        else if (id == PROP_LINEAR_DAMPING)
            value = PropertyVariant::FromNumber(qePhysics::GetLinearDamping3D(object));
        else if (id == PROP_ANGULAR_DAMPING)
            value = PropertyVariant::FromNumber(qePhysics::GetAngularDamping3D(object));
        else if (id == PROP_MASS)
            value = PropertyVariant::FromNumber(qePhysics::GetMass3D(object));
        else
            return PROPERTY_RESULT_NOT_FOUND;
        return PROPERTY_RESULT_OK;
    }

    static PropertyResult SetProperty3D(CollisionObjectContext* context, CollisionWorld*, CollisionComponent* component, uint64_t id,
                                        const PropertyVariant& value)
    {
        qePhysics::HCollisionObject3D object = component->m_Object3D;
        if (IsUnsupportedProperty(id) || !object)
            return PROPERTY_RESULT_NOT_FOUND;
        // The id decides the expected type before the value is looked at. A write to mass is
        // therefore answered read-only whatever its type, and an unknown id not found rather than
        // a type mismatch.
        PropertyType type;
        if (id == PROP_LINEAR_VELOCITY || id == PROP_ANGULAR_VELOCITY)
            type = PROPERTY_TYPE_VECTOR3;
        else if (id == PROP_LINEAR_DAMPING || id == PROP_ANGULAR_DAMPING)
            type = PROPERTY_TYPE_NUMBER;
        else if (id == PROP_MASS)
            return PROPERTY_RESULT_READ_ONLY;
        else
            return PROPERTY_RESULT_NOT_FOUND;
        if (value.m_Type != type)
            return PROPERTY_RESULT_TYPE_MISMATCH;
        // Follows the type check, as it applies to numbers and vectors. Damping is cast to float
        // below, so a number such as 1e300, finite as a double but too large for a float, is
        // refused here.
        if (!IsFinitePhysicsValue(value))
            return PROPERTY_RESULT_UNSUPPORTED_VALUE;
        // The checks above let through only four ids, so the final else can only be angular
        // damping. A new writable property needs its own branch here as well as a type above.
        if (id == PROP_LINEAR_VELOCITY)
            qePhysics::SetLinearVelocity3D(context->m_Context3D, object, value.GetVector3());
        else if (id == PROP_ANGULAR_VELOCITY)
            qePhysics::SetAngularVelocity3D(context->m_Context3D, object, value.GetVector3());
        else if (id == PROP_LINEAR_DAMPING)
            qePhysics::SetLinearDamping3D(object, (float)value.m_Number);
        else
            qePhysics::SetAngularDamping3D(object, (float)value.m_Number);
        return PROPERTY_RESULT_OK;
    }

    // ------------------------------------------------------------------ operations table

    static bool IsComponentEnabled3D(CollisionWorld*, CollisionComponent* component)
    {
        // A component without a physics object counts as disabled.
        return component->m_Object3D && qePhysics::IsEnabled3D(component->m_Object3D);
    }

    static void WakeComponent3D(CollisionWorld*, CollisionComponent* component)
    {
        qePhysics::Wakeup3D(component->m_Object3D);
    }

    // Casts during the call and leaves the hits in the caller's array.
    static void CastRayImmediate3D(CollisionWorld* world, const qePhysics::RayCastRequest& request,
                                   qeArray<qePhysics::RayCastResult>& results)
    {
        qePhysics::RayCast3D(world->m_World3D, request, results);
    }

    static void SetWorldGravity3D(CollisionWorld* world, const qeVMath::Vector3& gravity)
    {
        qePhysics::SetGravity3D(world->m_World3D, gravity);
    }

    static qeVMath::Vector3 GetWorldGravity3D(CollisionWorld* world)
    {
        return qePhysics::GetGravity3D(world->m_World3D);
    }

    // The object holds group bits, not names; the world's group list turns the lowest set bit back
    // into a name hash, or gives 0 when no bit is set.
    static uint64_t GetComponentGroup3D(CollisionWorld* world, CollisionComponent* component)
    {
        return GroupHashFromBits(world, qePhysics::GetGroup3D(component->m_Object3D));
    }

    static bool SetComponentGroup3D(CollisionWorld* world, CollisionComponent* component, uint64_t group_hash)
    {
        // The last argument makes the lookup read-only, so an unknown name fails instead of taking
        // one of the world's 16 group slots. The name stored at m_Groups[2], for example, answers
        // bit 1 << 2 = 4.
        uint16_t bit = LookUpGroupBit(world, group_hash, true);
        if (!bit)
            return false;
        qePhysics::SetGroup3D(world->m_World3D, component->m_Object3D, bit);
        return true;
    }

    static bool GetComponentMaskBit3D(CollisionWorld* world, CollisionComponent* component, uint64_t group_hash, bool* out_in_mask)
    {
        // An unknown group gives false and leaves out_in_mask unwritten, so the caller can tell it
        // from a known group that isn't in the mask.
        uint16_t bit = LookUpGroupBit(world, group_hash, true);
        if (!bit)
            return false;
        *out_in_mask = qePhysics::GetMaskBit3D(component->m_Object3D, bit);
        return true;
    }

    static bool SetComponentMaskBit3D(CollisionWorld* world, CollisionComponent* component, uint64_t group_hash, bool in_mask)
    {
        uint16_t bit = LookUpGroupBit(world, group_hash, true);
        if (!bit)
            return false;
        // Changes one bit of the live object's mask and leaves the others. The component's m_Mask
        // isn't updated: it keeps the bits the object was made with.
        qePhysics::SetMaskBit3D(world->m_World3D, component->m_Object3D, bit, in_mask);
        return true;
    }

    // Sizes come as the shape queries give them, in physics units. Hulls
    // and meshes answer only their type.
    static bool ReadComponentShape3D(CollisionWorld*, CollisionComponent* component, uint32_t index, ShapeInfo* out_shape)
    {
        // The index is tested before it is used on the resource's arrays and on the shape table.
        if (!IsShapeIndex(component, index) || !component->m_Object3D)
            return false;
        // The type comes from the resource even for a replaced child, which holds because
        // WriteComponentShape3D refuses a shape of another type.
        uint32_t type = component->m_Resource->m_ShapeTypes[index];
        // Once a table exists it is the record of the current children; until then the object is
        // asked directly.
        qePhysics::HCollisionShape3D shape = Of(component)->m_ShapeTable ? Of(component)->m_ShapeTable[index]
                                                                         : qePhysics::GetChildShape3D(component->m_Object3D, index);
        if (!shape)
            return false;
        if (type == qeGameSystemYDF::SHAPE_TYPE_SPHERE)
        {
            // The shape keeps a radius while ShapeInfo carries a diameter: a radius of 1.5 is
            // answered as 3. The other two dimensions stay as the caller left them.
            out_shape->m_Dimensions[0] = 2.0f * qePhysics::GetSphereRadius3D(shape);
        }
        else if (type == qeGameSystemYDF::SHAPE_TYPE_BOX)
        {
            // Half extents of (1, 2, 0.5) are answered as width 2, height 4 and depth 1.
            qeVMath::Vector3 half = qePhysics::GetBoxHalfExtents3D(shape);
            out_shape->m_Dimensions[0] = 2.0f * half.x;
            out_shape->m_Dimensions[1] = 2.0f * half.y;
            out_shape->m_Dimensions[2] = 2.0f * half.z;
        }
        else if (type == qeGameSystemYDF::SHAPE_TYPE_CAPSULE)
        {
            float radius = 0.0f, half_height = 0.0f;
            qePhysics::GetCapsuleSize3D(shape, &radius, &half_height);
            out_shape->m_Dimensions[0] = 2.0f * radius;
            out_shape->m_Dimensions[1] = 2.0f * half_height;
        }
        else if (type != qeGameSystemYDF::SHAPE_TYPE_HULL && type != qeGameSystemYDF::SHAPE_TYPE_TRIANGLE_MESH)
        {
            // Other types are refused before m_Type is written, so a failed read leaves out_shape
            // unchanged.
            return false;
        }
        out_shape->m_Type = type;
        return true;
    }

    // A sphere changes in place, on a copy of its own when the object
    // shared it with others; a box or a capsule gets a new shape.
    static bool WriteComponentShape3D(CollisionWorld* world, CollisionComponent* component, uint32_t index, const ShapeInfo* shape_info)
    {
        // The kind of a shape is fixed by the resource: a box can change its size but can't become
        // a sphere, because reads choose their size query by the resource's type.
        if (!IsShapeIndex(component, index) || !component->m_Object3D || shape_info->m_Type != component->m_Resource->m_ShapeTypes[index])
            return false;
        const float* d = shape_info->m_Dimensions;
        qePhysics::HContext3D context = qePhysics::GetContext3D(world->m_World3D);
        switch (shape_info->m_Type)
        {
        case qeGameSystemYDF::SHAPE_TYPE_SPHERE:
        {
            qePhysics::HCollisionShape3D child = 0;
            // Must come before the radius is set: shapes made from a resource can be shared, and
            // resizing a shared one would change the other objects too.
            if (!qePhysics::GetUniqueChildShape3D(component->m_Object3D, index, &child) || !child)
                return false;
            // The child may now be a fresh copy, so an existing table has to point at it, or later
            // reads would answer the size of the shared shape.
            if (Of(component)->m_ShapeTable)
                Of(component)->m_ShapeTable[index] = child;
            // Diameter to radius, the reverse of the read: a dimension of 3 sets 1.5. The refresh
            // comes after it, so that it works with the new size.
            qePhysics::SetSphereRadius3D(child, d[0] * 0.5f);
            qePhysics::RefreshCollisionObject3D(world->m_World3D, component->m_Object3D);
            return true;
        }
        case qeGameSystemYDF::SHAPE_TYPE_BOX:
        {
            // Width, height and depth are halved to half extents, so (2, 4, 1) makes a box of (1,
            // 2, 0.5).
            qePhysics::HCollisionShape3D box = qePhysics::NewBoxShape3D(context, qeVMath::Vector3(d[0] * 0.5f, d[1] * 0.5f, d[2] * 0.5f));
            // If the replacement fails, ReplaceComponentShape3D has already deleted the box, so
            // there is nothing to clean up here.
            return box && ReplaceComponentShape3D(world, component, box, index);
        }
        case qeGameSystemYDF::SHAPE_TYPE_CAPSULE:
        {
            // Only the diameter is halved; the height goes in whole, whereas the read gets a half
            // height and doubles it. Dimensions (1, 2) make a capsule with radius 0.5 and height
            // 2.
            qePhysics::HCollisionShape3D capsule = qePhysics::NewCapsuleShape3D(context, d[0] * 0.5f, d[1]);
            return capsule && ReplaceComponentShape3D(world, component, capsule, index);
        }
        // Hulls and triangle meshes end here: they can be read for their type but not written.
        default:
            return false;
        }
    }

    static uint32_t GetPhysicsEngineType3D(CollisionWorld*)
    {
        return PHYSICS_TYPE_3D;
    }

    // Flips, mass updates and joints are the 2D world's: their slots stay
    // empty and the dispatchers answer for them.
    static const CollisionWorldOps* GetOps3D()
    {
        // Filled by position, so the order must follow CollisionWorldOps exactly. The size
        // assertion there catches a changed slot count, but a misplaced 0 fits any slot and would
        // still compile. Slot 0 has no fallback and must not be empty.
        static const CollisionWorldOps ops = {
            IsComponentEnabled3D,   //  0
            WakeComponent3D,        //  1
            CastRayImmediate3D,     //  2
            SetWorldGravity3D,      //  3
            GetWorldGravity3D,      //  4
            0,                      //  5
            0,                      //  6
            GetComponentGroup3D,    //  7
            SetComponentGroup3D,    //  8
            GetComponentMaskBit3D,  //  9
            SetComponentMaskBit3D,  // 10
            0,                      // 11
            FindResourceShape,      // 12
            ReadComponentShape3D,   // 13
            WriteComponentShape3D,  // 14
            GetPhysicsEngineType3D, // 15
            0, 0, 0, 0, 0, 0, 0,    // 16-22
        };
        return &ops;
    }

    const CollisionBackEnd* GetCollisionBackEnd3D()
    {
        // Also filled by position, in the order of CollisionBackEnd's members. Being static it
        // lasts for the whole program, so each world can keep a plain pointer to it.
        static const CollisionBackEnd back_end = {
            PHYSICS_TYPE_3D,
            "StepWorld3D",
            "rmtp_CollisionObjectBullet3D",
            GetOps3D,
            NewPhysicsWorld3D,
            DeletePhysicsWorld3D,
            NewComponent3D,
            CreatePhysicsObject3D,
            DestroyComponent3D,
            SetEnabled3D,
            Reload3D,
            0,   // no tile maps to refresh
            StepPhysicsWorld3D,
            SetDrawDebug3D,
            GetSocket3D,
            RequestRayCast3D,
            ApplyForce3D,
            GetVelocity3D,
            OnMessage3D,
            GetProperty3D,
            SetProperty3D,
        };
        return &back_end;
    }
}
