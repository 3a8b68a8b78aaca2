// The public interface over a recording device table: each function reaches
// the slot the table's contract gives it, and the checking wrappers refuse bad
// arguments with a GRAPHICS error and call nothing.
#include "test_graphics.h"

#include <functional>

#include <qesdk/ylib/vmath.h>

using namespace qeGraphics;
using namespace qeGraphicsTest;

namespace
{
    // Adds nothing to GraphicsTest; a fixture type of its own groups these tests under one name.
    class GraphicsFront : public GraphicsTest {};

    // One row of the slot test: a label for the failure trace, the expected slot and the call to
    // make.
    struct SlotCase
    {
        const char*                   m_Name;
        uint32_t                      m_Slot;   // the contract's number, not read from the struct
        // The fixture is passed in, but the rows work through their captures and leave the
        // parameter unnamed.
        std::function<void(GraphicsFront*)> m_Call;
    };
}

// Calls through the front land in the slot numbered by the contract. The
// numbers are written out here, so a reordered DeviceTable fails the test.
TEST_F(GraphicsFront, EveryPublicFunctionReachesItsSlot)
{
    // A local copy of the handle, because a lambda can capture a local by value but not a member
    // of the fixture.
    HContext c = m_Context;
    HTexture tex = AddTexture();
    HRenderTarget rt = AddRenderTarget(TEXTURE_TYPE_2D);
    // Storage buffer calls must get past the front's own checks to reach their slots, so the
    // feature is switched on and the range set to 1 MiB, far above the 16 bytes requested below.
    m_Context->m_ContextFeatures = 1u << CONTEXT_FEATURE_STORAGE_BUFFER;
    m_Context->m_DeviceLimits.m_MaxStorageBufferRange = 1 << 20;
    // Made-up addresses that are not null. The front hands them on and the recording table does
    // not look behind them, so they must never reach code that reads a buffer or a program. The
    // texture and the render target come from the fixture instead, since the front keeps records
    // for those.
    HVertexBuffer vb = (HVertexBuffer)(uintptr_t)0x10;
    HIndexBuffer ib = (HIndexBuffer)(uintptr_t)0x20;
    HUniformBuffer ub = (HUniformBuffer)(uintptr_t)0x30;
    HStorageBuffer sb = (HStorageBuffer)(uintptr_t)0x40;
    HProgram prog = (HProgram)(uintptr_t)0x50;
    HVertexDeclaration vd = (HVertexDeclaration)(uintptr_t)0x60;
    HVertexStreamDeclaration sd = (HVertexStreamDeclaration)(uintptr_t)0x70;
    qeVMath::Vector4 v4;
    qeVMath::Matrix4 m4;
    // Places for the output arguments. The rows capture them by reference, which holds because the
    // rows run inside this same function.
    char error[8];
    int32_t i0, i1, i2, i3;
    uint64_t hash;
    Type type;
    uint32_t u0, u1;
    void* native;
    RenderTargetOptions options = {0, CUBEMAP_FACE_POSITIVE_X};
    RenderTargetCreationParams target_params;   // what the front lets through: a 4 x 4 colour buffer
    // Both sides are set because a target without a size would be stopped in the front and never
    // reach slot 61.
    target_params.m_ColorBufferParams[0].m_Width = target_params.m_ColorBufferParams[0].m_Height = 4;

    // The rows run from top to bottom against the same context. DeleteContext and Finalize come
    // early, yet later rows go on using c; this works because the table records calls instead of
    // destroying anything. The rows follow the slot order except for 66 and 62, which stand at the
    // end.
    const SlotCase cases[] = {
        {"NewContext", 0, [](GraphicsFront*) { NewContext(ContextParams()); }},
        {"DeleteContext", 1, [c](GraphicsFront*) { DeleteContext(c); }},
        {"Finalize", 2, [](GraphicsFront*) { Finalize(); }},
        {"ReleaseWindowResources", 3, [c](GraphicsFront*) { ReleaseWindowResources(c); }},
        {"GetWindow", 4, [c](GraphicsFront*) { GetWindow(c); }},
        {"GetDisplayDpi", 5, [c](GraphicsFront*) { GetDisplayDpi(c); }},
        {"ResizeWindow", 6, [c](GraphicsFront*) { ResizeWindow(c, 1, 2); }},
        {"SetWindowSize", 7, [c](GraphicsFront*) { SetWindowSize(c, 1, 2); }},
        {"BeginFrame", 8, [c](GraphicsFront*) { BeginFrame(c); }},
        {"Flip", 9, [c](GraphicsFront*) { Flip(c); }},
        {"Clear", 10, [c](GraphicsFront*) { Clear(c, BUFFER_TYPE_COLOR0_BIT, 255, 0, 0, 255, 1.0f, 0); }},
        {"NewVertexBuffer", 11, [c](GraphicsFront*) { NewVertexBuffer(c, 4, 0, BUFFER_USAGE_STATIC_DRAW); }},
        {"DeleteVertexBuffer", 12, [vb](GraphicsFront*) { DeleteVertexBuffer(vb); }},
        {"SetVertexBufferData", 13, [vb](GraphicsFront*) { SetVertexBufferData(vb, 4, 0, BUFFER_USAGE_STATIC_DRAW); }},
        {"SetVertexBufferSubData", 14, [vb](GraphicsFront*) { SetVertexBufferSubData(vb, 0, 4, 0); }},
        {"GetMaxElementsVertices", 15, [c](GraphicsFront*) { GetMaxElementsVertices(c); }},
        {"NewIndexBuffer", 16, [c](GraphicsFront*) { NewIndexBuffer(c, 4, 0, BUFFER_USAGE_STATIC_DRAW); }},
        {"DeleteIndexBuffer", 17, [ib](GraphicsFront*) { DeleteIndexBuffer(ib); }},
        {"SetIndexBufferData", 18, [ib](GraphicsFront*) { SetIndexBufferData(ib, 4, 0, BUFFER_USAGE_STATIC_DRAW); }},
        {"SetIndexBufferSubData", 19, [ib](GraphicsFront*) { SetIndexBufferSubData(ib, 0, 4, 0); }},
        {"IsIndexBufferFormatSupported", 20, [c](GraphicsFront*) { IsIndexBufferFormatSupported(c, INDEXBUFFER_FORMAT_32); }},
        {"ReservedQuery", 21, [c](GraphicsFront*) { ReservedQuery(c); }},
        {"NewVertexDeclaration", 22, [c, sd](GraphicsFront*) { NewVertexDeclaration(c, sd); }},
        {"NewVertexDeclarationWithStride", 23, [c, sd](GraphicsFront*) { NewVertexDeclarationWithStride(c, sd, 16); }},
        {"EnableVertexDeclaration", 24, [c, vd, prog](GraphicsFront*) { EnableVertexDeclaration(c, vd, 0, 0, prog); }},
        {"DisableVertexDeclaration", 25, [c, vd](GraphicsFront*) { DisableVertexDeclaration(c, vd); }},
        {"EnableVertexBuffer", 26, [c, vb](GraphicsFront*) { EnableVertexBuffer(c, vb, 0); }},
        {"DisableVertexBuffer", 27, [c, vb](GraphicsFront*) { DisableVertexBuffer(c, vb); }},
        {"DrawElements", 28, [c, ib](GraphicsFront*) { DrawElements(c, PRIMITIVE_TRIANGLES, 0, 3, TYPE_UNSIGNED_SHORT, ib, 1); }},
        {"Draw", 29, [c](GraphicsFront*) { Draw(c, PRIMITIVE_TRIANGLES, 0, 3, 1); }},
        {"DispatchCompute", 30, [c](GraphicsFront*) { DispatchCompute(c, 1, 1, 1); }},
        {"NewProgram", 31, [c, &error](GraphicsFront*) { NewProgram(c, 0, error, sizeof(error)); }},
        {"DeleteProgram", 32, [c, prog](GraphicsFront*) { DeleteProgram(c, prog); }},
        {"GetProgramLanguage", 33, [prog](GraphicsFront*) { GetProgramLanguage(prog); }},
        {"IsShaderLanguageSupported", 34, [c](GraphicsFront*) { IsShaderLanguageSupported(c, 7, 0); }},
        {"EnableProgram", 35, [c, prog](GraphicsFront*) { EnableProgram(c, prog); }},
        {"DisableProgram", 36, [c](GraphicsFront*) { DisableProgram(c); }},
        {"ReloadProgram", 37, [c, prog, &error](GraphicsFront*) { ReloadProgram(c, prog, 0, error, sizeof(error)); }},
        {"GetAttributeCount", 38, [prog](GraphicsFront*) { GetAttributeCount(prog); }},
        {"GetAttribute", 39, [&](GraphicsFront*) { GetAttribute(prog, 0, &hash, &type, &u0, &u1, &i0); }},
        {"SetConstantV4", 40, [c, &v4](GraphicsFront*) { SetConstantV4(c, &v4, 1, 0); }},
        {"SetConstantM4", 41, [c, &m4](GraphicsFront*) { SetConstantM4(c, &m4, 1, 0); }},
        {"SetSampler", 42, [c](GraphicsFront*) { SetSampler(c, 0, 1); }},
        {"SetViewport", 43, [c](GraphicsFront*) { SetViewport(c, 0, 0, 4, 4); }},
        {"EnableState", 44, [c](GraphicsFront*) { EnableState(c, STATE_BLEND); }},
        {"DisableState", 45, [c](GraphicsFront*) { DisableState(c, STATE_BLEND); }},
        {"SetBlendFunc", 46, [c](GraphicsFront*) { SetBlendFunc(c, BLEND_FACTOR_ONE, BLEND_FACTOR_ZERO); }},
        {"SetBlendFuncSeparate", 47, [c](GraphicsFront*) { SetBlendFuncSeparate(c, BLEND_FACTOR_ONE, BLEND_FACTOR_ZERO, BLEND_FACTOR_ONE, BLEND_FACTOR_ZERO); }},
        {"SetBlendEquationSeparate", 48, [c](GraphicsFront*) { SetBlendEquationSeparate(c, BLEND_EQUATION_ADD, BLEND_EQUATION_MAX); }},
        {"SetColorMask", 49, [c](GraphicsFront*) { SetColorMask(c, true, false, true, false); }},
        {"SetDepthMask", 50, [c](GraphicsFront*) { SetDepthMask(c, false); }},
        {"SetDepthFunc", 51, [c](GraphicsFront*) { SetDepthFunc(c, COMPARE_FUNC_LEQUAL); }},
        {"SetScissor", 52, [c](GraphicsFront*) { SetScissor(c, 0, 0, 4, 4); }},
        {"SetStencilMask", 53, [c](GraphicsFront*) { SetStencilMask(c, 0xFF); }},
        {"SetStencilFunc", 54, [c](GraphicsFront*) { SetStencilFunc(c, COMPARE_FUNC_EQUAL, 1, 0xFF); }},
        {"SetStencilFuncSeparate", 55, [c](GraphicsFront*) { SetStencilFuncSeparate(c, FACE_TYPE_BACK, COMPARE_FUNC_EQUAL, 1, 0xFF); }},
        {"SetStencilOp", 56, [c](GraphicsFront*) { SetStencilOp(c, STENCIL_OP_KEEP, STENCIL_OP_ZERO, STENCIL_OP_REPLACE); }},
        {"SetStencilOpSeparate", 57, [c](GraphicsFront*) { SetStencilOpSeparate(c, FACE_TYPE_FRONT, STENCIL_OP_KEEP, STENCIL_OP_ZERO, STENCIL_OP_REPLACE); }},
        {"SetCullFace", 58, [c](GraphicsFront*) { SetCullFace(c, FACE_TYPE_BACK); }},
        {"SetFaceWinding", 59, [c](GraphicsFront*) { SetFaceWinding(c, FACE_WINDING_CW); }},
        {"SetPolygonOffset", 60, [c](GraphicsFront*) { SetPolygonOffset(c, 1.0f, 1.0f); }},
        {"NewRenderTarget", 61, [c, &target_params](GraphicsFront*) { NewRenderTarget(c, BUFFER_TYPE_COLOR0_BIT, target_params); }},
        {"SetRenderTarget", 63, [c, rt, options](GraphicsFront*) { SetRenderTarget(c, rt, options); }},
        {"SetRenderTargetSize", 64, [c, rt](GraphicsFront*) { SetRenderTargetSize(c, rt, 8, 4); }},
        {"NewTexture", 65, [c](GraphicsFront*) { NewTexture(c, TextureCreationParams()); }},
        {"SetTexture", 67, [c, tex](GraphicsFront*) { SetTexture(c, tex, TextureParams()); }},
        {"SetTextureAsync", 68, [c, tex](GraphicsFront*) { SetTextureAsync(c, tex, TextureParams(), 0, 0); }},
        {"SetTextureParams", 69, [c, tex](GraphicsFront*) { SetTextureParams(c, tex, TEXTURE_FILTER_LINEAR, TEXTURE_FILTER_LINEAR, TEXTURE_WRAP_REPEAT, TEXTURE_WRAP_REPEAT, TEXTURE_WRAP_REPEAT, 1.0f); }},
        {"EnableTexture", 70, [c, tex](GraphicsFront*) { EnableTexture(c, 0, 0, tex); }},
        {"DisableTexture", 71, [c, tex](GraphicsFront*) { DisableTexture(c, 0, tex); }},
        {"GetMaxTextureSize", 72, [c](GraphicsFront*) { GetMaxTextureSize(c); }},
        {"ReadPixels", 73, [c](GraphicsFront*) { uint8_t px[4]; ReadPixels(c, 0, 0, 1, 1, px, sizeof(px)); }},
        {"RunApplicationLoop", 74, [](GraphicsFront*) { RunApplicationLoop(0, 0, 0); }},
        {"GetTextureHandle", 75, [tex, &native](GraphicsFront*) { GetTextureHandle(tex, &native); }},
        {"IsExtensionSupported", 76, [c](GraphicsFront*) { IsExtensionSupported(c, "GL_ARB_x"); }},
        {"GetNumSupportedExtensions", 77, [c](GraphicsFront*) { GetNumSupportedExtensions(c); }},
        {"GetSupportedExtension", 78, [c](GraphicsFront*) { GetSupportedExtension(c, 0); }},
        {"GetPipelineState", 79, [c](GraphicsFront*) { GetPipelineState(c); }},
        {"InvalidateGraphicsHandles", 80, [c](GraphicsFront*) { InvalidateGraphicsHandles(c); }},
        {"GetViewport", 81, [&](GraphicsFront*) { GetViewport(c, &i0, &i1, &i2, &i3); }},
        {"NewUniformBuffer", 82, [c](GraphicsFront*) { NewUniformBuffer(c, 0x1234, 64); }},
        {"DeleteUniformBuffer", 83, [c, ub](GraphicsFront*) { DeleteUniformBuffer(c, ub); }},
        {"SetUniformBuffer", 84, [c, ub](GraphicsFront*) { SetUniformBuffer(c, ub, 0, 4, 0); }},
        {"EnableUniformBuffer", 85, [c, ub](GraphicsFront*) { EnableUniformBuffer(c, ub, 1, 5); }},
        {"DisableUniformBuffer", 86, [c, ub](GraphicsFront*) { DisableUniformBuffer(c, ub); }},
        {"NewStorageBuffer", 87, [c](GraphicsFront*) { NewStorageBuffer(c, 16, 0, BUFFER_USAGE_DYNAMIC_DRAW); }},
        {"DeleteStorageBuffer", 88, [c, sb](GraphicsFront*) { DeleteStorageBuffer(c, sb); }},
        {"SetStorageBufferData", 89, [c, sb](GraphicsFront*) { SetStorageBufferData(c, sb, 16, 0, BUFFER_USAGE_DYNAMIC_DRAW); }},
        {"SetStorageBufferSubData", 90, [c, sb](GraphicsFront*) { SetStorageBufferSubData(c, sb, 4, 8, 0); }},
        {"GetStorageBufferSize", 91, [c, sb](GraphicsFront*) { GetStorageBufferSize(c, sb); }},
        {"EnableStorageBuffer", 92, [c, sb](GraphicsFront*) { EnableStorageBuffer(c, sb, 3, 31); }},
        {"DisableStorageBuffer", 93, [c, sb](GraphicsFront*) { DisableStorageBuffer(c, sb); }},
        {"SetSwapInterval", 94, [c](GraphicsFront*) { SetSwapInterval(c, 1); }},
        // Deleting assets last: the records above stay live for the others.
        {"DeleteTexture", 66, [c, tex](GraphicsFront*) { DeleteTexture(c, tex); }},
        {"DeleteRenderTarget", 62, [c, rt](GraphicsFront*) { DeleteRenderTarget(c, rt); }},
    };

    // The loop below checks that each function reaches its slot; these flags check the other
    // direction, that each slot has a function which reaches it.
    std::vector<bool> seen(DEVICE_TABLE_SLOT_COUNT, false);
    for (const SlotCase& test : cases)
    {
        SCOPED_TRACE(test.m_Name);
        // Without this, a function that calls nothing would be judged by the previous row's call.
        Calls().clear();
        test.m_Call(this);
        // Has to stop the test and not just note a failure, since back() on an empty list is
        // undefined.
        ASSERT_FALSE(Calls().empty());
        // The last call is compared, not the number of calls, so a function may query another slot
        // on the way to its own.
        EXPECT_EQ(test.m_Slot, Calls().back());
        seen[test.m_Slot] = true;
    }
    // The rows cover slots 0 to 94, which fits a table of 95. A slot added without a row is
    // reported here by its number.
    for (uint32_t slot = 0; slot < DEVICE_TABLE_SLOT_COUNT; ++slot)
        EXPECT_TRUE(seen[slot]) << "no public function tested for slot " << slot;
}

