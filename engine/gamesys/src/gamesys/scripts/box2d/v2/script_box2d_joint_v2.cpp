// The "joint" sub-table of "b2d": the b2joint user type and its handle
// table, destroy, the ten creators and the accessors.
//
// Box2D 2.4 joints differ from what scripts see:
// - springs take stiffness and damping; scripts give a frequency and a
//   damping ratio, converted from the bodies' masses whenever they are set
//   (later mass changes do not re-tune a spring);
// - a rigid distance joint is held at its minimum and maximum length, so
//   both follow its length; a frequency above 0 turns it into a spring;
// - there is no rope joint: a distance joint from b2_linearSlop to the
//   maximum length without a spring stands for one;
// - joint creation and destruction abort inside the step, and several
//   setters abort on values scripts can give; all are refused first.
// Gear joints keep pointers to the joints they connect, so those never go
// before their gear joints.
#include "script_box2d_private.h"

#include <qesdk/gamesys/script_box2d.h>
#include <qesdk/script/script_vmath.h>

#include <math.h>

#include <new>

namespace qeGameSystem
{
    static const char* const JOINT_TYPE_NAME = "b2joint";

    // Three linked maps: a slot turns a handle into a joint, m_Joints turns a joint's address into
    // its entry, and m_Owners turns a handle into its owner. Code that adds or removes a joint has
    // to keep all three in step, as AcquireHandle and DropHandle do.
    static Box2DJointHandleTable g_Joints;
    // Set when the type is registered and cleared by ClearBox2DJointHandles; userdata is
    // recognised by this value.
    static uint32_t              g_JointTypeHash = 0;

    Box2DJointHandleTable& GetBox2DJointHandleTable()
    {
        return g_Joints;
    }

    // ------------------------------------------------------------------ handle table

    static uint64_t JointKey(const b2Joint* joint)
    {
        return (uint64_t)(uintptr_t)joint;
    }

    // Returns 0 for a handle that names no joint. The low 16 bits are the slot index and are
    // checked against the capacity before the container is asked: with 32 slots, handle 0x00030020
    // has index 32 and is refused here.
    static b2Joint* JointOfHandle(uint32_t handle)
    {
        if (handle == 0 || handle == INVALID_OPAQUE_HANDLE || (handle & 0xFFFF) >= g_Joints.m_Slots.Capacity())
            return 0;
        return g_Joints.m_Slots.Get(handle);
    }

    // Finds the entry by address, then confirms that its handle still leads back to the same
    // joint, so an entry left out of step with the slots counts as absent.
    Box2DJointEntry* FindBox2DJointEntry(const b2Joint* joint)
    {
        Box2DJointEntry* entry = joint ? g_Joints.m_Joints.Get(JointKey(joint)) : 0;
        return entry && JointOfHandle(entry->m_Handle) == joint ? entry : 0;
    }

    // Makes room for one more handle; raises when the 16-bit slot index
    // would overflow. Called before a joint is created, so none leaks.
    static void ReserveJointSlot(lua_State* L)
    {
        // A slot is still free, so there is nothing to grow and nothing that can raise.
        if (!g_Joints.m_Slots.Full())
            return;
        // The new capacity is worked out before Allocate, while Capacity() still gives the old
        // size. The limit is tested first, so a table at its maximum raises without allocating.
        uint32_t capacity = g_Joints.m_Slots.Capacity() + BOX2D_HANDLE_GROWTH;
        if (capacity > BOX2D_MAX_HANDLES || !g_Joints.m_Slots.Allocate(BOX2D_HANDLE_GROWTH))
            qeScript::RaiseError(L, "Too many b2joint handles: at most %u joints can be known to scripts at once.",
                                 BOX2D_MAX_HANDLES);
        // The maps grow together with the slots, so a free slot also means room in both maps. A
        // capacity of 96 gives 64 buckets; the test below keeps the count at 1 or more.
        uint32_t buckets = 2 * capacity / 3;
        g_Joints.m_Joints.SetCapacity(buckets ? buckets : 1, capacity);
        g_Joints.m_Owners.SetCapacity(buckets ? buckets : 1, capacity);
    }

    // Forgets a handle in all three maps; a handle that no longer resolves is ignored. The joint
    // itself is left alone, so destroying it remains the caller's task.
    static void DropHandle(uint32_t handle)
    {
        b2Joint* joint = JointOfHandle(handle);
        if (!joint)
            return;
        // The entry is erased only if it belongs to this handle, so one recorded under another
        // handle for the same address survives.
        Box2DJointEntry* entry = g_Joints.m_Joints.Get(JointKey(joint));
        if (entry && entry->m_Handle == handle)
            g_Joints.m_Joints.Erase(JointKey(joint));
        if (g_Joints.m_Owners.Get(handle))
            g_Joints.m_Owners.Erase(handle);
        // Released last, because the joint's address, needed as the key above, comes from the
        // slot.
        g_Joints.m_Slots.Release(handle);
    }

