/*
 * Routes device calls made by the graphics front into stub functions that log a slot number and
 * return a fixed answer. SetUp registers an adapter whose table is filled here, then installs it.
 * From then on a front call goes through the table to a Recorder or a hand-written Record
 * function, which appends to Calls and in some cases stores arguments in Args. The slots are plain
 * function pointers with no object behind them, so the log, the arguments and the fake context
 * live in function-local statics shared by all tests. SetUp therefore has to reset them before
 * each test body runs.
 */
#pragma once
// Shared fixture of the graphics front's tests: a recording device table (each
// slot notes its own number), a fake adapter that installs it, and a base
// context with live texture and render-target records, so the public
// interface can be driven without a GPU.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include <qesdk/graphics/graphics.h>
#include "graphics/graphics_private.h"
#include <qetest/display.h>

namespace qeGraphicsTest
{
    using namespace qeGraphics;

    // Slot numbers reached, in call order.
    inline std::vector<uint32_t>& Calls()
    {
        // A static local of an inline function is one object for the whole program, so slots and
        // tests see the same list even when they are compiled in different source files.
        static std::vector<uint32_t> calls;
        return calls;
    }

    // Arguments some slots record, to check what the front passes on.
    struct Recorded
    {
        // Each recording slot fills entries from index 0 up and leaves the rest alone. A test
        // should read them right after the call it checks, since the next recording slot
        // overwrites the same entries.
        uint32_t m_U32[8];
        HContext m_Context;
    };
    inline Recorded& Args()
    {
        // SetUp clears this with memset, so Recorded has to stay a plain struct without members
        // that need construction.
        static Recorded args;
        return args;
    }

    // The context every recording slot that answers with one gives back.
    inline HContext& FakeContextResult()
    {
        // Returned by reference because SetUp assigns the current test's context through it and
        // TearDown sets it back to null.
        static HContext context = 0;
        return context;
    }

    // Slot N of signature F: notes N and answers a zero value of its result
    // (the fake context for NewContext).
    template <uint32_t N, typename F> struct Recorder;
    // General case: F is taken apart into result and argument types, so Call has exactly the
    // signature the table field expects. Since N is a template argument, each slot gets a function
    // of its own that knows its number without any lookup. R() gives zero for numbers and null for
    // pointers, and returning it is also valid when R is void.
    template <uint32_t N, typename R, typename... A>
    struct Recorder<N, R (*)(A...)>
    {
        static R Call(A...)
        {
            Calls().push_back(N);
            return R();
        }
    };

    // More specialized than the case above, so the compiler picks it for signatures that return
    // HContext. Without it NewContext would answer null. The context is read when the slot is
    // called, not when the table is filled.
    template <uint32_t N, typename... A>
    struct Recorder<N, HContext (*)(A...)>
    {
        static HContext Call(A...)
        {
            Calls().push_back(N);
            return FakeContextResult();
        }
    };

    // Turns a field's byte offset into an index, which holds only while DeviceTable consists of
    // pointer-sized fields with nothing else in front or between. With 8-byte pointers, a field at
    // offset 16 is slot 2. Inserting a field renumbers the ones after it, so tests should compare
    // against this macro rather than literal numbers.
    #define QE_SLOT_NUMBER(name) (uint32_t)(offsetof(DeviceTable, m_##name) / sizeof(void*))
    // Relies on the naming rule that field m_X has the function pointer type XFn. A mismatch
    // between the two fails to compile.
    #define QE_RECORD(table, name) (table).m_##name = &Recorder<QE_SLOT_NUMBER(name), name##Fn>::Call

