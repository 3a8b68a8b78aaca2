// Physics reports as Lua values: the decoders of the response messages, the
// batched delivery of a world's stored events to its listener, and the
// delivery of one event at once.
#include <string.h>

#include <new>

#include <physics_ydf.h>

#include <qesdk/gamesys/script_physics.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_pcall.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/script/script_ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include "ylib/profile.h"

#include "../components/comp_collision_object_private.h"

// Turns physics messages into Lua tables and hands them to a listener callback, along two paths.
// The batched path walks an index of stored events, builds one array with a table per known event
// and calls the listener once. Its helpers share a BatchStack, which names fixed stack places for
// the metatable, keys, type hashes and hash memo, so these must be pushed before the first event.
// The single path pushes a name hash and one message and calls the listener right away. The
// response decoders fill a new table from raw message bytes and have to be registered through
// RegisterPhysicsResponseDecoders.
extern "C"
{
#include <lauxlib.h>
#include <lua.h>
}

namespace qeGameSystem
{
    using namespace qeGameSystemYDF;

    // Leaves one vector3 on the stack. The decoders follow it with lua_setfield at -2, which is
    // where their table lies once the vector is on top.
    static void PushPoint(lua_State* L, const qeVmathYDF::Point3& p)
    {
        qeScript::PushVector3(L, qeVMath::Vector3(p.m_X, p.m_Y, p.m_Z));
    }

    static void PushVector(lua_State* L, const qeVmathYDF::Vector3& v)
    {
        qeScript::PushVector3(L, qeVMath::Vector3(v.m_X, v.m_Y, v.m_Z));
    }

    // Expects the target table on top of the stack. After the push the table is at -2, and
    // lua_setfield pops the value, so the table is on top again for the next field.
    static void SetHash(lua_State* L, const char* key, uint64_t hash)
    {
        qeScript::PushHash(L, hash);
        lua_setfield(L, -2, key);
    }

    static void SetNumber(lua_State* L, const char* key, lua_Number value)
    {
        lua_pushnumber(L, value);
        lua_setfield(L, -2, key);
    }

    // ------------------------------------------------------------------ response decoders

    static int CollisionResponseDecoder(lua_State* L, const qeYDF::MessageDescriptor*, const char* data)
    {
        // The message is read in place through a cast, so data must point at a whole
        // CollisionResponse. The decoder leaves its new table on the stack and returns 0; the
        // other decoders keep the same contract.
        const CollisionResponse* m = (const CollisionResponse*)data;
        lua_createtable(L, 0, 5);
        SetHash(L, "other_id", m->m_OtherId);
        SetHash(L, "group", m->m_Group);
        PushPoint(L, m->m_OtherPosition);
        lua_setfield(L, -2, "other_position");
        SetHash(L, "other_group", m->m_OtherGroup);
        SetHash(L, "own_group", m->m_OwnGroup);
        return 0;
    }

    static int ContactPointResponseDecoder(lua_State* L, const qeYDF::MessageDescriptor*, const char* data)
    {
        const ContactPointResponse* m = (const ContactPointResponse*)data;
        // Thirteen named fields follow, so the hash part is sized once and need not grow while it
        // is filled. A field added here should raise the number too.
        lua_createtable(L, 0, 13);
        PushPoint(L, m->m_Position);
        lua_setfield(L, -2, "position");
        PushVector(L, m->m_Normal);
        lua_setfield(L, -2, "normal");
        PushVector(L, m->m_RelativeVelocity);
        lua_setfield(L, -2, "relative_velocity");
        SetNumber(L, "distance", m->m_Distance);
        SetNumber(L, "applied_impulse", m->m_AppliedImpulse);
        SetNumber(L, "life_time", m->m_LifeTime);
        SetNumber(L, "mass", m->m_Mass);
        SetNumber(L, "other_mass", m->m_OtherMass);
        SetHash(L, "other_id", m->m_OtherId);
        PushPoint(L, m->m_OtherPosition);
        lua_setfield(L, -2, "other_position");
        SetHash(L, "group", m->m_Group);
        SetHash(L, "other_group", m->m_OtherGroup);
        SetHash(L, "own_group", m->m_OwnGroup);
        return 0;
    }

