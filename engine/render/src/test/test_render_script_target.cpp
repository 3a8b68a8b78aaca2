// Render targets made from Lua tables, predicates and constant buffers of
// render scripts: what reaches the device, one table of argument errors, and
// the lifetimes of predicates and array views across a forced collection.
#include "test_render_script.h"

using namespace qeRender;
using namespace qeRenderTest;
using namespace qeRenderScriptTest;

namespace
{
    // The tests call the render module in two ways: directly from ExpectRun while m_Instance is
    // current, or inside a real update through Frame. The loaded script does nothing but call a
    // global function "frame", so a test sets up its frame by defining that global in Lua. Results
    // are then read from the records of the fake device, from Lua globals or from the render
    // context.
    class RenderScriptTargetTest : public RenderScriptTest
    {
    protected:
        void SetUp() override
        {
            RenderScriptTest::SetUp();
            // The check for nil lets an update run as a no-op until a test has defined frame.
            m_Instance = Load("function update(self) if frame then frame(self) end end\n");
            ASSERT_NE(nullptr, m_Instance);
            MakeCurrent(m_Instance);
            // Formats are published only for a device that supports them;
            // this script context has no device.
            ExpectRun("graphics.TEXTURE_FORMAT_RGBA = graphics.TEXTURE_FORMAT_RGBA or 3");
        }

        void TearDown() override
        {
            ClearCurrent();
            // The global is set to nil so that the test's function, and whatever it refers to, is
            // no longer reachable when the base class tears down.
            lua_pushnil(L);
            lua_setglobal(L, "frame");
            RenderScriptTest::TearDown();
        }

        // Runs one frame whose update calls the global function "frame".
        RenderScriptResult Frame()
        {
            // The instance is taken off before the update, which gets it as an argument, and made
            // current again afterwards. Code after Frame can then go on calling render functions
            // from ExpectRun.
            ClearCurrent();
            RenderScriptResult result = UpdateRenderScriptInstance(m_Instance, 1.0f / 60.0f);
            MakeCurrent(m_Instance);
            return result;
        }

        HRenderScriptInstance m_Instance = 0;
    };
}

