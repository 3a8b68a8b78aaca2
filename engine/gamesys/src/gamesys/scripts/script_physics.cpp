// The "physics" Lua module. Every function works on the collision world of
// the calling script's collection (or of the collision object it names) and
// checks all of its arguments before it changes anything in the world.
// Nearly every function can raise, and a raise unwinds through a stack
// check's scope (which would then report a false imbalance), so the module
// functions carry none.
#include <stdlib.h>
#include <string.h>

#include <physics_ydf.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gamesys/script_helpers.h>
#include <qesdk/gamesys/script_physics.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

#include "../components/comp_collision_object_private.h"

// The Lua headers declare plain C functions, so they are included with C linkage; otherwise the
// linker would look for mangled C++ names.
extern "C"
{
#include <lauxlib.h>
#include <lua.h>
}

namespace qeGameSystem
{
    // Declared by hand here because its definition sits in another source file;
    // ScriptPhysicsRegister calls it before it builds the Lua table.
    void RegisterPhysicsResponseDecoders();   // script_physics_events.cpp

    // The context is stored under this name but fetched by the name's 32-bit hash, so both sides
    // must keep using this one constant.
    static const char* const PHYSICS_CONTEXT_NAME = "__PhysicsContext";
    // Serves two lookups: the component type index found at registration, and the component a
    // script names in a call.
    static const char* const COLLISION_OBJECT_EXT = "collisionobjectc";
    // Ends without a period because CheckWorld appends one or leaves it out, as its caller asks.
    static const char* const NO_WORLD_TEXT = "Physics world doesn't exist. Make sure you have at least one physics component in collection";

    // What the module keeps between calls. ScriptPhysicsRegister allocates it and stores a bare
    // pointer to it in the script context; ScriptPhysicsFinalize deletes it.
    struct PhysicsScriptContext
    {
        // Receiver of the requests that raycast_async posts; the other functions call into the
        // world directly and don't use it.
        qeMessage::HSocket m_Socket;              // "@physics"
        // Picks the collision world out of a collection's worlds in CheckWorld.
        uint32_t           m_ComponentTypeIndex;  // of "collisionobjectc"
    };

    // A world's listener: the component's record and the script callback it calls.
    struct ScriptEventListener
    {
        // Embedded, not pointed to: the world is given the address of this member, so deleting the
        // record also ends the listener the world knows. Clear the world's pointer whenever the
        // record goes.
        CollisionEventListener    m_Listener;
        // Owned by the record and destroyed with it in ReleaseListener.
        qeScript::ScriptCallback* m_Callback;
    };

    // Indexed by the numeric value of JointResult, so the order of the texts must follow that
    // enum. A value inserted in the middle of the enum would shift every message after it.
    static const char* const JOINT_RESULT_TEXTS[] = {
        "result ok",
        "not supported",
        "a joint with that id already exist",
        "joint id not found",
        "joint not connected",
        "physics world locked (in the middle of a time step)",
        "unknown error",
    };

    // Turns a result into text for error messages, and copes with values that have no entry.
    static const char* JointResultText(JointResult result)
    {
        // The unsigned cast lets one comparison cover both ends: a result of -1 becomes
        // 4294967295, fails the bound and yields "unknown error" instead of reading before the
        // array.
        uint32_t r = (uint32_t)result;
        return r < sizeof(JOINT_RESULT_TEXTS) / sizeof(JOINT_RESULT_TEXTS[0]) ? JOINT_RESULT_TEXTS[r] : "unknown error";
    }

    // ------------------------------------------------------------------ common steps

    static PhysicsScriptContext* GetPhysicsContext(lua_State* L)
    {
        // Hashed once, on the first call, and reused by every later lookup.
        static const uint32_t name_hash = qeHashString32(PHYSICS_CONTEXT_NAME);
        qeScript::GetContextValue(L, name_hash);
        // Gives null when the stored value is nil, which is the case after ScriptPhysicsFinalize
        // or when registration stopped early. Callers must allow for that or call CheckWorld,
        // which raises on it.
        PhysicsScriptContext* context = (PhysicsScriptContext*)lua_touserdata(L, -1);
        // The pointer stays valid after the pop because it is a light userdata: Lua holds only the
        // address, and the garbage collector never frees what it points to.
        lua_pop(L, 1);
        return context;
    }

    // The collection's world; a context that registration could not store
    // reaches no world either.
    static CollisionWorld* CheckWorld(lua_State* L, bool with_period = true)
    {
        qeGameObject::HCollection collection = GetScriptCollection(L);
        PhysicsScriptContext* context = GetPhysicsContext(L);
        // A null context skips the lookup and falls into the same error as a collection without a
        // physics world, so callers get a usable world or don't get control back.
        CollisionWorld* world = context ? (CollisionWorld*)qeGameObject::GetCollectionWorld(collection, context->m_ComponentTypeIndex) : 0;
        if (!world)
            qeScript::RaiseError(L, "%s%s", NO_WORLD_TEXT, with_period ? "." : "");
        return world;
    }

    // Resolves the collision object named by the argument at `index` and hands back its world too.
    // The world therefore comes from the object itself, not from CheckWorld, and no physics
    // context is needed.
    static CollisionComponent* CheckComponent(lua_State* L, int index, CollisionWorld** out_world)
    {
        // Start as null so that both outputs are defined whatever the resolver fills in.
        void* world = 0;
        void* component = 0;
        ResolveComponentFromLua(L, index, COLLISION_OBJECT_EXT, &world, &component, 0);
        *out_world = (CollisionWorld*)world;
        return (CollisionComponent*)component;
    }

    // Obtains the caller's URL or raises an error that names the function. Several callers never
    // use the URL and call this only to insist on a requesting instance.
    static void CheckRequester(lua_State* L, const char* function, qeMessage::URL* out_url)
    {
        if (!qeScript::GetURL(L, out_url))
            qeScript::RaiseError(L, "could not find a requesting instance for physics.%s", function);
    }

    // Combines the group hashes in the table at `index` into one bit mask. The hashes are the
    // table's values and the keys are ignored; an empty table gives 0, and a group listed twice
    // sets the same bit once. `index` must be positive, because the loop pushes onto the stack and
    // a relative index would then mean another slot.
    static uint16_t CheckGroupMask(lua_State* L, int index, CollisionWorld* world)
    {
        luaL_checktype(L, index, LUA_TTABLE);
        uint16_t mask = 0;
        // A nil key tells lua_next to start the traversal.
        lua_pushnil(L);
        while (lua_next(L, index))
        {
            // With groups on bits 1 and 4, for example, the mask grows from 0 to 0x0002 and then
            // to 0x0012.
            mask |= AcquireGroupBit(world, qeScript::CheckHash(L, -1));
            // Drops the value but keeps the key, which the next lua_next call needs to find its
            // place.
            lua_pop(L, 1);
        }
        return mask;
    }

