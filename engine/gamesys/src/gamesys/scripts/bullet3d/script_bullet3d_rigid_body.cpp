// "bullet3d.rigid_body": the dynamics of collision-object handles whose
// object is a rigid body. Lengths cross the border scaled by s, torques and
// inertia by s squared; mass changes are the only calls refused while the
// body's world steps, since Bullet reads mass and inertia during the step.
#include "script_bullet3d.h"

#include <math.h>

#include <qesdk/gamesys/physics_component.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/hash.h>

namespace qeGameSystem
{
    static const char* const MASS_MESSAGE = "mass must be finite, greater than zero, and have a finite native inverse.";
    static const char* const INERTIA_MESSAGE =
        "local_inertia components must be finite, non-negative, and have finite native inverses when nonzero.";

    // Finds a collection's physics world through the index of its collision-object component type.
    // A null collection, or one without that type, gives null, and callers must test for it:
    // RbGetWorld turns it into nil, CheckBullet3DMassChangeAllowed into an error.
    CollisionWorld* GetBullet3DCollectionWorld(qeGameObject::HCollection collection)
    {
        if (!collection)
            return 0;
        // The index stays signed until the test below, because a negative value means the type was
        // not found; cast too early, -1 would become 4294967295 and be used as a real index.
        int32_t type_index = qeGameObject::FindComponentTypeIndex(collection, qeHashString64("collisionobjectc"));
        return type_index < 0 ? 0 : (CollisionWorld*)qeGameObject::GetCollectionWorld(collection, (uint32_t)type_index);
    }

    // Resolves the handle and narrows it with upcast, which answers null for ghosts and other
    // non-rigid objects. luaL_error does not return, so callers use the result without a null
    // test.
    btRigidBody* CheckBullet3DRigidBody(lua_State* L, int index)
    {
        btRigidBody* body = btRigidBody::upcast(CheckBullet3DCollisionObject(L, index));
        if (!body)
            luaL_error(L, "Expected a Bullet rigid body; the collision object is a ghost trigger or another non-rigid object.");
        return body;
    }

    // Adds to CheckBullet3DRigidBody the rule that the body may be neither static nor kinematic.
    // Bullet's setMassProps clears the static flag when it gets a non-zero mass, so without this
    // test a mass change could turn a static body into a moving one.
    btRigidBody* CheckBullet3DDynamicRigidBody(lua_State* L, int index)
    {
        btRigidBody* body = CheckBullet3DRigidBody(L, index);
        if (body->getCollisionFlags() & (btCollisionObject::CF_STATIC_OBJECT | btCollisionObject::CF_KINEMATIC_OBJECT))
            luaL_error(L, "Mass properties can only be changed on a dynamic rigid body.");
        return body;
    }

    float CheckBullet3DMass(lua_State* L, int index)
    {
        float mass = CheckBullet3DScalar(L, index, 1.0f, "mass");
        // The negated comparison also rejects NaN. The inverse is tested because Bullet stores
        // 1/mass: 1e-39 is greater than zero, but its inverse, 1e39, is beyond the float maximum
        // of about 3.4e38 and becomes infinity.
        if (!(mass > 0.0f) || !isfinite(1.0f / mass))
            luaL_error(L, "%s", MASS_MESSAGE);
        return mass;
    }

    // Zero passes although it has no inverse: Bullet gives an axis with zero inertia a zero
    // inverse, which means torque cannot turn the body about it.
    static bool HasFiniteInverse(float value)
    {
        return value == 0.0f || isfinite(1.0f / value);
    }

    // Expects values already in Bullet units, so it serves both the inertia computed from a shape
    // in RbSetMass and the one a script passes to RbSetMassProperties.
    void CheckBullet3DLocalInertia(lua_State* L, const btVector3& inertia)
    {
        for (int i = 0; i < 3; ++i)
        {
            float value = inertia[i];
            if (!isfinite(value) || value < 0.0f || !HasFiniteInverse(value))
                luaL_error(L, "%s", INERTIA_MESSAGE);
        }
    }