// The table is copied whole at install; a later change to the adapter's
// fill function does not reach it.
TEST_F(GraphicsFront, InstalledTableIsTheCopyFilledAtInstall)
{
    const DeviceTable& table = GetDeviceTable();
    // Reads the table as an array of pointers. This holds only while the struct contains function
    // pointers and nothing else, each as large as a data pointer.
    const void* const* slots = (const void* const*)&table;
    for (uint32_t i = 0; i < DEVICE_TABLE_SLOT_COUNT; ++i)
        EXPECT_NE(nullptr, slots[i]) << "slot " << i;
    // The new function leaves the optional slots empty, so a front that filled its table again on
    // demand would now show a null swap interval slot.
    m_Adapter->m_FillDeviceTable = FillRecordingTableWithoutOptional;
    EXPECT_NE(nullptr, GetDeviceTable().m_SetSwapInterval);
}

// Covers the public functions whose arguments do not pass straight through. Each call uses
// different numbers for neighbouring arguments, because with equal ones a missing swap would go
// unseen.
TEST_F(GraphicsFront, ArgumentOrderOfTheForwardingExceptions)
{
    HTexture tex = AddTexture();

    // The public form takes (set, binding); the slot gets binding first.
    EnableUniformBuffer(m_Context, 0, 1, 5);
    // Called with set 1 and binding 5, so the recorded order must be 5, 1.
    EXPECT_EQ(5u, Args().m_U32[0]);
    EXPECT_EQ(1u, Args().m_U32[1]);
    // The buffer is null and the storage feature is off, and the call still gets through: enabling
    // checks the set and binding numbers, not these two.
    EnableStorageBuffer(m_Context, 0, 2, 7);
    EXPECT_EQ(7u, Args().m_U32[0]);
    EXPECT_EQ(2u, Args().m_U32[1]);

    // Without a w wrap the u wrap stands in for it.
    SetTextureParams(m_Context, tex, TEXTURE_FILTER_NEAREST, TEXTURE_FILTER_LINEAR, TEXTURE_WRAP_MIRRORED_REPEAT, TEXTURE_WRAP_REPEAT, 2.0f);
    // The wraps are recorded at 2, 3 and 4 as u, v and w. Since u and v differ, the last value
    // shows that w was taken from u and not from v.
    EXPECT_EQ((uint32_t)TEXTURE_WRAP_MIRRORED_REPEAT, Args().m_U32[2]);
    EXPECT_EQ((uint32_t)TEXTURE_WRAP_REPEAT, Args().m_U32[3]);
    EXPECT_EQ((uint32_t)TEXTURE_WRAP_MIRRORED_REPEAT, Args().m_U32[4]);
}

