// Timer worlds and the Lua module "timer".
//
// Storage: the timers sit in an object pool addressed by logical index (the
// low half of a handle); m_Indices holds the logical index of every allocated
// timer, sorted, and is what handle lookups search and updates walk. Its
// capacity always equals the pool's.
//
// Reentrancy: timer callbacks may create, cancel and trigger timers and even
// finalise instances. While an update or a Lua timer callback runs, nothing is
// freed: dead timers are only marked (m_PendingFree) and freed once the update
// or the outermost callback ends, so the snapshot an update walks keeps naming
// live slots. Creating a timer may still move the pool's storage, which is why
// the update fetches its timer again after every callback.
#include <qesdk/script/script_timer.h>
#include "script/script_private.h"

#include <math.h>
#include <string.h>

#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/object_pool.h>
#include "ylib/profile.h"
#include "ylib/set.h"

namespace qeScript
{
    struct Timer
    {
        // Called with FIRED or FIRED_REPEATING from UpdateTimers and with CANCELED from
        // CancelTimer. CancelTimers drops timers without calling it.
        TimerCallback   m_Callback;
        // Compared by address in CancelTimers and handed to the callback; nothing here reads
        // through it.
        void*           m_Owner;
        // Held by the timer from creation until FreeTimer, which destroys it if it still has its
        // registry reference.
        ScriptCallback* m_LuaCallback;
        // The world's version when the timer was made, shifted up 16 bits, over the slot index:
        // version 3 and slot 5 give 0x00030005.
        HTimer          m_Handle;
        float           m_Remaining;     // seconds until it fires; fires at or below 0
        float           m_Delay;         // period of a repeating timer; never negative
        float           m_Carried;       // part of the current period that had passed when rescheduled
        uint32_t        m_Repeat : 1;
        uint32_t        m_IsAlive : 1;   // counting
        uint32_t        : 30;
    };
    // With 8-byte pointers the three pointers at the front take 24 of these bytes; a new or wider
    // field has to be weighed against this size.
    static_assert(sizeof(Timer) == 48, "a timer record is 48 bytes");

    // Everything the timers of one script world share. The three flag bits and the depth counter
    // decide together when a dead timer's slot may be released.
    struct TimerWorld
    {
        qeObjectPool<Timer> m_Timers;
        qeSet<uint16_t>     m_Indices;
        // Scratch copy shared by UpdateTimers and FreeDeadTimers, so neither may refill it while
        // the other is still walking it.
        qeArray<uint16_t>   m_IterationIndices;
        // Goes up after slots are released, so that the next timer in a reused slot gets a
        // different handle. It wraps at 16 bits.
        uint16_t            m_HandleVersion;
        // Greater than 1 when one Lua callback triggers another timer; only the outermost return
        // may free.
        uint16_t            m_CallbackInvocationDepth;
        uint16_t            m_InUpdate : 1;
        // Set by every allocation and release, cleared at the end of an update. It tells the
        // update to fetch its record again and to raise the version.
        uint16_t            m_TimersChanged : 1;
        // Set when a cancel had to leave a dead timer in place; cleared by whoever then sweeps.
        uint16_t            m_PendingFree : 1;
        uint16_t            : 13;
    };

    // Key of the timer world in script-world data tables and instance context tables.
    static const uint32_t TIMER_WORLD_KEY = qeHashBuffer32("__qe_timer_world__", 18);

    static const qeProfile::HProperty g_ScriptProperty = qeProfile::RegisterGroupProperty("rmtp_Script");
    static const qeProfile::HProperty g_TimerCountProperty = qeProfile::RegisterUIntProperty("rmtp_TimerCount");

    // ---------------------------------------------------------------------
    // Timer world internals

    static Timer* GetTimerByIndex(HTimerWorld timer_world, uint16_t index)
    {
        // The reference points into the pool's storage, so the result must not be kept across
        // anything that can allocate a timer.
        return &timer_world->m_Timers.Get(index);
    }

