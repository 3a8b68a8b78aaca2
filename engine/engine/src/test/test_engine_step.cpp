// The step's arithmetic without a window: pacing schedules, time steps, the
// throttle, and the input records handed to the main collection.
#include <gtest/gtest.h>
#include <qetest/log_capture.h>

#include <qesdk/input/input.h>
#include <qesdk/ylib/log.h>

#include "engine/engine_private.h"
#include "engine/engine_step.h"

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{
    using namespace qeEngine;

    const float MAX_STEP = 1.0f / 30.0f;   // "engine.max_time_step" default
}

// With a set frequency the deadlines advance by 1,000,000 / F microseconds
// on average, each period whole: 30 Hz gives 33,333 or 33,334 µs and one
// second after 30 frames exactly.
TEST(EngineStep, PacingPeriodsAverageExactly)
{
    const uint32_t frequencies[] = {30, 60, 144, 7, 1};
    for (uint32_t f : frequencies)
    {
        PacingState pacing;
        ResetPacing(&pacing);
        const uint64_t start = 5000000;
        // The first frame starts the schedule at its own time.
        EXPECT_FALSE(ContinuePacing(&pacing, f, start));
        AdvancePacing(&pacing, f, start);
        uint64_t now = start;
        uint32_t base = 1000000 / f;
        for (uint32_t i = 1; i < f; ++i)
        {
            // Slept exactly to the deadline.
            ASSERT_TRUE(ContinuePacing(&pacing, f, now)) << f;
            uint64_t previous = pacing.m_FlipTime;
            now = previous;
            AdvancePacing(&pacing, f, now);
            uint64_t period = pacing.m_FlipTime - previous;
            EXPECT_TRUE(period == base || period == base + 1) << f << " period " << period;
        }
        EXPECT_EQ(start + 1000000u, pacing.m_FlipTime) << f;
        EXPECT_LT(pacing.m_PacingRemainder, f);
    }

    // A million frames a second or more: one microsecond, no remainder.
    PacingState fast = {0, 0, 0};
    ContinuePacing(&fast, 2000000, 10);
    AdvancePacing(&fast, 2000000, 10);
    EXPECT_EQ(11u, fast.m_FlipTime);
    EXPECT_EQ(0u, fast.m_PacingRemainder);
}

TEST(EngineStep, PacingRestartsWhenBehindOrChanged)
{
    PacingState pacing;
    StartPacing(&pacing, 30, 1000);
    EXPECT_EQ(1000u + 33333u, pacing.m_FlipTime);
    EXPECT_EQ(30u, pacing.m_PacingFrequency);
    EXPECT_EQ(1000000u % 30u, pacing.m_PacingRemainder);

    // Half a second late: the schedule starts again from now rather than
    // running the missed frames back to back.
    uint64_t late = pacing.m_FlipTime + 500000;
    ASSERT_TRUE(ContinuePacing(&pacing, 30, late));
    AdvancePacing(&pacing, 30, late);
    EXPECT_EQ(late + 33333u, pacing.m_FlipTime);
    EXPECT_EQ(10u, pacing.m_PacingRemainder);

    // Another frequency starts a new schedule at now.
    EXPECT_FALSE(ContinuePacing(&pacing, 60, late));
    EXPECT_EQ(late, pacing.m_FlipTime);
    EXPECT_EQ(60u, pacing.m_PacingFrequency);
    EXPECT_EQ(0u, pacing.m_PacingRemainder);

    // Frequency 0 leaves no schedule.
    StartPacing(&pacing, 0, 1000);
    EXPECT_EQ(0u, pacing.m_FlipTime);
    EXPECT_EQ(0u, pacing.m_PacingFrequency);
}