// Each row makes one call that is either refused or let through, next to the limit where there is
// one: 1028 against 1024 for the range, and set 4 and binding 32, just above the 3 and 31 which
// the slot test passes.
TEST_F(GraphicsFront, StorageBufferChecksRefuseWithAnError)
{
    // A small range keeps the limit easy to reach. It is inclusive: 1024 is accepted, and 1028,
    // the next multiple of 4, is refused.
    m_Context->m_DeviceLimits.m_MaxStorageBufferRange = 1024;
    HStorageBuffer sb = (HStorageBuffer)(uintptr_t)0x40;

    // Slot 0 marks a row that prepares the context instead of testing a check. No real case needs
    // that number, as the storage buffer slots start at 87.
    struct Case
    {
        const char*         m_Name;
        std::function<void()> m_Call;
        bool                m_Reaches;
        uint32_t            m_Slot;
    };
    // The order matters. The first row needs the feature off and the second turns it on; without
    // that, later creations would be refused for the wrong reason. Sizes must be multiples of 4
    // above 0. Partial updates need an aligned offset and must end inside the buffer: 4 + 8 = 12
    // fits exactly, while 8 + 8 = 16 runs past the end.
    const Case cases[] = {
        {"new without the feature", [&] { EXPECT_EQ(nullptr, NewStorageBuffer(m_Context, 16, 0, BUFFER_USAGE_STATIC_DRAW)); }, false, 87},
        {"enable feature", [&] { m_Context->m_ContextFeatures |= 1u << CONTEXT_FEATURE_STORAGE_BUFFER; }, false, 0},
        {"new size 6", [&] { EXPECT_EQ(nullptr, NewStorageBuffer(m_Context, 6, 0, BUFFER_USAGE_STATIC_DRAW)); }, false, 87},
        {"new size 0", [&] { EXPECT_EQ(nullptr, NewStorageBuffer(m_Context, 0, 0, BUFFER_USAGE_STATIC_DRAW)); }, false, 87},
        {"new above range", [&] { EXPECT_EQ(nullptr, NewStorageBuffer(m_Context, 1028, 0, BUFFER_USAGE_STATIC_DRAW)); }, false, 87},
        {"new at range", [&] { NewStorageBuffer(m_Context, 1024, 0, BUFFER_USAGE_STATIC_DRAW); }, true, 87},
        {"set data size 2", [&] { SetStorageBufferData(m_Context, sb, 2, 0, BUFFER_USAGE_STATIC_DRAW); }, false, 89},
        {"set data above range", [&] { SetStorageBufferData(m_Context, sb, 2048, 0, BUFFER_USAGE_STATIC_DRAW); }, false, 89},
        {"sub data past the end", [&] { SetStorageBufferSubData(m_Context, sb, 8, 8, 0); }, false, 90},
        {"sub data offset past the end", [&] { SetStorageBufferSubData(m_Context, sb, 16, 4, 0); }, false, 90},
        {"sub data unaligned offset", [&] { SetStorageBufferSubData(m_Context, sb, 2, 4, 0); }, false, 90},
        {"sub data exactly fits", [&] { SetStorageBufferSubData(m_Context, sb, 4, 8, 0); }, true, 90},
        {"enable set 4", [&] { EnableStorageBuffer(m_Context, sb, 4, 0); }, false, 92},
        {"enable binding 32", [&] { EnableStorageBuffer(m_Context, sb, 0, 32); }, false, 92},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.m_Name);
        // A preparing row just runs; it is expected neither to log nor to reach a slot.
        if (test.m_Slot == 0)
        {
            test.m_Call();
            continue;
        }
        // A new capture for each row, so the error of one refusal cannot stand in for a missing
        // one in the next.
        qeTest::LogCapture log;
        Calls().clear();
        test.m_Call();
        // Asks whether the row's own slot came last. A refused call counts as not reached even if
        // another slot was queried first, and the empty check keeps back() valid.
        bool reached = !Calls().empty() && Calls().back() == test.m_Slot;
        EXPECT_EQ(test.m_Reaches, reached);
        // Only refusals are tested for a message; an accepted call is not checked for silence.
        if (!test.m_Reaches)
        {
            EXPECT_TRUE(log.Contains("ERROR:GRAPHICS:"));
        }
    }
}