    // Finds the record for a handle, or gives 0. A dead timer that still awaits its release is
    // returned too, so callers check m_IsAlive themselves.
    static Timer* GetTimer(HTimerWorld timer_world, HTimer handle)
    {
        uint16_t index = (uint16_t)(handle & 0xFFFF);
        if (!timer_world->m_Indices.Contains(index))
            return 0;
        Timer* timer = GetTimerByIndex(timer_world, index);
        // The slot may have been reused since: if it now holds 0x00040005, the old handle
        // 0x00030005 has the same index but fails this comparison.
        return timer->m_Handle == handle ? timer : 0;
    }

    // Copies the sorted index set into m_IterationIndices; grows the copy only
    // while the world is still growing.
    static void SnapshotIndices(HTimerWorld timer_world)
    {
        qeArray<uint16_t>& snapshot = timer_world->m_IterationIndices;
        uint32_t count = timer_world->m_Indices.Size();
        if (snapshot.Capacity() < timer_world->m_Indices.Capacity())
            snapshot.SetCapacity(timer_world->m_Indices.Capacity());
        snapshot.SetSize(count);
        if (count > 0)
            memcpy(snapshot.Begin(), timer_world->m_Indices.Begin(), sizeof(uint16_t) * count);
    }

    // Takes a slot, growing the storage by one step when it is full, and returns a zeroed record
    // that has only owner and handle set. The caller fills in the rest and sets m_IsAlive. Returns
    // 0 when the maximum is reached. Growth invalidates every Timer pointer taken earlier.
    static Timer* AllocateTimer(HTimerWorld timer_world, void* owner)
    {
        qeObjectPool<Timer>& timers = timer_world->m_Timers;
        if (timers.Full())
        {
            if (timers.Capacity() >= MAX_TIMER_COUNT)
            {
                qeLogError("Timer could not be stored since the timer buffer is full (%d).", (int)MAX_TIMER_COUNT);
                return 0;
            }
            // The last step is cut short so that the capacity ends exactly on the maximum.
            uint32_t capacity = timers.Capacity() + TIMER_CAPACITY_STEP;
            if (capacity > MAX_TIMER_COUNT)
                capacity = MAX_TIMER_COUNT;
            timers.SetCapacity(capacity);
            // The set must grow together with the pool, or the Add below could run out of room.
            timer_world->m_Indices.SetCapacity(capacity);
        }
        // The cast relies on MAX_TIMER_COUNT keeping all indices within 16 bits, the part of the
        // handle that holds them.
        uint16_t index = (uint16_t)timers.Alloc();
        timer_world->m_Indices.Add(index);
        Timer* timer = GetTimerByIndex(timer_world, index);
        // A reused slot may hold old values; clearing it also makes sure m_LuaCallback starts as
        // null.
        memset((void*)timer, 0, sizeof(Timer));
        timer->m_Owner = owner;
        timer->m_Handle = ((HTimer)timer_world->m_HandleVersion << 16) | index;
        timer_world->m_TimersChanged = 1;
        return timer;
    }

    // Releases the slot of a dead timer together with its Lua callback. Must not run while an
    // update or a Lua callback is active, and the caller has to see to it that the handle version
    // goes up afterwards.
    static void FreeTimer(HTimerWorld timer_world, Timer* timer)
    {
        QE_ASSERT(timer->m_IsAlive == 0);
        uint16_t index = (uint16_t)(timer->m_Handle & 0xFFFF);
        ScriptCallback* lua_callback = timer->m_LuaCallback;
        timer->m_LuaCallback = 0;
        // A callback whose owner died in the meantime still holds its own
        // registry reference; destroying it releases just that.
        if (lua_callback && lua_callback->m_CallbackInfoRef != LUA_NOREF)
            DestroyCallback(lua_callback);
        // The index was read from the record beforehand, because the record is given up on the
        // next line.
        timer_world->m_Indices.Remove(index);
        timer_world->m_Timers.Free(index, true);
        timer_world->m_TimersChanged = 1;
    }