TEST(EngineStep, PacingFrequency)
{
    struct Case
    {
        const char* m_Name;
        uint32_t    m_UpdateFrequency;
        int32_t     m_SwapInterval;
        bool        m_NullAdapter;
        bool        m_DisplayPaces;
        uint32_t    m_Expected;
    };
    const Case cases[] = {
        {"set frequency wins", 30, 1, false, true, 30},
        {"set frequency with a null adapter", 45, 0, true, false, 45},
        {"vsync paces", 0, 1, false, true, 0},
        {"rendering off, interval 1", 0, 1, false, false, 60},
        {"rendering off, interval 2", 0, 2, false, false, 30},
        {"interval beyond 60 paces at 1", 0, 100, false, false, 1},
        {"interval 0 never paces", 0, 0, false, false, 0},
        {"null adapter never paces", 0, 1, true, false, 0},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.m_Expected, GetPacingFrequency(c.m_UpdateFrequency, c.m_SwapInterval, c.m_NullAdapter,
                                                   c.m_DisplayPaces))
            << c.m_Name;
    }
}

TEST(EngineStep, ElapsedSeconds)
{
    EXPECT_FLOAT_EQ(0.5f, ElapsedSeconds(1000000, 1500000));
    // A clock that went backwards never gives a negative step.
    EXPECT_EQ(0.0f, ElapsedSeconds(2000, 1000));
    // Large clock values keep their microseconds (double precision).
    EXPECT_FLOAT_EQ(0.016667f, ElapsedSeconds(1ull << 52, (1ull << 52) + 16667));
}

TEST(EngineStep, VariableStep)
{
    struct Case
    {
        const char* m_Name;
        float       m_Dt;
        float       m_Accumulator;
        float       m_Leftover;
        float       m_Step;
        float       m_AccumulatorAfter;
    };
    const Case cases[] = {
        {"plain frame", 0.016f, 0.0f, 0.0f, 0.016f, 0.0f},
        {"two-second stall", 2.0f, 0.0f, 0.0f, MAX_STEP, 0.0f},
        {"negative accumulator shortens", 0.016f, -0.006f, 0.0f, 0.010f, 0.0f},
        {"never below zero", 0.004f, -0.010f, 0.0f, 0.0f, -0.006f},
        {"leftover is used once", 0.010f, 0.0f, 0.005f, 0.015f, 0.0f},
        {"carried time beyond the maximum stays carried", MAX_STEP, 0.02f, 0.0f, MAX_STEP, 0.02f},
    };
    for (const Case& c : cases)
    {
        float accumulator = c.m_Accumulator;
        float leftover = c.m_Leftover;
        float step = ComputeVariableStep(c.m_Dt, MAX_STEP, &accumulator, &leftover);
        EXPECT_NEAR(c.m_Step, step, 1e-6f) << c.m_Name;
        EXPECT_NEAR(c.m_AccumulatorAfter, accumulator, 1e-6f) << c.m_Name;
        EXPECT_EQ(0.0f, leftover) << c.m_Name;
        EXPECT_GE(step, 0.0f) << c.m_Name;
        EXPECT_LE(step, MAX_STEP) << c.m_Name;
    }
}

TEST(EngineStep, FixedStep)
{
    const float fixed = 1.0f / 30.0f;
    const float max_step = 0.1f;
    struct Case
    {
        const char* m_Name;
        float       m_Dt;
        float       m_Accumulator;
        float       m_Step;
        float       m_AccumulatorAfter;
    };
    const Case cases[] = {
        {"on time", fixed, 0.0f, fixed, 0.0f},
        {"a little late is carried", fixed + 0.002f, 0.0f, fixed, 0.002f},
        {"a frame late catches up in one step", 2 * fixed, 0.0f, 2 * fixed, 0.0f},
        {"early shortens", fixed - 0.005f, 0.0f, fixed - 0.005f, 0.0f},
        {"a long stall is cut at the maximum", 5.0f, 0.0f, max_step, 0.0f},
        {"far ahead never goes below zero", 0.0f, -1.0f, 0.0f, -1.0f},
    };
    for (const Case& c : cases)
    {
        float accumulator = c.m_Accumulator;
        float leftover = 0.25f;
        float step = ComputeFixedStep(c.m_Dt, max_step, 30, &accumulator, &leftover);
        EXPECT_NEAR(c.m_Step, step, 1e-5f) << c.m_Name;
        EXPECT_NEAR(c.m_AccumulatorAfter, accumulator, 1e-5f) << c.m_Name;
        EXPECT_EQ(0.0f, leftover) << c.m_Name;
        EXPECT_GE(step, 0.0f) << c.m_Name;
        EXPECT_LE(step, max_step + 1e-6f) << c.m_Name;
    }

    // Jitter around the period averages out: over many frames the steps add
    // up to the measured time.
    float accumulator = 0.0f, leftover = 0.0f, measured = 0.0f, stepped = 0.0f;
    for (int i = 0; i < 300; ++i)
    {
        float dt = fixed + ((i % 3) - 1) * 0.004f;
        measured += dt;
        stepped += ComputeFixedStep(dt, max_step, 30, &accumulator, &leftover);
    }
    EXPECT_NEAR(measured, stepped + accumulator, 1e-3f);
    EXPECT_LT(fabsf(accumulator), fixed);
}