// These functions read fields of the context in the front, so a null one has to be caught there
// and not in a slot. Each gives the neutral value of its return type, 0, false or null.
TEST_F(GraphicsFront, FunctionsReadingTheContextRefuseANullOne)
{
    qeTest::LogCapture log;
    DeviceLimits limits;
    memset(&limits, 0xAB, sizeof(limits));
    GetDeviceLimits(0, &limits);
    EXPECT_EQ(0u, GetWidth(0));
    EXPECT_EQ(0u, GetHeight(0));
    EXPECT_FALSE(IsContextFeatureSupported(0, CONTEXT_FEATURE_COMPUTE_SHADER));
    EXPECT_EQ(nullptr, NewStorageBuffer(0, 16, 0, BUFFER_USAGE_STATIC_DRAW));
    // The texture handle is made up as well, so the context must be checked before the handle is
    // looked up.
    EXPECT_EQ(0u, GetTextureWidth(0, 1));
    EXPECT_TRUE(Calls().empty());
    // The message names the function that was called, which lets a user find the call made too
    // early or after shutdown.
    EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: GetDeviceLimits called without a graphics context."));
}

// The fields are written straight into the context and read back through the public getters, so
// the values tested do not depend on a device.
TEST_F(GraphicsFront, ContextFieldsAndFeatures)
{
    m_Context->m_ApiVersionMajor = 4;
    m_Context->m_ApiVersionMinor = 5;
    m_Context->m_DeviceLimits.m_MaxTextureSize2D = 8192;
    // Only the array bit is on, which lets the checks below tell a feature read from these bits
    // from one that has another source.
    m_Context->m_ContextFeatures = 1u << CONTEXT_FEATURE_TEXTURE_ARRAY;

    uint16_t major = 0, minor = 0;
    GetApiVersion(m_Context, &major, &minor);
    EXPECT_EQ(4, major);
    EXPECT_EQ(5, minor);
    DeviceLimits limits;
    GetDeviceLimits(m_Context, &limits);
    EXPECT_EQ(8192u, limits.m_MaxTextureSize2D);
    EXPECT_EQ(640u, GetWidth(m_Context));
    EXPECT_EQ(480u, GetHeight(m_Context));

    TextureFilter min_filter, mag_filter;
    GetDefaultTextureFilters(m_Context, min_filter, mag_filter);
    EXPECT_EQ(TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST, min_filter);
    EXPECT_EQ(TEXTURE_FILTER_LINEAR, mag_filter);

    // VSYNC comes from the installed adapter, whatever the context's bits say.
    EXPECT_TRUE(IsContextFeatureSupported(m_Context, CONTEXT_FEATURE_VSYNC));
    EXPECT_TRUE(IsContextFeatureSupported(m_Context, CONTEXT_FEATURE_TEXTURE_ARRAY));
    EXPECT_FALSE(IsContextFeatureSupported(m_Context, CONTEXT_FEATURE_COMPUTE_SHADER));
    // With all 32 bits on, a false answer can only come from a check of the feature's number.
    // Without one, 10 and 31 would read as supported.
    m_Context->m_ContextFeatures = 0xFFFFFFFF;
    EXPECT_FALSE(IsContextFeatureSupported(m_Context, (ContextFeature)10));
    EXPECT_FALSE(IsContextFeatureSupported(m_Context, (ContextFeature)31));

    // Default filters of 0 become linear.
    Context other;
    ContextParams params;
    params.m_DefaultTextureMinFilter = TEXTURE_FILTER_DEFAULT;
    params.m_DefaultTextureMagFilter = TEXTURE_FILTER_DEFAULT;
    InitializeBaseContext(&other, params);
    EXPECT_EQ(TEXTURE_FILTER_LINEAR, other.m_DefaultTextureMinFilter);
    EXPECT_EQ(TEXTURE_FILTER_LINEAR, other.m_DefaultTextureMagFilter);
    // 0x3F is bits 0 to 5: a freshly initialised context already supports these six formats, and
    // further ones are added to the mask.
    EXPECT_EQ(0x3Full, other.m_TextureFormatSupport);
    // Ends what InitializeBaseContext began, while the local context still exists.
    FinalizeBaseContext(&other);
}