    // ------------------------------------------------------------------ ray casts

    static void SetHashField(lua_State* L, const char* key, uint64_t hash)
    {
        // Expects the table on top of the stack. The push moves it to -2, which is where
        // lua_setfield looks for it, and the value is consumed, so the table is on top again
        // afterwards.
        qeScript::PushHash(L, hash);
        lua_setfield(L, -2, key);
    }

    // Leaves one new table describing the hit on top of the stack; the caller either returns it or
    // stores it in a list.
    static void PushHit(lua_State* L, CollisionWorld* world, const qePhysics::RayCastResult& hit)
    {
        // Sized for exactly the five named fields set below, so the table need not grow while it
        // is filled.
        lua_createtable(L, 0, 5);
        lua_pushnumber(L, hit.m_Fraction);
        lua_setfield(L, -2, "fraction");
        qeScript::PushVector3(L, hit.m_Position);
        lua_setfield(L, -2, "position");
        qeScript::PushVector3(L, hit.m_Normal);
        lua_setfield(L, -2, "normal");
        // The hit carries the group as bits, while scripts know groups by hash, so it is
        // translated back through the same world that the ray was cast in.
        SetHashField(L, "group", GroupHashFromBits(world, hit.m_CollisionObjectGroup));
        // The cast relies on each collision object's user data being its CollisionComponent.
        SetHashField(L, "id", GetComponentInstanceId((CollisionComponent*)hit.m_CollisionObjectUserData));
    }

    // physics.raycast(from, to, groups, [options])
    static int Physics_RayCast(lua_State* L)
    {
        qeMessage::URL requester;
        CheckRequester(L, "raycast", &requester);
        CollisionWorld* world = CheckWorld(L);
        // Copied by value, so that the later checks and pushes don't depend on memory that belongs
        // to a Lua value.
        qeVMath::Vector3 from = *qeScript::CheckVector3(L, 1);
        qeVMath::Vector3 to = *qeScript::CheckVector3(L, 2);
        uint16_t mask = CheckGroupMask(L, 3, world);
        // The mere presence of a table changes the shape of the result. With three hits, no
        // options gives the first hit itself, {} gives a list holding that one hit, and {all =
        // true} gives a list of three.
        bool list = lua_istable(L, 4);
        bool all = false;
        if (list)
        {
            lua_getfield(L, 4, "all");
            // Lua truth applies: a missing field or false means off, while any other value, even
            // 0, means on.
            all = lua_toboolean(L, -1) != 0;
            lua_pop(L, 1);
        }
        qePhysics::RayCastRequest request;
        request.m_From = from;
        request.m_To = to;
        request.m_Mask = mask;
        request.m_ReturnAllResults = all ? 1 : 0;
        // Created only after the last argument check, because a Lua raise may leave the function
        // without running C++ destructors.
        qeArray<qePhysics::RayCastResult> hits;
        hits.SetCapacity(32);
        CastRayImmediate(world, request, hits);
        // A miss is nil in both modes, so a script that asked for a list must test for nil before
        // it walks the result.
        if (hits.Empty())
        {
            lua_pushnil(L);
            return 1;
        }
        if (!list)
        {
            PushHit(L, world, hits[0]);
            return 1;
        }
        // Without "all" the list is held to one entry, whatever number of hits came back.
        uint32_t count = all ? hits.Size() : 1;
        lua_createtable(L, (int)count, 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            PushHit(L, world, hits[i]);
            // Lua lists start at 1, so hits[0] is stored at index 1. The call also pops the hit
            // and leaves the list on top for the next round.
            lua_rawseti(L, -2, (int)i + 1);
        }
        return 1;
    }

    // physics.raycast_async(from, to, groups, [request_id])
    static int Physics_RayCastAsync(lua_State* L)
    {
        // Counts the arguments as passed, so an explicit nil in fourth place is not the same as
        // leaving it out: n is 4 and the integer check below rejects the nil.
        int n = lua_gettop(L);
        qeMessage::URL requester;
        CheckRequester(L, "raycast_async", &requester);
        // May be null at this point, but CheckWorld on the next line raises in that case, so the
        // later use of context->m_Socket depends on that call coming first.
        PhysicsScriptContext* context = GetPhysicsContext(L);
        CollisionWorld* world = CheckWorld(L, false);
        qeVMath::Vector3 from = *qeScript::CheckVector3(L, 1);
        qeVMath::Vector3 to = *qeScript::CheckVector3(L, 2);
        uint16_t mask = CheckGroupMask(L, 3, world);
        lua_Integer request_id = 0;
        if (n >= 4)
        {
            // Range-checked as a lua_Integer, before the cast to uint32_t: 255 is accepted, 256
            // and -1 raise. When it is left out the id is 0, the same as an explicit 0.
            request_id = luaL_checkinteger(L, 4);
            if (request_id < 0 || request_id > 255)
                return qeScript::RaiseError(L, "request_id must be between 0-255");
        }
        qeGameSystemYDF::RequestRayCast request;
        // The struct is posted as raw bytes, so padding and any field not set below must have a
        // defined value.
        memset(&request, 0, sizeof(request));
        request.m_From.m_X = from.x;
        request.m_From.m_Y = from.y;
        request.m_From.m_Z = from.z;
        request.m_To.m_X = to.x;
        request.m_To.m_Y = to.y;
        request.m_To.m_Z = to.z;
        request.m_Mask = mask;
        request.m_RequestId = (uint32_t)request_id;
        qeMessage::URL receiver;
        qeMessage::ClearURL(&receiver);
        // Only the socket is set on the cleared URL: the request is addressed to the physics
        // socket as a whole and not to an object behind it.
        qeMessage::SetSocket(&receiver, context->m_Socket);
        const qeYDF::MessageDescriptor* descriptor = qeGameSystemYDF::RequestRayCast::m_YDFDescriptor;
        qeMessage::Result result =
            qeMessage::Post(&requester, &receiver, descriptor->m_NameHash, 0, 0, descriptor, &request, sizeof(request), 0);
        // A failed post is logged and not raised, so the script carries on and gets no return
        // value that would tell it.
        if (result != qeMessage::RESULT_OK)
            qeLogError("Could not post a ray-cast request: %d", (int)result);
        return 0;
    }

    // ------------------------------------------------------------------ joints

    enum FieldKind
    {
        // Stored as a float. The values of this enum index the type tables in ReadJointField, so a
        // new kind needs an entry there at the same position.
        FIELD_NUMBER,
        // Stored as a bool.
        FIELD_BOOLEAN,
        // Stored as three consecutive floats, and seen by scripts as a vector3.
        FIELD_AXIS,
    };