// Cooldown 1.0 at 10 frames a second: updates go on for the cooldown plus
// one frame after the last input, then stop; input resumes them at once.
TEST(EngineStep, Throttle)
{
    ThrottleState throttle = {0.0f, 0.0f, false};
    EXPECT_FALSE(ThrottleSkipsUpdate(&throttle, false, 0.1f));

    SetThrottleState(&throttle, true, 1.0f);
    int updated = 0;
    for (int i = 0; i < 30; ++i)
    {
        if (!ThrottleSkipsUpdate(&throttle, false, 0.1f))
            ++updated;
    }
    // The cooldown so far is compared before the step is added: frames seeing
    // 0.0 .. 1.0 update; ten steps of 0.1 add up to just above 1.0 in f32, so
    // 10 or 11 frames update.
    EXPECT_GE(updated, 10);
    EXPECT_LE(updated, 11);
    EXPECT_TRUE(ThrottleSkipsUpdate(&throttle, false, 0.1f));
    EXPECT_FALSE(ThrottleSkipsUpdate(&throttle, true, 0.1f));
    EXPECT_FALSE(ThrottleSkipsUpdate(&throttle, false, 0.1f));

    // Disabling keeps the cooldown value but updates run.
    SetThrottleState(&throttle, false, 0.0f);
    EXPECT_EQ(1.0f, throttle.m_CooldownMax);
    for (int i = 0; i < 30; ++i)
        EXPECT_FALSE(ThrottleSkipsUpdate(&throttle, false, 0.1f));
}

namespace
{
    // The window's poll of a frame: no key of the window is down.
    void PollNoKeys(qeHID::Context* context)
    {
        memset(&qeHID::GetKeyboard(context, 0)->m_State, 0, sizeof(qeHID::KeyboardState));
    }

    std::string TakeText(qeHID::Context* context)
    {
        qeHID::TextState text;
        return qeHID::GetTextState(context, &text) ? std::string(text.m_Text, text.m_Size) : std::string("(none)");
    }
}

