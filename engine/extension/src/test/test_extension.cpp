// The extension registry: list order, refused names, the eight passes and
// the marks that decide who takes part in which pass.
#include <gtest/gtest.h>

#include <qesdk/extension/extension.h>
#include <qesdk/ylib/ylib.h>

#include <string.h>

#include <string>
#include <vector>

namespace
{
    using namespace qeExtension;

    // Every callback appends "<extension>.<callback>" here.
    std::vector<std::string> g_Calls;
    // Application initialisers of these extensions fail.
    std::vector<std::string> g_FailAppInit;
    // Extensions named here return -1 from Init, which leaves them without the engine-level mark.
    std::vector<std::string> g_FailInit;
    // Extensions named here return -1 from Update, which is logged but leaves their marks alone.
    std::vector<std::string> g_FailUpdate;
    bool g_RegisterPreRender = false;
    // A value of 0 or more is passed to RegisterCallback as it is and takes precedence over
    // g_RegisterPreRender; -1 switches this off.
    int32_t g_RegisterCallbackKind = -1;
    bool g_RegisterCallbackResult = false;

    bool Contains(const std::vector<std::string>& list, const char* name)
    {
        for (const std::string& s : list)
            if (s == name)
                return true;
        return false;
    }

    // One set of callbacks per extension, told apart by their name.
    template <int N>
    struct Ext
    {
        // Defined below by specialisation for 0, 1 and 2 only; a further extension needs its own
        // definition.
        static const char* Name();
        static int32_t AppInit(AppInitParams*)
        {
            g_Calls.push_back(std::string(Name()) + ".app_init");
            // The cast may produce a number that is no enumerator, such as 2. This is well defined
            // because CallbackType has a fixed underlying type.
            if (g_RegisterCallbackKind >= 0)
                g_RegisterCallbackResult = RegisterCallback((CallbackType)g_RegisterCallbackKind, PreRender);
            else if (g_RegisterPreRender)
            {
                RegisterCallback(CALLBACK_PRE_RENDER, PreRender);
                RegisterCallback(CALLBACK_POST_RENDER, PostRender);
            }
            // The failure comes after the registration above. The value -7 differs from the usual
            // -1, so a test can tell that AppInitialize hands back the extension's own result.
            return Contains(g_FailAppInit, Name()) ? -7 : 0;
        }
        static int32_t AppFinal(AppInitParams*) { g_Calls.push_back(std::string(Name()) + ".app_final"); return 0; }
        static int32_t Init(InitParams*)
        {
            g_Calls.push_back(std::string(Name()) + ".init");
            return Contains(g_FailInit, Name()) ? -1 : 0;
        }
        static int32_t Final(InitParams*) { g_Calls.push_back(std::string(Name()) + ".final"); return 0; }
        static int32_t Update(InitParams*)
        {
            g_Calls.push_back(std::string(Name()) + ".update");
            return Contains(g_FailUpdate, Name()) ? -1 : 0;
        }
        static void OnEvent(InitParams*, const Event* event)
        {
            // The event number becomes part of the entry: EVENT_ID_ENGINE_INIT sent to "First" is
            // recorded as "First.event4".
            g_Calls.push_back(std::string(Name()) + ".event" + std::to_string(event->m_Event));
        }
        static void PreRender(InitParams*) { g_Calls.push_back(std::string(Name()) + ".pre_render"); }
        static void PostRender(InitParams*) { g_Calls.push_back(std::string(Name()) + ".post_render"); }

        // Static, one per N, because the registry links the storage itself and it must outlive its
        // place in the list.
        static DescriptorStorage s_Storage;
        static void Register()
        {
            // The size is that of the whole union, 128 bytes, which satisfies the check against
            // the smaller descriptor.
            AddExtensionDescriptor(&s_Storage.m_Descriptor, sizeof(s_Storage), Name(), AppInit, AppFinal, Init, Final,
                                   Update, OnEvent);
        }
    };
    template <int N> DescriptorStorage Ext<N>::s_Storage;
    template <> const char* Ext<0>::Name() { return "First"; }
    template <> const char* Ext<1>::Name() { return "Second"; }
    template <> const char* Ext<2>::Name() { return "Third"; }

    // An extension without lifecycle callbacks of its own.
    DescriptorStorage g_Bare;
    // Storage for registrations that are expected to be refused because of their name, so it never
    // enters the list.
    DescriptorStorage g_Duplicate;

    std::vector<std::string> ListNames()
    {
        std::vector<std::string> names;
        for (const ExtensionDescriptor* ed = GetFirstExtension(); ed; ed = GetNextExtension(ed))
            names.push_back(ed->m_Name);
        return names;
    }

    // Runs `body` and returns the error lines it printed.
    template <typename F>
    std::string CaptureErrors(F body)
    {
        qeYlib::SetDebugFlag(true);
        testing::internal::CaptureStderr();
        body();
        // This ends the capture and returns everything written to stderr, so tests search it for a
        // message, or compare it with an empty string when no line may appear.
        return testing::internal::GetCapturedStderr();
    }