    // Describes one script-visible joint property. CheckJointParams and PushJointParams both walk
    // arrays of these rows, so a property added to a table can be read and written without
    // touching either function.
    struct JointField
    {
        // The Lua field name; a null name marks the end of the array.
        const char* m_Name;
        FieldKind   m_Kind;
        size_t      m_Offset;   // in ConnectJointParams
        bool        m_ReadOnly; // reported by get_joint_properties only
    };

// The member path may reach into a per-type sub-record, so a single offset from the start of
// ConnectJointParams is enough. The kind has to match the member's real type, since the value is
// accessed through a cast and the compiler cannot catch a mismatch.
#define QE_JOINT_FIELD(name, kind, member, read_only) {name, kind, offsetof(qePhysics::ConnectJointParams, member), read_only}

    // Like the tables after it, this must end in the row with the null name; the loops have no
    // other bound.
    static const JointField SPRING_FIELDS[] = {
        QE_JOINT_FIELD("length", FIELD_NUMBER, m_SpringJointParams.m_Length, false),
        QE_JOINT_FIELD("frequency", FIELD_NUMBER, m_SpringJointParams.m_FrequencyHz, false),
        QE_JOINT_FIELD("damping", FIELD_NUMBER, m_SpringJointParams.m_DampingRatio, false),
        {0, FIELD_NUMBER, 0, false},
    };
    // The single property is still kept as a table, so this type goes through the same loops as
    // the rest.
    static const JointField FIXED_FIELDS[] = {
        QE_JOINT_FIELD("max_length", FIELD_NUMBER, m_FixedJointParams.m_MaxLength, false),
        {0, FIELD_NUMBER, 0, false},
    };
    // The last two properties are read-only: get_joint_properties reports them, while a value
    // supplied by a script is skipped without an error or even a type check.
    static const JointField HINGE_FIELDS[] = {
        QE_JOINT_FIELD("reference_angle", FIELD_NUMBER, m_HingeJointParams.m_ReferenceAngle, false),
        QE_JOINT_FIELD("lower_angle", FIELD_NUMBER, m_HingeJointParams.m_LowerAngle, false),
        QE_JOINT_FIELD("upper_angle", FIELD_NUMBER, m_HingeJointParams.m_UpperAngle, false),
        QE_JOINT_FIELD("max_motor_torque", FIELD_NUMBER, m_HingeJointParams.m_MaxMotorTorque, false),
        QE_JOINT_FIELD("motor_speed", FIELD_NUMBER, m_HingeJointParams.m_MotorSpeed, false),
        QE_JOINT_FIELD("enable_limit", FIELD_BOOLEAN, m_HingeJointParams.m_EnableLimit, false),
        QE_JOINT_FIELD("enable_motor", FIELD_BOOLEAN, m_HingeJointParams.m_EnableMotor, false),
        QE_JOINT_FIELD("joint_angle", FIELD_NUMBER, m_HingeJointParams.m_JointAngle, true),
        QE_JOINT_FIELD("joint_speed", FIELD_NUMBER, m_HingeJointParams.m_JointSpeed, true),
        {0, FIELD_NUMBER, 0, false},
    };
    // local_axis_a is the one property here that scripts pass as a vector3; joint_translation and
    // joint_speed are read-only.
    static const JointField SLIDER_FIELDS[] = {
        QE_JOINT_FIELD("local_axis_a", FIELD_AXIS, m_SliderJointParams.m_LocalAxisA, false),
        QE_JOINT_FIELD("reference_angle", FIELD_NUMBER, m_SliderJointParams.m_ReferenceAngle, false),
        QE_JOINT_FIELD("enable_limit", FIELD_BOOLEAN, m_SliderJointParams.m_EnableLimit, false),
        QE_JOINT_FIELD("lower_translation", FIELD_NUMBER, m_SliderJointParams.m_LowerTranslation, false),
        QE_JOINT_FIELD("upper_translation", FIELD_NUMBER, m_SliderJointParams.m_UpperTranslation, false),
        QE_JOINT_FIELD("enable_motor", FIELD_BOOLEAN, m_SliderJointParams.m_EnableMotor, false),
        QE_JOINT_FIELD("max_motor_force", FIELD_NUMBER, m_SliderJointParams.m_MaxMotorForce, false),
        QE_JOINT_FIELD("motor_speed", FIELD_NUMBER, m_SliderJointParams.m_MotorSpeed, false),
        QE_JOINT_FIELD("joint_translation", FIELD_NUMBER, m_SliderJointParams.m_JointTranslation, true),
        QE_JOINT_FIELD("joint_speed", FIELD_NUMBER, m_SliderJointParams.m_JointSpeed, true),
        {0, FIELD_NUMBER, 0, false},
    };
    // Every property here can be set, so what get_joint_properties returns for this type has no
    // read-only part.
    static const JointField WELD_FIELDS[] = {
        QE_JOINT_FIELD("reference_angle", FIELD_NUMBER, m_WeldJointParams.m_ReferenceAngle, false),
        QE_JOINT_FIELD("frequency", FIELD_NUMBER, m_WeldJointParams.m_FrequencyHz, false),
        QE_JOINT_FIELD("damping", FIELD_NUMBER, m_WeldJointParams.m_DampingRatio, false),
        {0, FIELD_NUMBER, 0, false},
    };
    // Shares several Lua names with other types, such as motor_speed and damping, but each row
    // points into the wheel's own sub-record, so a table must be used only with its own type.
    static const JointField WHEEL_FIELDS[] = {
        QE_JOINT_FIELD("local_axis_a", FIELD_AXIS, m_WheelJointParams.m_LocalAxisA, false),
        QE_JOINT_FIELD("max_motor_torque", FIELD_NUMBER, m_WheelJointParams.m_MaxMotorTorque, false),
        QE_JOINT_FIELD("motor_speed", FIELD_NUMBER, m_WheelJointParams.m_MotorSpeed, false),
        QE_JOINT_FIELD("enable_motor", FIELD_BOOLEAN, m_WheelJointParams.m_EnableMotor, false),
        QE_JOINT_FIELD("frequency", FIELD_NUMBER, m_WheelJointParams.m_FrequencyHz, false),
        QE_JOINT_FIELD("damping", FIELD_NUMBER, m_WheelJointParams.m_DampingRatio, false),
        QE_JOINT_FIELD("joint_translation", FIELD_NUMBER, m_WheelJointParams.m_JointTranslation, true),
        QE_JOINT_FIELD("joint_speed", FIELD_NUMBER, m_WheelJointParams.m_JointSpeed, true),
        {0, FIELD_NUMBER, 0, false},
    };

#undef QE_JOINT_FIELD

    // Maps a joint type to its property table, or to null when the type is out of range.
    static const JointField* JointFields(uint32_t type)
    {
        // Ordered by the numeric value of JointType. If the enum gained a type and this list
        // didn't, the new slot would be null, which the callers treat as a type without
        // properties.
        static const JointField* const fields[qePhysics::JOINT_TYPE_COUNT] = {SPRING_FIELDS, FIXED_FIELDS, HINGE_FIELDS,
                                                                              SLIDER_FIELDS, WELD_FIELDS, WHEEL_FIELDS};
        // JOINT_TYPE_COUNT itself yields null, and that is the value callers use for a type not
        // yet known.
        return type < qePhysics::JOINT_TYPE_COUNT ? fields[type] : 0;
    }

