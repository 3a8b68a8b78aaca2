// OpenGL initialisation against described drivers: what the back end
// derives from the version, the extension list and the compressed-format
// list; refusals of drivers it cannot use; the adapter's device table; the
// GL name table; device buffers and their failure paths.
#include "test_opengl_fake_gl.h"

#include <qesdk/graphics/graphics.h>
#include <qetest/display.h>

using namespace qeGraphics;
using namespace qeOpenGLTest;

namespace
{
    using OpenGLInitTest = FakeGLTest;

    bool Supports(HContext context, TextureFormat format)
    {
        return qeGraphics::IsTextureFormatSupported(context, format);
    }

    // Runs on the driver description the fixture starts with, so the literal numbers below are
    // what that fake reports or what the back end derives from it. Change the fake's defaults and
    // this test has to change with them.
    TEST_F(OpenGLInitTest, DesktopDriverGivesItsFeaturesFormatsAndLimits)
    {
        ASSERT_NE(NewFakeContext(), nullptr);
        // The context is also reachable without a handle, through the global accessor. It must be
        // the same object, because the back end keeps a single current context.
        EXPECT_EQ(OpenGLGetContext(), m_Context);

        uint16_t major = 0, minor = 0;
        qeGraphics::GetApiVersion(m_Context, &major, &minor);
        EXPECT_EQ(major, 4);
        EXPECT_EQ(minor, 5);

        const ContextFeature supported[] = {
            CONTEXT_FEATURE_MULTI_TARGET_RENDERING, CONTEXT_FEATURE_TEXTURE_ARRAY, CONTEXT_FEATURE_COMPUTE_SHADER,
            CONTEXT_FEATURE_STORAGE_BUFFER, CONTEXT_FEATURE_INSTANCING, CONTEXT_FEATURE_3D_TEXTURES,
            CONTEXT_FEATURE_BLEND_EQUATION_MIN_MAX, CONTEXT_FEATURE_BC_ARRAY_TEXTURES,
        };
        for (ContextFeature feature : supported)
            EXPECT_TRUE(qeGraphics::IsContextFeatureSupported(m_Context, feature)) << feature;
        EXPECT_FALSE(qeGraphics::IsContextFeatureSupported(m_Context, CONTEXT_FEATURE_ASTC_ARRAY_TEXTURES));

        // ES3 compatibility brings ETC2 (and with it ETC1); s3tc, rgtc, bptc the BC formats.
        const TextureFormat formats[] = {
            TEXTURE_FORMAT_RGBA, TEXTURE_FORMAT_RGB_ETC1, TEXTURE_FORMAT_RGBA_ETC2, TEXTURE_FORMAT_RGB_BC1, TEXTURE_FORMAT_RGBA_BC3,
            TEXTURE_FORMAT_R_BC4, TEXTURE_FORMAT_RG_BC5, TEXTURE_FORMAT_RGBA_BC7, TEXTURE_FORMAT_RGBA16F, TEXTURE_FORMAT_RG32F,
        };
        for (TextureFormat format : formats)
            EXPECT_TRUE(Supports(m_Context, format)) << TextureFormatToString(format);
        EXPECT_FALSE(Supports(m_Context, TEXTURE_FORMAT_RGBA_ASTC_4X4));
        EXPECT_FALSE(Supports(m_Context, TEXTURE_FORMAT_RGB_PVRTC_4BPPV1));
        EXPECT_FALSE(Supports(m_Context, TEXTURE_FORMAT_DEPTH));

        DeviceLimits limits;
        qeGraphics::GetDeviceLimits(m_Context, &limits);
        EXPECT_EQ(limits.m_MaxTextureSize2D, 16384u);
        EXPECT_EQ(limits.m_MaxTextureSize3D, 2048u);
        EXPECT_EQ(limits.m_MaxFramebufferWidth, 16384u);
        EXPECT_EQ(limits.m_MaxColorAttachments, 8u);
        EXPECT_EQ(limits.m_MaxComputeWorkGroupSizeZ, 64u);
        EXPECT_EQ(limits.m_MaxUniformBufferRange, 65536);
        EXPECT_EQ(limits.m_MaxStorageBufferRange, 134217728u);
        EXPECT_EQ(limits.m_MaxStorageBuffersPerStage, 16u);
        EXPECT_EQ(limits.m_MaxVertexBuffers, 32u);

        // The limit is raised to a floor, not copied. A larger answer passes through unchanged, as
        // the 1 << 20 case in the table test below shows.
        EXPECT_EQ(qeGraphics::GetMaxElementsVertices(m_Context), 65536u) << "a driver limit below 65536 yields 65536";
        EXPECT_TRUE(qeGraphics::IsIndexBufferFormatSupported(m_Context, INDEXBUFFER_FORMAT_16));
        EXPECT_TRUE(qeGraphics::IsIndexBufferFormatSupported(m_Context, INDEXBUFFER_FORMAT_32));
        // Casting 40 makes a value that matches neither enumerator, so the query has to answer
        // false for numbers outside the enum as well.
        EXPECT_FALSE(qeGraphics::IsIndexBufferFormatSupported(m_Context, (IndexBufferFormat) 40));
        EXPECT_EQ(qeGraphics::GetMaxTextureSize(m_Context), 16384u);
        EXPECT_TRUE(GL()->m_AnisotropySupport);
        EXPECT_EQ(GL()->m_MaxAnisotropy, 16.0f);
        EXPECT_EQ(GL()->m_DepthBufferBits, 24u);
        EXPECT_FALSE(GL()->m_AsyncProcessingSupport);

        // Extensions: the list, whole names only, case-sensitive.
        EXPECT_EQ(qeGraphics::GetNumSupportedExtensions(m_Context), 6u);
        EXPECT_STREQ(qeGraphics::GetSupportedExtension(m_Context, 1), "GL_EXT_texture_compression_s3tc");
        // Six extensions have indices 0 to 5. Index 6 is the first one past the end and must give
        // null, not a stale or neighbouring string.
        EXPECT_EQ(qeGraphics::GetSupportedExtension(m_Context, 6), nullptr);
        EXPECT_TRUE(qeGraphics::IsExtensionSupported(m_Context, "GL_ARB_compute_shader"));
        EXPECT_FALSE(qeGraphics::IsExtensionSupported(m_Context, "GL_ARB_compute"));
        EXPECT_FALSE(qeGraphics::IsExtensionSupported(m_Context, "gl_arb_compute_shader"));
        // Two names joined by a space are still not a name, so the lookup has to compare entry by
        // entry. A substring search over the joined extension string could accept this one.
        EXPECT_FALSE(qeGraphics::IsExtensionSupported(m_Context, "GL_ARB_ES3_compatibility GL_EXT_texture_compression_s3tc"));
        EXPECT_FALSE(qeGraphics::IsExtensionSupported(m_Context, ""));

        // The default pipeline state is what GL is assumed to have.
        PipelineState defaults;
        // The comparisons below use memcmp over the whole struct. Zeroing first gives bits that
        // GetDefaultPipelineState may leave alone, such as padding, a known value, so they cannot
        // cause a false mismatch.
        memset(&defaults, 0, sizeof(defaults));
        GetDefaultPipelineState(&defaults);
        PipelineState state = qeGraphics::GetPipelineState(m_Context);
        EXPECT_EQ(memcmp(&state, &defaults, sizeof(state)), 0);
        EXPECT_EQ(memcmp(&GL()->m_PipelineStateApplied, &defaults, sizeof(state)), 0);
        // A core profile cannot draw without a bound vertex array object, so the context makes one
        // for itself at creation. A second one here would mean that the setup ran twice.
        EXPECT_EQ(m_Driver.Count("glGenVertexArrays"), 1);
        // The driver records calls as text with enums printed in decimal, hence the to_string
        // around the GL constant.
        EXPECT_EQ(m_Driver.Count("glEnable(" + std::to_string(GL_TEXTURE_CUBE_MAP_SEAMLESS) + ")"), 1);
    }

