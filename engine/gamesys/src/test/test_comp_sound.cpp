// The sound component on its own: a world of the type's callbacks, sound
// resources from a temporary folder, messages posted to a socket of the test
// and dispatched into the component, and the sound system mixing onto the
// recording device, so that sounds start, advance and end.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <sound_ydf.h>

#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/physics_sound.h>
#include <qesdk/gamesys/sound_component.h>
#include <qesdk/gamesys/sound_resources.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "test_component_world.h"
#include "test_silent_sound.h"
#include "test_sound.h"
#include "test_sound_files.h"

namespace
{
    using namespace qeGameSystem;
    using namespace qeGameObject;

    // The game objects: never looked into by the component.
    HInstance const PLAYER = (HInstance)(uintptr_t)0x1000;
    HInstance const OTHER = (HInstance)(uintptr_t)0x2000;

    // What a test keeps of one answer: the message id, which tells done from stopped, and the play
    // id and second user-data word, which tie it to the request.
    struct Event
    {
        uint64_t m_Id;
        int32_t  m_PlayId;
        uint64_t m_UserData2;
    };

    // Runs the component without a game object system. Requests go out through Send, which posts
    // to the component's socket and at once dispatches into the message callback. Frame then runs
    // the update callback, mixes, and gathers the answers from the listener's socket into
    // m_Events. Live and Playing look straight into the sound system, so a test can compare the
    // component's answers with what really sounds.
    class SoundComponentTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            qeHashEnableReverseHash(true);
            qeYDF::RegisterAllTypes();
            ASSERT_TRUE(qeGameSystemTest::StartRecordedSoundSystem());

            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(nullptr, m_Factory);
            ASSERT_TRUE(qeGameSystemTest::AddSoundResourceTypes(m_Factory));

            qeTest::WriteFile(m_Dir / "/tone.wavc", qeGameSystemTest::SquareWav(4800, 16000));
            // The first argument is ten times that of the tone. Several tests need a sound that is
            // still playing when the tone has ended.
            qeTest::WriteFile(m_Dir / "/long.wavc", qeGameSystemTest::SquareWav(48000, 16000));
            // With a header and no audio behind it, this data is refused when played, which the
            // test of refused plays uses.
            qeTest::WriteFile(m_Dir / "/voice.opusc", qeGameSystemTest::OpusHeaderOnly());
            WriteSound("/beep.soundc", "sound: \"/tone.wavc\"");
            // Gain and speed differ from 1 here, so the tests can see whether the resource's
            // factors were applied.
            WriteSound("/quiet.soundc", "sound: \"/long.wavc\" gain: 0.8 pan: 0.1 speed: 1.5 group: \"fx\"");
            WriteSound("/voice.soundc", "sound: \"/voice.opusc\"");

