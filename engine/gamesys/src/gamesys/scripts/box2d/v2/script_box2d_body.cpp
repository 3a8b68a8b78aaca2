// The "body" sub-table of "b2d": 52 functions that read and change one
// Box2D body given as a b2body.
//
// Box2D 2.4 aborts when a body is moved, retyped, enabled, given mass or
// has fixtures made or destroyed inside its step. Making a fixture raises
// then; the other changes do nothing until the step is over.
//
// A trigger is a dynamic Box2D body without gravity standing for a
// kinematic object, so scripts see it as one: type kinematic, no mass, and
// forces, impulses, mass and type changes leave it as it is.
#include "script_box2d_private.h"

#include <qesdk/gamesys/script_box2d.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/physics/physics_2d.h>
#include <qesdk/script/script_vmath.h>

#include <float.h>
#include <math.h>
#include <stdio.h>

// Box2D 2.4 keeps the force a body gathers for its next step private; an
// explicit instantiation may name a private member, which lets this file
// read it without touching Box2D's headers.
namespace
{
    typedef b2Vec2 b2Body::*BodyVectorMember;
    // Declared at namespace scope so that ordinary name lookup finds the friend function defined
    // inside the template below.
    BodyVectorMember BodyForceMember();

    // The friend's body comes into being when the template is instantiated and returns the member
    // pointer given as the template argument.
    template <BodyVectorMember MEMBER>
    struct BodyForceAccess
    {
        friend BodyVectorMember BodyForceMember() { return MEMBER; }
    };
    // Must remain the only instantiation: another one would define BodyForceMember a second time.
    template struct BodyForceAccess<&b2Body::m_force>;
}

namespace qeGameSystem
{
    // Converts script units to Box2D units and drops z. With a scale of 0.01, (100, 50, 3) becomes
    // (1, 0.5). The validity test runs after scaling, so a product that overflows is refused too.
    b2Vec2 CheckBox2DVector(lua_State* L, int index)
    {
        const qeVMath::Vector3* v = qeScript::CheckVector3(L, index);
        float scale = GetBox2DPhysicsScale();
        b2Vec2 result(v->x * scale, v->y * scale);
        // Infinities would reach Box2D's broad phase as boxes without extent.
        if (!result.IsValid())
            qeScript::RaiseError(L, "argument #%d must be a vector3 of finite values.", index);
        return result;
    }

    // Converting a double beyond float range is undefined in C++, so such values become an
    // infinity of the same sign: 1e39 gives INFINITY. NaN passes through, since it is the only
    // value that differs from itself.
    float ToBox2DFloat(lua_Number value)
    {
        if (fabs(value) <= FLT_MAX || value != value)
            return (float)value;
        return value > 0 ? INFINITY : -INFINITY;
    }

    // Tests the value after conversion, so 1e39, finite as a Lua number, is refused because it
    // does not fit a float.
    float CheckBox2DNumber(lua_State* L, int index)
    {
        float value = ToBox2DFloat(luaL_checknumber(L, index));
        if (!isfinite(value))
            qeScript::RaiseError(L, "argument #%d must be a finite number.", index);
        return value;
    }

    // The counterpart of CheckBox2DVector: it multiplies by the inverse scale and sets z to 0, so
    // a z given by a script does not come back.
    void PushBox2DVector(lua_State* L, const b2Vec2& v)
    {
        float inverse = GetBox2DInversePhysicsScale();
        qeScript::PushVector3(L, qeVMath::Vector3(v.x * inverse, v.y * inverse, 0.0f));
    }

    // A body without a collision object counts as no trigger.
    static bool IsTrigger(b2Body* body)
    {
        qePhysics::HCollisionObject2D object = qePhysics::GetCollisionObjectFromBody2D(body);
        return object && qePhysics::GetCollisionObjectType2D(object) == qePhysics::COLLISION_OBJECT_TYPE_TRIGGER;
    }

    static bool IsLocked(b2Body* body)
    {
        return body->GetWorld()->IsLocked();
    }

    // Meant for values read from a table: the field's name goes into the message, as a stack index
    // such as -1 would tell the script nothing.
    static float CheckFiniteNumber(lua_State* L, int index, const char* name)
    {
        lua_Number value = luaL_checknumber(L, index);
        if (!isfinite(value))
            qeScript::RaiseError(L, "%s must be a finite number.", name);
        return ToBox2DFloat(value);
    }

    // Describes the body as it stands. The null fixture matches none in CheckBox2DMass, so callers
    // fill in only what they are about to change.
    Box2DMassChange MakeBox2DMassChange(b2Body* body)
    {
        Box2DMassChange change = {0, 0, 0.0f, false, false, body->IsFixedRotation()};
        return change;
    }