// A table of colour, depth and stencil attachments: the record the device
// gets, the handle as a number, the size queries, resizing and deletion.
TEST_F(RenderScriptTargetTest, RenderTargetFromTable)
{
    // This empties the captured log, so the warning checked below can come from the render_target
    // call alone.
    TakeAll();
    // The colour attachment gives its format under the key "formats", the other two under
    // "format"; both spellings are accepted.
    ExpectRun(
        "rt = render.render_target('ignored', {\n"
        "  [graphics.BUFFER_TYPE_COLOR0_BIT] = {formats = graphics.TEXTURE_FORMAT_RGBA, width = 128, height = 64,\n"
        "     min_filter = graphics.TEXTURE_FILTER_NEAREST, mag_filter = graphics.TEXTURE_FILTER_NEAREST, u_wrap = graphics.TEXTURE_WRAP_REPEAT},\n"
        "  [graphics.BUFFER_TYPE_DEPTH_BIT] = {format = graphics.TEXTURE_FORMAT_DEPTH, width = 128, height = 64, flags = render.TEXTURE_BIT},\n"
        "  [graphics.BUFFER_TYPE_STENCIL_BIT] = {format = graphics.TEXTURE_FORMAT_STENCIL, width = 128, height = 64, flags = render.TEXTURE_BIT},\n"
        "  sample_count = 4,\n"
        "})\n"
        "assert(type(rt) == 'number')\n"
        "w = render.get_render_target_width(rt, graphics.BUFFER_TYPE_COLOR0_BIT)\n"
        "h = render.get_render_target_height(rt, graphics.BUFFER_TYPE_DEPTH_BIT)\n");
    EXPECT_TRUE(Contains(TakeText(), "Creating a render target with a stencil texture attachment is currently not supported, defaulting to render buffer."));
    EXPECT_EQ("128", Global("w"));
    EXPECT_EQ("64", Global("h"));
    ASSERT_EQ(1u, Targets().m_Created.size());
    const qeGraphics::RenderTargetCreationParams& p = Targets().m_Created[0];
    // The flags combine colour 0 (1), depth (16) and stencil (32), one bit for each attachment in
    // the table. ArgumentErrors uses the same numbers as raw keys.
    EXPECT_EQ(1u | 16u | 32u, Targets().m_CreatedFlags[0]);
    EXPECT_EQ(qeGraphics::TEXTURE_FORMAT_RGBA, p.m_ColorBufferParams[0].m_Format);
    // The size goes into two records, the texture params and the creation params. One dimension is
    // checked in each.
    EXPECT_EQ(128, p.m_ColorBufferParams[0].m_Width);
    EXPECT_EQ(64, p.m_ColorBufferCreationParams[0].m_Height);
    EXPECT_EQ(qeGraphics::TEXTURE_FILTER_NEAREST, p.m_ColorBufferParams[0].m_MinFilter);
    EXPECT_EQ(qeGraphics::TEXTURE_WRAP_REPEAT, p.m_ColorBufferParams[0].m_UWrap);
    // The table names no load or store operation, so these two values are the defaults filled in
    // for an attachment.
    EXPECT_EQ(0u, p.m_ColorBufferLoadOps[0]);
    EXPECT_EQ(2u, p.m_ColorBufferStoreOps[0]);
    EXPECT_EQ(qeGraphics::TEXTURE_FORMAT_DEPTH, p.m_DepthBufferParams.m_Format);
    // Depth and stencil both asked for a texture through TEXTURE_BIT. Depth gets one, while
    // stencil falls back to a render buffer, as the warning above says.
    EXPECT_EQ(1u, p.m_DepthTexture);
    EXPECT_EQ(0u, p.m_StencilTexture);
    EXPECT_EQ(4u, p.m_SampleCount);
    // The table has no type key, so the target is a 2D one.
    EXPECT_EQ(qeGraphics::TEXTURE_TYPE_2D, p.m_TextureType);

    ExpectRun(
        "render.set_render_target_size(rt, 32, 16)\n"
        "w = render.get_render_target_width(rt, graphics.BUFFER_TYPE_COLOR0_BIT)\n"
        "render.delete_render_target(rt)\n");
    EXPECT_EQ("32", Global("w"));
    EXPECT_TRUE(Targets().m_Live.empty());

    // With or without the name first, the same record.
    ExpectRun(
        "local t = {[graphics.BUFFER_TYPE_COLOR0_BIT] = {format = graphics.TEXTURE_FORMAT_RGBA, width = 8, height = 8}}\n"
        "render.delete_render_target(render.render_target(t))\n"
        "render.delete_render_target(render.render_target('name', t))\n");
    // Index 0 is the target from the first half of the test, which stays in the creation log after
    // its deletion. The two made here are at 1 and 2.
    ASSERT_EQ(3u, Targets().m_Created.size());
    for (uint32_t i = 1; i < 3; ++i)
    {
        const qeGraphics::RenderTargetCreationParams& c = Targets().m_Created[i];
        EXPECT_EQ(1u, Targets().m_CreatedFlags[i]);
        EXPECT_EQ(8, c.m_ColorBufferParams[0].m_Width);
        EXPECT_EQ(8, c.m_ColorBufferCreationParams[0].m_Height);
        EXPECT_EQ(qeGraphics::TEXTURE_FORMAT_RGBA, c.m_ColorBufferParams[0].m_Format);
        // Without a sample_count key the count is 1.
        EXPECT_EQ(1u, c.m_SampleCount);
    }
}

// Render targets named in the render prototype resolve by name.
TEST_F(RenderScriptTargetTest, RenderTargetByResourceName)
{
    // Width and height differ, so a lookup that mixed them up would not pass the two queries
    // below.
    ExpectRun("rt = render.render_target({[graphics.BUFFER_TYPE_COLOR0_BIT] = {format = graphics.TEXTURE_FORMAT_RGBA, width = 8, height = 4}})");
    lua_getglobal(L, "rt");
    // The handle travels through Lua as a double, which holds whole numbers exactly up to 2^53.
    uint64_t handle = (uint64_t) lua_tonumber(L, -1);
    lua_pop(L, 1);
    // Resources are registered by name on this instance, and the script may then give either the
    // string or its hash.
    AddRenderScriptInstanceRenderResource(m_Instance, "shadow", handle, RENDER_RESOURCE_TYPE_RENDER_TARGET);
    ExpectRun("assert(render.get_render_target_height('shadow', graphics.BUFFER_TYPE_COLOR0_BIT) == 4)\n"
              "assert(render.get_render_target_width(hash('shadow'), graphics.BUFFER_TYPE_COLOR0_BIT) == 8)\n");
}