    // A fresh record of the type: what the physics library starts every joint with.
    static qePhysics::ConnectJointParams DefaultJointParams(qePhysics::JointType type)
    {
        qePhysics::ConnectJointParams params;
        // Set for every type, because this flag lies outside the per-type sub-records.
        params.m_CollideConnected = false;
        if (type == qePhysics::JOINT_TYPE_SLIDER)
        {
            // The axis starts as the unit vector along x, so a slider made without local_axis_a
            // still has a direction.
            params.m_SliderJointParams.m_LocalAxisA[0] = 1.0f;
            params.m_SliderJointParams.m_LocalAxisA[1] = 0.0f;
            params.m_SliderJointParams.m_LocalAxisA[2] = 0.0f;
        }
        else if (type == qePhysics::JOINT_TYPE_WHEEL)
        {
            // The wheel has an axis field of its own, so the same unit x default is written
            // separately.
            params.m_WheelJointParams.m_LocalAxisA[0] = 1.0f;
            params.m_WheelJointParams.m_LocalAxisA[1] = 0.0f;
            params.m_WheelJointParams.m_LocalAxisA[2] = 0.0f;
        }
        return params;
    }

    // Copies one field of the table into `out`. An absent field leaves `out` untouched, which is
    // how defaults survive a partial table. `table` must be a positive index, and `out` must point
    // to storage of the given kind.
    static void ReadJointField(lua_State* L, int table, const char* name, FieldKind kind, void* out)
    {
        lua_getfield(L, table, name);
        int type = lua_type(L, -1);
        // Only nil counts as absent; false is a real value and goes on to be stored.
        if (type != LUA_TNIL)
        {
            static const int lua_types[] = {LUA_TNUMBER, LUA_TBOOLEAN, LUA_TUSERDATA};
            static const char* const type_names[] = {"number", "boolean", "userdata"};
            // Compares the exact Lua type, so no conversion takes place: the string "5" is refused
            // for a number field, although Lua itself could convert it.
            if (type != lua_types[kind])
                qeScript::RaiseError(L, "joint property table field %s must be of %s type.", name, type_names[kind]);
            if (kind == FIELD_NUMBER)
                *(float*)out = (float)lua_tonumber(L, -1);
            else if (kind == FIELD_BOOLEAN)
                *(bool*)out = lua_toboolean(L, -1) != 0;
            else
            {
                // The type test above proves only that this is some userdata; this call tells a
                // vector3 from other kinds.
                qeVMath::Vector3* axis = qeScript::ToVector3(L, -1);
                if (!axis)
                    qeScript::RaiseError(L, "joint property table field %s must be of vmath.vector3 type.", name);
                float* v = (float*)out;
                v[0] = axis->x;
                v[1] = axis->y;
                v[2] = axis->z;
            }
        }
        // Runs for absent fields too, since lua_getfield pushes a nil for them and each call must
        // leave the stack as it found it.
        lua_pop(L, 1);
    }

    // Fills a fresh record of the type from the table at `index` (none or nil: the defaults).
    static qePhysics::ConnectJointParams CheckJointParams(lua_State* L, qePhysics::JointType type, int index)
    {
        // Starting from defaults and not from an existing joint matters to set_joint_properties: a
        // table with only motor_speed yields a record in which every other property has its
        // default, not its current value.
        qePhysics::ConnectJointParams params = DefaultJointParams(type);
        if (lua_isnoneornil(L, index))
            return params;
        if (!lua_istable(L, index))
            qeScript::RaiseError(L, "argument %d to physics.connect_joint must be either nil or table.", index);
        const JointField* fields = JointFields(type);
        // Reached only with a table argument; nil has already returned the defaults above, even
        // for a type without a property table.
        if (!fields)
            qeScript::RaiseError(L, "property table not implemented for joint type %d", (int)type);
        // Handled apart from the loop because it applies to every joint type and so appears in
        // none of the tables.
        ReadJointField(L, index, "collide_connected", FIELD_BOOLEAN, &params.m_CollideConnected);
        for (const JointField* f = fields; f->m_Name; ++f)
            if (!f->m_ReadOnly)
                ReadJointField(L, index, f->m_Name, f->m_Kind, (uint8_t*)&params + f->m_Offset);
        // Checked after all fields are read, so a default takes part when only one limit is given.
        // Equal limits pass, and the order is enforced even when enable_limit is false.
        if (type == qePhysics::JOINT_TYPE_HINGE && params.m_HingeJointParams.m_LowerAngle > params.m_HingeJointParams.m_UpperAngle)
            qeScript::RaiseError(L, "property field 'lower_angle' must be lower or equal to 'upper_angle'");
        // The same rule for the slider, whose limits are distances along its axis instead of
        // angles.
        if (type == qePhysics::JOINT_TYPE_SLIDER &&
            params.m_SliderJointParams.m_LowerTranslation > params.m_SliderJointParams.m_UpperTranslation)
            qeScript::RaiseError(L, "property field 'lower_translation' must be lower or equal to 'upper_translation'");
        return params;
    }

    // The counterpart of CheckJointParams: leaves one table on the stack with the same field
    // names, plus the read-only ones. A script may change a value in that table and pass it back,
    // as the read-only entries are skipped on the way in.
    static void PushJointParams(lua_State* L, qePhysics::JointType type, const qePhysics::ConnectJointParams& params)
    {
        lua_newtable(L);
        lua_pushboolean(L, params.m_CollideConnected);
        lua_setfield(L, -2, "collide_connected");
        const JointField* fields = JointFields(type);
        // The first pass writes the settable properties and the second the read-only ones; a hinge
        // gives seven and then two. Without a property table the loop doesn't run, and only
        // collide_connected is returned.
        for (int pass = 0; fields && pass < 2; ++pass)
        {
            for (const JointField* f = fields; f->m_Name; ++f)
            {
                if (f->m_ReadOnly != (pass == 1))
                    continue;
                const uint8_t* at = (const uint8_t*)&params + f->m_Offset;
                if (f->m_Kind == FIELD_NUMBER)
                    lua_pushnumber(L, *(const float*)at);
                else if (f->m_Kind == FIELD_BOOLEAN)
                    lua_pushboolean(L, *(const bool*)at);
                else
                {
                    // The three floats are rebuilt into a vector3, the reverse of what
                    // ReadJointField does.
                    const float* v = (const float*)at;
                    qeScript::PushVector3(L, qeVMath::Vector3(v[0], v[1], v[2]));
                }
                lua_setfield(L, -2, f->m_Name);
            }
        }
    }

