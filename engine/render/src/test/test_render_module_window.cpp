// A render script driving real frames (Mesa under Xvfb): it clears to a
// colour and draws the render list entries its predicates select, with a
// constant buffer and a predicate that Lua may collect before the commands
// run; the pixels are read back. Also the "render" functions that need live
// graphics assets: textures and render targets.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_adapter.h>
#include <qesdk/render/material.h>
#include <qesdk/render/render.h>
#include <qesdk/render/render_command.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/render/render_script.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qetest/display.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>

#include "test_render_window.h"
#include "graphics/graphics_private.h"
#include "render/render_private.h"
#include "render/render_script_private.h"
#include "test_render_script_source.h"

using namespace qeGraphics;
using namespace qeRender;

namespace
{
    // Three quads in clip space, one per material tag:
    //   "tile"   the left half (drawn by the script's first predicate),
    //   "late"   the top right quarter (drawn by a predicate made in update),
    //   "hidden" the whole window (no predicate selects it).
    enum Quad { QUAD_TILE = 0, QUAD_LATE = 1, QUAD_HIDDEN = 2, QUAD_COUNT = 3 };

    // Two triangles of three vertices per quad, four floats (x, y, z, w) per vertex. The 6 here is
    // the vertex count that MakeScene puts in each draw object, so the two have to change
    // together. Y points up: the "late" quad runs from 0 to 1 in both x and y, which is the top
    // right quarter of the window.
    const float QUADS[QUAD_COUNT][6][4] = {
        { { -1, -1, 0, 1 }, { 0, -1, 0, 1 }, { 0, 1, 0, 1 }, { -1, -1, 0, 1 }, { 0, 1, 0, 1 }, { -1, 1, 0, 1 } },
        { { 0, 0, 0, 1 }, { 1, 0, 0, 1 }, { 1, 1, 0, 1 }, { 0, 0, 0, 1 }, { 1, 1, 0, 1 }, { 0, 1, 0, 1 } },
        { { -1, -1, 0, 1 }, { 1, -1, 0, 1 }, { 1, 1, 0, 1 }, { -1, -1, 0, 1 }, { 1, 1, 0, 1 }, { -1, 1, 0, 1 } },
    };

    // The array is indexed by Quad. Frame hands it to the dispatch function and gives each render
    // list entry its index, so the scene has to stay alive while frames are drawn. The pointers
    // and handles inside belong to the fixture, which deletes them in TearDown.
    struct Scene
    {
        DrawObject m_Objects[QUAD_COUNT];
    };

    // The colours are picked so that a mistake shows up in the pixels. The "tile" draw is queued
    // while tint is magenta, then tint turns green: magenta on the left half means the draw kept
    // its own copy of the values, green means it read the buffer too late. The "late" draw passes
    // no constants, so that quad shows the tint of its own draw object.
    const char* RENDER_SCRIPT =
        "function init(self)\n"
        "    self.tile = render.predicate({'tile'})\n"
        "    self.constants = render.constant_buffer()\n"
        "    self.frames = 0\n"
        "end\n"
        "\n"
        "function update(self, dt)\n"
        "    self.frames = self.frames + 1\n"
        "    render.set_render_target(nil)\n"
        "    render.set_viewport(0, 0, render.get_window_width(), render.get_window_height())\n"
        "    render.disable_state(graphics.STATE_DEPTH_TEST)\n"
        "    render.disable_state(graphics.STATE_BLEND)\n"
        "    render.set_color_mask(true, true, true, true)\n"
        "    render.clear({[graphics.BUFFER_TYPE_COLOR0_BIT] = vmath.vector4(0, 0, 1, 1),\n"
        "                  [graphics.BUFFER_TYPE_DEPTH_BIT] = 1})\n"
        "    render.set_view(vmath.matrix4())\n"
        "    render.set_projection(vmath.matrix4())\n"
        "    -- the draw keeps the colour the buffer had when it was queued\n"
        "    self.constants.tint = vmath.vector4(1, 0, 1, 1)\n"
        "    render.draw(self.tile, {constants = self.constants})\n"
        "    self.constants.tint = vmath.vector4(0, 1, 0, 1)\n"
        "    -- a predicate nothing keeps: the collector may take it before the draw runs\n"
        "    render.draw(render.predicate({'late'}))\n"
        "    collectgarbage()\n"
        "    collectgarbage()\n"
        "end\n";

