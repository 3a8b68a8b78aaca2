/*
 * Checks the values that the physics parameter, request, result and callback records hold right
 * after construction, and that a 2D context reports the parameters it was created with. The first
 * test needs no context: it default-constructs the records, gathers their fields into one table of
 * doubles and compares row by row. The second goes through NewContext2D, GetParams2D and
 * DeleteContext2D, so it also needs a working 2D backend.
 */
#include <gtest/gtest.h>
#include <qesdk/physics/physics.h>

#include <stdint.h>

using namespace qePhysics;

// Every record's defaults in one table: a wrong default shows as its row.
TEST(PhysicsRecords, NewRecordsHoldTheirDefaults)
{
    // Declared without initialisers on purpose of the check: a field that its record's own
    // construction does not set would hold an indeterminate value here.
    ContextParams         context;
    WorldParams           world;
    CollisionObjectParams object;
    RayCastRequest        request;
    RayCastResult         result;
    StepCallbacks         step;
    DebugCallbacks        debug;

    // Double is the common type because it holds floats and 32-bit integers exactly, so the rows
    // can be compared with plain equality. Pointers and callbacks become 0 or 1 through a
    // comparison with null. An expected value must be exact in float too: 0.5 is, while a float
    // default of 0.1 would need the literal 0.1f.
    struct Row
    {
        const char* m_Name;
        double      m_Actual;
        double      m_Expected;
    } rows[] = {
        {"context gravity x", context.m_Gravity[0], 0.0},
        {"context gravity y", context.m_Gravity[1], -10.0},
        {"context gravity z", context.m_Gravity[2], 0.0},
        {"context world count", (double)context.m_WorldCount, 4.0},
        {"context scale", context.m_Scale, 1.0},
        {"context contact impulse limit", context.m_ContactImpulseLimit, 0.0},
        {"context trigger enter limit", context.m_TriggerEnterLimit, 0.0},
        {"context velocity threshold", context.m_VelocityThreshold, 1.0},
        {"context ray casts 2D", (double)context.m_RayCastLimit2D, 0.0},
        {"context ray casts 3D", (double)context.m_RayCastLimit3D, 0.0},
        {"context overlap capacity", (double)context.m_TriggerOverlapCapacity, 0.0},
        {"context dynamic transforms", (double)context.m_AllowDynamicTransforms, 0.0},
        {"world min x", world.m_WorldMin.x, -1000.0},
        {"world max z", world.m_WorldMax.z, 1000.0},
        {"world get transform", (double)(world.m_GetWorldTransformCallback != 0), 0.0},
        {"object user data", (double)(object.m_UserData != 0), 0.0},
        {"object type", (double)object.m_Type, (double)COLLISION_OBJECT_TYPE_DYNAMIC},
        {"object mass", object.m_Mass, 1.0},
        {"object friction", object.m_Friction, 0.5},
        {"object restitution", object.m_Restitution, 0.0},
        {"object linear damping", object.m_LinearDamping, 0.0},
        {"object angular damping", object.m_AngularDamping, 0.0},
        {"object group", (double)object.m_Group, 1.0},
        {"object mask", (double)object.m_Mask, 1.0},
        {"object locked rotation", (double)object.m_LockedRotation, 0.0},
        {"object bullet", (double)object.m_Bullet, 0.0},
        {"object enabled", (double)object.m_Enabled, 1.0},
        {"request from x", request.m_From.x, 0.0},
        {"request to y", request.m_To.y, 0.0},
        {"request ignored user data all bits", (double)((uintptr_t)request.m_IgnoredUserData == ~(uintptr_t)0), 1.0},
        {"request user data", (double)(request.m_UserData != 0), 0.0},
        {"request mask", (double)request.m_Mask, 65535.0},
        {"request return all", (double)request.m_ReturnAllResults, 0.0},
        {"request user id", (double)request.m_UserId, 0.0},
        {"result fraction", result.m_Fraction, 1.0},
        {"result position x", result.m_Position.x, 0.0},
        {"result normal y", result.m_Normal.y, 0.0},
        {"result user data", (double)(result.m_CollisionObjectUserData != 0), 0.0},
        {"result group", (double)result.m_CollisionObjectGroup, 0.0},
        {"result hit", (double)result.m_Hit, 0.0},
        {"step time step", step.m_TimeStep, 0.0},
        {"step ray-cast callback", (double)(step.m_RayCastCallback != 0), 0.0},
        {"step trigger exited context", (double)(step.m_TriggerExitedUserData != 0), 0.0},
        {"debug draw lines", (double)(debug.m_DrawLines != 0), 0.0},
        {"debug alpha", debug.m_Alpha, 1.0},
        {"debug scale", debug.m_Scale, 1.0},
        {"debug detail", debug.m_DetailLevel, 1.0},
    };
    // EXPECT_EQ carries on after a mismatch, so one run lists all wrong rows, each with its name.
    for (const Row& row : rows)
        EXPECT_EQ(row.m_Expected, row.m_Actual) << row.m_Name;

    // The default ignored user data matches no object, not even one whose
    // user data is null.
    void* null_user_data = 0;
    EXPECT_NE(request.m_IgnoredUserData, null_user_data);
}

TEST(PhysicsRecords, ContextsKeepTheParametersTheyWereGiven)
{
    ContextParams params;
    // Values that differ from the defaults in the table above, so a context that fell back to
    // defaults would fail. 0.5 is exact in float, which allows the equality check below.
    params.m_Scale = 0.5f;
    params.m_TriggerOverlapCapacity = 16;
    HContext2D context = NewContext2D(params);
    // ASSERT leaves the test at once, because the next lines dereference what GetParams2D returns
    // for this context.
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(0.5f, GetParams2D(context)->m_Scale);
    EXPECT_EQ(16u, GetParams2D(context)->m_TriggerOverlapCapacity);
    // Still reached when one of the EXPECT checks above fails, so the context is released then
    // too.
    DeleteContext2D(context);
}
