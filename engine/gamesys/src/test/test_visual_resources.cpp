// End to end: the visual resources of a small game written as text
// (src/test/visual_game: a PNG, a vertex and fragment shader, a material, a
// render target, a render script with its render prototype and display
// profiles), compiled by the content tool when the tests build, loaded
// through a resource factory with the game system's own types on a real
// OpenGL context (Mesa under Xvfb). The render prototype's script then
// draws frames whose pixels are read back.
//
// The game's render script draws the "visual_quad" entries of the render
// list into its render target "offscreen" (cleared to cyan) and then into
// the window (cleared to magenta); on even frames the window's quad samples
// the render target instead of its own texture. The test plays the part of
// the components: it submits one render list entry whose dispatch draws a
// quad with the loaded material.
#include "../../../render/src/test/test_render_window.h"
#include "test_resource_types.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <qesdk/gamesys/display_profiles.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/render_prototype.h>
#include <qesdk/gamesys/render_target.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/render/display_profiles.h>
#include <qesdk/render/material.h>
#include <qesdk/render/render_script.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>

namespace
{
    using namespace qeGameSystem;

    // The colours of the game's files, "r,g,b,a" as read back.
    const char* const RED = "255,0,0,255";       // checker.png, top left
    const char* const GREEN = "0,255,0,255";     // top right
    const char* const BLUE = "0,0,255,255";      // bottom left
    const char* const YELLOW = "255,255,0,255";  // bottom right
    const char* const MAGENTA = "255,0,255,255"; // the window's clear colour
    const char* const CYAN = "0,255,255,255";    // the render target's clear colour

    // The quad over the middle half of the viewport, in clip space (x, y, z,
    // w) with texture coordinates (u, v). v runs upwards, as every texture
    // coordinate of the engine: the picture's stored first row (the PNG's
    // bottom row) is drawn at the bottom.
    const float QUAD[6][6] = {
        { -0.5f, -0.5f, 0, 1, 0, 0 }, { 0.5f, -0.5f, 0, 1, 1, 0 }, { 0.5f, 0.5f, 0, 1, 1, 1 },
        { -0.5f, -0.5f, 0, 1, 0, 0 }, { 0.5f, 0.5f, 0, 1, 1, 1 }, { -0.5f, 0.5f, 0, 1, 0, 1 },
    };

    class VisualResourcesTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        // Render scripts run in the render context's script context, which
        // knows the graphics context (the "graphics" constants).
        bool UseScriptContext() override { return true; }

        void SetUp() override
        {
            qeRenderTest::RenderWindowTest::SetUp();
            if (IsSkipped() || HasFatalFailure())
                return;
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            m_Factory = qeResource::NewFactory(&params, "file:" QE_GAMESYS_VISUAL_GAME_DIR);
            ASSERT_NE(nullptr, m_Factory);
            ASSERT_TRUE(qeGameSystemTest::AddMaterialResourceTypes(m_Factory, m_Context, m_Render));
            const qeGameSystemTest::ResourceType types[] = {
                { "render_targetc", m_Render, ResRenderTargetPreload, ResRenderTargetCreate, 0, ResRenderTargetDestroy, ResRenderTargetRecreate },
                { "render_scriptc", m_Render, 0, ResRenderScriptCreate, 0, ResRenderScriptDestroy, ResRenderScriptRecreate },
                { "renderc", m_Render, 0, ResRenderPrototypeCreate, 0, ResRenderPrototypeDestroy, ResRenderPrototypeRecreate },
                { "display_profilesc", m_Render, 0, ResDisplayProfilesCreate, 0, ResDisplayProfilesDestroy, ResDisplayProfilesRecreate },
                { "texturesetc", &m_Physics, ResTextureSetPreload, ResTextureSetCreate, 0, ResTextureSetDestroy, ResTextureSetRecreate },
            };
            ASSERT_TRUE(qeGameSystemTest::AddResourceTypes(m_Factory, types));
        }