    // Adds one shape to running sums. The centre is summed weighted by mass and divided later; the
    // inertia is about the body's origin, not the shape's centre. Zero density is skipped, as
    // Box2D does.
    static void AddMass(const b2Shape* shape, float density, float* mass, b2Vec2* centre, float* inertia)
    {
        if (density == 0.0f)
            return;
        b2MassData data;
        shape->ComputeMass(&data, density);
        *mass += data.mass;
        *centre += data.mass * data.center;
        *inertia += data.I;
    }

    // The sums of Box2D's ResetMassData for a dynamic body, in its order.
    void CheckBox2DMass(lua_State* L, b2Body* body, const Box2DMassChange& change, const char* what)
    {
        // The sums are those the body would have after the change, so the check can refuse it
        // while the body is still untouched.
        float mass = 0.0f, inertia = 0.0f;
        b2Vec2 centre(0.0f, 0.0f);
        for (b2Fixture* fixture = body->GetFixtureList(); fixture; fixture = fixture->GetNext())
        {
            // Fixtures the change does not concern count as they are. The one it names is left out
            // when removed; otherwise it counts with the new density, which must be set even if
            // only the shape changes, and with the new shape if there is one.
            if (fixture != change.m_Fixture || change.m_Add)
                AddMass(fixture->GetShape(), fixture->GetDensity(), &mass, &centre, &inertia);
            else if (!change.m_Remove)
                AddMass(change.m_Shape ? change.m_Shape : fixture->GetShape(), change.m_Density, &mass, &centre, &inertia);
        }
        // A fixture about to be created is not in the body's list yet, so its shape is added
        // separately.
        if (change.m_Add)
            AddMass(change.m_Shape, change.m_Density, &mass, &centre, &inertia);
        if (mass > 0.0f)
            centre *= 1.0f / mass;
        // Without positive inertia, or with fixed rotation, Box2D sets the inertia to zero instead
        // of asserting on it. Only the mass and the centre need to be finite then.
        if (!(inertia > 0.0f) || change.m_FixedRotation)
        {
            if (!(mass >= 0.0f) || !isfinite(mass) || !centre.IsValid())
                qeScript::RaiseError(L, "%s: the body's mass would not be finite.", what);
            return;
        }
        // Shifts the inertia from the body's origin to the centre of mass. A fixture of mass 2
        // with inertia 1 about its own centre, placed at (100, 0), sums to 20001; 1 remains here,
        // below the margin of about 2, so it is refused. At (1, 0) the sum is 3 and the remaining
        // 1 passes.
        float about_centre = inertia - mass * b2Dot(centre, centre);
        // A margin over float rounding, which may differ from Box2D's own.
        if (!isfinite(inertia) || !(about_centre > 1.0e-4f * inertia))
            qeScript::RaiseError(L, "%s: the body's rotational inertia would not be positive (fixtures too far from "
                                    "the body's origin or too heavy).", what);
    }

    // Static and kinematic bodies get no mass from their fixtures, so nothing can go wrong for
    // them here. Body_SetType calls CheckBox2DMass directly, because the body is not dynamic yet
    // when it asks.
    static void CheckDynamicMass(lua_State* L, b2Body* body, const Box2DMassChange& change, const char* what)
    {
        if (body->GetType() == b2_dynamicBody)
            CheckBox2DMass(L, body, change, what);
    }

    // ------------------------------------------------------------------ fixtures

    static int Body_CreateFixture(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        Box2DShapeDef* def = NewBox2DShapeDef();
        if (!def)
            return luaL_error(L, "Out of memory.");
        // The guard owns the record until m_Def is cleared further down; from then on the fixture
        // table owns it and the destructor deletes null.
        struct Guard { Box2DShapeDef* m_Def; ~Guard() { DeleteBox2DShapeDef(m_Def); } } guard = {def};
        b2FixtureDef fixture_def;
        CheckBox2DFixtureDef(L, 2, def, &fixture_def);
        // The engine's contact reports know a fixture by its object.
        fixture_def.userData.pointer = body->GetUserData().pointer;
        // Tested after the arguments, so a wrong definition is reported as such even inside a
        // step.
        if (IsLocked(body))
            qeScript::RaiseError(L, "Could not create fixture. The world may be locked.");
        // The check has to come before CreateFixture, which recomputes the body's mass and would
        // abort on a bad inertia.
        Box2DMassChange change = MakeBox2DMassChange(body);
        change.m_Shape = fixture_def.shape;
        change.m_Density = fixture_def.density;
        change.m_Add = true;
        CheckDynamicMass(L, body, change, "create_fixture");
        b2Fixture* fixture = body->CreateFixture(&fixture_def);
        if (!fixture)
            qeScript::RaiseError(L, "Could not create fixture. The world may be locked.");
        // Tells the physics side that the body's set of fixtures is no longer what it was.
        qePhysics::NoteBodyChange2D(body, qePhysics::BODY_CHANGE_2D_FIXTURES);
        // Ownership passes here. Keeping the guard armed would delete the record that the table is
        // about to store.
        guard.m_Def = 0;
        StoreBox2DShapeDef(fixture, def);
        // Finds the 1-based place of the new fixture in the body's list. Box2D puts new fixtures
        // at the head, so this normally stays 1.
        uint32_t index = 1;
        for (b2Fixture* f = body->GetFixtureList(); f && f != fixture; f = f->GetNext())
            ++index;
        // Scripts name a fixture by body and index, so the index must lead back to this fixture.
        // If it does not, the fixture and its record are undone before the error is raised.
        if (GetBox2DFixture(body, index) != fixture)
        {
            body->DestroyFixture(fixture);
            FreeBox2DShapeDef(fixture);
            qeScript::RaiseError(L, "Could not resolve created fixture.");
        }
        PushBox2DFixtureInfo(L, fixture, index);
        return 1;
    }