// Every bad argument: the documented text, and the stack as it was.
TEST_F(RenderScriptTargetTest, ArgumentErrors)
{
    // These two targets are valid and stay alive for the whole test. The cube map is there for the
    // rule that resizing must keep it square: 8 x 4 is refused.
    ExpectRun("rt = render.render_target({[graphics.BUFFER_TYPE_COLOR0_BIT] = {format = graphics.TEXTURE_FORMAT_RGBA, width = 8, height = 4}})\n"
              "cube = render.render_target({type = graphics.TEXTURE_TYPE_CUBE_MAP, [graphics.BUFFER_TYPE_COLOR0_BIT] = {format = graphics.TEXTURE_FORMAT_RGBA, width = 8, height = 8}})\n");
    // The name is found but its type is material, so the error differs from the one for an unknown
    // name. The type is enough to refuse it.
    AddRenderScriptInstanceRenderResource(m_Instance, "a_material", 0x10, RENDER_RESOURCE_TYPE_MATERIAL);
    // This is a live handle of another asset type. It passes the validity check that stops 12345
    // and fails at the type check that follows.
    qeGraphics::HTexture texture = qeGraphics::StoreAsset(&m_Graphics, &m_Graphics, qeGraphics::ASSET_TYPE_TEXTURE);
    lua_pushnumber(L, (lua_Number) texture);
    lua_setglobal(L, "texture");

    // Some cases fix the order of the checks. With both an unknown key and no format, the absent
    // format is reported; the unknown key is named when the required ones are there. A text key
    // such as "color" counts as buffer type 0. The expected text need be just a part of the error,
    // since RunError also gives the position and traceback.
    struct Case
    {
        const char* m_Source;
        const char* m_Expected;
    } cases[] = {
        {"render.render_target({[1] = {format = graphics.TEXTURE_FORMAT_RGBA, width = 0, height = 4}})",
         "Invalid render target size: width 0 and height 4. Width and height must be greater than 0."},
        {"render.render_target({[1] = {format = graphics.TEXTURE_FORMAT_RGBA, width = 5000, height = 4}})",
         "Render target size 5000 x 4 exceeds max supported texture size 4096 for this platform."},
        {"render.render_target({[16] = {format = graphics.TEXTURE_FORMAT_RGBA, width = 4, height = 4}})",
         "The only valid format for depth buffers is FORMAT_DEPTH."},
        {"render.render_target({[32] = {format = graphics.TEXTURE_FORMAT_DEPTH, width = 4, height = 4}})",
         "The only valid format for stencil buffers is FORMAT_STENCIL."},
        {"render.render_target({[1] = {format = 3, width = 4, height = 4, filter = 1}})",
         "Unknown key supplied to render.rendertarget: filter. Available keys are: format, width, height, min_filter, mag_filter, u_wrap, v_wrap, w_wrap, flags."},
        {"render.render_target({[1] = {format = 3, width = 4}})", "Required parameter key not found: 'height'"},
        {"render.render_target({[1] = {width = 4, height = 4, filter = 1}})", "Required parameter key not found: 'format'"},
        {"render.render_target({[3] = {format = 3, width = 4, height = 4}})", "Unknown buffer type supplied (3)."},
        {"render.render_target({color = {format = 3, width = 4, height = 4}})", "Unknown buffer type supplied (0)."},
        {"render.render_target({[1] = 5})", "Wrong type for table attribute 'BUFFER_TYPE_COLOR0_BIT'. Expected table, got number"},
        {"render.render_target({[1] = {format = 'rgba', width = 4, height = 4}})", "Wrong type for table attribute 'format'. Expected number, got string"},
        {"render.render_target({sample_count = 0})", "Invalid render target sample count: 0. Sample count must be greater than 0."},
        {"render.render_target({type = 1})",
         "Invalid render target texture type: 1. Expected graphics.TEXTURE_TYPE_2D or graphics.TEXTURE_TYPE_CUBE_MAP."},
        {"render.render_target('name')", "table expected"},
        {"render.delete_render_target(nil)", "Invalid render target (nil) supplied to render.delete_render_target."},
        {"render.delete_render_target(12345)", "Asset handle '(asset 12345 type=ASSET_TYPE_NONE)' is not valid."},
        {"render.delete_render_target(-1)", "is not valid."},
        {"render.delete_render_target(texture)", "does not have the correct type."},
        {"render.set_render_target_size(rt, 0, 4)", "Invalid render target size: width 0 and height 4. Width and height must be greater than 0."},
        {"render.set_render_target_size(rt, 4, 9000)", "Render target size 4 x 9000 exceeds max supported texture size 4096 for this platform."},
        {"render.set_render_target_size(cube, 8, 4)", "Cubemap render target dimensions must be square."},
        {"render.set_render_target_size(rt, 'a', 4)", "number expected"},
        {"render.get_render_target_width(rt, 3)", "Unknown buffer type supplied (3)."},
        {"render.get_render_target_height(rt, 64)", "Unknown buffer type supplied (64)."},
        {"render.get_render_target_width('missing', 1)", "Could not find render target 'missing'"},
        {"render.get_render_target_width('a_material', 1)", "Render resource is not a render target"},
        {"render.get_render_target_width({}, 1)", "Invalid render target."},
        {"render.get_render_target_width(texture, 1)", "does not have the correct type."},
        {"render.predicate('tag')", "table expected"},
        {"render.predicate({{}})", "hash"},
    };
    // An error raised halfway through reading a table may leave values on the Lua stack. The
    // height is compared after every case, so the source that leaked is named in the failure.
    int top = lua_gettop(L);
    for (const Case& c : cases)
    {
        std::string error = RunError(c.m_Source);
        EXPECT_TRUE(Contains(error, c.m_Expected)) << c.m_Source << "\n  got: " << error;
        EXPECT_EQ(top, lua_gettop(L)) << c.m_Source;
    }
    // Only the two good targets were made.
    EXPECT_EQ(2u, Targets().m_Live.size());
    // The texture was stored by hand above, so it is released by hand too.
    qeGraphics::ReleaseAsset(&m_Graphics, texture);

    // A device that refuses.
    Targets().m_RefuseRenderTargets = true;
    // The arguments are valid here, so the error can come from the device's refusal alone.
    EXPECT_TRUE(Contains(RunError("render.render_target({[1] = {format = 3, width = 4, height = 4}})"), "Unable to create render target."));
}

