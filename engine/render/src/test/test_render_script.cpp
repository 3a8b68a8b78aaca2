// Render scripts and their instances: loading (functions, cleared globals,
// load errors, reloads), the instance's data table and meta functions, the
// "@render" messages, the command run after update (also after an error),
// named render resources and teardown.
#include "test_render_script.h"

#include <qesdk/font/font_system.h>
#include <qesdk/render/font_map.h>

#include <qesdk/script/script_table.h>
#include <qesdk/ylib/message.h>

#include "render_script_ydf.h"

using namespace qeRender;
using namespace qeRenderTest;
using namespace qeRenderScriptTest;

namespace
{
    // Every global a render script may define is nil.
    void ExpectNoScriptGlobals(lua_State* L)
    {
        for (const char* name : {"init", "update", "on_message", "on_reload"})
        {
            lua_getglobal(L, name);
            EXPECT_TRUE(lua_isnil(L, -1)) << name;
            lua_pop(L, 1);
        }
    }

    void Post(HRenderContext render_context, const char* id, const qeYDF::MessageDescriptor* descriptor, const void* data, uint32_t size)
    {
        qeMessage::URL receiver;
        qeMessage::ClearURL(&receiver);
        receiver.m_Socket = render_context->m_Socket;
        qeMessage::URL sender;
        qeMessage::ClearURL(&sender);
        sender.m_Socket = render_context->m_Socket;
        sender.m_Path = qeHashString64("/sender");
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(&sender, &receiver, qeHashString64(id), 0, 0, descriptor, data, size, 0));
    }

    // A draw_text payload: the record, then the text it points at by offset.
    std::vector<uint8_t> TextPayload(const char* text, uint64_t offset_override = ~0ull)
    {
        std::vector<uint8_t> bytes(sizeof(qeRenderYDF::DrawText) + strlen(text) + 1);
        qeRenderYDF::DrawText record = {};
        record.m_Position.m_X = 1.0f;
        uint64_t offset = offset_override != ~0ull ? offset_override : sizeof(record);
        memcpy(&record.m_Text, &offset, sizeof(offset));
        memcpy(bytes.data(), &record, sizeof(record));
        memcpy(bytes.data() + sizeof(record), text, strlen(text) + 1);
        return bytes;
    }
}

TEST(RenderScriptNames, EveryEnumeratorHasItsText)
{
    EXPECT_STREQ("RENDER_SCRIPT_RESULT_OK", RenderScriptResultToString(RENDER_SCRIPT_RESULT_OK));
    EXPECT_STREQ("RENDER_SCRIPT_RESULT_FAILED", RenderScriptResultToString(RENDER_SCRIPT_RESULT_FAILED));
    EXPECT_STREQ("RENDER_SCRIPT_RESULT_UNKNOWN", RenderScriptResultToString((RenderScriptResult) 0));
    const char* functions[] = {"init", "update", "on_message", "on_reload"};
    for (uint32_t i = 0; i < MAX_RENDER_SCRIPT_FUNCTION_COUNT; ++i)
        EXPECT_STREQ(functions[i], RenderScriptFunctionToString((RenderScriptFunction) i));
    EXPECT_EQ(nullptr, RenderScriptFunctionToString(MAX_RENDER_SCRIPT_FUNCTION_COUNT));
    const char* types[] = {"RENDER_RESOURCE_TYPE_INVALID", "RENDER_RESOURCE_TYPE_MATERIAL", "RENDER_RESOURCE_TYPE_RENDER_TARGET", "RENDER_RESOURCE_TYPE_COMPUTE"};
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_STREQ(types[i], RenderResourceTypeToString((RenderResourceType) i));
    EXPECT_STREQ("RENDER_RESOURCE_TYPE_UNKNOWN", RenderResourceTypeToString((RenderResourceType) 4));
}