    static int TriggerResponseDecoder(lua_State* L, const qeYDF::MessageDescriptor*, const char* data)
    {
        const TriggerResponse* m = (const TriggerResponse*)data;
        lua_createtable(L, 0, 5);
        SetHash(L, "other_id", m->m_OtherId);
        lua_pushboolean(L, m->m_Enter);
        lua_setfield(L, -2, "enter");
        SetHash(L, "group", m->m_Group);
        SetHash(L, "other_group", m->m_OtherGroup);
        SetHash(L, "own_group", m->m_OwnGroup);
        return 0;
    }

    static int RayCastResponseDecoder(lua_State* L, const qeYDF::MessageDescriptor*, const char* data)
    {
        const RayCastResponse* m = (const RayCastResponse*)data;
        lua_createtable(L, 0, 6);
        SetNumber(L, "fraction", m->m_Fraction);
        PushPoint(L, m->m_Position);
        lua_setfield(L, -2, "position");
        PushVector(L, m->m_Normal);
        lua_setfield(L, -2, "normal");
        SetHash(L, "id", m->m_Id);
        SetHash(L, "group", m->m_Group);
        SetNumber(L, "request_id", m->m_RequestId);
        return 0;
    }

    static int RayCastMissedDecoder(lua_State* L, const qeYDF::MessageDescriptor*, const char* data)
    {
        const RayCastMissed* m = (const RayCastMissed*)data;
        lua_createtable(L, 0, 1);
        // A miss carries no position or normal, so the request id is all a script has to match it
        // to its ray.
        SetNumber(L, "request_id", m->m_RequestId);
        return 0;
    }

    static int VelocityResponseDecoder(lua_State* L, const qeYDF::MessageDescriptor*, const char* data)
    {
        const VelocityResponse* m = (const VelocityResponse*)data;
        lua_createtable(L, 0, 2);
        PushVector(L, m->m_LinearVelocity);
        lua_setfield(L, -2, "linear_velocity");
        PushVector(L, m->m_AngularVelocity);
        lua_setfield(L, -2, "angular_velocity");
        return 0;
    }

    // Binds each decoder to the descriptor of the struct it casts to. A mixed-up pair would make a
    // decoder read the bytes of one message as another.
    void RegisterPhysicsResponseDecoders()
    {
        qeScript::RegisterYDFDecoder(CollisionResponse::m_YDFDescriptor, CollisionResponseDecoder);
        qeScript::RegisterYDFDecoder(ContactPointResponse::m_YDFDescriptor, ContactPointResponseDecoder);
        qeScript::RegisterYDFDecoder(TriggerResponse::m_YDFDescriptor, TriggerResponseDecoder);
        qeScript::RegisterYDFDecoder(RayCastResponse::m_YDFDescriptor, RayCastResponseDecoder);
        qeScript::RegisterYDFDecoder(RayCastMissed::m_YDFDescriptor, RayCastMissedDecoder);
        qeScript::RegisterYDFDecoder(VelocityResponse::m_YDFDescriptor, VelocityResponseDecoder);
    }

    // ------------------------------------------------------------------ batched events

    // The keys every event table uses, pushed once per batch.
    enum EventKey
    {
        // The order must match EVENT_KEYS, since a value serves both as index of the string and as
        // offset of the key on the Lua stack. KEY_COUNT stays last: it sizes the string array and
        // marks where the type hashes begin.
        KEY_A, KEY_B, KEY_TYPE, KEY_POSITION, KEY_ID, KEY_GROUP, KEY_INSTANCE_POSITION, KEY_NORMAL,
        KEY_RELATIVE_VELOCITY, KEY_MASS, KEY_DISTANCE, KEY_APPLIED_IMPULSE, KEY_ENTER, KEY_FRACTION, KEY_REQUEST_ID,
        KEY_COUNT
    };