    class ExtensionTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The list is process-wide and must be emptied first, otherwise the registrations
            // below would be refused as duplicates. Registering again also wipes the marks and
            // render callbacks left by the previous test.
            ClearExtensions();
            g_Calls.clear();
            g_FailAppInit.clear();
            g_FailInit.clear();
            g_FailUpdate.clear();
            g_RegisterPreRender = false;
            g_RegisterCallbackKind = -1;
            g_RegisterCallbackResult = false;
            // Each registration links at the head, so this order makes the walk go Third, Second,
            // First.
            Ext<0>::Register();
            Ext<1>::Register();
            Ext<2>::Register();
        }
        void TearDown() override
        {
            ClearExtensions();
        }

        // One engine life: every pass once, as the engine runs them.
        void RunEngineLife(bool app_init_ok = true)
        {
            AppInitParams app;
            int32_t result = AppInitialize(&app);
            // A failed application pass does not end the sequence: the later passes still run, so
            // tests can see that the marks alone keep extensions out.
            EXPECT_EQ(app_init_ok, result == 0);
            InitParams params;
            Initialize(&params);
            Update(&params);
            PreRender(&params);
            PostRender(&params);
            Event event = {EVENT_ID_ENGINE_INIT};
            DispatchEvent(&params, &event);
            Finalize(&params);
            AppFinalize(&app);
        }
    };
}

TEST_F(ExtensionTest, ListIsNewestFirstAndRefusesTakenNames)
{
    EXPECT_EQ((std::vector<std::string>{"Third", "Second", "First"}), ListNames());

    std::string errors = CaptureErrors([] {
        // The storage differs from that of the listed "Second", so only the name comparison can
        // refuse it.
        AddExtensionDescriptor(&g_Duplicate.m_Descriptor, sizeof(g_Duplicate), "Second", 0, 0, 0, 0, 0, 0);
    });
    EXPECT_NE(std::string::npos, errors.find("ERROR:EXTENSION: Extension Second is already registered!")) << errors;
    EXPECT_EQ((std::vector<std::string>{"Third", "Second", "First"}), ListNames());

    // The first "Second" keeps working.
    RunEngineLife();
    // The refused descriptor has no callbacks, so an update under this name proves that the
    // original is still the one in the list.
    EXPECT_TRUE(Contains(g_Calls, "Second.update"));
}

TEST_F(ExtensionTest, RegisteringTheSameDescriptorTwiceKeepsTheList)
{
    // A registration function run a second time must neither cut the list
    // nor link the descriptor to itself.
    std::string errors = CaptureErrors([] { Ext<1>::Register(); Ext<2>::Register(); });
    // Second sits in the middle and Third at the head. Linked again, Second would point to Third
    // while Third still points to Second: a loop that loses First. Third would point at itself.
    EXPECT_NE(std::string::npos, errors.find("Extension Third is already registered!")) << errors;
    EXPECT_EQ((std::vector<std::string>{"Third", "Second", "First"}), ListNames());
}

TEST_F(ExtensionTest, LongNamesAreCutTo15Characters)
{
    // The name has 20 characters; the first 15 are kept and the last of the 16 bytes holds the
    // terminator.
    AddExtensionDescriptor(&g_Bare.m_Descriptor, sizeof(g_Bare), "TwentyCharacterName!", 0, 0, 0, 0, 0, 0);
    EXPECT_STREQ("TwentyCharacter", GetFirstExtension()->m_Name);
    // The cut name is what later registrations are compared with.
    std::string errors = CaptureErrors([] {
        // This name differs from the first one only after the 15th character.
        AddExtensionDescriptor(&g_Duplicate.m_Descriptor, sizeof(g_Duplicate), "TwentyCharacterOther", 0, 0, 0, 0, 0, 0);
    });
    EXPECT_NE(std::string::npos, errors.find("Extension TwentyCharacter is already registered!")) << errors;
}

TEST_F(ExtensionTest, PassesWalkTheListInOrder)
{
    // The flag is read inside the application initialisers, so it has to be set before the engine
    // life starts.
    g_RegisterPreRender = true;
    RunEngineLife();
    // Eight passes over three extensions give 24 entries. The finalising passes also go from the
    // head, not in reverse order of starting.
    std::vector<std::string> expected = {
        "Third.app_init", "Second.app_init", "First.app_init",
        "Third.init", "Second.init", "First.init",
        "Third.update", "Second.update", "First.update",
        "Third.pre_render", "Second.pre_render", "First.pre_render",
        "Third.post_render", "Second.post_render", "First.post_render",
        "Third.event4", "Second.event4", "First.event4",
        "Third.final", "Second.final", "First.final",
        "Third.app_final", "Second.app_final", "First.app_final",
    };
    // Comparing the whole list catches surplus and missing calls as well as a wrong order.
    EXPECT_EQ(expected, g_Calls);
}

