// Glyph requests of a dynamic font (DejaVu Sans from Debian's fonts-dejavu)
// that all wait in one frame: N prewarms of a text whose glyphs are already
// cached (each a request with a batch job and no glyph jobs), then the job
// system's updates until every request has reported, with N = 10,000,
// 30,000 and 100,000. Starting and ending a request must cost the same
// however many wait beside it, so the time per request ("per_request")
// stays flat as N grows.
//
// The font loads through the resource factory without a render context (no
// glyph is drawn), with a stand-in material, over a graphics device that
// gives the font map no cache texture.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <font_ydf.h>
#include <qesdk/gamesys/font.h>
#include <qesdk/gamesys/fontgen.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_adapter.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/job_system.h>
#include <qesdk/ylib/log.h>

namespace
{
    const char FONT_FILE[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const char TEXT[] = "Prewarmed";
    // Each update runs every queued job, as a frame with time to spare does.
    const uint64_t FRAME_BUDGET_US = 1000000000ull;

    qeGraphics::HTexture NoTexture(qeGraphics::HContext, const qeGraphics::TextureCreationParams&)
    {
        return 0;
    }

    qeGraphics::DeviceTable FillNoTextureTable(qeGraphics::DeviceTable table)
    {
        table.m_NewTexture = NoTexture;
        return table;
    }

    bool Supported()
    {
        return true;
    }

    qeGraphics::HContext NoContext()
    {
        return 0;
    }

    qeResource::Result MaterialCreate(const qeResource::CreateParams* params)
    {
        params->m_Resource->m_Resource = calloc(1, sizeof(qeGameSystem::MaterialResource));
        return qeResource::RESULT_OK;
    }

    qeResource::Result MaterialDestroy(const qeResource::DestroyParams* params)
    {
        free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    bool CopyFile(const char* from, const std::string& to)
    {
        FILE* in = fopen(from, "rb");
        FILE* out = fopen(to.c_str(), "wb");
        bool ok = in && out;
        char chunk[65536];
        size_t n;
        while (ok && (n = fread(chunk, 1, sizeof(chunk), in)) > 0)
            ok = fwrite(chunk, 1, n, out) == n;
        if (in)
            fclose(in);
        if (out)
            fclose(out);
        return ok;
    }

    void Count(void* user_data, bool, const char*)
    {
        ++*(uint32_t*)user_data;
    }

    struct Setup
    {
        std::string                   m_Dir;
        qeJobSystem::JobContext*      m_Jobs = 0;
        qeResource::HFactory          m_Factory = 0;
        qeGameSystem::FontResource*   m_Font = 0;
        const char*                   m_Error = 0;

        Setup()
        {
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_ERROR);
            static qeGraphics::GraphicsAdapter adapter(qeGraphics::ADAPTER_FAMILY_OPENGL);
            qeGraphics::AddAdapter(&adapter, Supported, FillNoTextureTable, NoContext, 1);
            qeGraphics::InstallAdapter(qeGraphics::ADAPTER_FAMILY_OPENGL);
            char pattern[] = "/tmp/qe_bench_font_XXXXXX";
            if (!mkdtemp(pattern))
            {
                m_Error = "no temporary folder";
                return;
            }
            m_Dir = pattern;
            qeGameSystemYDF::FontMap description;
            memset((void*)&description, 0, sizeof(description));
            description.m_Material = "/font.materialc";
            description.m_GlyphBank = "";
            description.m_Font = "/sans.ttf";
            description.m_Size = 24;
            description.m_Alpha = 1.0f;
            description.m_OutputFormat = qeGameSystemYDF::TYPE_DISTANCE_FIELD;
            description.m_Characters = "";
            if (!CopyFile(FONT_FILE, m_Dir + "/sans.ttf") ||
                qeYDF::SaveMessageToFile(&description, qeGameSystemYDF::FontMap::m_YDFDescriptor, (m_Dir + "/f.fontc").c_str()) !=
                    qeYDF::RESULT_OK)
            {
                m_Error = "the font files could not be written (is fonts-dejavu-core installed?)";
                return;
            }
            FILE* material = fopen((m_Dir + "/font.materialc").c_str(), "wb");
            if (material)
                fclose(material);

            // No workers: every job waits for the frame's update, as in a
            // frame whose script starts them all.
            qeJobSystem::ContextParams job_params = {"fontbench", 0};
            m_Jobs = qeJobSystem::NewContext(&job_params);
            qeFontGen::Initialize(0, m_Jobs);
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            params.m_JobContext = m_Jobs;
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir).c_str());
            qeResource::AddType(m_Factory, "materialc", 0, 0, MaterialCreate, 0, MaterialDestroy, 0);
            qeResource::AddType(m_Factory, "ttf", 0, 0, qeGameSystem::ResFontFileCreate, 0, qeGameSystem::ResFontFileDestroy, 0);
            qeResource::AddType(m_Factory, "fontc", 0, qeGameSystem::ResFontPreload, qeGameSystem::ResFontCreate,
                                qeGameSystem::ResFontPostCreate, qeGameSystem::ResFontDestroy, 0);
            if (qeResource::Get(m_Factory, "/f.fontc", (void**)&m_Font) != qeResource::RESULT_OK)
            {
                m_Error = "the font did not load";
                return;
            }
            // The text's glyphs go into the cache once: later requests make no glyph jobs.
            uint32_t done = 0;
            if (qeGameSystem::PrewarmFontText(m_Font, TEXT, Count, &done) != 0)
                m_Error = "the first prewarm did not start";
            for (int i = 0; i < 10000 && done == 0; ++i)
                qeJobSystem::Update(m_Jobs, FRAME_BUDGET_US);
            if (!m_Error && done == 0)
                m_Error = "the first prewarm did not end";
        }

        ~Setup()
        {
            if (m_Font)
                qeResource::Release(m_Factory, m_Font);
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
            qeFontGen::Finalize();
            if (m_Jobs)
                qeJobSystem::DeleteContext(m_Jobs);
            if (!m_Dir.empty())
            {
                for (const char* name : {"/sans.ttf", "/f.fontc", "/font.materialc"})
                    unlink((m_Dir + name).c_str());
                rmdir(m_Dir.c_str());
            }
        }
    };

    Setup& GetSetup()
    {
        static Setup setup;
        return setup;
    }

    void BM_PrewarmRequestsInOneFrame(benchmark::State& state)
    {
        Setup& setup = GetSetup();
        if (setup.m_Error)
        {
            state.SkipWithError(setup.m_Error);
            return;
        }
        const uint32_t count = (uint32_t)state.range(0);
        for (auto _ : state)
        {
            uint32_t done = 0;
            for (uint32_t i = 0; i < count; ++i)
            {
                if (qeGameSystem::PrewarmFontText(setup.m_Font, TEXT, Count, &done) != 0)
                {
                    state.SkipWithError("a prewarm did not start");
                    return;
                }
            }
            while (done < count)
                qeJobSystem::Update(setup.m_Jobs, FRAME_BUDGET_US);
        }
        state.counters["per_request"] =
            benchmark::Counter((double)state.iterations() * count, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    BENCHMARK(BM_PrewarmRequestsInOneFrame)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond);
}