// A queued key is down in the frame after it was queued and up in the one
// after; one queued again while down, or twice in a frame, waits for a
// release in between; printable keys type their character.
TEST(EngineStep, QueuedKeysArePressedOneFrameEach)
{
    qeHID::Context* context = qeHID::NewContext(qeHID::NewContextParams());
    qeHID::SetKeyboardConnected(qeHID::GetKeyboard(context, 0), true);
    const qeHID::KeyboardState& keys = qeHID::GetKeyboard(context, 0)->m_State;
    KeyQueue queue;
    memset(&queue, 0, sizeof(queue));

    // Frame 1: X twice, Escape once (queued during frame 0).
    ASSERT_TRUE(QueueKeyPress(&queue, qeHID::KEY_X));
    ASSERT_TRUE(QueueKeyPress(&queue, qeHID::KEY_X));
    ASSERT_TRUE(QueueKeyPress(&queue, qeHID::KEY_ESC));
    // Down in frames 1 and 3 (X), 1 (Escape); X queued again in frame 1
    // (an on_input of its press) comes in frame 5.
    const char* const x_down = "101010";
    const char* const esc_down = "100000";
    for (int frame = 1; frame <= 6; ++frame)
    {
        PollNoKeys(context);
        bool pressed = PressQueuedKeys(&queue, context);
        EXPECT_EQ(x_down[frame - 1] == '1', qeHID::GetKey(&keys, qeHID::KEY_X)) << "frame " << frame;
        EXPECT_EQ(esc_down[frame - 1] == '1', qeHID::GetKey(&keys, qeHID::KEY_ESC)) << "frame " << frame;
        EXPECT_EQ(pressed, qeHID::GetKey(&keys, qeHID::KEY_X) || qeHID::GetKey(&keys, qeHID::KEY_ESC)) << "frame " << frame;
        std::string typed = TakeText(context);
        EXPECT_EQ(qeHID::GetKey(&keys, qeHID::KEY_X) ? "x" : "", typed) << "frame " << frame;
        if (frame == 1)
            ASSERT_TRUE(QueueKeyPress(&queue, qeHID::KEY_X));
    }
    EXPECT_EQ(0u, queue.m_QueuedCount);

    // A full queue refuses; without a connected keyboard the presses are
    // dropped, not kept for later.
    for (uint32_t i = 0; i < MAX_QUEUED_KEYS; ++i)
        ASSERT_TRUE(QueueKeyPress(&queue, qeHID::KEY_A + i % 26));
    EXPECT_FALSE(QueueKeyPress(&queue, qeHID::KEY_B));
    qeHID::SetKeyboardConnected(qeHID::GetKeyboard(context, 0), false);
    for (int frame = 0; frame < 4; ++frame)
        EXPECT_FALSE(PressQueuedKeys(&queue, context));
    EXPECT_EQ(0u, queue.m_QueuedCount);
    EXPECT_FALSE(PressQueuedKeys(&queue, 0));
    qeHID::DeleteContext(context);
}

namespace
{
    qeInput::Action MakeAction()
    {
        qeInput::Action action;
        memset(&action, 0, sizeof(action));
        return action;
    }

    // A 960 x 640 project in a 480 x 320 window: two units per pixel.
    InputScale HalfSizeWindow()
    {
        InputScale scale;
        scale.m_Width = 960.0f;
        scale.m_Height = 640.0f;
        scale.m_InvPhysicalWidth = 1.0f / 480.0f;
        scale.m_InvPhysicalHeight = 1.0f / 320.0f;
        scale.m_WindowHeight = 320;
        return scale;
    }
}

TEST(EngineStep, InputActionPointerPointsUp)
{
    qeInput::Action action = MakeAction();
    action.m_Value = 1.0f;
    action.m_X = 10;
    action.m_Y = 20;
    action.m_DX = 3;
    action.m_DY = 4;
    action.m_AccX = 0.5f;
    action.m_GamepadIndex = 2;
    action.m_UserID = 7;
    action.m_Flags = qeInput::ACTION_FLAG_PRESSED | qeInput::ACTION_FLAG_POSITION;

    qeGameObject::ScriptInputAction out;
    ConvertInputAction(&out, 1234, &action, HalfSizeWindow());
    EXPECT_EQ(1234u, out.m_ActionId);
    EXPECT_EQ(1.0f, out.m_Value);
    EXPECT_FLOAT_EQ(21.0f, out.m_X);               // (10 + 0.5) * 2
    EXPECT_FLOAT_EQ(640.0f - 41.0f, out.m_Y);      // 640 - (20 + 0.5) * 2
    EXPECT_FLOAT_EQ(6.0f, out.m_DX);
    EXPECT_FLOAT_EQ(-8.0f, out.m_DY);
    EXPECT_FLOAT_EQ(10.0f, out.m_ScreenX);
    EXPECT_FLOAT_EQ(299.0f, out.m_ScreenY);        // 320 - 1 - 20
    EXPECT_FLOAT_EQ(3.0f, out.m_ScreenDX);
    EXPECT_FLOAT_EQ(-4.0f, out.m_ScreenDY);
    EXPECT_EQ(0.5f, out.m_AccX);
    EXPECT_EQ(2u, out.m_Gamepad);
    EXPECT_EQ(7u, out.m_UserId);
    EXPECT_EQ(qeGameObject::INPUT_ACTION_PRESSED | qeGameObject::INPUT_ACTION_POINTER, out.m_Flags);
}

