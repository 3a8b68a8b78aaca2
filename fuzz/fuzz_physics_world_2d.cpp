// Builds a 2D world from numbers, as damaged collision-object resources,
// game-object transforms and script calls would give them: template shapes,
// objects of every type at any scale, offset and rotation, flips, dynamic
// scaling, shape edits, joints, ray casts and debug drawing, with steps in
// between. Nothing may reach one of Box2D's assertions or misbehave under
// the sanitizers.
//
// Input: numbers read with strtod from text, used in order (missing ones
// count as 0): "scale dynamic_transforms", then per shape "kind a b ..."
// (kind 0 circle of radius a, 1 box of half extents a b, 2 polygon of a
// vertices x y ...), then per object "type mass shape x y angle scale_x
// scale_y", then operations "code a b c ...".
#include <qesdk/physics/debug_draw_2d.h>
#include <qesdk/physics/physics_2d.h>

#include <box2d/box2d.h>

#include <math.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include <vector>

#include "quiet_log.h"
#include "text_numbers.h"

namespace
{
    // A cursor over the parsed numbers. Each read takes the next one, so the order of reads in the
    // code below is the input format, and adding or removing a read shifts the meaning of
    // everything after it.
    struct Input
    {
        std::vector<double> m_Numbers;
        size_t              m_Next = 0;

        // Past the end it gives 0 and leaves the cursor alone, so a truncated input still runs to
        // completion.
        float Float() { return m_Next < m_Numbers.size() ? (float)m_Numbers[m_Next++] : 0.0f; }
        uint32_t Index(uint32_t count)
        {
            // The number is consumed even when count is 0, which keeps later reads aligned.
            float v = Float();
            // Negative and NaN values fail the first comparison and give 0. The upper bound keeps
            // the cast within uint32_t, as converting a float out of range is undefined. With a
            // count of 3, 7 gives 1 and -1 gives 0.
            return count && v >= 0.0f && v < 1e9f ? (uint32_t)v % count : 0;
        }
        bool More() const { return m_Next < m_Numbers.size(); }
    };

    // Plays the game object behind a collision object: its address is the user data, and Read and
    // Write cast it back.
    struct Owner
    {
        qeVMath::Transform m_Transform;
    };

    void Read(void* user_data, qeVMath::Transform& transform) { transform = ((Owner*)user_data)->m_Transform; }
    // Stores the position and drops the rotation, so an owner's rotation never follows the
    // simulation.
    void Write(void* user_data, const qeVMath::Vector3& position, const qeVMath::Quat&) { ((Owner*)user_data)->m_Transform.m_Translation = position; }
    // Answer and Draw discard what they get; they are there so that the code leading up to the
    // callbacks has something to call.
    void Answer(const qePhysics::RayCastResult&, const qePhysics::RayCastRequest&, void*) {}
    void Draw(const qeVMath::Vector3*, uint32_t, const qeVMath::Vector4&, void*) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The comma expression runs SilenceLog once, on the first input, as this target has no
    // initialize function.
    static bool silenced = (qeFuzz::SilenceLog(), true);
    (void)silenced;
    if (size > 8192)
        return 0;
    Input in;
    in.m_Numbers = qeFuzz::TextNumbers(std::string((const char*)data, size), 1024);

    qePhysics::ContextParams context_params;
    // Passed on unchecked, so it may be zero, negative or NaN. A refused context ends the run
    // below, before anything else has been made.
    context_params.m_Scale = in.Float();
    // False for 0, for NaN and for a missing number.
    context_params.m_AllowDynamicTransforms = in.Float() > 0.0f;
    context_params.m_RayCastLimit2D = 4;
    context_params.m_TriggerOverlapCapacity = 4;
    qePhysics::HContext2D context = qePhysics::NewContext2D(context_params);
    if (!context)
        return 0;
    qePhysics::DebugCallbacks debug;
    debug.m_DrawLines = Draw;
    debug.m_DrawTriangles = Draw;
    debug.m_InvScale = 1.0f;
    qePhysics::SetDebugCallbacks2D(context, debug);
    qePhysics::WorldParams world_params;
    world_params.m_GetWorldTransformCallback = Read;
    world_params.m_SetWorldTransformCallback = Write;
    qePhysics::HWorld2D world = qePhysics::NewWorld2D(context, world_params);

    std::vector<qePhysics::HCollisionShape2D> shapes;
    // Each of the three slots reads its numbers whether or not the shape is accepted, and refused
    // shapes are left out, so the list may end up empty.
    for (int i = 0; i < 3; ++i)
    {
        uint32_t kind = in.Index(3);
        qePhysics::HCollisionShape2D shape = 0;
        if (kind == 0)
            shape = qePhysics::NewCircleShape2D(context, in.Float());
        else if (kind == 1)
        {
            // Read in its own statement, so that the width is taken from the input before the
            // height.
            float w = in.Float();
            shape = qePhysics::NewBoxShape2D(context, qeVMath::Vector3(w, in.Float(), 0.0f));
        }
        else
        {
            // At most 19 vertices, so 38 floats, which fit the 40 in xy. Counts of 0 to 2, too few
            // for a polygon, are passed on as they are.
            uint32_t count = in.Index(20);
            float xy[40];
            for (uint32_t v = 0; v < 2 * count; ++v)
                xy[v] = in.Float();
            shape = qePhysics::NewPolygonShape2D(context, xy, count);
        }
        if (shape)
            shapes.push_back(shape);
    }