    // Sweeps the whole world for dead timers and returns how many it freed. It overwrites the
    // shared snapshot, so it may run only when no update is walking it.
    static uint32_t FreeDeadTimers(HTimerWorld timer_world)
    {
        // A copy is walked because FreeTimer removes from m_Indices and shifts the entries behind
        // the removed one.
        SnapshotIndices(timer_world);
        uint32_t freed = 0;
        qeArray<uint16_t>& snapshot = timer_world->m_IterationIndices;
        for (uint32_t i = 0; i < snapshot.Size(); ++i)
        {
            uint16_t index = snapshot[i];
            if (!timer_world->m_Indices.Contains(index))
                continue;
            Timer* timer = GetTimerByIndex(timer_world, index);
            if (timer->m_IsAlive)
                continue;
            FreeTimer(timer_world, timer);
            ++freed;
        }
        return freed;
    }

    // The end of a Lua timer callback (fired or triggered).
    static void EndCallback(HTimerWorld timer_world)
    {
        QE_ASSERT(timer_world->m_CallbackInvocationDepth > 0);
        --timer_world->m_CallbackInvocationDepth;
        // Inside an update the sweep is left to UpdateTimers, which still needs the slots in its
        // snapshot; in a nested callback it is left to the outermost one.
        if (timer_world->m_CallbackInvocationDepth == 0 && timer_world->m_PendingFree && !timer_world->m_InUpdate)
        {
            // If the sweep freed anything, the version goes up below, so handles of the freed
            // timers cannot match later timers in the same slots.
            timer_world->m_PendingFree = 0;
            if (FreeDeadTimers(timer_world) > 0)
                ++timer_world->m_HandleVersion;
        }
    }

    // ---------------------------------------------------------------------
    // Timer worlds

    HTimerWorld NewTimerWorld()
    {
        TimerWorld* timer_world = new TimerWorld();
        timer_world->m_Timers.SetCapacity(TIMER_INITIAL_CAPACITY);
        timer_world->m_Indices.SetCapacity(TIMER_INITIAL_CAPACITY);
        timer_world->m_IterationIndices.SetCapacity(TIMER_INITIAL_CAPACITY);
        timer_world->m_HandleVersion = 0;
        timer_world->m_CallbackInvocationDepth = 0;
        timer_world->m_InUpdate = 0;
        timer_world->m_TimersChanged = 0;
        timer_world->m_PendingFree = 0;
        return timer_world;
    }

    void DeleteTimerWorld(HTimerWorld timer_world)
    {
        QE_ASSERT(timer_world != 0x0);
        // Deleting the world from within one of its own callbacks would pull it from under the
        // running loop, hence this check and the next.
        QE_ASSERT(timer_world->m_InUpdate == 0);
        QE_ASSERT(timer_world->m_CallbackInvocationDepth == 0);
        delete timer_world;
    }