    static int Body_GetFixtures(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        QE_LUA_STACK_CHECK(L, 1);
        lua_newtable(L);
        uint32_t index = 1;
        // Uses the numbering of create_fixture: places in Box2D's list, starting at 1. As new
        // fixtures go to the head, making one moves the existing ones up by one, so stored indices
        // go out of date.
        for (b2Fixture* fixture = body->GetFixtureList(); fixture; fixture = fixture->GetNext(), ++index)
        {
            PushBox2DFixtureInfo(L, fixture, index);
            lua_rawseti(L, -2, (int)index);
        }
        return 1;
    }

    static int Body_DestroyFixture(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // Resolved before the lock is tested, so a wrong fixture argument raises even when the
        // call would do nothing.
        b2Fixture* fixture = CheckBox2DFixture(L, body, 2);
        if (IsLocked(body))
            return 0;
        // Taking a fixture away moves the centre of mass and lowers the inertia, so the remaining
        // fixtures are checked as if it were already gone.
        Box2DMassChange change = MakeBox2DMassChange(body);
        change.m_Fixture = fixture;
        change.m_Remove = true;
        CheckDynamicMass(L, body, change, "destroy_fixture");
        // The engine's own fixtures are known to their shapes and grid cells.
        qePhysics::DestroyFixture2D(fixture);
        // The fixture no longer exists; its address is used only as a key. For a fixture of the
        // engine there is no record and nothing happens.
        FreeBox2DShapeDef(fixture);
        return 0;
    }

    // Lists the body's joints that scripts hold handles of: the engine's own
    // joints stay out of reach.
    static int Body_GetJoints(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        QE_LUA_STACK_CHECK(L, 1);
        lua_newtable(L);
        // Counts only the joints that are listed, so the Lua array has no holes where others are
        // skipped.
        int n = 0;
        for (b2JointEdge* edge = body->GetJointList(); edge; edge = edge->next)
        {
            if (!HasBox2DJointHandle(edge->joint))
                continue;
            // Gives back the handle's recorded owner, so listing a joint does not change whom it
            // belongs to.
            PushBox2DJoint(L, edge->joint, GetBox2DJointOwner(edge->joint));
            lua_rawseti(L, -2, ++n);
        }
        return 1;
    }

    // ------------------------------------------------------------------ transform and mass

    static int Body_GetTransform(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        QE_LUA_STACK_CHECK(L, 1);
        lua_createtable(L, 0, 2);
        PushBox2DVector(L, body->GetPosition());
        lua_setfield(L, -2, "position");
        // The angle is in radians and, unlike the position, has no length in it, so it is not
        // scaled.
        lua_pushnumber(L, body->GetAngle());
        lua_setfield(L, -2, "angle");
        return 1;
    }

    static int Body_GetPosition(lua_State* L)
    {
        PushBox2DVector(L, CheckBox2DBody(L, 1)->GetPosition());
        return 1;
    }

    static int Body_SetTransform(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        b2Vec2 position = CheckBox2DVector(L, 2);
        float angle = CheckBox2DNumber(L, 3);
        // The arguments have been checked by now, so wrong ones raise inside a step too; only the
        // move itself is skipped.
        if (!IsLocked(body))
        {
            body->SetTransform(position, angle);
            // Reports the move to the physics side, which the call to SetTransform alone would not
            // do.
            qePhysics::NoteBodyChange2D(body, qePhysics::BODY_CHANGE_2D_MOVED);
        }
        return 0;
    }