    // Reads a diagonal inertia in game units and returns it in Bullet units. With a physics scale
    // of 0.1 the factor is 0.01, so a component of 5 becomes 0.05.
    btVector3 CheckBullet3DLocalInertiaArgument(lua_State* L, int index)
    {
        // Read with scale 1 so that the script's own value is still at hand for the comparison
        // with the scaled one below.
        btVector3 given = CheckBullet3DVector3(L, index, 1.0f, "local_inertia");
        float factor = GetBullet3DPhysicsScale() * GetBullet3DPhysicsScale();
        btVector3 inertia = given * factor;
        // A tiny inertia must not vanish under a small scale: that would
        // silently lock the axis.
        for (int i = 0; i < 3; ++i)
        {
            // With a scale of 0.001 the factor is 1e-6, so 1e-40 would become 1e-46, below the
            // smallest float, and round to zero. A zero given by the script is let through.
            if (given[i] != 0.0f && inertia[i] == 0.0f)
                luaL_error(L, "%s", INERTIA_MESSAGE);
        }
        CheckBullet3DLocalInertia(L, inertia);
        return inertia;
    }

    // Raises unless the body has an owning collection whose world exists and is not stepping. Both
    // mass setters call it before ApplyBullet3DMassProperties, which has no such check of its own.
    void CheckBullet3DMassChangeAllowed(lua_State* L, int index)
    {
        qeGameObject::HCollection collection = GetBullet3DCollisionObjectCollection(L, index);
        if (!collection)
            luaL_error(L, "The bullet3d rigid body is not owned by a Morvel collection.");
        CollisionWorld* world = GetBullet3DCollectionWorld(collection);
        if (!world)
            luaL_error(L, "The bullet3d rigid body's world no longer exists.");
        if (IsBullet3DWorldStepping(world))
            luaL_error(L, "Cannot change mass properties while the bullet3d world is stepping.");
    }

    // Shared last step of both mass setters. It validates nothing: mass and inertia must be in
    // Bullet units and already checked, as a zero mass would make Bullet mark the body static.
    void ApplyBullet3DMassProperties(btRigidBody* body, float mass, const btVector3& inertia)
    {
        body->setMassProps(mass, inertia);
        // setMassProps stores only the inverse inertia along the body's own axes; the world-space
        // tensor the solver uses has to be rebuilt from it and the current rotation.
        body->updateInertiaTensor();
        // Wakes the body so that a sleeping one responds with its new mass. The true argument
        // forces activation whatever the collision flags are.
        body->activate(true);
    }

    // ------------------------------------------------------------ Lua functions

    static float Inverse() { return GetBullet3DInversePhysicsScale(); }
    // Values read from Lua are multiplied by Scale() and values pushed to Lua by Inverse(); torque
    // and inertia use the factor twice.
    static float Scale() { return GetBullet3DPhysicsScale(); }

    // Uses the To form and tests for null, so an object that is missing or not a rigid body gives
    // false where CheckBullet3DRigidBody would raise an error.
    static int RbIsValid(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btCollisionObject* object = ToBullet3DCollisionObject(L, 1);
        lua_pushboolean(L, object && btRigidBody::upcast(object) != 0);
        QE_BULLET3D_RETURN(1);
    }

    static int RbGetWorld(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        // Called for its error alone: it makes sure that argument 1 is a rigid body before its
        // collection is looked up.
        CheckBullet3DRigidBody(L, 1);
        CollisionWorld* world = GetBullet3DCollectionWorld(GetBullet3DCollisionObjectCollection(L, 1));
        if (!world)
            lua_pushnil(L);
        else
            PushBullet3DWorld(L, GetBullet3DDynamicsWorld(world), world);
        QE_BULLET3D_RETURN(1);
    }

