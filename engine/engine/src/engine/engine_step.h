#pragma once
// The engine step: time arithmetic, software frame pacing, the throttle and
// the collection of the frame's input actions. The arithmetic is split into
// plain functions over small state records so it can be checked without a
// window; Step and UpdateFrame (engine_step.cpp) put them together with the
// subsystems of a real engine.
#include "engine/engine_private.h"

#include <qesdk/gameobject/gameobject_input.h>
#include <qesdk/ylib/message.h>

#include <stdint.h>

namespace qeEngine
{
    // A microsecond period of one frame at F frames per second is
    // 1,000,000 / F, with the remainder carried from deadline to deadline.
    static const uint32_t MICROS_PER_SECOND = 1000000;
    // Escape, as the HID layer numbers keys.
    static const uint32_t ESCAPE_KEY = 256;
    // An iconified window that does not run only polls and sleeps this long.
    static const uint32_t ICONIFIED_SLEEP_MICROS = 100000;

    // Software pacing schedule (the engine record's m_FlipTime,
    // m_PacingFrequency and m_PacingRemainder): the next deadline, the
    // frequency it was computed for and the carried remainder of the period.
    struct PacingState
    {
        uint64_t m_FlipTime;          // next deadline, monotonic microseconds; 0: no schedule
        uint32_t m_PacingFrequency;   // frequency of the schedule
        uint32_t m_PacingRemainder;   // carried remainder, below m_PacingFrequency
    };

    // Engine throttling (sys.set_engine_throttle; the engine record's
    // m_ThrottleCooldownMax, m_ThrottleCooldown and m_ThrottleEnabled).
    struct ThrottleState
    {
        float m_CooldownMax;          // seconds without input before updates stop
        float m_Cooldown;             // seconds since the last input while throttled
        bool  m_Enabled;
    };

    // What a window-pixel position of an action is turned into.
    struct InputScale
    {
        float    m_Width;             // project (logical) size
        float    m_Height;
        float    m_InvPhysicalWidth;  // 1 / window size in pixels
        float    m_InvPhysicalHeight;
        int32_t  m_WindowHeight;      // window height in pixels
    };

    // ------------------------------------------------------------------
    // Pacing arithmetic

    void     ResetPacing(PacingState* pacing);                                    // no schedule
    void     StartPacing(PacingState* pacing, uint32_t frequency, uint64_t now);  // first deadline one period after now (0: reset)
    // The frequency software pacing runs at, 0 when it does not apply:
    // update_frequency when set; else 60 / swap_interval (at least 1) while
    // the display does not pace (rendering off or paused, no vsync), none
    // for a null adapter or swap interval 0.
    uint32_t GetPacingFrequency(uint32_t update_frequency, int32_t swap_interval, bool null_adapter, bool display_paces);
    // True when the schedule for `frequency` goes on (the caller sleeps until
    // m_FlipTime); otherwise a new schedule starts at now and it is false.
    bool     ContinuePacing(PacingState* pacing, uint32_t frequency, uint64_t now);
    // Moves the deadline one period on with the remainder carried; a deadline
    // not later than now (the engine fell behind) restarts from now.
    void     AdvancePacing(PacingState* pacing, uint32_t frequency, uint64_t now);

    // ------------------------------------------------------------------
    // Time steps, in seconds

    float    ElapsedSeconds(uint64_t previous_micros, uint64_t now_micros);       // computed in double, never negative
    // Variable step: the measured time (at most max_step) plus what earlier
    // steps carried, never negative and never above max_step.
    float    ComputeVariableStep(float dt, float max_step, float* accumulator, float* leftover);
    // Step of a set update frequency: 1 / frequency, corrected by the
    // accumulator within max_step.
    float    ComputeFixedStep(float dt, float max_step, uint32_t frequency, float* accumulator, float* leftover);

    // ------------------------------------------------------------------
    // Throttle

    void     SetThrottleState(ThrottleState* throttle, bool enable, float cooldown); // enabling restarts the cooldown
    // True when the frame's update is skipped: throttled, no input and the
    // cooldown so far beyond the maximum. Input resets the cooldown.
    bool     ThrottleSkipsUpdate(ThrottleState* throttle, bool had_input, float dt);

    // ------------------------------------------------------------------
    // Input actions

    // One record from an action: pointer positions turned to project units
    // with y up, touches (at most 16) or text (at most 256 bytes), flags
    // moved to the record's bit layout.
    void     ConvertInputAction(qeGameObject::ScriptInputAction* out, uint64_t action_id, const qeInput::Action* action,
                                const InputScale& scale);
    // Moves the records without text before those with text, keeping the
    // order within each group; allocates nothing.
    void     SortInputActions(qeGameObject::ScriptInputAction* actions, uint32_t count);

    // ------------------------------------------------------------------
    // Queued key presses

    bool     QueueKeyPress(KeyQueue* queue, uint32_t code);   // false when MAX_QUEUED_KEYS wait already
    // After the frame's HID poll: presses the queued keys in the context's
    // keyboard (a printable key also types its character, letters in lower
    // case, as the window's text input does), except those pressed by the
    // previous call, which wait a frame. True when it pressed any. Without
    // a connected keyboard the presses are dropped.
    bool     PressQueuedKeys(KeyQueue* queue, qeHID::Context* context);

    // ------------------------------------------------------------------
    // The step (engine_step.cpp)

    void     SetUpdateFrequency(Engine* engine, int32_t frequency);   // negative: warning, 0
    void     ResetPacing(Engine* engine);                             // forgets the software pacing schedule
    bool     PaceFrame(Engine* engine);                               // sleeps to the next deadline when pacing applies
    void     UpdateFrame(Engine* engine, float dt);                   // one frame
    // Appends one record (qeInput::ForEachActive); beyond MAX_INPUT_ACTIONS
    // records the action is dropped and the first drop logged once per engine.
    void     OnInputAction(uint64_t action_id, qeInput::Action* action, void* engine);
    void     SetThrottle(Engine* engine, bool enable, float cooldown);
    void     StopRecording(Engine* engine);                           // deletes the recorder and its buffer; nothing without one

    // ------------------------------------------------------------------
    // System messages (engine_messages.cpp)

    void     OnSystemMessage(qeMessage::Message* message, void* engine); // the dispatch callback of "@system"
}