TEST(EngineStep, InputActionFlags)
{
    struct Case
    {
        uint16_t m_ActionFlags;
        uint16_t m_RecordFlags;
    };
    const Case cases[] = {
        {qeInput::ACTION_FLAG_GAMEPAD, qeGameObject::INPUT_ACTION_GAMEPAD},
        {qeInput::ACTION_FLAG_GAMEPAD_UNKNOWN, qeGameObject::INPUT_ACTION_GAMEPAD_UNKNOWN},
        {qeInput::ACTION_FLAG_GAMEPAD_CONNECTED, qeGameObject::INPUT_ACTION_GAMEPAD_NAME},
        {qeInput::ACTION_FLAG_GAMEPAD_PACKET, qeGameObject::INPUT_ACTION_GAMEPAD_PACKET},
        {qeInput::ACTION_FLAG_TEXT, qeGameObject::INPUT_ACTION_TEXT},
        {qeInput::ACTION_FLAG_PRESSED, qeGameObject::INPUT_ACTION_PRESSED},
        {qeInput::ACTION_FLAG_RELEASED, qeGameObject::INPUT_ACTION_RELEASED},
        {qeInput::ACTION_FLAG_REPEATED, qeGameObject::INPUT_ACTION_REPEATED},
        {qeInput::ACTION_FLAG_POSITION, qeGameObject::INPUT_ACTION_POINTER},
        {qeInput::ACTION_FLAG_ACCELERATION, qeGameObject::INPUT_ACTION_ACCELERATION},
        // The binding's own bits beyond the reported ones do not leak.
        {qeInput::ACTION_FLAG_VALUE_CHANGED, 0},
        {0x1000, 0},
    };
    for (const Case& c : cases)
    {
        qeInput::Action action = MakeAction();
        action.m_Flags = c.m_ActionFlags;
        qeGameObject::ScriptInputAction out;
        ConvertInputAction(&out, 1, &action, HalfSizeWindow());
        EXPECT_EQ(c.m_RecordFlags, out.m_Flags) << std::hex << c.m_ActionFlags;
    }
}

TEST(EngineStep, InputActionTouchesTextAndGamepad)
{
    // More touches than a record holds: 16 are kept.
    qeInput::Action touch = MakeAction();
    touch.m_Count = 20;
    for (uint32_t i = 0; i < qeInput::MAX_ACTION_TOUCH_COUNT; ++i)
    {
        touch.m_Touch[i].m_X = (int16_t)(i * 10);
        touch.m_Touch[i].m_Y = 20;
        touch.m_Touch[i].m_DY = 5;
        touch.m_Touch[i].m_Id = (int16_t)i;
        touch.m_Touch[i].m_TapCount = 1;
        touch.m_Touch[i].m_Phase = 3;
    }
    qeGameObject::ScriptInputAction out;
    ConvertInputAction(&out, 5, &touch, HalfSizeWindow());
    ASSERT_EQ(16, out.m_Count);
    EXPECT_EQ(0, out.m_Flags & qeGameObject::INPUT_ACTION_TEXT);
    const qeGameObject::ScriptInputTouch& t = out.m_Touch[15];
    EXPECT_EQ(15, t.m_Id);
    EXPECT_EQ(1, t.m_TapCount);
    EXPECT_EQ(3, t.m_Phase);
    EXPECT_EQ(301, t.m_X);           // (150 + 0.5) * 2 truncated
    EXPECT_EQ(599, t.m_Y);           // 640 - 20.5 * 2
    EXPECT_EQ(-10, t.m_DY);
    EXPECT_EQ(150, t.m_ScreenX);
    EXPECT_EQ(299, t.m_ScreenY);
    EXPECT_EQ(-5, t.m_ScreenDY);

    // Text: the bytes and their count, no touches read.
    qeInput::Action text = MakeAction();
    const char word[] = "h\xC3\xA9llo";
    memcpy(text.m_Text, word, sizeof(word));
    text.m_Count = (int16_t)strlen(word);
    text.m_Flags = qeInput::ACTION_FLAG_TEXT;
    ConvertInputAction(&out, 6, &text, HalfSizeWindow());
    EXPECT_EQ((int16_t)strlen(word), out.m_Count);
    EXPECT_EQ(std::string(word), std::string(out.m_Text, (size_t)out.m_Count));

    // A raw gamepad action hands its whole packet on.
    qeInput::Action pad = MakeAction();
    pad.m_Flags = qeInput::ACTION_FLAG_GAMEPAD | qeInput::ACTION_FLAG_GAMEPAD_PACKET;
    pad.m_GamepadAxis[3] = 0.75f;
    pad.m_GamepadButtons[1] = 0x80000001u;
    pad.m_GamepadHats[2] = 4;
    pad.m_GamepadEvents = 2;
    ConvertInputAction(&out, 7, &pad, HalfSizeWindow());
    qeHID::GamepadState state;
    memcpy(&state, out.m_GamepadPacket, sizeof(state));
    EXPECT_EQ(0.75f, state.m_Axis[3]);
    EXPECT_EQ(0x80000001u, state.m_Buttons[1]);
    EXPECT_EQ(4, state.m_Hat[2]);
    EXPECT_EQ(1, state.m_GamepadConnected);

    // A connected gamepad: its name as text and its GUID.
    qeInput::Action connected = MakeAction();
    connected.m_Flags = qeInput::ACTION_FLAG_GAMEPAD | qeInput::ACTION_FLAG_GAMEPAD_CONNECTED | qeInput::ACTION_FLAG_TEXT;
    strcpy(connected.m_GamepadName, "Pad");
    connected.m_Count = 3;
    for (uint32_t i = 0; i < 16; ++i)
        connected.m_GamepadGUID.m_Data[i] = (uint8_t)(i + 1);
    ConvertInputAction(&out, 8, &connected, HalfSizeWindow());
    EXPECT_EQ(std::string("Pad"), std::string(out.m_GamepadName, (size_t)out.m_Count));
    EXPECT_EQ(16, out.m_GamepadGUID[15]);
}

