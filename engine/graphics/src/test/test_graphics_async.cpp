// The asynchronous upload bookkeeping, and the shutdown order that keeps
// queued uploads away from textures the back end force-deletes.
#include "test_graphics.h"

#include <atomic>

#include <qesdk/ylib/job_system.h>
#include <qesdk/ylib/time.h>

using namespace qeGraphics;
using namespace qeGraphicsTest;

namespace
{
    class GraphicsAsync : public GraphicsTest {};
}

TEST_F(GraphicsAsync, UploadIndicesGrowBySixtyFour)
{
    SetTextureAsyncState& state = m_Context->m_SetTextureAsyncState;
    InitializeSetTextureAsyncState(state);
    TextureParams params;
    for (uint32_t i = 0; i < 64; ++i)
    {
        params.m_Width = (uint16_t)i;
        EXPECT_EQ(i, AllocateSetTextureAsyncIndex(state, 1000 + i, params, 0, 0));
    }
    EXPECT_EQ(64u, state.m_Params.Size());
    EXPECT_EQ(64u, AllocateSetTextureAsyncIndex(state, 2000, params, 0, (void*)&state));
    EXPECT_EQ(128u, state.m_Params.Size());
    EXPECT_EQ(65, GetSetTextureAsyncInFlight(state));

    SetTextureAsyncParams entry = GetSetTextureAsyncParams(state, 10);
    EXPECT_EQ(1010u, entry.m_Texture);
    EXPECT_EQ(10, entry.m_Params.m_Width);
    EXPECT_EQ((void*)&state, GetSetTextureAsyncParams(state, 64).m_UserData);

    // The index given back last is the next one handed out.
    ReturnSetTextureAsyncIndex(state, 10);
    ReturnSetTextureAsyncIndex(state, 3);
    EXPECT_EQ(3u, AllocateSetTextureAsyncIndex(state, 1, params, 0, 0));
    EXPECT_EQ(10u, AllocateSetTextureAsyncIndex(state, 1, params, 0, 0));
    EXPECT_EQ(65u, AllocateSetTextureAsyncIndex(state, 1, params, 0, 0));

    MarkSetTextureAsyncProcessed(state, 0);
    EXPECT_EQ(67, GetSetTextureAsyncInFlight(state));

    for (uint32_t i = 0; i < 65; ++i)
        PushSetTextureAsyncDeleteTexture(state, i);
    EXPECT_EQ(65u, state.m_PostDeleteTextures.Size());
    EXPECT_EQ(128u, state.m_PostDeleteTextures.Capacity());
}

// A back end in miniature: upload jobs on one worker write into the texture
// record; ReleaseWindowResources force-deletes the deferred textures. Before
// the front drained the uploads, a job still queued there wrote into a freed
// record (AddressSanitizer reports it); now each queued job sees the delete
// request and skips, and the force delete runs only once the worker is done.
namespace
{
    struct MiniBackEnd
    {
        Context*                 m_Context;
        std::atomic<int32_t>     m_Skipped{0};
        std::atomic<int32_t>     m_Written{0};
        int32_t                  m_InFlightAtRelease = -1;
        bool                     m_RequestedAtRelease = false;
    };
    MiniBackEnd* g_Mini = 0;

    int32_t UploadProcess(qeJobSystem::JobContext*, qeJobSystem::HJob, void* context, void* data)
    {
        Context* c = (Context*)context;
        uint16_t index = (uint16_t)(uintptr_t)data;
        SetTextureAsyncParams entry = GetSetTextureAsyncParams(c->m_SetTextureAsyncState, index);
        qeTime::Sleep(1000);   // a slow upload
        bool done = false;
        if (!IsDeleteContextRequested(c))
        {
            AssetContainerLock lock(c);
            FakeTexture* record = (FakeTexture*)LookupAsset(c, entry.m_Texture);
            if (record)   // a texture deleted meanwhile is skipped
            {
                record->m_Uploads++;
                ClearTextureUploadPending(&record->m_Head, 0);
                done = true;
            }
        }
        (done ? g_Mini->m_Written : g_Mini->m_Skipped)++;
        MarkSetTextureAsyncProcessed(c->m_SetTextureAsyncState, index);
        return 0;
    }

