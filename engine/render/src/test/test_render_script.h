/*
 * Test fixture code that runs real render scripts against fake graphics calls, which record what
 * they are asked for in the state behind Targets(). SetUp resets that state, installs the fake
 * table and creates the render context, and Load then adds scripts and instances that TearDown
 * destroys in reverse order of dependence. Log output and Lua globals are read back as text, so a
 * test can check what a script did. For drawing, SubmitTaggedEntries queues entries whose
 * dispatch, CountEntries, tallies them in an EntryCounter.
 */
#pragma once
// Shared fixture of the render script tests: a real script context, a render
// context over the fake device (with render targets and a window size
// recorder added to its table), a base graphics context record whose asset
// table holds the fake render targets, and Lua sources made from text.
#include "test_render.h"

#include "../../../script/src/test/test_script.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <qesdk/render/material.h>
#include <qesdk/render/render_command.h>
#include <qesdk/render/render_script.h>
#include <qesdk/script/script_instance.h>

#include "render/render_script_private.h"
#include "test_render_script_source.h"

namespace qeRenderScriptTest
{
    using namespace qeRender;
    using namespace qeRenderTest;

    // What the fake device saw of render targets and the window.
    struct FakeTargets
    {
        // Runs parallel to m_CreatedFlags: index i in both describes the same creation. Deleting a
        // target removes nothing here, and a refused creation is not recorded.
        std::vector<qeGraphics::RenderTargetCreationParams> m_Created;
        std::vector<uint32_t>                               m_CreatedFlags;
        // Handles created and not yet deleted; whatever is left at the end is what TearDown
        // deletes.
        std::vector<qeGraphics::HRenderTarget>              m_Live;
        uint32_t m_WindowWidth = 0;
        uint32_t m_WindowHeight = 0;
        // Counts calls, so a refused resize (count unchanged) can be told from one that sets the
        // same size again.
        uint32_t m_WindowResizes = 0;
        bool     m_RefuseRenderTargets = false;
    };

    inline FakeTargets& Targets()
    {
        // The device functions get no pointer to the test, so they share this one object. It
        // outlives each test, which is why SetUp assigns a fresh FakeTargets to it.
        static FakeTargets targets;
        return targets;
    }

    static const uint32_t FAKE_MAX_TEXTURE_SIZE = 4096;

    inline qeGraphics::HRenderTarget FakeNewRenderTarget(qeGraphics::HContext context, uint32_t flags, const qeGraphics::RenderTargetCreationParams& params)
    {
        if (Targets().m_RefuseRenderTargets)
            return 0;
        Targets().m_Created.push_back(params);
        Targets().m_CreatedFlags.push_back(flags);
        qeGraphics::RenderTarget* rt = new qeGraphics::RenderTarget();
        // Fields that are not copied from params below then read as 0.
        memset((void*) rt, 0, sizeof(*rt));
        for (uint32_t i = 0; i < qeGraphics::MAX_BUFFER_COLOR_ATTACHMENTS; ++i)
            rt->m_BufferTextureParams[qeGraphics::ATTACHMENT_COLOR0 + i] = params.m_ColorBufferParams[i];
        rt->m_BufferTextureParams[qeGraphics::ATTACHMENT_DEPTH] = params.m_DepthBufferParams;
        rt->m_BufferTextureParams[qeGraphics::ATTACHMENT_STENCIL] = params.m_StencilBufferParams;
        rt->m_TextureType = params.m_TextureType;
        rt->m_SampleCount = params.m_SampleCount;
        // The context is used as a base Context record, so it has to be the fixture's m_Graphics;
        // SetUp points the render context at it for that reason.
        qeGraphics::HRenderTarget handle = qeGraphics::StoreAsset((qeGraphics::Context*) context, rt, qeGraphics::ASSET_TYPE_RENDER_TARGET);
        Targets().m_Live.push_back(handle);
        return handle;
    }
    inline void FakeDeleteRenderTarget(qeGraphics::HContext context, qeGraphics::HRenderTarget handle)
    {
        qeGraphics::Context* c = (qeGraphics::Context*) context;
        // The record is looked up and deleted while the handle still names it; only then is the
        // handle released.
        delete (qeGraphics::RenderTarget*) qeGraphics::LookupAsset(c, handle);
        qeGraphics::ReleaseAsset(c, handle);
        std::vector<qeGraphics::HRenderTarget>& live = Targets().m_Live;
        live.erase(std::remove(live.begin(), live.end(), handle), live.end());
    }
    inline void FakeSetRenderTargetSize(qeGraphics::HContext context, qeGraphics::HRenderTarget handle, uint32_t width, uint32_t height)
    {
        qeGraphics::RenderTarget* rt = (qeGraphics::RenderTarget*) qeGraphics::LookupAsset((qeGraphics::Context*) context, handle);
        for (uint32_t i = 0; i < qeGraphics::ATTACHMENT_BLOCK_COUNT; ++i)
        {
            // A width of 0 marks an attachment the target does not have. Giving it a size would
            // make it look present.
            if (rt->m_BufferTextureParams[i].m_Width == 0)
                continue;
            rt->m_BufferTextureParams[i].m_Width = (uint16_t) width;
            rt->m_BufferTextureParams[i].m_Height = (uint16_t) height;
        }
    }
    inline uint32_t FakeGetMaxTextureSize(qeGraphics::HContext) { return FAKE_MAX_TEXTURE_SIZE; }
    inline void FakeSetWindowSize(qeGraphics::HContext, uint32_t width, uint32_t height)
    {
        Targets().m_WindowWidth = width;
        Targets().m_WindowHeight = height;
        Targets().m_WindowResizes++;
    }