// Only "update" defined: the other three do nothing and report OK, the
// globals are gone after the load and self keeps its fields between calls.
TEST_F(RenderScriptTest, FunctionsRunWithSelfAndItsDataTable)
{
    HRenderScriptInstance instance = Load(
        "function init(self) self.counter = 1 end\n"
        "function update(self, dt)\n"
        "  self.counter = self.counter + 1\n"
        "  last_dt = dt\n"
        "  counter = self.counter\n"
        "  self_text = tostring(self)\n"
        "  url_text = tostring(msg.url())\n"
        "end\n");
    ASSERT_NE(nullptr, instance);
    ExpectNoScriptGlobals(L);
    HRenderScript script = GetRenderScriptInstanceRenderScript(instance);
    EXPECT_TRUE(HasRenderScriptFunction(script, RENDER_SCRIPT_FUNCTION_INIT));
    EXPECT_TRUE(HasRenderScriptFunction(script, RENDER_SCRIPT_FUNCTION_UPDATE));
    EXPECT_FALSE(HasRenderScriptFunction(script, RENDER_SCRIPT_FUNCTION_ON_MESSAGE));
    EXPECT_FALSE(HasRenderScriptFunction(script, RENDER_SCRIPT_FUNCTION_ON_RELOAD));
    EXPECT_STREQ("/render/test.render_script", GetRenderScriptFileName(script));

    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, InitRenderScriptInstance(instance));
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, UpdateRenderScriptInstance(instance, 0.25f));
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, UpdateRenderScriptInstance(instance, 0.25f));
    EXPECT_EQ("3", Global("counter"));
    EXPECT_EQ("0.25", Global("last_dt"));
    EXPECT_EQ(0u, Global("self_text").find("RenderScript: "));
    EXPECT_TRUE(Contains(Global("url_text"), "@render")) << Global("url_text");
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, OnReloadRenderScriptInstance(instance));
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, DispatchRenderScriptInstance(instance));

    // The fields live in the data table, not on the userdata.
    lua_rawgeti(L, LUA_REGISTRYINDEX, instance->m_RenderScriptDataReference);
    lua_getfield(L, -1, "counter");
    EXPECT_EQ(3, (int) lua_tointeger(L, -1));
    lua_pop(L, 2);

    // No instance is current once the functions have returned.
    qeScript::GetInstance(L);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
}

// Scripts that must not load: each logs its error, yields no script and
// leaves neither the four globals nor a registry reference behind.
TEST_F(RenderScriptTest, LoadFailures)
{
    struct Case
    {
        const char* m_Source;
        const char* m_Expected;
    } cases[] = {
        {"function init(self) end\nupdate = 1\n", "The global name 'update' in '/render/test.render_script' must be a function."},
        {"on_reload = {}\n", "The global name 'on_reload' in '/render/test.render_script' must be a function."},
        {"function update(self end\n", "Error running script: "},
        {"function init(self) end\nerror('boom at load')\n", "boom at load"},
    };
    for (const Case& c : cases)
    {
        TakeAll();
        Source source(c.m_Source);
        EXPECT_EQ(nullptr, NewRenderScript(m_Render, source.Get())) << c.m_Source;
        std::string logged = TakeText();
        EXPECT_TRUE(Contains(logged, c.m_Expected)) << c.m_Source << "\n" << logged;
        ExpectNoScriptGlobals(L);
        EXPECT_EQ(m_RefCount, qeScript::GetLuaRefCount()) << c.m_Source;
    }
}

// A reload keeps the object (instances keep running it); a failed reload
// keeps the functions that were running rather than a partial set.
TEST_F(RenderScriptTest, ReloadReplacesFunctionsInPlace)
{
    HRenderScriptInstance instance = Load("function update(self) version = 1 end\n");
    ASSERT_NE(nullptr, instance);
    HRenderScript script = GetRenderScriptInstanceRenderScript(instance);

    Source second("function update(self) version = 2 end\nfunction on_reload(self) reloaded = true end\n", "/render/second.render_script");
    EXPECT_TRUE(ReloadRenderScript(m_Render, script, second.Get()));
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, OnReloadRenderScriptInstance(instance));
    EXPECT_EQ("true", Global("reloaded"));
    UpdateRenderScriptInstance(instance, 0.0f);
    EXPECT_EQ("2", Global("version"));
    EXPECT_STREQ("/render/second.render_script", GetRenderScriptFileName(script));

    Source broken("function init(self) end\nupdate = 3\n", "/render/broken.render_script");
    EXPECT_FALSE(ReloadRenderScript(m_Render, script, broken.Get()));
    EXPECT_TRUE(Contains(TakeText(), "The global name 'update' in '/render/broken.render_script' must be a function."));
    ExpectNoScriptGlobals(L);
    EXPECT_FALSE(HasRenderScriptFunction(script, RENDER_SCRIPT_FUNCTION_INIT));
    lua_pushnil(L);
    lua_setglobal(L, "version");
    UpdateRenderScriptInstance(instance, 0.0f);
    EXPECT_EQ("2", Global("version"));
    EXPECT_STREQ("/render/second.render_script", GetRenderScriptFileName(script));
}

