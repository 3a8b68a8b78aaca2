// Bindings: input translation, building parts and actions from binding files,
// bad binding data, gamepad connections and the "input_bindingc" resource type.
#include "test_input_helpers.h"

#include <qesdk/resource/resource.h>
#include <qesdk/ylib/sys.h>

namespace qeInputTest
{
    using namespace qeInput;

    // Each sample goes through both translations, enumerator to code and name to code, and the two
    // must agree. Printable keys carry their ASCII code, so KEY_A gives 65; the other keys start
    // at 256 with KEY_ESC and run on in blocks, F1 to F12 being 257 to 268.
    TEST(InputTranslation, KeyInputsMapToHIDCodes)
    {
        struct Case
        {
            const char* m_Name;
            int32_t     m_Code;
        } cases[] = {
            {"KEY_SPACE", ' '}, {"KEY_AMPERSAND", '&'}, {"KEY_QUOTE", '\''}, {"KEY_0", '0'}, {"KEY_9", '9'},
            {"KEY_AT", '@'}, {"KEY_A", 'A'}, {"KEY_Z", 'Z'}, {"KEY_BACKQUOTE", '`'}, {"KEY_LBRACE", '{'},
            {"KEY_TILDE", '~'}, {"KEY_ESC", 256}, {"KEY_F1", 257}, {"KEY_F12", 268}, {"KEY_UP", 269},
            {"KEY_RIGHT", 272}, {"KEY_LSHIFT", 273}, {"KEY_ENTER", 280}, {"KEY_END", 287}, {"KEY_KP_0", 288},
            {"KEY_KP_ENTER", 304}, {"KEY_PAUSE", 308}, {"KEY_MENU", 311}, {"KEY_BACK", 312},
        };
        for (const Case& c : cases)
        {
            int32_t input = qeYDF::GetEnumValue(&qeInputYDF::Key_DESCRIPTOR, c.m_Name);
            ASSERT_NE(qeYDF::YDF_INVALID_ENUM_VALUE, input) << c.m_Name;
            EXPECT_EQ(c.m_Code, KeyInputToHID((uint32_t)input)) << c.m_Name;
            EXPECT_EQ(c.m_Code, KeyNameToHID(c.m_Name)) << c.m_Name;
        }
        // By name only key inputs, spelt exactly.
        const char* const not_keys[] = {"KEY_NOPE", "key_x", "KEY_X ", "", "MOUSE_BUTTON_LEFT", "TEXT", 0};
        // The null at the end is an ordinary entry, not a terminator: the loop visits it too, so
        // the lookup has to answer -1 for a null name just as for a wrong case or a trailing
        // space.
        for (const char* name : not_keys)
            EXPECT_EQ(-1, KeyNameToHID(name)) << (name ? name : "null");
        // Every key input has its own code, in the order of the HID numbering.
        for (uint32_t input = 1; input < qeInputYDF::MAX_KEY_COUNT; ++input)
            EXPECT_LT(KeyInputToHID(input - 1), KeyInputToHID(input)) << input;
        // The count is the first value past the last key. The next check uses the value that -1
        // becomes when converted to unsigned, so negative enumerators from a file end up here as
        // well.
        EXPECT_EQ(-1, KeyInputToHID(qeInputYDF::MAX_KEY_COUNT));
        EXPECT_EQ(-1, KeyInputToHID(0xFFFFFFFFu));
    }

    // Named and numbered buttons share one HID button, which is the number minus one:
    // MOUSE_BUTTON_LEFT and MOUSE_BUTTON_1 both give 0, MOUSE_BUTTON_8 gives 7. The wheel
    // directions are valid inputs without a button, so they give -1, the same answer as for a
    // value out of range.
    TEST(InputTranslation, MouseInputsMapToHIDButtons)
    {
        struct Case
        {
            qeInputYDF::Mouse m_Input;
            int32_t           m_Button;
        } cases[] = {
            {qeInputYDF::MOUSE_WHEEL_UP, -1}, {qeInputYDF::MOUSE_WHEEL_DOWN, -1},
            {qeInputYDF::MOUSE_BUTTON_LEFT, 0}, {qeInputYDF::MOUSE_BUTTON_1, 0},
            {qeInputYDF::MOUSE_BUTTON_RIGHT, 1}, {qeInputYDF::MOUSE_BUTTON_2, 1},
            {qeInputYDF::MOUSE_BUTTON_MIDDLE, 2}, {qeInputYDF::MOUSE_BUTTON_3, 2},
            {qeInputYDF::MOUSE_BUTTON_4, 3}, {qeInputYDF::MOUSE_BUTTON_5, 4}, {qeInputYDF::MOUSE_BUTTON_6, 5},
            {qeInputYDF::MOUSE_BUTTON_7, 6}, {qeInputYDF::MOUSE_BUTTON_8, 7}, {qeInputYDF::MAX_MOUSE_COUNT, -1},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.m_Button, MouseInputToHID((uint32_t)c.m_Input)) << (int)c.m_Input;
    }