    // Holds what a test creates in members, so that TearDown can release it even when an assertion
    // ends the test early. For a drawing test the order is Link, MakeScene, LoadScript,
    // InitRenderScriptInstance, then Frame once per frame.
    class RenderModuleWindowTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        // The render scripts run in a script context of their own.
        bool UseScriptContext() override { return true; }
        // Used only as a hook: the parameters are left as they are. It reads the Lua state from
        // m_Script, so the script context has to exist by the time this runs. The stack height
        // taken here is what TearDown compares with.
        void SetUpRenderParams(RenderContextParams&) override
        {
            qeHashEnableReverseHash(true);
            L = qeScript::GetLuaState(m_Script);
            m_Top = lua_gettop(L);
        }

        // Releases in reverse order of dependence: the instance before the script it was made
        // from, the materials before the program they were made with, and all of it before the
        // base class tears down. The null checks cover tests that stopped early and the test that
        // deletes its own instance and script.
        void TearDown() override
        {
            if (m_Instance)
                DeleteRenderScriptInstance(m_Instance);
            if (m_RenderScript)
                DeleteRenderScript(m_Render, m_RenderScript);
            // A test that has already deleted the render context and set m_Render to 0 must not
            // have called MakeScene; with an empty list this loop never uses the null context.
            for (Material* material : m_Materials)
                DeleteMaterial(m_Render, material);
            for (HNamedConstantBuffer buffer : m_Buffers)
                DeleteNamedConstantBuffer(buffer);
            for (HVertexBuffer buffer : m_VertexBuffers)
                DeleteVertexBuffer(buffer);
            if (m_Program)
                DeleteProgram(m_Context, m_Program);
            // L is still null if set-up ended before the hook ran, and then there is no starting
            // height to compare with.
            if (L)
            {
                EXPECT_EQ(m_Top, lua_gettop(L)) << "the Lua stack is balanced";
            }
            // The switch takes no context, so it is not tied to this fixture's objects; it is put
            // back here for the tests that run after this one.
            qeHashEnableReverseHash(false);
            qeRenderTest::RenderWindowTest::TearDown();
        }

        // Must run before MakeScene, which creates its materials from m_Program. The program is
        // stored in the member for TearDown to delete, and returned so that the test can assert on
        // it.
        HProgram Link()
        {
            m_Program = qeRenderTest::LinkProgram(m_Context, "module", qeRenderTest::TINT_VERTEX, qeRenderTest::TINT_FRAGMENT);
            return m_Program;
        }

        // One material per quad, tagged with the quad's tag, its own tint and
        // its own vertex buffer.
        void MakeScene(Scene* scene)
        {
            // Both tables follow the order of the Quad enum, as QUADS does, so one index picks the
            // tag, the tint and the vertices of the same quad.
            const char* tags[QUAD_COUNT] = { "tile", "late", "hidden" };
            // Red for "tile" should not reach the screen, because the script's constants replace
            // it with magenta. Yellow for "late" should. Green for "hidden" is the colour the test
            // counts and expects nowhere.
            const qeVMath::Vector4 tints[QUAD_COUNT] = {
                qeVMath::Vector4(1, 0, 0, 1), qeVMath::Vector4(1, 1, 0, 1), qeVMath::Vector4(0, 1, 0, 1),
            };
            for (int i = 0; i < QUAD_COUNT; ++i)
            {
                Material* material = NewMaterial(m_Render, m_Program);
                // A fatal assertion only returns from this function, not from the test, which is
                // why the caller checks HasFatalFailure afterwards. Each object is pushed to its
                // list right after its check, so a later failure still leaves it for TearDown to
                // delete.
                ASSERT_NE(nullptr, material);
                m_Materials.push_back(material);
                uint64_t tag = qeHashString64(tags[i]);
                // The key returned for the tag list is what a render list entry carries in place
                // of the tag itself. Frame copies it into the entry, and the predicates select
                // entries by it.
                m_TagListKeys[i] = SetMaterialTags(material, 1, &tag);
                // sizeof(QUADS[i]) is the size of one quad, 6 vertices of 4 floats, or 96 bytes,
                // not that of the whole table.
                HVertexBuffer vertices = NewVertexBuffer(m_Context, sizeof(QUADS[i]), QUADS[i], BUFFER_USAGE_STATIC_DRAW);
                ASSERT_NE(nullptr, vertices);
                m_VertexBuffers.push_back(vertices);
                HNamedConstantBuffer tint = NewNamedConstantBuffer();
                SetNamedConstant(tint, qeHashString64("tint"), &tints[i], 1);
                m_Buffers.push_back(tint);

                DrawObject& o = scene->m_Objects[i];
                o.m_Material = material;
                o.m_VertexBuffers[0] = vertices;
                o.m_VertexDeclarations[0] = GetMaterialVertexDeclaration(material);
                o.m_PrimitiveType = PRIMITIVE_TRIANGLES;
                o.m_VertexCount = 6;
                o.m_ConstantBuffer = tint;
            }
        }