    static int RbGetMass(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        float inverse = CheckBullet3DRigidBody(L, 1)->getInvMass();
        // Bullet keeps only the inverse, and static bodies have an inverse of zero. They report
        // mass 0 instead of dividing by zero; an inverse of 0.25 gives 4.
        lua_pushnumber(L, inverse == 0.0f ? 0.0f : 1.0f / inverse);
        QE_BULLET3D_RETURN(1);
    }

    static int RbGetInverseMass(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushnumber(L, CheckBullet3DRigidBody(L, 1)->getInvMass());
        QE_BULLET3D_RETURN(1);
    }

    // Sets the mass and derives a matching inertia from the collision shape. All checks, including
    // the one on the computed inertia, come before ApplyBullet3DMassProperties, so an error leaves
    // the body as it was.
    static int RbSetMass(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DDynamicRigidBody(L, 1);
        float mass = CheckBullet3DMass(L, 2);
        CheckBullet3DMassChangeAllowed(L, 1);
        btVector3 inertia(0.0f, 0.0f, 0.0f);
        // The shape is already in Bullet units, so the result needs no scaling. A sphere of radius
        // 0.5 and mass 2 gives 0.4 * 2 * 0.25 = 0.2 on each axis.
        body->getCollisionShape()->calculateLocalInertia(mass, inertia);
        // A valid mass can still give an inertia with no finite inverse when the shape is very
        // small, so the result is checked as well.
        CheckBullet3DLocalInertia(L, inertia);
        ApplyBullet3DMassProperties(body, mass, inertia);
        QE_BULLET3D_RETURN(0);
    }

    static int RbGetLocalInertia(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        const btVector3& diagonal = CheckBullet3DRigidBody(L, 1)->getInvInertiaDiagLocal();
        btVector3 inertia;
        for (int i = 0; i < 3; ++i)
            inertia[i] = diagonal[i] == 0.0f ? 0.0f : 1.0f / diagonal[i];
        PushBullet3DVector3(L, inertia, Inverse() * Inverse());
        QE_BULLET3D_RETURN(1);
    }

    // Unlike RbSetMass, it takes the inertia from the script instead of the shape. Both arguments
    // are parsed before the stepping check, and nothing changes until the last call.
    static int RbSetMassProperties(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DDynamicRigidBody(L, 1);
        float mass = CheckBullet3DMass(L, 2);
        btVector3 inertia = CheckBullet3DLocalInertiaArgument(L, 3);
        CheckBullet3DMassChangeAllowed(L, 1);
        ApplyBullet3DMassProperties(body, mass, inertia);
        QE_BULLET3D_RETURN(0);
    }

    static int RbGetLinearVelocity(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        PushBullet3DVector3(L, CheckBullet3DRigidBody(L, 1)->getLinearVelocity(), Inverse());
        QE_BULLET3D_RETURN(1);
    }

    static int RbSetLinearVelocity(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        body->setLinearVelocity(CheckBullet3DVector3(L, 2, Scale(), "velocity"));
        // A sleeping body would not move with its new velocity, so it is woken. With false, Bullet
        // leaves static and kinematic bodies alone; the other setters and apply functions below
        // use the same call for the same reason.
        body->activate(false);
        QE_BULLET3D_RETURN(0);
    }

    static int RbGetAngularVelocity(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        // Angular velocity is in radians per second and holds no length, so it passes with factor
        // 1 in both directions.
        PushBullet3DVector3(L, CheckBullet3DRigidBody(L, 1)->getAngularVelocity(), 1.0f);
        QE_BULLET3D_RETURN(1);
    }

    static int RbSetAngularVelocity(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        body->setAngularVelocity(CheckBullet3DVector3(L, 2, 1.0f, "velocity"));
        body->activate(false);
        QE_BULLET3D_RETURN(0);
    }

    static int RbGetDamping(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        lua_pushnumber(L, body->getLinearDamping());
        lua_pushnumber(L, body->getAngularDamping());
        QE_BULLET3D_RETURN(2);
    }