    // The handle of a joint b2d made (entry given) or of one pushed later.
    static uint32_t AcquireHandle(lua_State* L, b2Joint* joint, uint32_t owner, const Box2DJointEntry* made)
    {
        // Runs before the lookup, since growing the maps can move their contents and would leave
        // the entry pointer dangling.
        ReserveJointSlot(L);
        Box2DJointEntry* entry = FindBox2DJointEntry(joint);
        if (entry)
        {
            // A known joint keeps its handle, which lets two userdata for it compare equal. The
            // owner is overwritten, so the latest push decides it.
            g_Joints.m_Owners.Put(entry->m_Handle, owner);
            return entry->m_Handle;
        }
        Box2DJointEntry fresh;
        if (made)
            fresh = *made;
        else
        {
            // A joint that arrives without an entry gets the type Box2D reports and a frequency of
            // 0, as the values a script may have wanted cannot be read back from stiffness and
            // damping alone.
            fresh.m_Type = joint->GetType();
            fresh.m_Frequency = 0.0f;
            fresh.m_DampingRatio = 0.0f;
        }
        // The slot comes first because it produces the handle that the entry stores and that keys
        // the owner.
        fresh.m_Handle = g_Joints.m_Slots.Put(joint);
        g_Joints.m_Joints.Put(JointKey(joint), fresh);
        g_Joints.m_Owners.Put(fresh.m_Handle, owner);
        return fresh.m_Handle;
    }

    // The userdata holds the handle and not the joint's address. A script can therefore keep it
    // after the joint is gone: the next use fails in JointOfHandle instead of reading freed
    // memory.
    static void PushHandle(lua_State* L, uint32_t handle)
    {
        uint32_t* block = (uint32_t*)lua_newuserdata(L, sizeof(uint32_t));
        *block = handle;
        luaL_getmetatable(L, JOINT_TYPE_NAME);
        lua_setmetatable(L, -2);
    }

    // Pushes one userdata. Each call makes a new one, even for a joint that already has a handle.
    void PushBox2DJoint(lua_State* L, b2Joint* joint, uint32_t owner)
    {
        QE_LUA_STACK_CHECK(L, 1);
        PushHandle(L, AcquireHandle(L, joint, owner, 0));
    }

    static uint32_t* CheckJointUserdata(lua_State* L, int index)
    {
        return (uint32_t*)qeScript::CheckUserType(L, index, g_JointTypeHash, "Expected user type b2joint");
    }

    // Turns a script argument into a live joint, or raises. Callers use the result without a null
    // test, so they depend on RaiseError not returning.
    b2Joint* CheckBox2DJointAndOwner(lua_State* L, int index, uint32_t* owner)
    {
        uint32_t handle = *CheckJointUserdata(L, index);
        b2Joint* joint = JointOfHandle(handle);
        if (!joint)
            qeScript::RaiseError(L, "Invalid b2joint handle.");
        if (owner)
        {
            // Owner 0 stands for "none recorded". Callers that pass a null owner skip the lookup.
            uint32_t* recorded = g_Joints.m_Owners.Get(handle);
            *owner = recorded ? *recorded : 0;
        }
        return joint;
    }

    b2Joint* CheckBox2DJoint(lua_State* L, int index)
    {
        return CheckBox2DJointAndOwner(L, index, 0);
    }

    // The recorded type goes first because Box2D knows a rope only as a distance joint; GetType
    // would report e_distanceJoint for it. Without an entry, Box2D's own type is the best answer.
    int GetBox2DJointType(b2Joint* joint)
    {
        Box2DJointEntry* entry = FindBox2DJointEntry(joint);
        return entry ? entry->m_Type : (int)joint->GetType();
    }

    static void RaiseWrongType(lua_State* L, const char* function, const char* words)
    {
        qeScript::RaiseError(L, "b2d.joint.%s can only be used with %s joints.", function, words);
    }

    // Compares with the type scripts see, so a rope is refused where e_distanceJoint is asked for,
    // although both are b2DistanceJoint objects.
    b2Joint* CheckBox2DJointOfType(lua_State* L, int index, int type, const char* function, const char* word)
    {
        b2Joint* joint = CheckBox2DJoint(L, index);
        if (GetBox2DJointType(joint) != type)
            RaiseWrongType(L, function, word);
        return joint;
    }

    bool HasBox2DJointHandle(b2Joint* joint)
    {
        return FindBox2DJointEntry(joint) != 0;
    }

    // Returns 0 both for a joint without a handle and for one whose owner is not recorded.
    uint32_t GetBox2DJointOwner(b2Joint* joint)
    {
        Box2DJointEntry* entry = FindBox2DJointEntry(joint);
        uint32_t* owner = entry ? g_Joints.m_Owners.Get(entry->m_Handle) : 0;
        return owner ? *owner : 0;
    }

    // Call this before Box2D frees the joint. A later joint may be given the same address, and
    // would then be taken for the old one through the leftover entry.
    void ReleaseBox2DJointHandle(b2Joint* joint)
    {
        Box2DJointEntry* entry = joint ? g_Joints.m_Joints.Get(JointKey(joint)) : 0;
        if (entry)
            DropHandle(entry->m_Handle);
    }

