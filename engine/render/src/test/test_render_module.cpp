// The "render" module over the fake device: the commands each function
// queues, the buffer's fixed capacity, the argument errors (one table of
// cases), and the refusal outside a render script instance.
#include "test_render.h"

#include "../../../script/src/test/test_script.h"

#include <string.h>

#include <string>
#include <vector>

#include <qesdk/render/camera.h>
#include <qesdk/render/render_command.h>
#include <qesdk/render/render_script.h>
#include <qesdk/script/script_instance.h>

#include "render/render_script_private.h"
#include "test_render_script_source.h"

using namespace qeRender;
using namespace qeRenderTest;

namespace
{
    // Matched with find and not by equality, so the raised message may carry a script position or
    // other text around it.
    const char* const INSTANCE_ERROR = "You can only access render.* functions and values from a render script instance (.render_script file)";

    // Each test runs over its own render context, one render script and one instance, with that
    // instance current in L. Script chunks run through ExpectRun or RunError then queue into the
    // instance's buffer, which the tests read back as raw commands. The tests here do not execute
    // the commands.
    class RenderModuleTest : public qeScriptTest::ScriptTest
    {
    protected:
        // An ASSERT that fails here ends SetUp early and skips the test body, but TearDown still
        // runs, so it has to cope with whatever was not created.
        void SetUp() override
        {
            // Comes first because m_Context, and the Lua state L used at the end, are provided by
            // the base fixture.
            ScriptTest::SetUp();
            InstallFakeDevice(qeGraphics::ADAPTER_FAMILY_OPENGL);
            RenderContextParams params;
            params.m_ScriptContext = m_Context;
            // Neither limit bounds the number of queued commands: FullBuffer finds room for 1024
            // of them with these same parameters.
            params.m_MaxDrawCalls = 16;
            params.m_MaxBatches = 1;
            m_Render = NewRenderContext(GraphicsContext(), params);
            ASSERT_NE(nullptr, m_Render);
            // The module's queries and checks read a real context record:
            // sizes, features and (an empty) asset table.
            m_Render->m_GraphicsContext = &m_Graphics;
            // SizesAndListener expects exactly these numbers back from render.get_width and
            // render.get_height.
            m_Graphics.m_Width = 640;
            m_Graphics.m_Height = 360;

            // The script only has to load. Its update is not called by the tests, which run their
            // own chunks with the instance current.
            m_Script = NewRenderScript(m_Render, m_Source.Get());
            ASSERT_NE(nullptr, m_Script);
            m_Instance = NewRenderScriptInstance(m_Render, m_Script);
            ASSERT_NE(nullptr, m_Instance);
            // Without a current render script instance, the module's functions other than
            // constant_buffer would fail with INSTANCE_ERROR before looking at their arguments.
            MakeCurrent();
            m_Top = lua_gettop(L);
        }

        // Takes things down in the reverse of the order SetUp made them: the instance, then its
        // script, then the context both were created with. The null checks cover a SetUp that
        // stopped partway.
        void TearDown() override
        {
            if (L)
            {
                // The Lua state must stop naming the instance as current before the instance is
                // deleted.
                lua_pushnil(L);
                qeScript::SetInstance(L);
            }
            if (m_Instance)
                DeleteRenderScriptInstance(m_Instance);
            if (m_Script)
                DeleteRenderScript(m_Render, m_Script);
            if (m_Render)
            {
                // Gives the context back the handle it was created with, so its deletion works on
                // the fake device and not on the plain record that SetUp put in its place.
                m_Render->m_GraphicsContext = GraphicsContext();
                EXPECT_EQ(RESULT_OK, DeleteRenderContext(m_Render, m_Context));
            }
            // Follows the deletion of the render context, which was created over the fake device
            // and still uses its handle until then.
            qeGraphics::ResetAdapterRegistryForTesting();
            ScriptTest::TearDown();
        }

        // The handle is just the fake device's address under another type. Its memory is not a
        // qeGraphics::Context record, so code that reads sizes or features through it would read
        // the wrong bytes; m_Graphics stands in for those reads.
        static qeGraphics::HContext GraphicsContext() { return (qeGraphics::HContext) &Device(); }

        // Fetches the instance's Lua value through its registry reference and makes it current. A
        // test that switches to another instance, or to none, calls this again before it runs
        // further render calls.
        void MakeCurrent()
        {
            lua_rawgeti(L, LUA_REGISTRYINDEX, m_Instance->m_InstanceReference);
            qeScript::SetInstance(L);
        }

        // Returns the live buffer by reference, so each call sees what the last chunk added.
        // Nothing in the tests empties it, so sizes add up over a whole test.
        qeArray<Command>& Buffer() { return m_Instance->m_CommandBuffer; }

        // Held by value in the fixture, so it outlives the render context that points at it. Tests
        // change what the module sees by writing its fields, as NamedResources does with the
        // feature bits.
        qeGraphics::Context          m_Graphics;
        qeRenderScriptTest::Source   m_Source{"function update(self, dt) end\n"};
        // These three handles start at 0 so that TearDown can tell which of them SetUp reached.
        HRenderContext               m_Render = 0;
        HRenderScript                m_Script = 0;
        HRenderScriptInstance        m_Instance = 0;
    };

