// The adapter registry: registration order, installation rules, names.
#include "test_graphics.h"

using namespace qeGraphics;
using namespace qeGraphicsTest;

namespace
{
    // The adapters are locals of each test and the registry keeps pointers to them, so it is
    // emptied on both sides of a test. Without the reset in TearDown, later code could walk a list
    // whose entries no longer exist.
    class AdapterRegistry : public ::testing::Test
    {
    protected:
        void SetUp() override { ResetAdapterRegistryForTesting(); }
        void TearDown() override { ResetAdapterRegistryForTesting(); }
    };
}

// The name resolves to Vulkan, for which nothing is registered, yet the call succeeds with OpenGL.
// A requested family is a preference, not a condition.
TEST_F(AdapterRegistry, AnyRequestedFamilyFallsBackToTheRegisteredOne)
{
    GraphicsAdapter opengl(ADAPTER_FAMILY_OPENGL);
    AddAdapter(&opengl, AlwaysSupported, FillRecordingTable, GetFakeContext, 2);

    EXPECT_EQ(ADAPTER_FAMILY_NONE, GetInstalledAdapterFamily());
    qeTest::LogCapture log;
    EXPECT_TRUE(InstallAdapter(GetAdapterFamilyFromName("Vulkan")));
    EXPECT_EQ(ADAPTER_FAMILY_OPENGL, GetInstalledAdapterFamily());
    EXPECT_TRUE(log.Contains("INFO:GRAPHICS: Installed graphics device 'ADAPTER_FAMILY_OPENGL'\n"));

    // Installed for good: another request changes nothing and logs nothing.
    EXPECT_TRUE(InstallAdapter(ADAPTER_FAMILY_METAL));
    // Metal was asked for and the call returned true, so true means that some adapter is
    // installed, not that the requested one is.
    EXPECT_EQ(ADAPTER_FAMILY_OPENGL, GetInstalledAdapterFamily());
    // The install message went into this same capture, so the zero size also relies on Contains
    // having consumed it above.
    EXPECT_EQ(0u, log.Take().size());
}

// The lower number is preferred: 1 beats 2.
TEST_F(AdapterRegistry, PriorityDecidesWhenNoFamilyIsAsked)
{
    GraphicsAdapter first(ADAPTER_FAMILY_OPENGL);
    GraphicsAdapter second(ADAPTER_FAMILY_VULKAN);
    AddAdapter(&first, AlwaysSupported, FillRecordingTable, GetFakeContext, 2);
    AddAdapter(&second, AlwaysSupported, FillRecordingTable, GetFakeContext, 1);
    EXPECT_TRUE(InstallAdapter());
    EXPECT_EQ(ADAPTER_FAMILY_VULKAN, GetInstalledAdapterFamily());
}

// With both at 2 the later registration wins, which fits a list that runs from the newest entry.
TEST_F(AdapterRegistry, EqualPrioritiesPickTheLastRegistered)
{
    GraphicsAdapter first(ADAPTER_FAMILY_OPENGL);
    GraphicsAdapter second(ADAPTER_FAMILY_VULKAN);
    AddAdapter(&first, AlwaysSupported, FillRecordingTable, GetFakeContext, 2);
    AddAdapter(&second, AlwaysSupported, FillRecordingTable, GetFakeContext, 2);
    EXPECT_TRUE(InstallAdapter());
    EXPECT_EQ(ADAPTER_FAMILY_VULKAN, GetInstalledAdapterFamily());
}

// Two rules are checked in turn: support filters first, then the requested family outranks
// priority.
TEST_F(AdapterRegistry, RequestedFamilyWinsOverPriorityButNotOverSupport)
{
    GraphicsAdapter opengl(ADAPTER_FAMILY_OPENGL);
    GraphicsAdapter vulkan(ADAPTER_FAMILY_VULKAN);
    GraphicsAdapter null_adapter(ADAPTER_FAMILY_NULL);
    AddAdapter(&opengl, AlwaysSupported, FillRecordingTable, GetFakeContext, 2);
    // Priority 0 would be the best of the three, so only the failed support check keeps this
    // adapter out.
    AddAdapter(&vulkan, NeverSupported, FillRecordingTable, GetFakeContext, 0);
    AddAdapter(&null_adapter, AlwaysSupported, FillRecordingTable, GetFakeContext, 5);
    // Vulkan is asked for but cannot run: priority picks among the others.
    EXPECT_TRUE(InstallAdapter(ADAPTER_FAMILY_VULKAN));
    // OpenGL at 2 beats the null adapter at 5 although the null adapter was registered last, so
    // priority counts before registration order.
    EXPECT_EQ(ADAPTER_FAMILY_OPENGL, GetInstalledAdapterFamily());

    // An installed adapter stays installed, so without this reset the next InstallAdapter would
    // keep OpenGL and ignore the request. The same adapter objects can be registered again
    // afterwards.
    ResetAdapterRegistryForTesting();
    AddAdapter(&opengl, AlwaysSupported, FillRecordingTable, GetFakeContext, 2);
    AddAdapter(&null_adapter, AlwaysSupported, FillRecordingTable, GetFakeContext, 5);
    EXPECT_TRUE(InstallAdapter(ADAPTER_FAMILY_NULL));
    // Here the request decides: null at 5 is chosen over OpenGL at 2.
    EXPECT_EQ(ADAPTER_FAMILY_NULL, GetInstalledAdapterFamily());
}