    // Advances all timers by dt seconds in two passes: the first counts down and fires, the second
    // releases what died. A timer created by a callback is not in the snapshot and starts counting
    // with the next update.
    void UpdateTimers(HTimerWorld timer_world, float dt)
    {
        QE_ASSERT(timer_world != 0x0);
        QE_PROFILE_SCOPE("Update");

        // From here on cancels only mark timers dead.
        timer_world->m_InUpdate = 1;
        SnapshotIndices(timer_world);
        qeArray<uint16_t>& snapshot = timer_world->m_IterationIndices;
        uint32_t count = snapshot.Size();
        qeProfile::AddUIntProperty(g_TimerCountProperty, count);

        // Nothing is freed until the loop ends and callbacks cannot snapshot
        // (they only mark timers dead), so the snapshot stays as taken.
        for (uint32_t i = 0; i < count; ++i)
        {
            uint16_t index = snapshot[i];
            if (!timer_world->m_Indices.Contains(index))
                continue;
            Timer* timer = GetTimerByIndex(timer_world, index);
            if (!timer->m_IsAlive)
                continue;

            // A delay of 0 is at or below zero right away, so such a timer fires in the first
            // update that sees it, even with dt 0.
            timer->m_Remaining -= dt;
            if (timer->m_Remaining > 0.0f)
                continue;

            // Real time since the last firing. With delay 1.0 and dt 0.4 the third update leaves
            // -0.2 and reports 1.0 + 0.2 - 0 = 1.2. The timer is then set to 0.8 with 0.2 carried,
            // and two updates later reports 1.0 - 0 - 0.2 = 0.8.
            float elapsed = timer->m_Delay - timer->m_Remaining - timer->m_Carried;
            TimerEventType event_type = timer->m_Repeat ? TIMER_EVENT_FIRED_REPEATING : TIMER_EVENT_FIRED;
            // The timer still counts as alive during its own callback, so a one-shot timer can be
            // cancelled or queried there.
            timer->m_Callback(timer_world, event_type, timer->m_Handle, elapsed, timer->m_Owner, timer->m_LuaCallback);

            if (timer_world->m_TimersChanged)
            {
                // A timer added by the callback may have grown the pool, which leaves the old
                // pointer dangling. The logical index still names the same timer.
                timer = GetTimerByIndex(timer_world, index);
                QE_ASSERT(timer);
            }
            if (!timer->m_IsAlive)
                continue;
            if (!timer->m_Repeat)
            {
                // Only marked here; the second pass releases it.
                timer->m_IsAlive = 0;
                continue;
            }

            // Keep to the grid of the period: fire at most once per update
            // and carry the overshoot into the next period.
            if (timer->m_Delay == 0.0f)
            {
                // Handled apart because the formula below divides by the delay. The timer fires on
                // every update and reports dt as elapsed.
                timer->m_Remaining = 0.0f;
                timer->m_Carried = 0.0f;
            }
            else
            {
                double remaining = timer->m_Remaining;
                double delay = timer->m_Delay;
                // Adds as many whole periods as it takes to get above zero. With delay 1.0 and
                // remaining -2.5, floor(3.5) * 1.0 - 2.5 = 0.5: the missed periods are skipped,
                // not fired later. A remaining time of exactly 0 gives one full period.
                float next = (float)(floor(1.0 - remaining / delay) * delay + remaining);
                if (next < 0.0f)
                {
                    // Rounding can leave a result just below zero; the timer then starts a fresh
                    // period.
                    timer->m_Remaining = timer->m_Delay;
                    timer->m_Carried = 0.0f;
                }
                else
                {
                    timer->m_Remaining = next;
                    // The part of the new period that has already passed; it was reported in this
                    // firing and is taken off the next elapsed time.
                    timer->m_Carried = timer->m_Delay - next;
                }
            }
        }

        // The callbacks are done, so slots may be released from here on.
        timer_world->m_InUpdate = 0;

        // Releases the one-shot timers that fired and those cancelled while they were in the
        // snapshot.
        for (uint32_t i = 0; i < count; ++i)
        {
            uint16_t index = snapshot[i];
            if (!timer_world->m_Indices.Contains(index))
                continue;
            Timer* timer = GetTimerByIndex(timer_world, index);
            if (!timer->m_IsAlive)
                FreeTimer(timer_world, timer);
        }

        // Timers that were both created and cancelled during this update are missing from the
        // snapshot; this sweep finds them. It may take a new snapshot because the old one is no
        // longer needed.
        if (timer_world->m_PendingFree)
        {
            timer_world->m_PendingFree = 0;
            FreeDeadTimers(timer_world);
        }

        if (timer_world->m_TimersChanged)
        {
            // Covers both passes of releases with one step: a timer freed from slot 5 at version 3
            // is followed there by one with version 4.
            ++timer_world->m_HandleVersion;
            timer_world->m_TimersChanged = 0;
        }
    }