    static int Body_GetMass(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // Box2D holds a real mass for a trigger, since it is a dynamic body there. The value is in
        // Box2D's own unit and is not scaled.
        lua_pushnumber(L, IsTrigger(body) ? 0.0f : body->GetMass());
        return 1;
    }

    static int Body_GetInertia(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // Box2D gives this about the body's origin, not about the centre of mass.
        lua_pushnumber(L, IsTrigger(body) ? 0.0f : body->GetInertia());
        return 1;
    }

    static int Body_GetMassData(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        b2MassData data;
        body->GetMassData(&data);
        // Only mass and inertia are hidden; the centre is still reported as Box2D has it.
        if (IsTrigger(body))
            data.mass = data.I = 0.0f;
        QE_LUA_STACK_CHECK(L, 1);
        lua_createtable(L, 0, 3);
        lua_pushnumber(L, data.mass);
        lua_setfield(L, -2, "mass");
        PushBox2DVector(L, data.center);
        lua_setfield(L, -2, "center");
        lua_pushnumber(L, data.I);
        lua_setfield(L, -2, "inertia");
        return 1;
    }

    static int Body_SetMassData(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        luaL_checktype(L, 2, LUA_TTABLE);
        b2MassData data;
        lua_getfield(L, 2, "mass");
        // The field has just been pushed, so it sits at -1. It is popped before the next one is
        // read, which keeps index 2 and the stack height as they were.
        data.mass = CheckFiniteNumber(L, -1, "mass");
        lua_pop(L, 1);
        CheckBox2DPointField(L, 2, "center", true, &data.center);
        lua_getfield(L, 2, "inertia");
        data.I = CheckFiniteNumber(L, -1, "inertia");
        lua_pop(L, 1);
        // All fields have been read and checked before this point, so a malformed table raises
        // even for bodies that ignore the call.
        if (body->GetType() != b2_dynamicBody || IsTrigger(body) || IsLocked(body))
            return 0;
        // Box2D aborts when the inertia about the centre of mass is not
        // positive; it takes a mass of 0 or less as 1.
        float mass = data.mass > 0.0f ? data.mass : 1.0f;
        // With mass 2 and a centre at (1, 0) in Box2D units the inertia must exceed 2; with mass
        // 0, taken as 1, it must exceed 1. An inertia of 0 or less skips the test, since Box2D
        // then gives the body none.
        if (data.I > 0.0f && !body->IsFixedRotation() && !(data.I - mass * b2Dot(data.center, data.center) > 0.0f))
            qeScript::RaiseError(L, "inertia must be larger than mass * |center|^2 (%g), got %g.",
                                 (double)(mass * b2Dot(data.center, data.center)), (double)data.I);
        body->SetMassData(&data);
        return 0;
    }

    static int Body_ResetMassData(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // ResetMassData works from the fixtures alone, so it discards values set by set_mass_data.
        // The sums are tried out first, because Box2D would abort on a bad result.
        CheckDynamicMass(L, body, MakeBox2DMassChange(body), "reset_mass_data");
        body->ResetMassData();
        return 0;
    }

    static int Body_GetAngle(lua_State* L)
    {
        lua_pushnumber(L, CheckBox2DBody(L, 1)->GetAngle());
        return 1;
    }

    static int Body_GetForce(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // Applied forces were multiplied by the scale on the way in, so the inverse scale gives
        // them back in the script's units.
        PushBox2DVector(L, body->*BodyForceMember());
        return 1;
    }

    // ------------------------------------------------------------------ velocities and damping

    static int Body_GetLinearVelocity(lua_State* L)
    {
        PushBox2DVector(L, CheckBox2DBody(L, 1)->GetLinearVelocity());
        return 1;
    }

    static int Body_SetLinearVelocity(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // Box2D ignores this for static bodies and wakes the body when the velocity is not zero.
        body->SetLinearVelocity(CheckBox2DVector(L, 2));
        return 0;
    }

    static int Body_GetAngularVelocity(lua_State* L)
    {
        lua_pushnumber(L, CheckBox2DBody(L, 1)->GetAngularVelocity());
        return 1;
    }

    static int Body_SetAngularVelocity(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // Radians per second: there is no length in it, so the number goes to Box2D unscaled.
        body->SetAngularVelocity(CheckBox2DNumber(L, 2));
        return 0;
    }

    static int Body_GetLinearDamping(lua_State* L)
    {
        lua_pushnumber(L, CheckBox2DBody(L, 1)->GetLinearDamping());
        return 1;
    }

    static int Body_SetLinearDamping(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // Damping is a rate per time, so the physics scale does not apply to it; the angular one
        // below is the same.
        body->SetLinearDamping(CheckBox2DNumber(L, 2));
        return 0;
    }