        void TearDown() override
        {
            if (m_Vertices)
                qeGraphics::DeleteVertexBuffer(m_Vertices);
            // Resources first: render scripts and materials need the render
            // and script contexts.
            if (m_Factory)
            {
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            qeRenderTest::RenderWindowTest::TearDown();
        }

        // Everything the capture has seen, for failure messages.
        std::string Lines(qeTest::LogCapture& log)
        {
            for (const std::string& line : log.Take())
                m_Lines += line;
            return m_Lines;
        }

        uint32_t Refs(const char* path) { return qeResource::GetRefCountByHash(m_Factory, qeHashString64(path)); }

        // The quad a component would submit: the loaded material with the
        // textures its samplers name.
        void MakeQuad(MaterialResource* material)
        {
            m_Vertices = qeGraphics::NewVertexBuffer(m_Context, sizeof(QUAD), QUAD, qeGraphics::BUFFER_USAGE_STATIC_DRAW);
            ASSERT_NE(nullptr, m_Vertices);
            memset((void*) &m_Quad, 0, sizeof(m_Quad));
            m_Quad.Init();
            m_Quad.m_Material = material->m_Material;
            m_Quad.m_VertexBuffers[0] = m_Vertices;
            m_Quad.m_VertexDeclarations[0] = qeRender::GetMaterialVertexDeclaration(material->m_Material);
            m_Quad.m_PrimitiveType = qeGraphics::PRIMITIVE_TRIANGLES;
            m_Quad.m_VertexCount = 6;
            for (uint32_t unit = 0; unit < MAX_MATERIAL_TEXTURE_COUNT && unit < qeRender::MAX_TEXTURE_COUNT; ++unit)
                m_Quad.m_Textures[unit] = material->m_Textures[unit] ? material->m_Textures[unit]->m_Texture : 0;
            m_TagListKey = qeRender::GetMaterialTagListKey(material->m_Material);
        }

        // One frame as the engine runs it: the render list filled, then the
        // render script's messages and update; the frame is read back.
        std::vector<uint8_t> Frame(qeRender::HRenderScriptInstance instance)
        {
            qeRender::ResetRenderList(m_Render);
            uint8_t dispatch = qeRender::RegisterRenderDispatchNoVisibility(m_Render, qeRenderTest::DrawObjectDispatch, &m_Quad);
            qeRender::RenderListEntry* entry = qeRender::AllocRenderListEntries(m_Render, 1);
            memset(entry, 0, sizeof(*entry));
            entry->m_TagListKey = m_TagListKey;
            entry->m_Dispatch = dispatch;
            qeRender::SubmitRenderListEntries(m_Render, entry, entry + 1);
            EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::DispatchRenderScriptInstance(instance));
            EXPECT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::UpdateRenderScriptInstance(instance, 1.0f / 60.0f));
            std::vector<uint8_t> frame = ReadFrame();
            qeRender::ClearRenderObjects(m_Render);
            return frame;
        }

        // Writes a frame as a binary PPM when the environment names a file
        // (QE_VISUAL_FRAME), for looking at it by eye.
        void DumpFrame(const std::vector<uint8_t>& frame, const char* suffix)
        {
            const char* path = getenv("QE_VISUAL_FRAME");
            if (!path || !path[0])
                return;
            std::string name = std::string(path) + suffix + ".ppm";
            qeTest::WriteFramePpm(name.c_str(), frame, m_Width, m_Height);
        }

        qeResource::HFactory      m_Factory = 0;
        qeGraphics::HVertexBuffer m_Vertices = 0;
        qeRender::DrawObject      m_Quad;
        uint32_t                  m_TagListKey = 0;
        std::string               m_Lines;
        PhysicsContext            m_Physics = {};
    };

    // Every compiled file of the game loads through the factory with the
    // types the engine registers, and holds what its text source says.
    TEST_F(VisualResourcesTest, EveryCompiledFileLoads)
    {
        qeTest::LogCapture log;
        const char* const paths[] = {
            "/visual/checker.texturec", "/visual/quad.spc", "/visual/quad.materialc", "/visual/offscreen.render_targetc",
            "/visual/visual.render_scriptc", "/visual/visual.renderc", "/visual/visual.display_profilesc",
        };
        std::vector<void*> loaded;
        for (const char* path : paths)
        {
            void* resource = 0;
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, path, &resource)) << path << "\n" << Lines(log);
            if (resource)
                loaded.push_back(resource);
        }
        ASSERT_EQ(7u, loaded.size());

        // The PNG: 2 x 2, its bottom row stored first (at v 0).
        TextureResource* texture = (TextureResource*) loaded[0];
        ASSERT_NE(0u, texture->m_Texture);
        EXPECT_EQ(2, qeGraphics::GetTextureWidth(m_Context, texture->m_Texture));
        EXPECT_EQ(2, qeGraphics::GetTextureHeight(m_Context, texture->m_Texture));
        EXPECT_EQ(BLUE, ReadTexel(texture->m_Texture, 0, 0));
        EXPECT_EQ(YELLOW, ReadTexel(texture->m_Texture, 1, 0));
        EXPECT_EQ(RED, ReadTexel(texture->m_Texture, 0, 1));
        EXPECT_EQ(GREEN, ReadTexel(texture->m_Texture, 1, 1));

        // The material: the program the tool made from the .vp/.fp pair, its
        // tag, and the PNG's texture at the unit of the sampler "tex".
        MaterialResource* material = (MaterialResource*) loaded[2];
        ASSERT_NE(nullptr, material->m_Material);
        EXPECT_EQ(loaded[1], (void*) qeRender::GetMaterialProgram(material->m_Material));
        qeRender::MaterialTagList tags;
        qeRender::GetMaterialTagList(m_Render, qeRender::GetMaterialTagListKey(material->m_Material), &tags);
        ASSERT_EQ(1u, tags.m_Count);
        EXPECT_EQ(qeHashString64("visual_quad"), tags.m_Tags[0]);
        int32_t unit = qeRender::GetMaterialSamplerUnit(material->m_Material, qeHashString64("tex"));
        ASSERT_GE(unit, 0);
        EXPECT_EQ(texture, material->m_Textures[unit]);

        // The render target: one 8 x 8 colour attachment, itself a texture resource.
        RenderTargetResource* target = (RenderTargetResource*) loaded[3];
        ASSERT_NE(0u, target->m_RenderTarget);
        ASSERT_NE(nullptr, target->m_ColorAttachmentResources[0]);
        EXPECT_EQ(nullptr, target->m_ColorAttachmentResources[1]);
        EXPECT_EQ(8, qeGraphics::GetTextureWidth(m_Context, target->m_ColorAttachmentResources[0]->m_Texture));
        EXPECT_EQ(1u, Refs("/visual/offscreen.render_targetc_color_0.texturec"));

        // The render script and its prototype: the prototype runs that script
        // and names the material and the render target as render resources.
        qeRender::HRenderScript script = (qeRender::HRenderScript) loaded[4];
        EXPECT_TRUE(qeRender::HasRenderScriptFunction(script, qeRender::RENDER_SCRIPT_FUNCTION_UPDATE));
        RenderPrototype* prototype = (RenderPrototype*) loaded[5];
        ASSERT_NE(nullptr, prototype->m_Instance);
        EXPECT_EQ(script, prototype->m_Script);
        uint64_t value = 0;
        EXPECT_EQ(qeRender::RENDER_RESOURCE_TYPE_MATERIAL,
                  qeRender::GetRenderScriptInstanceRenderResource(prototype->m_Instance, qeHashString64("quad"), &value));
        EXPECT_EQ((uint64_t) (uintptr_t) material->m_Material, value);
        EXPECT_EQ(qeRender::RENDER_RESOURCE_TYPE_RENDER_TARGET,
                  qeRender::GetRenderScriptInstanceRenderResource(prototype->m_Instance, qeHashString64("offscreen"), &value));
        EXPECT_EQ((uint64_t) target->m_RenderTarget, value);
        EXPECT_EQ(2u, Refs("/visual/quad.materialc"));
        EXPECT_EQ(2u, Refs("/visual/visual.render_scriptc"));

        // The display profiles: a 1920 x 1080 screen takes the landscape layout.
        qeRender::HDisplayProfiles profiles = (qeRender::HDisplayProfiles) loaded[6];
        EXPECT_EQ(2u, qeRender::GetDisplayProfileCount(profiles));
        EXPECT_TRUE(qeRender::GetDisplayProfilesAutoLayoutSelection(profiles));
        EXPECT_EQ(qeHashString64("Landscape"), qeRender::GetOptimalDisplayProfile(profiles, 1920, 1080, 0, 0));
        EXPECT_EQ(qeHashString64("Portrait"), qeRender::GetOptimalDisplayProfile(profiles, 1080, 1920, 0, 0));

        EXPECT_FALSE(log.Contains("ERROR:")) << Lines(log);
        for (void* resource : loaded)
            qeResource::Release(m_Factory, resource);
    }

    // The game's tile source cut from the PNG: the picture of its tile the
    // content tool makes for it, and its one hull, whose tile pixels 0 and 1
    // are the tile's edges.
    TEST_F(VisualResourcesTest, TileSourceLoadsWithItsTexture)
    {
        qeTest::LogCapture log;
        const char* picture = "/visual/checker_generated_tiles.texturec";
        void* texture = 0;
        void* set = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, picture, &texture)) << Lines(log);
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/visual/checker.texturesetc", &set)) << Lines(log);
        TextureSetResource* tiles = (TextureSetResource*) set;
        EXPECT_EQ(texture, (void*) tiles->m_Texture);
        EXPECT_EQ(qeHashString64(picture), tiles->m_TexturePath);
        EXPECT_NE(nullptr, tiles->m_AnimationIds.Get(qeHashString64("still")));
        ASSERT_NE(nullptr, tiles->m_HullSet);
        ASSERT_EQ(3u, tiles->m_HullSet->m_PointCount);
        const float expected[6] = { -0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f };
        for (uint32_t i = 0; i < 6; ++i)
            EXPECT_FLOAT_EQ(expected[i], tiles->m_HullSet->m_Points[i]) << i;
        EXPECT_EQ(qeHashString64("wall"), tiles->m_HullCollisionGroups[0]);
        EXPECT_EQ(2u, Refs(picture));
        qeResource::Release(m_Factory, set);
        EXPECT_EQ(1u, Refs(picture));
        qeResource::Release(m_Factory, texture);
        EXPECT_FALSE(log.Contains("ERROR:")) << Lines(log);
    }

    // The render prototype's script draws the game's textured quad: into
    // the render target, then into the window with the texture, and on the
    // next frame into the window with the render target's colour buffer.
    TEST_F(VisualResourcesTest, RenderScriptDrawsTheTexturedQuad)
    {
        qeTest::LogCapture log;
        void* loaded = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/visual/visual.renderc", &loaded)) << Lines(log);
        RenderPrototype* prototype = (RenderPrototype*) loaded;
        MaterialResource* material = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/visual/quad.materialc", (void**) &material));
        RenderTargetResource* target = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/visual/offscreen.render_targetc", (void**) &target));
        MakeQuad(material);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(32, m_Width);
        ASSERT_EQ(32, m_Height);

        qeRender::HRenderScriptInstance instance = prototype->m_Instance;
        ASSERT_EQ(qeRender::RENDER_SCRIPT_RESULT_OK, qeRender::InitRenderScriptInstance(instance)) << Lines(log);

        // Frame 1, the window: the quad covers pixels 8..23 of the 32 x 32
        // window (ReadFrame: top row first), one quarter per texel.
        std::vector<uint8_t> direct = Frame(instance);
        DumpFrame(direct, "_texture");
        struct Probe
        {
            int32_t     m_X, m_Y;
            const char* m_Colour;
            const char* m_What;
        };
        const Probe texture_probes[] = {
            { 12, 12, RED, "top left quarter" },       { 20, 12, GREEN, "top right quarter" },
            { 12, 20, BLUE, "bottom left quarter" },   { 20, 20, YELLOW, "bottom right quarter" },
            { 8, 8, RED, "the quad's first pixel" },   { 23, 23, YELLOW, "the quad's last pixel" },
            { 2, 2, MAGENTA, "background" },           { 7, 16, MAGENTA, "left of the quad" },
            { 24, 16, MAGENTA, "right of the quad" },  { 16, 30, MAGENTA, "below the quad" },
        };
        for (const Probe& p : texture_probes)
            EXPECT_EQ(p.m_Colour, Pixel(direct, p.m_X, p.m_Y)) << p.m_What << " at " << p.m_X << "," << p.m_Y;

        // Frame 1, the render target: the same quad over its middle (texels
        // 2..5), on cyan. Its rows count from the bottom, so the picture's top
        // row is at rows 4 and 5.
        qeGraphics::HTexture color = target->m_ColorAttachmentResources[0]->m_Texture;
        const Probe target_probes[] = {
            { 2, 5, RED, "top left" },  { 5, 5, GREEN, "top right" }, { 2, 2, BLUE, "bottom left" }, { 5, 2, YELLOW, "bottom right" },
            { 0, 0, CYAN, "corner" },   { 1, 4, CYAN, "left edge" },  { 6, 3, CYAN, "right edge" },  { 4, 7, CYAN, "top edge" },
        };
        for (const Probe& p : target_probes)
            EXPECT_EQ(p.m_Colour, ReadTexel(color, p.m_X, p.m_Y)) << "render target " << p.m_What << " at " << p.m_X << "," << p.m_Y;

        // Frame 2: the sampler "tex" takes the render target, two window
        // pixels per texel. Its rows count from the bottom as the picture's
        // do, so the picture in it shows upright too; the cyan border
        // surrounds it.
        std::vector<uint8_t> sampled = Frame(instance);
        DumpFrame(sampled, "_target");
        const Probe sampled_probes[] = {
            { 13, 13, RED, "top left of the inner picture" },   { 19, 13, GREEN, "top right of the inner picture" },
            { 13, 19, BLUE, "bottom left of the inner picture" }, { 19, 19, YELLOW, "bottom right of the inner picture" },
            { 9, 9, CYAN, "the target's border" },               { 22, 16, CYAN, "the target's border" },
            { 2, 2, MAGENTA, "background" },
        };
        for (const Probe& p : sampled_probes)
            EXPECT_EQ(p.m_Colour, Pixel(sampled, p.m_X, p.m_Y)) << p.m_What << " at " << p.m_X << "," << p.m_Y;

        // Frame 3: the binding was dropped at the end of frame 2; the texture again.
        std::vector<uint8_t> again = Frame(instance);
        EXPECT_EQ(RED, Pixel(again, 12, 12));
        EXPECT_EQ(YELLOW, Pixel(again, 20, 20));

        EXPECT_FALSE(log.Contains("ERROR:")) << Lines(log);
        qeResource::Release(m_Factory, target);
        qeResource::Release(m_Factory, material);
        qeResource::Release(m_Factory, loaded);
    }
}