            m_Context.m_Factory = m_Factory;
            // Both limits are small so that a few calls reach them, and they differ so that the
            // component limit and the playing limit can be told apart.
            m_Context.m_MaxComponentCount = 4;
            m_Context.m_MaxPlayingSounds = 3;
            // Cleared first, so a callback that the setup does not fill in is null and not
            // garbage.
            memset((void*)&m_Type, 0, sizeof(m_Type));
            SetupSoundComponentType(&m_Type, &m_Context);
            ASSERT_TRUE(qeGameSystemTest::NewComponentWorld(m_Type, &m_Context, 8, &m_World));

            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("sound_own", &m_Own));
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("sound_listener", &m_ListenerSocket));
            // This URL is the sender of the requests, and so the place where the events arrive.
            // The fragment stands for the sending component; a test clears it to send from no
            // component.
            qeMessage::ClearURL(&m_Listener);
            m_Listener.m_Socket = m_ListenerSocket;
            m_Listener.m_Path = qeHashString64("/listener");
            m_Listener.m_Fragment = qeHashString64("script");
        }

        // Takes things down in the order of their dependence: the world with its components first,
        // then the resources they used, then the factory, the sockets and at last the sound
        // system.
        void TearDown() override
        {
            qeGameSystemTest::DeleteComponentWorld(m_Type, &m_Context, m_World, m_Components);
            // One release for each successful Load. A path loaded twice is listed twice, which
            // matches its two references.
            for (void* resource : m_Resources)
                qeResource::Release(m_Factory, resource);
            // A failed assertion in SetUp ends it early, but TearDown still runs, so the factory
            // and the sockets may not have been created.
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
            if (m_Own)
                qeMessage::DestroySocket(m_Own);
            if (m_ListenerSocket)
                qeMessage::DestroySocket(m_ListenerSocket);
            qeGameSystemTest::StopSilentSoundSystem();
        }

        // The resource loader expects encoded data, so the readable text is turned into the binary
        // form of the sound description before it is written.
        void WriteSound(const char* path, const std::string& text)
        {
            qeTest::WriteFile(m_Dir / path, qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "sound_ydf.proto", "sound.sound_desc", text));
        }

        // The reference obtained here is held until TearDown, so a resource stays loaded for the
        // whole test even when no component uses it.
        void* Load(const char* path)
        {
            void* resource = 0;
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, path, &resource)) << path;
            if (resource)
                m_Resources.push_back(resource);
            return resource;
        }

        // A component of `path` on `instance`; its user-data word.
        uintptr_t Create(const char* path, HInstance instance = PLAYER, Result expected = RESULT_OK)
        {
            CreateComponentParams params;
            memset((void*)&params, 0, sizeof(params));
            uintptr_t user_data = 0;
            params.m_Instance = instance;
            params.m_Resource = Load(path);
            params.m_World = m_World;
            params.m_Context = &m_Context;
            // The callback writes the component's word through this address, and the word is then
            // returned by value.
            params.m_UserData = &user_data;
            EXPECT_EQ(expected, m_Type.m_CreateFunction(&params));
            // Only a component that was really created is listed, since the world's deletion is
            // given this list.
            if (expected == RESULT_OK)
                m_Components.push_back(user_data);
            return user_data;
        }

        // Carries through the dispatcher's single user pointer what Deliver needs to call the
        // component, and brings the callback's result back.
        struct Target
        {
            SoundComponentTest* m_Test;
            HInstance           m_Instance;
            uintptr_t           m_Component;
            Result              m_Result;
        };

        // Static, because the dispatcher takes a plain function, so the fixture is reached through
        // the target. The component gets the address of the target's copy of its word.
        static void Deliver(qeMessage::Message* message, void* user)
        {
            Target* target = (Target*)user;
            ComponentMessageParams params;
            params.m_Instance = target->m_Instance;
            params.m_World = target->m_Test->m_World;
            params.m_Context = &target->m_Test->m_Context;
            params.m_UserData = &target->m_Component;
            params.m_Message = message;
            target->m_Result = target->m_Test->m_Type.m_OnMessageFunction(&params);
        }

        // Posts a message from the listener to the component and dispatches it.
        template <typename T>
        Result Send(uintptr_t component, const T& payload, uint64_t user_data2 = 0, HInstance instance = PLAYER)
        {
            qeMessage::URL receiver;
            qeMessage::ClearURL(&receiver);
            receiver.m_Socket = m_Own;
            receiver.m_Path = qeHashString64("/player");
            receiver.m_Fragment = qeHashString64("sound");
            // The message type's descriptor supplies both the message id and the layout of the
            // payload, so any of the generated message types can be sent this way.
            const qeYDF::MessageDescriptor* descriptor = T::m_YDFDescriptor;
            EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::Post(&m_Listener, &receiver, descriptor->m_NameHash, 0, user_data2, descriptor,
                                                             &payload, sizeof(payload), 0));
            // The result starts as OK and would stay so if nothing were delivered, which is why
            // the post itself is checked above.
            Target target = {this, instance, component, RESULT_OK};
            // The message is handled before this call returns, so the result can be read straight
            // away and the payload may live on the caller's stack.
            qeMessage::Dispatch(m_Own, Deliver, &target);
            return target.m_Result;
        }

        // Sends one play request. The play id and the second user-data word come back in the
        // event, which is how a test recognizes its own sound.
        Result Play(uintptr_t component, uint32_t play_id, float delay = 0.0f, float gain = 1.0f, uint64_t user_data2 = 0)
        {
            qeSoundYDF::PlaySound play;
            memset(&play, 0, sizeof(play));
            play.m_Delay = delay;
            // Gain and speed are factors, so 1 is the neutral value. The zeros left by the memset
            // would not be neutral, so both have to be set.
            play.m_Gain = gain;
            play.m_Speed = 1.0f;
            play.m_PlayId = play_id;
            return Send(component, play, user_data2);
        }

        // The default play id of all ones means every sound of the component. The instance matters
        // as well, because sounds belong to a game object and not to the component word alone.
        Result Stop(uintptr_t component, uint32_t play_id = 0xFFFFFFFFu, HInstance instance = PLAYER)
        {
            qeSoundYDF::StopSound stop;
            stop.m_PlayId = play_id;
            return Send(component, stop, 0, instance);
        }

        // One frame: the component's update, then one mixed device buffer;
        // the events that came back are added to m_Events.
        Result Frame(float dt = 1.0f / 60.0f)
        {
            UpdateContext context;
            memset((void*)&context, 0, sizeof(context));
            context.m_DT = dt;
            UpdateComponentsParams params = {0, &context, m_World, &m_Context};
            UpdateComponentsResult result = {};
            // The update comes before the mixing, so a sound started in this frame is already
            // mixed in it. A sound that ends while being mixed is noticed by the update of the
            // next frame.
            Result r = m_Type.m_UpdateFunction(&params, &result);
            qeSound::Result mixed = qeSound::Update();
            // Having nothing to play is a normal result here, for instance while the only sound
            // waits for its delay or is paused.
            EXPECT_TRUE(mixed == qeSound::RESULT_OK || mixed == qeSound::RESULT_NOTHING_TO_PLAY) << mixed;
            qeMessage::Dispatch(m_ListenerSocket, Collect, &m_Events);
            return r;
        }

        // Copies the needed fields out of each message, since the list is read after the dispatch
        // is over. The descriptor is compared first because the cast of the payload depends on it.
        static void Collect(qeMessage::Message* message, void* user)
        {
            std::vector<Event>* events = (std::vector<Event>*)user;
            EXPECT_EQ(qeSoundYDF::SoundEvent::m_YDFDescriptor, message->m_Descriptor);
            const qeSoundYDF::SoundEvent* event = (const qeSoundYDF::SoundEvent*)message->m_Data;
            events->push_back({message->m_Id, event->m_PlayId, message->m_UserData2});
        }

        // Runs frames until no instance is left. The limit makes a sound that does not end, such
        // as a paused one, fail the test's next check instead of hanging it.
        void FramesUntilQuiet(int most = 200)
        {
            for (int i = 0; i < most && !Live().empty(); ++i)
                Frame();
        }

        // The sound system's live instances, in slot order.
        static std::vector<qeSound::SoundInstance*> Live()
        {
            // Being live means holding a slot, not being audible: a sound waiting for its delay or
            // paused is listed too. The tests call this again after each step, because a finished
            // sound gives its slot back.
            std::vector<qeSound::SoundInstance*> live;
            for (qeSound::SoundInstance& instance : qeSound::GetSoundSystem()->m_Instances)
                if (instance.m_Index != qeSound::FREE_SLOT)
                    live.push_back(&instance);
            return live;
        }

        static bool Playing(const qeSound::SoundInstance* instance) { return (instance->m_Flags & qeSound::FLAG_PLAYING) != 0; }

        // Property calls' arguments (both records start with the same fields).
        template <typename P>
        P PropertyParams(uintptr_t* component, const char* name)
        {
            P params;
            // Clears the fields that only one of the two records has, so the caller needs to fill
            // in just those it uses.
            memset((void*)&params, 0, sizeof(params));
            params.m_Context = &m_Context;
            params.m_World = m_World;
            params.m_Instance = PLAYER;
            params.m_PropertyId = qeHashString64(name);
            // Points at the caller's own variable, so the record must not outlive the property
            // call it is made for.
            params.m_UserData = component;
            return params;
        }

        PropertyResult SetProperty(uintptr_t component, const char* name, const PropertyVariant& value)
        {
            SetPropertyParams params = PropertyParams<SetPropertyParams>(&component, name);
            params.m_Value = value;
            return m_Type.m_SetPropertyFunction(&params);
        }

        // The value is copied out whatever the result is, so a caller should look at it only after
        // checking for OK.
        PropertyResult GetProperty(uintptr_t component, const char* name, PropertyVariant* out)
        {
            GetPropertyParams params = PropertyParams<GetPropertyParams>(&component, name);
            PropertyValue value;
            PropertyResult result = m_Type.m_GetPropertyFunction(&params, &value);
            *out = value.m_Variant;
            return result;
        }

        qeTest::TempDir        m_Dir{"qe_comp_sound"};
        qeResource::HFactory   m_Factory = 0;
        SoundContext           m_Context = {};
        ComponentType          m_Type;
        void*                  m_World = 0;
        // The words of the components still alive. A test that destroys one itself has to take it
        // out of this list.
        std::vector<uintptr_t> m_Components;
        std::vector<void*>     m_Resources;
        // Requests to the component and events to the listener use separate sockets, so
        // dispatching one kind does not consume the other.
        qeMessage::HSocket     m_Own = 0;
        qeMessage::HSocket     m_ListenerSocket = 0;
        qeMessage::URL         m_Listener;
        // Grows from frame to frame and is emptied only by a test that wants to count afresh.
        std::vector<Event>     m_Events;
    };

    // The two answers: the first for a sound that ran to its end, the second for one that was
    // ended by a request.
    const uint64_t SOUND_DONE = qeHashString64("sound_done");
    const uint64_t SOUND_STOPPED = qeHashString64("sound_stopped");

    // A sound starts at the first update whose time step takes its delay
    // below 0, never while its message is handled; once it ends, the next
    // update answers "sound_done" with the play id and the second user-data
    // word of the request.
    TEST_F(SoundComponentTest, DelayedStartAndDoneEvent)
    {
        struct Case
        {
            // With steps of 1/60, a delay of 0.06 falls to about 0.043, 0.027 and 0.010 and then
            // to -0.007, so three updates stay silent and the fourth starts the sound. A delay of
            // 0 is below 0 after the first step.
            float m_Delay;
            int   m_SilentUpdates;   // updates after the message before it plays
        } cases[] = {{0.0f, 0}, {0.06f, 3}};
        uintptr_t beep = Create("/beep.soundc");
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Delay);
            // The events of the previous case would otherwise be counted again.
            m_Events.clear();
            ASSERT_EQ(RESULT_OK, Play(beep, 7, c.m_Delay, 1.0f, 42));
            // The instance is already taken while the message is handled; only its start waits for
            // an update.
            ASSERT_EQ(1u, Live().size());
            EXPECT_FALSE(Playing(Live()[0])) << "not during message dispatch";
            for (int i = 0; i < c.m_SilentUpdates; ++i)
            {
                Frame();
                EXPECT_FALSE(Playing(Live()[0])) << i;
            }
            Frame();
            ASSERT_EQ(1u, Live().size());
            EXPECT_TRUE(Playing(Live()[0]));
            EXPECT_TRUE(m_Events.empty());
            // The event arrives in the same frame in which the instance is freed, so both can be
            // checked as soon as no sound is left.
            FramesUntilQuiet();
            EXPECT_TRUE(Live().empty());
            ASSERT_EQ(1u, m_Events.size());
            EXPECT_EQ(SOUND_DONE, m_Events[0].m_Id);
            EXPECT_EQ(7, m_Events[0].m_PlayId);
            EXPECT_EQ(42u, m_Events[0].m_UserData2);
        }
    }

    // Without a play id every sound of the component stops, with one only
    // the first that has it; a stop during the delay ends the sound without
    // it ever playing. Stops answer "sound_stopped".
    TEST_F(SoundComponentTest, StopAllOrOne)
    {
        uintptr_t beep = Create("/beep.soundc");
        ASSERT_EQ(RESULT_OK, Play(beep, 1));
        ASSERT_EQ(RESULT_OK, Play(beep, 2));
        // Two sounds share the play id 2, so the stop below has to choose between them.
        ASSERT_EQ(RESULT_OK, Play(beep, 2));
        Frame();
        ASSERT_EQ(RESULT_OK, Stop(beep, 2));
        // The test gives a playing sound two frames to end and be answered. The sound stopped
        // during its delay further down needs only one.
        Frame();
        Frame();
        ASSERT_EQ(1u, m_Events.size());
        EXPECT_EQ(SOUND_STOPPED, m_Events[0].m_Id);
        EXPECT_EQ(2, m_Events[0].m_PlayId);
        // Of three sounds one was stopped; the second with id 2 plays on.
        EXPECT_EQ(2u, Live().size());

        ASSERT_EQ(RESULT_OK, Stop(beep));
        Frame();
        Frame();
        ASSERT_EQ(3u, m_Events.size());
        EXPECT_EQ(SOUND_STOPPED, m_Events[1].m_Id);
        EXPECT_EQ(SOUND_STOPPED, m_Events[2].m_Id);
        // The order of the two answers is left open. The ids that remain are 1 and 2, so their sum
        // must be 3.
        EXPECT_EQ(3, m_Events[1].m_PlayId + m_Events[2].m_PlayId);
        EXPECT_TRUE(Live().empty());

        m_Events.clear();
        ASSERT_EQ(RESULT_OK, Play(beep, 9, 1.0f));
        ASSERT_EQ(RESULT_OK, Stop(beep, 9));
        // The stop does not free the instance at once. It is still held, silent, until the next
        // update answers and releases it.
        ASSERT_FALSE(Live().empty());
        EXPECT_FALSE(Playing(Live()[0]));
        Frame();
        EXPECT_TRUE(Live().empty());
        ASSERT_EQ(1u, m_Events.size());
        EXPECT_EQ(SOUND_STOPPED, m_Events[0].m_Id);
        EXPECT_EQ(9, m_Events[0].m_PlayId);
    }

    // A play id of all ones, or a second user-data word of all ones, asks
    // for no event; a request from a sender without a component gets none.
    TEST_F(SoundComponentTest, PlaysWithoutEvents)
    {
        // Each case differs from a request that would be answered in a single field, so a missing
        // event can be traced to that field.
        struct Case
        {
            const char* m_Name;
            uint32_t    m_PlayId;
            uint64_t    m_UserData2;
            bool        m_SenderComponent;
        } cases[] = {
            {"no play id", 0xFFFFFFFFu, 3, true},
            {"no listener", 5, UINT64_MAX, true},
            {"sender without component", 5, 3, false},
        };
        uintptr_t beep = Create("/beep.soundc");
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            // Set on each pass, because the listener's address is shared by all cases and a
            // cleared fragment would carry over.
            m_Listener.m_Fragment = c.m_SenderComponent ? qeHashString64("script") : 0;
            ASSERT_EQ(RESULT_OK, Play(beep, c.m_PlayId, 0.0f, 1.0f, c.m_UserData2));
            FramesUntilQuiet();
            // Shows that the sound really came to its end, so the empty event list below does not
            // just mean that it is still playing.
            EXPECT_TRUE(Live().empty());
            EXPECT_TRUE(m_Events.empty());
        }
    }

    // Sounds belong to a resource on a game object: a second component with
    // the same resource on the same object stops and pauses them too, one
    // on another object does not.
    TEST_F(SoundComponentTest, ComponentsOfOneResourceOnOneObjectShareSounds)
    {
        uintptr_t first = Create("/quiet.soundc");
        uintptr_t twin = Create("/quiet.soundc");
        uintptr_t elsewhere = Create("/quiet.soundc", OTHER);
        ASSERT_EQ(RESULT_OK, Play(first, 1));
        Frame();
        ASSERT_EQ(1u, Live().size());

        // This component has nothing of its own to stop. The call still succeeds, and the sound on
        // the other object has to survive it.
        ASSERT_EQ(RESULT_OK, Stop(elsewhere, 0xFFFFFFFFu, OTHER));
        qeSoundYDF::PauseSound pause;
        pause.m_Pause = true;
        ASSERT_EQ(RESULT_OK, Send(twin, pause));
        Frame();
        ASSERT_EQ(1u, Live().size());
        EXPECT_FALSE(Playing(Live()[0])) << "paused through the twin";
        // Further updates must not take the silence of a paused sound for its end, which would
        // free the instance and send an event.
        for (int i = 0; i < 5; ++i)
            Frame();
        EXPECT_EQ(1u, Live().size()) << "a paused sound is not finished";
        EXPECT_TRUE(m_Events.empty());

        pause.m_Pause = false;
        ASSERT_EQ(RESULT_OK, Send(first, pause));
        Frame();
        ASSERT_EQ(1u, Live().size());
        EXPECT_TRUE(Playing(Live()[0]));
        ASSERT_EQ(RESULT_OK, Stop(twin));
        Frame();
        Frame();
        EXPECT_TRUE(Live().empty());
        // The one event comes from the last stop. Neither the pause and resume nor the stop on the
        // other object was answered.
        ASSERT_EQ(1u, m_Events.size());
        EXPECT_EQ(SOUND_STOPPED, m_Events[0].m_Id);
    }

    // The component's gain, pan and speed are factors: running sounds take
    // them combined with the resource's values, the next play with the
    // message's. "set_gain", "set_pan" and "set_speed" set them as the
    // properties do.
    TEST_F(SoundComponentTest, GainPanAndSpeed)
    {
        // No frame runs in this test, so every value read from an instance must have been set
        // while the message or the property call was being handled.
        uintptr_t quiet = Create("/quiet.soundc");
        PropertyVariant value;
        ASSERT_EQ(PROPERTY_RESULT_OK, GetProperty(quiet, "gain", &value));
        EXPECT_FLOAT_EQ(0.8f, (float)value.m_Number) << "copied from the resource";
        ASSERT_EQ(RESULT_OK, Play(quiet, 1));
        ASSERT_EQ(1u, Live().size());
        // The message's gain of 1 times the component's 0.8. The resource's 0.8 is not applied a
        // second time, which would give 0.64.
        EXPECT_FLOAT_EQ(0.8f, Live()[0]->m_Gain.m_Target);

        ASSERT_EQ(PROPERTY_RESULT_OK, SetProperty(quiet, "gain", PropertyVariant::FromNumber(0.5)));
        // A running sound takes the new component gain times the resource's: 0.5 * 0.8 = 0.4.
        EXPECT_FLOAT_EQ(0.4f, Live()[0]->m_Gain.m_Target);
        ASSERT_EQ(RESULT_OK, Play(quiet, 2, 0.0f, 1.0f));
        ASSERT_EQ(2u, Live().size());
        // A new play takes the component's gain times the message's: 0.5 * 1 = 0.5, without the
        // resource's factor.
        EXPECT_FLOAT_EQ(0.5f, Live()[1]->m_Gain.m_Target);
        ASSERT_EQ(PROPERTY_RESULT_OK, GetProperty(quiet, "gain", &value));
        EXPECT_FLOAT_EQ(0.5f, (float)value.m_Number);

        qeSoundYDF::SetGain gain;
        gain.m_Gain = 0.25f;
        ASSERT_EQ(RESULT_OK, Send(quiet, gain));
        // The message changes both running sounds alike, the first from 0.4 and the second from
        // 0.5, to 0.25 * 0.8 = 0.2.
        for (qeSound::SoundInstance* instance : Live())
            EXPECT_FLOAT_EQ(0.2f, instance->m_Gain.m_Target);

        qeSoundYDF::SetSpeed speed;
        speed.m_Speed = 2.0f;
        ASSERT_EQ(RESULT_OK, Send(quiet, speed));
        ASSERT_EQ(PROPERTY_RESULT_OK, GetProperty(quiet, "speed", &value));
        EXPECT_FLOAT_EQ(2.0f, (float)value.m_Number);
        // The new speed of 2 times the resource's 1.5 gives 3.
        for (qeSound::SoundInstance* instance : Live())
            EXPECT_FLOAT_EQ(3.0f, instance->m_Speed);

        qeSoundYDF::SetPan pan;
        pan.m_Pan = 0.2f;
        ASSERT_EQ(RESULT_OK, Send(quiet, pan));
        ASSERT_EQ(PROPERTY_RESULT_OK, GetProperty(quiet, "pan", &value));
        EXPECT_FLOAT_EQ(0.2f, (float)value.m_Number);

        // The resource has to be loaded for the last case below: it is then known but of the wrong
        // type, which gives another result than a missing path.
        Load("/beep.soundc");
        struct Refused
        {
            const char*     m_Name;
            PropertyVariant m_Value;
            PropertyResult  m_Result;
        } refused[] = {
            {"gain", PropertyVariant::FromHash(1), PROPERTY_RESULT_TYPE_MISMATCH},
            {"volume", PropertyVariant::FromNumber(1.0), PROPERTY_RESULT_NOT_FOUND},
            {"sound", PropertyVariant::FromNumber(1.0), PROPERTY_RESULT_TYPE_MISMATCH},
            {"sound", PropertyVariant::FromHash(qeHashString64("/missing.wavc")), PROPERTY_RESULT_RESOURCE_NOT_FOUND},
            {"sound", PropertyVariant::FromHash(qeHashString64("/beep.soundc")), PROPERTY_RESULT_UNSUPPORTED_VALUE},
        };
        for (const Refused& r : refused)
            EXPECT_EQ(r.m_Result, SetProperty(quiet, r.m_Name, r.m_Value)) << r.m_Name;
        // The refused sets, among them one on "gain" itself, must leave the last accepted value in
        // place.
        ASSERT_EQ(PROPERTY_RESULT_OK, GetProperty(quiet, "gain", &value));
        EXPECT_FLOAT_EQ(0.25f, (float)value.m_Number);
    }

    // "sound" names the sound data played: the resource's until a script
    // sets another, which later plays use while playing sounds go on.
    TEST_F(SoundComponentTest, SoundProperty)
    {
        uintptr_t beep = Create("/beep.soundc");
        PropertyVariant value;
        ASSERT_EQ(PROPERTY_RESULT_OK, GetProperty(beep, "sound", &value));
        EXPECT_EQ(qeHashString64("/tone.wavc"), value.m_Hash);
        ASSERT_EQ(RESULT_OK, Play(beep, 1));
        // The property carries only the hash of a path, which cannot be opened as a file, so the
        // resource is loaded beforehand and found by its hash.
        Load("/long.wavc");
        ASSERT_EQ(PROPERTY_RESULT_OK, SetProperty(beep, "sound", PropertyVariant::FromHash(qeHashString64("/long.wavc"))));
        ASSERT_EQ(PROPERTY_RESULT_OK, GetProperty(beep, "sound", &value));
        EXPECT_EQ(qeHashString64("/long.wavc"), value.m_Hash);
        ASSERT_EQ(RESULT_OK, Play(beep, 2));
        Frame();
        ASSERT_EQ(2u, Live().size());
        // The first sound keeps the data it was started with, although the property changed before
        // its first update.
        EXPECT_NE(Live()[0]->m_SoundDataIndex, Live()[1]->m_SoundDataIndex);
        // The tone ends long before the long sound does.
        for (int i = 0; i < 10; ++i)
            Frame();
        // After eleven frames in all, only the tone has ended; the event with play id 1 shows that
        // the first sound kept playing the tone and not the new data.
        ASSERT_EQ(1u, m_Events.size());
        EXPECT_EQ(1, m_Events[0].m_PlayId);
    }

    // Full tables refuse the one play or component with the line that names
    // the setting, and change nothing else; a sound data no decoder reads
    // refuses the play with the sound system's result.
    TEST_F(SoundComponentTest, LimitsAndRefusedPlays)
    {
        uintptr_t beep = Create("/beep.soundc");
        {
            qeTest::LogCapture log;
            // Three sounds fit, and the fourth play meets a full table. Its message still returns
            // OK, so the refusal shows only in the log and in the number of live sounds.
            for (uint32_t id = 1; id <= 4; ++id)
                ASSERT_EQ(RESULT_OK, Play(beep, id));
            EXPECT_TRUE(log.Contains("A sound could not be played since all sounds instances are used (3). Increase the project "
                                     "setting 'sound.max_sound_instances'"));
        }
        EXPECT_EQ(3u, Live().size());
        FramesUntilQuiet();
        ASSERT_EQ(3u, m_Events.size());
        // The sum 6 leaves the order open and also shows that the refused play 4 was not answered.
        EXPECT_EQ(1 + 2 + 3, m_Events[0].m_PlayId + m_Events[1].m_PlayId + m_Events[2].m_PlayId);

        uintptr_t voice = Create("/voice.soundc");
        {
            qeTest::LogCapture log;
            // A play that the sound system refuses returns OK from the message as well, and the
            // reason is only logged.
            ASSERT_EQ(RESULT_OK, Play(voice, 8));
            EXPECT_TRUE(log.Contains("A sound could not be played, error: "));
        }
        EXPECT_TRUE(Live().empty());
        ASSERT_EQ(RESULT_OK, Play(beep, 9)) << "the refused play gave its entry back";
        EXPECT_EQ(1u, Live().size());

        // With the first "beep" and the "voice" these two make four components, which is the
        // limit, so the next one is refused.
        Create("/beep.soundc");
        Create("/beep.soundc");
        qeTest::LogCapture log;
        Create("/beep.soundc", PLAYER, RESULT_UNKNOWN_ERROR);
        EXPECT_TRUE(log.Contains("Sound could not be created since the buffer is full (4). Increase the 'sound.max_component_count'"));
    }

    // A destroyed component's sounds play on to their end; deleting the
    // world stops the rest without events.
    TEST_F(SoundComponentTest, SoundsOutliveTheirComponentButNotTheWorld)
    {
        uintptr_t beep = Create("/beep.soundc");
        uintptr_t quiet = Create("/quiet.soundc");
        ASSERT_EQ(RESULT_OK, Play(beep, 1));
        ASSERT_EQ(RESULT_OK, Play(quiet, 2));
        qeGameSystemTest::DestroyComponent(m_Type, &m_Context, m_World, beep);
        // The destroyed component was created first, so it is the first in the list. It has to go,
        // or deleting the world would be handed a component that no longer exists.
        m_Components.erase(m_Components.begin());
        // Long enough for the tone to end but not the long sound, so one event has arrived and one
        // instance is left for the world's deletion to stop.
        for (int i = 0; i < 10; ++i)
            Frame();
        ASSERT_EQ(1u, m_Events.size());
        EXPECT_EQ(1, m_Events[0].m_PlayId);
        ASSERT_EQ(1u, Live().size());
        qeGameSystemTest::DeleteComponentWorld(m_Type, &m_Context, m_World, m_Components);
        EXPECT_TRUE(Live().empty());
        // Frame cannot be used once the world is gone, since it would update that world. The
        // socket is emptied directly instead, and the count staying at 1 shows that the deletion
        // sent nothing.
        qeMessage::Dispatch(m_ListenerSocket, Collect, &m_Events);
        EXPECT_EQ(1u, m_Events.size());
    }
}