    // Adds nothing to the fixture and only gives these tests a suite of their own. The schema
    // message has the same name, which is why it is written with its namespace below.
    class InputBinding : public InputFixture {};

    TEST_F(InputBinding, PartsFollowTheTriggerKinds)
    {
        Bind("key_trigger { input: KEY_A action: \"jump\" } "
             "mouse_trigger { input: MOUSE_BUTTON_LEFT action: \"jump\" } "
             "touch_trigger { input: TOUCH_MULTI action: \"touch\" } "
             "text_trigger { input: TEXT action: \"type\" }");
        EXPECT_TRUE(m_Binding->m_KeyboardBinding != 0);
        EXPECT_TRUE(m_Binding->m_MouseBinding != 0);
        EXPECT_TRUE(m_Binding->m_TouchDeviceBinding != 0);
        EXPECT_TRUE(m_Binding->m_TextBinding != 0);
        // This part is present although no trigger in the text asks for it, unlike the four above.
        EXPECT_TRUE(m_Binding->m_AccelerationBinding != 0);
        // Two triggers naming one action share it; id 0 always exists.
        EXPECT_EQ(4u, m_Binding->m_Actions.Size());
        EXPECT_TRUE(Get("jump") != 0);
        EXPECT_TRUE(qeInput::GetAction(m_Binding, 0) != 0);
        EXPECT_EQ(m_Binding, m_Context->m_Binding);

        // A rebuild without mouse and touch triggers frees those parts.
        std::string bytes = EncodeBinding("key_trigger { input: KEY_B action: \"run\" }");
        // The rebuild calls SetBinding on the existing handle instead of binding again, so what is
        // tested is the replacement of old parts and actions inside one binding.
        qeInputYDF::InputBinding* ddf = 0;
        ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(bytes.data(), (uint32_t)bytes.size(), &ddf));
        SetBinding(m_Binding, ddf);
        // The message is gone before the checks below run, so SetBinding must not leave the
        // binding pointing into it.
        qeYDF::FreeMessage(ddf);
        EXPECT_TRUE(m_Binding->m_KeyboardBinding != 0);
        EXPECT_TRUE(m_Binding->m_MouseBinding == 0);
        EXPECT_TRUE(m_Binding->m_TouchDeviceBinding == 0);
        EXPECT_TRUE(m_Binding->m_TextBinding == 0);
        // The actions are replaced, not added to: "run" and id 0 remain, while "jump", "touch" and
        // "type" are gone.
        EXPECT_EQ(2u, m_Binding->m_Actions.Size());
        EXPECT_TRUE(Get("jump") == 0);
        EXPECT_TRUE(Get("run") != 0);
    }

    // Enumerator values outside the schema's enumerations load (the wire
    // format carries plain numbers); such triggers are logged and left out
    // while the others work.
    TEST_F(InputBinding, UnknownInputsAreLoggedAndIgnored)
    {
        // The triggers are filled in as structures because binding text refers to inputs by
        // enumerator name, and these values have none. The valid key comes last, so it is reached
        // only if the two bad ones before it are skipped rather than ending the loop.
        qeInputYDF::KeyTrigger keys[] = {{(qeInputYDF::Key)500, "bad_key"}, {(qeInputYDF::Key)-1, "negative"},
                                         {qeInputYDF::KEY_A, "good"}};
        qeInputYDF::MouseTrigger mice[] = {{(qeInputYDF::Mouse)13, "bad_mouse"}};
        qeInputYDF::GamepadTrigger pads[] = {{(qeInputYDF::Gamepad)28, "bad_pad"}, {qeInputYDF::GAMEPAD_START, "start"}};
        qeInputYDF::TouchTrigger touches[] = {{(qeInputYDF::Touch)1, "bad_touch"}};
        qeInputYDF::TextTrigger texts[] = {{(qeInputYDF::Text)7, "bad_text"}};
        qeInputYDF::InputBinding record;
        // Must come before the assignments below: it makes any field that is not set read as empty
        // instead of as stack garbage.
        memset(&record, 0, sizeof(record));
        // The counts are written by hand and have to match the arrays above. The record only
        // borrows those arrays, so it is never passed to FreeMessage; only the loaded copy is.
        record.m_KeyTrigger = {keys, 3};
        record.m_MouseTrigger = {mice, 1};
        record.m_GamepadTrigger = {pads, 2};
        record.m_TouchTrigger = {touches, 1};
        record.m_TextTrigger = {texts, 1};

        // Through the wire format, as a file would bring it.
        qeArray<uint8_t> bytes;
        ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::SaveMessageToArray(&record, bytes));
        qeInputYDF::InputBinding* ddf = 0;
        ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(bytes.Begin(), bytes.Size(), &ddf));

        // The capture has to start before SetBinding, which is where the warnings are expected.
        LogCapture log;
        m_Binding = NewBinding(m_Context);
        SetBinding(m_Binding, ddf);
        qeYDF::FreeMessage(ddf);
        std::string text = log.Text();
        EXPECT_NE(std::string::npos, text.find("WARNING:INPUT: Unknown key input 500 bound to action 'bad_key'")) << text;
        // The negative value must come back from the wire format with its sign, so it is logged as
        // -1 and not as a large unsigned number.
        EXPECT_NE(std::string::npos, text.find("WARNING:INPUT: Unknown key input -1 bound to action 'negative'")) << text;
        EXPECT_NE(std::string::npos, text.find("Unknown mouse input 13 bound to action 'bad_mouse'")) << text;
        EXPECT_NE(std::string::npos, text.find("Unknown gamepad input 28 bound to action 'bad_pad'")) << text;
        EXPECT_NE(std::string::npos, text.find("Unknown touch input 1 bound to action 'bad_touch'")) << text;
        EXPECT_NE(std::string::npos, text.find("Unknown text input 7 bound to action 'bad_text'")) << text;

        EXPECT_EQ(1u, m_Binding->m_KeyboardBinding->m_Triggers.Size());
        // The mouse part exists even though its only trigger was dropped. A part therefore depends
        // on the file having triggers of that kind, not on any of them being usable, and code
        // using it must cope with an empty list.
        EXPECT_EQ(0u, m_Binding->m_MouseBinding->m_Triggers.Size());
        EXPECT_EQ(1u, m_Binding->m_GamepadTriggerCount);
        // The kept triggers are packed together: "start" was second in the data but sits at index
        // 0 once "bad_pad" is left out. The name is read after the message was freed, so it must
        // still be valid then.
        EXPECT_STREQ("start", m_Binding->m_GamepadTriggers[0].m_ActionName);
        EXPECT_TRUE(Get("bad_key") == 0);

        // Every HID key, the wheel and touches: only the good trigger reacts.
        for (uint32_t code = 32; code < 352; ++code)
            qeHID::SetKey(&Keys(), code, true);
        qeHID::SetMouseWheel(&Mouse(), 5);
        Reported reported = Frame(1.0f / 60.0f);
        EXPECT_TRUE(reported[Id("good")].Pressed());
        EXPECT_EQ(0u, reported.count(Id("bad_key")));
    }

    // Connections that arrive before any binding wait for the next binding
    // and are delivered by the first flush after it exists.
    TEST_F(InputBinding, GamepadConnectionsWaitForABinding)
    {
        EXPECT_TRUE(GamepadConnectivityCallback(3, true, m_Context));
        EXPECT_TRUE(GamepadConnectivityCallback(3, false, m_Context));
        EXPECT_TRUE(GamepadConnectivityCallback(5, true, m_Context));
        // Three calls leave two entries, because the table is keyed by gamepad index and keeps the
        // latest state. Gamepad 3 connected and then disconnected, so its single entry holds
        // false; gamepad 5 has the other.
        ASSERT_EQ(2u, m_Context->m_PendingConnectivity.Size());
        EXPECT_FALSE(*m_Context->m_PendingConnectivity.Get(3));
        FlushGamepadConnectivity(m_Context);   // no binding: the entries wait
        EXPECT_EQ(2u, m_Context->m_PendingConnectivity.Size());

        Bind("gamepad_trigger { input: GAMEPAD_RPAD_DOWN action: \"jump\" }");
        FlushGamepadConnectivity(m_Context);
        EXPECT_EQ(0u, m_Context->m_PendingConnectivity.Size());
        // No gamepad configuration is registered, so no gamepad gets a part.
        EXPECT_EQ(0u, m_Binding->m_GamepadBindings.Size());

        // Through the HID layer: the connection is accepted and recorded.
        qeHID::Gamepad* pad = qeHID::GetGamepad(m_Hid, 2);
        // This reaches the input context through the callback it installed in the HID context. A
        // binding exists by now, so the event is handed over at once and nothing is left pending.
        qeHID::SetGamepadConnectivity(m_Hid, pad, true);
        EXPECT_TRUE(qeHID::IsGamepadConnected(pad));
        EXPECT_EQ(0u, m_Context->m_PendingConnectivity.Size());
    }

    // The index is checked in two places, each with its own warning: in the callback, before
    // anything is queued, and in the binding itself. The callback still returns true for an index
    // it ignores.
    TEST_F(InputBinding, OutOfRangeGamepadIndexIsLoggedAndIgnored)
    {
        LogCapture log;
        EXPECT_TRUE(GamepadConnectivityCallback(16, true, m_Context));
        EXPECT_TRUE(GamepadConnectivityCallback(0xFFFFFFFFu, true, m_Context));
        EXPECT_EQ(0u, m_Context->m_PendingConnectivity.Size());
        Bind("key_trigger { input: KEY_A action: \"a\" }");
        // Calls the binding directly, past the callback's own check. The list of gamepad parts
        // would be empty without a configuration anyway, so the warning is what shows that the
        // index was refused.
        OnGamepadConnectivity(m_Binding, 99, true);
        EXPECT_EQ(0u, m_Binding->m_GamepadBindings.Size());
        std::string text = log.Text();
        EXPECT_NE(std::string::npos, text.find("WARNING:INPUT: Connectivity of gamepad 16 ignored")) << text;
        EXPECT_NE(std::string::npos, text.find("WARNING:INPUT: Connection of gamepad 99 ignored")) << text;
    }

    // Only the binding created last receives gamepad connections; deleting
    // an older binding must leave it in place.
    TEST_F(InputBinding, DeletingAnOlderBindingKeepsTheCurrentOne)
    {
        // Created first, so the binding made by Bind takes its place as the context's current one.
        HBinding older = NewBinding(m_Context);
        Bind("key_trigger { input: KEY_A action: \"a\" }");
        ASSERT_EQ(m_Binding, m_Context->m_Binding);
        DeleteBinding(older);
        EXPECT_EQ(m_Binding, m_Context->m_Binding);
        // Shows that the kept pointer is still in use: with no current binding this event would
        // have stayed in the pending table.
        GamepadConnectivityCallback(1, true, m_Context);
        EXPECT_EQ(0u, m_Context->m_PendingConnectivity.Size());   // delivered at once

        DeleteBinding(m_Binding);
        // The handle is dead after the deletion, so the fixture must not keep it.
        m_Binding = 0;
        EXPECT_TRUE(m_Context->m_Binding == 0);
    }

    // The HID context outlives the input context here, so a callback left installed would be
    // called with a deleted context on the next connection. Both the function and its user data
    // must be cleared; the first check proves that there was something to clear.
    TEST_F(InputBinding, DeleteContextDetachesFromTheHIDContext)
    {
        EXPECT_TRUE(m_Hid->m_GamepadConnectivityCallback == GamepadConnectivityCallback);
        DeleteContext(m_Context);
        m_Context = 0;
        EXPECT_TRUE(m_Hid->m_GamepadConnectivityCallback == 0);
        EXPECT_TRUE(m_Hid->m_GamepadConnectivityUserData == 0);
    }

    // ------------------------------------------------------------------
    // The resource type

    class InputBindingResource : public InputFixture
    {
    protected:
        std::string          m_Dir;
        // Stays null if SetUp stops at an earlier assertion, which is why TearDown tests it.
        qeResource::HFactory m_Factory = 0;

        // The base fixture is set up first because registering the resource type needs its input
        // context. The directory only gives the factory a root; the tests pass their resource
        // bytes from memory.
        void SetUp() override
        {
            InputFixture::SetUp();
            m_Dir = TempPath("dir");
            unlink(m_Dir.c_str());
            ASSERT_EQ(qeSys::RESULT_OK, qeSys::MakeDirectory(m_Dir.c_str()));
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // Set after the defaults are filled in, which would otherwise overwrite it. The tests
            // below replace live resources through SetResource.
            params.m_Flags = qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir).c_str());
            ASSERT_TRUE(m_Factory != 0);
            ASSERT_EQ(qeResource::RESULT_OK, RegisterResourceTypes(m_Factory, m_Context));
        }

        // Undoes SetUp in reverse. The factory goes before the base fixture because its registered
        // type was given the input context that the fixture holds.
        void TearDown() override
        {
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
            qeSys::RemoveDirectory(m_Dir.c_str());
            InputFixture::TearDown();
        }
    };

    TEST_F(InputBindingResource, CreateReloadAndDestroy)
    {
        std::string bytes = EncodeBinding("key_trigger { input: KEY_ESC action: \"menu\" }");
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::CreateResource(m_Factory, "/input/game.input_bindingc", bytes.data(),
                                                                    (uint32_t)bytes.size(), &resource));
        // The resource pointer is the binding itself. The factory owns it, so the test leaves
        // m_Binding alone and ends the binding's life with Release.
        HBinding binding = (HBinding)resource;
        EXPECT_EQ(binding, m_Context->m_Binding);
        qeHID::SetKey(&Keys(), qeHID::KEY_ESC, true);
        UpdateBinding(binding, 0.1f);
        EXPECT_TRUE(GetAction(binding, Id("menu"))->Pressed());

        // A reload rebuilds the live binding in place.
        std::string next = EncodeBinding("key_trigger { input: KEY_ESC action: \"quit\" }");
        // The resource is found by the hash of its path, so the string must be exactly the one it
        // was created with.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::SetResource(m_Factory, qeHashString64("/input/game.input_bindingc"),
                                                                 next.data(), (uint32_t)next.size()));
        EXPECT_TRUE(GetAction(binding, Id("menu")) == 0);
        // The key is still held from before the reload, yet "quit" counts as newly pressed,
        // because the rebuilt actions start without any earlier state.
        UpdateBinding(binding, 0.1f);
        EXPECT_TRUE(GetAction(binding, Id("quit"))->Pressed());

        qeResource::Release(m_Factory, resource);
        EXPECT_TRUE(m_Context->m_Binding == 0);
    }

    TEST_F(InputBindingResource, MalformedFileFailsWithFormatError)
    {
        std::string good = EncodeBinding("key_trigger { input: KEY_A action: \"a\" }");
        struct Case
        {
            const char* m_Name;
            // Some cases contain zero bytes, so they are built with an explicit length; a plain
            // literal would end at the first zero and cut a five-byte case short.
            std::string m_Bytes;
        } cases[] = {
            {"truncated", good.substr(0, good.size() - 1)},
            {"bad tag", std::string("\xff\xff\xff\xff\xff", 5)},
            {"missing action", EncodeBinding("").append("\x0a\x02\x08\x01", 4)},
            {"wrong wire type", std::string("\x0d\x00\x00\x00\x00", 5)},
        };
        for (const Case& c : cases)
        {
            // A fresh capture for each case, so that a message from an earlier one cannot satisfy
            // the check.
            LogCapture log;
            void* resource = 0;
            EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR,
                      qeResource::CreateResource(m_Factory, "/bad.input_bindingc", c.m_Bytes.data(),
                                                 (uint32_t)c.m_Bytes.size(), &resource)) << c.m_Name;
            EXPECT_TRUE(resource == 0);
            EXPECT_NE(std::string::npos, log.Text().find("ERROR:INPUT: Unable to load input binding '/bad.input_bindingc'"))
                << c.m_Name;
        }
        // After four failed loads the context must not point to a binding from any of them.
        EXPECT_TRUE(m_Context->m_Binding == 0);

        // A bad reload keeps the live binding as it was.
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::CreateResource(m_Factory, "/good.input_bindingc", good.data(),
                                                                    (uint32_t)good.size(), &resource));
        // Only the first three bytes of the valid data, so the reload fails to parse. The update
        // below then shows that the old action still reacts to its key, not merely that the handle
        // survived.
        std::string bad = good.substr(0, 3);
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR,
                  qeResource::SetResource(m_Factory, qeHashString64("/good.input_bindingc"), bad.data(), (uint32_t)bad.size()));
        qeHID::SetKey(&Keys(), 'A', true);
        UpdateBinding((HBinding)resource, 0.1f);
        EXPECT_TRUE(GetAction((HBinding)resource, Id("a"))->Pressed());
        qeResource::Release(m_Factory, resource);
    }
}