    // Both values are read and range-checked before the body is touched, so a bad angular value
    // does not leave the linear one changed. Damping is a fraction from 0 to 1 and has no unit to
    // convert.
    static int RbSetDamping(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        float linear = CheckBullet3DScalarInRange(L, 2, 1.0f, "linear", 0.0f, 1.0f);
        float angular = CheckBullet3DScalarInRange(L, 3, 1.0f, "angular", 0.0f, 1.0f);
        body->setDamping(linear, angular);
        QE_BULLET3D_RETURN(0);
    }

    static int RbGetLinearDamping(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushnumber(L, CheckBullet3DRigidBody(L, 1)->getLinearDamping());
        QE_BULLET3D_RETURN(1);
    }

    static int RbSetLinearDamping(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        // Bullet sets both dampings in one call, so the current angular value is passed back
        // unchanged. RbSetAngularDamping does the same with the linear one.
        body->setDamping(CheckBullet3DScalarInRange(L, 2, 1.0f, "damping", 0.0f, 1.0f), body->getAngularDamping());
        QE_BULLET3D_RETURN(0);
    }

    static int RbGetAngularDamping(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushnumber(L, CheckBullet3DRigidBody(L, 1)->getAngularDamping());
        QE_BULLET3D_RETURN(1);
    }

    static int RbSetAngularDamping(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        body->setDamping(body->getLinearDamping(), CheckBullet3DScalarInRange(L, 2, 1.0f, "damping", 0.0f, 1.0f));
        QE_BULLET3D_RETURN(0);
    }

    static int RbGetLinearFactor(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        PushBullet3DVector3(L, CheckBullet3DRigidBody(L, 1)->getLinearFactor(), 1.0f);
        QE_BULLET3D_RETURN(1);
    }

    // The factor multiplies linear motion per world axis: (1, 0, 1) stops forces and impulses from
    // moving the body along y. It is a plain multiplier, so no physics scale applies.
    static int RbSetLinearFactor(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        body->setLinearFactor(CheckBullet3DVector3(L, 2, 1.0f, "factor"));
        body->activate(false);
        QE_BULLET3D_RETURN(0);
    }

    static int RbGetAngularFactor(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        PushBullet3DVector3(L, CheckBullet3DRigidBody(L, 1)->getAngularFactor(), 1.0f);
        QE_BULLET3D_RETURN(1);
    }

    static int RbSetAngularFactor(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        // Works like the linear factor but on rotation: (0, 0, 1) lets torque turn the body about
        // the z axis alone.
        body->setAngularFactor(CheckBullet3DVector3(L, 2, 1.0f, "factor"));
        body->activate(false);
        QE_BULLET3D_RETURN(0);
    }

    static int RbGetGravity(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        PushBullet3DVector3(L, CheckBullet3DRigidBody(L, 1)->getGravity(), Inverse());
        QE_BULLET3D_RETURN(1);
    }

    // Gravity is an acceleration, so it scales as a length. Setting gravity on the whole Bullet
    // world overwrites the value of active bodies unless BT_DISABLE_WORLD_GRAVITY is set on them.
    static int RbSetGravity(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        body->setGravity(CheckBullet3DVector3(L, 2, Scale(), "gravity"));
        body->activate(false);
        QE_BULLET3D_RETURN(0);
    }

    static int RbGetFlags(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushinteger(L, CheckBullet3DRigidBody(L, 1)->getFlags());
        QE_BULLET3D_RETURN(1);
    }

    static int RbSetFlags(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        // Replaces the whole flag word rather than adding to it. To add one flag, a script must
        // combine it with the result of get_flags first.
        body->setFlags((int)luaL_checkinteger(L, 2));
        QE_BULLET3D_RETURN(0);
    }