    // Slots whose arguments the tests look at.
    // A device maximum that the window sizes of the tests fit (the front checks them against it).
    inline uint32_t RecordGetMaxTextureSize(HContext)
    {
        // A generic recorder would answer 0 here, a maximum that no window size fits; the
        // fixture's 640 by 480 is well below 4096.
        Calls().push_back(QE_SLOT_NUMBER(GetMaxTextureSize));
        return 4096;
    }
    // Binding goes to entry 0 and set to entry 1, the same layout as the storage buffer version
    // below, so swapped arguments show up in a test.
    inline void RecordEnableUniformBuffer(HContext, HUniformBuffer, uint32_t binding, uint32_t set)
    {
        Calls().push_back(QE_SLOT_NUMBER(EnableUniformBuffer));
        Args().m_U32[0] = binding;
        Args().m_U32[1] = set;
    }
    inline void RecordEnableStorageBuffer(HContext, HStorageBuffer, uint32_t binding, uint32_t set)
    {
        Calls().push_back(QE_SLOT_NUMBER(EnableStorageBuffer));
        Args().m_U32[0] = binding;
        Args().m_U32[1] = set;
    }
    // Entries 0 to 4 hold the min filter, mag filter, then the u, v and w wraps. The trailing
    // float is not recorded.
    inline void RecordSetTextureParams(HContext, HTexture, TextureFilter minf, TextureFilter magf, TextureWrap u, TextureWrap v, TextureWrap w, float)
    {
        Calls().push_back(QE_SLOT_NUMBER(SetTextureParams));
        Args().m_U32[0] = minf;
        Args().m_U32[1] = magf;
        Args().m_U32[2] = u;
        Args().m_U32[3] = v;
        Args().m_U32[4] = w;
    }
    inline HRenderTarget RecordNewRenderTarget(HContext, uint32_t flags, const RenderTargetCreationParams& params)
    {
        Calls().push_back(QE_SLOT_NUMBER(NewRenderTarget));
        Args().m_U32[0] = flags;
        // Only color attachment 0 is looked at. Its layer count is kept from both the creation
        // parameters (entry 2) and the texture parameters (entry 3), so a test can tell whether
        // the two agree.
        Args().m_U32[1] = params.m_ColorBufferCreationParams[0].m_Type;
        Args().m_U32[2] = params.m_ColorBufferCreationParams[0].m_LayerCount;
        Args().m_U32[3] = params.m_ColorBufferParams[0].m_LayerCount;
        Args().m_U32[4] = params.m_DepthBufferCreationParams.m_LayerCount;
        Args().m_U32[5] = params.m_StencilBufferCreationParams.m_LayerCount;
        // Nonzero, unlike the generic answer, so the result differs from a zero handle. No record
        // in the context stands behind it; tests that need a live one use AddRenderTarget.
        return 1;
    }
    // Storage buffers of the fake back end are 12 bytes long.
    inline uint32_t RecordGetStorageBufferSize(HContext, HStorageBuffer)
    {
        Calls().push_back(QE_SLOT_NUMBER(GetStorageBufferSize));
        return 12;
    }