    static int Body_GetAngularDamping(lua_State* L)
    {
        lua_pushnumber(L, CheckBox2DBody(L, 1)->GetAngularDamping());
        return 1;
    }

    static int Body_SetAngularDamping(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        body->SetAngularDamping(CheckBox2DNumber(L, 2));
        return 0;
    }

    // ------------------------------------------------------------------ flags

    static int Body_IsBullet(lua_State* L)
    {
        lua_pushboolean(L, CheckBox2DBody(L, 1)->IsBullet());
        return 1;
    }

    static int Body_SetBullet(lua_State* L)
    {
        // Follows Lua's truth rules: a missing argument or nil counts as false, while the number 0
        // counts as true. The other flag setters read their argument the same way.
        CheckBox2DBody(L, 1)->SetBullet(lua_toboolean(L, 2) != 0);
        return 0;
    }

    static int Body_IsAwake(lua_State* L)
    {
        lua_pushboolean(L, CheckBox2DBody(L, 1)->IsAwake());
        return 1;
    }

    static int Body_SetAwake(lua_State* L)
    {
        // Putting a body to sleep also makes Box2D clear its velocities and the forces gathered
        // for the next step.
        CheckBox2DBody(L, 1)->SetAwake(lua_toboolean(L, 2) != 0);
        return 0;
    }

    static int Body_IsFixedRotation(lua_State* L)
    {
        lua_pushboolean(L, CheckBox2DBody(L, 1)->IsFixedRotation());
        return 1;
    }

    static int Body_SetFixedRotation(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        Box2DMassChange change = MakeBox2DMassChange(body);
        // Holds the state after the call, not the present one. Allowing rotation again brings the
        // full inertia test back, while fixing it leaves only the test for finite mass and centre.
        change.m_FixedRotation = lua_toboolean(L, 2) != 0;
        CheckDynamicMass(L, body, change, "set_fixed_rotation");
        // When the flag changes, Box2D clears the angular velocity and recomputes the mass from
        // the fixtures, so values from set_mass_data are lost.
        body->SetFixedRotation(change.m_FixedRotation);
        return 0;
    }

    static int Body_IsSleepingAllowed(lua_State* L)
    {
        lua_pushboolean(L, CheckBox2DBody(L, 1)->IsSleepingAllowed());
        return 1;
    }

    static int Body_SetSleepingAllowed(lua_State* L)
    {
        // Forbidding sleep also wakes the body, which Box2D does by itself.
        CheckBox2DBody(L, 1)->SetSleepingAllowed(lua_toboolean(L, 2) != 0);
        return 0;
    }

    static int Body_IsActive(lua_State* L)
    {
        // Scripts say "active" for what Box2D 2.4 calls enabled.
        lua_pushboolean(L, CheckBox2DBody(L, 1)->IsEnabled());
        return 1;
    }

    static int Body_SetActive(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        if (!IsLocked(body))
        {
            body->SetEnabled(lua_toboolean(L, 2) != 0);
            // Enabling or disabling adds the body's fixtures to the broad phase or takes them out,
            // so it is reported as a change of fixtures.
            qePhysics::NoteBodyChange2D(body, qePhysics::BODY_CHANGE_2D_FIXTURES);
        }
        return 0;
    }

    static int Body_GetGravityScale(lua_State* L)
    {
        lua_pushnumber(L, CheckBox2DBody(L, 1)->GetGravityScale());
        return 1;
    }

    static int Body_SetGravityScale(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // A plain factor on the world's gravity, so the physics scale plays no part.
        body->SetGravityScale(CheckBox2DNumber(L, 2));
        return 0;
    }

    static int Body_GetType(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        lua_pushnumber(L, IsTrigger(body) ? b2_kinematicBody : body->GetType());
        return 1;
    }

    static int Body_SetType(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        lua_Number value = luaL_checknumber(L, 2);
        // Cuts the fraction off towards zero: 1.9 becomes 1, and -0.5 becomes 0 and is accepted.
        lua_Number type = value < 0 ? ceil(value) : floor(value);
        // Written as a negated range so that NaN, which fails both comparisons, is refused along
        // with -1 or 3.
        if (!(type >= b2_staticBody && type <= b2_dynamicBody))
            qeScript::RaiseError(L, "Body type must be 0 (static), 1 (kinematic) or 2 (dynamic), got %g.", value);
        // Comes after the range check, so a wrong number raises for triggers and during a step as
        // well.
        if (IsTrigger(body) || IsLocked(body))
            return 0;
        // SetType recomputes the mass once the body is dynamic, so the fixtures it already has
        // must give a usable inertia beforehand.
        if (type == b2_dynamicBody)
            CheckBox2DMass(L, body, MakeBox2DMassChange(body), "set_type");
        body->SetType((b2BodyType)(int)type);
        // Recorded even when the new type equals the old one, as no comparison is made here.
        qePhysics::NoteBodyChange2D(body, qePhysics::BODY_CHANGE_2D_TYPE);
        return 0;
    }