// Errors inside the functions are logged by the protected call and reported
// as FAILED; the frame goes on and the stack stays balanced.
TEST_F(RenderScriptTest, ErrorsInFunctionsAreReported)
{
    HRenderScriptInstance instance = Load(
        "function init(self) error('init failed') end\n"
        "function update(self) error('update failed') end\n"
        "function on_message(self) error('message failed') end\n"
        "function on_reload(self) error('reload failed') end\n");
    ASSERT_NE(nullptr, instance);
    int top = lua_gettop(L);
    EXPECT_EQ(RENDER_SCRIPT_RESULT_FAILED, InitRenderScriptInstance(instance));
    EXPECT_EQ(RENDER_SCRIPT_RESULT_FAILED, UpdateRenderScriptInstance(instance, 0.0f));
    EXPECT_EQ(RENDER_SCRIPT_RESULT_FAILED, OnReloadRenderScriptInstance(instance));
    Post(m_Render, "anything", 0, 0, 0);
    EXPECT_EQ(RENDER_SCRIPT_RESULT_FAILED, DispatchRenderScriptInstance(instance));
    std::string logged = TakeText();
    for (const char* text : {"init failed", "update failed", "message failed", "reload failed"})
        EXPECT_TRUE(Contains(logged, text)) << text;
    EXPECT_EQ(top, lua_gettop(L));
}

// Commands queued before an error in update still run; commands queued by
// init or on_message are dropped by the next update.
TEST_F(RenderScriptTest, UpdateRunsItsCommandsEvenAfterAnError)
{
    HRenderScriptInstance instance = Load(
        "function init(self) render.set_view(vmath.matrix4_translation(vmath.vector3(9, 9, 9))) end\n"
        "function on_message(self) render.set_view(vmath.matrix4_translation(vmath.vector3(8, 8, 8))) end\n"
        "function update(self)\n"
        "  if fail then\n"
        "    render.set_view(vmath.matrix4_translation(vmath.vector3(1, 2, 3)))\n"
        "    render.set_projection(vmath.matrix4_translation(vmath.vector3(4, 5, 6)))\n"
        "    error('after two commands')\n"
        "  end\n"
        "end\n");
    ASSERT_NE(nullptr, instance);
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, InitRenderScriptInstance(instance));
    Post(m_Render, "set_it", 0, 0, 0);
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, DispatchRenderScriptInstance(instance));
    EXPECT_EQ(2u, instance->m_CommandBuffer.Size());
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, UpdateRenderScriptInstance(instance, 0.0f));
    EXPECT_EQ(0.0f, m_Render->m_View.m_Col[3].x) << "a command queued outside update ran";
    EXPECT_EQ(0u, instance->m_CommandBuffer.Size());

    lua_pushboolean(L, 1);
    lua_setglobal(L, "fail");
    EXPECT_EQ(RENDER_SCRIPT_RESULT_FAILED, UpdateRenderScriptInstance(instance, 0.0f));
    EXPECT_EQ(1.0f, m_Render->m_View.m_Col[3].x);
    EXPECT_EQ(3.0f, m_Render->m_View.m_Col[3].z);
    EXPECT_EQ(6.0f, m_Render->m_Projection.m_Col[3].z);
    EXPECT_EQ(0u, instance->m_CommandBuffer.Size());
}