    // physics.create_joint(type, object_a, joint_id, position_a, object_b, position_b, [properties])
    static int Physics_CreateJoint(lua_State* L)
    {
        lua_Integer type = luaL_checkinteger(L, 1);
        // Tested while still a lua_Integer, so a large value cannot wrap into a valid type in the
        // cast to the enum. The message prints the number as the script gave it.
        if (type < 0 || type >= qePhysics::JOINT_TYPE_COUNT)
            return qeScript::RaiseError(L, "unknown joint type: %.14g", (double)lua_tonumber(L, 1));
        // The id is registered together with object_a, so later calls on this joint name object_a
        // and this id.
        uint64_t joint_id = qeScript::CheckHashOrString(L, 3);
        qeVMath::Vector3 position_a = *qeScript::CheckVector3(L, 4);
        qeVMath::Vector3 position_b = *qeScript::CheckVector3(L, 6);
        CollisionWorld* world_a = 0;
        CollisionWorld* world_b = 0;
        CollisionComponent* component_a = CheckComponent(L, 2, &world_a);
        CollisionComponent* component_b = CheckComponent(L, 5, &world_b);
        // Both objects bring their own world, and only one world is handed to ConnectJoint, so
        // they have to agree before it is called.
        if (world_a != world_b)
            return qeScript::RaiseError(L, "joints can only be connected to collision objects within the same physics world");
        // Checked last because the permitted fields depend on the type; a bad property raises
        // here, before any joint exists.
        qePhysics::ConnectJointParams params = CheckJointParams(L, (qePhysics::JointType)type, 7);
        JointResult result =
            ConnectJoint(world_a, component_a, joint_id, position_a, component_b, position_b, (qePhysics::JointType)type, params);
        if (result != JOINT_RESULT_OK)
            return qeScript::RaiseError(L, "could not create joint: %s (%d)", JointResultText(result), (int)result);
        return 0;
    }

    // physics.destroy_joint(object, joint_id)
    static int Physics_DestroyJoint(lua_State* L)
    {
        // The id is checked before the object is resolved, so if both arguments are wrong the
        // error is about the second one. The other joint functions follow the same order.
        uint64_t joint_id = qeScript::CheckHashOrString(L, 2);
        CollisionWorld* world = 0;
        CollisionComponent* component = CheckComponent(L, 1, &world);
        JointResult result = DisconnectJoint(world, component, joint_id);
        // Failures reach the script as Lua errors that carry both the text and the numeric result;
        // there is no return value to test.
        if (result != JOINT_RESULT_OK)
            return qeScript::RaiseError(L, "could not disconnect joint: %s (%d)", JointResultText(result), (int)result);
        return 0;
    }

    // physics.get_joint_properties(object, joint_id)
    static int Physics_GetJointProperties(lua_State* L)
    {
        uint64_t joint_id = qeScript::CheckHashOrString(L, 2);
        CollisionWorld* world = 0;
        CollisionComponent* component = CheckComponent(L, 1, &world);
        // Starts as an out-of-range value, for which JointFields returns null, until the read
        // below supplies the real type.
        qePhysics::JointType type = qePhysics::JOINT_TYPE_COUNT;
        qePhysics::ConnectJointParams params;
        JointResult result = ReadJointParams(world, component, joint_id, &type, &params);
        if (result != JOINT_RESULT_OK)
            return qeScript::RaiseError(L, "unable to get joint properties for %s: %s (%d)", qeHashReverseSafe64(joint_id),
                                        JointResultText(result), (int)result);
        // The type decides which part of the record is meaningful, so the two must come from the
        // same successful read.
        PushJointParams(L, type, params);
        return 1;
    }

    // physics.set_joint_properties(object, joint_id, properties)
    static int Physics_SetJointProperties(lua_State* L)
    {
        uint64_t joint_id = qeScript::CheckHashOrString(L, 2);
        CollisionWorld* world = 0;
        CollisionComponent* component = CheckComponent(L, 1, &world);
        qePhysics::JointType type = qePhysics::JOINT_TYPE_COUNT;
        // The type has to be known first, since it selects both the defaults and the fields that
        // the script's table may contain.
        JointResult result = ReadJointType(world, component, joint_id, &type);
        if (result != JOINT_RESULT_OK)
            return qeScript::RaiseError(L, "unable to set joint properties, could not get joint type: %s (%d)", JointResultText(result),
                                        (int)result);
        // Any bad field raises here, before the write below, so the joint keeps its old settings.
        // A missing or nil table is accepted and stands for all defaults.
        qePhysics::ConnectJointParams params = CheckJointParams(L, type, 3);
        result = WriteJointParams(world, component, joint_id, params);
        if (result != JOINT_RESULT_OK)
            return qeScript::RaiseError(L, "unable to set joint properties: %s (%d)", JointResultText(result), (int)result);
        return 0;
    }

    // physics.get_joint_reaction_force(object, joint_id)
    static int Physics_GetJointReactionForce(lua_State* L)
    {
        uint64_t joint_id = qeScript::CheckHashOrString(L, 2);
        CollisionWorld* world = 0;
        CollisionComponent* component = CheckComponent(L, 1, &world);
        qeVMath::Vector3 force(0.0f, 0.0f, 0.0f);
        JointResult result = ReadJointReactionForce(world, component, joint_id, &force);
        if (result != JOINT_RESULT_OK)
            return qeScript::RaiseError(L, "unable to get joint reaction force for %s: %s (%d)", qeHashReverseSafe64(joint_id),
                                        JointResultText(result), (int)result);
        // The force has a direction and is returned as a vector3; the torque in the next function
        // is a single number.
        qeScript::PushVector3(L, force);
        return 1;
    }

    // physics.get_joint_reaction_torque(object, joint_id)
    static int Physics_GetJointReactionTorque(lua_State* L)
    {
        uint64_t joint_id = qeScript::CheckHashOrString(L, 2);
        CollisionWorld* world = 0;
        CollisionComponent* component = CheckComponent(L, 1, &world);
        // Passed by address and used only after the result has been found OK.
        float torque = 0.0f;
        JointResult result = ReadJointReactionTorque(world, component, joint_id, &torque);
        if (result != JOINT_RESULT_OK)
            return qeScript::RaiseError(L, "unable to get joint reaction torque for %s: %s (%d)", qeHashReverseSafe64(joint_id),
                                        JointResultText(result), (int)result);
        lua_pushnumber(L, torque);
        return 1;
    }

    // ------------------------------------------------------------------ world and objects

    // physics.set_gravity(gravity)
    static int Physics_SetGravity(lua_State* L)
    {
        qeMessage::URL requester;
        CheckRequester(L, "set_gravity", &requester);
        CollisionWorld* world = CheckWorld(L);
        // The argument is checked before the call is made, so a value that isn't a vector3 raises
        // with the gravity unchanged.
        SetWorldGravity(world, *qeScript::CheckVector3(L, 1));
        return 0;
    }