    // ------------------------------------------------------------------ coordinates

    static int Body_GetWorldCenter(lua_State* L)
    {
        // This is the centre of mass, which differs from get_position when the fixtures are not
        // balanced around the origin.
        PushBox2DVector(L, CheckBox2DBody(L, 1)->GetWorldCenter());
        return 1;
    }

    static int Body_GetLocalCenter(lua_State* L)
    {
        PushBox2DVector(L, CheckBox2DBody(L, 1)->GetLocalCenter());
        return 1;
    }

    static int Body_GetWorldPoint(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // A point is rotated and then moved by the body's position. For a body at (1, 0) turned by
        // 90 degrees, local (1, 0) becomes (1, 1).
        PushBox2DVector(L, body->GetWorldPoint(CheckBox2DVector(L, 2)));
        return 1;
    }

    static int Body_GetWorldVector(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // A vector is only rotated: the same body turns (1, 0) into (0, 1), wherever it stands.
        PushBox2DVector(L, body->GetWorldVector(CheckBox2DVector(L, 2)));
        return 1;
    }

    static int Body_GetLocalPoint(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // Undoes get_world_point by taking away the position first and then the rotation.
        PushBox2DVector(L, body->GetLocalPoint(CheckBox2DVector(L, 2)));
        return 1;
    }

    static int Body_GetLocalVector(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // Undoes get_world_vector; the body's position does not matter.
        PushBox2DVector(L, body->GetLocalVector(CheckBox2DVector(L, 2)));
        return 1;
    }

    static int Body_GetLinearVelocityFromWorldPoint(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // Adds the part that comes from the body's spin around its centre of mass to its linear
        // velocity. The point need not lie on a fixture.
        PushBox2DVector(L, body->GetLinearVelocityFromWorldPoint(CheckBox2DVector(L, 2)));
        return 1;
    }

    static int Body_GetLinearVelocityFromLocalPoint(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // As above, but the point is given in the body's own frame and Box2D turns it into a world
        // point first.
        PushBox2DVector(L, body->GetLinearVelocityFromLocalPoint(CheckBox2DVector(L, 2)));
        return 1;
    }

    // ------------------------------------------------------------------ forces and impulses

    // Box2D itself ignores them on static and kinematic bodies; a trigger is
    // a dynamic body that stands for a kinematic one.
    static b2Body* CheckForceBody(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // Null stands for "check the arguments, then do nothing". A dead handle has already raised
        // by now, so callers need no other meaning for it.
        return IsTrigger(body) ? 0 : body;
    }

    static int Body_ApplyForce(lua_State* L)
    {
        b2Body* body = CheckForceBody(L);
        b2Vec2 force = CheckBox2DVector(L, 2);
        b2Vec2 point = CheckBox2DVector(L, 3);
        // The last argument wakes a sleeping body, which would otherwise ignore the force; the
        // other force and impulse calls pass it too. A point away from the centre of mass also
        // adds torque.
        if (body)
            body->ApplyForce(force, point, true);
        return 0;
    }

    static int Body_ApplyForceToCenter(lua_State* L)
    {
        b2Body* body = CheckForceBody(L);
        b2Vec2 force = CheckBox2DVector(L, 2);
        if (body)
            body->ApplyForceToCenter(force, true);
        return 0;
    }

    static int Body_ApplyTorque(lua_State* L)
    {
        b2Body* body = CheckForceBody(L);
        // A plain number in Box2D units: unlike force vectors, torque is not multiplied by the
        // physics scale.
        float torque = CheckBox2DNumber(L, 2);
        if (body)
            body->ApplyTorque(torque, true);
        return 0;
    }

    static int Body_ApplyLinearImpulse(lua_State* L)
    {
        b2Body* body = CheckForceBody(L);
        b2Vec2 impulse = CheckBox2DVector(L, 2);
        b2Vec2 point = CheckBox2DVector(L, 3);
        if (body)
            body->ApplyLinearImpulse(impulse, point, true);
        return 0;
    }

    static int Body_ApplyAngularImpulse(lua_State* L)
    {
        b2Body* body = CheckForceBody(L);
        // Taken in Box2D units without scaling, as the torque is.
        float impulse = CheckBox2DNumber(L, 2);
        if (body)
            body->ApplyAngularImpulse(impulse, true);
        return 0;
    }

    // ------------------------------------------------------------------ world