// At most 32 tags: the 33rd is dropped with a warning; the rest are kept sorted.
TEST_F(RenderScriptTargetTest, PredicateTags)
{
    TakeAll();
    // The tags are read in array order, so the one over the limit is tag33. The second predicate
    // mixes a hash and a string, and both forms count as tags.
    ExpectRun(
        "local tags = {}\n"
        "for i = 1, 33 do tags[i] = 'tag' .. i end\n"
        "p = render.predicate(tags)\n"
        "q = render.predicate({hash('model'), 'tile'})\n"
        "text = tostring(q)\n");
    std::string logged = TakeText();
    size_t first = logged.find("Unable to add predicate tag. Max number of tags (32) reached?");
    EXPECT_NE(std::string::npos, first) << logged;
    // The search restarts one character after the first match, so a second warning would be found.
    // If the first search failed, npos + 1 wraps to 0 and the whole text is searched again.
    EXPECT_EQ(std::string::npos, logged.find("Unable to add predicate tag", first + 1)) << logged;
    EXPECT_EQ(0u, Global("text").find("Predicate: "));

    lua_getglobal(L, "p");
    // The pointer stays valid after the pop because the global p still refers to the predicate.
    Predicate* p = ToRenderScriptPredicate(L, -1);
    lua_pop(L, 1);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(32u, p->m_TagCount);
    // The order is that of the 64-bit hashes, not of the tag texts. A strict less-than also rules
    // out duplicates.
    for (uint32_t i = 1; i < p->m_TagCount; ++i)
        EXPECT_LT(p->m_Tags[i - 1], p->m_Tags[i]);
    uint64_t tag33 = qeHashString64("tag33");
    for (uint32_t i = 0; i < p->m_TagCount; ++i)
        EXPECT_NE(tag33, p->m_Tags[i]);

    lua_getglobal(L, "q");
    Predicate* q = ToRenderScriptPredicate(L, -1);
    lua_pop(L, 1);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(2u, q->m_TagCount);
    // With the globals gone the collector may free both predicates, so the C++ pointers p and q
    // must not be used after this call.
    ExpectRun("p = nil q = nil collectgarbage()");
}

