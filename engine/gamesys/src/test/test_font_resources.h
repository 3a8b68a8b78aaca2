/*
 * Gives font tests a working resource factory without a real GPU or window. SetUp builds the parts
 * in the order they depend on each other: fake device, render context, job system, glyph
 * generator, factory, and last the input files in a temporary directory. A test then writes its
 * own fonts or glyph banks there, loads them by path through Get, waits for job results with
 * PumpUntil and hands everything back through Release. TearDown counts what is still loaded before
 * it takes the parts down, so a forgotten Release fails the test.
 */
#pragma once
// A resource factory with the font types ("glyph_bankc", "ttf", "otf",
// "fontc") over a render context on the fake device, a job system with one
// worker for glyph generation, and files written from protobuf text.
#include "../../../render/src/test/test_render.h"

#include <unistd.h>

#include <string>

#include <qesdk/font/font_system.h>
#include <qesdk/gamesys/font.h>
#include <qesdk/gamesys/fontgen.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/render/font_map.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/job_system.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

namespace qeFontResourceTest
{
    using namespace qeGameSystem;

    // The host must have these fonts installed at these paths. SetUp copies them into the
    // temporary directory under short names, which are the paths that font texts refer to.
    static const char* const DEJAVU_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    static const char* const DEJAVU_MONO = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    static const char* const DEJAVU_SERIF = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";

    // A dynamic font over DejaVu Sans.
    static const char* const SDF_FONT =
        "material: \"/font.materialc\" font: \"/sans.ttf\" size: 24 output_format: TYPE_DISTANCE_FIELD";