    // One driver description and what the context must derive from it.
    struct DriverCase
    {
        // Becomes the SCOPED_TRACE text, so a failing expectation inside a shared lambda still
        // says which driver it was about.
        const char* m_Name;
        // Runs between SetUp and context creation and edits the default description, so a case
        // states just its differences from that default.
        void (*m_Describe)(FakeDriver& driver);
        // A plain function pointer accepts only lambdas without captures. That is why the checks
        // reach the fixture's state through g_GL and Driver() and not through members.
        void (*m_Check)(OpenGLContext* context);
    };

    TEST_F(OpenGLInitTest, DerivedFeaturesFollowTheVersionAndTheLists)
    {
        const DriverCase cases[] = {
            { "4.2 with the compute entry points: neither compute nor storage buffers",
              [](FakeDriver& d) { d.m_Minor = 2; d.m_Major = 4; },
              [](OpenGLContext* c) {
                  // This case changes the version alone, so GL_ARB_compute_shader is still listed,
                  // yet compute stays off. Compute shaders and storage buffers became core in 4.3,
                  // and 4.2 falls just short of that.
                  EXPECT_FALSE(c->m_ComputeSupport);
                  EXPECT_FALSE(c->m_StorageBufferSupport);
                  // Limits that belong to an absent feature stay 0, so code that reads them
                  // without testing the feature first sees no capacity.
                  EXPECT_EQ(c->m_BaseContext.m_DeviceLimits.m_MaxStorageBufferRange, 0u);
                  EXPECT_EQ(c->m_BaseContext.m_DeviceLimits.m_MaxComputeWorkGroupSizeX, 0u);
              } },
            { "3.3 without the compute extension: the stubs Mesa answers with are not used",
              [](FakeDriver& d) { d.m_Major = 3; d.m_Minor = 3; d.m_Extensions.clear(); },
              [](OpenGLContext* c) {
                  EXPECT_FALSE(c->m_ComputeSupport);
                  // A GL loader may return a non-null address for a function the context does not
                  // support. The pointer therefore has to be cleared by version and extension, or
                  // a null test on it would mean nothing.
                  EXPECT_EQ(g_GL.m_DispatchCompute, nullptr);
                  EXPECT_EQ(g_GL.m_MemoryBarrier, nullptr);
                  EXPECT_EQ(g_GL.m_DiscardFramebuffer, nullptr) << "invalidation is a 4.3 function";
                  // Framebuffer blits have been core since 3.0, so this pointer survives the empty
                  // extension list while the ones above do not.
                  EXPECT_NE(g_GL.m_BlitFramebuffer, nullptr);
              } },
            { "no extensions at all: formats only from the version and the compressed list",
              [](FakeDriver& d) { d.m_Extensions.clear(); },
              [](OpenGLContext* c) {
                  EXPECT_EQ(c->m_Extensions.Size(), 0u);
                  EXPECT_FALSE(c->m_ETC2Support);
                  EXPECT_FALSE(c->m_AnisotropySupport);
                  // 0x3F sets bits 0 to 5, and the loop adds one bit for each float format from
                  // RGB16F to RG32F. The whole mask is then compared for equality, so one
                  // unexpected compressed format fails the case as surely as a missing one.
                  uint64_t expected = 0x3F;   // the six plain formats
                  for (uint32_t f = TEXTURE_FORMAT_RGB16F; f <= TEXTURE_FORMAT_RG32F; ++f)
                      expected |= 1ULL << f;
                  EXPECT_EQ(c->m_BaseContext.m_TextureFormatSupport, expected);
                  EXPECT_TRUE(c->m_ComputeSupport) << "4.5 has compute without the extension";
              } },
            { "ETC2 from the compressed list alone: ETC1 yes, RGBA ETC2 only when listed",
              [](FakeDriver& d) { d.m_Extensions.clear(); d.m_CompressedFormats = { GL_COMPRESSED_RGB8_ETC2, GL_COMPRESSED_R11_EAC }; },
              [](OpenGLContext* c) {
                  // Either source is enough for the flag: the extension list is empty here, and
                  // the compressed list alone turns it on.
                  EXPECT_TRUE(c->m_ETC2Support);
                  uint64_t mask = c->m_BaseContext.m_TextureFormatSupport;
                  // An ETC2 decoder reads ETC1 data unchanged, so the RGB8_ETC2 entry also yields
                  // ETC1. R11_EAC yields the one-channel format, while the RGBA and two-channel
                  // formats have entries of their own, which this list lacks.
                  EXPECT_TRUE(mask & (1ULL << TEXTURE_FORMAT_RGB_ETC1));
                  EXPECT_TRUE(mask & (1ULL << TEXTURE_FORMAT_R_ETC2));
                  EXPECT_FALSE(mask & (1ULL << TEXTURE_FORMAT_RGBA_ETC2));
                  EXPECT_FALSE(mask & (1ULL << TEXTURE_FORMAT_RG_ETC2));
              } },
            { "ASTC from the compressed list: all fourteen block sizes and array textures",
              [](FakeDriver& d) { d.m_CompressedFormats = { GL_COMPRESSED_RGBA_ASTC_4x4_KHR }; },
              [](OpenGLContext* c) {
                  EXPECT_TRUE(c->m_ASTCSupport);
                  uint64_t mask = c->m_BaseContext.m_TextureFormatSupport;
                  EXPECT_TRUE(mask & (1ULL << TEXTURE_FORMAT_RGBA_ASTC_4X4));
                  // The list names just the 4x4 block, and that one entry has to switch on the
                  // other thirteen sizes too. The loop relies on the enumerators from 5X4 to 12X12
                  // being consecutive.
                  for (uint32_t f = TEXTURE_FORMAT_RGBA_ASTC_5X4; f <= TEXTURE_FORMAT_RGBA_ASTC_12X12; ++f)
                      EXPECT_TRUE(mask & (1ULL << f)) << f;
                  EXPECT_TRUE(c->m_BaseContext.m_ContextFeatures & (1u << CONTEXT_FEATURE_ASTC_ARRAY_TEXTURES));
              } },
            { "PVRTC extension and a qualified entry point found under its extension suffix",
              [](FakeDriver& d) { d.m_Major = 3; d.m_Minor = 3; d.m_Extensions = { "GL_IMG_texture_compression_pvrtc", "GL_EXT_discard_framebuffer" }; },
              [](OpenGLContext* c) {
                  for (uint32_t f = TEXTURE_FORMAT_RGB_PVRTC_2BPPV1; f <= TEXTURE_FORMAT_RGBA_PVRTC_4BPPV1; ++f)
                      EXPECT_TRUE(c->m_BaseContext.m_TextureFormatSupport & (1ULL << f)) << f;
                  EXPECT_NE(g_GL.m_DiscardFramebuffer, nullptr);
                  bool asked = false;
                  // The comparison binds tighter than |=, so asked becomes true once any recorded
                  // lookup has the suffixed name. This shows how the pointer was found, which the
                  // null test above cannot.
                  for (const std::string& name : Driver().m_Lookups)
                      asked |= name == "glDiscardFramebufferEXT";
                  EXPECT_TRUE(asked);
              } },
            { "a core profile without GL_DEPTH_BITS: 24 bits assumed",
              [](FakeDriver& d) { d.m_InvalidEnums.insert(GL_DEPTH_BITS); },
              [](OpenGLContext* c) { EXPECT_EQ(c->m_DepthBufferBits, 24u); } },
            { "16 depth bits and a large element limit",
              [](FakeDriver& d) { d.m_Integers[GL_DEPTH_BITS] = { 16 }; d.m_Integers[GL_MAX_ELEMENTS_VERTICES] = { 1 << 20 }; },
              [](OpenGLContext* c) { EXPECT_EQ(c->m_DepthBufferBits, 16u); EXPECT_EQ(c->m_MaxElementVertices, 1u << 20); } },
            { "no texture size answer: 1024",
              [](FakeDriver& d) { d.m_Integers.erase(GL_MAX_TEXTURE_SIZE); },
              [](OpenGLContext* c) { EXPECT_EQ(c->m_MaxTextureSize, 1024u); } },
        };
        for (const DriverCase& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            // The fixture's SetUp has already run once when the test body starts, so each case
            // tears down and sets up again. That also undoes the previous edits: the case with 16
            // depth bits would read 24 if the invalid GL_DEPTH_BITS of the case before it were
            // still in force.
            TearDown();
            SetUp();
            c.m_Describe(m_Driver);
            ASSERT_NE(NewFakeContext(true), nullptr);
            c.m_Check(GL());
        }
    }