    // Destroys the gear joints in the handle table that use this joint, and tells whether there
    // were any. The world must not be locked, since DestroyJoint is called directly; Joint_Destroy
    // checks that first.
    bool DestroyBox2DGearJointsOf(b2Joint* joint)
    {
        // Gear joints connect revolute and prismatic joints only, so other types skip the search.
        // IsGearable names the same two types.
        if (joint->GetType() != e_revoluteJoint && joint->GetType() != e_prismaticJoint)
            return false;
        bool destroyed = false;
        // Destroying changes the map, so each pass looks for one gear joint.
        for (;;)
        {
            b2GearJoint* gear = 0;
            for (qeHashTable<uint64_t, Box2DJointEntry>::Iterator it = g_Joints.m_Joints.GetIterator(); it.Next();)
            {
                // The key is turned back into a pointer and dereferenced, which holds only while
                // every key is a live joint. This is why handles are released before their joints
                // are destroyed.
                b2Joint* candidate = (b2Joint*)(uintptr_t)it.GetKey();
                if (candidate->GetType() != e_gearJoint || JointOfHandle(it.GetValue().m_Handle) != candidate)
                    continue;
                b2GearJoint* g = (b2GearJoint*)candidate;
                if (g->GetJoint1() == joint || g->GetJoint2() == joint)
                {
                    gear = g;
                    // Leaves the iterator before anything is erased. With two gear joints on one
                    // joint, the outer loop runs three times: two passes destroy one each and the
                    // third finds none and returns.
                    break;
                }
            }
            if (!gear)
                return destroyed;
            // Read while the gear joint still exists, since the call below frees it.
            b2World* world = gear->GetBodyA()->GetWorld();
            // The handle goes first, so the next pass does not meet the address of a freed joint.
            ReleaseBox2DJointHandle(gear);
            world->DestroyJoint(gear);
            destroyed = true;
        }
    }

    // Empties the table but keeps its storage for reuse. The joints themselves are not destroyed,
    // and the type hash is reset, so the type has to be registered again before userdata can be
    // checked.
    void ClearBox2DJointHandles()
    {
        g_JointTypeHash = 0;
        for (uint32_t i = 0; i < g_Joints.m_Slots.Capacity(); ++i)
        {
            g_Joints.m_Slots.m_Objects[i] = 0;
            g_Joints.m_Slots.m_Versions[i] = 0;
        }
        g_Joints.m_Joints.Clear();
        g_Joints.m_Owners.Clear();
    }

    // Gives the memory back as well, leaving an empty table that can grow again.
    void FreeBox2DJointHandleStorage()
    {
        ClearBox2DJointHandles();
        g_Joints.m_Slots.~qeOpaqueHandleContainer<b2Joint>();
        // The container is rebuilt in place after its explicit destructor call, because g_Joints
        // is a static object: it can be used again, and its destructor will run once more at exit.
        new (&g_Joints.m_Slots) qeOpaqueHandleContainer<b2Joint>();
        qeHashTable<uint64_t, Box2DJointEntry> no_joints;
        // The swap hands the old storage to a local, which releases it at the end of the function.
        g_Joints.m_Joints.Swap(no_joints);
        qeHashTable<uint32_t, uint32_t> no_owners;
        g_Joints.m_Owners.Swap(no_owners);
    }

    // ------------------------------------------------------------------ springs

    void SetBox2DRigidLength(b2DistanceJoint* joint, float length)
    {
        // SetLength returns the length it really stored, which Box2D keeps at b2_linearSlop or
        // above. The bounds must follow that value and not the one asked for.
        length = joint->SetLength(length);
        // Box2D clamps each bound by the other: move the far one first.
        if (length >= joint->GetMaxLength())
        {
            // Growing from 2 to 5: setting the minimum first would clamp it to the old maximum of
            // 2, so the maximum moves to 5 before the minimum.
            joint->SetMaxLength(length);
            joint->SetMinLength(length);
        }
        else
        {
            // Shrinking from 5 to 2: the maximum cannot go below the old minimum of 5, so the
            // minimum moves down first.
            joint->SetMinLength(length);
            joint->SetMaxLength(length);
        }
    }