    inline qeResource::Result FakeMaterialCreate(const qeResource::CreateParams* params)
    {
        // Zeroed memory from calloc is enough here, since the file's bytes are ignored. The
        // destroy callback must therefore use free, not delete.
        params->m_Resource->m_Resource = calloc(1, sizeof(MaterialResource));
        return qeResource::RESULT_OK;
    }
    inline qeResource::Result FakeMaterialDestroy(const qeResource::DestroyParams* params)
    {
        free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    // The fake device gives no cache texture: glyph uploads check their
    // bytes but draw nothing. Its viewport is empty, so text batches of
    // distance-field fonts keep their texts unscaled.
    inline qeGraphics::HTexture NoTexture(qeGraphics::HContext, const qeGraphics::TextureCreationParams&) { return 0; }
    inline void NoViewport(qeGraphics::HContext, int32_t* x, int32_t* y, int32_t* w, int32_t* h) { *x = *y = *w = *h = 0; }
    inline qeGraphics::DeviceTable FillFontTable(qeGraphics::DeviceTable table)
    {
        // The general fake table goes in first and the two overrides after it. In the other order
        // it could overwrite them.
        table = qeRenderTest::FillWindowlessFakeTable(table);
        table.m_NewTexture = NoTexture;
        table.m_GetViewport = NoViewport;
        return table;
    }

    inline std::string ReadBinary(const char* path)
    {
        return qeTest::ReadFile(path);
    }

    // Base is ::testing::Test, or a fixture with a script context.
    template <class Base>
    class FontFixture : public Base
    {
    protected:
        qeGraphics::Context      m_Graphics;
        qeRender::HRenderContext m_Render = 0;
        qeJobSystem::JobContext* m_Jobs = 0;
        qeResource::HFactory     m_Factory = 0;
        qeConfigFile::HConfig    m_Config = 0;
        qeTest::TempDir          m_Dir{"qe_fonts"};

        // Settings text for the glyph generator (INI), read at set-up.
        virtual const char* Settings() { return ""; }
        // Worker threads of the job system; 0 runs jobs inside Update only.
        virtual uint8_t Workers() { return 1; }

        void SetUp() override
        {
            Base::SetUp();
            // A fatal assertion in the base set-up returns from that function alone, so the
            // failure has to be checked here before going on.
            if (::testing::Test::HasFatalFailure())
                return;
            // Log lines name paths by their hashes.
            qeHashEnableReverseHash(true);
            qeRenderTest::InstallFakeDevice(qeGraphics::ADAPTER_FAMILY_OPENGL, FillFontTable);
            if (::testing::Test::HasFatalFailure())
                return;
            qeRender::RenderContextParams render_params;
            render_params.m_MaxDrawCalls = 16;
            render_params.m_MaxCharacters = 1024;
            render_params.m_MaxBatches = 16;
            m_Render = qeRender::NewRenderContext(&m_Graphics, render_params);
            ASSERT_NE(nullptr, m_Render);

            // A fixture that overrides Workers to return 0 gets its jobs run inside Update, so its
            // tests must pump to see any glyphs.
            qeJobSystem::ContextParams job_params = {"fonttest", Workers()};
            m_Jobs = qeJobSystem::NewContext(&job_params);
            const char* settings = Settings();
            ASSERT_EQ(qeConfigFile::RESULT_OK,
                      qeConfigFile::LoadFromBuffer(settings, (uint32_t)strlen(settings), 0, nullptr, &m_Config));
            // The generator receives both the config and the job system, so both must exist by now
            // and outlive the Finalize call in TearDown.
            qeFontGen::Initialize(m_Config, m_Jobs);

            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            // Reload support goes together with the recreate callbacks that the font types
            // register below.
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            params.m_JobContext = m_Jobs;
            // The temporary directory is the factory's root: the path "/sans.ttf" reads the file
            // m_Dir / "sans.ttf".
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(nullptr, m_Factory);
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "materialc", 0, 0, FakeMaterialCreate, 0,
                                                                 FakeMaterialDestroy, 0));
            // Every font type with the render context, as the engine registers them.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "glyph_bankc", m_Render, ResGlyphBankPreload,
                                                                 ResGlyphBankCreate, 0, ResGlyphBankDestroy, ResGlyphBankRecreate));
            // Both extensions share one set of callbacks, so a font file is handled alike under
            // either name.
            for (const char* ext : {"ttf", "otf"})
                ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, ext, m_Render, 0, ResFontFileCreate, 0,
                                                                     ResFontFileDestroy, ResFontFileRecreate));
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "fontc", m_Render, ResFontPreload, ResFontCreate,
                                                                 ResFontPostCreate, ResFontDestroy, ResFontRecreate));
            // The material may be empty because its create callback doesn't look at the contents.
            // It only has to exist for fonts that name it, as SDF_FONT does.
            qeTest::WriteFile(m_Dir / "font.materialc", "");
            qeTest::WriteFile(m_Dir / "sans.ttf", ReadBinary(DEJAVU_SANS));
            qeTest::WriteFile(m_Dir / "mono.ttf", ReadBinary(DEJAVU_MONO));
            // TrueType data under the other extension: the type is chosen by extension, so this
            // file goes through the "otf" registration.
            qeTest::WriteFile(m_Dir / "serif.otf", ReadBinary(DEJAVU_SERIF));
        }

        void TearDown() override
        {
            // TearDown also runs after a set-up that stopped halfway, so the handles may still be
            // null.
            if (m_Factory)
            {
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            // Finalize comes after the factory is gone and before the job system and config it was
            // given are deleted.
            qeFontGen::Finalize();
            if (m_Jobs)
                qeJobSystem::DeleteContext(m_Jobs);
            if (m_Config)
                qeConfigFile::Delete(m_Config);
            // Deleted after the factory, whose font types hold this render context as their
            // context.
            if (m_Render)
                qeRender::DeleteRenderContext(m_Render, 0);
            qeHashEnableReverseHash(false);
            Base::TearDown();
        }

        void WriteMessage(const std::string& name, const char* type, const std::string& text)
        {
            std::string bytes = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "font_ydf.proto", type, text);
            // An empty message encodes to zero bytes, so no output is accepted for empty text.
            // Non-empty text that gives no bytes counts as a failed encoding, and the text is
            // printed.
            ASSERT_TRUE(!bytes.empty() || text.empty()) << text;
            qeTest::WriteFile(m_Dir / name, bytes);
        }
        void WriteFont(const std::string& name, const std::string& text) { WriteMessage(name, "game_system.font_map", text); }
        void WriteBank(const std::string& name, const std::string& text) { WriteMessage(name, "game_system.glyph_bank", text); }

        // The pointer is cleared before loading, so after a failed load it can still be passed to
        // Release, which ignores null.
        template <typename T>
        qeResource::Result Get(const std::string& path, T** out)
        {
            *out = 0;
            return qeResource::Get(m_Factory, path.c_str(), (void**)out);
        }

        void Release(void* resource)
        {
            if (resource)
                qeResource::Release(m_Factory, resource);
        }

        // Pumps the job system until the predicate holds (at most ~5 s).
        template <typename F>
        bool PumpUntil(F done)
        {
            // The predicate runs up to twice a round and once more at the end, so it must be cheap
            // and free of side effects. 5000 rounds with a 1000 microsecond sleep give the five
            // seconds, plus the time spent in Update.
            for (int i = 0; i < 5000 && !done(); ++i)
            {
                qeJobSystem::Update(m_Jobs, 1000);
                if (!done())
                    usleep(1000);
            }
            return done();
        }
    };

    typedef FontFixture<::testing::Test> FontResourceFixture;
}