    inline qeGraphics::PipelineState FakeGetPipelineState(qeGraphics::HContext)
    {
        return qeGraphics::PipelineState();
    }

    inline qeGraphics::DeviceTable FillScriptTable(qeGraphics::DeviceTable table)
    {
        // The common fakes go in first, so the entries set below win over them.
        table = FillFakeTable(table);
        table.m_NewRenderTarget = FakeNewRenderTarget;
        table.m_DeleteRenderTarget = FakeDeleteRenderTarget;
        table.m_SetRenderTargetSize = FakeSetRenderTargetSize;
        table.m_GetMaxTextureSize = FakeGetMaxTextureSize;
        table.m_SetWindowSize = FakeSetWindowSize;
        table.m_GetPipelineState = FakeGetPipelineState;
        return table;
    }

    class RenderScriptTest : public qeScriptTest::ScriptTest
    {
    protected:
        void SetUp() override
        {
            ScriptTest::SetUp();
            Targets() = FakeTargets();
            InstallFakeDevice(qeGraphics::ADAPTER_FAMILY_OPENGL, FillScriptTable);
            // A failed ASSERT inside a called function returns only from that function, so SetUp
            // has to check and stop by itself.
            if (HasFatalFailure())
                return;

            RenderContextParams params;
            params.m_ScriptContext = m_Context;
            params.m_MaxDrawCalls = 16;
            params.m_MaxCharacters = 256;
            params.m_MaxBatches = 1;
            m_Render = NewRenderContext((qeGraphics::HContext) &Device(), params);
            ASSERT_NE(nullptr, m_Render);
            // Render targets live in a real base context record's asset table.
            m_Render->m_GraphicsContext = &m_Graphics;
            // Taken after the render context exists, so references it holds itself are part of the
            // baseline. TearDown therefore compares before it deletes that context.
            m_RefCount = qeScript::GetLuaRefCount();
        }

        void TearDown() override
        {
            // SetUp may have stopped early, so the Lua state and the render context are each
            // tested before use.
            if (L)
            {
                lua_pushnil(L);
                qeScript::SetInstance(L);
            }
            // Instances go before the scripts they run.
            for (HRenderScriptInstance instance : m_RenderInstances)
                DeleteRenderScriptInstance(instance);
            for (HRenderScript script : m_Scripts)
                DeleteRenderScript(m_Render, script);
            // Every reference the scripts and instances took is given back.
            EXPECT_EQ(m_RefCount, qeScript::GetLuaRefCount());
            if (m_Render)
            {
                // The fake render targets live in m_Graphics, which the render
                // context stops naming here: they are deleted below instead.
                m_Render->m_RenderScriptContext.m_ScriptRenderTargets.SetSize(0);
                // Puts back the context that NewRenderContext was given, before the render context
                // is deleted.
                m_Render->m_GraphicsContext = (qeGraphics::HContext) &Device();
                EXPECT_EQ(RESULT_OK, DeleteRenderContext(m_Render, m_Context));
            }
            // Render targets the tests left behind.
            while (!Targets().m_Live.empty())
                FakeDeleteRenderTarget(&m_Graphics, Targets().m_Live.back());
            qeGraphics::ResetAdapterRegistryForTesting();
            ScriptTest::TearDown();
        }

