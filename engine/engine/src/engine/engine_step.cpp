// The engine step: how long a frame's step is, software frame pacing, and
// the frame itself in its fixed order (input, update, render, "@system").
#include "engine/engine_private.h"
#include "engine/engine_step.h"
#include "script/script_engine.h"

#include <qesdk/extension/extension.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_input.h>
#include <qesdk/gameobject/gameobject_res.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/gamesys_register.h>
#include <qesdk/gamesys/render_prototype.h>
#include <qesdk/gamesys/script_load_buffer.h>
#include <qesdk/gamesys/script_resource.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_adapter.h>
#include <qesdk/hid/hid.h>
#include <qesdk/input/input.h>
#include <qesdk/platform/window.h>
#include <qesdk/render/render.h>
#include <qesdk/resource/resource.h>
#include <qesdk/render/render_script.h>
#include <qesdk/script/script.h>
#include <qesdk/sound/sound.h>
#include <qesdk/ylib/job_system.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/time.h>
#include <qesdk/ylib/ylib.h>

#include <ylib/profile.h>

#include <algorithm>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

namespace qeEngine
{
    // Time the job system may spend running jobs on the main thread when it
    // has no worker; with the engine's one worker only completions are
    // delivered.
    static const uint64_t JOB_UPDATE_BUDGET_MICROS = 1000;

    // ------------------------------------------------------------------
    // Pacing arithmetic

    static uint32_t PeriodOf(uint32_t frequency)
    {
        // Whole microseconds per frame, rounded down: a frequency of 60 gives 16666. From
        // 1,000,000 upwards the quotient is held at 1, so a deadline still moves forward. The
        // frequency must not be 0, because it is the divisor; the callers deal with 0 before they
        // get here.
        return frequency < MICROS_PER_SECOND ? MICROS_PER_SECOND / frequency : 1;
    }

    // The microseconds PeriodOf rounds away, counted in units of 1 / frequency: for 60 it is
    // 1,000,000 - 60 * 16666 = 40. AdvancePacing carries this on from frame to frame so that the
    // rounding does not add up to drift.
    static uint32_t RemainderOf(uint32_t frequency)
    {
        return frequency < MICROS_PER_SECOND ? MICROS_PER_SECOND % frequency : 0;
    }

    // A flip time of 0 stands for "no schedule": ContinuePacing tests it and starts afresh instead
    // of waiting.
    void ResetPacing(PacingState* pacing)
    {
        pacing->m_FlipTime = 0;
        pacing->m_PacingFrequency = 0;
        pacing->m_PacingRemainder = 0;
    }

    // Puts the first deadline one full period after now and keeps the remainder of that period for
    // AdvancePacing. The state may be uninitialised on entry, since the reset writes all three
    // fields before anything reads them. Frequency 0 leaves the state reset, which means no
    // schedule.
    void StartPacing(PacingState* pacing, uint32_t frequency, uint64_t now)
    {
        ResetPacing(pacing);
        if (frequency == 0)
            return;
        pacing->m_PacingFrequency = frequency;
        pacing->m_FlipTime = now + PeriodOf(frequency);
        pacing->m_PacingRemainder = RemainderOf(frequency);
    }

    // Chooses the software pacing rate; 0 means that the engine does not wait. A set update
    // frequency wins over everything else. Otherwise software pacing only stands in for a display
    // that does not hold the frame back, and none is wanted with the null adapter or a swap
    // interval of 0.
    uint32_t GetPacingFrequency(uint32_t update_frequency, int32_t swap_interval, bool null_adapter, bool display_paces)
    {
        if (update_frequency != 0)
            return update_frequency;
        if (null_adapter || swap_interval <= 0 || display_paces)
            return 0;
        // Stands in for a 60 Hz display: interval 1 gives 60, interval 2 gives 30, and interval 8
        // gives 7 after the integer division. An interval above 60 would divide to 0, which
        // callers read as "no pacing", hence the lower bound of 1.
        uint32_t frequency = 60u / (uint32_t)swap_interval;
        return frequency > 0 ? frequency : 1;
    }

    // Returns true when a schedule for this very frequency exists, so the caller should wait for
    // its deadline. Otherwise a schedule is opened at now and the caller must not wait;
    // AdvancePacing then has to follow in the same frame to move the deadline one period ahead.
    bool ContinuePacing(PacingState* pacing, uint32_t frequency, uint64_t now)
    {
        if (pacing->m_FlipTime != 0 && pacing->m_PacingFrequency == frequency)
            return true;
        pacing->m_FlipTime = now;
        pacing->m_PacingFrequency = frequency;
        pacing->m_PacingRemainder = 0;
        return false;
    }