// The four handled messages never reach on_message; everything else does,
// decoded by its data description, as a serialised table, or empty.
TEST_F(RenderScriptTest, RenderSocketMessages)
{
    HRenderScriptInstance instance = Load(
        "function init(self)\n"
        "  msg.post('@render', 'window_resized', {width = 640, height = 360})\n"
        "  msg.post('@render', 'my_table', {a = 1, b = 'two'})\n"
        "  msg.post('@render', 'empty')\n"
        "  msg.post('@render', 'clear_color', {color = vmath.vector4(1, 0.5, 0, 1)})\n"
        "end\n"
        "function on_message(self, message_id, message, sender)\n"
        "  local parts = {}\n"
        "  for k, v in pairs(message) do parts[#parts + 1] = tostring(k) .. '=' .. tostring(v) end\n"
        "  table.sort(parts)\n"
        "  log = (log or '') .. tostring(message_id) .. '{' .. table.concat(parts, ',') .. '} '\n"
        "  sender_text = tostring(sender)\n"
        "end\n");
    ASSERT_NE(nullptr, instance);
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, InitRenderScriptInstance(instance));
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, DispatchRenderScriptInstance(instance));
    std::string log = Global("log");
    EXPECT_TRUE(Contains(log, "window_resized]{height=360,width=640}")) << log;
    EXPECT_TRUE(Contains(log, "my_table]{a=1,b=two}")) << log;
    EXPECT_TRUE(Contains(log, "empty]{}")) << log;
    EXPECT_TRUE(Contains(log, "clear_color]{color=vmath.vector4(1, 0.5, 0, 1)}")) << log;
    EXPECT_TRUE(Contains(Global("sender_text"), "@render")) << Global("sender_text");

    // Handled here: nothing reaches on_message.
    lua_pushnil(L);
    lua_setglobal(L, "log");
    qeRenderYDF::DrawLine line = {};
    line.m_EndPoint.m_X = 1.0f;
    line.m_Color.m_W = 1.0f;
    Post(m_Render, "draw_line", qeRenderYDF::DrawLine::m_YDFDescriptor, &line, sizeof(line));
    qeRenderYDF::Resize resize = {800, 600};
    Post(m_Render, "resize", qeRenderYDF::Resize::m_YDFDescriptor, &resize, sizeof(resize));
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, DispatchRenderScriptInstance(instance));
    EXPECT_EQ("", Global("log"));
    EXPECT_EQ(1u, Targets().m_WindowResizes);
    EXPECT_EQ(800u, Targets().m_WindowWidth);
    EXPECT_EQ(600u, Targets().m_WindowHeight);
}

// "resize" sizes outside 1 ... the device's maximum never reach the window
// system (which ends the process on them): refused with an error, the
// window keeps its size.
TEST_F(RenderScriptTest, ResizeOutsideTheDeviceLimitsIsRefused)
{
    HRenderScriptInstance instance = Load("function on_message(self) called = true end\n");
    ASSERT_NE(nullptr, instance);
    const uint32_t max = FAKE_MAX_TEXTURE_SIZE;
    struct Case { uint32_t m_Width, m_Height; const char* m_Shown; };
    const Case cases[] = {
        {0, 0, "0 x 0"},
        {100000, 100000, "100000 x 100000"},
        {0, 600, "0 x 600"},
        {800, 0, "800 x 0"},
        {max + 1, max, "4097 x 4096"},
        {(uint32_t) -1, (uint32_t) -20, "-1 x -20"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Shown);
        TakeAll();
        qeRenderYDF::Resize resize = {c.m_Width, c.m_Height};
        Post(m_Render, "resize", qeRenderYDF::Resize::m_YDFDescriptor, &resize, sizeof(resize));
        EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, DispatchRenderScriptInstance(instance));
        EXPECT_EQ(0u, Targets().m_WindowResizes);
        std::string logged = TakeText();
        EXPECT_TRUE(Contains(logged, std::string("the window size ") + c.m_Shown + " is outside 1 to 4096")) << logged;
    }
    // The limits themselves are sizes a window may have.
    qeRenderYDF::Resize largest = {max, 1};
    Post(m_Render, "resize", qeRenderYDF::Resize::m_YDFDescriptor, &largest, sizeof(largest));
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, DispatchRenderScriptInstance(instance));
    EXPECT_EQ(1u, Targets().m_WindowResizes);
    EXPECT_EQ(max, Targets().m_WindowWidth);
    EXPECT_EQ("", Global("called"));
}