    void ReleaseWindowResourcesForceDelete(HContext context)
    {
        g_Mini->m_InFlightAtRelease = GetSetTextureAsyncInFlight(context->m_SetTextureAsyncState);
        g_Mini->m_RequestedAtRelease = IsDeleteContextRequested(context);
        // Force: every deferred texture goes now.
        SetTextureAsyncState& state = context->m_SetTextureAsyncState;
        for (uint32_t i = 0; i < state.m_PostDeleteTextures.Size(); ++i)
        {
            HTexture handle = state.m_PostDeleteTextures[i];
            FakeTexture* record;
            {
                AssetContainerLock lock(context);
                record = (FakeTexture*)LookupAsset(context, handle);
            }
            ReleaseAsset(context, handle);
            delete record;
        }
        state.m_PostDeleteTextures.SetSize(0);
    }

    DeviceTable FillMiniTable(DeviceTable table)
    {
        table = FillRecordingTable(table);
        table.m_ReleaseWindowResources = ReleaseWindowResourcesForceDelete;
        return table;
    }
}

TEST_F(GraphicsAsync, ShutdownDrainsQueuedUploadsBeforeTexturesGo)
{
    ResetAdapterRegistryForTesting();
    GraphicsAdapter adapter(ADAPTER_FAMILY_OPENGL);
    AddAdapter(&adapter, AlwaysSupported, FillMiniTable, GetFakeContext, 2);
    ASSERT_TRUE(InstallAdapter());

    MiniBackEnd mini;
    mini.m_Context = m_Context;
    g_Mini = &mini;
    m_Context->m_AssetHandleContainerMutex = qeMutex::Create();
    InitializeSetTextureAsyncState(m_Context->m_SetTextureAsyncState);

    qeJobSystem::ContextParams job_params = {"gfxtest", 1};
    qeJobSystem::JobContext* jobs = qeJobSystem::NewContext(&job_params);
    ASSERT_NE(nullptr, jobs);

    // Twenty textures, each with a queued upload and a deferred delete (the
    // way DeleteTexture defers a texture whose upload is pending).
    const int COUNT = 20;
    for (int i = 0; i < COUNT; ++i)
    {
        FakeTexture* record = new FakeTexture();
        HTexture handle = StoreAsset(m_Context, record, ASSET_TYPE_TEXTURE);
        SetTextureUploadPending(&record->m_Head, 0);
        uint16_t index = AllocateSetTextureAsyncIndex(m_Context->m_SetTextureAsyncState, handle, TextureParams(), 0, 0);
        qeJobSystem::JobDescription job = {UploadProcess, 0, m_Context, (void*)(uintptr_t)index};
        qeJobSystem::HJob h = qeJobSystem::CreateJob(jobs, &job);
        ASSERT_EQ(qeJobSystem::JOBSYSTEM_RESULT_OK, qeJobSystem::PushJob(jobs, h));
        PushSetTextureAsyncDeleteTexture(m_Context->m_SetTextureAsyncState, handle);
    }

    ReleaseWindowResources(m_Context);

    EXPECT_TRUE(mini.m_RequestedAtRelease);
    EXPECT_EQ(0, mini.m_InFlightAtRelease);
    EXPECT_EQ(COUNT, mini.m_Written + mini.m_Skipped);
    EXPECT_GT(mini.m_Skipped.load(), 0);   // the queue was cut short, not run to the end
    qeJobSystem::DeleteContext(jobs);
    g_Mini = 0;
}

TEST_F(GraphicsAsync, DrainGivesUpAfterItsTimeout)
{
    SetTextureAsyncState& state = m_Context->m_SetTextureAsyncState;
    AllocateSetTextureAsyncIndex(state, 1, TextureParams(), 0, 0);
    uint64_t start = qeTime::GetMonotonicMicros();
    EXPECT_FALSE(DrainSetTextureAsync(state, 20000));
    EXPECT_GE(qeTime::GetMonotonicMicros() - start, 20000u);
    MarkSetTextureAsyncProcessed(state, 0);
    EXPECT_TRUE(DrainSetTextureAsync(state, 0));
}