    static const char* const EVENT_KEYS[KEY_COUNT] = {
        "a", "b", "type", "position", "id", "group", "instance_position", "normal",
        "relative_velocity", "mass", "distance", "applied_impulse", "enter", "fraction", "request_id",
    };

    // Has to agree with the number of hashes in EventTypeHash, because a batch pushes this many of
    // them.
    const uint32_t EVENT_TYPE_COUNT = 5;

    // Stack places of the vector3 metatable, the keys and the event type
    // hashes while a batch is built.
    // Object ids and group names repeat within a batch (the same objects
    // touch frame after frame), so a small direct-mapped memo of the hash
    // values met keeps their userdata in a table on the stack.
    const uint32_t HASH_MEMO_SIZE = 64;

    // Lives for one batch. Both indices are absolute, so the helpers reach the shared values
    // however many tables lie above them. With the metatable at place M, the keys take M+1 to
    // M+15, the type hashes M+16 to M+20, the memo table M+21 and the events array M+22.
    struct BatchStack
    {
        lua_State* L;
        int        m_Metatable;   // the keys follow it, then the type hashes
        int        m_HashMemo;    // table: memo slot + 1 -> hash userdata
        uint64_t   m_Hashes[HASH_MEMO_SIZE];
        // Cleared for each batch, while m_Hashes is not. Without the flag a leftover value could
        // match a slot whose userdata was never stored in this batch.
        bool       m_Used[HASH_MEMO_SIZE];
    };

    // Pushes exactly one hash userdata: the stored one when the slot holds this very hash,
    // otherwise a new one that takes over the slot. Hashes 5 and 69 both fall into slot 5, so
    // alternating them makes a new userdata each time, but the full comparison keeps one from
    // being returned for the other.
    static inline void PushMemoHash(BatchStack& s, uint64_t hash)
    {
        // Folds higher bits into the low six, which gives slots 0 to 63. For a hash of 1 << 29 the
        // shift yields 1, so the slot is 1 instead of 0.
        uint32_t slot = (uint32_t)(hash ^ (hash >> 29)) & (HASH_MEMO_SIZE - 1);
        if (s.m_Used[slot] && s.m_Hashes[slot] == hash)
        {
            lua_rawgeti(s.L, s.m_HashMemo, (int)slot + 1);
            return;
        }
        qeScript::PushHash(s.L, hash);
        // One copy goes into the memo table, the other stays on top for the caller. Slot + 1 keeps
        // slot 0 inside the array part, since Lua arrays start at 1.
        lua_pushvalue(s.L, -1);
        lua_rawseti(s.L, s.m_HashMemo, (int)slot + 1);
        s.m_Hashes[slot] = hash;
        s.m_Used[slot] = true;
    }

    static inline void PushKey(const BatchStack& s, EventKey key)
    {
        // KEY_TYPE is 2, so with the metatable at place 10 its string is at 13. Copying a ready
        // string spares Lua the lookup by characters that lua_setfield does for each field.
        lua_pushvalue(s.L, s.m_Metatable + 1 + key);
    }

    // table[key] = value on top (pops the value); the table is below it.
    static inline void SetKey(const BatchStack& s, EventKey key)
    {
        // The stack goes from table, value to table, value, key. The insert then swaps the top
        // two, because lua_rawset wants the key below the value.
        PushKey(s, key);
        lua_insert(s.L, -2);
        lua_rawset(s.L, -3);
    }