// A failed install returns false, leaves the installed family at NONE and logs an error.
TEST_F(AdapterRegistry, NoSupportedAdapterFails)
{
    GraphicsAdapter vulkan(ADAPTER_FAMILY_VULKAN);
    AddAdapter(&vulkan, NeverSupported, FillRecordingTable, GetFakeContext, 0);
    qeTest::LogCapture log;
    EXPECT_FALSE(InstallAdapter());
    EXPECT_EQ(ADAPTER_FAMILY_NONE, GetInstalledAdapterFamily());
    EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: Could not install a graphics adapter. No compatible adapter was found.\n"));
}

TEST_F(AdapterRegistry, ListRunsFromTheLastRegistered)
{
    GraphicsAdapter first(ADAPTER_FAMILY_OPENGL);
    GraphicsAdapter second(ADAPTER_FAMILY_NULL);
    // An empty registry has count 0, and even index 0 yields null.
    EXPECT_EQ(0u, GetNumAdapters());
    EXPECT_EQ(nullptr, GetAdapter(0));
    AddAdapter(&first, AlwaysSupported, FillRecordingTable, GetFakeContext, 2);
    AddAdapter(&second, AlwaysSupported, FillRecordingTable, GetFakeContext, 3);
    EXPECT_EQ(2u, GetNumAdapters());
    EXPECT_EQ(&second, GetAdapter(0));
    EXPECT_EQ(&first, GetAdapter(1));
    // An index equal to the count is one past the end and gives null.
    EXPECT_EQ(nullptr, GetAdapter(GetNumAdapters()));
    EXPECT_EQ(ADAPTER_FAMILY_NULL, GetAdapterFamily(GetAdapter(0)));
    EXPECT_EQ(ADAPTER_FAMILY_NONE, GetAdapterFamily(nullptr));
    // AddAdapter stores priority and callbacks in the caller's adapter object, so that object must
    // outlive its registration.
    EXPECT_EQ((int8_t)2, first.m_Priority);
    EXPECT_EQ((IsSupportedFn)AlwaysSupported, first.m_IsSupported);
}

TEST_F(AdapterRegistry, InstalledContextComesFromTheAdapter)
{
    GraphicsAdapter opengl(ADAPTER_FAMILY_OPENGL);
    AddAdapter(&opengl, AlwaysSupported, FillRecordingTable, GetFakeContext, 2);
    // ASSERT stops the test here, because the context lookup below is meaningful only with an
    // adapter installed.
    ASSERT_TRUE(InstallAdapter());
    Context context;
    FakeContextResult() = &context;
    EXPECT_EQ(&context, GetInstalledContext());
    // The fake's result is shared and context is a local, so the pointer is cleared before context
    // goes out of scope.
    FakeContextResult() = 0;
}

TEST(AdapterNames, FamiliesFromNamesAndBack)
{
    struct Case { const char* m_Name; AdapterFamily m_Family; };
    // Matching ignores case but needs the whole name: "opengl " with a trailing space, "GL", an
    // empty string and null all give NONE.
    const Case names[] = {
        {"null", ADAPTER_FAMILY_NULL},     {"opengl", ADAPTER_FAMILY_OPENGL}, {"OpenGL", ADAPTER_FAMILY_OPENGL},
        {"opengles", ADAPTER_FAMILY_OPENGLES}, {"vulkan", ADAPTER_FAMILY_VULKAN}, {"VULKAN", ADAPTER_FAMILY_VULKAN},
        {"vendor", ADAPTER_FAMILY_VENDOR}, {"webgpu", ADAPTER_FAMILY_WEBGPU}, {"dx12", ADAPTER_FAMILY_DIRECTX},
        {"DX12", ADAPTER_FAMILY_DIRECTX},  {"metal", ADAPTER_FAMILY_METAL},   {"GL", ADAPTER_FAMILY_NONE},
        {"", ADAPTER_FAMILY_NONE},         {"opengl ", ADAPTER_FAMILY_NONE},  {nullptr, ADAPTER_FAMILY_NONE},
    };
    for (const Case& test : names)
        EXPECT_EQ(test.m_Family, GetAdapterFamilyFromName(test.m_Name)) << (test.m_Name ? test.m_Name : "(null)");

    struct Text { AdapterFamily m_Family; const char* m_Text; };
    // NONE has its own text while 0 prints as unknown, so NONE is not the zero value, and a zeroed
    // family is not the same as NONE.
    const Text texts[] = {
        {ADAPTER_FAMILY_NONE, "ADAPTER_FAMILY_NONE"},         {ADAPTER_FAMILY_NULL, "ADAPTER_FAMILY_NULL"},
        {ADAPTER_FAMILY_OPENGL, "ADAPTER_FAMILY_OPENGL"},     {ADAPTER_FAMILY_OPENGLES, "ADAPTER_FAMILY_OPENGLES"},
        {ADAPTER_FAMILY_VULKAN, "ADAPTER_FAMILY_VULKAN"},     {ADAPTER_FAMILY_VENDOR, "ADAPTER_FAMILY_VENDOR"},
        {ADAPTER_FAMILY_WEBGPU, "ADAPTER_FAMILY_WEBGPU"},     {ADAPTER_FAMILY_DIRECTX, "ADAPTER_FAMILY_DIRECTX"},
        {ADAPTER_FAMILY_METAL, "ADAPTER_FAMILY_METAL"},       {(AdapterFamily)0, "<unknown qeGraphics::AdapterFamily>"},
        {(AdapterFamily)9, "<unknown qeGraphics::AdapterFamily>"},
    };
    for (const Text& test : texts)
        EXPECT_STREQ(test.m_Text, AdapterFamilyToString(test.m_Family));
}
