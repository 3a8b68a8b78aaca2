// A game whose prototypes form a chain, each holding a factory of the next
// (the deep chain test game, src/test/projects/deep), on both start-up
// states: a chain whose loads would nest past the resource factory's limit
// is refused every way it is loaded, with the one error that names the
// load, its depth and where the chain starts, and the game runs on: a
// spawn and a factory.load from the chain's first prototype, and a level
// holding that prototype loaded by a proxy's "load" and by another's
// "async_load". A spawn and a factory.load from the last links of the
// chain, made after those, load them. Nothing is left loaded at exit.
#include "test_engine_game.h"

#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>

#include <chrono>
#include <functional>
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

    std::string Refused(const std::string& link, const std::string& start)
    {
        return "ERROR:RESOURCE: Unable to load " + link + ": it is nested " + std::to_string(qeResource::MAX_NESTED_LOADS + 1) +
               " loads deep under " + start + ", and loads nest at most " + std::to_string(qeResource::MAX_NESTED_LOADS) + " deep";
    }

    TEST_P(EngineDeepChainTest, AChainPastTheNestingLimitIsRefusedEveryWayAndTheGameRunsOn)
    {
        StartUpAs(GetParam());
        qeTest::LogCapture log;
        HEngine engine = Start(QE_DEEP_TEST_GAME);
        if (!engine)
            return;
        // Every way of loading the whole chain answers (the spawn and the
        // load of its factory, each level loaded or not), then the spawner
        // is told to spawn and load the last links, which answer too.
        std::vector<std::string> lines;
        auto whole_answered = [&lines] {
            return CountLines(lines, "deep: whole ") == 2 &&
                   CountLines(lines, "could not be loaded.") + CountLines(lines, "deep: a level loaded") == 2;
        };
        auto last_answered = [&lines] { return CountLines(lines, "deep: last ") == 2; };
        auto step_until = [&](const std::function<bool()>& answered) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!answered() && engine->m_Alive && std::chrono::steady_clock::now() < deadline)
            {
                qeEngine::Step(engine);
                for (const std::string& line : log.Take())
                    lines.push_back(line);
            }
            return answered();
        };
        ASSERT_TRUE(step_until(whole_answered)) << "the loads of the whole chain did not all answer within 60 s\n" << WarningsAndErrors(log);
        qeMessage::URL url;
        qeMessage::ClearURL(&url);
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::GetSocket("main", &url.m_Socket));
        url.m_Path = qeHashString64("/spawner");
        url.m_Fragment = qeHashString64("script");
        ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &url, qeHashString64("last"), 0, 0, 0, 0, 0, 0));
        ASSERT_TRUE(step_until(last_answered)) << "the loads of the last links did not answer within 60 s\n" << WarningsAndErrors(log);
        qeEngine::Step(engine);
        EXPECT_TRUE(engine->m_Alive);
        qeEngine::Delete(engine);
        for (const std::string& line : log.Take())
            lines.push_back(line);

        std::string all;
        for (const std::string& line : lines)
            all += line;
        // The spawner gets /chain/p0.goc, the first load, and /chain/p64.goc
        // would be the 129th; factory.load counts the same. A level's load
        // is the first, /chain/p0.goc the second: /chain/f63.factoryc would
        // be the 129th.
        EXPECT_EQ(2u, CountLines(lines, Refused("/chain/p64.goc", "/chain/p0.goc"))) << all.substr(0, 4000);
        EXPECT_EQ(1u, CountLines(lines, Refused("/chain/f63.factoryc", "/main/level_load.collectionc"))) << all.substr(0, 4000);
        EXPECT_EQ(1u, CountLines(lines, Refused("/chain/f63.factoryc", "/main/level_async.collectionc"))) << all.substr(0, 4000);
        EXPECT_EQ(4u, CountLines(lines, "loads nest at most")) << "one error a way";
        EXPECT_EQ(1u, CountLines(lines, "deep: whole not spawned"));
        EXPECT_EQ(1u, CountLines(lines, "deep: whole not loaded"));
        EXPECT_EQ(1u, CountLines(lines, "deep: last spawned"));
        EXPECT_EQ(1u, CountLines(lines, "deep: last loaded"));
        EXPECT_EQ(1u, CountLines(lines, "The collection /main/level_load.collectionc could not be loaded."));
        EXPECT_EQ(1u, CountLines(lines, "The collection /main/level_async.collectionc could not be loaded."));
        EXPECT_EQ(0u, CountLines(lines, "Leaked resources")) << all.substr(0, 4000);
    }

    INSTANTIATE_TEST_SUITE_P(Engines, EngineDeepChainTest, ::testing::Values(false, true),
                             [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Development" : "Release"; });
}