    // The three scopes share one m_Driver, so settings carry over from one to the next. A refused
    // creation must leave no context behind, or the following scope could not create its own.
    TEST_F(OpenGLInitTest, UnusableDriversAreRefused)
    {
        {
            qeTest::LogCapture log;
            m_Driver.m_Major = 2;
            m_Driver.m_Minor = 1;
            EXPECT_EQ(NewFakeContext(), nullptr);
            EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: OpenGL 2.1 is not supported: the graphics device needs OpenGL 3.3 or later.\n"));
            EXPECT_EQ(g_OpenGLContext, nullptr);
        }
        {
            // Missing under its plain name and both suffixes.
            qeTest::LogCapture log;
            // Only the major number is raised. The minor is still 1 from the scope above, so this
            // driver is 4.1, which passes the version check and gets as far as the entry points.
            m_Driver.m_Major = 4;
            // With this off, no suffixed spelling stands in for the missing name. The last scope
            // turns it on again to get the opposite result.
            m_Driver.m_AnswerEveryName = false;
            m_Driver.m_Missing = { "glGenVertexArrays" };
            EXPECT_EQ(NewFakeContext(), nullptr);
            // The message gives the plain name, although the search goes on to suffixed spellings
            // before giving up.
            EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: Could not find gl function 'glGenVertexArrays'.\n"));
            EXPECT_EQ(OpenGLGetContext(), nullptr);
        }
        {
            // Found under a suffix: fine.
            m_Driver.m_Lookups.clear();
            m_Driver.m_Missing = { "glVertexAttribDivisor" };
            m_Driver.m_AnswerEveryName = true;
            ASSERT_NE(NewFakeContext(), nullptr);
            // Creation succeeding is not proof enough, so the lookup record is searched for the
            // ARB spelling. It was cleared at the top of this scope and cannot hold entries from
            // the refused attempts.
            EXPECT_NE(std::find(m_Driver.m_Lookups.begin(), m_Driver.m_Lookups.end(), "glVertexAttribDivisorARB"), m_Driver.m_Lookups.end());
        }
        // One context at a time.
        ContextParams params;
        // The context from the last scope is still alive, so a second creation must return null
        // and not replace it.
        EXPECT_EQ(OpenGLNewContextForTesting(params), nullptr);
    }