// Texts need the system font: without one they are dropped with a warning
// and the dispatch reports FAILED; payloads whose text lies outside the
// message, or that are too short, are dropped without touching memory.
TEST_F(RenderScriptTest, TextMessages)
{
    HRenderScriptInstance instance = Load("function on_message(self) called = true end\n");
    ASSERT_NE(nullptr, instance);
    std::vector<uint8_t> text = TextPayload("hello");
    TakeAll();
    Post(m_Render, "draw_text", qeRenderYDF::DrawText::m_YDFDescriptor, text.data(), (uint32_t) text.size());
    EXPECT_EQ(RENDER_SCRIPT_RESULT_FAILED, DispatchRenderScriptInstance(instance));
    EXPECT_TRUE(Contains(TakeText(), "The text can not be rendered since the system font is not set."));
    EXPECT_EQ("", Global("called"));

    // With a system font the text goes to the text batcher. A distance-field
    // map without a cache texture needs nothing of the graphics device.
    qeFont::HFont dejavu = qeFont::LoadFontFromPath("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_NE(nullptr, dejavu);
    FontMapParams font_params;
    InitFontMapParams(&font_params);
    font_params.m_Collection = qeFont::NewFontCollection();
    qeFont::AddFont(font_params.m_Collection, dejavu);
    font_params.m_Size = 16.0f;
    font_params.m_OutputFormat = 1;
    FontMap* font = NewFontMap(m_Render, (qeGraphics::HContext) &m_Graphics, &font_params);
    ASSERT_NE(nullptr, font);
    SetSystemFontMap(m_Render, font);
    uint32_t pending = m_Render->m_TextContext.m_TextEntries.Size();
    Post(m_Render, "draw_text", qeRenderYDF::DrawText::m_YDFDescriptor, text.data(), (uint32_t) text.size());
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, DispatchRenderScriptInstance(instance));
    ASSERT_EQ(pending + 1, m_Render->m_TextContext.m_TextEntries.Size());
    EXPECT_STREQ("hello", m_Render->m_TextContext.m_TextBuffer.Begin() + m_Render->m_TextContext.m_TextEntries[pending].m_TextOffset);

    // Corrupt payloads.
    std::vector<uint8_t> outside = TextPayload("hello", 1u << 20);
    Post(m_Render, "draw_text", qeRenderYDF::DrawText::m_YDFDescriptor, outside.data(), (uint32_t) outside.size());
    std::vector<uint8_t> unterminated = TextPayload("hello");
    unterminated.back() = 'x';
    Post(m_Render, "draw_text", qeRenderYDF::DrawText::m_YDFDescriptor, unterminated.data(), (uint32_t) unterminated.size());
    Post(m_Render, "draw_debug_text", qeRenderYDF::DrawDebugText::m_YDFDescriptor, text.data(), 4);
    TakeAll();
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, DispatchRenderScriptInstance(instance));
    std::string logged = TakeText();
    EXPECT_TRUE(Contains(logged, "carries no valid text")) << logged;
    EXPECT_TRUE(Contains(logged, "is too small")) << logged;
    EXPECT_EQ(pending + 1, m_Render->m_TextContext.m_TextEntries.Size());
    EXPECT_EQ("", Global("called"));
    SetSystemFontMap(m_Render, 0);
    ClearRenderObjects(m_Render);
    DeleteFontMap(font);
    qeFont::DestroyFont(dejavu);
}

// A serialised table that does not parse is dropped with an error; the
// script is not called and the frame goes on.
TEST_F(RenderScriptTest, CorruptTableMessageIsDropped)
{
    HRenderScriptInstance instance = Load("function on_message(self) called = true end\n");
    ASSERT_NE(nullptr, instance);
    uint8_t garbage[24];
    memset(garbage, 0xEE, sizeof(garbage));
    Post(m_Render, "garbage", 0, garbage, sizeof(garbage));
    TakeAll();
    EXPECT_EQ(RENDER_SCRIPT_RESULT_FAILED, DispatchRenderScriptInstance(instance));
    EXPECT_TRUE(Contains(TakeText(), "Could not read the message")) ;
    EXPECT_EQ("", Global("called"));
}