    // Every slot records; slots 2 and 94 are filled too unless asked not to.
    inline DeviceTable FillRecordingTable(DeviceTable table)
    {
        // The order of these lines does not matter, because each number comes from the field's
        // place in DeviceTable. A new device function needs its own line here, or its slot keeps
        // whatever the incoming table held.
        QE_RECORD(table, NewContext);
        QE_RECORD(table, DeleteContext);
        QE_RECORD(table, Finalize);
        QE_RECORD(table, ReleaseWindowResources);
        QE_RECORD(table, GetWindow);
        QE_RECORD(table, GetDisplayDpi);
        QE_RECORD(table, ResizeWindow);
        QE_RECORD(table, SetWindowSize);
        QE_RECORD(table, BeginFrame);
        QE_RECORD(table, Flip);
        QE_RECORD(table, Clear);
        QE_RECORD(table, NewVertexBuffer);
        QE_RECORD(table, DeleteVertexBuffer);
        QE_RECORD(table, SetVertexBufferData);
        QE_RECORD(table, SetVertexBufferSubData);
        QE_RECORD(table, GetMaxElementsVertices);
        QE_RECORD(table, NewIndexBuffer);
        QE_RECORD(table, DeleteIndexBuffer);
        QE_RECORD(table, SetIndexBufferData);
        QE_RECORD(table, SetIndexBufferSubData);
        QE_RECORD(table, IsIndexBufferFormatSupported);
        QE_RECORD(table, ReservedQuery);
        QE_RECORD(table, NewVertexDeclaration);
        QE_RECORD(table, NewVertexDeclarationWithStride);
        QE_RECORD(table, EnableVertexDeclaration);
        QE_RECORD(table, DisableVertexDeclaration);
        QE_RECORD(table, EnableVertexBuffer);
        QE_RECORD(table, DisableVertexBuffer);
        QE_RECORD(table, DrawElements);
        QE_RECORD(table, Draw);
        QE_RECORD(table, DispatchCompute);
        QE_RECORD(table, NewProgram);
        QE_RECORD(table, DeleteProgram);
        QE_RECORD(table, GetProgramLanguage);
        QE_RECORD(table, IsShaderLanguageSupported);
        QE_RECORD(table, EnableProgram);
        QE_RECORD(table, DisableProgram);
        QE_RECORD(table, ReloadProgram);
        QE_RECORD(table, GetAttributeCount);
        QE_RECORD(table, GetAttribute);
        QE_RECORD(table, SetConstantV4);
        QE_RECORD(table, SetConstantM4);
        QE_RECORD(table, SetSampler);
        QE_RECORD(table, SetViewport);
        QE_RECORD(table, EnableState);
        QE_RECORD(table, DisableState);
        QE_RECORD(table, SetBlendFunc);
        QE_RECORD(table, SetBlendFuncSeparate);
        QE_RECORD(table, SetBlendEquationSeparate);
        QE_RECORD(table, SetColorMask);
        QE_RECORD(table, SetDepthMask);
        QE_RECORD(table, SetDepthFunc);
        QE_RECORD(table, SetScissor);
        QE_RECORD(table, SetStencilMask);
        QE_RECORD(table, SetStencilFunc);
        QE_RECORD(table, SetStencilFuncSeparate);
        QE_RECORD(table, SetStencilOp);
        QE_RECORD(table, SetStencilOpSeparate);
        QE_RECORD(table, SetCullFace);
        QE_RECORD(table, SetFaceWinding);
        QE_RECORD(table, SetPolygonOffset);
        // Slots assigned directly use the hand-written functions above, which must log their own
        // number because no Recorder does it for them.
        table.m_NewRenderTarget = RecordNewRenderTarget;
        QE_RECORD(table, DeleteRenderTarget);
        QE_RECORD(table, SetRenderTarget);
        QE_RECORD(table, SetRenderTargetSize);
        QE_RECORD(table, NewTexture);
        QE_RECORD(table, DeleteTexture);
        QE_RECORD(table, SetTexture);
        QE_RECORD(table, SetTextureAsync);
        table.m_SetTextureParams = RecordSetTextureParams;
        QE_RECORD(table, EnableTexture);
        QE_RECORD(table, DisableTexture);
        table.m_GetMaxTextureSize = RecordGetMaxTextureSize;
        QE_RECORD(table, ReadPixels);
        QE_RECORD(table, RunApplicationLoop);
        QE_RECORD(table, GetTextureHandle);
        QE_RECORD(table, IsExtensionSupported);
        QE_RECORD(table, GetNumSupportedExtensions);
        QE_RECORD(table, GetSupportedExtension);
        QE_RECORD(table, GetPipelineState);
        QE_RECORD(table, InvalidateGraphicsHandles);
        QE_RECORD(table, GetViewport);
        QE_RECORD(table, NewUniformBuffer);
        QE_RECORD(table, DeleteUniformBuffer);
        QE_RECORD(table, SetUniformBuffer);
        table.m_EnableUniformBuffer = RecordEnableUniformBuffer;
        QE_RECORD(table, DisableUniformBuffer);
        QE_RECORD(table, NewStorageBuffer);
        QE_RECORD(table, DeleteStorageBuffer);
        QE_RECORD(table, SetStorageBufferData);
        QE_RECORD(table, SetStorageBufferSubData);
        table.m_GetStorageBufferSize = RecordGetStorageBufferSize;
        table.m_EnableStorageBuffer = RecordEnableStorageBuffer;
        QE_RECORD(table, DisableStorageBuffer);
        QE_RECORD(table, SetSwapInterval);
        return table;
    }

