// One GUI scene of 2,000 box nodes at 960 x 640: the first half textured
// with one texture, a tenth under 20 clipping nodes, a hundred animating their
// position. Measured per frame, apart:
//   - "update": the scene update (animations, transforms marked dirty);
//   - "render": the scene's render pass (sorting, clipping, transforms and
//     opacities) plus the GUI component's batching and vertex generation
//     into the world's client vertex array.
// The counter "nodes_per_ms" is nodes handled per millisecond, "draws" the
// draw objects of one frame. The plain alternative in the same run writes
// the same 12,000 vertices straight from one array of node matrices, with
// no scene, no sorting and no batching.
#include <benchmark/benchmark.h>

#include <vector>

#include <qesdk/gamesys/texture.h>
#include <qesdk/gui/gui.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "gamesys/components/comp_gui_private.h"

namespace
{
    const uint32_t NODE_COUNT = 2000;

    struct GuiBench
    {
        qeScript::HContext             m_Script = 0;
        qeGui::HContext                m_Context = 0;
        qeGui::HScene                  m_Scene = 0;
        qeGameSystem::GuiWorld         m_World = {};
        qeGameSystem::TextureResource  m_Texture = {};
        uint32_t                       m_Nodes = 0;

        GuiBench()
        {
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_ERROR);
            qeScript::ContextParams script_params = {};
            m_Script = qeScript::NewContext(script_params);
            qeScript::InitializeContext(m_Script);
            qeGui::NewContextParams params;
            qeGui::InitNewContextParams(&params);
            params.m_ScriptContext = m_Script;
            params.m_PhysicalWidth = 960;
            params.m_PhysicalHeight = 640;
            params.m_DefaultProjectWidth = 960;
            params.m_DefaultProjectHeight = 640;
            m_Context = qeGui::NewContext(&params);
            qeGui::NewSceneParams scene_params;
            qeGui::InitNewSceneParams(&scene_params);
            scene_params.m_MaxNodes = NODE_COUNT + 64;
            scene_params.m_MaxAnimations = 256;
            m_Scene = qeGui::NewScene(m_Context, &scene_params);
            m_Texture.m_Texture = 7;
            m_Texture.m_OriginalWidth = 64;
            m_Texture.m_OriginalHeight = 64;
            m_World.m_GuiRenderObjects.SetCapacity(NODE_COUNT / 8 + 2 * NODE_COUNT);
            m_World.m_ClientVertexBuffer.SetCapacity(NODE_COUNT * 6 + 1024);
            m_World.m_WhiteTexture = 9;

            // Twenty clippers hold ten boxes each; the rest stand at root level.
            const uint32_t clippers = 20;
            qeGui::HNode clipper = 0;
            qeGui::EasingCurve linear = {};
            for (uint32_t i = 0; i < NODE_COUNT; ++i)
            {
                float x = (float)(i % 48) * 20.0f, y = (float)(i / 48) * 15.0f;
                bool clipping = i % 100 < 10 * clippers / 20 && i < 100 * clippers;
                if (clipping && i % 10 == 0)
                {
                    clipper = qeGui::NewNode(m_Scene, qeVMath::Vector3(x, y, 0), qeVMath::Vector3(100, 100, 0), qeGui::NODE_TYPE_BOX, 0);
                    qeGui::SetNodeClippingMode(m_Scene, clipper, qeGui::CLIPPING_MODE_STENCIL);
                    ++m_Nodes;
                    ++i;
                }
                qeGui::HNode node = qeGui::NewNode(m_Scene, qeVMath::Vector3(x, y, 0), qeVMath::Vector3(16, 12, 0), qeGui::NODE_TYPE_BOX, 0);
                ++m_Nodes;
                // The textured half comes first, as an artist groups them.
                if (i < NODE_COUNT / 2)
                    qeGui::SetNodeTextureObject(m_Scene, node, qeGui::NODE_TEXTURE_TYPE_TEXTURE, &m_Texture);
                if (clipping)
                    qeGui::SetNodeParent(m_Scene, node, clipper, false);
                if (i % 20 == 1)
                    qeGui::AnimateNodeHash(m_Scene, node, qeHashString64("position"), qeVMath::Vector4(x + 50, y, 0, 0), linear,
                                           qeGui::PLAYBACK_LOOP_PINGPONG, 1.0f, 0.0f, 0, 0, 0, 0);
            }
        }

        ~GuiBench()
        {
            qeGui::DeleteScene(m_Scene);
            qeGui::DeleteContext(m_Context, m_Script);
            qeScript::FinalizeContext(m_Script);
            qeScript::DeleteContext(m_Script);
        }

        void Render()
        {
            m_World.m_GuiRenderObjects.SetSize(0);
            m_World.m_ClientVertexBuffer.SetSize(0);
            m_World.m_DrawCount = 0;
            qeGameSystem::GuiRenderContext context = {0, 0, &m_World, true, 0};
            qeGui::RenderSceneParams params = {qeGameSystem::CompGuiRenderNodes};
            qeGui::RenderScene(m_Scene, params, &context);
        }
    };

    void BM_GuiUpdate(benchmark::State& state)
    {
        GuiBench bench;
        for (auto _ : state)
            qeGui::UpdateScene(bench.m_Scene, 1.0f / 60.0f);
        state.counters["nodes_per_ms"] =
            benchmark::Counter((double)bench.m_Nodes * state.iterations() / 1000.0, benchmark::Counter::kIsRate);
    }
    BENCHMARK(BM_GuiUpdate)->Unit(benchmark::kMicrosecond);

    void BM_GuiRender(benchmark::State& state)
    {
        GuiBench bench;
        qeGui::UpdateScene(bench.m_Scene, 1.0f / 60.0f);
        for (auto _ : state)
        {
            bench.Render();
            benchmark::DoNotOptimize(bench.m_World.m_ClientVertexBuffer.Begin());
        }
        state.counters["nodes_per_ms"] =
            benchmark::Counter((double)bench.m_Nodes * state.iterations() / 1000.0, benchmark::Counter::kIsRate);
        state.counters["draws"] = (double)bench.m_World.m_GuiRenderObjects.Size();
        state.counters["vertices"] = (double)bench.m_World.m_ClientVertexBuffer.Size();
    }
    BENCHMARK(BM_GuiRender)->Unit(benchmark::kMicrosecond);

    // The plain alternative: six vertices per node from a ready matrix.
    void BM_PlainQuads(benchmark::State& state)
    {
        std::vector<qeVMath::Matrix4> transforms(NODE_COUNT);
        std::vector<qeGameSystem::GuiVertex> vertices(NODE_COUNT * 6);
        static const float CORNERS[6][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 1}};
        for (auto _ : state)
        {
            qeGameSystem::GuiVertex* out = vertices.data();
            for (uint32_t i = 0; i < NODE_COUNT; ++i)
            {
                for (const float* c : CORNERS)
                {
                    qeVMath::Vector4 p = transforms[i] * qeVMath::Vector4(c[0], c[1], 0.0f, 1.0f);
                    *out++ = {{p.x, p.y, p.z}, {c[0], c[1]}, {1, 1, 1, 1}, 0.0f};
                }
            }
            benchmark::DoNotOptimize(vertices.data());
        }
        state.counters["nodes_per_ms"] =
            benchmark::Counter((double)NODE_COUNT * state.iterations() / 1000.0, benchmark::Counter::kIsRate);
    }
    BENCHMARK(BM_PlainQuads)->Unit(benchmark::kMicrosecond);
}

BENCHMARK_MAIN();