// Named render resources: stored by name hash, replaced by name, emptied
// keeping the capacity, and growing past the initial eight entries.
TEST_F(RenderScriptTest, RenderResources)
{
    HRenderScriptInstance instance = Load("function update(self) end\n");
    ASSERT_NE(nullptr, instance);
    EXPECT_EQ(8u, instance->m_RenderResources.Capacity());
    AddRenderScriptInstanceRenderResource(instance, "model", 0x1234, RENDER_RESOURCE_TYPE_MATERIAL);
    AddRenderScriptInstanceRenderResource(instance, "model", 0x5678, RENDER_RESOURCE_TYPE_RENDER_TARGET);
    uint64_t value = 0;
    EXPECT_EQ(RENDER_RESOURCE_TYPE_RENDER_TARGET, GetRenderScriptInstanceRenderResource(instance, qeHashString64("model"), &value));
    EXPECT_EQ(0x5678u, value);
    EXPECT_EQ(RENDER_RESOURCE_TYPE_INVALID, GetRenderScriptInstanceRenderResource(instance, qeHashString64("other"), &value));
    EXPECT_EQ(0u, value);

    char name[16];
    for (uint32_t i = 0; i < 20; ++i)
    {
        snprintf(name, sizeof(name), "res%u", i);
        AddRenderScriptInstanceRenderResource(instance, name, i, RENDER_RESOURCE_TYPE_COMPUTE);
    }
    EXPECT_EQ(21u, instance->m_RenderResources.Size());
    EXPECT_EQ(RENDER_RESOURCE_TYPE_COMPUTE, GetRenderScriptInstanceRenderResource(instance, qeHashString64("res19"), &value));
    EXPECT_EQ(19u, value);
    uint32_t capacity = instance->m_RenderResources.Capacity();
    ClearRenderScriptInstanceRenderResources(instance);
    EXPECT_EQ(0u, instance->m_RenderResources.Size());
    EXPECT_EQ(capacity, instance->m_RenderResources.Capacity());
}

// A torn-down instance that a script still holds is harmless: reads give
// nil, writes raise, it reports itself invalid, and nothing runs.
TEST_F(RenderScriptTest, ClearedInstanceKeptByAScript)
{
    HRenderScriptInstance instance = Load("function init(self) kept = self; self.x = 1 end\n");
    ASSERT_NE(nullptr, instance);
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, InitRenderScriptInstance(instance));
    ClearRenderScriptInstance(instance);
    m_RenderInstances.clear();
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, UpdateRenderScriptInstance(instance, 0.0f));
    EXPECT_EQ(RENDER_SCRIPT_RESULT_OK, InitRenderScriptInstance(instance));
    ExpectRun("assert(kept.x == nil)");
    EXPECT_TRUE(Contains(RunError("kept.x = 2"), "no longer alive"));
    ExpectRun("kept = nil collectgarbage()");
    // A second teardown does nothing.
    ClearRenderScriptInstance(instance);
}

// "render" functions refuse to run outside a render script instance.
TEST_F(RenderScriptTest, CurrentInstanceIsARenderScriptInstance)
{
    HRenderScriptInstance instance = Load("function update(self) end\n");
    ASSERT_NE(nullptr, instance);
    EXPECT_EQ(nullptr, ToRenderScriptInstance(L));
    qeScriptTest::TestInstance* game_script = SetCurrentInstance(qeScriptTest::KIND_SCRIPT);
    EXPECT_EQ(nullptr, ToRenderScriptInstance(L));
    EXPECT_TRUE(Contains(RunError("render.predicate({'a'})"), RENDER_SCRIPT_INSTANCE_ERROR));
    DeleteInstance(game_script);
    MakeCurrent(instance);
    EXPECT_EQ(instance, ToRenderScriptInstance(L));
    ClearCurrent();
}