    // physics.get_gravity()
    static int Physics_GetGravity(lua_State* L)
    {
        qeMessage::URL requester;
        // The URL itself goes unused; the call makes this function refuse the same callers as
        // set_gravity.
        CheckRequester(L, "get_gravity", &requester);
        CollisionWorld* world = CheckWorld(L);
        qeScript::PushVector3(L, GetWorldGravity(world));
        return 1;
    }

    // Shared body of set_hflip and set_vflip, which differ only in the axis they flip.
    static int SetFlip(lua_State* L, bool horizontal)
    {
        CollisionWorld* world = 0;
        CollisionComponent* component = CheckComponent(L, 1, &world);
        // Asked of the object's own world, and before the component is looked at, so in a 3D world
        // the script learns that the function doesn't apply.
        if (GetPhysicsEngineType(world) != PHYSICS_TYPE_2D)
            return qeScript::RaiseError(L, "function only available in 2D physics");
        if (!component)
            return qeScript::RaiseError(L, "couldn't find collision object");
        // Uses Lua truth without a type check: a missing argument means no flip, while 0 means
        // flip.
        bool flip = lua_toboolean(L, 2) != 0;
        if (horizontal)
            FlipComponentHorizontally(world, component, flip);
        else
            FlipComponentVertically(world, component, flip);
        return 0;
    }

    // The two wrappers exist because Lua registers plain functions that take only the state, so
    // the axis is fixed here.
    static int Physics_SetHFlip(lua_State* L) { return SetFlip(L, true); }
    static int Physics_SetVFlip(lua_State* L) { return SetFlip(L, false); }

    // physics.wakeup(object)
    static int Physics_Wakeup(lua_State* L)
    {
        CollisionWorld* world = 0;
        CollisionComponent* component = CheckComponent(L, 1, &world);
        WakeComponent(world, component);
        return 0;
    }

    // physics.get_group(object)
    static int Physics_GetGroup(lua_State* L)
    {
        CollisionWorld* world = 0;
        CollisionComponent* component = CheckComponent(L, 1, &world);
        qeScript::PushHash(L, GetComponentGroup(world, component));
        return 1;
    }

    // physics.set_group(object, group)
    static int Physics_SetGroup(lua_State* L)
    {
        uint64_t group = qeScript::CheckHashOrString(L, 2);
        CollisionWorld* world = 0;
        CollisionComponent* component = CheckComponent(L, 1, &world);
        // An unknown group is an error, not a request to create one, and the message shows the
        // group that was asked for.
        if (!SetComponentGroup(world, component, group))
            return qeScript::RaiseError(L, "Collision group not registered: %s.", qeHashReverseSafe64(group));
        return 0;
    }

    // physics.get_maskbit(object, group)
    static int Physics_GetMaskBit(lua_State* L)
    {
        uint64_t group = qeScript::CheckHashOrString(L, 2);
        CollisionWorld* world = 0;
        CollisionComponent* component = CheckComponent(L, 1, &world);
        // Filled through a pointer because the return value is already taken: it says whether the
        // group is known, not whether its bit is set.
        bool in_mask = false;
        if (!GetComponentMaskBit(world, component, group, &in_mask))
            return qeScript::RaiseError(L, "Collision group not registered: %s.", qeHashReverseSafe64(group));
        lua_pushboolean(L, in_mask);
        return 1;
    }

    // physics.set_maskbit(object, group, boolean)
    static int Physics_SetMaskBit(lua_State* L)
    {
        uint64_t group = qeScript::CheckHashOrString(L, 2);
        bool in_mask = qeScript::CheckBoolean(L, 3);
        CollisionWorld* world = 0;
        CollisionComponent* component = CheckComponent(L, 1, &world);
        // Changes the bit of one group and is told apart from get_maskbit only by the extra flag;
        // an unregistered group raises in both.
        if (!SetComponentMaskBit(world, component, group, in_mask))
            return qeScript::RaiseError(L, "Collision group not registered: %s.", qeHashReverseSafe64(group));
        return 0;
    }

    // physics.update_mass(object, mass)
    static int Physics_UpdateMass(lua_State* L)
    {
        // The result is dropped on purpose: the call only makes a missing world raise its own
        // message before the arguments are looked at. The world used below is the object's own.
        CheckWorld(L);
        float mass = (float)luaL_checknumber(L, 2);
        CollisionWorld* world = 0;
        CollisionComponent* component = CheckComponent(L, 1, &world);
        SetComponentMass(world, component, mass);
        return 0;
    }

    // ------------------------------------------------------------------ shapes

    static uint32_t CheckShapeIndex(lua_State* L, CollisionWorld* world, CollisionComponent* component, uint64_t shape)
    {
        // Turns a shape name into the index that the read and write calls expect. The initial 0 is
        // never returned as a false match, because a failed search raises.
        uint32_t index = 0;
        if (!FindComponentShape(world, component, shape, &index))
            qeScript::RaiseError(L, "No shape with name '%s' found", qeHashReverseSafe64(shape));
        return index;
    }

    // physics.get_shape(object, shape)
    static int Physics_GetShape(lua_State* L)
    {
        uint64_t shape = qeScript::CheckHashOrString(L, 2);
        CollisionWorld* world = 0;
        CollisionComponent* component = CheckComponent(L, 1, &world);
        uint32_t index = CheckShapeIndex(L, world, component, shape);
        ShapeInfo info;
        memset(&info, 0, sizeof(info));
        if (!ReadComponentShape(world, component, index, &info))
            return qeScript::RaiseError(L, "Unable to get shape data at index %d.", (int)index);
        // Types other than sphere, box and capsule produce a table with only "type" in it, so
        // scripts should look at the type before reading a size.
        lua_newtable(L);
        lua_pushnumber(L, info.m_Type);
        lua_setfield(L, -2, "type");
        if (info.m_Type == qeGameSystemYDF::SHAPE_TYPE_SPHERE)
        {
            // The meaning of m_Dimensions depends on the type: a sphere uses slot 0 as diameter, a
            // box uses slots 0 to 2 as x, y and z, and a capsule uses slot 0 as diameter and slot
            // 1 as height. set_shape fills the slots in the same way.
            lua_pushnumber(L, info.m_Dimensions[0]);
            lua_setfield(L, -2, "diameter");
        }
        else if (info.m_Type == qeGameSystemYDF::SHAPE_TYPE_BOX)
        {
            qeScript::PushVector3(L, qeVMath::Vector3(info.m_Dimensions[0], info.m_Dimensions[1], info.m_Dimensions[2]));
            lua_setfield(L, -2, "dimensions");
        }
        else if (info.m_Type == qeGameSystemYDF::SHAPE_TYPE_CAPSULE)
        {
            lua_pushnumber(L, info.m_Dimensions[0]);
            lua_setfield(L, -2, "diameter");
            lua_pushnumber(L, info.m_Dimensions[1]);
            lua_setfield(L, -2, "height");
        }
        return 1;
    }