    // Applies the entry's frequency and damping ratio to the joint.
    void ApplyBox2DJointSpring(b2Joint* joint, const Box2DJointEntry& entry)
    {
        // Stays 0 for a rigid distance joint, so the setters below also clear what an earlier
        // spring left behind.
        float stiffness = 0.0f, damping = 0.0f;
        b2Body* a = joint->GetBodyA();
        b2Body* b = joint->GetBodyB();
        // Switches on the recorded type, not on GetType. A rope therefore reaches the default case
        // and keeps its bounds, where the distance case would make it rigid.
        switch (entry.m_Type)
        {
        case e_distanceJoint:
        {
            b2DistanceJoint* distance = (b2DistanceJoint*)joint;
            if (entry.m_Frequency > 0.0f)
            {
                b2LinearStiffness(stiffness, damping, entry.m_Frequency, entry.m_DampingRatio, a, b);
                // Opens both bounds so that the spring alone governs the length; equal bounds left
                // from a rigid joint would hold it still.
                distance->SetMinLength(0.0f);
                distance->SetMaxLength(b2_maxFloat);
            }
            else
            {
                // GetLength is the rest length, not the present distance between the anchors, so a
                // stretched spring is pulled back to the length it was given.
                SetBox2DRigidLength(distance, distance->GetLength());
            }
            distance->SetStiffness(stiffness);
            distance->SetDamping(damping);
            break;
        }
        case e_mouseJoint:
            // The stiffness follows from the bodies' combined mass. Two bodies of mass 1 combine
            // to 0.5; at 1 Hz that gives 0.5 * (2 * pi)^2, about 19.7, and with a ratio of 0.5 a
            // damping of about 3.14.
            b2LinearStiffness(stiffness, damping, entry.m_Frequency, entry.m_DampingRatio, a, b);
            ((b2MouseJoint*)joint)->SetStiffness(stiffness);
            ((b2MouseJoint*)joint)->SetDamping(damping);
            break;
        case e_weldJoint:
            // A weld's spring acts on the angle, so rotational inertia takes the place of mass.
            // Frequency 0 gives stiffness 0, which Box2D treats as a rigid weld.
            b2AngularStiffness(stiffness, damping, entry.m_Frequency, entry.m_DampingRatio, a, b);
            ((b2WeldJoint*)joint)->SetStiffness(stiffness);
            ((b2WeldJoint*)joint)->SetDamping(damping);
            break;
        case e_wheelJoint:
            b2LinearStiffness(stiffness, damping, entry.m_Frequency, entry.m_DampingRatio, a, b);
            ((b2WheelJoint*)joint)->SetStiffness(stiffness);
            ((b2WheelJoint*)joint)->SetDamping(damping);
            break;
        default:
            break;
        }
    }

    // ------------------------------------------------------------------ definition tables

    struct DefReader
    {
        lua_State* L;
        int        m_Table;   // 0 without a table
    };

    // Tells a missing key from one that is present, which the value left in an output variable
    // cannot show.
    static bool HasField(DefReader& r, const char* key)
    {
        if (!r.m_Table)
            return false;
        lua_getfield(r.L, r.m_Table, key);
        bool present = !lua_isnil(r.L, -1);
        lua_pop(r.L, 1);
        return present;
    }

    // A missing key leaves the default in place, while an explicit false overrides it. Lua's truth
    // rules apply: 0 and the empty string count as true.
    static void ReadBool(DefReader& r, const char* key, bool* out)
    {
        if (!r.m_Table)
            return;
        lua_getfield(r.L, r.m_Table, key);
        if (!lua_isnil(r.L, -1))
            *out = lua_toboolean(r.L, -1) != 0;
        lua_pop(r.L, 1);
    }

    // Returns whether the key gave a number and leaves the default untouched if not. The value may
    // still be infinite or NaN; ReadNumber and the gear creator test for that themselves.
    static bool ReadAnyNumber(DefReader& r, const char* key, float* out)
    {
        lua_Number value = 0;
        if (!r.m_Table || !GetBox2DNumberField(r.L, r.m_Table, key, false, &value))
            return false;
        *out = ToBox2DFloat(value);
        return true;
    }

    // Box2D takes NaN and infinities without a word and moves the bodies to
    // NaN at the next step.
    static void ReadNumber(DefReader& r, const char* key, float* out)
    {
        if (ReadAnyNumber(r, key, out) && !isfinite(*out))
            qeScript::RaiseError(r.L, "%s must be a finite number.", key);
    }

    // The first name wins if both are given: {frequency = 4, hertz = 2} yields 4. With neither,
    // the default stays.
    static void ReadAlias(DefReader& r, const char* key, const char* alias, float* out)
    {
        ReadNumber(r, HasField(r, key) ? key : alias, out);
    }

    // Points are scaled only when the table gives them.
    static void ReadPoint(DefReader& r, const char* key, b2Vec2* out)
    {
        if (r.m_Table)
            CheckBox2DPointField(r.L, r.m_Table, key, false, out);
    }

    static void ReadDirection(DefReader& r, const char* key, b2Vec2* out)
    {
        if (r.m_Table)
            CheckBox2DDirectionField(r.L, r.m_Table, key, out);
    }

    // The shared steps of the nine body-to-body creators, up to the
    // definition table; returns its index (0 without one).
    static int BeginCreate(lua_State* L, b2JointDef* def, uint32_t* owner)
    {
        *owner = GetBox2DBodyOwnerCollection(L, 1);
        b2Body* a = CheckBox2DBody(L, 1);
        b2Body* b = CheckBox2DBody(L, 2);
        // Tested along with the lock and the identity of the bodies before the table is read, so a
        // refused call has created nothing.
        if (a->GetWorld() != b->GetWorld())
            qeScript::RaiseError(L, "joints can only be connected to bodies in the same Box2D world.");
        if (a->GetWorld()->IsLocked())
            qeScript::RaiseError(L, "Could not create joint. The world is locked.");
        // Box2D aborts on a joint of a body with itself.
        if (a == b)
            qeScript::RaiseError(L, "joints can only connect two different bodies.");
        int table = 0;
        // A missing or nil third argument means all defaults; anything else must be a table.
        if (!lua_isnoneornil(L, 3))
        {
            luaL_checktype(L, 3, LUA_TTABLE);
            table = 3;
        }
        def->bodyA = a;
        def->bodyB = b;
        def->userData.pointer = 0;
        // Done before the joint exists. An error for a full table raised after CreateJoint would
        // leave a joint in the world that the script has no handle to.
        ReserveJointSlot(L);
        return table;
    }