// A predicate the script drops right after render.draw stays alive until
// the draw has run: the forced collection in between must not free it.
TEST_F(RenderScriptTargetTest, PredicateOutlivesItsDrawAcrossACollection)
{
    // The submitted entries are given the address of this counter, so it must live until Frame has
    // returned.
    EntryCounter counter;
    // Nothing in Lua refers to a predicate once its draw call has returned. The collector runs
    // twice because Lua frees an object with a finaliser in a later cycle than the one that
    // finalises it.
    ExpectRun(
        "function frame(self)\n"
        "  render.draw(render.predicate({'tile'}))\n"
        "  render.draw(render.predicate({'gui'}))\n"
        "  collectgarbage()\n"
        "  collectgarbage()\n"
        "end\n");
    ResetRenderList(m_Render);
    // The counts follow the order of these tags. No predicate asks for "other", so its count has
    // to stay 0, which shows that the draws really filtered by tag.
    SubmitTaggedEntries(m_Render, &counter, {"tile", "gui", "other"});
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, Frame());
    EXPECT_EQ(1u, counter.m_Counts[0]);
    EXPECT_EQ(1u, counter.m_Counts[1]);
    EXPECT_EQ(0u, counter.m_Counts[2]);
    // Deleted once the commands have run.
    EXPECT_EQ(0u, m_Render->m_RenderScriptContext.m_DeferredPredicates.Size());
}

// Constants by name: vector4 and matrix4 values, arrays through views, and
// the errors of missing constants, bad indices and mixed kinds.
TEST_F(RenderScriptTargetTest, ConstantBuffers)
{
    // Assigning through a view past the end makes the array longer: cb.m has two matrices and gets
    // a third. A gap in a table is filled with zeros, as cb.v[2] shows between elements 1 and 3.
    ExpectRun(
        "cb = render.constant_buffer()\n"
        "assert(tostring(cb):find('^ConstantBuffer: '))\n"
        "cb.tint = vmath.vector4(1, 0, 0, 1)\n"
        "assert(cb.tint == vmath.vector4(1, 0, 0, 1))\n"
        "cb.tint = vmath.matrix4()\n"                       // the other kind: ignored
        "assert(cb.tint == vmath.vector4(1, 0, 0, 1))\n"
        "cb.world = vmath.matrix4_translation(vmath.vector3(1, 2, 3))\n"
        "assert(cb.world == vmath.matrix4_translation(vmath.vector3(1, 2, 3)))\n"
        "cb.m = {vmath.matrix4(), vmath.matrix4_translation(vmath.vector3(4, 5, 6))}\n"
        "assert(cb.m[2] == vmath.matrix4_translation(vmath.vector3(4, 5, 6)))\n"
        "cb.m[3] = vmath.matrix4_translation(vmath.vector3(7, 8, 9))\n"
        "assert(cb.m[3] == vmath.matrix4_translation(vmath.vector3(7, 8, 9)))\n"
        "cb.v = {vmath.vector4(1, 2, 3, 4), [3] = vmath.vector4(5, 6, 7, 8)}\n"
        "assert(cb.v[3] == vmath.vector4(5, 6, 7, 8))\n"
        "assert(cb.v[2] == vmath.vector4(0, 0, 0, 0))\n");

    HNamedConstantBuffer buffer = 0;
    lua_getglobal(L, "cb");
    // The pointer is borrowed from the Lua object and is valid as long as the global cb holds it.
    buffer = ToRenderScriptConstantBuffer(L, -1);
    lua_pop(L, 1);
    ASSERT_NE(nullptr, buffer);
    qeVMath::Vector4* values = 0;
    uint32_t count = 0;
    // It starts as the other kind, so the matrix type checked below must have been written by the
    // call.
    ConstantType type = CONSTANT_TYPE_USER;
    ASSERT_TRUE(GetNamedConstant(buffer, qeHashString64("m"), &values, &count, &type));
    // A matrix takes four vectors, so three matrices make 12. Index 7 is 1 * 4 + 3, the last
    // column of the second matrix, which holds its translation (4, 5, 6).
    EXPECT_EQ(12u, count);
    EXPECT_EQ(CONSTANT_TYPE_USER_MATRIX4, type);
    EXPECT_EQ(4.0f, values[7].x);

    // The constant m has three matrices by now, so reading index 4 or 0 fails. Writing has its own
    // limits: an index must be a number, at least 1 and not too large, and an existing array keeps
    // its kind even when a whole new table is assigned.
    struct Case
    {
        const char* m_Source;
        const char* m_Expected;
    } cases[] = {
        {"return cb.missing", "Constant missing not set."},
        {"return cb.m[4]", "Constant m[4] not set."},
        {"return cb.m[0]", "Constant m[0] not set."},
        {"cb.m[1] = vmath.vector4()", "Constant m[1] not set. Mixing types in array not allowed"},
        {"cb.m = {vmath.vector4()}", "Constant m[1] not set. Mixing types in array not allowed"},
        {"cb.c = {[0] = vmath.vector4()}", "Constant c[0] not set. Indices must start from 1"},
        {"cb.c = {x = vmath.vector4()}", "Constant c not set. Indices must be numbers"},
        {"cb.m.x = vmath.matrix4()", "Constant m not set. Indices must be numbers"},
        {"cb.m[-2] = vmath.matrix4()", "Constant m[-2] not set. Indices must start from 1"},
        {"cb.m[100000] = vmath.matrix4()", "Constant m[100000] not set. Index is too large"},
        {"cb.tint = 5", "vector4"},
        {"cb.c = {'x'}", "vector4"},
    };
    int top = lua_gettop(L);
    for (const Case& c : cases)
    {
        std::string error = RunError(c.m_Source);
        EXPECT_TRUE(Contains(error, c.m_Expected)) << c.m_Source << "\n  got: " << error;
        EXPECT_EQ(top, lua_gettop(L)) << c.m_Source;
    }

    // Works from any script, not only render script instances.
    ClearCurrent();
    ExpectRun("local b = render.constant_buffer() b.x = vmath.vector4(1) assert(b.x.w == 1)");
    // This drops the last global reference to the buffer, so buffer and values must not be used
    // from here on.
    ExpectRun("cb = nil collectgarbage()");
}