    // Fills everything first and then nulls the two optional slots, so a test can check how the
    // front behaves when a back end leaves them out.
    inline DeviceTable FillRecordingTableWithoutOptional(DeviceTable table)
    {
        table = FillRecordingTable(table);
        table.m_Finalize = 0;
        table.m_SetSwapInterval = 0;
        return table;
    }

    inline bool AlwaysSupported() { return true; }
    inline bool NeverSupported() { return false; }
    // Handed to AddAdapter before SetUp has stored the new context. That works because the static
    // is read on each call.
    inline HContext GetFakeContext() { return FakeContextResult(); }

    // A base context as a back end would keep it, with room for records.
    struct FakeTexture
    {
        // Kept as the first member, so the address stored as the asset is also the address of the
        // Texture.
        Texture m_Head;
        uint32_t m_Uploads;   // what the fake upload wrote
    };

    struct FakeRenderTarget
    {
        RenderTarget m_Base;
    };

    // Installs the recording adapter on a fresh registry and owns a base
    // context; every test starts with an empty call list.
    class GraphicsTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Drops adapters registered earlier, so the one added next is the only candidate.
            ResetAdapterRegistryForTesting();
            m_Adapter = new GraphicsAdapter(ADAPTER_FAMILY_OPENGL);
            AddAdapter(m_Adapter, AlwaysSupported, FillRecordingTable, GetFakeContext, 2);
            m_Context = new Context();
            ContextParams params;
            params.m_Width = 640;
            params.m_Height = 480;
            InitializeBaseContext(m_Context, params);
            // Must come before InstallAdapter, so that a context requested from then on is this
            // test's and not null.
            FakeContextResult() = m_Context;
            // On failure this leaves SetUp at once; the test body is skipped but TearDown still
            // runs and frees what was created.
            ASSERT_TRUE(InstallAdapter(ADAPTER_FAMILY_OPENGL));
            // Cleared after installation, so slots reached while installing do not count as calls
            // of the test.
            Calls().clear();
            memset(&Args(), 0, sizeof(Recorded));
        }

        void TearDown() override
        {
            // The fixture owns the records; the context was only given pointers to them through
            // StoreAsset.
            for (FakeTexture* t : m_Textures)
                delete t;
            for (FakeRenderTarget* rt : m_RenderTargets)
                delete rt;
            FinalizeBaseContext(m_Context);
            delete m_Context;
            FakeContextResult() = 0;
            // The registry is emptied before the adapter is deleted, so it never holds a pointer
            // to freed memory.
            ResetAdapterRegistryForTesting();
            delete m_Adapter;
        }

        // The parentheses in new FakeTexture() zero m_Uploads, so a test can count from 0. The
        // returned handle is valid for this test's context only, and the record is freed in
        // TearDown, so tests must not delete it.
        HTexture AddTexture(uint16_t width = 16, uint16_t height = 8)
        {
            FakeTexture* t = new FakeTexture();
            t->m_Head.m_Type = TEXTURE_TYPE_2D;
            t->m_Head.m_Width = width;
            t->m_Head.m_Height = height;
            m_Textures.push_back(t);
            return StoreAsset(m_Context, t, ASSET_TYPE_TEXTURE);
        }

        // Only the texture type is set; a test that needs other fields can reach the record
        // through m_RenderTargets.
        HRenderTarget AddRenderTarget(TextureType type)
        {
            FakeRenderTarget* rt = new FakeRenderTarget();
            rt->m_Base.m_TextureType = type;
            m_RenderTargets.push_back(rt);
            return StoreAsset(m_Context, rt, ASSET_TYPE_RENDER_TARGET);
        }

        uint32_t LastCall()
        {
            // The value for an empty list cannot equal a real slot number, so comparing with an
            // expected slot simply fails when nothing was called.
            return Calls().empty() ? 0xFFFFFFFF : Calls().back();
        }

        GraphicsAdapter*               m_Adapter = 0;
        Context*                       m_Context = 0;
        std::vector<FakeTexture*>      m_Textures;
        std::vector<FakeRenderTarget*> m_RenderTargets;
    };
}