// The front does not ask the device for these sizes. It reads the first 32 bits behind the handle,
// so the buffer record of each adapter has to begin with its size.
TEST_F(GraphicsFront, BufferSizesComeFromTheRecordHead)
{
    // The second field differs from the first, so reading at the wrong offset would give 7 instead
    // of 48.
    struct FakeBuffer { uint32_t m_Size; uint32_t m_Name; } buffer = {48, 7};
    EXPECT_EQ(48u, GetVertexBufferSize((HVertexBuffer)(void*)&buffer));
    EXPECT_EQ(48u, GetIndexBufferSize((HIndexBuffer)(void*)&buffer));
    // A null handle has no record to read and must give 0.
    EXPECT_EQ(0u, GetVertexBufferSize(0));
    EXPECT_EQ(0u, GetIndexBufferSize(0));
}

// An adapter may leave some slots null. The front must test those before calling through them, and
// still do its own part of the work.
TEST_F(GraphicsFront, OptionalSlotsMayBeEmpty)
{
    // Drops the adapter the fixture installed, so that the one added below is the one
    // InstallAdapter finds.
    ResetAdapterRegistryForTesting();
    GraphicsAdapter adapter(ADAPTER_FAMILY_OPENGL);
    AddAdapter(&adapter, AlwaysSupported, FillRecordingTableWithoutOptional, GetFakeContext, 2);
    // Stops the test on failure, since the calls below go through the installed table.
    ASSERT_TRUE(InstallAdapter());
    Calls().clear();
    Finalize();
    // The window's swap interval is still set (slot 4 is asked for the window).
    SetSwapInterval(m_Context, 0);
    // Exactly one call for both functions together: Finalize finds its slot empty and does
    // nothing, and SetSwapInterval still asks for the window.
    ASSERT_EQ(1u, Calls().size());
    EXPECT_EQ(4u, Calls()[0]);
    // The registry was given the address of a local adapter, so it is emptied before that adapter
    // goes out of scope.
    ResetAdapterRegistryForTesting();
}