// A view keeps its buffer alive through a collection; once both are
// unreachable the collector frees them (no registry reference pins them).
TEST_F(RenderScriptTargetTest, ArrayViewKeepsItsBufferAlive)
{
    // The table watch has weak values, so it can see the buffer without keeping it alive. The
    // local cb ends with its block, which leaves view as the one strong path to the buffer.
    // Writing through view and reading through watch[1] shows that both reach the same buffer.
    ExpectRun(
        "do\n"
        "  local cb = render.constant_buffer()\n"
        "  cb.m = {vmath.vector4(1, 2, 3, 4), vmath.vector4(5, 6, 7, 8)}\n"
        "  view = cb.m\n"
        "  watch = setmetatable({}, {__mode = 'v'})\n"
        "  watch[1] = cb\n"
        "end\n"
        "collectgarbage()\n"
        "collectgarbage()\n"
        "assert(watch[1] ~= nil, 'the buffer died while its view lived')\n"
        "assert(view[2] == vmath.vector4(5, 6, 7, 8))\n"
        "view[3] = vmath.vector4(9, 9, 9, 9)\n"
        "assert(watch[1].m[3] == vmath.vector4(9, 9, 9, 9))\n"
        "view = nil\n"
        "collectgarbage()\n"
        "collectgarbage()\n"
        "assert(watch[1] == nil, 'the buffer and its view were never collected')\n");
}

// A constant buffer queued with a draw is copied: changing or collecting it
// afterwards does not change what the draw applies.
TEST_F(RenderScriptTargetTest, DrawUsesACopyOfTheConstantBuffer)
{
    // After the draw is queued the script overwrites tint with zeros, drops the buffer and forces
    // a collection, all before the queued command runs. The values the draw applies must still be
    // (1, 2, 3, 4).
    ExpectRun(
        "function frame(self)\n"
        "  local cb = render.constant_buffer()\n"
        "  cb.tint = vmath.vector4(1, 2, 3, 4)\n"
        "  render.draw(render.predicate({'tile'}), {constants = cb})\n"
        "  cb.tint = vmath.vector4(0, 0, 0, 0)\n"
        "  cb = nil\n"
        "  collectgarbage()\n"
        "end\n");
    // No entries are submitted, because the test looks at the copied constants and not at what is
    // drawn.
    ResetRenderList(m_Render);
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, Frame());
    // This is a fatal check because the next lookup reads element 0 of the pool.
    ASSERT_GE(m_Render->m_ConstantBufferPool.Size(), 1u);
    qeVMath::Vector4* values = 0;
    uint32_t count = 0;
    ASSERT_TRUE(GetNamedConstantValues(m_Render->m_ConstantBufferPool[0], qeHashString64("tint"), &values, &count));
    // The y component is 2 in the copy taken at the draw call. It would be 0 if the draw had kept
    // a reference to the script's own buffer.
    EXPECT_EQ(2.0f, values[0].y);
}