TEST(EngineStep, ActionsWithoutTextComeFirst)
{
    std::vector<qeGameObject::ScriptInputAction> actions(7);
    const bool text[] = {true, false, true, true, false, false, true};
    for (size_t i = 0; i < actions.size(); ++i)
    {
        qeGameObject::ClearScriptInputAction(&actions[i]);
        actions[i].m_ActionId = i;
        actions[i].m_Flags = text[i] ? qeGameObject::INPUT_ACTION_TEXT : qeGameObject::INPUT_ACTION_PRESSED;
    }
    SortInputActions(actions.data(), (uint32_t)actions.size());
    const uint64_t expected[] = {1, 4, 5, 0, 2, 3, 6};
    for (size_t i = 0; i < actions.size(); ++i)
        EXPECT_EQ(expected[i], actions[i].m_ActionId) << i;
    SortInputActions(actions.data(), 0);
}

// More active actions than the frame's 64 records: the first 64 are kept,
// the rest dropped, and the drop is logged once, not every frame.
TEST(EngineStep, InputActionsBeyondCapacity)
{
    Engine* engine = new Engine();
    engine->m_InputActions.SetCapacity(MAX_INPUT_ACTIONS);
    engine->m_Width = 960;
    engine->m_Height = 640;
    engine->m_InvPhysicalWidth = 1.0f / 960.0f;
    engine->m_InvPhysicalHeight = 1.0f / 640.0f;

    qeTest::LogCapture log;
    qeInput::Action action = MakeAction();
    action.m_Flags = qeInput::ACTION_FLAG_PRESSED;
    for (int frame = 0; frame < 2; ++frame)
    {
        engine->m_InputActions.SetSize(0);
        for (uint64_t id = 1; id <= 100; ++id)
            OnInputAction(id, &action, engine);
        ASSERT_EQ(MAX_INPUT_ACTIONS, engine->m_InputActions.Size());
        EXPECT_EQ(1u, engine->m_InputActions[0].m_ActionId);
        EXPECT_EQ(64u, engine->m_InputActions[63].m_ActionId);
    }
    int warnings = 0;
    for (const std::string& line : log.Take())
    {
        if (line.find("WARNING:ENGINE: More than 64 input actions") == 0)
            ++warnings;
    }
    EXPECT_EQ(1, warnings);
    delete engine;
}