    // Expects the table on top and leaves it there. It builds the vector3 userdata directly, with
    // the metatable already on the stack, so no registry lookup is needed per vector.
    static inline void SetVector(const BatchStack& s, EventKey key, float x, float y, float z)
    {
        PushKey(s, key);
        // Lua blocks are 8-byte aligned: the vector sits at the next 16-byte
        // boundary inside a block 8 bytes larger, where the vmath module looks.
        void* block = lua_newuserdata(s.L, sizeof(qeVMath::Vector3) + 8);
        // A block at 0x1008 puts the vector at 0x1010, 8 bytes in; a block at 0x1010 puts it at
        // the block's own start. In both cases the extra 8 bytes are enough for it to end inside
        // the block.
        new ((void*)(((uintptr_t)block + 15) & ~(uintptr_t)15)) qeVMath::Vector3(x, y, z);
        lua_pushvalue(s.L, s.m_Metatable);
        lua_setmetatable(s.L, -2);
        lua_rawset(s.L, -3);
    }

    static inline void SetPoint(const BatchStack& s, EventKey key, const qeVmathYDF::Point3& p)
    {
        SetVector(s, key, p.m_X, p.m_Y, p.m_Z);
    }

    static inline void SetVector(const BatchStack& s, EventKey key, const qeVmathYDF::Vector3& v)
    {
        SetVector(s, key, v.m_X, v.m_Y, v.m_Z);
    }

    // The key is pushed first so that lua_rawset finds it below the hash. PushMemoHash adds one
    // value net, also when it stores a new entry in the memo.
    static inline void SetHashKey(BatchStack& s, EventKey key, uint64_t hash)
    {
        PushKey(s, key);
        PushMemoHash(s, hash);
        lua_rawset(s.L, -3);
    }

    static inline void SetNumberKey(const BatchStack& s, EventKey key, lua_Number value)
    {
        PushKey(s, key);
        lua_pushnumber(s.L, value);
        lua_rawset(s.L, -3);
    }

    // Leaves the event table on the stack without its type, which RunBatchedEventCallback adds
    // afterwards; the third reserved field is for that. The other event builders below leave the
    // type out in the same way.
    static void PushCollisionEvent(BatchStack& s, const CollisionEvent* e)
    {
        static uint32_t scope_hash;
        qeProfile::ScopedScope scope("PushCollisionEvent", &scope_hash);
        lua_createtable(s.L, 0, 3);
        const Collision* sides[2] = {&e->m_A, &e->m_B};
        for (int i = 0; i < 2; ++i)
        {
            lua_createtable(s.L, 0, 3);
            SetPoint(s, KEY_POSITION, sides[i]->m_Position);
            SetHashKey(s, KEY_ID, sides[i]->m_Id);
            SetHashKey(s, KEY_GROUP, sides[i]->m_Group);
            // Pops the finished side table into the event table below it, so the stack is back to
            // the event table alone before the second side starts.
            SetKey(s, i == 0 ? KEY_A : KEY_B);
        }
    }

    // Distance and applied impulse belong to the pair and go on the event table itself, while the
    // seven values that differ by side go into a and b.
    static void PushContactPointEvent(BatchStack& s, const ContactPointEvent* e)
    {
        static uint32_t scope_hash;
        qeProfile::ScopedScope scope("PushContactPointEvent", &scope_hash);
        lua_createtable(s.L, 0, 5);
        const ContactPoint* sides[2] = {&e->m_A, &e->m_B};
        for (int i = 0; i < 2; ++i)
        {
            const ContactPoint* c = sides[i];
            lua_createtable(s.L, 0, 7);
            SetPoint(s, KEY_POSITION, c->m_Position);
            SetPoint(s, KEY_INSTANCE_POSITION, c->m_InstancePosition);
            SetVector(s, KEY_NORMAL, c->m_Normal);
            SetVector(s, KEY_RELATIVE_VELOCITY, c->m_RelativeVelocity);
            SetNumberKey(s, KEY_MASS, c->m_Mass);
            SetHashKey(s, KEY_ID, c->m_Id);
            SetHashKey(s, KEY_GROUP, c->m_Group);
            SetKey(s, i == 0 ? KEY_A : KEY_B);
        }
        SetNumberKey(s, KEY_DISTANCE, e->m_Distance);
        SetNumberKey(s, KEY_APPLIED_IMPULSE, e->m_AppliedImpulse);
    }