    // Every check that can refuse the definition has to come before this call. The type is passed
    // in, and not read from the joint, because a rope would come back as a distance joint.
    static int FinishCreate(lua_State* L, b2JointDef* def, uint32_t owner, int type, float frequency, float ratio)
    {
        Box2DJointEntry entry;
        // A placeholder; AcquireHandle fills in the real handle once the slot is taken.
        entry.m_Handle = 0;
        entry.m_Type = type;
        entry.m_Frequency = frequency;
        entry.m_DampingRatio = ratio;
        b2Joint* joint = def->bodyA->GetWorld()->CreateJoint(def);
        QE_LUA_STACK_CHECK(L, 1);
        PushHandle(L, AcquireHandle(L, joint, owner, &entry));
        return 1;
    }

    // Box2D aborts on limits out of order, even when they are not enabled.
    static void CheckLimitOrder(lua_State* L, float lower, float upper, const char* lower_key, const char* upper_key)
    {
        // Written as a negated <= so that NaN, which fails every comparison, is refused too. Equal
        // limits pass.
        if (!(lower <= upper))
            qeScript::RaiseError(L, "%s must not be above %s.", lower_key, upper_key);
    }

    static int Joint_CreateDistance(lua_State* L)
    {
        b2DistanceJointDef def;
        uint32_t owner;
        // BeginCreate also fills in the bodies and the owner, so it has to run before any field is
        // read.
        DefReader r = {L, BeginCreate(L, &def, &owner)};
        float scale = GetBox2DPhysicsScale();
        float length = 1.0f, frequency = 0.0f, ratio = 0.0f;
        def.localAnchorA.SetZero();
        def.localAnchorB.SetZero();
        ReadBool(r, "collide_connected", &def.collideConnected);
        ReadPoint(r, "local_anchor_a", &def.localAnchorA);
        ReadPoint(r, "local_anchor_b", &def.localAnchorB);
        ReadNumber(r, "length", &length);
        ReadAlias(r, "frequency", "hertz", &frequency);
        ReadAlias(r, "damping", "damping_ratio", &ratio);
        // The default of 1 is scaled like a given length, unlike the default anchors. With a scale
        // of 0.01, a length of 100 becomes 1 and a missing one becomes 0.01.
        def.length = length * scale;
        if (frequency > 0.0f)
        {
            // The same choice as in ApplyBox2DJointSpring; the two must agree, or setting the
            // frequency later would give a different joint from creating it with that frequency.
            def.minLength = 0.0f;
            def.maxLength = b2_maxFloat;
            b2LinearStiffness(def.stiffness, def.damping, frequency, ratio, def.bodyA, def.bodyB);
        }
        else
        {
            def.minLength = def.maxLength = def.length;
            def.stiffness = def.damping = 0.0f;
        }
        return FinishCreate(L, &def, owner, e_distanceJoint, frequency, ratio);
    }

    static int Joint_CreateMouse(lua_State* L)
    {
        b2MouseJointDef def;
        uint32_t owner;
        DefReader r = {L, BeginCreate(L, &def, &owner)};
        float frequency = 5.0f, ratio = 0.7f;
        def.target.SetZero();
        // Without max_force the joint may apply no force, so it does not pull the body.
        def.maxForce = 0.0f;
        ReadBool(r, "collide_connected", &def.collideConnected);
        ReadPoint(r, "target", &def.target);
        ReadNumber(r, "max_force", &def.maxForce);
        ReadAlias(r, "frequency", "hertz", &frequency);
        ReadAlias(r, "damping", "damping_ratio", &ratio);
        // Force contains one factor of length, hence one factor of the scale: at 0.1, a max_force
        // of 500 becomes 50.
        def.maxForce *= GetBox2DPhysicsScale();
        b2LinearStiffness(def.stiffness, def.damping, frequency, ratio, def.bodyA, def.bodyB);
        return FinishCreate(L, &def, owner, e_mouseJoint, frequency, ratio);
    }

    static int Joint_CreatePrismatic(lua_State* L)
    {
        b2PrismaticJointDef def;
        uint32_t owner;
        DefReader r = {L, BeginCreate(L, &def, &owner)};
        float scale = GetBox2DPhysicsScale();
        // The axis along which the bodies may slide, the x axis of body A unless the table gives
        // another.
        def.localAxisA.Set(1.0f, 0.0f);
        ReadBool(r, "collide_connected", &def.collideConnected);
        ReadPoint(r, "local_anchor_a", &def.localAnchorA);
        ReadPoint(r, "local_anchor_b", &def.localAnchorB);
        ReadDirection(r, "local_axis_a", &def.localAxisA);
        ReadNumber(r, "reference_angle", &def.referenceAngle);
        ReadBool(r, "enable_limit", &def.enableLimit);
        ReadNumber(r, "lower_translation", &def.lowerTranslation);
        ReadNumber(r, "upper_translation", &def.upperTranslation);
        ReadBool(r, "enable_motor", &def.enableMotor);
        ReadNumber(r, "max_motor_force", &def.maxMotorForce);
        ReadNumber(r, "motor_speed", &def.motorSpeed);
        def.lowerTranslation *= scale;
        def.upperTranslation *= scale;
        // Checked even with enable_limit off. Both limits default to 0, so giving only a
        // lower_translation of 10 is refused, as 10 is above 0.
        CheckLimitOrder(L, def.lowerTranslation, def.upperTranslation, "lower_translation", "upper_translation");
        def.maxMotorForce *= scale;
        // A prismatic motor's speed is a length per second and is scaled; the revolute and wheel
        // motors turn, so theirs is not.
        def.motorSpeed *= scale;
        return FinishCreate(L, &def, owner, e_prismaticJoint, 0.0f, 0.0f);
    }