    // Adds up the alive bits of the raw pool records, so a dead timer waiting for its release
    // counts as 0.
    uint32_t GetAliveTimers(HTimerWorld timer_world)
    {
        QE_ASSERT(timer_world != 0x0);
        qeArray<Timer>& timers = timer_world->m_Timers.GetRawObjects();
        uint32_t alive = 0;
        for (uint32_t i = 0; i < timers.Size(); ++i)
            alive += timers[i].m_IsAlive;
        return alive;
    }

    // ---------------------------------------------------------------------
    // Timers

    HTimer AddTimer(HTimerWorld timer_world, float delay, bool repeat, TimerCallback timer_callback,
                    void* owner, ScriptCallback* lua_callback)
    {
        QE_ASSERT(timer_world != 0x0);
        // A negative delay would break the period arithmetic in UpdateTimers.
        QE_ASSERT(delay >= 0.f);
        QE_ASSERT(timer_callback != 0x0);
        // On failure nothing has been stored, so lua_callback is still the caller's to destroy.
        Timer* timer = AllocateTimer(timer_world, owner);
        if (timer == 0)
            return INVALID_TIMER_HANDLE;
        timer->m_Repeat = repeat;
        timer->m_IsAlive = 1;
        timer->m_Delay = delay;
        timer->m_Remaining = delay;
        timer->m_Carried = 0.0f;
        timer->m_Callback = timer_callback;
        timer->m_LuaCallback = lua_callback;
        return timer->m_Handle;
    }

    // Cancels one timer and tells its callback. Returns false for an unknown or outdated handle
    // and for a timer that is already dead.
    bool CancelTimer(HTimerWorld timer_world, HTimer handle)
    {
        QE_ASSERT(timer_world != 0x0);
        Timer* timer = GetTimer(timer_world, handle);
        if (timer == 0 || !timer->m_IsAlive)
            return false;

        // Cleared before the callback runs, so a second cancel of the same handle from inside it
        // returns false.
        timer->m_IsAlive = 0;
        uint16_t index = (uint16_t)(handle & 0xFFFF);
        timer->m_Callback(timer_world, TIMER_EVENT_CANCELED, handle, 0.0f, timer->m_Owner, timer->m_LuaCallback);

        // The slot may still be in a running update's snapshot or in use by a Lua callback further
        // up the stack, so its release waits.
        if (timer_world->m_InUpdate || timer_world->m_CallbackInvocationDepth > 0)
        {
            timer_world->m_PendingFree = 1;
        }
        else
        {
            // The callback may have created timers and moved the storage.
            FreeTimer(timer_world, GetTimerByIndex(timer_world, index));
            ++timer_world->m_HandleVersion;
        }
        return true;
    }

    // Drops all timers of one owner without calling their callbacks and returns how many were
    // still alive. Dead ones of that owner are released or left pending too, but not counted.
    uint32_t CancelTimers(HTimerWorld timer_world, void* owner)
    {
        QE_ASSERT(timer_world != 0x0);
        bool defer = timer_world->m_InUpdate || timer_world->m_CallbackInvocationDepth > 0;
        uint32_t killed = 0;
        // Walks the index set downwards rather than through the shared
        // snapshot, which a running update may be iterating: removing the
        // current index only shifts indices that were already visited.
        for (uint32_t i = timer_world->m_Indices.Size(); i-- > 0;)
        {
            uint16_t index = timer_world->m_Indices.Get(i);
            Timer* timer = GetTimerByIndex(timer_world, index);
            if (timer->m_Owner != owner)
                continue;
            if (timer->m_IsAlive)
            {
                timer->m_IsAlive = 0;
                ++killed;
            }
            if (defer)
            {
                timer_world->m_PendingFree = 1;
            }
            else
            {
                FreeTimer(timer_world, timer);
                ++timer_world->m_HandleVersion;
            }
        }
        return killed;
    }

    // ---------------------------------------------------------------------
    // The Lua side