    // Reads a required number from the table at the positive index `table`; a missing field is nil
    // and raises.
    static float CheckNumberField(lua_State* L, int table, const char* key)
    {
        lua_getfield(L, table, key);
        // More lenient than the joint properties: lua_isnumber also accepts a string that
        // converts, so "5" is read as 5.
        if (!lua_isnumber(L, -1))
            qeScript::RaiseError(L, "Shape table field '%s' must be a number", key);
        float value = (float)lua_tonumber(L, -1);
        lua_pop(L, 1);
        return value;
    }

    // Sets the lower bound for shape sizes and names the offending shape and field in the error.
    static void CheckShapeSize(lua_State* L, uint64_t shape, float value, const char* field)
    {
        // Written as a negated >= so that NaN is refused as well: every comparison with NaN is
        // false, and a plain < would let it through. 0.00005 passes, while 0.00004, 0 and negative
        // sizes raise.
        if (!(value >= 0.00005f))
            qeScript::RaiseError(L, "Shape '%s' has invalid size '%f' for '%s' ", qeHashReverseSafe64(shape), (double)value, field);
    }

    // physics.set_shape(object, shape, table)
    static int Physics_SetShape(lua_State* L)
    {
        uint64_t shape = qeScript::CheckHashOrString(L, 2);
        CollisionWorld* world = 0;
        CollisionComponent* component = CheckComponent(L, 1, &world);
        uint32_t index = CheckShapeIndex(L, world, component, shape);
        luaL_checktype(L, 3, LUA_TTABLE);
        ShapeInfo info;
        memset(&info, 0, sizeof(info));
        lua_getfield(L, 3, "type");
        // Compared before it narrows: 2^32 must not pass for a sphere.
        lua_Integer type = luaL_checkinteger(L, -1);
        // Kept next to the integer so that the error at the end can show the script's own number,
        // which the sentinel below would hide.
        lua_Number type_number = lua_tonumber(L, -1);
        lua_pop(L, 1);
        bool known = type == qeGameSystemYDF::SHAPE_TYPE_SPHERE || type == qeGameSystemYDF::SHAPE_TYPE_BOX ||
                     type == qeGameSystemYDF::SHAPE_TYPE_CAPSULE;
        // UINT32_MAX matches none of the branches below, so an unsupported type ends in the final
        // else. SHAPE_TYPE_HULL goes that way: get_shape may report it, but it can't be set here.
        info.m_Type = known ? (uint32_t)type : UINT32_MAX;
        if (info.m_Type == qeGameSystemYDF::SHAPE_TYPE_SPHERE)
        {
            info.m_Dimensions[0] = CheckNumberField(L, 3, "diameter");
            CheckShapeSize(L, shape, info.m_Dimensions[0], "diameter");
        }
        else if (info.m_Type == qeGameSystemYDF::SHAPE_TYPE_BOX)
        {
            // The vector is copied out before the pop, as the userdata may no longer be referenced
            // from the stack afterwards.
            lua_getfield(L, 3, "dimensions");
            qeVMath::Vector3 dimensions = *qeScript::CheckVector3(L, -1);
            lua_pop(L, 1);
            info.m_Dimensions[0] = dimensions.x;
            info.m_Dimensions[1] = dimensions.y;
            info.m_Dimensions[2] = dimensions.z;
            // Only x and y are held to the minimum size; z is passed on as given, so a box with z
            // = 0 gets through these checks.
            CheckShapeSize(L, shape, info.m_Dimensions[0], "dimensions.x");
            CheckShapeSize(L, shape, info.m_Dimensions[1], "dimensions.y");
        }
        else if (info.m_Type == qeGameSystemYDF::SHAPE_TYPE_CAPSULE)
        {
            info.m_Dimensions[0] = CheckNumberField(L, 3, "diameter");
            info.m_Dimensions[1] = CheckNumberField(L, 3, "height");
            CheckShapeSize(L, shape, info.m_Dimensions[0], "diameter");
            CheckShapeSize(L, shape, info.m_Dimensions[1], "height");
        }
        else
        {
            return qeScript::RaiseError(L, "Unsupported shape type %.14g", (double)type_number);
        }
        // The only step that touches the shape. Every size has been checked by now, so a table
        // with one bad field never leaves a half-changed shape.
        if (!WriteComponentShape(world, component, index, &info))
            return qeScript::RaiseError(L, "Unable to set shape data at index %d", (int)index);
        return 0;
    }

    // ------------------------------------------------------------------ the listener

    static void DeliverOne(void* user_data, const qeYDF::MessageDescriptor* descriptor, const void* event)
    {
        // The cast holds because Physics_SetEventListener stores the record itself as the user
        // data of each listener that carries this function.
        DeliverPhysicsEvent(((ScriptEventListener*)user_data)->m_Callback, descriptor, event);
    }

    static void DeliverBatch(void* user_data, uint32_t count, const StoredEventEntry* entries, const uint8_t* data)
    {
        // The batch form of DeliverOne; it runs the same callback with several stored events,
        // handed on together with their count.
        RunBatchedEventCallback(((ScriptEventListener*)user_data)->m_Callback, count, entries, data);
    }

    // Frees a listener made by this module and ignores null. It doesn't clear the world's pointer,
    // so whoever calls it must do that before the world can deliver another event.
    static void ReleaseListener(CollisionEventListener* listener)
    {
        // The function pointer doubles as a type tag: only records created here carry DeliverOne.
        // Any other listener has user data of an unknown type, which must be neither cast nor
        // deleted.
        if (!listener || listener->m_Deliver != DeliverOne)
            return;
        ScriptEventListener* record = (ScriptEventListener*)listener->m_UserData;
        // Destroyed before the record, which holds the only pointer to it here.
        if (record->m_Callback)
            qeScript::DestroyCallback(record->m_Callback);
        delete record;
    }

    // physics.set_event_listener(function or nil)
    static int Physics_SetEventListener(lua_State* L)
    {
        CollisionWorld* world = CheckWorld(L);
        int type = lua_type(L, 1);
        // Runs before the old listener is released, so a wrong argument raises and leaves that
        // listener working. Calling with no argument counts as nil and removes the listener.
        if (type != LUA_TNONE && type != LUA_TNIL && type != LUA_TFUNCTION)
            return qeScript::RaiseError(L, "argument 1 to physics.set_event_listener() must be either nil or function");
        ReleaseListener(GetWorldEventListener(world));
        // Must follow the release at once, because the world would otherwise keep a pointer to
        // freed memory, above all on the two early returns below.
        SetWorldEventListener(world, 0, false);
        if (type != LUA_TFUNCTION)
            return 0;
        qeScript::ScriptCallback* callback = qeScript::CreateCallback(L, 1);
        // The old listener is already gone at this point, so a failure here leaves the world with
        // none.
        if (!callback)
            return 0;
        ScriptEventListener* record = new ScriptEventListener();
        record->m_Listener.m_Deliver = DeliverOne;
        record->m_Listener.m_DeliverBatch = DeliverBatch;
        // Points back at the enclosing record, which is how the delivery functions and
        // ReleaseListener get from a bare listener to the callback.
        record->m_Listener.m_UserData = record;
        record->m_Callback = callback;
        // From here on the world refers into the record, which therefore has to stay alive until
        // ReleaseListener frees it.
        SetWorldEventListener(world, &record->m_Listener, true);
        return 0;
    }