    static int Joint_CreateRevolute(lua_State* L)
    {
        b2RevoluteJointDef def;
        uint32_t owner;
        DefReader r = {L, BeginCreate(L, &def, &owner)};
        ReadBool(r, "collide_connected", &def.collideConnected);
        ReadPoint(r, "local_anchor_a", &def.localAnchorA);
        ReadPoint(r, "local_anchor_b", &def.localAnchorB);
        ReadNumber(r, "reference_angle", &def.referenceAngle);
        ReadBool(r, "enable_limit", &def.enableLimit);
        ReadNumber(r, "lower_angle", &def.lowerAngle);
        ReadNumber(r, "upper_angle", &def.upperAngle);
        ReadBool(r, "enable_motor", &def.enableMotor);
        ReadNumber(r, "max_motor_torque", &def.maxMotorTorque);
        ReadNumber(r, "motor_speed", &def.motorSpeed);
        // The torque is scaled, but the angles and the motor speed are in radians and pass through
        // unchanged.
        def.maxMotorTorque *= GetBox2DPhysicsScale();
        CheckLimitOrder(L, def.lowerAngle, def.upperAngle, "lower_angle", "upper_angle");
        return FinishCreate(L, &def, owner, e_revoluteJoint, 0.0f, 0.0f);
    }

    static int Joint_CreateWeld(lua_State* L)
    {
        b2WeldJointDef def;
        uint32_t owner;
        DefReader r = {L, BeginCreate(L, &def, &owner)};
        float frequency = 0.0f, ratio = 0.0f;
        ReadBool(r, "collide_connected", &def.collideConnected);
        ReadPoint(r, "local_anchor_a", &def.localAnchorA);
        ReadPoint(r, "local_anchor_b", &def.localAnchorB);
        ReadNumber(r, "reference_angle", &def.referenceAngle);
        ReadAlias(r, "frequency", "hertz", &frequency);
        ReadAlias(r, "damping", "damping_ratio", &ratio);
        // Also runs without a frequency: 0 gives zero stiffness and damping, the rigid weld.
        b2AngularStiffness(def.stiffness, def.damping, frequency, ratio, def.bodyA, def.bodyB);
        return FinishCreate(L, &def, owner, e_weldJoint, frequency, ratio);
    }

    static int Joint_CreateWheel(lua_State* L)
    {
        b2WheelJointDef def;
        uint32_t owner;
        DefReader r = {L, BeginCreate(L, &def, &owner)};
        // These defaults go through the conversion too, so a wheel created without a table still
        // has a spring.
        float frequency = 2.0f, ratio = 0.7f;
        def.localAxisA.Set(1.0f, 0.0f);
        ReadBool(r, "collide_connected", &def.collideConnected);
        ReadPoint(r, "local_anchor_a", &def.localAnchorA);
        ReadPoint(r, "local_anchor_b", &def.localAnchorB);
        ReadDirection(r, "local_axis_a", &def.localAxisA);
        ReadBool(r, "enable_motor", &def.enableMotor);
        ReadNumber(r, "max_motor_torque", &def.maxMotorTorque);
        ReadNumber(r, "motor_speed", &def.motorSpeed);
        ReadAlias(r, "frequency", "hertz", &frequency);
        ReadAlias(r, "damping", "damping_ratio", &ratio);
        def.maxMotorTorque *= GetBox2DPhysicsScale();
        b2LinearStiffness(def.stiffness, def.damping, frequency, ratio, def.bodyA, def.bodyB);
        return FinishCreate(L, &def, owner, e_wheelJoint, frequency, ratio);
    }

    static int Joint_CreateFriction(lua_State* L)
    {
        b2FrictionJointDef def;
        uint32_t owner;
        DefReader r = {L, BeginCreate(L, &def, &owner)};
        float scale = GetBox2DPhysicsScale();
        ReadBool(r, "collide_connected", &def.collideConnected);
        ReadPoint(r, "local_anchor_a", &def.localAnchorA);
        ReadPoint(r, "local_anchor_b", &def.localAnchorB);
        ReadNumber(r, "max_force", &def.maxForce);
        ReadNumber(r, "max_torque", &def.maxTorque);
        def.maxForce *= scale;
        def.maxTorque *= scale;
        return FinishCreate(L, &def, owner, e_frictionJoint, 0.0f, 0.0f);
    }