    struct TimerCallbackArguments
    {
        HTimer m_Handle;
        float  m_TimeElapsed;
    };

    // Pushes the two arguments of the Lua function, the handle and the elapsed seconds, in the
    // order the script receives them.
    static void PushTimerCallbackArguments(lua_State* L, void* user_data)
    {
        TimerCallbackArguments* arguments = (TimerCallbackArguments*)user_data;
        lua_pushinteger(L, (lua_Integer)arguments->m_Handle);
        lua_pushnumber(L, arguments->m_TimeElapsed);
    }

    // Runs the Lua function with the depth raised, so that any timer cancelled meanwhile, this one
    // included, keeps its slot until EndCallback.
    static void RunLuaCallback(HTimerWorld timer_world, ScriptCallback* lua_callback, HTimer handle, float time_elapsed)
    {
        ++timer_world->m_CallbackInvocationDepth;
        TimerCallbackArguments arguments = {handle, time_elapsed};
        // An error is logged by the protected call; the timer carries on.
        InvokeCallback(lua_callback, PushTimerCallbackArguments, &arguments);
        EndCallback(timer_world);
    }

    // The TimerCallback of all timers made by timer.delay. Cancelling is silent for scripts, and a
    // callback that is no longer valid is skipped.
    static void LuaTimerCallback(HTimerWorld timer_world, TimerEventType event_type, HTimer handle,
                                 float time_elapsed, void* owner, ScriptCallback* lua_callback)
    {
        if (event_type == TIMER_EVENT_CANCELED || !IsCallbackValid(lua_callback))
            return;
        RunLuaCallback(timer_world, lua_callback, handle, time_elapsed);
    }

    // The timer world of the current instance; raises when there is none.
    static HTimerWorld CheckTimerWorld(lua_State* L)
    {
        lua_pushinteger(L, (lua_Integer)TIMER_WORLD_KEY);
        GetInstanceContextValue(L);
        // A null pointer stored as light userdata gives 0 here as well, so both cases raise the
        // same error.
        HTimerWorld timer_world = lua_type(L, -1) == LUA_TLIGHTUSERDATA ? (HTimerWorld)lua_touserdata(L, -1) : 0;
        lua_pop(L, 1);
        if (timer_world == 0)
            RaiseError(L, "Unable to trigger callback, the lua context does not have a timer world");
        return timer_world;
    }

    // Raises for anything that is not a number. Whether the number names a timer is left to
    // GetTimer.
    static HTimer CheckHandle(lua_State* L, int index)
    {
        return (HTimer)(uint64_t)luaL_checkinteger(L, index);
    }

    // The Lua functions check their arguments before any stack check is set
    // up: a Lua error must not unwind through a live C++ object.
    static int Timer_Delay(lua_State* L)
    {
        luaL_checktype(L, 1, LUA_TNUMBER);
        luaL_checktype(L, 2, LUA_TBOOLEAN);
        luaL_checktype(L, 3, LUA_TFUNCTION);
        double delay = lua_tonumber(L, 1);
        if (delay < 0.0)
            RaiseError(L, "timer.delay does not support negative delay times");
        bool repeat = lua_toboolean(L, 2) != 0;
        // Can raise, so it comes before the callback is created; nothing has to be undone at this
        // point.
        HTimerWorld timer_world = CheckTimerWorld(L);
        int top = lua_gettop(L);
        // The same pointer that TimerFinalizeInstance passes to CancelTimers, which is how an
        // instance's timers end with it.
        void* owner = GetInstancePointer(L);

        // Made before the timer, so a failure here leaves no half-filled slot behind.
        ScriptCallback* lua_callback = CreateCallback(L, 3);
        HTimer handle = INVALID_TIMER_HANDLE;
        if (lua_callback)
        {
            Timer* timer = AllocateTimer(timer_world, owner);
            if (timer == 0)
            {
                // No timer took the callback over, so it is destroyed here; the script gets
                // INVALID_TIMER_HANDLE.
                DestroyCallback(lua_callback);
            }
            else
            {
                timer->m_Repeat = repeat;
                timer->m_IsAlive = 1;
                timer->m_Delay = (float)delay;
                timer->m_Remaining = (float)delay;
                timer->m_Carried = 0.0f;
                timer->m_Callback = LuaTimerCallback;
                timer->m_LuaCallback = lua_callback;
                handle = timer->m_Handle;
            }
        }
        // Drops whatever creating or destroying the callback left on the stack, so the handle is
        // the single result.
        lua_settop(L, top);
        lua_pushinteger(L, (lua_Integer)handle);
        return 1;
    }