    static void PushTriggerEvent(BatchStack& s, const TriggerEvent* e)
    {
        static uint32_t scope_hash;
        qeProfile::ScopedScope scope("PushTriggerEvent", &scope_hash);
        lua_createtable(s.L, 0, 4);
        PushKey(s, KEY_ENTER);
        lua_pushboolean(s.L, e->m_Enter);
        lua_rawset(s.L, -3);
        const Trigger* sides[2] = {&e->m_A, &e->m_B};
        for (int i = 0; i < 2; ++i)
        {
            lua_createtable(s.L, 0, 2);
            SetHashKey(s, KEY_ID, sides[i]->m_Id);
            SetHashKey(s, KEY_GROUP, sides[i]->m_Group);
            SetKey(s, i == 0 ? KEY_A : KEY_B);
        }
    }

    // A ray event is flat, with no a and b tables: the six fields set here and the type added
    // later fill the seven reserved places.
    static void PushRayCastResponse(BatchStack& s, const RayCastResponse* e)
    {
        static uint32_t scope_hash;
        qeProfile::ScopedScope scope("PushRayCastResponse", &scope_hash);
        lua_createtable(s.L, 0, 7);
        SetPoint(s, KEY_POSITION, e->m_Position);
        SetVector(s, KEY_NORMAL, e->m_Normal);
        SetNumberKey(s, KEY_FRACTION, e->m_Fraction);
        SetHashKey(s, KEY_ID, e->m_Id);
        SetHashKey(s, KEY_GROUP, e->m_Group);
        SetNumberKey(s, KEY_REQUEST_ID, e->m_RequestId);
    }

    static void PushRayCastMissed(BatchStack& s, const RayCastMissed* e)
    {
        static uint32_t scope_hash;
        qeProfile::ScopedScope scope("PushRayCastMissed", &scope_hash);
        lua_createtable(s.L, 0, 2);
        SetNumberKey(s, KEY_REQUEST_ID, e->m_RequestId);
    }

    // The position in the array is the event type code, so the order must follow the STORED_EVENT_
    // values. The hashes are computed on the first call and kept; a type past the end yields 0.
    static uint64_t EventTypeHash(uint32_t type)
    {
        static const uint64_t hashes[] = {
            qeHashString64("collision_event"), qeHashString64("contact_point_event"), qeHashString64("trigger_event"),
            qeHashString64("ray_cast_response"), qeHashString64("ray_cast_missed"),
        };
        return type < sizeof(hashes) / sizeof(hashes[0]) ? hashes[type] : 0;
    }