    static int RbHasFlag(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        int flag = (int)luaL_checkinteger(L, 2);
        // Compares with the full mask, so a combined value is true only when each of its bits is
        // set, and 0 is true for any body.
        lua_pushboolean(L, (body->getFlags() & flag) == flag);
        QE_BULLET3D_RETURN(1);
    }

    static int RbGetLinearSleepingThreshold(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushnumber(L, CheckBullet3DRigidBody(L, 1)->getLinearSleepingThreshold() * Inverse());
        QE_BULLET3D_RETURN(1);
    }

    static int RbGetAngularSleepingThreshold(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        lua_pushnumber(L, CheckBullet3DRigidBody(L, 1)->getAngularSleepingThreshold());
        QE_BULLET3D_RETURN(1);
    }

    // Bullet lets a body fall asleep when it stays below both speeds. The linear one is a length
    // per second and is scaled; the angular one is not.
    static int RbSetSleepingThresholds(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        float linear = CheckBullet3DNonNegativeScalar(L, 2, Scale(), "linear");
        float angular = CheckBullet3DNonNegativeScalar(L, 3, 1.0f, "angular");
        body->setSleepingThresholds(linear, angular);
        QE_BULLET3D_RETURN(0);
    }

    static int RbGetTotalForce(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        // The force gathered since Bullet last cleared it, with the linear factor already applied,
        // so it can be smaller than the sum a script passed in.
        PushBullet3DVector3(L, CheckBullet3DRigidBody(L, 1)->getTotalForce(), Inverse());
        QE_BULLET3D_RETURN(1);
    }

    static int RbGetTotalTorque(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        PushBullet3DVector3(L, CheckBullet3DRigidBody(L, 1)->getTotalTorque(), Inverse() * Inverse());
        QE_BULLET3D_RETURN(1);
    }

    static int RbGetCenterOfMassPosition(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        PushBullet3DVector3(L, CheckBullet3DRigidBody(L, 1)->getCenterOfMassPosition(), Inverse());
        QE_BULLET3D_RETURN(1);
    }

    // The world point as an offset from the centre of mass, in Bullet units.
    static btVector3 RelativeToCenter(lua_State* L, btRigidBody* body, int index, const char* name)
    {
        // With a scale of 0.1, a world point at x = 30 is 3 in Bullet units; with the centre of
        // mass at 1, the offset is 2. The offset keeps the world's axes and is not rotated into
        // the body's.
        btVector3 relative = CheckBullet3DVector3(L, index, Scale(), name) - body->getCenterOfMassPosition();
        // Two finite floats can still overflow when subtracted, such as 3e38 and -3e38, so the
        // difference is checked before it reaches Bullet.
        CheckBullet3DFiniteVector3(L, relative, "relative position");
        return relative;
    }

    static int RbApplyCentralForce(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        body->applyCentralForce(CheckBullet3DVector3(L, 2, Scale(), "force"));
        body->activate(false);
        QE_BULLET3D_RETURN(0);
    }

    // Takes a world position and turns it into the offset that Bullet's applyForce expects.
    // RbApplyForceAtRelativePosition takes that offset directly, and the two impulse functions
    // below are split in the same way.
    static int RbApplyForce(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        btVector3 force = CheckBullet3DVector3(L, 2, Scale(), "force");
        body->applyForce(force, RelativeToCenter(L, body, 3, "world_position"));
        body->activate(false);
        QE_BULLET3D_RETURN(0);
    }

    static int RbApplyForceAtRelativePosition(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        btVector3 force = CheckBullet3DVector3(L, 2, Scale(), "force");
        body->applyForce(force, CheckBullet3DVector3(L, 3, Scale(), "relative_position"));
        body->activate(false);
        QE_BULLET3D_RETURN(0);
    }

    static int RbApplyTorque(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        body->applyTorque(CheckBullet3DVector3(L, 2, Scale() * Scale(), "torque"));
        body->activate(false);
        QE_BULLET3D_RETURN(0);
    }