    // Moves the deadline on from the previous deadline, not from now, so a slightly late frame is
    // made up by a shorter wait. With 60 and a carried 40, r is 80: the period is 16667 and 20 is
    // carried. Next r is 60: 16667 and 0 carried. Then r is 40: 16666 and 40 carried. The three
    // periods sum to exactly 50,000.
    void AdvancePacing(PacingState* pacing, uint32_t frequency, uint64_t now)
    {
        uint32_t period = 1;
        if (frequency < MICROS_PER_SECOND)
        {
            // r stays below 2F, so r / F is 0 or 1: the periods average
            // exactly 1,000,000 / F.
            uint32_t r = MICROS_PER_SECOND % frequency + pacing->m_PacingRemainder;
            period = MICROS_PER_SECOND / frequency + r / frequency;
            pacing->m_PacingRemainder = r % frequency;
        }
        else
        {
            pacing->m_PacingRemainder = 0;
        }
        pacing->m_FlipTime += period;
        // With frequency 60, a deadline of 100,000 and now at 110,000, the new deadline of about
        // 116,667 still lies ahead and is kept, so the next frame comes sooner. With now at
        // 120,000 it has already passed, and the schedule restarts at 136,666.
        if (pacing->m_FlipTime <= now)
        {
            // Fell behind: catching up frame by frame would run frames back
            // to back, so the schedule starts again from now.
            pacing->m_FlipTime = now + PeriodOf(frequency);
            pacing->m_PacingRemainder = RemainderOf(frequency);
        }
    }

    // ------------------------------------------------------------------
    // Time steps

    float ElapsedSeconds(uint64_t previous_micros, uint64_t now_micros)
    {
        // The difference is unsigned, so a clock that stood still or went back has to be caught
        // before subtracting, or it would wrap to an enormous step. The division is done in double
        // and narrowed only at the end.
        if (now_micros <= previous_micros)
            return 0.0f;
        return (float)((double)(now_micros - previous_micros) / 1000000.0);
    }

    // Gives the measured time, capped at max_step. Time above the cap is dropped, not caught up:
    // dt 0.1 with max_step 0.05 and empty carries gives a step of 0.05 and an accumulator of 0.
    // The accumulator matters when it comes in nonzero, for example after fixed stepping: dt 0.045
    // plus 0.01 makes 0.055, so the step is 0.05 and 0.005 stays for later.
    float ComputeVariableStep(float dt, float max_step, float* accumulator, float* leftover)
    {
        float t = std::min(dt, max_step) + *leftover + *accumulator;
        *leftover = 0.0f;
        // A negative total gives a step of 0, and the line below leaves the whole debt in the
        // accumulator for following frames to pay off. The step therefore stays within 0 to
        // max_step.
        float step = t < 0.0f ? 0.0f : std::min(max_step, t);
        *accumulator = t - step;
        return step;
    }

    // Returns one nominal step of 1 / frequency, adjusted by how far real time has run away from
    // it. The accumulator holds that difference: positive when the game is behind, negative when
    // ahead. Frequency must not be 0. At 50 Hz with max_step 0.05, dt 0.03 returns 0.02 and keeps
    // 0.01; a following dt of 0.035 brings the difference to 0.025, so the step is 0.045 and the
    // accumulator returns to 0.
    float ComputeFixedStep(float dt, float max_step, uint32_t frequency, float* accumulator, float* leftover)
    {
        const float fixed = 1.0f / (float)frequency;
        // The cap is never below one nominal step. At 10 Hz with max_step 0.033, capping dt at
        // 0.033 would make each frame look early and shorten its step, and the game would run at
        // about a third of its speed.
        float t = std::min(dt, std::max(max_step, fixed)) - fixed + *accumulator;
        *accumulator = t;
        float step = fixed;
        // Only a lag of at least one whole nominal step is made up. A smaller one stays in the
        // accumulator and the step remains nominal, which keeps steps even under small timing
        // jitter.
        if (t >= fixed)
        {
            // Behind: lengthen this step, at most up to max_step.
            float extra = std::min(t, std::max(0.0f, max_step - fixed));
            *accumulator = t - extra;
            step = fixed + extra;
        }
        else if (t < 0.0f)
        {
            // Ahead: shorten this step, never below 0.
            float d = std::min(-t, fixed);
            *accumulator = t + d;
            step = fixed - d;
        }
        *leftover = 0.0f;
        return step;
    }

    // ------------------------------------------------------------------
    // Throttle

    void SetThrottleState(ThrottleState* throttle, bool enable, float cooldown)
    {
        // Enabling restarts the idle count, so a full cooldown passes before the first skipped
        // frame. Disabling leaves both times alone; ThrottleSkipsUpdate does not look at them
        // while the throttle is off.
        throttle->m_Enabled = enable;
        if (enable)
        {
            throttle->m_CooldownMax = cooldown;
            throttle->m_Cooldown = 0.0f;
        }
    }

    // Counts the time since the last input and tells whether this frame's update is to be skipped.
    // The test comes before dt is added and is strict: with a maximum of 1.0 and steps of 0.5, the
    // count is 0, 0.5 and 1.0 on three frames that run, and 1.5 on the fourth, which is skipped.
    // Any input sets the count back to 0.
    bool ThrottleSkipsUpdate(ThrottleState* throttle, bool had_input, float dt)
    {
        if (!throttle->m_Enabled)
            return false;
        if (had_input)
        {
            throttle->m_Cooldown = 0.0f;
            return false;
        }
        bool over = throttle->m_Cooldown > throttle->m_CooldownMax;
        throttle->m_Cooldown += dt;
        return over;
    }

    // ------------------------------------------------------------------
    // Input actions