    // The extension-qualified entry points come from the driver of the
    // context being made, never from an earlier context of the process,
    // whose addresses may have gone with its display (a reboot).
    TEST_F(OpenGLInitTest, EachContextLooksTheQualifiedEntryPointsUpAgain)
    {
        // The first context has to find both pointers. Otherwise the nulls expected later could
        // simply mean that nothing had ever filled them.
        ASSERT_NE(NewFakeContext(), nullptr);
        ASSERT_NE(g_GL.m_ReadBuffer, nullptr);
        ASSERT_NE(g_GL.m_BlitFramebuffer, nullptr);
        // Deleted by hand because the next context cannot be made while this one lives. The handle
        // is then zeroed so that nothing uses it after the deletion.
        qeGraphics::OpenGLDeleteContext(m_Context);
        m_Context = 0;

        // The next context's driver lacks them: the table says so.
        m_Driver.m_AnswerEveryName = false;
        // Both functions are optional: creation still succeeds without them and leaves the
        // pointers null, whereas a missing glGenVertexArrays refuses the driver.
        m_Driver.m_Missing = { "glReadBuffer", "glBlitFramebuffer", "glBlitFramebufferARB", "glBlitFramebufferEXT" };
        m_Driver.m_Lookups.clear();
        ASSERT_NE(NewFakeContext(), nullptr);
        EXPECT_EQ(g_GL.m_ReadBuffer, nullptr);
        EXPECT_EQ(g_GL.m_BlitFramebuffer, nullptr);
        // Separates a fresh lookup that failed from a pointer that was merely reset, since the
        // record was emptied before the second creation.
        EXPECT_NE(std::find(m_Driver.m_Lookups.begin(), m_Driver.m_Lookups.end(), "glReadBuffer"), m_Driver.m_Lookups.end());
    }

