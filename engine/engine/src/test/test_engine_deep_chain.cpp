// A game whose prototypes form a chain, each holding a factory of the next
// (the deep chain test game, src/test/projects/deep), on both start-up
// states: a spawn whose prototype's loads would nest past the resource
// factory's limit is refused with the error that names the load, its depth
// and where the chain starts, and the game runs on; a spawn from the last
// links of the chain loads them. Nothing is left loaded at exit.
#include "test_engine_game.h"

#include <qesdk/resource/resource.h>

#include <chrono>
#include <string>
#include <vector>

namespace
{
    using namespace qeEngine;

    class EngineDeepChainTest : public qeEngineTest::GameTest, public ::testing::WithParamInterface<bool>
    {
    };

    size_t CountLines(const std::vector<std::string>& lines, const std::string& text)
    {
        size_t count = 0;
        for (const std::string& line : lines)
            count += line.find(text) != std::string::npos;
        return count;
    }

    TEST_P(EngineDeepChainTest, ASpawnPastTheNestingLimitIsRefusedAndTheGameRunsOn)
    {
        StartUpAs(GetParam());
        qeTest::LogCapture log;
        HEngine engine = Start(QE_DEEP_TEST_GAME);
        if (!engine)
            return;
        std::vector<std::string> lines;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (CountLines(lines, "deep: last ") == 0 && engine->m_Alive && std::chrono::steady_clock::now() < deadline)
        {
            qeEngine::Step(engine);
            for (const std::string& line : log.Take())
                lines.push_back(line);
        }
        ASSERT_EQ(1u, CountLines(lines, "deep: last ")) << "the spawner's init printed no second spawn within 60 s\n"
                                                        << WarningsAndErrors(log);
        qeEngine::Step(engine);
        EXPECT_TRUE(engine->m_Alive);
        qeEngine::Delete(engine);
        for (const std::string& line : log.Take())
            lines.push_back(line);

        // The whole chain: the spawner gets /chain/p0.goc, the first load,
        // and /chain/p64.goc would be the 129th.
        const std::string refused = "ERROR:RESOURCE: Unable to load /chain/p64.goc: it is nested " +
                                    std::to_string(qeResource::MAX_NESTED_LOADS + 1) + " loads deep under /chain/p0.goc, and loads nest at most " +
                                    std::to_string(qeResource::MAX_NESTED_LOADS) + " deep";
        std::string all;
        for (const std::string& line : lines)
            all += line;
        EXPECT_EQ(1u, CountLines(lines, refused)) << all.substr(0, 4000);
        EXPECT_EQ(1u, CountLines(lines, "deep: whole not spawned"));
        EXPECT_EQ(1u, CountLines(lines, "deep: last spawned"));
        EXPECT_EQ(0u, CountLines(lines, "Leaked resources")) << all.substr(0, 4000);
    }

    INSTANTIATE_TEST_SUITE_P(Engines, EngineDeepChainTest, ::testing::Values(false, true),
                             [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Development" : "Release"; });
}