    static int Timer_Cancel(lua_State* L)
    {
        HTimer handle = CheckHandle(L, 1);
        HTimerWorld timer_world = CheckTimerWorld(L);
        QE_LUA_STACK_CHECK(L, 1);
        lua_pushboolean(L, CancelTimer(timer_world, handle));
        return 1;
    }

    // Runs a timer's Lua function at once and returns whether it ran. The countdown is not
    // touched: a one-shot timer still fires later and a repeating one keeps its schedule. With
    // delay 2.0 and 0.5 remaining the function gets 1.5 as elapsed time.
    static int Timer_Trigger(lua_State* L)
    {
        HTimer handle = CheckHandle(L, 1);
        HTimerWorld timer_world = CheckTimerWorld(L);
        QE_LUA_STACK_CHECK(L, 1);
        Timer* timer = GetTimer(timer_world, handle);
        bool ran = false;
        if (timer && timer->m_IsAlive && IsCallbackValid(timer->m_LuaCallback))
        {
            // The record may move while the callback runs: read it first.
            RunLuaCallback(timer_world, timer->m_LuaCallback, handle, timer->m_Delay - timer->m_Remaining);
            ran = true;
        }
        lua_pushboolean(L, ran);
        return 1;
    }

    // Returns a table describing the timer, or nil if it is unknown or dead. Called from the
    // timer's own firing, time_remaining is zero or negative, because rescheduling comes after the
    // callback.
    static int Timer_GetInfo(lua_State* L)
    {
        HTimer handle = CheckHandle(L, 1);
        HTimerWorld timer_world = CheckTimerWorld(L);
        QE_LUA_STACK_CHECK(L, 1);
        Timer* timer = GetTimer(timer_world, handle);
        if (timer == 0 || !timer->m_IsAlive)
        {
            lua_pushnil(L);
            return 1;
        }
        lua_createtable(L, 0, 3);
        lua_pushnumber(L, timer->m_Remaining);
        lua_setfield(L, -2, "time_remaining");
        lua_pushnumber(L, timer->m_Delay);
        lua_setfield(L, -2, "delay");
        lua_pushboolean(L, timer->m_Repeat);
        lua_setfield(L, -2, "repeating");
        return 1;
    }

    static const luaL_Reg TIMER_FUNCTIONS[] = {
        {"delay",    Timer_Delay},
        {"cancel",   Timer_Cancel},
        {"trigger",  Timer_Trigger},
        {"get_info", Timer_GetInfo},
        {0, 0}};

    // ---------------------------------------------------------------------
    // The script extension

    void TimerInitialize(HContext context)
    {
        lua_State* L = GetLuaState(context);
        QE_LUA_STACK_CHECK(L, 0);
        // Leaves the module table on the stack; the constant is added to it before the pop.
        luaL_register(L, "timer", TIMER_FUNCTIONS);
        lua_pushnumber(L, (lua_Number)INVALID_TIMER_HANDLE);
        lua_setfield(L, -2, "INVALID_TIMER_HANDLE");
        lua_pop(L, 1);
    }