    TEST_F(OpenGLInitTest, DeviceInfoIsLoggedWhenAskedFor)
    {
        qeTest::LogCapture log;
        ContextParams params;
        // The information is written while the context is created. The capture must therefore
        // exist beforehand, and the flag has to go in through the parameters.
        params.m_PrintDeviceInfo = 1;
        m_Context = OpenGLNewContextForTesting(params);
        ASSERT_NE(m_Context, nullptr);
        const char* expected[] = {
            "INFO:GRAPHICS: Device: OpenGL\n", "INFO:GRAPHICS: Renderer: fake renderer\n", "INFO:GRAPHICS: Version: 4.5 fake\n",
            "INFO:GRAPHICS: Vendor: fake vendor\n", "INFO:GRAPHICS: Extensions:\n", "INFO:GRAPHICS:   GL_ARB_compute_shader\n",
            "INFO:GRAPHICS: Context features:\n", "INFO:GRAPHICS:   CONTEXT_FEATURE_COMPUTE_SHADER\n",
        };
        for (const char* line : expected)
            EXPECT_TRUE(log.Contains(line)) << line;
    }

    TEST_F(OpenGLInitTest, ReleaseWindowResourcesNeedsAnOpenWindow)
    {
        ASSERT_NE(NewFakeContext(), nullptr);
        // No window: nothing is released.
        OpenGLReleaseWindowResources(m_Context);
        EXPECT_EQ(qeGraphics::GetNumSupportedExtensions(m_Context), 6u);
        EXPECT_EQ(qeGraphics::GetWidth(m_Context), 64u);
        // ResizeWindow on a closed window leaves the size as it was.
        qeGraphics::ResizeWindow(m_Context, 10, 10);
        EXPECT_EQ(qeGraphics::GetWidth(m_Context), 64u);
        EXPECT_EQ(qeGraphics::GetHeight(m_Context), 32u);
    }