TEST_F(ExtensionTest, FailingAppInitializerStopsTheLaterOnes)
{
    // Second is the middle of the walk, so one extension has started before it and one is still
    // waiting when it fails.
    g_FailAppInit = {"Second"};
    AppInitParams app;
    std::string errors = CaptureErrors([&] { EXPECT_EQ(-7, AppInitialize(&app)); });
    EXPECT_NE(std::string::npos, errors.find("Failed to initialize (app-level) extension: Second")) << errors;
    EXPECT_EQ((std::vector<std::string>{"Third.app_init", "Second.app_init"}), g_Calls);

    // Only the one before it gets events and is finalised.
    g_Calls.clear();
    InitParams params;
    Event event = {EVENT_ID_ACTIVATE_APP};
    DispatchEvent(&params, &event);
    AppFinalize(&app);
    // Second ran its initialiser but got no mark, and First was never reached, so Third alone
    // appears in both passes.
    EXPECT_EQ((std::vector<std::string>{"Third.event0", "Third.app_final"}), g_Calls);

    // Outside an application initialiser there is no running extension.
    std::string outside = CaptureErrors([] { EXPECT_FALSE(RegisterCallback(CALLBACK_PRE_RENDER, 0)); });
    // This also checks the failure path of AppInitialize: had it left Second as the running
    // extension, the call would have been accepted.
    EXPECT_NE(std::string::npos, outside.find("Cannot call qeExtension::RegisterCallback outside of AppInitialize")) << outside;
}

TEST_F(ExtensionTest, FailingEngineInitializerStillGetsEvents)
{
    g_FailInit = {"Second"};
    g_FailUpdate = {"First"};
    // Two separate failures in one life: Second at engine level, First in its update. Neither
    // stops its pass.
    std::string errors = CaptureErrors([&] { RunEngineLife(); });
    EXPECT_NE(std::string::npos, errors.find("Failed to initialize extension: Second")) << errors;
    EXPECT_NE(std::string::npos, errors.find("Failed to update extension: First")) << errors;
    EXPECT_FALSE(Contains(g_Calls, "Second.update"));
    EXPECT_FALSE(Contains(g_Calls, "Second.final"));
    // The failure cost Second only its engine-level mark. The application mark is still there, so
    // it gets the event and its application finaliser.
    EXPECT_TRUE(Contains(g_Calls, "Second.event4"));
    EXPECT_TRUE(Contains(g_Calls, "Third.final"));
    EXPECT_TRUE(Contains(g_Calls, "Second.app_final"));
}

TEST_F(ExtensionTest, RegisterCallbackKinds)
{
    // Kind 2 is refused without a log line.
    g_RegisterCallbackKind = 2;
    AppInitParams app;
    std::string errors = CaptureErrors([&] { EXPECT_EQ(0, AppInitialize(&app)); });
    // All three extensions try to register and each overwrites this result, so it shows the last
    // one walked, First.
    EXPECT_FALSE(g_RegisterCallbackResult);
    EXPECT_EQ("", errors);
    AppFinalize(&app);

    // Kind 0 stores the running extension's pre-render callback.
    ClearExtensions();
    Ext<0>::Register();
    g_RegisterCallbackKind = CALLBACK_PRE_RENDER;
    EXPECT_EQ(0, AppInitialize(&app));
    EXPECT_TRUE(g_RegisterCallbackResult);
    EXPECT_NE(nullptr, GetFirstExtension()->m_PreRender);
    // Registration cleared both render pointers and kind 0 fills just one of them, so this one
    // must still be null.
    EXPECT_EQ(nullptr, GetFirstExtension()->m_PostRender);
    AppFinalize(&app);
}

static int32_t BareAppInit(AppInitParams*)
{
    // Bare needs this initialiser although it does nothing else: without a successful one it would
    // never get the mark that events require.
    g_Calls.push_back("Bare.app_init");
    return 0;
}

static void BareEvent(InitParams*, const Event*)
{
    g_Calls.push_back("Bare.event");
}

TEST_F(ExtensionTest, MarksDoNotOutliveAnEngine)
{
    // An extension without finalisers is still unmarked by the finalising
    // passes, so in the next engine it takes part only if it starts again.
    ClearExtensions();
    // The null after BareAppInit is the application finaliser, the case under test: AppFinalize
    // must clear the mark before it skips an extension that has none.
    AddExtensionDescriptor(&g_Bare.m_Descriptor, sizeof(g_Bare), "Bare", BareAppInit, 0, 0, 0, 0, BareEvent);
    Ext<0>::Register();   // registered last, so walked first
    RunEngineLife();
    // This shows that Bare did carry the mark in the first life, without which the checks for the
    // second would prove nothing.
    EXPECT_TRUE(Contains(g_Calls, "Bare.event"));

    // Next engine: "First" (head) fails, so "Bare" is not started again and
    // gets no events.
    g_Calls.clear();
    g_FailAppInit = {"First"};
    // The errors are captured but not examined, which keeps the expected failure line out of the
    // test output. The argument false makes RunEngineLife expect a nonzero result.
    CaptureErrors([&] { RunEngineLife(false); });
    EXPECT_FALSE(Contains(g_Calls, "Bare.app_init"));
    // A mark left over from the first life would let this event through even though Bare was not
    // started again.
    EXPECT_FALSE(Contains(g_Calls, "Bare.event"));
    EXPECT_FALSE(Contains(g_Calls, "First.event4"));
}