    // Builds the whole array before the listener runs, so entries and data are no longer read once
    // script code executes. Each m_Offset counts bytes from data, and the casts need a full,
    // suitably aligned struct of the entry's type at that place.
    void RunBatchedEventCallback(qeScript::ScriptCallback* listener, uint32_t count, const StoredEventEntry* entries,
                                 const uint8_t* data)
    {
        static uint32_t scope_hash;
        qeProfile::ScopedScope scope("RunBatchedEventCallback", &scope_hash);
        if (!listener || !qeScript::IsCallbackValid(listener))
        {
            qeLogError("Physics world listener is invalid.");
            return;
        }
        // The state is fetched ahead of SetupCallback so that the stack can be grown first; a
        // failure there returns with nothing to tear down.
        lua_State* L = qeScript::GetCallbackLuaState(listener);
        // At its deepest a batch holds 32 values above the callback set-up.
        if (!lua_checkstack(L, 40))
        {
            qeLogError("Failed to grow Lua stack for physics.set_event_listener() callback");
            return;
        }
        if (!qeScript::SetupCallback(listener))
        {
            qeLogError("Failed to setup physics.set_event_listener() callback");
            return;
        }
        BatchStack s;
        s.L = L;
        memset(s.m_Used, 0, sizeof(s.m_Used));
        // From here the push order is fixed: metatable, keys, type hashes, then the memo table.
        // PushKey and the type lookup compute their places from the metatable's index alone, so a
        // value pushed in between would shift them.
        luaL_getmetatable(L, "vector3");
        s.m_Metatable = lua_gettop(L);
        for (int k = 0; k < KEY_COUNT; ++k)
            lua_pushstring(L, EVENT_KEYS[k]);
        for (uint32_t t = 0; t < EVENT_TYPE_COUNT; ++t)
            qeScript::PushHash(L, EventTypeHash(t));
        lua_createtable(L, (int)HASH_MEMO_SIZE, 0);
        s.m_HashMemo = lua_gettop(L);
        lua_createtable(L, (int)count, 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            const uint8_t* event = data + entries[i].m_Offset;
            switch (entries[i].m_Type)
            {
            case STORED_EVENT_COLLISION:         PushCollisionEvent(s, (const CollisionEvent*)event); break;
            case STORED_EVENT_CONTACT_POINT:     PushContactPointEvent(s, (const ContactPointEvent*)event); break;
            case STORED_EVENT_TRIGGER:           PushTriggerEvent(s, (const TriggerEvent*)event); break;
            case STORED_EVENT_RAY_CAST_RESPONSE: PushRayCastResponse(s, (const RayCastResponse*)event); break;
            case STORED_EVENT_RAY_CAST_MISSED:   PushRayCastMissed(s, (const RayCastMissed*)event); break;
            default:
                // Only StoreMessage fills the index; an unknown code is skipped, not guessed at.
                continue;
            }
            // Every event of a type shares one hash value, pushed with the keys.
            PushKey(s, KEY_TYPE);
            // With the metatable at place 10, type code 2 reads place 10 + 1 + 15 + 2 = 28. The
            // codes accepted by the switch have to be 0 to 4 for this to stay within the type
            // hashes.
            lua_pushvalue(L, s.m_Metatable + 1 + KEY_COUNT + (int)entries[i].m_Type);
            lua_rawset(L, -3);
            // Pops the finished event and leaves the events array on top for the next turn. The
            // script sees events in the order of the index.
            lua_rawseti(L, -2, (int)i + 1);
        }
        // self and events become the two arguments: the events table takes the
        // metatable's place and the keys and hashes go.
        lua_replace(L, s.m_Metatable);
        lua_settop(L, s.m_Metatable);
        {
            static uint32_t pcall_hash;
            qeProfile::ScopedScope pcall_scope("PCall", &pcall_hash);
            // The result is not looked at: the teardown has to follow whether the listener
            // returned or raised an error.
            qeScript::PCall(L, 2, 0);
        }
        qeScript::TeardownCallback(listener);
    }

    // The listener gets three arguments here: self from the callback set-up, the hash of the
    // message name, and the message itself. In a batch the kind of event is a field of each table
    // instead. The descriptor must describe the struct that data points at.
    void DeliverPhysicsEvent(qeScript::ScriptCallback* listener, const qeYDF::MessageDescriptor* descriptor, const void* data)
    {
        if (!listener || !qeScript::IsCallbackValid(listener))
        {
            qeLogError("Physics world listener is invalid.");
            return;
        }
        if (!qeScript::SetupCallback(listener))
        {
            qeLogError("Failed to setup physics.set_event_listener() callback");
            return;
        }
        lua_State* L = qeScript::GetCallbackLuaState(listener);
        qeScript::PushHash(L, descriptor->m_NameHash);
        qeScript::PushYDF(L, descriptor, (const char*)data, false);
        qeScript::PCall(L, 3, 0);
        qeScript::TeardownCallback(listener);
    }
}