    // ------------------------------------------------------------------
    // The adapter

    int32_t NeverRunning(void*) { return 0; }
    void CountStep(void* user_data) { ++*(int*) user_data; }
    // Reads the counter that CountStep raises, so the loop ends through its own work: it runs at
    // 0, 1 and 2 and stops at 3.
    int32_t RunThreeTimes(void* user_data) { return *(int*) user_data < 3; }

    TEST_F(OpenGLInitTest, TheDeviceTableIsCompleteAndTheAdapterRegistered)
    {
        DeviceTable table;
        memset(&table, 0, sizeof(table));
        table = FillOpenGLDeviceTable(table);
        void* slots[DEVICE_TABLE_SLOT_COUNT];
        // Views the table as an array of pointers so that a forgotten entry can be reported by
        // number. This holds as long as the table is nothing but DEVICE_TABLE_SLOT_COUNT pointers,
        // and the zeroing above makes an unfilled slot read as null.
        memcpy(slots, &table, sizeof(slots));
        for (uint32_t i = 0; i < DEVICE_TABLE_SLOT_COUNT; ++i)
        {
            if (i == 94)
            {
                EXPECT_EQ(slots[i], nullptr) << "the window's swap interval is set by the public interface";
            }
            else
            {
                EXPECT_NE(slots[i], nullptr) << "slot " << i;
            }
        }

        EXPECT_EQ(qeGraphics::GetInstalledAdapterFamily(), ADAPTER_FAMILY_OPENGL);
        ASSERT_EQ(qeGraphics::GetNumAdapters(), 1u);
        EXPECT_EQ(qeGraphics::GetAdapterFamily(qeGraphics::GetAdapter(0)), ADAPTER_FAMILY_OPENGL);
        EXPECT_EQ(qeGraphics::GetAdapter(0)->m_Priority, 2);

        int steps = 0;
        // The running test comes before the first step, so a callback that answers 0 at once gives
        // no step at all.
        qeGraphics::RunApplicationLoop(&steps, CountStep, NeverRunning);
        EXPECT_EQ(steps, 0);
        qeGraphics::RunApplicationLoop(&steps, CountStep, RunThreeTimes);
        EXPECT_EQ(steps, 3);
        EXPECT_EQ(OpenGLReservedQuery(0), 0u);
        EXPECT_EQ(OpenGLGetDisplayDpi(0), 0u);
    }

