#pragma once
// Timers: functions that run after a delay, once or repeatedly, counted in the
// game time of one script world.
//
// Every script world owns one timer world (created through the timer module's
// script extension), and every script instance of that world reaches it
// through its instance context table. The Lua module "timer" schedules Lua
// functions bound to the calling instance; native code may schedule its own
// callbacks with AddTimer.
//
// A timer is "counting" from its creation until it fires its last time or is
// cancelled; it then waits for its slot to be freed: at the end of the update,
// at the end of the outermost running Lua timer callback, or at once when it
// is cancelled outside both. Handles carry the world's version in their high
// half, so a stale handle stops matching once its slot is reused.
//
// Script thread only.
#include <stdint.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>

namespace qeScript
{
    struct TimerWorld;
    typedef TimerWorld* HTimerWorld;

    // Version of the world at allocation << 16 | logical index of the timer.
    typedef uint32_t HTimer;

    const HTimer   INVALID_TIMER_HANDLE = 0xFFFFFFFF;
    const uint32_t MAX_TIMER_COUNT      = 8000;    // timers one world can hold
    const uint32_t TIMER_CAPACITY_STEP  = 16;      // growth of a full world's storage
    const uint32_t TIMER_INITIAL_CAPACITY = 8;

    enum TimerEventType
    {
        TIMER_EVENT_FIRED           = 0,           // fired for the last time; its slot will be freed
        TIMER_EVENT_FIRED_REPEATING = 1,           // fired and keeps counting
        TIMER_EVENT_CANCELED        = 2,           // cancelled; time elapsed is 0
    };

    // Called when a timer fires or is cancelled (never for CancelTimers).
    typedef void (*TimerCallback)(HTimerWorld timer_world, TimerEventType event_type, HTimer handle,
                                  float time_elapsed, void* owner, ScriptCallback* lua_callback);

    // Timer worlds
    HTimerWorld NewTimerWorld();                                          // empty world with room for 8 timers
    void        DeleteTimerWorld(HTimerWorld timer_world);                // frees it; Lua callbacks still held are not released
    void        UpdateTimers(HTimerWorld timer_world, float dt);          // advances every timer by dt seconds, firing the due ones
    uint32_t    GetAliveTimers(HTimerWorld timer_world);                  // number of counting timers

    // Timers
    HTimer   AddTimer(HTimerWorld timer_world, float delay, bool repeat, TimerCallback timer_callback,
                      void* owner, ScriptCallback* lua_callback);         // a counting timer, or INVALID_TIMER_HANDLE when the world is full (logged)
    bool     CancelTimer(HTimerWorld timer_world, HTimer handle);         // true when a counting timer was cancelled (its callback sees TIMER_EVENT_CANCELED)
    uint32_t CancelTimers(HTimerWorld timer_world, void* owner);          // kills every timer of owner without callbacks; the number that were counting

    // The timer module as a script extension
    void        InitializeTimerExtension(HContext context);              // registers the extension; call before the extensions' Initialize pass
    HTimerWorld GetTimerWorld(HScriptWorld script_world);                 // the script world's timer world, or null

    // The extension's slots (registered by InitializeTimerExtension)
    void TimerInitialize(HContext context);                              // registers the Lua module "timer"
    void TimerNewScriptWorld(HScriptWorld script_world);                 // creates the world's timer world
    void TimerDeleteScriptWorld(HScriptWorld script_world);              // deletes it
    void TimerUpdateScriptWorld(HScriptWorld script_world, double dt);   // UpdateTimers with dt
    void TimerInitializeInstance(HScriptWorld script_world);             // gives the current instance its world's timer world
    void TimerFinalizeInstance(HScriptWorld script_world);               // kills the current instance's timers, removes its access
}