    // Operands are 64-bit integers, so an expected float goes through the same kind of encoding
    // and is then compared exactly, with no tolerance.
    uint64_t F(float value) { return FloatOperand(value); }

    // One row of the expected queue. Operands a command does not use are written as 0, and they
    // are compared too.
    struct ExpectedCommand
    {
        CommandType m_Type;
        uint64_t    m_Operands[4];
    };
}

// The values are written as plain numbers and not as the C++ enumerators, so renumbering an
// enumerator fails here instead of silently changing what scripts see.
TEST_F(RenderModuleTest, ConstantsOnTheModuleTable)
{
    struct { const char* m_Name; int m_Value; } constants[] = {
        {"FRUSTUM_PLANES_SIDES", 4}, {"FRUSTUM_PLANES_ALL", 6}, {"SORT_BACK_TO_FRONT", 1}, {"SORT_FRONT_TO_BACK", 2},
        {"SORT_NONE", 3}, {"TEXTURE_BIT", 1}, {"CONTEXT_EVENT_CONTEXT_LOST", 0}, {"CONTEXT_EVENT_CONTEXT_RESTORED", 1},
    };
    lua_getglobal(L, "render");
    ASSERT_TRUE(lua_istable(L, -1));
    for (auto& c : constants)
    {
        lua_getfield(L, -1, c.m_Name);
        // The type check matters because lua_tointeger gives 0 for nil: a missing
        // CONTEXT_EVENT_CONTEXT_LOST, whose value is 0, would otherwise pass.
        EXPECT_EQ(LUA_TNUMBER, lua_type(L, -1)) << c.m_Name;
        EXPECT_EQ(c.m_Value, (int) lua_tointeger(L, -1)) << c.m_Name;
        // Popping the value puts the module table back at index -1, where the next lua_getfield
        // looks for it.
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

// Each queuing function with valid arguments: one command with the operands
// the executor reads (conversions done at queuing: packed colour, f32
// patterns, truncated masks, booleans as 0/1).
TEST_F(RenderModuleTest, FunctionsQueueTheirCommands)
{
    // The 24 calls stand in the same order as the rows of the expected table, since the two are
    // matched by index. A call added here needs its row at the same position.
    ExpectRun(
        "render.enable_state(4)\n"                          // STATE_BLEND
        "render.disable_state(0)\n"                         // STATE_DEPTH_TEST
        "render.set_render_target(nil)\n"
        "render.set_render_target(nil, {transient = {16, 32}})\n"
        "render.disable_texture(3)\n"
        "render.disable_texture('tex0')\n"
        "render.clear({[1] = vmath.vector4(1.5, 0, 0.5, 1), [16] = 0.5, [32] = 7})\n"
        "render.clear({[16] = 1})\n"
        "render.set_viewport(1, 2, 300, 200)\n"
        "render.set_blend_func(6, 7)\n"
        "render.set_blend_func_separate(1, 0, 14, 2)\n"
        "render.set_blend_equation_separate(1, 2)\n"
        "render.set_color_mask(true, false, true, false)\n"
        "render.set_depth_mask(false)\n"
        "render.set_depth_func(7)\n"
        "render.set_stencil_mask(-1)\n"
        "render.set_stencil_func(5, 1, 255)\n"
        "render.set_stencil_op(0, 7, 2)\n"
        "render.set_cull_face(2)\n"
        "render.set_polygon_offset(-1, -2.5)\n"
        "render.disable_material()\n"
        "render.set_camera()\n"
        "render.set_camera(nil, {use_frustum = true})\n"
        "render.draw_debug3d()\n");
    // In the first clear the mask is 1 + 16 + 32 = 49. Its colour is scaled by 255, truncated and
    // packed with red lowest: 1.5 gives 382, of which the low byte 126 is kept, 0.5 gives 127 and
    // 1 gives 255. The transient list {16, 32} becomes 16 + 32 = 48 in operand 1. A texture named
    // by text puts its hash in operand 0, while a unit number goes in operand 1. The stencil mask
    // -1 becomes 32 set bits.
    const ExpectedCommand expected[] = {
        {COMMAND_TYPE_ENABLE_STATE, {4, 0, 0, 0}},
        {COMMAND_TYPE_DISABLE_STATE, {0, 0, 0, 0}},
        {COMMAND_TYPE_SET_RENDER_TARGET, {0, 0, 0, 0}},
        {COMMAND_TYPE_SET_RENDER_TARGET, {0, 48, 0, 0}},
        {COMMAND_TYPE_DISABLE_TEXTURE, {0, 3, 0, 0}},
        {COMMAND_TYPE_DISABLE_TEXTURE, {qeHashString64("tex0"), 0, 0, 0}},
        {COMMAND_TYPE_CLEAR, {1 | 16 | 32, 126u | (127u << 16) | (255u << 24), F(0.5f), 7}},
        {COMMAND_TYPE_CLEAR, {16, 0, F(1.0f), 0}},
        {COMMAND_TYPE_SET_VIEWPORT, {1, 2, 300, 200}},
        {COMMAND_TYPE_SET_BLEND_FUNC, {6, 7, 0, 0}},
        {COMMAND_TYPE_SET_BLEND_FUNC_SEPARATE, {1, 0, 14, 2}},
        {COMMAND_TYPE_SET_BLEND_EQUATION_SEPARATE, {1, 2, 0, 0}},
        {COMMAND_TYPE_SET_COLOR_MASK, {1, 0, 1, 0}},
        {COMMAND_TYPE_SET_DEPTH_MASK, {0, 0, 0, 0}},
        {COMMAND_TYPE_SET_DEPTH_FUNC, {7, 0, 0, 0}},
        {COMMAND_TYPE_SET_STENCIL_MASK, {0xffffffffu, 0, 0, 0}},
        {COMMAND_TYPE_SET_STENCIL_FUNC, {5, 1, 255, 0}},
        {COMMAND_TYPE_SET_STENCIL_OP, {0, 7, 2, 0}},
        {COMMAND_TYPE_SET_CULL_FACE, {2, 0, 0, 0}},
        {COMMAND_TYPE_SET_POLYGON_OFFSET, {F(-1.0f), F(-2.5f), 0, 0}},
        {COMMAND_TYPE_DISABLE_MATERIAL, {0, 0, 0, 0}},
        {COMMAND_TYPE_SET_RENDER_CAMERA, {0, 0, 0, 0}},
        {COMMAND_TYPE_SET_RENDER_CAMERA, {0, 0, 0, 0}},  // no camera: the flag stays off
        {COMMAND_TYPE_DRAW_DEBUG3D, {0, 0, 0, 0}},
    };
    const uint32_t count = sizeof(expected) / sizeof(expected[0]);
    // Fatal on purpose: the loop below indexes the buffer by the table's length, so a shorter
    // buffer would be read past its end.
    ASSERT_EQ(count, Buffer().Size());
    for (uint32_t i = 0; i < count; ++i)
    {
        EXPECT_EQ((uint32_t) expected[i].m_Type, Buffer()[i].m_Type) << "command " << i;
        for (int o = 0; o < 4; ++o)
        {
            // Checks all four operands, so a leftover value in one that the command does not use
            // is a failure as well.
            EXPECT_EQ(expected[i].m_Operands[o], Buffer()[i].m_Operands[o]) << "command " << i << " operand " << o;
        }
    }
}

// Matrices, frustums and constant buffers are copied when queued: changing
// the script's values afterwards does not reach the commands.
TEST_F(RenderModuleTest, DrawAndMatricesQueueCopies)
{
    // The chunk changes m and cb after queuing from them, so a command that kept a reference would
    // show 9 in the view matrix or 0 in the tint. pred and cb are globals because they must stay
    // reachable after the chunk ends: the test reads the predicate through a command and looks cb
    // up by name.
    ExpectRun(
        "pred = render.predicate({'tile', hash('model')})\n"
        "cb = render.constant_buffer()\n"
        "cb.tint = vmath.vector4(1, 2, 3, 4)\n"
        "local m = vmath.matrix4()\n"
        "m.m03 = 5\n"
        "render.set_view(m)\n"
        "render.set_projection(m)\n"
        "m.m03 = 9\n"
        "render.draw(pred)\n"
        "render.draw(pred, nil)\n"
        "render.draw(pred, {frustum = m, frustum_planes = render.FRUSTUM_PLANES_ALL, constants = cb, sort_order = render.SORT_NONE})\n"
        "cb.tint = vmath.vector4(0)\n"
        "render.draw_debug3d({frustum = m})\n");
    // Two matrices, three draws and one debug draw. The count must hold before the fixed indices
    // below are used.
    ASSERT_EQ(6u, Buffer().Size());
    for (uint32_t i = 0; i < 2; ++i)
    {
        // A matrix command carries the address of its copy in operand 0. The script's m03 is row 0
        // of column 3, hence m_Col[3].x here.
        const qeVMath::Matrix4* view = (const qeVMath::Matrix4*) (uintptr_t) Buffer()[i].m_Operands[0];
        ASSERT_NE(nullptr, view);
        EXPECT_EQ(5.0f, view->m_Col[3].x) << "the matrix as it was when queued";
    }
    EXPECT_EQ((uint32_t) COMMAND_TYPE_SET_VIEW, Buffer()[0].m_Type);
    EXPECT_EQ((uint32_t) COMMAND_TYPE_SET_PROJECTION, Buffer()[1].m_Type);

    const Command& plain = Buffer()[2];
    EXPECT_EQ((uint32_t) COMMAND_TYPE_DRAW, plain.m_Type);
    // A draw's operands are the predicate, the constants copy, the frustum options and the sort
    // order, in that order.
    Predicate* predicate = (Predicate*) (uintptr_t) plain.m_Operands[0];
    ASSERT_NE(nullptr, predicate);
    // One tag was given as text and the other as a hash, and both must be counted.
    EXPECT_EQ(2u, predicate->m_TagCount);
    EXPECT_EQ(0u, plain.m_Operands[1]);
    EXPECT_EQ(0u, plain.m_Operands[2]);
    // A sort order of 0 means none was given: the values scripts can name are 1, 2 and 3, so even
    // SORT_NONE differs from an absent option.
    EXPECT_EQ(0u, plain.m_Operands[3]);
    EXPECT_EQ(plain.m_Operands[0], Buffer()[3].m_Operands[0]) << "nil options draw the same way";
    EXPECT_EQ(0u, Buffer()[3].m_Operands[2]);

    const Command& full = Buffer()[4];
    EXPECT_EQ(plain.m_Operands[0], full.m_Operands[0]);
    const FrustumOptions* frustum = (const FrustumOptions*) (uintptr_t) full.m_Operands[2];
    ASSERT_NE(nullptr, frustum);
    // This draw was queued after m03 went from 5 to 9, so it holds the later value while the view
    // and projection above keep the earlier one.
    EXPECT_EQ(9.0f, frustum->m_Matrix.m_Col[3].x);
    EXPECT_EQ(6u, frustum->m_NumPlanes);
    EXPECT_EQ((uint64_t) SORT_NONE, full.m_Operands[3]);
    HNamedConstantBuffer copy = (HNamedConstantBuffer) (uintptr_t) full.m_Operands[1];
    ASSERT_NE(nullptr, copy) << "the per-frame copy of the buffer";
    // Reads the script's own buffer to prove the queued one is a different object. Popping it is
    // harmless to the handle, as the global cb still holds the value.
    lua_getglobal(L, "cb");
    HNamedConstantBuffer original = ToRenderScriptConstantBuffer(L, -1);
    lua_pop(L, 1);
    EXPECT_NE(original, copy);
    qeVMath::Vector4* values = 0;
    uint32_t num_values = 0;
    ConstantType type;
    // Constants are looked up by the hash of their name. The script has since set tint to zero, so
    // finding 1 shows that the values were copied, not just the handle.
    ASSERT_TRUE(GetNamedConstant(copy, qeHashString64("tint"), &values, &num_values, &type));
    ASSERT_EQ(1u, num_values);
    EXPECT_EQ(1.0f, values[0].x) << "the copy keeps the value it had when queued";

    const Command& debug = Buffer()[5];
    EXPECT_EQ((uint32_t) COMMAND_TYPE_DRAW_DEBUG3D, debug.m_Type);
    const FrustumOptions* debug_frustum = (const FrustumOptions*) (uintptr_t) debug.m_Operands[0];
    ASSERT_NE(nullptr, debug_frustum);
    // The options gave no frustum_planes, so the count is FRUSTUM_PLANES_SIDES, 4, and not the 6
    // asked for in the full draw.
    EXPECT_EQ(4u, debug_frustum->m_NumPlanes) << "the side planes by default";
    // The instance frees the copies when it clears its buffer (no leak under ASan).
}

// Named render resources: materials and compute programs by name (text or
// hash), each refused when of another kind.
TEST_F(RenderModuleTest, NamedResources)
{
    // Made-up addresses are enough, because the test only checks that the registered pointer turns
    // up in the command. They differ so that one resource cannot pass for the other.
    Material* material = (Material*) (uintptr_t) 0x1000;
    ComputeProgram* program = (ComputeProgram*) (uintptr_t) 0x2000;
    AddRenderScriptInstanceRenderResource(m_Instance, "mat", (uint64_t) (uintptr_t) material, RENDER_RESOURCE_TYPE_MATERIAL);
    AddRenderScriptInstanceRenderResource(m_Instance, "blur", (uint64_t) (uintptr_t) program, RENDER_RESOURCE_TYPE_COMPUTE);
    // The feature enumerator is a bit position, hence the shift. It must be set before the chunk
    // runs, or the compute calls in it would raise.
    m_Graphics.m_ContextFeatures = 1u << qeGraphics::CONTEXT_FEATURE_COMPUTE_SHADER;

    // The first two calls name the same material by text and by hash and must queue the same
    // pointer.
    ExpectRun("render.enable_material('mat')\n"
              "render.enable_material(hash('mat'))\n"
              "render.set_compute('blur')\n"
              "render.set_compute()\n"
              "render.dispatch_compute(8, 4, 1)\n"
              "render.dispatch_compute(1, 1, 1, {constants = render.constant_buffer()})\n");
    ASSERT_EQ(6u, Buffer().Size());
    EXPECT_EQ((uint32_t) COMMAND_TYPE_ENABLE_MATERIAL, Buffer()[0].m_Type);
    EXPECT_EQ((uint64_t) (uintptr_t) material, Buffer()[0].m_Operands[0]);
    EXPECT_EQ((uint64_t) (uintptr_t) material, Buffer()[1].m_Operands[0]);
    EXPECT_EQ((uint32_t) COMMAND_TYPE_SET_COMPUTE, Buffer()[2].m_Type);
    EXPECT_EQ((uint64_t) (uintptr_t) program, Buffer()[2].m_Operands[0]);
    EXPECT_EQ(0u, Buffer()[3].m_Operands[0]) << "no argument: no program";
    EXPECT_EQ((uint32_t) COMMAND_TYPE_DISPATCH_COMPUTE, Buffer()[4].m_Type);
    EXPECT_EQ(8u, Buffer()[4].m_Operands[0]);
    EXPECT_EQ(4u, Buffer()[4].m_Operands[1]);
    EXPECT_EQ(1u, Buffer()[4].m_Operands[2]);
    // Operand 3 holds the constants, after the three group counts, and is 0 when no options are
    // given.
    EXPECT_EQ(0u, Buffer()[4].m_Operands[3]);
    EXPECT_NE(0u, Buffer()[5].m_Operands[3]) << "a per-frame copy of the constants";

    // These names are registered, but as another kind, so the lookup succeeds and the kind check
    // refuses them. A name that is not registered gives a different message, covered in
    // ArgumentErrors.
    EXPECT_NE(std::string::npos, RunError("render.enable_material('blur')").find("Render resource is not a material."));
    EXPECT_NE(std::string::npos, RunError("render.set_compute('mat')").find("Render resource is not a compute program."));
    EXPECT_NE(std::string::npos, RunError("render.enable_texture(0, 'mat')").find("Render resource is not a render target"));

    // Without compute support both compute functions refuse.
    m_Graphics.m_ContextFeatures = 0;
    // The name blur is still registered, so this refusal comes from the feature bit and not from a
    // failed lookup.
    EXPECT_NE(std::string::npos, RunError("render.set_compute('blur')").find("Compute shaders are not supported on this device or platform."));
    EXPECT_NE(std::string::npos, RunError("render.dispatch_compute(1, 1, 1)").find("Compute shaders are not supported on this device or platform."));
    // Still the six commands from the chunk above: none of the five refused calls added one.
    EXPECT_EQ(6u, Buffer().Size());
}

// The argument errors, as one table of cases: each must raise its text,
// queue nothing and leave the Lua stack where it was.
TEST_F(RenderModuleTest, ArgumentErrors)
{
    // Each case pairs a function with the text its error must contain; the wrapper delays the call
    // until the loop runs it. Some expected texts show the converted argument: 0/0 is reported as
    // 0, and unit 4294967295 as 2147483647. Neighbouring cases separate checks that run in turn:
    // face 6 is out of range, while face 2 is in range but needs a cubemap target; blend equation
    // 5 is unknown, while 4 is known but unsupported by this device.
    ExpectRun(
        "pred = render.predicate({'x'})\n"
        "local m = vmath.matrix4()\n"
        "cases = {\n"
        "  {function() render.enable_state(1) end, 'Invalid state: render.enable_state(1).'},\n"
        "  {function() render.enable_state(7) end, 'Invalid state: render.enable_state(7).'},\n"
        "  {function() render.disable_state(-1) end, 'Invalid state: render.disable_state(-1).'},\n"
        "  {function() render.enable_state('a') end, 'number expected'},\n"
        "  {function() render.set_blend_func(-1, 1) end, 'Invalid blend types: render.set_blend_func(self, -1, 1)'},\n"
        "  {function() render.set_blend_func(1, 15) end, 'Invalid blend types: render.set_blend_func(self, 1, 15)'},\n"
        "  {function() render.set_blend_func(0/0, 1) end, 'Invalid blend types: render.set_blend_func(self, 0, 1)'},\n"
        "  {function() render.set_blend_func_separate(0, 1, 2, 15) end, 'Invalid blend factor in render.set_blend_func_separate'},\n"
        "  {function() render.set_blend_equation_separate(5, 0) end, 'Invalid blend equation in render.set_blend_equation_separate'},\n"
        "  {function() render.set_blend_equation_separate(0, 4) end, 'Blend equation MIN/MAX is not supported on this device in render.set_blend_equation_separate'},\n"
        "  {function() render.set_color_mask(true, true, 1, true) end, 'Expected booleans but got boolean, boolean, number, boolean.'},\n"
        "  {function() render.set_color_mask(true) end, 'Expected booleans but got boolean, no value, no value, no value.'},\n"
        "  {function() render.set_depth_mask(1) end, 'Expected boolean but got number.'},\n"
        "  {function() render.set_depth_func(8) end, 'Invalid depth func: render.set_depth_func(self, 8)'},\n"
        "  {function() render.set_stencil_func(-2, 0, 0) end, 'Invalid stencil func: render.set_stencil_func(self, -2)'},\n"
        "  {function() render.set_stencil_op(0, 8, 1) end, 'Invalid stencil ops: render.set_stencil_op(self, 0, 8, 1)'},\n"
        "  {function() render.set_cull_face(3) end, 'Invalid face types: render.set_cull_face(self, 3)'},\n"
        "  {function() render.set_polygon_offset(1) end, 'number expected'},\n"
        "  {function() render.set_viewport(0, 0, 10) end, 'number expected'},\n"
        "  {function() render.set_view(vmath.vector4()) end, 'matrix4'},\n"
        "  {function() render.set_projection(nil) end, 'matrix4'},\n"
        "  {function() render.clear(5) end, 'table expected'},\n"
        "  {function() render.clear({[2] = vmath.vector4()}) end, 'Unknown buffer type supplied to render.clear.'},\n"
        "  {function() render.clear({color = vmath.vector4()}) end, 'Unknown buffer type supplied to render.clear.'},\n"
        "  {function() render.clear({[1] = 1}) end, 'vector4'},\n"
        "  {function() render.clear({[16] = 'far'}) end, 'Expected a number as the depth of render.clear, got string.'},\n"
        "  {function() render.draw() end, 'No render predicate specified.'},\n"
        "  {function() render.draw(nil) end, 'No render predicate specified.'},\n"
        "  {function() render.draw(vmath.vector4()) end, 'Expected a render predicate (acquired from the render.predicate function)'},\n"
        "  {function() render.draw(pred, 5) end, 'Invalid argument #2 type. Should be table or nil'},\n"
        "  {function() render.draw(pred, {frustum = 1}) end, 'matrix4'},\n"
        "  {function() render.draw(pred, {frustum = m, frustum_planes = 'all'}) end, \"Wrong type for table attribute 'frustum_planes'. Expected number, got string\"},\n"
        "  {function() render.draw(pred, {constants = pred}) end, 'Expected a constant buffer (acquired from a render.* function)'},\n"
        "  {function() render.draw(pred, {sort_order = true}) end, \"Wrong type for table attribute 'sort_order'. Expected number, got boolean\"},\n"
        "  {function() render.draw_debug3d({frustum = vmath.vector3()}) end, 'matrix4'},\n"
        "  {function() render.set_render_target(nil, {face = 2}) end, \"The 'face' option can only be used with a cubemap render target.\"},\n"
        "  {function() render.set_render_target(nil, {face = 6}) end, 'Invalid cubemap face: 6.'},\n"
        "  {function() render.set_render_target(nil, {face = 'x'}) end, \"Wrong type for table attribute 'face'. Expected number, got string\"},\n"
        "  {function() render.set_render_target(nil, {transient = 16}) end, \"Wrong type for table attribute 'transient'. Expected table, got number\"},\n"
        "  {function() render.set_render_target(nil, 3) end, 'table expected'},\n"
        "  {function() render.set_render_target(12345) end, \"Asset handle '(asset 12345 type=ASSET_TYPE_NONE)' is not valid.\"},\n"
        "  {function() render.set_render_target(true) end, 'Invalid render target.'},\n"
        "  {function() render.set_render_target('missing') end, \"Could not find render target 'missing'\"},\n"
        "  {function() render.enable_texture(0, {}) end, 'render.enable_texture(unit, handle, buffer_type) for unit 0 called with illegal parameters.'},\n"
        "  {function() render.enable_texture(0, 77) end, \"Texture handle '(asset 77 type=ASSET_TYPE_NONE)' is not valid.\"},\n"
        "  {function() render.enable_texture(0, 'nothing') end, \"Could not find render target 'nothing'\"},\n"
        "  {function() render.enable_texture(16, 'nothing') end, 'Invalid texture unit 16: render.enable_texture takes units 0 to 15.'},\n"
        "  {function() render.enable_texture(-1, 'nothing') end, 'Invalid texture unit -1: render.enable_texture takes units 0 to 15.'},\n"
        "  {function() render.disable_texture(4294967295) end, 'Invalid texture unit 2147483647: render.disable_texture takes units 0 to 15.'},\n"
        "  {function() render.disable_texture({}) end, 'hash or string expected'},\n"
        "  {function() render.enable_material() end, 'render.enable_material was supplied nil as material.'},\n"
        "  {function() render.enable_material('nope') end, \"Could not find material 'nope'\"},\n"
        "  {function() render.enable_material(3) end, 'hash or string expected'},\n"
        "  {function() render.set_compute('x') end, 'Compute shaders are not supported on this device or platform.'},\n"
        "  {function() render.dispatch_compute(1, 1, 1) end, 'Compute shaders are not supported on this device or platform.'},\n"
        "  {function() render.set_camera(0) end, 'Invalid handle.'},\n"
        "  {function() render.set_camera(4294967295) end, 'Invalid handle.'},\n"
        "  {function() render.set_camera(65537) end, 'Invalid handle.'},\n"
        "  {function() render.set_camera({}) end, 'Could not resolve URL.'},\n"
        "  {function() render.set_camera('#camera') end, \"Camera '\"},\n"
        "  {function() render.set_listener(5) end, 'argument 1 to render.set_listener() must be either nil or function'},\n"
        "}\n");

    lua_getglobal(L, "cases");
    ASSERT_TRUE(lua_istable(L, -1));
    // An absolute index, since the loop pushes values above the table and a relative one would
    // shift.
    int cases = lua_gettop(L);
    int count = (int) lua_objlen(L, cases);
    // Keeps the test from passing on a table that came out empty or much shorter than written.
    ASSERT_GT(count, 50);
    for (int i = 1; i <= count; ++i)
    {
        // Pushes the case, its function and its text. Once the text is popped, the function is on
        // top, ready for lua_pcall.
        lua_rawgeti(L, cases, i);
        lua_rawgeti(L, -1, 1);
        lua_rawgeti(L, -2, 2);
        // Copied into a std::string because the pointer from Lua should not be relied on after the
        // value is popped.
        std::string expected = lua_tostring(L, -1);
        lua_pop(L, 1);
        // With the cases table at index n, the case is at n + 1 and the function at n + 2, so this
        // is n + 1. The call removes the function and leaves one error value, and popping that
        // must come back to n + 1.
        int top = lua_gettop(L) - 1;       // without the function the call consumes
        uint32_t queued = Buffer().Size();
        int status = lua_pcall(L, 0, 0, 0);
        // The type check keeps a null pointer out of std::string when the top value is not text.
        std::string error = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
        EXPECT_EQ(LUA_ERRRUN, status) << "case " << i << ": " << expected;
        // A substring search, because Lua may put the chunk name and line in front of the message.
        EXPECT_NE(std::string::npos, error.find(expected)) << "case " << i << ": got '" << error << "', expected '" << expected << "'";
        lua_pop(L, 1);
        EXPECT_EQ(top, lua_gettop(L)) << "case " << i << " left the stack unbalanced";
        // The check must come before the push: a command queued ahead of the error would stay in
        // the buffer and be caught here.
        EXPECT_EQ(queued, Buffer().Size()) << "case " << i << " queued a command";
        lua_pop(L, 1);                     // the case
    }
    lua_pop(L, 1);
}

// The buffer holds the context's command buffer size (1024); the next
// command raises with the capacity and the earlier ones stay queued.
TEST_F(RenderModuleTest, FullBuffer)
{
    EXPECT_EQ(1024u, Buffer().Capacity());
    // A depth mask command holds only a plain 0 or 1, so the buffer fills up without any copied
    // matrices or constants.
    ExpectRun("for i = 1, 1024 do render.set_depth_mask(true) end");
    EXPECT_EQ(1024u, Buffer().Size());
    std::string error = RunError("render.set_view(vmath.matrix4())");
    EXPECT_NE(std::string::npos, error.find("Command buffer is full (1024).")) << error;
    // A draw with both options needs two copies, a frustum and a constant buffer, where the view
    // above needs one, so this covers the refusal that has the most to release.
    error = RunError("render.draw(render.predicate({'a'}), {frustum = vmath.matrix4(), constants = render.constant_buffer()})");
    EXPECT_NE(std::string::npos, error.find("Command buffer is full (1024).")) << error;
    EXPECT_EQ(1024u, Buffer().Size());
    // The last slot still holds a depth mask, so the refused commands did not overwrite it.
    EXPECT_EQ((uint32_t) COMMAND_TYPE_SET_DEPTH_MASK, Buffer()[1023].m_Type);
    // The refused matrix and frustum copies were freed (ASan's leak check).
}

// Every function but "constant_buffer" refuses to run outside a render
// script instance: with no instance, and from a game-object script.
TEST_F(RenderModuleTest, OnlyFromARenderScriptInstance)
{
    // The names come from the module table itself, so a newly added function is tested without
    // being listed here. Sorting gives a fixed order, which pairs does not promise. This runs
    // while the instance is still current.
    ExpectRun("names = {}\n"
              "for name, value in pairs(render) do\n"
              "  if type(value) == 'function' and name ~= 'constant_buffer' then names[#names + 1] = name end\n"
              "end\n"
              "table.sort(names)\n");
    for (int pass = 0; pass < 2; ++pass)
    {
        if (pass == 0)
        {
            lua_pushnil(L);
            qeScript::SetInstance(L);
        }
        else
        {
            SetCurrentInstance(qeScriptTest::KIND_SCRIPT);
        }
        lua_getglobal(L, "names");
        int names = lua_gettop(L);
        int count = (int) lua_objlen(L, names);
        // 39 functions less constant_buffer. Adding or removing a module function means updating
        // this number.
        EXPECT_EQ(38, count) << "the module's 39 functions, those of render targets and predicates included";
        for (int i = 1; i <= count; ++i)
        {
            lua_rawgeti(L, names, i);
            std::string name = lua_tostring(L, -1);
            lua_getglobal(L, "render");
            lua_getfield(L, -1, name.c_str());
            // Called with no arguments, although many of these functions require some. Getting
            // INSTANCE_ERROR from each shows that the instance check comes before the argument
            // checks.
            int status = lua_pcall(L, 0, 0, 0);
            std::string error = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
            EXPECT_EQ(LUA_ERRRUN, status) << name;
            EXPECT_NE(std::string::npos, error.find(INSTANCE_ERROR)) << name << ": " << error;
            // Removes the error, the render table and the name, leaving the names table on top for
            // the next round.
            lua_pop(L, 3);
        }
        lua_pop(L, 1);
    }
    // The buffer is reached through m_Instance, so it can be read even though that instance is not
    // the current one.
    EXPECT_EQ(0u, Buffer().Size());
    // Makes the render script instance current again, so that constant_buffer, left out of the
    // loop, is run once from its normal place.
    MakeCurrent();
    ExpectRun("local cb = render.constant_buffer()");
}

TEST_F(RenderModuleTest, SizesAndListener)
{
    // The listener stores its event in a global, which is how the test sees from C++ that it ran
    // and with what value.
    ExpectRun("assert(render.get_width() == 640 and render.get_height() == 360)\n"
              "render.set_listener(function(self, event) last_event = event end)\n");
    ASSERT_NE(nullptr, m_Render->m_RenderListener);
    // The restored event, 1, is the telling choice: if the listener never ran, last_event would be
    // nil and read as 0, the value of the lost event.
    OnGraphicsContextEvent(m_Render, CONTEXT_EVENT_CONTEXT_RESTORED);
    lua_getglobal(L, "last_event");
    EXPECT_EQ(1, (int) lua_tointeger(L, -1));
    lua_pop(L, 1);
    // Clearing must also work when no listener is set, and leaving the argument out counts as nil.
    // Other types are refused, as ArgumentErrors checks with 5.
    ExpectRun("render.set_listener(nil)\nrender.set_listener(nil)\nrender.set_listener()");
    EXPECT_EQ(nullptr, m_Render->m_RenderListener);
    EXPECT_EQ(0u, Buffer().Size()) << "the listener is set at once, not queued";
}

// "set_camera" finds a camera by handle or by its owner's address and
// queues its handle with the frustum flag.
TEST_F(RenderModuleTest, SetCameraByHandleOrAddress)
{
    HRenderCamera camera = NewRenderCamera(m_Render);
    // 0 is not a usable handle: render.set_camera(0) raises in ArgumentErrors.
    ASSERT_NE(0u, camera);
    qeMessage::URL url;
    // Clears the whole address first, so that no uninitialised field takes part when addresses are
    // compared.
    qeMessage::ClearURL(&url);
    url.m_Socket = qeHashString64("main");
    url.m_Path = qeHashString64("/level/hero");
    url.m_Fragment = qeHashString64("camera");
    SetRenderCameraURL(m_Render, camera, url);
    // Scripts see a camera handle as a plain number, so the test can hand it over through a
    // global.
    lua_pushnumber(L, camera);
    lua_setglobal(L, "cam");

    // The last two calls give the address as a URL value and as text. Both must lead to the same
    // handle as the number does.
    ExpectRun("render.set_camera(cam)\n"
              "render.set_camera(cam, {use_frustum = true})\n"
              "render.set_camera(msg.url('main', '/level/hero', 'camera'), {use_frustum = false})\n"
              "render.set_camera('main:/level/hero#camera', {use_frustum = true})\n");
    ASSERT_EQ(4u, Buffer().Size());
    // Operand 1 for each call in turn: no options gives 0, then true, false and true give 1, 0 and
    // 1.
    const uint64_t flags[4] = {0, 1, 0, 1};
    for (uint32_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ((uint32_t) COMMAND_TYPE_SET_RENDER_CAMERA, Buffer()[i].m_Type) << i;
        EXPECT_EQ((uint64_t) camera, Buffer()[i].m_Operands[0]) << i;
        EXPECT_EQ(flags[i], Buffer()[i].m_Operands[1]) << i;
    }
    // Only the path differs from the registered camera, so a match on socket and fragment alone is
    // not enough.
    std::string error = RunError("render.set_camera('main:/level/villain#camera')");
    EXPECT_NE(std::string::npos, error.find("Camera 'main:/level/villain#camera' not found.")) << error;
    // The flag must be a real boolean: 1 is refused and not taken as true.
    error = RunError("render.set_camera(cam, {use_frustum = 1})");
    EXPECT_NE(std::string::npos, error.find("Wrong type for table attribute 'use_frustum'. Expected boolean, got number")) << error;
    // Deleted only after the calls that need it. The number in cam is unchanged, so the next call
    // shows that an old handle is recognised as no longer valid.
    DeleteRenderCamera(m_Render, camera);
    error = RunError("render.set_camera(cam)");
    EXPECT_NE(std::string::npos, error.find("Invalid handle.")) << "a deleted camera's handle: " << error;
    // The three refused calls queued nothing, and deleting the camera did not remove the commands
    // that name it.
    EXPECT_EQ(4u, Buffer().Size());
}