    // Uses no fixture, so it empties the process-wide adapter registry itself, both before
    // registering and at the end, to leave nothing for other tests.
    TEST(OpenGLAdapterTest, AnyRequestedFamilyFallsBackToOpenGL)
    {
        ResetAdapterRegistryForTesting();
        RegisterOpenGLAdapter();
        qeTest::LogCapture log;
        // No adapter of the requested family is registered here. Installation still succeeds with
        // the one that is, and the log names the family that was really installed.
        EXPECT_TRUE(InstallAdapter(GetAdapterFamilyFromName("Vulkan")));
        EXPECT_EQ(GetInstalledAdapterFamily(), ADAPTER_FAMILY_OPENGL);
        EXPECT_TRUE(log.Contains("INFO:GRAPHICS: Installed graphics device 'ADAPTER_FAMILY_OPENGL'\n"));
        EXPECT_EQ(GetDeviceTable().m_Clear, &OpenGLClear);
        ResetAdapterRegistryForTesting();
    }

    // ------------------------------------------------------------------
    // GL name table

    TEST_F(OpenGLInitTest, GLNamesAreReusedAndForgotten)
    {
        ASSERT_NE(NewFakeContext(), nullptr);
        // Callers keep an index and look the GL name up when they need it. The name behind an
        // index can then be replaced or forgotten without touching whoever holds the index.
        uint32_t first = OpenGLRegisterGLName(GL(), 100);
        uint32_t second = OpenGLRegisterGLName(GL(), 200);
        EXPECT_EQ(second, first + 1);
        EXPECT_EQ(OpenGLGetGLName(GL(), second), 200u);
        OpenGLReleaseGLName(GL(), first);
        EXPECT_EQ(OpenGLGetGLName(GL(), first), 0u);
        EXPECT_EQ(OpenGLRegisterGLName(GL(), 300), first) << "the freed index is handed out again";
        *OpenGLGetGLNameRef(GL(), first) = 301;
        EXPECT_EQ(OpenGLGetGLName(GL(), first), 301u);

        // More than the initial capacity.
        for (uint32_t i = 0; i < 2000; ++i)
            OpenGLRegisterGLName(GL(), 1000 + i);
        EXPECT_GE(GL()->m_GLNames.Size(), 2000u);

        // Models the loss of the GL context: its objects are already gone, so every index checked
        // below must read 0, the context's own vertex array included.
        qeGraphics::InvalidateGraphicsHandles(m_Context);
        EXPECT_EQ(OpenGLGetGLName(GL(), second), 0u);
        EXPECT_EQ(OpenGLGetGLName(GL(), GL()->m_DefaultVertexArray), 0u);
        EXPECT_TRUE(m_Driver.Count("glDelete") == 0) << "forgetting deletes no GL object";
    }
}
