// Render commands: what each kind asks of the device and the render
// context, the buffer's fixed capacity, and the copies commands own.
#include "test_render.h"

#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <qesdk/graphics/graphics_adapter.h>
#include <qesdk/render/render_command.h>

using namespace qeRender;
using namespace qeRenderTest;

namespace
{
    // One call log for the whole test program, so SetUp clears it and a test that runs several
    // cases clears it between them.
    std::vector<std::string>& Calls()
    {
        static std::vector<std::string> calls;
        return calls;
    }
    void Record(const std::string& call) { Calls().push_back(call); }
    // Enums, bytes and handles widen to uint64_t here, so the log shows plain numbers. It does not
    // fit signed values: -1 would come out as 18446744073709551615, which is why RecViewport calls
    // std::to_string itself.
    std::string N(uint64_t v) { return std::to_string(v); }
    std::string F(float v)
    {
        char text[32];
        snprintf(text, sizeof(text), "%g", v);
        return text;
    }

    void RecClear(HContext, uint32_t flags, uint8_t r, uint8_t g, uint8_t b, uint8_t a, float depth, uint32_t stencil)
    {
        Record("Clear " + N(flags) + " " + N(r) + " " + N(g) + " " + N(b) + " " + N(a) + " " + F(depth) + " " + N(stencil));
    }
    void RecViewport(HContext, int32_t x, int32_t y, int32_t w, int32_t h)
    {
        Record("Viewport " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " + std::to_string(h));
    }
    void RecEnableState(HContext, State s) { Record("EnableState " + N(s)); }
    void RecDisableState(HContext, State s) { Record("DisableState " + N(s)); }
    void RecBlendFunc(HContext, BlendFactor s, BlendFactor d) { Record("BlendFunc " + N(s) + " " + N(d)); }
    void RecBlendFuncSeparate(HContext, BlendFactor a, BlendFactor b, BlendFactor c, BlendFactor d)
    {
        Record("BlendFuncSeparate " + N(a) + " " + N(b) + " " + N(c) + " " + N(d));
    }
    void RecBlendEquationSeparate(HContext, BlendEquation c, BlendEquation a) { Record("BlendEquation " + N(c) + " " + N(a)); }
    void RecColorMask(HContext, bool r, bool g, bool b, bool a)
    {
        Record(std::string("ColorMask ") + (r ? "r" : "-") + (g ? "g" : "-") + (b ? "b" : "-") + (a ? "a" : "-"));
    }
    void RecDepthMask(HContext, bool enable) { Record(std::string("DepthMask ") + (enable ? "1" : "0")); }
    void RecDepthFunc(HContext, CompareFunc f) { Record("DepthFunc " + N(f)); }
    void RecStencilMask(HContext, uint32_t mask) { Record("StencilMask " + N(mask)); }
    void RecStencilFunc(HContext, CompareFunc f, uint32_t ref, uint32_t mask) { Record("StencilFunc " + N(f) + " " + N(ref) + " " + N(mask)); }
    void RecStencilOp(HContext, StencilOp a, StencilOp b, StencilOp c) { Record("StencilOp " + N(a) + " " + N(b) + " " + N(c)); }
    void RecCullFace(HContext, FaceType f) { Record("CullFace " + N(f)); }
    void RecPolygonOffset(HContext, float factor, float units) { Record("PolygonOffset " + F(factor) + " " + F(units)); }
    void RecSetRenderTarget(HContext, HRenderTarget target, RenderTargetOptions options)
    {
        Record("RenderTarget " + N(target) + " " + N(options.m_TransientBufferTypes) + " " + N(options.m_Face));
    }

    // Starts from the fake table, so buffers and constants still go to Device(); the state, clear,
    // viewport and render target calls are logged in addition.
    DeviceTable FillRecordingTable(DeviceTable table)
    {
        table = FillFakeTable(table);
        table.m_Clear = RecClear;
        table.m_SetViewport = RecViewport;
        table.m_EnableState = RecEnableState;
        table.m_DisableState = RecDisableState;
        table.m_SetBlendFunc = RecBlendFunc;
        table.m_SetBlendFuncSeparate = RecBlendFuncSeparate;
        table.m_SetBlendEquationSeparate = RecBlendEquationSeparate;
        table.m_SetColorMask = RecColorMask;
        table.m_SetDepthMask = RecDepthMask;
        table.m_SetDepthFunc = RecDepthFunc;
        table.m_SetStencilMask = RecStencilMask;
        table.m_SetStencilFunc = RecStencilFunc;
        table.m_SetStencilOp = RecStencilOp;
        table.m_SetCullFace = RecCullFace;
        table.m_SetPolygonOffset = RecPolygonOffset;
        table.m_SetRenderTarget = RecSetRenderTarget;
        return table;
    }

    class RenderCommandTest : public RenderTest
    {
    protected:
        void SetUp() override
        {
            // The base class creates the context under the plain fake table, and only then is the
            // recording table installed in its place. Both fill the buffer entries with the same
            // fakes, so a buffer made through the first table can be deleted through the second in
            // TearDown.
            RenderTest::SetUp();
            static GraphicsAdapter adapter(ADAPTER_FAMILY_OPENGL);
            ResetAdapterRegistryForTesting();
            AddAdapter(&adapter, FakeSupported, FillRecordingTable, FakeGetContext, 1);
            ASSERT_TRUE(InstallAdapter(ADAPTER_FAMILY_OPENGL));
            Calls().clear();
        }

        // The command is passed by value, so changes that execution makes to its operands are lost
        // to the caller. Tests that look at operands afterwards call ParseCommands on their own
        // array.
        void Run(Command command) { ParseCommands(m_Context, &command, 1); }
    };

    struct DeviceCase
    {
        Command     m_Command;
        const char* m_Call;
    };

    TEST_F(RenderCommandTest, DeviceCommandsReachTheDeviceWithTheirOperands)
    {
        // The clear colour shows the packing: 1.5 * 255 is 382.5, cut to 382, whose low byte is
        // 126, and 0.5 * 255 is 127.5, cut to 127. The depth and polygon offset floats travel as
        // FloatOperand values and have to come out unchanged.
        const DeviceCase cases[] = {
            {Command(COMMAND_TYPE_ENABLE_STATE, STATE_DEPTH_TEST), "EnableState 0"},
            {Command(COMMAND_TYPE_DISABLE_STATE, STATE_DEPTH_TEST), "DisableState 0"},
            {Command(COMMAND_TYPE_SET_RENDER_TARGET, 0, BUFFER_TYPE_COLOR0_BIT, CUBEMAP_FACE_POSITIVE_X), "RenderTarget 0 1 0"},
            {Command(COMMAND_TYPE_CLEAR, BUFFER_TYPE_COLOR0_BIT, PackClearColor(1.5f, 0.0f, 0.5f, 1.0f), FloatOperand(0.25f), 7),
             "Clear 1 126 0 127 255 0.25 7"},
            {Command(COMMAND_TYPE_SET_VIEWPORT, 10, 20, 640, 480), "Viewport 10 20 640 480"},
            {Command(COMMAND_TYPE_SET_BLEND_FUNC, BLEND_FACTOR_SRC_ALPHA, BLEND_FACTOR_ONE), "BlendFunc 6 1"},
            {Command(COMMAND_TYPE_SET_BLEND_FUNC_SEPARATE, 1, 6, 6, 1), "BlendFuncSeparate 1 6 6 1"},
            {Command(COMMAND_TYPE_SET_BLEND_EQUATION_SEPARATE, BLEND_EQUATION_SUBTRACT, BLEND_EQUATION_ADD), "BlendEquation 1 0"},
            {Command(COMMAND_TYPE_SET_COLOR_MASK, 1, 0, 1, 0), "ColorMask r-b-"},
            {Command(COMMAND_TYPE_SET_DEPTH_MASK, 0), "DepthMask 0"},
            {Command(COMMAND_TYPE_SET_DEPTH_FUNC, COMPARE_FUNC_LEQUAL), "DepthFunc 2"},
            {Command(COMMAND_TYPE_SET_STENCIL_MASK, 0xf0), "StencilMask 240"},
            {Command(COMMAND_TYPE_SET_STENCIL_FUNC, COMPARE_FUNC_LEQUAL, 3, 0xff), "StencilFunc 2 3 255"},
            {Command(COMMAND_TYPE_SET_STENCIL_OP, STENCIL_OP_KEEP, STENCIL_OP_REPLACE, STENCIL_OP_INCR), "StencilOp 0 2 3"},
            {Command(COMMAND_TYPE_SET_CULL_FACE, FACE_TYPE_BACK), "CullFace 1"},
            {Command(COMMAND_TYPE_SET_POLYGON_OFFSET, FloatOperand(-1.0f), FloatOperand(-2.5f)), "PolygonOffset -1 -2.5"},
        };
        for (const DeviceCase& c : cases)
        {
            // Cleared per case so the size check proves that one command makes exactly one
            // recorded call; the ASSERT also stops the test before Calls()[0] is read from an
            // empty log.
            Calls().clear();
            Run(c.m_Command);
            ASSERT_EQ(1u, Calls().size()) << c.m_Call;
            EXPECT_EQ(c.m_Call, Calls()[0]);
        }
    }

    TEST_F(RenderCommandTest, ClearColourPacksTruncatedLowBytes)
    {
        // Red is the lowest byte and alpha the highest: 382 & 255 gives 126, and an alpha of 1
        // gives 255 in bits 24 to 31. There is no clamping to 1, so 1.5 does not become 255.
        EXPECT_EQ(126u | (255u << 24), PackClearColor(1.5f, 0.0f, 0.0f, 1.0f));
        // 128.9 is cut to 128, which is 0x80, not rounded to 129, and green lands in bits 8 to 15.
        EXPECT_EQ(0xffu | (0x80u << 8), PackClearColor(-1.0f / 255.0f, 128.9f / 255.0f, 0.0f, 0.0f)); // -1 wraps to 255
        EXPECT_EQ(0u, PackClearColor(NAN, 0.0f, 0.0f, 0.0f));
    }

    TEST_F(RenderCommandTest, ContextCommandsChangeTheRenderContext)
    {
        // The flag follows the latest clear: one whose bits include stencil sets it, and the next
        // one without stencil takes it away again.
        Run(Command(COMMAND_TYPE_CLEAR, BUFFER_TYPE_COLOR0_BIT | BUFFER_TYPE_STENCIL_BIT, 0, 0, 0));
        EXPECT_TRUE(m_Context->m_Flags & RENDER_CONTEXT_FLAG_STENCIL_CLEARED);
        Run(Command(COMMAND_TYPE_CLEAR, BUFFER_TYPE_COLOR0_BIT, 0, 0, 0));
        EXPECT_FALSE(m_Context->m_Flags & RENDER_CONTEXT_FLAG_STENCIL_CLEARED);

        // A made-up address is enough: the command has to store the pointer without following it,
        // and the test only compares it. The program pointer further down works the same way.
        Material* material = (Material*) (uintptr_t) 0x1230;
        Run(Command(COMMAND_TYPE_ENABLE_MATERIAL, (uint64_t) (uintptr_t) material));
        EXPECT_EQ(material, m_Context->m_Material);
        Run(Command(COMMAND_TYPE_DISABLE_MATERIAL));
        EXPECT_EQ(nullptr, m_Context->m_Material);

        // The first operand is the camera handle and the second decides whether its frustum is
        // used. No camera 7 is created, so the command has to store the handle without needing the
        // camera to exist.
        Run(Command(COMMAND_TYPE_SET_RENDER_CAMERA, 7, 1));
        EXPECT_EQ(7u, m_Context->m_CurrentRenderCamera);
        EXPECT_TRUE(m_Context->m_Flags & RENDER_CONTEXT_FLAG_USE_CAMERA_FRUSTUM);
        Run(Command(COMMAND_TYPE_SET_RENDER_CAMERA, 0, 0));
        EXPECT_EQ(0u, m_Context->m_CurrentRenderCamera);
        EXPECT_FALSE(m_Context->m_Flags & RENDER_CONTEXT_FLAG_USE_CAMERA_FRUSTUM);

        ComputeProgram* program = (ComputeProgram*) (uintptr_t) 0x4560;
        Run(Command(COMMAND_TYPE_SET_COMPUTE, (uint64_t) (uintptr_t) program));
        EXPECT_EQ(program, m_Context->m_ComputeProgram);
        Run(Command(COMMAND_TYPE_SET_COMPUTE, 0));
        EXPECT_EQ(nullptr, m_Context->m_ComputeProgram);
        // Without a compute program a dispatch does nothing.
        Run(Command(COMMAND_TYPE_DISPATCH_COMPUTE, 1, 1, 1, 0));
        EXPECT_TRUE(Calls().size() == 2u); // the two clears only
    }

    TEST_F(RenderCommandTest, TextureCommandsBindByHashOrUnitAndUnbind)
    {
        HTexture texture = MakeAssetHandle(3, ASSET_TYPE_TEXTURE);
        // A non-zero first operand binds by sampler hash. With 0 there, the second operand is the
        // texture unit, here 2.
        Run(Command(COMMAND_TYPE_ENABLE_TEXTURE, 0x55, 0, texture));
        Run(Command(COMMAND_TYPE_ENABLE_TEXTURE, 0, 2, texture));
        // Searches the bindings rather than assuming slots, since the test only requires that both
        // ways of binding are present. The unit match also needs a zero hash, so the binding made
        // by hash cannot pass for it.
        bool by_hash = false, by_unit = false;
        for (uint32_t i = 0; i < m_Context->m_TextureBindings.Size(); ++i)
        {
            const TextureBinding& b = m_Context->m_TextureBindings[i];
            if (b.m_Texture != texture)
                continue;
            by_hash = by_hash || b.m_SamplerHash == 0x55;
            by_unit = by_unit || (b.m_SamplerHash == 0 && b.m_Unit == 2);
        }
        EXPECT_TRUE(by_hash);
        EXPECT_TRUE(by_unit);
        Run(Command(COMMAND_TYPE_DISABLE_TEXTURE, 0x55, 0));
        Run(Command(COMMAND_TYPE_DISABLE_TEXTURE, 0, 2));
        // Counts bindings that still have a texture instead of checking the array size, so entries
        // may stay in the array as long as they are emptied.
        uint32_t bound = 0;
        for (uint32_t i = 0; i < m_Context->m_TextureBindings.Size(); ++i)
            bound += m_Context->m_TextureBindings[i].m_Texture != 0;
        EXPECT_EQ(0u, bound);
    }

    TEST_F(RenderCommandTest, ViewAndProjectionUseTheCopyTakenWhenQueued)
    {
        qeVMath::Matrix4 view = qeVMath::Matrix4();
        qeVMath::SetElem(&view, 0, 3, 5.0f);
        qeVMath::Matrix4 projection = qeVMath::Matrix4();
        qeVMath::SetElem(&projection, 1, 1, 2.0f);
        // CopyMatrixOperand copies the matrix when the command is built, so the 9 written below
        // does not reach the queued command and the view keeps 5.
        Command commands[] = {Command(COMMAND_TYPE_SET_VIEW, CopyMatrixOperand(view)), Command(COMMAND_TYPE_SET_PROJECTION, CopyMatrixOperand(projection))};
        qeVMath::SetElem(&view, 0, 3, 9.0f); // the script changes its matrix after queuing
        // Runs on the array itself rather than through Run, so the operands that execution sets to
        // 0 can be checked below.
        ParseCommands(m_Context, commands, 2);
        EXPECT_EQ(5.0f, qeVMath::GetElem(m_Context->m_View, 0, 3));
        EXPECT_EQ(2.0f, qeVMath::GetElem(m_Context->m_Projection, 1, 1));
        EXPECT_EQ(0u, commands[0].m_Operands[0]) << "the copy is freed once executed";
        EXPECT_EQ(0u, commands[1].m_Operands[0]);
    }

    TEST_F(RenderCommandTest, DrawCommandsFreeTheirFrustumAndUnknownKindsAreSkipped)
    {
        qeTest::LogCapture log;
        // The frustum copy sits in operand 2 of a draw but in operand 0 of a debug draw, and the
        // checks below look in those places. Kind 99 stands in the middle, so the commands after
        // it show whether execution continues.
        Command commands[] = {
            Command(COMMAND_TYPE_DRAW, 0, 0, CopyFrustumOperand(qeVMath::Matrix4(), 6), SORT_NONE),
            Command((CommandType) 99),
            Command(COMMAND_TYPE_DRAW_DEBUG3D, CopyFrustumOperand(qeVMath::Matrix4(), 4)),
            Command(COMMAND_TYPE_SET_VIEWPORT, 0, 0, 8, 8),
        };
        ParseCommands(m_Context, commands, 4);
        EXPECT_EQ(0u, commands[0].m_Operands[2]);
        EXPECT_EQ(0u, commands[2].m_Operands[0]);
        EXPECT_TRUE(log.Contains("No such render command (99)."));
        ASSERT_FALSE(Calls().empty());
        EXPECT_EQ("Viewport 0 0 8 8", Calls().back()) << "execution goes on after an unknown kind";
    }

    TEST_F(RenderCommandTest, FullBufferRefusesTheNextCommandAndFreesItsCopy)
    {
        qeArray<Command> buffer;
        // The capacity is the limit: appending to a full buffer is refused and the array does not
        // grow.
        buffer.SetCapacity(1024);
        for (uint32_t i = 0; i < 1024; ++i)
        {
            ASSERT_TRUE(AppendCommand(buffer, Command(COMMAND_TYPE_SET_STENCIL_MASK, i)));
        }
        // The 1025th owns a matrix copy: refusing it must free the copy (the
        // leak checker of the sanitizer build watches this).
        EXPECT_FALSE(AppendCommand(buffer, Command(COMMAND_TYPE_SET_VIEW, CopyMatrixOperand(qeVMath::Matrix4()))));
        // The variant that takes a constant buffer has to refuse and free in the same way, here
        // with a frustum copy and no constants.
        EXPECT_FALSE(AppendCommandWithConstantBuffer(m_Context, buffer, Command(COMMAND_TYPE_DRAW, 0, 0, CopyFrustumOperand(qeVMath::Matrix4(), 6), 0), nullptr));
        EXPECT_EQ(1024u, buffer.Size());
        char text[64];
        snprintf(text, sizeof(text), COMMAND_BUFFER_FULL_FORMAT, (int) buffer.Capacity());
        EXPECT_STREQ("Command buffer is full (1024).", text);

        ParseCommands(m_Context, buffer.Begin(), buffer.Size());
        ASSERT_EQ(1024u, Calls().size()) << "the first 1024 still execute";
        EXPECT_EQ("StencilMask 1023", Calls().back());
    }

    TEST_F(RenderCommandTest, DiscardedCommandsFreeTheirCopies)
    {
        qeArray<Command> buffer;
        buffer.SetCapacity(4);
        ASSERT_TRUE(AppendCommand(buffer, Command(COMMAND_TYPE_SET_VIEW, CopyMatrixOperand(qeVMath::Matrix4()))));
        ASSERT_TRUE(AppendCommand(buffer, Command(COMMAND_TYPE_DRAW_DEBUG3D, CopyFrustumOperand(qeVMath::Matrix4(), 4))));
        ASSERT_TRUE(AppendCommand(buffer, Command(COMMAND_TYPE_DRAW, 0, 0, CopyFrustumOperand(qeVMath::Matrix4(), 6), 0)));
        // Discarding frees the matrix and frustum copies without running anything, so the log
        // stays empty. A copy that was missed would show under a leak checker, not in these two
        // checks.
        ClearCommands(buffer);
        EXPECT_EQ(0u, buffer.Size());
        EXPECT_TRUE(Calls().empty());
    }

    TEST_F(RenderCommandTest, ConstantBufferIsCopiedPerFrameWhenQueued)
    {
        HNamedConstantBuffer source = NewNamedConstantBuffer();
        qeVMath::Vector4 value(1.0f, 2.0f, 3.0f, 4.0f);
        SetNamedConstant(source, 0x77, &value, 1);

        qeArray<Command> buffer;
        buffer.SetCapacity(4);
        // A draw takes the copied constants in operand 1 and a dispatch in operand 3. With a null
        // source the operand stays 0.
        ASSERT_TRUE(AppendCommandWithConstantBuffer(m_Context, buffer, Command(COMMAND_TYPE_DRAW, 0, 0, 0, 0), source));
        ASSERT_TRUE(AppendCommandWithConstantBuffer(m_Context, buffer, Command(COMMAND_TYPE_DISPATCH_COMPUTE, 1, 1, 1), source));
        ASSERT_TRUE(AppendCommandWithConstantBuffer(m_Context, buffer, Command(COMMAND_TYPE_DRAW, 0, 0, 0, 0), nullptr));

        // Written after queuing, so the 1 and 4 read below can only come from a copy and not from
        // the source.
        qeVMath::Vector4 changed(9.0f, 9.0f, 9.0f, 9.0f);
        SetNamedConstant(source, 0x77, &changed, 1);

        HNamedConstantBuffer draw_copy = (HNamedConstantBuffer) (uintptr_t) buffer[0].m_Operands[1];
        HNamedConstantBuffer dispatch_copy = (HNamedConstantBuffer) (uintptr_t) buffer[1].m_Operands[3];
        EXPECT_EQ(0u, buffer[2].m_Operands[1]);
        for (HNamedConstantBuffer copy : {draw_copy, dispatch_copy})
        {
            ASSERT_NE(nullptr, copy);
            ASSERT_NE(source, copy);
            qeVMath::Vector4* values = 0;
            uint32_t count = 0;
            ConstantType type;
            ASSERT_TRUE(GetNamedConstant(copy, 0x77, &values, &count, &type));
            ASSERT_EQ(1u, count);
            EXPECT_EQ(1.0f, values[0].x);
            EXPECT_EQ(4.0f, values[0].w);
        }
        ClearCommands(buffer);
        // The source belongs to the test and is deleted here; the test does not delete the two
        // copies itself.
        DeleteNamedConstantBuffer(source);
    }
}