// The pipeline-state bits the front owns: the default and the enable bits.
TEST_F(GraphicsFront, PipelineStateBits)
{
    PipelineState state;
    // Filling with ones shows both kinds of bits: those the default clears become 0, and those it
    // does not own stay 1. Starting from zero would hide the difference.
    memset(&state, 0xFF, sizeof(state));
    GetDefaultPipelineState(&state);
    // The state is compared as two raw 64-bit words, so the test fixes the position of each field
    // and not just its value. Copying the bytes avoids reading the struct through a pointer of
    // another type.
    uint64_t words[2];
    memcpy(words, &state, sizeof(words));
    // Word 0: masks 0x1F + bit 5, LESS at 9, ALWAYS at 23 and 35, stencil
    // masks 0xFF at 38 and 46; bit 63 untouched (still 1).
    uint64_t word0 = 0x3Full | (1ull << 9) | (7ull << 23) | (7ull << 35) | (0xFFull << 38) | (0xFFull << 46) | (1ull << 63);
    // The bits missing from the expected word matter too. Depth test at 8, stencil at 12, scissor
    // at 13 and blend at 62 all started as 1 and must now be 0, so the default switches them off.
    EXPECT_EQ(word0, words[0]);
    // Word 1: culled face BACK at 23; bits 27 and up untouched.
    uint64_t word1 = (1ull << 23) | (~0ull << 27);
    // Bits 22 and 26, culling and polygon offset, are cleared in the same way. A culled face is
    // chosen although culling itself is off.
    EXPECT_EQ(word1, words[1]);

    // The word and the bit within it where the enable flag of a state lives.
    struct Case { State m_State; int m_Word; int m_Bit; };
    const Case cases[] = {
        {STATE_DEPTH_TEST, 0, 8}, {STATE_SCISSOR_TEST, 0, 13}, {STATE_STENCIL_TEST, 0, 12},
        {STATE_BLEND, 0, 62}, {STATE_CULL_FACE, 1, 22}, {STATE_POLYGON_OFFSET_FILL, 1, 26},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.m_State);
        PipelineState s;
        // Starts from zero, so the flag under test is the one bit that can appear.
        memset(&s, 0, sizeof(s));
        SetPipelineStateValue(s, test.m_State, 1);
        uint64_t w[2];
        memcpy(w, &s, sizeof(w));
        // Compares the whole word, so a flag that also touched a neighbouring field would fail.
        // For blending the word must be exactly 1 << 62.
        EXPECT_EQ(1ull << test.m_Bit, w[test.m_Word]);
        // With two words, 1 - m_Word is the index of the other one, which must stay empty.
        EXPECT_EQ(0ull, w[1 - test.m_Word]);
        // Setting 0 must take the same bit away again, leaving both words empty as at the start.
        SetPipelineStateValue(s, test.m_State, 0);
        memcpy(w, &s, sizeof(w));
        EXPECT_EQ(0ull, w[0] | w[1]);
    }

    qeTest::LogCapture log;
    PipelineState s;
    memset(&s, 0, sizeof(s));
    // Two kinds of unsupported state: an enumerator without a bit in the pipeline state, and a
    // number that is no listed state. Both must leave the words untouched.
    SetPipelineStateValue(s, STATE_ALPHA_TEST, 1);
    SetPipelineStateValue(s, (State)40, 1);
    uint64_t w[2];
    memcpy(w, &s, sizeof(w));
    EXPECT_EQ(0ull, w[0] | w[1]);
    // One matching line is enough here; the check does not tell which of the two calls wrote it.
    EXPECT_TRUE(log.Contains("ERROR:GRAPHICS: EnableState: State not supported"));
}