    // Looks up the timer world stored for a script world. Gives 0 when none was stored or when the
    // entry was set to null on deletion.
    HTimerWorld GetTimerWorld(HScriptWorld script_world)
    {
        lua_State* L = GetLuaState(GetScriptWorldContext(script_world));
        QE_LUA_STACK_CHECK(L, 0);
        lua_pushinteger(L, (lua_Integer)TIMER_WORLD_KEY);
        GetScriptWorldValue(script_world);
        HTimerWorld timer_world = lua_type(L, -1) == LUA_TLIGHTUSERDATA ? (HTimerWorld)lua_touserdata(L, -1) : 0;
        lua_pop(L, 1);
        return timer_world;
    }

    void TimerNewScriptWorld(HScriptWorld script_world)
    {
        lua_State* L = GetLuaState(GetScriptWorldContext(script_world));
        QE_LUA_STACK_CHECK(L, 0);
        lua_pushinteger(L, (lua_Integer)TIMER_WORLD_KEY);
        // The table holds only the raw address, so Lua never frees the world;
        // TimerDeleteScriptWorld does.
        lua_pushlightuserdata(L, NewTimerWorld());
        SetScriptWorldValue(script_world);
    }

    void TimerDeleteScriptWorld(HScriptWorld script_world)
    {
        HTimerWorld timer_world = GetTimerWorld(script_world);
        if (timer_world == 0)
            return;
        lua_State* L = GetLuaState(GetScriptWorldContext(script_world));
        QE_LUA_STACK_CHECK(L, 0);
        lua_pushinteger(L, (lua_Integer)TIMER_WORLD_KEY);
        // The entry is set to null before the world is deleted, so a later lookup gives 0 instead
        // of a dangling pointer.
        lua_pushlightuserdata(L, 0);
        SetScriptWorldValue(script_world);
        DeleteTimerWorld(timer_world);
    }

    void TimerUpdateScriptWorld(HScriptWorld script_world, double dt)
    {
        HTimerWorld timer_world = GetTimerWorld(script_world);
        if (timer_world)
            UpdateTimers(timer_world, (float)dt);
    }

    // Copies the world's address into the context of the current instance, where CheckTimerWorld
    // finds it when a script calls the module.
    void TimerInitializeInstance(HScriptWorld script_world)
    {
        HTimerWorld timer_world = GetTimerWorld(script_world);
        lua_State* L = GetLuaState(GetScriptWorldContext(script_world));
        QE_LUA_STACK_CHECK(L, 0);
        lua_pushinteger(L, (lua_Integer)TIMER_WORLD_KEY);
        lua_pushlightuserdata(L, timer_world);
        SetInstanceContextValue(L);
    }

    // Ends the timers of the instance being finalised, which must still be the current one, since
    // its pointer selects them. This may happen inside a timer callback; CancelTimers then defers
    // the release.
    void TimerFinalizeInstance(HScriptWorld script_world)
    {
        lua_State* L = GetLuaState(GetScriptWorldContext(script_world));
        HTimerWorld timer_world = GetTimerWorld(script_world);
        if (timer_world)
            CancelTimers(timer_world, GetInstancePointer(L));
        QE_LUA_STACK_CHECK(L, 0);
        lua_pushinteger(L, (lua_Integer)TIMER_WORLD_KEY);
        // After this, timer functions called for the instance raise in CheckTimerWorld.
        lua_pushnil(L);
        SetInstanceContextValue(L);
    }

    // Filled in by position, so the order must follow the fields of ScriptExtension; 0 marks a
    // hook that is not used.
    static const ScriptExtension TIMER_EXTENSION = {
        TimerInitialize,           // Initialize
        0,                         // Update
        0,                         // Finalize
        TimerNewScriptWorld,       // NewScriptWorld
        TimerDeleteScriptWorld,    // DeleteScriptWorld
        TimerUpdateScriptWorld,    // UpdateScriptWorld
        0,                         // FixedUpdateScriptWorld
        TimerInitializeInstance,   // InitializeScriptInstance
        TimerFinalizeInstance,     // FinalizeScriptInstance
    };

    void InitializeTimerExtension(HContext context)
    {
        RegisterScriptExtension(context, &TIMER_EXTENSION);
    }
}
