// The "resource" Lua module from a real game-object script on a real OpenGL
// context (Mesa under Xvfb): textures made at once and asynchronously,
// texture and render target info, atlases, buffer resources, sound data,
// release rules and the errors of bad tables and buffers.
#include "test_gamesys_script.h"

#include <qesdk/gamesys/buffer.h>
#include <qesdk/gamesys/render_target.h>
#include <qesdk/gamesys/script_buffer.h>
#include <qesdk/gamesys/script_resource.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/render/render.h>
#include <qesdk/gamesys/sound_resources.h>
#include <qesdk/ylib/buffer.h>
#include <qetest/protoc.h>

#include "test_silent_sound.h"

#include "../../../graphics/src/test/test_opengl_window.h"
#include "gameobject/gameobject_script_private.h"

namespace
{
    using namespace qeGameSystemTest;

    // A pair of script and expected failure: ExpectErrors runs m_Code behind the test's prelude
    // and looks for m_Error anywhere in the raised text, case included. The wanted part may
    // therefore leave out the Lua position in front of it, but an empty m_Error would match
    // whatever happened, even success.
    struct ErrorCase
    {
        // Both pointers are borrowed. A case built from a std::string, as in
        // AtlasTablesAreCheckedBeforeUse, needs that string to stay alive and unchanged until
        // ExpectErrors returns.
        const char* m_Code;
        const char* m_Error;   // a part of the raised text
    };

    // Joins the game-object script fixture with a real window and graphics context. Tests drive
    // the module through RunAsCaller, step asynchronous work with Frame, and then look at the
    // factory's descriptors from C++ to see what the Lua calls left behind. The graphics context
    // is reached through OpenGLWindow::m_Context by its qualified name.
    class ScriptResourceTest : public GameSystemScriptTest, protected qeOpenGLWindowTest::OpenGLWindow
    {
    protected:
        // Handed to the factory as the context of the render_targetc type, so it has to live until
        // the factory is deleted.
        qeRender::HRenderContext m_Render = 0;
        // Number of Lua references held once SetUp is done. The asynchronous tests compare against
        // it to show that a finished or failed request gave back its references, such as the one
        // to its callback.
        int32_t                  m_Refs = 0;