    // Objects keep pointers to these, and each step goes through them, so the array must not move
    // and must outlive the context. Its size matches the loop bound below.
    Owner owners[4];
    std::vector<qePhysics::HCollisionObject2D> objects;
    for (int i = 0; i < 4 && !shapes.empty(); ++i)
    {
        qePhysics::CollisionObjectParams params;
        params.m_UserData = &owners[i];
        params.m_Type = in.Index(5);
        params.m_Mass = in.Float();
        // Several objects may draw the same template shape. The loop condition guarantees a
        // non-empty list, so the index is in range.
        qePhysics::HCollisionShape2D shape = shapes[in.Index((uint32_t)shapes.size())];
        qeVMath::Vector3 offset(in.Float(), in.Float(), 0.0f);
        float angle = in.Float();
        // A turn about the z axis, built from half the angle; an angle of 0 gives the identity (0,
        // 0, 0, 1).
        qeVMath::Quat rotation(0.0f, 0.0f, sinf(angle * 0.5f), cosf(angle * 0.5f));
        // Set before the object is made, so that a Read during creation already sees this scale.
        owners[i].m_Transform.m_Scale = qeVMath::Vector3(in.Float(), in.Float(), 1.0f);
        qePhysics::HCollisionObject2D object =
            qePhysics::NewCollisionObject2D(world, params, &shape, &offset, &rotation, 1);
        if (object)
            objects.push_back(object);
    }

    qePhysics::StepCallbacks step;
    step.m_TimeStep = 1.0f / 60.0f;
    step.m_VelocityIterations = 4;
    step.m_PositionIterations = 2;
    step.m_RayCastCallback = Answer;
    qePhysics::SetDrawDebug2D(world, true);
    std::vector<qePhysics::HJoint2D> joints;
    // Stops after 64 operations or when the numbers run out. An operation cut short by the end of
    // the input still runs, with zeros for its missing values.
    for (int op = 0; op < 64 && in.More() && !objects.empty(); ++op)
    {
        // Codes 0 to 8 have a case and 9 falls to the default, a step. Larger numbers wrap, so 19
        // steps too.
        uint32_t code = in.Index(10);
        qePhysics::HCollisionObject2D object = objects[in.Index((uint32_t)objects.size())];
        // Index 0 exists for each object, as all of them were made with exactly one shape.
        qePhysics::HCollisionShape2D shape = qePhysics::GetCollisionShape2D(world, object, 0);
        switch (code)
        {
        case 0: qePhysics::FlipH2D(world, object); break;
        case 1: qePhysics::FlipV2D(world, object); break;
        case 2:
        {
            // The user data is the address of one of the owners above. The change takes effect
            // when the world next calls Read.
            Owner* owner = (Owner*)qePhysics::GetCollisionObjectUserData2D(object);
            owner->m_Transform.m_Scale = qeVMath::Vector3(in.Float(), in.Float(), 1.0f);
            owner->m_Transform.m_Translation = qeVMath::Vector3(in.Float(), in.Float(), 0.0f);
            break;
        }
        case 3:
        {
            float w = in.Float();
            // Both setters run on the same shape whatever its kind, so each of them also meets
            // shapes that are not its own.
            qePhysics::SetBoxShapeDimensions2D(world, shape, qeVMath::Quat(), w, in.Float());
            qePhysics::SetCircleShapeRadius2D(world, shape, in.Float());
            qePhysics::SynchronizeObject2D(world, object);
            break;
        }
        case 4: qePhysics::UpdateMass2D(world, object, in.Float()); break;
        case 5: qePhysics::SetEnabled2D(world, object, in.Float() > 0.0f); break;
        case 6:
        {
            // May pick the same object again, so a joint from an object to itself is among the
            // cases.
            qePhysics::HCollisionObject2D other = objects[in.Index((uint32_t)objects.size())];
            uint32_t type = in.Index(7);
            qePhysics::ConnectJointParams params;
            // The first floats of whichever parameter block the type reads.
            float values[6];
            for (float& value : values)
                value = in.Float();
            memcpy(&params.m_SliderJointParams, values, sizeof(values));
            qePhysics::HJoint2D joint = qePhysics::CreateJoint2D(world, object, qeVMath::Vector3(in.Float(), 0.0f, 0.0f),
                                                                 other, qeVMath::Vector3(), type, params);
            if (joint)
            {
                qePhysics::ConnectJointParams read;
                // Writes back the values just read, so the setter sees the parameters as the joint
                // reports them, not the raw input.
                qePhysics::GetJointParams2D(world, joint, type, read);
                qePhysics::SetJointParams2D(world, joint, type, read);
                joints.push_back(joint);
            }
            break;
        }
        case 7:
        {
            qePhysics::RayCastRequest request;
            request.m_From = qeVMath::Vector3(in.Float(), in.Float(), 0.0f);
            request.m_To = qeVMath::Vector3(in.Float(), in.Float(), 0.0f);
            request.m_ReturnAllResults = in.Float() > 0.0f;
            qeArray<qePhysics::RayCastResult> results;
            // The direct cast fills results at once; the request after it is queued, and its
            // answer comes through the step's ray cast callback.
            qePhysics::RayCast2D(world, request, results);
            qePhysics::RequestRayCast2D(world, request);
            break;
        }
        case 8:
            qePhysics::ApplyForce2D(context, object, qeVMath::Vector3(in.Float(), in.Float(), 0.0f), qeVMath::Vector3());
            qePhysics::SetLinearVelocity2D(context, object, qeVMath::Vector3(in.Float(), in.Float(), 0.0f));
            break;
        default: qePhysics::StepWorld2D(world, step); break;
        }
    }
    // Runs even if no operation did, so changes made by the last operations are simulated once
    // before teardown.
    qePhysics::StepWorld2D(world, step);
    qePhysics::DeleteContext2D(context);   // takes the world, its objects and joints
    // The templates are owned here, not by the context, and go last, when no object that used them
    // is left.
    for (qePhysics::HCollisionShape2D shape : shapes)
        qePhysics::DeleteCollisionShape2D(shape);
    return 0;
}