    static int Joint_CreateRope(lua_State* L)
    {
        b2DistanceJointDef def;
        uint32_t owner;
        DefReader r = {L, BeginCreate(L, &def, &owner)};
        float max_length = 0.0f;
        // Default anchors are in Box2D units, since ReadPoint scales only the points a table
        // gives.
        def.localAnchorA.Set(-1.0f, 0.0f);
        def.localAnchorB.Set(1.0f, 0.0f);
        ReadBool(r, "collide_connected", &def.collideConnected);
        ReadPoint(r, "local_anchor_a", &def.localAnchorA);
        ReadPoint(r, "local_anchor_b", &def.localAnchorB);
        ReadNumber(r, "max_length", &max_length);
        def.maxLength = def.length = max_length * GetBox2DPhysicsScale();
        def.minLength = b2_linearSlop;
        def.stiffness = def.damping = 0.0f;
        // The one place where the rope type is recorded. Without it, GetBox2DJointType would
        // answer e_distanceJoint and a later spring update would treat the rope as one.
        return FinishCreate(L, &def, owner, BOX2D_JOINT_TYPE_ROPE, 0.0f, 0.0f);
    }

    static int Joint_CreatePulley(lua_State* L)
    {
        b2PulleyJointDef def;
        uint32_t owner;
        DefReader r = {L, BeginCreate(L, &def, &owner)};
        float scale = GetBox2DPhysicsScale();
        def.collideConnected = true;
        def.localAnchorA.Set(-1.0f, 0.0f);
        def.localAnchorB.Set(1.0f, 0.0f);
        def.groundAnchorA.Set(-1.0f, 1.0f);
        def.groundAnchorB.Set(1.0f, 1.0f);
        def.lengthA = def.lengthB = 0.0f;
        ReadBool(r, "collide_connected", &def.collideConnected);
        ReadPoint(r, "local_anchor_a", &def.localAnchorA);
        ReadPoint(r, "local_anchor_b", &def.localAnchorB);
        ReadPoint(r, "ground_anchor_a", &def.groundAnchorA);
        ReadPoint(r, "ground_anchor_b", &def.groundAnchorB);
        ReadNumber(r, "length_a", &def.lengthA);
        ReadNumber(r, "length_b", &def.lengthB);
        ReadNumber(r, "ratio", &def.ratio);
        // Lengths are scaled; the ratio compares two lengths and has no unit, so it is not.
        def.lengthA *= scale;
        def.lengthB *= scale;
        // Box2D aborts on a pulley without a ratio.
        if (!(def.ratio != 0.0f) || !isfinite(def.ratio))
            qeScript::RaiseError(L, "a pulley joint's ratio must be a finite number other than 0.");
        return FinishCreate(L, &def, owner, e_pulleyJoint, 0.0f, 0.0f);
    }

    // Must name the same types as the early return in DestroyBox2DGearJointsOf. A type allowed
    // only here could be destroyed while a gear joint still points to it.
    static bool IsGearable(b2Joint* joint)
    {
        return joint->GetType() == e_revoluteJoint || joint->GetType() == e_prismaticJoint;
    }

    // Takes joints where the other creators take bodies, so it repeats the world, lock and table
    // checks of BeginCreate. The new joint gets the owner of the first joint.
    static int Joint_CreateGear(lua_State* L)
    {
        uint32_t owner = 0;
        b2Joint* joint1 = CheckBox2DJointAndOwner(L, 1, &owner);
        b2Joint* joint2 = CheckBox2DJoint(L, 2);
        if (!IsGearable(joint1) || !IsGearable(joint2))
            qeScript::RaiseError(L, "gear joints can only connect revolute and prismatic joints.");
        // The gear acts on body B of each joint, so a shared one would connect a body with itself.
        if (joint1->GetBodyB() == joint2->GetBodyB())
            qeScript::RaiseError(L, "gear joints must connect joints with different secondary bodies.");
        // Box2D's gear joint asserts that both of them are dynamic.
        if (joint1->GetBodyB()->GetType() != b2_dynamicBody || joint2->GetBodyB()->GetType() != b2_dynamicBody)
            qeScript::RaiseError(L, "gear joints can only connect joints whose body B is dynamic.");
        b2World* world = joint1->GetBodyA()->GetWorld();
        if (world != joint2->GetBodyA()->GetWorld())
            qeScript::RaiseError(L, "gear joints can only connect joints in the same Box2D world.");
        if (world->IsLocked())
            qeScript::RaiseError(L, "Could not create joint. The world is locked.");
        b2GearJointDef def;
        DefReader r = {L, 0};
        if (!lua_isnoneornil(L, 3))
        {
            luaL_checktype(L, 3, LUA_TTABLE);
            r.m_Table = 3;
        }
        def.joint1 = joint1;
        def.joint2 = joint2;
        // FinishCreate finds the world through bodyA, so this must be set before it is called.
        def.bodyA = joint1->GetBodyB();
        def.bodyB = joint2->GetBodyB();
        def.userData.pointer = 0;
        ReadBool(r, "collide_connected", &def.collideConnected);
        // Read without ReadNumber's own check, so that the message below can name the gear joint.
        // That check also covers the default ratio.
        ReadAnyNumber(r, "ratio", &def.ratio);
        if (!isfinite(def.ratio))
            qeScript::RaiseError(L, "a gear joint's ratio must be a finite number.");
        ReserveJointSlot(L);
        return FinishCreate(L, &def, owner, e_gearJoint, 0.0f, 0.0f);
    }