        // What the engine does each frame around the render script.
        void Frame(Scene* scene)
        {
            // The list is built anew each frame. The dispatch index has to come from the
            // registration that follows the reset, since the entries below store it.
            ResetRenderList(m_Render);
            uint8_t dispatch = RegisterRenderDispatchNoVisibility(m_Render, qeRenderTest::DrawObjectDispatch, scene->m_Objects);
            RenderListEntry* entries = AllocRenderListEntries(m_Render, QUAD_COUNT);
            for (int i = 0; i < QUAD_COUNT; ++i)
            {
                // Gives the fields that are not assigned below a known value of zero.
                memset(&entries[i], 0, sizeof(entries[i]));
                entries[i].m_UserData = (uint64_t) i;
                // The quads differ in material and vertex buffer, so each gets a batch key of its
                // own (0, 1, 2) and they are not merged into one batch.
                entries[i].m_BatchKey = (uint32_t) i;
                entries[i].m_TagListKey = m_TagListKeys[i];
                entries[i].m_Dispatch = dispatch;
            }
            // The end pointer is one past the last entry, so the range covers exactly the
            // QUAD_COUNT entries allocated above.
            SubmitRenderListEntries(m_Render, entries, entries + QUAD_COUNT);
            // Calls the script's update. Nothing after it in Frame draws, so the queued commands
            // have to be carried out within this call for ReadFrame to see their result.
            EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, UpdateRenderScriptInstance(m_Instance, 1.0f / 60.0f));
        }

        // Creates the script and an instance of it but does not call the script's init; a test
        // whose update relies on init has to call InitRenderScriptInstance itself. The assertions
        // return only from here, so callers check HasFatalFailure.
        void LoadScript(const char* source)
        {
            m_Source.reset(new qeRenderScriptTest::Source(source, "/render/module_test.render_script"));
            m_RenderScript = NewRenderScript(m_Render, m_Source->Get());
            ASSERT_NE(nullptr, m_RenderScript);
            m_Instance = NewRenderScriptInstance(m_Render, m_RenderScript);
            ASSERT_NE(nullptr, m_Instance);
        }

        // Writes a frame as a binary PPM (for looking at it by eye) when the
        // environment names a file.
        void DumpFrame(const std::vector<uint8_t>& frame)
        {
            const char* path = getenv("QE_RENDER_MODULE_FRAME");
            // A variable that is unset or set to an empty string turns the dump off.
            if (!path || !path[0])
                return;
            qeTest::WriteFramePpm(path, frame, m_Width, m_Height);
        }

        lua_State*                 L = 0;
        int                        m_Top = 0;
        std::unique_ptr<qeRenderScriptTest::Source> m_Source;
        HRenderScript              m_RenderScript = 0;
        HRenderScriptInstance      m_Instance = 0;
        HProgram                   m_Program = 0;
        // Filled by MakeScene and read by Frame, indexed by Quad.
        uint32_t                   m_TagListKeys[QUAD_COUNT] = {};
        std::vector<Material*>     m_Materials;
        std::vector<HNamedConstantBuffer> m_Buffers;
        std::vector<HVertexBuffer> m_VertexBuffers;
    };

    TEST_F(RenderModuleWindowTest, ScriptClearsAndDrawsPredicateEntries)
    {
        ASSERT_NE(nullptr, Link());
        Scene scene;
        MakeScene(&scene);
        ASSERT_FALSE(HasFatalFailure());
        LoadScript(RENDER_SCRIPT);
        ASSERT_FALSE(HasFatalFailure());
        // init creates the predicate and the constant buffer that update uses, so it has to
        // succeed before the first frame.
        ASSERT_EQ(RENDER_SCRIPT_RESULT_OK, InitRenderScriptInstance(m_Instance));

        // Several frames, because update forces garbage collection at its end: the later ones show
        // that drawing still works after predicates from earlier frames may have been collected.
        for (int frame = 0; frame < 3; ++frame)
        {
            SCOPED_TRACE(frame);
            Frame(&scene);
            std::vector<uint8_t> pixels = ReadFrame();
            // Counts pixels of pure green, four bytes per pixel. The "hidden" quad covers the
            // whole window, so drawing it would leave green behind. Green is also the tint written
            // after the "tile" draw was queued, so a draw that read the constants too late would
            // raise the count as well.
            size_t green = 0;
            for (size_t p = 0; p < pixels.size(); p += 4)
                green += pixels[p + 1] == 255 && pixels[p + 0] == 0 && pixels[p + 2] == 0 ? 1 : 0;
            EXPECT_EQ(0u, green) << "no predicate selects the 'hidden' quad";
            if (frame == 0)
                DumpFrame(pixels);
            // ReadFrame is top row first: y 0 is the window's top.
            EXPECT_EQ("255,0,255,255", Pixel(pixels, m_Width / 4, m_Height / 2)) << "left half: 'tile' with the queued constants";
            // Three quarters across and one quarter down is (0.5, 0.5) in clip space, inside the
            // "late" quad. The next sample, three quarters down, is (0.5, -0.5), which neither
            // drawn quad covers, so the clear colour has to show there.
            EXPECT_EQ("255,255,0,255", Pixel(pixels, 3 * m_Width / 4, m_Height / 4)) << "top right: 'late'";
            EXPECT_EQ("0,0,255,255", Pixel(pixels, 3 * m_Width / 4, 3 * m_Height / 4)) << "bottom right: the clear colour";
            ClearRenderObjects(m_Render);
        }
        // Reads the table behind self straight from the registry. The table and the field are both
        // popped below, as TearDown checks the stack height.
        lua_rawgeti(L, LUA_REGISTRYINDEX, m_Instance->m_RenderScriptDataReference);
        lua_getfield(L, -1, "frames");
        EXPECT_EQ(3, (int) lua_tointeger(L, -1)) << "fields on self persist between frames";
        lua_pop(L, 2);
    }

    // The functions that look at live assets: a render target's colour
    // texture bound by handle or by resource name, a missing depth texture,
    // the cube-map face check, and a plain texture handle.
    TEST_F(RenderModuleWindowTest, TexturesAndRenderTargets)
    {
        // update can stay empty because the test runs its own Lua snippets. The instance is needed
        // for its command buffer and its named resources.
        LoadScript("function update(self, dt) end\n");
        ASSERT_FALSE(HasFatalFailure());

        // Only the COLOR0 slot is filled in and requested. That the target has no depth texture is
        // what the depth case below relies on.
        RenderTargetCreationParams params;
        uint32_t color = GetBufferTypeIndex(BUFFER_TYPE_COLOR0_BIT);
        params.m_ColorBufferCreationParams[color].m_Width = 8;
        params.m_ColorBufferCreationParams[color].m_Height = 8;
        params.m_ColorBufferCreationParams[color].m_OriginalWidth = 8;
        params.m_ColorBufferCreationParams[color].m_OriginalHeight = 8;
        params.m_ColorBufferParams[color].m_Format = TEXTURE_FORMAT_RGBA;
        params.m_ColorBufferParams[color].m_Width = 8;
        params.m_ColorBufferParams[color].m_Height = 8;
        HRenderTarget target = NewRenderTarget(m_Context, BUFFER_TYPE_COLOR0_BIT, params);
        ASSERT_NE(0u, target);
        HTexture color_texture = GetRenderTargetTexture(m_Context, target, BUFFER_TYPE_COLOR0_BIT);
        ASSERT_NE(0u, color_texture);
        AddRenderScriptInstanceRenderResource(m_Instance, "offscreen", target, RENDER_RESOURCE_TYPE_RENDER_TARGET);

        // Set as globals because each case is compiled as a chunk of its own. The handles travel
        // through lua_Number, and the operand checks further down show that they come back
        // unchanged.
        lua_pushnumber(L, (lua_Number) target);
        lua_setglobal(L, "target");
        lua_pushnumber(L, (lua_Number) color_texture);
        lua_setglobal(L, "color_texture");

        // The render functions act on the current script instance, so it has to be set before any
        // case runs. SetInstance takes the value off the stack, which is why no pop follows.
        lua_rawgeti(L, LUA_REGISTRYINDEX, m_Instance->m_InstanceReference);
        qeScript::SetInstance(L);
        struct Case
        {
            const char* m_Source;
            const char* m_Error;   // null: must run
        };
        // The order matters: the five cases that must run queue one command each, and those
        // commands are checked by index below. The failing cases must queue nothing, or the buffer
        // size would not be 5.
        const Case cases[] = {
            { "render.enable_texture(0, target)", 0 },
            { "render.enable_texture('tex', 'offscreen', graphics.BUFFER_TYPE_COLOR0_BIT)", 0 },
            { "render.enable_texture(1, color_texture)", 0 },
            { "render.set_render_target(target, {transient = {graphics.BUFFER_TYPE_DEPTH_BIT}})", 0 },
            { "render.set_render_target('offscreen')", 0 },
            { "render.enable_texture(0, target, graphics.BUFFER_TYPE_DEPTH_BIT)", "does not have a texture for the specified buffer type (type=BUFFER_TYPE_DEPTH_BIT)." },
            { "render.enable_texture(0, target, 3)", "Unknown buffer type supplied (3)." },
            { "render.set_render_target(target, {face = 1})", "The 'face' option can only be used with a cubemap render target." },
            { "render.set_render_target(color_texture)", "does not have the correct type." },
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Source);
            int top = lua_gettop(L);
            ASSERT_EQ(0, luaL_loadstring(L, c.m_Source));
            int status = lua_pcall(L, 0, 0, 0);
            // The message is copied before the pop, since Lua may free the string once it is off
            // the stack.
            std::string error = status ? lua_tostring(L, -1) : "";
            if (status)
                lua_pop(L, 1);
            if (c.m_Error)
            {
                // Only part of the message is compared, so whatever the error puts in front of it,
                // such as a position or a handle, does not matter.
                EXPECT_NE(std::string::npos, error.find(c.m_Error)) << error;
            }
            else
            {
                EXPECT_EQ(0, status) << error;
            }
            EXPECT_EQ(top, lua_gettop(L));
        }
        lua_pushnil(L);
        qeScript::SetInstance(L);

        qeArray<Command>& buffer = m_Instance->m_CommandBuffer;
        // Fatal, because the checks below index the first five commands.
        ASSERT_EQ(5u, buffer.Size());
        EXPECT_EQ((uint32_t) COMMAND_TYPE_ENABLE_TEXTURE, buffer[0].m_Type);
        // For enable_texture, operand 0 is the name hash, operand 1 the unit and operand 2 the
        // texture. Binding to unit 0 leaves the hash at 0; binding to 'tex' puts its hash in
        // operand 0; binding to unit 1 puts 1 in operand 1.
        EXPECT_EQ(0u, buffer[0].m_Operands[0]);
        EXPECT_EQ(0u, buffer[0].m_Operands[1]);
        EXPECT_EQ(color_texture, buffer[0].m_Operands[2]) << "a render target binds its COLOR0 texture";
        EXPECT_EQ(qeHashString64("tex"), buffer[1].m_Operands[0]);
        EXPECT_EQ(color_texture, buffer[1].m_Operands[2]);
        EXPECT_EQ(1u, buffer[2].m_Operands[1]);
        EXPECT_EQ(color_texture, buffer[2].m_Operands[2]);
        EXPECT_EQ((uint32_t) COMMAND_TYPE_SET_RENDER_TARGET, buffer[3].m_Type);
        EXPECT_EQ(target, buffer[3].m_Operands[0]);
        EXPECT_EQ((uint64_t) BUFFER_TYPE_DEPTH_BIT, buffer[3].m_Operands[1]);
        // The name 'offscreen' was already turned into the target's handle when the command was
        // queued.
        EXPECT_EQ(target, buffer[4].m_Operands[0]);

        // Run them (binding the target, then the default framebuffer again),
        // then drop the bindings before the target goes.
        ParseCommands(m_Render, buffer.Begin(), buffer.Size());
        // The commands have been run and hold handles to the target deleted below, so they must
        // not be run again.
        buffer.SetSize(0);
        SetRenderTarget(m_Context, 0, RenderTargetOptions());
        // One call for each binding the three enable_texture commands made: units 0 and 1, and the
        // name 'tex'.
        SetTextureBindingByUnit(m_Render, 0, 0);
        SetTextureBindingByUnit(m_Render, 1, 0);
        SetTextureBindingByHash(m_Render, qeHashString64("tex"), 0);
        DeleteRenderTarget(m_Context, target);
    }
}

