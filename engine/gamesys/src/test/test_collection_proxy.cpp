// Collection proxies driven the way a game drives them: a parent collection
// loaded from a "collectionc" fixture owns proxies, the test posts the proxy
// messages from a socket of its own and runs frames of the parent.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <collection_proxy_ydf.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_input.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/collection_proxy.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

#include <qetest/log_capture.h>

#include "gameobject/res_gameobject.h"

namespace
{
    using namespace qeGameObject;
    using namespace qeGameSystem;

    const float FRAME_DT = 1.0f / 60.0f;

    // The "tcomp" component of the child collection records every step its
    // collection is updated with, and its inits.
    struct TickLog
    {
        std::vector<float> m_Steps;
        std::vector<HCollection> m_Collections;   // the collections that hold a counter
        int                m_Inits = 0;
        int                m_Finals = 0;
        int                m_Inputs = 0;
        std::vector<int>   m_MessageInits;   // for each message a counter got, the inits counted before it
        std::string        m_Order;          // 'I' for each init, 'F' for each final, in the order they ran
        std::function<void()> m_OnFinal;   // run once, from the next final
        std::function<void()> m_OnInit;    // run once, from the next init
        std::function<void()> m_OnUpdate;  // run once, from the child's next update
    };

    TickLog& Ticks()
    {
        static TickLog log;
        return log;
    }

    // Runs a hook and clears it first: the hook may set itself again.
    void RunOnce(std::function<void()>& hook)
    {
        std::function<void()> taken;
        taken.swap(hook);
        if (taken)
            taken();
    }

    Result TickNewWorld(const CreateWorldParams* params)
    {
        *params->m_World = &Ticks();
        return RESULT_OK;
    }
    Result TickDeleteWorld(const DeleteWorldParams*) { return RESULT_OK; }
    Result TickCreate(const CreateComponentParams* params)
    {
        Ticks().m_Collections.push_back(GetInstanceCollection(params->m_Instance));
        return RESULT_OK;
    }
    Result TickDestroy(const DestroyComponentParams*) { return RESULT_OK; }
    Result TickInit(const InitComponentParams* params)
    {
        ++Ticks().m_Inits;
        Ticks().m_Order += 'I';
        // The counter takes input focus so that input reaches the child world.
        AcquireInputFocus((HCollection)params->m_Collection, params->m_Instance);
        RunOnce(Ticks().m_OnInit);
        return RESULT_OK;
    }
    Result TickFinal(const FinalComponentParams*)
    {
        ++Ticks().m_Finals;
        Ticks().m_Order += 'F';
        RunOnce(Ticks().m_OnFinal);
        return RESULT_OK;
    }
    Result TickAddToUpdate(const AddToUpdateParams*) { return RESULT_OK; }
    Result TickUpdate(const UpdateComponentsParams* params, UpdateComponentsResult*)
    {
        // Every collection has a world of the type; only the child holds counters.
        const std::vector<HCollection>& with_counters = Ticks().m_Collections;
        bool counted = false;
        for (HCollection collection : with_counters)
            counted = counted || collection == (HCollection)params->m_Collection;
        if (!counted)
            return RESULT_OK;
        Ticks().m_Steps.push_back(params->m_UpdateContext->m_DT);
        RunOnce(Ticks().m_OnUpdate);
        return RESULT_OK;
    }
    Result TickMessage(const ComponentMessageParams*)
    {
        Ticks().m_MessageInits.push_back(Ticks().m_Inits);
        return RESULT_OK;
    }
    InputResult TickInput(const ComponentInputParams*)
    {
        ++Ticks().m_Inputs;
        return INPUT_RESULT_CONSUMED;
    }

    qeResource::Result BytesCreate(const qeResource::CreateParams* params)
    {
        params->m_Resource->m_Resource = (void*)1;
        return qeResource::RESULT_OK;
    }
    qeResource::Result BytesDestroy(const qeResource::DestroyParams*) { return qeResource::RESULT_OK; }

    class CollectionProxyTest : public ::testing::Test
    {
    protected:
        qeResource::HFactory   m_Factory = 0;
        HRegister              m_Register = 0;
        CollectionProxyContext m_Context;
        void*                  m_Main = 0;
        HCollection            m_Parent = 0;
        qeMessage::HSocket     m_Socket = 0;

        void SetUp() override
        {
            qeHashEnableReverseHash(true);
            Ticks() = TickLog();
            m_Register = NewRegister();
            ASSERT_TRUE(m_Register != 0);
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            m_Factory = qeResource::NewFactory(&params, "file:" QE_GAMESYS_FIXTURE_DIR);
            ASSERT_TRUE(m_Factory != 0);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "goc", m_Register, ResPrototypePreload, ResPrototypeCreate, 0,
                                                                 ResPrototypeDestroy, ResPrototypeRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "collectionc", m_Register, ResCollectionPreload,
                                                                 ResCollectionCreate, 0, ResCollectionDestroy, ResCollectionRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "collectionproxyc", 0, 0, ResCollectionProxyCreate, 0,
                                                                 ResCollectionProxyDestroy, ResCollectionProxyRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "tcomp", 0, 0, BytesCreate, 0, BytesDestroy, 0));