    // The gamepad state of an action lies in the same byte layout as the HID
    // packet the script component reads back from the record.
    static const size_t ACTION_GAMEPAD_STATE_SIZE =
        offsetof(qeInput::Action, m_GamepadGUID) - offsetof(qeInput::Action, m_GamepadAxis);
    static_assert(ACTION_GAMEPAD_STATE_SIZE == 144, "the action's gamepad state is 144 bytes");
    // ConvertInputAction copies these blocks with memcpy across several members at once. A change
    // to either layout would make it copy the wrong bytes or run past the record's shared area, so
    // such a change has to fail the build.
    static_assert(ACTION_GAMEPAD_STATE_SIZE == sizeof(qeHID::GamepadState), "the action's gamepad state is a HID packet");
    static_assert(ACTION_GAMEPAD_STATE_SIZE <= qeGameObject::INPUT_ACTION_SHARED_SIZE, "the gamepad state fits the record");
    static_assert(sizeof(qeHID::GamepadGUID) == 16, "the gamepad GUID is 16 bytes");
    static_assert(qeHID::MAX_CHAR_COUNT <= qeGameObject::INPUT_ACTION_SHARED_SIZE, "the text fits the record");

    // Record flags: bits 0..4 as the action's bits 0..4, bit 5 the action's
    // text bit (10), bits 6..10 the action's bits 5..9.
    static uint16_t ConvertActionFlags(uint16_t flags)
    {
        uint16_t out = (uint16_t)(flags & 0x1F);
        if (flags & qeInput::ACTION_FLAG_TEXT)
            out |= qeGameObject::INPUT_ACTION_TEXT;
        // The mask after the shift keeps the action's text bit, which lands on bit 5, out of this
        // group; it has been moved separately above. Action flags 0x421 show all three parts: bit
        // 0 stays 0x01, bit 10 becomes 0x20 and bit 5 becomes 0x40, together 0x61.
        out |= (uint16_t)(((flags >> 5) & 0x1F) << 6);
        return out;
    }

    // Turns one action of the input binding into the record scripts receive. Positions are given
    // twice, in project units and in window pixels, both with y pointing up. The text flag decides
    // whether the action's count and payload are read as text or as touches.
    void ConvertInputAction(qeGameObject::ScriptInputAction* out, uint64_t action_id, const qeInput::Action* action,
                            const InputScale& scale)
    {
        // The touch, text, packet and GUID areas are filled only for some actions below, so
        // without this a reused record could show data of an earlier one.
        qeGameObject::ClearScriptInputAction(out);
        out->m_ActionId = action_id;
        out->m_Value = action->m_Value;
        out->m_Gamepad = action->m_GamepadIndex;
        out->m_UserId = action->m_UserID;
        out->m_AccX = action->m_AccX;
        out->m_AccY = action->m_AccY;
        out->m_AccZ = action->m_AccZ;

        // Window pixels (y down) to project units (y up).
        const float sx = scale.m_Width * scale.m_InvPhysicalWidth;
        const float sy = scale.m_Height * scale.m_InvPhysicalHeight;
        // Half a pixel is added to take the pixel's centre. With a project of 960 x 640 in a
        // window of 1920 x 1280 both scales are 0.5: column 0 maps to 0.25 and column 1919 to
        // 959.75, while row 0 maps to 639.75 and row 1279 to 0.25. Deltas are scaled without the
        // half pixel, and dy changes its sign.
        out->m_X = ((float)action->m_X + 0.5f) * sx;
        out->m_Y = scale.m_Height - ((float)action->m_Y + 0.5f) * sy;
        out->m_DX = (float)action->m_DX * sx;
        out->m_DY = -(float)action->m_DY * sy;
        out->m_ScreenX = (float)action->m_X;
        // Flips whole pixel rows, hence the minus 1: in a window 1280 high, row 0 becomes 1279 and
        // row 1279 becomes 0.
        out->m_ScreenY = (float)(scale.m_WindowHeight - 1 - action->m_Y);
        out->m_ScreenDX = (float)action->m_DX;
        out->m_ScreenDY = -(float)action->m_DY;

        const uint16_t flags = action->m_Flags;
        const bool has_text = (flags & qeInput::ACTION_FLAG_TEXT) != 0;
        // A negative count becomes 0, since it would turn into a huge size in the memcpy of the
        // text branch. The upper bound depends on the payload and is applied in each branch.
        int32_t count = action->m_Count > 0 ? action->m_Count : 0;
        if (!has_text)
        {
            if (count > (int32_t)qeGameObject::MAX_INPUT_TOUCH_COUNT)
                count = (int32_t)qeGameObject::MAX_INPUT_TOUCH_COUNT;
            for (int32_t i = 0; i < count; ++i)
            {
                const qeHID::Touch& in = action->m_Touch[i];
                qeGameObject::ScriptInputTouch& t = out->m_Touch[i];
                t.m_TapCount = in.m_TapCount;
                t.m_Id = in.m_Id;
                t.m_Phase = in.m_Phase;
                // The touch's project position is cut to a whole number towards zero, so 639.75
                // becomes 639, whereas the action's own position above is passed on without that
                // cut.
                t.m_X = (int16_t)(((float)in.m_X + 0.5f) * sx);
                t.m_Y = (int16_t)(scale.m_Height - ((float)in.m_Y + 0.5f) * sy);
                t.m_DX = (int16_t)((float)in.m_DX * sx);
                t.m_DY = (int16_t)(-(float)in.m_DY * sy);
                t.m_ScreenX = in.m_X;
                t.m_ScreenY = (int16_t)(scale.m_WindowHeight - 1 - in.m_Y);
                t.m_ScreenDX = in.m_DX;
                t.m_ScreenDY = (int16_t)-in.m_DY;
            }
        }
        else
        {
            if (count > (int32_t)qeHID::MAX_CHAR_COUNT)
                count = (int32_t)qeHID::MAX_CHAR_COUNT;
            // No terminator is written here; the length of the text is carried by the record's
            // count.
            memcpy(out->m_Text, action->m_Text, (size_t)count);
        }
        // The count is the number of touches or the number of text bytes, and a reader needs the
        // text flag to tell which.
        out->m_Count = (int16_t)count;
        out->m_Flags = ConvertActionFlags(flags);

        // The packet shares the record's area with text and touches; an
        // action carrying both never comes from the binding.
        if (flags & qeInput::ACTION_FLAG_GAMEPAD_PACKET)
            memcpy(out->m_GamepadPacket, action->m_GamepadAxis, ACTION_GAMEPAD_STATE_SIZE);
        // This tests the converted flags, not the action's, so it has to stay after the conversion
        // above.
        if (out->m_Flags & qeGameObject::INPUT_ACTION_GAMEPAD_NAME)
            memcpy(out->m_GamepadGUID, &action->m_GamepadGUID, sizeof(out->m_GamepadGUID));
    }