    // ------------------------------------------------------------------ registration

    static const luaL_Reg PHYSICS_FUNCTIONS[] = {
        {"raycast_async", Physics_RayCastAsync},
        {"raycast", Physics_RayCast},
        {"create_joint", Physics_CreateJoint},
        {"destroy_joint", Physics_DestroyJoint},
        {"get_joint_properties", Physics_GetJointProperties},
        {"set_joint_properties", Physics_SetJointProperties},
        {"get_joint_reaction_force", Physics_GetJointReactionForce},
        {"get_joint_reaction_torque", Physics_GetJointReactionTorque},
        {"set_gravity", Physics_SetGravity},
        {"get_gravity", Physics_GetGravity},
        {"set_hflip", Physics_SetHFlip},
        {"set_vflip", Physics_SetVFlip},
        {"wakeup", Physics_Wakeup},
        {"get_group", Physics_GetGroup},
        {"set_group", Physics_SetGroup},
        {"get_maskbit", Physics_GetMaskBit},
        {"set_maskbit", Physics_SetMaskBit},
        {"set_event_listener", Physics_SetEventListener},
        {"update_mass", Physics_UpdateMass},
        {"get_shape", Physics_GetShape},
        {"set_shape", Physics_SetShape},
        {0, 0},
    };

    // Copied into the module table as numbers. The joint constants are the values create_joint
    // compares with its range, and the shape constants are those get_shape returns in "type".
    static const struct { const char* m_Name; int m_Value; } PHYSICS_CONSTANTS[] = {
        {"JOINT_TYPE_SPRING", qePhysics::JOINT_TYPE_SPRING},
        {"JOINT_TYPE_FIXED", qePhysics::JOINT_TYPE_FIXED},
        {"JOINT_TYPE_HINGE", qePhysics::JOINT_TYPE_HINGE},
        {"JOINT_TYPE_SLIDER", qePhysics::JOINT_TYPE_SLIDER},
        {"JOINT_TYPE_WELD", qePhysics::JOINT_TYPE_WELD},
        {"JOINT_TYPE_WHEEL", qePhysics::JOINT_TYPE_WHEEL},
        {"SHAPE_TYPE_SPHERE", qeGameSystemYDF::SHAPE_TYPE_SPHERE},
        {"SHAPE_TYPE_BOX", qeGameSystemYDF::SHAPE_TYPE_BOX},
        {"SHAPE_TYPE_CAPSULE", qeGameSystemYDF::SHAPE_TYPE_CAPSULE},
        {"SHAPE_TYPE_HULL", qeGameSystemYDF::SHAPE_TYPE_HULL},
        {"SHAPE_TYPE_MESH", qeGameSystemYDF::SHAPE_TYPE_TRIANGLE_MESH},
    };

    // Builds the Lua module first and the context second. If the second part fails, the functions
    // still exist: those that go through CheckWorld raise its error, while those that resolve an
    // object don't need the context.
    void ScriptPhysicsRegister(const ScriptModuleContext& context)
    {
        lua_State* L = context.m_LuaState;
        if (!L)
            return;
        // Each return below must leave the Lua stack at its starting height, including the early
        // ones.
        QE_LUA_STACK_CHECK(L, 0);
        RegisterPhysicsResponseDecoders();
        // Lets code outside this module free a script listener without knowing the type of the
        // record behind it.
        SetCollisionListenerReleaseHook(ReleaseListener);
        // Leaves the module table on the stack, where the loop adds the constants to it; the pop
        // after the loop removes it.
        luaL_register(L, "physics", PHYSICS_FUNCTIONS);
        for (uint32_t i = 0; i < sizeof(PHYSICS_CONSTANTS) / sizeof(PHYSICS_CONSTANTS[0]); ++i)
        {
            lua_pushnumber(L, PHYSICS_CONSTANTS[i].m_Value);
            lua_setfield(L, -2, PHYSICS_CONSTANTS[i].m_Name);
        }
        lua_pop(L, 1);

        qeMessage::HSocket socket = 0;
        // All three are needed to build a context: the socket for posted requests, and the factory
        // and register for the lookup that follows.
        if (qeMessage::GetSocket("@physics", &socket) != qeMessage::RESULT_OK || !context.m_Factory || !context.m_Register)
            return;
        qeResource::HResourceType resource_type = 0;
        // The index is found in two steps, from the file extension to a resource type and from
        // that to the component type registered for it.
        qeResource::Result result = qeResource::GetTypeFromExtension(context.m_Factory, COLLISION_OBJECT_EXT, &resource_type);
        if (result != qeResource::RESULT_OK)
        {
            qeLogError("Unable to get resource type for '%s': %d.", COLLISION_OBJECT_EXT, (int)result);
            return;
        }
        uint32_t type_index = 0;
        if (!qeGameObject::FindComponentTypeByResourceType(context.m_Register, resource_type, &type_index))
        {
            qeLogError("Could not find component type '%s'.", COLLISION_OBJECT_EXT);
            return;
        }
        // Allocated after the last step that can return early, so no failure path has to free it.
        PhysicsScriptContext* physics = new PhysicsScriptContext();
        physics->m_Socket = socket;
        physics->m_ComponentTypeIndex = type_index;
        // Stored as a light userdata, so Lua never frees it; ScriptPhysicsFinalize has to.
        lua_pushlightuserdata(L, physics);
        qeScript::SetContextValue(L, PHYSICS_CONTEXT_NAME);
    }

    // Undoes the context part of registration and leaves the module table in place.
    void ScriptPhysicsFinalize(const ScriptModuleContext& context)
    {
        lua_State* L = context.m_LuaState;
        if (!L)
            return;
        QE_LUA_STACK_CHECK(L, 0);
        // Must read the context before it is overwritten below. If registration never stored one,
        // the pointer is null and the delete does nothing.
        delete GetPhysicsContext(L);
        // Replaces the stale pointer, so a later lookup finds null and CheckWorld raises instead
        // of using freed memory.
        lua_pushnil(L);
        qeScript::SetContextValue(L, PHYSICS_CONTEXT_NAME);
    }
}