        // The order matters: buffer and sound systems first, then the script fixture, then the
        // window, the render context, the resource types, the Lua modules and last the game
        // objects. Every later stage uses handles made by an earlier one, and TearDown unwinds
        // them.
        void SetUp() override
        {
            QE_REQUIRE_DISPLAY();
            qeBuffer::NewContext();
            qeGameSystemTest::StartSilentSoundSystem();
            GameSystemScriptTest::SetUp();
            // A fatal assertion inside a called function ends just that function, not its caller,
            // so SetUp has to ask for itself whether to go on. Without this the next steps would
            // use a Lua state or factory that may not exist.
            if (HasFatalFailure())
                return;
            qeOpenGLWindowTest::WindowOptions options;
            OpenWindowAndContext(options);
            if (HasFatalFailure())
                return;
            // The limits are small because no test here draws anything; the render context is
            // needed for creating render target resources.
            qeRender::RenderContextParams render_params;
            render_params.m_MaxDrawCalls = 16;
            render_params.m_MaxCharacters = 64;
            render_params.m_MaxBatches = 4;
            m_Render = qeRender::NewRenderContext(OpenGLWindow::m_Context, render_params);
            ASSERT_NE(nullptr, m_Render);

            // The context argument differs by type: textures get the graphics context, render
            // targets the render context, the other types none. Textures are also the one type
            // here with a post-create step; the rest pass 0 in that place.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturec", OpenGLWindow::m_Context, ResTexturePreload, ResTextureCreate,
                                                                 ResTexturePostCreate, ResTextureDestroy, ResTextureRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "render_targetc", m_Render, ResRenderTargetPreload,
                                                                 ResRenderTargetCreate, 0, ResRenderTargetDestroy, ResRenderTargetRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "texturesetc", 0, ResTextureSetPreload, ResTextureSetCreate, 0,
                                                                 ResTextureSetDestroy, ResTextureSetRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "bufferc", 0, ResBufferPreload, ResBufferCreate, 0,
                                                                 ResBufferDestroy, ResBufferRecreate));
            // The compiled opus type is deliberately absent from this list as far as the tests go:
            // SoundDataAndRawData expects '/t.opus' to fail with "Failed to find resource type
            // 'opusc'". Adding it here would break that case.
            for (const char* ext : {"wavc", "oggc"})
                ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, ext, 0, 0, qeGameSystem::ResSoundDataCreate, 0,
                                                                     qeGameSystem::ResSoundDataDestroy, qeGameSystem::ResSoundDataRecreate));

            // One context serves both registrations. It carries the factory that created resources
            // go into and the graphics context that texture calls need, so it must be filled in
            // before either module is registered.
            ScriptModuleContext modules;
            modules.m_LuaState = L;
            modules.m_Factory = m_Factory;
            modules.m_Register = m_Register;
            modules.m_GraphicsContext = OpenGLWindow::m_Context;
            ScriptBufferRegister(modules);
            // Registering a module must leave the Lua stack as it found it; a leftover value would
            // shift the indices of code that runs later.
            int top = lua_gettop(L);
            ScriptResourceRegister(modules);
            EXPECT_EQ(top, lua_gettop(L));
            // Runs after both registrations, so that the scripts it starts can already find the
            // buffer and resource modules.
            LoadAndInit();
            // Taken last, so that references made by the modules and by the loaded scripts are
            // part of the baseline and do not look like leaks in the tests.
            m_Refs = qeScript::GetLuaRefCount();
        }

        // SetUp can stop at several points, so each handle is tested before it is used. The order
        // is the reverse of the dependencies: Lua wrappers, main collection, register, factory,
        // render context, window, then the systems started first.
        void TearDown() override
        {
            if (L)
            {
                // One last update lets requests that a test left pending finish while the Lua
                // state, the factory and the graphics context still exist.
                Frame();
                // Buffer wrappers give back their resource references when they are collected,
                // which has to happen while the factory is alive. Lua needs two full collections:
                // the first runs the finalizers of unreachable userdata, the second frees them.
                RunLua(L, "collectgarbage() collectgarbage()");
                ScriptModuleContext modules;
                ScriptResourceFinalize(modules);
                // Checked after finalizing, so a request that survived both the last frame and the
                // module's shutdown fails the test that made it.
                EXPECT_EQ(0u, GetTextureAsyncRequestCount());
            }
            // The collection holds the resources its scripts created, so it is let go before the
            // factory that stores them.
            if (m_Main)
                qeResource::Release(m_Factory, m_Main);
            m_Main = 0;
            if (m_Register)
            {
                // The register is flushed and deleted while the factory still exists, since the
                // collections it manages refer to resources there.
                PostUpdateRegister(m_Register);
                DeleteRegister(m_Register);
            }
            // Cleared because the base TearDown still runs further down and shares this member; it
            // then meets a null handle instead of a deleted one. m_Main and m_Factory are cleared
            // for the same reason.
            m_Register = 0;
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
            m_Factory = 0;
            // Must follow the factory, whose render_targetc type holds this context, and must come
            // before the window closes and takes the graphics context away.
            if (m_Render)
                qeRender::DeleteRenderContext(m_Render, 0);
            m_Render = 0;
            CloseWindowAndContext();
            GameSystemScriptTest::TearDown();
            qeGameSystemTest::StopSilentSoundSystem();
            qeBuffer::DeleteContext();
        }

        // Runs Lua as the caller's script: the module finds its instance and
        // collection, and callbacks bind to it.
        std::string RunAsCaller(const std::string& code)
        {
            // The returned text stands in for a Lua error. It differs from the empty string that
            // success gives and matches no expected message, so a lost caller fails the test
            // instead of passing silently.
            ScriptInstance* instance = CallerScript();
            if (!instance)
                return "no caller";
            // Pushes the script's instance from the Lua registry; SetInstance then takes that
            // value from the top of the stack and makes it current for the code that follows.
            lua_rawgeti(L, LUA_REGISTRYINDEX, instance->m_InstanceReference);
            qeScript::SetInstance(L);
            // A Lua error comes back as text rather than unwinding through this function, so the
            // instance is reset below in either case. Each call is a chunk of its own: locals end
            // with it, while globals such as h or done_id carry over to the next call.
            std::string error = RunLua(L, code);
            // Setting nil leaves no current instance. Code run directly through RunLua afterwards
            // is then outside a game object, which CreateTextureChecksPathTableAndBuffer depends
            // on.
            lua_pushnil(L);
            qeScript::SetInstance(L);
            return error;
        }

        // Looks the object up afresh on every call, so no pointer is kept across a delete. The
        // result is null when the object or its script component cannot be had.
        ScriptInstance* CallerScript()
        {
            uint32_t type_index = 0;
            void* component = 0;
            // The lookup also reports the component's type index, which is not needed here. The
            // cast below is valid because the component asked for is the one named "script".
            if (GetComponent(Find("/caller"), qeHashString64("script"), &type_index, &component, 0) != RESULT_OK)
                return 0;
            return (ScriptInstance*)component;
        }

        // Runs every case with the prelude in front of it, so locals of the prelude are made anew
        // and one case cannot spoil them for the next. Globals and created resources do persist. A
        // case that runs without an error fails as well, since its empty text contains no message.
        void ExpectErrors(const ErrorCase* cases, size_t count, const std::string& prelude = "")
        {
            for (size_t i = 0; i < count; ++i)
            {
                // Adds the Lua code to a failure's output; otherwise each failing case would
                // report the same source position.
                SCOPED_TRACE(cases[i].m_Code);
                std::string error = RunAsCaller(prelude + cases[i].m_Code);
                EXPECT_NE(error.find(cases[i].m_Error), std::string::npos) << error;
            }
        }

        // One engine frame's module work.
        void Frame()
        {
            // The context stays empty, in contrast to the one in SetUp: the update finds its
            // pending requests without being given the factory or the Lua state again.
            ScriptModuleContext modules;
            ScriptResourceUpdate(modules);
        }

        // True as long as the factory has a descriptor for the path. Tests use it after a refused
        // call to show that the failure left nothing registered under that name.
        bool IsRegistered(const char* path) { return qeResource::FindByHash(m_Factory, qeHashString64(path)) != 0; }
    };

    // Passed without a buffer in most tests, which is allowed. With one, the size to meet is 4 * 4
    // texels * 4 bytes = 64 bytes.
    const char* const RGBA_4X4 = "{type = 0, format = 3, width = 4, height = 4}";

    // The order inside matters: the texture made first at /t/a.texturec is what the later
    // duplicate case collides with. The refused creations share the path /t/c.texturec, so one
    // registration check afterwards covers them together.
    TEST_F(ScriptResourceTest, CreateTextureChecksPathTableAndBuffer)
    {
        // Has to exist before the scripts run, because the message about too many mipmaps is
        // looked up in what it captured.
        qeTest::LogCapture log;
        // The extension test ignores case; the factory has no type "TEXTUREC".
        std::string upper = RunAsCaller("resource.create_texture('/t/a.TEXTUREC', " + std::string(RGBA_4X4) + ")");
        EXPECT_NE(std::string::npos, upper.find("The resource was not updated")) << upper;
        // The full mipmap chain follows the longer side: 256, 128, 64, 32, 16, 8, 4, 2, 1 gives 9
        // levels, so the 20 asked for are cut to 9. The last line feeds the handle from one info
        // table back in, showing that a texture can be named by path or by handle.
        EXPECT_EQ("", RunAsCaller("h = resource.create_texture('/t/a.texturec', " + std::string(RGBA_4X4) +
                                  ")\n"
                                  "assert(h == hash('/t/a.texturec'))\n"
                                  "local info = resource.get_texture_info(h)\n"
                                  "assert(info.width == 4 and info.height == 4 and info.mipmaps == 1, info.width)\n"
                                  "local m = resource.create_texture('/t/m.texturec', {type = 0, format = 3, width = 256, height = 64, max_mipmaps = 20})\n"
                                  "assert(resource.get_texture_info(m).mipmaps == 9)\n"
                                  "assert(resource.get_texture_info(resource.get_texture_info(m).handle).width == 256)\n"));
        // Asking for too many levels is logged and corrected rather than raised, so the script
        // above still ends with an empty error.
        EXPECT_TRUE(log.Contains("Max mipmaps 20 requested for texture /t/m.texturec, but max mipmaps supported for size (256, 64) is 9"));

        // A page_count of 256 gets the same refusal as a width of 0. The value 2^63 appears as
        // 9.2233720368548e+18 because Lua prints numbers with 14 significant digits. In the short
        // buffer case, 10 elements of 4 bytes make the 40 bytes named in the message.
        const ErrorCase cases[] = {
            {"resource.create_texture('/t/b.png', {})", "must have any of the following extensions: texturec"},
            {"resource.create_texture('/t/a.texturec', {type = 0, format = 3, width = 4, height = 4})",
             "Unable to create resource, a resource is already registered at path '/t/a.texturec'"},
            {"resource.create_texture('/t/c.texturec', {type = 0, format = 3, width = 4, height = 4, page_count = 256})",
             "Unable to create texture, width, height, depth and page count must be larger than 0"},
            {"resource.create_texture('/t/c.texturec', {type = 0, format = 3, width = 0, height = 4})",
             "width, height, depth and page count must be larger than 0"},
            {"resource.create_texture('/t/c.texturec', {type = 0, format = 3, width = 4})",
             "Wrong type for table attribute 'height'. Expected integer, got nil"},
            {"resource.create_texture('/t/c.texturec', {type = 9, format = 3, width = 4, height = 4})",
             "Unable to create texture, unsupported texture type"},
            // Numbers no integer holds are refused before any conversion.
            {"resource.create_texture('/t/c.texturec', {type = 0, format = 3, width = 0/0, height = 4})",
             "Wrong type for table attribute 'width'. Expected integer, got nan"},
            {"resource.create_texture('/t/c.texturec', {type = 0, format = 3, width = 4, height = 4, flags = -1/0})",
             "Wrong type for table attribute 'flags'. Expected integer, got -inf"},
            {"resource.create_texture('/t/c.texturec', {type = 0, format = 3, width = 4, height = 4, page_count = 2^63})",
             "Wrong type for table attribute 'page_count'. Expected integer, got 9.2233720368548e+18"},
            {"resource.create_texture('/t/c.texturec', 5)", "bad argument #2"},
            {"resource.create_texture('/t/c.texturec', {type = 0, format = 3, width = 4, height = 4}, 5)", "buffer"},
            // 4x4 RGBA needs 64 bytes: a shorter buffer is refused for every type.
            {"resource.create_texture('/t/c.texturec', {type = 0, format = 3, width = 4, height = 4},"
             " buffer.create(10, {{name = hash('rgba'), type = buffer.VALUE_TYPE_UINT8, count = 4}}))",
             "Unable to create texture, buffer contains 40 bytes but 64 bytes are required."},
            {"resource.get_texture_info(12345)", "Texture handle is not valid."},
            {"resource.get_texture_info('/t/none.texturec')", "Could not get texturec type resource"},
            {"resource.release('/t/none.texturec')", "Could not release resource: /t/none.texturec"},
        };
        ExpectErrors(cases, sizeof(cases) / sizeof(cases[0]));
        // Covers the refused creations above in one go: had one of them registered the path before
        // failing, it would still be there.
        EXPECT_FALSE(IsRegistered("/t/c.texturec"));
        // Outside a game-object script nothing can hold what would be made.
        std::string outside = RunLua(L, "resource.create_texture('/t/c.texturec', " + std::string(RGBA_4X4) + ")");
        // RunLua is called without RunAsCaller here, and the previous run left nil as the
        // instance, so the module has no collection to give a new resource to.
        EXPECT_NE(std::string::npos, outside.find("no instance could be found in the current script environment")) << outside;
        EXPECT_FALSE(IsRegistered("/t/c.texturec"));
    }

    // The async request: a 1x1 placeholder until the frame update that
    // finishes it and calls back; a short buffer of any type raises before
    // anything is made.
    TEST_F(ScriptResourceTest, CreateTextureAsync)
    {
        // The results go into globals because the callback runs later, inside Frame, and another
        // chunk checks them. Passing nil for the buffer is accepted: the texture still gets its
        // full size when the request finishes. The check on done_id shows that the callback does
        // not run within the call itself.
        EXPECT_EQ("", RunAsCaller("h, id = resource.create_texture_async('/t/async.texturec', " + std::string(RGBA_4X4) +
                                  ", nil, function(self, request, t) done_id = request; done_path = t.path end)\n"
                                  "assert(id ~= 0 and h == hash('/t/async.texturec'))\n"
                                  "local info = resource.get_texture_info(h)\n"
                                  "assert(info.width == 1 and info.height == 1, info.width)\n"
                                  "assert(done_id == nil)\n"));
        // Without a frame update the request stays pending, however much time the script takes.
        EXPECT_EQ(1u, GetTextureAsyncRequestCount());
        Frame();
        EXPECT_EQ(0u, GetTextureAsyncRequestCount());
        // The callback receives the same request id the call returned and, in t.path, the same
        // path hash. The info is now 4 by 4, under the unchanged path.
        EXPECT_EQ("", RunAsCaller("assert(done_id == id and done_path == h)\n"
                                  "local info = resource.get_texture_info(h)\n"
                                  "assert(info.width == 4 and info.height == 4, info.width)\n"));

        // 75 elements of 4 bytes make 300 bytes, chosen to fall on both sides of the limits:
        // enough for 8 * 8 * 4 = 256, too short for 16 * 16 * 4 = 1024, and too short for a cube
        // map of six 4 by 4 faces, 6 * 64 = 384. One face alone would fit, so the cube case shows
        // that all six are counted.
        const std::string bytes = "local b = buffer.create(75, {{name = hash('rgba'), type = buffer.VALUE_TYPE_UINT8, count = 4}})\n";
        const ErrorCase cases[] = {
            {"resource.create_texture_async('/t/cube.texturec', {type = 3, format = 3, width = 4, height = 4}, b, function() end)",
             "Unable to create cubemap texture, buffer contains 300 bytes but 384 bytes are required."},
            {"resource.create_texture_async('/t/short.texturec', {type = 0, format = 3, width = 16, height = 16}, b,"
             " function() short_done = true end)",
             "Unable to create texture, buffer contains 300 bytes but 1024 bytes are required."},
            {"resource.create_texture_async('/t/nocb.texturec', {type = 0, format = 3, width = 4, height = 4}, nil, 5)", "bad argument #4"},
        };
        // The buffer is passed as prelude, so every case has its own local b.
        ExpectErrors(cases, sizeof(cases) / sizeof(cases[0]), bytes);
        EXPECT_FALSE(IsRegistered("/t/cube.texturec"));
        EXPECT_FALSE(IsRegistered("/t/short.texturec"));
        EXPECT_FALSE(IsRegistered("/t/nocb.texturec"));
        // The refused calls must not occupy a request slot either; one left behind would later
        // upload from data nobody keeps.
        EXPECT_EQ(0u, GetTextureAsyncRequestCount());

        // A long enough buffer: the request keeps it alive until it ends.
        EXPECT_EQ("", RunAsCaller(bytes + "resource.create_texture_async('/t/ok.texturec', {type = 0, format = 3, width = 8, height = 8}, b,"
                                          " function() ok_done = true end)\n"));
        // The local b went out of reach when its chunk ended, so a full collection here would free
        // the buffer if the pending request did not hold it.
        RunLua(L, "collectgarbage() collectgarbage()");
        Frame();
        // Also proves that the callback of the refused 16 by 16 request never ran, although a
        // frame has passed since.
        EXPECT_EQ("", RunAsCaller("assert(ok_done and not short_done)\n"
                                  "assert(resource.get_texture_info('/t/ok.texturec').width == 8)"));
        // Both finished requests have let go of what they held in Lua, the callbacks and the
        // buffer, so the count is back at the value from SetUp.
        EXPECT_EQ(m_Refs, qeScript::GetLuaRefCount());
    }

    // The request of a script deleted before the upload finished ends
    // without calling back; the texture is still swapped in.
    TEST_F(ScriptResourceTest, AsyncCallbackOfADeletedScriptIsSkipped)
    {
        // The closure writes a global, which outlives the script object and can still be read
        // after the object is gone.
        EXPECT_EQ("", RunAsCaller("resource.create_texture_async('/t/gone.texturec', " + std::string(RGBA_4X4) +
                                  ", nil, function() called = true end)"));
        // PostUpdate runs before Frame so that the object is really gone when the request
        // finishes. With the two swapped, the callback could still find its script.
        Delete(m_Collection, Find("/caller"), false);
        PostUpdate(m_Collection);
        Frame();
        EXPECT_EQ(0u, GetTextureAsyncRequestCount());
        // Uses RunLua directly, since RunAsCaller needs the /caller object that was just deleted.
        EXPECT_EQ("", RunLua(L, "assert(called == nil)"));
        // The descriptor is still found because the collection holds the created texture, not the
        // script that asked for it.
        TextureResource* texture = (TextureResource*)qeResource::FindByHash(m_Factory, qeHashString64("/t/gone.texturec"))->m_Resource;
        // A width of 4 instead of the placeholder's 1 shows that the upload went through without a
        // callback.
        EXPECT_EQ(4, qeGraphics::GetTextureWidth(OpenGLWindow::m_Context, texture->m_Texture));
    }

    // The shipped transcoder refuses everything: the request is ended at
    // once, its slot, callback and data freed (the leak check sees the rest).
    TEST_F(ScriptResourceTest, FailedTranscodingLeavesNoRequest)
    {
        qeTest::LogCapture log;
        // The failure is raised by the call itself and not reported through the callback, so the
        // script learns of it at once.
        std::string error = RunAsCaller("local b = buffer.create(64, {{name = hash('data'), type = buffer.VALUE_TYPE_UINT8, count = 1}})\n"
                                        "resource.create_texture_async('/t/basis.texturec', {type = 0, format = 3, width = 4, height = 4,"
                                        " compression_type = 4}, b, function() called = true end)");
        EXPECT_NE(std::string::npos, error.find("Unable to transcode texture data")) << error;
        EXPECT_EQ(0u, GetTextureAsyncRequestCount());
        // Equal to the baseline already before a frame has run: the callback's reference was
        // dropped on the error path and not left to a later update.
        EXPECT_EQ(m_Refs, qeScript::GetLuaRefCount());
        EXPECT_TRUE(IsRegistered("/t/basis.texturec"));   // the placeholder stays, tracked
        // A frame after the failure must find nothing to finish; a request left over would call
        // back here and set the global.
        Frame();
        EXPECT_EQ("", RunAsCaller("assert(not called)"));
    }

    TEST_F(ScriptResourceTest, SetTextureWholeAndSubUpdate)
    {
        // Two kinds of update by the same function. Without x, y or z the table describes the
        // whole texture, here 16 elements of 4 bytes = 64. Giving x, even as 0, turns the call
        // into a partial write, so the 1 by 1 texel lands in the corner and does not shrink the
        // texture to 1 by 1.
        EXPECT_EQ("", RunAsCaller("h = resource.create_texture('/t/s.texturec', " + std::string(RGBA_4X4) +
                                  ")\n"
                                  "local whole = buffer.create(16, {{name = hash('rgba'), type = buffer.VALUE_TYPE_UINT8, count = 4}})\n"
                                  "local s = buffer.get_stream(whole, 'rgba')\n"
                                  "for i = 1, #s do s[i] = 255 end\n"
                                  "resource.set_texture(h, {type = 0, format = 3, width = 4, height = 4}, whole)\n"
                                  "local one = buffer.create(1, {{name = hash('rgba'), type = buffer.VALUE_TYPE_UINT8, count = 4}})\n"
                                  "for i = 1, 4 do buffer.get_stream(one, 'rgba')[i] = 0 end\n"
                                  "resource.set_texture(h, {type = 0, format = 3, width = 1, height = 1, x = 0}, one)\n"));
        TextureResource* texture = (TextureResource*)qeResource::FindByHash(m_Factory, qeHashString64("/t/s.texturec"))->m_Resource;
        // Still 4, which tells the partial write apart from a replacement with the 1 by 1 table.
        EXPECT_EQ(4, qeGraphics::GetTextureWidth(OpenGLWindow::m_Context, texture->m_Texture));
        // ReadTexel gives the four channels as text. The texel at 0,0 took the zeros of the second
        // call, while its neighbour keeps the 255 of the first.
        EXPECT_EQ("0,0,0,0", ReadTexel(texture->m_Texture, 0, 0));
        EXPECT_EQ("255,255,255,255", ReadTexel(texture->m_Texture, 1, 0));
        // A region no 4x4 2D texture has is refused, however the script
        // wrote it; nothing lands at a wrapped place.
        const ErrorCase cases[] = {
            {"resource.set_texture(h, {type = 0, format = 3, width = 4, height = 4})", "buffer"},
            {"resource.set_texture(h, {type = 0, format = 3, width = 4})", "Wrong type for table attribute 'height'"},
            {"resource.set_texture(h, {type = 0, format = 3, width = 1, height = 1, x = 65536}, one)",
             "Unable to set texture, x 65536 is outside -1..65535."},
            {"resource.set_texture(h, {type = 0, format = 3, width = 1, height = 1, x = 65538}, one)", "x 65538 is outside"},
            {"resource.set_texture(h, {type = 0, format = 3, width = 1, height = 1, x = -2}, one)", "x -2 is outside"},
            {"resource.set_texture(h, {type = 0, format = 3, width = 1, height = 1, y = 2^31}, one)", "y 2147483648 is outside"},
            {"resource.set_texture(h, {type = 0, format = 3, width = 1, height = 1, x = 0/0}, one)",
             "Wrong type for table attribute 'x'. Expected integer, got nan"},
            {"resource.set_texture(h, {type = 0, format = 3, width = 1, height = 1, x = 0, mipmap = 32768}, one)",
             "Unable to set texture, mipmap 32768 is outside 0..31."},
            {"resource.set_texture(h, {type = 0, format = 3, width = 1, height = 1, x = 0, mipmap = -1}, one)", "mipmap -1 is outside"},
            {"resource.set_texture(h, {type = 0, format = 3, width = 1, height = 1, page = 65536}, one)",
             "Unable to set texture, page 65536 is outside -1..255."},
            {"resource.set_texture(h, {type = 0, format = 3, width = 1, height = 1, page = 256}, one)", "page 256 is outside"},
            {"resource.set_texture(h, {type = 0, format = 3, width = 1, height = 1, z = 9}, one)", "The resource was not updated"},
            {"resource.set_texture(h, {type = 0, format = 3, width = 1, height = 1, z = 1}, one)", "The resource was not updated"},
        };
        // The prelude fills the source with 7, a value found nowhere in the texture. If a refused
        // write landed after all, the texel would read 7,7,7,7 and not pass for the expected 0 or
        // 255.
        ExpectErrors(cases, sizeof(cases) / sizeof(cases[0]),
                     "local h = hash('/t/s.texturec')\n"
                     "local one = buffer.create(1, {{name = hash('rgba'), type = buffer.VALUE_TYPE_UINT8, count = 4}})\n"
                     "for i = 1, 4 do buffer.get_stream(one, 'rgba')[i] = 7 end\n");
        // Guards the origin: cut down to 16 bits, x = 65536 would become 0 and overwrite this
        // texel.
        EXPECT_EQ("0,0,0,0", ReadTexel(texture->m_Texture, 0, 0));
        // Guards column 2, where x = 65538 would end up after the same cut: 65538 - 65536 = 2.
        EXPECT_EQ("255,255,255,255", ReadTexel(texture->m_Texture, 2, 0));
        EXPECT_EQ("255,255,255,255", ReadTexel(texture->m_Texture, 0, 1));

        // A 3D texture takes slices up to its depth, and no further.
        const char* volume = "local one = buffer.create(1, {{name = hash('rgba'), type = buffer.VALUE_TYPE_UINT8, count = 4}})\n"
                             "if not pcall(resource.get_texture_info, '/t/v.texturec') then\n"
                             "  resource.create_texture('/t/v.texturec', {type = 2, format = 3, width = 2, height = 2, depth = 2})\n"
                             "end\n";
        // The prelude creates the volume on its first run; later runs find it through the pcall
        // and skip the creation, which would otherwise fail on the registered path. With a depth
        // of 2 the slices are 0 and 1, so z = 1 is the last one accepted.
        EXPECT_EQ("", RunAsCaller(std::string(volume) + "resource.set_texture('/t/v.texturec', {type = 2, format = 3, width = 1, height = 1, z = 1}, one)"));
        // One past the last slice. The error comes from the resource update and not from the range
        // check on the table, as z = 2 would be a fine number for a deeper texture.
        const ErrorCase volume_cases[] = {
            {"resource.set_texture('/t/v.texturec', {type = 2, format = 3, width = 1, height = 1, z = 2}, one)", "The resource was not updated"},
        };
        ExpectErrors(volume_cases, 1, volume);
    }

    TEST_F(ScriptResourceTest, RenderTargetInfo)
    {
        // The description is written as protobuf text and encoded into the binary form that the
        // resource type loads. The second attachment sets texture_storage, which gives the depth
        // and stencil part a texture of its own.
        std::string file = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "render_target_ydf.proto", "game_system.render_target_desc",
                                                   "color_attachments { width: 4 height: 4 format: IMAGE_FORMAT_RGBA }\n"
                                                   "depth_stencil_attachment { width: 4 height: 4 texture_storage: true }\n");
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddFile(m_Factory, "/rt.render_targetc", (uint32_t)file.size(), file.data()));
        void* target = 0;
        // Loading the target also registers its colour texture under a path derived from the
        // target's own, with _color_0.texturec added. The reference taken here is given back at
        // the end of the test.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/rt.render_targetc", &target));
        // Looked up by path, the info can name each attachment's texture resource. Looked up by
        // asset handle it still lists both attachments, but the texture field is nil. A number
        // such as 7, which is no handle at all, raises an error.
        EXPECT_EQ("", RunAsCaller("local info = resource.get_render_target_info('/rt.render_targetc')\n"
                                  "assert(#info.attachments == 2, #info.attachments)\n"
                                  "assert(info.attachments[1].buffer_type == 1 and info.attachments[2].buffer_type == 16)\n"
                                  "assert(info.attachments[1].texture == hash('/rt.render_targetc_color_0.texturec'))\n"
                                  "assert(info.attachments[1].width == 4)\n"
                                  "local by_handle = resource.get_render_target_info(info.handle)\n"
                                  "assert(#by_handle.attachments == 2 and by_handle.attachments[1].texture == nil)\n"
                                  "assert(not pcall(resource.get_render_target_info, 7))\n"));
        // The handle used here is valid but belongs to a texture, so this reaches the check on the
        // kind of asset, not the one on whether the handle exists.
        const ErrorCase cases[] = {
            {"resource.get_render_target_info(resource.get_texture_info('/rt.render_targetc_color_0.texturec').handle)",
             "Asset handle is not a render target"},
        };
        ExpectErrors(cases, 1);
        qeResource::Release(m_Factory, target);
    }

    // A script releases what its collection holds, and nothing else.
    TEST_F(ScriptResourceTest, ReleaseOnlyWhatTheCollectionHolds)
    {
        // The colour texture made for this target is held by the target, not by the calling
        // script's collection. That makes it a resource that exists and can be named by a script,
        // yet may not be released by it.
        std::string file = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "render_target_ydf.proto", "game_system.render_target_desc",
                                                   "color_attachments { width: 4 height: 4 format: IMAGE_FORMAT_RGBA }\n");
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddFile(m_Factory, "/used.render_targetc", (uint32_t)file.size(), file.data()));
        void* target = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/used.render_targetc", &target));
        // Read before the attempt and compared afterwards, so the test does not depend on how many
        // references a render target takes.
        uint32_t refs = qeResource::GetRefCountByHash(m_Factory, qeHashString64("/used.render_targetc_color_0.texturec"));
        std::string error = RunAsCaller("resource.release('/used.render_targetc_color_0.texturec')");
        EXPECT_NE(std::string::npos, error.find("is not held by the calling script's collection")) << error;
        // An unchanged count shows that the refusal came before any reference was dropped. Had one
        // been lost, the target would later be left with a texture already destroyed.
        EXPECT_EQ(refs, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/used.render_targetc_color_0.texturec")));

        // The allowed counterpart: creation gives the collection one reference and release takes
        // it back. The second release has nothing left to give up and must raise.
        EXPECT_EQ("", RunAsCaller("resource.create_texture('/t/mine.texturec', " + std::string(RGBA_4X4) +
                                  ")\n"
                                  "resource.release('/t/mine.texturec')\n"
                                  "assert(not pcall(resource.release, '/t/mine.texturec'))\n"));
        EXPECT_FALSE(IsRegistered("/t/mine.texturec"));
        qeResource::Release(m_Factory, target);
    }

    // A prelude whose atlas function builds a new table on each call, so a case may damage its
    // copy freely. The first geometry omits width and height, to be worked out from its vertices;
    // the second states them together with a pivot. The texture is made on the first run and found
    // again by the pcall on later ones.
    const char* const ATLAS =
        "local function atlas(animation)\n"
        "  return {texture = '/t/atlas.texturec',\n"
        "    geometries = {\n"
        "      {vertices = {0, 0, 0, 16, 32, 16, 32, 0}, uvs = {0, 0, 0, 16, 32, 16, 32, 0}, indices = {0, 1, 2, 0, 2, 3}, id = 'a'},\n"
        "      {vertices = {0, 0, 0, 8, 8, 8}, uvs = {32, 0, 32, 8, 40, 8}, indices = {0, 1, 2}, width = 8, height = 8,\n"
        "       pivot_x = 0.25, pivot_y = 0.75}},\n"
        "    animations = {animation}}\n"
        "end\n"
        "if not pcall(resource.get_texture_info, '/t/atlas.texturec') then\n"
        "  resource.create_texture('/t/atlas.texturec', {type = 0, format = 3, width = 64, height = 32})\n"
        "end\n";

    // Writes an atlas from Lua, reads it back through get_atlas and inspects the stored form from
    // C++, then replaces it in place. Pixel coordinates are converted on the way in and back on
    // the way out, hence the comparisons with a tolerance.
    TEST_F(ScriptResourceTest, AtlasesRoundTrip)
    {
        // frame_end is exclusive: start 1 and end 3 give the frames 1 and 2. The first geometry
        // has no size of its own, so 32 by 16 must come from the extent of its vertices, x from 0
        // to 32 and y from 0 to 16.
        EXPECT_EQ("", RunAsCaller(std::string(ATLAS) +
                                  "local h = resource.create_atlas('/t/a.texturesetc', atlas({id = 'run', width = 32, height = 16,"
                                  " frame_start = 1, frame_end = 3, playback = go.PLAYBACK_LOOP_PINGPONG}))\n"
                                  "local a = resource.get_atlas(h)\n"
                                  "assert(a.texture == hash('/t/atlas.texturec'))\n"
                                  "local run = a.animations[1]\n"
                                  "assert(run.id == 'run' and #run.frames == 2 and run.frames[1] == 1 and run.frames[2] == 2)\n"
                                  "assert(run.playback == 6, run.playback)\n"
                                  "local g = a.geometries[1]\n"
                                  "assert(g.width == 32 and g.height == 16, g.width)\n"
                                  "local expect = {0, 0, 0, 16, 32, 16, 32, 0}\n"
                                  "for i = 1, 8 do assert(math.abs(g.vertices[i] - expect[i]) < 1e-4, i) end\n"
                                  "for i = 1, 8 do assert(math.abs(g.uvs[i] - expect[i]) < 1e-3, g.uvs[i]) end\n"
                                  "local g2 = a.geometries[2]\n"
                                  "assert(math.abs(g2.pivot_x - 0.25) < 1e-6 and math.abs(g2.pivot_y - 0.75) < 1e-6)\n"
                                  "assert(#g2.indices == 3)\n"));
        TextureSetResource* set = (TextureSetResource*)qeResource::FindByHash(m_Factory, qeHashString64("/t/a.texturesetc"))->m_Resource;
        ASSERT_NE(nullptr, set);
        // Confirms that the Lua constant and the stored enum agree, which the number 6 on the
        // script side cannot show by itself.
        EXPECT_EQ(qeGameSystemYDF::PLAYBACK_LOOP_PINGPONG, set->m_TextureSet->m_Animations[0].m_Playback);
        // Looks at the stored vertices directly. The table's x values reach 32, but the resource
        // keeps coordinates relative to the geometry's size, between -0.5 and 0.5, which get_atlas
        // has to undo.
        const qeGameSystemYDF::SpriteGeometry& g = set->m_TextureSet->m_Geometries[0];
        // Four corners with two coordinates each. The assertion is fatal because the loop below
        // would prove nothing on an empty array.
        ASSERT_EQ(8u, g.m_Vertices.m_Count);
        for (uint32_t i = 0; i < g.m_Vertices.m_Count; ++i)
            EXPECT_TRUE(g.m_Vertices[i] >= -0.5f && g.m_Vertices[i] <= 0.5f) << g.m_Vertices[i];

        // set_atlas replaces the whole description: the animation 'run' is gone and 'one' sits at
        // index 1. It uses an explicit frames list in place of a start and an end, and the list
        // comes back in the same form.
        EXPECT_EQ("", RunAsCaller(std::string(ATLAS) +
                                  "local h = hash('/t/a.texturesetc')\n"
                                  "resource.set_atlas(h, atlas({id = 'one', width = 8, height = 8, frames = {2}}))\n"
                                  "local a = resource.get_atlas(h)\n"
                                  "assert(a.animations[1].id == 'one' and #a.animations[1].frames == 1 and a.animations[1].frames[1] == 2)\n"));
    }

    // Every case breaks one rule of an otherwise valid table and expects the error to name the
    // place, counted from 1 as in Lua. Apart from the one with the wrong extension, they aim at
    // the same unused path, which must still be free at the end.
    TEST_F(ScriptResourceTest, AtlasTablesAreCheckedBeforeUse)
    {
        // Left open on purpose: each case adds its own fields and the closing brace.
        const std::string anim = "{id = 'x', width = 1, height = 1, ";
        // Holds the assembled code for the table below, which keeps pointers into these strings.
        // The array must therefore outlive the cases, and its order must match the indices used
        // there; a new entry belongs at the end unless the later indices are shifted too.
        const std::string cases_code[] = {
            "resource.create_atlas('/t/e.texturesetc', atlas(" + anim + "frame_start = 1, frame_end = 4}))",
            "resource.create_atlas('/t/e.texturesetc', atlas(" + anim + "frames = {3}}))",
            "resource.create_atlas('/t/e.texturesetc', atlas(" + anim + "frames = {}}))",
            "resource.create_atlas('/t/e.texturesetc', atlas(" + anim + "frame_start = 2, frame_end = 2}))",
            "resource.create_atlas('/t/e.texturesetc', atlas(" + anim + "frames = {1}, playback = 9}))",
            "resource.create_atlas('/t/e.texturesetc', atlas({width = 1, height = 1, frames = {1}}))",
            // Sparse and negative keys: refused, never written or read past the arrays.
            "local t = atlas(" + anim + "frames = {1}}) t.geometries[1].vertices[100000] = 5 resource.create_atlas('/t/e.texturesetc', t)",
            "local t = atlas(" + anim + "frames = {1}}) t.geometries[1].uvs[-3] = 5 resource.create_atlas('/t/e.texturesetc', t)",
            "local t = atlas(" + anim + "frames = {1}}) t.geometries[1].indices[0] = 1 resource.create_atlas('/t/e.texturesetc', t)",
            "local t = atlas(" + anim + "frames = {1}}) t.geometries[7] = t.geometries[1] resource.create_atlas('/t/e.texturesetc', t)",
            "local t = atlas(" + anim + "frames = {1}}) t.animations[-1] = t.animations[1] resource.create_atlas('/t/e.texturesetc', t)",
            "local t = atlas(" + anim + "frames = {1}}) t.geometries[1].vertices[3] = 'x' resource.create_atlas('/t/e.texturesetc', t)",
            "local t = atlas(" + anim + "frames = {1}}) t.geometries[2].indices = {0, 1} resource.create_atlas('/t/e.texturesetc', t)",
            "local t = atlas(" + anim + "frames = {1}}) t.geometries = {} t.animations = {} resource.create_atlas('/t/e.texturesetc', t)",
            "local t = atlas(" + anim + "frames = {1}}) t.animations = nil resource.create_atlas('/t/e.texturesetc', t)",
            "local t = atlas(" + anim + "frames = {1}}) t.geometries[1].rotated = 1 resource.create_atlas('/t/e.texturesetc', t)",
            "resource.create_atlas('/t/e.png', atlas(" + anim + "frames = {1}}))",
            "resource.create_atlas('/t/e.texturesetc', atlas({id = 'x', width = 0/0, height = 1, frames = {1}}))",
            "local t = atlas(" + anim + "frames = {1}}) t.geometries[2].height = 1/0 resource.create_atlas('/t/e.texturesetc', t)",
            "local t = atlas(" + anim + "frames = {1}}) t.geometries[2].indices = {0, 1, 0/0} resource.create_atlas('/t/e.texturesetc', t)",
            "local t = atlas(" + anim + "frames = {1}}) t.geometries[2].indices = {0, 1e30, 2} resource.create_atlas('/t/e.texturesetc', t)",
            "local t = atlas(" + anim + "frames = {1}}) t.geometries[1].indices[4] = -1 resource.create_atlas('/t/e.texturesetc', t)",
        };
        // The atlas has two geometries, so valid frames are 1 and 2. An exclusive end of 3 is
        // still fine, as the round trip shows, while 4 is not. Indices come in triangles, which is
        // why the two entries {0, 1} are refused. With both tables empty, the one for geometries
        // is reported first.
        const ErrorCase cases[] = {
            {cases_code[0].c_str(), "Invalid frame_end in animation [1], index 4 is outside of geometry bounds 1..2"},
            {cases_code[1].c_str(), "Invalid frame in animation [1], index 3 is outside of geometry bounds 1..2"},
            {cases_code[2].c_str(), "Invalid frame interval in animation [1], animation is empty"},
            {cases_code[3].c_str(), "Invalid frame interval in animation [1], start - end = 0"},
            {cases_code[4].c_str(), "Invalid playback in animation [1]: 9"},
            {cases_code[5].c_str(), "Invalid 'id' in animations table at index [1], either missing or wrong type"},
            {cases_code[6].c_str(), "Invalid key in vertices table for geometry [1]"},
            {cases_code[7].c_str(), "Invalid key in uvs table for geometry [1]"},
            {cases_code[8].c_str(), "Invalid key in indices table for geometry [1]"},
            {cases_code[9].c_str(), "Invalid key in 'geometries' table"},
            {cases_code[10].c_str(), "Invalid key in 'animations' table"},
            {cases_code[11].c_str(), "Wrong type in vertices table for geometry [1]: expected number, got string"},
            {cases_code[12].c_str(), "Uneven number of entries in indices table for geometry [2]"},
            {cases_code[13].c_str(), "Atlas requires at least one entry in the 'geometries' table"},
            {cases_code[14].c_str(), "Atlas requires at least one entry in the 'animations' table"},
            {cases_code[15].c_str(), "Wrong type for table attribute 'rotated'. Expected boolean, got number"},
            {cases_code[16].c_str(), "must have any of the following extensions: texturesetc"},
            {cases_code[17].c_str(), "Wrong type for table attribute 'width'. Expected integer, got nan"},
            {cases_code[18].c_str(), "Wrong type for table attribute 'height'. Expected integer, got inf"},
            {cases_code[19].c_str(), "Wrong type in indices table for geometry [2]: expected integer, got nan"},
            {cases_code[20].c_str(), "Wrong type in indices table for geometry [2]: expected integer, got 1e+30"},
            {cases_code[21].c_str(), "Wrong type in indices table for geometry [1]: expected integer, got -1"},
        };
        ExpectErrors(cases, sizeof(cases) / sizeof(cases[0]), std::string(ATLAS) + "\n");
        // Shows that the checks run before the resource is made: none of the broken tables left an
        // entry behind.
        EXPECT_FALSE(IsRegistered("/t/e.texturesetc"));
    }

    // A prelude for the buffer tests: bytes(n, v) returns a buffer of n one-byte elements in a
    // stream 'v', each set to v. Content and length can then be told apart with a single read.
    const char* const BYTES4 =
        "local function bytes(n, v)\n"
        "  local b = buffer.create(n, {{name = hash('v'), type = buffer.VALUE_TYPE_UINT8, count = 1}})\n"
        "  local s = buffer.get_stream(b, 'v')\n"
        "  for i = 1, n do s[i] = v end\n"
        "  return b\n"
        "end\n";

    // Without a transfer the resource gets its own copy: collecting the
    // script's buffer leaves the resource's data whole.
    TEST_F(ScriptResourceTest, CreateBufferCopiesUnlessTransferred)
    {
        // Covers both modes. The first source is overwritten with 99 after the copy and then
        // dropped; the second call leaves out transfer_ownership, which means a transfer. The
        // global held keeps that wrapper alive through the first collection, while the first one
        // is already free to go.
        EXPECT_EQ("", RunAsCaller(std::string(BYTES4) +
                                  "local b = bytes(4, 7)\n"
                                  "copied = resource.create_buffer('/b/copy.bufferc', {buffer = b, transfer_ownership = false})\n"
                                  "buffer.get_stream(b, 'v')[1] = 99\n"
                                  "b = nil\n"
                                  "local t = bytes(4, 5)\n"
                                  "moved = resource.create_buffer('/b/moved.bufferc', {buffer = t})\n"
                                  "held = t\n"));
        RunLua(L, "collectgarbage() collectgarbage()");
        BufferResource* copy = (BufferResource*)qeResource::FindByHash(m_Factory, qeHashString64("/b/copy.bufferc"))->m_Resource;
        // Checked before the contents are read, as reading from a buffer that was destroyed with
        // its wrapper would tell nothing.
        ASSERT_TRUE(qeBuffer::IsIntact(copy->m_Buffer));
        EXPECT_EQ(4u, copy->m_ElementCount);
        // Finding 7 and not 99 in the first element proves that the later write went to the
        // script's own buffer. Setting held to nil at the end lets the next collection take the
        // wrapper of the transferred one.
        EXPECT_EQ("", RunAsCaller("local c = resource.get_buffer(copied)\n"
                                  "local s = buffer.get_stream(c, 'v')\n"
                                  "assert(#s == 4 and s[1] == 7 and s[4] == 7, s[1])\n"
                                  // a buffer from get_buffer is copied too: later writes stay apart
                                  "local again = resource.create_buffer('/b/again.bufferc', {buffer = c, transfer_ownership = false})\n"
                                  "s[1] = 1\n"
                                  "assert(buffer.get_stream(resource.get_buffer(again), 'v')[1] == 7)\n"
                                  "held = nil\n"));
        // The wrapper that once owned the transferred buffer is collected here. Its data must
        // survive, because ownership now lies with the resource.
        RunLua(L, "collectgarbage() collectgarbage()");
        BufferResource* moved = (BufferResource*)qeResource::FindByHash(m_Factory, qeHashString64("/b/moved.bufferc"))->m_Resource;
        EXPECT_TRUE(qeBuffer::IsIntact(moved->m_Buffer));
        // Only the collection's creation reference is left once the wrapper is collected.
        EXPECT_EQ(1u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/b/moved.bufferc")));
        // The wrapper c from get_buffer took a reference of its own, given back in the collection
        // above.
        EXPECT_EQ(1u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/b/copy.bufferc")));
    }

    // Follows one resource through three updates: same size, larger, and a transfer of a smaller
    // buffer, so its element count goes 4, 4, 6, 2. The closing cases check missing and mistyped
    // arguments.
    TEST_F(ScriptResourceTest, SetBuffer)
    {
        EXPECT_EQ("", RunAsCaller(std::string(BYTES4) +
                                  "h = resource.create_buffer('/b/s.bufferc', {buffer = bytes(4, 1)})\n"));
        // Kept for the whole test. The resource object stays in place while set_buffer changes
        // what it holds, so its fields can be read again after later updates.
        BufferResource* resource = (BufferResource*)qeResource::FindByHash(m_Factory, qeHashString64("/b/s.bufferc"))->m_Resource;
        qeBuffer::HBuffer handle = resource->m_Buffer;
        // Recorded because an update in place leaves the handle as it was; the version is then
        // what tells a user of the buffer that the bytes have changed.
        uint32_t version = resource->m_DataVersion;
        EXPECT_EQ("", RunAsCaller(std::string(BYTES4) + "resource.set_buffer(h, bytes(4, 9))\n"));
        EXPECT_EQ(handle, resource->m_Buffer);   // same count: copied in place
        EXPECT_EQ(version + 1, resource->m_DataVersion);
        // Six elements do not fit in the place of four, so this update cannot be a plain copy into
        // the old buffer. The last one transfers t and then collects its wrapper, which must not
        // take the two elements away from the resource.
        EXPECT_EQ("", RunAsCaller(std::string(BYTES4) +
                                  "assert(buffer.get_stream(resource.get_buffer(h), 'v')[2] == 9)\n"
                                  "resource.set_buffer(h, bytes(6, 3))\n"
                                  "local s = buffer.get_stream(resource.get_buffer(h), 'v')\n"
                                  "assert(#s == 6 and s[6] == 3)\n"
                                  "local t = bytes(2, 4)\n"
                                  "resource.set_buffer(h, t, {transfer_ownership = true})\n"
                                  "t = nil collectgarbage() collectgarbage()\n"
                                  "assert(#buffer.get_stream(resource.get_buffer(h), 'v') == 2)\n"));
        // The count is a field beside the buffer, so it has to be brought up to date by the
        // transfer as well.
        EXPECT_EQ(2u, resource->m_ElementCount);
        // Each get_buffer above made a wrapper with a reference of its own. They have to be
        // collected before the count means anything.
        RunLua(L, "collectgarbage() collectgarbage()");
        // Every wrapper gave its reference back: the collection's is left.
        EXPECT_EQ(1u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/b/s.bufferc")));
        const ErrorCase cases[] = {
            {"resource.set_buffer(h)", "buffer"},
            {"resource.get_buffer('/b/none.bufferc')", "Could not get bufferc type resource"},
            {"resource.create_buffer('/b/x.bufferc', {})", "buffer"},
            {"resource.create_buffer('/b/x.bufferc', {buffer = buffer.create(1, {{name = hash('v'), type = 0, count = 1}}),"
             " transfer_ownership = 1})",
             "Wrong type for table attribute 'transfer_ownership'. Expected boolean, got number"},
            {"resource.create_buffer('/b/x.txt', {})", "must have any of the following extensions: bufferc"},
        };
        ExpectErrors(cases, sizeof(cases) / sizeof(cases[0]), "local h = hash('/b/s.bufferc')\n");
        // The refused creations at this path failed on their arguments before the factory was
        // involved.
        EXPECT_FALSE(IsRegistered("/b/x.bufferc"));
    }

    // A wrapper that held no reference of the resource (native, sharing its
    // buffer) takes one when set_buffer points it at the resource, so its
    // collection gives back only what it took.
    int PushNativeWrapper(lua_State* L)
    {
        // The resource arrives as the closure's first upvalue, a plain pointer put there by the
        // test below. Lua does not keep the resource alive through it.
        BufferResource* resource = (BufferResource*)lua_touserdata(L, lua_upvalueindex(1));
        // Shares the resource's own buffer handle but marks it as owned by native code, so
        // collecting this wrapper neither destroys the buffer nor gives back a reference.
        qeScript::PushLuaBuffer(L, qeScript::LuaHBuffer(resource->m_Buffer, qeScript::BUFFER_OWNER_NATIVE));
        return 1;
    }

    TEST_F(ScriptResourceTest, NativeWrappersTakeTheReferenceTheyWillRelease)
    {
        EXPECT_EQ("", RunAsCaller(std::string(BYTES4) + "h = resource.create_buffer('/b/n.bufferc', {buffer = bytes(3, 2)})\n"));
        void* resource = qeResource::FindByHash(m_Factory, qeHashString64("/b/n.bufferc"))->m_Resource;
        // Clears the wrapper left over from create_buffer first. Its reference would otherwise be
        // counted in refs and vanish during the test, hiding or faking an imbalance.
        RunLua(L, "collectgarbage() collectgarbage()");
        uint32_t refs = qeResource::GetRefCount(m_Factory, resource);
        // Light userdata is a bare pointer that the collector ignores, so making the native
        // function global adds no reference to the resource.
        lua_pushlightuserdata(L, resource);
        lua_pushcclosure(L, PushNativeWrapper, 1);
        lua_setglobal(L, "native");
        // The transfer points n at the resource, after which n counts as a holder and gives a
        // reference back when collected. If it had not taken one, the count would end one below
        // refs. The second call hands a native wrapper to create_buffer to make another resource
        // from it.
        EXPECT_EQ("", RunAsCaller("local n = native()\n"
                                  "resource.set_buffer(h, n, {transfer_ownership = true})\n"
                                  "n = nil collectgarbage() collectgarbage()\n"
                                  "local c = resource.create_buffer('/b/n2.bufferc', {buffer = native()})\n"
                                  "collectgarbage() collectgarbage()\n"));
        EXPECT_EQ(refs, qeResource::GetRefCount(m_Factory, resource));
        // The native buffer was copied, not taken: both resources stay whole.
        EXPECT_TRUE(qeBuffer::IsIntact(((BufferResource*)resource)->m_Buffer));
        // The copy has its own resource, held once by the collection that created it.
        EXPECT_EQ(1u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/b/n2.bufferc")));
    }

    // A reload from the file keeps the resource's descriptor and its
    // references: wrappers made before it still give back, when collected or
    // re-pointed by a transfer, the reference they took. Covers a wrapper of
    // get_buffer set back onto its own resource (which changes nothing) and
    // ones handed to another resource by set_buffer and create_buffer.
    TEST_F(ScriptResourceTest, WrappersGiveTheirReferenceBackAfterAReload)
    {
        // Builds a compiled buffer file with a single stream 'v'. The values are spliced in as
        // repeated ui entries, so the number of entries is the number of elements.
        auto file = [](const char* values) {
            return qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "buffer_ydf.proto", "game_system.buffer_desc",
                                           "streams { name: \"v\" value_type: VALUE_TYPE_UINT8 value_count: 1 name_hash: " +
                                               std::to_string(qeHashString64("v")) + " " + values + " }\n");
        };
        // The lengths differ on purpose: after the reload a wrapper that follows its resource
        // reports 2 elements, one that still looks at the old buffer would not.
        const std::string four = file("ui: 1 ui: 2 ui: 3 ui: 4");
        const std::string two = file("ui: 5 ui: 6");
        const char* const paths[] = {"/b/r.bufferc", "/b/o.bufferc", "/b/q.bufferc"};
        // The pointers from Get, each with one reference that the test owns and releases at the
        // end. They stay usable across the reload because it keeps the descriptor.
        void* loaded[3] = {};
        for (int i = 0; i < 3; ++i)
        {
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddFile(m_Factory, paths[i], (uint32_t)four.size(), four.data()));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, paths[i], &loaded[i]));
        }
        // The three wrappers are globals so that they survive until after the reload. The first is
        // set back onto the resource it came from; the other two wait to be handed to set_buffer
        // and create_buffer later. The collection clears the temporary wrapper made by bytes.
        EXPECT_EQ("", RunAsCaller(std::string(BYTES4) +
                                  "resource.create_buffer('/b/p.bufferc', {buffer = bytes(4, 3)})\n"
                                  "same = resource.get_buffer('/b/r.bufferc')\n"
                                  "resource.set_buffer('/b/r.bufferc', same)\n"
                                  "moved = resource.get_buffer('/b/o.bufferc')\n"
                                  "made = resource.get_buffer('/b/q.bufferc')\n"
                                  "collectgarbage() collectgarbage()\n"));
        for (int i = 0; i < 3; ++i)
        {
            SCOPED_TRACE(paths[i]);
            // One reference from Get and one from the wrapper. For the first path this also shows
            // that setting the wrapper back onto its own resource neither added nor dropped one.
            EXPECT_EQ(2u, qeResource::GetRefCount(m_Factory, loaded[i]));
            // The old contents are taken out and new ones added under the same path, so that the
            // reload finds the two-element version.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::RemoveFile(m_Factory, paths[i]));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddFile(m_Factory, paths[i], (uint32_t)two.size(), two.data()));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, paths[i], 0));
        }
        // The wrappers see the reloaded buffers, and hand them on.
        EXPECT_EQ("", RunAsCaller("assert(#same == 2 and #moved == 2)\n"
                                  "resource.set_buffer('/b/p.bufferc', moved, {transfer_ownership = true})\n"
                                  "assert(#buffer.get_stream(resource.get_buffer('/b/p.bufferc'), 'v') == 2)\n"
                                  "resource.create_buffer('/b/made.bufferc', {buffer = made})\n"
                                  "same, moved, made = nil, nil, nil\n"
                                  "collectgarbage() collectgarbage()\n"));
        // Only the loads' and the collection's creation references are left.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(1u, qeResource::GetRefCount(m_Factory, loaded[i])) << paths[i];
        // These two were made by the script and not loaded by the test, so the one reference is
        // the collection's.
        for (const char* path : {"/b/p.bufferc", "/b/made.bufferc"})
            EXPECT_EQ(1u, qeResource::GetRefCountByHash(m_Factory, qeHashString64(path))) << path;
        // Gives back what Get took, after the counts were checked; the files are removed once
        // nothing loaded by the test needs them.
        for (void* resource : loaded)
            qeResource::Release(m_Factory, resource);
        for (const char* path : paths)
            qeResource::RemoveFile(m_Factory, path);
    }

    // The bytes a sound data resource holds whole.
    std::string SoundBytes(qeResource::ResourceDescriptor* descriptor)
    {
        // Bounds what can be compared: longer data would be cut at 64 bytes. The sounds checked
        // here have 12 or 15.
        char bytes[64];
        uint32_t read = 0;
        qeSound::SoundDataRead(((qeGameSystem::SoundDataResource*)descriptor->m_Resource)->m_SoundData, 0, sizeof(bytes), bytes, &read);
        // Built from the number of bytes read and not from a terminator, so zero bytes within the
        // data are kept.
        return std::string(bytes, read);
    }

    TEST_F(ScriptResourceTest, SoundDataAndRawData)
    {
        // The new data is longer than the first, 15 bytes against 12, so set_sound must replace
        // the size along with the contents. The partial sound supplies 4 + 22 + 9 = 35 bytes of a
        // file declared to have 100.
        EXPECT_EQ("", RunAsCaller("local h = resource.create_sound_data('/s.wav', {data = 'RIFF1234WAVE'})\n"
                                  "assert(h == hash('/s.wav'))\n"
                                  "resource.set_sound(h, 'RIFF5678WAVEabc')\n"
                                  "local ogg = 'OggS' .. string.rep('\\0', 22) .. '\\1\\0\\1vorbis'\n"
                                  "resource.create_sound_data('/p.ogg', {data = ogg, partial = true, filesize = 100})\n"));
        qeResource::ResourceDescriptor* wav = qeResource::FindByHash(m_Factory, qeHashString64("/s.wav"));
        ASSERT_NE(nullptr, wav);
        const char* ext = 0;
        // The script wrote the path with .wav and it is registered under that name, but the type
        // behind it is the compiled one, wavc.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::FindTypeExtension(m_Factory, qeResource::DescriptorGetType(wav), &ext));
        EXPECT_STREQ("wavc", ext);
        EXPECT_EQ("RIFF5678WAVEabc", SoundBytes(wav));
        qeGameSystem::SoundDataResource* partial = (qeGameSystem::SoundDataResource*)qeResource::FindByHash(m_Factory, qeHashString64("/p.ogg"))->m_Resource;
        // The declared size of the complete file, not the 35 bytes delivered so far.
        EXPECT_EQ(100u, partial->m_FileSize);

        // The accepted extensions appear in the message without separators. The opus path passes
        // that first check and fails later, as its type is not registered in this fixture.
        // filesize is demanded once partial is true; the first creation above did without it.
        const ErrorCase cases[] = {
            {"resource.create_sound_data('/s.mp3', {data = 'x'})",
             "must have any of the following extensions: wavoggopuswavcoggcopusc"},
            {"resource.create_sound_data('/s.wav', {data = 'x'})", "a resource is already registered at path '/s.wav'"},
            {"resource.create_sound_data('/t.opus', {data = 'x'})", "Failed to find resource type 'opusc'"},
            {"resource.create_sound_data('/t.wav', {data = 5})", "The field must be using either a buffer or a string."},
            {"resource.create_sound_data('/t.wav', {data = 'x', partial = true})",
             "Wrong type for table attribute 'filesize'. Expected integer, got nil"},
            {"resource.create_sound_data('/t.wav', {data = 'x', partial = true, filesize = 0/0})",
             "Wrong type for table attribute 'filesize'. Expected integer, got nan"},
            {"resource.set_sound('/nothing.wav', 'x')", "The resource was not found"},
            {"resource.load('/missing.bin')", "The resource was not found"},
        };
        ExpectErrors(cases, sizeof(cases) / sizeof(cases[0]));

        // load gives the file's bytes as a script buffer; set replaces a resource's data.
        EXPECT_EQ("", RunAsCaller("local b = resource.load('/caller.goc')\n"
                                  "local s = buffer.get_stream(b, 'data')\n"
                                  "assert(#s > 10)\n"
                                  "local w = buffer.create(12, {{name = hash('data'), type = buffer.VALUE_TYPE_UINT8, count = 1}})\n"
                                  "local d = buffer.get_stream(w, 'data')\n"
                                  "for i = 1, 12 do d[i] = 0 end\n"
                                  "d[9], d[10], d[11] = 87, 65, 86\n"
                                  "resource.set('/s.wav', w)\n"));
        // Lua counts from 1, so d[9] to d[11] are the bytes at offsets 8 to 10: eight zeros, the
        // letters WAV (87, 65, 86) and one last zero make the 12 bytes. The zeros are built with a
        // count because a string literal would end at the first of them.
        EXPECT_EQ(std::string(8, '\0') + "WAV" + std::string(1, '\0'), SoundBytes(wav));
    }
}