    static bool HasText(const qeGameObject::ScriptInputAction& action)
    {
        return (action.m_Flags & qeGameObject::INPUT_ACTION_TEXT) != 0;
    }

    // Moves actions with text behind those without, keeping the order inside both groups. For T1 a
    // T2 b, the record a is rotated to index 0, giving a T1 T2 b, and then b to index 1, giving a
    // b T1 T2.
    void SortInputActions(qeGameObject::ScriptInputAction* actions, uint32_t count)
    {
        // In place and stable: each record without text is rotated to the
        // end of the text-free run. At most 64 records, so the quadratic
        // worst case stays small.
        uint32_t text_free = 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            if (HasText(actions[i]))
                continue;
            if (i != text_free)
                std::rotate(actions + text_free, actions + i, actions + i + 1);
            ++text_free;
        }
    }

    // ------------------------------------------------------------------
    // Queued key presses

    static bool ContainsKey(const uint16_t* codes, uint32_t count, uint16_t code)
    {
        for (uint32_t i = 0; i < count; ++i)
            if (codes[i] == code)
                return true;
        return false;
    }

    // Returns false and stores nothing when the queue already holds 32 keys. Duplicates are
    // accepted, since PressQueuedKeys spreads them over frames. Only the low 16 bits of the code
    // are kept, so it has to fit in them.
    bool QueueKeyPress(KeyQueue* queue, uint32_t code)
    {
        if (queue->m_QueuedCount >= MAX_QUEUED_KEYS)
            return false;
        queue->m_Queued[queue->m_QueuedCount++] = (uint16_t)code;
        return true;
    }

    // Has to run after qeHID::Update of the same frame, because that poll overwrites the key
    // states set here. With the same key queued twice, the first call presses it and keeps the
    // second entry, the next call finds it in m_Pressed and holds it back, and the third call
    // presses it again.
    bool PressQueuedKeys(KeyQueue* queue, qeHID::Context* context)
    {
        qeHID::Keyboard* keyboard = context ? qeHID::GetKeyboard(context, 0) : 0;
        const bool connected = qeHID::IsKeyboardConnected(keyboard);
        uint16_t pressed[MAX_QUEUED_KEYS];
        uint32_t pressed_count = 0;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < queue->m_QueuedCount; ++i)
        {
            uint16_t code = queue->m_Queued[i];
            // Down in the previous frame, or pressed just now by an earlier
            // entry: it waits, so that a release comes between the presses.
            if (ContainsKey(queue->m_Pressed, queue->m_PressedCount, code) || ContainsKey(pressed, pressed_count, code))
            {
                // Entries that wait are packed to the front of the array being read. This is sound
                // because kept never exceeds i, so no unread entry is overwritten, and the order
                // in which they were queued survives.
                queue->m_Queued[kept++] = code;
                continue;
            }
            pressed[pressed_count++] = code;
            // Without a connected keyboard the entry still counts as pressed and leaves the queue,
            // so keys do not pile up until one appears.
            if (!connected)
                continue;
            qeHID::SetKey(&keyboard->m_State, code, true);
            // Codes 32 to 126 also produce a typed character, so that text input sees the press.
            // Capital letter codes are typed in lower case: 65 is added as 97. Other codes only
            // change the key state.
            if (code >= 32 && code < 127)
                qeHID::AddKeyboardChar(context, (code >= 'A' && code <= 'Z') ? code - 'A' + 'a' : code);
        }
        queue->m_QueuedCount = kept;
        memcpy(queue->m_Pressed, pressed, pressed_count * sizeof(pressed[0]));
        queue->m_PressedCount = pressed_count;
        // True only when a key state really changed; UpdateFrame treats that as user input, which
        // ends throttling.
        return connected && pressed_count > 0;
    }

    // Called by ForEachActive once for each active action; appends it, converted, to the engine's
    // list for this frame. The list is not grown past its capacity: further actions are dropped,
    // and the warning appears only the first time so that it does not fill the log frame after
    // frame.
    void OnInputAction(uint64_t action_id, qeInput::Action* action, void* user_data)
    {
        Engine* engine = (Engine*)user_data;
        qeArray<qeGameObject::ScriptInputAction>& actions = engine->m_InputActions;
        if (actions.Size() >= MAX_INPUT_ACTIONS || actions.Full())
        {
            if (!engine->m_InputActionsOverflowLogged)
            {
                qeLogWarning("More than %u input actions are active in one frame; the others are dropped.",
                             MAX_INPUT_ACTIONS);
                engine->m_InputActionsOverflowLogged = true;
            }
            return;
        }
        InputScale scale;
        scale.m_Width = (float)engine->m_Width;
        scale.m_Height = (float)engine->m_Height;
        scale.m_InvPhysicalWidth = engine->m_InvPhysicalWidth;
        scale.m_InvPhysicalHeight = engine->m_InvPhysicalHeight;
        scale.m_WindowHeight = engine->m_GraphicsContext ? (int32_t)qeGraphics::GetWindowHeight(engine->m_GraphicsContext) : 0;
        // The list grows first and the record is then converted in place, so ConvertInputAction
        // has to write over whatever the new slot holds.
        actions.SetSize(actions.Size() + 1);
        ConvertInputAction(&actions.Back(), action_id, action, scale);
    }

    // ------------------------------------------------------------------
    // The step

    static PacingState LoadPacing(const Engine* engine)
    {
        // The pacing functions work on this small copy, free of the engine record. Changes are
        // lost unless StorePacing writes them back.
        PacingState pacing;
        pacing.m_FlipTime = engine->m_FlipTime;
        pacing.m_PacingFrequency = engine->m_PacingFrequency;
        pacing.m_PacingRemainder = engine->m_PacingRemainder;
        return pacing;
    }

    static void StorePacing(Engine* engine, const PacingState& pacing)
    {
        engine->m_FlipTime = pacing.m_FlipTime;
        engine->m_PacingFrequency = pacing.m_PacingFrequency;
        engine->m_PacingRemainder = pacing.m_PacingRemainder;
    }

    static ThrottleState LoadThrottle(const Engine* engine)
    {
        ThrottleState throttle;
        throttle.m_CooldownMax = engine->m_ThrottleCooldownMax;
        throttle.m_Cooldown = engine->m_ThrottleCooldown;
        throttle.m_Enabled = engine->m_ThrottleEnabled;
        return throttle;
    }

    static void StoreThrottle(Engine* engine, const ThrottleState& throttle)
    {
        engine->m_ThrottleCooldownMax = throttle.m_CooldownMax;
        engine->m_ThrottleCooldown = throttle.m_Cooldown;
        engine->m_ThrottleEnabled = throttle.m_Enabled;
    }

    void SetThrottle(Engine* engine, bool enable, float cooldown)
    {
        ThrottleState throttle = LoadThrottle(engine);
        SetThrottleState(&throttle, enable, cooldown);
        StoreThrottle(engine, throttle);
    }

    void ResetPacing(Engine* engine)
    {
        engine->m_FlipTime = 0;
        engine->m_PacingFrequency = 0;
        engine->m_PacingRemainder = 0;
    }

    // Switches between variable stepping (0) and a set rate. Step reads the field on its next call
    // and picks the step formula and the swap interval from it.
    void SetUpdateFrequency(Engine* engine, int32_t frequency)
    {
        if (frequency < 0)
        {
            qeLogWarning("Invalid update frequency %d. Falling back to variable frame rate.", frequency);
            frequency = 0;
        }
        // Setting the same rate again must not disturb the running schedule; otherwise a script
        // doing so each frame would keep pushing the deadline away.
        if ((uint32_t)frequency == engine->m_UpdateFrequency)
            return;
        engine->m_UpdateFrequency = (uint32_t)frequency;
        PacingState pacing;
        StartPacing(&pacing, (uint32_t)frequency, qeTime::GetMonotonicMicros());
        StorePacing(engine, pacing);
    }

    static bool IsRenderPaused(Engine* engine)
    {
        return engine->m_RenderContext && qeRender::IsRenderingPaused(engine->m_RenderContext);
    }

    // Waits until this frame is due and returns whether software pacing is in use. Step calls it
    // before reading the clock, so the time slept is part of the measured dt.
    bool PaceFrame(Engine* engine)
    {
        qeGraphics::AdapterFamily family = qeGraphics::GetInstalledAdapterFamily();
        bool null_adapter = family == qeGraphics::ADAPTER_FAMILY_NONE || family == qeGraphics::ADAPTER_FAMILY_NULL;
        bool display_paces = false;
        if (engine->m_UpdateFrequency == 0 && !null_adapter && engine->m_SwapInterval > 0)
        {
            // The display holds frames back only if they are really presented through a context
            // that supports vsync. With rendering disabled or paused nothing would block, and the
            // loop would run flat out, so software pacing takes over.
            display_paces = IsRenderingEnabled() && !IsRenderPaused(engine) && engine->m_GraphicsContext &&
                            qeGraphics::IsContextFeatureSupported(engine->m_GraphicsContext,
                                                                  qeGraphics::CONTEXT_FEATURE_VSYNC);
        }
        uint32_t frequency = GetPacingFrequency(engine->m_UpdateFrequency, engine->m_SwapInterval, null_adapter, display_paces);
        if (frequency == 0)
        {
            // Drops the schedule while pacing is off; an old deadline would otherwise be taken up
            // again when pacing resumes.
            ResetPacing(engine);
            return false;
        }
        PacingState pacing = LoadPacing(engine);
        uint64_t now = qeTime::GetMonotonicMicros();
        if (ContinuePacing(&pacing, frequency, now))
        {
            // Whole-millisecond sleeps; the clock is read again after each
            // so over-sleeping is absorbed by the schedule.
            while (now < pacing.m_FlipTime)
            {
                uint64_t wait = pacing.m_FlipTime - now;
                qeTime::Sleep(wait > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)wait);
                now = qeTime::GetMonotonicMicros();
            }
        }
        // Uses the clock value read after the last sleep, so an over-long sleep is seen by the
        // fell-behind test.
        AdvancePacing(&pacing, frequency, now);
        StorePacing(engine, pacing);
        return true;
    }

    void Step(HEngine engine)
    {
        // The results start fresh on each step. UpdateFrame, or a message dispatched at its end,
        // may then overwrite them for the run loop to read.
        engine->m_Alive = true;
        engine->m_ExitCode = 0;
        engine->m_RunResult = RUN_RESULT_NONE;

        // With a set update frequency the engine paces itself: no vsync.
        int32_t swap_interval = engine->m_UpdateFrequency != 0 ? 0 : engine->m_SwapInterval;
        // The graphics context is told only about changes. The initial -1 differs from any
        // configured interval of 0 or more, so the first step applies it.
        if (swap_interval != engine->m_LastSwapInterval)
        {
            if (engine->m_GraphicsContext)
                qeGraphics::SetSwapInterval(engine->m_GraphicsContext, (uint32_t)swap_interval);
            engine->m_LastSwapInterval = swap_interval;
        }

        PaceFrame(engine);

        uint64_t now = qeTime::GetMonotonicMicros();
        float dt = ElapsedSeconds(engine->m_PreviousFrameTime, now);
        engine->m_PreviousFrameTime = now;

        float step;
        if (engine->m_UpdateFrequency == 0)
            step = ComputeVariableStep(dt, engine->m_MaxTimeStep, &engine->m_StepAccumulator, &engine->m_LeftoverFrameTime);
        else
            step = ComputeFixedStep(dt, engine->m_MaxTimeStep, engine->m_UpdateFrequency, &engine->m_StepAccumulator,
                                    &engine->m_LeftoverFrameTime);

        // One frame per step.
        QE_PROFILE_SCOPE("Step");
        UpdateFrame(engine, step);
    }

    // Without a graphics context the answer is false for every state: the window counts as not
    // iconified, and also as not opened, which ends the engine at the check in UpdateFrame.
    static bool IsWindowState(Engine* engine, uint32_t state)
    {
        return engine->m_GraphicsContext && qeGraphics::GetWindowStateParam(engine->m_GraphicsContext, state) != 0;
    }

    static bool IsEscapeDown(Engine* engine)
    {
        if (!engine->m_HidContext)
            return false;
        qeHID::Keyboard* keyboard = qeHID::GetKeyboard(engine->m_HidContext, 0);
        qeHID::KeyboardState state;
        return qeHID::GetKeyboardState(keyboard, &state) && qeHID::GetKey(&state, ESCAPE_KEY);
    }

    static void PostUpdateWorld(Engine* engine, qeGameObject::HCollection collection)
    {
        if (collection)
            qeGameObject::PostUpdate(collection);
        if (engine->m_Register)
            qeGameObject::PostUpdateRegister(engine->m_Register);
    }

    // Refills the engine's action list from the binding and hands it to the collection. The
    // binding is updated even when there is no collection to receive the actions, so its state
    // keeps up with the devices. Without a binding nothing happens.
    static void DispatchInputActions(Engine* engine, qeGameObject::HCollection collection, float dt)
    {
        if (!engine->m_GameInputBinding)
            return;
        if (engine->m_InputContext)
            qeInput::FlushGamepadConnectivity(engine->m_InputContext);
        qeInput::UpdateBinding(engine->m_GameInputBinding, dt);
        qeArray<qeGameObject::ScriptInputAction>& actions = engine->m_InputActions;
        actions.SetSize(0);
        qeInput::ForEachActive(engine->m_GameInputBinding, OnInputAction, engine);
        SortInputActions(actions.Begin(), actions.Size());
        if (actions.Size() > 0 && collection)
            qeGameObject::DispatchInput(collection, actions.Begin(), actions.Size());
    }

    // The render script instance of the render prototype, or null without one.
    static qeRender::HRenderScriptInstance GetRenderScriptInstance(Engine* engine)
    {
        if (!engine->m_RenderScriptPrototype)
            return 0;
        return ((qeGameSystem::RenderPrototype*)engine->m_RenderScriptPrototype)->m_Instance;
    }

    // Without a render script: the whole window cleared to the clear colour
    // and everything drawn in one pass.
    static void RenderDefault(Engine* engine)
    {
        qeGraphics::HContext gc = engine->m_GraphicsContext;
        qeGraphics::SetViewport(gc, 0, 0, (int32_t)qeGraphics::GetWindowWidth(gc), (int32_t)qeGraphics::GetWindowHeight(gc));
        // The channels are unpacked from the lowest byte up: 0xFF000080 gives red 128, green 0,
        // blue 0 and alpha 255.
        uint32_t c = engine->m_ClearColor;
        qeGraphics::Clear(gc,
                          qeGraphics::BUFFER_TYPE_COLOR0_BIT | qeGraphics::BUFFER_TYPE_DEPTH_BIT |
                              qeGraphics::BUFFER_TYPE_STENCIL_BIT,
                          (uint8_t)(c & 0xFF), (uint8_t)((c >> 8) & 0xFF), (uint8_t)((c >> 16) & 0xFF),
                          (uint8_t)((c >> 24) & 0xFF), 1.0f, 0);
        qeRender::DrawRenderList(engine->m_RenderContext, 0, 0, 0, 0);
    }

    // Hands over one frame in every m_FramePeriod: with a period of 3, those counted 0, 3 and 6. A
    // period of 0 records none and also keeps the modulo from dividing by zero. The count advances
    // for frames that are passed over too, which keeps the spacing regular.
    static void RecordFrame(Engine* engine)
    {
        RecordData& record = engine->m_RecordData;
        if (!record.m_Recorder || !engine->m_GraphicsContext)
            return;
        if (record.m_FramePeriod != 0 && record.m_FrameCount % record.m_FramePeriod == 0)
        {
            int32_t x = 0, y = 0, width = 0, height = 0;
            qeGraphics::GetViewport(engine->m_GraphicsContext, &x, &y, &width, &height);
            uint32_t size = (uint32_t)(width > 0 ? width : 0) * (uint32_t)(height > 0 ? height : 0) * 4u;
            // The buffer was sized when recording began. A viewport that has since outgrown it is
            // skipped, as reading its pixels would write past the end.
            if (size <= record.m_BufferSize)
            {
                qeGraphics::ReadPixels(engine->m_GraphicsContext, x, y, width, height, record.m_Buffer, size);
                int32_t result = qeRecord::RecordFrame(record.m_Recorder, record.m_Buffer, size, qeRecord::FORMAT_BGRA);
                if (result != 0)
                    qeLogError("Error while recoding frame (%d)", result);
            }
        }
        record.m_FrameCount++;
    }

    // Runs one frame in a fixed order: devices, throttle, jobs and resources, extensions, the exit
    // check, input to scripts, the collection's update, sound, rendering, "@system" messages and
    // the flip. Several early returns cut it short, and each has to close the profile scopes
    // opened before it.
    void UpdateFrame(Engine* engine, float dt)
    {
        ProfilerFrameRate(dt > 0.0f ? (uint32_t)(1.0f / dt) : 0);

        // An iconified window: the sound pauses once; unless the game runs
        // while iconified, the frame only keeps input alive and sleeps.
        const bool render_paused = IsRenderPaused(engine);
        const bool iconified = IsWindowState(engine, qePlatform::WINDOW_STATE_ICONIFIED);
        if (iconified && !render_paused)
        {
            // The flag limits the pause to the first iconified frame and tells the branch below
            // that there is something to undo.
            if (!engine->m_WasIconified)
            {
                engine->m_WasIconified = true;
                if (!engine->m_RunWhileIconified)
                    qeSound::SetPaused(true);
            }
            if (!engine->m_RunWhileIconified)
            {
                if (engine->m_HidContext)
                    qeHID::Update(engine->m_HidContext);
                qeTime::Sleep(ICONIFIED_SLEEP_MICROS);
                // Returns before the profile frame starts, so there are no scopes to leave here.
                return;
            }
        }
        else if (engine->m_WasIconified)
        {
            engine->m_WasIconified = false;
            qeSound::SetPaused(false);
        }

        qeProfile::HProfile profile = qeProfile::StartFrame();
        static uint32_t frame_hash = 0, sim_hash = 0;
        qeProfile::EnterScope("Frame", &frame_hash);
        const bool render = IsRenderingEnabled() && !render_paused;

        qeProfile::EnterScope("Sim", &sim_hash);
        bool had_input = false;
        {
            QE_PROFILE_SCOPE("Hid");
            if (engine->m_HidContext)
                had_input = qeHID::Update(engine->m_HidContext);
            // Over the window's keys: what the scripts queued last frame.
            if (PressQueuedKeys(&engine->m_KeyQueue, engine->m_HidContext))
                had_input = true;
        }

        // The throttle is judged after the devices are polled. A skipped frame therefore still
        // notices input, and that is what brings the updates back.
        ThrottleState throttle = LoadThrottle(engine);
        bool skip = ThrottleSkipsUpdate(&throttle, had_input, dt);
        StoreThrottle(engine, throttle);
        if (skip || (iconified && !engine->m_RunWhileIconified))
        {
            qeProfile::LeaveScope("Sim", &sim_hash);
            qeProfile::LeaveScope("Frame", &frame_hash);
            qeProfile::FinishFrame(profile);
            return;
        }

        if (engine->m_JobContext)
            qeJobSystem::Update(engine->m_JobContext, JOB_UPDATE_BUDGET_MICROS);
        {
            QE_PROFILE_SCOPE("Resource");
            if (engine->m_Factory)
                qeResource::UpdateFactory(engine->m_Factory);
        }
        {
            // The game-system modules' per-frame work: asynchronous texture
            // requests whose upload completed are finished here.
            QE_PROFILE_SCOPE("ScriptModules");
            qeGameSystem::ScriptModuleContext modules;
            modules.m_Factory = engine->m_Factory;
            modules.m_GraphicsContext = engine->m_GraphicsContext;
            qeGameSystem::UpdateScriptModules(modules);
        }
        {
            QE_PROFILE_SCOPE("Extension");
            if (engine->m_ScriptContext)
                qeScript::UpdateExtensions(engine->m_ScriptContext);
            qeExtension::InitParams params;
            FillExtensionParams(&params, engine);
            qeExtension::Update(&params);
        }

        // Escape under "QE_QUIT_ON_ESC", or a closed window, end the engine
        // before this frame's input reaches the scripts.
        if ((engine->m_QuitOnEsc && IsEscapeDown(engine)) || !IsWindowState(engine, qePlatform::WINDOW_STATE_OPENED))
        {
            engine->m_Alive = false;
            engine->m_ExitCode = 0;
            engine->m_RunResult = RUN_RESULT_EXIT;
            qeProfile::LeaveScope("Sim", &sim_hash);
            qeProfile::LeaveScope("Frame", &frame_hash);
            qeProfile::FinishFrame(profile);
            return;
        }

        qeGameObject::HCollection collection =
            engine->m_MainCollection ? qeGameObject::GetResourceCollection(engine->m_MainCollection) : 0;
        // Input goes out before the collection's update, so scripts can act on it within the same
        // frame.
        DispatchInputActions(engine, collection, dt);

        if (collection)
        {
            qeGameObject::UpdateContext update_context;
            update_context.m_TimeScale = 1.0f;
            update_context.m_DT = dt;
            update_context.m_AccumFrameTime = engine->m_LeftoverFrameTime;
            update_context.m_FixedUpdateFrequency = engine->m_FixedUpdateFrequency;
            qeGameObject::Update(collection, &update_context);
        }

        qeSound::Update();

        qeRender::HRenderContext rc = engine->m_RenderContext;
        if (!iconified && render && rc && engine->m_GraphicsContext)
        {
            // m_TotalTime is advanced only at the end of the frame, so this frame's step is added
            // here: after 2.0 seconds and with a step of 0.016 the renderer gets 2.016.
            qeRender::SetFrameTime(rc, engine->m_TotalTime + dt, dt);
            {
                qeExtension::InitParams params;
                FillExtensionParams(&params, engine);
                qeExtension::PreRender(&params);
            }
            // The list has to be emptied before the collection renders into it, or entries of the
            // last frame would be drawn again.
            qeRender::ResetRenderList(rc);
            if (collection)
                qeGameObject::Render(collection);
            qeRender::HRenderScriptInstance instance = GetRenderScriptInstance(engine);
            if (instance)
                qeRender::DispatchRenderScriptInstance(instance);
            else
                qeRender::DispatchRenderScriptInstanceWithoutDrawing(rc, 0);   // nobody to receive them: never let them pile up
            qeRender::FlushPendingTexts(rc);
            qeGraphics::BeginFrame(engine->m_GraphicsContext);
            if (instance)
                qeRender::UpdateRenderScriptInstance(instance, dt);
            else
                RenderDefault(engine);
            // The post-update waits until drawing is done in this branch; the other branch has
            // nothing to draw and runs it straight after the message dispatch.
            PostUpdateWorld(engine, collection);
            qeRender::ClearRenderObjects(rc);
        }
        else
        {
            // No frame is drawn, yet cameras and scripts go on posting to
            // "@render" every frame. The render script still gets them, so
            // that it knows the latest view, clear colour and so on when
            // rendering resumes, and the socket stays bounded; only the draw
            // requests are dropped, there being no frame to draw them in.
            if (rc)
                qeRender::DispatchRenderScriptInstanceWithoutDrawing(rc, GetRenderScriptInstance(engine));
            PostUpdateWorld(engine, collection);
            if (render && rc)
                qeRender::ClearRenderObjects(rc);
        }

        // Dispatched after the world has been updated and drawn, so an exit or reboot requested by
        // a script during this frame takes effect once the frame is complete.
        if (engine->m_SystemSocket)
            qeMessage::Dispatch(engine->m_SystemSocket, OnSystemMessage, engine);

        qeProfile::LeaveScope("Sim", &sim_hash);

        if (qeYlib::GetDebugFlag())
        {
            fflush(stdout);
            fflush(stderr);
        }

        // An iconified window that keeps running still flips, although nothing new was drawn and
        // the extensions get no PostRender.
        if (render && engine->m_GraphicsContext)
        {
            if (!iconified)
            {
                qeExtension::InitParams params;
                FillExtensionParams(&params, engine);
                qeExtension::PostRender(&params);
            }
            qeGraphics::Flip(engine->m_GraphicsContext);
            RecordFrame(engine);
        }

        qeProfile::LeaveScope("Frame", &frame_hash);
        qeProfile::FinishFrame(profile);
        // Only frames that reach this point count. Iconified sleeps, throttled frames and the exit
        // path leave the total time and frame count as they were.
        engine->m_TotalTime += dt;
        engine->m_FrameCount++;
    }
}