    // An impulse changes the velocity at once, by impulse times inverse mass, while a force is
    // gathered and takes effect over the next step.
    static int RbApplyCentralImpulse(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        body->applyCentralImpulse(CheckBullet3DVector3(L, 2, Scale(), "impulse"));
        body->activate(false);
        QE_BULLET3D_RETURN(0);
    }

    static int RbApplyLinearImpulse(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        btVector3 impulse = CheckBullet3DVector3(L, 2, Scale(), "impulse");
        body->applyImpulse(impulse, RelativeToCenter(L, body, 3, "world_position"));
        body->activate(false);
        QE_BULLET3D_RETURN(0);
    }

    static int RbApplyImpulse(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        btVector3 impulse = CheckBullet3DVector3(L, 2, Scale(), "impulse");
        body->applyImpulse(impulse, CheckBullet3DVector3(L, 3, Scale(), "relative_position"));
        body->activate(false);
        QE_BULLET3D_RETURN(0);
    }

    static int RbApplyTorqueImpulse(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        body->applyTorqueImpulse(CheckBullet3DVector3(L, 2, Scale() * Scale(), "impulse"));
        body->activate(false);
        QE_BULLET3D_RETURN(0);
    }

    static int RbClearForces(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        CheckBullet3DRigidBody(L, 1)->clearForces();
        QE_BULLET3D_RETURN(0);
    }

    // The offset is measured from the centre of mass along world axes, despite the word local.
    // Bullet adds angular velocity cross offset to the linear velocity: a spin of 2 about z at
    // offset (1, 0, 0) adds (0, 2, 0).
    static int RbGetVelocityInLocalPoint(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        btVector3 relative = CheckBullet3DVector3(L, 2, Scale(), "relative_position");
        PushBullet3DVector3(L, body->getVelocityInLocalPoint(relative), Inverse());
        QE_BULLET3D_RETURN(1);
    }

    static int RbGetLinearVelocityFromWorldPoint(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        PushBullet3DVector3(L, body->getVelocityInLocalPoint(RelativeToCenter(L, body, 2, "world_point")), Inverse());
        QE_BULLET3D_RETURN(1);
    }

    static int RbGetLinearVelocityFromLocalPoint(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btRigidBody* body = CheckBullet3DRigidBody(L, 1);
        // Here the point is given along the body's own axes and has to be rotated into world axes.
        // For a body turned 90 degrees about z, (1, 0, 0) becomes (0, 1, 0), and a spin of 2 about
        // z then adds (-2, 0, 0).
        btVector3 relative = body->getWorldTransform().getBasis() * CheckBullet3DVector3(L, 2, Scale(), "local_point");
        CheckBullet3DFiniteVector3(L, relative, "relative position");
        PushBullet3DVector3(L, body->getVelocityInLocalPoint(relative), Inverse());
        QE_BULLET3D_RETURN(1);
    }

    static int RbComputeAabb(lua_State* L)
    {
        QE_BULLET3D_STACK_CHECK(L);
        btVector3 lower, upper;
        // Computed from the shape and the current transform at the time of the call, not read from
        // the broadphase.
        CheckBullet3DRigidBody(L, 1)->getAabb(lower, upper);
        lua_createtable(L, 0, 2);
        PushBullet3DVector3(L, lower, Inverse());
        lua_setfield(L, -2, "lower");
        PushBullet3DVector3(L, upper, Inverse());
        lua_setfield(L, -2, "upper");
        QE_BULLET3D_RETURN(1);
    }