    static int Body_GetNext(lua_State* L)
    {
        // Walks the world's own body list, so it can reach bodies that scripts have not seen
        // before.
        b2Body* next = CheckBox2DBody(L, 1)->GetNext();
        if (next)
            PushBox2DBody(L, next, GetBox2DBodyOwner(next));
        else
            lua_pushnil(L);
        return 1;
    }

    static int Body_GetWorld(lua_State* L)
    {
        PushBox2DWorld(L, CheckBox2DBody(L, 1)->GetWorld());
        return 1;
    }

    // Box2D's own dump writes only into a file it opens itself, so the body's
    // definition is written here, in Box2D units.
    static void DumpShape(const b2Shape* shape)
    {
        // The numbers are written with nine significant digits, enough for a float to be read back
        // unchanged.
        switch (shape->GetType())
        {
            case b2Shape::e_circle:
            {
                const b2CircleShape* circle = (const b2CircleShape*)shape;
                printf("    b2CircleShape shape;\n    shape.m_radius = %.9g;\n    shape.m_p.Set(%.9g, %.9g);\n",
                       (double)circle->m_radius, (double)circle->m_p.x, (double)circle->m_p.y);
                break;
            }
            case b2Shape::e_edge:
            {
                const b2EdgeShape* edge = (const b2EdgeShape*)shape;
                printf("    b2EdgeShape shape;\n    shape.m_radius = %.9g;\n", (double)edge->m_radius);
                printf("    shape.m_vertex1.Set(%.9g, %.9g);\n    shape.m_vertex2.Set(%.9g, %.9g);\n",
                       (double)edge->m_vertex1.x, (double)edge->m_vertex1.y, (double)edge->m_vertex2.x,
                       (double)edge->m_vertex2.y);
                break;
            }
            case b2Shape::e_polygon:
            {
                const b2PolygonShape* polygon = (const b2PolygonShape*)shape;
                printf("    b2PolygonShape shape;\n    b2Vec2 vs[%d];\n", (int)polygon->m_count);
                for (int32 i = 0; i < polygon->m_count; ++i)
                    printf("    vs[%d].Set(%.9g, %.9g);\n", (int)i, (double)polygon->m_vertices[i].x,
                           (double)polygon->m_vertices[i].y);
                printf("    shape.Set(vs, %d);\n", (int)polygon->m_count);
                break;
            }
            // The chain is the only one of Box2D's four shape types left at this point, which is
            // what makes the cast valid.
            default:
            {
                const b2ChainShape* chain = (const b2ChainShape*)shape;
                printf("    b2ChainShape shape;\n    b2Vec2 vs[%d];\n", (int)chain->m_count);
                for (int32 i = 0; i < chain->m_count; ++i)
                    printf("    vs[%d].Set(%.9g, %.9g);\n", (int)i, (double)chain->m_vertices[i].x,
                           (double)chain->m_vertices[i].y);
                // CreateChain also needs the vertices before the first and after the last one,
                // which smooth collisions at the ends, so they are written with the list.
                printf("    shape.CreateChain(vs, %d, b2Vec2(%.9g, %.9g), b2Vec2(%.9g, %.9g));\n", (int)chain->m_count,
                       (double)chain->m_prevVertex.x, (double)chain->m_prevVertex.y, (double)chain->m_nextVertex.x,
                       (double)chain->m_nextVertex.y);
                break;
            }
        }
    }

    static int Body_Dump(lua_State* L)
    {
        b2Body* body = CheckBox2DBody(L, 1);
        // Prints the type Box2D holds, so a trigger shows up as 2 (dynamic) here while get_type
        // reports it as kinematic.
        printf("{\n  b2BodyDef bd;\n  bd.type = b2BodyType(%d);\n", (int)body->GetType());
        printf("  bd.position.Set(%.9g, %.9g);\n  bd.angle = %.9g;\n", (double)body->GetPosition().x,
               (double)body->GetPosition().y, (double)body->GetAngle());
        printf("  bd.linearVelocity.Set(%.9g, %.9g);\n  bd.angularVelocity = %.9g;\n",
               (double)body->GetLinearVelocity().x, (double)body->GetLinearVelocity().y,
               (double)body->GetAngularVelocity());
        printf("  bd.linearDamping = %.9g;\n  bd.angularDamping = %.9g;\n", (double)body->GetLinearDamping(),
               (double)body->GetAngularDamping());
        printf("  bd.allowSleep = bool(%d);\n  bd.awake = bool(%d);\n  bd.fixedRotation = bool(%d);\n",
               (int)body->IsSleepingAllowed(), (int)body->IsAwake(), (int)body->IsFixedRotation());
        printf("  bd.bullet = bool(%d);\n  bd.enabled = bool(%d);\n  bd.gravityScale = %.9g;\n", (int)body->IsBullet(),
               (int)body->IsEnabled(), (double)body->GetGravityScale());
        // Each fixture gets its own block, so the names fd, shape and vs can be repeated without
        // clashing when the output is compiled.
        for (b2Fixture* fixture = body->GetFixtureList(); fixture; fixture = fixture->GetNext())
        {
            const b2Filter& filter = fixture->GetFilterData();
            printf("  {\n    b2FixtureDef fd;\n    fd.friction = %.9g;\n    fd.restitution = %.9g;\n",
                   (double)fixture->GetFriction(), (double)fixture->GetRestitution());
            printf("    fd.density = %.9g;\n    fd.isSensor = bool(%d);\n", (double)fixture->GetDensity(),
                   (int)fixture->IsSensor());
            printf("    fd.filter.categoryBits = uint16(%d);\n    fd.filter.maskBits = uint16(%d);\n"
                   "    fd.filter.groupIndex = int16(%d);\n",
                   (int)filter.categoryBits, (int)filter.maskBits, (int)filter.groupIndex);
            DumpShape(fixture->GetShape());
            printf("    fd.shape = &shape;\n  }\n");
        }
        printf("}\n");
        // Pushes the text out at once, as stdout may be buffered and would otherwise show it late.
        fflush(stdout);
        return 0;
    }