namespace
{
    // Render targets a script made and never deleted live until the render
    // context ends, which deletes them (LeakSanitizer also checks the records).
    TEST_F(RenderModuleWindowTest, ScriptRenderTargetsEndWithTheRenderContext)
    {
        LoadScript("function update(self, dt) end\n");
        ASSERT_FALSE(HasFatalFailure());
        lua_rawgeti(L, LUA_REGISTRYINDEX, m_Instance->m_InstanceReference);
        qeScript::SetInstance(L);
        // Creates targets in both call forms, without and with a name, and deletes one of them.
        // The locals end with the chunk, so afterwards no Lua variable refers to the targets. The
        // three results land on the stack in return order: kept at -3, also_kept at -2, deleted at
        // -1.
        const char* source =
            "local params = {[graphics.BUFFER_TYPE_COLOR0_BIT] = {format = graphics.TEXTURE_FORMAT_RGBA, width = 8, height = 8}}\n"
            "local kept = render.render_target(params)\n"
            "local deleted = render.render_target(params)\n"
            "local also_kept = render.render_target('named', params)\n"
            "render.delete_render_target(deleted)\n"
            "return kept, also_kept, deleted\n";
        ASSERT_EQ(0, luaL_loadstring(L, source));
        ASSERT_EQ(0, lua_pcall(L, 0, 3, 0)) << lua_tostring(L, -1);
        HRenderTarget kept = (HRenderTarget) lua_tonumber(L, -3);
        HRenderTarget also_kept = (HRenderTarget) lua_tonumber(L, -2);
        HRenderTarget deleted = (HRenderTarget) lua_tonumber(L, -1);
        lua_pop(L, 3);
        lua_pushnil(L);
        qeScript::SetInstance(L);
        // Validity is asked of the graphics context, which outlives the render context here; that
        // makes the same question possible again after the render context is gone.
        EXPECT_TRUE(IsAssetHandleValid(m_Context, kept));
        EXPECT_TRUE(IsAssetHandleValid(m_Context, also_kept));
        EXPECT_FALSE(IsAssetHandleValid(m_Context, deleted));

        // The instance and its script may go first: the targets stay.
        DeleteRenderScriptInstance(m_Instance);
        // Cleared so that TearDown does not delete the instance a second time; the same goes for
        // the script below.
        m_Instance = 0;
        DeleteRenderScript(m_Render, m_RenderScript);
        m_RenderScript = 0;
        EXPECT_TRUE(IsAssetHandleValid(m_Context, kept));

        // Deleted inside the test, while m_Context still exists, so that the handles can be
        // checked afterwards.
        EXPECT_EQ(RESULT_OK, DeleteRenderContext(m_Render, m_Script));
        m_Render = 0;
        EXPECT_FALSE(IsAssetHandleValid(m_Context, kept));
        EXPECT_FALSE(IsAssetHandleValid(m_Context, also_kept));
    }
}