            m_Context.m_Factory = m_Factory;
            m_Context.m_MaxCollectionProxyCount = DEFAULT_COLLECTION_PROXY_MAX_COUNT;
            ComponentType proxy_type;
            memset(&proxy_type, 0, sizeof(proxy_type));
            proxy_type.m_Name = "collectionproxyc";
            proxy_type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "collectionproxyc");
            SetupCollectionProxyComponentType(&proxy_type, &m_Context);
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &proxy_type));

            ComponentType tick_type;
            memset(&tick_type, 0, sizeof(tick_type));
            tick_type.m_Name = "tcomp";
            tick_type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "tcomp");
            tick_type.SetNewWorldFunction(TickNewWorld);
            tick_type.SetDeleteWorldFunction(TickDeleteWorld);
            tick_type.SetCreateFunction(TickCreate);
            tick_type.SetDestroyFunction(TickDestroy);
            tick_type.SetInitFunction(TickInit);
            tick_type.SetFinalFunction(TickFinal);
            tick_type.SetAddToUpdateFunction(TickAddToUpdate);
            tick_type.SetUpdateFunction(TickUpdate);
            tick_type.SetOnInputFunction(TickInput);
            tick_type.SetOnMessageFunction(TickMessage);
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &tick_type));

            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("proxy_test", &m_Socket));
        }

        void TearDown() override
        {
            if (m_Main)
                qeResource::Release(m_Factory, m_Main);
            if (m_Register)
            {
                PostUpdateRegister(m_Register);
                DeleteRegister(m_Register);
            }
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
            qeMessage::DestroySocket(m_Socket);
            qeHashEnableReverseHash(false);
        }

        // /main.collectionc with the level of its proxy /go loaded, enabled
        // and run a frame; the proxy (0 where /go has none).
        CollectionProxyComponent* RunLevel()
        {
            LoadParent("/main.collectionc");
            CollectionProxyComponent* proxy = Proxy("/go");
            if (!proxy)
                return 0;
            Send("/go", "load");
            Send("/go", "enable");
            Frame();
            return proxy;
        }

        void LoadParent(const char* path)
        {
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, path, &m_Main));
            m_Parent = GetResourceCollection(m_Main);
            ASSERT_NE(0u, m_Parent);
            ASSERT_TRUE(Init(m_Parent));
        }

        qeMessage::URL ProxyURL(const char* owner)
        {
            qeMessage::URL url;
            qeMessage::ClearURL(&url);
            url.m_Socket = GetCollectionSocket(m_Parent);
            url.m_Path = qeHashString64(owner);
            url.m_Fragment = qeHashString64("proxy");
            return url;
        }

        qeMessage::URL TestURL()
        {
            qeMessage::URL url;
            qeMessage::ClearURL(&url);
            url.m_Socket = m_Socket;
            return url;
        }

        void Send(const char* owner, const char* message_id)
        {
            qeMessage::URL sender = TestURL(), receiver = ProxyURL(owner);
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(&sender, &receiver, qeHashString64(message_id), 0, 0, 0, 0, 0, 0));
        }

        // Posts "hello" to the level's counter, by the level's name; the
        // result of finding the socket, else of the post.
        qeMessage::Result PostHelloToLevel()
        {
            qeMessage::URL sender = TestURL(), receiver;
            qeMessage::ClearURL(&receiver);
            qeMessage::Result result = qeMessage::GetSocket("level", &receiver.m_Socket);
            if (result != qeMessage::RESULT_OK)
                return result;
            receiver.m_Path = qeHashString64("/counter");
            receiver.m_Fragment = qeHashString64("tick");
            return qeMessage::Post(&sender, &receiver, qeHashString64("hello"), 0, 0, 0, 0, 0, 0);
        }

        // "jump" pressed, offered to the parent with /go (the proxy's owner)
        // on top of its focus stack; the flags the dispatch left.
        uint32_t PressJump()
        {
            AcquireInputFocus(m_Parent, FindInstanceById(m_Parent, qeHashString64("/go")));
            ScriptInputAction action;
            ClearScriptInputAction(&action);
            action.m_ActionId = qeHashString64("jump");
            action.m_Flags = INPUT_ACTION_PRESSED;
            EXPECT_EQ(RESULT_OK, DispatchInput(m_Parent, &action, 1));
            return action.m_Flags;
        }

        void SendTimeStep(const char* owner, float factor, uint32_t mode)
        {
            qeGameSystemYDF::SetTimeStep step;
            memset(&step, 0, sizeof(step));
            step.m_Factor = factor;
            step.m_Mode = (qeGameSystemYDF::TimeStepMode)mode;
            const qeYDF::MessageDescriptor* descriptor = qeGameSystemYDF::SetTimeStep::m_YDFDescriptor;
            qeMessage::URL sender = TestURL(), receiver = ProxyURL(owner);
            ASSERT_EQ(qeMessage::RESULT_OK,
                      qeMessage::Post(&sender, &receiver, descriptor->m_NameHash, 0, 0, descriptor, &step, sizeof(step), 0));
        }

        // One frame of the parent: update (which delivers the posted
        // messages), render, post-update, then the register's post-update.
        void Frame()
        {
            UpdateContext context;
            context.m_DT = FRAME_DT;
            Update(m_Parent, &context);
            Render(m_Parent);
            PostUpdate(m_Parent);
            PostUpdateRegister(m_Register);
        }

        // The message ids the test socket received since the last call, with their senders.
        struct Reply
        {
            uint64_t       m_Id;
            qeMessage::URL m_Sender;
        };
        std::vector<Reply> Replies()
        {
            std::vector<Reply> replies;
            qeMessage::Dispatch(
                m_Socket,
                [](qeMessage::Message* message, void* user) {
                    ((std::vector<Reply>*)user)->push_back({message->m_Id, message->m_Sender});
                },
                &replies);
            return replies;
        }

        CollectionProxyComponent* Proxy(const char* owner)
        {
            void* component = 0;
            uint32_t type_index = 0;
            HInstance instance = FindInstanceById(m_Parent, qeHashString64(owner));
            if (GetComponent(instance, qeHashString64("proxy"), &type_index, &component, 0) != RESULT_OK)
                return 0;
            return (CollectionProxyComponent*)component;
        }

        static bool Has(const std::vector<std::string>& lines, const std::string& text)
        {
            for (const std::string& line : lines)
            {
                if (line.find(text) != std::string::npos)
                    return true;
            }
            return false;
        }
    };

    // The whole life of a proxy: an asynchronous load answered by
    // "proxy_loaded" once the preloader is done, a discrete time step of
    // factor 0.5 (a full step every second frame, 0 in between), input
    // forwarded to the child, "unload" answered by "proxy_unloaded".
    TEST_F(CollectionProxyTest, AsyncLoadRunsChildWithDiscreteTimeStep)
    {
        LoadParent("/main.collectionc");
        CollectionProxyComponent* proxy = Proxy("/go");
        ASSERT_TRUE(proxy != 0);

        Send("/go", "async_load");
        bool loaded = false;
        for (int frame = 0; frame < 200 && !loaded; ++frame)
        {
            Frame();
            for (const Reply& reply : Replies())
            {
                EXPECT_EQ(qeHashString64("proxy_loaded"), reply.m_Id);
                EXPECT_EQ(GetCollectionSocket(m_Parent), reply.m_Sender.m_Socket);
                EXPECT_EQ(qeHashString64("/go"), reply.m_Sender.m_Path);
                EXPECT_EQ(qeHashString64("proxy"), reply.m_Sender.m_Fragment);
                loaded = true;
            }
        }
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(CollectionProxyIsLoaded(proxy));
        HCollection child = CollectionProxyGetCollection(proxy);
        ASSERT_NE(0u, child);
        EXPECT_EQ(0, Ticks().m_Inits);   // loaded, not initialised

        SendTimeStep("/go", 0.5f, qeGameSystemYDF::TIME_STEP_MODE_DISCRETE);
        Send("/go", "enable");
        Frame();   // the messages arrive: enable initialises the child
        EXPECT_EQ(1, Ticks().m_Inits);
        EXPECT_TRUE(Ticks().m_Steps.empty());   // updated from the next frame on
        for (int frame = 0; frame < 6; ++frame)
            Frame();
        ASSERT_EQ(6u, Ticks().m_Steps.size());
        for (size_t i = 0; i < 6; ++i)
            EXPECT_FLOAT_EQ(i % 2 == 0 ? 0.0f : FRAME_DT, Ticks().m_Steps[i]) << "update " << i;
        EXPECT_TRUE(CollectionProxyIsEnabled(proxy));

        // Input offered to the proxy reaches the child's focus stack.
        EXPECT_NE(0u, PressJump() & INPUT_ACTION_CONSUMED);
        EXPECT_EQ(1, Ticks().m_Inputs);

        // Factor 2: a full step every frame, the surplus kept.
        SendTimeStep("/go", 2.0f, qeGameSystemYDF::TIME_STEP_MODE_DISCRETE);
        Frame();
        Ticks().m_Steps.clear();
        Frame();
        Frame();
        ASSERT_EQ(2u, Ticks().m_Steps.size());
        EXPECT_FLOAT_EQ(FRAME_DT, Ticks().m_Steps[0]);
        EXPECT_FLOAT_EQ(FRAME_DT, Ticks().m_Steps[1]);

        // Continuous and a negative factor (taken as 0).
        SendTimeStep("/go", 0.25f, qeGameSystemYDF::TIME_STEP_MODE_CONTINUOUS);
        Frame();
        Ticks().m_Steps.clear();
        Frame();
        ASSERT_EQ(1u, Ticks().m_Steps.size());
        EXPECT_FLOAT_EQ(0.25f * FRAME_DT, Ticks().m_Steps[0]);
        SendTimeStep("/go", -1.0f, qeGameSystemYDF::TIME_STEP_MODE_CONTINUOUS);
        Frame();
        Ticks().m_Steps.clear();
        Frame();
        ASSERT_EQ(1u, Ticks().m_Steps.size());
        EXPECT_FLOAT_EQ(0.0f, Ticks().m_Steps[0]);

        Send("/go", "disable");
        Frame();
        Ticks().m_Steps.clear();
        Frame();
        EXPECT_TRUE(Ticks().m_Steps.empty());
        EXPECT_FALSE(CollectionProxyIsEnabled(proxy));

        Send("/go", "final");
        Send("/go", "unload");
        Frame();   // unload releases the collection; the register deletes it
        bool unloaded = false;
        for (int frame = 0; frame < 2; ++frame)
        {
            for (const Reply& reply : Replies())
                unloaded = unloaded || reply.m_Id == qeHashString64("proxy_unloaded");
            Frame();
        }
        EXPECT_TRUE(unloaded);
        EXPECT_FALSE(CollectionProxyIsLoaded(proxy));
        EXPECT_EQ(0u, FindCollectionByNameHash(m_Register, qeHashString64("level")));
    }

    // A synchronous "load" followed by "enable" in the same frame: the load
    // happens at once and the child is first updated at the next frame.
    TEST_F(CollectionProxyTest, LoadAndEnableInOneFrame)
    {
        LoadParent("/main.collectionc");
        Send("/go", "load");
        Send("/go", "enable");
        Frame();
        std::vector<Reply> replies = Replies();
        ASSERT_EQ(1u, replies.size());
        EXPECT_EQ(qeHashString64("proxy_loaded"), replies[0].m_Id);
        EXPECT_EQ(1, Ticks().m_Inits);
        EXPECT_TRUE(Ticks().m_Steps.empty());
        Frame();
        ASSERT_EQ(1u, Ticks().m_Steps.size());
        EXPECT_FLOAT_EQ(FRAME_DT, Ticks().m_Steps[0]);
    }

    // A collection that comes back (its replacement's init failed) runs its
    // init again after its final: the level its proxy held, finalized with
    // it, is initialized again by that init, before the next update reaches
    // it. One finalized through its proxy's "final" stays so.
    TEST_F(CollectionProxyTest, ALevelFinalizedWithItsOwnerIsInitializedAgainWithIt)
    {
        CollectionProxyComponent* proxy = RunLevel();
        ASSERT_TRUE(proxy != 0);
        ASSERT_EQ(1, Ticks().m_Inits);

        ASSERT_TRUE(Final(m_Parent));
        EXPECT_FALSE(CollectionProxyIsInitialized(proxy));
        ASSERT_TRUE(Init(m_Parent));
        EXPECT_EQ(2, Ticks().m_Inits);
        EXPECT_TRUE(CollectionProxyIsInitialized(proxy));
        Ticks().m_Steps.clear();
        Frame();
        EXPECT_EQ(1u, Ticks().m_Steps.size());

        Send("/go", "disable");
        Send("/go", "final");
        Frame();
        ASSERT_FALSE(CollectionProxyIsInitialized(proxy));
        ASSERT_TRUE(Final(m_Parent));
        ASSERT_TRUE(Init(m_Parent));
        EXPECT_EQ(2, Ticks().m_Inits);
        EXPECT_FALSE(CollectionProxyIsInitialized(proxy));
    }

    // The owner finalized and initialized again (it came back) while its
    // level is under its own final (a reload of the level's collection
    // finalizing the old one): the proxy leaves that level to the
    // replacement, which initializes it. The proxy takes that level as
    // initialized: the owner's next final finalizes it with the owner (its
    // objects get no input once the owner is gone), and "init" does not
    // initialize it twice.
    TEST_F(CollectionProxyTest, ALevelInitializedByItsReplacementIsFinalizedWithItsOwner)
    {
        CollectionProxyComponent* proxy = RunLevel();
        ASSERT_TRUE(proxy != 0);
        ASSERT_EQ(1, Ticks().m_Inits);
        HCollection level = CollectionProxyGetCollection(proxy);
        ASSERT_NE(0u, level);

        HCollection parent = m_Parent;
        Ticks().m_OnFinal = [parent] {
            ASSERT_TRUE(Final(parent));
            ASSERT_TRUE(Init(parent));
        };
        ASSERT_TRUE(Final(level));
        ASSERT_EQ(1, Ticks().m_Finals);
        ASSERT_EQ(1, Ticks().m_Inits);   // left to the replacement
        ASSERT_TRUE(Init(level));        // the replacement's init of the level
        ASSERT_EQ(2, Ticks().m_Inits);

        // The owner goes: its level is finalized with it.
        ASSERT_TRUE(Final(m_Parent));
        EXPECT_EQ(2, Ticks().m_Finals);
        EXPECT_FALSE(IsInitialized(level));
        EXPECT_FALSE(CollectionProxyIsInitialized(proxy));
        // It comes back (with its level), or the level comes back alone
        // under the proxy: "init" finds it initialized either way.
        ASSERT_TRUE(Init(m_Parent));
        EXPECT_EQ(3, Ticks().m_Inits);
        Ticks().m_OnFinal = [parent] {
            ASSERT_TRUE(Final(parent));
            ASSERT_TRUE(Init(parent));
        };
        ASSERT_TRUE(Final(level));
        ASSERT_TRUE(Init(level));
        ASSERT_EQ(4, Ticks().m_Inits);
        qeTest::LogCapture capture;
        Send("/go", "init");
        Frame();
        EXPECT_EQ(4, Ticks().m_Inits);
        EXPECT_TRUE(Has(capture.Take(), "The collection /level.collectionc is already initialized."));
    }

    // The owner finalized and initialized again (it came back after a
    // replacement it was finalized for failed) while its level runs its
    // own init (the late init of a level that replaced itself from its
    // update, and whose init made that replacement): the level's final,
    // which would run once that init is over, and the owner's init of it
    // cancel. The level runs on from that init, initialized once, with its
    // focus, and the proxy takes it as initialized: input reaches it, and
    // the owner's next final finalizes it, once.
    TEST_F(CollectionProxyTest, ALevelInItsInitWhenItsOwnerComesBackRunsOn)
    {
        CollectionProxyComponent* proxy = RunLevel();
        ASSERT_TRUE(proxy != 0);
        ASSERT_EQ(1, Ticks().m_Inits);
        qeResource::HFactory factory = m_Factory;
        HCollection parent = m_Parent;
        Ticks().m_OnUpdate = [factory] { EXPECT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(factory, "/level.collectionc", 0)); };
        Ticks().m_OnInit = [parent] {
            EXPECT_TRUE(Final(parent));
            EXPECT_TRUE(Init(parent));
        };
        Frame();   // the reload waits for the post-update: the old final, the new init
        ASSERT_FALSE(Ticks().m_OnUpdate || Ticks().m_OnInit);
        HCollection level = CollectionProxyGetCollection(proxy);
        ASSERT_NE(0u, level);
        EXPECT_EQ(2, Ticks().m_Inits);
        EXPECT_EQ(1, Ticks().m_Finals);
        EXPECT_TRUE(IsInitialized(level));
        EXPECT_TRUE(CollectionProxyIsInitialized(proxy));

        PressJump();
        EXPECT_EQ(1, Ticks().m_Inputs);

        ASSERT_TRUE(Final(m_Parent));
        EXPECT_EQ(2, Ticks().m_Finals);
        EXPECT_FALSE(IsInitialized(level));
        ASSERT_TRUE(Init(m_Parent));
        EXPECT_EQ(3, Ticks().m_Inits);
        EXPECT_TRUE(IsInitialized(level));
    }

    // The level's collection replaced after its owner's final (the owner
    // replaced, or deleted): the level built goes with the owner, without
    // the level's name, so no post reaches it and none of its objects runs,
    // though the finalized owner's proxy still updates it. Where the owner
    // comes back, that level takes the name and the owner's init
    // initializes it; where the owner goes, it goes with it, neither
    // initialized nor finalized.
    TEST_F(CollectionProxyTest, ALevelReplacedWhileItsOwnerGoesGoesWithIt)
    {
        for (bool comes_back : {true, false})
        {
            SCOPED_TRACE(comes_back ? "the owner comes back" : "the owner goes");
            Ticks() = TickLog();
            CollectionProxyComponent* proxy = RunLevel();
            ASSERT_TRUE(proxy != 0);
            ASSERT_EQ(1, Ticks().m_Inits);
            ASSERT_TRUE(Final(m_Parent));
            ASSERT_EQ(1, Ticks().m_Finals);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/level.collectionc", 0));
            HCollection level = CollectionProxyGetCollection(proxy);
            qeMessage::HSocket socket = 0;
            EXPECT_NE(qeMessage::RESULT_OK, qeMessage::GetSocket("level", &socket)) << "the level built took the name";
            Frame();
            EXPECT_EQ(1, Ticks().m_Inits);
            EXPECT_EQ(0u, Ticks().m_Steps.size()) << "the level built went with the owner: nothing of it runs";
            if (comes_back)
            {
                ASSERT_TRUE(Init(m_Parent));
                EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::GetSocket("level", &socket));
                EXPECT_EQ(2, Ticks().m_Inits);
                EXPECT_TRUE(IsInitialized(level));
                Frame();
                EXPECT_EQ(1u, Ticks().m_Steps.size());
            }
            qeResource::Release(m_Factory, m_Main);
            m_Main = 0;
            PostUpdateRegister(m_Register);
            PostUpdateRegister(m_Register);
            EXPECT_EQ(comes_back ? 2 : 1, Ticks().m_Finals) << "a final only after an init";
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
        }
    }

    // The level's collection replaced after the proxy's "final" (not
    // followed by "disable"): the level built waits for the init the proxy
    // gives it, so that none of its objects runs before that init, though
    // the proxy is still enabled: it is not updated, and what is posted to
    // it is delivered by that init ("init" to the proxy), or reported where
    // the level goes without it ("unload"), also where the proxy's game
    // object ran its final and came back meanwhile.
    TEST_F(CollectionProxyTest, ALevelReplacedAfterItsProxysFinalWaitsForItsInit)
    {
        struct Case
        {
            const char* m_Name;
            bool        m_OwnerAway;   // the owner's final before the replacement, its init after
            bool        m_Initialized; // "init" to the proxy, else "unload"
        };
        const Case cases[] = {
            {"\"init\" to the proxy", false, true},
            {"\"unload\" to the proxy", false, false},
            {"the owner away and back, then \"init\"", true, true},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            const bool initialized = c.m_Initialized;
            Ticks() = TickLog();
            CollectionProxyComponent* proxy = RunLevel();
            ASSERT_TRUE(proxy != 0);
            Send("/go", "final");
            Frame();
            ASSERT_EQ(1, Ticks().m_Finals);
            ASSERT_FALSE(CollectionProxyIsInitialized(proxy));
            ASSERT_TRUE(CollectionProxyIsEnabled(proxy));

            if (c.m_OwnerAway)
                ASSERT_TRUE(Final(m_Parent));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/level.collectionc", 0));
            if (c.m_OwnerAway)
                ASSERT_TRUE(Init(m_Parent));
            ASSERT_EQ(qeMessage::RESULT_OK, PostHelloToLevel());
            Ticks().m_Steps.clear();
            Frame();
            Frame();
            EXPECT_EQ(1, Ticks().m_Inits);
            EXPECT_TRUE(Ticks().m_Steps.empty()) << "the level built is updated before its init";
            EXPECT_TRUE(Ticks().m_MessageInits.empty()) << "a message reached the level built before its init";

            qeTest::LogCapture capture;
            Send("/go", initialized ? "init" : "unload");
            Frame();
            Frame();
            if (initialized)
            {
                EXPECT_EQ(2, Ticks().m_Inits);
                EXPECT_EQ(std::vector<int>{2}, Ticks().m_MessageInits) << "the message comes after the init";
                EXPECT_TRUE(CollectionProxyIsInitialized(proxy));
                EXPECT_EQ(1u, Ticks().m_Steps.size());
                Send("/go", "unload");
                Frame();
                Frame();
                EXPECT_EQ(2, Ticks().m_Finals);
            }
            else
            {
                EXPECT_EQ(1, Ticks().m_Inits);
                EXPECT_EQ(1, Ticks().m_Finals);
                EXPECT_TRUE(Ticks().m_MessageInits.empty());
                EXPECT_TRUE(Has(capture.Take(), "The message 'hello' posted to 'level:/counter' waited for the init of the collection "
                                                "'level', which went before it ran: the message is dropped."));
            }
            ASSERT_FALSE(CollectionProxyIsLoaded(proxy));
            qeResource::Release(m_Factory, m_Main);
            m_Main = 0;
            PostUpdateRegister(m_Register);
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
        }
    }

    // The level replaces itself from its update (the new level's init waits
    // for the old one's final, at the post-update), a post is made to the
    // new level, and in the same update what holds it finalizes it: the
    // proxy's "final", or its owner's deletion. The new level owes its init
    // through that final: none of its objects gets a message, update or
    // input before it; the proxy's "init" (in that frame or later) runs it
    // after the old level's final, and the post comes after it; where the
    // level goes without its init, the post is reported.
    TEST_F(CollectionProxyTest, ALevelReplacedWhileBusyAndThenFinalizedOwesItsInit)
    {
        enum Then
        {
            INIT_IN_THAT_FRAME,
            INIT_LATER,
            UNLOAD,
            OWNER_DELETED,
        };
        struct Case
        {
            const char* m_Name;
            Then        m_Then;
        };
        const Case cases[] = {
            {"\"final\" and \"init\" to the proxy in that frame", INIT_IN_THAT_FRAME},
            {"\"final\" to the proxy, \"init\" two frames later", INIT_LATER},
            {"\"final\", then \"unload\"", UNLOAD},
            {"the proxy's owner deleted", OWNER_DELETED},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            Ticks() = TickLog();
            CollectionProxyComponent* proxy = RunLevel();
            ASSERT_TRUE(proxy != 0);
            Frame();
            ASSERT_EQ("I", Ticks().m_Order);
            qeResource::HFactory factory = m_Factory;
            HCollection parent = m_Parent;
            const Then then = c.m_Then;
            Ticks().m_OnUpdate = [this, factory, parent, then] {
                EXPECT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(factory, "/level.collectionc", 0));
                EXPECT_EQ(qeMessage::RESULT_OK, PostHelloToLevel());
                if (then == OWNER_DELETED)
                {
                    Delete(parent, FindInstanceById(parent, qeHashString64("/go")), false);
                    return;
                }
                Send("/go", "final");
                if (then == INIT_IN_THAT_FRAME)
                    Send("/go", "init");
            };
            qeTest::LogCapture capture;
            Frame();
            ASSERT_FALSE(Ticks().m_OnUpdate);
            Ticks().m_Steps.clear();
            Frame();
            Frame();
            EXPECT_TRUE(Ticks().m_MessageInits.empty() || Ticks().m_MessageInits == std::vector<int>{2})
                << "a message reached the new level before its init";
            if (then == INIT_LATER)
            {
                EXPECT_EQ("IF", Ticks().m_Order) << "the new level ran its init before the proxy's";
                EXPECT_TRUE(Ticks().m_Steps.empty()) << "the new level is updated before its init";
                EXPECT_EQ(0, PressJump() & INPUT_ACTION_CONSUMED);
                EXPECT_EQ(0, Ticks().m_Inputs) << "input reached the new level before its init";
                Send("/go", "init");
                Frame();
            }
            if (then == INIT_IN_THAT_FRAME || then == INIT_LATER)
            {
                EXPECT_EQ("IFI", Ticks().m_Order) << "the new level's init comes after the old level's final";
                EXPECT_EQ(std::vector<int>{2}, Ticks().m_MessageInits) << "the post comes after the new level's init";
                EXPECT_TRUE(CollectionProxyIsInitialized(proxy));
                Send("/go", "unload");
                Frame();
                Frame();
                EXPECT_EQ("IFIF", Ticks().m_Order);
            }
            else
            {
                if (then == UNLOAD)
                {
                    EXPECT_EQ("IF", Ticks().m_Order);
                    Send("/go", "unload");
                    Frame();
                    Frame();
                }
                EXPECT_EQ("IF", Ticks().m_Order) << "the new level went without its init";
                EXPECT_TRUE(Ticks().m_MessageInits.empty());
                EXPECT_TRUE(Has(capture.Take(), "The message 'hello' posted to 'level:/counter' waited for the init of the collection "
                                                "'level', which went before it ran: the message is dropped."));
            }
            if (m_Main)
                qeResource::Release(m_Factory, m_Main);
            m_Main = 0;
            PostUpdateRegister(m_Register);
            PostUpdateRegister(m_Register);
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
        }
    }

    // What waited for a level's init (posted while the level waited for the
    // old level's final) is not lost where that init replaces the level
    // again: it moves to the level that took its place, and is delivered
    // after that one's init, once.
    TEST_F(CollectionProxyTest, PostsThatWaitedForAnInitThatReplacesItsLevelReachTheNextLevel)
    {
        CollectionProxyComponent* proxy = RunLevel();
        ASSERT_TRUE(proxy != 0);
        Frame();
        ASSERT_EQ("I", Ticks().m_Order);
        qeResource::HFactory factory = m_Factory;
        Ticks().m_OnUpdate = [this, factory] {
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(factory, "/level.collectionc", 0));
            EXPECT_EQ(qeMessage::RESULT_OK, PostHelloToLevel());
            Ticks().m_OnInit = [factory] {
                EXPECT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(factory, "/level.collectionc", 0));
            };
        };
        qeTest::LogCapture capture;
        Frame();
        Frame();
        Frame();
        EXPECT_EQ("IFIFI", Ticks().m_Order);
        EXPECT_EQ(std::vector<int>{3}, Ticks().m_MessageInits) << "the post waits for the init of the level that runs";
        EXPECT_FALSE(Has(capture.Take(), "which went before it ran"));
    }

    // While the proxy's owner is away (its final ran, which finalized the
    // level), the proxy's "init", or "enable" after "disable", runs nothing
    // in the level: it is kept for the owner's return. A level replaced
    // meanwhile goes with the owner, without the name, also after such an
    // "init". When the owner comes back, the level takes the name and runs
    // its init once, and is updated from then on.
    TEST_F(CollectionProxyTest, AnInitAskedWhileTheOwnerIsAwayWaitsForItsReturn)
    {
        struct Case
        {
            const char* m_Name;
            bool        m_Enable;         // "disable" before the owner goes, "enable" while it is away; else "init"
            bool        m_ReplaceAfter;   // the level replaced once more after that message
        };
        const Case cases[] = {
            {"\"init\"", false, false},
            {"\"enable\" after \"disable\"", true, false},
            {"\"init\", then the level replaced again", false, true},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            Ticks() = TickLog();
            CollectionProxyComponent* proxy = RunLevel();
            ASSERT_TRUE(proxy != 0);
            if (c.m_Enable)
            {
                Send("/go", "disable");
                Frame();
                Frame();
                ASSERT_FALSE(CollectionProxyIsEnabled(proxy));
            }
            ASSERT_TRUE(Final(m_Parent));
            ASSERT_EQ("IF", Ticks().m_Order);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/level.collectionc", 0));
            qeMessage::HSocket socket = 0;
            EXPECT_NE(qeMessage::RESULT_OK, qeMessage::GetSocket("level", &socket)) << "the level built took the name";
            Send("/go", c.m_Enable ? "enable" : "init");
            Frame();
            Frame();
            if (c.m_ReplaceAfter)
            {
                ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/level.collectionc", 0));
                EXPECT_NE(qeMessage::RESULT_OK, qeMessage::GetSocket("level", &socket)) << "the level built again took the name";
                Frame();
            }
            EXPECT_EQ("IF", Ticks().m_Order) << "the level ran its init while its owner was away";
            EXPECT_NE(qeMessage::RESULT_OK, qeMessage::GetSocket("level", &socket)) << "the level took the name while its owner was away";
            Ticks().m_Steps.clear();

            ASSERT_TRUE(Init(m_Parent));
            EXPECT_EQ("IFI", Ticks().m_Order) << "the owner's return runs the level's init once";
            ASSERT_EQ(qeMessage::RESULT_OK, PostHelloToLevel());
            Frame();
            Frame();
            EXPECT_EQ("IFI", Ticks().m_Order);
            EXPECT_EQ(std::vector<int>{2}, Ticks().m_MessageInits);
            EXPECT_EQ(2u, Ticks().m_Steps.size()) << "the level runs once its owner is back";
            EXPECT_TRUE(CollectionProxyIsInitialized(proxy));
            qeResource::Release(m_Factory, m_Main);
            m_Main = 0;
            PostUpdateRegister(m_Register);
            PostUpdateRegister(m_Register);
            EXPECT_EQ("IFIF", Ticks().m_Order);
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
        }
    }

    // The time step is the proxy's, not its collection's: it stays through
    // "unload" and the next "load" until "reset_time_step".
    TEST_F(CollectionProxyTest, TimeStepOutlivesUnloadUntilReset)
    {
        LoadParent("/main.collectionc");
        CollectionProxyComponent* proxy = Proxy("/go");
        ASSERT_TRUE(proxy != 0);
        auto step_of_next_frame = [this]() {
            Frame();   // delivers what was sent
            Ticks().m_Steps.clear();
            Frame();
            return Ticks().m_Steps.size() == 1 ? Ticks().m_Steps[0] : -1.0f;
        };
        Send("/go", "load");
        Send("/go", "enable");
        SendTimeStep("/go", 0.25f, qeGameSystemYDF::TIME_STEP_MODE_CONTINUOUS);
        EXPECT_FLOAT_EQ(0.25f * FRAME_DT, step_of_next_frame());

        Send("/go", "unload");
        Frame();
        Frame();   // the register deletes the unloaded collection
        ASSERT_FALSE(CollectionProxyIsLoaded(proxy));
        Send("/go", "load");
        Send("/go", "enable");
        EXPECT_FLOAT_EQ(0.25f * FRAME_DT, step_of_next_frame());

        Send("/go", "reset_time_step");
        EXPECT_FLOAT_EQ(FRAME_DT, step_of_next_frame());
    }

    // Requests that the state does not allow: each one logs its line and
    // leaves the proxy as it was.
    TEST_F(CollectionProxyTest, WrongStateRequestsAreLogged)
    {
        LoadParent("/main.collectionc");
        CollectionProxyComponent* proxy = Proxy("/go");
        ASSERT_TRUE(proxy != 0);
        struct Case
        {
            std::vector<const char*> m_Messages;
            const char*              m_Line;
        };
        const Case cases[] = {
            {{"init"}, "The collection /level.collectionc could not be initialized since it has not been loaded."},
            {{"enable"}, "The collection /level.collectionc could not be initialized since it has not been loaded."},
            {{"final"}, "The collection /level.collectionc could not be finalized since it was never initialized."},
            {{"unload"}, "The collection /level.collectionc could not be unloaded since it was never loaded."},
            {{"load", "init", "disable"}, "The collection /level.collectionc could not be disabled since it is not enabled."},
            {{"init"}, "The collection /level.collectionc is already initialized."},
            {{"load"}, "Collection proxy already loaded: '/level.collectionc'"},
            {{"unload", "unload"}, "The collection /level.collectionc could not be unloaded since it was never loaded."},
        };
        for (const Case& c : cases)
        {
            qeTest::LogCapture capture;
            for (const char* message : c.m_Messages)
                Send("/go", message);
            Frame();
            std::vector<std::string> lines = capture.Take();
            EXPECT_TRUE(Has(lines, c.m_Line)) << c.m_Messages.back() << " should log: " << c.m_Line;
            // Every line names the message and its addresses.
            EXPECT_TRUE(Has(lines, "Message '" + std::string(c.m_Messages.back()) + "' sent from proxy_test:")) << c.m_Line;
        }
        Replies();
        EXPECT_FALSE(CollectionProxyIsLoaded(proxy));
    }

    // On the release engine, which keeps no hash texts, a refusal names the
    // message and both addresses by their hashes in hex (as hash_to_hex
    // writes them), and a socket by its name: the message can still be told.
    TEST_F(CollectionProxyTest, RefusalsNameUnrecordedHashesInHex)
    {
        LoadParent("/main.collectionc");
        ASSERT_TRUE(Proxy("/go") != 0);
        // The release engine's setting: every recorded text is dropped.
        qeHashEnableReverseHash(false);
        auto hex = [](const char* text) {
            char digits[17];
            snprintf(digits, sizeof(digits), "%016llx", (unsigned long long)qeHashString64(text));
            return std::string(digits);
        };
        struct Case
        {
            const char* m_Message;
            const char* m_Line;
        };
        const Case cases[] = {
            {"disable", "The collection /level.collectionc could not be disabled since it is not enabled."},
            {"unload", "The collection /level.collectionc could not be unloaded since it was never loaded."},
        };
        for (const Case& c : cases)
        {
            qeMessage::URL sender = TestURL(), receiver = ProxyURL("/go");
            sender.m_Path = qeHashString64("/hex_sender");
            sender.m_Fragment = qeHashString64("hex_part");
            qeTest::LogCapture capture;
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(&sender, &receiver, qeHashString64(c.m_Message), 0, 0, 0, 0, 0, 0));
            Frame();
            std::vector<std::string> lines = capture.Take();
            const std::string line = std::string(c.m_Line) + " Message '" + hex(c.m_Message) + "' sent from proxy_test:" +
                                     hex("/hex_sender") + "#" + hex("hex_part") + " to " +
                                     qeMessage::GetSocketName(GetCollectionSocket(m_Parent)) + ":" + hex("/go") + "#" + hex("proxy") + ".";
            EXPECT_TRUE(Has(lines, line)) << line;
            EXPECT_FALSE(Has(lines, "<unknown>")) << c.m_Message;
        }
    }

    // A proxy whose collection does not exist: both loads log the failure and
    // leave the proxy unloaded, without a reply.
    TEST_F(CollectionProxyTest, MissingCollectionIsNotLoaded)
    {
        LoadParent("/main.collectionc");
        CollectionProxyComponent* proxy = Proxy("/bad");
        ASSERT_TRUE(proxy != 0);
        for (const char* message : {"load", "async_load"})
        {
            qeTest::LogCapture capture;
            Send("/bad", message);
            for (int frame = 0; frame < 20; ++frame)
                Frame();
            EXPECT_TRUE(Has(capture.Take(), "The collection /missing.collectionc could not be loaded.")) << message;
            EXPECT_TRUE(Replies().empty()) << message;
            EXPECT_FALSE(CollectionProxyIsLoaded(proxy)) << message;
        }
        // The proxy can still be used afterwards.
        EXPECT_EQ(0, CollectionProxySetCollection(Proxy("/ex"), "/level.collectionc"));
    }

    // Changing the collection: only excluded proxies, never while loaded.
    TEST_F(CollectionProxyTest, SetCollection)
    {
        LoadParent("/main.collectionc");
        CollectionProxyComponent* plain = Proxy("/go");
        CollectionProxyComponent* excluded = Proxy("/ex");
        EXPECT_EQ(SET_COLLECTION_RESULT_NOT_EXCLUDED, CollectionProxySetCollection(plain, "/other.collectionc"));
        EXPECT_STREQ("/other.collectionc", CollectionProxyGetPath(excluded));
        EXPECT_EQ(SET_COLLECTION_RESULT_OK, CollectionProxySetCollection(excluded, "/level.collectionc"));
        EXPECT_STREQ("/level.collectionc", CollectionProxyGetPath(excluded));
        Send("/ex", "load");
        Frame();
        EXPECT_TRUE(CollectionProxyIsLoaded(excluded));
        EXPECT_EQ(SET_COLLECTION_RESULT_ALREADY_LOADED, CollectionProxySetCollection(excluded, 0));
        // The same collection is held now: another proxy cannot load it.
        {
            qeTest::LogCapture capture;
            EXPECT_EQ(-2, StartCollectionProxyLoad(&m_Context, plain, 0, 0, 0, 0, 0, 0, false));
            EXPECT_TRUE(Has(capture.Take(), "Collection proxy already loaded: '/level.collectionc'"));
        }
        Send("/ex", "unload");
        Frame();
        Frame();
        EXPECT_EQ(SET_COLLECTION_RESULT_OK, CollectionProxySetCollection(excluded, 0));
        EXPECT_STREQ("/other.collectionc", CollectionProxyGetPath(excluded));
        EXPECT_EQ(qeHashString64("/other.collectionc"),
                  CollectionProxyFindPathHash((CollectionProxyWorld*)GetCollectionWorld(m_Parent, 0), qeHashString64("/ex"), 0));
    }

    // "collection_proxy.max_count" limits the proxies of one collection.
    TEST_F(CollectionProxyTest, MaxCountLimitsProxies)
    {
        m_Context.m_MaxCollectionProxyCount = 1;
        qeTest::LogCapture capture;
        void* resource = 0;
        EXPECT_NE(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/two.collectionc", &resource));
        EXPECT_TRUE(Has(capture.Take(), "Collection proxy could not be created since the buffer is full (1). Increase the "
                                        "'collection_proxy.max_count' value in [game.project]"));
        m_Context.m_MaxCollectionProxyCount = 2;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/two.collectionc", &resource));
        qeResource::Release(m_Factory, resource);
    }

    // A native load reports through its callback instead of messages.
    TEST_F(CollectionProxyTest, NativeCallbacks)
    {
        LoadParent("/main.collectionc");
        CollectionProxyComponent* proxy = Proxy("/go");
        std::vector<std::string> calls;
        CollectionProxyCallback callback = [](const char* path, int32_t result, void* user) {
            ((std::vector<std::string>*)user)->push_back(std::string(path) + " " + std::to_string(result));
        };
        EXPECT_EQ(0, StartCollectionProxyLoad(&m_Context, proxy, callback, &calls, 0, 0, 0, 0, true));
        for (int frame = 0; frame < 200 && calls.empty(); ++frame)
            Frame();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ("/level.collectionc 0", calls[0]);
        EXPECT_EQ(0, CollectionProxyUnload(&m_Context, proxy, callback, &calls, 0));
        Frame();
        ASSERT_EQ(2u, calls.size());
        EXPECT_EQ("/level.collectionc 0", calls[1]);
        EXPECT_TRUE(Replies().empty());
    }
}