    // The names are what scripts call on the "body" table. The closing pair of nulls ends the list
    // for luaL_register and must stay last.
    static const luaL_Reg BODY_FUNCTIONS[] = {
        {"create_fixture", Body_CreateFixture},
        {"get_transform", Body_GetTransform},
        {"get_position", Body_GetPosition},
        {"set_transform", Body_SetTransform},
        {"get_mass", Body_GetMass},
        {"get_inertia", Body_GetInertia},
        {"get_mass_data", Body_GetMassData},
        {"set_mass_data", Body_SetMassData},
        {"reset_mass_data", Body_ResetMassData},
        {"get_fixtures", Body_GetFixtures},
        {"get_joints", Body_GetJoints},
        {"destroy_fixture", Body_DestroyFixture},
        {"get_angle", Body_GetAngle},
        {"get_force", Body_GetForce},
        {"get_linear_velocity", Body_GetLinearVelocity},
        {"set_linear_velocity", Body_SetLinearVelocity},
        {"get_angular_velocity", Body_GetAngularVelocity},
        {"set_angular_velocity", Body_SetAngularVelocity},
        {"get_linear_damping", Body_GetLinearDamping},
        {"set_linear_damping", Body_SetLinearDamping},
        {"get_angular_damping", Body_GetAngularDamping},
        {"set_angular_damping", Body_SetAngularDamping},
        {"is_bullet", Body_IsBullet},
        {"set_bullet", Body_SetBullet},
        {"is_awake", Body_IsAwake},
        {"set_awake", Body_SetAwake},
        {"is_fixed_rotation", Body_IsFixedRotation},
        {"set_fixed_rotation", Body_SetFixedRotation},
        {"is_sleeping_allowed", Body_IsSleepingAllowed},
        {"set_sleeping_allowed", Body_SetSleepingAllowed},
        {"is_active", Body_IsActive},
        {"set_active", Body_SetActive},
        {"get_gravity_scale", Body_GetGravityScale},
        {"set_gravity_scale", Body_SetGravityScale},
        {"get_type", Body_GetType},
        {"set_type", Body_SetType},
        {"get_world_center", Body_GetWorldCenter},
        {"get_local_center", Body_GetLocalCenter},
        {"get_world_point", Body_GetWorldPoint},
        {"get_world_vector", Body_GetWorldVector},
        {"get_local_point", Body_GetLocalPoint},
        {"get_local_vector", Body_GetLocalVector},
        {"get_linear_velocity_from_world_point", Body_GetLinearVelocityFromWorldPoint},
        {"get_linear_velocity_from_local_point", Body_GetLinearVelocityFromLocalPoint},
        {"apply_force", Body_ApplyForce},
        {"apply_force_to_center", Body_ApplyForceToCenter},
        {"apply_torque", Body_ApplyTorque},
        {"apply_linear_impulse", Body_ApplyLinearImpulse},
        {"apply_angular_impulse", Body_ApplyAngularImpulse},
        {"get_next", Body_GetNext},
        {"get_world", Body_GetWorld},
        {"dump", Body_Dump},
        {0, 0},
    };
    // The extra one is the closing entry. Adding or removing a function means changing the number
    // here as well.
    static_assert(sizeof(BODY_FUNCTIONS) / sizeof(BODY_FUNCTIONS[0]) == 52 + 1, "52 body functions");

    const luaL_Reg* GetBox2DBodyFunctions()
    {
        return BODY_FUNCTIONS;
    }
}