    static int Joint_Destroy(lua_State* L)
    {
        b2Joint* joint = CheckBox2DJoint(L, 1);
        b2World* world = joint->GetBodyA()->GetWorld();
        if (world->IsLocked())
            qeScript::RaiseError(L, "Could not destroy joint. The world is locked.");
        // The order matters: first the gear joints, while this joint can still be compared with
        // theirs; then the handle, while the address is valid; the joint itself last.
        DestroyBox2DGearJointsOf(joint);
        ReleaseBox2DJointHandle(joint);
        world->DestroyJoint(joint);
        return 0;
    }

    // ------------------------------------------------------------------ meta functions

    static int Joint_ToString(lua_State* L)
    {
        // Raises for a joint that has been destroyed, so even printing such a handle is an error.
        b2Joint* joint = CheckBox2DJoint(L, 1);
        lua_pushfstring(L, "Box2D.%s = %p", JOINT_TYPE_NAME, (void*)joint);
        return 1;
    }

    // Compares handles without resolving them, so it also works for destroyed joints. Two userdata
    // pushed for one joint are equal because they share its handle; a value of another type gives
    // false.
    static int Joint_Eq(lua_State* L)
    {
        uint32_t* a = (uint32_t*)qeScript::ToUserType(L, 1, g_JointTypeHash);
        uint32_t* b = (uint32_t*)qeScript::ToUserType(L, 2, g_JointTypeHash);
        lua_pushboolean(L, a && b && *a == *b);
        return 1;
    }

    static const luaL_Reg JOINT_META[] = {
        {"__tostring", Joint_ToString},
        {"__eq", Joint_Eq},
        {0, 0},
    };

    static const luaL_Reg JOINT_CREATORS[] = {
        {"create_distance", Joint_CreateDistance},
        {"create_mouse", Joint_CreateMouse},
        {"create_prismatic", Joint_CreatePrismatic},
        {"create_revolute", Joint_CreateRevolute},
        {"create_weld", Joint_CreateWeld},
        {"create_wheel", Joint_CreateWheel},
        {"create_friction", Joint_CreateFriction},
        {"create_rope", Joint_CreateRope},
        {"create_pulley", Joint_CreatePulley},
        {"create_gear", Joint_CreateGear},
        {0, 0},
    };

    // Has no closing entry, unlike the function lists: the loop that reads it takes its length
    // from sizeof.
    static const struct { const char* m_Name; int m_Value; } JOINT_NUMBERS[] = {
        {"JOINT_TYPE_UNKNOWN", e_unknownJoint},
        {"JOINT_TYPE_REVOLUTE", e_revoluteJoint},
        {"JOINT_TYPE_PRISMATIC", e_prismaticJoint},
        {"JOINT_TYPE_DISTANCE", e_distanceJoint},
        {"JOINT_TYPE_PULLEY", e_pulleyJoint},
        {"JOINT_TYPE_MOUSE", e_mouseJoint},
        {"JOINT_TYPE_GEAR", e_gearJoint},
        {"JOINT_TYPE_WHEEL", e_wheelJoint},
        {"JOINT_TYPE_WELD", e_weldJoint},
        {"JOINT_TYPE_FRICTION", e_frictionJoint},
        {"JOINT_TYPE_ROPE", BOX2D_JOINT_TYPE_ROPE},
        {"LIMIT_STATE_INACTIVE", 0},
        {"LIMIT_STATE_AT_LOWER", 1},
        {"LIMIT_STATE_AT_UPPER", 2},
        {"LIMIT_STATE_EQUAL", 3},
    };

    // Expects the "b2d" table on top of the stack and leaves the stack as it was.
    void RegisterBox2DJointFunctions(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        // Has to run before any joint is checked, since CheckJointUserdata and Joint_Eq rely on
        // the hash.
        g_JointTypeHash = qeScript::RegisterUserType(L, JOINT_TYPE_NAME, 0, JOINT_META);
        lua_newtable(L);
        lua_pushcfunction(L, Joint_Destroy);
        lua_setfield(L, -2, "destroy");
        // A null name makes luaL_register add to the table on top of the stack, the new one, and
        // leave it there.
        luaL_register(L, 0, GetBox2DJointAccessors());
        luaL_register(L, 0, JOINT_CREATORS);
        for (uint32_t i = 0; i < sizeof(JOINT_NUMBERS) / sizeof(JOINT_NUMBERS[0]); ++i)
        {
            lua_pushinteger(L, JOINT_NUMBERS[i].m_Value);
            lua_setfield(L, -2, JOINT_NUMBERS[i].m_Name);
        }
        // Stores the finished table in its parent and pops it, which balances the lua_newtable
        // above.
        lua_setfield(L, -2, "joint");
    }
}