        // Loads a script that must load, and an instance running it.
        HRenderScriptInstance Load(const std::string& text)
        {
            // Held through a pointer, so a Source stays at its address when the vector grows, and
            // it lives as long as the fixture.
            m_Sources.emplace_back(new Source(text));
            HRenderScript script = NewRenderScript(m_Render, m_Sources.back()->Get());
            // The streamed part is evaluated only on failure, so a successful load leaves the
            // captured log untouched.
            EXPECT_NE(nullptr, script) << text << "\n" << Joined(TakeAll());
            if (!script)
                return 0;
            m_Scripts.push_back(script);
            HRenderScriptInstance instance = NewRenderScriptInstance(m_Render, script);
            m_RenderInstances.push_back(instance);
            return instance;
        }

        // Every captured line since the last call (all domains).
        static std::vector<qeScriptTest::CapturedLine> TakeAll()
        {
            // Done before locking, so the wait does not hold the mutex that guards the captured
            // lines.
            WaitForLog();
            std::lock_guard<std::mutex> lock(qeScriptTest::CapturedMutex());
            std::vector<qeScriptTest::CapturedLine> lines = qeScriptTest::Captured();
            // Copy and clear happen under one lock, so no line can arrive between them and be
            // lost.
            qeScriptTest::Captured().clear();
            return lines;
        }

        // The captured text, all domains, one line after the other.
        static std::string TakeText()
        {
            return Joined(TakeAll());
        }

        // A global of the Lua state as text ("" for nil).
        std::string Global(const char* name)
        {
            lua_getglobal(L, name);
            std::string s;
            // Booleans are handled first because lua_tostring gives null for them. Numbers
            // convert, so 0.25 reads "0.25", while a table or function gives "?".
            if (lua_isboolean(L, -1))
                s = lua_toboolean(L, -1) ? "true" : "false";
            else if (!lua_isnil(L, -1))
                s = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
            // Popped only after the copy into s, since Lua guarantees the string's memory only
            // while the value is on the stack.
            lua_pop(L, 1);
            return s;
        }

        void MakeCurrent(HRenderScriptInstance instance)
        {
            // Fetches the instance's own Lua value from the registry. Pair with ClearCurrent, or
            // the instance stays current for later calls.
            lua_rawgeti(L, LUA_REGISTRYINDEX, instance->m_InstanceReference);
            qeScript::SetInstance(L);
        }

        void ClearCurrent()
        {
            lua_pushnil(L);
            qeScript::SetInstance(L);
        }

        qeGraphics::Context                  m_Graphics;
        HRenderContext                       m_Render = 0;
        int32_t                              m_RefCount = 0;
        std::vector<std::unique_ptr<Source>> m_Sources;
        std::vector<HRenderScript>           m_Scripts;
        // A test that tears an instance down itself empties this list, so that TearDown does not
        // delete it again.
        std::vector<HRenderScriptInstance>   m_RenderInstances;
    };

    // A dispatch that counts, per tag list key, the entries it is called with.
    struct EntryCounter
    {
        uint32_t m_Counts[4] = {0, 0, 0, 0};   // by the entry's user data (0..3)
        uint32_t m_Batches = 0;
    };

    inline void CountEntries(const qeRender::DispatchParams& params)
    {
        EntryCounter* counter = (EntryCounter*) params.m_UserData;
        if (params.m_Operation != qeRender::RENDER_LIST_OPERATION_BATCH)
            return;
        counter->m_Batches++;
        // The range holds indices into m_Buf, not entries. The mask keeps the slot within the four
        // counts: user data 5 would count in slot 1.
        for (uint32_t* i = params.m_Begin; i != params.m_End; ++i)
            counter->m_Counts[params.m_Buf[*i].m_UserData & 3]++;
    }

    // Submits one entry per tag (user data 0, 1, ...) under a dispatch of counter.
    inline void SubmitTaggedEntries(HRenderContext render_context, EntryCounter* counter, const std::vector<const char*>& tags)
    {
        // The counter's address is kept for the dispatch, so it must outlive the drawing of these
        // entries.
        uint8_t dispatch = RegisterRenderDispatchNoVisibility(render_context, CountEntries, counter);
        RenderListEntry* entries = AllocRenderListEntries(render_context, (uint32_t) tags.size());
        for (uint32_t i = 0; i < tags.size(); ++i)
        {
            uint64_t tag = qeHashString64(tags[i]);
            entries[i].m_UserData = i;
            // Each entry gets a list of exactly one tag, so a predicate on that tag can pick it
            // out.
            entries[i].m_TagListKey = RegisterMaterialTagList(render_context, 1, &tag);
            entries[i].m_Dispatch = dispatch;
            entries[i].m_Visible = 1;
            entries[i].m_Order = i;
        }
        SubmitRenderListEntries(render_context, entries, entries + tags.size());
    }
}