    static const luaL_Reg RIGID_BODY_FUNCTIONS[] = {
        { "is_valid", RbIsValid },
        { "get_world", RbGetWorld },
        { "get_mass", RbGetMass },
        { "get_inverse_mass", RbGetInverseMass },
        { "set_mass", RbSetMass },
        { "get_local_inertia", RbGetLocalInertia },
        { "set_mass_properties", RbSetMassProperties },
        { "get_linear_velocity", RbGetLinearVelocity },
        { "set_linear_velocity", RbSetLinearVelocity },
        { "get_angular_velocity", RbGetAngularVelocity },
        { "set_angular_velocity", RbSetAngularVelocity },
        { "get_damping", RbGetDamping },
        { "set_damping", RbSetDamping },
        { "get_linear_damping", RbGetLinearDamping },
        { "set_linear_damping", RbSetLinearDamping },
        { "get_angular_damping", RbGetAngularDamping },
        { "set_angular_damping", RbSetAngularDamping },
        { "get_linear_factor", RbGetLinearFactor },
        { "set_linear_factor", RbSetLinearFactor },
        { "get_angular_factor", RbGetAngularFactor },
        { "set_angular_factor", RbSetAngularFactor },
        { "get_gravity", RbGetGravity },
        { "set_gravity", RbSetGravity },
        { "get_flags", RbGetFlags },
        { "set_flags", RbSetFlags },
        { "has_flag", RbHasFlag },
        { "get_linear_sleeping_threshold", RbGetLinearSleepingThreshold },
        { "get_angular_sleeping_threshold", RbGetAngularSleepingThreshold },
        { "set_sleeping_thresholds", RbSetSleepingThresholds },
        { "get_total_force", RbGetTotalForce },
        { "get_total_torque", RbGetTotalTorque },
        { "get_center_of_mass_position", RbGetCenterOfMassPosition },
        { "apply_central_force", RbApplyCentralForce },
        { "apply_force", RbApplyForce },
        { "apply_force_at_relative_position", RbApplyForceAtRelativePosition },
        { "apply_torque", RbApplyTorque },
        { "apply_central_impulse", RbApplyCentralImpulse },
        { "apply_linear_impulse", RbApplyLinearImpulse },
        { "apply_impulse", RbApplyImpulse },
        { "apply_torque_impulse", RbApplyTorqueImpulse },
        { "clear_forces", RbClearForces },
        { "get_velocity_in_local_point", RbGetVelocityInLocalPoint },
        { "get_linear_velocity_from_world_point", RbGetLinearVelocityFromWorldPoint },
        { "get_linear_velocity_from_local_point", RbGetLinearVelocityFromLocalPoint },
        { "compute_aabb", RbComputeAabb },
        { 0, 0 },
    };
    // Stops the build when an entry is added or removed without updating the count, so the table
    // and this number must change together.
    static_assert(sizeof(RIGID_BODY_FUNCTIONS) / sizeof(RIGID_BODY_FUNCTIONS[0]) == 46, "45 functions and the end mark");

    // Expects the bullet3d module table on top of the stack. It builds the function table, adds
    // the flag constants and stores it there as rigid_body, which leaves the stack as it was.
    void RegisterBullet3DRigidBodyModule(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        PushBullet3DFunctionTable(L, RIGID_BODY_FUNCTIONS);
        // The values come from Bullet's own enum, so scripts can pass them unchanged to set_flags
        // and has_flag.
        static const Bullet3DIntegerConstant FLAGS[] = {
            { "BT_DISABLE_WORLD_GRAVITY", BT_DISABLE_WORLD_GRAVITY },
            { "BT_ENABLE_GYROSCOPIC_FORCE_EXPLICIT", BT_ENABLE_GYROSCOPIC_FORCE_EXPLICIT },
            { "BT_ENABLE_GYROSCOPIC_FORCE_IMPLICIT_WORLD", BT_ENABLE_GYROSCOPIC_FORCE_IMPLICIT_WORLD },
            { "BT_ENABLE_GYROSCOPIC_FORCE_IMPLICIT_BODY", BT_ENABLE_GYROSCOPIC_FORCE_IMPLICIT_BODY },
        };
        SetBullet3DIntegerConstants(L, FLAGS, sizeof(FLAGS) / sizeof(FLAGS[0]));
        lua_setfield(L, -2, "rigid_body");
    }
}
